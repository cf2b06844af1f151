// wyn-sim's main job: what a user of the adapter does, through the
// operating system's native 802.11 session, against scripted access points
// on the simulated air.
#include "tools/wyn-sim/station_job.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "sim/sim_pcap_air.h"
#include "tools/wyn-sim/sta_os_session.h"

namespace {



const char *job_mac(const UCHAR *m)
{
    static char text[4][18];
    static int next = 0;
    char *t = text[next++ & 3];
    std::snprintf(t, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

const char *job_status_name(NDIS_STATUS s)
{
    switch (s) {
    case nwifi::NDIS_STATUS_DOT11_SCAN_CONFIRM: return "SCAN_CONFIRM";
    case nwifi::NDIS_STATUS_DOT11_ASSOCIATION_START: return "ASSOCIATION_START";
    case nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: return "ASSOCIATION_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_CONNECTION_START: return "CONNECTION_START";
    case nwifi::NDIS_STATUS_DOT11_CONNECTION_COMPLETION: return "CONNECTION_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_ROAMING_START: return "ROAMING_START";
    case nwifi::NDIS_STATUS_DOT11_ROAMING_COMPLETION: return "ROAMING_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_DISASSOCIATION: return "DISASSOCIATION";
    case nwifi::NDIS_STATUS_DOT11_LINK_QUALITY: return "LINK_QUALITY";
    default: return nullptr;
    }
}

// One line per station indication the OS consumed.
void job_print(const nwifi_indication &i)
{
    const char *name = job_status_name(i.status);
    if (!name)
        return;
    std::string detail;
    char t[96];
    if (i.status == nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
        nwifi_assoc_completion a;
        if (nwifi_decode_assoc_completion(i.buffer, &a) == NDIS_STATUS_SUCCESS) {
            std::snprintf(t, sizeof t, " %s status 0x%X", job_mac(a.mac), static_cast<unsigned>(a.status));
            detail = t;
        }
    } else if (i.status == nwifi::NDIS_STATUS_DOT11_DISASSOCIATION) {
        UCHAR m[6];
        ULONG reason = 0;
        if (nwifi_decode_disassociation(i.buffer, m, &reason) == NDIS_STATUS_SUCCESS) {
            std::snprintf(t, sizeof t, " %s reason 0x%X", job_mac(m), static_cast<unsigned>(reason));
            detail = t;
        }
    } else if (i.status == nwifi::NDIS_STATUS_DOT11_LINK_QUALITY) {
        std::vector<nwifi_link_quality> q;
        if (nwifi_decode_link_quality(i.buffer, &q) == NDIS_STATUS_SUCCESS && !q.empty()) {
            std::snprintf(t, sizeof t, " %s quality %u", job_mac(q[0].peer), q[0].quality);
            detail = t;
        }
    } else if (i.status != nwifi::NDIS_STATUS_DOT11_ASSOCIATION_START && i.status != nwifi::NDIS_STATUS_DOT11_CONNECTION_START &&
               i.status != nwifi::NDIS_STATUS_DOT11_ROAMING_START) {
        ULONG st = 0;
        if (nwifi_decode_status_word(i, &st) == NDIS_STATUS_SUCCESS) {
            std::snprintf(t, sizeof t, " status 0x%X", static_cast<unsigned>(st));
            detail = t;
        }
    }
    std::printf("  os: %s%s\n", name, detail.c_str());
}

// Takes indications (printing each) up to and including the first of `status`.
bool job_until(wyn_sta_os *s, NDIS_STATUS status, nwifi_indication *out)
{
    std::vector<nwifi_indication> skipped;
    nwifi_indication i;
    const bool ok = nwifi_wait_indication(&s->os, status, &i, &skipped);
    for (const nwifi_indication &k : skipped)
        job_print(k);
    if (ok) {
        job_print(i);
        *out = i;
    }
    return ok;
}

// Prints what the OS consumed since `from` in the session's pending order.
void job_print_new(wyn_sta_os *s, size_t from)
{
    std::vector<plat_ndis_event> ev = plat_ndis_events();
    for (size_t k = from; k < ev.size(); ++k)
        if (ev[k].kind == PLAT_EV_STATUS && ev[k].port == s->os.port)
            job_print(nwifi_indication{ev[k].port, ev[k].status, ev[k].buffer});
}

std::string job_security(const nwifi_bss_entry &e)
{
    size_t n = 0;
    const UCHAR *rsn = nwifi_find_ie(e.ies, 0, 48, &n);
    if (!rsn)
        return (e.capability & 0x0010) ? "WEP" : "open";
    // Version, group suite, one pairwise suite, one AKM suite.
    std::string out = "WPA2";
    if (n >= 18 && rsn[14] == 0x00 && rsn[15] == 0x0F && rsn[16] == 0xAC)
        out += rsn[17] == 2 ? "-PSK" : rsn[17] == 1 ? "-802.1X" : "";
    if (n >= 12 && rsn[8] == 0x00 && rsn[9] == 0x0F && rsn[10] == 0xAC)
        out += rsn[11] == 4 ? " (CCMP)" : rsn[11] == 2 ? " (TKIP)" : "";
    return out;
}

ULONG job_channel(ULONG khz)
{
    const ULONG mhz = khz / 1000;
    if (mhz == 2484)
        return 14;
    if (mhz >= 2412 && mhz < 2484)
        return (mhz - 2407) / 5;
    return mhz >= 5000 ? (mhz - 5000) / 5 : 0;
}

} // namespace

bool wyn_sim_station_job(const char *pcapAir)
{
    std::fflush(stdout);
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    std::FILE *capture = nullptr;
    if (pcapAir) {
        capture = std::fopen(pcapAir, "wb");
        if (!capture || !sim_pcap_air_begin(capture)) {
            std::printf("station: air capture: writing %s FAILED\n", pcapAir);
            if (capture)
                std::fclose(capture);
            return false;
        }
    }
    static char handleTag;
    static const UCHAR kSecond[6] = {0x02, 0x00, 0x00, 0xAA, 0x00, 0x02};
    static const UCHAR kCafe[6] = {0x02, 0x00, 0x00, 0xCA, 0xFE, 0x01};
    wyn_sta_os s;
    // The network joined is open for now: after a WPA2-PSK run the access
    // point's libcrypto state on the stand-in's threads is still reported
    // as a leak at exit.
    s.road.apcfg.ssid = "wyn-home";
    s.road.apcfg.channel = 1;
    bool ok = wyn_sta_os_up(&s, &handleTag, capture);
    std::printf("station: adapter up (Initialize, Restart), station %s, OS session on port %u: %s\n",
                ok ? job_mac(s.os.own_mac) : "-", s.road.port ? unsigned(s.road.port->PortNumber) : 0u,
                ok ? "done" : "FAILED");
    sim_ap *second = nullptr, *cafe = nullptr;
    if (ok) {
        // The same network on channel 6, weaker; a WPA2-PSK network on 11.
        sim_ap_config c2 = sim_ap_roam_config(s.road.apcfg, kSecond, 6);
        c2.rssi = 25;
        second = sim_ap_create(s.road.air, c2);
        sim_ap_start_beacons(second);
        sim_ap_config c3;
        c3.ssid = "wyn-secure";
        c3.rsn = true;
        c3.passphrase = "correct horse battery";
        std::memcpy(c3.bssid, kCafe, 6);
        c3.channel = 11;
        c3.rssi = 15;
        cafe = sim_ap_create(s.road.air, c3);
        sim_ap_start_beacons(cafe);
    }

    // Scan and list.
    ULONG confirm = ~0u;
    ok = ok && nwifi_scan(&s.os, nullptr, 0, &confirm) == NDIS_STATUS_SUCCESS;
    std::printf("scan: OID_DOT11_SCAN_REQUEST, SCAN_CONFIRM status 0x%X: %s\n", static_cast<unsigned>(confirm),
                ok && confirm == 0 ? "done" : "FAILED");
    std::vector<nwifi_bss_entry> list;
    ok = ok && nwifi_enum_bss(&s.os, &list) == NDIS_STATUS_SUCCESS;
    std::printf("networks found (OID_DOT11_ENUM_BSS_LIST): %zu\n", list.size());
    std::printf("  %-12s %-17s %7s %8s  %s\n", "SSID", "BSSID", "channel", "signal", "security");
    for (const nwifi_bss_entry &e : list) {
        size_t n = 0;
        const UCHAR *ssid = nwifi_find_ie(e.ies, 0, 0, &n);
        std::string name = ssid ? std::string(reinterpret_cast<const char *>(ssid), n) : "";
        std::printf("  %-12s %-17s %7lu %4ld dBm  %s (quality %lu)\n", name.c_str(), job_mac(e.bssid),
                    static_cast<unsigned long>(job_channel(e.center_frequency)), static_cast<long>(e.rssi),
                    job_security(e).c_str(), static_cast<unsigned long>(e.link_quality));
    }

    // Connect to the open network.
    ok = ok && wyn_sta_os_profile(&s) == NDIS_STATUS_SUCCESS;
    nwifi_assoc_completion a;
    ULONG connection = ~0u;
    supp_result hs = SUPP_ERR_STATE;
    size_t mark = plat_ndis_event_count();
    std::printf("connect: \"%s\", open\n", s.ssid.c_str());
    ok = ok && wyn_sta_os_connect(&s, &a, &connection, &hs) == NDIS_STATUS_SUCCESS;
    job_print_new(&s, mark);
    ok = ok && connection == 0;
    std::printf("connected to %s: %s\n", job_mac(s.os.bssid), ok ? "done" : "FAILED");

    // 1,000 frames each way.
    ULONG echoed = 0;
    const sim_ap_stats before = sim_ap_get_stats(s.road.ap);
    ok = ok && wyn_sta_os_traffic(&s, 1000, 16, &echoed);
    const sim_ap_stats after = sim_ap_get_stats(s.road.ap);
    const wyn_sta_os_air_counts air = wyn_sta_os_air(&s, s.road.apcfg.bssid);
    std::printf("data: 1000 frames sent, %lu received back; the access point heard %lu and echoed %lu; on the air "
                "%lu up, %lu down: %s\n",
                static_cast<unsigned long>(echoed), static_cast<unsigned long>(after.data_heard - before.data_heard),
                static_cast<unsigned long>(after.echoed - before.echoed),
                static_cast<unsigned long>(air.clear_up + air.protected_up),
                static_cast<unsigned long>(air.clear_down + air.protected_down),
                ok && echoed == 1000 ? "done" : "FAILED");
    ok = ok && echoed == 1000;
    nwifi_indication i;

    // Disconnect.
    if (ok) {
        std::printf("disconnect: OID_DOT11_DISCONNECT_REQUEST\n");
        ok = nwifi_disconnect(&s.os) == NDIS_STATUS_SUCCESS && job_until(&s, nwifi::NDIS_STATUS_DOT11_DISASSOCIATION, &i);
        ok = ok && plat_ndis_wait_until([&] { return sim_ap_get_stats(s.road.ap).deauth_heard > 0; }, 5000);
        const sim_ap_stats st = sim_ap_get_stats(s.road.ap);
        std::printf("  access point heard disassociation and deauthentication (reason %u): %s\n", st.reason_heard,
                    ok ? "done" : "FAILED");
    }
    if (!ok && !s.os.last_error.empty())
        std::printf("station: %s\n", s.os.last_error.c_str());
    const LONG busy = s.road.port ? reinterpret_cast<Sta11Port *>(s.road.port)->busyCount : 0;
    std::vector<std::string> violations;
    for (sim_ap *ap : {s.road.ap, second, cafe})
        if (ap)
            for (const std::string &v : sim_ap_violations(ap))
                violations.push_back(v);
    if (second)
        sim_ap_stop_beacons(second);
    if (cafe)
        sim_ap_stop_beacons(cafe);
    nwifi_session_close(&s.os);
    if (second)
        sim_ap_destroy(second);
    if (cafe)
        sim_ap_destroy(cafe);
    wyn_road_down(&s.road);
    for (const std::string &v : violations)
        std::printf("access point: %s\n", v.c_str());
    bool captured = true;
    if (capture) {
        captured = std::fflush(capture) == 0 && !std::ferror(capture);
        captured = std::fclose(capture) == 0 && captured;
        std::printf("station: air capture %s %s\n", pcapAir, captured ? "written" : "writing FAILED");
    }
    const ULONG left = qfw_os_mem_tracked_count();
    std::printf("halt: Pause and Halt; connection work outstanding %ld; tracked blocks left %lu\n",
                static_cast<long>(busy), static_cast<unsigned long>(left));
    ok = ok && busy == 0 && left == 0 && violations.empty() && captured;
    std::printf("station job: %s\n", ok ? "done" : "FAILED");
    return ok;
}
