// Fuzz target: the resource manager sharing the radio between two station
// vaps of one adapter joined to two access points on two channels
// (multi-channel operation: the off-channel scheduler gives each channel
// its turns), through the whole driver on the simulated adapter. Vap 0 is
// the station port's (its data comes from the operating system's sends),
// vap 1 a second station vap of the device; both access points beacon. The
// input is a run of records:
//   0 [vap][channel]                  a channel switch of the vap
//   1 [channel][max wait be16][dwell be16]  an off-channel request
//   2                                 a return to the BSS channel
//   3 [ms be16]                       the clock moves (at most 3 s in all)
//   4 [vap][flags][n][n channels]     a scan of the vap (flag 1: connected,
//                                     flags >> 1 into the scan's flags)
//   5 [vap][n]                        n data frames of the vap to its access point
//   6 [vap][ms be16]                  the vap's access point falls silent that long
//   7 [vap][reason]                   the vap deauthenticates from its access point
//   8 [vap][priority][forced]         the vap's last scan reprioritised
//   9 [vap][selector][mode]           the vap's scans cancelled (selector 0xFF: all)
// Channels are picked from the device's list by index. Before the input
// ends every scan is cancelled and over, every frame and event handled, and
// a vap that left is joined again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// The second vap's frames: what it receives is dropped, what it sends goes
// to the lower MAC as the port's gate would hand it.
int rx_drop(PVOID, wbuf *frame, ULONG, ULONG, const ieee80211_rx_status *)
{
    wbuf_free(frame);
    return 0;
}
int tx_send(PVOID, wbuf *frame) { return wyn_hw_tx_send(frame); }

constexpr UCHAR kDa[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
constexpr UCHAR kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};

struct resmgr_mc_env {
    fuzz_air_env air;
    // The second access point and vap (on channel 6; the road's is on 1).
    sim_ap *ap_b = nullptr;
    sim_ap_config cfg_b;
    bool b_beaconing = false;
    ieee80211vap *vap_b = nullptr;
    UCHAR mac_b[6] = {};
    bool mac_taken = false;
    wlan_event_handler_table events{};
    USHORT requestor[2] = {};
    bool have_requestor[2] = {};

    ieee80211vap *vap(int i) { return i ? vap_b : air.s.vap; }
    const UCHAR *bssid(int i) { return i ? cfg_b.bssid : air.s.apcfg.bssid; }
    sim_ap *ap(int i) { return i ? ap_b : air.s.ap; }

    bool joined(int i)
    {
        ieee80211vap *v = vap(i);
        return v && v->vap_bss && (v->vap_state_flags & IEEE80211_VAP_RUNNING) &&
               std::memcmp(v->vap_bss->bssid, bssid(i), 6) == 0;
    }

    // The second vap joined as the road joins its own: the session looks at
    // the second access point meanwhile.
    bool join_b()
    {
        wyn_road_session *s = &air.s;
        std::swap(s->ap, ap_b);
        std::swap(s->apcfg, cfg_b);
        std::swap(s->beaconing, b_beaconing);
        const bool ok = wyn_road_join_vap(s, vap_b);
        std::swap(s->ap, ap_b);
        std::swap(s->apcfg, cfg_b);
        std::swap(s->beaconing, b_beaconing);
        return ok;
    }

    bool join(int i)
    {
        if (joined(i))
            return true;
        if (i)
            return join_b();
        return wyn_road_join(&air.s);
    }

    // Both access points beacon (the schedule keeps each vap's turns on its
    // access point's beacons), or both are silent.
    void beacons(bool on)
    {
        wyn_road_beacons(&air.s, on);
        if (ap_b && b_beaconing != on) {
            if (on)
                sim_ap_start_beacons(ap_b);
            else
                sim_ap_stop_beacons(ap_b);
            b_beaconing = on;
        }
    }

