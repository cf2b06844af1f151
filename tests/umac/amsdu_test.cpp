// A-MSDU staging: frames gathered per node and TID, flushed by the timer,
// by a frame that may not join, and at node removal; the aggregate decoded
// by the simulated peer; the staging buffer bounded whatever the maximum.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "sim/sim_amsdu.h"
#include "support/wbuf_mem_ops.h"
#include "tests/umac/ic_fixture.h"
#include "umac/ieee80211_amsdu.h"
#include "umac/wyn_glue_node.h"

namespace {

// A frame over its own bytes, exactly as long as its area.
struct frame_buf {
    std::vector<UCHAR> area;
    wbuf b{};
    explicit frame_buf(ULONG size) : area(size)
    {
        // Copy operations over the flat bytes, as every adapter buffer has.
        static const wbuf_ops ops = [] {
            wbuf_ops o{};
            wbuf_mem_ops_fill(o);
            return o;
        }();
        b.ops = &ops;
        b.base = b.data = b.reserve = area.data();
        b.end = area.data() + size;
        b.capacity = static_cast<USHORT>(size);
    }
};

struct tx_record {
    std::vector<std::unique_ptr<frame_buf>> staging;
    std::vector<std::pair<wbuf *, int>> completed;
    std::vector<std::vector<UCHAR>> sent;
    ULONG rate = 0;
};
tx_record *g_tx;

wbuf *alloc_hook(ieee80211com *, ULONG len)
{
    g_tx->staging.push_back(std::make_unique<frame_buf>(len));
    return &g_tx->staging.back()->b;
}
void complete_hook(ieee80211com *, wbuf *f, int status) { g_tx->completed.emplace_back(f, status); }
void send_hook(ieee80211com *, ieee80211_node *, wbuf *agg)
{
    g_tx->sent.emplace_back(agg->data, agg->data + agg->pkt_len);
    g_tx->completed.emplace_back(agg, 0);
}
ULONG rate_hook(ieee80211com *, ieee80211_node *) { return g_tx->rate; }
ULONG depth_hook(ieee80211com *, ULONG) { return 0; }

class AmsduTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        g_tx = &tx;
        vap = add_vap(IEEE80211_M_STA);
        vap->vap_frag_threshold = 2346;
        wn = std::make_unique<wyn_node>();
        wn->wn_node.vap = vap;
        wn->wn_node.ic = ic;
        wn->wn_node.refcount = 1;
        ni = &wn->wn_node;
        ASSERT_EQ(wyn_amsdu_attach(ic), 0);
        auto *s = static_cast<wyn_amsdu_state *>(ic->ic_amsdu);
        s->ops = {alloc_hook, complete_hook, send_hook, rate_hook, depth_hook};
        ASSERT_EQ(wyn_amsdu_node_attach(ic, &wn->wn_amsdu), 0);
    }
    void TearDown() override
    {
        wyn_amsdu_node_detach(ic, &wn->wn_amsdu);
        wyn_amsdu_detach(ic);
        IcTest::TearDown();
    }
    // An 802.3 TCP/IPv4 frame of len bytes (or another ethertype).
    wbuf *frame(ULONG len, USHORT type = 0x0800, UCHAR tid = 0)
    {
        frames.push_back(std::make_unique<frame_buf>(len));
        wbuf *b = &frames.back()->b;
        UCHAR *p = b->data;
        const UCHAR da[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55}, sa[6] = {2, 0, 0, 0, 0, 1};
        std::memcpy(p, da, 6);
        std::memcpy(p + 6, sa, 6);
        p[12] = static_cast<UCHAR>(type >> 8);
        p[13] = static_cast<UCHAR>(type);
        if (len > 14 + 20) {
            p[14] = 0x45;
            p[23] = 6; // TCP
        }
        for (ULONG i = 34; i < len; ++i)
            p[i] = static_cast<UCHAR>(i);
        b->pkt_len = static_cast<USHORT>(len);
        b->tid = tid;
        return b;
    }
    wbuf *offer(wbuf *f) { return wyn_amsdu_send(ni, &wn->wn_amsdu, f, 0); }
    std::vector<sim_amsdu_subframe> decode(const std::vector<UCHAR> &agg)
    {
        std::vector<sim_amsdu_subframe> subs;
        std::string why;
        EXPECT_TRUE(sim_amsdu_decode(agg.data() + WYN_AMSDU_HDR, agg.size() - WYN_AMSDU_HDR, &subs, &why)) << why;
        return subs;
    }
    tx_record tx;
    ieee80211vap *vap = nullptr;
    std::unique_ptr<wyn_node> wn;
    ieee80211_node *ni = nullptr;
    std::vector<std::unique_ptr<frame_buf>> frames;
};

