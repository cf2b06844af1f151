// An access-point vap of the whole driver on the simulated adapter, with
// scripted client stations (and a non-ERP, non-HT neighbour) on the air:
// admission by open and shared-key authentication, stations with a CCMP or
// TKIP RSN element or none on a WPA2 network, SSID suppression, a dozing
// station served by PS-Poll after the TIM of the vap's beacons named it,
// and protection switched on by the neighbour (ERP on 11g, the HT overlap
// on HT20). Every scripted peer's violation list stays empty.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control.h"
#include "sim/sim_sta.h"
#include "sim/sim_target_beacon.h"
#include "tests/os/win_nwf/wdf_driver_fixture.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_key.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_ap.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace apvap_air_test {

const char kApSsid[] = "wyn-sim-ap";
constexpr UCHAR kApChannel = 6;
constexpr USHORT kApFreq = 2437;
constexpr ULONG kBeaconUs = 102400;

// What the port would be told, kept for the test (slots run on driver threads).
struct apvap_air_port {
    std::mutex lock;
    std::vector<std::pair<int, int>> calls; // slot, status
    void add(int slot, int status)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.emplace_back(slot, status);
    }
    size_t count(int slot)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto &c : calls)
            n += c.first == slot;
        return n;
    }
};
apvap_air_port *&apvap_air_port_now()
{
    static apvap_air_port *p = nullptr;
    return p;
}
void apvap_air_slot0(PVOID, int status) { apvap_air_port_now()->add(0, status); }
void apvap_air_slot8(PVOID, const UCHAR *, USHORT status) { apvap_air_port_now()->add(8, status); }
// The port accepts every association.
void apvap_air_slot10(PVOID arg, const UCHAR *mac, USHORT status, wbuf *, wbuf *)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    if (ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac)) {
        ni->assoc_status = 0;
        ieee80211_free_node(ni);
    }
    apvap_air_port_now()->add(10, status);
}

int apvap_air_tx(PVOID, wbuf *frame) { return wyn_hw_tx_send(frame); }

class ApVapAirTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        apvap_air_port_now() = &port;
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
        // The scripted access point is the neighbour: a non-ERP network on
        // the same channel, beaconing only when a test asks.
        s.apcfg.channel = kApChannel;
        s.apcfg.ssid = "neighbour";
        s.apcfg.erp = true;
        s.apcfg.erp_bits = 0x01;
        ASSERT_TRUE(wyn_road_bring_up(&s, &handle_)) << "the adapter did not come up";
        sim_air_follow_chip(s.air, s.chip);
        bcn = sim_target_beacon_attach(s.a.target, s.air);
        ic = &s.adapter->HwDevice->ic;
        ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, IEEE80211_CLONE_NOADDR, nullptr);
        ASSERT_NE(ap, nullptr);
        table = ieee80211_mlme_event_handler_table{};
        table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&apvap_air_slot0);
        table.slots[IEEE80211_MLME_SLOT_AUTH_INDICATION] = reinterpret_cast<PVOID>(&apvap_air_slot8);
        table.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(&apvap_air_slot10);
        table.slots[IEEE80211_MLME_SLOT_REASSOC_INDICATION] = reinterpret_cast<PVOID>(&apvap_air_slot10);
        ASSERT_EQ(wlan_vap_register_mlme_event_handlers(ap, ap, &table), 0);
        configure();
        ieee80211_ssid ssid{};
        ssid.len = sizeof kApSsid - 1;
        std::memcpy(ssid.ssid, kApSsid, ssid.len);
        ASSERT_EQ(wlan_set_desired_ssidlist(ap, 1, &ssid), 0);
        ieee80211_channel *chan = nullptr;
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == kApChannel && ap_chan(ic->ic_channels[i].chan_flags))
                chan = &ic->ic_channels[i];
        ASSERT_NE(chan, nullptr);
        ap->vap_des_mode = ap_mode();
        ap->vap_des_chan[ap_mode()] = chan;
        const int rc = wlan_mlme_start_bss(ap);
        ASSERT_TRUE(rc == 0 || rc == IEEE80211_E_PENDING) << rc;
        ASSERT_TRUE(wait_for([&] { return ieee80211_vap_is_active(ap); })) << "the access point never ran";
        wlan_mlme_connection_up(ap);
        if (!ap->vap_set_tim)
            ieee80211_ap_power_vattach(ap);
        ap->vap_bss->intval = 100;
        // The device's move to access-point mode resets the chip on a work item.
        plat_workitems_drain();
        sim_target_beacon_start(bcn, kBeaconUs);
    }

    void TearDown() override
    {
        for (sim_sta *st : stations) {
            for (const std::string &v : sim_sta_violations(st))
                ADD_FAILURE() << "a station decoded a malformed frame: " << v;
            sim_sta_destroy(st);
        }
        if (bcn) {
            sim_target_beacon_stop(bcn);
            for (const std::string &v : sim_target_beacon_violations(bcn))
                ADD_FAILURE() << "the firmware took a malformed beacon: " << v;
        }
        if (s.ap) {
            sim_ap_stop_beacons(s.ap);
            for (const std::string &v : sim_ap_violations(s.ap))
                ADD_FAILURE() << "the neighbour decoded a malformed frame: " << v;
        }
        if (ap) {
            // The beacons stop first: the beacon holds the bss node.
            if (ap->vap_cb.vap_cb_beacon_stop)
                ap->vap_cb.vap_cb_beacon_stop(ap);
            // The port stops its network first: the stations leave.
            wlan_mlme_stop_bss(ap, 0x40);
            plat_workitems_drain();
            wlan_vap_delete(ap);
        }
        plat_workitems_drain();
        if (bcn)
            sim_target_beacon_detach(bcn);
        wyn_road_down(&s);
        apvap_air_port_now() = nullptr;
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u) << "tracked blocks left after Halt";
        WdfDriverTest::TearDown();
    }

    virtual void configure() {}
    virtual ULONG ap_mode() const { return IEEE80211_MODE_11G; }
    virtual bool ap_chan(ULONG flags) const { return flags == IEEE80211_CHAN_G; }

    template <typename Pred> bool wait_for(Pred &&pred)
    {
        return wyn_road_wait(&s, pred, [](PNET_BUFFER_LIST) {});
    }
    sim_sta *station(UCHAR n, void (*tweak)(sim_sta_config &) = nullptr)
    {
        sim_sta_config c;
        c.mac[5] = n;
        std::memcpy(c.bssid, ap->vap_myaddr, 6);
        c.ssid = kApSsid;
        c.freq = kApFreq;
        if (tweak)
            tweak(c);
        sim_sta *st = sim_sta_create(s.air, c);
        stations.push_back(st);
        return st;
    }
    ::testing::AssertionResult admit(sim_sta *st)
    {
        sim_sta_auth(st);
        if (!wait_for([&] { return sim_sta_get_stats(st).authenticated; }))
            return ::testing::AssertionFailure() << "not authenticated; auth status " << sim_sta_get_stats(st).auth_status;
        sim_sta_assoc(st, false);
        if (!wait_for([&] { return sim_sta_get_stats(st).assoc_responses > 0; }))
            return ::testing::AssertionFailure() << "no association response";
        if (sim_sta_get_stats(st).assoc_status != 0 || sim_sta_get_stats(st).aid == 0)
            return ::testing::AssertionFailure() << "association status " << sim_sta_get_stats(st).assoc_status;
        return ::testing::AssertionSuccess();
    }
    ieee80211_node *node_of(sim_sta *st)
    {
        UCHAR mac[6] = {0x02, 0x00, 0x00, 0x5A, 0x00, 0x00};
        for (size_t i = 0; i < stations.size(); ++i)
            if (stations[i] == st)
                mac[5] = static_cast<UCHAR>(i + 1);
        ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, mac);
        if (ni)
            ieee80211_free_node(ni);
        return ni;
    }

    wyn_road_session s;
    sim_target_beacon *bcn = nullptr;
    ieee80211com *ic = nullptr;
    ieee80211vap *ap = nullptr;
    ieee80211_mlme_event_handler_table table{};
    apvap_air_port port;
    std::vector<sim_sta *> stations;

