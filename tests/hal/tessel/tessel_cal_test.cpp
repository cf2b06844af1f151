// Calibration of the legacy family between resets: the IQ measurement and
// noise-floor cycles on the simulated chip, the noise-floor history, the RF
// gain ladder and its probe, and the transmit-power pipeline with the
// rate-power and power-table register images of the test EEPROM images.
#include "wyn_source_dir.h"
#include <fstream>
#include <sstream>
#include "tessel_chips.h"

namespace {

class TesselCalTest : public TesselChipTest {
protected:
    BOOLEAN calibrate(USHORT freq, ULONG flags, BOOLEAN *done, ULONG *word)
    {
        wyn_hal_channel c{freq, flags, 0};
        return h->ops.wh_calibrate ? reinterpret_cast<decltype(&wh_tessel_per_calibration)>(h->ops.wh_calibrate)(
                                         h, &c, 1, FALSE, done, 0, word)
                                   : FALSE;
    }
};

TEST_F(TesselCalTest, PeriodicCalibrationCompletesIqAndNoiseFloorCycles)
{
    up_backend(chip_of(4));
    sim_tessel_set_iq_results(chip, 0x1200, 0x1000, 0x60);
    sim_tessel_set_noise_floor(chip, -97);
    ASSERT_TRUE(reset(5180, CH_11A));
    ASSERT_EQ(T()->iq_cal_state, 1u);
    BOOLEAN done = FALSE;
    ULONG word = 0xdead;
    ASSERT_TRUE(calibrate(5180, CH_11A, &done, &word));
    // iDen 34, qDen 32: I = -96 / 34 = -2, Q = 4608 / 32 - 128 = 16, limited to 15.
    EXPECT_TRUE(done);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(T()->iq_cal_state, 2u);
    const ULONG v = sim_tessel_reg(chip, 0x9920);
    EXPECT_EQ((v >> 5) & 0x3f, 0x3eu);
    EXPECT_EQ(v & 0x1f, 15u);
    EXPECT_EQ(v & (1u << 11), 1u << 11);
    wyn_hal_reg_channel *rc = record(5180, CH_11A);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->iq_cal_valid, 1u);
    EXPECT_EQ(rc->iq_i, -2);
    EXPECT_EQ(rc->iq_q, 15);
    // The next pass reads the noise floor the last one started, and starts another.
    ASSERT_TRUE(calibrate(5180, CH_11A, &done, &word));
    ASSERT_TRUE(calibrate(5180, CH_11A, &done, &word));
    EXPECT_EQ(rc->nf_history[1][0], -97);
    EXPECT_GE(sim_tessel_cals(chip).iq, 1u);
    EXPECT_GE(sim_tessel_cals(chip).nf, 2u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9860) & 2, 2u);
    // The loaded floor: bits 15 and 17 of 0x9860 back on, -100 left as the default.
    EXPECT_EQ(sim_tessel_reg(chip, 0x9860) & 0x28000, 0x28000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9864) & 0x1ff, 0x19cu);
    // The measured coefficients go back in at the next reset onto the channel.
    ASSERT_TRUE(reset(5180, CH_11A));
    EXPECT_EQ((sim_tessel_reg(chip, 0x9920) >> 5) & 0x3f, 0x3eu);
    EXPECT_EQ(T()->iq_cal_state, 0u); // a done measurement is not repeated
    // A channel without a record is refused.
    EXPECT_FALSE(calibrate(5185, CH_11A, &done, &word));
}

TEST_F(TesselCalTest, MeasurementWithoutPowerIsNotUsed)
{
    up_backend(chip_of(4));
    sim_tessel_set_iq_results(chip, 0, 0, 0x60);
    ASSERT_TRUE(reset(5180, CH_11A));
    BOOLEAN done = FALSE;
    ULONG word = 1;
    ASSERT_TRUE(calibrate(5180, CH_11A, &done, &word));
    EXPECT_TRUE(done);
    EXPECT_EQ(T()->iq_cal_state, 0u);
    EXPECT_EQ(record(5180, CH_11A)->iq_cal_valid, 0u);
    // Bit 16 was set again for each of the ten reads.
    ULONG again = 0;
    for (const auto &w : writes_in(0x9920, 0x9920))
        again += (w.second >> 16) & 1;
    EXPECT_GE(again, 10u);
}

