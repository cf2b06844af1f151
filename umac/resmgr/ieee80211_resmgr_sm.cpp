// The "ResMgr" machine: vap starts and stops, channel switches of a vap and
// the scanner's off-channel visits, one at a time, in single-channel
// operation.
#include <cstring>
#include "umac/ieee80211_proto.h"
#include "umac/resmgr/ieee80211_resmgr_oc.h"
#include "umac/resmgr/ieee80211_resmgr_priv.h"
#include "umac/ieee80211_wme.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/p2p/ieee80211_p2p.h"

namespace {

using rm_t = ieee80211_resmgr;
using rv_t = ieee80211_resmgr_vap_priv;
using ev_t = ieee80211_resmgr_sm_event;

// Sizes both the machine's event queue and the array in which a purge collects node references.
// Both have to use this one constant: release_queued skips what does not fit the array, so a
// longer queue would leave references behind.
constexpr UCHAR SM_QUEUE_LEN = 16;
constexpr ULONG CANPAUSE_POLL_MS = 20;
// Marks a wait without end. The poll in CANPAUSE counts every other value down and takes 0 as time
// being up, so a real wait must not land on 1 while counting.
constexpr ULONG CANPAUSE_NO_LIMIT = 1;
// Status sent with VAP_START_COMPLETE when admission or BSSCHAN refuses a start. CANPAUSE refuses
// with IEEE80211_E_INVAL instead, through the refusedStatus argument of start_on_busy_radio.
constexpr ULONG REFUSED_START = 2;
constexpr ULONG CHAN_WIDTH_FLAGS = 0x70000;
// A subset of CHAN_WIDTH_FLAGS. ieee80211_resmgr_chan_wider depends on that: a channel with one of
// these bits has a width flag too, and the bit 0x10000 alone ranks between no width flag and
// these.
constexpr ULONG CHAN_HT40_FLAGS = 0x60000;
// The bits ieee80211_resmgr_find_compat_chan swaps between two channels: the width flags plus
// 0x40. Everything outside this mask stays with the channel whose frequency is kept.
constexpr ULONG CHAN_COMPAT_FLAGS = 0x70040;
// Device parameter bytes.
constexpr int PARAM_RESMGR_LOW_PRIORITY = 15;
constexpr int PARAM_SYNC_SM = 17;

// Indexed by event number, so the order has to follow the event constants. The array has a fixed
// size: a name left out at the end would be a null pointer and one left out in the middle would
// shift all names after it.
const char *const g_event_names[IEEE80211_RESMGR_EVENT_COUNT] = {
    "NONE",
    "VAP_START_REQUEST",
    "VAP_UP",
    "VAP_STOPPED",
    "VAP_PAUSE_COMPLETE",
    "VAP_PAUSE_FAIL",
    "VAP_RESUME_COMPLETE",
    "OFFCHAN_REQUEST",
    "BSSCHAN_REQUEST",
    "VAP_CANPAUSE_TIMER",
    "CHAN_SWITCH_REQUEST",
    "CSA_COMPLETE",
    "SCHED_BSS_REQUEST",
    "TSF_TIMER_EXPIRED",
    "TSF_TIMER_CHANGED",
    "OC_SCHED_START_REQUEST",
    "OC_SCHED_STOP_REQUEST",
    "OC_SCHED_SWITCH_CHANNEL",
    "VAP_AUTH_COMPLETE",
};

rm_t *rm_of(PVOID ctx) { return static_cast<rm_t *>(ctx); }
rv_t *rv_of(ieee80211vap *vap) { return vap ? ieee80211_resmgr_vap_priv_of(vap) : nullptr; }
// The any-channel marker is a valid pointer but names no frequency, so it is treated like null
// throughout.
bool real_chan(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc(); }
// Gives 0 for a missing or any-channel. Two such channels therefore compare equal through freq_of,
// while same_freq calls them different; pick the helper by which answer the caller needs.
ULONG freq_of(const ieee80211_channel *c) { return real_chan(c) ? c->chan_freq : 0; }
bool same_freq(const ieee80211_channel *a, const ieee80211_channel *b)
{
    return real_chan(a) && real_chan(b) && a->chan_freq == b->chan_freq;
}
ieee80211_channel *cur_chan(rm_t *rm) { return rm->rm_ic->ic_curchan; }
void go(rm_t *rm, UCHAR state) { ieee80211_sm_transition_to(rm->rm_sm, state); }
// Reads the parameter block as raw bytes. The index is not checked, so it has to be one of the
// PARAM_ constants or another offset inside the block.
UCHAR param_byte(const ieee80211com *ic, int n) { return reinterpret_cast<const UCHAR *>(ic->ic_params)[n]; }
void notify(rm_t *rm, ULONG type, ULONG status, ieee80211vap *vap = nullptr)
{
    ieee80211_resmgr_notify(rm, type, status, vap);
}

// A snapshot by value: it does not follow later state changes, so handlers first set the reporting
// vap's state and then count. With a filter, the per-state counts cover only vaps on that
// frequency while the counts of stations, APs and ad-hoc vaps still cover all; null counts
// everything.
ieee80211_resmgr_census census(rm_t *rm, ieee80211_channel *filter = nullptr)
{
    ieee80211_resmgr_census c{};
    ieee80211_resmgr_do_census(rm, filter, &c);
    return c;
}

// ---- Vap iteration callbacks -------------------------------------------------------------------------------
struct find_arg {
    ULONG state;          // the state looked for
    bool not_idle;        // any state but IDLE
    ieee80211vap *found;
};

// The callback has no way to end the walk, so the first match is kept and the remaining vaps are
// passed over.
void ieee80211_resmgr_find_vap(PVOID arg, ieee80211vap *vap)
{
    auto *a = static_cast<find_arg *>(arg);
    rv_t *rv = rv_of(vap);
    if (a->found || !rv)
        return;
    if (a->not_idle ? rv->rv_state != IEEE80211_RESMGR_VAP_IDLE : rv->rv_state == a->state)
        a->found = vap;
}

ieee80211vap *find_in_state(rm_t *rm, ULONG state)
{
    find_arg a{state, false, nullptr};
    wlan_iterate_vap_list(rm->rm_ic, ieee80211_resmgr_find_vap, &a);
    return a.found;
}
// Counts a START_PENDING vap as busy, unlike the busy field of a census.
// ieee80211_resmgr_leave_multichan relies on this to find a vap whose start is still waiting.
ieee80211vap *ieee80211_resmgr_find_busy_vap(rm_t *rm)
{
    find_arg a{0, true, nullptr};
    wlan_iterate_vap_list(rm->rm_ic, ieee80211_resmgr_find_vap, &a);
    return a.found;
}
ieee80211vap *ieee80211_resmgr_find_startpend_vap(rm_t *rm) { return find_in_state(rm, IEEE80211_RESMGR_VAP_START_PENDING); }
ieee80211vap *ieee80211_resmgr_find_switching_vap(rm_t *rm) { return find_in_state(rm, IEEE80211_RESMGR_VAP_SWITCHING); }

// True when a is wider than b.
bool ieee80211_resmgr_chan_wider(const ieee80211_channel *a, const ieee80211_channel *b)
{
    if (!real_chan(a) || !real_chan(b))
        return false;
    // The second test ranks channels that both have width flags: 0x20000 is wider than 0x10000.
    // Two channels with different bits of CHAN_HT40_FLAGS, 0x20000 and 0x40000, are not wider than
    // each other in either direction.
    return ((a->chan_flags & CHAN_WIDTH_FLAGS) && !(b->chan_flags & CHAN_WIDTH_FLAGS)) ||
           ((a->chan_flags & CHAN_HT40_FLAGS) && !(b->chan_flags & CHAN_HT40_FLAGS));
}

struct paused_chan_arg {
    ieee80211_channel *chan;
};

// The first paused vap decides the frequency. A later one replaces the channel only if it is on
// the same frequency and wider, so the radio comes back wide enough for all vaps paused there.
void ieee80211_resmgr_find_paused_chan_vap(PVOID arg, ieee80211vap *vap)
{
    auto *a = static_cast<paused_chan_arg *>(arg);
    rv_t *rv = rv_of(vap);
    if (!rv || rv->rv_state != IEEE80211_RESMGR_VAP_PAUSED)
        return;
    if (!a->chan)
        a->chan = rv->rv_chan;
    else if (same_freq(a->chan, rv->rv_chan) && ieee80211_resmgr_chan_wider(rv->rv_chan, a->chan))
        a->chan = rv->rv_chan;
}

// Null when no vap is paused. Callers store the result as the home channel, and RESUMING then
// skips the retune.
ieee80211_channel *paused_chan(rm_t *rm)
{
    paused_chan_arg a{nullptr};
    wlan_iterate_vap_list(rm->rm_ic, ieee80211_resmgr_find_paused_chan_vap, &a);
    return a.chan;
}

// The caller sets the int to 1 before the walk and one vap that is not idle clears it. With no
// vaps at all the answer stays 1.
void ieee80211_resmgr_canpause_vap(PVOID arg, ieee80211vap *vap)
{
    if (!ieee80211_vap_is_idle(vap))
        *static_cast<int *>(arg) = 0;
}

// Rewrites just the record of vaps that run on another frequency; the starting or switching vap is
// not ACTIVE and keeps its own channel. start_paused later filters on rv_chan and copies it to
// vap_bsschan, so without this step the vaps put on standby would not match the new channel and
// would not be started again.
void ieee80211_resmgr_move_vap_chan(PVOID arg, ieee80211vap *vap)
{
    auto *chan = static_cast<ieee80211_channel *>(arg);
    rv_t *rv = rv_of(vap);
    if (rv && rv->rv_state == IEEE80211_RESMGR_VAP_ACTIVE && freq_of(rv->rv_chan) != freq_of(chan))
        rv->rv_chan = chan;
}

// A vap that cannot start its forced sleep or wake reports nothing later:
// the outcome is posted here so that the machine never waits for it.
void post_vap(rm_t *rm, USHORT event, ieee80211vap *vap)
{
    // Dispatch copies the record, so a local one is enough. With a null vap no node reference is
    // taken, which is how a bare signal is posted to the machine.
    ev_t rec{};
    rec.vap = vap;
    ieee80211_resmgr_sm_dispatch(rm, event, &rec);
}

// A zero return means the vap reports the end of its sleep later. IEEE80211_E_ALREADY counts as
// asleep and any other code as a failure, so each ACTIVE vap yields one outcome for PAUSING to
// count.
void ieee80211_resmgr_sleep_vap(PVOID arg, ieee80211vap *vap)
{
    rv_t *rv = rv_of(vap);
    if (!rv || rv->rv_state != IEEE80211_RESMGR_VAP_ACTIVE)
        return;
    const int rc = ieee80211_vap_force_sleep(vap, 0);
    if (rc == IEEE80211_E_ALREADY)
        post_vap(rm_of(arg), IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE, vap);
    else if (rc != 0)
        post_vap(rm_of(arg), IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL, vap);
}

// Runs right after the walk that asks for sleep. PAUSING decides by the number of ACTIVE vaps
// left, and a census counts pausing vaps apart: if they stayed marked, the first completed sleep
// would show none active and the radio would leave while others are still awake.
void ieee80211_resmgr_unmark_pausing_vap(PVOID, ieee80211vap *vap)
{
    rv_t *rv = rv_of(vap);
    if (rv && rv->rv_state == IEEE80211_RESMGR_VAP_PAUSING)
        ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
}

struct chan_found_arg {
    rm_t *rm;
    ieee80211_channel *chan; // filter, or null for all
    // Becomes 1 for a paused vap that is being brought back, which tells the caller to wait for a
    // VAP_RESUME_COMPLETE. A vap started just because of its RESTART flag does not set it.
    int found;
};

void ieee80211_resmgr_wake_paused_vap(PVOID arg, ieee80211vap *vap)
{
    auto *a = static_cast<chan_found_arg *>(arg);
    rv_t *rv = rv_of(vap);
    if (!rv || rv->rv_state != IEEE80211_RESMGR_VAP_PAUSED)
        return;
    if (a->chan && !same_freq(a->chan, rv->rv_chan))
        return;
    // The filter may be a wider channel object of the same frequency than the one in the vap's
    // record; the vap then runs on the one the radio really uses.
    if (a->chan)
        vap->vap_bsschan = a->chan;
    // A wake that cannot start brings no report of its own, so a completed one is posted. The
    // state stays PAUSED until that event is handled, which keeps the census in the waiting state
    // right.
    if (ieee80211_vap_force_wake(vap) != 0)
        post_vap(a->rm, IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE, vap);
    ieee80211_resmgr_vap_set_paused(vap, 0);
    a->found = 1;
}

// The counterpart of ieee80211_resmgr_standby_vap: a vap stopped to standby needs a full start,
// not a wake. A vap that is not PAUSED but carries the RESTART flag is started whatever its
// channel, and the flag is dropped so that it happens once.
void ieee80211_resmgr_start_paused_vap(PVOID arg, ieee80211vap *vap)
{
    auto *a = static_cast<chan_found_arg *>(arg);
    rv_t *rv = rv_of(vap);
    if (!rv)
        return;
    if (rv->rv_state == IEEE80211_RESMGR_VAP_PAUSED) {
        if (a->chan && !same_freq(a->chan, rv->rv_chan))
            return;
        // The record may have been moved to another channel while the vap was on standby; the
        // start has to use that one.
        vap->vap_bsschan = rv->rv_chan;
        ieee80211_vap_start(vap);
        a->found = 1;
    } else if (rv->rv_restart_flags & IEEE80211_RESMGR_RESTART) {
        ieee80211_vap_start(vap);
        rv->rv_restart_flags &= static_cast<USHORT>(~IEEE80211_RESMGR_RESTART);
    }
}

struct standby_arg {
    int has_byte;
    UCHAR byte;
};

void ieee80211_resmgr_standby_vap(PVOID arg, ieee80211vap *vap)
{
    auto *a = static_cast<standby_arg *>(arg);
    rv_t *rv = rv_of(vap);
    if (!rv || rv->rv_state != IEEE80211_RESMGR_VAP_ACTIVE)
        return;
    // The condition groups as (has_byte and byte == 2) ? 0 : 1. Change mode 2 passes 0; change
    // mode 1 and a call without a byte pass 1.
    ieee80211_vap_stop_to_standby(vap, a->has_byte && a->byte == 2 ? 0 : 1);
    // Flagged so that ieee80211_resmgr_start_paused_vap starts it again even if it is not in state
    // PAUSED by then.
    if (vap->vap_opmode == IEEE80211_M_BTAMP)
        rv->rv_restart_flags |= IEEE80211_RESMGR_RESTART;
}

// Used in change mode 3. The channel announced is the one ieee80211_resmgr_move_vap_chan has
// already put into the record, so the walk that moves the channels must come before VAPPRESTART is
// entered.
void ieee80211_resmgr_csa_vap(PVOID arg, ieee80211vap *vap)
{
    rv_t *rv = rv_of(vap);
    if (!rv || rv->rv_state != IEEE80211_RESMGR_VAP_ACTIVE)
        return;
    if (vap->vap_opmode == IEEE80211_M_HOSTAP) {
        ieee80211_vap_announce_chan_switch(vap, real_chan(rv->rv_chan) ? rv->rv_chan->chan_ieee : 0);
        // Nothing else reports the end of an announcement: it is done once
        // sent, and the machine waiting for it hears so here.
        post_vap(rm_of(arg), IEEE80211_RESMGR_EVENT_CSA_COMPLETE, vap);
    } else if (vap->vap_opmode == IEEE80211_M_BTAMP) {
        ieee80211_vap_stop_to_standby(vap, 1);
        rv->rv_restart_flags |= IEEE80211_RESMGR_RESTART;
    }
}

void for_each_vap(rm_t *rm, ieee80211_vap_iter_func fn, PVOID arg) { wlan_iterate_vap_list(rm->rm_ic, fn, arg); }

// Returns 1 if at least one paused vap is on its way back, so a resume report is to come and the
// caller should wait in its state. A null filter wakes all paused vaps and leaves their
// vap_bsschan alone.
int wake_paused(rm_t *rm, ieee80211_channel *filter)
{
    chan_found_arg a{rm, filter, 0};
    for_each_vap(rm, ieee80211_resmgr_wake_paused_vap, &a);
    return a.found;
}

// Same result rule as wake_paused. The vaps flagged for restart are started too but do not make it
// return 1, so the machine does not wait for them.
int start_paused(rm_t *rm, ieee80211_channel *filter)
{
    chan_found_arg a{rm, filter, 0};
    for_each_vap(rm, ieee80211_resmgr_start_paused_vap, &a);
    return a.found;
}

void standby_all(rm_t *rm, int hasByte, UCHAR byte)
{
    standby_arg a{hasByte, byte};
    for_each_vap(rm, ieee80211_resmgr_standby_vap, &a);
}

ieee80211_channel *ieee80211_resmgr_find_compat_chan(ieee80211com *ic, const ieee80211_channel *c,
                                                     const ieee80211_channel *r)
{
    if (!real_chan(c) || !real_chan(r) || !(r->chan_flags & CHAN_WIDTH_FLAGS))
        return nullptr;
    // Keeps c's frequency and other flags and borrows r's width. With a width of 0x20000 the tries
    // are base plus 0x20000, then base plus 0x40000 (the XOR flips both bits), then HT20, then
    // OFDM: a narrower channel is taken only if neither wide one exists.
    const ULONG base = c->chan_flags & ~CHAN_COMPAT_FLAGS;
    const ULONG width = r->chan_flags & CHAN_COMPAT_FLAGS;
    const ULONG tries[] = {base | width, base | (width ^ CHAN_HT40_FLAGS), base | IEEE80211_CHAN_HT20,
                           base | IEEE80211_CHAN_OFDM};
    for (ULONG flags : tries)
        if (ieee80211_channel *found = ieee80211_find_channel(ic, c->chan_freq, flags))
            return found;
    return nullptr;
}

// ---- Deferral -----------------------------------------------------------------------------------------------
// A kept request holds no node reference: a vap-level one lives in the
// vap's own record and goes with it, and replay reaches it only through the
// vap walk, which holds the vap. A reference here would keep a deleted vap
// for as long as its request is kept, for ever if the vap never ran.
void keep(ev_t *slot, USHORT *slotEvent, USHORT event, const ev_t *rec)
{
    *slot = *rec;
    slot->ni = nullptr;
    *slotEvent = event;
}

// Vap level: one kept start or switch per vap. A second one would never
// be carried out: it is answered as dropped.
void defer_vap(rm_t *rm, USHORT event, const ev_t *rec)
{
    rv_t *rv = rv_of(rec->vap);
    if (rv && !rv->rv_deferred_event) {
        // The first request wins and is kept as a copy. A later one does not overwrite it, since
        // the first requester is still waiting for its answer.
        keep(&rv->rv_deferred, &rv->rv_deferred_event, event, rec);
        return;
    }
    ieee80211_resmgr_answer_dropped(rm, event, rec);
}

// Resource-manager level: 0 only when a kept off-channel request was
// discarded by a BSS-channel request, else 1.
int ieee80211_resmgr_defer_request(rm_t *rm, USHORT event, const ev_t *rec)
{
    // The two cancel out: a visit that has not begun and the return from it. Neither is kept, so
    // nothing is replayed for them.
    if (rm->rm_deferred_event == IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST &&
        event == IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST) {
        ieee80211_resmgr_clear_deferred(&rm->rm_deferred, &rm->rm_deferred_event);
        return 0;
    }
    if (!rm->rm_deferred_event)
        keep(&rm->rm_deferred, &rm->rm_deferred_event, event, rec);
    else if (event == IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST)
        // The kept return to the BSS channel answers the BSS-channel
        // requester; an off-channel one dropped here must be told.
        ieee80211_resmgr_answer_dropped(rm, event, rec);
    return 1;
}

struct replay_arg {
    rm_t *rm;
    bool done;
};

// The first vap holding a kept request: posted again (a new node reference
// is taken) while the walk holds the vap.
void ieee80211_resmgr_replay_vap(PVOID arg, ieee80211vap *vap)
{
    auto *a = static_cast<replay_arg *>(arg);
    rv_t *rv = rv_of(vap);
    if (a->done || !rv || !rv->rv_deferred_event)
        return;
    // Only one vap's request goes out per replay, because it may take the machine out of the state
    // that accepts it. The other vaps keep theirs until IDLE or BSSCHAN is entered again.
    a->done = true;
    if (rv->rv_deferred_event == IEEE80211_RESMGR_EVENT_VAP_START_REQUEST ||
        rv->rv_deferred_event == IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST) {
        ev_t rec = rv->rv_deferred;
        ieee80211_resmgr_sm_dispatch(a->rm, rv->rv_deferred_event, &rec);
    }
    // Emptied after the post. The queued event is delivered later, and its handler must find the
    // slot free in case it has to defer the request once more.
    ieee80211_resmgr_clear_deferred(&rv->rv_deferred, &rv->rv_deferred_event);
}

void ieee80211_resmgr_replay_deferred(rm_t *rm)
{
    // Vap requests are posted before the manager's own. If a start moves the machine to
    // VAPSTARTING, an off-channel request behind it in the queue is simply deferred again there.
    replay_arg a{rm, false};
    for_each_vap(rm, ieee80211_resmgr_replay_vap, &a);
    if (rm->rm_deferred_event == IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST ||
        rm->rm_deferred_event == IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST) {
        ev_t rec = rm->rm_deferred;
        ieee80211_resmgr_sm_dispatch(rm, rm->rm_deferred_event, &rec);
    }
    ieee80211_resmgr_clear_deferred(&rm->rm_deferred, &rm->rm_deferred_event);
}

// ---- Admission and channel switch ----------------------------------------------------------------------------
int ieee80211_resmgr_vap_start_allowed(rm_t *rm, ieee80211vap *vap)
{
    rv_t *rv = rv_of(vap);
    if (!rv)
        return 0;
    // The asking vap is marked START_PENDING just for the census, so that it is counted among the
    // stations, APs or ad-hoc vaps. It goes back to IDLE right after, whatever the answer: a
    // caller that gets 1 must call make_start_pending itself.
    ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_START_PENDING);
    // -1 means that neither sleep nor pause is in force. Leftovers of an earlier run would make
    // mc_wake_vap undo something that was not done.
    rv->rv_pause_method = -1;
    rv->rv_nodes_paused = 0;
    const ieee80211_resmgr_census c = census(rm);
    ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_IDLE);
    // An ad-hoc vap runs alone. An ad-hoc vap asking beside one running station gives adhoc 1 and
    // stations 1 and is refused; a second ad-hoc vap gives adhoc 2 and is refused too. The
    // requester is told here, so callers just return.
    if ((c.adhoc && (c.stations || c.aps)) || c.adhoc >= 2) {
        notify(rm, IEEE80211_RESMGR_VAP_START_COMPLETE, REFUSED_START, vap);
        return 0;
    }
    // A HOSTAP vap counts itself in c.aps, so the search below decides whether there is someone to
    // align with. The asking vap is IDLE again by then and cannot be found as its own model.
    if ((vap->vap_opmode == IEEE80211_M_HOSTAP || vap->vap_opmode == IEEE80211_M_BTAMP) && (c.stations || c.aps))
        if (ieee80211vap *first = ieee80211_resmgr_find_busy_vap(rm)) {
            const USHORT intval = wlan_get_bss_beacon_interval(first);
            if (intval != wlan_get_bss_beacon_interval(vap))
                wlan_set_bss_beacon_interval(vap, intval);
        }
    return 1;
}

