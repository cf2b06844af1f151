// The glue's device state members reach the lower MAC's operations with
// the right arguments: open and close once, power states, the channel
// record, scans and the WME parameters of the queues.
#include <gtest/gtest.h>
#include <string>
#include "glue_data_fixture.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_var.h"
#include "umac/wyn_glue_dev.h"

namespace {

class GlueDevTest : public GlueDataTest {
protected:
    void SetUp() override
    {
        GlueDataTest::SetUp();
        ops.open = [](wyn_softc *, const wyn_hal_channel *, UCHAR flag) { return log("open " + std::to_string(flag)), me()->open_result; };
        ops.stop = [](wyn_softc *) { return log("stop"), 0; };
        ops.get_config = [](wyn_softc *, ULONG id, ULONG *v) {
            *v = id == 1 ? 0x7 : 0x3;
            return 0;
        };
        ops.get_caps = [](wyn_softc *, ULONG id) -> ULONG { return id == 37 ? 0x11 : id == 38 ? 0x22 : 0; };
        ops.set_channel = [](wyn_softc *, const wyn_hal_channel *c, ULONG a, ULONG b) {
            log("channel " + std::to_string(c->freq) + " " + std::to_string(c->flags) + " " + std::to_string(a) +
                " " + std::to_string(b));
            return me()->channel_result;
        };
        ops.scan_start = [](wyn_softc *) { log("scan start"); };
        ops.scan_end = [](wyn_softc *) { log("scan end"); };
        ops.beacon_sync = [](wyn_softc *, ULONG id) { log("beacon sync " + std::to_string(id)); };
        ops.txq_depth = [](wyn_softc *, int q) { return q == 12 ? me()->queued : 0; };
        ops.txq_update = [](wyn_softc *, int q, const wyn_hal_txq_info *qi) {
            me()->queues.push_back({q, *qi});
            return q == me()->failing_queue ? static_cast<int>(STATUS_UNSUCCESSFUL) : 0;
        };
        ops.pwrsave_awake = [](wyn_softc *) { return log("awake"), 0; };
        ops.pwrsave_netsleep = [](wyn_softc *) { return log("netsleep"), 0; };
        ops.pwrsave_fullsleep = [](wyn_softc *) { return log("fullsleep"), 0; };
        ic->ic_open = wyn_ic_open;
        ic->ic_set_channel = wyn_ic_set_channel;
        chan = ieee80211_channel{};
        chan.chan_freq = 2437;
        chan.chan_flags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ;
        chan.chan_maxpower = 17;
    }

    static GlueDevTest *me() { return static_cast<GlueDevTest *>(current()); }
    static void log(const std::string &s) { me()->calls.push_back(s); }

