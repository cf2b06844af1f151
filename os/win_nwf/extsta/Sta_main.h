// The extensible station port.
#pragma once
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"

constexpr ULONG STA_CONNECTION_BLOCK_STATE_ACTIVE = 3;
constexpr ULONG STA_CONNECTION_STATE_CONNECTED = 11;

struct STA_CONNECTION_BLOCK {
    ULONG BlockState;
    ULONG ConnectionState;
};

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
};

struct ieee80211_scan_entry;

// A station port: the common part followed by the station's own.
struct MP_STA_PORT {
    MP_PORT Common;
    STA_CONNECTION_BLOCK Connection;
    ULONG CcxSetting;
    ULONG ForcedPowerSave;
    // What the set requests gave the station, kept until the station's
    // connection, scan and power-save machinery uses them.
    ULONG BssType;          // STA_BSS_TYPE_*
    UCHAR DesiredSsid[36];  // the last desired SSID entry
    ULONG IhvCipher;        // a vendor cipher's key is installed
    ULONG ConnectCount;
    ULONG DisconnectCount;
    ULONG ScanCount;
    ULONG LastScanRequesterId;
    ULONG LastScanLength;
    ULONG LastScanInternalFlag;
    ULONG ResetCleanupCount;
    UCHAR UnicastUseGroup;
    UCHAR MediaStreaming;
    UCHAR SafeMode;
    UCHAR HiddenNetwork;
    ULONG UnreachableThreshold;
    ULONG PowerMgmtLevel;
    UCHAR WfdDeviceMark;    // a Wi-Fi Direct device port was created beside it
    // Wake-up patterns of the power-management OIDs; they survive resets and sleep.
    STA_WOW_PATTERN_SLOT WowPatterns[STA_WOW_MAX_PATTERNS];
    // Frames the station's receive and transmit inspection saw.
    ULONG RxInspected;
    ULONG TxInspected;
    // The companion's vendor element blob, a copy the station owns.
    UCHAR *VendorIeBlob;
    ULONG VendorIeLength;
    NDIS_SPIN_LOCK ConnectionLock;
    STA_SCAN_BLOCK Scan;
    // Connection block and settings the station OID handlers read and write.
    ULONG ConnState;        // STA_CONN_*
    ULONG AssociationState; // STA_ASSOC_*
    ieee80211_scan_entry *CurrentBssEntry;
    ULONG AdhocState;
    UCHAR ExcludedMacs[4][6];
    ULONG ExcludedMacCount;
    UCHAR ExcludeAll;
    UCHAR IbssJoinOnly;
    UCHAR HostStampFromScan; // second registry switch of the station settings
    ULONG UnreachableThresholdInternal;
    UCHAR AssocRequestBssid[6];
    UCHAR *OsAssocIes;
    ULONG OsAssocIesLength;
    ULONG PrivateAssocIesFlags; // STA_PRIVATE_IES_* of VendorIeBlob (replaced under ConnectionLock)
    ULONG AuthAttemptCount;
    ULONG DeauthCount;
    ULONG AssocRetryCount;
    ULONG DisassocCount;
    UCHAR NloIndicationAllowed;
};
constexpr ULONG STA_MAX_EXCLUDED_MACS = 4;
enum : ULONG { STA_PRIVATE_IES_ACTIVE = 0x1, STA_PRIVATE_IES_PENDING = 0x2 };
enum : ULONG { STA_BSS_TYPE_INFRASTRUCTURE = 1, STA_BSS_TYPE_INDEPENDENT = 2, STA_BSS_TYPE_ANY = 3 };

// What the port core asks of the station.
NDIS_STATUS Sta11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void Sta11FreePort(MP_PORT *port);
void Sta11LoadCcxSetting(MP_PORT *port, const UCHAR *group2);
NDIS_STATUS Sta11InitPort(MP_PORT *port);
void Sta11CompleteInit(MP_PORT *port);
NDIS_STATUS Sta11RestartPort(MP_PORT *port);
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
void StaCcxSetIhvCipher(MP_PORT *port, BOOLEAN vendor);
NDIS_STATUS Sta11FlushBSSList(MP_PORT *port);
NDIS_STATUS Sta11SetDesiredBSSType(MP_PORT *port, ULONG type);
NDIS_STATUS Sta11SetPowerMgmtRequest(MP_PORT *port, ULONG level);
NDIS_STATUS Sta11SetUnicastUseGroupEnabled(MP_PORT *port, UCHAR value);
NDIS_STATUS Sta11SetMediaStreamingEnabled(MP_PORT *port, UCHAR value);
NDIS_STATUS Sta11SetUnreachableDetectionThreshold(MP_PORT *port, ULONG value);
NDIS_STATUS Sta11SetSafeModeEnabled(MP_PORT *port, UCHAR value);
NDIS_STATUS Sta11SetHiddenNetworkEnabled(MP_PORT *port, UCHAR value);
// The IBSS parameters' IE area has been checked to lie inside the request.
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

// Port framework hooks of the station: frame inspection, scan set-up and
// the network list.
struct ieee80211_rx_status;
struct MP_SCAN_PARAMS;
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
void Sta11RxInspect(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
void Sta11TxInspect(MP_PORT *port, wbuf *frame);
NDIS_STATUS Sta11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind);
NDIS_STATUS Sta11SetNetworkList(MP_PORT *port, PVOID list);
NDIS_STATUS Sta11SetOperationMode(MP_PORT *port, ULONG opMode);
