// The network list offload: the operating system's preferred networks, the
// offload channel order of the port's scans, the status change when a
// listed network is heard, the scan at system resume and its outcome, and
// the offload's own periodic scans.
#pragma once
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/port_main.h"
#include "umac/scan/ieee80211_scan.h"

struct ieee80211_scan_entry;

constexpr ULONG STA_NLO_MAX_ENTRIES = 128;
constexpr ULONG STA_NLO_ENTRY_SIZE = 76;
constexpr ULONG STA_NLO_LIST_HEAD = 24;
constexpr ULONG STA_NLO_MAX_CHANNELS = 255;
constexpr ULONG STA_NLO_FLAG_IGNORE_HEARD = 0x2;
constexpr ULONG STA_NLO_FLAG_RESUME_SCAN = 0x4;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_OFFLOAD_NETWORK_STATUS_CHANGED = 0x40030023;
// The port's named events (port framework order).
constexpr ULONG STA_NLO_EVENT_FOUND = 0;
constexpr ULONG STA_NLO_EVENT_RETRYING = 1;
constexpr ULONG STA_NLO_EVENT_CONNECTED = 2;
constexpr ULONG STA_NLO_EVENT_NOT_FOUND = 3;

// The offload block of the station port; under the connection lock unless
// said otherwise. nloIndicationAllowed is the port's own byte (Sta_main.h).
struct STA_NLO_BLOCK {
    UCHAR nloActive;
    UCHAR nloResumeScan;
    UCHAR nloScanOutstanding;
    UCHAR nloResumePending;
    UCHAR nloWoke;
    UCHAR nloTimerReady;
    os_timer_t nloTimer;
    UCHAR *profileTemplate;
    ULONG profileTemplateLength;
    ULONG nloChannels[STA_NLO_MAX_CHANNELS];
    ULONG nloChannelCount;
    UCHAR nloExclusive; // the offload scan holds the adapter's exclusive operation
    ieee80211_scan_params nloScanParams;
    USHORT nloRequestorId;
    ULONG nloScanId;
    ULONG nloFlags;
    ULONG nloEntryCount;
    UCHAR nloEntries[STA_NLO_MAX_ENTRIES][STA_NLO_ENTRY_SIZE];
    UCHAR nloFound[STA_NLO_MAX_ENTRIES];
    UCHAR nloChannelSeen[STA_NLO_MAX_CHANNELS];
    ULONG nloFastPeriod;
    ULONG nloSlowPeriod;
    ULONG nloIteration;
    ULONG nloFastIterations;
};

NDIS_STATUS StaCreateProfileContext(MP_PORT *port);
void StaFreeProfileContext(MP_PORT *port);
// OID_DOT11_OFFLOAD_NETWORK_LIST: the DOT11_OFFLOAD_NETWORK_LIST_INFO the
// OID layer checked against its buffer.
NDIS_STATUS Sta11SetOffloadNetworkList(MP_PORT *port, PVOID list);
NDIS_STATUS StaNloBuildChannelList(MP_PORT *port, ieee80211_scan_params *params, const UCHAR *list);
// Misc slot 9: after every scan-table update.
void StaNloScanEntryUpdated(MP_PORT *port, ieee80211_scan_entry *entry, BOOLEAN isNew);
int StaNloScanTerminationCheck(PVOID port);
UCHAR StaNloResumeScanArmed(MP_PORT *port);
BOOLEAN StaNloArmedForResume(MP_PORT *port);
UCHAR StaIsNloScanInProgress(MP_PORT *port);
void StaNloTimer(PVOID reserved1, PVOID port, PVOID reserved2, PVOID reserved3);
NDIS_STATUS StaStartNloScan(MP_PORT *port, ULONG priority);
// A scan event of the offload's requestor.
BOOLEAN StaIsNloScan(MP_PORT *port, USHORT requestor);
void StaNloScanStarted(MP_PORT *port);
void StaNloScanCompleted(MP_PORT *port);
void StaNloScanPreempted(MP_PORT *port);
// The end of the port's scan while the resume is armed: records the found
// network and sets the found or nothing-found event.
void StaNloResumeScanDone(MP_PORT *port);
// Applied to every scan of the port while a list is set.
void StaNloApplyScanParams(MP_PORT *port, ieee80211_scan_params *params);
// Stopping: offload scanning marked stopped and its timer cancelled.
void StaNloStop(MP_PORT *port);
NDIS_STATUS StaNloSignalFound(MP_PORT *port);
NDIS_STATUS StaNloSignalNotFound(MP_PORT *port);
void StaNloSignalConnected(MP_PORT *port);
void StaNloSignalRetrying(MP_PORT *port);
