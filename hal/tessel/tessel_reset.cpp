// The legacy family's reset onto a channel: the chip reset with its clock,
// the reset-control sequence, the fast channel change, the per-mode board
// values, OFDM timing and spur settings, the per-rate ACK durations and the
// operating mode.
#include <algorithm>
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/wyn_hal_reg.h"

// ---- Channel terms and version groups --------------------------------------------------------------
BOOLEAN wh_tessel_is_2ghz_narrow(ULONG f)
{
    // Besides the CCK flag, a channel qualifies through bit patterns: 0x40 and 0x80 without 0x10,
    // or 0x80 together with one of 0x10000, 0x20000 and 0x40000.
    return (f & WH_CHAN_CCK) || (f & 0xd0) == 0xc0 || (f & 0x10080) == 0x10080 || (f & 0x20080) == 0x20080 ||
           (f & 0x40080) == 0x40080;
}

// The same patterns without the CCK term, so a channel that is narrow only because of WH_CHAN_CCK
// is refused. The reset uses this to decide whether the CCK to OFDM power offset is programmed.
BOOLEAN wh_tessel_is_g_or_2ghz_ht(ULONG f)
{
    return (f & 0xd0) == 0xc0 || (f & 0x10080) == 0x10080 || (f & 0x20080) == 0x20080 || (f & 0x40080) == 0x40080;
}

// Both indices count from 1, so the reset subtracts 1 to reach a column of wh_tessel_ini_modes. On
// an unknown mode the outputs are left unset and the caller must stop.
BOOLEAN wh_tessel_mode_index(ULONG flags, ULONG *modes_ix, ULONG *freq_ix)
{
    switch (wh_tessel_chan_mode(flags)) {
    case WH_TESSEL_MODE_11B: *modes_ix = 3; *freq_ix = 2; return TRUE;
    case WH_TESSEL_MODE_11G: *modes_ix = 4; *freq_ix = 2; return TRUE;
    case WH_TESSEL_MODE_108G: *modes_ix = 5; *freq_ix = 2; return TRUE;
    case WH_TESSEL_MODE_11A: *modes_ix = 1; *freq_ix = 1; return TRUE;
    case WH_TESSEL_MODE_TURBO5: *modes_ix = 2; *freq_ix = 1; return TRUE;
    default: return FALSE;
    }
}

BOOLEAN wh_tessel_radio_3_6(const wyn_hal *hal)
{
    const ULONG major = (hal->analog5_rev >> 4) & 0xf;
    return major >= 3 && major <= 6;
}

BOOLEAN wh_tessel_group_9_10(const wyn_hal *hal) { return hal->mac_version == 9 || hal->mac_version == 10; }

// Paces long table loads with a 1 us pause after every 64th write. The count belongs to the
// caller, so the pacing carries over from one table to the next; a null count means no pauses.
void wh_tessel_ini_write(wyn_hal *hal, ULONG reg, ULONG value, ULONG *count)
{
    wh_reg_write(hal, reg, value);
    if (count && (++*count % 64) == 0)
        wh_delay_us(1);
}

// ---- Reset control ---------------------------------------------------------------------------------
BOOLEAN wh_tessel_stop_dma(wyn_hal *hal)
{
    // Both stop requests go out before the polling starts. With ten passes of 50 us, a busy chip
    // costs about half a millisecond before FALSE is returned.
    wh_reg_rmw(hal, 0x0008, 0, 0x20);
    wh_reg_rmw(hal, 0x0880, 0, 0x3ff);
    for (int i = 0; i < 10; i++) {
        const bool rx = !(wh_reg_read(hal, 0x0008) & 4);
        const bool tx = !(wh_reg_read(hal, 0x0840) & 0x3ff);
        if (rx && tx) {
            ULONG pending = 0;
            // Work still queued shows in the low two bits of each queue's word. The sum is zero
            // only if all ten are empty; otherwise the loop waits and reads everything again.
            for (ULONG q = 0; q < 10; q++)
                pending += wh_reg_read(hal, 0x0a00 + 4 * q) & 3;
            if (pending == 0)
                return TRUE;
        }
        wh_delay_us(50);
    }
    return FALSE;
}

BOOLEAN wh_tessel_set_reset_reg(wyn_hal *hal, ULONG bits)
{
    // On this group bit 0x10 is taken out of the request here, and the failed-stop branch below
    // adds 0x3 rather than 0x13, so the bit never reaches the register.
    const bool g914 = wh_tessel_group_9_14(hal) != FALSE;
    if (g914)
        bits &= ~0x10u;
    // Requests with bit 0 or bit 4 need the chip awake and its DMA drained first. A request of 2,
    // as in wh_tessel_phy_disable, or of 0, the release, goes straight to the register write.
    if (bits & 0x11) {
        if (!wh_tessel_set_power_mode(hal, 0, 1))
            return FALSE;
        wh_reg_write(hal, 0x0024, 0);
        wh_reg_read(hal, 0x0024);
        if (wh_tessel_stop_dma(hal)) {
            wh_delay_us(15);
            wh_reg_read(hal, 0x000c);
            bits &= ~0x10u;
        } else {
            wh_delay_us(15);
            wh_reg_read(hal, 0x000c);
            bits |= g914 ? 0x3u : 0x13u;
            const ULONG v = hal->mac_version;
            // Only the oldest chips take this path, and only after DMA failed to stop. The bytes
            // read are dropped; the 32 reads themselves are what is wanted.
            if (wh_tessel(hal)->extra == 0 && (v < 5 || (v == 5 && hal->mac_rev < 5))) {
                for (int i = 0; i < 32; i++) {
                    UCHAR b[2];
                    wyn_hal_get_bus_data(hal, 6, b, 2);
                }
            }
        }
    }
    wh_reg_read(hal, 0x000c);
    wh_reg_write(hal, 0x4000, bits);
    wh_delay_us(15);
    // Only the low two bits are polled, for up to 100 ms. Request 0x13 waits for 3 under mask 3,
    // request 2 waits for 2 under mask 2, and request 0 takes the full mask so that it waits for
    // both bits to clear.
    const ULONG mask = bits ? bits : 0xffffffff;
    const BOOLEAN ok = wh_wait_reg(hal, 0x4000, mask & 3, bits & 3, 100000) ? TRUE : FALSE;
    // With bit 0 not held, 0x0014 is cleared and the chip is woken again. A failed wake here only
    // skips the read of 0x00c0; the result stays that of the wait above.
    if (!(bits & 1)) {
        wh_reg_write(hal, 0x0014, 0);
        if (wh_tessel_set_power_mode(hal, 0, 1))
            wh_reg_read(hal, 0x00c0);
    }
    return ok;
}

