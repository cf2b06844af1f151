// OID request entry: the port a request belongs to, the hooks that see it
// first, the permission check, the ring to the OID thread and completion.
#include "os/win_nwf/Mp_Oids.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"

namespace {
// Marks the requests the driver issues itself, as opposed to those NDIS hands in.
constexpr ULONG INTERNAL_TAG = POOL_TAG("WynM");
constexpr ULONG PROMISCUOUS_FILTERS = 0x2200020;
constexpr ULONG ALL_MULTICAST_FILTERS = 0x100004;

// Keep this list in step with the switch in MpMacOidRequest: an OID named only here would be
// diverted from the port path and then answered NOT_SUPPORTED.
bool is_mac_oid(NDIS_OID oid)
{
    return oid == OID_DOT11_CREATE_MAC || oid == OID_DOT11_DELETE_MAC || oid == MP_OID_STATION_ATTRIBUTES ||
           oid == MP_OID_AMP_CREATE_MAC || oid == MP_OID_AMP_DELETE_MAC;
}

// The flags word is changed with interlocked operations from other threads.
ULONG flags_now(const MP_ADAPTER *adapter) { return __atomic_load_n(&adapter->Flags, __ATOMIC_ACQUIRE); }

bool surprise_removed(const MP_ADAPTER *adapter) { return (flags_now(adapter) & MP_ADAPTER_SURPRISE_REMOVED) != 0; }

// Ports with either glue can have internal requests on their OidQueue, so their results and
// completions take the path that also runs the next queued one.
bool has_glue(const MP_PORT *port) { return port->ApGlue || port->P2pGlueOn; }

// The tag is looked for in the first four bytes of two neighbouring pointer-sized words, at
// offsets 0 and 8 in a 64-bit build. Both must match before a request may be treated as an
// MP_PORT_OID_REQUEST.
bool is_internal(const NDIS_OID_REQUEST *request)
{
    ULONG w0, w1;
    std::memcpy(&w0, request->SourceReserved, 4);
    std::memcpy(&w1, request->SourceReserved + sizeof(PVOID), 4);
    return w0 == INTERNAL_TAG && w1 == INTERNAL_TAG;
}

// A hook of the soft-AP or P2P glue: its answer stands unless it said the
// OID is not its own.
bool offer_to_glue(MP_PORT *port, NDIS_OID_REQUEST *request, BOOLEAN inContext, NDIS_STATUS *result,
                   NDIS_STATUS (*hook)(MP_PORT *, NDIS_OID_REQUEST *, BOOLEAN, BOOLEAN *))
{
    // Made current before the hook runs, so that a privilege query from inside it finds this
    // request's note. If the hook answers, the request stays current and MpPortOidRequest clears
    // it later.
    MpSetCurrentOidRequest(port, request);
    BOOLEAN passOn = FALSE;
    *result = hook(port, request, inContext, &passOn);
    // Passing on takes both signs, the INVALID_OID status and the flag. With any other status,
    // PENDING included, the flag is ignored, since the hook has then dealt with the request.
    if (*result != NDIS_STATUS_INVALID_OID)
        passOn = FALSE;
    if (!passOn)
        return true;
    MpSetCurrentOidRequest(port, nullptr);
    return false;
}
} // namespace

