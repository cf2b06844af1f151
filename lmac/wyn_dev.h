// The lower MAC's device as the layers above reach it: the device record,
// its operation table (whose slot numbers are fixed, since the bridge and
// the bring-up call them by slot), the upper-layer callback table, and the
// entry points called by name.
#pragma once
#include <cstddef>
#include "os/win_nwf/include/os_timer.h"
#include "platform/types.h"

struct wyn_softc;
struct wyn_hw_os_block;
struct wyn_hal;
struct wyn_hal_memhandle;
struct wmi_handle;
struct HtcTarget;
struct wbuf;

// ---- Upper-layer callbacks ------------------------------------------------------------------
typedef void (*wyn_dev_cb_fn)(PVOID upper);
typedef void (*wyn_dev_slot_fn)(void);

struct wyn_dev_callbacks {
    wyn_dev_slot_fn rsvd0[8];
    wyn_dev_cb_fn bmiss;        // 8: beacon miss
    wyn_dev_slot_fn rsvd9[29];
    wyn_dev_cb_fn radio_switch; // 38: the radio switch moved
};
static_assert(offsetof(wyn_dev_callbacks, bmiss) == 8 * sizeof(void *));
static_assert(offsetof(wyn_dev_callbacks, radio_switch) == 38 * sizeof(void *));

// ---- Operation table ------------------------------------------------------------------------
constexpr int WYN_DEV_OPS_SLOTS = 286;

struct wyn_dev_ops {
    wyn_dev_slot_fn rsvd0[3];
    int (*open)(wyn_softc *sc, UCHAR arg);                                               // 3
    void (*stop)(wyn_softc *sc);                                                         // 4
    wyn_dev_slot_fn rsvd5[110];
    BOOLEAN (*wow_enabled)(wyn_softc *sc);                                               // 115
    int (*set_wow_enable)(wyn_softc *sc, int arg);                                       // 116
    void (*wow_wakeup)(wyn_softc *sc);                                                   // 117
    wyn_dev_slot_fn rsvd118[36];
    int (*get_config)(wyn_softc *sc, ULONG item, ULONG *value);                          // 154
    wyn_dev_slot_fn rsvd155[49];
    int (*wmi_tx_rd_control)(wyn_softc *sc, ULONG rateIndex);                            // 204
    wyn_dev_slot_fn rsvd205;
    void (*htc_beacon_start)(wyn_softc *sc, ULONG word0, ULONG word1, UCHAR byte8);      // 206
    wyn_dev_slot_fn rsvd207;
    int (*wmi_vap_create)(wyn_softc *sc, const UCHAR *record, ULONG length);             // 208
    int (*wmi_node_create)(wyn_softc *sc, const UCHAR *record, ULONG length);            // 209
    wyn_dev_slot_fn rsvd210[2];
    void (*htc_rx)(wyn_softc *sc, wbuf *frame);                                          // 212
    int (*wmi_target_ic_update)(wyn_softc *sc, const UCHAR *record, ULONG length);       // 213
    wyn_dev_slot_fn rsvd214[2];
    void (*gen_timer_isr)(wyn_softc *sc, ULONG word0, ULONG word1, ULONG word2);         // 216
    wyn_dev_slot_fn rsvd217[4];
    void (*set_uapsd_pending)(wyn_softc *sc);                                            // 221
    wyn_dev_slot_fn rsvd222[20];
    void (*rfkill_poll_enable)(wyn_softc *sc, int on);                                   // 242
    wyn_dev_slot_fn rsvd243[41];
    void (*set_upper_ctx_word)(wyn_softc *sc, ULONG value);                              // 284
    wyn_dev_slot_fn rsvd285;
};
static_assert(offsetof(wyn_dev_ops, open) == 3 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, stop) == 4 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, wow_enabled) == 115 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, set_wow_enable) == 116 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, wow_wakeup) == 117 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, get_config) == 154 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, wmi_tx_rd_control) == 204 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, htc_beacon_start) == 206 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, wmi_vap_create) == 208 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, wmi_node_create) == 209 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, htc_rx) == 212 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, wmi_target_ic_update) == 213 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, gen_timer_isr) == 216 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, set_uapsd_pending) == 221 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, rfkill_poll_enable) == 242 * sizeof(void *));
static_assert(offsetof(wyn_dev_ops, set_upper_ctx_word) == 284 * sizeof(void *));
static_assert(sizeof(wyn_dev_ops) == WYN_DEV_OPS_SLOTS * sizeof(void *));

// The table wyn_dev_attach installs.
extern const wyn_dev_ops g_wyn_dev_ops;