BOOLEAN wh_tessel_chip_reset(wyn_hal *hal, const wyn_hal_channel *chan)
{
    // The reset is a pulse: assert 0x13, wake the chip, then write 0 to release it. Any failed
    // step ends the routine before full_sleep is cleared.
    if (!wh_tessel_set_reset_reg(hal, 0x13) || !wh_tessel_set_power_mode(hal, 0, 1) ||
        !wh_tessel_set_reset_reg(hal, 0))
        return FALSE;
    hal->full_sleep = 0;
    // Without a channel the job ends at the bare reset, and the clock and mode registers are not
    // touched.
    if (!chan)
        return TRUE;
    const ULONG f = chan->flags, v = hal->mac_version;
    const bool narrow = wh_tessel_is_2ghz_narrow(f) != FALSE;
    ULONG clock, mode;
    if (v == 9 || v == 10) {
        clock = narrow ? 0xeb : 0x04;
        mode = 8;
    } else if (wh_tessel_radio_3_6(hal) || v == 7 || v == 11 || v == 14 || v == 15) {
        // The narrow test comes first, so half and quarter width only alter the clock word of the
        // other channels. On this branch they add 0x100 or 0x200 to the base 0xea.
        clock = narrow ? 0xeb : (f & WH_CHAN_HALF) ? 0x1ea : (f & WH_CHAN_QUARTER) ? 0x2ea : 0xea;
        mode = 8;
    } else {
        clock = narrow ? 0xab : (f & WH_CHAN_HALF) ? 0x1aa : (f & WH_CHAN_QUARTER) ? 0x2aa : 0xaa;
        mode = 0;
    }
    // The mode word is built by adding flags to the base. A narrow OFDM channel with the 5 GHz
    // flag clear on version 9 gives 8 + 4 + 2 = 14, and a 5 GHz OFDM channel gives 8 alone.
    if ((f & WH_CHAN_OFDM) && narrow)
        mode += 4;
    else if (!(f & WH_CHAN_OFDM))
        mode += 1;
    if (!(f & WH_CHAN_5GHZ))
        mode += 2;
    const ULONG turbo = (f & WH_CHAN_TURBO) ? 3 : 0;
    const ULONG cur = wh_reg_read(hal, 0x987c);
    // The clock word read earlier is compared first, so an unchanged clock costs neither a write
    // nor the 300 us settling wait.
    auto set_clock = [&] {
        if (cur != clock) {
            wh_reg_write(hal, 0x987c, clock);
            wh_delay_us(300);
        }
    };
    // On narrow channels the turbo and mode words must be in place before the clock changes; on
    // the others the clock comes first.
    if (narrow) {
        wh_reg_write(hal, 0x9804, turbo);
        wh_reg_write(hal, 0xa200, mode);
        set_clock();
    } else {
        set_clock();
        wh_reg_write(hal, 0x9804, turbo);
        wh_reg_write(hal, 0xa200, mode);
    }
    return TRUE;
}

// Value 2 has neither bit 0 nor bit 4, so DMA is not stopped first, and the chip is woken again
// after the write.
BOOLEAN wh_tessel_phy_disable(wyn_hal *hal) { return wh_tessel_set_reset_reg(hal, 2); }

BOOLEAN wh_tessel_disable(wyn_hal *hal)
{
    if (!wh_tessel_set_power_mode(hal, 0, 1))
        return FALSE;
    return wh_tessel_set_reset_reg(hal, 0x13);
}

// ---- Operating mode ----------------------------------------------------------------------------------
void wh_set_operating_mode(wyn_hal *hal, ULONG opmode)
{
    // Bits 16 and 17 carry the mode and are cleared before a new one is put in. Modes 1 and 8
    // leave both clear, 0 sets bit 17 and 6 sets bit 16. An unknown mode writes nothing.
    ULONG v = wh_reg_read(hal, 0x8004) & ~0x30000u;
    switch (opmode) {
    case 0:
        wh_reg_write(hal, 0x8004, v | (1u << 17) | (1u << 28));
        // Bit 5 of 0x0014 follows the mode too: set for 0, cleared for 6, and left as it was for 1
        // and 8.
        wh_reg_rmw(hal, 0x0014, 0, 1u << 5);
        break;
    case 1:
    case 8:
        wh_reg_write(hal, 0x8004, v | (1u << 28));
        break;
    case 6:
        wh_reg_write(hal, 0x8004, v | (1u << 16) | (1u << 28));
        wh_reg_rmw(hal, 0x0014, 1u << 5, 0);
        break;
    default:
        break;
    }
}

// ---- OFDM timing, spurs, rate durations ----------------------------------------------------------------
void wh_tessel_set_delta_slope(wyn_hal *hal, const wyn_hal_channel *chan)
{
    // The frequency is the divisor below, so 0 has to leave here.
    if (!chan->freq)
        return;
    // Even the turbo value, 200 << 24, fits in 32 unsigned bits but not in a signed LONG, so clock
    // must stay ULONG.
    ULONG clock = ((chan->flags & WH_CHAN_TURBO) ? 200u : 100u) << 24;
    if (chan->flags & WH_CHAN_HALF)
        clock /= 2;
    else if (chan->flags & WH_CHAN_QUARTER)
        clock /= 4;
    // For 5180 at full rate, coef is 323884. Its highest set bit is 18, so the exponent is 38 - 18
    // = 20 and the mantissa is (323884 + 8) >> 4 = 20243. The registers then get 20243 and 20 - 16
    // = 4.
    const ULONG coef = clock / chan->freq;
    LONG e = 0;
    for (LONG b = 31; b >= 1; b--)
        if (coef & (1u << b)) {
            e = b;
            break;
        }
    const LONG exponent = 38 - e;
    // Channels of this family keep the exponent in range; anything else has no slope to program.
    if (exponent < 16 || exponent > 23)
        return;
    // The added term is half of the last kept unit, so the shift rounds instead of truncating. An
    // exponent above 23 would make that shift count negative, which the range test prevents.
    const ULONG mantissa = (coef + (1u << (23 - exponent))) >> (24 - exponent);
    wh_reg_rmw(hal, 0x9814, 0xfffe0000u, (mantissa & 0x7fff) << 17);
    wh_reg_rmw(hal, 0x9814, 0x1e000u, (static_cast<ULONG>(exponent - 16) & 0xf) << 13);
}

