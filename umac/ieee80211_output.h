// Data frames leaving a vap: the send entry with its classification,
// refusals and power-save holding, the 802.11 encapsulation with QoS and
// HT Control, A-MSDU subframes, and the completion of sent frames.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"
#include "umac/ieee80211_complete.h"

struct ieee80211vap;
struct ieee80211_node;
struct ieee80211com;

// Node flags of the send road.
constexpr ULONG IEEE80211_NODE_QOS = 0x2;
constexpr ULONG IEEE80211_NODE_4ADDR = 0x100000;

// Frame flags of the send road.
constexpr ULONG WBUF_FLAG_PWRSAV = 0x2;          // sent with the power-management bit
constexpr ULONG WBUF_FLAG_TX_COPY = 0x10;        // already in a transmit-descriptor buffer
constexpr ULONG WBUF_FLAG_AMSDU_STAGED = 0x20;   // an A-MSDU built by the staging
constexpr ULONG WBUF_FLAG_MORE_DATA = 0x80;      // the sender wants More Data
constexpr ULONG WBUF_FLAG_SMPS = 0x100;          // sent while dynamic SM power save was on
constexpr ULONG WBUF_FLAG_SECOND_EVENT = 0x200;  // a second completion event wanted
constexpr ULONG WBUF_FLAG_NO_AMSDU = 0x1000;     // may not join an A-MSDU

// Exemption classes of a frame.
enum : ULONG {
    IEEE80211_EXEMPT_NONE = 0,          // encrypt
    IEEE80211_EXEMPT_ALWAYS = 1,        // never encrypt
    IEEE80211_EXEMPT_NO_UCAST_KEY = 2,  // encrypt only when the node has a unicast key
};

// The node's power-save queue: type 0 management, 8 data.
void ieee80211_node_saveq_queue(ieee80211_node *ni, wbuf *frame, ULONG type);

// ---- Frame marks ----------------------------------------------------------------------------------
// The frame's node (one reference travels with it) and its access category.
inline ieee80211_node *wbuf_get_node(const wbuf *b) { return static_cast<ieee80211_node *>(b->node); }
inline void wbuf_set_node(wbuf *b, ieee80211_node *ni) { b->node = ni; }
// The access category of a TID: 0 best effort, 1 background, 2 video, 3 voice.
ULONG ieee80211_tid_to_ac(ULONG tid);
inline ULONG wbuf_get_ac(const wbuf *b) { return ieee80211_tid_to_ac(b->tid & 7); }
inline void wbuf_set_priority(wbuf *b, UCHAR tid) { b->tid = tid; }
// The exemption class travels in the frame's first frame word (the port
// sets it for native frames).
inline ULONG wbuf_get_exempt_class(const wbuf *b) { return b->frame_word[0]; }
inline void wbuf_set_exempt_class(wbuf *b, ULONG c) { b->frame_word[0] = c; }
inline int wbuf_is_tx_copy(const wbuf *b) { return (b->flags & WBUF_FLAG_TX_COPY) ? 1 : 0; }
inline int wbuf_is_amsdu_staged(const wbuf *b) { return (b->flags & WBUF_FLAG_AMSDU_STAGED) ? 1 : 0; }
inline int wbuf_is_pwrsav(const wbuf *b) { return (b->flags & WBUF_FLAG_PWRSAV) ? 1 : 0; }
inline void wbuf_set_pwrsav(wbuf *b) { b->flags |= WBUF_FLAG_PWRSAV; }

// The completion handler of a management or null-data frame, called
// (vap, frame, argument, address 1, address 2, address 3, status).
typedef void (*wbuf_complete_handler)(ieee80211vap *vap, wbuf *frame, PVOID arg, const UCHAR *a1,
                                      const UCHAR *a2, const UCHAR *a3, const ieee80211_tx_status *status);
