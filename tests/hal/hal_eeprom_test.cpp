// EEPROM access and layout dispatch on the simulated chip: magic, byte swap,
// checksum, version, parameters per layout, spur lookup, word read and
// write with their time-outs, and the calibration arithmetic.
#include <algorithm>
#include "tests/hal/hal_fixture.h"

namespace {

// Fixture for tests that need a particular EEPROM image on the chip. A test fills a
// sim_eeprom_opts, passes it to attach_layout, checks the handle that comes back and releases it
// with wyn_hal_detach. A test that attaches several times calls drop_chip after each detach, so
// that the next attach_layout starts without the old chip.
class HalEepromTest : public HalTest {
protected:
    // Attaches a chip of the version that uses the layout, with that image.
    wyn_hal *attach_layout(int layout, sim_eeprom_opts sp, ULONG *st)
    {
        // Indexed by layout, so the argument must be 0, 1 or 2: MAC 128 stands for layout 0, 192
        // for layout 1 and 384 for layout 2.
        static const ULONG version[3] = {128, 192, 384};
        // The options came in by value, so the caller's copy keeps its old layout; a caller that
        // builds an image from that copy later must set the layout itself.
        sp.layout = layout;
        make_chip(version[layout], 2, sp);
        return attach(0x23, st);
    }
    // Call it after wyn_hal_detach, while no handle uses the chip any more. The link lets go of
    // the chip before the chip is destroyed, and the pointer is cleared so that it does not
    // dangle.
    void drop_chip()
    {
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
};

// Runs all eight edits on all three layouts, 24 attaches in total, each from a fresh set of
// options so that one row's damage cannot leak into the next.
TEST_F(HalEepromTest, ImageValidity)
{
    struct row {
        const char *what;
        void (*edit)(sim_eeprom_opts &);
        ULONG status;
    };
    const row rows[] = {
        {"valid", [](sim_eeprom_opts &) {}, WH_STATUS_OK},
        {"byte-swapped", [](sim_eeprom_opts &s) { s.swapped = true; }, WH_STATUS_OK},
        {"bad checksum", [](sim_eeprom_opts &s) { s.bad_checksum = true; }, WH_STATUS_EEPROM_INVALID},
        {"bad magic", [](sim_eeprom_opts &s) { s.magic = 0x1234; }, WH_STATUS_EEPROM_INVALID},
        {"major 13", [](sim_eeprom_opts &s) { s.major = 13; }, WH_STATUS_EEPROM_INVALID},
        {"minor 0", [](sim_eeprom_opts &s) { s.minor = 0; }, WH_STATUS_EEPROM_INVALID},
        {"length over the bound", [](sim_eeprom_opts &s) { s.length = 0xfffe; }, WH_STATUS_OK},
        {"swapped, length over the bound",
         [](sim_eeprom_opts &s) {
             // The length 0x7ffe reads as 0xfe7f in the wrong byte order, so it is a large number
             // whichever way round it is taken. An oversized length alone must not reject the
             // image.
             s.swapped = true;
             s.length = 0x7ffe;
         },
         WH_STATUS_OK},
    };
    for (int layout = 0; layout < 3; layout++) {
        for (const row &r : rows) {
            SCOPED_TRACE(testing::Message() << "layout " << layout << ": " << r.what);
            sim_eeprom_opts sp;
            r.edit(sp);
            // A value that no row expects, so an attach that forgets to store a status is noticed.
            ULONG st = 0xdead;
            wyn_hal *h = attach_layout(layout, sp, &st);
            EXPECT_EQ(st, r.status);
            // Rejected images give no handle, so the content checks apply only to the rows that
            // attach.
            if (h) {
                EXPECT_EQ(h->ee_layout, ULONG(layout));
                EXPECT_EQ(h->ee_swapped, sp.swapped ? 1u : 0u);
                // After the check the image is in host order, swapped or not.
                sp.layout = layout;
                // For the swapped rows sp.swapped is still set, yet the comparison is against host
                // order; it relies on sim_eeprom_image returning unswapped bytes.
                std::vector<UCHAR> want = sim_eeprom_image(sp);
                const UCHAR *got = wh_ee_bytes(h);
                for (size_t i = 0; i < want.size() && i < WH_EEPROM_BYTES; i++) {
                    if (i == 2 || i == 3)
                        continue; // the checksum word
                    // The first wrong byte ends the whole test, not just this row, which avoids
                    // one failure message for each remaining byte.
                    ASSERT_EQ(got[i], want[i]) << "offset " << i;
                }
                // The call hands out the handle's own buffer, not a copy, so the pointer is good
                // only until the detach below.
                void *img = nullptr;
                EXPECT_EQ(h->ops.wh_eeprom_get_image(h, &img), WH_EEPROM_BYTES);
                EXPECT_EQ(img, h->ee_words);
                wyn_hal_detach(h);
            }
            // Outside the null check, because the chip exists even when the attach was refused.
            drop_chip();
        }
    }
}

TEST_F(HalEepromTest, MagicNotTestedWhenFlagClear)
{
    // Must be set before the attach: the state allocation derives bit 0 of hal_flags from it, and
    // a set member leaves that bit clear.
    cfg.magic_check_off = 1;
    for (int layout = 0; layout < 3; layout++) {
        SCOPED_TRACE(layout);
        sim_eeprom_opts sp;
        // The same magic makes ImageValidity fail, so success here shows that the comparison was
        // skipped. EEPROM word n is read at 0x2000 + 4n, which puts the magic, word 0, at 0x2000.
        sp.magic = 0x1234;
        ULONG st = 0xdead;
        wyn_hal *h = attach_layout(layout, sp, &st);
        EXPECT_EQ(st, WH_STATUS_OK);
        // Layouts 1 and 2 do not even read the magic word.
        EXPECT_EQ(sim_chip_reads_of(chip, 0x2000) > 0, layout == 0);
        wyn_hal_detach(h);
        drop_chip();
    }
}

// Each row patches its bytes into a default image, attaches and asks for one parameter. Offsets
// are written as modal header plus position: layout 0 has headers at 128 (5 GHz) and 232 (2 GHz),
// layout 1 at 52, layout 2 at 96.
TEST_F(HalEepromTest, ParametersPerLayout)
{
    struct row {
        int layout;
        ULONG id;
        std::vector<std::pair<ULONG, UCHAR>> bytes;
        USHORT minor;
        // Unsigned, so a negative parameter appears sign-extended: the byte 0xfe read as signed is
        // expected as 0xfffffffe.
        ULONG want;
    };
    // Several ids share a byte or depend on the minor version. In layout 1 the byte 0xa5 gives 5
    // from its low nibble for id 12 and 0xa from its high nibble for id 13. In layout 0 id 27
    // yields its default of -5 at minor 20 and the stored 3 from minor 21.
    const row rows[] = {
        {0, 0, {{128 + 35, 0x21}}, 22, 0x21},
        {0, 1, {{232 + 35, 0x22}}, 22, 0x22},
        {1, 1, {{52 + 19, 0x23}}, 22, 0x23},
        {2, 1, {{96 + 24, 0xf0}}, 22, 0xfffffff0},      // signed
        {0, 4, {}, 22, 0x025a},                         // MAC bytes 0-1, first byte high
        {1, 3, {}, 22, 0x1112},
        {2, 2, {}, 22, 0x3456},
        {0, 10, {{128 + 47, 7}}, 22, 7},
        {1, 12, {{52 + 25, 0xa5}}, 22, 5},
        {1, 13, {{52 + 26, 0xa5}}, 22, 0xa},
        {2, 12, {{96 + 25, 0xa5}}, 22, 0},
        {0, 14, {}, 22, 22},
        {0, 19, {{36, 1}}, 18, 0},                      // below minor 19
        {0, 19, {{36, 9}}, 19, 1},
        {2, 19, {{31, 9}}, 19, 9},
        {0, 21, {{39, 6}}, 18, 0},
        {1, 21, {}, 22, 3},                             // the transmit chain mask byte
        {0, 23, {{42, 1}}, 21, 0},
        {0, 23, {{42, 1}}, 22, 1},
        {2, 25, {{33, 0xfe}}, 2, 0xfffffffe},
        {2, 26, {{34, 0xfe}}, 2, 0},
        {0, 27, {{41, 3}}, 20, ULONG(-5)},
        {0, 27, {{41, 3}}, 21, 3},
        {1, 27, {}, 22, ULONG(-5)},
        {2, 27, {}, 22, 0},
        {1, 29, {{52 + 39, 0x9f}}, 22, 9},
        {1, 31, {{52 + 46, 0xe0}}, 22, 7},
        {0, 32, {{30, 0x10}}, 22, 1},
        {0, 99, {}, 22, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "layout " << r.layout << " id " << r.id);
        sim_eeprom_opts sp;
        // Six different bytes expose a wrong offset or order: id 4 must give 0x025a, and a swapped
        // pair would give 0x5a02.
        const UCHAR mac[6] = {0x02, 0x5A, 0x11, 0x12, 0x34, 0x56}; // no zero byte
        std::copy(mac, mac + 6, sp.mac);
        sp.minor = r.minor;
        sp.bytes = r.bytes;
        ULONG st;
        wyn_hal *h = attach_layout(r.layout, sp, &st);
        ASSERT_NE(h, nullptr) << st;
        EXPECT_EQ(wh_eeprom_get_param(h, r.id), r.want);
        wyn_hal_detach(h);
        drop_chip();
    }
}

TEST_F(HalEepromTest, SpurLookupByMode)
{
    sim_eeprom_opts sp;
    // List entries lie 4 bytes apart from offset 84 of the modal header, so the first value is
    // entry 1 for 2 GHz and the second is entry 0 for 5 GHz.
    sp.u16s = {{232 + 84 + 4, 0x1234}, {128 + 84, 0x4321}};
    ULONG st;
    wyn_hal *h = attach_layout(0, sp, &st);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->wh_get_spur_chan, &wh_get_spur_chan);
    // In mode 0 the lookup answers 0x8000, the value for no spur, whatever the image holds.
    h->spur_mode = 0;
    for (ULONG i = 0; i < 5; i++)
        EXPECT_EQ(h->wh_get_spur_chan(h, i, 1), 0x8000);
    // Mode 1 takes the value from the configuration table, indexed by entry and then by band. The
    // 5 GHz half of entry 2 is left alone and still has the 0x8000 that the configuration copy
    // puts there.
    h->spur_mode = 1;
    h->cfg.spur_table[2][1] = 77;
    EXPECT_EQ(h->wh_get_spur_chan(h, 2, 1), 77);
    EXPECT_EQ(h->wh_get_spur_chan(h, 2, 0), 0x8000);
    // Mode 2 reads the lists in the EEPROM image.
    h->spur_mode = 2;
    EXPECT_EQ(h->wh_get_spur_chan(h, 1, 1), 0x1234);
    EXPECT_EQ(h->wh_get_spur_chan(h, 0, 0), 0x4321);
    EXPECT_EQ(h->wh_get_spur_chan(h, 5, 0), 0x8000) << "an index past the list";
    wyn_hal_detach(h);
}

TEST_F(HalEepromTest, SwappedSpursAndAntennaWordsBackInHostOrder)
{
    for (int layout = 0; layout < 3; layout++) {
        SCOPED_TRACE(layout);
        // Layout 2 keeps its spur word at the odd byte offset 175, so it straddles image words 87
        // and 88 and is not one aligned 16-bit word.
        static const ULONG spur_at[3] = {232 + 84, 100, 175};
        static const ULONG ant_at[3] = {232 + 12, 56, 104};
        sim_eeprom_opts sp;
        sp.swapped = true;
        sp.u16s = {{spur_at[layout], 0x0abc}};
        sp.u32s = {{ant_at[layout], 0x11223344}};
        ULONG st;
        wyn_hal *h = attach_layout(layout, sp, &st);
        ASSERT_NE(h, nullptr) << st;
        // Without mode 2 the lookup would not reach the image, and the swap of the spur words
        // would go untested.
        h->spur_mode = 2;
        EXPECT_EQ(h->wh_get_spur_chan(h, 0, 1), 0x0abc);
        EXPECT_EQ(wh_ee_u32(h, ant_at[layout]), 0x11223344u);
        EXPECT_EQ(wh_eeprom_get_param(h, 5), 0x10u) << "regulatory domain";
        wyn_hal_detach(h);
        drop_chip();
    }
}

TEST_F(HalEepromTest, AntennaConfigurations)
{
    wyn_hal_channel c2{2412, WH_CHAN_2GHZ | WH_CHAN_OFDM, 0};
    for (USHORT minor : {12, 13}) {
        sim_eeprom_opts sp;
        sp.minor = minor; // 0xE0D is the first version with a second configuration
        // One 32-bit word holds the antenna setting; configuration 0 is its low half, so
        // 0xbbbbaaaa must come back as 0xaaaa.
        sp.u32s = {{232 + 12, 0xbbbbaaaa}};
        // Bit 7 announces the second 2 GHz configuration. It is set for both minors, so the
        // differing results below come from the version alone.
        sp.bytes = {{232 + 70, 0x80}};
        ULONG st;
        wyn_hal *h = attach_layout(0, sp, &st);
        ASSERT_NE(h, nullptr);
        ULONG cfgw = 0;
        EXPECT_EQ(wh_eeprom_get_antenna_config(h, &c2, 0, &cfgw), 0u);
        EXPECT_EQ(cfgw, 0xaaaau);
        EXPECT_EQ(wh_eeprom_get_antenna_config(h, &c2, 1, &cfgw), minor >= 13 ? 0u : ULONG(WH_STATUS_INVALID_ARG));
        EXPECT_EQ(wh_eeprom_get_num_antenna_configs(h, 1), minor >= 13 ? 2 : 1);
        EXPECT_EQ(wh_eeprom_get_num_antenna_configs(h, 0), 1);
        EXPECT_EQ(wh_eeprom_get_antenna_config(h, &c2, 2, &cfgw), ULONG(WH_STATUS_INVALID_ARG));
        // The capability was filled in during the attach and must agree with what the query
        // function reports.
        EXPECT_EQ(h->caps.ant_switch_count[1], minor >= 13 ? 2 : 1);
        wyn_hal_detach(h);
        drop_chip();
    }
}

TEST_F(HalEepromTest, BiasOverrideOnMac128)
{
    // Wider than a byte on purpose: only the low eight bits, 0xa7, reach the image byte, although
    // the configuration copy keeps the full value.
    cfg.bias_override_128 = 0x1a7;
    ULONG st;
    wyn_hal *h = attach_layout(0, {}, &st);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(wh_ee_bytes(h)[128 + 49], 0xa7);
    wyn_hal_detach(h);
}

TEST_F(HalEepromTest, ReadTimeOutAndFailure)
{
    make_chip(128, 1);
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);

