// The legacy family's MAC/PCU programming against the register file: the
// regulatory domain rule, timing and coverage class, beacon timers of each
// operating mode, station sleep timers, MIB counters, the antenna switch,
// sleep-clock timing, monitor status and the rate tables.
#include "tessel_fixture.h"

namespace {

// The domain is settled by the EEPROM value: a programmed one accepts just itself, a blank one (0)
// takes the first value set and then holds it, and the protect word can refuse even that first
// one.
TEST_F(TesselTest, RegulatoryDomainChanges)
{
    up(); // EEPROM domain 0x10
    ULONG st = 0;
    EXPECT_EQ(h->ops.wh_set_regdomain(h, 0x10, &st), 1);
    EXPECT_EQ(h->ops.wh_set_regdomain(h, 0x30, &st), 0);
    // Status 3 goes with a domain that differs from the one already held; a write-protected EEPROM
    // gives 11 below, so a caller can tell the two refusals apart.
    EXPECT_EQ(st, 3u);
    down();
    sim_tessel_ee_opts o;
    o.regdomain = 0;
    up({}, o);
    EXPECT_EQ(h->ops.wh_set_regdomain(h, 0x30, &st), 1);
    ULONG v = 0;
    h->ops.wh_vanta_get_capability(h, 0, 0, &v);
    EXPECT_EQ(v, 0x30u);
    // The blank domain became 0x30 above, so 0x31 is now refused just as on a chip programmed at
    // the factory.
    EXPECT_EQ(h->ops.wh_set_regdomain(h, 0x31, &st), 0);
    down();
    // o still carries regdomain 0, so the refusal that follows comes from the protect bit and not
    // from a domain mismatch.
    o.protect = 0x80;
    up({}, o);
    st = 0;
    EXPECT_EQ(h->ops.wh_set_regdomain(h, 0x30, &st), 0);
    EXPECT_EQ(st, 11u);
}

TEST_F(TesselTest, AssociationAndBssidMask)
{
    up();
    const UCHAR bssid[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    h->ops.wh_write_associd_sta(h, bssid, 0xc123);
    // The address is packed low byte first: bytes 02 01 02 03 read back as 0x03020102, and bytes 4
    // and 5 fill the low half of 0x800c.
    EXPECT_EQ(sim_tessel_reg(chip, 0x8008), 0x03020102u);
    // The association ID shares this register, in the upper half, without its two top bits: 0xc123
    // & 0x3fff = 0x0123.
    EXPECT_EQ(sim_tessel_reg(chip, 0x800c), 0x0123u << 16 | 0x0504u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8004) & 0x30000, 0u);
    const UCHAR mask[6] = {0xff, 0xff, 0xff, 0xff, 0xfe, 0xff};
    EXPECT_EQ(h->ops.wh_set_bssid_mask(h, mask), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e0), 0xffffffffu);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e4), 0xfffeu);
    UCHAR got[6];
    h->ops.wh_get_bssid_mask(h, got);
    EXPECT_EQ(0, std::memcmp(got, mask, 6));
    // Setting the MAC address stores it: the reset programs it.
    const UCHAR mac[6] = {0x02, 0, 0, 0, 0, 9};
    // The log is cleared so that the empty-log check covers the setter alone; the getter then has
    // to answer from the stored copy.
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_set_mac_address(h, mac), 1);
    EXPECT_TRUE(writes().empty());
    h->ops.wh_get_mac_address(h, got);
    EXPECT_EQ(got[5], 9);
}

