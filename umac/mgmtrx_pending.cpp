// Least forms until the access point's receive side and the hotspot action
// registry land: each takes nothing.
#include "umac/ieee80211_input.h"
#include "umac/mlme/ieee80211_action.h"

void ieee80211_recv_beacon_ap(ieee80211_node *, wbuf *, ULONG, const ieee80211_rx_status *, ieee80211_scan_entry *)
{
}
int ieee80211_recv_assocreq(ieee80211_node *, wbuf *, ULONG) { return 0; }
int ieee80211_recv_probereq(ieee80211_node *, wbuf *, ULONG) { return 0; }
void ieee80211_node_smps_update(ieee80211_node *) {}
void ieee80211_hs_deliver_rx_action(ieee80211vap *, const ieee80211_action_indication *) {}
