// The CF-End frame: one frame from the upper MAC, kept in a record of its
// own and sent on the CF-End queue after a received aggregate whose
// reserved medium time is still running, so others may use the rest.
#include <cstring>
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_rx_desc.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

// Sends CF-End frames from a single reusable record. wyn_cfend_setup allocates it, wyn_cfend_check
// decides after a received aggregate whether to send, wyn_cfend_send claims the record and fills
// its descriptor, wyn_cfend_queue links it for the chip, and wyn_cfend_complete gives it back. The
// free pointer is the claim: null means the record is in use, so a trigger arriving meanwhile is
// dropped. cf->lock guards that pointer.
constexpr ULONG CFEND_TXPOW_MAX = 60;
constexpr ULONG CFEND_BUF_TYPE = 10;
constexpr ULONG CFEND_BUF_FREED = 1;
// Our stand-in's bus mapping of the CF-End descriptor.
constexpr ULONG CFEND_BUS_ADDR = 0x40800000;

// Reported and on: the chip answers capability 91 with 0 when it has no CF-End.
bool cfend_capable(wyn_softc *sc) { return hal_cap_value(sc, WYN_HAL_CAP_CFEND) == 1; }

void cfend_free_state(wyn_softc *sc)
{
    wyn_cfend_state *cf = sc->sc_cfend;
    if (!cf)
        return;
    if (cf->rec.bf_mpdu) {
        // The frame goes before the state, which holds the only pointer to it used here.
        cf->rec.bf_mpdu->type = CFEND_BUF_FREED;
        wbuf_free(cf->rec.bf_mpdu);
    }
    OS_MEM_FREE(cf);
    sc->sc_cfend = nullptr;
}

} // namespace

int wyn_cfend_setup(wyn_softc *sc)
{
    // A chip without CF-End is no error: it returns 0, and with no state present the other
    // functions do nothing.
    if (!sc || !cfend_capable(sc))
        return 0;
    cfend_free_state(sc);
    auto *cf = static_cast<wyn_cfend_state *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_cfend_state), 16));
    if (!cf)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    // Zeroing also gives an empty queue: null head, tail and link.
    std::memset(cf, 0, sizeof *cf);
    KeInitializeSpinLock(&cf->lock);
    sc->sc_cfend = cf;
    wbuf *frame = sc->sc_ieee_ops && sc->sc_ieee_ops->cfend_alloc ? sc->sc_ieee_ops->cfend_alloc(sc->sc_ieee)
                                                                   : nullptr;
    // A frame that is too short is freed here, since the record does not own it yet and
    // cfend_free_state would miss it.
    if (!frame || frame->pkt_len < WYN_CFEND_LEN) {
        if (frame)
            wbuf_free(frame);
        cfend_free_state(sc);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    frame->type = CFEND_BUF_TYPE;
    wyn_buf *bf = &cf->rec;
    bf->bf_mpdu = frame;
    bf->bf_frmlen = WYN_CFEND_LEN;
    bf->bf_lastbf = bf;
    bf->bf_lastfrm = bf;
    bf->bf_isaggr = 0;
    bf->bf_flags = WYN_CFEND_DESC_FLAGS;
    wbuf_dma_map(sc->sc_osdev, frame);
    bf->bf_buf_addr = frame->dev_addr;
    bf->bf_seg_addr[0] = frame->dev_addr;
    // Word 0 is the link to the next descriptor, 0 for none; wyn_cfend_queue later writes through
    // it.
    bf->bf_desc.hw[0] = 0;
    bf->bf_desc.hw[1] = frame->dev_addr;
    bf->bf_daddr = CFEND_BUS_ADDR;
    // Set last, since a non-null free pointer is what lets wyn_cfend_send use the record.
    cf->free = bf;
    return 0;
}

void wyn_cfend_cleanup(wyn_softc *sc)
{
    if (!sc || !sc->sc_cfend)
        return;
    sc->sc_cfend->free = nullptr;
    cfend_free_state(sc);
}

