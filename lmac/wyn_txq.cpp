// Transmit queues on the descriptor road: transmit set-up and clean-up,
// queue queries, the per-frame send, and adding records to a queue (linked
// list with the last link patched, or the 8-entry FIFO of status-ring mode).
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_rx_desc.h"
#include "lmac/wyn_tx.h"
#include "lmac/wyn_tx_pause.h"
#include "lmac/wyn_txdesc.h"
#include "lmac/wyn_vap.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/busaddr.h"
#include "platform/ndis_nbl.h"

namespace {

// Turns frames into descriptor records and puts lists of records on hardware queues, in one of two
// styles picked by the flag tested here. wyn_tx_init builds the record pool and has to run before
// anything is sent. wyn_tx_start_dma draws records from that pool, maps the segments into them,
// fills their descriptors and passes the list on to U-APSD, the multicast queue or a normal or
// aggregate sender. wyn_tx_txqaddbuf takes a finished list and either chains it to the queue's
// last descriptor or gives it a FIFO slot. wyn_tx_return_bufs unmaps records and puts them back in
// the pool under sc_txbuflock.
bool ring_mode(const wyn_softc *sc) { return (sc->sc_flags3 & WYN_F3_RX_FIFO) != 0; }

// Gives null for a queue number out of range or one whose bit in sc_txqsetup is clear, so callers
// need a single null test to reject both.
wyn_txq *txq_of(wyn_softc *sc, int qnum)
{
    if (!sc || qnum < 0 || qnum >= WYN_NUM_TXQ || !(sc->sc_txqsetup & (1u << qnum)))
        return nullptr;
    return &sc->sc_txq[qnum];
}

// The index of a queue number in the per-access-category counters.
int ac_of_qnum(const wyn_softc *sc, ULONG qnum)
{
    for (int ac = 0; ac < 4; ++ac)
        if (sc->sc_haltype2q[ac] == static_cast<int>(qnum))
            return ac;
    // A queue that serves none of the four categories is counted under index 0, which keeps the
    // result a valid counter index.
    return 0;
}

// Returns null when the pool is empty; wyn_tx_fill_record turns that into an error for its caller.
wyn_buf *take_free(wyn_softc *sc)
{
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_txbuflock, &irql);
    wyn_buf *bf = wyn_buf_list_remove_head(&sc->sc_txbuf);
    KeReleaseSpinLock(&sc->sc_txbuflock, irql);
    return bf;
}

// Follows the bits of bf_seg_mapped, not the addresses: a mask of 0x5 unmaps slots 0 and 2.
// Clearing the mask afterwards makes a second call do nothing.
void unmap_segments(wyn_buf *bf)
{
    for (int i = 0; i < 4; ++i)
        if (bf->bf_seg_mapped & (1u << i)) {
            plat_bus_unmap(bf->bf_seg_addr[i]);
            bf->bf_seg_addr[i] = 0;
        }
    bf->bf_seg_mapped = 0;
}

// Frames of a list that each count once on a queue, and the aggregates.
ULONG frames_of(const wyn_buf_list *l, ULONG *aggrs)
{
    ULONG n = 0;
    *aggrs = 0;
    for (wyn_buf *bf = l->first; bf;) {
        ++n;
        if (bf->bf_flags2 & WYN_BUF2_AGGR)
            ++*aggrs;
        // bf_lastbf on a frame's first record names its final record, so the walk can jump over
        // the whole frame. A five-record aggregate followed by a one-record frame gives n = 2 and
        // one aggregate. A null bf_lastbf means the frame is a single record.
        wyn_buf *last = bf->bf_lastbf ? bf->bf_lastbf : bf;
        while (bf && bf != last)
            bf = bf->bf_next;
        bf = bf ? bf->bf_next : nullptr;
    }
    return n;
}

// Completes every frame of a list as failed.
void fail_list(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *list)
{
    while (!wyn_buf_list_empty(list)) {
        wyn_buf *bf = list->first;
        wyn_buf_list one;
        // Cuts one whole frame off the front, so its records reach wyn_tx_fail_frame together and
        // the loop moves on by a frame at a time.
        wyn_buf_list_take_through(list, bf->bf_lastbf ? bf->bf_lastbf : bf, &one);
        wyn_tx_fail_frame(sc, txq, &one);
    }
}

