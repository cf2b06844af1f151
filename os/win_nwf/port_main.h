// Ports: the roles the adapter plays towards NDIS.
#pragma once
#include "platform/ke.h"
#include "platform/ndis.h"
#include "platform/ndis_oid.h"

struct MP_ADAPTER;
struct wyn_hw_device;
struct ieee80211com;
struct ieee80211vap;
struct wbuf;

enum : ULONG {
    MP_PORT_TYPE_EXTSTA = 1,
    MP_PORT_TYPE_EXTAP = 2,
    MP_PORT_TYPE_WFD_DEVICE = 3,
    MP_PORT_TYPE_WFD_CLIENT = 4,
    MP_PORT_TYPE_WFD_GO = 5,
    MP_PORT_TYPE_AMP = 6,
    MP_PORT_TYPE_P2P_DEVICE = 7,
    MP_PORT_TYPE_P2P_CLIENT = 8,
    MP_PORT_TYPE_P2P_GO = 9,
};

// Operation-mode codes.
enum : ULONG {
    DOT11_OPERATION_MODE_EXTENSIBLE_STATION = 0x4,
    DOT11_OPERATION_MODE_EXTENSIBLE_AP = 0x8,
    DOT11_OPERATION_MODE_WFD_DEVICE = 0x10,
    DOT11_OPERATION_MODE_WFD_GROUP_OWNER = 0x20,
    DOT11_OPERATION_MODE_WFD_CLIENT = 0x40,
    MP_OPERATION_MODE_AMP = 0xFF,
    MP_OPERATION_MODE_P2P_DEVICE = 0x100,
    DOT11_OPERATION_MODE_NETWORK_MONITOR = 0x80000000,
};

// Port flags; a port is stopping while any bit of the mask is set.
enum : ULONG {
    MP_PORT_INITIALIZING = 0x1,
    MP_PORT_HALTING = 0x10,
    MP_PORT_STOPPED_FOR_RESET = 0x20,
    MP_PORT_CANNOT_SEND_MASK = 0x33,
};
enum : ULONG { MP_PORT_INIT_STATE = 1, MP_PORT_OP_STATE = 2 };
enum : ULONG { MP_PORT_STOP_IDLE = 0, MP_PORT_STOP_WAIT_VAP = 2, MP_PORT_STOP_TERMINATING = 3 };
constexpr ULONG MP_PORT_COUNTERS = 10;

// A queued internal OID request: a copy of the request and the next one.
struct MP_PORT_OID_REQUEST {
    NDIS_OID_REQUEST Request;
    MP_PORT_OID_REQUEST *Next;
    // OID entry: the NDIS request being handled on the port when this one
    // was made (completed after it), and the port that made it.
    NDIS_OID_REQUEST *External;
    struct MP_PORT *Owner;
};

// The part common to every port; each port type appends its own part.
struct MP_PORT {
    NDIS_HANDLE MiniportAdapterHandle;
    ULONG PortType;
    NDIS_PORT_NUMBER PortNumber;
    ULONG SlotIndex;
    PVOID ApGlue;
    ULONG P2pGlueOn;
    ULONG P2pRole;
    MP_ADAPTER *Adapter;
    ULONG PortFlags;
    NDIS_SPIN_LOCK PortLock;
    wyn_hw_device *HwDevice;
    ieee80211com *Ic;
    ieee80211vap *Vap;
    NDIS_EVENT PortEvent;
    ULONG StopState; // atomic: a stop sets it, the vap's notices on other threads read it
    // Stops now waiting for the vap (under the port lock): they share the
    // stop state and the port event.
    ULONG StopWaiters;
    KMUTEX PortMutex;
    LONG InitCount;
    ULONG OpMode;
    ULONG PortState;
    ULONG AutoConfig;
    ULONG NdisPortWords[2];
    UCHAR HwMacAddress[6];
    UCHAR CurrentMacAddress[6];
    ULONG AssignedAddress[2];
    USHORT ScanRequestorId;
    MP_PORT_OID_REQUEST *OidQueue;
    ULONG Counters[MP_PORT_COUNTERS];
    HANDLE NamedEvents[4];
    PKEVENT NamedEventObjects[4];
    // Private requests: the companion's context word and the network-list
    // offload's result record (139 words, filled by the station part).
    ULONG PrivateContextWord;
    ULONG NetworkListResult[139];
    // The companion's switches: the station lists no BSS entries while the
    // suppression word is set; the radio was switched off by a private
    // request; the vap's private extension record (made on first use).
    ULONG BssListSuppress;
    UCHAR PrivateRadioOff;
    UCHAR *PrivateExtension;
    // The port's application-element handle on its vap (made on first use,
    // deleted before the vap goes).
    struct wlan_mlme_app_ie_handle *PrivateAppIe;
    // The OID request the port is carrying out (a set request that finishes
    // later completes it), the automatic power-save mark and the packet
    // filter the OS set.
    NDIS_OID_REQUEST *CurrentOidRequest;
    ULONG AutoPowerSave;
    volatile LONG PacketFilter;
    // The id of the port's running scan (the scanner writes it).
    USHORT ScanId;
    // The private P2P device port this port created, if any.
    MP_PORT *P2pDevicePort;
    // The P2P glue's context (made when the glue flag is first set).
    PVOID P2pGlue;
    // The last default-key request set on this port, which the wake path
    // installs again on it with the group key the chip took while the host
    // slept; gone with the port's connection. Whether the port armed wake
    // on WLAN at the last sleep.
    ULONG DefaultKeyCopyLength;
    UCHAR DefaultKeyCopy[272];
    BOOLEAN WakeArmed;
};
// Set on every port while any port of the adapter is in network-monitor mode.
constexpr ULONG MP_PORT_NETWORK_MONITOR = 0x8000;
// Updates the adapter's promiscuous and all-multicast port bitmaps from the
// port's packet filter.
void MpNetifSettingsUpdate(MP_PORT *port);
NDIS_STATUS Port11SetPowerLevel(MP_PORT *port, ULONG level);
NDIS_STATUS Port11StationListRequest(MP_PORT *port, PVOID list);
// The vap's default transmit key index, and the port's operation-mode code.
ULONG Port11GetDefaultKeyId(MP_PORT *port);
ULONG Port11GetOperationMode(MP_PORT *port);
// Vap parameter 46 from the first byte of a private method request; a
// station, or a Wi-Fi Direct client or group owner, of the adapter's kind.
NDIS_STATUS Port11SetVapParam46(MP_PORT *port, const UCHAR *value, ULONG length, ULONG *needed);
// The vap's station addresses for the companion's query: a node walk adds
// each station's address once, 8 at most; the count after the node.
struct ieee80211vap;
struct ieee80211_node;
ULONG Port11AddPeerAddress(ieee80211vap *vap, ieee80211_node *ni);
void Port11CollectStationAddresses(MP_PORT *port);

