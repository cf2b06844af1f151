// The connection machine "connection": eight flat states, events queued and
// handled one at a time on the machine's queue, an event timer that posts a
// pending event and a periodic link check.
#include "umac/connection/ieee80211_connection_sm.h"
#include <cstring>
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Handed to ieee80211_sm_create as the size of the machine's event queue.
constexpr USHORT CONN_SM_QUEUE_COUNT = 16;
// A scan of another requestor ended: only CONNECTED acts on it, with the
// 20/40 coexistence report. The machine's own scans end with SCAN_END.
constexpr USHORT CONN_EVENT_FOREIGN_SCAN_END = 14;
// Waited after a refused scan start and after the machine's own scan was cancelled, before SCAN is
// entered again.
constexpr ULONG CONN_SCAN_RESTART_MS = 3000;
constexpr ULONG CONN_STATE_CHECK_MS = 200;
// One wait is armed before the first round is counted, so the pause is four waits long: 200 ms
// plus 3 times 200 ms, 800 ms before CONNECTING.
constexpr USHORT CONN_STATE_CHECK_ROUNDS = 3;
constexpr ULONG CONN_RSSI_CHANGE_MIN_MS = 10000;
// Added to the time since the last full scan, so that entries heard during that scan still fall
// within the coexistence report's age limit.
constexpr ULONG CONN_COEX_AGE_MS = 60000;
constexpr ULONG CONN_SCAN_PRIORITY = 1;
constexpr ULONG CONN_SCAN_PRIORITY_FORCED_ROAM = 3;
constexpr ULONG CONN_SCAN_FLAGS = 0x8E;    // active, both bands, wildcard probe
constexpr ULONG CONN_IE_BUF = 256;
constexpr ULONG CONN_STATUS_BAD_PARAM = 0xC000000D;
constexpr ULONG CONN_STATUS_TOO_MANY = 0x3FFFFFF3;
constexpr ULONG VAP_PARAM_RECONNECT = 67;
// The device's 20/40 coexistence handling and the channel kinds it covers.
constexpr ULONG CONN_CHAN_5GHZ = 0x100;
constexpr ULONG CONN_CHAN_HT_ANY = 0x70000;

// Indexed by event number, with an empty slot for 0. It has 14 entries, 0 to 13, so the private
// event CONN_EVENT_FOREIGN_SCAN_END (14) has no name here; the length goes to ieee80211_sm_create
// along with the table. A new event name has to be put at its number's place.
const char *const g_conn_event_names[] = {
    "",          "CONNECT_REQUEST", "DISCONNECT_REQUEST", "SCAN_END",       "ASSOC_SUCCESS",
    "ASSOC_FAILED", "BGSCAN_START", "DISCONNECTED",       "SCAN_CANCELLED", "SCAN_START",
    "SCAN_RESTART", "ROAM_CHECK",   "STATE_CHECK_TIMEOUT", "SCAN_FOREIGN_CHANNEL",
};

wlan_connection_sm *conn_of(PVOID ctx) { return static_cast<wlan_connection_sm *>(ctx); }
// Cut to 32 bits, so times are to be compared by unsigned subtraction, which survives the wrap:
// from 0xFFFFFF00 to 0x00000100 gives 0x200, that is 512 ms.
ULONG conn_now() { return static_cast<ULONG>(OS_GET_UPTIME_MS()); }

// The flags are read outside the lock (the timers and handlers), so every
// access is atomic.
template <typename T> ULONG flags_load(const T *sm)
{
    // OR with 0 leaves the flags unchanged and returns them, which makes it an atomic read; the
    // const_cast is there because the interlocked call wants a writable pointer.
    return static_cast<ULONG>(InterlockedOr(const_cast<volatile LONG *>(&sm->flags), 0));
}

// Flags change under the machine's lock: start, stop and the association
// handler run outside the machine's queue.
void conn_flags_set(wlan_connection_sm *sm, ULONG bits)
{
    // The lock makes the read and the write back one step; without it two writers could each store
    // a value lacking the other's bit. The lock is taken here, so a caller must not hold it
    // already; code that does hold it exchanges the flags directly.
    qfw_os_spin_lock(&sm->lock);
    InterlockedExchange(&sm->flags, static_cast<LONG>(flags_load(sm) | bits));
    qfw_os_spin_unlock(&sm->lock);
}
void conn_flags_clear(wlan_connection_sm *sm, ULONG bits)
{
    qfw_os_spin_lock(&sm->lock);
    InterlockedExchange(&sm->flags, static_cast<LONG>(flags_load(sm) & ~bits));
    qfw_os_spin_unlock(&sm->lock);
}
// With several bits given, this is true as soon as one of them is set.
bool conn_flag(const wlan_connection_sm *sm, ULONG bit) { return (flags_load(sm) & bit) != 0; }

// Events travel without a payload, so what a state handler needs besides the number, such as the
// association result, must be stored in the machine before the post.
void conn_post(wlan_connection_sm *sm, USHORT event) { ieee80211_sm_dispatch(sm->hsm, event, 0, nullptr); }
void conn_goto(wlan_connection_sm *sm, UCHAR state) { ieee80211_sm_transition_to(sm->hsm, state); }

// There is a single slot for the delayed event: arming again replaces the one that was waiting, so
// two delayed events cannot be outstanding at once.
void conn_arm(wlan_connection_sm *sm, UCHAR event, ULONG ms)
{
    // Stored before the timer starts, because a delay of 0 may expire at once and the callback
    // reads this field.
    sm->pending_event = event;
    OS_TIMER_START(&sm->event_timer, ms);
}

void ieee80211_connection_notify(wlan_connection_sm *sm, ULONG type, ULONG data)
{
    if (!sm->notify_fn)
        return;
    // Each notification also carries the last association event's data and status, whatever its
    // own type. The entry pointer is passed without an extra reference, and it is null once the
    // entry has been dropped, as in the STOPPED report from INIT.
    const wlan_connection_sm_event ev{type, data, sm->last_assoc_event.data, sm->cur_entry,
                                      sm->last_assoc_event.status};
    sm->notify_fn(sm, sm->notify_arg, &ev);
}

// Without a current entry the signal counts as 0, which the threshold tests treat as the weakest
// value.
UCHAR conn_entry_rssi(const wlan_connection_sm *sm) { return sm->cur_entry ? wlan_scan_entry_rssi(sm->cur_entry) : 0; }

// Gives back the reference taken in CONNECTING's entry. The pointer is cleared with it, so a
// second call does nothing.
void conn_drop_entry(wlan_connection_sm *sm, const char *func)
{
    if (sm->cur_entry) {
        wlan_scan_entry_remove_reference(sm->cur_entry, func, __LINE__);
        sm->cur_entry = nullptr;
    }
}

void conn_free_candidates(wlan_connection_sm *sm)
{
    // The list hangs on the vap, and the flag records that this machine has built one, so it is
    // freed once per build. The flag has to be still set here; clearing the flags first would
    // leave the list behind.
    if (conn_flag(sm, WLAN_CONNECTION_SM_CANDIDATES_HELD)) {
        wlan_candidate_list_free(sm->vap);
        conn_flags_clear(sm, WLAN_CONNECTION_SM_CANDIDATES_HELD);
    }
    sm->candidate_count = 0;
    sm->candidate_index = 0;
}

// A candidate failed less than the bad-AP hold ago.
bool conn_candidate_bad(const wlan_connection_sm *sm, ieee80211_scan_entry *se)
{
    const ULONGLONG t = wlan_scan_entry_bad_ap_time(se);
    // A time of 0 means no failure is recorded. With the default hold of 30000 ms, an access point
    // that failed at 100000 is refused up to and including 130000 and is usable again at 130001.
    return t != 0 && OS_GET_UPTIME_MS() - t <= sm->bad_ap_timeout;
}

