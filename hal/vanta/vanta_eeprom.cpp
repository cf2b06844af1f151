// EEPROM access of the 802.11n family: word read and write through the
// register window, the image fill and check per layout, parameters, the
// spur lookup and the calibration arithmetic the layouts share.
#include <cstring>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

// Indexed by hal->ee_layout, so the order must agree with the choice made in wh_eeprom_attach.
// Layouts 1 and 2 have a single modal header and repeat its offset, which lets callers index by
// band without a special case.
const wh_eeprom_layout wh_eeprom_layouts[3] = {
    {256, 1779, 3558, 64, {128, 232}, 2},
    {64, 188, 376, 32, {52, 52}, 1},
    {256, 363, 727, 64, {96, 96}, 1},
};

namespace {

// The two bytes differ, so a swapped image shows itself by reading 0x5aa5.
constexpr USHORT EE_MAGIC = 0xa55a;
constexpr ULONG EE_READ_POLL_US = 100000;
constexpr ULONG EE_WRITE_POLLS = 50000;

UCHAR *ee_mut(wyn_hal *hal) { return reinterpret_cast<UCHAR *>(hal->ee_words); }
// An offset past the buffer reads as 0 instead of running over its end.
UCHAR b(const wyn_hal *hal, ULONG off) { return off < WH_EEPROM_BYTES ? wh_ee_bytes(hal)[off] : 0; }
USHORT swap16(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }

void reverse_bytes(wyn_hal *hal, ULONG off, ULONG n)
{
    // A field that would cross the end of the buffer is left as it is, without a report.
    if (off + n > WH_EEPROM_BYTES)
        return;
    UCHAR *p = ee_mut(hal) + off;
    for (ULONG i = 0; i < n / 2; i++) {
        UCHAR t = p[i];
        p[i] = p[n - 1 - i];
        p[n - 1 - i] = t;
    }
}

// The multi-byte fields that a byte-swapped image needs turned back.
void swap_fields(wyn_hal *hal)
{
    // wh_eeprom_check has already swapped the bytes of each word. That puts single-byte fields in
    // their places but leaves wider ones high byte first, so each is reversed as a whole: 11 22 33
    // 44 becomes 44 33 22 11.
    static const ULONG common16[] = {0, 2, 4, 8, 10, 20, 22, 24};
    for (ULONG off : common16)
        reverse_bytes(hal, off, 2);
    switch (hal->ee_layout) {
    case 0:
        for (ULONG m : {128u, 232u}) {
            for (ULONG k = 0; k < 4; k++)
                reverse_bytes(hal, m + 4 * k, 4);
            // Five entries four bytes apart, of which the first two bytes are turned;
            // wh_get_spur_chan reads the same offsets, so the two must change together.
            for (ULONG k = 0; k < 5; k++)
                reverse_bytes(hal, m + 84 + 4 * k, 2);
        }
        break;
    case 1:
        reverse_bytes(hal, 52, 4);
        reverse_bytes(hal, 56, 4);
        for (ULONG k = 0; k < 5; k++)
            reverse_bytes(hal, 100 + 4 * k, 2);
        break;
    default:
        for (ULONG off : {96u, 100u, 104u})
            reverse_bytes(hal, off, 4);
        // The offsets are odd here, which works because the fields are handled as bytes and not as
        // words.
        for (ULONG k = 0; k < 5; k++)
            reverse_bytes(hal, 175 + 4 * k, 2);
        break;
    }
}

const wh_eeprom_layout &layout(const wyn_hal *hal) { return wh_eeprom_layouts[hal->ee_layout]; }

// An image version word of 0xE013 has minor version 19.
ULONG minor(const wyn_hal *hal) { return wh_ee_u16(hal, 4) & 0xfff; }

// Versions are compared as major.minor, 0xE0D being 14.13.
bool version_at_least(const wyn_hal *hal, ULONG major_minor)
{
    USHORT v = wh_ee_u16(hal, 4);
    // The word 0xE00D packs down to 0xe0d, the form the callers pass.
    return ((ULONG(v >> 12) << 8) | (v & 0xfff)) >= major_minor;
}

// The modal header of the channel's band (layout 0 has one per band).
ULONG modal_of(const wyn_hal *hal, const wyn_hal_channel *chan)
{
    const wh_eeprom_layout &l = layout(hal);
    // A null channel counts as 5 GHz and gets the first modal header.
    bool is2g = chan && (chan->flags & WH_CHAN_2GHZ);
    return is2g ? l.modal[1] : l.modal[0];
}

} // namespace

