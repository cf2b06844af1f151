// Transmit queues of an 802.11n-family chip: allocation, properties and
// their programming into the queue and channel-access registers, the
// transmit interrupt masks, DMA stop and abort, and the FIFO trigger level.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Keeps a record for each transmit queue in hal->txq and programs it into the chip. wh_setup_txq
// claims a free record and fills it, and wh_reset_txq then writes it to the queue's registers, so
// a queue needs both before use. Five interrupt masks in the handle hold one bit per queue; reset
// and release update them and write them out together. Stop and abort request a halt and then poll
// the number of pending frames.
enum : ULONG {
    QF_TXOK_ERR = 1u << 0,
    QF_TXDESC = 1u << 1,
    QF_TXEOL = 1u << 2,
    QF_TXURN = 1u << 3,
    QF_BACKOFF_OFF = 1u << 4,
    QF_RDYTIME_EXP = 1u << 6,
    QF_FRAG_BURST = 1u << 7,
};
// Positions in hal->txq_intr_masks, used by wh_reset_txq and write_intr_masks alike.
enum { M_TXOK, M_TXERR, M_TXDESC, M_TXEOL, M_TXURN };

constexpr ULONG REG_TXD = 0x880;
constexpr ULONG REG_TSF_LO = 0x804c;

ULONG reg_q(ULONG base, ULONG q) { return base + 4 * q; }

void set_bit(ULONG &mask, ULONG q, bool on)
{
    if (on)
        mask |= 1u << q;
    else
        mask &= ~(1u << q);
}

// The five masks to the chip; the caller's batch, if any, carries them.
void write_intr_masks(wyn_hal *hal)
{
    const ULONG *m = hal->txq_intr_masks;
    wh_batch_begin(hal);
    // Two masks share each register, ten queue bits in the low half and ten from bit 16.
    wh_reg_write(hal, 0xa4, (m[M_TXOK] & 0x3ff) | (m[M_TXDESC] & 0x3ff) << 16);
    wh_reg_write(hal, 0xa8, (m[M_TXERR] & 0x3ff) | (m[M_TXEOL] & 0x3ff) << 16);
    wh_batch_end(hal);
    // Only the low ten bits belong to this mask; the read-modify-write preserves the rest of the
    // register.
    wh_reg_rmw(hal, 0xac, 0x3ff, m[M_TXURN] & 0x3ff);
}

bool pending(wyn_hal *hal, ULONG q) { return wh_num_tx_pending(hal, q) != 0; }

} // namespace

// ---- Trigger level ----------------------------------------------------------------------------------
int wh_update_tx_trig_level(wyn_hal *hal, int increase)
{
    ULONG max = hal->cfg.tx_trig_default;
    // Tests the cached level, so a request at the maximum costs no register access or interrupt
    // change.
    if (increase && hal->tx_trig_level >= max)
        return 0;
    // Interrupts go off globally so that the register is not changed between the read and the
    // write; the returned value is handed back to restore them.
    ULONG saved = wh_set_interrupts(hal, hal->intr_enabled & ~WH_INT_GLOBAL, 0);
    ULONG r = wh_reg_read(hal, 0x30);
    ULONG cur = (r >> 4) & 0x3f, level = cur;
    // Moves by a single step, up to the configured maximum or down to 1.
    if (increase) {
        if (cur < max)
            level = cur + 1;
    } else if (cur > 1) {
        level = cur - 1;
    }
    if (level != cur)
        wh_reg_write(hal, 0x30, (r & ~0x3f0u) | level << 4);
    wh_set_interrupts(hal, saved, 0);
    // Stored even when nothing changed, which brings the cached level back in line with the
    // register.
    hal->tx_trig_level = level;
    return level != cur;
}

ULONG wh_get_tx_trig_level(wyn_hal *hal) { return hal->tx_trig_level; }

