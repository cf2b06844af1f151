// The vap state machine. Events are applied one at a time under the
// device's event lock, in the caller's context. An event posted from inside
// a transition (a callback or a vap-event handler feeding the machine again)
// is not run mid-transition: it waits on the device and is applied when the
// transition has ended, still under the lock.
#include <atomic>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "platform/ke.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/scan/ieee80211_scan.h"

// One queued run of stopped events: what the device's detach waits for. Both
// the work item and the device hold a reference; the last one frees it, so
// the work item's final touch is this record, never the device.
struct ieee80211_vap_release {
    ieee80211com *ic;
    KEVENT done;
    volatile LONG refs;
};

namespace {

std::atomic_ref<PKTHREAD> state_owner(ieee80211com *ic) { return std::atomic_ref<PKTHREAD>(ic->ic_state_owner); }

void vap_event(ieee80211vap *vap, ULONG type)
{
    ieee80211_vap_event ev{type};
    ieee80211_vap_deliver_event(vap, &ev);
}

void call_cb(ieee80211vap *vap, int (*cb)(ieee80211vap *))
{
    if (cb)
        cb(vap);
}

// Leaves the vap's node in the stopped queue no more: it is about to go.
void stopped_queue_remove(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap **link = &ic->ic_vaps_stopped; *link; link = &(*link)->vap_stopped_next)
        if (*link == vap) {
            *link = vap->vap_stopped_next;
            break;
        }
    vap->vap_stopped_next = nullptr;
    vap->vap_stopped_pending = 0;
    // Nested events for it are dropped with it.
    ULONG kept = 0;
    for (ULONG i = 0; i < ic->ic_state_nested_count; ++i)
        if (ic->ic_state_nested[i].vap != vap)
            ic->ic_state_nested[kept++] = ic->ic_state_nested[i];
    ic->ic_state_nested_count = kept;
    qfw_os_spin_unlock(&ic->ic_lock);
}

// A vap without nodes is freed; only one its owner deleted, though: a live
// vap freed would be used again by its port.
void mark_free(ieee80211vap *vap, bool *toFree)
{
    if (ieee80211_vap_is_deleted(vap))
        *toFree = true;
    else
        DbgPrint("%s: vap %u has no nodes left but was not deleted\n", __func__, vap->vap_id);
}

// INIT's entry actions (also the tail of STANDBY's).
void enter_init(ieee80211vap *vap, ULONG prev, ULONG event, ULONG next, bool *toFree)
{
    ieee80211com *ic = vap->vap_ic;
    if (event == IEEE80211_STATE_EVENT_FORCE_STOP && prev != IEEE80211_S_STOPPING)
        call_cb(vap, vap->vap_cb.vap_cb_beacon_stop);
    if (prev != IEEE80211_S_STANDBY) {
        ieee80211_vap_running_clear(vap);
        ieee80211_vap_ready_clear(vap);
        ieee80211_vap_scanning_clear(vap);
        call_cb(vap, vap->vap_cb.vap_cb_down);
    }
    if (next == IEEE80211_S_STANDBY) {
        vap_event(vap, IEEE80211_VAP_EV_STANDBY);
    } else {
        vap_event(vap, IEEE80211_VAP_EV_STOPPED);
        ieee80211_device_deliver_vap_change(ic, ieee80211_vap_os_owner(vap), 2);
    }
    ieee80211_vap_dfs_wait_clear(vap);
    qfw_os_spin_lock(&vap->vap_lock);
    const bool none = ieee80211_vap_node_count(vap) == 0;
    qfw_os_spin_unlock(&vap->vap_lock);
    if (none)
        mark_free(vap, toFree);
}

