// The Wi-Fi Direct device, client and the older P2P device port types
// (3, 4, 7, 8).
#pragma once
#include "os/win_nwf/port_main.h"

struct wlan_p2p_prot;
struct WfdTxRequest;

// A request taken whose outcome an indication reports later.
constexpr NDIS_STATUS NDIS_STATUS_INDICATION_REQUIRED = 0x40230001;

// The Wi-Fi Direct device port (type 3): its protocol object and the queue
// that hands the OS's action frames to that object one at a time.
struct WfdDevicePort {
    MP_PORT Common;
    wlan_p2p_prot *Prot;
    WfdTxRequest *QueueHead;
    WfdTxRequest **QueueTail; // addresses QueueHead while the queue is empty
    NDIS_SPIN_LOCK QueueLock;
    WfdTxRequest *InFlight;
};

// Additional-IE mask bits: the frames an adapter table entry extends.
enum : ULONG {
    WFD_IE_BEACON = 0x1,
    WFD_IE_PROBE_REQUEST = 0x2,
    WFD_IE_PROBE_RESPONSE = 0x4,
    WFD_IE_ASSOC_RESPONSE = 0x10,
    WFD_IE_GO_NEG_REQUEST = 0x20,
    WFD_IE_GO_NEG_RESPONSE = 0x40,
    WFD_IE_GO_NEG_CONFIRMATION = 0x80,
    WFD_IE_INVITATION_REQUEST = 0x100,
    WFD_IE_INVITATION_RESPONSE = 0x200,
    WFD_IE_PD_REQUEST = 0x400,
    WFD_IE_PD_RESPONSE = 0x800,
};

// The operating channel the Wi-Fi Direct device last negotiated (protocol
// event 3), when it was reported within the last 60 s: TRUE and *channel.
BOOLEAN WfdRecentPreferredChannel(MP_ADAPTER *adapter, UCHAR *channel);
// The device port's protocol object, or none on any other port type.
wlan_p2p_prot *WfdDevice11Prot(MP_PORT *port);
void WfdDeviceProtEventCallback(PVOID context, PVOID record);
// 0 when the caller's request was queued or accepted; non-zero when the
// protocol object refused it (it is freed then).
ULONG WfdSubmitTxRequest(MP_PORT *port, WfdTxRequest *request);
void WfdFreeTxRequest(MP_PORT *port, WfdTxRequest *request);
void WfdFlushTxRequests(MP_PORT *port);
void WfdFailTxRequest(MP_PORT *port, WfdTxRequest *request);
// The adapter's additional IEs for the mask: a new buffer, or none (length
// 0: nothing to add; non-zero: the allocation failed).
UCHAR *WfdGetAdditionalIes(MP_PORT *port, ULONG mask, ULONG *length);
// ies followed by the additional IEs for the mask, in a new buffer, or none.
UCHAR *WfdConcatAdditionalIes(MP_PORT *port, const UCHAR *ies, ULONG iesLength, ULONG mask, ULONG *length);
void WfdFreeIeBuffer(UCHAR *buffer);
// Device entries into array (a DOT11_BYTE_ARRAY with its 12-byte head).
struct WFD_ENUM_CONTEXT {
    ULONG Written;
    ULONG Admitted;
    ULONG BytesNeeded; // for the first 128 admitted entries
};
NDIS_STATUS WfdEnumerateDeviceEntries(MP_PORT *port, UCHAR *array, ULONG length, WFD_ENUM_CONTEXT *context);
NDIS_STATUS WfdDevice11DirectOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request);
NDIS_STATUS WfdDevice11ResetPort(MP_PORT *port);
NDIS_STATUS WfdDevice11ResetSsid(MP_PORT *port);
// Creates the protocol object and its vap (the port's vap), with the
// port's assigned address when it has one; FALSE when either is missing.
BOOLEAN WfdDevice11CreateVap(MP_PORT *port);
// Deletes the protocol object and with it the port's vap.
void WfdDevice11Terminate(MP_PORT *port);
// One action frame from the OS: kind 1..7, the OS's parameter record and its
// IEs. NDIS_STATUS_INDICATION_REQUIRED when it was taken.
NDIS_STATUS WfdSendActionFrame(MP_PORT *port, ULONG kind, const UCHAR *params, const UCHAR *ies, ULONG iesLength);

