// The soft-AP and group-owner port types (2, 5, 9): their least form.
#pragma once
#include "os/win_nwf/port_main.h"
#include "platform/ndis_nbl.h"

// The AP part behind the common port header.
struct MP_AP_PORT {
    MP_PORT Common;
    ULONG DesiredChannel;       // IEEE number, 0 = none
    BOOLEAN DesiredChannel2g;   // 1 = 2.4 GHz, 0 = 5 GHz
    BOOLEAN GroupStartChannel;  // the group-start parameters chose the channel
    ULONG StartCount;           // starts asked for
};

NDIS_STATUS Ap11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void Ap11FreePort(MP_PORT *port);
NDIS_STATUS Ap11InitPort(MP_PORT *port);
void Ap11StopAp(MP_PORT *port);
NDIS_STATUS Ap11StopConnection(MP_PORT *port, ULONG reasons);
NDIS_STATUS Ap11ResetPort(MP_PORT *port);
ULONG Ap11GetTxLinkSpeed(MP_PORT *port);
ULONG Ap11GetRxLinkSpeed(MP_PORT *port);
NDIS_STATUS Ap11QueryAutoConfigEnabled(MP_PORT *port, ULONG *value);
NDIS_STATUS Ap11SetAutoConfigEnabled(MP_PORT *port, ULONG flags);
NDIS_STATUS Ap11StartAp(MP_PORT *port);
void Ap11SetDesiredChannel(MP_PORT *port, ULONG channel, BOOLEAN band2g);
// Additional IEs (two-blob form): every offset + length inside the buffer.
NDIS_STATUS Ap11ValidateBeaconProbeResponseIes(const UCHAR *request, ULONG length, ULONG *bytesNeeded);
NDIS_STATUS Ap11SetBeaconProbeResponseIes(MP_PORT *port, const UCHAR *request);
NDIS_STATUS Ap11DisassociatePeer(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead,
                                 ULONG *bytesNeeded);
// Query answers: the additional IEs (DOT11_ADDITIONAL_IE), the peer list
// (DOT11_PEER_INFO_LIST) and the BSS entries of an ENUM_BSS_LIST byte array.
NDIS_STATUS Ap11QueryAdditionalIes(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                   ULONG *bytesNeeded);
NDIS_STATUS Ap11EnumeratePeerInfo(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                  ULONG *bytesNeeded);
NDIS_STATUS Ap11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed, ULONG *bytesTotal);

// Scan set-up of the AP-family ports.
struct MP_SCAN_PARAMS;
typedef void (*MP_SCAN_CALLBACK)(PVOID context);
NDIS_STATUS Ap11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                               ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind);
void Ap11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot);

// Intra-BSS relay: the header rewrite of a frame between two associated
// stations, the relay itself (takes the frame over) and the completion of
// a relayed list.
BOOLEAN Ap11PrepareRelayFrame(MP_PORT *port, wbuf *frame);
void Ap11RelayFrame(MP_ADAPTER *adapter, MP_PORT *port, wbuf *frame);
NDIS_STATUS VistaApCompleteForwardedNbl(MP_ADAPTER *adapter, PNET_BUFFER_LIST nbl, BOOLEAN atDispatch);
