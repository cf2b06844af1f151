// The glue's node record and node members, the receive-side tracking of
// power save and U-APSD triggers, and the firmware's node and vap indexes.
#pragma once
#include "umac/ieee80211_node.h"

struct wbuf;
struct wyn_dev_node;

struct wyn_node {
    ieee80211_node wn_node;
    wyn_dev_node *wn_handle; // the lower MAC's node
    PVOID wn_amsdu;          // A-MSDU stage queues (null: none)
};
inline wyn_node *wyn_node_of(ieee80211_node *ni) { return reinterpret_cast<wyn_node *>(ni); }

// A node index that names no firmware node.
constexpr UCHAR WYN_TGT_NODE_NONE = 0xFF;

// Installs the node members and the firmware-record members into the
// device; the defaults they chain to must have been saved first.
void wyn_glue_node_attach(ieee80211com *ic);

ieee80211_node *wyn_ic_node_alloc(ieee80211_node_table *nt, ieee80211vap *vap, BOOLEAN flag);
void wyn_ic_node_cleanup(ieee80211_node *ni);
void wyn_ic_node_free(ieee80211_node *ni);
void wyn_ic_newassoc(ieee80211_node *ni, int isNew);
int wyn_ic_vap_pause_nodes(ieee80211com *ic, ieee80211vap *vap, int pause);

// Lower-MAC callback slots 30, 31, 35, 37 and 39. wh is the received
// frame, len bytes of it: nothing past them is read, and a frame too short
// for what a step needs is not tracked by that step. nolock only for a
// caller that holds the node table's lock.
int wyn_cb_rx_ps_track(ieee80211com *ic, const UCHAR *wh, ULONG len, ULONG keyix, int nolock);
void wyn_cb_uapsd_eosp_done(ieee80211_node *ni, wbuf *frame, int keepCount);
int wyn_cb_rx_uapsd_trigger(ieee80211com *ic, const UCHAR *wh, ULONG len, ULONG keyix, int triggerCheck);
UCHAR wyn_cb_tgt_node_index(ieee80211com *ic, ieee80211_node *ni);
UCHAR wyn_cb_tgt_vap_index(ieee80211com *ic, ieee80211_node *ni);

// The firmware node index of ni, or WYN_TGT_NODE_NONE.
UCHAR wyn_find_tgt_node_index(ieee80211_node *ni);
// The access category of a TID (0 best effort, 1 background, 2 video, 3 voice).
int wyn_tid_to_ac(int tid);
