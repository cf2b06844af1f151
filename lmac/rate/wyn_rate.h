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

struct wyn_rate_node;

// What the packet log is told of a rate choice and of a rate update.
struct wyn_rate_log_choice {
    const wyn_rate_node *rn;
    UCHAR rix, code, rssi_reduction, per;
    CHAR rssi_thres;
    ULONG length;
    int probe;
};
struct wyn_rate_log_update {
    const wyn_rate_node *rn;
    UCHAR rix, code;
    int status;
    ULONG retries;
    CHAR rssi;
    ULONG frames;
};
// The rate-control hooks the packet log installs (null when off).
struct wyn_rate_log_hooks {
    void (*choice)(wyn_softc *sc, const wyn_rate_log_choice *rec, int zero);
    void (*update)(wyn_softc *sc, const wyn_rate_log_update *rec, int zero);
};

// Device option bits of rate control (legacy family).
constexpr ULONG WYN_RATE_OPT_4MS = 0x1;      // keep every series rate able to carry the frame in 4 ms
constexpr ULONG WYN_RATE_OPT_TURBO_EXT = 0x2;
constexpr ULONG WYN_RATE_OPT_NO_ANTDIV = 0x4;

struct wyn_rate_softc {
    const void *tables[WYN_RATE_MODES]; // legacy or 802.11n tables by family
    ULONG fixed_rix;
    ULONG hal_magic;
    ULONG max_trig_level;               // capability 35
    wyn_rate_info_fn rate_info;
    // Set by the device and the transmit paths.
    const wyn_rate_log_hooks *log;
    UCHAR sounding;                     // bit 0 sounding frame, bit 1 sounding at the fixed low rate
    ULONG rc_seq;                       // moved by the firmware's rate control
    ULONG mcs_success[32];              // plain successes by MCS (code & 0x1F)
    ULONG sounding_success;
    UCHAR last_mcs;
    ULONG max_kbps20, max_kbps40;       // configured ceilings of caller flag 0x100 (0: none)
    ULONG retry_count;                  // retries counted for an underrun failure
    UCHAR default_rix;                  // legacy: the first valid rate of the last association
    ULONG options;                      // WYN_RATE_OPT_*
};

struct wyn_rate_vap {
    const void *table;                  // current table of the vap
    wyn_rate_softc *rc;
    wyn_dev_vap *av;
    UCHAR txbf_per_limit;               // PER at which beamforming falls back (0: never)
    UCHAR txbf_fallback;                // the vap allows the fall-back
};

// One entry of a rate series.
struct wyn_rate_series {
    UCHAR rix;
    UCHAR tries;                        // 0: entry not used
    USHORT flags;                       // WYN_SERIES_*
    ULONG hw_word;
};
constexpr int WYN_RATE_SERIES = 4;
constexpr USHORT WYN_SERIES_2STREAM = 0x01, WYN_SERIES_40 = 0x02, WYN_SERIES_SGI = 0x04, WYN_SERIES_RTS = 0x10,
                 WYN_SERIES_STBC = 0x20, WYN_SERIES_3STREAM = 0x200, WYN_SERIES_TXBF = 0x800,
                 WYN_SERIES_SOUNDING = 0x4000;

// Caller flags of wyn_rate_findrate.
constexpr ULONG WYN_FIND_LOWEST = 0x1;   // management and similar frames
constexpr ULONG WYN_FIND_PROBE_OK = 0x2; // the caller allows a probe
constexpr ULONG WYN_FIND_MIN_TAIL = 0x4; // the last entry steps down as far as the list goes
constexpr ULONG WYN_FIND_RTS = 0x8;      // entries after the first use RTS/CTS

