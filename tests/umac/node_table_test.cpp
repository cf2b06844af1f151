// The node table: allocation and lookups, references, iteration while
// callbacks remove nodes, snapshots, the flag word, and the bss node.
#include <thread>
#include "umac/mlme/ieee80211_mlme_node.h"
#include "umac/node_fixture.h"

namespace {

TEST_F(NodeTest, AddFindAndFreeWithSharedBucket)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *a = alloc(vap, 0x01, 0x25);
    ieee80211_node *b = alloc(vap, 0x02, 0x05); // 0x25 & 0x1F == 0x05: same bucket
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->refcount, 2) << "the caller's and the table's";
    EXPECT_EQ(a->table, &ic->ic_sta);
    EXPECT_EQ(vap->vap_node_count, 2u);
    ieee80211_node *fa = find(0x01, 0x25), *fb = find(0x02, 0x05);
    EXPECT_EQ(fa, a);
    EXPECT_EQ(fb, b);
    // A successful lookup takes a reference of its own. The count of a goes from 2 to 3 here, and
    // fa and fb are released below to bring both nodes back to 2.
    EXPECT_EQ(a->refcount, 3);
    EXPECT_EQ(find(0x03, 0x05), nullptr);
    ieee80211_free_node(fa);
    ieee80211_free_node(fb);

    // Leaving the table drops the table's reference; the holder keeps the node.
    EXPECT_EQ(ieee80211_sta_leave(a), 1);
    EXPECT_EQ(a->table, nullptr);
    EXPECT_EQ(find(0x01, 0x25), nullptr);
    EXPECT_EQ(find(0x02, 0x05), b) << "the other node of the bucket stays findable";
    // This gives back the reference taken by the lookup just above. The one from alloc goes at the
    // end of the test, and the table's own reference then keeps b listed, so the final size is 1.
    ieee80211_free_node(b);
    EXPECT_EQ(ieee80211_sta_leave(a), 0) << "already out of the table";
    ieee80211_free_node(a);
    ieee80211_free_node(b);
    EXPECT_EQ(table_size(), 1);
}

// The walk survives a callback that removes and releases the node it is
// given, its successor, or a node it has already visited.
struct removal_case {
    const char *name;
    int at;     // the node whose visit removes one
    int victim; // the node removed
};

class NodeIterateTest : public NodeTest, public ::testing::WithParamInterface<removal_case> {};

// State handed to walk_cb through its untyped argument. A slot of nodes stands for the test's own
// reference and becomes null once that node is removed, so no reference is released twice.
struct walk {
    NodeTest *t;
    ieee80211_node *nodes[5];
    int at, victim;
    // Indices into nodes in visiting order. A 5 means the walk gave a node that is not in the
    // array, which the comparison with the expected list would show.
    std::vector<int> seen;
};

void walk_cb(PVOID a, ieee80211_node *ni)
{
    auto *w = static_cast<walk *>(a);
    int i = 0;
    while (i < 5 && w->nodes[i] != ni)
        ++i;
    w->seen.push_back(i);
    if (i == w->at && w->nodes[w->victim]) {
        ieee80211_node *v = w->nodes[w->victim];
        // The slot is emptied before the node is released, so a later search through nodes cannot
        // match a stale address.
        w->nodes[w->victim] = nullptr;
        ieee80211_sta_leave(v); // takes the table lock for writing on this thread
        ieee80211_free_node(v); // the test's reference: the last one
    }
}

