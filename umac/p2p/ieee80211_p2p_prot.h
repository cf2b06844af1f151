// The Wi-Fi Direct protocol object: its identity and channels, the scan
// control, the discovery machine P2PPROTDISC with its timers, discovery
// requests and transmit requests, and the records of its action-frame
// exchange with the device port.
#pragma once
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

struct ieee80211com;
struct ieee80211vap;
struct wlan_p2p_prot;

// ---- Status values -------------------------------------------------------------------------------
constexpr ULONG P2P_STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr ULONG P2P_STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr ULONG P2P_STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr ULONG P2P_STATUS_MEDIA_IN_USE = 0xC0232001;
constexpr ULONG P2P_STATUS_TX_FAILED = 0x3FFFFFFF;

// P2P status codes of the Status attribute.
enum : UCHAR {
    P2P_SC_SUCCESS = 0,
    P2P_SC_INFO_UNAVAILABLE = 1,
    P2P_SC_INCOMPATIBLE_PARAMS = 2,
    P2P_SC_INVALID_PARAMS = 4,
    P2P_SC_UNABLE_TO_ACCOMMODATE = 5,
    P2P_SC_NO_COMMON_CHANNELS = 7,
};

// Request types; also the frame kinds of received-frame indications.
enum : ULONG {
    P2P_REQ_GO_NEG_REQ = 1,
    P2P_REQ_GO_NEG_RESP = 2,
    P2P_REQ_GO_NEG_CONF = 3,
    P2P_REQ_PROV_DISC_REQ = 4,
    P2P_REQ_PROV_DISC_RESP = 5,
    P2P_REQ_INVITE_REQ = 6,
    P2P_REQ_INVITE_RESP = 7,
};

// Public action subtypes.
enum : UCHAR {
    P2P_PA_GO_NEG_REQ = 0,
    P2P_PA_GO_NEG_RESP = 1,
    P2P_PA_GO_NEG_CONF = 2,
    P2P_PA_INVITE_REQ = 3,
    P2P_PA_INVITE_RESP = 4,
    P2P_PA_DEV_DISC_REQ = 5,
    P2P_PA_DEV_DISC_RESP = 6,
    P2P_PA_PROV_DISC_REQ = 7,
    P2P_PA_PROV_DISC_RESP = 8,
};

// The frame area of a transmit request.
constexpr ULONG P2P_FRAME_AREA = 2346;

// ---- Port request (a fixed head, then the OS elements) -------------------------------------------
struct wlan_p2p_group_id {
    UCHAR dev_addr[6];
    ULONG ssid_len;
    UCHAR ssid[32];
};

struct wlan_p2p_rx_record;

struct wlan_p2p_action_params {
    ULONG type;
    wlan_p2p_prot *prot;
    union {
        struct {
            UCHAR dialog_token;
            UCHAR peer[6];
            ULONG timeout;
            UCHAR go_intent;
            UCHAR go_timeout;
            UCHAR client_timeout;
            UCHAR intended_addr[6];
            UCHAR group_cap;
            const UCHAR *ies;
            ULONG ies_len;
        } go_neg_req;
        struct {
            UCHAR dialog_token;
            UCHAR peer[6];
            ULONG timeout;
            UCHAR group_cap;
            wlan_p2p_group_id group_id;
            ULONG group_id_present;
            const UCHAR *ies;
            ULONG ies_len;
        } prov_disc_req;
        struct {
            UCHAR dialog_token;
            UCHAR peer[6];
            ULONG timeout;
            UCHAR go_timeout;
            UCHAR client_timeout;
            UCHAR flags; // bit 0: re-invoke
            UCHAR group_bssid[6];
            ULONG group_bssid_present;
            UCHAR op_class;
            UCHAR op_chan;
            ULONG op_chan_present;
            wlan_p2p_group_id group_id;
            const UCHAR *ies;
            ULONG ies_len;
        } invite_req;
        // Types 2, 3, 5 and 7: the answer to a received frame.
        struct {
            UCHAR peer[6];
            UCHAR dialog_token;
            wlan_p2p_rx_record *ctx;
            ULONG timeout;
            ULONG status;
            UCHAR go_intent;
            UCHAR go_timeout;
            UCHAR client_timeout;
            UCHAR intended_addr[6];
            UCHAR group_cap;
            wlan_p2p_group_id group_id;
            ULONG will_be_go;
            UCHAR group_bssid[6];
            ULONG group_bssid_present;
            UCHAR op_class;
            UCHAR op_chan;
            ULONG op_chan_present;
            // Written by the protocol object from the received frame.
            ULONG rx_op_chan_present;
            UCHAR rx_op_chan[5];
            ULONG rx_valid;
            const UCHAR *ies;
            ULONG ies_len;
        } resp;
    } u;
};

