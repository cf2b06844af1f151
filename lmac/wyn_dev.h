// The lower MAC's device as the layers above reach it: the device record,
// its operation table (whose slot numbers are fixed, since the glue, the
// bridge and the device features call them by slot), the upper-layer
// callback table, and the entry points called by name.
#pragma once
#include <atomic>
#include <cstddef>
#include "hal/wyn_hal.h"
#include "lmac/wyn_node.h" // node records: ops slots 13-16, 252, 260, 264, 265
#include "lmac/wyn_htc_tx.h" // HTC host side: transmit headers and endpoints
#include "lmac/wyn_rx.h"     // HTC host side: receive header, tasklet, reordering
#include "lmac/wyn_rx_seqgap.h" // the receive sequence-gap detector
#include "lmac/wyn_timer.h"
#include "lmac/wyn_gen_timer.h" // generic timers: ops slots 216, 238-241
#include "lmac/wyn_txdesc.h"   // buffer records and descriptor blocks
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "platform/types.h"

struct wyn_softc;
struct wyn_hw_os_block;
struct wyn_hal_memhandle;
struct wmi_handle;
struct HtcTarget;
struct wbuf;
struct wyn_rate_softc;
struct wyn_led;
struct wyn_rfkill;
struct wyn_wow_info;
struct wyn_spectral;
struct pktlog_info;
struct wyn_fast_antdiv;
struct wyn_slow_antdiv;
struct wyn_antcfg;

// ---- Upper-layer callbacks ------------------------------------------------------------------
typedef void (*wyn_dev_cb_fn)(PVOID upper);
typedef void (*wyn_dev_slot_fn)(void);

// The beacon timing of a vap, filled by callback slot 5.
struct wyn_beacon_cfg {
    USHORT beacon_interval;   // TU
    USHORT listen_interval;
    USHORT dtim_period;
    USHORT bmiss_timeout;     // TU
    UCHAR dtim_count;
    ULONGLONG last_tsf;
};

// The completion status of a transmitted frame as the lower MAC hands it up.
struct wyn_tx_status {
    ULONG ts_word;
    ULONG ts_flags;           // bit 0 failed, bit 1 filtered
    UCHAR ts_byte;
    ULONG ts_word4;
};

// The per-frame transmit control record; the glue fills it, the transmit
// road reads it.
struct wyn_tx_control {
    ULONG keytype;
    USHORT frmlen;
    USHORT tidno;             // the node's transmit TID record
    USHORT flags;             // frame flags; 0x40 short preamble
    PVOID an;                 // lower-MAC node
    ULONG if_id;
    ULONG qnum;
    ULONG kind_flags;
    ULONG kind;
    ULONG protect;
    ULONG keyix;
    USHORT txpower;
    USHORT seqno;
    ULONG rate_hint;          // management rate for beacons
    ULONG mcast_rate;
    USHORT nextfraglen;
    UCHAR rsvd1[6];
    UCHAR tgt_node_index;
    UCHAR tgt_vap_index;      // the firmware's index of the sending vap
};

// Slots marked "node" receive an upper-MAC node instead of the upper handle.
struct wyn_dev_callbacks {
    ULONG (*get_netif_settings)(PVOID upper);                                    // 0
    void (*mcast_hash_merge)(PVOID upper, ULONG filter[2]);                      // 1
    int (*setup_channel_list)(PVOID upper, ULONG cmd, const wyn_hal_chan_entry *list, ULONG count,
                              const UCHAR *classes, ULONG nclasses, USHORT country); // 2
    void (*vap_state_event)(PVOID upper, ULONG if_id, ULONG event);              // 3: no caller below
    void (*txpow_changed)(PVOID upper, USHORT limit, ULONG txpow);               // 4
    void (*get_beacon_config)(PVOID upper, ULONG if_id, wyn_beacon_cfg *cfg);    // 5
    wbuf *(*beacon_alloc)(PVOID upper, ULONG if_id, PVOID *out, wyn_tx_control *ctl); // 6
    int (*beacon_update)(PVOID upper, ULONG if_id, PVOID *out, wbuf *frame, int mcast); // 7
    wyn_dev_cb_fn bmiss;                                                         // 8: beacon miss
    wyn_dev_cb_fn sta_vap_notify;                                                // 9
    wyn_dev_cb_fn sta_last_mcast;                                                // 10
    wyn_dev_cb_fn sta_dtim;                                                      // 11
    int (*send_bar)(PVOID node, ULONG tid, ULONG seq);                           // 12: node
    void (*tx_drained)(PVOID upper, ULONG pending);                              // 13
    void (*tx_complete)(wbuf *frame, const wyn_tx_status *ts);                   // 14: no handle
    void (*node_ack_rssi)(PVOID node, LONG *rssi);                               // 15: node
    int (*rx_indicate)(PVOID upper, wbuf *frame, const wyn_rx_status *rs, ULONG keyix); // 16
    int (*rx_node_input)(PVOID node, wbuf *frame, const wyn_rx_status *rs);      // 17: node
    int (*cwm_macmode)(PVOID upper);                                             // 18
    void (*cwm_set_ht40)(PVOID upper);                                           // 19: no caller below
    void (*cwm_set_ht20)(PVOID upper);                                           // 20: no caller below
    void (*country_rx)(PVOID upper, wbuf *frame, ULONG a, ULONG b);              // 21: no caller below
    wyn_dev_slot_fn rsvd22;
    void (*setup_rate_set)(PVOID upper, ULONG mode, ULONG kind, const wyn_hal_rate_table *rt); // 23
    void (*node_txrate)(PVOID node, ULONG rate);                                 // 24: node
    int (*rate_vap_update)(PVOID upper, PVOID vap);                              // 25
    int (*rate_newassoc)(PVOID upper, PVOID node, int isnew);                    // 26
    wyn_dev_cb_fn drain_amsdu;                                                   // 27
    int (*node_extradelim)(PVOID node);                                          // 28: node
    void (*event_message)(PVOID upper, const UCHAR *msg, ULONG length);          // 29
    // 30 and 35: hdr is the received frame, len bytes long; lookup 1 only for
    // a caller that holds the node table's lock.
    void (*rx_ps_track)(PVOID upper, const UCHAR *hdr, ULONG len, ULONG keyix, int lookup); // 30
    void (*uapsd_eosp_done)(PVOID node, wbuf *frame, int keep_count);            // 31: node
    wbuf *(*qosnull_alloc)(PVOID upper);                                         // 32
    wbuf *(*qosnull_build)(PVOID node, wbuf *frame, ULONG ac);                   // 33: node
    void (*node_release)(PVOID node, wbuf *frame);                               // 34: node
    void (*rx_uapsd_trigger)(PVOID upper, const UCHAR *hdr, ULONG len, ULONG keyix, int check, ULONG ignored); // 35
    USHORT (*node_max_txtime)(PVOID node);                                       // 36: node
    UCHAR (*tgt_node_index)(PVOID upper, PVOID node);                            // 37
    int (*wme_update)(PVOID upper);                                              // 38
    UCHAR (*tgt_vap_index)(PVOID upper, PVOID node);                             // 39
    wyn_dev_slot_fn rsvd40;                                                      // 40: the OS's empty routine
    wbuf *(*cfend_alloc)(PVOID upper);                                           // 41
    PVOID (*frame_payload)(PVOID upper, wbuf *frame, PVOID node, const UCHAR *hdr, ULONG keyix); // 42
    void (*wds_peer_addr)(PVOID upper, const UCHAR *hdr, UCHAR out[6]);          // 43
    void (*stbc_config)(PVOID upper, ULONG enable, ULONG transmit);              // 44
    void (*ldpc_config)(PVOID upper, ULONG enable);                              // 45
    LONG (*is_wow_asleep)(PVOID upper);                                          // 46
};
#define WYN_CB_AT(f, n) static_assert(offsetof(wyn_dev_callbacks, f) == (n) * sizeof(void *), #f);
WYN_CB_AT(setup_channel_list, 2) WYN_CB_AT(txpow_changed, 4) WYN_CB_AT(get_beacon_config, 5)
WYN_CB_AT(bmiss, 8) WYN_CB_AT(tx_complete, 14) WYN_CB_AT(cwm_macmode, 18) WYN_CB_AT(setup_rate_set, 23)
WYN_CB_AT(event_message, 29) WYN_CB_AT(qosnull_alloc, 32) WYN_CB_AT(wme_update, 38)
WYN_CB_AT(rsvd40, 40) WYN_CB_AT(wds_peer_addr, 43) WYN_CB_AT(stbc_config, 44) WYN_CB_AT(is_wow_asleep, 46)
#undef WYN_CB_AT
static_assert(sizeof(wyn_dev_callbacks) == 47 * sizeof(void *));

// ---- Flag words ----------------------------------------------------------------------------------
enum wyn_flags : ULONG {
    WYN_F_INVALID = 1u << 0,
    WYN_F_CAP4 = 1u << 1,
    WYN_F_CAP5 = 1u << 2,
    WYN_F_CAP5_ON = 1u << 3,
    WYN_F_WME_QUEUES = 1u << 5,
    WYN_F_IBSS_HOST_BEACON = 1u << 7,
    WYN_F_CAP16 = 1u << 8,
    WYN_F_BSSID_MASK = 1u << 13,
    WYN_F_CAP20 = 1u << 14,
    WYN_F_SCANNING = 1u << 15,
    WYN_F_CIPHER5 = 1u << 18,
    WYN_F_BIT19 = 1u << 19,
    WYN_F_RFKILL = 1u << 22,
    WYN_F_HW_RADIO_ON = 1u << 24,
    WYN_F_SW_RADIO_ON = 1u << 25,
    WYN_F_TXAGGR = 1u << 26,
    WYN_F_RXAGGR = 1u << 27,
    WYN_F_CAP48 = 1u << 28,
    WYN_F_WAIT_BEACON = 1u << 29,
};
constexpr ULONG WYN_F_RADIO_ON = WYN_F_HW_RADIO_ON | WYN_F_SW_RADIO_ON;

enum wyn_flags2 : ULONG {
    WYN_F2_CAP40 = 1u << 2,
    WYN_F2_CAP30 = 1u << 3,
    WYN_F2_CAP96 = 1u << 4,
    WYN_F2_CAP59 = 1u << 5,
    WYN_F2_CAP58_SHIFT = 6,
    WYN_F2_CAP58 = 3u << 6,
    WYN_F2_BIT9 = 1u << 9,
    WYN_F2_SWRETRY = 1u << 10,
    WYN_F2_UAPSD_QUEUE = 1u << 12,
    WYN_F2_WOW_CAPABLE = 1u << 13,
    WYN_F2_WOW_SLEEP = 1u << 14,
    WYN_F2_OPT0 = 1u << 16,
    WYN_F2_OPT1 = 1u << 17,
    WYN_F2_OPT2 = 1u << 18,
    WYN_F2_OPT3 = 1u << 19,
    WYN_F2_WOW_OFFLOAD = 1u << 20,
    WYN_F2_SLOW_ANTDIV = 1u << 27,
    WYN_F2_REMOVED = 1u << 28,
    WYN_F2_GPIO_ARMED = 1u << 29,
    WYN_F2_GEN_TIMERS = 1u << 30,
    WYN_F2_FAST_ANTDIV = 1u << 31,
};