private:
    char handle_ = 0;
};

// A deleted access-point vap is freed when its port lets go of it, not at
// Halt: nothing of the driver (its beacon among them) keeps its bss node.
std::atomic<int> g_apvap_freed{0};
void apvap_air_vap_freed(PVOID, ieee80211com *, PVOID, int) { g_apvap_freed.fetch_add(1); }

TEST_F(ApVapAirTest, ADeletedAccessPointIsFreedBeforeHalt)
{
    sim_sta *st = station(1);
    ASSERT_TRUE(admit(st));
    // The station's pairwise key, as its authenticator installs it.
    ieee80211_node *ni = node_of(st);
    ASSERT_NE(ni, nullptr);
    ap->vap_rsn.ucastciphers = ap->vap_rsn.mcastciphers = 0xFF;
    const std::vector<UCHAR> tk(16, 0x3C);
    wlan_key_request r{};
    r.cipher = IEEE80211_CIPHER_AES_CCM;
    r.direction = 2;
    r.key_len = 16;
    r.macaddr = ni->macaddr;
    r.key_data = tk.data();
    r.data_len = static_cast<ULONG>(tk.size());
    ASSERT_EQ(wlan_set_key(ap, IEEE80211_KEYIX_NONE, &r), 0);
    g_apvap_freed = 0;
    static const ieee80211_device_event_handler_table events{apvap_air_vap_freed};
    ASSERT_EQ(wlan_device_register_event_handler(ic, this, &events), STATUS_SUCCESS);
    ieee80211vap *gone = ap;
    ap = nullptr; // the teardown has nothing left to delete
    // Deleted while it runs: the deletion stops its network itself.
    wlan_vap_delete(gone);
    EXPECT_TRUE(wait_for([&] { return g_apvap_freed.load() == 1; })) << "the vap is kept until Halt";
    ieee80211_device_unregister_event_handler(ic, this, &events);
}

// Probes: a wildcard one answered with the SSID; with SSID suppression only
// the directed one is.
TEST_F(ApVapAirTest, ProbesAnsweredAndSsidSuppressed)
{
    sim_sta *st = station(1);
    sim_sta_probe(st, false);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).probe_responses == 1; })) << "no probe response";
    EXPECT_EQ(sim_sta_get_stats(st).probe_ssid, kApSsid);
    ap->vap_ic_flags |= 0x08000000;
    const ULONG mismatch = ap->vap_stats.is_rx_ssidmismatch;
    sim_sta_probe(st, false);
    // The receive path counts on its own thread: the answer to the probe
    // behind it says the wildcard one has been handled.
    sim_sta_probe(st, true);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).probe_responses == 2; })) << "directed probe unanswered";
    EXPECT_EQ(ap->vap_stats.is_rx_ssidmismatch, mismatch + 1) << "the wildcard probe was not refused";
}

