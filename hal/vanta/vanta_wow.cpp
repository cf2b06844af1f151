// Wake on wireless: the wake patterns, arming the MAC and putting it to
// sleep with a keep-alive frame, and the wake reasons on resume.
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"

namespace {

// Programs the chip to wake the host from sleep and reports afterwards why it woke. Patterns are
// loaded first, each noting a bit in hal->wow_events; wh_wow_enable then writes the keep-alive
// frame, arms the events, stops the receiver and stores the full set of armed bits there. On
// resume wh_wow_wake_up filters the status through that set, disarms and zeroes it, so patterns
// must be loaded again before each sleep.
constexpr ULONG REG_WOW = 0x825c;
constexpr ULONG WOW_PATTERNS = 6;
constexpr ULONG EV_PATTERN = 1, EV_2 = 2, EV_4 = 4, EV_8 = 8;

ULONG le32(const UCHAR *p) { return p[0] | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

void write_read(wyn_hal *hal, ULONG reg, ULONG value)
{
    wh_reg_write(hal, reg, value);
    wh_reg_read(hal, reg);
}

// Version 128 qualifies from revision 1 on, later versions at any revision. Enable and wake-up
// share this test, so the restore matches the setup.
bool host_if_power_mode(const wyn_hal *hal)
{
    ULONG v = hal->mac_version;
    return (v > 128 || (v == 128 && hal->mac_rev > 0)) && hal->cfg.host_if_mode == 1;
}

// Twelve control words, then a 24-byte 802.11 null-data header: BSSID, own address, BSSID again.
// Without a current channel the non-CCK rate is used.
void write_keepalive(wyn_hal *hal)
{
    const UCHAR *b = hal->bssid, *m = hal->macaddr;
    bool cck = hal->curchan && (hal->curchan->chan.flags & WH_CHAN_CCK);
    const ULONG words[18] = {
        0x023f001c, 0, 0x00070000, cck ? 0x1bu : 0x0bu, 0, 0, 0, ULONG(hal->tx_chainmask_cur) << 2, 0, 0, 0, 0,
        0x0148u | 61u << 16, le32(b), b[4] | ULONG(b[5]) << 8 | ULONG(m[0]) << 16 | ULONG(m[1]) << 24,
        le32(m + 2), le32(b), b[4] | ULONG(b[5]) << 8,
    };
    for (ULONG i = 0; i < 18; i++)
        wh_reg_write(hal, 0xe000 + 4 * i, words[i]);
}

} // namespace

void wh_wow_apply_pattern(wyn_hal *hal, const UCHAR *pattern, const UCHAR *mask, ULONG index,
                          ULONG length)
{
    if (index >= WOW_PATTERNS)
        return;
    // Only the low byte, one enable bit per pattern, is carried over: 0x03 with index 2 becomes
    // 0x07.
    ULONG en = (wh_reg_read(hal, REG_WOW) & 0xff) | 1u << index;
    wh_reg_write(hal, REG_WOW, en);
    // Copies 256 pattern bytes and 32 mask bytes whatever the length, so both buffers must be that
    // large.
    for (ULONG i = 0; i < 64; i++)
        wh_reg_write(hal, 0xe100 + 256 * index + 4 * i, le32(pattern + 4 * i));
    for (ULONG i = 0; i < 8; i++)
        wh_reg_write(hal, 0xec00 + 32 * index + 4 * i, le32(mask + 4 * i));
    if (hal->mac_version >= 192) {
        // Four lengths share a register, the first in the top byte: index 5 lands in 0x8364 at
        // shift 16.
        ULONG reg = index < 4 ? 0x8360 : 0x8364;
        ULONG shift = 24 - 8 * (index % 4);
        wh_reg_rmw(hal, reg, 0xffu << shift, (length & 0xff) << shift);
    }
    hal->wow_events |= 1u << (8 + index);
}

BOOLEAN wh_wow_enable(wyn_hal *hal, ULONG events, ULONG timer_s, ULONG clear_bssid, ULONG)
{
    ULONG v = hal->mac_version;
    if (host_if_power_mode(hal)) {
        ULONG r = (v == 192 || v == 384) ? 0x4a050b : 0x40073b;
        r |= hal->cfg.host_if_power & 0x4000;
        r = (r & ~0x8000u) | 1u << 18 | 1u << 21;
        wh_reg_write(hal, 0x4004, r);
        if (!(v == 192 && hal->mac_rev <= 1)) {
            // The wake-on-wireless register table.
            const wyn_ini_array &t = hal->ini_wow;
            for (ULONG i = 0; t.rows && i < t.nrows; i++)
                wh_reg_write(hal, t.rows[i * t.ncols], t.rows[i * t.ncols + 1]);
            wh_delay_us(1000);
        }
    }
    // Of these bits only 21 ends up clear; wh_wow_wake_up sets it again.
    wh_reg_rmw(hal, 0x4014, 1u << 15 | 1u << 21 | 1u << 22 | 1u << 28, 1u << 15 | 1u << 22 | 1u << 28);
    wh_reg_rmw(hal, REG_WOW, 0, 1u << 29);
    wh_reg_read(hal, REG_WOW);
    write_read(hal, 0x8260, 0x80922);
    write_read(hal, 0x8274, (events & EV_8) ? 0x40000000 : 0xffffffff);
    write_read(hal, 0x8278, (events && v != 128) ? hal->cfg.wow_timing << 5 : 0xffffffff);
    write_read(hal, 0x8288, 4000);
    write_keepalive(hal);
    wh_reg_rmw(hal, 0x827c, 3, (events & EV_4) ? 0 : 2);
    wh_reg_rmw(hal, 0x8018, 0xff00, 0x20 << 8);
    // Versions below 128 lose this event here, so it is neither armed nor reported.
    if (v < 128)
        events &= ~EV_8;
    wh_reg_rmw(hal, 0x8270, 1, (events & EV_8) ? 1 : 0);
    wh_reg_rmw(hal, REG_WOW, 1u << 16, ((events & EV_2) ? 1u << 16 : 0) | 1u << 18);
    // Keeps the six pattern bits, 8 to 13, and adds the status bits that wake-up will look for.
    ULONG ev = hal->wow_events & 0x3f00;
    if (events & EV_4)
        ev |= 1u << 20;
    if (events & EV_8)
        ev |= 1u << 21;
    if (events & EV_2)
        ev |= 1u << 17;
    if (v >= 192)
        wh_reg_write(hal, 0x8368, 0xff);
    wh_reg_rmw(hal, 0x4014, 0, 0x0f408000);
    if (timer_s) {
        // timer_s must not exceed 4294, or the product overflows 32 bits.
        wh_reg_write(hal, 0x821c, wh_reg_read(hal, 0x804c) + timer_s * 1000000);
        wh_reg_write(hal, 0x823c, 30000000);
        wh_reg_rmw(hal, 0x8240, 0, 0x80);
        wh_reg_rmw(hal, 0x00b8, 0, 0x80);
        wh_reg_rmw(hal, 0x00a0, 0, 1u << 28);
        if (clear_bssid) {
            wh_reg_write(hal, 0x8008, 0);
            wh_reg_write(hal, 0x800c, 0);
        }
    }
    wh_reg_rmw(hal, 0x8004, 1u << 29, 0);
    // Sleep.
    wh_reg_rmw(hal, 0x8004, 0, 1u << 18);
    wh_reg_write(hal, 0x0008, 0x20);
    // On a timeout the settings above stay armed and FALSE is returned.
    BOOLEAN asleep = wh_wait_reg(hal, 0x0008, 4, 0, 100000) ? TRUE : FALSE;
    if (asleep) {
        wh_reg_write(hal, 0x000c, 0);
        if (!(v == 128 && hal->mac_rev > 0))
            wh_reg_write(hal, 0x704c, 2);
    }
    hal->wow_events = ev;
    // A MAC that did not go to sleep will wake nobody.
    return asleep;
}

ULONG wh_wow_wake_up(wyn_hal *hal, ULONG)
{
    ULONG v = hal->mac_version;
    // Must be read before the disarming below. Status bits that were not armed are dropped; a
    // match on pattern 2, bit 10, yields EV_PATTERN without telling which pattern.
    ULONG r = wh_reg_read(hal, REG_WOW) & 0x32ff00 & hal->wow_events;
    wh_reg_rmw(hal, 0x4014, 0xfu << 24, 1u << 21);
    wh_reg_rmw(hal, REG_WOW, 0xff | 1u << 16 | 1u << 18 | 1u << 20 | 1u << 21, 0);
    ULONG reasons = 0;
    if (r & 0xff00)
        reasons |= EV_PATTERN;
    if (r & (1u << 17))
        reasons |= EV_2;
    if (r & (1u << 20))
        reasons |= EV_4;
    if (r & (1u << 21))
        reasons |= EV_8;
    if (v >= 128)
        wh_reg_rmw(hal, 0x4004, 0, 1u << 15 | 1u << 18 | 1u << 21);
    wh_reg_write(hal, 0x8018, 0x700);
    if (host_if_power_mode(hal))
        wh_config_host_if(hal, 1, 0);
    hal->wow_events = 0;
    return reasons;
}

ULONG wh_wow_attach_cleanup(wyn_hal *hal)
{
    wh_reg_rmw(hal, 0x404c, 0, 0x10);
    wh_reg_read(hal, 0x404c);
    return wh_reg_read(hal, 0x4048);
}
