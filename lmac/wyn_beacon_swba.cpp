// Beacons on the software beacon alert: the chip's beacon queue is loaded
// with the beacon of the slot whose turn comes (or of every slot in one
// burst), missed beacons are counted and judged by the stuck policy, and
// the vap's multicast frames follow its beacon on the CAB queue.
#include <cstring>
#include "lmac/dev/wyn_pktlog.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

// Handles a software beacon alert: wyn_beacon_tasklet first checks that the last beacon has left
// the chip's queue, counts a miss if it has not, and otherwise builds and loads what is due.
// wyn_beacon_generate refreshes one vap's frame, fills its descriptor and moves waiting group
// frames to the CAB queue when the TIM announces them. The tasklet hands the chip one descriptor,
// or the first of a linked chain. av_beacon_busy marks a vap's beacon buffer as in use meanwhile.
// wyn_beacon_send_now skips the alert logic and queues the frame the vap already has.
constexpr ULONG OP_IBSS = 0;
constexpr ULONG MISSES_PER_VAP = 9;
constexpr ULONG DESC_FLAG_INTREQ = 0x2, DESC_FLAG_TXNOTIFY = 0x10, DESC_FLAG_SELF_LINK = 0x20;
constexpr ULONG FRAME_TYPE_BEACON = 3;
constexpr ULONG NO_KEY = 0xffffffffu;

bool swba_staggered(const wyn_softc *sc) { return (sc->sc_flags & WYN_SC_STAGGER_BEACONS) != 0; }
bool swba_status_ring(const wyn_softc *sc) { return (sc->sc_flags3 & WYN_F3_RX_FIFO) != 0; }

// With no hardware layer, counter or beacon queue the answer is 0, which the tasklet takes as a
// drained queue, so no miss is counted.
ULONG swba_pending(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (!h || !h->ops.wh_num_tx_pending || sc->sc_bhalq < 0)
        return 0;
    return h->ops.wh_num_tx_pending(h, static_cast<ULONG>(sc->sc_bhalq));
}

void swba_trace_busy(const char *fn, const wyn_busy_times &b)
{
    if (b.valid)
        DbgPrint("%s: busy times: rx_clear=%d, rx_frame=%d, tx_frame=%d\n", fn, static_cast<int>(b.rx_clear),
                 static_cast<int>(b.rx_frame), static_cast<int>(b.tx_frame));
    else
        DbgPrint("%s: unable to obtain busy times\n", fn);
}

// The previous beacon is still queued at this alert.
void swba_missed(wyn_softc *sc)
{
    const wyn_busy_times b = wyn_beacon_busy_times(sc);
    sc->sc_bmisscount++;
    // The limit grows with the vaps: with 2 it is 18, so misses 1 to 17 take the early branch and
    // the 18th reaches the verdict below.
    const ULONG limit = MISSES_PER_VAP * sc->sc_nvaps;
    if (sc->sc_bmisscount < limit) {
        // A busy medium while we transmit nothing explains the miss; such misses are tallied until
        // the tasklet finds the queue empty again.
        if (b.valid && b.tx_frame == 0 && b.rx_clear >= 99) {
            if (sc->sc_cfg34)
                wyn_beacon_busy_mitigation(sc, 1);
            sc->sc_bbusy_count++;
        }
        if (wyn_bstuck_by_policy(sc)) {
            InterlockedExchange(&sc->sc_bstuck_pending, 1);
            return;
        }
        if (sc->sc_bstuck_noreset) {
            DbgPrint("%s: missed %u consecutive beacons\n", "wyn_beacon_tasklet",
                     static_cast<unsigned>(sc->sc_bmisscount));
            swba_trace_busy("wyn_beacon_tasklet", b);
        }
        return;
    }
    if (sc->sc_bstuck_noreset) {
        // Testing for equality gives one message and one dump per stuck spell, since the count
        // keeps rising past the limit.
        if (sc->sc_bmisscount == limit) {
            DbgPrint("%s: beacon is officially stuck\n", "wyn_beacon_tasklet");
            wyn_hal *h = sc->sc_hal;
            if (h && h->ops.wh_dump_debug_state)
                h->ops.wh_dump_debug_state(h);
        }
        return;
    }
    // Resets are allowed here, so the medium is recorded as the cause when it was busy; a high
    // rx_frame tells traffic from interference.
    if (b.valid && b.rx_clear >= 99) {
        sc->sc_bstuck_cfg |= WYN_BSTUCK_BY_MEDIUM;
        DbgPrint(b.rx_frame >= 99 ? "Busy environment detected\n" : "Interference detected\n");
        DbgPrint("rx_clear=%d, rx_frame=%d, tx_frame=%d\n", static_cast<int>(b.rx_clear),
                 static_cast<int>(b.rx_frame), static_cast<int>(b.tx_frame));
        sc->sc_bbusy_count = 0;
    }
}

