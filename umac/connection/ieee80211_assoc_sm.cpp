// The association machine "assoc": seven flat states, events queued and
// handled one at a time on the machine's queue, one timer that posts a
// pending event.
#include "umac/connection/ieee80211_assoc_sm.h"
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "platform/ndis.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_complete.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Events are posted from the timer, the vap handlers and the owner's thread, and wait here for the
// machine's queue; this is the queue length given to ieee80211_sm_create.
constexpr USHORT ASSOC_SM_QUEUE_COUNT = 16;
// Wait after the MLME refuses an authentication or association request outright. The
// RECONNECT_REQUEST it ends in is handled like a failed attempt, so refusals use up the same
// attempt limits.
constexpr ULONG ASSOC_SM_RETRY_MS = 30;
constexpr ULONG ASSOC_SM_DISASSOC_RESEND_MS = 20;
constexpr ULONG ASSOC_SM_MLME_POLL_MS = 10;
// The reason we put in our own disassociation frame. The next constant has the same value but is
// compared with the reason received in a deauthentication.
constexpr USHORT ASSOC_SM_DISASSOC_REASON = 8;
constexpr USHORT ASSOC_SM_REASON_AP_LEAVING = 8;
// An association that stayed up this long starts a fresh count of
// reconnect rejoins.
constexpr ULONG ASSOC_SM_REJOIN_COUNT_RESET_MS = 60000;
// Read in assoc_run_dropped: while this parameter is zero, a drop with reason 2 or 4 takes the
// quick-rejoin path like any other reason.
constexpr ULONG VAP_PARAM_RECONNECT = 67;

const char *const g_assoc_event_names[] = {
    "CONNECT_REQUEST", "DISCONNECT_REQUEST", "DISASSOC_REQUEST", "REASSOC_REQUEST", "JOIN_SUCCESS",
    "JOIN_FAIL",       "AUTH_SUCCESS",       "AUTH_FAIL",        "ASSOC_FAIL",      "ASSOC_SUCCESS",
    "BEACON_WAIT_TIMEOUT", "BEACON_MISS",    "DEAUTH",           "DISASSOC",        "DISASSOC_SENT",
    "TIMEOUT",         "RECONNECT_REQUEST",
};

// Uptime cut to 32 bits, which wraps after about 49.7 days. Use it only in unsigned differences,
// which stay right across one wrap: 0x00000100 - 0xFFFFFF00 = 0x200, or 512 ms.
ULONG assoc_now() { return static_cast<ULONG>(OS_GET_UPTIME_MS()); }

wlan_assoc_sm *assoc_of(PVOID ctx) { return static_cast<wlan_assoc_sm *>(ctx); }

// The flags are read outside the lock (the timers and handlers), so every
// access is atomic.
template <typename T> ULONG flags_load(const T *sm)
{
    // Or-ing in 0 leaves the value as it is and returns it in one atomic step. The interlocked
    // call needs a writable pointer, hence the cast on a const machine.
    return static_cast<ULONG>(InterlockedOr(const_cast<volatile LONG *>(&sm->flags), 0));
}

// Flags change under the machine's lock: start and stop run on the owner's
// thread while the state routines run on the machine's queue.
void assoc_flags_set(wlan_assoc_sm *sm, ULONG bits)
{
    // The new value is built from a separate read, so the exchange alone would not do: without the
    // lock, two writers could read the same old flags and the later one would wipe out the other's
    // bit.
    qfw_os_spin_lock(&sm->lock);
    InterlockedExchange(&sm->flags, static_cast<LONG>(flags_load(sm) | bits));
    qfw_os_spin_unlock(&sm->lock);
}
void assoc_flags_clear(wlan_assoc_sm *sm, ULONG bits)
{
    qfw_os_spin_lock(&sm->lock);
    InterlockedExchange(&sm->flags, static_cast<LONG>(flags_load(sm) & ~bits));
    qfw_os_spin_unlock(&sm->lock);
}
bool assoc_flag(const wlan_assoc_sm *sm, ULONG bit) { return (flags_load(sm) & bit) != 0; }

void assoc_post(wlan_assoc_sm *sm, USHORT event) { ieee80211_sm_dispatch(sm->hsm, event, 0, nullptr); }

// There is one timer and one pending event, so arming again replaces the event the timer will
// post. The event is stored before the start because the callback reads it when it runs.
void assoc_arm(wlan_assoc_sm *sm, UCHAR event, ULONG ms)
{
    sm->pending_event = event;
    OS_TIMER_START(&sm->timer, ms);
}

void ieee80211_assoc_notify(wlan_assoc_sm *sm, ULONG type, ULONG data)
{
    if (!sm->notify_fn)
        return;
    // The record lives on this stack and is good only during the call. It carries last_status as
    // it stands now, so callers must send the notice before anything clears that field.
    const wlan_assoc_sm_event ev{type, data, sm->last_status};
    sm->notify_fn(sm, sm->notify_arg, &ev);
}

void assoc_goto(wlan_assoc_sm *sm, UCHAR state) { ieee80211_sm_transition_to(sm->hsm, state); }

// The MLME completes a request the machine cancels or replaces at once,
// with CANCELLED, on the machine's own thread: such a completion is the
// machine's own doing and not a failed attempt.
struct assoc_own_call {
    // A scope guard that raises own_call around calls into the MLME. It is a count and not a flag,
    // so guards may nest and the inner one's end does not expose the outer call.
    wlan_assoc_sm *sm;
    explicit assoc_own_call(wlan_assoc_sm *m) : sm(m) { sm->own_call++; }
    ~assoc_own_call() { sm->own_call--; }
};
bool assoc_own_cancel(const wlan_assoc_sm *sm, int status)
{
    // Both conditions matter: a CANCELLED that arrives while own_call is 0 came from elsewhere and
    // is handled as a failed attempt.
    return status == IEEE80211_MLME_STATUS_CANCELLED && sm->own_call > 0;
}
int assoc_mlme_cancel(wlan_assoc_sm *sm)
{
    assoc_own_call g(sm);
    return wlan_mlme_cancel(sm->vap);
}

