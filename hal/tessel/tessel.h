// The legacy chip family: its handle, attach, EEPROM, key cache, interrupts,
// GPIO, power, wake on WLAN, MAC/PCU operations and rate tables, and the
// register routines that the 802.11n family's table shares with it.
#pragma once
#include "hal/wyn_hal.h"

wyn_hal *wh_tessel_attach(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag, ULONG bus_handle,
                          ULONG extra, wyn_hal_memhandle *mh, const wyn_hal_config *cfg,
                          ULONG *status);
extern const wyn_hal_ops wh_tessel_ops;

// Shared slot functions.
void wh_tessel_enable_rx(wyn_hal *hal);
void wh_tessel_get_desc_link_loc(wyn_hal *hal, void *desc, ULONG **link);
void wh_tessel_set_desc_link(wyn_hal *hal, void *desc, ULONG link);
ULONG wh_get_rx_filter(wyn_hal *hal);
ULONG wh_num_tx_pending(wyn_hal *hal, ULONG q);
void wh_tessel_set_mcast_filter(wyn_hal *hal, ULONG lo, ULONG hi);
void wh_tessel_set_rxdp(wyn_hal *hal, ULONG addr);
int wh_tessel_set_txdp(wyn_hal *hal, ULONG q, ULONG addr);
int wh_tessel_start_tx_dma(wyn_hal *hal, ULONG q);
void wh_set_operating_mode(wyn_hal *hal, ULONG opmode);
void wh_pulse_reg40(wyn_hal *hal);

// ---- Attach statuses of this family (beside the shared ones) ----------------------------------
enum : ULONG {
    WH_TESSEL_STATUS_EEPROM_VERSION = 5, // EEPROM version below 0x3002
    WH_TESSEL_STATUS_EEPROM_READ = 8,    // a word did not read, or the contents did not parse
    WH_TESSEL_STATUS_EEPROM_SIZE = 10,   // EEPROM-size field not supported for this chip
    WH_TESSEL_STATUS_SELFTEST = 14,      // register self-test failed
};

// Largest EEPROM the checksum walks (words, 0xC0 included): the size words
// come from the EEPROM itself, and every word is a register round trip.
constexpr ULONG WH_TESSEL_EEPROM_MAX_WORDS = 0x20000;

// Key-cache scramble mask: one fixed value for every scrambled key write.
constexpr ULONG WH_TESSEL_KEY_SCRAMBLE = 0xa5c3e18d;

// ---- The parsed EEPROM ---------------------------------------------------------------------------
enum { WH_TESSEL_MODE_A = 0, WH_TESSEL_MODE_B = 1, WH_TESSEL_MODE_G = 2 };
constexpr ULONG WH_TESSEL_A_CHANS = 10;   // 11a calibration channels
constexpr ULONG WH_TESSEL_BG_CHANS = 3;   // 11b and 11g calibration channels (map kinds 0, 1)
constexpr ULONG WH_TESSEL_MAP2_BG_CHANS = 4;
constexpr ULONG WH_TESSEL_DET_VALUES = 11;
constexpr ULONG WH_TESSEL_CTLS = 32;
constexpr ULONG WH_TESSEL_EDGES = 8;

struct wh_tessel_map0_rec {
    USHORT chan;
    USHORT det_min, det_max;
    USHORT count;
    USHORT det[WH_TESSEL_DET_VALUES];
    SHORT power[WH_TESSEL_DET_VALUES];
};

struct wh_tessel_map1_gain {
    USHORT gain;
    USHORT npoints;
    SHORT det[4];
    SHORT power[4];
};
struct wh_tessel_map1_chan {
    USHORT chan;
    SHORT max_power;
    wh_tessel_map1_gain gains[4];
};
struct wh_tessel_map1_mode {
    USHORT nchans;
    wh_tessel_map1_chan chans[WH_TESSEL_A_CHANS];
};

struct wh_tessel_map2_gain {
    USHORT npoints;
    SHORT power[5];
    SHORT det[5];
};
struct wh_tessel_map2_chan {
    USHORT chan;
    wh_tessel_map2_gain gains[4];
};
struct wh_tessel_map2_mode {
    USHORT nchans;
    USHORT gain_mask;
    wh_tessel_map2_chan chans[WH_TESSEL_A_CHANS];
};

struct wh_tessel_target_power {
    USHORT chan;
    USHORT power[4]; // 6-24, 36, 48, 54 Mbit/s
};

struct wh_tessel_band_edge {
    USHORT freq;
    USHORT power;
    ULONG flag;
};

