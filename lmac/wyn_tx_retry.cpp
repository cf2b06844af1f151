// Software retry on the descriptor road: a frame the chip gave up on is
// sent again by the host for a node in power save, and while such frames
// are outstanding the node's new frames wait on its hold list so that they
// cannot overtake them. The node lock guards the hold list and the filtered
// counts; it is taken inside a queue lock, never the other way round.
#include <cstring>
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_aggr.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_tx_retry.h"
#include "lmac/wyn_txdesc.h"
#include "lmac/wyn_vap.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

constexpr ULONG SWR_SERIES_TRIES = 4;
// The Retry bit of the 802.11 frame control field, which sits in the second byte of the header.
constexpr UCHAR FC1_RETRY = 0x08;

// Holds the node lock for one block. The blocks below end before a frame is completed or a queue
// lock is taken, which keeps the order queue lock, then node lock. Copying is deleted because a
// second destructor would release the lock twice.
struct node_locked {
    wyn_dev_node *an;
    KIRQL irql;
    explicit node_locked(wyn_dev_node *n) : an(n) { KeAcquireSpinLock(&an->an_hold_lock, &irql); }
    ~node_locked() { KeReleaseSpinLock(&an->an_hold_lock, irql); }
    node_locked(const node_locked &) = delete;
    node_locked &operator=(const node_locked &) = delete;
};

wyn_hal *swr_hal(wyn_softc *sc) { return sc ? sc->sc_hal : nullptr; }

void swr_set_link(wyn_softc *sc, wyn_buf *bf, ULONG link)
{
    wyn_hal *h = swr_hal(sc);
    if (h && h->ops.wh_set_desc_link && bf->bf_ds)
        h->ops.wh_set_desc_link(h, bf->bf_ds, link);
}

// Null when the free list is empty. The clone calls this with a queue lock held, so the free
// list's lock nests inside the queue locks.
wyn_buf *swr_take_free(wyn_softc *sc)
{
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_txbuflock, &irql);
    wyn_buf *bf = wyn_buf_list_remove_head(&sc->sc_txbuf);
    KeReleaseSpinLock(&sc->sc_txbuflock, irql);
    return bf;
}

// The first two bytes of the frame's 802.11 header, when it has them.
UCHAR *swr_fc(wyn_buf *bf)
{
    wbuf *f = bf ? bf->bf_mpdu : nullptr;
    return f && f->data && f->pkt_len >= 2 ? f->data : nullptr;
}

// Completes the frame upwards as not sent, and its records go back with the list. That calls into
// the upper MAC, so callers let go of the queue and node locks first.
void swr_fail(wyn_softc *sc, wyn_buf_list *bf_q)
{
    if (!wyn_buf_list_empty(bf_q))
        wyn_tx_complete_buf(sc, bf_q->first, bf_q, 0, 0, 0);
}

// Takes one held frame (its records up to its last) off the node.
bool swr_take_held(wyn_dev_node *an, wyn_buf_list *out)
{
    wyn_buf_list_init(out);
    wyn_buf *first = an->an_swr_hold.first;
    if (!first)
        return false;
    // Frames lie back to back on the hold list, so the first record's last pointer marks where
    // this one ends; without one the frame is a single record.
    wyn_buf *last = first->bf_lastbf ? first->bf_lastbf : first;
    while (wyn_buf *r = wyn_buf_list_remove_head(&an->an_swr_hold)) {
        wyn_buf_list_append(out, r);
        if (r == last)
            break;
    }
    // The count is in frames, not records, so it drops once per call.
    if (an->an_hold_count)
        an->an_hold_count--;
    return true;
}

} // namespace

// Only a node whose power save word is non-zero gets host retries, and none start during a scan.
// The interlocked compare with equal values is just an atomic read.
int wyn_tx_swretry_eligible(wyn_softc *sc, wyn_buf *bf)
{
    if (!sc || !bf || (sc->sc_flags & WYN_F_SCANNING) || !bf->bf_node)
        return 0;
    return InterlockedCompareExchange(&bf->bf_node->an_ps_word, 0, 0) != 0;
}

// Returns the previous word, and also 0 when nothing was stored. With software retry switched off
// the word is left untouched, so this call cannot make a node eligible.
LONG wyn_node_set_ps_word(wyn_softc *sc, PVOID node, ULONG value)
{
    auto *an = static_cast<wyn_dev_node *>(node);
    if (!sc || !an || !(sc->sc_flags2 & WYN_F2_SWRETRY))
        return 0;
    return InterlockedExchange(&an->an_ps_word, static_cast<LONG>(value));
}