// Built from bytes, low byte first, so the offset need not be even.
USHORT wh_ee_u16(const wyn_hal *hal, ULONG off) { return static_cast<USHORT>(b(hal, off) | (b(hal, off + 1) << 8)); }

ULONG wh_ee_u32(const wyn_hal *hal, ULONG off)
{
    return ULONG(wh_ee_u16(hal, off)) | (ULONG(wh_ee_u16(hal, off + 2)) << 16);
}

// ---- Word access ---------------------------------------------------------------------------------
int wh_eeprom_read(wyn_hal *hal, ULONG word, USHORT *value)
{
    ULONG v;
    // The read starts the access; a read that never reached the chip started nothing.
    if (!wh_reg_read_checked(hal, 0x2000 + 4 * word, &v))
        return 0;
    // Waits for bits 16 and 18 to clear, after which the low half of the same register holds the
    // word.
    if (!wh_wait_reg(hal, 0x407c, 0x50000, 0, EE_READ_POLL_US))
        return 0;
    // The output is written after this read succeeds, so on failure the caller's variable keeps
    // its old contents.
    if (!wh_reg_read_checked(hal, 0x407c, &v))
        return 0;
    *value = static_cast<USHORT>(v);
    return 1;
}

// Enables the write by clearing bit 3 of 0x4048 once the other three registers are prepared,
// stores the word, then polls for completion. The result is 1 when the chip reports done and 0 on
// timeout.
int wh_eeprom_write(wyn_hal *hal, ULONG word, USHORT value)
{
    wh_reg_rmw(hal, 0x4054, 0, 1u << 17);
    wh_reg_rmw(hal, 0x4060, 0x1fu << 15, 0);
    wh_delay_us(1);
    wh_reg_rmw(hal, 0x404c, 0, 0xc0);
    wh_delay_us(1);
    wh_reg_rmw(hal, 0x4048, 1u << 3, 0);
    wh_delay_us(1);
    wh_reg_write(hal, 0x2000 + 4 * word, value);
    int ok = 0;
    // A busy wait of at least 50 ms in the worst case, as each unfinished pass stalls for a
    // microsecond. A failed register read counts as not finished yet.
    for (ULONG i = 0; i < EE_WRITE_POLLS; i++) {
        ULONG v;
        if (wh_reg_read_checked(hal, 0x407c, &v) && (v & 0xf0000) == 0) {
            ok = 1;
            break;
        }
        KeStallExecutionProcessor(1);
    }
    // Runs after a timeout as well, so bit 3 does not stay cleared.
    wh_reg_rmw(hal, 0x4048, 0, 1u << 3);
    return ok;
}

// Hands out the adapter's own buffer, not a copy, and its full size whatever the layout, so the
// caller must not free it.
ULONG wh_eeprom_get_image(wyn_hal *hal, void **image)
{
    *image = hal->ee_words;
    return WH_EEPROM_BYTES;
}

// ---- Attach, fill and check ----------------------------------------------------------------------
int wh_eeprom_fill(wyn_hal *hal)
{
    const wh_eeprom_layout &l = layout(hal);
    if (!hal->ops.wh_eeprom_read)
        return 0;
    // Storage starts at index 0, so the byte offsets used elsewhere count from the layout's first
    // word, not from the start of the EEPROM. A failed read leaves the buffer partly filled.
    for (ULONG i = 0; i < l.words; i++) {
        if (!hal->ops.wh_eeprom_read(hal, l.first_word + i, &hal->ee_words[i]))
            return 0;
    }
    return 1;
}

