// Least form until the access point's protection ageing lands: protection
// once switched on stays on.
#include "umac/mlme/ieee80211_mlme.h"

void ieee80211_vap_age_protection(ieee80211com *, ieee80211vap *) {}
