// The AP-list configuration and the candidate list built from the scan table.
#include "umac/scan/ieee80211_aplist.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_ie.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include <cstring>

namespace {
// Picks the access points a vap may join and orders them best first. A walk takes references on
// scan-table entries in batches, then filters each one against its age and failure history and
// against the vap's SSID, address, mode, rate and security settings. Entries that pass can be
// scored from signal strength and channel load, and they stay referenced in the vap's candidate
// list until it is freed. A free therefore has to come between two builds that find anything. The
// search for a single access point uses the same walk, but takes the first match and does no
// scoring.
const UCHAR APLIST_BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG APLIST_DEFAULT_RSSI_OFFSET = 6;
constexpr ULONG APLIST_DEFAULT_BAD_AP_HOLD_MS = 6000;
constexpr ULONG APLIST_MAX_ASSOC_COST = 10;
constexpr int APLIST_CCX_SLOT_CANDIDATE_FILTER = 4;
// Returning 0 refuses the entry. currentRssi is the RSSI of the access point passed as current, or
// 0 when there is none.
typedef int (*aplist_ccx_filter_fn)(PVOID arg, ieee80211_scan_entry *se, ULONG currentRssi);

// Gives null for a null vap as well as for one without a configuration, so the callers need only
// one test for both.
ieee80211_aplist_config *aplist_cfg(ieee80211vap *vap)
{
    return vap ? static_cast<ieee80211_aplist_config *>(ieee80211_vap_get_aplist_config(vap)) : nullptr;
}
ieee80211_candidate_aplist *aplist_candidates(ieee80211vap *vap)
{
    return vap ? static_cast<ieee80211_candidate_aplist *>(ieee80211_vap_get_candidate_list(vap)) : nullptr;
}

// ---- Ranking curves ----
const ieee80211_candidate_point APLIST_HYSTERESIS[] = {{35, 7}, {25, 5}, {15, 3}, {10, 2}, {5, 2}};
// Thresholds must fall strictly from point to point: the interpolation takes the first segment
// that reaches the input and divides by the gap between its two thresholds. Inputs beyond either
// end get that end's value.
const ieee80211_candidate_point APLIST_CURVE_A[] = {{100, 30600}, {21, 30500}, {20, 28500}, {15, 23700}, {11, 17700},
                                                    {8, 14100},   {6, 10100},  {4, 7800},   {3, 5400},   {1, 0}};
const ieee80211_candidate_point APLIST_CURVE_B[] = {{100, 6500}, {7, 6400}, {4, 4300}, {3, 1800}, {2, 900}, {0, 1}};
// From threshold 4 down the points are those of curve B, so a weak signal scores the same on both,
// while a strong one climbs far higher here.
const ieee80211_candidate_point APLIST_CURVE_C[] = {{100, 28000}, {21, 27450}, {20, 25650}, {15, 21330},
                                                    {11, 15930},  {8, 12690},  {7, 9090},   {6, 6400},
                                                    {4, 4300},    {3, 1800},   {2, 900},    {0, 1}};
const ieee80211_candidate_point APLIST_CURVE_D[] = {{100, 55000}, {21, 54800}, {20, 51500}, {15, 43600}, {11, 33200},
                                                    {8, 26800},   {7, 19400},  {6, 15100},  {4, 10600},  {2, 0}};
// From 21 down to 4 each value is nine tenths of curve D's, such as 46350 against 51500 at 20. At
// equal signal strength the modes on D therefore win until both curves reach 0.
const ieee80211_candidate_point APLIST_CURVE_E[] = {{100, 50000}, {21, 49320}, {20, 46350}, {15, 39240}, {11, 29880},
                                                    {8, 24120},   {7, 17460},  {6, 13590},  {4, 9540},   {2, 0}};
// The thresholds go below zero because the adjusted signal can. With a current AP given, another
// AP at RSSI 3 loses the offset of 6 and a hysteresis of 2, which gives -5 and a score of 880.
const ieee80211_candidate_point APLIST_CURVE_F[] = {{100, 6100}, {6, 6000}, {4, 5000},  {3, 4000},  {0, 2770},
                                                    {-3, 1820},  {-5, 880}, {-8, 390},  {-9, 160},  {-12, 2}};

struct aplist_curve {
    const ieee80211_candidate_point *points;
    ULONG n;
};
// The count comes from sizeof, so c has to be a real array; a pointer would give a wrong count
// without an error.
#define APLIST_CURVE(c) {c, sizeof(c) / sizeof(c[0])}
// A, B, C, D, E, F, then the copies of A and C the turbo modes use.
const aplist_curve APLIST_CURVES[8] = {APLIST_CURVE(APLIST_CURVE_A), APLIST_CURVE(APLIST_CURVE_B),
                                       APLIST_CURVE(APLIST_CURVE_C), APLIST_CURVE(APLIST_CURVE_D),
                                       APLIST_CURVE(APLIST_CURVE_E), APLIST_CURVE(APLIST_CURVE_F),
                                       APLIST_CURVE(APLIST_CURVE_A), APLIST_CURVE(APLIST_CURVE_C)};
#undef APLIST_CURVE
// Curve of each phy mode, -1 none: auto has no rate of its own; 11a OFDM;
// 11b DSSS; 11g OFDM with the DSSS tail; FH the low-rate long-reach shape;
// 108a/108g the copies; HT20/HT40 on 5 GHz and on 2.4 GHz.
const signed char APLIST_MODE_CURVE[13] = {-1, 0, 1, 2, 5, 6, 7, 3, 4, 3, 3, 4, 4};

// Null means the mode can't be scored: it is either past the end of the table or marked -1. The
// table has one byte per mode, so its sizeof is also its number of modes.
const aplist_curve *aplist_curve_of(ULONG mode)
{
    if (mode >= sizeof(APLIST_MODE_CURVE) || APLIST_MODE_CURVE[mode] < 0)
        return nullptr;
    return &APLIST_CURVES[static_cast<int>(APLIST_MODE_CURVE[mode])];
}

// The BSS Load element (id first) or null; no accessor reads it elsewhere.
const UCHAR *aplist_entry_bssload(const ieee80211_scan_entry *se) { return se->se_bssload; }

bool aplist_addr_eq(const UCHAR *a, const UCHAR *b) { return std::memcmp(a, b, 6) == 0; }
} // namespace

