// The least of the vap state machine, MLME and station power save that the
// vap layer needs until frame handling comes: states move at once, nodes
// pause by a count, and the power-save module pauses and reports at once.
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_node.h"

struct ieee80211_sta_power {
    ieee80211vap *vap;
    ieee80211_sta_power_handler fn;
    PVOID arg;
    ULONG option4;
    ULONG pspoll;
    ULONG paused;
};

// One queued release: what the device's detach waits for. Both the work item
// and the device hold a reference; the last one frees it, so the work item's
// final touch is this record, never the device.
struct ieee80211_vap_release {
    ieee80211com *ic;
    KEVENT done;
    volatile LONG refs;
};

namespace {

void release_put(ieee80211_vap_release *r, LONG n)
{
    if (InterlockedExchangeAdd(&r->refs, -n) == n)
        OS_MEM_FREE(r);
}

// Frees the stopped vaps one after another; true when the queue ran empty.
void free_stopped_vaps(ieee80211com *ic, ieee80211_vap_release *r, bool *deviceRef)
{
    for (;;) {
        qfw_os_spin_lock(&ic->ic_lock);
        ieee80211vap *vap = ic->ic_vaps_stopped;
        if (vap) {
            ic->ic_vaps_stopped = vap->vap_next;
        } else {
            ic->ic_vap_release_queued = 0;
            // The device's reference goes with its pointer, unless its
            // detach took it over to wait.
            *deviceRef = r && ic->ic_vap_release == r;
            if (*deviceRef)
                ic->ic_vap_release = nullptr;
        }
        qfw_os_spin_unlock(&ic->ic_lock);
        if (!vap)
            return;
        vap->vap_next = nullptr;
        ieee80211_vap_free(vap);
    }
}

// Releases the stopped vaps one after another, so that two deletions never
// reach the glue and the lower MAC at once.
void release_stopped_vaps(PVOID arg)
{
    auto *r = static_cast<ieee80211_vap_release *>(arg);
    bool deviceRef = false;
    free_stopped_vaps(r->ic, r, &deviceRef);
    if (deviceRef) {
        // Nobody waits: the record is ours alone.
        release_put(r, 2);
        return;
    }
    // The detach waits on the record and frees it: setting the event is the
    // last touch, so nothing of ours runs once its wait has returned.
    release_put(r, 1);
    KeSetEvent(&r->done, 0, FALSE);
}

} // namespace

void ieee80211_state_event(ieee80211vap *vap, ULONG event)
{
    if (!vap)
        return;
    switch (event) {
    case IEEE80211_STATE_EVENT_JOIN:
        vap->vap_state = IEEE80211_S_JOIN;
        vap->vap_state_flags |= IEEE80211_VAP_READY;
        if (vap->vap_cb.vap_cb_join)
            vap->vap_cb.vap_cb_join(vap);
        break;
    case IEEE80211_STATE_EVENT_RUN:
        vap->vap_state = IEEE80211_S_RUN;
        vap->vap_state_flags |= IEEE80211_VAP_READY;
        if (vap->vap_cb.vap_cb_up)
            vap->vap_cb.vap_cb_up(vap);
        vap->vap_state_flags |= IEEE80211_VAP_RUNNING;
        break;
    case IEEE80211_STATE_EVENT_STOP:
        if (vap->vap_state != IEEE80211_S_INIT && vap->vap_cb.vap_cb_down)
            vap->vap_cb.vap_cb_down(vap);
        vap->vap_state = IEEE80211_S_INIT;
        vap->vap_state_flags &= ~(IEEE80211_VAP_RUNNING | IEEE80211_VAP_READY);
        break;
    case IEEE80211_STATE_EVENT_STOPPED:
        if (ieee80211_vap_is_deleted(vap))
            ieee80211_vap_free(vap);
        break;
    default:
        break;
    }
}