    // Busy for a few polls: the word still arrives.
    sim_chip_set_eeprom_busy(chip, 3);
    USHORT w = 0;
    // Addresses here are absolute EEPROM words, and layout 0's image starts at word 256. Word 258
    // holds the version, major 14 in the top nibble and minor 22 below it.
    EXPECT_EQ(h->ops.wh_eeprom_read(h, 256 + 2, &w), 1);
    EXPECT_EQ(w, 0xe000 | 22);

    // Never ready: 10000 polls of 10 microseconds on the virtual clock.
    sim_chip_set_eeprom_busy(chip, -1);
    // Clears the log so that the poll count covers this one read.
    sim_chip_clear_log(chip);
    ULONGLONG t0 = plat_clock_now_us();
    EXPECT_EQ(h->ops.wh_eeprom_read(h, 256, &w), 0);
    EXPECT_EQ(sim_chip_reads_of(chip, 0x407c), 10000u);
    EXPECT_GE(plat_clock_now_us() - t0, 100000u);

    // A read whose register reads fail yields no word.
    sim_chip_set_eeprom_busy(chip, 0);
    link.fail_reads_after = 1;
    EXPECT_EQ(h->ops.wh_eeprom_read(h, 256, &w), 0);
    // Switched off before the detach, so that the failure stays confined to the one read.
    link.fail_reads_after = -1;
    wyn_hal_detach(h);
}

