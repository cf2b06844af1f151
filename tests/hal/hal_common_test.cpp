// The common helpers: channel modes, clocks, air time, channel numbers,
// queue-property rounding, channel noise and the small accessors.
#include "hal/tessel/tessel.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Runs the common helpers on a bare wyn_hal that is allocated and filled by hand, not attached, so
// each test controls the few fields its helper reads. SetUp installs the ops table, the channel
// lock and the configuration. Tests then set the current channel, the regulatory domain or the MAC
// version directly and compare results with tables of expected values. Many answers depend on
// curchan, which stays set between calls, so a test must set or clear it before each case that
// relies on it. Only the channel-info readings need a simulated chip.
class HalCommonTest : public HalTest {
protected:
    // The base SetUp runs first and TearDown mirrors the order, freeing hal before the base cleans
    // up. The structure comes zeroed, which the tests rely on: no current channel, an empty
    // channel list and MAC version 0 until a test sets them.
    void SetUp() override
    {
        HalTest::SetUp();
        hal = static_cast<wyn_hal *>(wyn_hal_malloc(nullptr, sizeof(wyn_hal), qfw_os_mem_zero));
        ASSERT_NE(hal, nullptr);
        hal->ops = wh_vanta_ops;
        KeInitializeSpinLock(&hal->chan_lock);
        wyn_hal_init_config(hal, &cfg);
    }
    void TearDown() override
    {
        wyn_hal_free(nullptr, hal);
        HalTest::TearDown();
    }
    // The current channel is a pointer into the channel list, not a separate copy, so lookups by
    // list and by curchan see the same entry. Slot 0 is reused on each call, which means that only
    // one channel is listed at a time.
    void set_current(USHORT freq, ULONG flags)
    {
        hal->chans[0].chan = {freq, flags, 0};
        hal->nchans = 1;
        hal->curchan = &hal->chans[0];
    }
    // A rate's index is its position in the list, and the expected rows refer to rates by that
    // number. The list must fit the info array.
    static wyn_hal_rate_table table(std::initializer_list<wyn_hal_rate> rates)
    {
        wyn_hal_rate_table t{};
        for (const wyn_hal_rate &r : rates)
            t.info[t.rate_count++] = r;
        return t;
    }
    wyn_hal *hal = nullptr;
};

// Air time is the interframe space, the preamble and the payload time added up. For 14 bytes at
// 1000 kbit/s CCK that is 10 + 192 + 112 = 314 microseconds.
TEST_F(HalCommonTest, AirTime)
{
    const wyn_hal_rate_table rt = table({
        {1, WH_PHY_CCK, 1000, 0x1b, 0, 2, 0, 0, 0},
        {1, WH_PHY_CCK, 2000, 0x1a, 0x04, 4, 0, 0, 0},
        {1, WH_PHY_OFDM, 54000, 0x0c, 0, 108, 0, 0, 0},
        {1, WH_PHY_TURBO, 54000, 0x0c, 0, 108, 0, 0, 0},
        {1, WH_PHY_HT, 6500, 0x80, 0, 0, 0, 0, 0},
        {1, WH_PHY_HT, 650, 0x80, 0, 0, 0, 0, 0},
        {1, WH_PHY_OFDM, 0, 0x0c, 0, 0, 0, 0, 0},
        {1, WH_PHY_OFDM, 200, 0x0c, 0, 0, 0, 0, 0}, // too slow for one bit per symbol
        {1, 7, 6000, 0x0c, 0, 0, 0, 0, 0},
    });
    struct row {
        ULONG len, idx;
        BOOLEAN sp;
        ULONG chan_flags; // 0: no current channel
        USHORT want;
    };
    // The 54000 kbit/s OFDM rows carry 1500 * 8 + 22 = 12022 bits. At 216 bits per 4 microsecond
    // symbol that takes 56 symbols, or 224, plus 36 for spacing and preamble: 260. On half and
    // quarter channels the fixed part doubles to 72 and then 144 while the symbols still add up to
    // 224, giving 296 and 368. Rates that cannot be computed, and indexes past the table, give 0
    // and not an error.
    const row rows[] = {
        {14, 0, FALSE, 0, 314},
        {14, 0, TRUE, 0, 314},  // no short-preamble code on this rate
        {14, 1, TRUE, 0, 96 + 56 + 10},
        {1500, 2, FALSE, 0, 260},
        {1500, 2, FALSE, WH_CHAN_5GHZ | WH_CHAN_OFDM | WH_CHAN_HALF, 296},
        {1500, 2, FALSE, WH_CHAN_5GHZ | WH_CHAN_OFDM | WH_CHAN_QUARTER, 368},
        {1500, 3, FALSE, 0, 134},
        {1500, 4, FALSE, 0, 1944},
        {1500, 5, FALSE, 0, 24233},
        {1500, 6, FALSE, 0, 0},
        {1500, 7, FALSE, 0, 0},
        {1500, 8, FALSE, 0, 0},
        {1500, 9, FALSE, 0, 0},  // past the table
        {1500, 200, FALSE, 0, 0},
    };
    // Rows without flags clear curchan explicitly; otherwise the quarter-rate channel of an
    // earlier row would stretch the times of the rows after it.
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.len << " bytes, rate " << r.idx);
        if (r.chan_flags)
            set_current(5180, r.chan_flags);
        else
            hal->curchan = nullptr;
        EXPECT_EQ(wh_compute_txtime(hal, &rt, r.len, r.idx, r.sp), r.want);
    }
}

