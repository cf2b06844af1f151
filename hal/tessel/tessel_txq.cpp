// The legacy family's transmit queues, transmit-DMA control, descriptor
// formats with the routines that fill and decode them, and the receive
// enable and filter operations.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Word positions within a descriptor. The receive status occupies words 4 and 5, which in a
// transmit descriptor are control words.
enum { LINK = 0, BUF = 1, CTL0 = 2, CTL1 = 3, CTL2 = 4, CTL3 = 5, ST0 = 6, ST1 = 7 };
enum { RX_CTL0 = 2, RX_CTL1 = 3, RX_ST0 = 4, RX_ST1 = 5 };

ULONG queue_limit(const wyn_hal *hal) { return wh_txq_count(hal); }

// Writes the three per-queue interrupt enable registers from the five words.
void write_intr_words(wyn_hal *hal)
{
    const ULONG *w = hal->txq_intr_masks;
    // Each word has ten bits, one per queue. The first two registers carry two words apiece, the
    // second one shifted to bit 16; the third is changed in place to keep its other bits.
    wh_reg_write(hal, 0x00a4, (w[0] & 0x3ff) | (w[2] & 0x3ff) << 16);
    wh_reg_write(hal, 0x00a8, (w[1] & 0x3ff) | (w[3] & 0x3ff) << 16);
    wh_reg_rmw(hal, 0x00ac, 0x3ff, w[4] & 0x3ff);
}

void set_bit(ULONG *w, ULONG q, bool on)
{
    if (on)
        *w |= 1u << q;
    else
        *w &= ~(1u << q);
}

// An RTS/CTS rate code the chip can send a protection frame at.
bool rtscts_rate_ok(ULONG rate)
{
    // Codes 8 to 15 and 24 to 30 pass; 16 to 23 and 31 don't. Bits above the five-bit code are
    // ignored.
    rate &= 0x1f;
    return (rate >= 8 && rate <= 15) || (rate >= 24 && rate <= 30);
}

// Decodes the two status words for all receive paths. The result is 15 while the chip hasn't
// finished the descriptor, with rs untouched, and 0 once it has; a damaged frame also returns 0
// and shows its error in rs->status.
int decode_rx(wyn_hal *hal, ULONG st0, ULONG st1, wyn_hal_rx_status *rs)
{
    if (!(st1 & 1))
        return 15;
    std::memset(rs, 0, sizeof *rs);
    rs->datalen = static_cast<USHORT>(st0 & 0xfff);
    rs->more = (st0 >> 12) & 1;
    rs->rate = static_cast<UCHAR>((st0 >> 15) & 0x1f);
    rs->rssi = static_cast<UCHAR>((st0 >> 20) & 0xff);
    rs->antenna = static_cast<UCHAR>((st0 >> 28) & 0xf);
    rs->tstamp = (st1 >> 16) & 0x7fff;
    // The index counts just when its valid bit is set; 255 stands for no key.
    rs->keyix = (st1 & 0x100) ? static_cast<UCHAR>((st1 >> 9) & 0x7f) : 255;
    if (st1 & 0x80000000u)
        rs->status |= WH_RXERR_KEYMISS;
    // A good frame ends here. The key-miss flag is set before this point, so it can accompany a
    // good frame too.
    if (st1 & 2)
        return 0;
    // The first matching cause wins, so a frame reports at most one of these four errors.
    if (st1 & 4) {
        rs->status |= WH_RXERR_CRC;
    } else if (st1 & 0x10) {
        rs->status |= WH_RXERR_PHY;
        // The error code lies in the same bits as the key index and its valid bit, so keyix means
        // nothing for such a frame.
        rs->phyerr = static_cast<UCHAR>((st1 >> 8) & 0xff);
        if (!wh_tessel(hal)->ani_mib_mode && rs->phyerr != 5)
            wh_tessel_ani_phy_error(hal, rs);
    } else if (st1 & 8) {
        rs->status |= WH_RXERR_DECRYPT;
    } else if (st1 & 0x20) {
        rs->status |= WH_RXERR_MIC;
    }
    return 0;
}

} // namespace

