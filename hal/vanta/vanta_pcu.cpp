// MAC/PCU operations of the 802.11n family: identity, TSF, MIB and cycle
// counters, slot time and ACK time-out, antennas, quiet periods, LED bits,
// the 20/40 MHz MAC mode, chain masks, receive thresholds and the two
// receive workarounds.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

ULONG le32(const UCHAR *p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

// The value is masked after the shift, so excess bits are dropped and cannot spill into
// neighbouring fields. With shift 10 and 2 bits the mask is 0xc00, and the value 2 becomes 0x800.
// The width must stay below 32, or the shift that builds the mask is undefined.
void set_field(wyn_hal *hal, ULONG reg, ULONG shift, ULONG bits, ULONG value)
{
    ULONG mask = ((1u << bits) - 1) << shift;
    wh_reg_rmw(hal, reg, mask, (value << shift) & mask);
}

// The counterpart of set_field for a word already in hand: calls can be nested to change several
// fields and then write the register once.
ULONG replace(ULONG v, ULONG shift, ULONG bits, ULONG value)
{
    ULONG mask = ((1u << bits) - 1) << shift;
    return (v & ~mask) | ((value << shift) & mask);
}

// Both channel tests answer false without a current channel, so code choosing values by them then
// takes the 5 GHz, 20 MHz branch.
bool on_2ghz(const wyn_hal *hal) { return hal->curchan && (hal->curchan->chan.flags & WH_CHAN_2GHZ); }
bool on_ht40(const wyn_hal *hal)
{
    return hal->curchan && (hal->curchan->chan.flags & (WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS));
}

// The baseband registers the receive workaround changes, in the order it saves them.
const ULONG g_rx_ws_regs[11] = {0x9844, 0x9850, 0x9858, 0x9860, 0x9918, 0x9924,
                                0x9944, 0x99ac, 0x99bc, 0xa228, 0xa388};
// These index rx_ws_saved and must follow the order of g_rx_ws_regs exactly; otherwise a field
// would be changed in another register's saved word.
enum { WS_9844, WS_9850, WS_9858, WS_9860, WS_9918, WS_9924, WS_9944, WS_99AC, WS_99BC, WS_A228, WS_A388 };

} // namespace

// ---- Identity ------------------------------------------------------------------------------------
void wh_get_bssid_mask(wyn_hal *hal, UCHAR *mask) { std::memcpy(mask, hal->bssid_mask, 6); }

int wh_set_bssid_mask(wyn_hal *hal, const UCHAR *mask)
{
    std::memcpy(hal->bssid_mask, mask, 6);
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x80e0, le32(mask));
    wh_reg_write(hal, 0x80e4, ULONG(mask[4]) | ULONG(mask[5]) << 8);
    wh_batch_end(hal);
    return 1;
}

void wh_write_associd(wyn_hal *hal, const UCHAR *bssid, USHORT assoc_id)
{
    std::memcpy(hal->bssid, bssid, 6);
    hal->assoc_id = assoc_id;
    wh_reg_write(hal, 0x8008, le32(bssid));
    // The association ID keeps 14 bits, at 16 to 29. An ID carried with its two top bits set, such
    // as 0xc001, therefore goes in as 1.
    wh_reg_write(hal, 0x800c, ULONG(bssid[4]) | ULONG(bssid[5]) << 8 | ((ULONG(assoc_id) << 16) & 0x3fff0000));
}

void wh_apply_opmode(wyn_hal *hal) { wh_set_operating_mode(hal, hal->opmode); }

void wh_write_associd_sta(wyn_hal *hal, const UCHAR *bssid, USHORT assoc_id)
{
    wh_set_operating_mode(hal, 1);
    wh_write_associd(hal, bssid, assoc_id);
}

// ---- LED bits ------------------------------------------------------------------------------------
void wh_set_led_state(wyn_hal *hal, ULONG state)
{
    static const ULONG led_bits[4] = {0, 2, 2, 2};
    // The table has four states; others are not defined.
    if (state >= 4)
        return;
    hal->led_state = state;
    set_field(hal, 0x1f04, 10, 2, led_bits[state]);
}

// Bit 0x200 is set in both cases and only 0x80 follows the argument; the next function does the
// same with 0x100.
void wh_set_led_ctl_a(wyn_hal *hal, ULONG on) { wh_reg_rmw(hal, 0x1f04, 0x280, on ? 0x280 : 0x200); }
void wh_set_led_ctl_b(wyn_hal *hal, ULONG on) { wh_reg_rmw(hal, 0x1f04, 0x300, on ? 0x300 : 0x200); }

