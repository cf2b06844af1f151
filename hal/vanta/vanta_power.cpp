// Reset-register sequences, the PLL, chip power modes and the GPIO pins of
// the 802.11n family.
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {
constexpr ULONG POLL_US = 100000;

// Gives the low four bits of 0x7044. When *ok comes back false the value means nothing, so callers
// have to test both. In this file 1 leads to a power-on reset and 2 counts as awake.
ULONG power_status(wyn_hal *hal, bool *ok)
{
    ULONG v;
    *ok = wh_reg_read_checked(hal, 0x7044, &v);
    return v & 0xf;
}
} // namespace

// ---- Reset-register sequences -------------------------------------------------------------------
BOOLEAN wh_set_reset_reg(wyn_hal *hal, ULONG type)
{
    switch (type) {
    case WH_RESET_WARM:
    case WH_RESET_COLD: {
        // Sampled before the reset writes begin. If bit 12 or 13 of 0x4028 is set, 0x402c is
        // zeroed and 0x4000 gets 0x101 instead of 1.
        bool host_reset = (wh_reg_read(hal, 0x4028) & 0x3000) != 0;
        wh_batch_begin(hal);
        wh_reg_write(hal, 0x704c, 3);
        if (host_reset)
            wh_reg_write(hal, 0x402c, 0);
        wh_reg_write(hal, 0x4000, host_reset ? 0x101 : 1);
        // Cold sets bits 0 and 1, warm just bit 0. The wait below uses mask 3, so it covers both
        // kinds.
        wh_reg_write(hal, 0x7000, type == WH_RESET_COLD ? 3 : 1);
        wh_batch_end(hal);
        wh_delay_us(100);
        wh_reg_write(hal, 0x7000, 0);
        if (!wh_wait_reg(hal, 0x7000, 3, 0, POLL_US))
            return FALSE;
        wh_reg_write(hal, 0x4000, 0);
        // Set once the reset bits have read back as 0; a timeout leaves the old value. set_rf_mode
        // and wh_process_ini test this field, so the reset has to come before them.
        hal->chip_reset_done = 1;
        return TRUE;
    }
    case WH_RESET_POWER_ON:
        wh_batch_begin(hal);
        wh_reg_write(hal, 0x704c, 3);
        wh_reg_write(hal, 0x4000, 1);
        wh_reg_write(hal, 0x7040, 0);
        wh_batch_end(hal);
        wh_delay_us(2);
        wh_reg_write(hal, 0x4000, 0);
        wh_reg_write(hal, 0x7040, 1);
        // Status 2 is the same awake state that wh_set_power_mode polls for.
        if (!wh_wait_reg(hal, 0x7044, 0xf, 2, POLL_US))
            return FALSE;
        if (!wh_probe_revision(hal))
            return FALSE;
        // The power-on sequence ends in a warm reset, so TRUE means that both worked and
        // chip_reset_done is set. The warm case does not recurse further.
        return wh_set_reset_reg(hal, WH_RESET_WARM);
    default:
        return FALSE;
    }
}

// Combines a rate-dependent base with a band-dependent low part. A null channel counts as full
// rate and not 5 GHz. Version 192 on a half-rate 5 GHz channel gives 0x5400 | 0x28 = 0x5428;
// version 64 with no channel gives 0x1400 | 0x58 = 0x1458.
void wh_set_pll(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG ver = hal->mac_version;
    bool old = ver < 64;
    ULONG base = old ? 0xe0 : 0x1400;
    if (chan && (chan->flags & WH_CHAN_HALF))
        base = old ? 0x1e0 : 0x5400;
    else if (chan && (chan->flags & WH_CHAN_QUARTER))
        base = old ? 0x2e0 : 0x9400;
    bool five = chan && (chan->flags & WH_CHAN_5GHZ);
    ULONG pll;
    if (ver < 64)
        pll = base | (five ? 0xa : 0xb);
    else if (ver < 128)
        pll = base | (five ? 0x50 : 0x58);
    else if (ver == 128 && hal->mac_rev > 0 && five) {
        // Must agree with fast_clock_5g as set_rf_mode calls it, with limit 17: "<= 16" here and
        // "< 17" there are the same test. If they drift apart, the PLL and register 0xa200 are set
        // for different clocks.
        bool fast = hal->cfg.fast_clock_enable &&
                    (wh_eeprom_get_param(hal, 14) <= 16 || wh_eeprom_get_param(hal, 17) != 0);
        pll = fast ? 0x142c : 0x2850;
    } else
        pll = base | (five ? 0x28 : 0x2c);
    wh_reg_write(hal, 0x7014, pll);
    if (ver == 320) {
        wh_delay_us(500);
        wh_reg_write(hal, 0x50040, 0x204);
        wh_delay_us(100);
        wh_reg_write(hal, 0x7048, 2);
    }
}

