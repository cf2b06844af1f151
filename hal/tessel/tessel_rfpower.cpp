// The legacy family's RF power tables and channel power limits: the
// power-detector table of back ends 1, 4 and 5, the PCDAC table of back end
// 2 and the curve table of back end 3, built from the EEPROM's power
// calibration, and the maximum and minimum power of each channel.
#include <algorithm>
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG VPD = 64; // entries of one detector or curve table

// Linear interpolation in integers, truncated toward zero. With x = 2437 between 2412 (left 10)
// and 2472 (right 22) it gives (25 * 22 + 35 * 10) / 60 = 15. An x outside a..b is extrapolated,
// which build_curve relies on for values beyond its calibration points.
LONG wh_rf_interpolate(LONG x, LONG a, LONG b, LONG left, LONG right)
{
    // Equal ends would divide by zero. This is the usual case when the lookup returned one entry
    // for both sides.
    if (a == b)
        return left;
    return ((x - a) * right + (b - x) * left) / (b - a);
}

// Below the first entry both are 0; at or above the last both the last;
// on an entry both that entry; else the entries around the value.
void wh_rf_get_lower_upper_index(ULONG v, const USHORT *list, ULONG n, ULONG *lo, ULONG *hi)
{
    *lo = *hi = 0;
    // An empty list also yields index 0, so a caller has to rule out n == 0 itself before it
    // indexes with the result. The list must be in ascending order.
    if (n == 0 || v <= list[0])
        return;
    if (v >= list[n - 1]) {
        *lo = *hi = n - 1;
        return;
    }
    for (ULONG i = 0; i + 1 < n; i++) {
        if (v == list[i]) {
            *lo = *hi = i;
            return;
        }
        if (v < list[i + 1]) {
            *lo = i;
            *hi = i + 1;
            return;
        }
    }
    *lo = *hi = n - 1;
}

// The detector values of a gain for the powers 2 x lo .. 2 x hi (steps of 2).
void wh_rf_fill_vpd_table(LONG lo, LONG hi, const SHORT *power, const SHORT *det, ULONG npoints, USHORT *out)
{
    // The output is left as it was, so callers pass a zeroed array and a gain with one point gives
    // a row of zeros.
    if (npoints < 2)
        return;
    ULONG j = 0;
    // Entry j belongs to the power lo + j, while the calibration powers are in half units. With lo
    // = 2 and hi = 5, p runs 4, 6, 8, 10 and fills entries 0 to 3.
    for (LONG p = 2 * lo; p <= 2 * hi && j < VPD; p += 2, j++) {
        ULONG k = 0;
        // k stops at npoints - 2, so k + 1 stays a valid point. Powers outside the measured range
        // are extrapolated from the first or the last segment.
        while (k + 2 < npoints && p > power[k + 1])
            k++;
        const LONG p0 = power[k], p1 = power[k + 1];
        LONG d = det[k];
        // Two points with the same power have no slope; the lower point's detector value is used
        // instead of dividing by zero.
        if (p1 != p0)
            d = det[k] + (p - p0) * (det[k + 1] - det[k]) / (p1 - p0);
        // Extrapolation can go below zero, which would wrap to a large value in the unsigned
        // entry.
        out[j] = static_cast<USHORT>(std::clamp<LONG>(d, 0, 0xffff));
    }
}

// The map kind 2 data set of a channel's mode; null when the back end has none.
const wh_tessel_map2_mode *map2_set(wyn_hal *hal, ULONG flags)
{
    const wh_tessel_priv *t = wh_tessel(hal);
    const ULONG mode = wh_tessel_chan_mode(flags);
    if (mode == WH_TESSEL_MODE_11B)
        return &t->ee.map2[WH_TESSEL_MODE_B];
    if (mode == WH_TESSEL_MODE_11G || mode == WH_TESSEL_MODE_108G ||
        ((flags & WH_CHAN_2GHZ) && (flags & 0x70000)))
        return &t->ee.map2[WH_TESSEL_MODE_G];
    // Of the back ends, number 4 alone gets a mode A set. Elsewhere these modes fall through to
    // null, and the callers report failure.
    if ((mode == WH_TESSEL_MODE_11A || mode == WH_TESSEL_MODE_TURBO5) && t->rf.backend == 4)
        return &t->ee.map2[WH_TESSEL_MODE_A];
    return nullptr;
}

ULONG gains_with_points(const wh_tessel_map2_chan &c)
{
    ULONG n = 0;
    for (const auto &g : c.gains)
        if (g.npoints)
            n++;
    return n;
}

} // namespace

