// The legacy family's RF back ends: the choice of radio, the record of
// routines and the buffers each back end owns, the bank field access, the
// initialisation rows, the synthesizer of each radio and the noise-floor
// adjustment by frequency.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

namespace {

// Sizes of what one back end owns, indexed by back-end number. power_bytes is what is allocated
// and power_size what is stored as power_table_size; they differ for back end 3, which allocates
// 128 bytes and records 64. A zero in words means the back end lacks that bank, and get_bank then
// returns null. A zero work_bytes means no work buffer is allocated.
struct backend_layout {
    ULONG power_bytes, power_size, work_bytes;
    // Banks in buffer order with their words: 0, 1, 2, 3, 6, 7.
    ULONG words[6];
};
// Back end 2 alone has bank 0.
const backend_layout LAYOUT[6] = {{0, 0, 0, {0, 0, 0, 0, 0, 0}},
                                  {256, 256, 1536, {0, 1, 1, 1, 27, 3}},
                                  {128, 128, 0, {17, 1, 1, 1, 17, 8}},
                                  {128, 64, 896, {0, 1, 1, 1, 40, 13}},
                                  {256, 256, 1536, {0, 1, 1, 1, 37, 3}},
                                  {256, 256, 1536, {0, 1, 1, 1, 30, 3}}};

// Maps a bank number to its index in backend_layout::words. Banks 4 and 5 have no slot, so they
// give -1 like any other unlisted number.
int bank_slot(ULONG bank)
{
    switch (bank) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 6: return 4;
    case 7: return 5;
    default: return -1;
    }
}

// Finds a bank inside the single buffer rf.bank by adding up the sizes of the banks before it. For
// back end 2, bank 7 starts at 17 + 1 + 1 + 1 + 17 = word 37 and has 8 words. The pointer belongs
// to rf.bank and must not be freed or kept past detach.
ULONG *get_bank(wyn_hal *hal, ULONG bank, ULONG *words)
{
    const wh_tessel_rf &rf = wh_tessel(hal)->rf;
    const int slot = bank_slot(bank);
    // The count is cleared before the checks, so a caller that gets null also sees zero words.
    if (words)
        *words = 0;
    if (slot < 0 || !rf.bank || rf.backend == 0 || rf.backend > 5)
        return nullptr;
    const backend_layout &l = LAYOUT[rf.backend];
    if (l.words[slot] == 0)
        return nullptr;
    ULONG at = 0;
    for (int i = 0; i < slot; i++)
        at += l.words[i];
    if (words)
        *words = l.words[slot];
    return rf.bank + at;
}

// Clears the owner's pointer before freeing, so a second detach finds null and does nothing, and
// get_bank returns null once the bank buffer is gone.
void free_buf(wyn_hal *hal, ULONG *&p)
{
    ULONG *b = p;
    p = nullptr;
    if (b)
        wyn_hal_free(hal->memhandle, b);
}

// Returns the value for the first threshold strictly below freq, so the thresholds must stay in
// descending order and line up with the eleven values. The bounds are exclusive: 5790 itself fails
// the first test and takes entry 1 through 5730. The closing 0 catches every other nonzero
// frequency up to 3000, so the final return is reached only for freq 0.
SHORT nf_lookup(const SHORT *values, ULONG freq)
{
    static const USHORT freqs[11] = {5790, 5730, 5690, 5660, 5610, 5530, 5450, 5379, 5209, 3000, 0};
    for (int i = 0; i < 11; i++)
        if (freqs[i] < freq)
            return values[i];
    return 0;
}