TEST_F(TesselCalTest, NoiseFloorHistory)
{
    up_backend(chip_of(4));
    wyn_hal_reg_channel rc{};
    rc.chan = {5180, CH_11A, 0};
    T()->ee.nf_thresh[WH_TESSEL_MODE_A] = -54;
    // A reading above the mode's threshold marks interference and counts as 0.
    sim_tessel_set_noise_floor(chip, -50);
    wh_tessel_read_noise_floor(h, &rc);
    EXPECT_EQ(rc.chan.flags & 0x2, 0x2u);
    EXPECT_EQ(rc.nf_history[0][0], 0);
    // The start-up count takes plausible readings as they come.
    rc.nf_startup = 3;
    rc.chain_nf[0] = -100;
    wh_tessel_nf_history_push(&rc, -150);
    EXPECT_EQ(rc.nf_startup, 5);
    EXPECT_EQ(rc.chain_nf[0], -100);
    wh_tessel_nf_history_push(&rc, -90);
    EXPECT_EQ(rc.nf_startup, 4);
    EXPECT_EQ(rc.chain_nf[0], -90);
    // Then the median of the five readings.
    rc.nf_startup = 0;
    for (SHORT r : {-95, -80, -99, -93, -97})
        wh_tessel_nf_history_push(&rc, r);
    EXPECT_EQ(rc.chain_nf[0], -95);
}

// A noise-floor calibration that never finishes still gives the chip its
// noise-floor handling back (bits 15 and 17), without starting another.
TEST_F(TesselCalTest, NoiseFloorLoadThatNeverFinishes)
{
    up_backend(chip_of(4));
    wyn_hal_reg_channel rc{};
    rc.chain_nf[0] = -95;
    sim_tessel_set_reg(chip, 0x9860, 0x28000);
    sim_tessel_set_cal_stuck(chip, 2, false);
    sim_tessel_clear_log(chip);
    wyn_hal_printf(h, "-\n");
    wh_tessel_load_nf(h, &rc);
    EXPECT_STREQ(wyn_hal_print_buffer(), "noise-floor calibration did not finish in 10 ms\n");
    EXPECT_EQ(sim_tessel_reg(chip, 0x9860) & 0x28000, 0x28000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9864) & 0x1ff, 0x19cu);
    auto w = writes_in(0x9864, 0x9864);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0].second & 0x1ff, static_cast<ULONG>(-190) & 0x1ff);
}

TEST_F(TesselCalTest, GainLadderMoves)
{
    up_backend(chip_of(2));
    wh_tessel_priv *t = T();
    ASSERT_EQ(t->ladder, &wh_tessel_ladder_1);
    ASSERT_EQ(t->gain_step, 4u);
    t->gain_high_trigger = 35;
    t->gain_low_trigger = 20;
    // Gain 40 at step 4: to step 3 (target 38, still at or above 35), then step 2 (34).
    EXPECT_EQ(wh_tessel_adjust_gain(h, 40), 1);
    EXPECT_EQ(t->gain_step, 2u);
    EXPECT_EQ(t->gain_target, 34u);
    // A low gain moves down the ladder.
    EXPECT_EQ(wh_tessel_adjust_gain(h, 10), 2);
    EXPECT_GT(t->gain_step, 2u);
    t->gain_step = 0;
    EXPECT_EQ(wh_tessel_adjust_gain(h, 50), -1);
    t->gain_step = 8;
    EXPECT_EQ(wh_tessel_adjust_gain(h, 5), -2);
    EXPECT_EQ(wh_tessel_adjust_gain(h, 27), 0);
    down();
    // Bank 7 of back end 5 has three words: the fields read past them are 0
    // (windows [0, 4] and [64, 114]), nothing beyond the bank is read.
    up_backend(chip_of(5));
    EXPECT_FALSE(wh_tessel_gain_invalid(h, 3));
    EXPECT_TRUE(wh_tessel_gain_invalid(h, 30));
    EXPECT_EQ(wh_tessel_get_gain_f_correction(h), 0u);
}