// ---- Detector table ----------------------------------------------------------------------------------
BOOLEAN wh_rf_get_pdadc_table(wyn_hal *, ULONG freq, const wh_tessel_map2_mode *set, ULONG overlap,
                              wh_rf_pdadc_out *out)
{
    // Clearing first means that a FALSE return leaves ngains at 0 and no old table behind.
    std::memset(out, 0, sizeof *out);
    const ULONG n = std::min<ULONG>(set->nchans, WH_TESSEL_A_CHANS);
    if (n == 0)
        return FALSE;
    USHORT chans[WH_TESSEL_A_CHANS];
    for (ULONG i = 0; i < n; i++)
        chans[i] = set->chans[i].chan;
    ULONG li, ri;
    wh_rf_get_lower_upper_index(freq, chans, n, &li, &ri);
    // Outside the calibrated range, or right on a calibration channel, both references name the
    // same record and the interpolation below returns its left value.
    const wh_tessel_map2_chan &L = set->chans[li], &R = set->chans[ri];
    LONG mn[4] = {}, mx[4] = {};
    USHORT table[4][VPD] = {};
    ULONG s = 0;
    // Gains are walked from 3 down to 0 and packed into slots from 0 up, skipping those without
    // points. With gains 1 and 3 measured, slot 0 holds gain 3 and slot 1 holds gain 1.
    for (int g = 3; g >= 0; g--) {
        const ULONG cnt = std::min<ULONG>(L.gains[g].npoints, 5);
        if (cnt == 0)
            continue;
        // The lower bound of 1 keeps min(cnt, rcnt) - 1 from wrapping below zero when the right
        // channel has no points for this gain.
        const ULONG rcnt = std::min<ULONG>(std::max<ULONG>(R.gains[g].npoints, 1), 5);
        out->gains[s] = static_cast<USHORT>(g);
        // Both channels are sampled over one common power span, from the lower of their first
        // powers to the lower of their last, so that left[j] and right[j] stand for the same power
        // and can be interpolated.
        mn[s] = std::min(L.gains[g].power[0], R.gains[g].power[0]) / 2;
        mx[s] = std::min(L.gains[g].power[cnt - 1], R.gains[g].power[std::min(cnt, rcnt) - 1]) / 2;
        USHORT left[VPD] = {}, right[VPD] = {};
        wh_rf_fill_vpd_table(mn[s], mx[s], L.gains[g].power, L.gains[g].det, cnt, left);
        wh_rf_fill_vpd_table(mn[s], mx[s], R.gains[g].power, R.gains[g].det, std::min(cnt, rcnt), right);
        // The span holds mx - mn entries, without the one for mx itself: mn = 2 and mx = 10 give 8
        // entries, for the powers 2 to 9. The size further down is computed the same way.
        for (LONG j = 0; j < mx[s] - mn[s] && j < static_cast<LONG>(VPD); j++)
            table[s][j] = static_cast<USHORT>(
                std::clamp<LONG>(wh_rf_interpolate(freq, L.chan, R.chan, left[j], right[j]), 0, 0xffff));
        s++;
    }
    // A channel with no measured gain has nothing to build the table from.
    if (s == 0)
        return FALSE;
    out->ngains = s;
    out->min_cal_power = static_cast<SHORT>(mn[0]);
    // Neighbouring slots meet halfway between the top of one and the bottom of the next: a top of
    // 20 and a next bottom of 16 give 18. The last slot has no neighbour and ends 4 above its top.
    for (ULONG k = 0; k < s; k++)
        out->boundaries[k] =
            static_cast<USHORT>(std::clamp<LONG>(k + 1 < s ? (mx[k] + mn[k + 1]) / 2 : mx[k] + 4, 0, 0xffff));
    ULONG idx = 0;
    // Every table byte goes through here, so idx can't pass 128 and each value is limited to a
    // byte.
    auto put = [&](LONG v) {
        if (idx < 128)
            out->pdadc[idx++] = static_cast<UCHAR>(std::clamp<LONG>(v, 0, 255));
    };
    for (ULONG g = 0; g < s && idx < 128; g++) {
        const USHORT *e = table[g];
        // k indexes this slot's own row and starts negative when the overlap reaches below it. A
        // previous boundary of 18, a bottom of 16 and an overlap of 6 give k = -4, so four entries
        // are extrapolated before e[0]. The first slot has nothing below it and starts at 0.
        LONG k = g == 0 ? 0 : static_cast<LONG>(out->boundaries[g - 1]) - mn[g] - static_cast<LONG>(overlap);
        // A zero slope is replaced by 1 so that the extrapolated entries still fall with the
        // power.
        LONG slope = static_cast<LONG>(e[1]) - e[0];
        if (slope == 0)
            slope = 1;
        // With e[0] = 10 and a slope of 3, k = -2 gives 4, and k = -4 would give -2 and is raised
        // to 0.
        for (; k < 0 && idx < 128; k++)
            put(std::max<LONG>(0, e[0] + slope * k));
        const LONG size = std::min<LONG>(mx[g] - mn[g], VPD);
        // The slot runs on for overlap entries past its upper boundary. Where that lies beyond the
        // measured row, m stops the copy at the row's end and the tail loop supplies the rest.
        const LONG target = static_cast<LONG>(overlap) + out->boundaries[g] - mn[g];
        const LONG m = std::min(target, size);
        for (; k < m && idx < 128; k++)
            put(e[k]);
        // The tail continues with the step between the last two measured entries, or with 1 when
        // the row is too short to have one or is flat there.
        LONG tail = size < 2 ? 1 : static_cast<LONG>(e[size - 1]) - e[size - 2];
        if (tail == 0)
            tail = 1;
        // Extrapolated values stop at 127. A last entry of 100 with a step of 4 continues 100,
        // 104, 108 and so on until the cap; a row with no entries is filled with 127.
        for (; k < target && idx < 128; k++)
            put(size == 0 ? 127 : std::min<LONG>(e[size - 1] + tail * (k - m), 127));
    }
    // Unused slots repeat the last real boundary, so all four register fields hold a defined
    // value. s is at least 1 here.
    for (ULONG k = s; k < 4; k++)
        out->boundaries[k] = out->boundaries[s - 1];
    // The rest of the 128 entries repeats the last value, so that an index above the covered
    // powers still reads the top setting.
    const UCHAR last = idx ? out->pdadc[idx - 1] : 0;
    while (idx < 128)
        out->pdadc[idx++] = last;
    return TRUE;
}

