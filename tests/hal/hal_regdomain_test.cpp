// Regulatory domains, the channel list and the regulatory tables, on an
// attached chip whose EEPROM carries the regulatory domain.
#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include "hal/wyn_hal_regtables.h"
#include "tests/hal/hal_fixture.h"

namespace {

// Each test attaches a chip through attach_rd(), fills chans with build(), then checks that array
// through entry() and the handle's own list through listed(). The two views must agree after a
// successful build.
class HalRegdomainTest : public HalTest {
protected:
    void attach_rd(USHORT rd)
    {
        sim_eeprom_opts o;
        o.regdomain0 = rd;
        up(128, 1, o);
    }

    // Returns the result of wyn_hal_init_channels, 1 for a built list and 0 for a refused country.
    // Each call assigns chans afresh, so pointers obtained from entry() do not outlive the next
    // build.
    int build(USHORT country = 0, int ext = 0, ULONG capacity = WH_MAX_CHANNELS, ULONG modes = ~0u)
    {
        // Eight spare records lie past the stated capacity, all marked 0xdead. A write beyond the
        // count therefore shows, and chans[n] stays a valid index even when the list fills the
        // capacity exactly.
        chans.assign(capacity + 8, wyn_hal_chan_entry{0xdead, 0, 0, 0, 0, 0, 0});
        classes.fill(0);
        nclasses = 0;
        // The count starts as nonsense so that an untouched one cannot pass for a result. Since
        // entry() and count_at_or_above() walk n records, use them only after a build that
        // returned 1.
        n = 0xdead;
        return wyn_hal_init_channels(h, chans.data(), capacity, &n, classes.data(), classes.size(),
                                     &nclasses, country, modes, 0, ext);
    }

    // Asks the handle instead of the caller's array, so the answer still holds after a refused
    // build.
    bool listed(USHORT freq, ULONG flags)
    {
        wyn_hal_channel c{freq, flags, 0};
        return h->ops.wh_channel_is_listed(h, &c) != 0;
    }
    // Matches on frequency and the flag bits in 0x7c1f0, which cover band and mode. Other bits,
    // such as the passive mark, are ignored, so a passive 5500 record is found with plain A11.
    const wyn_hal_chan_entry *entry(USHORT freq, ULONG flags) const
    {
        for (ULONG i = 0; i < n; i++)
            if (chans[i].freq == freq && (chans[i].flags & 0x7c1f0) == (flags & 0x7c1f0))
                return &chans[i];
        return nullptr;
    }
    ULONG count_at_or_above(USHORT freq, ULONG band) const
    {
        ULONG k = 0;
        for (ULONG i = 0; i < n; i++)
            if (chans[i].freq >= freq && (chans[i].flags & band))
                k++;
        return k;
    }