void ieee80211_resmgr_chanswitch(rm_t *rm, ieee80211vap *vap, ieee80211_channel *chan, bool move)
{
    rv_t *rv = rv_of(vap);
    const ieee80211_resmgr_census c = census(rm);
    // With a single running vap nobody else has to be stopped: the radio is retuned at once and
    // the requester gets the device's result. move is set by CANPAUSE, which has to be left; a
    // caller already in BSSCHAN passes false.
    if (c.active == 1) {
        const int rc = ieee80211_set_current_channel(rm->rm_ic, chan);
        rv->rv_chan = chan;
        __atomic_store_n(&vap->vap_bsschan, chan, __ATOMIC_RELEASE);
        notify(rm, IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE, static_cast<ULONG>(rc), vap);
        if (move)
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
    } else if (c.active > 1) {
        // SWITCHING takes the vap out of the ACTIVE ones, so the standby walk on entry to
        // CHANSWITCH passes it by and the walk for the other vaps leaves its channel alone.
        ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_SWITCHING);
        rv->rv_chan = chan;
        // A station has to follow its AP, so it takes the other running vaps along to its channel.
        // For other modes the others keep their channel.
        if (vap->vap_opmode == IEEE80211_M_STA)
            for_each_vap(rm, ieee80211_resmgr_move_vap_chan, chan);
        go(rm, IEEE80211_RESMGR_STATE_CHANSWITCH);
    } else {
        // No running vap to move: the requester still hears the outcome.
        notify(rm, IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE, IEEE80211_RESMGR_STATUS_DROPPED, vap);
    }
}

// ---- Off-channel and return ------------------------------------------------------------------------------------
// The result of a retune to chan: 0 when the radio is there, which a failed
// one may still have got it to (the device says where it is); else the
// failure the device gave, as the requester is told it.
int retune(rm_t *rm, ieee80211_channel *chan)
{
    const int rc = ieee80211_set_current_channel(rm->rm_ic, chan);
    return rc != 0 && same_freq(cur_chan(rm), chan) ? 0 : rc;
}

// Goes to the foreign channel and tells the requester whether the radio got
// there; false when it did not.
bool ieee80211_resmgr_goto_offchan(rm_t *rm, ieee80211_channel *chan)
{
    ieee80211com *ic = rm->rm_ic;
    int rc = 0;
    // A visit without a real channel counts as reached: nothing is retuned and the requester is
    // told 0.
    if (real_chan(chan)) {
        // Both hooks come before the radio leaves. resuming_entry undoes them: the scan end before
        // the retune home, the resume of antenna diversity after it.
        if (ic->ic_slow_antdiv_pause)
            ic->ic_slow_antdiv_pause(ic);
        if (ic->ic_scan_start)
            ic->ic_scan_start(ic);
        rc = retune(rm, chan);
    }
    notify(rm, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, static_cast<ULONG>(rc));
    return rc == 0;
}

// The radio goes to the saved channel at once (the last busy vap stopped
// while a visit was being prepared); false when it did not get there.
bool offchan_now(rm_t *rm)
{
    const bool reached = ieee80211_resmgr_goto_offchan(rm, rm->rm_saved_chan);
    // rm_saved_chan holds the foreign channel while a visit is prepared and the home channel once
    // a return is due. It is emptied here so that the foreign one is not taken for home later.
    rm->rm_saved_chan = nullptr;
    return reached;
}

// The vaps paused for a visit whose channel the radio did not reach go home
// with it (the radio is still there).
void visit_failed(rm_t *rm)
{
    // From here on the saved channel means home, as RESUMING reads it. It has to be set before the
    // transition, whose entry does the retune.
    rm->rm_saved_chan = paused_chan(rm);
    go(rm, IEEE80211_RESMGR_STATE_RESUMING);
}

