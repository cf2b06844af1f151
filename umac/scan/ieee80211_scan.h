// The device's scanner: one scan at a time for one vap, its parameters,
// events, requestor ids and event handlers, and the vap-level scan calls.
#pragma once
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "platform/ke.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_sched.h"
#include "umac/scan/ieee80211_scan_sm.h"

constexpr int IEEE80211_SCAN_MAX_HANDLERS = 20;
constexpr int IEEE80211_SCAN_MAX_REQUESTORS = 18;
constexpr int IEEE80211_SCAN_REQUESTOR_NAME = 64;
constexpr int IEEE80211_SCAN_MAX_BSSID = 20;
constexpr int IEEE80211_SCAN_SSID_LEN = 32;
constexpr int IEEE80211_SCAN_MAX_CHANNELS = 255;
constexpr int IEEE80211_SCAN_ORDER_COUNT = 84;
constexpr USHORT IEEE80211_SCAN_REQUESTOR_BIT = 0x8000;

// Parameter limits.
constexpr LONG IEEE80211_SCAN_MIN_DWELL = 0;
constexpr LONG IEEE80211_SCAN_MAX_DWELL = 10000;
constexpr LONG IEEE80211_SCAN_MIN_OFFCHAN_RETRY = 50;
constexpr LONG IEEE80211_SCAN_MAX_OFFCHAN_RETRIES = 20;
constexpr LONG IEEE80211_SCAN_MAX_OFFCHAN_RETRY_TIME = 10000;
constexpr ULONG IEEE80211_SCAN_EXIT_CRITERIA_INTERVAL = 50;
// ieee80211_scan_stop with wait: poll step and limit.
constexpr ULONG IEEE80211_SCAN_STOP_POLL_MS = 20;
constexpr ULONG IEEE80211_SCAN_STOP_WAIT_MS = 5000;
constexpr int IEEE80211_E_TIMEDOUT = 0x7FFFFFFB;

// Scanner flags (ss_flags).
constexpr ULONG IEEE80211_SCANNER_IN_HOME = 0x1;
constexpr ULONG IEEE80211_SCANNER_RADIO_HOME = 0x2;
constexpr ULONG IEEE80211_SCANNER_IN_PROGRESS = 0x4;

// Scan state flags (ss_state_flags).
constexpr ULONG IEEE80211_SCAN_STATE_MULTIPLE_PORTS = 0x1;
constexpr ULONG IEEE80211_SCAN_STATE_RETURN_HOME = 0x2;
constexpr ULONG IEEE80211_SCAN_STATE_SUSPEND_REQUESTED = 0x4;
constexpr ULONG IEEE80211_SCAN_STATE_STARTED = 0x8;
constexpr ULONG IEEE80211_SCAN_STATE_RESTRICTED = 0x10;
constexpr ULONG IEEE80211_SCAN_STATE_STARTED_POSTED = 0x20;

// Scan types.
enum : ULONG {
    IEEE80211_SCAN_BACKGROUND = 0,
    IEEE80211_SCAN_FOREGROUND = 1,
    IEEE80211_SCAN_TYPE_2 = 2,
    IEEE80211_SCAN_REPEATER = 3,
    IEEE80211_SCAN_TYPE_4 = 4,
    IEEE80211_SCAN_RADIO_MEASUREMENT = 5,
};

// Parameter flags; the scanner keeps the low 16 bits.
constexpr ULONG IEEE80211_SCAN_PASSIVE = 0x1;
constexpr ULONG IEEE80211_SCAN_ACTIVE = 0x2;
constexpr ULONG IEEE80211_SCAN_2GHZ = 0x4;
constexpr ULONG IEEE80211_SCAN_5GHZ = 0x8;
constexpr ULONG IEEE80211_SCAN_ALLBANDS = IEEE80211_SCAN_2GHZ | IEEE80211_SCAN_5GHZ;
constexpr ULONG IEEE80211_SCAN_CONTINUOUS = 0x10;
constexpr ULONG IEEE80211_SCAN_FORCED = 0x20;
constexpr ULONG IEEE80211_SCAN_FORCED_RUNNING = 0x40;
constexpr ULONG IEEE80211_SCAN_ADD_BCAST_PROBE = 0x80;
constexpr ULONG IEEE80211_SCAN_FLAG_100 = 0x100;
constexpr ULONG IEEE80211_SCAN_BURST = 0x200;

