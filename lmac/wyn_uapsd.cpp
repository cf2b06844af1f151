// U-APSD delivery on the descriptor road: frames for a sleeping peer wait
// on the node's U-APSD queue; a trigger sends up to the peer's service
// period on the U-APSD hardware queue, the last one with EOSP, or a QoS null
// from the pool of 16 when nothing waits. The U-APSD lock guards the node
// queues, the pool and the pause words; calls into the upper MAC that may
// take locks of their own (the end-of-period notice, node release, frame
// completion) are made with it released.
#include <cstring>
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_htc_uapsd.h"
#include "lmac/wyn_node.h"
#include "lmac/wyn_tx_pause.h"
#include "lmac/wyn_txdesc.h"
#include "os/win_nwf/include/wbuf.h"
#include "platform/busaddr.h"

namespace {

// Frames enter through wyn_tx_uapsd_queue, go to the hardware in wyn_process_uapsd_trigger and end
// in wyn_uapsd_complete, which returns QoS nulls to their pool and passes data on. Of the frames
// pulled back from the hardware, wyn_uapsd_drain_node parks the unsent ones on a stage queue, and
// wyn_uapsd_restore_node puts them back ahead of newer ones. A frame is a run of records ending at
// bf_lastbf, and descriptor links must follow the software lists. wyn_uapsd_attach has to come
// first; where both locks are held, the U-APSD lock is taken before axq_lock.
constexpr int QNULL_BUFS = 16;
constexpr ULONG QNULL_LEN = 30;       // with the FCS the chip appends
// A three-address 802.11 header of 24 bytes plus 2 of QoS control; the 4-byte FCS makes it 30.
constexpr ULONG QNULL_HDR_LEN = 26;
constexpr ULONG NO_KEY = 0xFFFFFFFF;
constexpr ULONG QNULL_DESC_FLAGS = 0x11;
constexpr ULONG QNULL_MAX_POWER = 60;
constexpr ULONG UAPSD_SERIES_TRIES = 4;
constexpr ULONG FC1_AT = 1;
constexpr ULONG QOS_AT = 24;
constexpr UCHAR FC1_MORE_DATA = 0x20;
constexpr UCHAR QOS_EOSP = 0x10;
// As maxFrames this stands for the whole queue, not for a hundred frames: the trigger puts the
// queue depth in its place.
constexpr ULONG UAPSD_ALL = 100;
constexpr ULONG FIFO_DEPTH = 8;

wyn_hal *uapsd_hal(wyn_softc *sc) { return sc ? sc->sc_hal : nullptr; }

// A link of 0 ends the chain for the chip. A missing hook, record or descriptor makes this a
// no-op, so callers need not test for them.
void uapsd_set_link(wyn_softc *sc, wyn_buf *bf, ULONG link)
{
    wyn_hal *h = uapsd_hal(sc);
    if (h && h->ops.wh_set_desc_link && bf && bf->bf_ds)
        h->ops.wh_set_desc_link(h, bf->bf_ds, link);
}

const wyn_dev_callbacks *uapsd_cb(wyn_softc *sc) { return sc->sc_ieee_ops; }

// Swapping 0 for 0 reads the flag word atomically and leaves it as it was; the interlocked call
// wants a writable pointer, hence the const_cast. The mark is the one wyn_node_update_aggr sets.
bool uapsd_peer(const wyn_dev_node *an)
{
    return (InterlockedCompareExchange(const_cast<volatile LONG *>(&an->an_flags), 0, 0) & WYN_AN_UAPSD_QUEUED) ||
           an->an_uapsd_mark;
}

// The frame's 802.11 bytes at off, when the frame holds them.
UCHAR *uapsd_byte(wyn_buf *bf, ULONG off)
{
    wbuf *f = bf ? bf->bf_mpdu : nullptr;
    return f && f->data && f->pkt_len > off ? f->data + off : nullptr;
}

// Mask 0x8C keeps the type bits and the QoS subtype bit. QoS data 0x88 and QoS null 0xC8 both give
// 0x88, while plain data 0x08 fails. True also means that the QoS byte lies inside the frame.
bool uapsd_qos_data(wyn_buf *bf)
{
    const UCHAR *fc0 = uapsd_byte(bf, QOS_AT);
    return fc0 && (bf->bf_mpdu->data[0] & 0x8C) == 0x88;
}

// Takes one frame (its records from the head through its last) off a
// list; a last record that stays behind as a queue's holding descriptor is
// not on the list, and then the frame is what is left of it.
// True when the frame's last record was on the list.
bool uapsd_take_frame(wyn_buf_list *from, wyn_buf_list *out)
{
    wyn_buf_list_init(out);
    wyn_buf *first = from->first;
    if (!first)
        return false;
    // With records A1, A2, B1 and A1's bf_lastbf at A2, the loop moves A1 and A2 and leaves B1. If
    // the last record is missing, it runs the list empty, which suits only the list's final frame.
    wyn_buf *last = first->bf_lastbf ? first->bf_lastbf : first;
    while (wyn_buf *r = wyn_buf_list_remove_head(from)) {
        wyn_buf_list_append(out, r);
        if (r == last)
            return true;
    }
    return false;
}

void uapsd_series(wyn_softc *sc, wyn_dev_node *an, ULONG len, wyn_buf_rcs out[4])
{
    wyn_rate_series series[WYN_RATE_SERIES] = {};
    int probe = 0;
    if (wyn_rate_findrate(sc, an, 0, len, UAPSD_SERIES_TRIES, WYN_RATE_SERIES, 0, series, &probe, 0) != 0)
        return;
    for (int i = 0; i < WYN_RATE_SERIES; ++i)
        out[i] = wyn_buf_rcs{series[i].rix, series[i].tries, series[i].flags, series[i].hw_word};
}

// Adds a list to the U-APSD hardware queue; the list is kept on refusal.
int uapsd_hwq_add(wyn_softc *sc, wyn_buf_list *l)
{
    wyn_txq *txq = sc->sc_uapsdq;
    if (!txq)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    KIRQL irql;
    KeAcquireSpinLock(&txq->axq_lock, &irql);
    const int r = wyn_tx_txqaddbuf(sc, txq, l);
    KeReleaseSpinLock(&txq->axq_lock, irql);
    return r;
}

// Finds a pool record by number, whether or not it is on the free list, from its chunk and its
// slot in the chunk. The null past dd_nbufs ends the loop in wyn_uapsd_cleanup.
wyn_buf *qnull_record(wyn_softc *sc, int k)
{
    wyn_descdma *dd = &sc->sc_uapsdqnulldma;
    if (!dd->dd_bufptr || k < 0 || static_cast<ULONG>(k) >= dd->dd_nbufs)
        return nullptr;
    wyn_buf *chunk = reinterpret_cast<wyn_buf *>(dd->dd_bufptr[k / WYN_BUFS_PER_CHUNK]);
    return chunk ? &chunk[k % WYN_BUFS_PER_CHUNK] : nullptr;
}

} // namespace

