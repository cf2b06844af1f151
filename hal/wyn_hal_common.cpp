// Routines shared by both chip families: channel modes, MAC clocks, air
// time, channel numbers, channel noise, queue properties and accessors.
#include <cstring>
#include "hal/wyn_hal.h"

// Both tables are indexed by channel mode, 0 to 7, and give clocks per microsecond. They differ
// only at modes 0 and 6, where the fast clock gives 44 instead of 40.
const UCHAR wh_clock_normal[8] = {40, 80, 44, 44, 88, 40, 40, 44};
const UCHAR wh_clock_fast[8] = {44, 80, 44, 44, 88, 40, 44, 44};
// Holds modes 0 to 5 only, so it must be indexed with wh_get_chan_mode and not with the HT
// variant, which can return 6 or 7.
const SHORT wh_nominal_nf[6] = {-96, -93, -98, -96, -93, -96};

namespace {

constexpr ULONG CLOCK_NO_CHANNEL = 44;
constexpr ULONG HT_FLAGS = WH_CHAN_HT20 | WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS;
constexpr ULONG HT40_FLAGS = WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS;

bool all_set(ULONG f, ULONG bits) { return (f & bits) == bits; }

bool is_2g_ofdm(ULONG f)
{
    // The first test needs bits 0x80 and 0x40 set and 0x10 clear. With 0x10 set as well the
    // channel is the turbo kind tested below. The other three tests accept the HT widths.
    return (f & 0xd0) == 0xc0 || all_set(f, 0x10080) || all_set(f, 0x20080) || all_set(f, 0x40080);
}
bool is_2g_turbo_ofdm(ULONG f) { return (f & 0xd0) == 0xd0; }
bool is_5g_ofdm(ULONG f)
{
    return all_set(f, 0x140) || all_set(f, 0x10100) || all_set(f, 0x20100) || all_set(f, 0x40100);
}

const wyn_hal_channel *current(wyn_hal *hal) { return hal->curchan ? &hal->curchan->chan : nullptr; }

bool fast_clock(wyn_hal *hal) { return WH_CALL_OR(hal, wh_is_fast_clock, 0) == 1; }

ULONG mode_clock(wyn_hal *hal, ULONG mode)
{
    return fast_clock(hal) ? wh_clock_fast[mode] : wh_clock_normal[mode];
}

// 2^k - 1 with k >= 1, not below min(v, 1024).
LONG round_cw(LONG v)
{
    // The cast makes a negative value huge, so it is cut to 1024 like any large one. Results: 0
    // gives 1, 15 stays 15, 16 gives 31, and 1024 gives 2047.
    ULONG m = static_cast<ULONG>(v);
    if (m > 1024)
        m = 1024;
    ULONG cw = 1;
    while (cw < m)
        cw = (cw << 1) | 1;
    return static_cast<LONG>(cw);
}

const ULONG g_fixed_record[4] = {15, 1200000, 0, 0};

} // namespace

// ---- Channel modes ---------------------------------------------------------------------------
ULONG wh_get_chan_mode(wyn_hal *, const wyn_hal_channel *chan)
{
    ULONG f = chan->flags;
    if (f & WH_CHAN_CCK)
        return 2;
    if (is_2g_ofdm(f))
        return 3;
    // This comes before the plain turbo flag, so that a 2 GHz turbo channel gets mode 4 and not
    // mode 1.
    if (is_2g_turbo_ofdm(f))
        return 4;
    if (f & WH_CHAN_TURBO)
        return 1;
    if (f & WH_CHAN_MODE5)
        return 5;
    return 0;
}

ULONG wh_get_chan_mode_ht(wyn_hal *hal, const wyn_hal_channel *chan)
{
    ULONG f = chan->flags;
    if (f & WH_CHAN_CCK)
        return 2;
    // Modes 6 and 7 exist only here: an HT flag together with a band turns into 7 for 2 GHz and 6
    // for 5 GHz. Everything else takes the mode without HT.
    if ((f & HT_FLAGS) && is_2g_ofdm(f))
        return 7;
    if ((f & HT_FLAGS) && is_5g_ofdm(f))
        return 6;
    return wh_get_chan_mode(hal, chan);
}

