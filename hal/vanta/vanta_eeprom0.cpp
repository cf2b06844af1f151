// EEPROM layout 0 of the 802.11n family (two bands, up to three chains):
// board values, the bias-level patch, the initialisation fix-up, the power
// detector calibration, target powers with their conformance limits, and the
// per-rate power registers; and the dispatch of these operations by layout.
#include <cstring>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG MODAL_5G = 128, MODAL_2G = 232;
constexpr ULONG BINS_5G = 336, BINS_2G = 344;
constexpr ULONG PD_5G = 348, PD_2G = 1308;
// One chain's share: eight piers of 40 bytes at 5 GHz and four at 2 GHz.
constexpr ULONG PD_STRIDE_5G = 320, PD_STRIDE_2G = 160;
constexpr ULONG PIER_BYTES = 40;
// The detector values start at byte 20, after four gains of five power points. The -1 makes unused
// gain boundaries repeat the last real one.
constexpr wh_pier_format PIERS = {PIER_BYTES, 20, -1};
constexpr ULONG T_LEGACY_5G = 1788, T_HT20_5G = 1828, T_HT40_5G = 1900;
constexpr ULONG T_CCK = 1972, T_LEGACY_2G = 1987, T_HT20_2G = 2007, T_HT40_2G = 2043;
constexpr ULONG CTL_INDEX = 2079, CTL_DATA = 2103, CTL_ENTRIES = 24;
constexpr ULONG DET_GAINS = 4, DET_POINTS = 5;
constexpr ULONG HT40 = WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS;

UCHAR b(const wyn_hal *hal, ULONG off) { return off < WH_EEPROM_BYTES ? wh_ee_bytes(hal)[off] : 0; }
// Unlike b this does no range check, so the offset and what is read from it must lie within the
// image.
const UCHAR *ptr(const wyn_hal *hal, ULONG off) { return wh_ee_bytes(hal) + off; }
bool is_2g(const wyn_hal_channel *c) { return (c->flags & WH_CHAN_2GHZ) != 0; }
bool is_ht40(const wyn_hal_channel *c) { return (c->flags & HT40) != 0; }
ULONG modal(const wyn_hal_channel *c) { return is_2g(c) ? MODAL_2G : MODAL_5G; }
ULONG minor(const wyn_hal *hal) { return wh_ee_u16(hal, 4) & 0xfff; }
// Covers version 128 from revision 1 and the higher versions at any revision.
bool late_chip(const wyn_hal *hal) { return hal->mac_version > 128 || (hal->mac_version == 128 && hal->mac_rev >= 1); }
bool open_loop(wyn_hal *hal) { return late_chip(hal) && wh_eeprom_get_param(hal, 19) != 0; }

void field(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value) { wh_ee_field(hal, reg, shift, width, value); }
void field_settle(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value)
{
    wh_ee_field_settle(hal, reg, shift, width, value);
}

// The inverse of wh_bin_to_mhz: 5180 gives 76. Frequencies out of range give 0, and 255 is kept
// out because it marks an unused bin.
UCHAR freq_to_bin(ULONG f, bool two)
{
    if (two)
        return f >= 2300 && f < 2300 + 255 ? static_cast<UCHAR>(f - 2300) : 0;
    return f >= 4800 && (f - 4800) / 5 < 255 ? static_cast<UCHAR>((f - 4800) / 5) : 0;
}

ULONG pier_count(const wyn_hal *hal, ULONG bins, ULONG max) { return wh_ee_pier_count(hal, bins, max); }

// Parameter 27 arrives as an unsigned word; its low byte, 0xfb for example, becomes -5 again here.
LONG table_offset(wyn_hal *hal) { return static_cast<CHAR>(wh_eeprom_get_param(hal, 27) & 0xff); }

// ---- Power detector ------------------------------------------------------------------------------------
// One row per detector gain, long enough for any power range a pier can give.
typedef UCHAR det_rows[DET_GAINS][128];

} // namespace

void wh_ee_field(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value)
{
    // The width must be below 32. Excess bits of the value are dropped, so they cannot spill into
    // neighbouring fields.
    ULONG mask = ((1u << width) - 1) << shift;
    wh_reg_rmw(hal, reg, mask, (value << shift) & mask);
}

void wh_ee_field_settle(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value)
{
    wh_reg_rmw_settle(hal, reg, ((1u << width) - 1) << shift, shift, value);
}

ULONG wh_ee_pier_count(const wyn_hal *hal, ULONG bins, ULONG max)
{
    ULONG n = 0;
    // The list ends at the first 0xff or at max, whichever comes first.
    while (n < max && b(hal, bins + n) != 0xff)
        n++;
    return n;
}

UCHAR wh_ee_chan_bin(wyn_hal *hal, const wyn_hal_channel *chan)
{
    // Uses the synthesiser centre, so an HT40 channel is looked up at the middle of its 40 MHz.
    return freq_to_bin(wh_get_chan_centers(hal, chan).synth, is_2g(chan));
}

ULONG wh_eeprom_set_gain_list(wyn_hal *hal, ULONG mask, ULONG max_gains)
{
    ULONG list[4], n = 0;
    // Walks from the highest bit down, so mask 6 lists gain 2 and then gain 1.
    for (LONG k = 3; k >= 0 && n < max_gains; k--)
        if (mask & (1u << k))
            list[n++] = static_cast<ULONG>(k);
    // Bits 14 and 15 hold the count less one, followed by up to three gain numbers of two bits
    // each: mask 6 gives 0x64000. A fourth gain is counted but has no number field.
    ULONG a258 = ((n ? n - 1 : 0) << 14) | (n > 0 ? list[0] << 16 : 0) | (n > 1 ? list[1] << 18 : 0) |
                 (n > 2 ? list[2] << 20 : 0);
    wh_reg_rmw(hal, 0xa258, 0x3fu << 14 | 3u << 20, a258);
    return n;
}

