// What the node table, the bss node, ad hoc merge and aging use of frame
// handling, MLME and power save.
#pragma once
#include "umac/ieee80211_vap.h"

#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

int ieee80211_send_nulldata(ieee80211_node *ni, int pwrmgt);
void ieee80211_mlme_kick_unauth_nodes(ieee80211vap *vap);
