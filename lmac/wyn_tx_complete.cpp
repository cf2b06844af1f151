// Transmit completion, drain and flush of the descriptor road: the
// completion passes over the chip's transmit status, statistics and node
// averages, the completion of a frame upwards, and the drains of stop,
// reset, vap down and flush (which also tell the firmware to drain its own
// queues).
#include <algorithm>
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_ampdu.h"
#include "lmac/wyn_chan_ops.h"
#include "lmac/wyn_defer_call.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_rx_desc.h"
#include "lmac/wyn_tx.h"
#include "lmac/wyn_tx_pause.h"
#include "lmac/wyn_txdesc.h"
#include "lmac/wyn_wmi.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/busaddr.h"
#include "platform/ke.h"

namespace {

bool ring_mode(const wyn_softc *sc) { return (sc->sc_flags3 & WYN_F3_RX_FIFO) != 0; }

void lock_q(wyn_txq *txq, KIRQL *irql) { KeAcquireSpinLock(&txq->axq_lock, irql); }
void unlock_q(wyn_txq *txq, KIRQL irql) { KeReleaseSpinLock(&txq->axq_lock, irql); }

void return_one(wyn_softc *sc, wyn_buf *bf)
{
    if (bf->bf_flags2 & WYN_BUF2_QOSNULL) {
        wyn_uapsd_qnull_free(sc, bf, 0);
        return;
    }
    wyn_buf_list l;
    wyn_buf_list_init(&l);
    wyn_buf_list_append(&l, bf);
    wyn_tx_return_bufs(sc, &l);
}

void unmap_record(wyn_buf *bf)
{
    if (!bf)
        return;
    for (int i = 0; i < 4; ++i)
        if (bf->bf_seg_mapped & (1u << i)) {
            plat_bus_unmap(bf->bf_seg_addr[i]);
            bf->bf_seg_addr[i] = 0;
        }
    bf->bf_seg_mapped = 0;
}

// The rate in kb/s of a completed frame's final rate.
ULONG final_rate_kbps(wyn_softc *sc, const wyn_buf *bf, const wyn_hal_tx_status *ts)
{
    const wyn_hal_rate_table *rt = sc->sc_currates;
    if (!rt)
        return 0;
    const UCHAR rix = rt->rate_code_to_index[ts->rate];
    if (rix == 0xff || rix >= WH_MAX_RATES || rix >= rt->rate_count)
        return 0;
    ULONG kbps = rt->info[rix].rate_kbps;
    if (ts->rate & 0x80) {
        const USHORT f = ts->final_series < 4 ? bf->bf_rcs[ts->final_series].flags : 0;
        if (f & WYN_RS_2040)
            kbps = kbps * 27 / 13;
        if (f & WYN_RS_SGI)
            kbps = kbps * 10 / 9;
    }
    return kbps;
}

// The packet log's status record of a completed descriptor: the status
// words the hardware layer names (first word and count).
void log_status(wyn_softc *sc, const wyn_hal_desc *ds)
{
    wyn_hal *ah = sc->sc_hal;
    UCHAR info[8] = {};
    if (!ah || !ah->ops.wh_get_desc_info)
        return;
    ah->ops.wh_get_desc_info(ah, info);
    const ULONG first = info[2], count = std::min<ULONG>(info[3], 10);
    if (first >= WH_DESC_WORDS)
        return;
    wyn_dev_features_txstatus(sc, ds->hw + first, std::min(count, WH_DESC_WORDS - first));
}

void report_rate(wyn_softc *sc, wyn_buf *bf, const wyn_hal_tx_status *ts, int txok)
{
    wyn_dev_node *an = bf->bf_node;
    if (!an || !an->an_rc)
        return;
    if ((ts->status & WYN_TXERR_NORATE) || (bf->bf_flags & WYN_TXDESC_NOACK) || !(bf->bf_frmflags & WYN_BUFF_DATA) ||
        an->an_state_bits)
        return;
    wyn_rate_tx_status rs{};
    rs.final_index = ts->final_series;
    rs.ack_rssi = static_cast<CHAR>(ts->rssi);
    rs.long_retries = ts->long_retry;
    rs.status = static_cast<UCHAR>(ts->status & (WYN_TXS_XRETRY | WYN_TXS_FILTERED | WYN_TXS_FIFO));
    rs.final_code = ts->rate;
    rs.errors = static_cast<UCHAR>(ts->status & 0x18);
    wyn_rate_series series[4];
    std::memcpy(series, bf->bf_rcs, sizeof series);
    wyn_rate_tx_complete(sc, an, &rs, series, 1, txok ? 0 : 1, ts->final_series);
}

// The CF-End queue's one record lives on the CF-End state's own list, not
// on the queue's record list: complete it from there.
void cfend_pass(wyn_softc *sc, wyn_txq *txq, bool drain)
{
    wyn_cfend_state *cf = sc->sc_cfend;
    wyn_hal *ah = sc->sc_hal;
    for (;;) {
        KIRQL irql;
        lock_q(txq, &irql);
        wyn_buf *bf = cf->qhead;
        if (!bf) {
            unlock_q(txq, irql);
            break;
        }
        if (!drain) {
            wyn_hal_desc *ds = bf->bf_ds ? bf->bf_ds : &bf->bf_desc;
            if (!ah || !ah->ops.wh_proc_tx_desc || ah->ops.wh_proc_tx_desc(ah, ds) == WYN_HAL_INPROGRESS) {
                unlock_q(txq, irql);
                break;
            }
        }
        wyn_cfend_complete(sc, bf, nullptr);
        unlock_q(txq, irql);
    }
}

// Whether a completion pass of txq runs: the hardware layer must judge
// descriptors, and the CF-End queue has a pass of its own (run here).
bool pass_starts(wyn_softc *sc, wyn_txq *txq)
{
    wyn_hal *ah = sc->sc_hal;
    if (!ah || !ah->ops.wh_proc_tx_desc)
        return false;
    if (txq == sc->sc_cfendq && sc->sc_cfend) {
        cfend_pass(sc, txq, false);
        return false;
    }
    return true;
}

// The status of the frame bf starts is in the last descriptor of its whole
// chain (of the aggregate, or of a U-APSD service period): that descriptor
// once the chip is done with it, else null; *lastbf its record.
wyn_hal_desc *done_desc(wyn_softc *sc, wyn_buf *bf, wyn_buf **lastbf)
{
    wyn_hal *ah = sc->sc_hal;
    *lastbf = bf->bf_lastfrm ? bf->bf_lastfrm : bf->bf_lastbf ? bf->bf_lastbf : bf;
    wyn_hal_desc *ds = (*lastbf)->bf_ds;
    return ds && ah->ops.wh_proc_tx_desc(ah, ds) != WYN_HAL_INPROGRESS ? ds : nullptr;
}

// Steps 4 and 5 of a pass, under the queue lock: whether the frame whose
// records are taken off went out; a failed frame of a node eligible for
// software retry is copied for it (bf then names the copy).
bool judge(wyn_softc *sc, wyn_txq *txq, wyn_buf **bf, wyn_buf_list *bf_q, wyn_hal_tx_status *ts)
{
    bool txok = ts->status == 0;
    if (((*bf)->bf_flags2 & WYN_BUF2_AGGR) && txok && ts->tid != (*bf)->bf_tidno) {
        ts->status |= WYN_TXERR_BADTID;
        ts->flags &= static_cast<UCHAR>(~WH_TXSTAT_BA);
        ts->ba_low = ts->ba_high = 0;
        txok = false;
    }
    if (!txok && wyn_tx_swretry_eligible(sc, *bf)) {
        (*bf)->bf_status |= WYN_BUFSTATUS_RETRY;
        *bf = wyn_tx_swretry_clone(sc, txq, bf_q, *bf);
    }
    return txok;
}

// Steps 5 to 8 of a pass, without the queue lock: statistics, rate
// control, the frame's completion by its kind, the TID scheduler.
void finish_frame(wyn_softc *sc, wyn_txq *txq, wyn_buf *bf, wyn_buf_list *bf_q, const wyn_hal_tx_status *ts,
                  const wyn_hal_desc *ds, bool txok)
{
    wyn_hal_tx_status st = *ts;
    wyn_tx_update_stats(sc, bf, static_cast<ULONG>(txq->axq_qnum), &st);
    if (!(bf->bf_flags2 & WYN_BUF2_AGGR)) {
        bf->bf_retries = st.long_retry;
        if (st.status & WYN_TXERR_XRETRY)
            bf->bf_flags2 |= WYN_BUF2_XRETRY;
        report_rate(sc, bf, &st, txok ? 1 : 0);
    }
    KIRQL irql;
    if (bf->bf_status & WYN_BUFSTATUS_RETRY) {
        lock_q(txq, &irql);
        const int r = wyn_tx_swretry(sc, txq, bf_q);
        unlock_q(txq, irql);
        (void)r;
    } else if (bf->bf_flags2 & (WYN_BUF2_AGGR | WYN_BUF2_AMPDU)) {
        // Every A-MPDU member, one subframe or many, leaves its window there.
        if (st.status & 0x8 || st.status & 0x10)
            sc->sc_c3_req1 = 1;
        wyn_tx_complete_aggr(sc, txq, bf, bf_q, &st, txok ? 1 : 0);
    } else if (txq == sc->sc_uapsdq) {
        log_status(sc, ds);
        wyn_uapsd_complete(sc, bf->bf_node, bf, bf_q, &st, txok ? 1 : 0);
    } else if (bf->bf_frmflags & WYN_BUFF_TIDCOMP) {
        log_status(sc, ds);
        wyn_tx_complete_tid_frame(sc, bf, bf_q, txok ? 1 : 0);
    } else {
        log_status(sc, ds);
        wyn_tx_complete_buf(sc, bf, bf_q, txok ? 1 : 0, st.status, 0);
    }
    if (sc->sc_flags & WYN_F_TXAGGR) {
        lock_q(txq, &irql);
        wyn_txq_schedule(sc, txq);
        unlock_q(txq, irql);
    }
}

// The rest of a pass for the frame bf starts, its records taken off as
// bf_q: judged under the queue lock, which is let go here, then finished;
// held, the previous holding record, goes back in between.
void complete_taken(wyn_softc *sc, wyn_txq *txq, wyn_buf *bf, wyn_buf_list *bf_q, const wyn_hal_desc *ds,
                    KIRQL irql, wyn_buf *held)
{
    if ((bf->bf_flags2 & WYN_BUF2_AGGR) && txq->axq_aggr_depth)
        --txq->axq_aggr_depth;
    wyn_hal_tx_status ts = ds->ts;
    const bool txok = judge(sc, txq, &bf, bf_q, &ts);
    unlock_q(txq, irql);
    if (held)
        return_one(sc, held);
    finish_frame(sc, txq, bf, bf_q, &ts, ds, txok);
}

// Status-ring mode, for each frame leaving its FIFO: the C3 request flag
// and the count of acknowledgements at HT rates. The C3 request is made
// for a queue with a burst time (no configuration chooses the other C3
// mode); the acknowledged HT rates are MCS 0-7, or 0-15 for a vap of mode 2.
void ring_frame_counts(wyn_softc *sc, const wyn_txq *txq, const wyn_buf *bf, const wyn_hal_tx_status *ts)
{
    if (sc->sc_c3_war_enabled && txq->axq_burst_time)
        sc->sc_c3_req2 = 1;
    const wyn_dev_node *an = bf->bf_node;
    const auto *av = an ? static_cast<const wyn_dev_vap *>(an->an_vap) : nullptr;
    if (!av || ts->status != 0)
        return;
    const UCHAR top = av->av_opmode == 2 ? 0x90 : 0x88;
    if (ts->rate >= 0x80 && ts->rate < top)
        ++sc->sc_ht_acks;
}

// The status-ring FIFO of one queue, from its tail. The hardware layers of
// this family have no status ring to read (their ring members are empty),
// so each frame is judged by its own last descriptor's status, as the
// linked-list pass judges its list; a frame still in progress ends the
// pass there, and the next one resumes with it. An entry that holds several
// frames gives them up one at a time, its tail moving on once it is empty.
void fifo_pass(wyn_softc *sc, wyn_txq *txq)
{
    if (!pass_starts(sc, txq))
        return;
    for (;;) {
        KIRQL irql;
        lock_q(txq, &irql);
        wyn_buf_list *entry = &txq->axq_fifo[txq->axq_tailindex % WYN_TXFIFO_DEPTH];
        wyn_buf *bf = entry->last_next ? entry->first : nullptr;
        if (!bf) {
            unlock_q(txq, irql);
            break;
        }
        wyn_buf *lastbf = nullptr;
        wyn_hal_desc *ds = done_desc(sc, bf, &lastbf);
        if (!ds) {
            unlock_q(txq, irql);
            break;
        }
        wyn_buf_list bf_q;
        wyn_buf_list_take_through(entry, lastbf, &bf_q);
        ring_frame_counts(sc, txq, bf, &ds->ts);
        if (wyn_buf_list_empty(entry)) {
            txq->axq_tailindex = static_cast<UCHAR>((txq->axq_tailindex + 1) % WYN_TXFIFO_DEPTH);
            if (txq->axq_depth)
                --txq->axq_depth;
        }
        complete_taken(sc, txq, bf, &bf_q, ds, irql, nullptr);
    }
}

void drained_notice(wyn_softc *sc)
{
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->tx_drained)
        sc->sc_ieee_ops->tx_drained(sc->sc_ieee, 0);
}

