// RF back end: the two synthesisers, the channel centres, the delta slope,
// the spur lists and the spur mitigation masks.
#include "hal_reset_fixture.h"

namespace {

// A record for a channel that need not be listed.
wyn_hal_reg_channel rec(USHORT freq, ULONG flags)
{
    wyn_hal_reg_channel r{};
    // Every field other than the channel stays zero, so a row's outcome depends on its frequency
    // and flags alone.
    r.chan = wyn_hal_channel{freq, flags, 0};
    return r;
}

TEST_F(HalResetTest, BankSynthesiserFrequencyClasses)
{
    ready(64, 0);
    const struct {
        USHORT freq;
        ULONG flags;
        bool ok;
        // Zero means the register is not compared, which covers both refused rows and the accepted
        // 2412 MHz row.
        ULONG reg98dc;
    } rows[] = {
        {5120, A_OFDM, true, 0x022d}, // 20 MHz step
        {5110, A_OFDM, true, 0x7c25}, // 10 MHz step
        {5105, A_OFDM, true, 0xbc29}, // 5 MHz step
        {5112, A_OFDM, false, 0},
        {2412, G_OFDM, true, 0},
        {2413, G_OFDM, false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.freq);
        wyn_hal_reg_channel rc = rec(r.freq, r.flags);
        sim_chip_clear_log(chip);
        // An accepted call stores the address of the caller's record, so a null start shows that a
        // refused call leaves the pointer alone, and the previous row's dead local is dropped.
        h->curchan = nullptr;
        EXPECT_EQ(h->rf_set_channel(h, &rc), r.ok ? TRUE : FALSE);
        EXPECT_EQ(h->curchan, r.ok ? &rc : nullptr);
        if (r.reg98dc) {
            EXPECT_EQ(last_written(0x98dc), r.reg98dc);
        }
    }
    h->curchan = nullptr;
    // The higher frequency goes first to set bit 0x10 of 0xa204, so the second call has to clear
    // it again.
    wyn_hal_reg_channel c14 = rec(2484, G_CCK), c13 = rec(2472, G_CCK);
    ASSERT_TRUE(h->rf_set_channel(h, &c14));
    EXPECT_TRUE(sim_chip_reg(chip, 0xa204) & 0x10);
    ASSERT_TRUE(h->rf_set_channel(h, &c13));
    EXPECT_FALSE(sim_chip_reg(chip, 0xa204) & 0x10);
    // Both records are locals of this test and the handle still points at one of them.
    h->curchan = nullptr;
}

TEST_F(HalResetTest, IntegratedSynthesiser)
{
    // EEPROM byte 42 switches the multiples of 10 MHz between two divider forms. With it at 0,
    // 5180 / 20 = 259 goes in at bit 17, while 5170 / 10 = 517 overflows nine bits and is split
    // into 5 at bit 17 and 512 at bit 1. 5165 and the 2 GHz row expect the divide-by-15 form in
    // both passes.
    for (int fractional = 0; fractional < 2; fractional++) {
        sim_eeprom_opts o;
        o.bytes = {{42, static_cast<UCHAR>(fractional)}};
        ready(128, 1, o);
        const struct {
            USHORT freq;
            ULONG flags;
            ULONG want;
        } rows[] = {
            {5180, A_OFDM, fractional ? (1u << 28) | 5180u * 0x8000 / 15 : (3u << 26) | (259u << 17)},
            {5170, A_OFDM, fractional ? (1u << 28) | 5170u * 0x8000 / 15 : (2u << 26) | (5u << 17) | (512u << 1)},
            {5165, A_OFDM, (1u << 28) | 5165u * 0x8000 / 15},
            {2412, G_OFDM, (1u << 29) | (1u << 28) | 2412u * 0x10000 / 15},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(testing::Message() << r.freq << " fractional " << fractional);
            wyn_hal_reg_channel rc = rec(r.freq, r.flags);
            ASSERT_TRUE(h->rf_set_channel(h, &rc));
            // The top two bits of the register are left out of the comparison.
            EXPECT_EQ(last_written(0x9874) & 0x3fffffff, r.want);
        }
        h->curchan = nullptr;
        down();
    }
}

TEST_F(HalResetTest, ChannelCentresAndChannelMode)
{
    ready(128, 1);
    h->ext_spacing = 1;
    // The primary is the upper half of the pair, so the centre lies 10 MHz below 2437. With the
    // spacing set to 1 the extension sits 15 MHz below that centre, 25 MHz from the primary.
    wyn_hal_channel below{2437, WH_CHAN_2GHZ | WH_CHAN_HT40MINUS, 0};
    wh_chan_centers c = wh_get_chan_centers(h, &below);
    EXPECT_EQ(c.synth, 2427);
    EXPECT_EQ(c.ext, 2412);
    wh_set_channel_mode(h, &below, 0);
    // Bit 0x20 goes with the spacing of 1; the second call drops it and gains 0x10 for an
    // extension above the primary.
    EXPECT_EQ(last_written(0x9804), 0x3c4u | 0x20u);
    h->ext_spacing = 0;
    wyn_hal_channel above{2412, WH_CHAN_2GHZ | WH_CHAN_HT40PLUS, 0};
    wh_set_channel_mode(h, &above, 0);
    EXPECT_EQ(last_written(0x9804), 0x3d4u);
    EXPECT_EQ(last_written(0x0064), 0x190000u);
}

TEST_F(HalResetTest, DeltaSlope)
{
    ready(128, 1);
    const struct {
        USHORT freq;
        ULONG flags;
        // Each register packs a mantissa and an exponent: at bits 17 and 13 in the first, at bits
        // 4 and 0 in the second.
        ULONG r9814, r99d0; // fields
    } rows[] = {
        // 0x64000000 / 2412 = 695573: mantissa 21737, exponent 3; 9/10 of it
        // (626015): 19563, 3.
        {2412, G_OFDM, (21737u << 17) | (3u << 13), (19563u << 4) | 3u},
        // 0x64000000 / 5180 = 323884: mantissa 20243, exponent 4; 291495: 18218, 4.
        {5180, A_OFDM, (20243u << 17) | (4u << 13), (18218u << 4) | 4u},
    };
    for (const auto &r : rows) {
        wyn_hal_channel c{r.freq, r.flags, 0};
        // Both registers start at zero because the whole word is compared, not just the two
        // fields.
        sim_chip_set_reg(chip, 0x9814, 0);
        sim_chip_set_reg(chip, 0x99d0, 0);
        wh_set_delta_slope(h, &c);
        EXPECT_EQ(sim_chip_reg(chip, 0x9814), r.r9814) << r.freq;
        EXPECT_EQ(sim_chip_reg(chip, 0x99d0), r.r99d0) << r.freq;
    }
}

// The EEPROM's 2 GHz spur list (offsets from 2300 MHz in 100 kHz) on an
// HT20 channel: a spur 9 MHz from the centre is mitigated, 10 MHz is not.
TEST_F(HalResetTest, SpurWindowAndMasks)
{
    ready(128, 1);
    ASSERT_EQ(wh_set_spur_info(h, 2, 0, nullptr), 0);
    const ULONG first = (232 + 84) / 2; // the 2 GHz header's first spur, in words
    const struct {
        USHORT spur;
        // 1210 stands for 2300 + 121 = 2421 MHz, 9 above the centre, and 1030 for 2403, 9 below.
        // 1220 and 1020 land exactly 10 MHz away, just outside the window on either side.
        bool mitigated;
    } rows[] = {{1210, true}, {1030, true}, {1220, false}, {1020, false}};
    wyn_hal_channel c{2412, G_HT20, 0};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.spur);
        h->ee_words[first] = r.spur;
        h->ee_words[first + 2] = 0x8000;
        // The bit is set beforehand so that its clearing can be seen for ignored spurs as well as
        // mitigated ones.
        sim_chip_set_reg(chip, 0xa22c, 0x40);
        sim_chip_clear_log(chip);
        wh_spur_mitigate(h, &c);
        EXPECT_EQ(writes_to(0x99a0) == 1, r.mitigated);
        EXPECT_FALSE(sim_chip_reg(chip, 0xa22c) & 0x40);
    }
    // A spur 5 MHz above the centre: bin 5, offset 1600.
    h->ee_words[first] = 1170;
    wh_spur_mitigate(h, &c);
    EXPECT_EQ(sim_chip_reg(chip, 0x99a0), 0x4e840000u);
    EXPECT_EQ(sim_chip_reg(chip, 0xa3b0), 1u << 15) << "pilot mask word 2, point 1600";
    EXPECT_EQ(sim_chip_reg(chip, 0x99d4), 1u << 15);
    EXPECT_EQ(sim_chip_reg(chip, 0x998c), 1u) << "Viterbi point P16";
    EXPECT_EQ(sim_chip_reg(chip, 0xa3bc), 1u);
    EXPECT_EQ(sim_chip_reg(chip, 0x9988), 0u);
}