// ---- AP-list configuration ----------------------------------------------------------------------
int ieee80211_aplist_config_attach(PVOID *config, PVOID osdev)
{
    if (*config)
        return IEEE80211_E_ALREADY;
    auto *cfg = static_cast<ieee80211_aplist_config *>(OS_MEM_ALLOC(osdev, sizeof(ieee80211_aplist_config), 0));
    if (!cfg)
        return IEEE80211_E_NOMEM;
    // The defaults set below cover only some of the fields. The exclusion list and the ignore-all
    // switch rely on this clearing to start out empty and off.
    std::memset(cfg, 0, sizeof(*cfg));
    // The defaults are in place before the slot is filled, so whoever finds the pointer there
    // finds a usable configuration.
    ieee80211_aplist_config_init(cfg);
    *config = cfg;
    return 0;
}

// Also frees the hotspot block the device hands it: a plain free of whatever
// the slot holds.
int ieee80211_aplist_config_detach(PVOID *config)
{
    if (!*config)
        return IEEE80211_E_ALREADY;
    OS_MEM_FREE(*config);
    *config = nullptr;
    return 0;
}

// Can be run again on a live configuration, but then resets only the fields written here. Excluded
// addresses and the ignore-all switch keep their values.
void ieee80211_aplist_config_init(PVOID config)
{
    auto *cfg = static_cast<ieee80211_aplist_config *>(config);
    if (!cfg)
        return;
    std::memset(cfg->des_bssid_list, 0, sizeof(cfg->des_bssid_list));
    // The broadcast address in the list and accept_any_bssid say the same thing twice: the filter
    // tests the flag, while the getters report the list.
    std::memcpy(cfg->des_bssid_list[0], APLIST_BROADCAST, 6);
    cfg->des_nbssid = 1;
    cfg->accept_any_bssid = 1;
    cfg->des_bss_type = IEEE80211_APLIST_BSSTYPE_INFRA;
    cfg->rssi_offset = APLIST_DEFAULT_RSSI_OFFSET;
    cfg->bad_ap_timeout = APLIST_DEFAULT_BAD_AP_HOLD_MS;
}

int ieee80211_aplist_set_desired_bssid_list(ieee80211_aplist_config *cfg, ULONG count, const UCHAR *bssids)
{
    // A null pointer is accepted when count is 0. All checks come before the first write, so a
    // refused call leaves the old list intact.
    if (!cfg || count > IEEE80211_DES_BSSID_MAX || (count && !bssids))
        return IEEE80211_APLIST_E_RANGE;
    // Set again only if one of the new addresses is broadcast. A list of one ordinary address and
    // broadcast therefore accepts any BSSID, while a count of 0 leaves nothing that the filter
    // would match.
    cfg->accept_any_bssid = 0;
    for (ULONG i = 0; i < count; ++i) {
        std::memcpy(cfg->des_bssid_list[i], bssids + 6 * i, 6);
        if (aplist_addr_eq(cfg->des_bssid_list[i], APLIST_BROADCAST))
            cfg->accept_any_bssid = 1;
    }
    cfg->des_nbssid = count;
    return 0;
}

int ieee80211_aplist_get_desired_bssid_count(ieee80211_aplist_config *cfg)
{
    return cfg ? static_cast<int>(cfg->des_nbssid) : 0;
}

// A negative index is refused, not used to reach before the list.
int ieee80211_aplist_get_desired_bssid(ieee80211_aplist_config *cfg, int index, UCHAR **bssid)
{
    if (!cfg || index < 0 || static_cast<ULONG>(index) >= cfg->des_nbssid)
        return IEEE80211_APLIST_E_RANGE;
    *bssid = cfg->des_bssid_list[index];
    return 0;
}

