// The protocol client's search for its group owner on a client vap with
// the device's scanner: where the operating channel comes from (known,
// the scan table, full and partial scans), when the next scan comes, and
// the status each connect completes with.
#include <cstring>
#include "tests/umac/p2p/p2p_go_fixture.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace p2p_prot_client_sm_test {
using namespace p2p_go_fx;

const UCHAR kMe[6] = {0x02, 0x65, 0x00, 0x00, 0x00, 0x01};
const UCHAR kGoDev[6] = {0x02, 0x65, 0x00, 0x00, 0x00, 0x20};
const UCHAR kGoIf[6] = {0x02, 0x65, 0x00, 0x00, 0x00, 0x21};
const char kSsid[] = "DIRECT-ab-group";

class P2pProtClientSmTest : public P2pGoTest {
protected:
    bool with_go() const override { return false; }
    void SetUp() override
    {
        P2pGoTest::SetUp();
        if (HasFatalFailure())
            return;
        client = wlan_p2p_client_create(ic, kMe);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(wlan_p2p_prot_client_create(client, &P2pProtClientSmTest::done_cb, this), STATUS_SUCCESS);
        pc = client->prot_client;
        ASSERT_NE(pc, nullptr);
        ASSERT_EQ(wlan_scan_register_event_handler(client->vap, &P2pProtClientSmTest::scan_cb, this), 0);
        settle();
    }
    void TearDown() override
    {
        if (client) {
            // No scan of the vap may outlive it.
            if (pc)
                wlan_p2p_prot_client_cancel(client);
            run_ms(300);
            ieee80211_scan_quiesce(ic->ic_scanner, client->vap);
            settle();
            wlan_scan_unregister_event_handler(client->vap, &P2pProtClientSmTest::scan_cb, this);
            wlan_p2p_prot_client_delete(client);
            EXPECT_EQ(client->prot_client, nullptr);
            wlan_p2p_client_delete(client);
            run_ms(50);
        }
        P2pGoTest::TearDown();
    }

    static void done_cb(wlan_p2p_client *, ULONG kind, PVOID ctx, ULONG status)
    {
        auto *t = static_cast<P2pProtClientSmTest *>(ctx);
        EXPECT_EQ(kind, 0u);
        t->done.push_back(status);
    }
    struct scan_rec {
        ULONG type;
        ULONGLONG at;
        ULONG nchans;
        ULONG first_chan;
    };
    static void scan_cb(ieee80211vap *, PVOID event, PVOID arg)
    {
        auto *t = static_cast<P2pProtClientSmTest *>(arg);
        const auto *ev = static_cast<const ieee80211_scan_event *>(event);
        if (ev->requestor != t->pc->requestor)
            return;
        if (ev->type != IEEE80211_SCAN_STARTED && ev->type != IEEE80211_SCAN_COMPLETED)
            return;
        // The channels a scan was started with; at its end the client may
        // already be setting up the next one on its own thread.
        const bool started = ev->type == IEEE80211_SCAN_STARTED;
        const ULONG n = started ? t->pc->scan.params.num_channels : 0;
        t->scans.push_back({ev->type, OS_GET_UPTIME_MS(), n, n ? t->pc->scan.scan_chans[0] : 0});
    }

