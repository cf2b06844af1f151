// The hardware layer: one handle per chip, whose first part is the operation
// table through which the lower MAC drives the chip without knowing its
// family, the family selection by device id, the configuration block copied
// from the lower MAC, and the common helpers shared by both families.
#pragma once
#include "platform/ke.h"

struct wyn_hal;
struct wyn_softc;
struct wmi_handle;
struct wyn_hal_memhandle;

// ---- Status codes ------------------------------------------------------------------------
enum : ULONG {
    WH_STATUS_OK = 0,
    WH_STATUS_NO_FAMILY = 1,      // unknown device id
    WH_STATUS_NO_MEMORY = 2,
    WH_STATUS_NO_POWER = 3,       // chip did not power on or wake; once-only setting already set
    WH_STATUS_EEPROM_INVALID = 7, // bad magic, checksum or version
    WH_STATUS_BAD_MAC = 9,        // MAC address sum 0 or 0x2fffd
    WH_STATUS_EEPROM_REFUSED = 11,
    WH_STATUS_INVALID_ARG = 12,
    WH_STATUS_NOT_SUPPORTED = 13,
};

constexpr ULONG WH_MAGIC_VANTA = 0x19641014;
constexpr ULONG WH_MAGIC_TESSEL = 0x19541014;

// A failed register read returns this value (it is also a possible register
// value: callers that must know use wh_reg_read_checked).
constexpr ULONG WH_REG_READ_FAILED = 0x3fffffff;
// wh_get_tsf64 when either word could not be read: both words hold the read
// failure value, which a microsecond TSF does not reach.
constexpr ULONGLONG WH_TSF64_READ_FAILED = (ULONGLONG(WH_REG_READ_FAILED) << 32) | WH_REG_READ_FAILED;

// ---- Channels --------------------------------------------------------------------------------
enum : ULONG {
    WH_CHAN_TURBO = 0x10,
    WH_CHAN_CCK = 0x20,
    WH_CHAN_OFDM = 0x40,
    WH_CHAN_2GHZ = 0x80,
    WH_CHAN_5GHZ = 0x100,
    WH_CHAN_PASSIVE = 0x200,
    WH_CHAN_MODE5 = 0x800,
    WH_CHAN_STURBO = 0x2000,
    WH_CHAN_HALF = 0x4000,
    WH_CHAN_QUARTER = 0x8000,
    WH_CHAN_HT20 = 0x10000,
    WH_CHAN_HT40PLUS = 0x20000,
    WH_CHAN_HT40MINUS = 0x40000,
};

// Wireless-mode bits of the chip's mode mask.
enum : ULONG {
    WH_MODE_11A = 0x1,
    WH_MODE_TURBO = 0x2,
    WH_MODE_11B = 0x4,
    WH_MODE_11G = 0x8,
    WH_MODE_108G = 0x20,
    WH_MODE_108A = 0x40,
    WH_MODE_11NG_HT20 = 0x800,
    WH_MODE_11NA_HT20 = 0x1000,
    WH_MODE_11NG_HT40PLUS = 0x2000,
    WH_MODE_11NG_HT40MINUS = 0x4000,
    WH_MODE_11NA_HT40PLUS = 0x8000,
    WH_MODE_11NA_HT40MINUS = 0x10000,
};

// The first members of every channel record.
struct wyn_hal_channel {
    USHORT freq; // MHz
    ULONG flags;
    UCHAR priv_flags;
};

// The hardware layer's record of a permitted channel.
struct wyn_hal_reg_channel {
    wyn_hal_channel chan;
    UCHAR max_reg_power;
    UCHAR max_tx_power;
    UCHAR min_tx_power;
    UCHAR reg_class;
    SHORT noise_floor; // stored noise floor, 0 = none
    UCHAR antenna_gain;
    ULONG domain_flags;
    ULONG ctl_group;
    ULONG cal_done_mask;
    ULONG marker;
    ULONGLONG tsf;
    ULONG tsf_after[2];
    UCHAR chain_mode_index;
    SHORT chain_nf[6];
    SHORT nf_history[5][6];
    UCHAR state[2];
    // The legacy family's per-channel state: IQ correction measured on the
    // channel, its spur (0 not looked up, 0x8000 none) and the noise-floor
    // filter's start-up count.
    ULONG iq_cal_valid;
    CHAR iq_i, iq_q;
    SHORT spur_freq;
    CHAR nf_startup;
};

constexpr ULONG WH_MAX_CHANNELS = 256;

// An entry of the lower MAC's channel array, filled by wyn_hal_init_channels.
struct wyn_hal_chan_entry {
    USHORT freq;
    ULONG flags;
    UCHAR priv_flags;
    UCHAR max_reg_power;
    UCHAR max_tx_power;
    UCHAR min_tx_power;
    UCHAR reg_class;
};
static_assert(sizeof(wyn_hal_chan_entry) == 16, "a channel entry is 16 bytes");

// Private channel flags.
enum : UCHAR {
    WH_PRIV_DFS = 0x02,
    WH_PRIV_DOMAIN_40 = 0x04,
    WH_PRIV_NO_ADHOC = 0x10,
    WH_PRIV_PAIR_8 = 0x20,
    WH_PRIV_BAND_EDGE = 0x40,
};

struct wyn_hal_regdomain_info {
    USHORT country;
    USHORT eeprom_rd;
    USHORT dom5;
    USHORT dom2;
    UCHAR world;
    char name[2];
};

// ---- Key cache --------------------------------------------------------------------------------------
// The lower MAC's key record.
struct wyn_hal_key {
    UCHAR cipher;  // low 4 bits: cipher; 0x10: MAC-handling flag
    USHORT length; // bytes
    UCHAR key[16];
    UCHAR mic[16];
};
enum : UCHAR {
    WH_CIPHER_WEP = 0,
    WH_CIPHER_1 = 1,
    WH_CIPHER_AES_CCM = 2,
    WH_CIPHER_TKIP = 4,
    WH_CIPHER_CLEAR = 5,
    WH_CIPHER_6 = 6,
    WH_CIPHER_MAC_FLAG = 0x10,
};
constexpr ULONG WH_KEYCACHE_BASE = 0x8800;
constexpr ULONG WH_KEYCACHE_ENTRIES = 128; // entries the register window holds

// ---- Beacon timers and counters -----------------------------------------------------------------------
// The lower MAC's station beacon state (TU).
struct wyn_hal_sta_beacon_state {
    ULONG next_tbtt;
    ULONG next_dtim;
    ULONG interval;      // low 16 bits used
    ULONG dtim_period;
    USHORT bmiss_threshold;
    ULONG sleep_duration;
    ULONG reg_813c;
    // Contention-free period and TIM offset (the legacy family programs them).
    USHORT cfp_period;
    USHORT cfp_max_duration;
    ULONG next_cfp_start;
    USHORT tim_offset;
};

struct wyn_hal_cycle_counters {
    ULONG words[4];      // 0x80ec, 0x80f0, 0x80f4, 0x80f8
    UCHAR changed[2];    // 0x80f0, 0x80ec moved between two reads
};

// HAL interrupt set bits.
enum : ULONG {
    WH_INT_RX = 0x1,
    WH_INT_TX = 0x40,
    WH_INT_TIM_TIMER = 0x100,
    WH_INT_GPIO = 0x1000000,
    WH_INT_GENTIMER = 0x8000000,
    WH_INT_HOST_IF_RESET = 0x40000000,
    WH_INT_GLOBAL = 0x80000000,
};

// ---- Rate tables ---------------------------------------------------------------------------
enum : UCHAR { WH_PHY_CCK = 0, WH_PHY_OFDM = 2, WH_PHY_TURBO = 3, WH_PHY_HT = 4 };
constexpr ULONG WH_MAX_RATES = 64;

