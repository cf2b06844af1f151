// Status-ring receive: the chip writes each frame's status into the head of
// its buffer and takes buffers from two receive FIFOs (0 high, 1 low
// priority). Harvested records wait on their queue's ready list for the
// tasklet, which delivers them through the common per-frame step.
#include <cstring>
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_intr.h"
#include "lmac/wyn_rx_desc.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

// Capability 80 is read once per queue, with the queue number as the extra argument, and 81 is the
// only one written: wyn_rx_fifo_init uses it to pass on the frame room of a buffer.
constexpr ULONG RING_CAP_MODE = 75, RING_CAP_UAPSD = 104, RING_CAP_STATUS_LEN = 79, RING_CAP_FIFO = 80,
                RING_CAP_BUFSIZE = 81;
// Our stand-in's bus mapping of receive buffers that have none of their own.
constexpr ULONG RING_BUS_BASE = 0x50000000, RING_BUS_STRIDE = 0x1000;
constexpr ULONG RING_OPMODE_HOSTAP = 6, RING_OPMODE_MONITOR = 8;
// Each 52-byte status area starts on an 8-byte boundary.
constexpr ULONG RING_STATUS_STRIDE = (WYN_RX_STATUS_AREA + 7) & ~7u;
// ring_status_of lays this structure over one slot of the status block. The stride is (52 + 7) &
// ~7 = 56 bytes, so a structure that outgrew the area could run into the next record's status.
static_assert(sizeof(wyn_hal_rx_status) <= WYN_RX_STATUS_AREA);
// The two results of the descriptor check that wyn_rx_intr singles out; any other value counts as
// a finished frame, errors included.
constexpr int RING_NOT_DONE = 15, RING_CONTINUED = 12;
// Bits of both the interrupt status and sc_imask. 0x01 leads to queue 0 and 0x02 to queue 1, while
// 0x10 and 0x20 make both queues be harvested.
constexpr ULONG RING_INT_RXLP = 0x02, RING_INT_RXHP = 0x01, RING_INT_RXEOL = 0x10, RING_INT_RXORN = 0x20;

wyn_rx_ring_state *ring_of(wyn_softc *sc) { return sc ? sc->sc_rxring : nullptr; }

// Finds the record that owns a buffer, or null. The buffer's context holds the record index plus
// one, so context 5 means recs[4] and 0 means no record. The context is believed only if that
// record points back at the same buffer; otherwise the records are searched.
wyn_buf *ring_record_of(wyn_rx_ring_state *r, const wbuf *b)
{
    if (!r || !b)
        return nullptr;
    if (b->context && b->context <= static_cast<ULONG>(r->nrecs) && r->recs[b->context - 1].bf_mpdu == b)
        return &r->recs[b->context - 1];
    // A buffer whose fields were reset on its way back: found by its record.
    for (int i = 0; i < r->nrecs; ++i)
        if (r->recs[i].bf_mpdu == b)
            return &r->recs[i];
    return nullptr;
}

// The record's position in the block selects its slot: record 3 has its status at byte 3 * 56 =
// 168. The record must therefore come from r->recs.
wyn_hal_rx_status *ring_status_of(wyn_rx_ring_state *r, const wyn_buf *bf)
{
    return reinterpret_cast<wyn_hal_rx_status *>(r->status + (bf - r->recs) * RING_STATUS_STRIDE);
}

// The receive lock must be held, except during set-up. The link is cleared first because the
// record becomes the end of the list.
void ring_idle_append(wyn_rx_ring_state *r, wyn_buf *bf)
{
    bf->bf_next = nullptr;
    if (r->idle_last)
        r->idle_last->bf_next = bf;
    else
        r->idle_first = bf;
    r->idle_last = bf;
}

// Returns null on an empty list; the caller holds the receive lock. When the last record leaves,
// idle_last is cleared too, or the next append would link behind a record that is already in a
// FIFO.
wyn_buf *ring_idle_take(wyn_rx_ring_state *r)
{
    wyn_buf *bf = r->idle_first;
    if (bf) {
        r->idle_first = bf->bf_next;
        if (!r->idle_first)
            r->idle_last = nullptr;
        bf->bf_next = nullptr;
    }
    return bf;
}