// The PLL is written after the reset, with no channel, so it holds the default value until
// wh_chip_reset sets it for a real one.
BOOLEAN wh_power_on_reset(wyn_hal *hal)
{
    if (!wh_set_reset_reg(hal, WH_RESET_POWER_ON))
        return FALSE;
    wh_set_pll(hal, nullptr);
    return TRUE;
}

BOOLEAN wh_phy_disable(wyn_hal *hal)
{
    if (!wh_set_reset_reg(hal, WH_RESET_WARM))
        return FALSE;
    wh_set_pll(hal, nullptr);
    return TRUE;
}

// The chip is woken first, and a failed wake stops here before the cold reset is tried.
BOOLEAN wh_disable(wyn_hal *hal)
{
    if (!wh_set_power_mode(hal, 0, 1))
        return FALSE;
    if (!wh_set_reset_reg(hal, WH_RESET_COLD))
        return FALSE;
    wh_set_pll(hal, nullptr);
    return TRUE;
}

// ---- Power modes ---------------------------------------------------------------------------------
int wh_set_power_mode(wyn_hal *hal, ULONG mode, int set_chip)
{
    switch (mode) {
    case 0: // awake
        if (set_chip) {
            bool ok;
            ULONG st = power_status(hal, &ok);
            // Status 1 needs the whole power-on sequence and a new PLL setting before the wake
            // request. A failed status read skips this and leaves the decision to the polling
            // loop.
            if (ok && st == 1) {
                if (!wh_set_reset_reg(hal, WH_RESET_POWER_ON))
                    return 0;
                wh_set_pll(hal, nullptr);
            }
            // Taken after any power-on reset above, so that only failures from the wake requests
            // and polls below are forgiven, not those of the reset.
            const ULONG lost = wh_reset_failures(hal);
            wh_reg_rmw(hal, 0x704c, 0, 1);
            wh_delay_us(50);
            int tries = 0;
            while (!((st = power_status(hal, &ok)) == 2 && ok)) {
                // Gives up at the 201st poll that is not awake, after 50 + 200 * 50 = 10050 us of
                // delays. Returning here leaves power_mode at its old value.
                if (tries++ == 200)
                    return 0;
                wh_delay_us(50);
                wh_reg_rmw(hal, 0x704c, 0, 1);
            }
            // The chip answered awake: the wake requests lost on the way
            // were made good by those that followed.
            wh_reset_failures_forgive(hal, lost);
        }
        // Awake clears bit 18 only after the chip has answered, while both sleep modes set it
        // before they touch 0x704c.
        wh_reg_rmw(hal, 0x8004, 1u << 18, 0);
        break;
    case 1: // full sleep
        wh_reg_rmw(hal, 0x8004, 0, 1u << 18);
        if (set_chip) {
            wh_reg_rmw(hal, 0x704c, 1, 0);
            wh_reg_write(hal, 0x4000, 0x101);
            if (hal->mac_version != 320 && hal->mac_version != 13 && hal->mac_version != 12)
                wh_reg_rmw(hal, 0x7040, 1, 0);
        }
        hal->has_slept = 1;
        // Waking through case 0 does not clear this; wh_chip_reset does. Until then reset_held
        // skips the noise-floor read and refuses the fast channel change.
        hal->full_sleep = 1;
        break;
    case 2: // network sleep
        wh_reg_rmw(hal, 0x8004, 0, 1u << 18);
        if (set_chip) {
            if (hal->caps.cap_word2 & (1u << 5))
                wh_reg_rmw(hal, 0x704c, 1, 0);
            else
                wh_reg_write(hal, 0x704c, 2);
        }
        break;
    default:
        return 0;
    }
    // Reached on success only. With set_chip at 0 the mode is still recorded, though 0x704c was
    // not touched.
    hal->power_mode = mode;
    wyn_hal_set_ps_state(hal, static_cast<USHORT>(mode));
    return 1;
}

