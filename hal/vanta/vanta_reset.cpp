// Reset of an 802.11n-family chip onto a channel: the fast channel change,
// the full reset, and the register programming the full reset applies (the
// chip reset, the initialisation tables, the chain masks and the MAC
// defaults).
#include "hal/tessel/tessel.h"
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG POLL_US = 100000;
// The mode bits of the channel flags. wh_ini_columns picks table columns by them, and reset_held
// compares them to tell whether two channels share a mode.
constexpr ULONG MODE_MASK = 0x701f0;
constexpr ULONG HT_FLAGS = WH_CHAN_HT20 | WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS;

bool is_analog(ULONG reg) { return reg >= 0x7800 && reg <= 0x78ff; }
// True for version 384 from revision 3 on and for every higher version, whatever its revision.
bool late_384(const wyn_hal *hal) { return hal->mac_version > 384 || (hal->mac_version == 384 && hal->mac_rev >= 3); }
bool is_ofdm_or_ht(const wyn_hal_channel *c) { return (c->flags & (WH_CHAN_OFDM | HT_FLAGS)) != 0; }
bool is_cck(const wyn_hal_channel *c) { return (c->flags & WH_CHAN_CCK) != 0; }

// How analog rows of a table are written.
enum analog_rule { ANALOG_SETTLE, ANALOG_DELAY };

// One table in one value column, in a buffered section. An analog row leaves
// the section for its write and the wait after it.
void write_table(wyn_hal *hal, const wyn_ini_array &t, ULONG col, analog_rule rule,
                 ULONG (*fix)(wyn_hal *, ULONG reg, ULONG value) = nullptr)
{
    // A missing table or one too narrow for the column is skipped silently, so callers need not
    // check which tables a chip has.
    if (!t.rows || t.ncols <= col)
        return;
    wh_batch_begin(hal);
    for (ULONG r = 0; r < t.nrows; r++) {
        // Rows are stored end to end with the register in column 0. With 6 columns, row 3 and
        // column 2 take the register from index 18 and the value from index 20.
        ULONG reg = t.rows[r * t.ncols];
        ULONG val = t.rows[r * t.ncols + col];
        if (fix)
            val = fix(hal, reg, val);
        if (!is_analog(reg)) {
            wh_reg_write(hal, reg, val);
            continue;
        }
        wh_batch_end(hal);
        if (rule == ANALOG_SETTLE) {
            wh_reg_write_settle(hal, reg, val);
        } else {
            wh_reg_write(hal, reg, val);
            if (hal->mac_version >= 128)
                wh_delay_us(100);
        }
        // Reopened after every analog row, so the closing call after the loop has an open section
        // even when the last row was analog.
        wh_batch_begin(hal);
    }
    wh_batch_end(hal);
}

ULONG fix_ini(wyn_hal *hal, ULONG reg, ULONG value)
{
    void *image;
    wh_eeprom_get_image(hal, &image);
    return wh_eeprom_fixup_ini_value(hal, image, reg, value);
}

void write_converter(wyn_hal *hal)
{
    const wyn_ini_array &t = hal->ini_patched;
    if (!t.rows || t.ncols < 2)
        return;
    // Versions above 63, and older ones from revision 2 on, take the stored table unchanged.
    if (hal->mac_version > 63 || hal->mac_rev > 1) {
        write_table(hal, t, 1, ANALOG_DELAY);
        return;
    }
    // Older chips take row 31 as 0; the stored table keeps its value. A
    // table without that row is written as it is.
    ULONG words = t.nrows * t.ncols;
    // The scratch buffer must hold nrows * ncols words. If it is absent or too small, the table
    // goes out unpatched rather than overrunning it.
    if (t.nrows <= 31 || !hal->ini_conv_scratch || hal->ini_conv_words < words) {
        write_table(hal, t, 1, ANALOG_DELAY);
        return;
    }
    for (ULONG i = 0; i < words; i++)
        hal->ini_conv_scratch[i] = t.rows[i];
    // Column 1 of row 31, which is index 63 in a two-column table.
    hal->ini_conv_scratch[31 * t.ncols + 1] = 0;
    // Borrows the scratch buffer for the call below; nothing is allocated or freed here.
    wyn_ini_array copy{hal->ini_conv_scratch, t.nrows, t.ncols};
    write_table(hal, copy, 1, ANALOG_DELAY);
}

// The tables of MAC version 320, by role.
enum { T320_REV0_MODES, T320_REFRESH, T320_2484, T320_OTHER, T320_TXGAIN, T320_TXGAIN_HIGH };

// The limit is exclusive: 17 accepts parameter 14 up to 16, as wh_set_pll does. A nonzero
// parameter 17 qualifies whatever the limit. The channel must not be null, since its flags are
// read.
bool fast_clock_5g(wyn_hal *hal, const wyn_hal_channel *chan, ULONG minor_limit)
{
    if (hal->mac_version != 128 || hal->mac_rev == 0 || !(chan->flags & WH_CHAN_5GHZ))
        return false;
    if (!hal->cfg.fast_clock_enable)
        return false;
    return wh_eeprom_get_param(hal, 14) < minor_limit || wh_eeprom_get_param(hal, 17) != 0;
}

