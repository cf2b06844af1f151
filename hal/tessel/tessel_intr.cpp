// The legacy family's interrupt mask translation, GPIO lines, LED control
// bits, power modes and wake-on-WLAN pattern matcher.
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"

namespace {

constexpr ULONG ISR_P = 0x0080, ISR_S0 = 0x0084, ISR_S1 = 0x0088, ISR_S2 = 0x008c;
constexpr ULONG IMR_P = 0x00a0, IMR_S2 = 0x00ac, IER = 0x0024;
constexpr ULONG ISR_P_RAC = 0x00c0, ISR_S0_RAC = 0x00c4, ISR_S1_RAC = 0x00c8;
// These bits sit at the same positions in the driver's mask and in the chip's primary status and
// mask registers, so a plain AND translates them in both directions.
constexpr ULONG PASS = 0x0107d8be;
constexpr ULONG TX_BITS = (1u << 6) | (1u << 7) | (1u << 8) | (1u << 10);
// The union of the mask column of S2_MAP. A new row there needs its bit here too, or
// wh_tessel_set_interrupts may skip the map.
constexpr ULONG S2_MASK_BITS = 0x6e00000;
constexpr ULONG GPIO_CR = 0x4014, GPIO_DO = 0x4018, GPIO_DI = 0x401c;
constexpr ULONG GPIO_LINES = 6;

// Mask bits of the secondary status 2 and the chip bits that carry them.
const struct {
    ULONG mask, chip;
} S2_MAP[] = {{0x200000, 1u << 24}, {0x400000, 1u << 29}, {0x800000, 1u << 26},
              {0x2000000, 1u << 25}, {0x4000000, 1u << 30}};

// With this capability the read of a RAC register acknowledges the interrupt by itself; without it
// the status has to be written back.
bool read_and_clear(const wyn_hal *hal) { return (hal->caps.cap_word2 & (1u << 16)) != 0; }

// Folds two 10-bit queue fields, at bits 0 and 16, into one queue bitmap: 0x00040001 gives 0x1 |
// 0x4 = 0x5.
ULONG low10_pairs(ULONG v) { return (v & 0x3ff) | ((v >> 16) & 0x3ff); }

} // namespace

// ---- Interrupts --------------------------------------------------------------------------------------
int wh_tessel_is_intr_pending(wyn_hal *hal) { return wh_reg_read(hal, 0x4008) == 1 ? 1 : 0; }

// A result of 1 means the status was read, even if *mask comes out as 0. With skip set, *mask is
// not written at all, so the caller must not use it.
int wh_tessel_get_pending_intrs(wyn_hal *hal, ULONG *mask, ULONG, ULONG, int skip)
{
    if (skip)
        return 0;
    const bool rac = read_and_clear(hal);
    ULONG status = wh_reg_read(hal, ISR_P);
    ULONG collected = 0;
    // All ones is what a bus read gives when the device no longer answers, so bit 23 means nothing
    // then; the check further down ends the call.
    if (status != 0xffffffff && (status & (1u << 23))) {
        // Read before the RAC register, whose read clears the status, and kept apart in collected
        // because that read replaces status.
        ULONG s2 = wh_reg_read(hal, ISR_S2);
        for (const auto &m : S2_MAP)
            if (s2 & m.chip)
                collected |= m.mask;
        if (!rac) {
            wh_reg_write(hal, ISR_S2, s2);
            // ISR_S2 was acknowledged at its source, so its summary bit stays out of the final
            // write to ISR_P.
            status &= ~(1u << 23);
        }
    }
    if (rac)
        status = wh_reg_read(hal, ISR_P_RAC);
    if (status == 0xffffffff) {
        *mask = 0;
        return 0;
    }
    ULONG out = status & PASS;
    if (status & (1u << 19))
        out |= 0x40000000;
    if (status & 0x5)
        out |= WH_INT_RX;
    if (status & (1u << 5))
        out |= 0x20;
    if (status & TX_BITS) {
        out |= WH_INT_TX;
        ULONG s0 = wh_reg_read(hal, rac ? ISR_S0_RAC : ISR_S0);
        ULONG s1 = wh_reg_read(hal, rac ? ISR_S1_RAC : ISR_S1);
        if (!rac) {
            wh_reg_write(hal, ISR_S0, s0);
            wh_reg_write(hal, ISR_S1, s1);
        }
        status &= ~TX_BITS;
        // OR-ed in, so queues noted by an earlier interrupt are not lost before somebody handles
        // them.
        hal->txq_intr_bitmap |= low10_pairs(s0) | low10_pairs(s1);
    }
    out |= collected;
    if (!rac) {
        wh_reg_write(hal, ISR_P, status);
        // The read pushes the posted write out to the chip, so the interrupt is not still raised
        // when the handler returns.
        wh_reg_read(hal, ISR_P);
    }
    *mask = out;
    return 1;
}

