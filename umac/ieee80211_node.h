// Nodes and the device's node table, the bss node of each vap, ad hoc
// join and merge, station admission and aging, and the firmware's mirror
// of vaps and nodes.
#pragma once
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/crypto/ieee80211_key.h"
#include "umac/ieee80211_power_queue.h"

struct ieee80211_node_table;
struct ieee80211_scan_entry;
struct wbuf;

// ---- Node flag word ------------------------------------------------------------------------------
constexpr ULONG IEEE80211_NODE_AUTH = 0x1;
constexpr ULONG IEEE80211_NODE_ERP = 0x4;
constexpr ULONG IEEE80211_NODE_HT = 0x8;
constexpr ULONG IEEE80211_NODE_PWR_MGT = 0x10;
constexpr ULONG IEEE80211_NODE_UAPSD = 0x40;
constexpr ULONG IEEE80211_NODE_UAPSD_SLEEP = 0x80;
constexpr ULONG IEEE80211_NODE_UAPSD_SP = 0x100;
constexpr ULONG IEEE80211_NODE_VENDOR_IE = 0x200;
constexpr ULONG IEEE80211_NODE_WDS = 0x800; // a four-address frame came from it
constexpr ULONG IEEE80211_NODE_NOHT = 0x1000;
constexpr ULONG IEEE80211_NODE_WEPTKIP_HT = 0x2000;
constexpr ULONG IEEE80211_NODE_WEPTKIP = 0x4000;
constexpr ULONG IEEE80211_NODE_TEMP = 0x8000;
constexpr ULONG IEEE80211_NODE_40_INTOLERANT = 0x20000;
constexpr ULONG IEEE80211_NODE_TX_PAUSED = 0x40000; // transmissions held (ieee80211node_pause)
constexpr ULONG IEEE80211_NODE_TRACE_FREE = 0x200000;
constexpr ULONG IEEE80211_NODE_PAUSED = 0x800000;
constexpr ULONG IEEE80211_NODE_LEAVE_NOACCT = 0x2000000;

constexpr USHORT IEEE80211_CAPINFO_ESS = 0x1;
constexpr USHORT IEEE80211_CAPINFO_IBSS = 0x2;
constexpr USHORT IEEE80211_CAPINFO_PRIVACY = 0x10;
constexpr USHORT IEEE80211_CAPINFO_SHORT_PREAMBLE = 0x20;
constexpr USHORT IEEE80211_CAPINFO_SHORT_SLOTTIME = 0x400;

constexpr UCHAR IEEE80211_NODE_JOIN_NEW = 1;
constexpr UCHAR IEEE80211_NODE_JOIN_JOINED = 2;
constexpr USHORT IEEE80211_AID_FLAGS = 0xC000;
constexpr int IEEE80211_RXSEQ_COUNT = 18;
constexpr int IEEE80211_UAPSD_STATS = 6;

// uapsd_stats entries.
enum : int {
    IEEE80211_UAPSD_EOSP = 0,
    IEEE80211_UAPSD_TRIGGERS = 1,
    IEEE80211_UAPSD_DUP_TRIGGERS = 2,
    IEEE80211_UAPSD_TRIGGERS_IN_SP = 3,
    IEEE80211_UAPSD_WAKEUPS = 4,
    IEEE80211_UAPSD_SLEEPS = 5,
};

