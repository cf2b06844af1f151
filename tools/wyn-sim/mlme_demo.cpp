// wyn-sim's section on the station's MLME: a fresh adapter whose station
// vap joins the scripted access point through the MLME requests (join on
// the first beacon, open authentication, association), passes data,
// follows one channel switch the access point announces, and leaves with a
// deauthentication. Each completion the port's MLME handler table receives
// is printed, and each management frame the station sent as the access
// point decoded it.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "sim/sim_target_chan.h"
#include "tools/wyn-sim/air_demo.h"
#include "tools/wyn-sim/road_session.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace {

// What the handler tables were told, in order; slots run on the driver's
// threads, the section prints from its own.
struct mlme_demo_log {
    std::mutex lock;
    std::vector<std::string> lines;
    int counts[16] = {};
};

// A channel switch and the beacons change these on the driver's threads.
const ieee80211_channel *mlme_demo_bss_chan(const ieee80211vap *vap)
{
    return __atomic_load_n(&vap->vap_bsschan, __ATOMIC_ACQUIRE);
}
ULONGLONG mlme_demo_last_beacon(const ieee80211vap *vap)
{
    return __atomic_load_n(&vap->vap_last_beacon, __ATOMIC_RELAXED);
}
unsigned mlme_demo_chan_ieee(const ieee80211_channel *chan) { return chan ? chan->chan_ieee : 0; }

void mlme_demo_add(PVOID arg, int slot, const std::string &text)
{
    auto *log = static_cast<mlme_demo_log *>(arg);
    std::lock_guard<std::mutex> g(log->lock);
    log->lines.push_back(text);
    if (slot >= 0)
        ++log->counts[slot];
}

std::string mlme_demo_mac(const UCHAR *m)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

void mlme_demo_join(PVOID arg, int status) { mlme_demo_add(arg, 0, "slot 0 join done, status " + std::to_string(status)); }
void mlme_demo_auth(PVOID arg, int status)
{
    mlme_demo_add(arg, 2, "slot 2 authentication done, status " + std::to_string(status));
}
void mlme_demo_assoc_req(PVOID arg, wbuf *) { mlme_demo_add(arg, 3, "slot 3 association request about to be sent"); }
void mlme_demo_assoc(PVOID arg, int status, USHORT aid, wbuf *)
{
    mlme_demo_add(arg, 4, "slot 4 association done, status " + std::to_string(status) + ", AID " + std::to_string(aid));
}
void mlme_demo_deauth_sent(PVOID arg, const UCHAR mac[6], int)
{
    mlme_demo_add(arg, 6, "slot 6 deauthentication sent to " + mlme_demo_mac(mac));
}
void mlme_demo_deauth_recv(PVOID arg, const UCHAR mac[6], USHORT reason)
{
    mlme_demo_add(arg, 9, "slot 9 deauthenticated by " + mlme_demo_mac(mac) + ", reason " + std::to_string(reason));
}
void mlme_demo_disassoc_recv(PVOID arg, const UCHAR mac[6], USHORT reason)
{
    mlme_demo_add(arg, 12, "slot 12 disassociated by " + mlme_demo_mac(mac) + ", reason " + std::to_string(reason));
}
void mlme_demo_csa(PVOID arg, ULONG ms)
{
    mlme_demo_add(arg, 15, "slot 15 channel switch announced, " + std::to_string(ms) + " ms");
}
void mlme_demo_link_speed(PVOID arg, ULONGLONG rx, ULONGLONG tx)
{
    mlme_demo_add(arg, -1,
                  "misc slot 2 link speed " + std::to_string(rx / 1000000) + "/" + std::to_string(tx / 1000000) +
                      " Mb/s");
}
void mlme_demo_beacon_lost(ieee80211vap *, PVOID arg, PVOID) { mlme_demo_add(arg, -1, "misc slot 5 beacon lost"); }

// Prints what the tables were told and what the access point heard since
// the last call.
void mlme_demo_flush(mlme_demo_log *log, sim_ap *ap, size_t *heardShown)
{
    {
        std::lock_guard<std::mutex> g(log->lock);
        for (const std::string &l : log->lines)
            std::printf("mlme:   %s\n", l.c_str());
        log->lines.clear();
    }
    const std::vector<std::string> heard = sim_ap_heard(ap);
    for (size_t i = *heardShown; i < heard.size(); ++i)
        std::printf("mlme:   access point heard: %s\n", heard[i].c_str());
    *heardShown = heard.size();
}