// Starts the periodic timer on the first data frame sent while the workaround is enabled and
// either request flag is set. sc_c3_war_active keeps later frames from starting it again.
void c3_war_kick(wyn_softc *sc, const wyn_buf *bf)
{
    if (!(bf->bf_frmflags & WYN_BUFF_DATA) || !sc->sc_c3_war_enabled)
        return;
    if (!(sc->sc_c3_req1 || sc->sc_c3_req2) || !sc->sc_c3_war_timer || sc->sc_c3_war_active)
        return;
    // Without the chip's time the first expiry would fall anywhere: a later
    // data frame tries again.
    ULONG tsf = 0;
    if (!wyn_tsf32_read(sc, &tsf))
        return;
    // The first expiry is an absolute chip time, one period from now; the last argument is the
    // repeat interval.
    wyn_gen_timer_start(sc, static_cast<wyn_gen_timer *>(sc->sc_c3_war_timer), tsf + sc->sc_c3_period,
                        sc->sc_c3_period);
    sc->sc_c3_war_active = 1;
    DbgPrint("%s: sc_c3_war_timer is started!!\n", __func__);
}

} // namespace

// ---- Set-up and clean-up -----------------------------------------------------------------------------
int wyn_tx_init(wyn_softc *sc, int nbufs)
{
    // The lock and the lists are made ready before anything that can fail, because the error paths
    // below run wyn_tx_cleanup, which works on these same lists.
    KeInitializeSpinLock(&sc->sc_txbuflock);
    wyn_buf_list_init(&sc->sc_txbuf);
    wyn_buf_list_init(&sc->sc_bbuf_list);
    for (wyn_buf_list &l : sc->sc_txq_held)
        wyn_buf_list_init(&l);
    // Segments that fit in one record: four in status-ring mode, otherwise one. wyn_tx_fill_record
    // uses this to decide when a frame needs another record.
    sc->sc_num_txmaps = ring_mode(sc) ? 4 : 1;
    int r = wyn_descdma_setup(sc, &sc->sc_txdma, &sc->sc_txbuf, "tx", nbufs, 1, 1, 1);
    if (r != 0) {
        DbgPrint("failed to allocate tx descriptors: %d\n", r);
        wyn_tx_cleanup(sc);
        return r;
    }
    r = wyn_descdma_setup(sc, &sc->sc_bdma, &sc->sc_bbuf_list, "beacon", WYN_BEACON_BLOCK_BUFS, 1, 0, 1);
    if (r != 0) {
        DbgPrint("failed to allocate beacon descripotrs: %d\n", r);
        wyn_tx_cleanup(sc);
        return r;
    }
    r = wyn_uapsd_attach(sc);
    if (r != 0) {
        DbgPrint("failed to allocate UAPSD descripotrs: %d\n", r);
        wyn_tx_cleanup(sc);
        return r;
    }
    r = wyn_cfend_setup(sc);
    if (r != 0) {
        wyn_tx_cleanup(sc);
        return r;
    }
    if (ring_mode(sc)) {
        r = wyn_tx_status_ring_init(sc);
        if (r != 0) {
            DbgPrint("failed to allocate tx status descriptors: %d\n", r);
            wyn_tx_cleanup(sc);
            return r;
        }
    }
    // Without its training buffers the device runs untrained.
    wyn_paprd_init(sc);
    return 0;
}

// Also serves as the error path of wyn_tx_init, so it can run after any part of the set-up. The
// descriptor blocks are tested through dd_desc, and the other clean-up calls must cope with set-up
// that never ran.
int wyn_tx_cleanup(wyn_softc *sc)
{
    wyn_power_wake(sc);
    wyn_paprd_cleanup(sc);
    wyn_uapsd_cleanup(sc);
    // Records on queues and holding lists go with their blocks.
    for (int i = 0; i < WYN_NUM_TXQ; ++i) {
        // The queues are emptied before the blocks are freed below; otherwise their lists,
        // axq_link and axq_lastbf would point into released memory.
        wyn_txq &q = sc->sc_txq[i];
        wyn_buf_list_init(&q.axq_q);
        for (wyn_buf_list &f : q.axq_fifo)
            wyn_buf_list_init(&f);
        q.axq_link = nullptr;
        q.axq_lastbf = nullptr;
        wyn_buf_list_init(&sc->sc_txq_held[i]);
    }
    if (sc->sc_bdma.dd_desc)
        wyn_descdma_cleanup(sc, &sc->sc_bdma, &sc->sc_bbuf_list);
    if (sc->sc_txdma.dd_desc)
        wyn_descdma_cleanup(sc, &sc->sc_txdma, &sc->sc_txbuf);
    wyn_cfend_cleanup(sc);
    wyn_tx_status_ring_cleanup(sc);
    wyn_power_release(sc);
    return 0;
}