// Internal scan modes.
constexpr ULONG IEEE80211_SCAN_INTERNAL_NONE = 0;
constexpr ULONG IEEE80211_SCAN_INTERNAL_RESUME = 2;
constexpr ULONG IEEE80211_SCAN_INTERNAL_FIXED = 3;

// Event types.
enum : ULONG {
    IEEE80211_SCAN_STARTED = 0,
    IEEE80211_SCAN_COMPLETED = 1,
    IEEE80211_SCAN_RADIO_MEASUREMENT_START = 2,
    IEEE80211_SCAN_RADIO_MEASUREMENT_END = 3,
    IEEE80211_SCAN_RESTARTED = 4,
    IEEE80211_SCAN_HOME_CHANNEL = 5,
    IEEE80211_SCAN_FOREIGN_CHANNEL = 6,
    IEEE80211_SCAN_BSSID_MATCH = 7,
    IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF = 8,
    IEEE80211_SCAN_DEQUEUED = 9,
    IEEE80211_SCAN_PREEMPTED = 10,
    IEEE80211_SCAN_EVENT_COUNT = 11,
};

// Event reasons.
enum : ULONG {
    IEEE80211_REASON_NONE = 0,
    IEEE80211_REASON_COMPLETED = 1,
    IEEE80211_REASON_CANCELLED = 2,
    IEEE80211_REASON_TIMEDOUT = 3,
    IEEE80211_REASON_TERMINATION_FUNCTION = 4,
    IEEE80211_REASON_MAX_OFFCHAN_RETRIES = 5,
    IEEE80211_REASON_PREEMPTED = 6,
    IEEE80211_REASON_RUN_FAILED = 7,
    IEEE80211_REASON_INTERNAL_STOP = 8,
    IEEE80211_REASON_COUNT = 9,
};

// ieee80211_scan_stop: flags and mode.
constexpr ULONG IEEE80211_SCAN_STOP_PREEMPT = 1;
constexpr ULONG IEEE80211_SCAN_STOP_WAIT = 0x1;
constexpr ULONG IEEE80211_SCAN_STOP_SYNC = 0x2;

struct ieee80211_scan_ssid {
    ULONG len;
    UCHAR ssid[IEEE80211_SCAN_SSID_LEN];
};

struct ieee80211_scan_requestor {
    USHORT id;      // 0 free, else slot | 0x8000
    char name[IEEE80211_SCAN_REQUESTOR_NAME];
};

struct ieee80211_scan_preemption_data {
    ULONG preempted;       // 1 once saved
    USHORT nreqchans;
    USHORT nchans;
    USHORT nallchans;
    USHORT next;           // the channel being scanned when preempted
};

typedef int (*ieee80211_scan_termination_check)(PVOID arg);

struct ieee80211_scan_params {
    ULONG type;
    LONG min_dwell_time_active;
    LONG max_dwell_time_active;
    LONG min_dwell_time_passive;
    LONG max_dwell_time_passive;
    LONG min_rest_time;
    LONG max_rest_time;
    LONG max_offchannel_time;
    LONG repeat_probe_time;
    LONG idle_time;
    LONG max_scan_time;
    LONG probe_delay;
    LONG offchan_retry_delay;
    LONG min_beacon_count;
    LONG max_offchan_retries;
    LONG beacon_timeout;
    ULONG flags;
    ULONG num_channels;      // 0..255; 0 the full list
    ULONG multiple_ports;
    ULONG restricted_scan;
    const ULONG *chan_list;  // IEEE numbers (< 1000) or MHz
    ULONG num_ssid;
    ieee80211_scan_ssid ssid_list[IEEE80211_SCAN_MAX_SSID];
    ULONG num_bssid;
    UCHAR bssid_list[IEEE80211_SCAN_MAX_BSSID][6];
    ULONG ie_len;
    const UCHAR *ie_data;
    ieee80211_scan_termination_check check_termination_function;
    PVOID check_termination_context;
    ULONG internal_scan_mode;
    USHORT fixed_chan_count;
};