// The request flag is up only for the duration of the wyn_schedule_reset call, so that call has to
// read it before it returns.
void ring_ask_reset(wyn_softc *sc, wyn_rx_ring_state *r)
{
    r->resets_asked++;
    sc->sc_reset_requested = 1;
    wyn_schedule_reset(sc);
    sc->sc_reset_requested = 0;
}

// A depth that disagrees with the ring means the indices can no longer be
// trusted: the ring stops taking and giving buffers until it is emptied,
// and a reset rebuilds it.
void ring_stop(wyn_softc *sc, wyn_rx_ring_state *r, wyn_rx_fifo *q)
{
    // A ring that is already stopped counts no second error and asks for no second reset;
    // wyn_rx_removebuffer lifts the stop.
    if (q->stopped)
        return;
    q->stopped = 1;
    r->depth_errors++;
    ring_ask_reset(sc, r);
}

// Writes zero and then the whole of sc_imask, so callers change sc_imask first and then call this.
void ring_set_imask(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_interrupts) {
        h->ops.wh_set_interrupts(h, 0, 0);
        h->ops.wh_set_interrupts(h, sc->sc_imask, 0);
    }
}

// Also undoes a half-finished set-up. That works because the state is zeroed at allocation and
// nrecs counts only records that have been given a buffer. Buffers go before the record array,
// which is the only way to reach them.
void ring_free_all(wyn_softc *sc, wyn_rx_ring_state *r)
{
    for (int i = 0; i < 2; ++i)
        if (r->q[i].fifo)
            OS_MEM_FREE(r->q[i].fifo);
    for (int i = 0; i < r->nrecs; ++i)
        if (r->recs[i].bf_mpdu)
            wbuf_release(sc->sc_osdev, r->recs[i].bf_mpdu);
    if (r->recs)
        OS_MEM_FREE(r->recs);
    if (r->status)
        OS_MEM_FREE(r->status);
    OS_MEM_FREE(r);
    sc->sc_rxring = nullptr;
}

} // namespace

// Without capability 75 the receive slots of sc_ops keep what they held. Capability 104 later
// decides which power-save callback wyn_rx_handler calls.
void wyn_rx_mode_select(wyn_softc *sc)
{
    if (!sc)
        return;
    if (hal_cap_present(sc, RING_CAP_MODE)) {
        sc->sc_flags3 |= WYN_F3_RX_FIFO;
        sc->sc_ops.rx_init = wyn_rx_fifo_init;
        sc->sc_ops.rx_cleanup = wyn_rx_fifo_cleanup;
        sc->sc_ops.rx_tasklet = wyn_rx_fifo_tasklet;
        sc->sc_ops.rx_requeue = wyn_rx_fifo_requeue;
    } else {
        sc->sc_flags3 &= ~WYN_F3_RX_FIFO;
    }
    if (hal_cap_present(sc, RING_CAP_UAPSD))
        sc->sc_flags3 |= WYN_F3_CAP104;
    else
        sc->sc_flags3 &= ~WYN_F3_CAP104;
}