ULONG wh_chan2wmode(wyn_hal *, const wyn_hal_channel *chan)
{
    if (!chan)
        return WH_MODE_11NG_HT20;
    ULONG f = chan->flags;
    // The HT combinations must be tested before is_5g_ofdm, which accepts them too; otherwise an
    // HT channel would be reported as WH_MODE_11A. The 2 GHz tests below keep the same order.
    if (all_set(f, 0x10100))
        return WH_MODE_11NA_HT20;
    if (all_set(f, 0x20100))
        return WH_MODE_11NA_HT40PLUS;
    if (all_set(f, 0x40100))
        return WH_MODE_11NA_HT40MINUS;
    if (is_5g_ofdm(f))
        return WH_MODE_11A;
    if (all_set(f, 0x10080))
        return WH_MODE_11NG_HT20;
    if (all_set(f, 0x20080))
        return WH_MODE_11NG_HT40PLUS;
    if (all_set(f, 0x40080))
        return WH_MODE_11NG_HT40MINUS;
    if (is_2g_ofdm(f))
        return WH_MODE_11G;
    if (all_set(f, 0xa0))
        return WH_MODE_11B;
    return WH_MODE_11NG_HT20;
}

// ---- MAC clock -----------------------------------------------------------------------------------
ULONG wh_get_clock_rate(wyn_hal *hal)
{
    const wyn_hal_channel *c = current(hal);
    if (!c)
        return CLOCK_NO_CHANNEL;
    // The HT mode picks the clock and a 40 MHz channel doubles it: mode 6 at the normal clock
    // gives 40, or 80 with HT40.
    ULONG clk = mode_clock(hal, wh_get_chan_mode_ht(hal, c));
    if (c->flags & HT40_FLAGS)
        clk *= 2;
    return clk;
}

ULONG wh_mac_usec_to_clks(wyn_hal *hal, ULONG usecs)
{
    const wyn_hal_channel *c = current(hal);
    if (!c)
        return usecs * CLOCK_NO_CHANNEL;
    ULONG clk = mode_clock(hal, wh_get_chan_mode(hal, c));
    // Half and quarter channels run the clock at a half or a quarter. Multiplying first keeps the
    // fraction: 3 microseconds at 44 on a quarter channel give 33 clocks.
    if (c->flags & WH_CHAN_HALF)
        return usecs * clk / 2;
    if (c->flags & WH_CHAN_QUARTER)
        return usecs * clk / 4;
    return usecs * clk;
}

ULONG wh_mac_clks_to_usec(wyn_hal *hal, ULONG clks)
{
    const wyn_hal_channel *c = current(hal);
    if (!c)
        return clks / CLOCK_NO_CHANNEL;
    return clks / mode_clock(hal, wh_get_chan_mode(hal, c));
}

ULONG wh_mac_usec_to_clks_2040(wyn_hal *hal, ULONG usecs)
{
    // The base conversion leaves HT40 out, so the doubling is applied here, once.
    ULONG clks = wh_mac_usec_to_clks(hal, usecs);
    const wyn_hal_channel *c = current(hal);
    return (c && (c->flags & HT40_FLAGS)) ? clks * 2 : clks;
}

ULONG wh_mac_clks_to_usec_2040(wyn_hal *hal, ULONG clks)
{
    // Both divisions round down: 100 clocks at 40 give 2 microseconds, then 1 on an HT40 channel.
    ULONG us = wh_mac_clks_to_usec(hal, clks);
    const wyn_hal_channel *c = current(hal);
    return (c && (c->flags & HT40_FLAGS)) ? us / 2 : us;
}

