// MAC/PCU operations against the simulated chip: identity, TSF, counters,
// slot time and ACK time-out, LED bits, chain masks, receive thresholds and
// the receive workarounds.
#include "tests/hal/hal_fixture.h"

namespace {

// Calls the HAL's operations one by one and compares return values, cached HAL fields and chip
// registers. Tests preset registers with sim_chip_set_reg, often with ones in the bits an
// operation must leave alone. Simulated time moves when a test advances the platform clock or the
// HAL waits, which makes counter and time-stamp differences exact. Tests whose result depends on
// the channel install one with set_channel after up().
class HalPcuTest : public HalTest {
protected:
    // Fills only the HAL's channel table and current pointer, without a channel change on the
    // chip. The next operation takes its clock rate or table from this entry.
    void set_channel(USHORT freq, ULONG flags)
    {
        h->chans[0].chan = {freq, flags, 0};
        h->nchans = 1;
        h->curchan = &h->chans[0];
    }
};

// The upper limits come from the field widths, 16 bits for the slot time and 14 for the time-out.
// 1489 * 44 = 65516 fits in 0xffff and 1490 * 44 = 65560 does not; 372 * 44 = 16368 fits in 0x3fff
// and 373 * 44 = 16412 does not. The slot time also has a lower limit of 9.
TEST_F(HalPcuTest, SlotTimeAndAckTimeoutLimits)
{
    up();
    // No channel: 44 clocks per microsecond. 0xffff clocks are 1489 us, 0x3fff are 372.
    struct row {
        ULONG us;
        int slot_ok;
        int ack_ok;
    } rows[] = {{8, 0, 1}, {9, 1, 1}, {372, 1, 1}, {373, 1, 0}, {1489, 1, 0}, {1490, 0, 0}};
    sim_chip_set_reg(chip, 0x8014, 0xabcd0000);
    for (const row &r : rows) {
        SCOPED_TRACE(r.us);
        // Preset for each row, so a refused slot time shows as an untouched 0x77. On a refusal the
        // cached value becomes -1 and does not keep the previous time.
        sim_chip_set_reg(chip, 0x1070, 0x77);
        EXPECT_EQ(h->ops.wh_set_slot_time(h, r.us), r.slot_ok);
        EXPECT_EQ(h->slot_time, r.slot_ok ? LONG(r.us) : -1);
        EXPECT_EQ(sim_chip_reg(chip, 0x1070), r.slot_ok ? r.us * 44 : 0x77);
        ULONG before = sim_chip_reg(chip, 0x8014);
        EXPECT_EQ(h->ops.wh_set_ack_timeout(h, r.us), r.ack_ok);
        EXPECT_EQ(h->ack_timeout, r.ack_ok ? LONG(r.us) : -1);
        if (r.ack_ok) {
            EXPECT_EQ(sim_chip_reg(chip, 0x8014), 0xabcd0000 | (r.us * 44)) << "only bits 0-13";
            // The getter divides the clocks by the same 44, so an accepted time comes back without
            // rounding loss.
            EXPECT_EQ(h->ops.wh_get_ack_timeout(h), r.us);
        } else {
            EXPECT_EQ(sim_chip_reg(chip, 0x8014), before);
        }
    }
    // On an HT40 channel the clock counts double.
    set_channel(5180, 0x20100);
    EXPECT_EQ(h->ops.wh_set_slot_time(h, 9), 1);
    // At 5180 MHz a microsecond is 40 clocks, not the 44 used without a channel; doubled this
    // gives 720.
    EXPECT_EQ(sim_chip_reg(chip, 0x1070), 9u * 40 * 2);
}

// The load gives 0x80f4 a share of 50 and the measured counter 25 of every 100 cycles. Version 128
// answers 25 / 100 = 25 percent, while version 64 takes the 50 out of the base and answers 25 /
// (100 - 50) = 50. 0xff stands for no answer.
TEST_F(HalPcuTest, ChannelBusyFromTheCycleCounters)
{
    struct row {
        ULONG version;
        ULONG pct;
    } rows[] = {{128, 25}, {64, 50}}; // below 128 the base leaves out the 0x80f4 share
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        up(r.version);
        sim_chip_set_cycle_load(chip, 10, 20, 50, 25);
        EXPECT_EQ(h->ops.wh_get_chan_busy(h), 0xffu) << "no previous reading";
        plat_clock_advance_us(1000);
        EXPECT_EQ(h->ops.wh_get_chan_busy(h), r.pct);
        // The cycle counter wraps: one unknown answer, then on again.
        sim_chip_set_reg(chip, 0x80f8, 0xffffff00);
        // The counter is 256 below its wrap, so the next millisecond carries it past zero; at 44
        // clocks a microsecond it ends at 43744.
        h->ops.wh_get_chan_busy(h); // a reading just before the wrap
        plat_clock_advance_us(1000);
        EXPECT_LT(sim_chip_reg(chip, 0x80f8), 0x10000u) << "wrapped";
        EXPECT_EQ(h->ops.wh_get_chan_busy(h), 0xffu) << "a wrapped counter";
        plat_clock_advance_us(1000);
        // The wrapped reading was still stored as the new starting point, so a single call is lost
        // and this one has a usable difference again.
        EXPECT_EQ(h->ops.wh_get_chan_busy(h), r.pct);
        // A chip that counts nothing has no base.
        sim_chip_set_cycle_load(chip, 0, 0, 100, 0);
        plat_clock_advance_us(1000);
        EXPECT_EQ(h->ops.wh_get_chan_busy(h), r.version < 128 ? 0xffu : 0u)
            << "below 128 every cycle was a receive cycle: no base";
        down();
    }
}

