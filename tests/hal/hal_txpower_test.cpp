// Transmit power: rate tables, target recording and lookup, the power limit,
// the RSSI levels, and layout 0's per-rate powers, conformance limits and
// power-detector programming from the EEPROM.
#include <thread>
#include "hal_reset_fixture.h"

namespace {

ULONG field6(ULONG word, int k) { return (word >> (8 * k)) & 0x3f; }

// The per-rate power registers carry the EEPROM's targets for the channel:
// exactly at a pier, and interpolated between two piers.
TEST_F(HalResetTest, TransmitPowerFromTheEepromTargets)
{
    ready(128, 1);
    ASSERT_TRUE(reset(2412, G_HT20));
    // OFDM 6-24 / 36 / 48 / 54 at 2412 MHz: 34, 32, 30, 28 half-dB.
    EXPECT_EQ(sim_chip_reg(chip, 0x9934), 0x22222222u);
    EXPECT_EQ(sim_chip_reg(chip, 0x9938), 0x1c1e2022u);
    // CCK 2 (x2), the extra OFDM group, CCK 1: 36, 36, 34, 36.
    EXPECT_EQ(sim_chip_reg(chip, 0xa234), 0x24242224u);
    // HT20 MCS 3..0: 30, 32, 34, 34.
    EXPECT_EQ(sim_chip_reg(chip, 0xa38c), 0x1e202222u);
    EXPECT_EQ(sim_chip_reg(chip, 0xa3c8), (5u << 6) | 3u) << "chain decreases";
    EXPECT_EQ(h->max_power_level, 34) << "HT20 MCS 0, one chain";

    // 5300 MHz lies between the piers of 5240 (33) and 5320 (32): 32.25.
    ASSERT_TRUE(reset(5300, A_HT20));
    EXPECT_EQ(field6(sim_chip_reg(chip, 0x9934), 0), 32u);
    EXPECT_EQ(writes_to(0xa234), 1u) << "the CCK registers are 2 GHz only";
}

// Every offset the layouts add to a 6-bit power field (the chip offset of
// +10, the HT40 increment, the open-loop CCK -2) stops at the strongest or
// the weakest setting: a 27 dBm target never becomes the weakest.
TEST_F(HalResetTest, PowerFieldsSaturateAfterTheirOffsets)
{
    constexpr ULONG G_HT40 = WH_CHAN_2GHZ | WH_CHAN_HT40PLUS;
    auto each = [](ULONG first, ULONG records, ULONG stride, UCHAR v) {
        std::vector<std::pair<ULONG, UCHAR>> b;
        for (ULONG i = 0; i < records; i++)
            b.push_back({first + stride * i, v});
        return b;
    };
    auto join = [](std::vector<std::pair<ULONG, UCHAR>> a, const std::vector<std::pair<ULONG, UCHAR>> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::pair<ULONG, UCHAR> plus10{41, 0xfb}, open_loop{36, 1}, closed_loop2{31, 0};
    const struct {
        const char *name;
        ULONG version;
        std::vector<std::pair<ULONG, UCHAR>> bytes;
        ULONG flags;
        ULONG reg;
        int field;
        ULONG want;
    } rows[] = {
        {"layout 0, 27 dBm OFDM plus 10", 128, join({plus10}, each(1988, 4, 5, 54)), G_HT20, 0x9934, 0, 63},
        {"layout 0, HT40 MCS 0 plus 10 plus the increment", 128,
         join({plus10, {232 + 54, 4}}, each(2044, 4, 9, 50)), G_HT40, 0xa3cc, 0, 63},
        {"layout 0, open-loop CCK 1 at 0 dBm less 2", 128, join({open_loop}, each(1973, 3, 5, 0)), G_HT20, 0xa234,
         0, 0},
        {"layout 0, open-loop CCK 1 less 2", 128, {open_loop}, G_HT20, 0xa234, 0, 36 - 2},
        {"layout 0, open loop leaves the extra OFDM group", 128, {open_loop}, G_HT20, 0xa234, 1, 34},
        // HT40 MCS 0 at the 2422 MHz centre is 31.
        {"layout 0, open-loop HT40 duplicate CCK less 2", 128, {open_loop}, G_HT40, 0xa3d4, 0, 31 - 2},
        {"layout 0, closed-loop CCK 1 as it is", 128, {}, G_HT20, 0xa234, 0, 36},
        {"layout 1, 27 dBm OFDM plus 10", 192, each(199, 3, 5, 54), G_HT20, 0x9934, 0, 63},
        {"layout 2, 27 dBm OFDM plus 10", 384, join({closed_loop2}, each(454, 3, 5, 54)), G_HT20, 0x9934, 0, 63},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_eeprom_opts o;
        o.bytes = r.bytes;
        ready(r.version, 1, o);
        ASSERT_TRUE(reset(2412, r.flags)) << status;
        EXPECT_EQ(field6(sim_chip_reg(chip, r.reg), r.field), r.want);
        down();
    }
}

// What a layout adds to the per-rate fields on each chip; a field less that
// offset is the target (the runner prints dBm this way).
TEST_F(HalResetTest, PowerOffsetOfEachLayout)
{
    const struct {
        ULONG version, rev;
        std::vector<std::pair<ULONG, UCHAR>> bytes;
        LONG offset;
    } rows[] = {
        {128, 1, {{41, 0xfb}}, 10}, {128, 1, {}, 0}, {128, 1, {{41, 0xfe}}, 4},
        {64, 0, {{41, 0xfb}}, 0},   {192, 2, {}, 10}, {384, 1, {}, 10},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "MAC " << r.version << ", offset " << r.offset);
        sim_eeprom_opts o;
        o.bytes = r.bytes;
        ready(r.version, r.rev, o);
        EXPECT_EQ(wh_eeprom_power_offset(h), r.offset);
        ASSERT_TRUE(reset(2412, G_OFDM)) << status;
        EXPECT_EQ(LONG(field6(sim_chip_reg(chip, 0x9934), 0)) - wh_eeprom_power_offset(h), 34) << "OFDM 6 Mbit/s";
        down();
    }
}

TEST_F(HalResetTest, PerDescriptorTargetsAreRecorded)
{
    ready(128, 1);
    h->cfg.desc_tpc = 1;
    ASSERT_TRUE(reset(2412, G_HT20));
    EXPECT_EQ(last_written(0x993c), 64u);
    // 2 GHz HT table: row 0 CCK 1, rows 4-11 OFDM, 12-27 MCS; plus 10 on MAC 128.
    EXPECT_EQ(wh_get_rate_power(h, 0, 0, 1), 36 + 10);
    EXPECT_EQ(wh_get_rate_power(h, 0, 4, 1), 34 + 10);
    EXPECT_EQ(wh_get_rate_power(h, 0, 12, 1), 34 + 10);
    EXPECT_EQ(wh_get_rate_power(h, 0, 20, 1), 34 + 10) << "the HT40 rows take the HT20 targets";
    // Two chains lower the limit but not below these targets.
    EXPECT_EQ(wh_get_rate_power(h, 0, 4, 5), 34 + 10);
    // The lookup is bounded by the 36 rows.
    EXPECT_EQ(wh_get_rate_power(h, 0, 36, 1), 0);
    EXPECT_EQ(wh_get_rate_power(h, 0, 0xffffffff, 7), 0);
}

TEST_F(HalResetTest, RatePowersUnderTheLimitAndChains)
{
    ready(128, 1);
    ASSERT_TRUE(reset(2412, G_HT20));
    const struct {
        ULONG mask;
        SHORT ofdm6;
    } rows[] = {{1, 30}, {3, 24}, {7, 21}};
    for (const auto &r : rows) {
        SHORT rates[WH_RATE_POWERS];
        ASSERT_EQ(wh_eeprom0_rate_powers(h, &chan, rates, 0x10, 0, 60, 30, r.mask), 1);
        EXPECT_EQ(rates[0], r.ofdm6) << "mask " << r.mask;
        EXPECT_EQ(rates[15], rates[0]);
    }
    SHORT rates[WH_RATE_POWERS];
    h->tx_chainmask_cur = 0;
    EXPECT_EQ(wh_eeprom0_rate_powers(h, &chan, rates, 0x10, 0, 60, 30, 0), 0) << "no chain, no powers";
    EXPECT_EQ(wh_eeprom_set_tx_power(h, nullptr, &chan, 0x10, 0, 60, 30), WH_RESET_STATUS_FAILED);
}

// The transmit-power scale index set through capability 15 sub-id 3 (at
// most 4) lowers the allowed power by twice 0, 3, 6, 9 or 63.
TEST_F(HalResetTest, ThePowerScaleIndexLowersTheAllowedPower)
{
    ready(128, 1);
    ASSERT_TRUE(reset(2412, G_HT20));
    const struct {
        ULONG index;
        SHORT ofdm6;
    } rows[] = {{0, 26}, {1, 20}, {2, 14}, {3, 8}, {4, 0}, {9, 0}}; // the antenna gain takes 4 off 30
    for (const auto &r : rows) {
        ULONG status = 0;
        ASSERT_NE(h->ops.wh_vanta_set_capability(h, 15, 3, r.index, &status), 0);
        SHORT rates[WH_RATE_POWERS];
        ASSERT_EQ(wh_eeprom0_rate_powers(h, &chan, rates, 0x10, 0, 30, 63, 1), 1);
        EXPECT_EQ(rates[0], r.ofdm6) << "index " << r.index;
    }
}

// With group 0xf0 every matching entry lowers the limit; with another group
// the first match decides.
TEST_F(HalResetTest, ConformanceLimitWalk)
{
    sim_eeprom_opts o;
    o.bytes = {{2079, 0x12}, {2080, 0x12}, {2081, 0}, {2103, 112}, {2104, 0x40 | 30}, {2105, 0xff},
               {2103 + 48, 112}, {2104 + 48, 0x40 | 20}, {2105 + 48, 0xff}};
    ready(128, 1, o);
    ASSERT_TRUE(reset(2412, G_HT20));
    SHORT rates[WH_RATE_POWERS];
    ASSERT_EQ(wh_eeprom0_rate_powers(h, &chan, rates, 0x10, 0, 63, 63, 1), 1);
    EXPECT_EQ(rates[0], 30);
    ASSERT_EQ(wh_eeprom0_rate_powers(h, &chan, rates, 0xf0, 0, 63, 63, 1), 1);
    EXPECT_EQ(rates[0], 20);
}

TEST_F(HalResetTest, DetectorGainListAndShift)
{
    const struct {
        UCHAR mask;
        ULONG a258; // bits 14-21
    } rows[] = {{0x0f, 3u << 14 | 3u << 16 | 2u << 18 | 1u << 20}, {0x0a, 1u << 14 | 3u << 16 | 1u << 18}};
    for (const auto &r : rows) {
        sim_eeprom_opts o;
        o.bytes = {{232 + 38, r.mask}};
        ready(128, 1, o);
        ASSERT_TRUE(reset(2412, G_HT20)) << status;
        EXPECT_EQ(sim_chip_reg(chip, 0xa258) & (0xffu << 14), r.a258) << int(r.mask);
        down();
    }

    // A table offset of -5 leaves the detector table as built; 0 moves it
    // ten entries toward index 0 and lowers the boundaries by ten.
    ULONG words[2][32], bounds[2];
    for (int k = 0; k < 2; k++) {
        sim_eeprom_opts o;
        o.bytes = {{41, static_cast<UCHAR>(k == 0 ? 0xfb : 0)}};
        ready(128, 1, o);
        ASSERT_TRUE(reset(2412, G_HT20));
        for (int w = 0; w < 32; w++)
            words[k][w] = sim_chip_reg(chip, 0xa280 + 4 * w);
        bounds[k] = sim_chip_reg(chip, 0xa26c);
        down();
    }
    auto byte = [&](int k, int j) { return (words[k][j / 4] >> (8 * (j % 4))) & 0xff; };
    for (int j = 0; j < 118; j++)
        EXPECT_EQ(byte(1, j), byte(0, j + 10)) << j;
    for (int j = 118; j < 128; j++)
        EXPECT_EQ(byte(1, j), byte(0, 127)) << j;
    ULONG b0 = (bounds[0] >> 4) & 0x3f, b1 = (bounds[1] >> 4) & 0x3f;
    EXPECT_EQ(b1, b0 - 10);
}

// A board image whose calibration counts or ranges make no sense fails the
// reset with a status; nothing is read or written past the tables.
TEST_F(HalResetTest, BadCalibrationDataFailsTheReset)
{
    const struct {
        const char *name;
        std::vector<std::pair<ULONG, UCHAR>> bytes;
    } rows[] = {
        {"no detector gain", {{232 + 38, 0}}},
        {"no 2 GHz pier", {{344, 0xff}, {345, 0xff}, {346, 0xff}, {347, 0xff}}},
        {"power range upside down", {{1308 + 4, 0}, {1308 + 40 + 4, 0}, {1308 + 0, 9}, {1308 + 40, 9}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_eeprom_opts o;
        o.bytes = r.bytes;
        ready(128, 1, o);
        EXPECT_FALSE(reset(2412, G_HT20));
        EXPECT_EQ(status, WH_RESET_STATUS_FAILED);
        down();
    }
}

TEST_F(HalResetTest, TransmitPowerLimit)
{
    ready(128, 1);
    EXPECT_FALSE(wh_set_tx_power_limit(h, 100, 4, 0)) << "no channel yet";
    EXPECT_EQ(h->tx_power_limit, 63u);
    ASSERT_TRUE(reset(2412, G_HT20));
    EXPECT_TRUE(wh_set_tx_power_limit(h, 20, 0, 0));
    EXPECT_EQ(h->tx_power_limit, 20u);
    EXPECT_EQ(field6(sim_chip_reg(chip, 0x9934), 0), 20u);
}

TEST_F(HalResetTest, RssiPowerLevels)
{
    ready(128, 1);
    h->cfg.rssi_txpower_enable = 1;
    for (ULONG &s : h->cfg.rssi_txpower_level)
        s = 1;
    for (ULONG l = 0; l < 3; l++)
        for (ULONG i = 0; i < 9; i++)
            h->rssi_sets[l][i] = 0x100 * (l + 1) + i;
    h->opmode = 6;
    wh_rssi_power_adjust(h, 60);
    EXPECT_EQ(writes_to(0x9934), 0u) << "only in station mode";
    h->opmode = 1;
    const struct {
        LONG rssi;
        ULONG level;
    } rows[] = {{57, 1}, {37, 2}, {36, 3}, {80, 1}};
    for (const auto &r : rows) {
        sim_chip_clear_log(chip);
        wh_rssi_power_adjust(h, r.rssi);
        EXPECT_EQ(h->rssi_power_level, r.level) << r.rssi;
        EXPECT_EQ(last_written(0x9934), 0x100 * r.level);
        EXPECT_EQ(last_written(0xa3d4), 0x100 * r.level + 8);
    }
    sim_chip_clear_log(chip);
    wh_rssi_power_adjust(h, 90);
    EXPECT_EQ(writes_to(0x9934), 0u) << "the same level writes nothing";
}

TEST_F(HalResetTest, RateTables)
{
    ready(128, 1);
    const wyn_hal_rate_table *g = wh_get_rate_table(h, WH_MODE_11G);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->rate_count, 12u);
    EXPECT_FALSE(g->info[4].valid) << "6 Mbit/s";
    EXPECT_FALSE(g->info[5].valid) << "9 Mbit/s";
    EXPECT_TRUE(g->info[6].valid);
    EXPECT_EQ(g->info[4].dot11_rate, 0x0c);
    EXPECT_EQ(g->rate_code_to_index[0x1a | 0x04], 1) << "2 Mbit/s short preamble";
    EXPECT_EQ(g->rate_code_to_index[0x0c], 11);
    EXPECT_EQ(g->rate_code_to_index[0x80], 0xff);
    const wyn_hal_rate_table *ht2 = wh_get_rate_table(h, WH_MODE_11NG_HT40PLUS);
    ASSERT_NE(ht2, nullptr);
    EXPECT_EQ(ht2->rate_count, 28u);
    EXPECT_FALSE(ht2->info[5].valid);
    EXPECT_EQ(ht2->info[27].rate_kbps, 130000u);
    EXPECT_EQ(ht2->rate_code_to_index[0x8f], 27);
    const wyn_hal_rate_table *ht5 = wh_get_rate_table(h, WH_MODE_11NA_HT20);
    ASSERT_NE(ht5, nullptr);
    EXPECT_EQ(ht5->rate_count, 24u);
    EXPECT_EQ(ht5->info[8].control_rate, 0);
    const wyn_hal_rate_table *xr = wh_get_rate_table(h, 0x100);
    ASSERT_NE(xr, nullptr);
    EXPECT_EQ(xr->info[9].dot11_rate, 0x30) << "24 Mbit/s";
    EXPECT_NE(xr->info[0].lp_ack_duration, 612) << "set-up recomputes the stored durations";
    EXPECT_EQ(wh_get_rate_table(h, 0x80), nullptr);
}

// The shared tables are set up once however many handles ask at once.
TEST_F(HalResetTest, RateTablesSetUpOnceUnderConcurrency)
{
    ready(128, 1);
    std::vector<std::thread> threads;
    const wyn_hal_rate_table *seen[4] = {};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] { seen[t] = wh_get_rate_table(h, WH_MODE_11B); });
    for (auto &t : threads)
        plat_thread_join(t);
    for (int t = 1; t < 4; t++)
        EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(seen[0]->rate_code_to_index[0x1b], 0);
}

