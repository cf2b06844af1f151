// The dwell on a foreign channel: probe bursts, the dwell events, the
// passive-to-active switch on a beacon, the end of the list and the
// continuous and fixed-channel scans. The resource manager is left out
// (the scanner has none): a foreground scan of a vap that is not running
// then moves from channel to channel by itself.
#include "tests/umac/scan/scansm_fixture.h"

namespace {

class ScanSmDwellTest : public ScanSmTest {
protected:
    void SetUp() override
    {
        ScanSmTest::SetUp();
        saved_rm = ss->ss_resmgr;
        ss->ss_resmgr = nullptr;
        vap = station(false);
    }
    void TearDown() override
    {
        ss->ss_resmgr = saved_rm;
        ScanSmTest::TearDown();
    }
    ieee80211_resmgr *saved_rm = nullptr;
    ieee80211vap *vap = nullptr;
};

struct scansm_dwell_row {
    const char *name;
    ULONG probe_delay, repeat, min_active, max_active;
    std::vector<ULONGLONG> probes; // ms after arrival
    ULONGLONG end;                 // ms after arrival
};

TEST_F(ScanSmDwellTest, ProbeBurstsAndDwellEndFollowTheTimes)
{
    const scansm_dwell_row rows[] = {
        {"delay and repeat, min below max", 20, 50, 105, 200, {20, 70}, 125},
        {"no delay, min equals max: one MAXDWELL", 0, 0, 105, 105, {0}, 105},
        {"no delay, repeat, min equals max", 0, 50, 105, 105, {0, 50}, 105},
        {"delay only", 30, 0, 40, 90, {30}, 70},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        probes.clear();
        setup s;
        s.chans = {1};
        s.probe_delay = r.probe_delay;
        s.repeat_probe = r.repeat;
        s.min_active = r.min_active;
        s.max_active = r.max_active;
        begin(vap, s);
        const ULONGLONG arrival = at(IEEE80211_SCAN_FOREIGN_CHANNEL);
        ASSERT_NE(arrival, ~0ULL);
        sm_wait(r.end - 1);
        EXPECT_EQ(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS, IEEE80211_SCANNER_IN_PROGRESS);
        sm_wait(1);
        std::vector<ULONGLONG> rel;
        for (ULONGLONG p : probes)
            rel.push_back(p - arrival);
        EXPECT_EQ(rel, r.probes);
        ASSERT_NE(last_event(), nullptr);
        EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
        EXPECT_EQ(last_event()->reason, IEEE80211_REASON_COMPLETED);
        EXPECT_EQ(last_event()->at - arrival, r.end);
        EXPECT_EQ(sm_state(), SCANNER_STATE_IDLE);
    }
}

// A passive channel of an active scan turns active on the first beacon of
// the visit: one burst then, the active dwell from that moment; a second
// beacon posts nothing.
TEST_F(ScanSmDwellTest, BeaconTurnsPassiveChannelActiveOncePerVisit)
{
    struct row {
        const char *name;
        int beacons;
        ULONGLONG end;
        size_t bursts;
    } rows[] = {
        {"no beacon: passive dwell", 0, 110, 0},
        {"one beacon at 30: active dwell from 30", 1, 135, 1},
        {"two beacons at 30: still one burst", 2, 135, 1},
    };
    chan(1)->chan_flags |= IEEE80211_CHAN_PASSIVE;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        events.clear();
        probes.clear();
        setup s;
        s.chans = {1};
        s.min_passive = 110;
        s.max_passive = 150;
        s.min_active = 105;
        s.max_active = 200;
        begin(vap, s);
        const ULONGLONG arrival = at(IEEE80211_SCAN_FOREIGN_CHANNEL);
        EXPECT_TRUE(probes.empty());
        sm_wait(30);
        for (int i = 0; i < r.beacons; ++i) {
            EXPECT_EQ(ieee80211_scan_beacon_received(ss, 0), 0);
            sm_settle();
        }
        EXPECT_EQ(probes.size(), r.bursts);
        sm_wait(r.end - 30 - 1);
        EXPECT_EQ(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS, IEEE80211_SCANNER_IN_PROGRESS);
        sm_wait(1);
        EXPECT_EQ(probes.size(), r.bursts);
        ASSERT_NE(last_event(), nullptr);
        EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
        EXPECT_EQ(last_event()->at - arrival, r.end);
    }
}

// A passive scan never waits for a beacon.
TEST_F(ScanSmDwellTest, PassiveScanIgnoresBeacons)
{
    setup s;
    s.chans = {1};
    s.flags = IEEE80211_SCAN_PASSIVE;
    s.min_passive = 110;
    s.max_passive = 150;
    begin(vap, s);
    const ULONGLONG arrival = at(IEEE80211_SCAN_FOREIGN_CHANNEL);
    sm_wait(30);
    ieee80211_scan_beacon_received(ss, 0);
    sm_wait(80);
    EXPECT_TRUE(probes.empty());
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(last_event()->at - arrival, 110u);
}