void wh_tessel_set_subrate_timing(wyn_hal *hal, const wyn_hal_channel *chan)
{
    const bool half = (chan->flags & WH_CHAN_HALF) != 0;
    if (!half && !(chan->flags & WH_CHAN_QUARTER))
        return;
    // Only bits 7-13 of the old value survive; the rest of 0x801c is rebuilt from the half or
    // quarter constants. If both flags were set, half would win.
    const ULONG keep = wh_reg_read(hal, 0x801c) & (0x7fu << 7);
    wh_reg_write(hal, 0x801c, keep | (half ? (0x13u | 0x1b0000u | 0x1f800000u) : (9u | 0x360000u | 0x1f800000u)));
    wh_reg_write(hal, 0x1070, half ? 260 : 210);
    wh_reg_write(hal, 0x10b0, half ? 3500 : 3400);
    wh_reg_rmw(hal, 0x10f0, 0x3ffu << 10, (half ? 20u : 10u) << 10);
}

void wh_tessel_set_rate_durations(wyn_hal *hal, const wyn_hal_channel *chan)
{
    const ULONG f = chan->flags;
    const ULONG mode = (f & WH_CHAN_HALF) ? 0x200 : (f & WH_CHAN_QUARTER) ? 0x400 : (f & WH_CHAN_TURBO) ? 0x2 : 0x100;
    const wyn_hal_rate_table *rt = wh_tessel_get_rate_table(hal, mode);
    // Durations are indexed by rate code, one word each: code 27 lands at 0x8700 + 108 = 0x876c.
    // Codes of 32 and up have no slot and are dropped.
    auto put = [&](ULONG index, ULONG value) {
        if (index < 32)
            wh_reg_write(hal, 0x8700 + 4 * index, value);
    };
    // Each entry holds the air time of a 14-byte frame at the rate's control rate, not at the rate
    // itself. A mode without a table skips this pass.
    if (rt)
        for (ULONG i = 0; i < std::min<ULONG>(rt->rate_count, WH_MAX_RATES); i++)
            put(rt->info[i].rate_code, wh_compute_txtime(hal, rt, 14, rt->info[i].control_rate, FALSE));
    if (f & WH_CHAN_TURBO)
        return;
    // Outside turbo, the CCK rates of table 0x8 are added to the ones just written. Its other
    // entries are skipped, so they cannot overwrite the durations of the channel's own table.
    rt = wh_tessel_get_rate_table(hal, 0x8);
    if (!rt)
        return;
    for (ULONG i = 0; i < std::min<ULONG>(rt->rate_count, WH_MAX_RATES); i++) {
        const wyn_hal_rate &r = rt->info[i];
        if (r.phy != WH_PHY_CCK)
            continue;
        put(r.rate_code, wh_compute_txtime(hal, rt, 14, r.control_rate, FALSE));
        // short_preamble doubles as an offset: when it is not zero, rate_code plus that offset is
        // the slot of the short-preamble duration.
        if (r.short_preamble)
            put(r.rate_code + r.short_preamble, wh_compute_txtime(hal, rt, 14, r.control_rate, TRUE));
    }
}

BOOLEAN wh_tessel_is_spur_channel(wyn_hal *hal, const wyn_hal_channel *chan)
{
    const ULONG v = hal->mac_version;
    const ULONG clock = (wh_tessel_group_9_10(hal) || v == 7 || v == 11 || v == 15 || wh_tessel_radio_3_6(hal)) ? 40 : 32;
    // The channel counts as affected when it lies near a multiple of the clock but not on it. 2442
    // leaves 2 with a clock of 40 and is affected, but leaves 10 with 32 and is not. A remainder
    // of 0 is also no hit.
    const ULONG m = chan->freq % clock;
    return (m != 0 && (m < 10 || m > 22)) ? TRUE : FALSE;
}

