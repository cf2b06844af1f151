// Interrupts, power modes, beacon and generic timers, GPIO and the
// PA-calibration tick against the simulated chip's cause and status registers.
#include "tests/hal/hal_fixture.h"

namespace {

// Drives the interrupt, power, timer, GPIO and calibration operations of an attached hardware
// layer and checks the results in the simulated chip's registers and write log. Most tests are
// tables: a row sets up registers or arguments, one operation runs, and the registers are
// compared. Causes are planted in the chip, then found by the pending check and translated by the
// decode into WH_INT bits. Rows that share a chip must clear what the previous row left, while
// rows that need another MAC version attach with up() and finish with down(). The write log is
// cleared just before the step whose writes are counted.
class HalIntrTest : public HalTest {
protected:
    void quiet_causes()
    {
        for (ULONG r : {0x4038, 0x4028, 0x80, 0x8c, 0x98, 0x84, 0x88})
            sim_chip_set_reg(chip, r, 0);
    }
};

// The asynchronous cause at 0x4038 is looked at first, then the synchronous one at 0x4028. All
// ones is what a chip that no longer answers returns, so it is not taken as a cause in either
// register.
TEST_F(HalIntrTest, PendingCheck)
{
    up();
    // The MAC's causes reach the host interface only with interrupts on.
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL, 0);
    struct row {
        const char *what;
        ULONG async, sync, primary;
        int pending;
    } rows[] = {
        {"nothing", 0, 0, 0, 0},
        {"a synchronous cause", 0, 0x20, 0, 1},
        {"asynchronous all ones falls through to the synchronous cause", 0xffffffff, 0x20, 0, 1},
        {"asynchronous all ones, nothing synchronous", 0xffffffff, 0, 0, 0},
        {"the MAC's status shows as asynchronous bit 1", 0, 0, 0x1, 1},
        {"a GPIO pin", 1u << 18, 0, 0, 1},
        {"synchronous all ones", 0, 0xffffffff, 0, 0},
        {"a synchronous bit outside the causes", 0, 0x1, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Zeroes the cause registers, since a cause left by the previous row would make this one
        // look pending.
        quiet_causes();
        sim_chip_set_reg(chip, 0x4038, r.async);
        sim_chip_set_reg(chip, 0x4028, r.sync);
        sim_chip_set_reg(chip, 0x80, r.primary);
        EXPECT_EQ(h->ops.wh_is_interrupt_pending(h), r.pending);
    }
}

// A read of all ones must not be decoded, because each bit would look like a cause. The planted
// host-interface reset cause makes a mistake visible: acting on it would write to the chip.
TEST_F(HalIntrTest, DecodeWithTheChipGone)
{
    up();
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_RX | WH_INT_TX, 0);
    struct row {
        const char *what;
        bool gone;
        ULONG primary;
    } rows[] = {{"every register reads all ones", true, 0}, {"the primary status reads all ones", false, 0xffffffff}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        quiet_causes();
        sim_chip_raise(chip, 0x4028, 1u << 12); // would reset the host interface
        sim_chip_set_reg(chip, 0x80, r.primary);
        // The chip goes away only after the causes are planted.
        sim_chip_set_gone(chip, r.gone);
        sim_chip_clear_log(chip);
        h->ops.wh_is_interrupt_pending(h);
        // Starts nonzero so that the zero expected below proves the decode cleared it.
        ULONG set = 0x1234;
        EXPECT_EQ(h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0), 0);
        EXPECT_EQ(set, 0u);
        EXPECT_TRUE(sim_chip_writes(chip).empty()) << "nothing acknowledged, no host-interface reset";
        // Brings the chip back for the next row's setup and for the detach in TearDown.
        sim_chip_set_gone(chip, false);
    }
}