TEST_F(HalEepromTest, AttachReportsUnreadableEeprom)
{
    make_chip(128, 1);
    // Set before the attach, so even the first word never arrives. The status differs from the
    // WH_STATUS_EEPROM_INVALID given for readable but wrong content.
    sim_chip_set_eeprom_busy(chip, -1);
    ULONG st = 0;
    EXPECT_EQ(attach(0x23, &st), nullptr);
    EXPECT_EQ(st, WH_STATUS_NO_POWER);
}

TEST_F(HalEepromTest, WordWrite)
{
    make_chip(128, 1);
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ops.wh_eeprom_write(h, 300, 0xbeef), 1);
    EXPECT_EQ(sim_chip_eeprom(chip)[300], 0xbeef);
    EXPECT_TRUE(sim_chip_reg(chip, 0x4048) & 8) << "write protect restored";
    // The write goes to the chip only; the handle's copy, indexed from word 256, keeps the old
    // value, so the two disagree until the image is read again.
    EXPECT_TRUE(sim_chip_reg(chip, 0x4054) & (1u << 17));
    // The image in the handle is not rewritten.
    EXPECT_NE(h->ee_words[300 - 256], 0xbeef);

    // A write that times out must restore the protection too, or the EEPROM would stay writable
    // after the failure.
    sim_chip_set_eeprom_busy(chip, -1);
    EXPECT_EQ(h->ops.wh_eeprom_write(h, 301, 1), 0);
    EXPECT_TRUE(sim_chip_reg(chip, 0x4048) & 8);
    wyn_hal_detach(h);
}

