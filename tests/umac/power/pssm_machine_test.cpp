// The station power-save machine on the virtual clock: the doze after
// inactivity, waking for a TIM bit by null frame or PS-Poll, the null-frame
// retries, pauses for off-channel work and their notifications, the state
// the OS reads, and the handler slots.
#include <gtest/gtest.h>
#include "tests/umac/power/pssm_fixture.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_vap.h"

namespace pssm_machine_test {

using notes_t = std::vector<std::pair<ULONG, ULONG>>;
constexpr UCHAR kNull = 0x48;
constexpr UCHAR kPsPoll = 0xA4;

class PssmMachineTest : public PssmTest {};

TEST_F(PssmMachineTest, IdleStationDozesWithAnAcknowledgedNullAndWakesForOutgoingTraffic)
{
    enable();
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
    advance(ps->inact_time - 100);
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE) << "not idle long enough";
    EXPECT_TRUE(frames.empty());
    advance(300);
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    EXPECT_EQ(count(kNull, 1), 1u) << "the doze is announced with the PM bit";
    EXPECT_EQ(sends_seen, (std::vector<LONG>{1})) << "the send path counts the frame it hands down";
    EXPECT_EQ(InterlockedOr(&ps->sends_in_progress, 0), 0);
    EXPECT_EQ(notes, (notes_t{{IEEE80211_STA_POWER_DOZING, 0}}));
    EXPECT_EQ(wlan_sta_power_get_state(vap), 2);

    touch();
    txrx(IEEE80211_VAP_OUTPUT_EVENT_DATA);
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
    EXPECT_EQ(notes, (notes_t{{IEEE80211_STA_POWER_DOZING, 0}, {IEEE80211_STA_POWER_AWAKE, 0}}));
    EXPECT_EQ(wlan_sta_power_get_state(vap), 0);
}

TEST_F(PssmMachineTest, QueuedFramesDrainBeforeTheDoze)
{
    enable();
    depth = 2;
    doze();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PENDING_TX);
    EXPECT_EQ(wlan_sta_power_get_state(vap), 1);
    EXPECT_TRUE(frames.empty());
    depth = 0;
    txrx(IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY);
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    EXPECT_EQ(count(kNull, 1), 1u);
}

// A TIM bit while dozing: woken by a PM=0 null frame, or served by PS-Poll,
// polling again while More Data says so only when asked to.
struct tim_case {
    const char *name;
    bool pollOnTim, pollMore;
    ULONG moreData; // of the frame the poll brings
    UCHAR after_tim, after_frame;
    size_t polls, wake_nulls;
};
const tim_case kTimCases[] = {
    {"wake by null frame", false, false, 0, IEEE80211_STA_PWRSAVE_STATE_ACTIVE, IEEE80211_STA_PWRSAVE_STATE_ACTIVE, 0,
     1},
    {"PS-Poll, last frame", true, false, 0, IEEE80211_STA_PWRSAVE_STATE_PSPOLL, IEEE80211_STA_PWRSAVE_STATE_SLEEP, 1,
     0},
    {"PS-Poll, more data, poll again", true, true, 1, IEEE80211_STA_PWRSAVE_STATE_PSPOLL,
     IEEE80211_STA_PWRSAVE_STATE_PSPOLL, 2, 0},
    {"PS-Poll, more data, wake", true, false, 1, IEEE80211_STA_PWRSAVE_STATE_PSPOLL, IEEE80211_STA_PWRSAVE_STATE_ACTIVE,
     1, 1},
};