    void group(const char *ssid = kSsid)
    {
        wlan_p2p_prot_client_group_id gid{};
        std::memcpy(gid.dev_addr, kGoDev, 6);
        gid.ssid_len = static_cast<ULONG>(std::strlen(ssid));
        std::memcpy(gid.ssid, ssid, gid.ssid_len);
        ASSERT_EQ(wlan_p2p_prot_client_set_param(client, 10, &gid, sizeof gid), STATUS_SUCCESS);
        settle();
    }
    void join(UCHAR chan, ULONG gf, ULONG sr, ULONG timeout = 2000)
    {
        wlan_p2p_prot_client_join_param jp{};
        std::memcpy(jp.country, "XX\x04", 3);
        jp.op_class = 81;
        jp.channel = chan;
        jp.join_timeout = timeout;
        jp.group_formation = gf;
        jp.selected_registrar = sr;
        ASSERT_EQ(wlan_p2p_prot_client_set_param(client, 9, &jp, sizeof jp), STATUS_SUCCESS);
        settle();
    }
    void connect()
    {
        start_ms = OS_GET_UPTIME_MS();
        ASSERT_EQ(wlan_p2p_prot_client_connect(client), STATUS_SUCCESS);
        settle();
    }
    // Virtual time runs on in steps of 1 ms.
    void run_ms(ULONG ms)
    {
        for (ULONG i = 0; i < ms; ++i) {
            plat_clock_advance_ms(1);
            settle();
        }
    }
    void report(ULONG gf, ULONG sr, const UCHAR *ta = kGoIf)
    {
        wlan_p2p_prot_client_event d{};
        d.rx.type = P2P_CLIENT_EV_GROUP_BEACON;
        d.rx.gf_state = gf;
        d.rx.sr_state = sr;
        std::memcpy(d.rx.ta, ta, 6);
        ASSERT_TRUE(wlan_p2p_prot_client_post(pc, P2P_CLIENT_EV_RX_MGMT, &d));
        settle();
    }
    UCHAR state() { return ieee80211_sm_get_curstate(pc->hsm); }
    std::vector<scan_rec> started() const
    {
        std::vector<scan_rec> v;
        for (const scan_rec &r : scans)
            if (r.type == IEEE80211_SCAN_STARTED)
                v.push_back(r);
        return v;
    }
    // The gaps between each scan's end and the next one's start.
    std::vector<ULONGLONG> gaps() const
    {
        std::vector<ULONGLONG> v;
        for (size_t i = 1; i < scans.size(); ++i)
            if (scans[i - 1].type == IEEE80211_SCAN_COMPLETED && scans[i].type == IEEE80211_SCAN_STARTED)
                v.push_back(scans[i].at - scans[i - 1].at);
        return v;
    }
    // A P2P group owner's beacon in the scan table.
    void in_scan_table(const UCHAR *dev, const char *ssid, UCHAR chan)
    {
        std::vector<UCHAR> attrs = {2, 2, 0, 0x21, 0x01, 3, 6, 0}; // Capability, Device ID
        attrs.insert(attrs.end(), dev, dev + 6);
        std::vector<UCHAR> body = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00};
        body = cat({body, ssid_ie(ssid), ofdm_rates_ie(), {3, 1, chan}, p2p_ie(attrs)});
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const std::vector<UCHAR> f = mgmt(0x80, bcast, kGoIf, kGoIf, body);
        const ieee80211_channel *rx = nullptr;
        for (int k = 0; k < ic->ic_nchans && !rx; ++k)
            if (ic->ic_channels[k].chan_ieee == chan)
                rx = &ic->ic_channels[k];
        ASSERT_NE(rx, nullptr);
        ieee80211_scan_entry *se = ieee80211_scan_table_update_on(client->vap, rx, f.data(),
                                                                  static_cast<ULONG>(f.size()),
                                                                  IEEE80211_SCAN_SUBTYPE_BEACON, 30);
        ASSERT_NE(se, nullptr);
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    }

    wlan_p2p_client *client = nullptr;
    wlan_p2p_prot_client *pc = nullptr;
    std::vector<ULONG> done;
    std::vector<scan_rec> scans;
    ULONGLONG start_ms = 0;
};

// The known-channel schedule by the time of each scan's end since the
// connect, for a join timeout of 2000 ms.
ULONGLONG known_gap(ULONGLONG e)
{
    if (e < 1500)
        return 500;
    if (e < 2000)
        return 100;
    if (e < 2500)
        return 0;
    return 100;
}

TEST_F(P2pProtClientSmTest, AKnownChannelWithNothingToWaitForCompletesAtOnce)
{
    group();
    join(6, 0, 0);
    connect();
    EXPECT_EQ(done, std::vector<ULONG>{0});
    EXPECT_EQ(state(), P2P_CLIENT_IDLE);
    run_ms(200);
    EXPECT_TRUE(scans.empty()) << "nothing was to be scanned";
}

