// Requests that change a port's connection or the radio: connect,
// disconnect, the 802.11 reset, the radio change and the station's
// network-list offload. Each quiesces what it must under the operation mutex.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_vap.h"

namespace {
// The request holds the type at byte 0, the address at byte 4 and the default-MIB byte at 10. The
// reply, a type and a status of four bytes each, overwrites the start of the same buffer.
constexpr ULONG RESET_REQUEST_SIZE = 12;
constexpr ULONG RESET_STATUS_SIZE = 8;
constexpr ULONG STATUS_TYPE_RESET_CONFIRM = 4;
constexpr ULONG KEEP_SWITCH_A = 161; // registry group 4 offsets
constexpr ULONG KEEP_SWITCH_B = 166;
// The network list is a 24-byte head, with the entry count at byte 20, followed by entries of 76
// bytes.
constexpr ULONG OFFLOAD_HEAD = 24;
constexpr ULONG OFFLOAD_ENTRY = 76;
// Handed to Port11StopConnection and Port11ResumeConnection where a reset passes its type.
constexpr ULONG RADIO_REASON = 0x2000;

volatile LONG *flags_of(MP_ADAPTER *adapter) { return reinterpret_cast<volatile LONG *>(&adapter->Flags); }
// OR with 0 changes nothing and serves as an atomic read. The result is a snapshot that may be
// stale at once unless a lock holds the flags still.
ULONG flags(MP_ADAPTER *adapter) { return static_cast<ULONG>(InterlockedOr(flags_of(adapter), 0)); }

// Waits without a timeout, so the caller must be at an IRQL that allows blocking. The breadcrumb
// is written once the mutex is held and the closing one before its release, so only the holder
// writes either.
void lock_op(MP_ADAPTER *adapter, const char *who)
{
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, who, __LINE__);
}
void unlock_op(MP_ADAPTER *adapter, const char *who)
{
    MpWriteBreadcrumb(adapter->LastEnd, who, __LINE__);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
}

bool ap_family(const MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_EXTAP || port->PortType == MP_PORT_TYPE_WFD_GO ||
           port->PortType == MP_PORT_TYPE_P2P_GO;
}

// The pause count with the drains of the first pause; the AP delay lets a
// soft AP's stations see it leave.
void quiesce(MP_ADAPTER *adapter, MP_PORT *port)
{
    // Only the pause that finds the count at zero pays the AP delay; a nested one goes straight to
    // MpQuiesce.
    bool first = InterlockedOr(&adapter->PauseCount, 0) == 0;
    if (first && port && ap_family(port) && adapter->ApResetDelaySwitch && adapter->ApResetDelayMs) {
        MpQuiesce(adapter);
        // NdisMSleep counts in microseconds: a setting of 100 ms becomes 100000.
        NdisMSleep(ULONG{adapter->ApResetDelayMs} * 1000);
        return;
    }
    MpQuiesce(adapter);
}

void indicate_phy_everywhere(MP_ADAPTER *adapter)
{
    for (MP_PORT *p : adapter->PortList)
        if (p)
            MpIndicatePhyState(adapter, p->PortNumber);
}

void complete_port_request(MP_PORT *port, NDIS_OID_REQUEST *request, NDIS_STATUS status)
{
    if (!request)
        return;
    // Ports running on AP or P2P glue are completed through the adapter, the others directly to
    // NDIS on the port's own handle.
    if (port->ApGlue || port->P2pGlueOn)
        MpCompleteOidRequest(port->Adapter, status, request);
    else
        NdisMOidRequestComplete(port->MiniportAdapterHandle, request, status);
}
} // namespace

// True only for a connected extensible station with both registry switches and the adapter's word
// set; a missing registry group gives false. MpDisconnectRequest and MpResetRequest then report
// success and leave the link up.
BOOLEAN MpKeepConnection(MP_PORT *port)
{
    const UCHAR *group4 = MpGetRegistryGroup(port->Adapter, 4);
    return group4 && group4[KEEP_SWITCH_A] && group4[KEEP_SWITCH_B] && port->PortType == MP_PORT_TYPE_EXTSTA &&
           Port11IsConnected(port) && port->Adapter->KeepConnectionWord;
}