// ---- The ring ----------------------------------------------------------------------------------------
// A slot stays taken from the moment a producer fills it until the OID
// thread has copied it out; a full ring refuses rather than overwrite a
// request NDIS is waiting for.
NDIS_STATUS MpOidRingPut(MP_ADAPTER *adapter, MP_PORT *port, NDIS_OID_REQUEST *request)
{
    MP_OID_RING &ring = adapter->OidRing;
    KIRQL old;
    // The lock only orders producers among themselves. MpOidRingTake never takes it, so the two
    // sides meet solely through the atomic Request field.
    KeAcquireSpinLock(&ring.ProducerLock, &old);
    UCHAR put = __atomic_load_n(&ring.WriteIndex, __ATOMIC_RELAXED);
    MP_OID_RING_ENTRY &slot = ring.Entries[put];
    // A non-null Request is the only sign of a full ring; the two indices are never compared. That
    // lets all slots be used, with no spare one to tell full from empty.
    if (__atomic_load_n(&slot.Request, __ATOMIC_ACQUIRE)) {
        KeReleaseSpinLock(&ring.ProducerLock, old);
        return NDIS_STATUS_RESOURCES;
    }
    // Port goes in before the release store of Request. A consumer that sees the request is then
    // sure to see its port as well.
    slot.Port = port;
    __atomic_store_n(&slot.Request, request, __ATOMIC_RELEASE);
    // The mask wraps the index and needs a power-of-two ring size: with eight slots, 7 + 1 masked
    // by 7 is 0.
    __atomic_store_n(&ring.WriteIndex, static_cast<UCHAR>((put + 1) & (MP_OID_RING_SIZE - 1)), __ATOMIC_RELEASE);
    KeReleaseSpinLock(&ring.ProducerLock, old);
    // Signalled after the slot is published, so the woken thread finds the request. It may even
    // complete it before this function returns, so the caller must not count on the request after
    // PENDING.
    MpSignalOidThread(adapter);
    return NDIS_STATUS_PENDING;
}

// Meant for a single consumer, as nothing here keeps two callers from taking the same slot. On
// FALSE the caller's entry is left unchanged.
BOOLEAN MpOidRingTake(MP_ADAPTER *adapter, MP_OID_RING_ENTRY *entry)
{
    MP_OID_RING &ring = adapter->OidRing;
    UCHAR get = __atomic_load_n(&ring.ReadIndex, __ATOMIC_RELAXED);
    MP_OID_RING_ENTRY &slot = ring.Entries[get];
    NDIS_OID_REQUEST *request = __atomic_load_n(&slot.Request, __ATOMIC_ACQUIRE);
    if (!request)
        return FALSE;
    entry->Port = slot.Port;
    entry->Request = request;
    slot.Port = nullptr;
    __atomic_store_n(&ring.ReadIndex, static_cast<UCHAR>((get + 1) & (MP_OID_RING_SIZE - 1)), __ATOMIC_RELEASE);
    // This must be the last store. Once Request is null a producer may refill the slot, and
    // clearing Port after that would wipe out the new request's port.
    __atomic_store_n(&slot.Request, static_cast<NDIS_OID_REQUEST *>(nullptr), __ATOMIC_RELEASE);
    return TRUE;
}

// Queued requests are dropped without being completed, and the lock is set up anew, so neither a
// producer nor the consumer may be at work on the ring.
void MpOidRingReset(MP_ADAPTER *adapter)
{
    MP_OID_RING &ring = adapter->OidRing;
    KeInitializeSpinLock(&ring.ProducerLock);
    for (MP_OID_RING_ENTRY &e : ring.Entries)
        e = MP_OID_RING_ENTRY{};
    ring.ReadIndex = 0;
    ring.WriteIndex = 0;
}