TEST_F(P2pProtClientSmTest, AConnectWithoutADesiredSsidDoesNotStart)
{
    join(6, 1, 0);
    connect();
    EXPECT_EQ(done, std::vector<ULONG>{P2P_CLIENT_NOT_STARTED});
    EXPECT_EQ(state(), P2P_CLIENT_IDLE);
    run_ms(200);
    EXPECT_TRUE(scans.empty());
}

// Rescans of the known channel 500 ms apart until 1500 ms, 100 ms until
// 2000, at once until 2500, 100 ms until 5000; then the whole list.
TEST_F(P2pProtClientSmTest, TheKnownChannelIsRescannedOnItsScheduleThenTheSearchWidens)
{
    group();
    join(6, 1, 0);
    connect();
    EXPECT_EQ(state(), P2P_CLIENT_FIND_GO_OPCHAN);
    ULONG checked = 0;
    bool widened = false;
    for (ULONG t = 0; t < 6000 && !widened; ++t) {
        run_ms(1);
        widened = state() == P2P_CLIENT_DO_FULLSCAN;
    }
    ASSERT_TRUE(widened) << "the search never widened";
    const ULONGLONG widened_at = OS_GET_UPTIME_MS() - start_ms;
    run_ms(5);
    size_t i = 1;
    for (; i < scans.size(); ++i) {
        const scan_rec &end = scans[i - 1], &next = scans[i];
        if (end.type != IEEE80211_SCAN_COMPLETED || next.type != IEEE80211_SCAN_STARTED)
            continue;
        const ULONGLONG e = end.at - start_ms;
        if (e >= 5000)
            break;
        EXPECT_EQ(next.at - end.at, known_gap(e)) << "after the scan that ended at " << e << " ms";
        EXPECT_EQ(next.nchans, 1u);
        EXPECT_EQ(next.first_chan, 2437u) << "only the known channel";
        ++checked;
    }
    EXPECT_GT(checked, 20u);
    EXPECT_GE(widened_at, 5000u);
    ASSERT_LT(i, scans.size());
    EXPECT_EQ(scans[i].type, IEEE80211_SCAN_STARTED);
    EXPECT_EQ(scans[i].at, scans[i - 1].at) << "the whole list is scanned at once";
    EXPECT_EQ(scans[i].nchans, pc->num_chans);
    EXPECT_TRUE(done.empty());
}

