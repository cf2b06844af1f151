// The AMP link machine on a BT-AMP vap of an upper-MAC device: MLME
// completions and indications are delivered as the upper MAC gives them,
// the Common thread and the virtual clock are run by the test.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>
#include "os/win_nwf/btamp/Amp_port.h"
#include "platform/control.h"
#include "os/win_nwf/btamp/Amp_conn_sm.h"
#include "tests/umac/vap_fixture.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace {

// Drives link machines on a BT-AMP vap through start, authentication, association and stop, and
// checks the state and the reports that follow. The fixture's add() creates a machine, points its
// callback at the fixture and puts it in the table. MLME events are then delivered, and pass()
// lets the machine act on them before the state is read. Reports gather in seen, which codes()
// turns into plain numbers to compare. A machine is stopped, by request or by its own failure,
// before it is deleted.
constexpr UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0xB7, 0x00, 0x01};
constexpr UCHAR kPeer2[6] = {0x02, 0x00, 0x00, 0xB7, 0x00, 0x02};

// One report together with the machine that gave it. codes() drops the machine, so a test with two
// links tells them apart by the order of the reports.
struct Seen {
    wlan_btamp_conn_sm *sm;
    wlan_btamp_conn_report report;
};

class AmpLinkTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // looked for here before the vap is created.
        if (HasFatalFailure())
            return;
        vap = create(IEEE80211_M_BTAMP);
        ASSERT_NE(vap, nullptr);
        // Null slots mean free: add() searches for them and TearDown skips them. The clearing
        // comes before the lock is made, as it would otherwise wipe the lock.
        std::memset(&table, 0, sizeof table);
        qfw_os_spinlock_init(&table.lock);
    }
    void TearDown() override
    {
        for (wlan_btamp_conn_sm *&sm : table.slots) {
            if (!sm)
                continue;
            // The result is ignored because a test may leave a machine that never started or has
            // already stopped, and stop then answers WLAN_BTAMP_E_STATE.
            wlan_btamp_conn_sm_stop(sm, 2);
            pass();
            // sm is a reference to the slot, so the pointer is copied before the slot is cleared;
            // otherwise null would be deleted.
            wlan_btamp_conn_sm *m = sm;
            sm = nullptr;
            wlan_btamp_conn_sm_delete(m);
        }
        pass();
        // The machines were created with this table, so its lock goes only after the last of them
        // is deleted.
        qfw_os_lock_destroy(&table.lock);
        VapTest::TearDown();
    }

    static void on_report(wlan_btamp_conn_sm *sm, const UCHAR *, PVOID arg, wlan_btamp_conn_report r)
    {
        static_cast<AmpLinkTest *>(arg)->seen.push_back({sm, r});
    }

    wlan_btamp_conn_sm *add(const UCHAR *peer, bool initiator)
    {
        wlan_btamp_conn_sm *sm = wlan_btamp_conn_sm_create(vap, &table, peer, initiator);
        if (!sm)
            return nullptr;
        // Set before the caller can start the machine, so that no report is missed.
        wlan_btamp_conn_sm_set_callback(sm, this, on_report);
        for (wlan_btamp_conn_sm *&slot : table.slots)
            if (!slot) {
                slot = sm;
                break;
            }
        return sm;
    }
    // Empties the slot before deleting, so TearDown does not stop and delete the same machine
    // again. The callers bring the machine to its stopped state first.
    void remove(wlan_btamp_conn_sm *sm)
    {
        for (wlan_btamp_conn_sm *&slot : table.slots)
            if (slot == sm)
                slot = nullptr;
        wlan_btamp_conn_sm_delete(sm);
    }
    // A peer without a node counts as not authorised. The lookup's reference is given back only
    // after the flags are read, since the node may go with it.
    bool authorized(const UCHAR *peer)
    {
        ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, peer);
        if (!ni)
            return false;
        const bool on = wlan_node_flags(ni) & IEEE80211_NODE_AUTH;
        ieee80211_free_node(ni);
        return on;
    }
    void peer_authenticates(const UCHAR *peer, USHORT status = 0)
    {
        ieee80211_mlme_deliver_mac_code(vap, IEEE80211_MLME_SLOT_AUTH_INDICATION, peer, status);
        pass();
    }
    void peer_associates(const UCHAR *peer, USHORT status = 0)
    {
        ieee80211_mlme_deliver_assoc_ind(vap, IEEE80211_MLME_SLOT_ASSOC_INDICATION, peer, status, nullptr, nullptr);
        pass();
    }
    // Folds each report into code * 100 + detail, in order of arrival. A connected link reports
    // code 1, detail 0, which gives 100; a stop of kind 6 reports code 3, detail 6, which gives
    // 306. The two parts stay readable while the detail is below 100.
    std::vector<ULONG> codes() const
    {
        std::vector<ULONG> out;
        for (const Seen &s : seen)
            out.push_back(s.report.code * 100 + s.report.detail);
        return out;
    }

    ieee80211vap *vap = nullptr;
    wlan_btamp_conn_table table;
    std::vector<Seen> seen;
};

