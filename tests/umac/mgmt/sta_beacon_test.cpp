// A station vap following its access point's beacons: TIM and DTIM, WMM
// and U-APSD, ERP and slot time, the join completion, the channel-switch
// timer on the platform clock, and the TSF offset's dead band.
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "tests/umac/vap_fixture.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_output.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_sta_power_priv.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace sta_beacon_test {

using sb_bytes = std::vector<UCHAR>;
const UCHAR SB_AP[6] = {0x02, 0x5A, 0x11, 0x10, 0x20, 0x30};

// What station power save was posted since its history was cleared.
void sb_clear_posts(ieee80211vap *vap)
{
    ieee80211_hsm_t *hsm = static_cast<ieee80211_sta_power *>(vap->vap_sta_power)->hsm;
    std::memset(static_cast<void *>(hsm->history), 0, sizeof hsm->history);
    hsm->history_index = 0;
}
ULONG sb_posts(ieee80211vap *vap, USHORT event)
{
    const ieee80211_hsm_t *hsm = static_cast<ieee80211_sta_power *>(vap->vap_sta_power)->hsm;
    ULONG n = 0;
    for (const ieee80211_hsm_history_t &h : hsm->history)
        n += h.kind == IEEE80211_HSM_HISTORY_EVENT_POSTED && h.event == event;
    return n;
}

// An element in a buffer of exactly its size.
struct sb_elem {
    std::unique_ptr<UCHAR[]> mem;
    explicit sb_elem(const sb_bytes &b) : mem(new UCHAR[b.size()]) { std::copy(b.begin(), b.end(), mem.get()); }
    const UCHAR *get() const { return mem.get(); }
};

// A received beacon: header from the AP, then timestamp, interval, capability.
struct sb_frame {
    sb_bytes bytes;
    wbuf b{};
    explicit sb_frame(ULONGLONG tsf = 0, size_t len = 36, const UCHAR *from = SB_AP)
    {
        bytes.assign(len < 32 ? 32 : len, 0);
        bytes[0] = 0x80;
        std::copy(from, from + 6, bytes.begin() + 10);
        std::copy(from, from + 6, bytes.begin() + 16);
        for (int i = 0; i < 8; ++i)
            bytes[24 + i] = static_cast<UCHAR>(tsf >> (8 * i));
        b.base = b.data = bytes.data();
        b.end = bytes.data() + bytes.size();
        b.pkt_len = static_cast<USHORT>(bytes.size());
    }
    sb_frame(const sb_frame &) = delete;
};

// A WMM parameter element (24 bytes) or information element (7 bytes).
sb_bytes sb_wmm(bool param, UCHAR qosinfo)
{
    sb_bytes e = {221, static_cast<UCHAR>(param ? 24 : 7), 0x00, 0x50, 0xF2, 0x02, static_cast<UCHAR>(param ? 1 : 0),
                  0x01, qosinfo};
    if (param) {
        e.push_back(0);
        for (int ac = 0; ac < 4; ++ac)
            e.insert(e.end(), {static_cast<UCHAR>(0x03 + ac), 0xA4, 0x00, 0x00});
    }
    return e;
}

int sb_protmode_calls = 0;
void sb_count_protmode(ieee80211com *) { ++sb_protmode_calls; }
int sb_set_channel_fail(ieee80211com *) { return 1; }
int sb_wme_pushes = 0;
int sb_count_wme_push(ieee80211com *)
{
    ++sb_wme_pushes;
    return 0;
}
constexpr int SB_AC_VO = 3; // the fourth access category

// What the station port hears through the vap's MLME handler table.
struct sb_report {
    int slot;
    ULONG value; // reason, status or milliseconds
    UCHAR mac[6];
};
std::vector<sb_report> sb_reports;
void sb_on_status(PVOID, int status)
{
    sb_reports.push_back({IEEE80211_MLME_SLOT_JOIN_COMPLETE, static_cast<ULONG>(status), {}});
}
template <int S> void sb_on_mac_code(PVOID, const UCHAR mac[6], USHORT code)
{
    sb_report r{S, code, {}};
    std::copy(mac, mac + 6, r.mac);
    sb_reports.push_back(r);
}
void sb_on_assoc_ind(PVOID, const UCHAR mac[6], USHORT status, wbuf *, wbuf *)
{
    sb_report r{IEEE80211_MLME_SLOT_ASSOC_INDICATION, status, {}};
    std::copy(mac, mac + 6, r.mac);
    sb_reports.push_back(r);
}
void sb_on_switch(PVOID, ULONG ms) { sb_reports.push_back({IEEE80211_MLME_SLOT_CHANNEL_SWITCH, ms, {}}); }
size_t sb_count(int slot)
{
    size_t n = 0;
    for (const sb_report &r : sb_reports)
        n += r.slot == slot;
    return n;
}
// The reports a lost channel switch makes: the time (60000 ms when the
// switch failed), then the link's end as a disassociation with reason 1.
std::vector<std::pair<int, ULONG>> sb_switch_reports(ULONG ms)
{
    return {{IEEE80211_MLME_SLOT_CHANNEL_SWITCH, ms}, {IEEE80211_MLME_SLOT_DISASSOC_INDICATION, 1}};
}
// Without a resource manager nothing shares the radio: the switch is made
// at once, which these tests look at.
struct sb_no_resmgr {
    ieee80211com *ic;
    ieee80211_resmgr *rm;
    explicit sb_no_resmgr(ieee80211com *c) : ic(c), rm(c->ic_resmgr) { c->ic_resmgr = nullptr; }
    ~sb_no_resmgr() { ic->ic_resmgr = rm; }
    sb_no_resmgr(const sb_no_resmgr &) = delete;
};
std::vector<std::pair<int, ULONG>> sb_slots()
{
    std::vector<std::pair<int, ULONG>> out;
    for (const sb_report &r : sb_reports)
        out.emplace_back(r.slot, r.value);
    return out;
}

} // namespace sta_beacon_test