TEST_F(P2pProtClientSmTest, TheScanTableGivesTheOperatingChannelOfAFreshMatchingEntry)
{
    static const UCHAR kOtherDev[6] = {0x02, 0x65, 0x00, 0x00, 0x00, 0x30};
    struct Case {
        const char *name;
        const char *group_ssid;
        const UCHAR *entry_dev;
        const char *entry_ssid;
        ULONG age_ms;
        UCHAR want_state;
    } cases[] = {
        {"match", kSsid, kGoDev, kSsid, 0, P2P_CLIENT_FIND_GO_OPCHAN},
        {"75 s old", kSsid, kGoDev, kSsid, 75000, P2P_CLIENT_FIND_GO_OPCHAN},
        {"too old", kSsid, kGoDev, kSsid, 75001, P2P_CLIENT_DO_FULLSCAN},
        {"other device", kSsid, kOtherDev, kSsid, 0, P2P_CLIENT_DO_FULLSCAN},
        {"other SSID", kSsid, kGoDev, "DIRECT-zz-other", 0, P2P_CLIENT_DO_FULLSCAN},
        {"bare DIRECT-", "DIRECT-", kGoDev, "DIRECT-", 0, P2P_CLIENT_DO_FULLSCAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wlan_scan_table_flush(client->vap);
        scans.clear();
        done.clear();
        group(c.group_ssid);
        join(0, 1, 0);
        in_scan_table(c.entry_dev, c.entry_ssid, 11);
        if (c.age_ms)
            plat_clock_advance_ms(c.age_ms);
        settle();
        connect();
        EXPECT_EQ(state(), c.want_state);
        run_ms(2);
        ASSERT_FALSE(started().empty());
        if (c.want_state == P2P_CLIENT_FIND_GO_OPCHAN) {
            EXPECT_EQ(started()[0].nchans, 1u);
            EXPECT_EQ(started()[0].first_chan, 2462u) << "the entry's channel";
        } else {
            EXPECT_EQ(started()[0].nchans, pc->num_chans);
        }
        EXPECT_EQ(wlan_p2p_prot_client_cancel(client), static_cast<NTSTATUS>(P2P_CLIENT_PENDING));
        run_ms(300);
        EXPECT_EQ(done, std::vector<ULONG>{0xC000000D});
    }
}

// A full scan of the list follows the last at once for the first five,
// 300 ms later until the fifteenth, then 600 ms later.
TEST_F(P2pProtClientSmTest, FullScansSlowDownWithTheirCount)
{
    group();
    join(0, 1, 0);
    connect();
    ASSERT_EQ(state(), P2P_CLIENT_DO_FULLSCAN);
    ULONG ended = 0;
    while (ended < 17) {
        run_ms(1);
        ended = 0;
        for (const scan_rec &r : scans)
            ended += r.type == IEEE80211_SCAN_COMPLETED;
        ASSERT_LT(OS_GET_UPTIME_MS() - start_ms, 120000u);
    }
    run_ms(700);
    const std::vector<ULONGLONG> g = gaps();
    ASSERT_GE(g.size(), 17u);
    for (size_t k = 0; k < 17; ++k) {
        const ULONG count = static_cast<ULONG>(k + 1);
        EXPECT_EQ(g[k], count < 5 ? 0u : count < 15 ? 300u : 600u) << "after scan " << count;
    }
    for (const scan_rec &r : started())
        EXPECT_EQ(r.nchans, pc->num_chans);
}

// While the device is discoverable the list is scanned seven channels at
// a time (the listen channel added), 100 ms apart, and from the start
// again once it was all covered.
TEST_F(P2pProtClientSmTest, PartialScansWaitWhileDiscoverableAndWrap)
{
    ic->ic_p2p_disc_mode = 1;
    group();
    join(0, 1, 0);
    connect();
    ASSERT_EQ(state(), P2P_CLIENT_DO_FULLSCAN);
    ASSERT_GT(pc->num_chans, 7u);
    while (started().size() < 4) {
        run_ms(1);
        ASSERT_LT(OS_GET_UPTIME_MS() - start_ms, 60000u);
    }
    for (ULONGLONG gap : gaps())
        EXPECT_EQ(gap, 100u);
    const std::vector<scan_rec> s = started();
    EXPECT_EQ(s[0].first_chan, pc->chans[0]);
    EXPECT_EQ(s[0].nchans, 8u);
    EXPECT_EQ(s[1].first_chan, pc->chans[7]);
    EXPECT_EQ(s[1].nchans, pc->num_chans - 7 + 1);
    EXPECT_EQ(s[2].first_chan, pc->chans[0]) << "the cursor wrapped";
    EXPECT_EQ(s[3].first_chan, pc->chans[7]);
}

// The group owner's reports against the join's flags: a ready one ends
// the connect with success once the running scan is cancelled; one that
// is not keeps the machine on its channel.
TEST_F(P2pProtClientSmTest, ReportsOfTheGroupOwnerDecideWhenTheConnectCompletes)
{
    struct Case {
        ULONG gf_flag, sr_flag, gf_state, sr_state;
        bool ready;
    } cases[] = {
        {1, 0, 2, 0, true},  {1, 0, 1, 0, false}, {0, 1, 1, 2, true},  {0, 1, 1, 1, false},
        {0, 1, 2, 2, false}, {1, 1, 2, 2, true},  {1, 1, 2, 0, false}, {1, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.gf_flag << c.sr_flag << " states " << c.gf_state
                                          << c.sr_state);
        done.clear();
        group();
        join(6, c.gf_flag, c.sr_flag);
        connect();
        ASSERT_EQ(state(), P2P_CLIENT_FIND_GO_OPCHAN);
        run_ms(5); // a scan runs
        report(c.gf_state, c.sr_state);
        if (c.ready) {
            run_ms(100);
            EXPECT_EQ(done, std::vector<ULONG>{0});
            EXPECT_EQ(state(), P2P_CLIENT_IDLE);
            const size_t n = started().size();
            run_ms(1000);
            EXPECT_EQ(started().size(), n) << "no scan after the completion";
        } else {
            EXPECT_EQ(state(), P2P_CLIENT_GO_FOUND);
            run_ms(1000);
            EXPECT_TRUE(done.empty());
            EXPECT_EQ(state(), P2P_CLIENT_GO_FOUND);
            wlan_p2p_prot_client_cancel(client);
            run_ms(100);
            EXPECT_EQ(done, std::vector<ULONG>{0xC000000D});
        }
    }
}

// A group owner still in group formation when the join does not ask for
// it never becomes ready: the two minutes end the connect.
TEST_F(P2pProtClientSmTest, AGroupOwnerThatNeverGetsReadyTimesOut)
{
    group();
    join(6, 0, 1);
    connect();
    run_ms(5);
    report(2, 2);
    EXPECT_EQ(state(), P2P_CLIENT_GO_FOUND);
    for (int i = 0; i < 119; ++i) {
        plat_clock_advance_ms(1000);
        settle();
    }
    EXPECT_TRUE(done.empty());
    for (int i = 0; i < 2; ++i) {
        plat_clock_advance_ms(1000);
        settle();
    }
    EXPECT_EQ(done, std::vector<ULONG>{0xC000000D});
    EXPECT_EQ(state(), P2P_CLIENT_IDLE);
}

// A report whose transmitter the scan table does not know as the group's
// P2P group owner says nothing while the channel is unknown; a known one
// gives the channel.
TEST_F(P2pProtClientSmTest, AReportGivesTheChannelOnlyFromTheScanTable)
{
    static const UCHAR kStranger[6] = {0x02, 0x65, 0x00, 0x00, 0x00, 0x77};
    group();
    join(0, 1, 0);
    connect();
    ASSERT_EQ(state(), P2P_CLIENT_DO_FULLSCAN);
    report(1, 0, kStranger);
    EXPECT_EQ(state(), P2P_CLIENT_DO_FULLSCAN);
    in_scan_table(kGoDev, kSsid, 11);
    report(1, 0);
    EXPECT_EQ(state(), P2P_CLIENT_GO_FOUND);
    EXPECT_EQ(pc->scan.known_freq, 2462u);
}

TEST_F(P2pProtClientSmTest, ACancelCompletesTheConnectAndIdlesOnceHandled)
{
    EXPECT_EQ(wlan_p2p_prot_client_is_busy(client), STATUS_SUCCESS) << "busy before any connect";
    group();
    join(6, 1, 0);
    connect();
    run_ms(5);
    EXPECT_EQ(wlan_p2p_prot_client_is_busy(client), static_cast<NTSTATUS>(P2P_CLIENT_PENDING));
    EXPECT_EQ(wlan_p2p_prot_client_cancel(client), static_cast<NTSTATUS>(P2P_CLIENT_PENDING));
    EXPECT_EQ(wlan_p2p_prot_client_is_busy(client), static_cast<NTSTATUS>(P2P_CLIENT_PENDING))
        << "busy until the cancel is handled";
    settle();
    EXPECT_EQ(done, std::vector<ULONG>{0xC000000D});
    EXPECT_EQ(wlan_p2p_prot_client_is_busy(client), STATUS_SUCCESS);
    EXPECT_EQ(state(), P2P_CLIENT_IDLE);
    EXPECT_EQ(pc->join.join_timeout, 0u) << "the join parameters are cleared";
    const size_t n = started().size();
    run_ms(1000);
    EXPECT_EQ(started().size(), n);
}

// The group's beacons heard by the client object reach the search: one
// still in group formation keeps it waiting, the next without it ends
// the connect.
TEST_F(P2pProtClientSmTest, TheGroupsBeaconsHeardByTheClientDecide)
{
    group();
    join(6, 0, 0);
    wlan_p2p_prot_client_join_param jp = pc->join;
    jp.selected_registrar = 1;
    ASSERT_EQ(wlan_p2p_prot_client_set_param(client, 9, &jp, sizeof jp), STATUS_SUCCESS);
    connect();
    ASSERT_EQ(state(), P2P_CLIENT_FIND_GO_OPCHAN);
    auto beacon = [&](UCHAR group_cap, UCHAR selected) {
        // Capability, Device ID; a WPS element with Selected Registrar.
        std::vector<UCHAR> attrs = {2, 2, 0, 0x21, group_cap, 3, 6, 0};
        attrs.insert(attrs.end(), kGoDev, kGoDev + 6);
        const std::vector<UCHAR> wps = {0xDD, 14, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0, 1, 0x10,
                                        0x10, 0x41, 0, 1, selected};
        std::vector<UCHAR> body = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00};
        body = cat({body, ssid_ie(kSsid), ofdm_rates_ie(), wps, p2p_ie(attrs)});
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        crypto_fixture::test_frame f(mgmt(0x80, bcast, kGoIf, kGoIf, body));
        ieee80211_rx_status rs{};
        ieee80211_node *ni = ieee80211_ref_node(client->vap->vap_bss);
        wlan_p2p_client_input_filter(ni, f.w(), 0x80, &rs);
        ieee80211_free_node(ni);
        settle();
    };
    beacon(0x41, 1); // group formation set
    EXPECT_EQ(state(), P2P_CLIENT_GO_FOUND);
    EXPECT_EQ(pc->go_gf_state, 2u);
    EXPECT_EQ(pc->go_sr_state, 2u);
    EXPECT_TRUE(done.empty());
    beacon(0x01, 0); // no registrar yet
    EXPECT_EQ(pc->go_sr_state, 1u);
    EXPECT_TRUE(done.empty());
    beacon(0x01, 1);
    run_ms(300);
    EXPECT_EQ(done, std::vector<ULONG>{0});
    EXPECT_EQ(state(), P2P_CLIENT_IDLE);
}