// A station authenticates (open), associates, dozes: the AP holds what it
// has for it, names it in the TIM of its beacons, and each PS-Poll takes
// one frame, the first with More Data.
TEST_F(ApVapAirTest, DozingStationServedByPsPoll)
{
    sim_sta *st = station(1);
    ASSERT_TRUE(admit(st));
    ieee80211_node *ni = node_of(st);
    ASSERT_NE(ni, nullptr);
    EXPECT_EQ(sim_sta_get_stats(st).aid, ni->associd & 0x3FFF);
    sim_sta_doze(st, true);
    ASSERT_TRUE(wait_for([&] { return (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) != 0; })) << "never dozed";
    EXPECT_EQ(ap->vap_ps_sta, 1u);
    // Two frames for the dozing station.
    static const UCHAR body[] = {0x7F, 0x00, 0x00, 0x00};
    ASSERT_EQ(wlan_send_mgmt_frame(ap, 0, nullptr, nullptr, ni->macaddr, ap->vap_myaddr, ap->vap_bss->bssid, body,
                                   sizeof body),
              0);
    ASSERT_EQ(wlan_send_mgmt_frame(ap, 0, nullptr, nullptr, ni->macaddr, ap->vap_myaddr, ap->vap_bss->bssid, body,
                                   sizeof body),
              0);
    EXPECT_EQ(ni->mgmtq.nsq_len, 2u);
    const ULONG heard = sim_sta_get_stats(st).frames_heard;
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).tim_set; })) << "the TIM never named the station";
    EXPECT_EQ(sim_sta_get_stats(st).frames_heard, heard) << "a frame went to the dozing station unasked";
    sim_sta_pspoll(st);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).frames_heard == heard + 1; }));
    EXPECT_TRUE(sim_sta_get_stats(st).more_data) << "the first of two frames without More Data";
    EXPECT_EQ(ni->mgmtq.nsq_len, 1u);
    // With the wrong association id the poll is still served.
    sim_sta_pspoll(st, static_cast<USHORT>((ni->associd & 0x3FFF) + 1));
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).frames_heard == heard + 2; }));
    EXPECT_FALSE(sim_sta_get_stats(st).more_data);
    EXPECT_EQ(ap->vap_stats.is_ps_badaid, 1u);
    ASSERT_TRUE(wait_for([&] { return !sim_sta_get_stats(st).tim_set; })) << "the TIM bit stayed on";
    sim_sta_doze(st, false);
    ASSERT_TRUE(wait_for([&] { return (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) == 0; }));
    EXPECT_EQ(ap->vap_ps_sta, 0u);
}

// A group frame of the access point while a station dozes: the host sends
// it on the after-beacon service, the next beacon's TIM announces it at a
// DTIM, and the firmware sends it right behind that beacon, when the dozing
// station is awake for it (it would be lost at any other time).
TEST_F(ApVapAirTest, DozingStationHearsGroupFramesBehindTheDtimBeacon)
{
    sim_sta *st = station(1);
    ASSERT_TRUE(admit(st));
    ieee80211_node *ni = node_of(st);
    ASSERT_NE(ni, nullptr);
    sim_sta_doze(st, true);
    ASSERT_TRUE(wait_for([&] { return (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) != 0; })) << "never dozed";
    static const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06};
    wbuf *f = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, 0);
    ASSERT_NE(f, nullptr);
    UCHAR *h = wbuf_append(f, 24 + sizeof llc + 28);
    ASSERT_NE(h, nullptr);
    std::memset(h, 0, 24 + sizeof llc + 28);
    h[0] = 0x08;
    h[1] = 0x02; // from DS
    std::memset(h + 4, 0xFF, 6);
    std::memcpy(h + 10, ap->vap_myaddr, 6);
    std::memcpy(h + 16, ap->vap_myaddr, 6);
    std::memcpy(h + 24, llc, sizeof llc);
    // The vap's own send entry, as a port gives it, for 802.11 frames.
    wlan_set_param(ap, 22, wlan_get_param(s.vap, 22));
    // The table stays with the vap until it is deleted.
    static const wlan_event_handler_table events = [] {
        wlan_event_handler_table t{};
        t.slots[3] = reinterpret_cast<PVOID>(&apvap_air_tx);
        return t;
    }();
    wlan_vap_register_event_handlers(ap, &events);
    ASSERT_EQ(ieee80211_vap_send(ap, f), 0);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).group_heard > 0; })) << "the group frame never came";
    const sim_sta_stats got = sim_sta_get_stats(st);
    EXPECT_EQ(got.group_dozing, 1u) << "heard at a time the dozing station sleeps";
    EXPECT_GE(got.dtim_group_beacons, 1u);
    EXPECT_EQ(sim_target_beacon_cab_sent(bcn), 1u) << "not sent behind a beacon";
    sim_sta_doze(st, false);
    ASSERT_TRUE(wait_for([&] { return (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) == 0; }));
}

