// The group owner's power save and the absences it announces: the rules an
// absence set must pass, the beacon grid it is placed on, the announced
// record, and the decisions of the power-save machine. The client builds
// its own view of a group owner's absences with the same rules.
#pragma once
#include "platform/types.h"
#include "umac/p2p/ieee80211_p2p_go_schedule.h"
#include "umac/p2p/ieee80211_p2p_ie.h"

// An absence closer than this to the next TBTT starts one beacon later.
constexpr ULONG P2P_GO_TBTT_MARGIN_US = 5000;
// Count x interval of a bounded absence set stays below this (µs): the
// schedule compares TSF times as signed 32-bit distances.
constexpr ULONG P2P_GO_NOA_SPAN_MAX = 0x7FFFFFFF;
// An endless absence's start is moved forward before it lies this far
// behind the last TBTT.
constexpr ULONG P2P_GO_NOA_REBASE_US = 0x7C000000;
// Resource-manager absences: started early and lengthened, so the group
// owner is away for the whole of the resource manager's period.
constexpr ULONG P2P_GO_RESMGR_LEAD_US = 5000;
constexpr ULONG P2P_GO_RESMGR_EXTRA_US = 10000;

// An absence asked for by the port: offsets in ms after the next TBTT.
#pragma pack(push, 1)
struct wlan_p2p_noa_item {
    UCHAR count;
    UCHAR unused;
    USHORT start_offset; // ms after the next TBTT
    USHORT duration;     // ms
};
#pragma pack(pop)
static_assert(sizeof(wlan_p2p_noa_item) == 6, "a NoA item is six bytes");

// An absence asked for by the resource manager.
struct wlan_p2p_resmgr_noa_item {
    UCHAR count;
    UCHAR priority;
    ULONG start;
    ULONG duration;
    ULONG interval;
};

// What the port is told of the announced absences.
struct wlan_p2p_noa_report_desc {
    ULONG count;
    ULONG duration;   // µs
    ULONG interval;   // µs
    ULONG start_time; // TSF low 32 bits
};
struct wlan_p2p_noa_report {
    ULONG tsf;
    UCHAR index;
    UCHAR oppps;
    UCHAR ctwindow; // TU
    UCHAR num_descs;
    wlan_p2p_noa_report_desc desc[IEEE80211_P2P_NOA_MAX];
};
static_assert(sizeof(wlan_p2p_noa_report) == 72, "the NoA report is 72 bytes");

// 0 when the request may reach the schedule, else IEEE80211_E_INVAL: an
// absence; with a count other than 1 its interval is longer than its
// duration; a bounded set (count other than 255) ends within
// P2P_GO_NOA_SPAN_MAX; a single absence lasts less than that.
int wlan_p2p_go_ps_check_req(const ieee80211_p2p_go_schedule_req *r);
// Every request of the set, and at most 4 of them.
int wlan_p2p_go_ps_check_reqs(ULONG count, const ieee80211_p2p_go_schedule_req *reqs);

// The next TBTT after tsf, at least P2P_GO_TBTT_MARGIN_US away (low 32
// bits). Without a beacon interval there is no grid: tsf + the margin.
ULONG wlan_p2p_GO_next_tbtt_at(ULONGLONG tsf, ULONG bintval_us);
// The last TBTT at or before tsf on a beacon grid moved by the vap's TSF
// offset (µs). Without a beacon interval: tsf itself.
ULONG wlan_p2p_go_ps_tbtt_at(ULONGLONG tsf, ULONG bintval_us, ULONG tsf_offset_us);

// The port's items as absence requests: items without a duration are
// skipped, at most 4 taken, priority = item position + 1. Returns how many.
ULONG wlan_p2p_GO_noa_items_to_reqs(ULONG count, const wlan_p2p_noa_item *items, ULONG bintval_us, ULONG next_tbtt,
                                    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS]);
// The resource manager's items as absence requests; -1 for more than 4
// items, else how many.
int wlan_p2p_GO_resmgr_items_to_reqs(ULONG count, const wlan_p2p_resmgr_noa_item *items,
                                     ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS]);