    std::vector<wyn_hal_chan_entry> chans;
    std::array<UCHAR, 8> classes{};
    ULONG n = 0, nclasses = 0;
};

// Each value is one band bit plus one mode bit: 0x80 for 2 GHz or 0x100 for 5 GHz, joined with
// 0x20 (11b), 0x40 (11a and 11g), 0x10000 (HT20), 0x20000 (HT40 above) or 0x40000 (HT40 below).
constexpr ULONG B11 = 0xa0, G11 = 0xc0, A11 = 0x140;
constexpr ULONG NG20 = 0x10080, NG40P = 0x20080, NG40M = 0x40080;
constexpr ULONG NA20 = 0x10100, NA40P = 0x20100, NA40M = 0x40100;

// The total of 103 breaks down as follows. At 2 GHz, 11 channels in three modes give 33, and two
// HT40 sets of 7 bring that to 47. At 5 GHz, 4 + 4 + 11 + 5 = 24 channels in two modes give 48,
// and the remaining 8 are HT40 entries outside the DFS rows.
TEST_F(HalRegdomainTest, EepromDomainZeroBuildsTheUsList)
{
    attach_rd(0);
    ASSERT_EQ(build(), 1);
    wyn_hal_regdomain_info info;
    wyn_hal_get_regdomain_info(h, &info);
    EXPECT_EQ(info.country, 840);
    EXPECT_EQ(info.name[0], 'U');
    EXPECT_EQ(info.name[1], 'S');
    EXPECT_EQ(info.dom5, 0x160);
    EXPECT_EQ(info.dom2, 0xa10);
    EXPECT_EQ(info.world, 0);
    EXPECT_EQ(h->reg_code, 0x3a);
    EXPECT_EQ(h->dfs_domain, 1u);

    // 2 GHz: channels 1-11 in 11b, 11g, HT20; HT40 above 1-7 and below 5-11.
    // 5 GHz: 36-48, 52-64, 100-140, 149-165 in 11a and HT20; HT40 only off the
    // DFS rows (the EEPROM capability word allows no HT40 there).
    EXPECT_EQ(n, 47u + 56u);
    EXPECT_EQ(h->nchans, n);
    EXPECT_EQ(chans[n].freq, 0xdead) << "nothing written past the count";
    EXPECT_TRUE(entry(2462, B11) && entry(2442, NG40P) && entry(2432, NG40M));
    // These are the first entries past each limit. The second half of an HT40 channel lies 20 MHz
    // away: 2442 + 20 reaches the top channel 2462 and 2432 - 20 the bottom one 2412, while 2447
    // and 2427 would overshoot.
    EXPECT_FALSE(entry(2467, B11) || entry(2447, NG40P) || entry(2427, NG40M));
    EXPECT_TRUE(entry(5180, NA40P) && entry(5240, NA40M) && entry(5785, NA40P));
    EXPECT_FALSE(entry(5260, NA40P)) << "HT40 on a DFS row";
    EXPECT_TRUE(entry(5825, A11));
    EXPECT_FALSE(entry(4920, A11));

    // DFS channels are passive and marked; 5180 (a passive row that the US
    // domain keeps active) is not.
    const wyn_hal_chan_entry *dfs = entry(5500, A11), *plain = entry(5180, A11);
    ASSERT_TRUE(dfs && plain);
    EXPECT_EQ(dfs->flags & WH_CHAN_PASSIVE, WH_CHAN_PASSIVE);
    EXPECT_EQ(dfs->priv_flags & (WH_PRIV_DFS | WH_PRIV_NO_ADHOC), WH_PRIV_DFS | WH_PRIV_NO_ADHOC);
    EXPECT_EQ(plain->flags & WH_CHAN_PASSIVE, 0u);
    // Power 23 with class 1, and power 30 at 5745, agree with the 5180-5240 and 5745-5825 rows
    // that TellingBandRows pins.
    EXPECT_EQ(plain->max_reg_power, 23);
    EXPECT_EQ(plain->reg_class, 1);
    EXPECT_EQ(entry(5745, A11)->max_reg_power, 30);
    // Band edges at 2 GHz.
    EXPECT_TRUE(entry(2412, G11)->priv_flags & WH_PRIV_BAND_EDGE);
    // The margin depends on the mode: 2437 is 25 MHz from both 2412 and 2462 and is no edge for
    // 11g, whereas HT40 counts anything within 30 MHz.
    EXPECT_FALSE(entry(2437, G11)->priv_flags & WH_PRIV_BAND_EDGE);
    EXPECT_TRUE(entry(2442, NG40P)->priv_flags & WH_PRIV_BAND_EDGE) << "within 30 MHz of the top";

    // Sorted by frequency, then flags; the handle's list agrees.
    for (ULONG i = 1; i < n; i++) {
        // The comparison is strict, so it also proves that no frequency and mode pair appears
        // twice.
        bool ordered = chans[i - 1].freq < chans[i].freq ||
                       (chans[i - 1].freq == chans[i].freq &&
                        (chans[i - 1].flags & 0x7c1f0) < (chans[i].flags & 0x7c1f0));
        EXPECT_TRUE(ordered) << i;
        EXPECT_EQ(h->chans[i].chan.freq, chans[i].freq);
    }
    // Classes in the order the rows were met, each once.
    EXPECT_EQ(nclasses, 5u);
    // The trailing zeros come from the fill in build() and show that nothing was stored past the
    // fifth class.
    EXPECT_EQ(classes, (std::array<UCHAR, 8>{1, 2, 3, 5, 12, 0, 0, 0}));
    // Noise floors start at the band's nominal value.
    EXPECT_EQ(h->chans[0].chain_nf[0], h->nf_2g[0]);
    // Index 0 is a 2 GHz record and n - 1 a 5 GHz one only because the list is sorted by
    // frequency.
    EXPECT_EQ(h->chans[n - 1].nf_history[4][5], h->nf_5g[0]);
}

// The same frequency in several modes: one record each, by flags.
TEST_F(HalRegdomainTest, SameFrequencyOrderedByFlags)
{
    attach_rd(0);
    ASSERT_EQ(build(), 1);
    // 2437 is channel 6, which lies in both HT40 ranges (1-7 above, 5-11 below), so it has all
    // five 2 GHz modes. Their numeric order is 0xa0, 0xc0, 0x10080, 0x20080, 0x40080.
    std::vector<ULONG> at2437;
    for (ULONG i = 0; i < n; i++)
        if (chans[i].freq == 2437)
            at2437.push_back(chans[i].flags);
    EXPECT_EQ(at2437, (std::vector<ULONG>{B11, G11, NG20, NG40P, NG40M}));
    for (ULONG f : at2437) {
        wyn_hal_channel c{2437, f, 0};
        wyn_hal_reg_channel *rc = wyn_hal_checkchannel(h, &c);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->chan.flags, f);
    }
    // A flag outside the key does not matter to the lookup.
    EXPECT_TRUE(listed(2437, G11 | WH_CHAN_PASSIVE));
    // 0x40100 is HT40 below in the 5 GHz band: the mode exists at 2437, but the band bit is part
    // of the key and does not match.
    EXPECT_FALSE(listed(2437, 0x40100));
}

