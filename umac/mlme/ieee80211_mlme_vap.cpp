// The least of MLME and the vap power module that the vap layer needs
// until they come.
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_node.h"


void ieee80211_mlme_join_complete_adhoc(ieee80211vap *, int) {}
void ieee80211_mlme_join_complete_infra(ieee80211vap *, int) {}


// Until the vap power module lands: the station power-save object, told
// of the vap's events.
namespace {
void power_vap_event(ieee80211vap *vap, const ieee80211_vap_event *ev, PVOID)
{
    ieee80211_sta_power_vap_event(static_cast<ieee80211_sta_power *>(vap->vap_sta_power), ev);
}
} // namespace

void ieee80211_power_vattach(ieee80211vap *vap, int, const ULONG *)
{
    if (vap->vap_opmode != IEEE80211_M_STA)
        return;
    vap->vap_sta_power = ieee80211_sta_power_vattach(vap, 1, 300, 300, 300, 400, 400, 400, 0);
    ieee80211_vap_register_event_handler(vap, power_vap_event, nullptr);
}

void ieee80211_power_vdetach(ieee80211vap *vap)
{
    ieee80211_vap_unregister_event_handler(vap, power_vap_event, nullptr);
    ieee80211_sta_power_vdetach(static_cast<ieee80211_sta_power *>(vap->vap_sta_power));
    vap->vap_sta_power = nullptr;
}

ULONG ieee80211_vap_get_uapsd_flags(const ieee80211vap *vap) { return vap->vap_uapsd_mask; }
void ieee80211_vap_set_uapsd_flags(ieee80211vap *vap, ULONG mask) { vap->vap_uapsd_mask = static_cast<UCHAR>(mask & 0xF); }
ULONG ieee80211_vap_get_uapsd_param(const ieee80211vap *vap) { return vap->vap_uapsd_byte2; }
void ieee80211_vap_set_uapsd_param(ieee80211vap *vap, ULONG value) { vap->vap_uapsd_byte2 = value ? 1 : 0; }
int ieee80211_send_csa_action(ieee80211vap *) { return 0; }
