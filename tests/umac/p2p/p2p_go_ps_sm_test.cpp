// The group owner's power-save machine on the TSF the test moves: NoA
// absences, the CTWindow and opportunistic power save as vap pauses at the
// right TSF, the TBTT and beacon timeline, vap down, refused NoA sets and
// deletion while running.
#include "tests/umac/p2p/p2p_go_fixture.h"

namespace p2p_go_ps_sm_test {
using namespace p2p_go_fx;

// With the TSF at 1 000 000 µs and a 102 400 µs beacon interval, the TBTTs
// fall on multiples of 102 400: the next ones are 1 024 000 and 1 126 400.
constexpr ULONGLONG T1 = 1024000, T2 = 1126400, T3 = 1228800;

class P2pGoPsSmTest : public P2pGoTest {
protected:
    // Two associated clients, each asleep when told so.
    void clients(bool first_asleep, bool second_asleep)
    {
        for (int i = 0; i < 2; ++i) {
            if (!nodes[i])
                nodes[i] = ieee80211_tmp_node(go->vap, i ? kCli2 : kCli1);
            ASSERT_NE(nodes[i], nullptr);
        }
        go->vap->vap_sta_assoc = 2;
        ieee80211_mlme_node_pwrsave(nodes[0], first_asleep);
        ieee80211_mlme_node_pwrsave(nodes[1], second_asleep);
        settle();
    }
    void TearDown() override
    {
        // The machine reads the station counts on its own thread: what a
        // test left posted runs before they change here, and what waking
        // the clients posts runs before the count goes back.
        settle();
        for (ieee80211_node *&ni : nodes)
            if (ni) {
                ieee80211_mlme_node_pwrsave(ni, 0);
                ieee80211_free_node(ni);
                ni = nullptr;
            }
        settle();
        if (go)
            go->vap->vap_sta_assoc = 0;
        P2pGoTest::TearDown();
    }
    ieee80211_node *nodes[2] = {};
};

TEST_F(P2pGoPsSmTest, PeriodicNoaPausesTheVapFromEachStartForItsDuration)
{
    EXPECT_EQ(state(), GO_PS_INIT);
    const wlan_p2p_noa_item item = {255, 0, 10, 30}; // 30 ms, 10 ms after each TBTT
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    ASSERT_EQ(state(), GO_PS_TSF_RESYNC) << "a NoA starts the machine";
    ASSERT_NE(hw.bcn_fn, nullptr) << "beacons are followed";

    tbtt(T1);
    EXPECT_EQ(state(), GO_PS_ACTIVE);
    EXPECT_FALSE(paused());
    struct step {
        ULONGLONG tsf;
        bool paused;
        ULONG state;
    } const steps[] = {
        {T1 + 9999, false, GO_PS_ACTIVE}, {T1 + 10000, true, GO_PS_DOZE}, {T1 + 39999, true, GO_PS_DOZE},
        {T1 + 40000, false, GO_PS_ACTIVE},
    };
    for (const step &s : steps) {
        at(s.tsf);
        EXPECT_EQ(paused(), s.paused) << s.tsf;
        EXPECT_EQ(state(), s.state) << s.tsf;
    }
    // The next beacon interval repeats it.
    tbtt(T2);
    EXPECT_FALSE(paused());
    at(T2 + 10000);
    EXPECT_TRUE(paused());
    at(T2 + 40000);
    EXPECT_FALSE(paused());

    // Removing the NoA stops the machine: the vap stays unpaused.
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 0, nullptr), 0);
    settle();
    EXPECT_EQ(state(), GO_PS_INIT);
    at(T3 + 10000);
    EXPECT_FALSE(paused());
    EXPECT_EQ(hw.bcn_fn, nullptr) << "no beacon followed once stopped";
}

TEST_F(P2pGoPsSmTest, OppPsWithCtwindowDozesAfterTheWindowWhenEveryClientSleeps)
{
    clients(true, true);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_CTWINDOW, 10), 0);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_OPPPS, 1), 0);
    settle();
    ASSERT_EQ(state(), GO_PS_TSF_RESYNC);
    for (ULONGLONG t : {T1, T2, T3}) {
        tbtt(t);
        EXPECT_EQ(state(), GO_PS_CTWIN) << t;
        EXPECT_FALSE(paused()) << "present for the CTWindow after the beacon " << t;
        at(t + 10 * 1024 - 1);
        EXPECT_FALSE(paused()) << t;
        at(t + 10 * 1024);
        EXPECT_EQ(state(), GO_PS_DOZE) << t;
        EXPECT_TRUE(paused()) << "dozing until the next TBTT " << t;
    }
}