enum wyn_flags3 : ULONG {
    WYN_F3_FAST_ANTDIV = 1u << 0,
    WYN_F3_GPIO_FIRED = 1u << 1,
    WYN_F3_RX_FIFO = 1u << 2,
    WYN_F3_PERIODIC = 1u << 3,
    WYN_F3_CAP92 = 1u << 4,
    WYN_F3_LDPC = 1u << 5,
    WYN_F3_CAP101 = 1u << 6,
    WYN_F3_CAP104 = 1u << 7,
    WYN_F3_RX_TASKLET = 1u << 8,
    WYN_F3_CAP110 = 1u << 9,
    WYN_F3_OPT10 = 1u << 10,
    WYN_F3_OPT11 = 1u << 11,
    WYN_F3_PS_WMI_INTR = 1u << 12,
    WYN_F3_INTERNAL_RESET = 1u << 13,
    WYN_F3_BIT14 = 1u << 14,
    WYN_F3_IGNORE_NO_BA = 1u << 15, // the upper MAC: no reset for an aggregate without a block ack
};

// ---- The configuration block -----------------------------------------------------------------
// The LED part of the block, in its order (image bytes 118 to 143).
struct wyn_led_config {
    UCHAR pin[3];                 // GPIO pin of each LED
    UCHAR act_hi[3];              // non-zero: lit by a high level
    UCHAR wifi_led;
    UCHAR soft_led;
    UCHAR swap;                   // link and activity LEDs exchange roles
    USHORT func[3];               // function words: link, activity, connection
    UCHAR mode;
    UCHAR link_default_on;
    UCHAR disable_chip_state;
    UCHAR shared[3];
    ULONG override_word;          // mode 7: bit 0 link, bit 3 activity
};

// The registry-derived block the miniport hands to attach, decoded from its
// byte image (the lower-MAC settings group) by wyn_reg_parm_decode.
struct wyn_reg_parm {
    ULONG debug_mask;
    UCHAR macaddr[6];
    UCHAR led_cfg38;
    UCHAR led_cfg37;
    UCHAR ext_chan_mode;
    USHORT txpow_override;
    USHORT regdomain;
    char country[3];
    ULONG country_wins;
    ULONG wmode_select;
    ULONG wmode_adhoc;
    UCHAR cfg15;
    UCHAR cfg16;
    UCHAR aggr_enable;
    UCHAR rx_aggr;
    UCHAR feature_b;
    ULONG aggr_limit;
    ULONG aggr_subframes;
    UCHAR cap40_byte;
    ULONG cap40_word;
    UCHAR spectral_enable;
    UCHAR spectral_ss_count;      // scan count a re-armed scan programs
    UCHAR spectral_ss_period;
    UCHAR spectral_fft_period;
    ULONG rb_mode;
    USHORT rb_timeout;
    UCHAR rb_threshold;
    UCHAR chainmask[4];           // tx, rx, legacy tx, legacy rx; 0 = ask the hardware
    UCHAR five[5];
    UCHAR option[4];
    UCHAR byte_a;
    UCHAR rfkill_disable;
    UCHAR byte_b;
    UCHAR slow_antdiv;
    UCHAR slow_antdiv_byte;
    ULONG slow_antdiv_time[2];
    UCHAR query_cap58_59;
    UCHAR query_cap99;
    UCHAR gpio_pin;               // 0 = none
    UCHAR gpio_force;
    UCHAR timer1ms_enable;
    UCHAR timer1ms_period;
    ULONG cfg69;
    UCHAR option_bits[2];
    UCHAR antcfg_enable;
    UCHAR cap96_disable;
    UCHAR scan_end;
    UCHAR spectral_drop;          // at most one sample message per 300 ms
    USHORT spectral_dc_mask;      // bits 1-2: low bits cleared in an FFT report's DC bin
    UCHAR bus_pwrsave_off;        // the open writes the bus power-save byte off
    ULONG aggr_prot_max;          // the third rate-series setting a join takes
    wyn_led_config led;
    UCHAR rfkill_debounce;        // re-read a switch reading on at open
    UCHAR paprd_enable;           // from the attach arguments, not the block
    UCHAR wake_signal;            // the bus word of an armed device asks for the wake signal
    // Antenna training's fixed configuration (main LNA, alternative LNA,
    // keep switch, receive switch, transmit switch) and fast diversity's
    // forced bias; "auto" leaves the computed bias alone.
    UCHAR antcfg_fixed[5];
    UCHAR force_bias;
    UCHAR force_bias_auto;
    ULONG sw_retry_limit;         // not carried by the registry image: 0
};
constexpr ULONG WYN_REG_PARM_IMAGE_LEN = 192;
// Decodes the byte image (null gives all zero).
void wyn_reg_parm_decode(const UCHAR *image, wyn_reg_parm *out);

// ---- Records of the device ---------------------------------------------------------------------
struct wyn_config {
    UCHAR txchainmask;
    UCHAR rxchainmask;
    UCHAR txchainmasklegacy;
    UCHAR rxchainmasklegacy;
    UCHAR chainmask_sel;          // id 5
    ULONG ampdu_limit;            // id 7
    ULONG ampdu_subframes;        // id 8
    ULONG cap40_word;
    ULONG txrs[3];                // ids 9-11
    ULONG txrs_word;              // the item "rtsProtectionEnable": 1 asks RTS for data frames
    ULONG country_code;
    ULONG ext_chan_mode;
    SHORT txpow_offset2G;
    SHORT txpow_offset5G;
    SHORT txpow_changed;
    USHORT txpowlimit2G;          // id 12
    USHORT txpowlimit5G;          // id 13
    USHORT txpow_override;        // id 14
    USHORT txpow_scale;           // id 20
    UCHAR cfg15;
    UCHAR cfg16;
    UCHAR hw112;
    UCHAR cabq_readytime;         // id 18
    UCHAR block_byte;
};

// Per-vap statistics as the upper MAC reads them.
// A per-mode statistics record: 64-bit counters, each counting up from
// the last clear.
constexpr int WYN_VAP_STATS_COUNTERS = 10;
struct wyn_vap_stats {
    ULONGLONG counters[WYN_VAP_STATS_COUNTERS];
};
// The device statistics area (ops slot 109). Its first three words count
// the frames the transmit road freed because the buffer in front of them
// had no room for the headers it puts there: management frames (their
// 16 bytes), data frames (their 24) and data frames left without the HTC
// header's 8 behind their own. They only grow, with atomic additions; the
// send path reads them to decide on copying frames into buffers of its own.
constexpr ULONG WYN_DEV_STAT_MGMT_NO_HEADROOM = 0;
constexpr ULONG WYN_DEV_STAT_DATA_NO_HEADROOM = 1;
constexpr ULONG WYN_DEV_STAT_HTC_NO_HEADROOM = 2;
struct wyn_dev_stats {
    ULONG words[16];
};

// Counts of the interrupt service routine.
struct wyn_intr_stats {
    ULONG fatal;            // 0x40000000
    ULONG beacon_miss;      // 0x40000
    ULONG rx_overrun;       // 0x20
    ULONG rx_eol;           // 0x10
    ULONG tx_underrun;      // 0x800
    ULONG bit29;            // 0x20000000
    ULONG bit28;            // 0x10000000
    ULONG mib;              // 0x1000
    ULONG beacon_rssi;      // 0x20000
    ULONG watchdog_resets;  // 0x400
};
constexpr ULONG WYN_NUM_VAP_STATS = 12;

// The hardware transmit queue record: lmac/wyn_txdesc.h.
constexpr int WYN_NUM_TXQ = 10;

// The list a hardware queue's frames wait on during a reset.
struct wyn_resetq {
    KSPIN_LOCK lock;
    wbuf *head;
};

// The power bookkeeping: wake holds and the chip's state.
struct wyn_pwrsave {
    volatile LONG hold_count;
    ULONG restore_state;
    ULONG state;                  // 0 awake, 1 full sleep, 2 network sleep
    ULONG restoring;
    ULONG target_state;           // what the transition is asked to enter
    ULONG netsleep_deferred;      // network sleep asked while a beacon was awaited
};

// The calibration work item.
struct wyn_os_work_item {
    volatile LONG running;
    PVOID arg;
    void (*callback)(PVOID);
    PVOID osdev;
    ULONG marker;                 // 0xfe00dc88 live, 0xfe00dc44 freed
};

struct wyn_hwmap_entry {
    ULONG rate_kbps;
    UCHAR ieeerate;
    USHORT led_on;
    USHORT led_off;
};

// A mode change rewrites the rate maps while the receive and send roads read
// them: every element is read and written as one atomic access.
inline UCHAR wyn_rixmap_get(const UCHAR *map, ULONG code) { return __atomic_load_n(&map[code & 0xff], __ATOMIC_RELAXED); }
inline wyn_hwmap_entry wyn_hwmap_get(const wyn_hwmap_entry *map, ULONG code)
{
    const wyn_hwmap_entry &e = map[code & 0xff];
    return wyn_hwmap_entry{__atomic_load_n(&e.rate_kbps, __ATOMIC_RELAXED), __atomic_load_n(&e.ieeerate, __ATOMIC_RELAXED),
                           __atomic_load_n(&e.led_on, __ATOMIC_RELAXED), __atomic_load_n(&e.led_off, __ATOMIC_RELAXED)};
}

constexpr int WYN_NUM_MODES = 11;
constexpr ULONG WYN_KEYMAX = 128;
constexpr USHORT WYN_KEY_NONE = 0xFFFF;

// ---- The device --------------------------------------------------------------------------------
constexpr ULONG WYN_RX_STATUS_LEN = WYN_HTC_RX_HDR_LEN; // receive header in front of every frame


// A received frame to the upper MAC through slot 16 of its table; with no
// upper MAC attached the frame is freed and the answer is 0.
int wyn_os_ops_call(wyn_softc *sc, wbuf *frame, const wyn_rx_status *rs, ULONG keyix);

