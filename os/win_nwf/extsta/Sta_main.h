// The extensible station port.
#pragma once
#include <atomic>
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/extsta/Sta_Nlo.h"

struct ieee80211_scan_entry;
struct ieee80211_node;

// connectionState 3 (connected) with associationState 11 (associated).
constexpr ULONG STA_CONNECTION_BLOCK_STATE_ACTIVE = 3;
constexpr ULONG STA_CONNECTION_STATE_CONNECTED = 11;

// One wake-up pattern as NDIS added it (Sta_wol.cpp): the NDIS_PM_WOL_PATTERN
// record, then the pattern and mask bytes it pointed at.
constexpr ULONG STA_WOW_MAX_PATTERNS = 6;
constexpr ULONG STA_WOL_PATTERN_RECORD = 196;
constexpr ULONG STA_WOW_PATTERN_BYTES = 256;
struct STA_WOW_PATTERN_SLOT {
    UCHAR InUse;
    UCHAR Record[STA_WOL_PATTERN_RECORD];
    UCHAR Pattern[STA_WOW_PATTERN_BYTES];
    UCHAR Mask[STA_WOW_PATTERN_BYTES];
    // The 802.11 forms handed to the lower MAC when the pattern was added
    // (one per distinct security-header length): remove takes back exactly
    // these, whatever the keys are by then.
    ULONG FormCount;
    UCHAR FormPattern[2][STA_WOW_PATTERN_BYTES];
    UCHAR FormMask[2][STA_WOW_PATTERN_BYTES];
};

// The ad hoc network: state bits, the connect work item, the join wait.
struct STA_ADHOC_BLOCK {
    NDIS_SPIN_LOCK adhocLock;
    ULONG adhocState;          // 1 idle, 0x2 connect queued, 4 running, 0x8, 0x10, 0x20
    NDIS_HANDLE adhocWorkItem; // runs the connect
    NDIS_EVENT adhocJoinEvent; // set by the IBSS completion
    NDIS_STATUS adhocJoinResult;
    volatile LONG adhocPeerCount; // peers reported as associated (interlocked)
    ULONG adhocLastLinkQuality;
    // The peers that were reported as associated: only they are reported
    // as leaving and counted down (under adhocLock).
    UCHAR adhocPeers[32][6];
    ULONG adhocPeerSlots;
};

constexpr ULONG STA_EXCLUDED_MAC_MAX = 4;
constexpr ULONG STA_DOT11_SSID_SIZE = 36; // 32-bit length, 32 bytes
// What the operating system and the registry set; zeroed and refilled as a
// whole by the defaults.
struct STA_SETTINGS {
    ULONG desiredBssType;                   // STA_BSS_TYPE_*
    UCHAR desiredSsid[STA_DOT11_SSID_SIZE]; // DOT11_SSID as the OS gave it
    UCHAR excludedMacs[STA_EXCLUDED_MAC_MAX][6];
    ULONG excludedMacCount;
    UCHAR excludeAll; // the list is exactly the broadcast address
    ULONG unreachableThreshold;         // as the OS set it
    ULONG unreachableThresholdInternal; // less 2000 above 5999
    UCHAR unicastUseGroup;
    ULONG autoConfig;
    USHORT associationId;
    USHORT listenInterval;
    ULONG powerSavingLevel; // 0, 8, 16 or 24
    UCHAR ibssJoinOnly;
    UCHAR mediaStreaming;
    // Registry group 2 word 11: BSS list host time stamps from the last
    // scan. The scan and roam values of the group are in the scan block.
    UCHAR bssTimeFromLastScan;
    UCHAR hiddenNetwork;
    ULONG forcedPowerSave;
    ULONG savedPowerSavingLevel;
    // What entering forced power save cleared, put back on leaving it: the
    // roam-while-connected switch and registry group 2 word 10.
    UCHAR savedRoamWhileConnected;
    ULONG savedRegistryWord10;
};

// The last connection: the AP to go back to after a resume.
struct STA_LAST_CONNECTION_CONTEXT {
    ieee80211_scan_entry *entry; // referenced while lastConnectionKind is 1
    USHORT lastConnectionKind;   // 0 none, 1 held, 2 fast scan required
};

constexpr ULONG STA_ASSOC_COMPLETION_RECORD_SIZE = 96;