// Cancel the MLME request, then wait for the MLME in MLME_WAIT or go to INIT.
void assoc_leave(wlan_assoc_sm *sm)
{
    // The cancel comes first because the choice below asks whether the MLME is still busy after
    // it. INIT is entered only when no operation is left, otherwise MLME_WAIT polls until that is
    // so.
    assoc_mlme_cancel(sm);
    assoc_goto(sm, wlan_mlme_operation_in_progress(sm->vap) ? IEEE80211_ASSOC_STATE_MLME_WAIT
                                                            : IEEE80211_ASSOC_STATE_INIT);
}

// The entry's state records how far we got with this access point: 0 nothing, 1 authenticated, 2
// associated. It belongs to the scan entry, not to the machine, so it is still there when a later
// start uses the same entry.
void assoc_set_entry_state(wlan_assoc_sm *sm, ULONG v)
{
    if (sm->scan_entry)
        wlan_scan_entry_set_assoc_state(sm->scan_entry, v);
}

ULONG assoc_entry_state(const wlan_assoc_sm *sm)
{
    return sm->scan_entry ? wlan_scan_entry_assoc_state(sm->scan_entry) : 0;
}

void assoc_join(wlan_assoc_sm *sm)
{
    // A join replaces whatever request the MLME still holds, and the CANCELLED completion of the
    // old one must not count as a failure of the new one. A refused join is posted as JOIN_FAIL,
    // so the retry count is kept in one place, the JOIN event routine.
    assoc_own_call g(sm);
    if (wlan_mlme_join_infra(sm->vap, sm->scan_entry, static_cast<ULONG>(sm->join_timeout) * 100) != 0)
        assoc_post(sm, IEEE80211_ASSOC_EVENT_JOIN_FAIL);
}

// ---- INIT -----------------------------------------------------------------------------------------
void ieee80211_assoc_state_init_entry(PVOID ctx)
{
    // INIT is where each run ends: it gives up the MLME and the scan entry, resets the counters
    // and flags, and only then tells the owner how the run ended.
    wlan_assoc_sm *sm = assoc_of(ctx);
    // Set by the JOIN entry routine, so a machine that never reached JOIN leaves the MLME alone
    // here.
    if (assoc_flag(sm, WLAN_ASSOC_SM_MLME_USED)) {
        assoc_flags_clear(sm, WLAN_ASSOC_SM_MLME_USED);
        assoc_mlme_cancel(sm);
        if (assoc_flag(sm, WLAN_ASSOC_SM_SYNC_STOP))
            wlan_mlme_stop_bss(sm->vap, 0x4);
        else
            wlan_mlme_disconnect(sm->vap);
    }
    // Gives back the reference taken in wlan_assoc_sm_start. Clearing the pointer keeps the next
    // start and the delete from releasing it a second time.
    if (sm->scan_entry) {
        wlan_scan_entry_remove_reference(sm->scan_entry, "ieee80211_assoc_state_init_entry", __LINE__);
        sm->scan_entry = nullptr;
    }
    // Both this and the reason are copied out now, because the resets below wipe them before the
    // notice is sent.
    const bool stopping = assoc_flag(sm, WLAN_ASSOC_SM_STOPPING);
    // The machine is free for the next start before the owner hears of it.
    const ULONG reason = sm->failure_reason;
    sm->join_attempts = sm->assoc_attempts = sm->auth_attempts = 0;
    sm->failure_reason = 0;
    sm->assoc_time = 0;
    sm->quick_rejoins = 0;
    sm->reconnect_rejoins = 0;
    // Clearing all flags drops STARTED, which lets wlan_assoc_sm_start succeed again, even from
    // inside the notice below. It has to come after the SYNC_STOP and STOPPING tests above, which
    // still need their bits.
    qfw_os_spin_lock(&sm->lock);
    InterlockedExchange(&sm->flags, 0);
    qfw_os_spin_unlock(&sm->lock);
    // Once a stop was asked for, the run is reported as STOPPED however it ended, and the only
    // reason passed on is that the access point left. Without a stop it is FAILED with the stored
    // reason.
    if (stopping)
        ieee80211_assoc_notify(sm, WLAN_ASSOC_SM_EVENT_STOPPED, reason == WLAN_ASSOC_SM_REASON_AP_LEFT ? reason : 0);
    else
        ieee80211_assoc_notify(sm, WLAN_ASSOC_SM_EVENT_FAILED, reason);
    // Cleared after the notice, since the notice copies it.
    sm->last_status = 0;
}

int ieee80211_assoc_state_init_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    switch (event) {
    case IEEE80211_ASSOC_EVENT_CONNECT_REQUEST:
    // Both requests take the same path. Whether authentication is skipped or a reassociation is
    // sent is decided later from the scan entry's state.
    case IEEE80211_ASSOC_EVENT_REASSOC_REQUEST:
        assoc_goto(sm, IEEE80211_ASSOC_STATE_JOIN);
        return 1;
    case IEEE80211_ASSOC_EVENT_DISCONNECT_REQUEST:
    case IEEE80211_ASSOC_EVENT_DISASSOC_REQUEST:
        // Already idle: the request counts as handled and nothing changes.
        return 1;
    default:
        return 0;
    }
}

