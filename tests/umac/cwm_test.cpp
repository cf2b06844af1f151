// Channel-width management: the monitor's thresholds and hold time, the
// machine's steps on their work items, the saved extension flags.
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "platform/control.h"
#include "tests/umac/ic_fixture.h"
#include "tests/umac/txbuf_fixture.h"
#include "umac/ieee80211_complete.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_cwm.h"

namespace {

// The machine's steps call on their work item while a width change calls
// on the test's thread: the log is appended under its lock (the tests read
// it once the work items have run).
struct lmac_calls {
    int busy = 0;
    std::mutex lock;
    std::vector<std::string> calls;
    void note(std::string what)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(std::move(what));
    }
};
lmac_calls *g_lm;
int ext_busy(ieee80211com *) { return g_lm->busy; }
void set_macmode(ieee80211com *, ULONG m) { g_lm->note("macmode " + std::to_string(m)); }
int set_channel(ieee80211com *) { g_lm->note("channel"); return 0; }
void cwm_test_node_rate_flags(ieee80211com *, ieee80211_node *, ULONG f) { g_lm->note("node " + std::to_string(f)); }

class CwmTest : public IcTest {
protected:
    void SetUp() override
    {
        IcTest::SetUp();
        g_lm = &lm;
        ic->ic_htcap = 0x2;
        ic->ic_get_ext_busy = ext_busy;
        ic->ic_set_macmode = set_macmode;
        ic->ic_set_channel = set_channel;
        ic->ic_cwm_node_rate_flags = cwm_test_node_rate_flags;
        chan = add_chan(5180, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS, 36);
        ic->ic_curchan = chan;
        ASSERT_EQ(ieee80211_cwm_attach(ic), 0);
        cw = static_cast<ieee80211_cwm *>(ic->ic_cwm);
        cw->cwm_dynamic = 1;
    }
    void TearDown() override
    {
        ieee80211_cwm_detach(ic);
        IcTest::TearDown();
    }
    // One monitor tick, then the steps it posted.
    void tick()
    {
        pass(IEEE80211_CWM_PERIOD_MS);
        plat_workitems_drain();
    }
    ULONG state() const { return cw->cwm_fsm_state; }
    lmac_calls lm;
    ieee80211_channel *chan = nullptr;
    ieee80211_cwm *cw = nullptr;
};

TEST_F(CwmTest, Ht20ChannelNeverStartsTheMachine)
{
    chan->chan_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20;
    ieee80211_cwm_update_from_channel(ic);
    ieee80211_cwm_start(ic);
    EXPECT_EQ(cw->cwm_running, 0);
    EXPECT_EQ(ieee80211_cwm_macmode(ic), 0u);
    EXPECT_EQ(ieee80211_cwm_get_mode(ic), 0u);
}

TEST_F(CwmTest, BusyThresholdAndHoldTime)
{
    ieee80211_cwm_update_from_channel(ic);
    ieee80211_cwm_start(ic);
    ASSERT_EQ(cw->cwm_running, 1);
    EXPECT_EQ(ieee80211_cwm_macmode(ic), 1u);
    // 30 % is not busy, a sleeping chip (-1) changes nothing, 31 % is busy.
    lm.busy = 30;
    tick();
    EXPECT_EQ(state(), 0u);
    lm.busy = -1;
    const ULONG hold = cw->cwm_hold_ms;
    tick();
    EXPECT_EQ(cw->cwm_hold_ms, hold);
    EXPECT_TRUE(lm.calls.empty());
    lm.busy = 31;
    tick();
    EXPECT_EQ(state(), 1u);
    EXPECT_EQ(lm.calls, std::vector<std::string>{"macmode 0"});
    EXPECT_EQ(cw->cwm_width, 0u);
    // Busy in state 1: event 3 on the sixth tick that sees state 1.
    for (int n = 1; n <= 5; ++n) {
        tick();
        EXPECT_EQ(state(), 1u) << "tick " << n;
    }
    tick();
    EXPECT_EQ(state(), 2u);
    EXPECT_EQ(chan->chan_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS), IEEE80211_CHAN_HT20);
    EXPECT_EQ(lm.calls.back(), "channel");
    // State 2 runs no busy test; after the hold time the channel returns
    // to HT40 and the clear extension channel brings 40 MHz back.
    ic->ic_saved_ext_flags = IEEE80211_CHAN_HT40PLUS;
    lm.busy = 0;
    for (int n = 0; n < 6 && state() == 2; ++n)
        tick();
    EXPECT_EQ(state(), 1u);
    EXPECT_EQ(chan->chan_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS), IEEE80211_CHAN_HT40PLUS);
    tick();
    EXPECT_EQ(state(), 0u);
    EXPECT_EQ(lm.calls.back(), "macmode 1");
    ieee80211_cwm_stop(ic);
    EXPECT_EQ(cw->cwm_running, 0);
}