struct ieee80211_node {
    ieee80211_node *list_next;
    ieee80211_node **list_prev;
    ieee80211_node *hash_next;
    ieee80211_node **hash_prev;
    ieee80211_node_table *table;
    ieee80211vap *vap;
    ieee80211com *ic;
    ieee80211_node *bss_node;
    os_sync_object lock;
    volatile LONG refcount;
    // Changed only by locked operations: the receive path's power-save
    // tracking and the transmit path share it (wlan_node_flags_*).
    volatile LONG flags;
    UCHAR vendor_caps;
    USHORT vendor_param;
    USHORT associd;
    ULONG inact_gen;
    USHORT peer_param0, peer_param1;
    USHORT target_param;
    ULONG stats_block[8]; // the node's counters (IEEE80211_NODE_STAT_*)
    USHORT stats_word; // the value that follows the statistics block
    UCHAR country[3];
    USHORT mgmt_txseq;
    USHORT rxseqs0[IEEE80211_RXSEQ_COUNT];
    USHORT rxseqs1[IEEE80211_RXSEQ_COUNT];
    volatile LONG atomic_word;
    USHORT htcap;
    USHORT maxampdu;
    ULONG mpdudensity;
    ULONG txbf_caps;
    UCHAR ht_opmode_bits[3];
    UCHAR chwidth;
    CHAR ext_chan_offset;
    UCHAR sm_ps_action;
    ULONGLONG last_rx_time;
    UCHAR vendor_ht_param;
    USHORT inact, inact_reload;
    UCHAR rssi;
    UCHAR macaddr[6];
    UCHAR bssid[6];
    ULONGLONG tsf;
    USHORT intval;
    USHORT capinfo;
    USHORT ext_caps;             // 0x2 the peer uses WMM, 0x4 the AP offers U-APSD
    UCHAR esslen;
    UCHAR essid[IEEE80211_NWID_LEN];
    ieee80211_rateset rates;
    ieee80211_rateset htrates;
    UCHAR ht_streams; // spatial streams of the peer's HT rates
    ieee80211_channel *chan;
    UCHAR erp;
    USHORT lintval;
    UCHAR minrate;
    UCHAR qosinfo;
    UCHAR uapsd_maxsp;
    USHORT uapsd_last_seq[4];
    UCHAR uapsd_trigger[4];
    UCHAR uapsd_delivery[4];
    volatile LONG uapsd_stats[IEEE80211_UAPSD_STATS];
    volatile LONG uapsd_frames; // data frames sent to the U-APSD queue while the station slept
    UCHAR join_state;
    UCHAR csa_count;
    UCHAR txbf_state; // bit 0: sounding due (the periodic timer fired)
    UCHAR txbf_flags; // beamforming flag byte
    ULONG txbf_period;        // ms between feedback requests, 0 none
    ULONG txbf_report_stamp;  // from the peer's last beamforming report
    UCHAR txbf_retry_count;   // retry-timer restarts since the last periodic request
    os_timer_t txbf_period_timer, txbf_retry_timer;
    UCHAR mpdudensity_code;
    ULONG user_flags;
    // Read by the vap layer and its glue.
    USHORT txseqs[17]; // next transmit sequence number per TID, 16 non-QoS
    // Data frames encapsulated for the peer.
    ULONG tx_frames, tx_ucast, tx_mcast;
    ULONGLONG tx_bytes;
    ieee80211_key ucast_key;
    // Transmit pause and power-save queues.
    USHORT pause_count;
    ieee80211_node_saveq dataq;
    ieee80211_node_saveq mgmtq;
    ULONG psq_aged;    // frames dropped by aging
    ULONG psq_full;    // frames refused by a full queue
    UCHAR was_bss;     // a vap's bss node until replaced
    // ---- Security: the peer's RSN settings and keys ----
    ieee80211_rsn_info rsn;
    ieee80211_key node_keys[5];  // placeholder key, then the four per-peer group keys
    UCHAR wapi_keyix;            // the peer's WAPI unicast key index
    ULONG rx_key_offset;         // receive entry minus transmit entry (static WEP)
    UCHAR auth_mode;             // authentication-mode byte of a bss node
    ULONG rx_noprivacy;          // protected frames received while privacy is off
    // ---- Receive: reassembly and the ad hoc peer check ----
    wbuf *rxfrag;                // the reassembly chain held, or null
    const ieee80211_key *rxfrag_key; // the key its fragments were decrypted with; null: cleartext
    ULONG rxfrag_keygen;         // that key's generation
    ULONGLONG rxfrag_pn;         // CCMP: the packet number of the last fragment joined
    BOOLEAN rxfrag_pn_valid;
    ULONGLONG rxfragstamp;       // up-time (ms) of the last fragment handled
    volatile LONG rxfrag_lock;   // 0 free, 1 held
    ULONG ibss_missed;           // missed checks of an ad hoc peer
    ULONG ibss_probes;           // probes sent to a silent ad hoc peer since it was last heard
    // ---- Management frames: (re)association responses sent ----
    ULONG assocresp_ok;          // with status 0
    ULONG assocresp_refused;     // with another status
    // ---- Station join ----
    ULONGLONG join_time;         // tick count at the start of the join
    ULONGLONG assoc_time;        // ticks from the join start to the accepted association
    // ---- Beacons of the BSS ----
    UCHAR dtim_count;
    UCHAR dtim_period;
    UCHAR maxrate;               // an AMP peer's highest rate (& 0x7F)
    // ---- Access point: a station's request ----
    UCHAR *challenge;            // shared-key challenge (128 bytes), private allocation
    UCHAR *wpa_ie;               // saved elements, id and length first (ieee80211_saveie)
    UCHAR *wps_ie;
    UCHAR *wyn_ie;               // maker element type 1
    UCHAR *wme_ie;
    USHORT assoc_status;         // status of the pending association response; the port clears it to accept
    UCHAR p2p_client;            // a Wi-Fi Direct client of a group owner (its request carried a P2P IE)
    UCHAR p2p_status;            // the P2P status the port set for its association response, 0 none
};
// ext_caps: the peer announced WMM (from its scan entry, then its beacons).
constexpr USHORT IEEE80211_NODE2_WMM = 0x2;

