// Least forms of the AP-list configuration queries (see crypto_pending.h).
#include "umac/crypto/crypto_pending.h"

int ieee80211_aplist_get_accept_any_bssid(ieee80211_aplist_config *) { return 1; }
int ieee80211_aplist_get_desired_bssid_count(ieee80211_aplist_config *) { return 0; }
int ieee80211_aplist_get_desired_bssid(ieee80211_aplist_config *, int, UCHAR **) { return 0x7FFFFFFB; }
