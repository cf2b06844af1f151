// The upper-MAC device.
#pragma once
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/include/os_timer.h"
#include "platform/types.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_node.h"

struct ieee80211com;
struct ieee80211vap;
struct ieee80211_scanner;
struct ieee80211_resmgr;
struct ieee80211_tsftimer_mgr;
struct ieee80211_notify_tx_bcn_mgr;
struct ieee80211_hotspot;
struct ieee80211_cipher;
struct wbuf;

// The host's mirror of the firmware's vap table, kept as vaps are created
// in the firmware, so that they can be created again after a reload.
constexpr int IEEE80211_VAP_TARGET_MAX = 5;
// What ic_gettsf64 returns when the chip's TSF could not be read (both
// words hold the register-read failure value; no TSF reaches it).
constexpr ULONGLONG IEEE80211_TSF64_READ_FAILED = 0x3fffffff3fffffffull;
// What ic_gettsf32 returns when it could not be read: the low word of the
// failure value, which the TSF also takes for one microsecond in each 71
// minutes (a read then is taken as failed once, which costs nothing).
constexpr ULONG IEEE80211_TSF32_READ_FAILED = 0x3fffffffu;
struct ieee80211_vap_target {
    USHORT in_use; // 1 = in use
    UCHAR mac[6];
    UCHAR vap_index;
    ULONG vap_word; // host order
    USHORT word;    // 2304
    UCHAR option;
};

// The same for the firmware's node table.
constexpr int IEEE80211_NODE_TARGET_MAX = 8;
struct ieee80211_node_target {
    USHORT in_use; // 1 = in use
    UCHAR mac[6];
    UCHAR node_index;
    UCHAR vap_index;
    UCHAR pad;
    UCHAR valid;   // 1: a vap's own node (its bss node of a network it created)
};

// The device's own callbacks the bridge and the NDIS layer use.
struct ieee80211com_callbacks {
    // Allocates a MAC address for a new port; non-zero means failure.
    int (*vap_addr_alloc)(ieee80211com *ic, UCHAR mac[6]);
    void (*vap_addr_free)(ieee80211com *ic, const UCHAR mac[6]);
};

// ---- Device flag words --------------------------------------------------------------------------
constexpr ULONG IEEE80211_F_SHSLOT = 0x400;
constexpr ULONG IEEE80211_F_SHPREAMBLE = 0x40000;
constexpr ULONG IEEE80211_F_DATAPAD = 0x80000;
constexpr ULONG IEEE80211_F_USEPROT = 0x100000;
constexpr ULONG IEEE80211_F_USEBARKER = 0x200000;
constexpr ULONG IEEE80211_F_NO_INTOLERANT = 0x40000000;
constexpr ULONG IEEE80211_F_CHANSWITCH = 0x80000000;
// In a vap's copy (vap parameter 33): its beacons carry an empty SSID and
// it answers no wildcard probe request.
constexpr ULONG IEEE80211_F_HIDESSID = 0x8000000;

constexpr ULONG IEEE80211_FEXT_COUNTRYIE = 0x2;
constexpr ULONG IEEE80211_FEXT_UAPSD = 0x10;
constexpr ULONG IEEE80211_FEXT_ATTACH80 = 0x80;
constexpr ULONG IEEE80211_FEXT_ATTACH800000 = 0x800000;
constexpr ULONG IEEE80211_FEXT_NO_AP_COUNTRY = 0x400000;
// Peers' vendor HT elements count as HT elements, and our frames carry
// them (in place of the pre-standard ones where a frame has either).
constexpr ULONG IEEE80211_FEXT_VENDOR_HT = 0x4000000;

constexpr ULONG IEEE80211_FEAT_WEPTKIP_HT = 0x1;
constexpr ULONG IEEE80211_FEAT_PARAM9 = 0x4;
constexpr ULONG IEEE80211_FEAT_SPECTRUM_MGMT = 0x8;
constexpr ULONG IEEE80211_FEAT_HT = 0x10;
constexpr ULONG IEEE80211_FEAT_HT40 = 0x20;
constexpr ULONG IEEE80211_FEAT_HT_OPT = 0x40;
constexpr ULONG IEEE80211_FEAT_COUNTRY_FOLLOW = 0x80;
constexpr ULONG IEEE80211_FEAT_P2P = 0x100;
constexpr ULONG IEEE80211_FEAT_BLOCK88 = 0x200;
constexpr ULONG IEEE80211_FEAT_PARAM23 = 0x400;
constexpr ULONG IEEE80211_FEAT_CSA_SWITCH = 0x800;

