// The least of MLME that the vap layer needs until it comes.
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_node.h"


void ieee80211_mlme_join_complete_infra(ieee80211vap *, int) {}

int ieee80211_send_csa_action(ieee80211vap *) { return 0; }