// Channels visited in order, without going home; each move reports the
// noise-floor event and changes the device's channel.
TEST_F(ScanSmDwellTest, ForegroundScanVisitsEveryChannelInOrder)
{
    setup s;
    s.min_active = s.max_active = 20;
    s.chans = {1, 6, 11};
    std::vector<UCHAR> seen, tuned;
    static std::vector<UCHAR> *seen_p, *tuned_p;
    seen_p = &seen;
    tuned_p = &tuned;
    on_event = [](ScanSmTest *t, const ieee80211_scan_event *e) {
        if (e->type == IEEE80211_SCAN_FOREIGN_CHANNEL) {
            seen_p->push_back(t->ss->ss_chans[t->ss->ss_next]->chan_ieee);
            tuned_p->push_back(t->ss->ss_ic->ic_curchan->chan_ieee);
        }
    };
    begin(vap, s);
    sm_wait(60);
    on_event = nullptr;
    EXPECT_EQ(seen, (std::vector<UCHAR>{1, 6, 11}));
    EXPECT_EQ(types(), (std::vector<ULONG>{IEEE80211_SCAN_STARTED, IEEE80211_SCAN_FOREIGN_CHANNEL,
                                           IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF, IEEE80211_SCAN_FOREIGN_CHANNEL,
                                           IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF, IEEE80211_SCAN_FOREIGN_CHANNEL,
                                           IEEE80211_SCAN_COMPLETED}));
    ASSERT_EQ(tuned.size(), 3u);
    EXPECT_EQ(tuned[1], 6);
    EXPECT_EQ(tuned[2], 11);
    EXPECT_EQ(ss->ss_flags & (IEEE80211_SCANNER_IN_HOME | IEEE80211_SCANNER_RADIO_HOME),
              IEEE80211_SCANNER_IN_HOME | IEEE80211_SCANNER_RADIO_HOME);
}

// Fixed-channel mode over a continuous list: 4 channels from index 8 of
// 10 wrap once and end; the vap keeps where to go on.
TEST_F(ScanSmDwellTest, ContinuousFixedChannelScanWrapsAndSavesIndex)
{
    setup s;
    s.min_active = s.max_active = 20;
    s.flags = IEEE80211_SCAN_ACTIVE | IEEE80211_SCAN_CONTINUOUS;
    s.internal_mode = 3;
    s.fixed = 4;
    s.chans = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<int> seen;
    static std::vector<int> *seen_p;
    seen_p = &seen;
    on_event = [](ScanSmTest *t, const ieee80211_scan_event *e) {
        if (e->type == IEEE80211_SCAN_FOREIGN_CHANNEL)
            seen_p->push_back(t->ss->ss_next);
        if (e->type == IEEE80211_SCAN_RESTARTED)
            seen_p->push_back(-1);
    };
    begin(vap, s, 8);
    sm_wait(100);
    on_event = nullptr;
    EXPECT_EQ(seen, (std::vector<int>{8, 9, -1, 0, 1}));
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(vap->vap_internal_scan_idx, 2);
}

// A continuous scan restarts after every pass and ends only when stopped.
TEST_F(ScanSmDwellTest, ContinuousScanRestartsUntilItsMaxScanTime)
{
    setup s;
    s.min_active = s.max_active = 10;
    s.flags = IEEE80211_SCAN_ACTIVE | IEEE80211_SCAN_CONTINUOUS;
    s.chans = {1, 2, 3, 4, 5};
    begin(vap, s);
    sm_wait(160);
    size_t restarts = 0;
    for (ULONG t : types())
        restarts += t == IEEE80211_SCAN_RESTARTED;
    EXPECT_EQ(restarts, 3u);
    EXPECT_EQ(ss->ss_flags & IEEE80211_SCANNER_IN_PROGRESS, IEEE80211_SCANNER_IN_PROGRESS);
    scanner_maxscantime_timer_handler(nullptr, ss, nullptr, nullptr);
    sm_settle();
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(last_event()->reason, IEEE80211_REASON_TIMEDOUT);
}

// The termination function ends the dwell's scan at its next check.
TEST_F(ScanSmDwellTest, TerminationFunctionEndsTheScan)
{
    static int polls;
    polls = 0;
    ss->ss_check_termination_function = [](PVOID) { return ++polls >= 2 ? 1 : 0; };
    ss->ss_check_termination_context = nullptr;
    setup s;
    s.repeat_probe = 20;
    s.min_active = 100;
    s.max_active = 200;
    s.chans = {1, 6};
    begin(vap, s);
    sm_wait(99);
    EXPECT_EQ(polls, 1);
    sm_wait(1);
    ss->ss_check_termination_function = nullptr;
    ASSERT_NE(last_event(), nullptr);
    EXPECT_EQ(last_event()->type, IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(last_event()->reason, IEEE80211_REASON_TERMINATION_FUNCTION);
    EXPECT_EQ(polls, 2);
}

} // namespace
