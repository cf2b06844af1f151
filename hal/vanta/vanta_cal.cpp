// Receiver calibration of the 802.11n family: the initial calibration of a
// full reset, the periodic step with its list of per-chain calibrations (IQ
// mismatch, ADC gain, ADC DC offset) and the analog PA offset calibration.
#include <cstring>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG POLL_US = 100000;
// A record moves from waiting to running in start_rec and to done in step_rec. wh_reset_cal_valid
// can put a done record back to waiting.
enum : ULONG { CAL_WAITING = 1, CAL_RUNNING = 2, CAL_DONE = 3 };
typedef wyn_hal::wh_cal_rec cal_rec;

// Maps a calibration type bit to the measurement selector that start_rec writes to 0x99f0: 8 gives
// 0, 2 gives 1, 4 gives 2, and other values give 3.
ULONG measure_code(ULONG type) { return type == 8 ? 0 : type == 2 ? 1 : type == 4 ? 2 : 3; }

// Counts the set bits among the low three, so a mask of 5 gives 2 and higher bits are ignored.
ULONG nchains(ULONG mask)
{
    ULONG n = (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1);
    return n;
}

// Sets bit 0 of 0x9860 to start the calibration, then polls until the bit reads back as 0. A
// timeout returns false. Callers set up the mode bits before this call and undo them afterwards,
// whatever the result.
bool offset_cal_wait(wyn_hal *hal)
{
    wh_reg_rmw(hal, 0x9860, 0, 1);
    return wh_wait_reg(hal, 0x9860, 1, 0, POLL_US) != 0;
}

// One pass of the transmit-gain-table calibration.
bool tx_gain_cal_once(wyn_hal *hal, ULONG *distinct_out)
{
    wh_reg_rmw(hal, 0xa358, 0, 1u << 1);
    for (ULONG r = 0xa35c; r <= 0xa37c; r += 4)
        wh_reg_write(hal, r, 0);
    // The field holds the index of the last table entry, not a count, which is why the loops below
    // run through i <= n. Values from 22 up would overrun the saved array.
    ULONG n = (wh_reg_read(hal, 0xa274) >> 13) & 0x3f;
    if (n >= 22)
        return false;
    ULONG saved[22], keep[22], nk = 0;
    for (ULONG i = 0; i <= n; i++) {
        saved[i] = wh_reg_read(hal, 0xa300 + 4 * i);
        wh_reg_write(hal, 0xa300 + 4 * i, 0);
    }
    // Shrinks the table to one entry for each distinct value of bits 1 to 4, keeping the first
    // seen. Keys 3, 3, 7 leave two entries, which move to the front while the rest stay zero.
    for (ULONG i = 0; i <= n; i++) {
        ULONG key = (saved[i] >> 1) & 0xf;
        bool seen = false;
        for (ULONG j = 0; j < i; j++)
            if (((saved[j] >> 1) & 0xf) == key)
                seen = true;
        if (!seen)
            keep[nk++] = saved[i];
    }
    for (ULONG i = 0; i < nk; i++)
        wh_reg_write(hal, 0xa300 + 4 * i, keep[i]);
    // Entry 0 is always kept, so nk is at least 1 and nk - 1 cannot wrap. Two kept entries store a
    // last index of 1.
    wh_reg_rmw(hal, 0xa274, 0x3fu << 13, ((nk - 1) & 0x3f) << 13);
    wh_reg_rmw(hal, 0xa358, 1, 0);
    wh_reg_rmw(hal, 0x982c, 1u << 15, 0);
    wh_reg_rmw(hal, 0x9860, 0, 1u << 16);
    wh_reg_rmw(hal, 0xa258, 0, 1u << 22);
    bool ok = offset_cal_wait(hal);
    // The full table, its last index and the mode bits are put back even when the wait timed out,
    // so a failed pass does not leave the shortened table in place.
    wh_reg_rmw(hal, 0xa358, 1u << 1, 0);
    for (ULONG i = 0; i <= n; i++)
        wh_reg_write(hal, 0xa300 + 4 * i, saved[i]);
    wh_reg_rmw(hal, 0xa274, 0x3fu << 13, n << 13);
    wh_reg_rmw(hal, 0x982c, 0, 1u << 15);
    wh_reg_rmw(hal, 0x9860, 1u << 16, 0);
    *distinct_out = nk;
    return ok;
}