// The drain command waits for its reply: at dispatch level it goes to the
// Common thread instead.
void drain_cmd_deferred(PVOID data)
{
    auto *sc = static_cast<wyn_softc *>(data);
    if (InterlockedExchange(&sc->sc_drain_deferred, 0) == 0)
        return;
    if (!(sc->sc_flags & WYN_F_INVALID)) {
        wyn_wmi_drain_txq_all(sc);
        ++sc->sc_drain_cmds;
    }
}

void drain_cmd(wyn_softc *sc)
{
    if (sc->sc_flags & WYN_F_INVALID)
        return;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        DbgPrint("Enter DPC level in wyn_drain_txdataq\n");
        if (InterlockedExchange(&sc->sc_drain_deferred, 1) == 0)
            wyn_rx_thread_signal(&sc->sc_drain_call);
        return;
    }
    wyn_wmi_drain_txq_all(sc);
    __atomic_fetch_add(&sc->sc_drain_cmds, 1, __ATOMIC_RELAXED); // a halt and a recovery may drain at once
}

void drain_all(wyn_softc *sc, int retry)
{
    for (int i = 0; i < WYN_NUM_TXQ; ++i) {
        if (!(sc->sc_txqsetup & (1u << i)))
            continue;
        if (&sc->sc_txq[i] == sc->sc_uapsdq)
            wyn_tx_uapsd_draintxq(sc);
        else
            wyn_tx_draintxq(sc, &sc->sc_txq[i], retry);
    }
}