TEST_F(AmpLinkTest, ResponderComesUpWhenThePeerAuthenticatesAndAssociates)
{
    wlan_btamp_conn_sm *sm = add(kPeer, false);
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(wlan_btamp_conn_sm_start(sm), STATUS_SUCCESS);
    pass();
    EXPECT_EQ(wlan_btamp_conn_sm_state(sm), WLAN_BTAMP_STATE_AUTH);
    peer_authenticates(kPeer);
    EXPECT_EQ(wlan_btamp_conn_sm_state(sm), WLAN_BTAMP_STATE_ASSOC);
    peer_associates(kPeer);
    EXPECT_EQ(wlan_btamp_conn_sm_state(sm), WLAN_BTAMP_STATE_CONNECTED);
    EXPECT_EQ(codes(), std::vector<ULONG>{100});
    EXPECT_TRUE(authorized(kPeer));
    EXPECT_FALSE(wlan_btamp_conn_sm_is_stopped(sm));

    // Stopping a connected link ends it with the stop kind and takes the
    // peer's authorisation back.
    ASSERT_EQ(wlan_btamp_conn_sm_stop(sm, 6), STATUS_SUCCESS);
    pass();
    EXPECT_EQ(codes(), (std::vector<ULONG>{100, 306}));
    EXPECT_TRUE(wlan_btamp_conn_sm_is_stopped(sm));
    EXPECT_FALSE(authorized(kPeer));
}

// The association indication carries the link's decision into the peer's
// node, which the MLME's answer reads: undecided, the peer is refused.
TEST_F(AmpLinkTest, AssociationDecisionReachesThePeersNode)
{
    wlan_btamp_conn_sm *sm = add(kPeer, false);
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(wlan_btamp_conn_sm_start(sm), STATUS_SUCCESS);
    pass();
    peer_authenticates(kPeer);
    // The reference is held across the indication, so ni can still be read when the call returns.
    ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, kPeer);
    ASSERT_NE(ni, nullptr);
    ni->assoc_status = 1; // undecided: the MLME's failure status
    // Delivered directly because peer_associates() also calls pass(). The next check must see what
    // the call itself wrote, before the machine has had its turn.
    ieee80211_mlme_deliver_assoc_ind(vap, IEEE80211_MLME_SLOT_ASSOC_INDICATION, kPeer, 0, nullptr, nullptr);
    EXPECT_EQ(ni->assoc_status, 0) << "the decision must be in place when the indication returns";
    ieee80211_free_node(ni);
    pass();
    EXPECT_EQ(wlan_btamp_conn_sm_state(sm), WLAN_BTAMP_STATE_CONNECTED);
}

