// Stand-ins for functions the station's power path calls whose owners have
// not landed them yet; delete each when its real form arrives.
#include "os/win_nwf/extsta/Sta_main.h"
#include "umac/ieee80211_vap.h"

// The vap API: the security offload record for the lower MAC; nothing is
// offloaded yet.
void wlan_vap_prepare_wow(ieee80211vap *) {}