// ---- Air time -----------------------------------------------------------------------------------------
USHORT wh_compute_txtime(wyn_hal *hal, const wyn_hal_rate_table *rt, ULONG frame_len,
                         ULONG rate_index, BOOLEAN short_preamble)
{
    // Zero stands for no air time: a missing table, an index outside the table or the array, and a
    // rate of 0 all end that way, before anything is divided by the rate.
    if (!rt || rate_index >= WH_MAX_RATES || rate_index >= rt->rate_count)
        return 0;
    const wyn_hal_rate &e = rt->info[rate_index];
    ULONGLONG r = e.rate_kbps;
    if (r == 0)
        return 0;
    // The product is 64 bits wide, so a large frame length cannot overflow it.
    ULONGLONG bits = 8ULL * frame_len;
    ULONGLONG t;
    // Symbols of b bits; a rate too low to carry one bit per symbol has no air time.
    auto symbols = [&](ULONGLONG b) -> ULONGLONG { return (bits + 22 + b - 1) / b; };
    switch (e.phy) {
    case WH_PHY_CCK: {
        // The short preamble needs both the caller's wish and a rate that supports it. 1500 bytes
        // at 11000 kbps take 192 + 1090 + 10 = 1292 microseconds with the long one.
        ULONGLONG preamble = (short_preamble && e.short_preamble) ? 96 : 192;
        t = preamble + bits * 1000 / r + 10;
        break;
    }
    case WH_PHY_OFDM: {
        const wyn_hal_channel *c = current(hal);
        // Narrow channels stretch the symbol to 16 or 8 microseconds and the fixed part in
        // proportion, 144 or 72 against 36. Quarter is tested first and wins if both flags are
        // set.
        if (c && (c->flags & WH_CHAN_QUARTER)) {
            ULONGLONG b = r * 16 / 1000;
            if (!b)
                return 0;
            t = 16 * symbols(b) + 144;
        } else if (c && (c->flags & WH_CHAN_HALF)) {
            ULONGLONG b = r * 8 / 1000;
            if (!b)
                return 0;
            t = 8 * symbols(b) + 72;
        } else {
            // Bits per symbol of 4 microseconds. At 54000 kbps this is 216, so 1500 bytes need 56
            // symbols and 4 * 56 + 36 = 260 microseconds.
            ULONGLONG b = r * 4 / 1000;
            if (!b)
                return 0;
            t = 4 * symbols(b) + 36;
        }
        break;
    }
    case WH_PHY_TURBO: {
        ULONGLONG b = r * 8 / 1000;
        if (!b)
            return 0;
        t = 4 * symbols(b) + 22;
        break;
    }
    case WH_PHY_HT: {
        ULONGLONG b = r * 4 / 1000;
        if (!b)
            return 0;
        t = 4 * symbols(b) + 16 + (r < 1000 ? 173 : 76);
        break;
    }
    default:
        return 0;
    }
    return static_cast<USHORT>(t);
}

void wh_setup_rate_table(wyn_hal *hal, wyn_hal_rate_table *rt)
{
    // Entry 0 doubles as the mark that the table is set up, since the fill below makes it nonzero.
    // The table must arrive zeroed, and rate code 0 must not belong to index 0, or the work is
    // repeated on each call.
    if (rt->rate_code_to_index[0] != 0)
        return;
    // Codes that no rate uses keep 0xff, which is no valid index.
    std::memset(rt->rate_code_to_index, 0xff, sizeof rt->rate_code_to_index);
    ULONG n = rt->rate_count < WH_MAX_RATES ? rt->rate_count : WH_MAX_RATES;
    for (ULONG i = 0; i < n; i++) {
        wyn_hal_rate &e = rt->info[i];
        rt->rate_code_to_index[e.rate_code] = static_cast<UCHAR>(i);
        // The code with the short-preamble bits added leads to the same rate. If two entries share
        // a code, the later one wins.
        rt->rate_code_to_index[static_cast<UCHAR>(e.rate_code | e.short_preamble)] = static_cast<UCHAR>(i);
        // 14 bytes is the length of an acknowledgement frame, timed at the rate's control rate and
        // not at the rate itself.
        e.lp_ack_duration = wh_compute_txtime(hal, rt, 14, e.control_rate, FALSE);
        e.sp_ack_duration = wh_compute_txtime(hal, rt, 14, e.control_rate, TRUE);
    }
}

// ---- Channel numbers ---------------------------------------------------------------------------------
namespace {
// Numbering of a frequency below the first channel of its rule: none.
ULONG sub_div(ULONG f, ULONG base, ULONG div) { return f >= base ? (f - base) / div : 0; }

// Counts in units of a tenth of a megahertz, and a frequency ending in 2 or 7 gets half a
// megahertz added. 4942 gives (49420 + 5 - 49400) / 5 = 5. The callers allow only frequencies
// above 4940, so the subtraction cannot wrap.
ULONG public_safety_chan(ULONG f) { return (10 * f + (f % 5 == 2 ? 5 : 0) - 49400) / 5; }
} // namespace

