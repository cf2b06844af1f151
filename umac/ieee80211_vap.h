// The upper-MAC vap: the record, creation and deletion, the vap list walk,
// the handler registries, pause and forced sleep, the parameter interface,
// the access-control list, reset, statistics and wake-on-WLAN reports.
#pragma once
#include <atomic>
#include "umac/ieee80211_var.h"
#include "umac/crypto/ieee80211_key.h"
#include "umac/ieee80211_app_ie.h"

// vap_state_flags
constexpr ULONG IEEE80211_VAP_DELETED = 0x1;
constexpr ULONG IEEE80211_VAP_READY = 0x2;
constexpr ULONG IEEE80211_VAP_IDLE_HINT = 0x4;
constexpr ULONG IEEE80211_VAP_SCANNING = 0x4;
constexpr ULONG IEEE80211_VAP_STANDBY = 0x20; // stop into standby requested
constexpr ULONG IEEE80211_VAP_STATE_P2P = 0x40; // a Wi-Fi Direct group-owner or device vap
constexpr ULONG IEEE80211_VAP_RUNNING = 0x10;
constexpr ULONG IEEE80211_VAP_STA = 0x80;
constexpr ULONG IEEE80211_VAP_STATE100 = 0x100;
constexpr ULONG IEEE80211_VAP_STATE400 = 0x400;
// vap_flags
constexpr ULONG IEEE80211_VAPF_DOTH = 0x1;
constexpr ULONG IEEE80211_VAPF_2 = 0x2;
constexpr ULONG IEEE80211_VAPF_WME = 0x4;
constexpr ULONG IEEE80211_VAPF_CHANGE_NOW = 0x8;
constexpr ULONG IEEE80211_VAPF_DFS_WAIT = 0x8; // only while in DFS_WAIT
constexpr ULONG IEEE80211_VAP_P2P = 0x40; // a Wi-Fi Direct group owner or device vap
constexpr ULONG IEEE80211_VAPF_CONNECTED = 0x80;
constexpr ULONG IEEE80211_VAPF_200 = 0x200;
constexpr ULONG IEEE80211_VAPF_RRM = 0x800;
constexpr ULONG IEEE80211_VAPF_1000 = 0x1000;
constexpr ULONG IEEE80211_VAPF_DFS_RESTART = 0x2000;
constexpr ULONG IEEE80211_VAPF_FLAG14 = 0x4000;
// vap_create_flags
constexpr ULONG IEEE80211_CLONE_NOADDR = 0x1;
constexpr ULONG IEEE80211_CLONE_STA_AS_AP = 0x2;
constexpr ULONG IEEE80211_CLONE_IFID1 = 0x20;
constexpr ULONG IEEE80211_CLONE_P2P_GO = 0x40;
constexpr ULONG IEEE80211_CLONE_P2P_CLIENT = 0x80;
// vap_pause_flags
constexpr UCHAR IEEE80211_VAP_FORCE_SLEEP = 0x1;
constexpr UCHAR IEEE80211_VAP_PAUSED = 0x2;

constexpr ULONG IEEE80211_FIXED_RATE_NONE = 0;
constexpr ULONG IEEE80211_FIXED_RATE_MCS = 1;
constexpr ULONG IEEE80211_FIXED_RATE_LEGACY = 2;

constexpr int IEEE80211_MAX_VAP_EVENT_HANDLERS = 8;
constexpr int IEEE80211_MAX_VAP_HANDLER_TABLES = 4;
constexpr int IEEE80211_MAX_VAP_WALK = 8;
constexpr int IEEE80211_SCAN_MAX_SSID = 20;
constexpr int IEEE80211_VAP_STATS_SIZE = 168;
// Counters of a vap statistics record (64-bit, host order): the MAC frame
// counters lead it, the vap's own follow.
constexpr int IEEE80211_VAP_STAT_TX_FRAMES = 0;
constexpr int IEEE80211_VAP_STAT_TX_BYTES = 14;
constexpr int IEEE80211_VAP_STAT_RX_FRAMES = 1;
constexpr int IEEE80211_VAP_STAT_RX_EXCLUDED = 4;   // unencrypted frames excluded
constexpr int IEEE80211_VAP_STAT_RX_DECRYPTED = 12;
constexpr int IEEE80211_VAP_STAT_RX_DECRYPT_FAIL = 13;
constexpr int IEEE80211_VAP_STAT_RX_BYTES = 15;
constexpr int IEEE80211_VAP_STAT_RX_DISCARD = 19;
// Counters of a device phy-mode statistics record (64-bit, host order).
constexpr int IEEE80211_PHY_STAT_RX_DELIVERED = 9;
constexpr int IEEE80211_PHY_STAT_RX_DATA = 10;
constexpr int IEEE80211_PHY_STAT_RX_MCAST_DELIVERED = 11;
constexpr int IEEE80211_PHY_STAT_RX_DUP_REPEAT = 12;
constexpr int IEEE80211_PHY_STAT_RX_DUP = 14;
constexpr ULONG IEEE80211_E_BUFFER_SHORT = 0x80000005;
// Partial virtual bitmap of AIDs 0-2007.
constexpr ULONG IEEE80211_TIM_BITMAP_LEN = 251;

struct ieee80211_power_pause;
struct ieee80211_smartps;

typedef void (*ieee80211_scan_event_handler)(ieee80211vap *vap, PVOID event, PVOID arg);

