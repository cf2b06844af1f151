// Least forms until the node layer lands: the node-table, bss-node and
// firmware-mirror entries the vap layer calls. Deleted when that layer is
// merged; the names and arguments are those of the node layer.
#pragma once
#include "umac/ieee80211_vap.h"

// Inactivity defaults of a new vap.
void ieee80211_vap_inact_defaults(ieee80211vap *vap);
// AID bitmap and bss node of a new vap: 0 or STATUS_INSUFFICIENT_RESOURCES.
int ieee80211_node_latevattach(ieee80211vap *vap);
// Frees the vap's AID bitmap.
void ieee80211_node_vap_free_aid(ieee80211vap *vap);
// Reclaims the vap's nodes and drops its bss node.
void ieee80211_vap_node_detach(ieee80211vap *vap);
// Replaces the vap's bss node by a fresh one with the vap's own address.
int ieee80211_reset_bss(ieee80211vap *vap);
ieee80211_node *ieee80211_ref_bss_node(ieee80211vap *vap);
int ieee80211_sta_leave(ieee80211_node *ni);
int ieee80211_create_bss(ieee80211vap *vap, const UCHAR *ssid, ULONG len);
void ieee80211_node_set_chan(ieee80211_node *ni);
ieee80211_node *ieee80211_find_txnode(ieee80211vap *vap, const UCHAR *mac);
void ieee80211_node_set_target_param(ieee80211_node *ni, ULONG value);
void ieee80211_node_get_rssi_info(ieee80211_node *ni, UCHAR out[8], ULONG kind);

// The firmware mirror.
int ieee80211_add_vap_target(ieee80211vap *vap);
void ieee80211_delete_vap_target(ieee80211vap *vap);
void ieee80211_target_ic_update(ieee80211_node *ni);
