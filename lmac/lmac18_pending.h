// Least form until the MIB-storm layer lands: what the interrupt decode calls.
#pragma once
#include "lmac/dev/wyn_antdiv.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_rx_desc.h"

// The MIB-interrupt storm detector (event 1 for a MIB interrupt, 0 for any
// other decode).
void wyn_update_mib_storm(wyn_softc *sc, ULONG event);