TEST_F(TesselTest, SlotTimeAndAckTimeout)
{
    up(); // no channel: 44 clocks a microsecond
    EXPECT_EQ(h->ops.wh_set_slot_time(h, 9), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x1070), 9u * 44);
    EXPECT_EQ(h->slot_time, 9);
    // A refused slot time also drops the remembered one: slot_time goes from 9 to -1, so code that
    // reads it must accept -1 as "none set".
    EXPECT_EQ(h->ops.wh_set_slot_time(h, 5), 0);
    EXPECT_EQ(h->slot_time, -1);
    // The limit is on clocks, not microseconds: 0xffff / 44 = 1489, and 1490 * 44 = 65560 no
    // longer fits 16 bits.
    EXPECT_EQ(h->ops.wh_set_slot_time(h, 0xffff / 44 + 1), 0);
    // The upper half is preset because the ACK timeout shares the register with another field,
    // which the setter must preserve.
    sim_tessel_set_reg(chip, 0x8014, 0xabcd0000);
    EXPECT_EQ(h->ops.wh_set_ack_timeout(h, 64), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8014), 0xabcd0000u | (64 * 44));
    EXPECT_EQ(h->ops.wh_get_ack_timeout(h), 64u);
    // The timeout field is 14 bits wide: 0x3fff / 44 = 372, and 373 * 44 = 16412 exceeds 16383.
    // The failure leaves ack_timeout at -1, as with the slot time.
    EXPECT_EQ(h->ops.wh_set_ack_timeout(h, 0x3fff / 44 + 1), 0);
    EXPECT_EQ(h->ack_timeout, -1);
}

// Each row gives the channel, the class and the three registers expected in that order. With class
// 2 a half-rate channel gets slot 6 * 20 + 260 = 380 and EIFS 12 * 20 + 3500 = 3740. The ACK word
// holds 0x4d8 (1240) in both halves at all three widths.
TEST_F(TesselTest, CoverageClass)
{
    up();
    struct {
        ULONG flags;
        ULONG cls;
        bool writes;
        ULONG slot, eifs, ack;
    } cases[] = {
        {WH_CHAN_5GHZ | WH_CHAN_OFDM, 2, true, 600, 4160, 0x04d804d8},
        {WH_CHAN_5GHZ | WH_CHAN_OFDM | WH_CHAN_HALF, 2, true, 6 * 20 + 260, 12 * 20 + 3500, 0x04d804d8},
        {WH_CHAN_5GHZ | WH_CHAN_OFDM | WH_CHAN_QUARTER, 2, true, 6 * 10 + 210, 12 * 10 + 3400, 0x04d804d8},
        {WH_CHAN_5GHZ | WH_CHAN_OFDM, 0, false, 0, 0, 0},
        {WH_CHAN_2GHZ | WH_CHAN_OFDM, 2, false, 0, 0, 0},
    };
    for (auto &c : cases) {
        on_channel(5200, c.flags);
        sim_tessel_clear_log(chip);
        h->ops.nop90(h, c.cls, 1);
        // The class is remembered even where no register is written, that is for class 0 on 5 GHz
        // and for a 2 GHz channel.
        EXPECT_EQ(T()->coverage_class, c.cls);
        if (!c.writes) {
            EXPECT_TRUE(writes().empty()) << std::hex << c.flags;
            continue;
        }
        const log_t expect = {{0x1070, c.slot}, {0x10b0, c.eifs}, {0x8014, c.ack}};
        EXPECT_EQ(writes(), expect) << std::hex << c.flags;
    }
    // Without apply the class is only stored.
    sim_tessel_clear_log(chip);
    h->ops.nop90(h, 3, 0);
    EXPECT_EQ(T()->coverage_class, 3);
    EXPECT_TRUE(writes().empty());
    h->curchan = nullptr;
}