TEST_F(HalRegdomainTest, PublicSafetyCountryNumbersThe49GhzChannels)
{
    attach_rd(0);
    ASSERT_EQ(build(842), 1);
    wyn_hal_regdomain_info info;
    wyn_hal_get_regdomain_info(h, &info);
    EXPECT_EQ(info.country, 842);
    EXPECT_EQ(info.name[0], 'P');
    EXPECT_EQ(info.name[1], 'S');
    EXPECT_EQ(info.dom5, 0x165);
    EXPECT_TRUE(wyn_hal_is_public_safety(h));
    EXPECT_TRUE(entry(4920, A11) && entry(4940, A11) && entry(4960, A11) && entry(4980, A11));
    EXPECT_FALSE(entry(4960, NA20)) << "5 GHz HT20 rows below 5180 need the debug country";
    for (ULONG i = 0; i < n; i++)
        EXPECT_EQ(chans[i].flags & (WH_CHAN_HALF | WH_CHAN_QUARTER), 0u) << "no half or quarter rate";
    // From 4940 up, the expected numbers are twice the distance from 4940: 20 MHz gives 40 and 5
    // MHz gives 10. Below that, 4920 keeps the ordinary number, (4920 - 4000) / 5 = 184.
    EXPECT_EQ(wh_mhz2ieee(h, 4960, WH_CHAN_5GHZ), 40u);
    EXPECT_EQ(wh_mhz2ieee(h, 4945, WH_CHAN_5GHZ), 10u);
    EXPECT_EQ(wh_mhz2ieee(h, 4920, WH_CHAN_5GHZ), 184u);

    // Back to the United States: ordinary numbering.
    ASSERT_EQ(build(840), 1);
    EXPECT_FALSE(wyn_hal_is_public_safety(h));
    // The ordinary rule again: (4960 - 4000) / 5 = 192. The numbering depends on the country of
    // the latest build, not on the frequency alone.
    EXPECT_EQ(wh_mhz2ieee(h, 4960, WH_CHAN_5GHZ), 192u);
    EXPECT_FALSE(listed(4960, A11));
}

