// An ad hoc vap on a device made by the vap layer: the MLME fixture's
// recording table grown by the ad hoc slots, a desired SSID, and beacons of
// scripted peers fed through the ad hoc beacon handler.
#pragma once
#include <cstring>
#include <vector>
#include "tests/umac/mlme/mlme_fixture.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

class AdhocTest : public MlmeTest {
protected:
    void SetUp() override
    {
        MlmeTest::SetUp();
        adhoc_fx() = this;
        table.slots[IEEE80211_MLME_SLOT_AUTH_INDICATION] = reinterpret_cast<PVOID>(on_code8);
        table.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(on_assoc_ind);
        table.slots[IEEE80211_MLME_SLOT_IBSS_MERGE_START] = reinterpret_cast<PVOID>(on_bssid<13>);
        table.slots[IEEE80211_MLME_SLOT_IBSS_MERGE_DONE] = reinterpret_cast<PVOID>(on_bssid<14>);
        table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(on_status0);
        misc.slots[7] = on_misc7;
        // Channels 1-11 may be merged into.
        ic->ic_chan_active[0] = 0xFE;
        ic->ic_chan_active[1] = 0x0F;
    }
    void TearDown() override
    {
        MlmeTest::TearDown();
        adhoc_fx() = nullptr;
    }

public:
    static constexpr UCHAR kSsid[4] = {'m', 'e', 's', 'h'};
    static constexpr UCHAR kPeerRates[6] = {1, 4, 0x82, 0x84, 0x8B, 0x96};

    // An ad hoc vap wanting "mesh", reported to this fixture.
    ieee80211vap *adhoc_vap()
    {
        ieee80211vap *vap = mlme_vap(IEEE80211_M_IBSS);
        ieee80211_ssid s{};
        s.len = sizeof kSsid;
        std::memcpy(s.ssid, kSsid, sizeof kSsid);
        EXPECT_EQ(wlan_set_desired_ssidlist(vap, 1, &s), 0);
        return vap;
    }
    // Creates the network (the channel granted on the Common thread) and
    // marks it connected as the port does; the records start empty.
    ieee80211vap *created()
    {
        ieee80211vap *vap = adhoc_vap();
        EXPECT_EQ(wlan_mlme_start_bss(vap), IEEE80211_E_PENDING);
        run_common();
        EXPECT_EQ(slots(), std::vector<int>{IEEE80211_MLME_SLOT_ADHOC_COMPLETE});
        wlan_mlme_connection_up(vap);
        calls.clear();
        sent.clear();
        speeds.clear();
        return vap;
    }

