// The legacy family's EEPROM: word access, the size and checksum rule with
// its bound, channel-code conversions, and the parse of each map kind
// against images built from known calibration values.
#include "tessel_fixture.h"

namespace {

// The word is preset to 0x1234 so that a stray store would show: a read that times out has to
// return 0 and leave the caller's variable as it was. The second read, on the same handle and the
// same word, proves that a timeout leaves nothing behind that blocks later reads.
TEST_F(TesselTest, EepromReadThatNeverCompletesWritesNothing)
{
    up();
    sim_tessel_set_eeprom_stuck(chip, true);
    USHORT v = 0x1234;
    EXPECT_EQ(h->ops.wh_eeprom_read(h, 0xc1, &v), 0);
    EXPECT_EQ(v, 0x1234);
    sim_tessel_set_eeprom_stuck(chip, false);
    EXPECT_EQ(h->ops.wh_eeprom_read(h, 0xc1, &v), 1);
    EXPECT_EQ(v, 0x5003);
}

// Bit 4 of 0x4018 has to be low during the write and high afterwards, on the success path and on
// the failure path alike. A return that skipped the restore would leave the EEPROM open to later
// writes.
TEST_F(TesselTest, EepromWriteOpensAndRestoresTheProtection)
{
    up(); // MAC version 7: GPIO 4 guards the EEPROM
    EXPECT_EQ(h->ops.wh_eeprom_write(h, 0x20, 0xbeef), 1);
    EXPECT_EQ(sim_tessel_eeprom(chip)[0x20], 0xbeef);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4018) & 0x10, 0x10u);
    // Exactly two writes are expected: the first clears bit 4 to open the EEPROM. The second must
    // set it again, since the register read just above already shows it set.
    const auto gpio = writes_in(0x4018, 0x4018);
    ASSERT_EQ(gpio.size(), 2u);
    EXPECT_EQ(gpio[0].second & 0x10, 0u);
    sim_tessel_clear_log(chip);
    sim_tessel_set_eeprom_write_error(chip, true);
    EXPECT_EQ(h->ops.wh_eeprom_write(h, 0x21, 0x1111), 0);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4018) & 0x10, 0x10u);
    EXPECT_EQ(sim_tessel_eeprom(chip)[0x21], 0);
}

