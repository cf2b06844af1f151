// RF back end of the 802.11n family: the serial RF banks of the older chips,
// the synthesisers of both generations, the channel-mode register, the
// delta-slope coefficients and the spur mitigation masks.
#include <cstdlib>
#include <cstring>
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// The bank tables in the order attach stores them.
enum { INI_BANK0, INI_BAND, INI_BANK1, INI_BANK2, INI_BANK3, INI_BANK6, INI_BANK6_TPC, INI_BANK7 };
// The bank buffers.
enum { BUF0, BUF1, BUF2, BUF3, BUF6, BUF7, BUF6_SCRATCH, BUF_COUNT };

constexpr ULONG HT40 = WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS;

bool is_analog(ULONG reg) { return reg >= 0x7800 && reg <= 0x78ff; }
bool is_2g(const wyn_hal_channel *c) { return (c->flags & WH_CHAN_2GHZ) != 0; }
ULONG rev(ULONG v, ULONG n) { return wh_reverse_bits(v, n); }

// Buffer and table orders differ, since the band table has no buffer and the scratch copy of bank
// 6 is sized by the TPC table. BUF1 is 1, but its table is ini_rf[2], so go through this map.
const wyn_ini_array &bank_table(wyn_hal *hal, int buf)
{
    static const int map[BUF_COUNT] = {INI_BANK0, INI_BANK1, INI_BANK2, INI_BANK3, INI_BANK6, INI_BANK7, INI_BANK6_TPC};
    return hal->ini_rf[map[buf]];
}

// Writes a bank buffer to the registers of a bank table, in a batch.
void write_bank(wyn_hal *hal, const ULONG *buf, ULONG rows, const wyn_ini_array &t)
{
    if (!buf || !t.rows)
        return;
    // The shorter count wins, because attach gives a buffer one row even when its table is empty.
    // Column 0 supplies the address, the buffer the value.
    ULONG n = rows < t.nrows ? rows : t.nrows;
    wh_batch_begin(hal);
    for (ULONG r = 0; r < n; r++)
        wh_reg_write(hal, t.rows[r * t.ncols], buf[r]);
    wh_batch_end(hal);
}

// Loads one value column of a bank's table into its buffer. This overwrites fields placed by
// set_field, so such edits belong after the fill and before write_bank. A column outside the table
// leaves the old contents.
void fill_bank(wyn_hal *hal, int buf, ULONG col)
{
    const wyn_ini_array &t = bank_table(hal, buf);
    ULONG *b = hal->rf_bank[buf];
    if (!b || !t.rows || col >= t.ncols)
        return;
    for (ULONG r = 0; r < t.nrows && r < hal->rf_bank_rows[buf]; r++)
        b[r] = t.rows[r * t.ncols + col];
}

void set_field(wyn_hal *hal, int buf, ULONG value, ULONG nbits, ULONG pos, ULONG col)
{
    wh_rf_bank_set_field(hal->rf_bank[buf], hal->rf_bank_rows[buf], value, nbits, pos, col);
}

void make_current(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    // curchan is stored before the release store, so a thread that loads the flag with acquire
    // order and sees this 0 also sees the new record.
    hal->curchan = rc;
    __atomic_store_n(&hal->curchan_unsure, 0ul, __ATOMIC_RELEASE);
}

// The synthesiser's word decides where the radio is: the record becomes
// current only once the word is known to be in the chip. A write whose
// command failed is read back, as a lost answer may hide a write that
// landed; when the read fails too, where the radio is stays unknown until
// a later word lands. FALSE when the word is not known to be in.
BOOLEAN tune_synth(wyn_hal *hal, ULONG reg, ULONG word, wyn_hal_reg_channel *rc)
{
    if (!wh_reg_write_checked(hal, reg, word)) {
        ULONG back = 0;
        if (!wh_reg_read_checked(hal, reg, &back)) {
            __atomic_store_n(&hal->curchan_unsure, 1ul, __ATOMIC_RELEASE);
            return FALSE;
        }
        // The chip answered with a different word, so the new one did not land; curchan and the
        // flag keep their earlier values.
        if (back != word)
            return FALSE;
    }
    make_current(hal, rc);
    return TRUE;
}

