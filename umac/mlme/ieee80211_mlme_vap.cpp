// The least of MLME and station power save that the vap layer needs until
// they come: the power-save module pauses and reports at once.
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_node.h"

struct ieee80211_sta_power {
    ieee80211vap *vap;
    // Handler slots: the vap layer's and the link monitor's, among others.
    ieee80211_sta_power_handler fn[10];
    PVOID arg[10];
    ULONG option4;
    ULONG pspoll;
    ULONG paused;
};

void ieee80211_mlme_join_complete_adhoc(ieee80211vap *, int) {}
void ieee80211_mlme_join_complete_infra(ieee80211vap *vap, int status) { ieee80211_mlme_start_bss_complete(vap, status); }


void ieee80211_power_vattach(ieee80211vap *vap, int, const ULONG *)
{
    if (vap->vap_opmode != IEEE80211_M_STA)
        return;
    auto *ps = static_cast<ieee80211_sta_power *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(ieee80211_sta_power), 0));
    if (!ps)
        return;
    *ps = ieee80211_sta_power{};
    ps->vap = vap;
    vap->vap_sta_power = ps;
}

void ieee80211_power_vdetach(ieee80211vap *vap)
{
    OS_MEM_FREE(vap->vap_sta_power);
    vap->vap_sta_power = nullptr;
}

namespace {
void sta_power_notify(ieee80211_sta_power *ps, ULONG kind)
{
    for (int i = 0; i < 10; ++i)
        if (ps->fn[i])
            ps->fn[i](ps, kind, 0, ps->arg[i]);
}
} // namespace

int ieee80211_sta_power_pause(ieee80211_sta_power *ps, ULONG)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    ps->paused = 1;
    sta_power_notify(ps, 0);
    return 0;
}

int ieee80211_sta_power_unpause(ieee80211_sta_power *ps)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    ps->paused = 0;
    sta_power_notify(ps, 1);
    return 0;
}

int ieee80211_sta_power_register_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    ieee80211_sta_power_unregister_event_handler(ps, fn, arg);
    for (int i = 0; i < 10; ++i)
        if (!ps->fn[i]) {
            ps->fn[i] = fn;
            ps->arg[i] = arg;
            return 0;
        }
    return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
}

int ieee80211_sta_power_unregister_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    for (int i = 0; i < 10; ++i)
        if (ps->fn[i] == fn && ps->arg[i] == arg) {
            ps->fn[i] = nullptr;
            ps->arg[i] = nullptr;
            return 0;
        }
    return IEEE80211_E_ALREADY;
}

ULONG ieee80211_sta_power_get_option4(ieee80211_sta_power *ps) { return ps ? ps->option4 : 0; }
int ieee80211_sta_power_set_option4(ieee80211_sta_power *ps, ULONG on)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    ps->option4 = on ? 1 : 0;
    return 0;
}
int ieee80211_sta_power_pspoll_disabled(ieee80211_sta_power *ps) { return ps && !ps->pspoll ? 1 : 0; }
int ieee80211_sta_power_set_pspoll(ieee80211_sta_power *ps, ULONG on)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    ps->pspoll = on ? 1 : 0;
    return 0;
}

ULONG ieee80211_vap_get_uapsd_flags(const ieee80211vap *vap) { return vap->vap_uapsd_mask; }
void ieee80211_vap_set_uapsd_flags(ieee80211vap *vap, ULONG mask) { vap->vap_uapsd_mask = static_cast<UCHAR>(mask & 0xF); }
ULONG ieee80211_vap_get_uapsd_param(const ieee80211vap *vap) { return vap->vap_uapsd_byte2; }
void ieee80211_vap_set_uapsd_param(ieee80211vap *vap, ULONG value) { vap->vap_uapsd_byte2 = value ? 1 : 0; }
int ieee80211_vap_set_uapsd_maxsp(ieee80211vap *vap, ULONG frames)
{
    if (frames != 0 && frames != 2 && frames != 4 && frames != 6)
        return IEEE80211_E_INVAL;
    vap->vap_uapsd_maxsp = static_cast<UCHAR>(frames);
    return 0;
}

