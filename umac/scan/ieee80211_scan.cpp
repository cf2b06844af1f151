// The device's scanner: creation, channel lists, the start and stop of a
// scan, requestor ids, event handlers and the vap-level scan calls.
#include "umac/scan/ieee80211_scan.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "platform/ndis.h"
#include "umac/ieee80211_channel.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_aplist.h"

namespace {

// The default scan order.
const USHORT g_scan_order[IEEE80211_SCAN_ORDER_COUNT] = {
    2412, 2437, 2462, 2442, 2472, 5260, 5280, 5300, 5320, 5180, 5200, 5220, 5240, 5170, 5190, 5210, 5230,
    2417, 2422, 2427, 2432, 2447, 2452, 2457, 2467, 2484, 5745, 5765, 5785, 5805, 5825, 5500, 5520, 5540,
    5560, 5580, 5600, 5620, 5640, 5660, 5680, 5700, 2312, 2317, 2322, 2327, 2332, 2337, 2342, 2347, 2352,
    2357, 2362, 2367, 2372, 5040, 5060, 5080, 4940, 4960, 4980, 4950, 4955, 4965, 4970, 4975, 4985, 4915,
    4920, 4925, 4935, 4945, 5035, 5055, 4942, 4947, 4952, 4957, 4962, 4967, 4972, 4977, 4982, 4987,
};

// Channel variants, in the order they are tried.
constexpr ULONG CHAN_11NG_HT20 = 0x10080;
// The band variants are masks for ieee80211_find_channel; the half and quarter masks are CHAN_11A
// with one more bit each (0x140 + 0x4000 and 0x140 + 0x8000).
constexpr ULONG CHAN_11G_DYN = 0x480;
constexpr ULONG CHAN_11G = 0xC0;
constexpr ULONG CHAN_11B = 0xA0;
constexpr ULONG CHAN_11NA_HT20 = 0x10100;
constexpr ULONG CHAN_11A = 0x140;
constexpr ULONG CHAN_11A_HALF = 0x4140;
constexpr ULONG CHAN_11A_QUARTER = 0x8140;
constexpr ULONG MODECAP_11NA_HT20 = 0x80;
constexpr ULONG MODECAP_11NG_HT20 = 0x100;
// The line between the two bands, in MHz: 2484 falls below it, while 4915 and 5180 both count as 5
// GHz. The scan order and is_5ghz use the same value, so a channel cannot change band between
// building the full list and filtering it.
constexpr ULONG FREQ_5GHZ = 3000;

const UCHAR g_bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Indexed by event type, so the order must follow the event values. The array has the full count
// of entries: a new event without a string here would yield a null pointer, not "unknown".
const char *const g_event_names[IEEE80211_SCAN_EVENT_COUNT] = {
    "STARTED",        "COMPLETED", "RADIO_MEASUREMENT_START",  "RADIO_MEASUREMENT_END",
    "RESTARTED",      "HOME_CHANNEL", "FOREIGN_CHANNEL",       "BSSID_MATCH",
    "FOREIGN_CHANNEL_GET_NF", "DEQUEUED", "PREEMPTED",
};
// Indexed by termination reason, under the same rule as the event names: one string per value, in
// value order.
const char *const g_reason_names[IEEE80211_REASON_COUNT] = {
    "NONE", "COMPLETED", "CANCELLED", "TIMEDOUT", "TERMINATION_FUNCTION", "MAX_OFFCHAN_RETRIES",
    "PREEMPTED", "RUN_FAILED", "INTERNAL_STOP",
};

// Head of this thread's chain of deliveries, null while it delivers nothing. scanner_post_event
// pushes a frame from its own stack and pops it again; since no other thread can see the variable,
// the chain is walked without a lock.
thread_local ieee80211_scan_delivery *t_scanner_deliveries = nullptr;

} // namespace

// A delivery of one event: on this thread's chain, innermost first (a stop
// that waits for the scan to end must not be made from inside one), and on
// the scanner's list with the pair it is calling, null between calls.
struct ieee80211_scan_delivery {
    // Tells scanner_in_delivery which scanner the frame belongs to, as one thread may be
    // delivering for several.
    const ieee80211_scanner *ss;
    // The delivery this one is nested in; it becomes the chain's head again when this one ends.
    ieee80211_scan_delivery *outer;
    // This and arg are written and read under ss_lock, so a thread in scanner_wait_pair_idle sees
    // either the whole pair or none.
    ieee80211_scan_event_handler fn;
    PVOID arg;
    // Link in ss_deliveries, which holds the frames of all threads and is changed under ss_lock.
    ieee80211_scan_delivery *next;
};