// Each row raises one cause and expects its WH_INT bits, the cause acknowledged in the chip and,
// for the host-interface reset alone, a pulse on 0x4000.
TEST_F(HalIntrTest, DecodeCauses)
{
    up();
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_RX | WH_INT_TX | WH_INT_GENTIMER | 0x200000, 0);
    struct row {
        const char *what;
        ULONG reg, bits;
        int ack;
        ULONG want;
    } rows[] = {
        {"receive", 0x80, 0x1, 0, WH_INT_RX},
        {"receive, second source", 0x80, 0x4, 0, WH_INT_RX | 0x4},
        {"transmit: queues in both halves of 0x84", 0x84, 0x00050003, 0, WH_INT_TX},
        {"generic timer", 0x98, 0x00800080, 0, WH_INT_GENTIMER},
        {"TIM timer bit of the timer status", 0x98, 0x10, 0, WH_INT_TIM_TIMER},
        {"secondary bit 24", 0x8c, 1u << 24, 0, 0x200000},
        {"host-interface reset", 0x4028, 1u << 12, 0, WH_INT_HOST_IF_RESET},
        {"asynchronous GPIO", 0x4038, 1u << 18, 0, WH_INT_GPIO},
        {"asynchronous GPIO, acknowledged instead", 0x4038, 1u << 18, 1, 0},
        {"synchronous GPIO", 0x4028, 1u << 19, 0, WH_INT_GPIO},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        quiet_causes();
        sim_chip_raise(chip, r.reg, r.bits);
        sim_chip_clear_log(chip);
        // Cleared per row so that the bitmap shows only the queues reported by this decode.
        h->txq_intr_bitmap = 0;
        ASSERT_EQ(h->ops.wh_is_interrupt_pending(h), 1);
        ULONG set = 0;
        // The decode returns 1 even in the row that acknowledges the asynchronous GPIO cause and
        // reports no bits, so callers must look at the set as well as the result.
        EXPECT_EQ(h->ops.wh_get_pending_interrupts(h, &set, 0, 0, r.ack), 1);
        EXPECT_EQ(set, r.want);
        // An asynchronous cause is written back only with the acknowledge flag.
        bool acked = !(r.reg == 0x4038 && !r.ack);
        EXPECT_EQ(sim_chip_reg(chip, r.reg), acked ? 0u : r.bits);
        EXPECT_EQ(sim_chip_read(chip, 0x4038) & 2, 0u) << "nothing left in the primary status";
        if (r.reg == 0x84) {
            // The two halves of 0x84 are combined: 0x0003 in the low half and 0x0005 in the high
            // half give queues 0, 1 and 2, which is 0x7.
            EXPECT_EQ(h->txq_intr_bitmap, 0x7u);
        }
        if (r.reg == 0x98 && r.bits == 0x00800080) {
            ULONG trig = 0, thr = 0;
            h->ops.wh_gen_timer_get_intr(h, &trig, &thr);
            // Timer 7 shows up twice in 0x00800080: bit 7 in the low half is its trigger and bit
            // 23, which is 16 + 7, its threshold. Each half is reported separately as 0x80.
            EXPECT_EQ(trig, 0x80u);
            EXPECT_EQ(thr, 0x80u);
        }
        if (r.want == WH_INT_HOST_IF_RESET) {
            // The reset bit has to be set and then released, in that order.
            EXPECT_EQ(values_written(0x4000), (std::vector<ULONG>{0x100, 0}));
        } else {
            EXPECT_EQ(writes_to(0x4000), 0u);
        }
    }
    // Nothing pending: nothing decoded.
    quiet_causes();
    ULONG set = 0x55;
    EXPECT_EQ(h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0), 0);
    EXPECT_EQ(set, 0u);
}

