// The extensible station port.
#pragma once
#include "os/win_nwf/port_main.h"

constexpr ULONG STA_CONNECTION_BLOCK_STATE_ACTIVE = 3;
constexpr ULONG STA_CONNECTION_STATE_CONNECTED = 11;

struct STA_CONNECTION_BLOCK {
    ULONG BlockState;
    ULONG ConnectionState;
};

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
    // Frames the station's receive and transmit inspection saw.
    ULONG RxInspected;
    ULONG TxInspected;
};
enum : ULONG { STA_BSS_TYPE_INFRASTRUCTURE = 1, STA_BSS_TYPE_INDEPENDENT = 2, STA_BSS_TYPE_ANY = 3 };

// What the port core asks of the station.
NDIS_STATUS Sta11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void Sta11FreePort(MP_PORT *port);
void Sta11LoadCcxSetting(MP_PORT *port, const UCHAR *group2);
NDIS_STATUS Sta11InitPort(MP_PORT *port);
void Sta11CompleteInit(MP_PORT *port);
NDIS_STATUS Sta11StopScanning(MP_PORT *port);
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
NDIS_STATUS Sta11SetIbssParams(MP_PORT *port, const UCHAR *params, ULONG length);
NDIS_STATUS Sta11SetAssociationParams(MP_PORT *port, const UCHAR *params, ULONG length);
void Sta11ResetRequestCleanup(MP_PORT *port);
ULONG Sta11GetScanFlag(MP_PORT *port);
NDIS_STATUS Sta11SetPMKIDList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead);
// Wake-up patterns: the security-header lengths of the station vap and the
// pattern placed behind an 802.11 header with one of them.
void WowGetSecurityHeaderLengths(MP_PORT *port, ULONG *group, ULONG *pairwise);
BOOLEAN WowAddPattern(MP_PORT *port, const UCHAR *pattern, ULONG length, ULONG securityHeader, BOOLEAN add);
NDIS_STATUS Sta11AddWolPatterns(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS Sta11RemoveWolPattern(MP_PORT *port, ULONG id);

// Port framework hooks of the station: frame inspection, scan set-up and
// the network list.
struct ieee80211_rx_status;
struct MP_SCAN_PARAMS;
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
void Sta11RxInspect(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
void Sta11TxInspect(MP_PORT *port, wbuf *frame);
NDIS_STATUS Sta11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind);
void Sta11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot, ULONG scanKind);
NDIS_STATUS Sta11SetNetworkList(MP_PORT *port, PVOID list);
NDIS_STATUS Sta11SetOperationMode(MP_PORT *port, ULONG opMode);
