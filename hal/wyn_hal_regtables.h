// The hardware layer's read-only regulatory data: countries, regulatory-domain
// pairs, domains, the five frequency-band tables, the mode table, the
// band-permission table and the 5 GHz sub-band power table, with the lookups
// on them. Nothing here changes at run time and nothing takes a lock.
#pragma once
#include "platform/types.h"

// A 128-bit band bitmap: bit j selects row j of a band table.
struct wyn_hal_bitmap {
    ULONGLONG w[2];
};

struct wyn_hal_country {
    USHORT code;
    USHORT pair;
    const char *name;      // two letters
    const char *full_name;
    USHORT modes;          // allowed-mode flags (WH_CMODE_*)
    USHORT max_freq;       // MHz
};

// Allowed-mode flags of a country.
enum : USHORT {
    WH_CMODE_11G = 0x1,
    WH_CMODE_TURBO5 = 0x2,
    WH_CMODE_TURBO2 = 0x4,
    WH_CMODE_HT20_2 = 0x8,
    WH_CMODE_HT40_2 = 0x10,
    WH_CMODE_HT20_5 = 0x20,
    WH_CMODE_HT40_5 = 0x40,
};

struct wyn_hal_regpair {
    USHORT code;
    USHORT dom5;           // 5 GHz domain code
    USHORT dom2;           // 2 GHz domain code
    USHORT reserved;
    ULONG flags5;
    ULONG flags2;
    ULONGLONG passive_mask; // ANDed into the domain's
    USHORT country;         // default country, 0 = none
    USHORT reserved2;
};

// Band bitmaps of a domain, in this order.
enum { WH_BM_5G, WH_BM_5G_TURBO, WH_BM_5G_STURBO, WH_BM_11B, WH_BM_11G, WH_BM_2G_TURBO, WH_BM_COUNT };

// A domain row: 32 words.
struct wyn_hal_regdomain {
    USHORT code;
    UCHAR ctl;             // conformance test limit group
    UCHAR reserved;
    ULONG reserved2;
    ULONGLONG dfs_mask;
    ULONGLONG passive_mask;
    ULONG flags;
    ULONG reserved3;
    wyn_hal_bitmap bm[WH_BM_COUNT];
};
static_assert(sizeof(wyn_hal_regdomain) == 32 * 4, "a domain row is 32 words");

// A band-table row: 32 bytes.
struct wyn_hal_band {
    USHORT low;            // MHz
    USHORT high;
    UCHAR max_power;       // dBm
    UCHAR antenna_gain;    // dB
    UCHAR width;           // 20, 10 half rate, 5 quarter rate, 40 turbo
    UCHAR spacing;         // MHz
    ULONGLONG dfs_mask;
    ULONGLONG passive_mask;
    UCHAR reg_class;
    UCHAR reserved[7];
};
static_assert(sizeof(wyn_hal_band) == 32, "a band row is 32 bytes");

// Passive-mask bits of a band row with a meaning of their own.
constexpr ULONGLONG WH_PASSIVE_KEEP_ACTIVE = 1ull << 16; // 2 GHz channels up to 2466 MHz stay active
constexpr ULONGLONG WH_PASSIVE_NO_KEEP = 1ull << 6;      // cancels the bit above
constexpr ULONGLONG WH_PASSIVE_EXT_CHAN = 1ull << 63;    // channels 12 to 14: extended-channel argument

struct wyn_hal_band_table {
    const wyn_hal_band *rows;
    ULONG count;
};

// The mode table: a wireless mode, its channel flags, and where its channels come from.
struct wyn_hal_mode_row {
    ULONG mode;
    ULONG chan_flags;
    const wyn_hal_band *rows;
    ULONG nrows;
    int bitmap;            // WH_BM_*
    bool five_ghz;         // from the 5 GHz domain
    UCHAR ctl_bits;        // ORed into the domain's CTL group
};
constexpr ULONG WH_MODE_ROWS = 12;
extern const wyn_hal_mode_row wh_mode_table[WH_MODE_ROWS];

// Rows of the 5 GHz table that the 5 GHz domains 0x140 and 0x240 only use
// when capability 51 has the row's bit.
struct wyn_hal_band_perm {
    ULONG row;
    ULONG cap51_bit;
};
constexpr ULONG WH_BAND_PERMS = 4;
extern const wyn_hal_band_perm wh_band_perm_table[WH_BAND_PERMS];

// The table descriptor: each table's address and row count.
struct wyn_hal_regdb {
    const wyn_hal_regpair *pairs;
    USHORT npairs;
    const wyn_hal_country *countries;
    USHORT ncountries;
    const wyn_hal_regdomain *domains;
    USHORT ndomains;
};
extern const wyn_hal_regdb wh_regdb;
extern const wyn_hal_band_table wh_band_5g, wh_band_5g_turbo, wh_band_11b, wh_band_11g,
    wh_band_2g_turbo;

// ---- Lookups --------------------------------------------------------------------------------------
const wyn_hal_country *wyn_hal_find_country_by_code(USHORT code);
// The code of the first country whose name starts with the argument's two characters, 0 when none.
USHORT wyn_hal_find_country(const char *name);
const wyn_hal_regpair *wyn_hal_find_pair(USHORT code);
int wyn_hal_pair_exists(USHORT code);
int wyn_hal_find_domain(USHORT code, wyn_hal_regdomain *dest);
int wyn_hal_bitmap_test(ULONG j, const wyn_hal_bitmap *bm);
int wyn_hal_bitmap_empty(const wyn_hal_bitmap *bm);
int wyn_hal_get_band_max_power(ULONG freq);
// CTL group of the country's domain for band 0 (5 GHz) or any other (2 GHz); 0xff when unknown.
UCHAR wyn_hal_country_band_code(USHORT country, ULONG band);
