// Multi-channel operation of the ResMgr machine: entry when a second
// station starts on another channel with mode 1, the switch between the
// slots, the off-channel visit as a slot, and the way back to one channel.
#include "tests/umac/offchan/offchan_fixture.h"

namespace {

class OffchanMcTest : public OffchanTest {
protected:
    bool logged(const std::string &s) const { return std::find(log.begin(), log.end(), s) != log.end(); }
    bool mc() const { return ieee80211_resmgr_is_multichan_mode(rm) != 0; }
    // v0 runs on channel 1; v1 asks to start on channel 6. With mode 1 the
    // machine turns multi-channel and waits in OC_CHANSWITCH for v0's sleep.
    void two_stations(ULONG mode)
    {
        ASSERT_EQ(ieee80211_resmgr_setmode(rm, mode), 0);
        v0 = make(IEEE80211_M_STA);
        v1 = make(IEEE80211_M_STA);
        bring_up(v0, chan(1));
        start(v1, chan(6));
        settle();
    }
    ieee80211vap *v0 = nullptr;
    ieee80211vap *v1 = nullptr;
};

TEST_F(OffchanMcTest, ModeZeroStaysSingleChannel)
{
    two_stations(IEEE80211_RESMGR_MODE_SINGLE_CHANNEL);
    EXPECT_FALSE(mc());
    EXPECT_FALSE(logged("config 2=1"));
    EXPECT_NE(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    EXPECT_EQ(sched->mode, static_cast<ULONG>(IEEE80211_RESMGR_OC_MODE_SINGLE));
    EXPECT_EQ(sched->run_state, static_cast<ULONG>(IEEE80211_RESMGR_OC_INITIAL)) << "the scheduler never ran";
    // The single-channel way: a second station on another channel is refused.
    EXPECT_TRUE(logged("VAP_START_COMPLETE/2 v1"));
}

TEST_F(OffchanMcTest, SecondStationOnAnotherChannelTurnsMultiChannel)
{
    two_stations(IEEE80211_RESMGR_MODE_MULTI_CHANNEL);
    EXPECT_TRUE(mc());
    EXPECT_TRUE(logged("config 2=1"));
    EXPECT_EQ(sched->mode, static_cast<ULONG>(IEEE80211_RESMGR_OC_MODE_MULTI));
    EXPECT_EQ(sched->run_state, static_cast<ULONG>(IEEE80211_RESMGR_OC_RUNNING));
    EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    EXPECT_EQ(vstate(v0), static_cast<ULONG>(IEEE80211_RESMGR_VAP_PAUSING));
    EXPECT_EQ(ieee80211_resmgr_oc_sched_get_req_status(rm, req(v0, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)), 1u);
    EXPECT_EQ(ieee80211_resmgr_oc_sched_get_req_status(rm, req(v1, IEEE80211_RESMGR_OC_REQ_START_WINDOW)), 1u);
    EXPECT_FALSE(logged("VAP_START_COMPLETE/0 v1")) << "granted only when its window begins";
    take_log();
    // v0's forced sleep completes: v1's start window is the slot now.
    vap_event(v0, IEEE80211_VAP_EV_FORCE_SLEEP);
    settle();
    EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_BSSCHAN);
    EXPECT_EQ(vstate(v0), static_cast<ULONG>(IEEE80211_RESMGR_VAP_PAUSED));
    EXPECT_EQ(ic->ic_curchan->chan_freq, 2437u);
    EXPECT_TRUE(logged("chan 2437"));
    EXPECT_TRUE(logged("VAP_START_COMPLETE/0 v1"));
    EXPECT_EQ(rm->rm_cur_slot.type, 1u);
    EXPECT_EQ(rm->rm_cur_slot.vap, v1);

    // The last vap on channel 6 stops: one channel again, every absence
    // withdrawn, v0 woken on its channel.
    take_log();
    post(IEEE80211_RESMGR_EVENT_VAP_STOPPED, v1);
    settle();
    EXPECT_FALSE(mc());
    EXPECT_TRUE(logged("config 2=0"));
    EXPECT_EQ(sched->run_state, static_cast<ULONG>(IEEE80211_RESMGR_OC_STOPPED));
    EXPECT_EQ(sched->presence[0].head, nullptr);
    EXPECT_EQ(sched->oneshot.head, nullptr);
    EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_BSSCHAN);
    EXPECT_EQ(vstate(v0), static_cast<ULONG>(IEEE80211_RESMGR_VAP_ACTIVE));
    EXPECT_EQ(ic->ic_curchan->chan_freq, 2412u);
}

// Each case on a fresh device: OC_CHANSWITCH always ends.
struct offchan_mc_stuck_case {
    const char *what;
    bool answer_sleep;     // v0 reports its forced sleep
    bool chan_switch;      // v1 asks for channel 11 meanwhile
};