// Builds 0xa200 by adding parts. A non-turbo 2 GHz channel gives 4 after a chip reset, and 6 on
// versions below 128. A 5 GHz channel gives 0, or 0x104 with the fast clock. The 4 and the 0x104
// do not meet as long as the channel has one band flag, which wh_reset_lookup_channel checks.
void set_rf_mode(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG v = 0;
    bool five = chan && (chan->flags & WH_CHAN_5GHZ);
    if (hal->chip_reset_done && chan && (chan->flags & WH_CHAN_2GHZ) && !(chan->flags & WH_CHAN_TURBO))
        v = 4;
    if (hal->mac_version < 128 && !five)
        v += 2;
    if (chan && fast_clock_5g(hal, chan, 17))
        v += 0x104;
    wh_reg_write(hal, 0xa200, v);
}

} // namespace

// ---- Capabilities --------------------------------------------------------------------------------
namespace {
// A capability's status (0 supported) and value, through the capability slot.
int get_cap(wyn_hal *hal, ULONG cap, ULONG sub, ULONG *value)
{
    *value = 0;
    return WH_CALL_OR(hal, wh_vanta_get_capability, static_cast<int>(WH_STATUS_NOT_SUPPORTED), cap, sub, value);
}
} // namespace

// Only the status counts. A supported capability whose value is 0 still gives TRUE.
BOOLEAN wh_cap_supported(wyn_hal *hal, ULONG cap, ULONG sub)
{
    ULONG v;
    return get_cap(hal, cap, sub, &v) == 0;
}

// ---- Columns ----------------------------------------------------------------------------------------
BOOLEAN wh_ini_columns(const wyn_hal_channel *chan, ULONG *mode_col, ULONG *gain_col)
{
    // The match is on the exact combination of mode bits, so an unexpected extra one falls to the
    // default. There the outputs stay unset, and callers must not use them after FALSE. For
    // example 0x40100 gives mode column 2 and gain column 1.
    switch (chan->flags & MODE_MASK) {
    case 0x140:
    case 0x10100:
        *mode_col = 1;
        *gain_col = 1;
        return TRUE;
    case 0x20100:
    case 0x40100:
        *mode_col = 2;
        *gain_col = 1;
        return TRUE;
    case 0x20080:
    case 0x40080:
        *mode_col = 3;
        *gain_col = 2;
        return TRUE;
    case 0xa0:
    case 0xc0:
    case 0x10080:
        *mode_col = 4;
        *gain_col = 2;
        return TRUE;
    // Column 5 needs tables of at least six columns; write_table skips narrower ones.
    case 0xd0:
        *mode_col = 5;
        *gain_col = 2;
        return TRUE;
    default:
        return FALSE;
    }
}

// ---- Chip reset ----------------------------------------------------------------------------------------
BOOLEAN wh_chip_reset(wyn_hal *hal, const wyn_hal_channel *chan)
{
    // Parameter 19 on version 128 asks for the power-on sequence. reset_held uses the same
    // condition to decide whether to carry the TSF across, so change the two together.
    ULONG type = (hal->mac_version == 128 && wh_eeprom_get_param(hal, 19)) ? WH_RESET_POWER_ON : WH_RESET_WARM;
    if (!wh_set_reset_reg(hal, type))
        return FALSE;
    // The chip has to answer awake before the PLL and mode writes that follow.
    if (!wh_set_power_mode(hal, 0, 1))
        return FALSE;
    hal->full_sleep = 0;
    wh_set_pll(hal, chan);
    // Comes after the reset because the 2 GHz value depends on chip_reset_done, which
    // wh_set_reset_reg sets.
    set_rf_mode(hal, chan);
    return TRUE;
}

// ---- Register-table pass ----------------------------------------------------------------------------
void wh_set_chain_masks(wyn_hal *hal)
{
    // The override narrows what is written to the chip to chain 0; rx_chainmask_cur itself is left
    // alone.
    ULONG r = hal->rx_chain_override ? 1 : hal->rx_chainmask_cur;
    ULONG t = hal->tx_chainmask_cur;
    // Mask 5, chains 0 and 2 without 1, needs bit 6 of 0xa268. For receive it is set before the
    // masks are written, for transmit after.
    if (r == 5)
        wh_reg_rmw(hal, 0xa268, 0, 1u << 6);
    wh_batch_begin(hal);
    // Receive masks 0, 4 and 6 are not written, so both registers keep what the tables gave them.
    // The transmit mask is written whatever it is.
    if (r == 1 || r == 2 || r == 3 || r == 7 || r == 5) {
        wh_reg_write(hal, 0x99a4, r);
        wh_reg_write(hal, 0xa39c, r);
    }
    wh_reg_write(hal, 0x832c, t);
    wh_batch_end(hal);
    if (t == 5)
        wh_reg_rmw(hal, 0xa268, 0, 1u << 6);
    ULONG v = 0;
    if (hal->value195 && get_cap(hal, 33, 0, &v) == 0 && v == 7)
        wh_reg_rmw(hal, 0xa268, 0, 1u << 6);
}

