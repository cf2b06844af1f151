// Port dispatchers on an initialized adapter with its simulated device:
// scan parameters filled from an OS scan request, the station's frame
// hooks, stopping the vap and the connected channel.
#include <cstring>
#include <memory>
#include <vector>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "oid_fixture.h"
#include "platform/control_ndis_records.h"
#include "tests/support/lock_waiter.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

// An OS scan request: the fixed part (56 bytes) and the variable part.
struct scan_request {
    std::vector<UCHAR> b = std::vector<UCHAR>(56, 0);
    void put(size_t at, ULONG v)
    {
        if (b.size() < at + 4)
            b.resize(at + 4, 0);
        std::memcpy(b.data() + at, &v, 4);
    }
    // One PHY entry at variable offset `offset`, with its channel list.
    void phy(ULONG offset, bool useParameters, ULONG probeDelayUs, ULONG minTu, ULONG maxTu, ULONG descriptionType,
             const std::vector<ULONG> &channels)
    {
        put(40, offset);
        put(44, 1);
        size_t at = 56 + offset;
        put(at, 0);
        put(at + 4, useParameters ? 1 : 0);
        put(at + 8, probeDelayUs);
        put(at + 12, minTu);
        put(at + 16, maxTu);
        put(at + 20, descriptionType);
        put(at + 24, static_cast<ULONG>(4 * channels.size()));
        for (size_t i = 0; i < channels.size(); ++i)
            put(at + 28 + 4 * i, channels[i]);
    }
};

using PortScanFill = OidAdapterTest;

std::vector<int> channel_numbers(const MP_SCAN_PARAMS &p)
{
    std::vector<int> v;
    auto **list = static_cast<ieee80211_channel **>(p.ChannelList);
    for (ULONG i = 0; i < p.ChannelCount; ++i)
        v.push_back(wlan_channel_ieee(list[i]));
    return v;
}

