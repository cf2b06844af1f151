// Transmit aggregation state per node and TID and the originator's side of
// block-ack agreements. The firmware forms the A-MPDUs on this device: what
// the host negotiates reaches it as the TID's frame type and the WMI
// aggregation command. The exchange-in-progress word is changed only by
// compare-and-exchange, so a response, the time-out, a tear-down and a
// clean-up racing for one exchange agree on which of them ends it.
#include "lmac/wyn_aggr.h"
#include <cstring>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_ampdu.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_wmi.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/ke.h"

namespace {

constexpr ULONG HANDSHAKE_STALL_US = 10;
constexpr ULONG TXQ_SCHED_LIMIT = 8;

// A TID's state is guarded by the lock of the queue that its access category maps to, so TIDs
// sharing a queue share a lock.
wyn_txq *txq_of(wyn_softc *sc, const wyn_tx_tid *tid)
{
    int q = tid->ac ? tid->ac->qnum : -1;
    // A node made before the data queues exist still needs a lock.
    return &sc->sc_txq[q >= 0 && q < WYN_NUM_TXQ ? q : 0];
}

// Remembers the queue it locked, so the same lock is released whatever happens in between. Spin
// locks do not nest: nothing called inside such a scope may take it again, which rules out
// wyn_tx_pause_tid and wyn_tx_resume_tid there.
struct tid_locked {
    wyn_txq *txq;
    KIRQL irql;
    tid_locked(wyn_softc *sc, const wyn_tx_tid *tid) : txq(txq_of(sc, tid)) { KeAcquireSpinLock(&txq->axq_lock, &irql); }
    ~tid_locked() { KeReleaseSpinLock(&txq->axq_lock, irql); }
    tid_locked(const tid_locked &) = delete;
    tid_locked &operator=(const tid_locked &) = delete;
};

// True for the one caller that ends an outstanding exchange.
bool end_exchange(wyn_tx_tid *tid) { return InterlockedCompareExchange(&tid->addba_exchangeinprogress, 0, 1) == 1; }

// The depth is shifted in unmasked, so it must fit its field or it would spill into the
// neighbouring flags.
void set_depth(wyn_tx_tid *tid, USHORT depth)
{
    tid->flags = static_cast<USHORT>((tid->flags & ~WYN_TID_DEPTH_MASK) | depth << WYN_TID_DEPTH_SHIFT);
}

// Resetting the attempts lets wyn_aggr_check allow a new negotiation even after the limit was
// reached. The caller holds the queue lock.
void no_agreement(wyn_tx_tid *tid)
{
    wyn_tid_state_clear(tid, WYN_TID_AGGR_ACTIVE);
    tid->addba_exchangeattempts = 0;
    tid->addba_exchangestatuscode = WYN_ADDBA_STATUS_NONE;
}

// Equal ends mean empty, so a completely full ring would look empty too; the window has to stay
// smaller than the ring.
bool baw_empty(const wyn_tx_tid *tid) { return tid->baw_head == tid->baw_tail; }
// One bit per slot in 32-bit words: slot 37 is bit 5 of word 1.
bool baw_bit(const wyn_tx_tid *tid, int slot) { return (tid->tx_buf[slot >> 5] >> (slot & 31)) & 1; }

int frame_seqno(const wbuf *frame)
{
    if (!frame || frame->pkt_len < 24)
        return -1;
    // The sequence control field is little-endian at bytes 22 and 23, with the fragment number in
    // its low four bits: bytes 0x34 0x12 give 0x1234 and so sequence number 0x123. A frame too
    // short for that header gives -1.
    return (frame->data[22] | frame->data[23] << 8) >> 4;
}

// The retry bit of the 802.11 frame control field; here it marks frames that were sent before and
// so hold a slot in the window.
bool frame_retried(const wbuf *frame) { return frame && frame->pkt_len >= 2 && (frame->data[1] & 0x08); }

// Takes waiting frames off the TID: all of them, or only the retried ones
// at the head. Frames sent before leave the window as they go.
wbuf *take_frames(wyn_softc *sc, wyn_tx_tid *tid, bool retried_only)
{
    // The tail pointer keeps the frames in order. The caller holds the queue lock and completes
    // the returned chain only after dropping it.
    wbuf *out = nullptr, **tail = &out;
    while (tid->buf_first && (!retried_only || frame_retried(tid->buf_first))) {
        wbuf *f = tid->buf_first;
        tid->buf_first = f->next;
        f->next = nullptr;
        // Without this the window would wait forever for a frame that is no longer going to be
        // sent.
        if (frame_retried(f) && frame_seqno(f) >= 0)
            wyn_tx_update_baw(sc, tid, frame_seqno(f));
        *tail = f;
        tail = &f->next;
    }
    if (!tid->buf_first)
        tid->buf_last = nullptr;
    return out;
}

// The same for the descriptor road's records: each frame is its records
// up to its last.
void take_bufs(wyn_softc *sc, wyn_tx_tid *tid, bool retried_only, wyn_buf_list *out)
{
    wyn_buf_list_init(out);
    while (wyn_buf *bf = tid->buf_q.first) {
        if (retried_only && !frame_retried(bf->bf_mpdu))
            break;
        // A frame without a last record consists of this one alone.
        wyn_buf *last = bf->bf_lastbf ? bf->bf_lastbf : bf;
        while (wyn_buf *r = wyn_buf_list_remove_head(&tid->buf_q)) {
            wyn_buf_list_append(out, r);
            if (r == last)
                break;
        }
        // The records have only moved to the output list, so bf can still be read here.
        if (frame_retried(bf->bf_mpdu))
            wyn_tx_update_baw(sc, tid, bf->bf_seqno);
    }
}

// Cuts the list back into single frames, since each one needs a completion of its own with exactly
// its records.
void complete_failed_bufs(wyn_softc *sc, wyn_buf_list *l)
{
    while (wyn_buf *bf = l->first) {
        wyn_buf *last = bf->bf_lastbf ? bf->bf_lastbf : bf;
        wyn_buf_list one;
        wyn_buf_list_init(&one);
        while (wyn_buf *r = wyn_buf_list_remove_head(l)) {
            wyn_buf_list_append(&one, r);
            if (r == last)
                break;
        }
        wyn_tx_complete_buf(sc, one.first, &one, 0, 0, 0);
    }
}

void complete_failed(wyn_softc *sc, wbuf *frames)
{
    while (frames) {
        // The link is read first and then cut, as the frame belongs to the completion handler
        // after the call.
        wbuf *next = frames->next;
        frames->next = nullptr;
        if (sc->sc_ieee_ops && sc->sc_ieee_ops->tx_complete) {
            wyn_tx_status ts{};
            ts.ts_flags = 1; // failed
            sc->sc_ieee_ops->tx_complete(frames, &ts);
        } else {
            wbuf_free(frames);
        }
        frames = next;
    }
}

// The resume side of the transmit pause: no resume runs while a pauser
// holds the transmit path, and a pauser waits for running resumes. The
// count goes up before the pause word is looked at, as on the path entry.
void resume_enter(wyn_softc *sc)
{
    for (;;) {
        // A compare-and-exchange of 0 with 0 changes nothing; it reads the word with a full
        // barrier. The loop stalls the processor, so a caller must not hold anything the pauser
        // needs to finish.
        while (InterlockedCompareExchange(&sc->sc_txpause, 0, 0) != 0)
            KeStallExecutionProcessor(HANDSHAKE_STALL_US);
        InterlockedIncrement(&sc->sc_tx_resuming);
        // A pauser may have come in between the first look and the increment. The count is then
        // taken back before waiting again, otherwise the two sides would wait for each other.
        if (InterlockedCompareExchange(&sc->sc_txpause, 0, 0) == 0)
            return;
        InterlockedDecrement(&sc->sc_tx_resuming);
    }
}

void resume_leave(wyn_softc *sc) { InterlockedDecrement(&sc->sc_tx_resuming); }

void resume_handshake(wyn_softc *sc, wyn_tx_tid *tid)
{
    resume_enter(sc);
    wyn_tx_resume_tid(sc, tid);
    resume_leave(sc);
}

void aggr_off(wyn_softc *sc, wyn_tx_tid *tid) { wyn_wmi_aggr_enable(sc, tid->an, static_cast<ULONG>(tid->tidno), 0, 0); }

// The links are passed as member pointers, so the same code serves the TIDs on an access category
// and the categories on a queue.
template <typename T> void list_append(T *&first, T *&last, T *e, T *T::*next, T *T::*prev)
{
    e->*next = nullptr;
    e->*prev = last;
    if (last)
        last->*next = e;
    else
        first = e;
    last = e;
}

// The ends move only if they really point at the element, so removing one that is on no list, with
// empty links, changes nothing.
template <typename T> void list_remove(T *&first, T *&last, T *e, T *T::*next, T *T::*prev)
{
    if (e->*prev)
        (e->*prev)->*next = e->*next;
    else if (first == e)
        first = e->*next;
    if (e->*next)
        (e->*next)->*prev = e->*prev;
    else if (last == e)
        last = e->*prev;
    e->*next = e->*prev = nullptr;
}

// Negotiation frames carry the TID in four bits, so the number is checked against the array before
// it is used as an index.
wyn_tx_tid *tid_of(wyn_dev_node *an, ULONG tidno) { return an && tidno < WYN_TX_NUM_TID ? &an->an_tx_tid[tidno] : nullptr; }

} // namespace

