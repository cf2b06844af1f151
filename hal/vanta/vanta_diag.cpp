// Watching the chip: presence, baseband and MAC DMA hang signatures, the
// debug dump, antenna combining, and two small slots.
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG REG_OBS = 0x806c;
constexpr ULONG REG_DMA_DBG = 0x00e0; // eight debug registers
// Rereads made after the first sample, so a baseband hang is declared on 51 equal reads.
constexpr int STABLE_READS = 50;

struct bb_signature {
    ULONG expected;
    ULONG mask;
};
// A signature matches when the observed word, cut down by the mask, equals the expected value:
// 0x1e000001 matches entry 0. The position is also the index into bb_hang_count, so reordering the
// table changes which counter moves.
const bb_signature g_bb_hang[4] = {
    {0x1e000000, 0x7e000b00},
    {0x52000b00, 0x7e000b00},
    {0x18000b00, 0x7e000b00},
    {0x00702400, 0x7e7fffef},
};

// The width must stay below 32, since a 32-bit shift of 1u is undefined.
ULONG field(ULONG v, ULONG shift, ULONG width) { return (v >> shift) & ((1u << width) - 1); }
ULONG dma(wyn_hal *hal, ULONG n) { return wh_reg_read(hal, REG_DMA_DBG + 4 * n); }

// Ten queues hold five bits each: 0 to 5 in register 4, 6 to 9 in register 5. Queue 7 is therefore
// bits 5 to 9 of register 5.
ULONG dcu_chain_state(const ULONG r[8], ULONG q)
{
    return q < 6 ? field(r[4], 5 * q, 5) : field(r[5], 5 * (q - 6), 5);
}

// The value is passed twice, so the format needs two integer conversions, hex first and then
// decimal.
void print_field(wyn_hal *hal, const char *fmt, ULONG reg, ULONG shift, ULONG width)
{
    ULONG f = field(wh_reg_read(hal, reg), shift, width);
    wyn_hal_printf(hal, fmt, f, f);
}

} // namespace

BOOLEAN wh_chip_present(wyn_hal *hal)
{
    ULONG r = wh_reg_read(hal, 0x4020);
    ULONG version, rev;
    // A low byte of 0xff selects the wider layout, whose version field counts in steps of 64: a
    // field of 2 gives 128. The narrow layout has four version bits, enough for 12 and 13.
    if ((r & 0xff) == 0xff) {
        r = wh_reg_read(hal, 0x4020);
        rev = field(r, 8, 4);
        version = field(r, 18, 14) << 6;
    } else {
        rev = field(r, 0, 3);
        version = field(r, 4, 4);
    }
    // An all-ones read decodes to version 0x3fff << 6 and revision 15, so it does not pass for a
    // chip of versions such as 128 or 384.
    return version == hal->mac_version && rev == hal->mac_rev;
}

BOOLEAN wh_detect_bb_hang(wyn_hal *hal)
{
    // One of the three low bits is enough to turn on the test against the whole signature table.
    if (!(hal->hang_check_mask & 7))
        return FALSE;
    ULONG first = wh_reg_read(hal, REG_OBS);
    // A changing register shows that the baseband is still moving, so a live chip normally leaves
    // this loop early.
    for (int i = 0; i < STABLE_READS; i++)
        if (wh_reg_read(hal, REG_OBS) != first)
            return FALSE;
    for (ULONG s = 0; s < 4; s++)
        if ((first & g_bb_hang[s].mask) == g_bb_hang[s].expected) {
            hal->bb_hang_count[s]++;
            return TRUE;
        }
    return FALSE;
}

BOOLEAN wh_detect_mac_hang(wyn_hal *hal)
{
    if (!(hal->hang_check_mask & 8))
        return FALSE;
    ULONG r[8] = {};
    // Array positions equal register numbers; registers 0 to 2 and 7 play no part in the test and
    // stay zero.
    for (ULONG n = 3; n <= 6; n++)
        r[n] = dma(hal, n);
    for (int i = 0; i < STABLE_READS; i++)
        for (ULONG n = 3; n <= 6; n++)
            if (dma(hal, n) != r[n])
                return FALSE;
    bool dcu_six = false;
    // One queue in state 6 is enough, but it counts as a hang just when the low two bits of
    // register 6 are also 1.
    for (ULONG q = 0; q < 10; q++)
        dcu_six = dcu_six || dcu_chain_state(r, q) == 6;
    if (dcu_six && field(r[6], 0, 2) == 1) {
        hal->mac_hang_count[1]++;
        return TRUE;
    }
    // Tried after the first signature has failed, so one call raises at most one counter. A
    // register 3 value of 0x12000000 matches: fields 0, 8 and 4.
    if (field(r[3], 18, 4) == 0 && field(r[3], 22, 4) == 8 && field(r[3], 26, 3) == 4) {
        hal->mac_hang_count[2]++;
        return TRUE;
    }
    return FALSE;
}