// Locked changes of the node flag word; the previous word.
inline ULONG wlan_node_flags_set(ieee80211_node *ni, ULONG bits)
{
    return static_cast<ULONG>(InterlockedOr(&ni->flags, static_cast<LONG>(bits)));
}
inline ULONG wlan_node_flags_clear(ieee80211_node *ni, ULONG bits)
{
    return static_cast<ULONG>(InterlockedAnd(&ni->flags, ~static_cast<LONG>(bits)));
}
inline ULONG wlan_node_flags(const ieee80211_node *ni)
{
    return static_cast<ULONG>(__atomic_load_n(&ni->flags, __ATOMIC_ACQUIRE));
}

// The counters of a node's statistics block: counted by the receive road
// and the management send road, read by the peer list on the OID thread
// (word-atomic). The last four are the node's receive error counts.
enum : ULONG {
    IEEE80211_NODE_STAT_RX_DATA = 0,    // data frames received whole (opened when protected)
    IEEE80211_NODE_STAT_RX_MGMT = 1,    // management frames received
    IEEE80211_NODE_STAT_TX_MGMT = 2,    // management frames sent to it
    IEEE80211_NODE_STAT_RX_DECRYPT = 3, // protected data frames no key opened
    IEEE80211_NODE_STAT_RX_DUP = 4,     // retried frames dropped as duplicates
    IEEE80211_NODE_STAT_RX_DEMIC = 5,   // frames whose MIC failed
    IEEE80211_NODE_STAT_RX_DECAP = 6,   // frames that could not be decapsulated
    IEEE80211_NODE_STAT_RX_PRIVACY = 7, // frames the privacy filters refused
};
inline void ieee80211_node_stat_inc(ieee80211_node *ni, ULONG which)
{
    __atomic_fetch_add(&ni->stats_block[which], 1u, __ATOMIC_RELAXED);
}
inline ULONG ieee80211_node_stat(const ieee80211_node *ni, ULONG which)
{
    return __atomic_load_n(&ni->stats_block[which], __ATOMIC_RELAXED);
}
// Data frames encapsulated for the node (the send road counts them).
inline ULONG ieee80211_node_tx_frames(const ieee80211_node *ni)
{
    return __atomic_load_n(&ni->tx_frames, __ATOMIC_RELAXED);
}

// The inactivity counter is reset by the receive and send roads and counted
// down by the node timer on other threads: word-atomic accesses.
inline USHORT ieee80211_node_inact(const ieee80211_node *ni) { return __atomic_load_n(&ni->inact, __ATOMIC_RELAXED); }
inline void ieee80211_node_set_inact(ieee80211_node *ni, USHORT v) { __atomic_store_n(&ni->inact, v, __ATOMIC_RELAXED); }
inline USHORT ieee80211_node_inact_reload(const ieee80211_node *ni) { return __atomic_load_n(&ni->inact_reload, __ATOMIC_RELAXED); }
inline void ieee80211_node_inact_dec(ieee80211_node *ni)
{
    USHORT v = ieee80211_node_inact(ni);
    while (v && !__atomic_compare_exchange_n(&ni->inact, &v, static_cast<USHORT>(v - 1), false, __ATOMIC_RELAXED,
                                             __ATOMIC_RELAXED)) {
    }
}