// ---- Queue records -----------------------------------------------------------------------------------
int wh_setup_txq(wyn_hal *hal, ULONG type, const wyn_hal_txq_info *props)
{
    ULONG n = wh_txq_count(hal);
    LONG q = -1;
    switch (type) {
    case WH_TXQ_DATA: {
        // The last four queues are reserved for the fixed types. With 10 queues, data takes the
        // lowest free one of 0 to 5, while type 4, type 6, CAB and beacon get 6, 7, 8 and 9.
        ULONG lim = n > 4 ? n - 4 : 0;
        for (ULONG i = 0; i < lim; i++)
            if (hal->txq[i].type == WH_TXQ_INACTIVE) {
                q = static_cast<LONG>(i);
                break;
            }
        break;
    }
    case WH_TXQ_BEACON:
        q = static_cast<LONG>(n) - 1;
        break;
    case WH_TXQ_CAB:
        q = static_cast<LONG>(n) - 2;
        break;
    case 6:
        q = static_cast<LONG>(n) - 3;
        break;
    case 4:
        q = static_cast<LONG>(n) - 4;
        break;
    default:
        break;
    }
    // Still negative for an unknown type, when the data queues are all taken, or when the chip has
    // too few queues for the fixed slot.
    if (q < 0)
        return -1;
    wyn_hal_txq *qi = &hal->txq[q];
    // A fixed slot can be claimed once and then stays taken until wh_release_txq.
    if (qi->type != WH_TXQ_INACTIVE)
        return -1;
    std::memset(qi, 0, sizeof *qi);
    qi->type = type;
    if (props) {
        qi->extra = props->extra;
        wh_set_txq_props(hal, static_cast<ULONG>(q), props);
    } else {
        qi->qflags = QF_TXOK_ERR | QF_TXDESC | QF_TXURN;
        qi->aifs = 2;
        // -1 leaves the choice to wh_reset_txq, which knows the current channel.
        qi->cwmin = -1;
        qi->cwmax = 1023;
        qi->short_retry = hal->cfg.short_retry;
        qi->long_retry = 10;
        qi->extra = 0;
    }
    return q;
}

int wh_set_txq_props(wyn_hal *hal, ULONG q, const wyn_hal_txq_info *props)
{
    if (q >= wh_txq_count(hal))
        return 0;
    return wh_store_txq_props(hal, &hal->txq[q], props);
}

int wh_get_txq_props(wyn_hal *hal, ULONG q, wyn_hal_txq_info *props)
{
    if (q >= wh_txq_count(hal))
        return 0;
    return wh_copy_txq_props(&hal->txq[q], props);
}

int wh_release_txq(wyn_hal *hal, ULONG q)
{
    if (q >= wh_txq_count(hal) || hal->txq[q].type == WH_TXQ_INACTIVE)
        return 0;
    hal->txq[q].type = WH_TXQ_INACTIVE;
    // The queue's bit leaves all five masks and the chip is updated at once, so the released queue
    // is no longer enabled in them.
    for (ULONG &m : hal->txq_intr_masks)
        m &= ~(1u << q);
    write_intr_masks(hal);
    return 1;
}