// A station port: the common part followed by the station's own.
struct Sta11Port {
    MP_PORT Common;
    STA_ADHOC_BLOCK AdHoc;
    STA_SETTINGS Settings;
    volatile LONG busyCount; // connection work in flight (interlocked)
    KMUTEX connectionMutex;  // serialises resets against connects
    // The connection block: read and written under connectionLock. The
    // beacon-loss and beacon-missed flags, quickScanOnRestart and
    // reconnectScanCount live in the scan block (Scan.BeaconLost,
    // Scan.BeaconRssiNotice, Scan.QuickScanOnRestart, Scan.ReconnectScanCount).
    NDIS_SPIN_LOCK connectionLock;
    // Changed under connectionLock, read without it by the scan-and-roam
    // check and the hooks: atomic words.
    std::atomic<ULONG> associationState; // 0..11
    USHORT savedDeauthReason; // a deauthentication while associating
    std::atomic<ULONG> connectionState;  // 0 none, 1 resetting, 2 connecting, 3 connected
    ieee80211_scan_entry *currentBssEntry; // referenced
    STA_LAST_CONNECTION_CONTEXT StaLastConnectionContext;
    // Uptime ms, 0 when no roam runs; atomic, the scanner's termination
    // check reads it without the lock.
    std::atomic<ULONGLONG> roamStartTime;
    ULONG roamState;         // 1 idle, 2 roaming start indicated
    UCHAR *completionRecord; // preallocated, STA_ASSOC_COMPLETION_RECORD_SIZE
    ULONG joinRetryCount;
    ULONG authAttemptCount;
    ULONG authTimeout;
    ULONG deauthCount;
    ULONG assocRetryCount;
    ULONG disassocCount;
    UCHAR reassociation;
    UCHAR previousBssid[6];
    UCHAR associationStartIndicated;
    UCHAR *assocResponseCopy; // whole frame as received
    USHORT assocResponseLength;
    UCHAR *assocRequestCopy; // whole frame as sent
    USHORT assocRequestLength;
    // OID_DOT11_ASSOCIATION_PARAMS.
    UCHAR requestedBssid[6];
    UCHAR *assocIes;
    ULONG assocIesLength;
    // Private association elements: flags bit 1 pending, bit 0 active.
    UCHAR *privateAssocIes;
    ULONG privateAssocIesLength;
    ULONG privateAssocIeFlags;
    USHORT lastResponseAid;
    ULONG candidateIndex;
    UCHAR assocResponseRecorded; // the association time was recorded
    // An authentication or association request of the port's is with MLME:
    // completions of requests the port did not make are not its own.
    UCHAR authRequestOutstanding;
    UCHAR assocRequestOutstanding;
    ULONG rxLinkSpeed;
    UCHAR nloIndicationAllowed; // the network-list offload may indicate (a flush was deferred)
    // Scans of the port and the scan-and-roam check (Sta_scan.h).
    STA_SCAN_BLOCK Scan;
    // The network list offload (Sta_Nlo.h).
    STA_NLO_BLOCK Nlo;
    // The client extensions (Sta_Ccx.h); from allocation to release.
    struct StaCcxContext *Ccx;
    // Wake-up patterns of the power-management OIDs; they survive resets and sleep.
    STA_WOW_PATTERN_SLOT WowPatterns[STA_WOW_MAX_PATTERNS];
    ULONG CcxSetting;       // the registry's CCX switch, for the context
    // What the scan requests and the reset cleanup were handed last.
    ULONG ScanCount;
    ULONG LastScanRequesterId;
    ULONG LastScanLength;
    ULONG LastScanInternalFlag;
    ULONG ResetCleanupCount;
    UCHAR WfdDeviceMark;    // a Wi-Fi Direct device port was created beside it
};
using MP_STA_PORT = Sta11Port;
enum : ULONG { STA_BSS_TYPE_INFRASTRUCTURE = 1, STA_BSS_TYPE_INDEPENDENT = 2, STA_BSS_TYPE_ANY = 3 };

// What the port core asks of the station.
NDIS_STATUS Sta11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void Sta11FreePort(MP_PORT *port);
void Sta11LoadCcxSetting(MP_PORT *port, const UCHAR *group2);
NDIS_STATUS Sta11InitPort(MP_PORT *port);
void Sta11CompleteInit(MP_PORT *port);
void Sta11HaltPort(MP_PORT *port);
NDIS_STATUS Sta11StopConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS Sta11ResumeConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS Sta11ResetPort(MP_PORT *port);
BOOLEAN StaPortCanSend(MP_PORT *port);
NDIS_STATUS Sta11EnterForcedPowerSave(MP_PORT *port);
NDIS_STATUS Sta11LeaveForcedPowerSave(MP_PORT *port);
ULONG Sta11GetTxLinkSpeed(MP_PORT *port);
ULONG Sta11GetRxLinkSpeed(MP_PORT *port);
NDIS_STATUS Sta11QueryAutoConfigEnabled(MP_PORT *port, ULONG *value);
NDIS_STATUS StaCcxQueryOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesWritten,
                           ULONG *bytesNeeded);
