// Least form until the MLME layer lands: pausing an IBSS stops its BSS; a
// station has no periodic work yet.
#include "umac/mlme/ieee80211_mlme_vap.h"

int wlan_mlme_pause(ieee80211vap *vap)
{
    if (!vap)
        return -1;
    if (vap->vap_opmode == IEEE80211_M_IBSS)
        return wlan_mlme_stop_bss(vap, 0);
    return 0;
}
