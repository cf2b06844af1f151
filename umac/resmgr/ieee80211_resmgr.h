// The resource manager: who owns the radio channel. Vap starts, channel
// switches and the scanner's off-channel visits become events of the
// "ResMgr" machine; answers go back to the registered notification handlers.
#pragma once
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "umac/ieee80211_vap.h"

constexpr int IEEE80211_RESMGR_MAX_NOTIFY = 8;

// Notification types.
enum : ULONG {
    IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE = 0,
    IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE = 1,
    IEEE80211_RESMGR_OFFCHAN_ABORTED = 2,
    IEEE80211_RESMGR_VAP_START_COMPLETE = 3,
    IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE = 4,
    IEEE80211_RESMGR_SCHEDULE_BSS_COMPLETE = 5,
    IEEE80211_RESMGR_NOTIFICATION_TYPES = 6,
};
constexpr USHORT IEEE80211_RESMGR_NOTIFY_FILLER = 0x5555;

struct ieee80211_resmgr_notification {
    ULONG kind;         // type, above
    USHORT filler;      // 0x5555
    ULONG status;       // 0 success
    ieee80211vap *vap;  // VAP_START_COMPLETE, CHAN_SWITCH_COMPLETE; else null
};
typedef void (*ieee80211_resmgr_notification_handler)(ieee80211_resmgr *rm,
                                                      const ieee80211_resmgr_notification *n, PVOID arg);

// Events of the "ResMgr" machine.
enum : USHORT {
    IEEE80211_RESMGR_EVENT_NONE = 0,
    IEEE80211_RESMGR_EVENT_VAP_START_REQUEST = 1,
    IEEE80211_RESMGR_EVENT_VAP_UP = 2,
    IEEE80211_RESMGR_EVENT_VAP_STOPPED = 3,
    IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE = 4,
    IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL = 5,
    IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE = 6,
    IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST = 7,
    IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST = 8,
    IEEE80211_RESMGR_EVENT_VAP_CANPAUSE_TIMER = 9,
    IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST = 10,
    IEEE80211_RESMGR_EVENT_CSA_COMPLETE = 11,
    IEEE80211_RESMGR_EVENT_SCHED_BSS_REQUEST = 12,
    IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED = 13,
    IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED = 14,
    IEEE80211_RESMGR_EVENT_OC_SCHED_START_REQUEST = 15,
    IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST = 16,
    IEEE80211_RESMGR_EVENT_OC_SCHED_SWITCH_CHANNEL = 17,
    IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE = 18,
    IEEE80211_RESMGR_EVENT_COUNT = 19,
};

// States of the "ResMgr" machine (id = position in its table).
enum : UCHAR {
    IEEE80211_RESMGR_STATE_IDLE = 0,
    IEEE80211_RESMGR_STATE_VAPPRESTART = 1,
    IEEE80211_RESMGR_STATE_VAPSTARTING = 2,
    IEEE80211_RESMGR_STATE_BSSCHAN = 3,
    IEEE80211_RESMGR_STATE_CANPAUSE = 4,
    IEEE80211_RESMGR_STATE_PAUSING = 5,
    IEEE80211_RESMGR_STATE_OFFCHAN = 6,
    IEEE80211_RESMGR_STATE_RESUMING = 7,
    IEEE80211_RESMGR_STATE_CHANSWITCH = 8,
    IEEE80211_RESMGR_STATE_OC_CHANSWITCH = 9,
    IEEE80211_RESMGR_STATE_COUNT = 10,
};

// Chip power states given to the device.
enum : ULONG {
    IEEE80211_RESMGR_CHIP_AWAKE = 1,
    IEEE80211_RESMGR_CHIP_FULL_SLEEP = 2,
    IEEE80211_RESMGR_CHIP_NETWORK_SLEEP = 3,
};