TEST_F(PssmMachineTest, TimBitWakesByNullFrameOrPsPoll)
{
    for (const tim_case &c : kTimCases) {
        SCOPED_TRACE(c.name);
        ieee80211_sta_power_set_option4(ps, c.pollOnTim);
        ieee80211_sta_power_set_pspoll(ps, c.pollMore ? 0 : 1);
        touch();
        vap_event(IEEE80211_VAP_EV_UP);
        ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 1), 0);
        settle();
        doze();
        ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
        frames.clear();
        ieee80211_sta_power_event_tim(vap);
        settle();
        EXPECT_EQ(state(), c.after_tim);
        txrx(IEEE80211_VAP_INPUT_EVENT_UCAST, c.moreData);
        EXPECT_EQ(state(), c.after_frame);
        EXPECT_EQ(count(kPsPoll, 1), c.polls);
        EXPECT_EQ(count(kNull, 0), c.wake_nulls);
        // Back to a fresh run for the next row.
        ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 0), 0);
        vap_event(IEEE80211_VAP_EV_DOWN);
        ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PS_OFF);
    }
}

// Unacknowledged null frames are sent again twice; the third failure gives
// up the doze, and a pause waiting on it is reported failed.
struct null_fail_case {
    const char *name;
    int fails;
    bool pause;
    UCHAR end;
    size_t nulls;
    notes_t notes;
};
const null_fail_case kNullFailCases[] = {
    {"two failures, third acknowledged", 2, false, IEEE80211_STA_PWRSAVE_STATE_SLEEP, 3,
     {{IEEE80211_STA_POWER_DOZING, 0}}},
    {"three failures give up", 3, false, IEEE80211_STA_PWRSAVE_STATE_ACTIVE, 3, {}},
    {"three failures fail the pause", 3, true, IEEE80211_STA_PWRSAVE_STATE_ACTIVE, 3,
     {{IEEE80211_STA_POWER_PAUSE_DONE, 1}}},
};

TEST_F(PssmMachineTest, ThreeNullFrameFailuresGiveUp)
{
    for (const null_fail_case &c : kNullFailCases) {
        SCOPED_TRACE(c.name);
        enable();
        frames.clear();
        notes.clear();
        null_fails = c.fails;
        if (c.pause) {
            ASSERT_EQ(ieee80211_sta_power_pause(ps, 0), 0);
            settle();
        } else {
            doze();
        }
        for (int i = 0; i < 3; ++i)
            advance(1); // the null-failure timer
        EXPECT_EQ(state(), c.end);
        EXPECT_EQ(count(kNull, 1), c.nulls);
        EXPECT_EQ(notes, c.notes);
        EXPECT_EQ(ps->flags & IEEE80211_STA_PS_F_PAUSE, 0u);
        ASSERT_EQ(wlan_sta_power_set_sleep_mode(vap, 0), 0);
        vap_event(IEEE80211_VAP_EV_DOWN);
    }
}

TEST_F(PssmMachineTest, ScanPauseAndUnpauseNotify)
{
    enable();
    wlan_sta_power_set_pause_notif_delay(vap, 20);
    ASSERT_EQ(ieee80211_sta_power_pause(ps, 0), 0);
    settle();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PAUSE_NOTIF_DELAY);
    EXPECT_EQ(wlan_sta_power_get_state(vap), 5);
    EXPECT_EQ(count(kNull, 1), 1u) << "the access point buffers while the radio is away";
    EXPECT_TRUE(notes.empty()) << "not before the notification delay";
    advance(20);
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PAUSED);
    EXPECT_EQ(notes, (notes_t{{IEEE80211_STA_POWER_PAUSE_DONE, 0}}));

    // Idle with nothing queued: straight to SLEEP, no wake frame.
    frames.clear();
    advance(1000);
    ASSERT_EQ(ieee80211_sta_power_unpause(ps), 0);
    settle();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    EXPECT_EQ(count(kNull, 0), 0u);
    EXPECT_EQ(notes.back(), (std::pair<ULONG, ULONG>{IEEE80211_STA_POWER_UNPAUSE_DONE, 0}));

    // Recent traffic: the unpause wakes with a PM=0 null frame.
    ASSERT_EQ(ieee80211_sta_power_pause(ps, 0), 0);
    settle();
    advance(20);
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PAUSED);
    touch();
    ASSERT_EQ(ieee80211_sta_power_unpause(ps), 0);
    settle();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
    EXPECT_EQ(count(kNull, 0), 1u);
}

