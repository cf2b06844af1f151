// The legacy family's calibration between resets (IQ imbalance, noise
// floor, RF gain probe), its RF gain ladder, and the transmit-power
// computation from the EEPROM's target powers and band edges.
#include <algorithm>
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Steps run from highest to lowest gain, which wh_tessel_adjust_gain relies on: a smaller index
// always means more gain. params[0] also selects the correction in
// wh_tessel_get_gain_f_correction.
const wh_tessel_gain_step LADDER1[9] = {
    {{4, 1, 1, 1, 0, 0, 0, 0}, 6, "FG8"},  {{4, 0, 1, 1, 0, 0, 0, 0}, 4, "FG7"},
    {{3, 1, 1, 1, 0, 0, 0, 0}, 3, "FG6"},  {{4, 0, 0, 1, 0, 0, 0, 0}, 1, "FG5"},
    {{4, 1, 1, 0, 0, 0, 0, 0}, 0, "FG4"},  {{4, 0, 1, 0, 0, 0, 0, 0}, -2, "FG3"},
    {{3, 1, 1, 0, 0, 0, 0, 0}, -3, "FG2"}, {{4, 0, 0, 0, 0, 0, 0, 0}, -4, "FG1"},
    {{2, 1, 1, 0, 0, 0, 0, 0}, -6, "FG0"},
};
const wh_tessel_gain_step LADDER2[8] = {
    {{3, 0, 0, 0, 0, 0, 0, 0}, 6, "FG7"},   {{2, 0, 0, 0, 0, 0, 0, 0}, 0, "FG6"},
    {{1, 0, 0, 0, 0, 0, 0, 0}, -3, "FG5"},  {{0, 0, 0, 0, 0, 0, 0, 0}, -6, "FG4"},
    {{0, 1, 1, 0, 0, 0, 0, 0}, -8, "FG3"},  {{0, 1, 1, 0, 1, 1, 0, 0}, -10, "FG2"},
    {{0, 1, 0, 1, 1, 1, 0, 0}, -13, "FG1"}, {{0, 1, 0, 1, 1, 0, 1, 0}, -16, "FG0"},
};

// Indexed by cap15_values[1], capped at 4. wh_tessel_set_rate_powers subtracts twice the entry, so
// 3 takes off 6 half-dB steps, and 63 brings every power to the floor.
const ULONG TPC_REDUCTION[5] = {0, 3, 6, 9, 63};

// MAC versions 14 and 15 run a CCK channel as OFDM.
bool swap_cck(const wyn_hal *hal, ULONG flags)
{
    return (hal->mac_version == 14 || hal->mac_version == 15) && (flags & WH_CHAN_CCK);
}
// as_cck undoes as_ofdm for a channel that had CCK set and OFDM clear. Callers convert a local
// copy and convert it back before storing the record.
ULONG as_ofdm(ULONG flags) { return (flags & ~ULONG(WH_CHAN_CCK)) | WH_CHAN_OFDM; }
ULONG as_cck(ULONG flags) { return (flags & ~ULONG(WH_CHAN_OFDM)) | WH_CHAN_CCK; }

// Both bits of 0xa0 must be set; either alone is not enough.
bool is_11b(ULONG f) { return (f & 0xa0) == 0xa0; }

// Reads nine bits as two's complement: 0x1a1 is 417, and 417 - 512 = -95.
LONG sign9(ULONG v) { return (v & 0x100) ? static_cast<LONG>(v) - 0x200 : static_cast<LONG>(v); }

// Callers start words at 0, so when there is no get_bank hook they hand the field reader a null
// bank of zero words.
ULONG *bank7(wyn_hal *hal, ULONG *words)
{
    wh_tessel_rf &rf = wh_tessel(hal)->rf;
    return rf.get_bank ? rf.get_bank(hal, 7, words) : nullptr;
}

} // namespace

// Both default steps point at the entry with gain 0: index 4 in the first ladder, index 1 in the
// second.
const wh_tessel_gain_ladder wh_tessel_ladder_1 = {9, 4, LADDER1};
const wh_tessel_gain_ladder wh_tessel_ladder_2 = {8, 1, LADDER2};

// ---- Noise floor ---------------------------------------------------------------------------------------
SHORT wh_tessel_get_nf_raw(wyn_hal *hal) { return static_cast<SHORT>(sign9((wh_reg_read(hal, 0x9864) >> 19) & 0x1ff)); }

// Sorts a copy, because the history is a ring whose order the next push depends on. The middle of
// five ignores outliers: -95, -96, -94, -60 and -95 give -95.
SHORT wh_tessel_nf_history_median(const wyn_hal_reg_channel *rc)
{
    SHORT v[5];
    for (int i = 0; i < 5; i++)
        v[i] = rc->nf_history[i][0];
    std::sort(v, v + 5, [](SHORT a, SHORT b) { return a > b; });
    return v[2];
}

