// Fuzz target: frames from stations on the air to an access point, through
// the whole driver. The adapter is brought up on the simulated adapter
// through the miniport's entry points and an access-point vap is started
// on it through MLME (its beacons go out through the target); each input's
// frames then reach it over the target's receive stream, USB, HTC, the
// lower MAC's receive road and the glue into the upper MAC's input and the
// access point's MLME (authentication, association, power save, actions),
// whose answers go back out the transmit road. The input is a run of
// records:
//   0 [station][kind][length][bytes]  a frame of station (one of four) to
//        the access point: frame control from kind (type and subtype:
//        kind >> 2; bit 0 protected, bit 1 power management), addresses
//        filled in, the bytes as the body
//   1 [length be16][bytes]       a whole frame, header and all, as it is
//   2 [station]                  the station authenticates and associates
//        (open system, the access point's SSID and rates)
//   3 [ms be16]                  the clock moves (the access point's timers run)
//   4 [station][aid]             a PS-Poll of the station
// Before each input's end every frame the target handed over has been
// handled; the four stations are then sent away, so that the next input
// starts from an access point without stations.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "sim/sim_target_beacon.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "umac/ieee80211_ap.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

const char kSsid[] = "wyn-fuzz-ap";
constexpr UCHAR kChannel = 6;
const UCHAR kStations[4][6] = {{0x02, 0x5E, 0x00, 0x00, 0x00, 0x01},
                               {0x02, 0x5E, 0x00, 0x00, 0x00, 0x02},
                               {0x02, 0x5E, 0x00, 0x00, 0x00, 0x03},
                               {0x02, 0x5E, 0x00, 0x00, 0x00, 0x04}};

void started(PVOID, int) {}
void authenticated(PVOID, const UCHAR *, USHORT) {}
// The port accepts every station that asks.
void association(PVOID arg, const UCHAR *mac, USHORT, wbuf *, wbuf *)
{
    auto *vap = static_cast<ieee80211vap *>(arg);
    if (ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac)) {
        ni->assoc_status = 0;
        ieee80211_free_node(ni);
    }
}

struct ap_air_env {
    fuzz_air_env air;
    sim_target_beacon *bcn = nullptr;
    ieee80211vap *ap = nullptr;
    ieee80211_mlme_event_handler_table table{};

    bool open()
    {
        // The road's access point stays on another channel, unjoined.
        air.s.apcfg.channel = 1;
        if (!air.up(false))
            return false;
        wyn_road_session *s = &air.s;
        sim_air_follow_chip(s->air, s->chip);
        bcn = sim_target_beacon_attach(s->a.target, s->air);
        ieee80211com *ic = &s->adapter->HwDevice->ic;
        ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, IEEE80211_CLONE_NOADDR, nullptr);
        if (!ap)
            return false;
        table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&started);
        table.slots[IEEE80211_MLME_SLOT_AUTH_INDICATION] = reinterpret_cast<PVOID>(&authenticated);
        table.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(&association);
        table.slots[IEEE80211_MLME_SLOT_REASSOC_INDICATION] = reinterpret_cast<PVOID>(&association);
        if (wlan_vap_register_mlme_event_handlers(ap, ap, &table) != 0)
            return false;
        ieee80211_ssid ssid{};
        ssid.len = sizeof kSsid - 1;
        std::memcpy(ssid.ssid, kSsid, ssid.len);
        ieee80211_channel *chan = nullptr;
        for (int i = 0; i < ic->ic_nchans; ++i)
            if (ic->ic_channels[i].chan_ieee == kChannel && ic->ic_channels[i].chan_flags == IEEE80211_CHAN_G)
                chan = &ic->ic_channels[i];
        if (!chan || wlan_set_desired_ssidlist(ap, 1, &ssid) != 0)
            return false;
        ap->vap_des_mode = IEEE80211_MODE_11G;
        ap->vap_des_chan[IEEE80211_MODE_11G] = chan;
        const int rc = wlan_mlme_start_bss(ap);
        if ((rc != 0 && rc != IEEE80211_E_PENDING) ||
            !wyn_road_wait(s, [&] { return ieee80211_vap_is_active(ap); }, [](PNET_BUFFER_LIST) {}))
            return false;
        wlan_mlme_connection_up(ap);
        if (!ap->vap_set_tim)
            ieee80211_ap_power_vattach(ap);
        ap->vap_bss->intval = 100;
        plat_workitems_drain();
        sim_target_beacon_start(bcn, 102400);
        return wyn_road_quiet(s);
    }

    // Every frame handled; the stations sent away.
    void end_input()
    {
        wyn_road_quiet(&air.s);
        for (const UCHAR *sta : kStations)
            if (ieee80211_node *ni = ieee80211_find_node(&ap->vap_ic->ic_sta, sta)) {
                ieee80211_free_node(ni);
                wlan_mlme_deauth_request(ap, sta, 3);
            }
        wyn_road_quiet(&air.s);
        plat_workitems_drain();
        wyn_road_collect(&air.s);
    }

    void close()
    {
        if (ap) {
            end_input();
            if (ap->vap_cb.vap_cb_beacon_stop)
                ap->vap_cb.vap_cb_beacon_stop(ap);
            if (bcn)
                sim_target_beacon_stop(bcn);
            wlan_mlme_stop_bss(ap, 0x40);
            plat_workitems_drain();
            wlan_vap_unregister_mlme_event_handlers(ap, ap, &table);
            wlan_vap_delete(ap);
            plat_workitems_drain();
        } else if (bcn) {
            sim_target_beacon_stop(bcn);
        }
        if (bcn)
            sim_target_beacon_detach(bcn);
        ap = nullptr;
        bcn = nullptr;
        air.down();
    }
};

