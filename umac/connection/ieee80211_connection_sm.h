// The connection machine: takes one station vap from "connect" to a running
// association and keeps it connected. It scans or reuses the scan table,
// builds the candidate list, hands the candidates one after the other to
// the association machine, checks the link periodically, scans in the
// background and roams, and reconnects after a loss within a time limit.
#pragma once
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "umac/connection/ieee80211_assoc_sm.h"
#include "umac/ieee80211_vap.h"

struct ieee80211_scan_entry;
struct wlan_connection_sm;

enum : UCHAR {
    IEEE80211_CONNECTION_STATE_INIT = 0,
    IEEE80211_CONNECTION_STATE_SCAN = 1,
    IEEE80211_CONNECTION_STATE_CONNECTING = 2,
    IEEE80211_CONNECTION_STATE_CONNECTED = 3,
    IEEE80211_CONNECTION_STATE_BGSCAN = 4,
    IEEE80211_CONNECTION_STATE_DISCONNECTING = 5,
    IEEE80211_CONNECTION_STATE_ROAM = 6,
    IEEE80211_CONNECTION_STATE_SCAN_CANCELLING = 7,
    IEEE80211_CONNECTION_STATE_COUNT = 8,
};

enum : USHORT {
    IEEE80211_CONNECTION_EVENT_CONNECT_REQUEST = 1,
    IEEE80211_CONNECTION_EVENT_DISCONNECT_REQUEST = 2,
    IEEE80211_CONNECTION_EVENT_SCAN_END = 3,
    IEEE80211_CONNECTION_EVENT_ASSOC_SUCCESS = 4,
    IEEE80211_CONNECTION_EVENT_ASSOC_FAILED = 5,
    IEEE80211_CONNECTION_EVENT_BGSCAN_START = 6,
    IEEE80211_CONNECTION_EVENT_DISCONNECTED = 7,
    IEEE80211_CONNECTION_EVENT_SCAN_CANCELLED = 8,
    IEEE80211_CONNECTION_EVENT_SCAN_START = 9,
    IEEE80211_CONNECTION_EVENT_SCAN_RESTART = 10,
    IEEE80211_CONNECTION_EVENT_ROAM_CHECK = 11,
    IEEE80211_CONNECTION_EVENT_STATE_CHECK_TIMEOUT = 12,
    IEEE80211_CONNECTION_EVENT_SCAN_FOREIGN_CHANNEL = 13,
};

// Flags.
constexpr ULONG WLAN_CONNECTION_SM_STARTED = 0x1;
constexpr ULONG WLAN_CONNECTION_SM_STOPPING = 0x2;
constexpr ULONG WLAN_CONNECTION_SM_SYNC_STOP = 0x4;
constexpr ULONG WLAN_CONNECTION_SM_CANDIDATES_HELD = 0x8;
constexpr ULONG WLAN_CONNECTION_SM_LINK_LOST = 0x10;
constexpr ULONG WLAN_CONNECTION_SM_LOSS_REPORTED = 0x20;
constexpr ULONG WLAN_CONNECTION_SM_ASSOCIATED = 0x40;
constexpr ULONG WLAN_CONNECTION_SM_ROAM_FORCED = 0x80;

// Notification types.
enum : ULONG {
    WLAN_CONNECTION_SM_EVENT_CONNECTED = 0,
    WLAN_CONNECTION_SM_EVENT_STOPPED = 1,         // data = the stop reason
    WLAN_CONNECTION_SM_EVENT_LINK_LOST = 2,
    WLAN_CONNECTION_SM_EVENT_NEW_AP = 3,
    WLAN_CONNECTION_SM_EVENT_RECONNECTED = 4,
    WLAN_CONNECTION_SM_EVENT_SAME_AP = 5,
    WLAN_CONNECTION_SM_EVENT_REJOIN = 6,
};

// Stop reasons.
enum : ULONG {
    WLAN_CONNECTION_SM_STOP_CONNECT_TIMEOUT = 0,
    WLAN_CONNECTION_SM_STOP_RECONNECT_TIMEOUT = 1,
    WLAN_CONNECTION_SM_STOP_BY_OWNER = 2,
};