// Receive and transmit counters of a vap.
struct ieee80211_vap_stats {
    ULONG is_rx_rstoobig; // peer rate sets cut to 36 rates
    // Node table, ad hoc merge and aging.
    ULONG is_rx_nodealloc;     // node allocations that failed
    ULONG is_ibss_merge_refused;
    ULONG is_node_timeout;     // nodes expired by aging
    ULONG is_tx_nonode;        // group frames of an AP without stations
    // Data road.
    ULONG is_tx_discard;       // frames the send refused
    ULONG is_rx_discard;       // received frames the input dropped
    // Receive entry and data receive.
    ULONG is_rx_tooshort;      // shorter than their header
    ULONG is_rx_wdsshort;      // short frames (WDS)
    ULONG is_rx_wrongbss;      // wrong BSS (WDS)
    ULONG is_rx_ctl;           // control frames received
    ULONG is_rx_wrongdir;      // data of the wrong direction
    ULONG is_rx_mcastecho;     // our own group frames relayed back
    ULONG is_rx_notassoc;      // data from a sender not associated
    ULONG is_rx_decap;         // native clean-up failures
    ULONG is_rx_unauth;        // unauthorized port
    ULONG is_rx_nowds;         // four-address data without WDS
    ULONG is_rx_defrag_toobig; // first fragments longer than the reassembly buffer
    ULONG is_rx_defrag_busy;   // fragments dropped while the reassembly lock stayed held
    // Management receive.
    ULONG is_rx_mgtdiscard;    // management frames dropped
    ULONG is_rx_elem_missing;  // a required element absent
    ULONG is_rx_elem_toobig;   // an element of a bad length
    ULONG is_rx_ssidmismatch;
    ULONG is_rx_mgt_wrongbss;  // management frame of another BSS
    ULONG is_rx_notauth;       // from a station not authenticated
    ULONG is_rx_capmismatch;
    ULONG is_rx_ratemismatch;
    ULONG is_rx_secrefused;    // security settings refused
    ULONG is_rx_action;        // action frames received
    ULONG is_rx_auth_fail;     // authentication frames refused
    // Access point: PS-Polls and refused authentications.
    ULONG is_ps_unassoc;       // PS-Poll from a station not associated
    ULONG is_ps_badaid;        // PS-Poll with another association id
    ULONG is_rx_auth_unsupported; // algorithm not supported
    ULONG is_rx_acl;           // refused by the access-control list
    ULONG is_rx_auth_refused;  // stations refused (vap flag 0x4000000)
    ULONG is_rx_auth_chfail;   // shared-key challenge missing or wrong
    ULONG is_rx_auth_badseq;   // shared-key frame out of sequence
};

// Station hooks of the vap (each may be null).
typedef void (*ieee80211_sta_change_fn)(ieee80211_node *ni);
typedef void (*ieee80211_sta_event_fn)(ieee80211vap *vap, ieee80211_node *ni);

struct ieee80211_ssid {
    ULONG len;
    UCHAR ssid[IEEE80211_NWID_LEN];
};

// A vap event: kinds 5 forced sleep reached, 6 forced sleep failed, 7 woken.
struct ieee80211_vap_event {
    ULONG type;
};
enum : ULONG {
    IEEE80211_VAP_EV_FORCE_SLEEP = 5,
    IEEE80211_VAP_EV_FORCE_SLEEP_FAIL = 6,
    IEEE80211_VAP_EV_WAKE = 7,
};
typedef void (*ieee80211_vap_event_handler)(ieee80211vap *vap, const ieee80211_vap_event *event, PVOID arg);

// MLME handler table (16 slots; 6 deauth complete, 7 disassoc complete).
typedef void (*ieee80211_mlme_slot)(PVOID arg, ...);
struct ieee80211_mlme_event_handler_table {
    PVOID slots[16];
};
// Slot 9: deauthentication received or station aged out (MAC, reason).
constexpr int IEEE80211_MLME_SLOT_STA_LEFT = 9;
typedef void (*ieee80211_mlme_sta_left_fn)(PVOID arg, const UCHAR mac[6], USHORT reason);
// Misc handler table: slot 0 channel and start notices, 1 country change,
// 10 restart of a running AP; each called (vap, argument, value).
typedef void (*ieee80211_misc_slot)(ieee80211vap *vap, PVOID arg, PVOID value);
struct ieee80211_vap_misc_event_handler_table {
    ieee80211_misc_slot slots[12];
};

// The owner's event table (six slots), kept for the ports.
struct wlan_event_handler_table {
    PVOID slots[6];
};

struct ieee80211_node;

// The wake-on-WLAN connection record of a station vap. Key material: never
// printed or logged.
struct ieee80211_wow_conn_info {
    ULONG flags; // 0x1 QoS bss node, 0x2 management-frame protection in use
    UCHAR own_addr[6];
    UCHAR ap_addr[6];
    USHORT txseq;
    USHORT keyix;
    ULONG tx_cipher; // 1 AES-CCM, 2 TKIP, 3 WEP, 0 other
    ULONG uc_cipher;
    ULONG reserved;
    ULONG tsc[2];
    UCHAR mfp_key[16];
    UCHAR mfp_pn[6];
    USHORT mfp_keyid;
};

// The vap's operation members, filled by the glue.
struct ieee80211vap_callbacks {
    int (*vap_cb_up)(ieee80211vap *vap);
    int (*vap_cb_join)(ieee80211vap *vap);
    int (*vap_cb_down)(ieee80211vap *vap);
    int (*vap_cb_listen)(ieee80211vap *vap);
    int (*vap_cb_beacon_stop)(ieee80211vap *vap);
    void (*vap_cb_beacon_sync)(ieee80211vap *vap);
    // Members 6-11 start as the key framework's defaults and are replaced by the glue.
    USHORT (*vap_cb_key_alloc)(ieee80211vap *vap, ieee80211_key *key);
    int (*vap_cb_key_delete)(ieee80211vap *vap, ieee80211_key *key, ieee80211_node *ni);
    int (*vap_cb_key_notify)(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac, ieee80211_node *ni);
    int (*vap_cb_key_set)(ieee80211vap *vap, ieee80211_key *key, const UCHAR *mac);
    void (*vap_cb_key_update_begin)(ieee80211vap *vap);
    void (*vap_cb_key_update_end)(ieee80211vap *vap);
    void (*vap_cb_set_target_param)(ieee80211vap *vap, ULONG value, const UCHAR *mac);
    int (*vap_cb_info_reg_notify)(ieee80211vap *vap, ULONG a, PVOID b, PVOID c);
    int (*vap_cb_info_update_notify)(ieee80211vap *vap, ULONG mask);
    int (*vap_cb_info_dereg_notify)(ieee80211vap *vap);
    int (*vap_cb_info_get)(ieee80211vap *vap, ULONG a, PVOID b, PVOID c);
    // The lower MAC's state hook: told of every vap state event first.
    void (*vap_cb_antcfg_event)(ieee80211vap *vap, ULONG event);
    PVOID vap_cb_unused[5];
    int (*vap_cb_wow_set_offload)(ieee80211com *ic, const ieee80211_wow_conn_info *record);
    int (*vap_cb_wow_get_offload)(ieee80211com *ic, PVOID pointer, ULONG kind);
    int (*vap_cb_wow_set_node_param)(ieee80211com *ic, ieee80211_node *ni, ULONG index, ULONG value);
};
static_assert(sizeof(ieee80211vap_callbacks) == 26 * sizeof(void *), "26 member words");

