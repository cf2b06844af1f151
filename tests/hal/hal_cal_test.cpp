// Receiver calibration and noise floor: which calibrations a channel gets,
// the periodic step, the post-processing arithmetic, the PA offset
// countdown, and the noise-floor history, clamp, load and queries.
#include "hal_reset_fixture.h"

namespace {

std::vector<ULONG> cal_types(wyn_hal *h)
{
    std::vector<ULONG> types;
    for (auto *r = h->cal_head; r; r = r->next) {
        types.push_back(r->desc->type);
        if (r->next == h->cal_head)
            break;
    }
    return types;
}

TEST_F(HalResetTest, CalibrationsPerChannelClass)
{
    const struct {
        ULONG version;
        USHORT freq;
        ULONG flags;
        std::vector<ULONG> types;
    } rows[] = {
        {128, 5180, A_OFDM, {2, 4, 8}}, {128, 2412, G_HT20, {8}}, {128, 2412, G_CCK, {}},
        {128, 2412, G_OFDM, {2, 4, 8}}, {384, 2412, G_OFDM, {4, 8}}, {13, 2412, G_OFDM, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "MAC " << r.version << " " << r.freq << " 0x" << std::hex << r.flags);
        ready(r.version, 1);
        ASSERT_TRUE(reset(r.freq, r.flags));
        EXPECT_EQ(cal_types(h), r.types);
        if (!r.types.empty()) {
            EXPECT_EQ(h->cal_cur, h->cal_head);
            EXPECT_EQ(h->cal_head->state, 2u) << "the first calibration runs";
        }
        down();
    }
}

// The periodic step runs the list to its end; the channel's done mask then
// holds every type and the corrections are enabled.
TEST_F(HalResetTest, PeriodicStepRunsTheList)
{
    ready(128, 1);
    ASSERT_TRUE(reset(5180, A_OFDM, false, 1, 1, 1));
    wyn_hal_reg_channel *rc = record(5180, A_OFDM);
    ASSERT_NE(rc, nullptr);
    ULONG caller = 7;
    BOOLEAN done = FALSE;
    std::vector<int> words;
    for (int i = 0; i < 6; i++) {
        EXPECT_TRUE(wh_calibrate(h, &chan, 1, FALSE, &done, 0, &caller));
        words.push_back(done);
    }
    EXPECT_EQ(words, (std::vector<int>{0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(rc->cal_done_mask, 14u);
    EXPECT_EQ(caller, 0u) << "the end of the list clears the caller's word";
    EXPECT_TRUE(sim_chip_reg(chip, 0x9920) & (1u << 11)) << "IQ correction on";
    EXPECT_EQ(sim_chip_reg(chip, 0x99b4) >> 30, 3u) << "ADC gain and DC corrections on";

    // A done calibration made valid again runs once more.
    wh_reset_cal_valid(h, &chan, &done, 0);
    EXPECT_FALSE(done);
    EXPECT_EQ(h->cal_cur->desc->type, 2u) << "the list wrapped to its head";
    EXPECT_EQ(rc->cal_done_mask, 12u);
}

// With no record for the channel nothing can calibrate: the step returns
// FALSE and the done word tells the caller to stop.
TEST_F(HalResetTest, CalibrateWithoutRecord)
{
    ready(128, 1);
    wyn_hal_channel none{2413, G_HT20, 0};
    BOOLEAN done = FALSE;
    ULONG caller = 7;
    EXPECT_FALSE(wh_calibrate(h, &none, 1, TRUE, &done, 0, &caller));
    EXPECT_TRUE(done);
    EXPECT_EQ(caller, 7u);
}

TEST_F(HalResetTest, IqCorrectionArithmetic)
{
    ready(128, 1);
    const struct {
        const char *name;
        ULONG pi, pq, iq;
        bool written;
        ULONG icorr, qcorr;
    } rows[] = {
        {"normal", 4000, 3800, ULONG(-200), true, 6, 3},
        {"positive correlation", 4000, 3800, 200, true, 58, 3},
        {"Q power 0", 4000, 0, 5, false, 0, 0},
        {"mean power below 128", 100, 100, 5, false, 0, 0},
        {"Q power below 64", 400, 63, 5, false, 0, 0},
        {"Q at -15 kept", 4900, 6400, 0, true, 0, ULONG(-15) & 0x1f},
        {"Q below -15", 3000, 4000, 0, true, 0, 0x10},
        {"Q above 15", 8000, 3200, 0, true, 0, 15},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_chip_set_reg(chip, 0x9920, 0x7ff);
        h->cal_acc[0][0] = r.pi;
        h->cal_acc[0][1] = r.pq;
        h->cal_acc[0][2] = r.iq;
        wh_cal_iq_post(h, 1);
        ULONG v = sim_chip_reg(chip, 0x9920) & 0x7ff;
        if (r.written)
            EXPECT_EQ(v, (1u << 11 | r.icorr << 5 | r.qcorr) & 0x7ff);
        else
            EXPECT_EQ(v, 0x7ffu);
    }
}

TEST_F(HalResetTest, AdcCorrectionArithmetic)
{
    ready(128, 1);
    // odd I, even I, odd Q, even Q
    const ULONG sums[4] = {1000, 1100, 900, 1000};
    for (int k = 0; k < 4; k++)
        h->cal_acc[0][k] = sums[k];
    sim_chip_set_reg(chip, 0x99b4, 0);
    wh_cal_adc_gain_post(h, 1);
    ULONG v = sim_chip_reg(chip, 0x99b4);
    EXPECT_EQ((v >> 6) & 0x3f, 1100u * 32 / 1000);
    EXPECT_EQ(v & 0x3f, 900u * 32 / 1000);
    EXPECT_TRUE(v & (1u << 30));

    // DC: total = 2^(10 + 5) * 1 for the MAC 128 descriptor.
    const ULONG dc[4] = {0, 32768 * 3, 32768 * 2, 0};
    for (int k = 0; k < 4; k++)
        h->cal_acc[0][k] = dc[k];
    sim_chip_set_reg(chip, 0x99b4, 0xfff);
    wh_cal_adc_dc_post(h, 1);
    v = sim_chip_reg(chip, 0x99b4);
    EXPECT_EQ((v >> 21) & 0x1ff, 6u);
    EXPECT_EQ((v >> 12) & 0x1ff, 4u);
    EXPECT_EQ(v & 0xfff, 0xfffu);
    EXPECT_TRUE(v & (1u << 31));
}

// With a stable PA code the runs come after 1, 2, 4, 8, 8 long calibrations;
// a new code starts over.
TEST_F(HalResetTest, PaOffsetCountdown)
{
    ready(192, 2);
    ASSERT_TRUE(reset(2412, G_HT20));
    EXPECT_EQ(h->pa_interval, 1);
    EXPECT_EQ(h->pa_countdown, 0);
    EXPECT_EQ(h->pa_code, 0x2au) << "the search finds the comparator's code";
    BOOLEAN done;
    ULONG caller = 0;
    std::vector<int> gaps;
    int since = 0;
    for (int i = 0; i < 40 && gaps.size() < 5; i++) {
        ULONG before = writes_to(0x9808);
        wh_calibrate(h, &chan, 1, TRUE, &done, 0, &caller);
        since++;
        if (writes_to(0x9808) != before) {
            gaps.push_back(since);
            since = 0;
        }
    }
    EXPECT_EQ(gaps, (std::vector<int>{1, 3, 5, 9, 9}));
    EXPECT_EQ(h->pa_interval, 8);
    sim_chip_set_pa_target(chip, 0x10);
    h->pa_countdown = 0;
    wh_calibrate(h, &chan, 1, TRUE, &done, 0, &caller);
    EXPECT_EQ(h->pa_code, 0x10u);
    EXPECT_EQ(h->pa_interval, 1);
}

// MAC 320 leaves the run to the generic timer: the long calibration only
// raises the due byte when the countdown is out.
TEST_F(HalResetTest, Mac320PaCalibrationIsHandedToTheTimer)
{
    ready(320, 1);
    ASSERT_TRUE(reset(2412, G_HT20));
    BOOLEAN done;
    ULONG caller = 0;
    wh_calibrate(h, &chan, 1, TRUE, &done, 0, &caller);
    EXPECT_EQ(h->pa_cal_due, 1);
    EXPECT_EQ((sim_chip_reg(chip, 0xa270) >> 24) & 3, 3u);
}

// ---- Noise floor -------------------------------------------------------------------------------------
TEST_F(HalResetTest, NoiseFloorHistoryAndClamp)
{
    const struct {
        ULONG version;
        LONG reading;
        SHORT filtered;
        SHORT stored;
    } rows[] = {
        {128, -90, -97, -90},    // above the maximum: the maximum
        {128, -130, -112, -130}, // below the minimum: the nominal
        {128, -105, -105, -105},
        {320, -110, -116, -116}, // MAC 320 replaces readings of -114 and above
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "MAC " << r.version << " reading " << r.reading);
        ready(r.version, 1);
        ASSERT_TRUE(reset(2412, G_HT20));
        wyn_hal_reg_channel *rc = h->curchan;
        sim_chip_set_noise_floor(chip, 0, r.reading);
        // Three readings move the median of five.
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(wh_nf_read(h, rc));
        EXPECT_EQ(rc->chain_nf[0], r.filtered);
        EXPECT_EQ(rc->noise_floor, r.filtered);
        SHORT six[6];
        wh_get_chan_chain_values(h, six, &chan);
        EXPECT_EQ(six[0], r.stored);
        down();
    }
}

TEST_F(HalResetTest, NoiseFloorWhileACalibrationRuns)
{
    ready(128, 1);
    EXPECT_FALSE(wh_nf_history_high(h)) << "no channel yet: no history to judge";
    ASSERT_TRUE(reset(2412, G_HT20));
    // A noise-floor calibration that does not finish.
    sim_chip_set_cal_stuck(chip, 2);
    sim_chip_set_reg(chip, 0x9860, 0);
    wh_nf_start(h);
    ASSERT_EQ(sim_chip_reg(chip, 0x9860) & 0x28002, 0x28002u);
    EXPECT_EQ(wh_get_ctl_nf(h), -112);
    EXPECT_EQ(wh_get_ext_nf(h), -112);
    EXPECT_EQ(wh_get_nf_reading(h), -112 + 30 + 30);

    // Unfinished for more than 90 s: interference; after 180 s the clock restarts.
    wyn_hal_reg_channel *rc = h->curchan;
    ULONG t0 = h->nf_cal_tsf;
    sim_chip_set_reg(chip, 0x804c, t0 + 91000000);
    EXPECT_FALSE(wh_nf_read(h, rc));
    EXPECT_TRUE(rc->chan.flags & 2);
    sim_chip_set_reg(chip, 0x804c, t0 + 181000000);
    EXPECT_FALSE(wh_nf_read(h, rc));
    EXPECT_GE(h->nf_cal_tsf, t0 + 181000000);
    // A TSF read that fails is no time: it neither flags interference nor
    // restarts the clock (its failure value lies past 90 s from here).
    rc->chan.flags &= ~2u;
    t0 = h->nf_cal_tsf;
    sim_chip_set_reg(chip, 0x804c, t0 + 1000);
    link.fail_addr = 0x804c;
    link.fail_addr_count = 1;
    EXPECT_FALSE(wh_nf_read(h, rc));
    EXPECT_FALSE(rc->chan.flags & 2);
    EXPECT_EQ(h->nf_cal_tsf, t0);
    link.fail_addr_count = 1;
    wh_nf_start(h);
    EXPECT_EQ(h->nf_cal_tsf, t0) << "a failed read starts no clock";
    link.fail_addr_count = 0;

    sim_chip_set_cal_stuck(chip, 0);
    sim_chip_set_noise_floor(chip, 0, -100);
    EXPECT_EQ(wh_get_ctl_nf(h), -100);
    EXPECT_TRUE(wh_nf_read(h, rc));
    EXPECT_FALSE(rc->chan.flags & 2);
}

TEST_F(HalResetTest, NoiseFloorLoadLeavesTheResetValue)
{
    ready(128, 1);
    ASSERT_TRUE(reset(2412, G_HT20, false, 1, 3, 3));
    sim_chip_clear_log(chip);
    wh_nf_load(h, h->curchan);
    std::vector<ULONG> v = values_written(0x9864);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0] & 0x1ff, ULONG(-112 * 2) & 0x1ff) << "the filtered value, doubled";
    for (ULONG reg : {0x9864u, 0xa864u, 0x99bcu, 0xa9bcu})
        EXPECT_EQ(sim_chip_reg(chip, reg) & 0x1ff, 0x19cu) << std::hex << reg;
    EXPECT_EQ(writes_to(0xb864), 0u) << "MAC 128 has no third chain";
}

TEST_F(HalResetTest, NoiseFloorHighHistory)
{
    ready(128, 1);
    ASSERT_TRUE(reset(2412, G_HT20));
    EXPECT_FALSE(wh_nf_history_high(h));
    sim_chip_set_noise_floor(chip, 0, -70);
    ASSERT_TRUE(wh_nf_read(h, h->curchan));
    EXPECT_TRUE(wh_nf_history_high(h));
}

} // namespace