// Builds the table for the channel and loads it into the chip. The two power arguments are unnamed
// and stay untouched; gains receives the gain numbers of the first two slots. Both failure returns
// come before the first register write.
BOOLEAN wh_rf_pdadc_power_table(wyn_hal *hal, SHORT *, SHORT *, const wyn_hal_channel *chan, USHORT gains[2])
{
    wh_tessel_priv *t = wh_tessel(hal);
    const wh_tessel_map2_mode *set = map2_set(hal, chan->flags);
    if (!set)
        return FALSE;
    // The overlap shares its register with the boundaries, so it is read first and put back in the
    // write at the end.
    const ULONG overlap = wh_reg_read(hal, 0xa26c) & 0xf;
    wh_rf_pdadc_out o;
    if (!wh_rf_get_pdadc_table(hal, chan->freq, set, overlap, &o))
        return FALSE;
    // The count is taken from the set's first channel, and the field holds it less one: two gains
    // give 1 << 14 = 0x4000.
    const ULONG count = set->nchans ? gains_with_points(set->chans[0]) : 0;
    wh_reg_rmw(hal, 0xa258, 0xc000, ((count ? count - 1 : 0) & 3) << 14);
    // wh_tessel_setup_txdesc adds this offset to the requested power. A lowest calibrated power of
    // 5 gives -5, so power 5 selects entry 0; a lowest power of -3 gives 3, so power 0 selects
    // entry 3.
    t->power_index_offset = static_cast<SHORT>(-o.min_cal_power);
    // Four entries go into each of the 32 words, with the lowest index in the lowest byte.
    for (ULONG i = 0; i < 32; i++)
        wh_reg_write(hal, 0xa280 + 4 * i,
                     o.pdadc[4 * i] | ULONG(o.pdadc[4 * i + 1]) << 8 | ULONG(o.pdadc[4 * i + 2]) << 16 |
                         ULONG(o.pdadc[4 * i + 3]) << 24);
    // The four boundaries are six-bit fields starting at bits 4, 10, 16 and 22, above the four
    // overlap bits.
    wh_reg_write(hal, 0xa26c,
                 ((ULONG(o.boundaries[0]) << 4) & 0x3f0) | overlap | ((ULONG(o.boundaries[1]) << 10) & 0xfc00) |
                     ((ULONG(o.boundaries[2]) << 16) & 0x3f0000) | ((ULONG(o.boundaries[3]) << 22) & 0xfc00000));
    gains[0] = o.gains[0];
    // With a single gain both results name it, so the caller doesn't receive an empty slot's 0.
    gains[1] = o.ngains > 1 ? o.gains[1] : o.gains[0];
    return TRUE;
}

