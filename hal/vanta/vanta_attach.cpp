// Attach and detach of an 802.11n-family chip: the handle and its defaults,
// power-on, the silicon revision, the initialisation tables, the EEPROM,
// the capability block and the MAC address; and the host-interface power
// settings.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

namespace {

void get_mac_address(wyn_hal *hal, UCHAR *mac) { std::memcpy(mac, hal->macaddr, 6); }
int set_mac_address(wyn_hal *hal, const UCHAR *mac)
{
    std::memcpy(hal->macaddr, mac, 6);
    // A chip already running takes the address now, not at its next reset;
    // before the first reset the reset writes it.
    if (hal->curchan) {
        wh_batch_begin(hal);
        // The first address byte goes into the lowest register byte: 02:11:22:33:44:55 becomes
        // 0x33221102 here and 0x5544 in 0x8004. The cast on the fourth byte keeps a value of 128
        // or more from being shifted into the sign bit of an int.
        wh_reg_write(hal, 0x8000, mac[0] | mac[1] << 8 | mac[2] << 16 | ULONG(mac[3]) << 24);
        // The upper half of this register holds other settings, so only the low 16 bits are
        // replaced.
        wh_reg_rmw(hal, 0x8004, 0xffff, ULONG(mac[4]) | ULONG(mac[5]) << 8);
        wh_batch_end(hal);
    }
    return 1;
}

// The versions attach accepts. 12 and 13 fit the short form that wh_probe_revision decodes, and
// the multiples of 64 come from its wide form.
bool supported_version(ULONG v)
{
    switch (v) {
    case 12:
    case 13:
    case 64:
    case 128:
    case 192:
    case 320:
    case 384:
        return true;
    default:
        return false;
    }
}

// Fixed host-interface words written to 0x4040 (then 0 to 0x4044).
const ULONG g_host_if_12_13[9] = {0x9248fc00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
                                  0x00000000, 0x1aaabe40, 0xbe105554, 0x000e1007};
const ULONG g_host_if_128r0[9] = {0x9248fd00, 0x24924924, 0xa8000019, 0x13160820, 0xe5980560,
                                  0x401deffc, 0x1aaabe40, 0xbe105554, 0x00043007};
const ULONG g_host_if_old[9] = {0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
                                0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007};

// One row for each register field that CMD_NOISE writes, one column for each noise level. Columns
// 0 to 3 are equal, so the registers change only on the way to or from level 4.
const LONG g_ani_tables[4][5] = {
    {-55, -55, -55, -55, -62},
    {-14, -14, -14, -14, -12},
    {-64, -64, -64, -64, -70},
    {-78, -78, -78, -78, -80},
};

// The nine words go to the same address one after another, so their order matters, and the 0 to
// 0x4044 must follow the last one. batch chooses whether the writes are grouped.
void write_host_if_words(wyn_hal *hal, const ULONG words[9], bool batch)
{
    if (batch)
        wh_batch_begin(hal);
    for (int i = 0; i < 9; i++)
        wh_reg_write(hal, 0x4040, words[i]);
    wh_reg_write(hal, 0x4044, 0);
    if (batch)
        wh_batch_end(hal);
}

// Undoes a partial attach. wh_detach frees the handle, so the caller must not use hal after this
// and returns null at once; status is the caller's own memory and can still be written.
void fail(wyn_hal *hal, ULONG *status, ULONG code)
{
    wh_detach(hal);
    *status = code;
}

} // namespace

