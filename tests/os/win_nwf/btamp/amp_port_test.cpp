// The AMP port's own handlers on a BT-AMP vap of an upper-MAC device, with
// an adapter that only carries the AMP hook: start refusals, the link table
// and the notifications the PAL hears.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "tests/umac/vap_fixture.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_Private.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_node.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace {

struct Note {
    ULONG code;
    NDIS_STATUS status;
    std::vector<UCHAR> data;
};
std::vector<Note> *g_notes = nullptr;

void hook(NDIS_PORT_NUMBER, ULONG code, NDIS_STATUS status, ULONG, ULONG length, const void *data, MP_ADAPTER *)
{
    const auto *d = static_cast<const UCHAR *>(data);
    g_notes->push_back({code, status, d ? std::vector<UCHAR>(d, d + length) : std::vector<UCHAR>{}});
}

std::vector<UCHAR> start_request(UCHAR channel)
{
    std::vector<UCHAR> r(AMP11_START_REQUEST, 0);
    const char ssid[] = "AMP-02-00-00-00-00-01";
    r[0] = 21;
    std::memcpy(&r[4], ssid, 21);
    r[39] = channel;
    return r;
}

class AmpPortTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        if (HasFatalFailure())
            return;
        g_notes = &notes;
        adapter = static_cast<MP_ADAPTER *>(::operator new(sizeof(MP_ADAPTER)));
        std::memset(static_cast<void *>(adapter), 0, sizeof *adapter);
        adapter->AmpPalEventHook = reinterpret_cast<PVOID>(&hook);
        amp = static_cast<AmpPort *>(::operator new(sizeof(AmpPort)));
        std::memset(static_cast<void *>(amp), 0, sizeof *amp);
        port = &amp->Common;
        port->PortType = MP_PORT_TYPE_AMP;
        port->PortNumber = 100;
        port->Adapter = adapter;
        port->Ic = ic;
        port->Vap = create(IEEE80211_M_BTAMP);
        ASSERT_NE(port->Vap, nullptr);
        qfw_os_spinlock_init(&amp->Links.lock);
        amp->AmpState = AMP_STATE_IDLE;
    }
    void TearDown() override
    {
        if (amp) {
            // Out of the table first: the port then ignores what the links
            // report, and no teardown work is queued for them.
            wlan_btamp_conn_sm *taken[WLAN_BTAMP_MAX_LINKS] = {};
            for (ULONG i = 0; i < WLAN_BTAMP_MAX_LINKS; ++i) {
                taken[i] = amp->Links.slots[i];
                amp->Links.slots[i] = nullptr;
            }
            for (wlan_btamp_conn_sm *sm : taken)
                if (sm)
                    wlan_btamp_conn_sm_stop(sm, 2);
            pass();
            for (wlan_btamp_conn_sm *sm : taken)
                wlan_btamp_conn_sm_delete(sm);
            pass();
            qfw_os_lock_destroy(&amp->Links.lock);
            ::operator delete(amp);
            ::operator delete(adapter);
        }
        g_notes = nullptr;
        VapTest::TearDown();
    }

    std::vector<Note> notes;
    MP_ADAPTER *adapter = nullptr;
    AmpPort *amp = nullptr;
    MP_PORT *port = nullptr;
};

// A start the vap refuses (no 5 GHz mode, no channel 14 on this device)
// fails the request and still answers the PAL with a failed start.
TEST_F(AmpPortTest, RefusedStartAnswersThePal)
{
    for (UCHAR channel : {36, 14}) {
        SCOPED_TRACE(testing::Message() << "channel " << int(channel));
        notes.clear();
        const std::vector<UCHAR> r = start_request(channel);
        const NDIS_STATUS s = Amp11StartPort(port, r.data(), static_cast<ULONG>(r.size()));
        EXPECT_NE(s, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].code, AMP_NOTIFY_START);
        EXPECT_EQ(notes[0].status, s);
        EXPECT_EQ(amp->AmpState, AMP_STATE_IDLE);
    }
}

