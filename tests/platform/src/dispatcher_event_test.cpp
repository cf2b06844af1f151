// Events: their states, and hand-offs between threads that must lose no
// wake-up (setting an event and taking a set one go without the dispatcher
// lock when no thread is to be woken).
#include <atomic>
#include <chrono>
#include <thread>
#include "platform/ke.h"
#include "support/platform_fixture.h"

namespace {

class DispatcherEventTest : public PlatformTest {};

TEST_F(DispatcherEventTest, SetResetAndWaitKeepEachKindsState)
{
    struct kind {
        EVENT_TYPE type;
        LONG after_wait; // the state a satisfied wait leaves
    };
    for (kind k : {kind{SynchronizationEvent, 0}, kind{NotificationEvent, 1}}) {
        SCOPED_TRACE(k.type);
        KEVENT e;
        KeInitializeEvent(&e, k.type, FALSE);
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0);
        EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 1) << "already set";
        EXPECT_EQ(KeReadStateEvent(&e), 1);
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&e), k.after_wait);
        KeSetEvent(&e, 0, FALSE);
        EXPECT_EQ(KeResetEvent(&e), 1);
        EXPECT_EQ(KeResetEvent(&e), 0);
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    }
}

// Two threads hand a turn back and forth many times, each blocking until the
// other sets its event: a lost wake-up would leave both blocked, which the
// platform reports as a hang at once (and aborts).
TEST_F(DispatcherEventTest, ThreadsHandingTurnsThroughEventsLoseNoWakeUp)
{
    constexpr int kTurns = 20000;
    KEVENT ping, pong, stop;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    std::atomic<int> served{0};
    std::thread peer([&] {
        PVOID objects[2] = {&ping, &stop};
        for (;;) {
            NTSTATUS which =
                KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
            if (which != STATUS_WAIT_0)
                return;
            ++served;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    for (int turns = 0; turns < kTurns; ++turns) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    KeSetEvent(&stop, 0, FALSE);
    plat_thread_join(peer);
    EXPECT_EQ(served, kTurns);
}

// A thread woken at DISPATCH_LEVEL runs once its waker drops below it,
// however it drops, or once the waker blocks: a wake held past that point
// would leave the woken thread asleep for good.
TEST_F(DispatcherEventTest, AWakeMadeAtDispatchLevelReachesItsThreadWhenTheWakerLetsGo)
{
    struct let_go {
        const char *how;
        // Raises, sets the event, and lets go (back at PASSIVE_LEVEL after).
        void (*set_and_let_go)(KEVENT *ping, KSPIN_LOCK *lock, std::atomic<int> *served);
        bool waker_blocks; // else the waker spins until the thread has run
    };
    static const let_go cases[] = {
        {"the IRQL lowered",
         [](KEVENT *ping, KSPIN_LOCK *, std::atomic<int> *) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeSetEvent(ping, 0, FALSE);
             KeLowerIrql(old);
         },
         false},
        {"a spin lock released",
         [](KEVENT *ping, KSPIN_LOCK *lock, std::atomic<int> *) {
             KIRQL old;
             KeAcquireSpinLock(lock, &old);
             KeSetEvent(ping, 0, FALSE);
             KeReleaseSpinLock(lock, old);
         },
         false},
        {"a wait at DISPATCH_LEVEL",
         [](KEVENT *ping, KSPIN_LOCK *, std::atomic<int> *served) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeSetEvent(ping, 0, FALSE);
             EXPECT_TRUE(plat_wait_until([served] { return served->load() == 1; }, 0, "the woken thread"));
             KeLowerIrql(old);
         },
         true},
    };
    plat_clock_set_auto_advance(true);
    for (const let_go &c : cases) {
        SCOPED_TRACE(c.how);
        KEVENT ping;
        KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        std::atomic<int> served{0};
        std::thread peer([&] {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            served = 1;
        });
        // The peer is asleep on the event before it is set: time moves only
        // once every thread waits.
        LARGE_INTEGER ms;
        ms.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &ms);
        c.set_and_let_go(&ping, &lock, &served);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        if (!c.waker_blocks) {
            // Busy without blocking: only the release on the way down lets
            // the peer run. The bound is a hang guard.
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (served.load() == 0 && std::chrono::steady_clock::now() < guard)
                std::this_thread::yield();
            EXPECT_EQ(served.load(), 1) << "the woken thread never ran";
        }
        plat_thread_join(peer);
    }
}