TEST_F(P2pGoPsSmTest, OppPsWaitsForTheLastClientToSleep)
{
    clients(true, false);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_CTWINDOW, 10), 0);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_OPPPS, 1), 0);
    settle();
    tbtt(T1);
    at(T1 + 10 * 1024);
    EXPECT_EQ(state(), GO_PS_OPP_PS) << "one client is awake";
    EXPECT_FALSE(paused());
    ieee80211_mlme_node_pwrsave(nodes[1], 1);
    settle();
    EXPECT_EQ(state(), GO_PS_DOZE);
    EXPECT_TRUE(paused());
    tbtt(T2);
    EXPECT_FALSE(paused()) << "awake for the beacon";
}

TEST_F(P2pGoPsSmTest, AbsenceDuringTheCtwindowDoesNotEndIt)
{
    clients(false, false);
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_CTWINDOW, 20), 0);
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    tbtt(T1);
    ASSERT_EQ(state(), GO_PS_CTWIN);
    at(T1 + 10000);
    EXPECT_EQ(state(), GO_PS_CTWIN) << "the periodic absence waits for the CTWindow";
    EXPECT_FALSE(paused());
    at(T1 + 20 * 1024);
    EXPECT_EQ(state(), GO_PS_DOZE) << "then the absence holds";
    EXPECT_TRUE(paused());
    at(T1 + 40000);
    EXPECT_EQ(state(), GO_PS_ACTIVE);
    EXPECT_FALSE(paused());
}

TEST_F(P2pGoPsSmTest, VapDownWhileDozingReturnsToInitUnpaused)
{
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    tbtt(T1);
    at(T1 + 10000);
    ASSERT_TRUE(paused());
    ieee80211_vap_event ev{1};
    ieee80211_vap_deliver_event(go->vap, &ev);
    settle();
    EXPECT_EQ(state(), GO_PS_INIT);
    EXPECT_FALSE(paused()) << "the doze's exit gives the pause back";
    EXPECT_EQ(hw.bcn_fn, nullptr);
}

// After a vap down and up the absences resume, and the beacons announce
// them again: clients must not send into them.
TEST_F(P2pGoPsSmTest, VapUpAgainAnnouncesTheAbsencesAgain)
{
    // The lower MAC's vap mask follows the vap down and up.
    static ULONG mask;
    mask = 0;
    ic->ic_vap_mask = [](ieee80211com *, ULONG type, const ULONG *m) {
        mask = type == 0 ? (mask | *m) : (mask & ~*m);
        return 0;
    };
    const ULONG bit = 1u << go->vap->vap_id;
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    bool found = false;
    attr(beacon_p2p(beacon()), 12, &found);
    ASSERT_TRUE(found) << "the beacon announces the NoA";
    ieee80211_vap_event down{1};
    ieee80211_vap_deliver_event(go->vap, &down);
    settle();
    ASSERT_EQ(state(), GO_PS_INIT);
    EXPECT_EQ(mask & bit, 0u) << "vap down clears its bit";
    attr(beacon_p2p(beacon()), 12, &found);
    EXPECT_FALSE(found) << "not announced while stopped";
    ieee80211_vap_event up{0};
    ieee80211_vap_deliver_event(go->vap, &up);
    settle();
    EXPECT_EQ(mask & bit, bit) << "vap up sets its bit";
    ASSERT_EQ(state(), GO_PS_TSF_RESYNC) << "the absences resume";
    const std::vector<UCHAR> noa = attr(beacon_p2p(beacon()), 12, &found);
    ASSERT_TRUE(found) << "the absences resumed unannounced";
    ASSERT_EQ(noa.size(), 2u + 13u);
    EXPECT_EQ(noa[2], 255u) << "the stored descriptor";
    tbtt(T1);
    at(T1 + 10000);
    EXPECT_TRUE(paused());
    ic->ic_vap_mask = nullptr;
}