// A cancel that comes while a ready group owner waits for the running
// scan to end completes the connect once, as cancelled.
TEST_F(P2pProtClientSmTest, ACancelWhileFinishingCompletesOnce)
{
    group();
    join(6, 1, 0);
    connect();
    run_ms(5);
    ASSERT_EQ(pc->scan.scan_pending, 1u);
    wlan_p2p_prot_client_event d{};
    d.rx.type = P2P_CLIENT_EV_GROUP_BEACON;
    d.rx.gf_state = 2;
    std::memcpy(d.rx.ta, kGoIf, 6);
    ASSERT_TRUE(wlan_p2p_prot_client_post(pc, P2P_CLIENT_EV_RX_MGMT, &d));
    wlan_p2p_prot_client_cancel(client);
    run_ms(300);
    EXPECT_EQ(done, std::vector<ULONG>{0xC000000D});
    EXPECT_EQ(state(), P2P_CLIENT_IDLE);
}

// Reports fill the queue before the machine runs: the scan's end behind
// them still arrives and the next scan starts.
TEST_F(P2pProtClientSmTest, AScanEndIsNotLostBehindAFloodOfReports)
{
    group();
    join(0, 1, 0);
    connect();
    ASSERT_EQ(state(), P2P_CLIENT_DO_FULLSCAN);
    const ULONG id = pc->scan.scan_id;
    ASSERT_EQ(pc->scan.scan_pending, 1u);
    static const UCHAR kStranger[6] = {0x02, 0x65, 0x00, 0x00, 0x00, 0x77};
    for (int i = 0; i < 8; ++i) {
        wlan_p2p_prot_client_event d{};
        d.rx.gf_state = 1;
        std::memcpy(d.rx.ta, kStranger, 6);
        wlan_p2p_prot_client_post(pc, P2P_CLIENT_EV_RX_MGMT, &d);
    }
    ieee80211_scan_event ev{};
    ev.type = IEEE80211_SCAN_COMPLETED;
    ev.requestor = pc->requestor;
    ev.scan_id = id;
    wlan_p2p_prot_client_scan_evhandler(client->vap, &ev, pc);
    settle();
    EXPECT_NE(pc->scan.scan_id, id) << "the scan's end was lost: no next scan";
    EXPECT_EQ(pc->scan_count, 1u);
}

