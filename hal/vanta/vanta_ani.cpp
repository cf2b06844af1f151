// Adaptive noise immunity: PHY errors per unit of listen time raise or
// lower five baseband immunity parameters, whose levels are kept per
// channel.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Each command is a single bit because wh_ani_control ANDs it with ani_func_mask before its
// switch. A command whose bit is missing there becomes 0, reaches the default case and is refused.
// A mask of 48, for example, leaves just CMD_FIR (16) and CMD_SPUR (32).
enum : ULONG {
    CMD_PRESENT = 1,
    CMD_NOISE = 2,
    CMD_OFDM_WEAK = 4,
    CMD_CCK_WEAK = 8,
    CMD_FIR = 16,
    CMD_SPUR = 32,
};
constexpr ULONG OPMODE_ADHOC = 0, OPMODE_STA = 1, OPMODE_AP = 6;
constexpr ULONG REG_OFDM_PHYERR = 0x812c, REG_OFDM_MASK = 0x8130;
constexpr ULONG REG_CCK_PHYERR = 0x8134, REG_CCK_MASK = 0x8138;
constexpr ULONG REG_FILTER_MASK = 0x816c;
constexpr ULONG OFDM_MASK = 0x20000, CCK_MASK = 0x2000000, BOTH_MASK = 0x2020000;
constexpr ULONG PHYERR_MAX = 0xc00000;
constexpr ULONG RX_FILTER_PHYERR = 0x100;
constexpr UCHAR NOISE_MAX = 4, SPUR_MAX = 7, FIR_MAX = 2;

// Gives the start value from which a counter reaches PHYERR_MAX after trig_high errors. A trigger
// of 500 gives 0xc00000 - 500 = 0xbffe0c. A trigger above PHYERR_MAX gives 0, as the subtraction
// would wrap.
ULONG base_for(ULONG trig_high) { return trig_high > PHYERR_MAX ? 0 : PHYERR_MAX - trig_high; }

// Prepares a record with no channel: the zeroed freq marks it free for find_record, and the zeroed
// cycles makes the next listen_time call take a new snapshot. The levels set here are just stored;
// the chip sees them when wh_ani_reset sends them as commands.
void init_record(wyn_hal_ani_state *a)
{
    std::memset(a, 0, sizeof *a);
    a->noise_level = NOISE_MAX;
    a->spur_level = SPUR_MAX;
    a->ofdm_trig_high = 500;
    a->ofdm_trig_low = 200;
    a->cck_trig_high = 200;
    a->cck_trig_low = 100;
    a->rssi_thr_low = 7;
    a->rssi_thr_high = 40;
    a->ofdm_base = base_for(a->ofdm_trig_high);
    a->cck_base = base_for(a->cck_trig_high);
}

bool enabled(const wyn_hal *hal) { return hal->ani_enable & 1; }
bool ap_mode(const wyn_hal *hal) { return hal->opmode == OPMODE_AP; }

// Replaces width bits of a register, starting at shift. The mask also cuts the sign bits off a
// negative level that was cast to ULONG: -55 in an 8-bit field is written as 0xc9. Width must stay
// below 32, or the shift that builds the mask is undefined.
void rmw_field(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value)
{
    ULONG mask = ((1u << width) - 1) << shift;
    wh_reg_rmw(hal, reg, mask, (value << shift) & mask);
}

// Divides the first node statistic, kept in 1/128 steps, by 128 and rounds to nearest. Bit 6 is
// the half: 5184 (40 * 128 + 64) has it set and gives 41, while 5183 gives 40.
LONG beacon_rssi(const wyn_hal *hal)
{
    LONG r = static_cast<LONG>(hal->ani_node_stats[0]);
    return (r & 0x40) ? (r + 127) >> 7 : r / 128;
}