void stop_and_drain(wyn_softc *sc, int retry, ULONG tx_timeout, bool reset)
{
    wyn_tx_path_enter(sc);
    wyn_hal *ah = sc->sc_hal;
    if (!(sc->sc_flags & WYN_F_INVALID) && ah) {
        const bool skip_beacon = (sc->sc_flags3 & WYN_F3_CAP101) && sc->sc_reset_requested == 1;
        if (!skip_beacon && sc->sc_bhalq >= 0)
            WH_CALL_OR(ah, wh_stop_tx_dma, 0, static_cast<ULONG>(sc->sc_bhalq), tx_timeout);
        if (sc->sc_flags3 & WYN_F3_CAP101)
            wyn_tx_abort_dma(sc);
    }
    if (reset)
        wyn_reset_drain_txdataq(sc, retry);
    else
        wyn_drain_txdataq(sc, retry);
    wyn_tx_path_leave(sc);
}

} // namespace

void wyn_tx_drain_defer_init(wyn_softc *sc)
{
    if (sc->sc_osdev)
        wyn_os_defer_call_queue(sc->sc_osdev, &sc->sc_drain_call, drain_cmd_deferred, sc);
}

// ---- Completion of one frame ------------------------------------------------------------------------
void wyn_tx_complete_buf(wyn_softc *sc, wyn_buf *bf, wyn_buf_list *bf_q, int txok, ULONG sts, ULONG status_word)
{
    // A training frame belongs to the pre-distortion calibration, not to
    // the upper MAC; its record goes back to the calibration's list when
    // the queue lets it go.
    if (bf && (bf->bf_flags2 & WYN_BUF2_PAPRD)) {
        // A training frame that did not go out (failed, or drained with its
        // queue) measured nothing: the calibration stops there.
        if (!txok)
            sc->sc_paprd.abort = 1;
        wyn_paprd_complete(sc, nullptr, bf->bf_qnum);
        if (bf_q)
            wyn_tx_return_bufs(sc, bf_q);
        return;
    }
    wbuf *frame = bf ? bf->bf_mpdu : nullptr;
    if (!frame) {
        DbgPrint("%s: NULL wbuf: lastbf %p lastfrm %p next %p flags %x status %x desc %p framelen %d seq %d tid %d "
                 "keytype %x",
                 __func__, bf ? static_cast<void *>(bf->bf_lastbf) : nullptr,
                 bf ? static_cast<void *>(bf->bf_lastfrm) : nullptr, bf ? static_cast<void *>(bf->bf_next) : nullptr,
                 bf ? static_cast<unsigned>(bf->bf_flags) : 0u, bf ? static_cast<unsigned>(bf->bf_status) : 0u,
                 bf ? static_cast<void *>(bf->bf_ds) : nullptr, bf ? static_cast<int>(bf->bf_frmlen) : 0,
                 bf ? static_cast<int>(bf->bf_seqno) : 0, bf ? static_cast<int>(bf->bf_tidno) : 0,
                 bf ? static_cast<unsigned>(bf->bf_keytype) : 0u);
    } else {
        if ((bf->bf_frmflags & WYN_BUFF_DATA) && sc->sc_c3_war_enabled && sc->sc_c3_pending_data &&
            --sc->sc_c3_pending_data == 0 && sc->sc_c3_war_active) {
            if (sc->sc_c3_war_timer)
                wyn_gen_timer_stop(sc, static_cast<wyn_gen_timer *>(sc->sc_c3_war_timer));
            sc->sc_c3_war_active = 0;
        }
        wyn_tx_status st{};
        st.ts_word = (bf->bf_flags2 & WYN_BUF2_SWRETRY) ? bf->bf_retries + bf->bf_totalretries : bf->bf_retries;
        st.ts_flags = txok ? 0 : ((bf->bf_flags2 & WYN_BUF2_XRETRY) ? 3 : 1);
        st.ts_byte = static_cast<UCHAR>(sts);
        st.ts_word4 = status_word;
        // The frame's mappings go with it, also those of its last record
        // when that stays behind as the queue's holding descriptor.
        unmap_record(bf);
        unmap_record(bf->bf_lastbf);
        for (wyn_buf *p = bf_q ? bf_q->first : nullptr; p; p = p->bf_next) {
            unmap_record(p);
            p->bf_mpdu = nullptr;
        }
        bf->bf_mpdu = nullptr;
        if (sc->sc_ieee_ops && sc->sc_ieee_ops->tx_complete)
            sc->sc_ieee_ops->tx_complete(frame, &st);
        else
            wbuf_free(frame);
    }
    if (bf_q)
        wyn_tx_return_bufs(sc, bf_q);
    if (sc->sc_flags3 & WYN_F3_OPT10)
        sc->sc_flags &= ~WYN_F_BIT19;
}