// Runs one pass and, when check is set, inspects the result registers. Two or more zero fields
// across the kept entries trigger a single second pass with a different setting in 0x7830. The
// second pass is not inspected again; only its completion decides the result.
bool tx_gain_cal(wyn_hal *hal, bool check)
{
    ULONG nk = 0;
    if (!tx_gain_cal_once(hal, &nk))
        return false;
    if (!check)
        return true;
    ULONG zero_a = 0, zero_b = 0;
    for (ULONG j = 0; j < nk; j++) {
        ULONG v = wh_reg_read(hal, 0xa35c + 4 * j);
        if (((v >> 6) & 0x3ff) == 0)
            zero_a++;
        if (((v >> 16) & 0x7ff) == 0)
            zero_b++;
    }
    if (zero_a + zero_b < 2)
        return true;
    ULONG saved = wh_reg_read(hal, 0x7830);
    bool five = (hal->mac_version > 192 || hal->mac_rev > 1) && (wh_reg_read(hal, 0x7868) & 7) == 1;
    // Bits 8 to 10 of 0x7830 take 5 or 4 for the repeat pass only; the saved value is written back
    // afterwards.
    wh_reg_write(hal, 0x7830, (saved & ~(7u << 8)) | (five ? 5u : 4u) << 8);
    bool ok = tx_gain_cal_once(hal, &nk);
    wh_reg_write(hal, 0x7830, saved);
    return ok;
}

// Picks the procedure by chip: 320 and later revisions of 192 use the gain-table method, the
// others run the plain offset calibration with mode bits toggled around it. A false result makes
// wh_init_cal fail before any list is built.
bool offset_cal(wyn_hal *hal)
{
    ULONG v = hal->mac_version;
    if (v == 320)
        return tx_gain_cal(hal, false);
    if (v == 192 && hal->mac_rev >= 2)
        return tx_gain_cal(hal, true);
    bool mid = v >= 128 && v < 384;
    if (mid)
        wh_reg_rmw(hal, 0x982c, 1u << 15, 0);
    if (v >= 128)
        wh_reg_rmw(hal, 0x9860, 0, 1u << 16);
    bool ok = offset_cal_wait(hal);
    if (mid)
        wh_reg_rmw(hal, 0x982c, 0, 1u << 15);
    if (v >= 128)
        wh_reg_rmw(hal, 0x9860, 1u << 16, 0);
    return ok;
}

const wyn_hal_cal_desc *desc_of(wyn_hal *hal, ULONG type)
{
    for (const wyn_hal_cal_desc *d : hal->cal_desc)
        if (d && d->type == type)
            return d;
    return nullptr;
}

// Programs the sample count and measurement selector before setting bit 16 of 0x9920, which starts
// the measurement. The accumulators and pass counter belong to hal, not to the record, so only one
// record can run at a time.
void start_rec(wyn_hal *hal, cal_rec *r)
{
    const wyn_hal_cal_desc *d = r->desc;
    wh_reg_rmw(hal, 0x9920, 0xfu << 12, (d->log2_count & 0xf) << 12);
    wh_reg_write(hal, 0x99f0, measure_code(d->type));
    wh_reg_rmw(hal, 0x9920, 0, 1u << 16);
    r->state = CAL_RUNNING;
    std::memset(hal->cal_acc, 0, sizeof hal->cal_acc);
    hal->cal_passes = 0;
}

// TRUE when the record completed.
bool step_rec(wyn_hal *hal, cal_rec *r, wyn_hal_reg_channel *rc, UCHAR rx_mask)
{
    // Bit 16 still set means the measurement is in progress, so this returns at once instead of
    // waiting; the next periodic call looks again.
    if (wh_reg_read(hal, 0x9920) & (1u << 16))
        return false;
    const wyn_hal_cal_desc *d = r->desc;
    if (d->collect)
        d->collect(hal);
    hal->cal_passes++;
    // The sums need d->samples passes. With 2, the first completed pass restarts the hardware and
    // returns false, and the second goes on to post-processing.
    if (hal->cal_passes < d->samples) {
        wh_reg_rmw(hal, 0x9920, 0, 1u << 16);
        return false;
    }
    if (d->post_proc)
        d->post_proc(hal, static_cast<UCHAR>(nchains(rx_mask)));
    rc->cal_done_mask |= d->type;
    r->state = CAL_DONE;
    return true;
}