void pktlog(wyn_hal *hal, ULONG report)
{
    const wyn_hal_ani_state *a = hal->ani_cur;
    // The record has a fixed 60-byte layout, filled by offset; bytes not written below stay 0.
    // memcpy is used so that the layout doesn't hang on struct padding or alignment.
    UCHAR rec[60] = {};
    rec[0] = enabled(hal) ? 1 : 0;
    rec[1] = a->noise_level;
    rec[2] = a->spur_level;
    rec[3] = a->ofdm_weak_off;
    rec[4] = a->cck_weak_high;
    // The listen time is cut to its low 16 bits here, so a window of 65536 ms or more shows up
    // wrapped in the log.
    USHORT fir = a->fir_level, lt = static_cast<USHORT>(a->listen_time);
    std::memcpy(rec + 6, &fir, 2);
    std::memcpy(rec + 8, &lt, 2);
    std::memcpy(rec + 12, &a->cycles, 4);
    std::memcpy(rec + 16, &a->ofdm_count, 4);
    std::memcpy(rec + 20, &a->cck_count, 4);
    for (int i = 0; i < 6; i++) {
        ULONG v = a->pktlog_vals[i];
        std::memcpy(rec + 28 + 4 * i, &v, 4);
    }
    wyn_hal_pktlog_ani(hal->dev, rec, report);
}

// Counts a raise or a lowering of one parameter.
void count_change(ULONG old_level, ULONG new_level, ULONG &up, ULONG &down)
{
    if (new_level > old_level)
        up++;
    else if (new_level < old_level)
        down++;
}

// Listen time since the last call in ms; 0 after a counter restart.
LONG listen_time(wyn_hal *hal)
{
    wyn_hal_ani_state *a = hal->ani_cur;
    ULONG tx = wh_reg_read(hal, 0x80ec), rx = wh_reg_read(hal, 0x80f0), cc = wh_reg_read(hal, 0x80f8);
    LONG t = 0;
    // A stored cycle count of 0 means there is no earlier snapshot, and a smaller current count
    // means the counter wrapped or was reset. No difference can be taken in either case, so the
    // time is 0.
    if (a->cycles == 0 || cc < a->cycles) {
        hal->ani_stats.listen_restarts++;
    } else {
        // What is left of the elapsed cycles after transmit and receive time is listen time. The
        // result can be negative when those two grew by more than the cycle count; wh_ani_poll
        // discards its window then.
        LONG clocks = static_cast<LONG>(cc - a->cycles - (tx - a->tx_frames) - (rx - a->rx_frames));
        // Clocks per millisecond, from the low byte of the clock rate: a rate of 44 gives 44000,
        // so 4400000 free clocks are 100 ms. A rate of 0 yields 0 ms instead of a division by
        // zero.
        LONG div = static_cast<LONG>((wh_get_clock_rate(hal) & 0xff) * 1000);
        t = div ? clocks / div : 0;
    }
    // The snapshot is stored on both paths, so the next call measures from here even after a
    // counter restart.
    a->tx_frames = tx;
    a->rx_frames = rx;
    a->cycles = cc;
    return t;
}

// Opens a new measuring window: zero listen time, zero counts, and the hardware counters back at
// their bases. The cycle snapshot is left alone, so listen time runs on from the last poll.
// ani_cur must be set.
void restart(wyn_hal *hal)
{
    if (!enabled(hal))
        return;
    wyn_hal_ani_state *a = hal->ani_cur;
    a->listen_time = 0;
    if (hal->ani_hw_counters) {
        // The bases are worked out again because wh_ani_reset may have changed the triggers since
        // the last window.
        a->ofdm_base = base_for(a->ofdm_trig_high);
        a->cck_base = base_for(a->cck_trig_high);
        wh_batch_begin(hal);
        wh_reg_write(hal, REG_OFDM_PHYERR, a->ofdm_base);
        wh_reg_write(hal, REG_CCK_PHYERR, a->cck_base);
        wh_reg_write(hal, REG_OFDM_MASK, OFDM_MASK);
        wh_reg_write(hal, REG_CCK_MASK, CCK_MASK);
        wh_reg_write(hal, REG_FILTER_MASK, BOTH_MASK);
        wh_batch_end(hal);
        wh_update_mib_counters(hal);
    }
    // These must go to zero together with the counter presets: take_counts adds the growth over
    // the stored count to the totals.
    a->ofdm_count = 0;
    a->cck_count = 0;
}