    struct queue_write {
        int q;
        wyn_hal_txq_info qi;
    };
    std::vector<std::string> calls;
    std::vector<queue_write> queues;
    int open_result = 0;
    int queued = 0;
    int failing_queue = -1;
    int channel_result = 0;
    ieee80211_channel chan;

public:
    ULONG open_macmode = 99; // the MAC mode the lower MAC's open saw
};


TEST(GlueChannelRecord, FlagsFollowThePhyModeAndTheRateWidth)
{
    struct row {
        const char *name;
        ULONG chanFlags;
        ULONG flags;
    };
    const row rows[] = {
        {"11b", IEEE80211_CHAN_B, 0xA0},
        {"11g", IEEE80211_CHAN_G, 0xC0},
        {"11a", IEEE80211_CHAN_A, 0x140},
        {"half-rate 11a", IEEE80211_CHAN_A | IEEE80211_CHAN_HALF, 0x4140},
        {"quarter-rate 11a", IEEE80211_CHAN_A | IEEE80211_CHAN_QUARTER, 0x8140},
        {"11ng HT20", IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ, 0x10080},
        {"11ng HT40 minus", IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_2GHZ, 0x40080},
        {"11na HT40 plus", IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_5GHZ, 0x20100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ieee80211_channel c{};
        c.chan_freq = 5180;
        c.chan_flags = r.chanFlags;
        wyn_hal_channel hc;
        wyn_hal_channel_of(&c, &hc);
        EXPECT_EQ(hc.freq, 5180);
        EXPECT_EQ(hc.flags, r.flags);
    }
}

TEST_F(GlueDevTest, OpenAndCloseReachTheLowerMacOnceEach)
{
    ic->ic_curchan = &chan;
    EXPECT_EQ(wyn_dev_open(ic, 1), 0);
    EXPECT_EQ(wyn_dev_open(ic, 1), 0);
    EXPECT_EQ(calls, std::vector<std::string>{"open 1"});
    EXPECT_EQ(ic->ic_tx_chainmask, 0x7);
    EXPECT_EQ(ic->ic_rx_chainmask, 0x3);
    EXPECT_EQ(ic->ic_chain_aux[0], 0x11);
    EXPECT_EQ(ic->ic_chain_aux[1], 0x22);
    EXPECT_EQ(ic->ic_bcn_option, 17);
    wyn_dev_close(ic);
    wyn_dev_close(ic);
    EXPECT_EQ(calls, (std::vector<std::string>{"open 1", "stop"}));
    // A failed open leaves the device closed, so that the next open tries again.
    calls.clear();
    open_result = static_cast<int>(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(wyn_dev_open(ic, 0), static_cast<int>(STATUS_UNSUCCESSFUL));
    wyn_dev_close(ic);
    open_result = 0;
    EXPECT_EQ(wyn_dev_open(ic, 0), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"open 0", "open 0"}));
    wyn_dev_close(ic);
}

TEST_F(GlueDevTest, PowerStatesMoveTheLowerMac)
{
    struct row {
        const char *name;
        ULONG features;
        int queued;
        ULONG state;
        bool openFirst;
        int result;
        std::vector<std::string> calls;
    };
    const row rows[] = {
        {"awake opens", 0, 0, 1, false, 0, {"open 0", "awake"}},
        {"awake keeps the device as it is", 0x200, 0, 1, false, 0, {"awake"}},
        {"full sleep closes", 0, 0, 2, true, 0, {"stop", "fullsleep"}},
        {"full sleep with frames queued is refused", 0x200, 3, 2, true, 3, {}},
        {"full sleep with empty queues", 0x200, 0, 2, true, 0, {"fullsleep"}},
        {"network sleep", 0, 0, 3, false, 0, {"netsleep"}},
        {"unknown state", 0, 0, 7, false, 7, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.openFirst)
            wyn_dev_open(ic, 0);
        calls.clear();
        ic->ic_feature_flags = r.features;
        queued = r.queued;
        EXPECT_EQ(wyn_ic_pwrsave_set_state(ic, r.state), r.result);
        EXPECT_EQ(calls, r.calls);
        wyn_dev_close(ic);
    }
}

TEST_F(GlueDevTest, ChannelSetResyncsBeaconsOutsideScansOnly)
{
    wv.wv_if_id = 2;
    vap->vap_bsschan = &chan;
    wyn_set_curchan(ic, &chan);
    EXPECT_EQ(ic->ic_curchan, &chan);
    EXPECT_EQ(calls, (std::vector<std::string>{"channel 2437 65664 0 0", "beacon sync 2"}));
    EXPECT_EQ(ic->ic_bcn_option, 17);
    // The resync stays pending until a beacon arrives: a second set does not repeat it.
    calls.clear();
    wyn_ic_set_channel(ic);
    EXPECT_EQ(calls, (std::vector<std::string>{"channel 2437 65664 0 0"}));

    calls.clear();
    hw->glue_flags = 0;
    wyn_ic_scan_start(ic);
    wyn_ic_set_channel(ic);
    wyn_ic_scan_end(ic);
    EXPECT_EQ(calls, (std::vector<std::string>{"scan start", "channel 2437 65664 0 0", "scan end"}));
    EXPECT_EQ(hw->glue_flags & WYN_GLUE_F_SCANNING, 0u);
}

// A retune the lower MAC could not carry out is the caller's failure: the
// device keeps the channel the radio is on, and nothing acts as if it had
// moved (no beacon resync, no channel notice to the vaps, no power limit).
TEST_F(GlueDevTest, FailedRetuneLeavesTheDeviceWhereTheRadioIs)
{
    static std::vector<USHORT> notices;
    notices.clear();
    static const ieee80211_vap_misc_event_handler_table misc = [] {
        ieee80211_vap_misc_event_handler_table t{};
        t.slots[0] = [](ieee80211vap *, PVOID, PVOID c) { notices.push_back(static_cast<ieee80211_channel *>(c)->chan_freq); };
        return t;
    }();
    vap->vap_misc_handlers[0] = &misc;
    ieee80211_channel other = chan;
    other.chan_freq = 2462;
    other.chan_flags = IEEE80211_CHAN_G;
    other.chan_maxpower = 20;
    ic->ic_curchan = &chan;
    ic->ic_prevchan = nullptr;
    ic->ic_curmode = IEEE80211_MODE_11NG_HT20;
    ic->ic_bcn_option = 17;
    wv.wv_if_id = 2;
    vap->vap_bsschan = &other;
    hw->glue_flags = 0;

    channel_result = static_cast<int>(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ieee80211_set_current_channel(ic, &other), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(calls, std::vector<std::string>{"channel 2462 192 0 0"});
    EXPECT_EQ(ic->ic_curchan, &chan);
    EXPECT_EQ(ic->ic_prevchan, nullptr);
    EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11NG_HT20);
    EXPECT_EQ(ic->ic_bcn_option, 17);
    EXPECT_TRUE(notices.empty());
    // The channel-width manager's own setter gives the radio's channel back too.
    calls.clear();
    EXPECT_EQ(wyn_set_curchan(ic, &other), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(ic->ic_curchan, &chan);
    EXPECT_TRUE(notices.empty());

    // The same target again is carried out.
    channel_result = 0;
    calls.clear();
    EXPECT_EQ(ieee80211_set_current_channel(ic, &other), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"channel 2462 192 0 0", "beacon sync 2"}));
    EXPECT_EQ(ic->ic_curchan, &other);
    EXPECT_EQ(ic->ic_prevchan, &chan);
    EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11G);
    EXPECT_EQ(ic->ic_bcn_option, 20);
    EXPECT_EQ(notices, std::vector<USHORT>{2462});
    vap->vap_misc_handlers[0] = nullptr;
}