ULONG wh_eeprom_check(wyn_hal *hal)
{
    const wh_eeprom_layout &l = layout(hal);
    // Bit 0 of hal_flags decides whether the magic word counts. With it clear, layout 0 still
    // reads the word, but neither a failure nor the value has an effect.
    bool check_magic = (hal->hal_flags & 1) != 0;
    hal->ee_swapped = 0;
    if (hal->ee_layout == 0 || check_magic) {
        USHORT magic = 0;
        if (!hal->ops.wh_eeprom_read || !hal->ops.wh_eeprom_read(hal, 0, &magic)) {
            // Without the magic word the image cannot be judged.
            if (check_magic)
                return WH_STATUS_NO_POWER;
        } else if (check_magic && magic != EE_MAGIC) {
            if (swap16(magic) != EE_MAGIC)
                return WH_STATUS_EEPROM_INVALID;
            for (ULONG i = 0; i < l.words; i++)
                hal->ee_words[i] = swap16(hal->ee_words[i]);
            hal->ee_swapped = 1;
        }
    }
    // The length is a two-byte field that swap_fields has not yet turned back, so it is swapped by
    // hand for this use.
    ULONG len = wh_ee_u16(hal, 0);
    if (hal->ee_swapped)
        len = swap16(static_cast<USHORT>(len));
    // The stored length is capped by the layout's byte bound, so a corrupt one cannot stretch the
    // sum: layout 0 stops at 3558 / 2 = 1779 words.
    ULONG nwords = (len < l.bound ? len : l.bound) / 2;
    USHORT sum = 0;
    for (ULONG i = 0; i < nwords; i++)
        sum ^= hal->ee_words[i];
    // Must follow the sum, because reversing fields changes the words being summed, and must
    // precede the version test, which reads one of those fields.
    if (hal->ee_swapped)
        swap_fields(hal);
    USHORT ver = wh_ee_u16(hal, 4);
    // The words must XOR to 0xffff and the version must be 14.1 or later; 0xE000 is refused.
    if (sum != 0xffff || (ver >> 12) != 14 || (ver & 0xfff) < 1)
        return WH_STATUS_EEPROM_INVALID;
    // Bit 8 turns the override on and the low byte is the value, so 0x103 stores 3 in byte 49 of
    // the 5 GHz header. Done after the sum, so the patched byte cannot upset it.
    if (hal->ee_layout == 0 && hal->mac_version == 128 && (hal->cfg.bias_override_128 & 0x100))
        ee_mut(hal)[128 + 49] = static_cast<UCHAR>(hal->cfg.bias_override_128);
    return WH_STATUS_OK;
}

ULONG wh_eeprom_attach(wyn_hal *hal)
{
    ULONG v = hal->mac_version;
    // Chosen before anything else, since both the fill and the check look up their sizes by
    // layout.
    hal->ee_layout = v == 384 ? 2 : (v == 192 || v == 320) ? 1 : 0;
    hal->wh_get_spur_chan = wh_get_spur_chan;
    if (!wh_eeprom_fill(hal))
        return WH_STATUS_NO_POWER;
    return wh_eeprom_check(hal);
}

