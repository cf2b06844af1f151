// Least forms until the receive-road, transmit, beacon, power and feature
// layers land: what vap state, reset, channel change and calibration call.
#pragma once
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"

// Status-ring receive processing of both receive queues, high priority first.
void wyn_rx_intr_sync(wyn_softc *sc);
void wyn_tx_stop_and_reset_drain(wyn_softc *sc, ULONG flush, ULONG tx_timeout);
// Hands a chain of frames held during a reset back to its queue.
void wyn_txq_requeue(wyn_softc *sc, wyn_txq *txq, wbuf *chain);
void wyn_txq_schedule(wyn_softc *sc, wyn_txq *txq);
void wyn_gen_timer_post_reset(wyn_softc *sc);
void wyn_led_vap_up(wyn_softc *sc, ULONG opmode);
void wyn_led_enable(wyn_led *led);
void wyn_aggr_teardown_tid(wyn_softc *sc, PVOID node, ULONG tid, int rx);
void wyn_slow_antdiv_stop(wyn_softc *sc);
void wyn_slow_antdiv_start(wyn_softc *sc, const UCHAR bssid[6], ULONG value);
void wyn_paprd_cal(wyn_softc *sc);
void wyn_paprd_enable(wyn_softc *sc);
