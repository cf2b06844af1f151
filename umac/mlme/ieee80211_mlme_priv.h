// The vap's MLME block, the request engine, the port's MLME handler-table
// slots, the MLME event callbacks and requesters, and the station join,
// authentication and association requests.
#pragma once
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"

struct ieee80211_node;
struct ieee80211_scan_entry;
struct wbuf;

// ---- Requests ------------------------------------------------------------------------------------
// The pending request; completed through handler slot 0, 1, 2, 4 or 5.
enum ieee80211_mlme_req_kind : ULONG {
    MLME_REQ_NONE = 0,
    MLME_REQ_JOIN_INFRA = 1,
    MLME_REQ_JOIN_ADHOC = 2,
    MLME_REQ_AUTH = 3,
    MLME_REQ_ASSOC = 4,
    MLME_REQ_REASSOC = 5,
};

// Statuses of the request engine besides the 802.11 status codes.
constexpr int IEEE80211_MLME_STATUS_TIMEOUT = 16;
constexpr int IEEE80211_MLME_STATUS_CANCELLED = -1;
constexpr int IEEE80211_MLME_STATUS_START_FAILED = 37;
constexpr int IEEE80211_MLME_STATUS_FAILED = 1;

// ---- MLME event callbacks ------------------------------------------------------------------------
enum : ULONG {
    IEEE80211_MLME_EVENT_BEACON_MISS = 0,   // count, threshold
    IEEE80211_MLME_EVENT_BEACON_RESET = 1,  // the AP is heard again
    IEEE80211_MLME_EVENT_STA_JOIN = 2,      // node, counts
    IEEE80211_MLME_EVENT_STA_LEAVE = 3,
    IEEE80211_MLME_EVENT_STA_ENTER_PS = 4,
    IEEE80211_MLME_EVENT_STA_EXIT_PS = 5,
    IEEE80211_MLME_EVENT_AUTH_ACCEPTED = 6,
};
struct ieee80211_mlme_event {
    ULONG type;
    ULONG bmiss_count;         // kind 0
    ULONG bmiss_threshold;     // kind 0
    ieee80211_node *node;      // kinds 2-5
    ULONG assoc_count;         // kinds 2-5
    ULONG ps_count;            // kinds 2-5
};
typedef void (*ieee80211_mlme_event_handler)(ieee80211vap *vap, const ieee80211_mlme_event *event, PVOID arg);
constexpr int IEEE80211_MLME_MAX_EVENT_HANDLERS = 4;

// ---- Requesters of the station timer -------------------------------------------------------------
constexpr ULONG IEEE80211_MLME_REQUESTER_BASE = 0x0ABCDE00;
constexpr int IEEE80211_MLME_MAX_REQUESTERS = 4;
constexpr int IEEE80211_MLME_REQUESTER_NAME = 16;
typedef ULONG IEEE80211_MLME_REQUESTER;

// ---- The block -----------------------------------------------------------------------------------
struct ieee80211_mlme_priv {
    ieee80211vap *im_vap;
    PVOID im_osdev;
    os_timer_t im_timeout_timer;       // expiry completes the request with 16
    ULONG im_timeout;                  // ms, of a join or ad hoc join
    ULONG im_request_type;             // ieee80211_mlme_req_kind
    UCHAR im_connection_up;
    volatile LONG im_join_guard;       // 1 while a beacon may still complete a join
    USHORT im_expected_auth_seq;
    PVOID im_event_args[IEEE80211_MLME_MAX_EVENT_HANDLERS];
    ieee80211_mlme_event_handler im_event_handlers[IEEE80211_MLME_MAX_EVENT_HANDLERS];
    // Ad hoc timer and its state.
    os_timer_t im_adhoc_timer;
    ULONG im_adhoc_period;             // 500 ms
    ULONG im_adhoc_silence;            // 1000 ms
    UCHAR im_adhoc_stopping;
    volatile LONG im_adhoc_busy;
    // Station timer and its periods (link monitor).
    os_timer_t im_sta_timer;
    ULONG im_sta_period;
    ULONG im_sta_awake_period;
    ULONG im_sta_asleep_period;
    ULONG im_requester_bitmap;         // bit 0: the scanner
    ULONG im_pause_mask;               // requesters holding the station timer
    char im_requester_names[IEEE80211_MLME_MAX_REQUESTERS][IEEE80211_MLME_REQUESTER_NAME];
    ULONG im_last_sleep_mode;
    ULONG im_ibss_peer_window;         // ms, default 2000
};