// The counts since the bases, and their increases added to the totals.
void take_counts(wyn_hal *hal, ULONG c1, ULONG c2)
{
    wyn_hal_ani_state *a = hal->ani_cur;
    // Errors are measured from the preset base, not from 0. If the stored count was 20 and the
    // counter is now 30 above its base, the total grows by 10 and 30 becomes the stored count.
    ULONG ofdm = c1 - a->ofdm_base, cck = c2 - a->cck_base;
    hal->ani_stats.ofdm_errors += ofdm - a->ofdm_count;
    hal->ani_stats.cck_errors += cck - a->cck_count;
    a->ofdm_count = ofdm;
    a->cck_count = cck;
}

// Sends a command with report 0. False means it was masked out, out of range or had no current
// record; the step functions use that to move on to the next parameter.
bool cmd(wyn_hal *hal, ULONG c, ULONG v) { return wh_ani_control(hal, c, v, 0) != 0; }

bool cck_or_2g_ofdm(wyn_hal *hal)
{
    if (!hal->curchan)
        return false;
    ULONG m = wh_get_chan_mode(hal, &hal->curchan->chan);
    return m == 2 || m == 3;
}

// Raises the FIR level by one. At the top level, 2, it returns true without sending a command.
bool raise_fir(wyn_hal *hal)
{
    const wyn_hal_ani_state *a = hal->ani_cur;
    if (a->fir_level > 1)
        return true;
    return cmd(hal, CMD_FIR, a->fir_level + 1u);
}

// Answers too many OFDM errors with one stage of extra immunity: noise level first, then spur
// level, then FIR level and weak signal detection. A stage that is at its maximum or whose command
// is refused passes on to the next. The last stage depends on the beacon signal, which an access
// point doesn't use.
void ofdm_err_step(wyn_hal *hal)
{
    if (!enabled(hal))
        return;
    const wyn_hal_ani_state *a = hal->ani_cur;
    if (a->noise_level < NOISE_MAX && cmd(hal, CMD_NOISE, a->noise_level + 1u))
        return;
    if (a->spur_level < SPUR_MAX && cmd(hal, CMD_SPUR, a->spur_level + 1u))
        return;
    if (ap_mode(hal)) {
        raise_fir(hal);
        return;
    }
    LONG rssi = beacon_rssi(hal);
    // With a strong beacon, above 40 by default, weak signal detection can be given up. Switching
    // it off also takes the spur level back to 0, and the FIR level is raised only in a later
    // step, once detection is off.
    if (rssi > a->rssi_thr_high) {
        if (!a->ofdm_weak_off) {
            if (cmd(hal, CMD_OFDM_WEAK, 0))
                cmd(hal, CMD_SPUR, 0);
            return;
        }
        raise_fir(hal);
    } else if (rssi > a->rssi_thr_low) {
        // In the middle range, 8 to 40 by default, the beacon may need weak signal detection, so
        // it is switched back on before the FIR level goes up.
        if (a->ofdm_weak_off)
            cmd(hal, CMD_OFDM_WEAK, 1);
        raise_fir(hal);
    } else if (cck_or_2g_ofdm(hal)) {
        // With a beacon at or below the low threshold, channel modes 2 and 3 get detection off and
        // FIR level 0. Other modes are left as they are.
        if (!a->ofdm_weak_off)
            cmd(hal, CMD_OFDM_WEAK, 0);
        if (a->fir_level != 0)
            cmd(hal, CMD_FIR, 0);
    }
}

// Answers too many CCK errors. It differs from the OFDM step in that it touches neither spur level
// nor weak signal detection: after the noise level it either raises the FIR level or, for a weak
// beacon in modes 2 and 3, clears it.
void cck_err_step(wyn_hal *hal)
{
    if (!enabled(hal))
        return;
    const wyn_hal_ani_state *a = hal->ani_cur;
    if (a->noise_level < NOISE_MAX && cmd(hal, CMD_NOISE, a->noise_level + 1u))
        return;
    if (ap_mode(hal) || beacon_rssi(hal) > a->rssi_thr_low) {
        raise_fir(hal);
        return;
    }
    if (cck_or_2g_ofdm(hal) && a->fir_level != 0)
        cmd(hal, CMD_FIR, 0);
}