BOOLEAN wh_eeprom_build_detector_table(wyn_hal *hal, const wyn_hal_channel *chan, const wh_pier_format &fmt,
                                       ULONG pier_data, ULONG bins, ULONG max_piers, ULONG overlap,
                                       LONG *min_power, USHORT bounds[4], UCHAR table[128], ULONG ngains)
{
    const ULONG PIER_BYTES = fmt.record_bytes;
    // Each gain's curve is first brought to this channel's frequency, then the curves are laid one
    // after another into the 128 entries, with neighbours sharing the overlap. FALSE means the
    // calibration data cannot be used.
    ULONG count = pier_count(hal, bins, max_piers);
    // Guarantees a pier to look up and a last gain for bounds[ngains - 1] further down.
    if (count == 0 || ngains == 0 || ngains > DET_GAINS)
        return FALSE;
    UCHAR cbin = freq_to_bin(wh_get_chan_centers(hal, chan).synth, is_2g(chan));
    ULONG lo, hi;
    wh_get_pier_bounds(cbin, ptr(hal, bins), count, &lo, &hi);
    auto pwr = [&](ULONG pier, ULONG g) { return ptr(hal, pier_data + pier * PIER_BYTES + g * DET_POINTS); };
    auto vpd = [&](ULONG pier, ULONG g) {
        return ptr(hal, pier_data + pier * PIER_BYTES + fmt.vpd_offset + g * DET_POINTS);
    };

    UCHAR mn[DET_GAINS], mx[DET_GAINS];
    det_rows I = {}, L = {}, R = {};
    for (ULONG i = 0; i < ngains; i++) {
        if (lo == hi) {
            mn[i] = pwr(lo, i)[0];
            mx[i] = pwr(lo, i)[4];
            // An upside-down range would make the curve size computed below meaningless.
            if (mx[i] < mn[i])
                return FALSE;
            wh_fill_detector_table(mn[i], mx[i], pwr(lo, i), vpd(lo, i), DET_POINTS, I[i]);
            continue;
        }
        UCHAR l0 = pwr(lo, i)[0], r0 = pwr(hi, i)[0], l4 = pwr(lo, i)[4], r4 = pwr(hi, i)[4];
        // Keeps the power range that both piers cover: 10 to 40 and 14 to 36 give 14 to 36.
        mn[i] = l0 > r0 ? l0 : r0;
        mx[i] = l4 < r4 ? l4 : r4;
        if (mx[i] < mn[i])
            return FALSE;
        // Both tables start at the same power, so equal indexes mean equal powers and can be
        // interpolated over frequency entry by entry.
        wh_fill_detector_table(mn[i], mx[i], pwr(lo, i), vpd(lo, i), DET_POINTS, L[i]);
        wh_fill_detector_table(mn[i], mx[i], pwr(hi, i), vpd(hi, i), DET_POINTS, R[i]);
        for (ULONG j = 0; j <= ULONG(mx[i] - mn[i]) / 2; j++)
            I[i][j] = static_cast<UCHAR>(wh_interpolate(cbin, b(hal, bins + lo), b(hal, bins + hi), L[i][j], R[i][j]));
    }
    *min_power = mn[0] / 2;

    // k runs on across the gains. The loops stop at 127, so at least the last entry is left for
    // the padding at the end.
    ULONG k = 0;
    for (ULONG i = 0; i < ngains; i++) {
        // The powers are in half units and the bound in whole ones. Between two gains it is the
        // midpoint of this top and the next bottom: 40 and 30 give 17.
        LONG bound = i == ngains - 1 ? mx[i] / 2 : (mx[i] + mn[i + 1]) / 4;
        if (bound > 63)
            bound = 63;
        if (i == 0 && hal->mac_version < 64 && hal->mac_rev == 0)
            bound = 23;
        bounds[i] = static_cast<USHORT>(bound);
        // s is the position on this gain's curve where its part begins, and a negative one lies
        // below the measured range. With the previous bound 17, a minimum of 30 and an overlap of
        // 6 it is 17 - 15 - 6 + 1 = -3, so three extrapolated entries come first.
        LONG s = i == 0 ? (hal->mac_version < 128 ? 0 : -(mn[0] / 2))
                        : LONG(bounds[i - 1]) - mn[i] / 2 - LONG(overlap) + 1;
        UCHAR size = static_cast<UCHAR>((mx[i] - mn[i]) / 2 + 1);
        // The slope is held to at least 1, so a flat start of the curve still falls off below the
        // measured range.
        LONG step = size >= 2 ? LONG(I[i][1]) - I[i][0] : 1;
        if (step < 1)
            step = 1;
        for (; s < 0 && k < 127; s++) {
            LONG v = I[i][0] + s * step;
            table[k++] = static_cast<UCHAR>(v < 0 ? 0 : v);
        }
        // The last position wanted for this gain, overlap included. With bound 20, overlap 6 and a
        // range of 30 to 40 it is 11, while the curve has six points, so positions 6 to 11 are
        // extrapolated upwards.
        UCHAR target = static_cast<UCHAR>(bound + LONG(overlap) - mn[i] / 2);
        LONG limit = target < size ? target : size;
        if (limit > 64)
            limit = 64;
        for (; s < limit && k < 127; s++)
            table[k++] = I[i][s];
        step = size >= 2 ? LONG(I[i][size - 1]) - I[i][size - 2] : 1;
        if (step < 1)
            step = 1;
        if (target >= limit)
            for (; s <= target && k < 127; s++) {
                // Continues from the last measured point, so the first entry past a six-point
                // curve lies one step above it; values stop at 255.
                LONG v = I[i][size - 1] + (s - limit + 1) * step;
                table[k++] = static_cast<UCHAR>(v > 255 ? 255 : v);
            }
    }
    // Gains not in use still have boundary fields in the register, so they get the last real bound
    // or the layout's fixed value.
    for (ULONG i = ngains; i < 4; i++)
        bounds[i] = fmt.rest_boundary < 0 ? bounds[ngains - 1] : static_cast<USHORT>(fmt.rest_boundary);
    // The rest of the table repeats the last value, so no entry is left unset.
    UCHAR last = k ? table[k - 1] : 0;
    for (; k < 128; k++)
        table[k] = last;
    return TRUE;
}