TEST_F(AmsduTest, SmallFramesWithinFlushTimeLeaveAsOne)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(offer(frame(i == 3 ? 58 : 60)), nullptr);
    EXPECT_TRUE(tx.sent.empty());
    EXPECT_EQ(ni->refcount, 2); // the staged aggregate holds the node
    pass(WYN_AMSDU_FLUSH_MS);
    ASSERT_EQ(tx.sent.size(), 1u);
    auto subs = decode(tx.sent[0]);
    ASSERT_EQ(subs.size(), 4u);
    EXPECT_EQ(subs[0].ethertype, 0x0800);
    EXPECT_EQ(subs[3].payload.size(), 58u - 14u);
    EXPECT_EQ(subs[1].payload[20], 34);
    EXPECT_EQ(ni->refcount, 1);
    // Every offered frame was completed as taken.
    EXPECT_EQ(tx.completed.size(), 5u);
}

// Each offered frame carries a node reference; one taken into an A-MSDU
// gives it up, the A-MSDU holding one of its own until it leaves.
TEST_F(AmsduTest, TakenFramesGiveUpTheirNodeReference)
{
    for (ULONG len : {60u, 60u, 56u}) {
        wbuf *f = frame(len);
        f->node = ieee80211_ref_node(ni);
        EXPECT_EQ(offer(f), nullptr);
        EXPECT_EQ(f->node, nullptr);
    }
    EXPECT_EQ(ni->refcount, 2);
    // A frame that flushes the A-MSDU and comes back keeps its own.
    wbuf *big = frame(200);
    big->node = ieee80211_ref_node(ni);
    EXPECT_EQ(offer(big), big);
    EXPECT_EQ(tx.sent.size(), 1u);
    EXPECT_EQ(ni->refcount, 2);
    big->node = nullptr;
    ieee80211_free_node(ni);
    EXPECT_EQ(ni->refcount, 1);
}

TEST_F(AmsduTest, FramesThatMayNotJoin)
{
    EXPECT_EQ(offer(frame(60)), nullptr);
    // A 200-byte frame flushes the staged aggregate and comes back.
    wbuf *big = frame(200);
    EXPECT_EQ(offer(big), big);
    EXPECT_EQ(tx.sent.size(), 1u);
    struct Case {
        const char *what;
        wbuf *f;
    } cases[] = {
        {"EAPOL", frame(60, 0x888E)},
        {"UDP", nullptr},
        {"ARP", frame(60, 0x0806)},
    };
    cases[1].f = frame(60);
    cases[1].f->data[23] = 17;
    for (const Case &c : cases)
        EXPECT_EQ(offer(c.f), c.f) << c.what;
    wbuf *flagged = frame(60);
    flagged->flags |= WBUF_FLAG_EAPOL;
    EXPECT_EQ(offer(flagged), flagged);
    // A fragmentation threshold below 2346 stages nothing.
    vap->vap_frag_threshold = 2000;
    wbuf *f = frame(60);
    EXPECT_EQ(offer(f), f);
    EXPECT_EQ(tx.sent.size(), 1u);
}

TEST_F(AmsduTest, NodeRemovalAndDrainCompleteThePendingAsFailed)
{
    EXPECT_EQ(offer(frame(60, 0x0800, 0)), nullptr);
    EXPECT_EQ(offer(frame(60, 0x0800, 5)), nullptr);
    tx.completed.clear();
    wyn_amsdu_drain(ic);
    EXPECT_EQ(tx.completed.size(), 2u);
    EXPECT_EQ(tx.completed[0].second, 1);
    EXPECT_EQ(offer(frame(60)), nullptr);
    tx.completed.clear();
    wyn_amsdu_node_detach(ic, &wn->wn_amsdu);
    ASSERT_EQ(tx.completed.size(), 1u);
    EXPECT_EQ(tx.completed[0].second, 1);
    EXPECT_EQ(ni->refcount, 1);
    pass(WYN_AMSDU_FLUSH_MS); // the timer finds nothing
    EXPECT_TRUE(tx.sent.empty());
    // Without queues the frame is the caller's.
    wbuf *f = frame(60);
    EXPECT_EQ(offer(f), f);
}

// With the maximum set far beyond the staging buffer, the aggregate still
// ends within it (the sanitizer sees any byte written past the 1568).
TEST_F(AmsduTest, StagingBufferBoundsTheAggregate)
{
    ic->ic_amsdu_max = 100000;
    int returned = 0;
    for (int i = 0; i < 40; ++i) {
        wbuf *f = frame(100);
        if (offer(f) == f)
            ++returned;
    }
    for (const auto &s : tx.staging)
        EXPECT_EQ(s->area.size(), WYN_AMSDU_BUF_SIZE);
    for (const auto &agg : tx.sent) {
        EXPECT_LE(agg.size(), WYN_AMSDU_BUF_SIZE);
        EXPECT_GT(decode(agg).size(), 10u);
    }
    EXPECT_GT(returned, 0);
    EXPECT_GE(tx.sent.size(), 1u);
    // With the default maximum the aggregate leaves before it is full.
    ic->ic_amsdu_max = WYN_AMSDU_MAX_DEFAULT;
    pass(WYN_AMSDU_FLUSH_MS);
    tx.sent.clear();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(offer(frame(100)), nullptr);
    pass(WYN_AMSDU_FLUSH_MS);
    for (const auto &agg : tx.sent)
        EXPECT_LE(agg.size(), WYN_AMSDU_BUF_SIZE);
}

} // namespace