// Takes back one stage of immunity after a quiet window, and stops at the first command that
// succeeds. Spur and noise levels come last, the reverse of the order in which ofdm_err_step
// raises them.
void lower_immunity(wyn_hal *hal)
{
    const wyn_hal_ani_state *a = hal->ani_cur;
    if (!ap_mode(hal)) {
        LONG rssi = beacon_rssi(hal);
        // Above the high threshold, detection and FIR level are left alone and the spur level is
        // tried next. At or below it, detection comes back on first in the middle range; otherwise
        // the FIR level drops by one.
        if (rssi <= a->rssi_thr_high) {
            if (rssi > a->rssi_thr_low && a->ofdm_weak_off) {
                if (cmd(hal, CMD_OFDM_WEAK, 1))
                    return;
            } else if (a->fir_level > 0 && cmd(hal, CMD_FIR, a->fir_level - 1u)) {
                return;
            }
        }
    } else if (a->fir_level > 0 && cmd(hal, CMD_FIR, a->fir_level - 1u)) {
        return;
    }
    if (a->spur_level > 0 && cmd(hal, CMD_SPUR, a->spur_level - 1u))
        return;
    if (a->noise_level > 0)
        cmd(hal, CMD_NOISE, a->noise_level - 1u);
}

// The channel's record: its own, a free one, or the least recently used one
// (which starts over for this channel).
wyn_hal_ani_state *find_record(wyn_hal *hal, const wyn_hal_channel *chan)
{
    // A freq of 0 marks a free record, and the match is by frequency alone. The whole array is
    // searched before a free record is taken, so a channel that has a record gets it back with its
    // learned levels.
    wyn_hal_ani_state *free_rec = nullptr, *lru = &hal->ani[0];
    for (wyn_hal_ani_state &a : hal->ani) {
        if (a.freq == chan->freq)
            return &a;
        if (a.freq == 0 && !free_rec)
            free_rec = &a;
        if (a.last_used < lru->last_used)
            lru = &a;
    }
    wyn_hal_ani_state *a = free_rec;
    if (!a) {
        a = lru;
        // The evicted channel loses its levels and triggers. Without this the new channel would
        // inherit them, along with the old counts and cycle snapshot.
        init_record(a);
    }
    a->freq = chan->freq;
    a->chan_flags = chan->flags;
    return a;
}

void set_phyerr_filter(wyn_hal *hal, bool on)
{
    ULONG f = wh_get_rx_filter(hal);
    wh_set_rx_filter(hal, on ? f | RX_FILTER_PHYERR : f & ~RX_FILTER_PHYERR);
}

// Doesn't open a register batch of its own; both callers wrap it in one.
void write_counter_masks(wyn_hal *hal)
{
    wh_reg_write(hal, REG_OFDM_MASK, OFDM_MASK);
    wh_reg_write(hal, REG_CCK_MASK, CCK_MASK);
    wh_reg_write(hal, REG_FILTER_MASK, BOTH_MASK);
}

} // namespace