// The operation table of this chip family, built once by a lambda that runs on the spot. Slots not
// assigned here stay null. wh_vanta_alloc_state copies the whole table into the handle, so a
// change to one handle's slots doesn't reach the others.
const wyn_hal_ops wh_vanta_ops = [] {
    wyn_hal_ops o{};
    o.wh_detach = wh_detach;
    o.wh_phy_disable = wh_phy_disable;
    o.wh_disable = wh_disable;
    o.wh_config_host_if = wh_config_host_if;
    // The nop slots hold stubs rather than null, so a call through them needs no test. The stub
    // has to match the argument count of its slot.
    o.nop10 = wh_stub_ret1_3arg;
    o.nop11 = wh_stub_ret1_2arg;
    o.wh_get_ext_chan_record = wh_get_ext_chan_record;
    o.wh_is_fast_clock = wh_is_fast_clock;
    // Some descriptor and DMA operations are shared with the tessel code; the transmit and receive
    // slots further down are mostly filled with functions of their own.
    o.wh_set_txdp = wh_tessel_set_txdp;
    o.wh_num_tx_pending = wh_num_tx_pending;
    o.wh_start_tx_dma = wh_tessel_start_tx_dma;
    o.wh_set_desc_link = wh_tessel_set_desc_link;
    o.wh_get_desc_link = wh_tessel_get_desc_link_loc;
    o.wh_set_rxdp = wh_tessel_set_rxdp;
    o.wh_enable_receive = wh_tessel_enable_rx;
    o.wh_set_mcast_filter = wh_tessel_set_mcast_filter;
    o.wh_get_rx_filter = wh_get_rx_filter;
    o.wh_get_mac_address = get_mac_address;
    o.wh_set_mac_address = set_mac_address;
    o.wh_get_bssid_mask = wh_get_bssid_mask;
    o.wh_set_bssid_mask = wh_set_bssid_mask;
    o.wh_set_regdomain = wh_set_regdomain;
    o.wh_set_led_state = wh_set_led_state;
    o.wh_set_led_ctl_a = wh_set_led_ctl_a;
    o.wh_set_led_ctl_b = wh_set_led_ctl_b;
    o.wh_write_associd = wh_write_associd;
    o.wh_write_associd_sta = wh_write_associd_sta;
    o.wh_gpio_cfg_input = wh_gpio_cfg_input;
    o.wh_gpio_cfg_output = wh_gpio_cfg_output;
    o.wh_gpio_cfg_mux_input = wh_gpio_cfg_mux_input;
    o.wh_gpio_get = wh_gpio_get;
    o.wh_gpio_set = wh_gpio_set;
    o.wh_gpio_set_intr = wh_gpio_set_intr;
    o.wh_get_tsf32 = wh_get_tsf32;
    o.wh_get_tsf64 = wh_get_tsf64;
    o.wh_get_mac_reg_8390 = wh_get_mac_reg_8390;
    o.wh_reset_tsf = wh_reset_tsf;
    o.wh_update_mib_counters = wh_update_mib_counters;
    o.wh_get_mib_counters = wh_get_mib_counters;
    o.nop84 = wh_stub_ret0_1arg;
    o.wh_get_def_antenna = wh_get_def_antenna;
    o.wh_set_def_antenna = wh_set_def_antenna;
    o.wh_set_slot_time = wh_set_slot_time;
    o.wh_set_ack_timeout = wh_set_ack_timeout;
    o.wh_get_ack_timeout = wh_get_ack_timeout;
    o.nop90 = wh_stub_void_3arg;
    o.wh_set_quiet = wh_set_quiet;
    o.wh_chainmask_for_channel = wh_chainmask_for_channel;
    o.wh_set_antenna_switch = wh_set_antenna_switch;
    o.wh_enable_desc_tpc = wh_enable_desc_tpc;
    o.nop97 = wyn_empty_op;
    o.wh_set_mac_ctl_bit28 = wh_set_mac_ctl_bit28;
    o.wh_keycache_size = wh_keycache_size;
    o.wh_keycache_reset = wh_keycache_reset;
    o.wh_keycache_is_valid = wh_keycache_is_valid;
    o.wh_keycache_set_entry = wh_keycache_set_entry;
    o.wh_keycache_set_mac = wh_keycache_set_mac;
    o.wh_set_power_mode = wh_set_power_mode;
    o.nop120 = wyn_empty_op;
    o.wh_get_chan_noise = wh_get_chan_noise;
    o.wh_beacon_init = wh_beacon_init;
    o.wh_set_sta_beacon_timers = wh_set_sta_beacon_timers;
    o.wh_is_interrupt_pending = wh_is_interrupt_pending;
    o.wh_get_pending_interrupts = wh_get_pending_interrupts;
    o.wh_get_interrupts = wh_get_interrupts;
    o.wh_set_interrupts = wh_set_interrupts;
    o.nop129 = wh_stub_void_3arg;
    o.nop130 = wh_stub_ret0_2arg;
    o.nop140 = os_empty_op;
    o.wh_set_rx_seq_workaround = wh_set_rx_seq_workaround;
    o.wh_set_rx_thresholds = wh_set_rx_thresholds;
    o.wh_get_hang_check_mask = wh_get_hang_check_mask;
    o.wh_get_chan_busy = wh_get_chan_busy;
    o.wh_set_11n_mac2040 = wh_set_11n_mac2040;
    o.wh_get_pcu_bit28_mode = wh_get_pcu_bit28_mode;
    o.wh_set_pcu_bits28_29 = wh_set_pcu_bits28_29;
    o.wh_get_mib_cycle_pct = wh_get_mib_cycle_pct;
    o.wh_read_chain_regs = wh_read_chain_regs;
    o.wh_start_bb_measure = wh_start_bb_measure;
    o.wh_bb_measure_done = wh_bb_measure_done;
    o.wh_apply_bb_offset = wh_apply_bb_offset;
    o.wh_clear_bb_offset = wh_clear_bb_offset;
    o.wh_get_bb_offset = wh_get_bb_offset;
    o.wh_read_cycle_counters = wh_read_cycle_counters;
    o.wh_read_mib_cycles = wh_read_mib_cycles;
    o.wh_pulse_reg40 = wh_pulse_reg40;
    o.wh_get_cca_reading = wh_get_cca_reading;
    o.wh_get_rx_gain_reading = wh_get_rx_gain_reading;
    o.wh_gen_timer_alloc = wh_gen_timer_alloc;
    o.wh_gen_timer_free = wh_gen_timer_free;
    o.wh_gen_timer_start = wh_gen_timer_start;
    o.wh_gen_timer_stop = wh_gen_timer_stop;
    o.wh_gen_timer_get_intr = wh_gen_timer_get_intr;
    o.wh_set_value195 = wh_set_value195;
    o.wh_get_value195 = wh_get_value195;
    o.wh_set_mac_8300_bits = wh_set_mac_8300_bits;
    o.wh_get_fixed_record = wh_get_fixed_record;
    o.wh_set_flag216 = wh_set_flag216;
    o.wh_pa_cal_tick = wh_pa_cal_tick;
    o.nop220 = wh_stub_ret0_1arg;
    o.nop227 = os_empty_op;
    o.wh_channel_is_listed = wh_channel_is_listed;
    o.wh_get_band_limits = wh_get_band_limits;
    o.wh_get_wireless_modes = wh_get_wireless_modes;
    o.wh_eeprom_get_image = wh_eeprom_get_image;
    o.wh_get_chan_nf_adjust = wh_get_chan_nf_adjust;
    // Reset, RF, transmit power, calibration and noise floor.
    o.wh_get_rate_table = reinterpret_cast<wh_slot_fn>(wh_get_rate_table);
    // These functions have differing signatures and are stored under the common type wh_slot_fn. A
    // caller must cast the slot back to the function's real type before calling it; a call through
    // another type is undefined.
    o.wh_reset = reinterpret_cast<wh_slot_fn>(wh_reset);
    o.wh_apply_opmode = reinterpret_cast<wh_slot_fn>(wh_apply_opmode);
    o.wh_calibrate = reinterpret_cast<wh_slot_fn>(wh_calibrate);
    o.wh_reset_cal_valid = reinterpret_cast<wh_slot_fn>(wh_reset_cal_valid);
    o.wh_set_tx_power_limit = reinterpret_cast<wh_slot_fn>(wh_set_tx_power_limit);
    o.wh_olpc_temp_compensate = reinterpret_cast<wh_slot_fn>(wh_olpc_temp_compensate);
    o.wh_nf_history_high = reinterpret_cast<wh_slot_fn>(wh_nf_history_high);
    o.wh_set_smps_mode = reinterpret_cast<wh_slot_fn>(wh_set_smps_mode);
    o.wh_get_chan_chain_values = reinterpret_cast<wh_slot_fn>(wh_get_chan_chain_values);
    o.wh_get_spur_info = reinterpret_cast<wh_slot_fn>(wh_get_spur_info);
    o.wh_set_spur_info = reinterpret_cast<wh_slot_fn>(wh_set_spur_info);
    o.wh_get_nf_reading = reinterpret_cast<wh_slot_fn>(wh_get_nf_reading);
    o.wh_get_ctl_nf = reinterpret_cast<wh_slot_fn>(wh_get_ctl_nf);
    o.wh_get_ext_nf = reinterpret_cast<wh_slot_fn>(wh_get_ext_nf);
    o.wh_rssi_power_adjust = reinterpret_cast<wh_slot_fn>(wh_rssi_power_adjust);
    o.wh_rf_chan_power_cb = wh_rf_chan_power_cb;
    // Transmit and receive.
    o.wh_update_tx_trig_level = wh_update_tx_trig_level;
    o.wh_get_tx_trig_level = wh_get_tx_trig_level;
    o.wh_setup_txq = wh_setup_txq;
    o.wh_set_txq_props = wh_set_txq_props;
    o.wh_get_txq_props = wh_get_txq_props;
    o.wh_release_txq = wh_release_txq;
    o.wh_reset_txq = wh_reset_txq;
    o.wh_get_txdp = wh_get_txdp;
    o.wh_stop_tx_dma = wh_stop_tx_dma;
    o.wh_abort_tx_dma = wh_abort_tx_dma;
    o.wh_setup_tx_desc = wh_setup_tx_desc;
    o.wh_clear_tx_desc_status = wh_clear_tx_desc_status;
    o.wh_set_tx_desc_bit24 = wh_set_tx_desc_bit24;
    o.wh_proc_tx_desc = wh_proc_tx_desc;
    o.wh_get_tx_intr_queues = wh_get_tx_intr_queues;
    o.wh_set_tx_desc_bit29 = wh_set_tx_desc_bit29;
    o.wh_get_tx_desc_rate_info = wh_get_tx_desc_rate_info;
    o.wh_get_desc_info = wh_get_desc_info;
    o.wh_set_11n_tx_desc = wh_set_11n_tx_desc;
    o.wh_set_11n_rate_scenario = wh_set_11n_rate_scenario;
    o.wh_set_11n_aggr_first = wh_set_11n_aggr_first;
    o.wh_set_11n_aggr_middle = wh_set_11n_aggr_middle;
    o.wh_set_11n_aggr_last = wh_set_11n_aggr_last;
    o.wh_clr_11n_aggr = wh_clr_11n_aggr;
    o.wh_set_11n_burst_middle = wh_set_11n_burst_middle;
    o.wh_clr_11n_burst = wh_clr_11n_burst;
    o.wh_set_11n_burst_last = wh_set_11n_burst_last;
    o.wh_set_11n_burst_noint = wh_set_11n_burst_noint;
    o.wh_set_11n_burst_duration = wh_set_11n_burst_duration;
    o.wh_set_11n_desc_bit12 = wh_set_11n_desc_bit12;
    o.wh_get_rxdp = wh_get_rxdp;
    o.wh_stop_dma_receive = wh_stop_dma_receive;
    o.wh_start_pcu_receive = wh_start_pcu_receive;
    o.wh_stop_pcu_receive = wh_stop_pcu_receive;
    o.wh_set_rx_filter = wh_set_rx_filter;
    o.wh_set_sel_evm = wh_set_sel_evm;
    o.wh_set_rx_abort = wh_set_rx_abort;
    o.wh_setup_rx_desc = wh_setup_rx_desc;
    o.wh_proc_rx_desc = wh_proc_rx_desc;
    o.wh_get_rx_keyix = wh_get_rx_keyix;
    o.wh_proc_rx_desc_checked = wh_proc_rx_desc_checked;
    o.wh_set_rx_filter_bit5 = wh_set_rx_filter_bit5;
    o.wh_save_rx_filter = wh_save_rx_filter;
    o.wh_restore_rx_filter = wh_restore_rx_filter;
    o.wh_fill_rx_status = wh_fill_rx_status;
    // Noise immunity, capabilities, diagnostics, wake on wireless, spectral scan.
    o.wh_ani_poll = wh_ani_poll;
    // Of the noise immunity code only the poll and this handler are reached through slots. Attach
    // and detach of that code are called directly from this file.
    o.wh_proc_mib_event = wh_proc_mib_event;
    o.wh_vanta_get_capability = wh_vanta_get_capability;
    o.wh_vanta_set_capability = wh_vanta_set_capability;
    o.wh_vanta_get_diag_state = wh_vanta_get_diag_state;
    o.wh_chip_present = wh_chip_present;
    o.wh_detect_bb_hang = wh_detect_bb_hang;
    o.wh_detect_mac_hang = wh_detect_mac_hang;
    o.wh_dump_debug_state = wh_dump_debug_state;
    o.wh_get_ant_comb_conf = wh_get_ant_comb_conf;
    o.wh_set_ant_comb_conf = wh_set_ant_comb_conf;
    o.wh_set_rx_chain_override = wh_set_rx_chain_override;
    o.wh_mac_version_in_set = wh_mac_version_in_set;
    o.wh_wow_apply_pattern = wh_wow_apply_pattern;
    o.wh_wow_enable = wh_wow_enable;
    o.wh_wow_wake_up = wh_wow_wake_up;
    o.wh_spectral_configure = wh_spectral_configure;
    o.wh_spectral_get_config = wh_spectral_get_config;
    o.wh_spectral_start = wh_spectral_start;
    o.wh_spectral_stop = wh_spectral_stop;
    o.wh_spectral_is_enabled = wh_spectral_is_enabled;
    o.wh_spectral_is_active = wh_spectral_is_active;
    return o;
}();