struct wyn_hal_rate {
    UCHAR valid;
    UCHAR phy;
    ULONG rate_kbps;
    UCHAR rate_code;
    UCHAR short_preamble; // code bits, 0 = none
    UCHAR dot11_rate;
    UCHAR control_rate;   // index of the control rate
    USHORT lp_ack_duration;
    USHORT sp_ack_duration;
};

struct wyn_hal_rate_table {
    ULONG rate_count;
    UCHAR rate_code_to_index[256]; // 0xff = none
    wyn_hal_rate info[WH_MAX_RATES];
};

// ---- Transmit-queue properties ---------------------------------------------------------------
struct wyn_hal_txq_info {
    ULONG first_word;
    ULONG subtype;
    ULONG qflags;
    ULONG priority;
    LONG aifs;
    LONG cwmin;
    LONG cwmax;
    USHORT short_retry;
    USHORT long_retry;
    ULONG cbr_period;
    ULONG cbr_overflow;
    ULONG burst_time;
    ULONG ready_time;
    ULONG extra;
};

enum : ULONG { WH_TXQ_INACTIVE = 0, WH_TXQ_DATA = 1, WH_TXQ_BEACON = 2, WH_TXQ_CAB = 3 };
constexpr ULONG WH_NUM_TX_QUEUES = 10;

struct wyn_hal_txq {
    ULONG first_word;
    ULONG type;
    ULONG subtype;
    ULONG qflags;
    ULONG priority;
    LONG aifs;
    LONG cwmin;
    LONG cwmax;
    USHORT short_retry;
    USHORT long_retry;
    ULONG cbr_period;
    ULONG cbr_overflow;
    ULONG burst_time;
    ULONG ready_time;
    ULONG extra;
    ULONG subtype4_flag;
};

// ---- The lower MAC's configuration record --------------------------------------------------------
// Filled by the lower MAC before attach; members in the record's own order
// (the comment gives the member's position in the record).
struct wyn_hal_config {
    UCHAR host_if_mode;         // 1
    UCHAR tessel_min_txpower;   // 2: the legacy family's minimum transmit power (dBm)
    UCHAR tessel_3;             // 3
    ULONG tessel_4;             // 4
    UCHAR host_if_variant;      // 5
    ULONG host_if_power;        // 6
    ULONG host_if_power_enable; // 7
    UCHAR tessel_8;             // 8
    UCHAR carried_9;            // 9
    UCHAR ht_enable;            // 10
    ULONG carried_11;           // 11
    ULONG carried_12;           // 12
    ULONG carried_13;           // 13
    ULONG feature_word;         // 14
    UCHAR carried_15;           // 15
    ULONG carried_16;           // 16
    UCHAR settle_us;            // 17
    ULONG ani_start[4];         // 18-21
    ULONG ani_enable;           // 22
    UCHAR tessel_ani_23;        // 23
    ULONG tessel_ani_24;        // 24
    ULONG tessel_ani_25;        // 25
    UCHAR tessel_ani_26;        // 26
    UCHAR tessel_ani_27;        // 27
    CHAR tessel_ani_28;         // 28
    CHAR tessel_ani_29;         // 29
    USHORT chain_mode_init;     // 30
    USHORT antenna_select_init; // 31
    ULONG band_select_fixed;    // 32
    ULONG band_select_dynamic;  // 33
    UCHAR tessel_eeprom_34;     // 34
    UCHAR mode_word;            // 35
    UCHAR rx_alt_intr;          // 36
    UCHAR tx_alt_intr;          // 37
    UCHAR fast_clock_enable;    // 38
    UCHAR antenna_config_index; // 39
    ULONG pcu_option_cfg;       // 40
    ULONG no_fcc_mac128;        // 41
    UCHAR tessel_42;            // 42
    UCHAR tx_trig_default;      // 43
    UCHAR carried_44;           // 44
    ULONG magic_check_off;      // 45: zero enables the EEPROM magic check
    UCHAR carried_46;           // 46
    USHORT carried_47;          // 47
    UCHAR row29_override;       // 48
    USHORT bias_override_128;   // 49: bit 8 enables, low byte is the value
    UCHAR rssi_txpower_flags;   // 50: bits 0-3
    UCHAR carried_51;           // 51
    UCHAR carried_52;           // 52
    ULONG host_if_value;        // 53
    ULONG carried_54;           // 54
    ULONG unused_55;            // 55
    ULONG carried_56;           // 56
    ULONG carried_57;           // 57
    ULONG carried_58;           // 58
    UCHAR carried_59;           // 59
    ULONG carried_60_66[7];     // 60-66
    UCHAR carried_67;           // 67
    ULONG carried_68;           // 68
    UCHAR carried_69;           // 69
    USHORT short_retry;         // 70
    USHORT long_retry;          // 71
    UCHAR cap2_bit5_override;   // 72
    UCHAR carried_73;           // 73
    UCHAR carried_74;           // 74
    ULONG carried_75;           // 75
};

// The configuration block of the handle (the lower MAC's record plus the
// values the HAL sets itself), in its declared order.
struct wyn_hal_cfg_block {
    ULONG bcn_timing_a;         // 1
    ULONG bcn_timing_d;         // 2
    ULONG bcn_timing_s;         // 3
    ULONG sta_id_option;        // 4
    ULONG mac2040_inhibit;      // 5
    ULONG band_select_fixed;    // 6
    ULONG band_select_dynamic;  // 7
    UCHAR option_byte;          // 8
    UCHAR host_if_mode;         // 9
    UCHAR tessel_min_txpower;   // 10
    UCHAR tessel_3;             // 11
    UCHAR host_if_variant;      // 12: byte B
    UCHAR desc_tpc;             // 13
    ULONG host_if_power;        // 14
    ULONG host_if_power_enable; // 15
    ULONG tessel_4;             // 16
    UCHAR tessel_8;             // 17
    UCHAR carried_9;            // 18
    UCHAR settle_us;            // 19
    UCHAR ht_enable;            // 20
    ULONG carried_11;           // 21
    ULONG carried_12;           // 22
    ULONG carried_13;           // 23
    ULONG feature_word;         // 24
    ULONG carried_16;           // 25
    UCHAR carried_15;           // 26
    UCHAR l0_txpower_option;    // 27
    ULONG tessel_eeprom_34;     // 28
    ULONG ani_start[4];         // 29-32
    ULONG ani_enable;           // 33
    UCHAR tessel_ani_23;        // 34
    ULONG tessel_ani_24;        // 35
    ULONG tessel_ani_25;        // 36
    UCHAR tessel_ani_26;        // 37
    UCHAR tessel_ani_27;        // 38
    CHAR tessel_ani_28;         // 39
    CHAR tessel_ani_29;         // 40
    USHORT chain_mode_init;     // 41
    USHORT antenna_select_init; // 42
    ULONG unused_43;            // 43
    ULONG mode_word;            // 44
    ULONG rx_alt_intr;          // 45
    ULONG tx_alt_intr;          // 46
    ULONG fast_clock_enable;    // 47
    ULONG carried_57;           // 48
    USHORT spur_table[5][2];    // 49: {index, band}, 0x8000 = empty
    UCHAR antenna_config_index; // 50
    UCHAR carried_44;           // 51
    ULONG pcu_option_cfg;       // 52
    ULONG no_fcc_mac128;        // 53
    UCHAR tessel_42;            // 54
    UCHAR tx_trig_default;      // 55
    UCHAR periodic_cal_test;    // 56
    ULONG wow_timing;           // 57
    UCHAR carried_46;           // 58
    USHORT carried_47;          // 59
    ULONG row29_override;       // 60
    USHORT bias_override_128;   // 61
    ULONG rssi_txpower_enable;  // 62
    ULONG rssi_txpower_level[3]; // 63-65
    UCHAR carried_51;           // 66
    UCHAR carried_52;           // 67
    ULONG host_if_value;        // 68
    ULONG carried_54;           // 69
    ULONG carried_56;           // 70
    ULONG carried_58;           // 71
    UCHAR carried_59;           // 72
    ULONG carried_60_66[7];     // 73-79
    UCHAR carried_67;           // 80
    ULONG carried_68;           // 81
    UCHAR carried_69;           // 82
    USHORT short_retry;         // 83
    USHORT long_retry;          // 84
    UCHAR cap2_bit5_override;   // 85
    UCHAR carried_73;           // 86
    UCHAR carried_74;           // 87
    ULONG carried_75;           // 88
};

