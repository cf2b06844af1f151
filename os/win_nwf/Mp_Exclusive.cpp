// The exclusive-operation bracket that lets one scan or connection attempt
// own the device, and the common start of a port's scan.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extsta/Sta_main.h"

namespace {
constexpr ULONG IDLE_TICKS_SHORTENED = 35;
volatile LONG *flags_of(MP_ADAPTER *adapter) { return reinterpret_cast<volatile LONG *>(&adapter->Flags); }
} // namespace

NDIS_STATUS MpBeginExclusiveOperation(MP_ADAPTER *adapter, BOOLEAN kind)
{
    const ULONG mine = kind ? MP_ADAPTER_EXCLUSIVE_B : MP_ADAPTER_EXCLUSIVE_A;
    NdisAcquireSpinLock(&adapter->AdapterLock);
    ULONG before = static_cast<ULONG>(InterlockedOr(flags_of(adapter), static_cast<LONG>(mine)));
    if (before & (MP_ADAPTER_EXCLUSIVE_A | MP_ADAPTER_EXCLUSIVE_B | MP_ADAPTER_EXCLUSIVE_GRANTED)) {
        // The running operation holds exactly one request bit: take back
        // the other one, leaving the word as it was.
        ULONG other = (before & MP_ADAPTER_EXCLUSIVE_B) ? MP_ADAPTER_EXCLUSIVE_A : MP_ADAPTER_EXCLUSIVE_B;
        InterlockedAnd(flags_of(adapter), ~static_cast<LONG>(other));
        NdisReleaseSpinLock(&adapter->AdapterLock);
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    InterlockedOr(flags_of(adapter), static_cast<LONG>(MP_ADAPTER_EXCLUSIVE_GRANTED));
    NdisReleaseSpinLock(&adapter->AdapterLock);
    return NDIS_STATUS_SUCCESS;
}

void MpEndExclusiveOperation(MP_ADAPTER *adapter)
{
    InterlockedAnd(flags_of(adapter),
                   ~static_cast<LONG>(MP_ADAPTER_EXCLUSIVE_A | MP_ADAPTER_EXCLUSIVE_B | MP_ADAPTER_EXCLUSIVE_GRANTED));
    MpRunSendQueueAtDpc(adapter);
    // A device that still sees no beacon after the operation is rebooted at
    // the next idle check instead of after the full idle time.
    if (adapter->DetectorSwitch && adapter->IdleTicks > 2 && adapter->IdleTicks < IDLE_TICKS_SHORTENED &&
        adapter->IdleReboots == 0)
        adapter->IdleTicks = IDLE_TICKS_SHORTENED;
}

NDIS_STATUS Port11StartScan(MP_PORT *port, PVOID request, ULONG length, ULONG priority, MP_SCAN_CALLBACK callback,
                            ULONG scanKind)
{
    MP_ADAPTER *adapter = port->Adapter;
    NdisAcquireSpinLock(&adapter->AdapterLock);
    ULONG flags = static_cast<ULONG>(InterlockedOr(flags_of(adapter), 0));
    NdisReleaseSpinLock(&adapter->AdapterLock);
    if (flags & MP_ADAPTER_PAUSED)
        return NDIS_STATUS_PAUSED;
    if (flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DOT11_RESET))
        return NDIS_STATUS_RESET_IN_PROGRESS;
    USHORT requester = 0;
    USHORT *scanIdSlot = nullptr;
    Port11GetScanRequester(port, &requester, &scanIdSlot, scanKind);
    ULONG scanFlag = port->PortType == MP_PORT_TYPE_EXTSTA ? (Sta11GetScanFlag(port) & 1) : 1;
    MP_SCAN_PARAMS params;
    std::memset(&params, 0, sizeof params);
    NDIS_STATUS result = Port11FillScanParams(port, &params, request, length, priority, scanFlag, callback, scanKind);
    if (result == NDIS_STATUS_SUCCESS && wlan_scan_start(port->Vap, &params, requester, priority, scanIdSlot) != 0)
        result = NDIS_STATUS_INVALID_DATA;
    Port11FreeScanParams(port, &params);
    return result;
}