// ---- State allocation ---------------------------------------------------------------------------
wyn_hal *wh_vanta_alloc_state(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag,
                              ULONG bus_handle, ULONG, wyn_hal_memhandle *mh,
                              const wyn_hal_config *cfg, ULONG *status)
{
    // The allocation is the one thing that can fail here. On failure status is set and there is
    // nothing to release.
    auto *hal = static_cast<wyn_hal *>(wyn_hal_malloc(mh, sizeof(wyn_hal), qfw_os_mem_zero));
    if (!hal) {
        *status = WH_STATUS_NO_MEMORY;
        return nullptr;
    }
    // Copied before the two EEPROM slots are filled below; the copy would overwrite them
    // otherwise.
    hal->ops = wh_vanta_ops;
    hal->memhandle = mh;
    hal->osh = osh;
    hal->bus_tag = bus_tag;
    hal->bus_handle = bus_handle;
    hal->dev = dev;
    hal->magic = WH_MAGIC_VANTA;
    hal->devid = devid;
    hal->hal_flags = 0;
    // Must come before the reads of hal->cfg below, which take their start values from it.
    wyn_hal_init_config(hal, cfg);
    // A starting value for this device; the first successful wh_probe_revision replaces it.
    if (devid == 0x0b)
        hal->mac_version = 20;
    // Without a configuration the flag is set, the same as with magic_check_off at 0.
    if (!cfg || cfg->magic_check_off == 0)
        hal->hal_flags |= 1;
    hal->ops.wh_eeprom_read = wh_eeprom_read;
    hal->ops.wh_eeprom_write = wh_eeprom_write;
    wh_intr_init(hal);

    hal->tx_power_limit = 63;
    hal->keycache_flags = 1u << 27;
    hal->slot_time = -1;
    hal->ack_timeout = -1;
    std::memset(hal->bssid_mask, 0xff, sizeof hal->bssid_mask);
    hal->chain_mode_sel = hal->cfg.chain_mode_init;
    hal->antenna_select = hal->cfg.antenna_select_init;
    hal->power_state_word = 0;
    *status = WH_STATUS_OK;
    return hal;
}