// ---- Descriptors ----------------------------------------------------------------------------------
// A transmit completion as the hardware layer decodes it.
struct wyn_hal_tx_status {
    ULONG tstamp;
    USHORT seqno;
    UCHAR status;       // WH_TXERR_*
    UCHAR rate;         // rate code of the final series
    UCHAR final_series;
    UCHAR rssi;         // combined signal
    UCHAR short_retry;
    UCHAR long_retry;
    UCHAR virt_coll;
    UCHAR zero;
    UCHAR flags;        // WH_TXSTAT_*
    UCHAR rssi_ctl[3];
    UCHAR rssi_ext[3];
    ULONG ba_low, ba_high; // only when the bitmap is present
    ULONG evm[3];       // status words 5, 6 and 7
    UCHAR tid;
};
enum : UCHAR { WH_TXERR_E1 = 0x01, WH_TXERR_E3 = 0x02, WH_TXERR_E2 = 0x04, WH_TXERR_E8 = 0x08,
               WH_TXERR_E7 = 0x10 };
enum : UCHAR { WH_TXSTAT_BA = 0x01, WH_TXSTAT_E6 = 0x04, WH_TXSTAT_E5 = 0x08, WH_TXSTAT_E4 = 0x10 };

// A received frame as the hardware layer decodes it.
struct wyn_hal_rx_status {
    ULONGLONG tstamp;
    USHORT datalen;
    UCHAR status;       // WH_RXERR_*
    UCHAR phyerr;
    UCHAR rssi;         // combined signal
    UCHAR rssi_ctl[3];
    UCHAR rssi_ext[3];
    UCHAR keyix;        // 255: none
    UCHAR rate;
    UCHAR antenna;
    UCHAR more;
    UCHAR isaggr;
    UCHAR moreaggr;
    UCHAR unused[2];
    UCHAR flags;        // WH_RXF_*
    ULONG evm[3];
};
enum : UCHAR { WH_RXERR_CRC = 0x01, WH_RXERR_PHY = 0x02, WH_RXERR_DECRYPT = 0x08,
               WH_RXERR_MIC = 0x10, WH_RXERR_INCOMP = 0x20, WH_RXERR_KEYMISS = 0x40 };
enum : UCHAR { WH_RXF_GI = 0x04, WH_RXF_2040 = 0x08, WH_RXF_DELIM_BEFORE = 0x10,
               WH_RXF_DELIM_AFTER = 0x20, WH_RXF_Y30 = 0x40, WH_RXF_Y28 = 0x80 };

constexpr ULONG WH_DESC_WORDS = 24;
// A descriptor in host memory: the hardware's 24 words (link, buffer,
// twelve control words, ten status words; a receive descriptor uses words
// 0-12), then the host's decoded status.
struct wyn_hal_desc {
    ULONG hw[WH_DESC_WORDS];
    union {
        wyn_hal_tx_status ts;
        wyn_hal_rx_status rs;
    };
};

// One rate series of a transmit descriptor.
struct wyn_hal_11n_series {
    ULONG tries;
    ULONG rate;
    ULONG pkt_duration;
    ULONG chainmask;    // low byte
    ULONG rate_flags;   // WH_SERIES_*
    ULONG rate_index;   // row of the rate power table (low byte)
    LONG power_limit;
};
enum : ULONG { WH_SERIES_RTSCTS = 0x1, WH_SERIES_2040 = 0x2, WH_SERIES_SGI = 0x4, WH_SERIES_F8 = 0x8 };

// The records the monitor fill writes besides record A (64 bytes).
struct wyn_hal_rx_mon_set {
    UCHAR rec_b[20];
    ULONG flags[3];
    UCHAR rec_c[48];
};

// Spectral scan parameters; 0xffff leaves a field unchanged.
struct wyn_hal_spectral_params {
    USHORT fft_period;
    USHORT scan_period;
    USHORT scan_count;
    ULONG short_report; // 1 on
    ULONG rssi;         // filled by a read
};

// Noise-immunity state of one channel.
struct wyn_hal_ani_state {
    USHORT freq;        // 0: free
    ULONG chan_flags;
    UCHAR noise_level;
    UCHAR spur_level;
    UCHAR fir_level;
    UCHAR ofdm_weak_off;
    UCHAR cck_weak_high;
    ULONG listen_time;
    ULONG ofdm_trig_high, ofdm_trig_low, cck_trig_high, cck_trig_low;
    LONG rssi_thr_low, rssi_thr_high;
    ULONG tx_frames, rx_frames, cycles;
    ULONG ofdm_count, cck_count;
    ULONG ofdm_base, cck_base;
    USHORT pktlog_vals[6];
    ULONG last_used;    // use stamp: the least recently used record is reused
};
constexpr ULONG WH_ANI_RECORDS = 255;

struct wyn_hal_ani_stats {
    ULONG ofdm_errors, cck_errors;
    ULONG resets, listen_restarts, neg_listen;
    ULONG noise_up, noise_down, spur_up, spur_down;
    ULONG ofdm_weak_on, ofdm_weak_off;
    ULONG cck_weak_up, cck_weak_down;
    ULONG fir_up, fir_down;
};

// ---- The operation table -----------------------------------------------------------------------
// A slot kept untyped in the table: the family that fills it casts its
// function in, and its callers call it with that function's exact type
// (lmac/wyn_hal_if.h).
typedef void (*wh_slot_fn)(void);

typedef int (*wh_stub_ret0_fn)(wyn_hal *);
typedef int (*wh_stub_ret0_2_fn)(wyn_hal *, ULONG_PTR);
typedef int (*wh_stub_ret1_2_fn)(wyn_hal *, ULONG_PTR);
typedef int (*wh_stub_ret1_3_fn)(wyn_hal *, ULONG_PTR, ULONG_PTR);
typedef void (*wh_stub_void3_fn)(wyn_hal *, ULONG_PTR, ULONG_PTR);
typedef void (*wh_empty_fn)(PVOID);