struct wyn_eeprom_tessel {
    // Identity.
    USHORT version;
    USHORT protect;
    USHORT regdomain;
    USHORT reg_cap;
    // Header.
    USHORT turbo5_disable, turbo2_disable;
    USHORT rfkill;
    USHORT device_type;
    USHORT turbo_max_power5, turbo_max_power2;
    USHORT a_enabled, b_enabled, g_enabled;
    CHAR ant_gain_max5, ant_gain_max2;
    UCHAR xtal32k;
    USHORT map_kind;
    ULONG ear_off5, ear_off2;
    USHORT ear_start, tp_start, pcal_start;
    USHORT ear_power5, ear_power2;
    UCHAR cck_ofdm_power_delta, cck_ofdm_gain_delta;
    USHORT ch14_filter_delta;
    USHORT fixed_bias5, fixed_bias2;
    // Per mode (11a, 11b, 11g).
    USHORT switch_settling[3], txrx_atten[3];
    CHAR adc_desired[3], pga_desired[3];
    USHORT xlna_on[3], thresh62[3], xpa_off[3], xpa_on[3];
    SHORT nf_thresh[3];
    USHORT xlna_gain[3], gain_mask[3], xpd[3], false_detect[3], gain_i[3], margin[3];
    // Turbo variants: [0] 11a, [1] 11g.
    USHORT switch_settling_turbo[2], txrx_atten_turbo[2], margin_turbo[2];
    CHAR adc_desired_turbo[2], pga_desired_turbo[2];
    USHORT ant_ctl[11][3];
    UCHAR ob_a[4], db_a[4];       // 11a pairs 1-4 (index 0 = pair 1)
    UCHAR ob_b, db_b, ob_g, db_g;
    UCHAR ob_2g[2], db_2g[2];     // further 2 GHz pairs: [0] 11b, [1] 11g
    USHORT iq_i5, iq_q5, iq_i2, iq_q2;
    USHORT cal_chans_b[WH_TESSEL_BG_CHANS], cal_chans_g[WH_TESSEL_BG_CHANS];
    // Test groups and their band edges.
    USHORT n_ctl;
    UCHAR ctl[WH_TESSEL_CTLS];
    wh_tessel_band_edge edges[WH_TESSEL_CTLS][WH_TESSEL_EDGES];
    // Target powers.
    USHORT n_tp_a, n_tp_b, n_tp_g;
    wh_tessel_target_power tp_a[8], tp_b[2], tp_g[3];
    USHORT spur[5][2];
    USHORT corner_cal[4];
    // Power calibration.
    USHORT n_cal_chans_a;
    USHORT cal_chans_a[WH_TESSEL_A_CHANS];
    wh_tessel_map0_rec m0_a[WH_TESSEL_A_CHANS], m0_b[WH_TESSEL_BG_CHANS], m0_g[WH_TESSEL_BG_CHANS];
    wh_tessel_map1_mode *map1[3]; // allocated, map kind 1
    wh_tessel_map2_mode map2[3];
};

// ---- The handle ------------------------------------------------------------------------------------
// The RF back end's record: eight routines and the work buffers they own.
struct wh_tessel_rf {
    ULONG backend;                 // 1-5, 0 none
    void (*detach)(wyn_hal *);                                                       // 0
    // Writes the mode, common and band rows; *count runs on across the tables of one reset.
    void (*init_rows)(wyn_hal *, ULONG modes_ix, ULONG freq_ix, ULONG *count);       // 1
    ULONG *(*get_bank)(wyn_hal *, ULONG bank, ULONG *words);                         // 2
    BOOLEAN (*set_channel)(wyn_hal *, wyn_hal_reg_channel *rc);                      // 3
    BOOLEAN (*set_rf_regs)(wyn_hal *, const wyn_hal_channel *chan, ULONG modes_ix,
                           const USHORT gains[2]);                                   // 4
    BOOLEAN (*power_table_fn)(wyn_hal *, SHORT *min_power, SHORT *max_power, const wyn_hal_channel *chan,
                              USHORT gains[2]);                                      // 5
    int (*chan_power)(wyn_hal *, wyn_hal_chan_entry *entries, ULONG count);          // 6
    SHORT (*nf_adjust)(wyn_hal *, const wyn_hal_reg_channel *rc);                    // 7
    // Slot 6 fills the channels' power range (back end 2 leaves it empty).
    bool fills_chan_power;
    ULONG *bank;
    ULONG bank_words;
    ULONG *power_table;
    ULONG power_table_size;        // bytes the transmit-power computation clears
    ULONG *work;
    ULONG work_bytes;
};

