// The scan scheduler: one queue by absolute priority (first in, first out
// among equals), the head runs on the scanner when it is free, a higher
// request preempts the running one, and a module may suspend all scanning.
//
// Lock order: queue, current scan, then free list or priority table, then
// the scanner's own lock.
#include "umac/scan/ieee80211_scan_sched.h"
#include <cstring>
#include "umac/scan/ieee80211_scan_sched_priv.h"
#include "umac/scan/ieee80211_scan_sm.h"

// Keeps scan requests in a linked queue and hands them one at a time to the scanner through a
// replaceable table of calls, of which this is the default. A request enters through add, is
// started from the message handler, and stays the current scan until postprocess_event sees it
// completed or preempted, which frees or requeues it and posts the next start. Changes to the
// queue or the priorities end in a comparison of the queue head with the current scan. Records go
// back to a free list and reach the allocator only at detach. Attach must come first, and detach
// stops timers and messages before it frees anything.
const ieee80211_scan_scheduler_ops ieee80211_scan_scheduler_default_ops = {
    ieee80211_scan_run,
    ieee80211_scan_stop,
    ieee80211_scan_external_event,
    ieee80211_scan_set_priority,
    ieee80211_scan_set_forced_flag,
    ieee80211_scan_get_current_scan_info,
    ieee80211_scan_get_preemption_data,
};