// ---- Programming --------------------------------------------------------------------------------------
int wh_reset_txq(wyn_hal *hal, ULONG q)
{
    if (q >= wh_txq_count(hal))
        return 0;
    const wyn_hal_txq *qi = &hal->txq[q];
    // An unused queue counts as success and no register is touched, so callers may loop over all
    // queues.
    if (qi->type == WH_TXQ_INACTIVE)
        return 1;
    ULONG cwmin = static_cast<ULONG>(qi->cwmin);
    if (qi->cwmin == -1) {
        const wyn_hal_reg_channel *c = hal->curchan;
        // The minimum is 31 on a 2 GHz CCK channel and 15 otherwise, including when no channel is
        // set. It follows the channel, so the queue must be reset again after a channel change.
        cwmin = (c && (c->chan.flags & (WH_CHAN_CCK | WH_CHAN_2GHZ)) == (WH_CHAN_CCK | WH_CHAN_2GHZ)) ? 31 : 15;
    }
    wh_batch_begin(hal);
    wh_reg_write(hal, reg_q(0x1040, q),
                 (cwmin & 0x3ff) | (static_cast<ULONG>(qi->cwmax) & 0x3ff) << 10 |
                     (static_cast<ULONG>(qi->aifs) & 0xff) << 20);
    wh_reg_write(hal, reg_q(0x1080, q), 0x82000 | (qi->short_retry & 0xf));
    // This and the next write set plain starting values. The steps below only add bits to them, so
    // writing these later would wipe those bits out.
    wh_reg_write(hal, reg_q(0x9c0, q), 0x800);
    wh_reg_write(hal, reg_q(0x1100, q), 0x1102);
    wyn_hal_reg_flush(hal);
    if (qi->cbr_period) {
        wh_reg_write(hal, reg_q(0x8c0, q), (qi->cbr_period & 0xffffff) | qi->cbr_overflow << 24);
        wh_reg_rmw(hal, reg_q(0x9c0, q), 0, 1 | (qi->cbr_overflow ? 0x100 : 0));
    }
    // CAB is left out because its ready time is computed separately below.
    if (qi->ready_time && qi->type != WH_TXQ_CAB)
        wh_reg_write(hal, reg_q(0x900, q), (qi->ready_time & 0xffffff) | 0x1000000);
    // Bit 20 goes with a nonzero burst time; a zero time clears both the value and the bit.
    wh_reg_write(hal, reg_q(0x10c0, q), (qi->burst_time & 0xfffff) | (qi->burst_time ? 0x100000 : 0));
    wyn_hal_reg_flush(hal);
    if (qi->burst_time && (qi->qflags & QF_RDYTIME_EXP))
        wh_reg_rmw(hal, reg_q(0x9c0, q), 0, 0x200);
    if (qi->qflags & QF_BACKOFF_OFF)
        wh_reg_rmw(hal, reg_q(0x1100, q), 0, 0x200000);
    wh_batch_end(hal);
    if (qi->qflags & QF_FRAG_BURST)
        wh_reg_rmw(hal, reg_q(0x1100, q), 0, 0x200);

    switch (qi->type) {
    case WH_TXQ_BEACON:
        wh_batch_begin(hal);
        wh_reg_rmw(hal, reg_q(0x9c0, q), 0, 0xa2);
        wh_reg_rmw(hal, reg_q(0x1100, q), 0, 0x250000);
        wh_batch_end(hal);
        break;
    case WH_TXQ_CAB: {
        wh_batch_begin(hal);
        wh_reg_rmw(hal, reg_q(0x9c0, q), 0, 0x62);
        // The CAB ready time is scaled by 1024, so 10 becomes 10240 before the configured timings
        // are applied. The arithmetic is unsigned, so the result must not drop below zero.
        ULONG rt = qi->ready_time * 1024 - hal->cfg.bcn_timing_d - hal->cfg.bcn_timing_s +
                   hal->cfg.bcn_timing_a;
        wh_reg_write(hal, reg_q(0x900, q), rt | 0x1000000);
        wh_reg_rmw(hal, reg_q(0x1100, q), 0, 0x40000);
        wh_batch_end(hal);
        break;
    }
    case 4:
        wh_reg_rmw(hal, reg_q(0x1100, q), 0, 0x200000);
        break;
    case 5:
        wh_reg_rmw(hal, reg_q(0x9c0, q), 0, 0x20);
        break;
    default:
        break;
    }
    if (qi->subtype4_flag)
        wh_reg_rmw(hal, reg_q(0x1100, q), 0, 0x240000);

    ULONG *m = hal->txq_intr_masks;
    // Bits are cleared as well as set, so a reset after dropping a flag also turns that interrupt
    // off. One flag controls both the OK and the error mask.
    set_bit(m[M_TXOK], q, qi->qflags & QF_TXOK_ERR);
    set_bit(m[M_TXERR], q, qi->qflags & QF_TXOK_ERR);
    set_bit(m[M_TXDESC], q, qi->qflags & QF_TXDESC);
    set_bit(m[M_TXEOL], q, qi->qflags & QF_TXEOL);
    set_bit(m[M_TXURN], q, qi->qflags & QF_TXURN);
    write_intr_masks(hal);
    return 1;
}

