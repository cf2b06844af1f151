// The glue that binds the upper MAC to the lower MAC: attach and detach of
// both, open and stop, the HTC service callbacks, the target events that
// end in the lower MAC, and the tracked management frames.
#pragma once
#include "platform/types.h"

struct wyn_hw_device;
struct wyn_hw_os_block;
struct wbuf;
struct wyn_dev_callbacks;
struct wyn_hal_chan_entry;
struct wyn_hal_rate_table;
struct ieee80211com;
struct ieee80211vap;
struct ieee80211_node;
struct wyn_tx_control;
struct wyn_hal_config;

// Attaches the lower MAC and fills the glue part of the bridge device.
// busInfo: {0, register window, 0}. 0 or a failure status.
int wyn_attach(USHORT devid, const ULONG busInfo[3], wyn_hw_device *dev, wyn_hw_os_block *osb,
               const UCHAR *group4, const UCHAR *group5, const UCHAR *group3);
int wyn_detach(wyn_hw_device *dev);
// Waits until the stopped events the upper MAC has queued have been applied:
// they bring vaps down in the lower MAC, which drains its transmit queues.
void wyn_glue_vap_release_wait(wyn_hw_device *dev);
// 1 until the first attach has registered the hardware layer's defaults.
LONG wyn_glue_hal_first_use();
// The hardware layer's configuration record from the lower-MAC settings
// (group 4) and the hardware-layer options (group 5); null groups leave
// their members 0 (the 802.11n switch then on).
void wyn_glue_hal_config(wyn_hal_config *cfg, const UCHAR *group4, const UCHAR *group5);

// The started flag is 1 only while the lower MAC is open. An open or a stop
// under way holds it at a mark of its own until it is done, so that callers
// running alongside leave the device to the one that moved the flag.
constexpr LONG WYN_GLUE_OPENING = 2;
constexpr LONG WYN_GLUE_STOPPING = 3;

// Opens the lower MAC unless it is open or being opened (0 without doing
// anything); a stop under way gives STATUS_UNSUCCESSFUL. Otherwise the
// open's status. *opened (may be null) tells whether this call opened it.
int wyn_glue_open(wyn_hw_device *dev, UCHAR arg, BOOLEAN *opened = nullptr);
// Moves the started flag from 1 to the stopping mark: TRUE for the one
// caller that wins the stop, which must then call wyn_glue_stop_finish.
BOOLEAN wyn_glue_stop_begin(wyn_hw_device *dev);
// Stops the lower MAC and clears the flag.
void wyn_glue_stop_finish(wyn_hw_device *dev);
// Both steps: TRUE when this call stopped the lower MAC.
BOOLEAN wyn_glue_stop(wyn_hw_device *dev);

// HTC service callbacks (context: the bridge device). The frame's
// ownership passes with the call.
void wyn_htc_rxdone(PVOID context, wbuf *frame, int endpoint);
void wyn_htc_txdone(PVOID context, wbuf *frame, int endpoint);

// Target events. The beacon event needs 9 payload bytes; the generic-timer
// record (three host-order words, from the OS allocator) is freed here.
void wyn_beacon_start_event(wyn_hw_device *dev, const UCHAR *payload, ULONG length);
void wyn_gen_timer_event(wyn_hw_device *dev, ULONG *record);
// The oldest tracked action frame was sent (0) or failed (-1).
void wyn_action_tx_event(wyn_hw_device *dev, int status);

// Data frames leaving the upper MAC: the frame carries its node (one
// reference, given up by the call); 0, or STATUS_UNSUCCESSFUL when the
// frames were completed as failed.
int wyn_tx_send(wbuf *frame);
// The one place of the USB road where a frame's known outcome ends it: the
// upper MAC's completion with the status (the vap's transmit listeners, the
// port's completion hook, the statistics, the frame's own handler). The
// node reference the frame's node word holds goes with it. Every such frame
// comes here: refused or dropped before the lower MAC took it, dropped or
// flushed after (its copy), or reported by the firmware (tracked
// management frames and the management ring). A data frame the transfer
// carried has no outcome known here: this firmware reports no data frame.
struct ieee80211_tx_status;
void wyn_glue_tx_outcome(wbuf *frame, const ieee80211_tx_status *status);
// Fills the transmit control record of frame; 0 or STATUS_UNSUCCESSFUL.
int wyn_tx_prepare(ieee80211com *ic, wbuf *frame, ULONG nextlen, wyn_tx_control *ctl);
// Asks the NDIS layer to complete finished sends.
struct MP_ADAPTER;
void wyn_complete_sends(MP_ADAPTER *adapter, ULONG flag);

