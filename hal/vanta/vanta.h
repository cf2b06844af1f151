// The 802.11n chip family: attach and detach, the revision and table choice,
// power and reset primitives, GPIO, and EEPROM access.
#pragma once
#include "hal/wyn_hal.h"

// ---- Attach and detach ----------------------------------------------------------------------------
wyn_hal *wh_vanta_attach(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag, ULONG bus_handle,
                         ULONG unused, wyn_hal_memhandle *mh, const wyn_hal_config *cfg,
                         ULONG *status);
wyn_hal *wh_vanta_alloc_state(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag,
                              ULONG bus_handle, ULONG unused, wyn_hal_memhandle *mh,
                              const wyn_hal_config *cfg, ULONG *status);
void wh_detach(wyn_hal *hal);
void wh_config_host_if(wyn_hal *hal, int restore, int power_save);
// FALSE when the revision register could not be read.
BOOLEAN wh_probe_revision(wyn_hal *hal);
ULONG wh_probe_analog_revision(wyn_hal *hal);
int wh_fill_capabilities(wyn_hal *hal);
ULONG wh_read_mac_address(wyn_hal *hal);
void wh_choose_gain_tables(wyn_hal *hal);
void wh_init_ani_tables(wyn_hal *hal);
extern const wyn_hal_ops wh_vanta_ops;

// MAC version 128 and above with the host-interface power bits of 0x7868.
bool wh_host_if_7868_cond(wyn_hal *hal);

// ---- Initialisation tables (synthetic register data) -------------------------------------------------
struct wh_ini_set {
    wyn_ini_array modes, common;
    wyn_ini_array rf[8];
    wyn_ini_array patched;
    wyn_ini_array host_if_a[2]; // by the configuration's table-variant byte
    wyn_ini_array host_if_b;
    wyn_ini_array extra;
    wyn_ini_array i320[6];
    wyn_ini_array rx_gain[3];
    wyn_ini_array tx_gain[4];
    wyn_ini_array rf_extra[2];
};
enum wh_ini_chip {
    WH_INI_12_13,
    WH_INI_64,
    WH_INI_64_REV1,
    WH_INI_128,
    WH_INI_192,
    WH_INI_320,
    WH_INI_384_REV0,
    WH_INI_384,
    WH_INI_COUNT
};
const wh_ini_set *wh_ini_tables(wh_ini_chip chip);

extern const wyn_hal_cal_desc wh_cal_desc_64[4];
extern const wyn_hal_cal_desc wh_cal_desc_128[4];

// ---- Power and reset -------------------------------------------------------------------------------
enum : ULONG { WH_RESET_POWER_ON = 0, WH_RESET_WARM = 1, WH_RESET_COLD = 2 };
BOOLEAN wh_set_reset_reg(wyn_hal *hal, ULONG type);
void wh_set_pll(wyn_hal *hal, const wyn_hal_channel *chan);
BOOLEAN wh_power_on_reset(wyn_hal *hal);
int wh_set_power_mode(wyn_hal *hal, ULONG mode, int set_chip);
BOOLEAN wh_phy_disable(wyn_hal *hal);
BOOLEAN wh_disable(wyn_hal *hal);

