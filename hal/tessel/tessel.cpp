// The legacy family: its attach and chip probe, capabilities, operation
// table, detach, and the register routines that the 802.11n family's table
// shares with it.
#include <cstring>
#include "hal/tessel/tessel.h"
#include "hal/vanta/vanta.h"
#include "hal/wyn_hal_reg.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

namespace {

// The descriptor's link word is word 0, little-endian in host memory.
ULONG *link_word(void *desc) { return static_cast<ULONG *>(desc); }

} // namespace

// Starting receive takes a single write of 4 to register 0x08, with no read first, so this call
// does not depend on what the register held.
void wh_tessel_enable_rx(wyn_hal *hal) { wh_reg_write(hal, 0x08, 4); }

// Hands back the address of the link word rather than its value, so the caller can patch the link
// later without going through wh_tessel_set_desc_link. The pointer is good only as long as the
// descriptor memory is.
void wh_tessel_get_desc_link_loc(wyn_hal *, void *desc, ULONG **link) { *link = link_word(desc); }

void wh_tessel_set_desc_link(wyn_hal *, void *desc, ULONG link) { *link_word(desc) = link; }

// Builds one filter word from two registers: 0x803c gives the base bits, and the PHY bits in
// 0x810c are folded into it. A PHY word of 0x20020, for example, adds bits 13 and 8, so the result
// gains 0x2100.
ULONG wh_get_rx_filter(wyn_hal *hal)
{
    ULONG bits = wh_reg_read(hal, 0x803c);
    ULONG phy = wh_reg_read(hal, 0x810c);
    if (phy & (1u << 5))
        bits |= 1u << 13;
    // Either of the two PHY bits is enough to report bit 8, so a caller cannot tell from the
    // result which of them was set.
    if (phy & ((1u << 17) | (1u << 25)))
        bits |= 1u << 8;
    return bits;
}

ULONG wh_num_tx_pending(wyn_hal *hal, ULONG q)
{
    // The check comes before the queue number is used as a register offset and as a shift count. A
    // queue out of range reads as having nothing pending.
    if (q >= wh_txq_count(hal))
        return 0;
    // The low two bits hold the count. When they read 0 but the queue's bit in 0x840 is still set,
    // the queue counts as 1 pending, so a caller waiting for it to drain does not stop early. The
    // second read happens only in that case.
    ULONG n = wh_reg_read(hal, 0xa00 + 4 * q) & 3;
    if (n == 0 && (wh_reg_read(hal, 0x840) & (1u << q)))
        n = 1;
    return n;
}

void wh_tessel_set_mcast_filter(wyn_hal *hal, ULONG lo, ULONG hi)
{
    wh_reg_write(hal, 0x8040, lo);
    wh_reg_write(hal, 0x8044, hi);
}

void wh_tessel_set_rxdp(wyn_hal *hal, ULONG addr) { wh_reg_write(hal, 0x0c, addr); }

// Returns 1 when the address was written and 0 when the queue does not exist, in which case no
// register is touched. The registers are four bytes apart, so queue 3 is at 0x80c.
int wh_tessel_set_txdp(wyn_hal *hal, ULONG q, ULONG addr)
{
    if (q >= wh_txq_count(hal))
        return 0;
    wh_reg_write(hal, 0x800 + 4 * q, addr);
    return 1;
}

int wh_tessel_start_tx_dma(wyn_hal *hal, ULONG q)
{
    if (q >= wh_txq_count(hal))
        return 0;
    // Writes the queue's own bit, 8 for queue 3, into the register that wh_num_tx_pending checks
    // when the count field is empty. The descriptor address should be set with wh_tessel_set_txdp
    // before this.
    wh_reg_write(hal, 0x840, 1u << q);
    return 1;
}

void wh_pulse_reg40(wyn_hal *hal)
{
    // The two calls swap their last two arguments, so the second puts bit 2 back after the first
    // has changed it. Their order is what makes the pulse.
    wh_reg_rmw(hal, 0x40, 0, 4);
    wh_reg_rmw(hal, 0x40, 4, 0);
}

// ---- Do-nothing slots ------------------------------------------------------------------------------
namespace {

// These stubs match the parameter lists of the slots they fill, so plain assignments in the table
// are still checked by the compiler. Where a stub returns something, that value is the family's
// answer to the caller, so pick a stub by its result as well as by its signature.
wyn_hal_reg_channel *no_chan(wyn_hal *) { return nullptr; }
ULONG ulong0(wyn_hal *) { return 0; }
ULONG ulong1(wyn_hal *) { return 1; }
BOOLEAN false0(wyn_hal *) { return FALSE; }
LONG long0(wyn_hal *) { return 0; }
int int0_u(wyn_hal *, ULONG) { return 0; }
int int1_i(wyn_hal *, int) { return 1; }
// Used for the timer allocation slot, where 0 could be mistaken for a usable timer number.
int int_m1(wyn_hal *, ULONG) { return -1; }
int int12(wyn_hal *, ULONG) { return WH_STATUS_INVALID_ARG; }
int int13(wyn_hal *, ULONG) { return WH_STATUS_NOT_SUPPORTED; }
int int0_ppp(wyn_hal *, ULONG *, ULONG *, ULONG *) { return 0; }
int int0_4(wyn_hal *, ULONG_PTR, ULONG_PTR, ULONG_PTR) { return 0; }
ULONG rate_info0(wyn_hal *, const wyn_hal_desc *, const wyn_hal_tx_status *) { return 0; }
void void_1(wyn_hal *) {}
void void_u(wyn_hal *, ULONG) {}
void void_l(wyn_hal *, LONG) {}
void void_us(wyn_hal *, USHORT) {}
void void_up(wyn_hal *, ULONG *) {}
void void_uc(wyn_hal *, UCHAR *) {}
void void_cuc(wyn_hal *, const UCHAR *) {}
void void_d(wyn_hal *, wyn_hal_desc *) {}
void void_du(wyn_hal *, wyn_hal_desc *, ULONG) {}
void void_upu(wyn_hal *, ULONG *, ULONG) {}
void void_upup(wyn_hal *, ULONG *, ULONG *) {}
void void_uuu(wyn_hal *, ULONG, ULONG, ULONG) {}
// Clears the caller's pointer as well as returning 0, so a caller that looks at the pointer alone
// still sees that there is no record.
int fixed_record0(wyn_hal *, const ULONG **out, ULONG)
{
    *out = nullptr;
    return 0;
}
void cycle_pct_none(wyn_hal *, wyn_hal_cycle_counters *) {}

// These three forward to the family's routines through a real call, so arguments and results are
// converted normally instead of the function pointer being cast.
void gpio_set_intr_slot(wyn_hal *hal, ULONG line, ULONG level) { wh_tessel_gpio_set_intr(hal, line, level); }
void config_pcie_slot(wyn_hal *hal, int power_off, int unused) { wh_tessel_config_pcie(hal, power_off, unused); }
int eeprom_read_slot(wyn_hal *hal, ULONG word, USHORT *value) { return wh_tessel_eeprom_read(hal, word, value); }

// Casts a routine to the generic slot type. The compiler no longer compares signatures here, so
// whoever calls such a slot must cast it back to the routine's true type, and a changed signature
// has to be followed up by hand.
template <typename F> wh_slot_fn slot(F f) { return reinterpret_cast<wh_slot_fn>(f); }

void cal_valid_none(wyn_hal *, const wyn_hal_channel *, BOOLEAN *, ULONG) {}

// Slot 152 reports nothing: the series routine's refusal leaves the descriptor untouched.
void rate_series_slot(wyn_hal *hal, wyn_hal_desc *ds, wyn_hal_desc *last, ULONG dur_update, ULONG rtscts_rate,
                      ULONG rtscts_duration, wyn_hal_11n_series *series, ULONG nseries, ULONG flags, ULONG)
{
    // A null series skips the call. The slot's last argument has no counterpart in the series
    // routine and is dropped.
    if (series)
        wh_tessel_setup_rate_series(hal, ds, last, dur_update, rtscts_rate, rtscts_duration, series, nseries, flags);
}

} // namespace

