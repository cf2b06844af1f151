// The station's client extensions (CCX): the per-port context, the record
// the companion service and the driver exchange, and every CCX function
// the port and its neighbours call.
#pragma once
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/port_main.h"

struct ieee80211_scan_entry;
struct ieee80211_scan_event;
struct ieee80211vap;
struct MP_SCAN_PARAMS;
struct StaCcxIappPool;
struct StaCcxFrameCapture;

// ---- The record (both directions; little-endian 32-bit words) ---------------------------------------
constexpr ULONG STA_CCX_RECORD_HEADER = 16; // length - 4, signature, code, TLV count
constexpr ULONG STA_CCX_TLV_HEADER = 8;     // type, data length
constexpr UCHAR STA_CCX_SIGNATURE[4] = {0x02, 0x5A, 0x11, 0x00};
constexpr ULONG STA_CCX_OFF_LENGTH = 0;
constexpr ULONG STA_CCX_OFF_SIGNATURE = 4;
constexpr ULONG STA_CCX_OFF_CODE = 8;
constexpr ULONG STA_CCX_OFF_COUNT = 12;

// Indication codes (driver to service) and request codes (service to driver).
enum : ULONG {
    STA_CCX_IND_STATUS = 1,
    STA_CCX_IND_RX = 2,
    STA_CCX_IND_TX_NBL = 3,
    STA_CCX_REQ_OIDS = 4,
    STA_CCX_REQ_PRIVATE_SET = 5,
    STA_CCX_REQ_IAPP = 6,
};
// TLV types.
enum : ULONG {
    STA_CCX_TLV_IAPP = 1,
    STA_CCX_TLV_FRAME = 2,
    STA_CCX_TLV_RM_REPORT = 4,
    STA_CCX_TLV_RX_CONTEXT = 5,
    STA_CCX_TLV_PACKET_STATUS = 6,
    STA_CCX_TLV_QUERY = 7,
    STA_CCX_TLV_SET = 8,
    STA_CCX_TLV_METHOD = 9,
    STA_CCX_TLV_RESET = 10,
};
// Embedded requests: OID, written/read, needed, length, buffer (query and
// set); OID, written, needed, read, input length, output length, buffer
// (method).
constexpr ULONG STA_CCX_EMBEDDED_OID_HEADER = 16;
constexpr ULONG STA_CCX_EMBEDDED_METHOD_HEADER = 24;

// Private OIDs.
enum : NDIS_OID {
    STA_CCX_OID_ASSOC_ELEMENTS = 0xFFF00003,
    STA_CCX_OID_RM_REQUEST = 0xFFF00004,
    STA_CCX_OID_NEIGHBOUR_LIST = 0xFFF00005,
    STA_CCX_OID_NEIGHBOUR_LIST_ROAM = 0xFFF00006,
    STA_CCX_OID_KEEP_ALIVE = 0xFFF00008,
    STA_CCX_OID_STATISTICS = 0xFFF0000A,
    STA_CCX_OID_VERSION = 0xFFF0000B,
    STA_CCX_OID_CAPABILITY = 0xFFF0000D,
    STA_CCX_OID_DEVICE_ID = 0xFFF0000F,
    STA_CCX_OID_CHANNELS = 0xFFF00015,
    STA_CCX_OID_VERSION2 = 0xFFF00016,
    STA_CCX_OID_BSS_TSF = 0xFFF00017,
    STA_CCX_OID_FRAME_REPORTS = 0xFFF00018,
    STA_CCX_OID_DEVICE_TSF = 0xFFF00019,
    STA_CCX_OID_ASSOC_MODE = 0xFFF0001A,
    STA_CCX_OID_LEVEL = 0xFFF0001B,
};
constexpr NDIS_STATUS STA_CCX_MEDIA_SPECIFIC_INDICATION = 0x40010012;

// One TLV of an indication; a null data pointer leaves its bytes zero.
struct STA_CCX_TLV {
    ULONG type;
    ULONG length;
    const void *data;
};

// ---- Radio measurement ----------------------------------------------------------------------------
constexpr ULONG STA_CCX_RM_MAX_ENTRIES = 32;    // measurements of one request; more are refused
constexpr ULONG STA_CCX_FRAME_LIST_MAX = 104;
constexpr ULONG STA_CCX_FRAME_ENTRY_SIZE = 14;  // TA, BSSID, RSSI, count
constexpr ULONG STA_CCX_RM_TIMEOUT_MS = 5000;
constexpr ULONG STA_CCX_RM_MIN_DURATION_TU = 50;
constexpr ULONG STA_CCX_RM_FAILURE_SIZE = 15;
enum : ULONG {
    STA_CCX_RM_CHANNEL_LOAD = 1,
    STA_CCX_RM_NOISE_HISTOGRAM = 2,
    STA_CCX_RM_BEACON = 3,
    STA_CCX_RM_FRAME = 4,
};
enum : ULONG { STA_CCX_RM_FAIL_NO_MEMORY = 1, STA_CCX_RM_FAIL_REFUSED = 2 };