TEST_F(AmpPortTest, DisconnectOfAPortNeverStartedAnswersAtOnce)
{
    EXPECT_EQ(Amp11Disconnect(port), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, AMP_NOTIFY_STOPPED);
    EXPECT_EQ(notes[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(notes[0].data, (std::vector<UCHAR>{2, 0, 0, 0}));
}

// The port's stop for a disconnect answers the PAL even when the port has
// nothing left to stop, as a second disconnect queued behind the first
// finds it; the stops of a reset and of a power-down tell the PAL nothing.
TEST_F(AmpPortTest, StopOfAnIdlePortAnswersOnlyADisconnect)
{
    const struct {
        ULONG kind;
        bool answered;
    } rows[] = {{2, true}, {1, false}, {8, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "stop kind " << r.kind);
        notes.clear();
        EXPECT_EQ(Amp11StopPort(port, r.kind), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(notes.size(), r.answered ? 1u : 0u);
        if (r.answered) {
            EXPECT_EQ(notes[0].code, AMP_NOTIFY_STOPPED);
            EXPECT_EQ(notes[0].status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(notes[0].data, (std::vector<UCHAR>{2, 0, 0, 0}));
        }
        EXPECT_EQ(amp->AmpState, AMP_STATE_IDLE);
    }
}

TEST_F(AmpPortTest, SevenLinksAtMostAndTheLinkUpRecord)
{
    UCHAR peer[6] = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x00};
    for (UCHAR i = 1; i <= WLAN_BTAMP_MAX_LINKS; ++i) {
        peer[5] = i;
        ASSERT_EQ(Amp11ConnectPeer(port, peer, FALSE), NDIS_STATUS_SUCCESS) << int(i);
    }
    peer[5] = 8;
    EXPECT_EQ(Amp11ConnectPeer(port, peer, FALSE), STATUS_UNSUCCESSFUL);
    pass();

    // The third peer authenticates and associates: the PAL hears the link
    // up with that peer.
    peer[5] = 3;
    ieee80211_mlme_deliver_mac_code(port->Vap, IEEE80211_MLME_SLOT_AUTH_INDICATION, peer, 0);
    pass();
    ieee80211_mlme_deliver_assoc_ind(port->Vap, IEEE80211_MLME_SLOT_ASSOC_INDICATION, peer, 0, nullptr, nullptr);
    pass();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, AMP_NOTIFY_LINK);
    EXPECT_EQ(notes[0].status, NDIS_STATUS_SUCCESS);
    const std::vector<UCHAR> want = {0, 0, 0, 0, 0x02, 0x00, 0x00, 0xC0, 0x00, 3, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(notes[0].data, want);

    // A peer with no link is nobody's to disconnect; the linked one stops.
    peer[5] = 9;
    EXPECT_EQ(Amp11DisconnectPeer(port, peer), NDIS_STATUS_SUCCESS);
    peer[5] = 3;
    EXPECT_EQ(Amp11DisconnectPeer(port, peer), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Amp11DisconnectPeer(port, peer), WLAN_BTAMP_E_STATE); // already stopping
}

TEST_F(AmpPortTest, LinkInfoCountsEveryLinkAndWritesTheAddressesThatFit)
{
    UCHAR peer[6] = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x01};
    ASSERT_EQ(Amp11ConnectPeer(port, peer, FALSE), NDIS_STATUS_SUCCESS);
    peer[5] = 2;
    ASSERT_EQ(Amp11ConnectPeer(port, peer, FALSE), NDIS_STATUS_SUCCESS);
    pass();
    struct Case {
        ULONG state;
        ULONG length;
        NDIS_STATUS want;
        ULONG written, needed, count;
    };
    const Case cases[] = {
        {MP_PORT_INIT_STATE, 20, NDIS_STATUS_SUCCESS, 12, 12, 0},
        {MP_PORT_OP_STATE, 20, NDIS_STATUS_SUCCESS, 18, 24, 2},
        {MP_PORT_OP_STATE, 24, NDIS_STATUS_SUCCESS, 24, 24, 2},
        {MP_PORT_OP_STATE, 10, NDIS_STATUS_BUFFER_OVERFLOW, 0, 12, 0}, // the header does not fit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << ", " << c.length << " bytes");
        port->PortState = c.state;
        std::vector<UCHAR> buf(c.length, 0xEE); // exactly the buffer's size: a write past it is caught
        ULONG written = 0, needed = 0;
        EXPECT_EQ(Amp11QueryLinkInfo(port, buf.data(), c.length, &written, &needed), c.want);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(needed, c.needed);
        if (c.want != NDIS_STATUS_SUCCESS)
            continue;
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[2], c.state);
        EXPECT_EQ(buf[8], c.count);
        if (c.count) {
            EXPECT_EQ(buf[17], 1); // first address: the first slot's peer
        }
        if (written == 24) {
            EXPECT_EQ(buf[23], 2);
        }
    }
}

// ---- Queries --------------------------------------------------------------------------------------

// A beacon of an access point on channel ch, with its DS parameter set.
std::vector<UCHAR> beacon(UCHAR id, UCHAR ch)
{
    std::vector<UCHAR> f = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0xA0, 0x00, id};
    f.insert(f.end(), bssid, bssid + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.insert(f.end(), {0x10, 0x00});                                   // sequence
    f.insert(f.end(), {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00});    // TSF, interval, capability
    f.insert(f.end(), {0, 3, 'a', 'p', static_cast<UCHAR>('0' + id)}); // SSID
    f.insert(f.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});                 // rates
    f.insert(f.end(), {3, 1, ch});                                     // DS parameter set
    return f;
}