struct wyn_hal_ops {
    wh_slot_fn wh_get_rate_table;                                  // 0
    void (*wh_detach)(wyn_hal *);                                  // 1
    wh_slot_fn wh_reset;                                           // 2
    BOOLEAN (*wh_phy_disable)(wyn_hal *);                          // 3
    BOOLEAN (*wh_disable)(wyn_hal *);                              // 4
    void (*wh_config_host_if)(wyn_hal *, int restore, int power_save); // 5
    wh_slot_fn wh_apply_opmode;                                    // 6
    wh_slot_fn wh_calibrate;                                       // 7
    wh_slot_fn wh_reset_cal_valid;                                 // 8
    wh_slot_fn wh_set_tx_power_limit;                              // 9
    wh_stub_ret1_3_fn nop10;                                       // 10
    wh_stub_ret1_2_fn nop11;                                       // 11
    wyn_hal_reg_channel *(*wh_get_ext_chan_record)(wyn_hal *);     // 12
    int (*wh_is_fast_clock)(wyn_hal *);                            // 13
    int (*wh_update_tx_trig_level)(wyn_hal *, int increase);                            // 14
    ULONG (*wh_get_tx_trig_level)(wyn_hal *);                               // 15
    int (*wh_setup_txq)(wyn_hal *, ULONG type, const wyn_hal_txq_info *props);                                       // 16
    int (*wh_set_txq_props)(wyn_hal *, ULONG q, const wyn_hal_txq_info *props);                                   // 17
    int (*wh_get_txq_props)(wyn_hal *, ULONG q, wyn_hal_txq_info *props);                                   // 18
    int (*wh_release_txq)(wyn_hal *, ULONG q);                                     // 19
    int (*wh_reset_txq)(wyn_hal *, ULONG q);                                       // 20
    ULONG (*wh_get_txdp)(wyn_hal *, ULONG q);                                        // 21
    int (*wh_set_txdp)(wyn_hal *, ULONG q, ULONG addr);            // 22
    ULONG (*wh_num_tx_pending)(wyn_hal *, ULONG q);                // 23
    int (*wh_start_tx_dma)(wyn_hal *, ULONG q);                    // 24
    int (*wh_stop_tx_dma)(wyn_hal *, ULONG q, ULONG timeout_us);                                     // 25
    int (*wh_abort_tx_dma)(wyn_hal *);                                    // 26
    int (*wh_setup_tx_desc)(wyn_hal *, wyn_hal_desc *ds, const ULONG *buf_addr,
                            const ULONG *seg_len, ULONG, ULONG, ULONG, int first, int last,
                            const wyn_hal_desc *first_ds);                                   // 27
    void (*wh_set_desc_link)(wyn_hal *, void *desc, ULONG link);   // 28
    void (*wh_get_desc_link)(wyn_hal *, void *desc, ULONG **link); // 29
    void (*wh_clear_tx_desc_status)(wyn_hal *, wyn_hal_desc *ds);                            // 30
    void (*wh_set_tx_desc_bit24)(wyn_hal *, wyn_hal_desc *ds);                               // 31
    int (*wh_proc_tx_desc)(wyn_hal *, wyn_hal_desc *ds);                                    // 32
    wh_slot_fn null33;                                             // 33 transmit status ring
    wh_slot_fn null34;                                             // 34 transmit status ring
    void (*wh_get_tx_intr_queues)(wyn_hal *, ULONG *mask);                              // 35
    void (*wh_set_tx_desc_bit29)(wyn_hal *, wyn_hal_desc *ds);                               // 36
    ULONG (*wh_get_tx_desc_rate_info)(wyn_hal *, const wyn_hal_desc *ds,
                                     const wyn_hal_tx_status *ts);                           // 37
    wh_slot_fn null38;                                             // 38
    ULONG (*wh_get_rxdp)(wyn_hal *);                                        // 39
    void (*wh_set_rxdp)(wyn_hal *, ULONG addr);                    // 40
    void (*wh_enable_receive)(wyn_hal *);                          // 41
    int (*wh_stop_dma_receive)(wyn_hal *, ULONG timeout_us);                                // 42
    void (*wh_start_pcu_receive)(wyn_hal *);                               // 43
    void (*wh_stop_pcu_receive)(wyn_hal *);                                // 44
    void (*wh_set_mcast_filter)(wyn_hal *, ULONG lo, ULONG hi);    // 45
    ULONG (*wh_get_rx_filter)(wyn_hal *);                          // 46
    void (*wh_set_rx_filter)(wyn_hal *, ULONG flags);                                   // 47
    int (*wh_set_sel_evm)(wyn_hal *, int on, int query);                                     // 48
    int (*wh_set_rx_abort)(wyn_hal *, int on);                                    // 49
    int (*wh_setup_rx_desc)(wyn_hal *, wyn_hal_desc *ds, ULONG size, ULONG flags);                                   // 50
    int (*wh_proc_rx_desc)(wyn_hal *, wyn_hal_desc *ds, ULONG, ULONG, ULONG, ULONG,
                           wyn_hal_rx_status *rs);                                    // 51
    int (*wh_get_rx_keyix)(wyn_hal *, const wyn_hal_desc *ds, ULONG *keyix, ULONG *status);                                    // 52
    int (*wh_proc_rx_desc_checked)(wyn_hal *, wyn_hal_desc *ds, ULONG ds_addr,
                                   const wyn_hal_desc *next, wyn_hal_rx_status *rs);                            // 53
    void (*wh_ani_poll)(wyn_hal *, const ULONG stats[6], const wyn_hal_channel *);                                        // 54
    void (*wh_proc_mib_event)(wyn_hal *, const ULONG stats[6]);                                  // 55
    int (*wh_vanta_get_capability)(wyn_hal *, ULONG cap, ULONG sub, ULONG *result);  // 56
    int (*wh_vanta_set_capability)(wyn_hal *, ULONG cap, ULONG sub, ULONG value,
                                   ULONG *status);                 // 57
    int (*wh_vanta_get_diag_state)(wyn_hal *, ULONG request, const void *in, ULONG in_size,
                                   void *out, ULONG *out_size);                            // 58
    void (*wh_get_mac_address)(wyn_hal *, UCHAR *mac);             // 59
    int (*wh_set_mac_address)(wyn_hal *, const UCHAR *mac);        // 60
    void (*wh_get_bssid_mask)(wyn_hal *, UCHAR *mask);             // 61
    int (*wh_set_bssid_mask)(wyn_hal *, const UCHAR *mask);        // 62
    int (*wh_set_regdomain)(wyn_hal *, USHORT domain, ULONG *status); // 63
    void (*wh_set_led_state)(wyn_hal *, ULONG state);              // 64
    void (*wh_set_led_ctl_a)(wyn_hal *, ULONG on);                 // 65
    void (*wh_set_led_ctl_b)(wyn_hal *, ULONG on);                 // 66
    void (*wh_write_associd)(wyn_hal *, const UCHAR *bssid, USHORT assoc_id); // 67
    void (*wh_write_associd_sta)(wyn_hal *, const UCHAR *bssid, USHORT assoc_id); // 68
    int (*wh_gpio_cfg_input)(wyn_hal *, ULONG pin);                // 69
    int (*wh_gpio_cfg_output)(wyn_hal *, ULONG pin, ULONG signal); // 70
    int (*wh_gpio_cfg_mux_input)(wyn_hal *, ULONG pin, ULONG signal); // 71
    ULONG (*wh_gpio_get)(wyn_hal *, ULONG pin);                    // 72: 0, 1 or 0xffffffff
    int (*wh_gpio_set)(wyn_hal *, ULONG pin, ULONG value);         // 73
    wh_slot_fn null74;                                             // 74
    void (*wh_gpio_set_intr)(wyn_hal *, ULONG pin, ULONG kind);    // 75
    wh_slot_fn null76;                                             // 76
    ULONG (*wh_get_tsf32)(wyn_hal *);                              // 77
    ULONGLONG (*wh_get_tsf64)(wyn_hal *);                          // 78
    ULONG (*wh_get_mac_reg_8390)(wyn_hal *);                       // 79
    void (*wh_reset_tsf)(wyn_hal *);                               // 80
    BOOLEAN (*wh_chip_present)(wyn_hal *);                                    // 81
    void (*wh_update_mib_counters)(wyn_hal *);                     // 82
    void (*wh_get_mib_counters)(wyn_hal *, ULONG counters[5]);     // 83
    wh_stub_ret0_fn nop84;                                         // 84
    ULONG (*wh_get_def_antenna)(wyn_hal *);                        // 85
    void (*wh_set_def_antenna)(wyn_hal *, ULONG antenna);          // 86
    int (*wh_set_slot_time)(wyn_hal *, ULONG us);                  // 87
    int (*wh_set_ack_timeout)(wyn_hal *, ULONG us);                // 88
    ULONG (*wh_get_ack_timeout)(wyn_hal *);                        // 89
    wh_stub_void3_fn nop90;                                        // 90
    int (*wh_set_quiet)(wyn_hal *, ULONG a, ULONG b, ULONG c, ULONG d); // 91
    int (*wh_chainmask_for_channel)(wyn_hal *, ULONG mode, ULONG unused, UCHAR *mask1,
                                    UCHAR *mask2, ULONG *changed); // 92
    void (*wh_get_desc_info)(wyn_hal *, UCHAR info[8]);                                   // 93
    int (*wh_set_antenna_switch)(wyn_hal *, ULONG index);          // 94
    void (*wh_enable_desc_tpc)(wyn_hal *);                         // 95
    wh_slot_fn wh_olpc_temp_compensate;                            // 96
    wh_empty_fn nop97;                                             // 97
    void (*wh_set_mac_ctl_bit28)(wyn_hal *, ULONG on);             // 98
    wh_slot_fn wh_nf_history_high;                                 // 99
    ULONG (*wh_keycache_size)(wyn_hal *);                          // 100
    int (*wh_keycache_reset)(wyn_hal *, ULONG index);              // 101
    int (*wh_keycache_is_valid)(wyn_hal *, ULONG index);           // 102
    int (*wh_keycache_set_entry)(wyn_hal *, ULONG index, const wyn_hal_key *key,
                                 const UCHAR *mac, int scramble);  // 103
    int (*wh_keycache_set_mac)(wyn_hal *, ULONG index, const UCHAR *mac); // 104
    int (*wh_set_power_mode)(wyn_hal *, ULONG mode, int set_chip); // 105
    wh_slot_fn wh_set_smps_mode;                                   // 106
    void (*wh_wow_apply_pattern)(wyn_hal *, const UCHAR *pattern, const UCHAR *mask,
                                 ULONG index, ULONG length);                               // 107
    BOOLEAN (*wh_wow_enable)(wyn_hal *, ULONG events, ULONG timer_s, ULONG clear_bssid, ULONG);                                      // 108
    ULONG (*wh_wow_wake_up)(wyn_hal *, ULONG);                                     // 109
    // Wake-on-WLAN protocol offload: empty in both families; a hardware
    // layer that reports capability 120 or 126-130 supplies them.
    void (*wh_wow_offload_begin)(wyn_hal *);                       // 110
    void (*wh_wow_offload_end)(wyn_hal *);                         // 111
    void (*wh_wow_offload_params)(wyn_hal *, const UCHAR *block, ULONG length); // 112
    void (*wh_wow_offload_result)(wyn_hal *, UCHAR *out, ULONG which); // 113
    void (*wh_wow_query_slot)(wyn_hal *, ULONG *out, PVOID arg);   // 114
    void (*wh_wow_query_opt)(wyn_hal *, ULONG *out);               // 115
    void (*wh_wow_rekey_data)(wyn_hal *, ULONG present, const UCHAR *data, ULONG length); // 116
    void (*wh_wow_keepalive)(wyn_hal *, ULONG slot, ULONG in_use, ULONG value, ULONG length,
                             const UCHAR *frame);                  // 117
    void (*wh_wow_arp_entry)(wyn_hal *, ULONG number, const void *entry); // 118
    void (*wh_wow_ns_entry)(wyn_hal *, ULONG number, const void *entry);  // 119
    wh_empty_fn nop120;                                            // 120
    SHORT (*wh_get_chan_noise)(wyn_hal *, const wyn_hal_channel *); // 121
    wh_slot_fn wh_get_chan_chain_values;                           // 122
    void (*wh_beacon_init)(wyn_hal *, ULONG next_tbtt, ULONG interval, ULONG opmode); // 123
    void (*wh_set_sta_beacon_timers)(wyn_hal *, const wyn_hal_sta_beacon_state *bs); // 124
    int (*wh_is_interrupt_pending)(wyn_hal *);                     // 125
    int (*wh_get_pending_interrupts)(wyn_hal *, ULONG *set, ULONG unused1, ULONG unused2,
                                     int ack_host_if);             // 126
    ULONG (*wh_get_interrupts)(wyn_hal *);                         // 127
    ULONG (*wh_set_interrupts)(wyn_hal *, ULONG set, int keep_mac_masks); // 128
    wh_stub_void3_fn nop129;                                       // 129 (selector 0-3, value)
    wh_stub_ret0_2_fn nop130;                                      // 130 (selector 0-3)
    void (*wh_set_11n_tx_desc)(wyn_hal *, wyn_hal_desc *ds, ULONG frame_len, ULONG frame_type,
                               ULONG power, ULONG keyix, ULONG key_type, ULONG flags);                                 // 131
    // 133-138, 141 and 142 (pre-distortion training) and 220 and 221 are
    // empty in both families; lmac/dev/wyn_paprd.cpp gives them their types.
    wh_slot_fn null132[8];                                         // 132-139
    wh_empty_fn nop140;                                            // 140
    wh_slot_fn null141[11];                                        // 141-151
    void (*wh_set_11n_rate_scenario)(wyn_hal *, wyn_hal_desc *ds, wyn_hal_desc *last,
                                     ULONG dur_update, ULONG rtscts_rate, ULONG,
                                     wyn_hal_11n_series *series, ULONG nseries, ULONG flags,
                                     ULONG);                           // 152
    void (*wh_set_11n_aggr_first)(wyn_hal *, wyn_hal_desc *ds, ULONG agg_len); // 153
    void (*wh_set_11n_aggr_middle)(wyn_hal *, wyn_hal_desc *ds, ULONG delims); // 154
    void (*wh_set_11n_aggr_last)(wyn_hal *, wyn_hal_desc *ds);    // 155
    void (*wh_clr_11n_aggr)(wyn_hal *, wyn_hal_desc *ds);         // 156
    void (*wh_set_11n_burst_middle)(wyn_hal *, wyn_hal_desc *ds); // 157
    void (*wh_clr_11n_burst)(wyn_hal *, wyn_hal_desc *ds);        // 158
    void (*wh_set_11n_burst_last)(wyn_hal *, wyn_hal_desc *ds);   // 159
    void (*wh_set_11n_burst_noint)(wyn_hal *, wyn_hal_desc *ds);  // 160
    int (*wh_set_rx_seq_workaround)(wyn_hal *, ULONG on);          // 161
    BOOLEAN (*wh_detect_bb_hang)(wyn_hal *);                                  // 162
    BOOLEAN (*wh_detect_mac_hang)(wyn_hal *);                                 // 163
    void (*wh_set_rx_thresholds)(wyn_hal *, ULONG level);          // 164
    void (*wh_get_hang_check_mask)(wyn_hal *, ULONG *mask);        // 165
    void (*wh_set_11n_burst_duration)(wyn_hal *, wyn_hal_desc *ds, ULONG us);                          // 166
    void (*wh_set_11n_desc_bit12)(wyn_hal *, wyn_hal_desc *ds, ULONG on);                              // 167
    ULONG (*wh_get_chan_busy)(wyn_hal *);                          // 168
    void (*wh_set_11n_mac2040)(wyn_hal *, ULONG mode);             // 169
    ULONG (*wh_get_pcu_bit28_mode)(wyn_hal *);                     // 170
    void (*wh_set_pcu_bits28_29)(wyn_hal *, ULONG bits);           // 171
    int (*wh_get_mib_cycle_pct)(wyn_hal *, ULONG *busy, ULONG *rx, ULONG *tx); // 172
    void (*wh_dump_debug_state)(wyn_hal *);                                // 173
    ULONG (*wh_read_chain_regs)(wyn_hal *);                        // 174
    ULONG (*wh_start_bb_measure)(wyn_hal *);                       // 175
    int (*wh_bb_measure_done)(wyn_hal *);                          // 176
    LONG (*wh_apply_bb_offset)(wyn_hal *);                         // 177
    void (*wh_clear_bb_offset)(wyn_hal *);                         // 178
    ULONG (*wh_get_bb_offset)(wyn_hal *);                          // 179
    wh_slot_fn wh_get_spur_info;                                   // 180
    wh_slot_fn wh_set_spur_info;                                   // 181
    wh_slot_fn wh_get_nf_reading;                                  // 182
    void (*wh_set_rx_chain_override)(wyn_hal *, USHORT value);                           // 183
    int (*wh_mac_version_in_set)(wyn_hal *);                              // 184
    void (*wh_read_cycle_counters)(wyn_hal *, wyn_hal_cycle_counters *rec); // 185
    void (*wh_read_mib_cycles)(wyn_hal *, ULONG words[5], ULONG selection); // 186
    void (*wh_pulse_reg40)(wyn_hal *);                             // 187
    ULONG (*wh_get_cca_reading)(wyn_hal *);                        // 188
    ULONG (*wh_get_rx_gain_reading)(wyn_hal *);                    // 189
    int (*wh_gen_timer_alloc)(wyn_hal *, ULONG kind);              // 190
    void (*wh_gen_timer_free)(wyn_hal *, ULONG index);             // 191
    void (*wh_gen_timer_start)(wyn_hal *, ULONG index, ULONG next, ULONG period); // 192
    void (*wh_gen_timer_stop)(wyn_hal *, ULONG index);             // 193
    void (*wh_gen_timer_get_intr)(wyn_hal *, ULONG *trigger, ULONG *threshold); // 194
    void (*wh_set_value195)(wyn_hal *, ULONG value);               // 195
    ULONG (*wh_get_value195)(wyn_hal *);                           // 196
    void (*wh_get_ant_comb_conf)(wyn_hal *, UCHAR *rec);                               // 197
    void (*wh_set_ant_comb_conf)(wyn_hal *, const UCHAR *rec);                               // 198
    wh_slot_fn null199[3];                                         // 199-201
    ULONG (*wh_spectral_configure)(wyn_hal *, wyn_hal_spectral_params *p);                              // 202
    ULONG (*wh_spectral_get_config)(wyn_hal *, wyn_hal_spectral_params *p);                             // 203
    ULONG (*wh_spectral_start)(wyn_hal *);                                  // 204
    ULONG (*wh_spectral_stop)(wyn_hal *);                                   // 205
    ULONG (*wh_spectral_is_enabled)(wyn_hal *);                             // 206
    ULONG (*wh_spectral_is_active)(wyn_hal *);                              // 207
    wh_slot_fn wh_get_ctl_nf;                                      // 208
    wh_slot_fn wh_get_ext_nf;                                      // 209
    void (*wh_set_rx_filter_bit5)(wyn_hal *, ULONG on);                              // 210
    void (*wh_save_rx_filter)(wyn_hal *, ULONG regs[4]);                                  // 211
    void (*wh_restore_rx_filter)(wyn_hal *, int force_open, ULONG filter, ULONG rx_cfg,
                                 ULONG phy_filter, ULONG fourth);                               // 212
    int (*wh_set_mac_8300_bits)(wyn_hal *, ULONG on);              // 213
    int (*wh_get_fixed_record)(wyn_hal *, const ULONG **out, ULONG flag); // 214
    void (*wh_fill_rx_status)(wyn_hal *, UCHAR *rec_a, wyn_hal_rx_mon_set *set,
                              const wyn_hal_desc *ds);                                  // 215
    void (*wh_set_flag216)(wyn_hal *);                             // 216
    wh_slot_fn null217;                                            // 217
    void (*wh_pa_cal_tick)(wyn_hal *, ULONG gpio_state);           // 218
    wh_slot_fn wh_rssi_power_adjust;                               // 219
    wh_stub_ret0_fn nop220;                                        // 220
    wh_slot_fn null221[6];                                         // 221-226
    wh_empty_fn nop227;                                            // 227
    int (*wh_channel_is_listed)(wyn_hal *, const wyn_hal_channel *); // 228
    int (*wh_get_band_limits)(wyn_hal *, ULONG flags, USHORT *low, USHORT *high); // 229
    ULONG (*wh_get_wireless_modes)(wyn_hal *);                     // 230
    int (*wh_eeprom_read)(wyn_hal *, ULONG word, USHORT *value);   // 231
    int (*wh_eeprom_write)(wyn_hal *, ULONG word, USHORT value);   // 232
    ULONG (*wh_eeprom_get_image)(wyn_hal *, void **image);         // 233
    int (*wh_rf_chan_power_cb)(wyn_hal *, wyn_hal_chan_entry *entries, ULONG count); // 234
    SHORT (*wh_get_chan_nf_adjust)(wyn_hal *, const wyn_hal_reg_channel *); // 235
};
static_assert(sizeof(wyn_hal_ops) == 236 * sizeof(void *), "the operation table has 236 slots");