struct ieee80211_acl;
struct ieee80211_rx_status;
struct wbuf;

// The station port's hook table (its argument is the port); an empty slot
// counts as returning 0.
struct ieee80211_tsp_handler_table {
    PVOID slots[9];
};
typedef void (*ieee80211_tsp_notify_fn)(PVOID arg, ULONG kind, ULONG tid);
typedef int (*ieee80211_tsp_admit_fn)(PVOID arg, ULONG tid);
// Slot 0: event (code); 1: traffic-stream admission result (admitted);
// 2: element body to follow a TSPEC (TSID, minimum PHY rate, out bytes of
// at most 255, out length); 3: management frame protection in force;
// 7: null frame sent (power-management bit); 8: hooks enabled.
typedef void (*ieee80211_ccx_event_fn)(PVOID arg, ULONG code);
typedef void (*ieee80211_ccx_ts_result_fn)(PVOID arg, ULONG admitted);
typedef void (*ieee80211_ccx_ts_elem_fn)(PVOID arg, ULONG tsid, ULONG min_phy_rate, UCHAR *out, UCHAR *out_len);
typedef int (*ieee80211_ccx_query_fn)(PVOID arg);
typedef void (*ieee80211_ccx_null_sent_fn)(PVOID arg, ULONG pm_bit);
constexpr int IEEE80211_CCX_SLOT_EVENT = 0;
constexpr int IEEE80211_CCX_SLOT_TS_RESULT = 1;
constexpr int IEEE80211_CCX_SLOT_TS_ELEM = 2;
constexpr int IEEE80211_CCX_SLOT_MFP = 3;
constexpr int IEEE80211_CCX_SLOT_NULL_SENT = 7;
constexpr int IEEE80211_CCX_SLOT_ENABLED = 8;

constexpr ULONG IEEE80211_VAP_EVENT_RECORD_SIZE = 256;
constexpr ULONG IEEE80211_VAP_PEER_ADDRS = 8;

// Signal of one network heard, looked up by its SSID.
constexpr int IEEE80211_SSID_SIGNAL_MAX = 100;
struct ieee80211_ssid_signal {
    UCHAR ssid[IEEE80211_NWID_LEN + 1];
    UCHAR ssid_len;
    UCHAR rssi[3]; // chains 0-2
    ULONG word;    // the receive status's first word
};

// Transmit and receive events of a vap (ieee80211_vap_txrx_event.type).
enum : ULONG {
    IEEE80211_VAP_INPUT_EVENT_UCAST = 0x1,         // value bit 0: More Data
    IEEE80211_VAP_INPUT_EVENT_LAST_MCAST = 0x2,
    IEEE80211_VAP_INPUT_EVENT_EOSP = 0x4,
    IEEE80211_VAP_OUTPUT_EVENT_DATA = 0x10,
    IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL = 0x20, // value: completion status flags
    IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX = 0x40,      // value: completion status flags
    IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY = 0x80,
};
constexpr int IEEE80211_MAX_TXRX_EVENT_HANDLERS = 4;
// Built on the raiser's stack: valid only during the handler's call.
struct ieee80211_vap_txrx_event {
    ULONG type;
    const UCHAR *wh; // the frame's 802.11 header (events 0x20 and 0x40)
    ULONG value;
};
typedef void (*ieee80211_vap_txrx_event_handler)(ieee80211vap *vap, const ieee80211_vap_txrx_event *event, PVOID arg);
struct ieee80211_vap_txrx_event_slot {
    ieee80211_vap_txrx_event_handler handler; // null: free
    PVOID arg;
    ULONG mask;
};