void wbuf_set_complete_handler(wbuf *b, wbuf_complete_handler handler, PVOID arg);
wbuf_complete_handler wbuf_get_complete_handler(wbuf *b, PVOID *arg);

// TRUE when the body behind the 802.11 header of frame (len bytes held)
// starts with the EAPOL LLC/SNAP header; the header may be a QoS or a
// four-address one.
BOOLEAN ieee80211_is_eapol_frame(const UCHAR *frame, ULONG len);

// The vap's port transmit slot (3) and transmit-complete slot (5).
typedef int (*wlan_port_tx_fn)(PVOID port, wbuf *frame);
typedef void (*wlan_port_tx_complete_fn)(PVOID port, wbuf *frame, const ieee80211_tx_status *status);

// ---- Send -----------------------------------------------------------------------------------------
// Finds the frame's node, classifies the frame, refuses what may not be
// sent, holds frames of a paused node and hands the rest to the port's
// transmit slot. 0, or STATUS_UNSUCCESSFUL when the frame was dropped (it
// is then completed as failed).
int ieee80211_vap_send(ieee80211vap *vap, wbuf *frame);
int ieee80211_send_wbuf(ieee80211vap *vap, wbuf *frame);
int ieee80211_send_queued_wbuf(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame);
int ieee80211_classify(ieee80211_node *ni, wbuf *frame);
int ieee80211_node_is_paused(const ieee80211_node *ni);

// ---- Completion -----------------------------------------------------------------------------------
// Completes a frame for the node it carries, whose reference ends here.
// (ieee80211_complete_wbuf is declared with the status record.)
void ieee80211_complete_wbuf_node(ieee80211_node *ni, wbuf *frame, const ieee80211_tx_status *status);
void ieee80211_complete_wbuf_status(ieee80211_node *ni, wbuf *frame, const ieee80211_tx_status *status);
void ieee80211_update_tx_stats_phy(ieee80211_node *ni, wbuf *frame, const UCHAR *hdr,
                                   const ieee80211_tx_status *status);
// The count, or 0 when it was 0 and the drained event was delivered.
int ieee80211_notify_tx_drained(ieee80211com *ic, int pending);
// 1 when the lower MAC's four data queues hold no frame.
int ieee80211_lmac_txq_empty(ieee80211com *ic);

// Counters of a device phy-mode record that the completion keeps.
enum : int {
    IEEE80211_PHY_STAT_TX_FRAMES = 0,
    IEEE80211_PHY_STAT_TX_FRAMES2 = 1,
    IEEE80211_PHY_STAT_TX_MCAST = 2,
    IEEE80211_PHY_STAT_TX_RETRY = 3,
    IEEE80211_PHY_STAT_TX_MRETRY = 4,
    IEEE80211_PHY_STAT_TX_FAILED = 5,
};
// Counter of a vap statistics record: frames the send or completion discarded.
constexpr int IEEE80211_VAP_STAT_TX_DISCARD = 1;

// ---- Encapsulation --------------------------------------------------------------------------------
// Turns an Ethernet frame into an 802.11 frame or completes a native one:
// protection, QoS and HT Control, sequence number, node counters. The frame
// to hand to the lower MAC, or null when it was dropped (the frame and the
// buffers chained to it are completed as failed).
wbuf *ieee80211_encap(ieee80211_node *ni, wbuf *frame);
// 1 when the frame may not join an A-MSDU.
int ieee80211_amsdu_not_eligible(ieee80211vap *vap, wbuf *frame);
// Appends frame (len bytes) to the A-MSDU buffer as a subframe; first: the
// buffer is empty. 0, or -1 when the subframe does not fit (nothing changed).
int ieee80211_amsdu_encap(ieee80211vap *vap, wbuf *amsdu, wbuf *frame, ULONG len, int first);
// The Ethernet builder itself, for the staging of Ethernet frames.
int ieee80211_amsdu_encap_8023(wbuf *amsdu, wbuf *frame, ULONG len, int first);