// Returns 0 or a reset status. The tables go first and the computed settings after them, so that a
// table row for the same register cannot undo a setting. Needs the chip as wh_chip_reset leaves
// it: awake, with the PLL set.
ULONG wh_process_ini(wyn_hal *hal, const wyn_hal_channel *chan, wyn_hal_reg_channel *rc, ULONG mac2040)
{
    ULONG ver = hal->mac_version, rev = hal->mac_rev;
    ULONG col, gain;
    // An unknown mode leaves the chip as the reset left it.
    if (!wh_ini_columns(chan, &col, &gain))
        return WH_RESET_STATUS_BAD_CHANNEL;
    wh_reg_write(hal, 0x9800, 7);

    if (hal->chip_reset_done) {
        // 0x9830 is held at 1 while the bias level and the converter table are written, and put
        // back to 0 afterwards.
        wh_reg_write(hal, 0x9830, 1);
        wh_eeprom_set_bias_level(hal, chan);
        write_converter(hal);
        wh_reg_write(hal, 0x9830, 0);
    }

    // Values pass through the EEPROM fixup only for this device id with bit 0 of carried_44 set,
    // and only for the modes table.
    bool fix = hal->devid == 0x29 && (hal->cfg.carried_44 & 1);
    write_table(hal, hal->ini_modes, col, ANALOG_SETTLE, fix ? fix_ini : nullptr);

    if ((ver == 128 && rev > 0) || ver >= 384)
        write_table(hal, hal->ini_rx_gain, col, ANALOG_DELAY);
    if ((ver == 128 && rev > 0) || (ver == 192 && rev > 1) || ver >= 384) {
        const wyn_ini_array &b = hal->ini_tx_gain;
        // The row 29 override has to follow this write, or the table's own value would replace it.
        // It takes the register address from the row and applies to mode columns 1 and 2.
        write_table(hal, b, col, ANALOG_DELAY);
        if (hal->cfg.row29_override && (col == 1 || col == 2) && b.rows && b.nrows > 29)
            wh_reg_write(hal, b.rows[29 * b.ncols], 0x8a592480);
    }
    if (ver == 320 && rev == 0)
        write_table(hal, hal->ini_320[T320_REV0_MODES], col, ANALOG_DELAY);

    write_table(hal, hal->ini_common, 1, ANALOG_SETTLE);
    if (ver == 320) {
        wh_write_2484_tables(hal, chan);
        bool high = wh_eeprom_get_param(hal, 20) == 1;
        write_table(hal, hal->ini_320[high ? T320_TXGAIN_HIGH : T320_TXGAIN], col, ANALOG_DELAY);
    }
    // Takes the gain column, not the mode column. The hook is optional.
    if (hal->rf_band_write)
        hal->rf_band_write(hal, 0, gain, 0);
    // No chip of the family carries a fast-clock modes table of its own.

    wh_reg_rmw(hal, 0x8048, 0, (1u << 5) | (1u << 25));
    if (ver >= 128) {
        // Version 320 clears bit 6 alone, versions 128 to 383 otherwise bits 6 and 20, and 384
        // upwards bit 25 as well.
        ULONG clear = ver == 320 ? (1u << 6) : (1u << 6) | (1u << 20) | (ver >= 384 ? 1u << 25 : 0);
        wh_reg_rmw(hal, 0x8344, clear, 0);
    }
    // Covers every revision of versions 64 to 127, but below 64 only revisions above 0.
    if ((ver >= 64 && ver < 128) || (rev > 0 && ver < 128))
        wh_reg_write(hal, 0xa22c, 0x11);

    wh_set_channel_mode(hal, chan, mac2040);
    wh_set_chain_masks(hal);

    if (((ver == 128 && rev > 0) || ver >= 384) && wh_eeprom_get_param(hal, 19)) {
        wh_olpc_setup(hal);
        wh_olpc_temp_compensate(hal);
    }
    if (wh_apply_tx_power(hal, rc) != 0)
        return WH_RESET_STATUS_FAILED;
    // A null hook is skipped without error; one that returns false fails the reset.
    if (hal->rf_write_regs && !hal->rf_write_regs(hal, chan, gain))
        return WH_RESET_STATUS_FAILED;
    return 0;
}