// wh_set_interrupts returns the previous set, so the first call gives 0 and the later one gives
// the set installed here.
TEST_F(HalIntrTest, InterruptMasks)
{
    up();
    ULONG set = WH_INT_GLOBAL | WH_INT_RX | WH_INT_TX | WH_INT_GENTIMER | 0x400000;
    // Transmit interrupts are enabled per queue. Without a queue in these masks the WH_INT_TX bit
    // would have nothing to turn on in 0xa0.
    h->txq_intr_masks[0] = 1;
    h->txq_intr_masks[3] = 8;
    EXPECT_EQ(h->ops.wh_set_interrupts(h, set, 0), 0u);
    EXPECT_EQ(h->ops.wh_get_interrupts(h), set);
    // Receive 7 and 0x10000000 (no bit 5 in word 2), transmit 0x40 and 0x400,
    // the generic timer, and the secondary summary bit.
    EXPECT_EQ(sim_chip_reg(chip, 0xa0), 0x7u | 0x40 | 0x400 | 0x10000000 | 0x800000);
    // Only bits outside 0x883fffff are compared, which leaves bit 29 as the one expected here.
    EXPECT_EQ(sim_chip_reg(chip, 0xac) & ~0x883fffffu, 1u << 29);
    EXPECT_EQ(sim_chip_reg(chip, 0x24), 1u);
    EXPECT_EQ(sim_chip_reg(chip, 0x403c), 2u);
    EXPECT_EQ(sim_chip_reg(chip, 0x402c), 0x23f60u);

    // Without bit 31 the global enable, once turned off, stays off.
    sim_chip_clear_log(chip);
    EXPECT_EQ(h->ops.wh_set_interrupts(h, WH_INT_RX, 0), set);
    EXPECT_EQ(values_written(0x24), (std::vector<ULONG>{0}));
    EXPECT_EQ(sim_chip_reg(chip, 0x403c), 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0xa0), 0x10000007u);

    // GPIO pins enabled for interrupts join the host-interface masks.
    EXPECT_EQ(h->ops.wh_gpio_set_intr == &wh_gpio_set_intr, false) << "second bank on 128";
    // Called directly because this version's operation table holds the second bank's member
    // instead. Pin 2 becomes bit 2 of the mask, which is 4.
    wh_gpio_set_intr(h, 2, 0);
    EXPECT_EQ(h->gpio_intr_mask, 4u);
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_GPIO, 0);
    // Host-interface GPIO bits start at 18, so the mask 4 adds 0x100000 and the register reads
    // 0x100002.
    EXPECT_EQ(sim_chip_reg(chip, 0x403c), (4u << 18) | 2);
    EXPECT_EQ(sim_chip_reg(chip, 0x4034), (4u << 18) | 0x23f60);
    // Keeping the MAC's masks leaves 0xa0 and the global enable alone.
    sim_chip_clear_log(chip);
    h->ops.wh_set_interrupts(h, 0, 1);
    EXPECT_EQ(writes_to(0xa0) + writes_to(0x24), 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x403c), 0u);
}

// The steps run in order and build on each other: both sleep modes are entered from awake and left
// again. The mode number and the chip's status differ, so mode 2 reads back as 3, mode 0 as 2 and
// mode 1 as 1.
TEST_F(HalIntrTest, PowerModesThroughAWakeSleepCycle)
{
    up();
    struct step {
        ULONG mode;
        int result;
        ULONG status; // 0x7044 bits 0-3
        bool ps_bit;  // 0x8004 bit 18
    } steps[] = {{2, 1, 3, true}, {0, 1, 2, false}, {1, 1, 1, true}, {0, 1, 2, false}};
    for (const step &s : steps) {
        SCOPED_TRACE(s.mode);
        sim_chip_clear_log(chip);
        ULONG cmds = link.ps_cmds;
        EXPECT_EQ(h->ops.wh_set_power_mode(h, s.mode, 1), s.result);
        EXPECT_EQ(sim_chip_read(chip, 0x7044) & 0xf, s.status);
        EXPECT_EQ((sim_chip_reg(chip, 0x8004) >> 18) & 1, s.ps_bit ? 1u : 0u);
        EXPECT_EQ(h->power_mode, s.mode);
        // Each change sends exactly one power-state command, which carries the mode itself.
        EXPECT_EQ(link.ps_cmds, cmds + 1);
        EXPECT_EQ(link.last_ps, s.mode);
        if (s.mode == 2) {
            EXPECT_EQ(values_written(0x704c), (std::vector<ULONG>{2})) << "exactly 2";
        }
    }
    EXPECT_EQ(h->has_slept, 1u);
    // An unknown mode is refused and the recorded mode stays at 0, where the last step left it.
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 3, 1), 0);
    EXPECT_EQ(h->power_mode, 0u);

    // A chip that never wakes: the failure is returned and no power state is sent.
    ASSERT_EQ(h->ops.wh_set_power_mode(h, 2, 1), 1);
    sim_chip_set_power_fault(chip, false, true);
    sim_chip_clear_log(chip);
    ULONG cmds = link.ps_cmds;
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 0, 1), 0);
    EXPECT_EQ(link.ps_cmds, cmds);
    // The recorded mode still says asleep, matching the chip, since the change did not happen.
    EXPECT_EQ(h->power_mode, 2u);
    EXPECT_EQ(writes_to(0x704c), 0u + 201) << "the first wake and 200 retries";
    // Takes the fault away before TearDown detaches from this chip.
    sim_chip_set_power_fault(chip, false, false);
}

