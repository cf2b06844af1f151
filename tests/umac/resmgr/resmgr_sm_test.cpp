// The "ResMgr" machine in single-channel operation: each row brings the
// machine to a state, applies a request or vap event, and checks the state
// reached, the device calls made and the notifications sent, in order.
#include "tests/umac/resmgr/resmgr_fixture.h"

namespace resmgr_sm_test {

using Log = std::vector<std::string>;
using Step = void (*)(ResmgrTest &t);

constexpr UCHAR IDLE = IEEE80211_RESMGR_STATE_IDLE;
constexpr UCHAR VAPPRESTART = IEEE80211_RESMGR_STATE_VAPPRESTART;
constexpr UCHAR VAPSTARTING = IEEE80211_RESMGR_STATE_VAPSTARTING;
constexpr UCHAR BSSCHAN = IEEE80211_RESMGR_STATE_BSSCHAN;
constexpr UCHAR CANPAUSE = IEEE80211_RESMGR_STATE_CANPAUSE;
constexpr UCHAR PAUSING = IEEE80211_RESMGR_STATE_PAUSING;
constexpr UCHAR OFFCHAN = IEEE80211_RESMGR_STATE_OFFCHAN;
constexpr UCHAR RESUMING = IEEE80211_RESMGR_STATE_RESUMING;
constexpr ULONG AP = IEEE80211_M_HOSTAP;
constexpr ULONG STA = IEEE80211_M_STA;
constexpr ULONG AMP = IEEE80211_M_BTAMP;

const Log kOffchan = {"antdiv hold", "scan start", "chan 2462", "OFFCHAN_SWITCH_COMPLETE/0"};
const Log kHome6 = {"scan end", "chan 2437", "antdiv release", "BSSCHAN_SWITCH_COMPLETE/0"};

Log cat(Log a, const Log &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void offchan(ResmgrTest &t, USHORT maxWait = 20)
{
    ieee80211_resmgr_request_offchan(t.rm, t.chan(11), 0, maxWait, 50);
    t.settle();
}
void bsschan(ResmgrTest &t)
{
    ieee80211_resmgr_request_bsschan(t.rm);
    t.settle();
}
// A running vap on channel 6 that is never idle: an off-channel request
// waits in CANPAUSE.
void busy_in_canpause(ResmgrTest &t)
{
    t.bring_up(t.make(AMP), t.chan(6));
    t.keep_busy(t.named[0]);
    offchan(t, 0);
    t.take_log();
}
// A station on channel 6 whose forced sleep has not completed: PAUSING.
void sta_pausing(ResmgrTest &t)
{
    t.bring_up(t.make(STA), t.chan(6));
    offchan(t);
    t.take_log();
}

struct Row {
    const char *what;
    Step arrange;
    Step act;
    UCHAR want_state;
    Log want_log;
};

const Row kRows[] = {
    {"IDLE: a vap start sets its channel and is granted",
     [](ResmgrTest &t) { t.make(STA); },
     [](ResmgrTest &t) { t.start(t.named[0], t.chan(6)); },
     VAPSTARTING, {"chan 2437", "VAP_START_COMPLETE/0 v0"}},
    {"VAPSTARTING: the vap runs",
     [](ResmgrTest &t) {
         t.start(t.make(STA), t.chan(6));
         t.settle();
         t.take_log();
     },
     [](ResmgrTest &t) { t.vap_event(t.named[0], 0); },
     BSSCHAN, {}},
    {"BSSCHAN: off-channel with idle vaps pauses them and leaves",
     [](ResmgrTest &t) { t.bring_up(t.make(AP), t.chan(6)); },
     [](ResmgrTest &t) { offchan(t); },
     OFFCHAN, kOffchan},
    {"OFFCHAN: the BSS-channel request returns and wakes the vaps",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AP), t.chan(6));
         offchan(t);
         t.take_log();
     },
     bsschan, BSSCHAN, kHome6},
    // A vap other than a station joins the current frequency; at its own
    // width when that is wider, which widens the radio too.
    {"BSSCHAN: an access point starting elsewhere joins the station's frequency",
     [](ResmgrTest &t) {
         t.bring_up(t.make(STA), t.chan(1));
         t.make(AP);
     },
     [](ResmgrTest &t) {
         t.start(t.named[1], t.chan(6, true));
         t.settle();
         EXPECT_EQ(ieee80211_resmgr_vap_priv_of(t.named[1])->rv_chan, t.chan(1, true));
         EXPECT_EQ(t.device()->ic_curchan, t.chan(1, true));
     },
     VAPSTARTING, {"chan 2412", "VAP_START_COMPLETE/0 v1"}},
    {"BSSCHAN: a BSS-channel request is answered at once",
     [](ResmgrTest &t) { t.bring_up(t.make(AP), t.chan(6)); },
     bsschan, BSSCHAN, {"BSSCHAN_SWITCH_COMPLETE/0"}},
    {"BSSCHAN: one active vap switches channel in place",
     [](ResmgrTest &t) { t.bring_up(t.make(AMP), t.chan(6)); },
     [](ResmgrTest &t) { ieee80211_resmgr_request_chanswitch(t.rm, t.named[0], t.chan(11), 0); },
     BSSCHAN, {"chan 2462", "CHAN_SWITCH_COMPLETE/0 v0"}},
    {"BSSCHAN: the in-place switch reports the set-channel result",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AMP), t.chan(6));
         t.set_channel_rc = 5;
     },
     [](ResmgrTest &t) { ieee80211_resmgr_request_chanswitch(t.rm, t.named[0], t.chan(11), 0); },
     BSSCHAN, {"chan 2462", "CHAN_SWITCH_COMPLETE/5 v0"}},
    {"BSSCHAN: the last vap stops",
     [](ResmgrTest &t) { t.bring_up(t.make(AP), t.chan(6)); },
     [](ResmgrTest &t) { t.vap_event(t.named[0], 4); },
     IDLE, {}},
    // A retune the radio does not make is reported as failed, never as the
    // channel reached; the paused vaps wake only where the radio is.
    {"BSSCHAN: a visit the radio does not reach fails and the vaps come back",
     [](ResmgrTest &t) { t.bring_up(t.make(AP), t.chan(6)); },
     [](ResmgrTest &t) {
         t.failing_freq = 2462;
         t.set_channel_rc = 5;
         offchan(t);
     },
     BSSCHAN, cat({"antdiv hold", "scan start", "chan 2462", "OFFCHAN_SWITCH_COMPLETE/5"}, kHome6)},
    {"OFFCHAN: a return that does not get home leaves the vaps paused; the next request tries again",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AP), t.chan(6));
         offchan(t);
         t.take_log();
     },
     [](ResmgrTest &t) {
         t.failing_freq = 2437;
         t.set_channel_rc = 5;
         bsschan(t);
         EXPECT_EQ(t.state(), RESUMING);
         EXPECT_EQ(t.vstate(t.named[0]), IEEE80211_RESMGR_VAP_PAUSED) << "woken away from home";
         t.set_channel_rc = 0;
         bsschan(t);
     },
     BSSCHAN, {"scan end", "chan 2437", "antdiv release", "BSSCHAN_SWITCH_COMPLETE/5", "chan 2437",
               "BSSCHAN_SWITCH_COMPLETE/0"}},
    // Nobody need ask again: the paused vaps are not left on the foreign
    // channel for good. A retry that fails is not reported; the arrival is.
    {"RESUMING: a return that does not get home is tried again after the back-off until it does",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AP), t.chan(6));
         offchan(t);
         t.failing_freq = 2437;
         t.set_channel_rc = 5;
         bsschan(t);
         ASSERT_EQ(t.state(), RESUMING);
         t.take_log();
     },
     [](ResmgrTest &t) {
         t.wait_ms(49);
         EXPECT_EQ(t.log, Log{}) << "tried again before the back-off";
         t.wait_ms(1);
         EXPECT_EQ(t.log, Log{"chan 2437"});
         EXPECT_EQ(t.vstate(t.named[0]), IEEE80211_RESMGR_VAP_PAUSED);
         t.set_channel_rc = 0;
         t.wait_ms(100);
     },
     BSSCHAN, {"chan 2437", "chan 2437", "BSSCHAN_SWITCH_COMPLETE/0"}},
    {"IDLE: a return that does not get there is reported failed",
     [](ResmgrTest &t) { offchan(t); },
     [](ResmgrTest &t) {
         t.failing_freq = 2412;
         t.set_channel_rc = 5;
         t.post(IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST);
     },
     IDLE, {"chan 2412", "BSSCHAN_SWITCH_COMPLETE/5"}},
    {"IDLE: off-channel goes at once; the BSS-channel request only returns",
     [](ResmgrTest &) {},
     [](ResmgrTest &t) {
         offchan(t);
         t.post(IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST);
     },
     IDLE, cat(kOffchan, {"chan 2412", "BSSCHAN_SWITCH_COMPLETE/0"})},
    // Requests a state has no use for are answered, never lost.
    {"IDLE: a channel switch with no running vap is answered",
     [](ResmgrTest &t) { t.make(STA); },
     [](ResmgrTest &t) { ieee80211_resmgr_request_chanswitch(t.rm, t.named[0], t.chan(11), 0); },
     IDLE, {"CHAN_SWITCH_COMPLETE/3FFFFFFF v0"}},
    {"BSSCHAN: a channel switch with no active vap is answered",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AMP), t.chan(6));
         ieee80211_resmgr_vap_priv_of(t.named[0])->rv_state = IEEE80211_RESMGR_VAP_PAUSED;
     },
     [](ResmgrTest &t) { ieee80211_resmgr_request_chanswitch(t.rm, t.named[0], t.chan(11), 0); },
     BSSCHAN, {"CHAN_SWITCH_COMPLETE/3FFFFFFF v0"}},
    // A vap that cannot even begin its forced sleep reports nothing later:
    // the machine counts it as a failed pause.
    {"PAUSING: a vap whose sleep cannot start fails the visit",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AMP), t.chan(6));
         t.named[0]->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
     },
     [](ResmgrTest &t) { offchan(t); },
     BSSCHAN, {"OFFCHAN_SWITCH_COMPLETE/3FFFFFFF"}},
    {"CANPAUSE: a second off-channel request is answered",
     busy_in_canpause, [](ResmgrTest &t) { offchan(t); },
     CANPAUSE, {"OFFCHAN_SWITCH_COMPLETE/3FFFFFFF"}},
    {"CANPAUSE: the last vap stops, the radio goes to the foreign channel",
     busy_in_canpause,
     [](ResmgrTest &t) { t.vap_event(t.named[0], 4); },
     IDLE, kOffchan},
    {"CANPAUSE: the BSS-channel request ends the attempt",
     busy_in_canpause, bsschan, BSSCHAN, {"BSSCHAN_SWITCH_COMPLETE/0"}},
    {"CANPAUSE: a vap start ends the attempt and is carried out",
     [](ResmgrTest &t) {
         busy_in_canpause(t);
         t.make(AMP);
     },
     [](ResmgrTest &t) { t.start(t.named[1], t.chan(6)); },
     VAPSTARTING, {"OFFCHAN_SWITCH_COMPLETE/3FDCDFFF", "VAP_START_COMPLETE/0 v1"}},
    {"CANPAUSE: a channel switch of the one active vap ends the attempt",
     busy_in_canpause,
     [](ResmgrTest &t) { ieee80211_resmgr_request_chanswitch(t.rm, t.named[0], t.chan(1), 0); },
     BSSCHAN, {"OFFCHAN_SWITCH_COMPLETE/3FDCDFFF", "chan 2412", "CHAN_SWITCH_COMPLETE/0 v0"}},
    {"PAUSING: a BSS-channel request waits for the pauses, then returns",
     sta_pausing,
     [](ResmgrTest &t) {
         bsschan(t);
         EXPECT_EQ(t.state(), PAUSING);
         EXPECT_TRUE(t.log.empty());
         t.vap_event(t.named[0], 5);
         t.settle();
         EXPECT_EQ(t.state(), RESUMING);
         t.vap_event(t.named[0], 7);
     },
     BSSCHAN, kHome6},
    {"PAUSING: a vap that cannot pause fails the visit",
     sta_pausing,
     [](ResmgrTest &t) { t.vap_event(t.named[0], 6); },
     BSSCHAN, {"OFFCHAN_SWITCH_COMPLETE/3FFFFFFF"}},
    {"PAUSING: the last vap stops, the radio goes to the foreign channel",
     sta_pausing,
     [](ResmgrTest &t) { t.vap_event(t.named[0], 4); },
     IDLE, kOffchan},
    {"OFFCHAN: a vap start aborts the visit and runs back home",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AP), t.chan(6));
         offchan(t);
         t.make(AP);
         t.take_log();
     },
     [](ResmgrTest &t) { t.start(t.named[1], t.chan(6)); },
     VAPSTARTING, cat(cat({"OFFCHAN_ABORTED/0"}, kHome6), {"VAP_START_COMPLETE/0 v1"})},
    {"OFFCHAN: the last vap stops, the radio stays",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AP), t.chan(6));
         offchan(t);
         t.take_log();
     },
     [](ResmgrTest &t) { t.vap_event(t.named[0], 4); },
     IDLE, {}},
    // An off-channel request while returning is kept and carried out once
    // home, never swallowed.
    {"RESUMING: an off-channel request is carried out after the return",
     [](ResmgrTest &t) {
         sta_pausing(t);
         t.vap_event(t.named[0], 5);
         t.settle();
         bsschan(t);
         EXPECT_EQ(t.state(), RESUMING);
         t.take_log();
     },
     [](ResmgrTest &t) {
         offchan(t);
         t.vap_event(t.named[0], 7);
         t.settle();
         t.vap_event(t.named[0], 5);
     },
     OFFCHAN, cat({"BSSCHAN_SWITCH_COMPLETE/0"}, kOffchan)},
    // A vap woken meanwhile by someone else reports no wake later: the
    // return does not wait for it.
    {"RESUMING: a vap already awake does not hold the return",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AMP), t.chan(6));
         offchan(t);
         ieee80211_vap_force_wake(t.named[0]);
         t.settle();
         t.take_log();
     },
     bsschan, BSSCHAN, kHome6},
    {"CHANSWITCH: a station follows its AP while another vap shares the channel",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AMP), t.chan(6));
         t.bring_up(t.make(STA), t.chan(6));
     },
     [](ResmgrTest &t) {
         ieee80211_resmgr_request_chanswitch(t.rm, t.named[1], t.chan(11), 0);
         t.settle();
         EXPECT_EQ(t.state(), IEEE80211_RESMGR_STATE_CHANSWITCH);
         t.vap_event(t.named[0], 9); // the shared vap is in standby
         t.settle();
         EXPECT_EQ(ieee80211_resmgr_vap_priv_of(t.named[0])->rv_chan, t.chan(11)) << "moved with the station";
         t.vap_event(t.named[0], 10); // and runs again on the new channel
     },
     BSSCHAN, {"chan 2462", "CHAN_SWITCH_COMPLETE/0 v1"}},
    {"VAPPRESTART: a station starting elsewhere puts the running vaps in standby",
     [](ResmgrTest &t) {
         t.bring_up(t.make(AMP), t.chan(1));
         t.make(STA);
     },
     [](ResmgrTest &t) {
         t.start(t.named[1], t.chan(6));
         t.settle();
         EXPECT_EQ(t.state(), VAPPRESTART);
         t.vap_event(t.named[0], 9);
         t.settle();
         EXPECT_EQ(t.state(), VAPSTARTING);
         t.vap_event(t.named[1], 0); // the station runs: the paused vap restarts on its channel
         t.settle();
         EXPECT_EQ(t.state(), VAPSTARTING);
         t.vap_event(t.named[0], 10);
     },
     BSSCHAN, {"chan 2437", "VAP_START_COMPLETE/0 v1"}},
    // With the announce setting the running access point announces the
    // switch, and the machine goes on once it is sent.
    {"VAPPRESTART: the announcement setting does not wait forever",
     [](ResmgrTest &t) {
         t.device()->ic_vap_change_mode = 3;
         t.bring_up(t.make(AP), t.chan(1));
         t.make(STA);
     },
     [](ResmgrTest &t) { t.start(t.named[1], t.chan(6)); },
     VAPSTARTING, {"chan 2437", "VAP_START_COMPLETE/0 v1"}},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