TEST_F(HalCommonTest, RateTableSetUp)
{
    wyn_hal_rate_table rt = table({
        {1, WH_PHY_CCK, 1000, 0x1b, 0, 2, 0, 0, 0},
        {1, WH_PHY_CCK, 2000, 0x1a, 0x04, 4, 1, 0, 0},
    });
    // Fills the reverse map and the acknowledgement times. A rate with a short-preamble modifier
    // is entered under two codes, 0x1a and 0x1a | 0x04 = 0x1e, both leading to index 1; codes
    // without a rate hold 0xff. The durations are those of a 14-byte frame at the control rate.
    wh_setup_rate_table(hal, &rt);
    EXPECT_EQ(rt.rate_code_to_index[0x1b], 0);
    EXPECT_EQ(rt.rate_code_to_index[0x1a], 1);
    EXPECT_EQ(rt.rate_code_to_index[0x1e], 1);
    EXPECT_EQ(rt.rate_code_to_index[0x00], 0xff);
    EXPECT_EQ(rt.info[0].lp_ack_duration, 314);
    EXPECT_EQ(rt.info[1].lp_ack_duration, 192 + 56 + 10);
    EXPECT_EQ(rt.info[1].sp_ack_duration, 96 + 56 + 10);
    // Set up once: a second call changes nothing.
    rt.info[0].lp_ack_duration = 1;
    rt.rate_code_to_index[0] = 5;
    // Recomputing would put 314 back in place of the planted 1, so a surviving 1 shows that the
    // second call left the durations alone.
    wh_setup_rate_table(hal, &rt);
    EXPECT_EQ(rt.info[0].lp_ack_duration, 1);
}

TEST_F(HalCommonTest, ChannelNumbers)
{
    struct row {
        ULONG f, flags;
        bool public_safety;
        ULONG want;
    };
    // At 2 GHz, 2412 gives (2412 - 2407) / 5 = 1, 2484 is the special case 14, and from 2512 the
    // step is 20 MHz: 2532 gives 15 + 20 / 20 = 16. Up to 5000 MHz the base is 4000, so 4920 gives
    // 184 and 5000 gives 200; above it the base is 5000. Public safety counts in half-megahertz
    // steps from 4940: 4945 gives 10, and 4942 gets half a megahertz added and gives 5. Rows
    // without band flags are placed by frequency alone.
    const row rows[] = {
        {2412, WH_CHAN_2GHZ, false, 1},   {2484, WH_CHAN_2GHZ, false, 14}, {2512, WH_CHAN_2GHZ, false, 15},
        {2532, WH_CHAN_2GHZ, false, 16},  {2500, WH_CHAN_2GHZ, false, 0},  {2400, WH_CHAN_2GHZ, false, 0},
        {5180, WH_CHAN_5GHZ, false, 36},  {4920, WH_CHAN_5GHZ, false, 184}, {4942, WH_CHAN_5GHZ, true, 5},
        {4945, WH_CHAN_5GHZ, true, 10},   {4945, WH_CHAN_5GHZ, false, 189}, {5000, WH_CHAN_5GHZ, false, 200},
        {2437, 0, false, 6},              {2484, 0, false, 14},            {5745, 0, false, 149},
        {4950, 0, true, 20},              {4950, 0, false, 190},           {2600, 0, false, 19},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.f << " flags " << r.flags);
        // Domain 18 switches the public-safety numbering on; 0x10 is 16 in decimal and leaves it
        // off. The same frequency can therefore give two numbers, such as 10 or 189 for 4945.
        hal->caps.regdomain = r.public_safety ? 18 : 0x10;
        EXPECT_EQ(wh_mhz2ieee(hal, r.f, r.flags), r.want);
    }
    // The public-safety rule: domain 18, country-coded 842, or world with country 842.
    hal->caps.regdomain = 0x8000 | 842;
    EXPECT_TRUE(wyn_hal_is_public_safety(hal));
    hal->caps.regdomain = 0;
    EXPECT_FALSE(wyn_hal_is_public_safety(hal));
    hal->current_country = 842;
    EXPECT_TRUE(wyn_hal_is_public_safety(hal));
}