// ---- Hooks ------------------------------------------------------------------------------------------
void rf_detach(wyn_hal *hal)
{
    // Also cleans up an attach that ran out of memory half way, so slots not yet filled must be
    // null beforehand. Clearing the pointers keeps a second call from freeing twice.
    for (ULONG i = 0; i < BUF_COUNT; i++) {
        if (hal->rf_bank[i])
            wyn_hal_free(hal->memhandle, hal->rf_bank[i]);
        hal->rf_bank[i] = nullptr;
        hal->rf_bank_rows[i] = 0;
    }
    if (hal->ini_conv_scratch)
        wyn_hal_free(hal->memhandle, hal->ini_conv_scratch);
    hal->ini_conv_scratch = nullptr;
    hal->ini_conv_words = 0;
}

int rf_band_write(wyn_hal *hal, ULONG, ULONG gain_col, ULONG)
{
    const wyn_ini_array &t = hal->mac_version < 128 ? hal->ini_rf[INI_BAND] : hal->ini_extra;
    if (!t.rows || gain_col >= t.ncols)
        return 0;
    wh_batch_begin(hal);
    for (ULONG r = 0; r < t.nrows; r++) {
        ULONG reg = t.rows[r * t.ncols];
        wh_reg_write(hal, reg, t.rows[r * t.ncols + gain_col]);
        // The batch is closed before the pause and reopened after it, so that the wait follows the
        // analog write instead of running while it is still being gathered.
        if (is_analog(reg) && hal->mac_version >= 128) {
            wh_batch_end(hal);
            wh_delay_us(100);
            wh_batch_begin(hal);
        }
    }
    wh_batch_end(hal);
    return 0;
}

void rf_ant_write(wyn_hal *hal, const wyn_hal_channel *)
{
    ULONG type = hal->chain_mode_sel;
    if (type != 1 && type != 2)
        return;
    ULONG *b6 = hal->rf_bank[BUF6], *scratch = hal->rf_bank[BUF6_SCRATCH];
    if (!b6 || !scratch)
        return;
    ULONG rows = hal->rf_bank_rows[BUF6];
    // The antenna bits go into a copy, so bank 6 keeps its own values for the next call. The copy
    // spans bank 6's row count, so the two bank 6 tables have to agree in length.
    std::memcpy(scratch, b6, rows * sizeof(ULONG));
    bool swap = (hal->antenna_select & 1) != 0;
    // Bit 0 of antenna_select reverses the choice: type 1 gives 0x51 and type 2 gives 0x50, and
    // with the bit set they trade places.
    wh_reg_write(hal, 0x98d8, (type == 1) != swap ? 0x51 : 0x50);
    for (ULONG pos : {189u, 190u, 191u, 192u, 193u, 222u, 245u, 246u, 247u})
        wh_rf_bank_set_field(scratch, rows, 1, 1, pos, 0);
    write_bank(hal, scratch, rows, hal->ini_rf[INI_BANK6_TPC]);
    wh_reg_write(hal, 0x98d8, 0x53);
}