// Builds the candidate list: true when it holds a usable candidate.
bool ieee80211_connection_build_candidates(wlan_connection_sm *sm)
{
    // The old list goes first, so entries fetched from it must not be used after this call, and
    // the index starts over.
    conn_free_candidates(sm);
    ULONG age = ieee80211_mlme_elapsed_ms(sm->vap, wlan_get_last_full_scan_time(sm->vap));
    // A machine held to a few channels (a group owner's) never makes a full
    // scan: with no full scan ever made, its entries are dated by its last
    // scan instead, or it would refuse every one and scan until it times out.
    if (age == 0 && sm->num_scan_channels)
        age = ieee80211_mlme_elapsed_ms(sm->vap, wlan_get_scan_start_time(sm->vap));
    // The current entry is passed on only while the association is up; after a loss the list is
    // built without it.
    wlan_candidate_list_build(sm->vap, TRUE, conn_flag(sm, WLAN_CONNECTION_SM_ASSOCIATED) ? sm->cur_entry : nullptr,
                              age);
    // Set as soon as the list exists, even if it turns out empty, so that conn_free_candidates
    // releases it on both ways out.
    conn_flags_set(sm, WLAN_CONNECTION_SM_CANDIDATES_HELD);
    sm->candidate_count = wlan_candidate_list_count(sm->vap);
    for (ULONG i = 0; i < sm->candidate_count; ++i) {
        ieee80211_scan_entry *se = wlan_candidate_list_get(sm->vap, i);
        if (se && !conn_candidate_bad(sm, se)) {
            sm->candidate_index = 0;
            return true;
        }
    }
    // Nothing usable: the list is given back at once, so a false result leaves the count and index
    // at 0 and no list held.
    conn_free_candidates(sm);
    return false;
}

// Decides between another scan and giving up. The time limit is tested only here, when the
// candidates have run out, so an attempt already under way may run past it. With the defaults, a
// link lost at 10000 and a call at 12500 give 2500 ms: the loss is reported (over 2000) and SCAN
// follows. A call at 16001 gives 6001 ms, over 6000, and the machine stops.
void ieee80211_connection_no_candidate(wlan_connection_sm *sm)
{
    ULONG e, limit;
    const ULONG now = conn_now();
    // A lost link is measured from its loss against the reconnect limit, a first connection from
    // the start against the connect limit.
    if (conn_flag(sm, WLAN_CONNECTION_SM_LINK_LOST)) {
        e = now - sm->loss_time;
        limit = sm->reconnect_timeout;
        // A short loss stays unreported: the owner hears of it after the delay, and once per loss,
        // since the flag stays set until an association succeeds or the machine reaches INIT.
        if (e > sm->loss_report_delay && !conn_flag(sm, WLAN_CONNECTION_SM_LOSS_REPORTED)) {
            ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_LINK_LOST, 0);
            conn_flags_set(sm, WLAN_CONNECTION_SM_LOSS_REPORTED);
        }
    } else {
        e = now - sm->start_time;
        limit = sm->connect_timeout;
    }
    if (e > limit) {
        // Stored before the transition because INIT's entry reports it to the owner and then has
        // no other way to tell the two timeouts apart.
        sm->stop_reason = conn_flag(sm, WLAN_CONNECTION_SM_LINK_LOST) ? WLAN_CONNECTION_SM_STOP_RECONNECT_TIMEOUT
                                                                     : WLAN_CONNECTION_SM_STOP_CONNECT_TIMEOUT;
        conn_goto(sm, IEEE80211_CONNECTION_STATE_INIT);
    } else {
        conn_goto(sm, IEEE80211_CONNECTION_STATE_SCAN);
    }
}

// Builds and goes to CONNECTING with a candidate, else to `otherwise`
// (255: the no-candidate step).
void conn_build_and_connect(wlan_connection_sm *sm, UCHAR otherwise)
{
    // A successful build leaves candidate_index at 0, which is where CONNECTING's entry picks its
    // candidate.
    if (ieee80211_connection_build_candidates(sm))
        conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTING);
    else if (otherwise == IEEE80211_HSM_STATE_NONE)
        ieee80211_connection_no_candidate(sm);
    else
        conn_goto(sm, otherwise);
}

int conn_cancel_scan(wlan_connection_sm *sm, ULONG mode)
{
    return wlan_scan_cancel(sm->vap, sm->scan_requestor, WLAN_SCAN_CANCEL_ALL, mode);
}
// A synchronous stop asks for cancel mode 2; otherwise mode 0 is used.
ULONG conn_cancel_mode(const wlan_connection_sm *sm) { return conn_flag(sm, WLAN_CONNECTION_SM_SYNC_STOP) ? 2 : 0; }

// Whether the machine's last scan is still queued or running: only its end
// moves the machine, so only then does a cancel end in SCAN_END or
// SCAN_CANCELLED. A cancel that removed nothing also answers 0.
bool conn_own_scan_pending(const wlan_connection_sm *sm)
{
    // The scheduler writes this id from outside the machine's queue, hence the acquire load. 0
    // means that no scan of this machine has been given an id yet.
    const ULONG id = __atomic_load_n(&sm->scan_id, __ATOMIC_ACQUIRE);
    ieee80211_scan_info info;
    // The request is looked up for its result alone: 0 means that the scheduler still knows the
    // id. The info itself is not used.
    return id != 0 && wlan_scan_get_request_info(sm->vap, id, &info) == 0;
}

// Cancels the vap's scans; true when the machine is to wait in
// SCAN_CANCELLING for its own scan's end, which would otherwise never come.
bool conn_cancel_started(wlan_connection_sm *sm, ULONG mode)
{
    // Asked before the cancel, because afterwards the request may already be gone and the answer
    // would be false although its end event is still on the way.
    const bool pending = conn_own_scan_pending(sm);
    return conn_cancel_scan(sm, mode) == 0 && pending;
}

// Holds one scan's parameters and the SSID and element buffers they refer to, so a single
// allocation and a single free cover them all. The channel list is the exception: it points into
// the machine.
struct conn_scan_request {
    ieee80211_scan_params params;
    ieee80211_ssid desired[IEEE80211_SCAN_MAX_SSID];
    ieee80211_scan_ssid ssids[IEEE80211_SCAN_MAX_SSID];
    UCHAR ie[CONN_IE_BUF];
};