// Applies one event; the lock is held (or the caller's level excludes
// others). toFree: the vap is to be freed once the lock is let go.
void apply(ieee80211vap *vap, ULONG event, bool *toFree)
{
    ieee80211com *ic = vap->vap_ic;
    if (vap->vap_sm_reentry)
        DbgPrint("ASSERT: Can not reenter VAP State Machine \n");
    vap->vap_sm_reentry = 1;
    const ULONG cur = vap->vap_state;
    ULONG next = event == IEEE80211_STATE_EVENT_FORCE_STOP ? IEEE80211_S_INIT : cur;
    if (event == IEEE80211_STATE_EVENT_RESUME && cur != IEEE80211_S_STANDBY)
        vap_event(vap, IEEE80211_VAP_EV_RESUMED);
    ULONG remaining = 0;
    if (event == IEEE80211_STATE_EVENT_STOPPED) {
        qfw_os_spin_lock(&vap->vap_lock);
        if (vap->vap_node_count)
            __atomic_fetch_sub(&vap->vap_node_count, 1, __ATOMIC_ACQ_REL);
        remaining = vap->vap_node_count;
        qfw_os_spin_unlock(&vap->vap_lock);
    }
    // The lower MAC hears of every event first (antenna training follows scans).
    if (vap->vap_cb.vap_cb_antcfg_event)
        vap->vap_cb.vap_cb_antcfg_event(vap, event);

    const bool standby = ieee80211_vap_standby_is_set(vap) != 0;
    bool ignored = event == IEEE80211_STATE_EVENT_NO_CHANGE && cur != IEEE80211_S_DFS_WAIT;
    switch (cur) {
    case IEEE80211_S_INIT:
        switch (event) {
        case 1: next = IEEE80211_S_JOIN; break;
        case 2: next = IEEE80211_S_SCAN; break;
        case 5: case 7: next = IEEE80211_S_RUN; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        case 11:
            if (remaining == 1 && !ieee80211_vap_is_deleted(vap))
                ieee80211_device_deliver_vap_change(ic, ieee80211_vap_os_owner(vap), 2);
            else if (remaining == 0)
                mark_free(vap, toFree);
            break;
        default: break;
        }
        break;
    case IEEE80211_S_SCAN:
        switch (event) {
        case 1: next = IEEE80211_S_JOIN; break;
        case 3: next = IEEE80211_S_INIT; break;
        case 5: case 7: next = IEEE80211_S_RUN; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        default: break;
        }
        break;
    case IEEE80211_S_JOIN:
        switch (event) {
        case 0: next = IEEE80211_S_STOPPING; break;
        case 5: case 7: next = IEEE80211_S_RUN; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        default: break;
        }
        break;
    case IEEE80211_S_RUN:
        switch (event) {
        case 0: next = IEEE80211_S_STOPPING; break;
        case 1: next = IEEE80211_S_JOIN; break;
        case 2: case 3: ignored = true; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        case 7: next = IEEE80211_S_RUN; break;
        case 9:
            ieee80211_vap_standby_set(vap);
            next = IEEE80211_S_STOPPING;
            break;
        default: break;
        }
        break;
    case IEEE80211_S_DFS_WAIT:
        switch (event) {
        case 0: next = IEEE80211_S_STOPPING; break;
        case 7: next = IEEE80211_S_RUN; break;
        case 12: next = IEEE80211_S_INIT; break;
        default: break;
        }
        break;
    case IEEE80211_S_STOPPING:
        switch (event) {
        case 0: ieee80211_vap_standby_clear(vap); break;
        case 1: if (!standby) next = IEEE80211_S_JOIN; break;
        case 2: if (!standby) next = IEEE80211_S_SCAN; break;
        case 5: if (!standby) next = IEEE80211_S_RUN; break;
        case 6: next = IEEE80211_S_DFS_WAIT; break;
        case 7: next = IEEE80211_S_RUN; break;
        case 11:
            if (remaining == 1 && !ieee80211_vap_is_deleted(vap)) {
                next = standby ? IEEE80211_S_STANDBY : IEEE80211_S_INIT;
            } else if (remaining == 0) {
                mark_free(vap, toFree);
                next = IEEE80211_S_INIT;
            }
            break;
        default: break;
        }
        break;
    case IEEE80211_S_STANDBY:
        switch (event) {
        case 0: next = IEEE80211_S_INIT; break;
        case 5: next = IEEE80211_S_RUN; break;
        default: break;
        }
        break;
    default: break;
    }
    if (ignored) {
        vap->vap_sm_reentry = 0;
        return;
    }
    if (next == IEEE80211_S_JOIN)
        vap->vap_ucast_key_set = 0;

    // An ad hoc device in RUN starts its vap again on every event that keeps
    // the state (a merge into another IBSS).
    const bool rerun = next == cur && cur == IEEE80211_S_RUN && __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) == IEEE80211_M_IBSS;
    if (next != cur || rerun) {
        if (next != cur) {
            if (cur == IEEE80211_S_INIT)
                vap_event(vap, IEEE80211_VAP_EV_INIT_LEFT);
            if (cur == IEEE80211_S_RUN) {
                ieee80211_vap_running_clear(vap);
                vap_event(vap, IEEE80211_VAP_EV_DOWN);
                ieee80211_vap_clear_force_sleep(vap);
            }
        }
        switch (next) {
        case IEEE80211_S_SCAN:
            ieee80211_vap_ready_set(vap);
            ieee80211_vap_running_clear(vap);
            ieee80211_vap_scanning_set(vap);
            call_cb(vap, vap->vap_cb.vap_cb_listen);
            ieee80211_vap_dfs_wait_clear(vap);
            break;
        case IEEE80211_S_JOIN:
            ieee80211_vap_scanning_clear(vap);
            ieee80211_vap_running_clear(vap);
            call_cb(vap, vap->vap_cb.vap_cb_join);
            ieee80211_vap_ready_set(vap);
            ieee80211_vap_dfs_wait_clear(vap);
            break;
        case IEEE80211_S_RUN:
            ieee80211_vap_scanning_clear(vap);
            ieee80211_vap_ready_set(vap);
            call_cb(vap, vap->vap_cb.vap_cb_up);
            ieee80211_vap_running_set(vap);
            ieee80211_vap_set_mcast_rate(vap);
            if (cur != IEEE80211_S_RUN)
                vap_event(vap, cur == IEEE80211_S_STANDBY ? IEEE80211_VAP_EV_RESUMED : IEEE80211_VAP_EV_UP);
            ieee80211_vap_dfs_wait_clear(vap);
            break;
        case IEEE80211_S_DFS_WAIT:
            ieee80211_vap_dfs_wait_set(vap);
            ieee80211_vap_ready_clear(vap);
            ieee80211_vap_running_clear(vap);
            ieee80211_vap_scanning_clear(vap);
            break;
        case IEEE80211_S_STOPPING:
            call_cb(vap, vap->vap_cb.vap_cb_beacon_stop);
            ieee80211_vap_running_clear(vap);
            ieee80211_vap_ready_clear(vap);
            ieee80211_vap_scanning_clear(vap);
            ieee80211_vap_dfs_wait_clear(vap);
            if (!ieee80211_vap_standby_is_set(vap))
                vap_event(vap, IEEE80211_VAP_EV_STOPPING);
            break;
        case IEEE80211_S_STANDBY:
            ieee80211_vap_standby_clear(vap);
            ieee80211_vap_dfs_wait_clear(vap);
            enter_init(vap, cur, event, next, toFree);
            break;
        case IEEE80211_S_INIT:
            enter_init(vap, cur, event, next, toFree);
            break;
        default: break;
        }
    }
    // Read by a port's stop on its own thread.
    __atomic_store_n(&vap->vap_state, next, __ATOMIC_RELEASE);
    vap->vap_sm_reentry = 0;
}