// ---- GPIO, first bank -------------------------------------------------------------------------------
namespace {
// Maps a caller's signal number to the selector code of the pin: signal 3 becomes 5 and signal 6
// becomes 3. Callers must reject numbers above 6 before indexing.
const UCHAR g_out_signal[7] = {0, 1, 2, 5, 6, 4, 3};

// Interrupt bits of a pin sit at 18 + pin: only pins below 14 have one.
constexpr ULONG GPIO_INTR_PINS = 14;

// The limit of 16 holds whatever the capability says: 0x404c has two bits per pin, so pin 15 uses
// bits 30 and 31 and a higher pin would shift past the word.
bool pin_ok(const wyn_hal *hal, ULONG pin) { return pin < hal->caps.gpio_pins && pin < 16; }

void gpio_select_output(wyn_hal *hal, ULONG pin, ULONG sel)
{
    ULONG reg = pin < 6 ? 0x4060 : pin < 12 ? 0x4064 : 0x4068;
    // Each register holds six pins of five bits. Pin 8 lies in 0x4064 at shift 5 * 2 = 10.
    ULONG shift = 5 * (pin % 6);
    ULONG v = wh_reg_read(hal, reg);
    // Older chips keep this register's second field one bit higher.
    if (reg == 0x4060 && (hal->mac_version < 128 || (hal->mac_version == 128 && hal->mac_rev == 0)))
        v = (v & ~0x3f0u) | (((v >> 4) & 0x1f) << 5);
    wh_reg_write(hal, reg, (v & ~(0x1fu << shift)) | ((sel & 0x1f) << shift));
}
} // namespace

int wh_gpio_cfg_input(wyn_hal *hal, ULONG pin)
{
    if (!pin_ok(hal, pin))
        return 0;
    wh_reg_rmw(hal, 0x404c, 3u << (2 * pin), 0);
    return 1;
}

int wh_gpio_cfg_output(wyn_hal *hal, ULONG pin, ULONG signal)
{
    if (signal > 6 || !pin_ok(hal, pin))
        return 0;
    // The signal is chosen before both drive bits are set, so the pin does not start by driving
    // whatever was selected earlier.
    gpio_select_output(hal, pin, g_out_signal[signal]);
    wh_reg_rmw(hal, 0x404c, 3u << (2 * pin), 3u << (2 * pin));
    return 1;
}

int wh_gpio_cfg_mux_input(wyn_hal *hal, ULONG pin, ULONG signal)
{
    if (signal > 6 || !pin_ok(hal, pin))
        return 0;
    gpio_select_output(hal, pin, g_out_signal[signal]);
    // Unlike wh_gpio_cfg_output, this clears the drive bits: the selector is set but the pin stays
    // an input.
    wh_reg_rmw(hal, 0x404c, 3u << (2 * pin), 0);
    return 1;
}

ULONG wh_gpio_get(wyn_hal *hal, ULONG pin)
{
    if (!pin_ok(hal, pin))
        return 0xffffffff;
    ULONG v;
    // A read that failed over WMI reads as low.
    if (!wh_reg_read_checked(hal, 0x4048, &v))
        return 0;
    ULONG ver = hal->mac_version;
    if (ver == 320)
        return v == WH_REG_READ_FAILED ? 0 : (v >> (16 + pin)) & 1;
    // The first input bit depends on the version. On version 192 it is 12, so pin 3 is read from
    // bit 15.
    ULONG start = ver >= 384 ? 11 : ver >= 192 ? 12 : ver < 128 ? 14 : 10;
    return (v >> (start + pin)) & 1;
}