// Flag word: the low byte counts pause failures.
constexpr USHORT IEEE80211_RESMGR_FLAG_PAUSE_FAIL_MASK = 0xFF;
constexpr USHORT IEEE80211_RESMGR_FLAG_SCAN = 0x100;
constexpr USHORT IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN = 0x200;
constexpr USHORT IEEE80211_RESMGR_FLAG_MC_OFFCHAN = 0x400;
constexpr USHORT IEEE80211_RESMGR_FLAG_MC_ACTIVE = 0x800;

// The record that travels with every event.
struct ieee80211_resmgr_sm_event {
    ieee80211vap *vap;
    ieee80211_node *ni;         // counted reference to the vap's BSS node
    ieee80211_channel *chan;
    USHORT max_wait;            // ms; 0 no limit
    ULONG dwell;                // ms
};

struct ieee80211_resmgr_census {
    ieee80211_channel *chan;    // filter, or null
    UCHAR paused;
    UCHAR pausing;
    UCHAR active;
    UCHAR start_pending;
    UCHAR switching;
    UCHAR busy;
    UCHAR stations;
    UCHAR aps;
    UCHAR adhoc;
};

struct ieee80211_resmgr_slot {
    ULONG type; // 0 none, 1 a vap's channel, 2 off-channel
    ieee80211vap *vap;
};

struct ieee80211_resmgr_oc_sched;
struct ieee80211_resmgr_oc_sched_req;

struct ieee80211_resmgr {
    ieee80211com *rm_ic;
    ULONG rm_mode;                       // 0 single-channel, 1 multi-channel allowed
    os_sync_object rm_lock;              // the power-state routine
    qfw_os_spinlock rm_notify_lock;      // the notification table
    ieee80211_hsm_t *rm_sm;
    ieee80211_resmgr_notification_handler rm_handlers[IEEE80211_RESMGR_MAX_NOTIFY];
    PVOID rm_handler_args[IEEE80211_RESMGR_MAX_NOTIFY];
    ieee80211_channel *rm_saved_chan;
    ieee80211_resmgr_sm_event rm_deferred;
    USHORT rm_deferred_event;            // 0 none
    os_timer_t rm_canpause_timer;
    ieee80211_resmgr_oc_sched_req *rm_oc_req;
    ULONG rm_offchan_dwell;
    ULONG rm_canpause_wait;              // ms left; 1 no limit
    ULONG rm_chip_state;
    USHORT rm_flags;
    ieee80211_resmgr_sm_event rm_mc_saved_req;
    ieee80211_resmgr_oc_sched *rm_oc_sched;
    ieee80211_resmgr_slot rm_cur_slot;
    ieee80211_resmgr_slot rm_prev_slot;
    UCHAR rm_vaps_to_pause;
    UCHAR rm_sleep_fail;
    UCHAR rm_vaps_asleep;
    ULONG rm_scan_registered;
    // Retunes of the multi-channel switch or of a return home that failed
    // in a row, the up-time (ms) before which no other is tried, and
    // whether the device could not tell where the last one left the radio.
    UCHAR rm_retune_fails;
    UCHAR rm_radio_unsure;
    ULONGLONG rm_retune_retry_at;
    os_timer_t rm_retune_timer;
    // OFFCHAN's entry did not get the radio to the foreign channel.
    UCHAR rm_visit_failed;
};

// ---- Requests: none waits; the answer comes as a notification ----------------------------------
// 0x3FDCDFFF (pending). requester is ignored (callers pass 0x1234).
int ieee80211_resmgr_vap_start(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_channel *chan,
                               ULONG requester, USHORT maxWait);
int ieee80211_resmgr_request_chanswitch(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_channel *chan,
                                        ULONG requester);
int ieee80211_resmgr_request_offchan(ieee80211_resmgr *rm, ieee80211_channel *chan, ULONG ignored,
                                     USHORT maxWait, ULONG dwell);