// Takes the next nested event, if any.
bool nested_pop(ieee80211com *ic, ieee80211_state_nested_event *out)
{
    qfw_os_spin_lock(&ic->ic_lock);
    const bool any = ic->ic_state_nested_count != 0;
    if (any) {
        *out = ic->ic_state_nested[0];
        std::memmove(&ic->ic_state_nested[0], &ic->ic_state_nested[1],
                     (ic->ic_state_nested_count - 1) * sizeof ic->ic_state_nested[0]);
        --ic->ic_state_nested_count;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    return any;
}

int nested_post(ieee80211com *ic, ieee80211vap *vap, ULONG event)
{
    DbgPrint("ASSERT: Can not reenter VAP State Machine \n");
    qfw_os_spin_lock(&ic->ic_lock);
    const bool room = ic->ic_state_nested_count < IEEE80211_STATE_NESTED_MAX;
    if (room)
        ic->ic_state_nested[ic->ic_state_nested_count++] = {vap, event};
    qfw_os_spin_unlock(&ic->ic_lock);
    if (!room) {
        DbgPrint("%s: vap %u event %u refused: no room for nested events\n", __func__, vap->vap_id, event);
        return IEEE80211_E_NOMEM;
    }
    return 0;
}

// The machine's lock where a wait is allowed; false where it is not.
bool state_lock(ieee80211com *ic)
{
    // The lock reports each 2 s it waits; running without it is never an option.
    return OS_SYNC_LOCK_WAIT(&ic->ic_state_lock, __func__, __LINE__);
}

// Applies event and then the nested ones; freed: whether vap itself went.
// lockHeld: the caller took the machine's lock (state_lock), which this
// lets go.
int state_event(ieee80211vap *vap, ULONG event, bool *freed, bool lockHeld = false)
{
    *freed = false;
    if (!vap || !vap->vap_ic)
        return 0;
    ieee80211com *ic = vap->vap_ic;
    PKTHREAD self = KeGetCurrentThread();
    if (!lockHeld && state_owner(ic).load() == self)
        return nested_post(ic, vap, event);
    const bool locked = lockHeld || state_lock(ic);
    state_owner(ic).store(self);
    ieee80211vap *toFree[1 + IEEE80211_STATE_NESTED_MAX * 4];
    int nFree = 0;
    ieee80211_state_nested_event ev{vap, event};
    do {
        if (ev.vap->vap_sm_freeing) {
            // Its free runs after the lock is let go and may wait there for
            // the scanner; an event from it meanwhile (a scan's start and
            // end) would mark the vap again and free it twice.
            DbgPrint("%s: vap %u is being freed, event %u dropped\n", __func__, ev.vap->vap_id, ev.event);
            continue;
        }
        bool mark = false;
        apply(ev.vap, ev.event, &mark);
        if (mark) {
            ev.vap->vap_sm_freeing = 1;
            stopped_queue_remove(ev.vap);
            bool known = false;
            for (int i = 0; i < nFree; ++i)
                known = known || toFree[i] == ev.vap;
            if (!known && nFree < static_cast<int>(sizeof toFree / sizeof toFree[0]))
                toFree[nFree++] = ev.vap;
        }
    } while (nested_pop(ic, &ev));
    state_owner(ic).store(nullptr);
    if (locked)
        OS_SYNC_UNLOCK(&ic->ic_state_lock);
    for (int i = 0; i < nFree; ++i) {
        *freed = *freed || toFree[i] == vap;
        ieee80211_vap_free(toFree[i]);
    }
    return 0;
}

// ---- The stopped events' work item -----------------------------------------------------------------
void release_put(ieee80211_vap_release *r, LONG n)
{
    if (InterlockedExchangeAdd(&r->refs, -n) == n)
        OS_MEM_FREE(r);
}

// Waits for the run of record r, whose reference the caller holds, then
// drops that reference. A bound here only reports: the work item still uses
// the vaps and the device.
void release_wait_put(ieee80211_vap_release *r, const char *caller)
{
    LARGE_INTEGER bound;
    bound.QuadPart = -10LL * 1000 * 1000 * 10; // 10 s
    while (KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, &bound) == STATUS_TIMEOUT)
        DbgPrint("%s: a vap release is still running\n", caller);
    release_put(r, 1);
}