// Asks the hardware layer where the descriptor's link word lies and writes it directly; a next of
// 0 ends the chain.
void swba_link(wyn_softc *sc, wyn_buf *bf, ULONG next)
{
    wyn_hal *h = sc->sc_hal;
    ULONG *link = nullptr;
    if (h && h->ops.wh_get_desc_link)
        h->ops.wh_get_desc_link(h, &bf->bf_desc, &link);
    if (link)
        *link = next;
}

// A beacon handed to the chip goes to the packet log: its descriptor's
// link, buffer and control words with the frame, then its status words.
constexpr ULONG SWBA_DESC_STATUS = 14; // the descriptor's first status word
void swba_pktlog(wyn_softc *sc, const wyn_buf *bf)
{
    if (!g_pktlog_ops || !sc->sc_pktlog || !bf->bf_mpdu)
        return;
    const pktlog_tx_rec tx{bf->bf_desc.hw, SWBA_DESC_STATUS, wbuf_header(bf->bf_mpdu), wbuf_get_pktlen(bf->bf_mpdu),
                           bf};
    g_pktlog_ops->txctl(sc, &tx, 0);
    // The status record is the tail of the same descriptor, from word 14 to its end.
    const pktlog_txstatus_rec st{bf->bf_desc.hw + SWBA_DESC_STATUS, WH_DESC_WORDS - SWBA_DESC_STATUS};
    g_pktlog_ops->txstatus(sc, &st, 0);
}

// Frames of the CAB queue that would follow another vap's beacon go,
// without retry: only this vap's group frames follow its beacon.
void swba_drain_cabq(wyn_softc *sc)
{
    wyn_txq *cabq = sc->sc_cabq;
    wyn_hal *h = sc->sc_hal;
    // DMA stops before the list is drained, or the chip could still be reading descriptors whose
    // buffers are being given back.
    if (h && h->ops.wh_stop_tx_dma && cabq->axq_qnum >= 0 && !cabq->axq_host_only)
        h->ops.wh_stop_tx_dma(h, static_cast<ULONG>(cabq->axq_qnum), 0);
    wyn_tx_draintxq(sc, cabq, 0);
}

