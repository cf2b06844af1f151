/*
 * Checks the channel table and what is built on it: number and frequency conversion, mode lookup,
 * setup, channel choice, vap channels and rate sets. Most tests fill the table with add_2g, add_5g
 * or add_chan and then call ieee80211_chan_setup, which derives the supported modes and the active
 * channel map that later lookups and mode checks rely on. Setup has to be repeated after the table
 * or a related parameter changes. Rate tests go on to mark the device's basic rates and copy them
 * to a vap before a peer's rates are negotiated. Channel changes go through a replaceable device
 * hook, so its failure can be tested too.
 */
#include "ic_fixture.h"
#include "umac/ieee80211_channel.h"

namespace {

// With a band flag the frequency is linear: 5000 + 5n at 5 GHz, so 36 gives 5180 and even 1 gives
// 5005. Without one the number picks the range: up to 13 is 2407 + 5n, 14 is 2484, 15 to 26 is
// 2512 + 20(n - 15), so 20 gives 2612, and from 27 on it is 5000 + 5n, so 27 gives 5135.
TEST(Ieee2Mhz, NumbersToFrequencies)
{
    struct {
        ULONG ieee, flags, mhz;
    } cases[] = {
        {14, IEEE80211_CHAN_2GHZ, 2484}, {1, IEEE80211_CHAN_2GHZ, 2412},   {36, IEEE80211_CHAN_5GHZ, 5180},
        {20, 0, 2612},                   {13, 0, 2472},                    {26, 0, 2732},
        {27, 0, 5135},                   {149, IEEE80211_CHAN_5GHZ, 5745}, {14, 0, 2484},
        {1, IEEE80211_CHAN_5GHZ, 5005},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ieee80211_ieee2mhz(c.ieee, c.flags), c.mhz) << c.ieee << " flags 0x" << std::hex << c.flags;
}

// Several flag sets may share a mode: 0xC0 and 0x480 both give 3, and 0x4140 gives the same 1 as
// 0x140. One extra bit can also change it: 0x140 gives 1 but 0x150 gives 5.
TEST(Chan2Mode, FlagsToModes)
{
    struct {
        ULONG flags, mode;
    } cases[] = {
        {0xD0, 6},     {0x150, 5},    {0x140, 1},    {0xC0, 3},     {0x480, 3},    {0xA0, 2},
        {0x880, 4},    {0x10100, 7},  {0x10080, 8},  {0x20100, 9},  {0x40100, 10}, {0x20080, 11},
        {0x40080, 12}, {0x4140, 1},   {0x80, 2}, // unknown: 11b
    };
    for (const auto &c : cases) {
        ieee80211_channel ch{};
        ch.chan_flags = c.flags;
        EXPECT_EQ(ieee80211_chan2mode(&ch), c.mode) << std::hex << c.flags;
    }
    EXPECT_STREQ(ieee80211_phymode_name(9), "11naht40plus");
    EXPECT_STREQ(ieee80211_phymode_name(15), "UNKNWON");
}

class ChannelTest : public IcTest {};

// Each expected bit is 1 shifted by a mode number, with bit 0 for auto mode. Bits 15 and 16 are
// set beforehand to show that setup rebuilds only the mode bits it owns.
TEST_F(ChannelTest, SetupDerivesModesAndActiveChannels)
{
    add_2g();
    add_5g();
    // Gives the table a 2.4 GHz HT40 channel, which is needed for the step below where
    // ic_ht40_2ghz makes such channels count.
    add_chan(2467, IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_2GHZ, 12);
    ic->ic_modecaps = 0x18000; // bits above 14 are kept
    ieee80211_chan_setup(ic, FALSE);
    const ULONG want = 0x18000 | 1 | (1 << 1) | (1 << 2) | (1 << 3) | (1 << 7) | (1 << 8) | (1 << 9) | (1 << 10) |
                       (1 << 14);
    EXPECT_EQ(ic->ic_modecaps, want) << std::hex << ic->ic_modecaps;

    // 2.4 GHz HT40 only counts with its parameter.
    ic->ic_ht40_2ghz = 1;
    ieee80211_chan_setup(ic, FALSE);
    EXPECT_EQ(ic->ic_modecaps, want | (1 << 12) | (1 << 13));

    // The map holds one bit per channel number: 36 is bit 4 of byte 4. Channel 52 was never added,
    // so its bit must stay clear.
    for (int n : {1, 11, 12, 36, 48})
        EXPECT_TRUE(ic->ic_chan_active[n >> 3] & (1 << (n & 7))) << n;
    EXPECT_FALSE(ic->ic_chan_active[52 >> 3] & (1 << (52 & 7)));
    EXPECT_EQ(std::memcmp(ic->ic_chan_active, ic->ic_chan_active_copy, 32), 0);
}

// The flag decides whether unusable channels count. With TRUE, channel 36 gives neither an active
// bit nor an 11a mode bit, leaving auto (1) and 11b (1 << 2); with FALSE the same table makes it
// active.
TEST_F(ChannelTest, SetupWithSkipLeavesUnusableChannelsOut)
{
    add_chan(2412, IEEE80211_CHAN_B, 1);
    add_chan(5180, IEEE80211_CHAN_A, 36, IEEE80211_CHANEXT_UNUSABLE);
    ieee80211_chan_setup(ic, TRUE);
    EXPECT_EQ(ic->ic_modecaps, 1u | (1 << 2));
    EXPECT_FALSE(ic->ic_chan_active[36 >> 3] & (1 << (36 & 7)));
    ieee80211_chan_setup(ic, FALSE);
    EXPECT_TRUE(ic->ic_chan_active[36 >> 3] & (1 << (36 & 7)));
}

// A count beyond the table's 255 entries is refused and counted: nothing
// past the table is read, the last array entry is never taken as a channel.
TEST_F(ChannelTest, SetupRefusesAnOversizeCount)
{
    for (int i = 0; i < IEEE80211_CHAN_TABLE; ++i)
        add_chan(2412, IEEE80211_CHAN_B, 1);
    // A decoy just behind the 255 usable entries. If setup read it, channel 200 would become
    // active and an 11a bit would appear in the modes.
    ic->ic_channels[255].chan_ieee = 200;
    ic->ic_channels[255].chan_flags = IEEE80211_CHAN_A;
    ic->ic_nchans = 300;
    ieee80211_chan_setup(ic, FALSE);
    EXPECT_EQ(ic->ic_nchans, 255);
    // 300 - 255 = 45 entries are refused, and the count itself is cut to 255 so that later loops
    // over ic_nchans stay inside the table.
    EXPECT_EQ(ic->ic_chans_refused, 45u);
    EXPECT_FALSE(ic->ic_chan_active[200 >> 3] & (1 << (200 & 7)));
    EXPECT_EQ(ic->ic_modecaps, 1u | (1 << 2));
    EXPECT_EQ(ieee80211_find_channel(ic, 5000, IEEE80211_CHAN_A), nullptr);

    // A negative count becomes 0. The 11b bit from the call before disappears, which shows that
    // the modes are rebuilt on each setup instead of added up.
    ic->ic_nchans = -5;
    ieee80211_chan_setup(ic, FALSE);
    EXPECT_EQ(ic->ic_nchans, 0);
    EXPECT_EQ(ic->ic_modecaps, 1u);
}

TEST_F(ChannelTest, FindChannelTriesThePreviousChannelFirstAndSkipsUnusable)
{
    // Same frequency and flags as the next entry but earlier in the table, so a lookup that
    // ignored the unusable mark would return this one.
    ieee80211_channel *bad = add_chan(2412, IEEE80211_CHAN_G, 1, IEEE80211_CHANEXT_UNUSABLE);
    ieee80211_channel *g = add_chan(2412, IEEE80211_CHAN_G, 1);
    EXPECT_EQ(ieee80211_find_channel(ic, 2412, IEEE80211_CHAN_G), g);
    // Bits outside the compared mask do not matter.
    EXPECT_EQ(ieee80211_find_channel(ic, 2412, IEEE80211_CHAN_G | IEEE80211_CHAN_DISABLED | 0x200), g);
    EXPECT_EQ(ieee80211_find_channel(ic, 2412, IEEE80211_CHAN_B), nullptr);
    // A copy outside the table, equal in content to g: the returned pointer alone tells whether
    // the previous channel or the table was searched first.
    ieee80211_channel prev = *g;
    ic->ic_prevchan = &prev;
    EXPECT_EQ(ieee80211_find_channel(ic, 2412, IEEE80211_CHAN_G), &prev);
    (void)bad;
}

TEST_F(ChannelTest, Dot11LookupInAutoModePrefersHtThenGThenB)
{
    add_2g();
    ieee80211_chan_setup(ic, FALSE);
    ieee80211_channel *c = ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_AUTO);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->chan_flags, 0x10080u);
    // Ad hoc without HT enabled: 11g.
    ic->ic_opmode = IEEE80211_M_IBSS;
    // Only auto mode is affected by the ad hoc rule, and turning on the HT feature brings the HT
    // channel back.
    c = ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_AUTO);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->chan_flags, IEEE80211_CHAN_G);
    ic->ic_feature_flags |= IEEE80211_FEAT_HT;
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_AUTO)->chan_flags, 0x10080u);
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_11B)->chan_flags, IEEE80211_CHAN_B);
    // Channel number 0 matches any channel, so the first entry of the wanted mode is returned.
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 0, IEEE80211_MODE_11G)->chan_ieee, 1);
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_11A), nullptr);
}