void wh_tessel_nf_history_push(wyn_hal_reg_channel *rc, SHORT reading)
{
    // The write position is kept in chain_mode_index; a value outside the ring starts again at 0.
    const ULONG at = rc->chain_mode_index < 5 ? rc->chain_mode_index : 0;
    rc->nf_history[at][0] = reading;
    rc->chain_mode_index = static_cast<UCHAR>((at + 1) % 5);
    // During start-up each plausible reading is used directly. One outside -140 to -62 sets the
    // countdown back to 5 and leaves the noise floor alone, so after that five good readings in a
    // row, enough to fill the ring, must come before the median takes over.
    if (rc->nf_startup > 0) {
        if (reading >= -140 && reading <= -62) {
            rc->nf_startup--;
            rc->chain_nf[0] = reading;
        } else {
            rc->nf_startup = 5;
        }
    } else {
        rc->chain_nf[0] = wh_tessel_nf_history_median(rc);
    }
}

SHORT wh_tessel_read_noise_floor(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    const wyn_eeprom_tessel &ee = wh_tessel(hal)->ee;
    SHORT reading = 0;
    // Bit 1 still set means the calibration is running. The reading then stays 0, which start-up
    // rejects and the median later absorbs.
    if (!(wh_reg_read(hal, 0x9860) & 2)) {
        reading = wh_tessel_get_nf_raw(hal);
        int m = -1;
        switch (rc->chan.flags & 0x701e0) {
        case 0x140: m = WH_TESSEL_MODE_A; break;
        case 0xa0: m = WH_TESSEL_MODE_B; break;
        case 0xc0: m = WH_TESSEL_MODE_G; break;
        default: break;
        }
        // Thresholds exist for three flag combinations only; a reading under any other is
        // discarded.
        if (m < 0) {
            // The reading is replaced by 0 rather than skipped, so the push below still advances
            // the ring.
            reading = 0;
        } else if (reading > ee.nf_thresh[m]) {
            rc->chan.flags |= 0x2; // interference
            reading = 0;
        }
    }
    wh_tessel_nf_history_push(rc, reading);
    rc->noise_floor = rc->chain_nf[0];
    return rc->noise_floor;
}

void wh_tessel_load_nf(wyn_hal *hal, const wyn_hal_reg_channel *rc)
{
    // Without a record a noise floor of 0 is loaded.
    const SHORT nf = rc ? rc->chain_nf[0] : 0;
    // The field holds twice the noise floor in nine bits: -95 becomes -190, written as 0x142.
    wh_reg_rmw(hal, 0x9864, 0x1ff, static_cast<ULONG>(2 * nf) & 0x1ff);
    // Bits 15 and 17 are cleared before bit 1 starts the calibration that takes up the loaded
    // value, and they are set again once the wait is over.
    wh_reg_rmw(hal, 0x9860, (1u << 15) | (1u << 17), 0);
    wh_reg_rmw(hal, 0x9860, 0, 2);
    // A calibration that does not finish still gets the chip's own noise-floor
    // handling back: without bits 15 and 17 every later reading would be lost.
    const bool done = wh_wait_reg(hal, 0x9860, 2, 0, 10000) != 0;
    if (!done)
        wyn_hal_printf(hal, "noise-floor calibration did not finish in 10 ms\n");
    // In the same coding 0x19c is -100, a noise floor of -50; it replaces the loaded value in the
    // field.
    wh_reg_rmw(hal, 0x9864, 0x1ff, 0x19c);
    wh_reg_rmw(hal, 0x9860, 0, (1u << 15) | (1u << 17));
    // Starts the next measurement, for a later read to collect. After a timeout the previous one
    // is still pending, so no new one is started.
    if (done)
        wh_reg_rmw(hal, 0x9860, 0, 2);
}