// Starts the scan of SCAN (background false) or BGSCAN: wlan_scan_start's
// result, or STATUS_INSUFFICIENT_RESOURCES when no record could be had.
int conn_start_scan(wlan_connection_sm *sm, bool background)
{
    // The caller can tell this failure from a refused scan by its status; SCAN's entry arms no
    // retry for it.
    auto *r = static_cast<conn_scan_request *>(OS_MEM_ALLOC(sm->osh, sizeof(conn_scan_request), 0));
    if (!r)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    int n = ieee80211_get_desired_ssidlist(sm->vap, r->desired, IEEE80211_SCAN_MAX_SSID);
    // A failed query counts as no desired SSID, and the next test caps the count at the size of
    // both arrays.
    if (n < 0)
        n = 0;
    if (n > IEEE80211_SCAN_MAX_SSID)
        n = IEEE80211_SCAN_MAX_SSID;
    for (int i = 0; i < n; ++i) {
        // The length is cut to what the scan record holds, so the copy below cannot run past
        // ssids[i].ssid.
        const ULONG len = r->desired[i].len <= IEEE80211_SCAN_SSID_LEN ? r->desired[i].len : IEEE80211_SCAN_SSID_LEN;
        r->ssids[i].len = len;
        std::memcpy(r->ssids[i].ssid, r->desired[i].ssid, len);
    }
    ieee80211_scan_params *p = &r->params;
    ULONG priority = CONN_SCAN_PRIORITY;
    if (!background) {
        wlan_set_default_scan_parameters(sm->vap, p, 1, TRUE, TRUE, FALSE, TRUE, static_cast<ULONG>(n), r->ssids, 0);
        // A foreground scan stays a fixed 100 ms on each active channel, as minimum and maximum
        // are equal; a background scan takes its range from the machine's parameters.
        p->min_dwell_time_active = p->max_dwell_time_active = 100;
        p->flags = CONN_SCAN_FLAGS;
        // The vap may already be connected when this machine scans in the foreground; the scan
        // then gets the repeater type instead.
        p->type = ieee80211_vap_is_connected(sm->vap) ? IEEE80211_SCAN_REPEATER : IEEE80211_SCAN_FOREGROUND;
        // After the access point has sent the station away, the scan is raised from priority 1 to
        // 3.
        if (conn_flag(sm, WLAN_CONNECTION_SM_ROAM_FORCED))
            priority = CONN_SCAN_PRIORITY_FORCED_ROAM;
    } else {
        // True at or below the forced threshold, and also without a current entry, since the
        // signal then counts as 0.
        const BOOLEAN forced = conn_entry_rssi(sm) <= sm->bgscan_forced_rssi;
        wlan_set_default_scan_parameters(sm->vap, p, 1, TRUE, forced, TRUE, TRUE, static_cast<ULONG>(n), r->ssids, 1);
        p->min_dwell_time_active = static_cast<LONG>(sm->bgscan_min_dwell);
        p->max_dwell_time_active = static_cast<LONG>(sm->bgscan_max_dwell);
        p->min_rest_time = static_cast<LONG>(sm->bgscan_min_rest);
        p->max_rest_time = static_cast<LONG>(sm->bgscan_max_rest);
        p->repeat_probe_time = 0;
        p->min_beacon_count = 0;
        // Adds to the flags the defaults have set, whereas the foreground branch replaces them.
        p->flags |= CONN_SCAN_FLAGS;
        p->type = IEEE80211_SCAN_BACKGROUND;
    }
    // An empty channel set is passed as count 0 with a null list, not as a pointer to stale
    // entries in scan_channels.
    p->num_channels = sm->num_scan_channels;
    p->chan_list = sm->num_scan_channels ? sm->scan_channels : nullptr;
    ULONG ieLen = 0;
    // The extra elements are optional: if the query fails, yields nothing or reports more than the
    // buffer's 256 bytes, the scan is started without them.
    if (wlan_mlme_get_additional_ie(sm->vap, r->ie, &ieLen, CONN_IE_BUF) == STATUS_SUCCESS && ieLen &&
        ieLen <= CONN_IE_BUF) {
        p->ie_len = ieLen;
        p->ie_data = r->ie;
    }
    // The scheduler stores the id before it queues the scan, so the scan's
    // first event already finds it.
    const int rc = wlan_scan_start(sm->vap, p, sm->scan_requestor, priority, &sm->scan_id);
    OS_MEM_FREE(r);
    return rc;
}

// ---- INIT -----------------------------------------------------------------------------------------
void ieee80211_connection_state_init_entry(PVOID ctx)
{
    wlan_connection_sm *sm = conn_of(ctx);
    wlan_mlme_stop_bss(sm->vap, 0x4);
    // Has to come before the flags are zeroed, because the held flag decides whether there is a
    // list to free.
    conn_free_candidates(sm);
    conn_drop_entry(sm, "ieee80211_connection_state_init_entry");
    qfw_os_spin_lock(&sm->lock);
    // Clears STARTED and STOPPING together, so by the time the owner hears STOPPED,
    // wlan_connection_sm_is_started answers 0 and a new start is accepted.
    InterlockedExchange(&sm->flags, 0);
    qfw_os_spin_unlock(&sm->lock);
    // With a zeroed address, the first success after the next start does not match as the same
    // access point and is reported as CONNECTED.
    std::memset(sm->prev_bssid, 0, sizeof sm->prev_bssid);
    // stop_reason is read here, so whoever sends the machine to INIT with a reason has to store it
    // before the transition.
    ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_STOPPED, sm->stop_reason);
}

// True if no particular access point is asked for: the desired list is empty, or each address that
// can be read from it is the broadcast address. Entries that cannot be read are skipped.
bool conn_desired_bssid_any(wlan_connection_sm *sm)
{
    const int n = wlan_aplist_get_desired_bssid_count(sm->vap);
    for (int i = 0; i < n; ++i) {
        UCHAR *b = nullptr;
        if (wlan_aplist_get_desired_bssid(sm->vap, i, &b) != 0 || !b)
            continue;
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (std::memcmp(b, bcast, 6) != 0)
            return false;
    }
    return true;
}

int ieee80211_connection_state_init_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_connection_sm *sm = conn_of(ctx);
    if (event != IEEE80211_CONNECTION_EVENT_CONNECT_REQUEST)
        return 0;
    // Age of the scan table, counted from the last scan's start and wrapping as conn_now does.
    const ULONG e = conn_now() - static_cast<ULONG>(wlan_get_scan_start_time(sm->vap));
    // Old results are worth a scan first only when any access point will do. With the default age
    // of 60000, a scan 70 s old leads to SCAN and one 10 s old to a try with the known entries; a
    // particular BSSID is tried from the table whatever its age.
    if (e > sm->scan_age && conn_desired_bssid_any(sm))
        conn_goto(sm, IEEE80211_CONNECTION_STATE_SCAN);
    else
        conn_build_and_connect(sm, IEEE80211_CONNECTION_STATE_SCAN);
    return 1;
}

// ---- SCAN -----------------------------------------------------------------------------------------
void ieee80211_connection_state_scan_entry(PVOID ctx)
{
    wlan_connection_sm *sm = conn_of(ctx);
    const int rc = conn_start_scan(sm, false);
    if (rc == static_cast<int>(STATUS_INSUFFICIENT_RESOURCES))
        return; // no record: wait for another event
    if (rc != 0) {
        // A refused start is tried again in 3 s and counted. SCAN_RESTART gives up once the count
        // reaches the maximum; a start that succeeds sets it back to 0.
        conn_arm(sm, IEEE80211_CONNECTION_EVENT_SCAN_RESTART, CONN_SCAN_RESTART_MS);
        sm->scan_retries++;
    } else {
        sm->scan_retries = 0;
    }
}

void ieee80211_connection_state_scan_exit(PVOID ctx)
{
    wlan_connection_sm *sm = conn_of(ctx);
    // Leaving for INIT must not leave a scan running. The other ways out keep scans going, as the
    // scan has then ended or its cancel is being waited for.
    if (ieee80211_sm_get_nextstate(sm->hsm) == IEEE80211_CONNECTION_STATE_INIT)
        conn_cancel_scan(sm, 0);
}

int ieee80211_connection_state_scan_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_connection_sm *sm = conn_of(ctx);
    switch (event) {
    case IEEE80211_CONNECTION_EVENT_DISCONNECT_REQUEST:
        // With the machine's own scan still pending, INIT has to wait for its end event; otherwise
        // that event would arrive after the stop was reported.
        conn_goto(sm, conn_cancel_started(sm, conn_cancel_mode(sm)) ? IEEE80211_CONNECTION_STATE_SCAN_CANCELLING
                                                                     : IEEE80211_CONNECTION_STATE_INIT);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_END:
        // The end of a scan either yields a candidate or goes to the time-limit step, which may
        // start the next scan.
        conn_build_and_connect(sm, IEEE80211_HSM_STATE_NONE);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_FOREIGN_CHANNEL:
        // During a forced roam the scan is cut short as soon as a usable candidate is known. The
        // order of the tests matters: the list is built before anything is cancelled, so without a
        // candidate the scan goes on.
        if (sm->foreign_channel && conn_flag(sm, WLAN_CONNECTION_SM_LINK_LOST) &&
            conn_flag(sm, WLAN_CONNECTION_SM_ROAM_FORCED) && ieee80211_connection_build_candidates(sm) && conn_cancel_started(sm, 0))
            conn_goto(sm, IEEE80211_CONNECTION_STATE_SCAN_CANCELLING);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_CANCELLED:
        // Someone else ended the scan while this state still needs one, so it is tried again after
        // 3 s. This path leaves scan_retries as it is.
        conn_arm(sm, IEEE80211_CONNECTION_EVENT_SCAN_RESTART, CONN_SCAN_RESTART_MS);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_START:
        // The scan is running, so a restart still waiting in the timer is called off; it would
        // otherwise start a second scan.
        sm->pending_event = 0;
        OS_TIMER_CANCEL(&sm->event_timer);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_RESTART:
        // Trying again needs the transition to the state the machine is already in to run SCAN's
        // entry, which starts the scan.
        if (sm->scan_retries >= WLAN_CONNECTION_SM_MAX_SCAN_RETRIES)
            conn_goto(sm, IEEE80211_CONNECTION_STATE_INIT);
        else
            conn_goto(sm, IEEE80211_CONNECTION_STATE_SCAN);
        return 1;
    default:
        return 0;
    }
}