// The table starts out zeroed, so a slot that is not assigned below is a null pointer.
// wh_tessel_new_state copies the table into each handle, and later changes, such as
// wh_tessel_select_tx_start or the noise floor slot filled in by attach, affect that handle's copy
// and not this one.
const wyn_hal_ops wh_tessel_ops = [] {
    wyn_hal_ops o{};
    o.wh_get_rate_table = slot(wh_tessel_get_rate_table);
    o.wh_detach = wh_tessel_detach;
    o.wh_reset = slot(wh_tessel_reset);
    o.wh_phy_disable = wh_tessel_phy_disable;
    o.wh_disable = wh_tessel_disable;
    o.wh_config_host_if = config_pcie_slot;
    o.wh_apply_opmode = slot(wh_tessel_reapply_opmode);
    o.wh_calibrate = slot(wh_tessel_per_calibration);
    o.wh_reset_cal_valid = slot(cal_valid_none);
    o.wh_set_tx_power_limit = slot(wh_tessel_set_tx_power_limit);
    o.nop10 = wh_stub_ret1_3arg;
    o.nop11 = wh_stub_ret1_2arg;
    o.wh_get_ext_chan_record = no_chan;
    o.wh_is_fast_clock = wh_stub_ret0_1arg;
    o.wh_update_tx_trig_level = wh_tessel_update_tx_trigger;
    o.wh_get_tx_trig_level = ulong0;
    o.wh_setup_txq = wh_tessel_setup_txq;
    o.wh_set_txq_props = wh_tessel_set_txq_props;
    o.wh_get_txq_props = wh_tessel_get_txq_props;
    o.wh_release_txq = wh_tessel_release_txq;
    o.wh_reset_txq = wh_tessel_reset_txq;
    o.wh_get_txdp = wh_get_txdp;
    o.wh_set_txdp = wh_tessel_set_txdp;
    o.wh_num_tx_pending = wh_num_tx_pending;
    o.wh_start_tx_dma = wh_tessel_start_tx_dma;
    o.wh_stop_tx_dma = wh_tessel_stop_tx_dma;
    o.wh_abort_tx_dma = wh_stub_ret1_1arg;
    o.wh_setup_tx_desc = wh_tessel_fill_txdesc;
    o.wh_set_desc_link = wh_tessel_set_desc_link;
    o.wh_get_desc_link = wh_tessel_get_desc_link_loc;
    o.wh_clear_tx_desc_status = wh_tessel_clear_tx_status;
    o.wh_proc_tx_desc = wh_tessel_proc_txdesc;
    o.wh_get_tx_intr_queues = wh_tessel_get_txintr_queues;
    o.wh_set_tx_desc_bit24 = wh_set_tx_desc_bit24;
    o.wh_set_tx_desc_bit29 = wh_set_tx_desc_bit29;
    o.wh_get_tx_desc_rate_info = rate_info0;
    o.wh_get_rxdp = wh_get_rxdp;
    o.wh_set_rxdp = wh_tessel_set_rxdp;
    o.wh_enable_receive = wh_tessel_enable_rx;
    o.wh_stop_dma_receive = wh_tessel_stop_rx_dma;
    o.wh_start_pcu_receive = wh_tessel_start_pcu_rx;
    o.wh_stop_pcu_receive = wh_tessel_stop_pcu_rx;
    o.wh_set_mcast_filter = wh_tessel_set_mcast_filter;
    o.wh_get_rx_filter = wh_get_rx_filter;
    o.wh_set_rx_filter = wh_tessel_set_rx_filter;
    o.wh_set_rx_abort = int1_i;
    o.wh_setup_rx_desc = wh_tessel_setup_rxdesc;
    o.wh_proc_rx_desc = wh_tessel_proc_rxdesc;
    o.wh_get_rx_keyix = wh_tessel_get_rx_keyix;
    o.wh_proc_rx_desc_checked = wh_tessel_proc_rxdesc_saved;
    o.wh_ani_poll = wh_tessel_ani_poll;
    o.wh_proc_mib_event = wh_tessel_ani_mib_event;
    o.wh_vanta_get_capability = wh_tessel_get_capability;
    o.wh_vanta_set_capability = wh_tessel_set_capability;
    o.wh_vanta_get_diag_state = wh_tessel_diag_request;
    o.wh_get_mac_address = wh_tessel_get_macaddr;
    o.wh_set_mac_address = wh_tessel_set_macaddr;
    o.wh_get_bssid_mask = wh_tessel_get_bssid_mask;
    o.wh_set_bssid_mask = wh_tessel_set_bssid_mask;
    o.wh_set_regdomain = wh_tessel_set_regdomain;
    o.wh_set_led_state = wh_tessel_set_led_state;
    o.wh_set_led_ctl_a = wh_tessel_set_led_bits_a;
    o.wh_set_led_ctl_b = wh_tessel_set_led_bits_b;
    o.wh_write_associd = wh_tessel_write_assoc;
    o.wh_write_associd_sta = wh_tessel_set_sta_assoc;
    o.wh_gpio_cfg_input = wh_tessel_gpio_cfg_input;
    o.wh_gpio_cfg_output = wh_tessel_gpio_cfg_output;
    o.wh_gpio_cfg_mux_input = wh_tessel_gpio_cfg_output;
    o.wh_gpio_get = wh_tessel_gpio_get;
    o.wh_gpio_set = wh_tessel_gpio_set;
    o.wh_gpio_set_intr = gpio_set_intr_slot;
    o.wh_get_tsf32 = wh_get_tsf32;
    o.wh_get_tsf64 = wh_get_tsf64;
    o.wh_get_mac_reg_8390 = wh_tessel_no_value;
    o.wh_reset_tsf = wh_tessel_reset_tsf;
    o.wh_chip_present = wh_tessel_chip_present;
    o.wh_update_mib_counters = wh_tessel_update_mib_counters;
    o.wh_get_mib_counters = wh_tessel_get_mib_stats;
    o.nop84 = wh_tessel_get_rfgain;
    o.wh_get_def_antenna = wh_get_def_antenna;
    o.wh_set_def_antenna = wh_set_def_antenna;
    o.wh_set_slot_time = wh_tessel_set_slot_time;
    o.wh_set_ack_timeout = wh_tessel_set_ack_timeout;
    o.wh_get_ack_timeout = wh_tessel_get_ack_timeout;
    o.nop90 = wh_tessel_set_coverage_class;
    o.wh_set_quiet = wh_set_quiet;
    // Slot 92 has the 802.11n family's signature: the antenna switch table of
    // this family (wh_tessel_set_antenna_switch) is reached by name.
    o.wh_get_desc_info = wh_tessel_get_fixed_table;
    // Callers of this slot get an invalid argument status whatever they pass.
    o.wh_set_antenna_switch = int12;
    o.wh_enable_desc_tpc = wh_tessel_set_private_flag;
    o.nop97 = wyn_empty_op;
    o.wh_set_mac_ctl_bit28 = void_u;
    o.wh_nf_history_high = slot(wh_stub_ret0_1arg);
    o.wh_keycache_size = wh_keycache_size;
    o.wh_keycache_reset = wh_tessel_keycache_reset;
    o.wh_keycache_is_valid = wh_tessel_keycache_is_valid;
    o.wh_keycache_set_entry = wh_tessel_keycache_set;
    o.wh_keycache_set_mac = wh_tessel_keycache_set_mac;
    o.wh_set_power_mode = wh_tessel_set_power_mode;
    o.wh_set_smps_mode = slot(int0_u);
    o.wh_wow_apply_pattern = wh_tessel_wow_add_pattern;
    o.wh_wow_enable = wh_tessel_wow_enable;
    o.wh_wow_wake_up = wh_tessel_wow_wakeup;
    o.nop120 = wyn_empty_op;
    o.wh_get_chan_noise = wh_get_chan_noise;
    o.wh_get_chan_chain_values = slot(wh_tessel_get_chan_noise_values);
    o.wh_beacon_init = wh_tessel_beacon_init;
    o.wh_set_sta_beacon_timers = wh_tessel_set_sta_beacon_timers;
    o.wh_is_interrupt_pending = wh_tessel_is_intr_pending;
    o.wh_get_pending_interrupts = wh_tessel_get_pending_intrs;
    o.wh_get_interrupts = wh_tessel_get_intr_mask;
    o.wh_set_interrupts = wh_tessel_set_interrupts;
    o.nop129 = wh_stub_void_3arg;
    o.nop130 = wh_stub_ret0_2arg;
    o.wh_set_11n_tx_desc = wh_tessel_setup_txdesc;
    o.wh_set_11n_rate_scenario = rate_series_slot;
    o.nop140 = os_empty_op;
    // The aggregation and burst slots are filled with empty functions, so shared code can call
    // them without a null check and the descriptor stays as it was.
    o.wh_set_11n_aggr_first = void_du;
    o.wh_set_11n_aggr_middle = void_du;
    o.wh_set_11n_aggr_last = void_d;
    o.wh_clr_11n_aggr = void_d;
    o.wh_set_11n_burst_middle = void_d;
    o.wh_clr_11n_burst = void_d;
    o.wh_set_11n_burst_last = void_d;
    o.wh_set_11n_burst_noint = void_d;
    o.wh_set_rx_seq_workaround = int0_u;
    o.wh_detect_bb_hang = false0;
    o.wh_detect_mac_hang = false0;
    o.wh_set_rx_thresholds = void_u;
    o.wh_get_hang_check_mask = void_up;
    o.wh_set_11n_burst_duration = void_du;
    o.wh_set_11n_desc_bit12 = void_du;
    o.wh_get_chan_busy = ulong0;
    o.wh_set_11n_mac2040 = void_u;
    o.wh_get_pcu_bit28_mode = ulong1;
    o.wh_set_pcu_bits28_29 = void_u;
    o.wh_get_mib_cycle_pct = int0_ppp;
    o.wh_dump_debug_state = void_1;
    o.wh_read_chain_regs = ulong0;
    o.wh_start_bb_measure = ulong0;
    o.wh_bb_measure_done = wh_stub_ret0_1arg;
    o.wh_apply_bb_offset = long0;
    o.wh_clear_bb_offset = void_1;
    o.wh_get_bb_offset = ulong0;
    o.wh_get_spur_info = slot(int0_4);
    o.wh_set_spur_info = slot(int0_4);
    o.wh_get_nf_reading = slot(wh_stub_ret0_1arg);
    o.wh_set_rx_chain_override = void_us;
    o.wh_mac_version_in_set = wh_stub_ret0_1arg;
    o.wh_read_cycle_counters = wh_read_cycle_counters;
    o.wh_read_mib_cycles = void_upu;
    // This slot runs the family's own MIB routine; wh_pulse_reg40 above is not reached through
    // this table.
    o.wh_pulse_reg40 = wh_tessel_clear_mib;
    o.wh_get_cca_reading = wh_tessel_get_nf_field;
    o.wh_get_rx_gain_reading = wh_tessel_get_9c1c_low;
    // Allocation answers -1, so no timer number is ever handed out here, and the free, start and
    // stop slots below can be empty.
    o.wh_gen_timer_alloc = int_m1;
    o.wh_gen_timer_free = void_u;
    o.wh_gen_timer_start = void_uuu;
    o.wh_gen_timer_stop = void_u;
    o.wh_gen_timer_get_intr = void_upup;
    o.wh_set_value195 = wh_tessel_store_value;
    o.wh_get_value195 = wh_get_value195;
    o.wh_get_ant_comb_conf = void_uc;
    o.wh_set_ant_comb_conf = void_cuc;
    o.wh_set_rx_filter_bit5 = wh_set_rx_filter_bit5;
    o.wh_save_rx_filter = wh_save_rx_filter;
    o.wh_restore_rx_filter = wh_restore_rx_filter;
    o.wh_set_mac_8300_bits = int13;
    o.wh_get_fixed_record = fixed_record0;
    o.wh_fill_rx_status = wh_tessel_fill_monitor_status;
    o.wh_rssi_power_adjust = slot(void_l);
    o.nop220 = wh_stub_ret0_1arg;
    o.nop227 = os_empty_op;
    o.wh_channel_is_listed = wh_tessel_check_channel;
    o.wh_get_band_limits = wh_tessel_get_channel_edges;
    o.wh_get_wireless_modes = wh_tessel_get_wireless_modes;
    o.wh_eeprom_read = eeprom_read_slot;
    o.wh_eeprom_write = wh_tessel_eeprom_write;
    o.wh_rf_chan_power_cb = wh_tessel_rf_call;
    (void)cycle_pct_none;
    return o;
}();

