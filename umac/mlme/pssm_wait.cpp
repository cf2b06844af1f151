// Stand-ins for the vap power module's pause references until it lands:
// a running vap takes and releases them, nothing is counted.
#include "umac/mlme/ieee80211_power.h"

int ieee80211_power_vap_pause(ieee80211vap *vap) { return ieee80211_vap_is_active(vap) ? 0 : IEEE80211_POWER_REFUSED; }
int ieee80211_power_vap_unpause(ieee80211vap *vap) { return ieee80211_vap_is_active(vap) ? 0 : IEEE80211_POWER_REFUSED; }
