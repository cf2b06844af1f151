// The Bluetooth AMP port type (6) and the PAL's adapter services: their
// least form.
#pragma once
#include "os/win_nwf/pal_main.h"
#include "os/win_nwf/port_main.h"

NDIS_STATUS Amp11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
void Amp11FreePort(MP_PORT *port);
NDIS_STATUS Amp11InitializePort(MP_PORT *port);
void Amp11StopPort(MP_PORT *port, ULONG reason);
NDIS_STATUS Amp11PreReset(MP_PORT *port);
NDIS_STATUS Amp11ResetPort(MP_PORT *port);

// The phy modes a start tries on the channel, in order; returns how many.
// Channels 1 to 14 are 2.4 GHz channels (14 included).
ULONG Amp11StartPhyModes(UCHAR channel, bool ampHt, ULONG modes[3]);