class OffchanMcStuckTest : public OffchanMcTest {
protected:
    void run_case(const offchan_mc_stuck_case &c)
    {
        SCOPED_TRACE(c.what);
        ic->ic_forced_sleep_timeout = 40;
        two_stations(IEEE80211_RESMGR_MODE_MULTI_CHANNEL);
        ASSERT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
        take_log();
        if (c.chan_switch) {
            ieee80211_resmgr_request_chanswitch(rm, v1, chan(11), 0x1234);
            settle();
            EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
        }
        if (c.answer_sleep) {
            vap_event(v0, IEEE80211_VAP_EV_FORCE_SLEEP);
            settle();
        } else {
            wait_ms(39);
            EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
            wait_ms(1);
            EXPECT_EQ(ieee80211_resmgr_vap_priv_of(v0)->rv_pause_method, 1) << "paused instead of asleep";
        }
        EXPECT_NE(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
        EXPECT_TRUE(logged("VAP_START_COMPLETE/0 v1"));
        if (c.chan_switch) {
            EXPECT_TRUE(logged("CHAN_SWITCH_COMPLETE/0 v1"));
            EXPECT_EQ(ieee80211_resmgr_vap_priv_of(v1)->rv_chan, chan(11));
        }
    }
};

TEST_F(OffchanMcStuckTest, ForcedSleepThatNeverCompletes) { run_case({"a forced sleep that never completes", false, false}); }

TEST_F(OffchanMcStuckTest, ChannelSwitchAskedForWhileSwitching)
{
    run_case({"a channel switch asked for while switching", true, true});
}

// The radio could not be moved to the new slot's channel: the device still
// names the old channel, and the new slot's vap is not let start on a
// channel the radio is not on.
TEST_F(OffchanMcTest, SlotOnAChannelTheRadioDidNotReachIsNotWoken)
{
    two_stations(IEEE80211_RESMGR_MODE_MULTI_CHANNEL);
    ASSERT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    take_log();
    set_channel_rc = static_cast<int>(STATUS_UNSUCCESSFUL);
    vap_event(v0, IEEE80211_VAP_EV_FORCE_SLEEP);
    settle();
    EXPECT_TRUE(logged("chan 2437")) << "the retune was tried";
    EXPECT_EQ(ic->ic_curchan->chan_freq, 2412u);
    EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_BSSCHAN);
    EXPECT_FALSE(logged("VAP_START_COMPLETE/0 v1"));
    EXPECT_EQ(vstate(v1), static_cast<ULONG>(IEEE80211_RESMGR_VAP_START_PENDING));
    set_channel_rc = 0;
}

TEST_F(OffchanMcTest, NoVapToPutToSleepSwitchesAtOnce)
{
    ASSERT_EQ(ieee80211_resmgr_setmode(rm, IEEE80211_RESMGR_MODE_MULTI_CHANNEL), 0);
    ieee80211vap *idle = make(IEEE80211_M_STA);
    ieee80211_resmgr_vap_priv_of(idle)->rv_chan = chan(11);
    ieee80211_resmgr_oc_pause_vaps(idle);
    EXPECT_EQ(rm->rm_vaps_to_pause, 0);
    EXPECT_EQ(queued(), 1) << "OC_SCHED_SWITCH_CHANNEL is posted";
    settle();
}

} // namespace

namespace {

// Two stations on channels 1 and 6 share the radio: with their forced
// sleeps answered as they are asked for, the radio moves between the two
// channels by the schedule, each vap running in its own slots.
TEST_F(OffchanMcTest, TwoStationsTakeTurnsOnTheRadio)
{
    two_stations(IEEE80211_RESMGR_MODE_MULTI_CHANNEL);
    ASSERT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    auto answer_sleeps = [&] {
        for (ieee80211vap *v : {v0, v1})
            if (vstate(v) == IEEE80211_RESMGR_VAP_PAUSING) {
                vap_event(v, IEEE80211_VAP_EV_FORCE_SLEEP);
                settle();
            }
    };
    answer_sleeps();
    ASSERT_TRUE(logged("VAP_START_COMPLETE/0 v1"));
    // v1 runs: it gets its presence beside v0's.
    v1->vap_state_flags |= IEEE80211_VAP_RUNNING;
    vap_event(v1, 0);
    settle();
    take_log();
    std::vector<ULONG> tunes;
    int active0 = 0, active1 = 0;
    for (int ms = 0; ms < 3000; ++ms) {
        wait_ms(1);
        answer_sleeps();
        for (const std::string &l : take_log())
            if (l.rfind("chan ", 0) == 0)
                tunes.push_back(std::stoul(l.substr(5)));
        active0 += vstate(v0) == IEEE80211_RESMGR_VAP_ACTIVE;
        active1 += vstate(v1) == IEEE80211_RESMGR_VAP_ACTIVE;
        EXPECT_FALSE(vstate(v0) == IEEE80211_RESMGR_VAP_ACTIVE && vstate(v1) == IEEE80211_RESMGR_VAP_ACTIVE)
            << "both awake at " << ms << " ms";
    }
    EXPECT_TRUE(mc());
    ASSERT_GE(tunes.size(), 10u) << "the radio stayed on one channel";
    for (size_t i = 1; i < tunes.size(); ++i)
        EXPECT_NE(tunes[i], tunes[i - 1]) << "tune " << i;
    // Each station runs in a fair share of the time.
    EXPECT_GT(active0, 800);
    EXPECT_GT(active1, 800);
}

} // namespace