// ---- Shared steps of the state handlers ----------------------------------------------------------------------------
// BSSCHAN's steps 2 and 3 for an admitted start (the vap START_PENDING).
void start_on_busy_radio(rm_t *rm, ieee80211vap *vap, ULONG refusedStatus)
{
    rv_t *rv = rv_of(vap);
    ieee80211com *ic = rm->rm_ic;
    ieee80211_channel *cur = cur_chan(rm);
    const ieee80211_resmgr_census c = census(rm);
    if (vap->vap_opmode == IEEE80211_M_STA) {
        // The radio is already on the frequency the station needs, so the running vaps need not be
        // disturbed.
        if (same_freq(rv->rv_chan, cur)) {
            go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
            return;
        }
        // The starting vap is START_PENDING and counts itself, so 2 means that another station is
        // up. That one cannot follow to a foreign channel without losing its AP, and the newcomer
        // is refused.
        if (c.stations >= 2) {
            ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_IDLE);
            notify(rm, IEEE80211_RESMGR_VAP_START_COMPLETE, refusedStatus, vap);
            return;
        }
        // The running vaps get the new frequency with the radio's present width if such a channel
        // exists, else the starting vap's channel as it is. The starting vap's own record is not
        // changed.
        ieee80211_channel *target = rv->rv_chan;
        if (ieee80211_resmgr_chan_wider(rv->rv_chan, cur) || ieee80211_resmgr_chan_wider(cur, rv->rv_chan))
            if (ieee80211_channel *compat = ieee80211_resmgr_find_compat_chan(ic, rv->rv_chan, cur))
                target = compat;
        // Has to happen before VAPPRESTART: its entry announces these channels or stops the vaps
        // to standby, and the later restart filters on them.
        for_each_vap(rm, ieee80211_resmgr_move_vap_chan, target);
        go(rm, IEEE80211_RESMGR_STATE_VAPPRESTART);
        return;
    }
    // A vap that is not a station adapts to the radio. It takes the current frequency, with its
    // own width if ieee80211_resmgr_find_compat_chan has such a channel, otherwise the current
    // channel itself.
    if (real_chan(cur) && !same_freq(rv->rv_chan, cur)) {
        ieee80211_channel *compat = nullptr;
        if (ieee80211_resmgr_chan_wider(rv->rv_chan, cur) || ieee80211_resmgr_chan_wider(cur, rv->rv_chan))
            compat = ieee80211_resmgr_find_compat_chan(ic, cur, rv->rv_chan);
        rv->rv_chan = compat ? compat : cur;
    }
    go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
}

// Completes an admitted start. It follows ieee80211_resmgr_vap_start_allowed, which leaves the vap
// IDLE, and comes before the transition, since VAPSTARTING's entry looks for a START_PENDING vap.
void make_start_pending(rv_t *rv, const ev_t *rec)
{
    ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_START_PENDING);
    rv->rv_chan = rec->chan;
}

void set_state(rv_t *rv, ULONG state)
{
    if (rv)
        ieee80211_resmgr_set_vap_state(rv, state);
}

// A vap being deleted stops for good: what is kept for it is answered and
// its node reference given back, or the reference would keep the vap.
void vap_stopped(rm_t *rm, const ev_t *rec)
{
    rv_t *rv = rv_of(rec->vap);
    // The state goes to IDLE first, so a census taken by the caller no longer counts the vap. A
    // kept request outlives the stop of a vap that is not being deleted and can still be replayed.
    set_state(rv, IEEE80211_RESMGR_VAP_IDLE);
    if (rv && rv->rv_deferred_event && ieee80211_vap_is_deleted(rec->vap)) {
        ieee80211_resmgr_answer_dropped(rm, rv->rv_deferred_event, &rv->rv_deferred);
        ieee80211_resmgr_clear_deferred(&rv->rv_deferred, &rv->rv_deferred_event);
    }
}

// The same timer serves the polling in CANPAUSE and the bounded sleep wait in OC_CHANSWITCH, so
// either state has to stop it on leaving.
void cancel_canpause(rm_t *rm) { OS_TIMER_CANCEL(&rm->rm_canpause_timer); }

void bsschan_request_deferred(rm_t *rm, USHORT event, const ev_t *rec)
{
    // The slot is empty afterwards in both cases: 0 means the kept visit was already discarded, 1
    // means a return to the BSS channel is in it. The requester is answered right here, so a
    // replay would answer twice.
    if (ieee80211_resmgr_defer_request(rm, event, rec) == 1)
        ieee80211_resmgr_clear_deferred(&rm->rm_deferred, &rm->rm_deferred_event);
    notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
}

// The count of failed sleeps sits in the lowest bits of rm_flags. That is why it can be raised
// with fetch_add(1) and compared directly with a number of vaps.
USHORT pause_failures(const rm_t *rm) { return ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_PAUSE_FAIL_MASK; }
bool return_requested(const rm_t *rm) { return ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN; }

// Events 13 to 16 run the off-channel scheduler.
bool oc_event(rm_t *rm, USHORT event)
{
    if (event < IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED || event > IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST)
        return false;
    // Maps events 13 to 16 onto scheduler reasons 1 to 4, for example event 15 to reason 3. The
    // two lists have to stay in the same order.
    ieee80211_resmgr_oc_scheduler(rm, static_cast<ULONG>(event - IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED + 1));
    return true;
}

// A channel switch or off-channel request that a state has no use for
// would never be answered: it is answered as dropped.
int answer_unhandled(rm_t *rm, USHORT event, const ev_t *rec)
{
    if (event != IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST && event != IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST)
        return 0;
    ieee80211_resmgr_answer_dropped(rm, event, rec);
    return 1;
}

int unhandled(rm_t *rm, USHORT event, const ev_t *rec)
{
    // The default for states without a use for an event. The scheduler gets its events even in
    // single-channel operation; a 0 tells the machine that the event was not handled.
    return oc_event(rm, event) ? 1 : answer_unhandled(rm, event, rec);
}

// Every handler gives back the event's node reference.
struct handler_scope {
    ev_t *rec;
    ~handler_scope()
    {
        // Runs on each return path, after the handler is done with rec->vap. The reference may be
        // the last thing holding the vap, so it must not be given back earlier in a handler.
        if (rec && rec->ni) {
            ieee80211_free_node(rec->ni);
            rec->ni = nullptr;
        }
    }
};

ev_t *record_of(USHORT len, PVOID data)
{
    // Refuses a message of another size, whose bytes could not be read as a record. The handlers
    // then return 0 without touching it.
    return len == sizeof(ev_t) && data ? static_cast<ev_t *>(data) : nullptr;
}

// ---- IDLE ---------------------------------------------------------------------------------------------------
void idle_entry(PVOID ctx) { ieee80211_resmgr_replay_deferred(rm_of(ctx)); }

int idle_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!rv)
            return 0;
        // Slot type 1 stands for a vap holding the radio, 2 for an off-channel visit and 0 for no
        // one.
        rm->rm_cur_slot = {1, rec->vap};
        // In IDLE a saved channel means that a visit is under way. The starting vap takes the
        // radio from it, and the scanner is told.
        if (rm->rm_saved_chan)
            notify(rm, IEEE80211_RESMGR_OFFCHAN_ABORTED, 0);
        make_start_pending(rv, rec);
        go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return 1;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        // With no vap running there is nothing to pause: the present channel is remembered for the
        // return and the radio goes at once, without leaving IDLE.
        rm->rm_saved_chan = cur_chan(rm);
        ieee80211_resmgr_goto_offchan(rm, rec->chan);
        return 1;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST: {
        // No vap waits at home: only the requester hears whether the
        // radio got there.
        const int rc = rm->rm_saved_chan ? retune(rm, rm->rm_saved_chan) : 0;
        rm->rm_saved_chan = nullptr;
        notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, static_cast<ULONG>(rc));
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        vap_stopped(rm, rec);
        return 1;
    default:
        return unhandled(rm, event, rec);
    }
}

// ---- VAPPRESTART ----------------------------------------------------------------------------------------------
void vapprestart_entry(PVOID ctx)
{
    // Mode 3 keeps the APs running and announces the new channel. Modes 1 and 2 stop the vaps to
    // standby and hand the mode down, where only 2 makes a difference; any other mode stops them
    // without it.
    rm_t *rm = rm_of(ctx);
    const UCHAR mode = rm->rm_ic->ic_vap_change_mode;
    if (mode == 3)
        for_each_vap(rm, ieee80211_resmgr_csa_vap, rm);
    else if (mode == 1 || mode == 2)
        standby_all(rm, 1, mode);
    else
        standby_all(rm, 0, 0);
}

