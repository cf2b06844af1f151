// Least forms until the antenna-diversity and MIB-storm layers land: what
// vap state and the interrupt decode call.
#pragma once
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_rx_desc.h"

void wyn_slow_antdiv_stop(wyn_softc *sc);
void wyn_slow_antdiv_start(wyn_softc *sc, const UCHAR bssid[6], ULONG value);

// The MIB-interrupt storm detector (event 1 for a MIB interrupt, 0 for any
// other decode).
void wyn_update_mib_storm(wyn_softc *sc, ULONG event);
