// Least forms until the scan module's AP-list configuration lands: the
// desired-BSSID queries the PMKID list filter makes.
#pragma once
#include "umac/ieee80211_vap.h"

constexpr ULONG IEEE80211_VAP_EVENT_CONNECTION_UP = 12;

struct ieee80211_aplist_config;
int ieee80211_aplist_get_accept_any_bssid(ieee80211_aplist_config *cfg);
int ieee80211_aplist_get_desired_bssid_count(ieee80211_aplist_config *cfg);
int ieee80211_aplist_get_desired_bssid(ieee80211_aplist_config *cfg, int index, UCHAR **bssid);