inline ieee80211_mlme_priv *ieee80211_vap_mlme(const ieee80211vap *vap)
{
    return vap ? static_cast<ieee80211_mlme_priv *>(vap->vap_mlme) : nullptr;
}

// ---- The port's MLME handler table: typed slots ---------------------------------------------------
// Every slot receives the registration's argument first.
enum : int {
    IEEE80211_MLME_SLOT_JOIN_COMPLETE = 0,          // (arg, int status)
    IEEE80211_MLME_SLOT_ADHOC_COMPLETE = 1,         // (arg, int status)
    IEEE80211_MLME_SLOT_AUTH_COMPLETE = 2,          // (arg, int status)
    IEEE80211_MLME_SLOT_ASSOC_REQ = 3,              // (arg, wbuf *request)
    IEEE80211_MLME_SLOT_ASSOC_COMPLETE = 4,         // (arg, int status, USHORT aid, wbuf *response)
    IEEE80211_MLME_SLOT_REASSOC_COMPLETE = 5,       // as 4
    IEEE80211_MLME_SLOT_DEAUTH_COMPLETE = 6,        // (arg, mac, int status)
    IEEE80211_MLME_SLOT_DISASSOC_COMPLETE = 7,      // (arg, mac, USHORT reason, int status)
    IEEE80211_MLME_SLOT_AUTH_INDICATION = 8,        // (arg, mac, USHORT status)
    IEEE80211_MLME_SLOT_DEAUTH_INDICATION = 9,      // (arg, mac, USHORT reason)
    IEEE80211_MLME_SLOT_ASSOC_INDICATION = 10,      // (arg, mac, USHORT status, wbuf *req, wbuf *resp)
    IEEE80211_MLME_SLOT_REASSOC_INDICATION = 11,    // as 10
    IEEE80211_MLME_SLOT_DISASSOC_INDICATION = 12,   // (arg, mac, USHORT reason)
    IEEE80211_MLME_SLOT_IBSS_MERGE_START = 13,      // (arg, bssid)
    IEEE80211_MLME_SLOT_IBSS_MERGE_DONE = 14,       // (arg, bssid)
    IEEE80211_MLME_SLOT_CHANNEL_SWITCH = 15,        // (arg, ULONG value)
};
typedef void (*ieee80211_mlme_status_fn)(PVOID arg, int status);
typedef void (*ieee80211_mlme_frame_fn)(PVOID arg, wbuf *frame);
typedef void (*ieee80211_mlme_assoc_fn)(PVOID arg, int status, USHORT aid, wbuf *frame);
typedef void (*ieee80211_mlme_mac_status_fn)(PVOID arg, const UCHAR mac[6], int status);
typedef void (*ieee80211_mlme_mac_reason_status_fn)(PVOID arg, const UCHAR mac[6], USHORT reason, int status);
typedef void (*ieee80211_mlme_mac_code_fn)(PVOID arg, const UCHAR mac[6], USHORT code);
typedef void (*ieee80211_mlme_assoc_ind_fn)(PVOID arg, const UCHAR mac[6], USHORT status, wbuf *req, wbuf *resp);
typedef void (*ieee80211_mlme_bssid_fn)(PVOID arg, const UCHAR bssid[6]);
typedef void (*ieee80211_mlme_value_fn)(PVOID arg, ULONG value);
// Misc slot 2 (IEEE80211_MISC_SLOT_LINK_SPEED) and its type: with the beacon handlers.