// Noise immunity of one channel.
struct wh_tessel_ani_state {
    USHORT freq;                   // 0: free
    ULONG chan_flags;
    UCHAR priv_flags;
    UCHAR max_spur_level;
    UCHAR noise_level, spur_level, first_step;
    UCHAR ofdm_weak_off;           // 1: OFDM weak-signal detection off
    UCHAR cck_weak_level;
    ULONG listen_time;             // ms
    ULONG ofdm_trig_high, ofdm_trig_low, cck_trig_high, cck_trig_low; // errors per second
    LONG rssi_thr_low, rssi_thr_high;
    ULONG beacon_rssi;             // 1/128 units
    ULONG cycles[3];               // 0x80ec, 0x80f0, 0x80f8 at the last listen-time reading
    ULONG cycles_valid;
    ULONG ofdm_errors, cck_errors; // since the last restart
    ULONG ofdm_preload, cck_preload;
};
constexpr ULONG WH_TESSEL_ANI_STATES = 64;

struct wh_tessel_ani_stats {
    ULONG noise_up, noise_down, spur_up, spur_down;
    ULONG ofdm_weak_on, ofdm_weak_off, cck_weak_on, cck_weak_off;
    ULONG first_step_up, first_step_down;
    ULONG ofdm_errors, cck_errors;
    ULONG forced_resets;
    ULONG listen_failures, poll_listen_failures;
    ULONG mib[6];
    ULONG reused_states;           // channels that took over the least recently used state
};

// One row of an RF gain ladder.
struct wh_tessel_gain_step {
    SHORT params[8];
    LONG gain;
    char name[16];
};
struct wh_tessel_gain_ladder {
    ULONG nsteps;
    ULONG default_step;
    const wh_tessel_gain_step *steps;
};

struct wh_tessel_priv {
    ULONG extra;                   // attach argument 6
    ULONG pcie;                    // the chip sits on PCI Express
    ULONG serdes_variant;
    wyn_eeprom_tessel ee;
    USHORT regdomain;
    USHORT rfkill_cfg;             // EEPROM word 15
    ULONG rfkill_present;          // word 15 was read
    ULONG rfkill_armed;
    ULONG mic_mode;                // bit 2: both MIC keys in one entry; bit 3: capability 20
    ULONG txpow_limits;            // three 6-bit limits
    ULONG bcn_interval_adj;
    ULONG ant_switch;
    ULONG sleep_clock_mode;
    UCHAR coverage_class;
    UCHAR priv_byte95;
    UCHAR kc_readback;
    UCHAR reset_flag;
    SHORT power_index_offset;      // set by the RF back end
    wh_tessel_rf rf;
    ULONG mark_scratch[4];         // the transmit-hold routine's record

    // Reset and calibration.
    ULONG saved_8048;              // 0: none
    ULONG iq_cal_state;            // 0 idle, 1 measuring, 2 done
    ULONG rfgain_state;            // 0 inactive, 1 probe requested, 2 change needed
    ULONG rfgain_changed;

    // Transmit power.
    USHORT rate_power[16];         // half dB, at most 63
    USHORT txpow_adj;              // added to most rate power fields
    LONG gain_probe_max;           // highest OFDM rate power of the last computation
    LONG indicated_max;

    // RF gain ladder.
    const wh_tessel_gain_ladder *ladder;
    ULONG gain_step;
    ULONG gain_current;
    ULONG gain_target;
    ULONG gain_low_trigger;
    ULONG gain_high_trigger;
    ULONG gain_f_corr;
    ULONG gain_active;

    // Noise immunity.
    ULONG ani_mib_mode;            // noise immunity counts with the MIB PHY-error counters
    ULONG ani_period;              // ms
    wh_tessel_ani_state *ani_cur;
    wh_tessel_ani_stats ani_stats;
    wh_tessel_ani_state ani[WH_TESSEL_ANI_STATES];
    ULONG ani_clock;               // use stamp of the states
    ULONG ani_used[WH_TESSEL_ANI_STATES];
};

struct wh_tessel_hal {
    wyn_hal hal;                   // first: the shared handle
    wh_tessel_priv t;
};

inline wh_tessel_priv *wh_tessel(wyn_hal *hal) { return &reinterpret_cast<wh_tessel_hal *>(hal)->t; }
inline const wh_tessel_priv *wh_tessel(const wyn_hal *hal)
{
    return &reinterpret_cast<const wh_tessel_hal *>(hal)->t;
}

// A record of a channel as the transmit-hold routine hands it out.
struct wh_tessel_chan_mark {
    USHORT freq;
    ULONG flags;
    UCHAR priv[2];
};

// ---- Attach, probe and capabilities ---------------------------------------------------------------
wyn_hal *wh_tessel_new_state(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag, ULONG bus_handle,
                             ULONG extra, wyn_hal_memhandle *mh, const wyn_hal_config *cfg, ULONG *status);