// Succeeds without allocating anything outside status-ring mode, which leaves dd_desc for the
// matching clean-up to test.
int wyn_tx_status_ring_init(wyn_softc *sc)
{
    if (!ring_mode(sc))
        return 0;
    KeInitializeSpinLock(&sc->sc_txs_lock);
    return wyn_descdma_alloc_ring(sc, &sc->sc_txsdma, "txs", WYN_TXS_RING_ENTRIES);
}

void wyn_tx_status_ring_cleanup(wyn_softc *sc)
{
    if (sc->sc_txsdma.dd_desc)
        wyn_descdma_free_ring(sc, &sc->sc_txsdma);
}

// ---- Queries ------------------------------------------------------------------------------------------
int wyn_tx_get_qnum(wyn_softc *sc, int qtype, int haltype)
{
    switch (qtype) {
    case WYN_TXQ_DATA:
        // haltype indexes a four-entry table, so it is checked first. The message prints it as
        // unsigned, so -1 shows up as 4294967295.
        if (haltype < 0 || haltype >= 4) {
            DbgPrint("HAL AC %u out of range, max %zu!\n", static_cast<unsigned>(haltype), static_cast<size_t>(4));
            return -1;
        }
        return sc->sc_haltype2q[haltype];
    case WYN_TXQ_BEACON:
        return sc->sc_bhalq;
    case WYN_TXQ_CAB:
        // The multicast and U-APSD queues are held as pointers that may be null; -1 then tells the
        // caller there is no such queue.
        return sc->sc_cabq ? sc->sc_cabq->axq_qnum : -1;
    case WYN_TXQ_UAPSD:
        return sc->sc_uapsdq ? sc->sc_uapsdq->axq_qnum : -1;
    default:
        return -1;
    }
}

// The unit depends on the mode: wyn_tx_txqaddbuf adds the number of frames on a linked-list queue
// but one per FIFO entry in status-ring mode. An invalid queue reads as 0, the same as an empty
// one.
int wyn_txq_depth(wyn_softc *sc, int qnum)
{
    wyn_txq *q = txq_of(sc, qnum);
    return q ? static_cast<int>(q->axq_depth) : 0;
}

// The value is the count of aggregates on the queue, so a non-zero result means at least one is
// there.
int wyn_txq_get_flag(wyn_softc *sc, int qnum)
{
    wyn_txq *q = txq_of(sc, qnum);
    return q ? q->axq_aggr_depth : 0;
}

void wyn_set_protmode(wyn_softc *sc, ULONG mode) { sc->sc_protmode = mode; }

int wyn_node_txq_count(wyn_softc *, wyn_dev_node *an)
{
    if (!an)
        return 0;
    int n = 0;
    // A TID holds wbufs on the HTC road and records on the descriptor road.
    for (const wyn_tx_tid &tid : an->an_tx_tid) {
        for (const wbuf *b = tid.buf_first; b; b = b->next)
            ++n;
        // Steps from a frame's last record to the next frame, so a frame spread over several
        // records counts once.
        for (const wyn_buf *bf = tid.buf_q.first; bf; bf = (bf->bf_lastbf ? bf->bf_lastbf : bf)->bf_next)
            ++n;
    }
    return n;
}

// Checks the number's range but not sc_txqsetup, unlike txq_of; whether the queue exists is left
// to the HAL call. Returns 1 on success and 0 otherwise.
int wyn_txq_get_props(wyn_softc *sc, int qnum, wyn_hal_txq_info *qi)
{
    if (qnum < 0 || qnum >= WYN_NUM_TXQ || !qi)
        return 0;
    return hal_get_txq_props(sc, static_cast<ULONG>(qnum), qi) ? 1 : 0;
}

// Drops one of the two requests that c3_war_kick looks at. sc_c3_req1 can still start the timer,
// and a timer already running is not stopped here.
void wyn_c3_war_clear(wyn_softc *sc) { sc->sc_c3_req2 = 0; }

