// The AMP port's power step: nothing to keep across a sleep yet.
#include "os/win_nwf/Mp_Power.h"

NDIS_STATUS Amp11SetPower(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