struct ieee80211vap {
    ieee80211vap *vap_next;
    ieee80211vap **vap_prev;
    ieee80211com *vap_ic;
    ULONG vap_id;
    PVOID vap_os_owner;
    const wlan_event_handler_table *vap_os_events;
    PVOID vap_mlme_args[IEEE80211_MAX_VAP_HANDLER_TABLES];
    const ieee80211_mlme_event_handler_table *vap_mlme_handlers[IEEE80211_MAX_VAP_HANDLER_TABLES];
    PVOID vap_misc_args[IEEE80211_MAX_VAP_HANDLER_TABLES];
    const ieee80211_vap_misc_event_handler_table *vap_misc_handlers[IEEE80211_MAX_VAP_HANDLER_TABLES];
    PVOID vap_event_args[IEEE80211_MAX_VAP_EVENT_HANDLERS];
    ieee80211_vap_event_handler vap_event_handlers[IEEE80211_MAX_VAP_EVENT_HANDLERS];
    PVOID vap_os_ops_ctx;
    PVOID vap_os_ops;
    ULONGLONG vap_debug_mask;
    UCHAR vap_myaddr[6];
    UCHAR vap_hwaddr[6];
    ULONG vap_opmode;
    ULONG vap_class;
    ULONG vap_create_flags;
    ULONG vap_ic_flags;
    ULONG vap_ic_flags_ext;
    ULONG vap_state_flags;
    ULONG vap_flags;
    ULONG vap_caps;
    USHORT vap_options;
    UCHAR vap_option_byte;
    ULONG vap_mcast_rate;
    ULONG vap_mcast_rate_param;
    USHORT vap_mgmt_rate; // rate of the vap's management frames and beacons, 0 = the lower MAC's own
    ULONG vap_node_count;
    volatile LONG vap_atomic_word;
    ieee80211_vap_stats vap_stats;
    alignas(8) UCHAR vap_ucast_stats[IEEE80211_VAP_STATS_SIZE]; // 64-bit counters, see ieee80211_stat64_add
    alignas(8) UCHAR vap_mcast_stats[IEEE80211_VAP_STATS_SIZE];
    qfw_os_spinlock vap_lock;
    USHORT vap_max_aid;
    UCHAR vap_dtim_period;
    USHORT vap_param5;  // 10-10000: wider than its byte of old
    ieee80211_node *vap_bss;
    ieee80211_rateset vap_rates[IEEE80211_MODE_MAX];
    ULONG vap_fixed_rate_kind;
    ULONG vap_fixed_rate;
    ULONG vap_param49_copy;
    ULONG vap_fixed_rate_param;
    ULONG vap_param49;
    USHORT vap_rts_threshold;
    // Transmit protection: 0 none, 1 CTS-to-self, 2 RTS/CTS; stations of the vap in power save.
    UCHAR vap_protmode;
    ULONG vap_ps_sta;
    USHORT vap_frag_threshold;
    USHORT vap_def_txkey;
    ieee80211_key vap_nw_keys[4];
    ieee80211_key vap_mfp_key;
    UCHAR vap_wps_enabled;
    UCHAR vap_param61;
    ULONG vap_des_mode;
    ULONG vap_des_word;
    USHORT vap_des_modes;
    ieee80211_channel *vap_des_chan[IEEE80211_MODE_MAX];
    ieee80211_channel *vap_bsschan;
    UCHAR vap_opt[4];
    int vap_des_nssid;
    ieee80211_ssid vap_des_ssid[IEEE80211_SCAN_MAX_SSID];
    ULONG vap_param3;
    ULONG vap_param4;
    ULONG vap_param4b;
    ULONGLONG vap_last_traffic;
    ULONGLONG vap_activity_time;
    ULONGLONG vap_last_ps_time;
    PVOID vap_sta_power;
    USHORT vap_keepalive_period;
    USHORT vap_keepalive_ticks;
    UCHAR vap_opt2[2];
    volatile LONG vap_txpend;
    UCHAR vap_tx_records[10][12];
    UCHAR *vap_appie;
    ULONG vap_appie_len;
    USHORT vap_country_band;
    UCHAR vap_country_ie[254];
    UCHAR vap_wme_enable;
    UCHAR vap_wme_byte;
    UCHAR vap_wme_adjust; // written by the glue
    UCHAR vap_uapsd_mask; // the U-APSD AC mask of a station vap
    UCHAR vap_uapsd_byte2;
    UCHAR vap_uapsd_maxsp;
    PVOID vap_mlme;
    PVOID vap_scan_table;
    PVOID vap_aplist_config;
    // The scanner's per-vap words.
    USHORT vap_scan_requestor;      // written by wlan_scan_get_requestor_id
    UCHAR vap_scan_band;            // 0 any band, 1 only 2.4 GHz, 2 only 5 GHz
    USHORT vap_internal_scan_idx;   // saved channel index of an internal scan
    PVOID vap_candidates;
    PVOID vap_resmgr_priv;
    // Pause and forced sleep.
    UCHAR vap_pause_flags;
    UCHAR vap_sleep_count;
    UCHAR vap_pause_count;
    qfw_os_spinlock vap_sleep_lock;
    volatile LONG vap_beacon_count; // beacons of the BSS since the last forced sleep or wake
    USHORT vap_min_beacons;
    USHORT vap_min_idle_ms;
    ULONG vap_sleep_words[4];
    ieee80211_acl *vap_acl;
    PVOID vap_wyn_info;
    ULONG vap_param68;
    ULONG vap_param57;
    UCHAR vap_param51;
    UCHAR vap_param52;
    UCHAR vap_ht40_mode;
    ULONG vap_detach_hooks[16];
    void (*vap_detach_hook[2])(ieee80211vap *vap);
    ieee80211vap_callbacks vap_cb;
    // Tail bytes: 1 at setup; parameters 62, 67, 69-72, 104, 105, 106.
    UCHAR vap_tail_one;
    UCHAR vap_tail_one2;
    USHORT vap_param62;
    UCHAR vap_param67;
    UCHAR vap_inact[4]; // parameters 69-72, 15-second units
    UCHAR vap_param104;
    UCHAR vap_param105;
    USHORT vap_tail_zero;
    USHORT vap_param106;
    // Channel-switch handling of the protocol defaults.
    qfw_os_spinlock vap_csa_lock;
    ULONG vap_csa_pending;
    // The vap state machine's state (0 INIT).
    ULONG vap_state;
    // The state machine: 1 while an event is applied; stopped events
    // waiting for the work item (under ic_lock).
    ULONG vap_sm_reentry;
    ieee80211vap *vap_stopped_next;
    ULONG vap_stopped_pending;
    // Set (under the machine's lock) once an event has marked the vap to be
    // freed: events arriving before the free are not applied.
    ULONG vap_sm_freeing;
    // Transmit and receive event registry (under vap_lock).
    ieee80211_vap_txrx_event_slot vap_txrx_slots[IEEE80211_MAX_TXRX_EVENT_HANDLERS];
    ULONG vap_txrx_event_mask; // union of the occupied slots' masks

    // ---- What the node table, the bss node and station admission use ----
    ULONG *vap_aid_bitmap;
    ULONG vap_sta_assoc;
    ULONG vap_max_sta;             // 0: vap_max_aid
    UCHAR vap_sta_full;
    ULONG vap_cur_mode;            // current phy mode
    ieee80211_sta_change_fn vap_sta_change;
    ieee80211_sta_event_fn vap_sta_join;
    ieee80211_sta_event_fn vap_sta_leave;
    // TIM-set method of an AP vap's power save (null when none).
    void (*vap_set_tim)(ieee80211_node *ni, int set);
    ULONG vap_erp_update;          // the next beacon rebuilds its ERP element

    // ---- Security: RSN settings, key hooks and crypto counters ----
    UCHAR vap_ucast_key_set;   // station: a pairwise key was installed
    UCHAR vap_sw_decrypt;      // decrypt flagged unicast CCMP frames in software
    ieee80211_rsn_info vap_rsn;
    ieee80211_privacy_exemption vap_privacy_filters[4];
    ULONG vap_privacy_filters_count;
    ieee80211_pmkid_entry vap_pmkid_list[3];
    USHORT vap_pmkid_count;
    ieee80211_crypto_stats vap_crypto_stats;
    ieee80211_crypto_mac_stats vap_crypto_mac_stats[2]; // unicast, multicast
    ieee80211_tkip_cm vap_tkip_cm[2];                   // unicast, multicast

    // ---- Elements ----
    UCHAR vap_sm_ps;           // SM power save on: keep the peer's field
    UCHAR vap_intolerant40;    // advertise 40 MHz intolerance
    UCHAR vap_txbf;            // AP: advertise transmit beamforming
    USHORT vap_obss_interval;  // OBSS trigger-scan interval, 0: 300
    ULONG vap_assoc_comeback;  // association comeback time from the AP