// The usual 802.11 mapping of priorities: 0 and 3 are best effort, 1 and 2 background, 4 and 5
// video. The rest, including numbers past 7, go to voice.
int wyn_tx_tid_to_acidx(int tidno)
{
    switch (tidno) {
    case 0:
    case 3:
        return 0;
    case 1:
    case 2:
        return 1;
    case 4:
    case 5:
        return 2;
    default:
        return 3;
    }
}

int wyn_tx_acidx_to_haltype(int acidx)
{
    // Best effort and background are swapped against the index order. An index out of range is
    // treated as best effort.
    static const int haltype[WYN_TX_NUM_AC] = {1, 0, 2, 3};
    return acidx >= 0 && acidx < WYN_TX_NUM_AC ? haltype[acidx] : 1;
}

// ---- Node life and pausing -----------------------------------------------------------------------
void wyn_tx_node_init(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    an->an_maxampdu = static_cast<USHORT>(sc->sc_config.ampdu_limit);
    for (int i = 0; i < WYN_TX_NUM_AC; ++i) {
        wyn_tx_ac *ac = &an->an_tx_ac[i];
        std::memset(static_cast<void *>(ac), 0, sizeof *ac);
        int q = sc->sc_haltype2q[wyn_tx_acidx_to_haltype(i)];
        // With -1 the category has no hardware queue: txq_of falls back to the first queue's lock,
        // and wyn_tx_queue_tid never links the category to a queue.
        ac->qnum = q >= 0 && q < WYN_NUM_TXQ ? q : -1;
    }
    for (int t = 0; t < WYN_TX_NUM_TID; ++t) {
        wyn_tx_tid *tid = &an->an_tx_tid[t];
        // Clears the timer along with everything else, so the timer may only be set up after this
        // and must not be live from an earlier use.
        std::memset(static_cast<void *>(tid), 0, sizeof *tid);
        tid->tidno = t;
        tid->an = an;
        wyn_buf_list_init(&tid->buf_q);
        tid->baw_size = WYN_TX_BAW_DEFAULT;
        set_depth(tid, 2);
        tid->ac = &an->an_tx_ac[wyn_tx_tid_to_acidx(t)];
        // The callback gets the TID alone and finds the node and device through tid->an, which
        // therefore has to be set first.
        wyn_timer_init(sc->sc_osdev, &tid->addba_requesttimer, WYN_ADDBA_TIMEOUT_MS, wyn_addba_timer, tid);
        tid->addba_exchangestatuscode = WYN_ADDBA_STATUS_NONE;
    }
}