// A new NoA takes effect once its NoA frame has gone out (NOA_FRAME_DONE),
// not only at the next beacon.
TEST_F(P2pGoPsSmTest, ANewNoaIsAppliedWhenItsFrameIsDone)
{
    const wlan_p2p_noa_item first = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &first), 0);
    settle();
    tbtt(T1);
    at(T1 + 50000);
    ASSERT_EQ(state(), GO_PS_ACTIVE);
    sent.clear();
    const wlan_p2p_noa_item second = {255, 0, 20, 40};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &second), 0);
    settle();
    ASSERT_EQ(p2p_actions(0).size(), 1u) << "the NoA frame";
    EXPECT_EQ(go->ps->noa_changed, 0u) << "the change waits for a beacon";
    ASSERT_EQ(go->ps->sched->count, 1u);
    EXPECT_EQ(go->ps->sched->reqs[0].duration, 40000u) << "the schedule runs the new absence";
}

// A TSF offset that changes while absences are announced changes their
// announced starts: a new NoA index tells the clients so. An unchanged
// offset, or one without descriptors, changes nothing.
TEST_F(P2pGoPsSmTest, ATsfOffsetChangeRaisesTheNoaIndex)
{
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_CTWINDOW, 10), 0);
    settle();
    const UCHAR before = go->ps->noa.index;
    tsf_offset_changed(3);
    EXPECT_EQ(go->ps->noa.index, before) << "no descriptor to move";
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    const UCHAR index = go->ps->noa.index;
    bool found = false;
    const ULONG start = le32(&attr(beacon_p2p(beacon()), 12, &found)[2 + 9]);
    ASSERT_TRUE(found);
    tsf_offset_changed(5);
    EXPECT_EQ(go->ps->noa.index, UCHAR(index + 1)) << "the announced starts moved under the same index";
    const std::vector<UCHAR> noa = attr(beacon_p2p(beacon()), 12, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(noa[0], UCHAR(index + 1));
    EXPECT_EQ(le32(&noa[2 + 9]), start + (5 - 3) * 1024) << "the start as the peers see it";
    tsf_offset_changed(5);
    EXPECT_EQ(go->ps->noa.index, UCHAR(index + 1)) << "the same offset again";
}

// An endless absence's announced start is moved onto the period grid at
// the first beacon whose TBTT lies past its deadline, not later.
TEST_F(P2pGoPsSmTest, AnEndlessAbsenceIsRebasedAtTheFirstBeaconPastItsDeadline)
{
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    tbtt(T1);
    ASSERT_EQ(state(), GO_PS_ACTIVE);
    const ULONG deadline = go->ps->rebase_deadline;
    const ULONG start = go->ps->reqs[0].start;
    const UCHAR index = go->ps->noa.index;
    // The last TBTT at or before the deadline: nothing moves.
    const ULONGLONG before = ULONGLONG{deadline} / kBintvalUs * kBintvalUs;
    tbtt(before);
    ASSERT_EQ(go->ps->last_tbtt, ULONG(before));
    EXPECT_EQ(go->ps->reqs[0].start, start);
    EXPECT_EQ(go->ps->noa.index, index);
    // The next one lies past it.
    tbtt(before + kBintvalUs);
    EXPECT_NE(go->ps->reqs[0].start, start) << "not moved at the first beacon past the deadline";
    EXPECT_EQ(go->ps->noa.index, UCHAR(index + 1));
    EXPECT_LT(go->ps->last_tbtt - go->ps->reqs[0].start, kBintvalUs) << "on the period grid behind the TBTT";
    EXPECT_EQ((go->ps->reqs[0].start - start) % kBintvalUs, 0u);
}

TEST_F(P2pGoPsSmTest, LostBeaconIsCaughtEightMillisecondsAfterTheTbtt)
{
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    at(T1);
    ASSERT_EQ(state(), GO_PS_TX_BCN);
    at(T1 + 7999);
    EXPECT_EQ(state(), GO_PS_TX_BCN);
    at(T1 + 8000);
    EXPECT_EQ(state(), GO_PS_TSF_RESYNC);
    tbtt(T2);
    EXPECT_EQ(state(), GO_PS_ACTIVE) << "back on the beacon grid";
}

