// The resource manager: creation and deletion, the notification table, the
// requests, the vap and scan event mappings and the chip power state.
#include "umac/resmgr/ieee80211_resmgr.h"
#include <cstring>
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/scan/ieee80211_scan.h"

namespace {

// Turns radio-sharing requests into events for one state machine, and hands the outcomes to
// registered callbacks through a table of handler and argument pairs. A request function checks
// its arguments, packs them into an event record and returns a pending code at once, so the result
// arrives later through the notification walk. Alongside this, the chip's power state is
// recomputed from the vaps' needs, the scan flag and the multi-channel flag, and is pushed to the
// device only when it changes. Setup has two steps, creation and then the scanner hookup; teardown
// mirrors them, with the prepare step run before the final delete.
constexpr ULONG SCAN_EV_STARTED = 0;
constexpr ULONG SCAN_EV_COMPLETED = 1;
constexpr ULONG SCAN_EV_RESTARTED = 4;
constexpr ULONG SCAN_EV_PREEMPTED = 10;
constexpr NTSTATUS RESMGR_TABLE_FULL = ntstatus(0xC000009Au);
// Device parameter bytes.
constexpr int PARAM_DEEP_SLEEP_IDLE = 16;

// Indexed by notification type, so the order must follow the enum from 0 to 5; type 3, for
// instance, gives "VAP_START_COMPLETE".
const char *const g_notification_names[IEEE80211_RESMGR_NOTIFICATION_TYPES] = {
    "BSSCHAN_SWITCH_COMPLETE", "OFFCHAN_SWITCH_COMPLETE", "OFFCHAN_ABORTED",
    "VAP_START_COMPLETE",      "CHAN_SWITCH_COMPLETE",    "SCHEDULE_BSS_COMPLETE",
};

// Reads the parameter block as raw bytes, with n as the byte offset. There is no bounds check, so
// n must lie inside ic_params.
UCHAR resmgr_param_byte(const ieee80211com *ic, int n) { return reinterpret_cast<const UCHAR *>(ic->ic_params)[n]; }

// Common tail of the request functions. The record lives on this stack frame, which works because
// the dispatcher posts a copy and takes its own node reference for a record with a vap; ni
// therefore stays null here. The pending code means "queued", not "done".
int post_request(ieee80211_resmgr *rm, USHORT event, ieee80211vap *vap, ieee80211_channel *chan, USHORT maxWait,
                 ULONG dwell)
{
    ieee80211_resmgr_sm_event rec{};
    rec.vap = vap;
    rec.chan = chan;
    rec.max_wait = maxWait;
    rec.dwell = dwell;
    ieee80211_resmgr_sm_dispatch(rm, event, &rec);
    return IEEE80211_E_PENDING;
}

struct power_walk {
    ULONG need;
};

// Vap-list callback that keeps the highest need seen so far. It relies on the need values rising
// with wakefulness: a dozing vap followed by an awake one leaves "awake", in either order. A vap
// without resource manager data does not count.
void power_need_vap(PVOID arg, ieee80211vap *vap)
{
    auto *w = static_cast<power_walk *>(arg);
    if (ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(vap))
        if (ieee80211_resmgr_power_need(rv) > w->need)
            w->need = ieee80211_resmgr_power_need(rv);
}

} // namespace