// Copies des_nbssid addresses without knowing the size of the caller's array, which needs room for
// IEEE80211_DES_BSSID_MAX of them unless the count was read first.
int ieee80211_aplist_get_desired_bssid_list(ieee80211_aplist_config *cfg, UCHAR (*bssids)[6])
{
    if (!cfg)
        return 0;
    if (cfg->des_nbssid)
        std::memcpy(bssids, cfg->des_bssid_list, 6 * cfg->des_nbssid);
    return static_cast<int>(cfg->des_nbssid);
}

// A vap without a configuration has the defaults: any BSSID.
int ieee80211_aplist_get_accept_any_bssid(ieee80211_aplist_config *cfg) { return cfg ? static_cast<int>(cfg->accept_any_bssid) : 1; }

int ieee80211_aplist_set_desired_bsstype(ieee80211_aplist_config *cfg, ULONG type)
{
    if (!cfg)
        return IEEE80211_E_INVAL;
    cfg->des_bss_type = type;
    return 0;
}

int ieee80211_aplist_set_exc_macaddress_list(ieee80211_aplist_config *cfg, ULONG count, const UCHAR *addresses)
{
    if (!cfg || count > IEEE80211_EXC_MACADDRESS_MAX || (count && !addresses))
        return IEEE80211_APLIST_E_RANGE;
    if (count)
        std::memcpy(cfg->exc_macaddress, addresses, 6 * count);
    cfg->exc_macaddress_count = count;
    return 0;
}

int ieee80211_aplist_get_exc_macaddress_list(ieee80211_aplist_config *cfg, UCHAR (*addresses)[6])
{
    if (!cfg)
        return 0;
    if (cfg->exc_macaddress_count)
        std::memcpy(addresses, cfg->exc_macaddress, 6 * cfg->exc_macaddress_count);
    return static_cast<int>(cfg->exc_macaddress_count);
}

// Hands out a pointer into the configuration, not a copy: a later set call changes what it points
// to, and detaching the configuration frees it.
int ieee80211_aplist_get_exc_macaddress(ieee80211_aplist_config *cfg, int index, UCHAR **address)
{
    if (!cfg || index < 0 || index >= static_cast<int>(cfg->exc_macaddress_count))
        return IEEE80211_APLIST_E_RANGE;
    *address = cfg->exc_macaddress[index];
    return 0;
}

int ieee80211_aplist_set_ignore_all_macaddress(ieee80211_aplist_config *cfg, ULONG value)
{
    if (!cfg)
        return IEEE80211_E_INVAL;
    cfg->ignore_all_macaddress = value;
    return 0;
}

// This and the other wlan_ calls for the configuration only look it up from the vap. A null vap
// ends as a null configuration, which the inner function turns into its own error or default.
int wlan_aplist_set_desired_bssid_list(ieee80211vap *vap, ULONG count, const UCHAR *bssids)
{
    return ieee80211_aplist_set_desired_bssid_list(aplist_cfg(vap), count, bssids);
}
int wlan_aplist_get_desired_bssid_count(ieee80211vap *vap) { return ieee80211_aplist_get_desired_bssid_count(aplist_cfg(vap)); }
int wlan_aplist_get_desired_bssid(ieee80211vap *vap, int index, UCHAR **bssid)
{
    return ieee80211_aplist_get_desired_bssid(aplist_cfg(vap), index, bssid);
}
int wlan_aplist_get_desired_bssid_list(ieee80211vap *vap, UCHAR (*bssids)[6])
{
    return ieee80211_aplist_get_desired_bssid_list(aplist_cfg(vap), bssids);
}
int wlan_aplist_set_desired_bsstype(ieee80211vap *vap, ULONG type) { return ieee80211_aplist_set_desired_bsstype(aplist_cfg(vap), type); }
int wlan_aplist_set_exc_macaddress_list(ieee80211vap *vap, ULONG count, const UCHAR *addresses)
{
    return ieee80211_aplist_set_exc_macaddress_list(aplist_cfg(vap), count, addresses);
}
int wlan_aplist_get_exc_macaddress_count(ieee80211vap *vap)
{
    ieee80211_aplist_config *cfg = aplist_cfg(vap);
    return cfg ? static_cast<int>(cfg->exc_macaddress_count) : 0;
}
int wlan_aplist_get_exc_macaddress_list(ieee80211vap *vap, UCHAR (*addresses)[6])
{
    return ieee80211_aplist_get_exc_macaddress_list(aplist_cfg(vap), addresses);
}
int wlan_aplist_set_ignore_all_macaddress(ieee80211vap *vap, ULONG value)
{
    return ieee80211_aplist_set_ignore_all_macaddress(aplist_cfg(vap), value);
}