namespace {

void wh_eeprom0_open_loop_gain(wyn_hal *hal, const wyn_hal_channel *chan, ULONG pier_data, ULONG bins, ULONG max_piers,
                    ULONG *power, ULONG *gain_index)
{
    ULONG count = pier_count(hal, bins, max_piers);
    UCHAR cbin = freq_to_bin(wh_get_chan_centers(hal, chan).synth, is_2g(chan));
    ULONG lo = 0, hi = 0;
    if (count)
        wh_get_pier_bounds(cbin, ptr(hal, bins), count, &lo, &hi);
    // The gain byte comes from the upper pier alone, while the power below is the mean of both.
    ULONG gidx = b(hal, pier_data + hi * PIER_BYTES + 20);
    *power = lo == hi ? b(hal, pier_data + lo * PIER_BYTES)
                      : (ULONG(b(hal, pier_data + lo * PIER_BYTES)) + b(hal, pier_data + hi * PIER_BYTES)) / 2;
    // Finds the first gain entry not below the stored one, or 21 if the first 21 are all below it;
    // this relies on an ascending table.
    ULONG i = 0;
    while (i < 21 && hal->olpc_gain[i] < gidx)
        i++;
    *gain_index = i;
}

void wh_eeprom0_open_loop_table(wyn_hal *hal, ULONG gain_index, ULONG power, UCHAR table[128])
{
    wh_reg_rmw(hal, 0xa270, 0, 3u << 24);
    wh_reg_rmw(hal, 0xb270, 0, 3u << 24);
    field(hal, 0xa274, 19, 6, gain_index);
    // A step instead of a curve: a power of 20 gives zeros in entries 0 to 19 and 0xff from 20 on.
    for (ULONG j = 0; j < 128; j++)
        table[j] = j < power ? 0 : 0xff;
}

// ---- Rate powers ----------------------------------------------------------------------------------------
struct targets {
    // Element 0 is kept for the record's frequency bin, so each array is one longer than its rates
    // and the powers start at 1.
    UCHAR cck[5], ofdm[5], ht20[9], ht40[9], ext_cck[5], ext_ofdm[5];
};

void ceiling(UCHAR *v, ULONG n, LONG limit)
{
    for (ULONG i = 0; i < n; i++)
        if (v[i] > limit)
            v[i] = static_cast<UCHAR>(limit < 0 ? 0 : limit);
}

ULONG chain_count(ULONG mask) { return (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1); }

} // namespace

void wh_eeprom_shift_table(UCHAR table[128], LONG shift)
{
    if (shift <= 0)
        return;
    // The limit of 127 keeps 128 - s a valid index.
    ULONG s = shift > 127 ? 127 : static_cast<ULONG>(shift);
    UCHAR fill = table[128 - s];
    // Entries move towards the start. With a shift of 10, entry 0 takes the old entry 10, entry
    // 117 the old 127, and 118 to 127 are filled with the old entry 118.
    std::memmove(table, table + s, 128 - s);
    for (ULONG j = 128 - s; j < 128; j++)
        table[j] = fill;
}

void wh_eeprom_write_detector_table(wyn_hal *hal, ULONG chain_offset, const UCHAR table[128])
{
    wh_batch_begin(hal);
    // Four entries go into each register, the lowest index in the low byte. The top byte is
    // widened to ULONG first, because shifting a value of 128 or more by 24 would not fit a signed
    // int.
    for (ULONG k = 0; k < 32; k++)
        wh_reg_write(hal, 0xa280 + chain_offset + 4 * k,
                     table[4 * k] | table[4 * k + 1] << 8 | table[4 * k + 2] << 16 | ULONG(table[4 * k + 3]) << 24);
    wh_batch_end(hal);
}

ULONG wh_eeprom0_chain_offset(wyn_hal *hal, ULONG chain)
{
    if (chain == 0)
        return 0;
    // With chain mask 5, chains 0 and 2, the register blocks of chains 1 and 2 trade places, so
    // chain 2 is reached at 0x1000. Version below 64 at revision 0 keeps the plain order.
    bool five = hal->tx_chainmask_cur == 5 || hal->rx_chainmask_cur == 5;
    if (five && !(hal->mac_version < 64 && hal->mac_rev == 0))
        return chain == 1 ? 0x2000 : 0x1000;
    return 0x1000 * chain;
}

// This layout's piers through the shared detector-table build.
static BOOLEAN wh_eeprom0_build_detector_table(wyn_hal *hal, const wyn_hal_channel *chan, ULONG pier_data, ULONG bins,
                                               ULONG max_piers, ULONG overlap, LONG *min_power, USHORT bounds[4],
                                               UCHAR table[128], ULONG ngains)
{
    return wh_eeprom_build_detector_table(hal, chan, PIERS, pier_data, bins, max_piers, overlap, min_power, bounds,
                                          table, ngains);
}

