// Smart power save on the platform clock: throughput samples every 200 ms,
// the decision to enter or leave dynamic SM power save, the announcement and
// its completion, the chain modes and the CTS that follow.
#include <gtest/gtest.h>
#include <vector>
#include "platform/control.h"
#include "tests/umac/mgmt/mgtx_fixture.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_power.h"

namespace pwr_smartps_test {
using namespace mgtx_fixture;

constexpr UCHAR kPwrFcAction = 0xD0;
constexpr UCHAR kPwrFcCts = 0xC4;

// How the device completes management sends.
enum pwr_completion { PWR_COMPLETE_OK, PWR_COMPLETE_FAIL, PWR_COMPLETE_HOLD };

struct pwr_chain {
    ULONG all;
    ULONG dynamic;
    ULONG changed;
    bool operator==(const pwr_chain &o) const { return all == o.all && dynamic == o.dynamic && changed == o.changed; }
};
void PrintTo(const pwr_chain &c, std::ostream *os) { *os << "{" << c.all << "," << c.dynamic << "," << c.changed << "}"; }

constexpr pwr_chain kPwrAllChains{1, 1, 1};
constexpr pwr_chain kPwrDynamic{0, 1, 1};

} // namespace pwr_smartps_test

namespace {
using namespace pwr_smartps_test;

class PwrSmartpsTest : public MgtxTest {
protected:
    void SetUp() override
    {
        MgtxTest::SetUp();
        pwr_me() = this;
        ic->ic_mgtstart = pwr_send;
        ic->ic_node_getrssi = pwr_rssi;
        ic->ic_set_node_chain_mode = pwr_chain_mode;
        ic->ic_htcap = 0x4; // the device announces dynamic SM power save
        reinterpret_cast<UCHAR *>(ic->ic_params)[80] = 1; // smart power save on
    }
    void TearDown() override
    {
        complete_held(0);
        pwr_me() = nullptr;
        MgtxTest::TearDown();
    }
    static PwrSmartpsTest *&pwr_me()
    {
        static PwrSmartpsTest *t = nullptr;
        return t;
    }
    static int pwr_send(ieee80211com *, wbuf *frame)
    {
        PwrSmartpsTest *t = pwr_me();
        t->sent.push_back({std::vector<UCHAR>(wbuf_header(frame), wbuf_header(frame) + wbuf_get_pktlen(frame)),
                           frame->flags, frame->tid, wbuf_get_node(frame), wbuf_headroom(frame)});
        if (t->completion == PWR_COMPLETE_HOLD) {
            t->held.push_back(frame);
            return 0;
        }
        const ieee80211_tx_status st{t->completion == PWR_COMPLETE_OK ? 0u : 1u, 0};
        ieee80211_complete_wbuf(frame, &st);
        return 0;
    }
    static UCHAR pwr_rssi(const ieee80211_node *, int, int) { return static_cast<UCHAR>(pwr_me()->rssi); }
    static void pwr_chain_mode(ieee80211com *, ieee80211_node *, ULONG off, ULONG mode, ULONG value)
    {
        pwr_me()->chains.push_back({off, mode, value});
    }
    void complete_held(ULONG flags)
    {
        std::vector<wbuf *> h;
        h.swap(held);
        for (wbuf *f : h) {
            const ieee80211_tx_status st{flags, 0};
            ieee80211_complete_wbuf(f, &st);
        }
    }