// ---- TSF -------------------------------------------------------------------------------------------
ULONG wh_get_tsf32(wyn_hal *hal) { return wh_reg_read(hal, 0x804c); }

ULONGLONG wh_get_tsf64(wyn_hal *hal)
{
    // A failed word must not pass as part of a time: the caller gets the
    // failure value whole.
    ULONG high = 0, low = 0;
    if (!wh_reg_read_checked(hal, 0x8050, &high) || !wh_reg_read_checked(hal, 0x804c, &low))
        return WH_TSF64_READ_FAILED;
    return (ULONGLONG(high) << 32) | low;
}

void wh_set_tsf64(wyn_hal *hal, ULONG low, ULONG high)
{
    wh_reg_write(hal, 0x804c, low);
    wh_reg_write(hal, 0x8050, high);
}

ULONG wh_get_mac_reg_8390(wyn_hal *hal)
{
    return hal->mac_version == 384 ? wh_reg_read(hal, 0x8390) : 0xffffffff;
}

void wh_reset_tsf(wyn_hal *hal)
{
    // Waits at most ten times 10 microseconds for bit 21 to clear, then writes the reset whether
    // or not it did.
    for (int i = 0; i < 10 && (wh_reg_read(hal, 0x8244) & (1u << 21)); i++)
        KeStallExecutionProcessor(10);
    wh_reg_write(hal, 0x8020, 0x1000000);
}

// ---- MIB and cycle counters ---------------------------------------------------------------------------
void wh_update_mib_counters(wyn_hal *hal)
{
    static const ULONG regs[5] = {0x8090, 0x808c, 0x8088, 0x8094, 0x8098};
    // Readings are added to software totals. wh_get_mib_counters copies those totals without
    // reading the chip, so this has to run first for current figures.
    for (int i = 0; i < 5; i++)
        hal->mib_counters[i] += wh_reg_read(hal, regs[i]);
}

void wh_get_mib_counters(wyn_hal *hal, ULONG counters[5])
{
    std::memcpy(counters, hal->mib_counters, sizeof hal->mib_counters);
}

// Gives the busy share since the previous call as 0 to 100, or 0xff when there is no answer. The
// first call only sets the baseline.
ULONG wh_get_chan_busy(wyn_hal *hal)
{
    ULONG r = wh_reg_read(hal, 0x80f4), b = wh_reg_read(hal, 0x8328), c = wh_reg_read(hal, 0x80f8);
    ULONG *p = hal->busy_prev;
    bool usable = hal->busy_prev_valid && r >= p[0] && b >= p[1] && c >= p[2];
    ULONG dr = r - p[0], db = b - p[1], dc = c - p[2];
    // The baseline moves even when this reading is unusable, so one counter wrap costs a single
    // answer and the next call compares against fresh values.
    p[0] = r;
    p[1] = b;
    p[2] = c;
    hal->busy_prev_valid = 1;
    // No previous reading, or a counter wrapped: no answer this time.
    if (!usable)
        return 0xff;
    // Before version 128 the time counted by 0x80f4 is taken out of the total first. If it reaches
    // the total, the base is 0 and no percentage can be formed.
    ULONG base = hal->mac_version >= 128 ? dc : (dr >= dc ? 0 : dc - dr);
    if (base == 0)
        return 0xff;
    ULONG pct;
    // 0x28f5c28 is 42949672, the largest value whose product with 100 fits in 32 bits. Above it
    // both sides are divided by 128: 50000000 of 100000000 becomes 390625 * 100 / 781250 = 50. A
    // base below 128 would shift to 0, hence the check before the division.
    if (db > 0x28f5c28) {
        if ((base >> 7) == 0)
            return 0xff;
        pct = (db >> 7) * 100 / (base >> 7);
    } else {
        pct = db * 100 / base;
    }
    return pct > 100 ? 100 : pct;
}

