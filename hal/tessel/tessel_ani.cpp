// The legacy family's adaptive noise immunity: PHY errors counted against
// the time the medium was idle raise or lower five baseband immunity
// controls, with the levels kept per channel.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Each code is a single bit, but wh_tessel_ani_control switches on the whole value, so codes must
// be passed one at a time and not combined.
enum : ULONG { CTL_NOISE = 2, CTL_OFDM_WEAK = 4, CTL_CCK_WEAK = 8, CTL_FIRST_STEP = 16, CTL_SPUR = 32 };
// Both preloads lie just under 0xc00000, the level wh_tessel_ani_mib_event tests for: 0xc00000 -
// 500 = 0xbffe0c and 0xc00000 - 200 = 0xbfff38.
constexpr ULONG OFDM_PRELOAD = 0xbffe0c, CCK_PRELOAD = 0xbfff38;
constexpr ULONG PHY_ERR_CODE_OFDM = 17, PHY_ERR_CODE_CCK = 25;

// Only bit 0 counts. The two raise functions, the poll and the reset check it; wh_tessel_ani_lower
// and wh_tessel_ani_control do not, so they rely on their callers.
bool enabled(const wyn_hal *hal) { return (hal->ani_enable & 1) != 0; }

// The cast and mask turn a negative level into two's complement of the field's width: -62 in 8
// bits is written as 0xc2. Without the mask its sign bits would spill into the neighbouring
// fields.
void field(wyn_hal *hal, ULONG reg, ULONG shift, ULONG bits, LONG value)
{
    const ULONG mask = ((1u << bits) - 1) << shift;
    wh_reg_rmw(hal, reg, mask, (static_cast<ULONG>(value) << shift) & mask);
}

// The configured starting point of a channel's state.
void init_state(wyn_hal *hal, wh_tessel_ani_state *s, const wyn_hal_channel *chan)
{
    const wyn_hal_cfg_block &c = hal->cfg;
    // Zeroing also clears cycles_valid, so the first listen-time measurement on this state only
    // records a baseline and reports failure.
    std::memset(s, 0, sizeof *s);
    s->freq = chan->freq;
    s->chan_flags = chan->flags;
    s->priv_flags = chan->priv_flags;
    // Configuration members 23-29: initial noise level, spur level, OFDM
    // weak-signal enable, first step, CCK weak-signal threshold, RSSI high
    // and low thresholds.
    s->max_spur_level = s->spur_level = static_cast<UCHAR>(c.tessel_ani_24);
    s->noise_level = c.tessel_ani_23;
    s->first_step = c.tessel_ani_26;
    s->cck_weak_level = c.tessel_ani_27;
    // The state keeps an off flag, the inverse of the configured enable: a nonzero setting is
    // stored as 0.
    s->ofdm_weak_off = c.tessel_ani_25 ? 0 : 1;
    // The four triggers serve two scales: wh_tessel_ani_poll reads them as errors per second of
    // listen time, while the PHY-error and MIB paths compare them with the plain count since the
    // last restart.
    s->ofdm_trig_high = c.ani_start[0];
    s->ofdm_trig_low = c.ani_start[1];
    s->cck_trig_high = c.ani_start[2];
    s->cck_trig_low = c.ani_start[3];
    s->rssi_thr_high = c.tessel_ani_28;
    s->rssi_thr_low = c.tessel_ani_29;
    // ani_mib_mode must be settled before any state is created, which wh_tessel_ani_attach does.
    // Outside this mode the preloads stay 0.
    if (wh_tessel(hal)->ani_mib_mode) {
        s->ofdm_preload = OFDM_PRELOAD;
        s->cck_preload = CCK_PRELOAD;
    }
}

bool on_2ghz(wyn_hal *hal, const wh_tessel_ani_state *s)
{
    // The mode lookup wants a channel, so one is rebuilt from the saved fields; the initialiser
    // depends on their order: frequency, flags, private flags.
    wyn_hal_channel c{s->freq, s->chan_flags, s->priv_flags};
    const ULONG m = wh_get_chan_mode(hal, &c);
    return m == 2 || m == 3;
}