// ---- Handlers -------------------------------------------------------------------------------------------
// A handler that pends has written its counts into the request before it
// handed the request on; it may be completed already, so nothing more is
// written into it here.
NDIS_STATUS MpRunOidHandler(MP_PORT *port, NDIS_OID_REQUEST *r)
{
    // The counts are collected in locals that start at 0, so a handler that sets none of them
    // reports zeros instead of whatever the request held before.
    NDIS_OID oid = NdisOidOfRequest(r);
    switch (r->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
        ULONG written = 0, needed = 0;
        NDIS_STATUS s = MpQueryInformation(port, oid, r->DATA.QUERY_INFORMATION.InformationBuffer,
                                           r->DATA.QUERY_INFORMATION.InformationBufferLength, &written, &needed);
        if (s != NDIS_STATUS_PENDING) {
            r->DATA.QUERY_INFORMATION.BytesWritten = written;
            r->DATA.QUERY_INFORMATION.BytesNeeded = needed;
        }
        return s;
    }
    // A set reports the bytes it consumed, a query the bytes it produced, and a method both.
    case NdisRequestSetInformation: {
        ULONG read = 0, needed = 0;
        NDIS_STATUS s = MpSetInformation(port, oid, r->DATA.SET_INFORMATION.InformationBuffer,
                                         r->DATA.SET_INFORMATION.InformationBufferLength, &read, &needed);
        if (s != NDIS_STATUS_PENDING) {
            r->DATA.SET_INFORMATION.BytesRead = read;
            r->DATA.SET_INFORMATION.BytesNeeded = needed;
        }
        return s;
    }
    case NdisRequestMethod: {
        ULONG written = 0, read = 0, needed = 0;
        NDIS_STATUS s = MpMethodRequest(port, oid, r->DATA.METHOD_INFORMATION.InformationBuffer,
                                        r->DATA.METHOD_INFORMATION.InputBufferLength,
                                        r->DATA.METHOD_INFORMATION.OutputBufferLength,
                                        r->DATA.METHOD_INFORMATION.MethodId, &written, &read, &needed);
        if (s != NDIS_STATUS_PENDING) {
            r->DATA.METHOD_INFORMATION.BytesWritten = written;
            r->DATA.METHOD_INFORMATION.BytesRead = read;
            r->DATA.METHOD_INFORMATION.BytesNeeded = needed;
        }
        return s;
    }
    // Other request types are refused with their counts untouched.
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

// ---- Entry points --------------------------------------------------------------------------------------
NDIS_STATUS MpMacOidRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request)
{
    // These handlers take the adapter, not a port: MAC creation and deletion change the set of
    // ports, and the station attributes come from port slot 0 whatever port the request names.
    switch (NdisOidOfRequest(request)) {
    case OID_DOT11_CREATE_MAC:
    case MP_OID_AMP_CREATE_MAC: return MpCreateMacRequest(adapter, request);
    case OID_DOT11_DELETE_MAC:
    case MP_OID_AMP_DELETE_MAC: return MpDeleteMacRequest(adapter, request);
    case MP_OID_STATION_ATTRIBUTES: return MpStationAttributesRequest(adapter, request);
    default: return NDIS_STATUS_NOT_SUPPORTED;
    }
}

NDIS_STATUS MPOidRequest(NDIS_HANDLE adapterContext, NDIS_OID_REQUEST *request)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    if (!adapter || !request)
        return NDIS_STATUS_INVALID_DATA;
    NDIS_OID oid = NdisOidOfRequest(request);
    if (surprise_removed(adapter))
        return NDIS_STATUS_FAILURE;
    // Has to happen before the request can reach a hook, a handler or the OID thread, since all of
    // them may rely on the note.
    MpNoteOidCaller(request);
    MP_PORT *port = Port11LookupByPortNumber(adapter, request->PortNumber);
    // Creating and deleting MACs run in a work item of their own, but they
    // are checked like every other request first.
    if (is_mac_oid(oid)) {
        if (port) {
            NDIS_STATUS s = Port11ValidateOidRequest(port, request);
            if (s != NDIS_STATUS_SUCCESS)
                return s;
        }
        return MpMacOidRequest(adapter, request);
    }
    if (!port)
        return NDIS_STATUS_INVALID_PORT;
    // FALSE sends ordinary requests through the ring. A result other than PENDING means a glue
    // answer, a failed check, a full ring or an AMP query run at once.
    NDIS_STATUS result = MpPortOidRequest(port, request, FALSE);
    if (result == NDIS_STATUS_PENDING || !adapter->InternalRequestSwitch)
        return result;
    if (result != NDIS_STATUS_INVALID_PORT) {
        // The handler may have replaced the port object.
        port = Port11LookupByPortNumber(adapter, request->PortNumber);
        // A port that vanished while its request ran turns the result into INVALID_PORT, even if
        // the handler had succeeded.
        if (!port)
            return NDIS_STATUS_INVALID_PORT;
    }
    // The status of the queue run goes back in place of the result, and it can be PENDING while an
    // internal request is still under way.
    if (has_glue(port))
        return MpRunNextPortOidRequest(port, result);
    return result;
}

// Adds the halt test to the normal entry. It comes first, so an adapter both halting and removed
// answers CLOSING.
NDIS_STATUS MpAmpOidRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request)
{
    if (flags_now(adapter) & MP_ADAPTER_HALT_IN_PROGRESS)
        return NDIS_STATUS_CLOSING;
    if (surprise_removed(adapter))
        return NDIS_STATUS_FAILURE;
    return MPOidRequest(adapter, request);
}