// Times arrive in eighths of a TU, so 800 is TBTT 100. The two response times are taken off in the
// same unit: 512 / 128 = 4 gives 796 for 0x802c, and 10240 / 128 = 80 gives 720 for 0x8030. Mode 1
// parks both timers at their maximum instead, and mode 3 leaves them alone.
TEST_F(TesselTest, BeaconInitByOperatingMode)
{
    up();
    h->cfg.bcn_timing_a = 512;
    h->cfg.bcn_timing_d = 10240;
    struct {
        ULONG opmode, stored;
        log_t expect;
    } cases[] = {
        {1, 1, {{0x8028, 100}, {0x802c, 0xffff}, {0x8030, 0x7ffff}, {0x8034, 101}, {0x8020, 100}}},
        {6, 6, {{0x8028, 0}, {0x802c, 796}, {0x8030, 720}, {0x8034, 101}, {0x8020, 100}}},
        {6, 1, {{0x8028, 100}, {0x802c, 796}, {0x8030, 720}, {0x8034, 101}, {0x8020, 100}}},
        {0, 0, {{0x0030, 0x800}, {0x8028, 100}, {0x802c, 796}, {0x8030, 720}, {0x8034, 101}, {0x8020, 100}}},
        {3, 3, {{0x8034, 101}, {0x8020, 100}}},
    };
    for (auto &c : cases) {
        // The stored mode and the argument are set apart on purpose: the argument picks the set of
        // timers, while 0x8028 becomes 0 when the stored mode is 6. The two rows for mode 6 differ
        // in just that.
        h->opmode = c.stored;
        // Starting 0x0030 from zero makes the mode 0 row see the single bit 0x800 and nothing left
        // by an earlier row.
        sim_tessel_set_reg(chip, 0x0030, 0);
        sim_tessel_clear_log(chip);
        h->ops.wh_beacon_init(h, 800, 800, c.opmode);
        EXPECT_EQ(writes(), c.expect) << "mode " << c.opmode;
    }
}

TEST_F(TesselTest, BeaconInitResetsTheTsfAndMarksTheChannel)
{
    up();
    wyn_hal_reg_channel *rc = on_channel(5200, WH_CHAN_5GHZ | WH_CHAN_OFDM);
    rc->tsf = 0x1234;
    // The adjustment is added to the next TBTT for 0x8034: 80 / 8 = 10, and 10 + 3 = 13.
    T()->bcn_interval_adj = 3;
    sim_tessel_clear_log(chip);
    // Flags travel in the high bits of the period. Bit 24 asks for a TSF reset and becomes a write
    // of its own ahead of the period, bit 23 is passed through with the period of 100, and bit 20
    // does not reach the register.
    h->ops.wh_beacon_init(h, 80, 800 | (1u << 24) | (1u << 23) | (1u << 20), 1);
    const log_t expect = {{0x8028, 10}, {0x802c, 0xffff}, {0x8030, 0x7ffff}, {0x8034, 13},
                          {0x8020, 0x1000000}, {0x8020, 100 | (1u << 23)}};
    EXPECT_EQ(writes(), expect);
    // The channel record's saved TSF must go to zero together with the hardware counter, or it
    // would describe a time base that no longer exists.
    EXPECT_EQ(rc->tsf, 0u);
    EXPECT_EQ(rc->chan.priv_flags & 0x08, 0x08);
    // Without a channel the TSF is still reset.
    h->curchan = nullptr;
    sim_tessel_clear_log(chip);
    h->ops.wh_beacon_init(h, 80, 800 | (1u << 24), 1);
    // Two writes mean the reset pulse followed by the period.
    EXPECT_EQ(writes_in(0x8020, 0x8020).size(), 2u);
}

// The timers are unsigned register values, so a beacon closer than the response time must clamp to
// 0; 2 - 4 would otherwise wrap to a time far in the future.
TEST_F(TesselTest, BeaconTimersBeforeTheResponseTimeFireAtOnce)
{
    up();
    h->opmode = 0;
    sim_tessel_clear_log(chip);
    // A quarter TU: both response times lie before it.
    h->ops.wh_beacon_init(h, 2, 800, 6);
    EXPECT_EQ(sim_tessel_reg(chip, 0x802c), 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8030), 0u);
    // Far enough ahead, the plain subtraction applies again: 160 - 4 = 156 and 160 - 80 = 80.
    h->ops.wh_beacon_init(h, 160, 800, 6);
    EXPECT_EQ(sim_tessel_reg(chip, 0x802c), 156u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8030), 80u);
}

