// Descriptor-chain receive: buffers handed to the chip as a linked chain of
// receive descriptors, the tasklet that walks the chain in link order (the
// chip's current descriptor is held back), per-frame delivery with the
// lower receive status, receive stop and flush, and clean-up.
#include "lmac/wyn_rx_desc.h"
#include <cstring>
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

constexpr ULONG RXD_OPMODE_HOSTAP = 6, RXD_OPMODE_MONITOR = 8;
// Our stand-in's bus mapping of the receive descriptor block.
constexpr ULONG RXD_BUS_BASE = 0x40000000;
constexpr ULONG RXD_BUS_STRIDE = 0x80;
// The 0x1000 stride is larger than WYN_RX_BUFSIZE (0xF0C), so neighbouring buffers cannot overlap
// on the bus. Buffer 3, for example, gets 0x48003000. Setup uses these addresses only when mapping
// a buffer left its dev_addr at zero.
constexpr ULONG RXD_BUF_BUS_BASE = 0x48000000, RXD_BUF_BUS_STRIDE = 0x1000;
// Chain-mask adaptation flags of sc_flags2.
constexpr ULONG RXD_CM_ADAPT = 0x3;
constexpr ULONG RXD_CHAN_5GHZ = 0x100;

wyn_hal *rxd_hal(wyn_softc *sc) { return sc->sc_hal; }

// Takes no lock itself; the requeue and the tasklet call it with rx->lock held. bf must not be on
// the list already, because clearing bf_next would cut off the records behind it.
void rxd_list_append(wyn_rxd_state *rx, wyn_buf *bf)
{
    bf->bf_next = nullptr;
    if (rx->tail)
        rx->tail->bf_next = bf;
    else
        rx->head = bf;
    rx->tail = bf;
}

// Takes bf off the list; prev is the record before it (or null at the head).
void rxd_list_remove(wyn_rxd_state *rx, wyn_buf *prev, wyn_buf *bf)
{
    if (prev)
        prev->bf_next = bf->bf_next;
    else
        rx->head = bf->bf_next;
    if (rx->tail == bf)
        rx->tail = prev;
    bf->bf_next = nullptr;
}

wyn_buf *rxd_prev_of(wyn_rxd_state *rx, wyn_buf *bf)
{
    wyn_buf *p = nullptr;
    for (wyn_buf *b = rx->head; b && b != bf; b = b->bf_next)
        p = b;
    return p;
}

// The frame's context holds its record index plus one, so zero means no index. The hint is trusted
// only if that record still points back at this frame; otherwise a linear search decides, and null
// means the frame belongs to no record.
wyn_buf *rxd_record_of(wyn_rxd_state *rx, const wbuf *frame)
{
    if (!rx || !frame)
        return nullptr;
    if (frame->context && frame->context <= static_cast<ULONG>(rx->nbufs) &&
        rx->bufs[frame->context - 1].bf_mpdu == frame)
        return &rx->bufs[frame->context - 1];
    // A buffer whose fields were reset on its way back: found by its record.
    for (int i = 0; i < rx->nbufs; ++i)
        if (rx->bufs[i].bf_mpdu == frame)
            return &rx->bufs[i];
    return nullptr;
}

// A return of 15 means the descriptor is not finished yet. A missing hal or decode routine gives
// the same value, so the tasklet simply stops its walk in that case.
int rxd_proc(wyn_softc *sc, wyn_buf *bf, wyn_hal_rx_status *rs)
{
    wyn_hal *ah = rxd_hal(sc);
    if (!ah || !ah->ops.wh_proc_rx_desc)
        return 15;
    // The decoded status stays with the descriptor too (the monitor
    // records read it there).
    const int st = ah->ops.wh_proc_rx_desc(ah, &bf->bf_desc, bf->bf_daddr, 0, 0, 0, &bf->bf_desc.rs);
    *rs = bf->bf_desc.rs;
    return st;
}