TEST_F(ChannelTest, Dot11LookupOfHt40Modes)
{
    add_5g();
    ieee80211_chan_setup(ic, FALSE);
    // Channel 36 has its secondary channel above and 40 has it below, so they are the first
    // matches for the plus and minus modes.
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 0, IEEE80211_MODE_11NA_HT40PLUS)->chan_ieee, 36);
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 0, IEEE80211_MODE_11NA_HT40MINUS)->chan_ieee, 40);
    // The general HT40 mode accepts either direction. The mask 0x60000 keeps just the two
    // direction bits, 0x20000 for plus and 0x40000 for minus.
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 44, IEEE80211_MODE_11NA_HT40)->chan_flags & 0x60000u,
              IEEE80211_CHAN_HT40PLUS);
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 0, IEEE80211_MODE_11NG_HT40), nullptr);
}

// One row for PickDefaultChannel: the first members describe the channels and settings, the last
// two the expected result. byte86 is a parameter byte, where 2 makes the choice fall on 11b;
// nostart_ch10 bars channel 10, which moves the choice to 11.
struct pick_case {
    const char *name;
    bool ht_feature, g, ht_chans;
    UCHAR byte86;
    UCHAR nostart_ch10;
    int want_ieee; // -1: none
    ULONG want_flags;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of raw bytes, so
// it must stay in the namespace of pick_case.
void PrintTo(const pick_case &c, std::ostream *os) { *os << c.name; }

class PickDefaultChannel : public IcTest, public ::testing::WithParamInterface<pick_case> {};

// Channel 10 is preferred, as HT if the feature is on, otherwise as 11g. With neither HT nor 11g
// channels there is no result unless byte86 asks for 11b, even though 11b channels are in the
// table.
TEST_P(PickDefaultChannel, Preferences)
{
    const pick_case &c = GetParam();
    add_2g(c.ht_chans, c.g);
    // The number 10 appears once per mode, so every such entry is barred; otherwise the choice
    // could fall on channel 10 in another mode.
    if (c.nostart_ch10)
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == 10)
                ic->ic_channels[i].chan_ext_flags |= IEEE80211_CHANEXT_NOSTART;
    // set_byte changes the fixture's params, which the device does not see until they are copied
    // to ic_params. Both steps must come before the channel is picked.
    set_byte(86, c.byte86);
    std::memcpy(ic->ic_params, params, sizeof params);
    if (c.ht_feature)
        ic->ic_feature_flags |= IEEE80211_FEAT_HT;
    ieee80211_chan_setup(ic, FALSE);
    ieee80211_channel *ch = ieee80211_pick_default_channel(ic);
    if (c.want_ieee < 0) {
        EXPECT_EQ(ch, nullptr);
        return;
    }
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->chan_ieee, c.want_ieee);
    EXPECT_EQ(ch->chan_flags, c.want_flags);
}