// ---- Filter -------------------------------------------------------------------------------------
int ieee80211_candidate_ssid_bssid_match(ieee80211vap *vap, ieee80211_aplist_config *cfg, const UCHAR *ssid,
                                         UCHAR ssidLen, const UCHAR *macaddr, const UCHAR *bssid)
{
    ieee80211_ssid *want = nullptr;
    // A desired SSID of length 0, or none at all, lets every SSID through. Otherwise the length
    // has to match as well as the bytes, so "net" does not match "net2".
    if (wlan_get_desired_ssid(vap, 0, &want) == 0 && want && want->len != 0) {
        if (want->len != ssidLen || (ssidLen && std::memcmp(want->ssid, ssid, ssidLen) != 0))
            return 0;
    }
    if (cfg->ignore_all_macaddress)
        return 0;
    // Exclusion is tested before any acceptance, so an excluded address is refused even if its
    // BSSID is on the desired list. It compares the entry's MAC address, while the desired list
    // compares the BSSID.
    for (ULONG i = 0; i < cfg->exc_macaddress_count && i < IEEE80211_EXC_MACADDRESS_MAX; ++i)
        if (aplist_addr_eq(macaddr, cfg->exc_macaddress[i]))
            return 0;
    if (cfg->accept_any_bssid)
        return 1;
    for (ULONG i = 0; i < cfg->des_nbssid && i < IEEE80211_DES_BSSID_MAX; ++i)
        if (aplist_addr_eq(bssid, cfg->des_bssid_list[i]))
            return 1;
    return 0;
}

namespace {
// The RSN, WPA and WAPI parsers share this signature, which lets one helper run whichever the
// authentication mode needs. They return 0 on success.
typedef int (*aplist_parse_fn)(ieee80211vap *vap, const UCHAR *ie, ieee80211_rsn_info *rsn);

// -1 when no match could be made (no element or a parse error), else the
// match result.
int aplist_parse_and_match(ieee80211vap *vap, const UCHAR *ie, aplist_parse_fn parse)
{
    if (!ie)
        return -1;
    ieee80211_rsn_info info{};
    if (parse(vap, ie, &info) != 0)
        return -1;
    return ieee80211_match_rsn_info(vap, &info) ? 1 : 0;
}
} // namespace

int ieee80211_candidate_security_match(ieee80211vap *vap, int privacy, const UCHAR *rsn, const UCHAR *second)
{
    // With WPS enabled, neither the privacy bit nor the security elements are looked at.
    if (vap->vap_wps_enabled)
        return 1;
    // Privacy as the security settings mark it in the vap's flag word (the
    // cipher calls set it).
    const bool vapPrivacy = (vap->vap_ic_flags & IEEE80211_F_PRIVACY) != 0;
    if (!vapPrivacy) {
        if (privacy)
            return 0;
    } else if (!privacy) {
        // The vap uses privacy but the AP does not announce it. That passes only when WEP is among
        // the unicast ciphers and parameter 31 reads 0.
        const bool wep = (vap->vap_rsn.ucastciphers & (1u << IEEE80211_CIPHER_WEP)) != 0;
        if (!wep || wlan_get_param(vap, 31))
            return 0;
    }
    // The modes are tried in a fixed order, WAPI, RSN, WPA, then CCKM, and the first one set
    // decides the result. With none of them set, the privacy test above was the whole check.
    const ULONG modes = vap->vap_rsn.authmodes;
    if (modes & IEEE80211_AUTHMODE_WAPI)
        return aplist_parse_and_match(vap, second, ieee80211_parse_wapi) > 0;
    if (modes & IEEE80211_AUTHMODE_RSN)
        return aplist_parse_and_match(vap, rsn, ieee80211_parse_rsn) > 0;
    if (modes & IEEE80211_AUTHMODE_WPA)
        return aplist_parse_and_match(vap, second, ieee80211_parse_wpa) > 0;
    if (modes & IEEE80211_AUTHMODE_CCKM) {
        int last = aplist_parse_and_match(vap, rsn, ieee80211_parse_rsn);
        // CCKM can run over either element, so the WPA element gets a try when the RSN one is
        // absent, unreadable or doesn't match. If the WPA element can't be parsed either, the RSN
        // result stands.
        if (last <= 0) {
            int again = aplist_parse_and_match(vap, second, ieee80211_parse_wpa);
            if (again >= 0)
                last = again;
        }
        return last > 0;
    }
    return 1;
}

