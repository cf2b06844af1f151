// The legacy family's RF register banks: each bank's words for the
// channel's mode, patched with the per-channel and per-board fields, and
// written word by word to the radio's serial registers.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"

namespace {

bool is_5ghz(ULONG f) { return (f & WH_CHAN_5GHZ) != 0; }
bool is_ofdm(ULONG f) { return (f & WH_CHAN_OFDM) != 0; }
bool is_11b(ULONG f) { return wh_tessel_chan_mode(f) == WH_TESSEL_MODE_11B; }

// Mode index of the EEPROM's per-mode values: 0 11a, 1 11b, 2 11g.
ULONG ee_mode(ULONG modes_ix) { return modes_ix <= 2 ? 0 : modes_ix == 3 ? 1 : 2; }

// The 11a output-stage and driver-stage biases by frequency.
void bias_5ghz(const wyn_eeprom_tessel &ee, ULONG f, ULONG *ob, ULONG *db)
{
    // Stays -1 for 4000 MHz and below, which yields zero biases instead of an EEPROM entry. Each
    // bound belongs to the upper range: 5259 uses entry 0 and 5260 entry 1.
    int i = -1;
    if (f > 4000 && f < 5260)
        i = 0;
    else if (f >= 5260 && f < 5500)
        i = 1;
    else if (f >= 5500 && f < 5725)
        i = 2;
    else if (f >= 5725)
        i = 3;
    *ob = i < 0 ? 0 : ee.ob_a[i];
    *db = i < 0 ? 0 : ee.db_a[i];
}

// The 2 GHz biases: 11b for an 11b channel, 11g for 11g and 2 GHz turbo.
void bias_2ghz(const wyn_eeprom_tessel &ee, ULONG flags, ULONG *ob, ULONG *db)
{
    const bool b = is_11b(flags);
    *ob = b ? ee.ob_b : ee.ob_g;
    *db = b ? ee.db_b : ee.db_g;
}

// Pairs each patched word with the register of the table row at the same index, so words and rows
// must keep the same order. One writer serves a whole wh_rf_set_rf_regs call, and its count runs
// on across the banks.
struct bank_writer {
    wyn_hal *hal;
    ULONG count = 0;
    void rows(const ULONG *words, const wh_tessel_ini_row6 *rows, ULONG n)
    {
        for (ULONG i = 0; i < n; i++)
            wh_tessel_ini_write(hal, rows[i].reg, words[i], &count);
    }
};

// Copies a bank's value column into words.
void load(ULONG *words, const wh_tessel_ini_row6 *rows, ULONG n, ULONG modes_ix)
{
    // modes_ix counts from 1. supported() has to pass first, or 0 would index outside the row.
    for (ULONG i = 0; i < n; i++)
        words[i] = rows[i].val[modes_ix - 1];
}

// Decides which mode columns a back end may use, before any table is indexed. Back ends 1 and 5
// take only columns 3 to 5, which is why they can use the 2 GHz biases without testing the band.
// Back end 2 has no column 5.
bool supported(ULONG backend, ULONG modes_ix)
{
    switch (backend) {
    case 1:
    case 5:
        return modes_ix >= 3 && modes_ix <= 5;
    case 2:
        return modes_ix >= 1 && modes_ix <= 4;
    case 3:
    case 4:
        return modes_ix >= 1 && modes_ix <= 5;
    default:
        return false;
    }
}

} // namespace

