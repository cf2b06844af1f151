// The legacy family's interrupt mask translation, pending-interrupt decode,
// GPIO, LED bits, power modes and wake on WLAN against the register file and
// its write log: the register images the device features will program.
#include "tessel_fixture.h"

namespace {

TEST_F(TesselTest, InterruptMaskTranslation)
{
    up();
    // WH_INT_TX turns into transmit bits only as far as these words are nonzero. Two are set here
    // and give bits 6 and 7; GlobalEnableBracketsTheMaskWrite leaves them alone, and the same
    // request writes 0 to 0xa0.
    h->txq_intr_masks[0] = 1;
    h->txq_intr_masks[2] = 4;
    struct {
        ULONG mask;
        ULONG imr;      // 0x00a0
        ULONG s2_bits;  // bits of 0x00ac among 24-30
    } cases[] = {
        {WH_INT_RX, 0x7, 0},
        {WH_INT_TX, (1u << 6) | (1u << 7), 0},
        {0x20, 0x20, 0},
        {WH_INT_GPIO, 0x01000000, 0},
        {0x40000000, 1u << 19, 0},
        {0x00200000, 1u << 23, 1u << 24},
        {0x00400000 | 0x04000000, 1u << 23, (1u << 29) | (1u << 30)},
        {0x00800000 | 0x02000000, 1u << 23, (1u << 26) | (1u << 25)},
        {0x0107d8be, 0x0107d8be, 0},
    };
    // Presets every bit but 27 and 31, so that stale cause bits have to be cleared and the low 24
    // bits kept. For mask 0x00200000 the result is 0x00ffffff | 1 << 24 = 0x01ffffff.
    sim_tessel_set_reg(chip, 0xac, 0x77ffffff);
    for (auto &c : cases) {
        h->ops.wh_set_interrupts(h, c.mask, 0);
        EXPECT_EQ(sim_tessel_reg(chip, 0xa0), c.imr) << std::hex << c.mask;
        EXPECT_EQ(sim_tessel_reg(chip, 0xac), (0x77ffffffu & 0x88ffffffu) | c.s2_bits) << std::hex << c.mask;
        // The caller's own mask comes back, not the register image, which has merged several
        // causes into one bit.
        EXPECT_EQ(h->ops.wh_get_interrupts(h), c.mask);
    }
}

TEST_F(TesselTest, GlobalEnableBracketsTheMaskWrite)
{
    up();
    EXPECT_EQ(h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_RX, 0), 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x24), 1u);
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_TX, 0), WH_INT_GLOBAL | WH_INT_RX);
    // Interrupts go off at 0x24 before either mask register changes and come on again last, so
    // none can fire on a half-written mask. The call returns the mask it replaced.
    const log_t expect = {{0x24, 0}, {0xa0, 0}, {0xac, 0}, {0x24, 1}};
    EXPECT_EQ(writes(), expect);
    // The skip flag programs nothing and hands back the stored mask.
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_set_interrupts(h, WH_INT_RX, 1), WH_INT_GLOBAL | WH_INT_TX);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(h->ops.wh_get_interrupts(h), WH_INT_GLOBAL | WH_INT_TX);
}

