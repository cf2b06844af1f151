// The association machine: takes a station vap through join,
// authentication and association with one access point, holds the
// association, rejoins after a quick drop, disassociates on request and
// reports each outcome to its owner (the connection machine).
#pragma once
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "umac/ieee80211_vap.h"

struct ieee80211_scan_entry;
struct wlan_assoc_sm;

// States as the machine logs them.
enum : UCHAR {
    IEEE80211_ASSOC_STATE_INIT = 0,
    IEEE80211_ASSOC_STATE_JOIN = 1,
    IEEE80211_ASSOC_STATE_AUTH = 2,
    IEEE80211_ASSOC_STATE_ASSOC = 3,
    IEEE80211_ASSOC_STATE_RUN = 4,
    IEEE80211_ASSOC_STATE_DISASSOC = 5,
    IEEE80211_ASSOC_STATE_MLME_WAIT = 6,
    IEEE80211_ASSOC_STATE_COUNT = 7,
};

enum : USHORT {
    IEEE80211_ASSOC_EVENT_CONNECT_REQUEST = 0,
    IEEE80211_ASSOC_EVENT_DISCONNECT_REQUEST = 1,
    IEEE80211_ASSOC_EVENT_DISASSOC_REQUEST = 2,
    IEEE80211_ASSOC_EVENT_REASSOC_REQUEST = 3,
    IEEE80211_ASSOC_EVENT_JOIN_SUCCESS = 4,
    IEEE80211_ASSOC_EVENT_JOIN_FAIL = 5,
    IEEE80211_ASSOC_EVENT_AUTH_SUCCESS = 6,
    IEEE80211_ASSOC_EVENT_AUTH_FAIL = 7,
    IEEE80211_ASSOC_EVENT_ASSOC_FAIL = 8,
    IEEE80211_ASSOC_EVENT_ASSOC_SUCCESS = 9,
    IEEE80211_ASSOC_EVENT_BEACON_WAIT_TIMEOUT = 10,
    IEEE80211_ASSOC_EVENT_BEACON_MISS = 11,
    IEEE80211_ASSOC_EVENT_DEAUTH = 12,
    IEEE80211_ASSOC_EVENT_DISASSOC = 13,
    IEEE80211_ASSOC_EVENT_DISASSOC_SENT = 14,
    IEEE80211_ASSOC_EVENT_TIMEOUT = 15,
    IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST = 16,
    IEEE80211_ASSOC_EVENT_REJOIN = 17,
};

// Notification types.
enum : ULONG {
    WLAN_ASSOC_SM_EVENT_SUCCESS = 0,       // the association is up
    WLAN_ASSOC_SM_EVENT_FAILED = 1,        // INIT without a stop: data = failure reason
    WLAN_ASSOC_SM_EVENT_STOPPED = 2,       // INIT after a stop: data 6 or 0
    WLAN_ASSOC_SM_EVENT_REJOIN = 3,        // data 4 after a disassociation, 5 after a deauthentication
};

// Failure reasons.
enum : ULONG {
    WLAN_ASSOC_SM_REASON_NONE = 0,
    WLAN_ASSOC_SM_REASON_ASSOC_FAILED = 1,
    WLAN_ASSOC_SM_REASON_AUTH_FAILED = 2,
    WLAN_ASSOC_SM_REASON_BEACON_LOST = 3,
    WLAN_ASSOC_SM_REASON_AP_LEFT = 6,
};

// Flags.
constexpr ULONG WLAN_ASSOC_SM_STOPPING = 0x2;
constexpr ULONG WLAN_ASSOC_SM_SYNC_STOP = 0x4;
constexpr ULONG WLAN_ASSOC_SM_STARTED = 0x8;
constexpr ULONG WLAN_ASSOC_SM_MLME_USED = 0x10;

// Stop flags.
constexpr ULONG WLAN_ASSOC_SM_STOP_DISASSOC = 0x1;
constexpr ULONG WLAN_ASSOC_SM_STOP_SYNC = 0x2;