namespace {

// Stop flags other than preempt mean cancel.
constexpr ULONG IEEE80211_SCAN_STOP_CANCEL_FLAGS = 0;

using ssc_t = ieee80211_scan_scheduler;
using req_t = ieee80211_scan_scheduler_request;

// Absolute priorities by requested priority 0..4, one row per scan priority
// class: 0 the ports' vaps, 1 Wi-Fi Direct group owner and client, 2 the
// Wi-Fi Direct device. Among equal requested priorities a group's scan comes
// first; device discovery always yields to the others.
const ULONG g_prio_ports[3][IEEE80211_SCAN_PRIORITY_LEVELS] = {
    {0x100, 0x200, 0x300, 0x400, 0x500},
    {0x110, 0x210, 0x310, 0x410, 0x510},
    {0x010, 0x020, 0x030, 0x040, 0x050},
};
// Used for modes without separate classes. It has one row, so get_priority clamps every class to
// it, and the values equal row 0 of the table above.
const ULONG g_prio_single[1][IEEE80211_SCAN_PRIORITY_LEVELS] = {
    {0x100, 0x200, 0x300, 0x400, 0x500},
};

// The request must be on this list, because a null prev or next is taken to mean that it is the
// head or the tail. Both links are cleared at the end so the record can go onto another list.
void list_unlink(ieee80211_scan_request_list *l, req_t *r)
{
    if (r->prev)
        r->prev->next = r->next;
    else
        l->head = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        l->tail = r->prev;
    r->next = r->prev = nullptr;
}

// Inserts in front of at, or at the tail when at is null, which also covers an empty list. The
// request must not be on a list already, since its old links are overwritten without repairing the
// neighbours.
void list_insert_before(ieee80211_scan_request_list *l, req_t *at, req_t *r)
{
    if (!at) {
        r->next = nullptr;
        r->prev = l->tail;
        if (l->tail)
            l->tail->next = r;
        else
            l->head = r;
        l->tail = r;
        return;
    }
    r->next = at;
    r->prev = at->prev;
    if (at->prev)
        at->prev->next = r;
    else
        l->head = r;
    at->prev = r;
}

// Takes the head off, or returns null on an empty list. The caller holds whatever lock guards the
// list.
req_t *list_pop(ieee80211_scan_request_list *l)
{
    req_t *r = l->head;
    if (r)
        list_unlink(l, r);
    return r;
}

// Ordered insert, under the queue lock: behind every request of equal or
// higher absolute priority.
void ieee80211_scan_scheduler_queue(ssc_t *ssc, req_t *r)
{
    // With 0x300, 0x200, 0x200 queued, a new 0x200 walks past all three and goes to the tail,
    // while a new 0x210 stops at the first 0x200 and is put in front of it. The head is therefore
    // the highest priority, and the oldest insertion among equals.
    req_t *at = ssc->ssc_queue.head;
    while (at && at->absolute_priority >= r->absolute_priority)
        at = at->next;
    list_insert_before(&ssc->ssc_queue, at, r);
}

// Decides whether a selector covers a request. The top byte picks all requests or those of one
// vap, and otherwise a value within the id mask is compared with the scan id. Anything else
// matches nothing, and so does a vap selector given with a null vap.
bool ieee80211_scan_scheduler_match(const req_t *r, ieee80211vap *vap, ULONG selector)
{
    if ((selector & 0xFF000000u) == IEEE80211_SCAN_SELECT_ALL)
        return true;
    if ((selector & 0xFF000000u) == IEEE80211_SCAN_SELECT_VAP)
        return vap && r->vap == vap;
    if (selector <= IEEE80211_SCAN_ID_MASK)
        return r->scan_id == selector;
    return false;
}

// Releases the two private copies and clears the pointers, so a second call on the same record
// does nothing. It must only see a record whose pointers are its own or null, never the caller's
// parameters.
void ieee80211_scan_params_free(ieee80211_scan_params *p)
{
    if (p->chan_list)
        OS_MEM_FREE(const_cast<ULONG *>(p->chan_list));
    if (p->ie_data)
        OS_MEM_FREE(const_cast<UCHAR *>(p->ie_data));
    p->chan_list = nullptr;
    p->ie_data = nullptr;
}

// The whole record, then private copies of the channel list and the extra
// elements; on failure nothing copied is kept.
int ieee80211_scan_params_copy(ssc_t *ssc, ieee80211_scan_params *dst, const ieee80211_scan_params *src)
{
    // The plain copy brings the caller's pointers along. They are cleared before the first
    // allocation, so that freeing dst after a failure cannot release memory the caller still owns.
    std::memcpy(static_cast<void *>(dst), src, sizeof *dst);
    dst->chan_list = nullptr;
    dst->ie_data = nullptr;
    if (src->chan_list && src->num_channels) {
        auto *c = static_cast<ULONG *>(OS_MEM_ALLOC(ssc->ssc_osdev, src->num_channels * sizeof(ULONG), 0));
        if (!c)
            return IEEE80211_E_NOMEM;
        std::memcpy(c, src->chan_list, src->num_channels * sizeof(ULONG));
        dst->chan_list = c;
    }
    if (src->ie_data && src->ie_len) {
        auto *ie = static_cast<UCHAR *>(OS_MEM_ALLOC(ssc->ssc_osdev, src->ie_len, 0));
        if (!ie) {
            // The channel list may already have been copied, so it is released here. When the
            // first allocation fails there is nothing to undo.
            ieee80211_scan_params_free(dst);
            return IEEE80211_E_NOMEM;
        }
        std::memcpy(ie, src->ie_data, src->ie_len);
        dst->ie_data = ie;
    }
    return 0;
}

// A record from the free list, or a new one; allocation happens with no
// lock held.
req_t *ieee80211_scan_scheduler_alloc_request(ssc_t *ssc)
{
    qfw_os_spin_lock(&ssc->ssc_free_list_lock);
    req_t *r = list_pop(&ssc->ssc_free_list);
    qfw_os_spin_unlock(&ssc->ssc_free_list_lock);
    // A new record is zeroed so that its parameter pointers are null, which lets free_request take
    // it at any time. A recycled one has had them cleared by free_request, but its other fields
    // are stale until add wipes it.
    if (!r) {
        r = static_cast<req_t *>(OS_MEM_ALLOC(ssc->ssc_osdev, sizeof(req_t), 0));
        if (r)
            std::memset(static_cast<void *>(r), 0, sizeof *r);
    }
    return r;
}

// Back to the free list with its copies released.
void ieee80211_scan_scheduler_free_request(ssc_t *ssc, req_t *r)
{
    // The record must already be off the queue, because its links are reused for the free list. It
    // takes only the free list lock, the last in the order here, so callers may hold the queue and
    // current scan locks.
    ieee80211_scan_params_free(&r->params);
    r->status = IEEE80211_SCAN_REQ_FREED;
    qfw_os_spin_lock(&ssc->ssc_free_list_lock);
    list_insert_before(&ssc->ssc_free_list, nullptr, r);
    qfw_os_spin_unlock(&ssc->ssc_free_list_lock);
}

// Empties a list back to the allocator, unlike free_request, which recycles. It takes no lock and
// is used by detach once timers and messages have stopped.
void ieee80211_free_queue(ieee80211_scan_request_list *l, bool log)
{
    while (req_t *r = list_pop(l)) {
        if (log)
            wyn_dprintf("%s: Freeing request memory scan_id=%d priority=%08X status=%d p=%08p\n", __func__,
                        r->scan_id, r->absolute_priority, r->status, static_cast<void *>(r));
        ieee80211_scan_params_free(&r->params);
        OS_MEM_FREE(r);
    }
}

// Describes a request that is waiting in the queue, from its stored parameters. That is why the
// start time is 0 and the running and cancelled bits are cleared. The current scan is described by
// the scanner instead.
void ieee80211_scan_request_fill_info(const req_t *r, ieee80211_scan_info *info)
{
    const ieee80211_scan_params &p = r->params;
    info->type = p.type;
    info->requestor = r->requestor;
    info->scan_id = r->scan_id;
    info->priority = r->requested_priority;
    info->state = r->status;
    info->min_dwell_time_active = static_cast<ULONG>(p.min_dwell_time_active);
    info->max_dwell_time_active = static_cast<ULONG>(p.max_dwell_time_active);
    info->min_dwell_time_passive = static_cast<ULONG>(p.min_dwell_time_passive);
    info->max_dwell_time_passive = static_cast<ULONG>(p.max_dwell_time_passive);
    info->min_rest_time = static_cast<ULONG>(p.min_rest_time);
    info->max_rest_time = static_cast<ULONG>(p.max_rest_time);
    info->max_offchannel_time = static_cast<ULONG>(p.max_offchannel_time);
    info->repeat_probe_time = static_cast<ULONG>(p.repeat_probe_time);
    info->min_beacon_count = static_cast<ULONG>(p.min_beacon_count);
    info->flags = p.flags;
    info->scan_start_time = 0;
    info->bits &= ~(IEEE80211_SCAN_INFO_RUNNING | IEEE80211_SCAN_INFO_CANCELLED);
}

// Posts START_NEXT; a message that cannot be posted is remembered, and the
// monitor pass posts it again so that scanning never stalls.
void ieee80211_scan_scheduler_dispatch_start_event(ssc_t *ssc)
{
    // A suspended scheduler posts nothing. The queue stays as it is, and the start is posted again
    // when scanning is enabled.
    if (!ssc->ssc_enabled || ssc->ssc_terminating) {
        wyn_dprintf("%s: NOT dispatching start event enabled=%d terminating=%d\n", __func__, ssc->ssc_enabled,
                    ssc->ssc_terminating);
        return;
    }
    NTSTATUS rc = OS_MESGQ_SEND(&ssc->ssc_mesg_queue, SCAN_SCHEDULER_EVENT_START_NEXT, 0, nullptr);
    if (rc != STATUS_SUCCESS) {
        // The flag stays set until the message handler runs, so the monitor keeps retrying on each
        // pass if the queue stays full.
        InterlockedExchange(&ssc->ssc_start_lost, 1);
        wyn_dprintf("%s: FAILED to deliver event SCAN_SCHEDULER_EVENT_START_NEXT rc=%08X!!!\n", __func__,
                    static_cast<unsigned>(rc));
    }
}

// Asks the scanner to stop with the preempt flag and only logs a failure. The request is not
// touched here, as it goes back to the queue when the preempted event reaches postprocess_event.
// Call it with no scheduler lock held.
void ieee80211_preempt_scan(ssc_t *ssc, USHORT requestor, ULONG scanId)
{
    int rc = ssc->ssc_ops->stop(ssc->ssc_scanner, requestor, scanId, IEEE80211_SCAN_STOP_PREEMPT, 0);
    if (rc)
        wyn_dprintf("%s: Failed to preempt scan_id=%d requestor=%s p=%08p rc=%08X\n", __func__, scanId, "",
                    static_cast<void *>(ssc), static_cast<unsigned>(rc));
}

// Called after the queue or a priority has changed. A strictly higher head preempts the current
// scan, an idle scanner gets a start message, and otherwise nothing happens because the end of the
// current scan posts the next start. For example, a head at 0x310 preempts a current 0x300, but a
// second 0x300 waits.
void determine_highest_priority_scan(ssc_t *ssc)
{
    bool preempt = false;
    ULONG scanId = 0;
    USHORT requestor = 0;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    req_t *cur = ssc->ssc_current_scan;
    req_t *head = ssc->ssc_queue.head;
    if (cur && head && head->absolute_priority > cur->absolute_priority) {
        wyn_dprintf("%s: Preempt scan_id=%d priority=%08X status=%d p=%08p because of scan_id=%d priority=%08X "
                    "status=%d p=%08p\n",
                    __func__, cur->scan_id, cur->absolute_priority, cur->status, static_cast<void *>(cur),
                    head->scan_id, head->absolute_priority, head->status, static_cast<void *>(head));
        preempt = true;
        // The id and requestor are copied while the locks are held, since the current record may
        // be freed or requeued as soon as they are released.
        scanId = cur->scan_id;
        requestor = cur->requestor;
    }
    const bool idle = cur == nullptr;
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);