// The vap's group frames move behind its beacon on the CAB queue. The
// chip is told after both locks are released: each call is a firmware
// round trip, which no spin lock may wait for.
void swba_move_mcast(wyn_softc *sc, wyn_dev_vap *av)
{
    wyn_txq *cabq = sc->sc_cabq;
    if (!cabq)
        return;
    wyn_txq *mq = &av->av_mcast_txq;
    ULONG give = 0; // first descriptor for the chip, 0: none
    bool start = false;
    KIRQL vap_irql, cab_irql;
    // Lock order: the vap's multicast queue, then the CAB queue. cab_irql holds the level already
    // raised by the first lock, so releasing in reverse order is what restores the caller's level.
    KeAcquireSpinLock(&av->av_mcastq.lock, &vap_irql);
    KeAcquireSpinLock(&cabq->axq_lock, &cab_irql);
    // A null last_next marks a list not yet initialised, whose first pointer must not be used; the
    // reset further down sets it up.
    wyn_buf *first = mq->axq_q.last_next ? mq->axq_q.first : nullptr;
    bool moved = false;
    if (first && swba_status_ring(sc)) {
        // Here a whole splice takes one FIFO entry, so axq_depth counts entries, not frames. With
        // the FIFO full nothing moves and the frames wait on the vap's queue for a later beacon.
        if (cabq->axq_depth < WYN_TXFIFO_DEPTH) {
            wyn_buf_list *entry = &cabq->axq_fifo[cabq->axq_headindex % WYN_TXFIFO_DEPTH];
            if (!entry->last_next)
                wyn_buf_list_init(entry);
            wyn_buf_list_splice(entry, &mq->axq_q);
            cabq->axq_headindex = static_cast<UCHAR>((cabq->axq_headindex + 1) % WYN_TXFIFO_DEPTH);
            cabq->axq_depth++;
            cabq->axq_totalqueued++;
            give = first->bf_daddr;
            moved = true;
        }
    } else if (first) {
        // With no link to append to, the chip must be given the address itself; otherwise the
        // tail's link word is pointed at the new frames and give stays 0.
        if (!cabq->axq_link)
            give = first->bf_daddr;
        else
            *cabq->axq_link = first->bf_daddr;
        if (!cabq->axq_q.last_next)
            wyn_buf_list_init(&cabq->axq_q);
        wyn_buf_list_splice(&cabq->axq_q, &mq->axq_q);
        cabq->axq_depth += mq->axq_depth;
        cabq->axq_totalqueued += mq->axq_depth;
        cabq->axq_lastbf = mq->axq_lastbf;
        cabq->axq_link = mq->axq_link;
        moved = true;
    }
    // The source is emptied only if its frames changed hands or it had none; after a full FIFO it
    // must keep them.
    if (moved || !first) {
        wyn_buf_list_init(&mq->axq_q);
        mq->axq_depth = 0;
        mq->axq_link = nullptr;
        mq->axq_lastbf = nullptr;
        av->av_mcastq.depth = 0;
        av->av_mcastq.head = nullptr;
    }
    // True even when nothing was moved, as long as the CAB queue still holds frames.
    start = swba_status_ring(sc) ? cabq->axq_depth != 0 : !wyn_buf_list_empty(&cabq->axq_q);
    KeReleaseSpinLock(&cabq->axq_lock, cab_irql);
    KeReleaseSpinLock(&av->av_mcastq.lock, vap_irql);
    wyn_hal *h = sc->sc_hal;
    if (!h || cabq->axq_qnum < 0 || cabq->axq_host_only)
        return;
    const ULONG q = static_cast<ULONG>(cabq->axq_qnum);
    if (give && h->ops.wh_set_txdp)
        h->ops.wh_set_txdp(h, q, give);
    if (start && h->ops.wh_start_tx_dma)
        h->ops.wh_start_tx_dma(h, q);
}

} // namespace

// Reads bit 0 of the TIM's bitmap control (byte 4), which announces buffered group frames. The
// element must lie inside the frame and have at least 3 body bytes: a length of 4 needs 6 bytes in
// all. A malformed or absent TIM counts as no announcement, so no group frames are moved.
bool wyn_beacon_tim_mcast(const wyn_buf *bf)
{
    if (!bf->bf_mpdu || !bf->bf_tim)
        return false;
    const UCHAR *start = wbuf_header(bf->bf_mpdu);
    const UCHAR *tim = static_cast<const UCHAR *>(bf->bf_tim);
    const ULONG len = wbuf_get_pktlen(bf->bf_mpdu);
    if (tim < start || tim + 5 > start + len || tim[1] < 3 || tim + 2 + tim[1] > start + len)
        return false;
    return (tim[4] & 1) != 0;
}