// The sender of a frame as the CF-End and power-save bookkeeping want it.
void rxd_remember_peer(wyn_softc *sc, wyn_rxd_state *rx, const UCHAR *f, ULONG len)
{
    // The address at offset 10 ends at byte 16, so a shorter frame leaves last_peer as it was. The
    // four-address case below asks for 24 bytes before it hands the header on.
    if (len < 16)
        return;
    const UCHAR ds = f[1] & 3;
    if (ds == 3) {
        if (sc->sc_ieee_ops && sc->sc_ieee_ops->wds_peer_addr && len >= 24)
            sc->sc_ieee_ops->wds_peer_addr(sc->sc_ieee, f, rx->last_peer);
    } else if (ds == 2) {
        std::memcpy(rx->last_peer, f + 10, 6);
    } else {
        std::memcpy(rx->last_peer, f + 4, 6);
    }
}

// Error accounting of one frame; false when it is dropped.
bool rxd_errors(wyn_softc *sc, wyn_hal_rx_status *hs, UCHAR fc0, ULONG *lflags, bool ring)
{
    const bool monitor = sc->sc_opmode == RXD_OPMODE_MONITOR;
    const bool mon_opt = (sc->sc_dev_flag & 1) != 0;
    // A mode outside the table is counted under entry 0, which keeps the index inside
    // sc_phy_stats.
    ULONG cur = sc->sc_curmode < WYN_NUM_MODES ? sc->sc_curmode : 0;
    wyn_rx_phystats *st = &sc->sc_phy_stats[cur];
    if (!hs->status)
        return true;
    st->ast_rx_err++;
    if (hs->status & WH_RXERR_CRC) {
        st->ast_rx_crcerr++;
        *lflags |= WYN_RX_F_CRCERR;
    }
    if (hs->status & WH_RXERR_PHY) {
        st->ast_rx_phyerr++;
        // The mask keeps the index within the 32 counters, so code 0x25 is counted in slot 5.
        st->ast_rx_phy[hs->phyerr & 0x1F]++;
        if (!monitor || mon_opt)
            return false;
    }
    if (hs->status & WH_RXERR_DECRYPT) {
        st->ast_rx_decrypterr++;
        *lflags |= WYN_RX_F_DECRYPTERR;
    } else if (hs->status & WH_RXERR_MIC) {
        // Frame type bits 0x04 mark a control frame. Its MIC bit is erased from the status rather
        // than reported, so the monitor and drop masks below no longer see it either.
        if ((fc0 & 0x0C) == 0x04)
            hs->status &= static_cast<UCHAR>(~WH_RXERR_MIC);
        else
            *lflags |= WYN_RX_F_MICERR;
    }
    if (monitor) {
        // Monitor mode drops a frame if any bit outside the mask is set. 0x5B lets bits 0x01,
        // 0x02, 0x08, 0x10 and 0x40 through, and 0x59 takes 0x02 away. Status 0x09 passes both,
        // while 0x04 passes neither.
        const UCHAR allowed = (ring || mon_opt) ? 0x59 : 0x5B;
        return (hs->status & ~allowed) == 0;
    }
    // 0xA7 covers bits 0x01, 0x02, 0x04, 0x20 and 0x80. Status 0x48 therefore survives and gets
    // the PASS40 flag, while 0x41 is dropped because of its lowest bit.
    if (hs->status & 0xA7)
        return false;
    if (hs->status & 0x40)
        *lflags |= WYN_RX_F_PASS40;
    return true;
}

// The register half of hand-overs: the chain's start when there was none,
// and receive enabled.
void rxd_kick(wyn_softc *sc, wyn_rxd_state *rx)
{
    wyn_hal *ah = rxd_hal(sc);
    // Exchanging with zero takes each pending request exactly once, even if two callers arrive
    // together. The start address goes to the chip before receive is enabled, so that it does not
    // start on an old chain. Address zero means nothing is pending.
    const ULONG dp = static_cast<ULONG>(InterlockedExchange(&rx->pending_rxdp, 0));
    if (dp && ah && ah->ops.wh_set_rxdp)
        ah->ops.wh_set_rxdp(ah, dp);
    if (InterlockedExchange(&rx->pending_enable, 0) && ah && ah->ops.wh_enable_receive)
        ah->ops.wh_enable_receive(ah);
}

void rxd_ask_reset(wyn_softc *sc)
{
    sc->sc_reset_requested = 1;
    wyn_schedule_reset(sc);
    sc->sc_reset_requested = 0;
}

} // namespace