// Each record gets its frame, bus mapping and descriptor once, so a trigger has only rate, header
// and link left to set. It takes no lock and must finish before triggers or completions can run.
int wyn_uapsd_attach(wyn_softc *sc)
{
    if (!sc)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    // Counts the nulls that are out of the pool, not those in it: qosnull_take raises it and
    // wyn_uapsd_qnull_free lowers it.
    sc->sc_uapsdqnuldepth = 0;
    wyn_buf_list_init(&sc->sc_uapsdqnullbf);
    int err = wyn_descdma_setup(sc, &sc->sc_uapsdqnulldma, &sc->sc_uapsdqnullbf, "uapsd_qnull", QNULL_BUFS, 1, 1, 1);
    if (err) {
        DbgPrint("failed to allocate UAPSD QoS NULL tx descriptors: %d\n", err);
        return err;
    }
    const wyn_dev_callbacks *cb = uapsd_cb(sc);
    wyn_hal *h = uapsd_hal(sc);
    ULONG power = sc->sc_curtxpow;
    if (power > QNULL_MAX_POWER)
        power = QNULL_MAX_POWER;
    for (wyn_buf *bf = sc->sc_uapsdqnullbf.first; bf; bf = bf->bf_next) {
        bf->bf_status = 0;
        wbuf *frame = cb && cb->qosnull_alloc ? cb->qosnull_alloc(sc->sc_ieee) : nullptr;
        if (!frame) {
            DbgPrint("failed to allocate UAPSD QoS NULL wbuf\n");
            wyn_uapsd_cleanup(sc);
            return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
        }
        // The frame is hung on the record before it is mapped, so that wyn_uapsd_cleanup can free
        // it if the mapping fails.
        bf->bf_mpdu = frame;
        bf->bf_vdata = frame->data;
        bf->bf_frmlen = QNULL_LEN;
        bf->bf_frmflags = WYN_BUFF_DATA;
        bf->bf_lastbf = bf;
        bf->bf_lastfrm = bf;
        bf->bf_next_sub = nullptr;
        bf->bf_flags2 = WYN_BUF2_QOSNULL;
        bf->bf_node = nullptr;
        bf->bf_seg_addr[0] = plat_bus_map(frame->data, QNULL_HDR_LEN);
        if (!bf->bf_seg_addr[0]) {
            wyn_uapsd_cleanup(sc);
            return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
        }
        bf->bf_seg_len[0] = QNULL_HDR_LEN;
        bf->bf_seg_mapped = 1;
        uapsd_set_link(sc, bf, 0);
        if (h && h->ops.wh_set_11n_tx_desc && bf->bf_ds)
            h->ops.wh_set_11n_tx_desc(h, bf->bf_ds, QNULL_LEN, 0, power, NO_KEY, 0, QNULL_DESC_FLAGS);
        if (h && h->ops.wh_setup_tx_desc && bf->bf_ds)
            h->ops.wh_setup_tx_desc(h, bf->bf_ds, bf->bf_seg_addr, bf->bf_seg_len, 0, 0, 0, 1, 1, bf->bf_ds);
    }
    return 0;
}