int vapprestart_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        defer_vap(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        ieee80211_resmgr_defer_request(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        bsschan_request_deferred(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        vap_stopped(rm, rec);
        const ieee80211_resmgr_census c = census(rm);
        // While a start is pending the machine waits only for the running vaps to stand down.
        // Without one, the stopped vap was the reason for standing down, and the cases below bring
        // the others back.
        if (c.start_pending) {
            if (!c.active)
                go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
        } else if (!c.busy) {
            go(rm, IEEE80211_RESMGR_STATE_IDLE);
        } else if (c.active) {
            // Some vaps are still on their way to standby and cannot be started yet. The flag
            // makes the last VAP_PAUSE_COMPLETE start them again instead of going on to
            // VAPSTARTING.
            ieee80211_resmgr_flags_set(rm, IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN);
        } else {
            start_paused(rm, rv ? rv->rv_chan : nullptr);
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE: {
        // A report that arrives after the vap has stopped or asked for a new start must not turn
        // it into a paused one.
        if (rv && rv->rv_state != IEEE80211_RESMGR_VAP_IDLE && rv->rv_state != IEEE80211_RESMGR_VAP_START_PENDING)
            ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_PAUSED);
        const ieee80211_resmgr_census c = census(rm);
        // The last running vap is down. Normally the starting vap gets the radio now; with a
        // return requested the paused vaps are started instead, and VAP_RESUME_COMPLETE ends the
        // state.
        if (!c.active && !c.switching) {
            if (!return_requested(rm)) {
                go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
            } else {
                start_paused(rm, rv ? rv->rv_chan : nullptr);
                ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN);
            }
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        // Vaps come back one by one; the state is left when none on this channel is still paused.
        if (!census(rm, rv ? rv->rv_chan : nullptr).paused)
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    case IEEE80211_RESMGR_EVENT_CSA_COMPLETE:
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        if (!census(rm).switching)
            go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return 1;
    default:
        return unhandled(rm, event, rec);
    }
}

// ---- VAPSTARTING ----------------------------------------------------------------------------------------------
void vapstarting_entry(PVOID ctx)
{
    rm_t *rm = rm_of(ctx);
    ieee80211com *ic = rm->rm_ic;
    const ieee80211_resmgr_census c = census(rm);
    ieee80211vap *vap = ieee80211_resmgr_find_startpend_vap(rm);
    rv_t *rv = rv_of(vap);
    // The vap that was to start may have stopped before the state was entered. The completion is
    // then sent without a vap.
    if (!rv) {
        notify(rm, IEEE80211_RESMGR_VAP_START_COMPLETE, 0);
        return;
    }
    ieee80211_channel *before = ic->ic_curchan;
    if (real_chan(rv->rv_chan)) {
        // With no vap running, or the radio on another frequency, the starting vap's channel is
        // taken as it is. If running vaps share the frequency, the radio changes only for a wider
        // channel, so that they do not lose width.
        if (!c.active || !same_freq(ic->ic_curchan, rv->rv_chan)) {
            __atomic_store_n(&ic->ic_curchan, rv->rv_chan, __ATOMIC_RELEASE);
            vap->vap_bsschan = rv->rv_chan;
        } else {
            vap->vap_bsschan = rv->rv_chan;
            if (ieee80211_resmgr_chan_wider(rv->rv_chan, ic->ic_curchan))
                __atomic_store_n(&ic->ic_curchan, rv->rv_chan, __ATOMIC_RELEASE);
        }
    }
    if (ic->ic_curchan != before) {
        ieee80211_channel *now = ic->ic_curchan;
        // The assignments above only worked out the target. The old channel goes back on record
        // first, so that ieee80211_set_current_channel is called with the state the radio is
        // really in.
        __atomic_store_n(&ic->ic_curchan, before, __ATOMIC_RELEASE);
        ieee80211_set_current_channel(ic, now);
        // ERP and WME parameters belong to the channel and mode, so they are set up again after a
        // change and left alone when the radio stays.
        ieee80211_reset_erp(ic, ic->ic_curmode, vap->vap_opmode);
        ieee80211_wme_initparams(vap);
    }
    // This notification is what lets the vap go on with its start. The vap stays START_PENDING
    // until its VAP_UP arrives.
    notify(rm, IEEE80211_RESMGR_VAP_START_COMPLETE, 0, vap);
}

int vapstarting_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (rv && rv->rv_state == IEEE80211_RESMGR_VAP_START_PENDING)
            go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
        else
            defer_vap(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_UP: {
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        ieee80211_channel *chan = rv ? rv->rv_chan : nullptr;
        // Brings back the vaps that made room, in the way that fits how they were taken down: a
        // wake in mode 3, a full start otherwise. If there are some, the state is kept until their
        // resume reports are in.
        const int found = rm->rm_ic->ic_vap_change_mode == 3 ? wake_paused(rm, chan) : start_paused(rm, chan);
        if (!found)
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        vap_stopped(rm, rec);
        const ieee80211_resmgr_census c = census(rm);
        // If another vap is still pending, the state goes on for it. Otherwise the vaps put on
        // standby for the failed start are brought back, and BSSCHAN is entered at once when there
        // are none to wait for.
        if (!c.start_pending) {
            if (!c.busy)
                go(rm, IEEE80211_RESMGR_STATE_IDLE);
            else if (!start_paused(rm, rv ? rv->rv_chan : nullptr))
                go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        if (!census(rm, rv ? rv->rv_chan : nullptr).paused)
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        ieee80211_resmgr_defer_request(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        defer_vap(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        bsschan_request_deferred(rm, event, rec);
        return 1;
    default:
        return unhandled(rm, event, rec);
    }
}

// ---- BSSCHAN ---------------------------------------------------------------------------------------------------
void bsschan_entry(PVOID ctx)
{
    rm_t *rm = rm_of(ctx);
    // Tells the group owner side that the absence announced by canpause_entry with 1 is over.
    // Every way back from a visit to running vaps passes through this entry.
    ieee80211_resmgr_notify_offchan_noa(rm, 0);
    ieee80211_resmgr_replay_deferred(rm);
}

int bsschan_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    // Multi-channel operation sees each event first. On 0 the event is handled below as usual,
    // even if a step was already done there: a start goes through admission a second time, which
    // resets the vap's state before marking it pending again.
    if (ieee80211_resmgr_bsschan_multichan_event(rm, event, rec))
        return 1;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!rv || !ieee80211_resmgr_vap_start_allowed(rm, rec->vap))
            return 1;
        make_start_pending(rv, rec);
        // A START_PENDING vap is not part of busy, so the asking vap does not count itself: 0
        // means that the radio is free.
        if (!census(rm).busy)
            go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
        else
            start_on_busy_radio(rm, rec->vap, REFUSED_START);
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        vap_stopped(rm, rec);
        if (!census(rm).busy)
            go(rm, IEEE80211_RESMGR_STATE_IDLE);
        return 1;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST: {
        rm->rm_saved_chan = rec->chan;
        const ULONG minWait = rm->rm_ic->ic_min_offchan_wait;
        // A wait of 0 asks for no limit. Others are raised to the device's minimum: with a minimum
        // of 50, a request of 10 waits up to 50 and one of 120 stays 120.
        rm->rm_canpause_wait = rec->max_wait == 0 ? CANPAUSE_NO_LIMIT
                                                  : (rec->max_wait > minWait ? rec->max_wait : minWait);
        rm->rm_offchan_dwell = rec->dwell;
        go(rm, IEEE80211_RESMGR_STATE_CANPAUSE);
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
        return 1;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        if (rv)
            ieee80211_resmgr_chanswitch(rm, rec->vap, rec->chan, false);
        return 1;
    default:
        return unhandled(rm, event, rec);
    }
}

// ---- CANPAUSE ----------------------------------------------------------------------------------------------------
void canpause_entry(PVOID ctx)
{
    rm_t *rm = rm_of(ctx);
    // If an absence was announced, the first look comes one poll period later so that the
    // announcement can go out. Otherwise the timer fires at once.
    const int told = ieee80211_resmgr_notify_offchan_noa(rm, 1);
    OS_TIMER_START(&rm->rm_canpause_timer, told ? CANPAUSE_POLL_MS : 0);
}

// The polling ends with CANPAUSE, whichever way it is left.
void canpause_exit(PVOID ctx) { cancel_canpause(rm_of(ctx)); }

int canpause_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_CANPAUSE_TIMER: {
        int can = 1;
        for_each_vap(rm, ieee80211_resmgr_canpause_vap, &can);
        // With a wait of 50 and a vap that stays busy, the looks find 50, 30, 10 and 0, and the
        // fourth goes on to PAUSING regardless. A wait of 21 goes straight to 0, because 21 - 20
        // would read as no limit.
        if (can || rm->rm_canpause_wait == 0) {
            go(rm, IEEE80211_RESMGR_STATE_PAUSING);
            return 1;
        }
        // A wait that is not a multiple of 20 ms ends at 0, never wraps
        // and never lands on 1 (no limit).
        if (rm->rm_canpause_wait != CANPAUSE_NO_LIMIT)
            rm->rm_canpause_wait = rm->rm_canpause_wait > CANPAUSE_POLL_MS + 1 ? rm->rm_canpause_wait - CANPAUSE_POLL_MS : 0;
        OS_TIMER_START(&rm->rm_canpause_timer, CANPAUSE_POLL_MS);
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!rv || !ieee80211_resmgr_vap_start_allowed(rm, rec->vap))
            return 1;
        // Can only be true where multi-channel operation is allowed. The start then waits for
        // BSSCHAN, which can give both channels their turns; otherwise it takes precedence over
        // the visit.
        if (ieee80211_resmgr_chan_conflict(rm, event, rec)) {
            defer_vap(rm, event, rec);
            return 1;
        }
        cancel_canpause(rm);
        // The visit is called off before any vap was put to sleep. IEEE80211_E_PENDING tells the
        // scanner why it did not take place.
        notify(rm, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, IEEE80211_E_PENDING);
        make_start_pending(rv, rec);
        start_on_busy_radio(rm, rec->vap, IEEE80211_E_INVAL);
        // The off-channel attempt is over (its requester was told and the
        // polling stopped) even when the start was refused.
        if (ieee80211_sm_get_curstate(rm->rm_sm) == IEEE80211_RESMGR_STATE_CANPAUSE)
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        vap_stopped(rm, rec);
        if (!census(rm).busy) {
            // The last busy vap is gone, so nobody needs pausing and the visit can begin without
            // PAUSING.
            offchan_now(rm);
            go(rm, IEEE80211_RESMGR_STATE_IDLE);
        }
        return 1;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        // The visit is over before it began and the radio has not moved, so forgetting the foreign
        // channel is all the return takes.
        rm->rm_saved_chan = nullptr;
        notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
        go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        if (!rv)
            return 1;
        cancel_canpause(rm);
        notify(rm, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, IEEE80211_E_PENDING);
        if (ieee80211_resmgr_chan_conflict(rm, event, rec))
            defer_vap(rm, event, rec);
        else
            ieee80211_resmgr_chanswitch(rm, rec->vap, rec->chan, true);
        return 1;
    default:
        return unhandled(rm, event, rec);
    }
}

// ---- PAUSING -----------------------------------------------------------------------------------------------------
void pausing_entry(PVOID ctx)
{
    // The first walk asks the vaps to sleep and the second puts those marked PAUSING back to
    // ACTIVE. Reports are posted as events, so they are handled after both walks.
    rm_t *rm = rm_of(ctx);
    for_each_vap(rm, ieee80211_resmgr_sleep_vap, rm);
    for_each_vap(rm, ieee80211_resmgr_unmark_pausing_vap, rm);
}

void pausing_exit(PVOID ctx)
{
    // Cleared on each way out, so the next visit starts with no failures counted and no old
    // request to return.
    ieee80211_resmgr_flags_clear(rm_of(ctx), IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN | IEEE80211_RESMGR_FLAG_PAUSE_FAIL_MASK);
}

// A return was asked for, or the visit failed: back to the BSS channel
// with what was paused, or report the failed visit.
void pausing_give_up(rm_t *rm)
{
    if (return_requested(rm))
        notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
    else
        notify(rm, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, IEEE80211_E_NOTAVAIL);
    ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN);
    go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
}

void pausing_return(rm_t *rm)
{
    // The radio has not left yet, so home is where it is now. RESUMING then has only to wake the
    // vaps that already sleep.
    rm->rm_saved_chan = cur_chan(rm);
    ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN);
    go(rm, IEEE80211_RESMGR_STATE_RESUMING);
}

int pausing_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE: {
        // A vap that stopped while falling asleep stays IDLE; its late report must not bring it
        // back into the count.
        if (rv && rv->rv_state != IEEE80211_RESMGR_VAP_IDLE)
            ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_PAUSED);
        const ieee80211_resmgr_census c = census(rm, cur_chan(rm));
        if (!c.active) {
            if (!return_requested(rm)) {
                go(rm, IEEE80211_RESMGR_STATE_OFFCHAN);
                // The transition has run offchan_entry by now, which left its result in
                // rm_visit_failed. The vaps are all asleep, so a failed visit goes back through
                // RESUMING.
                if (rm->rm_visit_failed)
                    visit_failed(rm);
            } else {
                pausing_return(rm);
            }
        } else if (c.active == 1 && pause_failures(rm)) {
            if (!return_requested(rm)) {
                // The one vap still awake could not sleep, so the visit is off and the sleeping
                // ones are woken. The count is cleared, and the last VAP_RESUME_COMPLETE reports
                // the failure through pausing_give_up.
                wake_paused(rm, cur_chan(rm));
                ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_PAUSE_FAIL_MASK);
            } else {
                pausing_return(rm);
            }
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL: {
        const ieee80211_resmgr_census c = census(rm, cur_chan(rm));
        // Stops at the largest value the mask can hold. One more would carry into the flag bits
        // above the count.
        if (pause_failures(rm) < IEEE80211_RESMGR_FLAG_PAUSE_FAIL_MASK)
            std::atomic_ref<USHORT>(rm->rm_flags).fetch_add(1);
        // True once each vap still awake has reported a failure. With three vaps: the first fails
        // (3 active, 1 failure), the second sleeps (2 active, 1 failure), the third fails (2
        // active, 2 failures), and only then is the sleeping one woken.
        if (c.active == pause_failures(rm)) {
            if (c.paused) {
                if (!return_requested(rm))
                    wake_paused(rm, cur_chan(rm));
                else
                    pausing_return(rm);
            } else {
                pausing_give_up(rm);
            }
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        if (!census(rm, cur_chan(rm)).paused)
            pausing_give_up(rm);
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!rv || !ieee80211_resmgr_vap_start_allowed(rm, rec->vap))
            return 1;
        // The start is kept and replayed when BSSCHAN is entered; no vap can start while others
        // are half asleep.
        defer_vap(rm, event, rec);
        // The scanner is told once. If a return is already requested or a sleep has failed, the
        // machine is on its way back anyway and the visit is reported by that path.
        if (!return_requested(rm) && !pause_failures(rm)) {
            notify(rm, IEEE80211_RESMGR_OFFCHAN_SWITCH_COMPLETE, IEEE80211_E_PENDING);
            ieee80211_resmgr_flags_set(rm, IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN);
        }
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        vap_stopped(rm, rec);
        if (!census(rm).busy) {
            if (!return_requested(rm)) {
                offchan_now(rm);
            } else {
                notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
                ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN);
            }
            go(rm, IEEE80211_RESMGR_STATE_IDLE);
        }
        return 1;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST: {
        const ieee80211_resmgr_census c = census(rm, cur_chan(rm));
        // As long as a vap is awake, sleep reports are still due. The flag leaves the return to
        // the handlers of those reports; with all asleep it can start at once.
        if (c.active) {
            ieee80211_resmgr_flags_set(rm, IEEE80211_RESMGR_FLAG_RETURN_BSSCHAN);
        } else if (!c.paused) {
            rm->rm_saved_chan = nullptr;
            notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        } else {
            rm->rm_saved_chan = cur_chan(rm);
            go(rm, IEEE80211_RESMGR_STATE_RESUMING);
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        defer_vap(rm, event, rec);
        return 1;
    default:
        return unhandled(rm, event, rec);
    }
}

// ---- OFFCHAN -----------------------------------------------------------------------------------------------------
// A visit that did not get there is ended by the handler that entered
// (an entry may not move the machine).
void offchan_entry(PVOID ctx)
{
    rm_t *rm = rm_of(ctx);
    rm->rm_visit_failed = offchan_now(rm) ? 0 : 1;
}

int offchan_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (!rv || !ieee80211_resmgr_vap_start_allowed(rm, rec->vap))
            return 1;
        defer_vap(rm, event, rec);
        // The request is kept in either case. If the channels conflict, which takes multi-channel
        // mode, the start waits for the end of the visit; otherwise the visit is cut short for it.
        if (!ieee80211_resmgr_chan_conflict(rm, event, rec)) {
            notify(rm, IEEE80211_RESMGR_OFFCHAN_ABORTED, 0);
            rm->rm_saved_chan = paused_chan(rm);
            go(rm, IEEE80211_RESMGR_STATE_RESUMING);
        }
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
        vap_stopped(rm, rec);
        if (!census(rm).busy)
            go(rm, IEEE80211_RESMGR_STATE_IDLE);
        return 1;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        // The scanner may hop from one foreign channel to the next: the vaps stay asleep and the
        // radio does not go home in between.
        if (!ieee80211_resmgr_goto_offchan(rm, rec->chan))
            visit_failed(rm);
        return 1;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        rm->rm_saved_chan = paused_chan(rm);
        go(rm, IEEE80211_RESMGR_STATE_RESUMING);
        return 1;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        defer_vap(rm, event, rec);
        return 1;
    default:
        return unhandled(rm, event, rec);
    }
}

// ---- RESUMING ----------------------------------------------------------------------------------------------------
void retune_clear(rm_t *rm);
void retune_failed(rm_t *rm);
bool retune_backing_off(const rm_t *rm);

// The paused vaps wake on the channel the radio reached; a return that did
// not get home leaves them paused (woken where the radio is, their frames
// would go to no one) and is reported failed. It is tried again, at once on
// a BSS-channel request and by itself after the retune back-off, until the
// radio is home: the vaps are not left paused for good when nobody asks.
void resume_where(rm_t *rm, int rc, bool report = true)
{
    if (rc != 0) {
        // The caller passes false for retries started by the timer, so one failed return is
        // reported once and not at each attempt.
        if (report)
            notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, static_cast<ULONG>(rc));
        retune_failed(rm);
        return;
    }
    retune_clear(rm);
    // Filtered by the channel the radio is really on. The vaps become ACTIVE one at a time as
    // their resume reports arrive.
    wake_paused(rm, cur_chan(rm));
}

// A return that has not got home yet: the radio is elsewhere with vaps
// paused for it.
bool return_outstanding(rm_t *rm)
{
    // RESUMING leaves the home channel in rm_saved_chan, which is what makes a repeat possible.
    // Once the frequencies match or no vap is paused, there is nothing left to retry.
    return rm->rm_saved_chan && !same_freq(cur_chan(rm), rm->rm_saved_chan) && census(rm).paused;
}

void resuming_entry(PVOID ctx)
{
    rm_t *rm = rm_of(ctx);
    ieee80211com *ic = rm->rm_ic;
    ieee80211_channel *home = rm->rm_saved_chan;
    int rc = 0;
    // Without a saved channel the radio stays where it is, and the paused vaps of that frequency
    // are woken there.
    if (home) {
        if (ic->ic_scan_end)
            ic->ic_scan_end(ic);
        rc = retune(rm, home);
        if (ic->ic_slow_antdiv_resume)
            ic->ic_slow_antdiv_resume(ic);
    }
    resume_where(rm, rc);
}