void wyn_tx_node_cleanup(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    // Off the hardware queues' lists first; timers are stopped outside
    // the queue lock, since a stop may wait for a running callback.
    bool cancel[WYN_TX_NUM_TID] = {};
    for (int q = 0; q < WYN_NUM_TXQ; ++q) {
        if (!(sc->sc_txqsetup & (1u << q)))
            continue;
        wyn_txq *txq = &sc->sc_txq[q];
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        wyn_tx_ac *ac = txq->axq_acq_first;
        while (ac) {
            // Read before the removal, which clears the links of the element.
            wyn_tx_ac *next = ac->ac_next;
            // Categories are embedded in the node, so the first TID tells whose category this is.
            // One without any TIDs is taken off as well.
            if (!ac->tid_first || ac->tid_first->an == an) {
                list_remove(txq->axq_acq_first, txq->axq_acq_last, ac, &wyn_tx_ac::ac_next, &wyn_tx_ac::ac_prev);
                ac->sched = 0;
                while (wyn_tx_tid *tid = ac->tid_first) {
                    list_remove(ac->tid_first, ac->tid_last, tid, &wyn_tx_tid::tid_next, &wyn_tx_tid::tid_prev);
                    tid->flags &= ~WYN_TID_SCHED;
                    // The request set-up took one pause for the exchange. Whoever ends the
                    // exchange gives it back, here without resuming, as the queue is being
                    // emptied.
                    if (tid->an == an && end_exchange(tid)) {
                        cancel[tid->tidno] = true;
                        tid->paused--;
                    }
                }
            }
            ac = next;
        }
        KeReleaseSpinLock(&txq->axq_lock, irql);
    }
    // The second pass reaches the TIDs that were on no queue's list. For those handled above,
    // end_exchange fails, so the pause is not given back twice.
    for (int t = 0; t < WYN_TX_NUM_TID; ++t) {
        wyn_tx_tid *tid = &an->an_tx_tid[t];
        wyn_txq *txq = txq_of(sc, tid);
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        if (end_exchange(tid)) {
            cancel[t] = true;
            tid->paused--;
        }
        // Drops and retakes the lock while it completes frames, so nothing read before the call
        // may be relied on after it.
        wyn_tid_drain_cleanup(sc, txq, tid);
        KeReleaseSpinLock(&txq->axq_lock, irql);
        if (cancel[t])
            wyn_timer_cancel(&tid->addba_requesttimer, 1);
    }
}

