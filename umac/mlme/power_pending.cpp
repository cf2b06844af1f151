// least forms until the station power-save layer lands: without its state
// machine a station never dozes.
#include "umac/mlme/ieee80211_mlme_vap.h"

int wlan_sta_power_get_state(ieee80211vap *) { return 0; }
