// The group owner: the P2P elements it adds to the frames its vap sends,
// how it splits what the port gives it, and which probe requests it
// answers.
#pragma once
#include "platform/types.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

enum : ULONG {
    P2P_GO_IE_BEACON = 1,     // group attributes, then the NoA
    P2P_GO_IE_PROBE_RESP = 2, // the NoA only
};

// The P2P status an association response carries: the port's own value
// when it set one, else from the response's status code.
UCHAR wlan_p2p_GO_assoc_p2p_status(USHORT status_code, UCHAR port_status);
// Appends to an association response of len bytes, in a buffer of room
// bytes, a P2P IE that holds a Status attribute when status is not 0: the
// new length; len when the element does not fit (the frame goes without).
ULONG wlan_p2p_GO_append_assoc_ie(UCHAR *frame, ULONG len, ULONG room, UCHAR status);
// The group owner's P2P IE of that kind into out (room bytes), continued
// in further P2P IEs when the attributes pass one: bytes written; 0 when
// there is nothing to announce or it does not fit.
ULONG wlan_p2p_GO_compose_p2p_ie(UCHAR *out, ULONG room, ULONG kind, const UCHAR *group_attrs, ULONG group_len,
                                 const UCHAR *noa_attr, ULONG noa_len);
// Splits the port's elements: P2P IEs into p2p, all others into other
// (each with room for len bytes). 0, or IEEE80211_E_INVAL when an element
// runs past the end (the lengths are then 0).
int wlan_p2p_GO_split_appie(const UCHAR *ies, ULONG len, UCHAR *p2p, ULONG *p2p_len, UCHAR *other,
                            ULONG *other_len);
// Whether a probe request with that SSID element (header included, or
// none) and rate count is answered by a group owner of that SSID; hidden:
// the group owner answers no empty SSID.
int wlan_p2p_GO_probe_answered(const UCHAR *ssid_elem, ULONG num_rates, const UCHAR *go_ssid, ULONG go_ssid_len,
                               int hidden);

// What the group owner does with a (re)association request.
enum : ULONG {
    P2P_GO_ASSOC_PASS = 0,    // normal handling
    P2P_GO_ASSOC_DROP = 1,    // consumed without an answer
    P2P_GO_ASSOC_REFUSE = 2,  // answered with status P2P_GO_ASSOC_FULL_STATUS, consumed
};
constexpr USHORT P2P_GO_ASSOC_FULL_STATUS = 17;
// has_aid: the station is associated already; assoc_count: associated
// stations of the vap; limit: the client limit.
ULONG wlan_p2p_GO_assoc_decision(int has_p2p_ie, int refuse_non_p2p, int has_aid, ULONG assoc_count, ULONG limit);

// ---- The group-owner object ------------------------------------------------------------------------
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"

struct ieee80211com;
struct ieee80211vap;
struct ieee80211_node;
struct ieee80211_rx_status;
struct wbuf;
struct wlan_p2p_go_ps;
struct wlan_p2p_go_group;
struct wlan_mlme_app_ie_handle;

constexpr ULONG P2P_GO_NOA_ATTR_MAX = 5 + 13 * IEEE80211_P2P_NOA_MAX;
constexpr USHORT P2P_GO_CLIENT_LIMIT_NONE = 0xFFFF;
// Action frames the group owner builds: body room.
constexpr ULONG P2P_GO_ACTION_BODY_MAX = 2346;

enum : ULONG {
    P2P_GO_PARAM_CTWINDOW = 1,
    P2P_GO_PARAM_OPPPS = 2,
    P2P_GO_PARAM_INTRA_BSS = 3,
    P2P_GO_PARAM_REFUSE_NON_P2P = 4,
    P2P_GO_PARAM_CLIENT_LIMIT = 5,
};
// Bits of the vap's flag word the group owner keeps.
constexpr ULONG P2P_GO_VAPF_INTRA_BSS = 0x20;
constexpr ULONG P2P_GO_VAPF_ABSENCE_NOTICE = 0x8000;