// Tunes the bank-based parts. A frequency that fits no raster returns FALSE before any register is
// written; otherwise bank 6 and the antenna setting go out ahead of the synthesiser word.
BOOLEAN bank_synth(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    const wyn_hal_channel *chan = &rc->chan;
    ULONG f = wh_get_chan_centers(hal, chan).synth;
    ULONG chansel, ref, bmode = 0;
    if (f > 4799) {
        // Each branch counts 5 MHz steps above 4800; the coarser raster is tried first and sets
        // ref. 5180 gives 19 << 2 = 76, reversed to 0x32, and with ref 3 the final word is 0x322d.
        // 5190 gives 39 << 1 = 78.
        if (f % 20 == 0 && f >= 5120) {
            chansel = rev(((f - 4800) / 20) << 2, 8);
            ref = rev(hal->mac_version < 64 ? 1 : 3, 2);
        } else if (f % 10 == 0) {
            chansel = rev(((f - 4800) / 10) << 1, 8);
            ref = rev(hal->mac_version < 64 ? 1 : 2, 2);
        } else if (f % 5 == 0) {
            chansel = rev((f - 4800) / 5, 8);
            ref = rev(1, 2);
        } else {
            return FALSE;
        }
    } else {
        // The sum works out as (f - 2192) / 5, or (f - 2224) / 5 with bmode set. 2412 gives 44,
        // shifted to 176 and reversed to 0x0d. 2484 misses the first raster, as 292 is no multiple
        // of 5, and gives 52 on the second.
        LONG base;
        if (f >= 2192 && (f - 2192) % 5 == 0) {
            base = -4384;
        } else if (f >= 2224 && (f - 2224) % 5 == 0) {
            base = -4448;
            bmode = 1;
        } else {
            return FALSE;
        }
        chansel = rev((static_cast<ULONG>((2 * LONG(f) + base) / 10) << 2) & 0xff, 8);
        ref = 0;
        // Set for 2484 and cleared for other 2.4 GHz channels, so moving from 2484 to one of them
        // undoes it.
        wh_reg_rmw(hal, 0xa204, 1u << 4, f == 2484 ? 1u << 4 : 0);
    }
    ULONG ver = hal->mac_version;
    // The dynamic choice gives 0 up to 2411, 1 up to 2421 and 2 above, so 2437 gets 2. Without it,
    // a fixed value whose low three bits are 0 leaves the bank alone.
    if ((ver == 12 || ver == 13) && f < 3000) {
        ULONG sel = 0;
        bool have = true;
        if (hal->cfg.band_select_dynamic)
            sel = f <= 2411 ? 0 : f <= 2421 ? 1 : 2;
        else if (hal->cfg.band_select_fixed & 7)
            sel = hal->cfg.band_select_fixed & 7;
        else
            have = false;
        if (have) {
            // set_field reverses its value, so reversing here too puts bit 0 of sel at the lowest
            // position: sel 1 sets bit 28 of row 22. The edit is made in bank 6 itself, so
            // rf_ant_write copies it along.
            set_field(hal, BUF6, rev(sel, 3), 3, 181, 3);
            write_bank(hal, hal->rf_bank[BUF6], hal->rf_bank_rows[BUF6], hal->ini_rf[INI_BANK6_TPC]);
        }
    }
    rf_ant_write(hal, chan);
    return tune_synth(hal, 0x98dc, (chansel << 8) | (ref << 2) | (bmode << 1) | 0x20 | 1, rc);
}

BOOLEAN integrated_synth(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    const wyn_hal_channel *chan = &rc->chan;
    ULONG f = wh_get_chan_centers(hal, chan).synth;
    ULONG keep = wh_reg_read(hal, 0x9874) & 0xc0000000u;
    ULONG chansel, ref = 0, frac = 0, bmode = 0;
    if (f > 4799) {
        // EEPROM parameter 23, or a frequency off the 10 MHz raster, selects the fractional form:
        // f / 60 with 17 fraction bits, so 5180 gives 11315882.
        if (wh_eeprom_get_param(hal, 23) || (f % 20 != 0 && f % 10 != 0)) {
            chansel = f * 0x8000 / 15;
            frac = 1;
            wh_reg_rmw_settle(hal, 0x7868, 0x1fu << 27, 27, 1);
        } else {
            ref = f % 20 == 0 ? 3 : 2;
            // This is f / 20 for ref 3 and f / 10 for ref 2. The low nine bits go to bit 17 up and
            // the rest to bit 10 up, clear of ref at bit 26: 5190 gives 519, stored as 7 << 17
            // plus bit 10.
            ULONG n = (24 >> ref) * f / 60;
            chansel = ((n & 0x1ff) << 17) | ((n & ~0x1ffu) << 1);
        }
    } else {
        bmode = 1;
        frac = 1;
        // Here the value is f / 30 with 17 fraction bits: 2412 gives 10538188, which is 80.4 times
        // 2^17.
        chansel = f * 0x10000 / 15;
        ULONG ver = hal->mac_version;
        if (ver > 384 || (ver == 384 && hal->mac_rev > 0)) {
            // Parts after 384 revision 0 load a table instead of switching the 0xa204 bit. A
            // missing table is skipped and does not fail the tune.
            const wyn_ini_array &t = hal->ini_rf_extra[f == 2484 ? 0 : 1];
            if (t.rows && t.ncols >= 2) {
                wh_batch_begin(hal);
                for (ULONG r = 0; r < t.nrows; r++) {
                    ULONG reg = t.rows[r * t.ncols];
                    wh_reg_write(hal, reg, t.rows[r * t.ncols + 1]);
                    if (is_analog(reg)) {
                        wh_batch_end(hal);
                        wh_delay_us(100);
                        wh_batch_begin(hal);
                    }
                }
                wh_batch_end(hal);
            }
        } else {
            wh_reg_rmw(hal, 0xa204, 1u << 4, f == 2484 ? 1u << 4 : 0);
        }
    }
    return tune_synth(hal, 0x9874, keep | (bmode << 29) | (frac << 28) | (ref << 26) | chansel, rc);
}