UCHAR country_domain(ieee80211com *, const char *country, int band)
{
    return wyn_find_country_regdomain(nullptr, country, band);
}

class AmpQueryTest : public AmpPortTest {
protected:
    void SetUp() override
    {
        AmpPortTest::SetUp();
        if (HasFatalFailure())
            return;
        ic->ic_find_country_regdomain = country_domain;
        sta = create(IEEE80211_M_STA);
        ASSERT_NE(sta, nullptr);
    }
    // Access points the station vap has heard, each on its channel.
    void hear(std::initializer_list<std::pair<UCHAR, UCHAR>> aps)
    {
        for (auto [id, ch] : aps) {
            const std::vector<UCHAR> f = beacon(id, ch);
            const ieee80211_channel *c = ieee80211_find_dot11_channel(ic, ch, 0);
            ASSERT_NE(c, nullptr) << int(ch);
            ieee80211_scan_entry *se = ieee80211_scan_table_update_on(sta, c, f.data(), static_cast<ULONG>(f.size()),
                                                                      IEEE80211_SCAN_SUBTYPE_BEACON, 30);
            ASSERT_NE(se, nullptr) << int(id);
            ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
        }
    }
    void set_country(const char *code)
    {
        std::memcpy(ic->ic_country_record.ic_country_code, code, 3);
    }
    NDIS_STATUS query(NDIS_OID oid, std::vector<UCHAR> &buf, ULONG *written, ULONG *needed)
    {
        MP_QUERY q{};
        q.Buffer = buf.empty() ? nullptr : buf.data();
        q.Length = static_cast<ULONG>(buf.size());
        q.Written = written;
        q.Needed = needed;
        return MpQueryPrivateOid(port, oid, &q);
    }
    ieee80211vap *sta = nullptr;
};

