// The scan scheduler: every scan of the device is queued here by priority,
// runs on the scanner when it is free, and may be preempted and resumed.
#pragma once
#include "umac/ieee80211_vap.h"

struct ieee80211_scanner;
struct ieee80211_scan_scheduler;
struct ieee80211_scan_params;
struct ieee80211_scan_event;
struct ieee80211_scan_info;
struct ieee80211_scan_run_info;
struct ieee80211_scan_preemption_data;

// Selectors of the cancel, priority, forced-flag and information calls.
constexpr ULONG IEEE80211_SCAN_SELECT_ALL = 0x4000000;      // 0x4000000..0x4FFFFFF
constexpr ULONG IEEE80211_SCAN_SELECT_VAP = 0x1000000;      // 0x1000000..0x1FFFFFF
constexpr ULONG IEEE80211_SCAN_ID_MASK = 0xFFFFFF;          // 0..0xFFFFFF: one scan id
constexpr ULONG IEEE80211_SCAN_MAX_REQUESTED_PRIORITY = 4;

// Request status.
constexpr ULONG IEEE80211_SCAN_REQ_QUEUED = 0;
constexpr ULONG IEEE80211_SCAN_REQ_STARTED = 1;
constexpr ULONG IEEE80211_SCAN_REQ_PREEMPTED = 2;
constexpr ULONG IEEE80211_SCAN_REQ_FREED = 3;

constexpr USHORT SCAN_SCHEDULER_EVENT_START_NEXT = 1;
constexpr ULONG IEEE80211_SCAN_SCHEDULER_MONITOR_MS = 1000;
constexpr ULONG IEEE80211_SCAN_SCHEDULER_MESGQ_LEN = 8;
// Result of suspend and resume while the scheduler is being detached.
constexpr int IEEE80211_E_SCAN_SCHED_TERMINATING = 0x3FFEFFEF;

// What the scheduler calls on the scanner; the scanner's own functions
// unless a test gives its own table.
struct ieee80211_scan_scheduler_ops {
    int (*run)(ieee80211_scanner *ss, ieee80211vap *vap, ieee80211_scan_run_info *info);
    int (*stop)(ieee80211_scanner *ss, USHORT requestor, ULONG scanId, ULONG flags, ULONG mode);
    int (*external_event)(ieee80211_scanner *ss, ieee80211vap *vap, ULONG type, ULONG reason, ULONG scanId,
                          USHORT requestor);
    int (*set_priority)(ieee80211_scanner *ss, USHORT requestor, ULONG scanId, ULONG priority);
    int (*set_forced_flag)(ieee80211_scanner *ss, USHORT requestor, ULONG scanId, BOOLEAN forced);
    int (*get_current_scan_info)(ieee80211_scanner *ss, ieee80211_scan_info *info);
    int (*get_preemption_data)(ieee80211_scanner *ss, USHORT requestor, ULONG scanId,
                               ieee80211_scan_preemption_data *data);
};
extern const ieee80211_scan_scheduler_ops ieee80211_scan_scheduler_default_ops;

// osdev is the device's OS handle (the owner of the timers and the queue).
int ieee80211_scan_scheduler_attach(ieee80211_scan_scheduler **slot, ieee80211_scanner *ss, ieee80211com *ic,
                                    PVOID osdev);
int ieee80211_scan_scheduler_detach(ieee80211_scan_scheduler **slot);
// Replaces the scanner calls (tests); null restores the scanner's own.
void ieee80211_scan_scheduler_set_ops(ieee80211_scan_scheduler *ssc, const ieee80211_scan_scheduler_ops *ops);

int ieee80211_scan_scheduler_add(ieee80211_scan_scheduler *ssc, ieee80211vap *vap,
                                 const ieee80211_scan_params *params, USHORT requestor, ULONG priority,
                                 ULONG *scanId);
int ieee80211_scan_scheduler_remove(ieee80211_scan_scheduler *ssc, ieee80211vap *vap, USHORT requestor,
                                    ULONG selector, ULONG mode);
int ieee80211_scan_scheduler_set_priority(ieee80211_scan_scheduler *ssc, ieee80211vap *vap, USHORT requestor,
                                          ULONG selector, ULONG priority);
int ieee80211_scan_scheduler_set_forced_flag(ieee80211_scan_scheduler *ssc, ieee80211vap *vap, USHORT requestor,
                                             ULONG selector, BOOLEAN forced);
int ieee80211_scan_scheduler_get_request_info(ieee80211_scan_scheduler *ssc, ULONG selector,
                                              ieee80211_scan_info *info);
int ieee80211_scan_scheduler_in_progress(ieee80211_scan_scheduler *ssc);
// Whether a request of vap (of any vap when null) is queued or current.
int ieee80211_scan_scheduler_holds_vap(ieee80211_scan_scheduler *ssc, ieee80211vap *vap);

int ieee80211_disable_scan_scheduler(ieee80211_scan_scheduler *ssc, USHORT requestor, ULONG durationMs);
int ieee80211_enable_scan_scheduler(ieee80211_scan_scheduler *ssc, USHORT requestor);

// Around the scanner's event handlers.
void ieee80211_scan_scheduler_preprocess_event(ieee80211_scan_scheduler *ssc, const ieee80211_scan_event *event);
void ieee80211_scan_scheduler_postprocess_event(ieee80211_scan_scheduler *ssc, const ieee80211_scan_event *event);