TEST_F(CwmTest, SetHt20TwiceKeepsTheSavedExtension)
{
    ieee80211_cwm_update_from_channel(ic);
    ieee80211_cwm_set_ht20(ic);
    EXPECT_EQ(ic->ic_saved_ext_flags, IEEE80211_CHAN_HT40PLUS);
    EXPECT_EQ(chan->chan_flags & IEEE80211_CHAN_HT40PLUS, 0u);
    ieee80211_cwm_set_ht20(ic);
    EXPECT_EQ(ic->ic_saved_ext_flags, IEEE80211_CHAN_HT40PLUS);
    ieee80211_cwm_set_ht40(ic);
    EXPECT_EQ(chan->chan_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS), IEEE80211_CHAN_HT40PLUS);
    EXPECT_EQ(cw->cwm_width, 1u);
    // At 20 MHz already, set_ht20 only records the extension.
    chan->chan_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40MINUS;
    cw->cwm_width = 0;
    lm.calls.clear();
    ieee80211_cwm_set_ht20(ic);
    EXPECT_EQ(ic->ic_saved_ext_flags, IEEE80211_CHAN_HT40MINUS);
    EXPECT_TRUE(lm.calls.empty());
}

// A peer's change to 40 MHz in the hold state: an AP keeps holding, a
// station returns the channel to HT40.
TEST_F(CwmTest, PeerTo40InHoldState)
{
    for (ULONG opmode : {IEEE80211_M_HOSTAP, IEEE80211_M_STA}) {
        ic->ic_opmode = opmode;
        ieee80211vap *vap = add_vap(opmode);
        chan->chan_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS;
        cw->cwm_auto = 1;
        ieee80211_cwm_update_from_channel(ic);
        ieee80211_cwm_start(ic);
        ieee80211_sm_reset(cw->cwm_hsm, 2, nullptr);
        cw->cwm_fsm_state = 2;
        vap->vap_bss->chwidth = 1;
        ic->ic_saved_ext_flags = IEEE80211_CHAN_HT40PLUS;
        ieee80211_cwm_node_width_change(vap->vap_bss);
        plat_workitems_drain();
        EXPECT_EQ(state(), opmode == IEEE80211_M_HOSTAP ? 2u : 1u) << opmode;
        ieee80211_cwm_stop(ic);
        vap->vap_state_flags |= IEEE80211_VAP_DELETED; // out of the walks
    }
}

