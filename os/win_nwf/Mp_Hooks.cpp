// Adapter hooks of the CCX and AMP extensions, the extension reference
// count and two small services for other layers.
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/port_main.h"

namespace {
constexpr ULONG HOOK_DRAIN_POLL_US = 1000;
}

NDIS_STATUS MpRegisterAmpHooks(MP_ADAPTER *adapter, PVOID, MP_AMP_OID_COMPLETE oidComplete, PVOID palEvent,
                               PVOID sendComplete, PVOID receive)
{
    adapter->AmpOidCompleteHook = oidComplete;
    adapter->AmpPalEventHook = palEvent;
    adapter->AmpSendCompleteHook = sendComplete;
    adapter->AmpReceiveHook = receive;
    return NDIS_STATUS_SUCCESS;
}

// The hooks are cleared first, so that no new user takes them, then the
// users that already did are waited for: the PAL may free what the hooks
// reach as soon as this returns.
NDIS_STATUS MpDeregisterAmpHooks(MP_ADAPTER *adapter, PVOID)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&adapter->AmpOidCompleteHook), nullptr);
    InterlockedExchangePointer(&adapter->AmpPalEventHook, nullptr);
    InterlockedExchangePointer(&adapter->AmpSendCompleteHook, nullptr);
    InterlockedExchangePointer(&adapter->AmpReceiveHook, nullptr);
    while (InterlockedOr(&adapter->AmpHookUsers, 0) != 0)
        NdisMSleep(HOOK_DRAIN_POLL_US);
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN MpAmpHooksEnter(MP_ADAPTER *adapter)
{
    InterlockedIncrement(&adapter->AmpHookUsers);
    return TRUE;
}

void MpAmpHooksLeave(MP_ADAPTER *adapter) { InterlockedDecrement(&adapter->AmpHookUsers); }

NDIS_STATUS MpAdapterRefInc(MP_ADAPTER *adapter)
{
    InterlockedIncrement(&adapter->ExtRefCount);
    return NDIS_STATUS_SUCCESS;
}

// A drop below 0 is refused and reported, and the count stays at 0: a
// negative count would switch the send-stall detector off for good.
NDIS_STATUS MpAdapterRefDec(MP_ADAPTER *adapter)
{
    LONG v = InterlockedOr(&adapter->ExtRefCount, 0);
    for (;;) {
        if (v <= 0)
            return NDIS_STATUS_INVALID_DATA;
        LONG seen = InterlockedCompareExchange(&adapter->ExtRefCount, v - 1, v);
        if (seen == v)
            return NDIS_STATUS_SUCCESS;
        v = seen;
    }
}

NDIS_STATUS MpCcxQueryOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesWritten,
                          ULONG *bytesNeeded)
{
    if (port->PortType != MP_PORT_TYPE_EXTSTA)
        return NDIS_STATUS_INVALID_OID;
    return StaCcxQueryOid(port, oid, buffer, length, bytesWritten, bytesNeeded);
}

NDIS_STATUS MpCcxSetOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                        ULONG *bytesNeeded)
{
    if (port->PortType != MP_PORT_TYPE_EXTSTA)
        return NDIS_STATUS_INVALID_OID;
    return StaCcxSetOid(port, oid, buffer, length, bytesRead, bytesNeeded);
}

NDIS_STATUS MpCcxMethodOid(MP_PORT *, NDIS_OID, PVOID, ULONG, ULONG, ULONG *, ULONG *, ULONG *)
{
    return NDIS_STATUS_INVALID_OID;
}

BOOLEAN MpIsHalting(MP_ADAPTER *adapter)
{
    return adapter && (InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0) &
                       MP_ADAPTER_HALT_IN_PROGRESS)
               ? TRUE
               : FALSE;
}

ULONG MpReturnZero(...) { return 0; }
