// EEPROM layout 2 of the 802.11n family (two chains, 2 GHz only, open-loop
// power control as the usual mode): board values, the power detector in
// open and closed loop, target powers and the per-rate power registers.
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG M = 96; // modal header
// Byte offsets into the EEPROM. The three pier bins fill 195 to 197 and the detector data follows
// at 198; three piers of 40 bytes make the 120 bytes per chain, so chain 1 starts at 318.
constexpr ULONG BINS = 195, PIERS = 3, PD_DATA = 198, PD_CHAIN = 120, SLOT = 40;
constexpr ULONG HT40 = WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS;
constexpr ULONG CHAIN_OFFSET[2] = {0, 0x1000};

// An offset past the end of the EEPROM reads as 0 instead of running off the buffer.
UCHAR b(const wyn_hal *hal, ULONG off) { return off < WH_EEPROM_BYTES ? wh_ee_bytes(hal)[off] : 0; }
LONG sb(const wyn_hal *hal, ULONG off) { return static_cast<CHAR>(b(hal, off)); }
ULONG minor(const wyn_hal *hal) { return wh_ee_u16(hal, 4) & 0xfff; }
bool open_loop(wyn_hal *hal) { return wh_eeprom_get_param(hal, 19) != 0; }
void field(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value) { wh_ee_field(hal, reg, shift, width, value); }

// The closed-loop detector table of this layout. Each pier holds one point
// per detector gain: a power (0.25 dB) and the detector value read at it.
// The points of the two piers around the channel are interpolated by
// frequency; gain i covers the powers up to its own point (its boundary),
// and within it the detector value grows in proportion to the power.
BOOLEAN build_detector_table(wyn_hal *hal, const wyn_hal_channel *chan, ULONG data, ULONG ngains,
                             USHORT bounds[4], UCHAR table[128])
{
    ULONG count = wh_ee_pier_count(hal, BINS, PIERS);
    // More than four gains would overrun power, vpd and bounds, and zero gains would make the
    // index ngains - 1 below wrap around.
    if (count == 0 || ngains == 0 || ngains > 4)
        return FALSE;
    UCHAR cbin = wh_ee_chan_bin(hal, chan);
    ULONG lo, hi;
    wh_get_pier_bounds(cbin, wh_ee_bytes(hal) + BINS, count, &lo, &hi);
    LONG power[4], vpd[4];
    for (ULONG i = 0; i < ngains; i++) {
        ULONG l = data + lo * SLOT, h = data + hi * SLOT;
        power[i] = wh_interpolate(cbin, b(hal, BINS + lo), b(hal, BINS + hi), b(hal, l + i), b(hal, h + i));
        vpd[i] = wh_interpolate(cbin, b(hal, BINS + lo), b(hal, BINS + hi), b(hal, l + 4 + i), b(hal, h + 4 + i));
        // Halving turns 0.25 dB steps into the table's 0.5 dB steps, so a power of 70 gives
        // boundary 35. The cap of 63 is what the six-bit boundary fields of 0xa26c can hold.
        LONG bd = power[i] / 2;
        bounds[i] = static_cast<USHORT>(bd > 63 ? 63 : bd);
    }
    for (ULONG i = ngains; i < 4; i++)
        bounds[i] = bounds[ngains - 1];
    for (LONG k = 0; k < 128; k++) {
        ULONG g = 0;
        // Entry k belongs to the first gain whose boundary reaches it, and the last gain takes the
        // rest. With two gains and boundaries 20 and 40, entry 20 uses gain 0, while 21 and 50
        // both use gain 1.
        while (g + 1 < ngains && k > bounds[g])
            g++;
        LONG top = power[g] / 2;
        // A top of zero cannot be divided by, so the detector value is then used flat. With a
        // power of 80 and a detector value of 100, top is 40: entry 20 gets 50 and entry 60 gets
        // 150.
        LONG v = top > 0 ? vpd[g] * k / top : vpd[g];
        table[k] = static_cast<UCHAR>(v > 255 ? 255 : v);
    }
    return TRUE;
}