// ---- Queues ----------------------------------------------------------------------------------------
int wh_tessel_setup_txq(wyn_hal *hal, ULONG type, const wyn_hal_txq_info *props)
{
    // Beacon, CAB and type 4 queues have fixed places at the top: with 10 queues they are 9, 8 and
    // 7. Data queues take the lowest free one and may grow into those places, so the fixed queues
    // need setting up before data queues use them up.
    const LONG count = static_cast<LONG>(queue_limit(hal));
    LONG q = -1;
    switch (type) {
    case WH_TXQ_DATA:
        for (LONG i = 0; i < count && i < static_cast<LONG>(WH_NUM_TX_QUEUES); i++)
            if (hal->txq[i].type == WH_TXQ_INACTIVE) {
                q = i;
                break;
            }
        break;
    case WH_TXQ_BEACON: q = count - 1; break;
    case WH_TXQ_CAB: q = count - 2; break;
    case 4: q = count - 3; break;
    default: return -1;
    }
    // Catches a full set, a queue count too small for the fixed place, and a fixed queue already
    // in use.
    if (q < 0 || q >= static_cast<LONG>(WH_NUM_TX_QUEUES) || hal->txq[q].type != WH_TXQ_INACTIVE)
        return -1;
    wyn_hal_txq &qi = hal->txq[q];
    std::memset(&qi, 0, sizeof qi);
    qi.type = type;
    if (props) {
        qi.extra = props->extra;
        wh_store_txq_props(hal, &qi, props);
    } else {
        // 0x0b has bits 0, 1 and 3 set, which wh_tessel_reset_txq turns into this queue's bit in
        // words 0, 1, 2 and 4. The -1 for cwmin asks that function to choose the value.
        qi.qflags = 0x0b;
        qi.aifs = 2;
        qi.cwmin = -1;
        qi.cwmax = 1023;
        qi.short_retry = hal->cfg.short_retry;
        qi.long_retry = 10;
        qi.extra = 0;
    }
    return static_cast<int>(q);
}

int wh_tessel_set_txq_props(wyn_hal *hal, ULONG q, const wyn_hal_txq_info *props)
{
    if (q >= queue_limit(hal) || !props)
        return 0;
    return wh_store_txq_props(hal, &hal->txq[q], props);
}

int wh_tessel_get_txq_props(wyn_hal *hal, ULONG q, wyn_hal_txq_info *props)
{
    if (q >= queue_limit(hal) || !props)
        return 0;
    return wh_copy_txq_props(&hal->txq[q], props);
}

int wh_tessel_release_txq(wyn_hal *hal, ULONG q)
{
    if (q >= queue_limit(hal) || hal->txq[q].type == WH_TXQ_INACTIVE)
        return 0;
    hal->txq[q].type = WH_TXQ_INACTIVE;
    // The queue's bit leaves all five words before the registers are rewritten, so a released
    // queue raises no more interrupts.
    for (ULONG &w : hal->txq_intr_masks)
        w &= ~(1u << q);
    write_intr_words(hal);
    return 1;
}