// ---- JOIN -----------------------------------------------------------------------------------------
void ieee80211_assoc_state_join_entry(PVOID ctx)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    assoc_flags_set(sm, WLAN_ASSOC_SM_MLME_USED);
    sm->join_attempts++;
    // A rejoin after the access point dropped us waits its back-off first.
    if (sm->pending_event == IEEE80211_ASSOC_EVENT_REJOIN && sm->reconnect_rejoins > 0) {
        // The delay doubles with each rejoin: the shift is 0, 1, 2, so the first waits one
        // back-off unit, the second two and the third four. pending_event was set to REJOIN by
        // assoc_run_dropped, and the timer posts it back to this state, which then starts the
        // join.
        OS_TIMER_START(&sm->timer, WLAN_ASSOC_SM_REJOIN_BACKOFF_MS << (sm->reconnect_rejoins - 1));
        return;
    }
    assoc_join(sm);
}

void ieee80211_assoc_state_join_exit(PVOID ctx)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    // Runs on success as well as on failure, so a later rejoin starts with a fresh count of
    // attempts. Clearing pending_event also keeps the next JOIN entry from taking an old REJOIN
    // for a new back-off.
    sm->join_attempts = 0;
    OS_TIMER_CANCEL(&sm->timer);
    sm->pending_event = 0;
    assoc_mlme_cancel(sm);
}

int ieee80211_assoc_state_join_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    switch (event) {
    case IEEE80211_ASSOC_EVENT_DISCONNECT_REQUEST:
    case IEEE80211_ASSOC_EVENT_DISASSOC_REQUEST:
    case IEEE80211_ASSOC_EVENT_BEACON_MISS:
        assoc_leave(sm);
        return 1;
    case IEEE80211_ASSOC_EVENT_REJOIN:
        // The back-off ran out.
        if (sm->pending_event != IEEE80211_ASSOC_EVENT_REJOIN)
            return 1;
        // Cleared before joining, so a second REJOIN that arrives during the join is ignored by
        // the test above instead of starting the join over.
        sm->pending_event = 0;
        assoc_join(sm);
        return 1;
    case IEEE80211_ASSOC_EVENT_JOIN_SUCCESS:
        // An entry already at 1 or 2 needs no new authentication. The indications that the link
        // dropped set it to 0, so a rejoin after a drop goes through AUTH.
        assoc_goto(sm, assoc_entry_state(sm) >= 1 ? IEEE80211_ASSOC_STATE_ASSOC : IEEE80211_ASSOC_STATE_AUTH);
        return 1;
    case IEEE80211_ASSOC_EVENT_JOIN_FAIL:
        assoc_mlme_cancel(sm);
        sm->join_attempts++;
        // The entry routine counted the first try and each failure counts the next one before the
        // test, hence <= here. With a limit of 3, the failures raise the count to 2, 3 and 4: two
        // retries, then the machine leaves after three joins.
        if (sm->join_attempts <= sm->max_join_attempts)
            assoc_join(sm);
        else
            assoc_leave(sm);
        return 1;
    default:
        return 0;
    }
}

// ---- AUTH -----------------------------------------------------------------------------------------
void ieee80211_assoc_state_auth_entry(PVOID ctx)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    sm->auth_attempts++;
    // The new request may replace one still held by the MLME; its CANCELLED completion is then
    // swallowed. The guard lasts to the end of the routine.
    assoc_own_call g(sm);
    if (wlan_mlme_auth_request(sm->vap, sm->request_timeout) != 0)
        assoc_arm(sm, IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST, ASSOC_SM_RETRY_MS);
}

int ieee80211_assoc_state_auth_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    switch (event) {
    case IEEE80211_ASSOC_EVENT_DISCONNECT_REQUEST:
    case IEEE80211_ASSOC_EVENT_DISASSOC_REQUEST:
        // The flags set by wlan_assoc_sm_stop, not this event, make INIT report STOPPED, so the
        // detour through MLME_WAIT does not lose the stop.
        assoc_leave(sm);
        return 1;
    case IEEE80211_ASSOC_EVENT_AUTH_SUCCESS:
        assoc_goto(sm, IEEE80211_ASSOC_STATE_ASSOC);
        return 1;
    case IEEE80211_ASSOC_EVENT_AUTH_FAIL:
    case IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST:
        sm->failure_reason = WLAN_ASSOC_SM_REASON_AUTH_FAILED;
        // The count was raised on entry, before the request, hence < here: with a limit of 3,
        // failures at 1 and 2 retry and the failure at 3 gives up. The retry relies on the
        // transition to the same state running the entry routine again.
        if (sm->auth_attempts < sm->max_auth_attempts) {
            assoc_goto(sm, IEEE80211_ASSOC_STATE_AUTH);
        } else {
            // The entry must not keep a state of 1 or more, or the next start with it would skip
            // authentication.
            assoc_set_entry_state(sm, 0);
            assoc_leave(sm);
        }
        return 1;
    case IEEE80211_ASSOC_EVENT_DISASSOC:
        // The 4 tells the owner that a disassociation caused the new round; assoc_run_dropped gets
        // the same 4 for a disassociation and 5 for a deauthentication.
        ieee80211_assoc_notify(sm, WLAN_ASSOC_SM_EVENT_REJOIN, 4);
        assoc_goto(sm, IEEE80211_ASSOC_STATE_AUTH);
        return 1;
    default:
        return 0;
    }
}

// ---- ASSOC ----------------------------------------------------------------------------------------
void ieee80211_assoc_state_assoc_entry(PVOID ctx)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    sm->assoc_attempts++;
    assoc_own_call g(sm);
    // State 2 means we were associated with this entry before, so a reassociation naming
    // prev_bssid is sent; anything else gets a plain association. The state is read here and not
    // remembered from the start event, because it may have changed since.
    const int rc = assoc_entry_state(sm) == 2
                       ? wlan_mlme_reassoc_request(sm->vap, sm->prev_bssid, sm->request_timeout)
                       : wlan_mlme_assoc_request(sm->vap, sm->request_timeout);
    if (rc != 0)
        assoc_arm(sm, IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST, ASSOC_SM_RETRY_MS);
}

