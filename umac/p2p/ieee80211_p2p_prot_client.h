// The P2P client's search for its group owner: when the next scan comes
// and when a reported group owner is ready to be joined.
#pragma once
#include "platform/types.h"

enum : ULONG {
    P2P_CLIENT_SCAN_NONE = 0,
    P2P_CLIENT_SCAN_FULL = 1,
    P2P_CLIENT_SCAN_PARTIAL = 2,
    P2P_CLIENT_SCAN_OPCHAN = 5,
};
constexpr LONG P2P_CLIENT_GIVE_UP = -1;

// Delay in ms before the next scan of the known operating channel, from the
// time of the last scan end since the connect started and the join
// timeout (ms); P2P_CLIENT_GIVE_UP: search the whole channel list.
LONG wlan_p2p_prot_client_opchan_delay(ULONGLONG since_start_ms, ULONG join_timeout_ms);
// Delay in ms before the next search scan. A partial scan waits when the
// device is discoverable (field 1 or 2) and wraps its cursor at the end of
// the channel list; other scans slow down with their count.
ULONG wlan_p2p_prot_client_rescan_delay(ULONG mode, ULONG discoverability, ULONG scan_count, ULONG *cursor,
                                        ULONG num_chans);
// Whether the group owner's reported states let the client join: the
// group-formation state must be 2 when the join asks for group formation,
// else 1; with the selected-registrar flag the registrar state must be 2.
int wlan_p2p_prot_client_go_ready(ULONG gf_state, ULONG sr_state, ULONG gf_flag, ULONG sr_flag);

// ---- The protocol client object and its search machine ("P2PPROTCLIENT") --------------------------
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "umac/p2p/ieee80211_p2p_prot.h"

struct wlan_p2p_client;
struct wlan_connection_sm;
struct ieee80211_channel;
#include "umac/ieee80211_app_ie.h"

enum : UCHAR {
    P2P_CLIENT_OFF = 0,
    P2P_CLIENT_IDLE = 1,
    P2P_CLIENT_FIND_GO_OPCHAN = 2,
    P2P_CLIENT_GO_FOUND = 3,
    P2P_CLIENT_DO_FULLSCAN = 4,
    P2P_CLIENT_NUM_STATES = 5,
};
enum : USHORT {
    P2P_CLIENT_EV_CANCEL = 1,
    P2P_CLIENT_EV_CONNECT_TO = 2,
    P2P_CLIENT_EV_SCAN_START = 3,
    P2P_CLIENT_EV_SCAN_END = 4,
    P2P_CLIENT_EV_SCAN_DEQUEUE = 5,
    P2P_CLIENT_EV_RX_MGMT = 6,
    P2P_CLIENT_EV_UPDATE_JOIN_PARAM = 7,
    P2P_CLIENT_EV_UPDATE_GROUP_ID = 8,
    P2P_CLIENT_EV_TMR_CONNECT_EXPIRE = 9,
    P2P_CLIENT_EV_TMR_NEXT_SCAN = 10,
    P2P_CLIENT_NUM_EVENTS = 11,
};
constexpr ULONG P2P_CLIENT_CONNECT_MS = 120000;
constexpr ULONG P2P_CLIENT_PEER_AGE_MS = 75001;
constexpr ULONG P2P_CLIENT_EVENT_LEN = 48;
constexpr ULONG P2P_CLIENT_QUEUE = 4;
constexpr ULONG P2P_CLIENT_BACKLOG = 8;
constexpr ULONG P2P_CLIENT_PENDING = 0x3FDCDFFF;
constexpr ULONG P2P_CLIENT_NOT_STARTED = 0x3FFFFFFF;
constexpr ULONG P2P_CLIENT_BAD_PARAM = 0x3FFFFFF3;

#pragma pack(push, 1)
struct wlan_p2p_prot_client_join_param {
    UCHAR country[3];
    UCHAR op_class;
    UCHAR channel; // 0: not given
    UCHAR pad[3];
    ULONG join_timeout; // ms
    ULONG group_formation;
    ULONG selected_registrar;
};
struct wlan_p2p_prot_client_group_id {
    UCHAR dev_addr[6];
    UCHAR pad[2];
    ULONG ssid_len;
    UCHAR ssid[32];
};
#pragma pack(pop)
static_assert(sizeof(wlan_p2p_prot_client_join_param) == 20);
static_assert(sizeof(wlan_p2p_prot_client_group_id) == 44);