// Fills the descriptor for the frame now in bf, whose bf_buf_addr must already be mapped. The link
// word is rewritten too, so chaining has to come afterwards.
void wyn_beacon_setup_desc(wyn_softc *sc, wyn_dev_vap *av, wyn_buf *bf)
{
    wyn_hal *h = sc->sc_hal;
    if (!h || !bf->bf_mpdu)
        return;
    wyn_hal_desc *ds = &bf->bf_desc;
    ULONG flags = DESC_FLAG_INTREQ;
    // Exchanging 0 for 0 changes nothing; this is an atomic read.
    if (InterlockedCompareExchange(&sc->sc_tx_bcn_notify_on, 0, 0) == 1)
        flags |= DESC_FLAG_TXNOTIFY;
    ULONG link = 0;
    if (sc->sc_opmode == OP_IBSS && (sc->sc_flags & WYN_F_IBSS_HOST_BEACON)) {
        // The chip repeats an ad hoc beacon the host queued once.
        flags |= DESC_FLAG_SELF_LINK;
        link = bf->bf_daddr;
    }
    if (h->ops.wh_set_desc_link)
        h->ops.wh_set_desc_link(h, ds, link);

    ULONG rix = av->av_beacon_rate_set ? av->av_beacon_rateix : sc->sc_minrateix;
    ULONG rate = 0;
    // Without a rate table, or with an index beyond it, the rate code stays 0.
    if (const wyn_hal_rate_table *rt = sc->sc_currates; rt && rix < WH_MAX_RATES) {
        rate = rt->info[rix].rate_code;
        if (av->av_beacon_shpre)
            rate |= rt->info[rix].short_preamble;
    }
    // Rounds up to whole 32-bit words: 121 bytes become 124, so the descriptor gets a frame length
    // of 128 and a segment length of 124.
    const ULONG len = (wbuf_get_pktlen(bf->bf_mpdu) + 3) & ~3u;
    const bool is2g = (sc->sc_curchan.flags & WH_CHAN_2GHZ) != 0;
    const ULONG power = is2g ? sc->sc_config.txpowlimit2G : sc->sc_config.txpowlimit5G;
    if (h->ops.wh_set_11n_tx_desc)
        h->ops.wh_set_11n_tx_desc(h, ds, len + 4, FRAME_TYPE_BEACON, power, NO_KEY, 0, flags);
    const ULONG seg_len = len;
    if (h->ops.wh_setup_tx_desc)
        h->ops.wh_setup_tx_desc(h, ds, &bf->bf_buf_addr, &seg_len, 0, static_cast<ULONG>(sc->sc_bhalq), 0, 1, 1,
                                ds);
    wyn_hal_11n_series series[4];
    std::memset(series, 0, sizeof series);
    // Nobody acknowledges a broadcast beacon, so a single try is enough; the other three series
    // stay zero.
    series[0].tries = 1;
    series[0].rate = rate;
    series[0].chainmask = sc->sc_tx_chainmask;
    series[0].rate_index = rix;
    series[0].power_limit = static_cast<LONG>(power);
    if (h->ops.wh_set_11n_rate_scenario)
        h->ops.wh_set_11n_rate_scenario(h, ds, ds, 0, 0, 0, series, 4, 0, 0);
}