// Delivery of one slot to every registered table (null tables and slots
// are skipped; no lock is held during the calls).
void ieee80211_mlme_deliver_status(ieee80211vap *vap, int slot, int status);
void ieee80211_mlme_deliver_frame(ieee80211vap *vap, int slot, wbuf *frame);
void ieee80211_mlme_deliver_assoc(ieee80211vap *vap, int slot, int status, USHORT aid, wbuf *frame);
void ieee80211_mlme_deliver_mac_status(ieee80211vap *vap, int slot, const UCHAR mac[6], int status);
void ieee80211_mlme_deliver_mac_reason_status(ieee80211vap *vap, int slot, const UCHAR mac[6], USHORT reason,
                                              int status);
void ieee80211_mlme_deliver_mac_code(ieee80211vap *vap, int slot, const UCHAR mac[6], USHORT code);
void ieee80211_mlme_deliver_assoc_ind(ieee80211vap *vap, int slot, const UCHAR mac[6], USHORT status, wbuf *req,
                                      wbuf *resp);
void ieee80211_mlme_deliver_bssid(ieee80211vap *vap, int slot, const UCHAR bssid[6]);
void ieee80211_mlme_deliver_value(ieee80211vap *vap, int slot, ULONG value);
// Misc slot 2 of every misc table.
void ieee80211_mlme_deliver_link_speed(ieee80211vap *vap, ULONGLONG rxRate, ULONGLONG txRate);

// ---- Attach, completion, event callbacks, requesters ---------------------------------------------
// 0; -1 when the vap has a block; STATUS_INSUFFICIENT_RESOURCES.
int wlan_mlme_vattach(ieee80211vap *vap);
// 0; -1 without a block.
int wlan_mlme_vdetach(ieee80211vap *vap);
void ieee80211_mlme_request_done(ieee80211vap *vap, int status);
// Makes kind the pending request; one still pending ends first with -1.
void ieee80211_mlme_begin_request(ieee80211vap *vap, ULONG kind);
int wlan_mlme_cancel(ieee80211vap *vap);
int wlan_mlme_operation_in_progress(ieee80211vap *vap);
int wlan_mlme_register_event_handler(ieee80211vap *vap, ieee80211_mlme_event_handler fn, PVOID arg);
int wlan_mlme_unregister_event_handler(ieee80211vap *vap, ieee80211_mlme_event_handler fn, PVOID arg);
void ieee80211_mlme_deliver_event(ieee80211_mlme_priv *mlme, const ieee80211_mlme_event *event);
// The new id, or 0 when slots 1..3 are taken.
IEEE80211_MLME_REQUESTER wlan_mlme_register_requester(ieee80211vap *vap, const char *name);
int wlan_mlme_unregister_requester(ieee80211vap *vap, IEEE80211_MLME_REQUESTER id);
int wlan_mlme_pause_sta_timer(ieee80211vap *vap, IEEE80211_MLME_REQUESTER id);
int wlan_mlme_resume_sta_timer(ieee80211vap *vap, IEEE80211_MLME_REQUESTER id);

// ---- Connection state and BSS control --------------------------------------------------------------
void wlan_mlme_connection_up(ieee80211vap *vap);
void wlan_mlme_clear_connected(ieee80211vap *vap);
int wlan_mlme_disconnect(ieee80211vap *vap);
void wlan_mlme_set_run_state(ieee80211vap *vap);
int wlan_mlme_is_connected(ieee80211vap *vap);
int wlan_mlme_start_bss(ieee80211vap *vap);
// Flags: 0x1 ad hoc deauths, 0x2 ad hoc peers out, 0x4 forced stop, 0x8
// take the receive guard, 0x10 keep the bss node, 0x20 to STANDBY, 0x40 AP
// removes its stations silently.
int wlan_mlme_stop_bss(ieee80211vap *vap, ULONG flags);
int wlan_mlme_pause(ieee80211vap *vap);
int wlan_mlme_resume(ieee80211vap *vap);
void wlan_mlme_set_ibss_peer_timeout(ieee80211vap *vap, ULONG ms);