using namespace sta_beacon_test;

class StaBeaconTest : public VapTest {
protected:
    void SetUp() override
    {
        VapTest::SetUp();
        sb_protmode_calls = 0;
        sb_wme_pushes = 0;
        sb_reports.clear();
        ch6 = chan(6, IEEE80211_CHAN_G);
        ch11 = chan(11, IEEE80211_CHAN_G);
        ic->ic_curchan = ch6;
        sta = create(IEEE80211_M_STA);
        ASSERT_NE(sta, nullptr);
        bss = sta->vap_bss;
        ASSERT_NE(bss, nullptr);
        sta->vap_bsschan = ch6;
        sta->vap_state_flags |= IEEE80211_VAP_RUNNING;
        std::copy(SB_AP, SB_AP + 6, bss->bssid);
        bss->associd = 0xC000 | 9;
        bss->intval = 100;
        bss->chan = ch6;
        bss->erp = 0x00;
        std::memcpy(bss->essid, "home", 4);
        bss->esslen = 4;
        se.se_capinfo = IEEE80211_CAPINFO_ESS;
        std::copy(SB_AP, SB_AP + 6, se.se_bssid);
        se.se_chan = ch6;
        se.se_phymode = wlan_channel_phymode(ch6);
        se.se_intval = 100;
        mlme_table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(sb_on_status);
        mlme_table.slots[IEEE80211_MLME_SLOT_DEAUTH_INDICATION] =
            reinterpret_cast<PVOID>(sb_on_mac_code<IEEE80211_MLME_SLOT_DEAUTH_INDICATION>);
        mlme_table.slots[IEEE80211_MLME_SLOT_DISASSOC_INDICATION] =
            reinterpret_cast<PVOID>(sb_on_mac_code<IEEE80211_MLME_SLOT_DISASSOC_INDICATION>);
        mlme_table.slots[IEEE80211_MLME_SLOT_CHANNEL_SWITCH] = reinterpret_cast<PVOID>(sb_on_switch);
        ASSERT_EQ(ieee80211_vap_register_mlme_event_handlers(sta, this, &mlme_table), 0);
    }
    void TearDown() override
    {
        sb_reports.clear();
        ic->ic_wme_update = nullptr;
        VapTest::TearDown();
    }
    ieee80211_channel *chan(UCHAR ieee, ULONG flags)
    {
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == ieee && ic->ic_channels[i].chan_flags == flags)
                return &ic->ic_channels[i];
        return nullptr;
    }
    // A running ad hoc vap of the BSS SB_AP on channel 6, connected, its
    // MLME reports heard.
    void adhoc_up(ieee80211vap **out)
    {
        ieee80211vap *adhoc = create(IEEE80211_M_IBSS);
        ASSERT_NE(adhoc, nullptr);
        ASSERT_NE(adhoc->vap_bss, nullptr);
        adhoc->vap_state_flags |= IEEE80211_VAP_RUNNING;
        adhoc->vap_bsschan = ch6;
        std::copy(SB_AP, SB_AP + 6, adhoc->vap_bss->bssid);
        ASSERT_EQ(ieee80211_vap_register_mlme_event_handlers(adhoc, this, &mlme_table), 0);
        mlme_table.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(sb_on_assoc_ind);
        wlan_mlme_connection_up(adhoc);
        *out = adhoc;
    }
    void beacon(const ieee80211_rx_status *rs = nullptr, ULONGLONG tsf = 0)
    {
        sb_frame f(tsf);
        ieee80211_rx_status zero{};
        ieee80211_recv_beacon_sta(bss, &f.b, 0x80, rs ? rs : &zero, &se);
    }

    ieee80211vap *sta = nullptr;
    ieee80211_node *bss = nullptr;
    ieee80211_channel *ch6 = nullptr, *ch11 = nullptr;
    ieee80211_scan_entry se{};
    ieee80211_mlme_event_handler_table mlme_table{};
};