void wyn_tx_node_free(wyn_softc *, wyn_dev_node *an)
{
    if (!an)
        return;
    for (wyn_tx_tid &tid : an->an_tx_tid) {
        // The timers live inside the node, so a running callback has to be waited for before the
        // node's memory can go.
        wyn_timer_cancel(&tid.addba_requesttimer, 1);
        wyn_timer_free(&tid.addba_requesttimer);
    }
}

void wyn_tx_pause_tid(wyn_softc *sc, wyn_tx_tid *tid)
{
    tid_locked g(sc, tid);
    // A count, not a switch: a negotiation, a tear-down and a node pause may overlap, and each
    // must be matched by its own resume.
    tid->paused++;
}

void wyn_tx_resume_tid(wyn_softc *sc, wyn_tx_tid *tid)
{
    tid_locked g(sc, tid);
    tid->paused--;
    // Stops while another pauser remains or neither kind of queue has a frame waiting.
    if (tid->paused > 0 || (!tid->buf_first && wyn_buf_list_empty(&tid->buf_q)))
        return;
    wyn_tx_queue_tid(g.txq, tid);
    // With the receive FIFO flag set, the queue is only scheduled below a depth of 8; a deeper one
    // is left for a later pass.
    if (!(sc->sc_flags3 & WYN_F3_RX_FIFO) || g.txq->axq_depth < TXQ_SCHED_LIMIT)
        wyn_txq_schedule(sc, g.txq);
}