    // After a preemption no start is posted from here, because idle is false. The start follows
    // from the preempted event once the scanner is really free.
    if (preempt)
        ieee80211_preempt_scan(ssc, requestor, scanId);
    if (ssc->ssc_enabled && !ssc->ssc_terminating) {
        if (idle)
            ieee80211_scan_scheduler_dispatch_start_event(ssc);
    } else {
        wyn_dprintf("%s: NOT starting next scan: suspend_time=%d current_time=%d suspend_timestamp=%d enabled=%d "
                    "initialized=%d terminating=%d\n",
                    __func__, ssc->ssc_suspend_duration, static_cast<int>(OS_GET_UPTIME_MS()),
                    static_cast<int>(ssc->ssc_suspend_timestamp), ssc->ssc_enabled, ssc->ssc_initialized,
                    ssc->ssc_terminating);
    }
}

// Runs the queue head on the scanner. The scanner allocates while it
// starts, so it is called with no scheduler lock held; the request is
// current (and the scheduler busy) meanwhile.
int ieee80211_scan_scheduler_start_next_scan(ssc_t *ssc)
{
    int rc = 0;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    // Several start messages can be posted for one free scanner. The first one takes the head and
    // the others end here without touching the queue.
    if (req_t *cur = ssc->ssc_current_scan) {
        wyn_dprintf("%s: E_BUSY: current_scan_id #%d priority=%08X status=%d p=%08p\n", __func__, cur->scan_id,
                    cur->absolute_priority, cur->status, static_cast<void *>(cur));
        qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
        qfw_os_spin_unlock(&ssc->ssc_queue_lock);
        return IEEE80211_E_PENDING;
    }
    // Each turn takes one request and hands it over. A request the scanner refuses is reported and
    // freed and the next one is tried, so one failure does not hold up the queue. The result is
    // that of the last attempt: if the first fails and the second starts, it is 0.
    for (;;) {
        if (!ssc->ssc_enabled || ssc->ssc_terminating)
            break;
        req_t *r = list_pop(&ssc->ssc_queue);
        if (!r)
            break;
        // Popping the head and making it current happen under both locks, so in_progress and
        // holds_vap never find the request in neither place.
        ssc->ssc_current_scan = r;
        // While this is set, remove does not call stop but leaves a mark on the request, which is
        // read below once run has returned.
        ssc->ssc_starting = 1;
        r->cancel_pending = FALSE;
        ieee80211_scan_run_info info{};
        info.requestor = r->requestor;
        info.priority = r->requested_priority;
        info.scan_id = r->scan_id;
        info.request_timestamp = r->queued_time;
        info.scan_timestamp = 0;
        // Points into the record, not to a copy. Remove and the monitor free queued requests only,
        // so neither of them can release the record while it is current.
        info.params = &r->params;
        // For a request that was preempted earlier this holds what the scanner saved at that time.
        // For a first run it is still zero from add.
        info.preemption_data = r->preemption_data;
        qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
        qfw_os_spin_unlock(&ssc->ssc_queue_lock);

        rc = ssc->ssc_ops->run(ssc->ssc_scanner, r->vap, &info);

        qfw_os_spin_lock(&ssc->ssc_queue_lock);
        qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
        ssc->ssc_starting = 0;
        if (rc == 0) {
            // The request may have ended while run was in progress, with its event handled by
            // postprocess_event. It must still be the current one before a stop is sent in its
            // name.
            if (r->cancel_pending && ssc->ssc_current_scan == r) {
                // Cancelled while it was being started: stop it now.
                const USHORT requestor = r->cancel_requestor;
                // Copied before the locks are dropped, because the record may be freed or requeued
                // after that.
                const ULONG mode = r->cancel_mode;
                const ULONG scanId = r->scan_id;
                r->cancel_pending = FALSE;
                qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
                qfw_os_spin_unlock(&ssc->ssc_queue_lock);
                const int src =
                    ssc->ssc_ops->stop(ssc->ssc_scanner, requestor, scanId, IEEE80211_SCAN_STOP_CANCEL_FLAGS, mode);
                if (src)
                    wyn_dprintf("%s: Failed to stop scan_id=%d rc=%08X\n", __func__, scanId,
                                static_cast<unsigned>(src));
                // The start itself succeeded, so this counts as success. The request stays current
                // until its final event arrives.
                return 0;
            }
            break;
        }
        wyn_dprintf("%s: Failed to start vap=%08p scan_id=%d priority=%08X status=%d p=%08p rc=%08X\n", __func__,
                    static_cast<void *>(r->vap), r->scan_id, r->absolute_priority, r->status,
                    static_cast<void *>(r), static_cast<unsigned>(rc));
        // Ended meanwhile by an event of its own: nothing left to report.
        if (ssc->ssc_current_scan != r)
            continue;
        // A request that never got beyond queued is reported as dequeued. One that has started,
        // now or before a preemption, is reported as completed, so that a listener who saw it
        // start also sees it end.
        const ULONG type = r->status == IEEE80211_SCAN_REQ_QUEUED ? IEEE80211_SCAN_DEQUEUED
                                                                  : IEEE80211_SCAN_COMPLETED;
        // Sent before the record is freed, since the vap, id and requestor are read from it.
        ssc->ssc_ops->external_event(ssc->ssc_scanner, r->vap, type, IEEE80211_REASON_RUN_FAILED, r->scan_id,
                                     r->requestor);
        ssc->ssc_current_scan = nullptr;
        ieee80211_scan_scheduler_free_request(ssc, r);
    }
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    return rc;
}

