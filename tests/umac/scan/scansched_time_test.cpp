// The scheduler over time: suspend and resume, the monitor's expiry pass,
// a lost start event, and detach.
#include "tests/umac/scan/scansched_fixture.h"

namespace {

using Log = std::vector<std::string>;
std::string st_id(ULONG id) { return std::to_string(id); }

TEST_F(ScanSchedTest, ASuspendWithADurationPreemptsAndResumesWhenItEnds)
{
    const ULONG a = add(sta, 1);
    settle();
    scan_event(IEEE80211_SCAN_STARTED, a);
    take_log();

    ASSERT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8005, 2000), 0);
    EXPECT_EQ(take_log(), Log{"preempt " + st_id(a) + " by 8001 mode 0"});
    scan_event(IEEE80211_SCAN_PREEMPTED, a);
    wait_ms(1900);
    EXPECT_TRUE(take_log().empty()) << "nothing starts while suspended";
    EXPECT_EQ(queued_ids(), std::vector<ULONG>{a});

    wait_ms(100);
    EXPECT_EQ(take_log(), Log{"run " + st_id(a) + " resume@3"});
    EXPECT_EQ(ssc->ssc_suspending_requestor, 0);
    EXPECT_EQ(ssc->ssc_enabled, 1u);
}

TEST_F(ScanSchedTest, OnlyTheSuspendingRequestorResumes)
{
    ASSERT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8005, 0), 0);
    const ULONG a = add(sta, 1);
    wait_ms(5000, 500);
    EXPECT_TRUE(take_log().empty());

    EXPECT_EQ(ieee80211_enable_scan_scheduler(ssc, 0x8006), 0);
    settle();
    EXPECT_TRUE(take_log().empty()) << "another requestor's enable is ignored";
    EXPECT_EQ(ssc->ssc_enabled, 0u);

    EXPECT_EQ(ieee80211_enable_scan_scheduler(ssc, 0x8005), 0);
    settle();
    EXPECT_EQ(take_log(), Log{"run " + st_id(a)});
}

// A start event posted before a suspend does not start a scan during it.
TEST_F(ScanSchedTest, AStartPostedBeforeASuspendWaitsForTheResume)
{
    const ULONG a = add(sta, 1);
    ASSERT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8005, 0), 0);
    settle();
    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(ieee80211_enable_scan_scheduler(ssc, 0x8005), 0);
    settle();
    EXPECT_EQ(take_log(), Log{"run " + st_id(a)});
}

TEST_F(ScanSchedTest, AnEnableBeforeTheDurationEndsCancelsTheSuspendTimer)
{
    ASSERT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8005, 3000), 0);
    const ULONG a = add(sta, 1);
    wait_ms(1000);
    EXPECT_EQ(ieee80211_enable_scan_scheduler(ssc, 0x8005), 0);
    settle();
    EXPECT_EQ(take_log(), Log{"run " + st_id(a)});
    EXPECT_EQ(ssc->ssc_suspend_duration, 0u);
    ASSERT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8007, 0), 0);
    take_log();
    wait_ms(3000, 500);
    EXPECT_EQ(ssc->ssc_enabled, 0u) << "the first suspend's timer must not end the second";
    EXPECT_EQ(ssc->ssc_suspending_requestor, 0x8007);
}

// The monitor pass runs every second from attach: a request that waited
// its max scan time is completed with TIMEDOUT; 0 means no limit.
TEST_F(ScanSchedTest, TheMonitorExpiresRequestsThatWaitedTooLong)
{
    struct Case {
        LONG maxScanTime;
        ULONGLONG wait;
        bool expired;
    };
    const Case cases[] = {
        {0, 10000, false},
        {1500, 1000, false},
        {1500, 2000, true},
        {500, 1000, true},
    };
    ASSERT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8005, 0), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxScanTime);
        SCOPED_TRACE(c.wait);
        // Start on a monitor pass.
        while ((OS_GET_UPTIME_MS() - attach_ms) % 1000)
            pass(1);
        const ULONG id = add(sta, 1, 0x8001, c.maxScanTime);
        wait_ms(c.wait);
        if (c.expired) {
            EXPECT_EQ(take_log(), Log{"COMPLETED/TIMEDOUT " + st_id(id) + " by 8001"});
            EXPECT_EQ(queued(id), nullptr);
        } else {
            EXPECT_TRUE(take_log().empty());
            EXPECT_NE(queued(id), nullptr);
        }
        ieee80211_scan_scheduler_remove(ssc, nullptr, 0, 0x4000000, 0);
        take_log();
    }
}