int wh_get_mib_cycle_pct(wyn_hal *hal, ULONG *busy, ULONG *rx, ULONG *tx)
{
    ULONG now[4] = {wh_reg_read(hal, 0x80f4), wh_reg_read(hal, 0x80f0), wh_reg_read(hal, 0x80ec),
                    wh_reg_read(hal, 0x80f8)};
    ULONG *p = hal->pct_prev;
    int result = 0;
    // A result needs an earlier reading and a cycle counter that has moved up; this also rules out
    // a division by zero. Otherwise the three outputs are left untouched and 0 is returned, so
    // callers must check the result before using them.
    if (hal->pct_prev_valid && now[3] > p[3]) {
        // The 64-bit type keeps the products with 100 below from overflowing.
        ULONGLONG cycles = now[3] - p[3];
        *busy = static_cast<ULONG>((ULONGLONG)(now[0] - p[0]) * 100 / cycles);
        *rx = static_cast<ULONG>((ULONGLONG)(now[1] - p[1]) * 100 / cycles);
        *tx = static_cast<ULONG>((ULONGLONG)(now[2] - p[2]) * 100 / cycles);
        result = 1;
    }
    std::memcpy(p, now, sizeof now);
    hal->pct_prev_valid = 1;
    return result;
}

void wh_read_cycle_counters(wyn_hal *hal, wyn_hal_cycle_counters *rec)
{
    static const ULONG regs[4] = {0x80ec, 0x80f0, 0x80f4, 0x80f8};
    for (int i = 0; i < 4; i++)
        rec->words[i] = wh_reg_read(hal, regs[i]);
    // A second read shows whether the two counters are still moving. The indexes cross: changed[1]
    // goes with words[0], and changed[0] with words[1].
    rec->changed[1] = wh_reg_read(hal, 0x80ec) != rec->words[0];
    rec->changed[0] = wh_reg_read(hal, 0x80f0) != rec->words[1];
}

void wh_read_mib_cycles(wyn_hal *hal, ULONG words[5], ULONG selection)
{
    static const ULONG regs[5] = {0x80ec, 0x80f0, 0x80f4, 0x80f8, 0x8328};
    // Bit i of the selection picks word i, and unselected words keep what the caller had in them.
    // Selection 0x09 fills words 0 and 3 only.
    for (int i = 0; i < 5; i++)
        if (selection & (1u << i))
            words[i] = wh_reg_read(hal, regs[i]);
}

// ---- Timing -------------------------------------------------------------------------------------------
int wh_set_slot_time(wyn_hal *hal, ULONG us)
{
    // The upper limit is the longest time whose clock count fits in 16 bits at the current clock.
    // A refused value leaves the register alone but sets slot_time to -1, so the earlier setting
    // is no longer on record.
    if (us < 9 || us > wh_mac_clks_to_usec_2040(hal, 0xffff)) {
        hal->slot_time = -1;
        return 0;
    }
    wh_reg_write(hal, 0x1070, wh_mac_usec_to_clks_2040(hal, us));
    hal->slot_time = static_cast<LONG>(us);
    return 1;
}

int wh_set_ack_timeout(wyn_hal *hal, ULONG us)
{
    // Same scheme as the slot time, with a 14-bit field and no lower limit.
    if (us > wh_mac_clks_to_usec_2040(hal, 0x3fff)) {
        hal->ack_timeout = -1;
        return 0;
    }
    set_field(hal, 0x8014, 0, 14, wh_mac_usec_to_clks_2040(hal, us));
    hal->ack_timeout = static_cast<LONG>(us);
    return 1;
}

ULONG wh_get_ack_timeout(wyn_hal *hal) { return wh_mac_clks_to_usec_2040(hal, wh_reg_read(hal, 0x8014) & 0x3fff); }

int wh_set_quiet(wyn_hal *hal, ULONG a, ULONG b, ULONG c, ULONG d)
{
    // a and c fill the low halves unmasked, so they must fit in 16 bits; larger values would run
    // into b and d.
    wh_reg_write(hal, 0x8100, a | (b << 16));
    wh_reg_write(hal, 0x80fc, c | (d << 16));
    return 0;
}

void wh_set_11n_mac2040(wyn_hal *hal, ULONG mode)
{
    // The configured inhibit wins over the request: mode 1 writes 1 only while mac2040_inhibit is
    // 0, and every other case writes 0.
    wh_reg_write(hal, 0x8318, mode == 1 && hal->cfg.mac2040_inhibit == 0 ? 1 : 0);
}

ULONG wh_get_pcu_bit28_mode(wyn_hal *hal) { return (wh_reg_read(hal, 0x8048) & (1u << 28)) ? 3 : 0; }

void wh_set_pcu_bits28_29(wyn_hal *hal, ULONG bits)
{
    set_field(hal, 0x8048, 28, 1, bits & 1);
    set_field(hal, 0x8048, 29, 1, (bits >> 1) & 1);
}

void wh_set_mac_ctl_bit28(wyn_hal *hal, ULONG on) { set_field(hal, 0x8120, 28, 1, on ? 1 : 0); }

