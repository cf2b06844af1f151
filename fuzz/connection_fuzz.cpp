// Fuzz target: the connection machine on the station port's vap, driven
// from the air and by its owner. The adapter comes up on the simulated
// adapter with the road's open access point ("wyn-home", channel 1, HT20)
// silent and the station port's handlers off the vap, "RefreshScan" on;
// each input starts with the radio and the vap's BSS channel on the
// access point's channel (HT20), creates a connection machine (and with
// it the association machine) on the vap, scanning the access point's
// channel, and then runs records:
//   0                          the owner starts the machine
//   1 [flags]                  the owner stops it
//   2 [id][value be32]         a parameter of the machine (the connect and
//        reconnect time-outs under 2 s)
//   3 [count][each]            its scan channels (count % 8, 7: too many;
//        each one of five frequencies)
//   4 [ms be16]                time passes (time-outs, checks, scans; 5 s
//        in all)
//   5 [source][kind][length][bytes]  a management frame of a BSS to the
//        station (source: the access point or one of two others; the frame
//        control from kind as type and subtype, kind >> 2; broadcast when
//        the first byte of the bytes is odd), the bytes as the body
//   6 [source][rssi][subtype][length][bytes]  a beacon (subtype odd: a
//        probe response) of a BSS of the network: fixed fields, SSID,
//        rates and channel, then the bytes as more elements
//   7 [on]                     the access point's beacons on or off
//   8 [what][value be16]       the access point's script: authentication
//        or association status, silence, answering, signal, or a
//        deauthentication or disassociation to the station
//   9 [which]                  the desired BSSID list (which % 4: any, the
//        access point, another, or two) and whether a lost link is
//        reconnected (bit 2)
// At each input's end the machine is stopped (the wait for its stop is
// bounded; a machine that never stops is a finding) and deleted, the
// access point's script is put back and the radio goes back to the access
// point's channel.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "platform/control_config.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "umac/connection/ieee80211_connection_sm.h"
#include "umac/ieee80211_channel.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// Connections the machine reported (first, again, or to the same access
// point after a rejoin), over every run.
ULONG g_connected;