TEST_F(PssmMachineTest, PauseTimeoutInNullSentFailsThePause)
{
    enable();
    hold_completions = true; // the null frame is never acknowledged
    ASSERT_EQ(ieee80211_sta_power_pause(ps, 50), 0);
    settle();
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_NULL_SENT);
    EXPECT_EQ(wlan_sta_power_get_state(vap), 3);
    advance(49);
    EXPECT_TRUE(notes.empty());
    advance(1);
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
    EXPECT_EQ(notes, (notes_t{{IEEE80211_STA_POWER_PAUSE_DONE, 1}}));
}

TEST_F(PssmMachineTest, PauseAndUnpauseRefusedUntilTheVapRuns)
{
    EXPECT_EQ(ieee80211_sta_power_pause(ps, 0), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_sta_power_unpause(ps), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_sta_power_send_keepalive(ps), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_sta_power_pause(nullptr, 0), IEEE80211_E_INVAL);
    vap_event(IEEE80211_VAP_EV_UP);
    EXPECT_EQ(ieee80211_sta_power_send_keepalive(ps), 0);
    settle();
    EXPECT_EQ(count(kNull, 0), 1u) << "power save off: the keep-alive is a plain null frame";
}

TEST_F(PssmMachineTest, ForceSleepWithSleepModeZeroEndsInForcedSleep)
{
    vap_event(IEEE80211_VAP_EV_UP);
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PS_OFF);
    EXPECT_EQ(wlan_sta_power_request(vap, 1), 0);
    settle();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_FORCED_SLEEP);
    EXPECT_EQ(count(kNull, 1), 1u);
    EXPECT_NE(vap->vap_options & IEEE80211_VAP_OPT_SLEEPING, 0);
    EXPECT_EQ(wlan_sta_power_get_state(vap), 5);
    EXPECT_EQ(wlan_sta_power_request(vap, 0), 0);
    settle();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PS_OFF);
    EXPECT_EQ(count(kNull, 0), 1u);
    EXPECT_EQ(vap->vap_options & IEEE80211_VAP_OPT_SLEEPING, 0);
}

TEST_F(PssmMachineTest, RequestOnAVapThatIsNotRunningPostsNothing)
{
    vap_event(IEEE80211_VAP_EV_UP);
    vap->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
    EXPECT_EQ(wlan_sta_power_request(vap, 1), 0);
    settle();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PS_OFF);
    EXPECT_TRUE(frames.empty());
    vap->vap_state_flags |= IEEE80211_VAP_RUNNING;
}

// The state for the OS by the machine's state, enabled or not, pausing or not.
struct os_state_case {
    UCHAR state;
    bool enabled, pausing;
    int expect;
};
const os_state_case kOsStates[] = {
    {IEEE80211_STA_PWRSAVE_STATE_PS_OFF, true, false, 0},
    {IEEE80211_STA_PWRSAVE_STATE_PS_OFF, false, false, 2},
    {IEEE80211_STA_PWRSAVE_STATE_ACTIVE, true, false, 0},
    {IEEE80211_STA_PWRSAVE_STATE_ACTIVE, false, false, 2},
    {IEEE80211_STA_PWRSAVE_STATE_PENDING_TX, true, false, 1},
    {IEEE80211_STA_PWRSAVE_STATE_PENDING_TX, true, true, 3},
    {IEEE80211_STA_PWRSAVE_STATE_NULL_SENT, true, false, 1},
    {IEEE80211_STA_PWRSAVE_STATE_NULL_SENT, true, true, 3},
    {IEEE80211_STA_PWRSAVE_STATE_SLEEP, true, false, 2},
    {IEEE80211_STA_PWRSAVE_STATE_PSPOLL, true, false, 2},
    {IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT, true, true, 4},
    {IEEE80211_STA_PWRSAVE_STATE_PAUSE_NOTIF_DELAY, true, true, 5},
    {IEEE80211_STA_PWRSAVE_STATE_PAUSED, true, true, 5},
    {IEEE80211_STA_PWRSAVE_STATE_FORCED_SLEEP, true, false, 5},
};