// Calls a slot that may be empty: an empty slot yields the given default
// (slots that both families leave NULL are reached only this way).
#define WH_CALL_OR(hal, slot, dflt, ...) \
    ((hal)->ops.slot ? (hal)->ops.slot((hal) __VA_OPT__(, ) __VA_ARGS__) : (dflt))
#define WH_CALL_VOID(hal, slot, ...)                \
    do {                                            \
        if ((hal)->ops.slot)                        \
            (hal)->ops.slot((hal) __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// ---- Handle ------------------------------------------------------------------------------------------
struct wyn_ini_array {
    const ULONG *rows;
    ULONG nrows;
    ULONG ncols;
};

struct wyn_hal_cal_desc {
    ULONG type;
    ULONG samples;
    ULONG log2_count;
    void (*collect)(wyn_hal *);
    void (*post_proc)(wyn_hal *, UCHAR nchains);
};

constexpr ULONG WH_EEPROM_WORDS = 1779;
constexpr ULONG WH_EEPROM_BYTES = 3558;

struct wyn_hal_capabilities {
    ULONG cap_word1;
    ULONG cap_word2;
    ULONG cap_word3;
    ULONG cap_word4;
    ULONG wireless_modes;
    ULONG keycache_size;
    ULONG txq_count;
    USHORT low_2ghz, high_2ghz, low_5ghz, high_5ghz; // MHz
    UCHAR tx_chainmask;
    UCHAR rx_chainmask;
    USHORT regdomain;
    USHORT eeprom_value24;
    UCHAR regdomain_flag;
    USHORT eeprom_capword;
    UCHAR ant_div_a;
    UCHAR ant_div_b;
    USHORT limit16;
    ULONG cfg_copy;
    USHORT value_2944;
    USHORT value_64a, value_64b;
    UCHAR bytes8[8];
    UCHAR eeprom_p31;
    USHORT value_2000, value_3000;
    ULONG gpio_pins;
    UCHAR ant_switch_count[2]; // 5 GHz, 2 GHz
};

// Register-access accounting: failures that the register routines cannot
// hand back to their callers are counted here.
struct wyn_hal_reg_stats {
    ULONG read_failures;
    ULONG write_failures;  // single writes, direct or key-cache bypass
    ULONG batch_failures;  // batched sends (a flush or a full buffer)
    ULONG ps_failures;     // power-state commands
};

typedef USHORT (*wh_spur_fn)(wyn_hal *, ULONG index, ULONG band);

struct wyn_hal {
    wyn_hal_ops ops;
    wh_spur_fn wh_get_spur_chan; // word 236: the EEPROM layout's spur lookup

    // Identity.
    wyn_hal_memhandle *memhandle;
    PVOID osh;
    ULONG bus_tag;
    ULONG bus_handle;
    wyn_softc *dev;
    ULONG magic;
    USHORT devid;
    USHORT version_probed;
    ULONG mac_version;
    USHORT mac_rev;
    USHORT phy_rev;
    USHORT analog5_rev;
    USHORT analog2_rev;
    ULONG hal_flags;
    ULONG opmode;

    wyn_hal_cfg_block cfg;
    wyn_hal_capabilities caps;

    // Register access.
    wmi_handle *wmi;
    ULONG buffered_write;
    PVOID buffered_owner; // the thread whose writes the open batch takes
    wyn_hal_reg_stats reg_stats;
    // The chip reset under way: its thread, and the register accesses of
    // that thread that failed since the reset began (a retune whose writes
    // were lost is no retune).
    PVOID reset_owner;
    ULONG reset_io_failures;

    // Channel list.
    KSPIN_LOCK chan_lock;
    KIRQL chan_lock_irql;
    KSPIN_LOCK second_lock;
    ULONG chanlist_building;
    ULONG nchans;
    wyn_hal_reg_channel *curchan;
    // A synthesiser write failed and reading it back failed too: the radio
    // is on curchan or on the channel being tuned, nobody can tell which.
    ULONG curchan_unsure;
    wyn_hal_reg_channel chans[WH_MAX_CHANNELS];
    USHORT current_country;
    USHORT reg_code;            // regulatory domain of the list
    USHORT dom5_code;           // its 5 GHz domain
    USHORT dom2_code;           // its 2 GHz domain
    char country_name[2];
    ULONG dfs_domain;           // 0 none, 1, 2 or 3
    // A rebuild that meets holders of records waits here for the last one.
    ULONG chan_holders;
    struct wyn_hal_chan_list *chan_pending;

    // Attach state.
    ULONG host_if;              // chip sits behind the serial host interface
    wyn_ini_array ini_modes;
    wyn_ini_array ini_common;
    wyn_ini_array ini_rf[8];
    wyn_ini_array ini_patched;
    wyn_ini_array ini_host_if_a;
    wyn_ini_array ini_extra;
    wyn_ini_array ini_320[6];
    wyn_ini_array ini_rx_gain;
    wyn_ini_array ini_tx_gain;
    wyn_ini_array ini_host_if_b;
    wyn_ini_array ini_rf_extra[2];
    wyn_ini_array ini_wow;      // wake-on-wireless register table
    ULONG *ini_patched_copy;    // per-handle writable copy (MAC version 64)
    ULONG supp_cals;
    const wyn_hal_cal_desc *cal_desc[4]; // types 8, 2, 4, 1
    char eeprom_string[13];
    UCHAR macaddr[6];
    UCHAR bssid_mask[6];
    SHORT nf_2g[3];             // nominal, minimum, maximum
    SHORT nf_5g[3];
    USHORT nf_threshold;
    UCHAR tx_trig_max;
    LONG ani_tables[4][5];
    ULONG ani_func_mask;
    ULONG pcu_workaround;
    ULONG tx_power_limit;
    ULONG keycache_flags;
    ULONG keycache_flags2;
    LONG slot_time;             // -1 unknown
    LONG ack_timeout;           // -1 unknown
    ULONG chain_mode_sel;
    USHORT antenna_select;
    ULONG power_state_word;
    ULONG rx_alt_source;
    ULONG tx_alt_source;
    ULONG gen_timer_free_mask;
    ULONG gpio_intr_mask;

    // Reset state.
    ULONG ext_spacing;          // 1: 25 MHz extension-channel spacing
    UCHAR tx_chainmask_cur;
    UCHAR rx_chainmask_cur;

    // Power and reset.
    ULONG power_mode;           // 0 awake, 1 full sleep, 2 network sleep
    ULONG has_slept;
    ULONG full_sleep;
    ULONG chip_reset_done;

    // EEPROM.
    ULONG ee_layout;            // 0, 1 or 2
    ULONG spur_mode;            // 0 none, 1 configuration, 2 EEPROM
    ULONG ee_swapped;
    USHORT ee_words[WH_EEPROM_WORDS];

    // Common helpers.
    ULONG rx_byte_count;
    ULONG pcu_option;
    ULONG value195;
    ULONG flag216;

    wyn_hal_txq txq[WH_NUM_TX_QUEUES];

    // MAC/PCU.
    UCHAR bssid[6];
    USHORT assoc_id;
    ULONG mib_counters[5];
    ULONG def_antenna;
    ULONG led_state;
    ULONG busy_prev[3];         // 0x80f4, 0x8328, 0x80f8
    ULONG busy_prev_valid;
    ULONG pct_prev[4];          // 0x80f4, 0x80f0, 0x80ec, 0x80f8
    ULONG pct_prev_valid;
    ULONG hang_check_mask;
    ULONG rx_thresh[6];         // recorded by the reset
    ULONG rx_thresh_level;      // last applied
    ULONG rx_ws_saved[11];      // receive workaround, MAC versions 12 and 13
    ULONG rx_timing_saved[2];   // 0x9918 and 0x99ec while the timing option is off
    ULONG timing_key_count;     // installed keys that need the timing option off
    UCHAR chainmask_saved[2];
    ULONG chainmask_saved_valid;
    ULONG rfkill_pin;

    // Key cache.
    UCHAR last_cipher;

    // Interrupts, timers and GPIO.
    KMUTEX intr_lock;           // the interrupt path's register round trips
    ULONG intr_enabled;
    ULONG cached_async;
    ULONG cached_sync;
    UCHAR cached_async_valid;
    UCHAR cached_sync_valid;
    ULONG txq_intr_bitmap;
    ULONG txq_intr_masks[5];    // per-queue interrupt bitmaps of the transmit queues
    ULONG gen_timer_trigger;
    ULONG gen_timer_threshold;
    ULONG tsf2_flag;
    UCHAR pa_cal_due;           // 0 idle, 1 due, 2 waiting
    ULONG rssi_power_level;     // current level of the RSSI-dependent transmit power

    // Reset and channel change.
    ULONG force_full_reset;     // a stop that timed out asks for the full reset
    const SHORT *nf_range;      // nf_2g or nf_5g: nominal, minimum, maximum
    UCHAR analog_cal_req;       // the periodic timer is asked for an analog calibration
    ULONG rx_chain_override;    // slot 183: receive on chain 0 only
    ULONG smps_mode;            // spatial-multiplexing power save, 0-3
    ULONG intr_default;         // interrupt mask value last written by the reset
    ULONG tx_trig_level;        // current transmit trigger level

    // RF back end.
    BOOLEAN (*rf_set_channel)(wyn_hal *, wyn_hal_reg_channel *rc);
    BOOLEAN (*rf_write_regs)(wyn_hal *, const wyn_hal_channel *chan, ULONG gain_col);
    int (*rf_band_write)(wyn_hal *, ULONG unused, ULONG gain_col, ULONG unused2);
    int (*rf_chan_power)(wyn_hal *, wyn_hal_chan_entry *entries, ULONG count);
    void (*rf_ant_write)(wyn_hal *, const wyn_hal_channel *chan);
    void (*rf_detach)(wyn_hal *);
    ULONG *rf_bank[7];          // banks 0, 1, 2, 3, 6, 7 and the bank-6 scratch
    ULONG rf_bank_rows[7];
    ULONG *ini_conv_scratch;    // converter table copy (rows x columns words)
    ULONG ini_conv_words;

    // Receiver calibration.
    struct wh_cal_rec {
        const wyn_hal_cal_desc *desc;
        ULONG state;            // 1 waiting, 2 running, 3 done
        wh_cal_rec *next;
    } cal_recs[3];
    wh_cal_rec *cal_head, *cal_tail, *cal_cur;
    ULONG cal_acc[3][4];        // per chain: four measurement sums
    USHORT cal_passes;
    ULONG pa_code;
    UCHAR pa_interval;
    UCHAR pa_countdown;
    ULONG nf_cal_tsf;           // TSF low word at the last noise-floor start

    // Transmit power.
    SHORT rate_power[36][3];    // per rate: chain mask 1, 3 or 5, 7
    SHORT tx_power_offset;
    USHORT max_power_level;
    ULONG rssi_sets[3][9];
    ULONG rssi_7828[3], rssi_782c[3], rssi_7838;
    ULONG olpc_gain[22];        // power fields of the transmit gain table
    LONG olpc_temp_corr;
    ULONG olpc_cal_temp;

    // Transmit and receive.
    ULONG evm_sel_off;          // 1 while the EVM selection is off

    // Capabilities the set changes.
    ULONG cap11_value;
    ULONG cap15_values[3];      // sub-ids 2, 3, 4
    ULONG ant_div_enable;
    ULONG ant_div_state;
    UCHAR cap95_flag;

    // Noise immunity.
    ULONG ani_enable;           // bit 0
    ULONG ani_hw_counters;
    ULONG ani_period;           // ms
    ULONG ani_use_clock;
    wyn_hal_ani_state *ani_cur;
    ULONG ani_node_stats[6];
    wyn_hal_ani_stats ani_stats;
    wyn_hal_ani_state ani[WH_ANI_RECORDS];

    // Diagnostics and wake on wireless.
    ULONG bb_hang_count[4];
    ULONG mac_hang_count[3];    // signatures 1 and 2
    ULONG wow_events;
};

// ---- Attach and detach ---------------------------------------------------------------------------------
struct wyn_hal_attach_rec {
    ULONG bus_tag;
    ULONG bus_handle;
    ULONG unused;
};

typedef int (*wyn_hal_bus_data_fn)(wyn_softc *dev, ULONG space, PVOID buffer, ULONG length);
struct wyn_hal_bus_rec {
    wyn_hal_bus_data_fn get_bus_data;
};

wyn_hal *wyn_hal_attach(USHORT devid, PVOID osh, wyn_softc *dev, const wyn_hal_attach_rec *rec,
                        const wyn_hal_config *cfg, wyn_hal_memhandle *mh,
                        const wyn_hal_bus_rec *bus, ULONG *status);
void wyn_hal_detach(wyn_hal *hal);
wyn_hal *wyn_hal_family_attach(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag,
                               ULONG bus_handle, ULONG unused, wyn_hal_memhandle *mh,
                               const wyn_hal_config *cfg, ULONG *status);
void wyn_hal_init_config(wyn_hal *hal, const wyn_hal_config *cfg);

// Shared stubs of both operation tables.
int wh_stub_ret0_1arg(wyn_hal *hal);
int wh_stub_ret1_1arg(wyn_hal *hal);
int wh_stub_ret0_2arg(wyn_hal *hal, ULONG_PTR a);
int wh_stub_ret1_2arg(wyn_hal *hal, ULONG_PTR a);
int wh_stub_ret1_3arg(wyn_hal *hal, ULONG_PTR a, ULONG_PTR b);
void wh_stub_void_3arg(wyn_hal *hal, ULONG_PTR a, ULONG_PTR b);
void wyn_empty_op(PVOID p);

// ---- Common helpers -----------------------------------------------------------------------------------
ULONG wh_get_chan_mode(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wh_get_chan_mode_ht(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wh_chan2wmode(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wh_get_clock_rate(wyn_hal *hal);
ULONG wh_mac_usec_to_clks(wyn_hal *hal, ULONG usecs);
ULONG wh_mac_clks_to_usec(wyn_hal *hal, ULONG clks);
ULONG wh_mac_usec_to_clks_2040(wyn_hal *hal, ULONG usecs);
ULONG wh_mac_clks_to_usec_2040(wyn_hal *hal, ULONG clks);
USHORT wh_compute_txtime(wyn_hal *hal, const wyn_hal_rate_table *rt, ULONG frame_len,
                         ULONG rate_index, BOOLEAN short_preamble);
void wh_setup_rate_table(wyn_hal *hal, wyn_hal_rate_table *rt);
ULONG wh_mhz2ieee(wyn_hal *hal, ULONG freq, ULONG flags);
ULONG wh_reverse_bits(ULONG value, ULONG n);
int wh_get_chan_info(wyn_hal *hal, const wyn_hal_channel *chan, ULONG result[3]);
SHORT wh_get_chan_noise(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wh_get_and_clear_rx_count(wyn_hal *hal);
int wh_get_eeprom_string(wyn_hal *hal, char *buffer, LONG length);
int wh_copy_txq_props(const wyn_hal_txq *qi, wyn_hal_txq_info *out);
int wh_store_txq_props(wyn_hal *hal, wyn_hal_txq *qi, const wyn_hal_txq_info *props);
int wh_set_pcu_option(wyn_hal *hal, ULONG value);
ULONG wh_get_pcu_option(wyn_hal *hal);
int wh_get_band_limits(wyn_hal *hal, ULONG flags, USHORT *low, USHORT *high);
ULONG wh_get_wireless_modes(wyn_hal *hal);
int wh_get_fixed_record(wyn_hal *hal, const ULONG **out, ULONG flag);
void wh_set_flag216(wyn_hal *hal);
void wh_set_value195(wyn_hal *hal, ULONG value);
ULONG wh_get_value195(wyn_hal *hal);
SHORT wh_get_chan_nf_adjust(wyn_hal *hal, const wyn_hal_reg_channel *rc);

// Nominal noise floor of a mode index 0-5.
extern const SHORT wh_nominal_nf[6];
extern const UCHAR wh_clock_normal[8];
extern const UCHAR wh_clock_fast[8];

// ---- Regulatory domains and the channel list -----------------------------------------------------
int wyn_hal_init_channels(wyn_hal *hal, wyn_hal_chan_entry *chans, ULONG capacity, ULONG *nchans,
                          UCHAR *classes, ULONG class_len, ULONG *nclasses, USHORT country,
                          ULONG mode_select, int outdoor, int ext_chan);
// The record of a listed channel, or NULL. The record keeps naming its
// channel only while the caller holds the list (below); other callers take a
// copy with wyn_hal_lookup_channel.
wyn_hal_reg_channel *wyn_hal_checkchannel(wyn_hal *hal, const wyn_hal_channel *chan);
// Between hold and release no rebuild moves a record: a rebuild that comes
// meanwhile is put in place by the last release. Holds nest and never wait.
void wyn_hal_chan_hold(wyn_hal *hal);
void wyn_hal_chan_release(wyn_hal *hal);
// Copies a listed channel's record under the channel-list lock; FALSE when not listed.
BOOLEAN wyn_hal_lookup_channel(wyn_hal *hal, const wyn_hal_channel *chan, wyn_hal_reg_channel *out);
int wh_channel_is_listed(wyn_hal *hal, const wyn_hal_channel *chan);
BOOLEAN wyn_hal_is_public_safety(wyn_hal *hal);
void wyn_hal_get_regdomain_info(wyn_hal *hal, wyn_hal_regdomain_info *info);
USHORT wyn_hal_regdomain_from_code(wyn_hal *hal, USHORT code);
UCHAR wyn_hal_get_antenna_gain(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wyn_hal_get_antenna_reduction(wyn_hal *hal, const wyn_hal_channel *chan, ULONG power);
ULONG wyn_hal_get_ctl(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wyn_hal_get_wireless_modes(wyn_hal *hal, USHORT country);
int wh_set_regdomain(wyn_hal *hal, USHORT domain, ULONG *status);

// ---- Capability, configuration and diagnostic queries ----------------------------------------------
int wh_get_capability(wyn_hal *hal, ULONG cap, ULONG sub, ULONG *result);
int wh_set_capability(wyn_hal *hal, ULONG cap, ULONG sub, ULONG value, ULONG *status);
int wh_get_config_param(wyn_hal *hal, ULONG index, ULONG *result);
ULONG wh_get_version(wyn_hal *hal, ULONG item);
ULONG wh_get_ani_enabled(wyn_hal *hal);
// Who asks for a diagnostic: requests that write the chip or its EEPROM are
// served only to the driver's own code.
enum : ULONG { WH_DIAG_EXTERNAL = 0, WH_DIAG_DRIVER = 1 };
// out is the caller's buffer; *out_size its size in, the bytes written out.
int wh_get_diag_state(wyn_hal *hal, ULONG request, const void *in, ULONG in_size, void *out,
                      ULONG *out_size, ULONG caller);
// Ranges are {start, end} pairs of register addresses; returns the bytes written.
ULONG wh_dump_registers(wyn_hal *hal, const ULONG (*ranges)[2], ULONG nranges, void *out,
                        ULONG out_size);
// Transmit queues below this number exist on the chip.
ULONG wh_txq_count(const wyn_hal *hal);