// ---- CONNECTING -----------------------------------------------------------------------------------
void ieee80211_connection_state_connecting_entry(PVOID ctx)
{
    wlan_connection_sm *sm = conn_of(ctx);
    // The candidate comes from the list built before the transition, so whoever goes to CONNECTING
    // must leave that list and its index in place.
    ieee80211_scan_entry *cand = wlan_candidate_list_get(sm->vap, sm->candidate_index);
    // The previous BSSID is passed only when there was an entry before this one; null keeps the
    // one the association machine has stored. A failed start is turned into an ASSOC_FAILED event
    // through the timer, so it is handled after this entry has finished. By then cur_entry is the
    // new candidate, and it is that one which gets marked as failed.
    if (!cand || wlan_assoc_sm_start(sm->assoc_sm, cand, sm->cur_entry ? sm->prev_bssid : nullptr) != 0)
        conn_arm(sm, IEEE80211_CONNECTION_EVENT_ASSOC_FAILED, 0);
    bool differs = false;
    if (sm->cur_entry) {
        // Compared before the old entry is dropped, as cur_entry is cleared by that.
        differs = sm->cur_entry != cand;
        conn_drop_entry(sm, "ieee80211_connection_state_connecting_entry");
    }
    if (cand) {
        wlan_scan_entry_add_reference(cand, "ieee80211_connection_state_connecting_entry", __LINE__);
        sm->cur_entry = cand;
    }
    // Sent for a change from one access point to another, not for the first one after a start. The
    // event then already carries the new entry.
    if (differs)
        ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_NEW_AP, 0);
}

// Moves the index past the failed candidate and every one that failed
// within the bad-AP hold: true when one is left.
bool conn_next_candidate(wlan_connection_sm *sm)
{
    // With three candidates, the first just failed and the second still on hold, the index goes
    // from 0 over 1 to 2 and the result is true. If that one fails as well, the index reaches the
    // count of 3 and the result is false.
    sm->candidate_index++;
    while (sm->candidate_index < sm->candidate_count) {
        ieee80211_scan_entry *se = wlan_candidate_list_get(sm->vap, sm->candidate_index);
        if (se && !conn_candidate_bad(sm, se))
            return true;
        sm->candidate_index++;
    }
    return false;
}

// Records the failure on the current entry; conn_candidate_bad later reads the time. Without an
// entry there is nothing to mark.
void conn_mark_bad(wlan_connection_sm *sm, ULONGLONG when)
{
    if (!sm->cur_entry)
        return;
    wlan_scan_entry_set_bad_ap_flags(sm->cur_entry, 1);
    wlan_scan_entry_set_bad_ap_time(sm->cur_entry, when);
}

int ieee80211_connection_state_connecting_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_connection_sm *sm = conn_of(ctx);
    switch (event) {
    case IEEE80211_CONNECTION_EVENT_DISCONNECT_REQUEST:
        conn_goto(sm, IEEE80211_CONNECTION_STATE_DISCONNECTING);
        return 1;
    case IEEE80211_CONNECTION_EVENT_ASSOC_SUCCESS: {
        // A later loss is a new one and may be reported again.
        conn_flags_clear(sm, WLAN_CONNECTION_SM_LOSS_REPORTED);
        if (sm->cur_entry) {
            // A success lifts the failure mark this access point may carry from an earlier
            // attempt.
            wlan_scan_entry_set_bad_ap_flags(sm->cur_entry, 0);
            wlan_scan_entry_set_assoc_time(sm->cur_entry, OS_GET_UPTIME_MS());
        }
        UCHAR bssid[6] = {};
        wlan_vap_get_bssid(sm->vap, bssid);
        // Compared here because CONNECTED's entry overwrites prev_bssid with the new address,
        // after which the two would always match.
        const bool same = std::memcmp(sm->prev_bssid, bssid, 6) == 0;
        // 0 means no reference yet: under the policies that watch for signal changes, the first
        // weak reading then starts a background scan at once.
        sm->rssi_reference = 0;
        // Both flags are read before the transition, since CONNECTED's entry clears them and the
        // choice of notification below depends on them.
        const bool lost = conn_flag(sm, WLAN_CONNECTION_SM_LINK_LOST);
        const bool forced = conn_flag(sm, WLAN_CONNECTION_SM_ROAM_FORCED);
        conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTED);
        // A return to the same access point counts as SAME_AP even after a loss, unless the roam
        // was forced. A forced roam is reported as RECONNECTED even if it ends at the same BSSID.
        if (same && !forced)
            ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_SAME_AP, 0);
        else if (lost || forced)
            ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_RECONNECTED, 0);
        else
            ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_CONNECTED, 0);
        return 1;
    }
    case IEEE80211_CONNECTION_EVENT_ASSOC_FAILED:
        // Marked before the search for the next candidate, so that a rebuilt list also leaves this
        // access point out while the hold lasts.
        conn_mark_bad(sm, OS_GET_UPTIME_MS());
        if (conn_next_candidate(sm))
            conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTING);
        else
            ieee80211_connection_no_candidate(sm);
        return 1;
    default:
        return 0;
    }
}

// ---- CONNECTED ------------------------------------------------------------------------------------
void ieee80211_connection_state_connected_entry(PVOID ctx)
{
    wlan_connection_sm *sm = conn_of(ctx);
    // Starts the periodic link check on every entry, also on the way back from BGSCAN, whose exit
    // stopped it.
    OS_TIMER_START(&sm->check_timer, sm->check_period);
    // Kept for the next attempt: it goes along as the previous BSSID and decides whether that
    // attempt ended at the same access point.
    wlan_vap_get_bssid(sm->vap, sm->prev_bssid);
    conn_flags_clear(sm, WLAN_CONNECTION_SM_LINK_LOST | WLAN_CONNECTION_SM_ROAM_FORCED);
}

void ieee80211_connection_check_coexistence(wlan_connection_sm *sm)
{
    ieee80211com *ic = sm->vap->vap_ic;
    const ieee80211_channel *c = ic->ic_curchan;
    // The report is for the 2.4 GHz band and an HT channel, and it is left out when the device is
    // set not to report intolerance.
    if ((ic->ic_flags & IEEE80211_F_NO_INTOLERANT) || !c || (c->chan_flags & CONN_CHAN_5GHZ) ||
        !(c->chan_flags & CONN_CHAN_HT_ANY))
        return;
    StaCoexistenceScanRecord rec{};
    rec.device = ic;
    // If the last full scan was 5 s ago, the limit is 5000 + 60000 = 65000 ms, which reaches back
    // past that scan.
    rec.ageLimit = conn_now() - static_cast<ULONG>(wlan_get_last_full_scan_time(sm->vap)) + CONN_COEX_AGE_MS;
    wlan_scan_table_iterate(sm->vap, StaCoexistenceScanCallback, &rec);
    // The table walk fills the record through the callback; with neither a channel nor an
    // intolerant station found, no frame is sent.
    if (!rec.channelCount && !rec.intolerantCount)
        return;
    if (!sm->vap->vap_bss)
        return;
    ieee80211_action_req req{};
    // Public action 0 is the 20/40 BSS coexistence management frame of IEEE 802.11. arg1 carries
    // the intolerant flag as 0 or 1, arg3 the number of channels in the array passed beside the
    // request.
    req.category = IEEE80211_ACTION_CAT_PUBLIC;
    req.action = 0;
    req.arg1 = rec.intolerantCount != 0;
    req.arg3 = rec.channelCount;
    ieee80211_send_action(sm->vap->vap_bss, &req, rec.channels);
}

