// The P2P device: a vap of its own that listens or dwells on one channel
// for a while through the scanner, answers P2P probe requests while it
// listens, and hands channel starts and ends and received management
// frames to its owner through one event callback.
#pragma once
#include "os/win_nwf/include/os_mesgq.h"
#include "umac/p2p/ieee80211_p2p_ie.h"
#include "umac/scan/ieee80211_scan.h"

struct ieee80211com;
struct ieee80211vap;
struct ieee80211_node;
struct ieee80211_rx_status;
struct wbuf;

// Event kinds (the device raises 0, 1 and 7).
enum : ULONG {
    P2P_DEV_EVENT_CHAN_START = 0,
    P2P_DEV_EVENT_CHAN_END = 1,
    P2P_DEV_EVENT_DEV_FOUND = 2,
    P2P_DEV_EVENT_GO_NEG_RECVD = 3,
    P2P_DEV_EVENT_GO_NEG_COMPLETE = 4,
    P2P_DEV_EVENT_SD_REQUEST_RECVD = 5,
    P2P_DEV_EVENT_SD_RESPONSE_RECVD = 6,
    P2P_DEV_EVENT_RX_FRAME = 7,
    P2P_DEV_EVENT_PROV_DISC_REQ = 8,
    P2P_DEV_EVENT_PROV_DISC_RESP = 9,
};
const char *wlan_p2p_dev_event_name(ULONG kind);

// Completion codes of CHAN_END.
enum : ULONG {
    P2P_CHAN_END_CANCELLED = 0,
    P2P_CHAN_END_TIMEDOUT = 1,
    P2P_CHAN_END_OTHER = 2,
};

// Activity kinds.
enum : ULONG {
    P2P_ACT_IDLE = 0,
    P2P_ACT_LISTEN = 2,
    P2P_ACT_DWELL = 3,
};

// An event of the device. CHAN_START and CHAN_END fill req_ctx, freq,
// chan_flags (start) or code (end) and dwell; RX_FRAME fills the frame
// fields, whose pointers are valid only during the callback.
struct wlan_p2p_dev_event {
    ULONG kind;
    const UCHAR *frame; // the whole frame, 802.11 header first
    ULONG frame_len;
    USHORT freq;        // the visit's frequency, or the current channel's (RX_FRAME)
    ULONG req_ctx;
    ULONG chan_flags;
    ULONG code;
    ULONG dwell;
    USHORT subtype;
    ULONG ies_len;
    const UCHAR *ies;
    const UCHAR *ta;
    LONG rssi;
    wbuf *buf;
};

// A received-frame event (RX_FRAME) of a whole frame heard on freq.
inline wlan_p2p_dev_event wlan_p2p_rx_event(const UCHAR *frame, ULONG len, USHORT freq)
{
    wlan_p2p_dev_event ev{};
    ev.kind = 7;
    ev.frame = frame;
    ev.frame_len = len;
    ev.freq = freq;
    if (len >= 24)
        ev.ta = frame + 10;
    return ev;
}

typedef void (*wlan_p2p_dev_event_cb)(PVOID ctx, const wlan_p2p_dev_event *ev);

struct wlan_p2p_dev_params {
    UCHAR pri_dev_type[8];
    UCHAR sec_dev_types[5][8];
    char name[32];
    UCHAR macaddr[6];
};

constexpr int P2P_PEER_CACHE_ENTRIES = 10;
constexpr ULONG P2P_PEER_CACHE_AGE_MS = 2000;
constexpr ULONG P2P_DEV_MESG_LEN = 44;
constexpr ULONG P2P_DEV_MESG_COUNT = 10;
constexpr ULONG P2P_MAC_TEXT_LEN = 18;

struct wlan_p2p_peer_cache_entry {
    USHORT seq;
    UCHAR ta[6];
    ULONG time;
};

