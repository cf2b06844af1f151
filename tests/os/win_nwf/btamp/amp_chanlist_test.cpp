// The AMP port's preferred channel list and the phy modes a start tries.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "os/win_nwf/btamp/Amp_chanlist.h"
#include "os/win_nwf/btamp/Amp_port.h"

namespace {

// One candidate as a test row; usage stands apart because Amp11AddCandidate takes no usage, so
// fill() writes it into the entry afterwards.
struct Cand {
    UCHAR channel;
    USHORT usage;
    UCHAR rclass;
};

USHORT freq_of(UCHAR ch)
{
    // Channel 14 lies off the 5 MHz grid: the formula below would give 2407 + 70 = 2477.
    if (ch == 14)
        return 2484;
    // Channel 6 gives 2437 and channel 36 gives 5180.
    return ch < 14 ? static_cast<USHORT>(2407 + 5 * ch) : static_cast<USHORT>(5000 + 5 * ch);
}

// The list is taken by reference to an array, so that sizeof below covers all entries and not just
// a pointer. A failed ASSERT leaves only this function; the caller carries on with a partly filled
// list.
void fill(AMP11_CANDIDATE (&list)[AMP11_MAX_CANDIDATES], const std::vector<Cand> &cands)
{
    std::memset(list, 0, sizeof list);
    for (const Cand &c : cands) {
        ASSERT_TRUE(Amp11AddCandidate(list, freq_of(c.channel), c.channel, c.rclass));
        // The entry is found again by channel number, so rows that repeat a channel would share
        // the last row's usage.
        for (AMP11_CANDIDATE &e : list)
            if (e.channel == c.channel)
                e.usage = c.usage;
    }
}

// Runs the whole path of fill, sort and write, and returns only the bytes that the list's own
// length byte covers. The size reported through needed can be larger than that.
std::vector<UCHAR> full_list(const std::vector<Cand> &cands, const char *country, UCHAR d24, UCHAR d5,
                             ULONG *needed = nullptr)
{
    AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES];
    fill(list, cands);
    const ULONG n24 = Amp11SortCandidates(list);
    // 600 bytes exceed the largest size the tests see, 391, and the 0xEE filler makes a byte left
    // unwritten show up in a comparison.
    std::vector<UCHAR> buf(600, 0xEE);
    // Carries the capacity in and the needed size out.
    ULONG len = static_cast<ULONG>(buf.size());
    EXPECT_EQ(Amp11WriteChannelList(list, n24, country, d24, d5, buf.data(), &len), NDIS_STATUS_SUCCESS);
    if (needed)
        *needed = len;
    // The length byte counts itself, so a value of 10 keeps 10 bytes. For 0 that single byte is
    // kept, so the mismatch still shows.
    buf.resize(buf[0] ? buf[0] : 1);
    return buf;
}

// Takes ints so that letters and numbers mix in one list; values must lie in 0 to 255, as the cast
// drops higher bits.
std::vector<UCHAR> bytes(std::initializer_list<int> v)
{
    std::vector<UCHAR> out;
    for (int b : v)
        out.push_back(static_cast<UCHAR>(b));
    return out;
}

