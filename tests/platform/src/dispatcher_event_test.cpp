// Events: their states, and hand-offs between threads that must lose no
// wake-up (setting an event and taking a set one go without the dispatcher
// lock when no thread is to be woken).
#include <atomic>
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

} // namespace