void wyn_tx_fail_frame(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *bf_q)
{
    wyn_buf *bf = bf_q->first;
    if (!bf)
        return;
    if (bf->bf_flags2 & WYN_BUF2_AGGR) {
        wyn_hal_tx_status ts{};
        wyn_tx_complete_aggr(sc, txq, bf, bf_q, &ts, 0);
    } else if (bf->bf_frmflags & WYN_BUFF_TIDCOMP) {
        wyn_tx_complete_tid_frame(sc, bf, bf_q, 0);
    } else {
        wyn_tx_complete_buf(sc, bf, bf_q, 0, 0, 0);
    }
}

// ---- Statistics -----------------------------------------------------------------------------------------
void wyn_tx_update_stats(wyn_softc *sc, wyn_buf *bf, ULONG, const wyn_hal_tx_status *ts)
{
    wyn_dev_node *an = bf->bf_node;
    if (ts->status == 0) {
        if (an) {
            LONG rssi = static_cast<CHAR>(ts->rssi);
            if (sc->sc_ieee_ops && sc->sc_ieee_ops->node_ack_rssi)
                sc->sc_ieee_ops->node_ack_rssi(an->an_node, &rssi);
            if (rssi > -21) {
                if (an->an_ack_rssi_avg == WYN_RSSI_NONE)
                    an->an_ack_rssi_avg = rssi * 128;
                else
                    an->an_ack_rssi_avg = (rssi * 128 + 7 * an->an_ack_rssi_avg) / 8;
            }
            const ULONG kbps = final_rate_kbps(sc, bf, ts);
            an->an_tx_rate_avg = an->an_tx_rate_avg == 0 ? kbps : (kbps + 7 * an->an_tx_rate_avg) / 8;
        }
        if (bf->bf_flags & WYN_TXDESC_RTSENA)
            ++sc->sc_tx_rts_frames;
        if ((bf->bf_flags2 & WYN_BUF2_SWRETRY) && an) {
            ++an->an_swr_success;
            if (InterlockedDecrement(&an->an_swr_filtered) == 0)
                wyn_tx_node_requeue_held(sc, an);
        }
    } else {
        static const UCHAR bits[6] = {0x1, 0x4, 0x2, 0x8, 0x10, 0x20};
        for (int i = 0; i < 6; ++i)
            if (ts->status & bits[i])
                ++sc->sc_tx_err[i];
        if ((bf->bf_flags2 & WYN_BUF2_SWRETRY) && an && InterlockedDecrement(&an->an_swr_filtered) == 0)
            wyn_tx_node_drop_held(sc, an);
    }
    sc->sc_tx_short_retries += ts->short_retry;
    sc->sc_tx_long_retries += ts->long_retry;
}