TEST(AmpChannelList, TripletsJoinNeighboursOfOneClassWithEqualUsage)
{
    struct Case {
        const char *name;
        std::vector<Cand> cands;
        std::vector<UCHAR> want;
    };
    // Expected bytes are the length, three country bytes, then triplets: 201, class, 0 opens a
    // class, and first channel, count, 0 names a run. In 5 GHz a run steps by four, so 36, 4
    // covers 36, 40, 44 and 48; in 2.4 GHz 1, 2 covers 1 and 2.
    const Case cases[] = {
        {"equal counts give one triplet",
         {{36, 0, 1}, {40, 0, 1}, {44, 0, 1}, {48, 0, 1}},
         bytes({10, 'U', 'S', ' ', 201, 1, 0, 36, 4, 0})},
        {"a busier channel moves behind and splits the run",
         {{36, 0, 1}, {40, 1, 1}, {44, 0, 1}, {48, 0, 1}},
         bytes({16, 'U', 'S', ' ', 201, 1, 0, 36, 1, 0, 44, 2, 0, 40, 1, 0})},
        {"5 GHz part first, then 2.4 GHz least used first",
         {{6, 2, 12}, {1, 0, 12}, {2, 0, 12}, {36, 0, 1}, {11, 1, 12}},
         bytes({22, 'U', 'S', ' ', 201, 1, 0, 36, 1, 0, 201, 12, 0, 1, 2, 0, 11, 1, 0, 6, 1, 0})},
        {"a less-used channel stays out of its busier neighbours' run",
         {{36, 0, 1}, {40, 1, 1}, {44, 1, 1}},
         bytes({13, 'U', 'S', ' ', 201, 1, 0, 36, 1, 0, 40, 2, 0})},
        {"a class change opens a new class",
         {{36, 0, 1}, {52, 0, 2}, {56, 0, 2}},
         bytes({16, 'U', 'S', ' ', 201, 1, 0, 36, 1, 0, 201, 2, 0, 52, 2, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG needed = 0;
        EXPECT_EQ(full_list(c.cands, "US ", 0x10, 0x10, &needed), c.want);
        ULONG classes = 0;
        // Starts past the length and country and looks at the first byte of each triplet; this
        // counts classes correctly as long as no row uses a channel 201.
        for (size_t i = 4; i < c.want.size(); i += 3)
            classes += c.want[i] == 201;
        // The size asked for allows one triplet per channel, joined or not. The first row needs 3
        // * (4 + 1) + 7 = 22 bytes although its list uses 10.
        EXPECT_EQ(needed, 3 * (c.cands.size() + classes) + 7);
    }
}

TEST(AmpChannelList, NoCountryWritesXxxAndOneNoCountryClass)
{
    AMP11_DEVICE_CHANNEL chans[13];
    for (UCHAR ch = 1; ch <= 13; ++ch)
        chans[ch - 1] = {freq_of(ch), ch, 0, TRUE};
    AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES];
    ASSERT_EQ(Amp11CandidatesFromChannels(chans, 13, false, AMP11_DOMAIN_NONE, AMP11_DOMAIN_NONE, list), 13u);
    const ULONG n24 = Amp11SortCandidates(list);
    UCHAR buf[128];
    ULONG len = sizeof buf;
    ASSERT_EQ(Amp11WriteChannelList(list, n24, nullptr, AMP11_DOMAIN_NONE, AMP11_DOMAIN_NONE, buf, &len),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(len, 3u * (13 + 1) + 7);
    // Channels 1-11 are the no-country class's set; 12 and 13 stand alone.
    EXPECT_EQ(std::vector<UCHAR>(buf, buf + buf[0]),
              bytes({16, 'X', 'X', 'X', 201, 254, 0, 1, 11, 0, 12, 1, 0, 13, 1, 0}));
}

TEST(AmpChannelList, ClassesOfTheDeviceChannels)
{
    struct Case {
        UCHAR domain;
        UCHAR channel;
        bool restricted;
        UCHAR want; // 0: left out
    };
    const Case cases[] = {
        {0x40, 14, false, 31}, {0x40, 1, false, 30},  {0x40, 13, false, 30}, {0x10, 11, false, 12},
        {0x30, 13, false, 4},  {0x10, 36, false, 1},  {0x10, 100, false, 4}, {0x10, 165, false, 5},
        {0x30, 100, false, 3}, {0x40, 34, false, 1},  {0x99, 36, false, 0},  {0x10, 11, true, 254},
        {0x10, 12, true, 0},   {0x10, 36, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "domain " << int(c.domain) << " channel " << int(c.channel)
                                        << (c.restricted ? " restricted" : ""));
        const AMP11_DEVICE_CHANNEL ch{freq_of(c.channel), c.channel, 0, TRUE};
        AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES];
        // The row's domain is passed for both bands, so a row need not say which band its channel
        // is in.
        const ULONG n = Amp11CandidatesFromChannels(&ch, 1, c.restricted, c.domain, c.domain, list);
        EXPECT_EQ(n, c.want ? 1u : 0u);
        if (n) {
            EXPECT_EQ(list[0].rclass, c.want);
        }
    }
    // A channel the country does not allow stays out.
    const AMP11_DEVICE_CHANNEL barred{freq_of(6), 6, 0, FALSE};
    // The short list test gives channel 6 class 12 in this domain, so the FALSE flag is what keeps
    // it out here.
    AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES];
    EXPECT_EQ(Amp11CandidatesFromChannels(&barred, 1, false, 0x10, 0x10, list), 0u);
}

TEST(AmpChannelList, SixtyFourDistinctChannelsFillTheListAndRepeatsCountOnce)
{
    std::vector<AMP11_DEVICE_CHANNEL> chans;
    // 2.4 GHz channels with their own class, so that every one is taken.
    for (int i = 1; i <= 70; ++i)
        chans.push_back({static_cast<USHORT>(2300 + i), static_cast<UCHAR>(i), 12, TRUE});
    // The repeat sits early, so counting it would use up a slot and leave channel 63 in the last
    // entry, not 64.
    chans.insert(chans.begin() + 3, {2301, 1, 12, TRUE}); // channel 1 again
    AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES];
    ASSERT_EQ(Amp11CandidatesFromChannels(chans.data(), static_cast<ULONG>(chans.size()), false, 0x10, 0x10, list),
              64u);
    EXPECT_EQ(list[63].channel, 64);
    EXPECT_FALSE(Amp11AddCandidate(list, 5000, 200, 1)); // full
}