// Builds the manager in stages and returns null if one fails, undoing the earlier stages in
// reverse. It does not store the result in ic_resmgr, so that is left to the caller, and a second
// call made while ic_resmgr is set is refused.
ieee80211_resmgr *ieee80211_resmgr_create(ieee80211com *ic, ULONG mode)
{
    if (ic->ic_tsftimer_mgr)
        ic->ic_caps_ext |= IEEE80211_CEXT_MULTICHAN;
    else
        wyn_dprintf("%s: Multi-Channel Scheduler unavailable since no TSF Timer.\n", __func__);
    if (ic->ic_resmgr) {
        wyn_dprintf("%s : ResMgr already exists \n", __func__);
        return nullptr;
    }
    auto *rm = static_cast<ieee80211_resmgr *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ieee80211_resmgr), 0));
    if (!rm) {
        wyn_dprintf("%s : ResMgr memory alloction failed\n", __func__);
        return nullptr;
    }
    // Zeroing gives empty handler slots, no deferred event, clear flags and null timer callbacks,
    // all of which later code tests for.
    std::memset(static_cast<void *>(rm), 0, sizeof *rm);
    rm->rm_ic = ic;
    rm->rm_mode = mode;
    if (ieee80211_resmgr_sm_create(rm) != 0) {
        OS_MEM_FREE(rm);
        wyn_dprintf("%s : ieee80211_resmgr_sm_create failed \n", __func__);
        return nullptr;
    }
    // The scheduler exists only with this capability bit, and deletion tests the same bit to
    // decide whether to tear it down. Without it creation still succeeds, but a later change to
    // multi-channel mode is refused because rm_oc_sched is null.
    if (ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN) {
        if (ieee80211_resmgr_oc_scheduler_create(rm, 1) != 0) {
            ieee80211_resmgr_sm_delete(rm);
            OS_MEM_FREE(rm);
            wyn_dprintf("%s : ieee80211_resmgr_oc_scheduler_create failed \n", __func__);
            return nullptr;
        }
    } else {
        wyn_dprintf("Error: %s: no Multi-chan hw caps. Disabling Off Channel scheduler.\n", __func__);
    }
    OS_SYNC_INIT(&rm->rm_lock);
    qfw_os_spinlock_init(&rm->rm_notify_lock);
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &rm->rm_canpause_timer,
                  ieee80211_resmgr_canpause_timer, rm);
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(ic->ic_osdev), &rm->rm_retune_timer, ieee80211_resmgr_retune_timer,
                  rm);
    // The recorded state must differ from "awake" here, because the power routine calls the device
    // only on a change; the first vap start then does wake the chip.
    rm->rm_chip_state = IEEE80211_RESMGR_CHIP_FULL_SLEEP;
    return rm;
}

// Separate from creation because it needs the scanner to exist. Failure is only logged: the
// manager goes on working, but scan events no longer reach the power decision.
void ieee80211_resmgr_create_complete(ieee80211_resmgr *rm)
{
    if (!rm || !rm->rm_ic->ic_scanner)
        return;
    const int rc = ieee80211_scan_register_event_handler(rm->rm_ic->ic_scanner, ieee80211_resmgr_scan_event_handler, rm);
    if (rc != 0)
        wyn_dprintf("%s : ieee80211_scan_register_event_handler() failed rc=%08X\n", __func__, rc);
    else
        rm->rm_scan_registered = 1;
}

// Must run before the final delete, since the scanner holds rm as its handler argument and would
// otherwise call into freed memory.
void ieee80211_resmgr_delete_prepare(ieee80211_resmgr *rm)
{
    if (!rm)
        return;
    // Before the nodes go: what is still queued holds node references.
    ieee80211_resmgr_sm_purge(rm);
    if (!rm->rm_scan_registered || !rm->rm_ic->ic_scanner)
        return;
    const int rc = ieee80211_scan_unregister_event_handler(rm->rm_ic->ic_scanner, ieee80211_resmgr_scan_event_handler, rm);
    if (rc != 0)
        wyn_dprintf("%s: wlan_scan_unregister_event_handler() failed handler=%p,%p rc=0x%x\n", __func__,
                    reinterpret_cast<void *>(ieee80211_resmgr_scan_event_handler), static_cast<void *>(rm), rc);
    // Cleared even when unregistering failed, so a second call does not try again.
    rm->rm_scan_registered = 0;
}

void ieee80211_resmgr_delete(ieee80211_resmgr *rm)
{
    if (!rm)
        return;
    ieee80211com *ic = rm->rm_ic;
    // Both timers carry rm as their argument. Cancelling stops a pending expiry and the wait lets
    // a running callback finish; only then may the machine and rm be torn down. A null callback
    // marks a timer that was never initialised.
    for (os_timer_t *t : {&rm->rm_canpause_timer, &rm->rm_retune_timer})
        if (t->callback) {
            OS_TIMER_CANCEL(t);
            MpTimerWaitForCallback(t);
        }
    if (ic->ic_caps_ext & IEEE80211_CEXT_MULTICHAN)
        ieee80211_resmgr_oc_scheduler_delete(rm);
    ieee80211_resmgr_sm_delete(rm);
    // A deferred record can carry a counted node reference, so it has to be cleared before the
    // memory holding it goes.
    ieee80211_resmgr_clear_deferred(&rm->rm_deferred, &rm->rm_deferred_event);
    qfw_os_lock_destroy(&rm->rm_notify_lock);
    OS_MEM_FREE(rm);
    if (ic->ic_resmgr == rm)
        ic->ic_resmgr = nullptr;
}