// ---- Parameters ------------------------------------------------------------------------------------
ULONG wh_eeprom_get_param(wyn_hal *hal, ULONG id)
{
    // A parameter that the layout or the image's minor version does not have mostly reads as 0, as
    // does an unknown id, so a caller cannot tell absent from zero.
    const ULONG lay = hal->ee_layout;
    const ULONG m = layout(hal).modal[0];
    const ULONG m2 = layout(hal).modal[1];
    // Unlike wh_ee_u16 this takes the high byte first: bytes 0x12 0x34 give 0x1234.
    auto be16 = [&](ULONG off) { return (ULONG(b(hal, off)) << 8) | b(hal, off + 1); };
    // Sign-extends through the unsigned return type, so 0xfb comes back as 0xfffffffb and the
    // caller must cast it to get -5.
    auto sbyte = [&](ULONG off) { return static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(b(hal, off)))); };
    switch (id) {
    case 0:
        return lay == 0 ? b(hal, m + 35) : 0;
    case 1:
        return lay == 0 ? b(hal, m2 + 35) : lay == 1 ? b(hal, m + 19) : sbyte(m + 24);
    case 2:
        return be16(16);
    case 3:
        return be16(14);
    case 4:
        return be16(12);
    case 5:
        return wh_ee_u16(hal, 8);
    case 6:
        return wh_ee_u16(hal, 10);
    case 7:
        return wh_ee_u16(hal, 24);
    case 8:
        return b(hal, 6);
    case 9:
        return wh_ee_u16(hal, 20);
    case 10:
        return lay == 0 ? b(hal, m + 47) : 0;
    case 11:
        return lay == 0 ? b(hal, m + 48) : 0;
    case 12:
        return lay == 0 ? b(hal, m2 + 47) : lay == 1 ? (b(hal, m + 25) & 0xf) : 0;
    case 13:
        return lay == 0 ? b(hal, m2 + 48) : lay == 1 ? (b(hal, m + 26) >> 4) & 0xf : 0;
    case 14:
        return minor(hal);
    case 15:
        return b(hal, 19);
    case 16:
        return b(hal, 18);
    case 17:
        return lay == 0 ? b(hal, 32) : 0;
    case 18:
        return lay == 0 ? b(hal, 34) : 0;
    case 19:
        // Layout 0 gives a plain 0 or 1 and needs minor version 19, while layout 2 returns the
        // stored byte as it is.
        if (lay == 0)
            return minor(hal) >= 19 ? (b(hal, 36) != 0) : 0;
        return lay == 2 ? b(hal, 31) : 0;
    case 20:
        return lay == 0 ? b(hal, 38) : lay == 1 ? b(hal, 31) : 0;
    case 21:
        if (lay == 0)
            return minor(hal) >= 19 ? b(hal, 39) : 0;
        return lay == 1 ? b(hal, 19) : 0;
    case 22:
        return lay == 0 && minor(hal) >= 20 ? b(hal, 35) : 0;
    case 23:
        return lay == 0 && minor(hal) >= 22 ? b(hal, 42) : 0;
    case 24:
        return b(hal, 30);
    case 25:
        return lay == 2 && minor(hal) >= 2 ? sbyte(33) : 0;
    case 26:
        return lay == 2 && minor(hal) >= 3 ? sbyte(34) : 0;
    case 27:
        // Layout 1 and older images of layout 0 fall back to -5, which table_offset turns back
        // into a signed number.
        if (lay == 0 && minor(hal) >= 21)
            return b(hal, 41);
        return lay == 2 ? 0 : static_cast<ULONG>(-5);
    case 28:
        return lay == 1 ? b(hal, m + 37) : 0;
    case 29:
        return lay == 1 ? (b(hal, m + 39) >> 4) & 0xf : 0;
    case 30:
        return lay == 1 ? (b(hal, m + 41) >> 4) & 0xf : 0;
    case 31:
        return lay == 1 ? (b(hal, m + 46) >> 5) & 7 : 0;
    case 32:
        return (b(hal, 30) >> 4) & 1;
    default:
        return 0;
    }
}