TEST_F(P2pProtClientSmTest, SetParamChecksTypesAndLengthsAndBuildsTheAssociationIe)
{
    wlan_p2p_prot_client_join_param jp{};
    EXPECT_EQ(wlan_p2p_prot_client_set_param(client, 9, &jp, 19), static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM));
    wlan_p2p_prot_client_group_id gid{};
    EXPECT_EQ(wlan_p2p_prot_client_set_param(client, 10, &gid, 43), static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM));
    EXPECT_EQ(wlan_p2p_prot_client_set_param(client, 11, &gid, 4), static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM));
    EXPECT_EQ(wlan_p2p_prot_client_set_param(nullptr, 7, nullptr, 0), static_cast<NTSTATUS>(P2P_CLIENT_BAD_PARAM));
    const char name[] = "a-name-far-longer-than-thirty-two-bytes-of-it";
    EXPECT_EQ(wlan_p2p_prot_client_set_param(client, 7, const_cast<char *>(name), sizeof name - 1), STATUS_SUCCESS);
    EXPECT_EQ(pc->dev_name_len, 32u);
    EXPECT_EQ(pc->dev_name[32], 0);
    EXPECT_EQ(wlan_p2p_prot_client_set_param(client, 8, const_cast<UCHAR *>(kMe), 6), STATUS_SUCCESS);
    EXPECT_EQ(wlan_p2p_client_set_param(client, 5, 0x25), 0);
    EXPECT_EQ(wlan_p2p_client_set_param(client, 4, 0x0188), 0);
    auto *sec = static_cast<UCHAR *>(OS_MEM_ALLOC(ic->ic_osdev, 16, 0));
    std::memset(sec, 0x11, 16);
    EXPECT_EQ(wlan_p2p_prot_client_set_param(client, 3, sec, 16), STATUS_SUCCESS);
    EXPECT_EQ(pc->num_sec_dev_types, 2u);
    // P2P IE: Capability (device 0x25, group 0), Device Info with the address,
    // config methods, primary type, two secondary types and the name.
    const UCHAR *ie = pc->p2p_ie;
    ASSERT_GT(pc->p2p_ie_len, 12u);
    EXPECT_EQ(ie[0], 0xDD);
    EXPECT_EQ(ie[1] + 2u, pc->p2p_ie_len);
    EXPECT_EQ(ie[6], 2);
    EXPECT_EQ(ie[9], 0x25);
    EXPECT_EQ(ie[10], 0);
    EXPECT_EQ(ie[11], 13);
    EXPECT_EQ(std::memcmp(ie + 14, kMe, 6), 0);
    EXPECT_EQ(ie[20], 0x01);
    EXPECT_EQ(ie[21], 0x88);
    EXPECT_EQ(ie[30], 2) << "two secondary types";
}