// The station's bit in the partial virtual bitmap, and group traffic.
TEST_F(StaBeaconTest, TimAndDtim)
{
    struct row {
        const char *name;
        sb_bytes tim; // the whole element
        USHORT aid;
        ULONG dtim, tim_calls;
    };
    const row rows[] = {
        {"bitmap control 0x03, own bit set", {5, 4, 0, 3, 0x03, 0x02}, 17, 1, 1},
        {"bitmap control 0x03, own bit clear", {5, 4, 0, 3, 0x03, 0xFD}, 17, 1, 0},
        {"N1 = 2 puts AID 9 below the bitmap", {5, 5, 0, 3, 0x02, 0xFF, 0xFF}, 9, 0, 0},
        {"AID 9 in the second octet", {5, 5, 1, 3, 0x00, 0x00, 0x02}, 9, 0, 1},
        {"AID 9 above the bitmap", {5, 4, 1, 3, 0x00, 0xFF}, 9, 0, 0},
        {"AID 2007 in the last octet", [] {
             sb_bytes t = {5, 254, 0, 3, 0x00};
             t.resize(256, 0);
             t[255] = 0x80;
             return t;
         }(), 2007, 0, 1},
        // Too short for a bitmap: nothing is read past the element.
        {"TIM of 2", {5, 2, 0, 3}, 9, 0, 0},
        {"TIM of 3", {5, 3, 0, 3, 0x00}, 1, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sb_clear_posts(sta);
        bss->associd = static_cast<USHORT>(0xC000 | r.aid);
        bss->dtim_period = 0;
        sb_elem tim(r.tim);
        se.se_tim = tim.get();
        beacon();
        EXPECT_EQ(sb_posts(sta, IEEE80211_STA_PWRSAVE_EVENT_DTIM), r.dtim);
        EXPECT_EQ(sb_posts(sta, IEEE80211_STA_PWRSAVE_EVENT_RECV_TIM), r.tim_calls);
        if (r.tim[1] >= 4) {
            EXPECT_EQ(bss->dtim_count, r.tim[2]);
            EXPECT_EQ(bss->dtim_period, 3);
            EXPECT_EQ(sta->vap_dtim_period, 3);
        } else {
            EXPECT_EQ(bss->dtim_period, 0);
        }
    }
    se.se_tim = nullptr;
}

// WMM updates on a parameter-set count change; an AP that drops U-APSD the
// station uses deauthenticates it with reason 32.
TEST_F(StaBeaconTest, WmmAndUapsdLoss)
{
    struct row {
        const char *name;
        bool present, param;
        UCHAR qosinfo;   // of the AP's element
        UCHAR stored;    // the count last taken
        ULONG nodeflags; // QoS and U-APSD of the node
        ULONG sync, count, deauth;
        bool uapsd_after, wmm_after;
    };
    const ULONG qos = IEEE80211_NODE_QOS, uapsd = IEEE80211_NODE_UAPSD;
    const row rows[] = {
        {"parameters, count changed, U-APSD dropped", true, true, 0x02, 0x01, qos | uapsd, 1, 0, 1, false, true},
        {"parameters, count changed, U-APSD kept", true, true, 0x82, 0x01, qos | uapsd, 1, 0, 0, true, true},
        {"parameters, same count", true, true, 0x01, 0x01, qos | uapsd, 0, 0, 0, true, true},
        {"information, count changed", true, false, 0x83, 0x01, qos, 0, 1, 0, false, true},
        {"count changed on a node without QoS", true, true, 0x03, 0x01, 0, 0, 0, 0, false, true},
        {"no WMM element while U-APSD in use", false, false, 0, 0x01, qos | uapsd, 0, 0, 1, false, false},
        {"no WMM element", false, false, 0, 0x01, qos, 0, 0, 0, false, false},
    };
    ic->ic_caps |= IEEE80211_C_WME;
    ic->ic_wme_update = sb_count_wme_push;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sb_wme_pushes = 0;
        sb_reports.clear();
        ic->ic_wme.wme_chan_params[SB_AC_VO].aifsn = 0;
        ic->ic_wme_bss_qosinfo = r.stored;
        wlan_node_flags_clear(bss, qos | uapsd);
        wlan_node_flags_set(bss, r.nodeflags);
        bss->ext_caps = r.present ? 0 : IEEE80211_NODE2_WMM;
        sb_elem wme(sb_wmm(r.param, r.qosinfo));
        se.se_wmeparam = r.present && r.param ? wme.get() : nullptr;
        se.se_wmeinfo = r.present && !r.param ? wme.get() : nullptr;
        beacon();
        // Both updates hand the device the parameters; only the full one
        // takes the AP's (its VO AIFSN is 6).
        EXPECT_EQ(sb_wme_pushes, static_cast<int>(r.sync + r.count));
        EXPECT_EQ(ic->ic_wme.wme_chan_params[SB_AC_VO].aifsn, r.sync ? 6 : 0);
        ASSERT_EQ(sb_reports.size(), r.deauth);
        if (r.deauth) {
            EXPECT_EQ(sb_reports[0].slot, IEEE80211_MLME_SLOT_DEAUTH_INDICATION);
            EXPECT_EQ(sb_reports[0].value, 32u);
            EXPECT_EQ(std::memcmp(sb_reports[0].mac, bss->macaddr, 6), 0);
        }
        EXPECT_EQ((wlan_node_flags(bss) & uapsd) != 0, r.uapsd_after);
        EXPECT_EQ((bss->ext_caps & IEEE80211_NODE2_WMM) != 0, r.wmm_after);
    }
    se.se_wmeparam = se.se_wmeinfo = nullptr;
}

