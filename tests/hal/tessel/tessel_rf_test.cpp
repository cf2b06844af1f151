// RF register banks and power tables of the legacy family's back ends:
// modes a radio lacks, the per-channel bank fields, the curve and PCDAC
// tables from hand-made calibration data and the channel power limits.
#include <algorithm>
#include "tessel_chips.h"

namespace {

using TesselRfTest = TesselChipTest;

constexpr ULONG CH_108G = WH_CHAN_2GHZ | WH_CHAN_OFDM | WH_CHAN_TURBO;

// Slot 4 for a channel, by its modes index.
BOOLEAN set_banks(wyn_hal *h, USHORT freq, ULONG flags)
{
    wyn_hal_channel c{freq, flags, 0};
    ULONG mi = 0, fi = 0;
    if (!wh_tessel_mode_index(flags, &mi, &fi))
        return FALSE;
    const USHORT gains[2] = {1, 2};
    return wh_tessel(h)->rf.set_rf_regs(h, &c, mi, gains);
}

ULONG bank_field(wyn_hal *h, ULONG bank, ULONG n, ULONG p, ULONG column = 0)
{
    ULONG words = 0;
    const ULONG *b = wh_tessel(h)->rf.get_bank(h, bank, &words);
    return b ? wh_rf_bank_get_field(b, words, n, p, column) : 0xdead;
}

TEST_F(TesselRfTest, BanksRefuseModesTheRadioLacks)
{
    struct {
        ULONG backend;
        USHORT freq;
        ULONG flags;
    } rows[] = {{1, 5180, CH_11A}, {5, 5180, CH_11A}, {2, 2437, CH_108G}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "back end " << r.backend << " " << r.freq);
        up_backend(chip_of(r.backend));
        T()->rfgain_state = 5;
        sim_tessel_clear_log(chip);
        EXPECT_FALSE(set_banks(h, r.freq, r.flags));
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(T()->rfgain_state, 5u);
        // A mode it has: written, and the gain state starts over.
        EXPECT_TRUE(set_banks(h, 2437, CH_11G));
        EXPECT_FALSE(writes().empty());
        EXPECT_EQ(T()->rfgain_state, 0u);
        down();
    }
}

// The output- and driver-stage biases each channel takes into bank 6.
TEST_F(TesselRfTest, BiasesByBandAndFrequency)
{
    struct {
        ULONG backend;
        USHORT freq;
        ULONG flags;
        ULONG ob_at, db_at;
        ULONG want_ob, want_db;
    } rows[] = {
        // 11a pairs by frequency: ob 1-4, db 5, 6, 7, 2.
        {3, 5180, CH_11A, 279, 282, 1, 5},
        {3, 5259, CH_11A, 279, 282, 1, 5},
        {3, 5260, CH_11A, 279, 282, 2, 6},
        {3, 5499, CH_11A, 279, 282, 2, 6},
        {3, 5500, CH_11A, 279, 282, 3, 7},
        {3, 5725, CH_11A, 279, 282, 4, 2},
        {4, 5259, CH_11A, 247, 244, 1, 5},
        {4, 5745, CH_11A, 247, 244, 4, 2},
        {2, 5260, CH_11A, 104, 107, 2, 6},
        // 2 GHz: back end 3 the further pairs (11b first), the others 11b or 11g.
        {3, 2412, CH_11B, 287, 290, 3, 4},
        {3, 2437, CH_11G, 287, 290, 5, 6},
        {4, 2412, CH_11B, 241, 238, 1, 2},
        {4, 2437, CH_11G, 241, 238, 7, 3},
        {1, 2437, CH_11G, 168, 165, 7, 3},
        {5, 2412, CH_11B, 193, 190, 1, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "back end " << r.backend << " " << r.freq);
        up_backend(chip_of(r.backend));
        wyn_eeprom_tessel &ee = T()->ee;
        const UCHAR ob_a[4] = {1, 2, 3, 4}, db_a[4] = {5, 6, 7, 2};
        std::copy(ob_a, ob_a + 4, ee.ob_a);
        std::copy(db_a, db_a + 4, ee.db_a);
        ee.ob_b = 1;
        ee.db_b = 2;
        ee.ob_g = 7;
        ee.db_g = 3;
        ee.ob_2g[0] = 3;
        ee.db_2g[0] = 4;
        ee.ob_2g[1] = 5;
        ee.db_2g[1] = 6;
        ASSERT_TRUE(set_banks(h, r.freq, r.flags));
        EXPECT_EQ(bank_field(h, 6, 3, r.ob_at), r.want_ob);
        EXPECT_EQ(bank_field(h, 6, 3, r.db_at), r.want_db);
        down();
    }
}