int resuming_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        if (!census(rm, cur_chan(rm)).paused) {
            notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        }
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        vap_stopped(rm, rec);
        // Paused vaps are counted on the radio's channel, busy ones below on all channels: the
        // first tells whether the return is complete, the second whether any vap is left to return
        // to.
        const ieee80211_resmgr_census c = census(rm, cur_chan(rm));
        if (!c.paused)
            notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
        if (!census(rm).busy)
            go(rm, IEEE80211_RESMGR_STATE_IDLE);
        else if (!c.paused)
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (rv && ieee80211_resmgr_vap_start_allowed(rm, rec->vap))
            defer_vap(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        defer_vap(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        // Kept and carried out back on the BSS channel: the requester is
        // always answered.
        ieee80211_resmgr_defer_request(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        // A return that did not get home is tried again; one on its way is
        // answered when it arrives.
        if (return_outstanding(rm)) {
            resume_where(rm, retune(rm, rm->rm_saved_chan));
            return 1;
        }
        return 0;
    case IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED:
        // The back-off of a failed return has passed: it is tried again.
        // The requester heard of the failure; it hears of the arrival.
        if (return_outstanding(rm) && !retune_backing_off(rm))
            resume_where(rm, retune(rm, rm->rm_saved_chan), false);
        return unhandled(rm, event, rec);
    default:
        return unhandled(rm, event, rec);
    }
}

// ---- CHANSWITCH --------------------------------------------------------------------------------------------------
void chanswitch_entry(PVOID ctx) { standby_all(rm_of(ctx), 0, 0); }

// The switching vap takes the channel; the vaps paused there start again.
void chanswitch_finish(rm_t *rm, ieee80211vap *sw)
{
    rv_t *swrv = rv_of(sw);
    const int rc = ieee80211_set_current_channel(rm->rm_ic, swrv->rv_chan);
    ieee80211_resmgr_set_vap_state(swrv, IEEE80211_RESMGR_VAP_ACTIVE);
    sw->vap_bsschan = swrv->rv_chan;
    if (rc == 0 && census(rm).paused) {
        start_paused(rm, cur_chan(rm));
        return;
    }
    notify(rm, IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE, static_cast<ULONG>(rc), sw);
    go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
}

int chanswitch_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE: {
        set_state(rv, IEEE80211_RESMGR_VAP_PAUSED);
        // The switching vap is not ACTIVE, so this is reached when all others are on standby. Only
        // then may the radio move.
        if (!census(rm).active) {
            ieee80211vap *sw = ieee80211_resmgr_find_switching_vap(rm);
            // If the switching vap has stopped meanwhile, the channel comes from the vap that just
            // reported, so that the vaps on standby still get a channel to start on.
            rv_t *target = sw ? rv_of(sw) : rv;
            if (target)
                ieee80211_set_current_channel(rm->rm_ic, target->rv_chan);
            start_paused(rm, cur_chan(rm));
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE: {
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        const ieee80211_resmgr_census c = census(rm, rv ? rv->rv_chan : nullptr);
        ieee80211vap *sw = ieee80211_resmgr_find_switching_vap(rm);
        // The switch counts as complete when the vaps on the new channel run again, and the
        // requester is told then and not at the retune.
        if (!c.paused && sw) {
            set_state(rv_of(sw), IEEE80211_RESMGR_VAP_ACTIVE);
            notify(rm, IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE, 0, sw);
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        vap_stopped(rm, rec);
        ieee80211vap *sw = ieee80211_resmgr_find_switching_vap(rm);
        if (!sw) {
            const ieee80211_resmgr_census c = census(rm, rv ? rv->rv_chan : nullptr);
            if (!c.active) {
                if (!c.paused)
                    go(rm, IEEE80211_RESMGR_STATE_IDLE);
                else
                    wake_paused(rm, cur_chan(rm));
            }
        } else if (!census(rm, rv_of(sw)->rv_chan).active) {
            chanswitch_finish(rm, sw);
        }
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (rv && ieee80211_resmgr_vap_start_allowed(rm, rec->vap))
            defer_vap(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        ieee80211_resmgr_defer_request(rm, event, rec);
        return 1;
    default:
        // Unlike the defaults of the other states, this one does not pass timer and schedule
        // events to the off-channel scheduler.
        return answer_unhandled(rm, event, rec);
    }
}

// ---- Multi-channel operation ------------------------------------------------------------------------------------
constexpr ULONG VAP_FLAG_P2P_GO = 0x20;
constexpr ULONG VAP_FLAG_SOFTAP = 0x40;
// Has the value of VAP_FLAG_SOFTAP but is tested in vap_ic_flags_ext, not in vap_flags. The two
// must not be mixed up.
constexpr ULONG VAP_EXT_P2P = 0x40;
constexpr ULONG MC_URGENT_DWELL_MS = 24;
constexpr ULONG CONFIG_MULTICHAN = 2;
// How long OC_CHANSWITCH waits for forced sleeps when the device sets no
// time-out of its own.
constexpr ULONG OC_SLEEP_WAIT_MS = 100;
// A retune of the switch that fails (the chip did not take its writes, no
// command buffer was to be had) is not tried again at once: the radio stays
// where it is, the vaps of that channel run, and the other channel waits.
// After the n-th failure in a row no retune is tried for
// RETUNE_BACKOFF_MS << (n - 1) (50, 100, 200, 400, 800 ms); the first slot
// that needs the other channel after that tries again. From
// RETUNE_FAILS_ONE_CHANNEL failures in a row on, the device falls back to
// one channel: the radio stays on the channel it is on for
// RETUNE_ONE_CHANNEL_MS (one schedule window) each time, the other
// channel's vaps asleep with their frames queued, before a single retune
// tries two channels again. The first retune that succeeds ends the count
// and the turns resume. Lost commands come in bursts on a busy host: the
// back-off rides out a burst, only a chip that keeps failing loses a
// channel.
constexpr ULONG RETUNE_BACKOFF_MS = 50;
constexpr UCHAR RETUNE_FAILS_ONE_CHANNEL = 6;
constexpr ULONG RETUNE_ONE_CHANNEL_MS = 2500;

// Says whether two channels are being served right now. rm_mode says whether that is allowed, so
// the flag can be off in multi-channel mode while all vaps share a channel.
bool mc_on(const rm_t *rm) { return ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_MC_ACTIVE; }
ieee80211_resmgr_oc_sched_req *own_req(rm_t *rm) { return rm->rm_oc_req; }
void ieee80211_resmgr_run_oc_scheduler(rm_t *rm, ULONG reason) { ieee80211_resmgr_oc_scheduler(rm, reason); }

struct conflict_arg {
    ieee80211_channel *chan;
    ieee80211vap *vap;
    // Set from rm_mode. When it is false no conflict is ever found, so single-channel operation
    // cannot turn multi-channel operation on.
    bool check;
    bool seen20;
    bool conflict;
};

void ieee80211_resmgr_chan_conflict_vap(PVOID arg, ieee80211vap *vap)
{
    auto *a = static_cast<conflict_arg *>(arg);
    rv_t *rv = rv_of(vap);
    if (!rv || ieee80211_resmgr_vap_state(rv) == IEEE80211_RESMGR_VAP_IDLE)
        return;
    // Noted before the check flag and the soft AP test, so it is set even where no conflict is
    // looked for. Callers combine it with check themselves.
    if (vap->vap_flags & VAP_FLAG_P2P_GO)
        a->seen20 = true;
    if (!a->check || (vap->vap_flags & VAP_FLAG_SOFTAP))
        return;
    ieee80211_channel *c = rv->rv_chan;
    // The first vap becomes the one the rest are compared with. A P2P vap on the same frequency
    // takes its place, because the exemption below depends on one of the two being P2P. Other
    // frequencies conflict unless one of the pair is a P2P vap that accepts the other's channel,
    // and a conflict once found stays.
    if (!a->vap) {
        a->chan = c;
        a->vap = vap;
    } else if (freq_of(c) == freq_of(a->chan)) {
        if (vap->vap_ic_flags_ext & VAP_EXT_P2P) {
            a->chan = c;
            a->vap = vap;
        }
    } else if (!((a->vap->vap_ic_flags_ext & VAP_EXT_P2P) && wlan_p2p_is_p2p_channel(a->vap, c)) &&
               !((vap->vap_ic_flags_ext & VAP_EXT_P2P) && wlan_p2p_is_p2p_channel(vap, a->chan))) {
        a->conflict = true;
    }
}

conflict_arg conflict_census(rm_t *rm)
{
    conflict_arg a{nullptr, nullptr, rm->rm_mode == IEEE80211_RESMGR_MODE_MULTI_CHANNEL, false, false};
    for_each_vap(rm, ieee80211_resmgr_chan_conflict_vap, &a);
    return a;
}

void set_all_vap_requests(rm_t *rm)
{
    // All vap requests are brought up to date first and the scheduler runs once afterwards, so it
    // plans with the full set.
    for_each_vap(rm, ieee80211_resmgr_oc_vap_requests_vap, rm);
    ieee80211_resmgr_run_oc_scheduler(rm, IEEE80211_RESMGR_OC_VAP_CHANGE);
}

// A vap of the new slot leaves its sleep or pause.
void mc_wake_vap(rm_t *rm, ieee80211vap *vap)
{
    rv_t *rv = rv_of(vap);
    const ULONG vs = ieee80211_resmgr_vap_state(rv);
    if (vs != IEEE80211_RESMGR_VAP_PAUSING && vs != IEEE80211_RESMGR_VAP_PAUSED)
        return;
    // rv_pause_method tells what has to be undone: 1 is a pause, 0 a forced sleep. Undoing the
    // wrong one would leave the vap's queue held.
    if (rv->rv_pause_method == 1) {
        ieee80211_vap_unpause(vap);
        // A forced sleep that outlasted the switch's wait was overtaken by
        // the pause: it is still on and holds the vap's queue.
        if (vap->vap_pause_flags & IEEE80211_VAP_FORCE_SLEEP)
            ieee80211_vap_force_wake(vap);
    } else {
        ieee80211_vap_force_wake(vap);
        ieee80211_resmgr_vap_set_paused(vap, 0);
    }
    rv->rv_pause_method = -1;
    ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
    // Still set only if the sleep's outcome was not handled, since that handler resumes the nodes
    // itself. Without this a station would wake with its nodes held.
    if (vap->vap_opmode == IEEE80211_M_STA && rv->rv_nodes_paused) {
        ieee80211_vap_resume_nodes(vap);
        rv->rv_nodes_paused = 0;
    }
    (void)rm;
}

void retune_clear(rm_t *rm)
{
    // The timer is started only by retune_failed, so without a failure on record there is nothing
    // to cancel.
    if (rm->rm_retune_fails)
        OS_TIMER_CANCEL(&rm->rm_retune_timer);
    rm->rm_retune_fails = 0;
    rm->rm_radio_unsure = 0;
    rm->rm_retune_retry_at = 0;
}

bool retune_backing_off(const rm_t *rm)
{
    // With no failures the answer is false whatever time is left over. After a first failure at
    // uptime 1000 the hold is 50 ms: true up to 1049, false from 1050.
    return rm->rm_retune_fails && OS_GET_UPTIME_MS() < rm->rm_retune_retry_at;
}

// The MHz the radio is on as the device tells it, 0 when it cannot.
ULONG radio_freq(rm_t *rm)
{
    ieee80211com *ic = rm->rm_ic;
    if (!ic->ic_get_current_channel)
        return freq_of(cur_chan(rm));
    ULONG freq = 0;
    ic->ic_get_current_channel(ic, &freq, nullptr);
    return freq;
}

void retune_failed(rm_t *rm)
{
    // Saturates instead of wrapping. At 0 the failures would be forgotten and the shift below
    // would get a negative count.
    if (rm->rm_retune_fails < 0xFF)
        ++rm->rm_retune_fails;
    const UCHAR n = rm->rm_retune_fails;
    const ULONG hold = n >= RETUNE_FAILS_ONE_CHANNEL ? RETUNE_ONE_CHANNEL_MS : RETUNE_BACKOFF_MS << (n - 1);
    rm->rm_retune_retry_at = OS_GET_UPTIME_MS() + hold;
    // When the device cannot say where it is, the recorded channel proves nothing. mc_tune_to then
    // sets the channel even if the record already matches.
    rm->rm_radio_unsure = radio_freq(rm) == 0 ? 1 : 0;
    // A slot that needs another channel may last long after the back-off
    // (a start window), and a return home that failed waits for no request:
    // the timer brings the next look.
    OS_TIMER_START(&rm->rm_retune_timer, hold);
    if (n >= RETUNE_FAILS_ONE_CHANNEL && mc_on(rm))
        DbgPrint("%s: %u retunes failed in a row, one channel for %u ms\n", __func__, static_cast<unsigned>(n),
                 static_cast<unsigned>(hold));
}

// The radio comes back from the visit, or moves, to the vap's channel;
// false when a retune failed and it did not get there.
bool mc_tune_to(rm_t *rm, ieee80211vap *vap, bool fromVisit)
{
    ieee80211com *ic = rm->rm_ic;
    ieee80211_channel *c = rv_of(vap)->rv_chan;
    // A vap without a real channel has nowhere to go, which counts as success so that it is woken.
    if (!real_chan(c))
        return true;
    int rc = 0;
    bool tried = false;
    if (fromVisit) {
        if (ic->ic_scan_end)
            ic->ic_scan_end(ic);
        rc = ieee80211_set_current_channel(ic, c);
        tried = true;
    }
    // Where the last failure left the radio unknown, the channel is set
    // whatever the device records.
    if (rc == 0 && (!same_freq(cur_chan(rm), c) || (rm->rm_radio_unsure && !tried))) {
        // After a visit this is a second attempt, made only when the first reported success but
        // the record still shows another frequency. Otherwise it is the single retune of the
        // switch.
        rc = ieee80211_set_current_channel(ic, c);
        tried = true;
    }
    if (!tried)
        return true;
    if (rc == 0) {
        retune_clear(rm);
        return true;
    }
    retune_failed(rm);
    return false;
}

// After a failed retune the vaps of the channel the radio is on run there;
// the slot is theirs until a retune moves the radio.
void mc_stay_where_the_radio_is(rm_t *rm)
{
    ieee80211vap *there[1] = {nullptr};
    // If the radio's place is unknown no vap is woken and the slot is left empty. Otherwise one
    // vap is enough, since ieee80211_resmgr_oc_resume_vaps wakes all vaps of its channel.
    const int n = rm->rm_radio_unsure
                      ? 0
                      : ieee80211_resmgr_oc_vaps_on_chan(rm->rm_oc_sched, cur_chan(rm), there, 1);
    if (n > 0 && there[0]) {
        // Records who really has the radio and not whom the schedule names. Later decisions
        // compare the schedule with this slot.
        rm->rm_cur_slot = ieee80211_resmgr_slot{1, there[0]};
        ieee80211_resmgr_oc_resume_vaps(there[0]);
    } else {
        rm->rm_cur_slot = ieee80211_resmgr_slot{0, nullptr};
    }
}

// A retune that failed as multi-channel operation ended left the vap that
// runs on alone asleep: once the back-off has passed it is tried again.
void mc_retry_left_vap(rm_t *rm)
{
    if (!rm->rm_retune_fails || retune_backing_off(rm) || rm->rm_cur_slot.type != 1)
        return;
    ieee80211vap *vap = rm->rm_cur_slot.vap;
    rv_t *rv = rv_of(vap);
    const ULONG vs = rv ? ieee80211_resmgr_vap_state(rv) : IEEE80211_RESMGR_VAP_IDLE;
    // A vap that is already awake needs nothing. If the retune fails once more, retune_failed has
    // restarted the timer and this is reached again after the next back-off.
    if (vs != IEEE80211_RESMGR_VAP_PAUSING && vs != IEEE80211_RESMGR_VAP_PAUSED)
        return;
    if (mc_tune_to(rm, vap, false))
        mc_wake_vap(rm, vap);
}

// OFFCHAN_REQUEST in multi-channel operation: the visit becomes the
// resource manager's own one-shot slot.
void mc_offchan_start(rm_t *rm, const ev_t *rec)
{
    ieee80211_resmgr_oc_sched_req *r = own_req(rm);
    if (!r) {
        ieee80211_resmgr_answer_dropped(rm, IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST, rec);
        return;
    }
    // dwell is in milliseconds, and 1000 times it goes into the request. A dwell of 20 gives 20000
    // and, being under 24, marks the request urgent.
    r->duration = rec->dwell * 1000;
    ieee80211_resmgr_oc_sched_req_set_priority(r, 2);
    r->urgent = rec->dwell < MC_URGENT_DWELL_MS ? 1 : 0;
    ieee80211_resmgr_flags_set(rm, IEEE80211_RESMGR_FLAG_MC_OFFCHAN);
    // Kept so that ieee80211_resmgr_leave_multichan can hand the visit on as an ordinary deferred
    // request if multi-channel operation ends before its slot comes.
    rm->rm_mc_saved_req = *rec;
    rm->rm_mc_saved_req.ni = nullptr;
    ieee80211_resmgr_oc_sched_req_start(rm, r);
    ieee80211_resmgr_run_oc_scheduler(rm, IEEE80211_RESMGR_OC_SCHED_START_REQUEST);
}

void mc_offchan_prepare(rm_t *rm, const ev_t *rec)
{
    // oc_chanswitch_exit takes the foreign channel from here when the visit's slot arrives, so it
    // has to be set before the request is started.
    rm->rm_saved_chan = rec->chan;
    rm->rm_canpause_wait = rec->max_wait ? rec->max_wait : CANPAUSE_NO_LIMIT;
}

void mc_clear_visit(rm_t *rm)
{
    ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_MC_OFFCHAN);
    rm->rm_mc_saved_req = ev_t{};
}

// Each vap ends up in one of the two counts. Nothing to pause is done at once, and >= still holds
// if a count overshoots.
bool oc_sleep_done(const rm_t *rm) { return rm->rm_sleep_fail + rm->rm_vaps_asleep >= rm->rm_vaps_to_pause; }

// ---- OC_CHANSWITCH ----------------------------------------------------------------------------------------------
void oc_chanswitch_entry(PVOID ctx)
{
    rm_t *rm = rm_of(ctx);
    if (rm->rm_cur_slot.type == 1 && rm->rm_cur_slot.vap && mc_on(rm)) {
        // A vap that never finishes its forced sleep must not hold the
        // switch: the wait is bounded.
        const ULONG wait = rm->rm_ic->ic_forced_sleep_timeout ? rm->rm_ic->ic_forced_sleep_timeout : OC_SLEEP_WAIT_MS;
        OS_TIMER_START(&rm->rm_canpause_timer, wait);
        ieee80211_resmgr_oc_pause_vaps(rm->rm_cur_slot.vap);
    } else {
        // With no vap in the outgoing slot nobody has to fall asleep. An entry may not move the
        // machine, so the event that ends the state is posted instead.
        post_vap(rm, IEEE80211_RESMGR_EVENT_OC_SCHED_SWITCH_CHANNEL, nullptr);
    }
}

void oc_chanswitch_exit(PVOID ctx)
{
    rm_t *rm = rm_of(ctx);
    cancel_canpause(rm);
    // If multi-channel operation ended in this state, ieee80211_resmgr_leave_multichan has already
    // set the slots and tuned the radio. Fetching a slot here would overwrite that.
    if (!mc_on(rm))
        return;
    // The old slot is saved before the new one is fetched. Its type 2 tells mc_tune_to that the
    // radio comes back from a visit and the scan end hook is due.
    rm->rm_prev_slot = rm->rm_cur_slot;
    ieee80211_resmgr_oc_get_current_slot(rm, &rm->rm_cur_slot);
    if (rm->rm_cur_slot.type == 1 && rv_of(rm->rm_cur_slot.vap)) {
        // The vaps of a channel the radio did not reach stay asleep; those
        // of the channel it is on wake.
        if (mc_tune_to(rm, rm->rm_cur_slot.vap, rm->rm_prev_slot.type == 2))
            ieee80211_resmgr_oc_resume_vaps(rm->rm_cur_slot.vap);
        else
            mc_stay_where_the_radio_is(rm);
    } else if (rm->rm_cur_slot.type == 2) {
        // The visit begins with this slot and the scanner is told here. Its bookkeeping is cleared
        // afterwards, so it is not started a second time when the mode changes.
        ieee80211_resmgr_goto_offchan(rm, rm->rm_saved_chan);
        rm->rm_saved_chan = nullptr;
        mc_clear_visit(rm);
    }
}

// A vap that did not finish its forced sleep in time is paused instead.
void oc_pause_late_vap(PVOID arg, ieee80211vap *vap)
{
    rm_t *rm = rm_of(arg);
    rv_t *rv = rv_of(vap);
    if (!rv || ieee80211_resmgr_vap_state(rv) != IEEE80211_RESMGR_VAP_PAUSING || rv->rv_pause_method != 0)
        return;
    // Set before the pause, so a late sleep report no longer counts and mc_wake_vap will undo a
    // pause.
    rv->rv_pause_method = 1;
    ++rm->rm_sleep_fail;
    InterlockedExchange(&rm->rm_ic->ic_resmgr_pausing, 1);
    ieee80211_vap_pause(vap);
    InterlockedExchange(&rm->rm_ic->ic_resmgr_pausing, 0);
}

int oc_chanswitch_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    rm_t *rm = rm_of(ctx);
    ev_t *rec = record_of(len, data);
    handler_scope scope{rec};
    if (!rec)
        return 0;
    rv_t *rv = rv_of(rec->vap);
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE:
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_FAIL: {
        if (!rv)
            return 1;
        // Only a sleep this switch still waits for counts. A late report of
        // a vap already paused instead (its wait ran out) would end this
        // switch before its own vaps are asleep, and turn that pause into a
        // sleep or a second pause: the vap would wake still paused.
        if (ieee80211_resmgr_vap_state(rv) != IEEE80211_RESMGR_VAP_PAUSING || rv->rv_pause_method != 0)
            return 1;
        ieee80211com *ic = rm->rm_ic;
        InterlockedExchange(&ic->ic_resmgr_pausing, 1);
        if (event == IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE) {
            const ULONG vs = ieee80211_resmgr_vap_state(rv);
            if (vs != IEEE80211_RESMGR_VAP_IDLE && vs != IEEE80211_RESMGR_VAP_START_PENDING)
                ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_PAUSED);
            rv->rv_pause_method = 0;
            ++rm->rm_vaps_asleep;
            ieee80211_resmgr_vap_set_paused(rec->vap, 1);
        } else {
            // The sleep failed, so the vap's queue is held with a pause instead. Both outcomes
            // count towards the end of the switch.
            rv->rv_pause_method = 1;
            ++rm->rm_sleep_fail;
            ieee80211_vap_pause(rec->vap);
        }
        InterlockedExchange(&ic->ic_resmgr_pausing, 0);
        // oc_pause_vaps held the station's nodes to bridge the time until the vap as a whole is
        // asleep or paused. That is so now, and the nodes can be let go.
        if (rec->vap->vap_opmode == IEEE80211_M_STA && rv->rv_nodes_paused) {
            ieee80211_vap_resume_nodes(rec->vap);
            rv->rv_nodes_paused = 0;
        }
        // Going to BSSCHAN runs oc_chanswitch_exit, which does the retune. It must not happen
        // while a vap of the old channel is still falling asleep.
        if (oc_sleep_done(rm))
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_CANPAUSE_TIMER:
        // Time is up: the sleeps that have not ended are replaced by pauses, and the switch goes
        // ahead in any case.
        if (!oc_sleep_done(rm))
            for_each_vap(rm, oc_pause_late_vap, rm);
        go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    case IEEE80211_RESMGR_EVENT_OC_SCHED_SWITCH_CHANNEL:
        go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        mc_offchan_prepare(rm, rec);
        mc_offchan_start(rm, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
        if (rv && ieee80211_resmgr_vap_start_allowed(rm, rec->vap)) {
            make_start_pending(rv, rec);
            // The vap is not started yet. It stays START_PENDING until its channel gets a slot,
            // when ieee80211_resmgr_oc_resume_vaps sends the completion.
            ieee80211_resmgr_oc_vap_change(rm, rec->vap, rv, IEEE80211_RESMGR_OC_VAP_START_PENDING);
        }
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_UP:
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        // An open station counts as busy as soon as it is up. One with secure authentication
        // follows with VAP_AUTH_COMPLETE, so it is not planned as busy while its handshake runs.
        if (rv && rec->vap->vap_opmode == IEEE80211_M_STA && !ieee80211_vap_is_secure_auth(rec->vap))
            ieee80211_resmgr_oc_vap_change(rm, rec->vap, rv, IEEE80211_RESMGR_OC_VAP_BUSY);
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE:
        if (rv)
            ieee80211_resmgr_oc_vap_change(rm, rec->vap, rv, IEEE80211_RESMGR_OC_VAP_BUSY);
        return 1;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        if (!rv)
            return 1;
        // Read before vap_stopped sets IDLE: the old state decides whether the scheduler has to be
        // told and whether this switch was still waiting for the vap.
        const ULONG before = ieee80211_resmgr_vap_state(rv);
        vap_stopped(rm, rec);
        if (before != IEEE80211_RESMGR_VAP_IDLE)
            ieee80211_resmgr_oc_vap_change(rm, rec->vap, rv, IEEE80211_RESMGR_OC_VAP_IDLE);
        // A vap being put to sleep that stops will not report its sleep.
        if (before == IEEE80211_RESMGR_VAP_PAUSING && rv->rv_pause_method == 0 && mc_on(rm))
            ++rm->rm_sleep_fail;
        // 2 means that the stop has just ended multi-channel operation. The leave function then
        // picks the next state, and the sleep count no longer matters.
        if (ieee80211_resmgr_update_multichan(rm, event) == 2)
            ieee80211_resmgr_leave_multichan(rm, rec->vap);
        else if (before == IEEE80211_RESMGR_VAP_PAUSING && oc_sleep_done(rm))
            go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
        return 1;
    }
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        // mc_wake_vap sets the vap ACTIVE when it wakes it, so the later report has nothing to
        // add.
        return 1;
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        ieee80211_resmgr_defer_request(rm, event, rec);
        return 1;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        // Carried out back in BSSCHAN, whose entry replays it.
        defer_vap(rm, event, rec);
        return 1;
    default:
        return unhandled(rm, event, rec);
    }
}

} // namespace