// Error counts from the PHY-error counters; their growth goes to the totals.
void take_counts(wyn_hal *hal, wh_tessel_ani_state *s, ULONG ofdm_reg, ULONG cck_reg)
{
    wh_tessel_priv *t = wh_tessel(hal);
    // Subtracting the preload leaves the errors since the restart: a reading of 0xbffe70 over
    // 0xbffe0c is 100. The arithmetic is unsigned, which is why the poll first turns away readings
    // below the preload.
    const ULONG o = ofdm_reg - s->ofdm_preload, c = cck_reg - s->cck_preload;
    // The state holds the count of the running period, so only the increase may reach the totals:
    // readings of 100 and then 130 add 100 and then 30.
    if (o > s->ofdm_errors)
        t->ani_stats.ofdm_errors += o - s->ofdm_errors;
    if (c > s->cck_errors)
        t->ani_stats.cck_errors += c - s->cck_errors;
    s->ofdm_errors = o;
    s->cck_errors = c;
}

// Scales a per-second trigger to t milliseconds: a trigger of 200 over 600 ms allows 120 errors.
// The product is formed in 64 bits because it can exceed 32.
ULONGLONG per_ms(ULONG t, ULONG trigger) { return static_cast<ULONGLONG>(t) * trigger / 1000; }

} // namespace

// Converts from units of 1/128 to whole units, rounding halves up: 191 gives 1 and 192 gives 2.
LONG wh_tessel_ani_rssi(ULONG beacon_rssi)
{
    return static_cast<LONG>(beacon_rssi / 128 + ((beacon_rssi % 128) >= 64 ? 1 : 0));
}

void wh_tessel_ani_init_levels(wyn_hal *hal)
{
    // Rows are the four register fields and columns the noise levels 0 to 4. The first four
    // columns are equal, so the register values change only on the step between levels 3 and 4.
    static const LONG levels[4][5] = {{-55, -55, -55, -55, -62},
                                      {-14, -14, -14, -14, -12},
                                      {-64, -64, -64, -64, -70},
                                      {-78, -78, -78, -78, -80}};
    std::memcpy(hal->ani_tables, levels, sizeof levels);
}

// Programs one control and records its level. Returns 0 for an unknown code or an out-of-range
// value, before any register is touched, and 1 otherwise. With no current state the registers are
// still written, but neither levels nor statistics change.
int wh_tessel_ani_control(wyn_hal *hal, ULONG control, ULONG value)
{
    wh_tessel_priv *t = wh_tessel(hal);
    wh_tessel_ani_stats &st = t->ani_stats;
    UCHAR *stored = nullptr;
    UCHAR newv = static_cast<UCHAR>(value);
    ULONG *up = nullptr, *down = nullptr;
    wh_tessel_ani_state *s = t->ani_cur;
    switch (control) {
    case 1:
        return 1;
    case CTL_NOISE:
        // The level indexes five-column tables, so 4 is the last valid value.
        if (value > 4)
            return 0;
        // The rows are not used in register order: rows 2 and 1 both go to 0x985c, at shifts 7 and
        // 15.
        field(hal, 0x9850, 20, 8, hal->ani_tables[0][value]);
        field(hal, 0x985c, 7, 8, hal->ani_tables[2][value]);
        field(hal, 0x985c, 15, 7, hal->ani_tables[1][value]);
        field(hal, 0x9858, 18, 8, hal->ani_tables[3][value]);
        stored = s ? &s->noise_level : nullptr;
        up = &st.noise_up;
        down = &st.noise_down;
        break;
    case CTL_OFDM_WEAK: {
        // Any nonzero value means on. Off fills the six threshold fields with all ones (127, 31 or
        // 63 by width) and clears bit 0 of 0x986c.
        const bool on = value != 0;
        field(hal, 0x986c, 14, 7, on ? 50 : 127);
        field(hal, 0x986c, 21, 7, on ? 40 : 127);
        field(hal, 0x9868, 17, 7, on ? 77 : 127);
        field(hal, 0x9868, 24, 7, on ? 64 : 127);
        field(hal, 0x9868, 0, 5, on ? 16 : 31);
        field(hal, 0x986c, 8, 6, on ? 48 : 63);
        field(hal, 0x986c, 0, 1, on ? 1 : 0);
        stored = s ? &s->ofdm_weak_off : nullptr;
        newv = on ? 0 : 1;
        // The stored value is the off flag: a raise of it is a switch-off.
        up = &st.ofdm_weak_off;
        down = &st.ofdm_weak_on;
        break;
    }
    case CTL_CCK_WEAK:
        if (value > 1)
            return 0;
        field(hal, 0xa208, 0, 6, value ? 6 : 8);
        stored = s ? &s->cck_weak_level : nullptr;
        up = &st.cck_weak_on;
        down = &st.cck_weak_off;
        break;
    case CTL_FIRST_STEP:
        if (value > 2)
            return 0;
        field(hal, 0x9858, 12, 6, static_cast<LONG>(4 * value));
        stored = s ? &s->first_step : nullptr;
        up = &st.first_step_up;
        down = &st.first_step_down;
        break;
    case CTL_SPUR:
        if (value > 7)
            return 0;
        // Levels 0 to 7 become the even thresholds 2 to 16.
        field(hal, 0x9924, 1, 7, static_cast<LONG>(2 * (value + 1)));
        stored = s ? &s->spur_level : nullptr;
        up = &st.spur_up;
        down = &st.spur_down;
        break;
    default:
        return 0;
    }
    // An unchanged level has still been written to the registers. A restore after a reset depends
    // on this: it reprograms the chip without counting a step up or down.
    if (!stored || *stored == newv)
        return 1;
    if (newv > *stored)
        (*up)++;
    else
        (*down)++;
    *stored = newv;
    return 1;
}