struct ieee80211_scan_event {
    ULONG type;
    ULONG reason;
    ieee80211_channel *chan;
    USHORT requestor;
    ULONG scan_id;
};

struct ieee80211_scan_run_info {
    USHORT requestor;
    ULONG priority;
    ULONG scan_id;
    ULONGLONG request_timestamp;   // when the request was queued
    ULONGLONG scan_timestamp;      // second stamp: the real start time of this run
    const ieee80211_scan_params *params;
    ieee80211_scan_preemption_data preemption_data;
};

struct ieee80211_scan_info {
    ULONG type;
    USHORT requestor;
    ULONG scan_id;
    ULONG priority;
    ULONG state;               // 0 queued, 1 running, 2 preempted, 3 not running
    ULONG min_dwell_time_active;
    ULONG max_dwell_time_active;
    ULONG min_dwell_time_passive;
    ULONG max_dwell_time_passive;
    ULONG min_rest_time;
    ULONG max_rest_time;
    ULONG max_offchannel_time;
    ULONG repeat_probe_time;
    ULONG min_beacon_count;
    ULONG flags;
    ULONGLONG scan_start_time;
    ULONG scanned_channels;    // next channel index
    ULONG default_channel_list_length;
    ULONG channel_list_length;
    ULONG bits;                // 0x1 running, 0x2 cancelled, 0x4 preempted, 0x8 restricted
};
constexpr ULONG IEEE80211_SCAN_INFO_RUNNING = 0x1;
constexpr ULONG IEEE80211_SCAN_INFO_CANCELLED = 0x2;
constexpr ULONG IEEE80211_SCAN_INFO_PREEMPTED = 0x4;
constexpr ULONG IEEE80211_SCAN_INFO_RESTRICTED = 0x8;
constexpr ULONG IEEE80211_SCAN_INFO_STATE_QUEUED = 0;
constexpr ULONG IEEE80211_SCAN_INFO_STATE_RUNNING = 1;
constexpr ULONG IEEE80211_SCAN_INFO_STATE_PREEMPTED = 2;
constexpr ULONG IEEE80211_SCAN_INFO_STATE_NOT_RUNNING = 3;

typedef BOOLEAN (*ieee80211_scan_vap_active_fn)(ieee80211vap *vap);
typedef BOOLEAN (*ieee80211_scan_ic_test_fn)(ieee80211com *ic);

struct ieee80211_scan_scheduler;
struct ieee80211_scan_delivery;

// A thread waiting for the scanner to announce a change: its own event,
// which only it clears, linked on one of the scanner's lists under ss_lock.
// Every announcement sets each waiter's event, so a wake meant for one
// waiter cannot be cleared away by another.
struct ieee80211_scan_waiter {
    KEVENT event;
    ieee80211_scan_waiter *next;
};

