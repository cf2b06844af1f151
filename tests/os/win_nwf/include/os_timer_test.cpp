/*
 * Exercises the work that the driver's Common thread does on behalf of others: OS timers, the
 * periodic wyn_timer built on them, and deferred calls. An expiry only links a timer to the list
 * in the OS block and wakes the thread; the callback runs when the thread drains that list, after
 * which it serves the deferred calls. plat_clock_advance_ms() therefore stops at "fired, not yet
 * run", while pass() also performs one round of the thread. Many tests place a start, cancel or
 * free in the gap between these steps. The outstanding count of a timer and the pending count of a
 * call say how many runs are still owed.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "lmac/wyn_defer_call.h"
#include "lmac/wyn_timer.h"
#include "os/win_nwf/Mp_main.h"
#include "osq_fixture.h"

namespace {

// A one-way signal between threads; a hang ends the wait, which fails with
// what never happened.
class signal {
public:
    // The flag changes under the mutex, so a waiter cannot miss it between its check and its
    // sleep. It is not cleared again, so a set() that comes before the wait still ends it.
    void set()
    {
        std::lock_guard<std::mutex> g(m_);
        set_ = true;
        plat_cond_notify_all(&cv_);
    }
    ::testing::AssertionResult wait(const char *what)
    {
        std::unique_lock<std::mutex> lk(m_);
        // A false result means the wait gave up; the failure then carries the caller's text into
        // the test output.
        if (plat_cond_wait(&cv_, lk, [this] { return set_; }, what))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << " never happened";
    }

private:
    std::mutex m_;
    plat_cond cv_;
    bool set_ = false;
};

// ---- OS timers ---------------------------------------------------------------------------------
struct fired {
    // Left null when a test only counts runs. Timers that share one log show their order relative
    // to each other.
    std::vector<std::string> *log = nullptr;
    std::string name;
    int runs = 0;
    os_timer_t *rearm = nullptr; // started again with rearm_ms from the callback
    ULONG rearm_ms = 0;
    PVOID argument_seen = nullptr;
};

// Only the second parameter, the argument given at init, is used. Recording comes first, so that a
// restart from in here follows a completed count.
void count_callback(PVOID, PVOID argument, PVOID, PVOID)
{
    auto *f = static_cast<fired *>(argument);
    ++f->runs;
    f->argument_seen = argument;
    if (f->log)
        f->log->push_back(f->name);
    // Starts a timer, possibly the one now running, from its own callback. The end of the run must
    // not wipe out that new arming.
    if (f->rearm)
        OS_TIMER_START(f->rearm, f->rearm_ms);
}

class OsTimerTest : public OsBlockTest {
protected:
    // An init that works returns 1. The timer needs no clearing beforehand, and the tests pass
    // plain locals. A failed assertion leaves only this helper.
    void init(os_timer_t *t, fired *f) { ASSERT_EQ(OS_TIMER_INIT(osb, t, count_callback, f), 1); }
};

TEST_F(OsTimerTest, TwoStartsBeforeExpiryGiveOneRunAtTheNewTime)
{
    os_timer_t t;
    fired f;
    init(&t, &f);
    EXPECT_EQ(OS_TIMER_START(&t, 10), 1);
    plat_clock_advance_ms(5);
    EXPECT_EQ(OS_TIMER_START(&t, 10), 1); // moved to 15 ms
    // The second start replaces the first expiry instead of adding one, so a single run is owed.
    EXPECT_EQ(t.outstanding, 1);
    EXPECT_EQ(t.state, OS_TIMER_ARMED);
    // The clock now stands at 10 ms, the expiry of the first start, which must no longer have any
    // effect. The next 5 ms reach 15.
    pass(5);
    EXPECT_EQ(f.runs, 0);
    pass(5);
    EXPECT_EQ(f.runs, 1);
    EXPECT_EQ(f.argument_seen, &f);
    EXPECT_EQ(t.state, OS_TIMER_IDLE);
    EXPECT_EQ(t.outstanding, 0);
    pass(100);
    EXPECT_EQ(f.runs, 1);
}

// A timer that has fired keeps its run when it is started again, and stays
// armed for the new expiry after that run, so that a cancel still finds it.
TEST_F(OsTimerTest, AStartAfterExpiryBeforeTheRunKeepsBothRunsAndTheSecondCanBeCancelled)
{
    os_timer_t t;
    fired f;
    init(&t, &f);
    OS_TIMER_START(&t, 10);
    plat_clock_advance_ms(10);
    // Being on the list means that the timer has expired and its run is waiting for the Common
    // thread.
    ASSERT_EQ(osb->TimerHead, &t);
    EXPECT_EQ(OS_TIMER_START(&t, 10), 1);
    EXPECT_EQ(t.outstanding, 2); // the queued run and the new expiry
    // The pass serves the queued run only, taking the count from 2 to 1. The rest belongs to the
    // expiry 10 ms ahead, which the state must still show.
    pass();
    EXPECT_EQ(f.runs, 1);
    EXPECT_EQ(t.state, OS_TIMER_ARMED);
    EXPECT_EQ(t.outstanding, 1);
    EXPECT_EQ(OS_TIMER_CANCEL(&t), 1);
    EXPECT_EQ(t.state, OS_TIMER_IDLE);
    EXPECT_EQ(t.outstanding, 0);
    pass(50);
    EXPECT_EQ(f.runs, 1) << "a cancelled timer ran";
}

TEST_F(OsTimerTest, ExpiryQueuesTheTimerOnceMovesItToTheTailAndWakesTheThread)
{
    std::vector<std::string> log;
    os_timer_t a, b;
    fired fa, fb;
    fa.log = fb.log = &log;
    fa.name = "a";
    fb.name = "b";
    init(&a, &fa);
    init(&b, &fb);
    OS_TIMER_START(&a, 10);
    OS_TIMER_START(&b, 20);
    plat_clock_advance_ms(10);
    EXPECT_TRUE(wake_pending());
    // At 10 ms a expired and at 20 ms b did, so the list holds them in that order.
    plat_clock_advance_ms(10);
    EXPECT_EQ(osb->TimerHead, &a);
    EXPECT_EQ(osb->TimerTail, &b);
    // a fires a second time before the Common thread ran it: the two runs
    // owed become one.
    OS_TIMER_START(&a, 0);
    EXPECT_EQ(a.outstanding, 2);
    plat_clock_advance_ms(0);
    // The new expiry finds a already on the list. Linking it twice would break the chain, so it
    // moves to the tail and the count drops from 2 to 1.
    EXPECT_EQ(a.outstanding, 1);
    EXPECT_EQ(osb->TimerHead, &b);
    EXPECT_EQ(osb->TimerTail, &a);
    EXPECT_EQ(b.next, &a);
    EXPECT_EQ(a.next, nullptr);
    pass();
    // b comes first although a was the first to expire, because the second expiry cost a its
    // place.
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(osb->TimerHead, nullptr);
    EXPECT_EQ(osb->TimerTail, nullptr);
    EXPECT_EQ(a.outstanding, 0);
    EXPECT_EQ(b.outstanding, 0);
}

TEST_F(OsTimerTest, ZeroMsRunsOnTheNextPassAndASelfStartingCallbackKeepsItsPeriod)
{
    os_timer_t t;
    fired f;
    f.rearm = &t;
    f.rearm_ms = 10;
    init(&t, &f);
    OS_TIMER_START(&t, 0);
    // Even a delay of 0 ms goes through the Common thread; the callback does not run inside the
    // start.
    EXPECT_EQ(f.runs, 0);
    pass();
    EXPECT_EQ(f.runs, 1);
    EXPECT_EQ(t.state, OS_TIMER_ARMED); // re-armed by its callback
    // The restart counts from the run, so 9 ms are not enough and the tenth brings the second run.
    // Three more periods give 2 + 3 = 5.
    pass(9);
    EXPECT_EQ(f.runs, 1);
    pass(1);
    EXPECT_EQ(f.runs, 2);
    for (int i = 0; i < 3; ++i)
        pass(10);
    EXPECT_EQ(f.runs, 5);
    EXPECT_EQ(OS_TIMER_CANCEL(&t), 1);
    pass(100);
    EXPECT_EQ(f.runs, 5);
}

TEST_F(OsTimerTest, CancelReportsWhetherAnArmedOrQueuedRunWasTakenBack)
{
    struct cancel_case {
        const char *what;
        int fire_ms;       // -1: never started; else advance before the cancel
        bool run_first;    // the Common thread ran it before the cancel
        bool start_again;  // started again before the cancel
        int expect;
    } cases[] = {
        {"idle", -1, false, false, 0},
        {"armed", 5, false, false, 1},
        {"fired, not yet run", 10, false, false, 1},
        {"fired, not yet run, started again", 10, false, true, 1},
        {"already run", 10, true, false, 0},
        {"already run, started again", 10, true, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        os_timer_t t;
        fired f;
        init(&t, &f);
        // With the timer set to 10 ms, an advance of 5 leaves it armed and an advance of 10 puts
        // it on the list. The value -1 skips the start altogether.
        if (c.fire_ms >= 0) {
            OS_TIMER_START(&t, 10);
            plat_clock_advance_ms(static_cast<ULONGLONG>(c.fire_ms));
        }
        if (c.run_first)
            pass();
        if (c.start_again)
            OS_TIMER_START(&t, 10);
        // The count is 1 in the cases that ran first and 0 in the others; either way the cancel
        // must keep it there.
        int runs_before = f.runs;
        // One cancel has to take back everything owed. For "fired, not yet run, started again"
        // that is both the queued run and the new expiry.
        EXPECT_EQ(OS_TIMER_CANCEL(&t), c.expect);
        EXPECT_EQ(t.state, OS_TIMER_IDLE);
        EXPECT_EQ(t.outstanding, 0);
        // The timer is a local of this loop, so a link left behind would point to dead stack
        // memory.
        EXPECT_EQ(osb->TimerHead, nullptr);
        pass(50);
        EXPECT_EQ(f.runs, runs_before);
    }
}

// The Common thread takes an expired timer off the queue, then runs its
// callback: a start from elsewhere in between arms it again, and that arming
// must survive the run so that a cancel can take it back.
TEST_F(OsTimerTest, AStartBetweenTheTakeAndTheRunStaysArmedAndACancelTakesItBack)
{
    os_timer_t t;
    fired f;
    init(&t, &f);
    OS_TIMER_START(&t, 10);
    plat_clock_advance_ms(10);
    ASSERT_EQ(osb->TimerHead, &t);
    // The Common thread's first release of the timer lock follows its take.
    plat_spinlock_on_release(
        &osb->TimerLock, [](void *p) { OS_TIMER_START(static_cast<os_timer_t *>(p), 10); }, &t);
    // The hook's start falls inside this drain, after the timer left the list and before its
    // callback. The run must then settle only its own share: the arming for 20 ms stays, with one
    // run outstanding.
    MpCommonThreadDrain(osb, nullptr);
    EXPECT_EQ(f.runs, 1);
    EXPECT_EQ(t.state, OS_TIMER_ARMED);
    EXPECT_EQ(t.outstanding, 1);
    EXPECT_EQ(OS_TIMER_CANCEL(&t), 1);
    EXPECT_EQ(t.outstanding, 0);
    pass(50);
    EXPECT_EQ(f.runs, 1) << "a cancelled timer ran";
}

// A cancel that meets the callback running cannot take it back; the wait
// that follows holds the caller until the callback has returned, however
// long that is, and reports a long one. Above PASSIVE_LEVEL it cannot wait
// and says so.
TEST_F(OsTimerTest, WaitForCallbackOutlastsALongCallbackAndReportsIt)
{
    // The callback reports its start through entered and then stays in its wait until release is
    // set.
    struct blocker {
        signal entered;
        KEVENT release;
    } b;
    KeInitializeEvent(&b.release, NotificationEvent, FALSE);
    os_timer_t t;
    OS_TIMER_INIT(
        osb, &t,
        [](PVOID, PVOID arg, PVOID, PVOID) {
            auto *b = static_cast<blocker *>(arg);
            b->entered.set();
            KeWaitForSingleObject(&b->release, Executive, KernelMode, FALSE, nullptr);
        },
        &b);
    OS_TIMER_START(&t, 0);
    // Fires the timer without running it, so that the callback runs on the thread created next and
    // not on this one.
    plat_clock_advance_ms(0);
    std::thread common([this] { MpCommonThreadDrain(osb, nullptr); });
    std::atomic<bool> returned{false};
    std::thread waiter;
    // Every way out of the test goes through here. The release comes first, as neither join could
    // end while the callback is held, and both threads must be joined before the locals they use
    // disappear.
    auto finish = [&] {
        KeSetEvent(&b.release, 0, FALSE);
        plat_thread_join(common);
        if (waiter.joinable())
            plat_thread_join(waiter);
    };
    if (!b.entered.wait("the callback's start")) {
        finish();
        FAIL();
    }
    // The callback has already begun and nothing else is armed, so there is nothing to take back.
    EXPECT_EQ(OS_TIMER_CANCEL(&t), 0);

    KIRQL old;
    // The level belongs to this thread alone, and the callback on the other thread goes on. It is
    // lowered again before the checks and waits that follow.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    MpTimerWaitForCallback(&t);
    KeLowerIrql(old);
    EXPECT_TRUE(plat_dbg_wait_for("callback running, cannot wait above PASSIVE_LEVEL", 0));

    waiter = std::thread([&] {
        MpTimerWaitForCallback(&t);
        returned = true;
    });
    // The clock may move only once the waiter is blocked; otherwise the advance would pass before
    // its wait has begun.
    EXPECT_TRUE(plat_clock_wait_for_waiters(1)) << "the waiter never waited";
    plat_clock_advance_ms(MP_TIMER_CALLBACK_WAIT_REPORT_MS);
    EXPECT_TRUE(plat_dbg_wait_for("callback still running after 2000 ms"))
        << "a long wait was not reported";
    // The report does not end the wait. Giving up after it would let a caller free a timer whose
    // callback still runs.
    EXPECT_FALSE(returned) << "the wait returned while the callback ran";
    finish();
    EXPECT_TRUE(returned);
}

TEST_F(OsTimerTest, RefusedStartIsReportedAndArmsNothing)
{
    os_timer_t t;
    fired f;
    init(&t, &f);
    struct refusal {
        const char *what;
        ULONG os_state;
        bool ndis_refuses;
    } cases[] = {
        {"device not started", 0x1, false},
        {"device stopping", 0x0, false},
        {"NDIS refuses the set", WYN_OS_STATE_STARTED, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        osb->OsState = c.os_state;
        if (c.ndis_refuses)
            plat_fail_at("timer_set", 1);
        // This call reports refusal as -1, OS_TIMER_START as 0. The 7 must not be stored either,
        // which the check that argument2 is still 0 shows.
        EXPECT_EQ(MpTimerStart(&t, 10, &f, 7), -1);
        // An injected failure is used up by one attempt, so the second start needs its own.
        if (c.ndis_refuses)
            plat_fail_at("timer_set", 1);
        EXPECT_EQ(OS_TIMER_START(&t, 10), 0);
        EXPECT_EQ(t.state, OS_TIMER_IDLE);
        EXPECT_EQ(t.outstanding, 0);
        EXPECT_EQ(t.argument2, 0u);
        EXPECT_EQ(plat_ndis_timers_armed(), 0);
    }
    // With the device started again, the first pass shows that no refused start left an expiry
    // behind, and the next start shows that the timer still works.
    osb->OsState = WYN_OS_STATE_STARTED;
    pass(20);
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(OS_TIMER_START(&t, 10), 1);
    pass(10);
    EXPECT_EQ(f.runs, 1);
}

TEST_F(OsTimerTest, ARefusedRestartLeavesTheEarlierStartArmed)
{
    os_timer_t t;
    fired f;
    init(&t, &f);
    ASSERT_EQ(OS_TIMER_START(&t, 10), 1);
    plat_fail_at("timer_set", 1);
    // The new period may be stored only after NDIS has accepted it. The timer keeps its 10 ms and
    // fires on the earlier schedule.
    EXPECT_EQ(OS_TIMER_START(&t, 50), 0);
    EXPECT_EQ(t.state, OS_TIMER_ARMED);
    EXPECT_EQ(t.period, 10u);
    EXPECT_EQ(t.outstanding, 1);
    pass(10);
    EXPECT_EQ(f.runs, 1);
    EXPECT_EQ(t.outstanding, 0);
}

TEST_F(OsTimerTest, ExpiryWithoutTheCommonThreadIsDroppedAndARunWhileStoppedCallsNothing)
{
    os_timer_t t;
    fired f;
    init(&t, &f);
    // With no thread accepting timers, an expiry is not linked but dropped. The count must still
    // return to 0, or the timer would look as if a run were owed.
    osb->TimersAccepted = 0;
    OS_TIMER_START(&t, 10);
    pass(10);
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(t.outstanding, 0);
    EXPECT_EQ(osb->TimerHead, nullptr);

    osb->TimersAccepted = 1;
    OS_TIMER_START(&t, 10);
    plat_clock_advance_ms(10);
    osb->OsState = 0; // stopped between expiry and run
    pass();
    EXPECT_EQ(f.runs, 0);
    // The run is taken off the list and counted as settled although its callback was skipped.
    EXPECT_EQ(t.outstanding, 0);
}

TEST_F(OsTimerTest, APortTimerBelongsToTheAdaptersOsBlock)
{
    wyn_hw_device dev{};
    // The port variant finds the OS block through the adapter's HwDevice, so this link is all that
    // the test needs to fill in.
    dev.os_block = osb;
    auto *adapter = new MP_ADAPTER();
    adapter->HwDevice = &dev;
    os_timer_t t;
    fired f;
    // Success is 0 here, unlike the 1 returned by OS_TIMER_INIT.
    EXPECT_EQ(MpTimerInitForPort(adapter, &t, count_callback, &f), 0);
    EXPECT_EQ(t.owner, osb);
    // The timer points into itself, so a copy of the structure would still refer to the NDIS
    // object of the first one.
    EXPECT_EQ(t.ndis_timer, &t.ndis_timer_obj);
    OS_TIMER_START(&t, 1);
    pass(1);
    EXPECT_EQ(f.runs, 1);
    delete adapter;
}

// ---- wyn_timer ------------------------------------------------------------------------------------
struct periodic {
    int runs = 0;
    std::vector<int> results; // what each run returns; 0 after the list ends
    // Needed when the callback stops its own timer or holds the thread; it stays null otherwise.
    wyn_timer *self = nullptr;
    bool cancel_inside = false;
    bool free_inside = false;
    signal entered;
    // Atomic because the test thread may clear it while the callback is looping on it.
    std::atomic<bool> hold{false};
};

// A return of 0 asks for another period and any other value ends the timer. The stops inside come
// before the return, so the request for another run arrives after the timer has been stopped.
int periodic_callback(PVOID user)
{
    auto *p = static_cast<periodic *>(user);
    int n = p->runs++;
    p->entered.set();
    if (p->cancel_inside)
        wyn_timer_cancel(p->self);
    if (p->free_inside)
        wyn_timer_free(p->self);
    // Hold the Common thread here until the test has started its stop.
    while (p->hold && wyn_timer_is_active(p->self))
        std::this_thread::yield();
    // With results {0, 0, 0, 1} the fourth run has n = 3 and returns 1. A run past the end of the
    // list would return 0 and ask to continue.
    return n < static_cast<int>(p->results.size()) ? p->results[static_cast<size_t>(n)] : 0;
}

class WynTimerTest : public OsBlockTest {};

TEST_F(WynTimerTest, CallbackReturningZeroThreeTimesThenOneRunsFourTimesAndEndsInactive)
{
    wyn_timer t;
    periodic p;
    p.results = {0, 0, 0, 1};
    ASSERT_TRUE(wyn_timer_init(osb, &t, 20, periodic_callback, &p));
    EXPECT_TRUE(wyn_timer_is_initialised(&t));
    EXPECT_EQ(wyn_timer_is_active(&t), 0);
    EXPECT_TRUE(wyn_timer_start(&t));
    EXPECT_EQ(wyn_timer_is_active(&t), 1);
    // Six periods leave room for two more runs than the four expected.
    for (int i = 0; i < 6; ++i)
        pass(20);
    EXPECT_EQ(p.runs, 4);
    EXPECT_EQ(wyn_timer_is_active(&t), 0);
    EXPECT_EQ(t.os_timer.state, OS_TIMER_IDLE);
    wyn_timer_free(&t);
}

TEST_F(WynTimerTest, InitRefusesANullTimerOrCallbackAndPeriodChangesApplyAtTheNextStart)
{
    // Cleared, because the checks and the free below read it before any init has succeeded.
    wyn_timer t{};
    periodic p;
    EXPECT_FALSE(wyn_timer_init(osb, nullptr, 10, periodic_callback, &p));
    EXPECT_FALSE(wyn_timer_init(osb, &t, 10, nullptr, &p));
    EXPECT_FALSE(wyn_timer_is_initialised(&t));
    wyn_timer_free(&t); // uninitialised: nothing
    ASSERT_TRUE(wyn_timer_init(osb, &t, 10, periodic_callback, &p));
    p.results = {1};
    // The new period is picked up by the start that follows: nothing at 29 ms, one run at 30,
    // although the init asked for 10.
    wyn_timer_set_period(&t, 30);
    wyn_timer_start(&t);
    pass(29);
    EXPECT_EQ(p.runs, 0);
    pass(1);
    EXPECT_EQ(p.runs, 1);
    EXPECT_TRUE(wyn_timer_always_true(nullptr));
    wyn_timer_free(&t);
    EXPECT_FALSE(wyn_timer_is_initialised(&t));
}

TEST_F(WynTimerTest, ARefusedStartIsReportedAndLeavesTheTimerInactive)
{
    wyn_timer t;
    periodic p;
    ASSERT_TRUE(wyn_timer_init(osb, &t, 10, periodic_callback, &p));
    osb->OsState = 0;
    EXPECT_FALSE(wyn_timer_start(&t));
    EXPECT_EQ(wyn_timer_is_active(&t), 0);
    // Started again so that the second refusal comes from the timer set alone.
    osb->OsState = WYN_OS_STATE_STARTED;
    plat_fail_at("timer_set", 1);
    EXPECT_FALSE(wyn_timer_start(&t));
    EXPECT_EQ(wyn_timer_is_active(&t), 0);
    wyn_timer_free(&t);
}

TEST_F(WynTimerTest, AnInactiveTimerThatFiresDoesNotCallItsCallback)
{
    wyn_timer t;
    periodic p;
    ASSERT_TRUE(wyn_timer_init(osb, &t, 10, periodic_callback, &p));
    wyn_timer_start(&t);
    // Cleared behind the timer's back: the OS timer stays armed and expires, and only the check of
    // this flag keeps the callback from running.
    t.active = 0;
    pass(10);
    EXPECT_EQ(p.runs, 0);
    EXPECT_EQ(t.os_timer.state, OS_TIMER_IDLE);
    wyn_timer_free(&t);
}

TEST_F(WynTimerTest, CancelOfAnArmedTimerReturnsTrueAndItNeverRuns)
{
    wyn_timer t;
    periodic p;
    ASSERT_TRUE(wyn_timer_init(osb, &t, 10, periodic_callback, &p));
    wyn_timer_start(&t);
    EXPECT_TRUE(wyn_timer_cancel(&t));
    EXPECT_EQ(wyn_timer_is_active(&t), 0);
    // The first cancel already took the run back, so the second finds nothing.
    EXPECT_FALSE(wyn_timer_cancel(&t, 1));
    pass(50);
    EXPECT_EQ(p.runs, 0);
    wyn_timer_free(&t);
}

TEST_F(WynTimerTest, FreeOfAnArmedOrQueuedTimerStopsItBeforeItsMemoryGoes)
{
    struct free_case {
        const char *what;
        bool fire;        // fired and queued before the free
        bool start_again; // then started again
    } cases[] = {
        {"armed", false, false},
        {"queued", true, false},
        {"queued, started again", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Allocated from the pool so that the test can give the memory back right after the free,
        // as an owner would.
        auto *t = static_cast<wyn_timer *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(wyn_timer),
                                                                 POOL_TAG("Test")));
        periodic p;
        ASSERT_TRUE(wyn_timer_init(osb, t, 10, periodic_callback, &p));
        wyn_timer_start(t);
        if (c.fire)
            plat_clock_advance_ms(10);
        // Now there are two things to undo: the entry on the Common thread's list and the new
        // expiry that is still ahead.
        if (c.start_again)
            wyn_timer_start(t);
        wyn_timer_free(t);
        // wyn_timer_free releases what the timer holds but not its memory, so it can still be read
        // until the pool free below.
        EXPECT_FALSE(wyn_timer_is_initialised(t));
        // Nothing of the timer may stay where the Common thread would read it.
        ASSERT_EQ(osb->TimerHead, nullptr) << "a freed timer is still queued";
        ExFreePoolWithTag(t, POOL_TAG("Test"));
        // Any expiry or list entry that survived the free would be served now, out of released
        // memory.
        pass(50);
        EXPECT_EQ(p.runs, 0);
        EXPECT_EQ(osb->TimerHead, nullptr);
    }
}

TEST_F(WynTimerTest, StopFromInsideItsOwnCallbackIsNotUndoneByTheRearm)
{
    for (int use_free = 0; use_free < 2; ++use_free) {
        SCOPED_TRACE(use_free ? "free" : "cancel");
        wyn_timer t;
        // The empty results list makes the callback return 0, so it asks for a re-arm right after
        // stopping its own timer. Honouring that would show as a second run.
        periodic p;
        p.self = &t;
        p.cancel_inside = !use_free;
        p.free_inside = use_free;
        ASSERT_TRUE(wyn_timer_init(osb, &t, 10, periodic_callback, &p));
        wyn_timer_start(&t);
        pass(10);
        EXPECT_EQ(p.runs, 1);
        EXPECT_EQ(wyn_timer_is_active(&t), 0);
        pass(50);
        EXPECT_EQ(p.runs, 1);
        // In the second round the timer was already freed by its callback, and freeing an
        // uninitialised timer does nothing.
        wyn_timer_free(&t);
    }
}

TEST_F(WynTimerTest, StopFromAnotherThreadWhileTheCallbackRunsEndsItForGood)
{
    for (int use_free = 0; use_free < 2; ++use_free) {
        SCOPED_TRACE(use_free ? "free" : "cancel");
        auto *t = static_cast<wyn_timer *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(wyn_timer),
                                                                 POOL_TAG("Test")));
        periodic p;
        p.self = t;
        // Keeps the callback looping until the timer is no longer active, so the stop below is
        // sure to meet it running.
        p.hold = true;
        ASSERT_TRUE(wyn_timer_init(osb, t, 10, periodic_callback, &p));
        wyn_timer_start(t);
        plat_clock_advance_ms(10);
        // The Common thread runs the callback, which waits until the stop
        // below has begun and then asks to run again.
        std::thread common([this] { MpCommonThreadDrain(osb, nullptr); });
        if (!p.entered.wait("the callback's start")) {
            // Without this the callback would go on looping and the join could not return.
            p.hold = false;
            plat_thread_join(common);
            FAIL();
        }
        // Either stop marks the timer inactive, which lets the callback out of its loop, and then
        // waits for it to return. If it did not wait, the pool free below would pull the memory
        // from under the callback.
        if (use_free)
            wyn_timer_free(t);
        else
            wyn_timer_cancel(t);
        // The callback has ended: the memory can go at once.
        ExFreePoolWithTag(t, POOL_TAG("Test"));
        plat_thread_join(common);
        pass(100);
        EXPECT_EQ(p.runs, 1);
    }
}

// ---- Deferred calls ---------------------------------------------------------------------------------
struct call_log {
    std::vector<std::string> order;
};
struct deferred {
    call_log *log;
    std::string name;
    int runs = 0;
    wyn_hw_os_block *osb = nullptr;
    // This and self act on the first run only: a call that scheduled itself on each run would keep
    // owing another one.
    os_defer_call_t *remove_on_first = nullptr; // removed by the first run
    os_defer_call_t *self = nullptr;            // scheduled again by the first run
    os_defer_call_t *free_node = nullptr;       // removed and freed by every run
};

// The name is logged before anything else, so the order shows each run even if it removes nodes.
// The record is separate from the list node and stays valid after its node is freed.
void deferred_fn(PVOID data)
{
    auto *d = static_cast<deferred *>(data);
    d->log->order.push_back(d->name);
    if (d->runs++ == 0) {
        if (d->remove_on_first)
            qfw_os_defer_call_remove(d->osb, d->remove_on_first);
        if (d->self)
            qfw_os_defer_call_schedule(d->osb, d->self);
    }
    if (d->free_node) {
        // The node must leave the list before its memory goes, since the walk would otherwise
        // still reach it.
        qfw_os_defer_call_remove(d->osb, d->free_node);
        ExFreePoolWithTag(d->free_node, POOL_TAG("Test"));
    }
}

class DeferredCallTest : public OsBlockTest {};

TEST_F(DeferredCallTest, ACallScheduledThreeTimesRunsThreeTimesOnePerWakeUp)
{
    call_log log;
    deferred d{&log, "a"};
    os_defer_call_t node;
    qfw_os_defer_call(osb, &node, deferred_fn, &d);
    EXPECT_EQ(node.owner, osb);
    EXPECT_EQ(node.pending, 0);
    // pass() returns 0 when no deferred run is owed and 1 when some are left for another round.
    EXPECT_EQ(pass(), 0); // registration owes nothing
    EXPECT_EQ(d.runs, 0);
    for (int i = 0; i < 3; ++i)
        qfw_os_defer_call_schedule(osb, &node);
    EXPECT_EQ(node.pending, 3);
    // The wake event is auto-reset: each pass that leaves runs owed sets it
    // again, so the thread comes back for them.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(wake_pending()) << "wake-up " << i;
        // Clearing the event here means that the next round finds it set only if this pass set it
        // again.
        consume_wake();
        // Each pass gives the call one run, so with three owed the results are 1, 1 and 0.
        EXPECT_EQ(pass(), i < 3 ? 1 : 0);
        EXPECT_EQ(d.runs, i);
    }
    EXPECT_FALSE(wake_pending());
    qfw_os_defer_call_remove(osb, &node);
}

TEST_F(DeferredCallTest, ACommonThreadOnAnAutoResetEventServesEveryScheduledRun)
{
    constexpr int kRuns = 50;
    struct counter {
        std::atomic<int> runs{0};
        signal all_run;
    } c;
    os_defer_call_t node;
    qfw_os_defer_call(
        osb, &node,
        [](PVOID p) {
            auto *c = static_cast<counter *>(p);
            // Signals at exactly the last run, so the test thread need not poll the counter.
            if (++c->runs == kRuns)
                c->all_run.set();
        },
        &c);
    std::atomic<bool> stop{false};
    std::thread common([&] {
        // The wait itself resets the event, so several schedules may end in one wake-up. The loop
        // gets through all 50 runs only because a drain that leaves some owed sets the event
        // again.
        while (KeWaitForSingleObject(&osb->CommonThread.Event, Executive, KernelMode, FALSE,
                                     nullptr) == STATUS_SUCCESS &&
               !stop)
            MpCommonThreadDrain(osb, nullptr);
    });
    for (int i = 0; i < kRuns; ++i)
        qfw_os_defer_call_schedule(osb, &node);
    EXPECT_TRUE(c.all_run.wait("every scheduled run"));
    // The flag goes first. If the event were set before it, the thread could wake, miss the stop
    // and then wait for an event that nobody sets.
    stop = true;
    KeSetEvent(&osb->CommonThread.Event, 0, FALSE);
    plat_thread_join(common);
    EXPECT_EQ(c.runs, kRuns);
    qfw_os_defer_call_remove(osb, &node);
}

TEST_F(DeferredCallTest, RegisteringAgainResetsTheRunsOwedAndKeepsOneListEntry)
{
    call_log log;
    deferred d{&log, "a"};
    os_defer_call_t node;
    qfw_os_defer_call(osb, &node, deferred_fn, &d);
    qfw_os_defer_call_schedule(osb, &node);
    qfw_os_defer_call_schedule(osb, &node);
    // The node is already on the list with two runs owed. Registering it again clears them and
    // must not link it twice, which would make its next pointer refer to itself.
    qfw_os_defer_call(osb, &node, deferred_fn, &d);
    EXPECT_EQ(node.pending, 0);
    EXPECT_EQ(osb->DeferHead, &node);
    EXPECT_EQ(node.next, nullptr);
    pass();
    EXPECT_EQ(d.runs, 0);
    qfw_os_defer_call_remove(osb, &node);
    EXPECT_EQ(osb->DeferHead, nullptr);
}

TEST_F(DeferredCallTest, RemovalDuringTheWalkRestartsItFromTheHead)
{
    call_log log;
    deferred a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
    os_defer_call_t na, nb, nc;
    a.osb = osb;
    // The first run of a removes the last node while the walk is under way, and also schedules a
    // again.
    a.remove_on_first = &nc;
    a.self = &na;
    qfw_os_defer_call(osb, &na, deferred_fn, &a);
    qfw_os_defer_call(osb, &nb, deferred_fn, &b);
    qfw_os_defer_call(osb, &nc, deferred_fn, &c);
    for (auto *n : {&na, &nb, &nc})
        qfw_os_defer_call_schedule(osb, n);
    // A pass normally gives a call one run, so the second run of a would be left over and the
    // result would be 1. The removal makes the walk begin again, which serves it in this same
    // pass.
    EXPECT_EQ(pass(), 0);
    // a removed c and owed itself another run: the restarted walk serves it
    // at once, then b; c is gone.
    EXPECT_EQ(log.order, (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_EQ(osb->DeferHead, &na);
    EXPECT_EQ(na.next, &nb);
    EXPECT_EQ(nb.next, nullptr);
    qfw_os_defer_call_remove(osb, &na);
    qfw_os_defer_call_remove(osb, &nb);
}

TEST_F(DeferredCallTest, ACallThatRemovesAndFreesItsOwnNodeDoesNotDisturbTheWalk)
{
    call_log log;
    // The node comes from the pool because its own call frees it while the walk is standing on it.
    auto *node = static_cast<os_defer_call_t *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(os_defer_call_t), POOL_TAG("Test")));
    deferred a{&log, "a"}, b{&log, "b"};
    a.osb = osb;
    a.free_node = node;
    os_defer_call_t nb;
    qfw_os_defer_call(osb, node, deferred_fn, &a);
    qfw_os_defer_call(osb, &nb, deferred_fn, &b);
    qfw_os_defer_call_schedule(osb, node);
    qfw_os_defer_call_schedule(osb, &nb);
    // After the call of a returns, the walk may not read that node's next pointer any more. It
    // starts over from the head, where b is now first.
    pass();
    EXPECT_EQ(log.order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(osb->DeferHead, &nb);
    qfw_os_defer_call_remove(osb, &nb);
}

TEST_F(DeferredCallTest, UnlinkOfANodeNotOnTheListChangesNothing)
{
    os_defer_call_t node{};
    // A removal raises this flag to make the walk start over. Clearing it first shows that an
    // unlink which finds nothing leaves it alone, so no restart is caused.
    osb->DeferListChanged = 0;
    wyn_osdev_unlink(osb, &node);
    EXPECT_EQ(osb->DeferListChanged, 0);
    EXPECT_EQ(osb->DeferHead, nullptr);
}

TEST_F(DeferredCallTest, ExpiredTimersRunBeforeDeferredCalls)
{
    call_log log;
    deferred d{&log, "call"};
    os_defer_call_t node;
    qfw_os_defer_call(osb, &node, deferred_fn, &d);
    // The call is scheduled before the timer starts, so the expected order cannot come from the
    // order of the requests.
    qfw_os_defer_call_schedule(osb, &node);
    os_timer_t t;
    fired f;
    // The timer writes to the log of the deferred call, which puts both in one sequence.
    f.log = &log.order;
    f.name = "timer";
    OS_TIMER_INIT(osb, &t, count_callback, &f);
    OS_TIMER_START(&t, 0);
    pass();
    EXPECT_EQ(log.order, (std::vector<std::string>{"timer", "call"}));
    qfw_os_defer_call_remove(osb, &node);
}

} // namespace