// ---- Frames on request -----------------------------------------------------------------------------
int wlan_mlme_deauth_request(ieee80211vap *vap, const UCHAR mac[6], USHORT reason);
int wlan_mlme_disassoc_request(ieee80211vap *vap, const UCHAR mac[6], USHORT reason);
int ieee80211_mlme_disassoc_request(ieee80211vap *vap, const UCHAR mac[6], USHORT reason, wbuf_complete_handler cb,
                                    PVOID ctx);
int wlan_mlme_send_disassoc_cb(ieee80211vap *vap, const UCHAR mac[6], USHORT reason, wbuf_complete_handler cb,
                               PVOID ctx);
int wlan_mlme_remove_node(ieee80211vap *vap, const UCHAR mac[6], USHORT reason);
int wlan_mlme_send_nulldata(ieee80211vap *vap, int pwrmgt);

// ---- Queries -----------------------------------------------------------------------------------------
int ieee80211_mlme_is_bss_in_use(ieee80211com *ic, const ieee80211_scan_entry *se);
// 0, or between 1001 and 76000.
ULONG ieee80211_mlme_elapsed_ms(ieee80211vap *vap, ULONGLONG stamp);

// ---- Station join, authentication, association -------------------------------------------------------
int wlan_mlme_join_infra(ieee80211vap *vap, const ieee80211_scan_entry *se, ULONG timeoutMs);
int wlan_mlme_auth_request(ieee80211vap *vap, ULONG timeoutMs);
int wlan_mlme_assoc_request(ieee80211vap *vap, ULONG timeoutMs);
int wlan_mlme_reassoc_request(ieee80211vap *vap, const UCHAR prevBssid[6], ULONG timeoutMs);
int ieee80211_mlme_assoc_request(ieee80211vap *vap, int reassoc, const UCHAR prevBssid[6], ULONG timeoutMs);
ULONG wlan_mlme_get_assoc_comeback_time(ieee80211vap *vap);
// Rates of the bss node in bits per second.
void wlan_vap_get_link_speed(ieee80211vap *vap, ULONGLONG *rxRate, ULONGLONG *txRate);
// The same rule for any node.
void ieee80211_mlme_node_link_speed(ieee80211_node *ni, ULONGLONG *rxRate, ULONGLONG *txRate);

// The join step, once the channel is granted (failed: the grant failed).
void ieee80211_mlme_sta_join(ieee80211vap *vap, int failed);
// A beacon of the joined BSS.
void ieee80211_mlme_sta_join_bcn(ieee80211_node *ni);
// An association (0x10) or reassociation (0x30) response.
void ieee80211_mlme_sta_assocresp(ieee80211_node *ni, ULONG subtype, USHORT capinfo, USHORT status, USHORT aid,
                                  const UCHAR *ies, ULONG iesLen, wbuf *frame);
// An authentication frame, dispatched by operating mode.
void ieee80211_mlme_recv_auth(ieee80211_node *ni, USHORT algorithm, USHORT seq, USHORT status,
                              const UCHAR *challenge, ULONG challengeLen, const UCHAR *ies, ULONG iesLen,
                              wbuf *frame);
void ieee80211_mlme_recv_deauth(ieee80211_node *ni, USHORT reason);
void ieee80211_mlme_recv_disassoc(ieee80211_node *ni, USHORT reason);
// A channel switch announced by the station's AP, ms until the switch.
void ieee80211_mlme_recv_csa(ieee80211_node *ni, ULONG ms, int forced);

// ---- The link monitor's side of attach and detach (station vaps) --------------------------------------
// Station timer, scanner and power-save hooks, the "SCANNER" requester.
void ieee80211_mlme_sta_vattach(ieee80211vap *vap);
void ieee80211_mlme_sta_vdetach(ieee80211vap *vap);
void ieee80211_mlme_sta_timer_start(ieee80211vap *vap);
void ieee80211_mlme_sta_timer_stop(ieee80211vap *vap);