struct wlan_mlme_app_ie_handle;

// ---- Transmit request ----------------------------------------------------------------------------
struct wlan_p2p_tx_completion {
    ULONG kind; // 0
    ULONG type;
    UCHAR peer[6];
    UCHAR ra[6];
    UCHAR dialog_token;
    ULONG status;
    const UCHAR *ies;
    ULONG ies_len;
    wlan_p2p_action_params *port_req;
};

struct wlan_p2p_tx_req {
    ULONG total_size;
    wlan_p2p_action_params head; // a copy of the port's request head
    wlan_p2p_action_params *port_req;
    wlan_p2p_tx_completion completion;
    UCHAR dialog_token;
    ULONG signature;
    ULONG timeout;
    ULONG peer_unknown;
    ULONGLONG start_time;
    ULONG has_group_id;
    wlan_p2p_group_id group_id;
    UCHAR peer[6];
    UCHAR ra[6];
    USHORT peer_freq;
    ULONG ies_off; // the OS elements: offset from the request's start, behind the frame area
    ULONG ies_len;
    ULONG sent_ies_off;
    ULONG sent_ies_len;
    ULONG rx_list_usable;
    UCHAR rx_country[3];
    ieee80211_p2p_chan_list rx_list;
    ieee80211_p2p_chan_list isect;
    ULONG rx_own_group;
    ULONG rx_reinvoke;
    ULONG frame_len;
    ULONG in_flight; // handed to the send; its completion has not been handled
    UCHAR frame[P2P_FRAME_AREA];
};

// ---- Received frame ------------------------------------------------------------------------------
// The received-frame indication (kind 1).
struct wlan_p2p_rx_indication {
    ULONG kind; // 1
    ULONG frame_kind;
    UCHAR ta[6];
    UCHAR a3[6];
    UCHAR dialog_token;
    UCHAR status;          // GO Negotiation Confirmation
    // Kinds 1, 2, 4 and 6: the request context the port hands on and gives
    // back with its answer (an opaque id, never a pointer), and the record
    // itself for reading during the call only.
    ULONG ctx;
    const wlan_p2p_rx_record *rec;
    const UCHAR *ies;
    ULONG ies_len;
};

struct wlan_p2p_rx_record {
    ieee80211_p2p_parse_result parse;
    ULONG valid;
    USHORT rx_freq;
    UCHAR go_intent;
    ULONG frame_kind;
    ULONG chan_list_usable;
    ieee80211_p2p_chan_list chan_list;
    UCHAR country[3];
    ULONG reinvoke;
    ULONG own_group;
    PVOID event;
    wlan_p2p_rx_indication ind;
    ULONG ies_len;
    UCHAR ies[1]; // the frame's elements follow
};

// Group channel indication (kind 3): class and channel, 0 and 0 clear it.
struct wlan_p2p_group_chan_ind {
    ULONG kind; // 3
    UCHAR op_class;
    UCHAR chan;
};

typedef void (*wlan_p2p_prot_callback)(PVOID ctx, PVOID record);

// ---- Discovery requests --------------------------------------------------------------------------
enum : ULONG {
    P2P_DISC_TYPE_SCAN = 1,
    P2P_DISC_TYPE_FIND = 2,
    P2P_DISC_TYPE_AUTO = 3,
    P2P_DISC_TYPE_INTERNAL = 4,
    P2P_DISC_TYPE_SOCIAL = 5,
};

struct wlan_p2p_disc_filter {
    UCHAR addr[6];
    UCHAR kind; // bit 0 device, bit 1 group owner
    ULONG ssid_len;
    UCHAR ssid[32];
    ULONG wildcard;
    ULONG matched;
};