// Sets the gain list once, then builds, shifts and writes a table for each chain. A return of 0
// means a table could not be built, and chains handled earlier have by then been programmed.
int wh_eeprom0_program_detector(wyn_hal *hal, const wyn_hal_channel *chan, LONG *offset_out)
{
    bool two = is_2g(chan);
    ULONG m = modal(chan);
    LONG off = table_offset(hal);
    ULONG mask = b(hal, m + 38);
    // Images before minor version 2 do not supply the overlap here, so the value already in the
    // chip is used.
    ULONG overlap = minor(hal) < 2 ? (wh_reg_read(hal, 0xa26c) & 0xf) : b(hal, m + 46);
    ULONG bins = two ? BINS_2G : BINS_5G, max_piers = two ? 4 : 8;
    bool late = late_chip(hal), olp = open_loop(hal);
    if (olp && two)
        hal->olpc_cal_temp = b(hal, PD_2G + 10);

    ULONG n = wh_eeprom_set_gain_list(hal, mask, 4);

    // The shift a late chip applies; a negative one (offset below -5) is not applied.
    LONG shift = late && off != -5 ? (off + 5) * 2 : 0;
    // An offset of 0 gives a shift of 10 and -3 gives 4; the clamps hold it to what the table can
    // be moved by.
    if (shift < 0)
        shift = 0;
    if (shift > 127)
        shift = 127;
    // The chains come from the image's own mask, not from the chain mask in use at the moment.
    ULONG tx_mask = b(hal, 19);
    for (ULONG ch = 0; ch < 3; ch++) {
        if (!(tx_mask & (1u << ch)))
            continue;
        ULONG data = two ? PD_2G + PD_STRIDE_2G * ch : PD_5G + PD_STRIDE_5G * ch;
        UCHAR table[128] = {};
        USHORT bounds[4] = {};
        // Open loop needs no curves; the bounds stay at zero, and a fixed word is written to the
        // boundary register instead.
        if (olp) {
            ULONG power, gidx;
            wh_eeprom0_open_loop_gain(hal, chan, data, bins, max_piers, &power, &gidx);
            wh_eeprom0_open_loop_table(hal, gidx, power / 2, table);
        } else {
            LONG minp;
            if (!wh_eeprom0_build_detector_table(hal, chan, data, bins, max_piers, overlap, &minp, bounds,
                                                table, n))
                return 0;
        }
        if (late) {
            // The cap keeps a bound plus the overlap within 63. With overlap 6 and shift 10 a
            // bound of 20 becomes 10, while 5 would go negative and is set to the cap, 57.
            LONG cap = overlap <= 63 ? 63 - LONG(overlap) : 0;
            for (USHORT &bd : bounds) {
                LONG v = LONG(bd) - shift;
                bd = static_cast<USHORT>(v < 0 || v > cap ? cap : v);
            }
        }
        ULONG off_reg = wh_eeprom0_chain_offset(hal, ch);
        if (ch == 0 || hal->mac_version >= 64 || hal->mac_rev != 0) {
            // The overlap takes bits 0 to 3 and the four bounds six bits each from bit 4 up.
            ULONG v = olp ? 0x0e38e386
                          : (overlap & 0xf) | (bounds[0] & 0x3fu) << 4 | (bounds[1] & 0x3fu) << 10 |
                                (bounds[2] & 0x3fu) << 16 | (bounds[3] & 0x3fu) << 22;
            wh_reg_write(hal, 0xa26c + off_reg, v);
        }
        // The bounds above were lowered by the same shift; table and bounds have to move together
        // or the gain changes fall at the wrong entries.
        wh_eeprom_shift_table(table, shift);
        wh_eeprom_write_detector_table(hal, off_reg, table);
    }
    // The reported offset is 0, as the shift has already been worked into the table and the
    // bounds.
    if (offset_out)
        *offset_out = 0;
    return 1;
}