// ERP changes switch protection and the Barker preamble and mark the
// vaps' ERP elements; a short-slot change follows the capability.
TEST_F(StaBeaconTest, ErpAndSlotTime)
{
    ic->ic_set_protmode = sb_count_protmode;
    se.se_erp = 0x06;
    beacon();
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEBARKER);
    EXPECT_EQ(sta->vap_erp_update, 1u);
    EXPECT_EQ(sb_protmode_calls, 1);
    EXPECT_EQ(bss->erp, 0x06);
    beacon(); // unchanged: nothing again
    EXPECT_EQ(sb_protmode_calls, 1);
    se.se_erp = 0x00;
    beacon();
    EXPECT_FALSE(ic->ic_flags & (IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER));

    se.se_capinfo = IEEE80211_CAPINFO_ESS | IEEE80211_CAPINFO_SHORT_SLOTTIME;
    beacon();
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_SHSLOT);
    EXPECT_TRUE(bss->capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME);
    se.se_capinfo = IEEE80211_CAPINFO_ESS;
    beacon();
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_SHSLOT);
    ic->ic_set_protmode = nullptr;
}

// The receive road reads the scan entry of a beacon while another thread
// may flush the vap's table (here the flush runs from the protection hook
// the beacon's ERP change calls): the entry stays until the road lets go,
// and the next flush frees it.
namespace sta_beacon_test {
ieee80211vap *g_flushed_vap = nullptr;
ULONG g_entries_after_flush = ~0u;
ULONG sb_entries(ieee80211vap *vap)
{
    ULONG n = 0;
    wlan_scan_table_iterate(
        vap, [](PVOID arg, ieee80211_scan_entry *) { return ++*static_cast<ULONG *>(arg), 0; }, &n);
    return n;
}
void sb_flush_on_protmode(ieee80211com *)
{
    wlan_scan_table_flush(g_flushed_vap);
    g_entries_after_flush = sb_entries(g_flushed_vap);
}
} // namespace sta_beacon_test

TEST_F(StaBeaconTest, TheReceiveRoadHoldsTheScanEntryItReads)
{
    g_flushed_vap = sta;
    g_entries_after_flush = ~0u;
    ic->ic_set_protmode = sb_flush_on_protmode;
    sb_frame f(0, 24 + 12 + 6 + 3 + 3 + 3);
    UCHAR *body = f.bytes.data() + 24;
    const UCHAR rest[] = {100, 0, 0x01, 0x00, 0, 4, 'h', 'o', 'm', 'e', 1, 1, 0x82, 3, 1, 6, 42, 1, 0x06};
    std::copy(rest, rest + sizeof rest, body + 8);
    ieee80211_rx_status rs{};
    rs.rxs_freq = 2437;
    ieee80211_recv_beacon(bss, &f.b, 0x80, &rs);
    EXPECT_EQ(bss->erp, 0x06) << "the beacon's ERP change reached the hook";
    EXPECT_EQ(g_entries_after_flush, 1u) << "the flush freed the entry the road still read";
    wlan_scan_table_flush(sta);
    EXPECT_EQ(sb_entries(sta), 0u) << "the road kept its reference";
    ic->ic_set_protmode = nullptr;
}

// The join completes on a beacon whose SSID, phy mode and channel match
// the bss node; an entry without SSID matches any.
TEST_F(StaBeaconTest, JoinCompletionMatch)
{
    const UCHAR ssid_home[] = {'h', 'o', 'm', 'e'};
    const UCHAR ssid_hom[] = {'h', 'o', 'm'};
    const UCHAR ssid_away[] = {'a', 'w', 'a', 'y'};
    struct row {
        const char *name;
        const UCHAR *ssid;
        UCHAR len;
        bool same_mode, same_chan;
        ULONG joins;
    };
    const row rows[] = {
        {"no SSID", nullptr, 0, true, true, 1},
        {"same SSID", ssid_home, 4, true, true, 1},
        {"SSID a prefix of the node's", ssid_hom, 3, true, true, 1},
        {"another SSID", ssid_away, 4, true, true, 0},
        {"another phy mode", nullptr, 0, false, true, 0},
        {"another channel", nullptr, 0, true, false, 0},
    };
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(sta);
    ASSERT_NE(mlme, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sb_reports.clear();
        // A join whose step is done, waiting for the first beacon.
        ieee80211_mlme_begin_request(sta, MLME_REQ_JOIN_INFRA);
        InterlockedExchange(&mlme->im_join_guard, 1);
        se.se_ssid = r.ssid;
        se.se_ssid_len = r.len;
        se.se_phymode = r.same_mode ? wlan_channel_phymode(ch6) : IEEE80211_MODE_11B;
        se.se_chan = r.same_chan ? ch6 : ch11;
        beacon();
        EXPECT_EQ(sb_count(IEEE80211_MLME_SLOT_JOIN_COMPLETE), r.joins);
        if (r.joins) {
            EXPECT_EQ(sb_reports[0].value, 0u);
        }
        EXPECT_EQ(wlan_mlme_operation_in_progress(sta), r.joins ? 0 : 1);
        mlme->im_request_type = MLME_REQ_NONE;
        InterlockedExchange(&mlme->im_join_guard, 0);
    }
}