// The last record stays on the queue as the holding descriptor and cannot be queued again, so the
// frame moves to a fresh record. Returns the frame's first record from now on: the copy for a
// one-record frame, otherwise bf. Records A, B, C with C left behind become A, B, copy, and A is
// returned.
wyn_buf *wyn_tx_swretry_clone(wyn_softc *sc, wyn_txq *, wyn_buf_list *bf_q, wyn_buf *bf)
{
    if (!sc || !bf || !bf->bf_lastbf)
        return bf;
    wyn_buf *lastbf = bf->bf_lastbf;
    wyn_buf *tbf = swr_take_free(sc);
    if (!tbf) {
        // Nothing to copy into: the frame is completed instead of retried.
        lastbf->bf_status &= ~WYN_BUFSTATUS_RETRY;
        // finish_frame chooses the retry path by this bit on the first record, so clearing it
        // sends the frame through ordinary completion.
        bf->bf_status &= ~WYN_BUFSTATUS_RETRY;
        return bf;
    }
    // The copy keeps its own descriptor and list links; everything the
    // frame is made of comes from the last record.
    wyn_hal_desc *ds = tbf->bf_ds;
    const ULONG daddr = tbf->bf_daddr;
    tbf->bf_mpdu = lastbf->bf_mpdu;
    tbf->bf_vdata = lastbf->bf_vdata;
    tbf->bf_node = lastbf->bf_node;
    std::memcpy(tbf->bf_seg_addr, lastbf->bf_seg_addr, sizeof tbf->bf_seg_addr);
    std::memcpy(tbf->bf_seg_len, lastbf->bf_seg_len, sizeof tbf->bf_seg_len);
    tbf->bf_segs_left = lastbf->bf_segs_left;
    tbf->bf_keytype = lastbf->bf_keytype;
    tbf->bf_keyix = lastbf->bf_keyix;
    tbf->bf_frmlen = lastbf->bf_frmlen;
    tbf->bf_flags = lastbf->bf_flags;
    tbf->bf_isaggr = lastbf->bf_isaggr;
    tbf->bf_isfirst = lastbf->bf_isfirst;
    tbf->bf_txpower = lastbf->bf_txpower;
    tbf->bf_tidno = lastbf->bf_tidno;
    tbf->bf_frmflags = lastbf->bf_frmflags;
    tbf->bf_al = lastbf->bf_al;
    tbf->bf_seqno = lastbf->bf_seqno;
    tbf->bf_ndelim = lastbf->bf_ndelim;
    tbf->bf_rcs_cookie = lastbf->bf_rcs_cookie;
    tbf->bf_retries = lastbf->bf_retries;
    std::memcpy(tbf->bf_rcs, lastbf->bf_rcs, sizeof tbf->bf_rcs);
    tbf->bf_flags2 = lastbf->bf_flags2;
    tbf->bf_swretries = lastbf->bf_swretries;
    tbf->bf_totalretries = lastbf->bf_totalretries;
    tbf->bf_qnum = lastbf->bf_qnum;
    // The frame and its mappings move to the copy: the holding record goes
    // back to the free list on the next pass without them.
    tbf->bf_seg_mapped = lastbf->bf_seg_mapped;
    // unmap_record releases only segments whose bit is set, so after this the copy alone answers
    // for the mappings.
    lastbf->bf_seg_mapped = 0;
    lastbf->bf_mpdu = nullptr;
    // wyn_tx_processq has just marked the last record stale. A copy that kept the mark would be
    // taken for a holding record by the next pass and never judged as a frame.
    tbf->bf_status = lastbf->bf_status & ~WYN_BUFSTATUS_STALE;
    tbf->bf_next = nullptr;
    tbf->bf_next_sub = nullptr;
    if (ds && lastbf->bf_ds) {
        // The configured descriptor length counts only if it is non-zero and fits the structure;
        // otherwise the whole structure is copied.
        const ULONG len = sc->sc_desclen && sc->sc_desclen <= sizeof(wyn_hal_desc) ? sc->sc_desclen
                                                                                 : sizeof(wyn_hal_desc);
        std::memcpy(static_cast<void *>(ds), lastbf->bf_ds, len);
    }
    tbf->bf_ds = ds;
    tbf->bf_daddr = daddr;
    // The copied words may still carry the old record's link, so the chain is ended here.
    swr_set_link(sc, tbf, 0);

    // The list holds the frame's records before its last one (which stays
    // on the queue); the copy takes the last one's place at its end.
    wyn_buf *prev = bf == lastbf ? nullptr : wyn_buf_list_prev(bf_q, lastbf);
    tbf->bf_lastbf = tbf;
    tbf->bf_lastfrm = tbf;
    // With no earlier record of its own the frame is the copy alone, which therefore takes over
    // the retry mark and becomes the record the caller goes on with.
    if (!prev || (prev->bf_status & WYN_BUFSTATUS_STALE)) {
        lastbf->bf_lastbf = nullptr;
        lastbf->bf_lastfrm = nullptr;
        lastbf->bf_status &= ~WYN_BUFSTATUS_RETRY;
        tbf->bf_status |= WYN_BUFSTATUS_RETRY;
        wyn_buf_list_append(bf_q, tbf);
        return tbf;
    }
    swr_set_link(sc, prev, tbf->bf_daddr);
    // done_desc finds the status, and the drains find the frame's end, through these pointers, so
    // the remaining records must name the copy instead of the record left behind.
    for (wyn_buf *r = bf; r; r = r->bf_next) {
        r->bf_lastbf = tbf;
        r->bf_lastfrm = tbf;
        if (r == prev)
            break;
    }
    wyn_buf_list_append(bf_q, tbf);
    return bf;
}