// Admission varied: an 11b-only station and one without HT are admitted; a
// wrong SSID is refused without an answer.
TEST_F(ApVapAirTest, StationsOfVariedCapabilities)
{
    const struct {
        const char *name;
        void (*tweak)(sim_sta_config &);
        bool admitted;
    } rows[] = {
        {"ERP and HT", nullptr, true},
        {"non-ERP", [](sim_sta_config &c) { c.erp = false; }, true},
        {"no HT, listen interval 3", [](sim_sta_config &c) {
             c.ht = false;
             c.listen_interval = 3;
         }, true},
    };
    UCHAR n = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_sta *st = station(n++, r.tweak);
        ASSERT_EQ(admit(st), r.admitted);
        ieee80211_node *ni = node_of(st);
        ASSERT_NE(ni, nullptr);
        EXPECT_GE(ni->lintval, 10);
    }
    EXPECT_EQ(ieee80211_vap_get_assoc_count(ap), 3);
    EXPECT_EQ(ic->ic_nonerp_sta, 1u);
    sim_sta *wrong = station(n++);
    sim_sta_auth(wrong);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(wrong).authenticated; }));
    const ULONG mismatch = ap->vap_stats.is_rx_ssidmismatch;
    const std::string other = "elsewhere";
    sim_sta_assoc(wrong, false, &other);
    // The answer to a probe behind the request says it has been handled.
    sim_sta_probe(wrong, true);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(wrong).probe_responses == 1; }));
    EXPECT_EQ(ap->vap_stats.is_rx_ssidmismatch, mismatch + 1);
    EXPECT_EQ(sim_sta_get_stats(wrong).assoc_responses, 0u);
}

// Elements a port sets for beacons (an optional element, and an
// application element behind it) end the vap's beacons on the air, and
// leave them again when removed.
TEST_F(ApVapAirTest, BeaconElementsSetThroughTheStoresReachTheAir)
{
    const std::vector<UCHAR> opt = {221, 5, 0x02, 0x11, 0x22, 0x7A, 0x01};
    const std::vector<UCHAR> app = {221, 5, 0x02, 0x11, 0x22, 0x7A, 0x02};
    std::vector<UCHAR> both = opt;
    both.insert(both.end(), app.begin(), app.end());
    // Whether the last beacon on the air ends with tail (and carries neither element when tail is empty).
    auto last_beacon_ends_with = [&](const std::vector<UCHAR> &tail) {
        const std::vector<sim_beacon_record> aired = sim_target_beacon_aired(bcn);
        if (aired.empty())
            return false;
        const std::vector<UCHAR> &f = aired.back().frame;
        if (tail.empty())
            return std::search(f.begin(), f.end(), opt.begin(), opt.end()) == f.end() &&
                   std::search(f.begin(), f.end(), app.begin(), app.end()) == f.end();
        return f.size() >= tail.size() && std::equal(tail.begin(), tail.end(), f.end() - tail.size());
    };
    ASSERT_TRUE(wait_for([&] { return last_beacon_ends_with({}); })) << "no beacon on the air";
    wlan_mlme_app_ie_t h = wlan_mlme_app_ie_create(ap);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(wlan_mlme_set_optie(ap, IEEE80211_FRAME_INDEX_BEACON, opt.data(), static_cast<USHORT>(opt.size())),
              STATUS_SUCCESS);
    ASSERT_EQ(wlan_mlme_app_ie_set(h, IEEE80211_FRAME_INDEX_BEACON, app.data(), static_cast<USHORT>(app.size())),
              STATUS_SUCCESS);
    EXPECT_TRUE(wait_for([&] { return last_beacon_ends_with(both); })) << "the elements never reached a beacon";
    ASSERT_EQ(wlan_mlme_set_optie(ap, IEEE80211_FRAME_INDEX_BEACON, nullptr, 0), STATUS_SUCCESS);
    wlan_mlme_app_ie_delete(h);
    EXPECT_TRUE(wait_for([&] { return last_beacon_ends_with({}); })) << "the elements stayed in the beacons";
}