void wyn_tx_queue_tid(wyn_txq *txq, wyn_tx_tid *tid)
{
    // Makes repeated calls harmless: a TID already on the list is not linked twice. The caller
    // holds the queue's lock.
    if (tid->paused != 0 || (tid->flags & WYN_TID_SCHED))
        return;
    tid->flags |= WYN_TID_SCHED;
    wyn_tx_ac *ac = tid->ac;
    list_append(ac->tid_first, ac->tid_last, tid, &wyn_tx_tid::tid_next, &wyn_tx_tid::tid_prev);
    // The TID is linked to its category either way, but the category joins the queue only once and
    // only if it is mapped to this queue.
    if (ac->sched || ac->qnum != txq->axq_qnum)
        return;
    ac->sched = 1;
    list_append(txq->axq_acq_first, txq->axq_acq_last, ac, &wyn_tx_ac::ac_next, &wyn_tx_ac::ac_prev);
}

void wyn_tx_node_pause(wyn_softc *sc, wyn_dev_node *an)
{
    for (wyn_tx_tid &tid : an->an_tx_tid)
        wyn_tx_pause_tid(sc, &tid);
}

void wyn_tx_node_resume(wyn_softc *sc, wyn_dev_node *an)
{
    // One entry covers all TIDs, so a pauser cannot get in between them and leave the node half
    // resumed.
    resume_enter(sc);
    for (wyn_tx_tid &tid : an->an_tx_tid)
        wyn_tx_resume_tid(sc, &tid);
    resume_leave(sc);
}

// ---- The window ---------------------------------------------------------------------------------
void wyn_tx_addto_baw(wyn_softc *, wyn_tx_tid *tid, const wbuf *frame)
{
    int seqno = frame_seqno(frame);
    // A frame sent again still holds its slot.
    if (seqno < 0 || frame_retried(frame))
        return;
    // Sequence numbers wrap at 4096: with the window starting at 4094, number 2 lies at offset 4.
    // The slot wraps separately, at the size of the ring.
    int offset = (seqno - tid->seq_start) & 0xFFF;
    int slot = (tid->baw_head + offset) & (WYN_TX_BAW_BITS - 1);
    tid->tx_buf[slot >> 5] |= 1u << (slot & 31);
    // The tail moves only if the slot lies beyond the window's present end. With head 10 and tail
    // 12, offset 4 uses slot 14 and moves the tail to 15, while offset 1 leaves it alone.
    if (((tid->baw_tail - tid->baw_head) & (WYN_TX_BAW_BITS - 1)) <= offset)
        tid->baw_tail = (slot + 1) & (WYN_TX_BAW_BITS - 1);
}

void wyn_tx_update_baw(wyn_softc *, wyn_tx_tid *tid, int seqno)
{
    int offset = (seqno - tid->seq_start) & 0xFFF;
    int slot = (tid->baw_head + offset) & (WYN_TX_BAW_BITS - 1);
    tid->tx_buf[slot >> 5] &= ~(1u << (slot & 31));
    // The window slides only past finished frames at its start. With 100 to 102 outstanding,
    // finishing 101 moves nothing; finishing 100 then moves the start to 102. The test for empty
    // stops the walk at the tail.
    while (!baw_empty(tid) && !baw_bit(tid, tid->baw_head)) {
        tid->seq_start = static_cast<USHORT>((tid->seq_start + 1) & 0xFFF);
        tid->baw_head = (tid->baw_head + 1) & (WYN_TX_BAW_BITS - 1);
    }
}