// Adds to the sums rather than replacing them, so the passes build up until start_rec clears them.
// Each chain's registers lie 0x1000 apart.
void collect(wyn_hal *hal, ULONG n)
{
    for (ULONG c = 0; c < 3; c++)
        for (ULONG k = 0; k < n; k++)
            hal->cal_acc[c][k] += wh_reg_read(hal, 0x9c10 + 4 * k + 0x1000 * c);
}

} // namespace

// ---- Collect and post-process -----------------------------------------------------------------------
void wh_cal_iq_collect(wyn_hal *hal) { collect(hal, 3); }
void wh_cal_adc_collect(wyn_hal *hal) { collect(hal, 4); }

// Turns the summed powers and the signed cross term into two correction fields per chain. With pi
// = 14080, pq = 12800 and iq = -525, m is 13440, so icoff = 525 / 105 = 5 and q = 14080 / 200 - 64
// = 6.
void wh_cal_iq_post(wyn_hal *hal, UCHAR n)
{
    for (ULONG c = 0; c < n && c < 3; c++) {
        ULONG pi = hal->cal_acc[c][0], pq = hal->cal_acc[c][1];
        LONG iq = static_cast<LONG>(hal->cal_acc[c][2]);
        if (pq == 0)
            continue;
        ULONG m = pi / 2 + pq / 2;
        // Below these limits m / 128 or pq / 64 would be zero and the divisions that follow would
        // fail. Such a chain keeps its previous correction.
        if (m < 128 || pq < 64)
            continue;
        // Negating in unsigned arithmetic stays defined even for the most negative LONG.
        ULONG mag = iq < 0 ? 0u - static_cast<ULONG>(iq) : static_cast<ULONG>(iq);
        ULONG icoff = (mag / (m / 128)) & 0x3f;
        // The field is six-bit two's complement with the sign opposite to iq: a magnitude of 5
        // becomes 5 for negative iq and 59, meaning -5, for positive.
        ULONG icorr = (iq < 0 ? icoff : 64 - icoff) & 0x3f;
        LONG q = static_cast<LONG>(pi / (pq / 64)) - 64;
        // Limits q to the five-bit signed range of -16 to 15, so masking with 0x1f below cannot
        // flip its sign.
        if (q > 15)
            q = 15;
        else if (q < -15)
            q = -16;
        ULONG reg = 0x9920 + 0x1000 * c;
        ULONG v = wh_reg_read(hal, reg) & ~0x7ffu;
        wh_reg_write(hal, reg, v | icorr << 5 | (static_cast<ULONG>(q) & 0x1f));
    }
    // The enable bit is set once, in the first chain's register, after the chains have their
    // values.
    wh_reg_rmw(hal, 0x9920, 0, 1u << 11);
}

void wh_cal_adc_gain_post(wyn_hal *hal, UCHAR n)
{
    for (ULONG c = 0; c < n && c < 3; c++) {
        ULONG odd_i = hal->cal_acc[c][0], even_i = hal->cal_acc[c][1];
        ULONG odd_q = hal->cal_acc[c][2], even_q = hal->cal_acc[c][3];
        if (!odd_i || !even_q)
            continue;
        // The ratio is scaled so that 32 means equal: even_i = 1100 against odd_i = 1000 gives 35.
        // The 64-bit product keeps large sums from overflowing before the division.
        ULONG ig = static_cast<ULONG>(ULONGLONG(even_i) * 32 / odd_i) & 0x3f;
        ULONG qg = static_cast<ULONG>(ULONGLONG(odd_q) * 32 / even_q) & 0x3f;
        wh_reg_rmw(hal, 0x99b4 + 0x1000 * c, 0xfff, ig << 6 | qg);
    }
    wh_reg_rmw(hal, 0x99b4, 0, 1u << 30);
}