    // A running station vap of an HT access point, sampling.
    ieee80211vap *station(UCHAR rateThresh = 10, UCHAR rssiThresh = 30)
    {
        ieee80211vap *v = ready_vap(IEEE80211_M_STA);
        if (!v)
            return nullptr;
        v->vap_state_flags |= IEEE80211_VAP_RUNNING;
        v->vap_smartps_rate_thresh = rateThresh;
        v->vap_smartps_rssi_thresh = rssiThresh;
        EXPECT_NE(v->vap_bss, nullptr);
        EXPECT_NE(v->vap_smartps, nullptr);
        if (!v->vap_bss || !v->vap_smartps)
            return nullptr;
        std::memcpy(v->vap_bss->macaddr, kMgtxAp, 6);
        std::memcpy(v->vap_bss->bssid, kMgtxAp, 6);
        wlan_node_flags_set(v->vap_bss, IEEE80211_NODE_HT);
        vap_event(v, IEEE80211_VAP_EV_UP);
        return v;
    }
    void vap_event(ieee80211vap *v, ULONG type)
    {
        ieee80211_vap_event ev{};
        ev.type = type;
        ieee80211_smartps_vap_event(v, &ev, v->vap_smartps);
    }
    // One sampling period with that throughput (Mbit/s).
    void tick(ieee80211vap *v, ULONG mbit)
    {
        v->vap_data_bytes = static_cast<ULONGLONG>(mbit) * 25000;
        pass(IEEE80211_SMARTPS_PERIOD_MS);
    }
    // The enable bits of the SM power-save announcements sent, in order;
    // each is an HT action frame to the access point asking for a second
    // completion event.
    std::vector<int> announcements()
    {
        std::vector<int> out;
        for (const mgtx_sent &s : sent) {
            if (s.bytes.empty() || s.bytes[0] != kPwrFcAction)
                continue;
            EXPECT_EQ(s.bytes.size(), 24u + 3u);
            if (s.bytes.size() < 27)
                continue;
            EXPECT_EQ(std::vector<UCHAR>(s.bytes.begin() + 4, s.bytes.begin() + 10), std::vector<UCHAR>(kMgtxAp, kMgtxAp + 6));
            EXPECT_EQ(s.bytes[24], 7);
            EXPECT_EQ(s.bytes[25], 1);
            EXPECT_EQ(s.bytes[26] & ~0x03, 0) << "dynamic mode and the enable bit only";
            EXPECT_EQ(s.bytes[26] & 0x02, 0x02) << "dynamic";
            EXPECT_TRUE(s.flags & WBUF_FLAG_SECOND_EVENT);
            out.push_back(s.bytes[26] & 1);
        }
        return out;
    }
    // CTS frames to the access point carrying the SM power-save mark.
    int cts_count()
    {
        int n = 0;
        for (const mgtx_sent &s : sent)
            if (!s.bytes.empty() && s.bytes[0] == kPwrFcCts) {
                EXPECT_EQ(std::vector<UCHAR>(s.bytes.begin() + 4, s.bytes.begin() + 10),
                          std::vector<UCHAR>(kMgtxAp, kMgtxAp + 6));
                EXPECT_TRUE(s.flags & WBUF_FLAG_CTS_MARK);
                ++n;
            }
        return n;
    }