// Stopping the port's vap: with wait, the caller waits for the stop to
// complete, which Port11VapStopped reports: TRUE for 2 s at most (the stop
// may wait for nodes the caller lets go after the call), and
// MP_STOP_VAP_WAIT_STOPPED for as long as it takes, each 2 s past reported,
// for a caller that goes on to what needs the vap stopped.
constexpr BOOLEAN MP_STOP_VAP_WAIT_STOPPED = 2;
NDIS_STATUS Port11StopVapBss(MP_PORT *port, ULONG flags, BOOLEAN wait);
NDIS_STATUS Port11StopVapAndWait(MP_PORT *port);
void Port11VapStopped(MP_PORT *port);
// The port's vap was freed (the upper MAC's device event): ends a terminate's wait.
void Port11VapFreed(MP_PORT *port);
// The adapter's other ports by kind; each out pointer may be null.
void Port11CountActivePorts(MP_PORT *port, ULONG *infrastructure, ULONG *adHoc, ULONG *softAp, ULONG *clients,
                            ULONG *groupOwners, ULONG *amp, ULONG *others);
BOOLEAN Port11GetConnectedChannel(MP_PORT *port, ULONG *channel);

// Port type table.
ULONG Port11OpModeToPortType(ULONG opMode, ULONG p2pRole);
ULONG Port11OpModeOfType(ULONG type);

// Life of a port.
NDIS_STATUS Port11AllocatePort(MP_ADAPTER *adapter, ULONG type, const ULONG assignedAddress[2], MP_PORT **out);
void Port11FreePort(MP_PORT *port);
NDIS_STATUS Port11Initialize(MP_PORT *port);
void Port11EndInitialization(MP_PORT *port);
NDIS_STATUS Port11Pause(MP_PORT *port, ULONG scanId, BOOLEAN wait);
NDIS_STATUS Port11Restart(MP_ADAPTER *adapter, MP_PORT *port);
void Port11Halt(MP_PORT *port);
NDIS_STATUS Port11StopConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS Port11ResumeConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS Port11ResetBegin(MP_PORT *port, PVOID request);
NDIS_STATUS Port11ResetEnd(MP_PORT *port, PVOID request);
NDIS_STATUS Port11ResetPort(MP_PORT *port);
void Port11Terminate(MP_PORT *port);
// The port's vap deleted by remove (the vap itself, or the object that owns
// it); unless the port halts, waits until the vap is freed and has given
// its lower-MAC interface back, so that a port made next may take it.
struct ieee80211vap;
void Port11DeleteVap(MP_PORT *port, void (*remove)(MP_PORT *port, ieee80211vap *vap));
void Port11InitCounters(MP_PORT *port);
MP_PORT *Port11LookupByPortNumber(MP_ADAPTER *adapter, NDIS_PORT_NUMBER number);
MP_PORT *Port11FindAmpPort(MP_ADAPTER *adapter);
BOOLEAN Port11IsConnected(MP_PORT *port);
NDIS_STATUS Port11SetCurrentOperationMode(MP_PORT *port, MP_PORT **newPort, ULONG opMode);
NDIS_STATUS PortChangePortType(MP_PORT *port, ULONG newType, MP_PORT **newPort);
NDIS_STATUS MpRunNextPortOidRequest(MP_PORT *port, NDIS_STATUS status);
// Appends an internal request (a set or a method, its input copied, room for
// outLength bytes of output) to the port's queue, run after the outer
// request; STATUS_INSUFFICIENT_RESOURCES without memory.
NDIS_STATUS MpQueuePortOidRequest(MP_PORT *port, NDIS_REQUEST_TYPE type, NDIS_OID oid, const void *input,
                                  ULONG inLength, ULONG outLength);
