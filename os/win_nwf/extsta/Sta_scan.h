// The station port's scan front end (OS scan requests, scan events and
// completion) and its periodic scan-and-roam check.
#pragma once
#include <atomic>
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/Mp_OidSet.h"

struct ieee80211_scan_entry;
struct ieee80211com;
struct ieee80211vap;
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
struct ieee80211_scan_event;
struct ieee80211_scan_params;

// scanFlags bits.
constexpr ULONG STA_SCAN_OS_SERVED = 0x1;        // an OS scan request is being served
constexpr ULONG STA_SCAN_OS_HANDED = 0x2;        // the OS scan was handed to the scanner
constexpr ULONG STA_SCAN_STARTED = 0x4;          // the port's scan has started
constexpr ULONG STA_SCAN_PREEMPTED = 0x8;        // the port's scan was preempted
constexpr ULONG STA_SCAN_CHECK_WANTED = 0x10;    // a scan of the check is wanted or running
constexpr ULONG STA_SCAN_CHECK_STARTED = 0x20;   // the check started the running scan
constexpr ULONG STA_SCAN_TIMER_ARMED = 0x40;     // the check's timer is armed
constexpr ULONG STA_SCAN_QUICK_RECHECK = 0x80;   // a quick re-check was asked for
constexpr ULONG STA_SCAN_CHECK_STOPPED = 0x100;  // the check is stopped
constexpr ULONG STA_SCAN_CHECK_DUE = 0x400;      // the check may run at its next tick
constexpr ULONG STA_SCAN_NLO_RUNNING = 0x800;    // an offload scan is running
constexpr ULONG STA_SCAN_NLO_STOPPED = 0x1000;   // offload scanning is stopped

// StaCancelScansAndWait selectors.
constexpr ULONG STA_CANCEL_PORT_SCAN = 0x1;
constexpr ULONG STA_CANCEL_OS_SCAN = 0x2;
constexpr ULONG STA_CANCEL_NLO_SCAN = 0x4;
constexpr ULONG STA_CANCEL_WAIT_STEP_MS = 4;
constexpr ULONG STA_CANCEL_WAIT_LIMIT_MS = 5000;

constexpr ULONG STA_SCAN_TEMPLATE_SIZE = 448;
constexpr ULONG STA_SCAN_CHECK_PERIOD_MS = 2000;
constexpr ULONG STA_PMKID_MAX = 3;
constexpr ULONG STA_RSSI_NO_VALUE = 295;
constexpr ULONG STA_ROAM_LEVELS = 5;
constexpr ULONG STA_ROAM_ENTRIES = 7;
constexpr ULONG STA_ROAM_LEVEL_CUSTOM = 6;

constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = static_cast<NDIS_STATUS>(0xC0010028u);
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST = 0x4003000A;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_LINK_QUALITY = 0x4003000C;

// One entry of the roam threshold table.
struct STA_ROAM_THRESHOLD {
    LONG RssiThreshold;  // dB above the noise floor
    ULONG Rate;          // kb/s
    ULONG Flag;          // 1: a roam for this entry is urgent
};

struct STA_PMKID_CANDIDATE {
    UCHAR Bssid[6];
    ULONG Flags;         // 1: the AP allows pre-authentication
};

// The scan block and the scan-and-roam block of the station port; all
// fields under the port's connection lock unless said otherwise.
struct STA_SCAN_BLOCK {
    std::atomic<ULONG> ScanFlags; // the cancel wait and the scan events read it on other threads
    ULONG ScanCheckTicks;
    ULONGLONG LastLinkReportTime;
    ULONGLONG LastFullScanTime;
    ULONGLONG ScanStartTime;
    UCHAR ScanOutstanding;
    ULONG OsScanRequestId;
    UCHAR *ScanTemplate;
    ULONG ScanTemplateLength;
    // The requestor id is the port framework's ScanRequestorId; its ScanId
    // slot gets the low 16 bits of the scan id kept here.
    ULONG ScanId;                  // the scanner's whole id of the port's scan
    UCHAR VendorScanRequested;
    UCHAR LastAdoptedCountry[3];
    UCHAR QuickScanOnRestart;
    ULONGLONG PmkidLastTime;
    ULONG PmkidCount;
    STA_PMKID_CANDIDATE PmkidCandidates[STA_PMKID_MAX];
    // The status the port's last scan ended with, for its SCAN_CONFIRM.
    NDIS_STATUS LastScanStatus;
    // The check.
    os_timer_t ScanRoamTimer;
    UCHAR TimerReady;
    UCHAR RoamRequired;
    ULONG RoamUrgency;
    UCHAR RoamForLinkLoss;
    UCHAR RoamNotAssociated;
    UCHAR DirectedCheckScan;
    ULONG RoamBackoff;
    ULONG ReconnectScanCount;
    ULONG RoamingLevel;
    LONG RssiOffset;
    STA_ROAM_THRESHOLD CustomThresholds[STA_ROAM_ENTRIES];
    ULONG LastLinkQuality;
    // The BSS node's RSSI as the tick found it before its decision.
    LONG LinkRssi;
    // Flags kept by the connection and power code, read by the check.
    UCHAR BeaconLost;
    UCHAR BeaconRssiNotice;
    // Station settings the scan code uses (registry).
    ULONG ScanPeriod;              // s
    ULONG MinScanInterval;         // ms
    UCHAR RoamWhileConnected;
    UCHAR PeriodicScan;
    UCHAR ScanBesideWfd;
    ULONG IdleTime;                // ms, 0: the scanner's own
    ULONG ScanMode;                // 1..4, 0 none
    ULONG ScanModeFlags;
    ULONG ScanModeMaxScanTime;
    ULONG ScanModeMaxOffChannel;
    USHORT ScanModeFixedChannels;
    ULONG AdapterScanMode;         // 0 no OS scans, 1 forced ones only, else all
    UCHAR LinkSpeedReport;         // the vap reports link speed changes
};