constexpr ULONG IEEE80211_C_IBSS = 0x100;
constexpr ULONG IEEE80211_C_HOSTAP = 0x400;
constexpr ULONG IEEE80211_C_AHDEMO = 0x800;
constexpr ULONG IEEE80211_C_SHSLOT = 0x4000;
constexpr ULONG IEEE80211_C_SHPREAMBLE = 0x8000;
constexpr ULONG IEEE80211_C_MONITOR = 0x10000;
constexpr ULONG IEEE80211_C_WME = 0x4000000;
constexpr ULONG IEEE80211_C_WDS = 0x8000000;
constexpr ULONG IEEE80211_C_STA_FLAG = 0x20000000;

constexpr ULONG IEEE80211_CEXT_P2P = 0x2;
constexpr ULONG IEEE80211_CEXT_MULTICHAN = 0x4;

// Device opmodes (the vap opmode codes).
enum : ULONG {
    IEEE80211_M_IBSS = 0,
    IEEE80211_M_STA = 1,
    IEEE80211_M_WDS = 2,
    IEEE80211_M_AHDEMO = 3,
    IEEE80211_M_HOSTAP = 6,
    IEEE80211_M_MONITOR = 8,
    IEEE80211_M_BTAMP = 9,
};

// Result codes of the upper MAC.
constexpr int IEEE80211_E_NOMEM = 0x3FFFFF66;
constexpr int IEEE80211_E_ALREADY = 0x3FFEFFE3;
constexpr int IEEE80211_E_INVAL = 0x3FFFFFF3;
constexpr int IEEE80211_E_PENDING = 0x3FDCDFFF;
constexpr int IEEE80211_E_NOTAVAIL = 0x3FFFFFFF;
constexpr NTSTATUS IEEE80211_E_NO_EVENT_SLOT = ntstatus(0xC001001D);

