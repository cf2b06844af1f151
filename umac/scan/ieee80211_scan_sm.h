// The scanner's "scan" machine: carries one scan across its channel list,
// leaving and rejoining the home channel through the resource manager.
#pragma once
#include "os/win_nwf/include/ieee80211_sm.h"
#include "umac/ieee80211_vap.h"

struct ieee80211_scanner;
struct ieee80211_scan_preemption_data;
struct ieee80211_resmgr;
struct ieee80211_resmgr_notification;

enum : UCHAR {
    SCANNER_STATE_IDLE = 0,
    SCANNER_STATE_SUSPENDING_TRAFFIC = 1,
    SCANNER_STATE_FOREIGN_CHANNEL = 2,
    SCANNER_STATE_RESUMING_TRAFFIC = 3,
    SCANNER_STATE_BSS_CHANNEL = 4,
    SCANNER_STATE_RADIO_MEASUREMENT = 5,
    SCANNER_STATE_REPEATER_CHANNEL = 6,
    SCANNER_STATE_TERMINATING = 7,
    SCANNER_STATE_COUNT = 8,
};

enum : USHORT {
    SCANNER_EVENT_NONE = 0,
    SCANNER_EVENT_PROBEDELAY_EXPIRE = 1,
    SCANNER_EVENT_MINDWELL_EXPIRE = 2,
    SCANNER_EVENT_MAXDWELL_EXPIRE = 3,
    SCANNER_EVENT_RESTTIME_EXPIRE = 4,
    SCANNER_EVENT_EXIT_CRITERIA_EXPIRE = 5,
    SCANNER_EVENT_FAKESLEEP_ENTERED = 6,
    SCANNER_EVENT_FAKESLEEP_FAILED = 7,
    SCANNER_EVENT_RECEIVED_BEACON = 8,
    SCANNER_EVENT_SCAN_REQUEST = 9,
    SCANNER_EVENT_CANCEL_REQUEST = 10,
    SCANNER_EVENT_RESTART_REQUEST = 11,
    SCANNER_EVENT_MAXSCANTIME_EXPIRE = 12,
    SCANNER_EVENT_FAKESLEEP_EXPIRE = 13,
    SCANNER_EVENT_RADIO_MEASUREMENT_EXPIRE = 14,
    SCANNER_EVENT_PROBE_REQUEST_TIMER = 15,
    SCANNER_EVENT_BSSCHAN_SWITCH_COMPLETE = 16,
    SCANNER_EVENT_OFFCHAN_SWITCH_COMPLETE = 17,
    SCANNER_EVENT_OFFCHAN_SWITCH_FAILED = 18,
    SCANNER_EVENT_OFFCHAN_SWITCH_ABORTED = 19,
    SCANNER_EVENT_OFFCHAN_RETRY_EXPIRE = 20,
    SCANNER_EVENT_CHAN_SWITCH_COMPLETE = 21,
    SCANNER_EVENT_SCHEDULE_BSS_COMPLETE = 22,
    SCANNER_EVENT_TERMINATING_TIMEOUT = 23,
    SCANNER_EVENT_EXTERNAL_EVENT = 24,
    SCANNER_EVENT_PREEMPT_REQUEST = 25,
    SCANNER_EVENT_FATAL_ERROR = 26,
    SCANNER_EVENT_FLUSH = 27,
    SCANNER_EVENT_NAME_COUNT = 28,
};

constexpr UCHAR SCANNER_SM_QUEUE_COUNT = 16;
constexpr USHORT SCANNER_SM_QUEUE_MESG_SIZE = 20;
constexpr ULONG SCANNER_TERMINATING_TIMEOUT_MS = 1500;
constexpr ULONG SCANNER_EXIT_CRITERIA_INTERVAL_MS = 50;
constexpr ULONG SCANNER_MODULE_CODE = 77;

// What CANCEL_REQUEST, PREEMPT_REQUEST and MAXSCANTIME_EXPIRE may carry
// (16 bytes): mode bit 1 asks for a synchronous stop.
// Packed so that it fits a queue message on 64-bit hosts as well.
#pragma pack(push, 4)
struct scanner_stop_event_data {
    ieee80211vap *vap;
    ULONG scan_id;
    USHORT requestor;
    USHORT pad;
    ULONG mode;
};
#pragma pack(pop)

// What EXTERNAL_EVENT carries: the event to deliver to the handlers.
struct scanner_external_event_data {
    ieee80211vap *vap;
    ULONG scan_id;
    USHORT requestor;
    UCHAR type;
    UCHAR reason;
};

static_assert(sizeof(scanner_stop_event_data) <= SCANNER_SM_QUEUE_MESG_SIZE, "a stop must fit a queue message");
static_assert(sizeof(scanner_external_event_data) <= SCANNER_SM_QUEUE_MESG_SIZE, "an event must fit a queue message");

// Creates the "scan" machine on the scanner (initial state IDLE); null
// when it cannot be had. ieee80211_scan_sm_delete takes a null machine.
ieee80211_hsm_t *ieee80211_scan_sm_create(ieee80211_scanner *ss);
void ieee80211_scan_sm_delete(ieee80211_hsm_t *hsm);

// Timer routines, given to the scanner's two timers with the scanner as
// argument: the event timer posts the pending timed event, the other
// MAXSCANTIME_EXPIRE.
// (os_timer_func_t shape: called as (0, scanner, 0, 0).)
void scanner_timer_handler(PVOID reserved1, PVOID arg, PVOID reserved2, PVOID reserved3);
void scanner_maxscantime_timer_handler(PVOID reserved1, PVOID arg, PVOID reserved2, PVOID reserved3);

// Replaces any pending timed event and re-arms the event timer.
void ieee80211_schedule_timed_event(ieee80211_scanner *ss, ULONG delayMs, USHORT event);

// Registered with the resource manager; maps its answers to events while a
// scan is in progress.
void ieee80211_scan_handle_resmgr_events(ieee80211_resmgr *rm, const ieee80211_resmgr_notification *n,
                                         PVOID arg);

// Receive hook for every beacon or probe response that updated the scan
// table; fromOwnBss non-zero when its BSSID is the vap's. Returns 0.
int ieee80211_scan_beacon_received(ieee80211_scanner *ss, int fromOwnBss);

// Registered with the scan's vap while a scan runs: leaving RUN or going
// back to INIT loses the connection.
void scanner_vap_event_handler(ieee80211vap *vap, const ieee80211_vap_event *event, PVOID arg);
// Called by the machine as it takes a cancel or preempt request.
void scanner_stop_taken(ieee80211_scanner *ss, USHORT event);
void ieee80211_scan_connection_lost(ieee80211_scanner *ss);

// Copies the saved preemption data for the scheduler; returns 0.
int ieee80211_scan_get_preemption_data(ieee80211_scanner *ss, USHORT requestor, ULONG scanId,
                                       ieee80211_scan_preemption_data *out);

// True while the calling thread is running one of the machine's routines:
// a stop that waits must not be made from there.
BOOLEAN ieee80211_scan_sm_in_own_context(ieee80211_scanner *ss);

// Whether the radio rests on the BSS channel (the scanner is home).
BOOLEAN ieee80211_scan_on_bss_channel(ieee80211com *ic);

// Posts an event to the machine; non-zero when it was lost (queue full),
// so that a lost SCAN_REQUEST/RESTART_REQUEST can be undone by its poster.
NTSTATUS ieee80211_scan_sm_post(ieee80211_scanner *ss, USHORT event, USHORT len, const void *data);
