// Virtual MACs: NDIS ports beyond the default one, created and deleted in a
// work item under the operation mutex.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_vap.h"

namespace {
// Both requests use the same 16-byte record. Creation writes the port number at offset 4 and the
// MAC address at offset 8. Deletion reads only the number at offset 4.
constexpr ULONG MAC_INFO_SIZE = 16;
// Compared with the first word of an AMP create request. Any other value there leaves the new port
// an ordinary station port.
constexpr ULONG AMP_SELECTOR = 255;
// This number is fixed and does not come from NdisMAllocatePort, so such a port is neither
// activated, deactivated nor freed with NDIS.
constexpr NDIS_PORT_NUMBER AMP_PORT_NUMBER = 100;
constexpr ULONG MAC_WORK_ITEM = 1; // the adapter's work items: reset, MAC, two spare
// The event code decides what pnp_event's buffer must hold: a whole NDIS_PORT_RECORD for an
// activation, the bare port number for a deactivation.
constexpr ULONG NET_EVENT_PORT_ACTIVATION = 10;
constexpr ULONG NET_EVENT_PORT_DEACTIVATION = 11;
// Bits of the second word of a create request. The device bit is tested first, so a request with
// 0x30 is handled as a device and not as a group owner.
enum : ULONG { ROLE_WFD_DEVICE = 0x10, ROLE_WFD_GO = 0x20, ROLE_WFD_CLIENT = 0x40 };

// The NDIS_PORT record of an activation.
struct NDIS_PORT_RECORD {
    // Stays null, since MpActivateNdisPort zeroes the record, so the list handed to NDIS ends
    // after this one port.
    PVOID Next;
    NDIS_PORT_CHARACTERISTICS PortCharacteristics;
    PVOID Reserved;
};
// NDIS reads these structures by the sizes put in their headers and in BufferLength, all taken
// from sizeof. A changed layout therefore has to stop the build. The record's 80 bytes are 8 for
// the link, 64 for the characteristics and 8 for the reserved pointer.
static_assert(sizeof(NDIS_PORT_CHARACTERISTICS) == 64);
static_assert(sizeof(NDIS_PORT_RECORD) == 80);
static_assert(sizeof(NET_PNP_EVENT_NOTIFICATION) == 88);

// Tells whether a number must be given back to NDIS. The default port 0, the "no number yet" value
// 0xFFFFFFFF, the AMP port and 256 are excluded, so 3 gives true and 100 gives false.
bool ndis_port_is_real(NDIS_PORT_NUMBER n) { return n != 0 && n != 0xFFFFFFFF && n != AMP_PORT_NUMBER && n != 256; }

// Serves both allocation and activation. Allocation passes 0 and reads the number NDIS chose back
// out of the same structure; activation passes that number in.
void fill_characteristics(NDIS_PORT_CHARACTERISTICS *pc, NDIS_PORT_NUMBER number)
{
    // Clearing first keeps stack bytes out of the padding and of the fields not set below, which
    // NDIS would otherwise receive.
    std::memset(pc, 0, sizeof *pc);
    pc->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    pc->Header.Revision = 1;
    pc->Header.Size = sizeof *pc;
    pc->PortNumber = number;
    pc->Flags = 1;
    pc->Type = 0;
    pc->MediaConnectState = 1;
    pc->XmitLinkSpeed = ~0ull;
    pc->RcvLinkSpeed = ~0ull;
    pc->SendAuthorizationState = 2;
    pc->RcvAuthorizationState = 2;
}

NDIS_STATUS pnp_event(MP_ADAPTER *adapter, ULONG event, PVOID buffer, ULONG length)
{
    NET_PNP_EVENT_NOTIFICATION n;
    std::memset(&n, 0, sizeof n);
    n.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    n.Header.Revision = 1;
    n.Header.Size = sizeof n;
    // The notification itself is addressed to the default port. The port it is about is named only
    // inside the buffer.
    n.PortNumber = 0;
    n.NetEvent = event;
    n.Buffer = buffer;
    n.BufferLength = length;
    return NdisMNetPnPEvent(adapter->MiniportAdapterHandle, &n);
}

// Waits without a timeout, so the caller must run at a level where blocking is allowed. A kernel
// mutex belongs to the thread that took it, so the same thread must call unlock_op.
void lock_op(MP_ADAPTER *adapter, const char *who)
{
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, who, __LINE__);
}
void unlock_op(MP_ADAPTER *adapter, const char *who)
{
    // The breadcrumb is written while the mutex is still held, so two operations cannot write
    // LastEnd at the same time through this function.
    MpWriteBreadcrumb(adapter->LastEnd, who, __LINE__);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
}