// ---- Revisions ----------------------------------------------------------------------------------------
BOOLEAN wh_probe_revision(wyn_hal *hal)
{
    ULONG v = 0, prev = 0;
    // Reads the register up to five times, 20 microseconds apart, until two readings in a row
    // agree. If none do, the last reading is used. A failed read ends the probe with FALSE.
    for (int i = 0; i < 5; i++) {
        if (!wh_reg_read_checked(hal, 0x4020, &v))
            return FALSE;
        KeStallExecutionProcessor(20);
        if (i > 0 && v == prev)
            break;
        prev = v;
    }
    // The fields are decoded once per handle. Later calls still read the register, so they report
    // whether the chip answers, but keep the stored version.
    if (hal->version_probed)
        return TRUE;
    hal->version_probed = 1;
    // A low byte of 0xff marks the wide form, with the version in bits 18 and up, the revision in
    // bits 8 to 11 and bit 13 clear for a host interface. 0x000802ff gives version 128, revision
    // 2, host_if 1.
    if ((v & 0xff) == 0xff) {
        hal->mac_version = (v & 0xfffc0000) >> 12;
        hal->mac_rev = static_cast<USHORT>((v >> 8) & 0xf);
        hal->host_if = (v & (1u << 13)) ? 0 : 1;
    } else {
        // The short form packs version and revision into one byte: 0xc1 is version 12, revision 1.
        // In this form only version 12 gets host_if set.
        hal->mac_version = (v >> 4) & 0xf;
        hal->mac_rev = static_cast<USHORT>(v & 7);
        hal->host_if = hal->mac_version == 12 ? 1 : 0;
    }
    return TRUE;
}

ULONG wh_probe_analog_revision(wyn_hal *hal)
{
    wh_reg_write(hal, 0x9800, 7);
    // The whole write sequence has to be out before 0x9c00 is read, since the revision is taken
    // from that register's top byte afterwards.
    wh_batch_begin(hal);
    for (int i = 0; i < 8; i++) {
        wh_reg_write(hal, 0x98d8, 0x7058);
        wh_reg_write(hal, 0x9880, 0x10000);
    }
    wh_batch_end(hal);
    ULONG v;
    if (!wh_reg_read_checked(hal, 0x9c00, &v))
        return WH_STATUS_NO_POWER;
    // Swapping the two halves of the top byte and then reversing its eight bits leaves both halves
    // in place with their own bits reversed. A top byte of 0x31 becomes 0x13 and then 0xc8, which
    // is accepted as revision 0xc8.
    ULONG x = (((v >> 24) << 4) & 0xff) | (v >> 28);
    ULONG rev = wh_reverse_bits(x, 8);
    switch (rev & 0xf0) {
    case 0x00:
        // An upper half of 0 is accepted too, but recorded as 0xc0 whatever the lower half says.
        hal->analog5_rev = 0xc0;
        return WH_STATUS_OK;
    case 0xc0:
    case 0xd0:
    case 0xe0:
    case 0xf0:
        hal->analog5_rev = static_cast<USHORT>(rev);
        return WH_STATUS_OK;
    default:
        return WH_STATUS_NOT_SUPPORTED;
    }
}