// The non-ERP neighbour's beacons switch protection on.
TEST_F(ApVapAirTest, NonErpNeighbourSwitchesProtectionOn)
{
    ic->ic_protmode = 1;
    ASSERT_FALSE(ic->ic_flags & IEEE80211_F_USEPROT);
    sim_ap_beacon(s.ap);
    // The receive path sets the flags on its own thread: the answer to a
    // probe sent behind the beacon says the beacon has been handled.
    sim_sta *st = station(1);
    sim_sta_probe(st, true);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).probe_responses == 1; })) << "probe unanswered";
    EXPECT_NE(ic->ic_flags & IEEE80211_F_USEPROT, 0u) << "protection never on";
    EXPECT_NE(ic->ic_last_nonerp, 0u);
}

} // namespace apvap_air_test

namespace apvap_air_test {

const UCHAR kApWep[13] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC};

// A WEP access point allowing open system and shared key.
class ApVapAirSharedKeyTest : public ApVapAirTest {
protected:
    void configure() override
    {
        const ULONG modes[2] = {IEEE80211_AUTH_OPEN, IEEE80211_AUTH_SHARED}, wep = IEEE80211_CIPHER_WEP;
        ASSERT_EQ(wlan_set_auth_modes(ap, modes, 2), 0);
        ASSERT_EQ(wlan_set_ucast_ciphers(ap, &wep, 1), 0);
        ASSERT_EQ(wlan_set_mcast_ciphers(ap, &wep, 1), 0);
        ap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        wlan_key_request r{};
        r.cipher = IEEE80211_CIPHER_WEP;
        r.direction = 2;
        r.key_len = sizeof kApWep;
        r.key_data = kApWep;
        r.data_len = sizeof kApWep;
        r.macaddr = bcast;
        ASSERT_EQ(wlan_set_key(ap, 0, &r), 0);
        ASSERT_EQ(wlan_set_default_keyid(ap, 0), 0);
    }
    // Sequence 1, the challenge in 2, the answer under WEP in 3.
    void shared_exchange(sim_sta *st)
    {
        sim_sta_auth(st);
        ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).auth_seq == 2; })) << "no challenge";
        ASSERT_TRUE(sim_sta_answer_challenge(st));
    }
};

// The station answers the challenge under the WEP key: sequence 4 with 0,
// the station authorised, then associated; under another key the answer
// does not open, nothing is answered and the station stays out.
TEST_F(ApVapAirSharedKeyTest, SharedKeyStationAdmitted)
{
    sim_sta *st = station(1, [](sim_sta_config &c) {
        c.shared_key = true;
        c.capability |= 0x0010;
        c.wep_key.assign(kApWep, kApWep + sizeof kApWep);
    });
    shared_exchange(st);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).auth_seq == 4; })) << "sequence 3 never answered";
    EXPECT_EQ(sim_sta_get_stats(st).auth_status, 0);
    ieee80211_node *ni = node_of(st);
    ASSERT_NE(ni, nullptr);
    EXPECT_NE(ieee80211_node_is_authorized(ni), 0);
    sim_sta_assoc(st, false);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).assoc_responses == 1; }));
    EXPECT_EQ(sim_sta_get_stats(st).assoc_status, 0);
    EXPECT_NE(sim_sta_get_stats(st).aid, 0);

    sim_sta *wrong = station(2, [](sim_sta_config &c) {
        c.shared_key = true;
        c.wep_key.assign(kApWep, kApWep + sizeof kApWep);
        c.wep_key[12] ^= 0x01;
    });
    shared_exchange(wrong);
    // A later open request of another station is answered meanwhile.
    sim_sta *later = station(3);
    sim_sta_auth(later);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(later).authenticated; }));
    EXPECT_FALSE(sim_sta_get_stats(wrong).authenticated);
    EXPECT_EQ(sim_sta_get_stats(wrong).auth_seq, 2);
}

} // namespace apvap_air_test

