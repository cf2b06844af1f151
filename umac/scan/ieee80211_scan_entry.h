// The per-vap scan table and its entries: one entry per transmitter and
// SSID heard in beacons and probe responses, with a copy of the last frame
// of each kind. Nothing outside umac/scan reaches into an entry: readers go
// through the accessors below, holding a reference when they keep the
// entry beyond the table lock, and bracketing multi-field reads of the
// stored frame with the entry lock.
#pragma once
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "platform/types.h"

struct ieee80211com;
struct ieee80211vap;
struct ieee80211_channel;
struct ieee80211_node;
struct scan_entry_parameters;

// Subtypes (frame-control byte) the table keeps.
constexpr ULONG IEEE80211_SCAN_SUBTYPE_PROBE_RESP = 0x50;
constexpr ULONG IEEE80211_SCAN_SUBTYPE_BEACON = 0x80;
// RSSI average in 1/128 dB: no sample yet.
constexpr LONG IEEE80211_SCAN_RSSI_NONE = 295;
// Reported reference counts stop here (the real count does not).
constexpr LONG IEEE80211_SCAN_REFCOUNT_REPORT_MAX = 255;
// Entries a table holds at most: a new transmitter beyond this evicts the
// least recently heard entry nobody references, so spoofed beacons cannot
// grow the table without bound.
constexpr ULONG IEEE80211_SCAN_TABLE_MAX_ENTRIES = 256;
constexpr ULONG IEEE80211_SCAN_HASH_SIZE = 32;
// Largest body kept, plus the appended WPS element.
constexpr ULONG IEEE80211_SCAN_KEEP_WPS_SIZE = 257;
// Device parameter that lets a beacon replace a stored probe response.
constexpr ULONG IEEE80211_SCAN_DEVPARAM_BEACON_OVER_PROBE = 23;
// Misc handler slot 9: (vap, argument, entry, new).
constexpr int IEEE80211_MISC_SLOT_SCAN_ENTRY = 9;

// Result codes.
constexpr int IEEE80211_SCAN_E_EXISTS = 0x3FFEFFE3;
constexpr int IEEE80211_SCAN_E_NOMEM = 0x3FFFFF66;
constexpr int IEEE80211_SCAN_E_INVAL = 0x3FFFFFF3;
constexpr int IEEE80211_SCAN_E_BADSUBTYPE = static_cast<int>(0xC000000D);
constexpr int IEEE80211_SCAN_E_UNSUCCESSFUL = static_cast<int>(0xC0000001);

// A stored frame body: 8-byte time stamp, interval, capability, elements.
struct ieee80211_scan_frame {
    UCHAR *buf;
    USHORT len;     // body length (appended kept element included)
    USHORT bufsize; // bytes allocated
    UCHAR *ie;      // buf + 12
    USHORT ie_len;  // elements, appended kept element included
    USHORT own_ie_len;
};