void ieee80211_scan_scheduler_mesg_handler(PVOID context, USHORT type, USHORT, PVOID)
{
    auto *ssc = static_cast<ssc_t *>(context);
    if (type == SCAN_SCHEDULER_EVENT_START_NEXT) {
        // Cleared before the start is tried, so that a post which fails during or after it sets
        // the flag again and is not lost.
        InterlockedExchange(&ssc->ssc_start_lost, 0);
        ieee80211_scan_scheduler_start_next_scan(ssc);
    } else {
        wyn_dprintf("%s: Invalid event %d\n", __func__, type);
    }
}

// Periodic pass that drops requests which have waited too long and repeats a lost start message.
// It looks at the queue only, so the current scan is never expired here.
void ssc_monitor_timer_handler(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *ssc = static_cast<ssc_t *>(arg);
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    // Tested under the same lock with which detach sets it. Either this pass sees the flag and
    // does not arm the timer again, or it arms the timer before detach goes on to cancel it.
    if (ssc->ssc_terminating) {
        qfw_os_spin_unlock(&ssc->ssc_queue_lock);
        return;
    }
    const ULONGLONG now = OS_GET_UPTIME_MS();
    for (req_t *r = ssc->ssc_queue.head, *next; r; r = next) {
        // Saved first, because unlinking clears the links and freeing moves the record to another
        // list.
        next = r->next;
        // A max scan time of 0 means no limit.
        if (r->max_queue_time == 0 || now - r->queued_time < r->max_queue_time)
            continue;
        wyn_dprintf("%s: Expiring request scan_id=%d priority=%08X status=%d p=%08p\n", __func__, r->scan_id,
                    r->absolute_priority, r->status, static_cast<void *>(r));
        // With a limit of 5000 and a queued time of 10000, the request is kept at 14999 and
        // expired at 15000. It leaves the queue before its event is sent and its record recycled.
        list_unlink(&ssc->ssc_queue, r);
        ssc->ssc_ops->external_event(ssc->ssc_scanner, r->vap, IEEE80211_SCAN_COMPLETED,
                                     IEEE80211_REASON_TIMEDOUT, r->scan_id, r->requestor);
        ieee80211_scan_scheduler_free_request(ssc, r);
    }
    OS_TIMER_START(&ssc->ssc_monitor_timer, ssc->ssc_monitor_interval);
    const bool lost = ssc->ssc_start_lost != 0;
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    if (lost)
        ieee80211_scan_scheduler_dispatch_start_event(ssc);
}

// Ends a timed suspension as enable would, but without checking who asked for it. During detach
// scanning stays disabled and no start is posted.
void ssc_suspend_timer_handler(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *ssc = static_cast<ssc_t *>(arg);
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    wyn_dprintf("%s: Timer expired; restarting scans, requestor=0x%x\n", __func__, ssc->ssc_suspending_requestor);
    ssc->ssc_suspending_requestor = 0;
    if (!ssc->ssc_terminating) {
        ssc->ssc_suspend_duration = 0;
        ssc->ssc_suspend_timestamp = 0;
        ssc->ssc_enabled = 1;
        ieee80211_scan_scheduler_dispatch_start_event(ssc);
    }
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
}

// Scan ids are 24 bits; 0 means "any scan" to the scanner and is skipped.
ULONG next_scan_id(ssc_t *ssc)
{
    for (;;) {
        // Unsigned, so that the counter may wrap.
        const ULONG id = (static_cast<ULONG>(InterlockedExchangeAdd(&ssc->ssc_id_counter, 1)) + 1u) &
                         IEEE80211_SCAN_ID_MASK;
        if (id)
            return id;
    }
}

} // namespace

// Looks up the absolute priority by operating mode, vap class and requested priority. In a mode
// with three rows, class 1 with requested priority 2 gives 0x310; in a single row mode it gives
// 0x300. An unknown mode, an empty table entry or a priority out of range gives 0, which sorts
// below every value in the tables.
ULONG ieee80211_scan_scheduler_get_priority(ieee80211_scan_scheduler *ssc, ieee80211vap *vap, ULONG priority)
{
    ULONG abs = 0;
    // A request without a vap uses the table entry of mode 0 and row 0.
    const ULONG mode = vap ? ieee80211vap_get_opmode(vap) : 0;
    if (mode >= IEEE80211_SCAN_PRIORITY_MODES || priority > IEEE80211_SCAN_MAX_REQUESTED_PRIORITY)
        return 0;
    qfw_os_spin_lock(&ssc->ssc_priority_table_lock);
    const ieee80211_scan_priority_entry &e = ssc->ssc_priority_table[mode];
    if (e.nrows) {
        // A class beyond the last row takes the last row, so the index stays inside the table
        // whatever its size.
        ULONG row = vap ? vap->vap_class : 0;
        if (row >= e.nrows)
            row = e.nrows - 1u;
        abs = e.rows[row][priority];
    }
    qfw_os_spin_unlock(&ssc->ssc_priority_table_lock);
    return abs;
}