BOOLEAN rf_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    return hal->mac_version < 128 ? bank_synth(hal, rc) : integrated_synth(hal, rc);
}

BOOLEAN rf_write_regs(wyn_hal *hal, const wyn_hal_channel *chan, ULONG gain_col)
{
    if (hal->mac_version >= 128)
        return TRUE;
    for (int b : {BUF0, BUF1, BUF2, BUF7})
        fill_bank(hal, b, 1);
    fill_bank(hal, BUF3, gain_col);
    fill_bank(hal, BUF6, gain_col);
    // These edits sit between fill and write because fill_bank would wipe them. The 5 GHz pair
    // takes positions 200 to 205 and the 2.4 GHz pair 194 to 199; the pair not chosen keeps the
    // table's bits.
    if (wh_eeprom_get_param(hal, 14) > 1) {
        if (chan->flags & WH_CHAN_5GHZ) {
            set_field(hal, BUF6, wh_eeprom_get_param(hal, 10), 3, 203, 0);
            set_field(hal, BUF6, wh_eeprom_get_param(hal, 11), 3, 200, 0);
        } else {
            set_field(hal, BUF6, wh_eeprom_get_param(hal, 12), 3, 197, 0);
            set_field(hal, BUF6, wh_eeprom_get_param(hal, 13), 3, 194, 0);
        }
    }
    // Bank 6 goes out here without the band choice and antenna bits, which bank_synth adds, so
    // rf_set_channel has to run afterwards to bring them back.
    for (int b : {BUF0, BUF1, BUF2, BUF3, BUF6, BUF7})
        write_bank(hal, hal->rf_bank[b], hal->rf_bank_rows[b], bank_table(hal, b));
    return TRUE;
}

int rf_chan_power(wyn_hal *, wyn_hal_chan_entry *entries, ULONG count)
{
    for (ULONG i = 0; entries && i < count; i++) {
        entries[i].max_tx_power = 63;
        entries[i].min_tx_power = 63;
    }
    return 1;
}

} // namespace

// ---- Attach ------------------------------------------------------------------------------------------
void wh_rf_bank_set_field(ULONG *bank, ULONG rows, ULONG value, ULONG nbits, ULONG pos, ULONG col)
{
    // Position p (from 1) is bit (p - 1) % 8 of byte lane col in row (p - 1) / 8.
    if (!bank || pos == 0 || col > 3 || nbits == 0 || nbits > 32)
        return;
    // After the reversal the highest bit of value lands at pos. Value 6 in 3 bits at position 203
    // sets bits 2 and 3 of row 25 and clears bit 4, so an old field is replaced, not merged.
    ULONG v = wh_reverse_bits(value, nbits);
    for (ULONG i = 0; i < nbits; i++) {
        ULONG p = pos - 1 + i;
        ULONG row = p / 8, bit = p % 8 + 8 * col;
        if (row >= rows)
            return;
        if ((v >> i) & 1)
            bank[row] |= 1u << bit;
        else
            bank[row] &= ~(1u << bit);
    }
}

BOOLEAN wh_rf_attach(wyn_hal *hal, ULONG *status)
{
    if (hal->mac_version < 128) {
        for (int b = 0; b < BUF_COUNT; b++) {
            const wyn_ini_array &t = bank_table(hal, b);
            ULONG rows = t.nrows ? t.nrows : 1;
            hal->rf_bank[b] = static_cast<ULONG *>(wyn_hal_malloc(hal->memhandle, rows * sizeof(ULONG), nullptr));
            if (!hal->rf_bank[b]) {
                // Releases the banks of earlier rounds. The hooks are installed after the last
                // allocation, so a failed attach does not set them.
                rf_detach(hal);
                *status = WH_STATUS_NO_MEMORY;
                return FALSE;
            }
            std::memset(hal->rf_bank[b], 0, rows * sizeof(ULONG));
            hal->rf_bank_rows[b] = rows;
        }
        const wyn_ini_array &c = hal->ini_patched;
        if (c.rows) {
            ULONG words = c.nrows * c.ncols;
            hal->ini_conv_scratch = static_cast<ULONG *>(wyn_hal_malloc(hal->memhandle, words * sizeof(ULONG), nullptr));
            if (!hal->ini_conv_scratch) {
                rf_detach(hal);
                *status = WH_STATUS_NO_MEMORY;
                return FALSE;
            }
            hal->ini_conv_words = words;
        }
    }
    hal->rf_detach = rf_detach;
    hal->rf_band_write = rf_band_write;
    hal->rf_set_channel = rf_set_channel;
    hal->rf_write_regs = rf_write_regs;
    hal->rf_chan_power = rf_chan_power;
    hal->rf_ant_write = rf_ant_write;
    return TRUE;
}

