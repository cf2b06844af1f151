// wyn-sim's section on the whole data road: the adapter initialised and
// restarted through the miniport's entry points, its station joined to a
// scripted open access point, 1,000 data frames given to
// MPSendNetBufferLists and the access point's 1,000 echoes indicated to
// NDIS and returned; then more echoes in fragments, retried and as
// A-MSDUs, and to a port that asks for 802.3 frames; then Pause and Halt. With --pcap-air the air capture
// holds this run's frames.
#include <cstdio>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "tools/wyn-sim/air_demo.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/ieee80211_vap.h"

namespace {

constexpr int kFrames = 1000;
constexpr ULONG kWindow = 32; // frames in flight: inside the receive records
constexpr ULONG kPayload = 64;

const char *mac(const UCHAR *m)
{
    static char text[2][18];
    static int which = 0;
    which ^= 1;
    std::snprintf(text[which], sizeof text[which], "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text[which];
}

// The forms the access point's echoes take after the 1,000-frame run, and
// the form the port asks for: each phase sends kPhaseFrames more frames and
// checks every echo indicated once, whole and in order.
struct road_phase {
    const char *name;
    sim_ap_data_form form;
    bool ethernet; // the port asks for 802.3 frames
};
constexpr int kPhaseFrames = 100;
constexpr ULONG kPhasePayload = 400;

road_phase phase(const char *name, UCHAR fragments, bool amsdu, bool retry, bool ethernet)
{
    road_phase p{name, {}, ethernet};
    p.form.fragments = fragments;
    p.form.amsdu = amsdu;
    p.form.retry_duplicate = retry;
    return p;
}

// Whether an indicated list is echo n of a frame of `payload` bytes in the
// port's form: the native frame from the DS, or the Ethernet frame.
bool is_echo(wyn_road_session *s, const std::vector<UCHAR> &b, bool ethernet, ULONG n, ULONG payload)
{
    static const UCHAR kDa[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    if (!s->vap)
        return false;
    if (ethernet) {
        const ULONG at = 14 + 28;
        return b.size() == 14 + payload && std::memcmp(&b[0], s->vap->vap_myaddr, 6) == 0 &&
               std::memcmp(&b[6], kDa, 6) == 0 && b[12] == 0x08 && b[13] == 0x00 &&
               ((b[at] << 8) | b[at + 1]) == static_cast<int>(n);
    }
    return b.size() == WYN_ROAD_HDR + WYN_ROAD_LLC + payload && b[0] == 0x08 && (b[1] & 0x03) == 0x02 &&
           std::memcmp(&b[4], s->vap->vap_myaddr, 6) == 0 && std::memcmp(&b[10], s->apcfg.bssid, 6) == 0 &&
           ((b[WYN_ROAD_NUMBER_AT] << 8) | b[WYN_ROAD_NUMBER_AT + 1]) == static_cast<int>(n & 0xFFFF);
}

// Switched on once the station sends A-MSDUs of its own: the phase then
// has the access point answer them in the same form.
constexpr bool kAmsduSendPhase = false;

bool run_phase(wyn_road_session *s, const road_phase &p)
{
    sim_ap_set_echo_form(s->ap, p.form);
    if (p.ethernet)
        wlan_set_param(s->vap, 21, 0);
    const ULONG sentBefore = s->completed, indicatedBefore = s->indicated;
    ULONG sent = 0, echoes = 0, wrong = 0;
    auto seen = [&](PNET_BUFFER_LIST nbl) {
        if (is_echo(s, wyn_road_nbl_bytes(nbl), p.ethernet, echoes, kPhasePayload))
            ++echoes;
        else
            ++wrong;
    };
    // Frames in flight stay within the receive records: an MSDU now takes
    // up to one record per fragment and copy.
    const ULONG perMsdu = (p.form.fragments ? p.form.fragments : 1) * (p.form.retry_duplicate ? 2 : 1);
    const ULONG window = kWindow / perMsdu ? kWindow / perMsdu : 1;
    bool ok = true;
    for (int n = 0; n < kPhaseFrames && ok; ++n) {
        if (!wyn_road_wait(s, [&] { return sent - (s->indicated - indicatedBefore) < window; }, seen)) {
            ok = false;
            break;
        }
        PNET_BUFFER_LIST nbl = wyn_road_frame(s, kPhasePayload, static_cast<USHORT>(n));
        if (!nbl) {
            ok = false;
            break;
        }
        MPSendNetBufferLists(s->adapter, nbl, s->port->PortNumber, 0);
        ++sent;
    }
    ok = ok && wyn_road_wait(s, [&] { return s->completed - sentBefore >= sent && echoes + wrong >= sent; }, seen);
    wlan_set_param(s->vap, 21, 1);
    sim_ap_set_echo_form(s->ap, sim_ap_data_form{});
    std::printf("road: %s: sent %lu, echoes indicated %lu whole and in order, %lu other: %s\n", p.name,
                static_cast<unsigned long>(sent), static_cast<unsigned long>(echoes),
                static_cast<unsigned long>(wrong), ok && echoes == sent && wrong == 0 ? "done" : "FAILED");
    return ok && echoes == sent && wrong == 0;
}

} // namespace

bool wyn_sim_road_demo()
{
    static char handleTag;
    wyn_road_session s;
    bool ok = wyn_road_up(&s, &handleTag, wyn_sim_air_capture());
    // The join went around the port's connection, which its scan-and-roam
    // check then looks after: a check scan would put nulls and probe
    // requests among the frames counted below.
    if (ok)
        Sta11StopScanning(s.port, 0, TRUE);
    std::printf("road: Initialize and Restart through the miniport entry points; station %s joined to the open "
                "access point %s \"%s\" on channel %u: %s\n",
                s.vap ? mac(s.vap->vap_myaddr) : "-", mac(s.apcfg.bssid), s.apcfg.ssid.c_str(), s.apcfg.channel,
                ok ? "done" : "FAILED");
    // What the join put on the air (probe request, authentication,
    // association request) is not counted with the data below.
    const ULONG joinFrames = s.data ? sim_target_data_get_stats(s.data).to_air : 0;
    // Nor what the station dropped before it joined: a beacon of the access
    // point heard while the join was under way is not yet its BSS's and is
    // discarded. Every frame handed up so far is handled before the count
    // is taken.
    ULONG joinDropped = 0;
    if (ok && wyn_road_rx_idle(&s))
        joinDropped = s.adapter->HwDevice->sc_dev->sc_rx_dropped + ieee80211_stat_get(s.vap->vap_stats.is_rx_discard);
    else
        ok = false;
    ULONG sent = 0, echoes = 0, wrong = 0;
    auto seen = [&](PNET_BUFFER_LIST nbl) {
        std::vector<UCHAR> b = wyn_road_nbl_bytes(nbl);
        const bool echo = b.size() >= WYN_ROAD_NUMBER_AT + 2 && b[0] == 0x08 && (b[1] & 0x03) == 0x02 &&
                          s.vap && std::memcmp(&b[4], s.vap->vap_myaddr, 6) == 0 &&
                          std::memcmp(&b[10], s.apcfg.bssid, 6) == 0 &&
                          ((b[WYN_ROAD_NUMBER_AT] << 8) | b[WYN_ROAD_NUMBER_AT + 1]) == static_cast<int>(echoes);
        if (echo)
            ++echoes;
        else
            ++wrong;
    };
    for (int n = 0; n < kFrames && ok; ++n) {
        if (!wyn_road_wait(&s, [&] { return sent - s.indicated < kWindow; }, seen)) {
            std::printf("road: echo %lu never indicated\n", static_cast<unsigned long>(s.indicated));
            ok = false;
            break;
        }
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, kPayload, static_cast<USHORT>(n));
        if (!nbl) {
            ok = false;
            break;
        }
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        ++sent;
    }
    if (ok && !wyn_road_wait(&s, [&] { return s.completed >= sent && s.indicated >= sent; }, seen)) {
        std::printf("road: %lu of %lu completed, %lu indicated when the hang guard expired\n",
                    static_cast<unsigned long>(s.completed), static_cast<unsigned long>(sent),
                    static_cast<unsigned long>(s.indicated));
        ok = false;
    }
    // The same road with the peer's frames in other forms, and a port
    // that asks for Ethernet.
    const road_phase phases[] = {
        phase("echoes in 3 fragments", 3, false, false, false),
        phase("echoes in 3 fragments, each sent twice", 3, false, true, false),
        phase("echoes as A-MSDUs", 1, true, false, false),
        phase("echoes to a port that asks for 802.3 frames", 1, false, false, true),
        phase("echoes as A-MSDUs to the 802.3 port", 1, true, false, true),
    };
    ULONG phaseFrames = 0;
    for (const road_phase &p : phases) {
        if (!ok)
            break;
        ok = run_phase(&s, p);
        phaseFrames += kPhaseFrames;
    }
    if (kAmsduSendPhase && ok) {
        ok = run_phase(&s, phase("A-MSDUs both ways", 1, true, false, false));
        phaseFrames += kPhaseFrames;
    }
    sim_target_data_stats ts{};
    sim_ap_stats as{};
    ULONG dropped = 0;
    if (s.data && s.ap) {
        ts = sim_target_data_get_stats(s.data);
        ts.to_air -= joinFrames;
        as = sim_ap_get_stats(s.ap);
    }
    if (s.adapter && s.adapter->HwDevice && s.adapter->HwDevice->sc_dev)
        dropped = s.adapter->HwDevice->sc_dev->sc_rx_dropped;
    if (s.vap)
        dropped += ieee80211_stat_get(s.vap->vap_stats.is_rx_discard);
    dropped -= joinDropped;
    std::printf("road: sent %lu through MPSendNetBufferLists, completed %lu (%lu failed)\n",
                static_cast<unsigned long>(sent + phaseFrames), static_cast<unsigned long>(s.completed),
                static_cast<unsigned long>(s.completed_failed));
    std::printf("road: on the air after the join %lu (%lu malformed); access point heard %lu, echoed %lu; received %lu from the "
                "target\n",
                static_cast<unsigned long>(ts.to_air), static_cast<unsigned long>(ts.malformed),
                static_cast<unsigned long>(as.data_heard), static_cast<unsigned long>(as.echoed),
                static_cast<unsigned long>(ts.to_host));
    std::printf("road: indicated %lu (%lu echoes of the first run in order, %lu other), returned %lu, dropped %lu\n",
                static_cast<unsigned long>(s.indicated), static_cast<unsigned long>(echoes),
                static_cast<unsigned long>(wrong), static_cast<unsigned long>(s.returned),
                static_cast<unsigned long>(dropped));
    ok = ok && s.completed == sent + phaseFrames && s.completed_failed == 0 && s.duplicate_completions == 0 &&
         ts.to_air == sent + phaseFrames && ts.malformed == 0 && as.echoed == sent + phaseFrames &&
         echoes == sent && wrong == 0 && s.returned == s.indicated && dropped == 0;
    if (s.initialized) {
        wyn_road_pause(&s);
        wyn_road_halt(&s);
        std::printf("road: Pause and Halt done\n");
    }
    ok = wyn_sim_air_capture_section("road", s.air) && ok;
    wyn_road_down(&s);
    ULONG left = qfw_os_mem_tracked_count();
    std::printf("road: tracked blocks left after Halt: %lu\n", static_cast<unsigned long>(left));
    return ok && left == 0;
}