// ---- Multi-channel decisions (shared with the scheduler's side) ----------------------------------------------
int ieee80211_resmgr_chan_conflict(ieee80211_resmgr *rm, USHORT event, ieee80211_resmgr_sm_event *rec)
{
    if (!rm || !rec || (event != IEEE80211_RESMGR_EVENT_VAP_START_REQUEST &&
                        event != IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST))
        return 0;
    rv_t *rv = rv_of(rec->vap);
    if (!rv)
        return 0;
    const ULONG state = ieee80211_resmgr_vap_state(rv);
    ieee80211_channel *chan = rv->rv_chan;
    ieee80211_channel *bss = rec->vap->vap_bsschan;
    // Tries the request out: the vap is counted as if it were already starting on the wanted
    // channel, since an IDLE one would be skipped. State, record and BSS channel are put back
    // right after the walk, so the call decides nothing by itself.
    ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_START_PENDING);
    rv->rv_chan = rec->chan;
    rec->vap->vap_bsschan = rec->chan;
    const conflict_arg a = conflict_census(rm);
    ieee80211_resmgr_set_vap_state(rv, state);
    rv->rv_chan = chan;
    rec->vap->vap_bsschan = bss;
    return a.conflict ? 1 : 0;
}

int ieee80211_resmgr_set_multichan(ieee80211_resmgr *rm, int on)
{
    // Returns 1 only when the mode really changes, which lets callers act once on the turn and not
    // on each event.
    if (mc_on(rm) == (on != 0))
        return 0;
    if (on)
        ieee80211_resmgr_flags_set(rm, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
    else
        ieee80211_resmgr_flags_clear(rm, IEEE80211_RESMGR_FLAG_MC_ACTIVE);
    // Failures counted in the old mode must not hold back the first retune in the new one.
    retune_clear(rm);
    ieee80211_resmgr_oc_set_mode(rm, on ? IEEE80211_RESMGR_OC_MODE_MULTI : IEEE80211_RESMGR_OC_MODE_SINGLE);
    ieee80211com *ic = rm->rm_ic;
    const ULONG value = on ? 1 : 0;
    if (ic->ic_set_config)
        ic->ic_set_config(ic, CONFIG_MULTICHAN, &value);
    return 1;
}

int ieee80211_resmgr_update_multichan(ieee80211_resmgr *rm, USHORT event)
{
    // The result is 0 for no change, 1 when multi-channel operation has just begun and 2 when it
    // has just ended.
    const conflict_arg a = conflict_census(rm);
    bool need = false;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST:
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED:
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        need = a.conflict;
        break;
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        // A group owner alone asks for it only where multi-channel
        // operation is allowed.
        need = a.conflict || (a.seen20 && a.check);
        break;
    default:
        // need stays false for other events, which would turn multi-channel operation off. Call
        // this only with the events listed above.
        break;
    }
    if (!ieee80211_resmgr_set_multichan(rm, need))
        return 0;
    return need ? 1 : 2;
}