// Writes the mode rows, then the common rows, then the 64 band rows. Both indexes count from 1 and
// become zero-based columns here, which is why 0 must be refused: the unsigned subtraction would
// wrap. Arguments out of range write nothing and leave count alone, and the caller is not told.
// One count runs through all three groups.
void init_rows(wyn_hal *hal, ULONG modes_ix, ULONG freq_ix, ULONG *count)
{
    const ULONG be = wh_tessel(hal)->rf.backend;
    if (be == 0 || be > 5 || modes_ix < 1 || modes_ix > 5 || freq_ix < 1 || freq_ix > 2)
        return;
    const wh_tessel_rf_tables &t = wh_tessel_rf_tables_of[be];
    for (ULONG i = 0; i < t.nmodes; i++)
        wh_tessel_ini_write(hal, t.modes[i].reg, t.modes[i].val[modes_ix - 1], count);
    for (ULONG i = 0; i < t.ncommon; i++)
        wh_tessel_ini_write(hal, t.common[i].reg, t.common[i].val, count);
    for (ULONG i = 0; i < 64; i++)
        wh_tessel_ini_write(hal, t.band[i].reg, t.band[i].val[freq_ix - 1], count);
}

// The 2 GHz bit of 0xa204: set for 2484 MHz only.
void set_2484_bit(wyn_hal *hal, ULONG f) { wh_reg_rmw(hal, 0xa204, 0x10, f == 2484 ? 0x10 : 0); }

// Synthesizer of back ends 1, 3, 4 (ref_code_1: the 20, 10 and 5 MHz rules
// take reference code 1) and 5 (f5_2g: any whole MHz below 4800).
BOOLEAN synth(wyn_hal *hal, wyn_hal_reg_channel *rc, bool ref_code_1, bool be5_2g)
{
    // The frequency picks a select value, a reference code and one extra bit, which are packed
    // into a word and split over two registers. Each refusal comes before the first register
    // write, so a FALSE return leaves the registers and curchan as they were.
    const ULONG f = rc->chan.freq;
    ULONG sel, refsel = 0, b = 0;
    if (f < 4800) {
        if (be5_2g) {
            // The offset from 2272 has to fit eight bits, so 2272 to 2527 MHz is accepted. For
            // 2412 the value is 140 before the reversal.
            if (f < 2272 || f - 2272 > 0xff)
                return FALSE;
            sel = wh_reverse_bits(f - 2272, 8);
        } else {
            ULONG n;
            // Two 5 MHz grids are tried. 2412 lies on the first: 220 / 5 = 44. 2484 misses it,
            // since 292 is not a multiple of 5, but lies on the second: 260 / 5 = 52, with b set
            // to tell the grids apart. A frequency on neither grid is refused.
            if (f >= 2192 && (f - 2192) % 5 == 0) {
                n = (f - 2192) / 5;
            } else if (f >= 2224 && (f - 2224) % 5 == 0) {
                n = (f - 2224) / 5;
                b = 1;
            } else {
                return FALSE;
            }
            sel = wh_reverse_bits((n << 2) & 0xff, 8);
        }
        set_2484_bit(hal, f);
    } else {
        ULONG code;
        // Frequencies 2 MHz above a multiple of 5 are counted in 2.5 MHz steps, plus one: 5212
        // gives 4100 / 25 + 1 = 165. The limit keeps the result within eight bits; the highest
        // frequency accepted, 5432, gives 253.
        if (f % 5 == 2 && f <= 5435) {
            sel = wh_reverse_bits((((f - 2 - 4800) * 10) / 25 + 1) & 0xff, 8);
            // The coarsest grid must be tested first, because a multiple of 20 also passes the
            // tests for 10 and 5. The shifts bring all three rules to the same scale, (f - 4800) /
            // 5, so only the reference code differs: 5180 gives 19 << 2 = 76, which is also 380 /
            // 5. Below 5120 a multiple of 20 falls to the 10 MHz rule.
            code = 0;
        } else if (f % 20 == 0 && f >= 5120) {
            sel = wh_reverse_bits((((f - 4800) / 20) << 2) & 0xff, 8);
            code = ref_code_1 ? 1 : 3;
        } else if (f % 10 == 0) {
            sel = wh_reverse_bits((((f - 4800) / 10) << 1) & 0xff, 8);
            code = ref_code_1 ? 1 : 2;
        } else if (f % 5 == 0) {
            sel = wh_reverse_bits(((f - 4800) / 5) & 0xff, 8);
            code = 1;
        } else {
            return FALSE;
        }
        refsel = wh_reverse_bits(code, 2);
    }
    // Select fills bits 4 to 11, the reference code bits 2 and 3, and b bit 1; bits 0 and 12 are
    // always set. The low byte goes to the first register and bits 8 to 14 to the second.
    const ULONG w = (sel << 4) | (refsel << 2) | (b << 1) | 0x1000 | 1;
    wh_reg_write(hal, 0x989c, w & 0xff);
    wh_reg_write(hal, 0x98d8, (w >> 8) & 0x7f);
    // Set only after both writes. The pointer is kept, not a copy, so rc must outlive its time as
    // current channel.
    hal->curchan = rc;
    return TRUE;
}