TEST_F(TesselCalTest, GainProbeOnRadio36AsksForAReset)
{
    up_backend(chip_of(3));
    wh_tessel_priv *t = T();
    ASSERT_EQ(t->ladder, &wh_tessel_ladder_2);
    ASSERT_TRUE(reset(5180, CH_11A));
    ULONG words = 0;
    ULONG *b7 = t->rf.get_bank(h, 7, &words);
    ASSERT_NE(b7, nullptr);
    wh_rf_bank_set_field(b7, words, 0, 1, 36, 0); // no gain F correction, windows [0, 107]
    EXPECT_EQ(h->ops.nop84(h), 0);
    sim_tessel_set_gain_probe(chip, 90, 0);
    wh_tessel_request_rfgain(h);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9930) & 0x8000, 0x8000u);
    t->iq_cal_state = 2;
    // Gain 90 against the high trigger 85: one step up the ladder.
    EXPECT_EQ(h->ops.nop84(h), 2);
    EXPECT_EQ(t->gain_current, 90u);
    EXPECT_EQ(t->gain_step, 0u);
    EXPECT_EQ(t->rfgain_changed, 1u);
    EXPECT_EQ(t->iq_cal_state, 0u);
    // At step 0 the ladder cannot move: the state stays 0.
    wh_tessel_request_rfgain(h);
    EXPECT_EQ(h->ops.nop84(h), 0);
}

// Back end 2 programs its banks through a scratch array; the bank buffer
// holds what was programmed, so the gain check reads the real bank 7.
TEST_F(TesselCalTest, BackEnd2KeepsItsProgrammedBanks)
{
    up_backend(chip_of(2));
    ASSERT_TRUE(reset(2437, CH_11G));
    ULONG words = 0;
    const ULONG *b7 = T()->rf.get_bank(h, 7, &words);
    ASSERT_NE(b7, nullptr);
    ASSERT_EQ(words, 8u);
    // The eight words written to the bank-7 registers, in order: seven to
    // the serial register, the last to 0x98cc.
    std::vector<ULONG> written;
    for (const auto &w : writes()) {
        if (w.first == 0x98cc) {
            written.push_back(w.second);
            break;
        }
        if (w.first == 0x989c)
            written.push_back(w.second);
    }
    ASSERT_GE(written.size(), 8u);
    for (ULONG i = 0; i < 8; i++)
        EXPECT_EQ(b7[i], written[written.size() - 8 + i]) << i;
    const ULONG gain_i = T()->ee.gain_i[WH_TESSEL_MODE_G];
    ASSERT_NE(gain_i, 0u);
    EXPECT_EQ(wh_rf_bank_get_field(b7, words, 6, 29, 0), gain_i);
}