// The networks the station has seen order the list: least-used channels
// first, neighbours of equal use joined in one triplet.
TEST_F(AmpQueryTest, ChannelListPutsTheLeastUsedChannelsFirst)
{
    add_5g();
    ieee80211_chan_setup(ic, FALSE);
    struct Case {
        const char *name;
        const char *country; // null: none
        std::vector<std::pair<UCHAR, UCHAR>> aps;
        std::vector<UCHAR> want; // the bytes after the length byte
    };
    const Case cases[] = {
        {"no country: one no-country class over 2.4 GHz",
         nullptr,
         {{1, 6}, {2, 6}, {3, 1}},
         {'X', 'X', 'X', 201, 254, 0, 2, 4, 0, 7, 5, 0, 1, 1, 0, 6, 1, 0}},
        {"United States: 5 GHz first, a busier 40 behind 48",
         "US ",
         {{1, 6}, {4, 40}},
         {'U', 'S', ' ', 201, 1, 0, 36, 1, 0, 44, 2, 0, 40, 1, 0, 201, 12, 0, 1, 5, 0, 7, 5, 0, 6, 1, 0}},
        {"United States, equal use: 36 to 48 in one triplet",
         "US ",
         {},
         {'U', 'S', ' ', 201, 1, 0, 36, 4, 0, 201, 12, 0, 1, 11, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wlan_scan_table_flush(sta);
        if (c.country)
            set_country(c.country);
        for (auto [id, ch] : c.aps)
            hear({{id, ch}});
        std::vector<UCHAR> buf(255, 0xEE);
        ULONG written = 0, needed = 0;
        ASSERT_EQ(query(0xFF800004, buf, &written, &needed), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(buf[0], 1 + c.want.size());
        EXPECT_EQ(std::vector<UCHAR>(buf.begin() + 1, buf.begin() + 1 + c.want.size()), c.want);
        // Sized for every channel of the list and a class triplet per class.
        const ULONG channels = c.country ? 15 : 11;
        const ULONG classes = c.country ? 2 : 1;
        EXPECT_EQ(written, 3 * (channels + classes) + 7);

        // One byte short of that: nothing written, the size asked for.
        std::vector<UCHAR> small(written - 1, 0xEE);
        ULONG w2 = 0, n2 = 0;
        EXPECT_EQ(query(0xFF800004, small, &w2, &n2), NDIS_STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(n2, written);
        EXPECT_EQ(small[0], 0xEE);
    }
}

// While the AMP network runs or another vap is active, only the current
// channel is offered.
TEST_F(AmpQueryTest, BusyAdapterOffersOnlyTheCurrentChannel)
{
    set_country("US ");
    ic->ic_curchan = ieee80211_find_dot11_channel(ic, 6, 0);
    ASSERT_NE(ic->ic_curchan, nullptr);
    const std::vector<UCHAR> want = {10, 'U', 'S', ' ', 201, 12, 0, 6, 1, 0, 0, 0, 0};
    for (int busy = 0; busy < 2; ++busy) {
        SCOPED_TRACE(busy ? "station vap active" : "AMP network started");
        amp->AmpState = busy ? AMP_STATE_IDLE : AMP_STATE_STARTED;
        sta->vap_state_flags = busy ? sta->vap_state_flags | IEEE80211_VAP_RUNNING : sta->vap_state_flags;
        std::vector<UCHAR> buf(20, 0xEE);
        ULONG written = 0, needed = 0;
        ASSERT_EQ(query(0xFF800004, buf, &written, &needed), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, 13u);
        EXPECT_EQ(std::vector<UCHAR>(buf.begin(), buf.begin() + 13), want);
        EXPECT_EQ(buf[13], 0xEE);
    }
}

TEST_F(AmpQueryTest, RadioOffRefusesTheListButNotTheDomains)
{
    adapter->Flags |= MP_ADAPTER_RADIO_OFF;
    std::vector<UCHAR> buf(64, 0);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(query(0xFF800004, buf, &written, &needed), NDIS_STATUS_DOT11_POWER_STATE_INVALID);
    buf = {'J', 'P', ' ', 0, 0};
    EXPECT_EQ(query(0xFF80000E, buf, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(buf[3], 0x40);
}

TEST_F(AmpQueryTest, RegulatoryDomainsOfACountry)
{
    struct Case {
        const char *country;
        UCHAR code24, code5;
    };
    const Case cases[] = {
        {"US ", 0x10, 0x10},
        {"JP ", 0x40, 0x40},
        {"DE ", 0x30, 0x30},
        {"QQ ", 0xFF, 0xFF}, // not a country the device knows
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.country);
        std::vector<UCHAR> buf(6, 0xEE);
        std::memcpy(buf.data(), c.country, 3);
        ULONG written = 0, needed = 0;
        ASSERT_EQ(query(0xFF80000E, buf, &written, &needed), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, 5u);
        EXPECT_EQ(buf[3], c.code24);
        EXPECT_EQ(buf[4], c.code5);
        EXPECT_EQ(buf[5], 0xEE);
    }
    std::vector<UCHAR> shortBuf(4, 0xEE);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(query(0xFF80000E, shortBuf, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 5u);
    EXPECT_EQ(shortBuf, std::vector<UCHAR>(4, 0xEE));
}

// The link is created outside the table's spin lock: the peer's node is
// made under the node table's lock, which is not taken at raised IRQL.
TEST_F(AmpPortTest, ConnectMakesThePeersNode)
{
    const UCHAR peer[6] = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x01};
    ASSERT_EQ(Amp11ConnectPeer(port, peer, TRUE), NDIS_STATUS_SUCCESS);
    ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, peer);
    ASSERT_NE(ni, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ni->essid), ni->esslen), "AMP-02-00-00-c0-00-01");
    ieee80211_free_node(ni);
    pass();
}

// The peer value reaches the node of a linked peer only.
TEST_F(AmpPortTest, PeerNodeValueNeedsALinkWithThePeer)
{
    const UCHAR peer[6] = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x01};
    const UCHAR other[6] = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x02};
    EXPECT_EQ(Amp11SetPeerNodeParam(port, 17, peer), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Amp11ConnectPeer(port, peer, TRUE), NDIS_STATUS_SUCCESS);
    pass();
    EXPECT_EQ(Amp11SetPeerNodeParam(port, 17, peer), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Amp11SetPeerNodeParam(port, 17, other), STATUS_UNSUCCESSFUL);
    ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, peer);
    ASSERT_NE(ni, nullptr);
    EXPECT_EQ(ni->target_param, 17);
    ieee80211_free_node(ni);
}