void ieee80211_state_event_defer_stopped(ieee80211vap *vap)
{
    if (!ieee80211_vap_is_deleted(vap))
        return;
    ieee80211com *ic = vap->vap_ic;
    auto *r = static_cast<ieee80211_vap_release *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_vap_release), 0));
    // An unlinked vap's list link is free: it carries the vap in the queue.
    qfw_os_spin_lock(&ic->ic_lock);
    // Posted once: a second stopped event (another node that was its own
    // bss node) must not queue a vap that may already be freed.
    if (vap->vap_release_posted) {
        qfw_os_spin_unlock(&ic->ic_lock);
        OS_MEM_FREE(r);
        return;
    }
    vap->vap_release_posted = 1;
    ieee80211vap **tail = &ic->ic_vaps_stopped;
    while (*tail)
        tail = &(*tail)->vap_next;
    vap->vap_next = nullptr;
    *tail = vap;
    // Once the device detaches, releases run here: nothing may outlive it.
    bool start = !ic->ic_vap_release_queued && !ic->ic_vap_release_closed && r;
    if (start) {
        ic->ic_vap_release_queued = 1;
        r->ic = ic;
        KeInitializeEvent(&r->done, NotificationEvent, FALSE);
        r->refs = 2;
        ic->ic_vap_release = r;
    }
    const bool inline_now = !ic->ic_vap_release_queued;
    if (inline_now)
        ic->ic_vap_release_queued = 1;
    qfw_os_spin_unlock(&ic->ic_lock);
    if (start && wyn_os_queue_work_item(ic->ic_osdev, release_stopped_vaps, r) == 0)
        return;
    if (start) {
        // No work item to be had: released here, the deleter's last step.
        DbgPrint("%s: no work item, releasing at once\n", __func__);
        release_stopped_vaps(r);
        return;
    }
    if (r)
        OS_MEM_FREE(r);
    if (inline_now) {
        bool unused = false;
        free_stopped_vaps(ic, nullptr, &unused);
    }
}

void ieee80211_vap_release_drain(ieee80211com *ic)
{
    qfw_os_spin_lock(&ic->ic_lock);
    ic->ic_vap_release_closed = 1;
    ieee80211_vap_release *r = ic->ic_vap_release;
    ic->ic_vap_release = nullptr; // its reference is ours now
    qfw_os_spin_unlock(&ic->ic_lock);
    if (!r)
        return;
    // A bound here only reports: the work item still uses the vaps and the device.
    LARGE_INTEGER bound;
    bound.QuadPart = -10LL * 1000 * 1000 * 10; // 10 s
    while (KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, &bound) == STATUS_TIMEOUT)
        DbgPrint("%s: a vap release is still running\n", __func__);
    release_put(r, 1);
}

int wlan_mlme_vattach(ieee80211vap *) { return 0; }
void wlan_mlme_vdetach(ieee80211vap *) {}
void wlan_mlme_cancel(ieee80211vap *) {}

int wlan_mlme_stop_bss(ieee80211vap *vap, ULONG)
{
    // The stop completes when the vap's bss node goes (its last reference
    // posts the stopped event).
    ieee80211_state_event(vap, IEEE80211_STATE_EVENT_STOP);
    return 0;
}

void ieee80211_mlme_join_complete_adhoc(ieee80211vap *, int) {}
void ieee80211_mlme_sta_join(ieee80211vap *, int) {}
void ieee80211_mlme_join_complete_infra(ieee80211vap *, int) {}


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

int ieee80211_sta_power_pause(ieee80211_sta_power *ps, ULONG)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    ps->paused = 1;
    if (ps->fn)
        ps->fn(ps, 0, 0, ps->arg);
    return 0;
}

int ieee80211_sta_power_unpause(ieee80211_sta_power *ps)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    ps->paused = 0;
    if (ps->fn)
        ps->fn(ps, 1, 0, ps->arg);
    return 0;
}

int ieee80211_sta_power_register_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    ps->fn = fn;
    ps->arg = arg;
    return 0;
}

int ieee80211_sta_power_unregister_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg)
{
    if (!ps || ps->fn != fn || ps->arg != arg)
        return IEEE80211_E_ALREADY;
    ps->fn = nullptr;
    ps->arg = nullptr;
    return 0;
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

void ieee80211_wme_updateparams(ieee80211vap *vap)
{
    if (vap->vap_ic->ic_wme_update)
        vap->vap_ic->ic_wme_update(vap->vap_ic);
}
void ieee80211_wme_push_update(ieee80211com *ic)
{
    if (ic->ic_wme_update)
        ic->ic_wme_update(ic);
}
int ieee80211_send_csa_action(ieee80211vap *) { return 0; }
void ieee80211_csa_schedule_switch(ieee80211_node *, PVOID) {}
void ieee80211_csa_timer_attach(ieee80211vap *) {}
void ieee80211_csa_timer_detach(ieee80211vap *) {}
