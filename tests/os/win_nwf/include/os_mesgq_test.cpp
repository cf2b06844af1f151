/*
 * Exercises the driver's message queue on a simulated platform, where the tests decide when the
 * clock moves, when deferred work runs and which calls fail. A send puts a message in one of a
 * fixed number of buffers and schedules a drain: through a timer served by the Common thread on a
 * high-priority queue, in a work item on a low-priority one. The drain takes the queue's lock and
 * passes the messages to a handler, which records them in a sink for the checks. pass() moves the
 * first kind along and plat_workitems_drain() the second. A queue has to be initialised before a
 * send and destroyed before its memory goes.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "os/win_nwf/include/os_mesgq.h"
#include "osq_fixture.h"

namespace {

struct seen {
    USHORT type;
    std::string payload;
    // A null pointer and an empty text both leave payload empty, so this flag is what tells them
    // apart.
    bool null_data;
};

struct sink {
    std::vector<seen> handled;
};

// Copies the bytes out, because the buffer goes back to the queue after the handler and is filled
// again by later sends. The length bounds the copy, so the data needs no terminator. The sink has
// no lock: tests look at it only while no drain can be writing to it.
void record_handler(PVOID context, USHORT type, USHORT len, PVOID data)
{
    auto *s = static_cast<sink *>(context);
    s->handled.push_back(
        {type, data ? std::string(static_cast<const char *>(data), len) : std::string(), !data});
}

// A drain callback receives the queue as an extra first argument. Dropping it and forwarding the
// rest lets drained and handled messages be compared in the same form.
void record_drain(os_mesg_queue_t *, PVOID context, USHORT type, USHORT len, PVOID data)
{
    record_handler(context, type, len, data);
}

// Compares whole lines, so the expected text must include the trailing newline and any space
// before it.
bool has_line(const std::vector<std::string> &lines, const std::string &text)
{
    for (const auto &l : lines)
        if (l == text)
            return true;
    return false;
}

// For lines of which a test can state only a part, such as a function name followed by varying
// text.
bool has_line_containing(const std::vector<std::string> &lines, const std::string &part)
{
    for (const auto &l : lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class OsMesgqTest : public OsBlockTest {
protected:
    // Holds nothing usable until make() has run. A test that makes a second queue in it destroys
    // the first one beforehand.
    os_mesg_queue_t q;
    sink s;

    // Type 1 stands for low priority throughout these tests. A failed assertion in here leaves
    // only this helper, and the calling test goes on.
    void make(ULONG type, ULONG count = 4, ULONG mesg_len = 8)
    {
        // The init takes the message length before the buffer count, the reverse of this helper's
        // own parameters.
        ASSERT_EQ(OS_MESGQ_INIT(osb, &q, mesg_len, count, record_handler, &s, type, 0),
                  STATUS_SUCCESS);
    }
    // The length excludes a terminator: "first" goes out as 5 bytes. An empty text goes out as
    // length 0 with a null pointer, which the queue accepts as a message without data.
    NTSTATUS send(USHORT type, const std::string &text)
    {
        return OS_MESGQ_SEND(&q, type, static_cast<USHORT>(text.size()),
                             text.empty() ? nullptr : text.data());
    }
};

TEST_F(OsMesgqTest, AQueueOfTwoRefusesTheThirdMessageUntilADrainReturnsABuffer)
{
    make(OS_MESGQ_TYPE_HIGH_PRIORITY, 2);
    EXPECT_EQ(send(1, "a"), STATUS_SUCCESS);
    EXPECT_EQ(send(2, "b"), STATUS_SUCCESS);
    // Both buffers hold undelivered messages here, so there is none left for a third.
    EXPECT_EQ(send(3, "c"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(has_line(dbg(), "No more message queue buffers !!! \n"));
    pass();
    ASSERT_EQ(s.handled.size(), 2u);
    EXPECT_EQ(q.num_queued, 0);
    // The same message is accepted now, because handling "a" and "b" gave their buffers back.
    EXPECT_EQ(send(3, "c"), STATUS_SUCCESS);
    pass();
    ASSERT_EQ(s.handled.size(), 3u);
    EXPECT_EQ(s.handled[2].payload, "c");
    OS_MESGQ_DESTROY(&q);
}

TEST_F(OsMesgqTest, ABurstIsScheduledOnceAndHandledInPostingOrder)
{
    make(OS_MESGQ_TYPE_HIGH_PRIORITY);
    // The counter runs on across calls, so the test compares against its value before the burst.
    int sets = plat_ndis_timer_set_calls();
    EXPECT_EQ(send(10, "first"), STATUS_SUCCESS);
    EXPECT_EQ(send(11, ""), STATUS_SUCCESS);
    EXPECT_EQ(send(12, "third"), STATUS_SUCCESS);
    // The first send sets the timer; the other two find a drain already scheduled and only add
    // their message.
    EXPECT_EQ(plat_ndis_timer_set_calls() - sets, 1);
    EXPECT_EQ(q.num_queued, 3);
    EXPECT_TRUE(s.handled.empty()); // never in the sender's context
    pass();
    ASSERT_EQ(s.handled.size(), 3u);
    EXPECT_EQ(s.handled[0].type, 10);
    EXPECT_EQ(s.handled[0].payload, "first");
    EXPECT_EQ(s.handled[1].type, 11);
    EXPECT_TRUE(s.handled[1].null_data); // length 0: no data pointer
    EXPECT_EQ(s.handled[2].payload, "third");
    OS_MESGQ_DESTROY(&q);
}

TEST_F(OsMesgqTest, ALowPriorityQueueDrainsInAWorkItem)
{
    make(1);
    // At the fixture's NDIS version a low-priority queue takes the first event slot and the
    // high-priority acquire routine. The next test lowers the version to get the other pair.
    EXPECT_EQ(q.lock_context, &q.events[0]);
    EXPECT_EQ(q.acquire, acquire_synchronization_object_high_priority);
    for (USHORT i = 0; i < 3; ++i)
        EXPECT_EQ(send(i, std::string(1, static_cast<char>('a' + i))), STATUS_SUCCESS);
    plat_workitems_drain();
    ASSERT_EQ(s.handled.size(), 3u);
    for (USHORT i = 0; i < 3; ++i)
        EXPECT_EQ(s.handled[i].type, i);
    EXPECT_EQ(q.num_queued, 0);
    // A flag left at 1 would make the next schedule believe that a drain is still queued.
    EXPECT_EQ(q.workitem.busy, 0);
    OS_MESGQ_DESTROY(&q);
}

TEST_F(OsMesgqTest, BeforeNdis630ALowPriorityQueueUsesTheSecondEventSlot)
{
    // The major version is in the upper 16 bits and the minor in the lower: 0x60014 is 6 and 20,
    // so 6.20, below 6.30 (0x6001E). It is set before make() because the init picks the slot and
    // the acquire routine.
    plat_ndis_set_version(0x60014);
    make(1);
    EXPECT_EQ(q.lock_context, &q.events[1]);
    EXPECT_EQ(q.acquire, acquire_synchronization_object_low_priority);
    OS_MESGQ_DESTROY(&q);
    make(OS_MESGQ_TYPE_HIGH_PRIORITY);
    EXPECT_EQ(q.lock_context, &q.events[0]);
    OS_MESGQ_DESTROY(&q);
}

TEST_F(OsMesgqTest, AMessageLongerThanTheQueuesLengthIsRefusedAndNotCopied)
{
    make(OS_MESGQ_TYPE_HIGH_PRIORITY, 2, 4);
    int sets = plat_ndis_timer_set_calls();
    EXPECT_EQ(send(1, "12345"), STATUS_INVALID_PARAMETER);
    // Length 3 fits the limit of 4, so it is the null pointer with a non-zero length that is
    // refused.
    EXPECT_EQ(OS_MESGQ_SEND(&q, 1, 3, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(q.num_queued, 0);
    EXPECT_EQ(plat_ndis_timer_set_calls(), sets);
    // The limit is inclusive: 4 bytes fill a message of length 4 exactly.
    EXPECT_EQ(send(2, "1234"), STATUS_SUCCESS);
    pass();
    ASSERT_EQ(s.handled.size(), 1u);
    EXPECT_EQ(s.handled[0].payload, "1234");
    OS_MESGQ_DESTROY(&q);
}

TEST_F(OsMesgqTest, DrainHandsEveryPendingMessageToTheCallbackOrDiscardsIt)
{
    make(OS_MESGQ_TYPE_HIGH_PRIORITY, 3);
    send(1, "x");
    send(2, "");
    sink drained;
    // The drain passes the queue's own context to the callback, so a second sink keeps drained
    // messages apart from those handled in a normal pass.
    q.handler_context = &drained;
    OS_MESGQ_DRAIN(&q, record_drain);
    q.handler_context = &s;
    ASSERT_EQ(drained.handled.size(), 2u);
    EXPECT_EQ(drained.handled[0].payload, "x");
    EXPECT_TRUE(drained.handled[1].null_data);
    EXPECT_EQ(q.num_queued, 0);
    EXPECT_EQ(plat_ndis_timers_armed(), 0); // the deferral was cancelled
    for (USHORT i = 0; i < 3; ++i)
        send(i, "y");
    // Without a callback the messages are dropped, but their buffers must still return to the
    // queue. All three are in use at this point, so a lost one would show in the sends below.
    OS_MESGQ_DRAIN(&q, nullptr);
    EXPECT_EQ(q.num_queued, 0);
    pass();
    EXPECT_TRUE(s.handled.empty());
    // Every buffer came back.
    for (USHORT i = 0; i < 3; ++i)
        EXPECT_EQ(send(i, "z"), STATUS_SUCCESS);
    pass();
    EXPECT_EQ(s.handled.size(), 3u);
    OS_MESGQ_DESTROY(&q);
}

TEST_F(OsMesgqTest, ARefusedHighPriorityDeferralDoesNotStrandLaterMessages)
{
    struct refusal {
        const char *what;
        bool stopped;
    } cases[] = {{"device not started", true}, {"NDIS refuses the timer", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s.handled.clear();
        make(OS_MESGQ_TYPE_HIGH_PRIORITY);
        // Both refusals hit the scheduling and not the queueing, so the send still succeeds and
        // its message stays behind with no timer armed.
        if (c.stopped)
            osb->OsState = 0;
        else
            plat_fail_at("timer_set", 1);
        EXPECT_EQ(send(1, "a"), STATUS_SUCCESS);
        EXPECT_EQ(plat_ndis_timers_armed(), 0);
        pass(10);
        EXPECT_TRUE(s.handled.empty());
        osb->OsState = WYN_OS_STATE_STARTED;
        // This send has to schedule a drain of its own. Had the refused attempt left the queue
        // marked as scheduled, neither message would be delivered.
        EXPECT_EQ(send(2, "b"), STATUS_SUCCESS);
        pass();
        ASSERT_EQ(s.handled.size(), 2u);
        EXPECT_EQ(s.handled[0].type, 1);
        EXPECT_EQ(s.handled[1].type, 2);
        OS_MESGQ_DESTROY(&q);
    }
}

TEST_F(OsMesgqTest, DestroyWithPendingMessagesCallsNoHandlerAndFreesThePool)
{
    for (ULONG type : {OS_MESGQ_TYPE_HIGH_PRIORITY, 1u}) {
        SCOPED_TRACE(type);
        // Clears the first round's output, which would otherwise satisfy the check for the freeing
        // line in the second.
        plat_dbg_clear();
        // The queue lives in memory its owner frees right after the destroy.
        auto *mq = static_cast<os_mesg_queue_t *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(os_mesg_queue_t), POOL_TAG("Test")));
        ASSERT_EQ(OS_MESGQ_INIT(osb, mq, 8, 4, record_handler, &s, type, 0), STATUS_SUCCESS);
        // Low priority: hold the handler lock so that the work item cannot
        // hand anything over before the destroy.
        if (type != OS_MESGQ_TYPE_HIGH_PRIORITY) {
            ASSERT_EQ(OS_SYNC_LOCK(mq->lock_context, "test", 1), OS_LOCK_HELD);
        }
        OS_MESGQ_SEND(mq, 1, 1, "a");
        OS_MESGQ_SEND(mq, 2, 1, "b");
        if (type == OS_MESGQ_TYPE_HIGH_PRIORITY) {
            // Advancing by 0 ms fires the timer without running the Common thread, so the destroy
            // meets a drain that is queued but not started.
            plat_clock_advance_ms(0); // fired and queued for the Common thread
            OS_MESGQ_DESTROY(mq);
        } else {
            ASSERT_TRUE(plat_clock_wait_for_waiters(1)); // the drain waits for the lock
            // The destroy waits for the work item, which waits for the lock held here, so it needs
            // a thread of its own.
            std::thread destroyer([mq] { OS_MESGQ_DESTROY(mq); });
            // The lock may be released only after the queue is marked destroyed; before that the
            // work item would hand over both messages. The field is a plain LONG written by the
            // other thread, hence the atomic view of it.
            while (!std::atomic_ref<LONG>(mq->destroyed).load())
                std::this_thread::yield();
            OS_SYNC_UNLOCK(mq->lock_context);
            plat_thread_join(destroyer);
        }
        EXPECT_TRUE(has_line(dbg(), "OS_MESGQ_DESTROY: Freeing WorkItem num_queued=2\n"));
        EXPECT_EQ(mq->pool, nullptr);
        // A timer still linked here would have the Common thread read the queue's memory after the
        // free below.
        EXPECT_EQ(osb->TimerHead, nullptr);
        ExFreePoolWithTag(mq, POOL_TAG("Test"));
        pass(10);
        plat_workitems_drain();
        EXPECT_TRUE(s.handled.empty());
    }
}

TEST_F(OsMesgqTest, DestroyWaitsForAWorkItemThatIsQueuedButNotStarted)
{
    // Keep every worker of the stand-in's pool (16 at most) busy, so that
    // the queue's work item stays queued.
    // The blockers sleep on a condition rather than spin, so that on a busy
    // core the pool's workers still get to start.
    static std::mutex m;
    // Static, like the mutex, because the work item routine is a captureless lambda and cannot
    // reach locals. The counters are reset below for when the test runs more than once in a
    // process.
    static plat_cond cv;
    static int started;
    static bool release;
    started = 0;
    release = false;
    auto let_go = [] {
        std::lock_guard<std::mutex> g(m);
        release = true;
        plat_cond_notify_all(&cv);
    };
    std::vector<NDIS_HANDLE> blockers;
    for (int i = 0; i < 16; ++i) {
        // One at a time: the pool adds a worker when all are busy.
        blockers.push_back(NdisAllocateIoWorkItem(osb->AdapterHandle));
        NdisQueueIoWorkItem(
            blockers.back(),
            [](PVOID, NDIS_HANDLE) {
                std::unique_lock<std::mutex> g(m);
                ++started;
                plat_cond_notify_all(&cv);
                plat_cond_wait(&cv, g, [] { return release; }, "the test's release");
            },
            nullptr);
        std::unique_lock<std::mutex> g(m);
        plat_cond_wait(&cv, g, [i] { return started > i; }, "a blocker's start");
    }
    // The waits above can give up, so the count is checked before going on. The blockers must be
    // released and finished before their work items are freed.
    if (started < 16) {
        let_go();
        plat_workitems_drain();
        for (NDIS_HANDLE b : blockers)
            NdisFreeIoWorkItem(b);
        FAIL() << "the worker pool did not start 16 work items";
    }
    auto *mq = static_cast<os_mesg_queue_t *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(os_mesg_queue_t), POOL_TAG("Test")));
    ASSERT_EQ(OS_MESGQ_INIT(osb, mq, 8, 4, record_handler, &s, 1, 0), STATUS_SUCCESS);
    OS_MESGQ_SEND(mq, 1, 1, "a");
    EXPECT_EQ(mq->workitem.busy, 1);
    std::atomic<bool> returned{false};
    std::thread destroyer([mq, &returned] {
        OS_MESGQ_DESTROY(mq);
        returned = true;
    });
    // The destroy has begun once it marks the queue: on a loaded machine the
    // thread may not have run at all yet, and letting the work item go before
    // the mark would have it handle the message.
    EXPECT_TRUE(plat_wait_until([mq] { return InterlockedOr(&mq->destroyed, 0) != 0; }, 0, "the destroy's mark"))
        << "the destroy never began";
    // Give a destroy that does not wait the chance to go ahead.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    // Real time, not the simulated clock, since the point is to let the other thread run.
    while (!returned && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_FALSE(returned);
    let_go(); // the queued work item runs and sees the queue destroyed
    plat_thread_join(destroyer);
    ExFreePoolWithTag(mq, POOL_TAG("Test"));
    // The blockers may still be on their way out, and their work items can be freed only once they
    // have ended.
    plat_workitems_drain();
    for (NDIS_HANDLE b : blockers)
        NdisFreeIoWorkItem(b);
    EXPECT_TRUE(s.handled.empty());
}

TEST_F(OsMesgqTest, AHandlerNeverRunsWithoutItsLockAndTheMessageWaitsForTheNextDrain)
{
    // High priority, on the Common thread.
    make(OS_MESGQ_TYPE_HIGH_PRIORITY);
    ASSERT_EQ(OS_SYNC_LOCK(q.lock_context, "holder", 1), OS_LOCK_HELD);
    send(1, "a");
    // The wait for the lock happens inside pass(), on this thread, so nothing below could move the
    // clock to end it.
    plat_clock_set_auto_advance(true);
    pass(); // the acquire gives up after 2 s
    plat_clock_set_auto_advance(false);
    EXPECT_TRUE(s.handled.empty());
    EXPECT_EQ(q.num_queued, 1);
    EXPECT_TRUE(has_line_containing(dbg(), "acquire_synchronization_object_high_priority_"));
    EXPECT_TRUE(has_line_containing(dbg(), ": USB lock time out !\n"));
    OS_SYNC_UNLOCK(q.lock_context);
    // No new send is needed: the drain that timed out left another one scheduled.
    pass();
    ASSERT_EQ(s.handled.size(), 1u);
    EXPECT_EQ(q.num_queued, 0);
    OS_MESGQ_DESTROY(&q);

    // Low priority, in work items.
    s.handled.clear();
    make(1);
    ASSERT_EQ(OS_SYNC_LOCK(q.lock_context, "holder", 1), OS_LOCK_HELD);
    send(2, "b");
    // The clock moves only once the worker is waiting; an earlier advance would not count towards
    // its 2 s limit.
    ASSERT_TRUE(plat_clock_wait_for_waiters(1));
    plat_clock_advance_ms(2000);
    ASSERT_TRUE(plat_clock_wait_for_waiters(1)); // the next drain waits in turn
    EXPECT_TRUE(s.handled.empty());
    EXPECT_EQ(q.num_queued, 1);
    OS_SYNC_UNLOCK(q.lock_context);
    plat_workitems_drain();
    ASSERT_EQ(s.handled.size(), 1u);
    EXPECT_EQ(s.handled[0].type, 2);
    OS_MESGQ_DESTROY(&q);
}

TEST_F(OsMesgqTest, InitRefusesSynchronousQueuesAndLeaksNothingWhenItFails)
{
    size_t before = plat_mem_outstanding();
    EXPECT_EQ(OS_MESGQ_INIT(osb, &q, 8, 4, record_handler, &s, 1, 1), STATUS_INVALID_PARAMETER);
    struct failure {
        const char *point;
        ULONG type;
    } cases[] = {
        {"mem", OS_MESGQ_TYPE_HIGH_PRIORITY},
        {"mem", 1},
        {"workitem", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.point);
        plat_fail_at(c.point, 1);
        EXPECT_EQ(OS_MESGQ_INIT(osb, &q, 8, 4, record_handler, &s, c.type, 0),
                  STATUS_INSUFFICIENT_RESOURCES);
        // Removes a failure that was not used up, so that it cannot hit a later call.
        plat_fail_clear();
        EXPECT_EQ(plat_mem_outstanding(), before);
        // A queue whose init failed must turn a send away, since it has no buffers to put it in.
        EXPECT_NE(send(1, "a"), STATUS_SUCCESS);
    }
}

TEST_F(OsMesgqTest, SynchronousSendIsNotSupported)
{
    make(OS_MESGQ_TYPE_HIGH_PRIORITY);
    EXPECT_EQ(OS_MESGQ_SEND_SYNC(&q, 1, 1, "a", 0), 0);
    // Said through the ordinary debug print, which is empty in this build.
    EXPECT_FALSE(has_line(dbg(), " mesg queue sync send is not supported by windows"));
    EXPECT_EQ(q.num_queued, 0);
    OS_MESGQ_DESTROY(&q);
}

// Does not report completion, so the busy mark stays until the test calls OS_MESGQ_WORKITEM_DONE
// itself.
void no_done_routine(PVOID, NDIS_HANDLE) {}

TEST_F(OsMesgqTest, TheWorkItemIsQueuedOnceUntilItsRoutineStarts)
{
    os_mesgq_workitem_t wi;
    ASSERT_EQ(OS_MESGQ_WORKITEM_INIT(osb, &wi, no_done_routine, &q), STATUS_SUCCESS);
    EXPECT_EQ(OS_MESGQ_WORKITEM_QUEUE(&wi, &q), STATUS_SUCCESS);
    EXPECT_EQ(OS_MESGQ_WORKITEM_QUEUE(&wi, &q), STATUS_NDIS_DOT11_MEDIA_IN_USE);
    plat_workitems_drain();
    EXPECT_EQ(OS_MESGQ_WORKITEM_DONE(&wi), STATUS_SUCCESS);
    EXPECT_EQ(OS_MESGQ_WORKITEM_DONE(&wi), STATUS_INVALID_PARAMETER);
    OS_MESGQ_WORKITEM_FREE(&wi);
    EXPECT_EQ(wi.handle, nullptr);

    // A schedule that finds the work item still queued says so; the queued
    // drain takes the new message too.
    make(1);
    // Set by hand so that no worker can clear it before the schedule looks.
    q.workitem.busy = 1;
    EXPECT_EQ(schedule_state_machine_low_priority(&q), 0);
    // The rc is STATUS_NDIS_DOT11_MEDIA_IN_USE, 0xC0232001, printed as a signed number. No message
    // was sent, hence num_queued=0.
    EXPECT_TRUE(has_line(dbg(), "schedule_state_machine_low_priority: Scheduling WorkItem "
                                "rc=-1071439871 queued=1 num_queued=0\n"));
    // The destroy waits for a busy work item, and none is really queued that would end the wait.
    q.workitem.busy = 0;
    OS_MESGQ_DESTROY(&q);
}

} // namespace
