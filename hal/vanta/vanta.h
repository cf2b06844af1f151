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