    // ---- Beacons ----
    UCHAR vap_tim_bitmap[IEEE80211_TIM_BITMAP_LEN]; // bit n: the station of AID n holds frames
    UCHAR vap_tim_changed;       // the next beacon rewrites its TIM
    ULONG vap_ps_pending;        // stations holding buffered frames
    volatile LONG vap_ps_hold;   // beacons held while nonzero
    UCHAR vap_beacon_stop;       // beacons stopped
    UCHAR vap_11b_only;          // beacons advertise the 11b rates only
    UCHAR vap_11g_basic;         // the ERP rates are the basic rates
    UCHAR vap_wme_changed;       // the next beacon rebuilds its WME element
    UCHAR vap_beacon_copy_on;    // keep a copy of each changed beacon
    UCHAR vap_csa_announcing;    // the beacons announce a channel switch
    UCHAR vap_csa_counter;       // beacons sent with the announcement
    UCHAR *vap_beacon_copy;      // the latest beacon, IEEE80211_BEACON_COPY_LEN bytes
    ULONG vap_beacon_copy_len;

    // ---- Data send and completion ----
    ULONGLONG vap_last_data;                   // ms of the last data frame sent or received
    ULONGLONG vap_data_bytes;                  // data bytes sent and received
    ULONGLONG vap_last_bss_tx;                 // ms of the last frame sent to the BSS
    ULONGLONG vap_pause_tx_bytes;              // bytes and frames handed on by the send
    ULONGLONG vap_pause_tx_frames;
    // The port's traffic-stream handler table: slot 5 told of a QoS frame
    // (argument, 1, TID), slot 6 asked (argument, TID), 0 drops the frame.
    const ieee80211_tsp_handler_table *vap_tsp_handlers;
    PVOID vap_tsp_arg;
    // ---- Receive ----
    // Management frames of a vap that is not ready (node, frame, subtype,
    // status); non-zero when it took the frame's meaning.
    int (*vap_input_filter)(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
    PVOID vap_p2p_owner;          // the Wi-Fi Direct object owning the vap, where its filters find it
    volatile LONG vap_rx_guard;   // 1 while a frame of this vap is in the input
    PKTHREAD vap_rx_guard_thread; // the thread holding vap_rx_guard
    ULONGLONG vap_last_ucast;     // station: last unicast frame from the BSS (ms)
    // ---- Management receive ----
    // Beacons and probe responses handled, back to 0 above 1,000,000; the
    // hang check's count (vap_beacon_count counts the BSS's beacons alone).
    volatile LONG vap_rx_beacon_count;
    UCHAR vap_last_ssid_len;      // SSID of the last beacon or probe response
    UCHAR vap_last_ssid[IEEE80211_NWID_LEN];
    UCHAR vap_ssid_signal_count;
    ieee80211_ssid_signal vap_ssid_signal[IEEE80211_SSID_SIGNAL_MAX];
    // An event record waiting for the companion's private query: up to 255
    // bytes, their count in the last byte (0: none).
    UCHAR vap_event_record[IEEE80211_VAP_EVENT_RECORD_SIZE];
    // The addresses of the vap's stations gathered for the companion's
    // private query, at most 8 (a 48-byte record), and their count; under
    // vap_lock, emptied once the query has read them.
    UCHAR vap_peer_addrs[IEEE80211_VAP_PEER_ADDRS][6];
    UCHAR vap_peer_addr_count;
    // ---- Management frames ----
    ieee80211_vap_ie_store vap_ie_store;  // optional, application and probe-request elements
    int (*vap_output_filter)(ieee80211vap *vap, wbuf *frame); // non-zero: took the frame
    ULONGLONG vap_last_mgmt_tx;           // ms of the last management send
    UCHAR vap_txsuspended;                // traffic suspended (set by the scanner): QoS nulls carry PM

    // ---- Station link monitor (the station timer lives in the MLME block) ----
    // vap_param3 is the first beacon-miss threshold, vap_param4 the second,
    // vap_param4b the maximum; state flag IEEE80211_VAP_STA turns the
    // software beacon-miss check on.
    volatile LONG vap_sta_timer_live; // 1 from the station attach to its detach
    ULONG vap_bmiss_count;        // missed periods in a row
    ULONGLONG vap_last_beacon;    // ms of the last beacon of the BSS (written by beacon receive)
    // ---- Beacons of the BSS: channel switch and TSF tracking ----
    // The node whose beacon announced a switch; holds a reference while set
    // (under vap_csa_lock).
    ieee80211_node *vap_csa_node;
    ieee80211_channel *vap_csa_chan; // the announced channel, null when unknown
    os_timer_t vap_csa_timer;
    UCHAR vap_csa_timer_ready;
    ULONGLONG vap_tsf_offset;     // last significant beacon TSF offset, us (under vap_lock)
    UCHAR vap_tsf_sign;           // 1: the local clock was ahead
    // ---- Access point: receive side ----
    UCHAR vap_open_sta;           // stations without an RSN/WPA element may join a WPA/RSN BSS open
    struct ieee80211_probereq_capture *vap_probereq_capture; // owned by the miniport, may be null
    UCHAR vap_csa_action_chan;    // channel of the last channel-switch announcement sent
    UCHAR vap_csa_action_retries; // its resends after failures, kept per vap
    // ---- Power module: pause references, TIM length, smart power save ----
    ieee80211_power_pause *vap_power_pause; // null when none could be had
    ieee80211_smartps *vap_smartps;         // station vaps only
    USHORT vap_tim_len;                     // bytes of vap_tim_bitmap in use (0: no bitmap)
    UCHAR vap_smartps_rssi_thresh;
    UCHAR vap_smartps_rate_thresh;          // Mbit/s
    // Set: the current transmit rate is reported as the standard rate at or
    // above it (the owning port sets it from its link-speed report switch).
    UCHAR vap_rate_table;
};

// ---- Accessors ----------------------------------------------------------------------------------
// The state and flag words are written by the state machines and read from the
// receive and send paths without a lock, so every access is one atomic word access.
inline ULONG ieee80211_vap_word_load(const ULONG &w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
inline void ieee80211_vap_word_or(ULONG &w, ULONG bits) { __atomic_fetch_or(&w, bits, __ATOMIC_ACQ_REL); }
inline void ieee80211_vap_word_and(ULONG &w, ULONG bits) { __atomic_fetch_and(&w, bits, __ATOMIC_ACQ_REL); }
// The phy mode, set as the vap joins or starts while the send and receive
// roads read it for their statistics.
inline ULONG ieee80211_vap_cur_mode(const ieee80211vap *vap) { return __atomic_load_n(&vap->vap_cur_mode, __ATOMIC_RELAXED); }
inline void ieee80211_vap_set_cur_mode(ieee80211vap *vap, ULONG mode) { __atomic_store_n(&vap->vap_cur_mode, mode, __ATOMIC_RELAXED); }
// Changed under the vap lock, read without it by the resource manager's dispatch.
inline ULONG ieee80211_vap_node_count(const ieee80211vap *vap) { return __atomic_load_n(&vap->vap_node_count, __ATOMIC_ACQUIRE); }
inline BOOLEAN ieee80211_vap_is_active(const ieee80211vap *vap)
{
    return vap && (ieee80211_vap_word_load(vap->vap_state_flags) & IEEE80211_VAP_RUNNING) ? TRUE : FALSE;
}
// Without a reference: the caller holds the vap.
inline ieee80211_node *ieee80211_vap_get_bss_node(const ieee80211vap *vap) { return vap->vap_bss; }
inline BOOLEAN ieee80211_vap_is_not_active(const ieee80211vap *vap) { return ieee80211_vap_is_active(vap) ? FALSE : TRUE; }
inline BOOLEAN ieee80211_vap_active_test(ieee80211vap *vap) { return ieee80211_vap_is_active(vap); }
inline BOOLEAN ieee80211_vap_is_ready(const ieee80211vap *vap)
{
    return vap && (ieee80211_vap_word_load(vap->vap_state_flags) & IEEE80211_VAP_READY) ? TRUE : FALSE;
}
inline int ieee80211_vap_is_deleted(const ieee80211vap *vap)
{
    return vap && (ieee80211_vap_word_load(vap->vap_state_flags) & IEEE80211_VAP_DELETED) ? 1 : 0;
}
inline ULONG ieee80211vap_get_opmode(const ieee80211vap *vap) { return vap->vap_opmode; }
// Stores the port's hook table and its argument (null: none).
inline void wlan_vap_register_ccx_hooks(ieee80211vap *vap, PVOID arg, const ieee80211_tsp_handler_table *table)
{
    vap->vap_tsp_arg = arg;
    vap->vap_tsp_handlers = table;
}
inline PVOID ieee80211_ccx_slot(const ieee80211vap *vap, int slot)
{
    return vap && vap->vap_tsp_handlers ? vap->vap_tsp_handlers->slots[slot] : nullptr;
}
// Slot 3 and slot 8: 0 when empty.
inline int ieee80211_ccx_mfp(const ieee80211vap *vap)
{
    auto fn = reinterpret_cast<ieee80211_ccx_query_fn>(ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_MFP));
    return fn ? fn(vap->vap_tsp_arg) : 0;
}
inline int ieee80211_ccx_enabled(const ieee80211vap *vap)
{
    auto fn = reinterpret_cast<ieee80211_ccx_query_fn>(ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_ENABLED));
    return fn ? fn(vap->vap_tsp_arg) : 0;
}
inline ieee80211com *wlan_get_device(ieee80211vap *vap) { return vap->vap_ic; }
inline UCHAR *wlan_vap_get_macaddr(ieee80211vap *vap) { return vap->vap_myaddr; }
inline UCHAR *wlan_vap_get_hw_macaddr(ieee80211vap *vap) { return vap->vap_hwaddr; }
inline ULONG ieee80211_vap_get_ext_flags(const ieee80211vap *vap) { return vap->vap_create_flags; }
inline PVOID ieee80211vap_get_resmgr_priv(const ieee80211vap *vap) { return vap ? vap->vap_resmgr_priv : nullptr; }
inline void ieee80211vap_set_resmgr_priv(ieee80211vap *vap, PVOID p) { vap->vap_resmgr_priv = p; }
inline PVOID ieee80211_vap_get_scan_table(ieee80211vap *vap) { return vap->vap_scan_table; }
inline PVOID ieee80211_vap_get_aplist_config(ieee80211vap *vap) { return vap->vap_aplist_config; }
inline PVOID ieee80211_vap_get_candidate_list(ieee80211vap *vap) { return vap->vap_candidates; }
inline ULONGLONG ieee80211_vap_get_last_traffic_time(const ieee80211vap *vap) { return vap->vap_last_traffic; }
// The idle test's stamp: management and null frames sent, data received.
// The send roads and the receive road write it on their own threads.
inline ULONGLONG ieee80211_vap_get_last_ps_time(const ieee80211vap *vap)
{
    return __atomic_load_n(&vap->vap_last_ps_time, __ATOMIC_RELAXED);
}
inline void ieee80211_vap_note_ps_activity(ieee80211vap *vap, ULONGLONG now)
{
    __atomic_store_n(&vap->vap_last_ps_time, now, __ATOMIC_RELAXED);
}
// Read while completions on other threads count down.
inline LONG ieee80211_vap_txpend_count(const ieee80211vap *vap)
{
    return std::atomic_ref<LONG>(*const_cast<LONG *>(&vap->vap_txpend)).load(std::memory_order_relaxed);
}
inline void ieee80211_vap_txpend_inc(ieee80211vap *vap) { InterlockedIncrement(&vap->vap_txpend); }
inline void ieee80211_vap_txpend_dec(ieee80211vap *vap) { InterlockedDecrement(&vap->vap_txpend); }
// Set from received action frames, read on the send road and by the roam
// logic on their own threads.
inline UCHAR wlan_get_tspec_state(ieee80211vap *vap)
{
    return __atomic_load_n(&vap->vap_ic->ic_tspec_admitted, __ATOMIC_ACQUIRE);
}
inline void wlan_set_tspec_state(ieee80211vap *vap, UCHAR v)
{
    __atomic_store_n(&vap->vap_ic->ic_tspec_admitted, v, __ATOMIC_RELEASE);
}
// A port names itself once the vap (and its state machine) exists and stops
// naming it before the vap goes, while the machine's work items and the send
// and receive paths read the name: one atomic word.
inline void wlan_vap_set_os_handle(ieee80211vap *vap, PVOID owner)
{
    __atomic_store_n(&vap->vap_os_owner, owner, __ATOMIC_RELEASE);
}
inline PVOID ieee80211_vap_os_owner(const ieee80211vap *vap)
{
    return __atomic_load_n(&vap->vap_os_owner, __ATOMIC_ACQUIRE);
}
inline void wlan_vap_register_event_handlers(ieee80211vap *vap, const wlan_event_handler_table *t)
{
    vap->vap_os_events = t;
}
inline void wlan_vap_set_os_ops(ieee80211vap *vap, PVOID ctx, PVOID ops)
{
    vap->vap_os_ops_ctx = ctx;
    vap->vap_os_ops = ops;
}
USHORT wlan_get_bss_beacon_interval(ieee80211vap *vap);
void wlan_set_bss_beacon_interval(ieee80211vap *vap, USHORT intval);