// Programs a queue's registers from the settings stored in hal->txq. An inactive queue counts as
// success and is left alone.
int wh_tessel_reset_txq(wyn_hal *hal, ULONG q)
{
    if (q >= queue_limit(hal))
        return 0;
    wyn_hal_txq &qi = hal->txq[q];
    if (qi.type == WH_TXQ_INACTIVE)
        return 1;
    const ULONG o = 4 * q;
    ULONG cwmin = static_cast<ULONG>(qi.cwmin);
    // The stored -1 is kept, so the choice is made afresh at each reset from the channel then in
    // use: 31 when both flag bits are set, else 15.
    if (qi.cwmin == -1) {
        const bool cck2 = hal->curchan && (hal->curchan->chan.flags & 0xa0) == 0xa0;
        cwmin = cck2 ? 31 : 15;
    }
    // Three fields share the word: a cwmin of 15, a cwmax of 1023 and an aifs of 2 give 0x2ffc0f.
    wh_reg_write(hal, 0x1040 + o, (cwmin & 0x3ff) | (static_cast<ULONG>(qi.cwmax) & 0x3ff) << 10 |
                                      (static_cast<ULONG>(qi.aifs) & 0xff) << 20);
    wh_reg_write(hal, 0x1080 + o, (qi.short_retry & 0xf) | (qi.long_retry & 0xf) << 4 | 0x82000);
    // This full write drops the previous configuration. The later steps add their bits to it, so
    // it has to come before them.
    wh_reg_write(hal, 0x09c0 + o, 0x800);
    wh_reg_rmw(hal, 0x1100 + o, 0, 1u << 8);
    if (qi.cbr_period) {
        wh_reg_write(hal, 0x08c0 + o, (qi.cbr_period & 0xffffff) | qi.cbr_overflow << 24);
        wh_reg_rmw(hal, 0x09c0 + o, 0, qi.cbr_overflow ? 0x101 : 0x1);
    }
    // The CAB queue is left out because its ready time goes into the same register further down,
    // computed from the beacon timing.
    if (qi.ready_time && qi.type != WH_TXQ_CAB)
        wh_reg_write(hal, 0x0900 + o, (qi.ready_time & 0xffffff) | 0x1000000);
    wh_reg_write(hal, 0x10c0 + o, (qi.burst_time & 0xfffff) | (qi.burst_time ? 1u << 20 : 0));
    if (qi.burst_time && (qi.qflags & 0x40))
        wh_reg_rmw(hal, 0x09c0 + o, 0, 1u << 9);
    if (qi.qflags & 0x10)
        wh_reg_rmw(hal, 0x1100 + o, 0, 1u << 21);
    if (qi.qflags & 0x80)
        wh_reg_rmw(hal, 0x1100 + o, 0, 1u << 9);
    if (qi.type == WH_TXQ_BEACON) {
        wh_reg_rmw(hal, 0x09c0 + o, 0, 0xa2);
        wh_reg_rmw(hal, 0x1100 + o, 0, 0x250000);
    } else if (qi.type == WH_TXQ_CAB) {
        wh_reg_rmw(hal, 0x09c0 + o, 0, 0x62);
        // Ready once the beacon is on its way: after the DMA beacon response,
        // less the back-off and the software beacon response.
        const ULONG rt = qi.ready_time * 1024 + hal->cfg.bcn_timing_a - hal->cfg.bcn_timing_s - hal->cfg.bcn_timing_d;
        wh_reg_write(hal, 0x0900 + o, rt | 0x1000000);
        wh_reg_rmw(hal, 0x1100 + o, 0, 0x40000);
    }
    if (qi.first_word & 1)
        wh_reg_rmw(hal, 0x1100 + o, 0, 0x240000);
    if (qi.extra) {
        // The queue number selects the location: queue 3 gives 2 * 3 + 80 = 86.
        wh_reg_write(hal, 0x0b00, 2 * q + 80);
        wh_reg_write(hal, 0x0b04, qi.extra);
        wh_reg_write(hal, 0x0b08, 9);
        wh_reg_rmw(hal, 0x09c0 + o, 0, 1u << 12);
    }
    ULONG *w = hal->txq_intr_masks;
    // Flag bit 0 controls two words and bits 1 to 3 one each. Bits are cleared as well as set, so
    // a reset also withdraws interrupts that the settings no longer ask for.
    set_bit(&w[0], q, qi.qflags & 1);
    set_bit(&w[1], q, qi.qflags & 1);
    set_bit(&w[2], q, qi.qflags & 2);
    set_bit(&w[3], q, qi.qflags & 4);
    set_bit(&w[4], q, qi.qflags & 8);
    write_intr_words(hal);
    return 1;
}

// Asks the queue to stop and polls until no frame is pending. The result is 1 if it drained within
// the first wait and 0 otherwise.
int wh_tessel_stop_tx_dma(wyn_hal *hal, ULONG q, ULONG timeout_us)
{
    if (q >= queue_limit(hal))
        return 0;
    if (timeout_us == 0)
        timeout_us = 4000;
    wh_reg_write(hal, 0x0880, 1u << q);
    // One poll per 100 microseconds: 250 gives two polls, and a timeout below 100 gives none.
    ULONG n = timeout_us / 100;
    bool stopped = false;
    for (ULONG i = 0; i < n; i++) {
        if (wh_num_tx_pending(hal, q) == 0) {
            stopped = true;
            break;
        }
        wh_delay_us(100);
    }
    const ULONG v = hal->mac_version;
    if (!stopped && (v == 7 || v == 9 || v == 10 || v == 11 || v == 14 || v == 15)) {
        // The start value comes from a running counter. If the counter moved on while the
        // registers were written, the value is already old, so it is taken once more.
        for (int k = 0; k < 2; k++) {
            const ULONG tsf = wh_reg_read(hal, 0x804c) >> 10;
            wh_reg_write(hal, 0x8100, 0xa0064);
            wh_reg_write(hal, 0x80fc, (tsf & 0xffff) | 0x10000);
            if ((wh_reg_read(hal, 0x804c) >> 10) == tsf)
                break;
        }
        // This bit is held for the second wait and must be cleared again on the way out, whether
        // the queue drained or not.
        wh_reg_rmw(hal, 0x8048, 0, 1u << 22);
        wh_delay_us(200);
        wh_reg_rmw(hal, 0x80fc, 1u << 16, 0);
        for (ULONG i = 0; i < n; i++) {
            if (wh_num_tx_pending(hal, q) == 0)
                break;
            wh_delay_us(100);
        }
        wh_reg_rmw(hal, 0x8048, 1u << 22, 0);
    }
    wh_reg_write(hal, 0x0880, 0);
    return stopped ? 1 : 0;
}