void wyn_tx_swretry_rates(wyn_softc *sc, wyn_buf_list *bf_q)
{
    wyn_buf *bf = bf_q ? bf_q->first : nullptr;
    if (!sc || !bf || !bf->bf_node)
        return;
    ULONG find = 0;
    // Past half the limit the lowest rate is asked for. With a limit of 7 the half is 3, so
    // retries 1 to 3 use the normal choice and the fourth onwards the lowest. A limit of 0 never
    // asks for it.
    if (sc->sc_sw_retry_limit && bf->bf_swretries > sc->sc_sw_retry_limit / 2)
        find |= WYN_FIND_LOWEST;
    wyn_rate_series series[WYN_RATE_SERIES] = {};
    int probe = 0;
    // When the lookup fails, the series already in the record stay and are written to the
    // descriptor again below.
    if (wyn_rate_findrate(sc, bf->bf_node, (bf->bf_frmflags & WYN_BUFF_SHPREAMBLE) != 0, bf->bf_frmlen,
                          SWR_SERIES_TRIES, WYN_RATE_SERIES, find, series, &probe, 0) == 0) {
        for (int i = 0; i < WYN_RATE_SERIES; ++i)
            bf->bf_rcs[i] = wyn_buf_rcs{series[i].rix, series[i].tries, series[i].flags, series[i].hw_word};
    }
    wyn_buf_set_rate(sc, bf);
}

void wyn_tx_swretry_clear_pending(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *bf_q)
{
    wyn_buf *bf = bf_q ? bf_q->first : nullptr;
    if (!sc || !txq || !bf || !bf->bf_node || txq->axq_qnum < 0 || txq->axq_qnum >= WYN_NUM_TXQ)
        return;
    wyn_dev_node *an = bf->bf_node;
    bool clear;
    {
        node_locked g(an);
        // Either the node's mark for this queue or a queue left with just its holding record asks
        // for the bit. Both are cleared together, so one frame uses up the request, and only its
        // first descriptor receives it.
        clear = an->an_swr_qfiltered[txq->axq_qnum][1] || (txq->axq_flags & WYN_TXQ_F_STALE_ALONE);
        if (clear) {
            an->an_swr_qfiltered[txq->axq_qnum][1] = 0;
            txq->axq_flags &= ~WYN_TXQ_F_STALE_ALONE;
        }
    }
    wyn_hal *h = swr_hal(sc);
    if (clear && h && h->ops.wh_set_tx_desc_bit24 && bf->bf_ds)
        h->ops.wh_set_tx_desc_bit24(h, bf->bf_ds);
}

