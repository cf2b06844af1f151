// The AP start request: its refusals, its delay and start gate, and the
// channel a Wi-Fi Direct group owner follows before it starts.
#include "oid_set_fixture.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap.h"

namespace {

// Runs start requests against one AP port at a time, held in ap_. The station fields that
// connect_station() changes are saved in SetUp and put back in TearDown, so a faked connection
// does not reach the fixture's own teardown.
class ApStartTest : public OidSetTest {
protected:
    void SetUp() override
    {
        OidSetTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it must be
        // checked here before the station is dereferenced.
        if (HasFatalFailure())
            return;
        auto *s = sta_part();
        savedConnect_ = s->connectionState;
        savedAssoc_ = s->associationState;
        savedBss_ = s->Settings.desiredBssType;
        savedChan_ = sta->Vap->vap_bsschan;
    }

    void TearDown() override
    {
        // With no adapter there is no port to free and no station to restore. The AP port goes
        // before the base TearDown, while its adapter is still there.
        if (adapter) {
            free_ap();
            auto *s = sta_part();
            s->connectionState = savedConnect_;
            s->associationState = savedAssoc_;
            s->Settings.desiredBssType = savedBss_;
            sta->Vap->vap_bsschan = savedChan_;
        }
        OidSetTest::TearDown();
    }

    // Frees the previous port first, so a pointer from an earlier call is dead after this one. ap_
    // and the returned pointer are the same port seen as two types. A failed allocation is an
    // EXPECT and gives null, so callers check the result with ASSERT_NE.
    MP_AP_PORT *new_ap(ULONG type)
    {
        free_ap();
        MP_PORT *port = nullptr;
        EXPECT_EQ(Port11AllocatePort(adapter, type, nullptr, &port), NDIS_STATUS_SUCCESS);
        ap_ = port;
        // Allocated only: the port has no vap, so the start these tests
        // reach past the request's checks answers that it cannot start.
        return reinterpret_cast<MP_AP_PORT *>(port);
    }

    void free_ap()
    {
        if (ap_)
            Port11FreePort(ap_);
        // Cleared so that a later new_ap() or TearDown does not free the same port again.
        ap_ = nullptr;
    }

    // The station port connected in infrastructure mode on channel, or not
    // connected when channel is 0.
    void connect_station(ULONG channel)
    {
        // With channel 0 just the two states change and vap_bsschan keeps its former value, so a
        // row without a station also shows that a stale channel is not followed. The ASSERT below
        // leaves this helper but not the calling test.
        auto *s = sta_part();
        s->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
        s->connectionState = channel ? STA_CONNECTION_BLOCK_STATE_ACTIVE : 1;
        s->associationState = channel ? STA_CONNECTION_STATE_CONNECTED : 0;
        if (channel) {
            ieee80211_channel *c = ieee80211_find_dot11_channel(sta->Ic, channel, 0);
            ASSERT_NE(c, nullptr);
            sta->Vap->vap_bsschan = c;
        }
    }

    static ULONGLONG now_ms()
    {
        // The system up time in milliseconds, the unit the rows use for LastDisconnectTime.
        LARGE_INTEGER t;
        NdisGetSystemUpTimeEx(&t);
        return static_cast<ULONGLONG>(t.QuadPart);
    }