TEST_F(HalRegdomainTest, WorldDomainsListChannels12To14OnlyWhenAsked)
{
    attach_rd(0x60);
    for (USHORT rd = 0x60; rd <= 0x6c; rd++) {
        SCOPED_TRACE(testing::Message() << std::hex << rd);
        // Written straight into the handle because wh_set_regdomain refuses a second value, and
        // this loop tries thirteen on one attached chip.
        h->caps.regdomain = rd;
        ASSERT_EQ(build(0, 0), 1);
        EXPECT_EQ(count_at_or_above(2467, WH_CHAN_2GHZ), 0u);
        EXPECT_TRUE(entry(2412, B11) && entry(2462, NG20));
        EXPECT_EQ(entry(2437, G11)->flags & WH_CHAN_PASSIVE, 0u) << "1-11 active";
        EXPECT_EQ(h->dfs_domain, 0u);

        ASSERT_EQ(build(0, 1), 1);
        // These point into chans and must be used up before the loop comes round to the next
        // build().
        const wyn_hal_chan_entry *c12 = entry(2467, B11), *c13 = entry(2472, G11), *c14 = entry(2484, B11);
        ASSERT_TRUE(c12 && c13 && c14);
        EXPECT_FALSE(entry(2484, G11)) << "channel 14 is 802.11b only";
        for (const wyn_hal_chan_entry *e : {c12, c13, c14}) {
            EXPECT_EQ(e->flags & WH_CHAN_PASSIVE, WH_CHAN_PASSIVE);
            EXPECT_TRUE(e->priv_flags & WH_PRIV_NO_ADHOC) << "passive above 2462";
        }
        // Without a country the world domains take their own CTL values.
        wyn_hal_channel cck{2412, B11, 0}, ofdm{2412, G11, 0}, a{5180, A11, 0};
        // The high digit is the group and the low digit the mode: 0 for 11a, 1 for 11b, 2 for 11g.
        // Group 0xf0 here compares with 0x10 for the United States in QueriesOnTheList.
        EXPECT_EQ(wyn_hal_get_ctl(h, &cck), 0xf1u);
        EXPECT_EQ(wyn_hal_get_ctl(h, &ofdm), 0xf2u);
        EXPECT_EQ(wyn_hal_get_ctl(h, &a), 0xf0u);
    }
}

TEST_F(HalRegdomainTest, CapacityAbove256BuildsAtMost256)
{
    attach_rd(0);
    // The debug country: every row of every band, HT modes only.
    ASSERT_EQ(build(511, 0, 300), 1);
    // The caller offers 300 records and the array holds 308, so entry 256 exists and would show a
    // write beyond the limit of 256.
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(h->nchans, 256u);
    EXPECT_EQ(chans[256].freq, 0xdead) << "the caller's entries past 256 are not touched";
    for (ULONG i = 0; i < n; i++)
        EXPECT_TRUE(chans[i].flags & (WH_CHAN_HT20 | WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS)) << i;
    // A smaller capacity is honoured exactly.
    ASSERT_EQ(build(511, 0, 10), 1);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(chans[10].freq, 0xdead);
}

