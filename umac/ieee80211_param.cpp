// The vap parameter interface.
#include "umac/ieee80211_vap.h"

void wlan_set_chanswitch(ieee80211vap *vap, UCHAR ieee, UCHAR count)
{
    ieee80211com *ic = vap->vap_ic;
    ic->ic_csa_chan = ieee;
    ic->ic_csa_count = count;
    ic->ic_flags |= IEEE80211_F_CHANSWITCH;
}
