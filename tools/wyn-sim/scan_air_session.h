// The air a scan runs on, as the end-to-end scan tests and wyn-sim's scan
// section drive it: beside the road session's access point (the home
// network), scripted access points on other channels and bands (a WPA2
// network, a mixed WPA/WPA2 one on HT40, two on 5 GHz, a hidden one, a P2P
// group owner and a hotspot), beacons leaking onto neighbouring 2.4 GHz
// channels; a scan requested through the vap's scan calls with every
// scanner event recorded; and the scan table read back as plain rows.
#pragma once
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "platform/control.h"
#include "sim/sim_air.h"
#include "sim/sim_chip.h"
#include "sim/sim_target_chan.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

// One scripted access point of the scan air.
struct wyn_scan_ap {
    sim_ap_config cfg;
    sim_ap *ap = nullptr;
    const char *security = "open"; // as a scan table should show it
};

// The home network the road session's access point gets: open, HT20, channel 6.
inline void wyn_scan_home_config(sim_ap_config *c)
{
    c->ssid = "home-open";
    c->channel = 6;
    c->width = SIM_AP_HT20;
    c->rssi = 40;
}

// The other access points (BSSIDs 02:00:00:aa:00:1x).
inline std::vector<wyn_scan_ap> wyn_scan_others()
{
    std::vector<wyn_scan_ap> v;
    auto add = [&](UCHAR n, const char *ssid, UCHAR ch, bool band5, sim_ap_width w, CHAR rssi, const char *sec) {
        wyn_scan_ap a;
        a.cfg.bssid[5] = n;
        a.cfg.ssid = ssid;
        a.cfg.channel = ch;
        a.cfg.band5 = band5;
        // 5 GHz has no DSSS/CCK rates: the OFDM set, 6, 12 and 24 Mb/s basic.
        if (band5)
            a.cfg.rates = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
        a.cfg.width = w;
        a.cfg.rssi = rssi;
        a.cfg.rsn = std::strstr(sec, "WPA2") != nullptr;
        a.cfg.wpa = std::strcmp(sec, "WPA/WPA2") == 0;
        a.security = sec;
        v.push_back(a);
        return &v.back();
    };
    add(0x11, "corner-wpa2", 1, false, SIM_AP_HT20, 35, "WPA2");
    add(0x12, "mixed-ht40", 11, false, SIM_AP_HT40_MINUS, 30, "WPA/WPA2");
    add(0x13, "five-ht40", 36, true, SIM_AP_HT40_PLUS, 45, "WPA2");
    add(0x14, "secret", 3, false, SIM_AP_HT20, 25, "WPA2")->cfg.hidden = true;
    add(0x15, "DIRECT-go", 44, true, SIM_AP_HT20, 38, "WPA2")->cfg.p2p = true;
    add(0x16, "hotspot", 9, false, SIM_AP_NO_HT, 28, "WPA2")->cfg.hotspot = true;
    return v;
}

// Creates and starts the others on the air; leakage on. A beacon heard on
// a neighbouring channel names its own: the device takes the channel from
// the beacon's DS or HT operation element (the channel-from-beacon setting).
inline void wyn_scan_air_up(ieee80211com *, sim_air *air, std::vector<wyn_scan_ap> *aps)
{
    sim_air_set_leak(air, true);
    for (wyn_scan_ap &a : *aps) {
        a.ap = sim_ap_create(air, a.cfg);
        sim_ap_start_beacons(a.ap);
    }
}

// Stops and destroys them (from a test or runner thread).
inline void wyn_scan_air_down(std::vector<wyn_scan_ap> *aps)
{
    for (wyn_scan_ap &a : *aps)
        if (a.ap) {
            sim_ap_stop_beacons(a.ap);
            sim_ap_destroy(a.ap);
            a.ap = nullptr;
        }
}

// ---- Scanner events ---------------------------------------------------------------------------
struct wyn_scan_event_rec {
    ULONG type;
    ULONG reason;
    UCHAR chan;          // IEEE number of the event's channel, 0 none
    ULONG scan_id;
    ULONGLONG at_us;
};

struct wyn_scan_events {
    std::mutex lock;
    std::vector<wyn_scan_event_rec> list;

    static void handler(ieee80211vap *, PVOID event, PVOID arg)
    {
        const auto *e = static_cast<const ieee80211_scan_event *>(event);
        auto *self = static_cast<wyn_scan_events *>(arg);
        if (!e)
            return;
        wyn_scan_event_rec r{e->type, e->reason, static_cast<UCHAR>(e->chan ? e->chan->chan_ieee : 0), e->scan_id,
                             plat_clock_now_us()};
        std::lock_guard<std::mutex> g(self->lock);
        self->list.push_back(r);
    }
    std::vector<wyn_scan_event_rec> take_all()
    {
        std::lock_guard<std::mutex> g(lock);
        return list;
    }
    // The completion of that scan, when it came (reason in *reason).
    bool completed(ULONG scanId, ULONG *reason = nullptr)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const wyn_scan_event_rec &r : list)
            if (r.type == IEEE80211_SCAN_COMPLETED && r.scan_id == scanId) {
                if (reason)
                    *reason = r.reason;
                return true;
            }
        return false;
    }
    size_t count(ULONG type, ULONG scanId)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const wyn_scan_event_rec &r : list)
            n += r.type == type && r.scan_id == scanId;
        return n;
    }
};