// Action frames sent to the firmware are tracked until their event comes.
typedef void (*wyn_action_complete_fn)(PVOID arg, wbuf *frame, int status);
int wyn_glue_track_action(wyn_hw_device *dev, wbuf *frame, wyn_action_complete_fn callback, PVOID arg);
// The entry of frame stays tracked but its event completes nothing.
void wyn_glue_mark_action_deleted(wyn_hw_device *dev, wbuf *frame);
// Completes every tracked frame as failed and forgets it.
void wyn_glue_free_tracked(wyn_hw_device *dev);
void wyn_glue_mark_node_actions_deleted(wyn_hw_device *dev, ieee80211_node *ni);

// ---- Capabilities --------------------------------------------------------------------------
// glue_flags bits.
constexpr ULONG WYN_GLUE_F_BEACON_SYNC = 0x1;
constexpr ULONG WYN_GLUE_F_SCANNING = 0x2;
constexpr ULONG WYN_GLUE_F_SPLIT_MIC = 0x4;
constexpr ULONG WYN_GLUE_F_AP_GROUP_KEY = 0x8;
// The word is changed by the vap machines, scans and detach on their own
// threads: every access is one atomic word access.
inline ULONG wyn_glue_word(const ULONG &w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
inline void wyn_glue_word_or(ULONG &w, ULONG bits) { __atomic_fetch_or(&w, bits, __ATOMIC_ACQ_REL); }
inline void wyn_glue_word_clear(ULONG &w, ULONG bits) { __atomic_fetch_and(&w, ~bits, __ATOMIC_ACQ_REL); }

// Fills the device's capability words from the lower MAC; params is the
// device parameter block (may be null: every option byte 0).
void wyn_glue_derive_caps(wyn_hw_device *dev, const UCHAR *params);
// Packs the 19 beamforming bytes into the transmit beamforming capability word.
ULONG wyn_glue_pack_txbf(const UCHAR bytes[19]);
// Chains of a chain mask (0, with a report, for an invalid one).
ULONG wyn_get_numchains(ULONG mask);
// Rate-control flag word of node ni of vap (width40: the device runs 40 MHz).
ULONG wyn_rate_node_flags(ieee80211com *ic, const ieee80211vap *vap, const ieee80211_node *ni, BOOLEAN width40);
// Fills the device members that reach the lower MAC; early: those
// ieee80211_ifattach may use, else the rest.
void wyn_glue_fill_members(ieee80211com *ic, BOOLEAN early);

// ---- Callback table ---------------------------------------------------------------------------
extern wyn_dev_callbacks g_glue_callbacks;
// Writes the table's run-time slots (37 to 40).
void wyn_glue_callbacks_attach();
// The vap with lower-MAC interface id if_id, or null.
ieee80211vap *wyn_glue_vap_by_id(ieee80211com *ic, ULONG if_id);
// Channel table update; the count refused beyond the table is added to ic_chans_refused.
int wyn_cb_setup_channel_list(ieee80211com *ic, ULONG cmd, const wyn_hal_chan_entry *list, ULONG count,
                              const UCHAR *country, ULONG length, ULONG keep);
void wyn_cb_setup_rate_set(ieee80211com *ic, ULONG wmode, ULONG kind, const wyn_hal_rate_table *rt);
// The upper MAC's phy mode of a lower-MAC wireless mode (IEEE80211_MODE_MAX or more: none).
ULONG wyn_glue_wmode_to_phymode(ULONG wmode);
void wyn_cb_stbc_config(ieee80211com *ic, ULONG enable, ULONG transmit);
void wyn_cb_ldpc_config(ieee80211com *ic, ULONG enable);

// ---- Callback slots served elsewhere ----------------------------------------------------------
struct wyn_rx_status;
struct wyn_tx_status;
struct ieee80211_tx_status;
struct wyn_beacon_cfg;
struct wyn_tx_control;
struct ieee80211_node_table;
struct ieee80211_beacon_layout;
// Receive (slots 16 and 17); the frame is consumed.
int wyn_cb_rx_indicate(ieee80211com *ic, wbuf *frame, const wyn_rx_status *rs, ULONG keyix);
int wyn_cb_rx_node_input(ieee80211com *ic, ieee80211_node *ni, wbuf *frame, const wyn_rx_status *rs);
struct ieee80211_rx_status;
void wyn_rx_status_convert(ieee80211com *ic, const wyn_rx_status *rs, ieee80211_rx_status *out);
// Frames of 14 bytes or more go to the monitor vaps, shorter ones are freed.
void wyn_rx_monitor_input(ieee80211com *ic, wbuf *frame, const wyn_rx_status *rs);
// Power-save and U-APSD tracking and the firmware indexes (slots 30, 31, 35,
// 37, 39) are in umac/wyn_glue_node.h.
// Management frames leaving the upper MAC.
int wyn_tx_mgt_send(ieee80211com *ic, wbuf *frame);
// The node's lower-MAC handle, the hardware key index of its pairwise key
// (0xFFFF none) and that cipher's header length (0 without a key).
PVOID wyn_node_handle(ieee80211_node *ni);
ULONG wyn_node_ucast_keyix(ieee80211_node *ni);
ULONG wyn_node_cipher_hdrlen(ieee80211_node *ni);
// The vap's beacon layout and its 16-bit management-rate setting.
ieee80211_beacon_layout *wyn_vap_beacon_layout(ieee80211vap *vap);
USHORT wyn_vap_mgmt_rate(ieee80211vap *vap);
// The node announced HT with WEP or TKIP.
BOOLEAN ieee80211_node_wep_tkip_ht_capable(const ieee80211_node *ni);
// Node lookups of the node table; each takes a reference.
ieee80211_node *ieee80211_find_node(ieee80211_node_table *nt, const UCHAR mac[6]);
ieee80211_node *ieee80211_find_rxnode_nolock(ieee80211com *ic, const UCHAR *hdr);

// ---- Callback slots of the glue -----------------------------------------------------------------
void wyn_cb_get_beacon_config(ieee80211com *ic, ULONG if_id, wyn_beacon_cfg *cfg);
wbuf *wyn_cb_beacon_alloc(ieee80211com *ic, ULONG if_id, PVOID *out, wyn_tx_control *ctl);
int wyn_cb_beacon_update(ieee80211com *ic, ULONG if_id, PVOID *out, wbuf *frame, int mcast);
void wyn_cb_tx_complete(wbuf *frame, const wyn_tx_status *ts);
// The upper MAC's completion record of a lower-MAC status.
ieee80211_tx_status wyn_glue_tx_status(const wyn_tx_status *ts);
// Transmit buffers for the QoS null frames of U-APSD service periods.
wbuf *wyn_cb_qosnull_alloc(ieee80211com *ic);
wbuf *wyn_cb_qosnull_build(ieee80211_node *ni, wbuf *frame, ULONG ac);
void wyn_cb_node_release(ieee80211_node *ni, wbuf *frame);
// Rate-control set-up of a vap's peers and of one associating node.
int wyn_cb_rate_vap_update(ieee80211com *ic, ieee80211vap *vap);
int wyn_cb_rate_newassoc(ieee80211com *ic, ieee80211_node *ni, int isnew);
// The start of a data frame's payload for the packet log, or null.
PVOID wyn_cb_frame_payload(ieee80211com *ic, wbuf *frame, ieee80211_node *ni, const UCHAR *hdr, ULONG keyix);
void wyn_cb_wds_peer_addr(ieee80211com *ic, const UCHAR *hdr, UCHAR out[6]);
int wyn_cb_wme_update(ieee80211com *ic);
// Writes the device's WME parameters to the hardware queues.
int wyn_txq_wme_update(ieee80211com *ic);