// The timers count in eighths of a beacon time unit, in microseconds 1024 / 8 = 128. An interval
// of 100 thus becomes 100 * 128 = 12800, and the two earlier alarms fall at 12288 and 2560. Modes
// 1 and 10 put these alarms out of the way with large constants, and mode 2 leaves the beacon
// timer registers alone.
TEST_F(HalIntrTest, BeaconTimers)
{
    up();
    struct row {
        ULONG opmode;
        ULONG enable;
        ULONG t8204, t8208;
    } rows[] = {
        {6, 7, 12800 - 512, 12800 - 10240},
        {0, 7, 12800 - 512, 12800 - 10240},
        {1, 1, 0xffff, 0x7ffff},
        {10, 1, 0xffff, 0x7ffff},
        {2, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.opmode);
        // Zeroing first shows which registers a mode leaves untouched, as mode 2 does with 0x8200.
        for (ULONG reg : {0x8200, 0x8204, 0x8208, 0x8240, 0x30})
            sim_chip_set_reg(chip, reg, 0);
        h->ops.wh_beacon_init(h, 100, 100, r.opmode);
        EXPECT_EQ(sim_chip_reg(chip, 0x8200), r.enable ? 12800u : 0u);
        EXPECT_EQ(sim_chip_reg(chip, 0x8204), r.t8204);
        EXPECT_EQ(sim_chip_reg(chip, 0x8208), r.t8208);
        // The periods are written for each mode in the table, even the one that enables no timer.
        for (ULONG reg : {0x8220, 0x8224, 0x8228})
            EXPECT_EQ(sim_chip_reg(chip, reg), 12800u);
        EXPECT_EQ(sim_chip_reg(chip, 0x8240), r.enable);
        EXPECT_EQ(sim_chip_reg(chip, 0x30), r.opmode == 0 ? 0x800u : 0u);
    }
    // An interval with bit 24 resets the TSF.
    plat_clock_advance_us(5000);
    // The flag bit shares the word with the interval and must not leak into the period, which is
    // still 12800 afterwards. The clock was moved on first, so a TSF of zero has to come from the
    // reset.
    h->ops.wh_beacon_init(h, 100, 100 | (1u << 24), 6);
    EXPECT_EQ(h->ops.wh_get_tsf64(h), 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8220), 12800u);
}

// Times are given in units of 1024 microseconds, hence the shifts by 10, and wake-ups are set 3
// units early. In the first row the next beacon is 1000, so 0x8210 gets 997 << 10. A sleep of 500
// exceeds both periods and replaces them; they are then equal, and the wake-up moves to the DTIM
// at 1200, giving 1197 << 10.
TEST_F(HalIntrTest, StationBeaconTimers)
{
    up();
    struct row {
        const char *what;
        ULONG interval, dtim_period, sleep;
        ULONG b, p, e;
    } rows[] = {
        {"interval and DTIM period", 100, 300, 50, 100, 300, 1000},
        {"a longer sleep sets both periods", 100, 300, 500, 500, 500, 1200},
        {"equal periods wake at the DTIM", 200, 200, 0, 200, 200, 1200},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Seeds bits 1 and 2, which the call has to turn off: the final value 0x31 contains
        // neither.
        sim_chip_set_reg(chip, 0x8240, 0x6);
        // The surrounding ones must survive; only bits 8-15 take the value 10, giving 0xffff0aff.
        sim_chip_set_reg(chip, 0x8018, 0xffff00ff);
        // The extra 0x10000 lies above the interval's low 16 bits and must be dropped, so 0x10064
        // is programmed as 100.
        wyn_hal_sta_beacon_state bs{1000, 1200, r.interval | 0x10000, r.dtim_period, 10, r.sleep, 0x55, 0, 0, 0, 0};
        h->ops.wh_set_sta_beacon_timers(h, &bs);
        EXPECT_EQ(sim_chip_reg(chip, 0x8200), 1000u << 10);
        EXPECT_EQ(sim_chip_reg(chip, 0x8220), r.interval << 10) << "low 16 bits of the interval";
        EXPECT_EQ(sim_chip_reg(chip, 0x8018), 0xffff0affu);
        EXPECT_EQ(sim_chip_reg(chip, 0x8214), (1200u - 3) << 10);
        EXPECT_EQ(sim_chip_reg(chip, 0x8210), (r.e - 3) << 10);
        EXPECT_EQ(sim_chip_reg(chip, 0x8230), r.b << 10);
        EXPECT_EQ(sim_chip_reg(chip, 0x8234), r.p << 10);
        EXPECT_EQ(sim_chip_reg(chip, 0x80d4), 0x0a080000u);
        EXPECT_EQ(sim_chip_reg(chip, 0x80d8), 0x00200000u) << "no bit 5 in word 2";
        EXPECT_EQ(sim_chip_reg(chip, 0x8240), 0x31u);
        EXPECT_EQ(sim_chip_reg(chip, 0x813c), 0x55u);
    }
}