// Parameters as the vap's defaults give them for an active infrastructure
// scan (background while connected, else foreground) over every channel.
inline ieee80211_scan_params wyn_scan_params(ieee80211vap *vap, bool connected)
{
    ieee80211_scan_params p{};
    wlan_set_default_scan_parameters(vap, &p, 1, TRUE, FALSE, connected ? TRUE : FALSE, FALSE, 0, nullptr, 0);
    p.type = connected ? IEEE80211_SCAN_BACKGROUND : IEEE80211_SCAN_FOREGROUND;
    // Probe with the wildcard SSID, as the station port's scans do.
    p.flags |= IEEE80211_SCAN_ADD_BCAST_PROBE;
    return p;
}

// ---- The scan table as rows ---------------------------------------------------------------------
struct wyn_scan_row {
    UCHAR bssid[6];
    std::string ssid;    // empty: hidden
    UCHAR chan;
    int dbm;
    bool privacy, rsn, wpa, ht, p2p, hotspot;
    ULONG phymode;
    ULONG rank;
    UCHAR offset;        // secondary channel the HT operation advertises: 0 none, 1 above, 3 below
};

namespace wyn_scan_detail {
inline bool has_vendor(const UCHAR *ies, USHORT len, const UCHAR (&oui)[4])
{
    for (USHORT i = 0; ies && i + 2 <= len;) {
        const UCHAR id = ies[i], l = ies[i + 1];
        if (i + 2 + l > len)
            break;
        if (id == 221 && l >= 4 && std::memcmp(ies + i + 2, oui, 4) == 0)
            return true;
        i = static_cast<USHORT>(i + 2 + l);
    }
    return false;
}
inline int collect(PVOID arg, ieee80211_scan_entry *se)
{
    static const UCHAR kHotspot[4] = {0x50, 0x6F, 0x9A, 0x10};
    auto *rows = static_cast<std::vector<wyn_scan_row> *>(arg);
    wyn_scan_row r{};
    if (const UCHAR *b = ieee80211_scan_entry_bssid(se))
        std::memcpy(r.bssid, b, 6);
    UCHAR len = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &len);
    bool blank = true;
    for (UCHAR i = 0; ssid && i < len; ++i)
        blank = blank && ssid[i] == 0;
    if (ssid && !blank)
        r.ssid.assign(reinterpret_cast<const char *>(ssid), len);
    const ieee80211_channel *c = ieee80211_scan_entry_channel(se);
    r.chan = c ? c->chan_ieee : 0;
    r.dbm = static_cast<int>(ieee80211_scan_entry_rssi(se)) - 95;
    r.privacy = ieee80211_scan_entry_privacy(se) != 0;
    r.rsn = ieee80211_scan_entry_rsn(se) != nullptr;
    r.wpa = ieee80211_scan_entry_wpa(se) != nullptr;
    r.ht = ieee80211_scan_entry_htcap(se) != nullptr;
    r.p2p = ieee80211_scan_entry_is_p2p(se) != 0;
    USHORT ielen = 0;
    const UCHAR *ies = ieee80211_scan_entry_ie_data(se, &ielen);
    r.hotspot = has_vendor(ies, ielen, kHotspot);
    r.phymode = ieee80211_scan_entry_phymode(se);
    // The whole element: id, length, primary channel, then the first information byte.
    if (const UCHAR *op = ieee80211_scan_entry_htinfo(se); op && op[1] >= 2)
        r.offset = op[3] & 0x3;
    r.rank = ieee80211_scan_entry_rank(se);
    rows->push_back(r);
    return 0;
}
} // namespace wyn_scan_detail

inline std::vector<wyn_scan_row> wyn_scan_table_rows(ieee80211vap *vap)
{
    std::vector<wyn_scan_row> rows;
    wlan_scan_table_iterate(vap, wyn_scan_detail::collect, &rows);
    return rows;
}

inline const wyn_scan_row *wyn_scan_find(const std::vector<wyn_scan_row> &rows, const UCHAR bssid[6])
{
    for (const wyn_scan_row &r : rows)
        if (std::memcmp(r.bssid, bssid, 6) == 0)
            return &r;
    return nullptr;
}

inline std::string wyn_scan_security(const wyn_scan_row &r)
{
    if (r.rsn && r.wpa)
        return "WPA/WPA2";
    if (r.rsn)
        return "WPA2";
    if (r.wpa)
        return "WPA";
    return r.privacy ? "WEP" : "open";
}

inline const char *wyn_scan_phymode_name(ULONG m)
{
    static const char *const names[] = {"auto",     "11a",           "11b",           "11g",
                                        "fh",       "turbo-a",       "turbo-g",       "11na-ht20",
                                        "11ng-ht20", "11na-ht40+",   "11na-ht40-",    "11ng-ht40+",
                                        "11ng-ht40-", "11ng-ht40",   "11na-ht40"};
    return m < sizeof names / sizeof names[0] ? names[m] : "?";
}

// The frequencies the chip was tuned to from `from` on, as channel numbers.
inline UCHAR wyn_scan_chan_of(USHORT mhz)
{
    if (mhz == 2484)
        return 14;
    if (mhz >= 2412 && mhz < 2484)
        return static_cast<UCHAR>((mhz - 2407) / 5);
    if (mhz >= 5000 && mhz < 6000)
        return static_cast<UCHAR>((mhz - 5000) / 5);
    return 0;
}
