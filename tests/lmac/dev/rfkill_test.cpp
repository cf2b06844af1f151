// The radio switch on the simulated chip's GPIO pin: polled every two
// seconds over virtual time, or by the GPIO interrupt armed for the other
// level, quick flips included; every change reported reaches the miniport
// as a radio-state change.
#include <gtest/gtest.h>
#include "lmac/wyn_intr.h"
#include "tests/lmac/dev/feature_fixture.h"

namespace {

constexpr ULONG kPin = 5;

class RfkillTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        ASSERT_EQ(attach(), 0);
        self() = this;
    }
    void TearDown() override
    {
        if (sc && real_intr)
            sc->sc_hal->ops.wh_gpio_set_intr = real_intr;
        FeatureTest::TearDown();
        self() = nullptr;
    }
    static RfkillTest *&self()
    {
        static RfkillTest *t = nullptr;
        return t;
    }

    // A switch on kPin: radio on at level 1.
    void attach_switch(bool interrupt)
    {
        use_cap_table();
        set_cap(36, 16);
        set_cap(25, 1, 0);
        set_cap(25, 1, 1);
        set_cap(25, (1u << 16) | kPin, 2);
        if (interrupt)
            set_cap(25, 1, 3);
        sc->sc_flags |= WYN_F_RFKILL;
        ASSERT_EQ(wyn_rfkill_attach(sc), 0);
        real_intr = sc->sc_hal->ops.wh_gpio_set_intr;
        sc->sc_hal->ops.wh_gpio_set_intr = [](wyn_hal *h, ULONG pin, ULONG level) {
            self()->armed = static_cast<int>(level);
            self()->real_intr(h, pin, level);
        };
    }
    void flip(int level) { sim_chip_set_gpio_input(chip, kPin, level); }
    bool radio_off() const { return !(sc->sc_flags & WYN_F_HW_RADIO_ON); }
    // One polled interrupt pass as the miniport's timer runs it.
    void interrupt_pass()
    {
        if (wyn_intr_decode(sc, WYN_INT_GPIO) == 1)
            wyn_rfkill_report_pending(sc);
    }

    void (*real_intr)(wyn_hal *, ULONG, ULONG) = nullptr;
    int armed = -1;
};

// Polling: a change shows within one period; a switch flipped off and on
// between two polls is not reported.
TEST_F(RfkillTest, PolledSwitch)
{
    flip(1);
    attach_switch(false);
    wyn_rfkill_open(sc);
    EXPECT_FALSE(radio_off());
    wyn_rfkill_poll_enable(sc, 1);
    EXPECT_NE(sc->sc_flags & WYN_F_RFKILL_POLL, 0u);

    flip(0);
    pass(1990);
    EXPECT_FALSE(radio_off()) << "not before the poll";
    pass(20);
    EXPECT_TRUE(radio_off());

    flip(1);
    pass(500);
    flip(0);
    pass(2000);
    EXPECT_TRUE(radio_off()) << "an on-and-off between polls is never seen";

    wyn_rfkill_poll_enable(sc, 0);
    wyn_rfkill_poll_enable(sc, 0);
    EXPECT_EQ(sc->sc_flags & WYN_F_RFKILL_POLL, 0u);
    flip(1);
    pass(4000);
    EXPECT_TRUE(radio_off()) << "no poll once disabled";
    wyn_rfkill_poll_enable(sc, 1);
    EXPECT_FALSE(radio_off()) << "enabling polls at once";
}

// Interrupt mode: each change re-arms for the other level and is reported
// once; an interrupt at the level already reported does nothing.
TEST_F(RfkillTest, InterruptSwitch)
{
    flip(1);
    attach_switch(true);
    wyn_rfkill_open(sc);
    EXPECT_NE(sc->sc_imask & WYN_INT_GPIO, 0u);
    EXPECT_EQ(armed, 0) << "armed for the level that means off";

    EXPECT_EQ(wyn_rfkill_gpio_intr(sc), 0) << "nothing changed";
    flip(0);
    interrupt_pass();
    EXPECT_TRUE(radio_off());
    EXPECT_EQ(armed, 1);
    flip(1);
    interrupt_pass();
    EXPECT_FALSE(radio_off());
    EXPECT_EQ(armed, 0);
}

// A chip whose switch pin raises its own interrupt (the first GPIO bank):
// the polled service finds it pending when the switch moves to the armed
// level, and the deferred handler reports the change.
class RfkillChipTest : public RfkillTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        sim_htc_set_reg_hook(target, nullptr, nullptr);
        sim_chip_destroy(chip);
        sim_chip_config cc;
        cc.mac_version = 320;
        chip = sim_chip_create(cc);
        sim_eeprom_opts sp;
        sp.layout = 1;
        sim_chip_load_eeprom(chip, sim_eeprom_build(sp));
        sim_htc_set_reg_hook(target, &LmacTest::reg_hook, chip);
        ASSERT_EQ(attach(), 0);
        sc->sc_flags &= ~WYN_F_INVALID; // as the open leaves it
        self() = this;
    }
    // One poll of the adapter's timer: true when the service found the
    // GPIO interrupt and the deferred handler ran.
    bool poll()
    {
        if (wyn_intr(sc) != 1)
            return false;
        wyn_handle_intr(sc);
        return true;
    }
};

TEST_F(RfkillChipTest, TheChipRaisesTheSwitchInterrupt)
{
    flip(1);
    attach_switch(true);
    wyn_rfkill_open(sc);
    ASSERT_EQ(armed, 0);
    EXPECT_FALSE(poll()) << "the switch is on";
    flip(0);
    EXPECT_TRUE(poll());
    EXPECT_TRUE(radio_off());
    EXPECT_EQ(armed, 1);
    EXPECT_FALSE(poll()) << "re-armed for the switch going on";
    flip(1);
    EXPECT_TRUE(poll());
    EXPECT_FALSE(radio_off());
    EXPECT_EQ(armed, 0);
    EXPECT_FALSE(poll());
}

// Two changes before the deferred handler runs: what is reported at last,
// and the level the interrupt waits for, follow the switch.
TEST_F(RfkillTest, TwoQuickFlips)
{
    flip(1);
    attach_switch(true);
    wyn_rfkill_open(sc);
    flip(0);
    EXPECT_EQ(wyn_intr_decode(sc, WYN_INT_GPIO), 1);
    flip(1);
    wyn_intr_decode(sc, WYN_INT_GPIO);
    wyn_rfkill_report_pending(sc);
    EXPECT_FALSE(radio_off()) << "the switch is on";
    EXPECT_EQ(armed, 0) << "waiting for the switch to go off";

    flip(0);
    interrupt_pass();
    EXPECT_TRUE(radio_off());
    EXPECT_EQ(armed, 1);
}

// The first open never waits; a later one with the switch reading on while
// the device says off re-reads for at most a second.
TEST_F(RfkillTest, DebounceAtOpen)
{
    flip(0);
    attach_switch(false);
    sc->sc_reg_parm.rfkill_debounce = 1;
    ULONGLONG t0 = plat_clock_now_us();
    wyn_rfkill_open(sc);
    EXPECT_LT(plat_clock_now_us() - t0, 100000u) << "the first open";
    EXPECT_TRUE(radio_off());
    flip(1);
    t0 = plat_clock_now_us();
    wyn_rfkill_open(sc);
    EXPECT_GE(plat_clock_now_us() - t0, 1000000u);
    EXPECT_LT(plat_clock_now_us() - t0, 1100000u);
    EXPECT_FALSE(radio_off());
}

} // namespace