void wh_tessel_mib_start(wyn_hal *hal)
{
    wh_tessel_update_mib_counters(hal);
    wh_reg_write(hal, 0x8124, 0);
    wh_reg_write(hal, 0x8128, 0);
    wh_reg_write(hal, 0x0040, 0);
    // The masks are 1 << 17 and 1 << 25, the bit numbers matching PHY_ERR_CODE_OFDM and
    // PHY_ERR_CODE_CCK.
    wh_reg_write(hal, 0x8130, 0x20000);
    wh_reg_write(hal, 0x8138, 0x2000000);
}

void wh_tessel_mib_stop(wyn_hal *hal)
{
    // The counters are collected between the writes of 2 and 4 to 0x0040; keep this order.
    wh_reg_write(hal, 0x0040, 2);
    wh_tessel_update_mib_counters(hal);
    wh_reg_write(hal, 0x0040, 4);
    wh_reg_write(hal, 0x8124, 0);
    wh_reg_write(hal, 0x8128, 0);
}

// Begins a new measuring period on the current channel by clearing the listen time and both error
// counts. It runs after every level decision, so errors seen under the old levels do not count
// against the new ones.
void wh_tessel_ani_restart(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    wh_tessel_ani_state *s = t->ani_cur;
    if (!s)
        return;
    s->listen_time = 0;
    if (t->ani_mib_mode) {
        // Places the counter so that it reaches 0xc00000 after exactly the trigger's number of
        // errors; a trigger of 500 gives 0xbffe0c. A trigger above 0xc00000 would wrap the
        // subtraction, so it gets 0.
        s->ofdm_preload = s->ofdm_trig_high > 0xc00000 ? 0 : 0xc00000 - s->ofdm_trig_high;
        s->cck_preload = s->cck_trig_high > 0xc00000 ? 0 : 0xc00000 - s->cck_trig_high;
        wh_reg_write(hal, 0x812c, s->ofdm_preload);
        wh_reg_write(hal, 0x8134, s->cck_preload);
        wh_reg_write(hal, 0x8130, 0x20000);
        wh_reg_write(hal, 0x8138, 0x2000000);
        wh_tessel_update_mib_counters(hal);
    }
    s->ofdm_errors = 0;
    s->cck_errors = 0;
}