// Builds the records and two empty FIFOs; no buffer reaches the chip until wyn_rx_addbuffer runs.
// An existing ring is torn down first, and each failure after the state is allocated releases
// everything obtained so far.
int wyn_rx_fifo_init(wyn_softc *sc, int count)
{
    const int fail = static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    if (!sc || count <= 0)
        return fail;
    if (sc->sc_rxring)
        wyn_rx_fifo_cleanup(sc);
    auto *r = static_cast<wyn_rx_ring_state *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_rx_ring_state), 16));
    if (!r)
        return fail;
    std::memset(r, 0, sizeof *r);
    sc->sc_rxring = r;
    KeInitializeSpinLock(&r->lock);
    // A flush mark left standing would make wyn_rx_handler stop before its first frame in deliver
    // mode.
    InterlockedExchange(&sc->sc_rx_flush, 0);
    sc->sc_rxstatus_len = hal_cap_value(sc, RING_CAP_STATUS_LEN);
    // The buffer has to hold the status in front of the frame, while the chip is told only the
    // frame part on the next line.
    r->bufsize = sc->sc_rxstatus_len + WYN_RX_BUFSIZE;
    hal_set_capability(sc, RING_CAP_BUFSIZE, 1, WYN_RX_BUFSIZE);
    for (int i = 0; i < 2; ++i) {
        wyn_rx_fifo *q = &r->q[i];
        KeInitializeSpinLock(&q->lock);
        const ULONG size = hal_cap_value(sc, RING_CAP_FIFO, static_cast<ULONG>(i));
        // Indices wrap with size - 1 in a byte: a power of two up to 128.
        if (size == 0 || size > 128 || (size & (size - 1))) {
            ring_free_all(sc, r);
            return fail;
        }
        q->size = static_cast<int>(size);
        q->fifo = static_cast<wbuf **>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wbuf *) * size, 16));
        if (!q->fifo) {
            ring_free_all(sc, r);
            return fail;
        }
        std::memset(q->fifo, 0, sizeof(wbuf *) * size);
    }
    r->recs = static_cast<wyn_buf *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_buf) * count, 16));
    r->status = static_cast<UCHAR *>(OS_MEM_ALLOC(sc->sc_osdev, RING_STATUS_STRIDE * count, 16));
    if (!r->recs || !r->status) {
        ring_free_all(sc, r);
        return fail;
    }
    std::memset(r->recs, 0, sizeof(wyn_buf) * count);
    std::memset(r->status, 0, RING_STATUS_STRIDE * count);
    for (int i = 0; i < count; ++i) {
        wbuf *b = wyn_os_wbuf_alloc_rx(sc->sc_osdev, r->bufsize);
        if (!b) {
            ring_free_all(sc, r);
            return fail;
        }
        // Raised buffer by buffer, so that a failed allocation at i = 10 makes ring_free_all
        // release exactly the ten buffers before it.
        r->nrecs = i + 1;
        wbuf_ops_dma_map(sc->sc_osdev, b);
        if (!b->dev_addr)
            b->dev_addr = RING_BUS_BASE + static_cast<ULONG>(i) * RING_BUS_STRIDE;
        b->context = static_cast<ULONG>(i + 1);
        r->recs[i].bf_mpdu = b;
        ring_idle_append(r, &r->recs[i]);
    }
    return 0;
}