namespace {

// Walks the whole chain and not just its head: if a handler of one scanner causes an event on a
// second one, the head names the second, yet the thread is still inside a delivery of the first.
bool scanner_in_delivery(const ieee80211_scanner *ss)
{
    for (const ieee80211_scan_delivery *f = t_scanner_deliveries; f; f = f->outer)
        if (f->ss == ss)
            return true;
    return false;
}

// Tells whether the frame lies on this thread's own stack. Such a call can only end after the
// current code returns, so waiting for it would never finish.
bool scanner_own_delivery(const ieee80211_scan_delivery *d)
{
    for (const ieee80211_scan_delivery *f = t_scanner_deliveries; f; f = f->outer)
        if (f == d)
            return true;
    return false;
}

// The lists are changed and woken under ss_lock.
void scanner_waiter_link(ieee80211_scan_waiter **list, ieee80211_scan_waiter *w)
{
    // The waiter lives on the stack of the function that waits, so that function must unlink it
    // before it returns.
    w->next = *list;
    *list = w;
}

// Walks the links and not the nodes, so the head needs no special case. A waiter that is not on
// the list leaves it unchanged.
void scanner_waiter_unlink(ieee80211_scan_waiter **list, ieee80211_scan_waiter *w)
{
    for (ieee80211_scan_waiter **p = list; *p; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            return;
        }
}

// Wakes every waiter, whatever it waits for; each one then checks its own condition again. ss_lock
// keeps the waiters, which are stack objects, linked and alive during the walk.
void scanner_wake_locked(ieee80211_scan_waiter *list)
{
    for (ieee80211_scan_waiter *w = list; w; w = w->next)
        KeSetEvent(&w->event, 0, FALSE);
}

// Returns once no other thread is calling the pair. The wait is not
// bounded: the caller frees what the call uses; a long one is reported.
void scanner_wait_pair_idle(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg)
{
    ieee80211_scan_waiter w;
    // A notification event stays set until it is cleared, so a wake that comes between the unlock
    // and the wait below is not lost.
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    // The waiter joins the list only once the pair is found busy. An idle pair costs one pass
    // under the lock and no wait.
    bool linked = false;
    for (ULONG waited_s = 0;;) {
        qfw_os_spin_lock(&ss->ss_lock);
        bool busy = false;
        // This thread's own calls do not count as busy. That lets a handler unregister itself from
        // inside its own call without waiting for itself.
        for (const ieee80211_scan_delivery *d = ss->ss_deliveries; d && !busy; d = d->next)
            busy = d->fn == fn && d->arg == arg && !scanner_own_delivery(d);
        // Cleared where the end of a call is announced: no end is missed.
        if (busy) {
            if (!linked)
                scanner_waiter_link(&ss->ss_call_waiters, &w);
            linked = true;
            KeClearEvent(&w.event);
        } else if (linked) {
            // Unlinked under the same hold of the lock that found the pair idle, so no wake can
            // touch the waiter after the return.
            scanner_waiter_unlink(&ss->ss_call_waiters, &w);
        }
        qfw_os_spin_unlock(&ss->ss_lock);
        if (!busy)
            return;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10000000LL; // 1 s
        // Only timeouts count towards the report; wakes for other pairs do not. A call that hangs
        // is therefore reported after 5, 10, 15 timed-out seconds and so on.
        if (KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT &&
            ++waited_s % 5 == 0)
            wyn_dprintf("%s: evhandler=%08p arg=%08p still running after %u s\n", __func__,
                        reinterpret_cast<void *>(fn), arg, static_cast<unsigned>(waited_s));
    }
}

// Yields null for a null vap, for a vap without a device and for a device without a scanner. The
// vap-level calls below rest on this and need no checks of their own.
ieee80211_scanner *scanner_of(ieee80211vap *vap) { return vap && vap->vap_ic ? vap->vap_ic->ic_scanner : nullptr; }

ieee80211_scan_scheduler *scheduler_of(ieee80211vap *vap)
{
    ieee80211_scanner *ss = scanner_of(vap);
    return ss ? ss->ss_scheduler : nullptr;
}

ULONGLONG scanner_now() { return OS_GET_UPTIME_MS(); }

// Must use the same limit as the scan order, see FREQ_5GHZ.
bool is_5ghz(const ieee80211_channel *c) { return c->chan_freq >= FREQ_5GHZ; }

// State of one walk over the device's vaps. found is a flag, not a count: it stays 1 however many
// other vaps match.
struct other_vaps_walk {
    ieee80211vap *self;
    ULONG found;
};
void scanner_count_other_vap(PVOID arg, ieee80211vap *vap)
{
    auto *w = static_cast<other_vaps_walk *>(arg);
    if (vap == w->self)
        return;
    // Only these operating modes count as another user of the radio; a vap in a different mode
    // does not make the scan a multi-port one.
    switch (vap->vap_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_STA:
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
        w->found = 1;
        break;
    default:
        break;
    }
}

// The parameter checks, in order; 0 or 0x3FFFFFF3.
int scanner_check_params(const ieee80211_scan_params *p)
{
    // Names the caller in the messages, since __func__ would print this helper instead.
    const char *fn = "ieee80211_scan_run";
    // Together with the two checks after it this gives MIN <= min <= max and min <= MAX_DWELL for
    // the active dwell. The passive dwell gets the same three checks below.
    if (p->min_dwell_time_active < IEEE80211_SCAN_MIN_DWELL) {
        wyn_dprintf("%s: invalid min dwell time active %d (< MIN %d)\n", fn, p->min_dwell_time_active,
                    IEEE80211_SCAN_MIN_DWELL);
        return IEEE80211_E_INVAL;
    }
    if (p->min_dwell_time_active > p->max_dwell_time_active) {
        wyn_dprintf("%s: invalid min dwell time active %d (< max dwell time active %d)\n", fn,
                    p->min_dwell_time_active, p->max_dwell_time_active);
        return IEEE80211_E_INVAL;
    }
    if (p->min_dwell_time_active > IEEE80211_SCAN_MAX_DWELL) {
        wyn_dprintf("%s: invalid min dwell time active %d (> MAX %d)\n", fn, p->min_dwell_time_active,
                    IEEE80211_SCAN_MAX_DWELL);
        return IEEE80211_E_INVAL;
    }
    if (p->min_dwell_time_passive < IEEE80211_SCAN_MIN_DWELL) {
        wyn_dprintf("%s: invalid min dwell time passive %d (< MIN %d)\n", fn, p->min_dwell_time_passive,
                    IEEE80211_SCAN_MIN_DWELL);
        return IEEE80211_E_INVAL;
    }
    if (p->min_dwell_time_passive > p->max_dwell_time_passive) {
        wyn_dprintf("%s: invalid min dwell time passive %d (> max dwell time passive)\n", fn,
                    p->min_dwell_time_passive);
        return IEEE80211_E_INVAL;
    }
    if (p->min_dwell_time_passive > IEEE80211_SCAN_MAX_DWELL) {
        wyn_dprintf("%s: invalid min dwell time passive %d (> MAX %d)\n", fn, p->min_dwell_time_passive,
                    IEEE80211_SCAN_MAX_DWELL);
        return IEEE80211_E_INVAL;
    }
    // The delay before a probe must leave part of the shortest dwell for the answers: with a
    // minimum of 105 ms a delay of 104 passes and 105 is refused.
    if (p->min_dwell_time_active != 0 && p->probe_delay >= p->min_dwell_time_active) {
        wyn_dprintf("%s: invalid probe delay %d (>= min active dwell %d)\n", fn, p->probe_delay,
                    p->min_dwell_time_active);
        return IEEE80211_E_INVAL;
    }
    if ((p->flags & IEEE80211_SCAN_BURST) && p->max_offchannel_time > 0) {
        // Only reported: the scan still runs.
        if (p->max_offchannel_time < p->min_dwell_time_active)
            wyn_dprintf("%s: invalid max_offchannel_time %d (< min active dwell %d)\n", fn,
                        p->max_offchannel_time, p->min_dwell_time_active);
        if (p->max_offchannel_time < p->min_dwell_time_passive)
            wyn_dprintf("%s: invalid max_offchannel_time %d (>= min passive dwell %d)\n", fn,
                        p->max_offchannel_time, p->min_dwell_time_passive);
    }
    if (p->offchan_retry_delay < IEEE80211_SCAN_MIN_OFFCHAN_RETRY) {
        wyn_dprintf("%s: invalid offchan retry delay %d (< MIN_OFFCHAN_RETRY %d)\n", fn, p->offchan_retry_delay,
                    IEEE80211_SCAN_MIN_OFFCHAN_RETRY);
        return IEEE80211_E_INVAL;
    }
    if (p->max_offchan_retries > IEEE80211_SCAN_MAX_OFFCHAN_RETRIES) {
        wyn_dprintf("%s: invalid max offchan retries %d (> MAX_OFFCHAN_RETRIES %d)\n", fn, p->max_offchan_retries,
                    IEEE80211_SCAN_MAX_OFFCHAN_RETRIES);
        return IEEE80211_E_INVAL;
    }
    // In 64 bits: a large count times a large delay must not wrap into range.
    const LONGLONG retryTime = static_cast<LONGLONG>(p->offchan_retry_delay) * p->max_offchan_retries;
    if (retryTime > IEEE80211_SCAN_MAX_OFFCHAN_RETRY_TIME) {
        wyn_dprintf("%s: invalid (offchan retry delay * retry count) = %d (> MAX_OFFCHAN_RETRY_TIME %d)\n", fn,
                    static_cast<int>(retryTime), IEEE80211_SCAN_MAX_OFFCHAN_RETRY_TIME);
        return IEEE80211_E_INVAL;
    }
    if (p->repeat_probe_time < 0) {
        wyn_dprintf("%s: invalid repeat probe time %d (< 0)\n", fn, p->repeat_probe_time);
        return IEEE80211_E_INVAL;
    }
    // A repeat time longer than the shortest dwell is refused; one equal to it passes. The
    // defaults use 50 against at least 105.
    if (p->repeat_probe_time > p->min_dwell_time_active) {
        wyn_dprintf("%s: invalid repeat probe time %d (> min param dwell %d)\n", fn, p->repeat_probe_time,
                    p->min_dwell_time_active);
        return IEEE80211_E_INVAL;
    }
    // These limits protect the fixed arrays that ieee80211_scan_run fills, and its casts of the
    // counts to UCHAR and USHORT. At least one band must be asked for as well.
    if (p->num_ssid > IEEE80211_SCAN_MAX_SSID || p->num_bssid > IEEE80211_SCAN_MAX_BSSID ||
        !(p->flags & IEEE80211_SCAN_ALLBANDS) || p->num_channels > IEEE80211_SCAN_MAX_CHANNELS)
        return IEEE80211_E_INVAL;
    // A channel count without its list would be read through null.
    if (p->num_channels && !p->chan_list)
        return IEEE80211_E_INVAL;
    // Same rule as for the channel list: a length without data would make the copy in
    // ieee80211_scan_run read through null.
    if (p->ie_len && !p->ie_data)
        return IEEE80211_E_INVAL;
    return 0;
}

// Undoes the start of a scan whose request never reached the machine.
void scanner_undo_run(ieee80211_scanner *ss, ieee80211vap *vap)
{
    // ieee80211_scan_run calls this with ss_lock still held, so no other thread sees the
    // half-undone start. The copied parameters may stay as they are, because the next run writes
    // them again.
    ieee80211_scanner_flags_clear(ss, IEEE80211_SCANNER_IN_PROGRESS);
    ss->ss_vap = nullptr;
    wlan_vap_unregister_event_handler(vap, scanner_vap_event_handler, ss);
}

} // namespace

// ---- Creation and removal ----------------------------------------------------------------------

int ieee80211_scan_attach(ieee80211_scanner **slot, ieee80211com *ic, PVOID osdev,
                          ieee80211_scan_vap_active_fn vapActive, ieee80211_scan_ic_test_fn hwQueuesEmpty,
                          ieee80211_scan_ic_test_fn swQueuesEmpty)
{
    // A filled slot is left alone, so a second attach cannot leak or replace a running scanner.
    if (*slot)
        return IEEE80211_E_ALREADY;
    auto *ss = static_cast<ieee80211_scanner *>(OS_MEM_ALLOC(osdev, sizeof(ieee80211_scanner), 0));
    if (!ss)
        return IEEE80211_E_NOMEM;
    // The rest of attach and later code count on the zeros: no handlers, empty waiter and delivery
    // lists, no element buffer, and a scan start time of 0, which means no scan has been started
    // yet.
    std::memset(static_cast<void *>(ss), 0, sizeof *ss);
    ss->ss_ic = ic;
    ss->ss_osdev = osdev;
    ss->ss_vap_active = vapActive;
    ss->ss_hw_queues_empty = hwQueuesEmpty;
    ss->ss_sw_queues_empty = swQueuesEmpty;
    // A new scanner begins on the home channel, with both home flags set, until a scan moves it
    // away.
    ieee80211_scanner_flags_store(ss, IEEE80211_SCANNER_IN_HOME | IEEE80211_SCANNER_RADIO_HOME);
    ss->ss_enter_channel_time = scanner_now();
    ss->ss_exit_criteria_intval = IEEE80211_SCAN_EXIT_CRITERIA_INTERVAL;
    // Must come before the channel list is built below, as that takes the lock.
    qfw_os_spinlock_init(&ss->ss_lock);
    ss->ss_hsm = ieee80211_scan_sm_create(ss);
    // Nothing but the lock and the block itself exists yet, so these two steps undo everything.
    // The slot has not been written and stays null.
    if (!ss->ss_hsm) {
        qfw_os_lock_destroy(&ss->ss_lock);
        OS_MEM_FREE(ss);
        return IEEE80211_E_NOMEM;
    }
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(osdev), &ss->ss_timer, scanner_timer_handler, ss);
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(osdev), &ss->ss_maxscan_timer, scanner_maxscantime_timer_handler,
                  ss);
    ieee80211_scan_update_channel_list(ss);
    *slot = ss;
    // The slot is already filled here. If the scheduler cannot be attached, the caller gets its
    // error but also holds a scanner, which ieee80211_scan_detach has to free.
    return ieee80211_scan_scheduler_attach(&ss->ss_scheduler, ss, ic, osdev);
}

// Second half of the creation, run once the device has its resource manager. Failing to register
// there is only logged: the result is 0 in any case.
int ieee80211_scan_attach_complete(ieee80211_scanner *ss)
{
    ss->ss_resmgr = ss->ss_ic->ic_resmgr;
    if (!ss->ss_resmgr ||
        ieee80211_resmgr_register_notification_handler(ss->ss_resmgr, ieee80211_scan_handle_resmgr_events, ss) != 0)
        wyn_dprintf("%s: Failed to register with resmgr \n", __func__);
    return 0;
}