struct wlan_p2p_disc_params {
    ULONG type;
    ULONG flag;
    ULONG scan_type; // 0 active, 1 passive, 2 auto
    ULONG timeout;   // ms
    const wlan_p2p_disc_filter *filters;
    ULONG filter_count;
    const UCHAR *ies;
    ULONG ies_len;
    ULONG legacy;
};

// Discovery complete (kind 2).
struct wlan_p2p_disc_indication {
    ULONG kind; // 2
    ULONG status;
};

struct wlan_p2p_tx_req;

struct wlan_p2p_disc_req {
    ULONG total_size;
    wlan_p2p_disc_params params;
    wlan_p2p_disc_indication ind;
    ULONG internal;
    USHORT tx_event;
    wlan_p2p_tx_req *tx_req;
    ULONG aborted;
    ULONG prog_state; // the step last run; 0 at the start
    ULONG ies_present;
    ULONG round;
    ULONG scan_running;
    ULONG listen_running;
    ULONGLONG start_time;
    ULONG remaining;
    ULONG all_found;
    ULONG known_freq;
    ULONG ies_off;
    ULONG ies_len;
    ULONG device_only;
    ULONG filters_usable;
    ULONG filters_off;
    ULONG filter_count;
    ULONG ssid_off;
    ULONGLONG last_social;
    ULONG pacing;
};

constexpr ULONG P2P_DISC_REQ_HEAD = 184;
constexpr int P2P_DISC_MAX_FILTERS = 2;

// ---- Scan control --------------------------------------------------------------------------------
enum : ULONG {
    P2P_SCAN_FULL = 1,
    P2P_SCAN_PARTIAL = 2,
    P2P_SCAN_SOCIAL = 3,
    P2P_SCAN_LISTEN = 4,
    P2P_SCAN_SINGLE = 5,
};
constexpr ULONG P2P_NO_REQ_ID = 0xFFFFFFFF;

typedef void (*wlan_p2p_scan_adjust_fn)(PVOID ctx, ieee80211_scan_params *params, ULONG mode, ULONG *priority);

struct wlan_p2p_scan_ctl {
    ieee80211vap *vap;
    ULONG scan_id;
    ULONG scan_pending;
    ULONG scan_cancel_in_progress;
    ULONG cancelled_scan_id;
    ULONG retry_count;
    ULONG chan_req_id;
    ULONG visit_requested;
    USHORT visit_freq;
    ULONG on_chan;
    ULONGLONG visit_start;
    ULONG visit_duration;
    ULONG cancel_pending;
    ULONG cancelled_req_id;
    ieee80211_scan_params params;
    ULONG social[3];
    ULONG chan_count;
    ULONG chans[IEEE80211_SCAN_MAX_CHANNELS];
    ULONG scan_chans[IEEE80211_SCAN_MAX_CHANNELS + 1]; // the channels of the scan being queued
    ULONG chunk;
    ULONG no_appended;
    USHORT requestor;
    ULONG cursor;
    ULONG known_freq;
    ieee80211_scan_ssid ssid;
    ULONG ies_len;
    const UCHAR *ies;
    ULONG legacy;
    ULONG active;
};

// ---- Protocol object -----------------------------------------------------------------------------
constexpr int P2P_PROT_TIMERS = 8;
enum : ULONG {
    P2P_TMR_DISC_LISTEN = 0,
    P2P_TMR_SET_CHAN_SWITCH = 1,
    P2P_TMR_TX_RETRY = 2,
    P2P_TMR_RETRY_SET_CHAN = 3,
    P2P_TMR_RETRY_SET_SCAN = 4,
    P2P_TMR_DISC_SCAN_EXPIRE = 5,
    P2P_TMR_TX_REQ_EXPIRE = 6,
    P2P_TMR_DISC_NEXT_CYCLE_START = 7,
};

struct wlan_p2p_prot_timer {
    wlan_p2p_prot *prot;
    ULONG index;
    os_timer_t timer;
    USHORT event;
};

// An event the machine's queue could not take, kept in order until it can.
struct wlan_p2p_backlog_entry {
    USHORT event;
    USHORT len;
    UCHAR data[52];
};
constexpr int P2P_BACKLOG = 32;

// Received records kept for the port's answers, by opaque id.
constexpr int P2P_RX_KEEP = 8;
constexpr ULONG P2P_RX_KEEP_MS = 60000;
struct wlan_p2p_rx_keep {
    ULONG id; // 0: free
    wlan_p2p_rx_record *rec;
    ULONGLONG time;
};