TEST_F(TesselTest, StationBeaconTimers)
{
    up();
    // Both registers are preset with ones in the fields that must survive and with stale bits in
    // those that must be replaced.
    sim_tessel_set_reg(chip, 0x8020, 0xff800000 | 0x12345);
    sim_tessel_set_reg(chip, 0x8018, 0xffff00ff);
    wyn_hal_sta_beacon_state bs{};
    bs.next_tbtt = 1000;
    bs.next_dtim = 1200;
    bs.interval = 0x10064; // 100, high bits ignored
    bs.dtim_period = 300;
    bs.bmiss_threshold = 7;
    bs.sleep_duration = 500; // above both: used for both
    bs.reg_813c = 0x55;
    bs.tim_offset = 2;
    sim_tessel_clear_log(chip);
    h->ops.wh_set_sta_beacon_timers(h, &bs);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8004) & (1u << 20), 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8028), 1000u);
    // Bits 23 and up are kept, the old 0x12345 is gone, and a TIM offset of 2 is programmed as 6.
    // The second half shows that offset 0 stays 0.
    EXPECT_EQ(sim_tessel_reg(chip, 0x8020), 0xff800000u | 100u | (6u << 16));
    // The beacon-miss threshold occupies bits 8 and up: 7 << 8 fills the cleared byte, giving
    // 0x07ff in the low half.
    EXPECT_EQ(sim_tessel_reg(chip, 0x8018), 0xffff07ffu);
    // The wake time is 3 TU ahead of the DTIM, in eighths: 1200 * 8 - 24 = 9576.
    EXPECT_EQ(sim_tessel_reg(chip, 0x80d4), ((1200u * 8 - 24) & 0x7ffff) | 0x0a180000u);
    // With both periods raised to 500 each wake is a DTIM wake, so the TIM timer takes the DTIM
    // time as well and not the TBTT of 1000.
    EXPECT_EQ(sim_tessel_reg(chip, 0x80d8), ((1200u * 8 - 24) & 0x7ffff) | 0x0a000000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80dc), 500u | 500u << 16);
    EXPECT_EQ(sim_tessel_reg(chip, 0x813c), 0x55u);
    EXPECT_EQ(writes_in(0x80, 0x80), (log_t{{0x80, 0x40000}}));
    // A contention-free period and different periods: the next TBTT for 0x80d8.
    bs.sleep_duration = 0;
    bs.cfp_period = 4;
    bs.cfp_max_duration = 30;
    bs.next_cfp_start = 9;
    bs.tim_offset = 0;
    h->ops.wh_set_sta_beacon_timers(h, &bs);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8004) & (1u << 20), 1u << 20);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8024), 4u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8038), 30u);
    // The contention-free start is also converted to eighths: 9 * 8 = 72.
    EXPECT_EQ(sim_tessel_reg(chip, 0x8030), 72u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x8020), 0xff800000u | 100u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80d8), ((1000u * 8 - 24) & 0x7ffff) | 0x0a000000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80dc), 100u | 300u << 16);
}

