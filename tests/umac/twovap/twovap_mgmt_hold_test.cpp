// A station that takes turns on the radio with a vap on another channel:
// while the radio serves the other channel, its own management frames that
// may pass a power-save pause (the link monitor's probe requests) wait on
// its access point's queue with its data, and leave when it is back.
#include "tests/umac/mgmt/mgtx_fixture.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/scan/ieee80211_scan.h"

namespace twovap_mgmt_hold_test {

using namespace mgtx_fixture;

class TwoVapMgmtHoldTest : public MgtxTest {
protected:
    void SetUp() override
    {
        MgtxTest::SetUp();
        sta = ready_vap(IEEE80211_M_STA);
        ASSERT_NE(sta, nullptr);
        ap = node(sta, kMgtxAp, kMgtxAp);
        ASSERT_NE(ap, nullptr);
        ASSERT_NE(ic->ic_resmgr, nullptr);
        ASSERT_NE(ic->ic_scanner, nullptr);
        own = sta->vap_bsschan;
        other = find_chan(1, IEEE80211_CHAN_G);
        ASSERT_NE(other, nullptr);
    }
    void TearDown() override
    {
        ieee80211_resmgr_flags_clear(ic->ic_resmgr, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
        ic->ic_curchan = own;
        MgtxTest::TearDown();
    }
    int probe() { return ieee80211_send_probereq(ap, kMgtxMe, kMgtxAp, kMgtxAp, nullptr, 0, nullptr, 0); }

    ieee80211vap *sta = nullptr;
    ieee80211_node *ap = nullptr;
    ieee80211_channel *own = nullptr;
    ieee80211_channel *other = nullptr;
};

TEST_F(TwoVapMgmtHoldTest, OwnFramesWaitWhileTheRadioServesTheOtherChannel)
{
    const struct {
        const char *what;
        bool multichan;
        bool on_other_channel;
        bool scanner_away; // the scanner holds the radio on a foreign channel
        bool held;
    } rows[] = {
        {"away for the other vap's turn", true, true, false, true},
        {"on its own channel (its sleep's null)", true, false, false, false},
        {"the scanner's visit", true, true, true, false},
        {"one channel", false, true, false, false},
    };
    const ULONG home = ieee80211_scanner_flags(ic->ic_scanner);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        sent.clear();
        if (r.multichan)
            ieee80211_resmgr_flags_set(ic->ic_resmgr, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
        else
            ieee80211_resmgr_flags_clear(ic->ic_resmgr, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
        ic->ic_curchan = r.on_other_channel ? other : own;
        ieee80211_scanner_flags_store(ic->ic_scanner, r.scanner_away ? home & ~IEEE80211_SCANNER_RADIO_HOME
                                                                     : home | IEEE80211_SCANNER_RADIO_HOME);
        ieee80211node_pause(ap);
        EXPECT_EQ(probe(), 0);
        EXPECT_EQ(sent.size(), r.held ? 0u : 1u);
        EXPECT_EQ(ap->mgmtq.nsq_len, r.held ? 1u : 0u);
        // Back on its channel: the waiting frame leaves with the node's unpause.
        ic->ic_curchan = own;
        ieee80211node_unpause(ap);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes[0], 0x40);
        EXPECT_EQ(ap->mgmtq.nsq_len, 0u);
    }
    ieee80211_scanner_flags_store(ic->ic_scanner, home);
}

} // namespace twovap_mgmt_hold_test
