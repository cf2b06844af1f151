// Reset of a legacy-family chip onto a channel by the full and the fast
// path, for each RF back end: the simulated chip decodes the programmed
// synthesizer words back to the frequency; argument checks, failures and
// the local copies written back on every exit; spur mitigation and the
// delta slope against worked values.
#include <algorithm>
#include <array>
#include "tessel_chips.h"

namespace {

using TesselResetTest = TesselChipTest;

TEST_F(TesselResetTest, EveryBackEndTunesTheSynthesizerToTheChannel)
{
    for (const backend_chip &b : kChips) {
        SCOPED_TRACE(testing::Message() << "back end " << b.backend);
        up_backend(b);
        std::vector<std::pair<USHORT, ULONG>> want = {{2412, CH_11G}, {2437, CH_11G}, {2462, CH_11G},
                                                      {2412, CH_11B}, {2457, CH_11B}};
        if (b.has_11a)
            for (USHORT f : {5180, 5240, 5320, 5500, 5745, 5825})
                want.emplace_back(f, CH_11A);
        for (const auto &[f, flags] : want) {
            ULONG st = 0xdead;
            ASSERT_TRUE(reset(f, flags, FALSE, 1, &st)) << f << " status " << st;
            EXPECT_EQ(sim_tessel_tuned(chip).mhz, f);
            ASSERT_NE(h->curchan, nullptr);
            EXPECT_EQ(h->curchan->chan.freq, f);
        }
        down();
    }
}

} // namespace

namespace {

// Synthesizer words of the back ends against worked values.
TEST_F(TesselResetTest, SynthesizerWordsOfEachBackEnd)
{
    struct row {
        ULONG backend;
        USHORT freq;
        bool ok;
        ULONG w989c, whigh; // 0x989c and 0x98d8 (0x98d0 for back end 2); 0: not checked
        ULONG ref_code;
    } rows[] = {
        {1, 2412, true, 0xd1, 0x10, 0},
        {1, 2414, true, 0x93, 0x11, 0},               // refused by the 2192 rule, taken by the 2224 rule
        {1, 5170, true, 0, 0, 2},                     // the 10 MHz rule
        {4, 5170, true, 0, 0, 1},                     // the same frequency, reference code 1
        {1, 5182, true, 0, 0, 0},                     // f mod 5 = 2
        {1, 5437, false, 0, 0, 0},                    // above 5435: no rule
        {5, 2417, true, (wh_reverse_bits(145, 8) << 4 | 0x1001) & 0xff, ((wh_reverse_bits(145, 8) << 4 | 0x1001) >> 8) & 0x7f, 0},
        {2, 2484, true, 0, 0, 0},
        {2, 2412, true, 0, 0, 0},
        {2, 5745, true, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "back end " << r.backend << " " << r.freq);
        up_backend(chip_of(r.backend));
        wyn_hal_reg_channel rc{};
        rc.chan.freq = r.freq;
        rc.chan.flags = r.freq < 4800 ? CH_11G : CH_11A;
        sim_tessel_set_reg(chip, 0xa200, r.freq < 4800 ? 2 : 0); // the band the chip reset selected
        sim_tessel_clear_log(chip);
        const BOOLEAN ok = T()->rf.set_channel(h, &rc);
        EXPECT_EQ(ok != FALSE, r.ok);
        if (ok) {
            EXPECT_EQ(h->curchan, &rc);
            const sim_tessel_tuning tu = sim_tessel_tuned(chip);
            EXPECT_EQ(tu.mhz, r.freq);
            if (r.freq >= 4800) {
                EXPECT_EQ(tu.ref_code, r.ref_code);
            }
            if (r.w989c) {
                EXPECT_EQ(sim_tessel_reg(chip, 0x989c), r.w989c);
                EXPECT_EQ(sim_tessel_reg(chip, r.backend == 2 ? 0x98d0 : 0x98d8), r.whigh);
            }
            // 2484 alone sets bit 4 of 0xa204 on 2 GHz.
            if (r.freq < 4800) {
                EXPECT_EQ((sim_tessel_reg(chip, 0xa204) >> 4) & 1, r.freq == 2484 ? 1u : 0u);
            }
        } else {
            EXPECT_TRUE(writes().empty());
        }
        h->curchan = nullptr;
        down();
    }
}

TEST_F(TesselResetTest, FastChannelChangeOnlyWhereItMay)
{
    auto table_written = [&] { return !writes_in(0x9800, 0x9800).empty(); };
    // MAC version 9: a channel change within the mode retunes without the tables.
    up_backend(chip_of(4));
    ASSERT_TRUE(reset(2412, CH_11G));
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2437, CH_11G, TRUE));
    EXPECT_FALSE(table_written());
    EXPECT_EQ(sim_tessel_tuned(chip).mhz, 2437);
    auto grant = writes_in(0x997c, 0x997c);
    ASSERT_EQ(grant.size(), 2u);
    EXPECT_EQ(grant[0].second, 1u);
    EXPECT_EQ(grant[1].second, 0u);
    // The noise-floor reading taken on the way stays in the channel's record.
    sim_tessel_set_noise_floor(chip, -91);
    ASSERT_TRUE(reset(2462, CH_11G, TRUE));
    wyn_hal_reg_channel *rc = record(2462, CH_11G);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->nf_history[0][0], -91);
    EXPECT_EQ(rc->chain_mode_index, 1);

    // Another mode, a chip put to full sleep, a channel change flag not set: the full reset.
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2437, CH_11B, TRUE));
    EXPECT_TRUE(table_written());
    ASSERT_TRUE(h->ops.wh_set_power_mode(h, 1, 1));
    ASSERT_TRUE(h->ops.wh_set_power_mode(h, 0, 1));
    h->full_sleep = 1;
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2412, CH_11B, TRUE));
    EXPECT_TRUE(table_written());
    EXPECT_EQ(h->full_sleep, 0u);
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2462, CH_11B, FALSE));
    EXPECT_TRUE(table_written());
    down();

    // MAC version 7 never takes the fast path.
    up_backend(chip_of(1));
    ASSERT_TRUE(reset(2412, CH_11G));
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2437, CH_11G, TRUE));
    EXPECT_TRUE(table_written());
    for (const auto &w : writes_in(0x997c, 0x997c))
        EXPECT_EQ(w.second, 0u) << "no retune request";
    EXPECT_EQ(sim_tessel_tuned(chip).mhz, 2437);
}