TEST_F(AmpLinkTest, OutcomesWhileConnecting)
{
    struct Case {
        const char *name;
        bool initiator;
        std::vector<std::pair<int, int>> steps; // (slot or -1 for a clock step, value)
        std::vector<ULONG> want;
        UCHAR attempts;
    };
    const int kAuthDone = IEEE80211_MLME_SLOT_AUTH_COMPLETE, kJoin = IEEE80211_MLME_SLOT_JOIN_COMPLETE;
    const int kAuthInd = IEEE80211_MLME_SLOT_AUTH_INDICATION, kDeauth = IEEE80211_MLME_SLOT_DEAUTH_INDICATION;
    const int kAssocInd = IEEE80211_MLME_SLOT_ASSOC_INDICATION;
    // Wanted values are those of codes(): 201 is a failure by time-out, 200 a refusal, 303 an end
    // by deauthentication. In the joining case the clock steps 8999 + 1 reach the same 9000 that
    // the silent responder waits in one step.
    const Case cases[] = {
        {"authentication times out three times", true, {{kJoin, 0}, {kAuthDone, 16}, {kAuthDone, 16}, {kAuthDone, 16}},
         {201}, 0},
        {"authentication refused", true, {{kJoin, 0}, {kAuthDone, 1}}, {200}, 0},
        {"the peer refuses association", false, {{kAuthInd, 0}, {kAssocInd, 17}}, {200}, 0},
        {"a deauthentication while joining is not handled: the join times out", true,
         {{kDeauth, 0}, {-1, 8999}, {-1, 1}}, {201}, 0},
        {"deauthenticated while authenticating", false, {{kDeauth, 3}}, {303}, 0},
        {"a responder whose peer never comes fails after the link time-out", false, {{-1, 9000}}, {201}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so an earlier case's reports would otherwise show up in
        // this one's codes().
        seen.clear();
        wlan_btamp_conn_sm *sm = add(kPeer, c.initiator);
        ASSERT_NE(sm, nullptr);
        ASSERT_EQ(wlan_btamp_conn_sm_start(sm), STATUS_SUCCESS);
        pass();
        for (auto [slot, value] : c.steps) {
            // The slot decides the call, since the events carry different arguments: a peer with a
            // 16-bit code, a peer with association data, or a bare status for the join and
            // authentication completions, which name no peer.
            if (slot < 0)
                pass(static_cast<ULONGLONG>(value));
            else if (slot == kAuthInd || slot == kDeauth)
                ieee80211_mlme_deliver_mac_code(vap, slot, kPeer, static_cast<USHORT>(value));
            else if (slot == kAssocInd)
                ieee80211_mlme_deliver_assoc_ind(vap, slot, kPeer, static_cast<USHORT>(value), nullptr, nullptr);
            else
                ieee80211_mlme_deliver_status(vap, slot, value);
            // Runs after every step, so the machine deals with one completion before the next
            // arrives, as the three time-outs in a row need.
            pass();
        }
        EXPECT_EQ(codes(), c.want);
        EXPECT_EQ(wlan_btamp_conn_sm_state(sm), WLAN_BTAMP_STATE_IDLE);
        EXPECT_TRUE(wlan_btamp_conn_sm_is_stopped(sm));
        // The failed machine is already stopped without a stop request, so it can be deleted at
        // once. The next case uses the same peer address.
        remove(sm);
    }
}

TEST_F(AmpLinkTest, StartAndStopChecks)
{
    EXPECT_EQ(wlan_btamp_conn_sm_start(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wlan_btamp_conn_sm_stop(nullptr, 2), STATUS_INVALID_PARAMETER);
    wlan_btamp_conn_sm *sm = add(kPeer, false);
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(wlan_btamp_conn_sm_stop(sm, 2), WLAN_BTAMP_E_STATE); // not started
    ASSERT_EQ(wlan_btamp_conn_sm_start(sm), STATUS_SUCCESS);
    // Refused although pass() has not run yet: the first start takes effect on the caller's side.
    // The repeated stop below is refused in the same way.
    EXPECT_EQ(wlan_btamp_conn_sm_start(sm), WLAN_BTAMP_E_STATE);
    pass();
    ASSERT_EQ(wlan_btamp_conn_sm_stop(sm, 2), STATUS_SUCCESS);
    EXPECT_EQ(wlan_btamp_conn_sm_stop(sm, 2), WLAN_BTAMP_E_STATE);
    pass();
    EXPECT_EQ(codes(), std::vector<ULONG>{302});
    // A stopped machine cannot start again.
    EXPECT_EQ(wlan_btamp_conn_sm_start(sm), STATUS_INVALID_PARAMETER);
}

TEST_F(AmpLinkTest, InitiatorNodeNamesThePeersNetwork)
{
    wlan_btamp_conn_sm *sm = add(kPeer, true);
    ASSERT_NE(sm, nullptr);
    // The machine has not been started, so the node found here comes from its creation.
    ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, kPeer);
    ASSERT_NE(ni, nullptr);
    // The name is "AMP-" and the address in lower-case hex, 4 + 17 = 21 characters. It is built
    // from esslen, not from a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ni->essid), ni->esslen), "AMP-02-00-00-b7-00-01");
    EXPECT_EQ(0, std::memcmp(ni->bssid, kPeer, 6));
    ieee80211_free_node(ni);
}

// Every machine of the table shares one handler registration on the vap:
// deleting one must leave the others hearing their events.
TEST_F(AmpLinkTest, DeletingOneLinkLeavesTheOthersHearing)
{
    wlan_btamp_conn_sm *first = add(kPeer, false);
    wlan_btamp_conn_sm *second = add(kPeer2, false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(wlan_btamp_conn_sm_start(first), STATUS_SUCCESS);
    ASSERT_EQ(wlan_btamp_conn_sm_start(second), STATUS_SUCCESS);
    pass();
    ASSERT_EQ(wlan_btamp_conn_sm_stop(first, 2), STATUS_SUCCESS);
    pass();
    remove(first);
    peer_authenticates(kPeer2);
    peer_associates(kPeer2);
    EXPECT_EQ(wlan_btamp_conn_sm_state(second), WLAN_BTAMP_STATE_CONNECTED);
    // 302 is the first link's stop of kind 2, and 100 the second link coming up after the first
    // was deleted.
    EXPECT_EQ(codes(), (std::vector<ULONG>{302, 100}));
}

// A stopping machine takes no more events from the upper MAC.
TEST_F(AmpLinkTest, StoppingLinkIgnoresIndications)
{
    wlan_btamp_conn_sm *sm = add(kPeer, false);
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(wlan_btamp_conn_sm_start(sm), STATUS_SUCCESS);
    pass();
    ASSERT_EQ(wlan_btamp_conn_sm_stop(sm, 2), STATUS_SUCCESS);
    // No pass() since the stop, so the indication meets a machine that is stopping but has not
    // finished.
    ieee80211_mlme_deliver_mac_code(vap, IEEE80211_MLME_SLOT_AUTH_INDICATION, kPeer, 0);
    pass();
    EXPECT_EQ(codes(), std::vector<ULONG>{302});
    EXPECT_EQ(wlan_btamp_conn_sm_state(sm), WLAN_BTAMP_STATE_IDLE);
}

// A link that has not stopped is never let go: the wait for it goes on
// well past the 100 ms it once had, and ends when the link stops.
TEST_F(AmpLinkTest, WaitForALinkGoesOnUntilItHasStopped)
{
    wlan_btamp_conn_sm *sm = add(kPeer, false);
    ASSERT_NE(sm, nullptr);
    ASSERT_EQ(wlan_btamp_conn_sm_start(sm), STATUS_SUCCESS);
    pass();
    // Atomic because the waiter thread sets it while the test thread polls it.
    std::atomic<bool> done{false};
    // The clock moves on by itself while every thread waits: the waiter's
    // 10 ms steps run without the test stepping them.
    struct AutoAdvance {
        AutoAdvance() { plat_clock_set_auto_advance(true); }
        // Done in a destructor so that the clock is also put back when a failed assertion leaves
        // the test early.
        ~AutoAdvance() { plat_clock_set_auto_advance(false); }
    } autoAdvance;
    std::thread waiter([&] {
        plat_thread_name("link-wait");
        Amp11WaitLinkStopped(sm, "test");
        done = true;
    });
    // False means the full 500 went by without the waiter finishing, which is the wanted result
    // here.
    EXPECT_FALSE(plat_wait_until([&] { return done.load(); }, 500, "a link wait that must go on"))
        << "the wait gave up on a link that had not stopped";
    ASSERT_EQ(wlan_btamp_conn_sm_stop(sm, 2), STATUS_SUCCESS);
    pass();
    EXPECT_TRUE(wlan_btamp_conn_sm_is_stopped(sm));
    EXPECT_TRUE(plat_wait_until([&] { return done.load(); }, 100, "the link wait's end"));
    // Joined before the test returns: the thread uses sm, which TearDown deletes, and done, which
    // lives on this stack.
    plat_thread_join(waiter);
    EXPECT_EQ(codes(), std::vector<ULONG>{302});
}

} // namespace