// ---- Initialisation tables ------------------------------------------------------------------------
namespace {
// Picks the register tables for the version and revision and stores them in the handle. It must
// run before wh_config_host_if, which writes out ini_host_if_a.
ULONG choose_ini(wyn_hal *hal)
{
    ULONG v = hal->mac_version, rev = hal->mac_rev;
    int variant = hal->cfg.host_if_variant ? 1 : 0;
    const wh_ini_set *s = nullptr;
    if (v == 12 || v == 13) {
        s = wh_ini_tables(WH_INI_12_13);
    } else if (v == 64) {
        s = wh_ini_tables(rev == 1 ? WH_INI_64_REV1 : WH_INI_64);
    } else if (v == 128 && rev >= 1) {
        s = wh_ini_tables(WH_INI_128);
        // Clears the mode on these chips, so the early return for mode 2 in wh_config_host_if
        // can't apply to them.
        hal->cfg.host_if_mode = 0;
    } else if (v == 192 && rev >= 2) {
        s = wh_ini_tables(WH_INI_192);
    } else if (v == 320) {
        s = wh_ini_tables(WH_INI_320);
    } else if (v == 384) {
        s = wh_ini_tables(rev == 0 ? WH_INI_384_REV0 : WH_INI_384);
    }
    // Version 128 revision 0 and version 192 below revision 2 match no set. That isn't reported as
    // an error, and the table fields stay as they were.
    if (!s)
        return WH_STATUS_OK;
    hal->ini_modes = s->modes;
    hal->ini_common = s->common;
    for (int i = 0; i < 8; i++)
        hal->ini_rf[i] = s->rf[i];
    hal->ini_host_if_a = s->host_if_a[variant];
    hal->ini_host_if_b = s->host_if_b;
    hal->ini_extra = s->extra;
    for (int i = 0; i < 6; i++)
        hal->ini_320[i] = s->i320[i];
    hal->ini_patched = s->patched;
    // The table set is shared between handles, so patching it in place would change it for other
    // chips as well.
    if (v == 64 && s->patched.rows) {
        // The EEPROM layout patches this table: each chip gets its own copy.
        ULONG bytes = s->patched.nrows * s->patched.ncols * sizeof(ULONG);
        auto *copy = static_cast<ULONG *>(wyn_hal_malloc(hal->memhandle, bytes, nullptr));
        // ini_patched_copy is still null at this point, so the detach that follows has no copy to
        // free.
        if (!copy)
            return WH_STATUS_NO_MEMORY;
        std::memcpy(copy, s->patched.rows, bytes);
        // Kept in a separate field because wh_detach frees this pointer; ini_patched.rows can also
        // point at the shared table, which must not be freed.
        hal->ini_patched_copy = copy;
        hal->ini_patched.rows = copy;
    }
    return WH_STATUS_OK;
}
} // namespace

void wh_choose_gain_tables(wyn_hal *hal)
{
    // Chooses the gain tables from EEPROM parameters, so it has to run after wh_attach_chip_data.
    // Versions not named here keep their gain fields unchanged.
    ULONG v = hal->mac_version, rev = hal->mac_rev;
    if (v == 128 && rev >= 1) {
        const wh_ini_set *s = wh_ini_tables(WH_INI_128);
        ULONG p14 = wh_eeprom_get_param(hal, 14), p18 = wh_eeprom_get_param(hal, 18);
        ULONG p20 = wh_eeprom_get_param(hal, 20);
        // Parameter 18 counts only from a parameter 14 of 17 on. With 20 and 0 the third receive
        // table is taken, with 20 and 1 the second, and with 16 the first whatever parameter 18
        // holds.
        if (p14 < 17 || (p18 != 0 && p18 != 1))
            hal->ini_rx_gain = s->rx_gain[0];
        else if (p18 == 1)
            hal->ini_rx_gain = s->rx_gain[1];
        else
            hal->ini_rx_gain = s->rx_gain[2];
        // The transmit choice needs a parameter 14 above 18, a higher bar than the receive choice:
        // at 17 or 18 the second table is used even if parameter 20 is 1.
        hal->ini_tx_gain = (p14 > 18 && p20 == 1) ? s->tx_gain[0] : s->tx_gain[1];
    } else if (v == 192 && rev >= 2) {
        const wh_ini_set *s = wh_ini_tables(WH_INI_192);
        // Builds an index from 0 to 3: parameter 20 equal to 1 adds 2, and a 1 in the low three
        // bits of 0x7868 adds 1. With just the first true, table 2 is used.
        int idx = (wh_eeprom_get_param(hal, 20) == 1 ? 2 : 0) +
                  ((wh_reg_read(hal, 0x7868) & 7) == 1 ? 1 : 0);
        hal->ini_tx_gain = s->tx_gain[idx];
    } else if (v == 384) {
        const wh_ini_set *s = wh_ini_tables(rev == 0 ? WH_INI_384_REV0 : WH_INI_384);
        hal->ini_rx_gain = s->rx_gain[0];
        hal->ini_tx_gain = s->tx_gain[0];
    }
}

// Copies the full table by its own size, so the array in the handle must have the same four rows
// of five values.
void wh_init_ani_tables(wyn_hal *hal) { std::memcpy(hal->ani_tables, g_ani_tables, sizeof g_ani_tables); }

// ---- Host interface ----------------------------------------------------------------------------------
bool wh_host_if_7868_cond(wyn_hal *hal)
{
    // The register is read only from version 192 revision 2 on; older chips get false without an
    // access.
    ULONG v = hal->mac_version;
    if (!(v > 192 || (v == 192 && hal->mac_rev >= 2)))
        return false;
    return (wh_reg_read(hal, 0x7868) & 7) == 1;
}

// Loads the host interface tables, then sets its power registers for saving power or for full
// operation. A nonzero restore skips the table load and the wait after it. Chips without host_if
// are left alone.
void wh_config_host_if(wyn_hal *hal, int restore, int power_save)
{
    if (!hal->host_if)
        return;
    ULONG v = hal->mac_version, rev = hal->mac_rev;
    bool cond = wh_host_if_7868_cond(hal);
    // Replaces the second-lowest byte of the configured value with 0x6f: 0x12345678 is written as
    // 0x12346f78. This happens even in mode 2, which returns just below.
    if (cond && hal->cfg.host_if_value)
        wh_reg_write(hal, 0x570c, (hal->cfg.host_if_value & ~0xff00u) | 0x6f00);
    if (hal->cfg.host_if_mode == 2)
        return;
    if (!restore) {
        if (v > 128 || (v == 128 && rev >= 1)) {
            const wyn_ini_array &t = hal->ini_host_if_a;
            // Rows are address and value pairs, written in table order. The test on rows makes a
            // missing table a loop of zero rounds.
            for (ULONG r = 0; t.rows && r < t.nrows; r++)
                wh_reg_write(hal, t.rows[r * t.ncols], t.rows[r * t.ncols + 1]);
        } else if (v == 128) {
            // A local copy, so the change to word 5 for variant 0 doesn't touch the shared
            // constant.
            ULONG words[9];
            std::memcpy(words, g_host_if_128r0, sizeof words);
            if (hal->cfg.host_if_variant == 0)
                words[5] = 0x401deffd;
            write_host_if_words(hal, words, false);
        } else {
            write_host_if_words(hal, g_host_if_old, true);
        }
        // Gives the interface a millisecond after the table load, before its power registers are
        // changed.
        wh_delay_us(1000);
    }
    if (power_save) {
        // The two branches run in opposite order: saving power clears this bit before changing
        // 0x4004, while full operation writes 0x4004 first and sets the bit last.
        wh_reg_rmw(hal, 0x4014, 0x80000, 0);
        ULONG r = wh_reg_read(hal, 0x4004);
        if (hal->cfg.host_if_power & 0x4000)
            r |= 0x4000;
        // These versions must not carry bits 6 and 7 while saving power. In the other branch, 192
        // and 384 get them set.
        if (v == 128 || v == 192 || v == 384)
            r &= ~0xc0u;
        if (v == 128)
            r |= 1u << 22;
        if (cond)
            r |= 1u << 23;
        wh_reg_write(hal, 0x4004, r);
    } else {
        ULONG r = hal->cfg.host_if_power & ~0x4000u;
        // A configured value of 0 means the default for the version. The test uses the full
        // configured word, so one holding just 0x4000 is not replaced and gives 0. For version 192
        // the default 0x4a050b becomes 0x4a05cb with the bits added below.
        if (hal->cfg.host_if_power == 0)
            r = (v == 192 || v == 320 || v == 384) ? 0x4a050b : v == 128 ? 0x40073b : 0x73f;
        if (v == 192 || v == 384)
            r |= 0xc0;
        if (cond)
            r |= 1u << 23;
        wh_reg_write(hal, 0x4004, r);
        wh_reg_rmw(hal, 0x4014, 0, 0x80000);
    }
}