int wh_gpio_set(wyn_hal *hal, ULONG pin, ULONG value)
{
    if (!pin_ok(hal, pin))
        return 0;
    ULONG bit = value & 1;
    // Version 320 takes the level inverted: value 1 writes a 0 bit.
    if (hal->mac_version == 320)
        bit ^= 1;
    wh_reg_rmw(hal, 0x4048, 1u << pin, bit << pin);
    return 1;
}

void wh_gpio_set_intr(wyn_hal *hal, ULONG pin, ULONG kind)
{
    static const ULONG regs[4] = {0x403c, 0x4030, 0x402c, 0x4034};
    if (!pin_ok(hal, pin) || pin >= GPIO_INTR_PINS)
        return;
    ULONG bit = 1u << (18 + pin);
    if (kind == 2) {
        for (ULONG r : regs)
            wh_reg_rmw(hal, r, bit, 0);
        wh_reg_rmw(hal, 0x4028, 0, bit);
    } else {
        // Polarity is settled before the enables below. A kind other than 0, 1 or 2 keeps the
        // present polarity and still enables the pin.
        if (kind == 0)
            wh_reg_rmw(hal, 0x4050, 0, 1u << pin);
        else if (kind == 1)
            wh_reg_rmw(hal, 0x4050, 1u << pin, 0);
        for (ULONG r : regs)
            wh_reg_rmw(hal, r, 0, bit);
    }
    // Read back from the chip and shifted down, so bit 0 stands for pin 0. Disabling a pin
    // refreshes it too.
    hal->gpio_intr_mask = wh_reg_read(hal, 0x4034) >> 18;
}

// ---- GPIO, second bank ------------------------------------------------------------------------------
namespace {
int gpio2_cfg_input(wyn_hal *hal, ULONG pin)
{
    if (!pin_ok(hal, pin))
        return 0;
    // In this bank a set bit means input and a clear bit output, with one bit per pin instead of
    // two.
    wh_reg_rmw(hal, 0x52000, 0, 1u << pin);
    return 1;
}
int gpio2_cfg_output(wyn_hal *hal, ULONG pin, ULONG signal)
{
    if (signal != 0 || !pin_ok(hal, pin))
        return 0;
    wh_reg_rmw(hal, 0x52000, 1u << pin, 0);
    return 1;
}
ULONG gpio2_get(wyn_hal *hal, ULONG pin)
{
    if (!pin_ok(hal, pin))
        return 0xffffffff;
    ULONG v;
    if (!wh_reg_read_checked(hal, 0x52004, &v) || v == WH_REG_READ_FAILED)
        return 0;
    // Levels are inverted here and in gpio2_set, so callers see the same sense as with the first
    // bank.
    return (v & (1u << pin)) ? 0 : 1;
}
int gpio2_set(wyn_hal *hal, ULONG pin, ULONG value)
{
    if (!pin_ok(hal, pin))
        return 0;
    wh_reg_rmw(hal, 0x52008, 1u << pin, ((value & 1) ^ 1) << pin);
    return 1;
}
// This bank has no interrupt setup; the empty function replaces the first bank's, which would
// write registers of the other bank.
void gpio2_set_intr(wyn_hal *, ULONG, ULONG) {}
} // namespace

// Swaps five entries of the ops table. The mux-input entry is not among them.
void wh_gpio2_install(wyn_hal *hal)
{
    hal->ops.wh_gpio_cfg_input = gpio2_cfg_input;
    hal->ops.wh_gpio_cfg_output = gpio2_cfg_output;
    hal->ops.wh_gpio_get = gpio2_get;
    hal->ops.wh_gpio_set = gpio2_set;
    hal->ops.wh_gpio_set_intr = gpio2_set_intr;
}