constexpr int IEEE80211_NODE_HASHSIZE = 32;
struct ieee80211_node_table {
    ieee80211com *nt_ic;
    os_rwlock_t nt_lock;
    os_rwlock_t nt_spare_lock;
    ieee80211_node *nt_node;       // list of all nodes
    ieee80211_node **nt_node_tail;
    ieee80211_node *nt_hash[IEEE80211_NODE_HASHSIZE];
    const char *nt_name;
    ULONG nt_gen;
};

// Inactivity values, in passes of the 15-second aging timer.
constexpr USHORT IEEE80211_INACT_INIT = 2;
constexpr USHORT IEEE80211_INACT_AUTH = 12;
constexpr USHORT IEEE80211_INACT_RUN = 20;
constexpr USHORT IEEE80211_INACT_PROBE = 6;
// The vap's inactivity values (vap_inact, parameters 69-72), in 15-second passes.
enum : int {
    IEEE80211_INACT_SLOT_INIT = 0,
    IEEE80211_INACT_SLOT_AUTH = 1,
    IEEE80211_INACT_SLOT_RUN = 2,
    IEEE80211_INACT_SLOT_PROBE = 3,
};
constexpr int IEEE80211_SNAPSHOT_MAX = 128;
constexpr USHORT IEEE80211_AID_DEF = 128;

// ---- Table ----------------------------------------------------------------------------------------
void ieee80211_node_attach(ieee80211com *ic);
void ieee80211_node_detach(ieee80211com *ic);
void ieee80211_node_table_init(ieee80211com *ic, ieee80211_node_table *nt, const char *name);
// Links a node at the tail of the table's list and in its bucket; the
// table's reference is the caller's to give.
void ieee80211_node_table_link(ieee80211_node_table *nt, ieee80211_node *ni);
ieee80211_node *ieee80211_alloc_node(ieee80211_node_table *nt, ieee80211vap *vap, const UCHAR macaddr[6]);
ieee80211_node *ieee80211_ref_node(ieee80211_node *ni);
// Drops one reference; the last one frees the node through the device.
void ieee80211_free_node(ieee80211_node *ni);
ieee80211_node *ieee80211_find_node(ieee80211_node_table *nt, const UCHAR macaddr[6]);
ieee80211_node *ieee80211_find_node_nolock(ieee80211_node_table *nt, const UCHAR macaddr[6]);
// wh: the 802.11 header (at least 16 bytes for control frames, 24 otherwise).
ieee80211_node *ieee80211_find_rxnode(ieee80211com *ic, const UCHAR *wh);
ieee80211_node *ieee80211_find_rxnode_nolock(ieee80211com *ic, const UCHAR *wh);
ieee80211_node *ieee80211_find_txnode(ieee80211vap *vap, const UCHAR dest[6]);
typedef void (*ieee80211_iter_func)(PVOID arg, ieee80211_node *ni);
// Calls fn for every node of the device table with the table locked for
// reading; fn may remove nodes (the table lock upgrades on the same
// thread) but must not look nodes up through the locked lookups.
void ieee80211_iterate_node(ieee80211com *ic, ieee80211_iter_func fn, PVOID arg);
// Snapshot filters: associated and unassociated nodes.
constexpr ULONG IEEE80211_SNAPSHOT_ASSOC = 0x1;
constexpr ULONG IEEE80211_SNAPSHOT_UNASSOC = 0x2;
// The number of matching nodes (fn runs for the first 128, without the lock).
int ieee80211_node_iterate_vap_snapshot(ieee80211vap *vap, ieee80211_iter_func fn, PVOID arg, ULONG filter);
int wlan_iterate_station_list(ieee80211vap *vap, ieee80211_iter_func fn, PVOID arg);
int wlan_iterate_all_sta_list(ieee80211vap *vap, ieee80211_iter_func fn, PVOID arg);
void ieee80211_node_table_reset(ieee80211_node_table *nt, ieee80211vap *vap);
void ieee80211_node_reclaim(ieee80211_node_table *nt, ieee80211_node *ni);
int ieee80211_node_latevattach(ieee80211vap *vap);
void ieee80211_node_vap_free_aid(ieee80211vap *vap);
const char *ieee80211_ether_sprintf(const UCHAR *mac);