// The 2 GHz synthesizer table of back end 2, channels -19 to 26.
struct rf2_row {
    ULONG ref, bsel;
    USHORT equiv;
};
// Works out the 5 GHz-style channel number that stands in for a 2 GHz channel: 6 gives 121, all of
// -6 to 1 give 116, 14 gives 124, and 15 to 26 climb by four from 136 to 180. The function has no
// range check of its own; wh_rf2_set_channel refuses channels outside -19 to 26 first.
rf2_row rf2_row_of(LONG ch)
{
    rf2_row r{1, ch == 14 ? 0x44u : 0x46u, 0};
    if ((ch >= -19 && ch <= -7) || (ch >= 2 && ch <= 13))
        r.equiv = static_cast<USHORT>(ch + 115);
    else if (ch >= -6 && ch <= 1)
        r.equiv = 116;
    else if (ch == 14)
        r.equiv = 124;
    else
        r.equiv = static_cast<USHORT>(136 + 4 * (ch - 15));
    return r;
}

// Allocates the buffers and fills the routine record for one back end. Returns 1 on success and
// leaves status alone; returns 0 with status set when memory runs out. backend indexes LAYOUT
// unchecked, so it must be 1 to 5.
int rf_common_attach(wyn_hal *hal, ULONG backend, ULONG *status, void (*detach)(wyn_hal *),
                     BOOLEAN (*set_channel)(wyn_hal *, wyn_hal_reg_channel *),
                     BOOLEAN (*power_table)(wyn_hal *, SHORT *, SHORT *, const wyn_hal_channel *, USHORT *),
                     int (*chan_power)(wyn_hal *, wyn_hal_chan_entry *, ULONG),
                     SHORT (*nf_adjust)(wyn_hal *, const wyn_hal_reg_channel *))
{
    const backend_layout &l = LAYOUT[backend];
    ULONG bank_words = 0;
    for (ULONG w : l.words)
        bank_words += w;
    wh_tessel_rf &rf = wh_tessel(hal)->rf;
    auto alloc = [&](ULONG bytes) {
        return static_cast<ULONG *>(wyn_hal_malloc(hal->memhandle, bytes, qfw_os_mem_zero));
    };
    // Each allocation is tried only if the one before it succeeded. On failure work is therefore
    // null and only bank and power may need freeing, and nothing has yet been stored in rf.
    ULONG *bank = alloc(bank_words * 4);
    ULONG *power = bank ? alloc(l.power_bytes) : nullptr;
    ULONG *work = (power && l.work_bytes) ? alloc(l.work_bytes) : nullptr;
    if (!bank || !power || (l.work_bytes && !work)) {
        if (bank)
            wyn_hal_free(hal->memhandle, bank);
        if (power)
            wyn_hal_free(hal->memhandle, power);
        *status = WH_STATUS_NO_MEMORY;
        return 0;
    }
    rf.backend = backend;
    rf.bank = bank;
    rf.bank_words = bank_words;
    rf.power_table = power;
    rf.power_table_size = l.power_size;
    rf.work = work;
    rf.work_bytes = l.work_bytes;
    rf.detach = detach;
    rf.init_rows = init_rows;
    rf.get_bank = get_bank;
    rf.set_channel = set_channel;
    // All back ends share this routine; it branches on rf.backend, which is why that field is
    // stored with the pointers.
    rf.set_rf_regs = wh_rf_set_rf_regs;
    rf.power_table_fn = power_table;
    rf.chan_power = chan_power;
    rf.fills_chan_power = backend != 2;
    rf.nf_adjust = nf_adjust;
    return 1;
}

} // namespace