// Returns the vap's buffer ready to queue, or null if the vap is absent, stopping or left without
// a frame. beacon_update edits the frame in place; failing that callback, beacon_alloc supplies a
// new frame each time.
wyn_buf *wyn_beacon_generate(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av)
        return nullptr;
    // Raised before the stopping flag is read: in the other order, a stop could see a count of 0
    // while this call goes on to use the buffer. Every exit below must lower it again.
    InterlockedIncrement(&av->av_beacon_busy);
    wyn_buf *bf = av->av_bcbuf;
    if (!bf || InterlockedCompareExchange(&av->av_beacon_stopping, 0, 0)) {
        InterlockedDecrement(&av->av_beacon_busy);
        return nullptr;
    }
    const ULONG mcast = av->av_mcastq.depth;
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    if (cb && cb->beacon_update) {
        // A negative result means no beacon this time, 1 a rebuilt frame that needs mapping again;
        // other values keep the present mapping.
        const int r = cb->beacon_update(sc->sc_ieee, ifId, &bf->bf_tim, bf->bf_mpdu, static_cast<int>(mcast));
        if (r < 0) {
            InterlockedDecrement(&av->av_beacon_busy);
            return nullptr;
        }
        if (r == 1 && bf->bf_mpdu) {
            // Rebuilt: its bytes may have moved.
            wbuf_dma_unmap(sc->sc_osdev, bf->bf_mpdu);
            wbuf_dma_map_beacon(sc->sc_osdev, bf->bf_mpdu);
            bf->bf_buf_addr = bf->bf_mpdu->dev_addr;
        }
    } else if (cb && cb->beacon_alloc) {
        // The buffer lets go of the old frame before completing it, so if beacon_alloc yields
        // nothing no stale pointer remains and the check below returns null.
        if (wbuf *old = bf->bf_mpdu) {
            bf->bf_mpdu = nullptr;
            bf->bf_buf_addr = 0;
            wbuf_dma_unmap(sc->sc_osdev, old);
            const wyn_tx_status ts{};
            if (cb->tx_complete)
                cb->tx_complete(old, &ts);
            else
                wbuf_free(old);
        }
        wyn_tx_control ctl{};
        if (wbuf *frame = cb->beacon_alloc(sc->sc_ieee, ifId, &bf->bf_tim, &ctl)) {
            wbuf_dma_map_beacon(sc->sc_osdev, frame);
            bf->bf_mpdu = frame;
            bf->bf_buf_addr = frame->dev_addr;
        }
    }
    if (!bf->bf_mpdu) {
        InterlockedDecrement(&av->av_beacon_busy);
        return nullptr;
    }
    const bool tim_mcast = wyn_beacon_tim_mcast(bf);
    // Only for staggered vaps: in a burst the queue may hold frames an earlier vap moved during
    // this same alert. It must precede swba_move_mcast, or this vap's own frames would be dropped.
    if (mcast && tim_mcast && sc->sc_cabq && sc->sc_cabq->axq_depth && sc->sc_nvaps > 1 && swba_staggered(sc))
        swba_drain_cabq(sc);
    wyn_beacon_setup_desc(sc, av, bf);
    if (tim_mcast)
        swba_move_mcast(sc, av);
    InterlockedDecrement(&av->av_beacon_busy);
    return bf;
}