ULONG wh_tessel_get_intr_mask(wyn_hal *hal) { return hal->intr_enabled; }

// Returns the previous mask so that a caller can restore it. The master enable goes off first and
// on last, so no interrupt arrives while the two mask registers disagree.
ULONG wh_tessel_set_interrupts(wyn_hal *hal, ULONG mask, int skip)
{
    const ULONG prev = hal->intr_enabled;
    if (skip)
        return prev;
    if (prev & WH_INT_GLOBAL) {
        wh_reg_write(hal, IER, 0);
        wh_reg_read(hal, IER);
    }
    ULONG en = mask & PASS;
    if (mask & WH_INT_TX) {
        // WH_INT_TX alone enables nothing: each primary bit is set only if some queue asked for
        // that event. Entries 0 to 3 go to bits 6, 8, 7 and 10, which is not ascending order.
        const ULONG *q = hal->txq_intr_masks;
        if (q[0])
            en |= 1u << 6;
        if (q[1])
            en |= 1u << 8;
        if (q[2])
            en |= 1u << 7;
        if (q[3])
            en |= 1u << 10;
    }
    if (mask & WH_INT_RX)
        en |= 0x7;
    ULONG s2 = 0;
    if (mask & S2_MASK_BITS) {
        // Secondary causes need both levels: mask 0x200000 sets bit 23 in IMR_P and bit 24 in
        // IMR_S2.
        en |= 1u << 23;
        for (const auto &m : S2_MAP)
            if (mask & m.mask)
                s2 |= m.chip;
    }
    if (mask & 0x40000000)
        en |= 1u << 19;
    wh_reg_write(hal, IMR_P, en);
    wh_reg_read(hal, IMR_P);
    // The AND drops bits 24 to 26 and 28 to 30, so causes no longer wanted go off while the
    // register's other bits are kept.
    wh_reg_write(hal, IMR_S2, (wh_reg_read(hal, IMR_S2) & 0x88ffffff) | s2);
    hal->intr_enabled = mask;
    if (mask & WH_INT_GLOBAL) {
        wh_reg_write(hal, IER, 1);
        wh_reg_read(hal, IER);
    }
    return prev;
}

// ---- GPIO ---------------------------------------------------------------------------------------------
// The chip has six lines; a larger number names no line and changes nothing.
int wh_tessel_gpio_cfg_input(wyn_hal *hal, ULONG line)
{
    if (line >= GPIO_LINES)
        return 0;
    wh_reg_rmw(hal, GPIO_CR, 3u << (2 * line), 0);
    return 1;
}

int wh_tessel_gpio_cfg_output(wyn_hal *hal, ULONG line, ULONG flag)
{
    if (flag || line >= GPIO_LINES)
        return 0;
    wh_reg_rmw(hal, GPIO_CR, 0, 3u << (2 * line));
    return 1;
}

ULONG wh_tessel_gpio_get(wyn_hal *hal, ULONG line)
{
    // A value that cannot be mistaken for a pin level, which is 0 or 1.
    if (line >= GPIO_LINES)
        return 0xffffffff;
    return ((wh_reg_read(hal, GPIO_DI) & 0x2f) >> line) & 1;
}

int wh_tessel_gpio_set(wyn_hal *hal, ULONG line, ULONG value)
{
    if (line >= GPIO_LINES)
        return 0;
    ULONG v = wh_reg_read(hal, GPIO_DO);
    // Only bit 0 of value counts, so a value of 2 drives the line low.
    v = (v & ~(1u << line)) | ((value & 1) << line);
    wh_reg_write(hal, GPIO_DO, v);
    return 1;
}