    bool open()
    {
        if (!air.up(false))
            return false;
        wyn_road_session *s = &air.s;
        ieee80211com *ic = s->vap->vap_ic;
        ieee80211_resmgr *rm = ic->ic_resmgr;
        if (!rm || !rm->rm_oc_sched)
            return false;
        cfg_b = s->apcfg;
        cfg_b.ssid = "fuzz-b";
        cfg_b.channel = 6;
        cfg_b.bssid[5] = 0x02;
        ap_b = sim_ap_create(s->air, cfg_b);
        if (!ap_b || wlan_vap_alloc_macaddr(ic, mac_b) != 0)
            return false;
        mac_taken = true;
        vap_b = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, mac_b);
        if (!vap_b)
            return false;
        // Frames handed over as the port's vap hands them: 802.11 frames.
        wlan_set_param(vap_b, 22, wlan_get_param(s->vap, 22));
        const ULONG open = IEEE80211_AUTH_OPEN;
        wlan_set_auth_modes(vap_b, &open, 1);
        events.slots[0] = reinterpret_cast<PVOID>(&rx_drop);
        events.slots[3] = reinterpret_cast<PVOID>(&tx_send);
        wlan_vap_set_os_handle(vap_b, this);
        wlan_vap_register_event_handlers(vap_b, &events);
        if (ieee80211_resmgr_setmode(rm, IEEE80211_RESMGR_MODE_MULTI_CHANNEL) != 0)
            return false;
        // What the adapter hears is what is sent on the channel it is on.
        sim_air_follow_chip(s->air, s->chip);
        for (int i = 0; i < 2; ++i) {
            have_requestor[i] = wlan_scan_get_requestor_id(vap(i), "fuzz", &requestor[i]) == 0;
            if (!have_requestor[i])
                return false;
        }
        const bool ok = join(0) && join(1);
        beacons(true);
        return ok;
    }

    // Scans cancelled and over; frames and events handled.
    void settle()
    {
        wyn_road_session *s = &air.s;
        for (int i = 0; i < 2; ++i)
            if (vap(i) && have_requestor[i])
                wlan_scan_cancel(vap(i), requestor[i], WLAN_SCAN_CANCEL_ALL, IEEE80211_SCAN_STOP_SYNC);
        wyn_road_wait(
            s, [&] { return wlan_scan_in_progress(s->vap) == 0 && (!vap_b || wlan_scan_in_progress(vap_b) == 0); },
            [](PNET_BUFFER_LIST) {});
        beacons(false);
        wyn_road_quiet(s);
        wyn_road_collect(s);
    }

    void end_input()
    {
        settle();
        for (int i = 0; i < 2; ++i)
            if (!joined(i)) {
                join(i);
                settle();
            }
        beacons(true);
    }

    void close()
    {
        settle();
        for (int i = 0; i < 2; ++i)
            if (have_requestor[i])
                wlan_scan_clear_requestor_id(vap(i), requestor[i]);
        have_requestor[0] = have_requestor[1] = false;
        ieee80211com *ic = air.s.vap ? air.s.vap->vap_ic : nullptr;
        if (vap_b) {
            wlan_mlme_stop_bss(vap_b, 0);
            wlan_vap_delete(vap_b);
            plat_workitems_drain();
        }
        vap_b = nullptr;
        if (mac_taken && ic)
            wlan_vap_free_macaddr(ic, mac_b);
        mac_taken = false;
        if (ap_b)
            sim_ap_destroy(ap_b);
        ap_b = nullptr;
        air.down();
    }
};

// A data frame of the second vap to its access point (to the DS, LLC/SNAP)
// in one of the driver's transmit buffers, given to the vap's send entry.
void send_b(resmgr_mc_env *env, USHORT n)
{
    ieee80211vap *vap = env->vap_b;
    const ULONG len = 24 + sizeof kLlc + 40;
    wbuf *f = wbuf_alloc(nullptr, vap->vap_ic->ic_osdev, WBUF_TX, 0);
    if (!f)
        return;
    UCHAR *h = wbuf_append(f, len);
    if (!h) {
        wbuf_free(f);
        return;
    }
    std::memset(h, 0, len);
    h[0] = 0x08;
    h[1] = 0x01;
    std::memcpy(h + 4, env->cfg_b.bssid, 6);
    std::memcpy(h + 10, vap->vap_myaddr, 6);
    std::memcpy(h + 16, kDa, 6);
    std::memcpy(h + 24, kLlc, sizeof kLlc);
    h[24 + sizeof kLlc] = static_cast<UCHAR>(n);
    ieee80211_vap_send(vap, f);
}

} // namespace

