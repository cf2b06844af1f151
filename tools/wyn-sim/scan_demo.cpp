// wyn-sim's scan section: a fresh adapter among seven scripted access
// points (2.4 and 5 GHz, open, WPA2 and mixed, HT20 and HT40, a hidden
// network, a P2P group owner, a hotspot; beacons leaking onto neighbouring
// channels) scans once in the foreground and prints the scan table as a
// user reads it, ranked by the candidate list; then the station joins the
// home network through MLME and scans in the background, and the section
// prints the radio's path with each return to the home channel.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include "tools/wyn-sim/air_demo.h"
#include "tools/wyn-sim/road_session.h"
#include "tools/wyn-sim/scan_air_session.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace {

struct scan_demo_log {
    std::mutex lock;
    int counts[16] = {};
    int status[16] = {};
};

void scan_demo_count(PVOID arg, int slot, int status)
{
    auto *log = static_cast<scan_demo_log *>(arg);
    std::lock_guard<std::mutex> g(log->lock);
    ++log->counts[slot];
    log->status[slot] = status;
}
void scan_demo_join(PVOID arg, int status) { scan_demo_count(arg, 0, status); }
void scan_demo_auth(PVOID arg, int status) { scan_demo_count(arg, 2, status); }
void scan_demo_assoc(PVOID arg, int status, USHORT, wbuf *) { scan_demo_count(arg, 4, status); }
int scan_demo_status(scan_demo_log *log, int slot)
{
    std::lock_guard<std::mutex> g(log->lock);
    return log->status[slot];
}
int scan_demo_seen(scan_demo_log *log, int slot)
{
    std::lock_guard<std::mutex> g(log->lock);
    return log->counts[slot];
}

std::string scan_demo_mac(const UCHAR *m)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// Runs one scan to its completion event; false when it failed to start or never ended.
bool scan_demo_run_scan(wyn_road_session *s, wyn_scan_events *ev, USHORT requestor, bool connected, const char *what)
{
    ieee80211_scan_params p = wyn_scan_params(s->vap, connected);
    sim_chip_clear_tunes(s->chip);
    ULONG id = 0, reason = ~0u;
    const ULONGLONG t0 = plat_clock_now_us();
    const int rc = wlan_scan_start(s->vap, &p, requestor, 2, &id);
    const bool done = rc == 0 && wyn_road_wait(s, [&] { return ev->completed(id, &reason); }, [](PNET_BUFFER_LIST) {});
    std::printf("scan: %s scan (id %lu, active, min dwell %ld ms, rest %ld ms): %s", what,
                static_cast<unsigned long>(id), static_cast<long>(p.min_dwell_time_active),
                static_cast<long>(p.min_rest_time), done ? "completed" : "FAILED");
    if (done)
        std::printf(", %s, %llu ms on the platform clock\n", ieee80211_scan_reason_name(reason),
                    static_cast<unsigned long long>((plat_clock_now_us() - t0) / 1000));
    else
        std::printf(" (wlan_scan_start %d)\n", rc);
    return done && reason == IEEE80211_REASON_COMPLETED;
}

void scan_demo_print_table(ieee80211vap *vap)
{
    std::vector<wyn_scan_row> rows = wyn_scan_table_rows(vap);
    // Best candidate (highest score) first; entries the candidate list did
    // not rank after them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const wyn_scan_row &a, const wyn_scan_row &b) { return a.rank > b.rank; });
    std::printf("scan: %zu networks in the scan table\n", rows.size());
    std::printf("  %-17s  %-14s  %4s  %8s  %-9s  %-11s  %-4s  %s\n", "BSSID", "SSID", "chan", "signal", "security",
                "phy mode", "rank", "also");
    for (const wyn_scan_row &r : rows) {
        std::string also;
        if (r.offset == 1 || r.offset == 3)
            also += r.offset == 1 ? "HT40+ " : "HT40- ";
        if (r.p2p)
            also += "P2P ";
        if (r.hotspot)
            also += "hotspot ";
        std::printf("  %-17s  %-14s  %4u  %4d dBm  %-9s  %-11s  %4s  %s\n", scan_demo_mac(r.bssid).c_str(),
                    r.ssid.empty() ? "(hidden)" : r.ssid.c_str(), r.chan, r.dbm, wyn_scan_security(r).c_str(),
                    wyn_scan_phymode_name(r.phymode), r.rank ? std::to_string(r.rank).c_str() : "-", also.c_str());
    }
}