// A switch announced with count 5 by an AP of interval 100 falls due after
// 512 ms and moves the vap; the timer holds the node until then.
TEST_F(StaBeaconTest, ChannelSwitchTimerMovesTheVap)
{
    sb_no_resmgr alone(ic);
    sb_elem csa(sb_bytes{37, 3, 1, 11, 5});
    se.se_capinfo = IEEE80211_CAPINFO_ESS | 0x100;
    se.se_csa = csa.get();
    const LONG refs = bss->refcount;
    beacon();
    EXPECT_EQ(sta->vap_csa_pending, 1u);
    EXPECT_EQ(sta->vap_csa_chan, ch11);
    EXPECT_EQ(bss->csa_count, 5);
    EXPECT_EQ(ch6->chan_ext_flags & IEEE80211_CHANEXT_CSA, IEEE80211_CHANEXT_CSA);
    EXPECT_EQ(bss->refcount, refs + 1);
    pass(511);
    EXPECT_EQ(sta->vap_csa_pending, 1u) << "fired before 512 ms";
    pass(1);
    EXPECT_EQ(sta->vap_csa_pending, 0u);
    EXPECT_EQ(ic->ic_curchan, ch11);
    EXPECT_EQ(sta->vap_bsschan, ch11);
    EXPECT_EQ(bss->chan, ch11);
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_CSA_PENDING);
    EXPECT_EQ(bss->refcount, refs);
    EXPECT_TRUE(sb_reports.empty()) << "a switch made is no loss";
    ch6->chan_ext_flags = 0;
}

// The switch fails: a channel change the device refuses, or a resource
// manager that reports failure, leaves the MLME to treat the link as lost;
// a radar channel not yet cleared is handed to the MLME with its time.
TEST_F(StaBeaconTest, ChannelSwitchFailurePaths)
{
    sb_no_resmgr alone(ic);
    // A joined station's BSS node is in the node table: the MLME reports
    // only for nodes still there.
    ieee80211_ref_node(bss);
    ieee80211_node_table_link(&ic->ic_sta, bss);
    sb_elem xcsa(sb_bytes{60, 4, 1, 81, 11, 2});
    se.se_capinfo = IEEE80211_CAPINFO_ESS | 0x100;
    se.se_xcsa = xcsa.get();
    ic->ic_set_channel = sb_set_channel_fail;
    beacon();
    pass(204);
    EXPECT_EQ(sta->vap_csa_pending, 0u);
    ASSERT_EQ(sb_slots(), sb_switch_reports(60000));
    EXPECT_EQ(std::memcmp(sb_reports.back().mac, bss->macaddr, 6), 0);
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_CSA_PENDING);
    ic->ic_set_channel = nullptr;

    sb_reports.clear();
    ic->ic_flags |= IEEE80211_F_CSA_PENDING;
    ieee80211_csa_schedule_switch(bss, IEEE80211_E_INVAL);
    EXPECT_EQ(sb_slots(), sb_switch_reports(60000));
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_CSA_PENDING);

    sb_reports.clear();
    ic->ic_curchan = ch11;
    ch11->chan_ext_flags = IEEE80211_CHANEXT_RADAR;
    bss->csa_count = 5;
    ieee80211_csa_schedule_switch(bss, 0);
    EXPECT_EQ(sta->vap_bsschan, ch11);
    EXPECT_EQ(sb_slots(), sb_switch_reports(512));
    ch11->chan_ext_flags = IEEE80211_CHANEXT_RADAR | IEEE80211_CHANEXT_RADAR_CHECKED;
    sb_reports.clear();
    ieee80211_csa_schedule_switch(bss, 0);
    EXPECT_TRUE(sb_reports.empty());
    ch11->chan_ext_flags = 0;
    ch6->chan_ext_flags = 0;
}

// Switch elements too short for their channel and count are not read.
TEST_F(StaBeaconTest, ShortSwitchElementsAreIgnored)
{
    sb_elem csa(sb_bytes{37, 2, 1, 11});
    sb_elem xcsa(sb_bytes{60, 3, 1, 81, 11});
    se.se_capinfo = IEEE80211_CAPINFO_ESS | 0x100;
    se.se_csa = csa.get();
    beacon();
    se.se_csa = nullptr;
    se.se_xcsa = xcsa.get();
    beacon();
    EXPECT_EQ(sta->vap_csa_pending, 0u);
    EXPECT_EQ(ch6->chan_ext_flags & IEEE80211_CHANEXT_CSA, 0);
}

// A vap removed while a switch is pending: the timer is cancelled and the
// node it held given back, so the vap is freed.
TEST_F(StaBeaconTest, PendingSwitchDoesNotKeepARemovedVap)
{
    sb_elem csa(sb_bytes{37, 3, 1, 11, 50});
    se.se_capinfo = IEEE80211_CAPINFO_ESS | 0x100;
    se.se_csa = csa.get();
    beacon();
    ASSERT_EQ(sta->vap_csa_pending, 1u);
    remove(sta);
    EXPECT_EQ(freed_count(), 1u) << "the timer's node reference kept the vap";
    pass(6000);
    EXPECT_TRUE(sb_reports.empty());
    ch6->chan_ext_flags = 0;
}

