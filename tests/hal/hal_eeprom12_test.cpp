// EEPROM layouts 1 and 2: attach and reset on the chips that carry them,
// the board values that depend on the modal version, the power detector in
// closed and open loop, and board data that must fail the reset.
#include "hal_reset_fixture.h"

namespace {

constexpr ULONG G_HT40 = WH_CHAN_2GHZ | WH_CHAN_HT40PLUS;
constexpr ULONG M1 = 52, M2 = 96; // modal headers

ULONG field(ULONG v, ULONG shift, ULONG width) { return (v >> shift) & ((1u << width) - 1); }

TEST_F(HalResetTest, AttachAndResetOnLayoutsOneAndTwo)
{
    const struct {
        ULONG version;
        ULONG layout;
        USHORT max_level; // HT20 MCS 0 at 2412 MHz
    } rows[] = {{192, 1, 34}, {320, 1, 34}, {384, 2, 34}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "MAC " << r.version);
        sim_eeprom_opts o;
        o.mac[5] = 0x77;
        ready(r.version, 1, o);
        EXPECT_EQ(h->ee_layout, r.layout);
        EXPECT_EQ(wh_eeprom_get_param(h, 2), 0x5377u) << "MAC address bytes 4-5";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(wh_eeprom_get_custom_data(h)), 12), "SIM-BOARD-01");
        ASSERT_TRUE(reset(2412, G_HT20)) << status;
        EXPECT_EQ(status, WH_RESET_STATUS_OK);
        // OFDM 6-24 Mb/s target 34 half-dB, plus 10 on these chips.
        EXPECT_EQ(sim_chip_reg(chip, 0x9934), 0x2c2c2c2cu);
        // HT20 MCS 3..0: 30, 32, 34, 34 plus 10.
        EXPECT_EQ(sim_chip_reg(chip, 0xa38c), 0x282a2c2cu);
        EXPECT_EQ(h->max_power_level, r.max_level);
        // 2422 MHz lies between the piers of 2412 (34) and 2437 (33): 33.6.
        ASSERT_TRUE(reset(2422, G_HT20)) << status;
        EXPECT_EQ(field(sim_chip_reg(chip, 0x9934), 0, 6), 33u + 10);
        EXPECT_EQ(reads_in_batch(), 0u) << "a register read sat inside a write batch";
        down();
    }
}

// The bias nibbles by modal version, and how each chip takes them.
TEST_F(HalResetTest, LayoutOneBiasByModalVersion)
{
    const struct {
        ULONG version;
        UCHAR modal_version;
        ULONG ob0, ob1, a0, b0, b1;
        size_t writes_7828, writes_782c;
    } rows[] = {
        // Version 0 takes every driver-B value from the driver-A byte.
        {192, 0, 1, 1, 3, 3, 3, 1, 1},
        {192, 1, 1, 2, 3, 5, 6, 1, 1},
        {192, 2, 1, 2, 3, 5, 6, 1, 1},
        // MAC 320 writes its five fields one by one.
        {320, 1, 1, 2, 3, 5, 6, 4, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "MAC " << r.version << " modal version " << int(r.modal_version));
        sim_eeprom_opts o;
        o.bytes = {{M1 + 25, 0x21}, {M1 + 26, 0x43}, {M1 + 36, 0x65}, {M1 + 37, r.modal_version}};
        ready(r.version, 1, o);
        wyn_hal_channel c{2412, G_HT20, 0};
        sim_chip_clear_log(chip);
        EXPECT_EQ(wh_eeprom_set_board_values(h, &c), 1);
        EXPECT_EQ(writes_to(0x7828), r.writes_7828);
        EXPECT_EQ(writes_to(0x782c), r.writes_782c);
        ULONG v7828 = sim_chip_reg(chip, 0x7828), v782c = sim_chip_reg(chip, 0x782c);
        if (r.version == 320) {
            EXPECT_EQ(field(v7828, 18, 3), r.ob0);
            EXPECT_EQ(field(v7828, 15, 3), r.ob1);
            EXPECT_EQ(field(v7828, 21, 3), r.a0);
            EXPECT_EQ(field(v782c, 29, 3), r.b0);
        } else {
            EXPECT_EQ(field(v7828, 21, 3), r.ob0);
            EXPECT_EQ(field(v7828, 18, 3), r.ob1);
            EXPECT_EQ(field(v7828, 6, 3), r.a0);
            EXPECT_EQ(field(v782c, 23, 3), r.b0);
            EXPECT_EQ(field(v782c, 20, 3), r.b1);
        }
        down();
    }
}