int ieee80211_resmgr_oc_need_chanswitch(ieee80211_resmgr *rm)
{
    if (!rm || !mc_on(rm) || retune_backing_off(rm))
        return 0;
    // Compares the slot the schedule gives now with the one in force. A visit needs a switch and
    // an empty slot none; after a visit or with the radio's place unknown a vap slot needs one
    // too, and otherwise only a different frequency does.
    ieee80211_resmgr_slot now = rm->rm_cur_slot;
    ieee80211_resmgr_oc_get_current_slot(rm, &now);
    const ieee80211_resmgr_slot &old = rm->rm_cur_slot;
    if (now.type == 2)
        return 1;
    if (now.type != 1)
        return 0;
    if (old.type == 2 || rm->rm_radio_unsure)
        return 1;
    rv_t *rv = rv_of(now.vap);
    return rv && real_chan(rv->rv_chan) && real_chan(cur_chan(rm)) && !same_freq(rv->rv_chan, cur_chan(rm)) ? 1 : 0;
}

void ieee80211_resmgr_oc_pause_vaps(ieee80211vap *vap)
{
    rv_t *vrv = rv_of(vap);
    rm_t *rm = vrv ? vrv->rv_rm : nullptr;
    if (!rm)
        return;
    ieee80211vap *vaps[IEEE80211_RESMGR_OC_MAX_CHAN_VAPS];
    const int found = ieee80211_resmgr_oc_vaps_on_chan(rm->rm_oc_sched, vrv->rv_chan, vaps,
                                                       IEEE80211_RESMGR_OC_MAX_CHAN_VAPS);
    // More vaps than the switch can hold: those beyond stay awake and
    // overlap the other channel's slot.
    if (found > IEEE80211_RESMGR_OC_MAX_CHAN_VAPS)
        DbgPrint("%s: %d vaps on one channel, only %d are put to sleep\n", __func__, found,
                 IEEE80211_RESMGR_OC_MAX_CHAN_VAPS);
    const int n = found < IEEE80211_RESMGR_OC_MAX_CHAN_VAPS ? found : IEEE80211_RESMGR_OC_MAX_CHAN_VAPS;
    // The counters are set before the first sleep is asked for, because oc_sleep_done compares
    // them as soon as outcomes come in.
    rm->rm_vaps_to_pause = static_cast<UCHAR>(n);
    rm->rm_sleep_fail = 0;
    rm->rm_vaps_asleep = 0;
    ieee80211vap *atOnce = nullptr;
    for (int i = 0; i < n; ++i) {
        ieee80211vap *v = vaps[i];
        rv_t *rv = rv_of(v);
        const ULONG vs = ieee80211_resmgr_vap_state(rv);
        // The nodes are held before the sleep is requested, and the mark is set only if that
        // worked, so they are let go exactly when they were held.
        if (vs == IEEE80211_RESMGR_VAP_ACTIVE && v->vap_opmode == IEEE80211_M_STA && !rv->rv_nodes_paused)
            rv->rv_nodes_paused = ieee80211_vap_pause_nodes(v) == 0 ? 1 : 0;
        const int rc = ieee80211_vap_force_sleep(v, rm->rm_ic->ic_forced_sleep_timeout);
        rv->rv_pause_method = 0;
        // A vap that is idle or waiting for its start has no traffic to stop and keeps its state;
        // marked PAUSING, a pending start would be lost.
        if (vs != IEEE80211_RESMGR_VAP_IDLE && vs != IEEE80211_RESMGR_VAP_START_PENDING)
            ieee80211_resmgr_set_vap_state(rv, IEEE80211_RESMGR_VAP_PAUSING);
        // A nonzero result means that no report will follow, so the vap is counted here. With two
        // vaps of which one ends at once, 1 of 2 is reached and the switch waits; the other's
        // report brings it to 2.
        if (rc != 0) {
            ++rm->rm_sleep_fail;
            atOnce = v;
        }
    }
    // Nothing to wait for: no vap on the channel, or every sleep ended at once.
    if (n == 0 || (atOnce && oc_sleep_done(rm)))
        post_vap(rm, IEEE80211_RESMGR_EVENT_OC_SCHED_SWITCH_CHANNEL, atOnce);
}

void ieee80211_resmgr_oc_resume_vaps(ieee80211vap *vap)
{
    rv_t *vrv = rv_of(vap);
    rm_t *rm = vrv ? vrv->rv_rm : nullptr;
    if (!rm)
        return;
    ieee80211vap *vaps[IEEE80211_RESMGR_OC_MAX_CHAN_VAPS];
    int n = ieee80211_resmgr_oc_vaps_on_chan(rm->rm_oc_sched, vrv->rv_chan, vaps, IEEE80211_RESMGR_OC_MAX_CHAN_VAPS);
    if (n > IEEE80211_RESMGR_OC_MAX_CHAN_VAPS)
        n = IEEE80211_RESMGR_OC_MAX_CHAN_VAPS;
    for (int i = 0; i < n; ++i) {
        rv_t *rv = rv_of(vaps[i]);
        // The vap was admitted while another channel had the radio. Its channel is on now, so it
        // is told to go ahead with its start.
        if (ieee80211_resmgr_vap_state(rv) == IEEE80211_RESMGR_VAP_START_PENDING)
            notify(rm, IEEE80211_RESMGR_VAP_START_COMPLETE, 0, vaps[i]);
        else
            mc_wake_vap(rm, vaps[i]);
    }
}

void ieee80211_resmgr_leave_multichan(ieee80211_resmgr *rm, ieee80211vap *)
{
    // To be called after the mode was switched off. That order also keeps oc_chanswitch_exit from
    // choosing a slot when the transitions below leave OC_CHANSWITCH.
    if (!rm || mc_on(rm))
        return;
    rm->rm_prev_slot = rm->rm_cur_slot;
    ieee80211vap *busy = ieee80211_resmgr_find_busy_vap(rm);
    rm->rm_cur_slot = busy ? ieee80211_resmgr_slot{1, busy} : ieee80211_resmgr_slot{0, nullptr};
    if (ieee80211_resmgr_flags(rm) & IEEE80211_RESMGR_FLAG_MC_OFFCHAN) {
        // With no vap left the pending visit can begin at once and the machine rests in IDLE.
        // Otherwise the request is kept and replayed on entry to BSSCHAN, where it runs as a
        // single-channel visit.
        if (!busy) {
            rm->rm_cur_slot = {0, nullptr};
            offchan_now(rm);
            mc_clear_visit(rm);
            go(rm, IEEE80211_RESMGR_STATE_IDLE);
            return;
        }
        ev_t saved = rm->rm_mc_saved_req;
        ieee80211_resmgr_defer_request(rm, IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST, &saved);
        mc_clear_visit(rm);
    }
    if (!busy) {
        go(rm, IEEE80211_RESMGR_STATE_IDLE);
        return;
    }
    rv_t *rv = rv_of(busy);
    // The remaining vap has not started yet, so it goes through the normal start and needs no
    // retune or wake here.
    if (ieee80211_resmgr_vap_state(rv) == IEEE80211_RESMGR_VAP_START_PENDING) {
        go(rm, IEEE80211_RESMGR_STATE_VAPSTARTING);
        return;
    }
    // If the retune fails the vap stays asleep, as it would find no one on the wrong channel. The
    // retune timer is running then, and mc_retry_left_vap wakes it later.
    if (mc_tune_to(rm, busy, rm->rm_prev_slot.type == 2))
        mc_wake_vap(rm, busy);
    go(rm, IEEE80211_RESMGR_STATE_BSSCHAN);
}

int ieee80211_resmgr_bsschan_multichan_event(ieee80211_resmgr *rm, USHORT event, ieee80211_resmgr_sm_event *rec)
{
    // Single-channel operation as it always was: nothing here applies.
    if (rm->rm_mode != IEEE80211_RESMGR_MODE_MULTI_CHANNEL && !mc_on(rm))
        return 0;
    rv_t *rv = rv_of(rec->vap);
    int handled = 0;
    bool switchNow = false;
    switch (event) {
    case IEEE80211_RESMGR_EVENT_OFFCHAN_REQUEST:
        // Done before the mode is decided. If it stays single-channel, BSSCHAN's own case sets
        // both values again by its rules.
        mc_offchan_prepare(rm, rec);
        if (ieee80211_resmgr_update_multichan(rm, event) == 1)
            set_all_vap_requests(rm);
        if (mc_on(rm)) {
            mc_offchan_start(rm, rec);
            handled = 1;
        }
        break;
    case IEEE80211_RESMGR_EVENT_VAP_START_REQUEST: {
        if (!rv)
            return 0;
        if (!ieee80211_resmgr_vap_start_allowed(rm, rec->vap))
            return 1;
        make_start_pending(rv, rec);
        const bool was = mc_on(rm);
        // The scheduler needs the requests of all vaps when the mode begins, and the new vap's
        // request also when it was on before.
        if (ieee80211_resmgr_update_multichan(rm, event) == 1 || was)
            set_all_vap_requests(rm);
        if (mc_on(rm)) {
            // The new vap may be on a channel without a slot so far, so the switch is run even if
            // the schedule alone does not ask for one.
            switchNow = true;
            handled = 1;
        }
        break;
    }
    case IEEE80211_RESMGR_EVENT_VAP_UP:
        if (!rv)
            return 0;
        set_state(rv, IEEE80211_RESMGR_VAP_ACTIVE);
        if (mc_on(rm)) {
            if (rec->vap->vap_opmode == IEEE80211_M_STA && !ieee80211_vap_is_secure_auth(rec->vap))
                ieee80211_resmgr_oc_vap_change(rm, rec->vap, rv, IEEE80211_RESMGR_OC_VAP_BUSY);
            handled = 1;
        }
        break;
    case IEEE80211_RESMGR_EVENT_VAP_AUTH_COMPLETE:
        if (mc_on(rm) && rv) {
            ieee80211_resmgr_oc_vap_change(rm, rec->vap, rv, IEEE80211_RESMGR_OC_VAP_BUSY);
            handled = 1;
        }
        break;
    case IEEE80211_RESMGR_EVENT_VAP_STOPPED: {
        if (!rv)
            return 0;
        const ULONG before = ieee80211_resmgr_vap_state(rv);
        const bool was = mc_on(rm);
        vap_stopped(rm, rec);
        const int turn = ieee80211_resmgr_update_multichan(rm, event);
        if (turn == 2) {
            ieee80211_resmgr_leave_multichan(rm, rec->vap);
            return 1;
        }
        if (!mc_on(rm) && rm->rm_cur_slot.type == 1) {
            // The slot may still name the vap that just stopped. It passes to a vap that is still
            // busy, or becomes empty, so nothing is tuned or woken later for a stopped one.
            ieee80211vap *busy = ieee80211_resmgr_find_busy_vap(rm);
            rm->rm_cur_slot = busy ? ieee80211_resmgr_slot{1, busy} : ieee80211_resmgr_slot{0, nullptr};
        }
        if (mc_on(rm)) {
            if (before != IEEE80211_RESMGR_VAP_IDLE)
                ieee80211_resmgr_oc_vap_change(rm, rec->vap, rv, IEEE80211_RESMGR_OC_VAP_IDLE);
            handled = 1;
        }
        (void)was;
        break;
    }
    case IEEE80211_RESMGR_EVENT_BSSCHAN_REQUEST:
        ieee80211_resmgr_update_multichan(rm, event);
        if (mc_on(rm)) {
            // Ends the visit: its request is withdrawn and the scheduler plans anew. If that
            // leaves the present time without a slot, the next one is pulled forward so the radio
            // does not stand unused.
            ieee80211_resmgr_oc_sched_req_stop(rm, own_req(rm));
            ieee80211_resmgr_run_oc_scheduler(rm, IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED);
            ieee80211_resmgr_slot now{0, nullptr};
            ieee80211_resmgr_oc_get_current_slot(rm, &now);
            if (now.type == 0) {
                ieee80211_resmgr_oc_pull_next_slot(rm);
                ieee80211_resmgr_run_oc_scheduler(rm, IEEE80211_RESMGR_OC_TSF_TIMER_EXPIRED);
            }
            notify(rm, IEEE80211_RESMGR_BSSCHAN_SWITCH_COMPLETE, 0);
            handled = 1;
        }
        mc_clear_visit(rm);
        break;
    case IEEE80211_RESMGR_EVENT_CHAN_SWITCH_REQUEST:
        if (!rv)
            return 0;
        // The new channel is put on record first, because the conflict census reads it there. If
        // one channel still suffices, 0 is returned and BSSCHAN does the actual switch.
        rv->rv_chan = rec->chan;
        rec->vap->vap_bsschan = rec->chan;
        if (ieee80211_resmgr_update_multichan(rm, event) == 1)
            set_all_vap_requests(rm);
        if (mc_on(rm)) {
            // Answered at once: the radio moves when the vap's channel gets its slot, not as part
            // of this request.
            notify(rm, IEEE80211_RESMGR_CHAN_SWITCH_COMPLETE, 0, rec->vap);
            handled = 1;
        }
        break;
    case IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED:
    case IEEE80211_RESMGR_EVENT_TSF_TIMER_CHANGED:
    case IEEE80211_RESMGR_EVENT_OC_SCHED_START_REQUEST:
    case IEEE80211_RESMGR_EVENT_OC_SCHED_STOP_REQUEST:
        if (!mc_on(rm)) {
            // A retune that failed while multi-channel operation ended is picked up here, as the
            // retune timer posts this event. The 0 lets the event go on to the scheduler.
            if (event == IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED)
                mc_retry_left_vap(rm);
            return 0;
        }
        // The visit holds the radio while its request is queued.
        if (rm->rm_cur_slot.type == 2 && ieee80211_resmgr_oc_sched_get_req_status(rm, own_req(rm)) == 1)
            return 1;
        ieee80211_resmgr_run_oc_scheduler(rm, static_cast<ULONG>(event - IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED + 1));
        handled = 1;
        break;
    case IEEE80211_RESMGR_EVENT_VAP_PAUSE_COMPLETE:
        if (!rv)
            return 0;
        break;
    case IEEE80211_RESMGR_EVENT_VAP_RESUME_COMPLETE:
        if (!rv)
            return 0;
        handled = mc_on(rm) ? 1 : 0;
        break;
    default:
        return 0;
    }
    // Checked again after the event, since the machine may only go to OC_CHANSWITCH from BSSCHAN.
    // The switch is due if a start asked for it or the schedule's slot needs another channel.
    if (ieee80211_sm_get_curstate(rm->rm_sm) == IEEE80211_RESMGR_STATE_BSSCHAN &&
        (switchNow || ieee80211_resmgr_oc_need_chanswitch(rm)))
        go(rm, IEEE80211_RESMGR_STATE_OC_CHANSWITCH);
    return handled;
}