// ---- Operations behind the table's slots ------------------------------------------------------
// Capabilities, configuration and small device operations.
ULONG wyn_get_hw_info(wyn_softc *sc, ULONG type);
ULONG wyn_get_caps(wyn_softc *sc, ULONG id);
int wyn_hal_cap_supported(wyn_softc *sc, ULONG cipher);
int wyn_set_opmode(wyn_softc *sc, ULONG mode);
const wyn_hal_channel *wyn_get_current_channel(wyn_softc *sc);
void wyn_led_scan_start_op(wyn_softc *sc);
void wyn_led_scan_end_op(wyn_softc *sc);
void wyn_led_connect_state_op(wyn_softc *sc, int state);
PVOID wyn_map_handle(wyn_softc *sc);
int wyn_led_gpio_set_op(wyn_softc *sc, int on);
int wyn_update_rfkill_state(wyn_softc *sc);
void wyn_check_gpio_event(wyn_softc *sc);
void wyn_led_suspend_op(wyn_softc *sc);
int wyn_update_chainmask_for_channel(wyn_softc *sc, int flag);
UCHAR wyn_get_dev_param(wyn_softc *sc);
UCHAR wyn_get_defantenna(wyn_softc *sc);
int wyn_get_config(wyn_softc *sc, ULONG id, ULONG *value);
int wyn_set_config(wyn_softc *sc, ULONG id, ULONG *value);
SHORT wyn_get_chan_value(wyn_softc *sc, ULONG freq, ULONG flags);
int wyn_get_chan_chain_values(wyn_softc *sc, ULONG freq, ULONG flags, SHORT values[6]);
int wyn_set_sel_evm(wyn_softc *sc, ULONG value, int query);
int wyn_do_pwrworkaround(wyn_softc *sc, ULONG freq, ULONG flags, int reset);
int wyn_txq_get_param(wyn_softc *sc, ULONG qnum, ULONG param, ULONG *out);
int wyn_txq_set_param(wyn_softc *sc, ULONG qnum, ULONG param, ULONG value);
void wyn_set_hw_cap5(wyn_softc *sc, ULONG value);
void wyn_set_tx_chainmask(wyn_softc *sc, UCHAR mask);
void wyn_set_rx_chainmask_legacy(wyn_softc *sc, UCHAR mask);
void wyn_set_tx_chainmask_legacy(wyn_softc *sc, UCHAR mask);
int wyn_get_cap15(wyn_softc *sc, ULONG *out);
int wyn_get_diag_state(wyn_softc *sc, ULONG value, PVOID out, ULONG *out_size);
void wyn_printreg(wyn_softc *sc, ULONG what);
ULONG wyn_get_mfp_mode(wyn_softc *sc);
void wyn_set_uapsd_pending(wyn_softc *sc);
void wyn_rx_cleanup2(wyn_softc *sc);
// Descriptor-road transmit and receive set-up, clean-up and tasklets (slots
// 40, 41, 45, 50, 51); nothing takes that road on this device.
int wyn_tx_init(wyn_softc *sc, int nbufs);
int wyn_tx_cleanup(wyn_softc *sc);
int wyn_tx_tasklet(wyn_softc *sc);
int wyn_rx_cleanup(wyn_softc *sc);
int wyn_rx_tasklet(wyn_softc *sc, int flush);
void wyn_rx_requeue(wyn_softc *sc, wbuf *frame);
void wyn_hal_rx_monitor(wyn_softc *sc, PVOID a, PVOID b, wbuf *frame);
int wyn_get_set_dev_flag(wyn_softc *sc, int value, int query_only);
int wyn_get_hw_value144(wyn_softc *sc, ULONG *out);
void wyn_hal_call146(wyn_softc *sc, ULONG a, ULONG b, ULONG c, ULONG d);
void wyn_hal_set_flag147(wyn_softc *sc, ULONG on);
void wyn_hal_call149(wyn_softc *sc, ULONG a, ULONG b);
int wyn_set_rx_seq_workaround(wyn_softc *sc, ULONG on);
void wyn_set_flag_bit14(wyn_softc *sc, ULONG value);
int wyn_hal_set_bool_option(wyn_softc *sc, ULONG value);
void wyn_set_flag_bit19_count(wyn_softc *sc);
void wyn_clear_flag_bit19_count(wyn_softc *sc);
PVOID wyn_return_first_arg(wyn_softc *sc);
ULONG wyn_get_cap39(wyn_softc *sc);
// An LED's blink settings (LED number, flag, three values); 0, or
// STATUS_INVALID_PARAMETER for an LED the device does not have.
int wyn_led_set_blink_op(wyn_softc *sc, ULONG led, ULONG flag, USHORT v0, USHORT v1, USHORT v2);
int wyn_led_get_blink_op(wyn_softc *sc, ULONG led, ULONG *flag, USHORT *v0, USHORT *v1, USHORT *v2);
int wyn_hal_set_value228(wyn_softc *sc, const wyn_hal_channel *chan);
void wyn_set_upper_ctx_word(wyn_softc *sc, ULONG value);
PVOID wyn_return_arg(PVOID value);
// Whether a received frame of len bytes is a timestamped action frame.
bool wyn_is_timestamped_action(const UCHAR *frame, ULONG len);

// Key cache, country and regulatory domain.
void wyn_get_macaddr(wyn_softc *sc, UCHAR mac[6]);
void wyn_get_hw_macaddr(wyn_softc *sc, UCHAR mac[6]);
void wyn_set_macaddr(wyn_softc *sc, const UCHAR mac[6]);
void wyn_set_mcastlist(wyn_softc *sc);
void wyn_set_rxfilter(wyn_softc *sc);
USHORT wyn_key_alloc_2pair(wyn_softc *sc);
USHORT wyn_key_alloc_pair(wyn_softc *sc);
USHORT wyn_key_alloc_single(wyn_softc *sc);
void wyn_key_reset(wyn_softc *sc, USHORT entry, int free_entry);
int wyn_keyset(wyn_softc *sc, USHORT entry, const wyn_hal_key *key, const UCHAR mac[6]);
ULONG wyn_get_keycache_size(wyn_softc *sc);
// Writes *out only on success.
void wyn_key_find_by_mac(wyn_softc *sc, const UCHAR mac[6], USHORT *out);
int wyn_set_country(wyn_softc *sc, const char *country, USHORT code, ULONG cmd);
void wyn_get_regdomain_info(wyn_softc *sc, wyn_hal_regdomain_info *info);
int wyn_set_regdomain(wyn_softc *sc, ULONG code, int direct);
ULONG wyn_get_regdomain(wyn_softc *sc);
int wyn_set_quiet(wyn_softc *sc, ULONG a, ULONG b, ULONG c, ULONG d);
USHORT wyn_find_country(wyn_softc *sc, const char *country);
UCHAR wyn_find_country_regdomain(wyn_softc *sc, const char *country, int band);

// Radio bits and device presence.
int wyn_get_sw_radio_on(wyn_softc *sc);
int wyn_get_hw_radio_on(wyn_softc *sc);
void wyn_set_sw_radio_on(wyn_softc *sc, int on);
void wyn_set_invalid(wyn_softc *sc);
int wyn_check_hw_present(wyn_softc *sc);
// Radio off leaves the chip in full sleep; on brings it back awake. 0, or
// STATUS_UNSUCCESSFUL on an invalid device.
int wyn_radio_enable(wyn_softc *sc);
int wyn_radio_disable(wyn_softc *sc);
// Power-state requests of the upper MAC (0 awake, 1 full sleep, 2 network
// sleep); while the chip is held awake they only change the state the last
// release returns to.
int wyn_pwrsave_awake(wyn_softc *sc);
int wyn_pwrsave_netsleep(wyn_softc *sc);
int wyn_pwrsave_fullsleep(wyn_softc *sc);
int wyn_pwrsave_get_state(wyn_softc *sc);
int wyn_set_ps_state(wyn_softc *sc, ULONG state);
// The channel-busy percentage; -1 while the chip is not awake or none is known.
int wyn_get_hw_state(wyn_softc *sc);