// Builds the scheduler and stores it in the slot as the last step, so a failure leaves the slot
// null. An occupied slot is refused rather than replaced.
int ieee80211_scan_scheduler_attach(ieee80211_scan_scheduler **slot, ieee80211_scanner *ss, ieee80211com *ic,
                                    PVOID osdev)
{
    if (*slot)
        return IEEE80211_E_ALREADY;
    auto *ssc = static_cast<ssc_t *>(OS_MEM_ALLOC(osdev, sizeof(ssc_t), 0));
    if (!ssc)
        return IEEE80211_E_NOMEM;
    // Zeroing gives empty lists, no current scan, no suspending requestor and an id counter of 0.
    // Modes not filled in below keep zero rows, for which get_priority returns 0.
    std::memset(static_cast<void *>(ssc), 0, sizeof *ssc);
    ssc->ssc_ic = ic;
    ssc->ssc_scanner = ss;
    ssc->ssc_osdev = osdev;
    ssc->ssc_ops = &ieee80211_scan_scheduler_default_ops;
    if (OS_MESGQ_INIT(osdev, &ssc->ssc_mesg_queue, 0, IEEE80211_SCAN_SCHEDULER_MESGQ_LEN,
                      ieee80211_scan_scheduler_mesg_handler, ssc, OS_MESGQ_TYPE_HIGH_PRIORITY, 0) != STATUS_SUCCESS) {
        // The message queue is the only step after the allocation that can fail. It comes before
        // locks and timers, so there is only the memory to give back.
        OS_MEM_FREE(ssc);
        return IEEE80211_E_NOMEM;
    }
    qfw_os_spinlock_init(&ssc->ssc_queue_lock);
    qfw_os_spinlock_init(&ssc->ssc_free_list_lock);
    qfw_os_spinlock_init(&ssc->ssc_current_scan_lock);
    qfw_os_spinlock_init(&ssc->ssc_priority_table_lock);
    ssc->ssc_priority_table[IEEE80211_M_IBSS] = {1, g_prio_single};
    ssc->ssc_priority_table[IEEE80211_M_STA] = {3, g_prio_ports};
    ssc->ssc_priority_table[IEEE80211_M_WDS] = {1, g_prio_single};
    ssc->ssc_priority_table[IEEE80211_M_AHDEMO] = {1, g_prio_single};
    ssc->ssc_priority_table[IEEE80211_M_HOSTAP] = {3, g_prio_ports};
    ssc->ssc_priority_table[IEEE80211_M_MONITOR] = {1, g_prio_single};
    ssc->ssc_priority_table[IEEE80211_M_BTAMP] = {1, g_prio_single};
    ssc->ssc_enabled = 1;
    ssc->ssc_initialized = 1;
    ssc->ssc_monitor_interval = IEEE80211_SCAN_SCHEDULER_MONITOR_MS;
    auto *osb = static_cast<wyn_hw_os_block *>(osdev);
    OS_TIMER_INIT(osb, &ssc->ssc_monitor_timer, ssc_monitor_timer_handler, ssc);
    OS_TIMER_INIT(osb, &ssc->ssc_suspend_timer, ssc_suspend_timer_handler, ssc);
    // Nothing else arms the monitor the first time.
    OS_TIMER_START(&ssc->ssc_monitor_timer, ssc->ssc_monitor_interval);
    *slot = ssc;
    return 0;
}

// Takes the scheduler down in a fixed order: forbid new work, stop the timers, wait for their
// callbacks, destroy the message queue, then free the records. The lists are walked without locks
// at the end, so no other caller may still be using the scheduler.
int ieee80211_scan_scheduler_detach(ieee80211_scan_scheduler **slot)
{
    ssc_t *ssc = *slot;
    if (!ssc)
        return IEEE80211_E_ALREADY;
    if (!ssc->ssc_initialized) {
        wyn_dprintf("%s: Scan Scheduler not initialized!\n", __func__);
        return IEEE80211_E_INVAL;
    }
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    // Both flags change under the queue lock, so the timer handlers, which test them under that
    // lock, cannot enable scanning or arm a timer afterwards.
    ssc->ssc_enabled = 0;
    ssc->ssc_terminating = 1;
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);

    if (!OS_TIMER_CANCEL(&ssc->ssc_monitor_timer))
        wyn_dprintf("%s: Monitor timer not cancelled!\n", __func__);
    // This timer runs only during a timed suspension, so a failed cancel is normal otherwise and
    // is logged only if a duration is set.
    if (!OS_TIMER_CANCEL(&ssc->ssc_suspend_timer) && ssc->ssc_suspend_duration)
        wyn_dprintf("%s: Suspend timer not cancelled!\n", __func__);
    // A callback already running finishes before the memory goes.
    MpTimerWaitForCallback(&ssc->ssc_monitor_timer);
    MpTimerWaitForCallback(&ssc->ssc_suspend_timer);
    OS_MESGQ_DESTROY(&ssc->ssc_mesg_queue);

    for (req_t *r = ssc->ssc_queue.head; r; r = r->next)
        wyn_dprintf("%s: Found queued scan_id=%d priority=%08X status=%d p=%08p\n", __func__, r->scan_id,
                    r->absolute_priority, r->status, static_cast<void *>(r));
    ieee80211_free_queue(&ssc->ssc_queue, true);
    ieee80211_free_queue(&ssc->ssc_free_list, false);
    // The current request is on neither list, having been popped when it was started, so it has to
    // be freed separately. No event is sent for it or for the queued ones.
    if (req_t *cur = ssc->ssc_current_scan) {
        ieee80211_scan_params_free(&cur->params);
        OS_MEM_FREE(cur);
        ssc->ssc_current_scan = nullptr;
    }
    qfw_os_lock_destroy(&ssc->ssc_queue_lock);
    qfw_os_lock_destroy(&ssc->ssc_free_list_lock);
    qfw_os_lock_destroy(&ssc->ssc_current_scan_lock);
    qfw_os_lock_destroy(&ssc->ssc_priority_table_lock);
    ssc->ssc_initialized = 0;
    OS_MEM_FREE(ssc);
    *slot = nullptr;
    return 0;
}

