// The bridge from the NDIS layer to the MAC layers: the bridge device, its
// OS binding block (the OS handle of every lower layer) and the operations
// through which the NDIS layer, the ports and the USB layer reach the MAC.
#pragma once
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/include/os_timer.h"
#include "platform/ndis.h"
#include "umac/ieee80211_var.h"

struct MP_ADAPTER;
struct MP_PORT;
struct MP_REG_INFO;
struct wyn_softc;
struct wyn_dev_ops;
struct wyn_dev_stats;
struct wmi_handle;
struct HtcTarget;
struct HifHandle;
struct wyn_hal_memhandle;
struct wbuf;

// A worker thread's record in the OS binding block.
struct wyn_os_thread_rec {
    KEVENT Event;          // wake event (synchronization event)
    UCHAR Run;             // run flag
    NDIS_SPIN_LOCK Lock;   // taken by the thread's users
    PKTHREAD Thread;       // referenced thread object
};
struct wyn_os_heartbeat_rec {
    PKTHREAD Thread;
    UCHAR Run;
};

// OS state word: with both bits set the device is started and OS timers
// run their callbacks.
constexpr ULONG WYN_OS_STATE_STARTED = 0x3;

// The device identifier the bridge gives the MAC layers.
constexpr USHORT WYN_HW_DEVICE_ID = 0x23;
// The identifier attaches use from now on (WYN_HW_DEVICE_ID unless set):
// an adapter that carries a legacy-family chip is attached with its id.
void wyn_hw_set_attach_device_id(USHORT id);
USHORT wyn_hw_attach_device_id();

// The OS handle that every lower layer receives at attach time.
struct wyn_hw_os_block {
    NDIS_HANDLE AdapterHandle; // first word: the OS layer's allocations use it
    MP_ADAPTER *Adapter;
    PVOID RegWindow;           // never mapped here
    ULONG RegWindowLength;
    USHORT IdWords[4];         // vendor, device, two subsystem words

    // Host-target handles and the endpoints of the services.
    wmi_handle *WmiHandle;
    HtcTarget *Htc;
    HifHandle *Hif;
    int WmiEp;
    int beacon_ep;
    int cab_ep;
    int uapsd_ep;
    int mgmt_ep;
    int data_VO_ep;
    int data_VI_ep;
    int data_BE_ep;
    int data_BK_ep;
    UCHAR HtcRunning;          // transmit and USB paths refuse work while clear (atomic)

    // Worker threads.
    wyn_os_thread_rec OidThread;
    wyn_os_thread_rec CommonThread;
    wyn_os_heartbeat_rec HeartBeatThread;
    wyn_os_thread_rec UsbTxThread;

    // The Common thread's expired-timer queue.
    KSPIN_LOCK TimerLock;
    KIRQL TimerIrql;
    os_timer_t *TimerHead;
    os_timer_t *TimerTail;
    os_timer_t TimerSnapshot;     // leading fields of the timer being run
    // The timer whose callback is running, and on which thread, so that a
    // cancel from elsewhere can wait for it to end before its memory goes.
    os_timer_t *TimerRunning;
    PKTHREAD TimerRunThread;
    os_timer_waiter *TimerWaiters; // woken when the running callback returns

    UCHAR TimersAccepted;         // the Common thread exists
    ULONG OsState;                // WYN_OS_STATE_STARTED once started

    // The deferred-call list.
    KSPIN_LOCK DeferLock;
    UCHAR DeferListChanged;
    KIRQL DeferIrql;
    os_defer_call_t *DeferHead;
    os_defer_call_t DeferSnapshot; // the node being run

    // Traffic watch: frames packed and frames received since the last
    // one-second snapshot, the snapshots the HeartBeat thread takes of
    // them, transmit transfers in flight.
    volatile LONG TxFrameCount;
    volatile LONG TxFramesPerSecond;
    volatile LONG TxInFlight;
    volatile LONG RxFrameCount;
    volatile LONG RxFramesPerSecond;