TEST_P(NodeIterateTest, RemovedNodesAreNeverFollowed)
{
    const removal_case &c = GetParam();
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    walk w{this, {}, c.at, c.victim, {}};
    // Last bytes 0 to 4 fall into buckets 0 to 4, so allocation order and bucket order agree and
    // the expected list can simply count up.
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(w.nodes[i] = alloc(vap, 0x10, static_cast<UCHAR>(i)), nullptr);
    ieee80211_iterate_node(ic, walk_cb, &w);
    std::vector<int> expected;
    // The victim goes unseen only if it lies ahead of the visit that removes it. Successor (1, 2)
    // expects 0, 1, 3, 4. Current (2, 2) and Visited (3, 0) expect all five, since the victim was
    // recorded before it was removed.
    for (int i = 0; i < 5; ++i)
        if (!(i == c.victim && c.victim > c.at))
            expected.push_back(i);
    EXPECT_EQ(w.seen, expected) << "every remaining node once, in order";
    EXPECT_EQ(table_size(), 4);
    // The removed node's slot is null by now, so one of these five calls is given a null pointer.
    for (ieee80211_node *ni : w.nodes)
        ieee80211_free_node(ni);
}

// The last argument makes the case name the end of the test's name, as in
// RemovedNodesAreNeverFollowed/Successor. Names must therefore be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Removals, NodeIterateTest,
                         ::testing::Values(removal_case{"Successor", 1, 2}, removal_case{"Current", 2, 2},
                                           removal_case{"LastFromFirst", 0, 4}, removal_case{"Visited", 3, 0},
                                           removal_case{"CurrentLast", 4, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NodeTest, HasFlagTestsTheWholeWord)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    ieee80211_node *ni = alloc(vap, 1, 1);
    // The answer has to be exactly 0 or 1 and not the masked bit: 0x20000 cut down to 16 bits
    // would read as 0, and 0x80000000 taken as a signed value would be negative.
    for (ULONG bit : {0x1u, 0x8000u, 0x20000u, 0x800000u, 0x2000000u, 0x80000000u}) {
        SCOPED_TRACE(bit);
        EXPECT_EQ(wlan_node_has_flag(ni, bit), 0);
        ieee80211_node_set_flag(ni, bit);
        EXPECT_EQ(wlan_node_has_flag(ni, bit), 1);
        wlan_node_flags_clear(ni, bit);
    }
    ieee80211_free_node(ni);
}

// Receive power-save tracking and the transmit path change the flag word
// from two threads; no change is lost.
TEST_F(NodeTest, FlagWordChangesFromTwoThreadsAreNotLost)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *ni = alloc(vap, 1, 1);
    for (int round = 0; round < 500; ++round) {
        // Every round starts from an empty word. Bits left from an earlier round would hide a loss
        // in this one.
        InterlockedExchange(&ni->flags, 0);
        std::thread rx([&] {
            for (int b = 0; b < 16; ++b)
                wlan_node_flags_set(ni, 1u << b);
        });
        // The threads set separate bits of one word, 0 to 15 there and 16 to 30 here. If either
        // read, changed and wrote back the word in separate steps, it could wipe out a bit the
        // other had just set. Bit 31 is left out, hence 0x7FFFFFFF below.
        for (int b = 16; b < 31; ++b)
            wlan_node_flags_set(ni, 1u << b);
        plat_thread_join(rx);
        ASSERT_EQ(wlan_node_flags(ni), 0x7FFFFFFFu) << "round " << round;
    }
    ieee80211_free_node(ni);
}