// Counterpart of ieee80211_scan_attach_complete, to be called before ieee80211_scan_detach, which
// does not unregister from the resource manager itself. A null scanner counts as done.
int ieee80211_scan_detach_prepare(ieee80211_scanner *ss)
{
    if (!ss)
        return 0;
    if (!ss->ss_resmgr ||
        ieee80211_resmgr_unregister_notification_handler(ss->ss_resmgr, ieee80211_scan_handle_resmgr_events, ss) !=
            0)
        wyn_dprintf("%s: Failed to unregister from resmgr\n", __func__);
    // A second call finds null here and only logs; it does not unregister twice.
    ss->ss_resmgr = nullptr;
    return 0;
}

namespace {

// Whether the scanner still runs (or is being handed) a scan of vap.
bool scanner_holds_vap(ieee80211_scanner *ss, ieee80211vap *vap)
{
    qfw_os_spin_lock(&ss->ss_lock);
    // A null vap asks about any scan. A busy scanner whose ss_vap is null counts as a match too,
    // since it cannot be ruled out that the vap is still in use; STARTED covers the time when the
    // machine is still busy after IN_PROGRESS is gone.
    const bool running = ((ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) ||
                          (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_STARTED)) &&
                         (!vap || !ss->ss_vap || ss->ss_vap == vap);
    qfw_os_spin_unlock(&ss->ss_lock);
    // Asked after ss_lock is released, and only when the scanner itself is idle.
    return running || ieee80211_scan_scheduler_holds_vap(ss->ss_scheduler, vap);
}

} // namespace

// A narrower question than scanner_holds_vap: it wants a scan in progress for exactly this vap and
// looks neither at the STARTED state nor at the scheduler's requests.
BOOLEAN ieee80211_scan_runs_for_vap(ieee80211_scanner *ss, ieee80211vap *vap)
{
    if (!ss || !vap)
        return FALSE;
    qfw_os_spin_lock(&ss->ss_lock);
    const bool runs = (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) && ss->ss_vap == vap;
    qfw_os_spin_unlock(&ss->ss_lock);
    return runs ? TRUE : FALSE;
}

// Ends all scans of a vap, or every scan when vap is null, and returns once the scanner no longer
// uses it. The order is: drop the scheduler's requests, cancel what still runs, wait for the
// scanner to let go, then drain the events already queued. Only a return of 0 means the vap may go
// away.
int ieee80211_scan_quiesce(ieee80211_scanner *ss, ieee80211vap *vap)
{
    // Without a state machine no scan can be running, so there is nothing to wait for.
    if (!ss || !ss->ss_hsm)
        return 0;
    if (ss->ss_scheduler)
        ieee80211_scan_scheduler_remove(ss->ss_scheduler, vap, 0,
                                        vap ? IEEE80211_SCAN_SELECT_VAP : IEEE80211_SCAN_SELECT_ALL, 0);
    // Catches a scan that is in progress regardless of the scheduler's requests. The answer is
    // taken under the lock, but the stop is made after it is released, because ieee80211_scan_stop
    // takes the lock itself.
    qfw_os_spin_lock(&ss->ss_lock);
    const bool direct = (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) && (!vap || ss->ss_vap == vap);
    qfw_os_spin_unlock(&ss->ss_lock);
    // Mode 0 only queues the cancel and returns; the waiting is done below.
    if (direct)
        ieee80211_scan_stop(ss, 0, 0, 0, 0);
    // Tested after the cancel has been asked for: a caller in such a context gets an error, but
    // the scans are on their way to ending. It has to return and quiesce again from elsewhere.
    if (scanner_in_delivery(ss) || ieee80211_scan_sm_in_own_context(ss)) {
        wyn_dprintf("%s: cannot wait from the scanner's own context\n", __func__);
        return IEEE80211_E_INVAL;
    }
    // The bound only reports: the scanner still uses the vap until it lets go.
    LARGE_INTEGER bound;
    // A negative value is relative, in units of 100 ns: 100,000,000 of them make 10 s.
    bound.QuadPart = -10LL * 1000 * 1000 * 10; // 10 s
    // Each look at the scanner comes after a clear of this waiter's own
    // event, which every change sets after it is made.
    ieee80211_scan_waiter w;
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    qfw_os_spin_lock(&ss->ss_lock);
    // Linked before the first look, so a scan that ends right after the look still sets this
    // event.
    scanner_waiter_link(&ss->ss_quiesce_waiters, &w);
    qfw_os_spin_unlock(&ss->ss_lock);
    for (;;) {
        KeClearEvent(&w.event);
        if (!scanner_holds_vap(ss, vap)) {
            // Answers already queued still name the vap: they go first.
            // The flush carries its number: one whose post failed (a full
            // queue) leaves no gap that the next one could never close.
            const LONG seq = InterlockedIncrement(&ss->ss_flush_posted);
            // On success the machine answers by moving ss_flush_done up to this number. On failure
            // control falls to the wait below, and the next round tries again with a new number.
            if (ieee80211_scan_sm_post(ss, SCANNER_EVENT_FLUSH, sizeof seq, &seq) == STATUS_SUCCESS) {
                for (;;) {
                    KeClearEvent(&w.event);
                    // The compare-exchange of 0 with 0 is only an atomic read. Several threads may
                    // flush at once, so a later number is good enough: with seq 7, a done value of
                    // 6 gives -1 and waits, while 7 or 8 ends the wait.
                    if (InterlockedCompareExchange(&ss->ss_flush_done, 0, 0) - seq >= 0)
                        break;
                    if (KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, &bound) == STATUS_TIMEOUT)
                        wyn_dprintf("%s: the scanner has not drained its events\n", __func__);
                }
                // Events handled during the flush may have led to another scan of the vap. If so,
                // the whole round starts over.
                if (!scanner_holds_vap(ss, vap))
                    break;
                continue;
            }
        }
        // Reached while a scan still holds the vap, and also when the flush could not be posted.
        // In the second case the timeout guarantees a retry even if nobody sets the event.
        if (KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, &bound) == STATUS_TIMEOUT)
            wyn_dprintf("%s: a scan is still ending\n", __func__);
    }
    qfw_os_spin_lock(&ss->ss_lock);
    scanner_waiter_unlink(&ss->ss_quiesce_waiters, &w);
    qfw_os_spin_unlock(&ss->ss_lock);
    return 0;
}

// Makes each thread in ieee80211_scan_quiesce look again. It must follow any change that can
// release a vap; a call too many costs only one more look.
void ieee80211_scan_wake_quiesce(ieee80211_scanner *ss)
{
    qfw_os_spin_lock(&ss->ss_lock);
    scanner_wake_locked(ss->ss_quiesce_waiters);
    qfw_os_spin_unlock(&ss->ss_lock);
}

// Frees the scanner and clears the slot. The caller must have stopped new calls into the scanner
// first, since nothing here waits for other threads that use ss_lock.
int ieee80211_scan_detach(ieee80211_scanner **slot)
{
    ieee80211_scanner *ss = *slot;
    if (!ss)
        return IEEE80211_E_ALREADY;
    // The scheduler goes while the scanner it works on is still whole.
    if (ss->ss_scheduler)
        ieee80211_scan_scheduler_detach(&ss->ss_scheduler);
    // Handlers left behind are only reported. The table is part of the scanner's block and
    // vanishes with it.
    if (ss->ss_nhandlers) {
        wyn_dprintf("%s: Event handler table not empty: %d entries\n", __func__, ss->ss_nhandlers);
        for (int i = 0; i < ss->ss_nhandlers; ++i)
            wyn_dprintf("%s: evhandler=%08p arg=%08p not unregistered\n", __func__,
                        reinterpret_cast<void *>(ss->ss_event_handlers[i]), ss->ss_event_handler_args[i]);
    }
    // The machine goes first (its queue is drained), then no timer may run
    // on the freed scanner.
    ieee80211_scan_sm_delete(ss->ss_hsm);
    ss->ss_hsm = nullptr;
    // Cancelling does not wait for a callback that is already running, so each cancel is followed
    // by a wait. Both callbacks were given the scanner as their argument.
    OS_TIMER_CANCEL(&ss->ss_timer);
    MpTimerWaitForCallback(&ss->ss_timer);
    OS_TIMER_CANCEL(&ss->ss_maxscan_timer);
    MpTimerWaitForCallback(&ss->ss_maxscan_timer);
    if (ss->ss_iedata)
        OS_MEM_FREE(ss->ss_iedata);
    // The lock may go only now: the machine and the timer callbacks that could take it have ended.
    qfw_os_lock_destroy(&ss->ss_lock);
    OS_MEM_FREE(ss);
    *slot = nullptr;
    return 0;
}

// ---- Channel lists -----------------------------------------------------------------------------

void ieee80211_scan_update_channel_list(ieee80211_scanner *ss)
{
    if (!ss)
        return;
    ieee80211com *ic = ss->ss_ic;
    // Held for the whole rebuild, so ieee80211_scan_channel_of_freq and a starting scan never meet
    // a half-filled list.
    qfw_os_spin_lock(&ss->ss_lock);
    USHORT n = 0;
    // Returns whether the channel exists, not whether it was stored. With a full list an existing
    // channel still ends the search for other variants.
    auto add = [&](ieee80211_channel *c) {
        if (c && n < IEEE80211_SCAN_MAX_CHANNELS)
            ss->ss_all_chans[n++] = c;
        return c != nullptr;
    };
    for (USHORT freq : g_scan_order) {
        if (freq < FREQ_5GHZ) {
            // If the device can do HT20 and has the channel in that form, only that form is
            // listed. Otherwise the older variants get their turn.
            if ((ic->ic_modecaps & MODECAP_11NG_HT20) && add(ieee80211_find_channel(ic, freq, CHAN_11NG_HT20)))
                continue;
            // The first variant the device has wins, so a 2.4 GHz frequency takes at most one
            // place in the list.
            for (ULONG v : {CHAN_11G_DYN, CHAN_11G, CHAN_11B})
                if (add(ieee80211_find_channel(ic, freq, v)))
                    break;
        } else {
            if ((ic->ic_modecaps & MODECAP_11NA_HT20) && add(ieee80211_find_channel(ic, freq, CHAN_11NA_HT20)))
                continue;
            add(ieee80211_find_channel(ic, freq, CHAN_11A));
        }
    }
    // The narrow channels come in a second pass, after all full-width ones. A 5 GHz frequency can
    // thus appear up to three times, and a search by frequency from the front meets the full-width
    // entry first.
    for (USHORT freq : g_scan_order) {
        if (freq < FREQ_5GHZ)
            continue;
        add(ieee80211_find_channel(ic, freq, CHAN_11A_HALF));
        add(ieee80211_find_channel(ic, freq, CHAN_11A_QUARTER));
    }
    ss->ss_nallchans = n;
    qfw_os_spin_unlock(&ss->ss_lock);
}

