// Receive reassembly: fragments joined in order, every way a reassembly
// ends early, the bound of its first buffer, and aging on the platform
// clock.
#include <gtest/gtest.h>
#include "tests/umac/data/rx_fixture.h"

namespace defrag {

// Length of a three-address 802.11 header, which is what fragment() puts before the body. Each
// call to ieee80211_defrag below passes it, so a change to the header built there must be matched
// here.
constexpr ULONG kHdr = 24;

// A fragment of the peer (to DS at the access point's view does not
// matter here): sequence number seq, fragment frag, More Fragments more.
std::vector<UCHAR> fragment(USHORT seq, UCHAR frag, bool more, std::vector<UCHAR> body,
                            const UCHAR *a2 = RxRoadTest::kAp)
{
    // 0x08 is a data frame; in the second byte 0x02 is From DS and 0x04 More Fragments. Sequence
    // control keeps the fragment number in its low four bits, so sequence 7 with fragment 1 gives
    // 0x71. A frag above 15 would spill into the sequence number.
    std::vector<UCHAR> f = rx_hdr(0x08, static_cast<UCHAR>(0x02 | (more ? 0x04 : 0)), RxRoadTest::kMe, a2,
                                  RxRoadTest::kPeer, static_cast<USHORT>((seq << 4) | frag));
    return rx_cat(f, body);
}

// Byte i is seed + i modulo 256. Seeds that carry on from one another make joined bodies one
// unbroken run, so a lost, doubled or swapped piece shows in a byte compare.
std::vector<UCHAR> pattern(ULONG n, UCHAR seed)
{
    std::vector<UCHAR> b(n);
    for (ULONG i = 0; i < n; ++i)
        b[i] = static_cast<UCHAR>(seed + i);
    return b;
}


TEST_F(RxRoadTest, FragmentsZeroOneTwoComeBackAsOneChain)
{
    ieee80211_node *ni = vap->vap_bss;
    // The three bodies hold 0 to 99, 100 to 199 and 200 to 239, so the joined frame should be 24 +
    // 240 = 264 bytes with steadily rising values.
    rx_frame f0(fragment(7, 0, true, pattern(100, 0)));
    rx_frame f1(fragment(7, 1, true, pattern(100, 100)));
    rx_frame f2(fragment(7, 2, false, pattern(40, 200)));
    EXPECT_EQ(ieee80211_defrag(ni, &f0.b, kHdr, nullptr), nullptr);
    EXPECT_EQ(f0.freed, 1) << "the first fragment is copied and let go";
    EXPECT_EQ(ieee80211_defrag(ni, &f1.b, kHdr, nullptr), nullptr);
    wbuf *whole = ieee80211_defrag(ni, &f2.b, kHdr, nullptr);
    ASSERT_NE(whole, nullptr);
    // The finished chain now belongs to the caller, so the node must not still point at it;
    // wbuf_free(whole) would otherwise leave a dangling pointer.
    EXPECT_EQ(ni->rxfrag, nullptr);
    // The kept header is that of fragment 0 exactly as received, so its More Fragments bit is
    // still set in the expected bytes.
    std::vector<UCHAR> expect = fragment(7, 0, true, pattern(100, 0));
    expect = rx_cat(rx_cat(expect, pattern(100, 100)), pattern(40, 200));
    EXPECT_EQ(rx_chain_bytes(whole), expect) << "first header with fragment 0, then the three bodies";
    int parts = 0;
    for (wbuf *b = whole; b; b = b->next)
        ++parts;
    // Three links show that later fragments are hooked on behind the first buffer and not copied
    // into it. That is why f1 and f2 are freed with the chain, while f0 was freed at once.
    EXPECT_EQ(parts, 3);
    wbuf_free(whole);
    EXPECT_EQ(f1.freed, 1);
    EXPECT_EQ(f2.freed, 1);
}

TEST_F(RxRoadTest, AReassemblyEndsWhenTheNextFrameDoesNotContinueIt)
{
    struct row {
        const char *name;
        std::vector<UCHAR> next;
        bool returned; // the frame came back (a copy of it)
        bool held;     // a reassembly is held afterwards
    };
    // Each row follows a held fragment 0 of sequence 7 from the peer. Fragment 1 of that sequence
    // from that transmitter would continue it; the rows break the sequence, the transmitter or the
    // fragment order. In each case the old reassembly is given up, and just the row that brings a
    // new fragment 0 leaves another one held.
    const row rows[] = {
        {"a lone fragment 1 after the held one's sequence", fragment(9, 1, true, pattern(10, 1)), false, false},
        {"fragment 0 of a new sequence starts again", fragment(8, 0, true, pattern(10, 2)), false, true},
        {"fragment 1 from another transmitter", fragment(7, 1, true, pattern(10, 3), RxRoadTest::kOther), false, false},
        {"fragment 2 skipping fragment 1", fragment(7, 2, false, pattern(10, 4)), false, false},
        {"an unfragmented frame", fragment(12, 0, false, pattern(10, 5)), true, false},
    };
    ieee80211_node *ni = vap->vap_bss;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rx_frame first(fragment(7, 0, true, pattern(50, 9)));
        ASSERT_EQ(ieee80211_defrag(ni, &first.b, kHdr, nullptr), nullptr);
        ASSERT_NE(ni->rxfrag, nullptr);
        rx_frame next(r.next);
        // One call has to do two things: drop the old reassembly and decide the fate of the new
        // frame, which is returned, held or discarded.
        wbuf *out = ieee80211_defrag(ni, &next.b, kHdr, nullptr);
        EXPECT_EQ(out != nullptr, r.returned);
        if (out) {
            EXPECT_NE(out, &next.b) << "returned as a copy in a reassembly buffer";
            EXPECT_EQ(rx_chain_bytes(out), r.next);
            wbuf_free(out);
        }
        // The input frame is let go exactly once on each path. A returned or held frame lives on
        // in another buffer, so this count does not depend on freeing out.
        EXPECT_EQ(next.freed, 1);
        EXPECT_EQ(ni->rxfrag != nullptr, r.held);
        // The next row must start with nothing held. Clearing the pointer after the free matters,
        // as the following ieee80211_defrag call would otherwise work on a freed buffer.
        if (ni->rxfrag) {
            EXPECT_EQ(rx_chain_bytes(ni->rxfrag), r.next) << "the new reassembly holds the new fragment";
            wbuf_free(ni->rxfrag);
            ni->rxfrag = nullptr;
        }
        // Every one of these endings must give the lock back, or later fragments for the node
        // would be dropped as busy.
        EXPECT_EQ(ni->rxfrag_lock, 0);
    }
    // A lone fragment 1 with nothing held leaves nothing either.
    rx_frame lone(fragment(3, 1, false, pattern(10, 6)));
    EXPECT_EQ(ieee80211_defrag(ni, &lone.b, kHdr, nullptr), nullptr);
    EXPECT_EQ(lone.freed, 1);
    EXPECT_EQ(ni->rxfrag, nullptr);
}