// ---- Completion passes --------------------------------------------------------------------------------
void wyn_tx_processq(wyn_softc *sc, wyn_txq *txq)
{
    if (!pass_starts(sc, txq))
        return;
    for (;;) {
        KIRQL irql;
        lock_q(txq, &irql);
        txq->axq_intrcnt = 0;
        wyn_buf *bf = txq->axq_q.first;
        if (!bf) {
            txq->axq_link = nullptr;
            txq->axq_lastbf = nullptr;
            unlock_q(txq, irql);
            break;
        }
        wyn_buf *held = nullptr;
        if (bf->bf_status & WYN_BUFSTATUS_STALE) {
            held = bf;
            if (!bf->bf_next) {
                if (sc->sc_flags2 & WYN_F2_SWRETRY)
                    txq->axq_flags |= WYN_TXQ_F_STALE_ALONE;
                unlock_q(txq, irql);
                break;
            }
            bf = bf->bf_next;
        }
        wyn_buf *lastbf = nullptr;
        wyn_hal_desc *ds = done_desc(sc, bf, &lastbf);
        if (!ds) {
            unlock_q(txq, irql);
            break;
        }
        if (ds == txq->axq_lastdsWithCTS)
            txq->axq_lastdsWithCTS = nullptr;
        if (ds == txq->axq_gatingds)
            txq->axq_gatingds = nullptr;
        // The chip's link still points at the last descriptor: it stays as
        // the holding record; the records before it come off.
        lastbf->bf_status |= WYN_BUFSTATUS_STALE;
        wyn_buf_list bf_q;
        wyn_buf *before = wyn_buf_list_prev(&txq->axq_q, lastbf);
        if (before)
            wyn_buf_list_take_through(&txq->axq_q, before, &bf_q);
        else
            wyn_buf_list_init(&bf_q);
        if (held) {
            // The previous holding record is first on the list taken off.
            wyn_buf *h = wyn_buf_list_remove_head(&bf_q);
            (void)h;
        }
        --txq->axq_depth;
        complete_taken(sc, txq, bf, &bf_q, ds, irql, held);
    }
}