// ---- Notifications ---------------------------------------------------------------------------------------
NTSTATUS ieee80211_resmgr_register_notification_handler(ieee80211_resmgr *rm,
                                                        ieee80211_resmgr_notification_handler fn, PVOID arg)
{
    if (!rm || !fn)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = RESMGR_TABLE_FULL;
    qfw_os_spin_lock(&rm->rm_notify_lock);
    // The same pair is removed first, so registering twice never yields two calls per
    // notification. It also means a full table still accepts a pair it already holds. The pair may
    // move: if it sat in slot 5 while slot 2 was free, it ends up in slot 2.
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
        if (rm->rm_handlers[i] == fn && rm->rm_handler_args[i] == arg) {
            rm->rm_handlers[i] = nullptr;
            rm->rm_handler_args[i] = nullptr;
        }
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
        if (!rm->rm_handlers[i]) {
            rm->rm_handlers[i] = fn;
            rm->rm_handler_args[i] = arg;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&rm->rm_notify_lock);
    return status;
}

NTSTATUS ieee80211_resmgr_unregister_notification_handler(ieee80211_resmgr *rm,
                                                          ieee80211_resmgr_notification_handler fn, PVOID arg)
{
    if (!rm)
        return IEEE80211_E_NO_EVENT_SLOT;
    // The pair must match in both parts, so one function registered with two arguments takes two
    // slots and is removed one at a time.
    NTSTATUS status = IEEE80211_E_NO_EVENT_SLOT;
    qfw_os_spin_lock(&rm->rm_notify_lock);
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i)
        if (rm->rm_handlers[i] == fn && rm->rm_handler_args[i] == arg) {
            rm->rm_handlers[i] = nullptr;
            rm->rm_handler_args[i] = nullptr;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&rm->rm_notify_lock);
    return status;
}

// Handlers run in slot order on the caller's thread, with the table lock released, so a handler
// may itself register or unregister. The notification is a local of this function: a handler must
// copy what it wants to keep after returning. One added during the walk to a slot that was empty
// in the snapshot is first called at the next notification.
void ieee80211_resmgr_notify(ieee80211_resmgr *rm, ULONG type, ULONG status, ieee80211vap *vap)
{
    ieee80211_resmgr_notification n{};
    n.kind = type;
    n.filler = IEEE80211_RESMGR_NOTIFY_FILLER;
    n.status = status;
    n.vap = vap;
    // The table is read under its lock: a snapshot to walk, and each pair
    // checked again just before its call, so that a handler registered or
    // removed meanwhile (from another thread or from a handler) is never
    // called from a torn or stale slot.
    ieee80211_resmgr_notification_handler fns[IEEE80211_RESMGR_MAX_NOTIFY];
    PVOID args[IEEE80211_RESMGR_MAX_NOTIFY];
    qfw_os_spin_lock(&rm->rm_notify_lock);
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i) {
        fns[i] = rm->rm_handlers[i];
        args[i] = rm->rm_handler_args[i];
    }
    qfw_os_spin_unlock(&rm->rm_notify_lock);
    for (int i = 0; i < IEEE80211_RESMGR_MAX_NOTIFY; ++i) {
        if (!fns[i])
            continue;
        qfw_os_spin_lock(&rm->rm_notify_lock);
        const bool still = rm->rm_handlers[i] == fns[i] && rm->rm_handler_args[i] == args[i];
        qfw_os_spin_unlock(&rm->rm_notify_lock);
        if (still)
            fns[i](rm, &n, args[i]);
    }
}

// Gives requesters their answer when a queued request is thrown away, since they were told
// "pending" and may still be waiting. Each of the four request kinds maps to its own completion
// type with the dropped status. Off-channel and BSS-channel answers carry no vap, and other events
// get no answer.
void ieee80211_resmgr_answer_dropped(ieee80211_resmgr *rm, USHORT event, const ieee80211_resmgr_sm_event *rec)
{
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        ieee80211_resmgr_notify(rm, IEEE80211_RESMGR_VAP_START_COMPLETE, IEEE80211_RESMGR_STATUS_DROPPED, rec->vap);
        break;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        ieee80211_resmgr_notify(rm, IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE, IEEE80211_RESMGR_STATUS_DROPPED, rec->vap);
        break;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        ieee80211_resmgr_notify(rm, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, IEEE80211_RESMGR_STATUS_DROPPED, nullptr);
        break;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        ieee80211_resmgr_notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, IEEE80211_RESMGR_STATUS_DROPPED, nullptr);
        break;
    default:
        break;
    }
}