// Moves up to n buffers from the receive list to the chip. It may push fewer, when the FIFO fills
// or the list runs dry.
void wyn_rx_addbuffer(wyn_softc *sc, int qn, int n)
{
    wyn_rx_ring_state *r = ring_of(sc);
    if (!r || qn < 0 || qn > 1)
        return;
    wyn_rx_fifo *q = &r->q[qn];
    // Nothing asked (a refill of a full FIFO) takes nothing out: emptying
    // the FIFO would leave the chip writing into buffers the host no
    // longer holds for it.
    if (q->stopped || n <= 0)
        return;
    // The refills ask for size minus depth, so a full FIFO gives them n = 0 and they have already
    // returned above.
    if (q->depth >= q->size)
        wyn_rx_removebuffer(sc, qn);
    wyn_hal *ah = sc->sc_hal;
    // Register access may wait (it travels over the bus): the addresses
    // are handed to the chip after the lock, in FIFO order.
    ULONG addrs[128];
    KIRQL irql;
    KeAcquireSpinLock(&r->lock, &irql);
    int pushed = 0;
    while (pushed < n) {
        if (q->depth >= q->size) {
            DbgPrint("%s: size = %d rxfifodepth=%d\n", __func__, q->size, q->depth);
            break;
        }
        if (q->fifo[q->tail]) {
            // The slot at the tail still holds a buffer although the depth
            // says there is room: the indices are not to be trusted.
            DbgPrint("PANIC depth more than size %d sz %d\n", q->depth + 1, q->size);
            ring_stop(sc, r, q);
            break;
        }
        wyn_buf *bf = ring_idle_take(r);
        if (!bf)
            break;
        // Clears the marks of the last round; a leftover WYN_RXBUF_INCOMPLETE would make
        // wyn_rx_handler throw away the next frame in this buffer.
        bf->bf_status = 0;
        wbuf *b = bf->bf_mpdu;
        // The whole buffer goes back, its status area cleared.
        wbuf_set_pktlen(b, r->bufsize);
        // wyn_rx_intr judges completion from these bytes, so the previous frame's status must not
        // still be there.
        std::memset(b->data, 0, sc->sc_rxstatus_len < b->capacity ? sc->sc_rxstatus_len : b->capacity);
        q->fifo[q->tail] = b;
        // With size 16, slot 15 is followed by (15 + 1) & 15 = 0. Head and tail are equal both
        // when the FIFO is full and when it is empty; depth tells the two apart.
        q->tail = static_cast<UCHAR>((q->tail + 1) & (q->size - 1));
        q->depth++;
        // The array cannot overflow: each push raises depth, depth stops at size, and set-up
        // refuses sizes above 128.
        addrs[pushed++] = b->dev_addr;
    }
    KeReleaseSpinLock(&r->lock, irql);
    for (int i = 0; i < pushed && ah && ah->ops.wh_set_rxdp; ++i)
        ah->ops.wh_set_rxdp(ah, addrs[i]);
}

// Takes every buffer out of the FIFO, finished or not, and puts its record on the receive list.
// The chip is not told, so receive should be stopped beforehand. Records already harvested onto
// the ready list are not touched.
void wyn_rx_removebuffer(wyn_softc *sc, int qn)
{
    wyn_rx_ring_state *r = ring_of(sc);
    if (!r || qn < 0 || qn > 1)
        return;
    wyn_rx_fifo *q = &r->q[qn];
    KIRQL irql;
    KeAcquireSpinLock(&r->lock, &irql);
    for (int i = 0; i < q->size; ++i) {
        wbuf *b = q->fifo[i];
        if (!b)
            continue;
        q->fifo[i] = nullptr;
        wyn_buf *bf = ring_record_of(r, b);
        if (!bf)
            DbgPrint("%s[%d] PANIC wbuf %p Index %d\n", __func__, qn, static_cast<void *>(b), i);
        else
            ring_idle_append(r, bf);
        if (q->depth)
            q->depth--;
    }
    q->head = q->tail = 0;
    if (q->depth)
        DbgPrint("PANIC depth non-zero %d\n", q->depth);
    q->depth = 0;
    // An empty FIFO with both indices at zero is consistent again, so a ring halted by ring_stop
    // may take buffers once more.
    q->stopped = 0;
    KeReleaseSpinLock(&r->lock, irql);
}