// ---- Capabilities and MAC address ---------------------------------------------------------------------
int wh_fill_capabilities(wyn_hal *hal)
{
    // Fills the capability block from EEPROM parameters, chip version and configuration. The
    // EEPROM must be attached first, and the order inside matters where later values depend on
    // earlier fields.
    wyn_hal_capabilities &c = hal->caps;
    ULONG v = hal->mac_version;
    // The GPIO pin count first: the chain-mask pin below is read through it.
    c.gpio_pins = v >= 192 ? 16 : v < 128 ? 14 : 16;

    c.regdomain = static_cast<USHORT>(wh_eeprom_get_param(hal, 5));
    c.eeprom_value24 = static_cast<USHORT>(wh_eeprom_get_param(hal, 24));
    c.regdomain_flag = 1;
    // From version 192 on, the low five bits are set whatever the EEPROM says. The value_2944
    // choice further down tests two of them.
    c.eeprom_capword = static_cast<USHORT>(wh_eeprom_get_param(hal, 6) | (v >= 192 ? 0x1f : 0));
    ULONG p7 = wh_eeprom_get_param(hal, 7);
    // A field of 0 stands for the default: 10 queues, and 128 key cache entries. The key cache
    // field is a power of two, so 0x7080 gives 8 queues and 1 << 7 = 128 entries.
    c.txq_count = (p7 >> 4) & 0x1f ? (p7 >> 4) & 0x1f : 10;
    c.keycache_size = (p7 >> 12) & 0xf ? 1u << ((p7 >> 12) & 0xf) : 128;

    ULONG p8 = wh_eeprom_get_param(hal, 8);
    bool ht_off = hal->cfg.ht_enable == 0;
    c.wireless_modes = 0;
    // Bits 0 and 1 enable the two bands. Bits 4 and 5 remove the 802.11n modes from one band each,
    // and bits 2 and 3 reduce them to a single mode bit instead of three. With ht_enable at 0 just
    // the older modes remain.
    if (p8 & 1) {
        c.wireless_modes |= WH_MODE_11A;
        if (!ht_off && !(p8 & 0x10))
            c.wireless_modes |= (p8 & 4) ? 0x1000 : 0x19000;
    }
    if (p8 & 2) {
        c.wireless_modes |= WH_MODE_11B | WH_MODE_11G;
        if (!ht_off && !(p8 & 0x20))
            c.wireless_modes |= (p8 & 8) ? 0x800 : 0x6800;
    }

    c.tx_chainmask = static_cast<UCHAR>(wh_eeprom_get_param(hal, 15));
    c.rx_chainmask = static_cast<UCHAR>(wh_eeprom_get_param(hal, 16));
    // On this device without the 5 GHz bit, the EEPROM's receive mask is replaced by one that
    // follows pin 0: a 1 gives mask 5, the first and third chain, and anything else gives 7, three
    // chains.
    if (hal->devid == 0x23 && !(p8 & 1) && v != 320 && v != 384)
        c.rx_chainmask = wh_gpio_get(hal, 0) == 1 ? 5 : 7;

    if (!(v == 128 && hal->mac_rev == 0))
        hal->keycache_flags2 |= 1u << 2;

    c.low_2ghz = 2312;
    c.high_2ghz = 2732;
    c.low_5ghz = 4920;
    c.high_5ghz = 6100;

    ULONG p9 = wh_eeprom_get_param(hal, 9);
    ULONG w1 = 0;
    // The bits common to these chips go in first; the tests below add those that depend on
    // configuration, version or EEPROM. The word is stored once it is complete.
    for (int bit : {0, 1, 3, 5, 7, 9, 11, 12, 14, 15, 17, 19, 26, 27})
        w1 |= 1u << bit;
    if (hal->cfg.ht_enable)
        w1 |= 1u << 22;
    if (v == 320 || v == 384)
        w1 |= 1u << 23;
    if (v >= 128)
        w1 |= 1u << 29;
    if (v >= 64)
        w1 |= 3u << 30;
    if (p9 & 1)
        w1 |= 1u << 28;
    if (v == 128 || v == 384)
        w1 |= 3u << 24;
    else if (v == 192 || v == 320)
        w1 |= 1u << 24;
    c.cap_word1 = w1;

    ULONG w2 = 0;
    if (v >= 64)
        w2 |= 1u << 0 | 1u << 2 | 1u << 3 | 1u << 6;
    if (v < 128)
        w2 |= 1u << 1;
    // Written as a list of exceptions, so a version not named here gets the bit unless the
    // configuration overrides it.
    if (!(v == 12 || v == 13 || v == 20 || v == 64 || v == 128 || hal->cfg.cap2_bit5_override))
        w2 |= 1u << 5;
    if (v != 128 && v != 192)
        w2 |= 1u << 7;
    if (v >= 128)
        w2 |= 1u << 8;
    if (v == 128)
        w2 |= 1u << 11;
    w2 |= 1u << 10;
    if (hal->devid == 0x29 || wh_eeprom_get_param(hal, 32))
        w2 |= 1u << 12;
    if (v > 127)
        w2 |= 1u << 13;
    if (v == 128 || v == 384)
        w2 |= 1u << 14;
    w2 |= 1u << 17 | 1u << 20 | 1u << 25;
    // Needs both bit 0 and bit 3 of parameter 29; one of them isn't enough.
    if (v == 192 && wh_eeprom_get_param(hal, 28) > 2 && (wh_eeprom_get_param(hal, 29) & 9) == 9)
        w2 |= 1u << 24;
    c.cap_word2 = w2;
    c.cap_word3 = 0;

    // Bit 0 of parameter 9 says that the other fields are valid. A value of 0x0f gives 3 for the
    // first and 1 for the second.
    if (p9 & 1) {
        c.ant_div_a = static_cast<UCHAR>((p9 >> 2) & 7);
        c.ant_div_b = static_cast<UCHAR>((p9 >> 1) & 1);
        ULONG st = 0;
        // Runs after cap_word1 has been stored with bit 28 set. The status it returns in st is not
        // looked at.
        WH_CALL_OR(hal, wh_vanta_set_capability, 0, 25, 1, 1, &st);
    }

    c.limit16 = v >= 64 ? 0xffff : 8192;
    c.cfg_copy = v >= 64 ? hal->cfg.pcu_option_cfg : 0;
    // Bit 1 of the capability word picks the larger value. Versions 12 and 13 can add 64 more, so
    // bits 0 and 1 together give 3008.
    c.value_2944 = static_cast<USHORT>((c.eeprom_capword & 2) ? 2944 : 2176);
    if ((v == 12 || v == 13) && (c.eeprom_capword & 1))
        c.value_2944 += 0x40;
    c.value_64a = 64;
    c.value_64b = 64;
    static const UCHAR bytes8[8] = {13, 32, 1, 152, 0, 0, 2, 2};
    std::memcpy(c.bytes8, bytes8, sizeof bytes8);
    c.eeprom_p31 = static_cast<UCHAR>(wh_eeprom_get_param(hal, 31));
    c.value_2000 = 2000;
    c.value_3000 = 3000;
    c.ant_switch_count[0] = wh_eeprom_get_num_antenna_configs(hal, 0);
    c.ant_switch_count[1] = wh_eeprom_get_num_antenna_configs(hal, 1);
    hal->cfg.desc_tpc = 0;
    // One bit for each free timer, with the lowest seven held back. Below version 128 that leaves
    // 0x80, timer 7 alone; from 128 on it leaves 0xff80, timers 7 to 15.
    hal->gen_timer_free_mask = 0xffffff80u & (v < 128 ? 0xffu : 0xffffu);
    return 1;
}