int wyn_fuzz_resmgr_mc(const uint8_t *data, size_t size)
{
    resmgr_mc_env local;
    resmgr_mc_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    wyn_road_session *s = &env->air.s;
    ieee80211com *ic = s->vap->vap_ic;
    ieee80211_resmgr *rm = ic->ic_resmgr;
    // Scan parameters live until their scan is over.
    constexpr int kScans = 6;
    std::vector<ULONG> chans[kScans];
    ieee80211_scan_params params[kScans];
    int used = 0;
    ULONG lastId[2] = {};
    USHORT sent = 0;
    // Every switch of the radio between the two channels is work on the
    // driver's threads: an input's clock moves are kept to a few seconds so
    // that it runs in a few real ones.
    fuzz_clock_budget clock{3000};
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 48; ++records) {
        switch (in.u8() % 10) {
        case 0: {
            const int v = in.u8() & 1;
            if (ieee80211_channel *c = fuzz_air_pick(ic, in.u8()))
                ieee80211_resmgr_request_chanswitch(rm, env->vap(v), c, 0x1234);
            break;
        }
        case 1:
            fuzz_air_offchan(in, ic);
            break;
        case 2:
            ieee80211_resmgr_request_bsschan(rm);
            break;
        case 3:
            clock.advance(in.be16() % 1000);
            break;
        case 4: {
            const int v = in.u8() & 1;
            const UCHAR flags = in.u8();
            const UCHAR n = in.u8() % 8;
            if (used == kScans)
                break;
            ieee80211_scan_params &p = params[used];
            p = wyn_scan_params(env->vap(v), flags & 1);
            p.flags ^= static_cast<ULONG>(flags >> 1);
            chans[used].clear();
            for (UCHAR i = 0; i < n; ++i) {
                const ieee80211_channel *c = fuzz_air_pick(ic, in.u8());
                chans[used].push_back(c ? c->chan_ieee : 1);
            }
            p.num_channels = n;
            p.chan_list = n ? chans[used].data() : nullptr;
            if (wlan_scan_start(env->vap(v), &p, env->requestor[v], 2, &lastId[v]) == 0)
                ++used;
            break;
        }
        case 5: {
            const int v = in.u8() & 1;
            const UCHAR n = in.u8() % 8;
            for (UCHAR i = 0; i < n; ++i, ++sent) {
                if (v) {
                    send_b(env, sent);
                } else if (PNET_BUFFER_LIST nbl = wyn_road_frame(s, 64, sent)) {
                    MPSendNetBufferLists(s->adapter, nbl, s->port->PortNumber, 0);
                }
            }
            break;
        }
        case 6: {
            const int v = in.u8() & 1;
            const USHORT ms = in.be16() % 1000;
            if (sim_ap *ap = env->ap(v)) {
                sim_ap_stop_beacons(ap);
                clock.advance(ms);
                sim_ap_start_beacons(ap);
            }
            break;
        }
        case 7: {
            const int v = in.u8() & 1;
            const USHORT reason = in.u8();
            wlan_mlme_deauth_request(env->vap(v), env->bssid(v), reason);
            break;
        }
        case 8: {
            const int v = in.u8() & 1;
            fuzz_air_scan_priority(in, env->vap(v), env->requestor[v], lastId[v]);
            break;
        }
        default: {
            const int v = in.u8() & 1;
            fuzz_air_scan_cancel(in, env->vap(v), env->requestor[v], lastId[v]);
            break;
        }
        }
        wyn_road_collect(s);
    }
    // The parameters go out of scope: their scans end first.
    env->settle();
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_resmgr_mc(d, n); }
#endif