// Back end 2: bank 0 takes the further 2 GHz biases on 2 GHz only, and a
// half- or quarter-rate channel patches bank 7.
TEST_F(TesselRfTest, BackEnd2BankZeroAndNarrowChannels)
{
    up_backend(chip_of(2));
    wyn_eeprom_tessel &ee = T()->ee;
    ee.ob_2g[0] = 3;
    ee.db_2g[0] = 4;
    ee.ob_2g[1] = 5;
    ee.db_2g[1] = 6;
    const wh_tessel_rf_tables &tb = wh_tessel_rf_tables_of[2];
    // The table's own bank 0 in the 11a column.
    ULONG table0[17] = {};
    for (ULONG i = 0; i < tb.nbank0; i++)
        table0[i] = tb.bank0[i].val[0];
    ASSERT_TRUE(set_banks(h, 5180, CH_11A));
    EXPECT_EQ(bank_field(h, 0, 3, 119), wh_rf_bank_get_field(table0, tb.nbank0, 3, 119, 0));
    EXPECT_EQ(bank_field(h, 0, 3, 122), wh_rf_bank_get_field(table0, tb.nbank0, 3, 122, 0));
    ASSERT_TRUE(set_banks(h, 2412, CH_11B));
    EXPECT_EQ(bank_field(h, 0, 3, 119), 3u);
    EXPECT_EQ(bank_field(h, 0, 3, 122), 4u);
    ASSERT_TRUE(set_banks(h, 2437, CH_11G));
    EXPECT_EQ(bank_field(h, 0, 3, 119), 5u);
    EXPECT_EQ(bank_field(h, 0, 3, 122), 6u);

    struct {
        ULONG flag;
        ULONG want24;
    } narrow[] = {{WH_CHAN_HALF, 16}, {WH_CHAN_QUARTER, 31}};
    for (const auto &n : narrow) {
        SCOPED_TRACE(testing::Message() << "flag 0x" << std::hex << n.flag);
        ASSERT_TRUE(set_banks(h, 5180, CH_11A | n.flag));
        EXPECT_EQ(bank_field(h, 7, 5, 24), n.want24);
        EXPECT_EQ(bank_field(h, 7, 5, 19), 31u);
        EXPECT_EQ(bank_field(h, 7, 2, 49), 3u);
    }
    // A full-rate channel has the table's values again.
    ULONG table7[8] = {};
    for (ULONG i = 0; i < tb.nbank7; i++)
        table7[i] = tb.bank7[i].val[0];
    ASSERT_TRUE(set_banks(h, 5180, CH_11A));
    EXPECT_EQ(bank_field(h, 7, 5, 24), wh_rf_bank_get_field(table7, tb.nbank7, 5, 24, 0));
}

// ---- Curve table (back end 3) ------------------------------------------------------------------

class TesselCurveTest : public TesselChipTest {
protected:
    void SetUp() override
    {
        TesselChipTest::SetUp();
        up_backend(chip_of(3));
        d = T()->ee.map1[WH_TESSEL_MODE_G];
        ASSERT_NE(d, nullptr);
        *d = {};
        d->nchans = 1;
        d->chans[0].chan = 2437;
        d->chans[0].max_power = 200;
        T()->ee.gain_mask[WH_TESSEL_MODE_G] = 0xf;
    }
    // One gain with two points: PCDAC 0 and 63 at the two powers.
    void gain(ULONG g, SHORT p0, SHORT p63)
    {
        d->chans[0].gains[g] = {static_cast<USHORT>(g), 2, {0, 63, 0, 0}, {p0, p63, 0, 0}};
    }
    BOOLEAN table(SHORT *mn, SHORT *mx, USHORT gains[2])
    {
        auto *t = reinterpret_cast<USHORT *>(T()->rf.power_table);
        std::fill(t, t + 64, 0xeeee);
        wyn_hal_channel c{2437, CH_11G, 0};
        return T()->rf.power_table_fn(h, mn, mx, &c, gains);
    }
    const USHORT *entries() { return reinterpret_cast<const USHORT *>(T()->rf.power_table); }
    wh_tessel_map1_mode *d = nullptr;
};

