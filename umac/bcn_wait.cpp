// Stand-ins for what the beacon handlers call until the station MLME, the
// WMM update, the resource manager, station power save, the ad hoc and AMP
// MLME, the scanner's beacon hook and the Wi-Fi Direct client land: each
// does nothing.
#include "umac/bcn_wait.h"
#include "umac/resmgr/ieee80211_resmgr.h"

void ieee80211_sta_power_event_tim(ieee80211vap *) {}
void ieee80211_sta_power_event_bcn_recvd(ieee80211vap *) {}
void ieee80211_mlme_adhoc_peer_beacon(ieee80211_node *, wbuf *) {}
void ieee80211_mlme_adhoc_join_bcn(ieee80211_node *) {}
void ieee80211_mlme_adhoc_merge_start(ieee80211_node *) {}
void ieee80211_mlme_adhoc_merge_done(ieee80211_node *) {}
void ieee80211_mlme_btamp_join_bcn(ieee80211_node *) {}
void ieee80211_p2p_client_tsf_changed(ieee80211vap *) {}
int ieee80211_scan_beacon_received(ieee80211_scanner *, int) { return 0; }
