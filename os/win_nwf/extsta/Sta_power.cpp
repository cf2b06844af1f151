// The station's power steps and the hooks hang detection asks of it.
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
constexpr ULONG CONNECTION_REQUESTED = 2;
MP_STA_PORT *sta_of(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
} // namespace

NDIS_STATUS Sta11PowerWakeup(MP_PORT *) { return NDIS_STATUS_SUCCESS; }

// Wake-on-WLAN keeps the link of a connected station.
NDIS_STATUS Sta11PowerSleep(MP_ADAPTER *adapter, MP_PORT *port, BOOLEAN *wakeArmed)
{
    *wakeArmed = Port11IsConnected(port) && wyn_hw_wow_enabled(adapter->HwDevice) ? TRUE : FALSE;
    return NDIS_STATUS_SUCCESS;
}

NTSTATUS StaDisconnectInfra(MP_PORT *port)
{
    if (!port || port->PortType != MP_PORT_TYPE_EXTSTA)
        return STATUS_UNSUCCESSFUL;
    MP_STA_PORT *sta = sta_of(port);
    NdisAcquireSpinLock(&port->PortLock);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (sta->associationState >= CONNECTION_REQUESTED) {
        sta->associationState = 0;
        sta->connectionState = 0;
        ++sta->DisconnectCount;
        status = STATUS_SUCCESS;
    }
    NdisReleaseSpinLock(&port->PortLock);
    return status;
}

// The station keeps no CCX traffic hold yet.
BOOLEAN StaCcxIsSendHold(MP_PORT *) { return FALSE; }