namespace sta_beacon_test {
int sb_width_calls = 0;
void sb_count_width(ieee80211_node *) { ++sb_width_calls; }
int sb_speed_calls = 0;
void sb_count_speed(PVOID, ULONGLONG, ULONGLONG) { ++sb_speed_calls; }
sb_bytes sb_htcap_ie(bool cap40)
{
    sb_bytes e = {45, 26};
    e.resize(28, 0);
    e[2] = cap40 ? 0x02 : 0x00;
    return e;
}
sb_bytes sb_htinfo_ie(UCHAR offset, bool wide)
{
    sb_bytes e = {61, 22};
    e.resize(24, 0);
    e[2] = 6;
    e[3] = static_cast<UCHAR>(offset | (wide ? 0x04 : 0));
    return e;
}
} // namespace sta_beacon_test

// An HT node whose AP changes its channel width on an HT40 BSS channel:
// the device hears of the new width and the link speed is reported.
TEST_F(StaBeaconTest, HtWidthChange)
{
    ieee80211_channel *ht40 = add_chan(2437, IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_2GHZ, 6);
    sta->vap_bsschan = ht40;
    sb_width_calls = sb_speed_calls = 0;
    ic->ic_chwidth_change = sb_count_width;
    ieee80211_vap_misc_event_handler_table misc{};
    misc.slots[IEEE80211_MISC_SLOT_LINK_SPEED] =
        reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void (*)()>(sb_count_speed));
    sta->vap_misc_handlers[0] = &misc;
    wlan_node_flags_set(bss, IEEE80211_NODE_HT);
    sb_elem cap(sb_htcap_ie(true));
    se.se_htcap = cap.get();
    struct row {
        const char *name;
        UCHAR offset;
        bool wide;
        int calls; // running totals
    };
    const row rows[] = {
        {"20 MHz to 40 MHz", 1, true, 1},
        {"40 MHz again", 1, true, 1},
        {"back to 20 MHz", 0, false, 2},
    };
    bss->chwidth = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sb_elem op(sb_htinfo_ie(r.offset, r.wide));
        se.se_htinfo = op.get();
        beacon();
        EXPECT_EQ(bss->chwidth, r.wide ? 1 : 0);
        EXPECT_EQ(sb_width_calls, r.calls);
        EXPECT_EQ(sb_speed_calls, r.calls);
    }
    // On a 20 MHz BSS channel the width is taken but nobody is told.
    sta->vap_bsschan = ch6;
    sb_elem op(sb_htinfo_ie(1, true));
    se.se_htinfo = op.get();
    beacon();
    EXPECT_EQ(sb_width_calls, 2);
    se.se_htcap = se.se_htinfo = nullptr;
    sta->vap_misc_handlers[0] = nullptr;
    ic->ic_chwidth_change = nullptr;
}

// Ad hoc: an entry without the IBSS bit is ignored; a beacon of the BSS
// from an unknown sender makes it a neighbour that the MLME hears of.
TEST_F(StaBeaconTest, AdhocBeacons)
{
    ieee80211vap *adhoc = nullptr;
    ASSERT_NO_FATAL_FAILURE(adhoc_up(&adhoc));
    ieee80211_node *abss = adhoc->vap_bss;
    const UCHAR peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    ieee80211_scan_entry ase{};
    std::copy(peer, peer + 6, ase.se_macaddr);
    std::copy(SB_AP, SB_AP + 6, ase.se_bssid);
    ase.se_chan = ch6;
    ase.se_intval = 100;
    ase.se_tsf = 5000;
    const UCHAR rates[] = {1, 4, 0x82, 0x84, 0x8B, 0x96};
    ase.se_rates = rates;
    sb_frame f(5000);
    ieee80211_rx_status rs{};
    rs.rxs_tsf = 9000; // the beacon's TSF is earlier: no merge

    ase.se_capinfo = IEEE80211_CAPINFO_ESS;
    ieee80211_recv_beacon_ibss(abss, &f.b, 0x80, &rs, &ase);
    EXPECT_EQ(abss->tsf, 0u);
    EXPECT_TRUE(sb_reports.empty());

    ase.se_capinfo = IEEE80211_CAPINFO_IBSS;
    ieee80211_recv_beacon_ibss(abss, &f.b, 0x80, &rs, &ase);
    EXPECT_EQ(abss->tsf, 5000u);
    ieee80211_node *n = ieee80211_find_node(&ic->ic_sta, peer);
    ASSERT_NE(n, nullptr) << "the sender became a neighbour";
    // The MLME heard it: the neighbour joined, and no merge was reported.
    ASSERT_EQ(sb_slots(), (std::vector<std::pair<int, ULONG>>{{IEEE80211_MLME_SLOT_ASSOC_INDICATION, 0}}));
    EXPECT_EQ(std::memcmp(sb_reports[0].mac, peer, 6), 0);
    EXPECT_EQ(n->join_state, IEEE80211_NODE_JOIN_JOINED);
    EXPECT_EQ(n->tsf, 5000u);
    EXPECT_EQ(n->refcount, 2) << "the table's reference and this lookup's only";
    ieee80211_free_node(n);
}