void ieee80211_assoc_state_assoc_exit(PVOID ctx)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    // Also drops the 30 ms retry timer, so a RECONNECT_REQUEST armed here is not left to run on in
    // the next state.
    assoc_mlme_cancel(sm);
    OS_TIMER_CANCEL(&sm->timer);
}

int ieee80211_assoc_state_assoc_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    switch (event) {
    case IEEE80211_ASSOC_EVENT_ASSOC_SUCCESS:
        // The start of the link's life: assoc_run_dropped measures from here to tell a quick drop
        // from a link that lasted.
        sm->assoc_time = assoc_now();
        assoc_goto(sm, IEEE80211_ASSOC_STATE_RUN);
        return 1;
    case IEEE80211_ASSOC_EVENT_ASSOC_FAIL:
    case IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST:
        // Counted on entry like the authentication attempts: with a limit of 3, the third failure
        // ends here. The last failure goes straight to INIT, as the exit routine and INIT both
        // cancel the MLME request.
        if (sm->assoc_attempts >= sm->max_assoc_attempts) {
            assoc_set_entry_state(sm, 0);
            assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
        } else {
            sm->failure_reason = WLAN_ASSOC_SM_REASON_ASSOC_FAILED;
            assoc_goto(sm, IEEE80211_ASSOC_STATE_ASSOC);
        }
        return 1;
    case IEEE80211_ASSOC_EVENT_DISCONNECT_REQUEST:
    case IEEE80211_ASSOC_EVENT_DISASSOC_REQUEST:
        assoc_set_entry_state(sm, 0);
        assoc_leave(sm);
        return 1;
    case IEEE80211_ASSOC_EVENT_DISASSOC:
        ieee80211_assoc_notify(sm, WLAN_ASSOC_SM_EVENT_REJOIN, 4);
        assoc_goto(sm, IEEE80211_ASSOC_STATE_AUTH);
        return 1;
    default:
        return 0;
    }
}

// ---- RUN ------------------------------------------------------------------------------------------
void ieee80211_assoc_state_run_entry(PVOID ctx)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    // The MLME is told that the connection is up before the owner is, so the owner hears of
    // success only after that call has returned.
    wlan_mlme_connection_up(sm->vap);
    ieee80211_assoc_notify(sm, WLAN_ASSOC_SM_EVENT_SUCCESS, 0);
}

void ieee80211_assoc_state_run_exit(PVOID ctx)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    wlan_mlme_clear_connected(sm->vap);
    // A rejoin gets the full number of authentication and association attempts again.
    // join_attempts was already cleared when JOIN was left.
    sm->auth_attempts = sm->assoc_attempts = 0;
    // From here on the reason for the drop is gone, which is why assoc_run_dropped reads it and
    // sends its notice before it changes state.
    sm->last_status = 0;
    UCHAR bssid[6] = {};
    if (wlan_vap_get_bssid(sm->vap, bssid) == STATUS_SUCCESS)
        wlan_del_key(sm->vap, IEEE80211_KEYIX_NONE, bssid); // nothing to delete on an open network
}

// The link dropped (deauthentication or disassociation from the AP): rejoin
// or give up. data is the rejoin notice's data word.
void assoc_run_dropped(wlan_assoc_sm *sm, ULONG data)
{
    const ULONG reason = sm->last_status;
    // Time the link was up, in milliseconds. It is used twice: to forget old reconnect rejoins and
    // to recognise a quick drop.
    const ULONG e = assoc_now() - sm->assoc_time;
    if ((reason == 2 || reason == 4) && wlan_get_param(sm->vap, VAP_PARAM_RECONNECT)) {
        // Bounded with back-off: anyone can send an unprotected
        // deauthentication, and an endless rejoin loop would hold the
        // station off the air.
        if (e >= ASSOC_SM_REJOIN_COUNT_RESET_MS)
            sm->reconnect_rejoins = 0;
        // INIT also clears this count, so the limit covers one run of the machine, or the time
        // since the last link that held for 60 seconds. A link that drops after 61,000 ms, say,
        // starts again at 1 with the shortest back-off.
        if (sm->reconnect_rejoins < WLAN_ASSOC_SM_MAX_RECONNECT_REJOINS) {
            sm->reconnect_rejoins++;
            ieee80211_assoc_notify(sm, WLAN_ASSOC_SM_EVENT_REJOIN, data);
            // Set before the transition, because the JOIN entry routine tests it to choose the
            // back-off over an immediate join.
            sm->pending_event = IEEE80211_ASSOC_EVENT_REJOIN;
            assoc_goto(sm, IEEE80211_ASSOC_STATE_JOIN);
            return;
        }
        assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
        return;
    }
    // Only a link that dropped soon after it came up is rejoined this way, at once and without
    // back-off. quick_rejoins is cleared in INIT alone, so a successful association in between
    // does not renew the allowance.
    if (sm->quick_rejoins < WLAN_ASSOC_SM_MAX_QUICK_REJOINS && e < WLAN_ASSOC_SM_QUICK_REJOIN_MS) {
        sm->quick_rejoins++;
        ieee80211_assoc_notify(sm, WLAN_ASSOC_SM_EVENT_REJOIN, data);
        assoc_goto(sm, IEEE80211_ASSOC_STATE_JOIN);
        return;
    }
    assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
}

