// What a user of the adapter does, through the operating system's native
// 802.11 session on the registered miniport: the adapter brought up on the
// simulated adapter and air (after DriverEntry, so the session finds the
// miniport's handlers in its registration), scans, the BSS list, a
// connection to an open or a WPA2-PSK network with the supplicant's
// handshake, data both ways, roaming and disconnection. Shared by wyn-sim's
// main job and the end-to-end tests.
//
//   wyn_sta_os s;
//   s.road.apcfg = ...;                     // the first access point
//   if (wyn_sta_os_up(&s, &handleTag)) { ... wyn_sta_os_connect(&s, ...) ... }
//   wyn_sta_os_down(&s);                    // always
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "platform/control.h"
#include "platform/control_config.h"
#include "platform/control_ndis_records.h"
#include "platform/nwifi_session.h"
#include "platform/supplicant.h"
#include "sim/sim_ap.h"
#include "tools/wyn-sim/road_session.h"

struct wyn_sta_os {
    wyn_road_session road;
    nwifi_session os;
    supp_session supp;
    std::string passphrase;         // empty: an open network
    std::string ssid;
    std::vector<nwifi_indication> seen;  // every station indication the session consumed, in order
    UCHAR pmk[SUPP_PMK_LEN] = {};   // from the passphrase, before the access point's handshake starts
};

// The adapter up, the first access point beaconing, the session open on the
// station port. DriverEntry must have registered the miniport.
inline bool wyn_sta_os_up(wyn_sta_os *s, NDIS_HANDLE handle, std::FILE *capture = nullptr)
{
    s->ssid = s->road.apcfg.ssid;
    plat_config_set_int("periodicScanEnable", 1);
    if (!wyn_road_bring_up(&s->road, handle, capture))
        return false;
    sim_air_set_logging(s->road.air, true);
    // The adapter hears a peer only on the channel it is tuned to.
    sim_air_follow_chip(s->road.air, s->road.chip);
    wyn_road_beacons(&s->road, true);
    if (nwifi_session_open(&s->os, s->road.port->PortNumber) != NDIS_STATUS_SUCCESS)
        return false;
    // A scan of every channel takes tens of seconds of the platform clock.
    s->os.guard_ms = 600000;
    return true;
}

// The session closed (its sends reaped), then the road taken down.
inline void wyn_sta_os_down(wyn_sta_os *s)
{
    nwifi_session_close(&s->os);
    wyn_road_down(&s->road);
}

// What the operating system sets before a connection: the SSID, the BSS
// type, and the algorithms of the network (RSNA-PSK with CCMP, or open).
inline NDIS_STATUS wyn_sta_os_profile(wyn_sta_os *s)
{
    
    const bool psk = !s->passphrase.empty();
    NDIS_STATUS st =
        nwifi_set_desired_ssid(&s->os, reinterpret_cast<const UCHAR *>(s->ssid.data()), ULONG(s->ssid.size()));
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_bss_type(&s->os, nwifi::dot11_BSS_type_infrastructure);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_auth_algorithm(&s->os, psk ? nwifi::DOT11_AUTH_ALGO_RSNA_PSK : nwifi::DOT11_AUTH_ALGO_80211_OPEN);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_unicast_cipher(&s->os, psk ? nwifi::DOT11_CIPHER_ALGO_CCMP : nwifi::DOT11_CIPHER_ALGO_NONE);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_multicast_cipher(&s->os, psk ? nwifi::DOT11_CIPHER_ALGO_CCMP : nwifi::DOT11_CIPHER_ALGO_NONE);
    // Unencrypted frames are excluded on a protected network, except EAPOL
    // (ether type in network order) while no key-mapping key is there:
    // exemption "on key-mapping key unavailable" (2), both packet kinds (3).
    constexpr NDIS_OID kExcludeUnencrypted = 0x0E010182;
    constexpr NDIS_OID kPrivacyExemptionList = 0x0E010184;
    if (st == NDIS_STATUS_SUCCESS) {
        std::vector<UCHAR> b{UCHAR(psk ? 1 : 0)};
        st = nwifi_oid(&s->os, NdisRequestSetInformation, kExcludeUnencrypted, &b);
    }
    if (st == NDIS_STATUS_SUCCESS) {
        std::vector<UCHAR> b = {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x8E, 2, 0, 3, 0, 0, 0};
        st = nwifi_oid(&s->os, NdisRequestSetInformation, kPrivacyExemptionList, &b);
    }
    return st;
}

// The four-way handshake with the access point of this association
// completion (the supplicant fed the EAPOL frames the miniport indicates).
inline supp_result wyn_sta_os_handshake(wyn_sta_os *s, const nwifi_assoc_completion &a)
{
    std::vector<UCHAR> own, ap;
    if (!nwifi_rsn_elements(a, &own, &ap))
        return SUPP_ERR_RSNE;
    supp_start(&s->supp, s->pmk, a.mac, s->os.own_mac, own, ap);
    nwifi_supplicant_attach(&s->os, &s->supp);
    return nwifi_supplicant_pump(&s->os, &s->supp);
}