// What the resource manager may treat as a Wi-Fi Direct channel: only
// with the device's flag, only a channel Wi-Fi Direct may use, and only
// one with a global operating class.
TEST_F(P2pProtClientSmTest, AWifiDirectChannelNeedsTheFlagAnAllowedChannelAndAClass)
{
    struct Case {
        const char *name;
        UCHAR flag;
        USHORT freq;
        UCHAR ieee;
        ULONG flags;
        USHORT ext;
        int want;
    } cases[] = {
        {"2.4 GHz", 1, 2437, 6, IEEE80211_CHAN_2GHZ, 0, 1},
        {"flag clear", 0, 2437, 6, IEEE80211_CHAN_2GHZ, 0, 0},
        {"passive", 1, 2437, 6, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_PASSIVE, 0, 0},
        {"5 GHz", 1, 5180, 36, IEEE80211_CHAN_5GHZ, 0, 1},
        {"radar", 1, 5260, 52, IEEE80211_CHAN_5GHZ, IEEE80211_CHANEXT_RADAR, 0},
        {"no class", 1, 2300, 1, IEEE80211_CHAN_2GHZ, 0, 0},
    };
    for (const Case &c : cases) {
        ieee80211_channel ch{};
        ch.chan_freq = c.freq;
        ch.chan_ieee = c.ieee;
        ch.chan_flags = c.flags;
        ch.chan_ext_flags = c.ext;
        ic->ic_p2p_flag = c.flag;
        EXPECT_EQ(wlan_p2p_is_p2p_channel(client->vap, &ch), c.want) << c.name;
    }
    EXPECT_EQ(wlan_p2p_is_p2p_channel(client->vap, nullptr), 0);
    ic->ic_p2p_flag = 0;
}

} // namespace p2p_prot_client_sm_test