int wh_tessel_update_tx_trigger(wyn_hal *hal, int increase)
{
    const ULONG prev = hal->intr_enabled;
    // Interrupts are held off while the level is read and changed, then restored from prev.
    wh_tessel_set_interrupts(hal, prev & ~WH_INT_GLOBAL, 0);
    const ULONG reg = wh_reg_read(hal, 0x0030);
    const ULONG cur = (reg >> 4) & 0x3f;
    ULONG level = cur;
    if (increase)
        level = cur + (37 - (cur > 37 ? 37 : cur)) / 2;
    else if (cur > 1)
        level = cur - 1;
    if (level != cur)
        wh_reg_write(hal, 0x0030, (reg & ~0x3f0u) | (level & 0x3f) << 4);
    wh_tessel_set_interrupts(hal, prev, 0);
    hal->tx_trig_level = level;
    return level != cur ? 1 : 0;
}

// ---- Transmit descriptors --------------------------------------------------------------------------
void wh_tessel_setup_txdesc(wyn_hal *hal, wyn_hal_desc *ds, ULONG frame_len, ULONG frame_type, ULONG power,
                            ULONG keyix, ULONG, ULONG flags)
{
    // A power below the offset is the lowest power, not a wrapped-round maximum.
    const LONG sum = static_cast<LONG>(static_cast<USHORT>(power)) + wh_tessel(hal)->power_index_offset;
    // The field has six bits, so larger sums would spill into the flags above. With an offset of
    // 38, a power of 30 gives 68 and is held at 63.
    const ULONG p = static_cast<ULONG>(sum < 0 ? 0 : sum > 63 ? 63 : sum);
    const bool key = keyix != 0xffffffffu;
    // Both words are assigned, not merged. This call therefore comes before
    // wh_tessel_setup_rate_series and wh_tessel_fill_txdesc, which add to them.
    ds->hw[CTL0] = (frame_len & 0xfff) | p << 16 | ((flags & 0x20) ? 1u << 23 : 0) | ((flags & 0x1) ? 1u << 24 : 0) |
                   ((flags & 0x10) ? 1u << 29 : 0) | (key ? 1u << 30 : 0);
    ds->hw[CTL1] = (key ? (keyix & 0x7f) << 13 : 0) | (frame_type & 0xf) << 20 | ((flags & 0x2) ? 1u << 24 : 0);
}

int wh_tessel_setup_rate_series(wyn_hal *, wyn_hal_desc *ds, wyn_hal_desc *last, ULONG dur_update,
                                ULONG rtscts_rate, ULONG rtscts_duration, const wyn_hal_11n_series *series,
                                ULONG, ULONG flags)
{
    const bool prot = (flags & 0xc) != 0;
    // A refused rate leaves the descriptor as it was.
    if (prot && !rtscts_rate_ok(rtscts_rate))
        return 0;
    // Each of the four series has four bits of tries from bit 16 and five bits of rate from bit 0,
    // so series 1 has its tries at bit 20 and its rate at bit 5.
    ULONG c2 = dur_update ? 1u << 15 : 0, c3 = 0;
    for (int i = 0; i < 4; i++) {
        c2 |= (series[i].tries & 0xf) << (16 + 4 * i);
        c3 |= (series[i].rate & 0x1f) << (5 * i);
    }
    if (prot) {
        // The two protection bits exclude each other, so setting one clears the other. If both
        // flags are given, 0x4 wins.
        if (flags & 0x4)
            ds->hw[CTL0] = (ds->hw[CTL0] | 1u << 22) & ~(1u << 31);
        else
            ds->hw[CTL0] = (ds->hw[CTL0] | 1u << 31) & ~(1u << 22);
        c2 |= rtscts_duration & 0x7fff;
        c3 |= (rtscts_rate & 0x1f) << 20;
    }
    ds->hw[CTL2] = c2;
    ds->hw[CTL3] = c3;
    // wh_tessel_proc_txdesc reads rates and tries from the descriptor it is given, so the frame's
    // last descriptor needs its own copy.
    if (last) {
        last->hw[CTL2] = c2;
        last->hw[CTL3] = c3;
    }
    return 1;
}