struct wlan_p2p_group_chan_entry {
    ULONG keys; // bit 0 by device address, bit 1 by SSID
    ULONGLONG time;
    ULONG freq;
    UCHAR addr[6];
    UCHAR ssid[32];
    UCHAR ssid_len;
};
constexpr ULONG P2P_GROUP_CHAN_VALID_MS = 60000;

struct wlan_p2p_prot {
    PVOID os;
    wlan_p2p_device *device;
    ieee80211vap *vap;
    ieee80211com *ic;
    qfw_os_spinlock lock;
    ieee80211_hsm_t *hsm;
    wlan_mlme_app_ie_handle *app_ie;
    USHORT requestor;
    wlan_p2p_scan_ctl scan;
    ieee80211_channel *listen_chan_obj;
    UCHAR country[3];
    UCHAR listen_class;
    UCHAR listen_chan;
    UCHAR op_class;
    UCHAR op_chan;
    ieee80211_p2p_chan_list chan_list;
    ULONG reason;
    ULONG disc_running;
    ULONG abandon_pre_listen;
    ULONG abandon_pre_onchan;
    USHORT cur_peer_freq;
    PVOID cb_ctx;
    wlan_p2p_prot_callback cb;
    wlan_p2p_tx_req *parked;
    ULONG cur_signature;
    LONG outstanding;
    ULONG tx_phase;
    wlan_p2p_tx_req *cur_req;
    wlan_p2p_disc_req *disc;
    // Filter copies: the one written on acceptance and the receive path's.
    volatile LONG filt_changed;
    ULONG filt_active;
    ULONG filt_present;
    qfw_os_spinlock filt_lock;
    ULONG filt_count;
    wlan_p2p_disc_filter filt[P2P_DISC_MAX_FILTERS];
    ULONG rx_filt_count;
    wlan_p2p_disc_filter rx_filt[P2P_DISC_MAX_FILTERS];
    ULONG retrans_budget;
    volatile LONG dialog_token;
    ULONG listen_rand_min;
    ULONG listen_rand_max;
    wlan_p2p_prot_timer timers[P2P_PROT_TIMERS];
    ULONG timers_ready;
    ULONG listen_cycle;
    USHORT avail_period;
    USHORT avail_interval;
    char dev_name[34];
    USHORT dev_name_len;
    UCHAR dev_cap;
    UCHAR group_cap;
    UCHAR param17, param18;
    USHORT config_methods;
    UCHAR pri_dev_type[8];
    ULONG num_sec_dev_types;
    UCHAR *sec_dev_types;
    ULONG disc_mode;
    ULONG probereq_overridden;
    UCHAR *probereq_ie;
    USHORT probereq_ie_len;
    wlan_p2p_group_chan_entry group_chan[2];
    // Events the machine's queue could not take.
    qfw_os_spinlock post_lock;
    ULONG backlog_head;
    ULONG backlog_count;
    wlan_p2p_backlog_entry backlog[P2P_BACKLOG];
    ULONG event_registered;
    ULONG detached;     // DISC_DETACH has been handled
    volatile LONG inflight; // frames sent whose completion the machine has not handled
    KEVENT detach_done; // set when it has
    wlan_p2p_rx_keep rx_keep[P2P_RX_KEEP];
    ULONG rx_keep_next;
};

// ---- Discovery machine ---------------------------------------------------------------------------
enum : UCHAR {
    P2P_DISC_OFF = 0,
    P2P_DISC_IDLE = 1,
    P2P_DISC_PRE_LISTEN = 2,
    P2P_DISC_LISTEN = 3,
    P2P_DISC_PRE_ONCHAN = 4,
    P2P_DISC_ONCHAN = 5,
    P2P_DISC_DISCSCAN = 6,
    P2P_DISC_STATE_COUNT = 7,
};