TEST_F(HalResetTest, HtTargetsCrossFill)
{
    ready(128, 1);
    SHORT in[32] = {};
    for (int i = 0; i < 32; i++)
        in[i] = static_cast<SHORT>(i);
    wyn_hal_channel ht20{2412, G_HT20, 0}, ht40{2412, WH_CHAN_2GHZ | WH_CHAN_HT40PLUS, 0};
    wh_record_target_powers(h, WH_MODE_11NG_HT20, &ht20, 5, in, 1);
    EXPECT_EQ(h->rate_power[12][0], 16);
    EXPECT_EQ(h->rate_power[20][0], 16);
    EXPECT_EQ(h->rate_power[1][0], 9) << "min of 2 Mbit/s long and short";
    wh_record_target_powers(h, WH_MODE_11NG_HT20, &ht40, 5, in, 7);
    EXPECT_EQ(h->rate_power[12][2], 24 + 5);
    EXPECT_EQ(h->rate_power[27][2], 31 + 5);
    wh_record_target_powers(h, WH_MODE_11NA_HT20, &ht20, 0, in, 3);
    EXPECT_EQ(h->rate_power[8][1], 16);
    EXPECT_EQ(h->rate_power[23][1], 23);
    SHORT before = h->rate_power[0][0];
    wh_record_target_powers(h, WH_MODE_11NG_HT20, &ht20, 0, in, 2);
    EXPECT_EQ(h->rate_power[0][0], before) << "mask 2 records nothing";
}

} // namespace