struct ieee80211_scanner {
    ULONG ss_flags;                     // IEEE80211_SCANNER_*
    ieee80211com *ss_ic;
    ieee80211vap *ss_vap;               // null when idle
    PVOID ss_osdev;
    ieee80211_resmgr *ss_resmgr;
    ieee80211_scan_scheduler *ss_scheduler;
    qfw_os_spinlock ss_lock;
    ULONG ss_run_counter;
    ieee80211_hsm_t *ss_hsm;
    os_timer_t ss_timer;                // delivers ss_pending_event
    os_timer_t ss_maxscan_timer;
    ULONG ss_pending_event;
    ULONG ss_type;
    USHORT ss_flags16;                  // the scan's parameter flags (low 16 bits)
    USHORT ss_requestor;
    ULONG ss_scan_id;
    ULONG ss_priority;
    ULONGLONG ss_scan_start_time;
    ULONGLONG ss_last_full_scan_time;
    ULONGLONG ss_last_scan_time;
    USHORT ss_offchan_retries;
    USHORT ss_max_offchan_retries;
    USHORT ss_nhandlers;
    ieee80211_scan_event_handler ss_event_handlers[IEEE80211_SCAN_MAX_HANDLERS];
    PVOID ss_event_handler_args[IEEE80211_SCAN_MAX_HANDLERS];
    UCHAR ss_nssid;
    ieee80211_scan_ssid ss_ssid[IEEE80211_SCAN_MAX_SSID];
    UCHAR ss_nbssid;
    UCHAR ss_bssid[IEEE80211_SCAN_MAX_BSSID][6];
    ULONG ss_ielen;
    UCHAR *ss_iedata;
    ULONG ss_internal_scan_mode;
    USHORT ss_nreqchans;
    ULONG ss_reqchans[IEEE80211_SCAN_MAX_CHANNELS];
    USHORT ss_nchans;
    ieee80211_channel *ss_chans[IEEE80211_SCAN_MAX_CHANNELS];
    USHORT ss_nallchans;
    ieee80211_channel *ss_all_chans[IEEE80211_SCAN_MAX_CHANNELS];
    USHORT ss_fixed_chan_count;
    USHORT ss_next;
    USHORT ss_last;
    ULONG ss_cur_min_dwell;
    ULONG ss_cur_max_dwell;
    ULONG ss_min_dwell_active;
    ULONG ss_max_dwell_active;
    ULONG ss_min_dwell_passive;
    ULONG ss_max_dwell_passive;
    ULONG ss_min_rest_time;
    ULONG ss_max_rest_time;
    ULONG ss_probe_delay;
    ULONG ss_repeat_probe_time;
    ULONG ss_offchan_retry_delay;
    ULONG ss_idle_time;
    ULONG ss_exit_criteria_intval;
    ULONG ss_max_scan_time;
    ULONG ss_min_beacon_count;
    ULONG ss_beacon_count;
    ULONG ss_beacon_timeout;
    ULONG ss_max_offchannel_time;
    ULONGLONG ss_offchannel_time;
    ULONG ss_state_flags;               // IEEE80211_SCAN_STATE_*
    volatile LONG wait_for_beacon;
    volatile LONG ss_beacon_event_posted;
    ULONGLONG ss_enter_channel_time;
    ieee80211_scan_requestor ss_requestors[IEEE80211_SCAN_MAX_REQUESTORS];
    ieee80211_scan_termination_check ss_check_termination_function;
    PVOID ss_check_termination_context;
    ULONG ss_termination_reason;
    ieee80211_scan_preemption_data ss_preemption_data;
    ieee80211_scan_vap_active_fn ss_vap_active;
    ieee80211_scan_ic_test_fn ss_hw_queues_empty;
    ieee80211_scan_ic_test_fn ss_sw_queues_empty;
    // Woken whenever the machine has delivered events or come to rest, and
    // when it has handled a flush: the quiesces waiting.
    ieee80211_scan_waiter *ss_quiesce_waiters;
    // The handler deliveries under way, linked under ss_lock; each names the
    // pair it is calling. An unregistration waits, woken at the end of each
    // call, until no other thread calls its pair: its caller frees the
    // argument next.
    ieee80211_scan_delivery *ss_deliveries;
    ieee80211_scan_waiter *ss_call_waiters;
    volatile LONG ss_flush_posted;
    volatile LONG ss_flush_done;
    // Stop requests (bit 0 cancel, bit 1 preempt) posted and not yet taken
    // by the machine, with the run each was posted in, under ss_lock: a
    // caller that repeats its stop while the machine is busy must not fill
    // its queue, or the events that end the scan are lost.
    ULONG ss_stop_queued;
    ULONG ss_stop_run[2];
};