// Rebuilds the announced record from the requests under a new index;
// CTWindow and OppPS are kept.
void wlan_p2p_go_ps_build_noa(ieee80211_p2p_noa *noa, ULONG count, const ieee80211_p2p_go_schedule_req *reqs);
// Moves each endless request's start to the last of its periods that began
// at or before last_tbtt (a start still ahead stays); *deadline becomes the
// moved start + P2P_GO_NOA_REBASE_US. Returns how many were moved.
ULONG wlan_p2p_go_ps_rebase_reqs(ULONG count, ieee80211_p2p_go_schedule_req *reqs, ULONG last_tbtt, ULONG *deadline);

// The port's view of an announced record at TSF tsf; no record: all zeros.
void wlan_p2p_noa_fill_report(const ieee80211_p2p_noa *noa, ULONG tsf, wlan_p2p_noa_report *report);

// A group owner's announced record as the client's schedule requests: with
// a CTWindow a presence from each TBTT first, then the absences (one-shot
// priority 0, periodic 2). Descriptors that break the rules above are left
// out, and so is what passes the schedule's 4 requests. Returns how many.
ULONG wlan_p2p_client_noa_to_reqs(const ieee80211_p2p_noa *noa, ULONG bintval_us, ULONG next_tbtt,
                                  ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS]);

// States of the group owner's power-save machine.
enum wlan_p2p_go_ps_state : ULONG {
    GO_PS_INIT = 0,
    GO_PS_TSF_RESYNC = 1,
    GO_PS_ACTIVE = 2,
    GO_PS_DOZE = 3,
    GO_PS_OPP_PS = 4,
    GO_PS_TX_BCN = 5,
    GO_PS_CTWIN = 6,
};
// Where the machine goes after a beacon (with_ctwindow 1) or at the end of
// the CTWindow (with_ctwindow 0).
wlan_p2p_go_ps_state wlan_p2p_go_ps_after_beacon(int with_ctwindow, int ctwindow_on, int absent, int oppps,
                                                 int all_sta_in_ps);

// CTWindow in TU into the announced record: above 127 or unchanged does
// nothing (0); at or above the beacon interval it is cut to the interval;
// else the index is raised (1).
int wlan_p2p_go_ps_noa_set_ctwindow(ieee80211_p2p_noa *noa, ULONG tu, ULONG bintval_us);
// OppPS into the announced record: 1 when it changed (index raised).
int wlan_p2p_go_ps_noa_set_oppps(ieee80211_p2p_noa *noa, ULONG on);

// Events of the group owner's power-save machine.
enum wlan_p2p_go_ps_event : ULONG {
    GO_PS_EV_STARTED = 1,
    GO_PS_EV_STOPPED = 2,
    GO_PS_EV_TBTT = 3,
    GO_PS_EV_TX_BCN = 4,
    GO_PS_EV_TSF_CHANGED = 5,
    GO_PS_EV_OPP_PS_OK = 6,
    GO_PS_EV_NOA_FRAME_DONE = 7,
    GO_PS_EV_TIMEOUT_TX_BCN = 8,
    GO_PS_EV_CTWIN_EXPIRE = 9,
    GO_PS_EV_ONESHOT_NOA_SLEEP = 10,
    GO_PS_EV_PERIOD_NOA_SLEEP = 11,
    GO_PS_EV_NOA_WAKE = 12,
};
constexpr ULONG GO_PS_STAY = 0xFF;

// What the machine knows when an event arrives.
struct wlan_p2p_go_ps_view {
    int ctwindow_on, absent, oppps, all_sta_in_ps;
    int oneshot_sleep;  // dozing for a one-shot absence
    int in_ctwindow;    // the time since the last TBTT is below the CTWindow
};
// What an event does in a state: the actions, in this order, then the
// transition (GO_PS_STAY: none).
struct wlan_p2p_go_ps_step {
    int handled;
    int start;          // INIT: register for beacons; the caller goes on to TSF_RESYNC when that worked
    int arm_tbtt;       // read the TSF and re-arm the TBTT timer
    int apply;          // apply pending NoA and CTWindow/OppPS changes
    int after_beacon;   // then go where wlan_p2p_go_ps_after_beacon (1, ...) says, on the applied values
    int update_tbtt;    // last TBTT from the device TSF (before the decision)
    int oneshot_enter;  // one-shot sleep = 1, take the hold, stop the TBTT timer (DOZE stays)
    int oneshot_wake;   // wake from the one-shot sleep in place
    int oneshot_set;    // one-shot sleep = 1 before going to DOZE
    ULONG next;
};
// The transition table of the group owner's power-save machine.
void wlan_p2p_go_ps_transition(wlan_p2p_go_ps_state state, ULONG event, const wlan_p2p_go_ps_view *v,
                               wlan_p2p_go_ps_step *step);