TEST_F(TesselCalTest, InterpolationAndBracketing)
{
    // Exact entry, a 0 endpoint, and a position far outside the bracket
    // (its ratio does not fit 16 bits).
    EXPECT_EQ(wh_tessel_interpolate(2437, 2412, 2462, 20, 30), 25);
    EXPECT_EQ(wh_tessel_interpolate(2437, 2412, 2462, 4, 0), 0);
    EXPECT_EQ(wh_tessel_interpolate(2412, 2412, 2412, 7, 9), 7);
    EXPECT_EQ(wh_tessel_interpolate(65586, 0, 100, 10, 30), 30);
    const USHORT list[3] = {5180, 5240, 5320};
    USHORT lo = 0, hi = 0;
    ASSERT_TRUE(wh_tessel_get_lower_upper(5200, list, 3, &lo, &hi));
    EXPECT_EQ(lo, 5180);
    EXPECT_EQ(hi, 5240);
    ASSERT_TRUE(wh_tessel_get_lower_upper(5240, list, 3, &lo, &hi));
    EXPECT_EQ(lo, 5240);
    EXPECT_EQ(hi, 5240);
    ASSERT_TRUE(wh_tessel_get_lower_upper(5900, list, 3, &lo, &hi));
    EXPECT_EQ(lo, 5320);
    // An empty list brackets nothing, and a channel with no target powers has none.
    EXPECT_FALSE(wh_tessel_get_lower_upper(5200, list, 0, &lo, &hi));
    wh_tessel_target_power tp[8] = {};
    tp[0] = {5180, {10, 20, 30, 40}};
    USHORT out[4] = {1, 1, 1, 1};
    wyn_hal_channel c{5200, CH_11A, 0};
    wh_tessel_get_target_powers(&c, tp, 0, out);
    EXPECT_EQ(out[0] + out[1] + out[2] + out[3], 0);
    wh_tessel_get_target_powers(&c, tp, 1, out);
    EXPECT_EQ(out[3], 40);
    // Band edges: the frequency on an edge, or an edge with its flag, gives its power.
    wh_tessel_band_edge e[WH_TESSEL_EDGES] = {{5180, 30, 0}, {5240, 28, 1}, {5320, 26, 0}};
    EXPECT_EQ(wh_tessel_get_edge_power(5180, e), 30);
    EXPECT_EQ(wh_tessel_get_edge_power(5260, e), 28);
    EXPECT_EQ(wh_tessel_get_edge_power(5200, e), 63);
}

TEST_F(TesselCalTest, PowerLimitSlot)
{
    up_backend(chip_of(4));
    ASSERT_TRUE(reset(2412, CH_11G));
    auto slot9 = reinterpret_cast<decltype(&wh_tessel_set_tx_power_limit)>(h->ops.wh_set_tx_power_limit);
    EXPECT_TRUE(slot9(h, 70, 0, 0));
    EXPECT_EQ(h->tx_power_limit, 63u);
    EXPECT_TRUE(slot9(h, 20, 0, 0));
    for (int i = 0; i < 16; i++)
        EXPECT_LE(T()->rate_power[i], 63);
    EXPECT_LE(sim_tessel_reg(chip, 0x9934) & 0x3f, 63u);
    h->curchan = nullptr;
    EXPECT_FALSE(slot9(h, 20, 0, 0));
}

// The transmit-power register images of the three calibration map kinds
// against frozen golden traces (WYN_UPDATE_GOLDEN=1 rewrites them).
TEST_F(TesselCalTest, PowerRegisterImagesMatchGolden)
{
    std::ostringstream got;
    struct row {
        ULONG backend;
        USHORT freq;
        ULONG flags;
    } rows[] = {{2, 2437, CH_11G}, {2, 5240, CH_11A}, {2, 2412, CH_11B}, {3, 2437, CH_11G},
                {3, 5240, CH_11A}, {4, 2437, CH_11G}, {4, 5240, CH_11A}, {4, 2412, CH_11B}};
    for (const row &r : rows) {
        up_backend(chip_of(r.backend));
        sim_tessel_clear_log(chip);
        ASSERT_TRUE(reset(r.freq, r.flags)) << r.backend << " " << r.freq;
        got << "backend " << r.backend << " " << r.freq << " flags 0x" << std::hex << r.flags << std::dec
            << " power index offset " << T()->power_index_offset << "\n";
        for (const auto &w : writes()) {
            const bool rate = w.first == 0x9934 || w.first == 0x9938 || w.first == 0xa234 || w.first == 0xa238;
            const bool table = (w.first >= 0xa180 && w.first <= 0xa1fc) || (w.first >= 0xa280 && w.first <= 0xa2fc) ||
                               w.first == 0xa26c || w.first == 0x80e8;
            if (rate || table)
                got << std::hex << "0x" << w.first << " 0x" << w.second << std::dec << "\n";
        }
        down();
    }
    const std::string path = std::string(WYN_SOURCE_DIR) + "/tests/hal/tessel/golden/txpower.txt";
    if (std::getenv("WYN_UPDATE_GOLDEN")) {
        std::ofstream(path) << got.str();
        GTEST_SKIP() << "golden trace rewritten";
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got.str(), want.str());
}

} // namespace