namespace {

// The queues the hardware layer reports completed frames on (all without
// the member); a completed beacon is noticed when a notice is registered.
ULONG completed_queues(wyn_softc *sc)
{
    ULONG qcumask = (1u << WYN_NUM_TXQ) - 1;
    wyn_hal *ah = sc->sc_hal;
    if (ah && ah->ops.wh_get_tx_intr_queues)
        ah->ops.wh_get_tx_intr_queues(ah, &qcumask);
    if (InterlockedCompareExchange(&sc->sc_tx_bcn_notify_on, 0, 0) && sc->sc_bhalq >= 0 &&
        sc->sc_bhalq < WYN_NUM_TXQ && (qcumask & (1u << sc->sc_bhalq)))
        wyn_notify_tx_beacon(sc);
    return qcumask;
}

} // namespace

int wyn_tx_tasklet(wyn_softc *sc)
{
    if (ring_mode(sc))
        return wyn_tx_status_tasklet(sc);
    const ULONG qcumask = completed_queues(sc);
    wyn_tx_path_enter(sc);
    ULONG total = 0;
    for (int i = 0; i < WYN_NUM_TXQ; ++i) {
        if (!(sc->sc_txqsetup & (1u << i)))
            continue;
        if (qcumask & (1u << i))
            wyn_tx_processq(sc, &sc->sc_txq[i]);
        total += sc->sc_txq[i].axq_depth;
    }
    wyn_tx_path_leave(sc);
    if (total == 0)
        drained_notice(sc);
    if (sc->sc_flags3 & WYN_F3_OPT10)
        sc->sc_flags &= ~WYN_F_BIT19;
    return 0;
}