class ResmgrSmTest : public ResmgrTest, public testing::WithParamInterface<Row> {};

TEST_P(ResmgrSmTest, Transition)
{
    const Row &r = GetParam();
    r.arrange(*this);
    settle();
    take_log();
    r.act(*this);
    settle();
    EXPECT_EQ(state(), r.want_state);
    EXPECT_EQ(take_log(), r.want_log);
    // Polling for idle vaps runs only in CANPAUSE.
    if (state() != CANPAUSE) {
        EXPECT_EQ(rm->rm_canpause_timer.state, OS_TIMER_IDLE);
    }
}

INSTANTIATE_TEST_SUITE_P(SingleChannel, ResmgrSmTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &i) { return "row" + std::to_string(i.index); });

// CANPAUSE polls every 20 ms while a vap is busy and gives up when the
// maximum wait (at least the device minimum) is spent; 0 waits for ever.
TEST_F(ResmgrTest, CanPauseCountdown)
{
    struct {
        USHORT max_wait;
        USHORT min_wait;
        int leaves_at; // ms after the request; -1 not within 300 ms
    } cases[] = {
        {0, 0, -1}, {20, 0, 20}, {40, 0, 40}, {20, 220, 220},
        // Not multiples of 20: never below 0, never "no limit".
        {30, 0, 40}, {21, 0, 20}, {41, 0, 40},
    };
    ieee80211vap *v = make(AP);
    bring_up(v, chan(6));
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_wait << "/" << c.min_wait);
        keep_busy(v);
        ic->ic_min_offchan_wait = c.min_wait;
        ieee80211_resmgr_request_offchan(rm, chan(11), 0, c.max_wait, 50);
        settle();
        int left = state() == CANPAUSE ? -1 : 0;
        for (int ms = 1; ms <= 300 && left < 0; ++ms) {
            wait_ms(1);
            if (state() != CANPAUSE)
                left = ms;
        }
        EXPECT_EQ(left, c.leaves_at);
        if (left < 0) {
            EXPECT_EQ(rm->rm_canpause_wait, 1u);
            bsschan(*this);
        } else {
            EXPECT_EQ(state(), OFFCHAN) << "the busy vap was paused all the same";
            bsschan(*this);
        }
        EXPECT_EQ(state(), BSSCHAN);
        take_log();
    }
    // All vaps idle: the first poll goes on at once.
    v->vap_state_flags &= ~IEEE80211_VAP_READY;
    offchan(*this, 0);
    EXPECT_EQ(state(), OFFCHAN);
}

