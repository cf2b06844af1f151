// The vap list walk.
#include "umac/ieee80211_vap.h"

int wlan_iterate_vap_list(ieee80211com *ic, ieee80211_vap_iter_func fn, PVOID arg)
{
    constexpr int MAX_VISIT = 8;
    ieee80211_node *held[MAX_VISIT];
    int n = 0;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap && n < MAX_VISIT; vap = vap->vap_next)
        if (!ieee80211_vap_is_deleted(vap) && vap->vap_bss)
            held[n++] = ieee80211_ref_node(vap->vap_bss);
    qfw_os_spin_unlock(&ic->ic_lock);
    for (int i = 0; i < n; ++i) {
        if (held[i]->vap)
            fn(arg, held[i]->vap);
        ieee80211_free_node(held[i]);
    }
    return n;
}
