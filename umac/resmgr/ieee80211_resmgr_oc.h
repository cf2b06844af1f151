// The off-channel scheduler, its schedule calculation and the resource
// manager's multi-channel operation: vaps on two channels share the radio
// by slots on the target's TSF; the scanner's visits become one-shot slots.
#pragma once
#include "umac/resmgr/ieee80211_resmgr_vap.h"

struct ieee80211_tsftimer;

constexpr int IEEE80211_RESMGR_OC_SLOTS = 512;
constexpr int IEEE80211_RESMGR_OC_GROUPS = 64;
constexpr ULONG IEEE80211_RESMGR_OC_WINDOW_US = 2500000;
constexpr ULONG IEEE80211_RESMGR_OC_GUARD_US = 10000;
constexpr ULONG IEEE80211_RESMGR_OC_SWITCH_EXTRA_US = 3500;
// Vaps of one channel the multi-channel switch puts to sleep and wakes.
constexpr int IEEE80211_RESMGR_OC_MAX_CHAN_VAPS = 8;

// Run states.
enum : ULONG {
    IEEE80211_RESMGR_OC_INITIAL = 1,
    IEEE80211_RESMGR_OC_RUNNING = 2,
    IEEE80211_RESMGR_OC_STOPPED = 3,
    IEEE80211_RESMGR_OC_RESTART = 4,
};

// Scheduler modes.
enum : ULONG {
    IEEE80211_RESMGR_OC_MODE_SINGLE = 1,
    IEEE80211_RESMGR_OC_MODE_MULTI = 2,
};

// Request states.
enum : ULONG {
    IEEE80211_RESMGR_OC_REQ_SCHEDULED = 1,
    IEEE80211_RESMGR_OC_REQ_IDLE = 2,
    IEEE80211_RESMGR_OC_REQ_STARTED = 3,
    IEEE80211_RESMGR_OC_REQ_STOPPED = 4,
    IEEE80211_RESMGR_OC_REQ_FINISHED = 5,
};

// Request kinds.
enum : ULONG {
    IEEE80211_RESMGR_OC_KIND_VAP = 1,
    IEEE80211_RESMGR_OC_KIND_RESMGR = 2,
};

// Run reasons.
enum : ULONG {
    IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED = 1,
    IEEE80211_RESMGR_OC_TSF_TIMER_CHANGED = 2,
    IEEE80211_RESMGR_OC_SCHED_START_REQUEST = 3,
    IEEE80211_RESMGR_OC_SCHED_STOP_REQUEST = 4,
    IEEE80211_RESMGR_OC_VAP_CHANGE = 5,
    IEEE80211_RESMGR_OC_MODE_CHANGE = 6,
};

// Per-vap request roles (index into rv_sched_req).
enum : int {
    IEEE80211_RESMGR_OC_REQ_START_WINDOW = 0,
    IEEE80211_RESMGR_OC_REQ_BSS_PRESENCE = 1,
    IEEE80211_RESMGR_OC_REQ_LINK_ACTIVITY = 4,
};

// Kinds of ieee80211_resmgr_oc_vap_requests.
enum : ULONG {
    IEEE80211_RESMGR_OC_VAP_START_PENDING = 1,
    IEEE80211_RESMGR_OC_VAP_BUSY = 2,
    IEEE80211_RESMGR_OC_VAP_IDLE = 3,
};

// Absence notice kinds and counts.
constexpr UCHAR IEEE80211_RESMGR_NOA_COUNT_PERIODIC = 255;
constexpr UCHAR IEEE80211_RESMGR_NOA_COUNT_ONESHOT = 1;
constexpr ULONG IEEE80211_RESMGR_NOA_KIND_PERIODIC = 3;
constexpr ULONG IEEE80211_RESMGR_NOA_KIND_ONESHOT = 1;


struct ieee80211_resmgr_oc_sched_req {
    ieee80211vap *vap;      // null for the resource manager's own request
    ULONG duration;         // us
    ULONG interval;         // us; 0 one-shot
    ULONG priority;         // 2 schedulable
    ULONG periodic;
    ULONG urgent;
    ULONG status;
    ieee80211_resmgr_oc_sched_req *next, *prev;
    ULONG next_start;       // TSF of its next slot
    ULONG id;
    ULONG kind;
    struct ieee80211_resmgr_oc_req_list *list; // the list it is on, or null
};

struct ieee80211_resmgr_oc_req_list {
    ieee80211_resmgr_oc_sched_req *head, *tail;
};

struct ieee80211_resmgr_oc_slot {
    ULONG start;
    ULONG end;
    ieee80211_resmgr_oc_sched_req *req;
    ieee80211_resmgr_oc_slot *next, *prev;
};