// Copies the nine rate-power registers, four rates to a word, into three sets. Set 0 is raised by
// 2 in each byte, the other two stay as read. Later register writes do not reach these copies.
void rssi_tables(wyn_hal *hal)
{
    static const ULONG regs[9] = {0x9934, 0x9938, 0xa234, 0xa238, 0xa38c, 0xa390, 0xa3cc, 0xa3d0, 0xa3d4};
    for (ULONG r = 0; r < 9; r++) {
        ULONG v = wh_reg_read(hal, regs[r]);
        hal->rssi_sets[0][r] = v + 0x02020202;
        hal->rssi_sets[1][r] = hal->rssi_sets[2][r] = v;
    }
    // wh_eeprom2_board_values has already written the board's bits to 0x7808 when it calls this,
    // so entry 0 includes them.
    hal->rssi_7828[0] = wh_reg_read(hal, 0x7808);
    hal->rssi_7828[1] = 0x06db6400;
    hal->rssi_7828[2] = 0x06db6800;
}

} // namespace

// Takes the signed first byte of the slots around the channel and averages them without weighting
// by frequency: -3 and 6 give 1. Returns 0 and leaves *power alone when no pier is in use.
int wh_eeprom2_get_open_loop_power(wyn_hal *hal, const wyn_hal_channel *chan, ULONG data, ULONG bins, ULONG count,
                                   LONG *power)
{
    ULONG n = wh_ee_pier_count(hal, bins, count);
    if (n == 0)
        return 0;
    ULONG lo, hi;
    wh_get_pier_bounds(wh_ee_chan_bin(hal, chan), wh_ee_bytes(hal) + bins, n, &lo, &hi);
    *power = lo == hi ? sb(hal, data + lo * SLOT) : (sb(hal, data + lo * SLOT) + sb(hal, data + hi * SLOT)) / 2;
    return 1;
}

// Bits 24 and 25 are set for both chains whichever one is passed; the power itself goes to the
// given chain as an eight-bit two's complement value, so -3 is written as 0xfd.
void wh_eeprom2_set_open_loop_power(wyn_hal *hal, LONG power, ULONG chain)
{
    wh_reg_rmw(hal, 0xa270, 0, 3u << 24);
    wh_reg_rmw(hal, 0xb270, 0, 3u << 24);
    field(hal, chain ? 0xb398 : 0xa398, 16, 8, static_cast<ULONG>(power) & 0xff);
}

int wh_eeprom2_board_values(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG ant;
    if (wh_eeprom_get_antenna_config(hal, chan, hal->cfg.antenna_config_index, &ant) == 0)
        wh_reg_write(hal, 0x9964, ant);
    for (ULONG c = 0; c < 2; c++) {
        ULONG off = CHAIN_OFFSET[c];
        wh_reg_write(hal, 0x9960 + off, wh_ee_u32(hal, M + 4 * c));
        field(hal, 0x9920 + off, 5, 6, b(hal, M + 28 + c));
        field(hal, 0x9920 + off, 0, 5, b(hal, M + 30 + c));
        field(hal, 0xa20c + off, 12, 5, b(hal, M + 39 + c));
        field(hal, 0xa20c + off, 0, 6, b(hal, M + 37 + c));
        field(hal, 0x9848 + off, 7, 7, b(hal, M + 15 + c));
        field(hal, 0x9848 + off, 14, 7, b(hal, M + 17 + c));
    }
    field(hal, 0x9844, 7, 7, b(hal, (chan->flags & HT40) ? M + 41 : M + 14));
    field(hal, 0x9850, 0, 8, b(hal, M + 19));
    ULONG pa_off = b(hal, M + 20), pa_on = b(hal, M + 22);
    wh_reg_write(hal, 0x9834, pa_off << 24 | pa_off << 16 | pa_on << 8 | pa_on);
    field(hal, 0x9828, 16, 8, b(hal, M + 21));
    field(hal, 0x9864, 12, 8, b(hal, M + 23));
    field(hal, 0x99b8, 0, 8, b(hal, M + 23));
    ULONG rf = 0;
    // Packs six three-bit values downwards from bit 31: the first lands in bits 29 to 31, the
    // last, shifted by 14, in bits 14 to 16. The loop below therefore keeps bits 0 to 13 of the
    // register.
    for (ULONG k = 0; k < 6; k++)
        rf |= (b(hal, M + 43 + k) & 7u) << (29 - 3 * k);
    for (ULONG reg : {0x7808u, 0x785cu})
        wh_reg_write_settle(hal, reg, (wh_reg_read(hal, reg) & 0x3fffu) | rf);
    field(hal, 0x9824, 0, 8, b(hal, M + 34));
    field(hal, 0x9824, 8, 8, b(hal, M + 35));
    wh_ee_field_settle(hal, 0x78b4, 30, 2, b(hal, M + 33));
    if (hal->opmode == 1 && hal->cfg.rssi_txpower_enable)
        rssi_tables(hal);
    return 1;
}

