// The virtual clock with auto-advance when idle: how fast timed waiters
// move it while other work is under way.
#include <chrono>
#include <thread>
#include <vector>
#include "platform/control.h"
#include "platform/ke.h"
#include "support/platform_fixture.h"

namespace {

class VirtualClockTest : public PlatformTest {};

// Many threads in timed waits move the clock no faster than one: a step
// follows a moment of real time in which no other waiter moved it. Eight
// threads sleep a minute of platform time while this thread works for
// 200 ms of real time without waiting; fewer than 200 such moments fit in
// it, at 10 ms each. (Each waiter stepping on its own ran the clock to the
// sleepers' end long before.) The real time is the quantity measured, not
// a limit waited out.
TEST_F(VirtualClockTest, ManyTimedWaitersMoveTheClockNoFasterThanOne)
{
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    constexpr int kSleepers = 8;
    constexpr LONGLONG kSleepMs = 60000;
    const ULONGLONG t0 = plat_clock_now_us();
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
        sleepers.emplace_back([] {
            LARGE_INTEGER t;
            t.QuadPart = -kSleepMs * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &t);
        });
    ASSERT_TRUE(plat_clock_wait_for_waiters(kSleepers)) << "the sleepers never waited";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    const ULONGLONG movedMs = (plat_clock_now_us() - t0) / 1000;
    EXPECT_LT(movedMs, 20000u) << "the waiters ran the clock ahead";
    plat_clock_set_auto_advance(false);
    plat_clock_advance_ms(kSleepMs); // the sleepers' end
    for (std::thread &t : sleepers)
        t.join();
}

} // namespace