// Moves finished buffers from the head of one FIFO to its ready list. The walk ends at the first
// unfinished one, so the ready list keeps FIFO order.
void wyn_rx_intr(wyn_softc *sc, int qn)
{
    wyn_rx_ring_state *r = ring_of(sc);
    if (!r || qn < 0 || qn > 1)
        return;
    wyn_rx_fifo *q = &r->q[qn];
    wyn_hal *ah = sc->sc_hal;
    KIRQL irql;
    KeAcquireSpinLock(&q->lock, &irql);
    while (!q->stopped && q->fifo[q->head]) {
        wbuf *b = q->fifo[q->head];
        wyn_buf *bf = ring_record_of(r, b);
        if (!bf)
            break;
        bf->bf_status |= WYN_RXBUF_TO_STATUS;
        wyn_hal_desc ds{};
        // The status is parsed from a local copy, and the copy length is capped so that a long
        // status cannot overrun the descriptor.
        std::memcpy(ds.hw, b->data, sc->sc_rxstatus_len < sizeof ds.hw ? sc->sc_rxstatus_len : sizeof ds.hw);
        wyn_hal_rx_status *hs = ring_status_of(r, bf);
        std::memset(hs, 0, sizeof *hs);
        const int st = ah && ah->ops.wh_proc_rx_desc_checked
                           ? ah->ops.wh_proc_rx_desc_checked(ah, &ds, b->dev_addr, nullptr, hs)
                           : RING_NOT_DONE;
        // The frame goes on in the next buffer. Both records are marked, and wyn_rx_handler
        // requeues marked records instead of delivering a partial frame. If the next slot has no
        // record, the head stays where it is and a later call looks at it again.
        if (st == RING_CONTINUED) {
            bf->bf_status |= WYN_RXBUF_INCOMPLETE;
            wbuf *nb = q->fifo[(q->head + 1) & (q->size - 1)];
            wyn_buf *nbf = ring_record_of(r, nb);
            if (!nbf)
                break;
            nbf->bf_status |= WYN_RXBUF_INCOMPLETE;
        } else if (st == RING_NOT_DONE) {
            break;
        }
        // A filled slot at depth 0 is a contradiction, and the decrement below would wrap the byte
        // to 255.
        if (q->depth == 0) {
            DbgPrint("wyn_rx_intr: depth 0 PANIC\n");
            ring_stop(sc, r, q);
            break;
        }
        bf->bf_next = nullptr;
        if (q->ready_last)
            q->ready_last->bf_next = bf;
        else
            q->ready_first = bf;
        q->ready_last = bf;
        q->fifo[q->head] = nullptr;
        q->head = static_cast<UCHAR>((q->head + 1) & (q->size - 1));
        q->depth--;
    }
    // The free slots after the harvest: size 16 with depth 13 leaves room for 3 buffers.
    const int room = q->size - q->depth;
    KeReleaseSpinLock(&q->lock, irql);
    // Under the receive synchronisation the chip's registers cannot be
    // reached: the deferred handler's refill gives the buffers instead.
    if (!q->stopped && KeGetCurrentIrql() == PASSIVE_LEVEL)
        wyn_rx_addbuffer(sc, qn, room);
}

void wyn_rx_fifo_refill(wyn_softc *sc)
{
    wyn_rx_ring_state *r = ring_of(sc);
    if (!r)
        return;
    for (int i = 0; i < 2; ++i)
        wyn_rx_addbuffer(sc, i, r->q[i].size - r->q[i].depth);
}

// Harvests the queues the status bits point to and sets *schedule when there may be work for the
// tasklet. A status of 0x10 names no queue, so both are harvested.
void wyn_rx_fifo_intr_decode(wyn_softc *sc, ULONG status, int *schedule)
{
    *schedule = 0;
    wyn_rx_ring_state *r = ring_of(sc);
    if (!r)
        return;
    if (status & RING_INT_RXORN)
        r->intr_counts[0]++;
    if (status & RING_INT_RXEOL)
        r->intr_counts[1]++;
    if (status & (RING_INT_RXORN | RING_INT_RXEOL | RING_INT_RXHP)) {
        wyn_rx_intr(sc, 0);
        *schedule = 1;
    }
    if (status & (RING_INT_RXORN | RING_INT_RXEOL | RING_INT_RXLP)) {
        wyn_rx_intr(sc, 1);
        *schedule = 1;
    }
    // Both bits are masked together and stay off until wyn_rx_fifo_requeue gets a buffer back;
    // until then the condition could keep interrupting with nothing to refill from.
    if (status & RING_INT_RXEOL) {
        sc->sc_imask &= ~(RING_INT_RXORN | RING_INT_RXEOL);
        ring_set_imask(sc);
    }
}

