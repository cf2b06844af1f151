// Retunes of the multi-channel switch that fail: the vaps of the channel
// the radio is on run there, the switch backs off before it tries again,
// and after failures in a row the device stays on one channel for a while
// before it tries two again.
#include "tests/umac/offchan/offchan_fixture.h"

namespace twovap_retune_test {

class TwoVapRetuneTest : public OffchanTest {
protected:
    void SetUp() override
    {
        OffchanTest::SetUp();
        named() = nullptr;
    }
    void TearDown() override
    {
        set_channel_rc = 0;
        ic->ic_get_current_channel = nullptr;
        OffchanTest::TearDown();
    }
    // The channel the device names after a set, as the lower MAC would;
    // none: it cannot tell.
    static ieee80211_channel *&named()
    {
        static ieee80211_channel *c = nullptr;
        return c;
    }
    void device_names(ieee80211_channel *c)
    {
        named() = c;
        ic->ic_get_current_channel = [](ieee80211com *, ULONG *freq, ULONG *flags) {
            if (freq)
                *freq = named() ? named()->chan_freq : 0;
            if (flags)
                *flags = named() ? named()->chan_flags : 0;
            return named();
        };
    }
    bool logged(const std::string &s) const { return std::find(log.begin(), log.end(), s) != log.end(); }
    // v0 runs on channel 1; v1 starts on channel 6 with mode 1: the switch
    // waits for v0's sleep.
    void two_stations()
    {
        ASSERT_EQ(ieee80211_resmgr_setmode(rm, IEEE80211_RESMGR_MODE_MULTI_CHANNEL), 0);
        v0 = make(IEEE80211_M_STA);
        v1 = make(IEEE80211_M_STA);
        bring_up(v0, chan(1));
        start(v1, chan(6));
        settle();
        ASSERT_EQ(state(), IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
        take_log();
    }
    void answer_sleeps()
    {
        for (ieee80211vap *v : {v0, v1})
            if (vstate(v) == IEEE80211_RESMGR_VAP_PAUSING) {
                vap_event(v, IEEE80211_VAP_EV_FORCE_SLEEP);
                settle();
            }
    }
    // Both stations run and take turns.
    void taking_turns()
    {
        two_stations();
        answer_sleeps();
        ASSERT_TRUE(logged("VAP_START_COMPLETE/0 v1"));
        v1->vap_state_flags |= IEEE80211_VAP_RUNNING;
        vap_event(v1, 0);
        settle();
        take_log();
    }
    bool awake(ieee80211vap *v) const
    {
        return vstate(v) == IEEE80211_RESMGR_VAP_ACTIVE && !(v->vap_pause_flags & IEEE80211_VAP_PAUSED) &&
               v->vap_sleep_count == 0;
    }
    ieee80211vap *v0 = nullptr;
    ieee80211vap *v1 = nullptr;
};

// The retune to v1's channel fails: the vaps of the channel the device
// names as the radio's run there (a retune can fail after the synthesiser
// took the new channel), none when it cannot tell; once its back-off has
// passed the switch tries again, whatever the device recorded where it
// could not tell.
struct radio_case {
    const char *what;
    UCHAR named; // where the device says the radio is; 0: it cannot tell
};

inline void PrintTo(const radio_case &c, std::ostream *os) { *os << c.what; }

class TwoVapFailedRetuneTest : public TwoVapRetuneTest, public ::testing::WithParamInterface<radio_case> {};

TEST_P(TwoVapFailedRetuneTest, WakesTheVapsOfTheChannelTheRadioIsOn)
{
    const radio_case &c = GetParam();
    device_names(c.named ? chan(c.named) : nullptr);
    two_stations();
    set_channel_rc = static_cast<int>(STATUS_UNSUCCESSFUL);
    vap_event(v0, IEEE80211_VAP_EV_FORCE_SLEEP);
    settle();
    EXPECT_TRUE(logged("chan 2437")) << "the retune was tried";
    EXPECT_EQ(state(), IEEE80211_RESMGR_STATE_BSSCHAN);
    EXPECT_EQ(awake(v0), c.named == 1) << "v0 on the radio's channel";
    EXPECT_EQ(logged("VAP_START_COMPLETE/0 v1"), c.named == 6) << "v1's start on the radio's channel";
    if (c.named)
        EXPECT_EQ(rm->rm_cur_slot.vap, c.named == 1 ? v0 : v1);
    else
        EXPECT_EQ(rm->rm_cur_slot.type, 0u);
    if (c.named == 6)
        return;
    set_channel_rc = 0;
    device_names(chan(6));
    take_log();
    for (int ms = 0; ms < 60 && !logged("VAP_START_COMPLETE/0 v1"); ++ms) {
        wait_ms(1);
        answer_sleeps();
    }
    EXPECT_TRUE(logged("VAP_START_COMPLETE/0 v1")) << "v1's start after the back-off";
    EXPECT_EQ(ic->ic_curchan->chan_freq, 2437u);
    EXPECT_FALSE(awake(v0));
}

INSTANTIATE_TEST_SUITE_P(Radio, TwoVapFailedRetuneTest,
                         ::testing::Values(radio_case{"stayed", 1}, radio_case{"reached", 6},
                                           radio_case{"unknown", 0}),
                         [](const ::testing::TestParamInfo<radio_case> &i) { return std::string(i.param.what); });

// Retunes that keep failing: no retune is tried for 50, 100, 200, 400 and
// 800 ms after the first five failures in a row, the vap of the radio's
// channel running meanwhile; from the sixth on the device stays on one
// channel for 2.5 s each time; the first retune that succeeds brings the
// turns back.
TEST_F(TwoVapRetuneTest, BackOffGrowsThenOneChannelThenTheTurnsResume)
{
    taking_turns();
    const ULONG slot = req(v0, IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE)->interval / 1000;
    ASSERT_GT(slot, 0u);
    set_channel_rc = static_cast<int>(STATUS_UNSUCCESSFUL);
    // Six retunes fail; the seventh, after the one-channel hold, succeeds.
    constexpr size_t kFailing = 6;
    std::vector<ULONGLONG> tries; // ms of each retune to the channel not reached
    std::vector<USHORT> after;    // the retunes after that
    USHORT tried_freq = 0;
    ULONGLONG asleep_while_holding = 0;
    for (ULONGLONG ms = 0; ms < 10000 && after.size() < 8; ++ms) {
        wait_ms(1);
        answer_sleeps();
        for (const std::string &l : take_log()) {
            if (l.rfind("chan ", 0) != 0)
                continue;
            const USHORT f = static_cast<USHORT>(std::stoul(l.substr(5)));
            if (tries.size() > kFailing) {
                after.push_back(f);
                continue;
            }
            // Every retune tried is to the channel the radio did not reach.
            if (!tries.empty()) {
                EXPECT_EQ(f, tried_freq);
            }
            tried_freq = f;
            tries.push_back(OS_GET_UPTIME_MS());
            if (tries.size() == kFailing)
                set_channel_rc = 0;
        }
        // The vap of the channel the radio stayed on runs.
        ieee80211vap *stayed = tried_freq == 2437 ? v0 : v1;
        if (!tries.empty() && tries.size() <= kFailing && state() == IEEE80211_RESMGR_STATE_BSSCHAN && !awake(stayed))
            ++asleep_while_holding;
    }
    ASSERT_EQ(tries.size(), kFailing + 1) << "retunes tried";
    const ULONGLONG hold[kFailing] = {50, 100, 200, 400, 800, 2500};
    for (size_t i = 1; i < tries.size(); ++i) {
        const ULONGLONG gap = tries[i] - tries[i - 1];
        EXPECT_GE(gap, hold[i - 1]) << "after failure " << i;
        // The first slot that needs the other channel after the hold tries again.
        EXPECT_LE(gap, hold[i - 1] + 2 * slot + 10) << "after failure " << i;
    }
    EXPECT_EQ(asleep_while_holding, 0u) << "the vap of the radio's channel runs while it stays there";
    EXPECT_EQ(rm->rm_retune_fails, 0);
    // Turns again.
    ASSERT_GE(after.size(), 4u) << "the radio stays on one channel";
    for (size_t i = 1; i < after.size(); ++i)
        EXPECT_NE(after[i], after[i - 1]);
}

// The last vap of the other channel stops while the radio serves it, and
// the retune back to the vap that runs on alone fails: that vap stays
// asleep until the back-off has passed, then the retune is tried again and
// it wakes on its channel.
TEST_F(TwoVapRetuneTest, FailedRetuneAsOneChannelReturnsIsTriedAgain)
{
    taking_turns();
    bool on_v1 = false;
    for (int ms = 0; ms < 500 && !on_v1; ++ms) {
        wait_ms(1);
        answer_sleeps();
        on_v1 = state() == IEEE80211_RESMGR_STATE_BSSCHAN && awake(v1) && ic->ic_curchan->chan_freq == 2437;
    }
    ASSERT_TRUE(on_v1) << "the radio never served v1";
    take_log();
    set_channel_rc = static_cast<int>(STATUS_UNSUCCESSFUL);
    post(IEEE80211_RESMGR_EVENT_VAP_STOPPED, v1);
    settle();
    ASSERT_FALSE(ieee80211_resmgr_is_multichan_mode(rm));
    EXPECT_EQ(take_log(), std::vector<std::string>({"config 2=0", "chan 2412"}));
    EXPECT_FALSE(awake(v0));
    EXPECT_EQ(ic->ic_curchan->chan_freq, 2437u);
    // No other try within the back-off.
    wait_ms(49);
    EXPECT_TRUE(take_log().empty());
    set_channel_rc = 0;
    for (int ms = 0; ms < 20 && !awake(v0); ++ms)
        wait_ms(1);
    EXPECT_TRUE(awake(v0));
    EXPECT_EQ(take_log(), std::vector<std::string>({"chan 2412"}));
    EXPECT_EQ(ic->ic_curchan->chan_freq, 2412u);
    EXPECT_EQ(rm->rm_retune_fails, 0);
}

} // namespace twovap_retune_test