void wh_tessel_spur_mitigate(wyn_hal *hal, wyn_hal_reg_channel *rc)
{
    if (hal->mac_version == 15)
        return;
    const ULONG flags = rc->chan.flags;
    const bool two = (flags & WH_CHAN_5GHZ) == 0;
    // Channel and spur are compared in tenths of a MHz from a band base: 2412 becomes 1120 and
    // 5180 becomes 2800.
    const LONG c = (static_cast<LONG>(rc->chan.freq) - (two ? 2300 : 4900)) * 10;
    LONG spur = static_cast<USHORT>(rc->spur_freq);
    // spur_freq caches the search: 0 means not searched yet and 0x8000 means searched with no hit.
    // It is read through USHORT because as a signed 16-bit value 0x8000 would turn negative and
    // miss the comparison below.
    if (rc->spur_freq == 0) {
        spur = 0x8000;
        const LONG w = (flags & WH_CHAN_TURBO) ? 174 : 87;
        const wyn_eeprom_tessel &ee = wh_tessel(hal)->ee;
        for (ULONG i = 0; i < 5; i++) {
            const ULONG s = ee.spur[i][two ? 1 : 0];
            // 0x8000 also ends the board's list early. The first spur within 8.7 MHz of the
            // centre, or 17.4 MHz on turbo channels, is taken and later ones are not looked at.
            if (s == 0x8000)
                break;
            const LONG v = static_cast<LONG>(s & 0x3fff);
            if (v >= c - w && v <= c + w) {
                spur = v;
                break;
            }
        }
        rc->spur_freq = static_cast<SHORT>(static_cast<USHORT>(spur));
    }
    if (spur == 0x8000) {
        // Bit 30 is among those set when a spur is masked. If it is clear, no masks are active and
        // there is nothing to undo.
        if (!(wh_reg_read(hal, 0x9920) & (1u << 30)))
            return;
        wh_reg_rmw(hal, 0x990c, 0xff000000u, 0);
        wh_reg_rmw(hal, 0x9920, 0x70000000u, 0);
        for (ULONG r : {0x99a0u, 0x9980u, 0x9998u, 0x9900u, 0x9904u, 0x9908u, 0x9988u, 0x998cu, 0x9990u})
            wh_reg_write(hal, r, 0);
        wh_reg_rmw(hal, 0x9984, 0xfffff, 0);
        wh_reg_rmw(hal, 0x999c, 0xfffff, 0);
        wh_reg_rmw(hal, 0x990c, 0x3fff, 0);
        wh_reg_rmw(hal, 0x9994, 0x3fff, 0);
        return;
    }
    // Signed distance from the channel centre. With the channel at 2412 and a spur at 2414, diff
    // is 20, and in 11G mode phase is 104857 and sd is 93.
    const LONG diff = spur - c;
    LONG phase, sd, bin_width;
    switch (wh_tessel_chan_mode(flags)) {
    case WH_TESSEL_MODE_11A:
        phase = (diff * 131072) / 25;
        sd = phase >> 10;
        bin_width = 3125;
        break;
    case WH_TESSEL_MODE_11G:
        sd = (diff * 256) / 55;
        phase = (diff * 131072) / 25;
        bin_width = 3125;
        break;
    case WH_TESSEL_MODE_108G:
    case WH_TESSEL_MODE_TURBO5:
        phase = (diff * 65536) / 25;
        sd = phase >> 10;
        bin_width = 6250;
        break;
    default:
        return;
    }
    // Distance in sixteenths of a bin. For diff 20 this is 102: 6 whole bins and a remainder, so
    // the spur lies between bins and four weights are used. With no remainder it sits on a bin,
    // and three are enough.
    const LONG offset = (diff * 16000) / bin_width;
    static const ULONG w4[4] = {1, 2, 2, 1}, w3[3] = {1, 2, 1};
    const ULONG *wts = (offset & 0xf) ? w4 : w3;
    const int nw = (offset & 0xf) ? 4 : 3;
    ULONG pm1 = 0, pm2 = 0, cm1 = 0, cm2 = 0, cm3 = 0, cm4 = 0;
    for (int k = 0; k < nw; k++) {
        // Every exit of this kind comes before the first register write, so a half-built mask is
        // not programmed. A spur at the edge of the search window gives 445, and 445 >> 4 is 27,
        // which passes.
        if ((offset >> 4) > 28)
            return;
        // Bin 26 is the channel centre. It has no bit in pm1, which is why bins 27 to 32 move down
        // by one. An offset of 102 covers bins 31 to 34: bits 30 and 31 of pm1, and bits 0 and 1
        // of pm2.
        const LONG bin = (offset >> 4) + k + 25;
        if (bin >= 0 && bin <= 25)
            pm1 |= 1u << bin;
        else if (bin >= 27 && bin <= 32)
            pm1 |= 1u << (bin - 1);
        else if (bin >= 33 && bin <= 52)
            pm2 |= 1u << (bin - 33);
        // These masks hold a two-bit weight per bin, 16 bins to a word, starting at bin -1. Bins
        // 31 to 34 with weights 1, 2, 2, 1 give cm3 = 0x69. Bins beyond either end fall through
        // and are ignored.
        if (bin >= -1 && bin <= 14)
            cm1 |= wts[k] << (2 * bin + 2);
        else if (bin >= 15 && bin <= 30)
            cm2 |= wts[k] << (2 * bin - 30);
        else if (bin >= 31 && bin <= 46)
            cm3 |= wts[k] << (2 * bin - 62);
        else if (bin >= 47 && bin <= 53)
            cm4 |= wts[k] << (2 * bin - 94);
    }
    wh_reg_rmw(hal, 0x990c, 0xff000000u, 0xff000000u);
    wh_reg_rmw(hal, 0x9920, 0, 0x70000000u);
    // Both values may be negative, so they are cut to their fields: sd to ten bits from bit 20,
    // phase to the low twenty.
    wh_reg_write(hal, 0x99a0, ((static_cast<ULONG>(sd) << 20) & 0x3ff00000u) | 0x40000000u |
                                  (static_cast<ULONG>(phase) & 0xfffff));
    // The pilot masks go to two register sets holding the same contents, and so do the weights
    // further down. Both copies must be kept equal.
    wh_reg_write(hal, 0x9980, pm1);
    wh_reg_rmw(hal, 0x9984, 0xfffff, pm2 & 0xfffff);
    wh_reg_write(hal, 0x9998, pm1);
    wh_reg_rmw(hal, 0x999c, 0xfffff, pm2 & 0xfffff);
    wh_reg_write(hal, 0x9900, cm1);
    wh_reg_write(hal, 0x9904, cm2);
    wh_reg_write(hal, 0x9908, cm3);
    wh_reg_rmw(hal, 0x990c, 0x3fff, cm4 & 0x3fff);
    wh_reg_write(hal, 0x9988, cm1);
    wh_reg_write(hal, 0x998c, cm2);
    wh_reg_write(hal, 0x9990, cm3);
    wh_reg_rmw(hal, 0x9994, 0x3fff, cm4 & 0x3fff);
}

