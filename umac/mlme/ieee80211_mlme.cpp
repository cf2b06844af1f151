// Frame handling and MLME: the periodic work of the device.
#include "umac/mlme/ieee80211_mlme.h"

// Nodes hold no fragments and vaps no link monitor until frame handling
// comes; the device's timer already calls both at their place.
void ieee80211_defrag_age_all(ieee80211com *, ULONG) {}
void ieee80211_vap_periodic_check(ieee80211com *, ieee80211vap *) {}