TEST_F(TesselResetTest, RefusedArgumentsWriteNothingAndGiveRecordsBack)
{
    up_backend(chip_of(4));
    wyn_hal_reg_channel *rc = record(2412, CH_11G);
    ASSERT_NE(rc, nullptr);
    rc->chan.priv_flags = 0x41;
    const wyn_hal_reg_channel before = *rc;
    struct {
        USHORT freq;
        ULONG flags;
        ULONG opmode;
    } bad[] = {{2412, CH_11G | WH_CHAN_5GHZ, 1}, {2412, WH_CHAN_2GHZ, 1}, {2412, CH_11G | WH_CHAN_CCK, 1},
               {2412, CH_11G, 2},     {2415, CH_11G, 1},  {2412, CH_11G, 7}};
    for (const auto &b : bad) {
        SCOPED_TRACE(testing::Message() << b.freq << " flags 0x" << std::hex << b.flags << " mode " << b.opmode);
        sim_tessel_clear_log(chip);
        ULONG st = 0;
        EXPECT_FALSE(reset(b.freq, b.flags, FALSE, b.opmode, &st));
        EXPECT_EQ(st, ULONG(WH_STATUS_INVALID_ARG));
        EXPECT_EQ(last.freq, b.freq);
        EXPECT_EQ(last.flags, b.flags);
        for (const auto &w : writes())
            EXPECT_TRUE(w.first == 0x4004u || w.first == 0x8004u) << "only the wake, not 0x" << std::hex << w.first;
        EXPECT_EQ(0, std::memcmp(rc, &before, sizeof before));
    }
    // A wake that fails: no status, nothing touched.
    sim_tessel_set_never_wakes(chip, true);
    ULONG st = 0xdead;
    EXPECT_FALSE(reset(2412, CH_11G, FALSE, 1, &st));
    EXPECT_EQ(st, 0xdeadu);
    sim_tessel_set_never_wakes(chip, false);
    // A step that fails (the chip stays in reset): status 3, the record written back.
    sim_tessel_set_reset_stuck(chip, true);
    EXPECT_FALSE(reset(2412, CH_11G, FALSE, 1, &st));
    EXPECT_EQ(st, ULONG(WH_STATUS_NO_POWER));
    EXPECT_EQ(0, std::memcmp(rc, &before, sizeof before));
}