NDIS_STATUS StaCcxSetOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                         ULONG *bytesNeeded);

// What the set requests ask of the station.
NDIS_STATUS Sta11ScanRequest(MP_PORT *port, ULONG requesterKind, ULONG requesterId, PVOID request, ULONG length,
                             ULONG internalFlag);
NDIS_STATUS Sta11Connect(MP_PORT *port);
NDIS_STATUS Sta11Disconnect(MP_PORT *port);
NDIS_STATUS StaDisconnectAdHoc(MP_PORT *port);
NDIS_STATUS Sta11SetAutoConfigEnabled(MP_PORT *port, ULONG flags);
NDIS_STATUS Sta11FlushBSSList(MP_PORT *port);
NDIS_STATUS Sta11SetDesiredBSSType(MP_PORT *port, ULONG type);
NDIS_STATUS Sta11SetPowerMgmtRequest(MP_PORT *port, ULONG level);
// Power management (Sta_power.cpp): the level mapped to the station
// power-save engine's sleep mode (0, 8, 16, 24 -> 0..3), and the automatic
// power-save switch.
NDIS_STATUS StaApplyPowerSavingLevel(MP_PORT *port, ULONG level);
NDIS_STATUS Sta11SetPowerMgmtModeAuto(MP_PORT *port, UCHAR enable);
NDIS_STATUS Sta11SetUnicastUseGroupEnabled(MP_PORT *port, UCHAR value);
NDIS_STATUS Sta11SetMediaStreamingEnabled(MP_PORT *port, UCHAR value);
NDIS_STATUS Sta11SetUnreachableDetectionThreshold(MP_PORT *port, ULONG value);
NDIS_STATUS Sta11SetSafeModeEnabled(MP_PORT *port, UCHAR value);
NDIS_STATUS Sta11SetHiddenNetworkEnabled(MP_PORT *port, UCHAR value);
// The IBSS parameters; the handler checks the IE area against the request.
NDIS_STATUS Sta11SetIbssParams(MP_PORT *port, const UCHAR *params, ULONG length, ULONG *bytesRead);
NDIS_STATUS Sta11SetAssociationParams(MP_PORT *port, const UCHAR *params, ULONG length);
void Sta11ResetRequestCleanup(MP_PORT *port);
ULONG Sta11GetScanFlag(MP_PORT *port);
// Wake-up patterns: the security-header lengths of the station vap and the
// pattern placed behind an 802.11 header with one of them.
void WowGetSecurityHeaderLengths(MP_PORT *port, ULONG *group, ULONG *pairwise);
BOOLEAN WowAddPattern(MP_PORT *port, const UCHAR *pattern, ULONG length, ULONG securityHeader, BOOLEAN add);
NDIS_STATUS Sta11AddWolPatterns(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS Sta11RemoveWolPattern(MP_PORT *port, ULONG id);
// The pattern conversion: a DIX pattern (n bytes, mask bit i = byte i
// matched) placed behind an 802.11 header with an L-byte security header;
// the outputs are 256 bytes each, their mask bit set = byte ignored.
// 0, or -1 when the 802.11 form exceeds 256 bytes.
int WowConvertDixPattern(ieee80211vap *vap, const UCHAR *pattern, ULONG n, const UCHAR *mask, ULONG maskSize,
                         UCHAR *outPattern, UCHAR *outMask, ULONG securityHeader, ULONG *outLength,
                         BOOLEAN hwCapable);
NDIS_STATUS Sta11EnumerateWolPatterns(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                      ULONG *bytesNeeded);

// ---- Native 802.11 query answers and the extensible-station attributes ----
NDIS_STATUS Sta11QueryUnicastUseGroupEnabled(MP_PORT *port, UCHAR *value);
NDIS_STATUS Sta11QueryMediaStreamingEnabled(MP_PORT *port, UCHAR *value);
NDIS_STATUS Sta11QueryHiddenNetworkEnabled(MP_PORT *port, UCHAR *value);
NDIS_STATUS Sta11QuerySafeModeEnabled(MP_PORT *port, UCHAR *value);
NDIS_STATUS Sta11QueryUnreachableDetectionThreshold(MP_PORT *port, ULONG *value);
NDIS_STATUS Sta11QueryDesiredBSSType(MP_PORT *port, ULONG *value);
NDIS_STATUS Sta11QueryPowerMgmtRequest(MP_PORT *port, ULONG *level);
// Fills the ten counts of a DOT11_EXTSTA_CAPABILITY (bytes 4..43); the
// header is the caller's.
NDIS_STATUS Sta11QueryExtStaCapability(MP_PORT *port, UCHAR *record);
NDIS_STATUS Sta11QueryIbssParams(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                 ULONG *bytesNeeded);
// Pair lists (DOT11_AUTH_CIPHER_PAIR_LIST): total always, pairs when they fit.
NDIS_STATUS Sta11QuerySupportedUnicastAlgorithmPairs(MP_PORT *port, UCHAR *list, ULONG length);
NDIS_STATUS Sta11QuerySupportedMulticastAlgorithmPairs(MP_PORT *port, UCHAR *list, ULONG length);
NDIS_STATUS Sta11QueryMgmtMulticastAlgorithmPairs(MP_PORT *port, UCHAR *list, ULONG length);
NDIS_STATUS StaBuildPairList(MP_PORT *port, NDIS_STATUS (*query)(MP_PORT *, UCHAR *, ULONG), UCHAR **list,
                             ULONG *count);
NDIS_STATUS Sta11QueryPmkidList(MP_PORT *port, UCHAR *list, ULONG length);
// DOT11_DATA_RATE_MAPPING_TABLE from byte 4: the length, then 4-byte entries.
NDIS_STATUS Sta11QueryDataRateMappingTable(MP_PORT *port, UCHAR *table, ULONG length);
// DOT11_ASSOCIATION_INFO_LIST: counts at 4 and 8, entries of 328 bytes from 16.
NDIS_STATUS Sta11EnumerateAssociationInfo(MP_PORT *port, UCHAR *list, ULONG length);
// BSS entries into the byte array's data area.
NDIS_STATUS Sta11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed,
                                  ULONG *bytesTotal);