// The queue lock of txq is held; it is let go while frames complete.
int wyn_tx_swretry(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *bf_q)
{
    wyn_buf *bf = bf_q ? bf_q->first : nullptr;
    if (!sc || !txq || !bf || !bf->bf_node || txq->axq_qnum < 0 || txq->axq_qnum >= WYN_NUM_TXQ)
        return 15;
    wyn_dev_node *an = bf->bf_node;
    const int q = txq->axq_qnum;
    // After a clone this is the copy, so the status below is read from the copy's descriptor.
    wyn_buf *lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
    const wyn_hal_tx_status *ts = lastbf->bf_ds ? &lastbf->bf_ds->ts : nullptr;
    // Taken before the flag is set further down: a frame enters the filtered counts once, on its
    // first software retry, however often it is sent again.
    const bool newly = !(bf->bf_flags2 & WYN_BUF2_SWRETRY);

    // A failure other than excessive retries is not charged to the frame: its retry count stays
    // and the limit is not checked.
    if (!ts || !(ts->status & WYN_TXERR_XRETRY)) {
        if (newly) {
            node_locked g(an);
            if (InterlockedCompareExchange(&an->an_swr_filtered, 0, 0) == 0)
                an->an_swr_qfiltered[q][1] = 1;
        }
    } else {
        {
            node_locked g(an);
            an->an_swr_qfiltered[q][1] = 1;
        }
        // Attempts of earlier rounds add up here, and wyn_tx_complete_buf adds this sum to the
        // last round's retries in its report. Two short and four long retries add 6.
        bf->bf_totalretries += static_cast<ULONG>(ts->short_retry) + ts->long_retry;
        bf->bf_swretries++;
        if (bf->bf_swretries == 1) {
            if (UCHAR *fc = swr_fc(bf))
                fc[1] |= FC1_RETRY;
            sc->sc_swretry_starts++;
        }
        // The limit is the number of resends allowed: with 4, the fifth excessive-retry failure
        // ends the frame; with 0, the first does.
        if (bf->bf_swretries > sc->sc_sw_retry_limit) {
            bf->bf_status &= ~WYN_BUFSTATUS_RETRY;
            lastbf->bf_status &= ~WYN_BUFSTATUS_RETRY;
            sc->sc_swretry_fails++;
            bool requeue = false;
            if (!newly) {
                node_locked g(an);
                if (an->an_swr_qfiltered[q][0] > 0)
                    an->an_swr_qfiltered[q][0]--;
                if (InterlockedCompareExchange(&an->an_swr_filtered, 0, 0) > 0 &&
                    InterlockedDecrement(&an->an_swr_filtered) == 0)
                    requeue = true;
            }
            // Completion calls upwards and the requeue takes a queue lock itself, which would
            // deadlock on this one. The DPC-level forms leave the IRQL alone, so the caller can
            // still restore the one it saved.
            KeReleaseSpinLockFromDpcLevel(&txq->axq_lock);
            swr_fail(sc, bf_q);
            if (requeue)
                wyn_tx_node_requeue_held(sc, an);
            KeAcquireSpinLockAtDpcLevel(&txq->axq_lock);
            return 15;
        }
    }

    bf->bf_flags2 |= WYN_BUF2_SWRETRY;
    wyn_hal *h = swr_hal(sc);
    for (wyn_buf *r = bf; r; r = r->bf_next) {
        // Left in place, the old status could make done_desc take the frame for finished before
        // the chip has sent it again.
        if (h && h->ops.wh_clear_tx_desc_status && r->bf_ds)
            h->ops.wh_clear_tx_desc_status(h, r->bf_ds);
        if (r == lastbf)
            break;
    }
    // Rates and the pending bit go into the descriptors before queueing, because afterwards the
    // chip may already be reading them.
    wyn_tx_swretry_rates(sc, bf_q);
    wyn_tx_swretry_clear_pending(sc, txq, bf_q);
    // A refused frame is still owned here and is completed as failed. The counts are raised only
    // further down, so a new frame leaves none behind.
    if (wyn_tx_txqaddbuf(sc, txq, bf_q) != 0) {
        KeReleaseSpinLockFromDpcLevel(&txq->axq_lock);
        swr_fail(sc, bf_q);
        KeAcquireSpinLockAtDpcLevel(&txq->axq_lock);
        return 15;
    }
    if (newly) {
        node_locked g(an);
        an->an_swr_qfiltered[q][0]++;
        // The completion's statistics release it without the node lock.
        InterlockedIncrement(&an->an_swr_filtered);
    }
    return 0;
}

// Runs when the node's last filtered frame is gone, and sends the held frames on from the head of
// the list. The caller must hold no queue lock, as each frame's own queue is locked here.
void wyn_tx_node_requeue_held(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    for (;;) {
        wyn_buf_list one;
        {
            node_locked g(an);
            if (!swr_take_held(an, &one))
                return;
        }
        const ULONG qnum = one.first->bf_qnum;
        // An index outside the queue array fails that frame alone, and the loop goes on with the
        // next.
        if (qnum >= static_cast<ULONG>(WYN_NUM_TXQ)) {
            swr_fail(sc, &one);
            continue;
        }
        wyn_txq *txq = &sc->sc_txq[qnum];
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        const int r = wyn_tx_txqaddbuf(sc, txq, &one);
        KeReleaseSpinLock(&txq->axq_lock, irql);
        if (r != 0)
            swr_fail(sc, &one);
    }
}

// Counterpart of the requeue for when the last filtered frame failed: the statistics call it, and
// the held frames are completed as not sent.
void wyn_tx_node_drop_held(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    for (;;) {
        wyn_buf_list one;
        {
            node_locked g(an);
            if (!swr_take_held(an, &one))
                return;
            an->an_hold_dropped++;
        }
        // Outside the node lock, so frames may be added to the hold list meanwhile; the loop ends
        // only when it finds the list empty.
        swr_fail(sc, &one);
    }
}