TEST_F(TesselResetTest, ChannelTermsOfTheReset)
{
    up_backend(chip_of(4));
    // The channel-change flag keeps the PCU's timer rows of the common table.
    ASSERT_TRUE(reset(2412, CH_11B, TRUE));
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2412, CH_11G, TRUE)); // another mode: the full reset
    EXPECT_TRUE(writes_in(0x8028, 0x8030).empty());
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2412, CH_11G, FALSE));
    EXPECT_EQ(writes_in(0x8028, 0x8030).size(), 3u);

    // 2462 and 2467 MHz want 0xa24c = 0, the others 1, written only when it differs.
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2462, CH_11G));
    auto w = writes_in(0xa24c, 0xa24c);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].second, 0u);
    sim_tessel_clear_log(chip);
    ASSERT_TRUE(reset(2462, CH_11G));
    EXPECT_TRUE(writes_in(0xa24c, 0xa24c).empty());
    ASSERT_TRUE(reset(2437, CH_11G));
    EXPECT_EQ(sim_tessel_reg(chip, 0xa24c), 1u);

    // An 11b channel never starts an IQ measurement; an OFDM channel does.
    ASSERT_TRUE(reset(2412, CH_11B));
    EXPECT_EQ(T()->iq_cal_state, 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9920) & (1u << 16), 0u);
    ASSERT_TRUE(reset(5180, CH_11A));
    EXPECT_EQ(T()->iq_cal_state, 1u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9920) & 0x1f000u, 0x1f000u);
    // Delta slope of 5180 MHz: mantissa 20243, exponent field 4.
    EXPECT_EQ(sim_tessel_reg(chip, 0x9814) >> 17, 20243u);
    EXPECT_EQ((sim_tessel_reg(chip, 0x9814) >> 13) & 0xf, 4u);
    // An access point's interrupt mask.
    ASSERT_TRUE(reset(5180, CH_11A, FALSE, 6));
    EXPECT_EQ(sim_tessel_reg(chip, 0x00a0), 0x80965u | 0x1000u);
    EXPECT_EQ(h->opmode, 6u);
}

TEST_F(TesselResetTest, CckChannelRunsAsOfdmOnMacVersion14)
{
    up_backend(chip_of(5));
    ASSERT_TRUE(reset(2412, CH_11B));
    EXPECT_EQ(last.flags & (WH_CHAN_CCK | WH_CHAN_OFDM), ULONG(WH_CHAN_CCK));
    EXPECT_EQ(sim_tessel_reg(chip, 0xa200), 8u + 4u + 2u); // OFDM, 2 GHz narrow
    wyn_hal_reg_channel *rc = record(2412, CH_11B);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->chan.flags & (WH_CHAN_CCK | WH_CHAN_OFDM), ULONG(WH_CHAN_CCK));
    EXPECT_EQ(sim_tessel_tuned(chip).mhz, 2412);
}