TEST_F(HalCommonTest, ModeIndexAndWirelessMode)
{
    struct row {
        ULONG flags;
        ULONG mode, mode_ht, wmode;
    };
    // The plain mode ignores the HT bits, while the extended one maps them to 7 at 2 GHz and 6 at
    // 5 GHz. Flags 0xd0 and 0x900 have no wireless mode of their own here and get the same
    // 11NG_HT20 that a null channel gets.
    const row rows[] = {
        {0xa0, 2, 2, WH_MODE_11B},
        {0xc0, 3, 3, WH_MODE_11G},
        {0x10080, 3, 7, WH_MODE_11NG_HT20},
        {0x20080, 3, 7, WH_MODE_11NG_HT40PLUS},
        {0x40080, 3, 7, WH_MODE_11NG_HT40MINUS},
        {0xd0, 4, 4, WH_MODE_11NG_HT20},
        {0x140, 0, 0, WH_MODE_11A},
        {0x10100, 0, 6, WH_MODE_11NA_HT20},
        {0x20100, 0, 6, WH_MODE_11NA_HT40PLUS},
        {0x40140, 0, 6, WH_MODE_11NA_HT40MINUS},
        {0x150, 1, 1, WH_MODE_11A},
        {0x900, 5, 5, WH_MODE_11NG_HT20},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.flags);
        // The frequency stays at 2412 even for the 5 GHz rows, so the answers come from the flags
        // alone.
        wyn_hal_channel c{2412, r.flags, 0};
        EXPECT_EQ(wh_get_chan_mode(hal, &c), r.mode);
        EXPECT_EQ(wh_get_chan_mode_ht(hal, &c), r.mode_ht);
        EXPECT_EQ(wh_chan2wmode(hal, &c), r.wmode);
    }
    EXPECT_EQ(wh_chan2wmode(hal, nullptr), ULONG(WH_MODE_11NG_HT20));
}

TEST_F(HalCommonTest, MacClocks)
{
    // With no current channel the clock is taken as 44 MHz, so conversions work before the first
    // reset.
    EXPECT_EQ(wh_mac_usec_to_clks(hal, 10), 440u);
    EXPECT_EQ(wh_mac_clks_to_usec(hal, 440), 10u);
    EXPECT_EQ(wh_get_clock_rate(hal), 44u);

    set_current(2412, 0xc0); // mode 3: 44 MHz
    EXPECT_EQ(wh_mac_usec_to_clks(hal, 10), 440u);
    set_current(5180, 0x140); // mode 0: 40 MHz
    EXPECT_EQ(wh_mac_usec_to_clks(hal, 10), 400u);
    EXPECT_EQ(wh_mac_clks_to_usec(hal, 400), 10u);
    set_current(5180, 0x140 | WH_CHAN_HALF);
    EXPECT_EQ(wh_mac_usec_to_clks(hal, 10), 200u);
    set_current(5180, 0x140 | WH_CHAN_QUARTER);
    EXPECT_EQ(wh_mac_usec_to_clks(hal, 10), 100u);
    // An HT40 channel doubles the clock: 40 * 2 = 80 MHz, so 10 microseconds are 800 clocks.
    set_current(5180, 0x20140); // HT40: extended mode 6, 40 MHz, doubled
    EXPECT_EQ(wh_get_clock_rate(hal), 80u);
    EXPECT_EQ(wh_mac_usec_to_clks_2040(hal, 10), 800u);
    EXPECT_EQ(wh_mac_clks_to_usec_2040(hal, 800), 10u);

    // The fast clock on MAC 128 from revision 1 (EEPROM minor 0 allows it).
    hal->mac_version = 128;
    // The HT40 channel is still current, so the fast 44 MHz clock is doubled to 88. The channel
    // queried below is a separate one without HT, and its info reports the undoubled 44.
    hal->mac_rev = 1;
    hal->cfg.fast_clock_enable = 1;
    EXPECT_EQ(wh_get_clock_rate(hal), 88u);
    ULONG info[3];
    wyn_hal_channel c{5180, 0x140, 0};
    make_chip(128, 1);
    // Shifted down by 12, 0x15a000 is 0x15a, and the 8-bit field keeps 0x5a, dropping bit 20.
    sim_chip_set_reg(chip, 0x9864, 0x15a000);
    EXPECT_EQ(wh_get_chan_info(hal, &c, info), 1);
    EXPECT_EQ(info[0], 44u);
    EXPECT_EQ(LONG(info[1]), -96);
    EXPECT_EQ(info[2], 0x5au) << "slot 188's reading: 0x9864 bits 12-19 from MAC version 128";
    hal->mac_version = 64;
    EXPECT_EQ(wh_get_chan_info(hal, &c, info), 1);
    EXPECT_EQ(info[2], 0x5au) << "7 bits below 128";
    // This value tells the two widths apart: shifted down it is 0xda, which an 8-bit field would
    // return whole, while the 7-bit field below MAC 128 cuts it to 0x5a.
    sim_chip_set_reg(chip, 0x9864, 0xda000);
    EXPECT_EQ(wh_get_chan_info(hal, &c, info), 1);
    EXPECT_EQ(info[2], 0x5au);
}