// Status-ring mode: a completed beacon is noticed, every set-up queue's
// FIFO is passed (a frame leaves its FIFO under the queue's lock, so two
// passes never judge it twice), then the queues are reported drained.
int wyn_tx_status_tasklet(wyn_softc *sc)
{
    completed_queues(sc);
    wyn_tx_path_enter(sc);
    for (int i = 0; i < WYN_NUM_TXQ; ++i)
        if (sc->sc_txqsetup & (1u << i))
            fifo_pass(sc, &sc->sc_txq[i]);
    wyn_tx_path_leave(sc);
    drained_notice(sc);
    return 0;
}

// ---- Drains --------------------------------------------------------------------------------------------
void wyn_tx_draintxq(wyn_softc *sc, wyn_txq *txq, int retry)
{
    if (txq == sc->sc_cfendq && sc->sc_cfend) {
        cfend_pass(sc, txq, true);
        return;
    }
    const bool ring = ring_mode(sc);
    for (;;) {
        KIRQL irql;
        lock_q(txq, &irql);
        wyn_buf_list bf_q;
        wyn_buf_list_init(&bf_q);
        if (ring) {
            wyn_buf_list *entry = &txq->axq_fifo[txq->axq_tailindex % WYN_TXFIFO_DEPTH];
            if (!entry->last_next || wyn_buf_list_empty(entry)) {
                unlock_q(txq, irql);
                break;
            }
            wyn_buf_list_splice(&bf_q, entry);
            txq->axq_tailindex = static_cast<UCHAR>((txq->axq_tailindex + 1) % WYN_TXFIFO_DEPTH);
        } else {
            wyn_buf *bf = txq->axq_q.first;
            if (!bf) {
                txq->axq_link = nullptr;
                txq->axq_lastbf = nullptr;
                unlock_q(txq, irql);
                break;
            }
            if (bf->bf_status & WYN_BUFSTATUS_STALE) {
                wyn_buf_list_remove_head(&txq->axq_q);
                unlock_q(txq, irql);
                return_one(sc, bf);
                continue;
            }
            wyn_buf_list_take_through(&txq->axq_q, bf->bf_lastbf ? bf->bf_lastbf : bf, &bf_q);
        }
        wyn_buf *bf = bf_q.first;
        if (txq->axq_depth)
            --txq->axq_depth;
        if ((bf->bf_flags2 & WYN_BUF2_AGGR) && txq->axq_aggr_depth)
            --txq->axq_aggr_depth;
        unlock_q(txq, irql);
        if (!retry)
            bf->bf_flags2 |= WYN_BUF2_DRAINED;
        // A status-ring entry can hold several frames.
        while (!wyn_buf_list_empty(&bf_q)) {
            wyn_buf *f = bf_q.first;
            wyn_buf_list one;
            wyn_buf_list_take_through(&bf_q, f->bf_lastbf ? f->bf_lastbf : f, &one);
            if (!retry)
                f->bf_flags2 |= WYN_BUF2_DRAINED;
            wyn_tx_fail_frame(sc, txq, &one);
        }
    }
    if (ring && txq->axq_headindex != txq->axq_tailindex) {
        DbgPrint("wyn_tx_draintxq: ERR head %d tail %d\n", txq->axq_headindex, txq->axq_tailindex);
        txq->axq_headindex = txq->axq_tailindex = 0;
    }
    if (!retry) {
        KIRQL irql;
        lock_q(txq, &irql);
        wyn_txq_drain_tids(sc, txq);
        unlock_q(txq, irql);
        if (sc->sc_ieee_ops && sc->sc_ieee_ops->drain_amsdu)
            sc->sc_ieee_ops->drain_amsdu(sc->sc_ieee);
    }
    if (sc->sc_flags2 & WYN_F2_SWRETRY)
        txq->axq_flags |= WYN_TXQ_F_STALE_ALONE;
}