// A transmit completion as rate control reads it.
struct wyn_rate_tx_status {
    UCHAR final_index;                  // the series entry that ended the frame
    CHAR ack_rssi;
    UCHAR long_retries;
    UCHAR status;                       // 0x01 excessive retries, 0x02 filtered, 0x04 FIFO underrun
    UCHAR final_code;
    UCHAR errors;                       // 0x18: underrun bits
    UCHAR antenna;                      // transmit antenna (legacy family's diversity)
    ULONG flags;                        // written back: 0x20 sounding, 0x40 beamforming fell back
};
constexpr UCHAR WYN_TXS_XRETRY = 0x01, WYN_TXS_FILTERED = 0x02, WYN_TXS_FIFO = 0x04;
constexpr ULONG WYN_TXS_F_SOUNDING = 0x20, WYN_TXS_F_TXBF_FELL_BACK = 0x40;

// Status of one rate's update.
enum : int { WYN_RATE_OK = 0, WYN_RATE_XRETRY = 1, WYN_RATE_EARLIER = 2 };

// PER of a delivered frame by its retries.
extern const UCHAR g_wyn_rate_per_n[10];
extern const UCHAR g_wyn_rate_per_legacy[10];
// From a series' base rate position to the table index in the HT modes.
extern const UCHAR g_wyn_rate_map_ht5[32];
extern const UCHAR g_wyn_rate_map_ht24[36];
// The sounding rate codes by MCS (low four bits), per band.
extern const UCHAR g_wyn_rate_sounding_ht5[16];
extern const UCHAR g_wyn_rate_sounding_ht24[16];

// The legacy family's given tables.
extern wyn_rate_legacy_table g_wyn_rate_full;
extern wyn_rate_legacy_table g_wyn_rate_half;
extern wyn_rate_legacy_table g_wyn_rate_quarter;
extern wyn_rate_legacy_table g_wyn_rate_11b;
extern wyn_rate_legacy_table g_wyn_rate_11g;
extern wyn_rate_legacy_table g_wyn_rate_mode11;
// The 802.11n family's tables.
extern const wyn_rate_n_table g_wyn_rate_n_11a;
extern const wyn_rate_n_table g_wyn_rate_n_11b;
extern const wyn_rate_n_table g_wyn_rate_n_11g;
extern const wyn_rate_n_table g_wyn_rate_n_half;
extern const wyn_rate_n_table g_wyn_rate_n_quarter;
extern const wyn_rate_n_table g_wyn_rate_n_turbo;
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

// ---- Selection and series ----------------------------------------------------------------------
// Fills nseries (1-4) entries of series for a frame. probe is set when the
// first entry probes a higher rate. STATUS_UNSUCCESSFUL when the node has no
// rate to choose from, STATUS_INVALID_PARAMETER for bad arguments.
int wyn_rate_findrate(wyn_softc *sc, wyn_dev_node *an, int shortPreamble, ULONG frameLen, ULONG tries,
                      ULONG nseries, ULONG findFlags, wyn_rate_series *series, int *probe, ULONG txFlags);
ULONG wyn_rate_node_get_rate(wyn_softc *sc, wyn_dev_node *an);
LONG wyn_rate_node_get_maxrate(wyn_softc *sc, wyn_dev_node *an);
// The validity field of an 802.11n entry for the node's mode flags.
ULONG wyn_rate_valid_field(const wyn_rate_n_entry &e, UCHAR modeFlags);
BOOLEAN wyn_rate_class_allowed(ULONG phyClass, USHORT caps, int ignore40);
// The rate position that caps selection for a list of n valid rates.
ULONG wyn_rate_max_position(ULONG n);

// ---- Transmit status -------------------------------------------------------------------------
void wyn_rate_tx_complete(wyn_softc *sc, wyn_dev_node *an, wyn_rate_tx_status *ts, const wyn_rate_series *series,
                          ULONG frames, ULONG badFrames, ULONG lastIndex);
// The node's lock must be held.
void wyn_rate_update(wyn_softc *sc, wyn_dev_node *an, ULONG rix, int status, ULONG retries, CHAR rssi,
                     ULONG frames, ULONG badFrames, int final);
