// The access point's channel-switch announcement: its frame, the resends
// after failed completions (two at most, counted per vap) and the forced
// sleep after the one that went out.
#include <deque>
#include "tests/umac/apvap/apvap_fixture.h"
#include "umac/ieee80211_complete.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace apvap_csa_test {
using namespace apvap_fx;

class ApVapCsaTest : public ApVapTest {
protected:
    void SetUp() override
    {
        ApVapTest::SetUp();
        if (HasFatalFailure())
            return;
        csa_current() = this;
        // Frames wait here until the test completes them.
        ic->ic_mgtstart = [](ieee80211com *, wbuf *frame) {
            const UCHAR *h = wbuf_header(frame);
            csa_current()->held.push_back(frame);
            csa_current()->frames.emplace_back(h, h + wbuf_get_pktlen(frame));
            return 0;
        };
    }
    void TearDown() override
    {
        while (!held.empty())
            complete_next(true);
        csa_current() = nullptr;
        ApVapTest::TearDown();
    }
    static ApVapCsaTest *&csa_current()
    {
        static ApVapCsaTest *t = nullptr;
        return t;
    }
    // Completes the oldest held frame; its vap.
    void complete_next(bool ok)
    {
        wbuf *f = held.front();
        held.pop_front();
        ieee80211_tx_status st{ok ? 0u : IEEE80211_TX_STATUS_FAILED, 0};
        ieee80211_complete_wbuf(f, &st);
    }
    bool asleep(ieee80211vap *v) const { return (v->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP) != 0; }

    std::deque<wbuf *> held;
    std::vector<std::vector<UCHAR>> frames;
};

TEST_F(ApVapCsaTest, ResendsAfterFailuresThenSleeps)
{
    const struct {
        const char *name;
        std::vector<bool> outcomes; // of each frame sent, in order
        size_t sends;
        bool sleeps;
    } rows[] = {
        {"sent at once", {true}, 1, true},
        {"two failures, then sent", {false, false, true}, 3, true},
        {"three failures: no fourth send", {false, false, false}, 3, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        frames.clear();
        ieee80211_vap_force_wake(ap);
        ieee80211_vap_clear_force_sleep(ap);
        const UCHAR chan = 11;
        ASSERT_EQ(ieee80211_send_csa_action(ap, &chan), 0);
        for (bool ok : r.outcomes) {
            ASSERT_EQ(held.size(), 1u);
            complete_next(ok);
        }
        EXPECT_TRUE(held.empty());
        ASSERT_EQ(frames.size(), r.sends);
        const std::vector<UCHAR> body(frames[0].begin() + 24, frames[0].end());
        EXPECT_EQ(body, (std::vector<UCHAR>{0, 4, 37, 3, 1, 11, 1}));
        EXPECT_EQ(frames[0][0], 0xD0);
        EXPECT_EQ(std::vector<UCHAR>(frames[0].begin() + 4, frames[0].begin() + 10), std::vector<UCHAR>(6, 0xFF));
        EXPECT_EQ(asleep(ap), r.sleeps);
        EXPECT_EQ(ap->vap_csa_action_retries, 0);
    }
    EXPECT_EQ(ieee80211_send_csa_action(nullptr, nullptr), IEEE80211_E_INVAL);
}

// Two access points announcing at once: one's failures do not use up the
// other's resends.
TEST_F(ApVapCsaTest, ResendsCountedPerVap)
{
    ieee80211vap *second = mlme_vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(ieee80211_create_bss(second, reinterpret_cast<const UCHAR *>("two"), 3), 0);
    ieee80211_vap_word_or(second->vap_state_flags, IEEE80211_VAP_READY | IEEE80211_VAP_RUNNING);
    const UCHAR chan = 1;
    ASSERT_EQ(ieee80211_send_csa_action(ap, &chan), 0);
    ASSERT_EQ(ieee80211_send_csa_action(second, &chan), 0);
    ASSERT_EQ(held.size(), 2u);
    // Both fail twice, interleaved; each still has its resends.
    for (int i = 0; i < 4; ++i)
        complete_next(false);
    ASSERT_EQ(held.size(), 2u) << "a vap lost a resend to the other's failures";
    complete_next(true);
    complete_next(true);
    EXPECT_EQ(frames.size(), 6u);
    EXPECT_TRUE(asleep(ap));
    EXPECT_TRUE(asleep(second));
}

// The resource manager's switch of a running access point's channel: the
// vap layer announces the new channel to the stations; a station vap sends
// nothing.
TEST_F(ApVapCsaTest, ASwitchOfTheAccessPointsChannelIsAnnounced)
{
    ieee80211_vap_announce_chan_switch(ap, 36);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::vector<UCHAR>(frames[0].begin() + 24, frames[0].end()), (std::vector<UCHAR>{0, 4, 37, 3, 1, 36, 1}));
    ieee80211vap *sta = mlme_vap(IEEE80211_M_STA);
    ASSERT_NE(sta, nullptr);
    ieee80211_vap_announce_chan_switch(sta, 36);
    EXPECT_EQ(frames.size(), 1u);
}

} // namespace apvap_csa_test