// ---- MAC/PCU -------------------------------------------------------------------------------------------
void wh_get_bssid_mask(wyn_hal *hal, UCHAR *mask);
int wh_set_bssid_mask(wyn_hal *hal, const UCHAR *mask);
void wh_write_associd(wyn_hal *hal, const UCHAR *bssid, USHORT assoc_id);
void wh_write_associd_sta(wyn_hal *hal, const UCHAR *bssid, USHORT assoc_id);
// Programs the operating mode the last reset stored.
void wh_apply_opmode(wyn_hal *hal);
void wh_set_led_state(wyn_hal *hal, ULONG state);
void wh_set_led_ctl_a(wyn_hal *hal, ULONG on);
void wh_set_led_ctl_b(wyn_hal *hal, ULONG on);
ULONG wh_get_tsf32(wyn_hal *hal);
ULONGLONG wh_get_tsf64(wyn_hal *hal);
void wh_set_tsf64(wyn_hal *hal, ULONG low, ULONG high);
ULONG wh_get_mac_reg_8390(wyn_hal *hal);
void wh_reset_tsf(wyn_hal *hal);
void wh_update_mib_counters(wyn_hal *hal);
void wh_get_mib_counters(wyn_hal *hal, ULONG counters[5]);
ULONG wh_get_chan_busy(wyn_hal *hal);
int wh_get_mib_cycle_pct(wyn_hal *hal, ULONG *busy, ULONG *rx, ULONG *tx);
void wh_read_cycle_counters(wyn_hal *hal, wyn_hal_cycle_counters *rec);
void wh_read_mib_cycles(wyn_hal *hal, ULONG words[5], ULONG selection);
int wh_set_slot_time(wyn_hal *hal, ULONG us);
int wh_set_ack_timeout(wyn_hal *hal, ULONG us);
ULONG wh_get_ack_timeout(wyn_hal *hal);
int wh_set_quiet(wyn_hal *hal, ULONG a, ULONG b, ULONG c, ULONG d);
void wh_set_11n_mac2040(wyn_hal *hal, ULONG mode);
ULONG wh_get_pcu_bit28_mode(wyn_hal *hal);
void wh_set_pcu_bits28_29(wyn_hal *hal, ULONG bits);
void wh_set_mac_ctl_bit28(wyn_hal *hal, ULONG on);
int wh_set_mac_8300_bits(wyn_hal *hal, ULONG on);
ULONG wh_get_def_antenna(wyn_hal *hal);
void wh_set_def_antenna(wyn_hal *hal, ULONG antenna);
int wh_set_antenna_switch(wyn_hal *hal, ULONG index);
int wh_chainmask_for_channel(wyn_hal *hal, ULONG mode, ULONG unused, UCHAR *mask1, UCHAR *mask2,
                             ULONG *changed);
ULONG wh_read_chain_regs(wyn_hal *hal);
void wh_enable_desc_tpc(wyn_hal *hal);
ULONG wh_start_bb_measure(wyn_hal *hal);
int wh_bb_measure_done(wyn_hal *hal);
LONG wh_apply_bb_offset(wyn_hal *hal);
void wh_clear_bb_offset(wyn_hal *hal);
ULONG wh_get_bb_offset(wyn_hal *hal);
ULONG wh_get_cca_reading(wyn_hal *hal);
ULONG wh_get_rx_gain_reading(wyn_hal *hal);
void wh_get_hang_check_mask(wyn_hal *hal, ULONG *mask);
void wh_set_rx_thresholds(wyn_hal *hal, ULONG level);
int wh_set_rx_seq_workaround(wyn_hal *hal, ULONG on);
// Used by the reset.
int wh_set_rx_timing_option(wyn_hal *hal, ULONG on);
void wh_clear_reg_981c(wyn_hal *hal);
void wh_rfkill_arm(wyn_hal *hal);

// ---- Key cache ----------------------------------------------------------------------------------------
ULONG wh_keycache_size(wyn_hal *hal);
int wh_keycache_reset(wyn_hal *hal, ULONG index);
int wh_keycache_is_valid(wyn_hal *hal, ULONG index);
int wh_keycache_set_entry(wyn_hal *hal, ULONG index, const wyn_hal_key *key, const UCHAR *mac,
                          int scramble);
int wh_keycache_set_mac(wyn_hal *hal, ULONG index, const UCHAR *mac);

// ---- Interrupts, beacon and generic timers -----------------------------------------------------------
void wh_intr_init(wyn_hal *hal);
int wh_is_interrupt_pending(wyn_hal *hal);
int wh_get_pending_interrupts(wyn_hal *hal, ULONG *set, ULONG unused1, ULONG unused2, int ack_host_if);
ULONG wh_get_interrupts(wyn_hal *hal);
ULONG wh_set_interrupts(wyn_hal *hal, ULONG set, int keep_mac_masks);
void wh_beacon_init(wyn_hal *hal, ULONG next_tbtt, ULONG interval, ULONG opmode);
void wh_set_sta_beacon_timers(wyn_hal *hal, const wyn_hal_sta_beacon_state *bs);
int wh_gen_timer_alloc(wyn_hal *hal, ULONG kind);
void wh_gen_timer_free(wyn_hal *hal, ULONG index);
void wh_gen_timer_start(wyn_hal *hal, ULONG index, ULONG next, ULONG period);
void wh_gen_timer_stop(wyn_hal *hal, ULONG index);
void wh_gen_timer_get_intr(wyn_hal *hal, ULONG *trigger, ULONG *threshold);
void wh_gen_timer_enable_tsf2(wyn_hal *hal);
void wh_pa_cal_tick(wyn_hal *hal, ULONG gpio_state);
// The PA offset calibration of the receiver calibration.
void wh_pa_offset_cal(wyn_hal *hal, BOOLEAN forced);