// Returns 1 only if every test passes. It also writes to the entry: an expired bad-AP mark is
// cleared on the way, and with rank set, an entry that passes gets a new score.
int ieee80211_candidate_filter(ieee80211_scan_entry *se, ieee80211vap *vap, ULONG maxAgeMs, BOOLEAN checkCost,
                               BOOLEAN rank, ieee80211_scan_entry *current)
{
    ieee80211_aplist_config *cfg = aplist_cfg(vap);
    if (!cfg)
        return 0;
    if (ieee80211_scan_entry_age(se) >= maxAgeMs)
        return 0;
    // A cost of exactly 10 still passes, and the test applies only when the caller asks for it.
    if (checkCost && ieee80211_scan_entry_assoc_cost(se) > APLIST_MAX_ASSOC_COST)
        return 0;
    if (ieee80211_scan_entry_refcount(se) < 1)
        return 0;
    if (ieee80211_scan_entry_bad_ap_flags(se) & 1) {
        const ULONGLONG now = OS_GET_UPTIME_MS();
        // The mark holds up to and including bad_ap_timeout: with the default, 6000 ms after it
        // was set the entry is still refused, and at 6001 ms the mark is cleared and the entry
        // goes on to the remaining tests.
        if (now - ieee80211_scan_entry_bad_ap_time(se) <= cfg->bad_ap_timeout)
            return 0;
        ieee80211_scan_entry_set_bad_ap_time(se, 0);
        ieee80211_scan_entry_set_bad_ap_flags(se, 0);
    }
    if (ieee80211_scan_entry_has_penalty(se))
        return 0;
    const bool ess = ieee80211_scan_entry_is_ess(se) != 0;
    // Any type other than these two accepts infrastructure and ad hoc entries alike.
    if ((cfg->des_bss_type == IEEE80211_APLIST_BSSTYPE_INFRA && !ess) ||
        (cfg->des_bss_type == IEEE80211_APLIST_BSSTYPE_IBSS && ess))
        return 0;
    UCHAR ssidLen = 0;
    const UCHAR *ssid = ieee80211_scan_entry_ssid(se, &ssidLen);
    if (!ssid || ssidLen == 0)
        return 0;
    if (!ieee80211_candidate_ssid_bssid_match(vap, cfg, ssid, ssidLen, ieee80211_scan_entry_macaddr(se),
                                              ieee80211_scan_entry_bssid(se)))
        return 0;
    ieee80211_channel *chan = ieee80211_scan_entry_channel(se);
    if (!chan)
        return 0;
    const ULONG mode = ieee80211_chan2mode(chan);
    const USHORT mask = vap->vap_des_modes;
    // Bit 0 of the mask accepts any mode. The HT modes also pass on the bit of the older mode in
    // their band: 8, 11 and 12 on bit 3, and 7, 9 and 10 on bit 1. The test against 16 keeps the
    // shift within the mask's width.
    const bool modeOk = (mask & 1) || (mode < 16 && (mask & (1u << mode))) ||
                        ((mode == 8 || mode == 11 || mode == 12) && (mask & (1u << 3))) ||
                        ((mode == 7 || mode == 9 || mode == 10) && (mask & (1u << 1)));
    if (!modeOk)
        return 0;
    ieee80211_rateset rs{};
    // Both rate elements are joined into one set before the basic-rate check, since an AP may
    // spread its rates over the two. Byte 1 of an element is its length, and rates beyond
    // IEEE80211_RATE_MAXSIZE are dropped.
    for (const UCHAR *ie : {ieee80211_scan_entry_rates(se), ieee80211_scan_entry_xrates(se)}) {
        if (!ie)
            continue;
        for (UCHAR i = 0; i < ie[1] && rs.rs_nrates < IEEE80211_RATE_MAXSIZE; ++i)
            rs.rs_rates[rs.rs_nrates++] = ie[2 + i];
    }
    if (!ieee80211_check_basic_rates(vap, chan, &rs))
        return 0;
    const int privacy = ieee80211_scan_entry_privacy(se);
    const UCHAR *rsn = ieee80211_scan_entry_rsn(se);
    // The matcher has one parameter for both the WPA and the WAPI element, so it runs once with
    // each, and one success is enough.
    if (!ieee80211_candidate_security_match(vap, privacy, rsn, ieee80211_scan_entry_wpa(se)) &&
        !ieee80211_candidate_security_match(vap, privacy, rsn, ieee80211_scan_entry_wapi(se)))
        return 0;
    auto ccx = reinterpret_cast<aplist_ccx_filter_fn>(ieee80211_ccx_slot(vap, APLIST_CCX_SLOT_CANDIDATE_FILTER));
    if (ccx && !ccx(vap->vap_tsp_arg, se, current ? ieee80211_scan_entry_rssi(current) : 0))
        return 0;
    // Scoring comes last because it overwrites the entry's stored rank and load, which a refused
    // entry should keep.
    if (rank)
        ieee80211_candidate_rank(vap, se, current);
    return 1;
}

// ---- Ranking ------------------------------------------------------------------------------------
LONG ieee80211_candidate_interpolate(LONG a, const ieee80211_candidate_point *points, ULONG n)
{
    if (n == 0)
        return 0;
    if (a >= points[0].threshold)
        return points[0].value;
    for (ULONG i = 1; i < n; ++i) {
        const ieee80211_candidate_point &hi = points[i - 1], &lo = points[i];
        // Weights the two end values by closeness. On curve A an input of 18 lies between 20 and
        // 15, so the result is (3 * 28500 + 2 * 23700) / 5 = 26580.
        if (a >= lo.threshold)
            return ((a - lo.threshold) * hi.value + (hi.threshold - a) * lo.value) / (hi.threshold - lo.threshold);
    }
    return points[n - 1].value;
}

