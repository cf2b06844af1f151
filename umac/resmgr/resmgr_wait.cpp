// Stand-ins until the vap layer and the WMM parameters provide these.
#include "umac/resmgr/resmgr_wait.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

void ieee80211_vap_stop_to_standby(ieee80211vap *vap, int sendDisassoc)
{
    ieee80211_vap_deliver_misc(vap, 0, nullptr);
    if (vap->vap_opmode == IEEE80211_M_HOSTAP)
        wlan_mlme_stop_bss(vap, sendDisassoc ? 0x23 : 0x63);
}

void ieee80211_vap_announce_chan_switch(ieee80211vap *vap, UCHAR) { ieee80211_vap_deliver_misc(vap, 0, nullptr); }