// ---- The device --------------------------------------------------------------------------------
constexpr ULONG WYN_RX_STATUS_LEN = 40;   // receive-status header in front of every frame
constexpr int WYN_RX_ENTRIES = 64;

struct wyn_rx_entry {
    wbuf *frame;
    UCHAR status[WYN_RX_STATUS_LEN];
};

struct wyn_softc {
    wmi_handle *sc_wmi;             // first word: the hardware layer copies it from here
    wyn_hw_os_block *sc_osdev;
    HtcTarget *sc_htc;
    // Endpoints of the services, read from the OS block at attach.
    int sc_beacon_ep;
    int sc_cab_ep;
    int sc_uapsd_ep;
    int sc_mgmt_ep;
    int sc_data_ep[4];              // voice, video, best effort, background
    wyn_hal *sc_ah;
    UCHAR sc_macaddr[6];            // permanent address

    // The upper layer.
    const wyn_dev_callbacks *sc_callbacks;
    PVOID sc_upper;
    ULONG sc_flags;                 // bits 16 and 20 gate the one-shot beacon-miss suppress
    LONG sc_bmiss_suppress;

    UCHAR sc_config_item1;          // configuration item 1
    UCHAR sc_uapsd_pending;
    ULONG sc_upper_ctx_word;

    // State the bridge drives.
    UCHAR sc_running;               // opened and not stopped
    UCHAR sc_wow_enabled;           // wake-on-WLAN supported and enabled
    UCHAR sc_wow_armed;             // asleep with wake-on-WLAN armed
    UCHAR sc_rfkill_poll;
    ULONG sc_fixed_rate_index;      // last rate index programmed, 0 none
    ULONG sc_opens;
    ULONG sc_stops;
    ULONG sc_wow_wakeups;

    // Receive: frames handed over by HTC wait here for the tasklet.
    os_defer_call_t sc_rx_tasklet;
    KSPIN_LOCK sc_rx_lock;
    wyn_rx_entry sc_rx[WYN_RX_ENTRIES];
    int sc_rx_head;
    int sc_rx_count;
    ULONG sc_rx_delivered;
    ULONG sc_rx_dropped;
};

// ---- Attach and detach --------------------------------------------------------------------------
// Creates the device and attaches the hardware layer. busInfo is the bridge's
// bus-information record {0, register window, 0}. 0, or a failure status
// (nothing is left allocated).
int wyn_dev_attach(USHORT devid, wyn_hw_os_block *osh, const ULONG busInfo[3],
                   wyn_hal_memhandle *mh, const UCHAR *group4, const UCHAR *group5,
                   wyn_softc **sc, const wyn_dev_ops **ops);
void wyn_dev_detach(wyn_softc *sc);
// The bus-data read routine handed to the hardware layer.
int wyn_get_bus_data_cb(wyn_softc *sc, ULONG space, PVOID buffer, ULONG length);

// ---- Entry points called by name ---------------------------------------------------------------
// Opens the device on the target (arg: keep the power hold).
int wyn_htc_open(wyn_softc *sc, UCHAR arg);
void wyn_stop(wyn_softc *sc);
BOOLEAN wyn_wow_enabled(wyn_softc *sc);
int wyn_set_wow_enable(wyn_softc *sc, int arg);
void wyn_wow_wakeup(wyn_softc *sc);
void wyn_rfkill_poll_enable(wyn_softc *sc, int on);
// WMI fixed-rate control: bits 0-7 rate index (1 to 28; 0 automatic),
// 8-15 transmit power, 16-19 bandwidth, 20-23 short guard interval.
int wyn_wmi_tx_rd_control(wyn_softc *sc, ULONG arg);
// Reports a beacon miss to the upper layer.
void wyn_upper_intr_notify(wyn_softc *sc);
// The deferred-call function of the receive tasklet (data: the device).
void wyn_htc_rx_tasklet_entry(PVOID data);

// ---- The operations behind the table's slots -----------------------------------------------------
int wyn_get_config(wyn_softc *sc, ULONG item, ULONG *value);
void wyn_htc_beacon_start(wyn_softc *sc, ULONG word0, ULONG word1, UCHAR byte8);
int wyn_wmi_vap_create(wyn_softc *sc, const UCHAR *record, ULONG length);
int wyn_wmi_node_create(wyn_softc *sc, const UCHAR *record, ULONG length);
void wyn_htc_rx(wyn_softc *sc, wbuf *frame);
int wyn_wmi_target_ic_update(wyn_softc *sc, const UCHAR *record, ULONG length);
void wyn_gen_timer_isr_op(wyn_softc *sc, ULONG word0, ULONG word1, ULONG word2);
void wyn_set_uapsd_pending(wyn_softc *sc);
void wyn_set_upper_ctx_word(wyn_softc *sc, ULONG value);
