// least forms until the receive-road, transmit, beacon, power and feature
// layers land
#include "lmac/lmac18_pending.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_tx.h"
#include "os/win_nwf/include/wbuf.h"

namespace {
void rx_take(wyn_softc *sc, wbuf **frame)
{
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_rx_lock, &old);
    *frame = nullptr;
    if (sc->sc_rx_count > 0) {
        wyn_rx_entry &e = sc->sc_rx[sc->sc_rx_head];
        *frame = e.frame;
        e.frame = nullptr;
        sc->sc_rx_head = (sc->sc_rx_head + 1) % WYN_RX_ENTRIES;
        sc->sc_rx_count--;
    }
    KeReleaseSpinLock(&sc->sc_rx_lock, old);
}
} // namespace

void wyn_htc_rx_tasklet(wyn_softc *sc, int value)
{
    if (value == 0 && sc->sc_rxflush)
        return;
    if (value != 1) {
        wyn_htc_rx_tasklet_entry(sc);
        return;
    }
    for (;;) {
        wbuf *frame;
        rx_take(sc, &frame);
        if (!frame)
            return;
        sc->sc_rx_dropped++;
        wbuf_free(frame);
    }
}

void wyn_htc_startrecv(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_enable_receive)
        h->ops.wh_enable_receive(h);
    wyn_set_rxfilter_nowake(sc);
    if (h && h->ops.wh_start_pcu_receive)
        h->ops.wh_start_pcu_receive(h);
}

void wyn_rx_intr_sync(wyn_softc *) {}
void wyn_tx_stop_and_reset_drain(wyn_softc *sc, ULONG, ULONG) { wyn_tx_stop_and_drain(sc, 1); }
void wyn_txq_requeue(wyn_softc *, wyn_txq *, wbuf *chain) { wbuf_free(chain); }
void wyn_txq_schedule(wyn_softc *, wyn_txq *) {}
void wyn_beacon_config(wyn_softc *, ULONG, ULONG) {}
int wyn_beacon_alloc(wyn_softc *, ULONG) { return 0; }
void wyn_hw_beacon_filter_enable(wyn_softc *) {}
void wyn_gen_timer_post_reset(wyn_softc *) {}

void wyn_pwrsave_awake(wyn_softc *sc)
{
    if (OS_SYNC_LOCK(&sc->sc_pwrsave_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    if (sc->sc_pwrsave.hold_count == 0 && sc->sc_pwrsave.state != 0)
        wyn_pwrsave_set_state(sc, 0);
    else
        sc->sc_pwrsave.restore_state = 0;
    OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
}

void wyn_led_vap_up(wyn_softc *, ULONG) {}
void wyn_rate_vap_setup(wyn_softc *, wyn_dev_vap *, int) {}
void wyn_aggr_teardown_tid(wyn_softc *, PVOID, ULONG, int) {}
void wyn_slow_antdiv_stop(wyn_softc *) {}
void wyn_slow_antdiv_start(wyn_softc *, const UCHAR *, ULONG) {}
void wyn_paprd_cal(wyn_softc *) {}
void wyn_paprd_enable(wyn_softc *) {}