// The flags a peer's width change pushes: the WEP/TKIP mark (which also
// keeps a peer without the maker's capability off HT), the peer's
// beamforming bits and the rest of the table.
TEST_F(CwmTest, NodeRateFlagsOfAPeerWidthChange)
{
    ieee80211vap *vap = add_vap(IEEE80211_M_HOSTAP);
    ieee80211_node *ni = vap->vap_bss;
    ieee80211_cwm_update_from_channel(ic);
    static ieee80211_cipher wep{}, ccm{};
    wep.cipher_index = IEEE80211_CIPHER_WEP;
    ccm.cipher_index = IEEE80211_CIPHER_AES_CCM;
    struct row {
        const char *name;
        const ieee80211_cipher *ucast, *deftx;
        ULONG txbf_caps;
        ULONG flags;
        bool noht;
    };
    const row rows[] = {
        {"ccmp", &ccm, nullptr, 0, 0x2 | 0x4 | 0x8 | 0x40, false},
        {"wep pairwise", &wep, nullptr, 0, 0x2 | 0x4 | 0x8 | 0x40 | 0x100, true},
        {"wep default key", nullptr, &wep, 0, 0x2 | 0x4 | 0x8 | 0x40 | 0x100, true},
        {"beamforming streams", &ccm, nullptr, 0x18000000u, 0x2 | 0x4 | 0x8 | 0x40 | 0x3000, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wlan_node_flags_clear(ni, ~0u);
        wlan_node_flags_set(ni, IEEE80211_NODE_HT);
        ni->chwidth = 1;
        ni->htcap = 0x40 | 0x100; // short GI at 40 MHz, one receive STBC stream
        ni->txbf_caps = r.txbf_caps;
        ni->ucast_key = ieee80211_key{};
        ni->ucast_key.key_valid = r.ucast ? 1 : 0;
        ni->ucast_key.key_cipher = r.ucast;
        vap->vap_def_txkey = r.deftx ? 0 : IEEE80211_KEYIX_NONE;
        vap->vap_nw_keys[0] = ieee80211_key{};
        vap->vap_nw_keys[0].key_valid = r.deftx ? 1 : 0;
        vap->vap_nw_keys[0].key_cipher = r.deftx;
        lm.calls.clear();
        ieee80211_cwm_node_width_change(ni);
        EXPECT_EQ(lm.calls, std::vector<std::string>{"node " + std::to_string(r.flags)});
        EXPECT_EQ((wlan_node_flags(ni) & IEEE80211_NODE_NOHT) != 0, r.noht);
    }
}

// The glue's steps: only station and AP vaps start and stop the machine;
// a scan stops it with the MAC mode at 20 MHz until the scan's end puts
// it back; a vap going down re-derives the width from the channel.
TEST_F(CwmTest, VapAndScanSteps)
{
    ieee80211vap *ibss = add_vap(IEEE80211_M_IBSS);
    ieee80211_cwm_update_from_channel(ic);
    ieee80211_cwm_vap_up(ic, ibss);
    EXPECT_EQ(cw->cwm_running, 0) << "an ad hoc vap does not start it";
    ieee80211_cwm_scan_start(ic);
    EXPECT_EQ(cw->cwm_macmode, 1u) << "no station or AP vap: the scan leaves it";
    ieee80211vap *sta = add_vap(IEEE80211_M_STA);
    ieee80211_cwm_vap_up(ic, sta);
    EXPECT_EQ(cw->cwm_running, 1);
    ieee80211_cwm_scan_start(ic);
    EXPECT_EQ(cw->cwm_running, 0);
    EXPECT_EQ(ieee80211_cwm_macmode(ic), 0u);
    ieee80211_cwm_reevaluate(ic);
    EXPECT_EQ(ieee80211_cwm_macmode(ic), 1u);
    ieee80211_cwm_vap_up(ic, sta);
    cw->cwm_width = 0;
    ieee80211_cwm_vap_down(ic, sta);
    EXPECT_EQ(cw->cwm_running, 0);
    EXPECT_EQ(cw->cwm_width, 1u) << "the HT40 channel gives 40 MHz again";
}

// Every width change is announced to the bss node with the HT Notify
// Channel Width action: category 7, action 0, the new width.
TEST_F(CwmTest, WidthChangesAreAnnouncedInTheStandardLayout)
{
    static std::vector<std::vector<UCHAR>> notices;
    notices.clear();
    umac_tx_buffers txbufs(osb);
    ic->ic_mgtstart = [](ieee80211com *, wbuf *frame) {
        const UCHAR *b = wbuf_header(frame);
        notices.emplace_back(b + 24, b + wbuf_get_pktlen(frame));
        const ieee80211_tx_status done{};
        ieee80211_complete_wbuf(frame, &done);
        return 0;
    };
    ieee80211vap *vap = add_vap(IEEE80211_M_STA);
    vap->vap_state_flags |= IEEE80211_VAP_READY; // its management frames go out
    ieee80211_cwm_update_from_channel(ic);
    ieee80211_cwm_set_ht20(ic);
    ieee80211_cwm_set_ht40(ic);
    const std::vector<std::vector<UCHAR>> want = {{7, 0, 0}, {7, 0, 0}, {7, 0, 1}, {7, 0, 1}};
    EXPECT_EQ(notices, want) << "each switch: the channel's change, then the width's";
    vap->vap_state_flags |= IEEE80211_VAP_DELETED; // out of the walks
}

} // namespace