void ieee80211_candidate_rank(ieee80211vap *vap, ieee80211_scan_entry *se, ieee80211_scan_entry *current)
{
    ieee80211_aplist_config *cfg = aplist_cfg(vap);
    const LONG r = ieee80211_scan_entry_rssi(se);
    LONG h = 0, s = 0;
    // Hysteresis favours the AP in use, so that a slightly stronger one doesn't win at once. It
    // grows with the signal: 2 at RSSI 10, 6 at RSSI 30. Without a current AP both terms stay 0.
    if (current) {
        h = ieee80211_candidate_interpolate(r, APLIST_HYSTERESIS, sizeof(APLIST_HYSTERESIS) / sizeof(APLIST_HYSTERESIS[0]));
        s = (se == current) ? 1 : -1;
    }
    // At RSSI 30 with the default offset of 6, the current AP is scored at 30 - 6 + 6 = 30 and any
    // other at 30 - 6 - 6 = 18. On curve A that is 30511 against 26580.
    const LONG x = r - static_cast<LONG>(cfg ? cfg->rssi_offset : APLIST_DEFAULT_RSSI_OFFSET) + h * s;
    ieee80211_channel *chan = ieee80211_scan_entry_channel(se);
    const aplist_curve *curve = chan ? aplist_curve_of(ieee80211_chan2mode(chan)) : nullptr;
    // An entry without a channel or a curve keeps whatever rank and load it had before.
    if (!curve || curve->n == 0)
        return;
    LONG score = ieee80211_candidate_interpolate(x, curve->points, curve->n);
    // BSS Load: id, length, station count (2), channel utilisation (1), ...
    LONG load = 0;
    const UCHAR *bssload = aplist_entry_bssload(se);
    if (bssload && bssload[1] >= 3 && bssload[4] > 0) {
        // The current AP's utilisation is lowered by 60 and any other's raised by 60, so 100
        // becomes 40 or 160. An AP that sends no BSS Load element, or reports 0, keeps a load of
        // 0, the best value in a tie.
        load = static_cast<LONG>(bssload[4]) - 60 * s;
        if (load < 1)
            load = 0;
    }
    ieee80211_scan_entry_set_channel_load(se, static_cast<ULONG>(load));
    if (ieee80211_scan_entry_assoc_fail_flag(se)) {
        const ULONGLONG e = OS_GET_UPTIME_MS() - ieee80211_scan_entry_assoc_fail_time(se);
        // After a failed association the score starts at 0 and climbs back in a straight line over
        // 8192 ms: 2048 ms after the failure, 20000 counts as 5000. Once the time is up the flag
        // is cleared and the full score applies.
        if (e < 8192)
            score = static_cast<LONG>((static_cast<LONGLONG>(e) * score) >> 13);
        else
            ieee80211_scan_entry_set_assoc_fail_flag(se, 0);
    }
    ieee80211_scan_entry_set_rank(se, static_cast<ULONG>(score));
}

// Equal ranks go to the lower channel load: the load is the channel's busy
// share, and the current AP's is lowered by the same hysteresis that raises
// its score, so the lower value is the better one.
int ieee80211_candidate_compare(ieee80211_scan_entry *a, ieee80211_scan_entry *b)
{
    // A positive result means a is the better one. Ranks are stored unsigned and cast back, so
    // that the difference can go negative.
    const LONG ra = static_cast<LONG>(ieee80211_scan_entry_rank(a)), rb = static_cast<LONG>(ieee80211_scan_entry_rank(b));
    if (ra != rb)
        return ra - rb;
    return static_cast<LONG>(ieee80211_scan_entry_channel_load(b)) - static_cast<LONG>(ieee80211_scan_entry_channel_load(a));
}

void ieee80211_candidate_list_sort(ieee80211_candidate_aplist *list)
{
    // Orders best first by swapping any pair found the wrong way round. Comparing i + 1 with
    // count, not i with count - 1, keeps an empty list from wrapping to a huge bound.
    for (ULONG i = 0; i + 1 < list->count; ++i)
        for (ULONG j = i + 1; j < list->count; ++j)
            if (ieee80211_candidate_compare(list->entries[i], list->entries[j]) < 0) {
                ieee80211_scan_entry *t = list->entries[i];
                list->entries[i] = list->entries[j];
                list->entries[j] = t;
            }
}