constexpr UCHAR kOther1[6] = {0x02, 0x00, 0x00, 0xAB, 0x00, 0x01};
constexpr UCHAR kOther2[6] = {0x02, 0x00, 0x00, 0xAB, 0x00, 0x02};
constexpr UCHAR kAny[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// A stop runs the scan cancel and the association machine's leave.
constexpr ULONG kStopGuardMs = 120000;
// The vap's parameter that has a lost link reconnected.
constexpr ULONG kParamReconnect = 67;

void on_note(wlan_connection_sm *, PVOID, const wlan_connection_sm_event *ev)
{
    if (ev->type == WLAN_CONNECTION_SM_EVENT_CONNECTED || ev->type == WLAN_CONNECTION_SM_EVENT_RECONNECTED ||
        ev->type == WLAN_CONNECTION_SM_EVENT_SAME_AP)
        ++g_connected;
}

struct connection_env {
    fuzz_air_env air;
    ULONG reconnect = 0;
    // The radio's channel between inputs: the access point's, as the
    // station joins it.
    ieee80211_channel *home = nullptr;

    bool open()
    {
        air.s.apcfg.ssid = "wyn-home";
        air.s.apcfg.channel = 1;
        // A channel set to the channel the radio is on, with the same modes,
        // is skipped; any other resets the chip (some 380 register round
        // trips) unless it is a fast change. The machine scans the access
        // point's channel, as HT20 (its best mode): an HT20 access point and
        // a scan's end that keeps fast changes leave the way back from a
        // visit without a reset, and a connected station's scans without
        // any.
        air.s.apcfg.width = SIM_AP_HT20;
        plat_config_set_int("RefreshScan", 1);
        if (!air.up(false))
            return false;
        wyn_road_own_vap(&air.s);
        reconnect = wlan_get_param(air.s.vap, kParamReconnect);
        ieee80211com *ic = air.s.vap->vap_ic;
        home = ieee80211_find_dot11_channel(ic, air.s.apcfg.channel, IEEE80211_MODE_11NG_HT20);
        return home && go_home() && desire(0) && set_security();
    }

    // A scan goes back to the vap's BSS channel, which a join moves (to the
    // 11g channel of another BSS of the input's): every input starts where
    // a station that joined the access point and left it would be, also
    // the first, whatever the inputs before it did.
    bool go_home()
    {
        ieee80211com *ic = air.s.vap->vap_ic;
        __atomic_store_n(&air.s.vap->vap_bsschan, home, __ATOMIC_RELEASE);
        return ic->ic_curchan == home || ieee80211_set_current_channel(ic, home) == 0;
    }

    bool set_security()
    {
        ieee80211vap *vap = air.s.vap;
        ieee80211_ssid ssid{};
        ssid.len = static_cast<ULONG>(air.s.apcfg.ssid.size());
        std::memcpy(ssid.ssid, air.s.apcfg.ssid.data(), ssid.len);
        const ULONG auth = IEEE80211_AUTH_OPEN, cipher = IEEE80211_CIPHER_NONE;
        return wlan_set_desired_ssidlist(vap, 1, &ssid) == 0 && wlan_set_auth_modes(vap, &auth, 1) == 0 &&
               wlan_set_ucast_ciphers(vap, &cipher, 1) == 0 && wlan_set_mcast_ciphers(vap, &cipher, 1) == 0 &&
               wlan_set_rsn_param(vap, 3, 0) == 0;
    }

    void desire_and_reconnect(UCHAR which)
    {
        desire(which);
        wlan_set_param(air.s.vap, kParamReconnect, (which >> 2) & 1);
    }

    // The desired BSSID list: any, the access point, another, or two.
    bool desire(UCHAR which)
    {
        UCHAR list[12];
        ULONG count = 1;
        switch (which % 4) {
        case 0: std::memcpy(list, kAny, 6); break;
        case 1: std::memcpy(list, air.s.apcfg.bssid, 6); break;
        case 2: std::memcpy(list, kOther1, 6); break;
        default:
            std::memcpy(list, air.s.apcfg.bssid, 6);
            std::memcpy(list + 6, kOther2, 6);
            count = 2;
            break;
        }
        return wlan_aplist_set_desired_bssid_list(air.s.vap, count, list) == 0;
    }

    const UCHAR *source(UCHAR which) const
    {
        switch (which % 3) {
        case 0: return air.s.apcfg.bssid;
        case 1: return kOther1;
        default: return kOther2;
        }
    }

    // Time passes as the driver lives it: the clock moves whenever every
    // thread idles, so the machines' queued events run in their order
    // first, and the frames of the time are heard. A move of the clock,
    // not a wait that looks at it: a wait looks again at every rest (the
    // HeartBeat thread's tick alone makes a hundred a second), a move only
    // steps, and ends at the very instant asked for.
    void pass(ULONG ms)
    {
        plat_clock_advance_ms(ms);
        wyn_road_collect(&air.s);
    }

    // Every frame heard handled, the access point's script back to its
    // plain answers, any BSSID desired again.
    void end_input()
    {
        sim_ap *ap = air.s.ap;
        wyn_road_quiet(&air.s);
        wyn_road_collect(&air.s);
        sim_ap_script_auth(ap, 0);
        sim_ap_script_assoc(ap, 0, 0);
        sim_ap_set_silent(ap, false);
        sim_ap_set_answering(ap, true);
        sim_ap_set_rssi(ap, air.s.apcfg.rssi);
        desire(0);
        wlan_set_param(air.s.vap, kParamReconnect, reconnect);
        go_home();
    }

    void close()
    {
        wyn_road_quiet(&air.s);
        wyn_road_collect(&air.s);
        air.down();
        plat_config_remove("RefreshScan");
    }
};

// The machine stopped and deleted. Its stop must end: deleting a machine
// whose stop is still under way would free it under its own thread.
void finish(connection_env *env, wlan_connection_sm *sm)
{
    wlan_connection_sm_stop(sm, 0);
    const bool stopped = wyn_road_wait(
        &env->air.s, [&] { return !wlan_connection_sm_is_started(sm); }, [](PNET_BUFFER_LIST) {}, kStopGuardMs);
    if (!stopped) {
        std::fprintf(stderr, "the connection machine never stopped (state %u)\n", wlan_connection_sm_state(sm));
        std::abort();
    }
    wlan_connection_sm_delete(sm);
}

} // namespace

ULONG wyn_fuzz_connection_connected() { return g_connected; }