namespace apvap_air_test {

// A WPA2 access point taking CCMP and TKIP stations, and stations without
// an RSN element as open ones.
class ApVapAirRsnTest : public ApVapAirTest {
protected:
    void configure() override
    {
        const ULONG rsna = IEEE80211_AUTH_RSNA, ucast[2] = {IEEE80211_CIPHER_AES_CCM, IEEE80211_CIPHER_TKIP},
                    mcast = IEEE80211_CIPHER_TKIP;
        ASSERT_EQ(wlan_set_auth_modes(ap, &rsna, 1), 0);
        ASSERT_EQ(wlan_set_ucast_ciphers(ap, ucast, 2), 0);
        ASSERT_EQ(wlan_set_mcast_ciphers(ap, &mcast, 1), 0);
        ap->vap_ic_flags |= IEEE80211_F_PRIVACY;
        ap->vap_open_sta = 1;
    }
};

// Stations over the air with CCMP, TKIP and no RSN element: each is
// admitted with what it asked for; the two with a key exchange to come
// are not authorised at association, the open one is.
TEST_F(ApVapAirRsnTest, StationsWithAndWithoutRsnElement)
{
    ASSERT_NE(ap->vap_bss->rsn.authmodes & (1u << IEEE80211_AUTH_RSNA), 0u);
    const struct {
        const char *name;
        sim_sta_cipher cipher;
        ULONG authmodes, ucast;
        bool authorised;
    } rows[] = {
        {"CCMP", SIM_STA_CCMP, 1u << IEEE80211_AUTH_RSNA, 1u << IEEE80211_CIPHER_AES_CCM, false},
        {"TKIP", SIM_STA_TKIP, 1u << IEEE80211_AUTH_RSNA, 1u << IEEE80211_CIPHER_TKIP, false},
        {"no RSN element", SIM_STA_NO_RSN, 1u << IEEE80211_AUTH_OPEN, 1u << IEEE80211_CIPHER_NONE, true},
    };
    UCHAR n = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        static sim_sta_cipher cipher;
        cipher = r.cipher;
        sim_sta *st = station(n++, [](sim_sta_config &c) {
            c.cipher = cipher;
            if (cipher != SIM_STA_NO_RSN)
                c.capability |= 0x0010;
        });
        ASSERT_TRUE(admit(st));
        // The response goes out before the admission ends; the answer to a
        // later probe comes after it (one receive thread, in order).
        const ULONG probes = sim_sta_get_stats(st).probe_responses;
        sim_sta_probe(st, true);
        ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).probe_responses == probes + 1; }));
        ieee80211_node *ni = node_of(st);
        ASSERT_NE(ni, nullptr);
        EXPECT_NE(ni->rsn.authmodes & r.authmodes, 0u);
        EXPECT_EQ(ni->rsn.ucastciphers, r.ucast);
        EXPECT_EQ(ieee80211_node_is_authorized(ni) != 0, r.authorised);
    }
    EXPECT_EQ(ieee80211_vap_get_assoc_count(ap), 3);
}

} // namespace apvap_air_test