// ---- Accessors ------------------------------------------------------------------------------------
inline void ieee80211_node_set_flag(ieee80211_node *ni, ULONG bits) { wlan_node_flags_set(ni, bits); }
// Non-zero when any of bits is set, in the whole flag word.
inline int wlan_node_has_flag(const ieee80211_node *ni, ULONG bits) { return (wlan_node_flags(ni) & bits) ? 1 : 0; }
inline BOOLEAN ieee80211_node_ht_disabled(const ieee80211_node *ni)
{
    return (wlan_node_flags(ni) & IEEE80211_NODE_NOHT) ? TRUE : FALSE;
}
inline BOOLEAN ieee80211_node_is_ht(const ieee80211_node *ni)
{
    return (wlan_node_flags(ni) & IEEE80211_NODE_HT) && !ieee80211_node_ht_disabled(ni);
}
inline BOOLEAN ieee80211_node_is_uapsd(const ieee80211_node *ni)
{
    return (wlan_node_flags(ni) & IEEE80211_NODE_UAPSD) ? TRUE : FALSE;
}
// 0 while the node is not associated.
inline USHORT ieee80211_node_get_associd(const ieee80211_node *ni) { return ni->associd; }
inline ieee80211vap *ieee80211_node_get_vap(const ieee80211_node *ni) { return ni->vap; }
BOOLEAN ieee80211_node_wep_tkip_ht_capable(const ieee80211_node *ni);
// Gives a beamforming node a key-cache entry when it has none.
void ieee80211_txbf_alloc_key_index(ieee80211com *ic, ieee80211_node *ni);
ieee80211_channel *ieee80211_node_get_chan(ieee80211_node *ni);
inline void ieee80211_node_set_target_param(ieee80211_node *ni, USHORT v) { ni->target_param = v; }
inline const UCHAR *wlan_node_getmacaddr(const ieee80211_node *ni) { return ni->macaddr; }
inline USHORT wlan_node_get_capinfo(const ieee80211_node *ni) { return ni->capinfo; }
inline USHORT wlan_node_get_beacon_interval(const ieee80211_node *ni) { return ni->intval; }

// ---- Bss node and set-up --------------------------------------------------------------------------
ieee80211_node *ieee80211_ref_bss_node(ieee80211vap *vap);
int ieee80211_reset_bss(ieee80211vap *vap);
int ieee80211_sta_join_bss(ieee80211_node *ni);
int ieee80211_sta_join(ieee80211vap *vap, const ieee80211_scan_entry *se);
int ieee80211_create_bss(ieee80211vap *vap, const UCHAR *ssid, ULONG ssidLen);
ieee80211_node *ieee80211_dup_bss(ieee80211vap *vap, const UCHAR mac[6]);
ieee80211_node *ieee80211_tmp_node(ieee80211vap *vap, const UCHAR mac[6]);
int ieee80211_setup_node_from_entry(ieee80211_node *ni, const ieee80211_scan_entry *se);
// The peer's RSN, WPA and WAPI elements into its security record, for a
// privacy BSS: 0, or STATUS_INVALID_PARAMETER with the record unchanged.
int ieee80211_node_setup_security(ieee80211_node *ni, const ieee80211_scan_entry *se);
int ieee80211_sta_leave(ieee80211_node *ni);
void ieee80211_node_authorize(ieee80211_node *ni);
void ieee80211_node_unauthorize(ieee80211_node *ni);
void ieee80211_node_set_chan(ieee80211_node *ni);
void ieee80211_vap_node_detach(ieee80211vap *vap);
void ieee80211_vap_inact_defaults(ieee80211vap *vap);
int wlan_node_set_user_flag(ieee80211vap *vap, const UCHAR mac[6], ULONG bits);
int wlan_node_clear_user_flag(ieee80211vap *vap, const UCHAR mac[6], ULONG bits);
int wlan_node_get_user_flag(ieee80211vap *vap, const UCHAR mac[6], ULONG *out);
int wlan_node_set_peer_params(ieee80211vap *vap, const UCHAR mac[6], USHORT p0, USHORT p1);
int wlan_node_get_peer_param0(ieee80211vap *vap, const UCHAR mac[6]);
void wlan_node_set_target_param(ieee80211vap *vap, const UCHAR mac[6], USHORT value);
// The AMP port's peer value: the node's target_param. 0x3FFFFFF3 without
// such a node.
int wlan_node_set_word100(ieee80211vap *vap, ULONG value, const UCHAR mac[6]);
// The association decision a port stores in a station's node of its vap:
// the 802.11 status of the response (0 accepts) and the Wi-Fi Direct
// status a group owner's response carries. The getter answers the status;
// both answer 0x3FFFFFF3 without such a node.
int wlan_node_set_word96(ieee80211vap *vap, const UCHAR mac[6], USHORT status, USHORT second);
int wlan_node_get_word96(ieee80211vap *vap, const UCHAR mac[6]);
void ieee80211_node_get_rssi_info(ieee80211_node *ni, UCHAR out[8], ULONG kind);