// Finds a channel for a frequency: the current channel if it fits, then the scan list, then the
// device's whole table. An unknown frequency gives the current channel, which may be null, so the
// result alone does not prove a match.
ieee80211_channel *ieee80211_scan_channel_of_freq(ieee80211com *ic, ULONG freq)
{
    if (!ic)
        return nullptr;
    ieee80211_channel *cur = __atomic_load_n(&ic->ic_curchan, __ATOMIC_ACQUIRE); // the receive road asks
    // Frequency 0 means "not known" and gives the current channel. The any-channel placeholder is
    // never matched by its frequency.
    if (!freq || (cur && cur != ieee80211_chan_anyc() && cur->chan_freq == freq))
        return cur;
    ieee80211_channel *found = nullptr;
    if (ieee80211_scanner *ss = ic->ic_scanner) {
        qfw_os_spin_lock(&ss->ss_lock);
        // The scan list goes first because it holds the preferred variant of a frequency; the
        // device's table below may list another variant earlier.
        for (USHORT i = 0; i < ss->ss_nallchans && !found; ++i)
            if (ss->ss_all_chans[i]->chan_freq == freq)
                found = ss->ss_all_chans[i];
        qfw_os_spin_unlock(&ss->ss_lock);
    }
    for (int i = 0; i < ic->ic_nchans && !found; ++i)
        if (ic->ic_channels[i].chan_freq == freq)
            found = &ic->ic_channels[i];
    return found ? found : cur;
}

// Fills ss_chans from the requested channels, or from the full list when none were requested, and
// returns their number. It writes the narrowed bands back into flags. Call it with ss_lock held
// and ss_nreqchans and ss_reqchans already set.
int scanner_build_channel_list(ieee80211_scanner *ss, ieee80211vap *vap, ULONG *flags)
{
    // A vap restricted to one band scans only that band.
    if (vap && vap->vap_scan_band == 1)
        *flags &= ~IEEE80211_SCAN_5GHZ;
    else if (vap && vap->vap_scan_band == 2)
        *flags &= ~IEEE80211_SCAN_2GHZ;
    const bool want2 = (*flags & IEEE80211_SCAN_2GHZ) != 0;
    const bool want5 = (*flags & IEEE80211_SCAN_5GHZ) != 0;
    USHORT n = 0;
    if (ss->ss_nreqchans == 0) {
        // A request for the other band alone scans the vap's own band: its
        // whole list, as a request without channels asks for.
        bool scan2 = want2, scan5 = want5;
        // Both bands are gone when the vap's restriction removed the only one asked for. A vap
        // with band 1 and a 5 GHz-only request scans all of 2.4 GHz; with band 2 and a 2.4
        // GHz-only request it scans all of 5 GHz.
        if (!want2 && !want5) {
            scan2 = vap && vap->vap_scan_band == 1;
            scan5 = !scan2;
        }
        for (USHORT i = 0; i < ss->ss_nallchans && n < IEEE80211_SCAN_MAX_CHANNELS; ++i) {
            ieee80211_channel *c = ss->ss_all_chans[i];
            if (is_5ghz(c) ? scan5 : scan2)
                ss->ss_chans[n++] = c;
        }
    } else {
        for (USHORT r = 0; r < ss->ss_nreqchans && n < IEEE80211_SCAN_MAX_CHANNELS; ++r) {
            ULONG v = ss->ss_reqchans[r];
            // A request may name a channel by number or by frequency. Values below 1000 are
            // numbers, and those below 20 belong to 2.4 GHz: 6 becomes 2437 and 36 becomes 5180,
            // while 5180 is used as it stands.
            ULONG freq = v < 1000 ? ieee80211_ieee2mhz(v, v < 20 ? IEEE80211_CHAN_2GHZ : IEEE80211_CHAN_5GHZ) : v;
            for (USHORT i = 0; i < ss->ss_nallchans; ++i) {
                ieee80211_channel *c = ss->ss_all_chans[i];
                if (c->chan_freq != freq)
                    continue;
                // A requested channel outside the wanted bands is dropped silently, as is one the
                // device does not have. If nothing remains, the count of 0 makes
                // ieee80211_scan_run refuse the scan.
                if (is_5ghz(c) ? want5 : want2)
                    ss->ss_chans[n++] = c;
                // Only the first entry of a frequency is looked at, which is the full-width one
                // where it exists. This keeps one request from adding the narrow variants as well.
                break;
            }
        }
    }
    ss->ss_nchans = n;
    return n;
}

// ---- Start and stop ----------------------------------------------------------------------------