// Returns the idle milliseconds since the previous call on this state: growth of the cycle counter
// less that of the two busy counters, at 44000 cycles per ms. For example, 8800000 cycles with
// 2200000 in each busy counter give 100. Returns -1 when there is no usable baseline.
LONG wh_tessel_ani_listen_time(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    wh_tessel_ani_state *s = t->ani_cur;
    const ULONG a = wh_reg_read(hal, 0x80ec), b = wh_reg_read(hal, 0x80f0), c = wh_reg_read(hal, 0x80f8);
    LONG result = -1;
    // A cycle counter below its saved value has wrapped or been reset, so the difference would
    // mean nothing.
    if (s && s->cycles_valid && c >= s->cycles[2]) {
        // Each difference is unsigned 32-bit; widening them to signed 64 bits keeps a result below
        // zero negative instead of huge.
        const LONGLONG d = static_cast<LONGLONG>(c - s->cycles[2]) - static_cast<LONGLONG>(b - s->cycles[1]) -
                           static_cast<LONGLONG>(a - s->cycles[0]);
        result = static_cast<LONG>(d / 44000);
    } else {
        t->ani_stats.listen_failures++;
    }
    // The readings are saved after a failure too, which gives the next call a baseline to work
    // from.
    if (s) {
        s->cycles[0] = a;
        s->cycles[1] = b;
        s->cycles[2] = c;
        s->cycles_valid = 1;
    }
    return result;
}

// Takes the next step against OFDM errors. Noise level goes first, then spur level up to the
// configured maximum, one step a call; only when both are used up does the beacon strength choose
// between weak-signal detection and first step.
void wh_tessel_ani_ofdm_up(wyn_hal *hal)
{
    wh_tessel_ani_state *s = wh_tessel(hal)->ani_cur;
    if (!enabled(hal) || !s)
        return;
    if (s->noise_level < 4) {
        wh_tessel_ani_control(hal, CTL_NOISE, s->noise_level + 1);
        return;
    }
    if (s->spur_level < s->max_spur_level) {
        wh_tessel_ani_control(hal, CTL_SPUR, s->spur_level + 1);
        return;
    }
    // In opmode 6 the beacon-based choices below are skipped, leaving only noise and spur level.
    if (hal->opmode == 6)
        return;
    const LONG rssi = wh_tessel_ani_rssi(s->beacon_rssi);
    if (rssi > s->rssi_thr_high) {
        if (s->ofdm_weak_off) {
            if (s->first_step <= 1)
                wh_tessel_ani_control(hal, CTL_FIRST_STEP, s->first_step + 1);
        } else {
            // With a strong beacon, weak-signal detection can be given up. Spur level drops back
            // to 0, so the following calls climb it again before first step is tried.
            wh_tessel_ani_control(hal, CTL_OFDM_WEAK, 0);
            wh_tessel_ani_control(hal, CTL_SPUR, 0);
        }
    } else if (rssi > s->rssi_thr_low) {
        // Between the two thresholds weak signals still matter, so detection is switched back on
        // and first step rises instead, both in one call.
        if (s->ofdm_weak_off)
            wh_tessel_ani_control(hal, CTL_OFDM_WEAK, 1);
        if (s->first_step <= 1)
            wh_tessel_ani_control(hal, CTL_FIRST_STEP, s->first_step + 1);
    } else if (on_2ghz(hal, s)) {
        // At or below the low threshold, only the 2 GHz modes react: detection goes off and first
        // step returns to 0. Other bands keep their settings.
        if (!s->ofdm_weak_off)
            wh_tessel_ani_control(hal, CTL_OFDM_WEAK, 0);
        if (s->first_step > 0)
            wh_tessel_ani_control(hal, CTL_FIRST_STEP, 0);
    }
}

// The CCK counterpart uses only noise level and first step; spur level and OFDM weak-signal
// detection are left alone.
void wh_tessel_ani_cck_up(wyn_hal *hal)
{
    wh_tessel_ani_state *s = wh_tessel(hal)->ani_cur;
    if (!enabled(hal) || !s)
        return;
    if (s->noise_level < 4) {
        wh_tessel_ani_control(hal, CTL_NOISE, s->noise_level + 1);
        return;
    }
    if (hal->opmode == 6)
        return;
    const LONG rssi = wh_tessel_ani_rssi(s->beacon_rssi);
    if (rssi > s->rssi_thr_low) {
        if (s->first_step <= 1)
            wh_tessel_ani_control(hal, CTL_FIRST_STEP, s->first_step + 1);
    } else if (on_2ghz(hal, s)) {
        if (s->first_step > 0)
            wh_tessel_ani_control(hal, CTL_FIRST_STEP, 0);
    }
}