typedef void (*wlan_p2p_prot_client_complete_fn)(wlan_p2p_client *client, ULONG kind, PVOID ctx, ULONG status);

struct wlan_p2p_prot_client;
struct wlan_p2p_prot_client_timer {
    wlan_p2p_prot_client *owner;
    ULONG index;
    os_timer_t timer;
    USHORT event;
};

// A queued event: the event number, then its payload.
struct wlan_p2p_prot_client_event {
    ULONG event;
    union {
        struct {
            ULONG type, gf_state, sr_state;
            UCHAR ta[6];
        } rx;
        struct {
            ULONG type, reason, scan_id;
            USHORT requestor;
        } scan;
        UCHAR raw[44];
    };
};
static_assert(sizeof(wlan_p2p_prot_client_event) <= P2P_CLIENT_EVENT_LEN);

struct wlan_p2p_prot_client {
    qfw_os_spinlock lock;
    ieee80211vap *vap;
    wlan_mlme_app_ie_t app_ie;
    PVOID os;
    wlan_p2p_client *client;
    UCHAR p2p_ie[1024];
    ULONG p2p_ie_len;
    char dev_name[33];
    USHORT dev_name_len;
    UCHAR dev_cap;
    UCHAR further;
    USHORT config_methods;
    UCHAR pri_dev_type[8];
    UCHAR num_sec_dev_types;
    UCHAR *sec_dev_types;
    UCHAR dev_addr[6];
    wlan_p2p_prot_client_timer timers[2];
    ULONG timers_ready;
    wlan_p2p_prot_client_group_id group_id;
    ieee80211_hsm_t *hsm;
    wlan_p2p_scan_ctl scan;
    ULONG scan_mode;
    ULONG cursor_aux[2];
    USHORT requestor;
    ULONG requestor_held;
    ULONG scan_handler_registered;
    ULONG num_chans;
    ULONG chans[255];
    wlan_p2p_prot_client_join_param join;
    ULONG go_gf_state, go_sr_state;
    ULONG connecting;
    ULONGLONG last_scan_end, connect_start;
    ULONG scan_count;
    ULONG finishing;
    ULONG handler_registered;
    wlan_p2p_prot_client_complete_fn complete;
    PVOID complete_ctx;
    ULONG idle;
    ieee80211_p2p_chan_list chan_list;
    UCHAR country[3];
    // Events the full queue could not take, in order, moved in after each
    // handled event.
    qfw_os_spinlock post_lock;
    ULONG backlog_head, backlog_count;
    wlan_p2p_prot_client_event backlog[P2P_CLIENT_BACKLOG];
};

NTSTATUS wlan_p2p_prot_client_create(wlan_p2p_client *client, wlan_p2p_prot_client_complete_fn complete, PVOID ctx);
void wlan_p2p_prot_client_delete(wlan_p2p_client *client);
NTSTATUS wlan_p2p_prot_client_connect(wlan_p2p_client *client);
NTSTATUS wlan_p2p_prot_client_cancel(wlan_p2p_client *client);
NTSTATUS wlan_p2p_prot_client_is_busy(wlan_p2p_client *client);
NTSTATUS wlan_p2p_prot_client_set_param(wlan_p2p_client *client, ULONG type, PVOID data, ULONG length);
// Types 4 config methods, 5 device capability, 6 the further byte.
NTSTATUS wlan_p2p_prot_client_set_own_param(wlan_p2p_client *client, ULONG type, ULONG value);
void wlan_p2p_prot_client_build_p2p_ie(wlan_p2p_prot_client *pc);
NTSTATUS wlan_p2p_prot_client_copy_scan_list(wlan_p2p_client *client, wlan_connection_sm *sm);
NTSTATUS wlan_p2p_get_operating_class(ieee80211com *ic, ieee80211vap *vap, UCHAR country[3], UCHAR *op_class,
                                      UCHAR *chan);
void wlan_p2p_prot_client_scan_evhandler(ieee80211vap *vap, PVOID event, PVOID arg);
// Posts an event. Scan and control events the full queue cannot take wait
// in order for room; reports of the group owner are dropped (the next
// beacon repeats them). False when the event was lost.
bool wlan_p2p_prot_client_post(wlan_p2p_prot_client *pc, USHORT event, const wlan_p2p_prot_client_event *data);