// ---- PCDAC table (back end 2) ----------------------------------------------------------------------
namespace {

// The channel's power (hundredths of a dB) at a PCDAC value.
LONG pier_power(const wh_tessel_map0_rec &r, ULONG v)
{
    const ULONG n = std::min<ULONG>(r.count, WH_TESSEL_DET_VALUES);
    if (n == 0)
        return 0;
    USHORT lo, hi;
    if (!wh_tessel_get_lower_upper(v, r.det, n, &lo, &hi))
        return 0;
    // The lookup returns the neighbouring values rather than their positions, so this loop finds
    // the positions again. Leaving at the first match of hi keeps li at or below hi_i.
    ULONG li = 0, hi_i = 0;
    for (ULONG k = 0; k < n; k++) {
        if (r.det[k] == lo)
            li = k;
        if (r.det[k] == hi) {
            hi_i = k;
            break;
        }
    }
    // The interpolation takes unsigned 16-bit values, where a negative power would turn into a
    // very large one; such powers count as 0.
    return wh_tessel_interpolate(v, lo, hi, static_cast<USHORT>(std::max<SHORT>(r.power[li], 0)),
                                 static_cast<USHORT>(std::max<SHORT>(r.power[hi_i], 0)));
}

// A measured point of a calibrated channel is returned as stored, even when negative. Otherwise
// the power is interpolated twice: by PCDAC value within each neighbouring channel, then by
// frequency between the two.
LONG chan_power_at(const wh_tessel_map0_rec *recs, const USHORT *freqs, ULONG n, ULONG freq, ULONG v)
{
    for (ULONG i = 0; i < n; i++)
        if (freqs[i] == freq)
            for (ULONG k = 0; k < std::min<ULONG>(recs[i].count, WH_TESSEL_DET_VALUES); k++)
                if (recs[i].det[k] == v)
                    return recs[i].power[k];
    USHORT lo, hi;
    if (!wh_tessel_get_lower_upper(freq, freqs, n, &lo, &hi))
        return 0;
    ULONG li = 0, hi_i = 0;
    for (ULONG i = 0; i < n; i++) {
        if (freqs[i] == lo)
            li = i;
        if (freqs[i] == hi) {
            hi_i = i;
            break;
        }
    }
    const LONG pl = pier_power(recs[li], v), ph = pier_power(recs[hi_i], v);
    return wh_tessel_interpolate(freq, lo, hi, static_cast<USHORT>(pl), static_cast<USHORT>(ph));
}

} // namespace

