// Interrupts of the 802.11n family, polled by the lower MAC: the pending
// check and the decode of the chip's cause registers, the interrupt masks;
// and the beacon timers, the generic TSF timers and the PA-calibration tick.
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG REG_ASYNC_CAUSE = 0x4038;
constexpr ULONG REG_SYNC_CAUSE = 0x4028;
constexpr ULONG ASYNC_CAUSES = 0xfffc0002;
constexpr ULONG SYNC_CAUSES = 0xfffe3f60;
constexpr ULONG CHIP_GONE = 0xffffffff;
constexpr ULONG PASS_THROUGH = 0x107d8be;
// With this bit, decode takes the status from 0xc0, 0xc4, 0xc8 and 0xd8, where reading clears it.
// Without it, the status is read from 0x80, 0x84, 0x88 and 0x98 and has to be written back.
constexpr ULONG W2_READ_CLEAR = 1u << 16;
constexpr ULONG W2_BIT5 = 1u << 5;

// Secondary status bit (0x8c, and 0xac for the mask) and its HAL bit.
const ULONG g_secondary[7][2] = {
    {24, 0x200000}, {29, 0x400000}, {26, 0x800000}, {25, 0x2000000},
    {30, 0x4000000}, {23, 0x20000000}, {22, 0x10000000},
};

// The interrupt path's register round trips block on WMI: they run under a
// mutex, at PASSIVE_LEVEL, never under a spin lock.
void intr_lock(wyn_hal *hal) { KeWaitForSingleObject(&hal->intr_lock, Executive, KernelMode, FALSE, nullptr); }
void intr_unlock(wyn_hal *hal) { KeReleaseMutex(&hal->intr_lock, FALSE); }

// A cause read that failed, or a chip that reads all ones, has nothing to report.
bool read_cause(wyn_hal *hal, ULONG reg, ULONG *value)
{
    return wh_reg_read_checked(hal, reg, value) && *value != CHIP_GONE;
}

// A cached value can be taken once: clearing the flag makes the next decode read the chip again.
// *out is not touched when there is nothing cached.
bool take_cached(UCHAR *valid, ULONG cached, ULONG *out)
{
    if (!*valid)
        return false;
    *valid = 0;
    *out = cached;
    return true;
}

