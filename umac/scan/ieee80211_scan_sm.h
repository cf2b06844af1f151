// The scanner's "scan" machine: carries one scan across its channel list,
// leaving and rejoining the home channel through the resource manager.
#pragma once
#include "os/win_nwf/include/ieee80211_sm.h"
#include "umac/scan/ieee80211_scan.h"

// Created by ieee80211_scan_sm_create (0, or 0x3FFFFF66 with ss_hsm left
// null) and deleted by ieee80211_scan_sm_delete; the timer, resource
// manager and vap handlers are declared with the scanner.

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

constexpr UCHAR SCANNER_SM_QUEUE_COUNT = 16;
constexpr USHORT SCANNER_SM_QUEUE_MESG_SIZE = 20;
constexpr ULONG SCANNER_TERMINATING_TIMEOUT_MS = 1500;
constexpr ULONG SCANNER_MODULE_CODE = 77;

// Replaces any pending timed event and re-arms the event timer.
void ieee80211_schedule_timed_event(ieee80211_scanner *ss, ULONG delayMs, USHORT event);

// Receive hook for every beacon or probe response that updated the scan
// table; fromOwnBss non-zero when its BSSID is the vap's. Returns 0.
int ieee80211_scan_beacon_received(ieee80211_scanner *ss, int fromOwnBss);

// True while the calling thread is running one of the machine's routines:
// a stop that waits must not be made from there.
BOOLEAN ieee80211_scan_sm_in_own_context(ieee80211_scanner *ss);

// Whether the radio rests on the BSS channel (the scanner is home).
BOOLEAN ieee80211_scan_on_bss_channel(ieee80211com *ic);

// Posts an event to the machine; non-zero when it was lost (queue full),
// so that a lost SCAN_REQUEST/RESTART_REQUEST can be undone by its poster.
NTSTATUS ieee80211_scan_sm_post(ieee80211_scanner *ss, USHORT event, USHORT len, const void *data);