// ---- Periodic calibration ------------------------------------------------------------------------------
BOOLEAN wh_tessel_per_calibration(wyn_hal *hal, wyn_hal_channel *chan, UCHAR, BOOLEAN, BOOLEAN *cal_done, ULONG,
                                  ULONG *out_word)
{
    // Runs one round of calibration on the channel's record: collects or starts the IQ
    // measurement, takes the noise floor and starts a new one, and may request a gain probe. Slow
    // results are left for a later call, so only the noise-floor load waits.
    wh_tessel_priv *t = wh_tessel(hal);
    if (cal_done)
        *cal_done = FALSE;
    if (!chan)
        return FALSE;
    wyn_hal_channel c = *chan;
    // The hold covers the lookup and the whole use of the record; every exit after this point has
    // to release it.
    wyn_hal_chan_hold(hal);
    wyn_hal_reg_channel *rec = wyn_hal_checkchannel(hal, &c);
    if (!rec) {
        wyn_hal_chan_release(hal);
        return FALSE;
    }
    // Work is done on a copy, so the temporary OFDM flags never appear in the shared record, and
    // the results are stored in one go at the end.
    wyn_hal_reg_channel local = *rec;
    const bool swap_rec = swap_cck(hal, local.chan.flags), swap_chan = swap_cck(hal, c.flags);
    if (swap_rec)
        local.chan.flags = as_ofdm(local.chan.flags);
    if (swap_chan)
        c.flags = as_ofdm(c.flags);
    auto done = [&] {
        if (cal_done)
            *cal_done = TRUE;
        if (out_word)
            *out_word = 0;
    };

    // States 0 and 2 mean that no IQ measurement is running, so the caller is told at once that
    // calibration is done. A measurement started further down does not take that back.
    if (t->iq_cal_state == 2 || t->iq_cal_state == 0)
        done();
    bool measured = false;
    // State 1 is a measurement in progress, and bit 16 clears when the chip has finished it.
    if (t->iq_cal_state == 1 && !(wh_reg_read(hal, 0x9920) & (1u << 16))) {
        measured = true;
        // The state falls back to 0 first, so a measurement with unusable power sums ends there
        // instead of staying pending; state 2 is set only once coefficients are written.
        t->iq_cal_state = 0;
        done();
        ULONG ipwr = 0, qpwr = 0, corr = 0;
        // A zero power sum is unusable, so the measurement is started again and the registers
        // reread, ten times at most.
        for (int i = 0; i < 10; i++) {
            ipwr = wh_reg_read(hal, 0x9c10);
            qpwr = wh_reg_read(hal, 0x9c14);
            corr = wh_reg_read(hal, 0x9c18);
            if (ipwr && qpwr)
                break;
            wh_reg_rmw(hal, 0x9920, 0, 1u << 16);
        }
        // Each power is halved before the addition so that the sum cannot overflow 32 bits.
        const ULONG iden = (ipwr / 2 + qpwr / 2) >> 7, qden = qpwr >> 7;
        // Guards the two divisions below, as small power sums shift down to 0.
        if (iden != 0 && qden >= 2) {
            const LONG ncorr = static_cast<CHAR>(static_cast<UCHAR>((0u - corr) & 0xff));
            const LONG icoff = std::clamp<LONG>(ncorr / static_cast<LONG>(iden), -32, 31);
            // Equal powers give about 128, so subtracting 128 leaves the imbalance: with ipwr
            // 1320000 and qpwr 1280000, qden is 10000 and 132 - 128 = 4. The clamp fits the signed
            // 5-bit field.
            const LONG qcoff = std::clamp<LONG>(static_cast<LONG>(ipwr / qden) - 128, -16, 15);
            ULONG v = wh_reg_read(hal, 0x9920) & ~0x7ffu;
            v |= ((static_cast<ULONG>(icoff) & 0x3f) << 5) | (static_cast<ULONG>(qcoff) & 0x1f) | (1u << 11);
            wh_reg_write(hal, 0x9920, v);
            t->iq_cal_state = 2;
            local.iq_cal_valid = 1;
            local.iq_i = static_cast<CHAR>(icoff);
            local.iq_q = static_cast<CHAR>(qcoff);
        }
    }
    // Starts a measurement when the state says finished but this channel's record has no
    // coefficients of its own. 11b channels are left out.
    if (!measured && !is_11b(c.flags) && t->iq_cal_state == 2 && local.iq_cal_valid == 0) {
        wh_reg_rmw(hal, 0x9920, 0xf000, 0xf000 | (1u << 16));
        t->iq_cal_state = 1;
    }

    // The reading must come before the load, because the load sets the running bit again and a
    // reading taken then would be 0.
    wh_tessel_read_noise_floor(hal, &local);
    wh_tessel_load_nf(hal, hal->curchan);
    wh_reg_rmw(hal, 0x9860, 0, 2);
    const ULONG v = hal->mac_version;
    const bool old_mac = v == 7 || v == 11 || v == 9 || v == 10 || v == 15;
    // The probe is for 5 GHz, and for OFDM on radios that wh_tessel_radio_3_6 accepts, but not on
    // the listed MAC versions. Its result is fetched later by wh_tessel_get_rfgain.
    if (((c.flags & WH_CHAN_5GHZ) || ((c.flags & WH_CHAN_OFDM) && wh_tessel_radio_3_6(hal))) && !old_mac)
        wh_tessel_request_rfgain(hal);

    if (swap_rec)
        local.chan.flags = as_cck(local.chan.flags);
    *rec = local;
    wyn_hal_chan_release(hal);
    return TRUE;
}

// ---- RF gain ladder ------------------------------------------------------------------------------------
void wh_tessel_init_gain_opt(wyn_hal *hal)
{
    // Has to run before the gain functions are of use: they need the ladder and the triggers, and
    // wh_tessel_get_rfgain returns 0 until gain_active is set.
    wh_tessel_priv *t = wh_tessel(hal);
    const bool r36 = wh_tessel_radio_3_6(hal);
    t->ladder = r36 ? &wh_tessel_ladder_2 : &wh_tessel_ladder_1;
    t->gain_high_trigger = r36 ? 85 : 35;
    t->gain_low_trigger = 20;
    t->gain_step = t->ladder->default_step;
    t->gain_active = 1;
}