TEST(AmpChannelList, LengthByteNeverWraps)
{
    // 64 channels each in a class of its own: 128 triplets would carry the
    // length byte to 388.
    AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES] = {};
    // Classes alternate 1, 2, 1, 2 over neighbouring channels of equal usage, so no two can join
    // and each needs its own class triplet.
    for (UCHAR i = 0; i < AMP11_MAX_CANDIDATES; ++i)
        ASSERT_TRUE(Amp11AddCandidate(list, static_cast<USHORT>(5000 + i), static_cast<UCHAR>(100 + i),
                                      static_cast<UCHAR>(1 + (i % 2))));
    const ULONG n24 = Amp11SortCandidates(list);
    ASSERT_EQ(n24, 0u);
    std::vector<UCHAR> buf(600, 0xEE);
    ULONG len = static_cast<ULONG>(buf.size());
    ASSERT_EQ(Amp11WriteChannelList(list, n24, "US ", 0x10, 0x10, buf.data(), &len), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(len, 3u * 128 + 7);
    EXPECT_LE(buf[0], 255);
    EXPECT_EQ((buf[0] - 4) % 3, 0);
    // Whole triplets fit up to 4 + 3 * 83 = 253, but with class and channel triplets alternating
    // the 83rd is a class. Dropping it leaves 4 + 3 * 82 = 250.
    EXPECT_GE(buf[0], 250);
    // The list ends on a channel triplet, and nothing is written past it.
    EXPECT_NE(buf[buf[0] - 3], 201);
    // The buffer began as 0xEE, so zeros show that the tail up to the needed size was cleared.
    for (ULONG i = buf[0]; i < len; ++i)
        ASSERT_EQ(buf[i], 0) << "byte " << i;
}

TEST(AmpChannelList, ShortBuffersAskForTheSizeNeeded)
{
    AMP11_CANDIDATE list[AMP11_MAX_CANDIDATES];
    fill(list, {{36, 0, 1}, {40, 0, 1}});
    const ULONG n24 = Amp11SortCandidates(list);
    UCHAR buf[16];
    // One byte short of the 16 needed, though the joined list itself would take only 10.
    ULONG len = 15;
    EXPECT_EQ(Amp11WriteChannelList(list, n24, "US ", 0x10, 0x10, buf, &len), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(len, 16u); // two channels and their class: three triplets
    len = 16;
    EXPECT_EQ(Amp11WriteChannelList(list, n24, "US ", 0x10, 0x10, buf, &len), NDIS_STATUS_SUCCESS);
    len = 12;
    EXPECT_EQ(Amp11WriteShortChannelList("US ", 0x10, 0x10, 2437, 6, buf, &len), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(len, 13u);
}

TEST(AmpChannelList, ShortListOfTheCurrentChannel)
{
    struct Case {
        const char *country;
        UCHAR domain;
        UCHAR channel;
        std::vector<UCHAR> want;
    };
    // With a country the size is 13, zero padded: length 10 with a class triplet, or 7 when the
    // domain yields no class. Channel 36 without a country leaves just the length byte, 1.
    const Case cases[] = {
        {"US ", 0x10, 6, bytes({10, 'U', 'S', ' ', 201, 12, 0, 6, 1, 0, 0, 0, 0})},
        {"JP ", 0x40, 14, bytes({10, 'J', 'P', ' ', 201, 31, 0, 14, 1, 0, 0, 0, 0})},
        {"US ", 0x10, 149, bytes({10, 'U', 'S', ' ', 201, 3, 0, 149, 1, 0, 0, 0, 0})},
        {"ZZ ", 0x99, 36, bytes({7, 'Z', 'Z', ' ', 36, 1, 0, 0, 0, 0, 0, 0, 0})},
        {nullptr, 0, 11, bytes({10, 'X', 'X', 'X', 201, 254, 0, 11, 1, 0, 0, 0, 0})},
        {nullptr, 0, 36, bytes({1})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.country ? c.country : "none") << " " << int(c.channel));
        std::vector<UCHAR> buf(20, 0xEE);
        ULONG len = static_cast<ULONG>(buf.size());
        ASSERT_EQ(Amp11WriteShortChannelList(c.country, c.domain, c.domain, freq_of(c.channel), c.channel,
                                             buf.data(), &len),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(len, c.want.size());
        // Cut to the reported size, not to the length byte, so the zero padding is compared too.
        buf.resize(len);
        EXPECT_EQ(buf, c.want);
    }
}

TEST(AmpStart, PhyModesFallBackWithinTheChannelsBand)
{
    struct Case {
        UCHAR channel;
        bool ht;
        std::vector<ULONG> want;
    };
    // Order matters, as the vectors are compared element by element. Without ht the first mode
    // drops out: channel 14 goes from 8, 3, 2 to 3, 2, and channel 36 from 7, 1 to 1.
    const Case cases[] = {
        {1, true, {8, 3, 2}}, {13, false, {3, 2}}, {14, true, {8, 3, 2}}, {14, false, {3, 2}},
        {36, true, {7, 1}},   {36, false, {1}},     {165, true, {7, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << int(c.channel) << (c.ht ? " ht" : ""));
        ULONG modes[3] = {};
        const ULONG n = Amp11StartPhyModes(c.channel, c.ht, modes);
        EXPECT_EQ(std::vector<ULONG>(modes, modes + n), c.want);
    }
}

} // namespace