enum : USHORT {
    P2P_EV_DISC_RESERVED = 0,
    P2P_EV_DISC_START = 1,
    P2P_EV_DISC_STOP = 2,
    P2P_EV_DISC_DETACH = 3,
    P2P_EV_TX_GO_NEG_REQ = 4,
    P2P_EV_TX_GO_NEG_RESP = 5,
    P2P_EV_TX_GO_NEG_CONF = 6,
    P2P_EV_TX_INVITE_REQ = 7,
    P2P_EV_TX_INVITE_RESP = 8,
    P2P_EV_TX_PROV_DISC_REQ = 9,
    P2P_EV_TX_PROV_DISC_RESP = 10,
    P2P_EV_START_GO = 11,
    P2P_EV_START_CLIENT = 12,
    P2P_EV_DISC_SCAN_STARTED = 13,
    P2P_EV_DISC_SCAN_DONE = 14,
    P2P_EV_DISC_SCAN_DEQUEUED = 15,
    P2P_EV_ON_CHAN_START = 16,
    P2P_EV_ON_CHAN_END = 17,
    P2P_EV_TX_COMPLETE = 18,
    P2P_EV_DISC_RX_MGMT = 19,
    P2P_EV_SCAN_INIT = 20,
    P2P_EV_DISC_SCAN_REQ = 21,
    P2P_EV_LISTEN_ST_DISC_REQ = 22,
    P2P_EV_START_PEND_DISCSCAN = 23,
    P2P_EV_APP_IE_UPDATE = 24,
    P2P_EV_DISC_SCAN_STOP = 25,
    P2P_EV_TMR_DISC_LISTEN = 26,
    P2P_EV_TMR_SET_CHAN_SWITCH = 27,
    P2P_EV_TMR_TX_RETRY = 28,
    P2P_EV_TMR_RETRY_SET_CHAN = 29,
    P2P_EV_TMR_RETRY_SET_SCAN = 30,
    P2P_EV_TMR_DISC_SCAN_EXPIRE = 31,
    P2P_EV_TMR_TX_REQ_EXPIRE = 32,
    P2P_EV_TMR_DISC_NEXT_CYCLE_START = 33,
    P2P_EV_COUNT = 34,
};

// The data of an event (at most 52 bytes).
struct wlan_p2p_sm_event {
    ULONG a;      // request type, scanner event type, device event kind
    ULONG b;      // status, scanner reason, completion code
    PVOID ptr;    // transmit request, discovery request, element buffer
    ULONG req_id; // device events: the request context
    ULONG freq;
    ULONG flags;
    ULONG dwell;
    ULONG scan_id;
    ULONG len;
    USHORT requestor;
};
static_assert(sizeof(wlan_p2p_sm_event) <= 52, "event data too long for the machine's queue");

// ---- Protocol object: creation, port calls ---------------------------------------------------------
wlan_p2p_prot *wlan_p2p_prot_create(ieee80211com *ic, const wlan_p2p_dev_params *params, PVOID cb_ctx,
                                    wlan_p2p_prot_callback cb);
int wlan_p2p_prot_delete(wlan_p2p_prot *prot);
NTSTATUS wlan_p2p_prot_discover(wlan_p2p_prot *prot, const wlan_p2p_disc_params *params);
NTSTATUS wlan_p2p_prot_discovery_stop(wlan_p2p_prot *prot);
NTSTATUS wlan_p2p_prot_stop(wlan_p2p_prot *prot, ULONG kind);
NTSTATUS wlan_p2p_prot_set_param(wlan_p2p_prot *prot, ULONG type, ULONG value);
NTSTATUS wlan_p2p_prot_get_param(wlan_p2p_prot *prot, ULONG type, ULONG *value);
NTSTATUS wlan_p2p_prot_set_dev_type(wlan_p2p_prot *prot, ULONG type, const UCHAR *buf, ULONG len);
NTSTATUS wlan_p2p_prot_set_ie(wlan_p2p_prot *prot, ULONG type, const UCHAR *buf, ULONG len);
NTSTATUS wlan_p2p_prot_set_listen_channel(wlan_p2p_prot *prot, ieee80211com *ic, ULONG chan);
NTSTATUS wlan_p2p_prot_set_operating_channel(wlan_p2p_prot *prot, ieee80211com *ic, ULONG chan);
int wlan_p2p_prot_channel_in_list(wlan_p2p_prot *prot, UCHAR op_class, UCHAR chan);
int wlan_p2p_prot_reset_ssid(wlan_p2p_prot *prot);
int wlan_p2p_prot_release_device(wlan_p2p_prot *prot);

