// The P2P client's view of its group owner's announced absences: what a
// frame from the group owner changes in it.
#pragma once
#include "platform/types.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

struct wlan_p2p_client_noa_change {
    ULONG refresh;        // the schedule is to be rebuilt
    ULONG oppps_changed;  // internal event 8 with oppps
    UCHAR oppps;
    ULONG ctwindow_changed; // internal event 4 with ctwindow
    UCHAR ctwindow;       // TU
};

// Takes the NoA attribute of a frame from the group owner (noa_body with
// count descriptors, or none) into the stored record; *known says a record
// is stored. A record under the stored index changes nothing.
void wlan_p2p_client_noa_update(ieee80211_p2p_noa *stored, ULONG *known, const UCHAR *noa_body, UCHAR count,
                                wlan_p2p_client_noa_change *out);

// ---- Client power save: the timing and access-category choices ----------------------------------
// CTWindow in ms from TU (integer division, as the group owner counts it).
ULONG wlan_p2p_client_power_ctwin_ms(ULONG tu);
// At start with the group owner's OppPS: 1 when the group owner is still
// inside its CTWindow after the last TBTT (*left_ms: what remains), 0 when
// it counts as absent. Without a beacon interval: present, nothing left.
int wlan_p2p_client_power_in_ctwindow(ULONGLONG tsf, ULONG bintval_us, ULONG ctwin_ms, ULONG *left_ms);

// What the TSF timer does at a TBTT.
struct wlan_p2p_client_power_tbtt_plan {
    ULONG post_tbtt;  // post "TBTT"
    ULONG ctwin_end;  // arm for the CTWindow end at arm_at (phase 1); else for the next TBTT
    ULONG arm_at;
};
void wlan_p2p_client_power_plan_tbtt(ULONG tbtt, ULONG now, ULONG ctwin_ms, wlan_p2p_client_power_tbtt_plan *plan);

// Access category of a TID (0 BE, 1 BK, 2 VI, 3 VO).
ULONG wlan_p2p_client_power_tid_ac(ULONG tid);
// Whether a TID's access category is in the vap's U-APSD flags (0x1 VO,
// 0x2 VI, 0x4 BK, 0x8 BE).
int wlan_p2p_client_power_tid_uapsd(ULONG tid, ULONG uapsd_flags);
// The access category of the QoS null that ends a service period: the
// first U-APSD one in the order VO, VI, BE, BK; else BE.
ULONG wlan_p2p_client_power_trigger_ac(ULONG uapsd_flags);

// The port's absences into the client's record (at most 4): durations and
// offsets in ms, each repeating every beacon interval from the next TBTT
// plus its offset. CTWindow, OppPS and index are kept.
struct wlan_p2p_noa_item;
void wlan_p2p_client_noa_from_items(ieee80211_p2p_noa *noa, ULONG count, const wlan_p2p_noa_item *items,
                                    ULONG bintval_us, ULONG next_tbtt);

// ---- The P2P client object -------------------------------------------------------------------------
#include "os/win_nwf/include/os_timer.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"

struct wlan_mlme_app_ie_handle;
struct wlan_p2p_client_power;
struct wlan_p2p_prot_client;
struct ieee80211_rx_status;

// Internal events: the type is also the listener's mask bit.
enum : ULONG {
    P2P_CLIENT_EV_GO_BEACON = 0x1,
    P2P_CLIENT_EV_GO_PROBE_RESP = 0x2,
    P2P_CLIENT_EV_CTWINDOW = 0x4,
    P2P_CLIENT_EV_OPPPS = 0x8,
    P2P_CLIENT_EV_GROUP_BEACON = 0x10,
    P2P_CLIENT_EV_GROUP_PROBE_RESP = 0x20,
};
struct wlan_p2p_client_event {
    ULONG type;
    UCHAR value;      // CTWindow (TU) or OppPS
    ULONG gf_state;   // 0 no Capability, 1 group formation clear, 2 set
    ULONG sr_state;   // 0 no Selected Registrar, 1 not 1, 2 set to 1
    UCHAR ta[6];
};
struct wlan_p2p_client;
typedef void (*wlan_p2p_client_handler)(wlan_p2p_client *client, const wlan_p2p_client_event *ev, PVOID ctx);

constexpr int P2P_CLIENT_HANDLERS = 4;
constexpr ULONG P2P_CLIENT_REFRESH_MS = 1800000;
constexpr ULONG P2P_CLIENT_NOA_KNOWN = 0x1;
constexpr ULONG P2P_CLIENT_REFRESH_PENDING = 0x2;

struct wlan_p2p_client {
    ieee80211com *ic;
    ieee80211vap *vap;
    wlan_p2p_client_power *power;
    ieee80211_p2p_go_schedule *sched;
    ieee80211_p2p_noa noa;
    wlan_p2p_dev_event_cb cb;
    PVOID cb_ctx;
    ULONG req_ctx;
    struct {
        wlan_p2p_client_handler fn;
        PVOID ctx;
        ULONG mask;
    } handlers[P2P_CLIENT_HANDLERS];
    ULONG mask_union;
    qfw_os_spinlock lock;
    ULONG flags;
    os_timer_t refresh_timer;
    ULONG timer_ready;
    wlan_mlme_app_ie_handle *app_ie;
    ULONG gf_state, sr_state;
    ULONG ssid_len;
    UCHAR ssid[32];
    wlan_p2p_prot_client *prot_client;
    ULONG guard; // 220 while the group owner announces absences and the vap runs
};

wlan_p2p_client *wlan_p2p_client_create(ieee80211com *ic, const UCHAR *macaddr);
int wlan_p2p_client_delete(wlan_p2p_client *client);
NTSTATUS wlan_p2p_client_set_event_callback(wlan_p2p_client *client, PVOID ctx, wlan_p2p_dev_event_cb cb);
NTSTATUS wlan_p2p_client_set_ssid(wlan_p2p_client *client, const ieee80211_ssid *ssid);
int wlan_p2p_client_set_noa(wlan_p2p_client *client, ULONG count, const wlan_p2p_noa_item *items);
int wlan_p2p_client_get_noa(wlan_p2p_client *client, wlan_p2p_noa_report *report);
int wlan_p2p_client_set_param(wlan_p2p_client *client, ULONG type, ULONG value);
int wlan_p2p_client_set_ie(wlan_p2p_client *client, ULONG type, const UCHAR *data, ULONG len);
int wlan_p2p_client_register_handler(wlan_p2p_client *client, wlan_p2p_client_handler fn, PVOID ctx, ULONG mask);
int wlan_p2p_client_unregister_handler(wlan_p2p_client *client, wlan_p2p_client_handler fn, PVOID ctx);
void ieee80211_p2p_client_tsf_changed(ieee80211vap *vap);
// Rebuilds the presence schedule from the stored NoA.
void wlan_p2p_client_update_schedule(wlan_p2p_client *client);
int wlan_p2p_client_input_filter(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs);
int wlan_p2p_client_output_filter(ieee80211vap *vap, wbuf *frame);