int wyn_fuzz_connection(const uint8_t *data, size_t size)
{
    connection_env local;
    connection_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    wyn_road_session *s = &env->air.s;
    wlan_connection_sm *sm = wlan_connection_sm_create(s->vap->vap_ic->ic_osdev, s->vap);
    if (!sm) {
        ++fuzz_setup_failures();
        fuzz_env_close(env);
        return 0;
    }
    wlan_connection_sm_register_event_handler(sm, nullptr, on_note);
    static const ULONG kFreq[5] = {2412, 2437, 2462, 5180, 5745};
    ULONG own = kFreq[0];
    wlan_connection_sm_set_scan_channels(sm, 1, &own);
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UCHAR *me = s->vap->vap_myaddr;
    USHORT seq = 0;
    // An input lives 5 s of the clock at most, and the machine looks for a
    // candidate 1 s (2 s at most) before it gives up: meanwhile it scans
    // every tenth of a second, each scan without a station joined costing a
    // chip reset. The longest wait of the machine's own (a failed scan's
    // restart, 3 s) still ends within an input.
    ULONG budget = 5000;
    wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_CONNECT_TIMEOUT, 1000);
    wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT, 1000);
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 48; ++records) {
        fuzz_settle();
        switch (in.u8() % 10) {
        case 0: wlan_connection_sm_start(sm); break;
        case 1: wlan_connection_sm_stop(sm, in.u8()); break;
        case 2: {
            const ULONG id = in.u8() % (WLAN_CONNECTION_PARAM_COUNT + 1);
            ULONG value = in.be32();
            if (id == WLAN_CONNECTION_PARAM_CONNECT_TIMEOUT || id == WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT)
                value %= 2000;
            wlan_connection_sm_set_param(sm, id, value);
            break;
        }
        case 3: {
            const UCHAR count = in.u8() % 8;
            ULONG chans[WLAN_CONNECTION_SM_MAX_CHANNELS] = {};
            const ULONG n = count == 7 ? WLAN_CONNECTION_SM_MAX_CHANNELS : count;
            for (ULONG i = 0; i < n; ++i)
                chans[i] = kFreq[(count == 7 ? i : in.u8()) % 5];
            wlan_connection_sm_set_scan_channels(sm, n, chans);
            break;
        }
        case 4: {
            const ULONG ms = std::min<ULONG>(in.be16() % 16000, budget);
            budget -= ms;
            env->pass(ms);
            break;
        }
        case 5: {
            const UCHAR *from = env->source(in.u8());
            const UCHAR fc0 = static_cast<UCHAR>((in.u8() & 0x3C) << 2); // management, any subtype
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            std::vector<UCHAR> f = fuzz_air_header(fc0, 0, n && (p[0] & 1) ? kBroadcast : me, from, from, seq++);
            f.insert(f.end(), p, p + n);
            env->air.send(std::move(f), 0x0B, 40);
            break;
        }
        case 6: {
            const UCHAR *from = env->source(in.u8());
            const CHAR rssi = static_cast<CHAR>(in.u8() % 90);
            const bool probe = in.u8() & 1;
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            std::vector<UCHAR> f = fuzz_air_header(probe ? 0x50 : 0x80, 0, probe ? me : kBroadcast, from, from, seq++);
            static const UCHAR kFixed[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0x01, 0x04};
            f.insert(f.end(), kFixed, kFixed + sizeof kFixed);
            f.push_back(0);
            f.push_back(static_cast<UCHAR>(s->apcfg.ssid.size()));
            f.insert(f.end(), s->apcfg.ssid.begin(), s->apcfg.ssid.end());
            static const UCHAR kRates[] = {0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24,
                                           0x03, 0x01, 0x01};
            f.insert(f.end(), kRates, kRates + sizeof kRates);
            f.insert(f.end(), p, p + n);
            env->air.send(std::move(f), 0x0B, rssi);
            break;
        }
        case 7: wyn_road_beacons(s, in.u8() & 1); break;
        case 8: {
            const UCHAR what = in.u8() % 7;
            const USHORT value = in.be16();
            switch (what) {
            case 0: sim_ap_script_auth(s->ap, value % 64); break;
            case 1: sim_ap_script_assoc(s->ap, value % 64, value >> 6); break;
            case 2: sim_ap_set_silent(s->ap, value & 1); break;
            case 3: sim_ap_set_answering(s->ap, value & 1); break;
            case 4: sim_ap_set_rssi(s->ap, static_cast<CHAR>(value % 90)); break;
            case 5: sim_ap_send_deauth(s->ap, me, value % 64, SIM_AP_PROTECT_NONE); break;
            default: sim_ap_send_disassoc(s->ap, me, value % 64, SIM_AP_PROTECT_NONE); break;
            }
            break;
        }
        default: env->desire_and_reconnect(in.u8()); break;
        }
    }
    finish(env, sm);
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_connection(d, n); }
#endif