// Probe elements: 0 and the element's length + 2 in *out_len, or a status.
NTSTATUS wlan_p2p_build_probereq_p2p_ie(wlan_p2p_prot *prot, const wlan_p2p_disc_params *params, UCHAR *buf,
                                        ULONG size, ULONG *out_len);
NTSTATUS wlan_p2p_build_proberesp_p2p_ie(wlan_p2p_prot *prot, UCHAR *buf, ULONG size, ULONG *out_len);
void wlan_p2p_prot_update_probe_resp_ie(wlan_p2p_prot *prot);
NTSTATUS wlan_p2p_prot_set_probe_ie(wlan_p2p_prot *prot, const UCHAR *buf, ULONG len);
void wlan_p2p_prot_apply_probe_ie(wlan_p2p_prot *prot, UCHAR *buf, ULONG len);

// Scan control.
int wlan_p2p_scan_setup(wlan_p2p_scan_ctl *sc, ULONG mode, wlan_p2p_scan_adjust_fn adjust, PVOID adjust_ctx);
void wlan_p2p_scan_cancel_pending(wlan_p2p_scan_ctl *sc);
int wlan_p2p_scan_cancel_done(wlan_p2p_scan_ctl *sc, ULONG scan_id);

void wlan_p2p_prot_scan_event_cb(ieee80211vap *vap, PVOID event, PVOID arg);
void wlan_p2p_prot_device_event_cb(PVOID ctx, const wlan_p2p_dev_event *ev);
void wlan_p2p_prot_rx_mgmt_filter(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev);

// ---- Discovery machine -----------------------------------------------------------------------------
int wlan_p2p_prot_sm_create(wlan_p2p_prot *prot);
void wlan_p2p_prot_sm_delete(wlan_p2p_prot *prot);
// Posts an event; one the queue cannot take waits in order for room.
// False when it was not taken (no machine, or no room even to wait).
bool wlan_p2p_prot_post(wlan_p2p_prot *prot, USHORT event, const wlan_p2p_sm_event *data);
void wlan_p2p_prot_timer_start(wlan_p2p_prot *prot, ULONG index, ULONG ms);
void wlan_p2p_prot_timer_stop(wlan_p2p_prot *prot, ULONG index);
void wlan_p2p_prot_timers_init(wlan_p2p_prot *prot);
void wlan_p2p_prot_timers_free(wlan_p2p_prot *prot);
// Waits until the shutdown has run and no frame of the object is in flight.
void wlan_p2p_prot_wait_detached(wlan_p2p_prot *prot);
// Listen period and interval for the discoverability mode and the vaps beside the device's.
void wlan_p2p_disc_get_timing(wlan_p2p_prot *prot, ULONG mode, USHORT *period, USHORT *interval);
int wlan_p2p_start_listen(wlan_p2p_prot *prot, ULONG duration);
void wlan_p2p_end_on_channel(wlan_p2p_prot *prot);
int wlan_p2p_chan_busy(wlan_p2p_prot *prot);
// Whether the request can go out in the current visit: nothing parked, the
// visit on the request's channel and more than 14 ms of it left.
int wlan_p2p_can_send_now(wlan_p2p_prot *prot, const wlan_p2p_tx_req *req);
const char *wlan_p2p_prot_state_name(UCHAR state);
const char *wlan_p2p_prot_event_name(USHORT event);

// ---- Transmit requests (called on the machine's queue) -----------------------------------------------
NTSTATUS wlan_p2p_prot_tx_action_request_fr(wlan_p2p_prot *prot, wlan_p2p_action_params *params);
NTSTATUS wlan_p2p_prot_tx_action_response_fr(wlan_p2p_prot *prot, wlan_p2p_action_params *params);
// A copy of a kept received record for the port (which frees it through
// wlan_p2p_prot_free_parsed_frame); null for an unknown or aged-out id.
wlan_p2p_rx_record *wlan_p2p_prot_dup_parsed_frame(wlan_p2p_prot *prot, ULONG ctx_id);
void wlan_p2p_prot_free_parsed_frame(wlan_p2p_prot *prot, wlan_p2p_action_params *params);
UCHAR wlan_p2p_prot_next_dialog_token(wlan_p2p_prot *prot);
// Keeps a received record for the port's answer; its id (0 when it could
// not be kept, in which case the record was freed).
ULONG wlan_p2p_prot_keep_rx_record(wlan_p2p_prot *prot, wlan_p2p_rx_record *rec);
void wlan_p2p_prot_release_rx_records(wlan_p2p_prot *prot);
// Builds the request's frame and parks it for the peer's channel; the
// machine's next state (0: stay, the request was completed).
UCHAR wlan_p2p_prot_park_tx_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req);
void wlan_p2p_prot_resume_tx_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, const UCHAR ra[6], ULONG freq);