// ---- Immunity commands ----------------------------------------------------------------------------------
int wh_ani_control(wyn_hal *hal, ULONG command, ULONG value, ULONG report)
{
    // wh_ani_attach leaves ani_cur null and wh_ani_reset sets it, so commands sent in between are
    // refused with 0.
    wyn_hal_ani_state *a = hal->ani_cur;
    if (!a)
        return 0;
    wyn_hal_ani_stats &s = hal->ani_stats;
    switch (command & hal->ani_func_mask) {
    case CMD_PRESENT:
        break;
    case CMD_NOISE: {
        if (value > NOISE_MAX)
            return 0;
        // Each row of the table belongs to one register field and the level picks the column,
        // which is why the range check comes first. Rows 1 and 2 share register 0x985c.
        const LONG(*t)[5] = hal->ani_tables;
        rmw_field(hal, 0x9850, 20, 8, static_cast<ULONG>(t[0][value]));
        rmw_field(hal, 0x985c, 7, 8, static_cast<ULONG>(t[2][value]));
        rmw_field(hal, 0x985c, 15, 7, static_cast<ULONG>(t[1][value]));
        rmw_field(hal, 0x9858, 18, 8, static_cast<ULONG>(t[3][value]));
        count_change(a->noise_level, value, s.noise_up, s.noise_down);
        a->noise_level = static_cast<UCHAR>(value);
        break;
    }
    case CMD_OFDM_WEAK: {
        bool on = value != 0;
        // Off is expressed by filling the threshold fields with ones: 127 in seven bits, 63 in
        // six, 31 in five. Bit 0 of 0x986c is the switch itself.
        ULONG m1_low = on ? 50 : 127, m2_low = on ? 40 : 127, m2c_low = on ? 48 : 63;
        ULONG m1 = on ? 77 : 127, m2 = on ? 64 : 127, m2c = on ? 16 : 31;
        ULONG r = wh_reg_read(hal, 0x986c) & ~(0x7fu << 14 | 0x7fu << 21 | 0x3fu << 8 | 1u);
        wh_reg_write(hal, 0x986c, r | m1_low << 14 | m2_low << 21 | m2c_low << 8 | (on ? 1 : 0));
        r = wh_reg_read(hal, 0x9868) & ~(0x7fu << 17 | 0x7fu << 24 | 0x1fu);
        wh_reg_write(hal, 0x9868, r | m1 << 17 | m2 << 24 | m2c);
        r = wh_reg_read(hal, 0x99c0) & ~(0x7fu << 14 | 0x7fu << 21 | 0x7fu | 0x7fu << 7);
        wh_reg_write(hal, 0x99c0, r | m1_low << 14 | m2_low << 21 | m1 | m2 << 7);
        // The old state is read before the field is overwritten, so that repeating the present
        // setting counts as no change. The field is stored inverted: value 1 switches detection on
        // and stores 0.
        bool was_off = a->ofdm_weak_off != 0;
        if (was_off && on)
            s.ofdm_weak_on++;
        else if (!was_off && !on)
            s.ofdm_weak_off++;
        a->ofdm_weak_off = on ? 0 : 1;
        break;
    }
    case CMD_CCK_WEAK: {
        bool high = value != 0;
        rmw_field(hal, 0xa208, 0, 6, high ? 6 : 8);
        if (high && !a->cck_weak_high)
            s.cck_weak_up++;
        else if (!high && a->cck_weak_high)
            s.cck_weak_down++;
        a->cck_weak_high = high ? 1 : 0;
        break;
    }
    case CMD_FIR:
        if (value > FIR_MAX)
            return 0;
        // Levels 0, 1 and 2 are written as 0, 4 and 8.
        rmw_field(hal, 0x9858, 12, 6, value * 4);
        count_change(a->fir_level, value, s.fir_up, s.fir_down);
        a->fir_level = static_cast<UCHAR>(value);
        break;
    case CMD_SPUR:
        if (value > SPUR_MAX)
            return 0;
        // Levels 0 to 7 are written as 2, 4 and so on up to 16.
        rmw_field(hal, 0x9924, 1, 7, 2 * (value + 1));
        count_change(a->spur_level, value, s.spur_up, s.spur_down);
        a->spur_level = static_cast<UCHAR>(value);
        break;
    default:
        return 0;
    }
    // Logged after the fields are updated, so the record shows the new levels. Refused commands
    // return earlier and leave no entry.
    pktlog(hal, report);
    return 1;
}

// ---- MIB counters -------------------------------------------------------------------------------------------
void wh_ani_mib_on(wyn_hal *hal)
{
    wh_update_mib_counters(hal);
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x8124, 0);
    wh_reg_write(hal, 0x8128, 0);
    wh_reg_write(hal, 0x0040, 0);
    write_counter_masks(hal);
    wh_batch_end(hal);
}

void wh_ani_mib_off(wyn_hal *hal)
{
    wh_reg_write(hal, 0x0040, 2);
    wh_update_mib_counters(hal);
    wh_reg_write(hal, 0x0040, 4);
    wh_reg_write(hal, 0x8124, 0);
    wh_reg_write(hal, 0x8128, 0);
}