// ---- Walking the table --------------------------------------------------------------------------
// The filter runs parsers, the rate check and the port's hook; none of them
// may run under the table's spin lock. The walk therefore only takes a
// reference on a batch of entries under the lock and filters them after it,
// resuming after the batch's last entry, which its reference keeps listed.
namespace {
constexpr ULONG APLIST_BATCH = 32;

// Lives for one pass over the table. n must be below APLIST_BATCH when the pass starts, which the
// walk ensures by clearing it each time.
struct aplist_batch {
    ieee80211_scan_entry *anchor; // resume after this entry; null: from the start
    bool pastAnchor;
    ieee80211_scan_entry *entries[APLIST_BATCH];
    ULONG n;
};

int aplist_collect(PVOID arg, ieee80211_scan_entry *se)
{
    auto *b = static_cast<aplist_batch *>(arg);
    // Skips everything up to and including the anchor, which the previous batch already handled.
    // If the anchor were no longer in the table, nothing would be collected and the walk would end
    // early.
    if (b->anchor && !b->pastAnchor) {
        b->pastAnchor = (se == b->anchor);
        return 0;
    }
    ieee80211_scan_entry_add_reference(se, __func__, __LINE__);
    b->entries[b->n++] = se;
    // The nonzero return stops the table iteration, which also keeps the next entry from being
    // written past the end of the array.
    return b->n == APLIST_BATCH ? 1 : 0;
}

// The request and the result of one walk. count goes up as entries pass, and the array holds one
// reference for each entry stored in it, which the owner of the array has to release.
struct aplist_walk {
    ieee80211vap *vap;
    BOOLEAN checkCost;
    BOOLEAN rank;
    ULONG maxAgeMs;
    ieee80211_scan_entry **array; // null: only count
    ULONG count;
    ULONG capacity;
    BOOLEAN stopWhenFull;
    ieee80211_scan_entry *current;
};

// Filters one referenced entry; keeps the reference when the entry goes into
// the array. 0x7FFFFFFB once full with stop-when-full.
int ieee80211_candidate_aplist_add_entry(aplist_walk *w, ieee80211_scan_entry *se)
{
    bool kept = false;
    if (ieee80211_candidate_filter(se, w->vap, w->maxAgeMs, w->checkCost, w->rank, w->current)) {
        if (w->array) {
            if (w->count < w->capacity) {
                w->array[w->count++] = se;
                kept = true;
            }
        } else {
            ++w->count;
        }
    }
    if (!kept)
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    // Signals the stop as soon as the last slot is filled, so no further entry is filtered for
    // nothing. An entry refused while the array is already full gives the same signal.
    return (w->stopWhenFull && w->count >= w->capacity) ? IEEE80211_APLIST_E_RANGE : 0;
}

// A table of 70 entries takes passes of 32, 32 and 6. One of 64 needs a third pass that collects
// nothing, because a full batch doesn't show whether more entries follow.
void aplist_walk_table(aplist_walk *w)
{
    ieee80211_scan_entry *anchor = nullptr;
    for (;;) {
        aplist_batch b{};
        b.anchor = anchor;
        wlan_scan_table_iterate(w->vap, aplist_collect, &b);
        // The old anchor is released only after the pass that needed it to find its place.
        if (anchor)
            ieee80211_scan_entry_remove_reference(anchor, __func__, __LINE__);
        anchor = nullptr;
        if (b.n == 0)
            return;
        // The last entry stays referenced as the next walk's anchor.
        ieee80211_scan_entry_add_reference(b.entries[b.n - 1], __func__, __LINE__);
        anchor = b.entries[b.n - 1];
        ULONG i = 0;
        bool stop = false;
        for (; i < b.n && !stop; ++i)
            stop = ieee80211_candidate_aplist_add_entry(w, b.entries[i]) != 0;
        // After an early stop the rest of the batch was never filtered, so the references taken
        // while collecting it are given back here.
        for (; i < b.n; ++i)
            ieee80211_scan_entry_remove_reference(b.entries[i], __func__, __LINE__);
        // A short batch means that the iteration reached the end of the table.
        if (stop || b.n < APLIST_BATCH) {
            ieee80211_scan_entry_remove_reference(anchor, __func__, __LINE__);
            return;
        }
    }
}

// The time is read once for the whole pass, so all entries are judged against the same moment.
struct aplist_stale {
    ULONGLONG now;
    ULONG hold;
};

// Only field writes: safe under the table lock.
int aplist_clear_stale_bad_ap(PVOID arg, ieee80211_scan_entry *se)
{
    auto *st = static_cast<aplist_stale *>(arg);
    const ULONGLONG t = ieee80211_scan_entry_bad_ap_time(se);
    // Uses the same limit as the filter: a mark exactly hold ms old stays. A time of 0 counts as
    // no recorded moment, so the flags go too.
    if (t == 0 || st->now - t > st->hold) {
        ieee80211_scan_entry_set_bad_ap_time(se, 0);
        ieee80211_scan_entry_set_bad_ap_flags(se, 0);
    }
    return 0;
}
} // namespace

// ---- Candidate list -----------------------------------------------------------------------------
namespace {
// Setting the count back to 0 is what allows the next build. The slots are cleared as well, so no
// pointer outlives its reference.
void aplist_free_entries(ieee80211_candidate_aplist *cl)
{
    for (ULONG i = 0; i < cl->count; ++i) {
        ieee80211_scan_entry_remove_reference(cl->entries[i], "ieee80211_candidate_list_free", __LINE__);
        cl->entries[i] = nullptr;
    }
    cl->count = 0;
}
} // namespace