// ---- MAC defaults -------------------------------------------------------------------------------------
void wh_init_interrupts(wyn_hal *hal, ULONG opmode)
{
    // With neither alternative source the value is 0x800a24 | 0x1 | 0x40 = 0x800a65, and opmode 6
    // makes it 0x801a65. The alternative receive source replaces the 0x1 and the transmit one the
    // 0x40.
    ULONG v = 0x800a24 | (hal->rx_alt_source ? 0x81000000 : 0x1) | (hal->tx_alt_source ? 0x40080000 : 0x40);
    if (opmode == 6)
        v |= 0x1000;
    hal->intr_default = v;
    // Read before the buffered section opens, so that the section holds nothing but writes.
    ULONG ac = wh_reg_read(hal, 0xac) | (1u << 23);
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x00a0, v);
    wh_reg_write(hal, 0x00ac, ac);
    wh_reg_write(hal, 0x4028, 0xffffffff);
    // This and the write to 0x4034 replace the whole registers and leave bits 18 and up clear,
    // which are the pin bits wh_gpio_set_intr uses. Arming a GPIO interrupt must therefore come
    // after this function.
    wh_reg_write(hal, 0x402c, 0x23f60);
    wh_reg_write(hal, 0x4034, 0);
    wh_batch_end(hal);
}

void wh_init_qos(wyn_hal *hal)
{
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x8118, 0x100aa);
    wh_reg_write(hal, 0x811c, 0x3210);
    wh_reg_write(hal, 0x8108, 0x52);
    wh_reg_write(hal, 0x81ec, 0xff);
    // Four registers: 0x81f0, 0x81f4, 0x81f8 and 0x81fc.
    for (ULONG r = 0x81f0; r <= 0x81fc; r += 4)
        wh_reg_write(hal, r, 0xffffffff);
    wh_batch_end(hal);
}

// A shadow of -1 means that no value was chosen, and the chip keeps what the reset programmed.
void wh_init_overrides(wyn_hal *hal)
{
    // The configuration carries no 0x8120 or 0x8048 bits in this product:
    // the slot time and ACK timeout shadows are what remains.
    if (hal->slot_time != -1)
        wh_set_slot_time(hal, static_cast<ULONG>(hal->slot_time));
    if (hal->ack_timeout != -1)
        wh_set_ack_timeout(hal, static_cast<ULONG>(hal->ack_timeout));
}

void wh_init_mac_misc(wyn_hal *hal)
{
    wh_reg_rmw(hal, 0x4024, 0, 1u << 2);
    // A level of 0 means none has been set yet, so the configured default is used.
    ULONG level = hal->tx_trig_level ? hal->tx_trig_level : hal->cfg.tx_trig_default;
    // Clears bits 0 to 2 and 4 to 9 before setting them. Level 1 gives 5 | 0x10 = 0x15; levels are
    // cut to six bits.
    wh_reg_rmw(hal, 0x0030, 0x3f7, 5 | ((level & 0x3f) << 4));
    wh_reg_rmw(hal, 0x0034, 7, 5);
    wh_reg_write(hal, 0x8114, 0x200);
    // Version 320 is left out of both branches and keeps its value in 0x8340.
    if (hal->mac_version == 192)
        wh_reg_write(hal, 0x8340, 0x380);
    else if (hal->mac_version != 320)
        wh_reg_write(hal, 0x8340, 0x700);
}

void wh_activate_baseband(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG d = wh_reg_read(hal, 0x9914) & 0x3fff;
    wh_reg_write(hal, 0x981c, 1);
    // The delay scales with the field just read, plus 100 us. A field of 1000 gives 4000 / 22 +
    // 100 = 281 us for CCK and 1000 / 10 + 100 = 200 us otherwise. fast_channel_change uses the
    // same formula.
    wh_delay_us((is_cck(chan) ? 4 * d / 22 : d / 10) + 100);
}

// Chooses by exact frequency: 2484 takes one table, any other channel the other, which puts the
// registers back after leaving 2484. Each row is written twice in succession, outside any buffered
// section.
void wh_write_2484_tables(wyn_hal *hal, const wyn_hal_channel *chan)
{
    const wyn_ini_array &t = hal->ini_320[chan->freq == 2484 ? T320_2484 : T320_OTHER];
    if (!t.rows || t.ncols < 2)
        return;
    for (ULONG r = 0; r < t.nrows; r++) {
        ULONG reg = t.rows[r * t.ncols], val = t.rows[r * t.ncols + 1];
        for (int k = 0; k < 2; k++) {
            if (is_analog(reg))
                wh_reg_write_settle(hal, reg, val);
            else
                wh_reg_write(hal, reg, val);
        }
    }
}

void wh_write_mode_refresh(wyn_hal *hal, const wyn_hal_channel *chan)
{
    const wyn_ini_array &t = hal->ini_320[T320_REFRESH];
    ULONG col, gain;
    if (!t.rows || !wh_ini_columns(chan, &col, &gain) || t.ncols <= col)
        return;
    for (ULONG r = 0; r < t.nrows; r++) {
        ULONG reg = t.rows[r * t.ncols], val = t.rows[r * t.ncols + col];
        // Register 0xa208 takes only its low six bits from the table; the rest stays as the chip
        // has it. A chip value of 0x1000 and a table value of 0x2085 give 0x1005.
        if (reg == 0xa208)
            val = (wh_reg_read(hal, 0xa208) & ~0x3fu) | (val & 0x3f);
        wyn_hal_reg_write_direct(hal, reg, val);
    }
    // The direct writes above are flushed once, after the last row.
    wyn_hal_reg_flush(hal);
}