TEST_F(TesselTest, PendingInterruptsDecode)
{
    up();
    ULONG set = 0;
    // Queue 9's word alone shows as status bit 7: the transmit bit, and bit 7 passed through.
    sim_tessel_raise(chip, 0x88, 0x00000200);
    EXPECT_EQ(h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0), 1);
    // Bit 9 of the word at 0x88 is queue 9, hence the bitmap 0x200. The decode also acknowledges:
    // the queue word reads zero afterwards.
    EXPECT_EQ(set, WH_INT_TX | 0x80);
    EXPECT_EQ(h->txq_intr_bitmap, 0x200u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x88), 0u);
    // Queues 0 (both halves) and 1: bits 6 and 8, neither passed through.
    sim_tessel_raise(chip, 0x84, 0x00030001);
    EXPECT_EQ(h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0), 1);
    // The result is assigned on each call, not merged: the 0x80 of the previous decode is gone.
    EXPECT_EQ(set, WH_INT_TX);
    // The queue bitmap does accumulate: 0x200 from before, queue 0 from the low half, queues 0 and
    // 1 from the high half, together 0x203.
    EXPECT_EQ(h->txq_intr_bitmap, 0x203u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x84), 0u);
    EXPECT_EQ(sim_tessel_read(chip, 0x80), 0u);
    // Receive, bit 19 and the secondary status 2.
    sim_tessel_raise(chip, 0x8c, (1u << 24) | (1u << 30));
    sim_tessel_raise(chip, 0x80, (1u << 19) | 1u | (1u << 5));
    EXPECT_EQ(h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0), 1);
    EXPECT_EQ(set, WH_INT_RX | 0x20 | 0x40000000 | 0x00200000 | 0x04000000);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8c), 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80), 0u);
    // The skip flag does nothing.
    sim_tessel_raise(chip, 0x80, 1);
    sim_tessel_clear_log(chip);
    // A preset value shows that the skipped call leaves the output alone.
    set = 0x55;
    EXPECT_EQ(h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 1), 0);
    EXPECT_EQ(set, 0x55u);
    EXPECT_TRUE(writes().empty());
    // A removed chip reads all ones: nothing is reported.
    sim_tessel_set_gone(chip, true);
    EXPECT_EQ(h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0), 0);
    // Unlike the skipped call, this one clears the output. Taken as a real status, all ones would
    // report every cause at once.
    EXPECT_EQ(set, 0u);
    sim_tessel_set_gone(chip, false);
}

TEST_F(TesselTest, InterruptPendingRegister)
{
    up();
    EXPECT_EQ(h->ops.wh_is_interrupt_pending(h), 0);
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_RX, 0);
    // Bit 0 is one of the three bits (0x7) that WH_INT_RX enables, so with the global enable on
    // the cause counts as pending.
    sim_tessel_raise(chip, 0x80, 1);
    EXPECT_EQ(h->ops.wh_is_interrupt_pending(h), 1);
}

TEST_F(TesselTest, GpioLines)
{
    up();
    sim_tessel_set_reg(chip, 0x4014, 0);
    EXPECT_EQ(h->ops.wh_gpio_cfg_output(h, 2, 0), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4014), 0x30u);
    EXPECT_EQ(h->ops.wh_gpio_cfg_output(h, 3, 1), 0);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4014), 0x30u);
    EXPECT_EQ(h->ops.wh_gpio_cfg_input(h, 2), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4014), 0u);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 5, 3), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4018), 0x20u);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 5, 0), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4018), 0u);
    for (ULONG line = 0; line < 6; line++)
        sim_tessel_set_gpio_input(chip, line, 1);
    EXPECT_EQ(h->ops.wh_gpio_get(h, 0), 1u);
    EXPECT_EQ(h->ops.wh_gpio_get(h, 4), 0u); // not reported
    EXPECT_EQ(h->ops.wh_gpio_get(h, 5), 1u);
    // A line out of range gives all ones, which cannot be mistaken for a level of 0 or 1.
    EXPECT_EQ(h->ops.wh_gpio_get(h, 6), 0xffffffffu);
    // Lines the chip lacks change nothing.
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 31, 1), 0);
    EXPECT_EQ(h->ops.wh_gpio_cfg_output(h, 16, 0), 0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(TesselTest, GpioInterruptAndRadioKillArming)
{
    sim_tessel_ee_opts o;
    o.rfkill = true;
    o.rfkill_word = (1u << 1) | (3u << 2); // polarity 1 on line 3
    up({}, o);
    sim_tessel_set_reg(chip, 0x4014, 0x1f0c0);
    h->ops.wh_set_interrupts(h, WH_INT_RX, 0);
    h->ops.wh_gpio_set_intr(h, 3, 0);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4014), 0x0b000u);
    // Arming a line adds the GPIO interrupt to the stored mask, so the caller need not enable it
    // separately.
    EXPECT_EQ(h->ops.wh_get_interrupts(h), WH_INT_RX | WH_INT_GPIO);
    EXPECT_EQ(sim_tessel_reg(chip, 0xa0) & WH_INT_GPIO, WH_INT_GPIO);

    wh_tessel_arm_rfkill(h); // first time: the level is the polarity
    EXPECT_EQ(sim_tessel_reg(chip, 0x4014), 0x1b000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9800) & (1u << 13), 1u << 13);
    // Arming picks the level the switch does not have now. With the input at 1 the level bit
    // becomes 0 (0xb000); with the input back at 0 it becomes 1 (0x1b000).
    sim_tessel_set_gpio_input(chip, 3, 1); // switch at the polarity: fire on the next change
    wh_tessel_arm_rfkill(h);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4014), 0x0b000u);
    sim_tessel_set_gpio_input(chip, 3, 0);
    wh_tessel_arm_rfkill(h);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4014), 0x1b000u);
}