TEST_F(HalCommonTest, QueuePropertyRounding)
{
    struct row {
        LONG aifs, cwmin, cwmax;
        USHORT sr, lr;
        LONG want_aifs, want_min, want_max;
        USHORT want_sr, want_lr;
    };
    // Contention windows round up to one less than a power of two: 16 becomes 31, 100 becomes 127
    // and 1024 becomes 2047. -1 asks for the default in aifs and cwmax (2 and 1023) but is stored
    // unchanged in cwmin. Other negative aifs values end at the ceiling of 255, as 300 does. Retry
    // counts of 0 take the defaults 7 and 4, and 20 is held at 15.
    const row rows[] = {
        {-1, 16, -1, 0, 0, 2, 31, 1023, 7, 4},
        {300, 1500, 1024, 20, 15, 255, 2047, 2047, 15, 15},
        {-5, 0, 1, 1, 2, 255, 1, 1, 1, 2},
        {3, 2, 3, 14, 3, 3, 3, 3, 14, 3},
        {7, -1, 100, 5, 5, 7, -1, 127, 5, 5},
    };
    for (const row &r : rows) {
        wyn_hal_txq q{};
        q.type = WH_TXQ_DATA;
        wyn_hal_txq_info p{};
        p.aifs = r.aifs;
        p.cwmin = r.cwmin;
        p.cwmax = r.cwmax;
        p.short_retry = r.sr;
        p.long_retry = r.lr;
        p.burst_time = 99;
        EXPECT_EQ(wh_store_txq_props(hal, &q, &p), 1);
        EXPECT_EQ(q.aifs, r.want_aifs);
        EXPECT_EQ(q.cwmin, r.want_min);
        EXPECT_EQ(q.cwmax, r.want_max);
        EXPECT_EQ(q.short_retry, r.want_sr);
        EXPECT_EQ(q.long_retry, r.want_lr);
        wyn_hal_txq_info back{};
        EXPECT_EQ(wh_copy_txq_props(&q, &back), 1);
        EXPECT_EQ(back.cwmin, r.want_min);
        EXPECT_EQ(back.burst_time, 99u);
    }
    // A zeroed queue has no type and counts as inactive, so both directions refuse it. The type
    // must be set before properties can be stored.
    wyn_hal_txq q{};
    wyn_hal_txq_info p{};
    p.subtype = 4;
    EXPECT_EQ(wh_store_txq_props(hal, &q, &p), 0) << "inactive queue";
    EXPECT_EQ(wh_copy_txq_props(&q, &p), 0);
    q.type = WH_TXQ_DATA;
    wh_store_txq_props(hal, &q, &p);
    EXPECT_EQ(q.subtype4_flag, 1u);
}

TEST_F(HalCommonTest, ChannelNoise)
{
    wyn_hal_channel c{2412, 0xc0, 0};
    EXPECT_EQ(wh_get_chan_noise(hal, &c), 0) << "not in the list";
    // The entry's noise floor is still 0, which means no reading yet, so the nominal value of the
    // channel's mode is returned. A channel missing from the list returns a plain 0 instead.
    hal->chans[0].chan = c;
    hal->nchans = 1;
    EXPECT_EQ(hal->ops.wh_get_chan_noise(hal, &c), -96) << "nominal of mode 3";
    hal->chans[0].noise_floor = -101;
    EXPECT_EQ(wh_get_chan_noise(hal, &c), -101);
    hal->chans[0].chan.priv_flags = 0x03;
    EXPECT_EQ(wyn_hal_checkchannel(hal, &c), nullptr) << "marked absent";
    EXPECT_EQ(hal->ops.wh_channel_is_listed(hal, &c), 0);
}