const char *ieee80211_resmgr_get_notification_name(ULONG type)
{
    return type < IEEE80211_RESMGR_NOTIFICATION_TYPES ? g_notification_names[type] : "UNKNOWN";
}

// ---- Requests -----------------------------------------------------------------------------------------------
int ieee80211_resmgr_vap_start(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_channel *chan, ULONG,
                               USHORT maxWait)
{
    if (!rm || !vap)
        return IEEE80211_E_INVAL;
    if (ieee80211_resmgr_vap_priv *rv = ieee80211_resmgr_vap_priv_of(vap)) {
        // The need is raised and applied before the event is posted, so the chip is asked to wake
        // ahead of the start rather than after it.
        ieee80211_resmgr_set_power_need(rv, IEEE80211_RESMGR_NEED_AWAKE);
        ieee80211_resmgr_reset_power_state(rm);
        // The "any channel" placeholder names no real frequency, so the vap's recorded frequency
        // and flags are left as they were.
        if (chan && chan != ieee80211_chan_anyc()) {
            rv->rv_freq = chan->chan_freq;
            rv->rv_chan_flags = chan->chan_flags & IEEE80211_RESMGR_CHAN_FLAG_MASK;
        }
    }
    return post_request(rm, IEEE80211_RESMGR_EVENT_VAP_START_REQUEST, vap, chan, maxWait, 0);
}

// Callers must tell two non-error results apart: 0 means switch now with no notification to
// follow, pending means wait for the completion.
int ieee80211_resmgr_request_chanswitch(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_channel *chan, ULONG)
{
    // Without a resource manager nothing shares the radio: the caller may
    // switch at once.
    if (!rm)
        return 0;
    if (!vap)
        return IEEE80211_E_INVAL;
    return post_request(rm, IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST, vap, chan, 0, 0);
}

int ieee80211_resmgr_request_offchan(ieee80211_resmgr *rm, ieee80211_channel *chan, ULONG, USHORT maxWait,
                                     ULONG dwell)
{
    if (!rm)
        return IEEE80211_E_INVAL;
    return post_request(rm, IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST, nullptr, chan, maxWait, dwell);
}

int ieee80211_resmgr_request_bsschan(ieee80211_resmgr *rm)
{
    if (!rm)
        return IEEE80211_E_INVAL;
    // The census, taken over all channels, keeps the machine from being asked to return to a BSS
    // channel that no vap is using or about to use.
    ieee80211_resmgr_census c{};
    ieee80211_resmgr_do_census(rm, nullptr, &c);
    if (!c.busy && !c.start_pending)
        return IEEE80211_E_INVAL;
    return post_request(rm, IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST, nullptr, nullptr, 0, 0);
}

void ieee80211_resmgr_vap_tsf_changed(ieee80211vap *vap)
{
    if (vap && vap->vap_ic->ic_resmgr)
        post_request(vap->vap_ic->ic_resmgr, IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED, nullptr, nullptr, 0, 0);
}

int ieee80211_resmgr_request_oc_sched_start(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req)
{
    if (!rm)
        return IEEE80211_E_INVAL;
    // The scheduler's request is updated before the event is posted, so the machine already finds
    // the change when it handles the event. Stopping follows the same order.
    ieee80211_resmgr_oc_sched_req_start(rm, req);
    return post_request(rm, IEEE80211_RESMGR_EVENT_OC_SCHED_START_REQUEST, nullptr, nullptr, 0, 0);
}

int ieee80211_resmgr_request_oc_sched_stop(ieee80211_resmgr *rm, ieee80211_resmgr_oc_sched_req *req)
{
    if (!rm)
        return IEEE80211_E_INVAL;
    ieee80211_resmgr_oc_sched_req_stop(rm, req);
    return post_request(rm, IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST, nullptr, nullptr, 0, 0);
}

