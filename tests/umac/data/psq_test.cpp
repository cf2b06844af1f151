// Node transmit pause and power-save queues: holding, aging, PS-Poll
// delivery, the flush of the last unpause, the drain of a leaving node, and
// that every frame ends exactly once, never under a queue lock.
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "platform/ke.h"
#include "support/wbuf_mem_ops.h"
#include "tests/umac/node_fixture.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_power_queue.h"

namespace {

// A frame with counts of its ends and the level its completion ran at.
struct psq_test_frame {
    wbuf b{};
    UCHAR area[128]{};
    int ends = 0;
    ULONG status = 0;
    KIRQL irql_at_end = PASSIVE_LEVEL;
    static psq_test_frame *of(wbuf *w) { return reinterpret_cast<psq_test_frame *>(w); }
    static const wbuf_ops *ops()
    {
        static const wbuf_ops t = [] {
            wbuf_ops o{};
            o.set_pktlen = [](wbuf *w, ULONG n) {
                w->pkt_len = static_cast<USHORT>(n);
                return 0;
            };
            auto end = [](wbuf *w) {
                of(w)->ends++;
                of(w)->status = w->status;
                of(w)->irql_at_end = KeGetCurrentIrql();
                if (on_end())
                    on_end()(w);
            };
            o.free = end;
            o.complete = end;
            wbuf_mem_ops_fill(o);
            return o;
        }();
        return &t;
    }
    // A hook run at each end (a completion handler that queues again).
    static void (*&on_end())(wbuf *)
    {
        static void (*fn)(wbuf *) = nullptr;
        return fn;
    }
    explicit psq_test_frame(ULONG flags = 0, USHORT len = 40)
    {
        b.ops = ops();
        b.base = area;
        b.end = area + sizeof area;
        b.data = area + 32;
        b.pkt_len = len;
        b.capacity = len;
        b.flags = flags;
    }
};
static_assert(offsetof(psq_test_frame, b) == 0, "the wbuf leads the frame");

class PsqTest : public NodeTest {
public:
    void SetUp() override
    {
        NodeTest::SetUp();
        self() = this;
        vap = add_vap(IEEE80211_M_HOSTAP);
        vap->vap_os_events = &port_events;
        // A released frame leaves only from a running vap.
        vap->vap_state_flags |= IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING;
        vap->vap_set_tim = [](ieee80211_node *, int set) { self()->tim.push_back(set); };
        ic->ic_mgtstart = [](ieee80211com *, wbuf *w) {
            self()->sent.push_back({w, 'm', (w->flags & IEEE80211_PSQ_WBUF_MOREDATA) != 0});
            // The management send gave the frame a node reference: its end drops it.
            if (ieee80211_node *n = wbuf_get_node(w)) {
                wbuf_set_node(w, nullptr);
                ieee80211_free_node(n);
            }
            wbuf_complete(w);
            return 0;
        };
        ni = alloc(vap, 1, 1);
        ASSERT_NE(ni, nullptr);
    }
    void TearDown() override
    {
        psq_test_frame::on_end() = nullptr;
        if (ni) {
            ieee80211_sta_leave(ni);
            ieee80211_free_node(ni);
        }
        for (auto &f : frames)
            EXPECT_LE(f->ends, 1) << "a frame ended twice";
        self() = nullptr;
        NodeTest::TearDown();
    }
    static PsqTest *&self()
    {
        static PsqTest *t = nullptr;
        return t;
    }
    wbuf *frame(ULONG flags = 0)
    {
        frames.push_back(std::make_unique<psq_test_frame>(flags));
        return &frames.back()->b;
    }
    psq_test_frame &f(size_t i) { return *frames[i]; }
    static int port_tx(PVOID, wbuf *w)
    {
        self()->sent.push_back({w, 'd', (w->flags & IEEE80211_PSQ_WBUF_MOREDATA) != 0});
        // The send road gave the frame a node reference: its completion drops it.
        const ieee80211_tx_status ok{0, 0};
        ieee80211_complete_wbuf(w, &ok);
        return 0;
    }
    ieee80211_node_saveq_info info()
    {
        ieee80211_node_saveq_info i{};
        ieee80211_node_saveq_get_info(ni, &i);
        return i;
    }
    int failed_ends() const
    {
        int n = 0;
        for (auto &fr : frames)
            n += fr->ends && (fr->status & WBUF_STATUS_FAILED);
        return n;
    }

