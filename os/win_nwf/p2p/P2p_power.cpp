// The Wi-Fi Direct device, client and P2P device ports going to sleep:
// below D0 each stops as it does for a reset, and the requests waiting on
// it end; D0 asks nothing of them (the OS starts them again).
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/p2p/P2p_port.h"

NDIS_STATUS WfdDevice11SetPower(MP_PORT *port, ULONG powerState)
{
    if (powerState != MP_POWER_D0)
        WfdDevice11Stop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClient11SetPower(MP_PORT *port, ULONG powerState)
{
    return powerState != MP_POWER_D0 ? P2pClient11ResetPort(port) : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pDevice11SetPower(MP_PORT *port, ULONG powerState)
{
    if (powerState != MP_POWER_D0)
        P2pDevice11Stop(port);
    return NDIS_STATUS_SUCCESS;
}
