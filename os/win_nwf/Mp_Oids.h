// OID request entry.
#pragma once
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"

// Runs one request on its port: the glue hooks, the permission check, then
// the ring to the OID thread (or the handler at once for internal requests
// and the AMP queries). PENDING when the OID thread will complete it.
NDIS_STATUS MpPortOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request, BOOLEAN inContext);
// The port's current request: set by the entry, cleared by whichever
// thread completes the request.
inline void MpSetCurrentOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request)
{
    __atomic_store_n(&port->CurrentOidRequest, request, __ATOMIC_RELEASE);
}
// Whether a request came from an administrator's process. NDIS can tell
// that only on the sender's thread, so the entry notes it in the request's
// miniport-reserved area; a handler on the OID thread reads the note of
// the port's current request, one run in its caller's context without an
// entered request asks NDIS.
inline void MpNoteOidCaller(NDIS_OID_REQUEST *request)
{
    request->MiniportReserved[0] = NdisOidCallerPrivileged() ? 1 : 0;
}
inline BOOLEAN MpOidCallerPrivileged(MP_PORT *port)
{
    const NDIS_OID_REQUEST *request = __atomic_load_n(&port->CurrentOidRequest, __ATOMIC_ACQUIRE);
    return request ? (request->MiniportReserved[0] ? TRUE : FALSE) : NdisOidCallerPrivileged();
}
// The handler of the request's type, with the counts written back.
NDIS_STATUS MpRunOidHandler(MP_PORT *port, NDIS_OID_REQUEST *request);
NDIS_STATUS MpAmpOidRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
NDIS_STATUS MpMacOidRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
void MpCompleteOidRequest(MP_ADAPTER *adapter, NDIS_STATUS status, NDIS_OID_REQUEST *request);
void MpCompleteInternalOidRequest(MP_PORT *port, NDIS_HANDLE handle, NDIS_OID_REQUEST *request, NDIS_STATUS status);
void MpCopyOidRequestCounts(const NDIS_OID_REQUEST *request, ULONG *bytesWritten, ULONG *bytesRead,
                            ULONG *bytesNeeded);
void MpNetifSettingsUpdate(MP_PORT *port);

// The ring: NDIS_STATUS_PENDING once queued (the OID thread is woken), or
// NDIS_STATUS_RESOURCES when all eight slots hold requests not yet taken.
NDIS_STATUS MpOidRingPut(MP_ADAPTER *adapter, MP_PORT *port, NDIS_OID_REQUEST *request);
// The OID thread's side: the oldest request, its slot freed; FALSE when empty.
BOOLEAN MpOidRingTake(MP_ADAPTER *adapter, MP_OID_RING_ENTRY *entry);
void MpOidRingReset(MP_ADAPTER *adapter);

// The PHY attribute array of the native 802.11 attributes (one 1092-byte
// record per PHY), and its release once NDIS has the attributes.
NDIS_STATUS MpBuildPhyAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes);
void MpFreePhyAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes);

// The OIDs the adapter reports as supported, and their count.
const ULONG *MpGetSupportedOidList(ULONG *count);

// Hooks and handlers of other layers that the entry calls.
NDIS_STATUS VistaApOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request, BOOLEAN inContext, BOOLEAN *passOn);
NDIS_STATUS P2pVstaOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request, BOOLEAN inContext, BOOLEAN *passOn);
NDIS_STATUS Ap11DirectOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request);
NDIS_STATUS P2pWfdMethodRequest(MP_PORT *port, NDIS_OID_REQUEST *request);
NDIS_STATUS MpCreateMacRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
NDIS_STATUS MpDeleteMacRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
NDIS_STATUS MpStationAttributesRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request);