// ---- Ad hoc ---------------------------------------------------------------------------------------
int ieee80211_create_bss_node(ieee80211vap *vap, const UCHAR bssid[6], const UCHAR *ssid, ULONG ssidLen);
int ieee80211_ibss_join(ieee80211vap *vap, const ieee80211_scan_entry *se);
int ieee80211_ibss_join_node(ieee80211vap *vap, ieee80211_node *ni);
ieee80211_node *ieee80211_add_neighbor(ieee80211_node *ni, const ieee80211_scan_entry *se);
int ieee80211_ibss_merge(ieee80211_node *ni, const ieee80211_scan_entry *se);
int ieee80211_ibss_merge_check(ieee80211vap *vap, const ieee80211_scan_entry *se);

// ---- Station admission, leave and aging -----------------------------------------------------------
int ieee80211_node_join(ieee80211_node *ni);
int ieee80211_node_leave(ieee80211_node *ni);
void ieee80211_node_join_11g(ieee80211_node *ni);
void ieee80211_node_leave_11g(ieee80211_node *ni);
// One aging pass of the inactivity timer.
void ieee80211_timeout_stations(ieee80211_node_table *nt);
void ieee80211_node_saveq_age_all(ieee80211_node_table *nt);

// ---- Firmware mirror ------------------------------------------------------------------------------
constexpr ULONG IEEE80211_TARGET_VAP_LEN = 48;
constexpr ULONG IEEE80211_TARGET_NODE_LEN = 64;
constexpr ULONG IEEE80211_TARGET_IC_LEN = 20;
constexpr USHORT IEEE80211_TARGET_MAX_FRAME = 2304;
constexpr UCHAR IEEE80211_TARGET_NO_VAP = 0xFF;
int ieee80211_add_vap_target(ieee80211vap *vap);
void ieee80211_delete_vap_target(ieee80211vap *vap);
void ieee80211_add_node_target(ieee80211_node *ni, ieee80211vap *vap, UCHAR own);
void ieee80211_update_node_target(ieee80211_node *ni, ieee80211vap *vap);
void ieee80211_delete_node_target(ieee80211_node *ni, ieee80211com *ic, ieee80211vap *vap, UCHAR keepOwn);
void ieee80211_target_ic_update(ieee80211_node *ni);
int ieee80211_mac_differs(const UCHAR *a, const UCHAR *b);
// The records as sent.
void ieee80211_target_vap_build(UCHAR out[IEEE80211_TARGET_VAP_LEN], UCHAR index, ULONG opmode, const UCHAR mac[6],
                                ULONG vapFlags, USHORT maxFrame, UCHAR spare);
void ieee80211_target_node_build(UCHAR out[IEEE80211_TARGET_NODE_LEN], const ieee80211_node *ni, UCHAR index,
                                 UCHAR vapIndex, UCHAR own);