namespace {

constexpr UCHAR NONE = IEEE80211_HSM_STATE_NONE;
// Three states have an exit handler because they leave something to finish: CANPAUSE its timer,
// PAUSING its flags and failure count, OC_CHANSWITCH its timer and the retune to the next slot.
const ieee80211_state_info g_resmgr_states[IEEE80211_RESMGR_STATE_COUNT] = {
    {IEEE80211_RESMGR_STATE_IDLE, NONE, NONE, 0, "IDLE", idle_entry, nullptr, idle_event},
    {IEEE80211_RESMGR_STATE_VAPPRESTART, NONE, NONE, 0, "VAPPRESTART", vapprestart_entry, nullptr, vapprestart_event},
    {IEEE80211_RESMGR_STATE_VAPSTARTING, NONE, NONE, 0, "VAPSTARTING", vapstarting_entry, nullptr, vapstarting_event},
    {IEEE80211_RESMGR_STATE_BSSCHAN, NONE, NONE, 0, "BSSCHAN", bsschan_entry, nullptr, bsschan_event},
    {IEEE80211_RESMGR_STATE_CANPAUSE, NONE, NONE, 0, "CANPAUSE", canpause_entry, canpause_exit, canpause_event},
    {IEEE80211_RESMGR_STATE_PAUSING, NONE, NONE, 0, "PAUSING", pausing_entry, pausing_exit, pausing_event},
    {IEEE80211_RESMGR_STATE_OFFCHAN, NONE, NONE, 0, "OFFCHAN", offchan_entry, nullptr, offchan_event},
    {IEEE80211_RESMGR_STATE_RESUMING, NONE, NONE, 0, "RESUMING", resuming_entry, nullptr, resuming_event},
    {IEEE80211_RESMGR_STATE_CHANSWITCH, NONE, NONE, 0, "CHANSWITCH", chanswitch_entry, nullptr, chanswitch_event},
    {IEEE80211_RESMGR_STATE_OC_CHANSWITCH, NONE, NONE, 0, "OC_CHANSWITCH", oc_chanswitch_entry, oc_chanswitch_exit,
     oc_chanswitch_event},
};

// Queued events hold node references: a queue emptied without running
// them gives each back. The drain runs under the queue's spin lock and the
// last reference may stop the vap, which waits: the references are only
// collected there and given back once the lock is let go.
struct purge_collect {
    ieee80211_node *nodes[SM_QUEUE_LEN];
    int count;
};
// The reset takes the callback without an argument of the purge's own, so the collecting array is
// passed this way. One pointer per thread keeps purges on different threads apart; it is set only
// while the reset runs.
thread_local purge_collect *t_purge_collect;

void release_queued(os_mesg_queue_t *, PVOID, USHORT, USHORT len, PVOID data)
{
    ev_t *rec = record_of(len, data);
    purge_collect *pc = t_purge_collect;
    // The queue never holds more than SM_QUEUE_LEN events.
    if (!rec || !rec->ni || !pc || pc->count >= SM_QUEUE_LEN)
        return;
    pc->nodes[pc->count++] = rec->ni;
    // The reference now belongs to the array, so the queued record must no longer claim it.
    rec->ni = nullptr;
}

} // namespace

// ---- Census (shared with the core) ----------------------------------------------------------------------------
namespace {
struct census_walk {
    ieee80211_resmgr_census *c;
};

void ieee80211_resmgr_census_vap(PVOID arg, ieee80211vap *vap)
{
    ieee80211_resmgr_census *c = static_cast<census_walk *>(arg)->c;
    rv_t *rv = rv_of(vap);
    const ULONG vs = rv ? ieee80211_resmgr_vap_state(rv) : IEEE80211_RESMGR_VAP_IDLE;
    if (vs == IEEE80211_RESMGR_VAP_IDLE)
        return;
    if (vap->vap_opmode == IEEE80211_M_STA)
        ++c->stations;
    else if (vap->vap_opmode == IEEE80211_M_HOSTAP)
        ++c->aps;
    else if (vap->vap_opmode == IEEE80211_M_IBSS)
        ++c->adhoc;
    // The filter comes after the counts by mode, which therefore cover all channels: admission has
    // to see a station on any of them. Without a real filter channel every non-idle vap is counted
    // by state as well.
    if (real_chan(c->chan) && freq_of(rv->rv_chan) != c->chan->chan_freq)
        return;
    switch (vs) {
    case IEEE80211_RESMGR_VAP_PAUSED: ++c->paused; ++c->busy; break;
    case IEEE80211_RESMGR_VAP_PAUSING: ++c->pausing; ++c->busy; break;
    case IEEE80211_RESMGR_VAP_ACTIVE: ++c->active; ++c->busy; break;
    // Left out of busy on purpose of the callers: busy == 0 tells them that no vap holds the radio
    // yet, even while one is waiting to start.
    case IEEE80211_RESMGR_VAP_START_PENDING: ++c->start_pending; break;
    case IEEE80211_RESMGR_VAP_SWITCHING: ++c->switching; ++c->busy; break;
    default: break;
    }
}
} // namespace

void ieee80211_resmgr_do_census(ieee80211_resmgr *rm, ieee80211_channel *filter, ieee80211_resmgr_census *c)
{
    *c = ieee80211_resmgr_census{};
    // Set after the record is cleared and before the walk, whose callback reads the filter from
    // it.
    c->chan = filter;
    census_walk w{c};
    wlan_iterate_vap_list(rm->rm_ic, ieee80211_resmgr_census_vap, &w);
}

void ieee80211_resmgr_clear_deferred(ieee80211_resmgr_sm_event *rec, USHORT *event)
{
    // Requests stored by keep hold no reference, so this matters only for a record filled in
    // another way. The event number goes to 0, which is what marks a slot as free.
    if (rec->ni)
        ieee80211_free_node(rec->ni);
    *rec = ieee80211_resmgr_sm_event{};
    *event = 0;
}

// ---- Creation, posting, timer ------------------------------------------------------------------------------------
int ieee80211_resmgr_sm_create(ieee80211_resmgr *rm)
{
    ieee80211com *ic = rm->rm_ic;
    const ULONG queueType = param_byte(ic, PARAM_RESMGR_LOW_PRIORITY) ? 0 : OS_MESGQ_TYPE_HIGH_PRIORITY;
    const ULONG flags = param_byte(ic, PARAM_SYNC_SM) ? IEEE80211_HSM_SYNCHRONOUS : 0;
    // The record size given here has to be that of ieee80211_resmgr_sm_event, because the handlers
    // ignore messages of another length. IDLE is the initial state, with the manager itself as the
    // context the handlers get.
    rm->rm_sm = ieee80211_sm_create(ic->ic_osdev, "ResMgr", rm, IEEE80211_RESMGR_STATE_IDLE, g_resmgr_states,
                                    IEEE80211_RESMGR_STATE_COUNT, SM_QUEUE_LEN, sizeof(ieee80211_resmgr_sm_event),
                                    queueType, flags, ieee80211_sm_print, g_event_names, IEEE80211_RESMGR_EVENT_COUNT);
    if (!rm->rm_sm) {
        wyn_dprintf("%s : ieee80211_sm_create failed \n", __func__);
        return IEEE80211_E_NOMEM;
    }
    return 0;
}

void ieee80211_resmgr_sm_purge(ieee80211_resmgr *rm)
{
    if (!rm->rm_sm)
        return;
    purge_collect pc{};
    t_purge_collect = &pc;
    // The machine is reset to the state it is in, so the point of the call is the emptied queue;
    // release_queued sees each event that is thrown away.
    ieee80211_sm_reset(rm->rm_sm, ieee80211_sm_get_curstate(rm->rm_sm), release_queued);
    t_purge_collect = nullptr;
    for (int i = 0; i < pc.count; ++i)
        ieee80211_free_node(pc.nodes[i]);
}

void ieee80211_resmgr_sm_delete(ieee80211_resmgr *rm)
{
    if (!rm->rm_sm)
        return;
    // The queue is emptied first, because the node references in it could not be reached once the
    // machine is gone. A second call finds rm_sm null and returns.
    ieee80211_resmgr_sm_purge(rm);
    ieee80211_sm_delete(rm->rm_sm);
    rm->rm_sm = nullptr;
}

int ieee80211_resmgr_sm_dispatch(ieee80211_resmgr *rm, USHORT event, ieee80211_resmgr_sm_event *rec)
{
    // Works on a copy, so the caller's record stays as it is and may live on the stack. A node
    // pointer in it is ignored: the event gets a reference of its own, which the handler gives
    // back.
    ieee80211_resmgr_sm_event copy = *rec;
    copy.ni = nullptr;
    if (copy.vap) {
        // Queued events are always delivered later on this platform, so the
        // vap must still be there for them and its BSS node is held.
        // The stop of a vap being deleted still runs (holding the node like
        // any event): the machine must learn that the vap is gone.
        const bool deleted = ieee80211_vap_is_deleted(copy.vap) && event != IEEE80211_RESMGR_EVENT_VAP_STOPPED;
        // The tests run from left to right and the reference is taken last, so an event dropped
        // for one of the earlier reasons holds nothing that would have to be returned.
        if (ieee80211_vap_node_count(copy.vap) == 0 || deleted || !(copy.ni = ieee80211_ref_bss_node(copy.vap))) {
            wyn_dprintf("%s: ****  node count is 0 , drop the event %d **** \n", __func__, event);
            // The requester is told instead of waiting for an answer that
            // would never come.
            ieee80211_resmgr_answer_dropped(rm, event, &copy);
            // The return value is 0 for a dropped event too. Callers learn the outcome from the
            // notification, not from here.
            return 0;
        }
    }
    ieee80211_hsm_t *hsm = rm->rm_sm;
    const UCHAR cur = ieee80211_sm_get_curstate(hsm);
    ieee80211_sm_history_add(hsm, IEEE80211_HSM_HISTORY_EVENT_POSTED, cur, cur, event);
    if (OS_MESGQ_SEND(&hsm->mesg_q, event, sizeof copy, &copy) != STATUS_SUCCESS) {
        wyn_dprintf("HSM: %s : FAILED to deliver event %d !!! \n", hsm->name, static_cast<int>(event));
        // No handler will see the event, so its reference has to be given back here.
        if (copy.ni)
            ieee80211_free_node(copy.ni);
        ieee80211_resmgr_answer_dropped(rm, event, &copy);
    }
    return 0;
}

void ieee80211_resmgr_retune_timer(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *rm = static_cast<ieee80211_resmgr *>(arg);
    ieee80211_resmgr_sm_event rec{};
    // Shares the event of the scheduler's timer, which both RESUMING and multi-channel operation
    // use for their next look at the radio. Without a vap it needs no node reference, and the
    // retune itself is left to the machine.
    ieee80211_resmgr_sm_dispatch(rm, IEEE80211_RESMGR_EVENT_TSF_TIMER_EXPIRED, &rec);
}

void ieee80211_resmgr_canpause_timer(PVOID, PVOID arg, PVOID, PVOID)
{
    auto *rm = static_cast<ieee80211_resmgr *>(arg);
    ieee80211_resmgr_sm_event rec{};
    // Means a poll in CANPAUSE and the end of the sleep wait in OC_CHANSWITCH. A tick still queued
    // when the machine has moved to another state is left unhandled there.
    ieee80211_resmgr_sm_dispatch(rm, IEEE80211_RESMGR_EVENT_VAP_CANPAUSE_TIMER, &rec);
}

UCHAR ieee80211_resmgr_sm_get_state(const ieee80211_resmgr *rm)
{
    // Gives IEEE80211_HSM_STATE_NONE before the machine is created and after it is deleted, so
    // callers need not check for that themselves.
    return rm && rm->rm_sm ? ieee80211_sm_get_curstate(rm->rm_sm) : IEEE80211_HSM_STATE_NONE;
}

const char *ieee80211_resmgr_event_name(USHORT event)
{
    return event < IEEE80211_RESMGR_EVENT_COUNT ? g_event_names[event] : "UNKNOWN";
}