int wh_set_smps_mode(wyn_hal *hal, ULONG mode)
{
    ULONG v = 0;
    int st = get_cap(hal, 61, 0, &v);
    // Without the capability, its status is handed back and neither the register nor smps_mode
    // changes.
    if (st != 0)
        return st;
    static const ULONG add[4] = {0, 17, 21, 19};
    mode &= 3;
    // Mode 0 writes 0; the others put the receive mask at bit 8 and add the mode's constant. Mode
    // 1 with mask 3 gives 0x300 + 17 = 0x311. Only the low two bits of the mode count, so 4 acts
    // as 0.
    wh_reg_write(hal, 0x8070, mode == 0 ? 0 : ((hal->rx_chainmask_cur & 7u) << 8) + add[mode]);
    hal->smps_mode = mode;
    return 0;
}

// ---- Reset ---------------------------------------------------------------------------------------------------
wyn_hal_reg_channel *wh_reset_lookup_channel(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG f = chan->flags;
    bool g2 = (f & WH_CHAN_2GHZ) != 0, g5 = (f & WH_CHAN_5GHZ) != 0;
    // Exactly one band flag must be set; both or neither is refused. Code further on picks
    // settings by testing a single band flag and relies on this.
    if (g2 == g5)
        return nullptr;
    ULONG modes = 0;
    for (ULONG m : {0x40u, 0x20u, 0x10000u, 0x20000u, 0x40000u})
        if (f & m)
            modes++;
    if (!(modes & 1))
        return nullptr;
    return wyn_hal_checkchannel(hal, chan);
}

