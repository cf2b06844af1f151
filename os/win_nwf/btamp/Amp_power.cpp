// The AMP port's power step.
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/btamp/Amp_port.h"

NDIS_STATUS Amp11SetPower(MP_PORT *port, ULONG powerState) { return Amp11SetPowerState(port, powerState); }