// The result is the size in words less 0xc0, the first checked word. With 0x0010 and 0x0400 the
// size is 0x10000 + 0x400 = 0x10400, which leaves 0x10340. A high word of 0 selects the default
// and the low word is ignored, but a high word of 1 makes the low word count, so 0x00c0 then
// leaves nothing. A size below 0xc0 must be refused before the subtraction, which would wrap to a
// huge length.
TEST(TesselEepromLength, ChecksummedLengthFromTheSizeWords)
{
    struct {
        USHORT hi, lo;
        ULONG len;
    } cases[] = {
        {0x0000, 0x1234, 0x340},   // no size: the default
        {0x0010, 0x0400, 0x10340}, // bits 4-15 of the high word are bits 16-27
        {0x0001, 0x0400, 0x340},   // the high word's low bits do not count
        {0x0001, 0x00c0, 0},       // nothing to check: refused
        {0x0002, 0x0010, 0},       // below the first checked word: refused
        {0x0020, 0x0000, 0x1ff40}, // the largest EEPROM
        {0x0020, 0x0001, 0},       // past it: refused
        {0xfff0, 0xffff, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(wh_tessel_eeprom_checked_length(c.hi, c.lo), c.len) << std::hex << c.hi << " " << c.lo;
}

TEST_F(TesselTest, ChecksumCoversALargeEepromGivenByItsSizeWords)
{
    sim_tessel_ee_opts o;
    o.size_hi = 0x0010;
    o.size_lo = 0x0400;
    // The image has to reach the end of the checked range: 0xc0 + 0x10340 = 0x10400 words.
    o.image_words = 0x10400;
    up({}, o);
    // This is a lower bound because attach reads other words besides those in the checksum.
    EXPECT_GE(sim_tessel_reads(chip), 0x10340u);
}

// The same code means different frequencies on either side of version 0x3002. At 0x3002, 5 GHz
// code 60 is 5100 + 10 * 60 = 5700, and code 63 lies past the point where the step drops to 5 MHz,
// so it gives 5725 and not 5730. At 0x3003, code 60 is 4800 + 5 * 60 = 5100. Code 255 comes back
// unchanged in both versions, so callers can still recognise it.
TEST(TesselEepromCodes, ChannelCodeConversions)
{
    wyn_eeprom_tessel ee{};
    ee.version = 0x3002;
    EXPECT_EQ(wh_tessel_chan_code_to_mhz_5g(&ee, 60), 5700);
    EXPECT_EQ(wh_tessel_chan_code_to_mhz_5g(&ee, 63), 5725);
    EXPECT_EQ(wh_tessel_chan_code_to_mhz_2g(&ee, 12), 2412);
    EXPECT_EQ(wh_tessel_chan_code_to_mhz_5g(&ee, 255), 255);
    ee.version = 0x3003;
    EXPECT_EQ(wh_tessel_chan_code_to_mhz_5g(&ee, 60), 5100);
    EXPECT_EQ(wh_tessel_chan_code_to_mhz_2g(&ee, 112), 2412);
    EXPECT_EQ(wh_tessel_chan_code_to_mhz_2g(&ee, 255), 255);
}

// Each value is the minimum plus k tenths of the range, with the multiplication done before the
// division. The range is 53, so k = 4 gives 7 + 212 / 10 = 28. Adding a truncated step of 5 each
// time would give 27 there and end at 57 instead of the maximum 60.
TEST(TesselEepromCodes, DetectorValuesSpreadBetweenMinimumAndMaximum)
{
    wh_tessel_map0_rec r{};
    r.det_min = 7;
    r.det_max = 60;
    wh_tessel_eeprom_fill_detector_values(&r);
    const USHORT expect[11] = {7, 12, 17, 22, 28, 33, 38, 44, 49, 54, 60};
    for (int k = 0; k < 11; k++)
        EXPECT_EQ(r.det[k], expect[k]) << k;
}

// Most values are built from the mode index, so a field taken from the wrong mode's block shows up
// as a mismatch. The negative ones also check that narrow fields are sign-extended.
TEST_F(TesselTest, HeaderAndBoardValues)
{
    sim_tessel_ee_opts o;
    o.version = 0x5003;
    o.map_kind = 2;
    up({}, o);
    const wyn_eeprom_tessel &ee = T()->ee;
    EXPECT_EQ(ee.device_type, 5);
    EXPECT_EQ(ee.turbo_max_power5, 0x30);
    EXPECT_EQ(ee.ant_gain_max5, 5);
    EXPECT_EQ(ee.ant_gain_max2, 3);
    EXPECT_EQ(ee.tp_start, SIM_TESSEL_EE_TP_START_MAP2);
    EXPECT_EQ(ee.pcal_start, SIM_TESSEL_EE_PCAL_START);
    EXPECT_EQ(ee.ear_start, 0x2a0);
    for (int m = 0; m < 3; m++) {
        // The pattern wraps at six bits: row 10 of mode 2 is 50 + 22 + 3 = 75, which is stored as
        // 11.
        for (ULONG row = 0; row < 11; row++)
            EXPECT_EQ(ee.ant_ctl[row][m], (row * 5 + m * 11 + 3) & 0x3f) << "row " << row << " mode " << m;
        EXPECT_EQ(ee.switch_settling[m], 0x20 + m);
        EXPECT_EQ(ee.txrx_atten[m], 0x10 + m);
        EXPECT_EQ(ee.adc_desired[m], -32 + m);
        EXPECT_EQ(ee.pga_desired[m], -38);
        EXPECT_EQ(ee.nf_thresh[m], -70 + m);
        EXPECT_EQ(ee.xlna_gain[m], 0x0d + m);
        EXPECT_EQ(ee.gain_mask[m], 0x9);
        EXPECT_EQ(ee.xpd[m], 1);
        EXPECT_EQ(ee.false_detect[m], 0x20 + m);
        EXPECT_EQ(ee.gain_i[m], 0x15 + m);
        EXPECT_EQ(ee.thresh62[m], 0x1c + m);
    }
    const UCHAR ob_a[4] = {1, 2, 3, 5}, db_a[4] = {1, 2, 3, 4};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ee.ob_a[i], ob_a[i]) << i;
        EXPECT_EQ(ee.db_a[i], db_a[i]) << i;
    }
    EXPECT_EQ(ee.ob_b, 4);
    EXPECT_EQ(ee.db_b, 2);
    EXPECT_EQ(ee.ob_2g[0], 2);
    EXPECT_EQ(ee.db_2g[0], 3);
    EXPECT_EQ(ee.ob_2g[1], 3);
    EXPECT_EQ(ee.db_2g[1], 4);
    EXPECT_EQ(ee.iq_i5, 0x11);
    EXPECT_EQ(ee.iq_q5, 0x07);
    EXPECT_EQ(ee.iq_i2, 0x21);
    EXPECT_EQ(ee.iq_q2, 0x0e);
    EXPECT_EQ(ee.margin[0], 0x0a);
    EXPECT_EQ(ee.margin[1], 0x0b);
    EXPECT_EQ(ee.margin[2], 0x0c);
    EXPECT_EQ(ee.cck_ofdm_power_delta, 9);
    EXPECT_EQ(ee.ch14_filter_delta, 0x0b);
    EXPECT_EQ(ee.cck_ofdm_gain_delta, 7);
    EXPECT_EQ(ee.turbo_max_power2, 0x2e);
    EXPECT_EQ(ee.ear_power2, 0x0c);
    // The turbo values of index 0 all differ from the normal ones (0x20, 0x10, 0x0a, -32 and -38),
    // so a parse that copied the normal fields would fail here.
    EXPECT_EQ(ee.switch_settling_turbo[0], 0x22);
    EXPECT_EQ(ee.txrx_atten_turbo[0], 0x13);
    EXPECT_EQ(ee.margin_turbo[0], 0x0b);
    EXPECT_EQ(ee.adc_desired_turbo[0], -30);
    EXPECT_EQ(ee.pga_desired_turbo[0], -36);
    EXPECT_EQ(ee.switch_settling_turbo[1], 0x25);
    EXPECT_EQ(ee.txrx_atten_turbo[1], 0x15);
    EXPECT_EQ(ee.margin_turbo[1], 0x0d);
    EXPECT_EQ(ee.adc_desired_turbo[1], -31);
    EXPECT_EQ(ee.pga_desired_turbo[1], -35);
    EXPECT_EQ(ee.fixed_bias5, 1);
    EXPECT_EQ(ee.fixed_bias2, 1);
    EXPECT_EQ(ee.cal_chans_b[0], 2412);
    EXPECT_EQ(ee.cal_chans_g[2], 2462);
    // The count covers the whole table, unused entries included: entry 6 is 0 although the count
    // is 32. Code that walks the groups has to skip zero codes itself.
    EXPECT_EQ(ee.n_ctl, 32);
    EXPECT_EQ(ee.ctl[0], 0x10);
    EXPECT_EQ(ee.ctl[5], 0x32);
    EXPECT_EQ(ee.ctl[6], 0);
    EXPECT_EQ(ee.spur[0][0], 2440);
    EXPECT_EQ(ee.spur[1][1], 5240);
    EXPECT_EQ(ee.spur[2][0], 0x8000);
    EXPECT_EQ(ee.corner_cal[3], 4);
}

