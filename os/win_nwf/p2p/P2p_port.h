// The Wi-Fi Direct device, client and the older P2P device port types
// (3, 4, 7, 8): their least form.
#pragma once
#include "os/win_nwf/port_main.h"

NDIS_STATUS WfdDevice11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void WfdDevice11FreePort(MP_PORT *port);
NDIS_STATUS WfdDevice11InitPort(MP_PORT *port);
void WfdDevice11Stop(MP_PORT *port);
NDIS_STATUS P2pClient11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void P2pClient11FreePort(MP_PORT *port);
NDIS_STATUS P2pClient11InitPort(MP_PORT *port);
void WfdClient11HaltPort(MP_PORT *port);
void P2pClient11HaltPort(MP_PORT *port);
NDIS_STATUS P2pClient11StopConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS P2pClient11ResetPort(MP_PORT *port);
NDIS_STATUS P2pClient11EnterForcedPowerSave(MP_PORT *port);
NDIS_STATUS P2pClient11LeaveForcedPowerSave(MP_PORT *port);
ULONG P2pClient11GetTxLinkSpeed(MP_PORT *port);
ULONG P2pClient11GetRxLinkSpeed(MP_PORT *port);
NDIS_STATUS P2pDevice11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void P2pDevice11FreePort(MP_PORT *port);
NDIS_STATUS P2pDevice11InitPort(MP_PORT *port);
void P2pDevice11Stop(MP_PORT *port);
NDIS_STATUS P2p11CancelScan(MP_PORT *port);
// Whether the client is in forced power save (read by tests).
ULONG P2pClient11ForcedPowerSave(MP_PORT *port);
// Scans, connections and group membership of the Wi-Fi Direct ports.
NDIS_STATUS P2pDevice11ScanRequest(MP_PORT *port, ULONG requesterId, PVOID request, ULONG length);
NDIS_STATUS P2pClient11ScanRequest(MP_PORT *port, ULONG requesterId, PVOID request, ULONG length);
NDIS_STATUS P2pClient11Connect(MP_PORT *port);
NDIS_STATUS P2pClient11Disconnect(MP_PORT *port);
NDIS_STATUS Wfd11ConnectToGroupRequest(MP_PORT *port);
NDIS_STATUS Wfd11DisconnectFromGroupRequest(MP_PORT *port);
NDIS_STATUS P2pDevice11FlushBSSList(MP_PORT *port);
NDIS_STATUS P2pScanRequestOid(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded);
NDIS_STATUS P2pSetAdditionalIes(MP_PORT *port, const UCHAR *request);
NDIS_STATUS P2pClient11SetPowerMgmtRequest(MP_PORT *port, ULONG level);
// Query answers of the Wi-Fi Direct ports.
NDIS_STATUS P2pClient11EnumerateAssociationInfo(MP_PORT *port, UCHAR *list, ULONG length);
NDIS_STATUS WfdDevice11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed,
                                        ULONG *bytesTotal);
NDIS_STATUS P2pClient11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed,
                                        ULONG *bytesTotal);
UCHAR Wfd11GetDialogToken(MP_PORT *port);
// Writes the listen channel into the byte after the record's header.
NDIS_STATUS Wfd11QueryDeviceListenChannel(MP_PORT *port, UCHAR *record);

// Scan set-up of the Wi-Fi Direct and P2P ports.
struct MP_SCAN_PARAMS;
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
NDIS_STATUS P2p11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind);
void P2p11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot);

// The Wi-Fi Direct attributes of the native 802.11 attributes (NDIS 6.30):
// built when the device and the registry allow Wi-Fi Direct; they take the
// adapter's device address and its two interface addresses.
struct NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
NDIS_STATUS Wfd11BuildAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes);
void Wfd11FreeAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes);