TEST_F(HalResetTest, SpurLists)
{
    ready(128, 1);
    // 20000 and 29999 are refused while their inner neighbours 20001 and 29998 are kept. 24000 and
    // 25000 are valid values that exceed the five allowed for the band.
    const USHORT in[] = {20000, 20001, 29998, 29999, 50001, 59998, 21000, 22000, 23000, 24000, 25000};
    ASSERT_EQ(wh_set_spur_info(h, 1, sizeof in / sizeof in[0], in), 0);
    // The output holds what the caller's count allows and nothing more.
    USHORT out[8];
    for (USHORT &v : out)
        v = 0xabcd;
    ULONG mode = 0;
    ASSERT_EQ(wh_get_spur_info(h, &mode, 4, out), 0);
    EXPECT_EQ(mode, 1u);
    // The two bands alternate, 5 GHz first, each in the order given.
    EXPECT_EQ(out[0], 50001);
    EXPECT_EQ(out[1], 20001);
    EXPECT_EQ(out[2], 59998);
    EXPECT_EQ(out[3], 29998);
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(out[i], 0xabcd) << i;
    USHORT all[WH_SPUR_INFO_VALUES];
    ASSERT_EQ(wh_get_spur_info(h, &mode, WH_SPUR_INFO_VALUES, all), 0);
    // The 5 GHz values ran out after two, so the remaining 2 GHz ones follow without gaps and the
    // rest is zero.
    EXPECT_EQ(all[4], 21000);
    EXPECT_EQ(all[6], 23000) << "five 2 GHz values at most";
    EXPECT_EQ(all[7], 0);
    // Another mode keeps the list.
    ASSERT_EQ(wh_set_spur_info(h, 2, 0, nullptr), 0);
    EXPECT_EQ(h->cfg.spur_table[0][1], 20001);
}

TEST_F(HalResetTest, BankFieldsStayInTheirBuffer)
{
    // The buffer is declared to the function as two rows; the third word is a guard whose set bits
    // would show a stray write.
    ULONG buf[3] = {0, 0, 0xffffffff};
    wh_rf_bank_set_field(buf, 2, 0x1, 3, 1, 0); // reversed: 0b100
    EXPECT_EQ(buf[0], 0x4u);
    wh_rf_bank_set_field(buf, 2, 0xff, 8, 13, 3); // positions 13-20: rows 1 and 2
    // Positions count from 1 with eight to a row, so 13-16 are the upper four bits of row 1,
    // placed in column 3, the top byte. 17-20 would fall in row 2 and are dropped.
    EXPECT_EQ(buf[1], 0xf0000000u);
    EXPECT_EQ(buf[2], 0xffffffffu) << "a row past the buffer is not written";
}

} // namespace