ULONG wh_eeprom_get_antenna_config(wyn_hal *hal, const wyn_hal_channel *chan, ULONG index,
                                   ULONG *config)
{
    ULONG m = modal_of(hal, chan);
    switch (hal->ee_layout) {
    case 0: {
        // Two 16-bit configurations share the word: 0x00020001 gives 1 for index 0 and 2 for index
        // 1.
        ULONG word = wh_ee_u32(hal, m + 12);
        if (index == 0) {
            *config = word & 0xffff;
            return 0;
        }
        // The second configuration exists from version 14.13 on and when bit 7 of header byte 70
        // is set. Otherwise the output is left unwritten and an error comes back.
        if (index == 1 && version_at_least(hal, 0xe0d) && (b(hal, m + 70) & 0x80)) {
            *config = word >> 16;
            return 0;
        }
        return WH_STATUS_INVALID_ARG;
    }
    case 1:
        if (index != 0)
            return WH_STATUS_INVALID_ARG;
        *config = wh_ee_u32(hal, m + 4);
        return 0;
    default:
        if (index != 0)
            return WH_STATUS_INVALID_ARG;
        *config = wh_ee_u32(hal, m + 8) & 0xffff;
        return 0;
    }
}

UCHAR wh_eeprom_get_num_antenna_configs(wyn_hal *hal, ULONG band)
{
    // These are the tests wh_eeprom_get_antenna_config applies to index 1, so an index below the
    // count returned here is accepted there.
    if (hal->ee_layout != 0 || !version_at_least(hal, 0xe0d))
        return 1;
    ULONG m = layout(hal).modal[band ? 1 : 0];
    return (b(hal, m + 70) & 0x80) ? 2 : 1;
}

const UCHAR *wh_eeprom_get_custom_data(wyn_hal *hal) { return wh_ee_bytes(hal) + layout(hal).custom; }

USHORT wh_get_spur_chan(wyn_hal *hal, ULONG index, ULONG band)
{
    // The value 0x8000 stands for no entry; it is also the answer for spur modes other than 1 and
    // 2.
    if (index > 4)
        return 0x8000;
    switch (hal->spur_mode) {
    case 1:
        return hal->cfg.spur_table[index][band ? 1 : 0];
    case 2:
        switch (hal->ee_layout) {
        case 0:
            return wh_ee_u16(hal, layout(hal).modal[band ? 1 : 0] + 84 + 4 * index);
        case 1:
            return wh_ee_u16(hal, 100 + 4 * index);
        default:
            return wh_ee_u16(hal, 175 + 4 * index);
        }
    default:
        return 0x8000;
    }
}

// ---- Channel centres, fast clock, extension channel -------------------------------------------------
wh_chan_centers wh_get_chan_centers(wyn_hal *hal, const wyn_hal_channel *chan)
{
    wh_chan_centers c{chan->freq, chan->freq, chan->freq};
    // For an HT40 plus channel at 5180 the synthesiser centre is 5190 and the extension 5200, or
    // 5205 with ext_spacing set. Other widths keep the three frequencies equal.
    ULONG off = hal->ext_spacing ? 25 : 20;
    if (chan->flags & WH_CHAN_HT40PLUS) {
        c.synth = static_cast<USHORT>(chan->freq + 10);
        c.ext = static_cast<USHORT>(chan->freq + off);
    } else if (chan->flags & WH_CHAN_HT40MINUS) {
        c.synth = static_cast<USHORT>(chan->freq - 10);
        c.ext = static_cast<USHORT>(chan->freq - off);
    }
    return c;
}

wyn_hal_reg_channel *wh_get_ext_chan_record(wyn_hal *hal)
{
    if (!hal->curchan)
        return nullptr;
    wh_chan_centers c = wh_get_chan_centers(hal, &hal->curchan->chan);
    // Equal centres mean the channel is not HT40 and has no extension to look for.
    if (c.ctl == c.ext)
        return nullptr;
    // Keeps the search inside the array even if the stored count exceeds it.
    ULONG n = hal->nchans < WH_MAX_CHANNELS ? hal->nchans : WH_MAX_CHANNELS;
    for (ULONG i = 0; i < n; i++)
        if (hal->chans[i].chan.freq == c.ext)
            return &hal->chans[i];
    return nullptr;
}

