// Ad hoc and AMP vaps on the simulated adapter against scripted peers on
// the air: joining a peer's network and its peers joining us, a merge
// into a network with a later TSF, and an AMP vap authenticating and
// associating with its peer.
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include "hal/wyn_hal.h"
#include "lmac/wyn_dev.h"
#include "sim/sim_ibss.h"
#include "sim/sim_rx_filter.h"
#include "tests/umac/join/join_fixture.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace adhoc_air_test {

constexpr UCHAR kAirPeerA[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x01};
constexpr UCHAR kAirPeerB[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x02};
constexpr UCHAR kAirNet[6] = {0x02, 0x00, 0x00, 0xBB, 0x0E, 0x01};
constexpr UCHAR kAirOlderNet[6] = {0x02, 0x00, 0x00, 0xBB, 0x0E, 0x02};
constexpr UCHAR kAirAmpPeer[6] = {0x02, 0x00, 0x00, 0xCC, 0x00, 0x01};
const char *const kAirSsid = "wyn-sim-adhoc";

} // namespace adhoc_air_test

using namespace adhoc_air_test;

namespace {

class AdhocAirTest : public JoinTest {
protected:
    void TearDown() override
    {
        for (sim_ibss *p : peers)
            sim_ibss_stop_beacons(p);
        for (sim_ibss *p : peers) {
            for (const std::string &v : sim_ibss_violations(p))
                ADD_FAILURE() << "a peer decoded a malformed frame: " << v;
        }
        if (vap) {
            wlan_vap_delete(vap);
            plat_workitems_drain();
        }
        for (sim_ibss *p : peers)
            sim_ibss_destroy(p);
        JoinTest::TearDown();
    }

    ieee80211com *ic() { return &s.adapter->HwDevice->ic; }
    sim_ibss *add_peer(const UCHAR mac[6], const UCHAR bssid[6], sim_ibss_kind kind = SIM_IBSS_ADHOC,
                       ULONGLONG ahead = 0, USHORT interval = 100)
    {
        sim_ibss_config c;
        c.kind = kind;
        c.beacon_interval = interval;
        std::memcpy(c.mac, mac, 6);
        std::memcpy(c.bssid, bssid, 6);
        c.ssid = kAirSsid;
        c.channel = 6;
        c.tsf_ahead_us = ahead;
        peers.push_back(sim_ibss_create(s.air, c));
        return peers.back();
    }
    // The second vap of the adapter, its slots recorded in air.
    ieee80211vap *second_vap(ULONG opmode)
    {
        vap = wlan_vap_create(ic(), opmode, 0, IEEE80211_CLONE_NOADDR, nullptr);
        if (!vap)
            return nullptr;
        mlme_ = join_fixture::mlme_table();
        misc_ = join_fixture::misc_table();
        EXPECT_EQ(wlan_vap_register_mlme_event_handlers(vap, &air, &mlme_), 0);
        EXPECT_EQ(wlan_vap_register_misc_event_handlers(vap, &air, &misc_), 0);
        ieee80211_ssid ss{};
        ss.len = static_cast<ULONG>(std::strlen(kAirSsid));
        std::memcpy(ss.ssid, kAirSsid, ss.len);
        EXPECT_EQ(wlan_set_desired_ssidlist(vap, 1, &ss), 0);
        // The radio goes to the peers' channel.
        ieee80211_set_current_channel(ic(), wyn_road_channel(ic(), 6));
        return vap;
    }
    // Peers beacon on the platform clock (which moves on whenever the
    // driver idles); waits until done() holds.
    void beacon(std::initializer_list<sim_ibss *> on)
    {
        for (sim_ibss *p : peers)
            sim_ibss_stop_beacons(p);
        for (sim_ibss *p : on)
            sim_ibss_start_beacons(p);
    }
    template <typename Done> bool beacon_until(Done &&done) { return wait_for(done); }
    bool slot_seen(int slot, size_t n = 1) { return air.count(false, slot) >= n; }
    // The MLME calls so far, for failure messages: "m10:01 m12:02/3 ..." (slot,
    // last byte of the peer, reason) and the platform clock.
    std::string story()
    {
        std::string out = "at " + std::to_string(plat_clock_now_us() / 1000) + " ms:";
        for (const join_call &c : air.take_all()) {
            if (c.misc)
                continue;
            out += " m" + std::to_string(c.slot);
            if (c.slot >= 6 && c.slot <= 12) {
                char b[16];
                std::snprintf(b, sizeof b, ":%02x/%lu", c.mac[5], static_cast<unsigned long>(c.reason));
                out += b;
            } else {
                out += ":" + std::to_string(c.status);
            }
        }
        return out;
    }