int wh_set_mac_8300_bits(wyn_hal *hal, ULONG on)
{
    wh_reg_rmw(hal, 0x8300, 0xc2, on ? 0xc2 : 0);
    return 0;
}

// ---- Antennas and chains --------------------------------------------------------------------------------
ULONG wh_get_def_antenna(wyn_hal *hal) { return wh_reg_read(hal, 0x8058) & 7; }

void wh_set_def_antenna(wyn_hal *hal, ULONG antenna)
{
    hal->def_antenna = antenna & 7;
    wh_reg_write(hal, 0x8058, antenna & 7);
}

int wh_set_antenna_switch(wyn_hal *hal, ULONG index)
{
    // The entry count is per band: without a current channel there is none.
    if (!hal->curchan)
        return WH_STATUS_INVALID_ARG;
    ULONG count = hal->caps.ant_switch_count[on_2ghz(hal) ? 1 : 0];
    ULONG value = 0;
    // The index is checked before the EEPROM is asked, and the register is written only after a
    // successful lookup, so a refused index leaves the antenna switch as it was.
    if (index >= count || wh_eeprom_get_antenna_config(hal, &hal->curchan->chan, index, &value) != 0)
        return WH_STATUS_INVALID_ARG;
    wh_reg_write(hal, 0x9964, value);
    return 0;
}

int wh_chainmask_for_channel(wyn_hal *hal, ULONG mode, ULONG, UCHAR *mask1, UCHAR *mask2, ULONG *changed)
{
    // Other versions only record the mode: the masks and the changed flag stay as the caller
    // passed them.
    if (hal->mac_version != 128 && hal->mac_version != 384) {
        hal->chain_mode_sel = mode;
        return 1;
    }
    // The first call on these versions keeps the caller's masks as the ones mode 0 brings back, so
    // it must be made with the full masks and not with already reduced ones.
    if (!hal->chainmask_saved_valid) {
        hal->chainmask_saved[0] = *mask1;
        hal->chainmask_saved[1] = *mask2;
        hal->chainmask_saved_valid = 1;
    }
    switch (mode) {
    case 0:
        *mask1 = hal->chainmask_saved[0];
        *mask2 = hal->chainmask_saved[1];
        break;
    case 1:
        *mask1 = 1;
        *mask2 = 1;
        break;
    case 2:
        *mask2 = 2;
        // mask1 moves to the second chain only when tx_chainmask is above 2, for example 3;
        // otherwise it keeps the caller's value while mask2 still changes.
        if (hal->caps.tx_chainmask > 2)
            *mask1 = 2;
        break;
    default:
        return 1;
    }
    *changed = 1;
    return 1;
}

ULONG wh_read_chain_regs(wyn_hal *hal)
{
    ULONG b0 = wh_reg_read(hal, 0x9cfc) & 0xff;
    // With bit 6 of 0xa268 set, the two upper register blocks trade places. Choosing the address
    // here keeps the second and third result bytes in the same chain order either way.
    bool swapped = (wh_reg_read(hal, 0xa268) & 0x40) != 0;
    ULONG b1 = wh_reg_read(hal, swapped ? 0xbcfc : 0xacfc) & 0xff;
    ULONG b2 = wh_reg_read(hal, swapped ? 0xacfc : 0xbcfc) & 0xff;
    return b0 | b1 << 8 | b2 << 16;
}

void wh_enable_desc_tpc(wyn_hal *hal)
{
    hal->cfg.desc_tpc = 1;
    wh_reg_write(hal, 0x993c, 127);
}

// ---- Baseband measurements ------------------------------------------------------------------------------
ULONG wh_start_bb_measure(wyn_hal *hal)
{
    ULONG v = wh_reg_read(hal, 0x99dc);
    // The time is read just before bit 0 starts the measurement, so the caller can age it from the
    // returned value. wh_bb_measure_done reports the end when that bit reads 0 again.
    ULONG tsf = wh_reg_read(hal, 0x804c);
    wh_reg_write(hal, 0x99dc, v | 1);
    return tsf;
}

int wh_bb_measure_done(wyn_hal *hal) { return (wh_reg_read(hal, 0x99dc) & 1) == 0; }