// ---- GPIO --------------------------------------------------------------------------------------------
int wh_gpio_cfg_input(wyn_hal *hal, ULONG pin);
int wh_gpio_cfg_output(wyn_hal *hal, ULONG pin, ULONG signal);
int wh_gpio_cfg_mux_input(wyn_hal *hal, ULONG pin, ULONG signal);
ULONG wh_gpio_get(wyn_hal *hal, ULONG pin);
int wh_gpio_set(wyn_hal *hal, ULONG pin, ULONG value);
void wh_gpio_set_intr(wyn_hal *hal, ULONG pin, ULONG kind);
void wh_gpio2_install(wyn_hal *hal);

// ---- EEPROM ------------------------------------------------------------------------------------------
struct wh_eeprom_layout {
    ULONG first_word;
    ULONG words;
    ULONG bound;       // checksum bound in bytes
    ULONG custom;      // custom data offset
    ULONG modal[2];    // modal header offsets (one header: both equal)
    ULONG modal_count;
};
extern const wh_eeprom_layout wh_eeprom_layouts[3];

int wh_eeprom_read(wyn_hal *hal, ULONG word, USHORT *value);
int wh_eeprom_write(wyn_hal *hal, ULONG word, USHORT value);
ULONG wh_eeprom_get_image(wyn_hal *hal, void **image);
ULONG wh_eeprom_attach(wyn_hal *hal);
int wh_eeprom_fill(wyn_hal *hal);
ULONG wh_eeprom_check(wyn_hal *hal);
ULONG wh_eeprom_get_param(wyn_hal *hal, ULONG id);
ULONG wh_eeprom_get_antenna_config(wyn_hal *hal, const wyn_hal_channel *chan, ULONG index,
                                   ULONG *config);
UCHAR wh_eeprom_get_num_antenna_configs(wyn_hal *hal, ULONG band);
const UCHAR *wh_eeprom_get_custom_data(wyn_hal *hal);
USHORT wh_get_spur_chan(wyn_hal *hal, ULONG index, ULONG band);
wyn_hal_reg_channel *wh_get_ext_chan_record(wyn_hal *hal);
int wh_is_fast_clock(wyn_hal *hal);

// The image as bytes (host order words).
inline const UCHAR *wh_ee_bytes(const wyn_hal *hal) { return reinterpret_cast<const UCHAR *>(hal->ee_words); }
USHORT wh_ee_u16(const wyn_hal *hal, ULONG offset);
ULONG wh_ee_u32(const wyn_hal *hal, ULONG offset);

// Channel centres: control, extension and synthesiser.
struct wh_chan_centers {
    USHORT ctl;
    USHORT ext;
    USHORT synth;
};
wh_chan_centers wh_get_chan_centers(wyn_hal *hal, const wyn_hal_channel *chan);

// Calibration arithmetic shared by all layouts.
LONG wh_interpolate(LONG x, LONG x_low, LONG x_high, LONG y_low, LONG y_high);
int wh_get_pier_bounds(LONG value, const UCHAR *list, ULONG count, ULONG *low, ULONG *high);
void wh_fill_detector_table(UCHAR pmin, UCHAR pmax, const UCHAR *pwr, const UCHAR *vpd,
                            ULONG count, UCHAR *out);
USHORT wh_bin_to_mhz(UCHAR bin, int is_2ghz);
void wh_target_powers_legacy(wyn_hal *hal, const wyn_hal_channel *chan, const UCHAR *records,
                             ULONG count, UCHAR *out, ULONG rates, int extension);