void wh_tessel_detach(wyn_hal *hal);
BOOLEAN wh_tessel_mac_supported(ULONG version, ULONG rev);
BOOLEAN wh_tessel_register_test(wyn_hal *hal);
USHORT wh_tessel_get_radio_rev(wyn_hal *hal);
void wh_tessel_config_pcie(wyn_hal *hal, int power_off, int unused);
void wh_tessel_read_eeprom_string(wyn_hal *hal);
BOOLEAN wh_tessel_eeprom_option_set(wyn_hal *hal);
BOOLEAN wh_tessel_fill_capabilities(wyn_hal *hal);
int wh_tessel_get_capability(wyn_hal *hal, ULONG id, ULONG sub, ULONG *value);
int wh_tessel_set_capability(wyn_hal *hal, ULONG id, ULONG sub, ULONG value, ULONG *status);
int wh_tessel_diag_request(wyn_hal *hal, ULONG request, const void *in, ULONG in_size, void *out,
                           ULONG *out_size);
int wh_tessel_check_channel(wyn_hal *hal, const wyn_hal_channel *chan);
int wh_tessel_get_channel_edges(wyn_hal *hal, ULONG flags, USHORT *low, USHORT *high);
ULONG wh_tessel_get_wireless_modes(wyn_hal *hal);
void wh_tessel_get_chan_noise_values(wyn_hal *hal, SHORT out[6], const wyn_hal_channel *chan);
int wh_tessel_rf_call(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count);
void wh_tessel_select_tx_start(wyn_hal *hal, ULONG choice);
int wh_tessel_tx_start_hold(wyn_hal *hal, ULONG q);
int wh_tessel_mark_channel(wyn_hal *hal, wh_tessel_chan_mark *out);
// Group 9/14: MAC version 9, 14, or 10 with revision at most 3 and PCI Express.
BOOLEAN wh_tessel_group_9_14(const wyn_hal *hal);

// ---- EEPROM ------------------------------------------------------------------------------------------
int wh_tessel_eeprom_read(wyn_hal *hal, ULONG word, USHORT *value);
int wh_tessel_eeprom_write(wyn_hal *hal, ULONG word, USHORT value);
// Size and checksum: WH_STATUS_OK, 7 (bad checksum or size out of bounds) or 8.
ULONG wh_tessel_eeprom_check(wyn_hal *hal);
// The checksummed length in words for the two size words; 0 when out of bounds.
ULONG wh_tessel_eeprom_checked_length(USHORT word_1c, USHORT word_1b);
void wh_tessel_eeprom_defaults(wyn_eeprom_tessel *ee);
int wh_tessel_eeprom_parse(wyn_hal *hal, wyn_eeprom_tessel *ee);
int wh_tessel_eeprom_read_header(wyn_hal *hal, wyn_eeprom_tessel *ee);
int wh_tessel_eeprom_read_11a_channels(wyn_hal *hal, wyn_eeprom_tessel *ee);
int wh_tessel_eeprom_read_power_cal(wyn_hal *hal, wyn_eeprom_tessel *ee);
int wh_tessel_eeprom_read_target_powers(wyn_hal *hal, wyn_eeprom_tessel *ee);
int wh_tessel_eeprom_read_band_edges(wyn_hal *hal, wyn_eeprom_tessel *ee);
void wh_tessel_eeprom_fill_detector_values(wh_tessel_map0_rec *rec);
void wh_tessel_eeprom_fix_spurs(wyn_hal *hal, wyn_eeprom_tessel *ee);
void wh_tessel_eeprom_free(wyn_hal *hal, wyn_eeprom_tessel *ee);
USHORT wh_tessel_chan_code_to_mhz_5g(const wyn_eeprom_tessel *ee, USHORT code);
USHORT wh_tessel_chan_code_to_mhz_2g(const wyn_eeprom_tessel *ee, USHORT code);

// ---- Key cache ------------------------------------------------------------------------------------
int wh_tessel_keycache_reset(wyn_hal *hal, ULONG entry);
int wh_tessel_keycache_is_valid(wyn_hal *hal, ULONG entry);
int wh_tessel_keycache_set(wyn_hal *hal, ULONG entry, const wyn_hal_key *key, const UCHAR *mac,
                           int scramble);
int wh_tessel_keycache_set_mac(wyn_hal *hal, ULONG entry, const UCHAR *mac);
void wh_tessel_keycache_write(wyn_hal *hal, ULONG reg, ULONG value);