const ULONG HT20_2G = 0x10080;
// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickDefaultChannel,
    ::testing::Values(pick_case{"ht_ch10", true, true, true, 0, 0, 10, HT20_2G},
                      pick_case{"ht_ch10_nostart", true, true, true, 0, 1, 11, HT20_2G},
                      pick_case{"no_ht_feature_11g", false, true, true, 0, 0, 10, IEEE80211_CHAN_G},
                      pick_case{"byte86_11b", true, true, true, 2, 0, 10, IEEE80211_CHAN_B},
                      pick_case{"byte86_nostart", true, true, true, 2, 1, 11, IEEE80211_CHAN_B},
                      pick_case{"no_g_no_ht", false, false, false, 0, 0, -1, 0},
                      pick_case{"no_g_no_ht_byte86", false, false, false, 2, 0, 10, IEEE80211_CHAN_B}),
    [](const ::testing::TestParamInfo<pick_case> &i) { return std::string(i.param.name); });

// The default choice looks only at 2.4 GHz: a table full of usable 5 GHz channels gives a null
// result even with HT on, so callers have to expect one.
TEST_F(ChannelTest, PickDefaultChannelOnlyFiveGigahertzGivesNone)
{
    add_5g();
    ic->ic_feature_flags |= IEEE80211_FEAT_HT;
    ieee80211_chan_setup(ic, FALSE);
    EXPECT_EQ(ieee80211_pick_default_channel(ic), nullptr);
}

