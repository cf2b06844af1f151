// Stand-ins for functions the station's power path calls whose owners have
// not landed them yet; delete each when its real form arrives.
#include "os/win_nwf/extsta/Sta_main.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

// The ad hoc part: a running network's MLME resumes.
void StaResumeAdHoc(MP_PORT *port)
{
    if (port && port->Vap && StaPort(port)->AdHoc.adhocState == 4)
        wlan_mlme_resume(port->Vap);
}

// The vap API: the security offload record for the lower MAC; nothing is
// offloaded yet.
void wlan_vap_prepare_wow(ieee80211vap *) {}