// A link that ended in CONNECTED or BGSCAN: loss time and the entry marked bad.
void conn_link_ended(wlan_connection_sm *sm)
{
    // The reconnect timeout and the delay of the loss report count from this moment.
    sm->loss_time = conn_now();
    conn_mark_bad(sm, OS_GET_UPTIME_MS());
}

int ieee80211_connection_state_connected_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_connection_sm *sm = conn_of(ctx);
    switch (event) {
    case IEEE80211_CONNECTION_EVENT_DISCONNECT_REQUEST:
        conn_goto(sm, IEEE80211_CONNECTION_STATE_DISCONNECTING);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_END:
    case CONN_EVENT_FOREIGN_SCAN_END:
        // Any finished scan has refreshed the table, so the report is made for foreign scans too.
        // No state change follows, and the event is returned as not handled.
        ieee80211_connection_check_coexistence(sm);
        return 0;
    case IEEE80211_CONNECTION_EVENT_ASSOC_SUCCESS:
        // The association machine rejoined by itself while this machine stayed in CONNECTED, so
        // there is no transition, just the report.
        ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_SAME_AP, 0);
        return 1;
    case IEEE80211_CONNECTION_EVENT_ASSOC_FAILED: {
        conn_link_ended(sm);
        bool reconnect = false;
        // Two reasons lead to a reconnect: lost beacons, and an access point that sent the station
        // away. The second is reported to the owner at once; the first stays quiet until the
        // no-candidate step finds the delay exceeded. Other reasons end in INIT.
        if (sm->last_assoc_event.data == WLAN_ASSOC_SM_REASON_BEACON_LOST) {
            if (sm->cur_entry)
                wlan_scan_entry_reset_timestamp(sm->cur_entry);
            reconnect = true;
        } else if (sm->last_assoc_event.data == WLAN_ASSOC_SM_REASON_AP_LEFT) {
            if (sm->cur_entry) {
                // The access point itself is working, so the flag that conn_link_ended has just
                // set is taken back.
                wlan_scan_entry_set_bad_ap_flags(sm->cur_entry, 0);
                wlan_scan_entry_reset_timestamp(sm->cur_entry);
            }
            ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_LINK_LOST, 0);
            // LOSS_REPORTED keeps the no-candidate step from sending the same loss again.
            // ROAM_FORCED raises the scan's priority and allows it to be cut short.
            conn_flags_set(sm, WLAN_CONNECTION_SM_LOSS_REPORTED | WLAN_CONNECTION_SM_ROAM_FORCED);
            reconnect = true;
        }
        if (reconnect && wlan_get_param(sm->vap, VAP_PARAM_RECONNECT)) {
            // Set before the build, because from here on the time limit, the stop reason and
            // SCAN_CANCELLING's choice depend on it.
            conn_flags_set(sm, WLAN_CONNECTION_SM_LINK_LOST);
            conn_build_and_connect(sm, IEEE80211_CONNECTION_STATE_SCAN);
        } else {
            conn_flags_clear(sm, WLAN_CONNECTION_SM_LINK_LOST);
            conn_goto(sm, IEEE80211_CONNECTION_STATE_INIT);
        }
        return 1;
    }
    case IEEE80211_CONNECTION_EVENT_BGSCAN_START:
        conn_goto(sm, IEEE80211_CONNECTION_STATE_BGSCAN);
        return 1;
    case IEEE80211_CONNECTION_EVENT_ROAM_CHECK:
        // The list is built with the current entry included, so finding that entry at the top
        // means that nothing better is known, and the link stays.
        if (ieee80211_connection_build_candidates(sm) && wlan_candidate_list_get(sm->vap, sm->candidate_index) != sm->cur_entry)
            conn_goto(sm, IEEE80211_CONNECTION_STATE_ROAM);
        return 1;
    default:
        return 0;
    }
}

// ---- BGSCAN ---------------------------------------------------------------------------------------
void ieee80211_connection_state_bgscan_entry(PVOID ctx) { conn_start_scan(conn_of(ctx), true); }

void ieee80211_connection_state_bgscan_exit(PVOID ctx) { OS_TIMER_CANCEL(&conn_of(ctx)->check_timer); }

int ieee80211_connection_state_bgscan_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_connection_sm *sm = conn_of(ctx);
    switch (event) {
    case IEEE80211_CONNECTION_EVENT_DISCONNECT_REQUEST:
        // Unlike SCAN, this state still has an association, so without a scan to wait for it
        // leaves through DISCONNECTING rather than INIT.
        conn_goto(sm, conn_cancel_started(sm, conn_cancel_mode(sm)) ? IEEE80211_CONNECTION_STATE_SCAN_CANCELLING
                                                                     : IEEE80211_CONNECTION_STATE_DISCONNECTING);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_END: {
        const UCHAR r = conn_entry_rssi(sm);
        // The signal at the end of this scan becomes the reference; the check timer measures later
        // changes against it.
        sm->rssi_reference = r;
        sm->last_bgscan_time = conn_now();
        // With the default threshold of 15, a signal of 16 keeps the link without looking for
        // candidates. At 15 the list is built, and the machine roams if its top entry is another
        // access point.
        if (r > sm->roam_threshold) {
            conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTED);
        } else if (ieee80211_connection_build_candidates(sm)) {
            conn_goto(sm, wlan_candidate_list_get(sm->vap, sm->candidate_index) == sm->cur_entry
                              ? IEEE80211_CONNECTION_STATE_CONNECTED
                              : IEEE80211_CONNECTION_STATE_ROAM);
        } else {
            // Nothing better found: the link stays as it is, and its check
            // (stopped by the exit) watches it again. Staying here would
            // wait for a scan end that no scan is left to give.
            conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTED);
        }
        return 1;
    }
    case IEEE80211_CONNECTION_EVENT_ASSOC_FAILED:
        conn_link_ended(sm);
        if (sm->last_assoc_event.data == WLAN_ASSOC_SM_REASON_BEACON_LOST && sm->cur_entry)
            wlan_scan_entry_reset_timestamp(sm->cur_entry);
        // Set before the cancel, because SCAN_CANCELLING looks at this flag to choose between
        // connecting again and leaving.
        conn_flags_set(sm, WLAN_CONNECTION_SM_LINK_LOST);
        // The running scan is ended first, as its end would otherwise reach a later state. Without
        // one to wait for, the next candidate is tried at once.
        if (conn_cancel_started(sm, 0))
            conn_goto(sm, IEEE80211_CONNECTION_STATE_SCAN_CANCELLING);
        else
            conn_build_and_connect(sm, IEEE80211_CONNECTION_STATE_SCAN);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_CANCELLED:
        conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTED);
        return 1;
    case IEEE80211_CONNECTION_EVENT_SCAN_START:
        return 1;
    default:
        return 0;
    }
}

// ---- DISCONNECTING --------------------------------------------------------------------------------
void ieee80211_connection_state_disconnecting_entry(PVOID ctx)
{
    wlan_connection_sm *sm = conn_of(ctx);
    // The owner wants the link ended, so the access point is to be told; ROAM stops the
    // association machine without this flag.
    ULONG flags = WLAN_ASSOC_SM_STOP_DISASSOC;
    if (conn_flag(sm, WLAN_CONNECTION_SM_SYNC_STOP))
        flags |= WLAN_ASSOC_SM_STOP_SYNC;
    wlan_assoc_sm_stop(sm->assoc_sm, flags);
}