    // The firmware's last transmit statistics.
    volatile LONG TxStatRateKbps;
    UCHAR TxStatRssiThreshold;
    UCHAR TxStatPer;
    // Firmware events dropped because their payload was too short to read.
    volatile LONG ShortEvents;

    wyn_hal_memhandle *HalMemHandle;
};

// One per adapter; the upper-MAC device is its head, the glue part follows.
struct wyn_tracked_mgmt;

// Hardware key-cache indexes the glue keeps the owning node of.
constexpr ULONG WYN_GLUE_KEYIX_MAX = 128;

struct wyn_hw_device {
    ieee80211com ic;

    // Glue part.
    wyn_softc *sc_dev;          // lower-MAC device handle
    const wyn_dev_ops *sc_ops;  // lower-MAC operation table
    PVOID saved_callbacks[2];   // upper-MAC callbacks the glue chains to
    wyn_hw_os_block *os_block;
    ULONG sta_vap_count;
    ULONG vap_word;
    ULONG if_reserve_mask;
    ULONG vap_addr_map;         // addresses handed out by the allocator
    volatile LONG started;      // 1 while the glue has opened the lower MAC (marks: wyn_glue.h)
    // The lower MAC's hardware queues, asked of it at attach: one per
    // access category (best effort, background, video, voice), the beacon
    // queue (type 2) and the U-APSD queue (type 4); -1 where it has none.
    int txq_map[4];
    int txq_type4;
    int txq_type2;
    ULONG glue_flags;           // WYN_GLUE_F_*
    volatile LONG wme_update_pending;
    // Management frames tracked until the firmware reports them.
    NDIS_SPIN_LOCK mgmt_lock;
    wyn_tracked_mgmt *mgmt_head;
    wyn_tracked_mgmt *mgmt_tail;
    volatile LONG wow_sleep;    // 1 while asleep with wake-on-WLAN armed
    volatile LONG rfkill_event; // radio-switch event for the HeartBeat thread
    wyn_hal_memhandle *hal_mh;
    qfw_os_spinlock hal_mh_lock;
    // Node owning each hardware key-cache index (referenced), under keyix_lock.
    ieee80211_node *keyix_node[WYN_GLUE_KEYIX_MAX];
    NDIS_SPIN_LOCK keyix_lock;
    // Receive path: set for every frame handed up; the peer whose action
    // frames the descriptor road relays (referenced, receive path only).
    UCHAR rx_seen;
    ieee80211_node *relay_node;
};

// ---- Life of the device --------------------------------------------------------------------
NTSTATUS wyn_hw_alloc_device(NDIS_HANDLE adapterHandle, wyn_hw_device **device, MP_ADAPTER *adapter);
NTSTATUS wyn_hw_usb_init(wyn_hw_device *dev);
NTSTATUS wyn_hw_attach(wyn_hw_device *dev, const UCHAR *group4, const UCHAR *group5,
                       const UCHAR *group3);
wyn_hw_device *wyn_hw_get_dev(wyn_hw_device *dev);
// out is two 32-bit words holding the 6-byte address (zeroed first).
NTSTATUS wyn_hw_alloc_mac_addr(wyn_hw_device *dev, ULONG out[2]);
void wyn_hw_free_mac_addr(wyn_hw_device *dev, const ULONG mac[2]);
NTSTATUS wyn_hw_start(wyn_hw_device *dev, UCHAR arg);
void wyn_hw_stop(wyn_hw_device *dev, UCHAR wake);
void wyn_hw_stop_no_wake(wyn_hw_device *dev);
void wyn_hw_detach(wyn_hw_device *dev);
void wyn_hw_free_device(wyn_hw_device *dev);