// ---- Board values ------------------------------------------------------------------------------------
BOOLEAN wh_tessel_set_board_values(wyn_hal *hal, const wyn_hal_reg_channel *rc)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const wyn_eeprom_tessel &ee = t->ee;
    // Two indices select board data: m, one of three modes, and b, the band. An unknown mode
    // returns before anything has been written.
    const ULONG flags = rc->chan.flags, mode = wh_tessel_chan_mode(flags);
    ULONG m;
    switch (mode) {
    case WH_TESSEL_MODE_11A:
    case WH_TESSEL_MODE_TURBO5: m = 0; break;
    case WH_TESSEL_MODE_11B: m = 1; break;
    case WH_TESSEL_MODE_11G:
    case WH_TESSEL_MODE_108G: m = 2; break;
    default: return FALSE;
    }
    const ULONG b = (flags & WH_CHAN_2GHZ) ? 1 : 0;
    const ULONG v = hal->mac_version;
    // The gain-ladder step is put back only on 5 GHz modes of chips outside these groups, and only
    // once a ladder has been attached.
    if (m == 0 && !(wh_tessel_radio_3_6(hal) || v == 7 || v == 11 || v == 9 || v == 10) && t->ladder)
        wh_reg_rmw(hal, 0x9944, 0x38, (static_cast<ULONG>(t->ladder->steps[t->gain_step].params[0]) & 7) << 3);
    // The mask clears bit 0 and bits 3-9 and keeps the rest, then the antenna word goes in from
    // bit 4 and bit 0 is set.
    wh_reg_write(hal, 0x9910, (wh_reg_read(hal, 0x9910) & 0xfffffc06u) | (ee.ant_ctl[0][m] << 4) | 1);
    wh_tessel_set_antenna_switch(hal, t->ant_switch, &rc->chan);
    wh_reg_write(hal, 0x9968, (static_cast<ULONG>(ee.nf_thresh[m]) & 0x1ff) | 0x200);
    ULONG settling, atten, margin;
    LONG adc, pga;
    // Separate turbo values are used only from board layout 0x5000 on. With an older layout, a
    // turbo channel uses the ordinary ones.
    if (ee.version >= 0x5000 && (flags & WH_CHAN_TURBO)) {
        settling = ee.switch_settling_turbo[b];
        adc = ee.adc_desired_turbo[b];
        pga = ee.pga_desired_turbo[b];
        atten = ee.txrx_atten_turbo[b];
        margin = ee.margin_turbo[b];
    } else {
        // Settling and ADC size depend on the mode, while PGA size, attenuation and margin depend
        // on the band. Mixing up m and b would pick another mode's calibration.
        settling = ee.switch_settling[m];
        adc = ee.adc_desired[m];
        pga = ee.pga_desired[b];
        atten = ee.txrx_atten[b];
        margin = ee.margin[b];
    }
    wh_reg_rmw(hal, 0x9844, 0x7fu << 7, (settling & 0x7f) << 7);
    wh_reg_rmw(hal, 0x9850, 0xffff, (static_cast<ULONG>(adc) & 0xff) | (static_cast<ULONG>(pga) & 0xff) << 8);
    wh_reg_rmw(hal, 0x9848, 0x3fu << 12, (atten & 0x3f) << 12);
    // The off time fills the two upper bytes and the on time the two lower ones.
    wh_reg_write(hal, 0x9834, (ee.xpa_off[m] & 0xffu) << 24 | (ee.xpa_off[m] & 0xffu) << 16 |
                                  (ee.xpa_on[m] & 0xffu) << 8 | (ee.xpa_on[m] & 0xffu));
    wh_reg_rmw(hal, 0x9828, 0xff00, (ee.xlna_on[m] & 0xffu) << 8);
    wh_reg_rmw(hal, 0x9864, 0x7fu << 12, (ee.thresh62[m] & 0x7fu) << 12);
    // The threshold starts at 2, and the board's addition applies only on channels that
    // wh_tessel_is_spur_channel picks out.
    ULONG fd = 2;
    if (ee.version >= 0x3003 && wh_tessel_is_spur_channel(hal, &rc->chan))
        fd += ee.false_detect[m];
    wh_reg_rmw(hal, 0x9924, 0xfe, (fd & 0x7f) << 1);
    LONG i, q;
    // Corrections measured on this channel take priority over the board's defaults. Either may be
    // negative and is stored as two's complement: i of -3 becomes 0x3d in six bits.
    if (rc->iq_cal_valid) {
        i = rc->iq_i;
        q = rc->iq_q;
    } else {
        i = b ? ee.iq_i2 : ee.iq_i5;
        q = b ? ee.iq_q2 : ee.iq_q5;
    }
    wh_reg_rmw(hal, 0x9920, 0x7ff, ((static_cast<ULONG>(i) & 0x3f) << 5) | (static_cast<ULONG>(q) & 0x1f) | (1u << 11));
    if (ee.version >= 0x4001 && !(mode == WH_TESSEL_MODE_108G && ee.version < 0x5000))
        wh_reg_rmw(hal, 0xa20c, 0x3fu << 18, (margin & 0x3f) << 18);
    if (ee.version >= 0x5001)
        wh_reg_write(hal, 0x99e0, 0);
    return TRUE;
}

// ---- Fast channel change -------------------------------------------------------------------------------
namespace {

ULONG activation_us(wyn_hal *hal, ULONG flags)
{
    // The register holds 14 bits of delay, turned into microseconds at a rate that depends on
    // modulation: 1000 gives 181 on CCK channels and 100 on the others.
    const ULONG d = wh_reg_read(hal, 0x9914) & 0x3fff;
    return (flags & WH_CHAN_CCK) ? (d * 4) / 22 : d / 10;
}

bool spur_wanted(wyn_hal *hal, ULONG flags)
{
    return (wh_tessel_group_9_10(hal) || wh_tessel(hal)->ee.version >= 0x5003) && (flags & 0xa0) != 0xa0;
}

} // namespace

BOOLEAN wh_tessel_fast_channel_change(wyn_hal *hal, const wyn_hal_channel *chan)
{
    wh_tessel_priv *t = wh_tessel(hal);
    // The do/while(false) lets each failed step break out to the single release at the end, so the
    // hold is dropped on every path. FALSE makes the reset carry on with the full sequence.
    wyn_hal_chan_hold(hal);
    wyn_hal_reg_channel *rec = wyn_hal_checkchannel(hal, chan);
    BOOLEAN ok = FALSE;
    do {
        if (!rec)
            break;
        bool pending = false;
        // Frames still waiting in any queue rule out the short path.
        for (ULONG q = 0; q < wh_txq_count(hal); q++)
            pending = pending || wh_num_tx_pending(hal, q) != 0;
        if (pending)
            break;
        // The synthesiser is moved only after 0x9c20 reports a grant, which is polled for about
        // 500 us.
        wh_reg_write(hal, 0x997c, 1);
        bool granted = false;
        for (int i = 0; i < 100; i++) {
            if (wh_reg_read(hal, 0x9c20) != 0) {
                granted = true;
                break;
            }
            wh_delay_us(5);
        }
        // A back end without a set_channel hook counts as a failure here, just as in the full
        // reset.
        if (!granted || !t->rf.set_channel || !t->rf.set_channel(hal, rec))
            break;
        wh_delay_us(activation_us(hal, rec->chan.flags) + 100);
        USHORT gains[2] = {0, 0};
        if (!wh_tessel_set_tx_power(hal, rec, gains, 63, 0, 0))
            break;
        wh_reg_write(hal, 0x997c, 0);
        if (rec->chan.flags & WH_CHAN_OFDM) {
            if (spur_wanted(hal, chan->flags))
                wh_tessel_spur_mitigate(hal, rec);
            wh_tessel_set_delta_slope(hal, &rec->chan);
        }
        // Only bit 1 is set. The full reset sets bit 0 too and later waits for it to clear, so the
        // short path skips that AGC calibration.
        wh_reg_rmw(hal, 0x9860, 0, 2);
        ok = TRUE;
    } while (false);
    wyn_hal_chan_release(hal);
    return ok;
}