ULONG wh_mhz2ieee(wyn_hal *hal, ULONG f, ULONG flags)
{
    // A band flag decides which rules apply. In the 2 GHz band 2412 gives 1, 2484 is the special
    // channel 14, and numbering resumes at 2512 with 15; the gap between gives 0.
    if (flags & WH_CHAN_2GHZ) {
        if (f == 2484)
            return 14;
        if (f < 2484)
            return sub_div(f, 2407, 5);
        return f >= 2512 ? (f - 2512) / 20 + 15 : 0;
    }
    if (flags & WH_CHAN_5GHZ) {
        if (hal && wyn_hal_is_public_safety(hal) && f > 4940 && f < 4990)
            return public_safety_chan(f);
        // Up to 5000 the count starts at 4000, so 4920 gives 184. Above that it starts at 5000, so
        // 5180 gives 36.
        if (f <= 5000)
            return sub_div(f, 4000, 5);
        return (f - 5000) / 5;
    }
    // Without a band flag the frequency alone picks the rule. The order matters: public safety has
    // to be tested before the general rule for 4901 to 4999.
    if (f == 2484)
        return 14;
    if (f < 2484)
        return sub_div(f, 2407, 5);
    if (f > 4999)
        return (f - 5000) / 5;
    if (hal && wyn_hal_is_public_safety(hal) && f > 4940 && f < 4990)
        return public_safety_chan(f);
    if (f < 4901)
        return f >= 2512 ? (f - 2512) / 20 + 15 : 0;
    return (f - 4000) / 5;
}

// Mirrors the low n bits and drops the rest: value 3 with n of 4 gives 12.
ULONG wh_reverse_bits(ULONG value, ULONG n)
{
    ULONG r = 0;
    for (ULONG i = 0; i < n; i++, value >>= 1)
        r = (r << 1) | (value & 1);
    return r;
}

// ---- Channel information and noise ----------------------------------------------------------------
int wh_get_chan_info(wyn_hal *hal, const wyn_hal_channel *chan, ULONG result[3])
{
    ULONG mode = wh_get_chan_mode(hal, chan);
    result[0] = mode_clock(hal, mode);
    // The noise floor is negative and keeps its sign in the unsigned slot, so -96 is stored as
    // 0xffffffa0.
    result[1] = static_cast<ULONG>(static_cast<LONG>(wh_nominal_nf[mode]));
    result[2] = WH_CALL_OR(hal, wh_get_cca_reading, 0u);
    return 1;
}

SHORT wh_get_chan_noise(wyn_hal *hal, const wyn_hal_channel *chan)
{
    wyn_hal_reg_channel rc;
    if (!wyn_hal_lookup_channel(hal, chan, &rc))
        return 0;
    // A zero noise floor means that none has been recorded. The nominal value for the mode plus
    // the chip's adjustment is used instead.
    if (rc.noise_floor)
        return rc.noise_floor;
    SHORT adj = WH_CALL_OR(hal, wh_get_chan_nf_adjust, 0, &rc);
    return static_cast<SHORT>(wh_nominal_nf[wh_get_chan_mode(hal, &rc.chan)] + adj);
}

SHORT wh_get_chan_nf_adjust(wyn_hal *, const wyn_hal_reg_channel *) { return 0; }

ULONG wh_get_and_clear_rx_count(wyn_hal *hal)
{
    ULONG n = hal->rx_byte_count;
    hal->rx_byte_count = 0;
    return n;
}

// Returns how many of the 13 bytes were left out, so 0 means the full string. A length of 5 copies
// five bytes and returns 8, and no terminator is added to a partial copy.
int wh_get_eeprom_string(wyn_hal *hal, char *buffer, LONG length)
{
    if (length > 12) {
        std::memcpy(buffer, hal->eeprom_string, 13);
        return 0;
    }
    // A caller without room for anything gets nothing.
    if (length <= 0)
        return 13;
    std::memcpy(buffer, hal->eeprom_string, static_cast<size_t>(length));
    return 13 - length;
}