TEST_F(TesselTest, TargetPowersAndBandEdges)
{
    sim_tessel_ee_opts o;
    o.map_kind = 0;
    o.version = 0x4003;
    // An empty 11a entry takes one word: the next entry starts right after it.
    const ULONG at = SIM_TESSEL_EE_TP_START + 2;
    // A used entry takes two words, so start + 2 is the second entry. Its zero code uses up one
    // word, and 0x59c0 is then read as a first word: code 0x59 is 89, 4800 + 5 * 89 = 5245 MHz,
    // and the first power is 0xc0 >> 2 = 0x30. A parser that skipped two words for the empty entry
    // would miss it.
    o.words = {{at, 0x0000}, {at + 1, 0x59c0}, {at + 2, 0x0000}};
    up({}, o);
    const wyn_eeprom_tessel &ee = T()->ee;
    // Entries 0, then the one read from at + 1 (code 0x59 = 5245 MHz), then the rest.
    ASSERT_GE(ee.n_tp_a, 2);
    EXPECT_EQ(ee.tp_a[0].chan, 5180);
    EXPECT_EQ(ee.tp_a[0].power[0], 0x30);
    EXPECT_EQ(ee.tp_a[0].power[3], 0x2a);
    EXPECT_EQ(ee.tp_a[1].chan, 5245);
    EXPECT_EQ(ee.tp_a[1].power[0], 0x30);
    EXPECT_EQ(ee.n_tp_b, 2);
    EXPECT_EQ(ee.tp_b[1].chan, 2484);
    EXPECT_EQ(ee.n_tp_g, 3);
    EXPECT_EQ(ee.tp_g[2].chan, 2462);
    // Test group 0x10 is a 5 GHz group, 0x11 a 2 GHz one.
    EXPECT_EQ(ee.edges[0][0].freq, 5180);
    EXPECT_EQ(ee.edges[0][1].freq, 5260);
    EXPECT_EQ(ee.edges[0][0].power, 0x28);
    EXPECT_EQ(ee.edges[0][0].flag, 0u);
    EXPECT_EQ(ee.edges[0][1].power, 0x2a);
    EXPECT_EQ(ee.edges[0][1].flag, 1u);
    EXPECT_EQ(ee.edges[1][2].freq, 2422);
    EXPECT_EQ(ee.edges[1][3].freq, 2427);
    EXPECT_EQ(ee.edges[6][0].freq, 0);
}