namespace {

// Retunes without a chip reset. False may come after some registers have changed, with 0x997c
// still at 1, so the caller must follow a failure with the full reset, as reset_held does.
bool fast_channel_change(wyn_hal *hal, const wyn_hal_channel *chan, wyn_hal_reg_channel *rc, ULONG mac2040)
{
    // A single frame still pending in any transmit queue rules out the fast change, before
    // anything is written.
    for (ULONG q = 0; q < WH_NUM_TX_QUEUES; q++)
        if (WH_CALL_OR(hal, wh_num_tx_pending, 0u, q))
            return false;
    wh_reg_write(hal, 0x997c, 1);
    // The baseband has to grant the request made through 0x997c before the channel registers may
    // change. Writing 0 there after the settling delay ends the request.
    if (!wh_wait_reg(hal, 0x9c20, 1, 1, POLL_US))
        return false;
    wh_set_channel_mode(hal, chan, mac2040);
    if (!hal->rf_set_channel || !hal->rf_set_channel(hal, rc))
        return false;
    if (wh_apply_tx_power(hal, rc) != 0)
        return false;
    ULONG d = wh_reg_read(hal, 0x9914) & 0x3fff;
    wh_delay_us((is_cck(chan) ? 4 * d / 22 : d / 10) + 100);
    wh_reg_write(hal, 0x997c, 0);
    if (is_ofdm_or_ht(chan))
        wh_set_delta_slope(hal, chan);
    wh_spur_mitigate(hal, chan);
    if (rc->marker == 0)
        rc->marker = 1;
    return true;
}

// Hands the record's state back to the caller's channel and stamps the record.
void finish_channel(wyn_hal *hal, wyn_hal_channel *chan, wyn_hal_reg_channel *rc)
{
    // The record's flags may differ from those the caller passed in, so the caller's copy is
    // brought into line.
    chan->flags = rc->chan.flags;
    chan->priv_flags = rc->chan.priv_flags;
    rc->tsf_after[0] = rc->tsf_after[1] = 0;
    rc->tsf = wh_get_tsf64(hal);
}

void write_identity(wyn_hal *hal, ULONG sta_bit25, ULONG def_ant)
{
    const UCHAR *m = hal->macaddr, *b = hal->bssid, *k = hal->bssid_mask;
    wh_batch_begin(hal);
    // Bytes go in lowest first: an address that starts 02:11:22:33 is written as 0x33221102. The
    // top byte is widened to ULONG before the shift, because a byte of 0x80 or more would overflow
    // a signed int.
    wh_reg_write(hal, 0x8000, m[0] | m[1] << 8 | m[2] << 16 | ULONG(m[3]) << 24);
    // Replaces the whole register, so bit 25 is passed in from before the chip reset, and
    // reset_held sets bit 29 only after this call.
    wh_reg_write(hal, 0x8004, (m[4] | m[5] << 8) | sta_bit25 | 0x800000 | hal->cfg.sta_id_option);
    wh_reg_write(hal, 0x80e0, k[0] | k[1] << 8 | k[2] << 16 | ULONG(k[3]) << 24);
    wh_reg_write(hal, 0x80e4, k[4] | k[5] << 8);
    wh_reg_write(hal, 0x8058, def_ant);
    wh_reg_write(hal, 0x8008, b[0] | b[1] << 8 | b[2] << 16 | ULONG(b[3]) << 24);
    // The association id sits above the last two BSSID bytes. The mask keeps 30 bits, so the low
    // 14 bits of the id survive.
    wh_reg_write(hal, 0x800c, ((b[4] | b[5] << 8) | ULONG(hal->assoc_id) << 16) & 0x3fffffff);
    wh_reg_write(hal, 0x0080, 0xffffffff);
    wh_reg_write(hal, 0x8018, 0x700);
    wh_batch_end(hal);
}

// Accepts a null status pointer and returns FALSE, so that a caller can set the code and leave in
// one statement.
BOOLEAN fail(ULONG *status, ULONG code)
{
    if (status)
        *status = code;
    return FALSE;
}

// Tries the fast channel change when the conditions allow it and otherwise, or when that fails,
// runs the full reset. The masks, the extension spacing and the calibration request are stored in
// the HAL before the channel is checked, so a refused channel still changes them. The caller must
// hold the channel records, as wh_reset does.
BOOLEAN reset_held(wyn_hal *hal, ULONG opmode, wyn_hal_channel *chan, ULONG mac2040, UCHAR tx_mask,
                   UCHAR rx_mask, ULONG ext_spacing, BOOLEAN chan_change, ULONG *status)
{
    const ULONG ver = hal->mac_version;
    hal->ext_spacing = ext_spacing;
    hal->tx_chainmask_cur = tx_mask;
    hal->rx_chainmask_cur = rx_mask;
    hal->analog_cal_req = 0;
    if (hal->cfg.rssi_txpower_enable)
        hal->rssi_power_level = 0;
    // Cuts the requested masks to the chains used on each version: one on 192 and 320, two on 128
    // and 384. A request for 7 becomes 1 or 3; other versions take it as given.
    if (ver == 192 || ver == 320) {
        hal->tx_chainmask_cur &= 1;
        hal->rx_chainmask_cur &= 1;
    } else if (ver == 128 || ver == 384) {
        hal->tx_chainmask_cur &= 3;
        hal->rx_chainmask_cur &= 3;
    }

    wyn_hal_reg_channel *rc = chan ? wh_reset_lookup_channel(hal, chan) : nullptr;
    if (!rc)
        return fail(status, WH_RESET_STATUS_BAD_CHANNEL);
    if (!wh_set_power_mode(hal, 0, 1))
        return FALSE;
    // The noise floor belongs to the channel being left, so it is read before anything is retuned,
    // and not at all after a full sleep.
    if (hal->curchan && !hal->full_sleep)
        wh_nf_read(hal, hal->curchan);
    hal->nf_range = (chan->flags & WH_CHAN_2GHZ) ? hal->nf_2g : hal->nf_5g;
    ULONG spectral = 0;
    // Both the fast and the full path put the saved spectral state back, but only when this call
    // reports that there was one.
    BOOLEAN spectral_saved = wh_spectral_save(hal, &spectral);
    if (ver == 320)
        wh_write_2484_tables(hal, chan);

    wyn_hal_reg_channel *cur = hal->curchan;
    bool same_mode = cur && (cur->chan.flags & MODE_MASK) == (chan->flags & MODE_MASK);
    bool fast = false;
    // The usual fast path needs a real change of frequency within one mode. On version 128 it is
    // further limited to channels without the 5 GHz flag and to configurations without
    // no_fcc_mac128.
    if (chan_change && (!hal->cfg.no_fcc_mac128 || ver != 128) && !hal->full_sleep && cur &&
        (!(chan->flags & WH_CHAN_5GHZ) || ver != 128) && chan->freq != cur->chan.freq && same_mode)
        fast = true;
    // Version 320 may also take the fast path without chan_change, even on the same frequency,
    // provided the operating mode stays the same.
    if (ver == 320 && !hal->full_sleep && same_mode && opmode == hal->opmode)
        fast = true;

    const ULONG fast_failures = wh_reset_failures(hal);
    if (fast && fast_channel_change(hal, chan, rc, mac2040)) {
        finish_channel(hal, chan, rc);
        wh_nf_load(hal, rc);
        wh_nf_start(hal);
        if (ver == 320)
            wh_write_mode_refresh(hal, chan);
        if (spectral_saved)
            wh_spectral_restore(hal, spectral);
        // A register access lost on the way left the change unfinished:
        // the full reset programs the channel again.
        if (hal->force_full_reset != 1 && wh_reset_failures(hal) == fast_failures)
            return TRUE;
    }

    // Full reset.
    const ULONG full_failures = wh_reset_failures(hal);
    hal->force_full_reset = 0;
    // This value, bit 25 of 0x8004, the TSF and the field of 0x1f04 are read now because the chip
    // reset below would lose them. An antenna value of 0 is replaced by 1.
    ULONG def_ant = wh_reg_read(hal, 0x8058);
    if (def_ant == 0)
        def_ant = 1;
    ULONG sta_bit25 = wh_reg_read(hal, 0x8004) & (1u << 25);
    bool keep_tsf = ver == 128 && wh_eeprom_get_param(hal, 19);
    ULONGLONG tsf = keep_tsf ? wh_get_tsf64(hal) : 0;
    // A TSF the chip did not answer for is not kept: writing the failure
    // value back would move the chip's time far ahead.
    if (tsf == WH_TSF64_READ_FAILED)
        keep_tsf = false;
    ULONG r1f04 = wh_reg_read(hal, 0x1f04) & 0xff8;
    // Turns the baseband off; wh_activate_baseband writes 1 to the same register once everything
    // is programmed.
    wh_reg_write(hal, 0x981c, 0);
    if (ver == 320 && hal->flag216) {
        wh_reg_write(hal, 0x50044, 0x20);
        wh_delay_us(50);
    }
    if (!wh_chip_reset(hal, chan))
        return fail(status, WH_RESET_STATUS_FAILED);
    if (ver == 320 && hal->flag216) {
        // The flag is used up only after the chip reset has worked, so a failed attempt leaves it
        // set for the next one.
        hal->flag216 = 0;
        wh_reg_write(hal, 0x50044, 0x4000);
        wh_delay_us(50);
    }
    if (keep_tsf)
        wh_set_tsf64(hal, static_cast<ULONG>(tsf), static_cast<ULONG>(tsf >> 32));
    if (ver >= 128)
        wh_reg_rmw(hal, 0x4054, 0, 0x20000);
    if (late_384(hal)) {
        wh_reg_rmw(hal, 0x8358, 0, 1u << 10);
        wh_reg_rmw(hal, 0xa200, 0, 1u << 7);
        // Bit 31 is cleared and then set again, so the order of these two writes matters.
        wh_reg_rmw(hal, 0x8358, 1u << 31, 0);
        wh_reg_rmw(hal, 0x8358, 0, 1u << 31);
    }

    ULONG st = wh_process_ini(hal, chan, rc, mac2040);
    if (st != 0)
        return fail(status, st);
    // No threshold level is in force after the tables have been written; all ones marks that.
    hal->rx_thresh_level = 0xffffffff;

    if (!wh_cap_supported(hal, 39, 0)) {
        if (hal->pcu_workaround) {
            hal->pcu_workaround = 0;
            hal->rx_timing_saved[0] = hal->rx_timing_saved[1] = 0;
        }
    } else if (hal->curchan && wh_cap_supported(hal, 52, 0)) {
        wh_set_rx_timing_option(hal, hal->pcu_workaround);
    }

    if (ver >= 64) {
        ULONG opt = 0;
        if (get_cap(hal, 70, 0, &opt) != 0)
            opt = 0;
        if (opt == 2) {
            wh_reg_rmw(hal, 0x8360, 0xffff0000u, 0xc7ffu << 16);
            wh_reg_rmw(hal, 0x8344, (1u << 2) | 0xff00u, (1u << 1) | ((hal->pcu_option ? 16u : 15u) << 8));
        } else if (opt == 1) {
            wh_reg_rmw(hal, 0x8344, 1u << 1, 1u << 2);
        }
    }

    // Keeps the thresholds just programmed by the tables, each as a plain number taken out of its
    // bit field. They must be read after wh_process_ini to be the values for this channel.
    ULONG r986c = wh_reg_read(hal, 0x986c), r9868 = wh_reg_read(hal, 0x9868);
    hal->rx_thresh[0] = (r986c >> 14) & 0x7f;
    hal->rx_thresh[1] = (r986c >> 21) & 0x7f;
    hal->rx_thresh[2] = (r9868 >> 17) & 0x7f;
    hal->rx_thresh[3] = (r9868 >> 24) & 0x7f;
    hal->rx_thresh[4] = r9868 & 0x1f;
    hal->rx_thresh[5] = (r986c >> 8) & 0x3f;

    if (is_ofdm_or_ht(chan))
        wh_set_delta_slope(hal, chan);
    wh_spur_mitigate(hal, chan);

    if (!wh_eeprom_set_board_values(hal, chan))
        return fail(status, WH_RESET_STATUS_FAILED);
    wh_set_operating_mode(hal, opmode);
    write_identity(hal, sta_bit25, def_ant);
    if (!hal->rf_set_channel || !hal->rf_set_channel(hal, rc))
        return fail(status, WH_RESET_STATUS_FAILED);

    wh_batch_begin(hal);
    // Queue i gets bit i in its own register: queue 3 writes 8 to 0x100c.
    for (ULONG i = 0; i < WH_NUM_TX_QUEUES; i++)
        wh_reg_write(hal, 0x1000 + 4 * i, 1u << i);
    wh_batch_end(hal);
    hal->txq_intr_bitmap = 0;
    if (hal->ops.wh_reset_txq) {
        // Stops at the smaller of the chip's queue count and the array limit.
        for (ULONG q = 0; q < hal->caps.txq_count && q < WH_NUM_TX_QUEUES; q++)
            hal->ops.wh_reset_txq(hal, q);
    }
    wh_init_interrupts(hal, opmode);
    // Follows wh_init_interrupts, which rewrites the interrupt registers whole and would undo an
    // earlier arming.
    if (wh_cap_supported(hal, 25, 1))
        wh_rfkill_arm(hal);
    wh_init_qos(hal);
    wh_init_overrides(hal);
    if (late_384(hal)) {
        wh_batch_begin(hal);
        wh_reg_write(hal, 0x1030, 0x3ab);
        wh_reg_write(hal, 0x1070, 0x420);
        wh_reg_write(hal, 0x10b0, 0xa5eb);
        wh_reg_write(hal, 0x8014, 0x16001d56);
        wh_reg_write(hal, 0x801c, 0x12e00074);
        wh_batch_end(hal);
        wh_reg_rmw(hal, 0x8264, 0, 1u << 29);
        wh_reg_rmw(hal, 0x4024, 0, 3u << 6);
    }
    if (ver >= 128) {
        wh_reg_rmw(hal, 0x8264, 0, 1u << 29);
        if (hal->last_cipher == 6)
            wh_reg_rmw(hal, 0x8344, 0, 1u << 18);
    }
    if (late_384(hal))
        wh_reg_rmw(hal, 0x8344, 0, 1u << 17);
    // Stored only now, so a reset that failed earlier leaves the old mode here for the version 320
    // fast-path test.
    hal->opmode = opmode;
    wh_reg_rmw(hal, 0x8004, 0, 1u << 29);
    wh_init_mac_misc(hal);
    if (spectral_saved)
        wh_spectral_restore(hal, spectral);

    wh_reg_write(hal, 0x4080, 8);
    wh_reg_write(hal, 0x0020, 0);
    if (hal->rx_alt_source)
        wh_reg_write(hal, 0x002c, (700u << 16) | 250u);
    if (hal->tx_alt_source)
        wh_reg_write(hal, 0x0028, (750u << 16) | 300u);
    // The baseband must be running before wh_init_cal starts the calibration.
    wh_activate_baseband(hal, chan);
    if (!wh_init_cal(hal, chan, rc))
        return fail(status, WH_RESET_STATUS_CAL_FAILED);

    ULONG rxm = hal->rx_chainmask_cur;
    wh_batch_begin(hal);
    // Masks 3 and 5 are written again after calibration. With the override, 0x99a4 gets 1 while
    // 0xa39c gets the full mask.
    if (rxm == 5 || rxm == 3) {
        wh_reg_write(hal, 0x99a4, hal->rx_chain_override ? 1 : rxm);
        wh_reg_write(hal, 0xa39c, rxm);
    }
    // Puts back bits 3 to 11 as read before the chip reset and sets bits 0 and 1.
    wh_reg_write(hal, 0x1f04, r1f04 | 3);
    wh_batch_end(hal);
    // The reset stopped the second TSF the class-1 timers run on.
    if (ver == 384)
        wh_gen_timer_enable_tsf2(hal);
    // Applies the mode remembered from the last wh_set_smps_mode call, since the reset has gone
    // over the chip's registers.
    if (wh_cap_supported(hal, 61, 0))
        wh_set_smps_mode(hal, hal->smps_mode);
    wh_reg_write(hal, 0x0014, ver == 320 ? 10 : 5);
    if (ver <= 384) {
        ULONG v = wh_reg_read(hal, 0x9944) & ~(1u << 29);
        wh_reg_write(hal, 0x9944, v);
        wyn_hal_printf(hal, "bb_en_err_service Clr bit 29 of WR_PHY_FRAME_CTL 0x%x\n", v);
    }
    // A write or read lost for want of a command buffer left the chip
    // programmed in part.
    if (wh_reset_failures(hal) != full_failures)
        return fail(status, WH_RESET_STATUS_FAILED);
    if (status)
        *status = WH_RESET_STATUS_OK;
    finish_channel(hal, chan, rc);
    return TRUE;
}

} // namespace

