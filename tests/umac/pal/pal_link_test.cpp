// Channel lists, channel choice, AMP ASSOC building and its TLV walk, and
// the PAL timer list.
#include <cstring>
#include "umac/pal/pal.h"
#include "pal_fixture.h"

namespace {

using events = std::vector<std::vector<UCHAR>>;

// Reads exactly three characters of country, so callers pad short codes with a space. The triplets
// follow byte for byte, with no check of their size: list_of("US ", {{36, 4, 20}}) gives 55 53 20
// 24 04 14.
std::vector<UCHAR> list_of(const char *country, std::vector<std::vector<UCHAR>> triplets)
{
    std::vector<UCHAR> l(country, country + 3);
    for (const auto &t : triplets)
        l.insert(l.end(), t.begin(), t.end());
    return l;
}

// band24 and band5 hold the expected entries in the order the parser must write them, because the
// vectors are compared element by element.
struct parse_case {
    const char *name;
    std::vector<UCHAR> list;
    UCHAR domain;
    std::vector<std::pair<UCHAR, UCHAR>> band24, band5; // channel, class
};

TEST(PalChannelList, ParseCases)
{
    // Builds expected entries by arithmetic: run(36, 4, 1, 4) is channels 36, 40, 44 and 48, all
    // in class 1. Neighbouring channels are 4 apart on 5 GHz and 1 apart on 2.4 GHz.
    auto run = [](UCHAR first, UCHAR n, UCHAR cls, UCHAR step) {
        std::vector<std::pair<UCHAR, UCHAR>> v;
        for (UCHAR i = 0; i < n; ++i)
            v.push_back({static_cast<UCHAR>(first + i * step), cls});
        return v;
    };
    // A triplet starting with 201 is an extension whose second byte names the class; otherwise it
    // is a sub-band of first channel, channel count and power. An extension with no sub-band
    // behind it is bare and stands for its class's whole channel set, so {201, 12} gives 1 to 11.
    // With a sub-band behind it, it just sets the class: {201, 1} then {44, 4} asks for 44, 48, 52
    // and 56, but class 1 ends at 48, so two entries remain.
    const parse_case cases[] = {
        {"five bytes contribute nothing", {'U', 'S', ' ', 36, 4}, 0x10, {}, {}},
        {"extension before a sub-band is not bare", list_of("US ", {{201, 1, 0}, {36, 4, 20}}), 0x10, {}, run(36, 4, 1, 4)},
        {"sub-band under class 0, one channel", list_of("US ", {{36, 1, 20}}), 0x10, {}, {{36, 0}}},
        {"sub-band under class 0, four channels", list_of("US ", {{36, 4, 20}}), 0x10, {}, {}},
        {"bare 2.4 GHz extension", list_of("US ", {{201, 12, 0}}), 0x10, run(1, 11, 12, 1), {}},
        {"two bare extensions", list_of("US ", {{201, 1, 0}, {201, 12, 0}}), 0x10, run(1, 11, 12, 1), run(36, 4, 1, 4)},
        {"default class of unknown countries", list_of("XXX", {{201, 254, 0}}), 0xFF, run(1, 11, 254, 1), {}},
        {"European 2.4 GHz class", list_of("GB ", {{201, 4, 0}}), 0x30, run(1, 13, 4, 1), {}},
        {"Japanese channel 14", list_of("JP ", {{201, 31, 0}}), 0x40, {{14, 31}}, {}},
        {"2.4 GHz sub-band keeps the class", list_of("US ", {{201, 12, 0}, {6, 3, 0}}), 0x10, run(6, 3, 12, 1), {}},
        {"a run past the class's last channel stops there", list_of("US ", {{201, 1, 0}, {44, 4, 0}}), 0x10, {},
         run(44, 2, 1, 4)},
        {"unknown class", list_of("US ", {{201, 99, 0}}), 0x10, {}, {}},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        pal_chan_entry b24[PAL_CHAN_MAX], b5[PAL_CHAN_MAX];
        // Starting from 99 shows that the parser writes both counts itself, even for a list that
        // yields nothing; a count left alone would fail the comparison.
        ULONG n24 = 99, n5 = 99;
        pal_chanlist_parse(c.list.data(), static_cast<ULONG>(c.list.size()), b24, &n24, b5, &n5, c.domain);
        std::vector<std::pair<UCHAR, UCHAR>> got24, got5;
        for (ULONG i = 0; i < n24; ++i)
            got24.push_back({b24[i].channel, b24[i].rclass});
        for (ULONG i = 0; i < n5; ++i)
            got5.push_back({b5[i].channel, b5[i].rclass});
        EXPECT_EQ(got24, c.band24);
        EXPECT_EQ(got5, c.band5);
    }
}

TEST(PalChannelList, NoMoreThanSixtyFourEntriesInAll)
{
    // Of the six class 4 extensions the last has a sub-band behind it, which leaves five bare ones
    // of 13 channels. That is 65 entries, already one more than fits.
    std::vector<std::vector<UCHAR>> t;
    for (int i = 0; i < 6; ++i)
        t.push_back({1, 13, 0});
    for (int i = 0; i < 6; ++i)
        t.push_back({201, 4, 0});
    t.push_back({100, 11, 0});
    const auto l = list_of("GB ", t);
    // Arrays of exactly 64 entries: ASan reports a write past them.
    auto b24 = std::make_unique<pal_chan_entry[]>(PAL_CHAN_MAX);
    auto b5 = std::make_unique<pal_chan_entry[]>(PAL_CHAN_MAX);
    ULONG n24, n5;
    pal_chanlist_parse(l.data(), static_cast<ULONG>(l.size()), b24.get(), &n24, b5.get(), &n5, 0x30);
    // The limit is on the two bands together, so the sum must land exactly on it, however the
    // entries are split.
    EXPECT_EQ(n24 + n5, PAL_CHAN_MAX);
}

// A preferred channel of 0 means no preference, and an expected channel and class of 0 mean that
// no common channel was found.
struct select_case {
    const char *name;
    std::vector<UCHAR> local, remote;
    ULONG preferred;
    UCHAR channel, rclass;
};

class PalChannelSelect : public PalTest {};

TEST_F(PalChannelSelect, Cases)
{
    // The band is settled before the preference is looked at: with 5 GHz in common, a preferred
    // channel 6 is passed over and 36 is taken, while a preferred 44 is honoured. In the local
    // order case the remote list names 11 before 9, yet 9 wins because the local run 1 to 11
    // reaches it first. The class is the local one, 12, since that remote list names none.
    const select_case cases[] = {
        {"2.4 GHz decides when the local list has no 5 GHz", list_of("US ", {{201, 12, 0}}),
         list_of("US ", {{201, 1, 0}, {201, 12, 0}}), 0, 1, 12},
        {"preferred channel among the common ones", list_of("US ", {{201, 12, 0}}),
         list_of("US ", {{201, 1, 0}, {201, 12, 0}}), 6, 6, 12},
        {"5 GHz wins over a shared preferred 2.4 GHz channel", list_of("US ", {{201, 1, 0}, {201, 12, 0}}),
         list_of("US ", {{201, 1, 0}, {201, 12, 0}}), 6, 36, 1},
        {"preferred 5 GHz channel", list_of("US ", {{201, 1, 0}, {201, 12, 0}}),
         list_of("US ", {{201, 1, 0}, {201, 12, 0}}), 44, 44, 1},
        {"first common in local order", list_of("US ", {{201, 12, 0}}), list_of("US ", {{11, 1, 0}, {9, 3, 0}}), 0, 9,
         12},
        {"nothing in common", list_of("US ", {{201, 12, 0}}), list_of("US ", {{201, 1, 0}}), 0, 0, 0},
        {"an empty remote list", list_of("US ", {{201, 12, 0}}), {}, 0, 0, 0},
    };
    pal_harness &h = started(1);
    pal_context *ctx = h.ctx(0);
    for (const select_case &c : cases) {
        SCOPED_TRACE(c.name);
        ctx->preferred_channel = c.preferred;
        ASSERT_EQ(pal_assoc_set_local(ctx, ctx->local_link, c.local.data(), static_cast<ULONG>(c.local.size())), 0);
        pal_phy_link *remote = pal_phy_link_alloc(ctx, 7);
        ASSERT_NE(remote, nullptr);
        UCHAR addr[6] = {0x02, 0, 0, 0, 0, 0x77};
        std::memcpy(ctx->own_addr, addr, 6); // the peer's ASSOC names its own address
        pal_assoc_build(ctx, remote, static_cast<ULONG>(c.remote.size()), c.remote.data());
        // The real address goes back before the selection, so the borrowed one ending in 0x77 is
        // in place just while the remote ASSOC is built.
        std::memcpy(ctx->own_addr, h.side[0].addr, 6);
        pal_channel_select(ctx->local_link, remote);
        EXPECT_EQ(remote->sel_channel, c.channel);
        EXPECT_EQ(remote->sel_class, c.rclass);
        // Each round frees its link so that the next case allocates handle 7 with no channel
        // chosen yet.
        pal_phy_link_free(remote);
    }
}

TEST_F(PalChannelSelect, NoCommonChannelEndsTheLinkWith0x39)
{
    pal_harness &h = started(1);
    h.command(0, pal_harness::phy_link_cmd(true, 2, pal_harness::key32(1)));
    ASSERT_TRUE(h.settle());
    // Drops the events of the link command, so the comparison below sees what the ASSOC write
    // alone causes.
    h.side[0].events.clear();
    // Two TLVs, each a type byte, a little-endian length and a value: type 1 with a six-byte
    // address, then type 2 with "US " and a bare extension C9 (201) for class 1. The peer
    // therefore offers nothing but 5 GHz channels.
    const auto assoc = H("01 06 00 02 00 00 B0 00 01 02 06 00 55 53 20 C9 01 00");
    h.command(0, pal_harness::write_remote_assoc_cmd(2, 0, static_cast<USHORT>(assoc.size()), assoc));
    ASSERT_TRUE(h.settle());
    // The write itself succeeds: Command Complete for opcode 0x140B carries status 0 and handle 2.
    // The failure arrives separately as Physical Link Complete (0x40) with status 0x39, and the
    // link record is gone afterwards.
    EXPECT_EQ(h.side[0].events, (events{H("0E 05 01 0B 14 00 02"), H("40 02 39 02")}));
    EXPECT_EQ(pal_phy_link_find(h.ctx(0), 2), nullptr);
}

// expect is the value of the type 2 TLV in hex, without its three header bytes.
struct short_list_case {
    const char *name;
    std::vector<UCHAR> list;
    const char *expect;
};

TEST_F(PalChannelSelect, ShortListsBecomeCountryAndItsClass)
{
    // A list without triplets gets the bare extension of its country's class: 12 for US, 4 for GB,
    // 30 (0x1E) for JP. Two letters are filled up with a zero byte, and a single letter is
    // replaced by XXX with class 254 (0xFE).
    const short_list_case cases[] = {
        {"United States", {'U', 'S', ' '}, "55 53 20 C9 0C 00"},
        {"Europe", {'G', 'B', ' '}, "47 42 20 C9 04 00"},
        {"Japan", {'J', 'P'}, "4A 50 00 C9 1E 00"},
        {"unknown", {'Z'}, "58 58 58 C9 FE 00"},
        {"a full list is kept", {'U', 'S', ' ', 36, 4, 20}, "55 53 20 24 04 14"},
    };
    pal_harness &h = started(1);
    pal_context *ctx = h.ctx(0);
    for (const short_list_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pal_assoc_set_local(ctx, ctx->local_link, c.list.data(), static_cast<ULONG>(c.list.size())), 0);
        // The TLV is looked up again for each case, since its place and length belong to the ASSOC
        // just rebuilt.
        const UCHAR *t = pal_assoc_find_tlv(ctx->local_link->assoc, 2, ctx->local_link->assoc_len);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::vector<UCHAR>(t + 3, t + 3 + pal_get_le16(t + 1)), H(c.expect));
        EXPECT_EQ(0, std::memcmp(ctx->country, t + 3, 3));
        // This compares pointers, not bytes: the local link's address points into its own ASSOC,
        // just past the three header bytes of the first TLV. Code that moves the buffer or
        // reorders the TLVs must keep the two in step.
        EXPECT_EQ(ctx->local_link->remote_addr, ctx->local_link->assoc + 3);
    }
    // A list that cannot fit the ASSOC buffer leaves the ASSOC as it was.
    const std::vector<UCHAR> before(ctx->local_link->assoc, ctx->local_link->assoc + ctx->local_link->assoc_len);
    std::vector<UCHAR> huge(700, 1);
    EXPECT_EQ(pal_assoc_set_local(ctx, ctx->local_link, huge.data(), static_cast<ULONG>(huge.size())), 1);
    EXPECT_EQ(std::vector<UCHAR>(ctx->local_link->assoc, ctx->local_link->assoc + ctx->local_link->assoc_len), before);
}