// NDIS does not serialize direct requests with ordinary ones, so they bypass the ring and leave
// the port's single current-request field alone.
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE adapterContext, NDIS_OID_REQUEST *request)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    if (!adapter || !request)
        return NDIS_STATUS_INVALID_DATA;
    if (surprise_removed(adapter))
        return NDIS_STATUS_FAILURE;
    MP_PORT *port = Port11LookupByPortNumber(adapter, request->PortNumber);
    if (!port)
        return NDIS_STATUS_INVALID_PORT;
    return Port11DirectOidRequest(port, request);
}

// The soft-AP hook is asked first, and only on an EXTAP port, then the P2P hook. The permission
// check and the handler are reached only when neither has answered.
NDIS_STATUS MpPortOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request, BOOLEAN inContext)
{
    MP_ADAPTER *adapter = port->Adapter;
    NDIS_OID oid = NdisOidOfRequest(request);
    NDIS_STATUS result;
    bool answered = false;
    if (port->ApGlue && port->PortType == MP_PORT_TYPE_EXTAP)
        answered = offer_to_glue(port, request, inContext, &result, VistaApOidRequest);
    if (!answered && port->P2pGlueOn)
        answered = offer_to_glue(port, request, inContext, &result, P2pVstaOidRequest);
    if (!answered) {
        result = Port11ValidateOidRequest(port, request);
        if (result != NDIS_STATUS_SUCCESS)
            return result;
        // Must precede the ring: the OID thread can take and complete the request before
        // MpOidRingPut returns, and setting it afterwards would leave a finished request marked as
        // current.
        MpSetCurrentOidRequest(port, request);
        if (!inContext && !MpIsAmpQueryOid(oid)) {
            result = MpOidRingPut(adapter, port, request);
            // A refused request is nobody's current one (unless a completion
            // has cleared it already).
            NDIS_OID_REQUEST *mine = request;
            // A compare-exchange and not a plain store, because the field may name another request
            // by now, and that one has to stay.
            if (result != NDIS_STATUS_PENDING)
                __atomic_compare_exchange_n(&port->CurrentOidRequest, &mine, static_cast<NDIS_OID_REQUEST *>(nullptr),
                                            false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
            return result;
        }
        result = MpRunOidHandler(port, request);
    }
    // After PENDING the request may be completed and gone, so even its PortNumber must not be
    // read. With INVALID_PORT there is no port left to clear.
    if (result == NDIS_STATUS_PENDING || result == NDIS_STATUS_INVALID_PORT)
        return result;
    // Looked up again because the handler may have removed or replaced the port object, and the
    // old pointer would then be stale. Without an adapter there is no table to search, so the
    // original port is used.
    MP_PORT *now = adapter ? Port11LookupByPortNumber(adapter, request->PortNumber) : port;
    if (!now)
        return NDIS_STATUS_INVALID_PORT;
    MpSetCurrentOidRequest(now, nullptr);
    return result;
}

// ---- Completion -----------------------------------------------------------------------------------
void MpCompleteOidRequest(MP_ADAPTER *adapter, NDIS_STATUS status, NDIS_OID_REQUEST *request)
{
    // Only the AMP link issues these. As on the OID thread, a request whose
    // hook is gone still completes, so it is never lost. A deletion names
    // the port it has just removed, so the hook is found before the port.
    const NDIS_OID oid = NdisOidOfRequest(request);
    if ((oid == MP_OID_AMP_CREATE_MAC || oid == MP_OID_AMP_DELETE_MAC) && adapter->AmpOidCompleteHook) {
        adapter->AmpOidCompleteHook(request, status, adapter);
        return;
    }
    MP_PORT *port = Port11LookupByPortNumber(adapter, request->PortNumber);
    if (!port) {
        NdisMOidRequestComplete(adapter->MiniportAdapterHandle, request, status);
        return;
    }
    // No port is passed, so an internal request is accounted to the Owner stored in it. Requests
    // from NDIS on such a port are still completed to NDIS.
    if (has_glue(port)) {
        MpCompleteInternalOidRequest(nullptr, adapter->MiniportAdapterHandle, request, status);
        return;
    }
    NdisMOidRequestComplete(adapter->MiniportAdapterHandle, request, status);
}

// Finishes one internal request, starts the next on the port, and completes the NDIS request
// behind them once nothing more is pending. Anything without the internal tags goes straight to
// NDIS.
void MpCompleteInternalOidRequest(MP_PORT *port, NDIS_HANDLE handle, NDIS_OID_REQUEST *request, NDIS_STATUS status)
{
    if (!is_internal(request)) {
        NdisMOidRequestComplete(handle, request, status);
        return;
    }
    // The cast holds only after the tag check, and relies on the NDIS request being the first
    // member of the record.
    auto *done = reinterpret_cast<MP_PORT_OID_REQUEST *>(request);
    if (!port)
        port = done->Owner;
    if (!port)
        return;
    // Fetched before the frees below, because the queue head that holds it is usually the very
    // record being finished.
    NDIS_OID_REQUEST *external = nullptr;
    if (MP_PORT_OID_REQUEST *head = port->OidQueue) {
        external = head->External;
        port->OidQueue = head->Next;
        // When the head is the finished request, the free after this block releases it; freeing it
        // here too would be a double free.
        if (head != done)
            qfw_os_mem_free_tracked(head);
    }
    qfw_os_mem_free_tracked(done);
    // PENDING means another internal request is now running, so the NDIS request must not be
    // completed yet.
    if (MpRunNextPortOidRequest(port, status) == NDIS_STATUS_PENDING)
        return;
    // NDIS gets the status of the request just finished, not the one returned by the queue run.
    if (external)
        NdisMOidRequestComplete(handle, external, status);
}

// Only the counts that exist for the request's type are written: a query leaves bytesRead alone, a
// set leaves bytesWritten alone, and an unknown type leaves all three. Callers should set them
// beforehand.
void MpCopyOidRequestCounts(const NDIS_OID_REQUEST *r, ULONG *bytesWritten, ULONG *bytesRead, ULONG *bytesNeeded)
{
    switch (r->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        *bytesWritten = r->DATA.QUERY_INFORMATION.BytesWritten;
        *bytesNeeded = r->DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    case NdisRequestSetInformation:
        *bytesRead = r->DATA.SET_INFORMATION.BytesRead;
        *bytesNeeded = r->DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        *bytesWritten = r->DATA.METHOD_INFORMATION.BytesWritten;
        *bytesRead = r->DATA.METHOD_INFORMATION.BytesRead;
        *bytesNeeded = r->DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    default:
        break;
    }
}

// Brings the port's bits in the two adapter-wide bitmaps in line with its PacketFilter. Call it
// after the filter has changed.
void MpNetifSettingsUpdate(MP_PORT *port)
{
    MP_ADAPTER *adapter = port->Adapter;
    // A wait that runs out is waited again: going on would let go of a
    // lock another holder has. Above PASSIVE_LEVEL no wait is possible and
    // the bitmaps change without it, as the filter's readers there read.
    const bool locked = OS_RWLOCK_WRITE_LOCK_WAIT(&adapter->NetifSettingsLock, __func__, __LINE__);
    // One bit per port slot, so slot 3 owns 0x8. The slot index must stay below 32.
    ULONG bit = 1u << port->SlotIndex;
    // Any one bit of the mask is enough. A filter of 0x20 on slot 2 sets 0x4 here, and a later
    // filter without mask bits clears it again while other ports' bits stay.
    if (port->PacketFilter & PROMISCUOUS_FILTERS)
        adapter->PromiscuousPortBitmap |= bit;
    else
        adapter->PromiscuousPortBitmap &= ~bit;
    if (port->PacketFilter & ALL_MULTICAST_FILTERS)
        adapter->AllMulticastPortBitmap |= bit;
    else
        adapter->AllMulticastPortBitmap &= ~bit;
    if (locked)
        OS_RWLOCK_WRITE_UNLOCK(&adapter->NetifSettingsLock, __func__, __LINE__);
}