// What a frame's completion knows of its group owner: it may complete
// after the group owner is gone, so it reaches the owner only through this
// record, which the owner lets go of before it is deleted.
struct wlan_p2p_go_link {
    volatile LONG refs;
    qfw_os_spinlock lock;
    wlan_p2p_go *go; // null once the group owner is being deleted
};

struct wlan_p2p_go {
    ieee80211com *ic;
    ieee80211vap *vap;
    wlan_p2p_go_ps *ps;
    qfw_os_spinlock lock; // the NoA attribute and the beacon parts
    wlan_mlme_app_ie_handle *app_ie;
    wlan_p2p_dev_event_cb cb;
    PVOID cb_ctx;
    ULONG req_ctx;
    UCHAR noa_attr[P2P_GO_NOA_ATTR_MAX];
    USHORT noa_len;
    UCHAR *group_attrs;
    USHORT group_len;
    qfw_os_spinlock ie_lock; // the probe-response P2P IEs
    UCHAR *cur_ie;
    USHORT cur_ie_len;
    UCHAR *pend_ie;
    USHORT pend_ie_len;
    ULONG intra_bss;
    ULONG refuse_non_p2p;
    USHORT client_limit;
    p2p_dup_cache_entry dup_cache[P2P_DUP_CACHE_ENTRIES];
    wlan_p2p_go_group *group;
    ULONG resmgr_registered;
    wlan_p2p_go_link *link;
};

wlan_p2p_go *wlan_p2p_GO_create(ieee80211com *ic, const UCHAR *macaddr);
int wlan_p2p_GO_delete(wlan_p2p_go *go);
NTSTATUS wlan_p2p_GO_set_event_callback(wlan_p2p_go *go, PVOID ctx, wlan_p2p_dev_event_cb cb);
// frame_type: IEEE80211_FRAME_INDEX_PROBE_RESP or _ASSOC_RESP.
int wlan_p2p_GO_set_appie(wlan_p2p_go *go, ULONG frame_type, const UCHAR *ies, ULONG len);
int wlan_p2p_GO_set_noa(wlan_p2p_go *go, ULONG count, const wlan_p2p_noa_item *items);
int wlan_p2p_GO_get_noa(wlan_p2p_go *go, wlan_p2p_noa_report *report);
int wlan_p2p_GO_set_param(wlan_p2p_go *go, ULONG type, ULONG value);
// Forwarded to the group object (see wlan_p2p_GO_group_set_data).
int wlan_p2p_GO_set_group_param(wlan_p2p_go *go, ULONG type, UCHAR *data, ULONG len);
// The power-save object's record (null: none) becomes the beacon's NoA.
void wlan_p2p_GO_refresh_noa_ie(wlan_p2p_go *go, const ieee80211_p2p_noa *noa, ULONG tsf_offset);
// The group attributes of the beacons (copied; null or 0 removes them).
int wlan_p2p_GO_set_group_attrs(wlan_p2p_go *go, const UCHAR *attrs, ULONG len);
// The newest probe-response P2P IE, put in place at the next answer.
int wlan_p2p_GO_set_pending_ie(wlan_p2p_go *go, const UCHAR *ie, ULONG len);
ULONG ieee80211_vap_get_beacon_interval_us(ieee80211vap *vap);
// False when the chip's TSF could not be read.
bool wlan_p2p_GO_next_tbtt(ieee80211vap *vap, ULONG *tbtt);
void wlan_p2p_GO_build_p2p_ie(wlan_p2p_go *go);
int wlan_p2p_GO_output_filter(ieee80211vap *vap, wbuf *frame);
int wlan_p2p_GO_input_filter(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
int wlan_p2p_GO_send_presence_resp(wlan_p2p_go *go, const UCHAR *da, UCHAR token, const ieee80211_p2p_noa *noa,
                                   ULONG tsf_offset, UCHAR status);
int wlan_p2p_GO_send_noa_frame(wlan_p2p_go *go, const ieee80211_p2p_noa *noa, ULONG tsf_offset);
// The resource manager's absences (its notice records, at most 4).
struct ieee80211_resmgr_noa;
void wlan_p2p_GO_resmgr_noa_handler(PVOID go, ieee80211_resmgr_noa *items, ULONG count);
