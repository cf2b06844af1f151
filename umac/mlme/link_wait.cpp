// Stand-ins the link monitor calls until station power save lands: its
// keep-alive and its sleep mode.
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

// Power save is never enabled here.
int ieee80211_sta_power_send_keepalive(ieee80211_sta_power *) { return IEEE80211_E_INVAL; }
// Station power save on (device flag 0x800) stands for sleep mode 1.
ULONG wlan_sta_power_get_mode(ieee80211vap *vap) { return (vap->vap_ic->ic_flags & 0x800) ? 1 : 0; }