int wh_eeprom_rate_powers(wyn_hal *hal, const wh_power_format &fmt, const wyn_hal_channel *chan,
                          SHORT rates[WH_RATE_POWERS], ULONG ctl, ULONG twice_ant_red, ULONG twice_max_reg,
                          ULONG limit, ULONG chain_mask)
{
    // A zero chain_mask means the chains now in use. The test that follows makes the chain count
    // at least 1, which the index nch - 1 depends on.
    ULONG mask = chain_mask ? chain_mask : hal->tx_chainmask_cur;
    if ((mask & 7) == 0)
        return 0;
    bool two = is_2g(chan), ht40 = is_ht40(chan);
    ULONG m = wh_eeprom_layouts[hal->ee_layout].modal[two ? 1 : 0];
    // Starts at the lowest signed value, so that gains which are all negative still yield the true
    // largest one.
    LONG largest = fmt.ant_signed ? -128 : 0;
    for (ULONG i = 0; i < fmt.ant_gains; i++) {
        UCHAR g = b(hal, m + fmt.ant_gain + i);
        LONG v = fmt.ant_signed ? static_cast<CHAR>(g) : g;
        if (v > largest)
            largest = v;
    }
    // The antenna can lower the limit but not raise it: a reduction of 6 against a gain of 10
    // takes off 4, while a gain of 2 changes nothing.
    LONG red = LONG(twice_ant_red) - largest;
    if (red > 0)
        red = 0;
    LONG allowed = LONG(twice_max_reg) + red;
    static const LONG scale[5] = {0, 3, 6, 9, 63};
    // The scale index is capability 15 sub-id 3's value (configuration id
    // 20 of the lower MAC sets it).
    const ULONG index = hal->cap15_values[1];
    // An index of 2 takes off 12; an index of 5 or more is treated as 4 and takes off 126.
    if (index)
        allowed -= 2 * scale[index < 5 ? index : 4];
    LONG scaled = LONG(limit) < allowed ? LONG(limit) : allowed;
    ULONG nch = chain_count(mask);
    // With layout 0's reductions a limit of 40 becomes 34 for two chains and 31 for three.
    scaled -= fmt.chain_reduction[nch];
    if (scaled < 0)
        scaled = 0;

    // Cleared first, so rates that this band or width does not have come out as 0.
    targets t{};
    if (two) {
        wh_target_powers_legacy(hal, chan, ptr(hal, fmt.cck), fmt.cck_records, t.cck, 4, 0);
        wh_target_powers_legacy(hal, chan, ptr(hal, fmt.ofdm_2g), fmt.records_2g, t.ofdm, 4, 0);
        wh_target_powers_ht(hal, chan, ptr(hal, fmt.ht20_2g), fmt.records_2g, t.ht20, 8, 0);
        if (ht40) {
            wh_target_powers_ht(hal, chan, ptr(hal, fmt.ht40_2g), fmt.records_2g, t.ht40, 8, 1);
            wh_target_powers_legacy(hal, chan, ptr(hal, fmt.cck), fmt.cck_records, t.ext_cck, 4, 1);
            wh_target_powers_legacy(hal, chan, ptr(hal, fmt.ofdm_2g), fmt.records_2g, t.ext_ofdm, 4, 1);
        }
    } else if (fmt.records_5g) {
        wh_target_powers_legacy(hal, chan, ptr(hal, fmt.ofdm_5g), fmt.records_5g, t.ofdm, 4, 0);
        wh_target_powers_ht(hal, chan, ptr(hal, fmt.ht20_5g), fmt.records_5g, t.ht20, 8, 0);
        if (ht40) {
            wh_target_powers_ht(hal, chan, ptr(hal, fmt.ht40_5g), fmt.records_5g, t.ht40, 8, 1);
            wh_target_powers_legacy(hal, chan, ptr(hal, fmt.ofdm_5g), fmt.records_5g, t.ext_ofdm, 4, 1);
        }
    }
    // The edge table holds limits for so many chains; more chains use its last.
    ULONG edge_chain = nch < fmt.ctl_chains ? nch - 1 : fmt.ctl_chains - 1;

    // HT40 entries stand last in both lists, so a narrower channel just uses a shorter count. Bit
    // 15 marks a limit taken at the extension channel, and the low four bits are the mode to
    // match.
    static const ULONG modes_2g[] = {1, 2, 5, 0x8001, 0x8002, 7};
    static const ULONG modes_5g[] = {0, 6, 0x8000, 8};
    const ULONG *modes = two ? modes_2g : modes_5g;
    ULONG nmodes = two ? (ht40 ? 6 : 3) : (ht40 ? 4 : 2);
    wh_chan_centers c = wh_get_chan_centers(hal, chan);
    // Images up to 14.2 start each mode afresh. On later ones the running limit carries over, so a
    // mode without a matching entry inherits the one before it.
    bool old_version = (wh_ee_u16(hal, 4) >> 12) == 14 && minor(hal) <= 2;
    LONG running = 63;
    for (ULONG mi = 0; mi < nmodes; mi++) {
        ULONG mode = modes[mi];
        USHORT f = (mode == 7 || mode == 8) ? c.synth : (mode & 0x8000) ? c.ext : c.ctl;
        if (old_version)
            running = 63;
        for (ULONG e = 0; e < fmt.ctl_entries; e++) {
            UCHAR idx = b(hal, fmt.ctl_index + e);
            // A zero index ends the list.
            if (idx == 0)
                break;
            // With group 0xf0 in ctl the second comparison accepts an entry of this mode from any
            // group; with another group the entry must match exactly, as 0x11 does for group 0x10
            // and mode 1.
            ULONG want = (ctl & 0xfff0) | (mode & 0xf);
            if (want != idx && want != ((idx & 0xfu) | 0xf0u))
                continue;
            // An entry holds one run of edges per chain count. In layout 0 that is 3 x 16 bytes,
            // so entry 2 for two chains starts at 2103 + 96 + 16 = 2215.
            const UCHAR *edges = ptr(hal, fmt.ctl_data + e * fmt.ctl_chains * 2 * fmt.ctl_edges +
                                              edge_chain * 2 * fmt.ctl_edges);
            LONG edge = fmt.ctl_edges == 8 ? wh_ctl_edge_power8(f, edges, two) : wh_ctl_edge_power4(f, edges, two);
            // A definite group takes its first match and stops, while group 0xf0 goes on through
            // the list and keeps the lowest limit.
            if ((ctl & 0xfff0) != 0xf0) {
                running = edge;
                break;
            }
            if (edge < running)
                running = edge;
        }
        LONG ml = running < scaled ? running : scaled;
        switch (mode) {
        case 1:
            ceiling(t.cck + 1, 4, ml);
            break;
        case 0:
        case 2:
            ceiling(t.ofdm + 1, 4, ml);
            break;
        case 5:
        case 6:
            ceiling(t.ht20 + 1, 8, ml);
            break;
        case 7:
        case 8:
            ceiling(t.ht40 + 1, 8, ml);
            break;
        case 0x8001:
            // One rate is enough, because the extension arrays supply just their first power to
            // the result.
            ceiling(t.ext_cck + 1, 1, ml);
            break;
        default:
            ceiling(t.ext_ofdm + 1, 1, ml);
            break;
        }
    }

    for (ULONG i = 0; i < WH_RATE_POWERS; i++)
        rates[i] = 0;
    // Indexes 0 to 4 and 15 share the first legacy target; 5, 6 and 7 take the next three.
    for (ULONG i = 0; i < 5; i++)
        rates[i] = t.ofdm[1];
    rates[15] = t.ofdm[1];
    rates[5] = t.ofdm[2];
    rates[6] = t.ofdm[3];
    rates[7] = t.ofdm[4];
    for (ULONG i = 0; i < 8; i++)
        rates[16 + i] = t.ht20[1 + i];
    if (two) {
        rates[8] = t.cck[1];
        rates[9] = rates[10] = t.cck[2];
        rates[11] = rates[12] = t.cck[3];
        rates[13] = rates[14] = t.cck[4];
    }
    // Indexes 24 to 31 are the HT40 rates, 32 and 33 repeat the first of them, and 34 and 35 come
    // from the extension channel's targets. On narrower channels they stay 0.
    if (ht40) {
        for (ULONG i = 0; i < 8; i++)
            rates[24 + i] = t.ht40[1 + i];
        rates[32] = rates[33] = t.ht40[1];
        rates[35] = t.ext_ofdm[1];
        if (two)
            rates[34] = t.ext_cck[1];
    }
    return 1;
}