// The write protection (GPIO output 3) is lifted before the data goes out
// and put back after it; a write under protection would be lost.
TEST_F(HalEepromTest, WordWriteLiftsProtectionFirst)
{
    make_chip(128, 1);
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    // Protection is switched on by hand and a direct register write is tried. If the simulation
    // let it through, the later success would say nothing about lifting the protection.
    sim_chip_set_reg(chip, 0x4048, 8);
    // All ones, so the check that bits 15 to 19 are clear passes only if the write routine clears
    // them itself.
    sim_chip_set_reg(chip, 0x4060, 0xffffffff);
    sim_chip_write(chip, 0x2000 + 4 * 310, 0x1234);
    EXPECT_NE(sim_chip_eeprom(chip)[310], 0x1234) << "the simulated EEPROM honours the protection";
    ULONG landed = sim_chip_eeprom_writes(chip);

    // Drops the setup's writes, so the search below cannot stop at the direct write to the same
    // address.
    sim_chip_clear_log(chip);
    EXPECT_EQ(h->ops.wh_eeprom_write(h, 310, 0xbeef), 1);
    EXPECT_EQ(sim_chip_eeprom(chip)[310], 0xbeef);
    EXPECT_EQ(sim_chip_eeprom_writes(chip), landed + 1);

    auto w = sim_chip_writes(chip);
    auto data = std::find_if(w.begin(), w.end(), [](auto &p) { return p.first == 0x2000 + 4 * 310; });
    ASSERT_NE(data, w.end());
    // Gives the last value written to a register before the data word. The fallback 0xdead fails
    // all four checks below: bits 3 and 15 are set, bit 17 is clear, and its bits under 0xc0 are
    // 0x80.
    auto last_before = [&](ULONG reg) {
        ULONG v = 0xdead;
        for (auto it = w.begin(); it != data; ++it)
            if (it->first == reg)
                v = it->second;
        return v;
    };
    EXPECT_EQ(last_before(0x4048) & 8, 0u) << "protection lifted before the data";
    EXPECT_TRUE(last_before(0x4054) & (1u << 17));
    EXPECT_EQ(last_before(0x4060) & (0x1fu << 15), 0u);
    EXPECT_EQ(last_before(0x404c) & 0xc0, 0xc0u);
    auto after = std::find_if(data, w.end(), [](auto &p) { return p.first == 0x4048; });
    ASSERT_NE(after, w.end());
    EXPECT_TRUE(after->second & 8) << "and put back after it";
    // Exactly one write follows the data, so the protection is not lifted again afterwards.
    EXPECT_EQ(std::count_if(data, w.end(), [](auto &p) { return p.first == 0x4048; }), 1);
    wyn_hal_detach(h);
}