// ---- Tear-down and drains -----------------------------------------------------------------------
void wyn_tx_aggr_teardown(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno)
{
    wyn_tx_tid *tid = tid_of(an, tidno);
    if (!sc || !tid)
        return;
    {
        tid_locked g(sc, tid);
        // A tear-down is already waiting for its last frames and holds its own pause; a second one
        // would add a pause too many.
        if (tid->cleanup_inprogress)
            return;
        if (!(tid->state & WYN_TID_AGGR_ACTIVE)) {
            tid->addba_exchangeattempts = 0;
            tid->addba_exchangestatuscode = WYN_ADDBA_STATUS_NONE;
            return;
        }
    }
    // Taken after the first scope has closed, since the pause takes the same lock.
    wyn_tx_pause_tid(sc, tid);
    if (end_exchange(tid))
        wyn_timer_cancel(&tid->addba_requesttimer, 1);
    wbuf *failed;
    wyn_buf_list failed_bufs;
    bool drained;
    {
        tid_locked g(sc, tid);
        // Frames already sent under the agreement are failed, while new ones stay queued and go
        // out as ordinary frames after the resume.
        failed = take_frames(sc, tid, true);
        take_bufs(sc, tid, true, &failed_bufs);
        // An empty window means that nothing is in flight, so the agreement can end now. Otherwise
        // the TID stays paused until the outstanding frames are done.
        drained = baw_empty(tid);
        if (drained)
            no_agreement(tid);
        else
            tid->cleanup_inprogress = 1; // the aggregate completion ends it
    }
    complete_failed(sc, failed);
    complete_failed_bufs(sc, &failed_bufs);
    if (drained) {
        // The firmware is told to stop aggregating before the TID resumes, so waiting frames do
        // not go out under the ended agreement.
        aggr_off(sc, tid);
        resume_handshake(sc, tid);
    }
}

void wyn_tid_drain_cleanup(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid)
{
    wbuf *frames = take_frames(sc, tid, false);
    wyn_buf_list bufs;
    take_bufs(sc, tid, false, &bufs);
    // With frames still in flight the TID is paused and marked for clean-up. If a tear-down has
    // already done that, neither is repeated, which keeps the pause count balanced.
    if (!tid->cleanup_inprogress) {
        if (baw_empty(tid)) {
            no_agreement(tid);
        } else {
            tid->paused++;
            tid->cleanup_inprogress = 1;
        }
    }
    // Entered and left with the queue lock held; it is dropped around the completions, which call
    // into the upper layer. The DPC-level calls leave the IRQL raised, so the caller's saved value
    // stays valid.
    KeReleaseSpinLockFromDpcLevel(&txq->axq_lock);
    complete_failed(sc, frames);
    complete_failed_bufs(sc, &bufs);
    KeAcquireSpinLockAtDpcLevel(&txq->axq_lock);
}

void wyn_tid_drain_reset(wyn_softc *sc, wyn_txq *txq, wyn_tx_tid *tid)
{
    wbuf *frames = take_frames(sc, tid, false);
    wyn_buf_list bufs;
    take_bufs(sc, tid, false, &bufs);
    // The window is emptied without waiting for frames in flight, and numbering starts again at
    // its first sequence number. That suits a reset, after which no completion for the old frames
    // is expected.
    tid->seq_next = tid->seq_start;
    tid->baw_tail = tid->baw_head;
    KeReleaseSpinLockFromDpcLevel(&txq->axq_lock);
    complete_failed(sc, frames);
    complete_failed_bufs(sc, &bufs);
    KeAcquireSpinLockAtDpcLevel(&txq->axq_lock);
}

void wyn_aggr_teardown_tid(wyn_softc *sc, PVOID node, ULONG tid, int rx)
{
    auto *an = static_cast<wyn_dev_node *>(node);
    if (!sc || !an || tid >= WYN_TX_NUM_TID)
        return;
    if (rx)
        wyn_rx_aggr_teardown(sc, an, static_cast<UCHAR>(tid));
    else
        wyn_tx_aggr_teardown(sc, an, static_cast<UCHAR>(tid));
}

// ---- The agreement --------------------------------------------------------------------------------
int wyn_aggr_check(wyn_dev_node *an, UCHAR tidno)
{
    wyn_tx_tid *tid = tid_of(an, tidno);
    wyn_softc *sc = an ? an->an_sc : nullptr;
    if (!tid || !sc || !(sc->sc_flags & WYN_F_TXAGGR))
        return 0;
    tid_locked g(sc, tid);
    // Refuses while a clean-up, an agreement or an exchange exists, or once the attempts are used
    // up.
    if (tid->cleanup_inprogress || (tid->state & WYN_TID_AGGR_ACTIVE) ||
        InterlockedCompareExchange(&tid->addba_exchangeinprogress, 0, 0) != 0 ||
        tid->addba_exchangeattempts >= WYN_ADDBA_MAX_ATTEMPTS)
        return 0;
    // A positive answer already counts as an attempt, so this should be asked only when a request
    // will really follow.
    tid->addba_exchangeattempts++;
    return 1;
}