// Asks the chip to measure gain at the power wh_tessel_set_rate_powers last saved for OFDM. The
// power goes to bits 9 to 14, and bit 15 marks the request as pending: a power of 30 writes
// 0xbc00.
void wh_tessel_request_rfgain(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const LONG p = t->power_index_offset + t->gain_probe_max;
    wh_reg_write(hal, 0x9930, ((static_cast<ULONG>(p) << 9) & 0x7e00) | 0x8000);
    t->rfgain_state = 1;
}

ULONG wh_tessel_get_gain_f_correction(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    ULONG words = 0;
    const ULONG *b = bank7(hal, &words);
    LONG corr = 0;
    // Without a ladder, or with this bank bit clear, the correction stays 0.
    if (t->ladder && wh_rf_bank_get_field(b, words, 1, 36, 0) == 1) {
        const LONG mixer = t->ladder->steps[t->gain_step].params[0];
        const LONG step = static_cast<LONG>(wh_rf_bank_get_field(b, words, 4, 32, 0));
        switch (mixer) {
        case 0: corr = 0; break;
        case 1: corr = step; break;
        // The correction depends on the mixer setting of the current step: a bank value of 10
        // gives 0, 10, 15 or 20 for settings 0 to 3. With setting 2 a value under 3 makes it
        // negative, which survives because wh_tessel_get_rfgain casts it back to signed.
        case 2: corr = 2 * step - 5; break;
        case 3: corr = 2 * step; break;
        default: break;
        }
    }
    t->gain_f_corr = static_cast<ULONG>(corr);
    return static_cast<ULONG>(corr);
}

// Besides testing the reading, this may replace the gain triggers according to the bank 7
// contents. It therefore has to run before wh_tessel_gain_needs_adjust and wh_tessel_adjust_gain,
// which compare against them.
BOOLEAN wh_tessel_gain_invalid(wyn_hal *hal, ULONG gain)
{
    wh_tessel_priv *t = wh_tessel(hal);
    ULONG words = 0;
    const ULONG *b = bank7(hal, &words);
    ULONG lo1 = 0, hi1, lo2 = 0, hi2;
    if (wh_tessel_radio_3_6(hal)) {
        if (wh_rf_bank_get_field(b, words, 1, 36, 0) == 1) {
            hi1 = hi2 = 83;
            t->gain_high_trigger = 55;
        } else {
            hi1 = hi2 = 107;
        }
    } else {
        // A field of 63 accepts one window, 0 to 50. Any other value r gives two, 0 to r + 4 and
        // 64 to 114: with r = 20, a gain of 24 or 64 is valid and 40 is not.
        const ULONG r = wh_rf_bank_get_field(b, words, 6, 37, 0);
        if (r == 63) {
            hi1 = hi2 = 50;
            t->gain_low_trigger = 20;
            t->gain_high_trigger = 35;
        } else {
            hi1 = r + 4;
            lo2 = 64;
            hi2 = 114;
            t->gain_low_trigger = 0;
            t->gain_high_trigger = 119;
        }
    }
    const bool in1 = gain >= lo1 && gain <= hi1, in2 = gain >= lo2 && gain <= hi2;
    return (in1 || in2) ? FALSE : TRUE;
}

BOOLEAN wh_tessel_gain_needs_adjust(wyn_hal *hal, ULONG gain)
{
    const wh_tessel_priv *t = wh_tessel(hal);
    return (gain <= t->gain_low_trigger || gain >= t->gain_high_trigger) ? TRUE : FALSE;
}

// Moves along the ladder until the predicted reading lies between the triggers or the ladder ends.
// Returns 1 or 2 when the step changed, 0 when nothing was needed, and -1 or -2 when already at
// the end in the wanted direction.
int wh_tessel_adjust_gain(wyn_hal *hal, ULONG gain)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const wh_tessel_gain_ladder *l = t->ladder;
    if (!l || l->nsteps == 0)
        return 0;
    LONG target = static_cast<LONG>(gain);
    if (gain >= t->gain_high_trigger) {
        if (t->gain_step == 0)
            return -1;
        while (target >= static_cast<LONG>(t->gain_high_trigger) && t->gain_step > 0) {
            const LONG old = l->steps[t->gain_step].gain;
            t->gain_step--;
            // One unit of ladder gain shifts the reading by two the other way. From step 1 of the
            // second ladder, a reading of 90 against a trigger of 85 moves to step 0, and 90 - 2 *
            // 6 = 78 ends the loop.
            target -= 2 * (l->steps[t->gain_step].gain - old);
        }
        t->gain_target = static_cast<ULONG>(target);
        return 1;
    }
    if (gain <= t->gain_low_trigger) {
        if (t->gain_step + 1 >= l->nsteps)
            return -2;
        while (target <= static_cast<LONG>(t->gain_low_trigger) && t->gain_step + 1 < l->nsteps) {
            const LONG old = l->steps[t->gain_step].gain;
            t->gain_step++;
            // Here the difference is negative, so the prediction rises: a reading of 18 at step 1
            // of the second ladder becomes 18 + 6 = 24 at step 2.
            target -= 2 * (l->steps[t->gain_step].gain - old);
        }
        t->gain_target = static_cast<ULONG>(target);
        return 2;
    }
    return 0;
}