TEST_F(PssmMachineTest, StateForTheOs)
{
    for (const os_state_case &c : kOsStates) {
        SCOPED_TRACE(testing::Message() << "state " << int(c.state) << " enabled " << c.enabled << " pausing "
                                        << c.pausing);
        ieee80211_sm_reset(ps->hsm, c.state, nullptr);
        ps->flags = (c.enabled ? ULONG{IEEE80211_STA_PS_F_ENABLED} : 0u) |
                    (c.pausing ? ULONG{IEEE80211_STA_PS_F_PAUSE} : 0u);
        EXPECT_EQ(wlan_sta_power_get_state(vap), c.expect);
    }
    ieee80211_sm_reset(ps->hsm, IEEE80211_STA_PWRSAVE_STATE_PS_OFF, nullptr);
    ps->flags = IEEE80211_STA_PS_F_NODE_PAUSE_ON;
    ieee80211vap *ap = create(IEEE80211_M_HOSTAP);
    EXPECT_EQ(wlan_sta_power_get_state(ap), 0) << "no station power save";
}

void pssm_nop(ieee80211_sta_power *, ULONG, ULONG, PVOID) {}

TEST_F(PssmMachineTest, HandlerSlots)
{
    // The vap layer, the link monitor and this test hold three slots.
    int args[10];
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(ieee80211_sta_power_register_event_handler(ps, pssm_nop, &args[i]), 0) << i;
    EXPECT_EQ(ieee80211_sta_power_register_event_handler(ps, pssm_nop, &args[0]), 0) << "the same pair again";
    EXPECT_EQ(ieee80211_sta_power_register_event_handler(ps, pssm_nop, &args[7]),
              static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(ieee80211_sta_power_unregister_event_handler(ps, pssm_nop, &args[7]), IEEE80211_E_ALREADY);
    EXPECT_EQ(ieee80211_sta_power_unregister_event_handler(ps, pssm_nop, &args[3]), 0);
    EXPECT_EQ(ieee80211_sta_power_register_event_handler(ps, pssm_nop, &args[7]), 0);
    EXPECT_EQ(ieee80211_sta_power_register_event_handler(nullptr, pssm_nop, &args[7]), IEEE80211_E_INVAL);
    EXPECT_EQ(ieee80211_sta_power_unregister_event_handler(nullptr, pssm_nop, &args[7]), IEEE80211_E_INVAL);
}

} // namespace pssm_machine_test

