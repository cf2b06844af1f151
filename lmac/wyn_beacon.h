// The beacon queue and the beacon notification as attach and detach use them.
#pragma once
#include "lmac/wyn_dev.h"

// The beacon queue's number, or -1.
int wyn_beaconq_setup(wyn_softc *sc);
void wyn_beacon_notify_init(wyn_softc *sc);
void wyn_beacon_notify_cleanup(wyn_softc *sc);