// Parameter ids.
enum : ULONG {
    WLAN_CONNECTION_PARAM_BGSCAN_RSSI_THRESHOLD = 0,
    WLAN_CONNECTION_PARAM_BGSCAN_FORCED_RSSI = 1,
    WLAN_CONNECTION_PARAM_BGSCAN_POLICY = 2,
    WLAN_CONNECTION_PARAM_BGSCAN_PERIOD = 3,
    WLAN_CONNECTION_PARAM_BGSCAN_MIN_DWELL = 4,
    WLAN_CONNECTION_PARAM_BGSCAN_MAX_DWELL = 5,
    WLAN_CONNECTION_PARAM_BGSCAN_MIN_REST = 6,
    WLAN_CONNECTION_PARAM_BGSCAN_MAX_REST = 7,
    WLAN_CONNECTION_PARAM_BGSCAN_RSSI_CHANGE = 8,
    WLAN_CONNECTION_PARAM_ROAM_THRESHOLD = 9,
    WLAN_CONNECTION_PARAM_CHECK_PERIOD = 10,
    WLAN_CONNECTION_PARAM_SCAN_AGE = 11,
    WLAN_CONNECTION_PARAM_CONNECT_TIMEOUT = 12,
    WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT = 13,
    WLAN_CONNECTION_PARAM_LOSS_REPORT_DELAY = 14,
    WLAN_CONNECTION_PARAM_REFUSED = 15,
    WLAN_CONNECTION_PARAM_BAD_AP_TIMEOUT = 16,
    WLAN_CONNECTION_PARAM_FOREIGN_CHANNEL = 17,
    WLAN_CONNECTION_PARAM_COUNT = 18,
};

constexpr ULONG WLAN_CONNECTION_SM_MAX_CHANNELS = 255;
constexpr UCHAR WLAN_CONNECTION_SM_MAX_SCAN_RETRIES = 3;

struct wlan_connection_sm_event {
    ULONG type;
    ULONG data;
    ULONG assoc_data;              // data word of the last association event
    ieee80211_scan_entry *entry;   // the current entry
    ULONG assoc_status;            // status word of the last association event
};

typedef void (*wlan_connection_sm_event_handler)(wlan_connection_sm *sm, PVOID arg,
                                                 const wlan_connection_sm_event *event);

struct wlan_connection_sm {
    PVOID osh;
    ieee80211vap *vap;
    ieee80211_hsm_t *hsm;
    wlan_assoc_sm *assoc_sm;
    ieee80211_scan_entry *cur_entry;
    UCHAR prev_bssid[6];
    wlan_connection_sm_event_handler notify_fn;
    PVOID notify_arg;
    // Parameters 0-17.
    UCHAR bgscan_rssi_threshold;
    UCHAR bgscan_forced_rssi;
    ULONG bgscan_policy;
    ULONG bgscan_period;
    ULONG bgscan_min_dwell;
    ULONG bgscan_max_dwell;
    ULONG bgscan_min_rest;
    ULONG bgscan_max_rest;
    UCHAR bgscan_rssi_change;
    UCHAR roam_threshold;
    ULONG check_period;
    ULONG scan_age;
    ULONG connect_timeout;
    ULONG reconnect_timeout;
    ULONG loss_report_delay;
    ULONG bad_ap_timeout;
    UCHAR foreign_channel;
    os_timer_t event_timer;
    os_timer_t check_timer;
    UCHAR pending_event;
    volatile LONG flags;           // changed only under lock
    qfw_os_spinlock lock;
    USHORT scan_requestor;
    BOOLEAN requestor_held;        // the requestor id was granted
    BOOLEAN scan_handler_registered;
    ULONG scan_id;                 // the last scan started (written by the scheduler before it queues)
    ULONG candidate_count;
    ULONG candidate_index;
    ULONG start_time;
    ULONG loss_time;
    ULONG last_bgscan_time;
    ULONG scan_channels[WLAN_CONNECTION_SM_MAX_CHANNELS];
    USHORT num_scan_channels;
    UCHAR rssi_reference;
    UCHAR scan_retries;
    wlan_assoc_sm_event last_assoc_event;
    ULONG stop_reason;
    USHORT wait_count;
};

wlan_connection_sm *wlan_connection_sm_create(PVOID osh, ieee80211vap *vap);
void wlan_connection_sm_delete(wlan_connection_sm *sm);
int wlan_connection_sm_register_event_handler(wlan_connection_sm *sm, PVOID arg,
                                              wlan_connection_sm_event_handler fn);
int wlan_connection_sm_set_param(wlan_connection_sm *sm, ULONG id, ULONG value);
int wlan_connection_sm_set_scan_channels(wlan_connection_sm *sm, ULONG count, const ULONG *channels);
int wlan_connection_sm_start(wlan_connection_sm *sm);
int wlan_connection_sm_stop(wlan_connection_sm *sm, ULONG flags);
int wlan_connection_sm_is_started(wlan_connection_sm *sm);
// The current state (for the owner's logs and tests).
UCHAR wlan_connection_sm_state(const wlan_connection_sm *sm);