// The decode under the interrupt lock; *set is already clear.
int decode(wyn_hal *hal, ULONG *set, int ack)
{
    ULONG w2 = hal->caps.cap_word2;
    bool rc = (w2 & W2_READ_CLEAR) != 0, b5 = (w2 & W2_BIT5) != 0;
    ULONG a, c;
    bool have_a = take_cached(&hal->cached_async_valid, hal->cached_async, &a);
    bool have_c = take_cached(&hal->cached_sync_valid, hal->cached_sync, &c);
    if (!have_a && !wh_reg_read_checked(hal, REG_ASYNC_CAUSE, &a))
        return 0;
    if (a == CHIP_GONE)
        return 0;
    ULONG s = 0;
    // The MAC's own status is read when an async cause is up, the caller is not acknowledging and
    // the low bits of 0x7044 read 2. Otherwise s stays 0 and the whole MAC part below is skipped.
    if ((a & ASYNC_CAUSES) && !ack) {
        ULONG ps;
        if (wh_reg_read_checked(hal, 0x7044, &ps) && (ps & 0xf) == 2 && !read_cause(hal, 0x80, &s))
            return 0;
    }
    if (!have_c && !wh_reg_read_checked(hal, REG_SYNC_CAUSE, &c))
        return 0;
    if (c == CHIP_GONE)
        return 0;
    ULONG d = c & SYNC_CAUSES;
    if (!s && !d && !a)
        return 0;

    ULONG out = 0;
    if (s) {
        ULONG sec = 0;
        if (s & (1u << 23)) {
            ULONG v = wh_reg_read(hal, 0x8c);
            for (const auto &m : g_secondary)
                if (v & (1u << m[0]))
                    sec |= m[1];
            if (!rc) {
                wh_reg_write(hal, 0x8c, v);
                // The secondary causes were acknowledged at 0x8c, so their summary bit is left out
                // of the final write to 0x80. The queue and timer bits are dropped further down
                // for the same reason.
                s &= ~(1u << 23);
            }
        }
        // This read replaces s, so the causes decoded below are the ones it cleared. The test of
        // bit 23 above still used the first reading.
        if (rc && !read_cause(hal, 0xc0, &s))
            return 0;
        out = s & PASS_THROUGH;
        if (hal->rx_alt_source ? (s & 0x81000000) : (s & 5))
            out |= WH_INT_RX;
        if (hal->tx_alt_source && (s & 0x40080000))
            out |= WH_INT_TX;
        if (s & 0x5c0) {
            // With the alternative source, bits 6 and 7 on their own add no TX here, while bit 8
            // or 10 does: status 0x40 adds nothing, 0x140 adds TX.
            if (!(hal->tx_alt_source && !(s & 0x500)))
                out |= WH_INT_TX;
            ULONG t0, t1;
            if (rc) {
                t0 = wh_reg_read(hal, 0xc4);
                t1 = wh_reg_read(hal, 0xc8);
            } else {
                t0 = wh_reg_read(hal, 0x84);
                wh_reg_write(hal, 0x84, t0);
                t1 = wh_reg_read(hal, 0x88);
                wh_reg_write(hal, 0x88, t1);
                s &= ~0x5c0u;
            }
            // Each register holds two ten-bit queue maps, one per half, and all four are merged:
            // t0 = 0x00040001 marks queues 0 and 2. The OR keeps queues noted by earlier decodes.
            hal->txq_intr_bitmap |= (t0 & 0x3ff) | ((t0 >> 16) & 0x3ff) | (t1 & 0x3ff) | ((t1 >> 16) & 0x3ff);
        }
        // Without capability bit 5 the timer status is read even when bit 28 is clear, because its
        // bit 4 is what reports the TIM timer.
        if ((s & (1u << 28)) || !b5) {
            ULONG t = wh_reg_read(hal, rc ? 0xd8 : 0x98);
            if ((s & (1u << 28)) || (t & 0xff80ff80)) {
                hal->gen_timer_trigger = t & 0xff80;
                // Triggers sit in bits 7 to 15 and thresholds in bits 23 to 31. The shifts bring
                // thresholds down so that bit i means timer i in both masks: bit 24 becomes bit 8.
                hal->gen_timer_threshold = (t >> 23) << 7;
                if (hal->gen_timer_trigger)
                    out |= WH_INT_GENTIMER;
            }
            if (!b5 && (t & 0x10))
                out |= WH_INT_TIM_TIMER;
            if (!rc) {
                wh_reg_write(hal, 0x98, t);
                s &= ~(1u << 28);
            }
        }
        out |= sec;
        if (!rc) {
            wh_reg_write(hal, 0x80, s);
            wh_reg_read(hal, 0x80);
        }
    }
    if (a) {
        if (ack) {
            wh_reg_write(hal, REG_ASYNC_CAUSE, a);
            wh_reg_read(hal, REG_ASYNC_CAUSE);
        } else if (a > 0x3ffff) {
            out |= WH_INT_GPIO;
        }
    }
    if (d) {
        if (c & (1u << 12)) {
            wh_reg_write(hal, 0x4000, 0x100);
            wh_reg_write(hal, 0x4000, 0);
            out |= WH_INT_HOST_IF_RESET;
        }
        if (c > 0x3ffff)
            out |= WH_INT_GPIO;
        wh_reg_write(hal, REG_SYNC_CAUSE, d);
        wh_reg_read(hal, REG_SYNC_CAUSE);
    }
    *set = out;
    return 1;
}

// Generic timer i: next-time register, period register, enable register and bit.
struct gen_timer_regs {
    ULONG next, period, enable, bit;
};
// Timer 7 has registers of its own and shares the enable register 0x8240 with the beacon timers.
// Timers 8 to 15 are laid out in rows: timer 10 uses 0x8188, 0x81a8 and the value 4 in 0x81c0. A
// smaller index would wrap in i - 8, so callers check gen_timer_index_ok first.
gen_timer_regs gen_timer(ULONG i)
{
    if (i == 7)
        return {0x821c, 0x823c, 0x8240, 0x80};
    return {0x8180 + 4 * (i - 8), 0x81a0 + 4 * (i - 8), 0x81c0, 1u << (i - 8)};
}
bool gen_timer_index_ok(ULONG i) { return i >= 7 && i <= 15; }

// The PA-calibration tick counter, one for the whole driver.
ULONG g_pa_cal_ticks;

} // namespace

