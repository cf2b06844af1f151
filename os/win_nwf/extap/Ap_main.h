// The soft-AP and group-owner port types (2, 5, 9): the port, its start and
// stop, the association decisions and indications, its OIDs, the VistaAp
// glue and the intra-BSS relay.
#pragma once
#include "os/win_nwf/port_main.h"
#include "platform/ndis_miniport.h"
#include "platform/ndis_nbl.h"

struct VistaApContext;
struct ieee80211_channel;

// AP states (changed only by interlocked exchange).
enum : LONG {
    AP_STATE_CREATED = -1,
    AP_STATE_IDLE = 0,
    AP_STATE_STARTING = 1,
    AP_STATE_STARTED = 2,
    AP_STATE_STOPPING = 3,
};

// Scan-flag word of the port.
enum : ULONG { AP_SCAN_RUNNING = 0x4, AP_SCAN_PREEMPTED = 0x8 };

constexpr ULONG AP_EXCLUDED_MAX = 4;

// The AP part behind the common port header.
struct MP_AP_PORT {
    MP_PORT Common;
    volatile LONG ApState;
    volatile LONG OidRefCount;
    // Excluded addresses: stored list, its count and the exclude-everybody flag.
    UCHAR ExcludedMac[AP_EXCLUDED_MAX][6];
    ULONG ExcludedCount;
    ULONG ExcludeAll;
    // Scan bookkeeping ("ExtAp" requestor in the common header).
    UCHAR ScanInProgress;
    PVOID ScanRequestId;
    NDIS_SPIN_LOCK ScanLock;
    ULONG ScanFlags;
    ULONG ScanIdFull;           // the id of the port's running scan
    // The stop work item and its queued flag.
    NDIS_HANDLE WorkItem;
    volatile LONG WorkItemQueued;
    // AP block.
    VistaApContext *VistaAp;
    PVOID GroupOwner;
    ULONG DesiredChannel;       // IEEE number, 0 = none
    BOOLEAN DesiredChannel2g;   // 1 = 2.4 GHz, 0 = 5 GHz
    BOOLEAN GroupStartChannel;  // the group-start parameters chose the channel
    ULONG StartCount;           // starts asked for
};

inline MP_AP_PORT *ApPortOf(MP_PORT *port) { return reinterpret_cast<MP_AP_PORT *>(port); }
inline void Port11AtomicSetState(volatile LONG *word, LONG value) { InterlockedExchange(word, value); }
inline LONG Port11AtomicGetState(volatile LONG *word) { return InterlockedCompareExchange(word, 0, 0); }
inline LONG Ap11State(MP_PORT *port) { return Port11AtomicGetState(&ApPortOf(port)->ApState); }

// Status codes of the soft-AP indications.
constexpr NDIS_STATUS NDIS_STATUS_DOT11_DISASSOCIATION = 0x40030008;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_TKIPMIC_FAILURE = 0x40030009;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED = 0x4003000D;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED = 0x4003000E;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION = 0x4003000F;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_STOP_AP = 0x40030010;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED = 0x40030011;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CAN_SUSTAIN_AP = 0x40030012;

// Record sizes.
constexpr ULONG AP_ASSOC_START_SIZE = 10;
constexpr ULONG AP_ASSOC_REQUEST_FIXED = 20;
constexpr ULONG AP_ASSOC_COMPLETION_FIXED = 64;
constexpr ULONG AP_BODY_MAX = 2346;
constexpr ULONG AP_ASSOC_COMPLETION_ALLOC = 3 * AP_BODY_MAX + 68;
constexpr ULONG AP_DISASSOC_SIZE = 24;
constexpr ULONG AP_MIC_FAILURE_SIZE = 20;
constexpr ULONG AP_STOP_SIZE = 8;
constexpr ULONG AP_FREQ_ADOPTED_SIZE = 12;
constexpr ULONG AP_PEER_INFO_SIZE = 352;
constexpr ULONG AP_PEER_INFO_HEAD = 16;
constexpr ULONG AP_REASON_FREQ_UNAVAILABLE = 1;
constexpr ULONG AP_REASON_PEER_DISASSOCIATED = 0x20000;
constexpr ULONG AP_REASON_OTHER = 0xFF000000;

// ---- Port life (Ap_main.cpp) ----