TEST_F(TesselCurveTest, TableMinimumAndRange)
{
    struct {
        SHORT p0, p63;
        SHORT want_min, want_max;
    } rows[] = {
        {0, 130, (130 - 126) / 2, 65}, // spread 130: top - 126
        {40, 100, 20, 50},             // spread below 127: the first value
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.p0 << ".." << r.p63);
        gain(1, r.p0, r.p63);
        SHORT mn = 0, mx = 0;
        USHORT g[2] = {};
        ASSERT_TRUE(table(&mn, &mx, g));
        EXPECT_EQ(mn, r.want_min);
        EXPECT_EQ(mx, r.want_max);
        EXPECT_EQ(g[0], 1u);
        EXPECT_EQ(g[1], 1u);
        EXPECT_EQ(T()->power_index_offset, 63 - r.want_max);
        // Entries rise towards the top: the highest is the PCDAC just below the top power.
        const USHORT *e = entries();
        for (int k = 0; k < 64; k++) {
            EXPECT_LE(e[k], 63u) << k;
            if (k) {
                EXPECT_LE(e[k - 1], e[k]) << k;
            }
        }
        EXPECT_EQ(e[63], 62u);
    }
}

TEST_F(TesselCurveTest, GainMasksThatCannotMakeATable)
{
    SHORT mn = 0, mx = 0;
    USHORT g[2] = {};
    // The data's gains share no bit with the mode's transmit gain mask.
    gain(1, 10, 100);
    T()->ee.gain_mask[WH_TESSEL_MODE_G] = 0x4;
    EXPECT_FALSE(table(&mn, &mx, g));
    // Three gains with points.
    T()->ee.gain_mask[WH_TESSEL_MODE_G] = 0xf;
    gain(0, 10, 100);
    gain(2, 10, 100);
    EXPECT_FALSE(table(&mn, &mx, g));
    // A gain with a single point makes no curve.
    d->chans[0].gains[0] = {};
    d->chans[0].gains[2].npoints = 1;
    EXPECT_FALSE(table(&mn, &mx, g));
}

// A curve that never drops below its top walks to PCDAC 0 at the first
// entry: every entry is PCDAC 0, and nothing past the table is read.
TEST_F(TesselCurveTest, FlatCurveGivesTheLowestSetting)
{
    gain(2, 50, 50);
    SHORT mn = 0, mx = 0;
    USHORT g[2] = {};
    ASSERT_TRUE(table(&mn, &mx, g));
    for (int k = 0; k < 64; k++)
        EXPECT_EQ(entries()[k], 0u) << k;
    EXPECT_EQ(mn, 25);
    EXPECT_EQ(mx, 25);
}

// ---- PCDAC table (back end 2) ------------------------------------------------------------------