// ---- Interrupts -----------------------------------------------------------------------------------
void wh_intr_init(wyn_hal *hal) { KeInitializeMutex(&hal->intr_lock, 0); }

// Reads the sync cause only if the async one shows nothing pending, which saves a round trip. The
// values read stay cached for wh_get_pending_interrupts, which then need not fetch them again.
int wh_is_interrupt_pending(wyn_hal *hal)
{
    intr_lock(hal);
    hal->cached_sync_valid = 0;
    int pending = 0;
    ULONG a, c;
    if (wh_reg_read_checked(hal, REG_ASYNC_CAUSE, &a)) {
        hal->cached_async = a;
        hal->cached_async_valid = 1;
        pending = (a & ASYNC_CAUSES) && a != CHIP_GONE;
    }
    if (!pending && wh_reg_read_checked(hal, REG_SYNC_CAUSE, &c)) {
        hal->cached_sync = c;
        hal->cached_sync_valid = 1;
        pending = (c & SYNC_CAUSES) && c != CHIP_GONE;
    }
    intr_unlock(hal);
    return pending;
}

int wh_get_pending_interrupts(wyn_hal *hal, ULONG *set, ULONG, ULONG, int ack_host_if)
{
    intr_lock(hal);
    *set = 0;
    // decode stores into *set just before it returns 1, so a return of 0 leaves *set at 0.
    int r = decode(hal, set, ack_host_if);
    // What the pending check cached is consumed here, whatever the outcome.
    hal->cached_async_valid = 0;
    hal->cached_sync_valid = 0;
    intr_unlock(hal);
    return r;
}

ULONG wh_get_interrupts(wyn_hal *hal) { return hal->intr_enabled; }

// Switches the old enables off first, then programs the masks, and switches the new enables on
// last. With keep_mac_masks the MAC registers and intr_enabled stay as they are and just the
// host-interface registers are written. Returns the set in force before the call.
ULONG wh_set_interrupts(wyn_hal *hal, ULONG set, int keep_mac_masks)
{
    intr_lock(hal);
    ULONG prev = hal->intr_enabled;
    bool b5 = (hal->caps.cap_word2 & W2_BIT5) != 0;
    if (prev & WH_INT_GLOBAL) {
        if (!keep_mac_masks) {
            wh_reg_write(hal, 0x24, 0);
            wh_reg_read(hal, 0x24);
        }
        wh_reg_write(hal, 0x402c, 0);
        wh_reg_read(hal, 0x402c);
        wh_reg_write(hal, 0x403c, 0);
        wh_reg_read(hal, 0x403c);
    }
    if (!keep_mac_masks) {
        ULONG m = set & 0x7d8be;
        if (set & WH_INT_TX) {
            if (hal->tx_alt_source) {
                m |= 0x40080000;
            } else {
                if (hal->txq_intr_masks[0])
                    m |= 0x40;
                if (hal->txq_intr_masks[2])
                    m |= 0x80;
            }
            if (hal->txq_intr_masks[1])
                m |= 0x100;
            if (hal->txq_intr_masks[3])
                m |= 0x400;
        }
        if (set & WH_INT_RX) {
            m |= hal->rx_alt_source ? 0x81000004 : 7;
            if (!b5)
                m |= 0x10000000;
        }
        ULONG sec = 0;
        for (const auto &e : g_secondary)
            if (set & e[1])
                sec |= 1u << e[0];
        // These constants are the HAL bits of g_secondary put together; bit 23 unmasks the summary
        // through which decode finds them. A row added to the table needs its bit here too.
        if (set & (0x6e00000 | 0x30000000))
            m |= 0x800000;
        if (set & WH_INT_GENTIMER)
            m |= 0x10000000;
        wh_reg_write(hal, 0xa0, m);
        wh_reg_read(hal, 0xa0);
        // The kept bits exclude the seven of g_secondary and bit 28, so secondary causes missing
        // from set are masked off.
        wh_reg_write(hal, 0xac, sec | (wh_reg_read(hal, 0xac) & 0x883fffff));
        hal->intr_enabled = set;
        if (!b5)
            wh_reg_rmw(hal, 0xb8, 0x10, (set & WH_INT_TIM_TIMER) ? 0x10 : 0);
    }
    if (set & WH_INT_GLOBAL) {
        if (!keep_mac_masks) {
            wh_reg_write(hal, 0x24, 1);
            wh_reg_read(hal, 0x24);
        }
        // GPIO bits start at 18: a pin mask of 3 gives 0xc0000, which decode recognises as a value
        // above 0x3ffff.
        ULONG gpio = (set & WH_INT_GPIO) ? hal->gpio_intr_mask << 18 : 0;
        wh_reg_write(hal, 0x403c, gpio | 2);
        wh_reg_write(hal, 0x4030, gpio | 2);
        wh_reg_write(hal, 0x402c, gpio | 0x23f60);
        wh_reg_write(hal, 0x4034, gpio | 0x23f60);
    }
    intr_unlock(hal);
    return prev;
}