// ---- Creation, deletion, the walk ---------------------------------------------------------------
ieee80211vap *wlan_vap_create(ieee80211com *ic, ULONG opmode, ULONG vapClass, ULONG flags, const UCHAR *macaddr);
int wlan_vap_delete(ieee80211vap *vap);
int ieee80211_vap_setup(ieee80211com *ic, ieee80211vap *vap, ULONG opmode, ULONG vapClass, ULONG flags,
                        const UCHAR *macaddr);
int ieee80211_vap_attach(ieee80211vap *vap);
void ieee80211_vap_detach(ieee80211vap *vap);
void ieee80211_vap_free(ieee80211vap *vap);

// Calls fn(arg, vap) for each vap of the device that is not being deleted
// and has a bss node, at most 8, holding a reference to the bss node
// across the call; the number visited.
typedef void (*ieee80211_vap_iter_func)(PVOID arg, ieee80211vap *vap);
int wlan_iterate_vap_list(ieee80211com *ic, ieee80211_vap_iter_func fn, PVOID arg);

// ---- Handler registries -------------------------------------------------------------------------
int ieee80211_vap_register_event_handler(ieee80211vap *vap, ieee80211_vap_event_handler fn, PVOID arg);
int ieee80211_vap_unregister_event_handler(ieee80211vap *vap, ieee80211_vap_event_handler fn, PVOID arg);
int ieee80211_vap_register_misc_event_handlers(ieee80211vap *vap, PVOID arg,
                                               const ieee80211_vap_misc_event_handler_table *t);