int wh_tessel_fill_txdesc(wyn_hal *, wyn_hal_desc *ds, const ULONG *buf_addr, const ULONG *seg_len, ULONG, ULONG,
                          ULONG, int first, int last, const wyn_hal_desc *first_ds)
{
    const ULONG len = seg_len ? seg_len[0] & 0xfff : 0;
    ds->hw[BUF] = buf_addr ? buf_addr[0] : 0;
    if (first) {
        // The length is merged into the word that wh_tessel_setup_txdesc prepared. A second fill
        // without a new setup would mix the two lengths. 0x1000 marks that more segments follow.
        ds->hw[CTL1] |= len | (last ? 0 : 0x1000);
    } else {
        // Later descriptors take over a single bit of the first one's word, the one set for flag
        // 0x10 at setup.
        ds->hw[CTL0] = first_ds ? first_ds->hw[CTL0] & 0x20000000 : 0;
        if (last) {
            ds->hw[CTL1] = len;
            // The last descriptor gets the rate words as well, so the rate series must be set on
            // the first one before this call.
            ds->hw[CTL2] = first_ds ? first_ds->hw[CTL2] : 0;
            ds->hw[CTL3] = first_ds ? first_ds->hw[CTL3] : 0;
        } else {
            ds->hw[CTL1] = len | 0x1000;
            ds->hw[CTL2] = 0;
            ds->hw[CTL3] = 0;
        }
    }
    // A reused descriptor would otherwise still carry its done bit and be taken for finished.
    ds->hw[ST0] = 0;
    ds->hw[ST1] = 0;
    return 1;
}

void wh_tessel_clear_tx_status(wyn_hal *, wyn_hal_desc *ds)
{
    ds->hw[ST0] = 0;
    ds->hw[ST1] = 0;
}

int wh_tessel_proc_txdesc(wyn_hal *, wyn_hal_desc *ds)
{
    const ULONG s0 = ds->hw[ST0], s1 = ds->hw[ST1];
    // Not finished yet: ds->ts is left untouched and the caller has to try again.
    if (!(s1 & 1))
        return 15;
    wyn_hal_tx_status &ts = ds->ts;
    std::memset(&ts, 0, sizeof ts);
    ts.seqno = static_cast<USHORT>((s1 >> 1) & 0xfff);
    ts.tstamp = s0 >> 16;
    // Bit 0 reports success; the error bits are looked at just when it is clear.
    if (!(s0 & 1)) {
        if (s0 & 2)
            ts.status |= WH_TXERR_E1;
        if (s0 & 8)
            ts.status |= WH_TXERR_E3;
        if (s0 & 4)
            ts.status |= WH_TXERR_E2;
    }
    const ULONG final = (s1 >> 21) & 3;
    ts.final_series = static_cast<UCHAR>(final);
    // The status gives just the number of the series that ended the frame; its rate is taken from
    // the programmed word. Series 2 reads bits 10 to 14.
    ts.rate = static_cast<UCHAR>((ds->hw[CTL3] >> (5 * final)) & 0x1f);
    ts.rssi = static_cast<UCHAR>((s1 >> 13) & 0xff);
    ts.short_retry = static_cast<UCHAR>((s0 >> 4) & 0xf);
    // The chip's count covers the final series alone, so the programmed tries of the earlier ones
    // are added. With tries of 4 and 2, a final series of 2 and a count of 1, the result is 7.
    ULONG lr = (s0 >> 8) & 0xf;
    for (ULONG i = 0; i < final; i++)
        lr += (ds->hw[CTL2] >> (16 + 4 * i)) & 0xf;
    ts.long_retry = static_cast<UCHAR>(lr);
    ts.virt_coll = static_cast<UCHAR>((s0 >> 12) & 0xf);
    ts.zero = (s1 & (1u << 24)) ? 2 : 1; // the antenna the frame went out on
    return 0;
}