// ---- State ----------------------------------------------------------------------------------------
BOOLEAN wh_tessel_group_9_14(const wyn_hal *hal)
{
    // Versions 9 and 14 always qualify. Version 10 needs revision 3 or lower and also the pcie
    // flag, which attach sets from register 0x4010, so for that version the answer is only
    // meaningful after attach has read the bus type.
    ULONG v = hal->mac_version;
    return v == 9 || v == 14 || (v == 10 && hal->mac_rev <= 3 && wh_tessel(hal)->pcie);
}

// Allocates the shared and the private state as one block and returns a pointer to the shared part
// inside it. wh_tessel_detach frees the block through that same pointer, so hal has to stay the
// first member of wh_tessel_hal. No register is touched here; on failure the result is null and
// the reason is in status.
wyn_hal *wh_tessel_new_state(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag, ULONG bus_handle,
                             ULONG extra, wyn_hal_memhandle *mh, const wyn_hal_config *cfg, ULONG *status)
{
    auto *th = static_cast<wh_tessel_hal *>(wyn_hal_malloc(mh, sizeof(wh_tessel_hal), qfw_os_mem_zero));
    if (!th) {
        *status = WH_STATUS_NO_MEMORY;
        return nullptr;
    }
    wyn_hal *hal = &th->hal;
    wh_tessel_priv *t = &th->t;
    // Copied by value, which lets one handle change a slot without affecting other devices.
    hal->ops = wh_tessel_ops;
    hal->osh = osh;
    hal->bus_tag = bus_tag;
    hal->bus_handle = bus_handle;
    hal->dev = dev;
    t->extra = extra;
    hal->memhandle = mh;
    // Has to come before the lines below that read hal->cfg, both for the tessel_42 choice and for
    // the antenna setting.
    wyn_hal_init_config(hal, cfg);
    // 2 lets the chip decide; this family decides for it.
    if (hal->cfg.tessel_42 == 2)
        hal->cfg.tessel_42 = 0;
    hal->magic = WH_MAGIC_TESSEL;
    hal->devid = devid;
    // Bit 0 is on when there is no configuration or when it leaves the magic check enabled. Attach
    // later changes bit 1 of this word and leaves bit 0 alone.
    hal->hal_flags = (!cfg || cfg->magic_check_off == 0) ? 1 : 0;
    hal->tx_power_limit = 63;
    hal->cap15_values[1] = 0;
    std::memset(hal->bssid_mask, 0xff, sizeof hal->bssid_mask);
    hal->keycache_flags = 0x08000000; // TKIP MIC keys in a separate entry
    // Three bytes of 63 each, the largest value that fits in six bits. Capabilities 26 and 27
    // later replace the lowest and the second byte.
    t->txpow_limits = 0x3f3f3f;
    t->bcn_interval_adj = 0;
    t->ant_switch = hal->cfg.antenna_select_init;
    hal->slot_time = -1;
    hal->ack_timeout = -1;
    t->priv_byte95 = 0;
    t->kc_readback = 0;
    t->reset_flag = 0;
    t->sleep_clock_mode = 2;
    *status = WH_STATUS_OK;
    return hal;
}