// Admission: no ad hoc vap beside a station or access point, at most one ad
// hoc vap, one station frequency at a time; refused starts leave the vap
// IDLE.
TEST_F(ResmgrTest, AdmissionRefusals)
{
    struct {
        const char *what;
        ULONG running;
        UCHAR running_chan;
        ULONG starting;
        bool in_canpause;
        Log want;
    } cases[] = {
        {"station on another frequency", STA, 1, STA, false, {"VAP_START_COMPLETE/2 v1"}},
        {"station on another frequency while an off-channel visit waits", STA, 1, STA, true,
         {"OFFCHAN_SWITCH_COMPLETE/3FDCDFFF", "VAP_START_COMPLETE/3FFFFFF3 v1"}},
        {"ad hoc beside a station", STA, 1, IEEE80211_M_IBSS, false, {"VAP_START_COMPLETE/2 v1"}},
        {"ad hoc beside an access point", AP, 1, IEEE80211_M_IBSS, false, {"VAP_START_COMPLETE/2 v1"}},
        {"second ad hoc", IEEE80211_M_IBSS, 1, IEEE80211_M_IBSS, false, {"VAP_START_COMPLETE/2 v1"}},
        {"station beside ad hoc", IEEE80211_M_IBSS, 1, STA, false, {"VAP_START_COMPLETE/2 v1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        named.clear();
        ieee80211vap *a = make(c.running);
        ieee80211vap *b = make(c.starting);
        bring_up(a, chan(c.running_chan));
        if (c.in_canpause) {
            keep_busy(a);
            offchan(*this, 0);
            ASSERT_EQ(state(), CANPAUSE);
        }
        take_log();
        start(b, chan(6));
        settle();
        EXPECT_EQ(take_log(), c.want);
        EXPECT_EQ(vstate(b), IEEE80211_RESMGR_VAP_IDLE);
        EXPECT_EQ(vstate(a), IEEE80211_RESMGR_VAP_ACTIVE);
        EXPECT_EQ(state(), BSSCHAN) << "a refused start ends an off-channel attempt too";
        EXPECT_EQ(rm->rm_canpause_timer.state, OS_TIMER_IDLE);
        vap_event(a, 4);
        settle();
        EXPECT_EQ(state(), IDLE);
        remove(a);
        remove(b);
        settle();
        plat_workitems_drain();
        take_log();
    }
}

// Starts in a row: a second start of the START_PENDING vap runs VAPSTARTING
// again; a start for another vap waits and is replayed in BSSCHAN; a second
// kept start for that vap is answered as dropped, not lost.
TEST_F(ResmgrTest, DeferralAndReplay)
{
    ieee80211vap *a = make(STA);
    ieee80211vap *b = make(AP);
    start(a, chan(6));
    start(a, chan(6));
    settle();
    EXPECT_EQ(take_log(), (Log{"chan 2437", "VAP_START_COMPLETE/0 v0", "VAP_START_COMPLETE/0 v0"}));
    EXPECT_EQ(state(), VAPSTARTING);
    const LONG refs = b->vap_bss->refcount;
    start(b, chan(6));
    start(b, chan(6));
    settle();
    EXPECT_EQ(take_log(), (Log{"VAP_START_COMPLETE/3FFFFFFF v1"}));
    EXPECT_EQ(ieee80211_resmgr_vap_priv_of(b)->rv_deferred_event, IEEE80211_RESMGR_EVENT_VAP_START_REQUEST);
    EXPECT_EQ(b->vap_bss->refcount, refs);
    a->vap_state_flags |= IEEE80211_VAP_RUNNING;
    vap_event(a, 0);
    settle();
    EXPECT_EQ(take_log(), (Log{"VAP_START_COMPLETE/0 v1"}));
    EXPECT_EQ(state(), VAPSTARTING);
    EXPECT_EQ(ieee80211_resmgr_vap_priv_of(b)->rv_deferred_event, 0);
    EXPECT_EQ(b->vap_bss->refcount, refs);
    // A kept off-channel request is replayed too; a second one while it is
    // kept is answered as failed.
    ieee80211_resmgr_request_offchan(rm, chan(11), 0, 20, 50);
    ieee80211_resmgr_request_offchan(rm, chan(11), 0, 20, 50);
    settle();
    EXPECT_EQ(take_log(), (Log{"OFFCHAN_SWITCH_COMPLETE/3FFFFFFF"}));
    b->vap_state_flags |= IEEE80211_VAP_RUNNING;
    vap_event(b, 0);
    settle();
    EXPECT_EQ(state(), PAUSING) << "the kept visit started; the station's sleep is pending";
}

// A vap deleted while a request is kept for it is freed, and nothing is
// left behind; the stop of a vap being deleted still reaches the machine.
TEST_F(ResmgrTest, DeletedVapWithAKeptRequestGoes)
{
    ieee80211vap *a = make(STA);
    ieee80211vap *b = make(AP);
    start(a, chan(6));
    settle();
    start(b, chan(6));
    settle();
    ASSERT_EQ(ieee80211_resmgr_vap_priv_of(b)->rv_deferred_event, IEEE80211_RESMGR_EVENT_VAP_START_REQUEST);
    const size_t freedBefore = freed_count();
    remove(b);
    settle();
    plat_workitems_drain();
    EXPECT_EQ(freed_count(), freedBefore + 1) << "the deleted vap was freed";
    a->vap_state_flags |= IEEE80211_VAP_RUNNING;
    vap_event(a, 0);
    settle();
    ASSERT_EQ(state(), BSSCHAN);
    take_log();
    a->vap_state_flags |= IEEE80211_VAP_DELETED;
    vap_event(a, 4);
    settle();
    a->vap_state_flags &= ~IEEE80211_VAP_DELETED;
    EXPECT_EQ(state(), IDLE) << "the machine heard that the last vap went";
}

} // namespace resmgr_sm_test