// The extensible-station attributes: the 108-byte DOT11_EXTSTA_ATTRIBUTES and
// its pair lists, each its own allocation of 8-byte pairs. The record's list
// pointer slots are 32 bits wide, too narrow for a pointer here, so the
// lists are kept beside the record and the slots stay 0.
constexpr ULONG STA_EXTSTA_ATTRIBUTES_SIZE = 108;
enum : ULONG {
    STA_ATTR_INFRA_UNICAST = 0,
    STA_ATTR_INFRA_MULTICAST = 1,
    STA_ATTR_ADHOC_UNICAST = 2,
    STA_ATTR_ADHOC_MULTICAST = 3,
    STA_ATTR_INFRA_MGMT = 4,
    STA_ATTR_LISTS = 5,
};
// Where each list's count and pointer slot sit in the record.
constexpr ULONG STA_ATTR_COUNT_OFFSET[STA_ATTR_LISTS] = {56, 64, 72, 80, 100};
struct STA_EXTSTA_ATTRIBUTES {
    UCHAR Fixed[STA_EXTSTA_ATTRIBUTES_SIZE];
    UCHAR *Lists[STA_ATTR_LISTS];
    ULONG Counts[STA_ATTR_LISTS];
};
NDIS_STATUS Sta11BuildAttributes(MP_PORT *port, STA_EXTSTA_ATTRIBUTES **attributes);
void Sta11FreeAttributes(MP_PORT *port, STA_EXTSTA_ATTRIBUTES *attributes);

// Port framework hooks of the station: scan set-up and the network list.
struct ieee80211_rx_status;
struct MP_SCAN_PARAMS;
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
NDIS_STATUS Sta11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind);
NDIS_STATUS Sta11SetNetworkList(MP_PORT *port, PVOID list);
NDIS_STATUS Sta11SetOperationMode(MP_PORT *port, ULONG opMode);