    ieee80211vap *vap = nullptr;
    join_record air;
    std::vector<sim_ibss *> peers;

private:
    ieee80211_mlme_event_handler_table mlme_{};
    ieee80211_vap_misc_event_handler_table misc_{};
};

TEST_F(AdhocAirTest, JoinAPeersNetworkAndTrackItsPeers)
{
    // A network of 300 TU: the seconds of platform time the silence ladder
    // needs cost fewer frames, so the test stays quick on a loaded machine.
    sim_ibss *a = add_peer(kAirPeerA, kAirNet, SIM_IBSS_ADHOC, 0, 300);
    sim_ibss *b = add_peer(kAirPeerB, kAirNet, SIM_IBSS_ADHOC, 0, 300);
    ASSERT_NE(second_vap(IEEE80211_M_IBSS), nullptr);
    // A port scans before it joins. The scan puts the ad hoc vap in the
    // listen state, which makes the device an ad hoc device and so asks for
    // a reset of the miniport; the chip hears little while it runs. The
    // reset is over before the join starts, so the join's time-out and the
    // peers' silence count time on the air alone.
    wyn_softc *sc = s.adapter->HwDevice->sc_dev;
    const LONG resets = sc->sc_reset_asks;
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_SCAN_START);
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_SCAN_END);
    ASSERT_EQ(sc->sc_reset_asks, resets + 1) << "the scan did not make the device an ad hoc device";
    plat_workitems_drain();
    const std::vector<UCHAR> bcn = sim_ibss_beacon_frame(a);
    // The peer's beacon entered in the ad hoc vap's own scan table, as the
    // scan would have entered it.
    if (ieee80211_scan_entry *heard = ieee80211_scan_table_update(vap, bcn.data(), static_cast<ULONG>(bcn.size()),
                                                                  IEEE80211_SCAN_SUBTYPE_BEACON, 40))
        ieee80211_scan_entry_remove_reference(heard, __func__, __LINE__);
    ieee80211_scan_entry *se = nullptr;
    wlan_scan_macaddr_iterate(vap, kAirPeerA, &wyn_road_mlme::take_entry, &se);
    ASSERT_NE(se, nullptr);
    const int joined = wlan_mlme_join_adhoc(vap, se, kRequestMs);
    wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    ASSERT_EQ(joined, 0);
    beacon({a, b});
    ASSERT_TRUE(beacon_until([&] { return slot_seen(1); })) << "the join never completed: " << story();
    EXPECT_EQ(air.last(false, 1).status, 0) << story();
    EXPECT_EQ(std::memcmp(vap->vap_bss->bssid, kAirNet, 6), 0);
    // The port marks the network connected; both peers' beacons join them.
    wlan_mlme_connection_up(vap);
    ASSERT_TRUE(beacon_until([&] { return slot_seen(10, 2); })) << "the peers never joined";
    EXPECT_EQ(sc->sc_reset_asks, resets + 1) << "the join asked for another reset";

    // Beacons of our own network, also with a TSF not below ours, leave the
    // running vap alone: it is never brought up again.
    plat_workitems_drain();
    static std::atomic<int> ups;
    static int (*up)(ieee80211vap *);
    ups = 0;
    up = vap->vap_cb.vap_cb_up;
    vap->vap_cb.vap_cb_up = [](ieee80211vap *v) {
        ++ups;
        return up(v);
    };
    const ULONG fromA = sim_ibss_get_stats(a).beacons_sent, fromB = sim_ibss_get_stats(b).beacons_sent;
    ASSERT_TRUE(beacon_until([&] {
        return sim_ibss_get_stats(a).beacons_sent >= fromA + 5 && sim_ibss_get_stats(b).beacons_sent >= fromB + 5;
    }));
    ASSERT_TRUE(wyn_road_rx_idle(&s));
    EXPECT_EQ(ups.load(), 0) << "beacons of our own network brought the vap up again";
    vap->vap_cb.vap_cb_up = up;

    // A peer's unicast deauthentication to this vap reaches its MLME.
    // The chip's BSSID mask leaves out the bits that carry the interface
    // id, and no other: a unicast frame to the second vap passes, one to an
    // address differing in a compared bit does not.
    const sim_rx_filter_view rxf = sim_rx_filter_read(s.a.target);
    std::vector<UCHAR> probe(26, 0);
    probe[0] = 0xC0;
    std::memcpy(&probe[4], vap->vap_myaddr, 6);
    std::memcpy(&probe[10], kAirPeerA, 6);
    std::memcpy(&probe[16], kAirNet, 6);
    EXPECT_TRUE(sim_rx_filter_accepts(rxf, probe.data(), static_cast<ULONG>(probe.size())));
    probe[4] ^= 0x08;
    EXPECT_FALSE(sim_rx_filter_accepts(rxf, probe.data(), static_cast<ULONG>(probe.size())));
    sim_ibss_send_deauth(a, vap->vap_myaddr, 3);
    ASSERT_TRUE(beacon_until([&] { return slot_seen(9); })) << "the deauthentication never arrived: " << story();
    EXPECT_EQ(std::memcmp(air.last(false, 9).mac, kAirPeerA, 6), 0);
    EXPECT_EQ(air.last(false, 9).reason, 3u);

    // B falls silent while A beacons on: the ad hoc timer probes B, then
    // drops it with reason 3. A's beacons of our own network leave the
    // running vap alone, so the timer keeps its 500 ms passes.
    ASSERT_FALSE(slot_seen(12)) << "a peer that beacons was dropped; " << story();
    const ULONG probesToB = sim_ibss_get_stats(b).probes_heard;
    sim_ibss_set_silent(b, true);
    beacon({a});
    ASSERT_TRUE(beacon_until([&] { return slot_seen(12); })) << "the silent peer was never dropped; " << story();
    EXPECT_EQ(std::memcmp(air.last(false, 12).mac, kAirPeerB, 6), 0) << story();
    EXPECT_EQ(air.last(false, 12).reason, 3u);
    EXPECT_GT(sim_ibss_get_stats(b).probes_heard, probesToB) << "the silent peer was not probed first";

    EXPECT_EQ(sim_ibss_get_stats(a).violations + sim_ibss_get_stats(b).violations, 0u);
}