int ieee80211_assoc_state_run_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    switch (event) {
    case IEEE80211_ASSOC_EVENT_DISCONNECT_REQUEST:
        // Goes without our disassociation frame; INIT disconnects through the MLME. The
        // DISASSOC_REQUEST below sends the frame first.
        assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
        return 1;
    case IEEE80211_ASSOC_EVENT_DISASSOC_REQUEST:
        assoc_goto(sm, IEEE80211_ASSOC_STATE_DISASSOC);
        return 1;
    case IEEE80211_ASSOC_EVENT_BEACON_MISS:
        sm->failure_reason = WLAN_ASSOC_SM_REASON_BEACON_LOST;
        assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
        return 1;
    case IEEE80211_ASSOC_EVENT_DEAUTH:
        // Stored before assoc_run_dropped, which may go straight to INIT, where the reason is
        // reported. It is the one reason that INIT also passes on with STOPPED.
        if (sm->last_status == ASSOC_SM_REASON_AP_LEAVING)
            sm->failure_reason = WLAN_ASSOC_SM_REASON_AP_LEFT;
        assoc_run_dropped(sm, 5);
        return 1;
    case IEEE80211_ASSOC_EVENT_DISASSOC:
        assoc_run_dropped(sm, 4);
        return 1;
    case IEEE80211_ASSOC_EVENT_REJOIN:
        // Asked for through the vap's rejoin handler and not caused by a drop: neither rejoin
        // count is raised, and the join starts without a back-off.
        assoc_goto(sm, IEEE80211_ASSOC_STATE_JOIN);
        return 1;
    default:
        return 0;
    }
}

// ---- DISASSOC -------------------------------------------------------------------------------------
// A disassociation's completion may come long after the machine is gone
// (frames still queued are completed at halt): the frame carries a ticket,
// not the machine, and a ticket of a deleted machine finds nothing.
constexpr ULONG ASSOC_SM_TICKETS = 32;
// A slot is free while sm is null. gen stays when the slot is freed and rises when it is taken
// again, which is how an old ticket is told from the new owner's.
struct assoc_ticket_slot {
    wlan_assoc_sm *sm;
    ULONG gen;
};
assoc_ticket_slot g_assoc_tickets[ASSOC_SM_TICKETS];
// Guards the whole table. It is a plain spin, so hold it only briefly and do not take it again
// while holding it.
std::atomic_flag g_assoc_tickets_busy = ATOMIC_FLAG_INIT;

void assoc_tickets_lock()
{
    while (g_assoc_tickets_busy.test_and_set(std::memory_order_acquire)) {
    }
}
void assoc_tickets_unlock() { g_assoc_tickets_busy.clear(std::memory_order_release); }

// The machine's ticket, or null when every slot is taken (the frames then
// go without a completion and the resend timer alone moves the machine).
PVOID assoc_ticket_take(wlan_assoc_sm *sm)
{
    PVOID t = nullptr;
    assoc_tickets_lock();
    for (ULONG i = 0; i < ASSOC_SM_TICKETS; ++i)
        if (!g_assoc_tickets[i].sm) {
            g_assoc_tickets[i].sm = sm;
            g_assoc_tickets[i].gen++;
            // The low byte is the slot number plus one, so a ticket is never null, and the rest is
            // the generation. Slot 0 taken for the first time gives 0x101; slot 31 at generation 3
            // gives 0x320.
            t = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(g_assoc_tickets[i].gen) << 8 | (i + 1));
            break;
        }
    assoc_tickets_unlock();
    return t;
}

void assoc_ticket_drop(PVOID t)
{
    const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(t);
    if (!v)
        return;
    assoc_tickets_lock();
    // Because the completion works on the machine with this lock held, a completion already under
    // way has finished with it by the time this returns, and a later one finds null.
    g_assoc_tickets[(v & 0xFF) - 1].sm = nullptr;
    assoc_tickets_unlock();
}

void ieee80211_assoc_disassoc_complete(ieee80211vap *, wbuf *, PVOID arg, const UCHAR *, const UCHAR *,
                                       const UCHAR *, const ieee80211_tx_status *status)
{
    const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(arg);
    const ULONG i = static_cast<ULONG>(v & 0xFF);
    if (i == 0 || i > ASSOC_SM_TICKETS)
        return;
    assoc_tickets_lock();
    const assoc_ticket_slot &slot = g_assoc_tickets[i - 1];
    // The generation must match as well: if slot 0 was freed and taken again, ticket 0x101 finds
    // gen 2 and is dropped instead of reaching the new machine.
    wlan_assoc_sm *sm = slot.gen == static_cast<ULONG>(v >> 8) ? slot.sm : nullptr;
    if (sm) {
        const bool ok = !status || !(status->flags & IEEE80211_TX_STATUS_FAILED);
        // A frame that went out ends the wait, and so does a failure with no resends left.
        // Otherwise the timer posts TIMEOUT, and the state's event routine sends the frame again.
        // A missing status counts as sent.
        if (ok || sm->disassoc_budget == 0)
            assoc_post(sm, IEEE80211_ASSOC_EVENT_DISASSOC_SENT);
        else
            OS_TIMER_START(&sm->timer, ASSOC_SM_DISASSOC_RESEND_MS);
    }
    assoc_tickets_unlock();
}

int assoc_send_disassoc(wlan_assoc_sm *sm)
{
    UCHAR bssid[6] = {};
    wlan_vap_get_bssid(sm->vap, bssid);
    return ieee80211_mlme_disassoc_request(sm->vap, bssid, ASSOC_SM_DISASSOC_REASON,
                                           sm->ticket ? ieee80211_assoc_disassoc_complete : nullptr, sm->ticket);
}

void ieee80211_assoc_state_disassoc_entry(PVOID ctx)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    // The budget covers resends only; the first frame, sent below, is not charged to it. A budget
    // of 2, for example, would allow at most three frames.
    sm->disassoc_budget = WLAN_ASSOC_SM_DISASSOC_BUDGET;
    // Set before the frame is sent, because its completion may start the timer, which posts this
    // event.
    sm->pending_event = IEEE80211_ASSOC_EVENT_TIMEOUT;
    assoc_send_disassoc(sm);
    // We are leaving, so a later start with this entry has to authenticate again.
    assoc_set_entry_state(sm, 0);
    if (assoc_flag(sm, WLAN_ASSOC_SM_SYNC_STOP)) {
        // NdisMSleep takes microseconds, so this is 10 ms. It holds up the machine's own queue,
        // and the TIMEOUT is then posted directly instead of through the timer.
        NdisMSleep(10 * 1000);
        assoc_post(sm, IEEE80211_ASSOC_EVENT_TIMEOUT);
    } else {
        OS_TIMER_START(&sm->timer, ASSOC_SM_DISASSOC_RESEND_MS);
    }
}