// The scanner's flags are read by the resource manager's notifications and the
// scan entry points on other threads than the scanner's machine: word-atomic.
inline ULONG ieee80211_scanner_flags(const ieee80211_scanner *ss) { return __atomic_load_n(&ss->ss_flags, __ATOMIC_ACQUIRE); }
inline void ieee80211_scanner_flags_store(ieee80211_scanner *ss, ULONG v) { __atomic_store_n(&ss->ss_flags, v, __ATOMIC_RELEASE); }
inline void ieee80211_scanner_flags_or(ieee80211_scanner *ss, ULONG bits) { __atomic_fetch_or(&ss->ss_flags, bits, __ATOMIC_ACQ_REL); }
inline void ieee80211_scanner_flags_clear(ieee80211_scanner *ss, ULONG bits) { __atomic_fetch_and(&ss->ss_flags, ~bits, __ATOMIC_ACQ_REL); }
// The state flags are changed by the scanner's machine and by scan_run on
// the caller's thread, and read by quiesce and the status queries: word-atomic.
inline ULONG ieee80211_scan_state(const ieee80211_scanner *ss) { return __atomic_load_n(&ss->ss_state_flags, __ATOMIC_ACQUIRE); }
inline void ieee80211_scan_state_or(ieee80211_scanner *ss, ULONG bits) { __atomic_fetch_or(&ss->ss_state_flags, bits, __ATOMIC_ACQ_REL); }
inline void ieee80211_scan_state_clear(ieee80211_scanner *ss, ULONG bits) { __atomic_fetch_and(&ss->ss_state_flags, ~bits, __ATOMIC_ACQ_REL); }

// ---- Device level -------------------------------------------------------------------------------
int ieee80211_scan_attach(ieee80211_scanner **slot, ieee80211com *ic, PVOID osdev,
                          ieee80211_scan_vap_active_fn vapActive, ieee80211_scan_ic_test_fn hwQueuesEmpty,
                          ieee80211_scan_ic_test_fn swQueuesEmpty);
int ieee80211_scan_attach_complete(ieee80211_scanner *ss);
int ieee80211_scan_detach_prepare(ieee80211_scanner *ss);
int ieee80211_scan_detach(ieee80211_scanner **slot);
// Ends every scan of vap (every scan when null): queued requests are
// answered, a running scan is cancelled, and it returns once the scanner
// neither runs a scan of vap nor holds an event naming it. Must not be
// called from the scanner's own context or an event handler of it.
int ieee80211_scan_quiesce(ieee80211_scanner *ss, ieee80211vap *vap);
// Wakes every quiesce waiting; called (ss_lock not held) after each change
// a quiesce looks at.
void ieee80211_scan_wake_quiesce(ieee80211_scanner *ss);
// Whether the scanner is running (not merely answering) a scan of vap.
BOOLEAN ieee80211_scan_runs_for_vap(ieee80211_scanner *ss, ieee80211vap *vap);
void ieee80211_scan_update_channel_list(ieee80211_scanner *ss);
// The device's channel a frame heard on freq MHz was received on: the
// current channel when it is on that frequency (or freq is 0), else the
// variant of that frequency the scanner tunes to.
ieee80211_channel *ieee80211_scan_channel_of_freq(ieee80211com *ic, ULONG freq);
// Builds ss_chans from the requested channels and the scan flags; the
// number of channels. Called with the scanner lock held.
int scanner_build_channel_list(ieee80211_scanner *ss, ieee80211vap *vap, ULONG *flags);
int ieee80211_scan_run(ieee80211_scanner *ss, ieee80211vap *vap, ieee80211_scan_run_info *info);
int ieee80211_scan_stop(ieee80211_scanner *ss, USHORT requestor, ULONG scanId, ULONG flags, ULONG mode);
int ieee80211_scan_get_requestor_id(ieee80211_scanner *ss, const char *name, USHORT *id);
void ieee80211_scan_clear_requestor_id(ieee80211_scanner *ss, USHORT id);
const char *ieee80211_scan_get_requestor_name(ieee80211_scanner *ss, USHORT id);
int ieee80211_scan_register_event_handler(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg);
int ieee80211_scan_unregister_event_handler(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg);
int ieee80211_scan_external_event(ieee80211_scanner *ss, ieee80211vap *vap, ULONG type, ULONG reason, ULONG scanId,
                                  USHORT requestor);
void scanner_post_event(ieee80211_scanner *ss, ieee80211vap *vap, ULONG type, ULONG reason, ULONG scanId,
                        USHORT requestor, ieee80211_channel *chan);