    struct sent_frame {
        wbuf *w;
        char road; // 'm' management send, 'd' data send
        bool more;
    };
    wlan_event_handler_table port_events{{nullptr, nullptr, nullptr, reinterpret_cast<PVOID>(&port_tx)}};
    ieee80211vap *vap = nullptr;
    ieee80211_node *ni = nullptr;
    std::vector<std::unique_ptr<psq_test_frame>> frames;
    std::vector<sent_frame> sent;
    std::vector<int> tim;
};

TEST_F(PsqTest, LifetimesAgeOnTheNodeTablesSteps)
{
    // Each row: beacon and listen intervals at each queueing, and how many of
    // the queued frames each aging pass drops.
    struct row {
        const char *name;
        std::vector<std::pair<USHORT, USHORT>> queued; // (beacon interval, listen interval)
        std::vector<int> dropped_per_pass;
    };
    const row rows[] = {
        // 100 x 1 x 4 >> 10 = 0, raised to 15: one pass survived, dropped by the second.
        {"default intervals", {{100, 1}}, {0, 1}},
        // The second frame's lifetime equals the head's word: stored 0, it
        // goes in the pass that drops the head.
        {"equal lifetimes", {{100, 1}, {100, 1}}, {0, 2}},
        // 1000 x 10 x 4 >> 10 = 39: passes at 39, 24, 9.
        {"long lifetime", {{1000, 10}}, {0, 0, 1}},
        // The listen interval shrank while the first frame waits: the second
        // frame's shorter lifetime is stored as 0, never as a wrapped delta,
        // so it ages out with the head.
        {"interval shrank", {{1000, 10}, {1000, 1}}, {0, 0, 2}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        frames.clear();
        const size_t base = frames.size();
        for (auto [bi, li] : r.queued) {
            ni->intval = bi;
            ic->ic_lintval = li;
            ieee80211node_pause(ni);
            ieee80211_node_saveq_queue(ni, frame(), 8);
        }
        int total = 0;
        for (int expect : r.dropped_per_pass) {
            EXPECT_EQ(ieee80211_node_saveq_age(ni), expect);
            total += expect;
        }
        EXPECT_EQ(total, static_cast<int>(r.queued.size()));
        EXPECT_EQ(info().data_count, 0u);
        EXPECT_EQ(failed_ends(), static_cast<int>(r.queued.size()));
        for (size_t i = base; i < frames.size(); ++i)
            EXPECT_EQ(f(i).ends, 1);
        for (size_t i = 0; i < r.queued.size(); ++i)
            ieee80211node_unpause(ni);
    }
    EXPECT_EQ(ni->psq_aged, 1u + 2u + 1u + 2u);
    EXPECT_TRUE(sent.empty());
}

TEST_F(PsqTest, FullQueueRefusesAndTheOtherQueueStillAccepts)
{
    ieee80211node_pause(ni);
    for (int i = 0; i < IEEE80211_PS_MAX_QUEUE; ++i)
        ieee80211_node_saveq_queue(ni, frame(), 8);
    EXPECT_EQ(failed_ends(), 0);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    EXPECT_EQ(f(IEEE80211_PS_MAX_QUEUE).ends, 1);
    EXPECT_EQ(failed_ends(), 1);
    EXPECT_EQ(ni->psq_full, 1u);
    ieee80211_node_saveq_queue(ni, frame(), 0);
    EXPECT_EQ(info().mgt_count, 1u);
    EXPECT_EQ(info().data_count, IEEE80211_PS_MAX_QUEUE);
    EXPECT_EQ(info().data_len, static_cast<USHORT>(IEEE80211_PS_MAX_QUEUE * 40));
    // A station's bss node waits with 300 frames at most.
    ieee80211_node_saveq_set_maxlen(ni, 1, 1);
    ieee80211_node_saveq_queue(ni, frame(), 0);
    EXPECT_EQ(ni->psq_full, 2u);
    ieee80211_node_saveq_set_maxlen(ni, 7, 0); // no such queue: nothing changes
    ieee80211_node_saveq_queue(ni, frame(), 8);
    EXPECT_EQ(ni->psq_full, 3u);
    EXPECT_EQ(ieee80211node_unpause(ni), 0u);
    EXPECT_EQ(sent.size(), 1u + IEEE80211_PS_MAX_QUEUE);
}

TEST_F(PsqTest, UnmarkedManagementFrameDropsTheMarkedOnesOutsideTheLocks)
{
    ieee80211node_pause(ni);
    ieee80211_node_saveq_queue(ni, frame(), 0);                         // 0 kept
    ieee80211_node_saveq_queue(ni, frame(), 8);                         // 1 data, kept
    ieee80211_node_saveq_queue(ni, frame(IEEE80211_PSQ_WBUF_PWRSAV), 0); // 2 dropped
    ieee80211_node_saveq_queue(ni, frame(IEEE80211_PSQ_WBUF_PWRSAV), 0); // 3 dropped
    EXPECT_EQ(info().ps_frame_count, 2u);
    // The completion of a dropped frame queues again for the same node: it
    // must run with both queue locks let go (under one, the level is raised
    // and queueing again would spin on it).
    psq_test_frame::on_end() = [](wbuf *) {
        if (KeGetCurrentIrql() == PASSIVE_LEVEL && self()->frames.size() < 8)
            ieee80211_node_saveq_queue(self()->ni, self()->frame(), 8);
    };
    ieee80211_node_saveq_queue(ni, frame(), 8); // 4: unmarked, data queue
    psq_test_frame::on_end() = nullptr;
    EXPECT_EQ(f(2).ends, 1);
    EXPECT_EQ(f(3).ends, 1);
    EXPECT_EQ(f(2).irql_at_end, PASSIVE_LEVEL);
    EXPECT_EQ(f(3).irql_at_end, PASSIVE_LEVEL);
    EXPECT_EQ(info().ps_frame_count, 0u);
    EXPECT_EQ(info().mgt_count, 1u);
    EXPECT_EQ(info().data_count, 4u);
    ieee80211node_unpause(ni);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].w, &f(0).b);
    EXPECT_EQ(sent[1].w, &f(1).b);
    EXPECT_EQ(sent[2].w, &f(4).b);
    EXPECT_EQ(sent[3].w, &f(5).b);
}