struct STA_CCX_RM_BLOCK {
    NDIS_HANDLE rmWorkItem;
    UCHAR histogramActive;
    UCHAR psHoldCount;
    UCHAR nfLimit;
    UCHAR lastNoiseValid;
    LONG nfBase;
    ULONG lastNoise;
    ULONG activity[4]; // A, B, C busy, D total
    UCHAR activityFlags[2]; // the second is 0 when the noise reading is valid
    ULONG startActivity[4]; // the counters when the measurement started
    ULONG histogram[8];
    ULONG frameListCount;
    UCHAR *frameList; // STA_CCX_FRAME_LIST_MAX entries
    os_timer_t rmTimeoutTimer;
    UCHAR rmTimerReady;
    volatile LONG rmInProgress;
    UCHAR captureBeacons;
    UCHAR captureProbeResponses;
    UCHAR frameListActive;
    UCHAR *rmRequest;
    ULONG rmRequestLength;
    USHORT rmRequestCount;
    USHORT rmDuration;
    const UCHAR *rmEntries[STA_CCX_RM_MAX_ENTRIES];
    UCHAR *rmReport;
    ULONG rmReportLength;
    NDIS_SPIN_LOCK rmLock;
    volatile LONG rmQueued;
    USHORT rmRequestorId;
    ULONG rmScanId;
    // A request whose scan was asked for: the time-out fails it only while
    // its scan has not started, and the start and end events use the
    // request they find here (none after a time-out).
    UCHAR rmScanStarted;
    // The lower MAC receives as during a scan for a beacon measurement.
    UCHAR scanRxActive;
    ieee80211vap *rmVap; // the vap the requestor id and the event handler are on
};

// ---- The context, one per station port --------------------------------------------------------------
struct StaCcxContext {
    UCHAR ccxEnabled;
    StaCcxIappPool *iappPool;
    StaCcxFrameCapture *frameCapture;
    UCHAR assocModeFlag;
    UCHAR frameReportEnabled;

    // Association elements.
    os_timer_t assocWaitTimer;
    UCHAR assocTimerReady;
    volatile LONG assocWaitInFlight;
    ULONG assocElementsLength;
    UCHAR *assocElements;

    STA_CCX_RM_BLOCK rm;

    // Management-frame protection.
    UCHAR ihvCipherActive;
    ULONGLONG robustFrameCounter;
    volatile LONG protectionFailureCount;
    volatile LONG replayCount;
    volatile LONG replayCountCcmp;
    volatile LONG unprotectedCount;
    volatile LONG unprotectedCountCcmp;
    UCHAR firstFragmentHeader[24];
    UCHAR *fragmentInProgress;

    // Roaming.
    UCHAR *neighbourList;
    ULONG neighbourListLength;
    ULONG roamReason;
    UCHAR roamRequestPending;
    NDIS_SPIN_LOCK roamLock;

    // Keep-alive.
    os_timer_t keepAliveTimer;
    UCHAR keepAliveTimerReady;
    UCHAR keepAlivePeriod;

    // Voice-call roaming.
    os_timer_t voiceTimer;
    UCHAR voiceTimerReady;
    LONG voiceTxCount;
    ULONG lastVoiceRx;
    ULONG lastVoiceTx;
    ULONG firstVoiceTx;
    ULONG nullDataPmBit;
    UCHAR voiceRoamFlag;
};

// The port's context, or null (not a station port, or not attached).
StaCcxContext *StaCcxGetContext(MP_PORT *port);
// The extensions' switch, read on the send, receive and event paths while
// another thread may turn it: read and written atomically.
inline bool StaCcxOn(const StaCcxContext *c) { return c && __atomic_load_n(&c->ccxEnabled, __ATOMIC_RELAXED) != 0; }

// ---- Core, record and private OIDs -------------------------------------------------------------------
NDIS_STATUS StaCcxAttach(MP_PORT *port);
void StaCcxDetach(MP_PORT *port);
void StaCcxSetEnabled(MP_PORT *port, UCHAR value);
UCHAR StaCcxIndicate(MP_PORT *port, ULONG code, ULONG count, const STA_CCX_TLV *tlvs);
BOOLEAN StaCcxIsCcxRequest(const void *buffer, ULONG length);
NDIS_STATUS StaCcxOidRequest(MP_PORT *port, PVOID record, ULONG recordLength, ULONG ignored, ULONG *bytesRead,
                             ULONG *bytesWritten, ULONG *bytesNeeded);
NDIS_STATUS StaCcxQueryOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesWritten,
                           ULONG *bytesNeeded);
NDIS_STATUS StaCcxSetOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                         ULONG *bytesNeeded);
void StaCcxMirrorStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG size);
void StaCcxIndicateEvent10(MP_PORT *port);