// Builds the state, then one buffer and descriptor per record, replacing any earlier set. Returns
// 0, or STATUS_INSUFFICIENT_RESOURCES after undoing whatever was allocated.
int wyn_rx_desc_setup(wyn_softc *sc, int n)
{
    if (!sc || n <= 0)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    if (sc->sc_rxd)
        wyn_rx_cleanup(sc);
    auto *rx = static_cast<wyn_rxd_state *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_rxd_state), 16));
    if (!rx)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    std::memset(rx, 0, sizeof *rx);
    rx->bufs = static_cast<wyn_buf *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_buf) * n, 16));
    if (!rx->bufs) {
        OS_MEM_FREE(rx);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    std::memset(rx->bufs, 0, sizeof(wyn_buf) * n);
    KeInitializeSpinLock(&rx->lock);
    KeInitializeSpinLock(&rx->link_lock);
    rx->bufsize = WYN_RX_BUFSIZE;
    sc->sc_rxd = rx;
    for (int i = 0; i < n; ++i) {
        wyn_buf *bf = &rx->bufs[i];
        wbuf *b = wyn_os_wbuf_alloc_rx(sc->sc_osdev, rx->bufsize);
        if (!b) {
            wyn_rx_cleanup(sc);
            return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
        }
        // nbufs grows with each buffer obtained, so a failure part way releases exactly what
        // exists. If the sixth allocation fails, nbufs is 5 and cleanup walks records 0 to 4.
        rx->nbufs = i + 1;
        b->context = static_cast<ULONG>(i + 1);
        wbuf_ops_dma_map(sc->sc_osdev, b);
        if (!b->dev_addr)
            b->dev_addr = RXD_BUF_BUS_BASE + static_cast<ULONG>(i) * RXD_BUF_BUS_STRIDE;
        bf->bf_mpdu = b;
        bf->bf_daddr = RXD_BUS_BASE + static_cast<ULONG>(i) * RXD_BUS_STRIDE;
        rxd_list_append(rx, bf);
        // startcount is still zero from the memset, so this only fills in the descriptor; nothing
        // is chained or given to the chip yet.
        wyn_rx_buf_link(sc, bf, 0);
    }
    return 0;
}

// Prepares the descriptor and, once receive has been started, appends it to the chip's chain. It
// touches only the chip's side: the software list is the caller's job, and the caller appends the
// record there first.
void wyn_rx_buf_link(wyn_softc *sc, wyn_buf *bf, int restart)
{
    wyn_rxd_state *rx = sc ? sc->sc_rxd : nullptr;
    if (!rx || !bf || !bf->bf_mpdu)
        return;
    wyn_hal *ah = rxd_hal(sc);
    // Wipes the holding, requeue and status-read marks together, so a caller that needs one of
    // them must test it before linking.
    bf->bf_status = 0;
    KIRQL irql;
    KeAcquireSpinLock(&rx->link_lock, &irql);
    wbuf *b = bf->bf_mpdu;
    wbuf_set_pktlen(b, rx->bufsize);
    // The link word must be zero before the descriptor is published below; otherwise the chip
    // could run past the new end of the chain along an old link.
    bf->bf_desc.hw[0] = 0;
    bf->bf_desc.hw[1] = b->dev_addr;
    bf->bf_buf_addr = b->dev_addr;
    if (ah && ah->ops.wh_setup_rx_desc)
        ah->ops.wh_setup_rx_desc(ah, &bf->bf_desc, rx->bufsize, 0);
    if (rx->startcount < 1) {
        KeReleaseSpinLock(&rx->link_lock, irql);
        return;
    }
    InterlockedIncrement(&rx->linking);
    KeReleaseSpinLock(&rx->link_lock, irql);
    // rxlink points at the link word of the chain's last descriptor, so writing there extends the
    // chain. When it is null there is no chain to extend, and the address is parked as a new start
    // for rxd_kick.
    if (rx->rxlink)
        *rx->rxlink = bf->bf_daddr;
    else
        InterlockedExchange(&rx->pending_rxdp, static_cast<LONG>(bf->bf_daddr));
    rx->rxlink = &bf->bf_desc.hw[0];
    if (restart)
        InterlockedExchange(&rx->pending_enable, 1);
    InterlockedDecrement(&rx->linking);
    // Callers holding rx->lock run at DISPATCH_LEVEL, so the register writes are left pending
    // here. The requeue and the tasklet call rxd_kick themselves after dropping the lock.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        rxd_kick(sc, rx);
}