TEST_F(TesselTest, TsfMibAndPresence)
{
    up();
    sim_tessel_set_reg(chip, 0x8020, 0x64);
    sim_tessel_clear_log(chip);
    h->ops.wh_reset_tsf(h);
    // Bit 24 is added to the current contents, so the period 0x64 survives, and the same value is
    // written twice.
    EXPECT_EQ(writes(), (log_t{{0x8020, 0x1000064}, {0x8020, 0x1000064}}));
    EXPECT_TRUE(h->ops.wh_chip_present(h));
    sim_tessel_set_gone(chip, true);
    EXPECT_FALSE(h->ops.wh_chip_present(h));
    sim_tessel_set_gone(chip, false);
    // The register addresses are listed in the order of the counters returned, which is not
    // ascending; distinct values of 10 to 50 expose any swap.
    const ULONG regs[5] = {0x8090, 0x808c, 0x8088, 0x8094, 0x8098};
    for (int i = 0; i < 5; i++)
        sim_tessel_set_reg(chip, regs[i], 10 * (i + 1));
    h->ops.wh_update_mib_counters(h);
    // The second update must add to the first: the simulated registers keep their values, so each
    // counter ends at twice its reading.
    h->ops.wh_update_mib_counters(h);
    ULONG c[5];
    h->ops.wh_get_mib_counters(h, c);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(c[i], 20u * (i + 1));
    sim_tessel_set_reg(chip, 0x0040, 0x3);
    sim_tessel_clear_log(chip);
    h->ops.wh_pulse_reg40(h);
    // Bit 2 is raised and lowered again while the other bits keep their value.
    EXPECT_EQ(writes(), (log_t{{0x40, 0x7}, {0x40, 0x3}}));
    EXPECT_EQ(h->ops.wh_get_mac_reg_8390(h), 0xffffffffu);
    sim_tessel_set_reg(chip, 0x9864, 0x5a << 12);
    EXPECT_EQ(h->ops.wh_get_cca_reading(h), 0x5au);
    sim_tessel_set_reg(chip, 0x9c1c, 0x1234);
    EXPECT_EQ(h->ops.wh_get_rx_gain_reading(h), 0x34u);
    UCHAR fixed[8];
    h->ops.wh_get_desc_info(h, fixed);
    const UCHAR expect[8] = {2, 4, 6, 2, 2, 2, 4, 2};
    EXPECT_EQ(0, std::memcmp(fixed, expect, 8));
    h->ops.wh_enable_desc_tpc(h);
    EXPECT_EQ(sim_tessel_reg(chip, 0x993c), 127u);
    ULONG v;
    EXPECT_EQ(h->ops.wh_vanta_get_capability(h, 16, 1, &v), 0);
    h->ops.wh_set_value195(h, 77);
    EXPECT_EQ(h->ops.wh_get_value195(h), 77u);
}

TEST_F(TesselTest, AntennaSwitchFromTheEepromTable)
{
    up();
    const auto &ac = T()->ee.ant_ctl;
    // Each word packs five table rows at 6 bits apiece, rows 1 to 5 for A and 6 to 10 for B. The
    // column follows the channel: 0 for 5 GHz OFDM, 1 for 2 GHz CCK, 2 for 2 GHz OFDM.
    auto A = [&](int col) { return ac[1][col] | ac[2][col] << 6 | ac[3][col] << 12 | ac[4][col] << 18 | ac[5][col] << 24; };
    auto B = [&](int col) { return ac[6][col] | ac[7][col] << 6 | ac[8][col] << 12 | ac[9][col] << 18 | ac[10][col] << 24; };
    wyn_hal_channel g{2437, WH_CHAN_2GHZ | WH_CHAN_OFDM, 0};
    EXPECT_EQ(wh_tessel_set_antenna_switch(h, 0, &g), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9960), ULONG(A(2)));
    EXPECT_EQ(sim_tessel_reg(chip, 0x9964), ULONG(B(2)));
    wyn_hal_channel a{5200, WH_CHAN_5GHZ | WH_CHAN_OFDM, 0};
    // Setting 0 puts A and B in the two registers, while 1 and 2 fix one antenna by using A or B
    // for both.
    EXPECT_EQ(wh_tessel_set_antenna_switch(h, 2, &a), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9960), ULONG(B(0)));
    EXPECT_EQ(sim_tessel_reg(chip, 0x9964), ULONG(B(0)));
    EXPECT_EQ(T()->ant_switch, 2u);
    wyn_hal_channel b{2412, WH_CHAN_2GHZ | WH_CHAN_CCK, 0};
    EXPECT_EQ(wh_tessel_set_antenna_switch(h, 1, &b), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9964), ULONG(A(1)));
    sim_tessel_clear_log(chip);
    EXPECT_EQ(wh_tessel_set_antenna_switch(h, 3, &b), 0);
    // 5 GHz with CCK matches no column of the table, so it must be refused before any register is
    // touched, like the unknown setting 3.
    wyn_hal_channel t{5200, WH_CHAN_5GHZ | WH_CHAN_CCK, 0};
    EXPECT_EQ(wh_tessel_set_antenna_switch(h, 0, &t), 0);
    EXPECT_TRUE(writes().empty());
}

