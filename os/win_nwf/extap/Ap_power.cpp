// The soft-AP and group-owner power step: any state but D0 stops a running AP.
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/extap/Ap_main.h"

NDIS_STATUS Ap11SetPower(MP_PORT *port, ULONG powerState)
{
    if (powerState == 1 || Ap11State(port) != AP_STATE_STARTED)
        return NDIS_STATUS_SUCCESS;
    return Ap11StopApStatus(port);
}