TEST_F(HalEepromTest, FastClockAndExtensionRecord)
{
    sim_eeprom_opts sp;
    sp.minor = 17;
    // The image's side of the fast clock setting; the configuration must enable it as well, which
    // the two checks below show.
    sp.bytes = {{32, 1}};
    ULONG st;
    wyn_hal *h = attach_layout(0, sp, &st);
    ASSERT_NE(h, nullptr);
    h->nchans = 2;
    h->chans[0].chan = {5180, WH_CHAN_5GHZ | WH_CHAN_OFDM | WH_CHAN_HT40PLUS, 0};
    h->chans[1].chan = {5200, WH_CHAN_5GHZ | WH_CHAN_OFDM | WH_CHAN_HT20, 0};
    h->curchan = &h->chans[0];
    EXPECT_EQ(h->ops.wh_is_fast_clock(h), 0) << "not configured";
    h->cfg.fast_clock_enable = 1;
    EXPECT_EQ(h->ops.wh_is_fast_clock(h), 1);
    // The extension channel of 5180 with HT40 plus is 20 MHz higher, at 5200, and the answer is a
    // pointer into the handle's own channel list.
    EXPECT_EQ(h->ops.wh_get_ext_chan_record(h), &h->chans[1]);
    h->ext_spacing = 1;
    EXPECT_EQ(h->ops.wh_get_ext_chan_record(h), nullptr) << "25 MHz away: 5205";
    h->curchan = &h->chans[1];
    EXPECT_EQ(h->ops.wh_get_ext_chan_record(h), nullptr) << "HT20 has no extension";
    h->curchan = nullptr;
    wyn_hal_detach(h);
}

