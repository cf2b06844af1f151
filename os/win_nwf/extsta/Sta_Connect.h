// The station's infrastructure connection manager: connect, the attempt on
// each candidate, roaming, reset and disconnection, the last connection.
#pragma once
#include "os/win_nwf/port_main.h"

struct ieee80211_scan_entry;
struct ieee80211_scan_params;
typedef int (*ieee80211_scan_termination_check)(PVOID arg);

// connectionState
enum : ULONG {
    STA_CONN_NONE = 0,
    STA_CONN_RESETTING = 1,
    STA_CONN_CONNECTING = 2,
    STA_CONN_CONNECTED = 3,
};

// associationState: the progress of the current attempt.
enum : ULONG {
    STA_ASSOC_NONE = 0,
    STA_ASSOC_CHOOSING = 1,
    STA_ASSOC_CHOSEN = 2,
    STA_ASSOC_JOINING = 3,
    STA_ASSOC_JOINED = 4,
    STA_ASSOC_DEAUTHED = 5,
    STA_ASSOC_AUTHENTICATING = 6,
    STA_ASSOC_AUTHENTICATED = 7,
    STA_ASSOC_DISASSOCED = 8,
    STA_ASSOC_REQUEST_SENT = 9,
    STA_ASSOC_RESPONSE_OK = 10,
    STA_ASSOC_ASSOCIATED = 11,
};

// lastConnectionKind
enum : USHORT {
    STA_LAST_CONN_NONE = 0,
    STA_LAST_CONN_HELD = 1,
    STA_LAST_CONN_FAST_SCAN = 2,
};

// roamState
enum : ULONG { STA_ROAM_IDLE = 1, STA_ROAM_STARTED = 2 };

// DOT11_ASSOC_STATUS values of the completions.
enum : ULONG {
    DOT11_ASSOC_STATUS_SUCCESS = 0,
    DOT11_ASSOC_STATUS_FAILURE = 1,
    DOT11_ASSOC_STATUS_UNREACHABLE = 2,
    DOT11_ASSOC_STATUS_CANCELLED = 5,
    DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED = 6,
    DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS = 7,
    DOT11_ASSOC_STATUS_SYSTEM_ERROR = 10,
    DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST = 12,
    DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED_START = 0x10000,
    DOT11_ASSOC_STATUS_PEER_DISASSOCIATED_START = 0x20000,
    DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE_START = 0x30000,
};

constexpr NDIS_STATUS STA_STATUS_CONNECT_BUSY = static_cast<NDIS_STATUS>(0xC001000D);
constexpr ULONG STA_ASSOC_COMPLETION_V2_SIZE = 96;
constexpr ULONG STA_ASSOC_COMPLETION_V1_SIZE = 88;
constexpr ULONG STA_ASSOC_INFO_EX_SIZE = 328;

// ---- Connect, disconnect, reset ------------------------------------------------------------------
NDIS_STATUS StaConnectInfraRequest(MP_PORT *port);
// os 0: the scan-and-roam check retrying a pending connection.
NDIS_STATUS StaConnectInfra(MP_PORT *port, UCHAR os);
NDIS_STATUS StaDisconnectInfra(MP_PORT *port);
void StaResetConnection(MP_PORT *port, UCHAR indicate, UCHAR useMutex, UCHAR quickStop);
NDIS_STATUS StaDisconnectPeer(MP_PORT *port, ieee80211_scan_entry *entry, ULONG associationState);
// Waits (10 ms steps) for busyCount to reach 0; FALSE when the limit passed
// first (reported, and the caller goes on).
BOOLEAN StaWaitIdle(MP_PORT *port, ULONG limitMs);
// Until no connection work (a queued beacon-loss item, a join) is left.
void StaDrainConnectionWork(MP_PORT *port);

// ---- Candidates ----------------------------------------------------------------------------------
NDIS_STATUS StaBuildCandidateList(MP_PORT *port, UCHAR strict, ULONG rule);
void StaFreeCandidateList(MP_PORT *port);
ULONG StaCandidateMaxAge(MP_PORT *port, ULONG rule);
// Walk function over the scan table: clears stale bad-AP marks.
int StaClearStaleBadApCallback(PVOID arg, ieee80211_scan_entry *se);