// ---- Probe -------------------------------------------------------------------------------------------
BOOLEAN wh_tessel_mac_supported(ULONG version, ULONG rev)
{
    // Each version is listed once with its inclusive revision range, so the first match decides.
    // Version 5 revision 1 is refused, version 10 revision 0 is accepted, and a version that is
    // not listed is refused.
    static const struct {
        ULONG version, lo, hi;
    } table[] = {{5, 2, 15}, {7, 2, 15}, {10, 0, 15}, {9, 0, 15}, {14, 0, 15}, {15, 0, 15}};
    for (const auto &r : table)
        if (r.version == version)
            return rev >= r.lo && rev <= r.hi;
    return FALSE;
}

// Writes 260 different words to each of two registers and reads each one back, then restores the
// saved value. It stops at the first mismatch. Attach runs it after the chip reset, because the
// chip has to be awake and answering for the result to mean anything.
BOOLEAN wh_tessel_register_test(wyn_hal *hal)
{
    static const ULONG regs[2] = {0x8000, 0x9820};
    static const ULONG patterns[4] = {0x55555555, 0xaaaaaaaa, 0x66666666, 0x99999999};
    for (ULONG reg : regs) {
        ULONG saved = wh_reg_read(hal, reg);
        // A register that fails gets its value back too.
        auto check = [&](ULONG w) {
            wh_reg_write(hal, reg, w);
            if (wh_reg_read(hal, reg) == w)
                return true;
            wh_reg_write(hal, reg, saved);
            return false;
        };
        // Puts the same counter in both halves of the word, so step 5 writes 0x00050005. This
        // exercises the low byte of each half; the fixed patterns that follow cover the remaining
        // bits.
        for (ULONG i = 0; i < 256; i++)
            if (!check((i << 16) | i))
                return FALSE;
        for (ULONG w : patterns)
            if (!check(w))
                return FALSE;
        wh_reg_write(hal, reg, saved);
    }
    wh_delay_us(100);
    return TRUE;
}

// Reads the revision of whichever radio register 0x9800 currently selects, so the caller must
// write that register first. The result has the major number in the high nibble and the minor in
// the low one.
USHORT wh_tessel_get_radio_rev(wyn_hal *hal)
{
    wh_reg_write(hal, 0x98d0, 0x1c16);
    for (int i = 0; i < 8; i++)
        wh_reg_write(hal, 0x9880, 0x10000);
    // The byte arrives with the bits of each nibble in reverse order. Swapping the nibbles and
    // then reversing all eight bits undoes that: 0x8a becomes 0xa8 and then 0x15, which is major
    // 1, minor 5.
    ULONG b = (wh_reg_read(hal, 0x9c00) >> 24) & 0xff;
    b = ((b >> 4) & 0x0f) | ((b << 4) & 0xf0);
    return static_cast<USHORT>(wh_reverse_bits(b, 8));
}

// Does nothing unless attach found the PCIe bus and the configuration leaves the host interface
// under driver control. The fifth word depends on serdes_variant, so that field has to be filled
// in before the call.
void wh_tessel_config_pcie(wyn_hal *hal, int power_off, int)
{
    const wh_tessel_priv *t = wh_tessel(hal);
    if (t->pcie != 1 || hal->cfg.host_if_mode == 2)
        return;
    // A request to prepare for power off is ignored unless the configuration allows it, and the
    // link then keeps its current settings.
    if (power_off && !hal->cfg.tessel_8)
        return;
    const bool clkreq = hal->cfg.tessel_3 != 0;
    // The four values differ in just two bits: power off sets bit 12, and the clkreq setting
    // clears bit 0.
    ULONG sixth = power_off ? (clkreq ? 0x001dfffe : 0x001dffff) : (clkreq ? 0x001deffe : 0x001defff);
    const ULONG words[9] = {0x9248fc00, 0x24924924, 0x28000039, 0x53160824,
                            t->serdes_variant ? 0xf6800579u : 0xe5980579u,
                            sixth, 0x1aaabe40, 0xbe105554, 0x000e3007};
    // All nine words go to the same register, so it is their order that tells them apart. Keep the
    // sequence, the closing write to 0x4084 and the delay before 0x407c as they are.
    for (ULONG w : words)
        wh_reg_write(hal, 0x4080, w);
    wh_reg_write(hal, 0x4084, 0);
    wh_delay_us(1000);
    // A configured value of 0 means that none was chosen and gives 0xf, so 0 itself cannot be
    // requested.
    wh_reg_write(hal, 0x407c, hal->cfg.tessel_4 ? hal->cfg.tessel_4 : 0xf);
}

void wh_tessel_read_eeprom_string(wyn_hal *hal)
{
    char *s = hal->eeprom_string;
    for (ULONG i = 0; i < 6; i++) {
        USHORT w;
        if (!wh_tessel_eeprom_read(hal, 0xb0 + i, &w))
            return;
        // Each EEPROM word carries two characters, low byte first, so words 0xb0 to 0xb5 fill
        // positions 0 to 11.
        s[2 * i] = static_cast<char>(w & 0xff);
        s[2 * i + 1] = static_cast<char>(w >> 8);
    }
    // A last byte of 0xff marks a string stored backwards. The swap mirrors positions 0 to 10
    // around position 5, so KJIHGFEDCBA becomes ABCDEFGHIJK, and the marker is then replaced by a
    // terminator. The cast matters because a signed char would compare as -1.
    if (static_cast<UCHAR>(s[11]) == 0xff) {
        for (int i = 0; i < 5; i++) {
            char c = s[i];
            s[i] = s[10 - i];
            s[10 - i] = c;
        }
        s[11] = 0;
    }
    // Position 12 is written too, so the buffer needs room for at least 13 characters.
    s[12] = 0;
}