int ieee80211_vap_unregister_misc_event_handlers(ieee80211vap *vap, PVOID arg,
                                                 const ieee80211_vap_misc_event_handler_table *t);
int ieee80211_vap_register_mlme_event_handlers(ieee80211vap *vap, PVOID arg,
                                               const ieee80211_mlme_event_handler_table *t);
int ieee80211_vap_unregister_mlme_event_handlers(ieee80211vap *vap, PVOID arg,
                                                 const ieee80211_mlme_event_handler_table *t);
inline int wlan_vap_register_event_handler(ieee80211vap *v, ieee80211_vap_event_handler f, PVOID a)
{
    return ieee80211_vap_register_event_handler(v, f, a);
}
inline int wlan_vap_unregister_event_handler(ieee80211vap *v, ieee80211_vap_event_handler f, PVOID a)
{
    return ieee80211_vap_unregister_event_handler(v, f, a);
}
inline int wlan_vap_register_misc_event_handlers(ieee80211vap *v, PVOID a, const ieee80211_vap_misc_event_handler_table *t)
{
    return ieee80211_vap_register_misc_event_handlers(v, a, t);
}
inline int wlan_vap_unregister_misc_event_handlers(ieee80211vap *v, PVOID a, const ieee80211_vap_misc_event_handler_table *t)
{
    return ieee80211_vap_unregister_misc_event_handlers(v, a, t);
}
inline int wlan_vap_register_mlme_event_handlers(ieee80211vap *v, PVOID a, const ieee80211_mlme_event_handler_table *t)
{
    return ieee80211_vap_register_mlme_event_handlers(v, a, t);
}
inline int wlan_vap_unregister_mlme_event_handlers(ieee80211vap *v, PVOID a, const ieee80211_mlme_event_handler_table *t)
{
    return ieee80211_vap_unregister_mlme_event_handlers(v, a, t);
}
void ieee80211_vap_deliver_event(ieee80211vap *vap, const ieee80211_vap_event *event);
// Calls slot n of every registered misc table with (vap, argument, value).
void ieee80211_vap_deliver_misc(ieee80211vap *vap, int slot, PVOID value);

// Transmit and receive event registry: 4 handlers, each with its event mask.
NTSTATUS ieee80211_vap_txrx_event_register(ieee80211vap *vap, ieee80211_vap_txrx_event_handler handler, PVOID arg,
                                           ULONG mask);
NTSTATUS ieee80211_vap_txrx_event_unregister(ieee80211vap *vap, ieee80211_vap_txrx_event_handler handler, PVOID arg);
void ieee80211_vap_txrx_event_deliver(ieee80211vap *vap, const ieee80211_vap_txrx_event *event);
// Non-zero when some handler asked for one of the event bits.
inline ULONG ieee80211_vap_txrx_event_wanted(const ieee80211vap *vap, ULONG type)
{
    return vap->vap_txrx_event_mask & type;
}

NTSTATUS wlan_vap_get_bssid(ieee80211vap *vap, UCHAR out[6]);
int wlan_get_bss_rssi_info(ieee80211vap *vap, UCHAR out[8], ULONG kind);
int wlan_vap_alloc_macaddr(ieee80211com *ic, UCHAR mac[6]);
int wlan_vap_free_macaddr(ieee80211com *ic, const UCHAR mac[6]);
int ieee80211_vap_match_ssid(const ieee80211vap *vap, const UCHAR *ssid, ULONG len);

// ---- Pause, forced sleep and start --------------------------------------------------------------
int ieee80211_vap_pause(ieee80211vap *vap);
int ieee80211_vap_unpause(ieee80211vap *vap);
int ieee80211_vap_force_sleep(ieee80211vap *vap, ULONG timeoutMs);
int ieee80211_vap_force_wake(ieee80211vap *vap);
int ieee80211_vap_pause_nodes(ieee80211vap *vap);
int ieee80211_vap_resume_nodes(ieee80211vap *vap);
void ieee80211_vap_clear_force_sleep(ieee80211vap *vap);
int ieee80211_vap_is_idle(ieee80211vap *vap);
int ieee80211_vap_start(ieee80211vap *vap);
void ieee80211_vap_start_done(ieee80211vap *vap, int ok);
int ieee80211_vap_notify_channel(ieee80211vap *vap, PVOID arg);
// Stops an access-point vap's BSS into standby (stations removed without
// disassociation frames when sendDisassoc is 0); other modes only hear that
// they have no channel.
void ieee80211_vap_stop_to_standby(ieee80211vap *vap, int sendDisassoc);
// Tells the vap's misc handlers, and an access point's stations, that the
// vap moves to IEEE channel chan.
void ieee80211_vap_announce_chan_switch(ieee80211vap *vap, UCHAR chan);
ULONG ieee80211_vap_get_threshold(const ieee80211vap *vap, ULONG id);
void ieee80211_vap_set_threshold(ieee80211vap *vap, ULONG id, ULONG value);
void ieee80211_vap_pause_attach(ieee80211com *ic, ieee80211vap *vap);
void ieee80211_vap_pause_detach(ieee80211com *ic, ieee80211vap *vap);
// The vap's handler of the station power-save module's reports: kind 0
// sleep result (failed nonzero on failure), kind 1 awake; arg is the vap.
struct ieee80211_sta_power;
void ieee80211_vap_sta_power_handler(ieee80211_sta_power *ps, ULONG kind, ULONG failed, PVOID arg);