struct ieee80211_scan_entry {
    ieee80211_scan_entry *se_list_next;
    ieee80211_scan_entry **se_list_prev;
    ieee80211_scan_entry *se_hash_next;
    ieee80211_scan_entry **se_hash_prev;
    qfw_os_spinlock se_lock;
    volatile LONG se_refcount;
    ULONG se_phymode;
    CHAR se_rssi;    // last sample, dB above the noise floor
    LONG se_avgrssi; // 1/128 dB; IEEE80211_SCAN_RSSI_NONE: no sample yet
    UCHAR se_macaddr[6];
    UCHAR se_bssid[6];
    UCHAR se_ssid_ie[34]; // the SSID element as received (id, length, bytes)
    // An SSID given by hand to a node set-up (entries built outside the
    // table); the table's entries keep theirs in se_ssid_ie.
    const UCHAR *se_ssid;
    UCHAR se_ssid_len;
    ULONG se_timestamp; // ms of the last update; 0 once aged out
    ULONG se_rssi_time;
    ieee80211_channel *se_chan;
    ULONGLONG se_tsf;
    USHORT se_intval;
    USHORT se_capinfo;
    USHORT se_timoff;
    USHORT se_fhdwell;
    UCHAR se_fhindex;
    UCHAR se_erp;
    UCHAR se_dtimperiod;
    ieee80211_scan_frame se_frame;
    // Element slots, in the parse's order; each null or into se_frame
    // (se_wps_kept: the appended element). htcap and htinfo point at the
    // whole element (id first), as the node set-up reads them.
    const UCHAR *se_tim;
    const UCHAR *se_country;
    const UCHAR *se_ssid_el;
    const UCHAR *se_rates;
    const UCHAR *se_xrates;
    const UCHAR *se_csa;
    const UCHAR *se_xcsa;
    const UCHAR *se_wpa;
    const UCHAR *se_wps;
    const UCHAR *se_rsn;
    const UCHAR *se_wps_any;
    const UCHAR *se_wmeinfo;
    const UCHAR *se_wmeparam;
    const UCHAR *se_quiet;
    const UCHAR *se_htcap;
    const UCHAR *se_htinfo;
    const UCHAR *se_wyn;
    const UCHAR *se_ccx_type1;
    const UCHAR *se_wyn_ext; // the maker's vendor element of type 4
    const UCHAR *se_ccx;
    const UCHAR *se_vendor;
    const UCHAR *se_bssload;
    const UCHAR *se_wapi;
    const UCHAR *se_p2p;
    const UCHAR *se_hs20;
    const UCHAR *se_wps_kept;
    ULONG se_p2p_device;
    ULONG se_p2p_addr_valid;
    UCHAR se_p2p_addr[6];
    ieee80211_scan_frame se_other; // last frame of the other kind
    ieee80211_channel *se_other_chan;
    ULONG se_other_time;
    ULONG se_subtype; // 0x50 or 0x80 of the last frame
    UCHAR *se_wps_keep; // 257 bytes
    LONG se_wps_keep_len;
    // Buffers replaced while listed; freed with the entry, so a reader
    // holding a reference never reads freed bytes. Each frame buffer is
    // replaced at most once (the second one has the largest size).
    UCHAR *se_retired[4];
    ULONGLONG se_assoc_time;
    ULONGLONG se_bad_ap_time;
    ULONG se_assoc_cost;
    UCHAR se_assoc_fail;
    ULONG se_bad_ap_flags;
    ULONG se_rank;
    ULONG se_assoc_state;
    ULONG se_chan_load;
    ULONGLONG se_penalty; // ms when the penalty started, 0 none
    ULONG se_penalty_duration;
    ULONGLONG se_assoc_fail_time;
};

// The BSSes the device's vaps are joined to, taken before the table lock
// (their nodes cannot be reached at the lock's raised level).
constexpr int IEEE80211_SCAN_MAX_HOME = 8;
struct ieee80211_scan_home {
    UCHAR bssid[6];
    UCHAR esslen;
    UCHAR essid[32];
};

struct ieee80211_scan_table {
    ieee80211com *st_ic;
    PVOID st_osdev;
    qfw_os_spinlock st_lock;
    ieee80211_scan_entry *st_first;
    ieee80211_scan_entry **st_last;
    ieee80211_scan_entry *st_hash[IEEE80211_SCAN_HASH_SIZE];
    ULONG st_count;
    // Valid while an update holds the lock.
    int st_home_valid;
    int st_nhome;
    ieee80211_scan_home st_home[IEEE80211_SCAN_MAX_HOME];
};

// The P2P information of an entry.
struct wlan_scan_entry_p2p_info_rec {
    ULONG present;
    ieee80211_channel *chan;
    UCHAR dev_addr[6];
};

// Nonzero stops an iteration and is returned by it.
typedef int (*ieee80211_scan_iterate_func)(PVOID arg, ieee80211_scan_entry *se);
// Misc handler slot 9.
typedef void (*ieee80211_misc_scan_entry_fn)(ieee80211vap *vap, PVOID arg, ieee80211_scan_entry *se, int isNew);