// ---- Channel mode and delta slope ------------------------------------------------------------------------
void wh_set_channel_mode(wyn_hal *hal, const wyn_hal_channel *chan, ULONG mac2040)
{
    // From version 192 on bit 11 is carried over; the rest of the register is rebuilt from the
    // channel flags. HT40PLUS wins if both 40 MHz flags are set.
    ULONG v = hal->mac_version >= 192 ? wh_reg_read(hal, 0x9804) & (1u << 11) : 0;
    if (chan->flags & HT40) {
        v |= (chan->flags & WH_CHAN_HT40PLUS) ? 0x3d4 : 0x3c4;
        if (hal->ext_spacing)
            v |= 0x20;
    } else {
        v |= 0x3c0;
    }
    wh_reg_write(hal, 0x9804, v);
    wh_set_11n_mac2040(hal, mac2040);
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x0064, 0x190000);
    wh_reg_write(hal, 0x006c, 0xf0000);
    wh_batch_end(hal);
}

namespace {
// n is the highest set bit, and adding half of the last kept bit rounds to nearest. 695572, the
// value for 2412 at full clock, has n = 19: the mantissa is (695572 + 16) >> 5 = 21737 and the
// exponent 22 - 19 = 3.
void split_coef(ULONG coef, ULONG *mantissa, ULONG *exponent)
{
    LONG n = 0;
    for (LONG b = 31; b >= 1; b--)
        if (coef & (1u << b)) {
            n = b;
            break;
        }
    // The coefficient of any channel frequency has n well above 15.
    if (n < 15)
        n = 15;
    *mantissa = (coef + (1u << (n - 15))) >> (n - 14);
    *exponent = static_cast<ULONG>(22 - n);
}
} // namespace

void wh_set_delta_slope(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG f = wh_get_chan_centers(hal, chan).synth;
    if (f == 0)
        return;
    ULONG clock = 0x64000000;
    if (chan->flags & WH_CHAN_HALF)
        clock >>= 1;
    else if (chan->flags & WH_CHAN_QUARTER)
        clock >>= 2;
    ULONG coef = clock / f, man, exp;
    split_coef(coef, &man, &exp);
    wh_reg_rmw(hal, 0x9814, 0xfffe0000u | (0xfu << 13), ((man & 0x7fff) << 17) | ((exp & 0xf) << 13));
    // The second register takes nine tenths of the same coefficient: 695572 becomes 626014, split
    // into 19563 and 3.
    split_coef(static_cast<ULONG>(ULONGLONG(coef) * 9 / 10), &man, &exp);
    wh_reg_rmw(hal, 0x99d0, (0x7fffu << 4) | 0xf, ((man & 0x7fff) << 4) | (exp & 0xf));
}