void wyn_tx_return_bufs(wyn_softc *sc, wyn_buf_list *list)
{
    // Training records are the pre-distortion calibration's own.
    wyn_buf_list keep;
    wyn_buf_list_init(&keep);
    // The list is drained first so calibration records can be sorted out. The others are gathered
    // in keep and put back on the caller's list for the reset below.
    while (wyn_buf *bf = wyn_buf_list_remove_head(list)) {
        if (bf->bf_flags2 & WYN_BUF2_PAPRD)
            wyn_paprd_return_buf(sc, bf);
        else
            wyn_buf_list_append(&keep, bf);
    }
    wyn_buf_list_splice(list, &keep);
    // Records are wiped while the caller still owns them, before the free list can hand them to
    // someone else. The frame in bf_mpdu is neither completed nor freed here, just forgotten, so
    // whoever returns the records must still settle the frame.
    for (wyn_buf *bf = list->first; bf; bf = bf->bf_next) {
        unmap_segments(bf);
        bf->bf_mpdu = nullptr;
        bf->bf_node = nullptr;
        bf->bf_vdata = nullptr;
        bf->bf_status = 0;
        bf->bf_flags = 0;
        bf->bf_flags2 = 0;
        bf->bf_lastbf = bf->bf_lastfrm = bf->bf_next_sub = bf->bf_first_aggr = nullptr;
        bf->bf_swretries = bf->bf_totalretries = bf->bf_retries = 0;
        std::memset(bf->bf_seg_len, 0, sizeof bf->bf_seg_len);
    }
    if (wyn_buf_list_empty(list))
        return;
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_txbuflock, &irql);
    // The whole list goes back under one hold of the lock.
    wyn_buf_list_splice(&sc->sc_txbuf, list);
    KeReleaseSpinLock(&sc->sc_txbuflock, irql);
}

// ---- The per-frame send --------------------------------------------------------------------------
int wyn_tx_fill_record(wyn_softc *sc, const SCATTER_GATHER_ELEMENT *seg, wyn_buf **slot, wyn_buf_list *list)
{
    wyn_buf *bf = *slot;
    wyn_hal *ah = sc->sc_hal;
    // A new record is needed for the first segment and whenever the current one is full. With four
    // maps, five segments take two records, filled 4 and 1; with one map, each segment gets its
    // own.
    if (!bf || bf->bf_segs_left == 0) {
        wyn_buf *nbf = take_free(sc);
        if (!nbf)
            return 3;
        nbf->bf_segs_left = sc->sc_num_txmaps ? sc->sc_num_txmaps : 1;
        nbf->bf_seg_mapped = 0;
        std::memset(nbf->bf_seg_addr, 0, sizeof nbf->bf_seg_addr);
        std::memset(nbf->bf_seg_len, 0, sizeof nbf->bf_seg_len);
        if (nbf->bf_ds)
            std::memset(nbf->bf_ds->hw, 0, sizeof nbf->bf_ds->hw);
        // The record joins the list before its segment is mapped, so if mapping fails the caller
        // still finds it there and can return it.
        wyn_buf_list_append(list, nbf);
        // Chains the previous record's descriptor to the new one by bus address, so the hardware
        // can follow a frame that spans records.
        if (bf && ah && ah->ops.wh_set_desc_link)
            ah->ops.wh_set_desc_link(ah, bf->bf_ds, nbf->bf_daddr);
        bf = nbf;
        *slot = bf;
    }
    const ULONG maps = sc->sc_num_txmaps ? sc->sc_num_txmaps : 1;
    // Slots fill upwards as bf_segs_left counts down: with four maps, 4 left gives slot 0 and 1
    // left gives slot 3. Were more left than maps, the unsigned subtraction would wrap to a huge
    // value, which the next test rejects.
    const ULONG idx = maps - bf->bf_segs_left;
    if (idx >= 4)
        return STATUS_UNSUCCESSFUL;
    // The element's address field is taken as a virtual address here; the bus address comes from
    // plat_bus_map, where 0 means failure.
    const auto va = reinterpret_cast<void *>(static_cast<ULONG_PTR>(seg->Address.QuadPart));
    const ULONG bus = plat_bus_map(va, seg->Length);
    if (!bus)
        return 3;
    bf->bf_seg_addr[idx] = bus;
    bf->bf_seg_len[idx] = seg->Length;
    // The bit is set only after a successful map, so unmap_segments undoes exactly the mappings
    // that were made.
    bf->bf_seg_mapped |= 1u << idx;
    --bf->bf_segs_left;
    return 0;
}