// ---- Interrupts, GPIO, LED, power, wake on WLAN -------------------------------------------------
int wh_tessel_is_intr_pending(wyn_hal *hal);
int wh_tessel_get_pending_intrs(wyn_hal *hal, ULONG *mask, ULONG unused1, ULONG unused2, int skip);
ULONG wh_tessel_get_intr_mask(wyn_hal *hal);
ULONG wh_tessel_set_interrupts(wyn_hal *hal, ULONG mask, int skip);
int wh_tessel_gpio_cfg_input(wyn_hal *hal, ULONG line);
int wh_tessel_gpio_cfg_output(wyn_hal *hal, ULONG line, ULONG flag);
ULONG wh_tessel_gpio_get(wyn_hal *hal, ULONG line);
int wh_tessel_gpio_set(wyn_hal *hal, ULONG line, ULONG value);
ULONG wh_tessel_gpio_set_intr(wyn_hal *hal, ULONG line, ULONG level);
void wh_tessel_arm_rfkill(wyn_hal *hal);
void wh_tessel_set_led_state(wyn_hal *hal, ULONG state);
void wh_tessel_set_led_bits_a(wyn_hal *hal, ULONG on);
void wh_tessel_set_led_bits_b(wyn_hal *hal, ULONG on);
int wh_tessel_set_power_mode(wyn_hal *hal, ULONG mode, int program_chip);
void wh_tessel_wow_add_pattern(wyn_hal *hal, const UCHAR *pattern, const UCHAR *mask, ULONG index,
                               ULONG unused);
BOOLEAN wh_tessel_wow_enable(wyn_hal *hal, ULONG flags, ULONG, ULONG, ULONG);
ULONG wh_tessel_wow_wakeup(wyn_hal *hal, ULONG unused);

// ---- MAC/PCU, beacon timers, rate tables --------------------------------------------------------
const wyn_hal_rate_table *wh_tessel_get_rate_table(wyn_hal *hal, ULONG mode);
void wh_tessel_reapply_opmode(wyn_hal *hal);
void wh_tessel_get_macaddr(wyn_hal *hal, UCHAR *mac);
int wh_tessel_set_macaddr(wyn_hal *hal, const UCHAR *mac);
void wh_tessel_get_bssid_mask(wyn_hal *hal, UCHAR *mask);
int wh_tessel_set_bssid_mask(wyn_hal *hal, const UCHAR *mask);
int wh_tessel_set_regdomain(wyn_hal *hal, USHORT domain, ULONG *status);
void wh_tessel_write_assoc(wyn_hal *hal, const UCHAR *bssid, USHORT assoc_id);
void wh_tessel_set_sta_assoc(wyn_hal *hal, const UCHAR *bssid, USHORT assoc_id);
ULONG wh_tessel_no_value(wyn_hal *hal);
void wh_tessel_reset_tsf(wyn_hal *hal);
BOOLEAN wh_tessel_chip_present(wyn_hal *hal);
void wh_tessel_update_mib_counters(wyn_hal *hal);
void wh_tessel_get_mib_stats(wyn_hal *hal, ULONG counters[5]);
int wh_tessel_set_slot_time(wyn_hal *hal, ULONG us);
int wh_tessel_set_ack_timeout(wyn_hal *hal, ULONG us);
ULONG wh_tessel_get_ack_timeout(wyn_hal *hal);
void wh_tessel_set_coverage_class(wyn_hal *hal, ULONG_PTR cls, ULONG_PTR apply);
int wh_tessel_set_antenna_switch(wyn_hal *hal, ULONG setting, const wyn_hal_channel *chan);
void wh_tessel_get_fixed_table(wyn_hal *hal, UCHAR out[8]);
void wh_tessel_set_private_flag(wyn_hal *hal);
void wh_tessel_clear_mib(wyn_hal *hal);
ULONG wh_tessel_get_nf_field(wyn_hal *hal);
ULONG wh_tessel_get_9c1c_low(wyn_hal *hal);
void wh_tessel_store_value(wyn_hal *hal, ULONG value);
void wh_tessel_beacon_init(wyn_hal *hal, ULONG next_tbtt, ULONG period, ULONG opmode);
void wh_tessel_set_sta_beacon_timers(wyn_hal *hal, const wyn_hal_sta_beacon_state *bs);
void wh_tessel_fill_monitor_status(wyn_hal *hal, UCHAR *capture, wyn_hal_rx_mon_set *set,
                                   const wyn_hal_desc *ds);
void wh_tessel_set_sleep_timing(wyn_hal *hal, ULONG opmode);
void wh_tessel_set_32k_sleep(wyn_hal *hal, ULONG opmode);