TEST_F(HalPcuTest, CyclePercentagesAndCounters)
{
    up();
    sim_chip_set_cycle_load(chip, 10, 20, 40, 0);
    // Zeroed so that the totals read further down equal the clocks that have passed: 2000 us * 44
    // = 88000.
    for (ULONG reg : {0x80ec, 0x80f0, 0x80f4, 0x80f8, 0x8328})
        sim_chip_set_reg(chip, reg, 0);
    ULONG busy = 0, rx = 0, tx = 0;
    EXPECT_EQ(h->ops.wh_get_mib_cycle_pct(h, &busy, &rx, &tx), 0) << "no previous reading";
    // The first call only stored a reading. The clock has not moved since, and a difference of
    // zero cycles cannot serve as a divisor.
    EXPECT_EQ(h->ops.wh_get_mib_cycle_pct(h, &busy, &rx, &tx), 0) << "no cycles between";
    plat_clock_advance_us(2000);
    EXPECT_EQ(h->ops.wh_get_mib_cycle_pct(h, &busy, &rx, &tx), 1);
    EXPECT_EQ(busy, 40u);
    EXPECT_EQ(rx, 20u);
    EXPECT_EQ(tx, 10u);

    wyn_hal_cycle_counters rec{};
    h->ops.wh_read_cycle_counters(h, &rec);
    EXPECT_EQ(rec.words[3], 44u * 2000);
    EXPECT_EQ(rec.words[0], 44u * 2000 / 10);
    EXPECT_EQ(rec.changed[0], 0);
    ULONG words[5] = {1, 2, 3, 4, 5};
    // The mask selects words by index: 0x18 is bits 3 and 4, so word 0 keeps what the caller put
    // there.
    h->ops.wh_read_mib_cycles(h, words, 0x18);
    EXPECT_EQ(words[0], 1u) << "not selected";
    EXPECT_EQ(words[3], 44u * 2000);
    EXPECT_EQ(words[4], 0u);

    sim_chip_set_reg(chip, 0x8090, 5);
    sim_chip_set_reg(chip, 0x8098, 7);
    // Each update adds the register values to running totals. The simulated registers hold still
    // in between, so 5 is counted twice into slot 0 and 7 twice into slot 4.
    h->ops.wh_update_mib_counters(h);
    h->ops.wh_update_mib_counters(h);
    ULONG mib[5];
    h->ops.wh_get_mib_counters(h, mib);
    EXPECT_EQ(mib[0], 10u);
    EXPECT_EQ(mib[4], 14u);
}