int ieee80211_scan_run(ieee80211_scanner *ss, ieee80211vap *vap, ieee80211_scan_run_info *info)
{
    // Starts one scan: checks the parameters, copies them into the scanner, builds the channel
    // list, marks the scan as in progress and posts the request to the state machine. The channel
    // stepping itself happens there, not here.
    if (!ss || !vap || !info || !info->params)
        return IEEE80211_E_INVAL;
    const ieee80211_scan_params *p = info->params;
    int rc = scanner_check_params(p);
    if (rc)
        return rc;

    // Held from the busy test until the request is posted. Two callers cannot both start a scan,
    // and ieee80211_scan_stop never sees a run that is only partly set up.
    qfw_os_spin_lock(&ss->ss_lock);
    if (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) {
        qfw_os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_ALREADY;
    }
    // Only the low 16 bits are kept, as ss_flags16 has no room for more.
    ULONG flags = p->flags & 0xFFFF;
    ss->ss_type = p->type;
    ss->ss_min_dwell_active = static_cast<ULONG>(p->min_dwell_time_active);
    ss->ss_max_dwell_active = static_cast<ULONG>(p->max_dwell_time_active);
    ss->ss_min_dwell_passive = static_cast<ULONG>(p->min_dwell_time_passive);
    ss->ss_max_dwell_passive = static_cast<ULONG>(p->max_dwell_time_passive);
    ss->ss_min_rest_time = static_cast<ULONG>(p->min_rest_time);
    ss->ss_max_rest_time = static_cast<ULONG>(p->max_rest_time);
    ss->ss_max_offchannel_time = static_cast<ULONG>(p->max_offchannel_time);
    ss->ss_repeat_probe_time = static_cast<ULONG>(p->repeat_probe_time);
    ss->ss_idle_time = static_cast<ULONG>(p->idle_time);
    ss->ss_max_scan_time = static_cast<ULONG>(p->max_scan_time);
    ss->ss_probe_delay = static_cast<ULONG>(p->probe_delay);
    ss->ss_offchan_retry_delay = static_cast<ULONG>(p->offchan_retry_delay);
    ss->ss_min_beacon_count = static_cast<ULONG>(p->min_beacon_count);
    ss->ss_beacon_timeout = static_cast<ULONG>(p->beacon_timeout);
    ss->ss_max_offchan_retries = static_cast<USHORT>(p->max_offchan_retries);
    ss->ss_requestor = info->requestor;
    ss->ss_scan_id = info->scan_id;
    ss->ss_priority = info->priority;
    // These two bits belong to a single run and may be left over from the last one; the other
    // state bits are not touched here.
    ieee80211_scan_state_clear(ss, IEEE80211_SCAN_STATE_MULTIPLE_PORTS | IEEE80211_SCAN_STATE_RESTRICTED);
    if (p->multiple_ports & 1)
        ieee80211_scan_state_or(ss, IEEE80211_SCAN_STATE_MULTIPLE_PORTS);
    if (p->restricted_scan & 1)
        ieee80211_scan_state_or(ss, IEEE80211_SCAN_STATE_RESTRICTED);
    ss->ss_nreqchans = static_cast<USHORT>(p->num_channels);
    // The list is copied, so the caller's array is not needed after the start.
    // scanner_check_params has already limited the count.
    for (ULONG i = 0; i < p->num_channels; ++i)
        ss->ss_reqchans[i] = p->chan_list[i];
    ss->ss_check_termination_function = p->check_termination_function;
    ss->ss_check_termination_context = p->check_termination_context;
    ss->ss_internal_scan_mode = p->internal_scan_mode;
    ss->ss_fixed_chan_count = p->fixed_chan_count;
    ss->ss_termination_reason = IEEE80211_REASON_NONE;

    ss->ss_nssid = static_cast<UCHAR>(p->num_ssid);
    for (ULONG i = 0; i < p->num_ssid; ++i) {
        ss->ss_ssid[i] = p->ssid_list[i];
        // An SSID with an impossible length is turned into the empty one, so no later code reads
        // past its buffer.
        if (ss->ss_ssid[i].len > IEEE80211_SCAN_SSID_LEN)
            ss->ss_ssid[i].len = 0;
    }
    ss->ss_nbssid = static_cast<UCHAR>(p->num_bssid);
    std::memcpy(ss->ss_bssid, p->bssid_list, sizeof ss->ss_bssid);
    // Makes sure there is an empty SSID and a broadcast BSSID to probe. A request with neither
    // ends up with one of each; one that names SSIDs keeps them unchanged.
    if (flags & IEEE80211_SCAN_ADD_BCAST_PROBE) {
        if (ss->ss_nssid == 0) {
            ss->ss_ssid[0].len = 0;
            ss->ss_nssid = 1;
        }
        bool have = false;
        for (UCHAR i = 0; i < ss->ss_nbssid; ++i)
            have = have || std::memcmp(ss->ss_bssid[i], g_bcast, 6) == 0;
        // With a full BSSID table the broadcast address is left out and no caller's entry is
        // replaced.
        if (!have && ss->ss_nbssid < IEEE80211_SCAN_MAX_BSSID)
            std::memcpy(ss->ss_bssid[ss->ss_nbssid++], g_bcast, 6);
    }

    // ss_ielen serves as a lower bound of the buffer's size. After elements of 100 and then 40
    // bytes, 60 bytes get a new buffer although the old one would do; the copy below always fits.
    if (p->ie_len > ss->ss_ielen) {
        if (ss->ss_iedata)
            OS_MEM_FREE(ss->ss_iedata);
        ss->ss_iedata = static_cast<UCHAR *>(OS_MEM_ALLOC(ss->ss_osdev, p->ie_len, 0));
        // The old buffer is gone, so the length must drop to 0 with it; the next run then
        // allocates afresh. IN_PROGRESS is not set yet, so nothing else needs undoing.
        if (!ss->ss_iedata) {
            ss->ss_ielen = 0;
            qfw_os_spin_unlock(&ss->ss_lock);
            return IEEE80211_E_NOMEM;
        }
    }
    ss->ss_ielen = p->ie_len;
    if (p->ie_len)
        std::memcpy(ss->ss_iedata, p->ie_data, p->ie_len);

    const USHORT fullBefore = ss->ss_nallchans;
    // An empty list is refused here, which also keeps the modulo by ss_nchans below from dividing
    // by zero.
    if (scanner_build_channel_list(ss, vap, &flags) == 0) {
        qfw_os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_INVAL;
    }
    const ieee80211_scan_preemption_data &pd = info->preemption_data;
    // The saved position is an index and means something only if both lists still have the lengths
    // they had at the preemption. Position 5 of 24 resumes when 24 channels are built again, and
    // is refused when the new list has 13.
    if (pd.preempted &&
        (pd.nallchans != fullBefore || pd.nchans != ss->ss_nchans || pd.next >= ss->ss_nchans)) {
        qfw_os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_INVAL;
    }

    // Same limit as in ieee80211_scan_set_priority, which tests for more than 1.
    if (info->priority >= 2)
        flags |= IEEE80211_SCAN_FORCED_RUNNING;
    // Stored only after the channel list was built, so it carries the bands as narrowed for the
    // vap.
    ss->ss_flags16 = static_cast<USHORT>(flags);
    // From here on the scan counts as running, and a failure has to go through scanner_undo_run.
    ieee80211_scanner_flags_or(ss, IEEE80211_SCANNER_IN_PROGRESS);
    // The time of the request, not of the start: the limit on the scan's length, computed at the
    // end, includes the time spent waiting in the queue.
    ss->ss_scan_start_time = info->request_timestamp;
    // The time this scan really starts (the scheduler leaves the stamp 0).
    ss->ss_last_scan_time = info->scan_timestamp ? info->scan_timestamp : scanner_now();

    if (pd.preempted) {
        ss->ss_next = pd.next;
        wyn_dprintf("%s: resume preempted scan next=%d/%d nreqchans=%d nallchans=%d\n", __func__, pd.next,
                    ss->ss_nchans, pd.nreqchans, pd.nallchans);
    } else if (ss->ss_internal_scan_mode == IEEE80211_SCAN_INTERNAL_RESUME ||
               ss->ss_internal_scan_mode == IEEE80211_SCAN_INTERNAL_FIXED) {
        // Continues at the position kept in the vap. The channel list may have become shorter
        // since, hence the reset to 0 when the index is out of range.
        ss->ss_next = vap->vap_internal_scan_idx;
        if (ss->ss_next >= ss->ss_nchans) {
            wyn_dprintf("%s: Invalid channel, reset idx = 0\n", __func__);
            ss->ss_next = 0;
        }
        // The list is treated as a ring: with next 20, a count of 8 and 24 channels, (20 + 8) % 24
        // gives 4.
        if (ss->ss_internal_scan_mode == IEEE80211_SCAN_INTERNAL_FIXED)
            ss->ss_last = static_cast<USHORT>((ss->ss_next + ss->ss_fixed_chan_count) % ss->ss_nchans);
    } else {
        ss->ss_next = 0;
        std::memset(&ss->ss_preemption_data, 0, sizeof ss->ss_preemption_data);
    }

    ss->ss_vap = vap;
    ieee80211_scan_state_clear(ss, IEEE80211_SCAN_STATE_RETURN_HOME);
    // Tested on the state bit set above from this run's parameters, so the multi-port copy must
    // come before it.
    if ((ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_MULTIPLE_PORTS) || ss->ss_type == IEEE80211_SCAN_BACKGROUND ||
        ss->ss_type == IEEE80211_SCAN_TYPE_2)
        ieee80211_scan_state_or(ss, IEEE80211_SCAN_STATE_RETURN_HOME);
    ss->ss_offchan_retries = 0;
    ss->ss_offchannel_time = 0;
    // Lets ieee80211_scan_stop tell this run from the next, even if both have the same scan id.
    ++ss->ss_run_counter;

    // Without the handler the scan still runs; the failure is only logged.
    if (wlan_vap_register_event_handler(vap, scanner_vap_event_handler, ss) != 0)
        wyn_dprintf("%s: failed to register vap event handler\n", __func__);

    // A request the machine never gets would leave the scan "in progress"
    // for ever: undo the start and refuse it instead.
    const USHORT ev = pd.preempted ? SCANNER_EVENT_RESTART_REQUEST : SCANNER_EVENT_SCAN_REQUEST;
    if (ieee80211_scan_sm_post(ss, ev, 0, nullptr) != 0) {
        scanner_undo_run(ss, vap);
        qfw_os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_NOMEM;
    }

    // Started only once the request is queued, so a refused start leaves no timer behind. With a
    // limit of 50000 ms and a request made 12000 ms ago, 38000 ms remain; if the limit has already
    // passed, the timer is started with 0.
    if (ss->ss_max_scan_time) {
        const ULONGLONG elapsed = scanner_now() - ss->ss_scan_start_time;
        const ULONG left = elapsed >= ss->ss_max_scan_time ? 0 : static_cast<ULONG>(ss->ss_max_scan_time - elapsed);
        OS_TIMER_START(&ss->ss_maxscan_timer, left);
    }
    qfw_os_spin_unlock(&ss->ss_lock);
    return 0;
}

// Stops the running scan, by preemption if flags says so and otherwise by cancelling it. Mode
// selects how: plain queues the request and returns, SYNC hands it to the machine directly, and
// WAIT queues it and polls until the run has ended. A scanId of 0 means whichever scan is running.
int ieee80211_scan_stop(ieee80211_scanner *ss, USHORT requestor, ULONG scanId, ULONG flags, ULONG mode)
{
    if (!ss)
        return IEEE80211_E_NOTAVAIL;
    qfw_os_spin_lock(&ss->ss_lock);
    // The run this stop is for: a new run's start counts it under the lock.
    const ULONG runCounter = ss->ss_run_counter;
    // No scan in progress gives NOTAVAIL, which a caller racing with the scan's normal end must
    // expect.
    if (!(ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS)) {
        qfw_os_spin_unlock(&ss->ss_lock);
        return IEEE80211_E_NOTAVAIL;
    }
    // Copied under the lock for the message below, which is printed after the release.
    const ULONG curId = ss->ss_scan_id;
    if (scanId != 0 && scanId != curId) {
        qfw_os_spin_unlock(&ss->ss_lock);
        wyn_dprintf("%s: module %s Incorrect scan_id. Requested ID=%d Current ID=%d\n", __func__,
                    ieee80211_scan_get_requestor_name(ss, requestor), scanId, curId);
        return IEEE80211_E_INVAL;
    }
    const USHORT ev = flags == IEEE80211_SCAN_STOP_PREEMPT ? SCANNER_EVENT_PREEMPT_REQUEST
                                                           : SCANNER_EVENT_CANCEL_REQUEST;
    // One queued stop of a kind per run is enough; a stop queued in an
    // earlier run may be taken before this run can be stopped.
    const int kind = ev == SCANNER_EVENT_PREEMPT_REQUEST ? 1 : 0;
    bool queued = false;
    if (!(mode & IEEE80211_SCAN_STOP_SYNC)) {
        queued = (ss->ss_stop_queued & (1u << kind)) && ss->ss_stop_run[kind] == ss->ss_run_counter;
        if (!queued) {
            ss->ss_stop_queued |= 1u << kind;
            ss->ss_stop_run[kind] = ss->ss_run_counter;
        }
    }
    qfw_os_spin_unlock(&ss->ss_lock);

    // Waiting from the machine's own context or from an event handler
    // would wait for progress that only this thread can make.
    if ((mode & IEEE80211_SCAN_STOP_WAIT) && (scanner_in_delivery(ss) || ieee80211_scan_sm_in_own_context(ss))) {
        wyn_dprintf("%s: a waiting stop from the scanner's own context is refused\n", __func__);
        return IEEE80211_E_INVAL;
    }

    // Only the synchronous path hands this record over; the ordinary post below carries no data.
    scanner_stop_event_data data{};
    data.scan_id = scanId;
    data.requestor = requestor;
    data.mode = mode;
    if (mode & IEEE80211_SCAN_STOP_SYNC) {
        // Without synchronous delivery the event is queued with its mode
        // word, which the machine honours the same way.
        if (ieee80211_sm_dispatch_sync(ss->ss_hsm, ev, sizeof data, &data, 0) != 0 &&
            ieee80211_scan_sm_post(ss, ev, sizeof data, &data) != 0)
            return IEEE80211_E_NOMEM;
        // A stop with both SYNC and WAIT set returns here and does not enter the polling loop.
        return 0;
    }
    if (!queued && ieee80211_scan_sm_post(ss, ev, 0, nullptr) != 0) {
        scanner_stop_taken(ss, ev);
        return IEEE80211_E_NOMEM;
    }
    if (!(mode & IEEE80211_SCAN_STOP_WAIT))
        return 0;
    // The loop sleeps, so a waiting stop must be made at passive level and without a spin lock
    // held.
    ULONG waited = 0;
    for (;;) {
        qfw_os_spin_lock(&ss->ss_lock);
        // Both must be clear: the machine can still be winding down a scan that is no longer
        // marked as in progress.
        const bool busy = (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) ||
                          (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_STARTED);
        const ULONG nowCounter = ss->ss_run_counter;
        const ULONG nowId = ss->ss_scan_id;
        qfw_os_spin_unlock(&ss->ss_lock);
        if (!busy)
            return 0;
        // The scan asked about has ended if another one has taken its place between two polls, so
        // this counts as success and the new scan is left alone.
        if (nowCounter != runCounter || (scanId != 0 && nowId != scanId)) {
            wyn_dprintf("%s: Scan completed, new scan started: run_counter=%d/%d scan_id=%d/%d\n", __func__,
                        runCounter, nowCounter, scanId, nowId);
            return 0;
        }
        // Counts the nominal sleep times, not the clock, so the real wait can be longer. On a
        // timeout the stop request stays queued, and the scan may still end later.
        if (waited > IEEE80211_SCAN_STOP_WAIT_MS) {
            wyn_dprintf("%s: Timeout waiting for scan operation to complete %d %d\n", __func__, runCounter, waited);
            return IEEE80211_E_TIMEDOUT;
        }
        // NdisMSleep takes microseconds, hence the factor of 1000.
        NdisMSleep(IEEE80211_SCAN_STOP_POLL_MS * 1000);
        waited += IEEE80211_SCAN_STOP_POLL_MS;
    }
}

