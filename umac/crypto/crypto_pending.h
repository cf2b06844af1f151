// Least forms until the vap and node layers land: the node lookup and
// creation, vap event delivery and the misc handler notices that the key
// code calls. Deleted when those layers are merged.
#pragma once
#include "umac/ieee80211_vap.h"

constexpr ULONG IEEE80211_VAP_EVENT_CONNECTION_UP = 12;

// The node of mac in the table, referenced, or null.
ieee80211_node *ieee80211_find_node(ieee80211_node_table *nt, const UCHAR *mac);
// A new node of vap for mac, linked into the table, referenced for the caller.
ieee80211_node *ieee80211_alloc_node(ieee80211_node_table *nt, ieee80211vap *vap, const UCHAR *mac);
void ieee80211_vap_deliver_event(ieee80211vap *vap, ULONG event);
// Slot `slot` of the vap's misc handler tables (3 MIC failure, 4 replay).
void ieee80211_vap_misc_notify(ieee80211vap *vap, int slot, const UCHAR *hdr, ULONG key_index);
void ieee80211_node_authorize(ieee80211_node *ni);
void ieee80211_node_unauthorize(ieee80211_node *ni);
struct ieee80211_aplist_config;
ieee80211_aplist_config *ieee80211_vap_get_aplist_config(ieee80211vap *vap);
int ieee80211_aplist_get_accept_any_bssid(ieee80211_aplist_config *cfg);
int ieee80211_aplist_get_desired_bssid_count(ieee80211_aplist_config *cfg);
int ieee80211_aplist_get_desired_bssid(ieee80211_aplist_config *cfg, int index, UCHAR **bssid);
// Rate-control set-up of an associating node (lower-MAC callback slot 26).
int wyn_cb_rate_newassoc(PVOID h, ieee80211_node *ni, int isnew);