int ieee80211_candidate_list_attach(PVOID *list, ieee80211vap *vap, PVOID table, ieee80211_scanner *ss, PVOID osdev)
{
    if (*list)
        return IEEE80211_E_ALREADY;
    auto *cl = static_cast<ieee80211_candidate_aplist *>(OS_MEM_ALLOC(osdev, sizeof(ieee80211_candidate_aplist), 0));
    if (!cl)
        return IEEE80211_E_NOMEM;
    // Clearing the block makes the count 0, which marks the list as empty and lets the first build
    // run.
    std::memset(cl, 0, sizeof(*cl));
    cl->vap = vap;
    cl->scan_table = table;
    cl->scanner = ss;
    *list = cl;
    return 0;
}

int ieee80211_candidate_list_detach(PVOID *list)
{
    auto *cl = static_cast<ieee80211_candidate_aplist *>(*list);
    if (!cl)
        return IEEE80211_E_ALREADY;
    // The references have to go before the memory, since the list holds the only record of which
    // entries it referenced.
    aplist_free_entries(cl);
    OS_MEM_FREE(cl);
    *list = nullptr;
    return 0;
}

// A list still holding a build is refused rather than overwritten: the old
// references would leak, and its holder may still be reading it.
int ieee80211_candidate_list_build(ieee80211vap *vap, BOOLEAN checkCost, ieee80211_scan_entry *current, ULONG maxAgeMs)
{
    ieee80211_candidate_aplist *cl = aplist_candidates(vap);
    ieee80211_aplist_config *cfg = aplist_cfg(vap);
    if (!cl || !cfg)
        return IEEE80211_E_INVAL;
    if (cl->count)
        return IEEE80211_E_ALREADY;
    // The walk stops once the array is full, so with more matches than IEEE80211_CANDIDATE_MAX the
    // list holds the first ones in table order, sorted afterwards, and not the best of the whole
    // table.
    aplist_walk w{vap, checkCost, TRUE, maxAgeMs, cl->entries, 0, IEEE80211_CANDIDATE_MAX, TRUE, current};
    aplist_walk_table(&w);
    cl->count = w.count;
    if (cl->count) {
        ieee80211_candidate_list_sort(cl);
        // Entries whose bit 0 still held were filtered out, so for the top candidate this clears
        // whatever other bits the word has.
        ieee80211_scan_entry_set_bad_ap_flags(cl->entries[0], 0);
    } else {
        // Nothing passed, so bad-AP marks that have run out are cleared across the table,
        // including on entries the filter refused before it reached that test. The build still
        // returns 0, and the caller has to read the count to learn that the list is empty.
        aplist_stale st{OS_GET_UPTIME_MS(), cfg->bad_ap_timeout};
        wlan_scan_table_iterate(vap, aplist_clear_stale_bad_ap, &st);
    }
    return 0;
}

int wlan_candidate_list_build(ieee80211vap *vap, BOOLEAN checkCost, ieee80211_scan_entry *current, ULONG maxAgeMs)
{
    return ieee80211_candidate_list_build(vap, checkCost, current, maxAgeMs);
}

int ieee80211_find_candidate_ap(ieee80211vap *vap, BOOLEAN checkCost, ieee80211_scan_entry **out, ULONG maxAgeMs)
{
    if (!aplist_cfg(vap))
        return 0;
    // The caller's pointer serves as an array of one. On a result of 1 it holds a reference that
    // the caller must release; on 0 it is left unwritten. The entry is the first match in table
    // order, not the strongest.
    aplist_walk w{vap, checkCost, FALSE, maxAgeMs, out, 0, 1, TRUE, nullptr};
    aplist_walk_table(&w);
    return w.count ? 1 : 0;
}

int wlan_find_candidate_ap(ieee80211vap *vap, BOOLEAN checkCost, ieee80211_scan_entry **out, ULONG maxAgeMs)
{
    return ieee80211_find_candidate_ap(vap, checkCost, out, maxAgeMs);
}

ULONG wlan_candidate_list_count(ieee80211vap *vap)
{
    ieee80211_candidate_aplist *cl = aplist_candidates(vap);
    return cl ? cl->count : 0;
}

// Takes no reference for the caller. The entry is held by the list alone, so a caller that needs
// it after the list is freed has to add its own. An index past the end gives null.
ieee80211_scan_entry *ieee80211_candidate_list_get(ieee80211vap *vap, ULONG index)
{
    ieee80211_candidate_aplist *cl = aplist_candidates(vap);
    return (cl && index < cl->count) ? cl->entries[index] : nullptr;
}

ieee80211_scan_entry *wlan_candidate_list_get(ieee80211vap *vap, ULONG index) { return ieee80211_candidate_list_get(vap, index); }

// Can be called again or on a vap without a list, and then does nothing. Pointers obtained from
// the list should be given up first, as this drops the references behind them.
void ieee80211_candidate_list_free(ieee80211vap *vap)
{
    if (ieee80211_candidate_aplist *cl = aplist_candidates(vap))
        aplist_free_entries(cl);
}

void wlan_candidate_list_free(ieee80211vap *vap) { ieee80211_candidate_list_free(vap); }