// Builds the address from parameters 4, 3 and 2 in that order, high byte first: a parameter 4 of
// 0x0211 gives the first two bytes 02 and 11.
ULONG wh_read_mac_address(wyn_hal *hal)
{
    ULONG sum = 0;
    for (int k = 0; k < 3; k++) {
        ULONG w = wh_eeprom_get_param(hal, 4 - k) & 0xffff;
        hal->macaddr[2 * k] = static_cast<UCHAR>(w >> 8);
        hal->macaddr[2 * k + 1] = static_cast<UCHAR>(w);
        sum += w;
    }
    // The sum alone detects a blank address: 0 is possible only with three zero words, and
    // 0x2fffd, three times 0xffff, only with six bytes of 0xff. The bytes have been stored in the
    // handle by then, so the status must be checked.
    if (sum == 0 || sum == 0x2fffd)
        return WH_STATUS_BAD_MAC;
    return WH_STATUS_OK;
}

// ---- Attach ---------------------------------------------------------------------------------------------
// The chip's own data, read once at attach: analog revision, EEPROM and
// its string, RF back end, ANI tables. The first failure's status ends it.
static ULONG wh_attach_chip_data(wyn_hal *hal)
{
    ULONG st = wh_probe_analog_revision(hal);
    if (st == WH_STATUS_OK)
        st = wh_eeprom_attach(hal);
    if (st != WH_STATUS_OK)
        return st;
    // Twelve characters are copied without a terminator, so the next line adds one; the field
    // needs room for 13.
    std::memcpy(hal->eeprom_string, wh_eeprom_get_custom_data(hal), 12);
    hal->eeprom_string[12] = 0;
    if (!wh_rf_attach(hal, &st))
        return st;
    // The level table has to be in the handle before a noise command can index it, so it is copied
    // ahead of the noise immunity setup.
    wh_init_ani_tables(hal);
    wh_ani_attach(hal);
    return WH_STATUS_OK;
}

