/*
 * Plays both the operating system and two stations against a soft AP, in one pass on the virtual
 * clock. The result gathers in one flag: a failed step clears it and prints FAILED, but the
 * function runs on, so teardown is reached from every step after the capture file is opened. The
 * frames up from one station are sent down to the other by the loop here, which acts as the OS's
 * bridge. Counters are read before and after a step, so earlier traffic does not count towards it.
 */
#include "tools/wyn-sim/softap_job.h"
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "platform/nwifi_session_ap.h"
#include "platform/nwifi_session_ap_rsn.h"
#include "sim/sim_pcap_air.h"
#include "sim/sim_sta.h"
#include "tools/wyn-sim/job_steps.h"
#include "tools/wyn-sim/sta_os_session.h"

namespace {

const char kSoftApSsid[] = "wyn-soft-ap";
// The AP's passphrase: a setting of this run, never printed.
const char kSoftApPassphrase[] = "wyn soft ap passphrase";
constexpr int kRelayed = 1000;

// Answers 0 to every request without looking at it, so both stations get in and only the handshake
// can still refuse one.
USHORT admit_all(const nwifi_ap_request &, void *) { return 0; }

std::string mac_text(const UCHAR *m)
{
    // Six pairs of hex digits and five colons make 17 characters, and the terminator makes 18.
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

// Null for any other status, which the tally at the end then leaves out.
const char *indication_name(NDIS_STATUS s)
{
    switch (s) {
    case nwifi::NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED: return "INCOMING_ASSOC_STARTED";
    case nwifi::NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED: return "INCOMING_ASSOC_REQUEST_RECEIVED";
    case nwifi::NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION: return "INCOMING_ASSOC_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED: return "PHY_FREQUENCY_ADOPTED";
    case nwifi::NDIS_STATUS_DOT11_DISASSOCIATION: return "DISASSOCIATION";
    default: return nullptr;
    }
}

} // namespace

bool wyn_sim_softap_job(const char *pcapAir)
{
    std::fflush(stdout);
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    std::FILE *capture = nullptr;
    if (pcapAir) {
        // This is the one early return. Nothing but the file exists yet, so closing it is the
        // whole cleanup.
        capture = std::fopen(pcapAir, "wb");
        if (!capture || !sim_pcap_air_begin(capture)) {
            std::printf("soft AP: air capture: writing %s FAILED\n", pcapAir);
            if (capture)
                std::fclose(capture);
            return false;
        }
    }
    static char handleTag;
    wyn_sta_os s;
    // The road's own access point, a different network from the soft AP. Its beacons share the air
    // log, so the beacon check below has to filter by sender.
    s.road.apcfg.ssid = "wyn-home";
    s.road.apcfg.channel = 1;
    s.road.fw_beacons = true;
    bool ok = wyn_sta_os_up(&s, &handleTag, capture);
    std::printf("soft AP: adapter up, OS session on port %u: %s\n", s.road.port ? unsigned(s.road.port->PortNumber) : 0u,
                ok ? "done" : "FAILED");

    nwifi_ap ap;
    // Kept apart from ok, which later steps can clear: the stop and the close depend only on
    // whether the open succeeded.
    bool opened = ok && nwifi_ap_open(&ap, &s.os, admit_all, nullptr) == NDIS_STATUS_SUCCESS;
    ULONG channel = 0;
    ok = opened && nwifi_ap_start(&ap, reinterpret_cast<const UCHAR *>(kSoftApSsid), sizeof kSoftApSsid - 1, true,
                                  &channel) == NDIS_STATUS_SUCCESS;
    std::printf("soft AP: \"%s\" WPA2-PSK (CCMP) started on channel %lu: %s\n", kSoftApSsid,
                static_cast<unsigned long>(channel), ok ? "done" : "FAILED");
    // Stations associate after this: their up-times lie between it and now.
    const ULONGLONG started = KeQueryInterruptTime();
    nwifi_ap_rsn rsn;
    // The SSID must be the one the AP was started with, because the WPA2 key is derived from
    // passphrase and SSID together.
    ok = ok && nwifi_ap_rsn_open(&rsn, &ap, kSoftApPassphrase, reinterpret_cast<const UCHAR *>(kSoftApSsid),
                                 sizeof kSoftApSsid - 1) == NDIS_STATUS_SUCCESS;

    sim_sta *st[2] = {};
    UCHAR mac[2][6];
    for (int i = 0; i < 2; ++i) {
        sim_sta_config c;
        c.mac[5] = UCHAR(0x71 + i);
        std::memcpy(mac[i], c.mac, 6);
        // The first finds the AP from its beacons, the second asks for it.
        c.passive = i == 0;
        if (!c.passive)
            std::memcpy(c.bssid, s.os.own_mac, 6);
        c.ssid = kSoftApSsid;
        // Centre frequency in MHz of a 2.4 GHz channel: channel 1 gives 2412, channel 6 gives
        // 2437. The rule does not hold for channel 14.
        c.freq = static_cast<USHORT>(2407 + 5 * channel);
        c.cipher = SIM_STA_CCMP;
        c.passphrase = kSoftApPassphrase;
        st[i] = sim_sta_create(s.road.air, c);
        ok = ok && wyn_job_admit(st[i]);
    }
    UCHAR found[6] = {};
    if (st[0])
        sim_sta_bssid(st[0], found);
    // The right address alone would not prove a passive scan; the count of probe responses must
    // also still be zero.
    const bool passive =
        ok && std::memcmp(found, s.os.own_mac, 6) == 0 && sim_sta_get_stats(st[0]).probe_responses == 0;
    std::printf("soft AP: %s found the AP %s from its beacons (passive scan), %s by a directed probe: %s\n",
                mac_text(mac[0]).c_str(), mac_text(found).c_str(), mac_text(mac[1]).c_str(),
                passive ? "done" : "FAILED");
    ok = ok && passive;
    ok = ok && nwifi_ap_rsn_pump(&rsn, [&] { return rsn.keyed >= 2; });
    std::printf("soft AP: two stations admitted by the OS's decision, four-way handshakes by its authenticator: "
                "%zu keyed, %zu refused: %s\n",
                rsn.keyed, rsn.refusals.size(), ok ? "done" : "FAILED");
    // Associated, both stay with the AP by its beacons.
    ULONG heard[2] = {};
    // The baseline is taken after keying, so beacons heard while scanning do not help: each
    // station needs three new ones.
    for (int i = 0; i < 2; ++i)
        heard[i] = st[i] ? sim_sta_get_stats(st[i]).beacons : 0;
    const bool kept = ok && wyn_job_wait([&] {
        return sim_sta_get_stats(st[0]).beacons >= heard[0] + 3 && sim_sta_get_stats(st[1]).beacons >= heard[1] + 3;
    });
    std::printf("soft AP: both stations hear the AP's beacons while associated: %s\n", kept ? "done" : "FAILED");
    ok = ok && kept;

    // Station 0 to station 1 through the OS: up decrypted, down under station 1's key.
    const bool ready = ok;
    // Each pass adds at most one, and there are exactly kRelayed passes, so a single frame meant
    // for someone else leaves the total short and fails the step.
    int up = 0;
    std::vector<UCHAR> last;
    const ULONG before = sim_sta_get_stats(st[1]).protected_opened;
    for (int i = 0; ok && i < kRelayed; ++i) {
        std::vector<UCHAR> payload = wyn_job_udp_datagram(ULONG(i), 71, 72);
        last = payload;
        wyn_job_peer_send(st[0], mac[1], 0x0800, payload);
        nwifi_frame f;
        if (!nwifi_receive_data(&s.os, &f)) {
            ok = false;
            break;
        }
        // Going up, address 3 (byte 16) is the final destination and address 2 (byte 10) the
        // sender. The payload starts after the header and 8 bytes of LLC/SNAP: at byte 32 for a
        // 24-byte header.
        const size_t h = nwifi_data_header_length(f.bytes);
        if (!h || f.bytes.size() < h + 8 || std::memcmp(&f.bytes[16], mac[1], 6) != 0)
            continue;
        ++up;
        ok = nwifi_send_frame(&s.os, 0x02, mac[1], s.os.own_mac, &f.bytes[10], 0x0800, f.bytes.data() + h + 8,
                              f.bytes.size() - h - 8) == NDIS_STATUS_SUCCESS;
        nwifi_reap_sends(&s.os);
    }
    // Station 1 may open the last frames after the loop has ended, so the count is awaited before
    // the statistics are read.
    ok = ok && wyn_job_wait([&] { return sim_sta_get_stats(st[1]).protected_opened - before >= ULONG(up); });
    const sim_sta_stats got = sim_sta_get_stats(st[1]);
    // Compares length and content, but of the last datagram only; the earlier ones are just
    // counted.
    const bool intact = got.last_payload == last;
    std::printf("soft AP: %d CCMP-protected frames from %s up to the OS, %lu down to %s opened, %lu undecryptable, "
                "the last one's payload %s (%zu of %zu bytes): %s\n",
                up, mac_text(mac[0]).c_str(), static_cast<unsigned long>(got.protected_opened - before),
                mac_text(mac[1]).c_str(), static_cast<unsigned long>(got.undecryptable), intact ? "intact" : "CUT",
                got.last_payload.size(), last.size(), ok && up == kRelayed && intact ? "done" : "FAILED");
    ok = ok && up == kRelayed && intact;

    // The peer list counts what each station sent and was sent; up-times
    // in the OS's time unit, no later than now.
    std::vector<nwifi_ap_peer> before_peers;
    // Depends on the state before the relay, not on ok, so the peer list is still read and printed
    // when relaying failed.
    bool counted = ready && nwifi_ap_enum_peers(&ap, &before_peers) == NDIS_STATUS_SUCCESS;
    // These point into before_peers, which must stay unchanged while they are used; the later
    // enumeration fills a vector of its own.
    const nwifi_ap_peer *from = nullptr, *to = nullptr;
    for (const nwifi_ap_peer &p : before_peers) {
        from = std::memcmp(p.mac.data(), mac[0], 6) == 0 ? &p : from;
        to = std::memcmp(p.mac.data(), mac[1], 6) == 0 ? &p : to;
    }
    const ULONGLONG now = KeQueryInterruptTime(), tick = KeQueryTimeIncrement();
    // The up-time is compared as a point in time, with one clock tick of slack at the lower end.
    // With a tick of 156250, a start at 1000000 still accepts a stamp of 900000.
    auto in_run = [&](const nwifi_ap_peer *p) {
        return p->association_up_time + tick > started && p->association_up_time <= now;
    };
    // Received frames must outnumber decrypted ones strictly, since the station also sent frames
    // that needed no decryption, such as its association request.
    counted = counted && from && to && from->decrypt_success >= ULONGLONG(up) && from->decrypt_failure == 0 &&
              from->rx_success > from->decrypt_success && from->rx_failure == 0 && to->tx_success >= ULONGLONG(up) &&
              in_run(from) && in_run(to);
    std::printf("soft AP: peer list: %s received %llu frames whole, %s was sent %llu: %s\n", mac_text(mac[0]).c_str(),
                from ? static_cast<unsigned long long>(from->decrypt_success) : 0ull, mac_text(mac[1]).c_str(),
                to ? static_cast<unsigned long long>(to->tx_success) : 0ull, counted ? "done" : "FAILED");
    ok = ok && counted;

    // One station disassociated by the OS, the peer list, the stop.
    bool dis = ready && nwifi_ap_disassociate(&ap, mac[0]) == NDIS_STATUS_SUCCESS &&
               wyn_job_wait([&] { return sim_sta_get_stats(st[0]).disassoc_heard > 0; });
    std::vector<nwifi_ap_peer> peers;
    // The list is read only after the disassociation has been indicated; station 1 must then be
    // the only peer left in state 3.
    dis = dis && nwifi_ap_rsn_pump(&rsn, [&] {
        for (const nwifi_indication &i : rsn.seen)
            if (i.status == nwifi::NDIS_STATUS_DOT11_DISASSOCIATION)
                return true;
        return false;
    });
    dis = dis && nwifi_ap_enum_peers(&ap, &peers) == NDIS_STATUS_SUCCESS;
    size_t associated = 0;
    for (const nwifi_ap_peer &p : peers)
        associated += p.association_state == 3;
    std::printf("soft AP: %s disassociated, peers associated now %zu: %s\n", mac_text(mac[0]).c_str(), associated,
                dis && associated == 1 ? "done" : "FAILED");
    ok = ok && dis && associated == 1;
    // The AP's beacons on the air: one per beacon interval, each at its
    // target beacon time (a TSF that is a multiple of the interval) or
    // after it by less than a quarter interval when the medium was busy,
    // the TSF in each rising exactly as the time it went out.
    size_t beacons = 0;
    // Starts true and would stay so with no beacons at all, which is why at least three are also
    // required below.
    bool spaced = true;
    ULONGLONG lastTsf = 0, lastAir = 0;
    for (const sim_air_frame &f : sim_air_frames(s.road.air)) {
        // 36 bytes cover the 24-byte header, the 8-byte timestamp, the interval and the capability
        // field, so the reads below stay inside the frame.
        if (f.bytes.size() < 36 || f.bytes[0] != 0x80 || std::memcmp(&f.bytes[10], s.os.own_mac, 6) != 0)
            continue;
        ULONGLONG tsf = 0;
        // The timestamp is little-endian, so it is built from byte 31 down to byte 24.
        for (int i = 7; i >= 0; --i)
            tsf = tsf << 8 | f.bytes[24 + i];
        const ULONGLONG interval = ULONGLONG(f.bytes[32] | f.bytes[33] << 8) * 1024;
        // The interval is in units of 1024 microseconds: 100 gives 102400, so a beacon may be up
        // to 25599 late. A zero interval fails here before it can divide.
        const bool onTime = interval && tsf % interval < interval / 4;
        // For that interval the gap must lie between 51200 and 153600, so one missing beacon
        // (204800) fails. A TSF that ran backwards wraps to a huge unsigned gap and fails too.
        const bool next = beacons == 0 || (tsf - lastTsf == f.tsf - lastAir && tsf - lastTsf > interval / 2 &&
                                           tsf - lastTsf < interval * 3 / 2);
        spaced = spaced && onTime && next;
        lastTsf = tsf;
        lastAir = f.tsf;
        ++beacons;
    }
    std::printf("soft AP: %zu beacons on the air, %s: %s\n", beacons,
                spaced ? "one per beacon interval" : "NOT one per beacon interval",
                beacons >= 3 && spaced ? "done" : "FAILED");
    ok = ok && beacons >= 3 && spaced;
    const bool stopped = opened && nwifi_ap_stop(&ap) == NDIS_STATUS_SUCCESS;
    std::printf("soft AP: stopped (reset request): %s\n", stopped ? "done" : "FAILED");
    ok = ok && stopped;

    // Sorted by name, so the printed order does not depend on the order of arrival.
    std::map<std::string, int> seen;
    for (const nwifi_indication &i : rsn.seen)
        if (const char *n = indication_name(i.status))
            ++seen[n];
    std::printf("indications the OS saw:\n");
    for (const auto &e : seen)
        std::printf("  %-34s %d\n", e.first.c_str(), e.second);

    // Copied out now, because the stations are destroyed before the list is handed on.
    std::vector<std::string> violations;
    for (sim_sta *x : st)
        if (x)
            for (const std::string &v : sim_sta_violations(x))
                violations.push_back(v);
    // Taken down in reverse order of dependence: the authenticator uses the AP, the AP uses the
    // session, and the stations live on the road's air, so they go before the road does.
    nwifi_ap_rsn_close(&rsn);
    if (opened)
        nwifi_ap_close(&ap);
    nwifi_session_close(&s.os);
    for (sim_sta *x : st)
        sim_sta_destroy(x);
    wyn_road_down(&s.road);
    return wyn_job_end("soft AP", "station", violations, capture, pcapAir, ok);
}
