// The AP-list configuration (which access points the user allows) and the
// candidate list (the scan-table entries that qualify, ranked best first).
#pragma once
#include "umac/ieee80211_vap.h"

struct ieee80211_scan_entry;
struct ieee80211_scanner;

constexpr int IEEE80211_DES_BSSID_MAX = 8;
constexpr int IEEE80211_EXC_MACADDRESS_MAX = 4;
constexpr int IEEE80211_CANDIDATE_MAX = 32;
constexpr int IEEE80211_APLIST_E_RANGE = 0x7FFFFFFB;

// Desired BSS type values; any other value accepts both.
constexpr ULONG IEEE80211_APLIST_BSSTYPE_IBSS = 0;
constexpr ULONG IEEE80211_APLIST_BSSTYPE_INFRA = 1;

struct ieee80211_aplist_config {
    UCHAR des_bssid_list[IEEE80211_DES_BSSID_MAX][6];
    ULONG des_nbssid;
    ULONG accept_any_bssid;
    ULONG des_bss_type;
    UCHAR exc_macaddress[IEEE80211_EXC_MACADDRESS_MAX][6];
    ULONG exc_macaddress_count;
    ULONG ignore_all_macaddress;
    ULONG rssi_offset;
    ULONG bad_ap_timeout; // ms an AP marked bad stays out
};

struct ieee80211_candidate_aplist {
    ieee80211vap *vap;
    PVOID scan_table;
    ieee80211_scanner *scanner;
    ieee80211_scan_entry *entries[IEEE80211_CANDIDATE_MAX]; // one reference each
    ULONG count;
};

// One point of a ranking curve; a curve lists them by descending threshold.
struct ieee80211_candidate_point {
    LONG threshold;
    LONG value;
};

// ---- AP-list configuration ----------------------------------------------------------------------
// The slot forms take the vap's PVOID slots.
int ieee80211_aplist_config_attach(PVOID *config, PVOID osdev);
// Frees the block the slot holds and clears the slot: 0, or 0x3FFEFFE3 when
// there is none.
int ieee80211_aplist_config_detach(PVOID *config);
// Restores the defaults of everything but the excluded list and ignore-all.
void ieee80211_aplist_config_init(PVOID config);

int ieee80211_aplist_set_desired_bssid_list(ieee80211_aplist_config *cfg, ULONG count, const UCHAR *bssids);
int ieee80211_aplist_get_desired_bssid_count(ieee80211_aplist_config *cfg);
int ieee80211_aplist_get_desired_bssid(ieee80211_aplist_config *cfg, int index, UCHAR **bssid);
int ieee80211_aplist_get_desired_bssid_list(ieee80211_aplist_config *cfg, UCHAR (*bssids)[6]);
int ieee80211_aplist_get_accept_any_bssid(ieee80211_aplist_config *cfg);
int ieee80211_aplist_set_desired_bsstype(ieee80211_aplist_config *cfg, ULONG type);
int ieee80211_aplist_set_exc_macaddress_list(ieee80211_aplist_config *cfg, ULONG count, const UCHAR *addresses);
int ieee80211_aplist_get_exc_macaddress_list(ieee80211_aplist_config *cfg, UCHAR (*addresses)[6]);
int ieee80211_aplist_get_exc_macaddress(ieee80211_aplist_config *cfg, int index, UCHAR **address);
int ieee80211_aplist_set_ignore_all_macaddress(ieee80211_aplist_config *cfg, ULONG value);

// Vap forms: forward to the vap's configuration. Counts are taken whole (a
// count the OS hands down is never narrowed before it is checked).
int wlan_aplist_set_desired_bssid_list(ieee80211vap *vap, ULONG count, const UCHAR *bssids);
int wlan_aplist_get_desired_bssid_count(ieee80211vap *vap);
int wlan_aplist_get_desired_bssid(ieee80211vap *vap, int index, UCHAR **bssid);
int wlan_aplist_get_desired_bssid_list(ieee80211vap *vap, UCHAR (*bssids)[6]);
int wlan_aplist_set_desired_bsstype(ieee80211vap *vap, ULONG type);
int wlan_aplist_set_exc_macaddress_list(ieee80211vap *vap, ULONG count, const UCHAR *addresses);
int wlan_aplist_get_exc_macaddress_count(ieee80211vap *vap);
int wlan_aplist_get_exc_macaddress_list(ieee80211vap *vap, UCHAR (*addresses)[6]);
int wlan_aplist_set_ignore_all_macaddress(ieee80211vap *vap, ULONG value);

// ---- Candidate list -----------------------------------------------------------------------------
int ieee80211_candidate_list_attach(PVOID *list, ieee80211vap *vap, PVOID table, ieee80211_scanner *ss, PVOID osdev);
int ieee80211_candidate_list_detach(PVOID *list);

// Builds the list from the vap's scan table: 0, or 0x3FFEFFE3 with the
// list untouched when it still holds a build (free it first).
int ieee80211_candidate_list_build(ieee80211vap *vap, BOOLEAN checkCost, ieee80211_scan_entry *current, ULONG maxAgeMs);
int wlan_candidate_list_build(ieee80211vap *vap, BOOLEAN checkCost, ieee80211_scan_entry *current, ULONG maxAgeMs);
// 1 when an entry qualifies; with out, the first such entry in table order,
// referenced. Nothing is ranked and the list is not touched.
int ieee80211_find_candidate_ap(ieee80211vap *vap, BOOLEAN checkCost, ieee80211_scan_entry **out, ULONG maxAgeMs);
int wlan_find_candidate_ap(ieee80211vap *vap, BOOLEAN checkCost, ieee80211_scan_entry **out, ULONG maxAgeMs);
ULONG wlan_candidate_list_count(ieee80211vap *vap);
// The entry at index, no reference taken; null past the count.
ieee80211_scan_entry *ieee80211_candidate_list_get(ieee80211vap *vap, ULONG index);
ieee80211_scan_entry *wlan_candidate_list_get(ieee80211vap *vap, ULONG index);
void ieee80211_candidate_list_free(ieee80211vap *vap);
void wlan_candidate_list_free(ieee80211vap *vap);

// ---- Filter and ranking -------------------------------------------------------------------------
// Nonzero when the entry qualifies; with rank set it is ranked too. Runs
// hooks and parsers: never call it under the scan-table lock.
int ieee80211_candidate_filter(ieee80211_scan_entry *se, ieee80211vap *vap, ULONG maxAgeMs, BOOLEAN checkCost,
                               BOOLEAN rank, ieee80211_scan_entry *current);
int ieee80211_candidate_ssid_bssid_match(ieee80211vap *vap, ieee80211_aplist_config *cfg, const UCHAR *ssid,
                                         UCHAR ssidLen, const UCHAR *macaddr, const UCHAR *bssid);
// Nonzero when the vap's security settings accept an AP with this privacy
// bit and these elements (second: WPA or WAPI element).
int ieee80211_candidate_security_match(ieee80211vap *vap, int privacy, const UCHAR *rsn, const UCHAR *second);
void ieee80211_candidate_rank(ieee80211vap *vap, ieee80211_scan_entry *se, ieee80211_scan_entry *current);
LONG ieee80211_candidate_interpolate(LONG a, const ieee80211_candidate_point *points, ULONG n);
// Negative when b should come before a.
int ieee80211_candidate_compare(ieee80211_scan_entry *a, ieee80211_scan_entry *b);
void ieee80211_candidate_list_sort(ieee80211_candidate_aplist *list);