TEST_F(NodeTest, SnapshotFiltersAndCapsAt128)
{
    ieee80211vap *sta = add_vap(IEEE80211_M_STA, 1);
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP, 2);
    ASSERT_EQ(ieee80211_node_latevattach(sta), 0);
    ASSERT_EQ(ieee80211_node_latevattach(ap), 0);
    // A station vap's bss node (reclaimed from the table) is not walked at
    // all; once joined, its AP node is in the table and counts.
    ieee80211_node *apnode = alloc(sta, 9, 9);
    ieee80211_sta_join_bss(apnode);
    EXPECT_EQ(wlan_iterate_all_sta_list(sta, nullptr, nullptr), 1);

    std::vector<ieee80211_node *> held;
    for (int i = 0; i < 130; ++i) {
        ieee80211_node *ni = alloc(ap, 0x20, static_cast<UCHAR>(i));
        ASSERT_NE(ni, nullptr);
        // Odd positions get the ids 1 to 65: i = 1 gives 0xC001 and i = 129 gives 0xC041. The
        // other 65 nodes stay without one, so there are 130 in all, two more than a snapshot
        // holds.
        if (i % 2)
            ni->associd = static_cast<USHORT>(0xC000 | (i / 2 + 1));
        held.push_back(ni);
    }
    // Static, because only a lambda without captures converts to a plain callback pointer, and
    // such a lambda can still reach a static variable.
    static int calls;
    calls = 0;
    auto count = [](PVOID, ieee80211_node *) { ++calls; };
    EXPECT_EQ(wlan_iterate_station_list(ap, count, nullptr), 65) << "unassociated only";
    EXPECT_EQ(calls, 65);
    calls = 0;
    // The return value counts every matching node, while the callback runs only for those in the
    // snapshot, so the two numbers differ above 128.
    EXPECT_EQ(wlan_iterate_all_sta_list(ap, count, nullptr), 130);
    EXPECT_EQ(calls, 128) << "the snapshot holds 128";
    for (ieee80211_node *ni : held) {
        // These ids were never marked in vap_aid_bitmap. They are zeroed before the release
        // because freeing an associated node also clears the bit of its id.
        ni->associd = 0;
        ieee80211_free_node(ni);
    }
}

TEST_F(NodeTest, FreeingAnAssociatedNodeClearsItsAidBit)
{
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP);
    ASSERT_EQ(ieee80211_node_latevattach(ap), 0);
    ieee80211_node *ni = alloc(ap, 1, 1);
    // The two top bits belong to the stored id but not to its place in the bitmap: id 5 is bit 5
    // of word 0.
    ni->associd = 5 | 0xC000;
    ap->vap_aid_bitmap[0] |= 1u << 5;
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
    EXPECT_EQ(ap->vap_aid_bitmap[0], 0u);
}

TEST_F(NodeTest, GroupFrameOfAnApWithoutStationsFindsNoNode)
{
    ieee80211vap *ap = add_vap(IEEE80211_M_HOSTAP);
    ASSERT_EQ(ieee80211_node_latevattach(ap), 0);
    const UCHAR group[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
    EXPECT_EQ(ieee80211_find_txnode(ap, group), nullptr);
    EXPECT_EQ(ap->vap_stats.is_tx_nonode, 1u);
    // With one associated station the lookup gives out the bss node, along with a reference that
    // the caller must release.
    ap->vap_sta_assoc = 1;
    ieee80211_node *bss = ieee80211_find_txnode(ap, group);
    EXPECT_EQ(bss, ap->vap_bss);
    ieee80211_free_node(bss);
    ap->vap_sta_assoc = 0;
}

TEST_F(NodeTest, ReceiveLookupUsesTheTransmitterExceptForMostControlFrames)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *tx = alloc(vap, 0xAA, 0x02);
    ieee80211_node *rx = alloc(vap, 0xAA, 0x01);
    struct {
        UCHAR fc0;
        ieee80211_node *expected;
    } cases[] = {{0x08, tx}, {0x88, tx}, {0x40, tx}, {0xA4, tx} /* PS-Poll */, {0x84, tx} /* BAR */,
                 {0xD4, rx} /* ACK */, {0xC4, rx} /* CTS */};
    for (auto &c : cases) {
        SCOPED_TRACE(c.fc0);
        UCHAR wh[24] = {c.fc0};
        // Address 1, the receiver, starts at byte 4 and address 2, the transmitter, at byte 10.
        // ACK and CTS frames carry no transmitter address, so for them the lookup has to go by
        // address 1.
        mac_of(wh + 4, 0xAA, 0x01);
        mac_of(wh + 10, 0xAA, 0x02);
        ieee80211_node *ni = ieee80211_find_rxnode(ic, wh);
        EXPECT_EQ(ni, c.expected);
        ieee80211_free_node(ni);
    }
    ieee80211_free_node(tx);
    ieee80211_free_node(rx);
}