// ---- Calibration arithmetic ------------------------------------------------------------------------
TEST(HalCalArith, InterpolateAndPierBounds)
{
    // Equal positions would divide by zero, so the first value is returned as it is.
    EXPECT_EQ(wh_interpolate(5, 5, 5, 7, 9), 7);
    EXPECT_EQ(wh_interpolate(15, 10, 20, 0, 10), 5);
    // The exact results are -0.7 and -2.1; the fraction is cut off, so they become 0 and -2.
    EXPECT_EQ(wh_interpolate(11, 10, 20, 0, -7), 0) << "toward zero";
    EXPECT_EQ(wh_interpolate(13, 10, 20, 0, -7), -2);

    const UCHAR list[4] = {10, 20, 30, 40};
    struct row {
        LONG v;
        int single;
        ULONG lo, hi;
    };
    // Outside the list the index is held at the nearest end, and an exact match needs one pier.
    // Only 25, between 20 and 30, gives two different indexes.
    const row rows[] = {{5, 1, 0, 0}, {10, 1, 0, 0}, {20, 1, 1, 1}, {25, 0, 1, 2}, {40, 1, 3, 3}, {99, 1, 3, 3}};
    for (const row &r : rows) {
        ULONG lo = 9, hi = 9;
        EXPECT_EQ(wh_get_pier_bounds(r.v, list, 4, &lo, &hi), r.single) << r.v;
        EXPECT_EQ(lo, r.lo) << r.v;
        EXPECT_EQ(hi, r.hi) << r.v;
    }
    ULONG lo = 9, hi = 9;
    // The result looks like a match on entry 0, so a caller has to check for an empty list itself.
    EXPECT_EQ(wh_get_pier_bounds(25, list, 0, &lo, &hi), 1) << "an empty list is not read";
    EXPECT_EQ(lo, 0u);
    // The marker 0xff for an unused pier passes through unconverted. Other bins are 2300 + bin at
    // 2 GHz, so 112 is 2412, and 4800 + 5 * bin at 5 GHz, so 76 is 5180.
    EXPECT_EQ(wh_bin_to_mhz(0xff, 1), 0xff);
    EXPECT_EQ(wh_bin_to_mhz(112, 1), 2412);
    EXPECT_EQ(wh_bin_to_mhz(76, 0), 5180);
}