// A beacon of the station's own BSS, through the management dispatcher,
// counts once towards the idle test and once for the hang check; another
// network's beacon counts for the hang check alone.
TEST_F(StaBeaconTest, ABeaconOfTheBssCountsOnceForIdleAndOnceForTheHangCheck)
{
    const UCHAR other[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
    auto frame = [](const UCHAR *from) {
        sb_bytes f = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        f.insert(f.end(), from, from + 6);
        f.insert(f.end(), from, from + 6);
        f.insert(f.end(), {0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x01, 0x00, 0, 4, 'h', 'o', 'm', 'e', 1, 1,
                           0x82, 3, 1, 6});
        return f;
    };
    plat_clock_advance_ms(1000);
    sta->vap_state_flags |= IEEE80211_VAP_READY;
    sta->vap_last_ps_time = OS_GET_UPTIME_MS() - 500; // no traffic of late
    struct row {
        const char *name;
        const UCHAR *from;
        LONG bss, handled;
        int idle;
    } rows[] = {
        {"first beacon of the BSS", SB_AP, 1, 1, 0},
        {"another network's beacon", other, 1, 2, 0},
        {"second beacon of the BSS", SB_AP, 2, 3, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sb_bytes bytes = frame(r.from);
        wbuf b{};
        b.base = b.data = bytes.data();
        b.end = bytes.data() + bytes.size();
        b.pkt_len = static_cast<USHORT>(bytes.size());
        ieee80211_rx_status rs{};
        rs.rxs_freq = ch6->chan_freq;
        EXPECT_EQ(ieee80211_recv_mgmt(bss, &b, 0x80, &rs), 0);
        EXPECT_EQ(sta->vap_beacon_count, r.bss);
        EXPECT_EQ(sta->vap_rx_beacon_count, r.handled);
        EXPECT_EQ(ieee80211_vap_is_idle(sta), r.idle) << "two beacons of the BSS are wanted";
    }
}

// A BSSID that differs from ours only in its last byte is another network:
// its beacons neither count as ours nor complete a join, in a station and
// in an ad hoc network.
TEST_F(StaBeaconTest, ABssidOneByteAwayIsAnotherNetwork)
{
    const UCHAR near[6] = {SB_AP[0], SB_AP[1], SB_AP[2], SB_AP[3], SB_AP[4], static_cast<UCHAR>(SB_AP[5] ^ 0x01)};
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(sta);
    ASSERT_NE(mlme, nullptr);
    struct row {
        const char *name;
        const UCHAR *from;
        bool ours;
    };
    const row rows[] = {{"one byte away", near, false}, {"ours", SB_AP, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sb_reports.clear();
        ieee80211_mlme_begin_request(sta, MLME_REQ_JOIN_INFRA);
        InterlockedExchange(&mlme->im_join_guard, 1);
        bss->tsf = 0;
        se.se_tsf = 4242;
        const LONG count = sta->vap_beacon_count;
        sb_frame f(4242, 36, r.from);
        ieee80211_rx_status zero{};
        ieee80211_recv_beacon_sta(bss, &f.b, 0x80, &zero, &se);
        EXPECT_EQ(sta->vap_beacon_count - count, r.ours ? 1 : 0);
        EXPECT_EQ(bss->tsf, r.ours ? 4242u : 0u);
        EXPECT_EQ(sb_count(IEEE80211_MLME_SLOT_JOIN_COMPLETE), r.ours ? 1u : 0u);
        mlme->im_request_type = MLME_REQ_NONE;
        InterlockedExchange(&mlme->im_join_guard, 0);
    }

    ieee80211vap *adhoc = nullptr;
    ASSERT_NO_FATAL_FAILURE(adhoc_up(&adhoc));
    ieee80211_node *abss = adhoc->vap_bss;
    sb_reports.clear();
    const UCHAR peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
    const UCHAR rates[] = {1, 4, 0x82, 0x84, 0x8B, 0x96};
    ieee80211_scan_entry ase{};
    std::copy(peer, peer + 6, ase.se_macaddr);
    std::copy(near, near + 6, ase.se_bssid);
    ase.se_capinfo = IEEE80211_CAPINFO_IBSS;
    ase.se_chan = ch6;
    ase.se_intval = 100;
    ase.se_tsf = 5000;
    ase.se_rates = rates;
    ieee80211_mlme_priv *amlme = ieee80211_vap_mlme(adhoc);
    ASSERT_NE(amlme, nullptr);
    ieee80211_mlme_begin_request(adhoc, MLME_REQ_JOIN_ADHOC);
    InterlockedExchange(&amlme->im_join_guard, 1);
    {
        sb_frame f(5000, 36, near);
        ieee80211_rx_status rs{};
        rs.rxs_tsf = 9000; // no merge
        ieee80211_recv_beacon_ibss(abss, &f.b, 0x80, &rs, &ase);
        EXPECT_EQ(abss->tsf, 0u);
        EXPECT_TRUE(sb_reports.empty());
        EXPECT_EQ(wlan_mlme_operation_in_progress(adhoc), 1) << "the join waits for a beacon of our network";
        ieee80211_node *n = ieee80211_find_node(&ic->ic_sta, peer);
        EXPECT_EQ(n, nullptr) << "no neighbour of ours";
        if (n)
            ieee80211_free_node(n);
    }
    {
        std::copy(SB_AP, SB_AP + 6, ase.se_bssid);
        sb_frame f(5000, 36, SB_AP);
        ieee80211_rx_status rs{};
        rs.rxs_tsf = 9000;
        ieee80211_recv_beacon_ibss(abss, &f.b, 0x80, &rs, &ase);
        EXPECT_EQ(abss->tsf, 5000u);
        EXPECT_EQ(wlan_mlme_operation_in_progress(adhoc), 0) << "our network's beacon completes the join";
    }

    // An AMP peer's beacon is a join only from the peer's own BSSID.
    ieee80211vap *amp = create(IEEE80211_M_BTAMP);
    ASSERT_NE(amp, nullptr);
    ASSERT_EQ(ieee80211_vap_register_mlme_event_handlers(amp, this, &mlme_table), 0);
    ieee80211_node apeer{};
    apeer.vap = amp;
    apeer.ic = ic;
    apeer.refcount = 1;
    std::copy(SB_AP, SB_AP + 6, apeer.bssid);
    ieee80211_scan_entry mse{};
    mse.se_chan = ch6;
    mse.se_rates = rates;
    mse.se_capinfo = 0x0001;
    mse.se_intval = 200;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sb_reports.clear();
        sb_frame f(0, 36, r.from);
        ieee80211_rx_status rs{};
        ieee80211_recv_beacon_btamp(&apeer, &f.b, 0x80, &rs, &mse);
        EXPECT_EQ(sb_count(IEEE80211_MLME_SLOT_JOIN_COMPLETE), r.ours ? 1u : 0u);
    }
}

// AMP: beacons of the own BSS node turn protection on for a non-ERP
// sighting; a peer's beacon sets the peer up.
TEST_F(StaBeaconTest, AmpBeacons)
{
    // A sighting is stamped with the uptime, whose 0 means none: the clock
    // is put past it rather than left where earlier tests left it.
    plat_clock_advance_ms(10);
    const ULONGLONG seen = OS_GET_UPTIME_MS();
    ASSERT_GE(seen, 10u);
    ieee80211vap *amp = create(IEEE80211_M_BTAMP);
    ASSERT_NE(amp, nullptr);
    ieee80211_node *abss = amp->vap_bss;
    ASSERT_NE(abss, nullptr);
    ASSERT_EQ(ieee80211_vap_register_mlme_event_handlers(amp, this, &mlme_table), 0);
    ic->ic_protmode = 1;
    ic->ic_set_protmode = sb_count_protmode;
    ic->ic_flags &= ~IEEE80211_F_USEPROT;
    ieee80211_scan_entry ase{};
    ase.se_erp = 0x01;
    ase.se_chan = ch6;
    sb_frame f;
    ieee80211_rx_status rs{};
    ieee80211_recv_beacon_btamp(abss, &f.b, 0x80, &rs, &ase);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_EQ(sb_protmode_calls, 1);
    EXPECT_GE(ic->ic_last_nonerp, seen);
    ic->ic_flags &= ~IEEE80211_F_USEPROT;
    ic->ic_prot_override = 1;
    ieee80211_recv_beacon_btamp(abss, &f.b, 0x80, &rs, &ase);
    EXPECT_FALSE(ic->ic_flags & IEEE80211_F_USEPROT) << "the override leaves protection alone";
    ic->ic_prot_override = 0;

    ieee80211_node peer{};
    peer.vap = amp;
    peer.ic = ic;
    peer.refcount = 1;
    std::copy(SB_AP, SB_AP + 6, peer.bssid);
    const UCHAR rates[] = {1, 4, 0x82, 0x84, 0x8B, 0x96};
    const UCHAR xrates[] = {50, 2, 0x24, 0x6C};
    ase.se_rates = rates;
    ase.se_xrates = xrates;
    ase.se_capinfo = 0x0001;
    ase.se_intval = 200;
    ase.se_tsf = 77;
    ase.se_erp = 0x02;
    sb_elem wme(sb_wmm(false, 0));
    ase.se_wmeinfo = wme.get();
    ieee80211_recv_beacon_btamp(&peer, &f.b, 0x80, &rs, &ase);
    EXPECT_EQ(peer.chan, ch6);
    EXPECT_EQ(peer.intval, 200);
    EXPECT_EQ(peer.tsf, 77u);
    EXPECT_TRUE(peer.ext_caps & IEEE80211_NODE2_WMM);
    EXPECT_EQ(peer.maxrate, 0x6C);
    EXPECT_EQ(peer.erp, 0x02);
    EXPECT_TRUE(ic->ic_flags & IEEE80211_F_USEPROT);
    EXPECT_EQ(sb_slots(), (std::vector<std::pair<int, ULONG>>{{IEEE80211_MLME_SLOT_JOIN_COMPLETE, 0}}))
        << "the unassociated peer's beacon is reported as a join";
    ic->ic_set_protmode = nullptr;
}