// What an open station sends to join: authentication, then association
// with the access point's SSID and rates.
void join(ap_air_env *env, const UCHAR *sta, USHORT &seq)
{
    const UCHAR *bssid = env->ap->vap_myaddr;
    std::vector<UCHAR> f = fuzz_air_header(0xB0, 0x00, bssid, sta, bssid, seq++);
    f.insert(f.end(), {0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    env->air.send(f, 0x0B, 40);
    f = fuzz_air_header(0x00, 0x00, bssid, sta, bssid, seq++);
    f.insert(f.end(), {0x21, 0x04, 0x0A, 0x00});
    f.push_back(0);
    f.push_back(sizeof kSsid - 1);
    f.insert(f.end(), kSsid, kSsid + sizeof kSsid - 1);
    f.insert(f.end(), {0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
    f.insert(f.end(), {0x32, 0x04, 0x30, 0x48, 0x60, 0x6C});
    env->air.send(f, 0x0B, 40);
}

} // namespace

int wyn_fuzz_ap_air(const uint8_t *data, size_t size)
{
    ap_air_env local;
    ap_air_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    const UCHAR *bssid = env->ap->vap_myaddr;
    USHORT seq = 0;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 64; ++records) {
        switch (in.u8() % 5) {
        case 0: {
            const UCHAR *sta = kStations[in.u8() % 4];
            const UCHAR kind = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const UCHAR fc0 = static_cast<UCHAR>((kind >> 2) << 2);
            UCHAR fc1 = static_cast<UCHAR>((kind & 1 ? 0x40 : 0) | (kind & 2 ? 0x10 : 0));
            if ((fc0 & 0x0C) == 0x08)
                fc1 |= 0x01; // to the distribution system
            std::vector<UCHAR> f = fuzz_air_header(fc0, fc1, bssid, sta, bssid, seq++);
            if ((fc0 & 0x8C) == 0x88) { // QoS data: its control field
                f.push_back(n ? p[0] & 0x0F : 0);
                f.push_back(0);
            }
            f.insert(f.end(), p, p + n);
            env->air.send(std::move(f), 0x0B, 40);
            break;
        }
        case 1: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2400, &p);
            env->air.send(std::vector<UCHAR>(p, p + n), 0x0B, 40);
            break;
        }
        case 2:
            join(env, kStations[in.u8() % 4], seq);
            break;
        case 3:
            plat_clock_advance_ms(in.be16() % 4000);
            break;
        default: {
            const UCHAR *sta = kStations[in.u8() % 4];
            const UCHAR aid = in.u8();
            std::vector<UCHAR> f = {0xA4, 0x00, aid, 0xC0};
            fuzz_air_put(f, bssid);
            fuzz_air_put(f, sta);
            env->air.send(std::move(f), 0x0B, 40);
            break;
        }
        }
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_ap_air(d, n); }
#endif