void wyn_rx_buf_disown(wyn_softc *sc, wbuf *frame)
{
    // An OS receive buffer's free hands it back to the requeue that called
    // us: it goes back to its owner directly.
    if (!frame)
        return;
    if (frame->type == WBUF_RX)
        wbuf_release(sc->sc_osdev, frame);
    else
        wbuf_free(frame);
}

// Way back for a delivered frame. A frame without a record is released instead of being linked.
void wyn_rx_requeue(wyn_softc *sc, wbuf *frame)
{
    if (!sc || !frame)
        return;
    if (sc->sc_flags3 & WYN_F3_RX_FIFO) {
        wyn_rx_fifo_requeue(sc, frame);
        return;
    }
    wyn_rxd_state *rx = sc->sc_rxd;
    wyn_buf *bf = rxd_record_of(rx, frame);
    if (!bf) {
        wyn_rx_buf_disown(sc, frame);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&rx->lock, &irql);
    // A held record is still on the list and its link word may still be needed, so it is only
    // marked. The tasklet relinks it when it lets go of the hold. A record that is no longer held
    // has already left the list and can be appended at once.
    if (bf->bf_status & WYN_RXBUF_HOLDING) {
        bf->bf_status |= WYN_RXBUF_REQUEUE;
    } else {
        rxd_list_append(rx, bf);
        wyn_rx_buf_link(sc, bf, 1);
    }
    KeReleaseSpinLock(&rx->lock, irql);
    rxd_kick(sc, rx);
}

// Returns the chain mask to use from now on, or 0 when the signal is too weak to judge. The caller
// keeps adapting on 0 and stops on any other value.
ULONG wyn_rx_chainmask_check(wyn_softc *sc, const wyn_hal_rx_status *hs)
{
    wyn_rxd_state *rx = sc->sc_rxd;
    if (!rx || !hs)
        return 0;
    const bool five = (sc->sc_curchan.flags & RXD_CHAN_5GHZ) != 0;
    const int thr = five ? rx->cm_thr_5g : rx->cm_thr_2g;
    const int diff = five ? rx->cm_diff_5g : rx->cm_diff_2g;
    ULONG mask = sc->sc_rx_chainmask;
    int ref;
    int test[2];
    int ntest = 0;
    switch (rx->cm_ref) {
    case 0:
        ref = static_cast<CHAR>(hs->rssi);
        test[ntest++] = 1;
        test[ntest++] = 2;
        break;
    case 1:
        ref = static_cast<CHAR>(hs->rssi_ctl[1]);
        test[ntest++] = 2;
        break;
    case 2:
        ref = static_cast<CHAR>(hs->rssi_ctl[2]);
        test[ntest++] = 1;
        break;
    default:
        return mask;
    }
    if (ref < thr)
        return 0;
    // A chain is dropped when it lies more than the allowed difference below the reference. With
    // mask 7, reference 40, difference 20 and chain 2 at 15, 15 is below 20, so bit 2 goes and the
    // mask becomes 3. Chain 0 is not tested in any case.
    for (int i = 0; i < ntest; ++i)
        if (static_cast<CHAR>(hs->rssi_ctl[test[i]]) < ref - diff)
            mask &= ~(1u << test[i]);
    return mask;
}