// ---- Transmit-queue properties ----------------------------------------------------------------------
int wh_store_txq_props(wyn_hal *hal, wyn_hal_txq *qi, const wyn_hal_txq_info *p)
{
    // An inactive queue is refused before any field changes.
    if (qi->type == WH_TXQ_INACTIVE)
        return 0;
    qi->first_word = p->first_word;
    qi->subtype = p->subtype;
    qi->qflags = p->qflags;
    qi->priority = p->priority;
    // -1 asks for the default of 2. Any other negative value becomes huge in the cast and is
    // stored as 255, the upper limit.
    if (p->aifs == -1)
        qi->aifs = 2;
    else
        qi->aifs = static_cast<ULONG>(p->aifs) > 255 ? 255 : p->aifs;
    // -1 is kept in cwmin as a mark for later, while cwmax replaces it with 1023 at once. Other
    // values are rounded up to one less than a power of two.
    qi->cwmin = p->cwmin == -1 ? -1 : round_cw(p->cwmin);
    qi->cwmax = p->cwmax == -1 ? 1023 : round_cw(p->cwmax);
    // 0 takes the configured retry count, and requests above 15 are cut to 15. The configured
    // count itself is not limited here.
    qi->short_retry = p->short_retry == 0 ? hal->cfg.short_retry
                                          : (p->short_retry > 15 ? 15 : p->short_retry);
    qi->long_retry = p->long_retry == 0 ? hal->cfg.long_retry
                                        : (p->long_retry > 15 ? 15 : p->long_retry);
    qi->cbr_period = p->cbr_period;
    qi->cbr_overflow = p->cbr_overflow;
    qi->burst_time = p->burst_time;
    qi->ready_time = p->ready_time;
    if (p->subtype == 4 && qi->type == WH_TXQ_DATA)
        qi->subtype4_flag = 1;
    return 1;
}

int wh_copy_txq_props(const wyn_hal_txq *qi, wyn_hal_txq_info *out)
{
    if (qi->type == WH_TXQ_INACTIVE)
        return 0;
    // Gives back the stored values and not the requested ones: a cwmin set as 16 comes back as 31.
    out->first_word = qi->first_word;
    out->subtype = qi->subtype;
    out->qflags = qi->qflags;
    out->priority = qi->priority;
    out->aifs = qi->aifs;
    out->cwmin = qi->cwmin;
    out->cwmax = qi->cwmax;
    out->short_retry = qi->short_retry;
    out->long_retry = qi->long_retry;
    out->cbr_period = qi->cbr_period;
    out->cbr_overflow = qi->cbr_overflow;
    out->burst_time = qi->burst_time;
    out->ready_time = qi->ready_time;
    return 1;
}

// ---- Small accessors ---------------------------------------------------------------------------------
int wh_set_pcu_option(wyn_hal *hal, ULONG value)
{
    // Only 0 and 1 are accepted; anything else leaves the old option in place. Success is 0 here.
    if (value > 1)
        return WH_STATUS_INVALID_ARG;
    hal->pcu_option = value;
    return 0;
}

ULONG wh_get_pcu_option(wyn_hal *hal) { return hal->pcu_option; }

int wh_get_band_limits(wyn_hal *, ULONG flags, USHORT *low, USHORT *high)
{
    // If both band flags are set the 5 GHz limits are given. With neither, the outputs are left
    // untouched.
    if (flags & WH_CHAN_5GHZ) {
        *low = 4920;
        *high = 6100;
        return 1;
    }
    if (flags & WH_CHAN_2GHZ) {
        *low = 2312;
        *high = 2732;
        return 1;
    }
    return 0;
}

ULONG wh_get_wireless_modes(wyn_hal *hal) { return hal->caps.wireless_modes; }

int wh_get_fixed_record(wyn_hal *, const ULONG **out, ULONG flag)
{
    *out = g_fixed_record;
    // The pointer is set in either case; the flag affects only the return value. The record is
    // shared and constant, so the caller must not free it.
    return flag == 0 ? 1 : 0;
}

void wh_set_flag216(wyn_hal *hal) { hal->flag216 = 1; }
void wh_set_value195(wyn_hal *hal, ULONG value) { hal->value195 = value; }
ULONG wh_get_value195(wyn_hal *hal) { return hal->value195; }

// The queue count comes from the EEPROM: no more than the handle's records.
ULONG wh_txq_count(const wyn_hal *hal)
{
    ULONG n = hal->caps.txq_count;
    // A count of 0 also means the full number of records, so the result lies between 1 and
    // WH_NUM_TX_QUEUES.
    return (n == 0 || n > WH_NUM_TX_QUEUES) ? WH_NUM_TX_QUEUES : n;
}