BOOLEAN wh_rf2_pcdac_power_table(wyn_hal *hal, SHORT *, SHORT *, const wyn_hal_channel *chan, USHORT gains[2])
{
    wh_tessel_priv *t = wh_tessel(hal);
    const wyn_eeprom_tessel &ee = t->ee;
    const ULONG mode = wh_tessel_chan_mode(chan->flags);
    const wh_tessel_map0_rec *recs;
    const USHORT *freqs;
    ULONG n;
    if (mode == WH_TESSEL_MODE_11A || mode == WH_TESSEL_MODE_TURBO5) {
        recs = ee.m0_a;
        freqs = ee.cal_chans_a;
        // The 5 GHz channel count comes from the EEPROM and may be 0, while the other two modes
        // have a fixed number of channels.
        n = std::min<ULONG>(ee.n_cal_chans_a, WH_TESSEL_A_CHANS);
    } else if (mode == WH_TESSEL_MODE_11B) {
        recs = ee.m0_b;
        freqs = ee.cal_chans_b;
        n = WH_TESSEL_BG_CHANS;
    } else if (mode == WH_TESSEL_MODE_11G || mode == WH_TESSEL_MODE_108G) {
        recs = ee.m0_g;
        freqs = ee.cal_chans_g;
        n = WH_TESSEL_BG_CHANS;
    } else {
        return FALSE;
    }
    if (n == 0 || !t->rf.power_table)
        return FALSE;
    // power[i] belongs to PCDAC value i + 1, so the 63 entries cover the values 1 to 63.
    LONG power[63];
    for (ULONG i = 0; i < 63; i++)
        power[i] = chan_power_at(recs, freqs, n, chan->freq, i + 1);
    LONG minv = power[0];
    ULONG minidx = 0;
    // One loop does two jobs. Going up, it finds the lowest power, keeping the highest index among
    // equal ones; going down from the top, it lowers any entry that exceeds the one above it. 300,
    // 500, 400 becomes 300, 400, 400, so the search below works on powers that don't fall.
    for (ULONG i = 0; i < 63; i++) {
        if (power[i] <= minv) {
            minv = power[i];
            minidx = i;
        }
        if (i != 62) {
            const ULONG j = 62 - i;
            if (power[j - 1] > power[j])
                power[j - 1] = power[j];
        }
    }
    LONG maxv = power[62];
    ULONG maxidx = 63;
    for (ULONG i = 0; i < 63; i++)
        if (power[i] > maxv) {
            maxv = power[i];
            maxidx = i;
        }
    auto *table = reinterpret_cast<USHORT *>(t->rf.power_table);
    // The lowest power is rounded to the nearest 50, half a dB: 130 becomes 150. Table entry k
    // stands for k half dB, so 2 * 150 / 100 + 1 = 4 entries, for 0 to 1.5 dB, get the lowest
    // setting.
    LONG p = ((std::max<LONG>(minv, 0) + 25) / 50) * 50;
    ULONG filled = 0;
    for (ULONG k = 0; k < std::min<ULONG>(ULONG(2 * p / 100) + 1, 64); k++)
        table[filled++] = static_cast<USHORT>(minidx);
    ULONG i = 0;
    while (p < power[62] && filled < 64) {
        p += 50;
        // The product is positive while p lies outside the segment from i to i + 1. Since p rises,
        // i can carry on from where it stopped, and the limit of 61 keeps i + 1 inside the 63
        // entries.
        while (p < power[62] && i < 61 && (p - power[i]) * (p - power[i + 1]) > 0)
            i++;
        // The PCDAC values are interpolated doubled, and adding 1 before halving rounds to
        // nearest. Halfway between values 10 and 11 the doubled result is 21, and (21 + 1) / 2
        // gives 11.
        ULONG v = (wh_tessel_interpolate(static_cast<ULONG>(p), static_cast<ULONG>(power[i]),
                                         static_cast<ULONG>(power[i + 1]), static_cast<USHORT>(2 * (i + 1)),
                                         static_cast<USHORT>(2 * (i + 2))) +
                   1) /
                  2;
        table[filled++] = static_cast<USHORT>(std::min<ULONG>(v, maxidx));
    }
    // Powers above the highest measured one use the highest setting found.
    const USHORT last = filled ? table[filled - 1] : 0;
    while (filled < 64)
        table[filled++] = last;
    // The table starts at power 0, so the requested power is the index without a shift.
    t->power_index_offset = 0;
    gains[0] = gains[1] = 0;
    return TRUE;
}