int ieee80211_connection_state_disconnecting_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    // A failure that was already queued when the stop was asked for ends the association just as
    // well as the stop's own completion, so both lead to INIT.
    if (event != IEEE80211_CONNECTION_EVENT_ASSOC_FAILED && event != IEEE80211_CONNECTION_EVENT_DISCONNECTED)
        return 0;
    conn_goto(conn_of(ctx), IEEE80211_CONNECTION_STATE_INIT);
    return 1;
}

// ---- ROAM -----------------------------------------------------------------------------------------
void ieee80211_connection_state_roam_entry(PVOID ctx) { wlan_assoc_sm_stop(conn_of(ctx)->assoc_sm, 0); }

int ieee80211_connection_state_roam_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_connection_sm *sm = conn_of(ctx);
    switch (event) {
    case IEEE80211_CONNECTION_EVENT_DISCONNECT_REQUEST:
        conn_goto(sm, IEEE80211_CONNECTION_STATE_DISCONNECTING);
        return 1;
    case IEEE80211_CONNECTION_EVENT_DISCONNECTED:
        conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTING);
        return 1;
    default:
        return 0;
    }
}

// ---- SCAN_CANCELLING ------------------------------------------------------------------------------
void conn_cancelled_leave(wlan_connection_sm *sm)
{
    // A stop during a background scan still has the association to take down; after a plain scan
    // there is none.
    conn_goto(sm, conn_flag(sm, WLAN_CONNECTION_SM_ASSOCIATED) ? IEEE80211_CONNECTION_STATE_DISCONNECTING
                                                               : IEEE80211_CONNECTION_STATE_INIT);
}

// True if the cancel was made to reconnect sooner. A stop that arrives meanwhile overrides this,
// so the flags are asked again at each event.
bool conn_lost_not_stopping(const wlan_connection_sm *sm)
{
    return !conn_flag(sm, WLAN_CONNECTION_SM_STOPPING) && conn_flag(sm, WLAN_CONNECTION_SM_LINK_LOST);
}

int ieee80211_connection_state_scan_cancelling_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_connection_sm *sm = conn_of(ctx);
    switch (event) {
    case IEEE80211_CONNECTION_EVENT_SCAN_END:
    case IEEE80211_CONNECTION_EVENT_SCAN_CANCELLED:
        // The scan is over: leave for a stop, scan again if the list has become unusable, or
        // connect, with a pause first when foreign_channel is set.
        if (!conn_lost_not_stopping(sm)) {
            conn_cancelled_leave(sm);
        } else if (!ieee80211_connection_build_candidates(sm)) {
            conn_goto(sm, IEEE80211_CONNECTION_STATE_SCAN);
        } else if (sm->foreign_channel) {
            // The list just built is kept over the pause; CONNECTING uses it as it stands.
            sm->wait_count = 0;
            conn_arm(sm, IEEE80211_CONNECTION_EVENT_STATE_CHECK_TIMEOUT, CONN_STATE_CHECK_MS);
        } else {
            conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTING);
        }
        return 1;
    case IEEE80211_CONNECTION_EVENT_STATE_CHECK_TIMEOUT:
        if (!conn_lost_not_stopping(sm)) {
            conn_cancelled_leave(sm);
        } else if (sm->wait_count < CONN_STATE_CHECK_ROUNDS) {
            // The count goes 0, 1, 2, 3 over the first three timeouts, each arming another wait;
            // the fourth connects.
            sm->wait_count++;
            conn_arm(sm, IEEE80211_CONNECTION_EVENT_STATE_CHECK_TIMEOUT, CONN_STATE_CHECK_MS);
        } else {
            conn_goto(sm, IEEE80211_CONNECTION_STATE_CONNECTING);
        }
        return 1;
    case IEEE80211_CONNECTION_EVENT_DISCONNECT_REQUEST:
        // A synchronous stop repeats the cancel in mode 2. There is no transition here: STOPPING
        // is set already, so the scan's end or the next state check leaves.
        if (conn_flag(sm, WLAN_CONNECTION_SM_SYNC_STOP))
            conn_cancel_scan(sm, 2);
        return 0;
    default:
        return 0;
    }
}

// Ties each state to its entry, exit and event routines. All states are flat, with no link to
// another state. SCAN_CANCELLING has neither entry nor exit, so whoever goes there must have
// started the cancel or otherwise know that an end event is coming.
const ieee80211_state_info g_conn_states[IEEE80211_CONNECTION_STATE_COUNT] = {
    {IEEE80211_CONNECTION_STATE_INIT, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "INIT", ieee80211_connection_state_init_entry,
     nullptr, ieee80211_connection_state_init_event},
    {IEEE80211_CONNECTION_STATE_SCAN, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "SCAN", ieee80211_connection_state_scan_entry,
     ieee80211_connection_state_scan_exit, ieee80211_connection_state_scan_event},
    {IEEE80211_CONNECTION_STATE_CONNECTING, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "CONNECTING",
     ieee80211_connection_state_connecting_entry, nullptr, ieee80211_connection_state_connecting_event},
    {IEEE80211_CONNECTION_STATE_CONNECTED, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "CONNECTED",
     ieee80211_connection_state_connected_entry, nullptr, ieee80211_connection_state_connected_event},
    {IEEE80211_CONNECTION_STATE_BGSCAN, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "BGSCAN",
     ieee80211_connection_state_bgscan_entry, ieee80211_connection_state_bgscan_exit, ieee80211_connection_state_bgscan_event},
    {IEEE80211_CONNECTION_STATE_DISCONNECTING, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0,
     "DISCONNECTING", ieee80211_connection_state_disconnecting_entry, nullptr, ieee80211_connection_state_disconnecting_event},
    {IEEE80211_CONNECTION_STATE_ROAM, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "ROAM", ieee80211_connection_state_roam_entry,
     nullptr, ieee80211_connection_state_roam_event},
    {IEEE80211_CONNECTION_STATE_SCAN_CANCELLING, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0,
     "SCAN_CANCELLING", nullptr, nullptr, ieee80211_connection_state_scan_cancelling_event},
};

// ---- Handlers and timers ----------------------------------------------------------------------------
void ieee80211_connection_assoc_event_handler(wlan_assoc_sm *, PVOID arg, const wlan_assoc_sm_event *ev)
{
    wlan_connection_sm *sm = static_cast<wlan_connection_sm *>(arg);
    // Copied before the post, as the queued event carries no data and the state handlers and
    // notifications read the result from here.
    sm->last_assoc_event = *ev;
    switch (ev->type) {
    case WLAN_ASSOC_SM_EVENT_SUCCESS:
        // One bit is set and another cleared under a single hold of the lock, so no other writer
        // gets in between.
        qfw_os_spin_lock(&sm->lock);
        InterlockedExchange(&sm->flags, static_cast<LONG>((flags_load(sm) | WLAN_CONNECTION_SM_ASSOCIATED) &
                                      ~WLAN_CONNECTION_SM_LOSS_REPORTED));
        qfw_os_spin_unlock(&sm->lock);
        conn_post(sm, IEEE80211_CONNECTION_EVENT_ASSOC_SUCCESS);
        break;
    case WLAN_ASSOC_SM_EVENT_FAILED:
        // Cleared before the post, so that a handler running right away already sees the link as
        // down.
        conn_flags_clear(sm, WLAN_CONNECTION_SM_ASSOCIATED);
        conn_post(sm, IEEE80211_CONNECTION_EVENT_ASSOC_FAILED);
        break;
    case WLAN_ASSOC_SM_EVENT_STOPPED:
        conn_flags_clear(sm, WLAN_CONNECTION_SM_ASSOCIATED);
        conn_post(sm, IEEE80211_CONNECTION_EVENT_DISCONNECTED);
        break;
    case WLAN_ASSOC_SM_EVENT_REJOIN:
        // The association machine is repairing the link by itself, so the owner is told directly
        // and no state changes.
        ieee80211_connection_notify(sm, WLAN_CONNECTION_SM_EVENT_REJOIN, 0);
        break;
    default:
        break;
    }
}