// ---- Operations ----------------------------------------------------------------------------
int wyn_hw_tx_send(wbuf *frame);
// Frees the received frames still waiting in the lower MAC's receive
// records (Halt, before their buffers' pool goes).
void wyn_hw_rx_drop_pending(wyn_hw_device *dev);
void wyn_hw_set_fixed_rate(wyn_hw_device *dev);
// The rate index of a hardware rate code, or 0 for a code outside the table.
ULONG wyn_hw_rate_index(UCHAR rateCode);
NDIS_STATUS wyn_hw_set_pm_parameters(wyn_hw_device *dev, const NDIS_PM_PARAMETERS *pm);
// Wake-on-WLAN and protocol offload as the set requests reach them.
BOOLEAN wyn_hw_wow_enabled(wyn_hw_device *dev);
BOOLEAN wyn_hw_wow_cap_bit20(wyn_hw_device *dev);
void wyn_hw_set_wake_events(wyn_hw_device *dev, ULONG events);
NDIS_STATUS wyn_hw_add_protocol_offload(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *bytesRead,
                                        ULONG *bytesNeeded);
NDIS_STATUS wyn_hw_wow_remove_offload(wyn_hw_device *dev, ULONG id);
// The rest of the wake-on-WLAN and power-management offload bridge
// (wyn_hw_wow.cpp). Capability objects: 52 bytes (revision 1) or 60
// (revision 2); wake records: 16 bytes, kind 1 supported, 2 enabled.
constexpr NDIS_STATUS NDIS_STATUS_PM_OFFLOAD_REJECTED = 0x40030052;
constexpr NDIS_STATUS NDIS_STATUS_PM_WOL_PATTERN_LIST_FULL = ntstatus(0xC0232003u);
constexpr NDIS_STATUS NDIS_STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL = ntstatus(0xC0232004u);
constexpr ULONG WYN_HW_WAKE_RECORD_SIZE = 16;
struct NDIS_PNP_CAPABILITIES;
ULONG wyn_hw_get_wow_caps(wyn_hw_device *dev);
BOOLEAN wyn_hw_wow_status(wyn_hw_device *dev);
ULONG wyn_hw_wow_get_status(wyn_hw_device *dev);
BOOLEAN wyn_hw_wol_patterns_supported(wyn_hw_device *dev);
int wyn_hw_wow_add_pattern(wyn_hw_device *dev, ULONG kind, const UCHAR *pattern, const UCHAR *mask, ULONG length);
int wyn_hw_wow_remove_pattern(wyn_hw_device *dev, const UCHAR *pattern, const UCHAR *mask);
BOOLEAN wyn_hw_wow_hw_capable(wyn_hw_device *dev);
int wyn_hw_wow_set_param_short(wyn_hw_device *dev, USHORT value);
NDIS_STATUS wyn_hw_add_arp_offload(wyn_hw_device *dev, ULONG id, const UCHAR *params);
NDIS_STATUS wyn_hw_add_ns_offload(wyn_hw_device *dev, ULONG id, const UCHAR *params);
NDIS_STATUS wyn_hw_set_gtk_offload(wyn_hw_device *dev, ULONG id, const UCHAR *params);
NDIS_STATUS wyn_hw_get_protocol_offload(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *bytesRead,
                                        ULONG *bytesNeeded);
void wyn_hw_get_pm_capabilities_v1(wyn_hw_device *dev, PVOID buffer);
void wyn_hw_get_pm_capabilities_v2(wyn_hw_device *dev, PVOID buffer);
void wyn_hw_get_pnp_capabilities(wyn_hw_device *dev, NDIS_PNP_CAPABILITIES *caps);
NDIS_STATUS wyn_hw_get_pm_wake_caps(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                    ULONG *bytesNeeded);
void wyn_hw_init_wlan_wake_record(UCHAR *record, ULONG kind);
void wyn_hw_query_pm_parameters(wyn_hw_device *dev, UCHAR *record);
void wyn_hw_get_pm_parameters(wyn_hw_device *dev, const UCHAR *record);
NDIS_STATUS wyn_hw_set_keepalive_frame(wyn_hw_device *dev, ULONG slot, ULONG value, ULONG length,
                                       const UCHAR *frame);