void wyn_cfend_check(wyn_softc *sc, const wyn_hal_rx_status *rs, int skip, wyn_buf *bf, const UCHAR addr[6])
{
    if (!sc || !sc->sc_cfend || !rs || !bf || skip || !cfend_capable(sc))
        return;
    wyn_hal *ah = sc->sc_hal;
    // Reading clears the chip's count, even when the frame then turns out not to be an aggregate.
    if (!ah || wh_get_and_clear_rx_count(ah) == 0)
        return;
    if (!(rs->isaggr & 0x01))
        return;
    bf->bf_status |= WYN_RXBUF_TO_STATUS;
    // The duration field is read only from a frame that holds it.
    const wbuf *frame = bf->bf_mpdu;
    if (!frame || !frame->data || rs->datalen < 4 || rs->datalen > frame->capacity)
        return;
    const UCHAR *f = frame->data;
    // The duration is little-endian: bytes 0x10, 0x02 give 0x0210 = 528. A zero high byte means
    // under 256, too little to be worth a CF-End.
    const ULONG dur = ULONG(f[2]) | ULONG(f[3]) << 8;
    if (f[3] == 0)
        return;
    // Without the chip's time the frame's age is unknown: no CF-End.
    ULONG tsf = 0;
    if (!wyn_tsf32_read(sc, &tsf))
        return;
    // The unsigned subtraction survives a wrap of the 32-bit clock: 100 minus 0xFFFFFFF0 is 116. A
    // stamp ahead of the clock comes out negative and sends nothing.
    const LONG since = static_cast<LONG>(tsf - static_cast<ULONG>(rs->tstamp));
    // With a duration of 528 the frame may be up to 1027 old.
    if (since >= 0 && static_cast<ULONG>(since) < dur + 500) {
        sc->sc_cfend->triggers++;
        wyn_cfend_send(sc, addr);
    }
}

void wyn_cfend_send(wyn_softc *sc, const UCHAR addr[6])
{
    wyn_cfend_state *cf = sc ? sc->sc_cfend : nullptr;
    if (!cf)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&cf->lock, &irql);
    wyn_buf *bf = cf->free;
    if (!bf || (bf->bf_flags & WYN_BF_CFEND_SENT)) {
        KeReleaseSpinLock(&cf->lock, irql);
        return;
    }
    // Claimed under the lock, so two callers cannot fill the same descriptor; the rest can then
    // run unlocked.
    cf->free = nullptr;
    KeReleaseSpinLock(&cf->lock, irql);

    wbuf *frame = bf->bf_mpdu;
    frame->node = nullptr;
    // Bytes 10 to 15 are the second address field of the frame header.
    std::memcpy(frame->data + 10, addr, 6);
    // The segment is rounded up to whole words, so 18 would become 20, while the descriptor's
    // frame length comes from the unrounded value.
    bf->bf_seg_len[0] = (bf->bf_frmlen + 3) & ~3u;
    wyn_hal *ah = sc->sc_hal;
    const ULONG pow = sc->sc_curtxpow > CFEND_TXPOW_MAX ? CFEND_TXPOW_MAX : sc->sc_curtxpow;
    if (ah && ah->ops.wh_set_11n_tx_desc)
        ah->ops.wh_set_11n_tx_desc(ah, &bf->bf_desc, bf->bf_frmlen + 4, 0, pow, 0xFF, 0, WYN_CFEND_DESC_FLAGS);
    if (ah && ah->ops.wh_setup_tx_desc)
        ah->ops.wh_setup_tx_desc(ah, &bf->bf_desc, bf->bf_seg_addr, bf->bf_seg_len, 0, 0, 0, 1, 1, &bf->bf_desc);
    if (ah && ah->ops.wh_set_11n_rate_scenario) {
        wyn_hal_11n_series series[4];
        std::memset(series, 0, sizeof series);
        const wyn_hal_rate_table *rt = sc->sc_currates;
        series[0].tries = 1;
        series[0].rate = rt && sc->sc_minrateix < rt->rate_count ? rt->info[sc->sc_minrateix].rate_code : 0;
        series[0].chainmask = sc->sc_tx_chainmask;
        ah->ops.wh_set_11n_rate_scenario(ah, &bf->bf_desc, &bf->bf_desc, 0, 0, 0, series, 4, 0, 0);
    }
    bf->bf_flags |= WYN_BF_CFEND_SENT;
    cf->sent++;
    bf->bf_next = nullptr;
    // A refused frame is completed on the spot; otherwise free would stay null and no further
    // CF-End could go out.
    if (wyn_cfend_queue(sc, sc->sc_cfendq, bf) != 0) {
        wyn_buf *list = bf;
        wyn_cfend_complete(sc, bf, &list);
    }
}