// ---- Bank fields (the setter is shared with the 802.11n family) -------------------------------------
ULONG wh_rf_bank_get_field(const ULONG *bank, ULONG words, ULONG n, ULONG p, ULONG column)
{
    // Positions count from 1, so p of 0 is refused. The limit of 32 keeps the shift of 1u defined,
    // and column picks one of the four bytes in a word.
    if (!bank || p == 0 || n == 0 || n > 32 || column > 3)
        return 0;
    ULONG v = 0;
    for (ULONG i = 0; i < n; i++) {
        // Each word carries eight bits of a column, so a field may cross words. With n 3 and p
        // 104, bits 103 to 105 are bit 7 of word 12 and bits 0 and 1 of word 13. Bits past the end
        // of the bank count as zero.
        const ULONG bit = p - 1 + i;
        const ULONG word = bit / 8;
        if (word >= words)
            break;
        if ((bank[word] >> ((bit % 8) + 8 * column)) & 1)
            v |= 1u << i;
    }
    return wh_reverse_bits(v, n);
}

// ---- Attach and detach ------------------------------------------------------------------------------
void wh_rf_detach(wyn_hal *hal)
{
    wh_tessel_rf &rf = wh_tessel(hal)->rf;
    free_buf(hal, rf.power_table);
    free_buf(hal, rf.bank);
    free_buf(hal, rf.work);
}

// Does not touch rf.work: back end 2 has work_bytes 0, so its attach stored a null pointer there.
void wh_rf2_detach(wyn_hal *hal)
{
    wh_tessel_rf &rf = wh_tessel(hal)->rf;
    free_buf(hal, rf.power_table);
    free_buf(hal, rf.bank);
}


// Back ends 1, 4 and 5 share their power routines and differ in the synthesizer, while 1 and 3
// share the synthesizer and differ in the power routines. Back end 2 has its own routine in every
// slot passed here.
int wh_rf1_attach(wyn_hal *hal, ULONG *status)
{
    return rf_common_attach(hal, 1, status, wh_rf_detach, wh_rf_set_channel, wh_rf_pdadc_power_table, wh_rf_chan_power_map2, wh_rf_nf_adjust);
}
int wh_rf2_attach(wyn_hal *hal, ULONG *status)
{
    return rf_common_attach(hal, 2, status, wh_rf2_detach, wh_rf2_set_channel, wh_rf2_pcdac_power_table, wh_rf2_chan_power, wh_rf2_nf_adjust);
}
int wh_rf3_attach(wyn_hal *hal, ULONG *status)
{
    return rf_common_attach(hal, 3, status, wh_rf_detach, wh_rf_set_channel, wh_rf3_curve_power_table, wh_rf3_chan_power, wh_rf_nf_adjust);
}
int wh_rf4_attach(wyn_hal *hal, ULONG *status)
{
    return rf_common_attach(hal, 4, status, wh_rf_detach, wh_rf4_set_channel, wh_rf_pdadc_power_table, wh_rf_chan_power_map2, wh_rf_nf_adjust);
}
int wh_rf5_attach(wyn_hal *hal, ULONG *status)
{
    return rf_common_attach(hal, 5, status, wh_rf_detach, wh_rf5_set_channel, wh_rf_pdadc_power_table, wh_rf_chan_power_map2, wh_rf_nf_adjust);
}