// ---- Requestor ids -----------------------------------------------------------------------------

int ieee80211_scan_get_requestor_id(ieee80211_scanner *ss, const char *name, USHORT *id)
{
    if (!name) {
        wyn_dprintf("%s: missing module name\n", __func__);
        return IEEE80211_E_INVAL;
    }
    if (!ss || !id)
        return IEEE80211_E_INVAL;
    // The result if no free slot turns up in the loop.
    int rc = IEEE80211_E_NOMEM;
    qfw_os_spin_lock(&ss->ss_lock);
    for (int i = 0; i < IEEE80211_SCAN_MAX_REQUESTORS; ++i) {
        ieee80211_scan_requestor *r = &ss->ss_requestors[i];
        // An id of 0 marks a free slot. That is why the requestor bit is part of each id: without
        // it the holder of slot 0 would look free.
        if (r->id != 0)
            continue;
        r->id = static_cast<USHORT>(i | IEEE80211_SCAN_REQUESTOR_BIT);
        // strncpy does not terminate a name that fills the space, so the last byte is set by hand.
        // Longer names are cut.
        std::strncpy(r->name, name, IEEE80211_SCAN_REQUESTOR_NAME - 1);
        r->name[IEEE80211_SCAN_REQUESTOR_NAME - 1] = 0;
        *id = r->id;
        rc = 0;
        break;
    }
    qfw_os_spin_unlock(&ss->ss_lock);
    if (rc)
        wyn_dprintf("%s: No IDs left module=%s\n", __func__, name);
    return rc;
}

void ieee80211_scan_clear_requestor_id(ieee80211_scanner *ss, USHORT id)
{
    if (!ss)
        return;
    // Without the requestor bit the id is the slot's index again. Anything outside the table is
    // ignored.
    const USHORT slot = static_cast<USHORT>(id & ~IEEE80211_SCAN_REQUESTOR_BIT);
    if (slot >= IEEE80211_SCAN_MAX_REQUESTORS)
        return;
    qfw_os_spin_lock(&ss->ss_lock);
    // A stale id must not free the slot another module holds now.
    if (ss->ss_requestors[slot].id == id) {
        ss->ss_requestors[slot].id = 0;
        ss->ss_requestors[slot].name[0] = 0;
    }
    qfw_os_spin_unlock(&ss->ss_lock);
}

// The result points into the table and is read without the lock. It is meant for messages: once
// the id is cleared the slot may receive another name.
const char *ieee80211_scan_get_requestor_name(ieee80211_scanner *ss, USHORT id)
{
    const USHORT slot = static_cast<USHORT>(id & ~IEEE80211_SCAN_REQUESTOR_BIT);
    // The test for 0 is needed: id 0 maps to slot 0, and while that slot is free its id is also 0
    // and would match.
    if (!ss || slot >= IEEE80211_SCAN_MAX_REQUESTORS || ss->ss_requestors[slot].id != id || id == 0)
        return "unknown";
    return ss->ss_requestors[slot].name;
}

// ---- Event handlers ----------------------------------------------------------------------------

int ieee80211_scan_register_event_handler(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg)
{
    // A handler is identified by function and argument together, so one function can be registered
    // several times with different arguments.
    int status = 0;
    qfw_os_spin_lock(&ss->ss_lock);
    for (int i = 0; i < ss->ss_nhandlers; ++i)
        if (ss->ss_event_handlers[i] == fn && ss->ss_event_handler_args[i] == arg)
            status = IEEE80211_E_ALREADY;
    // A duplicate is answered with ALREADY even when the table is full.
    if (status == 0 && ss->ss_nhandlers >= IEEE80211_SCAN_MAX_HANDLERS)
        status = IEEE80211_E_NOMEM;
    if (status == 0) {
        ss->ss_event_handlers[ss->ss_nhandlers] = fn;
        ss->ss_event_handler_args[ss->ss_nhandlers] = arg;
        ++ss->ss_nhandlers;
    }
    qfw_os_spin_unlock(&ss->ss_lock);
    if (status == IEEE80211_E_NOMEM)
        wyn_dprintf("%s: ERROR: No more space: evhandler=%08p arg=%08p\n", __func__, reinterpret_cast<void *>(fn),
                    arg);
    return status;
}

// After a return of 0 no other thread is calling the pair, so the caller may free what arg points
// to. The exception is a call from inside the handler itself: that call is still running on this
// thread.
int ieee80211_scan_unregister_event_handler(ieee80211_scanner *ss, ieee80211_scan_event_handler fn, PVOID arg)
{
    int status = IEEE80211_E_NOTAVAIL;
    qfw_os_spin_lock(&ss->ss_lock);
    for (int i = 0; i < ss->ss_nhandlers; ++i)
        if (ss->ss_event_handlers[i] == fn && ss->ss_event_handler_args[i] == arg) {
            // The last entry moves into the gap, which keeps the table dense but changes its
            // order. scanner_post_event allows for that when it looks for a pair again.
            --ss->ss_nhandlers;
            ss->ss_event_handlers[i] = ss->ss_event_handlers[ss->ss_nhandlers];
            ss->ss_event_handler_args[i] = ss->ss_event_handler_args[ss->ss_nhandlers];
            ss->ss_event_handlers[ss->ss_nhandlers] = nullptr;
            ss->ss_event_handler_args[ss->ss_nhandlers] = nullptr;
            status = 0;
            break;
        }
    qfw_os_spin_unlock(&ss->ss_lock);
    // Done after ss_lock is released, because the wait takes that lock and may sleep. The pair is
    // out of the table by now, so no new call of it can begin.
    if (status)
        wyn_dprintf("%s: Failed to unregister evhandler=%08p arg=%08p\n", __func__, reinterpret_cast<void *>(fn), arg);
    else
        scanner_wait_pair_idle(ss, fn, arg);
    return status;
}

int ieee80211_scan_external_event(ieee80211_scanner *ss, ieee80211vap *vap, ULONG type, ULONG reason, ULONG scanId,
                                  USHORT requestor)
{
    // Puts the event on the machine's queue and does not call the handlers from this thread. Type
    // and reason travel as single bytes, and the result is 0 whether or not the post succeeded.
    scanner_external_event_data data{};
    data.vap = vap;
    data.scan_id = scanId;
    data.requestor = requestor;
    data.type = static_cast<UCHAR>(type);
    data.reason = static_cast<UCHAR>(reason);
    ieee80211_scan_sm_post(ss, SCANNER_EVENT_EXTERNAL_EVENT, sizeof data, &data);
    return 0;
}