TEST_F(TesselTest, SleepTimingTakesTheReferenceClock)
{
    up(); // MAC version 7, radio 0x51 (major 5)
    // Bits 1, 24 and 25 are to be cleared; 0x1000 stands for an unrelated bit that has to remain.
    sim_tessel_set_reg(chip, 0x4010, 0x03000002 | 0x1000);
    sim_tessel_set_reg(chip, 0x801c, 0xffffffff);
    sim_tessel_clear_log(chip);
    wh_tessel_set_32k_sleep(h, 1);
    EXPECT_TRUE(writes().empty());
    wh_tessel_set_sleep_timing(h, 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4010), 0x1000u);
    const log_t expect = {{0x8104, 1}, {0x9870, 31}, {0x9874, 127}, {0x9878, 14}, {0x99f0, 12}, {0x99f4, 255}, {0x99f8, 20}};
    EXPECT_EQ(writes_in(0x8104, 0x99f8), expect);
    // This register lies below the range logged above and is checked separately. The field was
    // preset to all ones, so 39 proves that it was replaced and not merely ORed.
    EXPECT_EQ((sim_tessel_reg(chip, 0x801c) >> 7) & 0x7f, 39u);
}

TEST_F(TesselTest, MonitorStatusFromTheDescriptor)
{
    up();
    on_channel(2437, WH_CHAN_2GHZ | WH_CHAN_OFDM);
    // The two words form the 64-bit time stamp at the start of the header, low word first: 0x2000
    // appears as byte 1 = 0x20, and the high word 1 as byte 4.
    sim_tessel_set_reg(chip, 0x8050, 1);
    sim_tessel_set_reg(chip, 0x804c, 0x2000);
    wyn_hal_desc ds{};
    ds.hw[4] = 50u << 20;
    ds.hw[5] = (1u << 2) | (1u << 3) | 1;
    UCHAR cap[64];
    // Filling both buffers with 0xee makes a byte that the function forgets to write show up,
    // hence the checks on the last bytes.
    std::memset(cap, 0xee, sizeof cap);
    wyn_hal_rx_mon_set set;
    std::memset(&set, 0xee, sizeof set);
    h->ops.wh_fill_rx_status(h, cap, &set, &ds);
    EXPECT_EQ(cap[0], 0x00);
    EXPECT_EQ(cap[1], 0x20);
    EXPECT_EQ(cap[4], 0x01);
    EXPECT_EQ(cap[8], 0x40);
    EXPECT_EQ(cap[15], 50);
    EXPECT_EQ(cap[16] | cap[17] << 8, 0x0401);
    EXPECT_EQ(cap[63], 0);
    EXPECT_EQ(set.rec_b[8], 0x4);
    EXPECT_EQ(set.rec_b[12] | set.rec_b[13] << 8, 2437);
    EXPECT_EQ(set.rec_b[14] | set.rec_b[15] << 8, 0xc0);
    // The signal is the descriptor's RSSI of 50 against a -96 dBm noise floor: -46, stored as a
    // byte.
    EXPECT_EQ(set.rec_b[18], static_cast<UCHAR>(50 - 96));
    EXPECT_EQ(set.flags[0], 0u);
    EXPECT_EQ(set.rec_c[47], 0);
    h->curchan = nullptr;
    // A null header buffer is allowed and the second record is still filled; with no current
    // channel its frequency is 0.
    h->ops.wh_fill_rx_status(h, nullptr, &set, &ds);
    EXPECT_EQ(set.rec_b[12], 0);
}