// ---- Curve table (back end 3) ----------------------------------------------------------------------
namespace {

const wh_tessel_map1_mode *map1_set(const wyn_eeprom_tessel &ee, ULONG flags, ULONG *m)
{
    // *m is written on success alone; with a null result the caller must not read it.
    const ULONG mode = wh_tessel_chan_mode(flags);
    if (mode == WH_TESSEL_MODE_11A || mode == WH_TESSEL_MODE_TURBO5 ||
        ((flags & WH_CHAN_5GHZ) && (flags & (WH_CHAN_OFDM | 0x70000))))
        *m = WH_TESSEL_MODE_A;
    else if (mode == WH_TESSEL_MODE_11B)
        *m = WH_TESSEL_MODE_B;
    else if (mode == WH_TESSEL_MODE_11G || mode == WH_TESSEL_MODE_108G ||
             ((flags & WH_CHAN_2GHZ) && (flags & 0x70000)))
        *m = WH_TESSEL_MODE_G;
    else
        return nullptr;
    return ee.map1[*m];
}

// A bit is set when at least one channel has points for that gain, so gains 0 and 2 give 0x5. A
// single channel may still lack them, which build_curve catches.
ULONG map1_mask(const wh_tessel_map1_mode &d)
{
    ULONG mask = 0;
    for (ULONG c = 0; c < std::min<ULONG>(d.nchans, WH_TESSEL_A_CHANS); c++)
        for (ULONG g = 0; g < 4; g++)
            if (d.chans[c].gains[g].npoints)
                mask |= 1u << g;
    return mask;
}

// Power at PCDAC values 0-63 of one gain of one record; FALSE below 2 points.
bool build_curve(const wh_tessel_map1_chan &c, ULONG gain, LONG *curve)
{
    const wh_tessel_map1_gain &g = c.gains[gain];
    const ULONG n = std::min<ULONG>(g.npoints, 4);
    if (n < 2)
        return false;
    ULONG seg = 0;
    bool capped = false;
    for (ULONG i = 0; i < VPD; i++) {
        if (capped) {
            curve[i] = c.max_power;
            continue;
        }
        // The segment moves on once i has passed its upper point: with points at 10 and 25, i = 25
        // still uses the lower segment and 26 the next. The test on n keeps seg + 1 a valid point.
        if (seg + 2 < n && static_cast<LONG>(g.det[seg + 1]) < static_cast<LONG>(i))
            seg++;
        LONG v = wh_rf_interpolate(static_cast<LONG>(i), g.det[seg], g.det[seg + 1], g.power[seg], g.power[seg + 1]);
        // From the first value that reaches the channel's maximum, the rest of the curve stays
        // there, even if a later segment would fall again.
        if (v >= c.max_power) {
            v = c.max_power;
            capped = true;
        }
        curve[i] = v;
    }
    return true;
}

// The 64 entries from one curve; its table minimum.
LONG table_one(const LONG *c, USHORT *table)
{
    // Entry 63 aims at the curve's top and each entry below it at 2 curve units less. An entry is
    // the highest setting j whose power lies below its target. If c[j] = 4 * j, the top is 252 and
    // entries 63, 62 and 61 aim at 252, 250 and 248, giving 62, 62 and 61.
    LONG t = c[63];
    LONG j = 63;
    for (LONG k = 63; k >= 0; k--) {
        while (j > 0 && c[j] >= t)
            j--;
        // The curve has run out of settings, so all lower entries repeat the one above.
        if (j == 0) {
            // A flat curve never drops below its top: the table stays at 0.
            const USHORT fill = k == 63 ? 0 : table[k + 1];
            for (LONG r = k; r >= 0; r--)
                table[r] = fill;
            break;
        }
        table[k] = static_cast<USHORT>(j);
        t -= 2;
    }
    // The 63 steps of 2 span 126 units, so the table can't reach lower than the top less 126. For
    // a top of 200, a bottom of 100 is returned as it is, while a bottom of 20 gives 74.
    return c[63] - c[0] < 127 ? c[0] : c[63] - 126;
}

// Fills the table as table_one does, but from two curves: c1 serves the high powers and c2 takes
// over below. Entries from c1 have 64 added, which tells the two apart.
LONG table_merged(const LONG *c1, const LONG *c2, USHORT *table)
{
    LONG t = c1[63];
    LONG j = 63;
    bool on2 = false;
    for (LONG k = 63; k >= 0; k--) {
        const LONG *c = on2 ? c2 : c1;
        // The change to c2 comes as soon as its top reaches the target, or when c1 has no lower
        // setting. With tops of 160 and 120 and c1 not exhausted, entries 63 to 44 come from c1
        // and entry 43, whose target is 120, is the first from c2.
        if (c2[63] >= t || (!on2 && j == 0)) {
            on2 = true;
            j = 63;
            c = c2;
        }
        while (j > 0 && c[j] >= t)
            j--;
        if (on2 && j == 0) {
            const USHORT fill = k == 63 ? 0 : table[k + 1];
            for (LONG r = k; r >= 0; r--)
                table[r] = fill;
            break;
        }
        table[k] = static_cast<USHORT>(on2 ? j : j + 64);
        t -= 2;
    }
    return c1[63] - c2[0] < 127 ? c2[0] : c1[63] - 126;
}

} // namespace

