// The simulated target's TSF clock and generic timers on the virtual
// clock: events at the absolute TSF, in order, stop and out-of-range.
#include <gtest/gtest.h>
#include <vector>
#include "platform/control.h"
#include "sim/sim_target_tsf.h"
#include "support/platform_fixture.h"

namespace {

// One delivery to the sink. Trigger and overflow are bit masks by timer number, so timer 2 shows
// as 0x4.
struct event {
    ULONG trigger, overflow, tsf;
};
void capture(void *ctx, ULONG trigger, ULONG overflow, ULONG tsf)
{
    static_cast<std::vector<event> *>(ctx)->push_back({trigger, overflow, tsf});
}

class SimTargetTsfTest : public PlatformTest {
protected:
    // The sink keeps a pointer to the events member, so the target is detached in TearDown, while
    // the fixture still exists.
    void SetUp() override
    {
        PlatformTest::SetUp();
        s = sim_target_tsf_attach(nullptr);
        sim_target_tsf_set_sink(s, capture, &events);
    }
    void TearDown() override
    {
        sim_target_tsf_detach(s);
        PlatformTest::TearDown();
    }
    // Moving the virtual clock is followed by a DPC drain, so that a test can check events as soon
    // as this returns.
    void advance_us(ULONGLONG us)
    {
        plat_clock_advance_us(us);
        plat_dpc_drain();
    }
    sim_target_tsf *s = nullptr;
    std::vector<event> events;
};

TEST_F(SimTargetTsfTest, TimersRaiseAtTheirTsf)
{
    const ULONG now = static_cast<ULONG>(sim_target_tsf_read(s));
    // Started out of expiry order: timer 2 is due at +5000, timer 0 at +3000, and timer 0 must
    // still be reported first.
    ASSERT_TRUE(sim_target_tsf_timer_start(s, 2, now + 5000, 0));
    ASSERT_TRUE(sim_target_tsf_timer_start(s, 0, now + 3000, 0));
    ASSERT_TRUE(sim_target_tsf_timer_start(s, 5, now + 9000, 0));
    // Timer numbers run from 0, so SIM_TSF_TIMERS itself is the first one refused.
    EXPECT_FALSE(sim_target_tsf_timer_start(s, SIM_TSF_TIMERS, now, 0));
    advance_us(2000);
    EXPECT_TRUE(events.empty());
    advance_us(1000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].trigger, 0x1u);
    EXPECT_EQ(events[0].tsf, now + 3000);
    sim_target_tsf_timer_stop(s, 5);
    // The clock jumps from +3000 to +13000, past the stopped timer 5's +9000. Only timer 2
    // reports, with its own expiry as the TSF rather than the time after the jump.
    advance_us(10000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].trigger, 0x4u);
    EXPECT_EQ(events[1].tsf, now + 5000);
}

TEST_F(SimTargetTsfTest, PeriodicTimerAndOutOfRange)
{
    const ULONG now = static_cast<ULONG>(sim_target_tsf_read(s));
    // First expiry at +1000, then every 2000, hence +3000 for the second event.
    sim_target_tsf_timer_start(s, 1, now + 1000, 2000);
    advance_us(1000);
    advance_us(2000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].tsf, now + 3000);
    sim_target_tsf_raise_outofrange(s);
    // The out-of-range event arrives without the clock moving; running timer 1 appears as overflow
    // bit 0x2, with no trigger bit.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].trigger, 0u);
    EXPECT_EQ(events[2].overflow, 0x2u);
    sim_target_tsf_timer_stop(s, 1);
    sim_target_tsf_set_ext_busy(s, 31);
    EXPECT_EQ(sim_target_tsf_ext_busy(s), 31);
}

} // namespace