// Limits.
constexpr UCHAR WLAN_ASSOC_SM_MAX_JOIN = 4;
constexpr UCHAR WLAN_ASSOC_SM_MAX_AUTH = 6;
constexpr UCHAR WLAN_ASSOC_SM_MAX_ASSOC = 6;
constexpr USHORT WLAN_ASSOC_SM_REQUEST_TIMEOUT = 200;   // ms
constexpr USHORT WLAN_ASSOC_SM_JOIN_TIMEOUT = 600;      // units of 100 ms
constexpr UCHAR WLAN_ASSOC_SM_DISASSOC_BUDGET = 75;
constexpr UCHAR WLAN_ASSOC_SM_MAX_QUICK_REJOINS = 5;
constexpr ULONG WLAN_ASSOC_SM_QUICK_REJOIN_MS = 1000;
// Rejoins for a deauthentication or disassociation with reason 2 or 4 while
// the reconnect setting is on, before the machine gives up; the n-th waits
// WLAN_ASSOC_SM_REJOIN_BACKOFF_MS << (n - 1) before it joins.
constexpr UCHAR WLAN_ASSOC_SM_MAX_RECONNECT_REJOINS = 5;
constexpr ULONG WLAN_ASSOC_SM_REJOIN_BACKOFF_MS = 100;

// Misc handler table slots of the machine's two handlers.
constexpr int WLAN_ASSOC_SM_MISC_SLOT_BEACON_MISS = 5;
constexpr int WLAN_ASSOC_SM_MISC_SLOT_REJOIN = 11;

struct wlan_assoc_sm_event {
    ULONG type;
    ULONG data;
    ULONG status;      // the last status
};

typedef void (*wlan_assoc_sm_event_handler)(wlan_assoc_sm *sm, PVOID arg, const wlan_assoc_sm_event *event);

struct wlan_assoc_sm {
    PVOID osh;
    ieee80211vap *vap;
    ieee80211_hsm_t *hsm;
    ieee80211_scan_entry *scan_entry;
    wlan_assoc_sm_event_handler notify_fn;
    PVOID notify_arg;
    os_timer_t timer;
    UCHAR max_join_attempts;
    UCHAR join_attempts;
    UCHAR max_assoc_attempts;
    UCHAR assoc_attempts;
    UCHAR max_auth_attempts;
    UCHAR auth_attempts;
    USHORT request_timeout;
    UCHAR disassoc_budget;
    USHORT join_timeout;
    UCHAR last_status;
    ULONG failure_reason;
    UCHAR prev_bssid[6];
    UCHAR pending_event;
    volatile LONG flags;
    ULONG assoc_time;
    UCHAR quick_rejoins;
    UCHAR reconnect_rejoins;     // rejoins for reason 2 or 4 since the last start
    qfw_os_spinlock lock;        // start and stop against the machine's flag changes
    ieee80211_mlme_event_handler_table mlme_table;
    ieee80211_vap_misc_event_handler_table misc_table;
    BOOLEAN mlme_registered;
    BOOLEAN misc_registered;
    PVOID ticket;                // what a disassociation's completion carries
    LONG own_call;               // inside an MLME call of the machine's own
};

wlan_assoc_sm *wlan_assoc_sm_create(PVOID osh, ieee80211vap *vap);
void wlan_assoc_sm_delete(wlan_assoc_sm *sm);
int wlan_assoc_sm_register_event_handler(wlan_assoc_sm *sm, PVOID arg, wlan_assoc_sm_event_handler fn);
// prevBssid null: the one stored stays.
int wlan_assoc_sm_start(wlan_assoc_sm *sm, ieee80211_scan_entry *se, const UCHAR *prevBssid);
int wlan_assoc_sm_stop(wlan_assoc_sm *sm, ULONG flags);
// The current state (for the owner's logs and tests).
UCHAR wlan_assoc_sm_state(const wlan_assoc_sm *sm);

// The log routine of the connection, association and station power-save machines.
void ieee80211_sm_debug_print(PVOID context, const char *format, ...) __attribute__((format(printf, 2, 3)));