TEST(HalCalArith, DetectorTable)
{
    const UCHAR pwr[3] = {10, 20, 30};
    const UCHAR vpd[3] = {100, 120, 180};
    // One entry for every second power step from 10 to 30, both ends included, makes 11. Entry 1
    // is power 12: 100 + 20 * 2 / 10 = 104. Entry 6 is power 22: 120 + 60 * 2 / 10 = 132.
    UCHAR out[11] = {};
    wh_fill_detector_table(10, 30, pwr, vpd, 3, out);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 104);
    EXPECT_EQ(out[5], 120);
    EXPECT_EQ(out[6], 132);
    EXPECT_EQ(out[10], 180);
    UCHAR one[3] = {};
    wh_fill_detector_table(10, 14, pwr, vpd, 1, one);
    EXPECT_EQ(one[2], 100) << "a single pier is not interpolated past its list";
}

class HalTargetPowerTest : public HalTest {};

TEST_F(HalTargetPowerTest, AtBelowAndBetweenPiers)
{
    make_chip(128, 1);
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    // 2 GHz records: bin (MHz - 2300) then four powers.
    const UCHAR recs[3 * 5] = {112, 30, 28, 26, 24, 137, 40, 38, 36, 34, 0xff, 0, 0, 0, 0};
    struct row {
        USHORT freq;
        ULONG flags;
        int ext;
        UCHAR p0, p3;
    };
    // At 2422 the first power is 30 + 10 * 10 / 25 = 34. With the extension flag the lookup moves
    // 20 MHz up to 2432, giving 30 + 10 * 20 / 25 = 38. The 0xff record ends the list, so 2462
    // uses the one for 2437.
    const row rows[] = {
        {2400, WH_CHAN_2GHZ | WH_CHAN_OFDM, 0, 30, 24},             // below the first
        {2412, WH_CHAN_2GHZ | WH_CHAN_OFDM, 0, 30, 24},             // on a pier
        {2437, WH_CHAN_2GHZ | WH_CHAN_OFDM, 0, 40, 34},
        {2422, WH_CHAN_2GHZ | WH_CHAN_OFDM, 0, 34, 28},             // 10 of 25 MHz
        {2462, WH_CHAN_2GHZ | WH_CHAN_OFDM, 0, 40, 34},             // past the last: the last walked
        {2412, WH_CHAN_2GHZ | WH_CHAN_OFDM | WH_CHAN_HT40PLUS, 1, 38, 32}, // extension at 2432
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.freq);
        wyn_hal_channel c{r.freq, r.flags, 0};
        // Laid out like a record, with the bin's place first, so the four powers land in entries 1
        // to 4.
        UCHAR out[5] = {0xee, 0, 0, 0, 0};
        wh_target_powers_legacy(h, &c, recs, 3, out, 4, r.ext);
        EXPECT_EQ(out[1], r.p0);
        EXPECT_EQ(out[4], r.p3);
    }
    wyn_hal_detach(h);

    // Conformance edges: {bin, flags and power}.
    const UCHAR edges[8 * 2] = {112, 0x40 | 30, 122, 0x00 | 20, 137, 0x40 | 25, 0xff, 0};
    // The low six bits are the power and 0x40 is a flag. Between two edges the lower one's power
    // applies only if it is flagged; otherwise, and below the first edge, the answer is 63, the
    // largest six-bit power and so no limit.
    EXPECT_EQ(wh_ctl_edge_power8(2412, edges, 1), 30);
    EXPECT_EQ(wh_ctl_edge_power8(2417, edges, 1), 30) << "previous edge flagged";
    EXPECT_EQ(wh_ctl_edge_power8(2427, edges, 1), 63) << "previous edge without flags";
    EXPECT_EQ(wh_ctl_edge_power8(2400, edges, 1), 63);
    EXPECT_EQ(wh_ctl_edge_power4(2437, edges, 1), 25);
}

} // namespace