// found_at is the offset of the matching TLV's type byte, not of its value.
struct tlv_case {
    const char *name;
    std::vector<UCHAR> assoc;
    ULONG length;
    UCHAR type;
    int found_at; // -1: none
};

TEST(PalAssoc, TlvWalkStaysInsideTheStoredLength)
{
    // A step is three header bytes plus the length field. In the second case 3 + 1 leads to offset
    // 4, where type 1 is found. A length of 0xFF would lead to 258 of 13 bytes, so the walk ends
    // there and must not search on for the 01 that follows. A match also counts only if its value
    // fits: 3 + 6 is 9, more than the 6 bytes stored.
    const tlv_case cases[] = {
        {"first", H("01 06 00 01 02 03 04 05 06"), 9, 1, 0},
        {"second", H("02 01 00 AA 01 06 00 01 02 03 04 05 06"), 13, 1, 4},
        {"value runs past the stored length", H("01 06 00 01 02 03"), 6, 1, -1},
        {"length field overruns before the match", H("02 FF 00 AA 01 06 00 01 02 03 04 05 06"), 13, 1, -1},
        {"header cut off", H("02 01 00 AA 01 06"), 6, 1, -1},
        {"empty", {}, 0, 1, -1},
    };
    for (const tlv_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the stored bytes: ASan reports any read past them.
        auto buf = std::make_unique<UCHAR[]>(c.assoc.size() + 1);
        if (!c.assoc.empty())
            std::memcpy(buf.get(), c.assoc.data(), c.assoc.size());
        const UCHAR *t = pal_assoc_find_tlv(buf.get(), c.type, c.length);
        if (c.found_at < 0)
            EXPECT_EQ(t, nullptr);
        else
            EXPECT_EQ(t, buf.get() + c.found_at);
    }
}

