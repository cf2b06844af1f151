// The scheduler's queue: order by absolute priority, preemption and resume,
// scan ids, refused adds and failed starts.
#include "tests/umac/scan/scansched_fixture.h"

namespace {

using Log = std::vector<std::string>;
// The text the fake scanner logs for a fresh start; a resumed one has its position appended.
std::string sq_run(ULONG id) { return "run " + std::to_string(id); }

TEST_F(ScanSchedTest, EqualRequestsRunInOrderAndAPreemptedOneResumesBehindThem)
{
    const ULONG a = add(sta, 1);
    const ULONG b = add(sta, 1);
    const ULONG c = add(sta, 1);
    settle();
    EXPECT_EQ(take_log(), Log{sq_run(a)});
    // Request a has left the queue because it is the current scan.
    EXPECT_EQ(queued_ids(), (std::vector<ULONG>{b, c}));
    scan_event(IEEE80211_SCAN_STARTED, a);

    // Priority 3 beats the running 1, so a is asked to stop. The stop names a's requestor, 8001,
    // and not the 8002 that caused it.
    const ULONG d = add(sta, 3, 0x8002);
    settle();
    EXPECT_EQ(take_log(), Log{"preempt " + std::to_string(a) + " by 8001 mode 0"});
    scan_event(IEEE80211_SCAN_PREEMPTED, a);
    EXPECT_EQ(take_log(), Log{sq_run(d)});
    ASSERT_NE(queued(a), nullptr);
    EXPECT_EQ(queued(a)->status, IEEE80211_SCAN_REQ_PREEMPTED);
    // Back in the queue, a stands behind b and c: at equal priority, a preempted request doesn't
    // regain its earlier place.
    EXPECT_EQ(queued_ids(), (std::vector<ULONG>{b, c, a}));

    run_to_end(d);
    run_to_end(b);
    run_to_end(c);
    // Each end starts the next request at once. The start of d was taken from the log earlier, so
    // the list begins with b.
    EXPECT_EQ(take_log(), (Log{sq_run(b), sq_run(c), sq_run(a) + " resume@3"}));
    EXPECT_EQ(runs.back().requestor, 0x8001);
    EXPECT_EQ(runs.back().priority, 1u);
    // A resumed scan announces itself with RESTARTED, which must bring the request to the same
    // status as STARTED does.
    scan_event(IEEE80211_SCAN_RESTARTED, a);
    EXPECT_EQ(ssc->ssc_current_scan->status, IEEE80211_SCAN_REQ_STARTED);
    scan_event(IEEE80211_SCAN_COMPLETED, a);
    EXPECT_EQ(ieee80211_scan_scheduler_in_progress(ssc), 0);
    EXPECT_TRUE(take_log().empty());

    // Every record went back to the free list and is used again.
    EXPECT_EQ(free_count(), 4u);
    // The count falls from 4 to 3, so the new request took a kept record.
    add(sta, 0);
    EXPECT_EQ(free_count(), 3u);
}

TEST_F(ScanSchedTest, ALowerTableRowWaitsWhateverItsRequestedPriority)
{
    ieee80211vap *p2pdev = make_vap(IEEE80211_M_STA, 2);
    ieee80211vap *go = make_vap(IEEE80211_M_HOSTAP, 1);
    const ULONG a = add(sta, 0);
    settle();
    scan_event(IEEE80211_SCAN_STARTED, a);
    take_log();

    // Asking for 4 against the running 0 isn't enough, since the kind of vap is weighed before the
    // requested priority.
    add(p2pdev, 4);
    settle();
    EXPECT_TRUE(take_log().empty()) << "device discovery must not preempt a port's scan";

    // The group owner's row ranks above the port's for the same request.
    const ULONG g = add(go, 0);
    settle();
    EXPECT_EQ(take_log(), Log{"preempt " + std::to_string(a) + " by 8001 mode 0"});
    scan_event(IEEE80211_SCAN_PREEMPTED, a);
    EXPECT_EQ(take_log(), Log{sq_run(g)});
    EXPECT_EQ(run_vaps.back(), go);
}

TEST_F(ScanSchedTest, APriorityAboveFourIsRefusedAndItsRecordKept)
{
    const size_t before = free_count();
    ieee80211_scan_params p{};
    // A recognisable value, to show that a refused add doesn't write to the caller's id.
    ULONG id = 0x77;
    EXPECT_EQ(ieee80211_scan_scheduler_add(ssc, sta, &p, 0x8001, 5, &id), 0x3FFFFFF3);
    EXPECT_EQ(id, 0x77u);
    // The record obtained for the refused request goes to the free list instead of being lost.
    EXPECT_EQ(free_count(), before + 1);
    EXPECT_EQ(ieee80211_scan_scheduler_in_progress(ssc), 0);
    settle();
    EXPECT_TRUE(take_log().empty());
}

TEST_F(ScanSchedTest, ParametersAreCopiedPrivately)
{
    ULONG chans[3] = {1, 6, 11};
    UCHAR ie[4] = {0xDD, 2, 0xAA, 0xBB};
    ieee80211_scan_params p{};
    p.num_channels = 3;
    p.chan_list = chans;
    p.ie_len = sizeof ie;
    p.ie_data = ie;
    p.flags = IEEE80211_SCAN_ACTIVE;
    ULONG id = 0;
    ASSERT_EQ(ieee80211_scan_scheduler_add(ssc, sta, &p, 0x8001, 0, &id), 0);
    // Changed after the add but before the request runs, so a scheduler that had kept the caller's
    // pointers would hand these new values to the scanner.
    chans[1] = 99;
    ie[2] = 0;
    settle();
    ASSERT_EQ(runs.size(), 1u);
    const ieee80211_scan_params *copy = runs[0].params;
    ASSERT_NE(copy, &p);
    ASSERT_NE(copy->chan_list, chans);
    EXPECT_EQ(copy->chan_list[1], 6u);
    ASSERT_NE(copy->ie_data, ie);
    EXPECT_EQ(copy->ie_data[2], 0xAA);
    EXPECT_EQ(copy->flags, IEEE80211_SCAN_ACTIVE);
}

// counter is the value before the first add; first and second are the ids that two adds in a row
// must return.
struct SqIdCase {
    LONG counter;
    ULONG first;
    ULONG second;
};

// Scan ids are 24 bits and never 0, which the scanner reads as "any scan".
TEST_F(ScanSchedTest, ScanIdsAreTwentyFourBitsAndNeverZero)
{
    // From 0xFFFFFE the first add gives 0xFFFFFF. The next count has its low 24 bits all 0, so it
    // is skipped and the id is 1. The last two rows start with higher bits set, which must not
    // reach the id.
    const SqIdCase cases[] = {
        {0, 1, 2},
        {0xFFFFFE, 0xFFFFFF, 1},
        {0x1FFFFFE, 0xFFFFFF, 1},
        {0x7FFFFFFF - 1, 0xFFFFFF, 1},
    };
    for (const SqIdCase &c : cases) {
        SCOPED_TRACE(c.counter);
        ssc->ssc_id_counter = c.counter;
        EXPECT_EQ(add(sta, 0), c.first);
        EXPECT_EQ(add(sta, 0), c.second);
    }
}

// A request the scanner refuses is reported and dropped, and the next one
// is tried at once.
TEST_F(ScanSchedTest, AFailedStartFallsThroughToTheNext)
{
    const ULONG a = add(sta, 1);
    const ULONG b = add(sta, 1, 0x8002);
    // Set before settle, as the add alone doesn't start anything yet.
    run_rc[a] = 0x3FFFFFF3;
    settle();
    EXPECT_EQ(take_log(), (Log{sq_run(a), "DEQUEUED/RUN_FAILED " + std::to_string(a) + " by 8001", sq_run(b)}));
    scan_event(IEEE80211_SCAN_STARTED, b);

    // A preempted request that no longer starts ends as COMPLETED.
    const ULONG c = add(sta, 4);
    // Request c, at priority 4, takes over here, and b waits to be resumed.
    scan_event(IEEE80211_SCAN_PREEMPTED, b);
    run_rc[b] = 0x3FFFFFF3;
    // Drops the start of c, so that the next check sees only what happens to b.
    take_log();
    run_to_end(c);
    // Having once started, b ends with COMPLETED, whereas a, which never ran, was reported as
    // DEQUEUED.
    EXPECT_EQ(take_log(),
              (Log{sq_run(b) + " resume@3", "COMPLETED/RUN_FAILED " + std::to_string(b) + " by 8002"}));
    EXPECT_EQ(ieee80211_scan_scheduler_in_progress(ssc), 0);
    EXPECT_EQ(ssc->ssc_current_scan, nullptr);
}

TEST_F(ScanSchedTest, EventsOfAnotherScanChangeNothing)
{
    const ULONG a = add(sta, 1);
    settle();
    take_log();
    scan_event(IEEE80211_SCAN_STARTED, a + 1);
    // Being the current scan doesn't make a request started: it stays QUEUED until a STARTED event
    // with its own id arrives.
    EXPECT_EQ(ssc->ssc_current_scan->status, IEEE80211_SCAN_REQ_QUEUED);
    scan_event(IEEE80211_SCAN_COMPLETED, a + 1);
    scan_event(IEEE80211_SCAN_PREEMPTED, a + 1);
    ASSERT_NE(ssc->ssc_current_scan, nullptr);
    EXPECT_EQ(ssc->ssc_current_scan->scan_id, a);
    EXPECT_TRUE(take_log().empty());
}

} // namespace