TEST_F(HalCommonTest, EepromStringAndAccessors)
{
    std::memcpy(hal->eeprom_string, "ABCDEFGHIJKL", 13);
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    // The return value is the number of bytes that did not fit: 13 with the terminator, less 5
    // copied, leaves 8. A cut copy is not terminated, as the # after ABCDE shows, so a caller may
    // treat the buffer as a string only when the result is 0.
    EXPECT_EQ(wh_get_eeprom_string(hal, buf, 5), 8);
    EXPECT_EQ(std::string(buf, 6), "ABCDE#");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(wh_get_eeprom_string(hal, buf, 13), 0);
    EXPECT_STREQ(buf, "ABCDEFGHIJKL");
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(wh_get_eeprom_string(hal, buf, 0), 13);
    EXPECT_EQ(wh_get_eeprom_string(hal, buf, -4), 13);
    EXPECT_EQ(buf[0], '#') << "no room: nothing copied";

    USHORT lo, hi;
    EXPECT_EQ(hal->ops.wh_get_band_limits(hal, WH_CHAN_5GHZ, &lo, &hi), 1);
    EXPECT_EQ(lo, 4920);
    EXPECT_EQ(hi, 6100);
    EXPECT_EQ(hal->ops.wh_get_band_limits(hal, WH_CHAN_2GHZ, &lo, &hi), 1);
    EXPECT_EQ(hi, 2732);
    // A flag without a band bit selects no limits, and the call returns 0.
    EXPECT_EQ(hal->ops.wh_get_band_limits(hal, WH_CHAN_CCK, &lo, &hi), 0);

    EXPECT_EQ(wh_set_pcu_option(hal, 1), 0);
    EXPECT_EQ(wh_get_pcu_option(hal), 1u);
    // A refused value must leave the option at its earlier setting, here 1.
    EXPECT_EQ(wh_set_pcu_option(hal, 2), int(WH_STATUS_INVALID_ARG));
    EXPECT_EQ(wh_get_pcu_option(hal), 1u);

    const ULONG *rec = nullptr;
    EXPECT_EQ(hal->ops.wh_get_fixed_record(hal, &rec, 0), 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec[0], 15u);
    EXPECT_EQ(rec[1], 1200000u);
    EXPECT_EQ(hal->ops.wh_get_fixed_record(hal, &rec, 1), 0);

    hal->ops.wh_set_value195(hal, 0xabc);
    EXPECT_EQ(hal->ops.wh_get_value195(hal), 0xabcu);
    hal->ops.wh_set_flag216(hal);
    EXPECT_EQ(hal->flag216, 1u);
    hal->caps.wireless_modes = 0x1234;
    EXPECT_EQ(hal->ops.wh_get_wireless_modes(hal), 0x1234u);
    hal->rx_byte_count = 77;
    EXPECT_EQ(wh_get_and_clear_rx_count(hal), 77u);
    EXPECT_EQ(wh_get_and_clear_rx_count(hal), 0u);

    EXPECT_EQ(wh_reverse_bits(0x1, 8), 0x80u);
    EXPECT_EQ(wh_reverse_bits(0xc0, 8), 0x03u);
    // The width matters: only the given number of bits is mirrored, so 110 in three bits becomes
    // 011 and is not moved up to the top of a byte.
    EXPECT_EQ(wh_reverse_bits(0x6, 3), 0x3u);

    UCHAR bits[8] = {};
    // Bit 9 is bit 1 of byte 1. Index 64 is one past the last bit, and the eight-byte array has no
    // room for it; 63 is the top bit of byte 7.
    wyn_hal_setbit64(bits, 9, 1);
    EXPECT_EQ(bits[1], 0x02);
    wyn_hal_setbit64(bits, 64, 1);
    wyn_hal_setbit64(bits, 63, 1);
    EXPECT_EQ(bits[7], 0x80);
    wyn_hal_setbit64(bits, 9, 0);
    EXPECT_EQ(bits[1], 0);
}

TEST_F(HalCommonTest, DescriptorLinks)
{
    ULONG desc[24] = {};
    hal->ops.wh_set_desc_link(hal, desc, 0x1000);
    ULONG *link = nullptr;
    // The getter returns the address of the link word inside the descriptor, not its value, so a
    // caller can later change the link through the pointer. On this chip family's ops the link is
    // word 0.
    hal->ops.wh_get_desc_link(hal, desc, &link);
    EXPECT_EQ(link, &desc[0]);
    EXPECT_EQ(*link, 0x1000u);
}

} // namespace