int wh_eeprom2_program_detector(wyn_hal *hal, const wyn_hal_channel *chan, LONG *offset_out)
{
    if (!(chan->flags & WH_CHAN_2GHZ))
        return 0;
    // Below minor version 2 the overlap comes from the register itself, so the write to 0xa26c
    // further down puts the same value back.
    ULONG overlap = minor(hal) < 2 ? (wh_reg_read(hal, 0xa26c) & 0xf) : b(hal, M + 32);
    bool olp = open_loop(hal);
    if (olp)
        hal->olpc_cal_temp = b(hal, PD_DATA + 10);
    ULONG n = wh_eeprom_set_gain_list(hal, b(hal, M + 26), 4);
    // The shift counts from a base of -5 with two table entries per unit: an offset of 0 shifts by
    // 10 entries.
    LONG off = sb(hal, 32);
    // A negative shift (offset below -5) is not applied.
    LONG shift = off > -5 ? (off + 5) * 2 : 0;
    if (shift > 127)
        shift = 127;
    for (ULONG c = 0; c < 2; c++) {
        if (!(b(hal, 19) & (1u << c)))
            continue;
        ULONG data = PD_DATA + PD_CHAIN * c;
        if (olp) {
            LONG power;
            if (!wh_eeprom2_get_open_loop_power(hal, chan, data, BINS, PIERS, &power))
                return 0;
            wh_eeprom2_set_open_loop_power(hal, power, c);
            continue;
        }
        UCHAR table[128];
        USHORT bounds[4] = {};
        if (!build_detector_table(hal, chan, data, n, bounds, table))
            return 0;
        // The boundaries are taken from chain 0. The overlap fills bits 0 to 3 and the four
        // boundaries follow at bits 4, 10, 16 and 22.
        if (c == 0)
            wh_reg_write(hal, 0xa26c, (overlap & 0xf) | (bounds[0] & 0x3fu) << 4 | (bounds[1] & 0x3fu) << 10 |
                                          (bounds[2] & 0x3fu) << 16 | (bounds[3] & 0x3fu) << 22);
        wh_eeprom_shift_table(table, shift);
        wh_eeprom_write_detector_table(hal, CHAIN_OFFSET[c], table);
    }
    if (offset_out)
        *offset_out = 0;
    return 1;
}

int wh_eeprom2_rate_powers(wyn_hal *hal, const wyn_hal_channel *chan, SHORT rates[WH_RATE_POWERS], ULONG ctl,
                           ULONG twice_ant_red, ULONG twice_max_reg, ULONG limit, ULONG chain_mask)
{
    // The sections are packed. The detector data of both chains ends at 198 + 2 * 120 = 438, where
    // the CCK records begin, and the 12 CTL indices at 522 end where the CTL data begins. The 5
    // GHz entries are zero because this layout has no such band.
    static const wh_power_format fmt = {
        .ant_gain = 12, .ant_gains = 2, .ant_signed = true, .chain_reduction = {0, 0, 6, 10},
        .cck = 438, .cck_records = 3,
        .ofdm_2g = 453, .ht20_2g = 468, .ht40_2g = 495, .records_2g = 3,
        .ofdm_5g = 0, .ht20_5g = 0, .ht40_5g = 0, .records_5g = 0,
        .ctl_index = 522, .ctl_entries = 12, .ctl_data = 534, .ctl_chains = 2, .ctl_edges = 4,
    };
    return wh_eeprom_rate_powers(hal, fmt, chan, rates, ctl, twice_ant_red, twice_max_reg, limit, chain_mask);
}