struct ieee80211_resmgr_oc_slot_list {
    ieee80211_resmgr_oc_slot *head, *tail;
    ULONG count;
};

struct ieee80211_resmgr_oc_group {
    ieee80211_resmgr_oc_sched_req *req;
    ieee80211_resmgr_oc_slot_list parked;
    ieee80211_resmgr_oc_group *next, *prev;
};

struct ieee80211_resmgr_oc_group_list {
    ieee80211_resmgr_oc_group *head, *tail;
};

struct ieee80211_resmgr_oc_schedule {
    ieee80211_resmgr_oc_slot_list slots;
    ieee80211_resmgr_oc_group_list groups;
    ieee80211_resmgr_oc_group *turn;
    ULONG window_start;
    ULONG window_end;
    ULONG next_oneshot_start;
};

struct ieee80211_resmgr_oc_noa_handler {
    ieee80211vap *vap;
    ieee80211_resmgr_noa_event_handler fn;
    PVOID arg;
    UCHAR mark;
    ULONG delivered;        // delivery round that has called it
    ieee80211_resmgr_oc_noa_handler *next, *prev;
};

struct ieee80211_resmgr_oc_noa_list {
    ieee80211_resmgr_oc_noa_handler *head, *tail;
};

struct ieee80211_resmgr_oc_sched {
    os_sync_object lock;
    ieee80211_resmgr *rm;
    ULONG tie_policy;
    ieee80211_channel *list_chan[2];
    ieee80211_resmgr_oc_req_list presence[2];
    ieee80211_resmgr_oc_req_list oneshot;
    ieee80211_resmgr_oc_req_list other;
    ieee80211_resmgr_oc_slot *slot_pool;
    ieee80211_resmgr_oc_slot_list slot_free;
    ULONG slots_in_use;
    ULONG slots_high_water;
    ieee80211_resmgr_oc_group *group_pool;
    ieee80211_resmgr_oc_group_list group_free;
    UCHAR active;
    ULONG last_tsf;
    ULONG prev_tsf;
    ULONG sched_start;
    ieee80211_resmgr_oc_schedule sched[2];
    ULONG next_req_id;
    ULONG run_state;
    ieee80211_tsftimer *tsf_timer;
    ULONG recalc;
    ieee80211_resmgr_oc_sched_req *cur_req;
    ULONG mode;
    ULONG switch_time;
    ULONG guard_time;
    ieee80211_resmgr_oc_noa_list noa;
    ULONG noa_round;
    // Inspection counters.
    ULONG runs[7];
    ULONG oneshot_starts;
    ULONG mlme_starts, mlme_stops;
    // Runs that found the TSF unreadable, in all and in a row.
    ULONG tsf_read_failures;
    ULONG tsf_read_failed_runs;
    // The whole TSF of the last good reading of a run (0: none yet).
    ULONGLONG last_tsf64;
};

// ---- Scheduler (the resource manager calls these) -------------------------------------------------------------
// 0, or 0x3FFFFF66 when its record or TSF timer cannot be allocated; when
// its pools or its own request cannot, 0 without a scheduler.
int ieee80211_resmgr_oc_scheduler_create(ieee80211_resmgr *rm, ULONG tiePolicy);
void ieee80211_resmgr_oc_scheduler_delete(ieee80211_resmgr *rm);
ieee80211_resmgr_oc_sched_req *ieee80211_resmgr_oc_sched_req_alloc(ieee80211_resmgr *rm, ieee80211vap *vap,
                                                                   ULONG durationMs, ULONG intervalMs, ULONG priority,
                                                                   ULONG periodic, ULONG kind);
void ieee80211_resmgr_oc_sched_req_free(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req);
void ieee80211_resmgr_oc_sched_req_set_priority(ieee80211_resmgr_oc_sched_req *req, ULONG priority);
// 0; 0x3FFFFFF3 without scheduler or request; 0x3FFFFF66 for a periodic
// request that finds no presence list (two other channels hold both).
int ieee80211_resmgr_oc_sched_req_start(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req);
int ieee80211_resmgr_oc_sched_req_stop(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req);
// 1 queued, 4 otherwise.
ULONG ieee80211_resmgr_oc_sched_get_req_status(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req);
int ieee80211_resmgr_oc_scheduler(ieee80211_resmgr *rm, ULONG reason);
void ieee80211_resmgr_oc_set_mode(ieee80211_resmgr *rm, ULONG mode);
void ieee80211_resmgr_oc_get_current_slot(ieee80211_resmgr *rm, ieee80211_resmgr_slot *slot);
int ieee80211_resmgr_oc_vaps_on_chan(ieee80211_resmgr_oc_sched *sched, ieee80211_channel *chan, ieee80211vap **vaps,
                                     int max);