int wh_is_fast_clock(wyn_hal *hal)
{
    if (hal->mac_version != 128 || hal->mac_rev < 1)
        return 0;
    if (!hal->curchan || !(hal->curchan->chan.flags & WH_CHAN_5GHZ))
        return 0;
    if (!hal->cfg.fast_clock_enable)
        return 0;
    // Images up to minor version 16 qualify without parameter 17; newer ones need it to be
    // nonzero.
    return (wh_eeprom_get_param(hal, 14) <= 16 || wh_eeprom_get_param(hal, 17) != 0) ? 1 : 0;
}

// ---- Calibration arithmetic ---------------------------------------------------------------------------
LONG wh_interpolate(LONG x, LONG x_low, LONG x_high, LONG y_low, LONG y_high)
{
    // Guards the division below. An x outside the two ends extrapolates along the same line, and
    // wh_fill_detector_table makes use of that.
    if (x_low == x_high)
        return y_low;
    return ((x - x_low) * y_high + (x_high - x) * y_low) / (x_high - x_low);
}

// The list must be ascending. The return is 1 when one entry serves and 0 when the value lies
// between two: in 10, 20, 30 the value 25 gives indexes 1 and 2, while 5 and 40 are held to the
// first and last entry.
int wh_get_pier_bounds(LONG value, const UCHAR *list, ULONG count, ULONG *low, ULONG *high)
{
    if (count == 0 || value <= list[0]) {
        *low = *high = 0;
        return 1;
    }
    if (value >= list[count - 1]) {
        *low = *high = count - 1;
        return 1;
    }
    for (ULONG i = 0; i + 1 < count; i++) {
        if (value == list[i]) {
            *low = *high = i;
            return 1;
        }
        if (value < list[i + 1]) {
            *low = i;
            *high = i + 1;
            return 0;
        }
    }
    *low = *high = count - 1;
    return 1;
}

void wh_fill_detector_table(UCHAR pmin, UCHAR pmax, const UCHAR *pwr, const UCHAR *vpd,
                            ULONG count, UCHAR *out)
{
    if (pmax < pmin || count == 0)
        return;
    // The table steps by 2, so 10 to 20 fills six entries. The widest range, 0 to 255, needs 128,
    // and out must have room for the range asked for.
    ULONG n = (ULONG(pmax) - pmin) / 2;
    for (ULONG j = 0; j <= n; j++) {
        UCHAR p = static_cast<UCHAR>(pmin + 2 * j);
        if (count < 2) {
            out[j] = vpd[0];
            continue;
        }
        ULONG lo, hi;
        wh_get_pier_bounds(p, pwr, count, &lo, &hi);
        // At or beyond the ends both indexes are the same; spreading them to the nearest pair
        // makes the curve continue along its outermost segment.
        if (hi < 1)
            hi = 1;
        if (lo == count - 1)
            lo = count - 2;
        if (pwr[lo] == pwr[hi])
            out[j] = vpd[lo];
        else
            out[j] = static_cast<UCHAR>(wh_interpolate(p, pwr[lo], pwr[hi], vpd[lo], vpd[hi]));
    }
}

USHORT wh_bin_to_mhz(UCHAR bin, int is_2ghz)
{
    // The unused marker passes through unchanged. Otherwise bin 112 is 2412 at 2 GHz and bin 76 is
    // 5180 at 5 GHz.
    if (bin == 0xff)
        return 0xff;
    return is_2ghz ? static_cast<USHORT>(2300 + bin) : static_cast<USHORT>(4800 + 5 * bin);
}