BOOLEAN wh_tessel_eeprom_option_set(wyn_hal *hal)
{
    // Reads the EEPROM version itself because attach calls this before ee.version is filled in. A
    // failed read counts as the option not being set.
    USHORT version, option;
    if (hal->mac_version != 14)
        return FALSE;
    if (!wh_tessel_eeprom_read(hal, 0xc1, &version) || version < 0x5004)
        return FALSE;
    return wh_tessel_eeprom_read(hal, 11, &option) && option == 1;
}

// ---- Capabilities ------------------------------------------------------------------------------------
namespace {

bool radio_3_6(const wyn_hal *hal)
{
    // The major number is bits 4 to 7 of the radio revision: 0x46 gives 4 and passes, 0xa2 gives
    // 10 and does not. It relies on attach having replaced a zero revision with a default first.
    ULONG major = (hal->analog5_rev >> 4) & 0xf;
    return major >= 3 && major <= 6;
}

// Regulatory capability bits (query 51) from the EEPROM's word.
BOOLEAN reg_cap_bits(wyn_hal *hal, USHORT version, ULONG *out)
{
    USHORT w;
    // The word's address depends on the EEPROM version, and so does its layout, which the three
    // branches below bring to one common form. A failed read leaves the output untouched.
    if (!wh_tessel_eeprom_read(hal, version >= 0x4000 ? 0xca : 0xcf, &w))
        return FALSE;
    ULONG v = w;
    // The oldest layout has two flags in the top bits. 0x4000 gives 0x400, 0x8000 gives 0xc80, and
    // a word with neither flag falls back to 0x400.
    if (version < 0x4000) {
        ULONG r = 0;
        if (v & 0x4000)
            r |= 0x400;
        if (v & 0x8000)
            r |= 0xc00;
        if (r == 0)
            r = 0x400;
        if (r & 0x800)
            r |= 0x80;
        v = r;
    } else if (version <= 0x5002) {
        // With bit 11 clear, only bit 6 of the word is kept and 0x400 is added, so 0x0040 gives
        // 0x440. With it set, the whole word is kept and 0x480 is added.
        if (!(v & 0x800))
            v = (v & 0x40) | 0x400;
        else
            v |= 0x480;
    } else if (!(v & 0x80)) {
        // In the newest layout the word is used as it stands, except that bit 10 is dropped when
        // bit 7 is clear.
        v &= ~0x400u;
    }
    *out = v;
    return TRUE;
}

} // namespace

// Turns the parsed EEPROM, the chip version and the radio revision into the shared capability
// record, so all three must be ready. It first corrects flags in the EEPROM copy and then derives
// the modes from them; wh_tessel_get_wireless_modes and wh_tessel_get_channel_edges later read the
// same corrected flags. On a failed read it returns FALSE before hal->caps is written.
BOOLEAN wh_tessel_fill_capabilities(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    wyn_eeprom_tessel &ee = t->ee;
    wyn_hal_capabilities &c = hal->caps;
    ULONG capword = 0;
    // EEPROMs before 0x5001 have no such word. Leaving it 0 works because its low bits switch
    // features off and its size fields treat 0 as the default.
    if (ee.version >= 0x5001) {
        USHORT w;
        if (!wh_tessel_eeprom_read(hal, 0xc9, &w))
            return FALSE;
        capword = w;
    }
    const ULONG v = hal->mac_version, rev = hal->mac_rev;
    // A radio with major number 4 loses 5 GHz here, whatever the EEPROM says. This must precede
    // the mode calculation.
    if (((hal->analog5_rev >> 4) & 0xf) == 4)
        ee.a_enabled = 0;
    if (v == 7 && rev == 8 && capword == 0)
        capword = 5;
    if ((v == 7 && rev == 8) || (v == 10 && rev == 4)) {
        // Bits 0 and 2 of this word suppress capability bits 2 and 4 further down, and the two
        // turbo flags keep the turbo modes out of the list.
        capword |= 5;
        ee.turbo5_disable = ee.turbo2_disable = 1;
    }
    if (v == 14 || v == 15) {
        ee.b_enabled = 1;
        capword |= 5;
        ee.turbo5_disable = ee.turbo2_disable = 1;
    }
    ULONG regcap;
    if (!reg_cap_bits(hal, ee.version, &regcap))
        return FALSE;

    ULONG modes = 0;
    if (ee.a_enabled) {
        modes |= WH_MODE_11A;
        if (!ee.turbo5_disable)
            modes |= WH_MODE_TURBO;
    }
    if (ee.b_enabled)
        modes |= WH_MODE_11B;
    if (ee.g_enabled) {
        modes |= WH_MODE_11G;
        if (!ee.turbo2_disable)
            modes |= WH_MODE_108G;
    }
    const bool rev_cond = rev > 1 || v == 11;
    const bool ag = ee.a_enabled || ee.g_enabled;
    // These bits are reported for each chip of the family; the conditions that follow only add to
    // them.
    ULONG w1 = (1u << 0) | (1u << 1) | (1u << 11) | (1u << 14) | (0xfu << 15);
    if (rev_cond && !(capword & 1) && ag)
        w1 |= 1u << 2;
    if (rev_cond && !(capword & 8))
        w1 |= 1u << 3;
    if (rev_cond && !(capword & 4) && ag)
        w1 |= 1u << 4;
    if (rev_cond)
        w1 |= (1u << 5) | (1u << 7);
    if (modes & WH_MODE_108G)
        w1 |= 1u << 6;
    // Lost only when the feature is off for both bands; one band is enough to report it.
    if (!(ee.ear_off5 && ee.ear_off2))
        w1 |= 1u << 8;
    if (!(capword & 2)) {
        w1 |= 1u << 9;
        if (v > 5 || (v == 5 && rev >= 4))
            w1 |= 1u << 12; // hardware AES-CCM
    }
    // wh_tessel_get_capability and wh_tessel_set_capability test this bit before they handle
    // capability 20.
    if ((v == 5 && rev == 8) || v > 5)
        w1 |= 1u << 19;
    if (radio_3_6(hal))
        w1 |= (1u << 20) | (1u << 21);
    // Needs both the EEPROM flag and the configuration word that attach read into rfkill_cfg. If
    // that read failed, the switch is not reported.
    if (ee.rfkill && t->rfkill_present)
        w1 |= 1u << 28;
    if (v == 14)
        w1 |= 1u << 29;
    c.cap_word1 = w1;
    c.cap_word2 = (1u << 5) | (1u << 7) | (1u << 25);
    c.cap_word3 = 0;
    c.wireless_modes = modes;
    ULONG kc = (capword >> 12) & 0xf;
    // The field is a power of two: 7 gives 128 entries, 6 gives 64, and 0 means unspecified and
    // also gives 128.
    c.keycache_size = kc ? 1u << kc : 128;
    ULONG nq = (capword >> 4) & 0x1f;
    // The field is five bits wide, so the count stays at 31 or below and the shifts by queue
    // number in the transmit routines remain in range. Zero stands for the usual 10 queues.
    c.txq_count = nq ? nq : 10;
    c.low_5ghz = 4915;
    c.high_5ghz = 6100;
    c.low_2ghz = 2312;
    c.high_2ghz = (radio_3_6(hal) || v == 7 || v == 9 || v == 10 || v == 11 || v == 14 || v == 15) ? 2500 : 2732;
    c.regdomain = t->regdomain;
    c.eeprom_capword = 37;
    c.gpio_pins = 6;
    c.limit16 = 0;
    c.value_2944 = static_cast<USHORT>(regcap);
    c.eeprom_value24 = ee.device_type;
    static const UCHAR bytes8[8] = {0, 15, 1, 152, 0, 0, 0, 0};
    std::memcpy(c.bytes8, bytes8, sizeof bytes8);
    c.value_64a = c.value_64b = 0;
    c.eeprom_p31 = 0;
    c.value_2000 = 2000;
    c.value_3000 = 4000;
    hal->ant_div_enable = t->rfkill_present;
    hal->cap95_flag = 0;
    return TRUE;
}