    MP_PORT *ap_ = nullptr;

private:
    ULONG savedConnect_ = 0;
    ULONG savedAssoc_ = 0;
    ULONG savedBss_ = 0;
    ieee80211_channel *savedChan_ = nullptr;
};

// A desired channel no start of these rows writes: a row that leaves the
// channel alone keeps it.
constexpr ULONG UNTOUCHED = 44;

TEST_F(ApStartTest, GroupOwnerFollowsTheChannelOfItsDevice)
{
    constexpr ULONG GO = MP_PORT_TYPE_WFD_GO, SOFT_AP = MP_PORT_TYPE_EXTAP;
    // A recent disconnection is now, followed for 30 s; an old one was a
    // second ago, followed for 0 s.
    constexpr bool RECENT = true, OLD = false;
    // The last two fields are the expected result and the others are set up before the request.
    // stationChannel goes through connect_station(), and followOff is the device's own switch,
    // separate from the adapter's follow option.
    struct row {
        const char *name;
        ULONG type;
        UCHAR follow;
        BOOLEAN groupStartChose;
        bool recent;
        UCHAR savedChannel, savedClass;
        ULONG stationChannel; // 0: no connected station
        UCHAR followOff;
        UCHAR opChannel;
        ULONG channel;
        BOOLEAN band2g;
    };
    // The saved, station and operating channels differ within a row wherever they compete, so the
    // result names its source. The first row offers 11, 6 and 1 and must give 11. With an old
    // disconnection the same three give 6, and without a station 1. Channels 11 and 13 set the 2.4
    // GHz flag, while 36 and 149 clear it.
    const row rows[] = {
        {"recent disconnection: the saved channel", GO, 1, FALSE, RECENT, 11, 81, 6, 0, 1, 11, TRUE},
        {"saved channel 13 is 2.4 GHz", GO, 1, FALSE, RECENT, 13, 81, 6, 0, 1, 13, TRUE},
        {"saved channel 36 is 5 GHz", GO, 1, FALSE, RECENT, 36, 115, 6, 0, 1, 36, FALSE},
        {"old disconnection: the station's channel", GO, 1, FALSE, OLD, 11, 81, 6, 0, 1, 6, TRUE},
        {"no saved class: the station's channel", GO, 1, FALSE, RECENT, 11, 0, 6, 0, 1, 6, TRUE},
        {"no saved channel: the station's channel", GO, 1, FALSE, RECENT, 0, 81, 6, 0, 1, 6, TRUE},
        {"no station: the operating channel", GO, 1, FALSE, OLD, 11, 81, 0, 0, 1, 1, TRUE},
        {"follow off: the operating channel", GO, 1, FALSE, OLD, 11, 81, 6, 1, 149, 149, FALSE},
        {"no channel at all: untouched", GO, 1, FALSE, OLD, 0, 0, 0, 0, 0, UNTOUCHED, FALSE},
        {"follow option off: untouched", GO, 0, FALSE, RECENT, 11, 81, 6, 0, 1, UNTOUCHED, FALSE},
        {"group start chose the channel: untouched", GO, 1, TRUE, RECENT, 11, 81, 6, 0, 1, UNTOUCHED, FALSE},
        {"soft AP: untouched", SOFT_AP, 1, FALSE, RECENT, 11, 81, 6, 0, 1, UNTOUCHED, FALSE},
    };
    ieee80211com *ic = sta->Ic;
    // The old rows subtract 1000 from the up time, which is unsigned and would wrap to a huge
    // value in the first second.
    if (now_ms() < 1000)
        plat_clock_advance_ms(1000);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        MP_AP_PORT *ap = new_ap(r.type);
        ASSERT_NE(ap, nullptr);
        // Set after the allocation and before the request, so that a start which picks no channel
        // can be told from one which picks any channel of the table.
        ap->DesiredChannel = UNTOUCHED;
        ap->DesiredChannel2g = FALSE;
        ap->GroupStartChannel = r.groupStartChose;
        adapter->ChannelFollowOption = r.follow;
        adapter->SavedChannel = r.savedChannel;
        adapter->SavedOperatingClass = r.savedClass;
        // A recent row has an age of about 0 ms against a window of 30 s, an old one 1000 ms
        // against 0 s. Both the time and the window change, so neither case sits near the limit.
        adapter->LastDisconnectTime = now_ms() - (r.recent ? 0 : 1000);
        ic->ic_chan_follow_time = r.recent ? 30 : 0; // s
        ic->ic_chan_follow_option = r.followOff;
        ic->ic_p2p_op_chan = r.opChannel;
        connect_station(r.stationChannel);
        LONG gate = adapter->ApStartGate;

        set_result res = set(ap_, OID_DOT11_START_AP_REQUEST, {});
        // This status comes from the start itself, which fails because the port has no vap.
        // StartCount at 1 shows that the request got past its checks, and each row has a new port,
        // so the count does not add up.
        EXPECT_EQ(res.status, STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(res.read, 0u);
        EXPECT_EQ(res.needed, 0u);
        EXPECT_EQ(ap->StartCount, 1u);
        EXPECT_EQ(ap->DesiredChannel, r.channel);
        EXPECT_EQ(ap->DesiredChannel2g, r.band2g);
        // The gate is back at its earlier value although the start failed. A gate left held would
        // show here.
        EXPECT_EQ(adapter->ApStartGate, gate);
    }
}

TEST_F(ApStartTest, GroupOwnerStartRequestTakesTheSameRoad)
{
    MP_AP_PORT *ap = new_ap(MP_PORT_TYPE_WFD_GO);
    ASSERT_NE(ap, nullptr);
    adapter->ChannelFollowOption = 1;
    sta->Ic->ic_p2p_op_chan = 6;
    connect_station(0);
    // No station is connected, so the device's operating channel 6 is followed. It is a 2.4 GHz
    // channel, hence the flag below.
    set_result res = set(ap_, OID_DOT11_WFD_START_GO_REQUEST, {});
    EXPECT_EQ(res.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(ap->StartCount, 1u);
    EXPECT_EQ(ap->DesiredChannel, 6u);
    EXPECT_TRUE(ap->DesiredChannel2g);
}

// A refused start neither waits, nor holds the gate, nor picks a channel.
TEST_F(ApStartTest, RefusalsLeaveEverythingAsItWas)
{
    struct row {
        const char *name;
        ULONG type;
        UCHAR radioOn;
        ULONG portState;
        NDIS_STATUS status;
    };
    const row rows[] = {
        {"radio off", MP_PORT_TYPE_WFD_GO, 0, MP_PORT_INIT_STATE, NDIS_STATUS_DOT11_POWER_STATE_INVALID},
        {"port running", MP_PORT_TYPE_WFD_GO, 1, MP_PORT_OP_STATE, STATUS_INVALID_DEVICE_STATE},
        // They pass the AP permissions but have no AP part to start.
        {"a P2P device", MP_PORT_TYPE_P2P_DEVICE, 1, MP_PORT_INIT_STATE, STATUS_INVALID_PARAMETER},
        {"the AMP port", MP_PORT_TYPE_AMP, 1, MP_PORT_INIT_STATE, STATUS_INVALID_PARAMETER},
    };
    UCHAR radio = adapter->RadioOn;
    // Set up so that a request which wrongly got past the refusal would show it: it would wait 60
    // s and a group owner would take channel 6.
    adapter->ChannelFollowOption = 1;
    adapter->ApStartDelaySwitch = 1;
    adapter->ApStartDelayMs = 60000;
    sta->Ic->ic_p2p_op_chan = 6;
    connect_station(0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // For the P2P device and AMP rows the pointer is just a non-null check. They have no AP
        // part, so the AP fields are read below for the group owner type alone.
        MP_AP_PORT *ap = new_ap(r.type);
        ASSERT_NE(ap, nullptr);
        ap_->PortState = r.portState;
        adapter->RadioOn = r.radioOn;
        LONG gate = adapter->ApStartGate;
        ULONGLONG before = plat_clock_now_us();
        set_result res = set(ap_, OID_DOT11_START_AP_REQUEST, {});
        // The platform clock counts microseconds, so 60000 ms of delay would be 60000000.
        EXPECT_LT(plat_clock_now_us() - before, 60000000u);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.read, 0u);
        EXPECT_EQ(res.needed, 0u);
        EXPECT_EQ(adapter->ApStartGate, gate);
        if (r.type == MP_PORT_TYPE_WFD_GO) {
            EXPECT_EQ(ap->StartCount, 0u);
            EXPECT_EQ(ap->DesiredChannel, 0u);
        }
        // Back to INIT before the port is freed by the next new_ap() or by TearDown, since one row
        // marks it as running.
        ap_->PortState = MP_PORT_INIT_STATE;
    }
    adapter->RadioOn = radio;
}

// The start requests carry no data: whatever buffer comes with them is
// neither read nor refused.
TEST_F(ApStartTest, StartRequestsIgnoreTheirBuffer)
{
    const bytes buffers[] = {{}, {0x80}, {0x80, 1, 0xFF}, bytes(4, 0xFF), bytes(1024, 0xA5)};
    struct kind {
        NDIS_OID oid;
        ULONG type;
    } kinds[] = {{OID_DOT11_START_AP_REQUEST, MP_PORT_TYPE_EXTAP},
                 {OID_DOT11_WFD_START_GO_REQUEST, MP_PORT_TYPE_WFD_GO}};
    for (const kind &k : kinds) {
        // One port serves all five buffers of a kind, so StartCount must climb from 1 to 5. This
        // also shows that a failed start leaves the port ready for the next request.
        MP_AP_PORT *ap = new_ap(k.type);
        ASSERT_NE(ap, nullptr);
        ULONG starts = 0;
        for (const bytes &b : buffers) {
            SCOPED_TRACE(testing::Message() << "oid " << std::hex << k.oid << std::dec << ", " << b.size() << " bytes");
            set_result res = set(ap_, k.oid, b);
            EXPECT_EQ(res.status, STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(res.read, 0u);
            EXPECT_EQ(res.needed, 0u);
            EXPECT_EQ(ap->StartCount, ++starts);
        }
    }
}

TEST_F(ApStartTest, DelayOptionSleepsItsTimeOnThePlatformClock)
{
    MP_AP_PORT *ap = new_ap(MP_PORT_TYPE_EXTAP);
    ASSERT_NE(ap, nullptr);
    adapter->ApStartDelaySwitch = 1;
    adapter->ApStartDelayMs = 750;
    // 750 ms are 750000 us on this clock. The delay comes before the start, so it is spent even
    // though the start then fails.
    ULONGLONG before = plat_clock_now_us();
    EXPECT_EQ(set(ap_, OID_DOT11_START_AP_REQUEST, {}).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_GE(plat_clock_now_us() - before, 750000u);
    EXPECT_EQ(ap->StartCount, 1u);
}

} // namespace