// ---- Attach, detach, reset ------------------------------------------------------------------------------
void wh_ani_attach(wyn_hal *hal)
{
    for (wyn_hal_ani_state &a : hal->ani)
        init_record(&a);
    // No channel is chosen yet; the first wh_ani_reset with a current channel and immunity enabled
    // picks a record.
    hal->ani_cur = nullptr;
    hal->ani_use_clock = 0;
    hal->ani_hw_counters = 1;
    wh_batch_begin(hal);
    // The records have just been set up alike, so the bases of the first one serve for whichever
    // is chosen later.
    wh_reg_write(hal, REG_OFDM_PHYERR, hal->ani[0].ofdm_base);
    wh_reg_write(hal, REG_CCK_PHYERR, hal->ani[0].cck_base);
    wh_batch_end(hal);
    wh_ani_mib_on(hal);
    hal->ani_period = 100;
    if (hal->cfg.ani_enable)
        hal->ani_enable |= 1;
}

void wh_ani_detach(wyn_hal *hal)
{
    // wh_ani_attach sets this flag. wh_detach also runs for an attach that failed before that
    // point, when there are no counters to stop.
    if (!hal->ani_hw_counters)
        return;
    wh_ani_mib_off(hal);
    wh_reg_write(hal, REG_OFDM_PHYERR, 0);
    wh_reg_write(hal, REG_CCK_PHYERR, 0);
}

void wh_ani_reset(wyn_hal *hal)
{
    if (!enabled(hal) || !hal->curchan)
        return;
    const wyn_hal_channel *chan = &hal->curchan->chan;
    wyn_hal_ani_state *a = find_record(hal, chan);
    // The clock is advanced before it is stored, so the record in use holds the highest stamp and
    // is the last to be evicted.
    a->last_used = ++hal->ani_use_clock;
    hal->ani_cur = a;

    if (hal->opmode != OPMODE_STA && hal->opmode != OPMODE_ADHOC) {
        hal->ani_stats.resets++;
        // Set before the commands below, because it decides which of them work. An access point on
        // 2 GHz gets 48, spur and FIR only; on other channels the mask is 0, so the five commands
        // are refused and change nothing.
        if (ap_mode(hal))
            hal->ani_func_mask = (chan->flags & WH_CHAN_2GHZ) ? 48 : 0;
        cmd(hal, CMD_NOISE, 0);
        cmd(hal, CMD_SPUR, 0);
        cmd(hal, CMD_FIR, 0);
        cmd(hal, CMD_OFDM_WEAK, 0);
        cmd(hal, CMD_CCK_WEAK, 0);
        set_phyerr_filter(hal, true);
        if (ap_mode(hal)) {
            // The configured triggers must be in place before restart, which derives the counter
            // bases from them.
            a->ofdm_trig_high = hal->cfg.ani_start[0];
            a->ofdm_trig_low = hal->cfg.ani_start[1];
            a->cck_trig_high = hal->cfg.ani_start[2];
            a->cck_trig_low = hal->cfg.ani_start[3];
        }
        restart(hal);
        return;
    }
    // Station and ad hoc modes send the record's learned levels to the chip again. The values
    // equal the stored ones, so no raise or lowering is counted. A level of 0 sends nothing.
    if (a->noise_level)
        cmd(hal, CMD_NOISE, a->noise_level);
    if (a->spur_level)
        cmd(hal, CMD_SPUR, a->spur_level);
    if (a->ofdm_weak_off)
        cmd(hal, CMD_OFDM_WEAK, 0);
    if (a->cck_weak_high)
        cmd(hal, CMD_CCK_WEAK, a->cck_weak_high);
    if (a->fir_level)
        cmd(hal, CMD_FIR, a->fir_level);
    // Without hardware counters the receive filter lets PHY errors through; with them, the filter
    // bit is cleared.
    if (!hal->ani_hw_counters) {
        restart(hal);
        set_phyerr_filter(hal, true);
        return;
    }
    set_phyerr_filter(hal, false);
    restart(hal);
    wh_batch_begin(hal);
    write_counter_masks(hal);
    wh_batch_end(hal);
}