struct wlan_p2p_device {
    ieee80211com *ic;
    PVOID os;
    char name[32];
    os_mesg_queue_t mq;
    ULONG mq_ready;
    qfw_os_spinlock lock;
    ieee80211vap *vap;
    UCHAR pri_dev_type[8];
    ULONG num_sec_dev_types;
    UCHAR *sec_dev_types;
    wlan_p2p_dev_event_cb cb;
    PVOID cb_ctx;
    ULONG req_ctx;
    USHORT requestor;
    ULONG scan_id;
    ULONG cur_kind;
    ULONG cur_ctx;
    ULONG cur_freq;
    ULONG cur_dwell;
    ULONG pending_kind;
    ULONG chan_list[1];
    ieee80211_scan_params scan_req;
    ULONG req_freq;
    ULONG req_dwell;
    ULONG req_priority;
    ULONG evh_registered; // the scan event handler is registered
    wlan_p2p_peer_cache_entry peer_cache[P2P_PEER_CACHE_ENTRIES];
    p2p_dup_cache_entry dup_cache[P2P_DUP_CACHE_ENTRIES];
};

// ---- Device level ----------------------------------------------------------------------------------
void wlan_p2p_device_attach_hooks(ieee80211com *ic);

// ---- The object --------------------------------------------------------------------------------------
wlan_p2p_device *wlan_p2p_create(ieee80211com *ic, const wlan_p2p_dev_params *params);
int wlan_p2p_delete(wlan_p2p_device *dev);
NTSTATUS wlan_p2p_set_event_callback(wlan_p2p_device *dev, PVOID ctx, wlan_p2p_dev_event_cb cb);
int wlan_p2p_reset_ssid(wlan_p2p_device *dev);
// listen non-zero: a listen visit (kind 2), else a dwell (kind 3).
int wlan_p2p_start_scan(wlan_p2p_device *dev, int listen, ULONG freq, ULONG ctx, ULONG dwell_ms, ULONG priority);
int wlan_p2p_cancel_scan(wlan_p2p_device *dev, ULONG flags);
int wlan_p2p_stop(wlan_p2p_device *dev, ULONG mode);
NTSTATUS wlan_p2p_set_primary_dev_type(wlan_p2p_device *dev, const UCHAR type[8]);
NTSTATUS wlan_p2p_set_secondary_dev_type(wlan_p2p_device *dev, ULONG count, const UCHAR *list);
// The current channel's frequency and flags; 0 when there is none.
int wlan_p2p_get_current_channel(wlan_p2p_device *dev, ULONG *freq, ULONG *flags);
// The "p2p-" name text of an address into the caller's buffer (an empty
// text for a null address); the buffer.
char *wlan_p2p_mac_to_text(const UCHAR *mac, char out[P2P_MAC_TEXT_LEN]);

// ---- Shared vap routines ---------------------------------------------------------------------------
void wlan_p2p_set_rates(ieee80211vap *vap);
void wlan_vap_set_p2p_flag(ieee80211vap *vap);
void wlan_vap_clear_p2p_flag(ieee80211vap *vap);
void wlan_vap_set_owner(ieee80211vap *vap, PVOID owner);
PVOID wlan_vap_get_owner(ieee80211vap *vap);

// ---- Internals, exposed to their tests -------------------------------------------------------------
int wlan_p2p_request_channel(wlan_p2p_device *dev, ULONG freq, ULONG ctx, ULONG dwell, ULONG kind, ULONG priority);
void ieee80211_p2p_scan_evhandler(ieee80211vap *vap, PVOID event, PVOID arg);
void wlan_p2p_mesg_handler(PVOID ctx, USHORT type, USHORT len, PVOID data);
int ieee80211_p2p_input_filter_mgmt(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
// 1 accepts the frame (wh: the whole frame of len bytes), 0 rejects a retransmission.
int wlan_p2p_peer_cache_check(wlan_p2p_device *dev, const UCHAR *wh, ULONG len);
int wlan_p2p_req_dev_type_match(wlan_p2p_device *dev, const UCHAR requested[8]);
int wlan_p2p_dev_type_match(const UCHAR a[8], const UCHAR b[8]);
int wlan_p2p_send_proberesp(ieee80211_node *ni, const UCHAR dst[6]);
