// Spectral scan: the baseband reports FFT samples as PHY-error frames.
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Controls the scan through one register that also holds its settings, so no copy lives in the
// handle. Configuring and starting both open PHY-error reporting first and then change the
// register by read-modify-write. Start keeps whatever settings it finds, so they have to be
// configured beforehand.
constexpr ULONG REG_SPECTRAL = 0x9910;
constexpr ULONG SS_ENABLE = 1u << 0, SS_ACTIVE = 1u << 1;

bool mac128(const wyn_hal *hal) { return hal->mac_version == 128; }
// The count field starts at bit 16 and the short-report bit sits directly above it: bit 24 after 8
// count bits on MAC 128, bit 28 after 12 elsewhere. The two helpers must change together.
ULONG count_mask(const wyn_hal *hal) { return mac128(hal) ? 0xff : 0xfff; }
ULONG short_report_bit(const wyn_hal *hal) { return mac128(hal) ? 1u << 24 : 1u << 28; }

void enable_phyerr_reporting(wyn_hal *hal)
{
    wh_reg_rmw(hal, 0x9954, 1, 0xfff000 | 1u << 31);
    wh_reg_rmw(hal, 0x9940, 1u << 14, 0);
    wh_reg_rmw(hal, 0x803c, 0, 1u << 13);
    wh_reg_write(hal, 0x810c, 0xffffffff);
}

} // namespace

ULONG wh_spectral_get_config(wyn_hal *hal, wyn_hal_spectral_params *p)
{
    ULONG r = wh_reg_read(hal, REG_SPECTRAL);
    p->fft_period = static_cast<USHORT>((r >> 4) & 0xf);
    p->scan_period = static_cast<USHORT>((r >> 8) & 0xff);
    p->scan_count = static_cast<USHORT>((r >> 16) & count_mask(hal));
    p->short_report = (r & short_report_bit(hal)) ? 1 : 0;
    // Three bits, doubled, so the result is an even number from 0 to 14.
    p->rssi = ((wh_reg_read(hal, 0x9958) >> 24) & 7) << 1;
    return p->rssi;
}

ULONG wh_spectral_configure(wyn_hal *hal, wyn_hal_spectral_params *p)
{
    enable_phyerr_reporting(hal);
    ULONG r = wh_reg_read(hal, REG_SPECTRAL);
    // 0xffff keeps what the register already holds, here and for the two fields below.
    if (p->fft_period != 0xffff)
        r = (r & ~0xf0u) | (p->fft_period & 0xfu) << 4;
    if (p->scan_period != 0xffff)
        r = (r & ~0xff00u) | (p->scan_period & 0xffu) << 8;
    if (p->scan_count != 0xffff) {
        ULONG count = p->scan_count;
        if (!mac128(hal) && count == 128) {
            count = 0;
            p->scan_count = 0;
        }
        r = (r & ~(count_mask(hal) << 16)) | (count & count_mask(hal)) << 16;
    }
    // There is no keep value here: anything other than 1 turns short reports off.
    if (p->short_report == 1)
        r |= short_report_bit(hal);
    else
        r &= ~short_report_bit(hal);
    if (!mac128(hal))
        r |= 1u << 30;
    wh_reg_write(hal, REG_SPECTRAL, r | SS_ENABLE);
    // The readback overwrites p, so fields passed in as 0xffff come back with their real values.
    return wh_spectral_get_config(hal, p);
}

ULONG wh_spectral_start(wyn_hal *hal)
{
    enable_phyerr_reporting(hal);
    ULONG r = wh_reg_read(hal, REG_SPECTRAL) | SS_ENABLE | SS_ACTIVE;
    wh_reg_write(hal, REG_SPECTRAL, r);
    return r;
}

ULONG wh_spectral_stop(wyn_hal *hal)
{
    ULONG r = wh_reg_read(hal, REG_SPECTRAL) & ~(SS_ENABLE | SS_ACTIVE);
    wh_reg_write(hal, REG_SPECTRAL, r);
    return r;
}

ULONG wh_spectral_is_enabled(wyn_hal *hal) { return wh_reg_read(hal, REG_SPECTRAL) & SS_ENABLE; }
ULONG wh_spectral_is_active(wyn_hal *hal) { return (wh_reg_read(hal, REG_SPECTRAL) & SS_ACTIVE) >> 1; }

// Only an active scan is saved; otherwise the caller gets FALSE and its variable stays untouched.
BOOLEAN wh_spectral_save(wyn_hal *hal, ULONG *saved)
{
    ULONG r = wh_reg_read(hal, REG_SPECTRAL);
    if (!(r & SS_ACTIVE))
        return FALSE;
    *saved = r;
    return TRUE;
}

void wh_spectral_restore(wyn_hal *hal, ULONG saved)
{
    enable_phyerr_reporting(hal);
    if (wh_reg_read(hal, REG_SPECTRAL) != saved)
        wh_reg_write(hal, REG_SPECTRAL, saved | 1u << 24);
}