// Packs six bytes into the two words the address calls use, with the upper half of the second word
// zero. On a little-endian machine 02:11:22:33:44:55 becomes 0x33221102 and 0x00005544.
void mac_to_words(const UCHAR mac[6], ULONG out[2])
{
    out[0] = out[1] = 0;
    std::memcpy(out, mac, 6);
}

// MAC requests pass the same gate as every other request: a removed
// adapter takes none, and the permission table is asked with the default
// port.
NDIS_STATUS gate(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request)
{
    // OR with 0 changes nothing; it is used as an atomic read of the flags.
    if (InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0) & MP_ADAPTER_SURPRISE_REMOVED)
        return NDIS_STATUS_ADAPTER_REMOVED;
    // Without a default port there is nobody to ask, and the request passes.
    if (MP_PORT *port = adapter->PortList[0])
        return Port11ValidateOidRequest(port, request);
    return NDIS_STATUS_SUCCESS;
}

void MpMacWorkItemRoutine(PVOID context, NDIS_HANDLE workItem);
} // namespace

// ---- NDIS ports ----------------------------------------------------------------------------------
NDIS_STATUS MpAllocateNdisPort(MP_ADAPTER *adapter, NDIS_PORT_NUMBER *portNumber)
{
    NDIS_PORT_CHARACTERISTICS pc;
    fill_characteristics(&pc, 0);
    // NDIS writes the chosen number into pc. On failure the caller's variable is left alone, so
    // the creation handler still sees 0xFFFFFFFF there and frees nothing.
    NDIS_STATUS status = NdisMAllocatePort(adapter->MiniportAdapterHandle, &pc);
    if (status == NDIS_STATUS_SUCCESS)
        *portNumber = pc.PortNumber;
    return status;
}

NDIS_STATUS MpActivateNdisPort(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber)
{
    NDIS_PORT_RECORD record;
    std::memset(&record, 0, sizeof record);
    fill_characteristics(&record.PortCharacteristics, portNumber);
    return pnp_event(adapter, NET_EVENT_PORT_ACTIVATION, &record, sizeof record);
}

NDIS_STATUS MpDeactivateNdisPort(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber)
{
    return pnp_event(adapter, NET_EVENT_PORT_DEACTIVATION, &portNumber, sizeof portNumber);
}

void MpFreeNdisPort(MP_ADAPTER *adapter, NDIS_PORT_NUMBER portNumber)
{
    // An active port has to be deactivated before this call. The creation's unwind path may call
    // it directly, because its number was allocated but not yet activated.
    NdisMFreePort(adapter->MiniportAdapterHandle, portNumber);
}

// ---- The work-item slot ----------------------------------------------------------------------------
// One creation or deletion at a time: a request that finds the slot taken
// is refused, never written over the pending one.
NDIS_STATUS MpQueueMacWorkItem(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request, MP_MAC_HANDLER handler)
{
    // The request pointer itself marks the slot as taken. Only the caller that swaps it in for
    // null goes on, so the handler field below has one writer at a time.
    if (InterlockedCompareExchangePointer(&adapter->MacWorkRequest, request, nullptr) != nullptr)
        return NDIS_STATUS_RESOURCES;
    // Must be stored before the work item is queued, since the routine reads it as soon as it
    // starts.
    adapter->MacWorkHandler = reinterpret_cast<PVOID>(handler);
    // Counted before queueing: the routine may run and decrement before this function returns, and
    // the count would then drop too low.
    InterlockedIncrement(&adapter->PendingWorkItems);
    NdisQueueIoWorkItem(adapter->WorkItems[MAC_WORK_ITEM], MpMacWorkItemRoutine, adapter);
    // From here the handler owns the request and has to complete it on every path.
    return NDIS_STATUS_PENDING;
}