// ---- Channel terms ---------------------------------------------------------------------------------
// The channel's mode: its flags masked with 0x701f0.
enum : ULONG {
    WH_TESSEL_MODE_11B = 0xa0,
    WH_TESSEL_MODE_11G = 0xc0,
    WH_TESSEL_MODE_108G = 0xd0,
    WH_TESSEL_MODE_11A = 0x140,
    WH_TESSEL_MODE_TURBO5 = 0x150,
};
inline ULONG wh_tessel_chan_mode(ULONG flags) { return flags & 0x701f0; }
BOOLEAN wh_tessel_is_2ghz_narrow(ULONG flags);
// 11g, or a 2 GHz HT channel (11b is neither).
BOOLEAN wh_tessel_is_g_or_2ghz_ht(ULONG flags);
// Modes and frequency index of a channel; FALSE when its mode is not one of this family's.
BOOLEAN wh_tessel_mode_index(ULONG flags, ULONG *modes_ix, ULONG *freq_ix);
// Radio 3-6: bits 4-7 of the 5 GHz radio revision between 3 and 6.
BOOLEAN wh_tessel_radio_3_6(const wyn_hal *hal);
BOOLEAN wh_tessel_group_9_10(const wyn_hal *hal);

// ---- Noise immunity ------------------------------------------------------------------------------
void wh_tessel_ani_attach(wyn_hal *hal);
void wh_tessel_ani_detach(wyn_hal *hal);
void wh_tessel_ani_reset(wyn_hal *hal, int restore);
void wh_tessel_ani_poll(wyn_hal *hal, const ULONG stats[6], const wyn_hal_channel *unused);
void wh_tessel_ani_mib_event(wyn_hal *hal, const ULONG stats[6]);
void wh_tessel_ani_phy_error(wyn_hal *hal, const wyn_hal_rx_status *rs);
int wh_tessel_ani_control(wyn_hal *hal, ULONG control, ULONG value);
void wh_tessel_ani_restart(wyn_hal *hal);
LONG wh_tessel_ani_listen_time(wyn_hal *hal);
void wh_tessel_ani_ofdm_up(wyn_hal *hal);
void wh_tessel_ani_cck_up(wyn_hal *hal);
void wh_tessel_ani_lower(wyn_hal *hal);
wh_tessel_ani_state *wh_tessel_ani_find_channel(wyn_hal *hal, const wyn_hal_channel *chan);
void wh_tessel_mib_start(wyn_hal *hal);
void wh_tessel_mib_stop(wyn_hal *hal);
void wh_tessel_ani_init_levels(wyn_hal *hal);
// Whole units of a beacon signal strength kept in 1/128 units.
LONG wh_tessel_ani_rssi(ULONG beacon_rssi);

// ---- Transmit queues, descriptors, receive ---------------------------------------------------------
int wh_tessel_setup_txq(wyn_hal *hal, ULONG type, const wyn_hal_txq_info *props);
int wh_tessel_set_txq_props(wyn_hal *hal, ULONG q, const wyn_hal_txq_info *props);
int wh_tessel_get_txq_props(wyn_hal *hal, ULONG q, wyn_hal_txq_info *props);
int wh_tessel_release_txq(wyn_hal *hal, ULONG q);
int wh_tessel_reset_txq(wyn_hal *hal, ULONG q);
int wh_tessel_stop_tx_dma(wyn_hal *hal, ULONG q, ULONG timeout_us);
int wh_tessel_update_tx_trigger(wyn_hal *hal, int increase);
int wh_tessel_fill_txdesc(wyn_hal *hal, wyn_hal_desc *ds, const ULONG *buf_addr, const ULONG *seg_len, ULONG,
                          ULONG, ULONG, int first, int last, const wyn_hal_desc *first_ds);
void wh_tessel_clear_tx_status(wyn_hal *hal, wyn_hal_desc *ds);
int wh_tessel_proc_txdesc(wyn_hal *hal, wyn_hal_desc *ds);
void wh_tessel_get_txintr_queues(wyn_hal *hal, ULONG *mask);
void wh_tessel_setup_txdesc(wyn_hal *hal, wyn_hal_desc *ds, ULONG frame_len, ULONG frame_type, ULONG power,
                            ULONG keyix, ULONG unused, ULONG flags);
// 0 when the RTS/CTS rate is refused, else 1.
int wh_tessel_setup_rate_series(wyn_hal *hal, wyn_hal_desc *ds, wyn_hal_desc *last, ULONG dur_update,
                                ULONG rtscts_rate, ULONG rtscts_duration, const wyn_hal_11n_series *series,
                                ULONG nseries, ULONG flags);
int wh_tessel_stop_rx_dma(wyn_hal *hal, ULONG timeout_us);
void wh_tessel_start_pcu_rx(wyn_hal *hal);
void wh_tessel_stop_pcu_rx(wyn_hal *hal);
void wh_tessel_set_rx_filter(wyn_hal *hal, ULONG bits);
int wh_tessel_setup_rxdesc(wyn_hal *hal, wyn_hal_desc *ds, ULONG size, ULONG flags);
int wh_tessel_proc_rxdesc(wyn_hal *hal, wyn_hal_desc *ds, ULONG, ULONG, ULONG, ULONG, wyn_hal_rx_status *rs);
int wh_tessel_proc_rxdesc_saved(wyn_hal *hal, wyn_hal_desc *ds, ULONG ds_addr, const wyn_hal_desc *next,
                                wyn_hal_rx_status *rs);