BOOLEAN wh_reset(wyn_hal *hal, ULONG opmode, wyn_hal_channel *chan, ULONG mac2040, UCHAR tx_mask,
                 UCHAR rx_mask, ULONG ext_spacing, BOOLEAN chan_change, ULONG *status, ULONG)
{
    // The records of the channel left and the channel entered stay put
    // until the reset is done, whatever rebuilds the channel list meanwhile.
    wyn_hal_chan_hold(hal);
    // The count is cleared before the owner is published. The release store keeps that order for a
    // thread that reads the owner with acquire.
    __atomic_store_n(&hal->reset_io_failures, 0ul, __ATOMIC_RELAXED);
    __atomic_store_n(&hal->reset_owner, static_cast<PVOID>(KeGetCurrentThread()), __ATOMIC_RELEASE);
    // Every return of reset_held, good or bad, comes back here, so the owner is cleared and the
    // channel hold released on all outcomes. Keep early returns out of this function.
    BOOLEAN ok = reset_held(hal, opmode, chan, mac2040, tx_mask, rx_mask, ext_spacing, chan_change, status);
    __atomic_store_n(&hal->reset_owner, static_cast<PVOID>(nullptr), __ATOMIC_RELEASE);
    wyn_hal_chan_release(hal);
    return ok;
}