// Delivers one event: first to the scheduler, then to each registered handler with ss_lock
// released, then to the scheduler again, and finally to the threads in ieee80211_scan_quiesce.
// Must be called without ss_lock held.
void scanner_post_event(ieee80211_scanner *ss, ieee80211vap *vap, ULONG type, ULONG reason, ULONG scanId,
                        USHORT requestor, ieee80211_channel *chan)
{
    // Lives on this stack, so a handler that needs the event after it returns has to copy it.
    ieee80211_scan_event ev{};
    ev.type = type;
    ev.reason = reason;
    ev.chan = chan;
    ev.requestor = requestor;
    ev.scan_id = scanId;
    // The scheduler receives the event by pointer before the handlers see it, and they get the
    // same object afterwards.
    if (ss->ss_scheduler)
        ieee80211_scan_scheduler_preprocess_event(ss->ss_scheduler, &ev);

    ieee80211_scan_event_handler fns[IEEE80211_SCAN_MAX_HANDLERS];
    PVOID args[IEEE80211_SCAN_MAX_HANDLERS];
    // Its outer link is the thread's current head, so deliveries nest. The pair stays null until a
    // call is about to be made.
    ieee80211_scan_delivery frame{ss, t_scanner_deliveries, nullptr, nullptr, nullptr};
    t_scanner_deliveries = &frame;
    qfw_os_spin_lock(&ss->ss_lock);
    frame.next = ss->ss_deliveries;
    ss->ss_deliveries = &frame;
    // The table is copied once: a handler that is registered during this delivery does not get
    // this event.
    const int n = ss->ss_nhandlers;
    for (int i = 0; i < n; ++i) {
        fns[i] = ss->ss_event_handlers[i];
        args[i] = ss->ss_event_handler_args[i];
    }
    for (int i = 0; i < n; ++i) {
        // The table may have changed while the lock was released: call a
        // pair only while it is still registered.
        bool present = i < ss->ss_nhandlers && ss->ss_event_handlers[i] == fns[i] &&
                       ss->ss_event_handler_args[i] == args[i];
        // Unregistering moves the last entry, so a pair may now sit at another index. With A, B
        // and C, if A removes itself the table becomes C, B; B is found in its old place and C
        // only by this search.
        for (int j = 0; !present && j < ss->ss_nhandlers; ++j)
            present = ss->ss_event_handlers[j] == fns[i] && ss->ss_event_handler_args[j] == args[i];
        if (!present) {
            wyn_dprintf("%s: Skip event handler since it is unreg. Type=%d. cb=0x%x, arg=0x%x\n", __func__, type,
                        reinterpret_cast<void *>(fns[i]), args[i]);
            continue;
        }
        if (!fns[i]) {
            wyn_dprintf("%s: null event handler\n", __func__);
            continue;
        }
        // Published under the same hold of the lock that found the pair registered. A thread
        // unregistering it therefore either removed it before, and it is skipped, or sees this
        // call and waits for it.
        frame.fn = fns[i];
        frame.arg = args[i];
        // Released for the call, so that handlers can use the scanner functions that take this
        // lock, unregistering included.
        qfw_os_spin_unlock(&ss->ss_lock);
        fns[i](vap, &ev, args[i]);
        qfw_os_spin_lock(&ss->ss_lock);
        // Cleared and announced under the lock after each call, so a thread waiting for this pair
        // need not wait for the remaining handlers.
        frame.fn = nullptr;
        frame.arg = nullptr;
        scanner_wake_locked(ss->ss_call_waiters);
    }
    // Searched for and not simply popped, because other threads may have put their frames in front
    // of this one meanwhile.
    for (ieee80211_scan_delivery **p = &ss->ss_deliveries; *p; p = &(*p)->next)
        if (*p == &frame) {
            *p = frame.next;
            break;
        }
    qfw_os_spin_unlock(&ss->ss_lock);
    // Nested deliveries have ended by now, so the thread's head is this frame and the outer one
    // takes over again.
    t_scanner_deliveries = frame.outer;

    if (ss->ss_scheduler)
        ieee80211_scan_scheduler_postprocess_event(ss->ss_scheduler, &ev);
    // Comes last, after the scheduler has finished with the event, since its requests are part of
    // what ieee80211_scan_quiesce checks.
    ieee80211_scan_wake_quiesce(ss);
}

// ---- Running-scan settings and information -----------------------------------------------------

int ieee80211_scan_set_priority(ieee80211_scanner *ss, USHORT, ULONG scanId, ULONG priority)
{
    int rc = 0;
    qfw_os_spin_lock(&ss->ss_lock);
    // With no scan running nothing changes and the result is still 0. The requestor argument is
    // not looked at, and a scanId of 0 means the current scan.
    if (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) {
        if (scanId != 0 && scanId != ss->ss_scan_id) {
            rc = IEEE80211_E_INVAL;
        } else {
            ss->ss_priority = priority;
            // Raising the priority sets the forced flag, but lowering it does not clear it again;
            // ieee80211_scan_set_forced_flag does that.
            if (priority > 1)
                ss->ss_flags16 |= IEEE80211_SCAN_FORCED_RUNNING;
        }
    }
    const ULONG cur = ss->ss_scan_id;
    qfw_os_spin_unlock(&ss->ss_lock);
    if (rc)
        wyn_dprintf("%s: Invalid scan_id=%d ss_scan_id=%d\n", __func__, scanId, cur);
    return rc;
}

int ieee80211_scan_set_forced_flag(ieee80211_scanner *ss, USHORT, ULONG scanId, BOOLEAN forced)
{
    int rc = 0;
    qfw_os_spin_lock(&ss->ss_lock);
    // Follows the same rules as ieee80211_scan_set_priority: 0 and no change without a running
    // scan, and INVAL for the wrong id.
    if (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) {
        if (scanId != 0 && scanId != ss->ss_scan_id)
            rc = IEEE80211_E_INVAL;
        else if (forced)
            ss->ss_flags16 |= IEEE80211_SCAN_FORCED_RUNNING;
        else
            ss->ss_flags16 &= static_cast<USHORT>(~IEEE80211_SCAN_FORCED_RUNNING);
    }
    qfw_os_spin_unlock(&ss->ss_lock);
    return rc;
}

// A missing scanner gives FALSE here, while wlan_scan_in_home_channel answers TRUE in that case.
BOOLEAN ieee80211_scan_in_home_channel(ieee80211_scanner *ss)
{
    return ss && (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_HOME) ? TRUE : FALSE;
}
ULONG ieee80211_scan_channel_list_count(ieee80211_scanner *ss) { return ss ? ss->ss_nallchans : 0; }
// The three time getters give 0 without a scanner.
ULONGLONG ieee80211_scan_get_last_full_scan_time(ieee80211_scanner *ss) { return ss ? ss->ss_last_full_scan_time : 0; }
ULONGLONG ieee80211_scan_get_last_scan_time(ieee80211_scanner *ss) { return ss ? ss->ss_last_scan_time : 0; }
ULONGLONG ieee80211_scan_get_scan_start_time(ieee80211_scanner *ss) { return ss ? ss->ss_scan_start_time : 0; }

int ieee80211_scan_get_current_scan_info(ieee80211_scanner *ss, ieee80211_scan_info *info)
{
    // The start time is 0 from attach until the first run sets it, so this means there is no scan
    // to describe. After a scan has ended its values stay available, with the state given as not
    // running.
    if (!ss || ss->ss_scan_start_time == 0)
        return IEEE80211_E_NOTAVAIL;
    // A caller without a buffer can thus ask whether there is anything to report.
    if (!info)
        return 0;
    // One hold of the lock for all fields, so the values belong to the same run.
    qfw_os_spin_lock(&ss->ss_lock);
    const bool running = (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS) != 0;
    info->type = ss->ss_type;
    info->requestor = ss->ss_requestor;
    info->scan_id = ss->ss_scan_id;
    info->priority = ss->ss_priority;
    info->state = running ? IEEE80211_SCAN_INFO_STATE_RUNNING : IEEE80211_SCAN_INFO_STATE_NOT_RUNNING;
    info->min_dwell_time_active = ss->ss_min_dwell_active;
    info->max_dwell_time_active = ss->ss_max_dwell_active;
    info->min_dwell_time_passive = ss->ss_min_dwell_passive;
    info->max_dwell_time_passive = ss->ss_max_dwell_passive;
    info->min_rest_time = ss->ss_min_rest_time;
    info->max_rest_time = ss->ss_max_rest_time;
    info->max_offchannel_time = ss->ss_max_offchannel_time;
    info->repeat_probe_time = ss->ss_repeat_probe_time;
    info->min_beacon_count = ss->ss_min_beacon_count;
    info->flags = ss->ss_flags16;
    info->scan_start_time = ss->ss_scan_start_time;
    // The index of the next channel in the list, used as the measure of progress.
    info->scanned_channels = ss->ss_next;
    info->default_channel_list_length = ss->ss_nallchans;
    info->channel_list_length = ss->ss_nchans;
    info->bits = 0;
    if (running)
        info->bits |= IEEE80211_SCAN_INFO_RUNNING;
    if (ss->ss_termination_reason == IEEE80211_REASON_CANCELLED)
        info->bits |= IEEE80211_SCAN_INFO_CANCELLED;
    if (ss->ss_termination_reason == IEEE80211_REASON_PREEMPTED)
        info->bits |= IEEE80211_SCAN_INFO_PREEMPTED;
    if (ieee80211_scan_state(ss) & IEEE80211_SCAN_STATE_RESTRICTED)
        info->bits |= IEEE80211_SCAN_INFO_RESTRICTED;
    qfw_os_spin_unlock(&ss->ss_lock);
    return 0;
}

// Returns 1 if the device has another vap in one of the modes listed in scanner_count_other_vap,
// else 0. The vap itself is skipped.
ULONG ieee80211_scan_has_other_vaps(ieee80211vap *vap)
{
    if (!vap || !vap->vap_ic)
        return 0;
    other_vaps_walk w{vap, 0};
    wlan_iterate_vap_list(vap->vap_ic, scanner_count_other_vap, &w);
    return w.found;
}

const char *ieee80211_scan_event_name(ULONG type)
{
    // The type is unsigned, so this one comparison rejects every index outside the table.
    return type < IEEE80211_SCAN_EVENT_COUNT ? g_event_names[type] : "unknown";
}
const char *ieee80211_scan_reason_name(ULONG reason)
{
    return reason < IEEE80211_REASON_COUNT ? g_reason_names[reason] : "unknown";
}

// ---- Vap level ---------------------------------------------------------------------------------