// Returns the probe state: 0 for nothing to do, 1 for a probe still pending, 2 when the gain step
// has changed and has to be applied.
int wh_tessel_get_rfgain(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    if (!t->gain_active)
        return 0;
    if (t->rfgain_state == 1) {
        const ULONG v = wh_reg_read(hal, 0x9930);
        if (v & 0x8000)
            return 1;
        // The gain sits in the top seven bits. The two bits below them describe the probe, and a
        // value of 2 there needs a fixed addition that depends on the PHY revision.
        LONG gain = static_cast<LONG>(v >> 25);
        if (((v >> 23) & 3) == 2)
            gain += hal->phy_rev < 66 ? 5 : t->ee.cck_ofdm_gain_delta;
        if (wh_tessel_radio_3_6(hal))
            gain = std::max<LONG>(0, gain - static_cast<LONG>(wh_tessel_get_gain_f_correction(hal)));
        t->gain_current = static_cast<ULONG>(gain);
        t->rfgain_state = 0;
        // The order matters: the validity test sets the triggers, the second test uses them, and
        // only then does the last one move the ladder step.
        if (!wh_tessel_gain_invalid(hal, t->gain_current) && wh_tessel_gain_needs_adjust(hal, t->gain_current) &&
            wh_tessel_adjust_gain(hal, t->gain_current) > 0) {
            t->rfgain_state = 2;
            t->rfgain_changed = 1;
            // A new gain step makes the earlier IQ state stale, so it returns to 0.
            t->iq_cal_state = 0;
        }
    }
    return static_cast<int>(t->rfgain_state);
}

// ---- Interpolation and bracketing ------------------------------------------------------------------------
BOOLEAN wh_tessel_get_lower_upper(ULONG value, const USHORT *list, ULONG n, USHORT *lower, USHORT *upper)
{
    if (!list || n == 0)
        return FALSE;
    // Values are compared times 100 with a margin of 10, so for whole numbers only equality counts
    // as a match. The list must be in ascending order.
    const LONG t = 100 * static_cast<LONG>(value);
    if (t < 100 * static_cast<LONG>(list[0]) - 10) {
        *lower = *upper = list[0];
        return TRUE;
    }
    if (t > 100 * static_cast<LONG>(list[n - 1]) + 10) {
        *lower = *upper = list[n - 1];
        return TRUE;
    }
    for (ULONG i = 0; i < n; i++) {
        // With 2412, 2437 and 2462 in the list, 2437 returns itself twice, while 2450 returns 2437
        // and 2462. A value outside the list has already been given the nearest end.
        const LONG e = 100 * static_cast<LONG>(list[i]);
        if (std::abs(e - t) < 10) {
            *lower = *upper = list[i];
            return TRUE;
        }
        if (i + 1 < n && t < 100 * static_cast<LONG>(list[i + 1]) - 10) {
            *lower = list[i];
            *upper = list[i + 1];
            return TRUE;
        }
    }
    *lower = *upper = list[n - 1];
    return TRUE;
}

USHORT wh_tessel_interpolate(ULONG t, ULONG left, ULONG right, USHORT left_value, USHORT right_value)
{
    // A zero at either end means that no value is there, and it is passed on rather than blended.
    if (left_value == 0 || right_value == 0)
        return 0;
    if (left == right)
        return left_value;
    // In 32 bits: a 16-bit ratio wraps for values far outside the bracket.
    const LONG r = ((static_cast<LONG>(t) - static_cast<LONG>(left)) * 100) /
                   (static_cast<LONG>(right) - static_cast<LONG>(left));
    if (r < 0)
        return left_value;
    if (r > 100)
        return right_value;
    // The ratio is a whole percentage: 2442 between 2412 and 2462 is 60, so values of 30 and 40
    // give (60 * 40 + 40 * 30) / 100 = 36. Fractions are dropped.
    return static_cast<USHORT>((r * right_value + (100 - r) * left_value) / 100);
}

void wh_tessel_get_target_powers(const wyn_hal_channel *chan, const wh_tessel_target_power *list, ULONG count,
                                 USHORT out[4])
{
    // The output is cleared first, so a channel without entries gets zeros and not leftover stack
    // contents.
    std::memset(out, 0, 4 * sizeof(USHORT));
    USHORT freqs[8] = {};
    const ULONG n = std::min<ULONG>(count, 8);
    for (ULONG i = 0; i < n; i++)
        freqs[i] = list[i].chan;
    USHORT lo, hi;
    // No entries: no target power for the channel.
    if (!wh_tessel_get_lower_upper(chan->freq, freqs, n, &lo, &hi))
        return;
    ULONG li = 0, hi_i = 0;
    // The bracket comes back as frequencies, so their positions must be found again to reach the
    // powers. On an exact match both indexes name the same entry.
    for (ULONG i = 0; i < n; i++) {
        if (freqs[i] == lo)
            li = i;
        if (freqs[i] == hi) {
            hi_i = i;
            break;
        }
    }
    for (int k = 0; k < 4; k++)
        out[k] = wh_tessel_interpolate(chan->freq, lo, hi, list[li].power[k], list[hi_i].power[k]);
}