TEST_F(TesselTest, MapKind0RecordsPerChannel)
{
    sim_tessel_ee_opts o;
    o.map_kind = 0;
    o.version = 0x4003;
    // The order is detector maximum, detector minimum, then eleven powers. The parse multiplies
    // each power by 50, so the largest six-bit value, 63, becomes 3150 and needs more than a byte.
    sim_tessel_map0_chan c0{60, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 63}};
    o.map0[0] = {c0};
    // The two empty records in front put the data in the third 11g channel, so a wrong record size
    // or mode offset would miss it.
    o.map0[2] = {{}, {}, c0};
    up({}, o);
    const wyn_eeprom_tessel &ee = T()->ee;
    EXPECT_EQ(ee.cal_chans_a[0], 5180);
    EXPECT_EQ(ee.cal_chans_a[9], 5825);
    const wh_tessel_map0_rec &r = ee.m0_a[0];
    EXPECT_EQ(r.chan, 5180);
    EXPECT_EQ(r.det_max, 60);
    EXPECT_EQ(r.det_min, 7);
    EXPECT_EQ(r.det[1], 12);
    EXPECT_EQ(r.power[0], 50);
    EXPECT_EQ(r.power[10], 63 * 50);
    EXPECT_EQ(ee.m0_g[2].chan, 2484);
    EXPECT_EQ(ee.m0_g[2].power[9], 500);
    EXPECT_EQ(ee.m0_b[1].chan, 2447);
}

TEST_F(TesselTest, MapKind1ExpandsOneOrTwoGains)
{
    sim_tessel_ee_opts o;
    o.map_kind = 1;
    o.version = 0x4003;
    o.gain_mask[0] = 0x4;  // one gain: 2
    o.gain_mask[1] = 0x5;  // two gains: 0 and 2
    o.gain_mask[2] = 0x0;  // none
    // The first four numbers are powers, the next three detector steps, then come three powers for
    // a second gain and the first detector value, 9. The steps add up: 9, 13, 18, 24.
    sim_tessel_map1_chan c{-3, 10, 20, 30, 4, 5, 6, -8, 12, 25, 9, 0};
    o.map1[0] = {c};
    o.map1[1] = {c};
    o.chans_a = {5180, 5320};
    up({}, o);
    const wyn_eeprom_tessel &ee = T()->ee;
    ASSERT_NE(ee.map1[0], nullptr);
    EXPECT_EQ(ee.map1[0]->nchans, 2);
    const wh_tessel_map1_chan &a = ee.map1[0]->chans[0];
    EXPECT_EQ(a.chan, 5180);
    EXPECT_EQ(a.max_power, 30); // A9 = A8 from version 0x4003
    EXPECT_EQ(a.gains[2].npoints, 4);
    EXPECT_EQ(a.gains[2].det[0], 9);
    EXPECT_EQ(a.gains[2].det[3], 9 + 4 + 5 + 6);
    EXPECT_EQ(a.gains[2].power[0], -3);
    EXPECT_EQ(a.gains[2].power[3], 30);
    EXPECT_EQ(a.gains[0].npoints, 0);
    EXPECT_EQ(ee.map1[0]->chans[1].chan, 5320);
    const wh_tessel_map1_chan &b = ee.map1[1]->chans[0];
    EXPECT_EQ(b.chan, 2412);
    EXPECT_EQ(b.gains[0].npoints, 4);
    EXPECT_EQ(b.gains[2].npoints, 3);
    // The second gain's detector values do not come from the record, which holds only its powers:
    // 20, 35 and 63 are fixed by the expansion.
    const SHORT det_hi[3] = {20, 35, 63}, pw_hi[3] = {-8, 12, 25};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(b.gains[2].det[k], det_hi[k]);
        EXPECT_EQ(b.gains[2].power[k], pw_hi[k]);
    }
    EXPECT_EQ(ee.map1[1]->nchans, 3);
    ASSERT_NE(ee.map1[2], nullptr);
    // A gain mask of 0 is not an error: the mode's map is still allocated, but its gains hold no
    // points.
    EXPECT_EQ(ee.map1[2]->chans[0].gains[1].npoints, 0);
}