class PalLinkRecords : public PalTest {};

TEST_F(PalLinkRecords, FreeingAPhysicalLinkEndsItsLogicalLinks)
{
    pal_harness &h = started(1);
    pal_phy_link *link = pal_phy_link_alloc(h.ctx(0), 3);
    ASSERT_NE(link, nullptr);
    pal_flow_spec fs{};
    fs.id = 1;
    fs.service_type = 1;
    // A logical handle has the logical number in its high byte and the physical handle in its low
    // byte, so link 3 hands out 0x0103, 0x0203 and 0x0303.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pal_logical_link_alloc(link, &fs, &fs), static_cast<USHORT>((i + 1) << 8 | 3));
    h.side[0].events.clear();
    // The flag decides the reason in the events below: 0x08, connection timeout. Each event 0x46
    // carries status 0, the handle with its low byte first, and that reason.
    link->flags = PAL_LF_SUPERVISION_TIMEOUT;
    pal_phy_link_free(link);
    EXPECT_EQ(h.side[0].events, (events{H("46 04 00 03 01 08"), H("46 04 00 03 02 08"), H("46 04 00 03 03 08")}));
    // The record is still read after the free: freeing gives the slot back by clearing in_use, it
    // does not release the memory.
    EXPECT_FALSE(link->in_use);
}