// One peer's IEs from the device port's scan table into the record
// {peer address, frame kind (0 probe response, else beacon), reserved,
// 16-bit space, 16-bit length found, 16-bit length copied, IE bytes}.
NDIS_STATUS Wfd11QueryPeerIes(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *written, ULONG *needed);

// The Wi-Fi Direct set OIDs (0x0E0501xx, 0x0E0601xx): FALSE when oid is not
// one of them.
// The three request frames as method requests (input: the parameter record).
NDIS_STATUS MpWfdSendMethod(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG inputLength, ULONG *bytesRead,
                            ULONG *bytesNeeded);
BOOLEAN MpSetWfdOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded,
                    NDIS_STATUS *status);

NDIS_STATUS WfdDevice11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void WfdDevice11FreePort(MP_PORT *port);
NDIS_STATUS WfdDevice11InitPort(MP_PORT *port);
void WfdDevice11Stop(MP_PORT *port);
NDIS_STATUS WfdDevice11PreReset(MP_PORT *port);
NDIS_STATUS P2pClient11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void P2pClient11FreePort(MP_PORT *port);
NDIS_STATUS P2pClient11InitPort(MP_PORT *port);
// The client object and its vap, once the port this one replaced is gone.
NDIS_STATUS P2pClient11CreateVap(MP_PORT *port);
void WfdClient11HaltPort(MP_PORT *port);
void P2pClient11HaltPort(MP_PORT *port);
NDIS_STATUS P2pClient11StopConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS P2pClient11ResetPort(MP_PORT *port);
NDIS_STATUS P2pClient11EnterForcedPowerSave(MP_PORT *port);
// The P2P client object of a client port (type 8), or none.
struct wlan_p2p_client;
wlan_p2p_client *P2pClient11ClientObject(MP_PORT *port);
// The private P2P requests' client settings, on the port's P2P client
// object: NDIS_STATUS_NOT_SUPPORTED while it has none, INVALID_DATA for a
// setting it refuses.
struct wlan_p2p_noa_report;
struct wlan_p2p_noa_item;
NDIS_STATUS P2pClient11GetGroupInfo(MP_PORT *port, wlan_p2p_noa_report *report);
NDIS_STATUS P2pClient11SetNoa(MP_PORT *port, ULONG count, const wlan_p2p_noa_item *items);
NDIS_STATUS P2pClient11SetParam(MP_PORT *port, ULONG type, ULONG value);
NDIS_STATUS P2pClient11LeaveForcedPowerSave(MP_PORT *port);
ULONG P2pClient11GetTxLinkSpeed(MP_PORT *port);
ULONG P2pClient11GetRxLinkSpeed(MP_PORT *port);
NDIS_STATUS P2pDevice11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void P2pDevice11FreePort(MP_PORT *port);
NDIS_STATUS P2pDevice11InitPort(MP_PORT *port);
void P2pDevice11Stop(MP_PORT *port);
// The pause of a P2P or Wi-Fi Direct port's scanning (types 3, 4, 7, 8):
// with an id, the scan the port started for it (an id that is not the
// port's: STATUS_INVALID_PARAMETER, nothing cancelled); without one, every
// scan of the port's vap; only while the port's own scan runs.
NDIS_STATUS P2p11CancelScan(MP_PORT *port, ULONG osScanId);
// Whether the client is in forced power save (read by tests).
ULONG P2pClient11ForcedPowerSave(MP_PORT *port);
// Scans, connections and group membership of the Wi-Fi Direct ports.
// osScanId: the service's own id of the scan (0: none); requesterId: the
// OS request the scan's end answers.
NDIS_STATUS P2pDevice11ScanRequest(MP_PORT *port, ULONG osScanId, ULONG requesterId, PVOID request, ULONG length);
NDIS_STATUS P2pClient11ScanRequest(MP_PORT *port, ULONG osScanId, ULONG requesterId, PVOID request, ULONG length);
NDIS_STATUS P2pClient11Connect(MP_PORT *port);
NDIS_STATUS P2pClient11Disconnect(MP_PORT *port);
NDIS_STATUS Wfd11ConnectToGroupRequest(MP_PORT *port);
NDIS_STATUS Wfd11DisconnectFromGroupRequest(MP_PORT *port);
NDIS_STATUS P2pDevice11FlushBSSList(MP_PORT *port);
// request: a 32-bit scan id of the service, then a DOT11_SCAN_REQUEST_V2.
NDIS_STATUS P2pScanRequestOid(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
// request: the 32-bit scan id to cancel (0: every scan of the port).
NDIS_STATUS P2pCancelScanOid(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead,
                             ULONG *bytesNeeded);

// The scan state of the private P2P device port.
enum : ULONG {
    P2P_SCAN_RUNNING = 0x1,
    P2P_SCAN_REQUESTED = 0x2,
    P2P_SCAN_EXCLUSIVE = 0x4,
    P2P_SCAN_EXCLUSIVE_ENDED = 0x8,
};
struct P2P_SCAN_STATE {
    BOOLEAN Active;
    ULONG RequestHandle;
    ULONG OsScanId;
    NDIS_SPIN_LOCK Lock;
    ULONG Flags;
    USHORT RequestorId;
    ULONG UmacScanId;
};
P2P_SCAN_STATE *P2pDevice11ScanState(MP_PORT *port);
// The scan state block of a port that scans for the OS or the service:
// the P2P device port's, a client port's (types 4 and 8); none otherwise.
P2P_SCAN_STATE *P2pClient11ScanState(MP_PORT *port);
P2P_SCAN_STATE *P2p11ScanState(MP_PORT *port);
void P2pDevice11InitScanState(MP_PORT *port);
void P2pDevice11FreeScanState(MP_PORT *port);
// Cancels a running scan and waits for its end, on a bound that reports.
void P2pDevice11CancelScanAndWait(MP_PORT *port);
struct ieee80211vap;
// event: the scanner's ieee80211_scan_event.
void P2pDevice11ScanEventHandler(ieee80211vap *vap, PVOID event, PVOID arg);
// The application IEs of a P2P port (types 3, 5, 7, 9) from a validated
// request: two blocks {beacon, probe response} (DOT11_ADDITIONAL_IE, 20-byte
// head) or three {beacon, probe response, association response} (28-byte
// head), each an offset from the request's start and a length.
NDIS_STATUS P2pSetBeaconProbeResponseIes(MP_PORT *port, const UCHAR *request);
NDIS_STATUS P2pSetAdditionalIes(MP_PORT *port, const UCHAR *request);
NDIS_STATUS P2pClient11SetPowerMgmtRequest(MP_PORT *port, ULONG level);
// Query answers of the Wi-Fi Direct ports.
NDIS_STATUS P2pClient11EnumerateAssociationInfo(MP_PORT *port, UCHAR *list, ULONG length);
NDIS_STATUS WfdDevice11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed,
                                        ULONG *bytesTotal);
NDIS_STATUS P2pClient11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed,
                                        ULONG *bytesTotal);
UCHAR Wfd11GetDialogToken(MP_PORT *port);
// Indicates the group operating channel of the port's vap.
NDIS_STATUS Wfd11IndicateOperatingChannel(MP_PORT *port);
// Writes the listen channel into the byte after the record's header.
NDIS_STATUS Wfd11QueryDeviceListenChannel(MP_PORT *port, UCHAR *record);

// Scan set-up of the Wi-Fi Direct and P2P ports.
struct MP_SCAN_PARAMS;
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
NDIS_STATUS P2p11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind);
void P2p11GetScanRequestor(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot);

// The Wi-Fi Direct attributes of the native 802.11 attributes (NDIS 6.30):
// built when the device and the registry allow Wi-Fi Direct; they take the
// adapter's device address and its two interface addresses.
struct NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
NDIS_STATUS Wfd11BuildAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes);
void Wfd11FreeAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes);
