// The soft-AP and group-owner power step: nothing to keep across a sleep yet.
#include "os/win_nwf/Mp_Power.h"

NDIS_STATUS Ap11SetPower(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