ULONG wh_tessel_gpio_set_intr(wyn_hal *hal, ULONG line, ULONG level)
{
    if (line >= GPIO_LINES)
        return hal->intr_enabled;
    ULONG v = wh_reg_read(hal, GPIO_CR);
    // Clears the line's direction bits, making it an input, and the whole interrupt field in bits
    // 12 to 16. There is one such field, so a new line replaces the one chosen before.
    v &= ~((3u << (2 * line)) | (0x1fu << 12));
    v |= (line << 12) | (1u << 15);
    if (level)
        v |= 1u << 16;
    wh_reg_write(hal, GPIO_CR, v);
    return wh_tessel_set_interrupts(hal, hal->intr_enabled | WH_INT_GPIO, 0);
}

void wh_tessel_arm_rfkill(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    if (!t->rfkill_present)
        return;
    const ULONG line = (t->rfkill_cfg >> 2) & 0x3f;
    const ULONG polarity = (t->rfkill_cfg >> 1) & 1;
    // The line number comes from the EEPROM: one the chip lacks is not armed.
    if (line >= GPIO_LINES)
        return;
    wh_tessel_gpio_cfg_input(hal, line);
    wh_reg_rmw(hal, 0x9800, 0, 1u << 13);
    if (!t->rfkill_armed) {
        t->rfkill_armed = 1;
        wh_tessel_gpio_set_intr(hal, line, polarity);
        return;
    }
    // From the second call on, the interrupt is armed for the level opposite to the present one:
    // with polarity 1, a pin at 1 gives level 0 and a pin at 0 gives level 1. Arming for the
    // present level would fire again at once.
    ULONG now = wh_tessel_gpio_get(hal, line);
    wh_tessel_gpio_set_intr(hal, line, polarity ^ (now == polarity ? 1u : 0u));
}

// ---- LED ----------------------------------------------------------------------------------------------
// LED-state field values for states 0-6, and for state 7 (a custom pattern
// drives the lines itself, so the chip's own state engine is off); larger
// states are treated as 7.
void wh_tessel_set_led_state(wyn_hal *hal, ULONG state)
{
    static const ULONG table[8] = {0, 1, 1, 1, 1, 2, 2, 0};
    ULONG v = table[state < 8 ? state : 7];
    wh_reg_rmw(hal, 0x4010, 3u << 5, v << 5);
}

void wh_tessel_set_led_bits_a(wyn_hal *hal, ULONG on)
{
    wh_reg_rmw(hal, 0x4010, (1u << 17) | (1u << 19), (on & 0xff) ? (1u << 17) | (1u << 19) : (1u << 19));
}

void wh_tessel_set_led_bits_b(wyn_hal *hal, ULONG on)
{
    wh_reg_rmw(hal, 0x4010, (1u << 18) | (1u << 19), (on & 0xff) ? (1u << 18) | (1u << 19) : (1u << 19));
}

// ---- Power modes ----------------------------------------------------------------------------------
int wh_tessel_set_power_mode(wyn_hal *hal, ULONG mode, int program_chip)
{
    switch (mode) {
    case 0:
        if (program_chip) {
            // Bits 16 and 17 of 0x4004 hold the requested mode: 0 here, 1 and 2 in the cases
            // below.
            auto wake = [&] { wh_reg_write(hal, 0x4004, wh_reg_read(hal, 0x4004) & ~0x30000u); };
            wake();
            wh_delay_us(10);
            auto asleep = [&] {
                ULONG v;
                return !wh_reg_read_checked(hal, 0x4010, &v) || (v & 0x10000) != 0;
            };
            // Polls for at most 40 rounds of 50 us, about 2 ms, and repeats the request each
            // round. A failed read counts as still asleep.
            for (int i = 0; i < 40 && asleep(); i++) {
                wh_delay_us(50);
                wake();
            }
            // A chip that stayed asleep is still in the mode it was.
            if (asleep())
                return 0;
        }
        wh_reg_rmw(hal, 0x8004, 1u << 18, 0);
        break;
    case 1:
        wh_reg_rmw(hal, 0x8004, 0, 1u << 18);
        // Without program_chip only the bit in 0x8004 and the recorded mode change.
        if (program_chip)
            wh_reg_rmw(hal, 0x4004, 0x30000, 0x10000);
        hal->full_sleep = 1;
        break;
    case 2:
        wh_reg_rmw(hal, 0x8004, 0, 1u << 18);
        if (program_chip)
            wh_reg_rmw(hal, 0x4004, 0x30000, 0x20000);
        break;
    default:
        return 0;
    }
    hal->power_mode = mode;
    return 1;
}