// Divides the odd/even differences by the total sample count, 2^(log2 + 5) per pass times the
// passes. The count comes from the type 4 descriptor; without one, the fallback values give 32.
void wh_cal_adc_dc_post(wyn_hal *hal, UCHAR n)
{
    const wyn_hal_cal_desc *d = desc_of(hal, 4);
    ULONG log2 = d ? d->log2_count : 0, samples = d ? d->samples : 1;
    ULONG total = (1u << ((log2 + 5) & 31)) * samples;
    if (!total)
        return;
    for (ULONG c = 0; c < n && c < 3; c++) {
        ULONG odd_i = hal->cal_acc[c][0], even_i = hal->cal_acc[c][1];
        ULONG odd_q = hal->cal_acc[c][2], even_q = hal->cal_acc[c][3];
        ULONG idc = ((even_i - odd_i) * 2 / total) & 0x1ff;
        ULONG qdc = ((odd_q - even_q) * 2 / total) & 0x1ff;
        wh_reg_rmw(hal, 0x99b4 + 0x1000 * c, 0x3ffff000u, idc << 21 | qdc << 12);
    }
    wh_reg_rmw(hal, 0x99b4, 0, 1u << 31);
}

// ---- Calibration list -------------------------------------------------------------------------------------
BOOLEAN wh_cal_supported(wyn_hal *hal, const wyn_hal_channel *chan, ULONG type)
{
    if (!(hal->supp_cals & type))
        return FALSE;
    bool cck2 = (chan->flags & 0xa0) == 0xa0;
    bool ht20_2 = (chan->flags & WH_CHAN_2GHZ) && (chan->flags & WH_CHAN_HT20);
    if (type == 2 || type == 4)
        return !cck2 && !ht20_2;
    if (type == 8)
        return !cck2;
    return FALSE;
}

// Runs the offset calibration, then the forced PA calibration where the chip has one, starts the
// noise-floor measurement, and finally builds the record list and starts its first entry. The
// remaining entries advance one by one through wh_calibrate.
BOOLEAN wh_init_cal(wyn_hal *hal, const wyn_hal_channel *chan, wyn_hal_reg_channel *rc)
{
    ULONG v = hal->mac_version;
    if (!offset_cal(hal))
        return FALSE;
    bool pa = v == 320 || (v == 192 && hal->mac_rev > 0);
    if (pa)
        wh_pa_offset_cal(hal, TRUE);
    if ((pa || v == 384) && hal->cfg.rssi_txpower_enable)
        hal->rssi_power_level = 0;
    wh_nf_start(hal);

    hal->cal_head = hal->cal_tail = hal->cal_cur = nullptr;
    if (v >= 64) {
        ULONG slot = 0;
        for (ULONG type : {2u, 4u, 8u}) {
            const wyn_hal_cal_desc *d = desc_of(hal, type);
            if (!d || !wh_cal_supported(hal, chan, type))
                continue;
            cal_rec *r = &hal->cal_recs[slot++];
            r->desc = d;
            r->state = CAL_WAITING;
            if (!hal->cal_head) {
                hal->cal_head = hal->cal_tail = r;
            } else {
                hal->cal_tail->next = r;
                hal->cal_tail = r;
            }
            // Each insertion closes the ring again, so the last record points to the head and a
            // lone record points to itself. calibrate_held relies on this to notice that the round
            // is over.
            r->next = hal->cal_head;
        }
        hal->cal_cur = hal->cal_head;
        if (hal->cal_cur)
            start_rec(hal, hal->cal_cur);
    }
    // Nothing counts as calibrated after a reset. A leftover bit would stop calibrate_held from
    // starting a waiting record of that type.
    rc->cal_done_mask = 0;
    return TRUE;
}