// A failed retune that got as far as the synthesiser left the radio on the
// new channel: the device names it, and both setters record it (the caller
// still hears of the failure); where the device can name no channel the
// old one stays recorded.
TEST_F(GlueDevTest, FailedRetuneRecordsTheChannelTheDeviceNames)
{
    static ieee80211_channel *named;
    ieee80211_channel other = chan;
    other.chan_freq = 2462;
    other.chan_flags = IEEE80211_CHAN_G;
    ic->ic_get_current_channel = [](ieee80211com *, ULONG *, ULONG *) { return named; };
    channel_result = static_cast<int>(STATUS_UNSUCCESSFUL);
    const struct {
        const char *what;
        ieee80211_channel *device_names;
        ieee80211_channel *recorded;
    } rows[] = {{"the radio reached the new channel", &other, &other},
                {"the radio stayed", &chan, &chan},
                {"the device cannot tell", nullptr, &chan}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        named = r.device_names;
        ic->ic_curchan = &chan;
        ic->ic_prevchan = nullptr;
        ic->ic_curmode = IEEE80211_MODE_11NG_HT20;
        EXPECT_EQ(ieee80211_set_current_channel(ic, &other), static_cast<int>(STATUS_UNSUCCESSFUL));
        EXPECT_EQ(ic->ic_curchan, r.recorded);
        EXPECT_EQ(ic->ic_prevchan, r.recorded == &chan ? nullptr : &chan);
        EXPECT_EQ(ic->ic_curmode, r.recorded == &chan ? IEEE80211_MODE_11NG_HT20 : IEEE80211_MODE_11G);
        ic->ic_curchan = &chan;
        EXPECT_EQ(wyn_set_curchan(ic, &other), static_cast<int>(STATUS_UNSUCCESSFUL));
        EXPECT_EQ(ic->ic_curchan, r.recorded);
    }
    ic->ic_get_current_channel = nullptr;
}