// ---- Scan requests and completion -----------------------------------------------------------
NDIS_STATUS StaStartOsScan(MP_PORT *port, ULONG requestId, const UCHAR *request, ULONG length);
void Sta11GetScanRequestor(MP_PORT *port, USHORT *requestor, USHORT **scanIdSlot, ULONG scanKind);
// The scan id a scan event names is the port's when its low 16 bits match.
BOOLEAN StaIsPortScan(MP_PORT *port, ULONG scanId);
NDIS_STATUS StaFillScanParams(MP_PORT *port, ieee80211_scan_params *params, const UCHAR *request, ULONG length,
                              ULONG priority, ULONG isRestrictedOrForced, MP_SCAN_CALLBACK terminationCheck,
                              ULONG scanKind);
void StaTuneScanParams(ieee80211_scan_params *params, BOOLEAN active);
void StaScanEventHandler(ieee80211vap *vap, const ieee80211_scan_event *event, PVOID port);
void StaScanStarted(MP_PORT *port);
void StaScanPreempted(MP_PORT *port);
void StaScanCompleted(MP_PORT *port, ULONG reason);
BOOLEAN StaScanAllowedWithOtherPorts(MP_PORT *port, ULONG priority);
void StaSendCoexistenceReport(MP_PORT *port);
void StaIndicatePmkidCandidates(MP_PORT *port);
ULONG StaAdoptCountryFromScan(MP_PORT *port);
UCHAR Sta11DesiredSSIDReceived(PVOID port);
// stopCheck also stops the scan-and-roam check. 0.
NDIS_STATUS Sta11StopScanning(MP_PORT *port, ULONG ignored, BOOLEAN stopCheck);
// which: STA_CANCEL_*. Returns 0, or STATUS_TIMEOUT when a selected scan
// still ran when the 5 s cap was reached.
NDIS_STATUS StaCancelScansAndWait(MP_PORT *port, ULONG which);
NDIS_STATUS StaCreateScanContext(MP_PORT *port);
void StaFreeScanContext(MP_PORT *port);

// The 20/40 coexistence walk over the scan table (also used by the
// connection machine of the client roles).
constexpr ULONG STA_COEX_MAX_CHANNELS = 16;
struct StaCoexistenceScanRecord {
    ieee80211com *device;
    ULONG ageLimit;                    // ms; older entries are skipped
    ULONG intolerantCount;             // HT entries with the 40 MHz intolerant bit
    ULONG channelCount;
    UCHAR channels[STA_COEX_MAX_CHANNELS]; // distinct 2.4 GHz channels of non-HT entries
};
int StaCoexistenceScanCallback(PVOID arg, ieee80211_scan_entry *se);

// ---- The periodic scan-and-roam check ---------------------------------------------------------
void StaStartScanRoamCheck(MP_PORT *port, UCHAR quick);
// Lock held by the caller.
void StaKickScanRoamCheck(MP_PORT *port);
void StaKickScanRoamCheckLocked(MP_PORT *port);
void StaScanRoamTimer(PVOID reserved1, PVOID port, PVOID reserved2, PVOID reserved3);
UCHAR StaScanRoamRequired(MP_PORT *port);
void StaRefreshRoamReasons(MP_PORT *port);
const STA_ROAM_THRESHOLD *StaGetRoamThresholdEntry(MP_PORT *port);
void StaSetCustomRoamThresholds(MP_PORT *port, const ULONG values[6]);
UCHAR StaRoamIsUrgent(MP_PORT *port);
// Lock held; released around the connect attempt or roam.
void StaStartRoamOrReconnect(MP_PORT *port);
void StaRoamBackoff(MP_PORT *port, UCHAR grow);
// Lock held; judges the RSSI StaSampleLinkRssi took (lock not held) before.
BOOLEAN StaLinkQualityGood(MP_PORT *port, ULONG *flag);
void StaSampleLinkRssi(MP_PORT *port);
BOOLEAN StaPeriodicScanWanted(MP_PORT *port);
BOOLEAN StaCheckScanAllowed(MP_PORT *port, ULONG priority);
BOOLEAN StaRoamWithoutScan(MP_PORT *port);
void StaUpdateLinkQuality(MP_PORT *port, UCHAR force);
void StaIndicateLinkSpeed(MP_PORT *port);

// The port's connection lock (the scan block is under it).
void StaLockConnection(MP_PORT *port);
void StaUnlockConnection(MP_PORT *port);