void ieee80211_connection_scan_event_handler(ieee80211vap *, PVOID event, PVOID arg)
{
    wlan_connection_sm *sm = static_cast<wlan_connection_sm *>(arg);
    const auto *e = static_cast<const ieee80211_scan_event *>(event);
    if (!sm || !e)
        return;
    // Only this machine's own scan moves it: another module's scan ending
    // would make it build candidates or retry at the wrong time.
    const bool ours = e->requestor == sm->scan_requestor &&
                      e->scan_id == __atomic_load_n(&sm->scan_id, __ATOMIC_ACQUIRE);
    switch (e->type) {
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
        if (!ours) {
            // A foreign scan that was merely taken off the queue has heard nothing, so it does not
            // lead to a report.
            if (e->type == IEEE80211_SCAN_COMPLETED)
                conn_post(sm, CONN_EVENT_FOREIGN_SCAN_END);
            return;
        }
        // The reason, not the event type, tells a finished scan from one that was ended early.
        conn_post(sm, e->reason == IEEE80211_REASON_COMPLETED ? IEEE80211_CONNECTION_EVENT_SCAN_END
                                                              : IEEE80211_CONNECTION_EVENT_SCAN_CANCELLED);
        break;
    case IEEE80211_SCAN_STARTED:
        if (ours)
            conn_post(sm, IEEE80211_CONNECTION_EVENT_SCAN_START);
        break;
    case IEEE80211_SCAN_FOREIGN_CHANNEL:
        if (ours && sm->foreign_channel)
            conn_post(sm, IEEE80211_CONNECTION_EVENT_SCAN_FOREIGN_CHANNEL);
        break;
    default:
        break;
    }
}

void ieee80211_connection_event_timer(PVOID, PVOID arg, PVOID, PVOID)
{
    wlan_connection_sm *sm = static_cast<wlan_connection_sm *>(arg);
    // Read at expiry, so the event of the latest conn_arm is the one posted.
    conn_post(sm, sm->pending_event);
}

void ieee80211_connection_check_timer(PVOID, PVOID arg, PVOID, PVOID)
{
    wlan_connection_sm *sm = static_cast<wlan_connection_sm *>(arg);
    // Armed again before the tests, so that none of the early returns below ends the periodic
    // check.
    OS_TIMER_START(&sm->check_timer, sm->check_period);
    if (sm->bgscan_policy == 0 || wlan_scan_in_progress(sm->vap) || !conn_flag(sm, WLAN_CONNECTION_SM_ASSOCIATED))
        return;
    const UCHAR r = conn_entry_rssi(sm);
    // The margin of 10 keeps a signal wavering around the threshold from resetting the reference:
    // with the default of 20, that happens from 31 on.
    if (r > sm->bgscan_rssi_threshold + 10)
        sm->rssi_reference = 0;
    // A strong enough signal needs neither a background scan nor a roam; with the default, the
    // code below is reached at 20 or less.
    if (r > sm->bgscan_rssi_threshold)
        return;
    const ULONG e = conn_now() - sm->last_bgscan_time;
    const ULONG mode = sm->bgscan_policy;
    // Worked out in signed arithmetic, since the signal may have fallen below the reference.
    const int diff = static_cast<int>(r) - static_cast<int>(sm->rssi_reference);
    // Policy 0 is off, 1 scans by period, 2 by signal change and 3 by either.
    const bool periodic = (mode == 1 || mode == 3) && e > sm->bgscan_period;
    // With a reference of 18 and a signal of 13, the change of 5 exceeds the default of 4 and
    // starts a scan if the last one ended over 10 s ago. A reference of 0 skips both conditions.
    const bool change = (mode == 2 || mode == 3) &&
                        (sm->rssi_reference == 0 ||
                         ((diff < 0 ? -diff : diff) > sm->bgscan_rssi_change && e > CONN_RSSI_CHANGE_MIN_MS));
    if (periodic || change)
        conn_post(sm, IEEE80211_CONNECTION_EVENT_BGSCAN_START);
    // Both events may be posted in one run. BGSCAN_START then comes first, and a ROAM_CHECK that
    // arrives in BGSCAN is not handled there; that scan's end makes the roaming decision instead.
    if (r < sm->roam_threshold)
        conn_post(sm, IEEE80211_CONNECTION_EVENT_ROAM_CHECK);
}

} // namespace

wlan_connection_sm *wlan_connection_sm_create(PVOID osh, ieee80211vap *vap)
{
    auto *sm = static_cast<wlan_connection_sm *>(OS_MEM_ALLOC(osh, sizeof(wlan_connection_sm), 0));
    if (!sm)
        return nullptr;
    // Zeroed memory is what the rest relies on: no flags, no entry, no owner's handler and no scan
    // id.
    std::memset(static_cast<void *>(sm), 0, sizeof *sm);
    sm->osh = osh;
    sm->vap = vap;
    qfw_os_spinlock_init(&sm->lock);
    sm->hsm = ieee80211_sm_create(osh, "connection", sm, IEEE80211_CONNECTION_STATE_INIT, g_conn_states,
                                  IEEE80211_CONNECTION_STATE_COUNT, CONN_SM_QUEUE_COUNT, 0,
                                  OS_MESGQ_TYPE_HIGH_PRIORITY, 0, ieee80211_sm_debug_print, g_conn_event_names,
                                  sizeof g_conn_event_names / sizeof g_conn_event_names[0]);
    // Up to the timers, each failure undoes by hand what was made before it, as the full delete
    // expects both inner machines and initialised timers.
    if (!sm->hsm) {
        qfw_os_lock_destroy(&sm->lock);
        OS_MEM_FREE(sm);
        return nullptr;
    }
    sm->assoc_sm = wlan_assoc_sm_create(osh, vap);
    if (!sm->assoc_sm) {
        ieee80211_sm_delete(sm->hsm);
        qfw_os_lock_destroy(&sm->lock);
        OS_MEM_FREE(sm);
        return nullptr;
    }
    wlan_assoc_sm_register_event_handler(sm->assoc_sm, sm, ieee80211_connection_assoc_event_handler);
    // Defaults; times are in ms. wlan_connection_sm_set_param can change these, with lower limits
    // for some of them.
    sm->bgscan_rssi_threshold = 20;
    sm->bgscan_forced_rssi = 20;
    sm->bgscan_policy = 1;
    sm->bgscan_period = 300000;
    sm->bgscan_min_dwell = 50;
    sm->bgscan_max_dwell = 800;
    sm->bgscan_min_rest = 100;
    sm->bgscan_max_rest = 200;
    sm->bgscan_rssi_change = 4;
    sm->roam_threshold = 15;
    sm->check_period = 1000;
    sm->scan_age = 60000;
    sm->connect_timeout = 6000;
    sm->reconnect_timeout = 6000;
    sm->loss_report_delay = 2000;
    sm->bad_ap_timeout = 30000;
    sm->foreign_channel = 0;
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(osh), &sm->event_timer, ieee80211_connection_event_timer, sm);
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(osh), &sm->check_timer, ieee80211_connection_check_timer, sm);
    // Without a requestor id or the scan handler the machine cannot tell its
    // scans from others' nor hear them end: refuse to create it.
    sm->requestor_held = wlan_scan_get_requestor_id(vap, "connection_sm", &sm->scan_requestor) == 0;
    sm->scan_handler_registered =
        sm->requestor_held && wlan_scan_register_event_handler(vap, ieee80211_connection_scan_event_handler, sm) == 0;
    if (!sm->scan_handler_registered) {
        wlan_connection_sm_delete(sm);
        return nullptr;
    }
    return sm;
}