namespace {

// Advances the current record by at most one step, then on long_cal handles the PA schedule and
// the noise floor. *done is FALSE while a record is waiting or running. It returns FALSE only when
// the channel cannot be resolved.
BOOLEAN calibrate_held(wyn_hal *hal, wyn_hal_channel *chan, UCHAR rx_mask, BOOLEAN long_cal, BOOLEAN *done,
                       ULONG *caller_word)
{
    // Without a record nothing calibrates here: the caller stops asking.
    *done = TRUE;
    wyn_hal_reg_channel *rc = chan ? wyn_hal_checkchannel(hal, chan) : nullptr;
    if (!rc)
        return FALSE;
    cal_rec *cur = hal->cal_cur;
    if (cur && (cur->state == CAL_WAITING || cur->state == CAL_RUNNING)) {
        *done = FALSE;
        bool completed = false;
        if (cur->state == CAL_WAITING) {
            if (!(rc->cal_done_mask & cur->desc->type))
                start_rec(hal, cur);
        } else if (step_rec(hal, cur, rc, rx_mask)) {
            *done = TRUE;
            completed = true;
        }
        if (completed) {
            hal->cal_cur = cur->next;
            // Following the ring, the next record is either waiting and starts now, or already
            // done, which means the round is complete. Then *done stays TRUE and the caller's word
            // is cleared.
            if (hal->cal_cur && hal->cal_cur->state == CAL_WAITING) {
                *done = FALSE;
                start_rec(hal, hal->cal_cur);
            } else if (caller_word) {
                *caller_word = 0;
            }
        }
    }
    if (!long_cal)
        return TRUE;

    ULONG v = hal->mac_version;
    if (v == 320) {
        // The countdown skips that many long calls. On this chip the calibration is not run here:
        // pa_cal_due is raised instead, while the branch below calls wh_pa_offset_cal directly.
        if (hal->pa_countdown) {
            hal->pa_countdown--;
        } else {
            wh_reg_rmw(hal, 0xa270, 0, 3u << 24);
            hal->pa_cal_due = 1;
        }
    } else if (v == 192 && hal->mac_rev >= 1 && !hal->cfg.periodic_cal_test) {
        if (hal->pa_countdown) {
            hal->pa_countdown--;
        } else {
            wh_pa_offset_cal(hal, FALSE);
            if (hal->cfg.rssi_txpower_enable)
                hal->rssi_power_level = 0;
        }
    }
    BOOLEAN read = wh_nf_read(hal, rc);
    // Moves the flag from the internal channel record to the caller's channel and clears the
    // source, so it is passed on once.
    if (rc->chan.flags & 0x2) {
        chan->flags |= 0x2;
        rc->chan.flags &= ~0x2u;
    }
    // The next noise-floor measurement starts only after a result has been read and loaded.
    if (read) {
        wh_nf_load(hal, rc);
        wh_nf_start(hal);
    }
    return TRUE;
}

} // namespace

BOOLEAN wh_calibrate(wyn_hal *hal, wyn_hal_channel *chan, UCHAR rx_mask, BOOLEAN long_cal, BOOLEAN *done,
                     ULONG, ULONG *caller_word)
{
    // The channel's record keeps naming it while the chip is asked.
    wyn_hal_chan_hold(hal);
    BOOLEAN ok = calibrate_held(hal, chan, rx_mask, long_cal, done, caller_word);
    // calibrate_held can return from several places; releasing here covers each of them.
    wyn_hal_chan_release(hal);
    return ok;
}

void wh_reset_cal_valid(wyn_hal *hal, const wyn_hal_channel *chan, BOOLEAN *done, ULONG)
{
    *done = TRUE;
    if (hal->mac_version < 64)
        return;
    wyn_hal_chan_hold(hal);
    wyn_hal_reg_channel *rc = chan ? wyn_hal_checkchannel(hal, chan) : nullptr;
    cal_rec *cur = hal->cal_cur;
    // Only a finished current record that suits the channel is re-armed. Both the done bit and the
    // state must change, because calibrate_held starts a record only if it is waiting and its type
    // bit is clear. The start itself is left to the next wh_calibrate call.
    if (rc && cur && cur->state == CAL_DONE && wh_cal_supported(hal, chan, cur->desc->type)) {
        rc->cal_done_mask &= ~cur->desc->type;
        cur->state = CAL_WAITING;
        *done = FALSE;
    }
    wyn_hal_chan_release(hal);
}

