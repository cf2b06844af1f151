// The LED engine on the simulated chip's GPIO pins over virtual time: the
// idle blink, the scan indication and its hold, the connected fast blink
// that follows the traffic, custom patterns, and the chip LED-state field.
#include <gtest/gtest.h>
#include <vector>
#include "tests/lmac/dev/feature_fixture.h"

namespace {

constexpr ULONG kLink = 1, kAct = 2, kConn = 3;

class LedTest : public FeatureTest {
protected:
    void start(UCHAR mode)
    {
        led_pins(kLink, kAct, kConn);
        led_mode(mode);
        ASSERT_EQ(attach(), 0);
        led = sc->sc_led;
        ASSERT_NE(led, nullptr);
        wyn_led_start_control(led, 1);
    }
    // The level of a pin sampled every 10 ms for ms, as run lengths of
    // (level, ms), the first and last runs cut off.
    std::vector<std::pair<int, ULONG>> runs(ULONG p, ULONG ms)
    {
        std::vector<std::pair<int, ULONG>> r;
        int level = pin(p);
        ULONG len = 0;
        for (ULONG t = 0; t < ms; t += 10) {
            pass(10);
            int now = pin(p);
            if (now == level) {
                len += 10;
                continue;
            }
            r.push_back({level, len});
            level = now;
            len = 10;
        }
        if (!r.empty())
            r.erase(r.begin());
        return r;
    }
    static void expect_blink(const std::vector<std::pair<int, ULONG>> &r, ULONG on, ULONG off)
    {
        ASSERT_GE(r.size(), 2u) << "the LED does not blink";
        for (const auto &[level, len] : r) {
            const ULONG want = level ? on : off;
            EXPECT_GE(len, want) << (level ? "on" : "off");
            EXPECT_LE(len, want + 60) << (level ? "on" : "off");
        }
    }

    wyn_led *led = nullptr;
};

// Mode 1: the activity LED blinks 1000 ms on and 100 ms off while idle, and
// 100 on and 250 off during the 4-second scan indication; a join during the
// scan waits for it, a vap up applies at once.
TEST_F(LedTest, ModeOneIdleAndScan)
{
    start(1);
    EXPECT_EQ(led->state, 1u);
    EXPECT_EQ(pin(kLink), 0);
    expect_blink(runs(kAct, 3500), 1000, 100);

    wyn_led_scan_start(led);
    EXPECT_EQ(led->state, 3u);
    wyn_led_set_state(led, 2);
    EXPECT_EQ(led->state, 3u) << "the join is remembered";
    expect_blink(runs(kAct, 3000), 100, 250);
    pass(1100);
    EXPECT_EQ(led->state, 2u) << "applied once the hold ran out";

    wyn_led_scan_start(led);
    wyn_led_vap_up(led, 1);
    EXPECT_EQ(led->state, 6u) << "a vap up during the scan applies at once";
    EXPECT_EQ(pin(kLink), 1);
    EXPECT_EQ(pin(kConn), 1);
}

// Connected: with no traffic the record's own times; with traffic the
// blink-rate table decides, the fastest row for 108 x 16384 bytes or more.
TEST_F(LedTest, ConnectedBlinkFollowsTraffic)
{
    start(2);
    wyn_led_vap_up(led, 1);
    EXPECT_EQ(led->dur[1], 500u);
    EXPECT_EQ(led->dur[0], 130u);
    auto idle = runs(kAct, 2000);
    idle.erase(idle.begin()); // the first on phase runs for the off time
    expect_blink(idle, 500, 130);

    for (int i = 0; i < 30; ++i) {
        for (int k = 0; k < 1000; ++k)
            wyn_led_report_data_flow(led, 1500);
        pass(100);
    }
    EXPECT_EQ(led->dur[1], 40u);
    EXPECT_EQ(led->dur[0], 10u);
    auto busy = runs(kAct, 500);
    EXPECT_GE(busy.size(), 12u) << "the fast blink";
}

// Blink-rate walks by mode; modes 8 and 9 never use the last row.
TEST_F(LedTest, BlinkRateTables)
{
    struct Case {
        UCHAR mode;
        LONG count;
        BOOLEAN default_when_idle;
        ULONG on, off;
    } cases[] = {
        {2, 10, TRUE, 500, 130},            // idle: the connected record's own times
        {2, 0, FALSE, 500, 130},            // the last row
        {2, 108 << 14, TRUE, 40, 10},       // the fastest row
        {2, 12 << 14, TRUE, 80, 20},
        {4, 0, FALSE, 150, 150},
        {128, 6 << 14, TRUE, 100, 100},
        {8, 0, FALSE, 400, 100},            // the row before the last, not 400/1
        {8, 2 << 14, TRUE, 267, 66},
        {8, 108 << 14, TRUE, 40, 10},
    };
    led_pins(kLink, kAct, kConn);
    ASSERT_EQ(attach(), 0);
    led = sc->sc_led;
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.mode));
        sc->sc_reg_parm.led.mode = c.mode;
        wyn_led_reconfig(sc);
        ULONG on = 0, off = 0;
        wyn_led_blink_rate_of(led, c.count, c.default_when_idle, &on, &off);
        EXPECT_EQ(on, c.on);
        EXPECT_EQ(off, c.off);
    }
}