// Chooses the back end from the MAC version and attaches it. The tests run in order, so
// wh_tessel_radio_3_6 is asked before versions 14 and 15 are looked at, and whatever matches
// nothing gets back end 2.
ULONG wh_tessel_rf_attach(wyn_hal *hal)
{
    const ULONG v = hal->mac_version;
    int (*attach)(wyn_hal *, ULONG *);
    if (v == 9 || v == 10)
        attach = wh_rf4_attach;
    else if (v == 7 || v == 11)
        attach = wh_rf1_attach;
    else if (wh_tessel_radio_3_6(hal))
        attach = wh_rf3_attach;
    else if (v == 14 || v == 15)
        attach = wh_rf5_attach;
    else
        attach = wh_rf2_attach;
    ULONG status = WH_STATUS_OK;
    return attach(hal, &status) ? WH_STATUS_OK : status;
}

// ---- Synthesizers -----------------------------------------------------------------------------------
BOOLEAN wh_rf_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc) { return synth(hal, rc, false, false); }
BOOLEAN wh_rf4_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc) { return synth(hal, rc, true, false); }
BOOLEAN wh_rf5_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc) { return synth(hal, rc, true, true); }

BOOLEAN wh_rf2_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    const ULONG f = rc->chan.freq;
    // Signed, because 2 GHz channel numbers can be negative here.
    const LONG ch = static_cast<LONG>(wh_mhz2ieee(hal, f, rc->chan.flags));
    ULONG bmode = 0;
    LONG prog = ch;
    if (f < 4800) {
        // The table covers channels -19 to 26.
        if (ch < -19 || ch > 26)
            return FALSE;
        const rf2_row r = rf2_row_of(ch);
        bmode = (wh_reverse_bits(r.bsel, 8) << 5) | (r.ref << 4);
        prog = r.equiv;
        set_2484_bit(hal, f);
    }
    // Keeps the subtraction of 24 below from going negative. Only 5 GHz channels can fail it,
    // since the lowest number from the 2 GHz table is 96.
    if (prog < 24)
        return FALSE;
    ULONG select, step;
    // Odd numbers and those from 145 up are sent in single steps; even numbers below 145 are
    // halved. Channel 36 gives 12 / 2 = 6 with step 0, channel 149 gives 125 with step 1, and 2
    // GHz channel 1, standing in as 116, gives 46 with step 0.
    if (prog >= 145 || (prog & 1)) {
        select = wh_reverse_bits(static_cast<ULONG>(prog - 24) & 0xff, 8);
        step = 1;
    } else {
        select = wh_reverse_bits(static_cast<ULONG>((prog - 24) / 2) & 0xff, 8);
        step = 0;
    }
    const ULONG w = (select << 2) | (step << 1) | 0x400 | 1;
    // The two 16-bit words are interleaved: the first register takes both low bytes and the second
    // both high bytes, with bmode in the upper half each time. bmode stays 0 at 5 GHz.
    wh_reg_write(hal, 0x989c, ((bmode & 0xff) << 8) | (w & 0xff));
    wh_reg_write(hal, 0x98d0, (bmode & 0xff00) | ((w >> 8) & 0xff));
    hal->curchan = rc;
    return TRUE;
}

// ---- Noise-floor adjustment ---------------------------------------------------------------------------
SHORT wh_rf_nf_adjust(wyn_hal *, const wyn_hal_reg_channel *rc)
{
    // 5745 MHz gives 10, 5180 gives 1, and frequencies up to 3000 give 0.
    static const SHORT v[11] = {11, 10, 9, 8, 7, 5, 4, 2, 0, 1, 0};
    return rc ? nf_lookup(v, rc->chan.freq) : 0;
}

SHORT wh_rf2_nf_adjust(wyn_hal *, const wyn_hal_reg_channel *rc)
{
    // Same thresholds, other values: 5745 MHz gives 4 and 5180 gives 5.
    static const SHORT v[11] = {6, 4, 3, 2, 1, 0, 0, 1, 3, 5, 0};
    return rc ? nf_lookup(v, rc->chan.freq) : 0;
}
