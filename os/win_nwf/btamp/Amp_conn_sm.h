// The AMP link machine ("btamp_conn"): brings up one physical link with one
// peer AMP over the vap's BT-AMP requests and tells its owner when the link
// is up or gone.
#pragma once
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "umac/ieee80211_vap.h"

constexpr ULONG WLAN_BTAMP_MAX_LINKS = 7;

struct wlan_btamp_conn_sm;

// The owner's table of machines: the machines' MLME handlers find the
// machine an event concerns in it, under its lock, which the owner also
// holds while it adds or takes out a machine.
struct wlan_btamp_conn_table {
    qfw_os_spinlock lock;
    wlan_btamp_conn_sm *slots[WLAN_BTAMP_MAX_LINKS];
};

enum : UCHAR {
    WLAN_BTAMP_STATE_IDLE = 0,
    WLAN_BTAMP_STATE_JOIN = 1,
    WLAN_BTAMP_STATE_AUTH = 2,
    WLAN_BTAMP_STATE_ASSOC = 3,
    WLAN_BTAMP_STATE_CONNECTED = 4,
    WLAN_BTAMP_STATE_SECURED = 5,
    WLAN_BTAMP_STATE_COUNT = 6,
};

enum : USHORT {
    WLAN_BTAMP_EVENT_START = 0,
    WLAN_BTAMP_EVENT_STOP = 1,
    WLAN_BTAMP_EVENT_JOIN_COMPLETE = 2,
    WLAN_BTAMP_EVENT_AUTH_SUCCESS = 3,
    WLAN_BTAMP_EVENT_AUTH_FAILURE = 4,
    WLAN_BTAMP_EVENT_ASSOC_SUCCESS = 5,
    WLAN_BTAMP_EVENT_ASSOC_FAILURE = 6,
    WLAN_BTAMP_EVENT_TIMEOUT = 7,
    WLAN_BTAMP_EVENT_DEAUTH = 8,
    WLAN_BTAMP_EVENT_DISASSOC = 9,
    WLAN_BTAMP_EVENT_KEYS_INSTALLED = 10,
    WLAN_BTAMP_EVENT_COUNT = 11,
};

// Report codes: 1 link up (detail 0); 2 failed while connecting (detail 0
// refused, 1 timed out); 3 ended (detail the stop kind, or 3 when the peer
// deauthenticated or disassociated).
enum : ULONG {
    WLAN_BTAMP_REPORT_UP = 1,
    WLAN_BTAMP_REPORT_FAILED = 2,
    WLAN_BTAMP_REPORT_ENDED = 3,
};

struct wlan_btamp_conn_report {
    ULONG code;
    ULONG detail;
};
typedef void (*wlan_btamp_conn_sm_callback)(wlan_btamp_conn_sm *sm, const UCHAR peer[6], PVOID arg,
                                            wlan_btamp_conn_report report);

constexpr ULONG WLAN_BTAMP_FLAG_INITIATOR = 0x1;
constexpr ULONG WLAN_BTAMP_FLAG_STOPPING = 0x2;
constexpr ULONG WLAN_BTAMP_FLAG_STARTED = 0x4;
constexpr ULONG WLAN_BTAMP_FLAG_JOINING = 0x8;

constexpr UCHAR WLAN_BTAMP_MAX_ATTEMPTS = 3;
constexpr ULONG WLAN_BTAMP_LINK_TIMEOUT_MS = 9000;
constexpr ULONG WLAN_BTAMP_REQUEST_TIME_MS = 30;
constexpr NTSTATUS WLAN_BTAMP_E_STATE = ntstatus(0xC001001Du);

struct wlan_btamp_conn_sm {
    PVOID osh;
    ieee80211vap *vap;
    ieee80211_hsm_t *hsm;
    wlan_btamp_conn_sm_callback callback;
    PVOID callback_arg;
    UCHAR peer[6];
    os_timer_t timer;
    UCHAR max_assoc_attempts;
    UCHAR assoc_attempts;
    UCHAR max_auth_attempts;
    UCHAR auth_attempts;
    ULONG link_timeout;
    UCHAR disconnect_code;
    UCHAR disconnect_detail;
    volatile LONG flags;
    wlan_btamp_conn_table *table;
    ieee80211_node *node; // the peer's node, referenced
};

wlan_btamp_conn_sm *wlan_btamp_conn_sm_create(ieee80211vap *vap, wlan_btamp_conn_table *table, const UCHAR peer[6],
                                              BOOLEAN initiator);
void wlan_btamp_conn_sm_set_callback(wlan_btamp_conn_sm *sm, PVOID arg, wlan_btamp_conn_sm_callback callback);
NTSTATUS wlan_btamp_conn_sm_start(wlan_btamp_conn_sm *sm);
NTSTATUS wlan_btamp_conn_sm_stop(wlan_btamp_conn_sm *sm, ULONG kind);
bool wlan_btamp_conn_sm_is_stopped(const wlan_btamp_conn_sm *sm);
const UCHAR *wlan_btamp_conn_sm_peer(const wlan_btamp_conn_sm *sm);
UCHAR wlan_btamp_conn_sm_state(const wlan_btamp_conn_sm *sm);
// The owner has taken the machine out of its table and seen it stop.
void wlan_btamp_conn_sm_delete(wlan_btamp_conn_sm *sm);