TEST_F(HalRegdomainTest, RefusedCountryLeavesTheListInPlace)
{
    attach_rd(0x37); // an ETSI pair
    ASSERT_EQ(build(), 1);
    // Saved because each later build() resets n, even one that is refused. The handle's own count
    // is compared with this value.
    ULONG before = n;
    EXPECT_EQ(h->dfs_domain, 2u);
    EXPECT_TRUE(listed(2472, G11));
    // The United States' pair disagrees on a dual-band chip: refused.
    EXPECT_EQ(build(840), 0);
    EXPECT_EQ(h->nchans, before);
    EXPECT_TRUE(listed(2472, G11));
    EXPECT_EQ(h->current_country, 0);
    // An unknown country too.
    EXPECT_EQ(build(999), 0);
    EXPECT_EQ(h->nchans, before);
    // A country of the same pair is allowed.
    ASSERT_EQ(build(276), 1);
    EXPECT_EQ(h->current_country, 276);
    EXPECT_EQ(h->country_name[0], 'D');
}

TEST_F(HalRegdomainTest, CurrentChannelFollowsARebuild)
{
    attach_rd(0);
    ASSERT_EQ(build(842), 1);
    wyn_hal_channel c{5180, A11, 0};
    // Set by hand, as no reset runs here. The handle points into its own channel list, so a
    // rebuild has to find the same frequency and mode again or clear the pointer; 4960 below shows
    // the second case.
    h->curchan = wyn_hal_checkchannel(h, &c);
    ASSERT_NE(h->curchan, nullptr);
    ASSERT_EQ(build(840), 1);
    ASSERT_NE(h->curchan, nullptr);
    EXPECT_EQ(h->curchan->chan.freq, 5180) << "the same channel in the new list";
    EXPECT_EQ(h->curchan, wyn_hal_checkchannel(h, &c));
    wyn_hal_channel ps{4960, A11, 0};
    ASSERT_EQ(build(842), 1);
    h->curchan = wyn_hal_checkchannel(h, &ps);
    ASSERT_EQ(build(840), 1);
    EXPECT_EQ(h->curchan, nullptr) << "a channel no longer listed";
}

TEST_F(HalRegdomainTest, QueriesOnTheList)
{
    attach_rd(0);
    ASSERT_EQ(build(), 1);
    wyn_hal_channel cck{2412, B11, 0}, ofdm{2412, G11, 0}, a{5745, A11, 0}, none{5100, A11, 0};
    EXPECT_EQ(wyn_hal_get_ctl(h, &cck), 0x11u);
    EXPECT_EQ(wyn_hal_get_ctl(h, &ofdm), 0x12u);
    EXPECT_EQ(wyn_hal_get_ctl(h, &a), 0x10u);
    EXPECT_EQ(wyn_hal_get_ctl(h, &none), 0xffu);
    EXPECT_EQ(wyn_hal_get_antenna_gain(h, &a), 6);
    // The results fit twice the gain taken off the limit: 20 - 2 * 6 = 8, while 10 - 12 would be
    // negative and gives 0. A channel that is not listed also gives 0.
    EXPECT_EQ(wyn_hal_get_antenna_reduction(h, &a, 20), 8u);
    EXPECT_EQ(wyn_hal_get_antenna_reduction(h, &a, 10), 0u);
    EXPECT_EQ(wyn_hal_get_antenna_reduction(h, &none, 20), 0u);
    EXPECT_EQ(h->ops.wh_get_chan_noise(h, &a), wh_nominal_nf[0]);

    // Bit 0x8000 marks the rest of the word as a country code, so 392 turns into its pair 0x40. A
    // plain value passes through unchanged, and an unknown country gives 0.
    EXPECT_EQ(wyn_hal_regdomain_from_code(h, 0x8000 | 392), 0x40);
    EXPECT_EQ(wyn_hal_regdomain_from_code(h, 0x37), 0x37);
    EXPECT_EQ(wyn_hal_regdomain_from_code(h, 0x8000 | 999), 0);

    // Korea's second code allows 11g and HT20 only.
    EXPECT_EQ(wyn_hal_get_wireless_modes(h, 412), 0x180du);
    EXPECT_EQ(wyn_hal_get_wireless_modes(h, 840), h->caps.wireless_modes);
    EXPECT_EQ(wyn_hal_get_wireless_modes(h, 999), 0u);
}