// ---- One attempt ---------------------------------------------------------------------------------
NDIS_STATUS StaStartAssociationProcess(MP_PORT *port, ieee80211_scan_entry *entry);
NDIS_STATUS StaJoinBss(MP_PORT *port, ieee80211_scan_entry *entry, ULONG timeoutMs);
// MLME slot 0.
void StaJoinComplete(MP_PORT *port, int status);
BOOLEAN StaShouldRetryJoin(MP_PORT *port, ULONG *timeoutMs);
void StaEnableWepGroupCipher(MP_PORT *port);
void StaCompleteAssociationProcess(MP_PORT *port, ULONG status);
// The same, entered from authentication/association failures.
void StaAssociationFailed(MP_PORT *port, ULONG status);
void StaCompleteConnection(MP_PORT *port, ULONG status, UCHAR rescan);

// ---- Indications ---------------------------------------------------------------------------------
void StaIndicateConnectionStart(MP_PORT *port);
void StaIndicateConnectionCompletion(MP_PORT *port, ULONG status);
NDIS_STATUS StaIndicateAssociationStart(MP_PORT *port, ieee80211_scan_entry *entry);
NDIS_STATUS StaIndicateAssociationCompletion(MP_PORT *port, ieee80211_scan_entry *entry, ULONG status);
void StaIndicateRoamingStartOnce(MP_PORT *port, ULONG reason);
void StaIndicateRoamingStart(MP_PORT *port, ULONG reason);
void StaIndicateRoamingCompletion(MP_PORT *port, ULONG status);
void StaRoamCompletion(MP_PORT *port, ULONG status);
void StaClearRoamIndicated(MP_PORT *port);
void StaIndicateDisassociation(MP_PORT *port, const UCHAR mac[6], ULONG reason);

// ---- Ciphers -------------------------------------------------------------------------------------
ULONG StaMapCipher(ULONG cipherIndex, ULONG wepKeyLength);
ULONG StaGetUnicastCipher(MP_PORT *port);
ULONG StaGetMulticastCipher(MP_PORT *port);
ULONG StaGetMulticastMgmtCipher(MP_PORT *port);
ULONG StaGetAssocComebackTime(MP_PORT *port);

// ---- Roaming -------------------------------------------------------------------------------------
NDIS_STATUS StaPerformRoam(MP_PORT *port, UCHAR forced);
// Called with the connection lock held; drops it around the roam.
void StaRoamIfNeeded(MP_PORT *port);
BOOLEAN StaCanStartRoam(MP_PORT *port);
UCHAR StaRoamCandidateAvailable(MP_PORT *port);
void StaResetRoamState(MP_PORT *port);
int StaClearAssocCostCallback(PVOID arg, ieee80211_scan_entry *se);
void StaClearAssocCostAfterSettle(MP_PORT *port);

// ---- The last connection -------------------------------------------------------------------------
void StaSetLastConnectionContext(MP_PORT *port, ieee80211_scan_entry *entry);
void StaClearLastConnectionContext(MP_PORT *port);
void StaSetFastScanRequired(MP_PORT *port);
ieee80211_scan_entry *StaGetLastConnectionEntry(MP_PORT *port);
BOOLEAN StaIsLastConnectionHeld(MP_PORT *port);
BOOLEAN StaIsFastScanRequired(MP_PORT *port);
// Uptime (ms) at which getting back to the remembered last connection
// started; 0 when none is remembered or no attempt runs.
ULONGLONG StaGetLastConnectionTime(MP_PORT *port);
NDIS_STATUS StaFillFastReconnectScan(MP_PORT *port, ieee80211_scan_params *params,
                                     ieee80211_scan_termination_check check, PVOID arg);

// ---- OID_DOT11_ENUM_ASSOCIATION_INFO -------------------------------------------------------------
// list: DOT11_ASSOCIATION_INFO_LIST of length bytes (counts at 4 and 8,
// entries from 16); NDIS_STATUS_BUFFER_OVERFLOW when the entry does not fit.
NDIS_STATUS Sta11EnumerateAssociationInfoInfra(MP_PORT *port, UCHAR *list, ULONG length);