// A wake one of the stand-in's own threads makes is held while that thread
// goes on, at any IRQL (the woken thread has not run when the waker is back
// at PASSIVE_LEVEL), and reaches its thread however the waker goes on: by
// blocking, by looking at an object without waiting, by stalling, or by
// going on without ever blocking. A held wake that never went would leave
// the woken thread asleep for good.
TEST_F(DispatcherEventTest, AWakeAServiceThreadMakesIsHeldWhileItRunsAndReachesItsThreadHoweverItGoesOn)
{
    struct shared {
        KEVENT ping, served_event;
        std::atomic<int> served{0};
        std::atomic<int> served_before_going_on{-1};
        std::atomic<int> served_while_running{-1}; // as the waker's loop ended, before the waker did
        void (*go_on)(shared *);
    };
    struct going_on {
        const char *how;
        void (*until_served)(shared *);
    };
    // The waker's own loops end at a hang guard, so that a wake it never
    // lets go fails the case instead of hanging the program.
    static const going_on cases[] = {
        {"it blocks",
         [](shared *s) { KeWaitForSingleObject(&s->served_event, Executive, KernelMode, FALSE, nullptr); }},
        {"it looks without waiting",
         [](shared *s) {
             LARGE_INTEGER zero;
             zero.QuadPart = 0;
             const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             while (KeWaitForSingleObject(&s->served_event, Executive, KernelMode, FALSE, &zero) != STATUS_SUCCESS &&
                    std::chrono::steady_clock::now() < guard) {
             }
         }},
        {"it stalls",
         [](shared *s) {
             while (s->served.load() == 0)
                 KeStallExecutionProcessor(1);
         }},
        {"it keeps taking a free spin lock",
         [](shared *s) {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             while (s->served.load() == 0 && std::chrono::steady_clock::now() < guard) {
                 KIRQL old;
                 KeAcquireSpinLock(&lock, &old);
                 KeReleaseSpinLock(&lock, old);
             }
         }},
    };
    plat_clock_set_auto_advance(true);
    for (const going_on &c : cases) {
        SCOPED_TRACE(c.how);
        shared s;
        s.go_on = c.until_served;
        KeInitializeEvent(&s.ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&s.served_event, NotificationEvent, FALSE);
        std::thread peer([&s] {
            KeWaitForSingleObject(&s.ping, Executive, KernelMode, FALSE, nullptr);
            s.served = 1;
            KeSetEvent(&s.served_event, 0, FALSE);
        });
        // The peer is asleep on the event before it is set.
        LARGE_INTEGER ms;
        ms.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &ms);
        HANDLE waker = nullptr;
        ASSERT_EQ(PsCreateSystemThread(
                      &waker, 0x1FFFFF, nullptr, nullptr, nullptr,
                      [](PVOID context) {
                          auto *sh = static_cast<shared *>(context);
                          KIRQL old;
                          KeRaiseIrql(DISPATCH_LEVEL, &old);
                          KeSetEvent(&sh->ping, 0, FALSE);
                          KeLowerIrql(old);
                          sh->served_before_going_on = sh->served.load();
                          sh->go_on(sh);
                          sh->served_while_running = sh->served.load();
                          PsTerminateSystemThread(STATUS_SUCCESS);
                      },
                      &s),
                  STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(waker, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(s.served_before_going_on.load(), 0) << "the woken thread preempted its waker";
        EXPECT_EQ(s.served_while_running.load(), 1) << "the woken thread never ran while its waker went on";
        plat_thread_join(peer);
        ZwClose(waker);
    }
}

} // namespace