// Timers 7-15 are the largest range handed out, lowest index first, and -1 means none is left.
// Version 384 splits it: kind 0 gets only timer 7 and kind 1 gets 8-15. The other versions refuse
// kind 1.
TEST_F(HalIntrTest, GenericTimerAllocationPerMacVersion)
{
    struct row {
        ULONG version;
        std::vector<int> kind0, kind1; // allocations until -1
    } rows[] = {
        {64, {7, -1}, {-1}},
        {128, {7, 8, 9, 10, 11, 12, 13, 14, 15, -1}, {-1}},
        {384, {7, -1}, {8, 9, 10, 11, 12, 13, 14, 15, -1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        up(r.version, 1);
        for (int want : r.kind1)
            EXPECT_EQ(h->ops.wh_gen_timer_alloc(h, 1), want);
        // Checked after the kind 1 requests: on version 384 the flag is set and matches bit 0 of
        // 0x83a0 and bit 25 of 0x8020.
        EXPECT_EQ(h->tsf2_flag, r.version == 384 ? 1u : 0u);
        EXPECT_EQ(sim_chip_reg(chip, 0x83a0) & 1, h->tsf2_flag);
        EXPECT_EQ((sim_chip_reg(chip, 0x8020) >> 25) & 1, h->tsf2_flag);
        for (int want : r.kind0)
            EXPECT_EQ(h->ops.wh_gen_timer_alloc(h, 0), want);
        // The pool is empty at this point, so getting 7 back can only come from this free.
        h->ops.wh_gen_timer_free(h, 7);
        EXPECT_EQ(h->ops.wh_gen_timer_alloc(h, 0), 7) << "freed, then free again";
        down();
    }
}

// Timer 7 is controlled through 0x8240, while 8-15 use a second block that counts from zero. Timer
// 9 is entry 1 there: next time at 0x8180 + 4, period at 0x81a0 + 4 and enable bit 1 << 1.
TEST_F(HalIntrTest, GenericTimerRegisters)
{
    up();
    struct row {
        ULONG index, next_reg, period_reg, enable_reg, bit;
    } rows[] = {{7, 0x821c, 0x823c, 0x8240, 0x80}, {9, 0x8184, 0x81a4, 0x81c0, 0x2}, {15, 0x819c, 0x81bc, 0x81c0, 0x80}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.index);
        h->ops.wh_gen_timer_start(h, r.index, 1000 + r.index, 50);
        EXPECT_EQ(sim_chip_reg(chip, r.next_reg), 1000u + r.index);
        EXPECT_EQ(sim_chip_reg(chip, r.period_reg), 50u);
        EXPECT_TRUE(sim_chip_reg(chip, r.enable_reg) & r.bit);
        // Each timer owns two mask bits 16 apart, for example bits 9 and 25 for timer 9. Start
        // sets both and stop clears both.
        ULONG mask = (1u << r.index) | (1u << (r.index + 16));
        EXPECT_EQ(sim_chip_reg(chip, 0xb8) & mask, mask);
        h->ops.wh_gen_timer_stop(h, r.index);
        EXPECT_FALSE(sim_chip_reg(chip, r.enable_reg) & r.bit);
        EXPECT_EQ(sim_chip_reg(chip, 0xb8) & mask, 0u);
    }
    sim_chip_clear_log(chip);
    // Covers both edges of the range and values that would shift a 32-bit word too far.
    for (ULONG bad : {0u, 6u, 16u, 31u, 0xffffffffu}) {
        h->ops.wh_gen_timer_start(h, bad, 1, 1);
        h->ops.wh_gen_timer_stop(h, bad);
        h->ops.wh_gen_timer_free(h, bad);
    }
    EXPECT_TRUE(sim_chip_writes(chip).empty()) << "indices outside 7-15 are ignored";
    // 0xff80 is bits 7-15, all free: start takes no timer from the pool, and a bad free adds none.
    EXPECT_EQ(h->gen_timer_free_mask, 0xff80u);
}

TEST_F(HalIntrTest, GpioPinsAreRangeChecked)
{
    struct row {
        ULONG version;
        ULONG pins;
    } rows[] = {{320, 16}, {128, 16}, {64, 14}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        up(r.version, 1);
        EXPECT_EQ(h->caps.gpio_pins, r.pins);
        // Begins with the first pin past the end. From 32 on, a shift by the pin number would
        // exceed the 32-bit register, so the check has to come before any mask is built.
        for (ULONG pin : {r.pins, r.pins + 1, 31u, 32u, 1000u}) {
            // Each request goes through the operation table and also to the first bank's functions
            // directly, because version 128 uses other members in its table.
            EXPECT_EQ(h->ops.wh_gpio_cfg_input(h, pin), 0) << pin;
            EXPECT_EQ(h->ops.wh_gpio_cfg_output(h, pin, 0), 0) << pin;
            EXPECT_EQ(h->ops.wh_gpio_get(h, pin), 0xffffffffu) << pin;
            EXPECT_EQ(h->ops.wh_gpio_set(h, pin, 1), 0) << pin;
            h->ops.wh_gpio_set_intr(h, pin, 0);
            EXPECT_EQ(wh_gpio_cfg_mux_input(h, pin, 0), 0) << pin;
            EXPECT_EQ(wh_gpio_cfg_input(h, pin), 0) << pin;
            EXPECT_EQ(wh_gpio_set(h, pin, 1), 0) << pin;
            wh_gpio_set_intr(h, pin, 0);
        }
        // Interrupt bits sit at 18 + pin: pins 14 and 15 have none.
        wh_gpio_set_intr(h, 14, 0);
        EXPECT_TRUE(sim_chip_writes(chip).empty()) << "nothing written for a bad pin";
        // A good pin works on either bank.
        sim_chip_set_gpio_input(chip, 3, 1);
        EXPECT_EQ(h->ops.wh_gpio_get(h, 3), 1u);
        EXPECT_EQ(h->ops.wh_gpio_set(h, 3, 1), 1);
        down();
    }
}

// A pin armed for a level raises its cause while the switch is at that
// level, and stops once armed for the other or disarmed; the second bank
// has no interrupt (its member does nothing), so a chip that uses it never
// raises one.
TEST_F(HalIntrTest, GpioInterruptFollowsTheSwitchLevel)
{
    constexpr ULONG kPin = 5;
    const struct {
        ULONG version;
        bool fires;
    } rows[] = {{320, true}, {128, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.version);
        up(r.version, 1);
        // Runs the usual service order, check and then decode, and answers true only if the GPIO
        // bit is among the decoded causes, so another cause cannot pass for the switch.
        auto pending = [&] {
            ULONG set = 0;
            const int any = h->ops.wh_is_interrupt_pending(h);
            if (any)
                h->ops.wh_get_pending_interrupts(h, &set, 0, 0, 0);
            return any && (set & WH_INT_GPIO);
        };
        sim_chip_set_gpio_input(chip, kPin, 1);
        ASSERT_EQ(h->ops.wh_gpio_cfg_input(h, kPin), 1);
        h->ops.wh_gpio_set_intr(h, kPin, 0);
        // Comes after the pin is armed, because the host-interface masks are built from the pins
        // armed so far.
        h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_GPIO, 0);
        EXPECT_FALSE(pending()) << "the switch is not at the armed level";
        sim_chip_set_gpio_input(chip, kPin, 0);
        EXPECT_EQ(pending(), r.fires) << "the switch went to the armed level";
        // Asking again shows that decoding does not use up a level cause while the switch stays
        // put.
        EXPECT_EQ(pending(), r.fires) << "the level holds: so does the cause";
        h->ops.wh_gpio_set_intr(h, kPin, 1);
        EXPECT_FALSE(pending()) << "armed for the other level";
        sim_chip_set_gpio_input(chip, kPin, 1);
        EXPECT_EQ(pending(), r.fires);
        // The value 2 is neither level and turns the pin's interrupt off.
        h->ops.wh_gpio_set_intr(h, kPin, 2);
        EXPECT_FALSE(pending()) << "disarmed";
        down();
    }
}