    pwr_completion completion = PWR_COMPLETE_OK;
    int rssi = 40;
    std::vector<wbuf *> held;
    std::vector<pwr_chain> chains;
};

// The decision table, each row on a fresh station: per-period throughput,
// the access point's RSSI, and where the station ends up.
TEST_F(PwrSmartpsTest, DecisionsBySample)
{
    struct row {
        const char *name;
        int rssi;
        std::vector<ULONG> mbit; // one entry per 200 ms period
        ULONG state;
        std::vector<int> announced;
        std::vector<pwr_chain> chains;
    } rows[] = {
        {"no traffic enters on the first sample with a good signal", 40, {0}, IEEE80211_SMARTPS_ON, {1}, {kPwrDynamic}},
        {"no traffic enters whatever the signal", 5, {0}, IEEE80211_SMARTPS_ON, {1}, {kPwrDynamic}},
        {"no traffic enters with an unknown signal", -20, {0}, IEEE80211_SMARTPS_ON, {1}, {kPwrDynamic}},
        {"the first samples are averaged with the empty ring", 40, {20}, IEEE80211_SMARTPS_ON, {1}, {kPwrDynamic}},
        {"an average at the threshold does not enter", 40, {50}, IEEE80211_SMARTPS_OFF, {}, {}},
        {"an average of 12 with a good signal changes nothing", 40, {0, 60}, IEEE80211_SMARTPS_ON, {1}, {kPwrDynamic}},
        {"an average of 14 stays", 40, {0, 70}, IEEE80211_SMARTPS_ON, {1}, {kPwrDynamic}},
        {"an average of 15 leaves", 40, {0, 75}, IEEE80211_SMARTPS_OFF, {1, 0}, {kPwrDynamic, kPwrAllChains}},
        {"a signal equal to the threshold does not enter", 30, {25}, IEEE80211_SMARTPS_OFF, {}, {}},
        {"a signal equal to the threshold does not leave", 30, {0, 25}, IEEE80211_SMARTPS_ON, {1}, {kPwrDynamic}},
        {"a falling signal leaves", 29, {0, 25}, IEEE80211_SMARTPS_OFF, {1, 0}, {kPwrDynamic, kPwrAllChains}},
        {"the high sample keeps it out while in the ring", 40, {0, 75, 0, 0, 0, 0}, IEEE80211_SMARTPS_OFF, {1, 0},
         {kPwrDynamic, kPwrAllChains}},
        {"entered again once the high sample left the ring", 40, {0, 75, 0, 0, 0, 0, 0}, IEEE80211_SMARTPS_ON,
         {1, 0, 1}, {kPwrDynamic, kPwrAllChains, kPwrDynamic}},
        // An unknown signal is not a good one.
        {"an unknown signal does not enter", -1, {25}, IEEE80211_SMARTPS_OFF, {}, {}},
        {"an unknown signal leaves", -1, {0, 25}, IEEE80211_SMARTPS_OFF, {1, 0}, {kPwrDynamic, kPwrAllChains}},
        {"the lowest unknown signal does not enter", -128, {25}, IEEE80211_SMARTPS_OFF, {}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        rssi = r.rssi;
        sent.clear();
        chains.clear();
        ieee80211vap *v = station();
        ASSERT_NE(v, nullptr);
        for (ULONG m : r.mbit)
            tick(v, m);
        EXPECT_EQ(v->vap_smartps->state, r.state);
        EXPECT_EQ(announcements(), r.announced);
        EXPECT_EQ(chains, r.chains);
        const bool on = r.state == IEEE80211_SMARTPS_ON;
        EXPECT_EQ((v->vap_state_flags & IEEE80211_VAP_SMPS) != 0, on);
        int entered = 0;
        for (int a : r.announced)
            entered += a;
        EXPECT_EQ(cts_count(), entered) << "a CTS follows each confirmed entry";
        EXPECT_EQ(v->vap_data_bytes, 0u) << "every sample takes the byte total";
        remove(v);
    }
}

// A failed announcement returns to off without entering; the next low
// sample tries again.
TEST_F(PwrSmartpsTest, AFailedAnnouncementIsTriedAgain)
{
    ieee80211vap *v = station();
    ASSERT_NE(v, nullptr);
    completion = PWR_COMPLETE_FAIL;
    tick(v, 0);
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_OFF);
    EXPECT_EQ(v->vap_state_flags & IEEE80211_VAP_SMPS, 0u);
    EXPECT_TRUE(chains.empty());
    EXPECT_EQ(cts_count(), 0);
    completion = PWR_COMPLETE_OK;
    tick(v, 0);
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_ON);
    EXPECT_EQ(announcements(), (std::vector<int>{1, 1}));
    EXPECT_EQ(chains, std::vector<pwr_chain>{kPwrDynamic});
}

// An announcement that could not even be built (no transmit buffer) counts
// as failed: the station does not stay entering, and tries again.
TEST_F(PwrSmartpsTest, AnAnnouncementNeverSentCountsAsFailed)
{
    ieee80211vap *v = station();
    ASSERT_NE(v, nullptr);
    std::vector<LIST_ENTRY *> taken;
    while (!IsListEmpty(&ad->TxBufferList.Head))
        taken.push_back(RemoveHeadList(&ad->TxBufferList.Head));
    tick(v, 0);
    for (LIST_ENTRY *e : taken)
        InsertTailList(&ad->TxBufferList.Head, e);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_OFF);
    tick(v, 0);
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_ON);
    EXPECT_EQ(announcements(), std::vector<int>{1});
}

// While the announcement is on the air the station is entering; a leave
// then sends the disable frame and returns to off, and the late completion
// changes nothing.
TEST_F(PwrSmartpsTest, ALeaveWhileEntering)
{
    ieee80211vap *v = station();
    ASSERT_NE(v, nullptr);
    completion = PWR_COMPLETE_HOLD;
    tick(v, 0);
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_ENTERING);
    EXPECT_EQ(announcements(), std::vector<int>{1});
    tick(v, 100); // average 20
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_OFF);
    EXPECT_EQ(announcements(), (std::vector<int>{1, 0}));
    EXPECT_EQ(chains, std::vector<pwr_chain>{kPwrAllChains});
    complete_held(0);
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_OFF);
    EXPECT_EQ(v->vap_state_flags & IEEE80211_VAP_SMPS, 0u);
    EXPECT_EQ(cts_count(), 0);
}