void ieee80211_resmgr_oc_pull_next_slot(ieee80211_resmgr *rm);
int ieee80211_resmgr_oc_sched_register_noa_event_handler(ieee80211_resmgr *rm, ieee80211vap *vap,
                                                         ieee80211_resmgr_noa_event_handler fn, PVOID arg);
int ieee80211_resmgr_oc_sched_unregister_noa_event_handler(ieee80211_resmgr *rm, ieee80211vap *vap);
void ieee80211_resmgr_oc_vattach(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_resmgr_vap_priv *rv);
void ieee80211_resmgr_oc_vdetach(ieee80211_resmgr *rm, ieee80211_resmgr_vap_priv *rv);
void ieee80211_resmgr_oc_vap_requests(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_resmgr_vap_priv *rv,
                                      ULONG kind);
// Vap iteration: the requests of every vap set by its state (arg: rm).
void ieee80211_resmgr_oc_vap_requests_vap(PVOID arg, ieee80211vap *vap);
void ieee80211_resmgr_oc_vap_change(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_resmgr_vap_priv *rv,
                                    ULONG kind);
// Tells the absence handlers of a one-shot absence (1) or withdraws it
// (0); 1 when a handler was called.
int ieee80211_resmgr_notify_offchan_noa(ieee80211_resmgr *rm, int n);
int ieee80211_rm_ocs_arm_timer(ieee80211_resmgr_oc_sched *sched);
// Low 32 bits of the TSF of the vap's next beacon, at least 5 ms ahead;
// false (and *tbtt untouched) when the chip's TSF could not be read.
bool ieee80211_resmgr_vap_next_tbtt_checked(ieee80211vap *vap, ULONG *tbtt);
// The same rule from a given 64-bit TSF.
ULONG ieee80211_resmgr_vap_next_tbtt_at(ieee80211vap *vap, ULONGLONG tsf);
void ieee80211_resmgr_oc_tsf_expired_cb(ieee80211_tsftimer *timer, PVOID arg, PVOID data, ULONG tsf);
void ieee80211_resmgr_oc_tsf_changed_cb(ieee80211_tsftimer *timer, PVOID arg, PVOID data, ULONG tsf);
// MLME event kinds 0 and 6 open the vap's link-activity window, 1 closes it.
void ieee80211_resmgr_oc_mlme_event_handler(ieee80211vap *vap, const struct ieee80211_mlme_event *event, PVOID arg);

// ---- Schedule calculation -------------------------------------------------------------------------------------
// 0; 0x3FFFFFF3 when nothing is queued; 0x3FFFFF66 when the slot pool ran out.
int ieee80211_rm_ocs_calc_schedule(ieee80211_resmgr_oc_sched *sched, int index);
int ieee80211_rm_ocs_get_next_tsftimer(ieee80211_resmgr_oc_sched *sched, ULONG *nextTsf,
                                       ieee80211_resmgr_oc_sched_req **current, int purge);
int ieee80211_rm_ocs_req_is_current(ieee80211_resmgr_oc_sched *sched, ieee80211_resmgr_oc_sched_req *req);
// Calls every absence handler with its vap's valid notices, outside the lock.
void ieee80211_rm_ocs_deliver_noa(ieee80211_resmgr_oc_sched *sched);

// ---- Multi-channel operation (the ResMgr machine calls these) -------------------------------------------------
// The conflict flag of a census with the requesting vap on the event's
// channel; 0 for other events.
int ieee80211_resmgr_chan_conflict(ieee80211_resmgr *rm, USHORT event, ieee80211_resmgr_sm_event *rec);
// 0 unchanged, 1 now multi-channel, 2 now single-channel.
int ieee80211_resmgr_update_multichan(ieee80211_resmgr *rm, USHORT event);
int ieee80211_resmgr_set_multichan(ieee80211_resmgr *rm, int on);
int ieee80211_resmgr_oc_need_chanswitch(ieee80211_resmgr *rm);
void ieee80211_resmgr_oc_pause_vaps(ieee80211vap *vap);
void ieee80211_resmgr_oc_resume_vaps(ieee80211vap *vap);
void ieee80211_resmgr_leave_multichan(ieee80211_resmgr *rm, ieee80211vap *vap);
// BSSCHAN's multi-channel handler; 1 when handled.
int ieee80211_resmgr_bsschan_multichan_event(ieee80211_resmgr *rm, USHORT event, ieee80211_resmgr_sm_event *rec);
