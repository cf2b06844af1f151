// Least form of the access point's accounting of a leaving station, until
// its own layer lands.
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_vap.h"

void ieee80211_mlme_node_left(ieee80211_node *ni) { wlan_node_flags_clear(ni, IEEE80211_NODE_PWR_MGT); }
