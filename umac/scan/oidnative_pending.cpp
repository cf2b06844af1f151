// least forms until the AP-list configuration lands: the desired-BSSID list
// the native 802.11 query reads.
#include "umac/ieee80211_vap.h"

// Copies the desired BSSIDs (at most 8) and returns their count; no AP-list
// configuration keeps any yet.
int wlan_aplist_get_desired_bssid_list(ieee80211vap *, UCHAR (*)[6]) { return 0; }