// Null restores the default table. The pointer is kept, not the contents, so the table must stay
// valid as long as the scheduler uses it.
void ieee80211_scan_scheduler_set_ops(ieee80211_scan_scheduler *ssc, const ieee80211_scan_scheduler_ops *ops)
{
    ssc->ssc_ops = ops ? ops : &ieee80211_scan_scheduler_default_ops;
}

// Queues a copy of the parameters and returns without waiting for the scan. A result of 0 means
// only that the request was queued; a later failure to start or an expiry is reported by an event.
int ieee80211_scan_scheduler_add(ieee80211_scan_scheduler *ssc, ieee80211vap *vap,
                                 const ieee80211_scan_params *params, USHORT requestor, ULONG priority,
                                 ULONG *scanId)
{
    if (!ssc || !params)
        return IEEE80211_E_INVAL;
    req_t *r = ieee80211_scan_scheduler_alloc_request(ssc);
    if (!r)
        return IEEE80211_E_NOMEM;
    if (priority > IEEE80211_SCAN_MAX_REQUESTED_PRIORITY) {
        wyn_dprintf("%s: Invalid priority %d\n", __func__, priority);
        ieee80211_scan_scheduler_free_request(ssc, r);
        return IEEE80211_E_INVAL;
    }
    // Wipes what a recycled record still holds, such as its freed status, cancel mark and
    // preemption data. Its parameter copies were released when it was freed, so no memory is lost
    // here.
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->vap = vap;
    r->requestor = requestor;
    r->requested_priority = priority;
    r->absolute_priority = ieee80211_scan_scheduler_get_priority(ssc, vap, priority);
    r->scan_id = next_scan_id(ssc);
    r->queued_time = OS_GET_UPTIME_MS();
    // The scan time limit also bounds the wait in the queue. Zero or a negative value becomes 0,
    // which the monitor treats as no limit.
    r->max_queue_time = params->max_scan_time > 0 ? static_cast<ULONG>(params->max_scan_time) : 0;
    r->status = IEEE80211_SCAN_REQ_QUEUED;
    if (ieee80211_scan_params_copy(ssc, &r->params, params) != 0) {
        ieee80211_scan_scheduler_free_request(ssc, r);
        return IEEE80211_E_NOMEM;
    }
    if (scanId)
        __atomic_store_n(scanId, r->scan_id, __ATOMIC_RELEASE); // the requester may read it on another thread
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    ieee80211_scan_scheduler_queue(ssc, r);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    determine_highest_priority_scan(ssc);
    return 0;
}

// Cancels everything the selector covers. Queued requests are reported and freed at once, while
// the current one is stopped through the scanner and freed when its completed event arrives.
// Returns 0 when nothing matched, otherwise the result of the stop if one was sent.
int ieee80211_scan_scheduler_remove(ieee80211_scan_scheduler *ssc, ieee80211vap *vap, USHORT requestor,
                                    ULONG selector, ULONG mode)
{
    if (!ssc)
        return IEEE80211_E_INVAL;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    for (req_t *r = ssc->ssc_queue.head, *next; r; r = next) {
        next = r->next;
        if (!ieee80211_scan_scheduler_match(r, vap, selector))
            continue;
        wyn_dprintf("%s: Unqueueing request vap=%08p scan_id=%d priority=%08X status=%d p=%08p\n", __func__,
                    static_cast<void *>(r->vap), r->scan_id, r->absolute_priority, r->status,
                    static_cast<void *>(r));
        list_unlink(&ssc->ssc_queue, r);
        ssc->ssc_ops->external_event(ssc->ssc_scanner, r->vap, IEEE80211_SCAN_DEQUEUED,
                                     IEEE80211_REASON_CANCELLED, r->scan_id, r->requestor);
        ieee80211_scan_scheduler_free_request(ssc, r);
    }
    bool stop = false;
    ULONG scanId = 0;
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    req_t *cur = ssc->ssc_current_scan;
    if (cur && ieee80211_scan_scheduler_match(cur, vap, selector)) {
        // The scanner may not know the scan yet, so a stop could miss it. The mark is set under
        // the locks that start_next_scan takes again after run returns, which then sends the stop
        // with this requestor and mode.
        if (ssc->ssc_starting) {
            // Being handed to the scanner: stopped once that returns.
            cur->cancel_pending = TRUE;
            cur->cancel_requestor = requestor;
            cur->cancel_mode = mode;
        } else {
            stop = true;
            scanId = cur->scan_id;
        }
    }
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    if (!stop)
        return 0;
    // Sent after both locks are released, using the id copied above.
    int rc = ssc->ssc_ops->stop(ssc->ssc_scanner, requestor, scanId, IEEE80211_SCAN_STOP_CANCEL_FLAGS, mode);
    if (rc)
        wyn_dprintf("%s: Failed to stop scan_id=%d requestor=%s p=%08p rc=%08X\n", __func__, scanId, "",
                    static_cast<void *>(ssc), static_cast<unsigned>(rc));
    return rc;
}