// Shared by each test that installs the hook below. A test sets the result before use and puts it
// back to 0, or resets the count, as it needs.
int g_set_channel_calls;
int g_set_channel_result;
int count_set_channel(ieee80211com *)
{
    ++g_set_channel_calls;
    return g_set_channel_result;
}

// The device is asked first, and the current channel, previous channel and mode move together only
// if it succeeds. After the failed move to b, the state is therefore still a with b as previous.
TEST_F(ChannelTest, SetCurrentChannelKeepsThePreviousAndTheMode)
{
    ieee80211_channel *b = add_chan(2412, IEEE80211_CHAN_B, 1);
    ieee80211_channel *a = add_chan(5180, IEEE80211_CHAN_A, 36);
    g_set_channel_calls = 0;
    g_set_channel_result = 0;
    ic->ic_set_channel = count_set_channel;
    EXPECT_EQ(ieee80211_set_current_channel(ic, b), 0);
    EXPECT_EQ(ieee80211_set_current_channel(ic, a), 0);
    EXPECT_EQ(g_set_channel_calls, 2);
    EXPECT_EQ(ic->ic_prevchan, b);
    EXPECT_EQ(ic->ic_curchan, a);
    EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11A);
    // A set the device could not carry out is the caller's failure, and the
    // device still names the channel the radio is on.
    g_set_channel_result = static_cast<int>(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ieee80211_set_current_channel(ic, b), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(ic->ic_curchan, a);
    EXPECT_EQ(ic->ic_prevchan, b);
    EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11A);
    // The same target again reaches the device.
    g_set_channel_result = 0;
    EXPECT_EQ(ieee80211_set_current_channel(ic, b), 0);
    // Two sets, one failed attempt and one retry make 4. A target that failed must not be
    // remembered as current, or the retry would be skipped.
    EXPECT_EQ(g_set_channel_calls, 4);
    EXPECT_EQ(ic->ic_curchan, b);
    EXPECT_EQ(ic->ic_prevchan, a);
    EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11B);
}

// The number of chains in the mask limits the streams, and the mode limits them further: mask 0x7
// gives 1, 2, 3 and 3 for modes 1 to 4. Two-chain masks give 2 wherever the chains are, and 0xF
// falls back to 1.
TEST_F(ChannelTest, StreamsByChainmask)
{
    struct {
        UCHAR mask, mode;
        ULONG streams;
    } cases[] = {{0x1, 3, 1}, {0x3, 1, 2}, {0x5, 1, 2}, {0x6, 1, 2}, {0x7, 1, 1},
                 {0x7, 2, 2}, {0x7, 3, 3}, {0x7, 4, 3}, {0xF, 3, 1}};
    for (const auto &c : cases) {
        ic->ic_stream_mode = c.mode;
        EXPECT_EQ(ieee80211_get_num_streams(ic, c.mask), c.streams) << int(c.mask) << "/" << int(c.mode);
    }
}

// Eleven channels, each in 11b and 11g, make 22 for mode 0, which takes all modes. The return
// value is either a count or a status; the status is negative as an int, so the two cannot be
// confused. Room for 21 is one too few and is refused instead of cut.
TEST_F(ChannelTest, ChannelListCountsAndRefusesAShortBuffer)
{
    add_2g(false);
    ieee80211_chan_setup(ic, FALSE);
    ieee80211_channel *out[40];
    EXPECT_EQ(wlan_get_channel_list(ic, 0, out, 40), 22);
    EXPECT_EQ(wlan_get_channel_list(ic, IEEE80211_MODE_11B, out, 40), 11);
    EXPECT_EQ(out[0]->chan_flags, IEEE80211_CHAN_B);
    EXPECT_EQ(wlan_get_channel_list(ic, 0, out, 21), static_cast<int>(STATUS_BUFFER_OVERFLOW));
}