int wyn_rx_process(wyn_softc *sc, wyn_buf *bf, const wyn_hal_rx_status *hs, UCHAR, wyn_rx_status *rs, int *reset)
{
    wbuf *frame = bf->bf_mpdu;
    wyn_rxd_state *rx = sc->sc_rxd;
    std::memset(rs, 0, sizeof *rs);
    const UCHAR *f = frame->data;
    const ULONG len = frame->pkt_len;
    ULONG chains = sc->sc_rx_chainnum;

    if (wyn_is_timestamped_action(f, len)) {
        const ULONG ts = static_cast<ULONG>(hs->tstamp);
        // Offset 0x28 is the start of rs_rsvd3, so the raw 32-bit stamp travels in the reserved
        // tail without disturbing the named fields.
        std::memcpy(reinterpret_cast<UCHAR *>(rs) + 0x28, &ts, 4);
    }
    // In hostap mode rs_tstamp keeps the zero from the memset.
    if (sc->sc_opmode != RXD_OPMODE_HOSTAP)
        rs->rs_tstamp = wyn_extend_tsf(sc, static_cast<ULONG>(hs->tstamp));

    // Error flags of what the caller kept (a control frame's MIC error is
    // already cleared).
    if (hs->status & WH_RXERR_CRC)
        rs->rs_flags |= WYN_RX_F_CRCERR;
    if (hs->status & WH_RXERR_DECRYPT)
        rs->rs_flags |= WYN_RX_F_DECRYPTERR;
    else if (hs->status & WH_RXERR_MIC)
        rs->rs_flags |= WYN_RX_F_MICERR;
    if ((hs->status & WH_RXERR_KEYMISS) && sc->sc_opmode != RXD_OPMODE_MONITOR)
        rs->rs_flags |= WYN_RX_F_PASS40;

    const wyn_hwmap_entry m = wyn_hwmap_get(sc->sc_hwmap, hs->rate);
    rs->rs_rate = m.ieeerate;
    rs->rs_ratecode = hs->rate;
    ULONG kbps = m.rate_kbps;
    // Rate codes with bit 0x80 are HT rates, and the table value is scaled for width and guard
    // interval in integer arithmetic. From 65000 kb/s, 40 MHz gives 135078, 40 MHz with short
    // guard 150058, and 20 MHz with short guard 72109. Multiplying before dividing keeps the
    // precision.
    if (hs->rate & 0x80) {
        const bool sgi = (hs->flags & WH_RXF_GI) != 0;
        if (hs->flags & WH_RXF_2040) {
            kbps = sgi ? kbps * 591 / 256 : kbps * 133 / 64;
            rs->rs_flags |= WYN_RX_F_40MHZ;
        } else if (sgi) {
            kbps = kbps * 71 / 64;
        }
    }
    rs->rs_ratekbps = kbps;

    const CHAR rssi = static_cast<CHAR>(hs->rssi);
    if (!(sc->sc_flags2 & WYN_F2_CAP30)) {
        rs->rs_rssi = rssi;
        rs->rs_flags |= WYN_RX_F_RSSI;
    } else if (!hs->moreaggr) {
        std::memcpy(rs->rs_rsvd0, &chains, 4);
        if (rssi != WYN_RSSI_BAD) {
            rs->rs_rssi = rssi;
            rs->rs_flags |= WYN_RX_F_RSSI;
        }
        // A chain reporting -128 has no reading and keeps the zero from the memset, although the
        // RSSI_CTL flag is set for the group.
        for (int c = 0; c < 3; ++c)
            if (static_cast<CHAR>(hs->rssi_ctl[c]) != WYN_RSSI_BAD)
                rs->rs_rssi_ctl[c] = static_cast<CHAR>(hs->rssi_ctl[c]);
        rs->rs_flags |= WYN_RX_F_RSSI_CTL;
        if (hs->flags & WH_RXF_2040) {
            for (int c = 0; c < 3; ++c)
                if (static_cast<CHAR>(hs->rssi_ext[c]) != WYN_RSSI_BAD)
                    rs->rs_rssi_ext[c] = static_cast<CHAR>(hs->rssi_ext[c]);
            rs->rs_flags |= WYN_RX_F_RSSI_EXT;
        }
    }
    // Turns the relative value into dBm: 40 becomes -55. Without the RSSI flag the field stays 0
    // and means nothing.
    if (rs->rs_flags & WYN_RX_F_RSSI)
        rs->rs_abs_rssi = static_cast<CHAR>(rs->rs_rssi - 95);

    if (rx) {
        const UCHAR ant = hs->antenna & 7;
        rx->ant_frames[ant]++;
        if (sc->sc_flags & WYN_F_CAP5_ON) {
            // The default antenna changes after three frames in a row on the same other antenna.
            // With default 0, frames on 2, 2, 2 count 1, 2, 3 and switch, while 2, 2, 0, 2 count
            // 1, 2, 0, 1 and do not.
            if (ant == sc->sc_defant) {
                sc->sc_defant_repeat = 0;
            } else if (ant == rx->defant_cand && sc->sc_defant_repeat) {
                if (++sc->sc_defant_repeat >= 3)
                    wyn_set_defantenna(sc, ant);
            } else {
                rx->defant_cand = ant;
                sc->sc_defant_repeat = 1;
            }
        }
    }
    if ((sc->sc_flags2 & RXD_CM_ADAPT) == RXD_CM_ADAPT) {
        const ULONG mask = wyn_rx_chainmask_check(sc, hs);
        if (mask) {
            // The first usable verdict ends the adaptation, even if the mask stays the same. A
            // changed mask asks for a reset through the caller's flag rather than resetting here
            // in the middle of the walk.
            sc->sc_flags2 &= ~RXD_CM_ADAPT;
            if (mask != sc->sc_rx_chainmask) {
                sc->sc_rx_chainmask = static_cast<UCHAR>(mask);
                if (sc->sc_chainnum_tbl)
                    sc->sc_rx_chainnum = sc->sc_chainnum_tbl[mask & 7];
                *reset = 1;
            }
        }
    }
    int r = wyn_os_ops_call(sc, frame, rs, hs->keyix);
    if (r == 0 && rx)
        rx->zero_result++;
    return r;
}