TEST_F(HalRegdomainTest, RegulatoryDomainIsSetOnce)
{
    attach_rd(0);
    ULONG st = 0;
    EXPECT_EQ(h->ops.wh_set_regdomain(h, 0x37, &st), 1);
    EXPECT_EQ(h->caps.regdomain, 0x37);
    EXPECT_EQ(h->ops.wh_set_regdomain(h, 0x10, &st), 0);
    EXPECT_EQ(st, WH_STATUS_NO_POWER);
    EXPECT_EQ(h->caps.regdomain, 0x37);
}

TEST_F(HalRegdomainTest, CountryCodedEepromAllowsOnlyItsCountry)
{
    attach_rd(0x8000 | 392);
    ASSERT_EQ(build(), 1);
    // The country comes from the EEPROM although build() passed 0. With a plain pair such as 0x37,
    // current_country stays 0 until a country is asked for.
    EXPECT_EQ(h->current_country, 392);
    EXPECT_EQ(h->dom5_code, 0x140);
    EXPECT_EQ(h->dfs_domain, 3u);
    EXPECT_EQ(build(840), 0);
    // The default country wins over the argument.
    ASSERT_EQ(build(392), 1);
    // Japan's odd 5 GHz channels: row permitted by capability 51, passive.
    const wyn_hal_chan_entry *c = entry(5170, A11);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->flags & WH_CHAN_PASSIVE, WH_CHAN_PASSIVE);
    EXPECT_TRUE(c->priv_flags & WH_PRIV_DOMAIN_40) << "the pair's 5 GHz flags";
    EXPECT_FALSE(entry(5260, A11)) << "W53 needs capability 51 bit 0x100";
    EXPECT_TRUE(entry(2484, B11));
    EXPECT_FALSE(entry(2412, NG40P)) << "HT40 under the MKK group needs EEPROM capability bit 3";
}

// ---- Tables -----------------------------------------------------------------------------------------
TEST_F(HalRegdomainTest, TableLookups)
{
    struct {
        const char *name;
        USHORT code;
    } names[] = {{"JP", 392}, {"US", 840}, {"KR", 410}, {"PS", 842}, {"DB", 511}, {"XX", 0}, {"", 0}};
    for (auto &r : names)
        EXPECT_EQ(wyn_hal_find_country(r.name), r.code) << r.name;
    EXPECT_EQ(wh_regdb.ncountries, 186);
    EXPECT_EQ(wh_regdb.npairs, 111);
    EXPECT_EQ(wh_regdb.ndomains, 62);
    EXPECT_STREQ(wyn_hal_find_country_by_code(842)->full_name, "UNITED STATES (PUBLIC SAFETY)");
    EXPECT_STREQ(wyn_hal_find_country_by_code(4059)->full_name, "JAPAN59");
    EXPECT_EQ(wyn_hal_find_country_by_code(840)->max_freq, 5825);

    // The two lookups differ for code 0: wyn_hal_pair_exists denies it, yet wyn_hal_find_pair
    // returns a record. One cannot stand in for the other.
    EXPECT_EQ(wyn_hal_pair_exists(0), 0);
    ASSERT_NE(wyn_hal_find_pair(0), nullptr);
    EXPECT_EQ(wyn_hal_find_pair(0)->dom5, 0x1ff);
    EXPECT_EQ(wyn_hal_pair_exists(0x3a), 1);
    EXPECT_EQ(wyn_hal_pair_exists(0x01), 0);
    EXPECT_EQ(wyn_hal_find_pair(0x40)->country, 392);
    EXPECT_EQ(wyn_hal_find_pair(0x40)->passive_mask, 0x8u);

    wyn_hal_regdomain d;
    // A null output asks only whether the domain exists. The next call must succeed before the
    // loop runs, because d is not initialised. Existing does not imply having channels, as 0x198
    // shows.
    EXPECT_EQ(wyn_hal_find_domain(0x198, nullptr), 1);
    ASSERT_EQ(wyn_hal_find_domain(0x198, &d), 1);
    for (const wyn_hal_bitmap &b : d.bm)
        EXPECT_EQ(wyn_hal_bitmap_empty(&b), 1) << "0x198 has no channels";
    EXPECT_EQ(wyn_hal_find_domain(0x123, &d), 0);

    struct {
        USHORT country;
        ULONG band;
        UCHAR ctl;
    } ctl[] = {{840, 0, 0x10}, {840, 1, 0x10}, {276, 0, 0x30}, {392, 0, 0x40}, {0, 0, 0xff}, {999, 1, 0xff}};
    for (auto &r : ctl)
        EXPECT_EQ(wyn_hal_country_band_code(r.country, r.band), r.ctl) << r.country << " band " << r.band;

    // Words hold 64 bits, so bit 64 is 64 / 64 = word 1, remainder 0. Bit 128 would belong to a
    // third word and reads as clear.
    wyn_hal_bitmap b{{0, 1}};
    EXPECT_EQ(wyn_hal_bitmap_test(64, &b), 1) << "bit 0 of the second word";
    EXPECT_EQ(wyn_hal_bitmap_test(0, &b), 0);
    EXPECT_EQ(wyn_hal_bitmap_test(128, &b), 0);
    EXPECT_EQ(wyn_hal_bitmap_empty(&b), 0);
}