// ---- Parameters ---------------------------------------------------------------------------------
ULONG wlan_get_param(ieee80211vap *vap, ULONG id);
int wlan_set_param(ieee80211vap *vap, ULONG id, ULONG value);
ULONG wlan_get_device_param(ieee80211com *ic, ULONG id);
int wlan_set_device_param(ieee80211com *ic, ULONG id, ULONG value);
int wlan_get_desired_ssid(ieee80211vap *vap, int n, ieee80211_ssid **out);
int ieee80211_get_desired_ssidlist(ieee80211vap *vap, ieee80211_ssid *out, int capacity);
int wlan_get_desired_ssidlist(ieee80211vap *vap, ieee80211_ssid *out, int capacity);
int wlan_set_desired_ssidlist(ieee80211vap *vap, USHORT count, const ieee80211_ssid *entries);
void wlan_get_bss_ssid(ieee80211vap *vap, ieee80211_ssid *out);
int wlan_get_chanlist(ieee80211vap *vap, ieee80211_channel *out, ULONG *count);
// Records a channel switch to IEEE channel ieee after count beacons.
int wlan_set_chanswitch(ieee80211vap *vap, UCHAR ieee, UCHAR count);
void wlan_set_debug_flags(ieee80211vap *vap, ULONGLONG mask);

#define IEEE80211_VAP_FLAG_ACCESSORS(name, word, bit)                                            \
    inline void ieee80211_vap_##name##_set(ieee80211vap *v) { if (v) ieee80211_vap_word_or(v->word, (bit)); } \
    inline void ieee80211_vap_##name##_clear(ieee80211vap *v) { if (v) ieee80211_vap_word_and(v->word, ~(ULONG)(bit)); } \
    inline int ieee80211_vap_##name##_is_set(const ieee80211vap *v) { return v && (ieee80211_vap_word_load(v->word) & (bit)) ? 1 : 0; }
IEEE80211_VAP_FLAG_ACCESSORS(doth, vap_flags, IEEE80211_VAPF_DOTH)
IEEE80211_VAP_FLAG_ACCESSORS(flag2, vap_flags, IEEE80211_VAPF_2)
IEEE80211_VAP_FLAG_ACCESSORS(wme, vap_flags, IEEE80211_VAPF_WME)
IEEE80211_VAP_FLAG_ACCESSORS(connected, vap_flags, IEEE80211_VAPF_CONNECTED)
IEEE80211_VAP_FLAG_ACCESSORS(flag200, vap_flags, IEEE80211_VAPF_200)
IEEE80211_VAP_FLAG_ACCESSORS(rrm, vap_flags, IEEE80211_VAPF_RRM)
IEEE80211_VAP_FLAG_ACCESSORS(flag1000, vap_flags, IEEE80211_VAPF_1000)
IEEE80211_VAP_FLAG_ACCESSORS(dfs_restart, vap_flags, IEEE80211_VAPF_DFS_RESTART)
IEEE80211_VAP_FLAG_ACCESSORS(flag14, vap_flags, IEEE80211_VAPF_FLAG14)
IEEE80211_VAP_FLAG_ACCESSORS(state100, vap_state_flags, IEEE80211_VAP_STATE100)
IEEE80211_VAP_FLAG_ACCESSORS(state400, vap_state_flags, IEEE80211_VAP_STATE400)
#undef IEEE80211_VAP_FLAG_ACCESSORS
inline int ieee80211_vap_is_connected(const ieee80211vap *v) { return v && ieee80211_vap_connected_is_set(v) ? 1 : 0; }

// ---- Access-control list ------------------------------------------------------------------------
enum : ULONG { IEEE80211_ACL_OPEN = 0, IEEE80211_ACL_ALLOW = 1, IEEE80211_ACL_DENY = 2 };
int ieee80211_acl_attach(ieee80211vap *vap);
int ieee80211_acl_detach(ieee80211vap *vap);
int wlan_acl_add(ieee80211vap *vap, const UCHAR mac[6]);
int ieee80211_acl_set_policy(ieee80211vap *vap, ULONG policy);
int ieee80211_acl_flush(ieee80211vap *vap);
int wlan_set_acl_policy(ieee80211vap *vap, int command);
int ieee80211_acl_check(ieee80211vap *vap, const UCHAR mac[6]);

// ---- Reset, statistics, wake-on-WLAN -------------------------------------------------------------
struct ieee80211_reset_request {
    ULONG type;  // 0 all vaps, 1 this vap
    ULONG flags; // IEEE80211_RESET_*
    UCHAR macaddr[6];
    ULONG mode;
};
constexpr ULONG IEEE80211_RESET_STATS = 0x1;
constexpr ULONG IEEE80211_RESET_MODE = 0x2;
constexpr ULONG IEEE80211_RESET_MAC = 0x4;
constexpr ULONG IEEE80211_RESET_END = 0x8;
constexpr ULONG IEEE80211_RESET_HW = 0x10;
int wlan_reset_start(ieee80211vap *vap, const ieee80211_reset_request *req);
int wlan_reset(ieee80211vap *vap, const ieee80211_reset_request *req);
int wlan_reset_end(ieee80211vap *vap, const ieee80211_reset_request *req);
int ieee80211_vap_reset(ieee80211vap *vap, const ieee80211_reset_request *req);
UCHAR *wlan_get_vap_stats(ieee80211vap *vap, int multicast);
UCHAR *wlan_get_phy_stats(ieee80211com *ic, ULONG mode);

int wlan_vap_report_wow_info(ieee80211vap *vap);
int wlan_vap_push_wow_keys(ieee80211vap *vap);
// At sleep with wake on WLAN: the vap's security offload record (ciphers,
// keys, counters) handed to the lower MAC.
void wlan_vap_prepare_wow(ieee80211vap *vap);
// At the wake-up: what the chip did while asleep (counters, sequence
// number, a new protection key) taken into the vap.
void wlan_vap_wake_update(ieee80211vap *vap);
