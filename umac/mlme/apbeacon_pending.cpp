// Least form until the access point's power save lands: the TIM-set method
// keeps the vap's TIM bitmap.
#include "umac/ieee80211_ie.h"
#include <cstring>
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

// Sets or clears one station's bit in the vap's TIM bitmap and keeps the pending count and the
// changed flag in step under the vap lock; ieee80211_ap_power_vattach installs it as the vap's
// TIM-set method.
void apbcn_set_tim(ieee80211_node *ni, int set)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return;
    const ULONG aid = ni->associd & ~IEEE80211_AID_FLAGS;
    if (aid == 0 || aid >= IEEE80211_TIM_BITMAP_LEN * 8)
        return;
    const UCHAR bit = static_cast<UCHAR>(1u << (aid & 7));
    UCHAR &byte = vap->vap_tim_bitmap[aid >> 3];
    qfw_os_spin_lock(&vap->vap_lock);
    // Only a real change counts: setting AID 10 (byte 1, bit 2) twice raises vap_ps_pending once.
    if (set && !(byte & bit)) {
        byte |= bit;
        vap->vap_ps_pending++;
        vap->vap_tim_changed = 1;
    } else if (!set && (byte & bit)) {
        byte &= static_cast<UCHAR>(~bit);
        if (vap->vap_ps_pending)
            vap->vap_ps_pending--;
        vap->vap_tim_changed = 1;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
}
} // namespace

void ieee80211_ap_power_vattach(ieee80211vap *vap)
{
    if (vap)
        vap->vap_set_tim = apbcn_set_tim;
}
