// The resource manager's per-vap record: attach and detach, the vap event
// mapping and the channel refresh after a new channel table.
#include "umac/resmgr/ieee80211_resmgr_vap.h"
#include <cstring>
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"

namespace {

// Vap events of the vap layer.
enum : ULONG {
    VEV_UP = 0,
    VEV_NEED_AWAKE = 2,
    VEV_NEED_DOZE = 3,
    VEV_STOPPED = 4,
    VEV_PAUSED = 5,
    VEV_PAUSE_FAIL = 6,
    VEV_RESUMED = 7,
    VEV_CSA_DONE = 8,
    VEV_STANDBY = 9,
    VEV_STANDBY_RESUMED = 10,
    VEV_STOPPING = 11,
    VEV_CONNECTION_UP = 12,
};

constexpr int MISC_SLOT_CHANNEL_TABLE = 1;

const ieee80211_vap_misc_event_handler_table g_resmgr_misc_table = [] {
    ieee80211_vap_misc_event_handler_table t{};
    t.slots[MISC_SLOT_CHANNEL_TABLE] = ieee80211_resmgr_vap_chan_refresh;
    return t;
}();

void post_vap_event(ieee80211_resmgr *rm, USHORT event, ieee80211vap *vap)
{
    ieee80211_resmgr_sm_event rec{};
    rec.vap = vap;
    ieee80211_resmgr_sm_dispatch(rm, event, &rec);
}

} // namespace

int ieee80211_resmgr_vattach(ieee80211_resmgr *rm, ieee80211vap *vap)
{
    if (!rm || !vap)
        return IEEE80211_E_INVAL;
    auto *rv = static_cast<ieee80211_resmgr_vap_priv *>(
        OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(ieee80211_resmgr_vap_priv), 0));
    if (!rv)
        return IEEE80211_E_NOMEM;
    std::memset(static_cast<void *>(rv), 0, sizeof *rv);
    rv->rv_rm = rm;
    rv->rv_state = IEEE80211_RESMGR_VAP_IDLE;
    rv->rv_power_need = IEEE80211_RESMGR_NEED_NONE;
    rv->rv_chan_share = 100;
    ieee80211_resmgr_oc_vattach(rm, vap, rv);
    ieee80211_vap_register_event_handler(vap, ieee80211_resmgr_vap_event_handler, rm);
    ieee80211vap_set_resmgr_priv(vap, rv);
    ieee80211_vap_register_misc_event_handlers(vap, vap, &g_resmgr_misc_table);
    return 0;
}

void ieee80211_resmgr_vdetach(ieee80211_resmgr *rm, ieee80211vap *vap)
{
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(vap);
    if (!rv)
        return;
    ieee80211_vap_unregister_event_handler(vap, ieee80211_resmgr_vap_event_handler, rm);
    ieee80211_vap_unregister_misc_event_handlers(vap, vap, &g_resmgr_misc_table);
    // The machine reads its slots and the scheduler's on the Common thread:
    // they let go of the vap while no event routine runs.
    const int excluded = rm && rm->rm_sm ? os_mesgq_handler_lock(&rm->rm_sm->mesg_q) : 0;
    ieee80211_resmgr_oc_vdetach(rm, rv);
    // An absence handler left registered, or a slot naming the vap, would
    // name a freed vap.
    ieee80211_resmgr_oc_sched_unregister_noa_event_handler(rm, vap);
    if (rm) {
        if (rm->rm_cur_slot.vap == vap)
            rm->rm_cur_slot = {0, nullptr};
        if (rm->rm_prev_slot.vap == vap)
            rm->rm_prev_slot = {0, nullptr};
    }
    if (excluded)
        os_mesgq_handler_unlock(&rm->rm_sm->mesg_q);
    // A kept request holds a node reference: give it back with the record.
    ieee80211_resmgr_clear_deferred(&rv->rv_deferred, &rv->rv_deferred_event);
    ieee80211vap_set_resmgr_priv(vap, nullptr);
    OS_MEM_FREE(rv);
}

void ieee80211_resmgr_vap_set_paused(ieee80211vap *vap, ULONG paused)
{
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(vap);
    if (!rv)
        return;
    // Two hold a vap paused for the device: its own pause (a group owner's
    // absence) and the forced sleep of an off-channel visit. The first to
    // let go leaves it paused while the other holds: the device would send
    // inside an announced absence, or on the visit's channel.
    if (!paused) {
        qfw_os_spin_lock(&vap->vap_lock);
        paused = (vap->vap_pause_flags & (IEEE80211_VAP_PAUSED | IEEE80211_VAP_FORCE_SLEEP)) ? 1 : 0;
        qfw_os_spin_unlock(&vap->vap_lock);
    }
    if (rv->rv_paused == paused)
        return;
    ieee80211com *ic = vap->vap_ic;
    if (ic->ic_vap_pause_notify)
        ic->ic_vap_pause_notify(ic, vap, paused);
    rv->rv_paused = paused;
}

ULONG ieee80211_resmgr_get_vap_flags(ieee80211_resmgr *rm, ieee80211vap *vap)
{
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(vap);
    return rm && rm->rm_oc_sched && rv ? rv->rv_chan_share : 0;
}

void ieee80211_resmgr_vap_event_handler(ieee80211vap *vap, const ieee80211_vap_event *event, PVOID arg)
{
    auto *rm = static_cast<ieee80211_resmgr *>(arg);
    if (!rm || !vap || !event)
        return;
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(vap);
    switch (event->type) {
    case VEV_UP: post_vap_event(rm, IEEE80211_RESMGR_EVENT_VAP_UP, vap); break;
    case VEV_NEED_AWAKE:
        if (rv)
            ieee80211_resmgr_set_power_need(rv, IEEE80211_RESMGR_NEED_AWAKE);
        break;
    case VEV_NEED_DOZE:
        if (rv)
            ieee80211_resmgr_set_power_need(rv, IEEE80211_RESMGR_NEED_DOZE);
        break;
    case VEV_STOPPED:
        post_vap_event(rm, IEEE80211_RESMGR_EVENT_VAP_STOPPED, vap);
        if (rv)
            ieee80211_resmgr_set_power_need(rv, IEEE80211_RESMGR_NEED_NONE);
        break;
    case VEV_PAUSED:
    case VEV_STANDBY: post_vap_event(rm, IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE, vap); break;
    case VEV_PAUSE_FAIL: post_vap_event(rm, IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL, vap); break;
    case VEV_RESUMED:
    case VEV_STANDBY_RESUMED: post_vap_event(rm, IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE, vap); break;
    case VEV_CSA_DONE: post_vap_event(rm, IEEE80211_RESMGR_EVENT_CSA_COMPLETE, vap); break;
    case VEV_STOPPING: post_vap_event(rm, IEEE80211_RESMGR_EVENT_VAP_STOPPED, vap); break;
    case VEV_CONNECTION_UP: post_vap_event(rm, IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE, vap); break;
    default: break;
    }
    ieee80211_resmgr_reset_power_state(rm);
}

void ieee80211_resmgr_vap_chan_refresh(ieee80211vap *vap, PVOID, PVOID)
{
    ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(vap);
    if (!rv || !rv->rv_chan)
        return;
    ieee80211_channel *c = ieee80211_find_channel(vap->vap_ic, rv->rv_freq, rv->rv_chan_flags);
    if (!c)
        return;
    ieee80211_channel *old = rv->rv_chan;
    rv->rv_chan = c;
    if (vap->vap_bsschan == old)
        vap->vap_bsschan = c;
}