// Each turn takes one finished record under rx->lock and drops the lock before delivery, because
// the upper MAC may requeue the frame, which takes the same lock. The newest finished record stays
// on the list as the held one, so the next turn starts behind it.
int wyn_rx_tasklet(wyn_softc *sc, int flush)
{
    wyn_rxd_state *rx = sc ? sc->sc_rxd : nullptr;
    if (!rx)
        return 0;
    if (sc->sc_rx_flush && flush == WYN_RX_TASKLET_DELIVER)
        return 0;
    int reset = 0;
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&rx->lock, &irql);
        wyn_buf *bf = rx->head;
        if (!bf) {
            // With the list empty there is no descriptor left to extend, so the next link must
            // begin a new chain.
            rx->rxlink = nullptr;
            KeReleaseSpinLock(&rx->lock, irql);
            break;
        }
        if (bf->bf_status & WYN_RXBUF_HOLDING) {
            wyn_buf *next = bf->bf_next;
            if (!next) {
                // The walk ends on the held record: the chip is done with it.
                rxd_list_remove(rx, nullptr, bf);
                bf->bf_status &= ~WYN_RXBUF_HOLDING;
                rx->holding = nullptr;
                // Must come before the relink below. rxlink may still point at this record's own
                // link word, and linking through it would make the descriptor point to itself.
                rx->rxlink = nullptr;
                if (bf->bf_status & WYN_RXBUF_REQUEUE) {
                    rxd_list_append(rx, bf);
                    wyn_rx_buf_link(sc, bf, 1);
                }
                KeReleaseSpinLock(&rx->lock, irql);
                break;
            }
            bf = next;
        }
        wyn_hal_rx_status hs{};
        int st = rxd_proc(sc, bf, &hs);
        if (st == 15) {
            wyn_buf *next = bf->bf_next;
            wyn_hal_rx_status ns{};
            // An unfinished record ends the walk unless its successor is already finished. If A
            // reads 15 and B does not, A is taken as done and handled now; B follows on the next
            // turn.
            if (!next || rxd_proc(sc, next, &ns) == 15) {
                KeReleaseSpinLock(&rx->lock, irql);
                break;
            }
            // The chip has moved past this one: read it once more as done.
            rxd_proc(sc, bf, &hs);
        }
        bf->bf_status |= WYN_RXBUF_STATUS_READ;
        bool drop = false;
        if (hs.flags & WYN_RXS_INCOMP) {
            rx->incomplete++;
            bf->bf_status |= WYN_RXBUF_REQUEUE;
            // The buffer goes back to the chip: delivering it too would hand
            // the same memory to both.
            drop = true;
        }
        // The previous held record leaves the list; the current one is held.
        if (rx->holding && rx->holding != bf) {
            // Only now is the old record free to go, since a finished bf shows that the chip has
            // followed the old link word. The requeue mark is tested before linking because
            // linking clears it.
            wyn_buf *old = rx->holding;
            rxd_list_remove(rx, rxd_prev_of(rx, old), old);
            old->bf_status &= ~WYN_RXBUF_HOLDING;
            if (old->bf_status & WYN_RXBUF_REQUEUE) {
                rxd_list_append(rx, old);
                wyn_rx_buf_link(sc, old, 1);
            }
        }
        rx->holding = bf;
        bf->bf_status |= WYN_RXBUF_HOLDING;

        wbuf *frame = bf->bf_mpdu;
        // These frames are not handed up. The mark alone is enough: the record is relinked when a
        // later turn or pass ends its hold.
        if (flush == WYN_RX_TASKLET_DROP || drop || !frame) {
            bf->bf_status |= WYN_RXBUF_REQUEUE;
            KeReleaseSpinLock(&rx->lock, irql);
            continue;
        }
        const UCHAR fc0 = frame->data ? frame->data[0] : 0;
        // Taken before rxd_errors, which can clear the MIC bit. A control frame that had only that
        // error is still delivered, but it does not feed the peer and power-save tracking.
        const bool clean = hs.status == 0;
        ULONG lflags = 0; // what wyn_rx_process sets again from the status
        const bool monitor = sc->sc_opmode == RXD_OPMODE_MONITOR;
        const bool mon_opt = (sc->sc_dev_flag & 1) != 0;
        bool keep = rxd_errors(sc, &hs, fc0, &lflags, false);
        // Empty and oversized lengths are refused here, except in monitor mode without the option
        // bit. The next check refuses oversized frames in that mode too, so only the empty ones
        // get through.
        if (keep && (hs.datalen == 0 || hs.datalen > rx->bufsize) && (!monitor || mon_opt))
            keep = false;
        // A frame over the buffer size is never read past the buffer.
        if (keep && hs.datalen > rx->bufsize)
            keep = false;
        // Frames are not joined across buffers, so outside monitor mode a piece that continues in
        // another descriptor is dropped.
        if (keep && hs.more && !monitor)
            keep = false;
        if (!keep) {
            rx->dropped++;
            bf->bf_status |= WYN_RXBUF_REQUEUE;
            KeReleaseSpinLock(&rx->lock, irql);
            continue;
        }
        // The length was the full buffer size while the chip owned the buffer; from here on it is
        // the received length, which delivery and tracking rely on.
        wbuf_set_pktlen(frame, hs.datalen);
        // The upper MAC owns the frame now; requeue hands it back.
        KeReleaseSpinLock(&rx->lock, irql);
        if (clean) {
            // Outside the list lock: power-save tracking looks the node up
            // and the CF-End decision reads the chip's clock, both of which
            // may wait. Only a frame whose length holds up is looked at.
            rxd_remember_peer(sc, rx, frame->data, frame->pkt_len);
            if (sc->sc_ieee_ops && sc->sc_ieee_ops->rx_ps_track && flush != WYN_RX_TASKLET_DROP)
                sc->sc_ieee_ops->rx_ps_track(sc->sc_ieee, frame->data, frame->pkt_len, hs.keyix, 1);
            // The last subframe of an aggregate may release the medium.
            if (hs.isaggr && !hs.moreaggr)
                wyn_cfend_check(sc, &hs, 0, bf, rx->last_peer);
        }
        wyn_rx_status rs;
        int r = 0;
        wyn_rx_process(sc, bf, &hs, fc0, &rs, &r);
        if (r)
            reset = 1;
        rx->delivered++;
    }
    // Carries out the chain start and receive enable that relinking left pending under the lock. A
    // reset is asked for once per pass, after the walk, however many frames wanted one.
    rxd_kick(sc, rx);
    if (reset) {
        rx->resets_asked++;
        rxd_ask_reset(sc);
    }
    return 0;
}