// Applies the waiting stopped events one after another, so that two vap
// deletions never reach the glue and the lower MAC at once.
void apply_stopped(ieee80211com *ic, ieee80211_vap_release *r, bool *deviceRef)
{
    for (;;) {
        // Taken off the queue under the machine's lock: an event that frees
        // the vap meanwhile (the end of its scan) also takes it off the
        // queue, so a vap taken here is still there when its event runs.
        // Inside the machine (a node freed by one of its events) the event
        // is nested as before.
        const bool inside = state_owner(ic).load() == KeGetCurrentThread();
        const bool locked = !inside && state_lock(ic);
        qfw_os_spin_lock(&ic->ic_lock);
        ieee80211vap *vap = ic->ic_vaps_stopped;
        if (vap) {
            if (--vap->vap_stopped_pending == 0) {
                ic->ic_vaps_stopped = vap->vap_stopped_next;
                vap->vap_stopped_next = nullptr;
            }
        } else {
            ic->ic_vap_release_queued = 0;
            // The device's reference goes with its pointer, unless its
            // detach took it over to wait.
            *deviceRef = r && ic->ic_vap_release == r;
            if (*deviceRef)
                ic->ic_vap_release = nullptr;
        }
        qfw_os_spin_unlock(&ic->ic_lock);
        if (!vap) {
            if (locked)
                OS_SYNC_UNLOCK(&ic->ic_state_lock);
            return;
        }
        bool freed;
        state_event(vap, IEEE80211_STATE_EVENT_STOPPED, &freed, locked);
    }
}

} // namespace

void ieee80211_state_stopped_cb(PVOID arg)
{
    auto *r = static_cast<ieee80211_vap_release *>(arg);
    bool deviceRef = false;
    apply_stopped(r->ic, r, &deviceRef);
    if (deviceRef) {
        // The device's reference is ours: a waiter for the run (the send
        // side's clean-up) holds its own, so it is woken before ours go.
        KeSetEvent(&r->done, 0, FALSE);
        release_put(r, 2);
        return;
    }
    // The detach waits on the record and frees it: setting the event is the
    // last touch, so nothing of ours runs once its wait has returned.
    release_put(r, 1);
    KeSetEvent(&r->done, 0, FALSE);
}