// The connect request and its indications; on a protected network the
// handshake follows a successful connection. *connection: the connection
// completion's status; *handshake: the supplicant's end (SUPP_DONE), or
// SUPP_SENT when none ran.
inline NDIS_STATUS wyn_sta_os_connect(wyn_sta_os *s, nwifi_assoc_completion *assoc, ULONG *connection,
                                      supp_result *handshake)
{
    *handshake = SUPP_SENT;
    // The key from the passphrase takes thousands of hashes: done before
    // the access point's handshake starts its time-outs.
    if (!s->passphrase.empty() &&
        !supp_psk_from_passphrase(s->passphrase.c_str(), reinterpret_cast<const UCHAR *>(s->ssid.data()),
                                  s->ssid.size(), s->pmk)) {
        *handshake = SUPP_ERR_FORMAT;
        return NDIS_STATUS_INVALID_DATA;
    }
    NDIS_STATUS st = nwifi_connect(&s->os, assoc, connection);
    if (st != NDIS_STATUS_SUCCESS || *connection != 0 || s->passphrase.empty())
        return st;
    *handshake = wyn_sta_os_handshake(s, *assoc);
    return st;
}

// The frame's number in an echoed data frame (after the LLC/SNAP header).
inline bool wyn_sta_os_frame_number(const nwifi_frame &f, ULONG *n)
{
    const size_t h = nwifi_data_header_length(f.bytes);
    if (!h || f.bytes.size() < h + 8 + 4)
        return false;
    const UCHAR *p = f.bytes.data() + h + 8;
    *n = ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3];
    return true;
}

// Sends `count` numbered frames to the access point (which echoes each one)
// with at most `window` unanswered, and takes the echoes; how many came
// back in *echoed.
inline bool wyn_sta_os_traffic(wyn_sta_os *s, ULONG count, ULONG window, ULONG *echoed)
{
    static const UCHAR kDa[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    *echoed = 0;
    ULONG sent = 0;
    while (*echoed < count) {
        while (sent < count && sent - *echoed < window) {
            UCHAR body[64];
            for (size_t i = 0; i < sizeof body; ++i)
                body[i] = UCHAR(i + sent);
            body[0] = UCHAR(sent >> 24);
            body[1] = UCHAR(sent >> 16);
            body[2] = UCHAR(sent >> 8);
            body[3] = UCHAR(sent);
            if (nwifi_send_data(&s->os, kDa, 0x0800, body, sizeof body) != NDIS_STATUS_SUCCESS)
                return false;
            ++sent;
            nwifi_reap_sends(&s->os);
        }
        // Half the window's echoes are taken at once (all that are out near
        // the end): the OS wakes once for them, and refills the window in
        // one go, rather than at each echo.
        const ULONG batch = std::max<ULONG>(1, std::min(sent - *echoed, window / 2));
        if (!nwifi_wait_received(&s->os, batch))
            return false;
        for (ULONG k = 0; k < batch; ++k) {
            nwifi_frame f;
            if (!nwifi_receive_data(&s->os, &f))
                return false;
            ULONG n = 0;
            if (wyn_sta_os_frame_number(f, &n))
                ++*echoed;
        }
    }
    return true;
}

// The access point's temporal key is in the adapter's key cache under its
// address.
inline bool wyn_sta_os_key_cached(wyn_sta_os *s, const UCHAR peer[6], const UCHAR tk[16])
{
    for (ULONG i = 0; i < 128; ++i) {
        sim_keycache_entry e = sim_chip_keycache(s->road.chip, i);
        if (e.valid && std::memcmp(e.mac, peer, 6) == 0 && e.key_len == 16 && std::memcmp(e.key, tk, 16) == 0)
            return true;
    }
    return false;
}

// Protected data frames on the air from the station to `bssid` and back.
struct wyn_sta_os_air_counts {
    ULONG protected_up = 0, clear_up = 0, protected_down = 0, clear_down = 0, eapol = 0;
};
inline wyn_sta_os_air_counts wyn_sta_os_air(wyn_sta_os *s, const UCHAR bssid[6])
{
    wyn_sta_os_air_counts c;
    for (const sim_air_frame &f : sim_air_frames(s->road.air)) {
        const std::vector<UCHAR> &b = f.bytes;
        if (b.size() < 24 || (b[0] & 0x0C) != 0x08 || (b[0] & 0x40))
            continue; // data frames with a body only
        const bool up = f.sender == -1 && std::memcmp(&b[4], bssid, 6) == 0;
        const bool down = f.sender != -1 && std::memcmp(&b[10], bssid, 6) == 0 &&
                          std::memcmp(&b[4], s->os.own_mac, 6) == 0;
        if (!up && !down)
            continue;
        const bool prot = b[1] & 0x40;
        size_t h = (b[0] & 0x80) ? 26 : 24;
        if (!prot && b.size() >= h + 8 && b[h + 6] == 0x88 && b[h + 7] == 0x8E) {
            ++c.eapol;
            continue;
        }
        if (up)
            ++(prot ? c.protected_up : c.clear_up);
        else
            ++(prot ? c.protected_down : c.clear_down);
    }
    return c;
}