namespace {

// The detector table of a small hand-made data set, below its only
// calibration channel (left and right are the same record).
TEST_F(TesselCalTest, DetectorTableOfAHandMadeDataSet)
{
    up_backend(chip_of(4));
    wh_tessel_map2_mode set{};
    set.nchans = 1;
    set.chans[0].chan = 2412;
    set.chans[0].gains[3] = {4, {20, 28, 36, 44, 0}, {10, 20, 30, 40, 0}};
    set.chans[0].gains[0] = {5, {40, 48, 56, 64, 72}, {50, 60, 70, 80, 90}};
    wh_rf_pdadc_out o;
    ASSERT_TRUE(wh_rf_get_pdadc_table(h, 2400, &set, 0, &o));
    // Gain blocks from 3 down: gain 3 first. Minimum 10 and maximum 22, then 20 and 36.
    EXPECT_EQ(o.ngains, 2u);
    EXPECT_EQ(o.gains[0], 3);
    EXPECT_EQ(o.gains[1], 0);
    EXPECT_EQ(o.min_cal_power, 10);
    // (22 + 20) / 2, then the last gain's maximum + 4, repeated.
    EXPECT_EQ(o.boundaries[0], 21);
    EXPECT_EQ(o.boundaries[1], 40);
    EXPECT_EQ(o.boundaries[2], 40);
    EXPECT_EQ(o.boundaries[3], 40);
    // Gain 3 at powers 20, 22, 24: detector 10, 12, 15; eleven entries up to its boundary.
    EXPECT_EQ(o.pdadc[0], 10);
    EXPECT_EQ(o.pdadc[1], 12);
    EXPECT_EQ(o.pdadc[2], 15);
    // Gain 0 from its second entry (power 42: detector 52), fifteen entries,
    // then four extrapolated past its top, then the last one repeated.
    EXPECT_EQ(o.pdadc[11], 52);
    EXPECT_EQ(o.pdadc[29], o.pdadc[127]);
    EXPECT_NE(o.pdadc[28], o.pdadc[29]);
    // A channel with no measured gain gives no table.
    set.chans[0].gains[3].npoints = 0;
    set.chans[0].gains[0].npoints = 0;
    EXPECT_FALSE(wh_rf_get_pdadc_table(h, 2400, &set, 0, &o));
}

// A rate whose target power lies below the negative power index offset gets
// the lowest power, not a maximum wrapped round from below 0.
TEST_F(TesselCalTest, PowerBelowTheOffsetIsTheLowest)
{
    up_backend(chip_of(4));
    ASSERT_TRUE(reset(2437, CH_11G));
    // The extended-range rate's target lies below the offset.
    ASSERT_LT(static_cast<LONG>(T()->ee.ear_power2) + T()->power_index_offset, 0);
    EXPECT_EQ(T()->rate_power[15], 0);
    EXPECT_EQ((sim_tessel_reg(chip, 0xa234) >> 8) & 0x3f, 0u);
    wyn_hal_desc ds{};
    wh_tessel_setup_txdesc(h, &ds, 100, 0, 2, 0xffffffff, 0, 0);
    EXPECT_EQ((ds.hw[2] >> 16) & 0x3f, 0u);
}

} // namespace