// Statistics, TSF, transmit power and forwarding.
int wyn_store_txpowlimit(wyn_softc *sc, ULONG limit, int is2g);
int wyn_set_desc_tpc(wyn_softc *sc);
ULONG wyn_mhz2ieee(wyn_softc *sc, ULONG freq, ULONG flags);
wyn_vap_stats *wyn_get_vap_stats(wyn_softc *sc, ULONG index);
wyn_dev_stats *wyn_get_dev_stats(wyn_softc *sc);
wyn_dev_stats *wyn_get_dev_stats2(wyn_softc *sc);
void wyn_clear_vap_stats(wyn_softc *sc);
int wyn_setTxPwrAdjust(wyn_softc *sc, LONG delta, int is2g);
int wyn_set_txpowlimit(wyn_softc *sc, ULONG limit, USHORT txpow, int is2g);
ULONG wyn_get_chan_max_power(wyn_softc *sc, ULONG freq);
// The TSF's low word. The chip's failure value is a TSF value too: when the
// chip cannot be read this is the last low word that was read.
ULONG wyn_gettsf32(wyn_softc *sc);
ULONGLONG wyn_gettsf64(wyn_softc *sc);
// The TSF's low word; false (tsf untouched) when the chip could not be read.
// No power hold: the caller holds the chip awake or knows it is.
bool wyn_tsf32_read(wyn_softc *sc, ULONG *tsf);
void wyn_set_rxfilter_nowake(wyn_softc *sc);
int wyn_get_cycle_counts(wyn_softc *sc, wyn_hal_cycle_counters *out);
int wyn_update_mib_macstats(wyn_softc *sc);
// The five MIB totals (20 bytes) then the target's ten counters (40 bytes).
constexpr ULONG WYN_MIB_STATS_LEN = 60;
int wyn_get_mib_stats(wyn_softc *sc, UCHAR *out, ULONG size);
void wyn_hal_get_value187(wyn_softc *sc);
int wyn_get_hal_string(wyn_softc *sc, char *buf, ULONG len);
int wyn_hal_get_channel_info(wyn_softc *sc, const wyn_hal_channel *chan, ULONG out[3]);
ULONG wyn_hal_get_value189(wyn_softc *sc);
// The packet log: start (argument 0), read its header or its buffer into
// the caller's buffer (bytes needed and written reported).
int wyn_pktlog_start_op(wyn_softc *sc, ULONG arg);
int wyn_pktlog_read_hdr_op(wyn_softc *sc, PVOID buffer, ULONG length, ULONG *needed, ULONG *written);
int wyn_pktlog_read_buf_op(wyn_softc *sc, PVOID buffer, ULONG length, ULONG *needed, ULONG *written);
void wyn_set_defantenna(wyn_softc *sc, ULONG antenna);
void wyn_pktlog_text(wyn_softc *sc, ULONG flags, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void wyn_pktlog_text_raw(wyn_softc *sc, const char *text);
UCHAR wyn_rate_find_index(wyn_softc *sc, UCHAR rate);
void wyn_set_ac_byte(wyn_softc *sc, ULONG ac, UCHAR value);
int wyn_return_zero2(wyn_softc *sc, ULONG arg);
ULONG wyn_hal_get_value182(wyn_softc *sc);
// Spectral-scan control: command, input and its length, output and its length.
int wyn_spectral_control_op(wyn_softc *sc, ULONG cmd, PVOID in, ULONG inLength, PVOID out, ULONG outLength);
ULONG wyn_get_eacs_ctl_duty_op(wyn_softc *sc);
ULONG wyn_get_eacs_ext_duty_op(wyn_softc *sc);
void wyn_start_spectral_scan_op(wyn_softc *sc);
// Slow antenna diversity held (while the channel is left) and released.
int wyn_slow_antdiv_pause(wyn_softc *sc);
int wyn_slow_antdiv_resume(wyn_softc *sc);
// Antenna-configuration training: the state reply (its length, never more
// than outLength), an event record (word 0 the id, then three values) and
// a manual update step.
ULONG wyn_antcfg_get_state(wyn_softc *sc, UCHAR *out, ULONG outLength);
int wyn_antcfg_event(wyn_softc *sc, const UCHAR *event, ULONG length);
int wyn_antcfg_update(wyn_softc *sc, ULONG step);
void wyn_stop_spectral_scan_op(wyn_softc *sc);

// WMI commands of the lower MAC (the rest in lmac/wyn_wmi.h).
constexpr ULONG WYN_TGT_STATS_LEN = 40;
int wyn_wmi_get_target_stats(wyn_softc *sc, ULONG stats[10]);
int wyn_wmi_set_desc_tpc(wyn_softc *sc, UCHAR value);
int wyn_wmi_attach_notice(wyn_softc *sc);
// WMI fixed-rate control: bits 0-7 rate index (1 to 28; 0 automatic),
// 8-15 transmit power, 16-19 bandwidth, 20-23 short guard interval.
int wyn_wmi_tx_rd_control(wyn_softc *sc, ULONG arg);
void wyn_htc_beacon_start(wyn_softc *sc, ULONG word0, ULONG word1, UCHAR byte8);
int wyn_wmi_vap_create(wyn_softc *sc, const UCHAR *record, ULONG length);
int wyn_wmi_node_create(wyn_softc *sc, const UCHAR *record, ULONG length);
int wyn_wmi_target_ic_update(wyn_softc *sc, const UCHAR *record, ULONG length);
// The current rate of the node whose firmware index buf carries, in host
// order; negative when the command fails.
int wyn_wmi_node_getrate(wyn_softc *sc, const UCHAR *buf, ULONG length);
// Target beacon event 4: nothing to do.
int wyn_wmi_beacon_event4(wyn_softc *sc);

// The polled interrupt service: the status routines answer 2 when nothing of
// the device's is pending, 0 when handled, 1 when the deferred handler must
// run; the deferred handler and the mask switches.
void wyn_enable_interrupts(wyn_softc *sc);
void wyn_disable_interrupts(wyn_softc *sc);
int wyn_intr(wyn_softc *sc);
int wyn_intr_with_source(wyn_softc *sc, ULONG source);
int wyn_handle_intr(wyn_softc *sc);
void wyn_upper_intr_notify_op(wyn_softc *sc);

// Open, stop, wake-on-WLAN and the HTC road.
// Opens the device on the target on chan; keepHold keeps the power hold count.
int wyn_htc_open(wyn_softc *sc, const wyn_hal_channel *chan, UCHAR keepHold);
int wyn_stop(wyn_softc *sc);
// U-APSD trigger (an, most frames to release or 100 for all, access
// category, no-EOSP): the frames still parked for the node.
int wyn_process_uapsd_trigger(wyn_softc *sc, wyn_dev_node *an, ULONG maxFrames, ULONG ac, UCHAR noEosp);
int wyn_htc_process_uapsd_trigger(wyn_softc *sc, wyn_dev_node *an, ULONG maxFrames, ULONG ac, UCHAR noEosp);
BOOLEAN wyn_wow_enabled(wyn_softc *sc);
int wyn_set_wow_enable(wyn_softc *sc, int arg);
void wyn_wow_wakeup(wyn_softc *sc);
// The wake-on-WLAN store (lmac/dev/wyn_wow.cpp). Patterns and masks are
// 256 bytes each; setters return 0 and getters 0 without the store.
int wyn_wow_set_wakeup_events(wyn_softc *sc, ULONG events);
ULONG wyn_wow_get_wakeup_events(wyn_softc *sc);
int wyn_wow_add_wakeup_pattern(wyn_softc *sc, ULONG value, const UCHAR *pattern, const UCHAR *mask, ULONG length);
int wyn_wow_remove_wakeup_pattern(wyn_softc *sc, const UCHAR *pattern, const UCHAR *mask);
int wyn_wow_get_wakeup_pattern(wyn_softc *sc, UCHAR *pattern, UCHAR *mask);
ULONG wyn_wow_get_status(wyn_softc *sc);
BOOLEAN wyn_wow_hw_capable(wyn_softc *sc);
int wyn_wow_set_param_short(wyn_softc *sc, USHORT value);
int wyn_wow_set_param(wyn_softc *sc, ULONG value);
ULONG wyn_wow_get_param(wyn_softc *sc);
int wyn_wow_set_params3(wyn_softc *sc, ULONG first, ULONG second, ULONG third);
int wyn_wow_get_params3(wyn_softc *sc, ULONG *first, ULONG *second, ULONG *third);
BOOLEAN wyn_wow_cap_bit20(wyn_softc *sc);
BOOLEAN wyn_wow_cap_bit21(wyn_softc *sc);
BOOLEAN wyn_wow_arp_offload_capable(wyn_softc *sc);
BOOLEAN wyn_wow_ns_offload_capable(wyn_softc *sc);
BOOLEAN wyn_wow_cap_bit24(wyn_softc *sc);
BOOLEAN wyn_wow_gtk_offload_capable(wyn_softc *sc);
ULONG wyn_wow_const2(wyn_softc *sc);
BOOLEAN wyn_wow_keepalive_index_valid(wyn_softc *sc, ULONG index);
BOOLEAN wyn_wow_gtk_offload_active(wyn_softc *sc);
int wyn_wow_set_gtk_offload(wyn_softc *sc, ULONG id, const UCHAR *kck, const UCHAR *kek, ULONGLONG replay);
int wyn_wow_remove_offload(wyn_softc *sc, ULONG id);
// record: the 64-byte offload parameter record.
int wyn_wow_set_offload_params(wyn_softc *sc, const UCHAR *record);
int wyn_wow_get_offload_info(wyn_softc *sc, PVOID out, ULONG type);
int wyn_wow_set_keepalive_frame(wyn_softc *sc, ULONG index, ULONG value, ULONG length, const UCHAR *frame);
BOOLEAN wyn_wow_keepalive_in_use(wyn_softc *sc, ULONG index);
// data: the six bytes of rekey data.
int wyn_wow_set_gtk_data(wyn_softc *sc, const UCHAR *data);
int wyn_wow_clear_gtk_data(wyn_softc *sc);
BOOLEAN wyn_wow_gtk_present(wyn_softc *sc);
// entry: the NDIS ARP {flags, remote IPv4, host IPv4, MAC} or neighbour-
// solicitation {flags, remote, solicited-node, MAC, two targets} parameters.
int wyn_wow_add_arp_offload(wyn_softc *sc, ULONG id, const UCHAR *entry);
int wyn_wow_add_ns_offload(wyn_softc *sc, ULONG id, const UCHAR *entry);
void wyn_rfkill_poll_enable(wyn_softc *sc, int on);
// Writes value into both 16-bit fields at bytes 92 and 94 of the index-th
// 264-byte record of array, whose size in bytes is given; an index whose
// record does not fit is refused with STATUS_INVALID_PARAMETER.
int wyn_wow_set_node_param(wyn_softc *sc, UCHAR *array, ULONG size, ULONG index, USHORT value);
// Hardware-layer member 114 (out, arg): 0 found, 1 nothing found (out is
// -1, or the chip has no member), 2 a null out.
int wyn_hal_query_slot(wyn_softc *sc, ULONG *out, PVOID arg);
// Hardware-layer member 115: its answer, -1 without the member.
LONG wyn_hal_query_opt(wyn_softc *sc);

// Vap records, scan start and end, and the vap state operations.
#include "lmac/wyn_vap.h"
// Vap state, reset and channel change, calibration, notifications.
#include "lmac/wyn_chan_ops.h"
// Beacon operations in the table (the rest: lmac/wyn_beacon.h).
void wyn_beacon_sync(wyn_softc *sc, ULONG ifId);
void wyn_update_beacon_rssi(wyn_softc *sc, ULONG rssi);
// The RSSI statistics block: a copy for the hardware layer's noise
// immunity, and its reset (the three averages none, the fourth word 0).
void wyn_rssi_stats_get(wyn_softc *sc, ULONG out[6]);
void wyn_rssi_stats_reset(wyn_softc *sc);
int wyn_bcn_rssi_filter_capable(wyn_softc *sc);
int wyn_get_bcnfilter_cfg(wyn_softc *sc);
int wyn_hw_beacon_rssi_threshold_enable(wyn_softc *sc, ULONG threshold);
int wyn_hw_beacon_rssi_threshold_disable(wyn_softc *sc);
int wyn_set_bmiss_flag(wyn_softc *sc);

// The data road's lower-MAC operations the glue calls: block-ack reordering
// of a received frame (*handled 1: kept for later delivery), transmit
// aggregation and A-MSDU admission of a TID, queue depth and update, and
// (the channel change is declared with the reset operations).
int wyn_rx_node_input(wyn_dev_node *an, int isht, wbuf *frame, const wyn_rx_status *rs, int *handled);
int wyn_aggr_check(wyn_dev_node *an, UCHAR tid);
int wyn_node_amsdu_enabled(wyn_dev_node *an, ULONG tid);
int wyn_txq_depth(wyn_softc *sc, int qnum);
int wyn_txq_update(wyn_softc *sc, int qnum, const wyn_hal_txq_info *qi);

// ---- Operation table ------------------------------------------------------------------------
// Rate control: a node associates or its rates change (peer rate sets as
// the upper MAC keeps them).
int wyn_rate_newassoc(wyn_softc *sc, PVOID an, int isnew, ULONG flags, const void *rates, const void *htrates);
// Vap transmit pause (interface id 255: every vap), node chain mode, the
// rate-control queries and the U-APSD queue depth.
void wyn_vap_pause_control(wyn_softc *sc, ULONG ifId, ULONG pause, ULONG word);
void wyn_set_node_chain_mode(wyn_softc *sc, wyn_dev_node *an, ULONG mode, ULONG update);
ULONG wyn_rate_get_tx_rate_kbps(wyn_dev_node *an);
// The node's top usable rate in kbps (slot 160) and the score of its last
// rate choice (slot 253).
ULONG wyn_rate_node_get_rate(wyn_softc *sc, wyn_dev_node *an);
LONG wyn_rate_node_get_maxrate(wyn_softc *sc, wyn_dev_node *an);
ULONG wyn_rate_get_rssi_hint(wyn_softc *sc, wyn_dev_node *an, ULONG rateKbps);
ULONG wyn_rate_last_rate_info(wyn_softc *sc, ULONG mode, int wantCode);
LONG wyn_rate_lookup_mbps(wyn_softc *sc, ULONG mbps);
int wyn_node_get_uapsd_qdepth(wyn_softc *sc, wyn_dev_node *an);
// Re-selects the rate table of the vap at an interface id (202 returns 0).
void wyn_rate_vap_set_table(wyn_softc *sc, ULONG ifId, int notify);
int wyn_rate_vap_set_table2(wyn_softc *sc, ULONG ifId, int notify);
// Pauses or resumes a node in the firmware (WMI 39), holding U-APSD delivery
// while paused.
int wyn_wmi_node_pause(wyn_softc *sc, wyn_dev_node *an, ULONG pause);

constexpr int WYN_DEV_OPS_SLOTS = 287;

// Every slot in order: B filled in the static table, E empty there and
// filled by attach. The second column is the member's name.
#define WYN_DEV_OPS_LIST(B, E) \
    B(0, get_hw_info, wyn_get_hw_info) \
    B(1, get_caps, wyn_get_caps) \
    B(2, hal_cap_supported, wyn_hal_cap_supported) \
    E(3, open, wyn_htc_open) \
    B(4, stop, wyn_stop) \
    B(5, vap_attach, wyn_vap_attach) \
    B(6, vap_detach, wyn_vap_detach) \
    B(7, vap_config, wyn_vap_config) \
    B(8, vap_down, wyn_vap_down) \
    B(9, vap_listen, wyn_vap_listen) \
    B(10, vap_join, wyn_vap_join) \
    B(11, vap_up, wyn_vap_up) \
    B(12, vap_beacon_stop, wyn_vap_beacon_stop) \
    B(13, node_attach, wyn_node_attach) \
    B(14, node_free, wyn_node_free) \
    B(15, node_cleanup, wyn_node_cleanup) \
    B(16, node_pause, wyn_node_pause) \
    B(17, node_update_aggr, wyn_node_update_aggr) \
    B(18, enable_interrupts, wyn_enable_interrupts) \
    B(19, disable_interrupts, wyn_disable_interrupts) \
    B(20, intr, wyn_intr) \
    B(21, intr_with_source, wyn_intr_with_source) \
    B(22, handle_intr, wyn_handle_intr) \
    B(23, reset_start, wyn_reset_start) \
    B(24, reset, wyn_reset) \
    B(25, reset_end, wyn_reset_end) \
    B(26, set_opmode, wyn_set_opmode) \
    B(27, set_channel, wyn_set_channel) \
    B(28, get_current_channel, wyn_get_current_channel) \
    B(29, scan_start, wyn_scan_start) \
    B(30, scan_end, wyn_scan_end) \
    B(31, led_scan_start_op, wyn_led_scan_start_op) \
    B(32, led_scan_end_op, wyn_led_scan_end_op) \
    B(33, led_connect_state_op, wyn_led_connect_state_op) \
    B(34, map_handle, wyn_map_handle) \
    B(35, beacon_sync, wyn_beacon_sync) \
    B(36, update_beacon_rssi, wyn_update_beacon_rssi) \
    B(37, led_gpio_set_op, wyn_led_gpio_set_op) \
    B(38, update_rfkill_state, wyn_update_rfkill_state) \
    B(39, check_gpio_event, wyn_check_gpio_event) \
    B(40, tx_init, wyn_tx_init) \
    B(41, tx_cleanup, wyn_tx_cleanup) \
    B(42, tx_get_qnum, wyn_tx_get_qnum) \
    B(43, txq_update, wyn_txq_update) \
    E(44, htc_tx_start, wyn_htc_tx_start) \
    B(45, tx_tasklet, wyn_tx_tasklet) \
    B(46, tx_flush, wyn_tx_flush) \
    B(47, txq_depth, wyn_txq_depth) \
    B(48, txq_get_flag, wyn_txq_get_flag) \
    E(49, rx_init, wyn_rx_init) \
    B(50, rx_cleanup, wyn_rx_cleanup) \
    B(51, rx_tasklet, wyn_rx_tasklet) \
    B(52, rx_requeue, wyn_rx_requeue) \
    B(53, rx_node_input, wyn_rx_node_input) \
    B(54, aggr_check, wyn_aggr_check) \
    B(55, set_ampdu_params, wyn_set_ampdu_params) \
    B(56, set_weptkip_delim, wyn_set_weptkip_delim) \
    B(57, addba_requestsetup, wyn_addba_requestsetup) \
    B(58, addba_responsesetup, wyn_addba_responsesetup) \
    B(59, addba_requestprocess, wyn_addba_requestprocess) \
    B(60, addba_responseprocess, wyn_addba_responseprocess) \
    B(61, addba_clear, wyn_addba_clear) \
    B(62, addba_cancel_timers, wyn_addba_cancel_timers) \
    B(63, delba_process, wyn_delba_process) \
    B(64, addba_status, wyn_addba_status) \
    B(65, aggr_teardown, wyn_aggr_teardown) \
    B(66, set_addbaresponse, wyn_set_addbaresponse) \
    B(67, clear_addbaresponsestatus, wyn_clear_addbaresponsestatus) \
    B(68, updateslot, wyn_updateslot) \
    B(69, set_protmode, wyn_set_protmode) \
    B(70, store_txpowlimit, wyn_store_txpowlimit) \
    B(71, set_desc_tpc, wyn_set_desc_tpc) \
    B(72, get_macaddr, wyn_get_macaddr) \
    B(73, get_hw_macaddr, wyn_get_hw_macaddr) \
    B(74, set_macaddr, wyn_set_macaddr) \
    B(75, set_mcastlist, wyn_set_mcastlist) \
    B(76, set_rxfilter, wyn_set_rxfilter) \
    B(77, opmode_init, wyn_opmode_init) \
    B(78, key_alloc_2pair, wyn_key_alloc_2pair) \
    B(79, key_alloc_pair, wyn_key_alloc_pair) \
    B(80, key_alloc_single, wyn_key_alloc_single) \
    B(81, key_reset, wyn_key_reset) \
    B(82, keyset, wyn_keyset) \
    B(83, get_keycache_size, wyn_get_keycache_size) \
    B(84, get_sw_radio_on, wyn_get_sw_radio_on) \
    B(85, get_hw_radio_on, wyn_get_hw_radio_on) \
    B(86, set_sw_radio_on, wyn_set_sw_radio_on) \
    B(87, radio_enable, wyn_radio_enable) \
    B(88, radio_disable, wyn_radio_disable) \
    B(89, led_suspend_op, wyn_led_suspend_op) \
    B(90, pwrsave_awake, wyn_pwrsave_awake) \
    B(91, pwrsave_netsleep, wyn_pwrsave_netsleep) \
    B(92, pwrsave_fullsleep, wyn_pwrsave_fullsleep) \
    B(93, pwrsave_get_state, wyn_pwrsave_get_state) \
    B(94, set_ps_state, wyn_set_ps_state) \
    B(95, set_country, wyn_set_country) \
    B(96, get_regdomain_info, wyn_get_regdomain_info) \
    B(97, set_regdomain, wyn_set_regdomain) \
    B(98, get_regdomain, wyn_get_regdomain) \
    B(99, set_quiet, wyn_set_quiet) \
    B(100, find_country, wyn_find_country) \
    B(101, find_country_regdomain, wyn_find_country_regdomain) \
    B(102, update_chainmask_for_channel, wyn_update_chainmask_for_channel) \
    B(103, get_dev_param, wyn_get_dev_param) \
    B(104, get_defantenna, wyn_get_defantenna) \
    B(105, set_invalid, wyn_set_invalid) \
    B(106, check_hw_present, wyn_check_hw_present) \
    B(107, mhz2ieee, wyn_mhz2ieee) \
    B(108, get_vap_stats, wyn_get_vap_stats) \
    B(109, get_dev_stats, wyn_get_dev_stats) \
    B(110, get_dev_stats2, wyn_get_dev_stats2) \
    B(111, clear_vap_stats, wyn_clear_vap_stats) \
    B(112, set_macmode, wyn_set_macmode) \
    B(113, set_dev_param, wyn_set_dev_param) \
    B(114, get_hw_state, wyn_get_hw_state) \
    B(115, wow_enabled, wyn_wow_enabled) \
    B(116, set_wow_enable, wyn_set_wow_enable) \
    B(117, wow_wakeup, wyn_wow_wakeup) \
    B(118, wow_set_wakeup_events, wyn_wow_set_wakeup_events) \
    B(119, wow_get_wakeup_events, wyn_wow_get_wakeup_events) \
    B(120, wow_add_wakeup_pattern, wyn_wow_add_wakeup_pattern) \
    B(121, wow_remove_wakeup_pattern, wyn_wow_remove_wakeup_pattern) \
    B(122, wow_get_wakeup_pattern, wyn_wow_get_wakeup_pattern) \
    B(123, wow_get_status, wyn_wow_get_status) \
    B(124, wow_hw_capable, wyn_wow_hw_capable) \
    B(125, wow_set_param_short, wyn_wow_set_param_short) \
    B(126, wow_set_param, wyn_wow_set_param) \
    B(127, wow_get_param, wyn_wow_get_param) \
    B(128, wow_set_params3, wyn_wow_set_params3) \
    B(129, wow_get_params3, wyn_wow_get_params3) \
    B(130, wow_cap_bit20, wyn_wow_cap_bit20) \
    B(131, wow_cap_bit21, wyn_wow_cap_bit21) \
    B(132, wow_arp_offload_capable, wyn_wow_arp_offload_capable) \
    B(133, wow_const2, wyn_wow_const2) \
    B(134, wow_ns_offload_capable, wyn_wow_ns_offload_capable) \
    B(135, wow_const2_135, wyn_wow_const2) \
    B(136, wow_cap_bit24, wyn_wow_cap_bit24) \
    B(137, wow_gtk_offload_capable, wyn_wow_gtk_offload_capable) \
    B(138, wow_keepalive_index_valid, wyn_wow_keepalive_index_valid) \
    B(139, wow_gtk_offload_active, wyn_wow_gtk_offload_active) \
    B(140, wow_set_gtk_offload, wyn_wow_set_gtk_offload) \
    B(141, wow_remove_offload, wyn_wow_remove_offload) \
    B(142, wow_set_offload_params, wyn_wow_set_offload_params) \
    B(143, wow_get_offload_info, wyn_wow_get_offload_info) \
    B(144, wow_set_node_param, wyn_wow_set_node_param) \
    B(145, wow_set_keepalive_frame, wyn_wow_set_keepalive_frame) \
    B(146, wow_keepalive_in_use, wyn_wow_keepalive_in_use) \
    B(147, wow_set_gtk_data, wyn_wow_set_gtk_data) \
    B(148, wow_clear_gtk_data, wyn_wow_clear_gtk_data) \
    B(149, wow_gtk_present, wyn_wow_gtk_present) \
    B(150, wow_add_arp_offload, wyn_wow_add_arp_offload) \
    B(151, wow_add_ns_offload, wyn_wow_add_ns_offload) \
    B(152, hal_query_slot, wyn_hal_query_slot) \
    B(153, hal_query_opt, wyn_hal_query_opt) \
    B(154, get_config, wyn_get_config) \
    B(155, set_config, wyn_set_config) \
    B(156, get_chan_value, wyn_get_chan_value) \
    B(157, get_chan_chain_values, wyn_get_chan_chain_values) \
    B(158, set_node_chain_mode, wyn_set_node_chain_mode) \
    B(159, rate_get_tx_rate_kbps, wyn_rate_get_tx_rate_kbps) \
    B(160, rate_node_get_rate, wyn_rate_node_get_rate) \
    B(161, rate_newassoc, wyn_rate_newassoc) \
    B(162, rate_vap_set_table, wyn_rate_vap_set_table) \
    B(163, setTxPwrAdjust, wyn_setTxPwrAdjust) \
    B(164, set_txpowlimit, wyn_set_txpowlimit) \
    B(165, get_chan_max_power, wyn_get_chan_max_power) \
    B(166, gettsf32, wyn_gettsf32) \
    B(167, gettsf64, wyn_gettsf64) \
    B(168, set_rxfilter_nowake, wyn_set_rxfilter_nowake) \
    B(169, set_sel_evm, wyn_set_sel_evm) \
    B(170, get_cycle_counts, wyn_get_cycle_counts) \
    B(171, update_mib_macstats, wyn_update_mib_macstats) \
    B(172, get_mib_stats, wyn_get_mib_stats) \
    B(173, rate_get_rssi_hint, wyn_rate_get_rssi_hint) \
    B(174, hal_get_value187, wyn_hal_get_value187) \
    B(175, get_hal_string, wyn_get_hal_string) \
    B(176, hal_get_channel_info, wyn_hal_get_channel_info) \
    B(177, hal_get_value189, wyn_hal_get_value189) \
    B(178, node_amsdu_enabled, wyn_node_amsdu_enabled) \
    B(179, node_set_ps_word, wyn_node_set_ps_word) \
    B(180, process_uapsd_trigger, wyn_process_uapsd_trigger) \
    B(181, node_get_uapsd_qdepth, wyn_node_get_uapsd_qdepth) \
    B(182, pktlog_start_op, wyn_pktlog_start_op) \
    B(183, pktlog_read_hdr_op, wyn_pktlog_read_hdr_op) \
    B(184, pktlog_read_buf_op, wyn_pktlog_read_buf_op) \
    B(185, do_pwrworkaround, wyn_do_pwrworkaround) \
    B(186, txq_get_param, wyn_txq_get_param) \
    B(187, txq_set_param, wyn_txq_set_param) \
    B(188, empty_op, wyn_empty_op) \
    B(189, rate_last_rate_info, wyn_rate_last_rate_info) \
    B(190, rate_lookup_mbps, wyn_rate_lookup_mbps) \
    B(191, set_defantenna, wyn_set_defantenna) \
    B(192, set_hw_cap5, wyn_set_hw_cap5) \
    B(193, set_rx_chainmask, wyn_set_rx_chainmask) \
    B(194, set_tx_chainmask, wyn_set_tx_chainmask) \
    B(195, set_rx_chainmask_legacy, wyn_set_rx_chainmask_legacy) \
    B(196, set_tx_chainmask_legacy, wyn_set_tx_chainmask_legacy) \
    B(197, get_cap15, wyn_get_cap15) \
    B(198, get_diag_state, wyn_get_diag_state) \
    B(199, pktlog_text, wyn_pktlog_text) \
    B(200, pktlog_text_raw, wyn_pktlog_text_raw) \
    B(201, node_txq_count, wyn_node_txq_count) \
    B(202, rate_vap_set_table2, wyn_rate_vap_set_table2) \
    B(203, rate_find_index, wyn_rate_find_index) \
    B(204, wmi_tx_rd_control, wyn_wmi_tx_rd_control) \
    B(205, wmi_get_target_stats, wyn_wmi_get_target_stats) \
    B(206, htc_beacon_start, wyn_htc_beacon_start) \
    B(207, upper_intr_notify_op, wyn_upper_intr_notify_op) \
    B(208, wmi_vap_create, wyn_wmi_vap_create) \
    B(209, wmi_node_create, wyn_wmi_node_create) \
    B(210, wmi_node_remove, wyn_wmi_node_remove) \
    B(211, wmi_cmd35, wyn_wmi_cmd35) \
    B(212, htc_rx, wyn_htc_rx) \
    B(213, wmi_target_ic_update, wyn_wmi_target_ic_update) \
    B(214, wmi_vap_remove, wyn_wmi_vap_remove) \
    B(215, wmi_beacon_event4, wyn_wmi_beacon_event4) \
    B(216, gen_timer_isr, wyn_gen_timer_isr_op) \
    B(217, wmi_node_pause, wyn_wmi_node_pause) \
    B(218, printreg, wyn_printreg) \
    B(219, get_mfp_mode, wyn_get_mfp_mode) \
    B(220, set_ac_byte, wyn_set_ac_byte) \
    B(221, set_uapsd_pending, wyn_set_uapsd_pending) \
    B(222, rx_cleanup2, wyn_rx_cleanup2) \
    B(223, hal_rx_monitor, wyn_hal_rx_monitor) \
    B(224, get_set_dev_flag, wyn_get_set_dev_flag) \
    B(225, set_green_ap, wyn_set_green_ap) \
    B(226, stub_ret0_1arg, wh_stub_ret0_1arg) \
    B(227, return_zero2, wyn_return_zero2) \
    B(228, stub_ret0_1arg_228, wh_stub_ret0_1arg) \
    B(229, return_zero2_229, wyn_return_zero2) \
    B(230, stub_ret0_1arg_230, wh_stub_ret0_1arg) \
    B(231, hal_get_value182, wyn_hal_get_value182) \
    B(232, spectral_control_op, wyn_spectral_control_op) \
    B(233, get_eacs_ctl_duty_op, wyn_get_eacs_ctl_duty_op) \
    B(234, get_eacs_ext_duty_op, wyn_get_eacs_ext_duty_op) \
    B(235, start_spectral_scan_op, wyn_start_spectral_scan_op) \
    B(236, stop_spectral_scan_op, wyn_stop_spectral_scan_op) \
    B(237, set_internal_reset_mode, wyn_set_internal_reset_mode) \
    B(238, gen_timer_alloc_op, wyn_gen_timer_alloc_op) \
    B(239, gen_timer_free_op, wyn_gen_timer_free_op) \
    B(240, gen_timer_start_op, wyn_gen_timer_start_op) \
    B(241, gen_timer_stop_op, wyn_gen_timer_stop_op) \
    B(242, rfkill_poll_enable, wyn_rfkill_poll_enable) \
    B(243, slow_antdiv_resume, wyn_slow_antdiv_resume) \
    B(244, slow_antdiv_pause, wyn_slow_antdiv_pause) \
    B(245, reg_notify_tx_bcn, wyn_reg_notify_tx_bcn) \
    B(246, dereg_notify_tx_bcn, wyn_dereg_notify_tx_bcn) \
    B(247, reg_vap_info_notify, wyn_reg_vap_info_notify) \
    B(248, vap_info_update_notify, wyn_vap_info_update_notify) \
    B(249, dereg_vap_info_notify, wyn_dereg_vap_info_notify) \
    B(250, vap_info_get, wyn_vap_info_get) \
    B(251, vap_pause_control, wyn_vap_pause_control) \
    B(252, node_pause_control, wyn_node_pause_control) \
    B(253, rate_node_get_maxrate, wyn_rate_node_get_maxrate) \
    B(254, get_hw_value144, wyn_get_hw_value144) \
    B(255, key_find_by_mac, wyn_key_find_by_mac) \
    B(256, hal_call146, wyn_hal_call146) \
    B(257, hal_set_flag147, wyn_hal_set_flag147) \
    B(258, os_empty_op_258, os_empty_op) \
    B(259, hal_call149, wyn_hal_call149) \
    B(260, rate_node_mark, wyn_rate_node_mark) \
    B(261, set_rx_seq_workaround, wyn_set_rx_seq_workaround) \
    B(262, wmi_node_getrate, wyn_wmi_node_getrate) \
    B(263, set_flag_bit14, wyn_set_flag_bit14) \
    B(264, get_noderssi, wyn_get_noderssi) \
    B(265, get_node_stat, wyn_get_node_stat) \
    B(266, hal_set_bool_option, wyn_hal_set_bool_option) \
    B(267, set_flag_bit19_count, wyn_set_flag_bit19_count) \
    B(268, clear_flag_bit19_count, wyn_clear_flag_bit19_count) \
    B(269, return_first_arg, wyn_return_first_arg) \
    B(270, antcfg_get_state, wyn_antcfg_get_state) \
    B(271, antcfg_event, wyn_antcfg_event) \
    B(272, antcfg_update, wyn_antcfg_update) \
    B(273, return_first_arg_273, wyn_return_first_arg) \
    B(274, return_first_arg_274, wyn_return_first_arg) \
    B(275, bcn_rssi_filter_capable, wyn_bcn_rssi_filter_capable) \
    B(276, get_bcnfilter_cfg, wyn_get_bcnfilter_cfg) \
    B(277, hw_beacon_rssi_threshold_enable, wyn_hw_beacon_rssi_threshold_enable) \
    B(278, hw_beacon_rssi_threshold_disable, wyn_hw_beacon_rssi_threshold_disable) \
    B(279, set_bmiss_flag, wyn_set_bmiss_flag) \
    B(280, get_cap39, wyn_get_cap39) \
    B(281, led_set_blink_op, wyn_led_set_blink_op) \
    B(282, led_get_blink_op, wyn_led_get_blink_op) \
    B(283, hal_set_value228, wyn_hal_set_value228) \
    B(284, set_upper_ctx_word, wyn_set_upper_ctx_word) \
    B(285, return_arg, wyn_return_arg) \
    B(286, set_vap_mask, wyn_set_vap_mask)

#define WYN_OP_MEMBER(n, f, fn) decltype(&fn) f;
struct wyn_dev_ops {
    WYN_DEV_OPS_LIST(WYN_OP_MEMBER, WYN_OP_MEMBER)
};
#undef WYN_OP_MEMBER

#define WYN_OP_AT(n, f, fn) static_assert(offsetof(wyn_dev_ops, f) == (n) * sizeof(void *), #f);
WYN_DEV_OPS_LIST(WYN_OP_AT, WYN_OP_AT)
#undef WYN_OP_AT
static_assert(sizeof(wyn_dev_ops) == WYN_DEV_OPS_SLOTS * sizeof(void *));

// The static table: slots 3, 44 and 49 empty, attach fills them.
extern const wyn_dev_ops g_wyn_dev_ops;
// The name of a slot's operation ("" outside the table).
const char *wyn_dev_op_name(int slot);

// ---- The device --------------------------------------------------------------------------------
// The MIB-interrupt storm detector's words (times in milliseconds of up time,
// low word first).
struct wyn_mib_storm {
    ULONG state;          // 0 quiet, 1 a run under way, 2 storm: MIB interrupts off
    ULONG storms;         // storms seen
    ULONG start_lo, start_hi; // start of the current run
    ULONG last_lo, last_hi;   // the last MIB interrupt
    ULONG count;          // events of the current run
};

struct wyn_softc {
    wmi_handle *sc_wmi;             // first word: the hardware layer copies it from here
    wyn_dev_ops sc_ops;             // the device's copy of the operation table
    PVOID sc_ieee;                  // upper-MAC handle
    const wyn_dev_callbacks *sc_ieee_ops;
    wyn_hw_os_block *sc_osdev;
    wyn_reg_parm sc_reg_parm;
    os_sync_object sc_txpow_lock;
    wyn_config sc_config;

    // Statistics.
    ULONG sc_fatal_reset_count;
    ULONG sc_flag19_set_count;
    ULONG sc_flag19_clear_count;
    ULONG sc_defant_changes;
    wyn_dev_stats sc_dev_stats;
    wyn_dev_stats sc_dev_stats2;
    wyn_vap_stats sc_vap_stats[WYN_NUM_VAP_STATS];

    wyn_spectral *sc_spectral;
    KSPIN_LOCK sc_green_ap_lock;
    ULONG sc_green_ap;

    ULONGLONG sc_debug_mask;
    void (*sc_defant_fn)(wyn_softc *, ULONG);
    wyn_hal *sc_hal;
    wyn_rate_softc *sc_rc;

    ULONG sc_intrstatus;
    KSPIN_LOCK sc_isr_lock;
    volatile LONG sc_inuse;
    // Removal, the interrupt path, configuration and reset write these while
    // the receive and send roads read them: every access is atomic.
    std::atomic<ULONG> sc_flags;
    std::atomic<ULONG> sc_flags2;
    ULONG sc_flags3;
    ULONG sc_reset_requested;
    volatile LONG sc_reset_asks;   // miniport resets asked for
    ULONG sc_ext_hooked;            // the extension hooks heard of this device's attach
    ULONG sc_bcnfilter_off;
    LONG sc_bmiss_suppress;         // the wake-up mark: 1 after a wake-up

    // Sequence-gap detector settings.
    ULONG sc_rb_mode;               // bit 0 running, bit 1 workaround forced on
    USHORT sc_rb_timeout;
    UCHAR sc_rb_threshold;
    UCHAR sc_rb_present;
    ULONG sc_rb_hw_on;              // workaround switches, per direction
    ULONG sc_rb_hw_off;
    wyn_rb sc_rb;                   // the detector (only with sc_rb_present)

    ULONG sc_opmode;
    const wyn_hal_rate_table *sc_rates[WYN_NUM_MODES];
    const wyn_hal_rate_table *sc_half_rates;
    const wyn_hal_rate_table *sc_quarter_rates;
    const wyn_hal_rate_table *sc_currates;
    ULONG sc_curmode;
    USHORT sc_curtxpow;
    USHORT sc_curaid;
    wyn_hal_channel sc_curchan;
    volatile LONG sc_rx_freq;     // sc_curchan's MHz for the receive side (set with it, read unlocked)
    UCHAR sc_curbssid[6];
    UCHAR sc_myaddr[6];
    UCHAR sc_hwaddr[6];
    UCHAR sc_rixmap[256];
    wyn_hwmap_entry sc_hwmap[256];
    ULONG sc_hwval[4];              // capabilities 85 to 88
    UCHAR sc_minrateix;
    UCHAR sc_protrix;
    UCHAR sc_rx_dev_param;          // ops slot 103

    USHORT sc_nvaps;
    PVOID sc_vaps[8];
    ULONG sc_imask;
    ULONG sc_keymax;
    UCHAR sc_keymap[WYN_KEYMAX / 8];
    UCHAR sc_bssidmask[6];
    wyn_led *sc_led;
    UCHAR sc_rxtimeout[4];          // BE, BK, VI, VO ms
    UCHAR sc_defant;
    UCHAR sc_defant_repeat;
    ULONG sc_txstatus_ring;         // capability 76
    ULONG sc_txstatus_len;          // capability 78
    ULONG sc_rxstatus_len;          // capability 79
    wyn_resetq sc_resetq[WYN_NUM_TXQ];
    volatile LONG sc_in_reset;
    volatile LONG sc_in_chanchange;
    volatile LONG sc_resetting;
    os_sync_object sc_reset_lock;
    os_sync_object sc_extra_lock;
    wyn_os_work_item sc_calwork;
    ULONG sc_txqsetup;
    wyn_txq sc_txq[WYN_NUM_TXQ];
    int sc_haltype2q[4];
    ULONG sc_desclen;               // capability 77
    int sc_bhalq;
    wyn_txq *sc_cabq;
    wyn_txq *sc_cfendq;
    wyn_txq *sc_uapsdq;
    ULONG sc_cfg34;
    ULONG sc_slottime;
    ULONG sc_bslot[8];
    ULONG sc_cal_interval;
    wyn_timer sc_cal_timer;
    wyn_timer sc_up_beacon_timer;
    UCHAR sc_up_beacon_pending;
    UCHAR sc_bstuck_noreset;
    UCHAR sc_cfg33;
    const UCHAR *sc_chainnum_tbl;
    UCHAR sc_tx_chainnum;
    UCHAR sc_rx_chainnum;
    UCHAR sc_tx_chainmask;
    UCHAR sc_rx_chainmask;
    UCHAR sc_block_five[5];
    UCHAR sc_saved_chainmask[5];    // first byte: saved mark
    ULONG sc_hwcap42;
    wyn_pwrsave sc_pwrsave;
    os_sync_object sc_pwrsave_lock;
    os_sync_object sc_open_lock;
    os_sync_object sc_beacon_lock;
    UCHAR sc_beacon_notify;
    ULONG sc_hwcap_ext;
    os_sync_object sc_lock;
    wyn_wow_info *sc_wow;
    UCHAR *sc_wow_offload;
    wyn_rfkill *sc_rfkill;
    ULONG sc_macversion;
    USHORT sc_macrev;
    ULONG sc_bstuck_cfg;
    KSPIN_LOCK sc_nodelist_lock;
    wyn_dev_node *sc_nodelist;
    wyn_mib_storm sc_mib_storm;
    HtcTarget *sc_htc;
    int sc_beacon_ep;
    int sc_cab_ep;
    int sc_uapsd_ep;
    int sc_mgmt_ep;
    int sc_data_ep[4];              // voice, video, best effort, background
    int sc_ep_map[12];
    UCHAR sc_uapsd_pending;
    UCHAR sc_dev_flag;
    PVOID sc_c3_war_timer;
    wyn_timer sc_timer1ms;
    UCHAR sc_timer1ms_period;
    ULONG sc_c3_count;
    UCHAR sc_antcfg_flag;
    // Device features of lmac/dev: packet log, antenna diversity, training.
    pktlog_info *sc_pktlog;
    wyn_fast_antdiv *sc_fast_antdiv;
    wyn_slow_antdiv *sc_slow_antdiv;
    wyn_antcfg *sc_antcfg;
    const ULONG *sc_cal_list;
    ULONG sc_cal_count;
    ULONG sc_cal_base_period;
    wyn_timer sc_periodic_timer;
    KSPIN_LOCK sc_vap_pause_lock;
    USHORT sc_txpowlimit;
    ULONG sc_gpio_mask;
    struct {
        void (*fn)(PVOID arg, ULONG bit, ULONG mask);
        PVOID arg;
    } sc_gpio_cb[32];
    volatile LONG sc_pending_cnt;
    ULONG sc_gpio_state;
    ULONG sc_num_2g_chans;
    ULONG sc_num_5g_chans;
    UCHAR sc_skip_same_chan;
    volatile LONG sc_open_refs;
    UCHAR sc_ac_byte[4];
    ULONG sc_slottime_pending;
    ULONGLONG sc_rx_tsf_good;       // last TSF read that the chip answered (receive stamps), 0 none

    // Bookkeeping of the bridge-facing operations.
    UCHAR sc_running;               // opened and not stopped
    UCHAR sc_rfkill_poll;
    ULONG sc_fixed_rate_index;      // last rate index programmed, 0 none
    ULONG sc_opens;
    ULONG sc_stops;
    ULONG sc_wow_wakeups;

    // Receive: frames handed over by HTC wait in the records for the tasklet.
    os_defer_call_t sc_rx_tasklet;
    KSPIN_LOCK sc_rx_lock;          // the receive list
    KSPIN_LOCK sc_rx_lock2;
    wyn_htc_rx_buf sc_rxbuf[WYN_RX_ENTRIES];
    wyn_htc_rx_buf *sc_rxq[WYN_RX_ENTRIES]; // the receive list, from sc_rxq_head on
    int sc_rxq_head;
    int sc_rxq_len;
    int sc_rx_nbufs;
    ULONG sc_rx_bufsize;
    volatile LONG sc_rx_flush;
    volatile LONG sc_rx_pending;
    int sc_rx_count;                // records holding a frame for the tasklet
    ULONG sc_rx_delivered;          // frames the tasklet took off the list
    ULONG sc_rx_dropped;            // frames freed by wyn_htc_rx
    // Frames given to wyn_htc_rx whose handling has returned: delivered
    // (a frame a reorder buffer keeps counts) or dropped.
    volatile LONG sc_rx_handled;
    ULONGLONG sc_rx_bytes;
    wyn_rx_phystats sc_phy_stats[WYN_NUM_MODES];
    struct wyn_rxd_state *sc_rxd;          // descriptor-chain receive (never started on USB)
    struct wyn_rx_ring_state *sc_rxring;   // status-ring receive
    struct wyn_cfend_state *sc_cfend;

    // The HTC host side of transmit: protection, fragment drops, U-APSD.
    ULONG sc_protmode;              // 0 none, 1 RTS/CTS, 2 CTS-to-self
    KSPIN_LOCK sc_uapsd_lock;
    wyn_htc_tx_state sc_htctx;

    // Vap state, reset and channel change, calibration and notifications.
    volatile LONG sc_nstavaps;          // station vaps up
    volatile LONG sc_napvaps;           // host-AP vaps up
    // The RSSI statistics block the hardware layer's noise immunity reads
    // (ANI poll, MIB event): word 0 the BSS beacon RSSI average of slot 36,
    // words 1 and 2 the other two averages (1/128 units, 295 none), word 3
    // the word cleared with them. Written and read with atomic accesses:
    // the calibration work item reads it beside the receive path's update.
    ULONG sc_rssi_stats[6];
    ULONG sc_dev_param;                 // extension-channel spacing for every chip reset
    UCHAR sc_coverage_class;
    UCHAR sc_rc_update_mark;
    UCHAR sc_c3_war_enabled;
    UCHAR sc_c3_war_active;
    volatile LONG sc_tx_busy;           // in-flight counters a reset waits for
    volatile LONG sc_rx_busy;
    volatile LONG sc_intr_busy;
    volatile LONG sc_isr_busy;
    volatile LONG sc_rxflush;           // 1 while someone flushes the target's frames
    ULONGLONG sc_cal_longcal_time;
    ULONGLONG sc_cal_shortcal_time;
    ULONGLONG sc_cal_ani_time;
    ULONGLONG sc_cal_comp_time;
    ULONGLONG sc_cal_entry_time[4];     // last run of each calibration entry
    ULONG sc_cal_done;
    ULONG sc_cal_pending;
    ULONG sc_cal_passes;
    ULONG sc_cal_reset_needed;
    ULONG sc_cal_failures;
    SHORT sc_noisefloor;
    UCHAR sc_paprd_enable;
    UCHAR sc_paprd_done;
    UCHAR sc_paprd_busy;
    struct wyn_notify_tx_bcn *sc_notify_tx_bcn;
    volatile LONG sc_tx_bcn_notify_on;
    // Interface ids (one bit each) of the Wi-Fi Direct vaps that are up:
    // the group owners and clients that follow absences.
    volatile LONG sc_vap_mask;
    PVOID volatile sc_lock_owner;       // thread whose reset start took sc_lock: only its reset end gives it back

    // Beacon slots, beacon buffers and missed beacons.
    UCHAR sc_nbcnvaps;                  // beacon slots in use
    UCHAR sc_bslot_span;                // 1, 2, 4 or 8; 0 with no slot
    UCHAR sc_updateslot_phase;          // beacon phase remembered for the slot-time change
    UCHAR sc_bcnfilter_cfg;             // beacon-filter configuration byte
    ULONG sc_bmisscount;
    ULONG sc_bbusy_count;
    volatile LONG sc_bstuck_pending;
    struct wyn_buf *sc_bbuf;            // the 8 beacon buffer records
    struct wyn_buf *sc_bbuf_free;       // free list
    ULONG sc_ant_beacons[3];            // beacons received per antenna (1, 2)
    ULONG sc_beacons_sent;
    ULONG sc_bstuck_resets;
    ULONG sc_bbuf_alloc_failures;
    ULONG sc_bstuck_attributed;
    wyn_hal_txq_info sc_beacon_qi;      // the ad hoc beacon queue parameters kept by the queue update
    UCHAR sc_beacon_qi_saved;
    // Transmit pause of a vap pause, U-APSD delivery pause (lmac/wyn_tx_pause.cpp)
    // and the rate of the last aggregate (lmac/rate).
    volatile LONG sc_txpause;           // set while a pauser holds the transmit path
    volatile LONG sc_tx_active;         // transmit-path operations running
    volatile LONG sc_tx_resuming;       // TID resumes running (a pauser waits for them)
    ULONG sc_vap_pause_word;            // the word of the last vap pause control
    ULONG sc_vap_paused;                // bit per interface id: its queues are paused
    LONG sc_uapsd_paused;               // under sc_uapsd_lock: no trigger handling
    LONG sc_uapsd_inprogress;           // under sc_uapsd_lock: releases running
    UCHAR sc_aggr_rix;                  // first series of the last aggregate formed:
    UCHAR sc_aggr_flags;                // its rate index and series flags
    // Software retry, descriptor-mode U-APSD delivery and A-MPDU forming
    // (lmac/wyn_tx_retry.cpp, wyn_uapsd.cpp, wyn_tx_sched.cpp).
    ULONG sc_sw_retry_limit;            // software retries of a frame
    ULONG sc_swretry_starts;            // frames retried by the host
    ULONG sc_swretry_fails;             // of them given up
    wyn_descdma sc_uapsdqnulldma;       // "uapsd_qnull": the QoS-null pool
    wyn_buf_list sc_uapsdqnullbf;       // its free records, under sc_uapsd_lock
    LONG sc_uapsdqnuldepth;             // QoS nulls in use
    ULONG sc_uapsd_triggers;
    ULONG sc_uapsd_nouapsd_triggers;
    ULONG sc_uapsd_eosp;                // frames sent with EOSP
    ULONG sc_uapsd_sent;                // frames sent in service periods
    ULONG sc_uapsd_qnull_sent;
    ULONG sc_uapsd_qnull_nobuf;
    ULONG sc_uapsd_completions;
    ULONG sc_uapsd_queued;
    ULONG sc_burst_dur;                 // MIMO burst duration, microseconds (0: none)
    UCHAR sc_host_seqno;                // the host numbers aggregated frames
    ULONG sc_sched_empty;               // schedule passes that found no work
    ULONG sc_aggr_nobar_resets;         // resets asked for aggregates never answered with a block ack
    wyn_intr_stats sc_intr_stats;       // lmac/wyn_intr.cpp
    wyn_gen_timer_table sc_gen_timers;  // generic timers (lmac/wyn_gen_timer.cpp)
    // Power states (lmac/wyn_power.cpp): configuration bytes.
    UCHAR sc_no_fullsleep;              // non-zero keeps the chip out of full sleep
    UCHAR sc_bus_pwrsave_enable;
    UCHAR sc_bus_pwrsave_value;         // ORed into the bus byte when on
    UCHAR sc_bus_pwrsave_offset;        // of the bus byte; 0 means 0x70
    // The descriptor road (lmac/wyn_txdesc.cpp, wyn_txq.cpp, wyn_tx_complete.cpp).
    wyn_descdma sc_txdma;               // "tx"
    wyn_descdma sc_bdma;                // "beacon"
    wyn_descdma sc_txsdma;              // "txs": the transmit status ring
    wyn_buf_list sc_txbuf;              // free transmit records
    KSPIN_LOCK sc_txbuflock;
    wyn_buf_list sc_bbuf_list;          // records of the "beacon" block
    wyn_buf_list sc_txq_held[WYN_NUM_TXQ]; // frames held while a reset runs
    volatile LONG sc_keep_during_reset; // hold frames instead of failing them
    volatile LONG sc_tx_inflight;       // additions to a queue in flight
    KSPIN_LOCK sc_txs_lock;             // the transmit status ring
    ULONG sc_num_txmaps;                // segments per descriptor: 1, or 4 in status-ring mode
    wyn_hal_txq_info sc_beacon_qi_in;   // the caller's words of the last beacon-queue update
    ULONG sc_ac_txfail[4];              // sends refused for want of a record, per access category
    ULONG sc_tx_protect;                // frames sent with protection
    ULONG sc_rts_aggr_limit;            // bytes; longer aggregates drop their RTS (0: none)
    ULONG sc_cix_refused;               // scenarios refused for a control rate out of range
    ULONG sc_chain_refused;             // scenarios refused for a chain count of 0
    ULONG sc_c3_period;                 // C3 workaround: timer period
    ULONG sc_c3_pending_data;           // data frames in flight
    UCHAR sc_c3_req1;                   // request flags
    UCHAR sc_c3_req2;
    ULONG sc_ant_tx[3];                 // frames acknowledged per antenna
    ULONG sc_tx_err[6];                 // failures by status bit 0x1, 0x4, 0x2, 0x8, 0x10, 0x20
    ULONG sc_tx_rts_frames;
    ULONG sc_ht_acks;                   // HT-rate acknowledgements counted for vaps that ask
    volatile LONG sc_drain_deferred;    // a drain command waits for a passive-level sender
    ULONG sc_drain_cmds;                // drain commands sent to the firmware
    os_defer_call_t sc_drain_call;      // sends a deferred drain command at passive level
    ULONG sc_tx_short_retries;          // retries of completed frames
    ULONG sc_tx_long_retries;
    // Wake on WLAN (lmac/dev/wyn_wow.cpp).
    volatile LONG sc_wow_inprogress;    // arming: the interrupt path leaves the mask alone
    volatile LONG sc_wow_entries;       // enable sequences running
    ULONG sc_wow_stat_wakeups;
    ULONG sc_wow_stat_reasons;          // wake-ups that gave a reason
    // Pre-distortion training (lmac/dev/wyn_paprd.cpp); sc_paprd_enable,
    // sc_paprd_done (retries) and sc_paprd_busy (in progress) above.
    struct {
        UCHAR rate;                     // training rate code
        UCHAR chains_done;
        UCHAR cur_chain;
        UCHAR abort;
        UCHAR failures;
        UCHAR not_ready;
        SHORT attempts;
        USHORT last_freq;
        UCHAR lock_init;
        ULONG bus;                      // bus address of the training frame's bytes
        KSPIN_LOCK lock;                // the training buffers
        wyn_descdma dma;                // "paprd"
        wyn_buf_list free;
        wbuf *frame;
        ULONG frames_sent;
    } sc_paprd;
};
constexpr ULONG WYN_F_STA_FLAG9 = 1u << 9;
constexpr ULONG WYN_F_CHAN_REPROGRAM = 1u << 31;
constexpr ULONG WYN_F2_JOIN_CHAINSEL = 1u << 0;
constexpr ULONG WYN_F2_RX_CHAINSEL = 1u << 1;
constexpr ULONG WYN_CAL_ENTRIES = 4;

// ---- Attach and detach --------------------------------------------------------------------------
// The device's attach arguments: the hardware layer's configuration record
// (second record) and the second record's byte that asks for WMI 37.
struct wyn_dev_attach_args {
    const wyn_hal_config *hal_config;
    UCHAR attach_notice;
    // The pre-distortion training switch: a lower-MAC option of its own,
    // beside the configuration block.
    UCHAR paprd_enable;
};

// Creates the device over the hardware layer. regParm is the configuration
// block's byte image (null: all zero). 0, or a failure status with both
// outputs null and nothing left allocated or registered.
int wyn_dev_attach(USHORT devid, const ULONG busInfo[3], PVOID upper, const wyn_dev_callbacks *cb,
                   wyn_hw_os_block *osh, wyn_softc **out, const wyn_dev_ops **ops,
                   wyn_hal_memhandle *mh, const UCHAR *regParm, const wyn_dev_attach_args *args);
void wyn_dev_detach(wyn_softc *sc);
// The 600000 ms timer of a chip that reports capability 98 (attach starts
// it): each expiry runs the hardware layer's periodic maintenance (member 151).
void wyn_periodic_timer_start(wyn_softc *sc);

// An extension that follows the device's life: attach tells it of every
// device created, detach of every device going (null: none installed).
struct wyn_dev_ext_hooks {
    void (*attach)(wyn_softc *sc);
    void (*detach)(wyn_softc *sc);
};
extern const wyn_dev_ext_hooks *g_wyn_dev_ext_hooks;

int wyn_stop_locked(wyn_softc *sc);
int wyn_wait_sc_inuse_cnt(wyn_softc *sc, ULONG ms);
void wyn_wait_pending_cnt(wyn_softc *sc);
// The bus-data read routine handed to the hardware layer.
int wyn_get_bus_data_cb(wyn_softc *sc, ULONG space, PVOID buffer, ULONG length);
// Writes bytes of the adapter's bus configuration space; returns the count written.
ULONG wyn_set_bus_data(wyn_hw_os_block *osh, ULONG offset, const void *data, ULONG length);

// ---- Device routines shared by the lower MAC ---------------------------------------------------
int wyn_getchannels(wyn_softc *sc, USHORT country, int outdoor, ULONG ext_chan);
void wyn_count_channels(wyn_softc *sc, ULONG count, const wyn_hal_chan_entry *list);
ULONG wyn_chan2mode(const wyn_hal_channel *chan);
int wyn_setup_rate_table(wyn_softc *sc, ULONG mode);
void wyn_setcurmode(wyn_softc *sc, ULONG mode);
void wyn_update_txpow(wyn_softc *sc, USHORT txpow);
void wyn_setslottime(wyn_softc *sc);
ULONGLONG wyn_extend_tsf(wyn_softc *sc, ULONG ts);
void wyn_gpio_dispatch(wyn_softc *sc);
// The MIB-interrupt storm detector, fed by every interrupt decode: event 1
// for a MIB interrupt, 0 for any other decode.
void wyn_update_mib_storm(wyn_softc *sc, ULONG event);
ULONG wyn_cal_period(ULONG done, ULONG ani_interval, ULONG comp_supported, ULONG base_period);
void wyn_send_event_msg(wyn_softc *sc, const UCHAR *buf, ULONG len);
void wyn_update_txpow_scale(wyn_softc *sc);
// Asks the miniport for its internal reset (hang recovery) and counts the
// request; returns at once.
void wyn_schedule_reset(wyn_softc *sc);
ULONG wyn_combined_mode_mask(const wyn_reg_parm *rp);

// The calibration work item.
int wyn_os_work_item_init(wyn_softc *sc, wyn_os_work_item *item, void (*callback)(PVOID), PVOID arg);
int wyn_os_work_item_queue(wyn_os_work_item *item);
void wyn_os_work_item_free(wyn_os_work_item *item);
void wyn_calibrate(PVOID sc);

// Holding the chip awake, and its power state.
void wyn_power_wake(wyn_softc *sc);
void wyn_power_release(wyn_softc *sc);
void wyn_pwrsave_set_state(wyn_softc *sc, ULONG state);
// The bookkeeping back to awake when the device opens (keepHold keeps the holds).
void wyn_pwrsave_init(wyn_softc *sc, UCHAR keepHold);
// The bus power-save byte, when the configuration enables it.
void wyn_bus_pwrsave_config(wyn_softc *sc, ULONG on);

// Reports a beacon miss to the upper layer.
void wyn_upper_intr_notify(wyn_softc *sc);
// The deferred-call function of the receive tasklet (data: the device).
void wyn_htc_rx_tasklet_entry(PVOID data);