int ieee80211_state_event(ieee80211vap *vap, ULONG event)
{
    bool freed;
    return state_event(vap, event, &freed);
}

int ieee80211_state_event_join(ieee80211vap *vap) { return ieee80211_state_event(vap, IEEE80211_STATE_EVENT_JOIN); }
int ieee80211_state_event_run(ieee80211vap *vap) { return ieee80211_state_event(vap, IEEE80211_STATE_EVENT_RUN); }
int ieee80211_state_event_standby(ieee80211vap *vap)
{
    return ieee80211_state_event(vap, IEEE80211_STATE_EVENT_STANDBY);
}
int ieee80211_state_event_stop(ieee80211vap *vap, int force)
{
    return ieee80211_state_event(vap, force ? IEEE80211_STATE_EVENT_FORCE_STOP : IEEE80211_STATE_EVENT_STOP);
}

void ieee80211_state_scan_evhandler(ieee80211vap *vap, PVOID event, PVOID arg)
{
    if (!vap || !event || vap != static_cast<ieee80211vap *>(arg))
        return;
    ULONG type;
    std::memcpy(&type, event, sizeof type); // the record's first word
    if (type == 0)
        ieee80211_state_event(vap, IEEE80211_STATE_EVENT_SCAN_START);
    else if ((type == 1 || type == 9) && !ieee80211_scan_runs_for_vap(vap->vap_ic->ic_scanner, vap))
        // A queued request answered while the vap's scan still runs is not
        // the end of that scan: a stopping vap must outlive it.
        ieee80211_state_event(vap, IEEE80211_STATE_EVENT_SCAN_END);
}

int ieee80211_state_event_defer_stopped(ieee80211vap *vap)
{
    if (!vap || !vap->vap_ic)
        return 0;
    ieee80211com *ic = vap->vap_ic;
    if (ic->ic_wow_enabled && ic->ic_wow_enabled(ic))
        return ieee80211_state_event(vap, IEEE80211_STATE_EVENT_STOPPED);
    auto *r = static_cast<ieee80211_vap_release *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_vap_release), 0));
    qfw_os_spin_lock(&ic->ic_lock);
    if (vap->vap_stopped_pending++ == 0) {
        ieee80211vap **tail = &ic->ic_vaps_stopped;
        while (*tail)
            tail = &(*tail)->vap_stopped_next;
        vap->vap_stopped_next = nullptr;
        *tail = vap;
    }
    // Once the device detaches, stopped events are applied here: nothing may
    // outlive it.
    const bool start = !ic->ic_vap_release_queued && !ic->ic_vap_release_closed && r;
    if (start) {
        ic->ic_vap_release_queued = 1;
        r->ic = ic;
        KeInitializeEvent(&r->done, NotificationEvent, FALSE);
        r->refs = 2;
        ic->ic_vap_release = r;
    }
    const bool inlineNow = !ic->ic_vap_release_queued;
    if (inlineNow)
        ic->ic_vap_release_queued = 1;
    qfw_os_spin_unlock(&ic->ic_lock);
    if (start && wyn_os_queue_work_item(ic->ic_osdev, ieee80211_state_stopped_cb, r) == 0)
        return 0;
    if (start) {
        // No work item to be had: the event is applied here rather than lost,
        // which would leave the vap stopping for good.
        DbgPrint("%s: no work item, applying the stopped event at once\n", __func__);
        ieee80211_state_stopped_cb(r);
        return 0;
    }
    if (r)
        OS_MEM_FREE(r);
    if (inlineNow) {
        bool unused = false;
        apply_stopped(ic, nullptr, &unused);
    }
    return 0;
}

void ieee80211_vap_release_wait(ieee80211com *ic)
{
    qfw_os_spin_lock(&ic->ic_lock);
    ieee80211_vap_release *r = ic->ic_vap_release;
    if (r)
        InterlockedIncrement(&r->refs); // the record outlives the run for us
    qfw_os_spin_unlock(&ic->ic_lock);
    if (r)
        release_wait_put(r, __func__);
}

void ieee80211_vap_release_drain(ieee80211com *ic)
{
    qfw_os_spin_lock(&ic->ic_lock);
    ic->ic_vap_release_closed = 1;
    ieee80211_vap_release *r = ic->ic_vap_release;
    ic->ic_vap_release = nullptr; // its reference is ours now
    qfw_os_spin_unlock(&ic->ic_lock);
    if (r)
        release_wait_put(r, __func__);
}
