// Fuzz target: scan and resource-manager requests on a connected station,
// with beacons and probe responses of made-up access points on the air
// while they run, through the whole driver (the adapter on the simulated
// adapter, its station port's vap joined to the road's access point). The
// scanner's requests take the radio off its channel through the resource
// manager and back; what is heard meanwhile goes into the scan table. The
// input is a run of records:
//   0 [type][flags be32][priority][n][n channels][dwell x9 (be16 each:
//     active min, max, passive min, max, rest min, max, off-channel,
//     repeat probe, probe delay)][ssids][ssid length][ssid][bssids]
//     [element length][elements]            a scan request
//   1 [selector][mode]                       a scan cancel (selector 0xFF: all)
//   2 [channel][max wait be16][dwell be16]   an off-channel request
//   3                                        a return to the BSS channel
//   4 [channel]                              a channel switch of the vap
//   5 [sender][channel][probe response][length][body]  a beacon (or probe
//        response) of one of eight access points, heard on that channel
//   6 [ms be16]                              the clock moves
//   7 [priority][forced]                     the last scan's priority and forced flag
// Channels are picked from the device's list by index. Before the input
// ends every scan it asked for is cancelled and over, every frame handled
// and every event of the resource manager handled; a station the input
// disconnected is joined again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

struct scan_resmgr_env {
    fuzz_air_env air;
    USHORT requestor = 0;
    bool have_requestor = false;

    bool open()
    {
        if (!air.up(true))
            return false;
        have_requestor = wlan_scan_get_requestor_id(air.s.vap, "fuzz", &requestor) == 0;
        return have_requestor;
    }

    // The input's scans cancelled and over; frames and events handled.
    void settle()
    {
        wyn_road_session *s = &air.s;
        wlan_scan_cancel(s->vap, requestor, WLAN_SCAN_CANCEL_ALL, IEEE80211_SCAN_STOP_SYNC);
        wyn_road_wait(s, [&] { return wlan_scan_in_progress(s->vap) == 0; }, [](PNET_BUFFER_LIST) {});
        wyn_road_quiet(s);
        wyn_road_collect(s);
    }

    void end_input()
    {
        settle();
        wyn_road_session *s = &air.s;
        if (!air.joined()) {
            wyn_road_join(s);
            wyn_road_beacons(s, false);
            settle();
        }
    }

    void close()
    {
        if (have_requestor) {
            settle();
            wlan_scan_clear_requestor_id(air.s.vap, requestor);
        }
        have_requestor = false;
        air.down();
    }
};

} // namespace

int wyn_fuzz_scan_resmgr(const uint8_t *data, size_t size)
{
    scan_resmgr_env local;
    scan_resmgr_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    wyn_road_session *s = &env->air.s;
    ieee80211vap *vap = s->vap;
    ieee80211com *ic = vap->vap_ic;
    ieee80211_resmgr *rm = ic->ic_resmgr;
    // Scan parameters live until their scan is over: the input's last ones
    // are kept here until it has been cancelled.
    std::vector<ULONG> chans[8];
    std::vector<UCHAR> ies[8];
    ieee80211_scan_params params[8];
    int used = 0;
    ULONG lastId = 0;
    USHORT seq = 0;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 48; ++records) {
        switch (in.u8() % 8) {
        case 0: {
            if (used == 8)
                break;
            ieee80211_scan_params &p = params[used];
            p = wyn_scan_params(vap, in.flag());
            p.flags ^= in.be32();
            const ULONG priority = in.u8() % 5;
            const UCHAR n = in.u8() % 16;
            chans[used].clear();
            for (UCHAR i = 0; i < n; ++i) {
                const ieee80211_channel *c = fuzz_air_pick(ic, in.u8());
                chans[used].push_back(c ? c->chan_ieee : 1);
            }
            p.num_channels = n;
            p.chan_list = n ? chans[used].data() : nullptr;
            LONG *dwell[9] = {&p.min_dwell_time_active, &p.max_dwell_time_active, &p.min_dwell_time_passive,
                              &p.max_dwell_time_passive, &p.min_rest_time, &p.max_rest_time,
                              &p.max_offchannel_time, &p.repeat_probe_time, &p.probe_delay};
            for (LONG *d : dwell)
                *d = in.be16() % 1000;
            p.num_ssid = in.u8() % (IEEE80211_SCAN_MAX_SSID + 1);
            const UCHAR ssidLen = in.u8() % (IEEE80211_SCAN_SSID_LEN + 1);
            for (ULONG i = 0; i < p.num_ssid; ++i) {
                p.ssid_list[i].len = ssidLen;
                for (UCHAR k = 0; k < ssidLen; ++k)
                    p.ssid_list[i].ssid[k] = static_cast<UCHAR>('a' + (k + i) % 26);
            }
            p.num_bssid = in.u8() % (IEEE80211_SCAN_MAX_BSSID + 1);
            for (ULONG i = 0; i < p.num_bssid; ++i) {
                const UCHAR b[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, static_cast<UCHAR>(i)};
                std::memcpy(p.bssid_list[i], b, 6);
            }
            const uint8_t *e = nullptr;
            const size_t elen = in.take(in.u8(), &e);
            ies[used].assign(e, e + elen);
            p.ie_len = static_cast<ULONG>(elen);
            p.ie_data = elen ? ies[used].data() : nullptr;
            if (wlan_scan_start(vap, &p, env->requestor, priority, &lastId) == 0)
                ++used;
            break;
        }
        case 1:
            fuzz_air_scan_cancel(in, vap, env->requestor, lastId);
            break;
        case 2:
            fuzz_air_offchan(in, ic);
            break;
        case 3:
            ieee80211_resmgr_request_bsschan(rm);
            break;
        case 4:
            if (ieee80211_channel *c = fuzz_air_pick(ic, in.u8()))
                ieee80211_resmgr_request_chanswitch(rm, vap, c, 0x1234);
            break;
        case 5: {
            const UCHAR who = in.u8() % 8;
            const ieee80211_channel *c = fuzz_air_pick(ic, in.u8());
            const bool probeResp = in.flag();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, static_cast<UCHAR>(0x10 + who)};
            static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            sim_air_set_peer_freq(s->air, env->air.sender, c ? c->chan_freq : 0);
            std::vector<UCHAR> f = fuzz_air_header(probeResp ? 0x50 : 0x80, 0x00,
                                                   probeResp ? vap->vap_myaddr : kBroadcast, bssid, bssid, seq++);
            // Time stamp, beacon interval and capabilities, then the input's elements.
            f.insert(f.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0x01, 0x04});
            f.insert(f.end(), p, p + n);
            env->air.send(std::move(f), 0x0B, static_cast<CHAR>(10 + who * 8));
            sim_air_set_peer_freq(s->air, env->air.sender, 0);
            break;
        }
        case 6:
            plat_clock_advance_ms(in.be16() % 2000);
            break;
        default:
            fuzz_air_scan_priority(in, vap, env->requestor, lastId);
            break;
        }
    }
    // The parameters go out of scope: their scans end first.
    env->settle();
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_scan_resmgr(d, n); }
#endif