// Undoes one step a call when the channel is quiet: weak-signal detection, then first step, then
// spur level, and noise level last.
void wh_tessel_ani_lower(wyn_hal *hal)
{
    wh_tessel_ani_state *s = wh_tessel(hal)->ani_cur;
    if (!s)
        return;
    const LONG rssi = wh_tessel_ani_rssi(s->beacon_rssi);
    // Above the high threshold, detection and first step stay as they are and only spur and noise
    // level come down.
    if (rssi <= s->rssi_thr_high) {
        if (rssi > s->rssi_thr_low && s->ofdm_weak_off) {
            wh_tessel_ani_control(hal, CTL_OFDM_WEAK, 1);
            return;
        }
        if (s->first_step > 0) {
            wh_tessel_ani_control(hal, CTL_FIRST_STEP, s->first_step - 1);
            return;
        }
    }
    if (s->spur_level > 0)
        wh_tessel_ani_control(hal, CTL_SPUR, s->spur_level - 1);
    else if (s->noise_level > 0)
        wh_tessel_ani_control(hal, CTL_NOISE, s->noise_level - 1);
}

// Adds up errors and listen time, then judges the rates. Up to one ani_period it only collects; up
// to five periods it raises levels as soon as a high trigger is exceeded; beyond that it considers
// lowering and always starts a new period.
void wh_tessel_ani_poll(wyn_hal *hal, const ULONG stats[6], const wyn_hal_channel *)
{
    wh_tessel_priv *t = wh_tessel(hal);
    wh_tessel_ani_state *s = t->ani_cur;
    if (!enabled(hal) || !s)
        return;
    // Without statistics the beacon counts as strength 0, which steers the later choices as a very
    // weak signal would.
    s->beacon_rssi = stats ? stats[0] : 0;
    if (t->ani_mib_mode) {
        wh_tessel_update_mib_counters(hal);
        const ULONG o = wh_reg_read(hal, 0x812c), c = wh_reg_read(hal, 0x8134);
        if (o < s->ofdm_preload || c < s->cck_preload) {
            // The chip was reset under the counters: put the preloads back.
            if (o < s->ofdm_preload) {
                wh_reg_write(hal, 0x812c, s->ofdm_preload);
                wh_reg_write(hal, 0x8130, 0x20000);
            }
            if (c < s->cck_preload) {
                wh_reg_write(hal, 0x8134, s->cck_preload);
                wh_reg_write(hal, 0x8138, 0x2000000);
            }
            return;
        }
        take_counts(hal, s, o, c);
    }
    // This call moves the cycle baseline, so it belongs after the counter check: a poll that
    // returns early there leaves its time to be measured by the next one.
    const LONG lt = wh_tessel_ani_listen_time(hal);
    if (lt < 0) {
        t->ani_stats.poll_listen_failures++;
        // Errors without a matching listen time give no rate, so the whole period is dropped.
        wh_tessel_ani_restart(hal);
        return;
    }
    s->listen_time += static_cast<ULONG>(lt);
    const ULONG tl = s->listen_time;
    if (tl > 5 * t->ani_period) {
        // Both error kinds must be at or below their low rate; one noisy kind is enough to keep
        // the levels.
        if (s->ofdm_errors <= per_ms(tl, s->ofdm_trig_low) && s->cck_errors <= per_ms(tl, s->cck_trig_low))
            wh_tessel_ani_lower(hal);
        wh_tessel_ani_restart(hal);
    } else if (tl <= t->ani_period) {
        return;
    } else if (s->ofdm_errors > per_ms(tl, s->ofdm_trig_high)) {
        // OFDM is tested first, and the restart clears both counts, so an excess of CCK errors in
        // the same period must show itself again.
        wh_tessel_ani_ofdm_up(hal);
        wh_tessel_ani_restart(hal);
    } else if (s->cck_errors > per_ms(tl, s->cck_trig_high)) {
        wh_tessel_ani_cck_up(hal);
        wh_tessel_ani_restart(hal);
    }
}