void wh_target_powers_ht(wyn_hal *hal, const wyn_hal_channel *chan, const UCHAR *records,
                         ULONG count, UCHAR *out, ULONG rates, int extension);
UCHAR wh_ctl_edge_power8(USHORT freq, const UCHAR *edges, int is_2ghz);
UCHAR wh_ctl_edge_power4(USHORT freq, const UCHAR *edges, int is_2ghz);
void wh_reg_write_settle(wyn_hal *hal, ULONG reg, ULONG value);

// ---- Reset and channel change ---------------------------------------------------------------------
enum : ULONG {
    WH_RESET_STATUS_FAILED = 3,
    WH_RESET_STATUS_BAD_CHANNEL = 12,
    WH_RESET_STATUS_CAL_FAILED = 14,
    WH_RESET_STATUS_OK = 16,
};
BOOLEAN wh_reset(wyn_hal *hal, ULONG opmode, wyn_hal_channel *chan, ULONG mac2040, UCHAR tx_mask,
                 UCHAR rx_mask, ULONG ext_spacing, BOOLEAN chan_change, ULONG *status, ULONG unused);
// The record of a channel whose band and mode flags make sense, or NULL.
wyn_hal_reg_channel *wh_reset_lookup_channel(wyn_hal *hal, const wyn_hal_channel *chan);