int wh_tessel_get_rx_keyix(wyn_hal *hal, const wyn_hal_desc *ds, ULONG *keyix, ULONG *second);

// ---- Reset and channel change --------------------------------------------------------------------
BOOLEAN wh_tessel_reset(wyn_hal *hal, ULONG opmode, wyn_hal_channel *chan, ULONG ht_macmode, UCHAR txmask,
                        UCHAR rxmask, ULONG ext_spacing, BOOLEAN chan_change, ULONG *status, ULONG scanning);
BOOLEAN wh_tessel_chip_reset(wyn_hal *hal, const wyn_hal_channel *chan);
BOOLEAN wh_tessel_set_reset_reg(wyn_hal *hal, ULONG bits);
BOOLEAN wh_tessel_stop_dma(wyn_hal *hal);
BOOLEAN wh_tessel_phy_disable(wyn_hal *hal);
BOOLEAN wh_tessel_disable(wyn_hal *hal);
BOOLEAN wh_tessel_fast_channel_change(wyn_hal *hal, const wyn_hal_channel *chan);
BOOLEAN wh_tessel_set_board_values(wyn_hal *hal, const wyn_hal_reg_channel *rc);
void wh_tessel_set_delta_slope(wyn_hal *hal, const wyn_hal_channel *chan);
void wh_tessel_set_subrate_timing(wyn_hal *hal, const wyn_hal_channel *chan);
void wh_tessel_set_rate_durations(wyn_hal *hal, const wyn_hal_channel *chan);
void wh_tessel_spur_mitigate(wyn_hal *hal, wyn_hal_reg_channel *rc);
BOOLEAN wh_tessel_is_spur_channel(wyn_hal *hal, const wyn_hal_channel *chan);
// The core initialisation tables (synthetic project data).
struct wh_tessel_ini_row6 {
    ULONG reg;
    ULONG val[5]; // 11a, 5 GHz turbo, 11b, 11g, 2 GHz turbo
};
struct wh_tessel_ini_row2 {
    ULONG reg;
    ULONG val;
};
struct wh_tessel_ini_row3 {
    ULONG reg;
    ULONG val[2]; // 5 GHz, 2 GHz
};
extern const wh_tessel_ini_row6 wh_tessel_ini_modes[25];
extern const wh_tessel_ini_row2 wh_tessel_ini_common[194];
// Writes a register of an initialisation table, pausing 1 microsecond after every 64th.
void wh_tessel_ini_write(wyn_hal *hal, ULONG reg, ULONG value, ULONG *count);

// ---- Calibration, noise floor, RF gain ladder, transmit power ----------------------------------------
BOOLEAN wh_tessel_per_calibration(wyn_hal *hal, wyn_hal_channel *chan, UCHAR rx_chainmask, BOOLEAN long_cal,
                                  BOOLEAN *cal_done, ULONG flag, ULONG *out_word);
int wh_tessel_get_rfgain(wyn_hal *hal);
BOOLEAN wh_tessel_set_tx_power_limit(wyn_hal *hal, ULONG limit, ULONG adjustment, ULONG reduction);
BOOLEAN wh_tessel_set_tx_power(wyn_hal *hal, wyn_hal_reg_channel *rc, USHORT gains[2], ULONG limit, ULONG unused,
                               ULONG reduction);
BOOLEAN wh_tessel_set_rate_powers(wyn_hal *hal, const wyn_hal_reg_channel *rc, ULONG reduction, ULONG limit,
                                  SHORT *min_power, SHORT *max_power);
void wh_tessel_init_gain_opt(wyn_hal *hal);
SHORT wh_tessel_read_noise_floor(wyn_hal *hal, wyn_hal_reg_channel *rc);
SHORT wh_tessel_get_nf_raw(wyn_hal *hal);
void wh_tessel_nf_history_push(wyn_hal_reg_channel *rc, SHORT reading);
SHORT wh_tessel_nf_history_median(const wyn_hal_reg_channel *rc);
void wh_tessel_load_nf(wyn_hal *hal, const wyn_hal_reg_channel *rc);
void wh_tessel_request_rfgain(wyn_hal *hal);
ULONG wh_tessel_get_gain_f_correction(wyn_hal *hal);
BOOLEAN wh_tessel_gain_invalid(wyn_hal *hal, ULONG gain);
BOOLEAN wh_tessel_gain_needs_adjust(wyn_hal *hal, ULONG gain);
int wh_tessel_adjust_gain(wyn_hal *hal, ULONG gain);
void wh_tessel_get_target_powers(const wyn_hal_channel *chan, const wh_tessel_target_power *list, ULONG count,
                                 USHORT out[4]);
