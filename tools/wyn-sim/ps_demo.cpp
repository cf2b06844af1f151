// The runner's station power-save section: a station joined to the
// scripted access point dozes after inactivity (a null frame with the PM
// bit), the access point holds what arrives for it and sets its TIM bit,
// and the station wakes for it, once by a null frame and once by PS-Poll.
// Printed: the frames of the station as the access point saw them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "tools/wyn-sim/air_demo.h"
#include "tools/wyn-sim/job_steps.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

// An LLC/SNAP IPv4/UDP body: the jobs' numbered datagram.
std::vector<UCHAR> ps_demo_body(USHORT n)
{
    static const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::vector<UCHAR> b(llc, llc + sizeof llc);
    const std::vector<UCHAR> d = wyn_job_udp_datagram(n, 1, 2);
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

// The TIM element's bit for aid in the access point's beacon.
bool ps_demo_tim_bit(sim_ap *ap, USHORT aid)
{
    const std::vector<UCHAR> b = sim_ap_beacon_frame(ap);
    for (size_t i = 36; i + 2 <= b.size(); i += 2u + b[i + 1]) {
        if (b[i] != 5 || b[i + 1] < 4 || i + 2 + b[i + 1] > b.size())
            continue;
        const size_t n1 = b[i + 4] & 0xFE, octet = aid / 8u;
        if (octet < n1 || octet - n1 >= b[i + 1] - 3u)
            return false;
        return (b[i + 5 + octet - n1] >> (aid % 8)) & 1;
    }
    return false;
}

// The power-save frames of the station, as the access point decoded them.
void ps_demo_print_heard(sim_ap *ap)
{
    for (const std::string &line : sim_ap_heard(ap))
        if (line.rfind("null", 0) == 0 || line.rfind("qos null", 0) == 0 || line.rfind("ps-poll", 0) == 0)
            std::printf("  AP heard: %s\n", line.c_str());
    sim_ap_clear_heard(ap);
}

// The bound of each wait, in platform time: a round of beacons, wake and
// delivery takes a few seconds of it.
constexpr int kPsGuardMs = 120000;

bool ps_demo_round(wyn_road_session *s, bool pspoll)
{
    auto none = [](PNET_BUFFER_LIST) {};
    const UCHAR kSa[6] = {0x02, 0x00, 0x00, 0x55, 0x66, 0x77};
    const UCHAR *me = s->vap->vap_myaddr;
    wlan_set_param(s->vap, 44, pspoll ? 1 : 0);
    wlan_set_param(s->vap, 45, pspoll ? 1 : 0);
    sim_ap_clear_heard(s->ap);
    wlan_sta_power_set_sleep_mode(s->vap, 1);
    const ULONGLONG t0 = OS_GET_UPTIME_MS();
    if (!wyn_road_wait(s, [&] { return sim_ap_sta_dozing(s->ap, me) && wlan_sta_power_get_state(s->vap) == 2; },
                       none, kPsGuardMs)) {
        std::printf("power save: the station never dozed FAILED\n");
        // Awake again, so that the halt does not meet a station in power save.
        wlan_sta_power_set_sleep_mode(s->vap, 0);
        return false;
    }
    std::printf("power save (%s): idle, the station dozes after %llu ms on the platform clock\n",
                pspoll ? "PS-Poll on TIM" : "wake on TIM", static_cast<unsigned long long>(OS_GET_UPTIME_MS() - t0));
    ps_demo_print_heard(s->ap);
    const ULONG indicated = s->indicated;
    const sim_ap_stats before = sim_ap_get_stats(s->ap);
    constexpr USHORT kFrames = 3;
    const ULONGLONG t_frames = OS_GET_UPTIME_MS();
    const LONG beacons = InterlockedCompareExchange(&s->vap->vap_rx_beacon_count, 0, 0);
    sim_ap_data_form form;
    for (USHORT n = 0; n < kFrames; ++n)
        sim_ap_send_data(s->ap, me, kSa, ps_demo_body(n), form);
    const USHORT aid = s->vap->vap_bss->associd & 0x3FFF;
    std::printf("  the access point holds %zu frames; TIM bit of AID %u in its beacon: %s\n",
                sim_ap_ps_held(s->ap, me), aid, ps_demo_tim_bit(s->ap, aid) ? "set" : "clear");
    const bool got = wyn_road_wait(s, [&] { return s->indicated >= indicated + kFrames; }, none, kPsGuardMs);
    const sim_ap_stats after = sim_ap_get_stats(s->ap);
    ps_demo_print_heard(s->ap);
    std::printf("  %lu of %u frames reached the OS (%lu by PS-Poll, %lu on the wake); TIM bit now %s\n",
                static_cast<unsigned long>(s->indicated - indicated), kFrames,
                static_cast<unsigned long>(after.ps_polled - before.ps_polled),
                static_cast<unsigned long>(after.ps_delivered - before.ps_delivered),
                ps_demo_tim_bit(s->ap, aid) ? "set" : "clear");
    if (!got)
        std::printf("  station power-save state %lu, platform time since the frames %llu ms, beacons of its "
                    "access point handled since %ld, radio home for the scanner %s\n",
                    static_cast<unsigned long>(wlan_sta_power_get_state(s->vap)),
                    static_cast<unsigned long long>(OS_GET_UPTIME_MS() - t_frames),
                    static_cast<long>(InterlockedCompareExchange(&s->vap->vap_rx_beacon_count, 0, 0) - beacons),
                    ieee80211_scan_on_bss_channel(s->vap->vap_ic) ? "yes" : "no");
    wlan_sta_power_set_sleep_mode(s->vap, 0);
    const bool awake = wyn_road_wait(s, [&] { return !sim_ap_sta_dozing(s->ap, me); }, none, kPsGuardMs);
    return got && awake && s->indicated == indicated + kFrames;
}

} // namespace

bool wyn_sim_ps_demo()
{
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    static char handleTag;
    auto *s = new wyn_road_session;
    bool ok = wyn_road_bring_up(s, &handleTag, wyn_sim_air_capture());
    if (ok) {
        sim_air_follow_chip(s->air, s->chip);
        ok = wyn_road_join(s);
    }
    std::printf("power save: station joined \"%s\": %s\n", s->apcfg.ssid.c_str(), ok ? "associated" : "FAILED");
    ok = ok && ps_demo_round(s, false);
    ok = ok && ps_demo_round(s, true);
    if (s->ap) {
        for (const std::string &v : sim_ap_violations(s->ap)) {
            std::printf("power save: the access point found a malformed frame: %s\n", v.c_str());
            ok = false;
        }
        wyn_road_beacons(s, false);
    }
    ok = wyn_sim_air_capture_section("power save", s->air) && ok;
    wyn_road_down(s);
    delete s;
    plat_clock_set_auto_advance(false);
    plat_clock_set_advance_when_idle(false);
    plat_clock_use_virtual(false);
    std::printf("power save: %s\n", ok ? "done" : "FAILED");
    return ok;
}