void wyn_set_ampdu_params(wyn_softc *, wyn_dev_node *an, USHORT maxampdu, USHORT mpdudensity)
{
    if (!an)
        return;
    an->an_maxampdu = maxampdu;
    an->an_mpdudensity = mpdudensity;
}

void wyn_set_weptkip_delim(wyn_softc *sc, wyn_dev_node *an, UCHAR delim)
{
    if (!sc || !an)
        return;
    // The larger of the requested and the hardware's own number wins, so a request can only add
    // delimiters.
    ULONG hw = hal_cap_value(sc, 65);
    an->an_weptkip_delim = static_cast<UCHAR>(delim > hw ? delim : hw);
}

void wyn_addba_requestsetup(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno, USHORT *baparamset, USHORT *batimeout,
                            USHORT *basequencectrl, USHORT buffersize)
{
    wyn_tx_tid *tid = tid_of(an, tidno);
    if (!sc || !tid)
        return;
    // Bit 0 allows A-MSDU, bit 1 asks for immediate block ack, bits 2 to 5 hold the TID and bits 6
    // to 15 the buffer size. TID 5 with a buffer of 64 gives 0x2 + 0x14 + 0x1000 = 0x1016 when
    // A-MSDU is off.
    if (baparamset)
        *baparamset = static_cast<USHORT>(((sc->sc_flags2 & WYN_F2_BIT9) ? 0x1 : 0) | 0x2 | (tidno & 0xF) << 2 |
                                          (buffersize & 0x3FF) << 6);
    if (batimeout)
        *batimeout = 0;
    if (basequencectrl)
        *basequencectrl = static_cast<USHORT>(tid->seq_start << 4);
    if (InterlockedCompareExchange(&tid->addba_exchangeinprogress, 1, 0) == 0 &&
        !wyn_timer_is_active(&tid->addba_requesttimer))
        wyn_timer_start(&tid->addba_requesttimer);
    // No frame may leave while the peer is being told where the window starts. The response or the
    // time-out, whichever ends the exchange, takes this pause off again.
    wyn_tx_pause_tid(sc, tid);
}

void wyn_addba_responseprocess(wyn_softc *sc, wyn_dev_node *an, USHORT statuscode, const USHORT *baparamset)
{
    if (!sc || !an || !baparamset)
        return;
    const USHORT param = *baparamset;
    wyn_tx_tid *tid = tid_of(an, (param >> 2) & 0xF);
    // A response after the time-out still counts: the peer holds the
    // agreement it accepted. Only the call that ends the exchange resumes.
    const bool outstanding = end_exchange(tid);
    if (outstanding)
        wyn_timer_cancel(&tid->addba_requesttimer, 1);
    UCHAR window = 0;
    {
        tid_locked g(sc, tid);
        tid->addba_exchangestatuscode = statuscode;
        if (statuscode == 0) {
            wyn_tid_state_set(tid, WYN_TID_AGGR_ACTIVE);
            // The peer's buffer size only ever lowers the window.
            const USHORT bufsize = static_cast<USHORT>(param >> 6);
            if (bufsize < tid->baw_size)
                tid->baw_size = bufsize;
            // A peer with a smaller buffer than the default window gets one aggregate at a time
            // instead of the two set at node creation.
            if (tid->baw_size < WYN_TX_BAW_DEFAULT)
                set_depth(tid, 1);
            if (param & 0x1)
                wyn_tid_state_set(tid, WYN_TID_AMSDU_OK);
            else
                wyn_tid_state_clear(tid, WYN_TID_AMSDU_OK);
            ULONG limit = sc->sc_config.ampdu_subframes;
            // The firmware gets the smaller of the window and the configured subframe limit: 64
            // against 32 gives 32.
            window = static_cast<UCHAR>(tid->baw_size < limit ? tid->baw_size : limit);
        }
    }
    // Sent outside the lock and ahead of the resume, so the firmware knows of the agreement before
    // the waiting frames reach it. A refusal skips this and only resumes.
    if (statuscode == 0)
        wyn_wmi_aggr_enable(sc, an, static_cast<ULONG>(tid->tidno), 1, window);
    if (outstanding)
        resume_handshake(sc, tid);
}

