// Hardware transmit queues: set-up and release at attach and detach, the
// CAB and CF-End queue configuration, and the HTC endpoint bookkeeping.
// This adapter sends every frame through HTC; the queues exist for the
// chip's beacon and multicast timing and are never filled by the host.
#include "lmac/wyn_tx.h"
#include <cstring>
#include "lmac/wyn_hal_if.h"

namespace {

// Does nothing for a number whose sc_txqsetup bit is already set, so a repeated set-up keeps the
// queue's lock and lists as they are. The bit is set last, once the record is complete.
void txq_init(wyn_softc *sc, int qnum, ULONG type, bool host_only)
{
    wyn_txq &q = sc->sc_txq[qnum];
    if (sc->sc_txqsetup & (1u << qnum))
        return;
    // Must come before the lock and list set-up below, which it would otherwise wipe out.
    std::memset(&q, 0, sizeof q);
    q.axq_qnum = qnum;
    q.axq_type = type;
    // wyn_txq_release reads this to know that there is no hardware queue to give back.
    q.axq_host_only = host_only ? 1 : 0;
    KeInitializeSpinLock(&q.axq_lock);
    wyn_buf_list_init(&q.axq_q);
    for (wyn_buf_list &f : q.axq_fifo)
        wyn_buf_list_init(&f);
    sc->sc_txqsetup |= 1u << qnum;
}

} // namespace

// A number picked here is not reserved: it counts as used only once txq_init sets its bit. With
// bits 0 and 1 set and sc_bhalq at 2, the loop returns 3.
int wyn_txq_hal_setup(wyn_softc *sc, ULONG type, const wyn_hal_txq_info *qi)
{
    if (hal_has_tx_queues(sc))
        return hal_setup_tx_queue(sc, type, qi);
    // No hardware queue behind it: the lowest number not in use.
    for (int n = 0; n < WYN_NUM_TXQ; ++n)
        if (!(sc->sc_txqsetup & (1u << n)) && n != sc->sc_bhalq)
            return n;
    return -1;
}

wyn_txq *wyn_txq_setup(wyn_softc *sc, ULONG type, ULONG subtype)
{
    wyn_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    qi.subtype = subtype;
    qi.aifs = qi.cwmin = qi.cwmax = -1;
    if (sc->sc_flags3 & WYN_F3_RX_FIFO)
        qi.qflags = 1;
    else
        qi.qflags = (type == 4 || type == 6 || type == 7) ? 2 : 6;
    int qnum = wyn_txq_hal_setup(sc, type, &qi);
    if (qnum == -1)
        return nullptr;
    // The number is about to index sc_txq and serve as a shift count, so one outside 0 to
    // WYN_NUM_TXQ - 1 goes back to the hardware layer instead.
    if (qnum < 0 || qnum >= WYN_NUM_TXQ) {
        DbgPrint("hal qnum %u out of range, max %u!\n", static_cast<unsigned>(qnum),
                 static_cast<unsigned>(WYN_NUM_TXQ));
        hal_release_tx_queue(sc, static_cast<ULONG>(qnum));
        return nullptr;
    }
    txq_init(sc, qnum, type, !hal_has_tx_queues(sc));
    return &sc->sc_txq[qnum];
}

int wyn_tx_setup_ac(wyn_softc *sc, ULONG ac)
{
    if (ac >= 4) {
        DbgPrint("HAL AC %u out of range, max %zu!\n", static_cast<unsigned>(ac), static_cast<size_t>(4));
        return 0;
    }
    // The access category travels as the queue's subtype, and sc_haltype2q then leads from it to
    // the queue number.
    wyn_txq *q = wyn_txq_setup(sc, WYN_TXQ_DATA, ac);
    if (!q)
        return 0;
    sc->sc_haltype2q[ac] = q->axq_qnum;
    return 1;
}

// A second release of the same queue finds its bit clear and does nothing. The bit is cleared even
// when the hardware call is skipped, so the number becomes free again either way.
void wyn_txq_release(wyn_softc *sc, wyn_txq *txq)
{
    if (!sc || !txq)
        return;
    int n = txq->axq_qnum;
    if (n < 0 || n >= WYN_NUM_TXQ || !(sc->sc_txqsetup & (1u << n)))
        return;
    if (!(sc->sc_flags & WYN_F_INVALID) && !txq->axq_host_only)
        hal_release_tx_queue(sc, static_cast<ULONG>(n));
    sc->sc_txqsetup &= ~(1u << n);
}

void wyn_txq_release_all(wyn_softc *sc)
{
    for (int n = 0; n < WYN_NUM_TXQ; ++n)
        if (sc->sc_txqsetup & (1u << n))
            wyn_txq_release(sc, &sc->sc_txq[n]);
}