// Changes the requested priority of all matching requests, queued or current, and then checks
// whether the order now calls for a preemption. The result is that of the scanner call for the
// current scan, or 0 if only queued requests were affected.
int ieee80211_scan_scheduler_set_priority(ieee80211_scan_scheduler *ssc, ieee80211vap *vap, USHORT requestor,
                                          ULONG selector, ULONG priority)
{
    if (!ssc)
        return IEEE80211_E_INVAL;
    if (priority > IEEE80211_SCAN_MAX_REQUESTED_PRIORITY)
        return IEEE80211_E_INVAL;
    int rc = 0;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    // Each request takes the absolute priority of its own vap's class.
    for (req_t *r = ssc->ssc_queue.head, *next; r; r = next) {
        // Taken before the request may be moved. One that moves back can be met again further on,
        // but then it already has the new priority and is skipped by the test below.
        next = r->next;
        if (!ieee80211_scan_scheduler_match(r, vap, selector))
            continue;
        if (r->requested_priority == priority)
            continue;
        const ULONG abs = ieee80211_scan_scheduler_get_priority(ssc, r->vap, priority);
        // A request whose absolute value stays the same keeps its place. One that is requeued goes
        // behind those already waiting at its new priority.
        const bool requeue = abs != r->absolute_priority;
        wyn_dprintf("%s: Adjusting priority scan_id=%d requestor=%s req_priority=%d=>%d abs_priority=%08X=>%08X "
                    "requeue=%d status=%d p=%08p\n",
                    __func__, r->scan_id, "", r->requested_priority, priority, r->absolute_priority, abs, requeue,
                    r->status, static_cast<void *>(r));
        r->requested_priority = priority;
        r->absolute_priority = abs;
        if (requeue) {
            list_unlink(&ssc->ssc_queue, r);
            ieee80211_scan_scheduler_queue(ssc, r);
        }
    }
    bool tell = false;
    ULONG scanId = 0;
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    req_t *cur = ssc->ssc_current_scan;
    if (cur && ieee80211_scan_scheduler_match(cur, vap, selector)) {
        // The current request is on no list, so only its values change. Lowering it from 0x300 to
        // 0x100 while 0x200 is waiting makes the final check preempt it.
        cur->requested_priority = priority;
        cur->absolute_priority = ieee80211_scan_scheduler_get_priority(ssc, cur->vap, priority);
        tell = true;
        scanId = cur->scan_id;
    }
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    if (tell)
        rc = ssc->ssc_ops->set_priority(ssc->ssc_scanner, requestor, scanId, priority);
    determine_highest_priority_scan(ssc);
    return rc;
}

// For queued requests the flag is changed in the stored parameters and takes effect when they are
// run. The scan already on the scanner has to be changed by a call to it, made after the locks are
// released.
int ieee80211_scan_scheduler_set_forced_flag(ieee80211_scan_scheduler *ssc, ieee80211vap *vap, USHORT requestor,
                                             ULONG selector, BOOLEAN forced)
{
    if (!ssc)
        return IEEE80211_E_INVAL;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    for (req_t *r = ssc->ssc_queue.head; r; r = r->next) {
        if (!ieee80211_scan_scheduler_match(r, vap, selector))
            continue;
        wyn_dprintf("%s: Adjusting forced flag scan_id=%d requestor=%s priority=%08X status=%d p=%08p\n", __func__,
                    r->scan_id, "", r->absolute_priority, r->status, static_cast<void *>(r));
        if (forced)
            r->params.flags |= IEEE80211_SCAN_FORCED;
        else
            r->params.flags &= ~IEEE80211_SCAN_FORCED;
    }
    bool tell = false;
    ULONG scanId = 0;
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    req_t *cur = ssc->ssc_current_scan;
    if (cur && ieee80211_scan_scheduler_match(cur, vap, selector)) {
        tell = true;
        scanId = cur->scan_id;
    }
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    return tell ? ssc->ssc_ops->set_forced_flag(ssc->ssc_scanner, requestor, scanId, forced) : 0;
}

// Reports on the current scan if the selector covers it, otherwise on the first match in queue
// order. There is no vap argument, so a vap selector finds nothing. Without a match the info is
// zeroed and IEEE80211_E_NOMEM is returned.
int ieee80211_scan_scheduler_get_request_info(ieee80211_scan_scheduler *ssc, ULONG selector,
                                              ieee80211_scan_info *info)
{
    if (!ssc || !info)
        return IEEE80211_E_INVAL;
    bool current = false;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    req_t *cur = ssc->ssc_current_scan;
    current = cur && ieee80211_scan_scheduler_match(cur, nullptr, selector);
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    if (!current) {
        for (req_t *r = ssc->ssc_queue.head; r; r = r->next)
            if (ieee80211_scan_scheduler_match(r, nullptr, selector)) {
                ieee80211_scan_request_fill_info(r, info);
                qfw_os_spin_unlock(&ssc->ssc_queue_lock);
                return 0;
            }
    }
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    // The scanner is asked with no lock held, so the scan may have ended or changed since it was
    // matched above.
    if (current)
        return ssc->ssc_ops->get_current_scan_info(ssc->ssc_scanner, info);
    std::memset(static_cast<void *>(info), 0, sizeof *info);
    return IEEE80211_E_NOMEM;
}

// Nonzero while a scan is running or waiting, which includes requests held back by a suspension.
// Both locks are held together so that a request moving between queue and current is not missed.
int ieee80211_scan_scheduler_in_progress(ieee80211_scan_scheduler *ssc)
{
    if (!ssc)
        return 0;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    const int busy = ssc->ssc_current_scan != nullptr || ssc->ssc_queue.head != nullptr;
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    return busy;
}

// Tells whether any request, current or queued, still refers to the vap. A null vap asks about any
// request at all. The answer holds only for the moment the locks are held.
int ieee80211_scan_scheduler_holds_vap(ieee80211_scan_scheduler *ssc, ieee80211vap *vap)
{
    if (!ssc)
        return 0;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    const req_t *cur = ssc->ssc_current_scan;
    int held = cur && (!vap || cur->vap == vap);
    for (const req_t *r = ssc->ssc_queue.head; r && !held; r = r->next)
        held = !vap || r->vap == vap;
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    return held;
}