void wh_dump_debug_state(wyn_hal *hal)
{
    const wyn_hal_reg_channel *chan = hal->curchan;
    // The noise floor history comes from the current channel, so without one nothing is printed,
    // the raw registers included.
    if (!chan)
        return;
    wh_reg_write(hal, 0x0058, 0x8100);
    ULONG r[8];
    wyn_hal_printf(hal, "Raw DMA Debug values:\n");
    for (ULONG n = 0; n < 8; n++) {
        r[n] = dma(hal, n);
        if (n % 4 == 0)
            wyn_hal_printf(hal, "\n");
        wyn_hal_printf(hal, "%d: %08x ", static_cast<int>(n), r[n]);
    }
    wyn_hal_printf(hal, "\n\n");
    wyn_hal_printf(hal, "Num QCU: chain_st fsp_ok fsp_st DCU: chain_st\n");
    for (ULONG q = 0; q < 10; q++) {
        // Each queue has four bits, eight queues to a register: queue 9 is bits 4 to 7 of register
        // 1. The low three are the chain state, the top one the fsp_ok column.
        ULONG qr = q < 8 ? r[0] : r[1], shift = 4 * (q < 8 ? q : q - 8);
        wyn_hal_printf(hal, "%2d          %2x      %1x     %2x           %2x\n", static_cast<int>(q),
                       field(qr, shift, 3), field(qr, shift + 3, 1), field(r[2], 3 * q, 3),
                       dcu_chain_state(r, q));
    }
    wyn_hal_printf(hal, "\n");
    wyn_hal_printf(hal, "qcu_stitch state:   %2x    qcu_fetch state:        %2x\n", field(r[3], 18, 4),
                   field(r[3], 22, 4));
    wyn_hal_printf(hal, "qcu_complete state: %2x    dcu_complete state:     %2x\n", field(r[3], 26, 3),
                   field(r[6], 0, 2));
    wyn_hal_printf(hal, "dcu_arb state:      %2x    dcu_fp state:           %2x\n", field(r[5], 25, 2),
                   field(r[5], 27, 3));
    wyn_hal_printf(hal, "chan_idle_dur:     %3d    chan_idle_dur_valid:     %1d\n",
                   static_cast<int>(field(r[6], 2, 8)), static_cast<int>(field(r[6], 10, 1)));
    wyn_hal_printf(hal, "txfifo_valid_0:      %1d    txfifo_valid_1:          %1d\n",
                   static_cast<int>(field(r[6], 11, 1)), static_cast<int>(field(r[6], 12, 1)));
    wyn_hal_printf(hal, "txfifo_dcu_num_0:   %2d    txfifo_dcu_num_1:       %2d\n",
                   static_cast<int>(field(r[6], 13, 4)), static_cast<int>(field(r[6], 17, 4)));
    wyn_hal_printf(hal, "pcu observe 0x%x \n", wh_reg_read(hal, REG_OBS));
    wyn_hal_printf(hal, "WR_CR 0x%x \n", wh_reg_read(hal, 0x0008));

    SHORT nf[6];
    wh_nf_read_chains(hal, nf);
    wyn_hal_printf(hal, "\n");
    wyn_hal_printf(hal, "Min CCA Out:\n");
    wyn_hal_printf(hal, "\t\tChain 0\t\tChain 1\t\tChain 2\n");
    wyn_hal_printf(hal, "Control:\t%8d\t%8d\t%8d\n", nf[0], nf[1], nf[2]);
    wyn_hal_printf(hal, "Extension:\t%8d\t%8d\t%8d\n\n", nf[3], nf[4], nf[5]);

    ULONG next = chan->chain_mode_index % 5; // the history's next slot
    for (ULONG k = 0; k < 6; k++) {
        wyn_hal_printf(hal, "%s Chain %d NF History:\n", k < 3 ? "Control " : "Extension ",
                       static_cast<int>(k % 3));
        // Starting at the next slot to be overwritten prints the oldest entry first: with next at
        // 3 the order is 3, 4, 0, 1, 2.
        for (ULONG e = 0; e < 5; e++)
            wyn_hal_printf(hal, "Element %d: %d\n", static_cast<int>(e), chan->nf_history[(next + e) % 5][k]);
        wyn_hal_printf(hal, "Last Programmed NF: %d\n\n", chan->chain_nf[k]);
    }

    print_field(hal, "FIRStep Low = 0x%x (%d)\n", 0x9840, 6, 6);
    print_field(hal, "Total Desired = 0x%x (%d)\n", 0x9850, 20, 8);
    print_field(hal, "ADC Desired = 0x%x (%d)\n", 0x9850, 0, 8);
    print_field(hal, "FIRStep = 0x%x (%d)\n", 0x9858, 12, 6);
    print_field(hal, "Coarse High = 0x%x (%d)\n", 0x985c, 15, 7);
    print_field(hal, "Coarse Low = 0x%x (%d)\n", 0x985c, 7, 8);
    print_field(hal, "Coarse Power Constant = 0x%x (%d)\n", 0x985c, 0, 7);
    // Printed directly because the format has one conversion, while print_field passes the value
    // twice.
    wyn_hal_printf(hal, "Enable Cyclic Power Thresh = %d\n", static_cast<int>(field(wh_reg_read(hal, 0x9924), 0, 1)));
    print_field(hal, "Cyclic Power Thresh = 0x%x (%d)\n", 0x9924, 1, 7);
    print_field(hal, "Cyclic Power Thresh 1A= 0x%x (%d)\n", 0x9924, 16, 7);
    wyn_hal_printf(hal, "Barker RSSI Thresh Enable = %d\n", static_cast<int>(field(wh_reg_read(hal, 0xa228), 9, 1)));
    print_field(hal, "Barker RSSI Thresh = 0x%x (%d)\n", 0xa228, 10, 7);
}

