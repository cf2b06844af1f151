// Least forms until the access point's power save and the MLME's element
// selection land: the TIM-set method keeps the vap's TIM bitmap, and an
// RSN or WPA element of an element list counts as usable when it parses.
#include "umac/ieee80211_ie.h"
#include <cstring>
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {
constexpr UCHAR APBCN_WPA_OUI[4] = {0x00, 0x50, 0xF2, 0x01};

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

int ieee80211_select_rsn_ie(ieee80211vap *vap, const UCHAR *ies, ULONG len)
{
    ULONG at = 0;
    while (ies && at + 2 <= len && at + 2 + ies[at + 1] <= len) {
        const UCHAR *ie = ies + at;
        ieee80211_rsn_info rsn{};
        if (ie[0] == IEEE80211_ELEMID_RSN && ieee80211_parse_rsn(vap, ie, &rsn) == 0)
            return 0;
        if (ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] >= 4 && std::memcmp(ie + 2, APBCN_WPA_OUI, 4) == 0 &&
            ieee80211_parse_wpa(vap, ie, &rsn) == 0)
            return 0;
        at += 2u + ie[1];
    }
    return 1;
}
