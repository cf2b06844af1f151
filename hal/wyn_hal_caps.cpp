// The capability, configuration, version and diagnostic queries that both
// chip families share.
#include <cstring>
#include "hal/wyn_hal_reg.h"

namespace {

// Capability answers are status codes, so success is 0. A caller must compare with 0 and not test
// the answer as a boolean.
constexpr int YES = 0;
constexpr int NO = WH_STATUS_NOT_SUPPORTED;
// Kept apart from NO: this answers a capability number that the query does not know, while NO
// answers a known one that is absent.
constexpr int UNKNOWN = WH_STATUS_INVALID_ARG;

// Turns bit n of a capability word into YES or NO. n must be below 32, since a larger shift is
// undefined.
int bit(ULONG word, ULONG n) { return (word >> n) & 1 ? YES : NO; }

// Answers YES for any number, zero included, so the caller has to look at the stored result as
// well.
int value(ULONG *result, ULONG v)
{
    *result = v;
    return YES;
}

// Capabilities that also need the configuration's feature bit 0 set and
// one of its other bits clear.
int featured(const wyn_hal *hal, ULONG word, ULONG n, ULONG clear_bit)
{
    // Bit 0 of the feature word must be set and clear_bit must be clear before the hardware bit
    // counts. For capability 120, a feature word of 1 lets bit 29 of the second word decide, while
    // 3 gives NO whatever that bit says.
    ULONG f = hal->cfg.feature_word;
    if (!(f & 1) || (f & (1u << clear_bit)))
        return NO;
    return bit(word, n);
}

// Reads byte by byte, low byte first, so the buffer needs no alignment and the format does not
// depend on the processor. Bytes 34 12 in hex give 0x1234.
ULONG get16(const UCHAR *p) { return p[0] | ULONG(p[1]) << 8; }
ULONG get32(const UCHAR *p) { return get16(p) | get16(p + 2) << 16; }
// Stores the low 16 bits only; higher bits of v are dropped. put32 relies on this for its lower
// half.
void put16(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
void put32(UCHAR *p, ULONG v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Input sizes of the requests that take an input.
LONG diag_in_size(ULONG request)
{
    // A result of 0 means that no fixed size is enforced by the common check. Request 13 also
    // lands there, because its list varies in length and is checked in its own case.
    switch (request) {
    case 17:
    case 28:
        return 2;
    case 18:
    case 24:
        return 4;
    case 25:
        return 8;
    default:
        return 0;
    }
}

// Registers an outside caller must not read: the key cache would give the
// keys away, and a read of a read-to-clear interrupt copy eats the causes the
// interrupt path has not seen yet. Whole 32-bit words from `first` to `last`.
bool diag_protected(ULONG first, ULONG last)
{
    // Both ends are inclusive, and each upper end is the last byte of a word.
    static const ULONG ranges[][2] = {
        {WH_KEYCACHE_BASE, 0x97ff}, // key cache
        {0x00c0, 0x00cb},           // read-to-clear primary and transmit status
        {0x00d8, 0x00db},           // read-to-clear timer status
    };
    // Widening to whole words catches unaligned addresses. A request for 0xc9 alone becomes 0xc8
    // to 0xcb and hits the second range, while 0xbd becomes 0xbc to 0xbf and misses it.
    first &= ~3u;
    last |= 3u;
    // Two ranges overlap when each begins no later than the other ends. This needs first not above
    // last, which the callers ensure.
    for (const auto &r : ranges)
        if (first <= r[1] && last >= r[0])
            return true;
    return false;
}

} // namespace

// ---- Capabilities ----------------------------------------------------------------------------------
int wh_get_capability(wyn_hal *hal, ULONG cap, ULONG sub, ULONG *result)
{
    // Answers come in two forms: value() stores a number and reports YES, while bit() reports only
    // through the return code and leaves the result untouched.
    const wyn_hal_capabilities &c = hal->caps;
    const ULONG w1 = c.cap_word1, w2 = c.cap_word2, w3 = c.cap_word3;
    switch (cap) {
    case 0:
        return value(result, c.regdomain);
    // These numbers are known but absent in both families, so they answer NO instead of falling
    // into the default.
    case 1:
    case 2:
    case 3:
    case 5:
    case 20:
    case 22:
    case 58:
    case 59:
    case 99:
        return NO;
    case 6:
        return value(result, c.keycache_size);
    case 7:
        return value(result, c.txq_count);
    case 9:
        return bit(w1, 16);
    // The sense is inverted here: a set bit 15 means that the capability is missing.
    case 10:
        return (w1 & (1u << 15)) ? NO : YES;
    case 11:
        return value(result, hal->cap11_value);
    case 12:
    case 13:
    case 14:
        // Capabilities 12, 13 and 14 map to bits 2, 3 and 4.
        return bit(w1, cap - 10);
    case 15:
        switch (sub) {
        case 0:
            return YES;
        case 1:
            // The casts carry the sign of a 16-bit limit up to 32 bits, so a stored 0xffff is
            // reported as 0xffffffff, which is -1, and not as 65535.
            return value(result, static_cast<ULONG>(static_cast<LONG>(static_cast<SHORT>(hal->tx_power_limit))));
        case 2:
        case 3:
        case 4:
            // Sub-items 2 to 4 map to entries 0 to 2. Sub-item 3 reads the entry that
            // wh_set_capability writes.
            return value(result, hal->cap15_values[sub - 2]);
        default:
            return NO;
        }
    case 18:
        return bit(w1, 17);
    case 19:
        return bit(w1, 18);
    case 21:
        return bit(w1, 8);
    case 23:
        return bit(w1, 20);
    case 24:
        return bit(w1, 21);
    case 25:
        switch (sub) {
        case 0:
            return bit(w1, 28);
        case 1:
            return hal->ant_div_enable ? YES : NO;
        case 2:
            // Packs the enable flag into bit 16 and the low six bits of the state below it.
            // Enabled with state 5 gives 0x10005.
            return value(result, (hal->ant_div_enable ? 1u << 16 : 0) | (hal->ant_div_state & 0x3f));
        default:
            return NO;
        }
    case 28:
        return YES;
    case 29:
        if (sub == 0)
            return hal->host_if ? YES : NO;
        if (sub == 1)
            return hal->cfg.host_if_mode == 1 ? YES : NO;
        return NO;
    case 30:
        return bit(w1, 22);
    case 31:
        return bit(w1, 26);
    case 32:
        return bit(w1, 27);
    case 33:
        return value(result, c.tx_chainmask);
    case 34:
        return value(result, c.rx_chainmask);
    case 35:
        return value(result, c.eeprom_capword);
    case 36:
        return value(result, c.gpio_pins);
    case 37:
    case 38:
    case 39:
        // Capabilities 37 to 39 map to bits 29 to 31, the top of the first word.
        return bit(w1, cap - 8);
    case 40:
    case 41:
        return bit(w2, cap - 40);
    // The limit is stored even when it is zero, and the return code then says NO.
    case 42:
        *result = c.limit16;
        return c.limit16 ? YES : NO;
    case 44:
        return value(result, hal->dfs_domain);
    case 45:
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
        // Capabilities 45 to 50 map to bits 2 to 7 of the second word.
        return bit(w2, cap - 43);
    case 51:
        return value(result, c.value_2944);
    case 55:
        return bit(w2, 8);
    case 56:
    case 57:
        return value(result, 1);
    case 62:
        return bit(w2, 11);
    case 63:
        return bit(w2, 12);
    case 64:
        return bit(w2, 13);
    case 65:
        return value(result, c.value_64a);
    case 66:
        return value(result, c.value_64b);
    case 70:
        return value(result, c.cfg_copy);
    case 71:
        return value(result, c.eeprom_value24);
    case 73:
        return value(result, c.bytes8[2]);
    case 74:
        return value(result, c.bytes8[0]);
    case 75:
        return bit(w2, 15);
    case 76:
    // Capabilities 76 to 79 read bytes 2 to 5. Byte 2 is also capability 73, but there a zero
    // still answers YES, while here a zero answers NO.
    case 77:
    case 78:
    case 79:
        *result = c.bytes8[cap - 74];
        return *result ? YES : NO;
    case 80:
        // Only bytes 6 and 7 belong to this capability, so a larger sub-item is refused before it
        // is used as an index.
        if (sub > 1)
            return NO;
        return value(result, c.bytes8[6 + sub]);
    case 82:
        return value(result, c.eeprom_value24);
    case 83:
        return bit(w2, 10);
    case 85:
    case 86:
    case 87:
    case 88:
        return value(result, 0xffffffffu);
    case 90:
        return bit(w2, 14);
    case 91:
        // The bit is delivered as a number with YES, so a cleared bit shows only in the result.
        // Capability 103 differs: it stores its bit and also repeats it in the return code.
        return value(result, (w2 >> 17) & 1);
    case 94:
        return value(result, (w2 >> 20) & 1);
    case 95:
        return hal->cap95_flag ? YES : NO;
    case 96:
        return bit(w1, 23);
    case 100:
        return value(result, c.bytes8[1]);
    case 101:
        return bit(w2, 21);
    case 102:
        return value(result, c.value_2000);
    case 103:
        *result = (w2 >> 22) & 1;
        return *result ? YES : NO;
    case 104:
        return bit(w2, 23);
    case 105:
        return bit(w2, 24);
    case 109:
        return value(result, c.value_3000);
    case 114:
    case 115:
        return value(result, 2);
    case 118:
        return bit(w3, 3);
    case 121:
        return bit(w3, 4);
    case 120:
        return featured(hal, w2, 29, 1);
    case 126:
        return featured(hal, w2, 30, 2);
    case 127:
        return featured(hal, w2, 31, 3);
    case 125:
        return value(result, c.eeprom_p31);
    case 128:
    case 129:
    case 130:
        // One offset picks both bits: capability 128 uses bit 0 of the third word and is turned
        // off by feature bit 4, and 130 uses bit 2 and feature bit 6.
        return featured(hal, w3, cap - 128, cap - 124);
    default:
        return UNKNOWN;
    }
}

// Returns 1 when the value was taken and 0 when it was not, the opposite of the query's
// convention. The status is written only for a pair that is not handled here.
int wh_set_capability(wyn_hal *hal, ULONG cap, ULONG sub, ULONG value, ULONG *status)
{
    if (cap == 15 && sub == 3) {
        // Values above 4 are stored as 4, so a later query may return less than was set.
        hal->cap15_values[1] = value > 4 ? 4 : value;
        return 1;
    }
    if (cap == 25 && sub == 1) {
        // The state is reset only on the step from disabled to enabled, so enabling twice keeps
        // it. The test has to come before the flag is overwritten below.
        if (value && !hal->ant_div_enable)
            hal->ant_div_state = 0;
        hal->ant_div_enable = value != 0;
        return 1;
    }
    // This pair can be queried but not set. It is refused without touching the status.
    if (cap == 25 && sub == 2)
        return 0;
    *status = UNKNOWN;
    return 0;
}

// ---- Configuration and versions ------------------------------------------------------------------------
int wh_get_config_param(wyn_hal *hal, ULONG index, ULONG *result)
{
    // Returns the size of the stored value, 4 bytes, or 0 for an index without a parameter, in
    // which case the result is left alone.
    const wyn_hal_cfg_block &c = hal->cfg;
    ULONG v;
    switch (index) {
    case 0: v = c.bcn_timing_a; break;
    case 1: v = c.bcn_timing_d; break;
    case 2: v = c.bcn_timing_s; break;
    case 3: v = c.sta_id_option; break;
    case 4: v = c.mac2040_inhibit; break;
    case 5: v = c.band_select_fixed; break;
    case 6: v = c.band_select_dynamic; break;
    case 7: v = c.host_if_mode; break;
    case 8: v = c.tessel_3; break;
    case 9: v = c.host_if_variant; break;
    case 10: v = c.host_if_power; break;
    case 11: v = c.host_if_power_enable; break;
    case 12: v = c.tessel_4; break;
    case 13: v = c.tessel_8; break;
    case 14: v = c.carried_44; break;
    case 15: v = c.ht_enable; break;
    case 17: v = c.tessel_eeprom_34; break;
    case 18:
    case 19:
    case 20:
    // Indexes 18 to 21 map to entries 0 to 3.
    case 21: v = c.ani_start[index - 18]; break;
    case 22: v = c.ani_enable; break;
    case 23: v = c.tessel_ani_23; break;
    case 24: v = c.tessel_ani_24; break;
    case 25: v = c.tessel_ani_25; break;
    case 26: v = c.tessel_ani_26; break;
    case 27: v = c.tessel_ani_27; break;
    // Only the low eight bits are reported, so a value of -1 would be seen as 255.
    case 28: v = static_cast<UCHAR>(c.tessel_ani_28); break;
    case 29: v = static_cast<UCHAR>(c.tessel_ani_29); break;
    case 30: v = c.chain_mode_init; break;
    case 31: v = c.antenna_select_init; break;
    case 32: v = c.no_fcc_mac128; break;
    case 33: v = c.periodic_cal_test; break;
    case 36: v = c.antenna_config_index; break;
    case 38: v = c.carried_47; break;
    default:
        return 0;
    }
    *result = v;
    return 4;
}

ULONG wh_get_version(wyn_hal *hal, ULONG item)
{
    switch (item) {
    case 0: return hal->magic;
    case 1: return hal->mac_version;
    case 2: return hal->mac_rev;
    case 3: return hal->phy_rev;
    case 4: return hal->analog5_rev;
    case 5: return hal->analog2_rev;
    default: return 0;
    }
}

// Reports the setting from the configuration copy and does not ask the chip.
ULONG wh_get_ani_enabled(wyn_hal *hal) { return hal->cfg.ani_enable; }

// ---- Diagnostics -----------------------------------------------------------------------------------------
ULONG wh_dump_registers(wyn_hal *hal, const ULONG (*ranges)[2], ULONG nranges, void *out, ULONG out_size)
{
    UCHAR *p = static_cast<UCHAR *>(out);
    ULONG left = out_size;
    // Each range needs at least eight bytes: four for its header and four for one register. With
    // less room the dump stops, so no header is left without data.
    for (ULONG r = 0; r < nranges && left > 7; r++) {
        ULONG start = ranges[r][0], end = ranges[r][1];
        // The header holds the start in its upper half and the end in its lower half. Range 0x8000
        // to 0x8008 gives 0x80008008, followed by three registers, 16 bytes in all.
        put32(p, (end & 0xffff) | start << 16);
        p += 4;
        left -= 4;
        // The address is 64 bits wide so that stepping past an end near 0xffffffff goes above it
        // instead of wrapping to 0 and carrying on from there.
        ULONGLONG a = start;
        // The first register is read before the end is tested, so a range whose end lies below its
        // start still yields one register.
        do {
            put32(p, wh_reg_read(hal, static_cast<ULONG>(a)));
            p += 4;
            left -= 4;
            a += 4;
        } while (a <= end && left > 3);
    }
    // The bytes written are what the room has shrunk by, so a dump cut short reports its true
    // length.
    return out_size - left;
}

int wh_get_diag_state(wyn_hal *hal, ULONG request, const void *in, ULONG in_size, void *out,
                      ULONG *out_size, ULONG caller)
{
    const UCHAR *ip = static_cast<const UCHAR *>(in);
    UCHAR *op = static_cast<UCHAR *>(out);
    ULONG room = out_size ? *out_size : 0;
    LONG want = diag_in_size(request);
    if (want && (static_cast<LONG>(in_size) != want || !in))
        return 0;
    // Every answer goes into the caller's buffer; the caller sees no memory of the handle.
    auto answer = [&](const void *data, ULONG n) {
        // When the answer does not fit, nothing is copied and the caller's size stays as it was.
        if (!op || room < n)
            return 0;
        std::memcpy(op, data, n);
        *out_size = n;
        return 1;
    };
    switch (request) {
    case 0: {
        // The record is built byte by byte at fixed offsets, so its layout does not depend on
        // structure padding. The 16-bit fields keep only the low half of their source.
        UCHAR id[16];
        put16(id, hal->devid);
        put16(id + 2, hal->version_probed);
        put32(id + 4, hal->mac_version);
        put16(id + 8, hal->mac_rev);
        put16(id + 10, hal->phy_rev);
        put16(id + 12, hal->analog5_rev);
        put16(id + 14, hal->analog2_rev);
        return answer(id, sizeof id);
    }
    case 1: {
        void *image = nullptr;
        ULONG n = WH_CALL_OR(hal, wh_eeprom_get_image, 0u, &image);
        // The pointer starts as null and stays so unless the operation fills it, which tells a
        // missing image from a real one.
        return image ? answer(image, n) : 0;
    }
    case 13: {
        // The list is as long as the input: the dump never reads past it.
        if (in_size == 0 || in_size % 8 || !in || !op)
            return 0;
        // The whole list is checked before anything is read.
        for (ULONG i = 0; caller != WH_DIAG_DRIVER && i < in_size / 8; i++) {
            // Each list entry is eight bytes: a start and an end, both with the low byte first.
            ULONG start = get32(ip + 8 * i), end = get32(ip + 8 * i + 4);
            // For a reversed range the dump reads just the register at the start, so the start
            // also serves as the end in this check.
            if (diag_protected(start, end < start ? start : end))
                return 0;
        }
        ULONG done = 0;
        for (ULONG i = 0; i < in_size / 8; i++) {
            const ULONG range[1][2] = {{get32(ip + 8 * i), get32(ip + 8 * i + 4)}};
            // Every range is appended behind the previous ones and may use only the room still
            // left.
            ULONG n = wh_dump_registers(hal, range, 1, op + done, room - done);
            // Zero means that fewer than eight bytes were left. The ranges dumped so far still
            // count as a successful answer.
            if (n == 0)
                break;
            done += n;
        }
        *out_size = done;
        return 1;
    }
    case 17: {
        USHORT w = 0;
        if (!WH_CALL_OR(hal, wh_eeprom_read, 0, get16(ip), &w))
            return 0;
        UCHAR b[2];
        put16(b, w);
        return answer(b, 2);
    }
    // The input is the EEPROM offset in two bytes and the new word in the next two. Writes are
    // open to the driver alone, and nothing is put in the output.
    case 18:
        if (caller != WH_DIAG_DRIVER)
            return 0;
        return WH_CALL_OR(hal, wh_eeprom_write, 0, get16(ip), static_cast<USHORT>(get16(ip + 2))) ? 1 : 0;
    case 24: {
        // One address is passed as both ends, and diag_protected widens it to its whole word. The
        // driver itself may read every register.
        if (caller != WH_DIAG_DRIVER && diag_protected(get32(ip), get32(ip)))
            return 0;
        UCHAR b[4];
        put32(b, wh_reg_read(hal, get32(ip)));
        return answer(b, 4);
    }
    // The input is the register address followed by the value, four bytes each.
    case 25:
        if (caller != WH_DIAG_DRIVER)
            return 0;
        wh_reg_write(hal, get32(ip), get32(ip + 4));
        return 1;
    case 26: {
        UCHAR b[4];
        put32(b, hal->bus_handle);
        return answer(b, 4);
    }
    case 28: {
        ULONG st = 0;
        wh_set_capability(hal, 0, 0, get16(ip), &st);
        return 0;
    }
    case 29: {
        ULONG rd = 0;
        wh_get_capability(hal, 0, 0, &rd);
        UCHAR b[2];
        put16(b, rd);
        return answer(b, 2);
    }
    default:
        return 0;
    }
}