USHORT wh_tessel_get_edge_power(ULONG freq, const wh_tessel_band_edge *edges)
{
    USHORT f[WH_TESSEL_EDGES];
    ULONG n = 0;
    // The edge list ends at the first frequency of 0 or when the array is full.
    while (n < WH_TESSEL_EDGES && edges[n].freq != 0) {
        f[n] = edges[n].freq;
        n++;
    }
    USHORT lo, hi;
    if (!wh_tessel_get_lower_upper(freq, f, n, &lo, &hi))
        return 63;
    ULONG li = 0;
    for (ULONG i = 0; i < n; i++)
        if (f[i] == lo) {
            li = i;
            break;
        }
    // An exact edge gives its own power. Elsewhere the chosen lower edge counts only if flagged:
    // with 5180 flagged at power 34 and 5240 next, 5200 gets 34, and without the flag 63, meaning
    // no limit.
    if ((lo == hi && lo == freq) || edges[li].flag)
        return edges[li].power;
    return 63;
}

// ---- Transmit power ------------------------------------------------------------------------------------
BOOLEAN wh_tessel_set_rate_powers(wyn_hal *hal, const wyn_hal_reg_channel *rc, ULONG reduction, ULONG limit,
                                  SHORT *min_power, SHORT *max_power)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const wyn_eeprom_tessel &ee = t->ee;
    const wyn_hal_channel *chan = &rc->chan;
    const ULONG flags = chan->flags;
    const bool two = (flags & WH_CHAN_5GHZ) == 0;
    // Powers here are in half-dB steps, so the regulatory limit in dBm is doubled.
    const LONG rd = 2 * static_cast<LONG>(rc->max_reg_power);
    LONG minimum = 63, maximum = -63, low = 63;
    USHORT *rp = t->rate_power;

    const ULONG ctl = wyn_hal_get_ctl(hal, chan);
    auto edge_for = [&](ULONG group) {
        LONG e = 63;
        bool first = true;
        for (ULONG i = 0; i < std::min<ULONG>(ee.n_ctl, WH_TESSEL_CTLS); i++) {
            const ULONG code = ee.ctl[i];
            // A group with high nibble 0xf matches every code that has the same low nibble, so
            // 0xf1 takes in 0x11 and 0x31, and the smallest edge wins. Any other group needs an
            // exact match and stops at the first.
            if (code == 0 || !(code == group || group == ((code & 0xf) | 0xf0)))
                continue;
            const LONG p = wh_tessel_get_edge_power(chan->freq, ee.edges[i]);
            if ((group & 0xf0) == 0xf0) {
                e = first ? p : std::min(e, p);
                first = false;
            } else {
                e = p;
                break;
            }
        }
        return e;
    };
    const LONG edge = edge_for(ctl);
    // CCK rates in such a channel fall under their own control group, found by setting the low
    // nibble to 1: 0x12 becomes 0x11.
    const LONG cck_edge = wh_tessel_is_g_or_2ghz_ht(flags) ? edge_for((ctl & 0xf0) | 1) : edge;
    const CHAR gain = two ? ee.ant_gain_max2 : ee.ant_gain_max5;
    // A negative antenna gain is passed as 0, so it cannot earn extra power.
    const LONG r = static_cast<LONG>(wyn_hal_get_antenna_reduction(hal, chan, gain > 0 ? gain : 0));
    // The configured minimum transmit power (dBm; twice it in half-dB
    // steps): a lower rate power is raised to it, and the power the limits
    // allowed is kept as the maximum the handle indicates.
    const LONG cfg_min = hal->cfg.tessel_min_txpower;
    auto clamp_p = [&](LONG p) {
        // The order matters: reduction first, then the limit, then the configured minimum. With a
        // minimum of 5 dBm, a power of 6 is saved in low and raised to 10.
        p -= 2 * static_cast<LONG>(reduction);
        p = std::clamp<LONG>(p, 0, static_cast<LONG>(limit));
        if (p < 2 * cfg_min) {
            low = p;
            p = 2 * cfg_min;
        }
        return p;
    };

    if (flags & WH_CHAN_OFDM) {
        USHORT tp[4];
        if (two)
            wh_tessel_get_target_powers(chan, ee.tp_g, ee.n_tp_g, tp);
        else
            wh_tessel_get_target_powers(chan, ee.tp_a, ee.n_tp_a, tp);
        LONG p = std::min(edge, rd - r);
        if (flags & WH_CHAN_TURBO) {
            // The turbo caps exist only from these EEPROM versions on, so older contents must not
            // be consulted.
            if (ee.version >= 0x3001)
                p = std::min<LONG>(p, ee.turbo_max_power5);
            if (ee.version >= 0x4000 && two)
                p = std::min<LONG>(p, ee.turbo_max_power2);
        }
        p = clamp_p(std::min<LONG>(p, tp[0]));
        // Rates 0 to 4 share the first target power; 5 to 7 are each held to their own lower one
        // as well, and entry 15 to the separate limit that newer EEPROMs carry.
        for (int i = 0; i < 5; i++)
            rp[i] = static_cast<USHORT>(p);
        rp[5] = static_cast<USHORT>(std::min<LONG>(p, tp[1]));
        rp[6] = static_cast<USHORT>(std::min<LONG>(p, tp[2]));
        rp[7] = static_cast<USHORT>(std::min<LONG>(p, tp[3]));
        rp[15] = static_cast<USHORT>(ee.version >= 0x4000 ? std::min<LONG>(p, two ? ee.ear_power2 : ee.ear_power5) : p);
        minimum = rp[7];
        maximum = rp[0];
        // Kept for wh_tessel_request_rfgain, which probes at this power.
        t->gain_probe_max = maximum;
    }
    if (wh_tessel_is_2ghz_narrow(flags)) {
        USHORT c[4];
        wh_tessel_get_target_powers(chan, ee.tp_b, ee.n_tp_b, c);
        LONG p = std::min(cck_edge, rd - r);
        p = clamp_p(std::min<LONG>(p, c[0]));
        rp[8] = static_cast<USHORT>(std::min<LONG>(p, c[0]));
        // Entries 8 to 14 are the CCK rates; from 9 on they come in pairs sharing one target
        // power.
        rp[9] = rp[10] = static_cast<USHORT>(std::min<LONG>(p, c[1]));
        rp[11] = rp[12] = static_cast<USHORT>(std::min<LONG>(p, c[2]));
        rp[13] = rp[14] = static_cast<USHORT>(std::min<LONG>(p, c[3]));
        // The range handed to the power-table code must cover both groups, so CCK can widen what
        // OFDM set.
        if (rp[13] < minimum)
            minimum = rp[13];
        if (rp[9] > maximum)
            maximum = rp[9];
    }
    // 63 in low means that no power was raised to the minimum, and the computed maximum is
    // reported.
    t->indicated_max = low != 63 ? low : maximum;
    hal->cap15_values[0] = static_cast<ULONG>(t->indicated_max);
    *min_power = static_cast<SHORT>(minimum);
    *max_power = static_cast<SHORT>(maximum);
    return TRUE;
}