TEST_F(PsqTest, PsPollDeliversOneFrameWithMoreDataWhileOthersWait)
{
    ieee80211node_pause(ni);
    EXPECT_EQ(ieee80211_node_saveq_dequeue(ni, 0), 0); // nothing waits
    ieee80211_node_saveq_queue(ni, frame(), 0);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    EXPECT_EQ(tim, std::vector<int>{1});
    // Forced sleep holds every poll.
    vap->vap_pause_flags |= IEEE80211_VAP_FORCE_SLEEP;
    EXPECT_EQ(ieee80211_node_saveq_dequeue(ni, 0), 0);
    vap->vap_pause_flags &= ~IEEE80211_VAP_FORCE_SLEEP;
    struct row {
        ULONG selector;
        int result;
        char road;
        bool more;
        std::vector<int> tim;
    };
    const row rows[] = {
        {0, 1, 'm', true, {1}},
        {0, 0, 0, false, {1}}, // management queue empty
        {1, 1, 'd', true, {1}},
        {5, 1, 'd', false, {1, 0}}, // the last frame clears the TIM bit
        {1, 0, 0, false, {1, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.selector);
        const size_t before = sent.size();
        EXPECT_EQ(ieee80211_node_saveq_dequeue(ni, r.selector), r.result);
        EXPECT_EQ(tim, r.tim);
        if (!r.result) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().road, r.road);
        EXPECT_EQ(sent.back().more, r.more);
    }
    EXPECT_EQ(ieee80211node_unpause(ni), 0u);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(PsqTest, NestedPausesFlushOnceAtTheLastUnpause)
{
    EXPECT_EQ(ieee80211node_unpause(ni), 0u); // not paused: nothing flushed
    EXPECT_TRUE(tim.empty());
    EXPECT_EQ(ieee80211node_pause(ni), 1u);
    EXPECT_EQ(ieee80211node_pause(ni), 2u);
    EXPECT_TRUE(wlan_node_flags(ni) & IEEE80211_NODE_TX_PAUSED);
    ieee80211_node_saveq_queue(ni, frame(), 0);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    EXPECT_EQ(ieee80211node_unpause(ni), 1u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(ieee80211node_unpause(ni), 0u);
    EXPECT_FALSE(wlan_node_flags(ni) & IEEE80211_NODE_TX_PAUSED);
    // Management first; More Data on every frame but the last.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].road, 'm');
    EXPECT_TRUE(sent[0].more);
    EXPECT_EQ(sent[1].road, 'd');
    EXPECT_TRUE(sent[1].more);
    EXPECT_FALSE(sent[2].more);
    EXPECT_EQ(tim, (std::vector<int>{1, 0}));
    EXPECT_EQ(failed_ends(), 0);

    // A station's bss node: the access point learns nothing from More Data.
    vap->vap_bss = ni;
    sent.clear();
    ieee80211node_pause(ni);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    ieee80211node_unpause(ni);
    vap->vap_bss = nullptr;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].more);
    EXPECT_FALSE(sent[1].more);
}

TEST_F(PsqTest, PauseAtRaisedLevelStillCounts)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(ieee80211node_pause(ni), 1u);
    KeLowerIrql(old);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(ieee80211node_unpause(ni), 0u);
    KeLowerIrql(old);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(PsqTest, LeavingNodeLosesItsFramesEachCompletedOnce)
{
    ieee80211node_pause(ni);
    ieee80211_node_saveq_queue(ni, frame(), 0);
    ieee80211_node_saveq_queue(ni, frame(IEEE80211_PSQ_WBUF_PWRSAV), 0);
    ieee80211_node_saveq_queue(ni, frame(), 8);
    wlan_node_flags_set(ni, IEEE80211_NODE_PWR_MGT);
    EXPECT_EQ(ieee80211_node_saveq_drain(ni), 2);
    EXPECT_EQ(failed_ends(), 3); // the unmarked frame already dropped the marked one
    ieee80211_node_saveq_queue(ni, frame(), 8);
    ieee80211_node_ps_leave(ni);
    EXPECT_EQ(failed_ends(), 4);
    for (auto &fr : frames)
        EXPECT_EQ(fr->ends, 1);
    EXPECT_FALSE(wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT);
    EXPECT_EQ(info().data_count + info().mgt_count, 0u);
    EXPECT_EQ(tim.back(), 0);
    // A node without frames: the aging pass clears its TIM bit anyway.
    tim.clear();
    EXPECT_EQ(ieee80211_node_saveq_age(ni), 0);
    EXPECT_EQ(tim, std::vector<int>{0});
    ieee80211node_unpause(ni);
    EXPECT_TRUE(sent.empty());
}

} // namespace