TEST_F(RxRoadTest, AFrameLongerThanTheReassemblyBufferIsDroppedAndCounted)
{
    ieee80211_node *ni = vap->vap_bss;
    struct row {
        const char *name;
        bool heldBefore;
        ULONG body;
        bool kept;
    };
    // The bound covers header and body together: a body of IEEE80211_DEFRAG_BUF_SIZE - 24 fills
    // the buffer exactly, and one more byte is refused. The last row is 2600 + 24 = 2624 bytes. It
    // is unfragmented, but meeting a reassembly sends it through the same buffer, so the bound
    // applies and the held fragment goes too.
    const row rows[] = {
        {"a first fragment that fits", false, IEEE80211_DEFRAG_BUF_SIZE - kHdr, true},
        {"a first fragment one byte longer", false, IEEE80211_DEFRAG_BUF_SIZE - kHdr + 1, false},
        {"an unfragmented frame meeting a reassembly", true, 2600, false},
    };
    ULONG counted = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.heldBefore) {
            rx_frame first(fragment(1, 0, true, pattern(10, 0)));
            ASSERT_EQ(ieee80211_defrag(ni, &first.b, kHdr, nullptr), nullptr);
        }
        // The More Fragments bit is the inverse of heldBefore: the first two rows send a first
        // fragment, the last one a whole frame of sequence 2 against the held sequence 1.
        rx_frame f(fragment(2, 0, !r.heldBefore, pattern(r.body, 1)));
        EXPECT_EQ(ieee80211_defrag(ni, &f.b, kHdr, nullptr), nullptr);
        EXPECT_EQ(f.freed, 1);
        EXPECT_EQ(ni->rxfrag != nullptr, r.kept);
        // The statistic is cumulative over the rows, so the expected values are 0, 1 and 2.
        counted += r.kept ? 0 : 1;
        EXPECT_EQ(vap->vap_stats.is_rx_defrag_toobig, counted);
        if (ni->rxfrag) {
            wbuf_free(ni->rxfrag);
            ni->rxfrag = nullptr;
        }
    }
}