// ---- Chip reset and register initialisation ----------------------------------------------------------
// Mode column (1-5) and gain column (1-2) of a channel; FALSE for a mode without one.
BOOLEAN wh_ini_columns(const wyn_hal_channel *chan, ULONG *mode_col, ULONG *gain_col);
BOOLEAN wh_chip_reset(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wh_process_ini(wyn_hal *hal, const wyn_hal_channel *chan, wyn_hal_reg_channel *rc,
                     ULONG mac2040);
void wh_set_chain_masks(wyn_hal *hal);
void wh_init_interrupts(wyn_hal *hal, ULONG opmode);
void wh_init_qos(wyn_hal *hal);
void wh_init_overrides(wyn_hal *hal);
void wh_init_mac_misc(wyn_hal *hal);
void wh_activate_baseband(wyn_hal *hal, const wyn_hal_channel *chan);
void wh_write_2484_tables(wyn_hal *hal, const wyn_hal_channel *chan);
void wh_write_mode_refresh(wyn_hal *hal, const wyn_hal_channel *chan);
int wh_set_smps_mode(wyn_hal *hal, ULONG mode);
// Whether a capability is supported (through the capability slot).
BOOLEAN wh_cap_supported(wyn_hal *hal, ULONG cap, ULONG sub);

// ---- RF back end --------------------------------------------------------------------------------------
BOOLEAN wh_rf_attach(wyn_hal *hal, ULONG *status);
void wh_rf_bank_set_field(ULONG *bank, ULONG rows, ULONG value, ULONG nbits, ULONG pos, ULONG col);
void wh_set_channel_mode(wyn_hal *hal, const wyn_hal_channel *chan, ULONG mac2040);
void wh_set_delta_slope(wyn_hal *hal, const wyn_hal_channel *chan);
void wh_spur_mitigate(wyn_hal *hal, const wyn_hal_channel *chan);
int wh_set_spur_info(wyn_hal *hal, ULONG mode, ULONG count, const USHORT *values);
int wh_get_spur_info(wyn_hal *hal, ULONG *mode, ULONG count, USHORT *values);
constexpr ULONG WH_SPUR_INFO_VALUES = 10;

// ---- Transmit power and rate tables -------------------------------------------------------------------
const wyn_hal_rate_table *wh_get_rate_table(wyn_hal *hal, ULONG mode);
void wh_record_target_powers(wyn_hal *hal, ULONG wmode, const wyn_hal_channel *chan, LONG ht40_inc,
                             const SHORT *input, ULONG chain_mask);
SHORT wh_get_rate_power(wyn_hal *hal, ULONG unused, ULONG rate_index, ULONG chain_mask);
BOOLEAN wh_set_tx_power_limit(wyn_hal *hal, ULONG limit, ULONG offset, ULONG unused);
// The EEPROM transmit power of the current (or a given) channel with the limit's arguments.
ULONG wh_apply_tx_power(wyn_hal *hal, wyn_hal_reg_channel *rc);
void wh_rssi_power_adjust(wyn_hal *hal, LONG rssi);
void wh_olpc_setup(wyn_hal *hal);
void wh_olpc_temp_compensate(wyn_hal *hal);

// A 6-bit transmit power field. Offsets push a value past either end; it
// stops at the strongest or the weakest setting instead of wrapping round.
inline ULONG wh_power_field(LONG v) { return v < 0 ? 0u : v > 63 ? 63u : static_cast<ULONG>(v); }
// What the EEPROM layout adds to every per-rate power field on this chip, in
// 0.5 dB; a field holds the target plus this.
LONG wh_eeprom_power_offset(wyn_hal *hal);

// ---- EEPROM layout operations (dispatch by layout) -------------------------------------------------
int wh_eeprom_set_board_values(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wh_eeprom_set_tx_power(wyn_hal *hal, void *image, const wyn_hal_channel *chan, ULONG ctl,
                             ULONG twice_ant_red, ULONG twice_max_reg, ULONG limit);
void wh_eeprom_set_bias_level(wyn_hal *hal, const wyn_hal_channel *chan);
ULONG wh_eeprom_fixup_ini_value(wyn_hal *hal, void *image, ULONG reg, ULONG value);
constexpr ULONG WH_RATE_POWERS = 36;
int wh_eeprom0_rate_powers(wyn_hal *hal, const wyn_hal_channel *chan, SHORT rates[WH_RATE_POWERS],
                           ULONG ctl, ULONG twice_ant_red, ULONG twice_max_reg, ULONG limit,
                           ULONG chain_mask);
// The layout-independent pieces of the power calibration; each layout
// describes where its data lie.
struct wh_pier_format {
    ULONG record_bytes;  // one pier of one chain
    ULONG vpd_offset;    // detector values within the record
    LONG rest_boundary;  // boundaries past the last gain; -1 repeats the last
};
struct wh_power_format {
    ULONG ant_gain, ant_gains; // modal offset and count of the antenna gain bytes
    bool ant_signed;
    LONG chain_reduction[4];   // by transmit chain count
    ULONG cck, cck_records;
    ULONG ofdm_2g, ht20_2g, ht40_2g, records_2g;
    ULONG ofdm_5g, ht20_5g, ht40_5g, records_5g; // no 5 GHz targets with 0 records
    ULONG ctl_index, ctl_entries, ctl_data;
    ULONG ctl_chains, ctl_edges; // chain rows per entry, edges per row (8 or 4)
};
// Read-modify-write of a register field, plain or followed by the settle time.
void wh_ee_field(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value);
void wh_ee_field_settle(wyn_hal *hal, ULONG reg, ULONG shift, ULONG width, ULONG value);
ULONG wh_ee_pier_count(const wyn_hal *hal, ULONG bins, ULONG max);
// The channel's synthesiser-centre frequency bin.
UCHAR wh_ee_chan_bin(wyn_hal *hal, const wyn_hal_channel *chan);
// Programs 0xa258 with the gains of the mask, highest first; returns their count.
ULONG wh_eeprom_set_gain_list(wyn_hal *hal, ULONG mask, ULONG max_gains);
BOOLEAN wh_eeprom_build_detector_table(wyn_hal *hal, const wyn_hal_channel *chan, const wh_pier_format &fmt,
                                       ULONG pier_data, ULONG bins, ULONG max_piers, ULONG overlap,
                                       LONG *min_power, USHORT bounds[4], UCHAR table[128], ULONG ngains);
int wh_eeprom_rate_powers(wyn_hal *hal, const wh_power_format &fmt, const wyn_hal_channel *chan,
                          SHORT rates[WH_RATE_POWERS], ULONG ctl, ULONG twice_ant_red, ULONG twice_max_reg,
                          ULONG limit, ULONG chain_mask);
// Moves the table toward index 0 by shift entries; the freed end repeats
// the entry that stood at 128 - shift. No move for a shift of 0 or less.
void wh_eeprom_shift_table(UCHAR table[128], LONG shift);
// Writes a 128-entry detector table as 32 words at 0xa280 + offset, buffered.
void wh_eeprom_write_detector_table(wyn_hal *hal, ULONG chain_offset, const UCHAR table[128]);
// Layouts 1 and 2.
int wh_eeprom1_board_values(wyn_hal *hal, const wyn_hal_channel *chan);
int wh_eeprom1_program_detector(wyn_hal *hal, const wyn_hal_channel *chan, LONG *offset_out);
int wh_eeprom1_rate_powers(wyn_hal *hal, const wyn_hal_channel *chan, SHORT rates[WH_RATE_POWERS], ULONG ctl,
                           ULONG twice_ant_red, ULONG twice_max_reg, ULONG limit, ULONG chain_mask);
ULONG wh_eeprom1_tx_power(wyn_hal *hal, const wyn_hal_channel *chan, ULONG ctl, ULONG twice_ant_red,
                          ULONG twice_max_reg, ULONG limit);
int wh_eeprom2_board_values(wyn_hal *hal, const wyn_hal_channel *chan);
int wh_eeprom2_program_detector(wyn_hal *hal, const wyn_hal_channel *chan, LONG *offset_out);
int wh_eeprom2_rate_powers(wyn_hal *hal, const wyn_hal_channel *chan, SHORT rates[WH_RATE_POWERS], ULONG ctl,
                           ULONG twice_ant_red, ULONG twice_max_reg, ULONG limit, ULONG chain_mask);
int wh_eeprom2_get_open_loop_power(wyn_hal *hal, const wyn_hal_channel *chan, ULONG data, ULONG bins, ULONG count,
                                   LONG *power);
void wh_eeprom2_set_open_loop_power(wyn_hal *hal, LONG power, ULONG chain);
ULONG wh_eeprom2_tx_power(wyn_hal *hal, const wyn_hal_channel *chan, ULONG ctl, ULONG twice_ant_red,
                          ULONG twice_max_reg, ULONG limit);
int wh_eeprom0_program_detector(wyn_hal *hal, const wyn_hal_channel *chan, LONG *offset_out);
// Chain register offset of layout 0 (chain 0, 1 or 2).
ULONG wh_eeprom0_chain_offset(wyn_hal *hal, ULONG chain);

// ---- Receiver calibration -------------------------------------------------------------------------------
BOOLEAN wh_init_cal(wyn_hal *hal, const wyn_hal_channel *chan, wyn_hal_reg_channel *rc);
BOOLEAN wh_calibrate(wyn_hal *hal, wyn_hal_channel *chan, UCHAR rx_mask, BOOLEAN long_cal,
                     BOOLEAN *done, ULONG passthrough, ULONG *caller_word);
void wh_reset_cal_valid(wyn_hal *hal, const wyn_hal_channel *chan, BOOLEAN *done, ULONG unused);
BOOLEAN wh_cal_supported(wyn_hal *hal, const wyn_hal_channel *chan, ULONG type);

// ---- Noise floor --------------------------------------------------------------------------------------
void wh_nf_start(wyn_hal *hal);
BOOLEAN wh_nf_read(wyn_hal *hal, wyn_hal_reg_channel *rc);
void wh_nf_load(wyn_hal *hal, wyn_hal_reg_channel *rc);
void wh_nf_read_chains(wyn_hal *hal, SHORT out[6]);
void wh_get_chan_chain_values(wyn_hal *hal, SHORT out[6], const wyn_hal_channel *chan);
// FALSE with no current channel (before the first reset).
BOOLEAN wh_nf_history_high(wyn_hal *hal);
SHORT wh_get_nf_reading(wyn_hal *hal);
SHORT wh_get_ctl_nf(wyn_hal *hal);
SHORT wh_get_ext_nf(wyn_hal *hal);

// Collect and post-process routines of the calibration descriptors.
void wh_cal_iq_collect(wyn_hal *hal);
void wh_cal_adc_collect(wyn_hal *hal);
void wh_cal_iq_post(wyn_hal *hal, UCHAR nchains);
void wh_cal_adc_gain_post(wyn_hal *hal, UCHAR nchains);
void wh_cal_adc_dc_post(wyn_hal *hal, UCHAR nchains);
// Slot 234: the RF back end's channel power callback.
int wh_rf_chan_power_cb(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count);

// ---- Transmit queues and descriptors ---------------------------------------------------------------
int wh_update_tx_trig_level(wyn_hal *hal, int increase);
ULONG wh_get_tx_trig_level(wyn_hal *hal);
int wh_setup_txq(wyn_hal *hal, ULONG type, const wyn_hal_txq_info *props);
int wh_set_txq_props(wyn_hal *hal, ULONG q, const wyn_hal_txq_info *props);
int wh_get_txq_props(wyn_hal *hal, ULONG q, wyn_hal_txq_info *props);
int wh_release_txq(wyn_hal *hal, ULONG q);
int wh_reset_txq(wyn_hal *hal, ULONG q);
ULONG wh_get_txdp(wyn_hal *hal, ULONG q);
int wh_stop_tx_dma(wyn_hal *hal, ULONG q, ULONG timeout_us);
int wh_abort_tx_dma(wyn_hal *hal);
void wh_get_tx_intr_queues(wyn_hal *hal, ULONG *mask);
int wh_setup_tx_desc(wyn_hal *hal, wyn_hal_desc *ds, const ULONG *buf_addr, const ULONG *seg_len, ULONG,
                     ULONG, ULONG, int first, int last, const wyn_hal_desc *first_ds);
void wh_clear_tx_desc_status(wyn_hal *hal, wyn_hal_desc *ds);
void wh_set_tx_desc_bit24(wyn_hal *hal, wyn_hal_desc *ds);
void wh_set_tx_desc_bit29(wyn_hal *hal, wyn_hal_desc *ds);
int wh_proc_tx_desc(wyn_hal *hal, wyn_hal_desc *ds);
ULONG wh_get_tx_desc_rate_info(wyn_hal *hal, const wyn_hal_desc *ds, const wyn_hal_tx_status *ts);
void wh_get_desc_info(wyn_hal *hal, UCHAR info[8]);
void wh_set_11n_tx_desc(wyn_hal *hal, wyn_hal_desc *ds, ULONG frame_len, ULONG frame_type, ULONG power,
                        ULONG keyix, ULONG key_type, ULONG flags);
void wh_set_11n_rate_scenario(wyn_hal *hal, wyn_hal_desc *ds, wyn_hal_desc *last, ULONG dur_update,
                              ULONG rtscts_rate, ULONG, wyn_hal_11n_series *series, ULONG nseries,
                              ULONG flags, ULONG);
void wh_set_11n_aggr_first(wyn_hal *hal, wyn_hal_desc *ds, ULONG agg_len);
void wh_set_11n_aggr_middle(wyn_hal *hal, wyn_hal_desc *ds, ULONG delims);
void wh_set_11n_aggr_last(wyn_hal *hal, wyn_hal_desc *ds);
void wh_clr_11n_aggr(wyn_hal *hal, wyn_hal_desc *ds);
void wh_set_11n_burst_middle(wyn_hal *hal, wyn_hal_desc *ds);
void wh_clr_11n_burst(wyn_hal *hal, wyn_hal_desc *ds);
void wh_set_11n_burst_last(wyn_hal *hal, wyn_hal_desc *ds);
void wh_set_11n_burst_noint(wyn_hal *hal, wyn_hal_desc *ds);
void wh_set_11n_burst_duration(wyn_hal *hal, wyn_hal_desc *ds, ULONG us);
void wh_set_11n_desc_bit12(wyn_hal *hal, wyn_hal_desc *ds, ULONG on);
// Target power of a rate-table row for a chain mask (the rate tables' lookup).

// ---- Receive descriptors and filters -------------------------------------------------------------------
ULONG wh_get_rxdp(wyn_hal *hal);
int wh_stop_dma_receive(wyn_hal *hal, ULONG timeout_us);
void wh_start_pcu_receive(wyn_hal *hal);
void wh_stop_pcu_receive(wyn_hal *hal);
void wh_set_rx_filter(wyn_hal *hal, ULONG flags);
int wh_set_sel_evm(wyn_hal *hal, int on, int query);
int wh_set_rx_abort(wyn_hal *hal, int on);
int wh_setup_rx_desc(wyn_hal *hal, wyn_hal_desc *ds, ULONG size, ULONG flags);
int wh_proc_rx_desc(wyn_hal *hal, wyn_hal_desc *ds, ULONG, ULONG, ULONG, ULONG, wyn_hal_rx_status *rs);
int wh_get_rx_keyix(wyn_hal *hal, const wyn_hal_desc *ds, ULONG *keyix, ULONG *status);
int wh_proc_rx_desc_checked(wyn_hal *hal, wyn_hal_desc *ds, ULONG ds_addr, const wyn_hal_desc *next,
                            wyn_hal_rx_status *rs);
void wh_set_rx_filter_bit5(wyn_hal *hal, ULONG on);
void wh_save_rx_filter(wyn_hal *hal, ULONG regs[4]);
void wh_restore_rx_filter(wyn_hal *hal, int force_open, ULONG filter, ULONG rx_cfg, ULONG phy_filter,
                          ULONG fourth);
void wh_fill_rx_status(wyn_hal *hal, UCHAR *rec_a, wyn_hal_rx_mon_set *set, const wyn_hal_desc *ds);

// ---- Noise immunity ------------------------------------------------------------------------------------
void wh_ani_attach(wyn_hal *hal);
void wh_ani_detach(wyn_hal *hal);
void wh_ani_reset(wyn_hal *hal);
void wh_ani_mib_on(wyn_hal *hal);
void wh_ani_mib_off(wyn_hal *hal);
// An immunity command (1 present, 2 noise, 4 OFDM weak signal, 8 CCK weak
// signal, 16 FIR step, 32 spur); 1 when applied.
int wh_ani_control(wyn_hal *hal, ULONG command, ULONG value, ULONG report);
void wh_ani_poll(wyn_hal *hal, const ULONG stats[6], const wyn_hal_channel *chan);
void wh_proc_mib_event(wyn_hal *hal, const ULONG stats[6]);

// ---- Capabilities and diagnostics ------------------------------------------------------------------------
int wh_vanta_get_capability(wyn_hal *hal, ULONG cap, ULONG sub, ULONG *result);
int wh_vanta_set_capability(wyn_hal *hal, ULONG cap, ULONG sub, ULONG value, ULONG *status);
int wh_vanta_get_diag_state(wyn_hal *hal, ULONG request, const void *in, ULONG in_size, void *out,
                            ULONG *out_size);
BOOLEAN wh_chip_present(wyn_hal *hal);
BOOLEAN wh_detect_bb_hang(wyn_hal *hal);
BOOLEAN wh_detect_mac_hang(wyn_hal *hal);
void wh_dump_debug_state(wyn_hal *hal);
void wh_get_ant_comb_conf(wyn_hal *hal, UCHAR *rec);
void wh_set_ant_comb_conf(wyn_hal *hal, const UCHAR *rec);
void wh_set_rx_chain_override(wyn_hal *hal, USHORT value);
int wh_mac_version_in_set(wyn_hal *hal);

// ---- Wake on wireless ----------------------------------------------------------------------------------
void wh_wow_apply_pattern(wyn_hal *hal, const UCHAR *pattern, const UCHAR *mask, ULONG index,
                          ULONG length);
// FALSE when the MAC did not go to sleep.
BOOLEAN wh_wow_enable(wyn_hal *hal, ULONG events, ULONG timer_s, ULONG clear_bssid, ULONG);
ULONG wh_wow_wake_up(wyn_hal *hal, ULONG);
ULONG wh_wow_attach_cleanup(wyn_hal *hal);

// ---- Spectral scan ---------------------------------------------------------------------------------------
ULONG wh_spectral_configure(wyn_hal *hal, wyn_hal_spectral_params *p);
ULONG wh_spectral_get_config(wyn_hal *hal, wyn_hal_spectral_params *p);
ULONG wh_spectral_start(wyn_hal *hal);
ULONG wh_spectral_stop(wyn_hal *hal);
ULONG wh_spectral_is_enabled(wyn_hal *hal);
ULONG wh_spectral_is_active(wyn_hal *hal);
// Around a reset: TRUE with the configuration when a scan is running.
BOOLEAN wh_spectral_save(wyn_hal *hal, ULONG *saved);
void wh_spectral_restore(wyn_hal *hal, ULONG saved);