NDIS_STATUS wyn_hw_keepalive_in_use(wyn_hw_device *dev, ULONG slot, ULONG *inUse);
NDIS_STATUS wyn_hw_wow_set_gtk_data(wyn_hw_device *dev, const UCHAR *data);
NDIS_STATUS wyn_hw_wow_clear_gtk_data(wyn_hw_device *dev);
NDIS_STATUS wyn_hw_wow_gtk_present(wyn_hw_device *dev, ULONG *present);
UCHAR wyn_hw_wow_op273(wyn_hw_device *dev, UCHAR value);
UCHAR wyn_hw_wow_op274(wyn_hw_device *dev, UCHAR value);
// Wipes the adapter's offload store (it holds rekey keys); for adapter free.
void wyn_hw_wow_clear_offloads(MP_ADAPTER *adapter);
// The chip's current group key after a wake: out gets the key index, arg
// 32 bytes of key material. STATUS_INVALID_PARAMETER for a null pointer,
// NDIS_STATUS_INTERFACE_NOT_FOUND when the chip has none to give,
// STATUS_INVALID_DEVICE_STATE when it cannot be asked.
NTSTATUS wyn_hw_hal_query_slot(wyn_hw_device *dev, ULONG *out, PVOID arg);
// The saved default-key request (DOT11_CIPHER_DEFAULT_KEY_VALUE, length
// bytes) rebuilt into out (length bytes) with the key index and material
// the chip holds after a wake: CCMP and TKIP keys only. FALSE, with out
// untouched, when there is nothing to re-install.
BOOLEAN wyn_hw_wow_fresh_default_key(wyn_hw_device *dev, const UCHAR *saved, ULONG length, UCHAR *out);

// ---- The services the MAC layers ask of the NDIS side ----------------------------------------
ULONG wyn_get_netif_settings(wyn_hw_device *dev);
// The 64-bit hash filter of the adapter's multicast list; the count hashed.
ULONG wyn_hw_get_mcast_filter(wyn_hw_device *dev, ULONG filter[2]);
// The hash bit (0 to 63) of one 6-byte address.
ULONG wyn_hw_mcast_hash(const UCHAR address[6]);
LONG wyn_hw_is_wow_asleep(wyn_hw_device *dev);
// The lower MAC asks for the miniport's internal 802.11 reset: the owning
// adapter's hang recovery is queued; returns at once.
void wyn_os_schedule_reset(wyn_softc *sc);
// The radio switch changed: the lower MAC's hardware radio state follows
// radioOff and, when it changed, the owning adapter starts its radio-state
// change (which indicates the new state). Returns the adapter's result, or
// the radio-off state unchanged.
int wyn_os_set_radio_bit(wyn_softc *sc, int radioOff);

struct wyn_os_services {
    ULONG (*netif_settings)(wyn_hw_device *dev);
    ULONG (*mcast_filter)(wyn_hw_device *dev, ULONG filter[2]);
    LONG (*is_wow_asleep)(wyn_hw_device *dev);
};
extern const wyn_os_services g_wyn_os_services;