// min_power and max_power go both ways: with two gains and no merging their incoming values choose
// the curve, and on success they receive the table's range. All failures return before the table
// is written, so the previous one survives.
BOOLEAN wh_rf3_curve_power_table(wyn_hal *hal, SHORT *min_power, SHORT *max_power, const wyn_hal_channel *chan,
                                 USHORT gains[2])
{
    wh_tessel_priv *t = wh_tessel(hal);
    ULONG m = 0;
    const wh_tessel_map1_mode *d = map1_set(t->ee, chan->flags, &m);
    if (!d || !t->rf.power_table)
        return FALSE;
    const ULONG n = std::min<ULONG>(d->nchans, WH_TESSEL_A_CHANS);
    const ULONG mask = map1_mask(*d);
    // At least one measured gain must also be allowed by the EEPROM's gain mask for this mode.
    if (n == 0 || !(mask & t->ee.gain_mask[m]))
        return FALSE;
    // The second slot is a filler, read just when two gains were found. Gains are collected in
    // ascending order, and a third one makes the function fail.
    ULONG g[2] = {0, 0xdead}, ng = 0;
    for (ULONG b = 0; b < 4; b++)
        if (mask & (1u << b)) {
            if (ng == 2)
                return FALSE;
            g[ng++] = b;
        }
    USHORT freqs[WH_TESSEL_A_CHANS];
    for (ULONG i = 0; i < n; i++)
        freqs[i] = d->chans[i].chan;
    ULONG li, ri;
    wh_rf_get_lower_upper_index(chan->freq, freqs, n, &li, &ri);
    LONG curve[2][VPD];
    for (ULONG k = 0; k < ng; k++) {
        LONG l[VPD], r[VPD];
        // Both neighbouring channels need at least two points for each gain, as there is no
        // fallback to a single side.
        if (!build_curve(d->chans[li], g[k], l) || !build_curve(d->chans[ri], g[k], r))
            return FALSE;
        for (ULONG i = 0; i < VPD; i++)
            curve[k][i] = wh_rf_interpolate(chan->freq, freqs[li], freqs[ri], l[i], r[i]);
    }
    auto *table = reinterpret_cast<USHORT *>(t->rf.power_table);
    const USHORT r = hal->analog5_rev;
    // These revisions get both curves merged into one table; others with two gains must settle for
    // one curve.
    const bool two_curve = r == 0x35 || r == 0x36 || r == 0x45 || r == 0x46;
    LONG mn, mx;
    if (ng == 1) {
        mn = table_one(curve[0], table) / 2;
        mx = curve[0][63] / 2;
        gains[0] = gains[1] = static_cast<USHORT>(g[0]);
    } else if (two_curve) {
        mn = table_merged(curve[0], curve[1], table) / 2;
        mx = curve[0][63] / 2;
        gains[0] = static_cast<USHORT>(g[0]);
        gains[1] = static_cast<USHORT>(g[1]);
    } else {
        // Curve values are in half units, so the incoming limits are doubled to compare. The
        // second curve is used if its top reaches both: a top of 50 with limits of 10 and 30 falls
        // short of 60, so the first curve is taken.
        const bool first = curve[1][63] < 2 * *min_power || curve[1][63] < 2 * *max_power;
        const ULONG k = first ? 0 : 1;
        mn = table_one(curve[k], table) / 2;
        mx = curve[k][63] / 2;
        gains[0] = gains[1] = static_cast<USHORT>(g[k]);
    }
    *min_power = static_cast<SHORT>(mn);
    *max_power = static_cast<SHORT>(mx);
    // The highest power lands on the last entry: a maximum of 25 gives an offset of 38, and 25 +
    // 38 = 63.
    t->power_index_offset = static_cast<SHORT>(63 - mx);
    return TRUE;
}

// ---- Channel power limits ----------------------------------------------------------------------------
namespace {

CHAR sbyte(LONG v) { return static_cast<CHAR>(static_cast<UCHAR>(v & 0xff)); }

// Interpolated maximum and minimum between calibration channels; FALSE when
// there are none.
template <typename Get>
bool limits(ULONG f, const USHORT *freqs, ULONG n, Get get, CHAR *mx, CHAR *mn)
{
    if (n == 0)
        return false;
    LONG amax, amin;
    // Outside the calibrated range the nearest end channel's limits are used without
    // extrapolation.
    if (f <= freqs[0]) {
        get(0, &amax, &amin);
    } else if (f >= freqs[n - 1]) {
        get(n - 1, &amax, &amin);
    } else {
        // f lies strictly between the first and last entries here, so r ends at 1 or above and
        // below n, and r - 1 can't wrap.
        ULONG r = 0;
        while (r < n && freqs[r] < f)
            r++;
        const ULONG l = r - 1;
        LONG lmax, lmin, rmax, rmin;
        get(l, &lmax, &lmin);
        get(r, &rmax, &rmin);
        if (freqs[r] == f) {
            amax = rmax;
            amin = rmin;
        } else {
            // With 30 at 5180 and 40 at 5220, 5190 gives (10 * 10 + 40 * 30) / 40 = 32. d can't be
            // 0, because f lies strictly between the two frequencies.
            const LONG d = freqs[r] - freqs[l], x = static_cast<LONG>(f) - freqs[l];
            amax = ((rmax - lmax) * x + d * lmax) / d;
            amin = ((rmin - lmin) * x + d * lmin) / d;
        }
    }
    *mx = sbyte(amax);
    *mn = sbyte(amin);
    return true;
}

} // namespace