TEST_F(HalResetTest, LayoutOneAntennaDiversityAboveModalVersionTwo)
{
    const struct {
        UCHAR modal_version, c1, c2;
        ULONG bits24_30, a208_bit13;
    } rows[] = {
        {2, 0x7, 0x6, 0, 0},
        // c1 bits 0, 1, 2 at 24, 29, 30; c2 bits 0-1 at 25-26, bits 2-3 at 27-28.
        {3, 0x7, 0x6, 0x6d, 0},
        // c1 = 0b1011 also gives the combining capability: bits 25-28 become 25 and 28.
        {3, 0xb, 0x6, 0x33, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "modal version " << int(r.modal_version) << " c1 " << int(r.c1));
        sim_eeprom_opts o;
        o.bytes = {{M1 + 37, r.modal_version},
                   {M1 + 39, static_cast<UCHAR>(r.c1 << 4 | 3)},
                   {M1 + 41, static_cast<UCHAR>(r.c2 << 4 | 3)}};
        ready(192, 1, o);
        wyn_hal_channel c{2412, G_HT20, 0};
        sim_chip_clear_log(chip);
        wh_eeprom_set_board_values(h, &c);
        if (r.modal_version <= 2) {
            EXPECT_EQ(writes_to(0x99ac), 0u);
            EXPECT_EQ(writes_to(0xa208), 0u);
        } else {
            EXPECT_EQ(field(sim_chip_reg(chip, 0x99ac), 24, 7), r.bits24_30);
            EXPECT_EQ(field(sim_chip_reg(chip, 0xa208), 13, 1), r.a208_bit13);
        }
        down();
    }
}

// One detector gain: the boundaries past it are 58 and 0xa258 names one gain.
TEST_F(HalResetTest, LayoutOneSingleGainBoundaries)
{
    sim_eeprom_opts o;
    o.bytes = {{M1 + 20, 0x02}};
    ready(192, 1, o);
    ASSERT_TRUE(reset(2412, G_HT20)) << status;
    ULONG v = sim_chip_reg(chip, 0xa26c);
    EXPECT_EQ(field(v, 0, 4), 6u) << "overlap";
    EXPECT_EQ(field(v, 10, 6), 58u);
    EXPECT_EQ(field(v, 16, 6), 58u);
    EXPECT_EQ(field(v, 22, 6), 58u);
    EXPECT_EQ(sim_chip_reg(chip, 0xa258) & (0xffu << 14), 1u << 16);
}

TEST_F(HalResetTest, LayoutTwoOpenLoopPowerPerChain)
{
    sim_eeprom_opts o;
    // Chain 0 piers of 2412 and 2437 MHz at -3 and 4, chain 1 at 10 and 20.
    o.bytes = {{198, 0xfd}, {238, 4}, {318, 10}, {358, 20}};
    ready(384, 1, o);
    ASSERT_TRUE(reset(2422, G_HT40, false, 1, 3, 3)) << status;
    EXPECT_EQ(field(sim_chip_reg(chip, 0xa398), 16, 8), 0u) << "(-3 + 4) / 2 truncates to 0";
    EXPECT_EQ(field(sim_chip_reg(chip, 0xb398), 16, 8), 15u);
    EXPECT_EQ(field(sim_chip_reg(chip, 0xa270), 24, 2), 3u);
    EXPECT_EQ(writes_to(0xa26c), 0u) << "no boundaries in open loop";
    EXPECT_EQ(writes_to(0xa280), 0u) << "no detector table in open loop";
    EXPECT_EQ(h->olpc_cal_temp, 30u);
    // HT40 MCS 0 at the synthesiser centre 2432 MHz: 32 and 31 interpolate
    // to 31; plus 10 and, in open loop, no increment.
    EXPECT_EQ(field(sim_chip_reg(chip, 0xa3cc), 0, 6), 41u);
    EXPECT_EQ(h->max_power_level, 31 + 6) << "two chains";
}

TEST_F(HalResetTest, LayoutTwoClosedLoopTable)
{
    sim_eeprom_opts o;
    o.bytes = {{31, 0}};
    ready(384, 1, o);
    ASSERT_TRUE(reset(2412, G_HT40, false, 1, 3, 3)) << status;
    ULONG v = sim_chip_reg(chip, 0xa26c);
    // Synthesiser centre 2422 MHz: the first two points of the piers, 24/26
    // and 44/46 quarter-dB, interpolate to 24 and 44.
    EXPECT_EQ(field(v, 4, 6), 12u);
    EXPECT_EQ(field(v, 10, 6), 22u);
    EXPECT_EQ(field(v, 16, 6), 22u);
    for (ULONG base : {0xa280u, 0xb280u}) {
        int prev = -1;
        for (ULONG j = 0; j <= 12; j++) {
            int e = static_cast<int>(field(sim_chip_reg(chip, base + 4 * (j / 4)), 8 * (j % 4), 8));
            EXPECT_GE(e, prev) << "gain 0 rises with power, entry " << j;
            prev = e;
        }
    }
    // The detector value at the top of gain 0 is its stored point.
    EXPECT_EQ(field(sim_chip_reg(chip, 0xa280 + 12), 0, 8), 60u);
    EXPECT_EQ(field(sim_chip_reg(chip, 0xb280 + 12), 0, 8), 61u);
    // HT40 MCS 0 interpolates to 31; plus 10 and the increment 4 in closed loop.
    EXPECT_EQ(field(sim_chip_reg(chip, 0xa3cc), 0, 6), 31u + 10 + 4);
}