// ---- Reset -------------------------------------------------------------------------------------------
BOOLEAN wh_tessel_reset(wyn_hal *hal, ULONG opmode, wyn_hal_channel *chan, ULONG, UCHAR, UCHAR, ULONG,
                        BOOLEAN chan_change, ULONG *status, ULONG)
{
    wh_tessel_priv *t = wh_tessel(hal);
    const wyn_eeprom_tessel &ee = t->ee;
    if (!chan) {
        if (status)
            *status = WH_STATUS_INVALID_ARG;
        return FALSE;
    }
    // The work is done on two copies, lc for the caller's channel and local for the internal
    // record. Both are written back only through fail or succeed.
    wyn_hal_channel lc = *chan;
    wyn_hal_reg_channel *rec = nullptr;
    wyn_hal_reg_channel local{};
    bool swap_chan = false, swap_rec = false, held = false;
    ULONG st = WH_STATUS_INVALID_ARG;

    // Puts back the CCK flag on whichever copy was switched to OFDM. It has to run before the
    // copies are written back, or the caller would see the switched flags.
    auto undo = [&] {
        if (swap_chan)
            lc.flags = (lc.flags & ~ULONG(WH_CHAN_OFDM)) | WH_CHAN_CCK;
        if (swap_rec)
            local.chan.flags = (local.chan.flags & ~ULONG(WH_CHAN_OFDM)) | WH_CHAN_CCK;
        swap_chan = swap_rec = false;
    };
    auto fail = [&](ULONG s) {
        undo();
        if (status)
            *status = s;
        *chan = lc;
        // An early failure has neither a record nor a hold yet, so both are checked before use.
        if (rec)
            *rec = local;
        if (held)
            wyn_hal_chan_release(hal);
        return FALSE;
    };
    // Needs a valid record and the channel hold, so it is used only after both were obtained. The
    // caller's channel takes its flags from the record.
    auto succeed = [&] {
        undo();
        lc.flags = local.chan.flags;
        lc.priv_flags = local.chan.priv_flags;
        *chan = lc;
        *rec = local;
        wyn_hal_chan_release(hal);
        return TRUE;
    };

    // 1-2
    const ULONG band = lc.flags & (WH_CHAN_2GHZ | WH_CHAN_5GHZ), mod = lc.flags & (WH_CHAN_OFDM | WH_CHAN_CCK);
    // Exactly one band flag must be set; neither or both is refused. The next test does the same
    // for modulation.
    if (band != WH_CHAN_2GHZ && band != WH_CHAN_5GHZ)
        return fail(st);
    if (mod != WH_CHAN_OFDM && mod != WH_CHAN_CCK)
        return fail(st);
    if (!wh_tessel_set_power_mode(hal, 0, 1))
        return FALSE;
    // 3-4
    wyn_hal_chan_hold(hal);
    held = true;
    rec = wyn_hal_checkchannel(hal, &lc);
    if (!rec)
        return fail(WH_STATUS_INVALID_ARG);
    local = *rec;
    if (opmode != 0 && opmode != 1 && opmode != 6 && opmode != 8)
        return fail(WH_STATUS_INVALID_ARG);
    // 5
    if (hal->mac_version == 14 || hal->mac_version == 15) {
        // Versions 14 and 15 run CCK channels as OFDM for the length of the reset. Everything
        // below reads the switched flags, so the clock, tables and slope are those of an OFDM
        // channel.
        if (lc.flags & WH_CHAN_CCK) {
            lc.flags = (lc.flags & ~ULONG(WH_CHAN_CCK)) | WH_CHAN_OFDM;
            swap_chan = true;
        }
        if (local.chan.flags & WH_CHAN_CCK) {
            local.chan.flags = (local.chan.flags & ~ULONG(WH_CHAN_CCK)) | WH_CHAN_OFDM;
            swap_rec = true;
        }
    }
    // 6-7
    const ULONG saved_1140 = wh_reg_read(hal, 0x1140);
    if (chan_change) {
        // The noise floor is read while the chip still holds the old channel's state, before
        // anything below resets it.
        wh_tessel_read_noise_floor(hal, &local);
        if (hal->ani_enable & 1) {
            // The noise immunity of the channel the chip moves to.
            wyn_hal_reg_channel *prev = hal->curchan;
            // curchan is borrowed for the one call and put back at once, because the fast-change
            // test below compares the old channel with the new one.
            hal->curchan = rec;
            wh_tessel_ani_reset(hal, 0);
            hal->curchan = prev;
        }
    }
    // 8
    const ULONG v = hal->mac_version;
    wyn_hal_reg_channel *cur = hal->curchan;
    // The short path needs a flagged channel change, an awake chip, a different frequency and the
    // same flag bits under 0x701f0. The call comes last in the condition, so it runs only when all
    // of that holds, and its failure falls through to the full reset.
    if ((v == 9 || v == 10 || v == 11) && chan_change && hal->full_sleep != 1 && cur &&
        cur->chan.freq != lc.freq && (cur->chan.flags & 0x701f0) == (lc.flags & 0x701f0) &&
        wh_tessel_fast_channel_change(hal, &lc)) {
        // The reading of step 7 and the record's flags are kept as a full
        // reset with the channel-change flag keeps them.
        if (!(local.chan.priv_flags & 2))
            local.chan.priv_flags &= static_cast<UCHAR>(~1u);
        wh_tessel_select_tx_start(hal, 1);
        return succeed();
    }
    // 9-10
    ULONG s8018 = wh_reg_read(hal, 0x8018);
    // These registers are read before the chip reset and written back after it. A reading of 0 is
    // replaced by a usable default.
    if (s8018 == 0)
        s8018 = 0x781;
    ULONG s8058 = wh_reg_read(hal, 0x8058);
    if (s8058 == 0)
        s8058 = 1;
    // Only these two bits of 0x8004 are carried over; the rest is rebuilt from the address and the
    // key cache flags.
    const ULONG s8004 = wh_reg_read(hal, 0x8004) & 0x2200000;
    const ULONG s4010 = wh_reg_read(hal, 0x4010) & 0xfe0060;
    const ULONG s4014 = wh_reg_read(hal, 0x4014);
    const ULONG s4018 = wh_reg_read(hal, 0x4018);
    wh_tessel_set_32k_sleep(hal, opmode);
    wh_tessel_get_rfgain(hal);
    if (!wh_tessel_chip_reset(hal, &lc))
        return fail(WH_STATUS_NO_POWER);
    // 11
    wh_reg_write(hal, 0x8018, s8018);
    ULONG modes_ix, freq_ix;
    if (!wh_tessel_mode_index(lc.flags, &modes_ix, &freq_ix))
        return fail(WH_STATUS_INVALID_ARG);
    // 12-13
    wh_reg_write(hal, 0x9800, 7);
    // One count runs through the mode, common and back-end tables, so the pause after every 64
    // writes does not restart with each table.
    ULONG count = 0;
    wh_batch_begin(hal);
    for (const auto &r : wh_tessel_ini_modes)
        wh_tessel_ini_write(hal, r.reg, r.val[modes_ix - 1], &count);
    for (const auto &r : wh_tessel_ini_common) {
        // On a channel change these two register ranges are not loaded from the table; a reset
        // without that flag loads them.
        if (chan_change && ((r.reg >= 0x8020 && r.reg <= 0x8038) || (r.reg >= 0x80d4 && r.reg <= 0x80dc)))
            continue;
        wh_tessel_ini_write(hal, r.reg, r.val, &count);
    }
    // This hook is optional, unlike set_rf_regs and set_channel, whose absence fails the reset.
    if (t->rf.init_rows)
        t->rf.init_rows(hal, modes_ix, freq_ix, &count);
    wh_batch_end(hal);
    // 14
    if (lc.flags & (WH_CHAN_HALF | WH_CHAN_QUARTER))
        wh_tessel_set_subrate_timing(hal, &lc);
    // 15-17
    if (hal->phy_rev >= 66) {
        wh_reg_write(hal, 0x982c, 0x2a002);
        const LONG pd = ee.cck_ofdm_power_delta;
        // Both offsets are written negated in six-bit fields. A pd of 20 gives d = 4, and the word
        // becomes 0xf00b00. At 2484 the filter delta is taken off first: with a delta of 5, d is
        // 3.
        const LONG d = lc.freq == 2484 ? ((pd - static_cast<LONG>(ee.ch14_filter_delta)) * 2) / 10 : (pd * 2) / 10;
        if (wh_tessel_is_g_or_2ghz_ht(lc.flags))
            wh_reg_write(hal, 0x994c, ((static_cast<ULONG>(-pd) << 6) & 0xfc0) | ((static_cast<ULONG>(-d) << 18) & 0xfc0000));
        else
            wh_reg_write(hal, 0x994c, 0);
        wh_reg_rmw(hal, 0xa228, 1u << 9, 0);
        wh_reg_rmw(hal, 0xa228, 0x1fc00, 0x800);
        wh_reg_write(hal, 0x8060, 15);
    }
    if (hal->phy_rev >= 67)
        wh_reg_write(hal, 0xa254, 0);
    wh_reg_write(hal, 0x9878, 14);
    if (wh_tessel_group_9_10(hal) || v == 15) {
        const ULONG want = (lc.freq == 2462 || lc.freq == 2467) ? 0 : 1;
        if (wh_reg_read(hal, 0xa24c) != want)
            wh_reg_write(hal, 0xa24c, want);
    }
    // 18-21
    USHORT gains[2] = {0, 0};
    // Setting the power comes first because it gets the gains array that set_rf_regs is then
    // handed.
    if (!wh_tessel_set_tx_power(hal, &local, gains, 63, 0, 0))
        return fail(WH_STATUS_NO_POWER);
    if (!t->rf.set_rf_regs || !t->rf.set_rf_regs(hal, &local.chan, modes_ix, gains))
        return fail(WH_STATUS_NO_POWER);
    if (lc.flags & WH_CHAN_OFDM) {
        if (spur_wanted(hal, lc.flags))
            wh_tessel_spur_mitigate(hal, &local);
        wh_tessel_set_delta_slope(hal, &lc);
    }
    if (!wh_tessel_set_board_values(hal, &local))
        return fail(WH_STATUS_NO_POWER);
    // 22
    wh_reg_write(hal, 0x1140, saved_1140);
    const UCHAR *mac = hal->macaddr;
    wh_reg_write(hal, 0x8000, mac[0] | ULONG(mac[1]) << 8 | ULONG(mac[2]) << 16 | ULONG(mac[3]) << 24);
    wh_reg_write(hal, 0x8004, mac[4] | ULONG(mac[5]) << 8 | s8004 | 0x800000 | hal->keycache_flags);
    // This reads 0x8004 back and changes only the mode bits, so it has to follow the write above;
    // the other way round the mode would be lost.
    wh_set_operating_mode(hal, opmode);
    const UCHAR *bm = hal->bssid_mask;
    wh_reg_write(hal, 0x80e0, bm[0] | ULONG(bm[1]) << 8 | ULONG(bm[2]) << 16 | ULONG(bm[3]) << 24);
    wh_reg_write(hal, 0x80e4, bm[4] | ULONG(bm[5]) << 8);
    // The saved bits are added to what the register holds after the reset, while 0x4014 and 0x4018
    // are replaced outright.
    wh_reg_write(hal, 0x4010, wh_reg_read(hal, 0x4010) | s4010);
    wh_reg_write(hal, 0x4014, s4014);
    wh_reg_write(hal, 0x4018, s4018);
    wh_reg_write(hal, 0x8058, s8058);
    const UCHAR *bs = hal->bssid;
    wh_reg_write(hal, 0x8008, bs[0] | ULONG(bs[1]) << 8 | ULONG(bs[2]) << 16 | ULONG(bs[3]) << 24);
    wh_reg_write(hal, 0x800c, bs[4] | ULONG(bs[5]) << 8 | (ULONG(hal->assoc_id) & 0x3fff) << 16);
    wh_reg_write(hal, 0x0080, 0xffffffff);
    // 23
    *rec = local;
    // The record was brought up to date just above because the back end is handed rec, not the
    // local copy.
    if (!t->rf.set_channel || !t->rf.set_channel(hal, rec))
        return fail(WH_STATUS_NO_POWER);
    // 24-25
    wh_tessel_set_coverage_class(hal, t->coverage_class, 1);
    wh_tessel_set_rate_durations(hal, &lc);
    // From here on the flags come from hal->curchan if there is one, and from the requested
    // channel otherwise.
    const ULONG cflags = hal->curchan ? hal->curchan->chan.flags : lc.flags;
    if (wh_tessel_radio_3_6(hal) && (cflags & (WH_CHAN_HALF | WH_CHAN_QUARTER)))
        wh_reg_rmw(hal, 0x9824, 0xf, (cflags & WH_CHAN_HALF) ? 12 : 13);
    // 26-28
    const ULONG d = activation_us(hal, cflags);
    wh_reg_write(hal, 0x981c, 1);
    // Narrower channels stretch the activation time: with d at 100 the waits are 200 us at full
    // width, 300 at half and 500 at quarter.
    wh_delay_us(((cflags & WH_CHAN_HALF) ? 2 * d : (cflags & WH_CHAN_QUARTER) ? 4 * d : d) + 100);
    const ULONG s9808 = wh_reg_read(hal, 0x9808);
    // A test value is held in 0x9808 while the receive path settles, for at most 20 polls of 200
    // us. The old value goes back whether it settled or not, and a timeout is only logged.
    wh_reg_write(hal, 0x9808, 0x3800);
    bool settled = false;
    for (int i = 0; i < 20; i++) {
        if (!(wh_reg_read(hal, 0x9c24) & 0x10)) {
            settled = true;
            break;
        }
        wh_delay_us(200);
    }
    if (!settled)
        wyn_hal_printf(hal, "reset: receive path did not settle after PHY activation\n");
    wh_reg_write(hal, 0x9808, s9808);
    // Bit 0 starts the calibration whose end is awaited further down by polling the same bit.
    wh_reg_rmw(hal, 0x9860, 0, 3);
    // 29
    if ((lc.flags & 0xa0) != 0xa0 && t->iq_cal_state != 2) {
        wh_reg_rmw(hal, 0x9920, 0xf000, 0xf000 | (1u << 16));
        t->iq_cal_state = 1;
    } else {
        // Reached when both bits of 0xa0 are set or the calibration state was already 2. In the
        // other branch, state 1 marks a run as started.
        t->iq_cal_state = 0;
    }
    // 30
    ULONG cap = 0;
    if (wh_tessel_get_capability(hal, 12, 0, &cap) == 0) {
        wh_reg_write(hal, 0x0420, 1);
        wh_reg_write(hal, 0x0600, 0);
        wh_reg_rmw(hal, 0x0600, 0, 8);
        wh_reg_write(hal, 0x0604, 0x100201);
        wh_reg_write(hal, 0x0620, 0);
        wh_batch_begin(hal);
        for (ULONG i = 0; i < 128; i++) {
            // Each entry is written as a pair: the index first, then the value 0 for the entry it
            // selects.
            wh_reg_write(hal, 0x0400, i);
            wh_reg_write(hal, 0x0404, 0);
        }
        wh_batch_end(hal);
    }
    // 31-32
    for (ULONG i = 0; i < 10; i++)
        wh_reg_write(hal, 0x1000 + 4 * i, 1u << i);
    // The bitmap is emptied before the queues are set up again, so it starts from nothing.
    hal->txq_intr_bitmap = 0;
    for (ULONG q = 0; q < wh_txq_count(hal); q++)
        wh_tessel_reset_txq(hal, q);
    // The default mask is kept in hal as well as in the register; mode 6 makes it 0x81965.
    hal->intr_default = 0x80965 | (opmode == 6 ? 0x1000 : 0);
    wh_reg_write(hal, 0x00a0, hal->intr_default);
    wh_reg_rmw(hal, 0x00ac, 0, 0x70000);
    // 33
    if (t->rfkill_present)
        wh_tessel_arm_rfkill(hal);
    // The reset goes on without it; the timeout is only reported.
    if (!wh_wait_reg(hal, 0x9860, 1, 0, 100000))
        wyn_hal_printf(hal, "reset: AGC calibration did not finish in 100 ms\n");
    // 34
    wh_tessel_set_sleep_timing(hal, opmode);
    wh_reg_rmw(hal, 0x8020, ~0xfe7fffffu, 0);
    if (v > 5 || (v == 5 && hal->mac_rev >= 8)) {
        wh_reg_write(hal, 0x8118, 0x100aa);
        wh_reg_write(hal, 0x811c, 0x3210);
    }
    wh_reg_write(hal, 0x8108, 0x52);
    // 35: limits compared as the signed powers they are; a negative one
    // allows nothing. A back end that fills no channel power range leaves
    // the channel's maximum unknown, not 0: it limits nothing then.
    LONG p = static_cast<LONG>(t->txpow_limits & 0x3f);
    const LONG maxp = static_cast<CHAR>(local.max_tx_power);
    if (t->rf.fills_chan_power && maxp < p)
        p = maxp;
    // A negative antenna gain is treated as 0 and so earns no extra power.
    const CHAR gain = (lc.flags & WH_CHAN_5GHZ) ? ee.ant_gain_max5 : ee.ant_gain_max2;
    const LONG r = static_cast<LONG>(wyn_hal_get_antenna_reduction(hal, &lc, gain > 0 ? gain : 0));
    // The regulatory limit is doubled before the reduction is taken off. With a limit of 20 and a
    // reduction of 6, regp is 34, and if that is the lowest bound, 0x222222 is written, the same
    // value in three bytes.
    const LONG regp = 2 * static_cast<LONG>(static_cast<CHAR>(local.max_reg_power)) - r;
    if (regp < p)
        p = regp;
    if (p < 0)
        p = 0;
    const ULONG up = static_cast<ULONG>(p);
    wh_reg_write(hal, 0x80e8, (up & 0x3f) | ((up << 8) & 0x3f00) | ((up << 16) & 0x3f0000));
    // 36-38
    if (t->mic_mode)
        wh_reg_write(hal, 0x8120, t->mic_mode);
    // -1 means that no override was requested, so the value set earlier in the reset stands. The
    // ACK timeout follows the same rule.
    if (hal->slot_time != -1)
        wh_tessel_set_slot_time(hal, static_cast<ULONG>(hal->slot_time));
    if (hal->ack_timeout != -1)
        wh_tessel_set_ack_timeout(hal, static_cast<ULONG>(hal->ack_timeout));
    // A saved value of 0 counts as none, and the current register contents are used. Bit 5 is set
    // either way.
    wh_reg_write(hal, 0x8048, (t->saved_8048 ? t->saved_8048 : wh_reg_read(hal, 0x8048)) | 0x20);
    hal->opmode = opmode;
    hal->tx_trig_level = (wh_reg_read(hal, 0x0030) >> 4) & 0x3f;
    // 39-40
    if (chan_change) {
        // Bit 1 of priv_flags protects bit 0: a channel change clears bit 0 only when bit 1 is not
        // set.
        if (!(local.chan.priv_flags & 2))
            local.chan.priv_flags &= static_cast<UCHAR>(~1u);
        wh_tessel_select_tx_start(hal, 1);
    }
    return succeed();
}