// ---- Vap modes and channels ----
TEST_F(ChannelTest, DesiredModeList)
{
    add_2g();
    ieee80211_chan_setup(ic, FALSE);
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    // Auto (0) anywhere in the list overrides the rest, so the stored mask is just bit 0.
    const ULONG list1[] = {3, 0, 8};
    EXPECT_EQ(wlan_set_desired_phymode_list(vap, list1, 3), 0);
    EXPECT_EQ(vap->vap_des_modes, 1);
    const ULONG list2[] = {3, 8};
    EXPECT_EQ(wlan_set_desired_phymode_list(vap, list2, 2), 0);
    EXPECT_EQ(vap->vap_des_modes, (1 << 3) | (1 << 8));
    // One unsupported mode refuses the whole list, although 3 on its own would be accepted.
    const ULONG list3[] = {3, 1}; // 11a is not supported
    EXPECT_EQ(wlan_set_desired_phymode_list(vap, list3, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_set_desired_phymode_list(vap, list2, 0), STATUS_INVALID_PARAMETER);
    // The count is larger than the array behind it, so it must be refused before an entry is read.
    EXPECT_EQ(wlan_set_desired_phymode_list(vap, list2, 16), STATUS_INVALID_PARAMETER);

    // Set directly, so the reads below do not depend on what the refused calls left.
    vap->vap_des_modes = (1 << 3) | (1 << 8);
    ULONG modes[2] = {}, n = 0;
    // A capacity of 0 asks for the size: the call reports overflow and 15, the most modes there
    // can be. A capacity of 1, too small but not 0, is an invalid parameter instead.
    EXPECT_EQ(wlan_get_desired_phymode_list(vap, modes, &n, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(wlan_get_desired_phymode_list(vap, modes, &n, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_get_desired_phymode_list(vap, modes, &n, 2), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(modes[0], 3u);
    EXPECT_EQ(modes[1], 8u);

    EXPECT_EQ(wlan_set_desired_phymode(vap, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_set_desired_phymode(vap, 99), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_set_desired_phymode(vap, 8), 0);
    EXPECT_EQ(wlan_get_desired_phymode(vap), 8u);

    ULONG sup[9], m = 0;
    // Auto mode is not listed, just the real modes 2, 3 and 8 in rising order. Here any short
    // buffer reports overflow with 15, unlike the desired list.
    EXPECT_EQ(wlan_get_supported_phymodes(ic, sup, &m, 9), 0);
    ASSERT_EQ(m, 3u);
    EXPECT_EQ(sup[0], 2u);
    EXPECT_EQ(sup[1], 3u);
    EXPECT_EQ(sup[2], 8u);
    EXPECT_EQ(wlan_get_supported_phymodes(ic, sup, &m, 2), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(m, 15u);
}

TEST_F(ChannelTest, VapChannelFrequenciesBeyondTheCapacity)
{
    ieee80211_channel *c1 = add_chan(2412, IEEE80211_CHAN_G, 1);
    ieee80211_channel *c6 = add_chan(2437, IEEE80211_CHAN_G, 6);
    ieee80211_channel *c36 = add_chan(5180, IEEE80211_CHAN_A, 36);
    add_vap(IEEE80211_M_STA)->vap_bsschan = c1;
    add_vap(IEEE80211_M_HOSTAP)->vap_bsschan = c6;
    add_vap(IEEE80211_M_STA)->vap_bsschan = c1; // same frequency
    add_vap(IEEE80211_M_STA, false)->vap_bsschan = c36; // not running
    add_vap(IEEE80211_M_STA)->vap_bsschan = c36;
    ULONG freqs[3] = {};
    // In and out: the caller passes the room in freqs and gets back the number written. Three
    // different frequencies are in use, so with room for 2 the first two are written in vap order
    // and the call reports overflow.
    int count = 2;
    EXPECT_EQ(wlan_get_vap_chan_freqs(ic, freqs, &count), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(freqs[0], 2412u);
    EXPECT_EQ(freqs[1], 2437u);
    count = 3;
    EXPECT_EQ(wlan_get_vap_chan_freqs(ic, freqs, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(freqs[2], 5180u);
    count = 0;
    EXPECT_EQ(wlan_get_vap_chan_freqs(ic, freqs, &count), STATUS_BUFFER_OVERFLOW);
}

TEST_F(ChannelTest, SetChannel)
{
    add_2g();
    add_5g();
    ieee80211_channel *dis = add_chan(5200, IEEE80211_CHAN_A | IEEE80211_CHAN_DISABLED, 40);
    ieee80211_chan_setup(ic, FALSE);
    // Not running, so a channel set on it is only stored as desired and the radio is left alone.
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, false);
    ap->vap_des_mode = IEEE80211_MODE_11A;
    EXPECT_EQ(wlan_set_channel(ap, 256), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_set_channel(ap, 99), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_set_channel(ap, 6), STATUS_INVALID_PARAMETER); // 2.4 GHz for an 11a AP
    EXPECT_EQ(wlan_set_channel(ap, 36), 0);
    // Desired channels are kept per mode, and index 1 is 11a, the mode asked for above. Channel -1
    // puts the "any channel" marker there.
    EXPECT_EQ(ap->vap_des_chan[1]->chan_ieee, 36);
    EXPECT_EQ(ic->ic_curchan, nullptr); // not running: not made current
    EXPECT_EQ(wlan_set_channel(ap, -1), 0);
    EXPECT_EQ(ap->vap_des_chan[1], ieee80211_chan_anyc());

    ieee80211vap *sta = add_vap(IEEE80211_M_STA);
    sta->vap_des_mode = IEEE80211_MODE_11A;
    dis->chan_flags &= ~IEEE80211_CHAN_A; // only reachable in auto mode now
    dis->chan_flags |= IEEE80211_CHAN_5GHZ;
    sta->vap_des_mode = IEEE80211_MODE_AUTO;
    EXPECT_EQ(wlan_set_channel(sta, 44), 0);
    EXPECT_EQ(ic->ic_curchan->chan_ieee, 44);
    EXPECT_EQ(sta->vap_bsschan, ic->ic_curchan);
    // A running vap whose channel the radio could not take hears of it and
    // stays on the channel the radio is on.
    ic->ic_set_channel = count_set_channel;
    g_set_channel_result = static_cast<int>(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(wlan_set_channel(sta, 36), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(ic->ic_curchan->chan_ieee, 44);
    EXPECT_EQ(sta->vap_bsschan, ic->ic_curchan);
    // Reset because the hook's result is global and would otherwise make later channel sets fail.
    g_set_channel_result = 0;
    ic->ic_set_channel = nullptr;

    // With switch announcements on, a running vap records a switch instead;
    // only to a channel of the current channel's kind.
    ic->ic_feature_flags |= IEEE80211_FEAT_CSA_SWITCH;
    // Accepted with 0, but the current channel 44 is at 5 GHz and 11 is not, so a caller cannot
    // read success as a switch under way.
    EXPECT_EQ(wlan_set_channel(sta, 11), 0);
    EXPECT_EQ(ic->ic_curchan->chan_ieee, 44);
    EXPECT_EQ(ic->ic_csa_chan, 0) << "another band: no switch recorded";
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_CHANSWITCH);
    // Here the kinds match, so a switch with a count of 3 is recorded and the radio stays on 44
    // for now.
    EXPECT_EQ(wlan_set_channel(sta, 36), 0);
    EXPECT_EQ(ic->ic_curchan->chan_ieee, 44);
    EXPECT_EQ(ic->ic_csa_chan, 36);
    EXPECT_EQ(ic->ic_csa_count, 3);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_CHANSWITCH);
}

// Channel 40 is in the table in the right mode, so the refusal comes from the disabled flag and
// not from a failed lookup.
TEST_F(ChannelTest, SetChannelRefusesADisabledChannel)
{
    add_chan(5200, IEEE80211_CHAN_A | IEEE80211_CHAN_DISABLED, 40);
    ieee80211_chan_setup(ic, FALSE);
    ieee80211vap *sta = add_vap(IEEE80211_M_STA);
    sta->vap_des_mode = IEEE80211_MODE_11A;
    EXPECT_EQ(wlan_set_channel(sta, 40), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ic->ic_curchan, nullptr);
}

// ---- Rate sets ----
class RatesTest : public IcTest {
protected:
    // The order counts: the device's basic rates are marked before the vap copies the rate sets,
    // otherwise the vap's copy would lack the basic bits. The channel lookup for ni needs the
    // table filled first.
    void SetUp() override
    {
        IcTest::SetUp();
        add_2g();
        set_device_rates();
        ieee80211_chan_setup(ic, FALSE);
        ieee80211_mark_device_basic_rates(ic);
        vap = add_vap(IEEE80211_M_STA);
        ieee80211_vap_copy_rates(vap);
        ni.vap = vap;
        ni.ic = ic;
        ni.chan = ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_11G);
    }
    // Builds an element from an id, the length and the rate bytes as given. Basic bits are not
    // added, so a basic 1 Mb/s has to be passed as 0x82.
    std::vector<UCHAR> ie(UCHAR id, std::initializer_list<UCHAR> rates)
    {
        std::vector<UCHAR> e{id, static_cast<UCHAR>(rates.size())};
        e.insert(e.end(), rates);
        return e;
    }
    ieee80211vap *vap = nullptr;
    ieee80211_node ni{};
};

TEST_F(RatesTest, DeviceBasicRatesAreMarkedByMode)
{
    const ieee80211_rateset &g = ic->ic_rates[IEEE80211_MODE_11G];
    for (int i = 0; i < g.rs_nrates; ++i) {
        const UCHAR r = g.rs_rates[i] & IEEE80211_RATE_VAL;
        // 1, 2, 5.5 and 11 Mb/s, the rates an 11b station can use as well.
        const bool basic = r == 2 || r == 4 || r == 11 || r == 22;
        EXPECT_EQ((g.rs_rates[i] & IEEE80211_RATE_BASIC) != 0, basic) << int(r);
    }
    // 11b is not marked at attach; 11a is not supported here.
    EXPECT_EQ(ic->ic_rates[IEEE80211_MODE_11B].rs_rates[0], 2);
    // The ERP rates in a sorted set; a missing one, or one met only after
    // a larger rate, does not count.
    ieee80211_rateset rs;
    set_rates(&rs, {2, 4, 11, 12, 18, 22, 24, 36, 48});
    EXPECT_TRUE(ieee80211_rateset_has_erp_rates(ic, &rs));
    set_rates(&rs, {2, 4, 11, 12, 18, 24, 36, 48});
    EXPECT_FALSE(ieee80211_rateset_has_erp_rates(ic, &rs));
    set_rates(&rs, {2, 4, 12, 11, 18, 22, 24, 36, 48});
    EXPECT_FALSE(ieee80211_rateset_has_erp_rates(ic, &rs));
    EXPECT_FALSE(ieee80211_rateset_has_erp_rates(ic, &ic->ic_rates[IEEE80211_MODE_11B]));
    EXPECT_TRUE(ieee80211_is_11b_rateset(vap, &ic->ic_rates[IEEE80211_MODE_11B]));
    EXPECT_FALSE(ieee80211_is_11b_rateset(vap, &ic->ic_rates[IEEE80211_MODE_11G]));
    EXPECT_TRUE(ieee80211_is_ofdm_rate(108));
    EXPECT_FALSE(ieee80211_is_ofdm_rate(22));
}

TEST_F(RatesTest, RatesAndExtendedRatesAreCutAt36AndCountedOnce)
{
    std::vector<UCHAR> rates = ie(1, {2, 4, 11, 22, 12, 18, 24, 36});
    // Element id 50 with 40 rates. With the 8 plain ones that is 48 for a set of 36, so 28
    // extended rates fit: index 8 is the first, 40, and index 35 the last, 40 + 27 = 67.
    std::vector<UCHAR> x{50, 40};
    for (int i = 0; i < 40; ++i)
        x.push_back(static_cast<UCHAR>(40 + i));
    ASSERT_EQ(ieee80211_setup_rates(&ni, rates.data(), x.data(), 0), 1);
    EXPECT_EQ(ni.rates.rs_nrates, 36);
    EXPECT_EQ(ni.rates.rs_rates[8], 40);
    EXPECT_EQ(ni.rates.rs_rates[35], 67);
    EXPECT_EQ(vap->vap_stats.is_rx_rstoobig, 1u);
    // A set that fits is not counted.
    ASSERT_EQ(ieee80211_setup_rates(&ni, rates.data(), nullptr, 0), 1);
    EXPECT_EQ(vap->vap_stats.is_rx_rstoobig, 1u);
}

TEST_F(RatesTest, PeerWithoutTheBasicRatesIsRefused)
{
    // Lacks 5.5 and 11 Mb/s, which the device marks basic. This is a reason for refusal only with
    // IEEE80211_F_DOBRS; without it the same set is accepted.
    std::vector<UCHAR> only12 = ie(1, {0x82, 0x84});
    EXPECT_EQ(ieee80211_setup_rates(&ni, only12.data(), nullptr, IEEE80211_F_DOBRS), 0);
    EXPECT_EQ(ieee80211_setup_rates(&ni, only12.data(), nullptr, 0), 1);
    std::vector<UCHAR> full = ie(1, {0x82, 0x84, 0x8B, 0x96, 0x24, 0x30, 0x48, 0x6C});
    std::vector<UCHAR> xr = ie(50, {0x0C, 0x12, 0x18, 0x60, 0x7F});
    ASSERT_EQ(ieee80211_setup_rates(&ni, full.data(), xr.data(),
                                    IEEE80211_F_DOBRS | IEEE80211_F_DONEGO | IEEE80211_F_DOSORT),
              1);
    // Negotiated: the reference rates the peer offered (127 is not one),
    // with the peer's basic bits, sorted.
    const UCHAR want[] = {0x82, 0x84, 0x8B, 0x0C, 0x12, 0x96, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    ASSERT_EQ(ni.rates.rs_nrates, sizeof want);
    for (size_t i = 0; i < sizeof want; ++i)
        EXPECT_EQ(ni.rates.rs_rates[i], want[i]) << i;
}

TEST_F(RatesTest, CheckBasicRates)
{
    ieee80211_rateset rs;
    set_rates(&rs, {0x82, 0x84, 36});
    EXPECT_EQ(ieee80211_check_basic_rates(vap, ni.chan, &rs), 1);
    set_rates(&rs, {0x82, 0x84, 0x85}); // 2.5 Mb/s basic: unknown
    EXPECT_EQ(ieee80211_check_basic_rates(vap, ni.chan, &rs), 0);
    // A fixed legacy rate is one more condition: the peer must offer it. The set without 108 fails
    // and the one with it passes, although both have the same basic rates.
    vap->vap_fixed_rate_kind = IEEE80211_FIXED_RATE_LEGACY;
    vap->vap_fixed_rate = 108;
    set_rates(&rs, {0x82, 0x84, 36});
    EXPECT_EQ(ieee80211_check_basic_rates(vap, ni.chan, &rs), 0);
    set_rates(&rs, {0x82, 0x84, 108});
    EXPECT_EQ(ieee80211_check_basic_rates(vap, ni.chan, &rs), 1);
}

TEST_F(RatesTest, HtRatesFromTheMcsBitmap)
{
    ni.chan = ieee80211_find_dot11_channel(ic, 6, IEEE80211_MODE_11NG_HT20);
    UCHAR htcap[26] = {};
    // The MCS bitmap starts at byte 3 of the capabilities, one bit per index. Two full bytes give
    // 16 rates, and 8 indexes per stream make that 2 streams.
    htcap[3] = 0xFF;
    htcap[4] = 0xFF; // MCS 0-15
    ASSERT_EQ(ieee80211_setup_rates_bitmap(&ni, htcap, IEEE80211_F_DONEGO), 1);
    EXPECT_EQ(ni.htrates.rs_nrates, 16);
    EXPECT_EQ(ni.ht_streams, 2);
    // All 128 bits are set, but the rate set holds 36, so indexes 0 to 35 are kept and the cut is
    // counted in is_rx_rstoobig.
    std::memset(htcap + 3, 0xFF, 16);
    ASSERT_EQ(ieee80211_setup_rates_bitmap(&ni, htcap, 0), 1);
    EXPECT_EQ(ni.htrates.rs_nrates, 36);
    EXPECT_EQ(ni.htrates.rs_rates[35], 35);
    EXPECT_EQ(ni.ht_streams, 4);
    EXPECT_EQ(vap->vap_stats.is_rx_rstoobig, 1u);
    // The basic MCS set of the HT information marks rates.
    UCHAR htinfo[22] = {};
    // The basic MCS set starts at byte 6 of the HT information. 0x03 names indexes 0 and 1, so
    // those get the basic bit and index 2 stays as it was.
    htinfo[6] = 0x03;
    ieee80211_mark_basic_rates(&ni, htinfo);
    EXPECT_EQ(ni.htrates.rs_rates[0], 0x80);
    EXPECT_EQ(ni.htrates.rs_rates[1], 0x81);
    EXPECT_EQ(ni.htrates.rs_rates[2], 2);
}

TEST_F(RatesTest, OperationalRatesTakeTheDeviceBasicBits)
{
    const UCHAR rates[] = {2, 4, 12, 108};
    // 37 is one more than a rate set holds, and far more than the 4 bytes behind the pointer, so
    // nothing may be read before the refusal.
    EXPECT_EQ(wlan_set_operational_rates(vap, IEEE80211_MODE_11G, rates, 37), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(wlan_set_operational_rates(vap, IEEE80211_MODE_11G, rates, 4), 0);
    // Index 3 is 11g. The caller passes a plain 2 and the stored rate is 0x82, since the basic bit
    // comes from the device's set; 12 is not basic there and stays plain.
    EXPECT_EQ(vap->vap_rates[3].rs_rates[0], 0x82);
    EXPECT_EQ(vap->vap_rates[3].rs_rates[2], 12);
    UCHAR buf[4];
    ULONG n = 0;
    ASSERT_EQ(wlan_get_operational_rates(vap, IEEE80211_MODE_11G, buf, 4, &n), 0);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(buf[0], 2); // without the basic bit
    EXPECT_EQ(wlan_get_operational_rates(vap, IEEE80211_MODE_11G, buf, 3, &n), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_get_supported_rates(ic, 20, buf, 4, &n), STATUS_INVALID_PARAMETER);
    ieee80211_vap_set_mcast_rate(vap);
    vap->vap_bsschan = ni.chan;
    ieee80211_vap_set_mcast_rate(vap);
    // In kb/s: 22 units of 500 are 11000. A nonzero vap_mcast_rate_param takes precedence, as the
    // 5500 below shows.
    EXPECT_EQ(vap->vap_mcast_rate, 11000u);
    vap->vap_mcast_rate_param = 5500;
    ieee80211_vap_set_mcast_rate(vap);
    EXPECT_EQ(vap->vap_mcast_rate, 5500u);
}

} // namespace