TEST_F(TesselTest, RateTables)
{
    up();
    auto rt = [&](ULONG mode) {
        // The table entry has a generic function type, so it must be cast back to the real
        // signature before the call.
        return reinterpret_cast<const wyn_hal_rate_table *(*)(wyn_hal *, ULONG)>(h->ops.wh_get_rate_table)(h, mode);
    };
    struct {
        ULONG mode;
        ULONG count;
        ULONG last_kbps;
        UCHAR last_code;
        UCHAR phy0;
    } cases[] = {
        {0x1, 8, 54000, 0x0c, WH_PHY_OFDM},   {0x2, 8, 54000, 0x0c, WH_PHY_TURBO},
        {0x4, 4, 11000, 0x18, WH_PHY_CCK},    {0x8, 12, 54000, 0x0c, WH_PHY_CCK},
        {0x20, 7, 54000, 0x0c, WH_PHY_TURBO}, {0x100, 13, 54000, 0x0c, 4},
        {0x200, 8, 27000, 0x0c, WH_PHY_OFDM}, {0x400, 8, 13500, 0x0c, WH_PHY_OFDM},
    };
    for (auto &c : cases) {
        const wyn_hal_rate_table *t = rt(c.mode);
        ASSERT_NE(t, nullptr) << c.mode;
        EXPECT_EQ(t->rate_count, c.count) << c.mode;
        EXPECT_EQ(t->info[c.count - 1].rate_kbps, c.last_kbps) << c.mode;
        EXPECT_EQ(t->info[c.count - 1].rate_code, c.last_code) << c.mode;
        EXPECT_EQ(t->info[0].phy, c.phy0) << c.mode;
        // Code 0 belongs to no rate, so its entry must hold the "not listed" mark; a 0 here would
        // mean the map was never filled.
        EXPECT_NE(t->rate_code_to_index[0], 0) << "built on first use: " << c.mode;
    }
    EXPECT_EQ(rt(0x10), nullptr);
    EXPECT_EQ(rt(0), nullptr);
    // 11b: the short-preamble codes map to the same entries; ACK times at the control rate.
    const wyn_hal_rate_table *b = rt(0x4);
    EXPECT_EQ(b->rate_code_to_index[0x18], 3);
    EXPECT_EQ(b->rate_code_to_index[0x1c], 3);
    // 1 Mbit/s has no short-preamble form, so 0x1b is mapped while 0x1f, the same code with bit 2
    // set, is not.
    EXPECT_EQ(b->rate_code_to_index[0x1b], 0);
    EXPECT_EQ(b->rate_code_to_index[0x1f], 0xff);
    // Preamble, a 112-bit ACK at 2 Mbit/s and a 10 microsecond SIFS: 192 + 56 + 10 = 258, or 162
    // with the short preamble.
    EXPECT_EQ(b->info[3].lp_ack_duration, 192 + 112 / 2 + 10);
    EXPECT_EQ(b->info[3].sp_ack_duration, 96 + 112 / 2 + 10);
    // 11g: the 6 and 9 Mbit/s rates are listed but not valid.
    const wyn_hal_rate_table *g = rt(0x8);
    EXPECT_EQ(g->info[4].valid, 0);
    EXPECT_EQ(g->info[5].valid, 0);
    EXPECT_EQ(g->info[6].valid, 1);
    // Rates are in units of 500 kbit/s: 0x18 = 24 is 12 Mbit/s, the first valid OFDM entry after
    // the four CCK ones.
    EXPECT_EQ(g->info[6].dot11_rate, 0x18);
    // 11a on a half-rate channel is the half-rate table.
    on_channel(5200, WH_CHAN_5GHZ | WH_CHAN_OFDM | WH_CHAN_HALF);
    // Comparing pointers shows that the current channel's width redirects mode 0x1 to the very
    // same table, so a caller must ask again after a channel change.
    EXPECT_EQ(rt(0x1), rt(0x200));
    on_channel(5200, WH_CHAN_5GHZ | WH_CHAN_OFDM | WH_CHAN_QUARTER);
    EXPECT_EQ(rt(0x1), rt(0x400));
    h->curchan = nullptr;
}

} // namespace