// The radio's path during the last scan: each channel and how long it stayed.
void scan_demo_print_path(wyn_road_session *s, UCHAR home)
{
    const std::vector<sim_chip_tune> t = sim_chip_tunes(s->chip);
    std::string line;
    ULONG returns = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const UCHAR ch = wyn_scan_chan_of(t[i].mhz);
        const bool isHome = home && ch == home;
        returns += isHome && i > 0;
        // Appended piece by piece: a literal put in front of a temporary
        // string is an insert at its start, whose length the optimiser
        // could not bound (and warned of an overlapping copy).
        if (isHome)
            line += "[home ";
        line += std::to_string(ch);
        if (i + 1 < t.size()) {
            line += ' ';
            line += std::to_string((t[i + 1].at_us - t[i].at_us) / 1000);
            line += "ms";
        }
        line += isHome ? "] " : " ";
    }
    std::printf("scan: radio path (channel, time there): %s\n", line.c_str());
    if (home)
        std::printf("scan: %lu returns to home channel %u\n", static_cast<unsigned long>(returns), home);
}

// Join, authenticate and associate to the home network, its entry taken
// from the scan table after a scan of its channel, as the join tests take it.
bool scan_demo_connect(wyn_road_session *s, scan_demo_log *log)
{
    auto none = [](PNET_BUFFER_LIST) {};
    ieee80211_scan_entry *se = wyn_road_scan_entry(s);
    if (!se) {
        std::printf("scan: the home network is not in the scan table\n");
        return false;
    }
    constexpr ULONG kTimeoutMs = 5000;
    int rc = wlan_mlme_join_infra(s->vap, se, kTimeoutMs);
    wlan_scan_entry_remove_reference(se, __func__, __LINE__);
    bool ok = rc == 0 && wyn_road_wait(s, [&] { return scan_demo_seen(log, 0) >= 1; }, none) &&
              scan_demo_status(log, 0) == 0;
    const char *step = "join";
    if (ok) {
        step = "authentication";
        rc = wlan_mlme_auth_request(s->vap, kTimeoutMs);
        ok = rc == 0 && wyn_road_wait(s, [&] { return scan_demo_seen(log, 2) >= 1; }, none) &&
             scan_demo_status(log, 2) == 0;
    }
    if (ok) {
        step = "association";
        rc = wlan_mlme_assoc_request(s->vap, kTimeoutMs);
        ok = rc == 0 && wyn_road_wait(s, [&] { return scan_demo_seen(log, 4) >= 1; }, none) &&
             scan_demo_status(log, 4) == 0 && (s->vap->vap_state_flags & IEEE80211_VAP_RUNNING);
    }
    if (ok) {
        ieee80211_node_authorize(s->vap->vap_bss);
        wlan_mlme_connection_up(s->vap);
        auto *sta = reinterpret_cast<MP_STA_PORT *>(s->port);
        sta->connectionState = STA_CONNECTION_BLOCK_STATE_ACTIVE;
        sta->associationState = STA_CONNECTION_STATE_CONNECTED;
    }
    if (ok)
        std::printf("scan: joined \"%s\" through MLME (join, authentication, association): associated\n",
                    s->apcfg.ssid.c_str());
    else
        std::printf("scan: joining \"%s\": %s FAILED (request %d, statuses %d/%d/%d)\n",
                    s->apcfg.ssid.c_str(), step, rc, scan_demo_status(log, 0), scan_demo_status(log, 2),
                    scan_demo_status(log, 4));
    return ok;
}

bool scan_demo_traffic(wyn_road_session *s)
{
    constexpr ULONG kFrames = 5;
    const ULONG completed = s->completed, indicated = s->indicated;
    for (ULONG n = 0; n < kFrames; ++n)
        if (PNET_BUFFER_LIST nbl = wyn_road_frame(s, 64, static_cast<USHORT>(n)))
            MPSendNetBufferLists(s->adapter, nbl, s->port->PortNumber, 0);
    return wyn_road_wait(
        s, [&] { return s->completed - completed >= kFrames && s->indicated - indicated >= kFrames; },
        [](PNET_BUFFER_LIST) {});
}

} // namespace