wyn_hal *wh_vanta_attach(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag, ULONG bus_handle,
                         ULONG unused, wyn_hal_memhandle *mh, const wyn_hal_config *cfg,
                         ULONG *status)
{
    // Brings up one chip in a fixed order: handle, power, version, tables, host interface, chip
    // data, then the values derived from them. After the handle exists, a failing step goes
    // through fail, which frees it, and returns null with the status set.
    wyn_hal *hal = wh_vanta_alloc_state(devid, osh, dev, bus_tag, bus_handle, unused, mh, cfg, status);
    if (!hal)
        return nullptr;
    // The lower MAC's device begins with its WMI handle.
    if (dev)
        std::memcpy(&hal->wmi, dev, sizeof hal->wmi);
    hal->rx_alt_source = hal->cfg.rx_alt_intr ? 1 : 0;
    hal->tx_alt_source = hal->cfg.tx_alt_intr ? 1 : 0;

    if (!wh_power_on_reset(hal)) {
        fail(hal, status, WH_STATUS_NO_POWER);
        return nullptr;
    }
    // The chip must be awake before the register reads below; a failure here is reported the same
    // way as a failed power-on.
    if (!wh_set_power_mode(hal, 0, 1)) {
        fail(hal, status, WH_STATUS_NO_POWER);
        return nullptr;
    }
    ULONG v = hal->mac_version;
    if (v != 320)
        wh_gpio2_install(hal);
    // A configured 2 means automatic: it becomes 1 for version 13 and for version 128 without a
    // host interface, and 0 otherwise. Other configured values are kept.
    if (hal->cfg.mode_word == 2)
        hal->cfg.mode_word = (v == 13 || (v == 128 && !hal->host_if)) ? 1 : 0;
    if (!supported_version(v)) {
        fail(hal, status, WH_STATUS_NOT_SUPPORTED);
        return nullptr;
    }
    // Turns the host interface off for this version whatever the probe found, which also makes
    // later wh_config_host_if calls return at once.
    if (v == 320)
        hal->host_if = 0;
    hal->phy_rev = static_cast<USHORT>(wh_reg_read(hal, 0x9818) & 0xffff);

    if (v >= 64) {
        // The handle points into static descriptor tables, so nothing here has to be freed. The
        // calibration mask 14 selects bits 1 to 3, and version 384 goes without bit 1.
        const wyn_hal_cal_desc *d = v == 64 ? wh_cal_desc_64 : wh_cal_desc_128;
        for (int i = 0; i < 4; i++)
            hal->cal_desc[i] = &d[i];
        hal->supp_cals = v == 384 ? 12 : 14;
    }
    if (v == 64)
        hal->pcu_workaround = 1;
    // From version 128 on, bit 2 is missing, which is the noise level command. The error steps
    // then find it refused and go straight on to their next parameter.
    hal->ani_func_mask = v >= 128 ? 0xffff & ~2u : 0xffff;

    ULONG st = choose_ini(hal);
    if (st != WH_STATUS_OK) {
        fail(hal, status, st);
        return nullptr;
    }
    // Uses the tables stored by choose_ini, hence the order. Without a host interface, versions 12
    // and 13 from revision 1 on get the fixed words instead.
    if (hal->host_if)
        wh_config_host_if(hal, 0, 0);
    else if ((v == 12 || v == 13) && hal->mac_rev >= 1)
        write_host_if_words(hal, g_host_if_12_13, true);
    if (v > 384 || (v == 384 && hal->mac_rev >= 1)) {
        const wh_ini_set *s = wh_ini_tables(WH_INI_384);
        hal->ini_rf_extra[0] = s->rf_extra[0];
        hal->ini_rf_extra[1] = s->rf_extra[1];
    }

    st = wh_attach_chip_data(hal);
    if (st != WH_STATUS_OK) {
        fail(hal, status, st);
        return nullptr;
    }

    // Both this and wh_fill_capabilities read EEPROM parameters, so they must stay behind
    // wh_attach_chip_data.
    wh_choose_gain_tables(hal);
    hal->tx_trig_max = (v == 192 || v == 320) ? 4 : 8;
    // A configured 0 stands for the version's default; another value is kept.
    if (hal->cfg.tx_trig_default == 0)
        hal->cfg.tx_trig_default = (v == 192 || v == 320) ? 31 : 63;
    wh_fill_capabilities(hal);
    st = wh_read_mac_address(hal);
    if (st != WH_STATUS_OK) {
        fail(hal, status, st);
        return nullptr;
    }
    wh_wow_attach_cleanup(hal);
    wh_reg_rmw(hal, 0x4014, 0, 0x200000);
    wh_reg_rmw(hal, 0x825c, 0x003500ff, 0);

    // Noise floor values by band, in dBm-like negative numbers: the first lies between the second,
    // the lowest, and the third, the highest. They are the defaults for versions without an entry
    // of their own.
    static const SHORT nf_default_2g[3] = {-90, -100, -80};
    static const SHORT nf_default_5g[3] = {-100, -110, -90};
    std::memcpy(hal->nf_2g, nf_default_2g, sizeof hal->nf_2g);
    std::memcpy(hal->nf_5g, nf_default_5g, sizeof hal->nf_5g);
    const SHORT *nf2 = nullptr;
    static const SHORT nf_128_2g[3] = {-112, -127, -97}, nf_128_5g[3] = {-112, -122, -102};
    static const SHORT nf_192[3] = {-118, -127, -108}, nf_320[3] = {-118, -127, -116};
    static const SHORT nf_384[3] = {-120, -127, -110};
    // Version 128 replaces the values for both bands. 192, 320 and 384 replace just the 2 GHz
    // ones, and versions 12, 13 and 64 keep both defaults.
    if (v == 128) {
        nf2 = nf_128_2g;
        std::memcpy(hal->nf_5g, nf_128_5g, sizeof hal->nf_5g);
    } else if (v == 192) {
        nf2 = nf_192;
    } else if (v == 320) {
        nf2 = nf_320;
    } else if (v == 384) {
        nf2 = nf_384;
    }
    if (nf2)
        std::memcpy(hal->nf_2g, nf2, sizeof hal->nf_2g);
    hal->nf_threshold = 30;
    *status = WH_STATUS_OK;
    return hal;
}

// ---- Detach ---------------------------------------------------------------------------------------------
void wh_detach(wyn_hal *hal)
{
    // Wakes the chip first, because the steps below write registers. This also runs for a handle
    // whose attach stopped halfway, so the later steps have to cope with parts that were never set
    // up.
    wh_set_power_mode(hal, 0, 1);
    if ((hal->cfg.host_if_power & 0x4000) && hal->cfg.host_if_power_enable)
        wh_reg_rmw(hal, 0x4004, 0x4000, 0);
    // Null if attach failed before the RF back end was in place.
    if (hal->rf_detach)
        hal->rf_detach(hal);
    wh_ani_detach(hal);
    // Changes the power mode only after the last register write of the detach.
    wh_set_power_mode(hal, 1, 1);
    // Freed before the handle, which holds both this pointer and the memory handle needed to free
    // it. The caller's hal pointer is invalid once this function returns.
    if (hal->ini_patched_copy)
        wyn_hal_free(hal->memhandle, hal->ini_patched_copy);
    wyn_hal_free(hal->memhandle, hal);
}
