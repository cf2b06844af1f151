// The vap layer reports a finished BSS start of an access point through here.
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_node.h"

void ieee80211_mlme_join_complete_infra(ieee80211vap *vap, int status) { ieee80211_mlme_start_bss_complete(vap, status); }