NDIS_STATUS Ap11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void Ap11FreePort(MP_PORT *port);
NDIS_STATUS Ap11InitPort(MP_PORT *port);
NDIS_STATUS Ap11StopConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS Ap11ResetPort(MP_PORT *port);
BOOLEAN Ap11CreateVap(MP_PORT *port);
// The port's vap deleted, with the group-owner object that owns it on a
// Wi-Fi Direct group-owner port; FALSE when the port has no vap.
BOOLEAN Ap11DeleteVap(MP_PORT *port);
void Ap11ResetVapParams(MP_PORT *port);
ULONG Ap11SetDefaultChannel(MP_PORT *port);
const char *Ap11PhyModeName(ULONG mode);

// ---- Start and stop (Ap_start.cpp) ----
NDIS_STATUS Ap11ValidateChannel(MP_PORT *port);
NDIS_STATUS Ap11StepDownPhyMode(ULONG *mode);
NDIS_STATUS Ap11StartAp(MP_PORT *port);
void Ap11StartApContinue(MP_PORT *port, int failed);
void Ap11VapStartDone(MP_PORT *port, int status);
// 0, or the BSS stop's failure (the AP state left at 3).
NDIS_STATUS Ap11StopApStatus(MP_PORT *port);
void Ap11StopAp(MP_PORT *port);
void Ap11ChannelLost(MP_PORT *port, ULONG value);
void Ap11SetDesiredChannel(MP_PORT *port, ULONG channel, BOOLEAN band2g);
void Ap11SetDesiredChannelHt40(MP_PORT *port, ULONG channel, BOOLEAN band2g, LONG secondaryOffset);

// ---- Stations and indications (Ap_assoc.cpp) ----
struct wbuf;
void Ap11HandleAssociation(MP_PORT *port, const UCHAR mac[6], USHORT status, wbuf *request, wbuf *response);
void Ap11HandleReassociation(MP_PORT *port, const UCHAR mac[6], USHORT status, wbuf *request, wbuf *response);
void Ap11HandleAuthentication(MP_PORT *port, const UCHAR mac[6], USHORT status);
// The transmit completion of an association response that a completion
// waited for: a failed send reports status 1 where the completion said 0;
// the completion is indicated and released with its context.
struct ieee80211_tx_status;
void Ap11AssocResponseSent(struct ieee80211vap *vap, wbuf *response, PVOID context, const UCHAR *a1,
                           const UCHAR *a2, const UCHAR *a3, const ieee80211_tx_status *status);
void Ap11IndicateStationRemoved(MP_PORT *port, const UCHAR mac[6], ULONG reason);
void Ap11IndicatePeerLeft(MP_PORT *port, const UCHAR mac[6], USHORT reason);
void Ap11IndicatePeerDisassociated(MP_PORT *port, const UCHAR mac[6]);
void Ap11IndicateMicFailure(MP_PORT *port, const UCHAR *header, ULONG keyIndex);
void Ap11IndicateLinkSpeed(MP_PORT *port, ULONGLONG txRate, ULONGLONG rxRate);
void Ap11IndicateFrequencyAdopted(MP_PORT *port);
void Ap11ReannounceFrequency(MP_PORT *port, ULONG flag);
void Ap11IndicateStopAp(MP_PORT *port, ULONG reason);
void Ap11IndicateCanSustainAp(MP_PORT *port);
// The authentication algorithm and ciphers of an associated station, as
// the completion and the peer list report them.
struct ieee80211_node;
ULONG Ap11NodeAuthAlgorithm(const ieee80211_node *ni);
ULONG Ap11NodeCipher(const ieee80211_node *ni);