// ---- The station port object ----------------------------------------------------------------------
inline Sta11Port *StaPort(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
NDIS_STATUS Sta11RestartAfterReset(MP_PORT *port);
ieee80211_node *Sta11GetBssNode(MP_PORT *port);
BOOLEAN Sta11IsConnected(MP_PORT *port);
// Frames and send completions the port sees, handed to the CCX part unchanged.
struct ieee80211_tx_status;
// The port's receive filter asks the first (non-success: the frame is
// dropped); the vap's completion notice calls the second.
NDIS_STATUS Sta11ReceiveHook(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
void Sta11SendCompleteHook(MP_PORT *port, wbuf *frame, const ieee80211_tx_status *status);

// The only way the station indicates a status: ASSOCIATION_START reaches
// the operating system with its 56-byte fixed part; the CCX part sees the
// whole record.
void StaIndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length);
// Creates the vap (opmode 1 station, 0 ad hoc, 8 monitor) and registers the
// station's four callback tables on it; null on failure.
ieee80211vap *StaCreateVap(MP_PORT *port, ULONG opmode);
// Type 1 or 3 wants a station vap, 2 an ad hoc one.
NDIS_STATUS StaApplyBssType(MP_PORT *port, ULONG type);
NDIS_STATUS StaRecreateVap(MP_PORT *port, ULONG opmode);
// Hands the vap to a caller that drives its MLME and scans as their only
// owner: the scan-and-roam check stopped (the port's own scans ended) and
// the station's MLME, misc and scan handlers taken off the vap. Attaching
// puts the handlers back (the check stays stopped until the port starts it
// again); STATUS_INSUFFICIENT_RESOURCES when the vap has no room for them.
void StaDetachVapHandlers(MP_PORT *port);
NDIS_STATUS StaAttachVapHandlers(MP_PORT *port);
void StaInitDefaults(MP_PORT *port);
NDIS_STATUS StaInitConnectionBlock(MP_PORT *port);
// The completion record, the association frame copies and both IE blobs.
void StaFreeAssocBuffers(MP_PORT *port);

// Upper-MAC events: misc slots 2, 3, 5, 6 and 7.
void StaLinkSpeedChanged(MP_PORT *port, ULONGLONG rxSpeed, ULONGLONG txSpeed);
void Sta11IndicateMicFailure(MP_PORT *port, const UCHAR *header, ULONG keyIndex);
void StaIndicateTkipMicFailure(MP_PORT *port, const UCHAR *header, ULONG keyIndex, BOOLEAN defaultKey);
void StaOnBeaconLoss(MP_PORT *port);
void StaConnectionLostWorkItem(PVOID context, NDIS_HANDLE workItem);
void StaOnFirmwareBeaconMiss(MP_PORT *port);
void StaOnBeaconMissed(MP_PORT *port);

// ---- Authentication, association, peer deauthentication (Sta_Assoc.cpp) --------------------------
// MLME completion statuses besides the 802.11 codes.
constexpr int STA_MLME_TIMEOUT = 16;
constexpr int STA_MLME_CANCELLED = -1;
constexpr ULONG STA_AUTH_TIMEOUT_MS = 1000;
constexpr ULONG STA_ASSOC_TIMEOUT_MS = 400;
constexpr ULONG STA_ASSOC_IE_BUFFER_SIZE = 2306;

void StaStartAuthentication(MP_PORT *port, ULONG timeoutMs);
NDIS_STATUS StaSendAuthRequest(MP_PORT *port, ULONG timeoutMs);
void StaAuthRetry(MP_PORT *port, UCHAR timedOut);
void StaAuthFailed(MP_PORT *port);
void StaContinueAfterAuth(MP_PORT *port, ULONG status);
// first: 1 after authentication, 0 for a retry or a resume by the CCX part.
NDIS_STATUS StaStartAssociation(MP_PORT *port, ieee80211_scan_entry *entry, UCHAR first);
NDIS_STATUS StaBuildAssocRequestIes(MP_PORT *port);
void StaAssocRetry(MP_PORT *port, UCHAR timedOut);
void StaAssocResponse(MP_PORT *port, int status, USHORT aid, wbuf *frame);
void StaReceiveDeauthentication(MP_PORT *port, USHORT reason);
void StaReceiveDisassociation(MP_PORT *port, USHORT reason);
BOOLEAN StaOnHomeChannel(MP_PORT *port);

// MLME slots 2, 3, 4/5, 9, 10, 12, 15: the registration argument is the port.
void StaAuthComplete(PVOID port, int status);
void StaOnAssocRequestSent(PVOID port, wbuf *frame);
void StaAssocComplete(PVOID port, int status, USHORT aid, wbuf *frame);
void StaOnDeauthReceived(PVOID port, const UCHAR mac[6], USHORT reason);
void StaOnPeerAssociated(PVOID port, const UCHAR mac[6], USHORT status, wbuf *request, wbuf *response);
void StaOnDisassocReceived(PVOID port, const UCHAR mac[6], USHORT reason);
void StaOnBssLeavingChannel(PVOID port, ULONG ms);
