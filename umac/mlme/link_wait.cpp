// Stand-ins the link monitor calls until their owners land: the MLME block
// with its event callbacks and requesters, the probe request, and station
// power save's keep-alive and sleep mode.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/mlme/ieee80211_mlme_vap.h"


// Power save is never enabled here.
int ieee80211_sta_power_send_keepalive(ieee80211_sta_power *) { return IEEE80211_E_INVAL; }
// Station power save on (device flag 0x800) stands for sleep mode 1.
ULONG wlan_sta_power_get_mode(ieee80211vap *vap) { return (vap->vap_ic->ic_flags & 0x800) ? 1 : 0; }