// For the yes or no questions, 0 means yes and 1 means no, the reverse of a boolean; the status
// codes mean that the question itself is refused. Cases that report a number store it in value and
// return 0. Ids or sub-queries that leave the switch go on to the shared wh_get_capability.
int wh_tessel_get_capability(wyn_hal *hal, ULONG id, ULONG sub, ULONG *value)
{
    constexpr int NOT_SUPPORTED = WH_STATUS_NOT_SUPPORTED;
    const wh_tessel_priv *t = wh_tessel(hal);
    const ULONG misc = hal->keycache_flags;
    const ULONG v = hal->mac_version;
    switch (id) {
    case 1:
        switch (sub) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 5:
        case 127:
            return 0;
        default:
            return WH_STATUS_NOT_SUPPORTED;
        }
    case 2:
        if (sub == 0)
            return 0;
        // Answers from a flag that wh_tessel_new_state turns on and wh_tessel_set_capability can
        // change, so it starts out as yes.
        if (sub == 1)
            return (misc & (1u << 27)) ? 0 : 1;
        return (t->mic_mode & 4) ? 1 : 0;
    case 3:
        // Answers 1 when both MIC keys share an entry, which attach records for MAC version 7 and
        // up.
        return (t->mic_mode & 4) ? 1 : 0;
    case 4:
        return t->ani_mib_mode ? 0 : 1;
    case 5:
        if (sub == 0)
            return 0;
        // Reads the live register, the same bit that wh_tessel_set_capability changes, so the chip
        // has to be awake.
        if (sub == 1)
            return (wh_reg_read(hal, 0xa208) & (1u << 13)) ? 0 : 1;
        return WH_STATUS_INVALID_ARG;
    case 16:
        if (sub == 1)
            return t->priv_byte95 ? 0 : 1;
        return 0;
    case 17:
        if (sub == 0)
            return t->ee.a_enabled ? 0 : 1;
        if (sub == 1)
            return (t->ee.b_enabled || t->ee.g_enabled) ? 0 : 1;
        return 1;
    case 19:
        if (sub == 0)
            return 0;
        if (sub == 1)
            return (misc & (1u << 31)) ? 0 : 1;
        return WH_STATUS_INVALID_ARG;
    case 20:
        if (sub == 0)
            return (hal->caps.cap_word1 & (1u << 19)) ? 0 : NOT_SUPPORTED;
        if (sub == 1)
            return (t->mic_mode & 8) ? 0 : 1;
        return WH_STATUS_INVALID_ARG;
    case 22:
        return (v > 5 || (v == 5 && hal->mac_rev >= 8)) ? 0 : NOT_SUPPORTED;
    case 25:
        // Repacks the EEPROM word: bit 1 moves to bit 16, and bits 2 to 7 move down to bits 0 to
        // 5. A word of 0x0e therefore gives 0x10003.
        if (sub == 2) {
            *value = (((t->rfkill_cfg >> 1) & 1u) << 16) | ((t->rfkill_cfg >> 2) & 0x3f);
            return 0;
        }
        if (sub == 3)
            return wh_tessel_group_9_14(hal) ? NOT_SUPPORTED : 0;
        break;
    case 26:
        *value = t->txpow_limits & 0x3f;
        return 0;
    case 27:
        *value = (t->txpow_limits >> 8) & 0x3f;
        return 0;
    // The shared record keeps one field for two of these ids each.
    case 71:
        *value = t->ee.device_type;
        return 0;
    case 73:
        *value = 0;
        return 0;
    case 82:
        *value = 4;
        return 0;
    // The value is cleared even though the query is refused, so a caller that ignores the status
    // reads 0 and not leftover memory.
    case 79:
    case 95:
        *value = 0;
        return WH_STATUS_NOT_SUPPORTED;
    case 114:
    case 115:
        *value = 1;
        return 0;
    default:
        break;
    }
    return wh_get_capability(hal, id, sub, value);
}

// Returns 1 once a setting has been taken. The cases handled here leave status alone; other ids
// are passed to wh_set_capability along with it.
int wh_tessel_set_capability(wyn_hal *hal, ULONG id, ULONG sub, ULONG value, ULONG *status)
{
    wh_tessel_priv *t = wh_tessel(hal);
    switch (id) {
    // Changes only the software flag. No register is written here.
    case 2:
        if (value)
            hal->keycache_flags |= 1u << 27;
        else
            hal->keycache_flags &= ~(1u << 27);
        return 1;
    case 19:
        if (value)
            hal->keycache_flags |= 1u << 31;
        else
            hal->keycache_flags &= ~(1u << 31);
        return 1;
    case 20:
        // Without the hardware bit the request goes on to the shared routine and mic_mode is left
        // unchanged.
        if (!(hal->caps.cap_word1 & (1u << 19)))
            break;
        if (value)
            t->mic_mode |= 8;
        else
            t->mic_mode &= ~8u;
        return 1;
    case 5: {
        ULONG r = wh_reg_read(hal, 0xa208);
        wh_reg_write(hal, 0xa208, value ? (r | (1u << 13)) : (r & ~(1u << 13)));
        return 1;
    }
    case 11:
        // Only bits 1 and 2 are accepted, so 7 is stored as 6. The masked value is kept in the
        // handle as well as written to the register.
        hal->cap11_value = value & 6;
        wh_reg_write(hal, 0x8048, hal->cap11_value);
        return 1;
    case 16:
        t->priv_byte95 = value != 0;
        return 1;
    case 26:
    case 27: {
        // The offset is widened as a signed number, so a negative one lowers the limit: 20 with an
        // offset of -4 gives 16. The cap keeps the sum within its six bits, so 60 with an offset
        // of 5 gives 63.
        ULONG sum = value + static_cast<ULONG>(static_cast<LONG>(t->power_index_offset));
        if (sum > 63)
            sum = 63;
        ULONG shift = id == 26 ? 0 : 8;
        // Replaces one field and keeps the others. For id 27 and a sum of 20, 0x3f3f3f becomes
        // 0x3f143f, and the whole word is then written to the chip.
        t->txpow_limits = (t->txpow_limits & ~(0x3fu << shift)) | (sum << shift);
        wh_reg_write(hal, 0x80e8, t->txpow_limits);
        return 1;
    }
    default:
        break;
    }
    return wh_set_capability(hal, id, sub, value, status);
}

