// Least form until the hotspot action registry lands: it takes nothing.
#include "umac/ieee80211_input.h"
#include "umac/mlme/ieee80211_action.h"

void ieee80211_hs_deliver_rx_action(ieee80211vap *, const ieee80211_action_indication *) {}