// The second bank's GPIO registers are written once per call, in call
// order, each write keeping the other pins' bits (the level inverted).
TEST_F(HalIntrTest, SecondBankGpioWriteLogInOrder)
{
    up(128, 1);
    // All four low bits start set, so a write that lost another pin's bit would show in the log.
    sim_chip_set_reg(chip, 0x52000, 0xF);
    sim_chip_set_reg(chip, 0x52008, 0xF);
    sim_chip_clear_log(chip);
    EXPECT_EQ(h->ops.wh_gpio_cfg_output(h, 3, 0), 1);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 3, 1), 1);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 1, 1), 1);
    EXPECT_EQ(h->ops.wh_gpio_set(h, 3, 0), 1);
    EXPECT_EQ(h->ops.wh_gpio_cfg_input(h, 3), 1);
    // Pin 3 is bit 3. Making it an output clears the bit (0xF to 0x7), and driving it high clears
    // it in 0x52008 too. Pin 1 high then gives 0x5, pin 3 low sets its bit again for 0xD, and the
    // return to input restores 0xF.
    const std::vector<std::pair<ULONG, ULONG>> want = {
        {0x52000, 0x7}, {0x52008, 0x7}, {0x52008, 0x5}, {0x52008, 0xD}, {0x52000, 0xF},
    };
    EXPECT_EQ(sim_chip_writes(chip), want);
}

