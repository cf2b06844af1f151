// Stand-ins until the station power-save API lands.
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_sta_power.h"

void ieee80211_vap_get_tsf_offset(ieee80211vap *vap, ieee80211_tsf_offset *out)
{
    qfw_os_spin_lock(&vap->vap_lock);
    out->sign = 0;
    out->offset = 0;
    qfw_os_spin_unlock(&vap->vap_lock);
}
