// Selectors: removal, priority and forced-flag changes and request
// information, each on queued requests and on the running scan.
#include "tests/umac/scan/scansched_fixture.h"

namespace {

using Log = std::vector<std::string>;
std::string ss_id(ULONG id) { return std::to_string(id); }

// a runs (sta), b is queued (sta), c is queued (another vap).
class ScanSchedSelectTest : public ScanSchedTest {
protected:
    void SetUp() override
    {
        ScanSchedTest::SetUp();
        other = make_vap(IEEE80211_M_STA, 0);
        a = add(sta, 1);
        b = add(sta, 1, 0x8002);
        c = add(other, 1, 0x8003);
        settle();
        scan_event(IEEE80211_SCAN_STARTED, a);
        take_log();
    }
    ieee80211vap *other = nullptr;
    ULONG a = 0, b = 0, c = 0;
};

TEST_F(ScanSchedSelectTest, RemoveBySelector)
{
    struct Case {
        const char *name;
        int selector;   // -1 a, -2 b, -3 c, else the value
        bool fromOther; // the caller's vap
        std::vector<int> dequeued;
        bool cancelRunning;
    };
    const Case cases[] = {
        {"all", 0x4000000, false, {-2, -3}, true},
        {"all, any low bits", 0x4ABCDEF, true, {-2, -3}, true},
        {"own vap", 0x1000000, false, {-2}, true},
        {"other vap", 0x1000000, true, {-3}, false},
        {"queued id", -2, false, {-2}, false},
        {"running id", -1, true, {}, true},
        {"no class", 0x2000000, false, {}, false},
        {"no class above", 0x5000000, false, {}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto pick = [&](int v) { return v == -1 ? a : v == -2 ? b : v == -3 ? c : static_cast<ULONG>(v); };
        ASSERT_EQ(ieee80211_scan_scheduler_remove(ssc, k.fromOther ? other : sta, 0x8009, pick(k.selector), 2), 0);
        Log want;
        for (int v : k.dequeued)
            want.push_back("DEQUEUED/CANCELLED " + ss_id(pick(v)) + " by " + (v == -2 ? "8002" : "8003 other vap"));
        if (k.cancelRunning)
            want.push_back("cancel " + ss_id(a) + " by 8009 mode 2");
        EXPECT_EQ(take_log(), want);
        // Put the queue back for the next case.
        ieee80211_scan_scheduler_remove(ssc, nullptr, 0, 0x4000000, 0);
        take_log();
        b = add(sta, 1, 0x8002);
        c = add(other, 1, 0x8003);
        settle();
        take_log();
    }
}

TEST_F(ScanSchedSelectTest, AFailedStopIsReturnedAndTheQueueKept)
{
    stop_rc = 0x3FFFFFFF;
    EXPECT_EQ(ieee80211_scan_scheduler_remove(ssc, sta, 0x8009, a, 0), 0x3FFFFFFF);
    EXPECT_EQ(queued_ids(), (std::vector<ULONG>{b, c}));
    EXPECT_EQ(ssc->ssc_current_scan->scan_id, a);
}

TEST_F(ScanSchedSelectTest, RequestInfo)
{
    ieee80211_scan_info info{};
    EXPECT_EQ(ieee80211_scan_scheduler_get_request_info(ssc, a, &info), 0);
    EXPECT_EQ(take_log(), Log{"current info"});
    EXPECT_EQ(info.scan_id, a);

    EXPECT_EQ(ieee80211_scan_scheduler_get_request_info(ssc, 0x4000000, &info), 0);
    EXPECT_EQ(take_log(), Log{"current info"});

    // A queued request: its own values; start time and bits 0 and 1 cleared,
    // the other bits left as the caller had them.
    std::memset(static_cast<void *>(&info), 0xFF, sizeof info);
    info.bits = 0xF;
    EXPECT_EQ(ieee80211_scan_scheduler_get_request_info(ssc, c, &info), 0);
    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(info.scan_id, c);
    EXPECT_EQ(info.requestor, 0x8003);
    EXPECT_EQ(info.priority, 1u);
    EXPECT_EQ(info.state, IEEE80211_SCAN_REQ_QUEUED);
    EXPECT_EQ(info.scan_start_time, 0u);
    EXPECT_EQ(info.bits, 0xCu);
    EXPECT_EQ(info.channel_list_length, 0xFFFFFFFFu);

    // Without a vap the per-vap selector matches nothing.
    EXPECT_EQ(ieee80211_scan_scheduler_get_request_info(ssc, 0x1000000, &info), 0x3FFFFF66);
    const ieee80211_scan_info zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
}

TEST_F(ScanSchedSelectTest, RaisingAQueuedRequestPreemptsTheRunningOne)
{
    EXPECT_EQ(ieee80211_scan_scheduler_set_priority(ssc, sta, 0x8001, b, 5), 0x3FFFFFF3);
    EXPECT_TRUE(take_log().empty());

    EXPECT_EQ(ieee80211_scan_scheduler_set_priority(ssc, other, 0x8003, c, 3), 0);
    EXPECT_EQ(queued_ids(), (std::vector<ULONG>{c, b}));
    EXPECT_EQ(take_log(), Log{"preempt " + ss_id(a) + " by 8001 mode 0"});

    // The running scan is told too.
    EXPECT_EQ(ieee80211_scan_scheduler_set_priority(ssc, sta, 0x8001, a, 4), 0);
    EXPECT_EQ(take_log(), Log{"priority " + ss_id(a) + "=4"});
    EXPECT_EQ(ssc->ssc_current_scan->requested_priority, 4u);
    EXPECT_EQ(ssc->ssc_current_scan->absolute_priority, 0x500u);
}

// Each request takes the absolute priority of its own vap's class, not the
// caller's.
TEST_F(ScanSchedSelectTest, SetPriorityUsesEachVapsOwnClass)
{
    ieee80211vap *p2pdev = make_vap(IEEE80211_M_STA, 2);
    const ULONG d = add(p2pdev, 0, 0x8004);
    ASSERT_EQ(ieee80211_scan_scheduler_set_priority(ssc, sta, 0x8001, 0x4000000, 2), 0);
    ASSERT_NE(queued(d), nullptr);
    EXPECT_EQ(queued(d)->requested_priority, 2u);
    EXPECT_EQ(queued(d)->absolute_priority, 0x30u);
    EXPECT_EQ(queued(b)->absolute_priority, 0x300u);
    EXPECT_EQ(queued_ids(), (std::vector<ULONG>{b, c, d}));
}

TEST_F(ScanSchedSelectTest, ForcedFlag)
{
    EXPECT_EQ(ieee80211_scan_scheduler_set_forced_flag(ssc, sta, 0x8001, 0x1000000, TRUE), 0);
    EXPECT_EQ(take_log(), Log{"forced " + ss_id(a) + "=1"});
    EXPECT_EQ(queued(b)->params.flags & IEEE80211_SCAN_FORCED, IEEE80211_SCAN_FORCED);
    EXPECT_EQ(queued(c)->params.flags & IEEE80211_SCAN_FORCED, 0u);
    EXPECT_EQ(ieee80211_scan_scheduler_set_forced_flag(ssc, sta, 0x8001, b, FALSE), 0);
    EXPECT_EQ(queued(b)->params.flags & IEEE80211_SCAN_FORCED, 0u);
    EXPECT_TRUE(take_log().empty());
}

// A cancel that arrives while the scanner is starting the request (the
// scheduler unlocked) stops it once the start has returned.
TEST_F(ScanSchedTest, ACancelDuringTheStartStopsTheScanAfterwards)
{
    on_run = [](ScanSchedTest *t) {
        EXPECT_EQ(ieee80211_scan_scheduler_remove(t->ssc, t->sta, 0x8009, 0x4000000, 1), 0);
    };
    const ULONG a = add(sta, 1);
    settle();
    EXPECT_EQ(take_log(), (Log{"run " + ss_id(a), "cancel " + ss_id(a) + " by 8009 mode 1"}));
}

} // namespace