// ---- Mode ------------------------------------------------------------------------------------------------------
int ieee80211_resmgr_setmode(ieee80211_resmgr *rm, ULONG mode)
{
    if (!rm)
        return IEEE80211_E_INVAL;
    // Asking for the current mode succeeds even while vaps are running, because this test comes
    // before the census.
    if (mode == rm->rm_mode)
        return 0;
    if (mode == IEEE80211_RESMGR_MODE_MULTI_CHANNEL && !rm->rm_oc_sched)
        return IEEE80211_E_INVAL;
    ieee80211_resmgr_census c{};
    ieee80211_resmgr_do_census(rm, nullptr, &c);
    if (c.paused || c.active || c.start_pending || c.switching || c.busy)
        return IEEE80211_E_PENDING;
    rm->rm_mode = mode;
    return 0;
}

// Reports whether multi-channel operation is active now, taken from the flag word; rm_mode only
// says whether it is allowed.
int ieee80211_resmgr_is_multichan_mode(ieee80211_resmgr *rm)
{
    return rm && (ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_MC_ACTIVE) ? 1 : 0;
}

int ieee80211_resmgr_register_noa_event_handler(ieee80211_resmgr *rm, ieee80211vap *vap,
                                                ieee80211_resmgr_noa_event_handler fn, PVOID arg)
{
    return rm ? ieee80211_resmgr_oc_sched_register_noa_event_handler(rm, vap, fn, arg) : IEEE80211_E_INVAL;
}

// The handler and its argument are ignored: the vap alone picks the registration to remove.
int ieee80211_resmgr_unregister_noa_event_handler(ieee80211_resmgr *rm, ieee80211vap *vap,
                                                  ieee80211_resmgr_noa_event_handler, PVOID)
{
    return rm ? ieee80211_resmgr_oc_sched_unregister_noa_event_handler(rm, vap) : IEEE80211_E_INVAL;
}

// ---- Chip power state -------------------------------------------------------------------------------------------
void ieee80211_resmgr_reset_power_state(ieee80211_resmgr *rm)
{
    if (!rm)
        return;
    ieee80211com *ic = rm->rm_ic;
    if (OS_SYNC_LOCK(&rm->rm_lock, __func__, __LINE__) != OS_LOCK_HELD)
        return;
    power_walk w{IEEE80211_RESMGR_NEED_NONE};
    // A running scan needs the radio whatever the vaps want, so their needs are not even
    // collected.
    if (ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_SCAN)
        w.need = IEEE80211_RESMGR_NEED_AWAKE;
    else
        wlan_iterate_vap_list(ic, power_need_vap, &w);
    ULONG state;
    if (w.need >= IEEE80211_RESMGR_NEED_AWAKE)
        state = IEEE80211_RESMGR_CHIP_AWAKE;
    else if (w.need == IEEE80211_RESMGR_NEED_DOZE)
        state = IEEE80211_RESMGR_CHIP_NETWORK_SLEEP;
    else
        state = resmgr_param_byte(ic, PARAM_DEEP_SLEEP_IDLE) ? IEEE80211_RESMGR_CHIP_FULL_SLEEP
                                                             : IEEE80211_RESMGR_CHIP_NETWORK_SLEEP;
    // Multi-channel operation keeps the chip awake.
    if (ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_MC_ACTIVE)
        state = IEEE80211_RESMGR_CHIP_AWAKE;
    // The device callback runs with rm_lock held, which keeps state changes in order. The new
    // state is recorded even when the device supplies no callback.
    if (state != rm->rm_chip_state) {
        rm->rm_chip_state = state;
        if (ic->ic_pwrsave_set_state)
            ic->ic_pwrsave_set_state(ic, state);
    }
    OS_SYNC_UNLOCK(&rm->rm_lock);
}

void ieee80211_resmgr_scan_event_handler(ieee80211vap *, PVOID event, PVOID arg)
{
    auto *rm = static_cast<ieee80211_resmgr *>(arg);
    if (!rm || !event)
        return;
    ULONG type;
    // Copied rather than read through a cast, so the record's alignment does not matter.
    std::memcpy(&type, event, sizeof type); // the record's first word
    if (type == SCAN_EV_STARTED || type == SCAN_EV_RESTARTED)
        ieee80211_resmgr_flags_set(rm, IEEE80211_RESMGR_FLAG_SCAN);
    else if (type == SCAN_EV_COMPLETED || type == SCAN_EV_PREEMPTED)
        ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_SCAN);
    else
        return;
    // Reached only after the scan flag was set or cleared, because the power routine reads that
    // flag; other scan events return above and leave the chip state alone.
    ieee80211_resmgr_reset_power_state(rm);
}
