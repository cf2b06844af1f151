// A station whose forced sleep outlasted the switch's wait is paused
// instead; when its channel's turn comes back it must leave that sleep
// too, or its access point's node stays paused and its queue held.
#include "tests/umac/offchan/offchan_fixture.h"

namespace twovap_wake_test {

class TwoVapWakeTest : public OffchanTest {
protected:
    ULONG vstate_of(ieee80211vap *v) const { return ieee80211_resmgr_vap_priv_of(v)->rv_state; }
};

TEST_F(TwoVapWakeTest, LateSleeperLeavesItsSleepWhenItsTurnComesBack)
{
    ic->ic_forced_sleep_timeout = 40;
    ASSERT_EQ(ieee80211_resmgr_setmode(rm, IEEE80211_RESMGR_MODE_MULTI_CHANNEL), 0);
    ieee80211vap *v0 = make(IEEE80211_M_STA);
    ieee80211vap *v1 = make(IEEE80211_M_STA);
    bring_up(v0, chan(1));
    start(v1, chan(6));
    settle();
    ASSERT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    // v0 never reports its sleep: the switch pauses it instead.
    wait_ms(40);
    ASSERT_NE(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    ASSERT_EQ(ieee80211_resmgr_vap_priv_of(v0)->rv_pause_method, 1);
    ASSERT_TRUE(v0->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP) << "the sleep is still under way";
    v1->vap_state_flags |= IEEE80211_VAP_RUNNING;
    vap_event(v1, 0);
    settle();
    // v1's sleeps are answered; the schedule gives v0 its turn back.
    bool back = false;
    for (int ms = 0; ms < 3000 && !back; ++ms) {
        wait_ms(1);
        if (vstate_of(v1) == IEEE80211_RESMGR_VAP_PAUSING) {
            vap_event(v1, IEEE80211_VAP_EV_FORCE_SLEEP);
            settle();
        }
        back = vstate_of(v0) == IEEE80211_RESMGR_VAP_ACTIVE;
    }
    ASSERT_TRUE(back) << "v0 never got its turn back";
    EXPECT_FALSE(v0->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP) << "v0 woke paused in its old sleep";
    EXPECT_EQ(v0->vap_sleep_count, 0u);
    EXPECT_FALSE(v0->vap_pause_flags & IEEE80211_VAP_PAUSED);
}

// A late sleeper paused instead reports its sleep, or its failure, only
// while the next switch waits for the other vap: the report must not count
// for that switch (it would end before the other vap is asleep), nor turn
// the pause into a sleep or a second pause (either leaves the late sleeper
// paused, its queue held, when its turn comes back).
struct late_report_case {
    const char *what;
    ULONG failed; // the power-save machine's answer: 0 asleep, 1 failed
};

inline void PrintTo(const late_report_case &c, std::ostream *os) { *os << c.what; }

class TwoVapLateReportTest : public TwoVapWakeTest, public ::testing::WithParamInterface<late_report_case> {};

TEST_P(TwoVapLateReportTest, LateSleepReportDoesNotCountForTheNextSwitch)
{
    ic->ic_forced_sleep_timeout = 40;
    ASSERT_EQ(ieee80211_resmgr_setmode(rm, IEEE80211_RESMGR_MODE_MULTI_CHANNEL), 0);
    ieee80211vap *v0 = make(IEEE80211_M_STA);
    ieee80211vap *v1 = make(IEEE80211_M_STA);
    bring_up(v0, chan(1));
    start(v1, chan(6));
    settle();
    wait_ms(40);
    ASSERT_NE(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    ASSERT_EQ(ieee80211_resmgr_vap_priv_of(v0)->rv_pause_method, 1) << "v0 is paused instead";
    v1->vap_state_flags |= IEEE80211_VAP_RUNNING;
    vap_event(v1, 0);
    settle();
    bool reported = false, back = false;
    for (int ms = 0; ms < 3000 && !back; ++ms) {
        wait_ms(1);
        if (vstate_of(v1) == IEEE80211_RESMGR_VAP_PAUSING) {
            if (!reported) {
                // The switch back to v0 waits for v1: v0's old sleep answers now.
                reported = true;
                ieee80211_vap_sta_power_handler(nullptr, 0, GetParam().failed, v0);
                settle();
                EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH) << "the switch still waits for v1";
                EXPECT_EQ(vstate_of(v1), IEEE80211_RESMGR_VAP_PAUSING);
            }
            vap_event(v1, IEEE80211_VAP_EV_FORCE_SLEEP);
            settle();
        }
        back = vstate_of(v0) == IEEE80211_RESMGR_VAP_ACTIVE;
    }
    ASSERT_TRUE(reported);
    ASSERT_TRUE(back) << "v0 never got its turn back";
    EXPECT_FALSE(v0->vap_pause_flags & IEEE80211_VAP_PAUSED) << "v0 woke still paused";
    EXPECT_EQ(v0->vap_pause_count, 0);
    EXPECT_FALSE(v0->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP);
    EXPECT_EQ(v0->vap_sleep_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Reports, TwoVapLateReportTest,
                         ::testing::Values(late_report_case{"asleep", 0}, late_report_case{"failed", 1}),
                         [](const ::testing::TestParamInfo<late_report_case> &i) { return std::string(i.param.what); });

} // namespace twovap_wake_test