namespace {
void MpMacWorkItemRoutine(PVOID context, NDIS_HANDLE)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    auto handler = reinterpret_cast<MP_MAC_HANDLER>(adapter->MacWorkHandler);
    // Read as the queuers test it: a refused request's exchange may look at
    // the slot while this runs.
    auto *request = static_cast<NDIS_OID_REQUEST *>(
        InterlockedCompareExchangePointer(&adapter->MacWorkRequest, nullptr, nullptr));
    // Cleared before the handler runs, not after. The handler opens the slot through complete(),
    // and the next request may then store its own handler here, which a later clear would wipe
    // out.
    adapter->MacWorkHandler = nullptr;
    if (handler && request)
        handler(adapter, request);
    // Decremented after the handler returns, so the count also covers the work done past the
    // completion, such as activating or freeing the NDIS port.
    InterlockedDecrement(&adapter->PendingWorkItems);
}

// The slot stays taken until the request completes, and opens just before:
// the next request may follow the completion at once.
void complete(MP_ADAPTER *adapter, NDIS_STATUS status, NDIS_OID_REQUEST *request)
{
    // Clears the slot only if it still holds this request, so another request's claim cannot be
    // dropped by mistake.
    InterlockedCompareExchangePointer(&adapter->MacWorkRequest, nullptr, request);
    MpCompleteOidRequest(adapter, status, request);
}
} // namespace