namespace {
void target_powers(const UCHAR *records, ULONG count, ULONG rates, USHORT freq, int is2g, UCHAR *out)
{
    // A record is one frequency bin followed by its powers, and records are expected in ascending
    // order of frequency.
    const ULONG size = 1 + rates;
    if (count == 0)
        return;
    auto fr = [&](ULONG i) { return wh_bin_to_mhz(records[i * size], is2g); };
    ULONG match = 0;
    bool pair = false;
    ULONG lo = 0, hi = 0;
    // A frequency at or below the first record uses that record as it stands, with no
    // extrapolation.
    if (records[0] != 0xff && freq > fr(0)) {
        ULONG i = 0;
        for (; i < count && records[i * size] != 0xff; i++) {
            if (fr(i) == freq) {
                match = i;
                break;
            }
            if (i > 0 && fr(i) > freq && fr(i - 1) < freq) {
                pair = true;
                lo = i - 1;
                hi = i;
                break;
            }
            // Remembers the last valid record, which is what a frequency above them all ends up
            // with.
            match = i;
        }
    }
    // The copy includes the bin in out[0], while the interpolating path leaves out[0] alone, so
    // powers are to be read from index 1.
    if (!pair) {
        std::memcpy(out, records + match * size, size);
        return;
    }
    for (ULONG k = 1; k <= rates; k++)
        out[k] = static_cast<UCHAR>(wh_interpolate(freq, fr(lo), fr(hi), records[lo * size + k],
                                                   records[hi * size + k]));
}
} // namespace

void wh_target_powers_legacy(wyn_hal *hal, const wyn_hal_channel *chan, const UCHAR *records,
                             ULONG count, UCHAR *out, ULONG rates, int extension)
{
    // For the extension this takes the centre of the extension channel; the HT version below takes
    // the centre of the whole 40 MHz instead.
    wh_chan_centers c = wh_get_chan_centers(hal, chan);
    target_powers(records, count, rates, extension ? c.ext : c.ctl,
                  (chan->flags & WH_CHAN_2GHZ) != 0, out);
}

void wh_target_powers_ht(wyn_hal *hal, const wyn_hal_channel *chan, const UCHAR *records,
                         ULONG count, UCHAR *out, ULONG rates, int extension)
{
    wh_chan_centers c = wh_get_chan_centers(hal, chan);
    target_powers(records, count, rates, extension ? c.synth : c.ctl,
                  (chan->flags & WH_CHAN_2GHZ) != 0, out);
}

namespace {
UCHAR ctl_edge_power(USHORT freq, const UCHAR *edges, ULONG n, int is2g)
{
    // Edges are pairs of a bin and a byte with the limit in its low six bits; 63 is the largest
    // such limit and stands for no restriction.
    for (ULONG i = 0; i < n && edges[2 * i] != 0xff; i++) {
        USHORT fe = wh_bin_to_mhz(edges[2 * i], is2g);
        if (fe == freq)
            return edges[2 * i + 1] & 0x3f;
        if (i > 0 && fe > freq) {
            USHORT fp = wh_bin_to_mhz(edges[2 * i - 2], is2g);
            UCHAR pv = edges[2 * i - 1];
            // Between two edges the lower one's limit holds just when its top two bits are not
            // both zero: with 0x5e stored at 2412 and the next edge at 2462, 2422 gets 30. Past
            // the last edge the result is 63.
            return (fp < freq && (pv & 0xc0)) ? (pv & 0x3f) : 63;
        }
    }
    return 63;
}
} // namespace

UCHAR wh_ctl_edge_power8(USHORT freq, const UCHAR *edges, int is_2ghz) { return ctl_edge_power(freq, edges, 8, is_2ghz); }
UCHAR wh_ctl_edge_power4(USHORT freq, const UCHAR *edges, int is_2ghz) { return ctl_edge_power(freq, edges, 4, is_2ghz); }

void wh_reg_write_settle(wyn_hal *hal, ULONG reg, ULONG value)
{
    wh_reg_write(hal, reg, value);
    if (hal->cfg.settle_us)
        wh_delay_us(hal->cfg.settle_us);
}