TEST_F(HalRegdomainTest, BandMaxPower)
{
    // 5824 and 5825 give 20 and 23, which pins that boundary to a single MHz. Frequencies outside
    // the ranges, such as 5100, give 0.
    struct {
        ULONG freq;
        int power;
    } rows[] = {{5825, 23}, {5100, 0}, {5400, 0}, {4900, 17}, {5824, 20}, {5850, 0}, {5250, 18}};
    for (auto &r : rows)
        EXPECT_EQ(wyn_hal_get_band_max_power(r.freq), r.power) << r.freq;
}

// The rows the tables are built around.
TEST_F(HalRegdomainTest, TellingBandRows)
{
    // Values are checked by row index, so a row inserted or removed ahead of one of these fails
    // the test even if its contents are intact.
    struct {
        const wyn_hal_band_table *t;
        ULONG row;
        USHORT low, high;
        UCHAR power, gain, cls;
        ULONGLONG passive;
    } rows[] = {
        {&wh_band_5g, 2, 4920, 4980, 23, 0, 7, 0},     {&wh_band_5g, 18, 5180, 5240, 23, 0, 1, 5},
        {&wh_band_5g, 38, 5500, 5700, 30, 0, 3, 5},    {&wh_band_5g, 51, 5745, 5825, 30, 6, 5, 0},
        {&wh_band_5g, 61, 4920, 6100, 30, 6, 0, 0},    {&wh_band_11b, 3, 2412, 2472, 20, 0, 30, 0x20},
        {&wh_band_11b, 12, 2484, 2484, 20, 0, 31, 0x2820}, {&wh_band_11g, 3, 2412, 2472, 20, 0, 30, 0x12060},
    };
    for (auto &r : rows) {
        const wyn_hal_band &b = r.t->rows[r.row];
        EXPECT_EQ(b.low, r.low) << r.row;
        EXPECT_EQ(b.high, r.high) << r.row;
        EXPECT_EQ(b.max_power, r.power) << r.row;
        EXPECT_EQ(b.antenna_gain, r.gain) << r.row;
        EXPECT_EQ(b.reg_class, r.cls) << r.row;
        EXPECT_EQ(b.passive_mask, r.passive) << r.row;
    }
    EXPECT_EQ(wh_band_5g.rows[38].dfs_mask, 3u);
    for (ULONG j = 20; j <= 25; j++)
        EXPECT_TRUE(wh_band_11b.rows[j].passive_mask & WH_PASSIVE_EXT_CHAN) << j;
    EXPECT_EQ(wh_band_5g_turbo.count, 64u);
    EXPECT_EQ(wh_band_2g_turbo.count, 5u);
}