TEST_F(NodeTest, AllocationWhileTheVapIsDeletedLeavesNothing)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    // With this mark set the allocation has to fail, and the table size of 0 shows that no node
    // stayed linked behind the null result.
    ieee80211_vap_word_or(vap->vap_state_flags, IEEE80211_VAP_DELETED);
    EXPECT_EQ(alloc(vap, 1, 1), nullptr);
    EXPECT_EQ(table_size(), 0);
    ieee80211_vap_word_and(vap->vap_state_flags, ~IEEE80211_VAP_DELETED);
}

// ---- Bss node --------------------------------------------------------------------------------------
TEST_F(NodeTest, ResetBssGivesAnUnlistedNodeThatTakesOverTheOldValues)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    ASSERT_EQ(ieee80211_node_latevattach(vap), 0);
    ieee80211_node *first = vap->vap_bss;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->refcount, 1) << "the vap holds the only reference";
    EXPECT_EQ(ieee80211_find_node(&ic->ic_sta, vap->vap_myaddr), nullptr);
    first->rssi = 42;
    first->intval = 200;
    first->target_param = 17;
    ASSERT_EQ(ieee80211_reset_bss(vap), 0);
    // From here on first is only an address to compare with and is not followed, since the vap
    // held its only reference.
    EXPECT_NE(vap->vap_bss, first);
    EXPECT_EQ(vap->vap_bss->rssi, 42);
    EXPECT_EQ(vap->vap_bss->intval, 200);
    EXPECT_EQ(vap->vap_bss->target_param, 17);
    EXPECT_EQ(table_size(), 0);
}

TEST_F(NodeTest, AuthorizeAndUnauthorizeSetTheReload)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *ni = alloc(vap, 1, 1);
    // A start value is written so that the checks below show authorizing restarts the running
    // count as well as setting the reload.
    ni->inact = 50;
    ieee80211_node_authorize(ni);
    EXPECT_TRUE(wlan_node_has_flag(ni, IEEE80211_NODE_AUTH));
    EXPECT_EQ(ni->inact_reload, IEEE80211_INACT_RUN);
    EXPECT_EQ(ni->inact, IEEE80211_INACT_RUN);
    ieee80211_node_unauthorize(ni);
    EXPECT_FALSE(wlan_node_has_flag(ni, IEEE80211_NODE_AUTH));
    EXPECT_EQ(ni->inact, IEEE80211_INACT_AUTH);
    ieee80211_free_node(ni);
}

TEST_F(NodeTest, NodeApiByAddress)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *ni = alloc(vap, 1, 1);
    UCHAR m[6], none[6];
    mac_of(m, 1, 1);
    mac_of(none, 9, 9);
    EXPECT_EQ(wlan_node_set_user_flag(vap, m, 0x5), 0);
    // Setting and clearing touch only the bits given: 0x5 with 0x1 cleared leaves 0x4.
    EXPECT_EQ(wlan_node_clear_user_flag(vap, m, 0x1), 0);
    ULONG f = 0;
    EXPECT_EQ(wlan_node_get_user_flag(vap, m, &f), 0);
    EXPECT_EQ(f, 0x4u);
    EXPECT_EQ(wlan_node_set_peer_params(vap, m, 7, 8), 0);
    EXPECT_EQ(wlan_node_get_peer_param0(vap, m), 7);
    for (int rc : {wlan_node_set_user_flag(vap, none, 1), wlan_node_get_user_flag(vap, none, &f),
                   wlan_node_set_peer_params(vap, none, 1, 2)})
        EXPECT_EQ(rc, IEEE80211_E_INVAL);
    ieee80211_free_node(ni);
}

} // namespace