// A custom pattern on the link LED: 100 ms on and off; an LED with both
// times 0 is left alone; an index past the LEDs ends the pattern.
TEST_F(LedTest, CustomPattern)
{
    start(2);
    wyn_led_set_state(led, 2);
    EXPECT_EQ(ops->led_set_blink_op(sc, 0, 1, 100, 100, 0), 0);
    EXPECT_EQ(led->state, 7u);
    const int conn_before = pin(kConn);
    expect_blink(runs(kLink, 1000), 100, 100);
    EXPECT_EQ(pin(kConn), conn_before) << "no times: untouched";
    ULONG enable = 0;
    USHORT on = 0, off = 0, delay = 0;
    EXPECT_EQ(ops->led_get_blink_op(sc, 0, &enable, &on, &off, &delay), 0);
    EXPECT_EQ(enable, 1u);
    EXPECT_EQ(on, 100);
    EXPECT_EQ(ops->led_get_blink_op(sc, 3, &enable, &on, &off, &delay), int(STATUS_INVALID_PARAMETER));

    EXPECT_EQ(ops->led_set_blink_op(sc, 3, 1, 1, 1, 1), 0);
    EXPECT_EQ(led->custom_active, 0);
    EXPECT_EQ(led->state, 2u) << "the last requested state again";
}

// In chip LED-state mode no state past what the chips' tables know is
// written: the custom pattern's state 7 shows as 0.
TEST_F(LedTest, ChipStateNeverPastTheTable)
{
    static std::vector<ULONG> states;
    states.clear();
    start(7);
    ASSERT_NE(led->flags & WYN_LED_F_CHIP_STATE, 0u);
    sc->sc_hal->ops.wh_set_led_state = [](wyn_hal *, ULONG s) { states.push_back(s); };
    for (int s : {1, 2, 6})
        wyn_led_set_state(led, s);
    wyn_led_set_blink_params(led, 1, 1, 100, 100, 0);
    ASSERT_EQ(led->state, 7u);
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[2], 6u);
    EXPECT_EQ(states[3], 0u) << "state 7";
    for (ULONG s : states)
        EXPECT_LE(s, 6u);
}

// Radio off darkens and stops the LEDs; radio on restores the state.
TEST_F(LedTest, DisableAndEnable)
{
    start(2);
    wyn_led_vap_up(led, 1);
    wyn_led_disable(led);
    EXPECT_EQ(led->state, 0u);
    EXPECT_NE(led->flags & WYN_LED_F_STOPPED, 0u);
    wyn_led_set_state(led, 2);
    EXPECT_EQ(led->state, 0u) << "no change while stopped";
    wyn_led_enable(led);
    EXPECT_EQ(led->state, 6u);
}

} // namespace
