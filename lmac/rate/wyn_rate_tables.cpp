// The rate tables. The legacy full- and half-rate tables and the first six
// quarter-rate entries are the fixed values of that family. The others are
// derived here from the 802.11 rates, in the same layouts; the comment
// beside each says how its figures were worked out.
#include <array>
#include "lmac/rate/wyn_rate.h"

namespace {

constexpr UCHAR O = WYN_RATE_PHY_OFDM, T = WYN_RATE_PHY_TURBO, C = WYN_RATE_PHY_CCK;

// Schedules 0 and 1 share one row, 2 and 3 another; 4 and 5 are not read.
constexpr wyn_rate_sched S(UCHAR t0, UCHAR t1, UCHAR t2, UCHAR t3, UCHAR c0, UCHAR c1, UCHAR c2, UCHAR c3)
{
    return wyn_rate_sched{{t0, t1, t2, t3}, {c0, c1, c2, c3}};
}

struct row {
    UCHAR flags, phy;
    USHORT kbps, tput;
    UCHAR code, dot11, ctl;
    CHAR rmin, rstep;
    USHORT ack;
    ULONG b4ms;
    wyn_rate_sched plain, probe;
    UCHAR sp = 0;       // short-preamble code bits (CCK only)
    USHORT ack_sp = 0;  // 0: as with the long preamble
};

constexpr wyn_rate_legacy_entry E(const row &r)
{
    return wyn_rate_legacy_entry{r.flags, r.phy, r.kbps, r.tput, r.code, r.sp, r.dot11, r.ctl, r.rmin, r.rstep,
                                 r.ack, r.ack_sp ? r.ack_sp : r.ack, r.b4ms, {r.plain, r.plain, r.probe, r.probe, r.plain, r.probe}};
}

// Full-rate rows: OFDM 0-7, turbo 8-15.
constexpr row kFull[16] = {
    {3, O, 6000, 5400, 0x0B, 0x8C, 0, 2, 1, 60, 2970, S(3, 3, 0, 0, 0x0B, 0x0B, 0x0B, 0x0B), S(1, 4, 0, 0, 0x0B, 0x0B, 0x0B, 0x0B)},
    {1, O, 9000, 7800, 0x0F, 0x12, 0, 3, 1, 60, 4456, S(4, 3, 4, 0, 0x0F, 0x0B, 0x0B, 0x0B), S(1, 3, 3, 0, 0x0F, 0x0B, 0x0B, 0x0B)},
    {3, O, 12000, 10000, 0x0A, 0x98, 2, 4, 2, 48, 5943, S(4, 3, 4, 0, 0x0A, 0x0B, 0x0B, 0x0B), S(1, 3, 3, 0, 0x0A, 0x0F, 0x0B, 0x0B)},
    {1, O, 18000, 13900, 0x0E, 0x24, 2, 6, 2, 48, 8916, S(4, 3, 4, 2, 0x0E, 0x0A, 0x0B, 0x0B), S(1, 3, 3, 4, 0x0E, 0x0A, 0x0B, 0x0B)},
    {3, O, 24000, 17300, 0x09, 0xB0, 4, 10, 3, 44, 11889, S(4, 3, 4, 2, 0x09, 0x0E, 0x0A, 0x0B), S(1, 3, 3, 4, 0x09, 0x0E, 0x0A, 0x0B)},
    {1, O, 36000, 23000, 0x0D, 0x48, 4, 14, 3, 44, 17835, S(4, 3, 4, 2, 0x0D, 0x09, 0x0E, 0x0B), S(1, 3, 3, 4, 0x0D, 0x09, 0x0E, 0x0A)},
    {1, O, 48000, 27400, 0x08, 0x60, 4, 19, 3, 44, 23781, S(4, 3, 4, 2, 0x08, 0x0D, 0x09, 0x0A), S(1, 3, 3, 4, 0x08, 0x0D, 0x09, 0x0E)},
    {3, O, 54000, 29300, 0x0C, 0x6C, 4, 23, 3, 44, 26754, S(4, 3, 4, 2, 0x0C, 0x08, 0x0D, 0x09), S(1, 3, 3, 4, 0x0C, 0x08, 0x0D, 0x09)},
    {1, T, 6000, 10600, 0x0B, 0x8C, 8, 2, 1, 34, 2970, S(3, 3, 0, 0, 0x0B, 0x0B, 0x0B, 0x0B), S(1, 4, 0, 0, 0x0B, 0x0B, 0x0B, 0x0B)},
    {1, T, 9000, 15600, 0x0F, 0x12, 8, 3, 1, 34, 4456, S(4, 3, 4, 0, 0x0F, 0x0B, 0x0B, 0x0B), S(1, 3, 3, 0, 0x0F, 0x0B, 0x0B, 0x0B)},
    {1, T, 12000, 19400, 0x0A, 0x98, 10, 4, 2, 30, 5943, S(4, 3, 4, 0, 0x0A, 0x0B, 0x0B, 0x0B), S(1, 3, 3, 0, 0x0A, 0x0F, 0x0B, 0x0B)},
    {1, T, 18000, 26900, 0x0E, 0x24, 10, 6, 2, 30, 8916, S(4, 3, 4, 2, 0x0E, 0x0A, 0x0B, 0x0B), S(1, 3, 3, 4, 0x0E, 0x0A, 0x0B, 0x0B)},
    {1, T, 24000, 33200, 0x09, 0xB0, 12, 10, 3, 26, 11889, S(4, 3, 4, 2, 0x09, 0x0E, 0x0A, 0x0B), S(1, 3, 3, 4, 0x09, 0x0E, 0x0A, 0x0B)},
    {1, T, 36000, 43600, 0x0D, 0x48, 12, 14, 3, 26, 17835, S(4, 3, 4, 2, 0x0D, 0x09, 0x0E, 0x0B), S(1, 3, 3, 4, 0x0D, 0x09, 0x0E, 0x0A)},
    {1, T, 48000, 51300, 0x08, 0x60, 12, 19, 3, 26, 23781, S(4, 3, 4, 2, 0x08, 0x0D, 0x09, 0x0A), S(1, 3, 3, 4, 0x08, 0x0D, 0x09, 0x0E)},
    {1, T, 54000, 55100, 0x0C, 0x6C, 12, 23, 3, 26, 26754, S(4, 3, 4, 2, 0x0C, 0x08, 0x0D, 0x09), S(1, 3, 3, 4, 0x0C, 0x08, 0x0D, 0x09)},
};

// The columns a narrower channel changes: rate, throughput, rate byte, ACK, 4-ms bytes.
struct narrow {
    USHORT kbps, tput;
    UCHAR dot11;
    USHORT ack;
    ULONG b4ms;
};

constexpr narrow kHalf[8] = {{3000, 2700, 0x86, 120, 1470},  {4500, 3900, 0x09, 120, 2206},
                             {6000, 5000, 0x8C, 96, 2943},   {9000, 6950, 0x12, 96, 4416},
                             {12000, 8650, 0x98, 88, 5889},  {18000, 11500, 0x24, 88, 8835},
                             {24000, 13700, 0x30, 88, 11781}, {27000, 14650, 0x36, 88, 13254}};
// Entries 6 and 7 continue the quarter-rate series by the rules the given
// entries follow: a quarter of the full-rate rate and throughput (48 and 54
// Mbit/s become 12000/6850 and 13500/7325), the rate byte in 500 kbit/s
// units without the basic bit, four times the full-rate ACK (44 -> 176 us),
// and 4-ms bytes = rate x 4 ms / 8 less the same per-rate overhead the
// full-rate column shows (219 and 246 bytes).
constexpr narrow kQuarter[8] = {{1500, 1350, 0x83, 240, 720},   {2250, 1950, 0x04, 240, 1081},
                                {3000, 2500, 0x86, 192, 1443},  {4500, 3475, 0x09, 192, 2166},
                                {6000, 4325, 0x8C, 176, 2889},  {9000, 5750, 0x12, 176, 4335},
                                {12000, 6850, 0x18, 176, 5781}, {13500, 7325, 0x1B, 176, 6504}};

// A table of the given rows, probed and relaxed every 50 ms.
template <int N> constexpr wyn_rate_legacy_table table_of(const row (&rows)[N], UCHAR maxNonturbo)
{
    wyn_rate_legacy_table t{};
    t.count = N;
    for (int i = 0; i < N; ++i)
        t.info[i] = E(rows[i]);
    t.probe_interval_ms = 50;
    t.relax_interval_ms = 50;
    t.max_nonturbo = maxNonturbo;
    return t;
}

constexpr wyn_rate_legacy_table full_table()
{
    wyn_rate_legacy_table t = table_of(kFull, 7);
    t.turbo_up = 5;
    t.turbo_down = 11;
    t.turbo_hyst = 50;
    t.nturbo = 8;
    return t;
}

constexpr wyn_rate_legacy_table narrow_table(const narrow (&n)[8])
{
    row rows[8] = {};
    for (int i = 0; i < 8; ++i) {
        rows[i] = kFull[i];
        rows[i].kbps = n[i].kbps;
        rows[i].tput = n[i].tput;
        rows[i].dot11 = n[i].dot11;
        rows[i].ack = n[i].ack;
        rows[i].b4ms = n[i].b4ms;
    }
    return table_of(rows, 7);
}

// CCK rows of the 11b and 11g tables, worked out like the given OFDM rows:
// - ACK: sent at the control rate (1 Mbit/s for 1, else 2 Mbit/s): PLCP
//   192 us long (96 us short; 1 Mbit/s has no short form) + 112 bits + SIFS 10 us;
// - 4-ms bytes: (4000 us - 192 us PLCP) x rate / 8;
// - throughput: 1500-byte frames, DIFS 50 us + half of CWmin 31 slots of 20
//   us + frame + SIFS + ACK, rounded down to 100 kbit/s;
// - thresholds rise by one or two steps per rate, below the 6 Mbit/s OFDM rate;
// - schedules fall back one rate at a time to 1 Mbit/s.
constexpr row kCck[4] = {
    {3, C, 1000, 900, 0x1B, 0x82, 0, 0, 1, 314, 476, S(4, 4, 0, 0, 0x1B, 0x1B, 0x1B, 0x1B), S(1, 4, 0, 0, 0x1B, 0x1B, 0x1B, 0x1B)},
    {3, C, 2000, 1700, 0x1A, 0x84, 1, 1, 1, 258, 952, S(4, 3, 4, 0, 0x1A, 0x1B, 0x1B, 0x1B), S(1, 3, 4, 0, 0x1A, 0x1B, 0x1B, 0x1B), 0x04, 162},
    {3, C, 5500, 3900, 0x19, 0x8B, 1, 2, 1, 258, 2618, S(4, 3, 4, 0, 0x19, 0x1A, 0x1B, 0x1B), S(1, 3, 4, 0, 0x19, 0x1A, 0x1B, 0x1B), 0x04, 162},
    {3, C, 11000, 6200, 0x18, 0x96, 1, 4, 2, 258, 5236, S(4, 3, 4, 2, 0x18, 0x19, 0x1A, 0x1B), S(1, 3, 3, 4, 0x18, 0x19, 0x1A, 0x1B), 0x04, 162},
};

// 11b: the four CCK rates.
constexpr wyn_rate_legacy_table b_table() { return table_of(kCck, 3); }

// 11g: the CCK rows, then the full-rate OFDM rows with their control
// indices moved past the CCK rows (the ACK times hold at 2.4 GHz too: the
// shorter SIFS there is made up by the 6 us signal extension).
constexpr wyn_rate_legacy_table g_table()
{
    wyn_rate_legacy_table t = b_table();
    t.count = 12;
    for (int i = 0; i < 8; ++i) {
        row r = kFull[i];
        r.ctl = static_cast<UCHAR>(r.ctl + 4);
        t.info[4 + i] = E(r);
    }
    t.max_nonturbo = 11;
    return t;
}

// Mode 11: OFDM only at 2.4 GHz (no CCK peers); the full-rate OFDM rows.
constexpr wyn_rate_legacy_table mode11_table()
{
    row rows[8] = {};
    for (int i = 0; i < 8; ++i)
        rows[i] = kFull[i];
    return table_of(rows, 7);
}

// ---- 802.11n family ---------------------------------------------------------------------------------
// Layout of the HT tables (2.4 GHz; the 5 GHz table is the same without the
// CCK rows, four indices lower):
//   0-3 CCK, 4-11 OFDM;
//   then per stream count the HT20 long-GI MCS in order, each of MCS 7, 15
//   and 20-23 followed by its HT20 short-GI form: 12-19 MCS 0-7, 20 MCS 7
//   SGI, 21-28 MCS 8-15, 29 MCS 15 SGI, 30-34 MCS 16-20, 35 SGI, 36 MCS 21,
//   37 SGI, 38 MCS 22, 39 SGI, 40 MCS 23, 41 SGI (the base rates sit where
//   the completion path's position maps expect them);
//   42-71 the same 30 entries at 40 MHz.
// The short GI only gets an entry where it beats the next MCS of its stream
// count; elsewhere the long-GI entry stands for it. Figures:
//   - rate: 802.11n HT rates (HT20 6.5-65 Mbit/s per stream, HT40 13.5-135,
//     short GI x 10/9); the OFDM and CCK rows as in the legacy tables;
//   - expected throughput: HT rates 85 % of the rate (aggregation spreads the
//     per-frame overhead), legacy rows as in the legacy tables;
//   - minimum ACK RSSI: the OFDM threshold of the same modulation and coding
//     (BPSK 1/2 -> 2 ... 64-QAM 3/4 -> 23, 64-QAM 5/6 -> 25), +3 per extra
//     stream, +3 at 40 MHz (twice the noise), +1 for the short GI;
//     the step is the rise to the next MCS of the class (2 for the top);
//   - validity: legacy rates for every peer kind in every field; an MCS of
//     s streams valid (bit 1 at 20 MHz, bit 2 at 40 MHz) in the fields of
//     nodes with at least s streams; beamforming bits alike;
//   - probe and relaxation intervals 50 ms as in the legacy tables.
constexpr ULONG kField[6] = {0, 4, 8, 12, 16, 20}; // shift of each validity field
// Fields (by index) of the nodes that can use s streams.
constexpr ULONG fields_for(int s, ULONG v)
{
    ULONG w = 0;
    for (int f = 0; f < 6; ++f) {
        // Fields 0 and 3 single-stream, 1 and 4 two-stream, 2 and 5 three-stream nodes.
        const int node = f % 3 + 1;
        if (node >= s)
            w |= v << kField[f];
    }
    return w;
}
constexpr ULONG txbf_bits_for(int s)
{
    // 25/27 three-stream nodes, 26/28 two-stream, 29 single-stream.
    ULONG w = (1u << 25) | (1u << 27);
    if (s <= 2)
        w |= (1u << 26) | (1u << 28);
    if (s == 1)
        w |= 1u << 29;
    return w;
}

struct n_builder {
    std::array<wyn_rate_n_entry, WYN_RATE_MAX> e{};
    ULONG n = 0;
    constexpr UCHAR add(ULONG valid, ULONG cls, ULONG kbps, ULONG tput, UCHAR code, UCHAR dot11, CHAR rmin,
                        UCHAR rstep)
    {
        const UCHAR i = static_cast<UCHAR>(n++);
        e[i] = wyn_rate_n_entry{valid, cls, kbps, tput, code, dot11, rmin, rstep, i, i, i, i, code};
        return i;
    }
};

constexpr ULONG kHtKbps20[8] = {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};
constexpr ULONG kHtKbps40[8] = {13500, 27000, 40500, 54000, 81000, 108000, 121500, 135000};
constexpr CHAR kHtRssi[8] = {2, 4, 6, 10, 14, 19, 23, 25};
constexpr ULONG all_fields(ULONG v) { return fields_for(1, v); }

// mul/div 1/1, 1/2, 1/4: full-, half- and quarter-rate OFDM rows (rate
// bytes of the legacy half- and quarter-rate tables); 2/1 turbo (the
// full-rate bytes, as the legacy turbo entries keep them).
constexpr void add_ofdm(n_builder &b, ULONG mul, ULONG div)
{
    for (int i = 0; i < 8; ++i) {
        const row &r = kFull[i];
        const UCHAR dot11 = div == 2 ? kHalf[i].dot11 : div == 4 ? kQuarter[i].dot11 : r.dot11;
        b.add(all_fields(0x7), 1, ULONG{r.kbps} * mul / div, ULONG{r.tput} * mul / div, r.code, dot11, r.rmin,
              static_cast<UCHAR>(r.rstep));
    }
}

constexpr void add_cck(n_builder &b)
{
    for (const row &r : kCck)
        b.add(all_fields(0x7), 0, r.kbps, r.tput, r.code, r.dot11, r.rmin, static_cast<UCHAR>(r.rstep));
}

constexpr bool has_sgi_entry(int m) { return m == 7 || m == 15 || m >= 20; }

// One width (40: 0 or 1) of MCS 0-23 with the short-GI forms.
constexpr void add_ht_width(n_builder &b, int w40, UCHAR lgi[24], UCHAR sgi[24])
{
    for (int m = 0; m < 24; ++m) {
        const int s = m / 8 + 1, k = m % 8;
        const ULONG kbps = (w40 ? kHtKbps40[k] : kHtKbps20[k]) * static_cast<ULONG>(s);
        const ULONG valid = fields_for(s, w40 ? 0x4 : 0x2) | txbf_bits_for(s);
        const CHAR rmin = static_cast<CHAR>(kHtRssi[k] + 3 * (s - 1) + 3 * w40);
        const UCHAR step = static_cast<UCHAR>(k < 7 ? kHtRssi[k + 1] - kHtRssi[k] : 2);
        const ULONG cls = static_cast<ULONG>(4 + 3 * w40 + s - 1);
        const UCHAR code = static_cast<UCHAR>(0x80 + m), mcs = static_cast<UCHAR>(m);
        lgi[m] = b.add(valid, cls, kbps, kbps * 85 / 100, code, mcs, rmin, step);
        sgi[m] = lgi[m];
        if (has_sgi_entry(m)) {
            const ULONG k2 = kbps * 10 / 9;
            sgi[m] = b.add(valid, cls + 6, k2, k2 * 85 / 100, code, mcs, static_cast<CHAR>(rmin + 1), 2);
        }
    }
}

// The base index of an HT entry is its base rate position: the legacy
// rows, then MCS 0-23, as series carry them.
constexpr void add_ht(n_builder &b)
{
    const ULONG legacy = b.n;
    UCHAR l20[24] = {}, s20[24] = {}, l40[24] = {}, s40[24] = {};
    add_ht_width(b, 0, l20, s20);
    add_ht_width(b, 1, l40, s40);
    for (int m = 0; m < 24; ++m) {
        for (UCHAR i : {l20[m], s20[m], l40[m], s40[m]}) {
            b.e[i].base = static_cast<UCHAR>(legacy + m);
            b.e[i].idx40 = l40[m];
            b.e[i].idx_sgi = s20[m];
            b.e[i].idx40_sgi = s40[m];
        }
    }
}

enum n_kind { N_11A, N_11B, N_11G, N_HALF, N_QUARTER, N_TURBO, N_HT5, N_HT24 };

constexpr n_builder build_n(n_kind k)
{
    n_builder b;
    if (k == N_11B || k == N_11G || k == N_HT24)
        add_cck(b);
    if (k != N_11B)
        add_ofdm(b, k == N_TURBO ? 2 : 1, k == N_HALF ? 2 : k == N_QUARTER ? 4 : 1);
    if (k == N_HT5 || k == N_HT24)
        add_ht(b);
    return b;
}

constexpr n_builder kN11a = build_n(N_11A), kN11b = build_n(N_11B), kN11g = build_n(N_11G),
                    kNHalf = build_n(N_HALF), kNQuarter = build_n(N_QUARTER), kNTurbo = build_n(N_TURBO),
                    kNHt5 = build_n(N_HT5), kNHt24 = build_n(N_HT24);
static_assert(kNHt24.n == WYN_RATE_MAX && kNHt5.n == WYN_RATE_MAX - 4);

} // namespace