// Used when PHY errors arrive as received frames, which wh_tessel_ani_reset enables outside MIB
// mode. The count is compared with the high trigger directly, so a burst raises a level without
// waiting for the poll.
void wh_tessel_ani_phy_error(wyn_hal *hal, const wyn_hal_rx_status *rs)
{
    wh_tessel_priv *t = wh_tessel(hal);
    wh_tessel_ani_state *s = t->ani_cur;
    if (!s || !rs)
        return;
    if (rs->phyerr == PHY_ERR_CODE_OFDM) {
        s->ofdm_errors++;
        t->ani_stats.ofdm_errors++;
        if (s->ofdm_errors > s->ofdm_trig_high) {
            wh_tessel_ani_ofdm_up(hal);
            wh_tessel_ani_restart(hal);
        }
    } else if (rs->phyerr == PHY_ERR_CODE_CCK) {
        s->cck_errors++;
        t->ani_stats.cck_errors++;
        if (s->cck_errors > s->cck_trig_high) {
            wh_tessel_ani_cck_up(hal);
            wh_tessel_ani_restart(hal);
        }
    }
}

void wh_tessel_ani_mib_event(wyn_hal *hal, const ULONG stats[6])
{
    wh_tessel_priv *t = wh_tessel(hal);
    wh_reg_write(hal, 0x8124, 0);
    wh_reg_write(hal, 0x8128, 0);
    wh_tessel_update_mib_counters(hal);
    if (stats)
        std::memcpy(t->ani_stats.mib, stats, sizeof t->ani_stats.mib);
    const ULONG o = wh_reg_read(hal, 0x812c), c = wh_reg_read(hal, 0x8134);
    constexpr ULONG TOP = 0xc00000;
    // Both top bits set mean that a counter has reached 0xc00000. One such counter is enough to
    // continue; with neither, the event came from elsewhere and the period runs on.
    if (((o & TOP) != TOP && (c & TOP) != TOP) || !t->ani_cur)
        return;
    wh_tessel_ani_state *s = t->ani_cur;
    take_counts(hal, s, o, c);
    if (s->ofdm_errors > s->ofdm_trig_high)
        wh_tessel_ani_ofdm_up(hal);
    if (s->cck_errors > s->cck_trig_high)
        wh_tessel_ani_cck_up(hal);
    // The restart comes after both checks because it clears both counts; done earlier, it would
    // hide the CCK excess.
    wh_tessel_ani_restart(hal);
}

// Finds the state by frequency alone, or claims one. Frequency 0 marks a free slot; slots fill
// from the front and are not freed singly, so the first free one proves that no later slot
// matches.
wh_tessel_ani_state *wh_tessel_ani_find_channel(wyn_hal *hal, const wyn_hal_channel *chan)
{
    wh_tessel_priv *t = wh_tessel(hal);
    ULONG lru = 0;
    for (ULONG i = 0; i < WH_TESSEL_ANI_STATES; i++) {
        wh_tessel_ani_state *s = &t->ani[i];
        if (s->freq == chan->freq) {
            t->ani_used[i] = ++t->ani_clock;
            return s;
        }
        if (s->freq == 0) {
            init_state(hal, s, chan);
            t->ani_used[i] = ++t->ani_clock;
            return s;
        }
        // ani_used holds the ani_clock value of the last visit, so the smallest is the oldest:
        // with 7, 3 and 5, slot 1 is reused.
        if (t->ani_used[i] < t->ani_used[lru])
            lru = i;
    }
    // Every state is taken: the least recently visited channel gives its
    // state up, which starts afresh for this channel (another channel's
    // levels would be wrong here and overwritten there).
    t->ani_stats.reused_states++;
    init_state(hal, &t->ani[lru], chan);
    t->ani_used[lru] = ++t->ani_clock;
    return &t->ani[lru];
}