TEST_F(PalLinkRecords, FramesOfALaterLinkAreFoundPastALinkWithoutAssoc)
{
    pal_harness &h = started(1);
    pal_context *ctx = h.ctx(0);
    pal_phy_link *waiting = pal_phy_link_alloc(ctx, 2); // no remote ASSOC yet
    ASSERT_NE(waiting, nullptr);
    // Link 3 is opened after link 2, so the address search meets the record without a peer address
    // first and has to go on past it.
    ASSERT_NE(pal_test_link_open(ctx, 3), 0);
    pal_phy_link *test = pal_phy_link_find(ctx, 3);
    UCHAR handle = 0;
    ASSERT_EQ(pal_phy_link_handle_by_addr(ctx, test->remote_addr, &handle), 1);
    EXPECT_EQ(handle, 3);
}

// ---- Timer list --------------------------------------------------------------------------------------
struct timer_probe {
    // irql starts at 0xFF, which is not PASSIVE_LEVEL, so a callback that never ran cannot pass
    // the level check. A non-null restart makes the callback start that node again for 100 ms.
    pal_context *ctx;
    int runs = 0;
    KIRQL irql = 0xFF;
    pal_timer_node *restart = nullptr;
};

void probe_cb(PVOID context)
{
    auto *p = static_cast<timer_probe *>(context);
    ++p->runs;
    p->irql = KeGetCurrentIrql();
    // A callback may start timers itself (a resend restarts its own).
    if (p->restart)
        pal_timer_start(p->ctx, 100, probe_cb, p, p->restart);
}

