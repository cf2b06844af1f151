// Frame handling and MLME: what the device's inactivity timer runs of them.
#pragma once
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_vap_sm.h"

// Ages the defragmentation state of every node.
void ieee80211_defrag_age_all(ieee80211com *ic, ULONG ms);
// The per-vap work of the device inactivity timer.
void ieee80211_vap_periodic_check(ieee80211com *ic, ieee80211vap *vap);
// Access point: switches ERP protection off once no non-ERP station was seen for a while.
void ieee80211_vap_age_protection(ieee80211com *ic, ieee80211vap *vap);

// ---- What the lower MAC's notices reach ----
struct ieee80211_node;
struct wbuf;
// Beacon-miss check of every station vap.
void ieee80211_mlme_sta_check_all_vaps(ieee80211com *ic);
// The sixth entry of each miscellaneous-event handler set of every connected station vap.
void ieee80211_mlme_indicate_sta_vaps(ieee80211com *ic);
// DTIM and LAST_MCAST for a station vap's power-save state machine.
void ieee80211_sta_power_event_dtim(ieee80211vap *vap);
void ieee80211_sta_power_event_last_mcast(ieee80211vap *vap);
// 0 when the BlockAckReq was sent.
int ieee80211_send_bar(ieee80211_node *ni, ULONG tid, ULONG seq);
// Writes the 26-byte QoS-null header for ni at the head of frame.
void ieee80211_prepare_qosnulldata(ieee80211_node *ni, wbuf *frame, ULONG ac);
// A CF-End frame or null.
wbuf *ieee80211_alloc_cfend(ieee80211com *ic);
// Sends an action frame with the given body; 0 when sent.
int ieee80211_send_action_body(ieee80211_node *ni, const UCHAR *body, ULONG length);