// The armed radio-kill line raises the GPIO interrupt while the switch is
// at the armed level; re-arming after the change waits for the next one.
TEST_F(TesselTest, RadioKillInterruptFollowsTheSwitch)
{
    sim_tessel_ee_opts o;
    o.rfkill = true;
    o.rfkill_word = (1u << 1) | (3u << 2); // polarity 1 on line 3
    up({}, o);
    // Decodes only when something is pending, and the decode acknowledges it. A second true result
    // therefore comes from the line still being at its level, not from a leftover status bit.
    auto pending = [&] {
        ULONG set = 0;
        const int any = h->ops.wh_is_interrupt_pending(h);
        if (any)
            h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0);
        return any && (set & WH_INT_GPIO);
    };
    // Only the global enable is set here; the GPIO bit joins the mask when the line is armed.
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL, 0);
    sim_tessel_set_gpio_input(chip, 3, 0);
    wh_tessel_arm_rfkill(h); // the first time for the polarity
    EXPECT_FALSE(pending()) << "the switch is away from the armed level";
    sim_tessel_set_gpio_input(chip, 3, 1);
    EXPECT_TRUE(pending());
    EXPECT_TRUE(pending()) << "the level holds: so does the interrupt";
    wh_tessel_arm_rfkill(h);
    EXPECT_FALSE(pending()) << "armed for the next change";
    sim_tessel_set_gpio_input(chip, 3, 0);
    EXPECT_TRUE(pending());
    // Setting the mask replaces it whole, so the GPIO bit that arming added is lost although the
    // switch is still at the armed level.
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL, 0);
    EXPECT_FALSE(pending()) << "the GPIO interrupt masked";
}

TEST_F(TesselTest, RadioKillLineTheChipLacksIsNotArmed)
{
    sim_tessel_ee_opts o;
    o.rfkill = true;
    // Puts 40 in the line field, which starts at bit 2. The line is checked before anything is
    // written, so even bit 13 of 0x9800 stays untouched.
    o.rfkill_word = 40u << 2;
    up({}, o);
    wh_tessel_arm_rfkill(h);
    EXPECT_TRUE(writes().empty());
}

TEST_F(TesselTest, LedStateForEveryStateTheLedEngineWrites)
{
    up();
    const ULONG expect[9] = {0, 1, 1, 1, 1, 2, 2, 0, 0};
    for (ULONG s = 0; s < 9; s++) {
        // Both bits of the state field (5-6) start out set, so each state also has to clear what
        // it does not use. State 5 gives 2 << 5 | 0x4 = 0x44, and bit 2 survives throughout.
        sim_tessel_set_reg(chip, 0x4010, 0x60 | 0x4);
        h->ops.wh_set_led_state(h, s);
        EXPECT_EQ(sim_tessel_reg(chip, 0x4010), (expect[s] << 5) | 0x4) << "state " << s;
    }
}