// Suspends all scanning. New requests are still accepted and wait in the queue. The current scan
// is preempted rather than cancelled, so it goes back to the queue and can resume later.
int ieee80211_disable_scan_scheduler(ieee80211_scan_scheduler *ssc, USHORT requestor, ULONG durationMs)
{
    if (!ssc)
        return IEEE80211_E_INVAL;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    ssc->ssc_enabled = 0;
    if (ssc->ssc_terminating) {
        qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
        qfw_os_spin_unlock(&ssc->ssc_queue_lock);
        return IEEE80211_E_SCAN_SCHED_TERMINATING;
    }
    bool preempt = false;
    ULONG scanId = 0;
    USHORT curRequestor = 0;
    if (req_t *cur = ssc->ssc_current_scan) {
        wyn_dprintf("%s: Preempt scan_id=%d priority=%08X status=%d p=%08p\n", __func__, cur->scan_id,
                    cur->absolute_priority, cur->status, static_cast<void *>(cur));
        preempt = true;
        scanId = cur->scan_id;
        curRequestor = cur->requestor;
    }
    ssc->ssc_suspend_duration = durationMs;
    if (ssc->ssc_suspending_requestor)
        wyn_dprintf("%s: Warning: already an pending suspend operation. requestor=0x%x\n", __func__,
                    ssc->ssc_suspending_requestor);
    // The latest requestor takes over the suspension, so a later enable from the earlier one is
    // ignored.
    ssc->ssc_suspending_requestor = requestor;
    // A duration of 0 arms no timer, and the suspension then lasts until its requestor enables
    // scanning.
    if (durationMs) {
        ssc->ssc_suspend_timestamp = OS_GET_UPTIME_MS();
        OS_TIMER_START(&ssc->ssc_suspend_timer, durationMs);
    } else {
        ssc->ssc_suspend_timestamp = 0;
    }
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    // Scanning was disabled above, so when the preempted event arrives the request is requeued but
    // no start is posted.
    if (preempt)
        ieee80211_preempt_scan(ssc, curRequestor, scanId);
    return 0;
}

// Ends a suspension early, but only for the requestor that holds it. A different one gets a logged
// warning and a result of 0, and scanning stays suspended.
int ieee80211_enable_scan_scheduler(ieee80211_scan_scheduler *ssc, USHORT requestor)
{
    if (!ssc)
        return IEEE80211_E_INVAL;
    int rc = 0;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    if (requestor == ssc->ssc_suspending_requestor) {
        ssc->ssc_suspending_requestor = 0;
        if (ssc->ssc_terminating) {
            rc = IEEE80211_E_SCAN_SCHED_TERMINATING;
        } else {
            // A duration is set only for a timed suspension, so only then is there a timer to
            // cancel.
            if (ssc->ssc_suspend_duration) {
                OS_TIMER_CANCEL(&ssc->ssc_suspend_timer);
                ssc->ssc_suspend_duration = 0;
                ssc->ssc_suspend_timestamp = 0;
            }
            ssc->ssc_enabled = 1;
            ieee80211_scan_scheduler_dispatch_start_event(ssc);
        }
    } else {
        wyn_dprintf("%s: Warning: scan scheduler is started by different requestor=0x%x (orig=0x%x). Ignore.\n",
                    __func__, requestor, ssc->ssc_suspending_requestor);
    }
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
    return rc;
}

// Marks the current request as started when its event arrives. That status decides whether a later
// failure to run is reported as completed or as dequeued. Only the current request is touched, so
// its lock is enough.
void ieee80211_scan_scheduler_preprocess_event(ieee80211_scan_scheduler *ssc, const ieee80211_scan_event *event)
{
    if (!ssc || !event)
        return;
    if (event->type != IEEE80211_SCAN_STARTED && event->type != IEEE80211_SCAN_RESTARTED)
        return;
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    if (req_t *cur = ssc->ssc_current_scan; cur && cur->scan_id == event->scan_id)
        cur->status = IEEE80211_SCAN_REQ_STARTED;
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
}

// Ends the current scan on its completed or preempted event and makes room for the next one. The
// record is recycled in the first case and goes back to the queue in the second. Other event types
// are ignored.
void ieee80211_scan_scheduler_postprocess_event(ieee80211_scan_scheduler *ssc, const ieee80211_scan_event *event)
{
    if (!ssc || !event)
        return;
    if (event->type != IEEE80211_SCAN_COMPLETED && event->type != IEEE80211_SCAN_PREEMPTED)
        return;
    qfw_os_spin_lock(&ssc->ssc_queue_lock);
    qfw_os_spin_lock(&ssc->ssc_current_scan_lock);
    req_t *cur = ssc->ssc_current_scan;
    // Events are also sent for requests that were never current, such as one that expired in the
    // queue. Comparing the ids keeps these from ending the scan that is running.
    if (!cur || cur->scan_id != event->scan_id) {
        qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
        qfw_os_spin_unlock(&ssc->ssc_queue_lock);
        return;
    }
    if (event->type == IEEE80211_SCAN_COMPLETED) {
        ieee80211_scan_scheduler_free_request(ssc, cur);
    } else {
        // Must be fetched before the request is queued, as the next run hands it back to the
        // scanner. A failure is only logged and the request is queued all the same.
        if (ssc->ssc_ops->get_preemption_data(ssc->ssc_scanner, cur->requestor, cur->scan_id,
                                              &cur->preemption_data) != 0)
            wyn_dprintf("%s: Failed to get preemption data scan_id=%d\n", __func__, cur->scan_id);
        cur->status = IEEE80211_SCAN_REQ_PREEMPTED;
        // The request keeps its id and its original queued time, so the time it spent running
        // counts towards its queue limit. It goes behind waiting requests of equal priority.
        ieee80211_scan_scheduler_queue(ssc, cur);
    }
    // Cleared before the start message is posted, since a handler that still found a current scan
    // would give up as busy.
    ssc->ssc_current_scan = nullptr;
    if (ssc->ssc_enabled && ssc->ssc_initialized && !ssc->ssc_terminating)
        ieee80211_scan_scheduler_dispatch_start_event(ssc);
    else
        wyn_dprintf("%s: NOT starting next scan: ssc_current_scan=%08p enabled=%d initialized=%d terminating=%d\n",
                    __func__, static_cast<void *>(ssc->ssc_current_scan), ssc->ssc_enabled, ssc->ssc_initialized,
                    ssc->ssc_terminating);
    qfw_os_spin_unlock(&ssc->ssc_current_scan_lock);
    qfw_os_spin_unlock(&ssc->ssc_queue_lock);
}
