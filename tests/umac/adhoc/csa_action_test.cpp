// The access point's channel-switch announcement: its body, resends of a
// failed send, forced sleep once it went, and each vap's resends its own.
#include <gtest/gtest.h>
#include <deque>
#include <map>
#include "tests/umac/adhoc/adhoc_fixture.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_var.h"

namespace csa_action_test {

// Frames handed to the device wait here until the test completes them.
std::deque<wbuf *> g_csa_queue;
// Sends counted per vap, found through the frame's node; a resend counts as well.
std::map<ieee80211vap *, int> g_csa_sends;
// Stands in for the device's management send. It returns 0 at once but completes nothing, so the
// outcome of each frame is left to complete_next().
int csa_queue_mgt(ieee80211com *, wbuf *frame)
{
    g_csa_queue.push_back(frame);
    if (ieee80211_node *ni = wbuf_get_node(frame))
        ++g_csa_sends[ni->vap];
    return 0;
}

} // namespace csa_action_test

using namespace csa_action_test;

namespace {

class CsaActionTest : public AdhocTest {
protected:
    void SetUp() override
    {
        AdhocTest::SetUp();
        g_csa_queue.clear();
        g_csa_sends.clear();
        // Set after the base SetUp() so that this hook is the one left in place.
        ic->ic_mgtstart = csa_queue_mgt;
    }
    void TearDown() override
    {
        // Failing a frame may queue its resend, so the queue is checked afresh each round; the
        // limit of three sends ends the loop. It has to run before the base teardown, as
        // completion still works on the nodes and vaps.
        while (!g_csa_queue.empty())
            complete_next(false);
        AdhocTest::TearDown();
    }
    ieee80211vap *ap_vap()
    {
        ieee80211vap *vap = mlme_vap(IEEE80211_M_HOSTAP);
        vap->vap_state_flags |= IEEE80211_VAP_RUNNING | IEEE80211_VAP_READY;
        return vap;
    }
    // Completes the oldest frame; its vap.
    ieee80211vap *complete_next(bool ok)
    {
        // The queue must not be empty here; callers check that first.
        wbuf *f = g_csa_queue.front();
        g_csa_queue.pop_front();
        ieee80211_node *ni = wbuf_get_node(f);
        // Read before the completion, which may release the frame and its hold on the node.
        ieee80211vap *vap = ni ? ni->vap : nullptr;
        const ieee80211_tx_status st{ok ? 0u : IEEE80211_TX_STATUS_FAILED, 0};
        ieee80211_complete_wbuf(f, &st);
        return vap;
    }
    static bool asleep(ieee80211vap *vap) { return vap->vap_sleep_count != 0; }
};

TEST_F(CsaActionTest, TheAnnouncementAndItsResends)
{
    struct resend_case {
        const char *name;
        std::vector<bool> outcomes; // of each send, in order
        size_t sends;
        bool sleeps;
    };
    // Two failures and a success make three sends and put the vap to sleep. A third failure queues
    // no fourth frame and leaves it awake.
    const resend_case cases[] = {
        {"SentAtOnce", {true}, 1, true},
        {"TwoFailuresThenSent", {false, false, true}, 3, true},
        {"ThreeFailuresGiveUp", {false, false, false}, 3, false},
    };
    for (const resend_case &c : cases) {
        SCOPED_TRACE(c.name);
        ieee80211vap *vap = ap_vap();
        const UCHAR chan = 11;
        ASSERT_EQ(ieee80211_send_csa_action(vap, &chan), 0);
        size_t sends = 0;
        for (bool ok : c.outcomes) {
            // No time is advanced between rounds, so a resend must be queued from within the
            // completion itself. Exactly one frame is ever outstanding.
            ASSERT_EQ(g_csa_queue.size(), 1u);
            const wbuf *f = g_csa_queue.front();
            const UCHAR *wh = f->data;
            ASSERT_EQ(f->pkt_len, 24u + 7);
            EXPECT_EQ(wh[0], 0xD0) << "an action frame";
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(wh[4 + i], 0xFF) << "broadcast";
            // The sixth byte is the channel passed in, 11. The body is compared on every round, so
            // a resend must repeat the first announcement unchanged.
            const UCHAR body[7] = {0, 4, 37, 3, 1, 11, 1};
            EXPECT_EQ(std::memcmp(wh + 24, body, 7), 0);
            ++sends;
            complete_next(ok);
        }
        EXPECT_TRUE(g_csa_queue.empty()) << "no further resend";
        EXPECT_EQ(sends, c.sends);
        EXPECT_EQ(asleep(vap), c.sleeps);
        // Checks the exact count, where asleep() would also accept a vap forced to sleep twice.
        EXPECT_EQ(vap->vap_sleep_count, c.sleeps ? 1 : 0) << "forced sleep once";
        remove(vap);
    }
    // A null vap is turned down with an error code instead of being dereferenced.
    EXPECT_EQ(ieee80211_send_csa_action(nullptr, nullptr), 0x3FFFFFF3);
}

// Two vaps announcing at once, their failures interleaved: each still gets
// its own two resends.
TEST_F(CsaActionTest, EachVapKeepsItsOwnResends)
{
    ieee80211vap *a = ap_vap();
    ieee80211vap *b = ap_vap();
    const UCHAR chan = 6;
    ASSERT_EQ(ieee80211_send_csa_action(a, &chan), 0);
    ASSERT_EQ(ieee80211_send_csa_action(b, &chan), 0);
    // Resends join the back of the queue, so the failures alternate a, b, a, b, a, b. A resend
    // count shared by both vaps would run out early and leave fewer than three sends for each.
    while (!g_csa_queue.empty())
        complete_next(false);
    EXPECT_EQ(g_csa_sends[a], 3);
    EXPECT_EQ(g_csa_sends[b], 3);
}

} // namespace