void wh_tessel_ani_reset(wyn_hal *hal, int restore)
{
    wh_tessel_priv *t = wh_tessel(hal);
    if (!enabled(hal) || !hal->curchan)
        return;
    // The current state must be chosen before any control call, since those calls store their
    // levels in it.
    t->ani_cur = wh_tessel_ani_find_channel(hal, &hal->curchan->chan);
    wh_tessel_ani_state *s = t->ani_cur;
    // Outside opmodes 0 and 1, noise, spur and first step go to 0, and both the restore and the
    // receive-filter change are skipped.
    if (hal->opmode != 0 && hal->opmode != 1) {
        t->ani_stats.forced_resets++;
        wh_tessel_ani_control(hal, CTL_NOISE, 0);
        wh_tessel_ani_control(hal, CTL_SPUR, 0);
        wh_tessel_ani_control(hal, CTL_FIRST_STEP, 0);
        wh_tessel_ani_restart(hal);
        return;
    }
    if (restore) {
        const UCHAR noise = s->noise_level, spur = s->spur_level, off = s->ofdm_weak_off, cck = s->cck_weak_level,
                    fs = s->first_step;
        wh_tessel_ani_control(hal, CTL_NOISE, noise);
        wh_tessel_ani_control(hal, CTL_SPUR, spur);
        // The saved value is the off flag, while the control takes an on flag.
        wh_tessel_ani_control(hal, CTL_OFDM_WEAK, off ? 0 : 1);
        wh_tessel_ani_control(hal, CTL_CCK_WEAK, cck);
        wh_tessel_ani_control(hal, CTL_FIRST_STEP, fs);
    } else {
        // Without a restore the saved levels are overwritten with the top of each range the
        // control accepts, and quiet polls then bring them down step by step.
        wh_tessel_ani_control(hal, CTL_NOISE, 4);
        wh_tessel_ani_control(hal, CTL_SPUR, 7);
        wh_tessel_ani_control(hal, CTL_OFDM_WEAK, 1);
        wh_tessel_ani_control(hal, CTL_CCK_WEAK, 1);
        wh_tessel_ani_control(hal, CTL_FIRST_STEP, 2);
    }
    if (t->ani_mib_mode) {
        // Bit 0x100 of the receive filter delivers PHY errors as frames. It is off here because
        // the counters do the counting; leaving it on would count errors twice.
        wh_tessel_set_rx_filter(hal, wh_get_rx_filter(hal) & ~0x100u);
        wh_tessel_ani_restart(hal);
        wh_reg_write(hal, 0x8130, 0x20000);
        wh_reg_write(hal, 0x8138, 0x2000000);
    } else {
        // Counts are cleared before the filter lets error frames in.
        wh_tessel_ani_restart(hal);
        wh_tessel_set_rx_filter(hal, wh_get_rx_filter(hal) | 0x100u);
    }
}

void wh_tessel_ani_attach(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const ULONG v = hal->mac_version;
    // Counters are used from MAC version 6 on, and in version 5 only at revision 9.
    t->ani_mib_mode = (v > 5 || (v == 5 && hal->mac_rev == 9)) ? 1 : 0;
    // Zeroed frequencies mark every slot free for wh_tessel_ani_find_channel.
    std::memset(t->ani, 0, sizeof t->ani);
    std::memset(t->ani_used, 0, sizeof t->ani_used);
    t->ani_clock = 0;
    t->ani_cur = nullptr;
    wh_tessel_ani_init_levels(hal);
    if (t->ani_mib_mode) {
        wh_reg_write(hal, 0x812c, OFDM_PRELOAD);
        wh_reg_write(hal, 0x8134, CCK_PRELOAD);
        wh_tessel_mib_start(hal);
    }
    // In milliseconds of listen time: the poll acts above 100 and closes the period above 500.
    t->ani_period = 100;
    if (hal->cfg.ani_enable)
        hal->ani_enable |= 1;
}

void wh_tessel_ani_detach(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    if (t->ani_mib_mode) {
        // Counting stops before the two error counters are cleared.
        wh_tessel_mib_stop(hal);
        wh_reg_write(hal, 0x812c, 0);
        wh_reg_write(hal, 0x8134, 0);
    }
    // With no current state, the raise, lower and poll paths return at once.
    t->ani_cur = nullptr;
}