LONG wh_apply_bb_offset(wyn_hal *hal)
{
    ULONG raw = wh_reg_read(hal, 0x9cf4) & 0xfff;
    // The reading is 12-bit two's complement and is limited to 320 either way: 0xe00 is 3584 -
    // 4096 = -512, which becomes -320.
    LONG v = (raw & 0x800) ? static_cast<LONG>(raw) - 0x1000 : static_cast<LONG>(raw);
    if (v > 320)
        v = 320;
    if (v < -320)
        v = -320;
    ULONG r = wh_reg_read(hal, 0x9810);
    // The offset goes back as 12 bits with bit 12 set beside it, so -320 is written as 0x1ec0.
    // wh_clear_bb_offset drops only bit 12 and leaves the value in the register.
    wh_reg_write(hal, 0x9810, (r & ~0x1fffu) | (static_cast<ULONG>(v) & 0xfff) | 0x1000);
    return v;
}

void wh_clear_bb_offset(wyn_hal *hal) { wh_reg_rmw(hal, 0x9810, 1u << 12, 0); }
ULONG wh_get_bb_offset(wyn_hal *hal) { return wh_reg_read(hal, 0x9810) & 0x1fff; }

ULONG wh_get_cca_reading(wyn_hal *hal)
{
    // The field is one bit wider from version 128 on; a 7-bit mask there would lose its top bit.
    ULONG v = wh_reg_read(hal, 0x9864) >> 12;
    return hal->mac_version < 128 ? v & 0x7f : v & 0xff;
}

ULONG wh_get_rx_gain_reading(wyn_hal *hal)
{
    return wh_reg_read(hal, hal->mac_version < 128 ? 0x9c1c : 0x9c3c) & 0xff;
}

void wh_get_hang_check_mask(wyn_hal *hal, ULONG *mask)
{
    // The tests add up rather than exclude each other: version 64 ends with 2, 1 and 8, a mask of
    // 11, while version 128 gets only 4. A version matching none of them gets 0.
    ULONG v = hal->mac_version, m = 0;
    if (v == 64)
        m |= 2 | 1; // capabilities 52 and 54
    if (v == 128)
        m |= 4;     // capability 68
    if (v == 12 || v == 13 || v == 64)
        m |= 8;     // capability 69
    hal->hang_check_mask = m;
    *mask = m;
}

// ---- Receive thresholds and workarounds -------------------------------------------------------------------
void wh_set_rx_thresholds(wyn_hal *hal, ULONG level)
{
    // These are the largest values of the 7-, 5- and 6-bit fields. Every level other than 0 writes
    // them; level 0 takes the stored thresholds, which must be filled in beforehand.
    ULONG b = 127, c = 127, d = 127, e = 127, f = 31, g = 63;
    if (level == 0) {
        b = hal->rx_thresh[0];
        c = hal->rx_thresh[1];
        d = hal->rx_thresh[2];
        e = hal->rx_thresh[3];
        f = hal->rx_thresh[4];
        g = hal->rx_thresh[5];
    }
    // A repeated level touches no register, so new values in rx_thresh reach the chip only after a
    // change of level.
    if (level == hal->rx_thresh_level)
        return;
    hal->rx_thresh_level = level;
    ULONG v = wh_reg_read(hal, 0x986c);
    wh_reg_write(hal, 0x986c, replace(replace(v, 14, 7, b), 21, 7, c));
    v = wh_reg_read(hal, 0x9868);
    wh_reg_write(hal, 0x9868, replace(replace(replace(v, 17, 7, d), 24, 7, e), 0, 5, f));
    set_field(hal, 0x986c, 8, 6, g);
    v = wh_reg_read(hal, 0x99c0);
    // This register takes the same four 7-bit thresholds again, at other positions, so both sets
    // must be changed together.
    wh_reg_write(hal, 0x99c0, replace(replace(replace(replace(v, 14, 7, b), 21, 7, c), 0, 7, d), 7, 7, e));
    set_field(hal, 0x986c, 0, 1, level == 0 ? 1 : 0);
}

