// The resource manager's per-vap record: a flag word and the paused mark.
#include "umac/resmgr/ieee80211_resmgr_vap.h"

namespace {
struct resmgr_vap_priv {
    ULONG flags;
    ULONG paused;
};
resmgr_vap_priv *priv_of(ieee80211vap *vap) { return static_cast<resmgr_vap_priv *>(ieee80211vap_get_resmgr_priv(vap)); }
} // namespace

int ieee80211_resmgr_vattach(ieee80211_resmgr *rm, ieee80211vap *vap)
{
    if (!rm || !vap)
        return IEEE80211_E_INVAL;
    auto *p = static_cast<resmgr_vap_priv *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(resmgr_vap_priv), 0));
    if (!p)
        return IEEE80211_E_NOMEM;
    *p = resmgr_vap_priv{};
    ieee80211vap_set_resmgr_priv(vap, p);
    return 0;
}

void ieee80211_resmgr_vdetach(ieee80211_resmgr *, ieee80211vap *vap)
{
    OS_MEM_FREE(ieee80211vap_get_resmgr_priv(vap));
    ieee80211vap_set_resmgr_priv(vap, nullptr);
}

void ieee80211_resmgr_vap_set_paused(ieee80211vap *vap, ULONG paused)
{
    if (resmgr_vap_priv *p = priv_of(vap))
        p->paused = paused;
}

ULONG ieee80211_resmgr_get_vap_flags(ieee80211_resmgr *, ieee80211vap *vap)
{
    resmgr_vap_priv *p = priv_of(vap);
    return p ? p->flags : 0;
}

int ieee80211_resmgr_setmode(ieee80211_resmgr *rm, ULONG mode)
{
    if (!rm)
        return IEEE80211_E_INVAL;
    if (mode && !(rm->rm_ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN))
        return IEEE80211_E_INVAL;
    rm->rm_mode = mode ? 1 : 0;
    return 0;
}

int ieee80211_resmgr_is_multichan_mode(ieee80211_resmgr *rm) { return rm && rm->rm_mode == 1 ? 1 : 0; }
