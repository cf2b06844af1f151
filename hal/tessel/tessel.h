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
void wh_enable_receive(wyn_hal *hal);
void wh_get_desc_link(wyn_hal *hal, void *desc, ULONG **link);
void wh_set_desc_link(wyn_hal *hal, void *desc, ULONG link);
ULONG wh_get_rx_filter(wyn_hal *hal);
ULONG wh_num_tx_pending(wyn_hal *hal, ULONG q);
void wh_set_mcast_filter(wyn_hal *hal, ULONG lo, ULONG hi);
void wh_set_rxdp(wyn_hal *hal, ULONG addr);
int wh_set_txdp(wyn_hal *hal, ULONG q, ULONG addr);
int wh_start_tx_dma(wyn_hal *hal, ULONG q);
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
struct wh_tessel_rf {
    ULONG backend;                 // 1-5, 0 none
    void (*detach)(wyn_hal *);
    ULONG *bank;
    ULONG *power_table;
    ULONG power_table_size;
    ULONG *work;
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
    ULONG gain_ladder;             // 1 or 2
    ULONG gain_high_trigger;
    ULONG ani_mib_mode;            // noise immunity counts with the MIB PHY-error counters
    ULONG ani_period;
    ULONG mark_scratch[4];         // the transmit-hold routine's record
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

// ---- Routines of the reset, calibration, RF and noise-immunity work (least forms) ----------------
BOOLEAN wh_tessel_chip_reset(wyn_hal *hal, const wyn_hal_channel *chan);
BOOLEAN wh_tessel_set_reset_reg(wyn_hal *hal, ULONG bits);
BOOLEAN wh_tessel_stop_dma(wyn_hal *hal);
BOOLEAN wh_tessel_phy_disable(wyn_hal *hal);
BOOLEAN wh_tessel_disable(wyn_hal *hal);
// Chooses and attaches the RF back end; WH_STATUS_OK or its status.
ULONG wh_tessel_rf_attach(wyn_hal *hal);
int wh_rf1_attach(wyn_hal *hal, ULONG *status);
int wh_rf2_attach(wyn_hal *hal, ULONG *status);
int wh_rf3_attach(wyn_hal *hal, ULONG *status);
int wh_rf4_attach(wyn_hal *hal, ULONG *status);
int wh_rf5_attach(wyn_hal *hal, ULONG *status);
SHORT wh_rf_nf_adjust(wyn_hal *hal, const wyn_hal_reg_channel *rc);
SHORT wh_rf2_nf_adjust(wyn_hal *hal, const wyn_hal_reg_channel *rc);
void wh_tessel_init_gain_opt(wyn_hal *hal);
void wh_tessel_ani_attach(wyn_hal *hal);
void wh_tessel_ani_detach(wyn_hal *hal);
