// Least forms until the receive-road, transmit, beacon, power and feature
// layers land: what vap state, reset, channel change and calibration call.
#pragma once
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_rx_desc.h"

void wyn_led_vap_up(wyn_softc *sc, ULONG opmode);
void wyn_led_enable(wyn_led *led);
void wyn_slow_antdiv_stop(wyn_softc *sc);
void wyn_slow_antdiv_start(wyn_softc *sc, const UCHAR bssid[6], ULONG value);
void wyn_paprd_cal(wyn_softc *sc);
void wyn_paprd_enable(wyn_softc *sc);

// What the interrupt decode and the deferred handler call of the layers not
// built yet: the MIB-interrupt storm detector (event 1 for a MIB interrupt,
// 0 for any other decode) and the radio switch's GPIO steps (non-zero:
// deferred work).
void wyn_update_mib_storm(wyn_softc *sc, ULONG event);
int wyn_rfkill_gpio_intr(wyn_softc *sc);
void wyn_rfkill_report_pending(wyn_softc *sc);
