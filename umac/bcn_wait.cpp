// Stand-ins for what the beacon handlers call until the ad hoc and AMP
// MLME, the scanner's beacon hook and the Wi-Fi Direct client land: each
// only notes its call.
#include "umac/bcn_wait.h"
#include "umac/mlme/ieee80211_mlme.h"

bcn_wait_calls g_bcn_wait_calls;

void ieee80211_p2p_client_tsf_changed(ieee80211vap *) { ++g_bcn_wait_calls.p2p_tsf_changed; }