// ---- OIDs (Ap_oids.cpp) ----
ULONG Ap11GetTxLinkSpeed(MP_PORT *port);
ULONG Ap11GetRxLinkSpeed(MP_PORT *port);
NDIS_STATUS Ap11QueryAutoConfigEnabled(MP_PORT *port, ULONG *value);
// The extensible-AP part of the native 802.11 attributes (ExtAPAttributes)
// and the extensible-AP operation mode; freed by Ap11FreeAttributes, also
// after a failure.
NDIS_STATUS Ap11BuildAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes);
void Ap11FreeAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes);
NDIS_STATUS Ap11SetAutoConfigEnabled(MP_PORT *port, ULONG flags);
NDIS_STATUS Ap11SetAssociationDecision(MP_PORT *port, NDIS_OID_REQUEST *request);
// The private P2P requests' group-owner settings, on the port's group-owner
// object: NDIS_STATUS_NOT_SUPPORTED while it has none, INVALID_DATA for a
// setting it refuses.
struct wlan_p2p_noa_report;
struct wlan_p2p_noa_item;
NDIS_STATUS Ap11GetGoNoa(MP_PORT *port, wlan_p2p_noa_report *report);
NDIS_STATUS Ap11SetGoNoa(MP_PORT *port, ULONG count, const wlan_p2p_noa_item *items);
NDIS_STATUS Ap11SetGoParam(MP_PORT *port, ULONG type, ULONG value);
// Additional IEs (two-blob form): every offset + length inside the buffer.
NDIS_STATUS Ap11ValidateBeaconProbeResponseIes(const UCHAR *request, ULONG length, ULONG *bytesNeeded);
NDIS_STATUS Ap11SetBeaconProbeResponseIes(MP_PORT *port, const UCHAR *request);
// The three-blob form of the P2P ports (28-byte header).
NDIS_STATUS Ap11ValidateAdditionalIes(const UCHAR *request, ULONG length, ULONG *bytesNeeded);
NDIS_STATUS Ap11SetAdditionalIes(MP_PORT *port, const UCHAR *request);
NDIS_STATUS Ap11DisassociatePeer(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead,
                                 ULONG *bytesNeeded);
// Query answers: the additional IEs (DOT11_ADDITIONAL_IE), the peer list
// (DOT11_PEER_INFO_LIST) and the BSS entries of an ENUM_BSS_LIST byte array.
NDIS_STATUS Ap11QueryAdditionalIes(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                   ULONG *bytesNeeded);
NDIS_STATUS Ap11EnumeratePeerInfo(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                  ULONG *bytesNeeded);
NDIS_STATUS Ap11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed, ULONG *bytesTotal);
// The excluded list: a DOT11_MAC_ADDRESS_LIST, its length checked.
NDIS_STATUS Ap11QueryExcludedMACAddressList(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                            ULONG *bytesNeeded);
// The port framework's form: the addresses go to buffer (the list's byte 12).
NDIS_STATUS Ap11QueryExcludedMacList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *entries, ULONG *total);
NDIS_STATUS Ap11SetExcludedMACAddressList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead);

// Scan set-up of the AP-family ports.
struct MP_SCAN_PARAMS;
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
NDIS_STATUS Ap11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                               ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind);
void Ap11GetScanRequestor(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot);
// The OS's scan request on an AP port of type 2 or 9: the port's one scan
// (NDIS_STATUS_DOT11_MEDIA_IN_USE while one runs), confirmed by the scan
// event handler with the request's id.
NDIS_STATUS Ap11ScanRequest(MP_PORT *port, ULONG requestId, PVOID request, ULONG length);
void Ap11ScanEventHandler(struct ieee80211vap *vap, PVOID event, PVOID arg);

// Intra-BSS relay: the header rewrite of a frame between two associated
// stations, the relay itself (takes the frame over) and the completion of
// a relayed list.
BOOLEAN Ap11PrepareRelayFrame(MP_PORT *port, wbuf *frame);
void Ap11RelayFrame(MP_ADAPTER *adapter, MP_PORT *port, wbuf *frame);
NDIS_STATUS Ap11RelayComplete(MP_ADAPTER *adapter, PNET_BUFFER_LIST nbl, BOOLEAN atDispatch);

// ---- The VistaAp glue (VistaAp.cpp) ----
NDIS_STATUS VistaApAttach(MP_PORT *port);
void VistaApDetach(MP_PORT *port);
BOOLEAN VistaApIsActive(MP_PORT *port);
// The receive hook over one received frame (802.11 header first): TRUE when
// it took the frame as a vendor indication (the caller returns it).
BOOLEAN VistaApReceiveHook(MP_PORT *port, UCHAR *frame, ULONG length);
// The send hook over one outgoing frame's 802.11 header.
void VistaApSendHook(MP_PORT *port, UCHAR *frame, ULONG length);
// Offset of the LLC/SNAP ether type of a data frame (header length parsed:
// QoS and four-address frames), 0 when the frame is too short to hold it.
ULONG Ap11DataEtherTypeOffset(const UCHAR *frame, ULONG length);