// The buffer goes to the receive list, not to the chip; a later wyn_rx_addbuffer hands it over. A
// null frame is ignored.
void wyn_rx_fifo_requeue(wyn_softc *sc, wbuf *frame)
{
    wyn_rx_ring_state *r = ring_of(sc);
    wyn_buf *bf = ring_record_of(r, frame);
    if (!bf) {
        if (frame)
            wyn_rx_buf_disown(sc, frame);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&r->lock, &irql);
    ring_idle_append(r, bf);
    KeReleaseSpinLock(&r->lock, irql);
    // A buffer is available again, so the two masked interrupts come back on. Inside the tasklet
    // only sc_imask changes, which spares a register write per frame.
    if (!(sc->sc_imask & RING_INT_RXEOL)) {
        sc->sc_imask |= RING_INT_RXORN | RING_INT_RXEOL;
        if (!(sc->sc_flags3 & WYN_F3_RX_TASKLET))
            ring_set_imask(sc);
    }
}

// Drains one ready list. In drop mode each record goes straight back to the receive list;
// otherwise good frames lose their status area and go to wyn_rx_process.
void wyn_rx_handler(wyn_softc *sc, int flush, int qn)
{
    wyn_rx_ring_state *r = ring_of(sc);
    if (!r || qn < 0 || qn > 1)
        return;
    wyn_rx_fifo *q = &r->q[qn];
    const bool monitor = sc->sc_opmode == RING_OPMODE_MONITOR;
    const ULONG slen = sc->sc_rxstatus_len;
    int reset = 0;
    for (;;) {
        // Checked before each frame, so a flush that begins midway stops delivery and leaves the
        // remaining records on the ready list.
        if (sc->sc_rx_flush && flush == WYN_RX_TASKLET_DELIVER)
            break;
        KIRQL irql;
        // Held only to unlink one record, so the callbacks and the delivery below run without the
        // lock.
        KeAcquireSpinLock(&q->lock, &irql);
        wyn_buf *bf = q->ready_first;
        if (bf) {
            q->ready_first = bf->bf_next;
            if (!q->ready_first)
                q->ready_last = nullptr;
            bf->bf_next = nullptr;
        }
        KeReleaseSpinLock(&q->lock, irql);
        if (!bf)
            break;
        wbuf *b = bf->bf_mpdu;
        if (!b) {
            DbgPrint("no mpdu (%s)\n", __func__);
            continue;
        }
        if ((bf->bf_status & WYN_RXBUF_INCOMPLETE) || flush == WYN_RX_TASKLET_DROP) {
            wyn_rx_fifo_requeue(sc, b);
            continue;
        }
        // A copy, so that clearing the MIC bit below leaves the stored status as it was.
        wyn_hal_rx_status hs = *ring_status_of(r, bf);
        const UCHAR *frame = b->data + slen;
        const ULONG avail = b->capacity > slen ? b->capacity - slen : 0;
        const UCHAR fc0 = avail ? frame[0] : 0;
        bool keep = true;
        if (hs.status) {
            // An out-of-range mode is counted under entry 0 rather than outside the array.
            ULONG cur = sc->sc_curmode < WYN_NUM_MODES ? sc->sc_curmode : 0;
            sc->sc_phy_stats[cur].ast_rx_err++;
            // A control frame's MIC error is none.
            if (!(hs.status & WH_RXERR_DECRYPT) && (hs.status & WH_RXERR_MIC) && (fc0 & 0x0C) == 0x04)
                hs.status &= static_cast<UCHAR>(~WH_RXERR_MIC);
            // The masks differ in bit 0x01: a frame with status 0x01 is kept in monitor mode and
            // dropped in the others. Bits 0x08, 0x10 and 0x40 are in neither mask, so on their own
            // they do not cost the frame.
            keep = (hs.status & (monitor ? 0xA6 : 0xA7)) == 0;
        } else if (hs.more) {
            keep = false;
        }
        // The chip's length is trusted only within the buffer.
        if (keep && (hs.datalen == 0 || hs.datalen > avail))
            keep = false;
        if (!keep) {
            wyn_rx_fifo_requeue(sc, b);
            continue;
        }
        // Power-save tracking is stricter than delivery: a frame kept with status 0x08 skips these
        // callbacks but still goes up. They run before the pull, while frame points just past the
        // status area.
        if (flush != WYN_RX_TASKLET_DROP && !(hs.status & ~0x40)) {
            const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
            if (sc->sc_flags3 & WYN_F3_CAP104) {
                if (qn == 0 && cb && cb->rx_uapsd_trigger)
                    cb->rx_uapsd_trigger(sc->sc_ieee, frame, hs.datalen, hs.keyix, 1, hs.unused[0]);
            } else if (cb && cb->rx_ps_track) {
                cb->rx_ps_track(sc->sc_ieee, frame, hs.datalen, hs.keyix, 1);
            }
        }
        // The length first covers status and frame, so the pull leaves just the frame: with a
        // 48-byte status and 1500 bytes of data, 1548 is set and 1500 remain.
        wbuf_set_pktlen(b, hs.datalen + slen);
        wbuf_ops_pull(b, slen);
        wyn_rx_status rs;
        int r2 = 0;
        wyn_rx_process(sc, bf, &hs, fc0, &rs, &r2);
        if (r2)
            reset = 1;
    }
    // Asked once after the loop, however many frames wanted it.
    if (reset) {
        DbgPrint("Reset rx chain mask. Do internal reset. (%s)\n", __func__);
        ring_ask_reset(sc, r);
    }
}