// A TSF word that could not be read makes the 64-bit read the failure
// value whole (high word first: either failing), never a time made of one
// good word and the failure value.
TEST_F(HalPcuTest, TsfReadFailureIsTheFailureValueWhole)
{
    up();
    wh_set_tsf64(h, 0x1234, 0x5);
    static const struct {
        const char *name;
        int good_reads;
    } rows[] = {{"high word fails", 0}, {"low word fails", 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The link lets this many reads through before it fails them. With 0 the high word is
        // lost, with 1 the high word arrives and the low one is lost; -1 ends the failures.
        link.fail_reads_after = r.good_reads;
        EXPECT_EQ(h->ops.wh_get_tsf64(h), WH_TSF64_READ_FAILED);
        link.fail_reads_after = -1;
        EXPECT_EQ(h->ops.wh_get_tsf64(h) >> 32, 0x5u) << "the chip's time after the failure";
    }
}

TEST_F(HalPcuTest, TsfRunsOnThePlatformClock)
{
    up();
    ULONGLONG t0 = h->ops.wh_get_tsf64(h);
    plat_clock_advance_us(1234);
    EXPECT_EQ(h->ops.wh_get_tsf64(h) - t0, 1234u);
    // The arguments are low word, then high word, so the 64-bit result is 0x2 above 0x10.
    wh_set_tsf64(h, 0x10, 0x2);
    EXPECT_EQ(h->ops.wh_get_tsf64(h), 0x200000010ull);
    EXPECT_EQ(h->ops.wh_get_tsf32(h), 0x10u);
    h->ops.wh_reset_tsf(h);
    EXPECT_EQ(h->ops.wh_get_tsf64(h), 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8020) & 0x1000000, 0u);

    // A TSF reset that stays busy: ten 10-microsecond waits, then the reset anyway.
    sim_chip_set_reg(chip, 0x8244, 1u << 21);
    plat_clock_advance_us(50);
    sim_chip_clear_log(chip);
    ULONGLONG before = plat_clock_now_us();
    h->ops.wh_reset_tsf(h);
    // Bit 21 of 0x8244 never clears here, so the poll runs out after 10 * 10 us. The single write
    // to 0x8020 shows that the reset is then issued regardless.
    EXPECT_EQ(plat_clock_now_us() - before, 100u);
    EXPECT_EQ(sim_chip_reads_of(chip, 0x8244), 10u);
    EXPECT_EQ(writes_to(0x8020), 1u);

    EXPECT_EQ(h->ops.wh_get_mac_reg_8390(h), 0xffffffffu) << "MAC version 384 only";
}

TEST_F(HalPcuTest, IdentityRegisters)
{
    up();
    const UCHAR mask[6] = {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa};
    ULONG flushes = link.flushes;
    EXPECT_EQ(h->ops.wh_set_bssid_mask(h, mask), 1);
    // The mask goes out as little-endian words, byte 0 lowest, with bytes 4-5 in the second
    // register.
    EXPECT_EQ(sim_chip_reg(chip, 0x80e0), 0xfcfdfeffu);
    EXPECT_EQ(sim_chip_reg(chip, 0x80e4), 0xfafbu);
    EXPECT_EQ(link.flushes, flushes + 1) << "one buffered section";
    UCHAR got[6];
    h->ops.wh_get_bssid_mask(h, got);
    EXPECT_EQ(0, std::memcmp(got, mask, 6));

    const UCHAR bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // An id of 0xffff does not fit its 14-bit field: the register gets 0x3fff above address bytes
    // 4-5, while the cached assoc_id keeps the full value.
    h->ops.wh_write_associd_sta(h, bssid, 0xffff);
    EXPECT_EQ(sim_chip_reg(chip, 0x8008), 0x33221102u);
    EXPECT_EQ(sim_chip_reg(chip, 0x800c), 0x3fff5544u) << "the id keeps to bits 16-29";
    EXPECT_EQ(sim_chip_reg(chip, 0x8004) & 0x30000, 0u) << "station mode";
    EXPECT_EQ(h->assoc_id, 0xffff);

    // 0xd is binary 1101. Bit 3 is dropped, and 101 is what the register and the getter show.
    h->ops.wh_set_def_antenna(h, 0xd);
    EXPECT_EQ(sim_chip_reg(chip, 0x8058), 5u);
    EXPECT_EQ(h->ops.wh_get_def_antenna(h), 5u);
    // The four arguments are packed in pairs, the second of each pair in the upper half: 2 above
    // 1, then 4 above 3.
    EXPECT_EQ(h->ops.wh_set_quiet(h, 1, 2, 3, 4), 0);
    EXPECT_EQ(sim_chip_reg(chip, 0x8100), 0x20001u);
    EXPECT_EQ(sim_chip_reg(chip, 0x80fc), 0x40003u);
}

TEST_F(HalPcuTest, LedStateBoundsItsTable)
{
    up();
    // The ones in the upper half must survive, since the state occupies only bits 10-11 of this
    // register.
    sim_chip_set_reg(chip, 0x1f04, 0xffff0000);
    const ULONG want[4] = {0, 2, 2, 2};
    for (ULONG s = 0; s < 4; s++) {
        h->ops.wh_set_led_state(h, s);
        EXPECT_EQ(sim_chip_reg(chip, 0x1f04), 0xffff0000 | (want[s] << 10)) << s;
    }
    sim_chip_clear_log(chip);
    for (ULONG s : {4u, 5u, 0xffffffffu})
        h->ops.wh_set_led_state(h, s);
    EXPECT_EQ(writes_to(0x1f04), 0u) << "states past the table are refused";
    // A refused state must not reach the cached field either, which still holds the last accepted
    // one.
    EXPECT_EQ(h->led_state, 3u);

    sim_chip_set_reg(chip, 0x1f04, 0);
    // Bit 7 follows the argument, while bit 9 is set by both calls. The second control then adds
    // bit 8 and leaves bit 9 in place.
    h->ops.wh_set_led_ctl_a(h, 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x1f04), 0x280u);
    h->ops.wh_set_led_ctl_a(h, 0);
    EXPECT_EQ(sim_chip_reg(chip, 0x1f04), 0x200u);
    h->ops.wh_set_led_ctl_b(h, 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x1f04), 0x300u);
}