TEST_F(PortScanFill, PhyEntryGivesTimingAndChannels)
{
    scan_request r;
    r.phy(8, true, 2500, 20, 100, 1, {1, 6, 11});
    MP_SCAN_PARAMS p{};
    ASSERT_EQ(Port11FillScanParams(port0, &p, r.b.data(), static_cast<ULONG>(r.b.size()), 2, 1, nullptr, 0),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.Priority, 2u);
    EXPECT_EQ(p.Flags, 1u);
    EXPECT_EQ(p.ProbeDelay, 2u);        // microseconds to milliseconds
    EXPECT_EQ(p.MinDwellActive, 20u);   // 20 TU = 20.48 ms
    EXPECT_EQ(p.MinDwellPassive, 20u);
    EXPECT_EQ(p.MaxDwellActive, 102u);  // 100 TU = 102.4 ms
    EXPECT_EQ(p.MaxDwellPassive, 102u);
    EXPECT_EQ(channel_numbers(p), (std::vector<int>{1, 6, 11}));
    EXPECT_EQ(p.ChannelListAllocated, 1u);
    Port11FreeScanParams(port0, &p);
    EXPECT_EQ(p.ChannelList, nullptr);

    // A centre frequency is turned into its channel first.
    scan_request f;
    f.phy(0, true, 0, 10, 10, 2, {2437});
    ASSERT_EQ(Port11FillScanParams(port0, &p, f.b.data(), static_cast<ULONG>(f.b.size()), 0, 1, nullptr, 0),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(channel_numbers(p), (std::vector<int>{6}));
    Port11FreeScanParams(port0, &p);
}

TEST_F(PortScanFill, RestrictedScanStaysOnTheCurrentChannel)
{
    scan_request r;
    r.b[16] = 1; // restricted
    r.phy(0, true, 0, 20, 40, 1, {1, 11}); // not used: the scan stays home
    MP_SCAN_PARAMS p{};
    ASSERT_EQ(Port11FillScanParams(port0, &p, r.b.data(), static_cast<ULONG>(r.b.size()), 0, 1, nullptr, 0),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(p.ChannelCount, 1u);
    EXPECT_EQ(static_cast<ieee80211_channel **>(p.ChannelList)[0], port0->Ic->ic_curchan);
    EXPECT_EQ(p.Restricted, 1u);
    EXPECT_EQ(p.MinDwellActive, 0u);
    Port11FreeScanParams(port0, &p);
}

TEST_F(PortScanFill, RequestsThatGiveNoListOrAreRefused)
{
    struct row {
        const char *what;
        scan_request r;
        ULONG length; // 0: the request's own
        NDIS_STATUS status;
    };
    std::vector<row> rows;
    {
        row x{"no PHY entries", {}, 0, NDIS_STATUS_SUCCESS};
        rows.push_back(x);
    }
    {
        row x{"parameters not to be used", {}, 0, NDIS_STATUS_SUCCESS};
        x.r.phy(0, false, 1000, 20, 40, 1, {1});
        rows.push_back(x);
    }
    {
        row x{"a channel the device lacks", {}, 0, NDIS_STATUS_INVALID_DATA};
        x.r.phy(0, true, 0, 20, 40, 1, {1, 200});
        rows.push_back(x);
    }
    {
        row x{"entry beyond the request", {}, 0, NDIS_STATUS_INVALID_DATA};
        x.r.put(40, 0x10000);
        x.r.put(44, 1);
        rows.push_back(x);
    }
    {
        row x{"channel list beyond the request", {}, 0, NDIS_STATUS_INVALID_DATA};
        x.r.phy(0, true, 0, 20, 40, 1, {1, 6});
        x.length = static_cast<ULONG>(x.r.b.size() - 4);
        rows.push_back(x);
    }
    for (row &x : rows) {
        SCOPED_TRACE(x.what);
        MP_SCAN_PARAMS p{};
        ULONG length = x.length ? x.length : static_cast<ULONG>(x.r.b.size());
        EXPECT_EQ(Port11FillScanParams(port0, &p, x.r.b.data(), length, 0, 1, nullptr, 0), x.status);
        EXPECT_EQ(p.ChannelCount, 0u);
        EXPECT_EQ(p.ChannelList, nullptr);
        Port11FreeScanParams(port0, &p);
    }
}

// ---- Station hooks, stopping the vap, connected channel --------------------------------------------------
using PortStationHooks = OidAdapterTest;

// The hooks hand a running station's frames to its client extensions:
// while frame reports are on, each received and each completed frame is
// reported; with them off a received deauthentication is counted as a
// robust frame, and refused while a vendor cipher is in force.
TEST_F(PortStationHooks, ClientExtensionsSeeFramesOnlyOnARunningStation)
{
    StaCcxContext *c = StaCcxGetContext(port0);
    ASSERT_NE(c, nullptr);
    UCHAR *group2 = MpGetRegistryGroup(adapter, 2);
    ASSERT_NE(group2, nullptr);
    auto set_ccx = [&](ULONG on) { std::memcpy(group2 + MP_REG2_CCX, &on, 4); };
    StaCcxSetEnabled(port0, 1);
    c->frameReportEnabled = 1;

    // An unprotected deauthentication addressed to the station.
    UCHAR deauth[26] = {0xC0, 0x00};
    std::memcpy(deauth + 4, port0->Vap->vap_myaddr, 6);
    const UCHAR peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(deauth + 10, peer, 6);
    std::memcpy(deauth + 16, peer, 6);
    deauth[24] = 7;
    wbuf rx{};
    rx.data = deauth;
    rx.pkt_len = sizeof deauth;
    ieee80211_rx_status rs{};
    wbuf tx{};
    tx.type = WBUF_TX;
    tx.data = deauth;
    tx.pkt_len = sizeof deauth;
    ieee80211_tx_status ts{};

    auto reports = [] {
        size_t n = 0;
        for (const plat_ndis_event &e : plat_ndis_events())
            n += e.kind == PLAT_EV_STATUS && e.status == STA_CCX_MEDIA_SPECIFIC_INDICATION;
        return n;
    };
    struct row {
        ULONG ccx, flags;
        bool rx, tx; // the extensions saw the frame
    };
    const row rows[] = {
        {1, 0, true, true},
        {0, 0, false, true}, // the receive side needs the CCX switch
        {1, MP_PORT_INITIALIZING, false, false},
        {1, MP_PORT_HALTING, false, false},
        {1, MP_PORT_STOPPED_FOR_RESET, false, false},
    };
    const ULONG saved = port0->PortFlags;
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags * 10 + r.ccx);
        set_ccx(r.ccx);
        port0->PortFlags = r.flags;
        size_t before = reports();
        EXPECT_EQ(Port11StationRxHook(port0, &rx, &rs), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(reports(), before + (r.rx ? 1 : 0));
        before = reports();
        Port11StationTxHook(port0, &tx, &ts);
        EXPECT_EQ(reports(), before + (r.tx ? 1 : 0));
    }
    // Frame reports off: the frame is counted, and refused while a vendor
    // cipher is in force (it is unprotected).
    c->frameReportEnabled = 0;
    set_ccx(1);
    port0->PortFlags = saved;
    const ULONGLONG robust = c->robustFrameCounter;
    StaCcxSetIhvCipher(port0);
    EXPECT_NE(Port11StationRxHook(port0, &rx, &rs), NDIS_STATUS_SUCCESS);
    StaCcxClearIhvCipher(port0);
    EXPECT_EQ(Port11StationRxHook(port0, &rx, &rs), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->robustFrameCounter, robust + 2);
    set_ccx(0);
}

// The station's CCX setting is the group's CCX switch, not its first value.
TEST_F(PortStationHooks, CcxSettingComesFromTheCcxSwitch)
{
    auto *sta = reinterpret_cast<MP_STA_PORT *>(port0);
    EXPECT_EQ(sta->CcxSetting, 0u) << "the switch is off by default, the roaming level is not";
    UCHAR *group2 = MpGetRegistryGroup(adapter, 2);
    ASSERT_NE(group2, nullptr);
    struct row {
        ULONG roaming, ccx;
    };
    const row rows[] = {{3, 0}, {0, 1}, {7, 1}};
    for (const row &r : rows) {
        std::memcpy(group2 + MP_REG2_ROAMING_LEVEL, &r.roaming, 4);
        std::memcpy(group2 + MP_REG2_CCX, &r.ccx, 4);
        Sta11LoadCcxSetting(port0, group2);
        EXPECT_EQ(sta->CcxSetting, r.ccx) << r.roaming;
    }
}

TEST_F(PortStationHooks, StoppingTheVapWaitsForItsStop)
{
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    vap->vap_state = IEEE80211_S_RUN;
    // Signalled by nobody but the finished stop: a missed signal would let
    // the wait run out, jumping the clock by its full 2 s.
    ULONGLONG before = plat_clock_now_us();
    EXPECT_EQ(Port11StopVapBss(port0, 4, TRUE), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vap->vap_state, IEEE80211_S_INIT);
    EXPECT_EQ(port0->StopState, MP_PORT_STOP_IDLE);
    EXPECT_EQ(Port11StopVapAndWait(port0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port0->StopState, MP_PORT_STOP_IDLE);
    EXPECT_LT(plat_clock_now_us() - before, 2000000u);
    // Without wait nothing waits and the stop state is untouched.
    vap->vap_state = IEEE80211_S_RUN;
    EXPECT_EQ(Port11StopVapBss(port0, 12, FALSE), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(vap->vap_state, IEEE80211_S_INIT);
}

// A stop that ends on the vap's own time (its bss node goes on a work item)
// is waited for until the vap has stopped by a caller that goes on to what
// needs it stopped (ad hoc halt, access-point stop): the wait goes on past
// its 2-second bound, and the vap's stop notice ends it.
TEST_F(PortStationHooks, AStopIsWaitedForUntilTheVapHasStopped)
{
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    vap->vap_state = IEEE80211_S_RUN;
    ieee80211_node *held = ieee80211_ref_bss_node(vap); // the stop ends once it goes
    ASSERT_NE(held, nullptr);
    NDIS_STATUS s = NDIS_STATUS_FAILURE;
    lock_waiter w([&] { s = Port11StopVapBss(port0, 8, MP_STOP_VAP_WAIT_STOPPED); });
    EXPECT_TRUE(w.waits_past_the_bound()) << "the stop was given up while the vap still stopped";
    EXPECT_NE(ieee80211_vap_word_load(vap->vap_state), IEEE80211_S_INIT);
    ieee80211_free_node(held);
    plat_workitems_drain();
    w.join();
    EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ieee80211_vap_word_load(vap->vap_state), IEEE80211_S_INIT);
    EXPECT_EQ(port0->StopState, MP_PORT_STOP_IDLE);
}

// Stops that wait for one vap at the same time each end with the vap's own
// stop: a pause made meanwhile (it has no stop to wait for) wakes none of
// them, one that gives up at its bound leaves the other waiting for the
// stop notice, and two that both wait end together at that notice.
TEST_F(PortStationHooks, StopsWaitingTogetherEachEndWithTheVapsStop)
{
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    enum Second { PAUSE, STOP_GIVES_UP, STOP_ENDS_WITH_IT };
    const struct {
        const char *name;
        Second second;
    } rows[] = {{"pause", PAUSE}, {"stop that gives up", STOP_GIVES_UP}, {"stop that ends with it", STOP_ENDS_WITH_IT}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        vap->vap_state = IEEE80211_S_RUN;
        ieee80211_node *held = ieee80211_ref_bss_node(vap); // the stop ends once it goes
        ASSERT_NE(held, nullptr);
        NDIS_STATUS s1 = NDIS_STATUS_FAILURE, s2 = NDIS_STATUS_FAILURE;
        lock_waiter first([&] { s1 = Port11StopVapBss(port0, 8, MP_STOP_VAP_WAIT_STOPPED); });
        plat_clock_advance_us(0); // at rest: the stop waits for the vap
        EXPECT_EQ(port0->StopState, MP_PORT_STOP_WAIT_VAP);
        std::unique_ptr<lock_waiter> second;
        if (row.second == PAUSE) {
            EXPECT_EQ(Port11StopVapAndWait(port0), NDIS_STATUS_SUCCESS);
        } else {
            second = std::make_unique<lock_waiter>([&] { s2 = Port11StopVapBss(port0, 8, TRUE); });
            plat_clock_advance_us(0);
        }
        plat_clock_advance_us(0);
        EXPECT_FALSE(first.done()) << "the first stop ended before the vap stopped";
        if (row.second != STOP_ENDS_WITH_IT) {
            EXPECT_TRUE(first.waits_past_the_bound()) << "the first stop ended before the vap stopped";
            if (second) {
                second->join();
                EXPECT_EQ(s2, NDIS_STATUS_SUCCESS);
            }
        }
        EXPECT_NE(ieee80211_vap_word_load(vap->vap_state), IEEE80211_S_INIT);

        const ULONGLONG before = plat_clock_now_us();
        ieee80211_free_node(held);
        plat_workitems_drain();
        const bool ended = plat_wait_until([&] { return first.done() && (!second || second->done()); }, 1000,
                                           "the waiting stops' end");
        EXPECT_TRUE(ended) << "a waiting stop missed the vap's stop notice";
        if (!ended) {
            // Let the waiter go, so that the failure ends the test.
            __atomic_store_n(&port0->StopState, static_cast<ULONG>(MP_PORT_STOP_WAIT_VAP), __ATOMIC_RELEASE);
            Port11VapStopped(port0);
        }
        first.join();
        if (second)
            second->join();
        EXPECT_LT(plat_clock_now_us() - before, 2000000u) << "a stop waited out its bound";
        EXPECT_EQ(s1, NDIS_STATUS_SUCCESS);
        if (second) {
            EXPECT_EQ(s2, NDIS_STATUS_SUCCESS);
        }
        EXPECT_EQ(ieee80211_vap_word_load(vap->vap_state), IEEE80211_S_INIT);
        EXPECT_EQ(port0->StopState, MP_PORT_STOP_IDLE);
    }
}

TEST_F(PortStationHooks, ConnectedChannelOfAnInfrastructureStation)
{
    auto *sta = reinterpret_cast<MP_STA_PORT *>(port0);
    ieee80211vap *vap = port0->Vap;
    ieee80211_channel *ch6 = ieee80211_find_dot11_channel(port0->Ic, 6, 0);
    ASSERT_NE(ch6, nullptr);
    ieee80211_channel *saved = vap->vap_bsschan;
    const ULONG savedConnect = sta->connectionState, savedAssoc = sta->associationState;
    ULONG savedBss = sta->Settings.desiredBssType;
    vap->vap_bsschan = ch6;
    struct row {
        ULONG blockState, connectionState, bss;
        BOOLEAN found;
    };
    const row rows[] = {
        {STA_CONNECTION_BLOCK_STATE_ACTIVE, STA_CONNECTION_STATE_CONNECTED, STA_BSS_TYPE_INFRASTRUCTURE, TRUE},
        {STA_CONNECTION_BLOCK_STATE_ACTIVE, STA_CONNECTION_STATE_CONNECTED, STA_BSS_TYPE_INDEPENDENT, FALSE},
        {STA_CONNECTION_BLOCK_STATE_ACTIVE, 2, STA_BSS_TYPE_INFRASTRUCTURE, FALSE},
        {1, STA_CONNECTION_STATE_CONNECTED, STA_BSS_TYPE_INFRASTRUCTURE, FALSE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.connectionState * 100 + r.blockState * 10 + r.bss);
        sta->connectionState = r.blockState;
        sta->associationState = r.connectionState;
        sta->Settings.desiredBssType = r.bss;
        ULONG channel = 0;
        EXPECT_EQ(Port11GetConnectedChannel(port0, &channel), r.found);
        EXPECT_EQ(channel, r.found ? 6u : 0u);
    }
    vap->vap_bsschan = saved;
    sta->connectionState = savedConnect;
    sta->associationState = savedAssoc;
    sta->Settings.desiredBssType = savedBss;
}

// ---- Answers built from the vap ---------------------------------------------------------------------
using PortVapAnswers = OidAdapterTest;

TEST_F(PortVapAnswers, AuthenticationAlgorithmFromModeAndKeyManagement)
{
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    struct row {
        ULONG mode, keyMgmt, algorithm;
    };
    const row rows[] = {
        {1, 0, 1}, {2, 0, 2}, {5, 0x2, 4}, {5, 0x4, 3}, {6, 0x20, 7}, {6, 0x4, 6}, {7, 0, 0x80000001},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode * 0x100 + r.keyMgmt);
        ASSERT_EQ(wlan_set_auth_modes(vap, &r.mode, 1), STATUS_SUCCESS);
        ASSERT_EQ(wlan_set_rsn_param(vap, 3, r.keyMgmt), STATUS_SUCCESS);
        EXPECT_EQ(Port11GetAuthAlgorithm(port0), r.algorithm);
        ULONG list[4] = {};
        ULONG written = 0, needed = 0;
        ASSERT_EQ(Port11QueryAuthAlgorithmList(port0, list, sizeof list, &written, &needed), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(list[3], r.algorithm);
    }
}

TEST_F(PortVapAnswers, CipherAnswers)
{
    ieee80211vap *vap = port0->Vap;
    ASSERT_NE(vap, nullptr);
    const ULONG ccmp = IEEE80211_CIPHER_AES_CCM, tkip = IEEE80211_CIPHER_TKIP;
    ASSERT_EQ(wlan_set_ucast_ciphers(vap, &ccmp, 1), STATUS_SUCCESS);
    ASSERT_EQ(wlan_set_mcast_ciphers(vap, &tkip, 1), STATUS_SUCCESS);
    EXPECT_EQ(Port11GetCipherAlgorithm(port0), 4u); // CCMP
    ULONG one[4] = {};
    ULONG written = 0, needed = 0;
    ASSERT_EQ(Port11QueryCipherAlgorithmList(port0, one, sizeof one, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(one[3], 4u);

    // The enabled kinds are the unicast set's: the multicast TKIP is not one.
    ULONG list[5];
    std::memset(list, 0xAB, sizeof list);
    ASSERT_EQ(Port11QueryCipherList(port0, list, 20, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(list[1], 1u);
    EXPECT_EQ(list[3], 4u); // CCMP

    // TKIP and CCMP: 12 + 4 x 2 bytes.
    const ULONG both[2] = {tkip, ccmp};
    ASSERT_EQ(wlan_set_ucast_ciphers(vap, both, 2), STATUS_SUCCESS);
    std::memset(list, 0xAB, sizeof list);
    EXPECT_EQ(Port11QueryCipherList(port0, list, 19, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 20u);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(list[1], 0u);
    EXPECT_EQ(list[2], 2u);
    ASSERT_EQ(Port11QueryCipherList(port0, list, 20, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 20u);
    EXPECT_EQ(list[1], 2u);
    EXPECT_EQ(list[3], 2u); // TKIP
    EXPECT_EQ(list[4], 4u); // CCMP
}

} // namespace