int mlme_demo_count(mlme_demo_log *log, int slot)
{
    std::lock_guard<std::mutex> g(log->lock);
    return log->counts[slot];
}

} // namespace

bool wyn_sim_mlme_demo()
{
    static char handleTag;
    wyn_road_session s;
    s.apcfg.ssid = "wyn-sim-mlme";
    s.apcfg.capability |= 0x0100; // spectrum management: it announces channel switches
    s.apcfg.wmm = true;
    bool ok = wyn_road_bring_up(&s, &handleTag, wyn_sim_air_capture());
    mlme_demo_log log;
    ieee80211_mlme_event_handler_table table{};
    table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&mlme_demo_join);
    table.slots[IEEE80211_MLME_SLOT_AUTH_COMPLETE] = reinterpret_cast<PVOID>(&mlme_demo_auth);
    table.slots[IEEE80211_MLME_SLOT_ASSOC_REQ] = reinterpret_cast<PVOID>(&mlme_demo_assoc_req);
    table.slots[IEEE80211_MLME_SLOT_ASSOC_COMPLETE] = reinterpret_cast<PVOID>(&mlme_demo_assoc);
    table.slots[IEEE80211_MLME_SLOT_DEAUTH_COMPLETE] = reinterpret_cast<PVOID>(&mlme_demo_deauth_sent);
    table.slots[IEEE80211_MLME_SLOT_DEAUTH_INDICATION] = reinterpret_cast<PVOID>(&mlme_demo_deauth_recv);
    table.slots[IEEE80211_MLME_SLOT_DISASSOC_INDICATION] = reinterpret_cast<PVOID>(&mlme_demo_disassoc_recv);
    table.slots[IEEE80211_MLME_SLOT_CHANNEL_SWITCH] = reinterpret_cast<PVOID>(&mlme_demo_csa);
    ieee80211_vap_misc_event_handler_table misc{};
    misc.slots[IEEE80211_MISC_SLOT_LINK_SPEED] =
        reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void *>(&mlme_demo_link_speed));
    misc.slots[5] = &mlme_demo_beacon_lost;
    size_t heardShown = 0;
    if (ok) {
        sim_air_follow_chip(s.air, s.chip);
        // The demo drives MLME as the vap's only owner.
        wyn_road_own_vap(&s);
        ok = wlan_vap_register_mlme_event_handlers(s.vap, &log, &table) == 0 &&
             wlan_vap_register_misc_event_handlers(s.vap, &log, &misc) == 0;
        wyn_road_beacons(&s, true);
    }
    std::printf("mlme: station %s, access point %s \"%s\" on channel %u beaconing every %u TU: %s\n",
                s.vap ? mlme_demo_mac(s.vap->vap_myaddr).c_str() : "-", mlme_demo_mac(s.apcfg.bssid).c_str(),
                s.apcfg.ssid.c_str(), s.apcfg.channel, s.apcfg.beacon_interval, ok ? "up" : "FAILED");
    auto none = [](PNET_BUFFER_LIST) {};
    constexpr ULONG kTimeoutMs = 5000;

    // Join: the BSS node from the scan entry, the vap started on the
    // channel, a directed probe request; done on the first beacon.
    if (ok) {
        // The entry as the station port takes it from the scan table after
        // a scan of the access point's channel.
        ieee80211_scan_entry *se = wyn_road_scan_entry(&s);
        std::printf("mlme: scan of channel %u: access point %s\n", s.apcfg.channel,
                    se ? "in the scan table" : "NOT in the scan table");
        const int rc = se ? wlan_mlme_join_infra(s.vap, se, kTimeoutMs) : -1;
        if (se)
            wlan_scan_entry_remove_reference(se, __func__, __LINE__);
        ok = rc == 0 && wyn_road_wait(&s, [&] { return mlme_demo_count(&log, 0) >= 1; }, none);
        std::printf("mlme: join requested (wlan_mlme_join_infra %d): %s\n", rc, ok ? "done" : "FAILED");
        mlme_demo_flush(&log, s.ap, &heardShown);
    }
    if (ok) {
        const int rc = wlan_mlme_auth_request(s.vap, kTimeoutMs);
        ok = rc == 0 && wyn_road_wait(&s, [&] { return mlme_demo_count(&log, 2) >= 1; }, none);
        std::printf("mlme: open-system authentication requested (%d): %s\n", rc, ok ? "done" : "FAILED");
        mlme_demo_flush(&log, s.ap, &heardShown);
    }
    if (ok) {
        const int rc = wlan_mlme_assoc_request(s.vap, kTimeoutMs);
        ok = rc == 0 && wyn_road_wait(&s, [&] { return mlme_demo_count(&log, 4) >= 1; }, none);
        const bool run = s.vap->vap_state_flags & IEEE80211_VAP_RUNNING;
        std::printf("mlme: association requested (%d): %s, vap %s\n", rc, ok ? "done" : "FAILED",
                    run ? "in RUN" : "NOT in RUN");
        ok = ok && run;
        mlme_demo_flush(&log, s.ap, &heardShown);
    }
    // The port's part once associated on an open network.
    if (ok) {
        ieee80211_node_authorize(s.vap->vap_bss);
        wlan_mlme_connection_up(s.vap);
        auto *sta = reinterpret_cast<MP_STA_PORT *>(s.port);
        sta->connectionState = STA_CONNECTION_BLOCK_STATE_ACTIVE;
        sta->associationState = STA_CONNECTION_STATE_CONNECTED;
    }
    auto traffic = [&](const char *where) {
        constexpr ULONG kFrames = 10;
        const ULONG completed = s.completed, indicated = s.indicated;
        for (ULONG n = 0; n < kFrames; ++n)
            if (PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, static_cast<USHORT>(n)))
                MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        const bool done = wyn_road_wait(
            &s, [&] { return s.completed - completed >= kFrames && s.indicated - indicated >= kFrames; }, none);
        std::printf("mlme: %lu data frames %s and their echoes: %s\n", static_cast<unsigned long>(kFrames), where,
                    done && s.completed_failed == 0 ? "done" : "FAILED");
        return done && s.completed_failed == 0;
    };
    if (ok)
        ok = traffic("on channel 1");

    // The access point announces a switch in its beacons and moves; the
    // station's radio follows and hears its beacons on the new channel.
    if (ok) {
        sim_ap_csa csa;
        csa.new_channel = 6;
        csa.count = 3;
        sim_ap_announce_switch(s.ap, csa);
        ok = wyn_road_wait(&s,
                           [&] {
                               const ieee80211_channel *chan = mlme_demo_bss_chan(s.vap);
                               return sim_ap_get_stats(s.ap).channel_switches == 1 && chan && chan->chan_ieee == 6;
                           },
                           none);
        const ULONGLONG switched = mlme_demo_last_beacon(s.vap);
        const ULONG beacons = sim_ap_get_stats(s.ap).beacons_sent;
        ok = ok && wyn_road_wait(&s,
                                 [&] {
                                     return sim_ap_get_stats(s.ap).beacons_sent >= beacons + 3 &&
                                            mlme_demo_last_beacon(s.vap) > switched;
                                 },
                                 none);
        std::printf("mlme: access point announced a switch to channel 6 in 3 beacons: station on channel %u, radio "
                    "at %u MHz, beacons heard there: %s\n",
                    mlme_demo_chan_ieee(mlme_demo_bss_chan(s.vap)), sim_chip_channel(s.chip),
                    ok ? "done" : "FAILED");
        mlme_demo_flush(&log, s.ap, &heardShown);
    }
    if (ok)
        ok = traffic("on channel 6");

    // Leaving: a deauthentication the access point hears.
    if (ok) {
        const int rc = wlan_mlme_deauth_request(s.vap, s.apcfg.bssid, 3);
        ok = rc == 0 && wyn_road_wait(
                            &s,
                            [&] { return mlme_demo_count(&log, 6) >= 1 && sim_ap_get_stats(s.ap).deauth_heard >= 1; },
                            none);
        std::printf("mlme: deauthentication requested (%d), reason 3: %s\n", rc, ok ? "done" : "FAILED");
        mlme_demo_flush(&log, s.ap, &heardShown);
    }
    std::vector<std::string> violations;
    if (s.ap) {
        wyn_road_beacons(&s, false);
        violations = sim_ap_violations(s.ap);
        for (const std::string &v : violations)
            std::printf("mlme: access point decoded a malformed frame: %s\n", v.c_str());
        std::printf("mlme: malformed frames decoded by the access point: %zu\n", violations.size());
    }
    ok = ok && violations.empty();
    ok = wyn_sim_air_capture_section("mlme", s.air) && ok;
    if (s.initialized) {
        wyn_road_pause(&s);
        wyn_road_halt(&s);
    }
    wyn_road_down(&s);
    const ULONG left = qfw_os_mem_tracked_count();
    std::printf("mlme: Pause and Halt done; tracked blocks left after Halt: %lu\n", static_cast<unsigned long>(left));
    return ok && left == 0;
}