int wh_eeprom0_rate_powers(wyn_hal *hal, const wyn_hal_channel *chan, SHORT rates[WH_RATE_POWERS], ULONG ctl,
                           ULONG twice_ant_red, ULONG twice_max_reg, ULONG limit, ULONG chain_mask)
{
    static const wh_power_format fmt = {
        .ant_gain = 16, .ant_gains = 3, .ant_signed = false, .chain_reduction = {0, 0, 6, 9},
        .cck = T_CCK, .cck_records = 3,
        .ofdm_2g = T_LEGACY_2G, .ht20_2g = T_HT20_2G, .ht40_2g = T_HT40_2G, .records_2g = 4,
        .ofdm_5g = T_LEGACY_5G, .ht20_5g = T_HT20_5G, .ht40_5g = T_HT40_5G, .records_5g = 8,
        .ctl_index = CTL_INDEX, .ctl_entries = CTL_ENTRIES, .ctl_data = CTL_DATA, .ctl_chains = 3, .ctl_edges = 8,
    };
    return wh_eeprom_rate_powers(hal, fmt, chan, rates, ctl, twice_ant_red, twice_max_reg, limit, chain_mask);
}

namespace {

int board_values0(wyn_hal *hal, const wyn_hal_channel *chan)
{
    const ULONG ver = hal->mac_version, rev = hal->mac_rev;
    const bool two = is_2g(chan);
    const ULONG m = modal(chan);
    ULONG ant;
    // If the image lacks the configured index, ant is not set and the register keeps its value.
    if (wh_eeprom_get_antenna_config(hal, chan, hal->cfg.antenna_config_index, &ant) == 0)
        wh_reg_write(hal, 0x9964, ant);
    ULONG chains = ver == 128 ? 2 : 3;
    for (ULONG i = 0; i < chains; i++) {
        ULONG off = wh_eeprom0_chain_offset(hal, i);
        wh_reg_write(hal, 0x9960 + off, wh_ee_u32(hal, m + 4 * i));
        ULONG v = wh_reg_read(hal, 0x9920 + off) & ~0x7ffu;
        // Replaces the low 11 bits, five from one byte and six from the other, and keeps the rest
        // of the register.
        wh_reg_write(hal, 0x9920 + off, v | (b(hal, m + 40 + i) & 0x3fu) << 5 | (b(hal, m + 43 + i) & 0x1fu));
        // On versions below 64 at revision 0 the remaining registers are written for chain 0
        // alone, the same exception wh_eeprom0_program_detector makes.
        if (!(i == 0 || ver >= 64 || rev != 0))
            continue;
        // Defaults for images before minor version 3, which do not supply the value through this
        // path.
        ULONG att = two ? 23 : 44;
        if (minor(hal) >= 3) {
            att = b(hal, m + 20 + i);
            if (ver < 128) {
                field(hal, 0xa20c + off, 10, 4, b(hal, m + 58 + i));
                field(hal, 0xa20c + off, 0, 5, b(hal, m + 55 + i));
            } else {
                field(hal, 0xa20c + off, 12, 5, b(hal, m + 58 + i));
                field(hal, 0xa20c + off, 0, 6, b(hal, m + 55 + i));
                field(hal, 0xa20c + off, 17, 5, b(hal, m + 65 + i));
                field(hal, 0xa20c + off, 6, 6, b(hal, m + 62 + i));
            }
        }
        if (ver < 128) {
            field(hal, 0x9848 + off, 12, 6, att);
            field(hal, 0xa20c + off, 18, 6, b(hal, m + 23 + i));
        } else {
            field(hal, 0x9848 + off, 7, 7, att);
            field(hal, 0x9848 + off, 14, 7, b(hal, m + 23 + i));
        }
    }
    if (ver >= 128) {
        // The band selects both the register pair and the position: three-bit fields at bits 23
        // and 26 for 2 GHz, or at 16 and 19 for 5 GHz.
        ULONG r0 = two ? 0x7810 : 0x7818, r1 = two ? 0x7834 : 0x783c;
        ULONG s = two ? 23 : 16;
        field_settle(hal, r0, s, 3, b(hal, m + 47));
        field_settle(hal, r0, s + 3, 3, b(hal, m + 48));
        field_settle(hal, r1, s, 3, b(hal, m + 68));
        field_settle(hal, r1, s + 3, 3, b(hal, m + 69));
        field_settle(hal, 0x7894, 30, 2, b(hal, m + 49));
        field_settle(hal, 0x7894, 21, 1, (b(hal, m + 70) >> 5) & 1);
        field(hal, 0xa3d8, 0, 1, (b(hal, m + 70) >> 6) & 1);
        // Saves the nine rate power registers, as they stand now, in three sets: bytes capped at
        // 20, bytes capped at 30, and unchanged. A word 0x2814191e is stored as 0x14141414,
        // 0x1e14191e and itself.
        if (hal->opmode == 1 && hal->cfg.rssi_txpower_enable) {
            static const ULONG regs[9] = {0x9934, 0x9938, 0xa234, 0xa238, 0xa38c, 0xa390, 0xa3cc, 0xa3d0, 0xa3d4};
            for (ULONG r = 0; r < 9; r++) {
                ULONG v = wh_reg_read(hal, regs[r]);
                ULONG t1 = 0, t2 = 0;
                for (ULONG k = 0; k < 4; k++) {
                    ULONG byte = (v >> (8 * k)) & 0xff;
                    t1 |= (byte > 20 ? 20 : byte) << (8 * k);
                    t2 |= (byte > 30 ? 30 : byte) << (8 * k);
                }
                hal->rssi_sets[0][r] = t1;
                hal->rssi_sets[1][r] = t2;
                hal->rssi_sets[2][r] = v;
            }
        }
    }
    field(hal, 0x9844, 7, 7, b(hal, m + 19));
    field(hal, 0x9850, 0, 8, b(hal, m + 26));
    if (ver < 128)
        field(hal, 0x9850, 8, 8, b(hal, m + 27));
    ULONG pa_off = b(hal, m + 31), pa_on = b(hal, m + 33);
    // The off time fills the upper two bytes and the on time the lower two.
    wh_reg_write(hal, 0x9834, pa_off << 24 | pa_off << 16 | pa_on << 8 | pa_on);
    field(hal, 0x9828, 16, 8, b(hal, m + 32));
    ULONG thr = b(hal, m + 34);
    if (ver < 128) {
        field(hal, 0x9864, 12, 7, thr);
        field(hal, 0x99bc, 16, 7, thr);
    } else {
        field(hal, 0x9864, 12, 8, thr);
        field(hal, 0x99b8, 0, 8, thr);
    }
    if (minor(hal) >= 2) {
        field(hal, 0x9824, 0, 8, b(hal, m + 52));
        field(hal, 0x9824, 8, 8, b(hal, m + 53));
    }
    // Overwrites the field set from header byte 19 earlier, so for HT40 this has to come later.
    if (minor(hal) >= 3 && is_ht40(chan))
        field(hal, 0x9844, 7, 7, b(hal, m + 61));
    if (late_chip(hal) && minor(hal) >= 19)
        field(hal, 0xa204, 2, 2, b(hal, m + 71) & 3);
    if (ver == 128 && rev && minor(hal) >= 20) {
        // Header byte 37 decides at 2 GHz, or when byte 35 is zero; at 5 GHz with byte 35 set the
        // bit is forced to 0.
        ULONG dac = (two || b(hal, 35) == 0) ? (b(hal, 37) & 1) : 0;
        field_settle(hal, 0x7890, 18, 1, dac);
        wh_delay_us(100);
        field(hal, 0x9944, 3, 3, (b(hal, m + 71) >> 2) & 7);
        field(hal, 0xa27c, 10, 5, b(hal, 40));
    }
    return 1;
}

void bias_level0(wyn_hal *hal, const wyn_hal_channel *chan)
{
    if (hal->mac_version != 64 || minor(hal) < 7)
        return;
    bool two = is_2g(chan);
    ULONG m = modal(chan);
    ULONG level = b(hal, m + 49);
    // A level of 0xff refers to three 16-bit entries, each with a starting bin in its low byte and
    // a level in its top two bits. With 0x4070 and 0x8089, bin 112 gets level 1 and bin 137 gets
    // level 2. The first entry applies even below its own bin.
    if (level == 0xff) {
        UCHAR cbin = freq_to_bin(wh_get_chan_centers(hal, chan).synth, two);
        level = wh_ee_u16(hal, m + 72) >> 14;
        for (ULONG e = 1; e < 3; e++) {
            USHORT entry = wh_ee_u16(hal, m + 72 + 2 * e);
            if (entry == 0 || (entry & 0xff) > cbin)
                break;
            level = entry >> 14;
        }
    }
    // Only the chip's own copy of the table is patched.
    wyn_ini_array &t = hal->ini_patched;
    ULONG row = two ? 7 : 6;
    // Without a private copy in use, or with a table too small to hold the cell, nothing is
    // patched and no error is given. The edit is made in memory, so it must come before the table
    // is written to the chip.
    if (!hal->ini_patched_copy || t.rows != hal->ini_patched_copy || t.nrows <= row || t.ncols < 2)
        return;
    ULONG &v = hal->ini_patched_copy[row * t.ncols + 1];
    // Level 2 becomes 0x10 in bits 3 and 4 for 2 GHz, or 0x80 in bits 6 and 7 for 5 GHz.
    v = two ? (v & ~0x18u) | (level & 3) << 3 : (v & ~0xc0u) | (level & 3) << 6;
}

ULONG tx_power0(wyn_hal *hal, const wyn_hal_channel *chan, ULONG ctl, ULONG twice_ant_red, ULONG twice_max_reg,
                ULONG limit)
{
    const ULONG ver = hal->mac_version;
    const bool two = is_2g(chan), ht40 = is_ht40(chan);
    const ULONG m = modal(chan);
    // Extra power for the HT40 rates, 2 on images older than minor version 2.
    LONG inc = minor(hal) >= 2 ? b(hal, m + 54) : 2;
    SHORT r[WH_RATE_POWERS];
    // Powers are worked out and the detector programmed before a rate register is written, so a
    // failure in either leaves those registers as they were.
    if (!wh_eeprom0_rate_powers(hal, chan, r, ctl, twice_ant_red, twice_max_reg, limit, 0))
        return WH_RESET_STATUS_FAILED;
    if (!wh_eeprom0_program_detector(hal, chan, nullptr))
        return WH_RESET_STATUS_FAILED;
    // Capped before the offset goes on, so a rate at 63 with an offset of 10 reaches
    // wh_power_field as 73.
    for (SHORT &v : r)
        if (v > 63)
            v = 63;
    ULONG nch = chain_count(hal->tx_chainmask_cur);
    // The reported maximum uses the first rate of the widest mode and must be taken before the
    // offset is added. With two chains a power of 30 is reported as 36, with three as 40.
    LONG top = ht40 ? r[24] : (chan->flags & WH_CHAN_HT20) ? r[16] : r[0];
    hal->max_power_level = static_cast<USHORT>(top + (nch == 2 ? 6 : nch == 3 ? 10 : 0));
    LONG off = wh_eeprom_power_offset(hal);
    for (SHORT &v : r)
        v = static_cast<SHORT>(v + off);
    bool ol128 = ver == 128 && hal->mac_rev && wh_eeprom_get_param(hal, 19);
    auto f = [&](ULONG i, LONG add = 0) { return wh_power_field(r[i] + add); };
    auto word = [](ULONG a, ULONG b_, ULONG c, ULONG d) { return a << 24 | b_ << 16 | c << 8 | d; };
    // On version 128 with a nonzero revision and parameter 19 set, the CCK rates are written 2
    // lower.
    LONG cck = ol128 ? -2 : 0;
    wh_reg_write(hal, 0x9934, word(f(3), f(2), f(1), f(0)));
    wh_reg_write(hal, 0x9938, word(f(7), f(6), f(5), f(4)));
    if (two) {
        // Index 15 is a copy of the first legacy rate and shares this word with CCK rates, so it
        // does not get their correction.
        wh_reg_write(hal, 0xa234, word(f(10, cck), f(9, cck), f(15), f(8, cck)));
        wh_reg_write(hal, 0xa238, word(f(14, cck), f(13, cck), f(12, cck), f(11, cck)));
    }
    wh_reg_write(hal, 0xa38c, word(f(19), f(18), f(17), f(16)));
    wh_reg_write(hal, 0xa390, word(f(23), f(22), f(21), f(20)));
    if (ht40) {
        wh_reg_write(hal, 0xa3cc, word(f(27, inc), f(26, inc), f(25, inc), f(24, inc)));
        wh_reg_write(hal, 0xa3d0, word(f(31, inc), f(30, inc), f(29, inc), f(28, inc)));
        // These four do not get the HT40 increment that the words above them do.
        wh_reg_write(hal, 0xa3d4, word(f(35), f(34, cck), f(33), f(32, cck)));
    }
    wh_reg_write(hal, 0xa3c8, (ULONG(b(hal, m + 51)) << 6 & 0xfc0) | (b(hal, m + 50) & 0x3f));
    if (hal->cfg.desc_tpc) {
        // Masks 1, 5 and 7 stand for one, two and three chains. The powers are worked out again
        // for each, because the reduction and the edge limits depend on the chain count; a mask
        // that fails is skipped.
        for (ULONG mask : {1u, 5u, 7u}) {
            SHORT d[WH_RATE_POWERS];
            if (!wh_eeprom0_rate_powers(hal, chan, d, ctl, twice_ant_red, twice_max_reg, limit, mask))
                continue;
            if (ver >= 128)
                for (SHORT &v : d)
                    v = static_cast<SHORT>(v + 10);
            wh_record_target_powers(hal, wh_chan2wmode(hal, chan), chan, inc, d, mask);
        }
        wh_reg_write(hal, 0x993c, 64);
    }
    return 0;
}

ULONG fixup0(wyn_hal *hal, ULONG reg, ULONG value)
{
    // The fix-up touches bit 22 of one register on one device id, taking the bit from image byte
    // 31; other values pass through unchanged.
    if (hal->devid != 41 || reg != 0x7894 || (wh_ee_u16(hal, 4) & 0xff) <= 10)
        return value;
    return (value & ~(1u << 22)) | (ULONG(b(hal, 31) & 1) << 22);
}

} // namespace