int wyn_txq_update(wyn_softc *sc, int qnum, const wyn_hal_txq_info *qi)
{
    // The beacon queue's parameters wait for the next beacon configuration.
    if (qnum >= 0 && qnum == sc->sc_bhalq && qi) {
        sc->sc_beacon_qi = *qi;
        sc->sc_beacon_qi_saved = 1;
        return 0;
    }
    if (qnum < 0 || qnum >= WYN_NUM_TXQ || !qi)
        return STATUS_UNSUCCESSFUL;
    wyn_power_wake(sc);
    wyn_hal_txq_info cur;
    std::memset(&cur, 0, sizeof cur);
    const ULONG q = static_cast<ULONG>(qnum);
    int status = 0;
    // The hardware layer's current properties are the base, so fields not copied below, such as
    // the subtype, survive the update. If they can't be read, the caller's set is used whole.
    if (!hal_get_txq_props(sc, q, &cur))
        cur = *qi;
    cur.aifs = qi->aifs;
    cur.cwmin = qi->cwmin;
    cur.cwmax = qi->cwmax;
    cur.burst_time = qi->burst_time;
    cur.ready_time = qi->ready_time;
    if (cur.subtype == 2 || cur.subtype == 3)
        sc->sc_txq[qnum].axq_burst_time = qi->burst_time;
    // The firmware ranks its data endpoints by these parameters.
    wyn_htc_txep_update(sc, qnum, &cur);
    if (!hal_set_txq_props(sc, q, &cur)) {
        DbgPrint("%s: unable to update hardware queue %u!\n", __func__, static_cast<unsigned>(q));
        status = STATUS_UNSUCCESSFUL;
    } else {
        // The reset follows only when the new properties were accepted. Both outcomes go on to the
        // power release that pairs with the wake above.
        hal_reset_tx_queue(sc, q);
    }
    wyn_power_release(sc);
    // Exchanging 0 for 0 reads the count atomically without changing it; the result affects only
    // the message.
    if (InterlockedCompareExchange(&sc->sc_pwrsave.hold_count, 0, 0) != 0)
        DbgPrint("%s: ps count error!\n", __func__);
    return status;
}

void wyn_cabq_config(wyn_softc *sc)
{
    if (!sc->sc_cabq)
        return;
    wyn_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    // wyn_txq_update copies the contention window and burst fields from qi too, so they must hold
    // the current values or zeros would overwrite them.
    if (!hal_get_txq_props(sc, static_cast<ULONG>(sc->sc_cabq->axq_qnum), &qi))
        return;
    ULONG pct = sc->sc_config.cabq_readytime;
    // Keeps the percentage within 50 to 96: 30 becomes 50 and 120 becomes 96.
    pct = pct < 50 ? 50 : pct > 96 ? 96 : pct;
    wyn_beacon_cfg bc{};
    // Stands when there is no get_beacon_config callback to ask.
    bc.beacon_interval = 100;
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->get_beacon_config)
        sc->sc_ieee_ops->get_beacon_config(sc->sc_ieee, 255, &bc);
    ULONG intval = bc.beacon_interval;
    // Multiplying first keeps the precision of the integer division: an interval of 100 at 80
    // percent gives 80, while 80 / 100 alone would be 0.
    qi.ready_time = intval * pct / 100;
    wyn_txq_update(sc, sc->sc_cabq->axq_qnum, &qi);
}

// The CF-End queue takes the properties the HAL gives it.
static void wyn_cfend_txq_config(wyn_softc *sc, wyn_txq *q)
{
    // Writing back what was just read leaves the values alone, but still runs the endpoint update
    // and the queue reset in wyn_txq_update.
    wyn_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    if (hal_get_txq_props(sc, static_cast<ULONG>(q->axq_qnum), &qi))
        wyn_txq_update(sc, q->axq_qnum, &qi);
}

// Fails only when no queue could be set up; the outcome of the configuration step is not reported.
int wyn_cfend_attach(wyn_softc *sc)
{
    wyn_txq *q = wyn_txq_setup(sc, WYN_TXQ_CFEND, 0);
    if (!q)
        return STATUS_UNSUCCESSFUL;
    sc->sc_cfendq = q;
    wyn_cfend_txq_config(sc, q);
    return 0;
}

void wyn_tx_attach_stub(wyn_softc *) {}

// Zero would not do as the empty mark, because 0 is a valid queue number.
void wyn_htc_txep_map_init(wyn_softc *sc)
{
    for (int &e : sc->sc_ep_map)
        e = -1;
}

void wyn_htc_host_txep_init(wyn_softc *sc)
{
    wyn_dprintf("%s: Epnum to Hardware Queue Mapping\n", __func__);
    // Relies on sc_ep_map having at least 12 entries; an endpoint still unmapped prints as -1.
    for (int i = 0; i < 12; ++i)
        wyn_dprintf("%s:epnum=%d hqnum=%d\n", __func__, i, sc->sc_ep_map[i]);
}