TEST_F(TesselTest, LedControlBits)
{
    up();
    sim_tessel_set_reg(chip, 0x4010, 0);
    // Only the low byte of the argument counts. Off clears bit 17 but still sets bit 19; bit 18
    // belongs to wh_set_led_ctl_b, and neither call disturbs the other's bit.
    h->ops.wh_set_led_ctl_a(h, 0x100); // low byte zero: off
    EXPECT_EQ(sim_tessel_reg(chip, 0x4010), 1u << 19);
    h->ops.wh_set_led_ctl_a(h, 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4010), (1u << 17) | (1u << 19));
    h->ops.wh_set_led_ctl_b(h, 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4010), (1u << 17) | (1u << 18) | (1u << 19));
    h->ops.wh_set_led_ctl_a(h, 0);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4010), (1u << 18) | (1u << 19));
}

// The GPIO and LED registers are written once per call, in call order,
// each write keeping the bits of the others.
TEST_F(TesselTest, GpioAndLedWriteLogInOrder)
{
    up();
    sim_tessel_set_reg(chip, 0x4014, 0);
    sim_tessel_set_reg(chip, 0x4018, 0);
    sim_tessel_set_reg(chip, 0x4010, 0x4);
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_gpio_cfg_output(h, 2, 0), 1);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 2, 1), 1);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 5, 1), 1);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 2, 0), 1);
    EXPECT_EQ(h->ops.wh_gpio_cfg_input(h, 2), 1);
    h->ops.wh_set_led_state(h, 5);
    h->ops.wh_set_led_ctl_a(h, 1);
    h->ops.wh_set_led_ctl_b(h, 1);
    h->ops.wh_set_led_ctl_a(h, 0);
    // The chip's EEPROM-size field (bits 3-4) reads back and is written with the rest.
    const ULONG led = (2u << 5) | (2u << 3) | 0x4;
    const log_t want = {
        {0x4014, 0x30},
        {0x4018, 0x04},
        {0x4018, 0x24},
        {0x4018, 0x20},
        {0x4014, 0x00},
        {0x4010, led},
        {0x4010, led | (1u << 17) | (1u << 19)},
        {0x4010, led | (1u << 17) | (1u << 18) | (1u << 19)},
        {0x4010, led | (1u << 18) | (1u << 19)},
    };
    EXPECT_EQ(writes(), want);
}

TEST_F(TesselTest, PowerModes)
{
    up();
    // The mode goes into bits 16-17 of 0x4004, so 2 gives 0x20000. Bit 18 of 0x8004 is set for
    // sleep and cleared again on waking.
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 2, 1), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4004) & 0x30000, 0x20000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8004) & (1u << 18), 1u << 18);
    EXPECT_EQ(h->power_mode, 2u);
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 1, 1), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4004) & 0x30000, 0x10000u);
    EXPECT_EQ(h->full_sleep, 1u);
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 0, 1), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4004) & 0x30000, 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8004) & (1u << 18), 0u);
    // Mode 3 is refused and the stored mode stays.
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 3, 1), 0);
    EXPECT_EQ(h->power_mode, 0u);
    // Without programming the chip only the station power-save bit moves.
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 2, 0), 1);
    EXPECT_TRUE(writes_in(0x4004, 0x4004).empty());
}