int wyn_addba_timer(PVOID arg)
{
    auto *tid = static_cast<wyn_tx_tid *>(arg);
    wyn_softc *sc = tid->an->an_sc;
    wyn_power_wake(sc);
    // During a scan the exchange stays open and the timer runs again, since the answer could not
    // be heard off the channel. Each way out releases the wake-up taken above.
    if (sc->sc_flags & WYN_F_SCANNING) {
        wyn_power_release(sc);
        return 0; // again after another period
    }
    // If a response got here first, it has already resumed the TID, and a second resume would
    // upset the pause count.
    if (end_exchange(tid))
        resume_handshake(sc, tid);
    wyn_power_release(sc);
    return 1;
}

void wyn_addba_clear(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    for (wyn_tx_tid &tid : an->an_tx_tid) {
        bool was;
        {
            tid_locked g(sc, &tid);
            was = (tid.state & WYN_TID_AGGR_ACTIVE) != 0;
            if (was) {
                no_agreement(&tid);
                // Drops every pause at once, including one held by a clean-up, but only for TIDs
                // that had an agreement.
                tid.paused = 0;
            }
        }
        // The flag carries the decision out of the scope, so the firmware command is sent without
        // the lock.
        if (was)
            aggr_off(sc, &tid);
    }
    wyn_rx_aggr_clear(sc, an);
}

void wyn_addba_cancel_timers(wyn_softc *, wyn_dev_node *an)
{
    if (!an)
        return;
    for (wyn_tx_tid &tid : an->an_tx_tid)
        if (end_exchange(&tid))
            wyn_timer_cancel(&tid.addba_requesttimer, 1);
}

void wyn_delba_process(wyn_softc *sc, wyn_dev_node *an, const USHORT *delbaparamset)
{
    if (!sc || !an || !delbaparamset)
        return;
    const USHORT param = *delbaparamset;
    // The TID sits in the top four bits and the initiator flag in bit 11. 0x5800 is TID 5 with the
    // flag set, so our receiving side is torn down; 0x5000 ends our transmitting side.
    const UCHAR tidno = static_cast<UCHAR>(param >> 12);
    // Initiator clear: the peer ends the agreement we originated.
    wyn_aggr_teardown(sc, an, tidno, (param & 0x800) ? 0 : 1);
}

USHORT wyn_addba_status(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno)
{
    wyn_tx_tid *tid = tid_of(an, tidno);
    if (!sc || !tid)
        return WYN_ADDBA_STATUS_UNKNOWN;
    tid_locked g(sc, tid);
    // A status of 0 counts as success only while the agreement is active; on its own it is
    // reported as unknown.
    if (tid->addba_exchangestatuscode != 0 || (tid->state & WYN_TID_AGGR_ACTIVE))
        return tid->addba_exchangestatuscode;
    return WYN_ADDBA_STATUS_UNKNOWN;
}

void wyn_aggr_teardown(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno, UCHAR initiator)
{
    if (initiator)
        wyn_tx_aggr_teardown(sc, an, tidno);
    else
        wyn_rx_aggr_teardown(sc, an, tidno);
}

int wyn_node_amsdu_enabled(wyn_dev_node *an, ULONG tidno)
{
    wyn_tx_tid *tid = tid_of(an, tidno);
    if (!tid || !an->an_sc || !(an->an_sc->sc_flags2 & WYN_F2_BIT9))
        return 0;
    // Both bits are needed, because ending an agreement clears only the active one and leaves the
    // peer's A-MSDU permission behind.
    const ULONG both = WYN_TID_AGGR_ACTIVE | WYN_TID_AMSDU_OK;
    return (tid->state & both) == both ? 1 : 0;
}