// Walks the records by number and not through the free list, so nulls out of the pool lose their
// frames too; the hardware must have let go of them by then. Records without a frame are skipped,
// which lets attach call this half-way.
void wyn_uapsd_cleanup(wyn_softc *sc)
{
    if (!sc || !sc->sc_uapsdqnulldma.dd_bufptr)
        return;
    for (int k = 0; wyn_buf *bf = qnull_record(sc, k); ++k) {
        if (!bf->bf_mpdu)
            continue;
        if (bf->bf_seg_mapped & 1)
            plat_bus_unmap(bf->bf_seg_addr[0]);
        wbuf_free(bf->bf_mpdu);
        bf->bf_mpdu = nullptr;
        bf->bf_seg_mapped = 0;
    }
    wyn_descdma_cleanup(sc, &sc->sc_uapsdqnulldma, &sc->sc_uapsdqnullbf);
    sc->sc_uapsdqnuldepth = 0;
}

// bf_q must hold exactly one frame, since the depth rises by one and that frame's last record
// becomes the tail. On success the records belong to the node's queue; on an error the list is
// untouched.
int wyn_tx_uapsd_queue(wyn_softc *sc, wyn_dev_node *an, wyn_buf_list *bf_q, wyn_tx_control *txctl)
{
    wyn_buf *bf = bf_q ? bf_q->first : nullptr;
    if (!sc || !an || !bf)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    if (txctl && (txctl->kind_flags & 0x10) && (sc->sc_flags & WYN_F_TXAGGR)) {
        bf->bf_flags2 &= ~WYN_BUF2_AMPDU;
        bf->bf_seqno = txctl->seqno;
        bf->bf_tidno = txctl->tidno;
    }
    wyn_buf *lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
    bf->bf_nframes = 1;
    uapsd_set_link(sc, lastbf, 0);
    bf->bf_lastfrm = lastbf;
    bf->bf_next_sub = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    // an_uapsd_last must be null whenever the queue is empty, or this would link into a record
    // already handed to the hardware. The trigger and flush paths clear it for that reason.
    if (an->an_uapsd_last) {
        uapsd_set_link(sc, an->an_uapsd_last, bf->bf_daddr);
        an->an_uapsd_last->bf_next_sub = bf;
    }
    an->an_uapsd_last = lastbf;
    wyn_buf_list_splice(&an->an_uapsd_q, bf_q);
    an->an_uapsd_qdepth++;
    sc->sc_uapsd_queued++;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
    return 0;
}