namespace {

// Target powers below every band edge and regulatory limit decide the rate
// power registers, each rate group its own: 6-24 Mbit/s the OFDM rates 0-4,
// 36, 48 and 54 the next three; 1, 2, 5.5 and 11 Mbit/s the CCK rates.
TEST_F(TesselCalTest, TargetPowersDecideTheRatePowers)
{
    sim_tessel_ee_opts o;
    o.target_powers[0] = {{5240, {20, 16, 12, 8}}};
    o.target_powers[1] = {{2412, {22, 18, 14, 10}}, {2484, {22, 18, 14, 10}}};
    o.target_powers[2] = {{2437, {24, 19, 15, 11}}};
    auto field = [](ULONG w, int i) { return (w >> (8 * i)) & 0x3f; };
    up_backend(chip_of(2), o); // the PCDAC table: no power index offset
    ASSERT_EQ(T()->power_index_offset, 0);

    ASSERT_TRUE(reset(5240, CH_11A));
    ULONG w = sim_tessel_reg(chip, 0x9934);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(field(w, i), 20u) << "rate " << i << ": 6-24 Mbit/s";
    w = sim_tessel_reg(chip, 0x9938);
    EXPECT_EQ(field(w, 0), 20u) << "24 Mbit/s";
    EXPECT_EQ(field(w, 1), 16u) << "36 Mbit/s";
    EXPECT_EQ(field(w, 2), 12u) << "48 Mbit/s";
    EXPECT_EQ(field(w, 3), 8u) << "54 Mbit/s";

    ASSERT_TRUE(reset(2412, CH_11B));
    w = sim_tessel_reg(chip, 0xa234);
    EXPECT_EQ(field(w, 0), 22u) << "1 Mbit/s";
    EXPECT_EQ(field(w, 1), 4u) << "extended range: none on 11b, and 4 added on this MAC";
    EXPECT_EQ(field(w, 2), 18u) << "2 Mbit/s long preamble";
    EXPECT_EQ(field(w, 3), 18u) << "2 Mbit/s short preamble";
    w = sim_tessel_reg(chip, 0xa238);
    EXPECT_EQ(field(w, 0), 14u) << "5.5 Mbit/s";
    EXPECT_EQ(field(w, 1), 14u);
    EXPECT_EQ(field(w, 2), 10u) << "11 Mbit/s";
    EXPECT_EQ(field(w, 3), 10u);

    ASSERT_TRUE(reset(2437, CH_11G));
    w = sim_tessel_reg(chip, 0x9938);
    EXPECT_EQ(field(w, 0), 24u);
    EXPECT_EQ(field(w, 1), 19u);
    EXPECT_EQ(field(w, 2), 15u);
    EXPECT_EQ(field(w, 3), 11u);
}

// The configured minimum transmit power raises a lower rate power to it,
// and the power the limits allowed is what the handle indicates.
TEST_F(TesselCalTest, ConfiguredMinimumPowerRaisesTheRatePowers)
{
    sim_tessel_ee_opts o;
    o.target_powers[0] = {{5240, {6, 20, 20, 20}}};
    for (UCHAR minimum : {0, 5}) {
        SCOPED_TRACE(int(minimum));
        cfg.tessel_min_txpower = minimum;
        up_backend(chip_of(2), o);
        ASSERT_TRUE(reset(5240, CH_11A));
        const ULONG want = minimum ? 2u * minimum : 6u;
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(T()->rate_power[i], want) << "rate " << i;
        EXPECT_EQ(T()->indicated_max, 6) << "what the limits allowed";
        EXPECT_EQ(h->cap15_values[0], 6u);
        down();
    }
    cfg.tessel_min_txpower = 0;
}

// Back end 2 fills no channel power range: its chips are limited by the
// regulatory power, not by an empty maximum of 0.
TEST_F(TesselCalTest, BackEnd2PowerLimitFollowsTheRegulatoryPower)
{
    up_backend(chip_of(2));
    for (const auto &c : {std::pair<USHORT, ULONG>{2412, CH_11B}, {2437, CH_11G}, {5240, CH_11A}}) {
        SCOPED_TRACE(c.first);
        const wyn_hal_reg_channel *rc = record(c.first, c.second);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->max_tx_power, 0) << "not filled";
        ASSERT_TRUE(reset(c.first, c.second));
        const ULONG w = sim_tessel_reg(chip, 0x80e8);
        const ULONG p = w & 0x3f;
        EXPECT_GT(p, 0u);
        EXPECT_LE(p, 2u * static_cast<ULONG>(rc->max_reg_power));
        EXPECT_EQ(w, p | p << 8 | p << 16);
    }
}

} // namespace