int wlan_scan_start(ieee80211vap *vap, const ieee80211_scan_params *params, USHORT requestor, ULONG priority,
                    ULONG *scanId)
{
    // Vap-level scans go to the scheduler and do not call ieee80211_scan_run here; success means
    // the scheduler took the request.
    ieee80211_scan_scheduler *ssc = scheduler_of(vap);
    return ssc ? ieee80211_scan_scheduler_add(ssc, vap, params, requestor, priority, scanId) : IEEE80211_E_NOTAVAIL;
}

int wlan_scan_cancel(ieee80211vap *vap, USHORT requestor, ULONG selector, ULONG mode)
{
    ieee80211_scan_scheduler *ssc = scheduler_of(vap);
    return ssc ? ieee80211_scan_scheduler_remove(ssc, vap, requestor, selector, mode) : IEEE80211_E_NOTAVAIL;
}

// Fills in a complete parameter set from a few facts about the connection. The caller may change
// single fields afterwards; ieee80211_scan_run checks the result. A null vap and a null ssids are
// both accepted.
void wlan_set_default_scan_parameters(ieee80211vap *vap, ieee80211_scan_params *p, int infra, BOOLEAN active,
                                      BOOLEAN forced, BOOLEAN connected, BOOLEAN flag100, ULONG nssid,
                                      const ieee80211_scan_ssid *ssids, int adhocValue)
{
    // The counts, the channel list and the callbacks not set below rely on this: no channels means
    // the full list is scanned.
    std::memset(p, 0, sizeof *p);
    if (infra)
        p->type = connected ? IEEE80211_SCAN_BACKGROUND : IEEE80211_SCAN_FOREGROUND;
    else
        p->type = adhocValue > 0 ? IEEE80211_SCAN_BACKGROUND : IEEE80211_SCAN_FOREGROUND;
    p->min_dwell_time_active = active ? 105 : 115;
    // Without a connection to serve, the scan can stay twice as long: 210 ms for an active scan
    // and 230 ms for a passive one, still below the maximum of 500.
    if (!connected)
        p->min_dwell_time_active *= 2;
    p->max_dwell_time_active = 500;
    p->min_dwell_time_passive = 115;
    p->max_dwell_time_passive = 500;
    p->min_rest_time = infra ? 50 : 250;
    p->max_rest_time = forced ? 500 : 0;
    p->max_offchannel_time = 0;
    p->repeat_probe_time = 50;
    p->idle_time = 200;
    p->max_scan_time = 50000;
    p->probe_delay = 0;
    p->offchan_retry_delay = 100;
    if (infra)
        p->min_beacon_count = connected ? 1 : 0;
    else
        p->min_beacon_count = adhocValue > 0 ? 3 : 0;
    // With the delay of 100 ms this allows 3 * 100 = 300 ms of retries, the product that
    // scanner_check_params limits.
    p->max_offchan_retries = 3;
    p->beacon_timeout = 1600;
    p->flags = (active ? IEEE80211_SCAN_ACTIVE : IEEE80211_SCAN_PASSIVE) | IEEE80211_SCAN_ALLBANDS;
    if (forced)
        p->flags |= IEEE80211_SCAN_FORCED;
    if (flag100)
        p->flags |= IEEE80211_SCAN_FLAG_100;
    // 0 or 1; ieee80211_scan_run tests bit 0 and then makes the scan return to the home channel.
    p->multiple_ports = ieee80211_scan_has_other_vaps(vap);
    // Surplus SSIDs are cut off silently.
    p->num_ssid = nssid > IEEE80211_SCAN_MAX_SSID ? IEEE80211_SCAN_MAX_SSID : nssid;
    for (ULONG i = 0; ssids && i < p->num_ssid; ++i) {
        p->ssid_list[i] = ssids[i];
        if (p->ssid_list[i].len > IEEE80211_SCAN_SSID_LEN)
            p->ssid_list[i].len = 0;
    }
    // A count without a list is dropped, because the loop above copied nothing and the entries are
    // all zero.
    if (!ssids)
        p->num_ssid = 0;
    if (vap && vap->vap_aplist_config) {
        // The AP list keeps fewer desired BSSIDs than a scan may probe.
        UCHAR desired[IEEE80211_SCAN_MAX_BSSID][6] = {};
        int n = wlan_aplist_get_desired_bssid_list(vap, desired);
        if (n > IEEE80211_SCAN_MAX_BSSID)
            n = IEEE80211_SCAN_MAX_BSSID;
        for (int i = 0; i < n; ++i)
            std::memcpy(p->bssid_list[p->num_bssid++], desired[i], 6);
    }
}

// The handler is registered with the device's scanner and not with this vap, so it is also called
// for scans of other vaps. It can tell them apart by the vap it is given.
int wlan_scan_register_event_handler(ieee80211vap *vap, ieee80211_scan_event_handler fn, PVOID arg)
{
    ieee80211_scanner *ss = scanner_of(vap);
    return ss ? ieee80211_scan_register_event_handler(ss, fn, arg) : IEEE80211_E_NOTAVAIL;
}

// Takes the same route as ieee80211_scan_unregister_event_handler and may therefore block until a
// running call of the handler has ended.
int wlan_scan_unregister_event_handler(ieee80211vap *vap, ieee80211_scan_event_handler fn, PVOID arg)
{
    ieee80211_scanner *ss = scanner_of(vap);
    return ss ? ieee80211_scan_unregister_event_handler(ss, fn, arg) : IEEE80211_E_NOTAVAIL;
}

int wlan_scan_get_requestor_id(ieee80211vap *vap, const char *name, USHORT *id)
{
    ieee80211_scanner *ss = scanner_of(vap);
    if (!ss)
        return IEEE80211_E_NOTAVAIL;
    int rc = ieee80211_scan_get_requestor_id(ss, name, id);
    // The vap remembers the id given out last; a failed request leaves the earlier one in place.
    if (rc == 0)
        vap->vap_scan_requestor = *id;
    return rc;
}

void wlan_scan_clear_requestor_id(ieee80211vap *vap, USHORT id)
{
    ieee80211_scanner *ss = scanner_of(vap);
    if (ss)
        ieee80211_scan_clear_requestor_id(ss, id);
}

int wlan_scan_set_priority(ieee80211vap *vap, USHORT requestor, ULONG selector, ULONG priority)
{
    // The scheduler finds the requests by selector, whether they are waiting or running, so this
    // does not go straight to the scanner.
    ieee80211_scan_scheduler *ssc = scheduler_of(vap);
    return ssc ? ieee80211_scan_scheduler_set_priority(ssc, vap, requestor, selector, priority)
               : IEEE80211_E_NOTAVAIL;
}

int wlan_scan_set_forced_flag(ieee80211vap *vap, USHORT requestor, ULONG selector, BOOLEAN forced)
{
    ieee80211_scan_scheduler *ssc = scheduler_of(vap);
    return ssc ? ieee80211_scan_scheduler_set_forced_flag(ssc, vap, requestor, selector, forced)
               : IEEE80211_E_NOTAVAIL;
}

int wlan_scan_in_progress(ieee80211vap *vap)
{
    ieee80211_scanner *ss = scanner_of(vap);
    if (!ss)
        return 0;
    // The scanner's own flag is tested first, as it also covers a scan started without the
    // scheduler. Read without the lock, the answer can be out of date as soon as it is returned.
    if (ieee80211_scanner_flags(ss) & IEEE80211_SCANNER_IN_PROGRESS)
        return 1;
    return ss->ss_scheduler ? ieee80211_scan_scheduler_in_progress(ss->ss_scheduler) : 0;
}

BOOLEAN wlan_scan_in_home_channel(ieee80211vap *vap)
{
    ieee80211_scanner *ss = scanner_of(vap);
    // Without a scanner the radio never leaves home.
    return ss ? ieee80211_scan_in_home_channel(ss) : TRUE;
}

ULONG wlan_scan_channel_list_count(ieee80211vap *vap) { return ieee80211_scan_channel_list_count(scanner_of(vap)); }
// Without a scanner this does nothing, as the call accepts null.
void wlan_scan_update_channel_list(ieee80211vap *vap) { ieee80211_scan_update_channel_list(scanner_of(vap)); }
ULONGLONG wlan_get_last_full_scan_time(ieee80211vap *vap)
{
    return ieee80211_scan_get_last_full_scan_time(scanner_of(vap));
}
ULONGLONG wlan_get_last_scan_time(ieee80211vap *vap) { return ieee80211_scan_get_last_scan_time(scanner_of(vap)); }
ULONGLONG wlan_get_scan_start_time(ieee80211vap *vap) { return ieee80211_scan_get_scan_start_time(scanner_of(vap)); }

int wlan_scan_get_current_scan_info(ieee80211vap *vap, ieee80211_scan_info *info)
{
    return ieee80211_scan_get_current_scan_info(scanner_of(vap), info);
}

int wlan_scan_get_request_info(ieee80211vap *vap, ULONG selector, ieee80211_scan_info *info)
{
    ieee80211_scan_scheduler *ssc = scheduler_of(vap);
    return ssc ? ieee80211_scan_scheduler_get_request_info(ssc, selector, info) : IEEE80211_E_NOTAVAIL;
}

// Takes the device and not a vap, because one scheduler serves all of the device's vaps.
int wlan_disable_scan_scheduler(ieee80211com *ic, USHORT requestor, ULONG durationMs)
{
    if (!ic || !ic->ic_scanner || !ic->ic_scanner->ss_scheduler)
        return IEEE80211_E_NOTAVAIL;
    return ieee80211_disable_scan_scheduler(ic->ic_scanner->ss_scheduler, requestor, durationMs);
}

int wlan_enable_scan_scheduler(ieee80211com *ic, USHORT requestor)
{
    if (!ic || !ic->ic_scanner || !ic->ic_scanner->ss_scheduler)
        return IEEE80211_E_NOTAVAIL;
    return ieee80211_enable_scan_scheduler(ic->ic_scanner->ss_scheduler, requestor);
}