TEST_F(GlueDevTest, WmeParametersReachEveryQueue)
{
    const ieee80211_wme_ac_params p[4] = {
        {0, 3, 4, 10, 0, 0}, {0, 7, 4, 10, 0, 0}, {0, 2, 3, 4, 94, 0}, {0, 2, 2, 3, 47, 0}};
    std::memcpy(ic->ic_wme.wme_chan_params, p, sizeof p);
    reinterpret_cast<UCHAR *>(ic->ic_params)[122] = 1;
    EXPECT_EQ(wyn_txq_wme_update(ic), 0);
    struct want {
        int q;
        LONG aifs, cwmin, cwmax;
        ULONG burst;
    };
    const want w[] = {{10, 3, 15, 1023, 0}, {20, 3, 15, 1023, 0}, {11, 7, 15, 1023, 0},
                      {12, 2, 7, 15, 3008}, {13, 1, 3, 7, 1504}, {21, 1, 3, 7, 1504}};
    ASSERT_EQ(queues.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(queues[i].q, w[i].q);
        EXPECT_EQ(queues[i].qi.aifs, w[i].aifs);
        EXPECT_EQ(queues[i].qi.cwmin, w[i].cwmin);
        EXPECT_EQ(queues[i].qi.cwmax, w[i].cwmax);
        EXPECT_EQ(queues[i].qi.burst_time, w[i].burst);
        EXPECT_EQ(queues[i].qi.ready_time, 0u);
    }
    // A refused queue ends the update; the later categories stay unwritten.
    queues.clear();
    failing_queue = 11;
    EXPECT_EQ(wyn_txq_wme_update(ic), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(queues.size(), 3u);
}

// The channel-width manager follows the device: the open on an HT40
// channel already runs the chip at 20/40 MHz, a channel set starts the
// machine for the running station vap, a scan holds it at 20 MHz until
// its end, the close stops it, an HT20 channel takes the width back.
TEST_F(GlueDevTest, ChannelWidthFollowsOpenChannelScansAndClose)
{
    ASSERT_EQ(ieee80211_cwm_attach(ic), 0);
    auto *cw = static_cast<ieee80211_cwm *>(ic->ic_cwm);
    cw->cwm_dynamic = 1;
    ic->ic_htcap |= 0x2;
    chan.chan_flags = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_2GHZ;
    ic->ic_curchan = &chan;
    vap->vap_bsschan = &chan;
    ops.open = [](wyn_softc *, const wyn_hal_channel *, UCHAR) {
        me()->open_macmode = ieee80211_cwm_macmode(me()->ic);
        return 0;
    };
    ASSERT_EQ(wyn_dev_open(ic, 0), 0);
    EXPECT_EQ(open_macmode, 1u) << "the open's chip reset asks for the MAC mode";
    EXPECT_EQ(ieee80211_cwm_get_width(ic), 1u);
    EXPECT_EQ(cw->cwm_running, 0);
    wyn_ic_set_channel(ic);
    EXPECT_EQ(cw->cwm_running, 1);
    wyn_ic_scan_start(ic);
    EXPECT_EQ(cw->cwm_running, 0);
    EXPECT_EQ(ieee80211_cwm_macmode(ic), 0u);
    wyn_ic_scan_end(ic);
    EXPECT_EQ(ieee80211_cwm_macmode(ic), 1u);
    wyn_ic_set_channel(ic);
    ASSERT_EQ(cw->cwm_running, 1);
    wyn_dev_close(ic);
    EXPECT_EQ(cw->cwm_running, 0);
    chan.chan_flags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ;
    wyn_ic_set_channel(ic);
    EXPECT_EQ(ieee80211_cwm_get_width(ic), 0u);
    EXPECT_EQ(cw->cwm_running, 0);
    ieee80211_cwm_detach(ic);
}


// Block-ack requests leave in their 802.11 layouts: the ADDBA request with
// dialog token TID + 1 and the parameter set, timeout and starting
// sequence the lower MAC set up for the TID and buffer size; the DELBA
// with its parameter set (initiator, TID) and the reason code.
TEST_F(GlueDevTest, BlockAckActionsLeaveInTheirStandardLayouts)
{
    static std::vector<std::vector<UCHAR>> bodies;
    bodies.clear();
    ops.aggr_check = [](wyn_dev_node *, UCHAR) { return 1; };
    ops.addba_requestsetup = [](wyn_softc *, wyn_dev_node *, UCHAR tid, USHORT *param, USHORT *timeout, USHORT *ssc,
                                USHORT bufsize) {
        *param = static_cast<USHORT>(0x2 | (tid & 0xF) << 2 | (bufsize & 0x3FF) << 6);
        *timeout = 0;
        *ssc = 0x123 << 4;
    };
    wyn_glue_fill_members(ic, FALSE);
    ic->ic_mgtstart = [](ieee80211com *, wbuf *frame) {
        const UCHAR *b = wbuf_header(frame);
        bodies.emplace_back(b + 24, b + wbuf_get_pktlen(frame));
        const ieee80211_tx_status done{};
        ieee80211_complete_wbuf(frame, &done);
        return 0;
    };
    wlan_node_flags_set(ap, IEEE80211_NODE_HT);
    struct row {
        const char *name;
        bool addba;
        ULONG tid, a, b;
        std::vector<UCHAR> body;
    };
    const row rows[] = {
        {"ADDBA, 64 frames", true, 5, 64, 0, {3, 0, 6, 0x16, 0x10, 0, 0, 0x30, 0x12}},
        {"ADDBA, 256 frames", true, 5, 256, 0, {3, 0, 6, 0x16, 0x40, 0, 0, 0x30, 0x12}},
        {"DELBA by the originator", false, 6, 1, 37, {3, 2, 0x00, 0x68, 37, 0}},
        {"DELBA by the recipient, reason 0x0102", false, 2, 0, 0x0102, {3, 2, 0x00, 0x20, 0x02, 0x01}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bodies.clear();
        if (r.addba)
            EXPECT_EQ(ic->ic_addba_send(ic, ap, r.tid, r.a), 0);
        else
            ic->ic_delba_send(ic, ap, r.tid, r.a, r.b);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0], r.body);
    }
    // A TID the lower MAC does not aggregate sends nothing.
    bodies.clear();
    ops.aggr_check = [](wyn_dev_node *, UCHAR) { return 0; };
    EXPECT_EQ(ic->ic_addba_send(ic, ap, 5, 64), 1);
    EXPECT_TRUE(bodies.empty());
}