// 0x3FFFFFF3 (nothing posted) when no vap is busy or start-pending.
int ieee80211_resmgr_request_bsschan(ieee80211_resmgr *rm);
void ieee80211_resmgr_vap_tsf_changed(ieee80211vap *vap);
int ieee80211_resmgr_request_oc_sched_start(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req);
int ieee80211_resmgr_request_oc_sched_stop(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req);

// ---- Management ---------------------------------------------------------------------------------
ieee80211_resmgr *ieee80211_resmgr_create(ieee80211com *ic, ULONG mode);
void ieee80211_resmgr_create_complete(ieee80211_resmgr *rm);
void ieee80211_resmgr_delete_prepare(ieee80211_resmgr *rm);
void ieee80211_resmgr_delete(ieee80211_resmgr *rm);
// 0, or 0xC000009A when all 8 slots are taken.
NTSTATUS ieee80211_resmgr_register_notification_handler(ieee80211_resmgr *rm,
                                                        ieee80211_resmgr_notification_handler fn, PVOID arg);
// 0, or 0xC001001D when no slot holds the pair.
NTSTATUS ieee80211_resmgr_unregister_notification_handler(ieee80211_resmgr *rm,
                                                          ieee80211_resmgr_notification_handler fn, PVOID arg);
// Resource manager modes.
constexpr ULONG IEEE80211_RESMGR_MODE_SINGLE_CHANNEL = 0;
constexpr ULONG IEEE80211_RESMGR_MODE_MULTI_CHANNEL = 1;
// 0; 0x3FFFFFF3 for mode 1 without an off-channel scheduler; 0x3FDCDFFF
// (nothing changed) while a vap is beyond IDLE.
int ieee80211_resmgr_setmode(ieee80211_resmgr *rm, ULONG mode);
int ieee80211_resmgr_is_multichan_mode(ieee80211_resmgr *rm);
const char *ieee80211_resmgr_get_notification_name(ULONG type);
void ieee80211_resmgr_reset_power_state(ieee80211_resmgr *rm);
// The scanner's events: started (0) and restarted (4) mark a scan running,
// completed (1) and preempted (10) clear it.
void ieee80211_resmgr_scan_event_handler(ieee80211vap *vap, PVOID event, PVOID arg);
// A Wi-Fi Direct group owner's absence handler: (argument, notices,
// number 0-2); 0 withdraws every absence.
struct ieee80211_resmgr_noa;
typedef void (*ieee80211_resmgr_noa_event_handler)(PVOID arg, ieee80211_resmgr_noa *notices, ULONG count);
int ieee80211_resmgr_register_noa_event_handler(ieee80211_resmgr *rm, ieee80211vap *vap,
                                                ieee80211_resmgr_noa_event_handler fn, PVOID arg);
int ieee80211_resmgr_unregister_noa_event_handler(ieee80211_resmgr *rm, ieee80211vap *vap,
                                                  ieee80211_resmgr_noa_event_handler fn, PVOID arg);

// ---- The machine (used by the resource manager itself and its tests) ----------------------------
int ieee80211_resmgr_sm_create(ieee80211_resmgr *rm);
void ieee80211_resmgr_sm_delete(ieee80211_resmgr *rm);
// Posts the event with a copy of the record (a BSS-node reference is taken
// for a record with a vap); always 0.
int ieee80211_resmgr_sm_dispatch(ieee80211_resmgr *rm, USHORT event, ieee80211_resmgr_sm_event *rec);
void ieee80211_resmgr_canpause_timer(PVOID reserved1, PVOID arg, PVOID reserved2, PVOID reserved3);
// The end of a retune's back-off: the switch looks at the schedule again,
// a return home that failed is tried again.
void ieee80211_resmgr_retune_timer(PVOID reserved1, PVOID arg, PVOID reserved2, PVOID reserved3);
UCHAR ieee80211_resmgr_sm_get_state(const ieee80211_resmgr *rm);
const char *ieee80211_resmgr_event_name(USHORT event);