// ---- Table -------------------------------------------------------------------------------------
// ieee80211_scan_table_vattach/_vdetach and ieee80211_scan_table_update are
// declared in umac/scan/ieee80211_scan_vap.h, the device-level attach in
// umac/scan/ieee80211_scan.h.
// The entry comes with a reference the caller drops, as that of the update.
ieee80211_scan_entry *ieee80211_scan_entry_add(ieee80211vap *vap, ieee80211_scan_table *st, const UCHAR *frame,
                                               ULONG len, ULONG subtype, LONG rssi, ULONGLONG now,
                                               const scan_entry_parameters *p);
ieee80211_scan_entry *ieee80211_create_new_scan_entry(ieee80211vap *vap, const UCHAR *mac, const UCHAR *ssidIe,
                                                      ieee80211_channel *chan, ULONG subtype, PVOID osdev);
ieee80211_scan_entry *ieee80211_scan_entry_update(ieee80211vap *vap, ieee80211_scan_entry *se, const UCHAR *bssid,
                                                  int ssidMatch, const scan_entry_parameters *p,
                                                  const UCHAR *body, ULONG bodyLen, ULONG subtype, LONG rssi,
                                                  ULONGLONG now, PVOID osdev);
// 0 when freed; 1 when the entry is still referenced (kept).
int ieee80211_release_entry(ieee80211com *ic, ieee80211_scan_entry *se);
void ieee80211_scan_table_flush(ieee80211_scan_table *st);
int ieee80211_scan_table_iterate(ieee80211_scan_table *st, ieee80211_scan_iterate_func fn, PVOID arg);
int ieee80211_scan_macaddr_iterate(ieee80211_scan_table *st, const UCHAR *mac, ieee80211_scan_iterate_func fn,
                                   PVOID arg);
ULONG ieee80211_scan_table_count(ieee80211_scan_table *st);
int wlan_scan_table_iterate(ieee80211vap *vap, ieee80211_scan_iterate_func fn, PVOID arg);
int wlan_scan_macaddr_iterate(ieee80211vap *vap, const UCHAR *mac, ieee80211_scan_iterate_func fn, PVOID arg);
void wlan_scan_table_flush(ieee80211vap *vap);

// ---- References and the entry lock -----------------------------------------------------------
UCHAR ieee80211_scan_entry_add_reference(ieee80211_scan_entry *se, const char *func, int line);
UCHAR ieee80211_scan_entry_remove_reference(ieee80211_scan_entry *se, const char *func, int line);
UCHAR wlan_scan_entry_add_reference(ieee80211_scan_entry *se, const char *func, int line);
UCHAR wlan_scan_entry_remove_reference(ieee80211_scan_entry *se, const char *func, int line);
UCHAR ieee80211_scan_entry_refcount(const ieee80211_scan_entry *se);
void ieee80211_scan_entry_lock(ieee80211_scan_entry *se);
void ieee80211_scan_entry_unlock(ieee80211_scan_entry *se);
void wlan_scan_entry_lock(ieee80211_scan_entry *se);
void wlan_scan_entry_unlock(ieee80211_scan_entry *se);