// ---- Beacon timers ------------------------------------------------------------------------------------
void wh_beacon_init(wyn_hal *hal, ULONG next_tbtt, ULONG interval, ULONG opmode)
{
    // The shift is 7 here and 10 in wh_set_sta_beacon_timers, so these inputs count in eighths of
    // that function's unit: 800 here and 100 there both give 102400. The mask strips the flag in
    // bit 24 of interval, which is tested below.
    ULONG tbtt = next_tbtt << 7, period = (interval & 0x7ffff) << 7;
    ULONG enable = 0;
    wh_batch_begin(hal);
    if (opmode == 0)
        wh_reg_rmw(hal, 0x30, 0, 1u << 11);
    switch (opmode) {
    case 0:
    case 6:
        wh_reg_write(hal, 0x8200, tbtt);
        wh_reg_write(hal, 0x8204, tbtt - hal->cfg.bcn_timing_a);
        wh_reg_write(hal, 0x8208, tbtt - hal->cfg.bcn_timing_d);
        enable = 7;
        break;
    case 1:
    case 8:
    case 10:
        wh_reg_write(hal, 0x8200, tbtt);
        wh_reg_write(hal, 0x8204, 0xffff);
        wh_reg_write(hal, 0x8208, 0x7ffff);
        enable = 1;
        break;
    default:
        break;
    }
    wh_reg_write(hal, 0x8220, period);
    wh_reg_write(hal, 0x8224, period);
    wh_reg_write(hal, 0x8228, period);
    wh_batch_end(hal);
    // The reset comes after the timers are loaded and before they are enabled, so they are not
    // enabled against the old count.
    if (interval & (1u << 24))
        wh_reset_tsf(hal);
    wh_reg_rmw(hal, 0x8240, 0, enable);
}

void wh_set_sta_beacon_timers(wyn_hal *hal, const wyn_hal_sta_beacon_state *bs)
{
    ULONG interval = bs->interval & 0xffff;
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x8200, bs->next_tbtt << 10);
    wh_reg_write(hal, 0x8220, interval << 10);
    wh_reg_write(hal, 0x8224, interval << 10);
    wh_batch_end(hal);
    wh_reg_rmw(hal, 0x8018, 0xff00, ULONG(bs->bmiss_threshold & 0xff) << 8);
    ULONG b = interval > bs->sleep_duration ? interval : bs->sleep_duration;
    ULONG p = bs->dtim_period > bs->sleep_duration ? bs->dtim_period : bs->sleep_duration;
    // When both periods are equal, the next wake-up is the DTIM itself. With an interval of 100, a
    // DTIM period of 300 and a sleep duration of 100 they differ (100 and 300), so next_tbtt is
    // used; a sleep duration of 300 makes both 300 and selects next_dtim.
    ULONG e = b == p ? bs->next_dtim : bs->next_tbtt;
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x8214, (bs->next_dtim - 3) << 10);
    wh_reg_write(hal, 0x8210, (e - 3) << 10);
    wh_reg_write(hal, 0x80d4, 0x0a080000);
    wh_reg_write(hal, 0x80d8, (hal->caps.cap_word2 & W2_BIT5) ? 0x0a000000 : 0x00200000);
    wh_reg_write(hal, 0x8230, b << 10);
    wh_reg_write(hal, 0x8234, p << 10);
    wh_batch_end(hal);
    // Bits 1 and 2 belong to the timers at 0x8204 and 0x8208, which wh_beacon_init may have
    // enabled. The next line enables those at 0x8200, 0x8210 and 0x8214, after their registers are
    // written.
    wh_reg_rmw(hal, 0x8240, 0x6, 0);
    wh_reg_rmw(hal, 0x8240, 0, 0x31);
    wh_reg_write(hal, 0x813c, bs->reg_813c);
}