void wyn_tx_uapsd_node_kick(wbuf *, wyn_tx_control *txctl)
{
    auto *an = txctl ? static_cast<wyn_dev_node *>(txctl->an) : nullptr;
    // The TID number is checked before it is used as an array index below.
    if (!an || txctl->tidno >= WYN_TX_NUM_TID)
        return;
    wyn_softc *sc = an->an_sc;
    wyn_tx_path_enter(sc);
    wyn_tx_tid *tid = &an->an_tx_tid[txctl->tidno];
    // A paused TID, or one without waiting wbufs, is left alone.
    if (!tid->paused && tid->buf_first)
        wyn_txq_schedule_tid(sc, tid);
    wyn_tx_path_leave(sc);
}

// The chip's interrupts are masked around a multicast add by the caller,
// before it takes any spin lock: each change is a firmware round trip,
// which no spin lock may wait for. Where no wait is allowed at all the
// locks alone keep the queue whole.
namespace {
bool wyn_tx_mcast_mask(wyn_softc *sc, ULONG *saved)
{
    wyn_hal *ah = sc->sc_hal;
    // Masking is skipped above PASSIVE_LEVEL or when the HAL lacks either call. saved is not
    // written in that case, so the result must be handed on to wyn_tx_mcast_unmask.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL || !ah || !ah->ops.wh_set_interrupts || !ah->ops.wh_get_interrupts)
        return false;
    *saved = ah->ops.wh_get_interrupts(ah);
    ah->ops.wh_set_interrupts(ah, *saved & ~WH_INT_GLOBAL, 0);
    return true;
}

void wyn_tx_mcast_unmask(wyn_softc *sc, bool masked, ULONG saved)
{
    wyn_hal *ah = sc->sc_hal;
    if (masked && ah && ah->ops.wh_set_interrupts)
        ah->ops.wh_set_interrupts(ah, saved, 0);
}
} // namespace

void wyn_tx_mcastq_add(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *list)
{
    if (wyn_buf_list_empty(list))
        return;
    wyn_hal *ah = sc->sc_hal;
    wyn_buf *first = list->first;
    wyn_buf *last = wyn_buf_list_last(list);
    // The frame that was last now has another behind it: More Data.
    if (wyn_buf *prev = txq->axq_lastbf) {
        // The flag sits in the second byte of the frame header, hence the check for at least two
        // bytes.
        if (prev->bf_mpdu && wbuf_get_pktlen(prev->bf_mpdu) >= 2)
            wbuf_header(prev->bf_mpdu)[1] |= 0x20;
        if (ring_mode(sc)) {
            if (ah && ah->ops.wh_set_desc_link && prev->bf_ds)
                ah->ops.wh_set_desc_link(ah, prev->bf_ds, first->bf_daddr);
        } else if (txq->axq_link) {
            *txq->axq_link = first->bf_daddr;
        }
    }
    wyn_buf_list_splice(&txq->axq_q, list);
    // Counts one per add, however many records the list has. wyn_tx_start_dma reads this depth to
    // choose the path for later group frames.
    ++txq->axq_depth;
    ++txq->axq_totalqueued;
    txq->axq_lastbf = last;
    // Cleared first so that no pointer to the earlier tail survives if the HAL cannot supply the
    // new tail's link.
    txq->axq_link = nullptr;
    if (ah && ah->ops.wh_get_desc_link && last->bf_ds)
        ah->ops.wh_get_desc_link(ah, last->bf_ds, &txq->axq_link);
}

int wyn_tx_vap_mcast_queue(wyn_softc *sc, wyn_dev_vap *avp, wyn_buf_list *list)
{
    ULONG saved = 0;
    // Masking comes before the spin lock and unmasking after its release, as both need
    // PASSIVE_LEVEL. When wyn_tx_start_dma calls this it already holds axq_lock, so the mask step
    // is skipped.
    const bool masked = wyn_tx_mcast_mask(sc, &saved);
    KIRQL irql;
    KeAcquireSpinLock(&avp->av_mcastq.lock, &irql);
    wyn_tx_mcastq_add(sc, &avp->av_mcast_txq, list);
    ++avp->av_mcastq.depth;
    KeReleaseSpinLock(&avp->av_mcastq.lock, irql);
    wyn_tx_mcast_unmask(sc, masked, saved);
    return 0;
}