// Returns TRUE when receive is stopped or other users still need it, and otherwise what the DMA
// stop reported.
BOOLEAN wyn_stoprecv(wyn_softc *sc, ULONG wait)
{
    if (!sc)
        return TRUE;
    if (sc->sc_flags3 & WYN_F3_RX_FIFO)
        return wyn_stoprecv_fifo(sc, wait);
    if (sc->sc_flags2 & WYN_F2_REMOVED)
        return TRUE;
    wyn_rxd_state *rx = sc->sc_rxd;
    if (!rx)
        return TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&rx->lock, &irql);
    // Starts are counted, and only the last stop reaches the chip: going from 2 to 1 returns
    // early, from 1 to 0 carries on. A count already at zero stays there and the chip is stopped
    // again.
    const LONG left = rx->startcount > 0 ? --rx->startcount : 0;
    KeReleaseSpinLock(&rx->lock, irql);
    if (left)
        return TRUE;
    wyn_hal *ah = rxd_hal(sc);
    BOOLEAN ok = TRUE;
    if (ah && ah->ops.wh_stop_pcu_receive)
        ah->ops.wh_stop_pcu_receive(ah);
    hal_set_rx_filter(sc, 0);
    if (ah && ah->ops.wh_stop_dma_receive)
        ok = ah->ops.wh_stop_dma_receive(ah, wait) ? TRUE : FALSE;
    // The stall is in microseconds, so hostap mode busy-waits 3 ms before the final tasklet pass.
    if (sc->sc_opmode == RXD_OPMODE_HOSTAP)
        KeStallExecutionProcessor(3000);
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
    return ok;
}