// ---- Poll and MIB event -------------------------------------------------------------------------------------
void wh_ani_poll(wyn_hal *hal, const ULONG stats[6], const wyn_hal_channel *)
{
    wyn_hal_ani_state *a = hal->ani_cur;
    if (!a)
        return;
    // Copied before any step runs, since beacon_rssi reads the first of these values.
    std::memcpy(hal->ani_node_stats, stats, sizeof hal->ani_node_stats);
    LONG t = listen_time(hal);
    if (t < 0) {
        hal->ani_stats.neg_listen++;
        restart(hal);
        return;
    }
    a->listen_time += static_cast<ULONG>(t);
    if (hal->ani_hw_counters) {
        wh_update_mib_counters(hal);
        ULONG c1 = wh_reg_read(hal, REG_OFDM_PHYERR), c2 = wh_reg_read(hal, REG_CCK_PHYERR);
        // A counter is preset to its base, so a reading below it can't be a count. The poll ends
        // here rather than let take_counts subtract a larger base and wrap.
        if (c1 < a->ofdm_base || c2 < a->cck_base) {
            // The counters were reset underneath: preset them again.
            if (c1 < a->ofdm_base) {
                wh_reg_write(hal, REG_OFDM_PHYERR, a->ofdm_base);
                wh_reg_write(hal, REG_OFDM_MASK, OFDM_MASK);
            }
            if (c2 < a->cck_base) {
                wh_reg_write(hal, REG_CCK_PHYERR, a->cck_base);
                wh_reg_write(hal, REG_CCK_MASK, CCK_MASK);
            }
            wh_reg_write(hal, REG_FILTER_MASK, BOTH_MASK);
            return;
        }
        take_counts(hal, c1, c2);
    }
    // Checked after the counts are taken, so the error totals keep growing while the adjustment
    // itself is disabled.
    if (!enabled(hal))
        return;
    // 64 bits, so that listen time multiplied by a trigger can't overflow.
    ULONGLONG l = a->listen_time;
    // Triggers are errors per second of listen time. Past five periods, 500 ms, a quiet window
    // lowers immunity: at 600 ms the default low triggers allow 120 OFDM and 60 CCK errors.
    // Between one and five periods only excess is acted on: at 200 ms, more than 100 OFDM or 40
    // CCK errors.
    if (l > 5ull * hal->ani_period) {
        if (a->ofdm_count <= l * a->ofdm_trig_low / 1000 && a->cck_count <= l * a->cck_trig_low / 1000)
            lower_immunity(hal);
    } else if (l <= hal->ani_period) {
        return;
    } else if (a->ofdm_count > l * a->ofdm_trig_high / 1000) {
        ofdm_err_step(hal);
    } else if (a->cck_count > l * a->cck_trig_high / 1000) {
        cck_err_step(hal);
    } else {
        // Neither quiet nor noisy: the window stays open and keeps gathering until it passes one
        // of the limits.
        return;
    }
    restart(hal);
}

void wh_proc_mib_event(wyn_hal *hal, const ULONG stats[6])
{
    wh_reg_write(hal, 0x8124, 0);
    wh_reg_write(hal, 0x8128, 0);
    if (!(wh_reg_read(hal, 0x8258) & 2))
        wh_reg_write(hal, 0x8258, 1);
    wh_update_mib_counters(hal);
    std::memcpy(hal->ani_node_stats, stats, sizeof hal->ani_node_stats);
    wyn_hal_ani_state *a = hal->ani_cur;
    if (!enabled(hal) || !a)
        return;
    ULONG c1 = wh_reg_read(hal, REG_OFDM_PHYERR), c2 = wh_reg_read(hal, REG_CCK_PHYERR);
    // Only a counter past its limit raised the event.
    if ((c1 & PHYERR_MAX) != PHYERR_MAX && (c2 & PHYERR_MAX) != PHYERR_MAX)
        return;
    take_counts(hal, c1, c2);
    // The count is compared with the trigger directly, not scaled by listen time, because the base
    // lies that many errors below the limit. Both counters can be over at once, and then both
    // steps run.
    if (a->ofdm_count > a->ofdm_trig_high)
        ofdm_err_step(hal);
    if (a->cck_count > a->cck_trig_high)
        cck_err_step(hal);
    // Puts the counters back below the limit, so the next event again needs a full trigger's worth
    // of errors.
    restart(hal);
}
