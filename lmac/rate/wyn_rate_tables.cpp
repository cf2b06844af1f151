// The rate tables. The legacy full- and half-rate tables and the first six
// quarter-rate entries are the fixed values of that family; the 11b, 11g
// and mode-11 tables, the quarter-rate tail and every 802.11n-family table
// are this driver's own figures within the same layouts.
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
};

constexpr wyn_rate_legacy_entry E(const row &r)
{
    return wyn_rate_legacy_entry{r.flags, r.phy, r.kbps, r.tput, r.code, 0, r.dot11, r.ctl, r.rmin, r.rstep,
                                 r.ack, r.ack, r.b4ms, {r.plain, r.plain, r.probe, r.probe, r.plain, r.probe}};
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
// Entries 6 and 7 continue the quarter-rate series by the same rule.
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

// CCK rows of the 11b and 11g tables (long-preamble ACK durations).
constexpr row kCck[4] = {
    {3, C, 1000, 900, 0x1B, 0x82, 0, 0, 1, 314, 500, S(4, 4, 0, 0, 0x1B, 0x1B, 0x1B, 0x1B), S(1, 4, 0, 0, 0x1B, 0x1B, 0x1B, 0x1B)},
    {3, C, 2000, 1900, 0x1A, 0x84, 1, 1, 1, 258, 1000, S(4, 3, 4, 0, 0x1A, 0x1B, 0x1B, 0x1B), S(1, 3, 4, 0, 0x1A, 0x1B, 0x1B, 0x1B)},
    {3, C, 5500, 4900, 0x19, 0x8B, 1, 2, 1, 223, 2750, S(4, 3, 4, 0, 0x19, 0x1A, 0x1B, 0x1B), S(1, 3, 4, 0, 0x19, 0x1A, 0x1B, 0x1B)},
    {3, C, 11000, 8100, 0x18, 0x96, 1, 4, 2, 213, 5500, S(4, 3, 4, 2, 0x18, 0x19, 0x1A, 0x1B), S(1, 3, 3, 4, 0x18, 0x19, 0x1A, 0x1B)},
};

constexpr wyn_rate_legacy_table b_table() { return table_of(kCck, 3); }

// 11g: the CCK rows, then the OFDM rows with their control indices moved
// past the CCK rows.
constexpr wyn_rate_legacy_table g_table()
{
    wyn_rate_legacy_table t = b_table();
    t.count = 12;
    for (int i = 0; i < 8; ++i) {
        row r = kFull[i];
        r.ctl = static_cast<UCHAR>(r.ctl + 4);
        r.ack = 30;
        t.info[4 + i] = E(r);
    }
    t.max_nonturbo = 11;
    return t;
}

// ---- 802.11n family ---------------------------------------------------------------------------------
// Validity fields: all six hold the same kinds for a legacy rate; a
// single-stream MCS is valid for every stream class, a two-stream MCS only
// for two and three streams (fields 4-7, 8-11, 16-19, 20-23).
constexpr ULONG all_fields(ULONG v) { return v | v << 4 | v << 8 | v << 12 | v << 16 | v << 20; }
constexpr ULONG two_stream_fields(ULONG v) { return v << 4 | v << 8 | v << 16 | v << 20; }

struct n_builder {
    std::array<wyn_rate_n_entry, WYN_RATE_MAX> e{};
    ULONG n = 0;
    constexpr UCHAR add(ULONG valid, ULONG cls, ULONG kbps, UCHAR code, UCHAR dot11)
    {
        const UCHAR i = static_cast<UCHAR>(n++);
        const CHAR rmin = static_cast<CHAR>(2 + 2 * i < 60 ? 2 + 2 * i : 60);
        e[i] = wyn_rate_n_entry{valid, cls, kbps, kbps * 85 / 100, code, dot11, rmin, 2, i, i, i, i, code};
        return i;
    }
};

constexpr ULONG kHtKbps20[8] = {6500, 13000, 19500, 26000, 39000, 52000, 58500, 65000};
constexpr ULONG kHtKbps40[8] = {13500, 27000, 40500, 54000, 81000, 108000, 121500, 135000};
constexpr UCHAR kOfdmCodes[8] = {0x0B, 0x0F, 0x0A, 0x0E, 0x09, 0x0D, 0x08, 0x0C};
constexpr UCHAR kOfdmDot11[8] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
constexpr USHORT kOfdmKbps[8] = {6000, 9000, 12000, 18000, 24000, 36000, 48000, 54000};

// div 1, 2, 4: full-, half- and quarter-rate OFDM rows.
constexpr void add_ofdm(n_builder &b, ULONG div)
{
    for (int i = 0; i < 8; ++i)
        b.add(all_fields(0x7), 1, kOfdmKbps[i] / div, kOfdmCodes[i], kOfdmDot11[i]);
}

constexpr void add_cck(n_builder &b)
{
    for (const row &r : kCck)
        b.add(all_fields(0x7), 0, r.kbps, r.code, r.dot11);
}

// MCS 0-15 at 20 MHz, at 40 MHz, and at 40 MHz with the short guard
// interval; the 40 MHz forms are the variants of the 20 MHz entry. At
// 20 MHz the short guard interval has no entry of its own.
constexpr void add_ht(n_builder &b)
{
    UCHAR base[16] = {}, w40[16] = {};
    for (int m = 0; m < 16; ++m) {
        const ULONG k = kHtKbps20[m % 8] * (m < 8 ? 1 : 2);
        const ULONG v = m < 8 ? all_fields(0x2) : two_stream_fields(0x2);
        base[m] = b.add(v | 0x1E000000, m < 8 ? 4 : 5, k, static_cast<UCHAR>(0x80 + m), static_cast<UCHAR>(m));
    }
    for (int m = 0; m < 16; ++m) {
        const ULONG k = kHtKbps40[m % 8] * (m < 8 ? 1 : 2);
        const ULONG v = m < 8 ? all_fields(0x4) : two_stream_fields(0x4);
        w40[m] = b.add(v | 0x1E000000, m < 8 ? 7 : 8, k, static_cast<UCHAR>(0x80 + m), static_cast<UCHAR>(m));
    }
    for (int m = 0; m < 16; ++m) {
        const ULONG k = kHtKbps40[m % 8] * (m < 8 ? 1 : 2) * 10 / 9;
        const ULONG v = m < 8 ? all_fields(0x4) : two_stream_fields(0x4);
        const UCHAR s = b.add(v | 0x1E000000, m < 8 ? 13 : 14, k, static_cast<UCHAR>(0x80 + m), static_cast<UCHAR>(m));
        for (UCHAR i : {base[m], w40[m], s}) {
            b.e[i].base = base[m];
            b.e[i].idx40 = w40[m];
            b.e[i].idx_sgi = i == base[m] ? base[m] : s;
            b.e[i].idx40_sgi = s;
        }
    }
}

enum n_kind { N_11A, N_11B, N_11G, N_HALF, N_QUARTER, N_HT5, N_HT24 };

constexpr n_builder build_n(n_kind k)
{
    n_builder b;
    if (k == N_11B || k == N_11G || k == N_HT24)
        add_cck(b);
    if (k != N_11B)
        add_ofdm(b, k == N_HALF ? 2 : k == N_QUARTER ? 4 : 1);
    if (k == N_HT5 || k == N_HT24)
        add_ht(b);
    return b;
}

constexpr n_builder kN11a = build_n(N_11A), kN11b = build_n(N_11B), kN11g = build_n(N_11G),
                    kNHalf = build_n(N_HALF), kNQuarter = build_n(N_QUARTER), kNHt5 = build_n(N_HT5),
                    kNHt24 = build_n(N_HT24);
static_assert(kNHt24.n <= WYN_RATE_MAX && kNHt5.n <= WYN_RATE_MAX);

} // namespace

constinit wyn_rate_legacy_table g_wyn_rate_full = full_table();
constinit wyn_rate_legacy_table g_wyn_rate_half = narrow_table(kHalf);
constinit wyn_rate_legacy_table g_wyn_rate_quarter = narrow_table(kQuarter);
constinit wyn_rate_legacy_table g_wyn_rate_11b = b_table();
constinit wyn_rate_legacy_table g_wyn_rate_11g = g_table();

const wyn_rate_n_table g_wyn_rate_n_11a = {kN11a.n, kN11a.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_11b = {kN11b.n, kN11b.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_11g = {kN11g.n, kN11g.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_half = {kNHalf.n, kNHalf.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_quarter = {kNQuarter.n, kNQuarter.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_ht5 = {kNHt5.n, kNHt5.e.data(), 50, 50};
const wyn_rate_n_table g_wyn_rate_n_ht24 = {kNHt24.n, kNHt24.e.data(), 50, 50};