// The announcement completes asynchronously: the first completion decides.
TEST_F(PwrSmartpsTest, ALateCompletionConfirms)
{
    ieee80211vap *v = station();
    ASSERT_NE(v, nullptr);
    completion = PWR_COMPLETE_HOLD;
    tick(v, 0);
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_ENTERING);
    completion = PWR_COMPLETE_OK;
    complete_held(0);
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_ON);
    EXPECT_NE(v->vap_state_flags & IEEE80211_VAP_SMPS, 0u);
    EXPECT_EQ(chains, std::vector<pwr_chain>{kPwrDynamic});
    EXPECT_EQ(cts_count(), 1);
}

// Without dynamic SM power save on the device, or with smart power save
// switched off, nothing is ever sent and the HT Capabilities element says
// SM power save is disabled; with it the device's own field goes out.
TEST_F(PwrSmartpsTest, DisabledModeNeverSends)
{
    struct row {
        const char *name;
        USHORT htcap;
        UCHAR enable;
        int enabled;
        UCHAR smps_field;
    } rows[] = {
        {"dynamic device, enabled", 0x4, 1, 1, 1},
        {"static device", 0x0, 1, 0, 3},
        {"SM power save disabled on the device", 0xC, 1, 0, 3},
        {"smart power save off", 0x4, 0, 0, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ic->ic_htcap = r.htcap;
        reinterpret_cast<UCHAR *>(ic->ic_params)[80] = r.enable;
        sent.clear();
        ieee80211vap *v = station();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(ieee80211_vap_ps_enabled(v), r.enabled);
        EXPECT_EQ(ieee80211_vap_ps_disabled(v), 1 - r.enabled);
        tick(v, 0);
        EXPECT_EQ(announcements().size(), r.enabled ? 1u : 0u);
        UCHAR body[26] = {};
        ieee80211_build_htcap_body(body, v->vap_bss, 0x00 /* association request */);
        EXPECT_EQ((body[0] >> 2) & 3, r.smps_field);
        remove(v);
    }
    EXPECT_EQ(ieee80211_vap_ps_enabled(nullptr), 0);
    EXPECT_EQ(ieee80211_vap_ps_disabled(nullptr), 0);
}

// Sampling stops for the run when the access point is not HT, or the vap is
// no longer running; it starts again with the next run.
TEST_F(PwrSmartpsTest, SamplingStopsForTheRun)
{
    ieee80211vap *v = station();
    ASSERT_NE(v, nullptr);
    wlan_node_flags_clear(v->vap_bss, IEEE80211_NODE_HT);
    tick(v, 10);
    EXPECT_EQ(v->vap_data_bytes, 10u * 25000) << "no sample without an HT access point";
    wlan_node_flags_set(v->vap_bss, IEEE80211_NODE_HT);
    tick(v, 10);
    tick(v, 10);
    EXPECT_EQ(v->vap_data_bytes, 10u * 25000) << "no sample after the stop";
    EXPECT_TRUE(announcements().empty());
    vap_event(v, IEEE80211_VAP_EV_DOWN);
    vap_event(v, IEEE80211_VAP_EV_UP);
    tick(v, 0);
    EXPECT_EQ(announcements(), std::vector<int>{1});

    // RUN left: the timer is cancelled and the state kept for the next run.
    vap_event(v, IEEE80211_VAP_EV_DOWN);
    EXPECT_EQ(ieee80211_smartps_sample(v->vap_smartps), 0);
    tick(v, 100);
    EXPECT_EQ(v->vap_data_bytes, 100u * 25000) << "nothing sampled while stopped";
    EXPECT_EQ(v->vap_smartps->state, IEEE80211_SMARTPS_ON);
    vap_event(v, IEEE80211_VAP_EV_UP);
    v->vap_state_flags &= ~IEEE80211_VAP_RUNNING;
    EXPECT_EQ(ieee80211_smartps_sample(v->vap_smartps), 0);
    v->vap_state_flags |= IEEE80211_VAP_RUNNING;
}

} // namespace
