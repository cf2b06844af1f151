// Kernel timers on the real clock, where the stand-in's clock thread sleeps
// until the next timer falls due.
#include <atomic>
#include <thread>
#include "platform/control.h"
#include "platform/ke.h"
#include "support/platform_fixture.h"

namespace {

class RealClockTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        plat_clock_use_virtual(false);
    }
    void TearDown() override
    {
        plat_clock_use_virtual(true);
        PlatformTest::TearDown();
    }
};

void set_event_dpc(KDPC *, PVOID context, PVOID, PVOID) { KeSetEvent(static_cast<KEVENT *>(context), 0, FALSE); }

LARGE_INTEGER relative_ms(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

// A timer set while the clock thread sleeps toward a later one fires at its
// own time, not when the later one falls due.
TEST_F(RealClockTest, ATimerSetBeforeTheNextOneDueFiresAtItsOwnTime)
{
    KEVENT first_ran, near_ran, far_ran;
    KeInitializeEvent(&first_ran, NotificationEvent, FALSE);
    KeInitializeEvent(&near_ran, NotificationEvent, FALSE);
    KeInitializeEvent(&far_ran, NotificationEvent, FALSE);
    KDPC first_dpc, near_dpc, far_dpc;
    KeInitializeDpc(&first_dpc, set_event_dpc, &first_ran);
    KeInitializeDpc(&near_dpc, set_event_dpc, &near_ran);
    KeInitializeDpc(&far_dpc, set_event_dpc, &far_ran);
    KTIMER first, near, far;
    KeInitializeTimer(&first);
    KeInitializeTimer(&near);
    KeInitializeTimer(&far);

    // Once the first timer has run, the clock thread goes back to sleep
    // until the far one (a minute away) is due.
    KeSetTimer(&far, relative_ms(60000), &far_dpc);
    KeSetTimer(&first, relative_ms(1), &first_dpc);
    LARGE_INTEGER guard = relative_ms(10000);
    ASSERT_EQ(KeWaitForSingleObject(&first_ran, Executive, KernelMode, FALSE, &guard), STATUS_SUCCESS);

    KeSetTimer(&near, relative_ms(5), &near_dpc);
    EXPECT_EQ(KeWaitForSingleObject(&near_ran, Executive, KernelMode, FALSE, &guard), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&far_ran), 0);
    EXPECT_TRUE(KeCancelTimer(&far));
}

// A test's wait on the host's clock sleeps until the other threads wait and
// looks again then; one that never waits does not keep it from looking:
// either way the condition, once true, ends the wait.
TEST_F(RealClockTest, AWaitForAConditionSeesItOnceTrueWhetherOrNotTheOtherThreadsRest)
{
    struct setter {
        const char *how;
        bool rests_after; // else it goes on running until told to stop
    };
    for (setter c : {setter{"the setter then waits", true}, setter{"the setter never waits", false}}) {
        SCOPED_TRACE(c.how);
        std::atomic<int> flag{0};
        std::atomic<bool> stop{false};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        std::thread other([&] {
            LARGE_INTEGER ms = relative_ms(1);
            KeDelayExecutionThread(KernelMode, FALSE, &ms);
            flag = 1;
            if (c.rests_after)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            else
                while (!stop.load()) {
                }
        });
        // The bound is a hang guard only.
        EXPECT_TRUE(plat_wait_until([&] { return flag.load() == 1; }, 60000, "the flag"));
        stop = true;
        KeSetEvent(&done, 0, FALSE);
        plat_thread_join(other);
    }
}

} // namespace