TEST_F(AdhocAirTest, ACreatedNetworkMergesIntoOneWithALaterTsf)
{
    ASSERT_NE(second_vap(IEEE80211_M_IBSS), nullptr);
    vap->vap_des_chan[vap->vap_des_mode] = wyn_road_channel(ic(), 6);
    ASSERT_EQ(wlan_mlme_start_bss(vap), IEEE80211_E_PENDING);
    ASSERT_TRUE(wait_for([&] { return slot_seen(1); })) << air.summary();
    EXPECT_EQ(air.last(false, 1).status, 0);
    wlan_mlme_connection_up(vap);
    sim_ibss *older = add_peer(kAirPeerA, kAirOlderNet, SIM_IBSS_ADHOC, 3600ull * 1000000);
    beacon({older});
    ASSERT_TRUE(beacon_until([&] { return slot_seen(14); })) << "no merge";
    EXPECT_EQ(std::memcmp(air.last(false, 13).mac, kAirOlderNet, 6), 0);
    EXPECT_EQ(std::memcmp(air.last(false, 14).mac, kAirOlderNet, 6), 0);
    EXPECT_EQ(std::memcmp(vap->vap_bss->bssid, kAirOlderNet, 6), 0);
}

} // namespace

namespace {

// Our AMP vap and the scripted AMP peer authenticate and associate with
// each other: our requests answered by the peer, the peer's answered by us.
TEST_F(AdhocAirTest, AnAmpVapAndItsPeerAuthenticateAndAssociate)
{
    sim_ibss *peer = add_peer(kAirAmpPeer, kAirAmpPeer, SIM_IBSS_AMP);
    ASSERT_NE(second_vap(IEEE80211_M_BTAMP), nullptr);
    // The BSS of the physical link, as the access-point start leaves it.
    vap->vap_bsschan = wyn_road_channel(ic(), 6);
    ASSERT_EQ(ieee80211_create_bss(vap, reinterpret_cast<const UCHAR *>(kAirSsid), std::strlen(kAirSsid)), 0);
    ieee80211_node_set_chan(vap->vap_bss);
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_JOIN);
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN);
    plat_workitems_drain();
    ASSERT_TRUE(ieee80211_vap_is_active(vap));
    wlan_mlme_connection_up(vap);
    // The peer is heard: its beacons report the join until it associates.
    ieee80211_node *ni = ieee80211_dup_bss(vap, kAirAmpPeer);
    ASSERT_NE(ni, nullptr);
    std::memcpy(ni->bssid, kAirAmpPeer, 6);
    ieee80211_free_node(ni);
    beacon({peer});
    ASSERT_TRUE(beacon_until([&] { return slot_seen(0, 2); })) << "the peer's beacons were not reported";

    ASSERT_EQ(wlan_mlme_btamp_auth_request(vap, kAirAmpPeer, kRequestMs), 0);
    ASSERT_TRUE(beacon_until([&] { return slot_seen(2); })) << "our authentication was not answered";
    EXPECT_EQ(air.last(false, 2).status, 0);
    ASSERT_EQ(wlan_mlme_btamp_assoc_request(vap, kAirAmpPeer, kRequestMs), 0);
    ASSERT_TRUE(beacon_until([&] { return slot_seen(4); })) << "our association was not answered";
    EXPECT_EQ(air.last(false, 4).status, 0);
    EXPECT_EQ(air.last(false, 4).aid, 1);
    const size_t joins = air.count(false, 0);
    ASSERT_TRUE(beacon_until([&] { return sim_ibss_get_stats(peer).beacons_sent >= 3; }));
    EXPECT_EQ(air.count(false, 0), joins) << "an associated peer's beacons report nothing more";

    // The peer authenticates to us: answered with sequence 2, status 0.
    const ULONG authHeard = sim_ibss_get_stats(peer).auth_heard;
    sim_ibss_send_auth(peer, vap->vap_myaddr, 0, 1);
    ASSERT_TRUE(beacon_until([&] { return sim_ibss_get_stats(peer).auth_heard > authHeard && slot_seen(8); }))
        << "the peer's authentication was not answered";
    EXPECT_EQ(sim_ibss_get_stats(peer).auth_seq_heard, 2);
    EXPECT_EQ(sim_ibss_get_stats(peer).auth_status_heard, 0);
    EXPECT_EQ(air.last(false, 8).status, 0);
    EXPECT_EQ(sim_ibss_get_stats(peer).violations, 0u);
}

} // namespace
