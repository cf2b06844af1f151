/*
 * Checks NDIS miniport timers and timer objects against a clock that the tests move by hand. Most
 * tests set a timer with record_fn as its function, advance the clock, then read from a hits
 * record when, how often and at which IRQL it ran. The test of a cancel meeting a running function
 * instead uses real threads and atomic flags, since the clock move, the cancel and the test must
 * overlap.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "platform/control_timer.h"
#include "support/platform_fixture.h"

namespace {

// Passed as the timer's context, so it must outlive any set timer. The length of at_us doubles as
// the number of runs.
struct hits {
    std::vector<ULONGLONG> at_us;
    std::vector<KIRQL> irql;
    PVOID context = nullptr;
    bool null_reserved = true;
};

void record_fn(PVOID s1, PVOID context, PVOID s2, PVOID s3)
{
    auto *h = static_cast<hits *>(context);
    h->at_us.push_back(plat_clock_now_us());
    h->irql.push_back(KeGetCurrentIrql());
    h->context = context;
    // Sticky: one non-null argument in any run leaves it false for good.
    h->null_reserved = h->null_reserved && !s1 && !s2 && !s3;
}

class NdisTimerTest : public PlatformTest {};

TEST_F(NdisTimerTest, ASetTimerRunsOnceAtDispatchLevelAndASecondSetMovesIt)
{
    NDIS_MINIPORT_TIMER t;
    hits h;
    NdisMInitializeTimer(&t, nullptr, record_fn, &h);
    ULONGLONG start = plat_clock_now_us();
    EXPECT_EQ(NdisMSetTimer(&t, 10), NDIS_STATUS_SUCCESS);
    plat_clock_advance_ms(5);
    EXPECT_EQ(NdisMSetTimer(&t, 10), NDIS_STATUS_SUCCESS);
    // Now 14 ms after the start: past the first due time of 10 ms, but 1 ms short of the second
    // set's 5 + 10 = 15 ms.
    plat_clock_advance_ms(9);
    EXPECT_TRUE(h.at_us.empty());
    EXPECT_TRUE(plat_ndis_timer_is_armed(&t));
    plat_clock_advance_ms(1);
    ASSERT_EQ(h.at_us.size(), 1u);
    EXPECT_EQ(h.at_us[0] - start, 15000u);
    EXPECT_EQ(h.irql[0], DISPATCH_LEVEL);
    EXPECT_EQ(h.context, &h);
    EXPECT_TRUE(h.null_reserved);
    EXPECT_EQ(plat_ndis_timers_armed(), 0);
    plat_clock_advance_ms(100);
    EXPECT_EQ(h.at_us.size(), 1u);
}

TEST_F(NdisTimerTest, CancelTellsWhetherTheTimerWasStillSet)
{
    NDIS_MINIPORT_TIMER t;
    hits h;
    NdisMInitializeTimer(&t, nullptr, record_fn, &h);
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&t, &cancelled);
    EXPECT_FALSE(cancelled);
    NdisMSetTimer(&t, 10);
    NdisMCancelTimer(&t, &cancelled);
    EXPECT_TRUE(cancelled);
    plat_clock_advance_ms(20);
    EXPECT_TRUE(h.at_us.empty());
    NdisMSetTimer(&t, 0);
    // A delay of 0 is due at once, and even an advance of 0 ms runs it, so the cancel below finds
    // nothing set.
    plat_clock_advance_ms(0);
    NdisMCancelTimer(&t, &cancelled);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(h.at_us.size(), 1u);
}

TEST_F(NdisTimerTest, ARefusedSetLeavesTheTimerAsItWas)
{
    NDIS_MINIPORT_TIMER t;
    hits h;
    NdisMInitializeTimer(&t, nullptr, record_fn, &h);
    plat_fail_at("timer_set", 1);
    EXPECT_EQ(NdisMSetTimer(&t, 10), NDIS_STATUS_RESOURCES);
    EXPECT_FALSE(plat_ndis_timer_is_armed(&t));
    NdisMSetTimer(&t, 10);
    plat_fail_at("timer_set", 1);
    // The timer is already set for 10 ms; the refused move to 50 ms must not disturb that, so it
    // still runs after the advance of 10.
    EXPECT_EQ(NdisMSetTimer(&t, 50), NDIS_STATUS_RESOURCES);
    plat_clock_advance_ms(10);
    EXPECT_EQ(h.at_us.size(), 1u);
    // Refused sets count too: two refused and one accepted.
    EXPECT_EQ(plat_ndis_timer_set_calls(), 3);
}

TEST_F(NdisTimerTest, ACancelThatMeetsTheFunctionRunningWaitsForIt)
{
    NDIS_MINIPORT_TIMER t;
    // Static because the timer function is a lambda without captures, as a plain function pointer
    // requires.
    static std::atomic<int> entered, done;
    static std::atomic<bool> release;
    entered = done = 0;
    release = false;
    NdisMInitializeTimer(
        &t, nullptr,
        [](PVOID, PVOID, PVOID, PVOID) {
            entered = 1;
            // A stall, not a spin outside the platform: the move that ran
            // this function can then come to rest.
            while (!release)
                KeStallExecutionProcessor(1);
            done = 1;
        },
        nullptr);
    NdisMSetTimer(&t, 10);
    // The advance runs the timer function and is held up until release is set, so it needs its own
    // thread.
    std::thread clock([] { plat_clock_advance_ms(10); });
    EXPECT_TRUE(plat_wait_until([] { return entered.load() != 0; }, 0, "the timer function"));
    std::atomic<bool> returned{false};
    int done_at_return = -1;
    std::thread canceller([&] {
        BOOLEAN cancelled = TRUE;
        NdisMCancelTimer(&t, &cancelled);
        // Sampled right after the cancel returns: 0 here would mean it came back while the
        // function was still running.
        done_at_return = done;
        returned = true;
        EXPECT_FALSE(cancelled);
    });
    // Give a cancel that does not wait the chance to return early.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (!returned && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    // Must come before the joins, as both threads are held up by the function.
    release = true;
    plat_thread_join(canceller);
    plat_thread_join(clock);
    EXPECT_EQ(done_at_return, 1);
}

TEST_F(NdisTimerTest, APeriodicTimerObjectRunsEveryPeriodUntilCancelled)
{
    hits h;
    NDIS_TIMER_CHARACTERISTICS c{};
    c.AllocationTag = POOL_TAG("Tmr1");
    c.TimerFunction = record_fn;
    c.FunctionContext = &h;
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NdisAllocateTimerObject(nullptr, &c, &timer), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("Tmr1")), 1u);
    LARGE_INTEGER due;
    // Negative means relative, in units of 100 ns: 100000 units are 10 ms.
    due.QuadPart = -10 * 10000;
    EXPECT_FALSE(NdisSetTimerObject(timer, due, 5, nullptr));
    plat_clock_advance_ms(25);
    EXPECT_EQ(h.at_us.size(), 4u); // 10, 15, 20, 25
    EXPECT_TRUE(NdisCancelTimerObject(timer));
    plat_clock_advance_ms(25);
    EXPECT_EQ(h.at_us.size(), 4u);
    EXPECT_FALSE(NdisCancelTimerObject(timer));
    // A period of 0 makes this a single run, due in 10 ms, which the free must prevent.
    NdisSetTimerObject(timer, due, 0, nullptr);
    NdisFreeTimerObject(timer); // cancels
    plat_clock_advance_ms(25);
    EXPECT_EQ(h.at_us.size(), 4u);
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("Tmr1")), 0u);
}

} // namespace