// ---- Wake on WLAN ---------------------------------------------------------------------------------
namespace {

ULONG le32(const UCHAR *p) { return p[0] | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
ULONG le16(const UCHAR *p) { return p[0] | ULONG(p[1]) << 8; }

void wake_frame_block(wyn_hal *hal)
{
    // The BSSID, the own address and the BSSID again are packed without gaps, so 0x7018 holds the
    // end of one address and the start of the next.
    const UCHAR *b = hal->bssid, *own = hal->macaddr;
    wh_reg_write(hal, 0x7000, 0x023f001c);
    wh_reg_write(hal, 0x7004, 0);
    wh_reg_write(hal, 0x7008, 0x0007ffff);
    wh_reg_write(hal, 0x700c, 13);
    wh_reg_write(hal, 0x7010, 0x003c0148);
    wh_reg_write(hal, 0x7014, le32(b));
    wh_reg_write(hal, 0x7018, le16(b + 4) | le16(own) << 16);
    wh_reg_write(hal, 0x701c, le32(own + 2));
    wh_reg_write(hal, 0x7020, le32(b));
    wh_reg_write(hal, 0x7024, le16(b + 4));
}

} // namespace

void wh_tessel_wow_add_pattern(wyn_hal *hal, const UCHAR *pattern, const UCHAR *mask, ULONG index, ULONG)
{
    if (index > 5 || !pattern || !mask)
        return;
    wh_reg_write(hal, 0x8154, (wh_reg_read(hal, 0x8154) & 0xff) | (1u << index));
    // The length argument is unused: pattern must always supply 256 bytes and mask 32, enough for
    // one bit per pattern byte. Index 2 lands at 0x7304 and 0x7c40.
    for (ULONG i = 0; i < 64; i++)
        wh_reg_write(hal, 0x7104 + 256 * index + 4 * i, le32(pattern + 4 * i));
    for (ULONG i = 0; i < 8; i++)
        wh_reg_write(hal, 0x7c00 + 32 * index + 4 * i, le32(mask + 4 * i));
}

BOOLEAN wh_tessel_wow_enable(wyn_hal *hal, ULONG flags, ULONG, ULONG, ULONG)
{
    wh_reg_write(hal, 0x8164, 0);
    wh_reg_write(hal, 0x8188, 0);
    wh_reg_write(hal, 0x818c, 0);
    wh_reg_write(hal, 0x8160, 0xff);
    wake_frame_block(hal);
    if (flags & 2)
        wh_reg_write(hal, 0x8150, 1);
    wh_reg_write(hal, GPIO_DO, 0);
    wh_reg_write(hal, GPIO_CR, 0xf);
    wh_reg_write(hal, GPIO_DO, 1);
    wh_reg_rmw(hal, 0x4068, 0, 0x440);
    wh_reg_rmw(hal, 0x4068, 0x40, 0);
    wh_reg_rmw(hal, 0x4068, 0, 0x490);
    return TRUE;
}

ULONG wh_tessel_wow_wakeup(wyn_hal *hal, ULONG)
{
    wh_reg_write(hal, GPIO_DO, 0);
    wh_reg_write(hal, GPIO_CR, 0xf);
    wh_reg_write(hal, GPIO_DO, 2);
    ULONG status = wh_reg_read(hal, 0x8174);
    ULONG v = wh_reg_read(hal, 0x4068);
    wh_reg_write(hal, 0x4068, v | 0x40);
    wh_reg_write(hal, 0x4068, v & ~0x40u);
    return status;
}