TEST_F(HalPcuTest, ReceiveThresholdsWrittenOncePerLevel)
{
    up();
    // The cached level has to differ from the one asked for next, or the first call would be
    // skipped as unchanged.
    h->rx_thresh_level = 1; // as after the reset
    for (ULONG i = 0; i < 6; i++)
        h->rx_thresh[i] = 10 + i;
    // Level 0 spreads the six values 10 to 15 over three registers. Values 0 to 3 appear twice, in
    // 0x986c or 0x9868 and again in 0x99c0 at other positions; values 4 and 5 appear once. Bit 0
    // of 0x986c is set.
    h->ops.wh_set_rx_thresholds(h, 0);
    ULONG v986c = sim_chip_reg(chip, 0x986c);
    EXPECT_EQ((v986c >> 14) & 0x7f, 10u);
    EXPECT_EQ((v986c >> 21) & 0x7f, 11u);
    EXPECT_EQ((v986c >> 8) & 0x3f, 15u);
    EXPECT_EQ(v986c & 1, 1u);
    EXPECT_EQ(sim_chip_reg(chip, 0x9868), (12u << 17) | (13u << 24) | 14u);
    EXPECT_EQ(sim_chip_reg(chip, 0x99c0), (10u << 14) | (11u << 21) | 12u | (13u << 7));
    ULONG writes = writes_to(0x986c);
    h->ops.wh_set_rx_thresholds(h, 0);
    EXPECT_EQ(writes_to(0x986c), writes) << "the same level again writes nothing";
    // Level 2 fills the fields with their largest values, 127 in 7 bits, 63 in 6 and 31 in 5, and
    // clears bit 0 of 0x986c.
    h->ops.wh_set_rx_thresholds(h, 2);
    v986c = sim_chip_reg(chip, 0x986c);
    EXPECT_EQ((v986c >> 14) & 0x7f, 127u);
    EXPECT_EQ((v986c >> 8) & 0x3f, 63u);
    EXPECT_EQ(v986c & 1, 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x9868) & 0x1f, 31u);
}

TEST_F(HalPcuTest, ReceiveWorkaroundOnMac13)
{
    up(13, 1);
    set_channel(2412, 0xc0);
    // Switching off writes back values saved by switching on, so without an earlier switch-on
    // there is nothing to write.
    h->ops.wh_set_rx_seq_workaround(h, 0);
    EXPECT_TRUE(sim_chip_writes(chip).empty()) << "nothing to undo before it was applied";
    sim_chip_set_reg(chip, 0x9850, 0xffffffff);
    sim_chip_set_reg(chip, 0x9844, 0x12345678);
    EXPECT_EQ(h->ops.wh_set_rx_seq_workaround(h, 1), 1);
    // Bits 25 and 20 are cleared. In the next register the low byte becomes 0xa0 and bit 12 is
    // set, though 0x5678 already has that bit.
    EXPECT_EQ(sim_chip_reg(chip, 0x9850), 0xfdefffffu);
    EXPECT_EQ(sim_chip_reg(chip, 0x9844), 0x123456a0u | 0x1000);
    EXPECT_EQ(sim_chip_reg(chip, 0x9918), 66u);
    EXPECT_EQ(sim_chip_reg(chip, 0xa228), 0x11u << 9);
    EXPECT_EQ(h->ops.wh_set_rx_seq_workaround(h, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x9850), 0xffffffffu);
    EXPECT_EQ(sim_chip_reg(chip, 0x9844), 0x12345678u);
    EXPECT_EQ(h->pcu_workaround, 0u);
}