// ---- PA offset calibration ----------------------------------------------------------------------------------
void wh_pa_offset_cal(wyn_hal *hal, BOOLEAN forced)
{
    if (wh_eeprom_get_param(hal, 20) == 1)
        return;
    const bool m320 = hal->mac_version == 320;
    static const ULONG regs[9] = {0x786c, 0x7854, 0x7820, 0x7824, 0x7868, 0x783c, 0x7838, 0x7828, 0x782c};
    // The last two registers are saved only on 320. On other chips 0x7828 must not be restored,
    // since its bit 25 keeps the lowest bit of the code found.
    const ULONG nregs = m320 ? 9 : 7;
    ULONG saved[9];
    for (ULONG i = 0; i < nregs; i++)
        saved[i] = wh_reg_read(hal, regs[i]);
    ULONG saved_7834 = 0;
    if (!m320) {
        // 0x7834 also holds the code being searched, so only bits 11 to 14 are saved and put back
        // at the end, not the whole register.
        saved_7834 = wh_reg_read(hal, 0x7834) & (0xfu << 11);
        wh_reg_rmw(hal, 0x7834, 0, 0xfu << 11);
    }
    wh_reg_rmw(hal, 0x7834, 1, 0);
    wh_reg_rmw(hal, 0x9808, 0, 1u << 27);
    if (hal->opmode == 1 && hal->cfg.rssi_txpower_enable && m320) {
        wh_reg_write(hal, 0x7828, hal->rssi_7828[0]);
        wh_reg_write(hal, 0x782c, hal->rssi_782c[0]);
    }
    wh_reg_rmw(hal, 0x786c, 0, 1u << 23);
    for (ULONG bit : {5u, 7u, 8u})
        wh_reg_rmw(hal, 0x7854, 0, 1u << bit);
    wh_reg_rmw(hal, 0x7824, 1u << 12, 0);
    wh_reg_rmw(hal, 0x7838, 1u << 1, 0);
    for (ULONG bit : {11u, 25u, 24u, 23u})
        wh_reg_rmw(hal, 0x7820, 1u << bit, 0);
    wh_reg_rmw(hal, 0x783c, 0, 7u << 14);
    wh_reg_rmw(hal, 0x7838, 7u << 29, 0);
    if (m320)
        wh_reg_rmw(hal, 0x7828, 0, 0xfff);
    wh_reg_write(hal, 0x7868, 0xca0358a0);
    wh_delay_us(30);
    const ULONG nbits = m320 ? 7 : 6;
    const ULONG code_mask = ((1u << nbits) - 1) << 20;
    wh_reg_rmw(hal, 0x7834, code_mask, 0);
    if (!m320)
        wh_reg_rmw(hal, 0x7828, 1u << 25, 0);

    ULONG code = 0;
    // Tries each bit from the top: set it, let it settle, and keep it if bit 0 of 0x7840 reads 1,
    // otherwise clear it. With six bits, keeping k = 5 and k = 3 gives 40.
    for (LONG k = LONG(nbits) - 1; k >= 0; k--) {
        ULONG bit = 1u << (20 + k);
        wh_reg_rmw(hal, 0x7834, 0, bit);
        wh_delay_us(1);
        bool keep = (wh_reg_read(hal, 0x7840) & 1) != 0;
        if (m320 && k == LONG(nbits) - 1) {
            // The wait grows by 100 us per attempt and stops after ten, so the delays add up to
            // 5.5 ms at most.
            for (ULONG attempt = 0; attempt < 10 && (wh_reg_read(hal, 0x7840) & 1); attempt++) {
                wh_reg_rmw(hal, 0x783c, 7u << 14, 3u << 14);
                wh_reg_rmw(hal, 0x7824, 7u << 9, 3u << 9);
                wh_delay_us(100 * (attempt + 1));
            }
        }
        if (keep)
            code |= 1u << k;
        else
            wh_reg_rmw(hal, 0x7834, bit, 0);
    }
    if (!m320) {
        // The lowest code bit sits in 0x7828.
        code <<= 1;
        wh_reg_rmw(hal, 0x7828, 0, 1u << 25);
        wh_delay_us(1);
        if (wh_reg_read(hal, 0x7840) & 1)
            code |= 1;
        else
            wh_reg_rmw(hal, 0x7828, 1u << 25, 0);
    }

    // A changed code makes the calibration due at the next long call. An unchanged one doubles the
    // interval, 1 to 2, 4 and then 8, so a stable chip is measured less often.
    if (forced || code != hal->pa_code) {
        hal->pa_code = code;
        hal->pa_interval = 1;
        hal->pa_countdown = 0;
    } else {
        if (hal->pa_interval < 8)
            hal->pa_interval = static_cast<UCHAR>(hal->pa_interval * 2);
        hal->pa_countdown = hal->pa_interval;
    }
    if (!m320)
        wh_reg_rmw(hal, 0x7834, code_mask, ((code >> 1) << 20) & code_mask);
    wh_reg_rmw(hal, 0x7834, 0, 1);
    wh_reg_rmw(hal, 0x9808, 1u << 27, 0);
    if (m320)
        wh_batch_begin(hal);
    for (ULONG i = 0; i < nregs; i++)
        wh_reg_write(hal, regs[i], saved[i]);
    if (m320)
        wh_batch_end(hal);
    if (!m320)
        wh_reg_rmw(hal, 0x7834, 0xfu << 11, saved_7834);
}