void wlan_connection_sm_delete(wlan_connection_sm *sm)
{
    if (!sm)
        return;
    // The sources of events go first: the scan handler, the association machine and the timers all
    // post to the state machine, which therefore has to outlive them.
    if (sm->scan_handler_registered)
        wlan_scan_unregister_event_handler(sm->vap, ieee80211_connection_scan_event_handler, sm);
    if (sm->requestor_held)
        wlan_scan_clear_requestor_id(sm->vap, sm->scan_requestor);
    wlan_assoc_sm_delete(sm->assoc_sm);
    OS_TIMER_CANCEL(&sm->event_timer);
    OS_TIMER_CANCEL(&sm->check_timer);
    // A cancel does not stop a callback that is already running, and that callback still uses this
    // memory, so its end is awaited.
    MpTimerWaitForCallback(&sm->event_timer);
    MpTimerWaitForCallback(&sm->check_timer);
    // The check timer re-arms itself: a run that was under way is over now.
    OS_TIMER_CANCEL(&sm->check_timer);
    ieee80211_sm_delete(sm->hsm);
    // A machine deleted without having passed through INIT may still hold its list and its entry
    // reference.
    if (conn_flag(sm, WLAN_CONNECTION_SM_CANDIDATES_HELD))
        wlan_candidate_list_free(sm->vap);
    conn_drop_entry(sm, "wlan_connection_sm_delete");
    qfw_os_lock_destroy(&sm->lock);
    OS_MEM_FREE(sm);
}

// Replaces the previous owner's handler; a null function turns the notifications off.
int wlan_connection_sm_register_event_handler(wlan_connection_sm *sm, PVOID arg, wlan_connection_sm_event_handler fn)
{
    sm->notify_arg = arg;
    sm->notify_fn = fn;
    return 0;
}

// Changes take effect when the field is next read; a running timer or scan keeps its old values. A
// value outside a checked range is refused and leaves the field as it was, and an unknown id is
// ignored with result 0.
int wlan_connection_sm_set_param(wlan_connection_sm *sm, ULONG id, ULONG value)
{
    const int bad = static_cast<int>(CONN_STATUS_BAD_PARAM);
    switch (id) {
    // The signal parameters are kept in 8 bits, so the useful range is 0 to 255.
    case WLAN_CONNECTION_PARAM_BGSCAN_RSSI_THRESHOLD: sm->bgscan_rssi_threshold = static_cast<UCHAR>(value); break;
    case WLAN_CONNECTION_PARAM_BGSCAN_FORCED_RSSI: sm->bgscan_forced_rssi = static_cast<UCHAR>(value); break;
    case WLAN_CONNECTION_PARAM_BGSCAN_POLICY:
        if (value >= 4)
            return bad;
        sm->bgscan_policy = value;
        break;
    case WLAN_CONNECTION_PARAM_BGSCAN_PERIOD:
        if (value < 10000)
            return bad;
        sm->bgscan_period = value;
        break;
    case WLAN_CONNECTION_PARAM_BGSCAN_MIN_DWELL: sm->bgscan_min_dwell = value; break;
    case WLAN_CONNECTION_PARAM_BGSCAN_MAX_DWELL: sm->bgscan_max_dwell = value; break;
    case WLAN_CONNECTION_PARAM_BGSCAN_MIN_REST: sm->bgscan_min_rest = value; break;
    case WLAN_CONNECTION_PARAM_BGSCAN_MAX_REST: sm->bgscan_max_rest = value; break;
    case WLAN_CONNECTION_PARAM_BGSCAN_RSSI_CHANGE: sm->bgscan_rssi_change = static_cast<UCHAR>(value); break;
    case WLAN_CONNECTION_PARAM_ROAM_THRESHOLD: sm->roam_threshold = static_cast<UCHAR>(value); break;
    case WLAN_CONNECTION_PARAM_CHECK_PERIOD:
        if (value < 100)
            return bad;
        sm->check_period = value;
        break;
    case WLAN_CONNECTION_PARAM_SCAN_AGE:
        if (value < 3000)
            return bad;
        sm->scan_age = value;
        break;
    case WLAN_CONNECTION_PARAM_CONNECT_TIMEOUT: sm->connect_timeout = value; break;
    case WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT: sm->reconnect_timeout = value; break;
    case WLAN_CONNECTION_PARAM_LOSS_REPORT_DELAY: sm->loss_report_delay = value; break;
    // This id is refused whatever the value.
    case WLAN_CONNECTION_PARAM_REFUSED: return bad;
    case WLAN_CONNECTION_PARAM_BAD_AP_TIMEOUT: sm->bad_ap_timeout = value; break;
    case WLAN_CONNECTION_PARAM_FOREIGN_CHANNEL: sm->foreign_channel = value != 0; break;
    default: break;
    }
    return 0;
}

int wlan_connection_sm_set_scan_channels(wlan_connection_sm *sm, ULONG count, const ULONG *channels)
{
    // The count has to stay below the maximum, so a list of exactly
    // WLAN_CONNECTION_SM_MAX_CHANNELS is refused.
    if (count >= WLAN_CONNECTION_SM_MAX_CHANNELS)
        return static_cast<int>(CONN_STATUS_TOO_MANY);
    if (count && !channels)
        return static_cast<int>(CONN_STATUS_BAD_PARAM);
    // A count of 0 needs no array and lifts the restriction to certain channels.
    if (count)
        std::memcpy(sm->scan_channels, channels, count * sizeof(ULONG));
    sm->num_scan_channels = static_cast<USHORT>(count);
    return 0;
}

int wlan_connection_sm_start(wlan_connection_sm *sm)
{
    qfw_os_spin_lock(&sm->lock);
    // Tested and set under one hold of the lock, so of two starts at the same time one is refused.
    // STARTED stays set until INIT's entry clears all flags.
    if (flags_load(sm) & WLAN_CONNECTION_SM_STARTED) {
        qfw_os_spin_unlock(&sm->lock);
        return static_cast<int>(STATUS_INVALID_DEVICE_STATE);
    }
    InterlockedExchange(&sm->flags, static_cast<LONG>(flags_load(sm) | WLAN_CONNECTION_SM_STARTED));
    qfw_os_spin_unlock(&sm->lock);
    ieee80211_sm_reset(sm->hsm, IEEE80211_CONNECTION_STATE_INIT, nullptr);
    // The connect timeout counts from here, so it is set before the request that may lead to its
    // use.
    sm->start_time = conn_now();
    conn_post(sm, IEEE80211_CONNECTION_EVENT_CONNECT_REQUEST);
    return 0;
}

int wlan_connection_sm_stop(wlan_connection_sm *sm, ULONG flags)
{
    qfw_os_spin_lock(&sm->lock);
    const ULONG f = flags_load(sm);
    // Refused when the machine is not running or a stop is already under way. Success means that
    // the stop was accepted; its completion is the STOPPED notification.
    if (!(f & WLAN_CONNECTION_SM_STARTED) || (f & WLAN_CONNECTION_SM_STOPPING)) {
        qfw_os_spin_unlock(&sm->lock);
        return static_cast<int>(STATUS_INVALID_DEVICE_STATE);
    }
    const ULONG sync = (flags & 1) ? WLAN_CONNECTION_SM_SYNC_STOP : 0;
    InterlockedExchange(&sm->flags, static_cast<LONG>(f | WLAN_CONNECTION_SM_STOPPING | sync));
    // Written together with the STOPPING flag, before the request is posted, so INIT's entry finds
    // the owner's reason.
    sm->stop_reason = WLAN_CONNECTION_SM_STOP_BY_OWNER;
    qfw_os_spin_unlock(&sm->lock);
    // The framework has no synchronous delivery here: a synchronous stop is
    // posted like any other and keeps its flag, which makes the scan cancel
    // and the association machine's stop synchronous in kind.
    conn_post(sm, IEEE80211_CONNECTION_EVENT_DISCONNECT_REQUEST);
    return 0;
}

int wlan_connection_sm_is_started(wlan_connection_sm *sm)
{
    // Stays 1 during a stop, until INIT has been entered.
    return conn_flag(sm, WLAN_CONNECTION_SM_STARTED) ? 1 : 0;
}

// Read without the lock, so with events still queued the state may have moved on by the time the
// caller looks at it.
UCHAR wlan_connection_sm_state(const wlan_connection_sm *sm) { return ieee80211_sm_get_curstate(sm->hsm); }