// ---- Creation ------------------------------------------------------------------------------------
NDIS_STATUS MpCreateMacRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request)
{
    auto &m = request->DATA.METHOD_INFORMATION;
    // Cleared before the first return, so a refused request does not report stale counts.
    m.BytesWritten = m.BytesRead = m.BytesNeeded = 0;
    if (request->RequestType != NdisRequestMethod)
        return NDIS_STATUS_NOT_SUPPORTED;
    NDIS_STATUS status = gate(adapter, request);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    if (m.OutputBufferLength < MAC_INFO_SIZE) {
        m.BytesNeeded = MAC_INFO_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (m.InformationBuffer) {
        // The minimum follows what the handler reads: the AMP selector in bytes 0 to 3 needs 4
        // bytes, the role word in bytes 4 to 7 needs 8.
        ULONG minimum = m.Oid == MP_OID_AMP_CREATE_MAC ? 4 : 8;
        if (m.InputBufferLength < minimum) {
            m.BytesNeeded = minimum;
            return NDIS_STATUS_INVALID_LENGTH;
        }
    }
    if (adapter->NumberOfPorts >= MP_MAX_NUMBER_OF_PORT)
        return NDIS_STATUS_NOT_SUPPORTED;
    return MpQueueMacWorkItem(adapter, request, MpCreateMacHandler);
}

void MpCreateMacHandler(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request)
{
    auto &m = request->DATA.METHOD_INFORMATION;
    auto *buffer = static_cast<UCHAR *>(m.InformationBuffer);
    // The check refused a sixth port; should one have been added since,
    // the request still completes.
    if (adapter->NumberOfPorts >= MP_MAX_NUMBER_OF_PORT) {
        complete(adapter, STATUS_INSUFFICIENT_RESOURCES, request);
        return;
    }
    m.BytesWritten = m.BytesRead = m.BytesNeeded = 0;
    ULONG type = MP_PORT_TYPE_EXTSTA;
    // Means "no number yet". It is still there after the parsing below for every port but an AMP
    // one, and is what makes the handler ask NDIS for a number.
    NDIS_PORT_NUMBER number = 0xFFFFFFFF;
    bool amp = false;
    ULONG roles = 0;
    if (buffer && m.Oid == MP_OID_AMP_CREATE_MAC) {
        ULONG selector;
        std::memcpy(&selector, buffer, 4);
        if (selector == AMP_SELECTOR) {
            type = MP_PORT_TYPE_AMP;
            number = AMP_PORT_NUMBER;
            amp = true;
        }
    } else if (buffer) {
        std::memcpy(&roles, buffer + 4, 4);
    }

    lock_op(adapter, "MpCreateMacHandler");
    // This flag and the locals below record what has been taken so far. The unwind code releases
    // by them, so each must be set only once its step has succeeded.
    bool mutexHeld = true;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG address[2] = {};
    bool upperMacAddress = false, ndisPortHere = false, added = false;
    int roleTaken = -1;
    MP_PORT *port = nullptr;

    if (NdisGetVersion() >= MP_NDIS_VERSION_6_30 && !amp && (roles & ROLE_WFD_DEVICE)) {
        // The device address is a fixed field of the adapter and not taken from a pool, so no flag
        // is set and the unwind has nothing to return.
        mac_to_words(adapter->WfdDeviceAddress, address);
        MP_PORT *def = adapter->PortList[0];
        if (adapter->WfdMarkDefaultStation && def && def->PortType == MP_PORT_TYPE_EXTSTA)
            reinterpret_cast<MP_STA_PORT *>(def)->WfdDeviceMark = 1;
    } else if (NdisGetVersion() >= MP_NDIS_VERSION_6_30 && !amp && (roles & (ROLE_WFD_GO | ROLE_WFD_CLIENT))) {
        // Bit i of RoleAddressInUse marks RoleAddresses[i] as taken. With the value 1 the loop
        // skips index 0, takes 1, and the field becomes 3; with 3 no address is left and the
        // creation fails.
        for (int i = 0; i < 2 && roleTaken < 0; ++i)
            if (!(adapter->RoleAddressInUse & (1u << i)))
                roleTaken = i;
        if (roleTaken < 0) {
            status = STATUS_UNSUCCESSFUL;
            goto unwind;
        }
        adapter->RoleAddressInUse |= static_cast<UCHAR>(1u << roleTaken);
        mac_to_words(adapter->RoleAddresses[roleTaken], address);
    } else {
        // Taken for a request without role bits, for an AMP port, and for any request on NDIS
        // before 6.30, where the role bits are ignored.
        status = wyn_hw_alloc_mac_addr(adapter->HwDevice, address);
        if (status != STATUS_SUCCESS)
            goto unwind;
        upperMacAddress = true;
    }
    status = Port11AllocatePort(adapter, type, address, &port);
    if (status != NDIS_STATUS_SUCCESS)
        goto unwind;
    // An AMP port already has its fixed number and skips the allocation.
    if (number == 0xFFFFFFFF) {
        status = MpAllocateNdisPort(adapter, &number);
        if (status != NDIS_STATUS_SUCCESS)
            goto unwind;
        ndisPortHere = true;
    }
    port->PortNumber = number;
    status = Port11Initialize(port);
    if (status != NDIS_STATUS_SUCCESS)
        goto unwind;
    // SlotIndex must equal the port's index in PortList. With two ports present the new one gets
    // slot 2 and the count becomes 3. The port enters the list only after Port11Initialize has
    // succeeded.
    port->SlotIndex = adapter->NumberOfPorts;
    adapter->PortList[adapter->NumberOfPorts++] = port;
    added = true;
    unlock_op(adapter, "MpCreateMacHandler");
    mutexHeld = false;

    {
        // The reply is zero in bytes 0 to 3, the port number in 4 to 7, the MAC in 8 to 13 and
        // zero in 14 and 15. The vap's own address is preferred to the assigned one.
        UCHAR info[MAC_INFO_SIZE] = {};
        std::memcpy(info + 4, &number, 4);
        if (port->Vap)
            std::memcpy(info + 8, wlan_vap_get_macaddr(port->Vap), 6);
        else
            std::memcpy(info + 8, address, 6);
        std::memcpy(buffer, info, sizeof info);
        if (port->Vap)
            std::memcpy(port->HwMacAddress, wlan_vap_get_hw_macaddr(port->Vap), 6);
        Port11InitCounters(port);
        m.BytesWritten = MAC_INFO_SIZE;
        Port11EndInitialization(port);
    }
    // The requester gets the port number before NDIS hears of the activation. The request must not
    // be touched after this line; the code below uses only locals.
    complete(adapter, NDIS_STATUS_SUCCESS, request);
    if (ndisPortHere)
        MpActivateNdisPort(adapter, number);
    return;

// Undoes the steps by their flags. The role bit is cleared while the mutex is held, because the
// search for a free role address relies on it.
unwind:
    if (port) {
        Port11Halt(port);
        if (added) {
            if (!mutexHeld) {
                lock_op(adapter, "MpCreateMacHandler");
                mutexHeld = true;
            }
            MpRemovePortFromAdapter(adapter, port);
        }
        Port11FreePort(port);
    }
    if (upperMacAddress)
        wyn_hw_free_mac_addr(adapter->HwDevice, address);
    if (roleTaken >= 0)
        adapter->RoleAddressInUse &= static_cast<UCHAR>(~(1u << roleTaken));
    if (mutexHeld) {
        MpInternalRestart(adapter);
        unlock_op(adapter, "MpCreateMacHandler");
    }
    complete(adapter, status, request);
    // The port was allocated but not activated, so it is freed without a deactivation event.
    if (ndisPortHere && ndis_port_is_real(number))
        MpFreeNdisPort(adapter, number);
}

// ---- Deletion ------------------------------------------------------------------------------------
NDIS_STATUS MpDeleteMacRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request)
{
    auto &s = request->DATA.SET_INFORMATION;
    if (request->RequestType != NdisRequestSetInformation) {
        s.BytesRead = s.BytesNeeded = 0;
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    s.BytesRead = s.BytesNeeded = 0;
    NDIS_STATUS status = gate(adapter, request);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    if (s.InformationBufferLength < MAC_INFO_SIZE) {
        s.BytesNeeded = MAC_INFO_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NDIS_PORT_NUMBER number;
    std::memcpy(&number, static_cast<UCHAR *>(s.InformationBuffer) + 4, 4);
    // Accepts 1 to 5 and the AMP number. The default port 0 is refused and so cannot be deleted
    // here.
    if (!((number >= 1 && number <= 5) || number == AMP_PORT_NUMBER))
        return NDIS_STATUS_INVALID_DATA;
    return MpQueueMacWorkItem(adapter, request, MpDeleteMacHandler);
}

void MpDeleteMacHandler(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request)
{
    auto &s = request->DATA.SET_INFORMATION;
    // Read again from the request, because the work-item slot carries only the request and the
    // handler.
    NDIS_PORT_NUMBER number;
    std::memcpy(&number, static_cast<UCHAR *>(s.InformationBuffer) + 4, 4);
    MP_PORT *port = Port11LookupByPortNumber(adapter, number);
    // A port that is gone is not deleted twice: the request fails and no
    // NDIS port is deactivated or freed, since that number may already
    // belong to another port.
    if (!port) {
        complete(adapter, NDIS_STATUS_INVALID_DATA, request);
        return;
    }
    bool freeNdisPort = ndis_port_is_real(number);
    Port11Halt(port);
    // Polls every 10 ms, as NdisMSleep counts in microseconds. The wait comes before lock_op, so
    // the operation mutex is not held during it.
    while (InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0) & MP_ADAPTER_NO_TX_KICK)
        NdisMSleep(10000);
    lock_op(adapter, "MpDeleteMacHandler");
    NDIS_STATUS status = MpInternalPause(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        unlock_op(adapter, "MpDeleteMacHandler");
        complete(adapter, status, request);
        return;
    }
    MpRemovePortFromAdapter(adapter, port);
    ULONG assigned[2];
    // Copied out now because Port11FreePort releases the port, while the address is still needed
    // to decide where it goes back.
    std::memcpy(assigned, port->AssignedAddress, sizeof assigned);
    // The port's address and lower-MAC interface go back below, and the
    // next MAC may be given them at once: its teardown waits until its vap
    // has given the interface back.
    NdisAcquireSpinLock(&port->PortLock);
    __atomic_fetch_and(&port->PortFlags, ~static_cast<ULONG>(MP_PORT_HALTING), __ATOMIC_RELAXED);
    NdisReleaseSpinLock(&port->PortLock);
    Port11FreePort(port);
    int role = -1;
    // An address counts as a role address only if its six bytes match and its bit is set. The two
    // padding bytes of the words are not compared.
    for (int i = 0; i < 2; ++i)
        if (std::memcmp(assigned, adapter->RoleAddresses[i], 6) == 0 && (adapter->RoleAddressInUse & (1u << i)))
            role = i;
    if (role >= 0)
        adapter->RoleAddressInUse &= static_cast<UCHAR>(~(1u << role));
    else if (std::memcmp(assigned, adapter->WfdDeviceAddress, 6) != 0)
        wyn_hw_free_mac_addr(adapter->HwDevice, assigned);
    status = MpInternalRestart(adapter);
    unlock_op(adapter, "MpDeleteMacHandler");
    if (status == NDIS_STATUS_SUCCESS)
        s.BytesRead = MAC_INFO_SIZE;
    complete(adapter, status, request);
    // Deactivation comes before the free, as NDIS requires. For the AMP port freeNdisPort is false
    // and both calls are skipped.
    if (status == NDIS_STATUS_SUCCESS && freeNdisPort) {
        MpDeactivateNdisPort(adapter, number);
        MpFreeNdisPort(adapter, number);
    }
}
