// Least forms: no offload list and no roam list, so nothing is armed and
// the roam reason reads 0.
#include "os/win_nwf/extsta/Sta_ccx_pending.h"

void StaNloSignalConnected(MP_PORT *) {}
void StaNloSignalRetrying(MP_PORT *) {}