// ---- Forwards to the lower MAC's operations (each passes the device's
// lower-MAC handle first) -----------------------------------------------------------------------
int wyn_hw_update_rfkill_state(wyn_hw_device *dev);
int wyn_hw_get_hw_radio_on(wyn_hw_device *dev);
int wyn_hw_get_sw_radio_on(wyn_hw_device *dev);
// The adapter timer's poll of the lower MAC and its deferred handler.
BOOLEAN wyn_hw_intr(wyn_hw_device *dev, BOOLEAN *deferred);
int wyn_hw_handle_intr(wyn_hw_device *dev);
int wyn_hw_set_sw_radio_on(wyn_hw_device *dev, UCHAR on);
void wyn_hw_radio_disable(wyn_hw_device *dev);
int wyn_hw_radio_enable(wyn_hw_device *dev);
void wyn_hw_set_invalid(wyn_hw_device *dev);
void wyn_hw_check_gpio_event(wyn_hw_device *dev);
int wyn_hw_tx_flush(wyn_hw_device *dev);
int wyn_hw_set_mcastlist(wyn_hw_device *dev);
int wyn_hw_set_rxfilter(wyn_hw_device *dev);
BOOLEAN wyn_hw_has_cipher0(wyn_hw_device *dev);
BOOLEAN wyn_hw_has_cipher2(wyn_hw_device *dev);
BOOLEAN wyn_hw_has_cipher4(wyn_hw_device *dev);
BOOLEAN wyn_hw_has_cipher6(wyn_hw_device *dev);
ULONG wyn_hw_get_caps(wyn_hw_device *dev);
int wyn_hw_get_cap15(wyn_hw_device *dev, ULONG *out);
ULONG wyn_hw_get_cap39(wyn_hw_device *dev);
// Key-cache entries a station may use: (entries / 4) - 4, never below 0
// for a cache smaller than 16 entries.
ULONG wyn_hw_get_keycache_size(wyn_hw_device *dev);
int wyn_hw_update_chainmask_for_channel(wyn_hw_device *dev, int value);
int wyn_hw_set_desc_tpc(wyn_hw_device *dev);
int wyn_hw_led_gpio_set(wyn_hw_device *dev, int value);
void wyn_hw_led_connect_state(wyn_hw_device *dev, int state);
void wyn_hw_led_suspend(wyn_hw_device *dev);
BOOLEAN wyn_hw_mac_version_is_280(wyn_hw_device *dev);
// The lower MAC's hang-check entry: its argument back.
PVOID wyn_hw_return_arg(wyn_hw_device *dev);
// The upper-MAC device's state (TRUE: its current object exists and is
// active); FALSE while the device has no such callback.
BOOLEAN wyn_hw_query_dev_state(wyn_hw_device *dev);
void wyn_hw_set_bmiss_and_rxfilter(wyn_hw_device *dev);
// Capability 27 through the upper-MAC device's callback into out; 0.
int wyn_hw_get_device_cap27(wyn_hw_device *dev, ULONG *out);
// The lower MAC's statistics areas (null without a lower MAC).
wyn_dev_stats *wyn_hw_get_dev_stats(wyn_hw_device *dev);
wyn_dev_stats *wyn_hw_get_dev_stats2(wyn_hw_device *dev);
UCHAR wyn_hw_get_mib_stats(wyn_hw_device *dev, UCHAR *record, ULONG size);
// Adds the lower MAC's per-queue counters of its statistics records into the
// 200-byte private statistics answer.
constexpr ULONG WYN_HW_VAP_STATS_RECORDS = 12;
void wyn_hw_sum_vap_queue_stats(wyn_hw_device *dev, UCHAR *answer);
// Signal strength of a vap's BSS node: beacons (type 8), a port's vap
// (type 1), without the 295 mark (type 2).
LONG wyn_hw_get_bss_rssi(ieee80211vap *vap);
LONG wyn_hw_get_port_bss_rssi(MP_PORT *port);
LONG wyn_hw_get_bss_rssi2(ieee80211vap *vap);
// Seven words: combined, three control-channel chains, three
// extension-channel chains.
int wyn_hw_get_bss_chain_rssi(ieee80211vap *vap, ULONG out[7]);
// Node statistics of the vap's BSS node, kinds 1 to 3.
ULONG wyn_hw_get_bss_node_stat1(ieee80211vap *vap);
ULONG wyn_hw_get_bss_node_stat2(ieee80211vap *vap);
ULONG wyn_hw_get_bss_node_stat3(ieee80211vap *vap);
UCHAR wyn_hw_rate_get_rssi_hint(ieee80211vap *vap, ULONG value);
// The BSS node's current transmit rate in kb/s (0 without one), as the
// standard rate at or above it when the vap's rate-table byte is set.
ULONG wyn_hw_get_current_tx_rate(wyn_hw_device *dev, ieee80211vap *vap);
int wyn_hw_set_txpowlimit(wyn_hw_device *dev, ULONG limit, ULONG txpow, ULONG is2g);
int wyn_hw_setTxPwrAdjust(wyn_hw_device *dev, LONG delta, ULONG is2g);
int wyn_hw_led_state6(wyn_hw_device *dev);
// The private LED blink request: read (query) or set the blink settings of
// one LED (form 0, 8 bytes) or of all three (form 1, 24 bytes).
NDIS_STATUS wyn_hw_led_blink(wyn_hw_device *dev, BOOLEAN query, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                             ULONG *bytesNeeded);
int wyn_hw_pktlog_start(wyn_hw_device *dev);
int wyn_hw_pktlog_read_hdr(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *needed, ULONG *written);
int wyn_hw_pktlog_read_buf(wyn_hw_device *dev, PVOID buffer, ULONG length, ULONG *needed, ULONG *written);
// The log's buffer in its two parts (its ring may wrap).
int wyn_hw_pktlog_read(wyn_hw_device *dev, UCHAR *buffer, ULONG length, ULONG *written, ULONG *needed);
// The antenna training's state reply (at least its 24-byte header; peers
// as far as the buffer holds them whole) and its events.
NDIS_STATUS wyn_hw_antcfg_get_state(wyn_hw_device *dev, UCHAR *buffer, ULONG length, ULONG *written, ULONG *needed);
NDIS_STATUS wyn_hw_antcfg_event(wyn_hw_device *dev, const UCHAR *buffer, ULONG length, ULONG *needed);
int wyn_hw_spectral_control(wyn_hw_device *dev, ULONG cmd, PVOID in, ULONG inLength, PVOID out, ULONG outLength);
// Starts (flag set) or stops the spectral scan.
int wyn_hw_spectral_control2(wyn_hw_device *dev, BOOLEAN start);
// The 32-byte hardware-information block; bytes written 32.
NDIS_STATUS wyn_hw_get_hw_info(wyn_hw_device *dev, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                               ULONG *bytesNeeded);
// Forgets the SSIDs of the vap's per-SSID signal table and its count; 0.
int wyn_hw_clear_mgmt_history(ieee80211vap *vap);

