// Stand-ins for what the MLME calls of the resource manager, until it lands
// (delete this file then).
#include "umac/ieee80211_var.h"
#include "umac/resmgr/ieee80211_resmgr.h"

int ieee80211_resmgr_vap_start(ieee80211_resmgr *rm, ieee80211vap *, ieee80211_channel *, ULONG, USHORT)
{
    return rm ? IEEE80211_E_PENDING : IEEE80211_E_INVAL;
}