// ---- Spur mitigation ----------------------------------------------------------------------------------
namespace {

// offset is the spur's distance from the centre in hundredths of a subcarrier. A subcarrier is
// 0.3125 MHz, so 1 MHz is 320, and both callers scale their bin to that.
void write_masks(wyn_hal *hal, LONG offset)
{
    // The windows cover subcarriers -60 to -1 and 1 to 60, 30 bits each. A bit is set when its
    // subcarrier is less than one spacing from the spur: offset 320 marks 3 and 4, so the third
    // word is 0xc.
    static const LONG start[4] = {-6000, -3000, 100, 3100};
    static const ULONG regs[4][2] = {{0x9980, 0x9998}, {0x9984, 0x999c}, {0xa3b0, 0x99d4}, {0xa3b4, 0x99d8}};
    for (int w = 0; w < 4; w++) {
        ULONG word = 0;
        for (LONG k = 0; k < 30; k++) {
            LONG c = start[w] + 100 * k;
            if (offset - 100 < c && c < offset + 100)
                word |= 1u << k;
        }
        wh_reg_write(hal, regs[w][0], word);
        wh_reg_write(hal, regs[w][1], word);
    }
    ULONG P[62] = {}, M[62] = {};
    for (LONG c = 6100; c >= -6100; c -= 100) {
        if (!(offset - 120 < c && c < offset + 120))
            continue;
        // For offset 320, subcarrier 3 is 20 away and gets 1, while 4 is 80 away and gets 0.
        // Negative subcarriers are kept in M by magnitude.
        ULONG v = std::labs(c - offset) < 75 ? 1 : 0;
        if (c >= 0)
            P[c / 100] = v;
        else
            M[-c / 100] = v;
    }
    auto pack = [](const ULONG *vals, int n, int top) {
        ULONG w = 0;
        for (int i = 0; i < n; i++)
            w |= (vals[i] & 3) << (top - 2 * i);
        return w;
    };
    ULONG seq[16];
    for (int i = 0; i < 16; i++)
        seq[i] = M[46 + i];
    ULONG w9900 = pack(seq, 16, 30);
    for (int i = 0; i < 7; i++)
        seq[i] = M[31 + i];
    ULONG w9904 = pack(seq, 7, 28) | (M[48] << 14);
    for (int i = 0; i < 7; i++)
        seq[i] = M[39 + i];
    w9904 |= pack(seq, 7, 12);
    static const int m9908[16] = {16, 16, 18, 18, 20, 20, 22, 22, 24, 24, 25, 26, 27, 28, 29, 30};
    for (int i = 0; i < 16; i++)
        seq[i] = M[m9908[i]];
    ULONG w9908 = pack(seq, 16, 30);
    for (int i = 0; i < 16; i++)
        seq[i] = M[i];
    ULONG w990c = pack(seq, 16, 30);
    // Packs P from hi down to lo, at most the 16 values s can hold. P[3] is entry 12 of pdown(15,
    // 1, 28) and so lands at bit 4.
    auto pdown = [&](int hi, int lo, int top) {
        ULONG s[16];
        int n = 0;
        for (int k = hi; k >= lo; k--)
            s[n++] = P[k];
        return pack(s, n, top);
    };
    const ULONG vit[8][3] = {
        {0x9900, 0xa3a0, w9900},           {0x9904, 0xa3a4, w9904},
        {0x9908, 0xa3a8, w9908},           {0x990c, 0xa3ac, w990c},
        {0x9988, 0xa3b8, pdown(15, 1, 28)}, {0x998c, 0xa3bc, pdown(30, 16, 28)},
        {0x9990, 0xa3c0, pdown(45, 31, 28)}, {0x9994, 0xa3c4, pdown(61, 46, 30)},
    };
    for (const auto &v : vit) {
        wh_reg_write(hal, v[0], v[2]);
        wh_reg_write(hal, v[1], v[2]);
    }
}

USHORT spur_at(wyn_hal *hal, ULONG i, ULONG band)
{
    return hal->wh_get_spur_chan ? hal->wh_get_spur_chan(hal, i, band) : 0x8000;
}

} // namespace