// A start event that finds the message queue full is posted again by the
// monitor pass, so scanning does not stall.
TEST_F(ScanSchedTest, ALostStartEventIsPostedAgain)
{
    for (ULONG i = 0; i < IEEE80211_SCAN_SCHEDULER_MESGQ_LEN; ++i)
        ASSERT_EQ(OS_MESGQ_SEND(&ssc->ssc_mesg_queue, 99, 0, nullptr), STATUS_SUCCESS);
    const ULONG a = add(sta, 1);
    settle();
    EXPECT_TRUE(take_log().empty());
    wait_ms(1000);
    EXPECT_EQ(take_log(), Log{"run " + st_id(a)});
}

TEST_F(ScanSchedTest, DetachFreesEverythingWithoutEvents)
{
    const ULONG a = add(sta, 1);
    settle();
    scan_event(IEEE80211_SCAN_STARTED, a);
    add(sta, 1);
    add(sta, 0);
    ieee80211_scan_params p{};
    ULONG id = 0;
    EXPECT_EQ(ieee80211_scan_scheduler_add(ssc, sta, &p, 0x8001, 7, &id), 0x3FFFFFF3);
    take_log();
    EXPECT_EQ(ieee80211_scan_scheduler_detach(&ssc), 0);
    EXPECT_EQ(ssc, nullptr);
    EXPECT_EQ(ieee80211_scan_scheduler_detach(&ssc), 0x3FFEFFE3);
    settle();
    EXPECT_TRUE(take_log().empty());
}

// Once detach has begun nothing starts, and suspend and resume are refused.
TEST_F(ScanSchedTest, NothingStartsWhileTerminating)
{
    ASSERT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8005, 0), 0);
    add(sta, 1);
    ssc->ssc_terminating = 1;
    EXPECT_EQ(ieee80211_enable_scan_scheduler(ssc, 0x8005), 0x3FFEFFEF);
    EXPECT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8005, 100), 0x3FFEFFEF);
    wait_ms(2000);
    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(ssc->ssc_enabled, 0u);
}

TEST_F(ScanSchedTest, AttachIntoAFilledSlotIsRefused)
{
    ieee80211_scan_scheduler *keep = ssc;
    EXPECT_EQ(ieee80211_scan_scheduler_attach(&ssc, fake_scanner(), ic, ic->ic_osdev), 0x3FFEFFE3);
    EXPECT_EQ(ssc, keep);
}

// Each allocation of the attach fails cleanly: nothing kept, the slot empty.
TEST_F(ScanSchedTest, AFailedAttachLeavesNothing)
{
    for (int nth = 1; nth <= 2; ++nth) {
        SCOPED_TRACE(nth);
        ieee80211_scan_scheduler *slot = nullptr;
        const size_t before = plat_mem_outstanding();
        plat_fail_at("mem", nth);
        EXPECT_EQ(ieee80211_scan_scheduler_attach(&slot, fake_scanner(), ic, ic->ic_osdev), 0x3FFFFF66);
        plat_fail_clear();
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(plat_mem_outstanding(), before);
    }
}

// An add whose record or parameter copies cannot be had fails with nothing
// queued; a record it took goes back to the free list.
TEST_F(ScanSchedTest, AFailedAddLeavesNothingQueued)
{
    struct Case {
        int nth;        // 1 the record, 2 the channel list, 3 the elements
        size_t freeAfter;
    };
    const Case cases[] = {{1, 0}, {2, 1}, {3, 1}};
    ULONG chans[2] = {1, 6};
    UCHAR ie[3] = {0xDD, 1, 0};
    ieee80211_scan_params p{};
    p.num_channels = 2;
    p.chan_list = chans;
    p.ie_len = sizeof ie;
    p.ie_data = ie;
    ASSERT_EQ(ieee80211_disable_scan_scheduler(ssc, 0x8005, 0), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nth);
        // Start with no record to reuse.
        ieee80211_free_queue_for_test(ssc);
        const size_t before = plat_mem_outstanding();
        ULONG id = 0x77;
        plat_fail_at("mem", c.nth);
        EXPECT_EQ(ieee80211_scan_scheduler_add(ssc, sta, &p, 0x8001, 1, &id), 0x3FFFFF66);
        plat_fail_clear();
        EXPECT_EQ(id, 0x77u);
        EXPECT_TRUE(queued_ids().empty());
        EXPECT_EQ(free_count(), c.freeAfter);
        EXPECT_EQ(plat_mem_outstanding(), before + c.freeAfter);
    }
    // A recycled record takes the next request.
    EXPECT_NE(add(sta, 1), 0u);
    EXPECT_EQ(free_count(), 0u);
}

} // namespace