TEST_F(P2pGoPsSmTest, NoaSetsThatBreakTheRulesAreRefusedAndTheOldOneStays)
{
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    const UCHAR index = go->ps->noa.index;
    sent.clear();
    struct row {
        const char *name;
        ieee80211_p2p_go_schedule_req r;
    } const rows[] = {
        {"count 2, interval equal to the duration", {0, 1, 2, 30000, 30000, 1050000}},
        {"a presence", {1, 1, 1, 30000, 0, 1050000}},
        {"interval 0, count 3", {0, 1, 3, 30000, 0, 1050000}},
        {"a bounded set past 2^31 us", {0, 1, 254, 1000, 0x01000000, 1050000}},
    };
    for (const row &r : rows) {
        EXPECT_EQ(wlan_p2p_go_ps_set_noa(go->ps, 1, &r.r), IEEE80211_E_INVAL) << r.name;
        EXPECT_EQ(go->ps->noa.index, index) << r.name;
    }
    EXPECT_TRUE(p2p_actions(0).empty()) << "nothing announced";
    const ieee80211_p2p_go_schedule_req five[5] = {};
    EXPECT_EQ(wlan_p2p_go_ps_set_noa(go->ps, 5, five), IEEE80211_E_INVAL);
}

TEST_F(P2pGoPsSmTest, DeletingWhileRunningLeavesTheVapUnpausedAndTheBeaconUnhooked)
{
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    tbtt(T1);
    at(T1 + 10000);
    ASSERT_TRUE(paused());
    ieee80211vap *vap = go->vap;
    // The vap goes with the object; what it held of the device goes too.
    wlan_p2p_GO_delete(go);
    go = nullptr;
    settle();
    EXPECT_EQ(hw.bcn_fn, nullptr);
    EXPECT_EQ(ic->ic_notify_tx_bcn->count, 0u);
    (void)vap;
    // The TSF timers went with it: moving on fires nothing.
    at(T2);
    beacon_sent();
}

} // namespace p2p_go_ps_sm_test

namespace p2p_go_ps_sm_test {

TEST_F(P2pGoPsSmTest, WithoutABeaconIntervalNoTbttTimerIsArmed)
{
    go->vap->vap_bss->intval = 0;
    go->ps->bintval_us = 0;
    ASSERT_EQ(wlan_p2p_GO_set_param(go, P2P_GO_PARAM_OPPPS, 1), 0);
    settle();
    ASSERT_EQ(state(), GO_PS_TSF_RESYNC);
    EXPECT_EQ(go->ps->timers[GO_PS_TIMER_TBTT].armed, 0u) << "a TBTT timer at the last TBTT fires for ever";
    at(T1);
    EXPECT_EQ(state(), GO_PS_TSF_RESYNC);
    // The interval the BSS gets later is taken up.
    go->vap->vap_bss->intval = 100;
    beacon_sent();
    EXPECT_EQ(go->ps->bintval_us, kBintvalUs);
    EXPECT_EQ(go->ps->timers[GO_PS_TIMER_TBTT].armed, 1u);
}

// A TBTT whose timer fires while the chip's TSF cannot be read (its
// interrupt still carries the time it fired at) keeps the beacon grid: the
// next TBTT timer is one interval on, not reckoned from the failure value.
TEST_F(P2pGoPsSmTest, ATbttWithTheTsfUnreadableKeepsTheBeaconGrid)
{
    const wlan_p2p_noa_item item = {255, 0, 10, 30};
    ASSERT_EQ(wlan_p2p_GO_set_noa(go, 1, &item), 0);
    settle();
    tbtt(T1);
    ASSERT_EQ(state(), GO_PS_ACTIVE);
    at(T1 + 40000);
    static ULONG fired_at;
    fired_at = static_cast<ULONG>(T2);
    const auto saved = ic->ic_gentimer_tsf;
    ic->ic_gentimer_tsf = [](ieee80211com *) { return fired_at; };
    hw.tsf = IEEE80211_TSF64_READ_FAILED;
    ieee80211_tsftimer_trigger_action(ic->ic_tsftimer_mgr);
    settle();
    const wlan_p2p_go_ps_timer &t = go->ps->timers[GO_PS_TIMER_TBTT];
    EXPECT_EQ(t.armed, 1u);
    EXPECT_EQ(t.timer->expiry, static_cast<ULONG>(T3)) << "the next TBTT reckoned from the failure value";
    ic->ic_gentimer_tsf = saved;
    beacon_sent();
    at(T2 + 40000);
    tbtt(T3);
    EXPECT_EQ(state(), GO_PS_ACTIVE) << "off the beacon grid";
}

} // namespace p2p_go_ps_sm_test
