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

} // namespace