// Removes the port from its adapter's array (a MAC deletion's step).
void MpRemovePortFromAdapter(MP_ADAPTER *adapter, MP_PORT *port);

// Dispatchers and the OID permission check.
NDIS_STATUS Port11ValidateOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request);
BOOLEAN Port11IsStopping(const MP_PORT *port);
NDIS_STATUS Port11SendFrame(MP_PORT *port, wbuf *frame);
BOOLEAN Port11CanSend(MP_PORT *port);
struct ieee80211_rx_status;
NTSTATUS Port11ReceiveFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
NTSTATUS Port11ReceiveRawFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
// A running station port's client extensions see each frame its vap
// receives (while the adapter's CCX switch is on) and each completion; the
// receive hook's failure refuses the frame.
struct ieee80211_tx_status;
NDIS_STATUS Port11StationRxHook(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status);
void Port11StationTxHook(MP_PORT *port, wbuf *frame, const ieee80211_tx_status *status);
NDIS_STATUS Port11EnterForcedPowerSave(MP_PORT *port);
NDIS_STATUS Port11LeaveForcedPowerSave(MP_PORT *port);
ULONG Port11LinkSpeed(ULONG kbps);
ULONG Port11GetTxLinkSpeed(MP_PORT *port);
ULONG Port11GetRxLinkSpeed(MP_PORT *port);
// Gives a held scan requestor id back to the scanner of the port's vap.
void Port11ClearScanRequestor(MP_PORT *port, USHORT requestorId);
NDIS_STATUS Port11QueryAutoConfig(MP_PORT *port, ULONG *value);
// OID entry: a direct OID request by port type.
NDIS_STATUS Port11DirectOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request);
// The excluded-address list set by port type (a DOT11 list of 6-byte
// addresses, checked against its length), and the keepers of each type.
NDIS_STATUS Port11SetExcludedMacList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead);
// The port's excluded addresses into buffer (the list's byte 12, length
// bytes) with their counts; STATUS_INVALID_PARAMETER on a type without a list.
NDIS_STATUS Port11QueryExcludedMacList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *entries, ULONG *total);
NDIS_STATUS Sta11SetExcludedMACAddressList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead);
NDIS_STATUS Ap11SetExcludedMACAddressList(MP_PORT *port, const UCHAR *list, ULONG length, ULONG *bytesRead);
NDIS_STATUS P2pClient11SetExcludedMACAddressList(MP_PORT *port, const UCHAR *list, ULONG *bytesRead);
// Looks a permission row up; null when the OID has none.
struct MP_OID_PERMISSION {
    NDIS_OID Oid;
    ULONG Permission;
    ULONG MinLength;
};
const MP_OID_PERMISSION *Port11FindOidPermission(NDIS_OID oid);
// Every row of the permission table.
const MP_OID_PERMISSION *Port11OidPermissionRows(ULONG *count);

// The zeroed "WynM" block of a port object of the given size (its type's
// part after the common part), and its release.
MP_PORT *MpAllocatePortObject(MP_ADAPTER *adapter, ULONG size);
void MpFreePortObject(MP_PORT *port);

// Answers built from the vap.
ULONG Port11MapAuthAlgorithm(ULONG mode, ULONG keyMgmt);
NDIS_STATUS Port11QueryAlgorithmList(ULONG value, PVOID buffer, ULONG size, ULONG *bytesWritten, ULONG *bytesNeeded);
ULONG Port11GetAuthAlgorithm(MP_PORT *port);
ULONG Port11GetCipherAlgorithm(MP_PORT *port);
NDIS_STATUS Port11QueryAuthAlgorithmList(MP_PORT *port, PVOID buffer, ULONG size, ULONG *bytesWritten,
                                         ULONG *bytesNeeded);
NDIS_STATUS Port11QueryCipherAlgorithmList(MP_PORT *port, PVOID buffer, ULONG size, ULONG *bytesWritten,
                                           ULONG *bytesNeeded);
NDIS_STATUS Port11QueryCipherList(MP_PORT *port, PVOID buffer, ULONG size, ULONG *bytesWritten, ULONG *bytesNeeded);
void Port11GetDeviceParam31(MP_PORT *port, UCHAR *value);