namespace pssm_machine_test {

// While dozing: group traffic and beacon times lift the vap's pause
// reference, the last multicast frame and a received beacon take it again;
// the misc table's transmit request wakes the station like outgoing data.
TEST_F(PssmMachineTest, DozingStationsPauseReferenceFollowsGroupTrafficAndBeacons)
{
    enable();
    doze();
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    EXPECT_EQ(ieee80211_power_vap_pause_count(vap), 1u) << "dozing holds one reference";
    const struct {
        const char *name;
        void (*hook)(ieee80211vap *);
        ULONG refs;
    } rows[] = {
        {"DTIM: awake for the multicast", ieee80211_sta_power_event_dtim, 0},
        {"last multicast: doze again", ieee80211_sta_power_event_last_mcast, 1},
        {"DTIM again", ieee80211_sta_power_event_dtim, 0},
        {"beacon received: doze again", ieee80211_sta_power_event_bcn_recvd, 1},
        {"a second beacon takes no second reference", ieee80211_sta_power_event_bcn_recvd, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        r.hook(vap);
        settle();
        EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
        EXPECT_EQ(ieee80211_power_vap_pause_count(vap), r.refs);
    }
    touch();
    ieee80211_vap_deliver_misc(vap, 11, nullptr);
    settle();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
    EXPECT_EQ(ieee80211_power_vap_pause_count(vap), 0u) << "awake: the reference is released";
}

} // namespace pssm_machine_test

namespace pssm_machine_test {

// A vap paused by its owner (a P2P client whose group owner is away) holds
// the station's frames in its access point's node until the pause ends.

// The null that announces a doze decided meanwhile waits for the vap's
// pause only: the machine's own pause of the node, held until that null is
// acknowledged, does not keep it.
TEST_F(PssmMachineTest, ADozeAnnouncedWhileTheVapIsPausedLeavesWhenThePauseEnds)
{
    enable();
    ASSERT_EQ(ieee80211_vap_pause(vap), 0);
    doze();
    ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_NULL_SENT);
    EXPECT_TRUE(frames.empty()) << "nothing leaves a paused vap";
    ASSERT_EQ(ieee80211_vap_unpause(vap), 0);
    settle();
    EXPECT_EQ(count(kNull, 1), 1u) << "the doze null stayed behind the machine's own node pause";
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    ieee80211_node_saveq_info qi{};
    ieee80211_node_saveq_get_info(vap->vap_bss, &qi);
    EXPECT_EQ(qi.mgt_count, 0u);
}

// Data the paused vap holds is traffic: the station does not announce a
// doze over it (the node's pause would then keep it until the next send),
// and dozes once it has gone out.
TEST_F(PssmMachineTest, FramesHeldForAPausedVapKeepTheStationAwake)
{
    enable();
    ASSERT_EQ(ieee80211_vap_pause(vap), 0);
    wbuf *f = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, 0);
    ASSERT_NE(f, nullptr);
    UCHAR *h = wbuf_append(f, 24 + 8);
    ASSERT_NE(h, nullptr);
    std::memset(h, 0, 24 + 8);
    h[0] = 0x08;
    h[1] = 0x01;
    ieee80211_node_saveq_queue(vap->vap_bss, f, 8);
    doze();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE) << "dozed with a frame waiting";
    EXPECT_EQ(count(kNull, 1), 0u);
    ASSERT_EQ(ieee80211_vap_unpause(vap), 0);
    settle();
    ieee80211_node_saveq_info qi{};
    ieee80211_node_saveq_get_info(vap->vap_bss, &qi);
    EXPECT_EQ(qi.data_count, 0u) << "the frame was not released with the pause";
    doze();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    EXPECT_EQ(count(kNull, 1), 1u);
}

} // namespace pssm_machine_test

namespace pssm_machine_test {

// While the glue marks the device to stay awake (its beacon timers wait for
// the access point's next beacon), an idle station announces no doze and an
// unpause wakes it; once the mark is gone it dozes as usual.
TEST_F(PssmMachineTest, TheGluesStayAwakeMarkKeepsTheStationAwake)
{
    static int mark;
    mark = 1;
    ic->ic_beacon_sync_pending = [](ieee80211com *) { return mark; };
    enable();
    doze();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_ACTIVE) << "dozed with the mark set";
    EXPECT_EQ(count(kNull, 1), 0u);
    mark = 0;
    doze();
    EXPECT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
    EXPECT_EQ(count(kNull, 1), 1u);

    // A pause and its end while idle: the mark turns the way back to SLEEP
    // into a wake.
    struct row {
        const char *name;
        int mark;
        UCHAR after;
        size_t wakeNulls;
    } rows[] = {
        {"mark clear", 0, IEEE80211_STA_PWRSAVE_STATE_SLEEP, 0},
        {"mark set", 1, IEEE80211_STA_PWRSAVE_STATE_ACTIVE, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mark = 0;
        ASSERT_EQ(ieee80211_sta_power_pause(ps, 0), 0);
        settle();
        advance(1000);
        ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_PAUSED);
        frames.clear();
        mark = r.mark;
        ASSERT_EQ(ieee80211_sta_power_unpause(ps), 0);
        settle();
        EXPECT_EQ(state(), r.after);
        EXPECT_EQ(count(kNull, 0), r.wakeNulls);
        if (r.after == IEEE80211_STA_PWRSAVE_STATE_ACTIVE) {
            mark = 0;
            doze();
            ASSERT_EQ(state(), IEEE80211_STA_PWRSAVE_STATE_SLEEP);
        }
    }
    ic->ic_beacon_sync_pending = nullptr;
}

} // namespace pssm_machine_test