// A short list ends at its first zero code. A full list has no zero to stop at, so the limit of
// ten must end it before the parse runs into the data that follows.
TEST_F(TesselTest, MapKind1ListStopsAtTenChannelsOrAZeroCode)
{
    sim_tessel_ee_opts o;
    o.map_kind = 1;
    o.version = 0x4003;
    o.b = o.g = false;
    // Ten codes fill the list: the stored maximum is never passed.
    o.chans_a = {5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320, 5500, 5520};
    up({}, o);
    EXPECT_EQ(T()->ee.map1[0]->nchans, 10);
    EXPECT_EQ(T()->ee.map1[0]->chans[9].chan, 5520);
    down();
    o.chans_a = {5180, 5200, 5220};
    up({}, o);
    EXPECT_EQ(T()->ee.map1[0]->nchans, 3);
}

TEST_F(TesselTest, MapKind1WithNoChannelFailsAndFreesWhatItAllocated)
{
    sim_tessel_ee_opts o;
    o.map_kind = 1;
    o.version = 0x4003;
    o.chans_b = {2412, 2437, 2462};
    // 11g's three header channels all read as none (words 12 and 14 of its block).
    o.words = {{0x10d + 12, 0xffff}, {0x10d + 14, 0x00ff}};
    make_chip({}, o);
    ULONG st = 0;
    EXPECT_EQ(attach(&st), nullptr);
    EXPECT_EQ(st, WH_TESSEL_STATUS_EEPROM_READ);
}

TEST_F(TesselTest, MapKind2GainSlotsFromTheMask)
{
    sim_tessel_ee_opts o;
    o.map_kind = 2;
    // Slots are handed out from the highest gain in the mask downwards, so the slot number is not
    // the gain number.
    o.gain_mask[0] = 0xa; // gains 3 (slot 0) and 1 (slot 1)
    o.chans_a = {5180, 5500};
    sim_tessel_map2_slot s0{10, 20, {1, 2, 3, 0}, {4, 5, 6, 0}};
    sim_tessel_map2_slot s1{7, 40, {2, 3, 4, 5}, {6, 7, 8, 9}};
    o.map2[0] = {{s0, s1}, {s1, s0}};
    up({}, o);
    const wh_tessel_map2_mode &m = T()->ee.map2[0];
    EXPECT_EQ(m.nchans, 2);
    EXPECT_EQ(m.gain_mask, 0xa);
    const wh_tessel_map2_chan &c = m.chans[0];
    EXPECT_EQ(c.chan, 5180);
    EXPECT_EQ(c.gains[3].npoints, 4);
    // The first power is scaled by 4 and the steps by 2, while detector values are added as they
    // are: 10 * 4 = 40, then + 2, + 4 and + 6 give 42, 46 and 52.
    const SHORT p3[4] = {40, 42, 46, 52}, d3[4] = {20, 24, 29, 35};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(c.gains[3].power[k], p3[k]) << k;
        EXPECT_EQ(c.gains[3].det[k], d3[k]) << k;
    }
    EXPECT_EQ(c.gains[1].npoints, 5);
    // The last slot in use has a fifth point, so all four of its steps count: 7 * 4 = 28, then +
    // 4, + 6, + 8 and + 10.
    const SHORT p1[5] = {28, 32, 38, 46, 56}, d1[5] = {40, 46, 53, 61, 70};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(c.gains[1].power[k], p1[k]) << k;
        EXPECT_EQ(c.gains[1].det[k], d1[k]) << k;
    }
    EXPECT_EQ(c.gains[0].npoints, 0);
    EXPECT_EQ(c.gains[2].npoints, 0);
    // The second channel follows its six-word record.
    EXPECT_EQ(m.chans[1].chan, 5500);
    // This channel has the two slots swapped, so gain 3 now starts at 7 * 4 = 28 instead of 40.
    EXPECT_EQ(m.chans[1].gains[3].power[0], 28);
    // 11b starts after 11a's list and two records; its four channels fill its list.
    EXPECT_EQ(T()->ee.map2[1].nchans, 4);
    EXPECT_EQ(T()->ee.map2[1].chans[3].chan, 2484);
    // The 11g block is found only by adding up the sizes of the blocks before it. Its last
    // channel, 2472, differs from 11b's 2484, so reading the wrong block would show.
    EXPECT_EQ(T()->ee.map2[2].chans[3].chan, 2472);
}

} // namespace