// FALSE (and nothing written) for an empty list.
BOOLEAN wh_tessel_get_lower_upper(ULONG value, const USHORT *list, ULONG n, USHORT *lower, USHORT *upper);
USHORT wh_tessel_interpolate(ULONG t, ULONG left, ULONG right, USHORT left_value, USHORT right_value);
USHORT wh_tessel_get_edge_power(ULONG freq, const wh_tessel_band_edge *edges);
void wh_tessel_correct_gain_delta(wyn_hal *hal, LONG d);
extern const wh_tessel_gain_ladder wh_tessel_ladder_1;
extern const wh_tessel_gain_ladder wh_tessel_ladder_2;

// ---- RF back ends, banks, power tables ----------------------------------------------------------------
// Chooses and attaches the RF back end; WH_STATUS_OK or its status.
ULONG wh_tessel_rf_attach(wyn_hal *hal);
int wh_rf1_attach(wyn_hal *hal, ULONG *status);
int wh_rf2_attach(wyn_hal *hal, ULONG *status);
int wh_rf3_attach(wyn_hal *hal, ULONG *status);
int wh_rf4_attach(wyn_hal *hal, ULONG *status);
int wh_rf5_attach(wyn_hal *hal, ULONG *status);
void wh_rf_detach(wyn_hal *hal);
void wh_rf2_detach(wyn_hal *hal);
BOOLEAN wh_rf_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc);
BOOLEAN wh_rf2_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc);
BOOLEAN wh_rf4_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc);
BOOLEAN wh_rf5_set_channel(wyn_hal *hal, wyn_hal_reg_channel *rc);
SHORT wh_rf_nf_adjust(wyn_hal *hal, const wyn_hal_reg_channel *rc);
SHORT wh_rf2_nf_adjust(wyn_hal *hal, const wyn_hal_reg_channel *rc);
// Bank fields: n bits at the 1-based position p of byte column c, stored
// bit-reversed. Bits past the bank's words are neither read nor written.
void wh_rf_bank_set_field(ULONG *bank, ULONG words, ULONG value, ULONG n, ULONG p, ULONG column);
ULONG wh_rf_bank_get_field(const ULONG *bank, ULONG words, ULONG n, ULONG p, ULONG column);
// The RF back end's bank tables and initialisation rows (synthetic project data).
struct wh_tessel_rf_tables {
    const wh_tessel_ini_row6 *modes;
    ULONG nmodes;
    const wh_tessel_ini_row2 *common;
    ULONG ncommon;
    const wh_tessel_ini_row3 *band; // 64 rows, 0x9a00-0x9afc
    wh_tessel_ini_row2 bank1;
    wh_tessel_ini_row6 bank2, bank3;
    const wh_tessel_ini_row6 *bank0;
    ULONG nbank0;
    const wh_tessel_ini_row6 *bank6;
    ULONG nbank6;
    const wh_tessel_ini_row6 *bank7;
    ULONG nbank7;
};
extern const wh_tessel_rf_tables wh_tessel_rf_tables_of[6]; // index: back end 1-5
// Record slot 4 of the five back ends.
BOOLEAN wh_rf_set_rf_regs(wyn_hal *hal, const wyn_hal_channel *chan, ULONG modes_ix, const USHORT gains[2]);
// Record slot 5 of the three designs and the detector-table routine.
BOOLEAN wh_rf_pdadc_power_table(wyn_hal *hal, SHORT *min_power, SHORT *max_power, const wyn_hal_channel *chan,
                                USHORT gains[2]);
BOOLEAN wh_rf2_pcdac_power_table(wyn_hal *hal, SHORT *min_power, SHORT *max_power, const wyn_hal_channel *chan,
                                 USHORT gains[2]);
BOOLEAN wh_rf3_curve_power_table(wyn_hal *hal, SHORT *min_power, SHORT *max_power, const wyn_hal_channel *chan,
                                 USHORT gains[2]);
struct wh_rf_pdadc_out {
    SHORT min_cal_power;
    USHORT boundaries[4];
    USHORT gains[4];
    ULONG ngains;
    UCHAR pdadc[128];
};
BOOLEAN wh_rf_get_pdadc_table(wyn_hal *hal, ULONG freq, const wh_tessel_map2_mode *set, ULONG overlap,
                              wh_rf_pdadc_out *out);
// Record slot 6 of the back ends.
int wh_rf_chan_power_map2(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count);
int wh_rf3_chan_power(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count);
int wh_rf2_chan_power(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count);