int wh_tessel_diag_request(wyn_hal *hal, ULONG request, const void *in, ULONG in_size, void *out,
                           ULONG *out_size)
{
    return wh_get_diag_state(hal, request, in, in_size, out, out_size, WH_DIAG_EXTERNAL) ? 1 : 0;
}

// ---- Channels ----------------------------------------------------------------------------------------
int wh_tessel_check_channel(wyn_hal *hal, const wyn_hal_channel *chan)
{
    // The lookup needs somewhere to put the channel it finds, but only whether it succeeded is
    // reported.
    wyn_hal_reg_channel rc;
    return wyn_hal_lookup_channel(hal, chan, &rc) ? 1 : 0;
}

int wh_tessel_get_channel_edges(wyn_hal *hal, ULONG flags, USHORT *low, USHORT *high)
{
    const wyn_eeprom_tessel &ee = wh_tessel(hal)->ee;
    // 5 GHz is tested first, so it wins when both flags are given. When the answer is 0, low and
    // high are left unwritten.
    if (flags & WH_CHAN_5GHZ) {
        *low = 4915;
        *high = 6100;
        return 1;
    }
    if ((flags & WH_CHAN_2GHZ) && (ee.b_enabled || ee.g_enabled)) {
        *low = 2312;
        *high = 2732;
        return 1;
    }
    return 0;
}

ULONG wh_tessel_get_wireless_modes(wyn_hal *hal)
{
    const wyn_eeprom_tessel &ee = wh_tessel(hal)->ee;
    ULONG m = 0;
    // Each band adds its base bits, plus the turbo bits unless they are disabled. 5 GHz without
    // turbo, together with b and with g without turbo, gives 0x1, 0x4 and 0x8, or 0xd.
    if (ee.a_enabled)
        m |= ee.turbo5_disable ? 0x1 : 0x43;
    if (ee.b_enabled)
        m |= 0x4;
    if (ee.g_enabled)
        m |= ee.turbo2_disable ? 0x8 : 0x28;
    return m;
}

// Only the first of the six values is measured. The rest are cleared so that code written for
// several chains does not read leftovers, and the caller's array must hold all six.
void wh_tessel_get_chan_noise_values(wyn_hal *hal, SHORT out[6], const wyn_hal_channel *chan)
{
    out[0] = wh_get_chan_noise(hal, chan);
    for (int i = 1; i < 6; i++)
        out[i] = 0;
}

// Slot 234: the RF back end's maximum and minimum power of each channel.
int wh_tessel_rf_call(wyn_hal *hal, wyn_hal_chan_entry *entries, ULONG count)
{
    wh_tessel_rf &rf = wh_tessel(hal)->rf;
    // A back end without this hook counts as success, and the entries are left as the caller
    // passed them.
    return rf.chan_power ? rf.chan_power(hal, entries, count) : 1;
}

// Swaps the transmit start slot in this handle's own table. Any choice other than 1 installs the
// hold routine, which reports success without writing the start register, so frames queued that
// way do not go out.
void wh_tessel_select_tx_start(wyn_hal *hal, ULONG choice)
{
    hal->ops.wh_start_tx_dma = choice == 1 ? wh_tessel_start_tx_dma : wh_tessel_tx_start_hold;
}

int wh_tessel_tx_start_hold(wyn_hal *hal, ULONG)
{
    // The record is needed only to make the call; what matters is the mark left on the current
    // channel.
    wh_tessel_chan_mark m;
    wh_tessel_mark_channel(hal, &m);
    return 1;
}

// A handle that was never put on a channel has nothing to mark: the record
// comes back empty.
int wh_tessel_mark_channel(wyn_hal *hal, wh_tessel_chan_mark *out)
{
    std::memset(out, 0, sizeof *out);
    // The current channel is read only after the hold is taken, and the pointer is not used after
    // the release. An early return added between the two would leave the hold in place.
    wyn_hal_chan_hold(hal);
    wyn_hal_reg_channel *c = hal->curchan;
    if (c) {
        // The mark is set before the flags are copied, so the record already shows it.
        c->chan.priv_flags |= 0x08;
        out->freq = c->chan.freq;
        out->flags = c->chan.flags;
        out->priv[0] = c->chan.priv_flags;
        out->priv[1] = c->max_reg_power;
    }
    wyn_hal_chan_release(hal);
    return 0;
}

// ---- Detach ----------------------------------------------------------------------------------------
void wh_tessel_detach(wyn_hal *hal)
{
    wh_tessel_priv *t = wh_tessel(hal);
    // Wakes the chip first, because the steps up to wh_tessel_disable may need its registers. It
    // goes to the other power mode only once they are done.
    wh_tessel_set_power_mode(hal, 0, 1);
    wh_tessel_ani_detach(hal);
    // Still null when attach fails before the RF back end has been set up.
    if (t->rf.detach)
        t->rf.detach(hal);
    wh_tessel_disable(hal);
    wh_tessel_set_power_mode(hal, 1, 1);
    wh_tessel_eeprom_free(hal, &t->ee);
    // Comes last because the private state is part of the same block. Both hal and t are invalid
    // afterwards.
    wyn_hal_free(hal->memhandle, hal);
}

// ---- Attach ----------------------------------------------------------------------------------------
namespace {

// Frees the handle and returns null, so attach can leave with a single statement. The caller must
// not touch hal, or any pointer into it, after this.
wyn_hal *fail(wyn_hal *hal, ULONG *status, ULONG s)
{
    wh_tessel_detach(hal);
    *status = s;
    return nullptr;
}

} // namespace