int wyn_tx_txqaddbuf(wyn_softc *sc, wyn_txq *txq, wyn_buf_list *list)
{
    wyn_buf *bf = list->first;
    if (!bf || !txq)
        return 0;
    wyn_hal *ah = sc->sc_hal;
    const ULONG qnum = static_cast<ULONG>(txq->axq_qnum);

    // 1: a node with retried frames outstanding keeps new ones behind them.
    wyn_dev_node *an = bf->bf_node;
    // Retried frames pass straight through, since they are what the new ones wait for; exempt
    // nodes skip the hold too. The compare-exchange with 0 and 0 is just an atomic read.
    if (an && !(bf->bf_flags2 & WYN_BUF2_SWRETRY) && !(bf->bf_status & WYN_BUFSTATUS_RETRY) &&
        InterlockedCompareExchange(&an->an_swr_filtered, 0, 0) != 0 && !an->an_swr_exempt) {
        KIRQL irql;
        KeAcquireSpinLock(&an->an_hold_lock, &irql);
        // A null last_next is taken to mean the list was never initialised, so it is set up on
        // first use, under the lock.
        if (!an->an_swr_hold.last_next)
            wyn_buf_list_init(&an->an_swr_hold);
        wyn_buf_list_splice(&an->an_swr_hold, list);
        ++an->an_hold_count;
        KeReleaseSpinLock(&an->an_hold_lock, irql);
        return 0;
    }
    // 2
    c3_war_kick(sc, bf);

    ULONG aggrs = 0;
    const ULONG frames = frames_of(list, &aggrs);
    if (!ring_mode(sc)) {
        // 3: linked list.
        const bool held = OS_SYNC_LOCK(&sc->sc_reset_lock, __func__, __LINE__) == OS_LOCK_HELD;
        // During a reset the frames are either parked or failed. Parking is done under the reset
        // lock, while failing waits until it is released so that completions do not run inside it.
        if (InterlockedCompareExchange(&sc->sc_in_reset, 0, 0) != 0) {
            if (InterlockedCompareExchange(&sc->sc_keep_during_reset, 0, 0) != 0) {
                wyn_txq_hold_frames(sc, txq->axq_qnum, list);
                if (held)
                    OS_SYNC_UNLOCK(&sc->sc_reset_lock);
            } else {
                if (held)
                    OS_SYNC_UNLOCK(&sc->sc_reset_lock);
                fail_list(sc, txq, list);
            }
            return 0;
        }
        // Counted before the reset lock is dropped, so whoever takes that lock next can see an add
        // still under way. The count falls again after DMA has been started.
        InterlockedIncrement(&sc->sc_tx_inflight);
        if (held)
            OS_SYNC_UNLOCK(&sc->sc_reset_lock);
        wyn_buf *last = wyn_buf_list_last(list);
        wyn_buf_list_splice(&txq->axq_q, list);
        txq->axq_depth += frames;
        txq->axq_aggr_depth = static_cast<UCHAR>(txq->axq_aggr_depth + aggrs);
        txq->axq_totalqueued += frames;
        txq->axq_lastbf = last;
        // A null axq_link means there is no tail to extend, so the hardware is pointed at the
        // first new record. Otherwise the old tail's link word is patched: with A and B queued,
        // adding C writes C's bus address into B, and axq_link then moves on to C.
        if (!txq->axq_link)
            WH_CALL_OR(ah, wh_set_txdp, 0, qnum, bf->bf_daddr);
        else
            *txq->axq_link = bf->bf_daddr;
        txq->axq_link = nullptr;
        if (ah && ah->ops.wh_get_desc_link && last->bf_ds)
            ah->ops.wh_get_desc_link(ah, last->bf_ds, &txq->axq_link);
        WH_CALL_OR(ah, wh_start_tx_dma, 0, qnum);
        InterlockedDecrement(&sc->sc_tx_inflight);
        return 0;
    }

    // 4: status ring, one FIFO entry per add.
    if (txq->axq_depth >= WYN_TXFIFO_DEPTH) {
        DbgPrint("[%d] TXQ MAX DEPTH!!!\n", txq->axq_qnum);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (InterlockedCompareExchange(&sc->sc_in_reset, 0, 0) != 0) {
        fail_list(sc, txq, list);
        return 0;
    }
    wyn_buf_list *entry = &txq->axq_fifo[txq->axq_headindex % WYN_TXFIFO_DEPTH];
    if (!entry->last_next)
        wyn_buf_list_init(entry);
    if (!wyn_buf_list_empty(entry))
        DbgPrint("txq_concat err\n");
    wyn_buf_list_splice(entry, list);
    // The slot index wraps at the FIFO depth, so after slot 7 comes slot 0.
    txq->axq_headindex = static_cast<UCHAR>((txq->axq_headindex + 1) % WYN_TXFIFO_DEPTH);
    ++txq->axq_depth;
    txq->axq_aggr_depth = static_cast<UCHAR>(txq->axq_aggr_depth + aggrs);
    txq->axq_totalqueued += frames;
    // Every add hands its first record's address to the hardware; there is no link to patch
    // between entries, and no separate start call is made.
    WH_CALL_OR(ah, wh_set_txdp, 0, qnum, bf->bf_daddr);
    return 0;
}

NTSTATUS wyn_tx_start_dma(wbuf *frame, SCATTER_GATHER_ELEMENT *sg, ULONG nsg, PVOID cb)
{
    auto *txctl = static_cast<wyn_tx_control *>(cb);
    auto *an = txctl ? static_cast<wyn_dev_node *>(txctl->an) : nullptr;
    // At least one segment is required; a count of zero is refused even when sg is valid.
    if (!frame || !an || !an->an_sc || (nsg && !sg) || !nsg)
        return STATUS_INVALID_PARAMETER;
    wyn_softc *sc = an->an_sc;
    wyn_hal *ah = sc->sc_hal;
    wyn_txq *txq = txq_of(sc, static_cast<int>(txctl->qnum));
    if (!txq || txctl->tidno >= WYN_TX_NUM_TID)
        return STATUS_INVALID_PARAMETER;
    wyn_dev_vap *avp = wyn_dev_vap_of(sc, txctl->if_id);

    // 1
    if (an->an_uapsd_mark)
        wyn_tx_uapsd_node_kick(frame, txctl);
    // Raised for the length of the send. The single-pass loop below lets every early exit break
    // out to the matching decrement at the end.
    InterlockedIncrement(&an->an_inflight);
    NTSTATUS status = STATUS_SUCCESS;
    do {
        // 2
        if (!(txctl->kind_flags & 0x2) && (an->an_state_bits & 0x1)) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // 3
        const bool group = (txctl->flags & WYN_TXCTL_GROUP) != 0;
        // A group frame takes the multicast queue if it is marked for it, or if that queue already
        // holds something, so it does not overtake earlier group frames.
        const bool cab = group && avp && ((txctl->kind_flags & WYN_TXK_CAB) || avp->av_mcast_txq.axq_depth);

        // 4
        wyn_buf_list bf_q;
        wyn_buf_list_init(&bf_q);
        wyn_buf *bf = nullptr;
        int r = 0;
        for (ULONG i = 0; i < nsg && r == 0; ++i)
            r = wyn_tx_fill_record(sc, &sg[i], &bf, &bf_q);
        // The records gathered so far, including any just appended, are unmapped and returned, and
        // the error status tells the caller the frame was not queued.
        if (r != 0) {
            ++sc->sc_ac_txfail[ac_of_qnum(sc, txctl->qnum)];
            wyn_tx_return_bufs(sc, &bf_q);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        wyn_buf *first = bf_q.first;
        wyn_buf *last = wyn_buf_list_last(&bf_q);
        wyn_buf_rcs rcs[4];
        std::memset(rcs, 0, sizeof rcs);
        int probe = 0;
        // With no rate state on the node, or when the lookup fails, the frame goes out at the
        // minimum rate index with four tries. The table is zeroed again because a failed lookup
        // may have written part of it.
        if (!an->an_rc ||
            wyn_rate_findrate(sc, an, (txctl->flags & WYN_BUFF_SHPREAMBLE) != 0, txctl->frmlen, 4, 4,
                              (txctl->flags & WYN_TXCTL_DATA) ? 0 : WYN_FIND_LOWEST,
                              reinterpret_cast<wyn_rate_series *>(rcs), &probe, 0) != 0) {
            std::memset(rcs, 0, sizeof rcs);
            rcs[0].rix = sc->sc_minrateix;
            rcs[0].tries = 4;
        }
        const ULONG qnum = cab ? static_cast<ULONG>(avp->av_mcast_txq.axq_qnum) : static_cast<ULONG>(txq->axq_qnum);
        // All records of the frame get the same control data, so any of them can be examined
        // alone; bf_isfirst and the first/last arguments to the HAL tell them apart.
        for (wyn_buf *p = first; p; p = p->bf_next) {
            p->bf_keytype = txctl->keytype;
            p->bf_keyix = txctl->keyix;
            p->bf_frmlen = txctl->frmlen;
            p->bf_frmflags = txctl->flags;
            p->bf_tidno = txctl->tidno;
            p->bf_qnum = qnum;
            p->bf_flags = txctl->protect & (WYN_TXDESC_NOACK | WYN_TXDESC_RTSENA | WYN_TXDESC_CTSENA |
                                            WYN_TXDESC_AGGR_MASK);
            std::memcpy(p->bf_rcs, rcs, sizeof rcs);
            p->bf_node = an;
            p->bf_mpdu = frame;
            p->bf_vdata = wbuf_header(frame);
            p->bf_txpower = txctl->txpower;
            p->bf_isfirst = p == first;
            if (ah && p->bf_ds) {
                // Frame-wide settings go into the first descriptor alone, with transmit power
                // capped at 60. Buffer addresses and lengths are set for each record in the call
                // after it.
                if (p == first && ah->ops.wh_set_11n_tx_desc)
                    ah->ops.wh_set_11n_tx_desc(ah, p->bf_ds, txctl->frmlen, txctl->kind,
                                               txctl->txpower > 60 ? 60 : txctl->txpower, txctl->keyix,
                                               txctl->keytype, p->bf_flags);
                if (ah->ops.wh_setup_tx_desc)
                    ah->ops.wh_setup_tx_desc(ah, p->bf_ds, p->bf_seg_addr, p->bf_seg_len, 0, 0, 0, p == first,
                                             p == last, first->bf_ds);
            }
        }
        // 5
        if ((first->bf_frmflags & WYN_BUFF_DATA) && sc->sc_c3_war_enabled)
            ++sc->sc_c3_pending_data;
        // Marks where the frame ends. frames_of, fail_list and wyn_node_txq_count rely on it to
        // treat the records as one frame.
        first->bf_lastbf = last;
        first->bf_lastfrm = last;
        if (txctl->kind_flags & 0x10)
            first->bf_flags2 |= WYN_BUF2_AGGR_CAND;
        // 6
        if (txctl->kind_flags & WYN_TXK_UAPSD) {
            wyn_tx_uapsd_queue(sc, an, &bf_q, txctl);
            // The U-APSD path owns the records from here, so the TID and queue-lock steps below
            // are skipped.
            break;
        }
        // 7
        wyn_tx_path_enter(sc);
        wyn_tx_tid *tid = &an->an_tx_tid[txctl->tidno];
        KIRQL irql;
        // Taken inside the transmit path section and held across the senders, so nothing called
        // from here may wait. The multicast lock nests inside this one.
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        // Frames that are not aggregation candidates, or any frame while aggregation is off, lose
        // their aggregate flags so frames_of will not count them as aggregates.
        if (!(txctl->kind_flags & 0x10) || !(sc->sc_flags & WYN_F_TXAGGR)) {
            first->bf_flags2 &= ~(WYN_BUF2_AGGR | WYN_BUF2_AMPDU);
            // Changes the TID stored in the record to the one in the frame; the tid passed to the
            // senders is still the one chosen from txctl.
            if (first->bf_frmflags & WYN_BUFF_TIDCOMP)
                first->bf_tidno = wbuf_get_tid(frame);
            if (cab) {
                // Needs a live beacon buffer and a rate that could be set. Otherwise the records
                // go back to the pool and the caller gets an error.
                if (!avp->av_beacon_stopping && avp->av_bcbuf && wyn_buf_set_rate(sc, first) == 0) {
                    wyn_tx_vap_mcast_queue(sc, avp, &bf_q);
                } else {
                    wyn_tx_return_bufs(sc, &bf_q);
                    status = STATUS_INSUFFICIENT_RESOURCES;
                }
            } else {
                wyn_tx_send_normal(sc, txq, tid, &bf_q, txctl);
            }
        } else if ((tid->state & WYN_TID_AGGR_ACTIVE) || InterlockedCompareExchange(&tid->addba_exchangeinprogress, 0, 0)) {
            wyn_tx_send_ampdu(sc, txq, tid, &bf_q, txctl);
        } else {
            wyn_tx_send_normal(sc, txq, tid, &bf_q, txctl);
        }
        KeReleaseSpinLock(&txq->axq_lock, irql);
        wyn_tx_path_leave(sc);
    } while (false);
    InterlockedDecrement(&an->an_inflight);
    return status;
}