namespace apvap_air_test {

// The access point on an HT20 channel; the neighbour has no HT.
class ApVapAirHtTest : public ApVapAirTest {
protected:
    ULONG ap_mode() const override { return IEEE80211_MODE_11NG_HT20; }
    bool ap_chan(ULONG flags) const override
    {
        return (flags & (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20)) == (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20);
    }
};

// The non-HT neighbour's beacons mark the overlap for the HT protection of
// the vap's beacons.
TEST_F(ApVapAirHtTest, NonHtNeighbourMarksTheOverlap)
{
    ASSERT_NE(ic->ic_curchan->chan_flags & IEEE80211_CHAN_HT20, 0u);
    ASSERT_EQ(ieee80211_ic_ext_flag_bit1(ic), 0u);
    sim_ap_beacon(s.ap);
    // Handled once a probe sent behind the beacon is answered.
    sim_sta *st = station(1);
    sim_sta_probe(st, true);
    ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).probe_responses == 1; })) << "probe unanswered";
    EXPECT_NE(ic->ic_last_nonht, 0u) << "the neighbour was not taken for a non-HT one";
    EXPECT_EQ(ieee80211_ic_ext_flag_bit1(ic), 1u);
}

// Stations send data at the best rate their association negotiated with the
// vap's rates (an MCS both HT sets hold, else the best legacy rate both
// hold), management at the lowest basic rate.
TEST_F(ApVapAirHtTest, StationsSendDataAtTheRateTheirAssociationNegotiated)
{
    const struct {
        const char *name;
        void (*tweak)(sim_sta_config &);
        UCHAR data;
    } rows[] = {
        {"ERP and HT: MCS 7", nullptr, 0x87},
        {"ERP without HT: 54 Mb/s", [](sim_sta_config &c) { c.ht = false; }, 0x0c},
        {"11b only: 11 Mb/s", [](sim_sta_config &c) {
             c.erp = false;
             c.ht = false;
         }, 0x18},
    };
    sim_air_set_logging(s.air, true);
    UCHAR n = 1;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_sta *st = station(n, r.tweak);
        ASSERT_TRUE(admit(st));
        const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x5A, 0x00, n++};
        sim_sta_send_data(st, ap->vap_myaddr, 0x0800, std::vector<UCHAR>(40, 0x11));
        sim_sta_probe(st, true);
        ASSERT_TRUE(wait_for([&] { return sim_sta_get_stats(st).probe_responses == 1; }));
        UCHAR data = 0, auth = 0, probe = 0;
        for (const sim_air_frame &f : sim_air_frames(s.air)) {
            if (f.bytes.size() < 24 || std::memcmp(&f.bytes[10], mac, 6) != 0)
                continue;
            if (f.bytes[0] == 0x08)
                data = f.ratecode;
            else if (f.bytes[0] == 0xB0)
                auth = f.ratecode;
            else if (f.bytes[0] == 0x40)
                probe = f.ratecode;
        }
        EXPECT_EQ(data, r.data);
        EXPECT_EQ(auth, 0x1b) << "before it knew the basic rates: the band's lowest";
        EXPECT_EQ(probe, 0x1b) << "the lowest basic rate";
    }
}

// The beacons of an HT channel in the 2.4 GHz band offer that channel's
// rates: the CCK and OFDM rates, the ones past the eighth in an extended
// rates element, and the HT elements.
TEST_F(ApVapAirHtTest, BeaconsOfferTheChannelsRates)
{
    ASSERT_TRUE(wait_for([&] { return !sim_target_beacon_received(bcn).empty(); })) << "no beacon";
    const sim_beacon_record b = sim_target_beacon_received(bcn).back();
    std::vector<UCHAR> rates, ids;
    for (size_t at = 24 + 12; at + 2 <= b.frame.size() && at + 2 + b.frame[at + 1] <= b.frame.size();
         at += 2 + b.frame[at + 1]) {
        ids.push_back(b.frame[at]);
        if (b.frame[at] == 1 || b.frame[at] == 50)
            for (UCHAR i = 0; i < b.frame[at + 1]; ++i)
                rates.push_back(b.frame[at + 2 + i] & 0x7F);
    }
    EXPECT_EQ(rates, (std::vector<UCHAR>{2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108}));
    for (UCHAR id : {UCHAR{50}, UCHAR{45}, UCHAR{61}})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "no element " << int(id);
}

} // namespace apvap_air_test