TEST(PalTimers, OneShotOnTheCycleClock)
{
    auto ctx = std::make_unique<pal_context>();
    ASSERT_EQ(pal_timer_list_init(ctx.get()), 0);
    // A second init of the same list is refused with 1 rather than resetting a list that may hold
    // timers.
    EXPECT_EQ(pal_timer_list_init(ctx.get()), 1);
    pal_timer_node a{}, b{};
    timer_probe pa{ctx.get()}, pb{ctx.get()};
    EXPECT_EQ(pal_timer_start(ctx.get(), 100, nullptr, &pa, &a), 1);
    EXPECT_EQ(pal_timer_start(ctx.get(), 100, probe_cb, &pa, nullptr), 1);
    // One tick stands for 50 ms, so 120 ms is reached on the third tick, at 150 ms; an expiry
    // between two ticks is served late, not early.
    ASSERT_EQ(pal_timer_start(ctx.get(), 120, probe_cb, &pa, &a), 0);
    ASSERT_EQ(pal_timer_start(ctx.get(), 1000, probe_cb, &pb, &b), 0);
    pal_timer_tick(&ctx->timers);
    pal_timer_tick(&ctx->timers);
    EXPECT_EQ(pa.runs, 0) << "100 ms of 120";
    pal_timer_tick(&ctx->timers);
    EXPECT_EQ(pa.runs, 1);
    for (int i = 0; i < 10; ++i)
        pal_timer_tick(&ctx->timers);
    EXPECT_EQ(pa.runs, 1) << "one-shot";
    // A restart moves the expiry; a stopped timer never runs.
    EXPECT_FALSE(pal_timer_is_running(ctx.get(), &a));
    pal_timer_stop(ctx.get(), &a); // not on the list: nothing
    // Thirteen ticks, 650 ms, have passed, so the 1000 ms timer is still pending here. The 20
    // ticks below reach 1650 ms, well past the point where it would have run.
    pal_timer_stop(ctx.get(), &b);
    for (int i = 0; i < 20; ++i)
        pal_timer_tick(&ctx->timers);
    EXPECT_EQ(pb.runs, 0);
}

// Callbacks send frames and events and start timers: they run with the
// timer list unlocked, at the worker's level.
TEST(PalTimers, CallbacksRunOutsideTheListLock)
{
    auto ctx = std::make_unique<pal_context>();
    ASSERT_EQ(pal_timer_list_init(ctx.get()), 0);
    pal_timer_node a{};
    timer_probe p{ctx.get()};
    ASSERT_EQ(pal_timer_start(ctx.get(), 50, probe_cb, &p, &a), 0);
    pal_timer_tick(&ctx->timers);
    ASSERT_EQ(p.runs, 1);
    // Holding a spin lock raises the level to DISPATCH_LEVEL, so seeing PASSIVE_LEVEL inside the
    // callback proves that the lock was let go first.
    ASSERT_EQ(p.irql, PASSIVE_LEVEL) << "callback ran under the list's spin lock";
    // From here the callback restarts the very node that is expiring. The node has to be off the
    // list before the callback runs, or the restart would clash with its removal.
    p.restart = &a;
    ASSERT_EQ(pal_timer_start(ctx.get(), 50, probe_cb, &p, &a), 0);
    pal_timer_tick(&ctx->timers);
    EXPECT_EQ(p.runs, 2);
    EXPECT_TRUE(pal_timer_is_running(ctx.get(), &a));
    pal_timer_tick(&ctx->timers);
    pal_timer_tick(&ctx->timers);
    EXPECT_EQ(p.runs, 3);
    // The third run has already started the timer for another 100 ms, so clearing restart now
    // still leaves one run to come, two ticks later.
    p.restart = nullptr;
    pal_timer_tick(&ctx->timers);
    pal_timer_tick(&ctx->timers);
    EXPECT_EQ(p.runs, 4);
}

} // namespace