// Board data whose counts or ranges make no sense fail the reset with a
// status; nothing is read or written past the tables.
TEST_F(HalResetTest, BadLayoutOneAndTwoDataFailsTheReset)
{
    const struct {
        const char *name;
        ULONG version;
        std::vector<std::pair<ULONG, UCHAR>> bytes;
        USHORT freq;
    } rows[] = {
        {"layout 1: no detector gain", 192, {{M1 + 20, 0}}, 2412},
        {"layout 1: no pier", 192, {{120, 0xff}, {121, 0xff}, {122, 0xff}}, 2412},
        {"layout 1: power range upside down", 320, {{123 + 4, 0}, {123 + 0, 9}}, 2412},
        {"layout 2: no detector gain", 384, {{31, 0}, {M2 + 26, 0}}, 2412},
        {"layout 2: no pier, open loop", 384, {{195, 0xff}, {196, 0xff}, {197, 0xff}}, 2412},
        {"layout 2: no pier, closed loop", 384, {{31, 0}, {195, 0xff}, {196, 0xff}, {197, 0xff}}, 2412},
        {"layout 2: a 5 GHz channel has no piers", 384, {}, 5180},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_eeprom_opts o;
        o.bytes = r.bytes;
        ready(r.version, 1, o);
        EXPECT_FALSE(reset(r.freq, r.freq < 5000 ? G_HT20 : A_OFDM));
        EXPECT_EQ(status, WH_RESET_STATUS_FAILED);
        down();
    }
}

// Conformance index lists filled to their end and every edge matching
// still stay inside the layouts' tables.
TEST_F(HalResetTest, FullConformanceListsOfLayoutsOneAndTwo)
{
    for (ULONG version : {192u, 384u}) {
        sim_eeprom_opts o;
        ULONG index = version == 384 ? 522 : 267;
        for (ULONG e = 0; e < 12; e++)
            o.bytes.push_back({index + e, 0x12});
        ready(version, 1, o);
        EXPECT_TRUE(reset(2412, G_HT20)) << status;
        down();
    }
}

// A running spectral scan keeps its configuration across a full reset,
// which returns the register to its reset value, and across a fast
// channel change; an idle one is left alone.
TEST_F(HalResetTest, SpectralScanKeptAcrossReset)
{
    ready(128, 1);
    ASSERT_TRUE(reset(2412, G_HT20));
    wyn_hal_spectral_params p = {3, 9, 16, 1, 0};
    h->ops.wh_spectral_configure(h, &p);
    ULONG running = h->ops.wh_spectral_start(h);
    ASSERT_TRUE(reset(2437, G_HT20)) << "full reset";
    EXPECT_EQ(sim_chip_reg(chip, 0x9910), running | 1u << 24);
    sim_chip_set_reg(chip, 0x9910, running);
    ASSERT_TRUE(reset(2462, G_HT20, true)) << "fast channel change";
    EXPECT_EQ(sim_chip_reg(chip, 0x9910), running);
    h->ops.wh_spectral_stop(h);
    sim_chip_clear_log(chip);
    ASSERT_TRUE(reset(2412, G_HT20));
    EXPECT_EQ(writes_to(0x9910), 0u) << "no scan, nothing restored";
}

// Slot 6 programs the operating mode the last reset stored.
TEST_F(HalResetTest, ApplyOpmodeUsesTheStoredMode)
{
    ready(128, 1);
    auto apply = reinterpret_cast<void (*)(wyn_hal *)>(h->ops.wh_apply_opmode);
    const struct {
        ULONG opmode, bits16_17;
    } rows[] = {{6, 1}, {0, 2}, {1, 0}};
    for (const auto &r : rows) {
        ASSERT_TRUE(reset(2412, G_HT20, false, r.opmode));
        EXPECT_EQ(h->opmode, r.opmode);
        sim_chip_set_reg(chip, 0x8004, 0x30000);
        apply(h);
        EXPECT_EQ(field(sim_chip_reg(chip, 0x8004), 16, 2), r.bits16_17) << r.opmode;
    }
}

} // namespace