void ieee80211_assoc_state_disassoc_exit(PVOID ctx) { OS_TIMER_CANCEL(&assoc_of(ctx)->timer); }

int ieee80211_assoc_state_disassoc_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    switch (event) {
    case IEEE80211_ASSOC_EVENT_DISASSOC_SENT:
    case IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST:
        assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
        return 1;
    case IEEE80211_ASSOC_EVENT_TIMEOUT:
        if (sm->disassoc_budget == 0) {
            assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
            return 1;
        }
        // A resend that is refused is not tried again: the machine goes to INIT with the budget
        // left over.
        if (assoc_send_disassoc(sm) != 0) {
            assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
            return 1;
        }
        sm->disassoc_budget--;
        return 1;
    default:
        return 0;
    }
}

// ---- MLME_WAIT ------------------------------------------------------------------------------------
void ieee80211_assoc_state_mlme_wait_entry(PVOID ctx)
{
    // RECONNECT_REQUEST serves as the poll tick here: every 10 ms the machine asks whether the
    // MLME is done.
    assoc_arm(assoc_of(ctx), IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST, ASSOC_SM_MLME_POLL_MS);
}

int ieee80211_assoc_state_mlme_wait_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_assoc_sm *sm = assoc_of(ctx);
    // Other events go unhandled while waiting. A stop that arrives now still takes effect, since
    // wlan_assoc_sm_stop has already set STOPPING and INIT reads that flag.
    if (event != IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST)
        return 0;
    if (wlan_mlme_operation_in_progress(sm->vap))
        assoc_arm(sm, IEEE80211_ASSOC_EVENT_RECONNECT_REQUEST, ASSOC_SM_MLME_POLL_MS);
    else
        assoc_goto(sm, IEEE80211_ASSOC_STATE_INIT);
    return 1;
}

// No state has a parent, so an event that a routine returns 0 for has no outer state to handle it.
// The last three columns are the entry, exit and event routines; INIT, AUTH and MLME_WAIT have no
// exit routine.
const ieee80211_state_info g_assoc_states[IEEE80211_ASSOC_STATE_COUNT] = {
    {IEEE80211_ASSOC_STATE_INIT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "INIT", ieee80211_assoc_state_init_entry,
     nullptr, ieee80211_assoc_state_init_event},
    {IEEE80211_ASSOC_STATE_JOIN, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "JOIN", ieee80211_assoc_state_join_entry,
     ieee80211_assoc_state_join_exit, ieee80211_assoc_state_join_event},
    {IEEE80211_ASSOC_STATE_AUTH, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "AUTH", ieee80211_assoc_state_auth_entry,
     nullptr, ieee80211_assoc_state_auth_event},
    {IEEE80211_ASSOC_STATE_ASSOC, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "ASSOC", ieee80211_assoc_state_assoc_entry,
     ieee80211_assoc_state_assoc_exit, ieee80211_assoc_state_assoc_event},
    {IEEE80211_ASSOC_STATE_RUN, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "RUN", ieee80211_assoc_state_run_entry,
     ieee80211_assoc_state_run_exit, ieee80211_assoc_state_run_event},
    {IEEE80211_ASSOC_STATE_DISASSOC, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "DISASSOC",
     ieee80211_assoc_state_disassoc_entry, ieee80211_assoc_state_disassoc_exit, ieee80211_assoc_state_disassoc_event},
    {IEEE80211_ASSOC_STATE_MLME_WAIT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "MLME_WAIT",
     ieee80211_assoc_state_mlme_wait_entry, nullptr, ieee80211_assoc_state_mlme_wait_event},
};

// ---- Handlers on the vap ----------------------------------------------------------------------------
void ieee80211_assoc_join_complete(PVOID arg, int status)
{
    // The vap handlers only record the outcome and post an event; the decision is made later in
    // the state routine, one event at a time.
    wlan_assoc_sm *sm = static_cast<wlan_assoc_sm *>(arg);
    if (assoc_own_cancel(sm, status))
        return;
    // Stored before the post, as the state routine and the notices it sends read it.
    sm->last_status = static_cast<UCHAR>(status);
    assoc_post(sm, status == 0 ? IEEE80211_ASSOC_EVENT_JOIN_SUCCESS : IEEE80211_ASSOC_EVENT_JOIN_FAIL);
}

void ieee80211_assoc_auth_complete(PVOID arg, int status)
{
    wlan_assoc_sm *sm = static_cast<wlan_assoc_sm *>(arg);
    if (assoc_own_cancel(sm, status))
        return;
    sm->last_status = static_cast<UCHAR>(status);
    if (status == 0) {
        // Set before the post: the ASSOC entry routine reads the state to choose between
        // association and reassociation.
        assoc_set_entry_state(sm, 1);
        assoc_post(sm, IEEE80211_ASSOC_EVENT_AUTH_SUCCESS);
    } else {
        assoc_post(sm, IEEE80211_ASSOC_EVENT_AUTH_FAIL);
    }
}