namespace {

// One adapter among the scan air: up, the home network beaconing, the
// scanner's events recorded; connected first when asked.
struct scan_demo_run {
    wyn_road_session s;
    std::vector<wyn_scan_ap> others;
    wyn_scan_events events;
    scan_demo_log log;
    USHORT requestor = 0;
    bool registered = false;
    ieee80211_mlme_event_handler_table table{};
};

bool scan_demo_up(scan_demo_run *r, NDIS_HANDLE handle)
{
    wyn_scan_home_config(&r->s.apcfg);
    bool ok = wyn_road_bring_up(&r->s, handle, wyn_sim_air_capture());
    r->others = wyn_scan_others();
    r->table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&scan_demo_join);
    r->table.slots[IEEE80211_MLME_SLOT_AUTH_COMPLETE] = reinterpret_cast<PVOID>(&scan_demo_auth);
    r->table.slots[IEEE80211_MLME_SLOT_ASSOC_COMPLETE] = reinterpret_cast<PVOID>(&scan_demo_assoc);
    if (ok) {
        sim_air_follow_chip(r->s.air, r->s.chip);
        // The demo drives scans and MLME as the vap's only owner.
        wyn_road_own_vap(&r->s);
        wyn_road_beacons(&r->s, true);
        wyn_scan_air_up(r->s.vap->vap_ic, r->s.air, &r->others);
        ok = wlan_vap_register_mlme_event_handlers(r->s.vap, &r->log, &r->table) == 0;
        r->registered = wlan_scan_get_requestor_id(r->s.vap, "wyn-sim", &r->requestor) == 0 &&
                        wlan_scan_register_event_handler(r->s.vap, &wyn_scan_events::handler, &r->events) == 0;
        ok = ok && r->registered;
    }
    std::printf("scan: station %s among %zu access points on channels 1, 3, 6, 9, 11, 36 and 44, beacons leaking "
                "onto neighbouring 2.4 GHz channels: %s\n",
                r->s.vap ? scan_demo_mac(r->s.vap->vap_myaddr).c_str() : "-", r->others.size() + 1,
                ok ? "up" : "FAILED");
    return ok;
}

bool scan_demo_down(scan_demo_run *r)
{
    const bool captured = wyn_sim_air_capture_section("scan", r->s.air);
    if (r->registered)
        wlan_scan_unregister_event_handler(r->s.vap, &wyn_scan_events::handler, &r->events);
    wyn_road_beacons(&r->s, false);
    wyn_scan_air_down(&r->others);
    wyn_road_down(&r->s);
    return captured;
}

} // namespace

bool wyn_sim_scan_demo()
{
    // Dwell and rest times run on the platform clock, which moves on
    // whenever the driver idles.
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    static char handleTag;

    // A station that is not connected: the foreground scan and the table.
    auto *fg = new scan_demo_run;
    bool ok = scan_demo_up(fg, &handleTag);
    if (ok)
        ok = scan_demo_run_scan(&fg->s, &fg->events, fg->requestor, false, "foreground");
    if (ok) {
        // The candidate list ranks what the user may connect to, any BSSID,
        // once for an open profile and once for WPA2-PSK.
        static const UCHAR kAny[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        wlan_aplist_set_desired_bssid_list(fg->s.vap, 1, kAny);
        const struct {
            const char *name;
            ULONG auth, cipher, keymgmt;
        } profiles[] = {{"open", IEEE80211_AUTH_OPEN, IEEE80211_CIPHER_NONE, 0},
                        {"WPA2-PSK", IEEE80211_AUTH_RSNA, IEEE80211_CIPHER_AES_CCM, 2}};
        for (const auto &pr : profiles) {
            wlan_set_auth_modes(fg->s.vap, &pr.auth, 1);
            wlan_set_ucast_ciphers(fg->s.vap, &pr.cipher, 1);
            wlan_set_mcast_ciphers(fg->s.vap, &pr.cipher, 1);
            wlan_set_rsn_param(fg->s.vap, 3, pr.keymgmt);
            wlan_candidate_list_free(fg->s.vap);
            const int rc = wlan_candidate_list_build(fg->s.vap, FALSE, nullptr, 60000);
            std::printf("scan: candidate list for the %s profile built (%d): %lu candidates\n", pr.name, rc,
                        static_cast<unsigned long>(wlan_candidate_list_count(fg->s.vap)));
        }
        scan_demo_print_table(fg->s.vap);
        scan_demo_print_path(&fg->s, 0);
        wlan_candidate_list_free(fg->s.vap);
    }
    ok = scan_demo_down(fg) && ok;
    delete fg;

    // A connected station: the background scan goes home between channels.
    auto *bg = new scan_demo_run;
    bool bgOk = ok && scan_demo_up(bg, &handleTag);
    if (bgOk)
        bgOk = scan_demo_connect(&bg->s, &bg->log);
    if (bgOk)
        bgOk = scan_demo_run_scan(&bg->s, &bg->events, bg->requestor, true, "background");
    if (bgOk) {
        scan_demo_print_path(&bg->s, bg->s.apcfg.channel);
        const bool kept =
            sim_ap_associated(bg->s.ap) == 1 && (bg->s.vap->vap_state_flags & IEEE80211_VAP_RUNNING);
        const bool data = kept && scan_demo_traffic(&bg->s);
        std::printf("scan: after the background scan the association %s, data %s\n", kept ? "holds" : "is LOST",
                    data ? "flows" : "does NOT flow");
        bgOk = kept && data;
    }
    if (ok)
        bgOk = scan_demo_down(bg) && bgOk;
    delete bg;
    ok = ok && bgOk;
    plat_clock_set_auto_advance(false);
    plat_clock_set_advance_when_idle(false);
    plat_clock_use_virtual(false);
    std::printf("scan: %s\n", ok ? "done" : "FAILED");
    return ok;
}