namespace {

// U-APSD lock held: a QoS null built and ready for the hardware queue, or
// null (none free, or nothing built).
wyn_buf *qosnull_take(wyn_softc *sc, wyn_dev_node *an, ULONG ac)
{
    wyn_buf *bf = wyn_buf_list_remove_head(&sc->sc_uapsdqnullbf);
    if (!bf) {
        sc->sc_uapsd_qnull_nobuf++;
        return nullptr;
    }
    // Raised before the build can fail, because the failure path goes through
    // wyn_uapsd_qnull_free, which lowers it again.
    sc->sc_uapsdqnuldepth++;
    uapsd_series(sc, an, QNULL_LEN, bf->bf_rcs);
    bf->bf_node = an;
    wyn_buf_set_rate(sc, bf);
    const wyn_dev_callbacks *cb = uapsd_cb(sc);
    wbuf *frame = cb && cb->qosnull_build ? cb->qosnull_build(an->an_node, bf->bf_mpdu, ac) : nullptr;
    if (!frame) {
        // Nothing was built, so no node reference is held.
        bf->bf_node = nullptr;
        wyn_uapsd_qnull_free(sc, bf, 1);
        return nullptr;
    }
    bf->bf_mpdu = frame;
    uapsd_set_link(sc, bf, 0);
    return bf;
}

// U-APSD lock released: the hardware queue is a firmware round trip away.
void qosnull_queue(wyn_softc *sc, wyn_buf *bf)
{
    wyn_buf_list one;
    wyn_buf_list_init(&one);
    wyn_buf_list_append(&one, bf);
    if (uapsd_hwq_add(sc, &one) != 0) {
        DbgPrint("wyn_uapsd_sendqosnull: HW Q Full - Not expected here\n");
        wyn_uapsd_qnull_free(sc, bf, 0);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    sc->sc_uapsd_qnull_sent++;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
}

} // namespace

// U-APSD lock held; the lock is let go while the frame is queued.
void wyn_uapsd_sendqosnull(wyn_softc *sc, wyn_dev_node *an, ULONG ac)
{
    wyn_buf *bf = qosnull_take(sc, an, ac);
    if (!bf)
        return;
    // The caller raised the IRQL when it took the lock, so the DPC-level forms leave it alone.
    // Node and pool state may change in this gap; the caller must read them anew.
    KeReleaseSpinLockFromDpcLevel(&sc->sc_uapsd_lock);
    qosnull_queue(sc, bf);
    KeAcquireSpinLockAtDpcLevel(&sc->sc_uapsd_lock);
}

// Takes a null back into the pool; bf must already be off its list, as bf_next is overwritten.
// With locked set the caller holds the U-APSD lock, yet it is let go around node_release, so what
// was read under it earlier may no longer hold.
void wyn_uapsd_qnull_free(wyn_softc *sc, wyn_buf *bf, int locked)
{
    if (!sc || !bf)
        return;
    if (wyn_dev_node *an = bf->bf_node) {
        bf->bf_node = nullptr;
        const wyn_dev_callbacks *cb = uapsd_cb(sc);
        if (cb && cb->node_release) {
            if (locked)
                KeReleaseSpinLockFromDpcLevel(&sc->sc_uapsd_lock);
            cb->node_release(an->an_node, bf->bf_mpdu);
            if (locked)
                KeAcquireSpinLockAtDpcLevel(&sc->sc_uapsd_lock);
        }
    }
    bf->bf_next = nullptr;
    bf->bf_status &= ~WYN_BUFSTATUS_STALE;
    bf->bf_flags2 = WYN_BUF2_QOSNULL;
    KIRQL irql = 0;
    if (!locked)
        KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    wyn_buf_list_append(&sc->sc_uapsdqnullbf, bf);
    sc->sc_uapsdqnuldepth--;
    if (!locked)
        KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
}

// Returns how many frames still wait, or 0 if none was taken. With 5 queued and maxFrames 2, two
// go out as one chain and 3 is returned; with maxFrames 100 all five go and the result is 0. A
// refusal by the hardware queue does not change the result.
int wyn_process_uapsd_trigger(wyn_softc *sc, wyn_dev_node *an, ULONG maxFrames, ULONG ac, UCHAR noEosp)
{
    if (!sc || !an)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    sc->sc_uapsd_triggers++;
    if (!uapsd_peer(an)) {
        sc->sc_uapsd_nouapsd_triggers++;
        KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
        return 0;
    }
    if ((sc->sc_flags3 & WYN_F3_RX_FIFO) && sc->sc_uapsdq && sc->sc_uapsdq->axq_depth >= FIFO_DEPTH) {
        KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
        return 0;
    }
    if (sc->sc_uapsd_paused) {
        KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
        return 0;
    }
    sc->sc_uapsd_inprogress++;
    // The hardware queue is a firmware round trip away: what the period
    // sends is gathered under the lock and queued with it let go; the
    // in-progress mark keeps a pause waiting until it is queued.
    if (wyn_buf_list_empty(&an->an_uapsd_q)) {
        wyn_buf *qnull = noEosp ? nullptr : qosnull_take(sc, an, ac);
        KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
        if (qnull)
            qosnull_queue(sc, qnull);
        KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
        sc->sc_uapsd_inprogress--;
        KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
        return 0;
    }
    const ULONG limit = maxFrames == UAPSD_ALL ? an->an_uapsd_qdepth : maxFrames;
    wyn_buf_rcs rcs[4] = {};
    // One rate lookup, by the first frame's length, serves the whole period.
    uapsd_series(sc, an, an->an_uapsd_q.first->bf_frmlen, rcs);
    wyn_buf_list sp;
    wyn_buf_list_init(&sp);
    wyn_buf *firstbf = nullptr, *lastfrm = nullptr;
    ULONG taken = 0;
    while (taken < limit && !wyn_buf_list_empty(&an->an_uapsd_q)) {
        wyn_buf_list one;
        uapsd_take_frame(&an->an_uapsd_q, &one);
        wyn_buf *bf = one.first;
        std::memcpy(bf->bf_rcs, rcs, sizeof rcs);
        wyn_buf_set_rate(sc, bf);
        if (!firstbf)
            firstbf = bf;
        lastfrm = bf;
        wyn_buf_list_splice(&sp, &one);
        taken++;
    }
    if (wyn_buf_list_empty(&an->an_uapsd_q))
        an->an_uapsd_last = nullptr;
    bool refused = false;
    if (taken) {
        wyn_buf *lastbf = lastfrm->bf_lastbf ? lastfrm->bf_lastbf : lastfrm;
        firstbf->bf_lastfrm = lastbf;
        lastfrm->bf_next_sub = nullptr;
        an->an_uapsd_qdepth -= taken;
        wyn_hal *h = uapsd_hal(sc);
        if (h && h->ops.wh_set_tx_desc_bit29 && lastbf->bf_ds)
            h->ops.wh_set_tx_desc_bit29(h, lastbf->bf_ds);
        // If a frame stays behind, the last descriptor still links to it; without this 0 the chip
        // would run on past the service period.
        uapsd_set_link(sc, lastbf, 0);
        // uapsd_qos_data has checked the length, so uapsd_byte does not give null here. Only the
        // last frame gets EOSP, as the peer may sleep once it sees it.
        if (!noEosp && uapsd_qos_data(lastfrm)) {
            *uapsd_byte(lastfrm, QOS_AT) |= QOS_EOSP;
            sc->sc_uapsd_eosp++;
        }
        // More Data is cleared only when nothing is left. If 2 of 5 frames went out, the last
        // keeps the bit it came with.
        if (wyn_buf_list_empty(&an->an_uapsd_q))
            if (UCHAR *fc1 = uapsd_byte(lastfrm, FC1_AT))
                *fc1 &= static_cast<UCHAR>(~FC1_MORE_DATA);
        sc->sc_uapsd_sent += taken;
    }
    const int left = taken ? static_cast<int>(an->an_uapsd_qdepth) : 0;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
    if (taken && uapsd_hwq_add(sc, &sp) != 0) {
        DbgPrint("wyn_process_uapsd_trigger: HW Q Full - Not expected here\n");
        refused = true;
    }
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    sc->sc_uapsd_inprogress--;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
    // A service period the queue refused is not lost: its frames complete as failed.
    if (refused)
        wyn_uapsd_complete(sc, an, sp.first, &sp, nullptr, 0);
    return left;
}

// Works through the chain from bf, one frame a turn, with the same txok and status for each; a
// null ts reads as status 0. Call it with the U-APSD lock released, because returning a null takes
// that lock and a spin lock cannot be taken twice.
void wyn_uapsd_complete(wyn_softc *sc, wyn_dev_node *an, wyn_buf *bf, wyn_buf_list *bf_q,
                        const wyn_hal_tx_status *ts, int txok)
{
    if (!sc || !bf || !bf_q)
        return;
    const wyn_dev_callbacks *cb = uapsd_cb(sc);
    for (wyn_buf *cur = bf; cur;) {
        wyn_buf_list one;
        wyn_buf_list_init(&one);
        // A frame whose last record stays as the holding descriptor is
        // missing it on the list; it is the last frame of the chain.
        const bool held = bf_q->first != cur || !uapsd_take_frame(bf_q, &one);
        wyn_buf *next = bf_q->first;
        wyn_dev_node *node = cur->bf_node ? cur->bf_node : an;
        // The end-of-period notice reaches the upper MAC with no lock of ours held.
        if (cb && cb->uapsd_eosp_done && node)
            cb->uapsd_eosp_done(node->an_node, cur->bf_mpdu, txok);
        if (cur->bf_flags2 & WYN_BUF2_QOSNULL) {
            // A QoS null kept as the holding descriptor goes back to the
            // pool when the queue lets it go.
            if (!held)
                while (wyn_buf *r = wyn_buf_list_remove_head(&one))
                    wyn_uapsd_qnull_free(sc, r, 0);
        } else {
            // For a held frame the list lacks the last record or is even empty; the frame still
            // completes and that record stays with the queue.
            wyn_tx_complete_buf(sc, cur, &one, txok, ts ? ts->status : 0, 0);
        }
        sc->sc_uapsd_completions++;
        if (held)
            break;
        cur = next;
    }
}

// Empties the hardware queue in software and completes its frames as failed. Each turn starts
// again from the head, because the locks are let go in between and the queue may have changed.
void wyn_tx_uapsd_draintxq(wyn_softc *sc)
{
    wyn_txq *txq = sc ? sc->sc_uapsdq : nullptr;
    if (!txq)
        return;
    wyn_tx_path_enter(sc);
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    const bool fifo = (sc->sc_flags3 & WYN_F3_RX_FIFO) != 0;
    for (;;) {
        KeAcquireSpinLockAtDpcLevel(&txq->axq_lock);
        wyn_buf_list *src = &txq->axq_q;
        if (fifo) {
            // The oldest FIFO entry with records.
            ULONG n = 0;
            // Skips empty entries in at most 8 steps, so an empty ring ends the search. From tail
            // 6, with 6 and 7 empty and 0 filled, it goes 6, 7, 0.
            while (n < FIFO_DEPTH && wyn_buf_list_empty(&txq->axq_fifo[txq->axq_tailindex])) {
                txq->axq_tailindex = static_cast<UCHAR>((txq->axq_tailindex + 1) % FIFO_DEPTH);
                ++n;
            }
            src = &txq->axq_fifo[txq->axq_tailindex];
        }
        wyn_buf *bf = src->first;
        if (!bf) {
            txq->axq_link = nullptr;
            txq->axq_lastbf = nullptr;
            txq->axq_depth = 0;
            KeReleaseSpinLockFromDpcLevel(&txq->axq_lock);
            break;
        }
        // A stale record is a holding descriptor whose frame is already done, so only the record
        // goes back, with no second completion.
        if (bf->bf_status & WYN_BUFSTATUS_STALE) {
            wyn_buf_list_remove_head(src);
            KeReleaseSpinLockFromDpcLevel(&txq->axq_lock);
            if (bf->bf_flags2 & WYN_BUF2_QOSNULL) {
                wyn_uapsd_qnull_free(sc, bf, 1);
            } else {
                bf->bf_status &= ~WYN_BUFSTATUS_STALE;
                wyn_buf_list one;
                wyn_buf_list_init(&one);
                wyn_buf_list_append(&one, bf);
                wyn_tx_return_bufs(sc, &one);
            }
            continue;
        }
        wyn_buf_list one;
        uapsd_take_frame(src, &one);
        if (fifo && wyn_buf_list_empty(src))
            txq->axq_tailindex = static_cast<UCHAR>((txq->axq_tailindex + 1) % FIFO_DEPTH);
        for (wyn_buf *r = one.first; r; r = r->bf_next)
            r->bf_flags2 |= WYN_BUF2_DRAINED;
        KeReleaseSpinLockFromDpcLevel(&txq->axq_lock);
        // Both locks must be free here: wyn_uapsd_complete calls the upper MAC and takes the
        // U-APSD lock to return nulls.
        KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
        wyn_uapsd_complete(sc, one.first->bf_node, one.first, &one, nullptr, 0);
        KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    }
    if (fifo && txq->axq_headindex != txq->axq_tailindex) {
        DbgPrint("wyn_tx_uapsd_draintxq: ERR head %d tail %d\n", txq->axq_headindex, txq->axq_tailindex);
        txq->axq_headindex = 0;
        txq->axq_tailindex = 0;
    }
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
    wyn_tx_path_leave(sc);
}

// Sorts a node's frames by what the chip did with them: nulls go to the pool, finished frames are
// completed, and those still in progress are parked for wyn_uapsd_restore_node. bf_q ends empty.
void wyn_uapsd_drain_node(wyn_softc *sc, wyn_dev_node *an, wyn_buf_list *bf_q)
{
    if (!sc || !an || !bf_q)
        return;
    wyn_hal *h = uapsd_hal(sc);
    while (!wyn_buf_list_empty(bf_q)) {
        wyn_buf_list one;
        uapsd_take_frame(bf_q, &one);
        wyn_buf *bf = one.first;
        wyn_buf *lastbf = bf->bf_lastbf ? bf->bf_lastbf : bf;
        for (wyn_buf *r = bf; r; r = r->bf_next)
            r->bf_status &= ~WYN_BUFSTATUS_STALE;
        // Without the hook or a descriptor the frame counts as not sent, so it is kept for another
        // try and not reported as done.
        const int st = h && h->ops.wh_proc_tx_desc && lastbf->bf_ds ? h->ops.wh_proc_tx_desc(h, lastbf->bf_ds)
                                                                     : WYN_HAL_INPROGRESS;
        if (bf->bf_flags2 & WYN_BUF2_QOSNULL) {
            wyn_uapsd_qnull_free(sc, bf, 0);
            continue;
        }
        if (st == WYN_HAL_INPROGRESS) {
            // The period this frame may have ended is void. A later trigger picks a new last
            // frame, sets EOSP there and clears More Data if the queue runs empty.
            if (uapsd_qos_data(bf))
                *uapsd_byte(bf, QOS_AT) &= static_cast<UCHAR>(~QOS_EOSP);
            if (UCHAR *fc1 = uapsd_byte(bf, FC1_AT))
                *fc1 |= FC1_MORE_DATA;
            KIRQL irql;
            KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
            if (an->an_uapsd_stage_last)
                uapsd_set_link(sc, an->an_uapsd_stage_last, bf->bf_daddr);
            an->an_uapsd_stage_last = lastbf;
            uapsd_set_link(sc, lastbf, 0);
            wyn_buf_list_splice(&an->an_uapsd_stage_q, &one);
            an->an_uapsd_stage_qdepth++;
            KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
            continue;
        }
        const int ok = st == 0 && lastbf->bf_ds && lastbf->bf_ds->ts.status == 0;
        const wyn_dev_callbacks *cb = uapsd_cb(sc);
        if (cb && cb->uapsd_eosp_done)
            cb->uapsd_eosp_done(an->an_node, bf->bf_mpdu, ok);
        wyn_tx_complete_buf(sc, bf, &one, ok, lastbf->bf_ds ? lastbf->bf_ds->ts.status : 0, 0);
    }
}

// Puts parked frames in front of those queued meanwhile, which keeps the old order. For a node
// being cleaned up they are completed as failed instead, after the lock is released.
void wyn_uapsd_restore_node(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    wyn_buf_list failed;
    wyn_buf_list_init(&failed);
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    if (!wyn_buf_list_empty(&an->an_uapsd_stage_q)) {
        if (InterlockedCompareExchange(&an->an_flags, 0, 0) & WYN_AN_CLEANUP) {
            wyn_buf_list_splice(&failed, &an->an_uapsd_stage_q);
        } else {
            // The last parked frame must link to the old head. With an empty queue there is none,
            // and the parked tail becomes the queue's tail.
            if (wyn_buf *head = an->an_uapsd_q.first)
                uapsd_set_link(sc, an->an_uapsd_stage_last, head->bf_daddr);
            else
                an->an_uapsd_last = an->an_uapsd_stage_last;
            // Two moves make a prepend out of appends: stage 1, 2 and queue 3, 4 become stage 1,
            // 2, 3, 4, which then moves whole into the emptied queue.
            wyn_buf_list_splice(&an->an_uapsd_stage_q, &an->an_uapsd_q);
            wyn_buf_list_splice(&an->an_uapsd_q, &an->an_uapsd_stage_q);
            an->an_uapsd_qdepth += an->an_uapsd_stage_qdepth;
        }
        an->an_uapsd_stage_qdepth = 0;
        an->an_uapsd_stage_last = nullptr;
    }
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
    while (!wyn_buf_list_empty(&failed)) {
        wyn_buf_list one;
        uapsd_take_frame(&failed, &one);
        wyn_tx_complete_buf(sc, one.first, &one, 0, 0, 0);
    }
}

// Fails whatever waits for a node, parked frames first as they are older. The lists are emptied
// under the lock and completed after it, so frames queued later are not touched.
void wyn_uapsd_flush_node_bufs(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    wyn_buf_list parked;
    wyn_buf_list_init(&parked);
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    wyn_buf_list_splice(&parked, &an->an_uapsd_stage_q);
    wyn_buf_list_splice(&parked, &an->an_uapsd_q);
    an->an_uapsd_last = nullptr;
    an->an_uapsd_stage_last = nullptr;
    an->an_uapsd_stage_qdepth = 0;
    // The HTC form keeps its own frames and count: only the records leave here.
    ULONG n = 0;
    for (wyn_buf *bf = parked.first; bf; bf = bf->bf_next)
        if (bf->bf_lastbf == bf || !bf->bf_lastbf)
            n++;
    // The depth is unsigned: 3 less 5 must give 0 and not wrap to a huge count.
    an->an_uapsd_qdepth = an->an_uapsd_qdepth > n ? an->an_uapsd_qdepth - n : 0;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
    while (!wyn_buf_list_empty(&parked)) {
        wyn_buf_list one;
        uapsd_take_frame(&parked, &one);
        wyn_tx_complete_buf(sc, one.first, &one, 0, 0, 0);
    }
}
