// Data frames leaving a vap: the node and access category a frame is sent
// with, the EAPOL mark, and the 802.11 completion of a native frame.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/types.h"

struct ieee80211vap;
struct ieee80211_node;

// Node flag: the peer uses QoS data frames.
constexpr ULONG IEEE80211_NODE_QOS = 0x2;

// The frame's node (one reference travels with it) and its access category.
inline ieee80211_node *wbuf_get_node(const wbuf *b) { return static_cast<ieee80211_node *>(b->node); }
inline void wbuf_set_node(wbuf *b, ieee80211_node *ni) { b->node = ni; }
// The access category of a TID: 0 best effort, 1 background, 2 video, 3 voice.
ULONG ieee80211_tid_to_ac(ULONG tid);
inline ULONG wbuf_get_ac(const wbuf *b) { return ieee80211_tid_to_ac(b->tid & 7); }

// TRUE when the body behind the 802.11 header of frame (len bytes held)
// starts with the EAPOL LLC/SNAP header; the header may be a QoS or a
// four-address one.
BOOLEAN ieee80211_is_eapol_frame(const UCHAR *frame, ULONG len);

// The vap's port transmit slot (3) and receive slot (0) of its event table.
typedef int (*wlan_port_tx_fn)(PVOID port, wbuf *frame);

// Finds the frame's node, marks EAPOL frames, classifies the frame and
// hands it to the port's transmit slot. 0, or STATUS_UNSUCCESSFUL when the
// frame was dropped (it is then completed as failed).
int ieee80211_vap_send(ieee80211vap *vap, wbuf *frame);

// Completes a native 802.11 data frame for its node: QoS control for a QoS
// node and the sequence number. The frame, or null when it was dropped
// (then completed as failed).
wbuf *ieee80211_encap(ieee80211_node *ni, wbuf *frame);