void wyn_beacon_tasklet(wyn_softc *sc)
{
    if (!sc)
        return;
    wyn_hal *h = sc->sc_hal;
    if (swba_pending(sc) != 0) {
        swba_missed(sc);
        return;
    }
    if (sc->sc_cfg34)
        wyn_beacon_busy_mitigation(sc, 0);
    sc->sc_bbusy_count = 0;
    InterlockedExchange(&sc->sc_bstuck_pending, 0);
    if (sc->sc_bmisscount) {
        if (sc->sc_bstuck_noreset)
            DbgPrint("%s: resume beacon xmit after %u misses\n", __func__, static_cast<unsigned>(sc->sc_bmisscount));
        sc->sc_bmisscount = 0;
    }

    wyn_buf *sent[WYN_BEACON_BUFS];
    ULONG nsent = 0;
    // No staggered phase can equal this, since those stay below span. A burst keeps it, so every
    // burst alert has the same phase.
    ULONG phase = WYN_BEACON_BUFS;
    if (swba_staggered(sc)) {
        const ULONG span = sc->sc_bslot_span <= WYN_BEACON_BUFS ? sc->sc_bslot_span : WYN_BEACON_BUFS;
        wyn_beacon_cfg cfg;
        wyn_beacon_get_config(sc, WYN_BSLOT_FREE, &cfg);
        const ULONG interval = cfg.beacon_interval;
        if (span == 0 || interval == 0)
            return;
        const ULONGLONG tsf = h && h->ops.wh_get_tsf64 ? h->ops.wh_get_tsf64(h) : 0;
        // Without the chip's time the slot is unknown: no beacon this alert
        // rather than one in another vap's slot.
        if (tsf == WH_TSF64_READ_FAILED)
            return;
        const ULONG tsf_tu = static_cast<ULONG>(tsf >> 10);
        // Scales the position within the interval to a slot. With interval 100, span 4 and time
        // 1030 TU, 30 * 4 / 100 gives phase 1. The 64-bit product cannot overflow.
        phase = static_cast<ULONG>(static_cast<ULONGLONG>(tsf_tu % interval) * span / interval);
        // The beacon loaded is for the next slot: phase 1 picks slot 2, and phase 3 of 4 wraps to
        // slot 0.
        const ULONG id = sc->sc_bslot[(phase + 1) % span];
        if (id != WYN_BSLOT_FREE)
            if (wyn_buf *bf = wyn_beacon_generate(sc, id))
                sent[nsent++] = bf;
    } else {
        for (ULONG slot = 0; slot < WYN_BEACON_BUFS; ++slot) {
            const ULONG id = sc->sc_bslot[slot];
            if (id == WYN_BSLOT_FREE)
                continue;
            wyn_buf *bf = wyn_beacon_generate(sc, id);
            if (!bf)
                continue;
            if (nsent > 0)
                swba_link(sc, sent[nsent - 1], bf->bf_daddr);
            sent[nsent++] = bf;
        }
        if (nsent > 0)
            swba_link(sc, sent[nsent - 1], 0);
    }

    // A slot time change takes two steps: this alert notes its phase, and a later alert with the
    // same phase applies it, so with staggering the other slots get their turn in between.
    if (sc->sc_slottime_pending == 1) {
        sc->sc_slottime_pending = 2;
        sc->sc_updateslot_phase = static_cast<UCHAR>(phase);
    } else if (sc->sc_slottime_pending == 2 && phase == sc->sc_updateslot_phase) {
        wyn_setslottime(sc);
    }
    // Once per round of slots when staggered, at each burst otherwise.
    if ((!swba_staggered(sc) || phase == 0) && !(sc->sc_flags & WYN_F_CAP5_ON))
        wyn_beacon_antenna(sc);

    if (nsent == 0 || !h || sc->sc_bhalq < 0)
        return;
    const ULONG q = static_cast<ULONG>(sc->sc_bhalq);
    if (!swba_status_ring(sc) && h->ops.wh_stop_tx_dma)
        h->ops.wh_stop_tx_dma(h, q, 0);
    for (ULONG i = 0; i < nsent; ++i)
        swba_pktlog(sc, sent[i]);
    // One address is enough: the chip reaches the rest of a burst through the link words.
    if (h->ops.wh_set_txdp)
        h->ops.wh_set_txdp(h, q, sent[0]->bf_daddr);
    if (h->ops.wh_start_tx_dma)
        h->ops.wh_start_tx_dma(h, q);
    __atomic_fetch_add(&sc->sc_beacons_sent, nsent, __ATOMIC_RELAXED);
}

// Sends the frame as it stands, with no update, slot choice or group frames. The busy count goes
// up before the stopping flag is read, as in wyn_beacon_generate.
void wyn_beacon_send_now(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!av || !h || sc->sc_bhalq < 0)
        return;
    InterlockedIncrement(&av->av_beacon_busy);
    wyn_buf *bf = av->av_beacon_stopping ? nullptr : av->av_bcbuf;
    if (bf && bf->bf_mpdu) {
        wyn_beacon_setup_desc(sc, av, bf);
        const ULONG q = static_cast<ULONG>(sc->sc_bhalq);
        if (h->ops.wh_set_txdp)
            h->ops.wh_set_txdp(h, q, bf->bf_daddr);
        if (h->ops.wh_start_tx_dma)
            h->ops.wh_start_tx_dma(h, q);
    }
    InterlockedDecrement(&av->av_beacon_busy);
}