// ---- Generic timers ---------------------------------------------------------------------------------------
void wh_gen_timer_enable_tsf2(wyn_hal *hal)
{
    if (!hal->tsf2_flag)
        return;
    wh_reg_rmw(hal, 0x83a0, 0, 1);
    wh_reg_rmw(hal, 0x8020, 0, 1u << 25);
}

int wh_gen_timer_alloc(wyn_hal *hal, ULONG kind)
{
    ULONG first, last;
    // On MAC version 384, kind 0 gets timer 7 alone and other kinds share 8 to 15. Elsewhere kind
    // 0 may take any from 7 to 15 and other kinds get -1.
    if (hal->mac_version == 384) {
        first = kind == 0 ? 7 : 8;
        last = kind == 0 ? 7 : 15;
    } else {
        if (kind != 0)
            return -1;
        first = 7;
        last = 15;
    }
    for (ULONG i = first; i <= last; i++) {
        if (!(hal->gen_timer_free_mask & (1u << i)))
            continue;
        hal->gen_timer_free_mask &= ~(1u << i);
        if (kind == 1 && !hal->tsf2_flag) {
            // The flag has to be set before the call, as wh_gen_timer_enable_tsf2 returns at once
            // while it is clear.
            hal->tsf2_flag = 1;
            wh_gen_timer_enable_tsf2(hal);
        }
        return static_cast<int>(i);
    }
    return -1;
}

void wh_gen_timer_start(wyn_hal *hal, ULONG index, ULONG next, ULONG period)
{
    if (!gen_timer_index_ok(index))
        return;
    gen_timer_regs r = gen_timer(index);
    wh_reg_write(hal, r.next, next);
    wh_reg_write(hal, r.period, period);
    wh_reg_rmw(hal, r.enable, 0, r.bit);
    // Bit index unmasks the trigger and bit index + 16 the threshold, in the layout decode reads:
    // timer 9 sets 0x02000200.
    wh_reg_rmw(hal, 0xb8, 0, (1u << index) | (1u << (index + 16)));
}

void wh_gen_timer_stop(wyn_hal *hal, ULONG index)
{
    if (!gen_timer_index_ok(index))
        return;
    gen_timer_regs r = gen_timer(index);
    wh_reg_rmw(hal, r.enable, r.bit, 0);
    wh_reg_rmw(hal, 0xb8, (1u << index) | (1u << (index + 16)), 0);
}

void wh_gen_timer_free(wyn_hal *hal, ULONG index)
{
    if (!gen_timer_index_ok(index))
        return;
    // Stopping first keeps the timer from running on once its index can be handed to another
    // owner.
    wh_gen_timer_stop(hal, index);
    hal->gen_timer_free_mask |= 1u << index;
}

// Gives the masks of the last decode that found generic timer status. Reading does not clear them,
// so they can be stale unless WH_INT_GENTIMER was just reported.
void wh_gen_timer_get_intr(wyn_hal *hal, ULONG *trigger, ULONG *threshold)
{
    *trigger = hal->gen_timer_trigger;
    *threshold = hal->gen_timer_threshold;
}

// ---- PA calibration ------------------------------------------------------------------------------------
// The lower MAC's GPIO state bit is of no use to this family.
void wh_pa_cal_tick(wyn_hal *hal, ULONG)
{
    if (hal->pa_cal_due == 0) {
        g_pa_cal_ticks = 0;
        return;
    }
    // Three ticks pass and the fourth acts and restarts the count, so a stage is tried once in
    // four ticks.
    if (++g_pa_cal_ticks <= 3)
        return;
    g_pa_cal_ticks = 0;
    switch (hal->pa_cal_due) {
    case 1:
        wh_pa_offset_cal(hal, FALSE);
        if (hal->cfg.rssi_txpower_enable)
            hal->rssi_power_level = 0;
        hal->pa_cal_due = 2;
        break;
    case 2:
        // Stage 2 waits until bits 1 to 8 are nonzero, then clears bit 25 and ends the sequence.
        // While they are zero the stage stays at 2 and is tried again four ticks later.
        if (wh_reg_read(hal, 0xa270) & 0x1fe) {
            wh_reg_rmw(hal, 0xa270, 1u << 25, 0);
            hal->pa_cal_due = 0;
        }
        break;
    default:
        hal->pa_cal_due = 0;
        break;
    }
}