constexpr int IEEE80211_PARAM_WORDS = 33;
constexpr int IEEE80211_MAX_DEVICE_EVENT_HANDLERS = 4;
constexpr int IEEE80211_PHY_STATS_SIZE = 168;
// The per-mode counters are shared by every vap of the device, whose
// receive roads and transmit completions run on threads of their own: each
// add is one atomic access of its (8-aligned) word.
inline void ieee80211_phy_stat_add(UCHAR *record, int counter, ULONGLONG n)
{
    __atomic_fetch_add(reinterpret_cast<ULONGLONG *>(record + 8 * counter), n, __ATOMIC_RELAXED);
}
// The same for a vap's 64-bit records, which two send threads and the
// receive road bump at once while the statistics queries read them.
inline void ieee80211_stat64_add(UCHAR *record, int counter, ULONGLONG n)
{
    __atomic_fetch_add(reinterpret_cast<ULONGLONG *>(record + 8 * counter), n, __ATOMIC_RELAXED);
}
// One counter of a record, at its byte offset (a multiple of 8).
inline ULONGLONG ieee80211_stat64_get(const UCHAR *record, ULONG offset)
{
    return __atomic_load_n(reinterpret_cast<const ULONGLONG *>(record + offset), __ATOMIC_RELAXED);
}
// A record's first len bytes (a multiple of 8) copied out counter by
// counter, in host order, into a buffer of any alignment.
inline void ieee80211_stat64_copy(UCHAR *out, const UCHAR *record, ULONG len)
{
    for (ULONG off = 0; off + 8 <= len; off += 8) {
        const ULONGLONG v = ieee80211_stat64_get(record, off);
        __builtin_memcpy(out + off, &v, sizeof v);
    }
}
inline void ieee80211_stat64_clear(UCHAR *record, ULONG len)
{
    for (ULONG off = 0; off + 8 <= len; off += 8)
        __atomic_store_n(reinterpret_cast<ULONGLONG *>(record + off), 0, __ATOMIC_RELAXED);
}
// The 32-bit event counters of a vap's ieee80211_vap_stats, bumped by
// several roads at once and read by the statistics queries.
inline void ieee80211_stat_inc(ULONG &counter) { __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED); }
inline ULONG ieee80211_stat_get(const ULONG &counter) { return __atomic_load_n(&counter, __ATOMIC_RELAXED); }
// The device's flag word is changed by beacon and node handling, the vap
// machines and OID sets on their own threads and read on the send path:
// every change is one atomic operation, and reads away from the writers atomic.
inline ULONG ieee80211_ic_word(const ULONG &w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
inline void ieee80211_ic_word_or(ULONG &w, ULONG bits) { __atomic_fetch_or(&w, bits, __ATOMIC_ACQ_REL); }
inline void ieee80211_ic_word_clear(ULONG &w, ULONG bits) { __atomic_fetch_and(&w, ~bits, __ATOMIC_ACQ_REL); }
constexpr ULONG IEEE80211_INACT_WAIT_MS = 15000;

// A device event handler table; entry 0 runs when a vap is freed.
typedef void (*ieee80211_dev_vap_freed)(PVOID arg, ieee80211com *ic, PVOID owner, int reason);
struct ieee80211_device_event_handler_table {
    ieee80211_dev_vap_freed vap_freed;
    // A message of the lower MAC (first registered table only).
    void (*event_message)(PVOID osdev, const UCHAR *msg, ULONG length) = nullptr;
};

struct ieee80211_country_record {
    USHORT cr_word0;
    USHORT ic_regdomain;
    UCHAR ic_country_capable;
    UCHAR ic_country_code[3];
};

// WME parameters of one access category (0 best effort, 1 background,
// 2 video, 3 voice).
struct ieee80211_wme_ac_params {
    UCHAR acm;       // admission control required
    UCHAR aifsn;
    UCHAR logcwmin;
    UCHAR logcwmax;
    USHORT txoplimit; // 32-microsecond units
    UCHAR noackpolicy;
};

struct ieee80211_wme_state {
    ULONG wme_word0;
    ULONG wme_flags; // 3 after attach; bit 0 aggressive mode
    ieee80211_wme_ac_params wme_chan_params[4];     // active channel parameters (our own sends)
    ULONG wme_bintval_tenth;                        // a tenth of the BSS beacon interval
    ieee80211_wme_ac_params wme_cfg_chan_params[4]; // configured channel parameters
    ieee80211_wme_ac_params wme_cfg_bss_params[4];  // configured BSS parameters
    ieee80211_wme_ac_params wme_bss_params[4];      // active BSS parameters (announced to stations)
    UCHAR wme_be_txop;                              // device setting: best-effort TXOP the push applies
};

struct ieee80211_state_nested_event {
    ieee80211vap *vap;
    ULONG event;
};

struct ieee80211com {
    PVOID ic_osdev;          // first word: the OS handle (the bridge's OS binding block)
    ieee80211_scanner *ic_scanner;
    PVOID ic_scan_table;     // always null: scan tables are per vap
    PVOID ic_reserved_scan_table;
    ULONG ic_scan_table_reserved;
    qfw_os_spinlock ic_lock; // the vap list and the device event registry
    ieee80211vap *ic_vaps;
    ieee80211vap **ic_vaps_tail;
    ULONG ic_opmode;
    UCHAR ic_myaddr[6];
    UCHAR ic_hwaddr[6];
    UCHAR ic_bcastaddr[6];
    ULONG ic_flags;
    ULONG ic_flags_ext;
    ULONG ic_feature_flags;
    ULONG ic_caps;
    ULONG ic_caps_ext;
    UCHAR ic_vap_options;
    ieee80211_rateset ic_rates[17];
    ieee80211_rateset ic_ht_rates[IEEE80211_MODE_MAX];
    ULONG ic_modecaps;
    USHORT ic_curmode;
    USHORT ic_bintval;
    USHORT ic_lintval;
    USHORT ic_sta_timer_tu;
    USHORT ic_txpowlimit;
    USHORT ic_ht_flags;
    USHORT ic_htcap;
    UCHAR ic_ht40_2ghz;
    ULONG ic_amsdu_max;
    UCHAR ic_tx_chainmask, ic_rx_chainmask;
    UCHAR ic_hw_rx_chainmask, ic_hw_tx_chainmask;
    UCHAR ic_chain_aux[2];
    UCHAR ic_stream_mode;
    USHORT ic_htcap_ext;     // HT extended capabilities
    UCHAR ic_ampdu_exp;      // A-MPDU length exponent
    UCHAR ic_mpdudensity;    // minimum MPDU start spacing code
    UCHAR ic_ht_options;     // enabled HT options, bit n-1 = option n
    ULONG ic_cap_word;       // read by ieee80211_ic_cap_has
    ULONG ic_vaplist_word;
    ULONG ic_lmac_config36;
    ULONG ic_lmac_config71;
    ULONG ic_txbf_caps;      // transmit beamforming capabilities field
    volatile LONG ic_lmac_events;
    LONG ic_ap_vap_war_count;
    UCHAR ic_country_ie_code[3];
    UCHAR ic_11d_enabled;
    ieee80211_country_record ic_country_record;
    int ic_nchans;
    ULONG ic_chans_refused;  // entries beyond the table's 255, refused
    ieee80211_channel ic_channels[IEEE80211_CHAN_TABLE];
    UCHAR ic_chan_active[32];
    UCHAR ic_chan_active_copy[32];
    ieee80211_channel *ic_curchan;
    ieee80211_channel *ic_prevchan;
    ULONG ic_reg_data_len;
    UCHAR ic_reg_data[10];
    ieee80211_node_table ic_sta;
    os_timer_t ic_inact_timer;
    ieee80211_wme_state ic_wme;
    ULONG ic_protmode;
    USHORT ic_nonerp_counts[2];
    UCHAR ic_bcn_option;
    UCHAR ic_csa_count, ic_csa_chan;
    alignas(8) UCHAR ic_phy_stats[IEEE80211_MODE_MAX][IEEE80211_PHY_STATS_SIZE];
    // The lower MAC's per-mode counters as last folded into ic_phy_stats.
    ULONGLONG ic_phy_stats_seen[IEEE80211_MODE_MAX][5];
    ieee80211_resmgr *ic_resmgr;
    ieee80211_tsftimer_mgr *ic_tsftimer_mgr;
    ieee80211_notify_tx_bcn_mgr *ic_notify_tx_bcn;
    ULONG ic_param47;
    ULONG ic_params[IEEE80211_PARAM_WORDS];
    const ieee80211_device_event_handler_table *ic_evhandlers[IEEE80211_MAX_DEVICE_EVENT_HANDLERS];
    PVOID ic_evhandler_args[IEEE80211_MAX_DEVICE_EVENT_HANDLERS];
    ULONGLONG ic_debug_mask;
    UCHAR ic_tspec_admitted;
    UCHAR ic_adhoc_ap_mode;          // ad hoc access-point mode
    volatile LONG ic_tx_highprio;    // video and voice frames sent
    // Transmit beamforming of a node: mode set-up (also sets its sounding
    // period), key-cache slot (0xFFFF none; installs the unicast key), key set-up.
    void (*ic_txbf_node_setup)(ieee80211com *ic, ieee80211_node *ni);
    USHORT (*ic_txbf_alloc_key)(ieee80211com *ic, ieee80211_node *ni);
    void (*ic_txbf_key_setup)(ieee80211com *ic, ieee80211_node *ni);
    ieee80211_hotspot *ic_hotspot;
    ULONG ic_input_limit;
    // Registered ciphers by cipher index.
    const ieee80211_cipher *ic_ciphers[8];
    // A counter of text lines the diagnostics could not hand to the log
    // callback whole.
    volatile LONG ic_log_truncated;

    // Device parameters copied from the registry.
    UCHAR ic_auto_rate;      // 0: a fixed transmit rate is configured
    ULONG ic_fixed_rate;     // low byte: a hardware rate code
    USHORT ic_hw_identity;   // reported in the hardware-information block
    // Wi-Fi Direct group-owner channel: the operating channel, how long
    // after a disconnection its channel is followed (s), and the follow
    // option byte (bit 0: follow off).
    UCHAR ic_p2p_op_chan;
    // Wi-Fi Direct device settings: listen channel, operating class, and
    // the discoverability bits (two low bits: 0, 1 or 2) that the discovery
    // machine sets while the device is discoverable.
    UCHAR ic_p2p_listen_chan;
    UCHAR ic_p2p_op_class;
    volatile USHORT ic_p2p_disc_mode;
    // Wi-Fi Direct: Device Discoverability and GAS requests are answered
    // only while enabled; the status-report flag makes a received GO
    // Negotiation Response of status 0 reach the port as status 1.
    UCHAR ic_p2p_enabled;
    UCHAR ic_p2p_status_report;
    // Wi-Fi Direct: while set, the resource manager may treat a vap's
    // channel as a Wi-Fi Direct channel (wlan_p2p_is_p2p_channel).
    UCHAR ic_p2p_flag;
    // Wi-Fi Direct: copied into each new group owner's vap (flag 0x8000),
    // where it asks the resource manager for its absence notices.
    UCHAR ic_p2p_go_notices;
    ULONG ic_chan_follow_time;
    UCHAR ic_chan_follow_option;
    // Private requests that act on every group-owner or client port at
    // once run only while set.
    UCHAR ic_multiport_enable;

    // The device-state slot the bridge asks (may be null).
    int (*ic_dev_state)(ieee80211com *ic);

    ieee80211com_callbacks ic_callbacks;
    // The device's getter and setter of device parameters 10 to 12.
    ULONG (*ic_get_dev_param)(ieee80211com *ic, ULONG id);
    void (*ic_set_dev_param)(ieee80211com *ic, ULONG id, ULONG value);

    // ---- Callback area (filled by the glue and the subsystems that own the slots) ----
    UCHAR ic_tx_option;
    int (*ic_set_channel)(ieee80211com *ic);
    void (*ic_update_slot)(ieee80211com *ic);
    void (*ic_pktlog_text)(ieee80211com *ic, const char *text);
    ULONG (*ic_mhz2ieee)(ieee80211com *ic, ULONG freq, ULONG flags);
    // Generic timers of the lower MAC.
    PVOID (*ic_gen_timer_alloc)(ieee80211com *ic, int mode, void (*expired)(PVOID), void (*expired2)(PVOID),
                                void (*outofrange)(PVOID), PVOID arg);
    void (*ic_gen_timer_free)(ieee80211com *ic, PVOID timer);
    void (*ic_gen_timer_start)(ieee80211com *ic, PVOID timer, ULONG next, ULONG period);
    void (*ic_gen_timer_stop)(ieee80211com *ic, PVOID timer);
    // Node defaults, installed by the node table.
    ieee80211_node *(*ic_node_alloc)(ieee80211_node_table *nt, ieee80211vap *vap, BOOLEAN temp);
    void (*ic_node_free)(ieee80211_node *ni);
    void (*ic_node_cleanup)(ieee80211_node *ni);
    UCHAR (*ic_node_getrssi)(const ieee80211_node *ni, int chain, int flags);
    // Channel-width manager slots (set by its attach; absent without one).
    void (*ic_cwm_set_mode)(ieee80211com *ic, ULONG mode);
    void (*ic_cwm_set_extoffset)(ieee80211com *ic, CHAR offset);
    void (*ic_cwm_set_option1)(ieee80211com *ic, ULONG value);
    void (*ic_cwm_set_option2)(ieee80211com *ic, ULONG value);
    void (*ic_cwm_set_dynamic)(ieee80211com *ic, ULONG value);
    void (*ic_cwm_set_busy_threshold)(ieee80211com *ic, ULONG value);
    ULONG (*ic_cwm_get_option1)(ieee80211com *ic);
    ULONG (*ic_cwm_get_option2)(ieee80211com *ic);
    ULONG (*ic_cwm_get_dynamic)(ieee80211com *ic);
    ULONG (*ic_cwm_get_busy_threshold)(ieee80211com *ic);
    int (*ic_cwm_is40)(ieee80211com *ic);
    // A node's channel width changed.
    void (*ic_chwidth_change)(ieee80211_node *ni);
    void (*ic_cwm_intolerant_fallback)(ieee80211com *ic);
    void (*ic_cwm_intolerant_return)(ieee80211com *ic);
    // Frames queued in the lower MAC's four data queues.
    ULONG (*ic_txq_depth_all)(ieee80211com *ic);
    // Glue members reaching the lower MAC.
    int (*ic_set_macaddr)(ieee80211com *ic, const UCHAR mac[6]);
    void (*ic_set_quiet)(ieee80211com *ic, const ieee80211_node *ni, const UCHAR *quiet_ie);
    int (*ic_set_chainmask)(ieee80211com *ic, ULONG kind, ULONG mask);
    int (*ic_update_txbf_caps)(ieee80211com *ic);
    LONG (*ic_count_lmac_event)(ieee80211com *ic, ULONG ignored);
    int (*ic_wme_update)(ieee80211com *ic);
    // The glue's stay-awake mark: the beacon timers wait for the next beacon
    // of the BSS; station power save does not doze meanwhile.
    int (*ic_beacon_sync_pending)(ieee80211com *ic);
    ULONG (*ic_gettsf32)(ieee80211com *ic);
    ULONGLONG (*ic_gettsf64)(ieee80211com *ic);
    void (*ic_set_txpowlimit)(ieee80211com *ic, ULONG a, ULONG b, ULONG c);
    ULONG (*ic_get_cap27)(ieee80211com *ic);
    int (*ic_vap_rx_seq_war)(ieee80211com *ic, ieee80211vap *vap, ULONG leaving);
    int (*ic_get_config)(ieee80211com *ic, ULONG *value);
    ieee80211_channel *(*ic_get_current_channel)(ieee80211com *ic, ULONG *freq, ULONG *flags);
    int (*ic_set_lmac_flags)(ieee80211com *ic, ULONG kind, const ULONG *value);
    void (*ic_clear_vap_stats)(ieee80211com *ic);
    void (*ic_led_scan_start)(ieee80211com *ic);
    void (*ic_led_scan_end)(ieee80211com *ic);
    void (*ic_get_regdomain_info)(ieee80211com *ic, PVOID record);
    // The rest of the glue's members: each reaches one lower-MAC operation
    // (or the glue routine named in wyn_glue_ic.cpp).
    int (*ic_send_action_body)(ieee80211com *ic, ieee80211_node *ni, const UCHAR *body, ULONG length);
    ieee80211_node *(*ic_find_node)(ieee80211_node_table *nt, const UCHAR mac[6]);
    int (*ic_node_keycache_lookup)(ieee80211com *ic, ieee80211_node *ni);
    void (*ic_node_hw_keyinfo)(ieee80211com *ic, ieee80211_node *ni);
    void (*ic_node_sync_hw_option)(ieee80211com *ic, ieee80211_node *ni);
    void (*ic_rate_node_mark)(ieee80211com *ic, ieee80211_node *ni);
    int (*ic_mgtstart)(ieee80211com *ic, wbuf *frame);
    int (*ic_open)(ieee80211com *ic, ULONG flag);
    int (*ic_set_country)(ieee80211com *ic, const char *country, USHORT code, ULONG cmd);
    int (*ic_set_regdomain)(ieee80211com *ic, ULONG regdomain);
    USHORT (*ic_find_country)(ieee80211com *ic, const char *country);
    void (*ic_beacon_rssi_sync)(ieee80211com *ic, ieee80211_node *ni);
    ULONG (*ic_node_get_txrate)(ieee80211com *ic, ieee80211_node *ni, ULONG kind);
    void (*ic_scan_start)(ieee80211com *ic);
    void (*ic_scan_end)(ieee80211com *ic);
    int (*ic_pwrsave_set_state)(ieee80211com *ic, ULONG state);
    void (*ic_set_protmode)(ieee80211com *ic);
    ULONG (*ic_txq_depth)(ieee80211com *ic, ULONG ac);
    void (*ic_cwm_vap_event)(ieee80211com *ic, ieee80211vap *vap);
    void (*ic_set_ampdu_params)(ieee80211com *ic, ieee80211_node *ni);
    void (*ic_set_ampdu_density)(ieee80211com *ic, ieee80211_node *ni, ULONG value);
    // TID, buffer size; out parameter set, time-out, starting sequence control.
    void (*ic_addba_requestsetup)(ieee80211com *ic, ieee80211_node *ni, UCHAR tid, USHORT bufsize,
                                  USHORT *baparamset, USHORT *batimeout, USHORT *basequencectrl);
    // TID; out dialog token, status, parameter set, time-out.
    void (*ic_addba_responsesetup)(ieee80211com *ic, ieee80211_node *ni, UCHAR tid, UCHAR *dialogtoken,
                                   USHORT *statuscode, USHORT *baparamset, USHORT *batimeout);
    // Dialog token, parameter set, time-out, starting sequence control; 0
    // when the request is to be answered.
    int (*ic_addba_requestprocess)(ieee80211com *ic, ieee80211_node *ni, UCHAR dialogtoken, USHORT baparamset,
                                   USHORT batimeout, USHORT basequencectrl);
    int (*ic_addba_responseprocess)(ieee80211com *ic, ieee80211_node *ni, ULONG a, ULONG b, ULONG c);
    void (*ic_addba_clear)(ieee80211com *ic, ieee80211_node *ni);
    void (*ic_delba_process)(ieee80211com *ic, ieee80211_node *ni, ULONG a, ULONG b);
    int (*ic_addba_send)(ieee80211com *ic, ieee80211_node *ni, ULONG tid, ULONG bufsize);
    int (*ic_delba_send)(ieee80211com *ic, ieee80211_node *ni, ULONG tid, ULONG initiator, ULONG reason);
    int (*ic_addba_status)(ieee80211com *ic, ieee80211_node *ni, ULONG tid, USHORT *status);
    void (*ic_set_addbaresponse)(ieee80211com *ic, ieee80211_node *ni, UCHAR tid, USHORT statuscode);
    void (*ic_clear_addbaresponsestatus)(ieee80211com *ic, ieee80211_node *ni);
    void (*ic_set_node_chain_mode)(ieee80211com *ic, ieee80211_node *ni, ULONG off, ULONG mode, ULONG value);
    void (*ic_node_pause)(ieee80211com *ic, ieee80211_node *ni, ULONG pause);
    ULONG (*ic_node_txq_count)(ieee80211com *ic, ieee80211_node *ni);
    LONG (*ic_get_chan_value)(ieee80211com *ic, const ieee80211_channel *chan);
    int (*ic_get_chan_chain_values)(ieee80211com *ic, const ieee80211_channel *chan, SHORT values[6]);
    int (*ic_get_hw_info_block)(ieee80211com *ic, UCHAR out[18]);
    ULONG (*ic_hal_value187)(ieee80211com *ic);
    int (*ic_get_mib_stats)(ieee80211com *ic, UCHAR *out, ULONG size);
    ULONG (*ic_rate_rssi_hint)(ieee80211com *ic, ieee80211_node *ni, ULONG value);
    ULONG (*ic_get_lmac_word)(ieee80211com *ic);
    ULONG (*ic_get_regdomain_ctl)(ieee80211com *ic, const USHORT *value);
    ULONG (*ic_rate_node_get_rate)(ieee80211com *ic, ieee80211_node *ni);
    void (*ic_set_rxfilter_nowake)(ieee80211com *ic);
    int (*ic_get_hal_string)(ieee80211com *ic, char *buf, ULONG length);
    int (*ic_get_channel_info)(ieee80211com *ic, const ieee80211_channel *chan, ULONG out[3]);
    ULONG (*ic_hal_value189)(ieee80211com *ic);
    void (*ic_node_set_ps_word)(ieee80211com *ic, ieee80211_node *ni, ULONG value);
    void (*ic_set_green_ap)(ieee80211com *ic, ULONG value);
    int (*ic_op226)(ieee80211com *ic);
    int (*ic_op227)(ieee80211com *ic, ULONG value);
    int (*ic_op228)(ieee80211com *ic);
    int (*ic_op229)(ieee80211com *ic, ULONG value);
    int (*ic_op230)(ieee80211com *ic);
    ULONG (*ic_hal_value182)(ieee80211com *ic);
    ULONG (*ic_get_mfp_mode)(ieee80211com *ic);
    int (*ic_set_bool_option)(ieee80211com *ic, ULONG value);
    ULONG (*ic_rate_node_maxrate)(ieee80211com *ic, ieee80211_node *ni);
    ULONG (*ic_get_ctl_duty)(ieee80211com *ic);
    ULONG (*ic_get_ext_duty)(ieee80211com *ic);
    void (*ic_start_spectral_scan)(ieee80211com *ic);
    void (*ic_stop_spectral_scan)(ieee80211com *ic);
    int (*ic_slow_antdiv_resume)(ieee80211com *ic);
    int (*ic_slow_antdiv_pause)(ieee80211com *ic);
    UCHAR (*ic_find_country_regdomain)(ieee80211com *ic, const char *country, int band);
    int (*ic_reg_notify_tx_bcn)(ieee80211com *ic, PVOID fn, PVOID arg);
    int (*ic_dereg_notify_tx_bcn)(ieee80211com *ic);
    // The lower MAC's vap mask: type 0 sets the bits of *mask, type 1 clears them.
    int (*ic_vap_mask)(ieee80211com *ic, ULONG type, const ULONG *mask);
    int (*ic_get_bcnfilter_cfg)(ieee80211com *ic);
    int (*ic_beacon_rssi_threshold_enable)(ieee80211com *ic, ULONG value);
    int (*ic_beacon_rssi_threshold_disable)(ieee80211com *ic);
    int (*ic_set_hw_channel)(ieee80211com *ic, const ieee80211_channel *chan);
    // Frames the lower MAC handed to the glue's receive entry.
    volatile LONG ic_rx_taken;


    // The mirrors are changed as vaps and nodes come and go on several threads
    // and read per frame on the send path: every access under ic_target_lock.
    qfw_os_spinlock ic_target_lock;
    ieee80211_vap_target ic_vap_target[IEEE80211_VAP_TARGET_MAX];
    ieee80211_node_target ic_node_target[IEEE80211_NODE_TARGET_MAX];

    // ---- Vap layer: the glue's vap members and the device callbacks vaps call ----
    ieee80211vap *(*ic_vap_create)(ieee80211com *ic, ULONG opmode, ULONG vapClass, ULONG flags, const UCHAR *mac);
    void (*ic_vap_delete)(ieee80211vap *vap);
    int (*ic_vap_alloc_macaddr)(ieee80211com *ic, UCHAR mac[6]);
    int (*ic_vap_free_macaddr)(ieee80211com *ic, const UCHAR mac[6]);
    int (*ic_vap_config)(ieee80211vap *vap);
    int (*ic_reset_start)(ieee80211com *ic, ULONG flag);
    int (*ic_reset)(ieee80211com *ic);
    int (*ic_reset_end)(ieee80211com *ic, ULONG flag);
    void (*ic_update_phy_stats)(ieee80211com *ic, ULONG mode);
    int (*ic_bcn_rssi_filter_capable)(ieee80211com *ic);
    void (*ic_node_update)(ieee80211_node *ni);
    // Vaps with stopped events waiting, linked by vap_stopped_next, taken
    // one at a time by one work item.
    ieee80211vap *ic_vaps_stopped;
    ULONG ic_vap_release_queued;
    // The release queued last (null when none runs), and 1 once the device
    // detaches (later releases run in the caller).
    struct ieee80211_vap_release *ic_vap_release;
    ULONG ic_vap_release_closed;
    // The vap state machines' event lock, its holder, and the events posted
    // from inside a transition, applied when it ends.
    os_sync_object ic_state_lock;
    PKTHREAD ic_state_owner;
    ieee80211_state_nested_event ic_state_nested[8];
    ULONG ic_state_nested_count;
    // Non-zero while wake-on-WLAN is on (may be null).
    int (*ic_wow_enabled)(ieee80211com *ic);

    // ---- Nodes: firmware records, glue node members, station counters ----
    // The firmware's vap and node records (big-endian, as built by the mirror).
    int (*ic_target_node_create)(ieee80211com *ic, const UCHAR *record, ULONG length);
    int (*ic_target_vap_create)(ieee80211com *ic, const UCHAR *record, ULONG length);
    int (*ic_target_cmd35)(ieee80211com *ic, const UCHAR *record, ULONG length);
    int (*ic_target_ic_update)(ieee80211com *ic, const UCHAR *record, ULONG length);
    int (*ic_target_vap_remove)(ieee80211com *ic, const UCHAR *record, ULONG length);
    int (*ic_target_node_remove)(ieee80211com *ic, const UCHAR *record, ULONG length);
    void (*ic_newassoc)(ieee80211_node *ni, int isNew);
    int (*ic_vap_pause_nodes)(ieee80211com *ic, ieee80211vap *vap, int pause);
    // Device callback of a joining (0) or leaving (1) LDPC station.
    void (*ic_ldpc_station)(ieee80211_node *ni, int leaving);
    ULONG ic_sta_assoc;
    ULONG ic_nonerp_sta;
    ULONG ic_longslot_sta;
    ULONG ic_ht_sta_assoc;
    ULONG ic_ht_gf_sta_assoc;
    ULONG ic_ht40_sta_assoc;

    // ---- Elements, channel width, country, A-MSDU staging and vap info ----
    UCHAR ic_ht_prot_recent;           // a non-HT neighbour was seen lately (HT protection 1)
    UCHAR ic_wapi_txstreams;           // stream limits of a WAPI vap, 0 when none
    UCHAR ic_wapi_rxstreams;
    UCHAR ic_wme_param_count;          // advertised WME parameter-set count
    UCHAR ic_wme_bss_qosinfo;          // the QoS-info byte last taken from the AP
    ieee80211_wme_ac_params ic_wme_bss_params[4]; // the AP's WME parameters
    UCHAR ic_tspec[2][63];             // traffic specifications: TSID 6, the others
    ULONG ic_saved_ext_flags;          // HT40 flags of the channel before set_ht20
    PVOID ic_cwm;                      // the channel-width manager's state
    PVOID ic_amsdu;                    // the A-MSDU staging state
    int (*ic_get_ext_busy)(ieee80211com *ic); // extension channel busy %, -1 while asleep
    UCHAR ic_adhoc_ap;                 // an ad hoc vap acts as an access point
    volatile LONG ic_rx_hipri;         // QoS data received of the video and voice categories
    void (*ic_set_macmode)(ieee80211com *ic, ULONG macmode);
    void (*ic_rate_vap_set_table)(ieee80211com *ic, ieee80211vap *vap);
    void (*ic_cwm_node_rate_flags)(ieee80211com *ic, ieee80211_node *ni, ULONG flags);
    ULONG (*ic_gentimer_tsf)(ieee80211com *ic); // TSF at the last generic-timer interrupt
    // Set-request options: with the relaxed-state byte set, settings that
    // otherwise wait for the INIT state are taken at any time and the
    // station does not switch management-frame protection on by itself.
    UCHAR ic_relaxed_state;

    // ---- Beacon reception ----
    UCHAR ic_phytype;            // 1: frequency hopping
    UCHAR ic_chan_from_beacon;   // 1: a beacon's DS or HT operation element names the channel
    UCHAR ic_bcn_wake;           // non-zero: station power save hears of every beacon of the BSS
    UCHAR ic_prot_override;      // non-zero: an AMP peer's beacons leave protection alone
    ULONGLONG ic_last_nonerp;    // ms of the last non-ERP sighting
    ULONGLONG ic_last_nonht;     // ms of the last non-HT sighting (access point)

    // ---- Beacons ----
    UCHAR ic_maker_byte;     // carried by the maker element type 4

    // ---- Management frames ----
    // With the vap's safe mode: association requests carry no HT and no maker element.
    UCHAR ic_safe_assoc;
    UCHAR ic_rx_linkspeed_ind; // the transmit link speed reported is the receive one

    // ---- Resource manager ----
    USHORT ic_min_offchan_wait; // ms an off-channel visit waits for idle vaps at least (Wi-Fi Direct client)
    UCHAR ic_vap_change_mode;   // how running vaps leave for another vap's channel: 1, 2 standby, 3 announce
    // Told when the resource manager pauses (1) or resumes (0) a vap; may be null.
    void (*ic_vap_pause_notify)(ieee80211com *ic, ieee80211vap *vap, ULONG paused);
    // The configuration setter (item 2: the lower MAC's multi-channel flag); may be null.
    int (*ic_set_config)(ieee80211com *ic, ULONG item, const ULONG *value);
    ULONG ic_chanswitch_time;   // us a channel change takes, from the lower MAC at attach
    UCHAR ic_forced_sleep_timeout; // ms a multi-channel forced sleep may take
    volatile LONG ic_resmgr_pausing; // non-zero while the resource manager pauses a vap itself

    // ---- Vap power module ----
    UCHAR ic_ps_keywait;        // a station in RUN takes no power pause before its key is installed
    UCHAR ic_sta_ps_inact_time; // ms a station port's sends rest before it may doze; 0 keeps the machine's own
};
// The device's beacon-RSSI-filter capability: 1 when its hardware filters beacons by RSSI.
inline int ieee80211_ic_bcn_rssi_filter_capable(ieee80211com *ic)
{
    return ic->ic_bcn_rssi_filter_capable && ic->ic_bcn_rssi_filter_capable(ic) ? 1 : 0;
}
inline bool ieee80211_ic_vendor_ht(const ieee80211com *ic)
{
    return (ieee80211_ic_word(ic->ic_flags_ext) & IEEE80211_FEXT_VENDOR_HT) != 0;
}
constexpr UCHAR IEEE80211_PHYTYPE_FH = 1;