TEST_F(TesselTest, FailedWakeKeepsTheChipsRealMode)
{
    up();
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 1, 1), 1);
    sim_tessel_set_never_wakes(chip, true);
    // Without this the write that put the chip to sleep would be counted among the wake requests.
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 0, 1), 0);
    EXPECT_EQ(h->power_mode, 1u);
    // The wake request went out 41 times: once, then after each of 40 checks.
    EXPECT_EQ(writes_in(0x4004, 0x4004).size(), 41u);
    // The station power-save bit must still match a sleeping chip after the failed wake.
    EXPECT_EQ(sim_tessel_reg(chip, 0x8004) & (1u << 18), 1u << 18);
    sim_tessel_set_never_wakes(chip, false);
}

TEST_F(TesselTest, WakeOnWlanPatternsEnableAndWakeUp)
{
    up();
    UCHAR pattern[256], mask[32];
    for (int i = 0; i < 256; i++)
        pattern[i] = static_cast<UCHAR>(i);
    for (int i = 0; i < 32; i++)
        mask[i] = static_cast<UCHAR>(0xf0 + (i & 0xf));
    // Pattern 0 is already enabled. Adding pattern 5 gives 0x01 | 1 << 5 = 0x21, and the upper
    // byte is not carried over.
    sim_tessel_set_reg(chip, 0x8154, 0xff01);
    h->ops.wh_wow_apply_pattern(h, pattern, mask, 5, 256);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8154), 0x21u);
    // 256 bytes make 64 little-endian words, so bytes 0-3 become 0x03020100. Slot 5 begins at
    // 0x7104 + 5 * 0x100 = 0x7604 and ends 63 words later at 0x7700.
    const auto pw = writes_in(0x7104, 0x7bff);
    ASSERT_EQ(pw.size(), 64u);
    EXPECT_EQ(pw.front(), (std::pair<ULONG, ULONG>{0x7604, 0x03020100}));
    EXPECT_EQ(pw.back(), (std::pair<ULONG, ULONG>{0x7700, 0xfffefdfc}));
    // One mask bit per pattern byte: 32 bytes, eight words. They begin at 0x7c00 + 5 * 0x20 =
    // 0x7ca0, and the last word holds mask bytes 28-31.
    const auto mw = writes_in(0x7c00, 0x7cff);
    ASSERT_EQ(mw.size(), 8u);
    EXPECT_EQ(mw.front().first, 0x7ca0u);
    EXPECT_EQ(mw.back(), (std::pair<ULONG, ULONG>{0x7cbc, 0xfffefdfc}));
    sim_tessel_clear_log(chip);
    h->ops.wh_wow_apply_pattern(h, pattern, mask, 6, 256);
    EXPECT_TRUE(writes().empty());

    const UCHAR bssid[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    // The address set here must turn up in the words below: 0xccbbaa02 and 0xeedd are its bytes in
    // little-endian order, and they appear twice.
    h->ops.wh_write_associd(h, bssid, 0x4001);
    sim_tessel_set_reg(chip, 0x4068, 0x100);
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_wow_enable(h, 2, 0, 0, 0), TRUE);
    const log_t expect = {
        {0x8164, 0}, {0x8188, 0}, {0x818c, 0}, {0x8160, 0xff},
        {0x7000, 0x023f001c}, {0x7004, 0}, {0x7008, 0x0007ffff}, {0x700c, 13}, {0x7010, 0x003c0148},
        {0x7014, 0xccbbaa02}, {0x7018, 0x5402eedd}, {0x701c, 0x01000053}, {0x7020, 0xccbbaa02},
        {0x7024, 0xeedd}, {0x8150, 1}, {0x4018, 0}, {0x4014, 0xf}, {0x4018, 1},
        {0x4068, 0x540}, {0x4068, 0x500}, {0x4068, 0x590},
    };
    EXPECT_EQ(writes(), expect);

    sim_tessel_set_wake_status(chip, 0x24);
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_wow_wake_up(h, 0), 0x24u);
    const log_t wake = {{0x4018, 0}, {0x4014, 0xf}, {0x4018, 2}, {0x4068, 0x5d0}, {0x4068, 0x590}};
    EXPECT_EQ(writes(), wake);
}

} // namespace