// One entry without calibration makes the result 0, but the loop goes on and fills the others. The
// failed entry keeps the limits it had.
int wh_rf_chan_power_map2(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count)
{
    int ok = 1;
    for (ULONG i = 0; i < count; i++) {
        wyn_hal_chan_entry &e = entries[i];
        const wh_tessel_map2_mode *set = map2_set(hal, e.flags);
        const ULONG n = set ? std::min<ULONG>(set->nchans, WH_TESSEL_A_CHANS) : 0;
        if (!set || n == 0) {
            ok = 0;
            continue;
        }
        USHORT freqs[WH_TESSEL_A_CHANS];
        for (ULONG k = 0; k < n; k++)
            freqs[k] = set->chans[k].chan;
        // The maximum is the last point of the lowest-numbered measured gain, the minimum the
        // first point of the highest-numbered one. This matches wh_rf_get_pdadc_table, which puts
        // the highest-numbered gain at the bottom. A channel without points reports 0 for both.
        auto get = [&](ULONG k, LONG *mx, LONG *mn) {
            const wh_tessel_map2_chan &c = set->chans[k];
            *mx = *mn = 0;
            for (ULONG g = 0; g < 4; g++)
                if (c.gains[g].npoints) {
                    *mx = c.gains[g].power[std::min<ULONG>(c.gains[g].npoints, 5) - 1];
                    break;
                }
            for (int g = 3; g >= 0; g--)
                if (c.gains[g].npoints) {
                    *mn = c.gains[g].power[0];
                    break;
                }
        };
        CHAR mx, mn;
        if (!limits(e.freq, freqs, n, get, &mx, &mn)) {
            ok = 0;
            continue;
        }
        // The limits are signed but stored in unsigned fields, so a minimum of -3 is held as 253.
        e.max_tx_power = static_cast<UCHAR>(mx);
        e.min_tx_power = static_cast<UCHAR>(mn);
    }
    return ok;
}

int wh_rf3_chan_power(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count)
{
    const wyn_eeprom_tessel &ee = wh_tessel(hal)->ee;
    int ok = 1;
    for (ULONG i = 0; i < count; i++) {
        wyn_hal_chan_entry &e = entries[i];
        ULONG m;
        const ULONG mode = wh_tessel_chan_mode(e.flags);
        const bool known = mode == WH_TESSEL_MODE_11A || mode == WH_TESSEL_MODE_TURBO5 || mode == WH_TESSEL_MODE_11B ||
                           mode == WH_TESSEL_MODE_11G || mode == WH_TESSEL_MODE_108G || (e.flags & 0x70000);
        // An entry of another mode is skipped without counting as a failure, unlike a known mode
        // that has no calibration.
        if (!known)
            continue;
        const wh_tessel_map1_mode *d = map1_set(ee, e.flags, &m);
        const ULONG n = d ? std::min<ULONG>(d->nchans, WH_TESSEL_A_CHANS) : 0;
        if (n == 0) {
            ok = 0;
            continue;
        }
        USHORT freqs[WH_TESSEL_A_CHANS];
        for (ULONG k = 0; k < n; k++)
            freqs[k] = d->chans[k].chan;
        auto get = [&](ULONG k, LONG *mx, LONG *mn) {
            const wh_tessel_map1_chan &c = d->chans[k];
            *mx = c.max_power;
            *mn = 0;
            for (ULONG g = 0; g < 4; g++) {
                const ULONG np = std::min<ULONG>(c.gains[g].npoints, 4);
                if (!np)
                    continue;
                ULONG lo = 0;
                // The points needn't start at the lowest power, so the lowest is searched for.
                for (ULONG p = 1; p < np; p++)
                    if (c.gains[g].power[p] < c.gains[g].power[lo])
                        lo = p;
                *mn = c.gains[g].power[lo] - 2 * c.gains[g].det[lo];
                break;
            }
        };
        CHAR mx, mn;
        if (!limits(e.freq, freqs, n, get, &mx, &mn)) {
            ok = 0;
            continue;
        }
        e.max_tx_power = static_cast<UCHAR>(mx);
        e.min_tx_power = static_cast<UCHAR>(mn);
    }
    return ok;
}

// Back end 2 leaves the entries' limits as they are and reports success.
int wh_rf2_chan_power(wyn_hal *, wyn_hal_chan_entry *, ULONG) { return 1; }