// Computes the rate powers and programs the detector before touching a rate register, so a failure
// in either step leaves the old rate powers in place. Returns 0 on success.
ULONG wh_eeprom2_tx_power(wyn_hal *hal, const wyn_hal_channel *chan, ULONG ctl, ULONG twice_ant_red,
                          ULONG twice_max_reg, ULONG limit)
{
    const bool two = (chan->flags & WH_CHAN_2GHZ) != 0, ht40 = (chan->flags & HT40) != 0;
    LONG inc = minor(hal) >= 2 ? b(hal, M + 36) : 2;
    SHORT r[WH_RATE_POWERS];
    if (!wh_eeprom2_rate_powers(hal, chan, r, ctl, twice_ant_red, twice_max_reg, limit, 0))
        return WH_RESET_STATUS_FAILED;
    if (!wh_eeprom2_program_detector(hal, chan, nullptr))
        return WH_RESET_STATUS_FAILED;
    const LONG off = wh_eeprom_power_offset(hal);
    for (SHORT &v : r) {
        // The cap comes before the offset: a rate of 70 becomes 63, and with an offset of 10 it
        // ends at 73.
        if (v > 63)
            v = 63;
        v = static_cast<SHORT>(v + off);
    }
    LONG ht40_inc = open_loop(hal) ? 0 : inc;
    auto f = [&](ULONG i, LONG add = 0) { return wh_power_field(r[i] + add); };
    auto word = [](ULONG a, ULONG b_, ULONG c, ULONG d) { return a << 24 | b_ << 16 | c << 8 | d; };
    wh_reg_write(hal, 0x9934, word(f(3), f(2), f(1), f(0)));
    wh_reg_write(hal, 0x9938, word(f(7), f(6), f(5), f(4)));
    if (two) {
        // Rate 15 sits between 9 and 8 in this word, so the indices must not be tidied into plain
        // order.
        wh_reg_write(hal, 0xa234, word(f(10), f(9), f(15), f(8)));
        wh_reg_write(hal, 0xa238, word(f(14), f(13), f(12), f(11)));
    }
    wh_reg_write(hal, 0xa38c, word(f(19), f(18), f(17), f(16)));
    wh_reg_write(hal, 0xa390, word(f(23), f(22), f(21), f(20)));
    if (ht40) {
        wh_reg_write(hal, 0xa3cc, word(f(27, ht40_inc), f(26, ht40_inc), f(25, ht40_inc), f(24, ht40_inc)));
        wh_reg_write(hal, 0xa3d0, word(f(31, ht40_inc), f(30, ht40_inc), f(29, ht40_inc), f(28, ht40_inc)));
        wh_reg_write(hal, 0xa3d4, word(f(35), f(34), f(33), f(32)));
    }
    ULONG mask = hal->tx_chainmask_cur;
    ULONG nch = (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1);
    LONG top = ht40 ? r[24] : (chan->flags & WH_CHAN_HT20) ? r[16] : r[0];
    // Takes the offset back out and adds the gain of several chains. With a rate of 50, an offset
    // of 10 and two chains, the level is 50 - 10 + 6 = 46.
    top += -off + (nch == 2 ? 6 : nch == 3 ? 10 : 0);
    hal->max_power_level = static_cast<USHORT>(top < 0 ? 0 : top);
    if (hal->cfg.desc_tpc) {
        for (ULONG m : {1u, 5u}) {
            SHORT d[WH_RATE_POWERS];
            // Starts again from fresh rates in d, because r is already capped and offset. A chain
            // mask that fails is skipped without failing the whole call.
            if (!wh_eeprom2_rate_powers(hal, chan, d, ctl, twice_ant_red, twice_max_reg, limit, m))
                continue;
            for (SHORT &v : d)
                v = static_cast<SHORT>(v + 10);
            wh_record_target_powers(hal, wh_chan2wmode(hal, chan), chan, inc, d, m);
        }
        wh_reg_write(hal, 0x993c, 64);
    }
    return 0;
}