// Constants of the device.
inline ULONG wyn_hw_max_keys(wyn_hw_device *) { return 4; }
inline LONG wyn_hw_get_min_rssi(wyn_hw_device *) { return -95; }
inline ULONG wyn_hw_get_limit13(wyn_hw_device *) { return 13; }
inline ULONG wyn_hw_get_rf_usage(wyn_hw_device *) { return 10; }
inline ULONG wyn_hw_get_max_mpdu_len(wyn_hw_device *) { return 2346; }

// The BSS RSSI as the NDIS side reports it: the signed reading, or 295
// when the lower MAC has none (-1). The type holds both.
constexpr LONG WYN_HW_RSSI_UNKNOWN = 295;
LONG wyn_hw_bss_rssi_value(LONG rssi);

// The transmit rate in kb/s a link-speed answer reports for a node's rate
// r: r itself without a rate table, else the smallest entry of the node's
// table not below r (the last entry above them all). htcap bit 1 is 40 MHz,
// bits 5 and 6 the short guard interval at 20 and 40 MHz.
ULONG wyn_hw_convert_tx_rate(ULONG r, UCHAR rateTable, BOOLEAN ht, USHORT htcap);

// Antenna lists: two antennas (1 and 2), both selected. entries holds up to
// room pairs of {index, selected}; *count and *total receive the counts.
NDIS_STATUS wyn_hw_get_supported_antennas(ULONG room, ULONG *entries, ULONG *count, ULONG *total);
// The receive diversity selection: the same two antennas.
NDIS_STATUS wyn_hw_get_diversity_selection_rx(ULONG room, ULONG *entries, ULONG *count, ULONG *total);

// Readings for the radio measurements and the CCX queries: the channel
// activity counters (A, B, C busy, D total; flags[1] is 0 when the noise
// reading taken with them is valid), the device TSF and the device's
// identification string.
int wyn_hw_get_cycle_counts(wyn_hw_device *dev, ULONG words[4], UCHAR flags[2]);
ULONGLONG wyn_hw_gettsf64(wyn_hw_device *dev);
int wyn_hw_get_hal_string(wyn_hw_device *dev, char *buffer, ULONG length);