NDIS_STATUS MpConnectRequest(MP_PORT *port, PVOID, ULONG, ULONG *bytesRead, ULONG *bytesNeeded)
{
    MP_ADAPTER *adapter = port->Adapter;
    lock_op(adapter, "MpConnectRequest");
    *bytesRead = *bytesNeeded = 0;
    NDIS_STATUS status;
    // One snapshot serves all the tests, and the first match decides the answer: an adapter that
    // is halting with its radio off reports media in use.
    ULONG f = flags(adapter);
    if (port->PortState != MP_PORT_INIT_STATE)
        status = STATUS_INVALID_DEVICE_STATE;
    else if (f & MP_ADAPTER_HALT_IN_PROGRESS)
        status = NDIS_STATUS_DOT11_MEDIA_IN_USE;
    else if (f & MP_ADAPTER_RESERVED_20)
        status = NDIS_STATUS_HARD_ERRORS;
    else if (f & MP_ADAPTER_RADIO_OFF)
        status = NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    else {
        // Only a port with a connection of its own has a handler that knows
        // its object; any other would be written to as a station.
        switch (port->PortType) {
        case MP_PORT_TYPE_P2P_CLIENT: status = P2pClient11Connect(port); break;
        case MP_PORT_TYPE_WFD_CLIENT: status = Wfd11ConnectToGroupRequest(port); break;
        case MP_PORT_TYPE_EXTSTA: status = Sta11Connect(port); break;
        default: status = STATUS_INVALID_PARAMETER; break;
        }
        // A pending connect counts as started, because MpDisconnectRequest accepts only a port in
        // the operating state. After a failure the port stays in the init state and can be asked
        // to connect again.
        if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING)
            port->PortState = MP_PORT_OP_STATE;
    }
    unlock_op(adapter, "MpConnectRequest");
    return status;
}

NDIS_STATUS MpDisconnectRequest(MP_PORT *port, PVOID, ULONG, ULONG *bytesRead, ULONG *bytesNeeded)
{
    if (MpKeepConnection(port)) {
        NDIS_STATUS_INDICATION ind;
        std::memset(&ind, 0, sizeof ind);
        ind.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
        ind.Header.Revision = 1;
        ind.Header.Size = 68;
        ind.SourceHandle = port->MiniportAdapterHandle;
        ind.PortNumber = port->PortNumber;
        NdisMIndicateStatusEx(port->MiniportAdapterHandle, &ind);
        return NDIS_STATUS_SUCCESS;
    }
    *bytesRead = *bytesNeeded = 0;
    if (port->PortState != MP_PORT_OP_STATE)
        return STATUS_INVALID_DEVICE_STATE;
    // Refused before the pause: a port without a connection of its own is
    // left running.
    ULONG type = port->PortType;
    if (type != MP_PORT_TYPE_EXTSTA && type != MP_PORT_TYPE_WFD_CLIENT && type != MP_PORT_TYPE_P2P_CLIENT)
        return STATUS_INVALID_PARAMETER;
    Port11Pause(port, 0, FALSE);
    NDIS_STATUS status;
    switch (type) {
    case MP_PORT_TYPE_WFD_CLIENT: status = Wfd11DisconnectFromGroupRequest(port); break;
    case MP_PORT_TYPE_P2P_CLIENT: status = P2pClient11Disconnect(port); break;
    // Only the extensible station is left here, as the check above turned other types away.
    default: status = Sta11Disconnect(port); break;
    }
    // After a failed disconnect the port keeps its operating state, so the request can be
    // repeated.
    if (status == NDIS_STATUS_SUCCESS)
        port->PortState = MP_PORT_INIT_STATE;
    // The connection's group key is no key to install again after a wake.
    MpWipeDefaultKeyCopy(port);
    return status;
}