void wyn_tx_drain_queue_simple(wyn_softc *sc, wyn_txq *txq)
{
    if (!txq || !txq->axq_q.last_next)
        return;
    for (;;) {
        KIRQL irql;
        lock_q(txq, &irql);
        wyn_buf *bf = txq->axq_q.first;
        if (!bf) {
            txq->axq_link = nullptr;
            txq->axq_lastbf = nullptr;
            txq->axq_depth = 0;
            unlock_q(txq, irql);
            break;
        }
        wyn_buf_list bf_q;
        wyn_buf_list_take_through(&txq->axq_q, bf->bf_lastbf ? bf->bf_lastbf : bf, &bf_q);
        unlock_q(txq, irql);
        wyn_tx_complete_buf(sc, bf, &bf_q, 0, 0, 0);
    }
}

void wyn_drain_txdataq(wyn_softc *sc, int retry)
{
    if (sc->sc_flags3 & WYN_F3_OPT10)
        sc->sc_flags |= WYN_F_BIT19;
    drain_cmd(sc);
    drain_all(sc, retry);
    if (sc->sc_flags3 & WYN_F3_OPT10)
        sc->sc_flags &= ~WYN_F_BIT19;
}

void wyn_reset_drain_txdataq(wyn_softc *sc, int retry)
{
    drain_cmd(sc);
    drain_all(sc, retry);
}

void wyn_tx_stop_and_drain(wyn_softc *sc, int retry, ULONG tx_timeout) { stop_and_drain(sc, retry, tx_timeout, false); }

void wyn_tx_stop_and_reset_drain(wyn_softc *sc, ULONG retry, ULONG tx_timeout)
{
    stop_and_drain(sc, static_cast<int>(retry), tx_timeout, true);
}

void wyn_tx_abort_dma(wyn_softc *sc)
{
    wyn_hal *ah = sc->sc_hal;
    WH_CALL_OR(ah, wh_abort_tx_dma, 0);
}

int wyn_tx_flush(wyn_softc *sc)
{
    wyn_power_wake(sc);
    wyn_tx_path_enter(sc);
    wyn_drain_txdataq(sc, 0);
    wyn_tx_path_leave(sc);
    wyn_power_release(sc);
    if (InterlockedCompareExchange(&sc->sc_pwrsave.hold_count, 0, 0) != 0)
        DbgPrint("%s: ps count error!\n", __func__);
    return 0;
}
