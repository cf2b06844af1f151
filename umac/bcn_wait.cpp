// Stand-ins for what the beacon handlers call until station power save,
// the ad hoc and AMP MLME, the scanner's beacon hook and the Wi-Fi Direct
// client land: each only notes its call.
#include "umac/bcn_wait.h"
#include "umac/mlme/ieee80211_mlme.h"

bcn_wait_calls g_bcn_wait_calls;

void ieee80211_sta_power_event_dtim(ieee80211vap *) { ++g_bcn_wait_calls.dtim; }
void ieee80211_sta_power_event_tim(ieee80211vap *) { ++g_bcn_wait_calls.tim; }
void ieee80211_sta_power_event_bcn_recvd(ieee80211vap *) { ++g_bcn_wait_calls.bcn_recvd; }
void ieee80211_p2p_client_tsf_changed(ieee80211vap *) { ++g_bcn_wait_calls.p2p_tsf_changed; }
