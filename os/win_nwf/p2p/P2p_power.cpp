// The Wi-Fi Direct device, client and P2P device power steps: nothing to
// keep across a sleep yet.
#include "os/win_nwf/Mp_Power.h"

NDIS_STATUS WfdDevice11SetPower(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS P2pClient11SetPower(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS P2pDevice11SetPower(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