// ---- Discovery (called on the machine's queue) -------------------------------------------------------
wlan_p2p_disc_req *wlan_p2p_disc_req_create(wlan_p2p_prot *prot, const wlan_p2p_disc_params *params);
inline wlan_p2p_disc_filter *wlan_p2p_disc_req_filters(wlan_p2p_disc_req *r)
{
    return reinterpret_cast<wlan_p2p_disc_filter *>(reinterpret_cast<UCHAR *>(r) + r->filters_off);
}
inline ieee80211_scan_ssid *wlan_p2p_disc_req_ssid(wlan_p2p_disc_req *r)
{
    return reinterpret_cast<ieee80211_scan_ssid *>(reinterpret_cast<UCHAR *>(r) + r->ssid_off);
}
// 1 accepted (the request is the active one), 0 refused (and completed).
int wlan_p2p_disc_accept(wlan_p2p_prot *prot, wlan_p2p_disc_req *req);
// 0 a step runs or the program waits; 1 the program ended (finished).
void wlan_p2p_disc_step(wlan_p2p_prot *prot);
void wlan_p2p_disc_finish(wlan_p2p_prot *prot, ULONG status);
void wlan_p2p_disc_abort(wlan_p2p_prot *prot);
void wlan_p2p_disc_stop_user(wlan_p2p_prot *prot);
int wlan_p2p_disc_rx_match(wlan_p2p_prot *prot, const wlan_p2p_dev_event *ev);
void proc_event_rx_mgmt(wlan_p2p_prot *prot);
// The next state the machine is to take after a minifind (0: stay).
UCHAR wlan_p2p_prot_minifind(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, USHORT event, UCHAR cur_state);
int wlan_p2p_prot_find_peer(wlan_p2p_prot *prot, const UCHAR addr[6], ULONG kind, const ieee80211_scan_ssid *ssid,
                            ieee80211_scan_entry **entry, wlan_scan_entry_p2p_info_rec *info);
int find_p2p_GO_listen_freq(wlan_p2p_prot *prot, const UCHAR addr[6], const ieee80211_scan_ssid *ssid, ULONG *freq);
int wlan_p2p_find_device_channel(wlan_p2p_prot *prot, const UCHAR addr[6], ULONG *freq);
void wlan_p2p_group_chan_cache_add(wlan_p2p_prot *prot, const UCHAR *addr, const UCHAR *ssid, ULONG ssid_len,
                                   ULONG freq);
int wlan_p2p_group_chan_cache_find(wlan_p2p_prot *prot, const UCHAR *addr, const UCHAR *ssid, ULONG ssid_len,
                                   ULONG *freq);
void wlan_p2p_disc_set_filters(wlan_p2p_prot *prot, const wlan_p2p_disc_filter *filters, ULONG count);
void wlan_p2p_disc_clear_bssid_filter(wlan_p2p_prot *prot);
// ---- What the frames call of the machine -----------------------------------------------------------
// Posts TX_COMPLETE of the discovery machine (without a machine: completes
// the request at once).
void wlan_p2p_prot_post_tx_complete(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status);
// Fills the completion, indicates it (kind 0) and frees the request.
void wlan_p2p_prot_complete_tx_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status);
// Arms and stops the transmit-request expiry.
void wlan_p2p_prot_arm_tx_expire(wlan_p2p_prot *prot, ULONG ms);
void wlan_p2p_prot_stop_tx_expire(wlan_p2p_prot *prot);
// Asks the group to send its client a GO Discoverability Request; 0 when
// it will answer the requester later through wlan_p2p_send_dev_disc_resp.
int wlan_p2p_GO_send_go_disc_req(wlan_p2p_prot *prot, const UCHAR client[6], wlan_p2p_rx_record *rec);