TEST_F(HalPcuTest, ChainMasksAndAntennaSwitch)
{
    up();
    UCHAR m1 = 7, m2 = 5;
    ULONG changed = 0;
    // The first call replaces the caller's pair 7 and 5 and remembers it. The call with 1 must not
    // overwrite that memory with 2 and 2, or the call with 0 could not bring the first pair back.
    EXPECT_EQ(h->ops.wh_chainmask_for_channel(h, 2, 0, &m1, &m2, &changed), 1);
    EXPECT_EQ(m1, 2) << "the first chain mask (3) is above 2";
    EXPECT_EQ(m2, 2);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(h->ops.wh_chainmask_for_channel(h, 1, 0, &m1, &m2, &changed), 1);
    EXPECT_EQ(m1 + m2, 2);
    EXPECT_EQ(h->ops.wh_chainmask_for_channel(h, 0, 0, &m1, &m2, &changed), 1);
    EXPECT_EQ(m1, 7) << "restored from the first call";
    EXPECT_EQ(m2, 5);
    changed = 0;
    // An unknown selector still returns 1 but leaves the changed flag as the caller set it.
    EXPECT_EQ(h->ops.wh_chainmask_for_channel(h, 9, 0, &m1, &m2, &changed), 1);
    EXPECT_EQ(changed, 0u);

    EXPECT_EQ(h->ops.wh_set_antenna_switch(h, 0), 12) << "no current channel";
    set_channel(5180, 0x140);
    ULONG cfgv = 0;
    ASSERT_EQ(wh_eeprom_get_antenna_config(h, &h->curchan->chan, 0, &cfgv), 0u);
    EXPECT_EQ(h->ops.wh_set_antenna_switch(h, 0), 0);
    EXPECT_EQ(sim_chip_reg(chip, 0x9964), cfgv);
    // The count itself is the first setting out of range and gets the same 12 as a missing
    // channel.
    EXPECT_EQ(h->ops.wh_set_antenna_switch(h, h->caps.ant_switch_count[0]), 12);

    ULONG mask = 0;
    h->ops.wh_get_hang_check_mask(h, &mask);
    EXPECT_EQ(mask, 4u) << "MAC version 128";
}

// The raw value is a 12-bit signed number limited to 320 either way: 0x800 is -2048 and becomes
// -320, 0x7ff is 2047 and becomes 320. It is written back as 12 bits with bit 12 set, so -320
// gives 0x1ec0 under the preserved upper half.
TEST_F(HalPcuTest, BasebandMeasurements)
{
    up();
    struct row {
        ULONG raw;
        LONG value;
    } rows[] = {{0x800, -320}, {0x7ff, 320}, {0x005, 5}, {0xfff, -1}};
    for (const row &r : rows) {
        sim_chip_set_reg(chip, 0x9cf4, r.raw);
        sim_chip_set_reg(chip, 0x9810, 0xffff0000);
        EXPECT_EQ(h->ops.wh_apply_bb_offset(h), r.value);
        EXPECT_EQ(sim_chip_reg(chip, 0x9810), 0xffff1000u | (ULONG(r.value) & 0xfff)) << r.raw;
    }
    h->ops.wh_clear_bb_offset(h);
    // The getter returns the 12 bits unsigned, so this is 0xfff and not -1.
    EXPECT_EQ(h->ops.wh_get_bb_offset(h), 0xfffu);

    plat_clock_advance_us(77);
    ULONG tsf = h->ops.wh_start_bb_measure(h);
    EXPECT_EQ(tsf, h->ops.wh_get_tsf32(h));
    EXPECT_EQ(h->ops.wh_bb_measure_done(h), 0);
    // The measurement counts as finished once this register reads zero; the test plays the chip's
    // part.
    sim_chip_set_reg(chip, 0x99dc, 0);
    EXPECT_EQ(h->ops.wh_bb_measure_done(h), 1);

    sim_chip_set_reg(chip, 0x9cfc, 0x11);
    sim_chip_set_reg(chip, 0xacfc, 0x22);
    sim_chip_set_reg(chip, 0xbcfc, 0x33);
    EXPECT_EQ(h->ops.wh_read_chain_regs(h), 0x332211u);
    // With 0x40 in 0xa268 the second and third chains trade places in the packed word, and the
    // first stays in the low byte.
    sim_chip_set_reg(chip, 0xa268, 0x40);
    EXPECT_EQ(h->ops.wh_read_chain_regs(h), 0x223311u);

    h->ops.wh_set_11n_mac2040(h, 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x8318), 1u);
    // The configuration switch overrides the argument: asking for 1 now writes 0.
    h->cfg.mac2040_inhibit = 1;
    h->ops.wh_set_11n_mac2040(h, 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x8318), 0u);
    h->ops.wh_set_pcu_bits28_29(h, 3);
    EXPECT_EQ(h->ops.wh_get_pcu_bit28_mode(h), 3u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8048), 0x30000000u);
}

} // namespace