// ---- Antenna combining -------------------------------------------------------------------------------
void wh_get_ant_comb_conf(wyn_hal *hal, UCHAR *rec)
{
    // Bytes 3, 4, 6 and 7 of the record are left untouched. The setter reads byte 7, so the caller
    // must give it a value before handing the record back.
    ULONG a = wh_reg_read(hal, 0x99ac);
    rec[0] = static_cast<UCHAR>(field(a, 27, 2));
    rec[1] = static_cast<UCHAR>(field(a, 25, 2));
    rec[2] = static_cast<UCHAR>(field(a, 9, 6));
    rec[5] = 0;
    ULONG b = wh_reg_read(hal, 0x9964);
    rec[8] = static_cast<UCHAR>(field(b, 12, 4));
    rec[9] = static_cast<UCHAR>(field(b, 4, 4));
}

void wh_set_ant_comb_conf(wyn_hal *hal, const UCHAR *rec)
{
    // A first byte of 4 means leave this register alone. The getter reads a two-bit field there,
    // so a record it filled does not carry that mark.
    if (rec[0] != 4) {
        // The 0xf covers both two-bit fields at bits 25 to 28. Bit 24 is cleared when byte 7 is
        // nonzero and is otherwise kept.
        ULONG clear = 0xfu << 25 | 0x3fu << 9 | (rec[7] ? 1u << 24 : 0);
        ULONG a = wh_reg_read(hal, 0x99ac) & ~clear;
        a |= ULONG(rec[0] & 3) << 27 | ULONG(rec[1] & 3) << 25 | ULONG(rec[2] & 0x3f) << 9;
        wh_reg_write(hal, 0x99ac, a);
    }
    // A value of 15 means no change for that half; with 15 in both, the register is not even read.
    if (rec[8] != 15 || rec[9] != 15) {
        ULONG b = wh_reg_read(hal, 0x9964);
        // The same nibble goes into two adjacent fields, so 3 becomes 0x33000 in bits 12 to 19.
        if (rec[8] != 15)
            b = (b & ~(0xffu << 12)) | ULONG(rec[8] & 0xf) << 12 | ULONG(rec[8] & 0xf) << 16;
        if (rec[9] != 15)
            b = (b & ~(0xffu << 4)) | ULONG(rec[9] & 0xf) << 4 | ULONG(rec[9] & 0xf) << 8;
        wh_reg_write(hal, 0x9964, b);
    }
}

// ---- Small slots --------------------------------------------------------------------------------------
void wh_set_rx_chain_override(wyn_hal *hal, USHORT value) { hal->rx_chain_override = value != 0; }

// Versions 192 and 320, which use EEPROM layout 1, are among those that get 0.
int wh_mac_version_in_set(wyn_hal *hal)
{
    switch (hal->mac_version) {
    case 12:
    case 13:
    case 64:
    case 128:
    case 384:
        return 1;
    default:
        return 0;
    }
}
