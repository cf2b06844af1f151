// The scan scheduler's records, for its own code and its tests.
#pragma once
#include "os/win_nwf/include/os_mesgq.h"
#include "os/win_nwf/include/os_timer.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_sched.h"

constexpr int IEEE80211_SCAN_PRIORITY_MODES = 10;
constexpr int IEEE80211_SCAN_PRIORITY_LEVELS = 5;

struct ieee80211_scan_scheduler_request {
    ieee80211_scan_scheduler_request *next;
    ieee80211_scan_scheduler_request *prev;
    ieee80211vap *vap;
    USHORT requestor;
    ULONG requested_priority;
    ULONG absolute_priority;
    ULONG scan_id;
    ULONG status;
    ieee80211_scan_params params;
    ieee80211_scan_preemption_data preemption_data;
    ULONGLONG queued_time;
    ULONG max_queue_time;
    // A cancel that came while the request was being handed to the scanner
    // with the scheduler unlocked: carried out once the start returns.
    BOOLEAN cancel_pending;
    USHORT cancel_requestor;
    ULONG cancel_mode;
};

struct ieee80211_scan_request_list {
    ieee80211_scan_scheduler_request *head;
    ieee80211_scan_scheduler_request *tail;
};

struct ieee80211_scan_priority_entry {
    UCHAR nrows;
    const ULONG (*rows)[IEEE80211_SCAN_PRIORITY_LEVELS];
};

struct ieee80211_scan_scheduler {
    ieee80211com *ssc_ic;
    ieee80211_scanner *ssc_scanner;
    ieee80211_scan_request_list ssc_queue;
    ieee80211_scan_request_list ssc_free_list;
    qfw_os_spinlock ssc_queue_lock;
    qfw_os_spinlock ssc_free_list_lock;
    qfw_os_spinlock ssc_current_scan_lock;
    qfw_os_spinlock ssc_priority_table_lock;
    ieee80211_scan_scheduler_request *ssc_current_scan;
    volatile LONG ssc_id_counter;
    ULONG ssc_enabled;
    ULONG ssc_initialized;
    ULONG ssc_terminating;
    ULONG ssc_monitor_interval;
    ULONG ssc_suspend_duration;
    ULONGLONG ssc_suspend_timestamp;
    USHORT ssc_suspending_requestor;
    os_mesg_queue_t ssc_mesg_queue;
    os_timer_t ssc_monitor_timer;
    os_timer_t ssc_suspend_timer;
    ieee80211_scan_priority_entry ssc_priority_table[IEEE80211_SCAN_PRIORITY_MODES];
    PVOID ssc_osdev;
    const ieee80211_scan_scheduler_ops *ssc_ops;
    // 1 after a START_NEXT could not be posted: the monitor pass posts it again.
    volatile LONG ssc_start_lost;
    // 1 while the current request is handed to the scanner with no lock held.
    ULONG ssc_starting;
};

ULONG ieee80211_scan_scheduler_get_priority(ieee80211_scan_scheduler *ssc, ieee80211vap *vap, ULONG priority);