void wh_tessel_get_txintr_queues(wyn_hal *hal, ULONG *mask)
{
    *mask &= hal->txq_intr_bitmap;
    // The mask goes in as the queues asked about and comes out as those pending. Just these are
    // cleared, so the other queues' events wait for a later call.
    hal->txq_intr_bitmap &= ~*mask;
}

// ---- Receive -----------------------------------------------------------------------------------------
int wh_tessel_stop_rx_dma(wyn_hal *hal, ULONG timeout_us)
{
    if (timeout_us == 0)
        timeout_us = 10000;
    // Requests the stop, then waits for the bit with value 4 to clear; 0 means that it was still
    // set at the timeout.
    wh_reg_write(hal, 0x0008, 0x20);
    return wh_wait_reg(hal, 0x0008, 4, 0, timeout_us) ? 1 : 0;
}

void wh_tessel_start_pcu_rx(wyn_hal *hal)
{
    // Clears the bit that wh_tessel_stop_pcu_rx sets, then starts the counters again.
    wh_reg_rmw(hal, 0x8048, 1u << 5, 0);
    wh_tessel_mib_start(hal);
    wh_tessel_ani_reset(hal, 1);
}

void wh_tessel_stop_pcu_rx(wyn_hal *hal)
{
    wh_reg_rmw(hal, 0x8048, 0, 1u << 5);
    wh_tessel_mib_stop(hal);
}

void wh_tessel_set_rx_filter(wyn_hal *hal, ULONG bits)
{
    wh_reg_write(hal, 0x803c, (bits & 0xff) | ((bits & 0x200) ? 0x10 : 0));
    // Two filter bits have no place in the main register and go to a second one: 0x2100 gives
    // 0x2020020. The bit in 0x0034 follows whether that value is non-zero.
    const ULONG phy = ((bits & 0x2000) ? 0x20u : 0) | ((bits & 0x100) ? 0x2020000u : 0);
    wh_reg_write(hal, 0x810c, phy);
    wh_reg_rmw(hal, 0x0034, 0x10, phy ? 0x10 : 0);
}

int wh_tessel_setup_rxdesc(wyn_hal *, wyn_hal_desc *ds, ULONG size, ULONG flags)
{
    ds->hw[RX_CTL0] = 0;
    // The size field has twelve bits, so the largest buffer is 4095 bytes.
    ds->hw[RX_CTL1] = (size & 0xfff) | ((flags & 0x20) ? 0x2000 : 0);
    // With the status cleared, decode_rx returns 15 until the chip reports a frame.
    ds->hw[RX_ST0] = 0;
    ds->hw[RX_ST1] = 0;
    return 1;
}

int wh_tessel_proc_rxdesc(wyn_hal *hal, wyn_hal_desc *ds, ULONG, ULONG, ULONG, ULONG, wyn_hal_rx_status *rs)
{
    return decode_rx(hal, ds->hw[RX_ST0], ds->hw[RX_ST1], rs);
}

int wh_tessel_proc_rxdesc_saved(wyn_hal *hal, wyn_hal_desc *ds, ULONG, const wyn_hal_desc *, wyn_hal_rx_status *rs)
{
    // The chip may still write the descriptor: decode one copy of both words.
    const ULONG s0 = __atomic_load_n(&ds->hw[RX_ST0], __ATOMIC_ACQUIRE);
    const ULONG s1 = __atomic_load_n(&ds->hw[RX_ST1], __ATOMIC_ACQUIRE);
    return decode_rx(hal, s0, s1, rs);
}

// Gets the key index without decoding the whole frame, by the same rule as decode_rx, with 255 for
// no key. Either pointer may be null, and neither is written while the descriptor is unfinished.
int wh_tessel_get_rx_keyix(wyn_hal *, const wyn_hal_desc *ds, ULONG *keyix, ULONG *second)
{
    const ULONG s1 = ds->hw[RX_ST1];
    if (!(s1 & 1))
        return 15;
    if (second)
        *second = 0;
    if (keyix)
        *keyix = (s1 & 0x100) ? (s1 >> 9) & 0x7f : 255;
    return 0;
}
