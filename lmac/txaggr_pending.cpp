// Least forms until the software-retry, U-APSD (descriptor mode) and
// A-MPDU layers of the descriptor road land: frames that would go to them
// are sent or completed as plain frames, and nothing is retried or held.
#include "lmac/wyn_dev.h"
#include "lmac/wyn_txdesc.h"

// Completes the whole list from its first buffer and ignores the buffer passed in. Without a
// transmit status the status word is 0.
void wyn_tx_complete_aggr(wyn_softc *sc, wyn_txq *, wyn_buf *, wyn_buf_list *bf_q, const wyn_hal_tx_status *ts,
                          int txok)
{
    wyn_tx_complete_buf(sc, bf_q->first, bf_q, txok, ts ? ts->status : 0, 0);
}

void wyn_tx_complete_tid_frame(wyn_softc *sc, wyn_buf *bf, wyn_buf_list *bf_q, int txok)
{
    wyn_tx_complete_buf(sc, bf, bf_q, txok, 0, 0);
}

void wyn_txq_drain_tids(wyn_softc *, wyn_txq *) {}

int wyn_tx_send_normal(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *, wyn_buf_list *bf_q, wyn_tx_control *)
{
    // If no rate can be set, the frames are completed as failed and 0 is returned, as they are
    // already dealt with. A queueing failure also completes them but returns the error, so a
    // caller must not touch the list in either case.
    if (wyn_buf_set_rate(sc, bf_q->first) != 0) {
        wyn_tx_complete_buf(sc, bf_q->first, bf_q, 0, 0, 0);
        return 0;
    }
    int r = wyn_tx_txqaddbuf(sc, txq, bf_q);
    if (r != 0)
        wyn_tx_complete_buf(sc, bf_q->first, bf_q, 0, 0, 0);
    return r;
}

int wyn_tx_send_ampdu(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid, wyn_buf_list *bf_q, wyn_tx_control *txctl)
{
    // With the aggregate flags gone, the frame passes as a single one. The send result is dropped
    // because wyn_tx_send_normal has already completed the frames on failure.
    bf_q->first->bf_flags2 &= ~(WYN_BUF2_AGGR | WYN_BUF2_AMPDU);
    wyn_tx_send_normal(sc, txq, tid, bf_q, txctl);
    return 0;
}

void wyn_txq_schedule_tid(wyn_softc *, wyn_tx_tid *) {}
int wyn_tx_swretry_eligible(wyn_softc *, wyn_buf *) { return 0; }
// Hands back the same buffer, not a copy, so it keeps its one owner.
wyn_buf *wyn_tx_swretry_clone(wyn_softc *, wyn_txq *, wyn_buf_list *, wyn_buf *bf) { return bf; }
int wyn_tx_swretry(wyn_softc *, wyn_txq *, wyn_buf_list *) { return 15; }
void wyn_tx_node_requeue_held(wyn_softc *, wyn_dev_node *) {}
void wyn_tx_node_drop_held(wyn_softc *, wyn_dev_node *) {}

// Nothing is held for a sleeping station: the frames are completed as failed at once, and 0 tells
// the caller that they were taken.
int wyn_tx_uapsd_queue(wyn_softc *sc, wyn_dev_node *, wyn_buf_list *bf_q, wyn_tx_control *)
{
    wyn_tx_complete_buf(sc, bf_q->first, bf_q, 0, 0, 0);
    return 0;
}

void wyn_uapsd_complete(wyn_softc *sc, wyn_dev_node *, wyn_buf *bf, wyn_buf_list *bf_q, const wyn_hal_tx_status *ts,
                        int txok)
{
    wyn_tx_complete_buf(sc, bf, bf_q, txok, ts ? ts->status : 0, 0);
}

int wyn_uapsd_attach(wyn_softc *) { return 0; }
void wyn_uapsd_cleanup(wyn_softc *) {}

void wyn_tx_uapsd_draintxq(wyn_softc *sc)
{
    if (sc->sc_uapsdq)
        wyn_tx_draintxq(sc, sc->sc_uapsdq, 0);
}

void wyn_uapsd_qnull_free(wyn_softc *sc, wyn_buf *bf, int)
{
    // The return routine takes a list, so the single buffer is wrapped in a local one.
    wyn_buf_list l;
    wyn_buf_list_init(&l);
    bf->bf_flags2 &= ~WYN_BUF2_QOSNULL;
    wyn_buf_list_append(&l, bf);
    wyn_tx_return_bufs(sc, &l);
}