// On this version each pin has a 5-bit signal field, and bits 4-8 of 0x4060 need moving before pin
// 0's field is written. From 0x1f0 the move gives 0x3e0, and signal 1 makes it 0x3e1.
TEST_F(HalIntrTest, GpioOutputSelectOnOldChips)
{
    up(64, 1);
    sim_chip_set_reg(chip, 0x4060, 0x1f0);
    EXPECT_EQ(wh_gpio_cfg_output(h, 0, 1), 1);
    // Bits 4-8 moved up to 5-9 first; then pin 0's field gets signal 1.
    EXPECT_EQ(sim_chip_reg(chip, 0x4060), 0x3e1u);
    EXPECT_EQ(sim_chip_reg(chip, 0x404c) & 3, 3u);
    EXPECT_EQ(wh_gpio_cfg_output(h, 13, 3), 1);
    // Pin 13 uses the second 5-bit field of 0x4068, hence the shift by 5. The signal number is
    // translated before it is written.
    EXPECT_EQ(sim_chip_reg(chip, 0x4068), 5u << 5) << "signal 3 selects 5";
}

// The calibration state goes from 1 (requested) to 2 (running) to 0 (done). Work happens on every
// fourth tick, the three before it only count, which is why the later loops run four ticks at a
// time.
TEST_F(HalIntrTest, PaCalibrationTick)
{
    up();
    h->ops.wh_pa_cal_tick(h, 0); // idle: the driver-wide count starts over
    h->cfg.rssi_txpower_enable = 1;
    h->rssi_power_level = 2;
    h->pa_cal_due = 1;
    for (int i = 0; i < 3; i++)
        h->ops.wh_pa_cal_tick(h, 0);
    EXPECT_EQ(h->pa_cal_due, 1) << "counts to three first";
    h->ops.wh_pa_cal_tick(h, 0);
    EXPECT_EQ(h->pa_cal_due, 2);
    EXPECT_EQ(h->rssi_power_level, 0u);
    // Bit 25 set with no result in bits 1-8 stands for a calibration still running, so the state
    // must remain 2.
    sim_chip_set_reg(chip, 0xa270, 1u << 25);
    for (int i = 0; i < 4; i++)
        h->ops.wh_pa_cal_tick(h, 0);
    EXPECT_EQ(h->pa_cal_due, 2) << "bits 1-8 of 0xa270 still clear";
    // 0x4 lies within bits 1-8, so the next full round of ticks finishes: bit 25 is cleared and
    // the 0x4 stays.
    sim_chip_set_reg(chip, 0xa270, (1u << 25) | 0x4);
    for (int i = 0; i < 4; i++)
        h->ops.wh_pa_cal_tick(h, 0);
    EXPECT_EQ(h->pa_cal_due, 0);
    EXPECT_EQ(sim_chip_reg(chip, 0xa270), 0x4u);
    sim_chip_clear_log(chip);
    // Eight ticks span two full rounds, enough to show that the finished state starts nothing new.
    for (int i = 0; i < 8; i++)
        h->ops.wh_pa_cal_tick(h, 0);
    EXPECT_TRUE(sim_chip_writes(chip).empty()) << "idle";
}

} // namespace