TEST_F(RxRoadTest, ATemporaryNodeOrAHeldLockKeepsNoFragment)
{
    // A temporary node gets no reassembly state: even a valid first fragment is freed and rxfrag
    // stays null, so nothing is left hanging on the node when it is released below.
    ieee80211_node *tmp = ieee80211_tmp_node(vap, kOther);
    ASSERT_NE(tmp, nullptr);
    rx_frame f(fragment(1, 0, true, pattern(10, 0), kOther));
    EXPECT_EQ(ieee80211_defrag(tmp, &f.b, kHdr, nullptr), nullptr);
    EXPECT_EQ(f.freed, 1);
    EXPECT_EQ(tmp->rxfrag, nullptr);
    ieee80211_free_node(tmp);

    // The aging pass holds the lock: the fragment goes, the state is untouched.
    ieee80211_node *ni = vap->vap_bss;
    // Setting the lock by hand stands in for another holder. The call must return without waiting,
    // free the fragment, count it as busy and leave the lock at 1, because clearing it would
    // release a lock it did not take.
    ni->rxfrag_lock = 1;
    rx_frame g(fragment(1, 0, true, pattern(10, 0)));
    EXPECT_EQ(ieee80211_defrag(ni, &g.b, kHdr, nullptr), nullptr);
    EXPECT_EQ(g.freed, 1);
    EXPECT_EQ(ni->rxfrag, nullptr);
    EXPECT_EQ(vap->vap_stats.is_rx_defrag_busy, 1u);
    EXPECT_EQ(ni->rxfrag_lock, 1) << "not ours to release";
    ni->rxfrag_lock = 0;
}

TEST_F(RxRoadTest, AReassemblyIdleForMoreThanASecondIsAgedOut)
{
    ieee80211_node *ni = vap->vap_bss;
    rx_frame f(fragment(5, 0, true, pattern(30, 0)));
    ASSERT_EQ(ieee80211_defrag(ni, &f.b, kHdr, nullptr), nullptr);
    ASSERT_NE(ni->rxfrag, nullptr);
    // The clock moves exactly the age limit, so this pass checks that the comparison is strictly
    // greater.
    plat_clock_advance_ms(IEEE80211_DEFRAG_AGE_MS);
    ieee80211_defrag_age_all(ic, IEEE80211_DEFRAG_AGE_MS);
    EXPECT_NE(ni->rxfrag, nullptr) << "exactly the age is not older";
    ni->rxfrag_lock = 1;
    // One more millisecond makes the reassembly old enough, so the held lock is the sole reason it
    // survives this pass. The pass after it runs at the same clock value with the lock open and
    // removes it.
    plat_clock_advance_ms(1);
    ieee80211_defrag_age_all(ic, IEEE80211_DEFRAG_AGE_MS);
    EXPECT_NE(ni->rxfrag, nullptr) << "a node whose lock is held is skipped";
    ni->rxfrag_lock = 0;
    ieee80211_defrag_age_all(ic, IEEE80211_DEFRAG_AGE_MS);
    EXPECT_EQ(ni->rxfrag, nullptr);

    // A later fragment of the aged sequence finds nothing to continue.
    rx_frame g(fragment(5, 1, false, pattern(30, 30)));
    EXPECT_EQ(ieee80211_defrag(ni, &g.b, kHdr, nullptr), nullptr);
    EXPECT_EQ(g.freed, 1);
}

} // namespace defrag