// Queue 0 is drained completely before queue 1. The flag around both calls keeps
// wyn_rx_fifo_requeue from writing the interrupt mask meanwhile.
int wyn_rx_fifo_tasklet(wyn_softc *sc, int flush)
{
    if (!sc || !sc->sc_rxring)
        return 0;
    sc->sc_flags3 |= WYN_F3_RX_TASKLET;
    wyn_rx_handler(sc, flush, 0);
    wyn_rx_handler(sc, flush, 1);
    sc->sc_flags3 &= ~WYN_F3_RX_TASKLET;
    return 0;
}

// Stops receive, handles what has already arrived and empties both FIFOs. FALSE means that the
// abort or the DMA stop failed; the remaining steps run all the same. For a removed device the
// registers are left alone and the result is TRUE.
BOOLEAN wyn_stoprecv_fifo(wyn_softc *sc, ULONG wait)
{
    if (!sc)
        return TRUE;
    BOOLEAN ok = TRUE;
    wyn_hal *ah = sc->sc_hal;
    if (!(sc->sc_flags2 & WYN_F2_REMOVED)) {
        if (sc->sc_flags3 & WYN_F3_CAP101) {
            if (ah && ah->ops.wh_set_rx_abort)
                ok = ah->ops.wh_set_rx_abort(ah, 1) ? TRUE : FALSE;
        } else if (ah && ah->ops.wh_stop_pcu_receive) {
            ah->ops.wh_stop_pcu_receive(ah);
        }
        hal_set_rx_filter(sc, 0);
        if (ah && ah->ops.wh_stop_dma_receive && !ah->ops.wh_stop_dma_receive(ah, wait))
            ok = FALSE;
        // The stall takes microseconds, so a parameter of 2 busy-waits for 2 ms.
        if (sc->sc_opmode == RING_OPMODE_HOSTAP && sc->sc_rx_dev_param)
            KeStallExecutionProcessor(1000u * sc->sc_rx_dev_param);
        // This must come before the FIFOs are emptied: wyn_rx_removebuffer does not look at the
        // status, so a finished frame still in a FIFO would be lost.
        wyn_rx_intr_sync(sc);
        wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    }
    wyn_rx_removebuffer(sc, 0);
    wyn_rx_removebuffer(sc, 1);
    return ok;
}

int wyn_rx_fifo_cleanup(wyn_softc *sc)
{
    wyn_rx_ring_state *r = ring_of(sc);
    if (!r)
        return 0;
    wyn_rx_removebuffer(sc, 0);
    wyn_rx_removebuffer(sc, 1);
    // Walks the record array rather than the lists, so records still waiting on a ready list are
    // released too.
    ring_free_all(sc, r);
    return 0;
}