// Returns the earlier flag value: 0 means this call did the flush, 1 means another was already
// running and nothing was done here.
LONG wyn_rx_flush(wyn_softc *sc)
{
    if (!sc)
        return 0;
    // One flush at a time; a normal tasklet pass stands aside meanwhile.
    const LONG was = InterlockedCompareExchange(&sc->sc_rx_flush, 1, 0);
    if (was == 0) {
        wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DROP);
        InterlockedExchange(&sc->sc_rx_flush, 0);
    }
    return was;
}

// Also undoes a setup that failed half way. It takes no lock, so the tasklet and the requeue must
// not be running on this state.
int wyn_rx_cleanup(wyn_softc *sc)
{
    wyn_rxd_state *rx = sc ? sc->sc_rxd : nullptr;
    if (!rx)
        return 0;
    for (int i = 0; i < rx->nbufs; ++i)
        if (rx->bufs[i].bf_mpdu) {
            // Freeing a receive buffer would hand it back to us: release it.
            wbuf_release(sc->sc_osdev, rx->bufs[i].bf_mpdu);
            rx->bufs[i].bf_mpdu = nullptr;
        }
    OS_MEM_FREE(rx->bufs);
    OS_MEM_FREE(rx);
    sc->sc_rxd = nullptr;
    return 0;
}

void wyn_rx_refill(wyn_softc *sc)
{
    // Requeue links every returned buffer at once: nothing waits here but
    // a chip that stopped at the end of the chain.
    wyn_rxd_state *rx = sc ? sc->sc_rxd : nullptr;
    wyn_hal *ah = sc ? rxd_hal(sc) : nullptr;
    // Enabling makes sense only while receive is started and the list has a record to offer.
    if (rx && rx->startcount > 0 && rx->head && ah && ah->ops.wh_enable_receive)
        ah->ops.wh_enable_receive(ah);
}

// Works from the status that rxd_proc left in the descriptor, so it must be called before the
// frame is requeued. A frame without a record leaves both outputs untouched.
void wyn_hal_rx_monitor(wyn_softc *sc, PVOID a, PVOID b, wbuf *frame)
{
    wyn_rxd_state *rx = sc ? sc->sc_rxd : nullptr;
    wyn_buf *bf = rxd_record_of(rx, frame);
    wyn_hal *ah = sc ? rxd_hal(sc) : nullptr;
    if (!bf || !ah || !ah->ops.wh_fill_rx_status)
        return;
    ah->ops.wh_fill_rx_status(ah, static_cast<UCHAR *>(a), static_cast<wyn_hal_rx_mon_set *>(b), &bf->bf_desc);
}