void wh_tessel_correct_gain_delta(wyn_hal *hal, LONG d)
{
    wh_tessel_priv *t = wh_tessel(hal);
    USHORT *rp = t->rate_power;
    auto *pcdac = reinterpret_cast<USHORT *>(t->rf.power_table);
    USHORT corrected[16];
    std::memcpy(corrected, rp, sizeof corrected);
    static const int others[9] = {0, 1, 2, 3, 4, 5, 6, 7, 15};
    for (int i = 8; i <= 14; i++) {
        // Moves each CCK entry down by the gain delta and then looks for a table index that no
        // entry in others uses, so its table slot can be rewritten without disturbing OFDM. A CCK
        // power of 30 with a delta of 4 starts at 26; if OFDM uses 26 and 25, it ends at 24.
        LONG v = static_cast<LONG>(rp[i]) - t->ee.cck_ofdm_gain_delta;
        ULONG matches = 0;
        // Every match moves v; after 50 matches only upwards, so the search ends.
        for (ULONG guard = 0; guard < 4096; guard++) {
            bool moved = false;
            for (int j : others) {
                if (v < 0)
                    v = 0;
                if (v == rp[j]) {
                    matches++;
                    v += (rp[j] == 0 || matches > 50) ? 1 : -1;
                    moved = true;
                    break;
                }
            }
            if (!moved)
                break;
        }
        // The value indexes a 64-entry table below, so it is bounded first.
        v = std::clamp<LONG>(v, 0, 63);
        corrected[i] = static_cast<USHORT>(v);
        if (pcdac) {
            // The slot at the new index receives the table value for the wanted CCK power, so the
            // moved index still produces that power.
            const LONG src = std::clamp<LONG>(static_cast<LONG>(rp[i]) - d, 0, 63);
            pcdac[v] = pcdac[src];
        }
    }
    for (int i = 8; i <= 14; i++)
        rp[i] = corrected[i];
}