// ---- Association elements and association start data ------------------------------------------------
constexpr ULONG STA_CCX_ASSOC_WAIT_MS = 100;
constexpr ULONG STA_CCX_ASSOC_RECORD_MIN = 24;
NDIS_STATUS StaCcxAssocInit(MP_PORT *port);
void StaCcxAssocCleanup(MP_PORT *port);
void StaCcxResetAssocState(MP_PORT *port);
UCHAR StaCcxStartAssocWait(MP_PORT *port);
NDIS_STATUS StaCcxSetAssocElements(MP_PORT *port, PVOID record, ULONG length, ULONG *bytesRead,
                                   ULONG *bytesNeeded);
void StaCcxAssocWaitExpired(PVOID reserved1, PVOID port, PVOID reserved2, PVOID reserved3);
// Stops waiting for the elements (the code-5 request path); 1 when a
// pending wait was taken back, whose association is then the caller's to
// go on with (StaCcxContinueAssociation).
UCHAR StaCcxStopAssocWait(MP_PORT *port);
NDIS_STATUS StaCcxContinueAssociation(MP_PORT *port);
NDIS_STATUS StaCcxSetAssocMode(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
UCHAR StaCcxAssocModeFlag(MP_PORT *port);
void StaCcxAppendAssocElements(MP_PORT *port, UCHAR *buffer, ULONG room, USHORT *used);
BOOLEAN StaCcxHasAssocElements(MP_PORT *port);
ULONG StaCcxAssocStartDataSize(ieee80211_scan_entry *entry);
void StaCcxFillAssocStartData(UCHAR *parameters, ieee80211_scan_entry *entry, ULONG size);
void StaCcxBuildTsRateElement(MP_PORT *port, UCHAR tsid, ULONG minPhyRate, UCHAR *out, UCHAR *outLength);

// ---- Radio measurement -----------------------------------------------------------------------------
NDIS_STATUS StaCcxRmInit(MP_PORT *port);
void StaCcxRmCleanup(MP_PORT *port);
NDIS_STATUS StaCcxSetRmRequest(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
// The port's second scan event handler (an ieee80211_scan_event).
void StaCcxRmScanEvent(ieee80211vap *vap, PVOID event, PVOID port);
NDIS_STATUS StaCcxStartRmScan(MP_PORT *port, ULONG ignored1, ULONG ignored2, PVOID request, ULONG length);
// The measurement scan's id is kept whole through the scan parameters'
// full-id slot; *scanIdSlot is null.
void StaCcxGetRmRequestor(MP_PORT *port, USHORT *id, USHORT **scanIdSlot);
NDIS_STATUS StaCcxFillRmScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length,
                                   ULONG priority, ULONG isRestrictedOrForced);
void StaCcxRmTimeout(PVOID reserved1, PVOID port, PVOID reserved2, PVOID reserved3);
void StaCcxNoiseUpdate(MP_PORT *port, BOOLEAN final);
// A data frame of another BSS heard during a frame measurement (the
// receive hook calls it while frameListActive is set).
void StaCcxFrameListAdd(MP_PORT *port, const UCHAR ta[6], const UCHAR bssid[6], CHAR rssi);
void StaCcxPsHold(MP_PORT *port);
void StaCcxPsRelease(MP_PORT *port);
// The load of activity counters C (busy) over D (total), 0..255.
UCHAR StaCcxChannelLoad(ULONG busy, ULONG total);
// Scales eight bins to 0..255 in place, the remainders distributed.
void StaCcxScaleHistogram(ULONG bins[8]);

// ---- What the frame path and roaming provide (their own files) ----------------------------------------
NDIS_STATUS StaCcxIappInit(MP_PORT *port);
void StaCcxIappCleanup(MP_PORT *port);
NDIS_STATUS StaCcxSendIapp(MP_PORT *port, const UCHAR *tlvData, ULONG length);
NDIS_STATUS StaCcxSetFrameReports(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                  ULONG *bytesNeeded);
NDIS_STATUS StaCcxRoamInit(MP_PORT *port);
void StaCcxRoamCleanup(MP_PORT *port);
NDIS_STATUS StaCcxSetNeighbourList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                   ULONG *bytesNeeded);
NDIS_STATUS StaCcxSetNeighbourListAndRoam(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                          ULONG *bytesNeeded);
NDIS_STATUS StaCcxKeepAliveInit(MP_PORT *port);
void StaCcxKeepAliveCleanup(MP_PORT *port);
NDIS_STATUS StaCcxSetKeepAlive(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS StaCcxVoiceInit(MP_PORT *port);
void StaCcxVoiceCleanup(MP_PORT *port);
NDIS_STATUS StaCcxGetChannelList(MP_PORT *port, PVOID buffer, ULONG length);
UCHAR StaCcxIsIhvCipherActive(MP_PORT *port);
