// Operating classes: the conversions against their tables, device
// channels with HT40 flags, and the channel-list operations.
#include "tests/umac/p2p/p2p_fixture.h"
#include "umac/ieee80211_channel.h"

namespace {

using P2pOpclassTest = P2pTest;

// Most rows follow channel = (freq - 2407) / 5 or (freq - 5000) / 5: 2437 gives 6 and 5180 gives
// 36. 2484 is the exception with channel 14, while 2477, which the formula would call 14, belongs
// to no class. Being on the 5 MHz grid isn't enough either, as 5190 shows.
TEST_F(P2pOpclassTest, FrequencyToGlobalClass)
{
    struct row {
        ULONG freq;
        int cls;
        UCHAR chan;
    } rows[] = {
        {2412, 81, 1},    {2437, 81, 6},    {2472, 81, 13},   {2477, -1, 0},   {2413, -1, 0},  {2484, 82, 14},
        {5180, 115, 36},  {5240, 115, 48},  {5190, -1, 0},    {5260, 118, 52}, {5320, 118, 64}, {5500, 121, 100},
        {5700, 121, 140}, {5720, -1, 0},    {5745, 124, 149}, {5805, 124, 161}, {5825, -1, 0},  {5040, 112, 8},
        {5080, 112, 16},  {5100, -1, 0},    {0, -1, 0},
    };
    for (const row &r : rows) {
        UCHAR chan = 0;
        EXPECT_EQ(wlan_p2p_freq_to_opclass(r.freq, &chan), r.cls) << r.freq;
        // The channel is compared only on success; what the call leaves in chan on -1 is not
        // pinned down.
        if (r.cls > 0) {
            EXPECT_EQ(chan, r.chan) << r.freq;
        }
    }
}

TEST_F(P2pOpclassTest, ClassToFrequencyGlobalAndRegional)
{
    // The two country strings differ only in the third byte, and that byte selects the table:
    // class 1 with channel 36 is 5180 in the regional one and unknown in the global one, while
    // class 81 is the other way round.
    const UCHAR global[3] = {'X', 'X', 0x04};
    const UCHAR regional[3] = {'X', 'X', ' '};
    // This is not the exact inverse of the conversion above: 5500 maps to class 121 and channel
    // 100, but global class 121 with channel 100 gives -1 here.
    struct row {
        const UCHAR *country;
        UCHAR cls, chan;
        int freq;
    } rows[] = {
        {global, 81, 1, 2412},    {global, 83, 13, 2472},   {global, 84, 5, 2432},    {global, 81, 14, -1},
        {global, 82, 14, 2484},   {global, 82, 13, -1},     {global, 115, 36, 5180},  {global, 120, 64, 5320},
        {global, 118, 68, -1},    {global, 121, 100, -1},   {global, 112, 8, -1},     {global, 124, 149, 5745},
        {global, 127, 161, 5805}, {global, 124, 165, -1},   {global, 1, 36, -1},      {regional, 81, 6, -1},
        {regional, 1, 36, 5180},  {regional, 1, 52, -1},    {regional, 3, 149, 5745}, {regional, 5, 161, 5805},
        {regional, 4, 1, 2412},   {regional, 12, 13, 2472}, {regional, 30, 6, 2437},  {regional, 31, 14, 2484},
        {regional, 31, 13, -1},   {regional, 2, 36, -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(wlan_p2p_opclass_freq(r.country, r.cls, r.chan), r.freq)
            << int(r.cls) << "/" << int(r.chan) << (r.country == global ? " global" : " regional");
}

TEST_F(P2pOpclassTest, DeviceChannelToClassByItsWidth)
{
    const ULONG G = IEEE80211_CHAN_2GHZ, A = IEEE80211_CHAN_5GHZ;
    const ULONG UP = IEEE80211_CHAN_HT40PLUS, DOWN = IEEE80211_CHAN_HT40MINUS;
    // The flag says on which side the second 20 MHz lies, so only one channel of each 5 GHz pair
    // fits: 36 goes up to 40 and gives 116, 40 goes down to 36 and gives 117, and the reverse
    // fails. At 2.4 GHz the partner is 4 channels away, so 9 can still go up to 13 but 10 can't,
    // and 1 can't go down.
    struct row {
        ULONG flags;
        UCHAR ieee;
        int cls;
    } rows[] = {
        {G | IEEE80211_CHAN_HT20, 6, 81}, {G | UP, 1, 83},    {G | UP, 9, 83},     {G | UP, 10, -1},
        {G | DOWN, 1, -1},                {G | DOWN, 5, 84},  {G | DOWN, 13, 84},  {A | IEEE80211_CHAN_HT20, 36, 115},
        {A | UP, 36, 116},                {A | UP, 44, 116},  {A | UP, 40, -1},    {A | UP, 52, 119},
        {A | UP, 132, 122},               {A | UP, 157, 126}, {A | DOWN, 40, 117}, {A | DOWN, 64, 120},
        {A | DOWN, 136, 123},             {A | DOWN, 161, 127}, {A | DOWN, 36, -1},
    };
    for (const row &r : rows) {
        ieee80211_channel c{};
        c.chan_flags = r.flags;
        c.chan_ieee = r.ieee;
        // Channel 6 becomes 2437 and channel 36 becomes 5180. The rows contain no channel 14, for
        // which this formula would not hold.
        c.chan_freq = static_cast<USHORT>(r.ieee < 15 ? 2407 + 5 * r.ieee : 5000 + 5 * r.ieee);
        UCHAR chan = 0;
        EXPECT_EQ(wlan_p2p_chan_to_opclass(&c, &chan), r.cls) << std::hex << r.flags << std::dec << " " << int(r.ieee);
        if (r.cls > 0) {
            EXPECT_EQ(chan, r.ieee);
        }
    }
    ieee80211_channel c{};
    c.chan_flags = A;
    c.chan_ieee = 52;
    c.chan_freq = 5260;
    EXPECT_TRUE(wlan_p2p_chan_allowed(&c));
    c.chan_ext_flags = IEEE80211_CHANEXT_RADAR;
    EXPECT_FALSE(wlan_p2p_chan_allowed(&c));
    // The radar flag is cleared first, so the refusal below can only come from the passive flag.
    c.chan_ext_flags = 0;
    c.chan_flags |= IEEE80211_CHAN_PASSIVE;
    EXPECT_FALSE(wlan_p2p_chan_allowed(&c));
}

TEST_F(P2pOpclassTest, ListAddKeepsOrderAndLimits)
{
    ieee80211_p2p_chan_list l{};
    // The result has three values: 0 for added, 1 for already there, -1 for no room. Channel 11
    // goes in before 6, yet the entry reads back in ascending order.
    EXPECT_EQ(wlan_p2p_chan_list_add(&l, 81, 1), 0);
    EXPECT_EQ(wlan_p2p_chan_list_add(&l, 81, 11), 0);
    EXPECT_EQ(wlan_p2p_chan_list_add(&l, 81, 6), 0);
    EXPECT_EQ(wlan_p2p_chan_list_add(&l, 81, 6), 1);
    ASSERT_EQ(l.count, 1u);
    EXPECT_EQ(std::vector<UCHAR>(l.entry[0].chans, l.entry[0].chans + l.entry[0].count),
              (std::vector<UCHAR>{1, 6, 11}));
    // The 17 channels from 100 to 116 join 1, 6 and 11 and fill the entry to its 20.
    for (UCHAR c = 100; c < 117; ++c)
        ASSERT_EQ(wlan_p2p_chan_list_add(&l, 81, c), 0);
    EXPECT_EQ(l.entry[0].count, 20);
    EXPECT_EQ(wlan_p2p_chan_list_add(&l, 81, 2), -1);
    // In a full entry a channel that is already there still gives 1, so the search for a duplicate
    // comes before the check for room.
    EXPECT_EQ(wlan_p2p_chan_list_add(&l, 81, 116), 1);
    // Classes 111 to 119 are nine new entries, which with class 81 make ten. Class 200 would be
    // the eleventh and is refused.
    for (UCHAR k = 1; k < 10; ++k)
        ASSERT_EQ(wlan_p2p_chan_list_add(&l, static_cast<UCHAR>(110 + k), 36), 0);
    EXPECT_EQ(wlan_p2p_chan_list_add(&l, 200, 36), -1);
    EXPECT_EQ(l.count, 10u);
    EXPECT_TRUE(wlan_p2p_chan_list_has(&l, 119, 36));
    EXPECT_FALSE(wlan_p2p_chan_list_has(&l, 119, 40));
    // The list holds classes and channels, not frequencies: 2437 matches through class 81 channel
    // 6, while 2442 would be channel 7, which was never added.
    EXPECT_TRUE(wlan_p2p_chan_list_has_freq(&l, 2437));
    EXPECT_FALSE(wlan_p2p_chan_list_has_freq(&l, 2442));
    UCHAR cls = 0, chan = 0;
    ASSERT_EQ(wlan_p2p_chan_list_first(&l, &cls, &chan), 0);
    EXPECT_EQ(cls, 81);
    EXPECT_EQ(chan, 1);
    ieee80211_p2p_chan_list empty{};
    EXPECT_EQ(wlan_p2p_chan_list_first(&empty, &cls, &chan), -1);
}

TEST_F(P2pOpclassTest, IntersectionKeepsTheFirstListsOrder)
{
    ieee80211_p2p_chan_list a{}, b{}, out{};
    for (auto [cls, ch] : std::vector<std::pair<UCHAR, UCHAR>>{{81, 1}, {81, 6}, {81, 11}, {115, 36}, {115, 40}, {124, 149}})
        wlan_p2p_chan_list_add(&a, cls, ch);
    // The second list is written by hand so that its classes and channels stand in another order
    // than in the first. The add function would have sorted the channels.
    b.count = 3;
    b.entry[0] = {115, {40, 36}, 2};
    b.entry[1] = {81, {11, 3}, 2};
    b.entry[2] = {124, {153}, 1};
    // A stale count shows that the intersection starts the output afresh and doesn't append to it.
    out.count = 7;
    wlan_p2p_chan_list_intersect(&a, &b, &out);
    // Class 124 is in both lists, but with 149 on one side and 153 on the other. No channel is
    // left, so the entry is dropped and not kept empty.
    ASSERT_EQ(out.count, 2u);
    EXPECT_EQ(out.entry[0].op_class, 81);
    EXPECT_EQ(std::vector<UCHAR>(out.entry[0].chans, out.entry[0].chans + out.entry[0].count), (std::vector<UCHAR>{11}));
    EXPECT_EQ(out.entry[1].op_class, 115);
    EXPECT_EQ(std::vector<UCHAR>(out.entry[1].chans, out.entry[1].chans + out.entry[1].count),
              (std::vector<UCHAR>{36, 40}));
    ieee80211_p2p_chan_list empty{};
    wlan_p2p_chan_list_intersect(&a, &empty, &out);
    // The output still held two entries from the call before, so 0 shows that it is emptied even
    // when nothing matches.
    EXPECT_EQ(out.count, 0u);
}

TEST_F(P2pOpclassTest, ProtocolListFromTheDeviceChannels)
{
    add_5g();
    add_chan(5260, IEEE80211_CHAN_A, 52, IEEE80211_CHANEXT_RADAR);
    add_chan(5745, IEEE80211_CHAN_A | IEEE80211_CHAN_PASSIVE, 149);
    add_chan(5765, IEEE80211_CHAN_A, 153);
    // The added channels go through the channel setup before the list is built from the device's
    // set.
    ieee80211_chan_setup(ic, FALSE);
    wlan_p2p_prot_build_chan_list(&prot);
    std::string text;
    // The list is flattened into one string, so a single comparison covers classes, channels and
    // their order, and a mismatch prints the whole list.
    for (ULONG i = 0; i < prot.chan_list.count; ++i) {
        text += std::to_string(prot.chan_list.entry[i].op_class) + ":";
        for (UCHAR j = 0; j < prot.chan_list.entry[i].count; ++j)
            text.append(1, ' ').append(std::to_string(prot.chan_list.entry[i].chans[j]));
        text += ";";
    }
    // Channel 52 is missing for its radar flag and 149 for its passive flag. Channels 36 to 48
    // appear twice, once by themselves in class 115 and once as the 40 MHz pairs of 116 and 117,
    // whereas 153 gets only its 20 MHz class.
    EXPECT_EQ(text, "81: 1 2 3 4 5 6 7 8 9 10 11;115: 36 40 44 48;116: 36 44;117: 40 48;124: 153;");

    // Without the room to fetch the channels: class 81, channels 1 to 11.
    plat_fail_at("mem", 1);
    // The same prot still holds the five entries from above, so the fallback has to replace them;
    // one entry must remain.
    wlan_p2p_prot_build_chan_list(&prot);
    // The injected failure is cleared before the checks, since an ASSERT that fails would leave
    // the test with it still armed.
    plat_fail_clear();
    ASSERT_EQ(prot.chan_list.count, 1u);
    EXPECT_EQ(prot.chan_list.entry[0].op_class, 81);
    EXPECT_EQ(prot.chan_list.entry[0].count, 11);
}

} // namespace