BOOLEAN wh_tessel_set_tx_power(wyn_hal *hal, wyn_hal_reg_channel *rc, USHORT gains[2], ULONG limit, ULONG,
                               ULONG reduction)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const wyn_eeprom_tessel &ee = t->ee;
    // The table is cleared before the hook fills it, so entries from the previous channel cannot
    // remain.
    if (t->rf.power_table)
        std::memset(t->rf.power_table, 0, t->rf.power_table_size);
    std::memset(t->rate_power, 0, sizeof t->rate_power);
    ULONG lim = std::min<ULONG>(limit, hal->tx_power_limit);
    if (lim < 1)
        lim = 1;
    // The scale reduction applies only at the full limit of 63, and the larger of it and the
    // caller's reduction wins.
    if (lim >= 63) {
        const ULONG off = std::min<ULONG>(hal->cap15_values[1], 4);
        reduction = std::max(reduction, TPC_REDUCTION[off]);
    }
    SHORT mn = 0, mx = 0;
    if (!wh_tessel_set_rate_powers(hal, rc, reduction, lim, &mn, &mx))
        return FALSE;
    // The hook is required. If it is missing or fails, the register writes below are skipped,
    // though rate_power has already been recomputed.
    if (!t->rf.power_table_fn || !t->rf.power_table_fn(hal, &mn, &mx, &rc->chan, gains))
        return FALSE;
    const ULONG v = hal->mac_version;
    if (v != 7 && v != 11 && v != 9 && v != 10)
        t->rate_power[15] = static_cast<USHORT>(t->rate_power[15] + 4);
    // A power below the offset is the lowest power, not a wrapped-round maximum.
    for (USHORT &p : t->rate_power)
        p = static_cast<USHORT>(std::clamp<LONG>(static_cast<LONG>(p) + t->power_index_offset, 0, 63));
    const ULONG flags = rc->chan.flags;
    if (ee.map_kind < 2) {
        if (hal->phy_rev < 66 && wh_tessel_is_g_or_2ghz_ht(flags)) {
            // The delta is converted by 2 / 10 and truncated, so 15 becomes 3. Channel 14, at 2484
            // MHz, has its filter delta subtracted first. The offset above must already be
            // applied, since the correction works on table indexes.
            const LONG delta = rc->chan.freq == 2484
                                   ? ((static_cast<LONG>(ee.cck_ofdm_power_delta) - ee.ch14_filter_delta) * 2) / 10
                                   : (static_cast<LONG>(ee.cck_ofdm_power_delta) * 2) / 10;
            wh_tessel_correct_gain_delta(hal, delta);
        }
        const auto *e = reinterpret_cast<const USHORT *>(t->rf.power_table);
        for (ULONG i = 0; i < 32; i++) {
            // Two table entries share a register, each shifted up over a low byte of 0xff: 0x12
            // and 0x34 give 0x34ff12ff. Without a table every half is 0x00ff.
            const ULONG lo = e ? e[2 * i] : 0, hi = e ? e[2 * i + 1] : 0;
            wh_reg_write(hal, 0xa180 + 4 * i,
                         ((((hi << 8) | 0xff) & 0xffff) << 16) | (((lo << 8) | 0xff) & 0xffff));
        }
    }
    const USHORT *rp = t->rate_power;
    const ULONG o = t->txpow_adj;
    auto f = [](ULONG x) { return x & 0x3f; };
    // Each register packs four 6-bit powers, lowest rate entry in the lowest byte, except that
    // entry 15 sits between 8 and 9 in 0xa234.
    wh_reg_write(hal, 0x9934, f(rp[3] + o) << 24 | f(rp[2] + o) << 16 | f(rp[1] + o) << 8 | f(rp[0] + o));
    wh_reg_write(hal, 0x9938, f(rp[7]) << 24 | f(rp[6]) << 16 | f(rp[5]) << 8 | f(rp[4]));
    wh_reg_write(hal, 0xa234, f(rp[10] + o) << 24 | f(rp[9] + o) << 16 | f(rp[15] + o) << 8 | f(rp[8] + o));
    wh_reg_write(hal, 0xa238, f(rp[14] + o) << 24 | f(rp[13] + o) << 16 | f(rp[12] + o) << 8 | f(rp[11] + o));
    wh_reg_write(hal, 0x993c, 64);
    return TRUE;
}

BOOLEAN wh_tessel_set_tx_power_limit(wyn_hal *hal, ULONG limit, ULONG adjustment, ULONG reduction)
{
    wh_tessel_priv *t = wh_tessel(hal);
    wyn_hal_chan_hold(hal);
    wyn_hal_reg_channel *rec = hal->curchan;
    // With no current channel nothing is stored, not even the new limit.
    if (!rec) {
        wyn_hal_chan_release(hal);
        return FALSE;
    }
    wyn_hal_reg_channel local = *rec;
    const bool swap = swap_cck(hal, local.chan.flags);
    if (swap)
        local.chan.flags = as_ofdm(local.chan.flags);
    // Stored before the call because wh_tessel_set_tx_power takes the smaller of its argument and
    // this field; an old, lower limit would otherwise win. Anything above 62 becomes 63, the
    // full-power value.
    hal->tx_power_limit = limit > 62 ? 63 : limit;
    t->txpow_adj = static_cast<USHORT>(adjustment);
    USHORT gains[2] = {0, 0};
    const BOOLEAN ok = wh_tessel_set_tx_power(hal, &local, gains, hal->tx_power_limit, 0, reduction);
    if (swap)
        local.chan.flags = as_cck(local.chan.flags);
    *rec = local;
    wyn_hal_chan_release(hal);
    return ok;
}