// A rebuild never shows a half-written record to a lookup on another thread.
TEST_F(HalRegdomainTest, LookupsDuringRebuildsSeeWholeRecords)
{
    attach_rd(0);
    wyn_hal_channel probes[] = {{4960, A11, 0}, {5180, A11, 0}, {2437, G11, 0}, {5500, A11, 0}};
    // Each probe's record in the two lists (absent: freq 0).
    wyn_hal_reg_channel ref[2][4] = {};
    // List 0 belongs to country 840 and list 1 to 842. Both references are taken before the reader
    // thread starts, so they are whole by construction.
    for (int k = 0; k < 2; k++) {
        ASSERT_EQ(build(k ? 842 : 840), 1);
        for (int p = 0; p < 4; p++)
            if (!wyn_hal_lookup_channel(h, &probes[p], &ref[k][p]))
                ref[k][p].chan.freq = 0;
    }
    ASSERT_EQ(ref[0][0].chan.freq, 0) << "4960 only under public safety";

    // Compares fields from many parts of the record, noise-floor arrays included, so that a copy
    // mixed from two lists is likely to differ somewhere.
    auto same = [](const wyn_hal_reg_channel &a, const wyn_hal_reg_channel &b) {
        return a.chan.freq == b.chan.freq && a.chan.flags == b.chan.flags &&
               a.chan.priv_flags == b.chan.priv_flags && a.max_reg_power == b.max_reg_power &&
               a.reg_class == b.reg_class && a.ctl_group == b.ctl_group &&
               a.antenna_gain == b.antenna_gain && a.domain_flags == b.domain_flags &&
               a.chain_nf[5] == b.chain_nf[5] && a.nf_history[4][5] == b.nf_history[4][5];
    };
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (int p = 0; p < 4; p++) {
                wyn_hal_reg_channel rc;
                bool found = wyn_hal_lookup_channel(h, &probes[p], &rc);
                bool ok = false;
                // Either list may be in place at the moment of the lookup, so a match with one of
                // them is enough. Not finding a channel counts as correct only if a reference list
                // lacks it, which holds for 4960 alone.
                for (int k = 0; k < 2; k++)
                    ok |= found ? same(rc, ref[k][p]) : ref[k][p].chan.freq == 0;
                if (!ok)
                    torn++;
                // This is a separate lookup, and a rebuild may land between it and the one above.
                // It is therefore checked against both lists, and against 0xff for a channel not
                // listed, rather than against rc.
                ULONG ctl = wyn_hal_get_ctl(h, &probes[p]);
                if (ctl != ref[0][p].ctl_group && ctl != ref[1][p].ctl_group && ctl != 0xff)
                    torn++;
            }
        }
    });
    std::vector<wyn_hal_chan_entry> mine(WH_MAX_CHANNELS);
    // The countries alternate, so each rebuild really changes the list. The check inside is EXPECT
    // and not ASSERT: returning early would destroy a thread that is still joinable, which ends
    // the program.
    for (int i = 0; i < 200; i++) {
        ULONG cnt = 0;
        EXPECT_EQ(wyn_hal_init_channels(h, mine.data(), WH_MAX_CHANNELS, &cnt, nullptr, 0, nullptr,
                                        i % 2 ? 842 : 840, ~0u, 0, 0),
                  1);
    }
    // Must come before the join, since the reader leaves its loop only on this flag. The torn
    // count is judged afterwards, when the reader can no longer add to it.
    done = true;
    plat_thread_join(reader);
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
