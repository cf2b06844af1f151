// The station's power steps and the hooks hang detection asks of it.
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"

NDIS_STATUS Sta11PowerWakeup(MP_PORT *) { return NDIS_STATUS_SUCCESS; }

// Wake-on-WLAN keeps the link of a connected station.
NDIS_STATUS Sta11PowerSleep(MP_ADAPTER *adapter, MP_PORT *port, BOOLEAN *wakeArmed)
{
    *wakeArmed = Port11IsConnected(port) && wyn_hw_wow_enabled(adapter->HwDevice) ? TRUE : FALSE;
    return NDIS_STATUS_SUCCESS;
}