int ieee80211_scan_set_priority(ieee80211_scanner *ss, USHORT requestor, ULONG scanId, ULONG priority);
int ieee80211_scan_set_forced_flag(ieee80211_scanner *ss, USHORT requestor, ULONG scanId, BOOLEAN forced);
BOOLEAN ieee80211_scan_in_home_channel(ieee80211_scanner *ss);
ULONG ieee80211_scan_channel_list_count(ieee80211_scanner *ss);
ULONGLONG ieee80211_scan_get_last_full_scan_time(ieee80211_scanner *ss);
ULONGLONG ieee80211_scan_get_last_scan_time(ieee80211_scanner *ss);
ULONGLONG ieee80211_scan_get_scan_start_time(ieee80211_scanner *ss);
int ieee80211_scan_get_current_scan_info(ieee80211_scanner *ss, ieee80211_scan_info *info);
// 1 when the device has, besides this vap, an ad hoc, station, AP or AMP vap.
ULONG ieee80211_scan_has_other_vaps(ieee80211vap *vap);
const char *ieee80211_scan_event_name(ULONG type);
const char *ieee80211_scan_reason_name(ULONG reason);

// ---- Vap level ----------------------------------------------------------------------------------
int wlan_scan_start(ieee80211vap *vap, const ieee80211_scan_params *params, USHORT requestor, ULONG priority,
                    ULONG *scanId);
int wlan_scan_cancel(ieee80211vap *vap, USHORT requestor, ULONG selector, ULONG mode);
void wlan_set_default_scan_parameters(ieee80211vap *vap, ieee80211_scan_params *params, int infra, BOOLEAN active,
                                      BOOLEAN forced, BOOLEAN connected, BOOLEAN flag100, ULONG nssid,
                                      const ieee80211_scan_ssid *ssids, int adhocValue);
int wlan_scan_register_event_handler(ieee80211vap *vap, ieee80211_scan_event_handler fn, PVOID arg);
int wlan_scan_unregister_event_handler(ieee80211vap *vap, ieee80211_scan_event_handler fn, PVOID arg);
int wlan_scan_get_requestor_id(ieee80211vap *vap, const char *name, USHORT *id);
void wlan_scan_clear_requestor_id(ieee80211vap *vap, USHORT id);
int wlan_scan_set_priority(ieee80211vap *vap, USHORT requestor, ULONG selector, ULONG priority);
int wlan_scan_set_forced_flag(ieee80211vap *vap, USHORT requestor, ULONG selector, BOOLEAN forced);
int wlan_scan_in_progress(ieee80211vap *vap);
BOOLEAN wlan_scan_in_home_channel(ieee80211vap *vap);
ULONG wlan_scan_channel_list_count(ieee80211vap *vap);
void wlan_scan_update_channel_list(ieee80211vap *vap);
ULONGLONG wlan_get_last_full_scan_time(ieee80211vap *vap);
ULONGLONG wlan_get_last_scan_time(ieee80211vap *vap);
ULONGLONG wlan_get_scan_start_time(ieee80211vap *vap);
int wlan_scan_get_current_scan_info(ieee80211vap *vap, ieee80211_scan_info *info);
int wlan_scan_get_request_info(ieee80211vap *vap, ULONG selector, ieee80211_scan_info *info);
int wlan_disable_scan_scheduler(ieee80211com *ic, USHORT requestor, ULONG durationMs);
int wlan_enable_scan_scheduler(ieee80211com *ic, USHORT requestor);

// Kept for the port: cancel every scan of the requestor.
constexpr ULONG WLAN_SCAN_CANCEL_ALL = 0x1000000;

// Scan tables are per vap: the device level keeps none.
int ieee80211_scan_table_devattach(ieee80211com *ic, PVOID *table, PVOID osdev);
int ieee80211_scan_table_devdetach(PVOID *table);

// Frees the block the pointer holds and clears it: 0, or 0x3FFEFFE3
// when there is none.
int ieee80211_aplist_config_detach(PVOID *config);