// ---- The power-save object ---------------------------------------------------------------------------
#include "os/win_nwf/include/ieee80211_sm.h"

struct ieee80211vap;
struct ieee80211com;
struct ieee80211_tsftimer;
struct ieee80211_notify_tx_bcn_slot;
struct ieee80211_vap_wyn_info_reg;
struct wlan_p2p_go;

constexpr ULONG GO_PS_NUM_STATES = 7;
constexpr ULONG GO_PS_NUM_EVENTS = 13;
constexpr ULONG GO_PS_TX_BCN_TIMEOUT_US = 8000;
enum : ULONG {
    GO_PS_TIMER_CTWIN = 0,
    GO_PS_TIMER_TX_BCN = 1,
    GO_PS_TIMER_TBTT = 2,
    GO_PS_NUM_TIMERS = 3,
};

struct wlan_p2p_go_ps;
struct wlan_p2p_go_ps_timer {
    ieee80211_tsftimer *timer;
    ULONG armed;
    ULONG event;
    ULONG index;
    wlan_p2p_go_ps *ps;
};

struct wlan_p2p_go_ps {
    ieee80211vap *vap;
    ieee80211com *ic;
    PVOID os;
    wlan_p2p_go *go;
    ieee80211_hsm_t *hsm;
    volatile LONG running;
    ULONG vap_up;
    ieee80211_p2p_go_schedule *sched;
    ULONG paused;
    ULONG tbtt_known;
    ULONG last_tbtt;
    ULONG bintval_us;
    ULONG oppps;
    ULONG oneshot_sleep;
    volatile LONG oppps_check;
    ULONG ctwindow_on;
    ULONG ctwindow_us;
    volatile LONG absent;
    ULONG hold_taken;       // the vap power-save hold of a one-shot sleep
    ULONG power_paused;     // the power module's pause of a doze
    wlan_p2p_go_ps_timer timers[GO_PS_NUM_TIMERS];
    ieee80211_notify_tx_bcn_slot *bcn_slot;
    ieee80211_vap_wyn_info_reg *info_reg;
    ULONG tsf_offset;
    qfw_os_spinlock post_lock; // posting against deletion
    ULONG dying;
    qfw_os_spinlock lock; // the NoA data below
    ULONG noa_changed;
    ieee80211_p2p_noa noa;
    ULONG ctwin_changed;
    ULONG num_reqs;
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    ULONG endless;
    ULONG rebase_deadline;
};

wlan_p2p_go_ps *wlan_p2p_go_ps_create(PVOID os, wlan_p2p_go *go);
void wlan_p2p_go_ps_delete(wlan_p2p_go_ps *ps);
int wlan_p2p_go_ps_set_param(wlan_p2p_go_ps *ps, ULONG type, ULONG value);
// 0, or 0x3FFFFFF3 when a request breaks the rules (the NoA in force stays).
int wlan_p2p_go_ps_set_noa(wlan_p2p_go_ps *ps, ULONG count, const ieee80211_p2p_go_schedule_req *reqs);
int wlan_p2p_go_ps_get_noa(wlan_p2p_go_ps *ps, ieee80211_p2p_noa *noa, ULONG *tsf_offset);
void wlan_p2p_go_ps_set_ctwindow(wlan_p2p_go_ps *ps, ULONG tu);
void wlan_p2p_go_ps_set_oppps(wlan_p2p_go_ps *ps, ULONG on);
// Current state of the machine.
ULONG wlan_p2p_go_ps_state_of(wlan_p2p_go_ps *ps);
void wlan_p2p_go_ps_tx_bcn_cb(ieee80211_notify_tx_bcn_slot *slot, ULONG id, PVOID arg, PVOID ctx);
// Posts an event to the machine (the group owner's NoA frame completion).
void wlan_p2p_go_ps_post(wlan_p2p_go_ps *ps, ULONG event);