TEST_F(TesselRfTest, PcdacTableIsMonotonicAndFull)
{
    up_backend(chip_of(2));
    wyn_eeprom_tessel &ee = T()->ee;
    const USHORT piers[3] = {2412, 2437, 2462};
    std::copy(piers, piers + 3, ee.cal_chans_g);
    // Powers in hundredths of a dB with a dip between PCDAC 32 and 40, which
    // the table must not follow.
    for (auto &rec : ee.m0_g) {
        rec = {};
        rec.count = 4;
        const USHORT det[4] = {1, 32, 40, 63};
        const SHORT pw[4] = {100, 1600, 1500, 3100};
        std::copy(det, det + 4, rec.det);
        std::copy(pw, pw + 4, rec.power);
    }
    auto *t = reinterpret_cast<USHORT *>(T()->rf.power_table);
    std::fill(t, t + 64, 0xeeee);
    wyn_hal_channel c{2437, CH_11G, 0};
    SHORT mn = 0, mx = 0;
    USHORT g[2] = {7, 7};
    T()->power_index_offset = 9;
    ASSERT_TRUE(T()->rf.power_table_fn(h, &mn, &mx, &c, g));
    EXPECT_EQ(T()->power_index_offset, 0);
    // 1 dB minimum: the first three half-dB steps get the lowest PCDAC.
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0u);
    EXPECT_EQ(t[2], 0u);
    EXPECT_GT(t[3], 0u);
    for (int k = 0; k < 64; k++) {
        EXPECT_LE(t[k], 63u) << k;
        if (k) {
            EXPECT_LE(t[k - 1], t[k]) << k;
        }
    }
    // A mode without data: no table.
    wyn_hal_channel bad{2437, WH_CHAN_2GHZ, 0};
    EXPECT_FALSE(T()->rf.power_table_fn(h, &mn, &mx, &bad, g));
}

// ---- Channel power limits (slot 6) -------------------------------------------------------------

TEST_F(TesselRfTest, ChannelPowerLimitsFromTheDetectorData)
{
    up_backend(chip_of(4));
    wh_tessel_map2_mode &set = T()->ee.map2[WH_TESSEL_MODE_G];
    set = {};
    set.nchans = 2;
    set.chans[0].chan = 2412;
    set.chans[1].chan = 2462;
    // Maximum: the last power of the lowest present gain; minimum: the first
    // power of the highest present gain.
    set.chans[0].gains[1] = {3, {20, 30, 40, 0, 0}, {1, 2, 3, 0, 0}};
    set.chans[0].gains[3] = {2, {8, 12, 0, 0, 0}, {1, 2, 0, 0, 0}};
    set.chans[1].gains[1] = {3, {30, 40, 60, 0, 0}, {1, 2, 3, 0, 0}};
    set.chans[1].gains[3] = {2, {18, 22, 0, 0, 0}, {1, 2, 0, 0, 0}};
    struct {
        USHORT freq;
        CHAR want_max, want_min;
    } rows[] = {{2412, 40, 8}, {2437, 50, 13}, {2462, 60, 18}, {2400, 40, 8}, {2484, 60, 18}, {2422, 44, 10}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.freq);
        wyn_hal_chan_entry e{};
        e.freq = r.freq;
        e.flags = CH_11G;
        EXPECT_EQ(T()->rf.chan_power(h, &e, 1), 1);
        EXPECT_EQ(static_cast<CHAR>(e.max_tx_power), r.want_max);
        EXPECT_EQ(static_cast<CHAR>(e.min_tx_power), r.want_min);
    }
    // A set with no channels fails and leaves its record alone; the others are filled.
    T()->ee.map2[WH_TESSEL_MODE_B].nchans = 0;
    wyn_hal_chan_entry two[2] = {};
    two[0].freq = 2412;
    two[0].flags = CH_11B;
    two[0].max_tx_power = 77;
    two[1].freq = 2412;
    two[1].flags = CH_11G;
    EXPECT_EQ(T()->rf.chan_power(h, two, 2), 0);
    EXPECT_EQ(two[0].max_tx_power, 77);
    EXPECT_EQ(two[1].max_tx_power, 40);
    down();

    // Back end 1 has no 11a data; back end 2 changes nothing and succeeds.
    up_backend(chip_of(1));
    wyn_hal_chan_entry a{};
    a.freq = 5180;
    a.flags = CH_11A;
    a.max_tx_power = 77;
    EXPECT_EQ(T()->rf.chan_power(h, &a, 1), 0);
    EXPECT_EQ(a.max_tx_power, 77);
    down();
    up_backend(chip_of(2));
    EXPECT_EQ(T()->rf.chan_power(h, &a, 1), 1);
    EXPECT_EQ(a.max_tx_power, 77);
}

} // namespace