constinit wyn_rate_legacy_table g_wyn_rate_full = full_table();
constinit wyn_rate_legacy_table g_wyn_rate_half = narrow_table(kHalf);
constinit wyn_rate_legacy_table g_wyn_rate_quarter = narrow_table(kQuarter);
constinit wyn_rate_legacy_table g_wyn_rate_11b = b_table();
constinit wyn_rate_legacy_table g_wyn_rate_11g = g_table();
constinit wyn_rate_legacy_table g_wyn_rate_mode11 = mode11_table();

const wyn_rate_n_table g_wyn_rate_n_11a = {kN11a.n, kN11a.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_11b = {kN11b.n, kN11b.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_11g = {kN11g.n, kN11g.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_half = {kNHalf.n, kNHalf.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_quarter = {kNQuarter.n, kNQuarter.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_turbo = {kNTurbo.n, kNTurbo.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_ht5 = {kNHt5.n, kNHt5.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_ht24 = {kNHt24.n, kNHt24.e.data(), 50, 50};

// Completion path: PER of a delivered frame by retries, per family.
const UCHAR g_wyn_rate_per_n[10] = {0, 25, 50, 75, 80, 83, 85, 87, 88, 90};
const UCHAR g_wyn_rate_per_legacy[10] = {0, 12, 50, 75, 80, 83, 85, 87, 88, 90};
// Base rate positions (legacy rates, then MCS 0-23) to table indices.
const UCHAR g_wyn_rate_map_ht5[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                      17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 32, 34, 36};
const UCHAR g_wyn_rate_map_ht24[36] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                       18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 34, 36, 38, 40};
// The sounding rate code of each MCS 0-15.
const UCHAR g_wyn_rate_sounding_ht5[16] = {0x80, 0x80, 0x80, 0x80, 0x81, 0x83, 0x84, 0x84,
                                           0x80, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8C, 0x8D};
const UCHAR g_wyn_rate_sounding_ht24[16] = {0x80, 0x80, 0x80, 0x80, 0x81, 0x83, 0x84, 0x84,
                                            0x80, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8C, 0x8C};