// Each phy mode gathers the counters of its own lower-MAC wireless mode,
// and what the lower MAC counted only once however often it is read.
TEST_F(GlueDevTest, PhyStatsFoldTheirOwnModesGrowth)
{
    wyn_glue_fill_members(ic, FALSE);
    auto counter = [&](ULONG mode, int i) {
        ULONGLONG v;
        std::memcpy(&v, ic->ic_phy_stats[mode] + 8 * i, sizeof v);
        return v;
    };
    // Wireless mode 2 is 11g, 6 is 11ng HT20.
    for (int i = 0; i < WYN_VAP_STATS_COUNTERS; ++i) {
        sc->sc_vap_stats[2].counters[i] = 100 + static_cast<ULONGLONG>(i);
        sc->sc_vap_stats[6].counters[i] = 1000 + static_cast<ULONGLONG>(i);
    }
    ic->ic_update_phy_stats(ic, IEEE80211_MODE_11G);
    ic->ic_update_phy_stats(ic, IEEE80211_MODE_11G);
    EXPECT_EQ(counter(IEEE80211_MODE_11G, 19), 107u);
    EXPECT_EQ(counter(IEEE80211_MODE_11G, 20), 109u);
    EXPECT_EQ(counter(IEEE80211_MODE_11G, 18), 106u);
    EXPECT_EQ(counter(IEEE80211_MODE_11G, 15), 100u);
    EXPECT_EQ(counter(IEEE80211_MODE_11G, 17), 102u);
    EXPECT_EQ(counter(IEEE80211_MODE_11G, 0), 0u) << "other counters are the upper MAC's own";
    sc->sc_vap_stats[2].counters[7] += 5;
    ic->ic_update_phy_stats(ic, IEEE80211_MODE_11G);
    EXPECT_EQ(counter(IEEE80211_MODE_11G, 19), 112u);
    ic->ic_update_phy_stats(ic, IEEE80211_MODE_11NG_HT20);
    EXPECT_EQ(counter(IEEE80211_MODE_11NG_HT20, 19), 1007u);
    // Cleared below: what it counts from there is added.
    ops.clear_vap_stats(sc);
    sc->sc_vap_stats[2].counters[7] = 3;
    ic->ic_update_phy_stats(ic, IEEE80211_MODE_11G);
    EXPECT_EQ(counter(IEEE80211_MODE_11G, 19), 115u);
    // A phy mode without a wireless mode changes nothing.
    ic->ic_update_phy_stats(ic, IEEE80211_MODE_AUTO);
    EXPECT_EQ(counter(IEEE80211_MODE_AUTO, 19), 0u);
}

// The node's pairwise key reaches the lower MAC and the packet log: the
// key-info operation gets its key-cache index, the payload slot steps over
// its cipher's header.
TEST_F(GlueDevTest, PairwiseKeyIndexAndCipherHeaderAreTheNodes)
{
    static ULONG keyix;
    keyix = 0;
    ops.hal_call146 = [](wyn_softc *, ULONG a, ULONG, ULONG, ULONG) { keyix = a; };
    wyn_glue_fill_members(ic, TRUE);
    const ieee80211_key saved = ap->ucast_key;
    UCHAR hdr[64] = {0x08, 0x41};
    ic->ic_node_hw_keyinfo(ic, ap);
    EXPECT_EQ(keyix, 0xFFFFu) << "no key";
    EXPECT_EQ(wyn_cb_frame_payload(ic, nullptr, ap, hdr, 255), hdr + 24);
    ap->ucast_key.key_index = 9;
    ap->ucast_key.key_cipher = &ieee80211_cipher_ccmp;
    ic->ic_node_hw_keyinfo(ic, ap);
    EXPECT_EQ(keyix, 9u);
    EXPECT_EQ(wyn_cb_frame_payload(ic, nullptr, ap, hdr, 255), hdr + 24 + 8);
    ap->ucast_key = saved;
}

} // namespace
