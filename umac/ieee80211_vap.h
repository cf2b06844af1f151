// The upper-MAC vap: what the device, channel, rate and protocol code uses
// of it so far (the vap layer grows it).
#pragma once
#include "umac/ieee80211_var.h"
#include "umac/crypto/ieee80211_key.h"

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
};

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
    // ---- Security: flag words, keys, RSN settings and crypto counters ----
    ULONG vap_ic_flags;     // 0x10 privacy, 0x4000000 TKIP countermeasures
    ULONG vap_ic_flags_ext; // 0x200 WAPI on
    ULONG vap_caps;         // cipher capability bits of the device
    USHORT vap_def_txkey;
    ieee80211_key vap_nw_keys[IEEE80211_WEP_NKID];
    ieee80211_key vap_mfp_key;
    UCHAR vap_ucast_key_set;   // station: a pairwise key was installed
    UCHAR vap_sw_decrypt;      // decrypt flagged unicast CCMP frames in software
    ieee80211_rsn_info vap_rsn;
    ieee80211_privacy_exemption vap_privacy_filters[4];
    ULONG vap_privacy_filters_count;
    ieee80211_pmkid_entry vap_pmkid_list[3];
    USHORT vap_pmkid_count;
    UCHAR vap_wps_enabled;
    UCHAR vap_param61;
    ieee80211vap_key_callbacks vap_key_cb;
    ieee80211_crypto_stats vap_crypto_stats;
    ieee80211_crypto_mac_stats vap_crypto_mac_stats[2]; // unicast, multicast
    ieee80211_tkip_cm vap_tkip_cm[2];                   // unicast, multicast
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