// ---- Getters -----------------------------------------------------------------------------------
const UCHAR *ieee80211_scan_entry_macaddr(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_bssid(const ieee80211_scan_entry *se);
USHORT ieee80211_scan_entry_capinfo(const ieee80211_scan_entry *se);
USHORT ieee80211_scan_entry_beacon_interval(const ieee80211_scan_entry *se);
UCHAR ieee80211_scan_entry_erpinfo(const ieee80211_scan_entry *se);
// Null and length 0 when the SSID is empty.
const UCHAR *ieee80211_scan_entry_ssid(const ieee80211_scan_entry *se, UCHAR *len);
ieee80211_channel *ieee80211_scan_entry_channel(const ieee80211_scan_entry *se);
ULONGLONG ieee80211_scan_entry_tsf(const ieee80211_scan_entry *se);
int ieee80211_scan_entry_is_ess(const ieee80211_scan_entry *se);
int ieee80211_scan_entry_privacy(const ieee80211_scan_entry *se);
UCHAR ieee80211_scan_entry_rssi(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_age(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_specific_frame_timestamp(const ieee80211_scan_entry *se, ULONG subtype);
ULONG ieee80211_scan_entry_specific_frame_age(const ieee80211_scan_entry *se, ULONG subtype);
const UCHAR *ieee80211_scan_entry_beacon_data(const ieee80211_scan_entry *se, USHORT *len);
USHORT ieee80211_scan_entry_beacon_len(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_ie_data(const ieee80211_scan_entry *se, USHORT *len);
USHORT ieee80211_scan_entry_ie_len(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_tim(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_country(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_rates(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_xrates(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_csa(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_xcsa(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wpa(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_rsn(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wmeinfo(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wmeparam(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_quiet(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_htcap(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_htinfo(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wapi(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_ccx_ie(const ieee80211_scan_entry *se);
const UCHAR *ieee80211_scan_entry_wyn_ext(const ieee80211_scan_entry *se);
int ieee80211_scan_entry_is_p2p(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_phymode(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_assoc_cost(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_assoc_state(const ieee80211_scan_entry *se);
ULONGLONG ieee80211_scan_entry_assoc_time(const ieee80211_scan_entry *se);
ULONGLONG ieee80211_scan_entry_bad_ap_time(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_bad_ap_flags(const ieee80211_scan_entry *se);
UCHAR ieee80211_scan_entry_assoc_fail_flag(const ieee80211_scan_entry *se);
ULONGLONG ieee80211_scan_entry_assoc_fail_time(const ieee80211_scan_entry *se);
int ieee80211_scan_entry_has_penalty(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_rank(const ieee80211_scan_entry *se);
ULONG ieee80211_scan_entry_channel_load(const ieee80211_scan_entry *se);

// ---- Setters -----------------------------------------------------------------------------------
void ieee80211_scan_entry_set_assoc_cost(ieee80211_scan_entry *se, ULONG v);
void ieee80211_scan_entry_set_assoc_state(ieee80211_scan_entry *se, ULONG v);
void ieee80211_scan_entry_set_assoc_time(ieee80211_scan_entry *se, ULONGLONG v);
void ieee80211_scan_entry_set_bad_ap_time(ieee80211_scan_entry *se, ULONGLONG v);
void ieee80211_scan_entry_set_bad_ap_flags(ieee80211_scan_entry *se, ULONG v);
void ieee80211_scan_entry_set_assoc_fail_flag(ieee80211_scan_entry *se, ULONG v);
void ieee80211_scan_entry_set_assoc_fail_time(ieee80211_scan_entry *se, ULONGLONG v);
void ieee80211_scan_entry_set_penalty(ieee80211_scan_entry *se, ULONGLONG time, ULONG durationMs);
void ieee80211_scan_entry_set_rank(ieee80211_scan_entry *se, ULONG v);
void ieee80211_scan_entry_set_channel_load(ieee80211_scan_entry *se, ULONG v);
void ieee80211_scan_entry_reset_timestamp(ieee80211_scan_entry *se);

// ---- Specific frames ---------------------------------------------------------------------------
int ieee80211_scan_specific_frame_ie_len(const ieee80211_scan_entry *se, ULONG subtype, ULONG *len);
int ieee80211_scan_specific_frame_copy_ie_data(const ieee80211_scan_entry *se, ULONG subtype, UCHAR *buf,
                                               USHORT *len);
int wlan_scan_specific_frame_ie_len(const ieee80211_scan_entry *se, ULONG subtype, ULONG *len);
int wlan_scan_specific_frame_copy_ie_data(const ieee80211_scan_entry *se, ULONG subtype, UCHAR *buf, USHORT *len);
int ieee80211_scan_entry_p2p_info(const ieee80211_scan_entry *se, wlan_scan_entry_p2p_info_rec *out);

// ---- Interface forms ---------------------------------------------------------------------------
const UCHAR *wlan_scan_entry_macaddr(const ieee80211_scan_entry *se);
const UCHAR *wlan_scan_entry_bssid(const ieee80211_scan_entry *se);
// Null when len is null.
const UCHAR *wlan_scan_entry_ssid(const ieee80211_scan_entry *se, UCHAR *len);
ieee80211_channel *wlan_scan_entry_channel(const ieee80211_scan_entry *se);
ULONG wlan_scan_entry_phymode(const ieee80211_scan_entry *se);
USHORT wlan_scan_entry_beacon_interval(const ieee80211_scan_entry *se);
USHORT wlan_scan_entry_capinfo(const ieee80211_scan_entry *se);
int wlan_scan_entry_is_ess(const ieee80211_scan_entry *se);
UCHAR wlan_scan_entry_rssi(const ieee80211_scan_entry *se);
void wlan_scan_entry_tsf(const ieee80211_scan_entry *se, UCHAR *tsf8);
ULONG wlan_scan_entry_age(const ieee80211_scan_entry *se);
ULONG wlan_scan_entry_specific_frame_age(const ieee80211_scan_entry *se, ULONG subtype);
USHORT wlan_scan_entry_beacon_len(const ieee80211_scan_entry *se);
USHORT wlan_scan_entry_ie_len(const ieee80211_scan_entry *se);
const UCHAR *wlan_scan_entry_ccx_ie(const ieee80211_scan_entry *se);
ULONG wlan_scan_entry_assoc_cost(const ieee80211_scan_entry *se);
ULONG wlan_scan_entry_assoc_state(const ieee80211_scan_entry *se);
ULONGLONG wlan_scan_entry_assoc_time(const ieee80211_scan_entry *se);
ULONGLONG wlan_scan_entry_bad_ap_time(const ieee80211_scan_entry *se);
ULONG wlan_scan_entry_bad_ap_flags(const ieee80211_scan_entry *se);
void wlan_scan_entry_set_assoc_cost(ieee80211_scan_entry *se, ULONG v);
void wlan_scan_entry_set_assoc_state(ieee80211_scan_entry *se, ULONG v);
void wlan_scan_entry_set_assoc_time(ieee80211_scan_entry *se, ULONGLONG v);
void wlan_scan_entry_set_bad_ap_time(ieee80211_scan_entry *se, ULONGLONG v);
void wlan_scan_entry_set_bad_ap_flags(ieee80211_scan_entry *se, ULONG v);
void wlan_scan_entry_set_assoc_fail_flag(ieee80211_scan_entry *se, ULONG v);
void wlan_scan_entry_set_assoc_fail_time(ieee80211_scan_entry *se, ULONGLONG v);
void wlan_scan_entry_reset_timestamp(ieee80211_scan_entry *se);
int wlan_scan_entry_copy_beacon_data(const ieee80211_scan_entry *se, UCHAR *buf, USHORT *len);
int wlan_scan_entry_copy_ie_data(const ieee80211_scan_entry *se, UCHAR *buf, USHORT *len);
int wlan_scan_entry_country(const ieee80211_scan_entry *se, UCHAR *out4);
int wlan_scan_entry_rsn_capabilities(ieee80211vap *vap, const ieee80211_scan_entry *se, USHORT *caps);
int wlan_scan_entry_p2p_info(const ieee80211_scan_entry *se, wlan_scan_entry_p2p_info_rec *out);

// ---- Node set-up helpers ----------------------------------------------------------------------
// 1 when the entry has no SSID or its SSID of length n is the first n
// bytes of the node's SSID.
int ieee80211_scan_entry_ssid_match(const ieee80211_scan_entry *se, const ieee80211_node *ni);
// 1 when the entry's phy mode is the phy mode of the node's channel.
int ieee80211_scan_entry_phymode_match(const ieee80211_scan_entry *se, const ieee80211_node *ni);