ULONG wh_get_txdp(wyn_hal *hal, ULONG q)
{
    if (q >= wh_txq_count(hal))
        return 0;
    return wh_reg_read(hal, reg_q(0x800, q));
}

// The mask goes in as the queues of interest and comes out as those with a recorded interrupt.
// These are then forgotten, so each is reported once.
void wh_get_tx_intr_queues(wyn_hal *hal, ULONG *mask)
{
    *mask &= hal->txq_intr_bitmap;
    hal->txq_intr_bitmap &= ~*mask;
}

// ---- DMA stop and abort -------------------------------------------------------------------------------
int wh_stop_tx_dma(wyn_hal *hal, ULONG q, ULONG timeout_us)
{
    if (q >= wh_txq_count(hal))
        return 0;
    // Zero selects 4000 microseconds, which gives 40 polls of 100 each.
    if (timeout_us == 0)
        timeout_us = 4000;
    wh_reg_write(hal, REG_TXD, 1u << q);
    for (ULONG n = timeout_us / 100; n > 0 && pending(hal, q); n--)
        wh_delay_us(100);
    if (pending(hal, q)) {
        // Let the queue drain in a forced quiet period.
        for (int i = 0; i < 2; i++) {
            // The quiet period starts at the current timer value in units of 1024 microseconds. If
            // the timer passes into the next unit during the set-up, that start is already over,
            // so it is programmed a second time.
            ULONG tsf = wh_reg_read(hal, REG_TSF_LO);
            wh_reg_write(hal, 0x8100, 0xa0000);
            wh_reg_write(hal, 0x8238, 100);
            wh_reg_write(hal, 0x8218, tsf >> 10);
            wh_reg_rmw(hal, 0x8240, 0, 0x40);
            if ((wh_reg_read(hal, REG_TSF_LO) >> 10) == (tsf >> 10))
                break;
        }
        wh_reg_rmw(hal, 0x8048, 0, 0x400000);
        wh_delay_us(200);
        wh_reg_rmw(hal, 0x8240, 0x40, 0);
        ULONG steps = timeout_us / 100;
        for (ULONG n = steps > 0 ? steps - 1 : 0; n > 0 && pending(hal, q); n--)
            wh_delay_us(100);
        wh_reg_rmw(hal, 0x8048, 0x400000, 0);
    }
    bool idle = !pending(hal, q);
    // The queue did not drain even in the quiet period, so the handle is marked for a full reset.
    if (!idle)
        hal->force_full_reset = 1;
    wh_reg_write(hal, REG_TXD, 0);
    return idle;
}

int wh_abort_tx_dma(wyn_hal *hal)
{
    // Requests a stop on all ten queues at once, where wh_stop_tx_dma names just one.
    wh_reg_write(hal, REG_TXD, 0x3ff);
    wh_reg_rmw(hal, 0x8120, 0, 0x1040000);
    wh_reg_rmw(hal, 0x8048, 0, 0x400000);
    wh_reg_rmw(hal, 0x10f0, 0, 0x10000000);
    for (ULONG q = 0; q < WH_NUM_TX_QUEUES; q++) {
        // Each queue has its own budget of 999 waits of 5 microseconds, about 5 ms, before the
        // abort gives up with 0.
        int tries = 1000;
        while (pending(hal, q)) {
            if (--tries <= 0)
                return 0;
            wh_delay_us(5);
        }
    }
    // The forced bits are dropped only after every queue has drained, and the stop request is
    // withdrawn last.
    wh_reg_rmw(hal, 0x8120, 0x1040000, 0);
    wh_reg_rmw(hal, 0x8048, 0x400000, 0);
    wh_reg_rmw(hal, 0x10f0, 0x10000000, 0);
    wh_reg_write(hal, REG_TXD, 0);
    return 1;
}