void ieee80211_assoc_assoc_complete(PVOID arg, int status, USHORT, wbuf *)
{
    wlan_assoc_sm *sm = static_cast<wlan_assoc_sm *>(arg);
    if (assoc_own_cancel(sm, status))
        return;
    sm->last_status = static_cast<UCHAR>(status);
    if (status == 0) {
        // Serves both association and reassociation, as both slots point here. From now on a new
        // start with this entry skips authentication and reassociates, until something sets the
        // state back to 0.
        assoc_set_entry_state(sm, 2);
        assoc_post(sm, IEEE80211_ASSOC_EVENT_ASSOC_SUCCESS);
    } else {
        assoc_post(sm, IEEE80211_ASSOC_EVENT_ASSOC_FAIL);
    }
}

void ieee80211_assoc_deauth_indication(PVOID arg, const UCHAR *, USHORT reason)
{
    wlan_assoc_sm *sm = static_cast<wlan_assoc_sm *>(arg);
    // The reason must be in place before the event: assoc_run_dropped chooses between
    // reconnecting, quick rejoining and giving up by it.
    sm->last_status = static_cast<UCHAR>(reason);
    assoc_set_entry_state(sm, 0);
    assoc_post(sm, IEEE80211_ASSOC_EVENT_DEAUTH);
}

void ieee80211_assoc_disassoc_indication(PVOID arg, const UCHAR *, USHORT reason)
{
    wlan_assoc_sm *sm = static_cast<wlan_assoc_sm *>(arg);
    sm->last_status = static_cast<UCHAR>(reason);
    assoc_set_entry_state(sm, 0);
    assoc_post(sm, IEEE80211_ASSOC_EVENT_DISASSOC);
}

void ieee80211_assoc_beacon_miss(ieee80211vap *, PVOID arg, PVOID)
{
    assoc_post(static_cast<wlan_assoc_sm *>(arg), IEEE80211_ASSOC_EVENT_BEACON_MISS);
}

void ieee80211_assoc_rejoin(ieee80211vap *, PVOID arg, PVOID)
{
    assoc_post(static_cast<wlan_assoc_sm *>(arg), IEEE80211_ASSOC_EVENT_REJOIN);
}

void ieee80211_assoc_timer(PVOID, PVOID arg, PVOID, PVOID)
{
    wlan_assoc_sm *sm = static_cast<wlan_assoc_sm *>(arg);
    // The timer does no work of its own, which keeps all state changes on the machine's queue.
    assoc_post(sm, sm->pending_event);
}

} // namespace

void ieee80211_sm_debug_print(PVOID, const char *format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
}

wlan_assoc_sm *wlan_assoc_sm_create(PVOID osh, ieee80211vap *vap)
{
    auto *sm = static_cast<wlan_assoc_sm *>(OS_MEM_ALLOC(osh, sizeof(wlan_assoc_sm), 0));
    if (!sm)
        return nullptr;
    // Everything starts as zero: no flags, no scan entry, no owner callback, and null in the
    // handler slots that are not filled below.
    std::memset(static_cast<void *>(sm), 0, sizeof *sm);
    sm->osh = osh;
    sm->vap = vap;
    qfw_os_spinlock_init(&sm->lock);
    sm->hsm = ieee80211_sm_create(osh, "assoc", sm, IEEE80211_ASSOC_STATE_INIT, g_assoc_states,
                                  IEEE80211_ASSOC_STATE_COUNT, ASSOC_SM_QUEUE_COUNT, 0, OS_MESGQ_TYPE_HIGH_PRIORITY,
                                  0, ieee80211_sm_debug_print, g_assoc_event_names,
                                  sizeof g_assoc_event_names / sizeof g_assoc_event_names[0]);
    if (!sm->hsm) {
        // Undone by hand and not with wlan_assoc_sm_delete, which would cancel a timer that has
        // not been set up yet and delete a null state machine.
        qfw_os_lock_destroy(&sm->lock);
        OS_MEM_FREE(sm);
        return nullptr;
    }
    sm->max_join_attempts = WLAN_ASSOC_SM_MAX_JOIN;
    sm->max_assoc_attempts = WLAN_ASSOC_SM_MAX_ASSOC;
    sm->max_auth_attempts = WLAN_ASSOC_SM_MAX_AUTH;
    sm->join_timeout = WLAN_ASSOC_SM_JOIN_TIMEOUT;
    sm->request_timeout = WLAN_ASSOC_SM_REQUEST_TIMEOUT;
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(osh), &sm->timer, ieee80211_assoc_timer, sm);
    // The ticket is taken once and kept for the machine's whole life; every disassociation frame
    // it sends carries the same one.
    sm->ticket = assoc_ticket_take(sm);

    // The slots are untyped, so the compiler does not check these signatures: a handler whose
    // parameters change must still match what the MLME calls.
    sm->mlme_table.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&ieee80211_assoc_join_complete);
    sm->mlme_table.slots[IEEE80211_MLME_SLOT_AUTH_COMPLETE] = reinterpret_cast<PVOID>(&ieee80211_assoc_auth_complete);
    sm->mlme_table.slots[IEEE80211_MLME_SLOT_ASSOC_COMPLETE] =
        reinterpret_cast<PVOID>(&ieee80211_assoc_assoc_complete);
    sm->mlme_table.slots[IEEE80211_MLME_SLOT_REASSOC_COMPLETE] =
        reinterpret_cast<PVOID>(&ieee80211_assoc_assoc_complete);
    sm->mlme_table.slots[IEEE80211_MLME_SLOT_DEAUTH_INDICATION] =
        reinterpret_cast<PVOID>(&ieee80211_assoc_deauth_indication);
    sm->mlme_table.slots[IEEE80211_MLME_SLOT_DISASSOC_INDICATION] =
        reinterpret_cast<PVOID>(&ieee80211_assoc_disassoc_indication);
    sm->misc_table.slots[WLAN_ASSOC_SM_MISC_SLOT_BEACON_MISS] = ieee80211_assoc_beacon_miss;
    sm->misc_table.slots[WLAN_ASSOC_SM_MISC_SLOT_REJOIN] = ieee80211_assoc_rejoin;
    // A machine whose tables are not on the vap would never hear a
    // completion: refuse to create it.
    sm->mlme_registered = wlan_vap_register_mlme_event_handlers(vap, sm, &sm->mlme_table) == 0;
    // The second table is registered only after the first, so misc_registered alone says that both
    // are in place. On failure the delete uses the two flags to unregister just what was
    // registered.
    sm->misc_registered = sm->mlme_registered && wlan_vap_register_misc_event_handlers(vap, sm, &sm->misc_table) == 0;
    if (!sm->misc_registered) {
        wlan_assoc_sm_delete(sm);
        return nullptr;
    }
    return sm;
}