// ---- Dispatch by layout ------------------------------------------------------------------------------
LONG wh_eeprom_power_offset(wyn_hal *hal)
{
    if (hal->mac_version < 128)
        return 0;
    // Layout 0 keeps its offset in the image (-5 dB gives the usual +10).
    return hal->ee_layout == 0 ? -2 * table_offset(hal) : 10;
}

// Layout 0 reports success as 1 here, whereas its transmit power routine reports success as 0.
int wh_eeprom_set_board_values(wyn_hal *hal, const wyn_hal_channel *chan)
{
    switch (hal->ee_layout) {
    case 0:
        return board_values0(hal, chan);
    case 1:
        return wh_eeprom1_board_values(hal, chan);
    default:
        return wh_eeprom2_board_values(hal, chan);
    }
}

// The unnamed pointer is ignored. Layout 0 returns WH_RESET_STATUS_FAILED when the powers or the
// detector table cannot be worked out.
ULONG wh_eeprom_set_tx_power(wyn_hal *hal, void *, const wyn_hal_channel *chan, ULONG ctl, ULONG twice_ant_red,
                             ULONG twice_max_reg, ULONG limit)
{
    switch (hal->ee_layout) {
    case 0:
        return tx_power0(hal, chan, ctl, twice_ant_red, twice_max_reg, limit);
    case 1:
        return wh_eeprom1_tx_power(hal, chan, ctl, twice_ant_red, twice_max_reg, limit);
    default:
        return wh_eeprom2_tx_power(hal, chan, ctl, twice_ant_red, twice_max_reg, limit);
    }
}

// Layouts 1 and 2 need neither the bias-level patch nor the fix-up.
void wh_eeprom_set_bias_level(wyn_hal *hal, const wyn_hal_channel *chan)
{
    if (hal->ee_layout == 0)
        bias_level0(hal, chan);
}

ULONG wh_eeprom_fixup_ini_value(wyn_hal *hal, void *, ULONG reg, ULONG value)
{
    return hal->ee_layout == 0 ? fixup0(hal, reg, value) : value;
}