void wh_spur_mitigate(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG band = is_2g(chan) ? 1 : 0;
    bool ht40 = (chan->flags & HT40) != 0;
    if (hal->mac_version < 128) {
        LONG bin = 0;
        bool found = false;
        // Entries are absolute here, in tenths of a MHz, and the first within 9.4 MHz wins: 24200
        // on 2412 gives bin 80. The marker 0x8000 ends the list.
        for (ULONG i = 0; i < 5 && !found; i++) {
            USHORT v = spur_at(hal, i, band);
            if (v == 0x8000)
                break;
            bin = LONG(v) - 10 * LONG(chan->freq);
            found = bin >= -94 && bin <= 94;
        }
        if (!found)
            return;
        ULONG r9920 = wh_reg_read(hal, 0x9920);
        wh_reg_write(hal, 0x9920, r9920 | 0xf0000000u);
        wh_reg_write(hal, 0x994c, 0x3ffff28);
        // Bin 80 gives dphase 419430 and, at 2.4 GHz, step 372. The masks keep a negative bin in
        // two's complement form.
        ULONG dphase = static_cast<ULONG>(bin * 0x80000 / 100) & 0xfffff;
        ULONG step = static_cast<ULONG>(bin * 2048 / (band ? 440 : 400)) & 0x3ff;
        wh_reg_write(hal, 0x99a0, (step << 20) | 0x40000000 | dphase);
        write_masks(hal, bin * 32);
        return;
    }
    LONG centre = wh_get_chan_centers(hal, chan).synth;
    LONG window = ht40 ? 18 : 9;
    LONG bin = 0;
    bool found = false;
    for (ULONG i = 0; i < 5 && !found; i++) {
        USHORT v = spur_at(hal, i, band);
        if (v == 0x8000)
            break;
        // On these parts an entry counts tenths of a MHz above 2300 or 4900, and bin is in whole
        // MHz: 1200 with centre 2412 gives 2420 - 2412 = 8.
        bin = LONG(v / 10) + (band ? 2300 : 4900) - centre;
        found = bin >= -window && bin <= window;
    }
    // Done ahead of the test, so that channels without a spur get the bit cleared too.
    wh_reg_rmw(hal, 0xa22c, 1u << 6, 0);
    if (!found)
        return;
    ULONG r9920 = wh_reg_read(hal, 0x9920);
    ULONG sub = 0;
    LONG off = bin;
    // step is measured from the middle of the 20 MHz half that holds the spur: bin 8 gives off -2
    // with sub 0, bin -8 gives off 2 with sub 1. dphase stays relative to the 40 MHz centre.
    if (ht40) {
        if (bin < 0) {
            sub = 1;
            off = bin + 10;
        } else {
            off = bin - 10;
        }
    }
    ULONG dphase = static_cast<ULONG>(bin * (ht40 ? 0x40000 : 0x80000) / 10) & 0xfffff;
    ULONG step = static_cast<ULONG>(off * 2048 / (band ? 44 : 40)) & 0x3ff;
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x9920, r9920 | 0xf0000000u);
    wh_reg_write(hal, 0x994c, 0x3ffff28);
    wh_reg_write(hal, 0x99a0, ((step << 20) & 0x3ff00000u) | 0x40000000 | dphase);
    wh_reg_write(hal, 0x99c0, sub << 28);
    write_masks(hal, bin * 320);
    wh_batch_end(hal);
}

// ---- Spur lists -------------------------------------------------------------------------------------------
int wh_set_spur_info(wyn_hal *hal, ULONG mode, ULONG count, const USHORT *values)
{
    hal->spur_mode = mode;
    if (mode != 1)
        return 0;
    for (auto &e : hal->cfg.spur_table)
        e[0] = e[1] = 0x8000;
    ULONG n2 = 0, n5 = 0;
    for (ULONG i = 0; values && i < count; i++) {
        // The range picks the band column; values outside both ranges, and a sixth value for one
        // band, are dropped. A null list leaves the table holding nothing but the 0x8000 markers
        // set above.
        USHORT v = values[i];
        if (v >= 20001 && v <= 29998 && n2 < 5)
            hal->cfg.spur_table[n2++][1] = v;
        else if (v >= 50001 && v <= 59998 && n5 < 5)
            hal->cfg.spur_table[n5++][0] = v;
    }
    return 0;
}

int wh_get_spur_info(wyn_hal *hal, ULONG *mode, ULONG count, USHORT *values)
{
    // The list holds at most ten values; nothing is written past the
    // caller's count.
    for (ULONG i = 0; values && i < count; i++)
        values[i] = 0;
    if (mode)
        *mode = hal->spur_mode;
    ULONG n = 0;
    for (ULONG i = 0; i < 5 && values; i++) {
        // Each slot yields its 5 GHz value first, so the bands come back interleaved: a table set
        // from 24200, 57600, 24640 reads as 57600, 24200, 24640.
        for (ULONG band : {0u, 1u}) {
            USHORT v = hal->cfg.spur_table[i][band];
            if (v == 0x8000)
                continue;
            if (n < count)
                values[n] = v;
            n++;
        }
    }
    return 0;
}

int wh_rf_chan_power_cb(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count)
{
    return hal->rf_chan_power ? hal->rf_chan_power(hal, entries, count) : 0;
}