TEST_F(TesselResetTest, SpurAtTheChannelCentre)
{
    up_backend(chip_of(4));
    wyn_hal_reg_channel rc{};
    rc.chan.freq = 5200;
    rc.chan.flags = CH_11A;
    rc.spur_freq = (5200 - 4900) * 10;
    sim_tessel_clear_log(chip);
    wh_tessel_spur_mitigate(h, &rc);
    // Offset 0: weights 1, 2, 1 at bins 25, 26, 27; bin 26 sets no pilot bit.
    EXPECT_EQ(sim_tessel_reg(chip, 0x9980), (1u << 25) | (1u << 26));
    EXPECT_EQ(sim_tessel_reg(chip, 0x9904), (1u << 20) | (2u << 22) | (1u << 24));
    EXPECT_EQ(sim_tessel_reg(chip, 0x9900), 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x99a0), 0x40000000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9920) & 0x70000000u, 0x70000000u);
    // No spur in the table: the search caches "none", and a set mitigation is cleared.
    rc.spur_freq = 0;
    wh_tessel_spur_mitigate(h, &rc);
    EXPECT_EQ(static_cast<USHORT>(rc.spur_freq), 0x8000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9980), 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9920) & 0x70000000u, 0u);
}

// The power limit register compares the signed powers: a negative maximum
// allows nothing instead of being read as a huge unsigned number.
TEST_F(TesselResetTest, NegativeChannelPowerLimitsTheChip)
{
    up_backend(chip_of(4));
    wyn_hal_reg_channel *rc = record(2412, CH_11G);
    ASSERT_NE(rc, nullptr);
    rc->max_tx_power = 30;
    ASSERT_TRUE(reset(2412, CH_11G));
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e8) & 0x3f, std::min<ULONG>(30, 2u * rc->max_reg_power));
    rc->max_tx_power = static_cast<UCHAR>(-4);
    ASSERT_TRUE(reset(2412, CH_11G));
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e8), 0u);
}

} // namespace

namespace {

// A calibration or settling wait that runs out lets the reset go on, and
// says so.
TEST_F(TesselResetTest, WaitsThatRunOutAreReported)
{
    struct {
        const char *what;
        void (*stick)(sim_tessel *, bool);
        const char *message;
    } rows[] = {
        {"AGC calibration", [](sim_tessel *c, bool on) { sim_tessel_set_cal_stuck(c, on ? 1 : 0, false); },
         "reset: AGC calibration did not finish in 100 ms\n"},
        {"receive settling", &sim_tessel_set_settle_stuck,
         "reset: receive path did not settle after PHY activation\n"},
    };
    up_backend(chip_of(4));
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        wyn_hal_printf(h, "-\n");
        ASSERT_TRUE(reset(2412, CH_11G));
        EXPECT_STREQ(wyn_hal_print_buffer(), "-\n");
        r.stick(chip, true);
        ULONG st = 0;
        EXPECT_TRUE(reset(2437, CH_11G, FALSE, 1, &st)) << st;
        EXPECT_STREQ(wyn_hal_print_buffer(), r.message);
        EXPECT_EQ(sim_tessel_tuned(chip).mhz, 2437);
        r.stick(chip, false);
    }
}

} // namespace

namespace {

// The RF registers are programmed after the transmit power, with the
// detector gains it chose for the channel.
TEST_F(TesselResetTest, RfBanksTakeTheDetectorGainsOfThePowerTable)
{
    sim_tessel_ee_opts o;
    o.gain_mask[0] = 0x6; // 11a: detector gains 1 and 2
    up_backend(chip_of(3), o);
    ASSERT_TRUE(reset(5240, CH_11A));
    ULONG words = 0;
    const ULONG *b6 = T()->rf.get_bank(h, 6, &words);
    ASSERT_NE(b6, nullptr);
    EXPECT_EQ(wh_rf_bank_get_field(b6, words, 2, 270, 0), 1u);
    EXPECT_EQ(wh_rf_bank_get_field(b6, words, 2, 257, 0), 2u);
}

// The reset programs the stored BSSID mask, bytes 4 and 5 low byte first.
TEST_F(TesselResetTest, ResetProgramsTheBssidMask)
{
    up_backend(chip_of(4));
    const UCHAR mask[6] = {0xff, 0xfe, 0xfd, 0xfc, 0x12, 0x34};
    ASSERT_EQ(h->ops.wh_set_bssid_mask(h, mask), 1);
    // The common table's rows write the all-ones mask first.
    ASSERT_TRUE(reset(2437, CH_11G));
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e0), 0xfcfdfeffu);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e4), 0x3412u);
}

} // namespace