void wlan_assoc_sm_delete(wlan_assoc_sm *sm)
{
    if (!sm)
        return;
    // The ticket goes first: after this a late frame completion can neither post to the machine
    // nor start the timer that is stopped next.
    assoc_ticket_drop(sm->ticket);
    OS_TIMER_CANCEL(&sm->timer);
    // The cancel may come too late for a callback that is already running, and that callback uses
    // both sm and its state machine, so wait for it before either is freed.
    MpTimerWaitForCallback(&sm->timer);
    if (sm->mlme_registered)
        wlan_vap_unregister_mlme_event_handlers(sm->vap, sm, &sm->mlme_table);
    if (sm->misc_registered)
        wlan_vap_unregister_misc_event_handlers(sm->vap, sm, &sm->misc_table);
    // Deleted only after the timer and the vap handlers are detached, since they post to it.
    ieee80211_sm_delete(sm->hsm);
    if (sm->scan_entry)
        wlan_scan_entry_remove_reference(sm->scan_entry, "wlan_assoc_sm_delete", __LINE__);
    qfw_os_lock_destroy(&sm->lock);
    OS_MEM_FREE(sm);
}

int wlan_assoc_sm_register_event_handler(wlan_assoc_sm *sm, PVOID arg, wlan_assoc_sm_event_handler fn)
{
    // There is one owner callback, and a new one replaces it. The argument is stored before the
    // function, and a null function turns the notices off. Register before the start, or early
    // notices are lost.
    sm->notify_arg = arg;
    sm->notify_fn = fn;
    return 0;
}

int wlan_assoc_sm_start(wlan_assoc_sm *sm, ieee80211_scan_entry *se, const UCHAR *prevBssid)
{
    if (!se)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    qfw_os_spin_lock(&sm->lock);
    // Tested and set under one hold of the lock, so of two starts at the same time only one gets
    // through. STARTED stays set until INIT is entered at the end of the run.
    if (flags_load(sm) & WLAN_ASSOC_SM_STARTED) {
        qfw_os_spin_unlock(&sm->lock);
        return static_cast<int>(STATUS_INVALID_DEVICE_STATE);
    }
    InterlockedExchange(&sm->flags, static_cast<LONG>(flags_load(sm) | WLAN_ASSOC_SM_STARTED));
    qfw_os_spin_unlock(&sm->lock);
    // Without a previous BSSID the one from an earlier start stays in place; it is used only when
    // a reassociation is sent.
    if (prevBssid)
        std::memcpy(sm->prev_bssid, prevBssid, 6);
    ieee80211_sm_reset(sm->hsm, IEEE80211_ASSOC_STATE_INIT, nullptr);
    // A reference still held from a start whose INIT never ran goes first.
    if (sm->scan_entry)
        wlan_scan_entry_remove_reference(sm->scan_entry, "wlan_assoc_sm_start", __LINE__);
    // The machine keeps its own reference for as long as scan_entry points here; INIT or the
    // delete releases it.
    wlan_scan_entry_add_reference(se, "wlan_assoc_sm_start", __LINE__);
    sm->scan_entry = se;
    assoc_post(sm, wlan_scan_entry_assoc_state(se) == 2 ? IEEE80211_ASSOC_EVENT_REASSOC_REQUEST
                                                         : IEEE80211_ASSOC_EVENT_CONNECT_REQUEST);
    return 0;
}

int wlan_assoc_sm_stop(wlan_assoc_sm *sm, ULONG flags)
{
    qfw_os_spin_lock(&sm->lock);
    const ULONG f = flags_load(sm);
    // A second stop is refused while the first is under way, so it cannot add SYNC_STOP to a stop
    // that began without it.
    if (!(f & WLAN_ASSOC_SM_STARTED) || (f & WLAN_ASSOC_SM_STOPPING)) {
        qfw_os_spin_unlock(&sm->lock);
        return static_cast<int>(STATUS_INVALID_DEVICE_STATE);
    }
    ULONG set = WLAN_ASSOC_SM_STOPPING;
    if (flags & WLAN_ASSOC_SM_STOP_SYNC)
        set |= WLAN_ASSOC_SM_SYNC_STOP;
    // The flags are set before the event is posted, so whichever way the machine reaches INIT, it
    // reports STOPPED. A return of 0 means only that the stop is queued; the end comes with that
    // notice.
    InterlockedExchange(&sm->flags, static_cast<LONG>(f | set));
    qfw_os_spin_unlock(&sm->lock);
    // The framework has no synchronous delivery here: a synchronous stop is
    // posted like any other and keeps its flag, which selects the forced
    // BSS stop and the short disassociation wait.
    assoc_post(sm, (flags & WLAN_ASSOC_SM_STOP_DISASSOC) ? IEEE80211_ASSOC_EVENT_DISASSOC_REQUEST
                                                         : IEEE80211_ASSOC_EVENT_DISCONNECT_REQUEST);
    return 0;
}

// The state at this moment: events still in the queue, such as a start or stop just posted, do not
// show yet.
UCHAR wlan_assoc_sm_state(const wlan_assoc_sm *sm) { return ieee80211_sm_get_curstate(sm->hsm); }
