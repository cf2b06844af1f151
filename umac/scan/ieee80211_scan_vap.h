// Per-vap scan tables, AP-list configuration and candidate lists: what the
// vap layer calls of them.
#pragma once
#include "umac/scan/ieee80211_scan.h"

int ieee80211_scan_table_vattach(ieee80211vap *vap, PVOID *table, PVOID osdev);
int ieee80211_scan_table_vdetach(PVOID *table);
// Parses a beacon or probe response (subtype) into the vap's scan table:
// the entry it updated, or null.
struct ieee80211_scan_entry;
ieee80211_scan_entry *ieee80211_scan_table_update(ieee80211vap *vap, const UCHAR *frame, ULONG len, ULONG subtype,
                                                  ULONG flag);
// The same for a frame heard on rxchan (the device's current channel above).
ieee80211_scan_entry *ieee80211_scan_table_update_on(ieee80211vap *vap, const ieee80211_channel *rxchan,
                                                     const UCHAR *frame, ULONG len, ULONG subtype, ULONG flag);
int ieee80211_aplist_config_attach(PVOID *config, PVOID osdev);
void ieee80211_aplist_config_init(PVOID config);
int ieee80211_candidate_list_attach(PVOID *list, ieee80211vap *vap, PVOID table, ieee80211_scanner *ss, PVOID osdev);
int ieee80211_candidate_list_detach(PVOID *list);
