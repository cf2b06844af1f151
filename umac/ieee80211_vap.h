// The upper-MAC vap: what the device, channel, rate and protocol code uses
// of it so far (the vap layer grows it).
#pragma once
#include "umac/ieee80211_var.h"

constexpr ULONG IEEE80211_VAP_DELETED = 0x1;
constexpr ULONG IEEE80211_VAP_READY = 0x2;
constexpr ULONG IEEE80211_VAP_RUNNING = 0x10;
constexpr ULONG IEEE80211_VAPF_CHANGE_NOW = 0x8;

constexpr ULONG IEEE80211_FIXED_RATE_NONE = 0;
constexpr ULONG IEEE80211_FIXED_RATE_MCS = 1;
constexpr ULONG IEEE80211_FIXED_RATE_LEGACY = 2;

typedef void (*ieee80211_scan_event_handler)(ieee80211vap *vap, PVOID event, PVOID arg);

// Receive and transmit counters of a vap.
struct ieee80211_vap_stats {
    ULONG is_rx_rstoobig; // peer rate sets cut to 36 rates
    // Node table, ad hoc merge and aging.
    ULONG is_rx_nodealloc;     // node allocations that failed
    ULONG is_ibss_merge_refused;
    ULONG is_node_timeout;     // nodes expired by aging
    ULONG is_tx_nonode;        // group frames of an AP without stations
};

// Station hooks of the vap (each may be null).
typedef void (*ieee80211_sta_change_fn)(ieee80211_node *ni);
typedef void (*ieee80211_sta_event_fn)(ieee80211vap *vap, ieee80211_node *ni);
// The station-left handler of an MLME handler registration.
typedef void (*ieee80211_mlme_sta_left_fn)(PVOID arg, const UCHAR mac[6], USHORT reason);
constexpr int IEEE80211_MAX_MLME_HANDLERS = 4;
struct ieee80211_desired_ssid {
    ULONG len;
    UCHAR ssid[32];
};
constexpr int IEEE80211_MAX_DESIRED_SSIDS = 20;

struct ieee80211vap {
    ieee80211vap *vap_next;
    ieee80211vap **vap_prev;
    ieee80211com *vap_ic;
    ULONG vap_id;
    PVOID vap_os_owner;
    ULONG vap_opmode;
    ULONG vap_state_flags;
    ULONG vap_flags;
    ULONG vap_mcast_rate;
    ULONG vap_mcast_rate_param;
    ieee80211_vap_stats vap_stats;
    qfw_os_spinlock vap_lock;
    ieee80211_node *vap_bss;
    ieee80211_rateset vap_rates[IEEE80211_MODE_MAX];
    ULONG vap_fixed_rate_kind;
    ULONG vap_fixed_rate;
    USHORT vap_rts_threshold;
    USHORT vap_frag_threshold;
    ULONG vap_des_mode;
    USHORT vap_des_modes;
    ieee80211_channel *vap_des_chan[IEEE80211_MODE_MAX];
    ieee80211_channel *vap_bsschan;
    ULONGLONG vap_activity_time;
    volatile LONG vap_txpend;
    UCHAR *vap_appie;
    ULONG vap_appie_len;
    // Channel-switch handling of the protocol defaults.
    qfw_os_spinlock vap_csa_lock;
    ULONG vap_csa_pending;

    // ---- What the node table, the bss node and station admission use ----
    UCHAR vap_myaddr[6];
    ULONG vap_create_flags;        // 0x20, 0x40, 0x80: a P2P vap
    ULONG vap_node_count;          // under vap_lock
    USHORT vap_max_aid;
    ULONG *vap_aid_bitmap;
    ULONG vap_sta_assoc;
    ULONG vap_max_sta;             // 0: vap_max_aid
    UCHAR vap_sta_full;
    USHORT vap_inact_init, vap_inact_auth, vap_inact_run, vap_inact_probe;
    UCHAR vap_privacy;             // the vap uses privacy
    UCHAR vap_wps_enabled;
    LONG vap_des_nssid;
    ieee80211_desired_ssid vap_des_ssid[IEEE80211_MAX_DESIRED_SSIDS];
    ULONG vap_cur_mode;            // current phy mode
    ieee80211_sta_change_fn vap_sta_change;
    ieee80211_sta_event_fn vap_sta_join;
    ieee80211_sta_event_fn vap_sta_leave;
    ieee80211_mlme_sta_left_fn vap_mlme_sta_left[IEEE80211_MAX_MLME_HANDLERS];
    PVOID vap_mlme_args[IEEE80211_MAX_MLME_HANDLERS];
    // TIM-set method of an AP vap's power save (null when none).
    void (*vap_set_tim)(ieee80211_node *ni, int set);
    ULONG vap_erp_update;          // the next beacon rebuilds its ERP element
};

inline BOOLEAN ieee80211_vap_is_active(const ieee80211vap *vap)
{
    return vap && (vap->vap_state_flags & IEEE80211_VAP_RUNNING) ? TRUE : FALSE;
}
inline BOOLEAN ieee80211_vap_active_test(ieee80211vap *vap) { return ieee80211_vap_is_active(vap); }
inline BOOLEAN ieee80211_vap_is_ready(const ieee80211vap *vap)
{
    return vap && (vap->vap_state_flags & IEEE80211_VAP_READY) ? TRUE : FALSE;
}
inline int ieee80211_vap_is_deleted(const ieee80211vap *vap)
{
    return vap && (vap->vap_state_flags & IEEE80211_VAP_DELETED) ? 1 : 0;
}
inline ULONG ieee80211vap_get_opmode(const ieee80211vap *vap) { return vap->vap_opmode; }

// Calls fn(arg, vap) for each vap of the device that is not being deleted
// and has a bss node, at most 8, holding a reference to the bss node
// across the call; the number visited.
typedef void (*ieee80211_vap_iter_func)(PVOID arg, ieee80211vap *vap);
int wlan_iterate_vap_list(ieee80211com *ic, ieee80211_vap_iter_func fn, PVOID arg);

// Records a channel switch to IEEE channel ieee after count beacons.
void wlan_set_chanswitch(ieee80211vap *vap, UCHAR ieee, UCHAR count);

// 1 when the SSID equals one of the vap's desired SSIDs (same length and bytes).
int ieee80211_vap_match_ssid(ieee80211vap *vap, const UCHAR *ssid, ULONG len);
