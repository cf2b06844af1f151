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
// inside its CTWindow after the last TBTT (*left_ms: what remains, 0 at
// its very end: the window-end timer runs at once), 0 when it counts as
// absent. Without a beacon interval: 2, present with no window to end.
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
struct wlan_p2p_client_call;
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
    // Handler calls under way, each with the pair it calls (null between
    // calls); an unregistration waits on call_done until its pair is idle.
    wlan_p2p_client_call *calls;
    KEVENT call_done;
    qfw_os_spinlock lock;
    ULONG flags;
    os_timer_t refresh_timer;
    ULONG timer_ready;
    wlan_mlme_app_ie_handle *app_ie;
    ULONG gf_state, sr_state;
    ULONG ssid_len;
    UCHAR ssid[32];
    wlan_p2p_prot_client *prot_client;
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

// ---- The client's power-save machine ----------------------------------------------------------------
#include "os/win_nwf/include/ieee80211_sm.h"

struct ieee80211_tsftimer;
struct ieee80211_vap_event;

enum : ULONG {
    P2P_CP_OFF = 0,
    P2P_CP_GO_PRESENT = 1,
    P2P_CP_GO_ABSENT = 2,
    P2P_CP_GO_ABSENT_TBTT = 3,
    P2P_CP_NUM_STATES = 4,
};
enum : ULONG {
    P2P_CP_EV_START = 0,
    P2P_CP_EV_STOP = 1,
    P2P_CP_EV_GO_PRESENT = 2,
    P2P_CP_EV_GO_ABSENT = 3,
    P2P_CP_EV_TBTT = 4,
    P2P_CP_EV_EOF_CTWINDOW = 5,
    P2P_CP_EV_POWER_SAVE = 6,
    P2P_CP_EV_PEND_TX_PS_NULL = 7,
    P2P_CP_EV_TX_PS_NULL_FAIL = 8,
    P2P_CP_NUM_EVENTS = 9,
};
// flags
constexpr ULONG P2P_CP_IN_PS = 0x1;
constexpr ULONG P2P_CP_STARTED = 0x2;
constexpr ULONG P2P_CP_GO_OPPPS = 0x4;
constexpr ULONG P2P_CP_GO_PRESENT_F = 0x8;
constexpr ULONG P2P_CP_TRIGGER = 0x10;
constexpr ULONG P2P_CP_VAP_UP = 0x20;
constexpr ULONG P2P_CP_STA_TIMER_PAUSED = 0x40;
constexpr ULONG P2P_CP_NODE_PAUSED = 0x80;
constexpr ULONG P2P_CP_VAP_PAUSED = 0x100;

struct wlan_p2p_client_power {
    ieee80211vap *vap;
    ieee80211_hsm_t *hsm;
    wlan_p2p_client *client;
    ieee80211_p2p_go_schedule *sched;
    os_timer_t ctwin_timer;
    os_timer_t null_fail_timer;
    ieee80211_tsftimer *tsf_timer;
    ULONG phase; // 0 waiting for the TBTT, 1 for the CTWindow end
    ULONG tbtt;
    ULONG ctwin_ms;
    ULONG requester;
    volatile ULONG flags;
    volatile LONG power_paused;
    qfw_os_spinlock post_lock;
    ULONG dying;
};

wlan_p2p_client_power *wlan_p2p_client_power_create(PVOID os, wlan_p2p_client *client, ieee80211vap *vap,
                                                    ieee80211_p2p_go_schedule *sched);
void wlan_p2p_client_power_delete(wlan_p2p_client_power *cp);
void wlan_p2p_client_power_vap_event(wlan_p2p_client_power *cp, const ieee80211_vap_event *ev);
int wlan_p2p_client_power_pm_frame(wlan_p2p_client_power *cp);
ULONG wlan_p2p_client_power_state(wlan_p2p_client_power *cp);