// Brings a device up in a fixed order: wake, identify, reset, self test, radio, EEPROM,
// capabilities, RF back end, MAC address. Later steps rely on fields filled by earlier ones. On
// success the caller owns the handle and gives it up through wh_tessel_detach; on failure
// everything is already released and status has the reason.
wyn_hal *wh_tessel_attach(USHORT devid, PVOID osh, wyn_softc *dev, ULONG bus_tag, ULONG bus_handle,
                          ULONG extra, wyn_hal_memhandle *mh, const wyn_hal_config *cfg, ULONG *status)
{
    wyn_hal *hal = wh_tessel_new_state(devid, osh, dev, bus_tag, bus_handle, extra, mh, cfg, status);
    if (!hal)
        return nullptr;
    wh_tessel_priv *t = wh_tessel(hal);
    wyn_eeprom_tessel &ee = t->ee;
    // The lower MAC's device begins with its WMI handle.
    if (dev)
        std::memcpy(&hal->wmi, dev, sizeof hal->wmi);

    // Must come before the first register read below, and after the WMI handle has been copied,
    // since register access goes through it.
    if (!wh_tessel_set_power_mode(hal, 0, 1))
        return fail(hal, status, WH_STATUS_NO_POWER);
    ULONG id = wh_reg_read(hal, 0x4020) & 0xff;
    // The high nibble is the version and the low nibble the revision, so 0xa3 is version 10,
    // revision 3.
    hal->mac_version = id >> 4;
    hal->mac_rev = static_cast<USHORT>(id & 0xf);
    const ULONG v = hal->mac_version;
    if (!wh_tessel_mac_supported(v, hal->mac_rev))
        return fail(hal, status, WH_STATUS_NOT_SUPPORTED);

    // The same versions as wh_tessel_group_9_14, but without the pcie flag, which is only decided
    // in the switch below.
    const bool pcie_chip = v == 9 || v == 14 || (v == 10 && hal->mac_rev <= 3);
    // Bits 3 and 4 tell the bus type. 0 is accepted only for the chips named above and sets the
    // pcie flag, 2 continues without it, and 1 and 3 are refused.
    switch ((wh_reg_read(hal, 0x4010) >> 3) & 3) {
    case 0:
        if (!pcie_chip)
            return fail(hal, status, WH_TESSEL_STATUS_EEPROM_SIZE);
        t->pcie = 1;
        break;
    case 2:
        break;
    default:
        return fail(hal, status, WH_TESSEL_STATUS_EEPROM_SIZE);
    }

    if (!wh_tessel_chip_reset(hal, nullptr))
        return fail(hal, status, WH_STATUS_NO_POWER);
    hal->phy_rev = static_cast<USHORT>(wh_reg_read(hal, 0x9818));

    if (pcie_chip && t->pcie) {
        USHORT w;
        // A failed read is not fatal: the variant keeps the value it had, and the link is still
        // configured.
        if (wh_tessel_eeprom_read(hal, 2, &w))
            t->serdes_variant = w == 0x40 ? 0 : 1;
        wh_tessel_config_pcie(hal, 0, 0);
    }
    if (!wh_tessel_register_test(hal))
        return fail(hal, status, WH_TESSEL_STATUS_SELFTEST);
    if (wh_tessel_eeprom_option_set(hal))
        hal->hal_flags |= 2;
    else
        hal->hal_flags &= ~2u;
    if (v >= 5)
        wh_reg_rmw(hal, 0x4010, 0, 1u << 12);

    // Selects the radio whose revision is read next. The value 0x4007 further down selects the 2.4
    // GHz one in the same way.
    wh_reg_write(hal, 0x9800, 7);
    hal->analog5_rev = wh_tessel_get_radio_rev(hal);
    // A radio that reports 0 gets a default chosen by MAC version, because the checks below and
    // the capability code work from its major number.
    if (hal->analog5_rev == 0) {
        if (v == 5 && hal->mac_rev == 9 && hal->phy_rev == 0x43)
            hal->analog5_rev = 0x46;
        else if (v == 7 || v == 11)
            hal->analog5_rev = 0x51;
        else if (v == 9 || v == 10)
            hal->analog5_rev = 0x62;
        else if (v == 14 || v == 15)
            hal->analog5_rev = 0xa2;
    }
    // Refuses major 3 with a minor below 5, so 0x34 fails and 0x35 passes. Versions 9 and 10 are
    // exempt.
    if (v != 9 && v != 10 && ((hal->analog5_rev >> 4) & 0xf) == 3 && (hal->analog5_rev & 0xf) < 5)
        return fail(hal, status, WH_STATUS_NOT_SUPPORTED);

    USHORT w;
    if (!wh_tessel_eeprom_read(hal, 0xc1, &w))
        return fail(hal, status, WH_TESSEL_STATUS_EEPROM_READ);
    // The layout has to be known to be recent enough before anything is parsed from it.
    if (w < 0x3002)
        return fail(hal, status, WH_TESSEL_STATUS_EEPROM_VERSION);
    ee.version = w;
    if (!wh_tessel_eeprom_read(hal, wh_tessel_group_9_14(hal) ? 1 : 0x3f, &w))
        return fail(hal, status, WH_TESSEL_STATUS_EEPROM_READ);
    ee.protect = w;
    // The content is checked first, then defaults are laid down, then parsing fills in the real
    // values. Setting the defaults after the parse would overwrite them.
    ULONG s = wh_tessel_eeprom_check(hal);
    if (s != WH_STATUS_OK)
        return fail(hal, status, s);
    wh_tessel_eeprom_defaults(&ee);
    if (!wh_tessel_eeprom_parse(hal, &ee))
        return fail(hal, status, WH_TESSEL_STATUS_EEPROM_READ);
    wh_tessel_eeprom_fix_spurs(hal, &ee);
    // Failure to read this word does not stop attach; rfkill_present just stays 0 and the
    // capability is not offered.
    if (ee.rfkill && wh_tessel_eeprom_read(hal, 15, &w)) {
        t->rfkill_cfg = w;
        t->rfkill_present = 1;
    }

    // A radio with major number 1 needs a second one for 2.4 GHz, which must report major 2. The
    // first radio is selected again before the result is judged, and each switch gets 2 ms to
    // settle.
    if (ee.b_enabled && ((hal->analog5_rev >> 4) & 0xf) == 1) {
        wh_reg_write(hal, 0x9800, 0x4007);
        wh_delay_us(2000);
        hal->analog2_rev = wh_tessel_get_radio_rev(hal);
        wh_reg_write(hal, 0x9800, 7);
        wh_delay_us(2000);
        if (((hal->analog2_rev >> 4) & 0xf) != 2)
            return fail(hal, status, WH_STATUS_NOT_SUPPORTED);
    }

    if (!wh_tessel_eeprom_read(hal, 0xbf, &w))
        return fail(hal, status, WH_TESSEL_STATUS_EEPROM_READ);
    wh_tessel_read_eeprom_string(hal);
    ee.regdomain = w;
    t->regdomain = w;
    if (v >= 7)
        t->mic_mode |= 4; // both MIC keys in one entry

    // Placed after the radio, rfkill and regulatory values are stored, since it copies or tests
    // all of them.
    if (!wh_tessel_fill_capabilities(hal))
        return fail(hal, status, WH_TESSEL_STATUS_EEPROM_READ);

    s = wh_tessel_rf_attach(hal);
    if (s != WH_STATUS_OK)
        return fail(hal, status, s);
    // This slot depends on the RF back end, so it can only be filled once that has attached.
    hal->ops.wh_get_chan_nf_adjust = t->rf.nf_adjust;
    wh_tessel_init_gain_opt(hal);

    ULONG sum = 0;
    for (ULONG i = 0; i < 3; i++) {
        if (!wh_tessel_eeprom_read(hal, 0x1f - i, &w))
            return fail(hal, status, WH_TESSEL_STATUS_EEPROM_READ);
        sum += w;
        // The words are read from 0x1f down to 0x1d, high byte first: 0x1234 at 0x1f gives 0x12
        // and 0x34 as the first two bytes.
        hal->macaddr[2 * i] = static_cast<UCHAR>(w >> 8);
        hal->macaddr[2 * i + 1] = static_cast<UCHAR>(w);
    }
    // A sum of 0 means that all three words are zero, and 0x2fffd is three times 0xffff, so it
    // means that all are blank. No other contents can give either sum.
    if (sum == 0 || sum == 0x2fffd)
        return fail(hal, status, WH_STATUS_BAD_MAC);

    wh_tessel_ani_attach(hal);
    *status = WH_STATUS_OK;
    return hal;
}