// Returns 0 once the frame is queued, or for an empty list, and -1 when it was not taken and still
// belongs to the caller.
int wyn_cfend_queue(wyn_softc *sc, wyn_txq *txq, wyn_buf *list)
{
    wyn_cfend_state *cf = sc ? sc->sc_cfend : nullptr;
    if (!txq || !cf)
        return -1;
    if (!list)
        return 0;
    if (cf->no_cfend)
        return -1;
    wyn_hal *ah = sc->sc_hal;
    KIRQL irql;
    KeAcquireSpinLock(&txq->axq_lock, &irql);
    if (cf->qtail)
        cf->qtail->bf_next = list;
    else
        cf->qhead = list;
    cf->qtail = list;
    txq->axq_depth++;
    cf->qdepth++;
    cf->queued++;
    // qlink is the link word of the last queued descriptor. When null, the chip is given the
    // address directly; otherwise the old tail is linked to the new frame before qlink moves on.
    const bool first = cf->qlink == nullptr;
    if (!first)
        *cf->qlink = list->bf_daddr;
    cf->qlink = &list->bf_desc.hw[0];
    KeReleaseSpinLock(&txq->axq_lock, irql);
    // Register access may wait on this bus: after the queue's lock.
    const ULONG q = static_cast<ULONG>(txq->axq_qnum);
    if (first && ah && ah->ops.wh_set_txdp)
        ah->ops.wh_set_txdp(ah, q, list->bf_daddr);
    if (ah && ah->ops.wh_start_tx_dma)
        ah->ops.wh_start_tx_dma(ah, q);
    return 0;
}

void wyn_cfend_complete(wyn_softc *sc, wyn_buf *bf, wyn_buf **list)
{
    wyn_cfend_state *cf = sc ? sc->sc_cfend : nullptr;
    if (!cf || !bf)
        return;
    bf->bf_flags &= ~WYN_BF_CFEND_SENT;
    // Off the list it is on: the queue's, or the one the caller passed.
    if (cf->qhead == bf) {
        cf->qhead = bf->bf_next;
        // Removing the last frame must also clear qlink, or the next frame would be linked to a
        // descriptor no longer queued instead of being given to the chip.
        if (cf->qtail == bf) {
            cf->qtail = nullptr;
            cf->qlink = nullptr;
        }
        if (cf->qdepth)
            cf->qdepth--;
        if (sc->sc_cfendq && sc->sc_cfendq->axq_depth)
            sc->sc_cfendq->axq_depth--;
    }
    // Serves the refused frame, which is on the caller's list and not the queue, so the depth
    // counts stay untouched.
    if (list && *list == bf)
        *list = bf->bf_next;
    bf->bf_next = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&cf->lock, &irql);
    // Comes last: from here another wyn_cfend_send may claim the record, so bf must not be touched
    // afterwards.
    cf->free = bf;
    KeReleaseSpinLock(&cf->lock, irql);
}