// Checks the request, then runs the reset on the calling thread. The output length is tested
// first, so a buffer too short for both asks for 8 bytes, not 12.
NDIS_STATUS MpResetRequest(MP_PORT *port, PVOID buffer, ULONG inputLength, ULONG outputLength, ULONG *bytesRead,
                           ULONG *bytesWritten, ULONG *bytesNeeded)
{
    if (outputLength < RESET_STATUS_SIZE) {
        *bytesNeeded = RESET_STATUS_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (inputLength < RESET_REQUEST_SIZE) {
        *bytesNeeded = RESET_REQUEST_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    auto *b = static_cast<UCHAR *>(buffer);
    // Copied out because the buffer is not known to be aligned for a ULONG.
    ULONG type;
    std::memcpy(&type, b, 4);
    if (type < 1 || type > 3 ||
        (type == 1 && (port->PortType == MP_PORT_TYPE_EXTAP || port->PortType == MP_PORT_TYPE_WFD_GO)))
        return NDIS_STATUS_INVALID_DATA;
    *bytesRead = RESET_REQUEST_SIZE;
    *bytesWritten = RESET_STATUS_SIZE;
    if (MpKeepConnection(port)) {
        // Nothing is reset, but the caller reads a confirmation: write one.
        ULONG status[2] = {STATUS_TYPE_RESET_CONFIRM, NDIS_STATUS_SUCCESS};
        std::memcpy(b, status, sizeof status);
        return NDIS_STATUS_SUCCESS;
    }
    // The reset completes the request before this returns: its counts go
    // in first.
    if (NDIS_OID_REQUEST *request = port->CurrentOidRequest) {
        request->DATA.METHOD_INFORMATION.BytesRead = RESET_REQUEST_SIZE;
        request->DATA.METHOD_INFORMATION.BytesWritten = RESET_STATUS_SIZE;
        request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
    }
    // By the time this returns the request has been completed, so neither it nor its buffer may be
    // touched again. Pending tells the caller not to complete it a second time.
    MpDot11ResetWorkItem(port);
    return NDIS_STATUS_PENDING;
}

// The address and counter part of a reset request (type, address, set
// default MIB): the MIB default re-initialises the counters, else a new
// address becomes the port's own; a type-1 reset keeps both.
static void MpApplyResetAddress(MP_PORT *port, const UCHAR (&reset)[RESET_REQUEST_SIZE])
{
    static const UCHAR zero[6] = {};
    ULONG type;
    std::memcpy(&type, reset, 4);
    const UCHAR *address = reset + 4;
    if (type == 1)
        return;
    // The MIB default takes precedence: with byte 10 set, the address in the request is not
    // adopted here.
    if (reset[10] != 0)
        Port11InitCounters(port);
    else if (std::memcmp(address, zero, 6) != 0 && std::memcmp(address, port->CurrentMacAddress, 6) != 0)
        std::memcpy(port->CurrentMacAddress, address, 6);
}

// Pauses the port and the adapter, stops the connection, resets, then undoes these steps and
// completes the request. The operation mutex is held from the first pause until just before the
// completion.
void MpDot11ResetWorkItem(MP_PORT *port)
{
    MP_ADAPTER *adapter = port->Adapter;
    NDIS_OID_REQUEST *request = port->CurrentOidRequest;
    auto *b = request ? static_cast<UCHAR *>(request->DATA.METHOD_INFORMATION.InformationBuffer) : nullptr;
    // Without a request the block stays zero, which reads as type 0, no new address and no MIB
    // default. The reset then runs with record flags 0x6.
    UCHAR reset[RESET_REQUEST_SIZE] = {};
    if (b)
        std::memcpy(reset, b, sizeof reset);
    ULONG type;
    std::memcpy(&type, reset, 4);
    const UCHAR *address = reset + 4;
    bool setDefaultMib = reset[10] != 0;

    lock_op(adapter, "MpDot11ResetWorkItem");
    NdisAcquireSpinLock(&adapter->AdapterLock);
    MpSetAdapterFlags(adapter, MP_ADAPTER_DOT11_RESET);
    NdisReleaseSpinLock(&adapter->AdapterLock);
    Port11Pause(port, 0, TRUE);
    quiesce(adapter, port);
    if (port->PortState == MP_PORT_OP_STATE)
        Port11StopPort(port);
    // Sampled once so that the stop here and the resume below go together.
    // MpPHYStateChangeWorkItem changes this flag under the same mutex and cannot slip in between.
    bool radioOn = !(flags(adapter) & MP_ADAPTER_RADIO_OFF);
    if (radioOn) {
        Port11StopConnection(port, type);
        MpCcxResetHook(port);
    }
    MP_INTERNAL_RESET record{};
    record.OsResetPort = port;
    record.Type = 1;
    // Types 1 and 2 each have a bit of their own, and type 3 sets both: 0x2 | 0x4 is 0x6.
    record.Flags = type == 1 ? 0x2 : type == 2 ? 0x4 : 0x6;
    // The PHY mode goes back to that of id 0 only when this is the adapter's sole port.
    if (adapter->NumberOfPorts == 1 && setDefaultMib) {
        record.Flags |= 0x8;
        record.PhyMode = adapter->PhyModeOfId[0];
    }
    static const UCHAR zero[6] = {};
    MP_PORT *def = adapter->PortList[0];
    // The record takes an address only if its locally administered bit is set and neither this
    // port nor the default port already uses it. A first byte of 0x06 has the bit, 0x04 has not.
    // Otherwise Type stays 1.
    if ((address[0] & 0x02) && std::memcmp(address, zero, 6) != 0 &&
        std::memcmp(address, port->CurrentMacAddress, 6) != 0 &&
        !(def && std::memcmp(address, def->CurrentMacAddress, 6) == 0)) {
        std::memcpy(record.Address, address, 6);
        record.Type = 0;
    }
    NDIS_STATUS result = MpInternalReset(adapter, &record, port);
    // The reset clears the keys: the port's saved default key goes with them.
    if (type != 1)
        MpWipeDefaultKeyCopy(port);
    // Must follow the building of the record: had the port already taken the new address, the
    // comparison above would find them equal and leave it out of the reset.
    MpApplyResetAddress(port, reset);
    // MpConnectRequest accepts a port only in this state.
    port->PortState = MP_PORT_INIT_STATE;
    if (port->Vap)
        wlan_set_param(port->Vap, 18, 0);
    if (radioOn)
        Port11ResumeConnection(port, type);
    // Balances the quiesce above.
    MpResume(adapter);
    // Soft errors count as success. After a real failure the two reserved flags stay as they were,
    // and MpConnectRequest refuses to connect while MP_ADAPTER_RESERVED_20 is set.
    if (result == NDIS_STATUS_SUCCESS || result == NDIS_STATUS_SOFT_ERRORS)
        MpClearAdapterFlags(adapter, MP_ADAPTER_DOT11_RESET | MP_ADAPTER_RESERVED_20 | MP_ADAPTER_RESERVED_4);
    else
        MpClearAdapterFlags(adapter, MP_ADAPTER_DOT11_RESET);
    // The caller learns the outcome from this status in the buffer; the request itself is
    // completed with success either way.
    if (b) {
        ULONG status[2] = {STATUS_TYPE_RESET_CONFIRM, static_cast<ULONG>(result)};
        std::memcpy(b, status, sizeof status);
    }
    if (port->PortType == MP_PORT_TYPE_EXTSTA && type != 1 && setDefaultMib)
        Sta11ResetRequestCleanup(port);
    if (adapter->NumberOfPorts == 1)
        Port11SetPowerLevel(port, 0);
    unlock_op(adapter, "MpDot11ResetWorkItem");
    // Cleared before the completion, since the next request may arrive as soon as this one is
    // completed. The mutex is already released, so the completion does not run under it.
    port->CurrentOidRequest = nullptr;
    complete_port_request(port, request, NDIS_STATUS_SUCCESS);
}

// With the software radio on, the change is left to a work item and success means no more than
// that. Otherwise only the PHY state is indicated and RadioOn keeps its value.
NDIS_STATUS MpSetRadioState(MP_ADAPTER *adapter, BOOLEAN radioOn)
{
    if (wyn_hw_get_sw_radio_on(adapter->HwDevice)) {
        // With the mark at zero the work item skips the part that stores the software radio state
        // and completes a waiting request.
        adapter->PendingRadioMark = 0;
        adapter->RadioOn = radioOn ? 1 : 0;
        NDIS_HANDLE workItem = NdisAllocateIoWorkItem(adapter->MiniportAdapterHandle);
        if (!workItem)
            return NDIS_STATUS_SUCCESS;
        // Counted before queueing, because the work item may run and decrement before the queueing
        // call returns.
        InterlockedIncrement(&adapter->PendingWorkItems);
        NdisQueueIoWorkItem(workItem, MpPHYStateChangeWorkItem, adapter);
        return NDIS_STATUS_SUCCESS;
    }
    indicate_phy_everywhere(adapter);
    return NDIS_STATUS_SUCCESS;
}

void MpPHYStateChangeWorkItem(PVOID context, NDIS_HANDLE workItem)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    lock_op(adapter, "MpPHYStateChangeWorkItem");
    // RadioOn is read now, not when the item was queued, so after several quick changes the latest
    // value applies. Turning off a radio that is already off skips the shutdown but still
    // indicates the state.
    if (adapter->RadioOn) {
        wyn_hw_radio_enable(adapter->HwDevice);
        MpClearAdapterFlags(adapter, MP_ADAPTER_RADIO_OFF | MP_ADAPTER_RESERVED_20 | MP_ADAPTER_RESERVED_4);
        for (MP_PORT *p : adapter->PortList)
            if (p)
                Port11ResumeConnection(p, RADIO_REASON);
    } else if (!(flags(adapter) & MP_ADAPTER_RADIO_OFF)) {
        // Set before the pauses, so MpOffloadNetworkList, which reads the flags without the mutex,
        // refuses new lists from here on.
        NdisAcquireSpinLock(&adapter->AdapterLock);
        MpSetAdapterFlags(adapter, MP_ADAPTER_RADIO_OFF);
        NdisReleaseSpinLock(&adapter->AdapterLock);
        for (MP_PORT *p : adapter->PortList)
            if (p)
                Port11Pause(p, 0, TRUE);
        // Traffic is brought to rest before the connections are stopped and the queues flushed.
        MpQuiesce(adapter);
        for (MP_PORT *p : adapter->PortList)
            if (p)
                Port11StopConnection(p, RADIO_REASON);
        MpFlushSgQueue(adapter);
        MpFlushTxDescriptorQueue(adapter);
        MpFlushSendWaitList(adapter);
        wyn_hw_radio_disable(adapter->HwDevice);
        // Leftover sends are completed and the descriptors reset before MpResume, so new traffic
        // does not meet old entries.
        MpCompleteQueuedSends(adapter, FALSE);
        MpResetTxDescriptors(adapter);
        // Undoes only the quiesce. The radio-off flag stays set, and MpConnectRequest goes on
        // refusing.
        MpResume(adapter);
    }
    if (adapter->PendingRadioMark) {
        wyn_hw_set_sw_radio_on(adapter->HwDevice, adapter->RadioOn);
        adapter->RadioSwitchState = adapter->RadioOn;
        adapter->PendingRadioMark = 0;
        // The pointer is taken and cleared before the completion, so the request is completed only
        // once.
        NDIS_OID_REQUEST *request = adapter->PendingRadioRequest;
        adapter->PendingRadioRequest = nullptr;
        if (request)
            MpCompleteOidRequest(adapter, NDIS_STATUS_SUCCESS, request);
    }
    indicate_phy_everywhere(adapter);
    unlock_op(adapter, "MpPHYStateChangeWorkItem");
    NdisFreeIoWorkItem(workItem);
    // Comes after the last use of the adapter and pairs with the increment in MpSetRadioState.
    InterlockedDecrement(&adapter->PendingWorkItems);
}

NDIS_STATUS MpOffloadNetworkList(MP_PORT *port, PVOID list, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    *bytesRead = *bytesNeeded = 0;
    auto *b = static_cast<const UCHAR *>(list);
    // The fields read below, the last of them at bytes 20 to 23, lie within this head.
    if (length < OFFLOAD_HEAD) {
        *bytesNeeded = OFFLOAD_HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    USHORT size;
    std::memcpy(&size, b + 2, 2);
    if (b[0] != NDIS_OBJECT_TYPE_DEFAULT || b[1] == 0 || size < OFFLOAD_HEAD)
        return NDIS_STATUS_INVALID_DATA;
    ULONG count;
    std::memcpy(&count, b + 20, 4);
    // Computed in 64 bits: two entries need 176 bytes, while 60000000 entries need 4560000024,
    // which in 32 bits would wrap to 265032728 and let a short buffer pass.
    ULONGLONG need = ULONGLONG{count} * OFFLOAD_ENTRY + OFFLOAD_HEAD;
    if (length < need) {
        *bytesNeeded = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(need);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytesRead = length;
    MP_ADAPTER *adapter = port->Adapter;
    if (flags(adapter) & MP_ADAPTER_RADIO_OFF)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    // Gives a running reset at most ten sleeps of 50 ms, half a second in all; then the list is
    // passed on either way.
    for (int i = 0; i < 10 && (flags(adapter) & MP_ADAPTER_RESET_IN_PROGRESS); ++i)
        NdisMSleep(50000);
    return Port11StationListRequest(port, list);
}