// Here pcu_workaround set to 1 means the normal register values are in place, and 0 that the
// altered ones are. The key cache turns the option off for each key type that needs it and on
// again when the last such key is reset.
int wh_set_rx_timing_option(wyn_hal *hal, ULONG on)
{
    wh_batch_begin(hal);
    if (on) {
        if (hal->pcu_workaround) {
            // The early return has to close the batch opened above.
            wh_batch_end(hal);
            return 1;
        }
        wh_reg_write(hal, 0x9918, hal->rx_timing_saved[0]);
        wh_reg_write(hal, 0x99ec, hal->rx_timing_saved[1]);
        hal->pcu_workaround = 1;
        hal->rx_timing_saved[0] = hal->rx_timing_saved[1] = 0;
    } else {
        // The values are saved only on the first switch off. A second one would otherwise store
        // the altered values as the normal ones, yet it still rewrites the registers for the
        // current band and width.
        if (hal->pcu_workaround) {
            hal->rx_timing_saved[0] = wh_reg_read(hal, 0x9918);
            hal->rx_timing_saved[1] = wh_reg_read(hal, 0x99ec);
        }
        wh_reg_write(hal, 0x99ec, wh_reg_read(hal, 0x99ec) & ~(0x3ffu << 16));
        // The 40 MHz value is double the 20 MHz one in both bands: 308 and 616 on 2 GHz, 440 and
        // 880 otherwise.
        ULONG v = on_2ghz(hal) ? (on_ht40(hal) ? 616 : 308) : (on_ht40(hal) ? 880 : 440);
        wh_reg_write(hal, 0x9918, v);
        hal->pcu_workaround = 0;
    }
    wh_batch_end(hal);
    return 1;
}

// On versions 12 and 13 pcu_workaround has the reverse sense from wh_set_rx_timing_option: 1 means
// the altered values are in place. The two meanings do not meet, because the timing option is used
// on version 64.
int wh_set_rx_seq_workaround(wyn_hal *hal, ULONG on)
{
    ULONG ver = hal->mac_version;
    if (hal->caps.cap_word1 & (1u << 31)) { // capability 39
        if (ver == 64)
            wh_set_rx_timing_option(hal, on);
        return 1;
    }
    if (ver != 12 && ver != 13)
        return 1;
    ULONG *s = hal->rx_ws_saved;
    if (on) {
        // Saved only while the workaround is off. Repeated calls keep the first copy, and the
        // writes below start from that copy, so a new band or width does not build on altered
        // values.
        if (!hal->pcu_workaround)
            for (int i = 0; i < 11; i++)
                s[i] = wh_reg_read(hal, g_rx_ws_regs[i]);
        bool two = on_2ghz(hal), ht40 = on_ht40(hal);
        wh_reg_write(hal, 0x9850, replace(s[WS_9850], 20, 8, 0xde));
        wh_reg_write(hal, 0x9858, replace(s[WS_9858], 12, 6, 0));
        wh_reg_write(hal, 0x9860, replace(s[WS_9860], 3, 3, 3));
        wh_reg_write(hal, 0x9924, replace(s[WS_9924], 0, 8, 0x1d));
        wh_reg_write(hal, 0x9944, replace(s[WS_9944], 28, 1, 0));
        wh_reg_write(hal, 0xa388, replace(s[WS_A388], 26, 1, 1));
        wh_reg_write(hal, 0x99ac, replace(s[WS_99AC], 0, 8, 0));
        wh_reg_write(hal, 0x99bc, replace(s[WS_99BC], 9, 7, 0x0e));
        wh_reg_write(hal, 0x9844, replace(s[WS_9844], 0, 14, two ? 0x16a0 : 0x161e));
        wh_reg_write(hal, 0xa228, replace(s[WS_A228], 9, 8, two ? 0x11 : 0));
        wh_reg_write(hal, 0x9918, two ? (ht40 ? 132 : 66) : (ht40 ? 120 : 60));
        // The value is not needed; reading a register back pushes the posted writes out to the
        // chip before the flag changes.
        wh_reg_read(hal, 0x99ac);
        hal->pcu_workaround = 1;
    } else if (hal->pcu_workaround) {
        for (int i = 0; i < 11; i++)
            wh_reg_write(hal, g_rx_ws_regs[i], s[i]);
        wh_reg_read(hal, 0x99ac);
        std::memset(s, 0, sizeof hal->rx_ws_saved);
        hal->pcu_workaround = 0;
    }
    return 1;
}

// ---- Used by the reset ---------------------------------------------------------------------------------
void wh_clear_reg_981c(wyn_hal *hal) { wh_reg_write(hal, 0x981c, 0); }

void wh_rfkill_arm(wyn_hal *hal)
{
    wh_reg_rmw(hal, 0x4054, 0, 1u << 15);
    wh_reg_rmw(hal, 0x405c, 0xf0, 0);
    // The pin becomes an input before bit 13 of 0x9800 is set; keep that order when adding steps.
    WH_CALL_OR(hal, wh_gpio_cfg_input, 0, hal->rfkill_pin);
    wh_reg_rmw(hal, 0x9800, 0, 1u << 13);
    // Capability 25 sub-id 3 is not supported by this family: nothing follows.
}