// Scan events of the port's own scan bracket the adapter's exclusive
// operation; a preempted scan has already given it back.
TEST_F(AmpPortTest, ScanEventsBracketTheExclusiveOperation)
{
    NdisAllocateSpinLock(&adapter->AdapterLock);
    NdisAllocateSpinLock(&amp->ScanLock);
    auto deliver = [&](ULONG type, ULONG scanId) {
        ieee80211_scan_event ev{};
        ev.type = type;
        ev.scan_id = scanId;
        Amp11ScanEventHandler(port->Vap, &ev, port);
    };
    const ULONG held = MP_ADAPTER_EXCLUSIVE_A | MP_ADAPTER_EXCLUSIVE_GRANTED;
    amp->ScanInProgress = 1;
    amp->ScanId = 5;
    deliver(0, 6); // another scan's event
    EXPECT_EQ(adapter->Flags & held, 0u);
    deliver(0, 5);
    EXPECT_EQ(amp->ScanFlags, AMP11_SCAN_RUNNING);
    EXPECT_EQ(adapter->Flags & held, held);
    deliver(10, 5);
    EXPECT_EQ(amp->ScanFlags, AMP11_SCAN_RUNNING | AMP11_SCAN_PREEMPTED);
    EXPECT_EQ(adapter->Flags & held, 0u);
    deliver(4, 5); // restarted
    EXPECT_EQ(amp->ScanFlags, AMP11_SCAN_RUNNING);
    deliver(1, 5);
    EXPECT_EQ(amp->ScanFlags, 0u);
    EXPECT_EQ(amp->ScanInProgress, 0);
    EXPECT_EQ(amp->ScanId, 0u);
    EXPECT_EQ(adapter->Flags & held, 0u);
    deliver(0, 0); // no scan in progress any more
    EXPECT_EQ(adapter->Flags & held, 0u);
    NdisFreeSpinLock(&amp->ScanLock);
    NdisFreeSpinLock(&adapter->AdapterLock);
}

} // namespace