// Builds every bank from its table column, patches in the board and channel fields, then writes
// the words out. Each FALSE return comes before the first register write. gains is read only for
// back end 3, so the other back ends ignore it.
BOOLEAN wh_rf_set_rf_regs(wyn_hal *hal, const wyn_hal_channel *chan, ULONG modes_ix, const USHORT gains[2])
{
    wh_tessel_priv *t = wh_tessel(hal);
    wh_tessel_rf &rf = t->rf;
    const ULONG be = rf.backend;
    if (!chan || !supported(be, modes_ix))
        return FALSE;
    const wh_tessel_rf_tables &tb = wh_tessel_rf_tables_of[be];
    const wyn_eeprom_tessel &ee = t->ee;
    const ULONG flags = chan->flags, f = chan->freq;
    const ULONG m = ee_mode(modes_ix);
    const bool half = (flags & WH_CHAN_HALF) != 0, quarter = (flags & WH_CHAN_QUARTER) != 0;
    ULONG w0 = 0, w6 = 0, w7 = 0;
    ULONG *b0 = rf.get_bank(hal, 0, &w0);
    ULONG *b6 = rf.get_bank(hal, 6, &w6);
    ULONG *b7 = rf.get_bank(hal, 7, &w7);
    // These three are used without a null check. The layout gives back ends 1 to 5 one word for
    // each of them, and the check on banks 6 and 7 below proves that the shared buffer exists.
    ULONG *b1 = rf.get_bank(hal, 1, nullptr);
    ULONG *b2 = rf.get_bank(hal, 2, nullptr);
    ULONG *b3 = rf.get_bank(hal, 3, nullptr);
    // The tables decide how many words are loaded and the layout how many fit, so a table longer
    // than its bank is refused before it can overrun the buffer.
    if (!b6 || !b7 || w6 < tb.nbank6 || w7 < tb.nbank7)
        return FALSE;
    bank_writer out{hal};
    ULONG ob, db;

    if (be == 2) {
        // Banks 0, 6 and 7 go through one scratch array in turn; each ends in
        // the bank buffer too, where the gain check reads bank 7.
        ULONG scratch[17];
        // With the check above, this limits the tables to 17, 17 and 8 words, so the 17-word
        // scratch array holds each of them.
        if (!b0 || w0 < tb.nbank0)
            return FALSE;
        load(scratch, tb.bank0, tb.nbank0, modes_ix);
        // Only 2 GHz channels patch bank 0, with entry 0 for 11b and entry 1 for the rest. At 5
        // GHz the table's values go out unchanged.
        if (!is_5ghz(flags)) {
            const ULONG k = is_11b(flags) ? 0 : 1;
            wh_rf_bank_set_field(scratch, tb.nbank0, ee.ob_2g[k], 3, 119, 0);
            wh_rf_bank_set_field(scratch, tb.nbank0, ee.db_2g[k], 3, 122, 0);
        }
        std::memcpy(b0, scratch, tb.nbank0 * 4);
        out.rows(scratch, tb.bank0, tb.nbank0);
        *b1 = tb.bank1.val;
        *b2 = tb.bank2.val[modes_ix - 1];
        *b3 = tb.bank3.val[modes_ix - 1];
        wh_tessel_ini_write(hal, tb.bank1.reg, *b1, &out.count);
        wh_tessel_ini_write(hal, tb.bank2.reg, *b2, &out.count);
        wh_tessel_ini_write(hal, tb.bank3.reg, *b3, &out.count);

        load(scratch, tb.bank6, tb.nbank6, modes_ix);
        // The first test needs both bits of 0x140, so a plain nonzero test would accept too much.
        // The second accepts a 5 GHz channel with any bit of 0x70000.
        const bool ofdm5 = (flags & 0x140) == 0x140 || ((flags & WH_CHAN_5GHZ) && (flags & 0x70000));
        if (ofdm5) {
            wh_rf_bank_set_field(scratch, tb.nbank6, ee.corner_cal[1], 1, 51, 3);
            wh_rf_bank_set_field(scratch, tb.nbank6, ee.corner_cal[2], 1, 45, 3);
        }
        // Bank 6 takes the inverse of xpd, 1 when the EEPROM holds 0, while bank 7 below takes the
        // value itself.
        wh_rf_bank_set_field(scratch, tb.nbank6, ee.xpd[m] == 0 ? 1 : 0, 1, 95, 0);
        wh_rf_bank_set_field(scratch, tb.nbank6, ee.gain_mask[m], 4, 96, 0);
        if (is_5ghz(flags))
            bias_5ghz(ee, f, &ob, &db);
        else
            bias_2ghz(ee, flags, &ob, &db);
        wh_rf_bank_set_field(scratch, tb.nbank6, ob, 3, 104, 0);
        wh_rf_bank_set_field(scratch, tb.nbank6, db, 3, 107, 0);
        std::memcpy(b6, scratch, tb.nbank6 * 4);
        out.rows(scratch, tb.bank6, tb.nbank6);

        load(scratch, tb.bank7, tb.nbank7, modes_ix);
        wh_rf_bank_set_field(scratch, tb.nbank7, ee.gain_i[m], 6, 29, 0);
        wh_rf_bank_set_field(scratch, tb.nbank7, ee.xpd[m], 1, 4, 0);
        // Half and quarter rate share the fields at 19 and 49 and differ only at 24, with 16 for
        // half and 31 for quarter. If both flags are set, half wins.
        if (half || quarter) {
            wh_rf_bank_set_field(scratch, tb.nbank7, 31, 5, 19, 0);
            wh_rf_bank_set_field(scratch, tb.nbank7, half ? 16 : 31, 5, 24, 0);
            wh_rf_bank_set_field(scratch, tb.nbank7, 3, 2, 49, 0);
        }
        std::memcpy(b7, scratch, tb.nbank7 * 4);
        out.rows(scratch, tb.bank7, tb.nbank7);
        // Reset on every successful call, here and at the end of the other path; a refused call
        // leaves the state as it was.
        t->rfgain_state = 0;
        return TRUE;
    }

    *b1 = tb.bank1.val;
    *b2 = tb.bank2.val[modes_ix - 1];
    *b3 = tb.bank3.val[modes_ix - 1];
    // The remaining back ends patch their bank buffers in place. Reloading from the table each
    // time matters, because several fields are set only under a condition and would otherwise
    // carry over from the previous channel.
    load(b6, tb.bank6, tb.nbank6, modes_ix);
    load(b7, tb.bank7, tb.nbank7, modes_ix);
    const ULONG n6 = tb.nbank6, n7 = tb.nbank7;
    switch (be) {
    case 1:
    case 5:
        bias_2ghz(ee, flags, &ob, &db);
        // Both back ends get the same two 3-bit fields, only 25 positions apart: 168 and 165 for
        // back end 1, 193 and 190 for back end 5.
        wh_rf_bank_set_field(b6, n6, ob, 3, be == 1 ? 168 : 193, 0);
        wh_rf_bank_set_field(b6, n6, db, 3, be == 1 ? 165 : 190, 0);
        break;
    case 3: {
        // The current step of the gain ladder, or null when there is none, in which case the
        // table's values stay. Parameter 0 goes into bank 7 and parameters 1 to 6 into bank 6, for
        // OFDM channels only.
        const SHORT *step = t->ladder ? t->ladder->steps[t->gain_step].params : nullptr;
        wh_rf_bank_set_field(b6, n6, ee.xpd[m], 1, 302, 0);
        wh_rf_bank_set_field(b6, n6, gains[0], 2, 270, 0);
        wh_rf_bank_set_field(b6, n6, gains[1], 2, 257, 0);
        if (is_ofdm(flags) && step) {
            static const ULONG at[6] = {168, 169, 170, 174, 175, 176};
            // k 0 puts parameter 1 at position 168 and k 5 puts parameter 6 at 176. The positions
            // are listed because they skip 171 to 173.
            for (int k = 0; k < 6; k++)
                wh_rf_bank_set_field(b6, n6, static_cast<ULONG>(step[k + 1]), 1, at[k], 3);
        }
        // The two bands use separate bias fields, 287 and 290 for 2 GHz, 279 and 282 for 5 GHz.
        // The pair for the other band keeps its table values.
        if (!is_5ghz(flags)) {
            const ULONG k = is_11b(flags) ? 0 : 1;
            wh_rf_bank_set_field(b6, n6, ee.ob_2g[k], 3, 287, 0);
            wh_rf_bank_set_field(b6, n6, ee.db_2g[k], 3, 290, 0);
        } else {
            bias_5ghz(ee, f, &ob, &db);
            wh_rf_bank_set_field(b6, n6, ob, 3, 279, 0);
            wh_rf_bank_set_field(b6, n6, db, 3, 282, 0);
        }
        const USHORT r = hal->analog5_rev;
        // Applies to exactly these four revisions, not to a range.
        if (r == 0x35 || r == 0x36 || r == 0x45 || r == 0x46) {
            wh_rf_bank_set_field(b6, n6, 2, 2, 90, 2);
            wh_rf_bank_set_field(b6, n6, 2, 2, 92, 2);
            wh_rf_bank_set_field(b6, n6, 2, 2, 94, 2);
            wh_rf_bank_set_field(b6, n6, 0, 1, 254, 2);
        }
        if (hal->phy_rev >= 66) {
            wh_rf_bank_set_field(b6, n6, 1, 1, 281, 1);
            wh_rf_bank_set_field(b6, n6, 1, 2, 1, 3);
            wh_rf_bank_set_field(b6, n6, 1, 2, 3, 3);
            wh_rf_bank_set_field(b6, n6, 1, 1, 139, 3);
            wh_rf_bank_set_field(b6, n6, 1, 1, 140, 3);
        }
        if (is_ofdm(flags) && step)
            wh_rf_bank_set_field(b7, n7, static_cast<ULONG>(step[0]), 2, 37, 0);
        wh_rf_bank_set_field(b7, n7, ee.gain_i[m], 6, 14, 0);
        // As for back end 2, half rate wins if both flags are set: position 58 gets 15 either way,
        // and position 70 gets 8 for half or 15 for quarter.
        if (half || quarter) {
            wh_rf_bank_set_field(b7, n7, 15, 4, 58, 0);
            wh_rf_bank_set_field(b7, n7, half ? 8 : 15, 4, 70, 0);
        }
        break;
    }
    case 4:
        if (!is_5ghz(flags)) {
            bias_2ghz(ee, flags, &ob, &db);
            wh_rf_bank_set_field(b6, n6, ob, 3, 241, 0);
            wh_rf_bank_set_field(b6, n6, db, 3, 238, 0);
            // Set at 2 GHz only; a 5 GHz channel keeps the table's bit because the bank was
            // reloaded above.
            wh_rf_bank_set_field(b6, n6, 1, 1, 291, 2);
            if (wh_tessel_group_9_14(hal))
                wh_rf_bank_set_field(b6, n6, 3, 3, 131, 3);
        } else {
            bias_5ghz(ee, f, &ob, &db);
            wh_rf_bank_set_field(b6, n6, ob, 3, 247, 0);
            wh_rf_bank_set_field(b6, n6, db, 3, 244, 0);
        }
        break;
    default:
        return FALSE;
    }
    // Output starts only after all patching is done, since a word sent earlier would lack its
    // later fields. Bank 0 is absent because only back end 2 has it.
    wh_tessel_ini_write(hal, tb.bank1.reg, *b1, &out.count);
    wh_tessel_ini_write(hal, tb.bank2.reg, *b2, &out.count);
    wh_tessel_ini_write(hal, tb.bank3.reg, *b3, &out.count);
    out.rows(b6, tb.bank6, n6);
    out.rows(b7, tb.bank7, n7);
    t->rfgain_state = 0;
    return TRUE;
}