    // A beacon a peer sends: header, timestamp, interval, capability, and
    // the SSID element unless ssidLen is negative.
    struct peer_beacon {
        std::vector<UCHAR> bytes;
        wbuf b{};
        ieee80211_scan_entry se{};
        ieee80211_rx_status rs{};
        UCHAR ssid[32]{};
    };
    void make_beacon(peer_beacon &pb, const UCHAR mac[6], const UCHAR bssid[6], ULONGLONG tsf, USHORT cap,
                     const UCHAR *ssid, int ssidLen, ieee80211_channel *chan)
    {
        pb.bytes.assign(36, 0);
        pb.bytes[0] = 0x80;
        std::memset(pb.bytes.data() + 4, 0xFF, 6);
        std::memcpy(pb.bytes.data() + 10, mac, 6);
        std::memcpy(pb.bytes.data() + 16, bssid, 6);
        for (int i = 0; i < 8; ++i)
            pb.bytes[24 + i] = static_cast<UCHAR>(tsf >> (8 * i));
        pb.bytes[32] = 100;
        pb.bytes[34] = static_cast<UCHAR>(cap);
        pb.bytes[35] = static_cast<UCHAR>(cap >> 8);
        if (ssidLen >= 0) {
            pb.bytes.push_back(0);
            pb.bytes.push_back(static_cast<UCHAR>(ssidLen));
            pb.bytes.insert(pb.bytes.end(), ssid, ssid + ssidLen);
            std::memcpy(pb.ssid, ssid, static_cast<size_t>(ssidLen));
            pb.se.se_ssid = pb.ssid;
            pb.se.se_ssid_len = static_cast<UCHAR>(ssidLen);
        }
        pb.b.base = pb.b.data = pb.bytes.data();
        pb.b.end = pb.bytes.data() + pb.bytes.size();
        pb.b.pkt_len = static_cast<USHORT>(pb.bytes.size());
        std::memcpy(pb.se.se_macaddr, mac, 6);
        std::memcpy(pb.se.se_bssid, bssid, 6);
        pb.se.se_capinfo = cap;
        pb.se.se_intval = 100;
        pb.se.se_tsf = tsf;
        pb.se.se_chan = chan;
        pb.se.se_rates = kPeerRates;
        pb.rs.rxs_rssi = 40;
    }
    // The beacon as ad hoc beacon receive gets it: from the peer's node when
    // one exists, else from the bss node. localTsf above the beacon's means
    // no merge is tried.
    void hear(ieee80211vap *vap, const UCHAR mac[6], const UCHAR bssid[6], ULONGLONG tsf, ULONGLONG localTsf,
              USHORT cap = IEEE80211_CAPINFO_IBSS, const UCHAR *ssid = kSsid, int ssidLen = sizeof kSsid)
    {
        peer_beacon pb;
        make_beacon(pb, mac, bssid, tsf, cap, ssid, ssidLen, vap->vap_bsschan);
        pb.rs.rxs_tsf = localTsf;
        ieee80211_node *ni = ieee80211_find_node(&ic->ic_sta, mac);
        if (!ni)
            ni = ieee80211_ref_bss_node(vap);
        ieee80211_recv_beacon_ibss(ni, &pb.b, 0x80, &pb.rs, &pb.se);
        ieee80211_free_node(ni);
    }
    ieee80211_node *peer(const UCHAR mac[6]) { return ieee80211_find_node(&ic->ic_sta, mac); }
    UCHAR state_of(const UCHAR mac[6])
    {
        ieee80211_node *ni = peer(mac);
        if (!ni)
            return 0xFF;
        UCHAR s = ni->join_state;
        ieee80211_free_node(ni);
        return s;
    }
    // One tick of the platform clock and the Common thread's run of what fell due.
    void tick(ULONG ms) { pass(ms); }
    bool adhoc_timer_armed(ieee80211vap *vap) { return ieee80211_vap_mlme(vap)->im_adhoc_timer.state != OS_TIMER_IDLE; }

    int misc7 = 0;
    std::vector<std::vector<UCHAR>> bssids;

private:
    static AdhocTest *&adhoc_fx()
    {
        static AdhocTest *t = nullptr;
        return t;
    }
    static void on_code8(PVOID, const UCHAR mac[6], USHORT code)
    {
        slot_call c{IEEE80211_MLME_SLOT_AUTH_INDICATION, code, 0, 0, {}, false};
        std::memcpy(c.mac, mac, 6);
        adhoc_fx()->calls.push_back(c);
    }
    static void on_status0(PVOID, int status)
    {
        adhoc_fx()->calls.push_back({IEEE80211_MLME_SLOT_JOIN_COMPLETE, status, 0, 0, {}, false});
    }
    static void on_assoc_ind(PVOID, const UCHAR mac[6], USHORT status, wbuf *req, wbuf *)
    {
        slot_call c{IEEE80211_MLME_SLOT_ASSOC_INDICATION, status, 0, 0, {}, req != nullptr};
        std::memcpy(c.mac, mac, 6);
        adhoc_fx()->calls.push_back(c);
    }
    template <int S> static void on_bssid(PVOID, const UCHAR bssid[6])
    {
        slot_call c{S, 0, 0, 0, {}, false};
        std::memcpy(c.mac, bssid, 6);
        adhoc_fx()->calls.push_back(c);
    }
    static void on_misc7(ieee80211vap *, PVOID, PVOID) { ++adhoc_fx()->misc7; }
};
