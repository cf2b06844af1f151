// Host rate control: the device and vap records, the rate tables of both
// chip families and the small queries of the operation table.
#pragma once
#include "lmac/wyn_dev.h"

// Chip families by the hardware layer's magic.
constexpr ULONG WYN_RATE_MAGIC_LEGACY = 0x19541014; // also the one with half/quarter tables
constexpr ULONG WYN_RATE_MAGIC_LEGACY2 = 0x19570405;
constexpr ULONG WYN_RATE_MAGIC_N = 0x19641014;
constexpr ULONG WYN_RATE_MAGIC_N2 = 0x19741014;

constexpr int WYN_RATE_MAX = 72;       // entries of the largest table
constexpr int WYN_RATE_MODES = 12;     // table slots, by wireless mode
constexpr int WYN_RATE_LEGACY_ENTRIES = 32;
constexpr int WYN_RATE_CODE_MAP = 32;
constexpr UCHAR WYN_RATE_NONE = 0xFF;

enum : UCHAR { WYN_RATE_PHY_CCK = 0, WYN_RATE_PHY_OFDM = 2, WYN_RATE_PHY_TURBO = 3 };
enum : ULONG { WYN_RATE_FAMILY_NONE = 0, WYN_RATE_FAMILY_LEGACY = 1, WYN_RATE_FAMILY_N = 2 };
// Variant flags of the rate-info function.
constexpr ULONG WYN_RATE_F_40 = 0x02;
constexpr ULONG WYN_RATE_F_SGI = 0x04;

struct wyn_rate_sched {
    UCHAR tries[4];
    UCHAR codes[4];
};

struct wyn_rate_legacy_entry {
    UCHAR flags;           // bit 0 valid
    UCHAR phy;
    USHORT rate_kbps;
    USHORT throughput_kbps;
    UCHAR code;
    UCHAR sp_code;         // short-preamble code bits
    UCHAR dot11_rate;      // 0x80 = basic
    UCHAR ctl_index;
    CHAR rssi_min;
    CHAR rssi_step;
    USHORT ack_lp_us;
    USHORT ack_sp_us;
    ULONG max4ms_bytes;
    wyn_rate_sched sched[6];
};

struct wyn_rate_legacy_table {
    ULONG count;
    UCHAR code_map[WYN_RATE_CODE_MAP]; // filled by wyn_rate_tables_init
    wyn_rate_legacy_entry info[WYN_RATE_LEGACY_ENTRIES];
    ULONG probe_interval_ms;
    ULONG relax_interval_ms;
    UCHAR turbo_up;
    UCHAR turbo_down;
    UCHAR turbo_hyst;
    UCHAR max_nonturbo;
    UCHAR nturbo;
};

struct wyn_rate_n_entry {
    ULONG valid;           // six 4-bit validity fields, bits 25-29 beamforming
    ULONG phy_class;       // 0-3 legacy, 4-15 HT
    ULONG rate_kbps;
    ULONG throughput_kbps;
    UCHAR code;            // 0x80 + MCS for HT
    UCHAR dot11_rate;
    CHAR rssi_min;
    UCHAR rssi_step;
    UCHAR base;            // the 20 MHz long-GI form
    UCHAR idx40;
    UCHAR idx_sgi;
    UCHAR idx40_sgi;
    ULONG hw_word;
};

struct wyn_rate_n_table {
    ULONG count;
    const wyn_rate_n_entry *info;
    ULONG probe_interval_ms;
    ULONG relax_interval_ms;
};

struct wyn_rate_softc;
typedef ULONG (*wyn_rate_info_fn)(const wyn_rate_softc *rc, ULONG mode, ULONG rix, ULONG flags, int wantCode);

struct wyn_rate_softc {
    const void *tables[WYN_RATE_MODES]; // legacy or 802.11n tables by family
    ULONG fixed_rix;
    ULONG hal_magic;
    ULONG max_trig_level;               // capability 35
    wyn_rate_info_fn rate_info;
};

struct wyn_rate_vap {
    const void *table;                  // current table of the vap
    wyn_rate_softc *rc;
    wyn_dev_vap *av;
};

// The legacy family's given tables.
extern wyn_rate_legacy_table g_wyn_rate_full;
extern wyn_rate_legacy_table g_wyn_rate_half;
extern wyn_rate_legacy_table g_wyn_rate_quarter;
extern wyn_rate_legacy_table g_wyn_rate_11b;
extern wyn_rate_legacy_table g_wyn_rate_11g;
// The 802.11n family's tables.
extern const wyn_rate_n_table g_wyn_rate_n_11a;
extern const wyn_rate_n_table g_wyn_rate_n_11b;
extern const wyn_rate_n_table g_wyn_rate_n_11g;
extern const wyn_rate_n_table g_wyn_rate_n_half;
extern const wyn_rate_n_table g_wyn_rate_n_quarter;
extern const wyn_rate_n_table g_wyn_rate_n_ht5;
extern const wyn_rate_n_table g_wyn_rate_n_ht24;

ULONG wyn_rate_family(ULONG magic);

// Builds the rate-code map of every legacy table (once for the process).
void wyn_rate_tables_init();
// Null when there is no memory.
wyn_rate_softc *wyn_rate_attach(wyn_softc *sc);
void wyn_rate_detach(wyn_rate_softc *rc);
wyn_rate_vap *wyn_rate_vap_attach(wyn_softc *sc, wyn_dev_vap *av);
void wyn_rate_vap_detach(wyn_rate_vap *rv);
void wyn_rate_vap_select_table(wyn_softc *sc, wyn_dev_vap *av, int notify);
// Tells the upper MAC that the node's rates need an update.
void wyn_rate_node_notify(wyn_dev_node *an);
ULONG wyn_rate_stream_count(wyn_softc *sc, ULONG rix);
// The largest rate in kbps (at least 1000) a stream selector 1-3 may use.
ULONG wyn_rate_max_kbps(const wyn_rate_n_table *rt, ULONG selector, ULONG mode);
// Mbit/s or the code byte of a rate index in a mode's table; 0 when there is none.
ULONG wyn_rate_info(const wyn_rate_softc *rc, ULONG mode, ULONG rix, ULONG flags, int wantCode);

// The peer capability word rate control keeps for a node, from the flags
// the upper MAC passes with an association.
USHORT wyn_rate_peer_caps(ULONG flags);
