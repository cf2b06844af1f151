// The group owner's power-save object: its NoA record and requests, the
// three TSF timers, the beacon and schedule notifications, and the machine
// that pauses the vap while the group owner is away.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_vap_info.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_power.h"
#include "umac/p2p/ieee80211_p2p.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_ps.h"

namespace {

// Turns reports from the beacon path, the absence schedule, the TSF timers, the vap and the MLME
// into events for one state machine. on_event gathers what is known, asks
// wlan_p2p_go_ps_transition what to do and carries out the answer in a fixed order, while the
// states' entry and exit handlers take and give back pauses, holds and timers. The setters change
// only the announced record, its requests and a changed flag under the lock; wlan_p2p_go_ps_apply
// later brings them into force. The machine starts only once the vap is up and the record holds an
// absence or OppPS. Deletion silences the posters before it takes the machine down.
constexpr UCHAR GO_PS_QUEUE = 16;
constexpr USHORT GO_PS_MESG_LEN = 4;
constexpr ULONG VAP_INFO_TSF_OFFSET = 1;
constexpr ULONG VAP_INFO_EV_TSF_OFFSET = 1;
constexpr ULONG MLME_EV_PS_CHANGE = 4;

// Indexed by event value, so the order must follow wlan_p2p_go_ps_event. Events start at 1; slot 0
// is a filler.
const char *const kEventNames[GO_PS_NUM_EVENTS] = {
    "NONE",          "STARTED",        "STOPPED",          "TBTT",         "TX_BCN",
    "TSF_CHANGED",   "OPP_PS_OK",      "NOA_FRAME_DONE",   "TIMEOUT_TX_BCN", "CTWIN_EXPIRE",
    "ONESHOT_NOA_SLEEP", "PERIOD_NOA_SLEEP", "NOA_WAKE"};

// False when the chip's TSF could not be read: what was reckoned from the
// last good read stands then.
bool read_tsf(wlan_p2p_go_ps *ps, ULONGLONG *tsf) { return ieee80211_get_tsf64_checked(ps->ic, tsf); }


// Places the last TBTT on the beacon grid for an already good TSF reading. A node interval of 100
// TU gives 102400 µs, so with no offset a TSF of 250000 yields 204800. An interval of 0 leaves the
// earlier one in force. Takes ps->lock, so the caller must not hold it.
void wlan_p2p_go_ps_update_tbtt(wlan_p2p_go_ps *ps, ULONGLONG tsf)
{
    // The interval the BSS was started with, once it has one.
    if (ieee80211_node *bss = ps->vap->vap_bss)
        if (bss->intval)
            __atomic_store_n(&ps->bintval_us, static_cast<ULONG>(bss->intval) * 1024, __ATOMIC_RELEASE);
    // The lock is needed because wlan_p2p_go_ps_set_noa reads last_tbtt for its rebase deadline on
    // its caller's thread.
    qfw_os_spin_lock(&ps->lock);
    ps->last_tbtt = wlan_p2p_go_ps_tbtt_at(tsf, ps->bintval_us, ps->tsf_offset);
    ps->tbtt_known = 1;
    qfw_os_spin_unlock(&ps->lock);
}

// From a good read; else, when a TBTT has just passed, the grid moves on by
// one interval (the last TBTT kept would put the next timer in the past).
void refresh_tbtt(wlan_p2p_go_ps *ps, bool passed = false)
{
    ULONGLONG tsf = 0;
    if (read_tsf(ps, &tsf)) {
        wlan_p2p_go_ps_update_tbtt(ps, tsf);
        return;
    }
    qfw_os_spin_lock(&ps->lock);
    // Stepping needs a known TBTT to step from: 204800 becomes 307200 at a 102400 µs interval. The
    // sum wraps at 32 bits just as the low half of the TSF does.
    if (passed && ps->tbtt_known)
        ps->last_tbtt += __atomic_load_n(&ps->bintval_us, __ATOMIC_ACQUIRE);
    qfw_os_spin_unlock(&ps->lock);
}

// Tells a last TBTT that is really 0 from one that was never reckoned.
bool tbtt_known(wlan_p2p_go_ps *ps)
{
    qfw_os_spin_lock(&ps->lock);
    const bool known = ps->tbtt_known != 0;
    qfw_os_spin_unlock(&ps->lock);
    return known;
}

ULONG last_tbtt(wlan_p2p_go_ps *ps)
{
    qfw_os_spin_lock(&ps->lock);
    const ULONG t = ps->last_tbtt;
    qfw_os_spin_unlock(&ps->lock);
    return t;
}

// Starts timer i for TSF time at (low 32 bits). armed is set only when the start worked, so
// timer_stop never stops a timer that failed to start.
void wlan_p2p_go_ps_timer_start(wlan_p2p_go_ps *ps, ULONG i, ULONG at)
{
    wlan_p2p_go_ps_timer &t = ps->timers[i];
    if (t.timer && ieee80211_tsftimer_start(t.timer, at) == 0)
        __atomic_store_n(&t.armed, 1, __ATOMIC_RELEASE);
}

// The exchange lets one caller alone win the armed flag, so repeated or concurrent calls stop a
// running timer once. A timer that fired has already cleared its flag and is left alone.
void timer_stop(wlan_p2p_go_ps *ps, ULONG i)
{
    wlan_p2p_go_ps_timer &t = ps->timers[i];
    if (t.timer && __atomic_exchange_n(&t.armed, 0, __ATOMIC_ACQ_REL))
        ieee80211_tsftimer_stop(t.timer);
}

// Reckons the last TBTT afresh, then sets the timer one interval later. The timer callback passes
// true because its own expiry proves that a TBTT went by; the other callers have no such proof.
void wlan_p2p_go_ps_arm_tbtt(wlan_p2p_go_ps *ps, bool passed = false)
{
    refresh_tbtt(ps, passed);
    // Without a beacon interval there is no next TBTT: a timer at the
    // last one would fire again at once. Without any good read there is
    // no TBTT to arm from.
    const ULONG b = __atomic_load_n(&ps->bintval_us, __ATOMIC_ACQUIRE);
    // With a last TBTT of 307200 and an interval of 102400 the timer is set for 409600.
    if (b && tbtt_known(ps))
        wlan_p2p_go_ps_timer_start(ps, GO_PS_TIMER_TBTT, last_tbtt(ps) + b);
}

// The machine hears nothing once deletion began.
void post(wlan_p2p_go_ps *ps, ULONG event)
{
    // The lock is held across the dispatch, so wlan_p2p_go_ps_delete cannot set dying while an
    // event is being handed over; once dying is set, later posts are dropped. The hsm test covers
    // callbacks that come before the machine exists.
    qfw_os_spin_lock(&ps->post_lock);
    if (!ps->dying && ps->hsm)
        ieee80211_sm_dispatch(ps->hsm, static_cast<USHORT>(event), 0, nullptr);
    qfw_os_spin_unlock(&ps->post_lock);
}

// A null record takes the announcement out. Callers pass a copy made under ps->lock and call this
// after releasing it.
void refresh_go(wlan_p2p_go_ps *ps, const ieee80211_p2p_noa *noa, ULONG offset)
{
    if (ps->go)
        wlan_p2p_GO_refresh_noa_ie(ps->go, noa, offset);
}

// Compares what the record asks for with whether the machine runs. Bit 0 of ctwindow_oppps is
// OppPS and the upper seven bits are the CTWindow in TU: a window of 10 TU without OppPS is 20,
// whose bit 0 is clear, so a CTWindow alone starts nothing. running changes when the machine
// handles the event, not when it is posted here.
void wlan_p2p_go_ps_check_start(wlan_p2p_go_ps *ps)
{
    if (!__atomic_load_n(&ps->vap_up, __ATOMIC_ACQUIRE))
        return;
    qfw_os_spin_lock(&ps->lock);
    const bool want = (ps->noa.ctwindow_oppps & 1) || ps->noa.count;
    qfw_os_spin_unlock(&ps->lock);
    const bool running = __atomic_load_n(&ps->running, __ATOMIC_ACQUIRE) != 0;
    if (!running && want)
        post(ps, GO_PS_EV_STARTED);
    else if (running && !want)
        post(ps, GO_PS_EV_STOPPED);
}

void unregister_bcn(wlan_p2p_go_ps *ps)
{
    // Both init_entry and wlan_p2p_go_ps_delete come here; the exchange hands the slot to one of
    // them, so it is deregistered once.
    ieee80211_notify_tx_bcn_slot *slot = __atomic_exchange_n(&ps->bcn_slot, nullptr, __ATOMIC_ACQ_REL);
    if (slot)
        ieee80211_dereg_notify_tx_bcn(slot);
}

// Under the lock: endless absences moved forward before their starts lie
// too far behind. 1 when the record was rebuilt.
int wlan_p2p_go_ps_rebase_noa(wlan_p2p_go_ps *ps)
{
    // A pending new set is left alone, since wlan_p2p_go_ps_set_noa has just given it a fresh
    // deadline. The signed difference works across the wrap: last_tbtt 0x00000100 against a
    // deadline of 0xFFFFFF00 gives 512, which is past due.
    if (ps->noa_changed || !ps->endless || static_cast<LONG>(ps->last_tbtt - ps->rebase_deadline) <= 0)
        return 0;
    // When nothing was moved, endless is cleared and this check stays off until the next
    // wlan_p2p_go_ps_set_noa.
    if (wlan_p2p_go_ps_rebase_reqs(ps->num_reqs, ps->reqs, ps->last_tbtt, &ps->rebase_deadline) == 0) {
        ps->endless = 0;
        return 0;
    }
    wlan_p2p_go_ps_build_noa(&ps->noa, ps->num_reqs, ps->reqs);
    // Makes wlan_p2p_go_ps_apply hand the moved requests to the schedule in the same pass, so the
    // schedule and the announcement keep the same starts.
    ps->noa_changed = 1;
    return 1;
}

// Brings pending changes into force. The machine decides on its own oppps, ctwindow_on and
// ctwindow_us, which are written only here, so a setter called in the middle of a beacon interval
// does not disturb the state in progress.
void wlan_p2p_go_ps_apply(wlan_p2p_go_ps *ps)
{
    ieee80211_p2p_go_schedule_req reqs[P2P_GO_SCHED_MAX_REQS];
    ieee80211_p2p_noa copy;
    ULONG n = 0, offset = 0;
    bool setup = false;
    qfw_os_spin_lock(&ps->lock);
    const bool rebased = wlan_p2p_go_ps_rebase_noa(ps) != 0;
    if (ps->ctwin_changed) {
        // A ctwindow_oppps of 21 gives OppPS 1 and a window of 10 TU, that is 10240 µs.
        ps->oppps = ps->noa.ctwindow_oppps & 1;
        const ULONG tu = ps->noa.ctwindow_oppps >> 1;
        ps->ctwindow_on = tu != 0;
        ps->ctwindow_us = tu * 1024;
        ps->ctwin_changed = 0;
    }
    if (ps->noa_changed) {
        // The clamp keeps the copy within the local array. An empty set still goes through the
        // setup, with n = 0, so the schedule hears that the absences were withdrawn.
        n = ps->num_reqs > P2P_GO_SCHED_MAX_REQS ? P2P_GO_SCHED_MAX_REQS : ps->num_reqs;
        std::memcpy(reqs, ps->reqs, n * sizeof reqs[0]);
        ps->noa_changed = 0;
        setup = true;
    }
    copy = ps->noa;
    offset = ps->tsf_offset;
    qfw_os_spin_unlock(&ps->lock);
    // Only a rebase needs announcing here; the setters announce their own changes at once.
    if (rebased)
        refresh_go(ps, &copy, offset);
    // Runs on the local copy with the lock released, so ps->reqs may be replaced meanwhile.
    if (setup)
        ieee80211_p2p_go_schedule_setup(ps->sched, n, reqs);
}

// Undoes a one-shot sleep, either in place from on_event or on the way out of DOZE. The TBTT timer
// was stopped for the sleep and last_tbtt may be several intervals old, so the timer is armed from
// a new TSF reading.
void wlan_p2p_go_ps_oneshot_wake(wlan_p2p_go_ps *ps)
{
    if (ps->hold_taken) {
        ieee80211_vap_ps_hold_update(ps->vap, 0);
        ps->hold_taken = 0;
    }
    wlan_p2p_go_ps_arm_tbtt(ps);
    ps->oneshot_sleep = 0;
}

// ---- States ----
void init_entry(PVOID ctx)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(ctx);
    // Brings everything to rest: the schedule is paused, the announcement withdrawn, and the
    // timers and the beacon slot let go. The record and its requests are kept, so a later start
    // can resume them.
    ps->paused = 1;
    ieee80211_p2p_go_schedule_pause(ps->sched);
    refresh_go(ps, nullptr, 0);
    for (ULONG i = 0; i < GO_PS_NUM_TIMERS; ++i)
        timer_stop(ps, i);
    unregister_bcn(ps);
    // From here on wlan_p2p_go_ps_check_start may post STARTED again.
    __atomic_store_n(&ps->running, 0, __ATOMIC_RELEASE);
}

void resync_entry(PVOID ctx) { wlan_p2p_go_ps_arm_tbtt(static_cast<wlan_p2p_go_ps *>(ctx)); }

// oneshot_sleep must be settled before this state is entered, since it selects the kind of doze. A
// one-shot absence also takes the vap's power-save hold and stops the TBTT timer; a periodic one
// leaves that timer running.
void doze_entry(PVOID ctx)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(ctx);
    if (ps->oneshot_sleep) {
        ieee80211_vap_ps_hold_update(ps->vap, 1);
        ps->hold_taken = 1;
        timer_stop(ps, GO_PS_TIMER_TBTT);
    }
    ieee80211_vap_pause(ps->vap);
    // power_paused records only a pause that was granted, so the exit never gives back one it did
    // not get.
    if ((ieee80211_vap_word_load(ps->vap->vap_flags) & IEEE80211_VAP_P2P) && ieee80211_power_vap_pause(ps->vap) == 0)
        ps->power_paused = 1;
}

void doze_exit(PVOID ctx)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(ctx);
    if (ps->oneshot_sleep)
        wlan_p2p_go_ps_oneshot_wake(ps);
    // The pause taken at entry is the one given back, whatever the flag says now.
    if (ps->power_paused) {
        // The pauses are given back in the reverse order of the entry: the power module first,
        // then the vap.
        ieee80211_power_vap_unpause(ps->vap);
        ps->power_paused = 0;
    }
    ieee80211_vap_unpause(ps->vap);
}

// The MLME callback reports later changes only, so stations that already sleep at entry would go
// unnoticed without this first check. oppps_check opens that callback for as long as the state
// lasts.
void opp_ps_entry(PVOID ctx)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(ctx);
    if (ieee80211_vap_all_sta_in_ps(ps->vap))
        post(ps, GO_PS_EV_OPP_PS_OK);
    __atomic_store_n(&ps->oppps_check, 1, __ATOMIC_RELEASE);
}

void opp_ps_exit(PVOID ctx)
{
    __atomic_store_n(&static_cast<wlan_p2p_go_ps *>(ctx)->oppps_check, 0, __ATOMIC_RELEASE);
}

void tx_bcn_entry(PVOID ctx)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(ctx);
    // The wait is counted from the TBTT, not from the entry: a TBTT at 409600 times out at 417600,
    // however late the state was reached.
    wlan_p2p_go_ps_timer_start(ps, GO_PS_TIMER_TX_BCN, last_tbtt(ps) + GO_PS_TX_BCN_TIMEOUT_US);
}

void tx_bcn_exit(PVOID ctx) { timer_stop(static_cast<wlan_p2p_go_ps *>(ctx), GO_PS_TIMER_TX_BCN); }

void ctwin_entry(PVOID ctx)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(ctx);
    // A window of zero length would put the timer at a TBTT already gone, so its end is posted
    // directly. Otherwise 10240 µs after a TBTT at 409600 the window ends at 419840.
    if (ps->ctwindow_us == 0) {
        post(ps, GO_PS_EV_CTWIN_EXPIRE);
        return;
    }
    wlan_p2p_go_ps_timer_start(ps, GO_PS_TIMER_CTWIN, last_tbtt(ps) + ps->ctwindow_us);
}

void ctwin_exit(PVOID ctx) { timer_stop(static_cast<wlan_p2p_go_ps *>(ctx), GO_PS_TIMER_CTWIN); }

// Shared by all states. Returns 0 when the table has no use for the event in this state, before
// anything is changed, else 1.
int on_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(ctx);
    const auto state = static_cast<wlan_p2p_go_ps_state>(ieee80211_sm_get_curstate(ps->hsm));
    ULONGLONG tsf = 0;
    // Read once, so the CTWindow test, the start and the TBTT update all rest on the same moment.
    const bool have_tsf = read_tsf(ps, &tsf);
    wlan_p2p_go_ps_view v{};
    v.ctwindow_on = ps->ctwindow_on != 0;
    v.absent = __atomic_load_n(&ps->absent, __ATOMIC_ACQUIRE) != 0;
    v.oppps = ps->oppps != 0;
    v.all_sta_in_ps = ieee80211_vap_all_sta_in_ps(ps->vap) != 0;
    v.oneshot_sleep = ps->oneshot_sleep != 0;
    // With a TBTT at 409600 and a TSF of 412000, 2400 µs have passed, which is inside a window of
    // 10240 µs. A window of 0 has no inside. The unsigned subtraction holds across the 32-bit
    // wrap.
    const ULONG tbtt_now = wlan_p2p_go_ps_tbtt_at(tsf, ps->bintval_us, ps->tsf_offset);
    // An unread TSF puts no one inside the CTWindow.
    v.in_ctwindow = have_tsf && static_cast<ULONG>(tsf) - tbtt_now < ps->ctwindow_us;
    wlan_p2p_go_ps_step s;
    wlan_p2p_go_ps_transition(state, event, &v, &s);
    if (!s.handled)
        return 0;
    ULONG next = s.next;
    if (s.start) {
        if (have_tsf)
            wlan_p2p_go_ps_update_tbtt(ps, tsf);
        ieee80211_notify_tx_bcn_slot *slot =
            ps->ic->ic_notify_tx_bcn ? ieee80211_reg_notify_tx_bcn(ps->ic->ic_notify_tx_bcn, wlan_p2p_go_ps_tx_bcn_cb, 0, ps)
                                     : nullptr;
        // Without a slot the machine keeps the table's next state, the schedule stays paused and
        // running stays 0, so a later wlan_p2p_go_ps_check_start can try again.
        if (slot) {
            __atomic_store_n(&ps->bcn_slot, slot, __ATOMIC_RELEASE);
            ps->paused = 0;
            ieee80211_p2p_go_schedule_unpause(ps->sched);
            __atomic_store_n(&ps->running, 1, __ATOMIC_RELEASE);
            // The init entry took the announcement out of the beacons; the
            // absences resume, so their announcement comes back with them
            // (after a vap down and up nothing else would rebuild it).
            qfw_os_spin_lock(&ps->lock);
            const ieee80211_p2p_noa copy = ps->noa;
            const ULONG offset = ps->tsf_offset;
            qfw_os_spin_unlock(&ps->lock);
            refresh_go(ps, &copy, offset);
            next = GO_PS_TSF_RESYNC;
        }
    }
    // Comes before the apply because the rebase check there compares last_tbtt, which arming has
    // just refreshed.
    if (s.arm_tbtt)
        wlan_p2p_go_ps_arm_tbtt(ps);
    if (s.apply)
        wlan_p2p_go_ps_apply(ps);
    // The view v was filled before the apply and may be out of date, so the CTWindow, OppPS,
    // absence and stations are read again.
    if (s.after_beacon)
        next = wlan_p2p_go_ps_after_beacon(1, ps->ctwindow_on != 0, __atomic_load_n(&ps->absent, __ATOMIC_ACQUIRE) != 0,
                                           ps->oppps != 0, ieee80211_vap_all_sta_in_ps(ps->vap) != 0);
    // Must precede the transition: the entries of TX_BCN and CTWIN set their timers from
    // last_tbtt.
    if (s.update_tbtt && have_tsf)
        wlan_p2p_go_ps_update_tbtt(ps, tsf);
    // The machine already dozes and doze_entry will not run again, so its one-shot steps are done
    // here. The vap is already paused and needs no second pause.
    if (s.oneshot_enter) {
        ps->oneshot_sleep = 1;
        ieee80211_vap_ps_hold_update(ps->vap, 1);
        ps->hold_taken = 1;
        timer_stop(ps, GO_PS_TIMER_TBTT);
    }
    if (s.oneshot_wake)
        wlan_p2p_go_ps_oneshot_wake(ps);
    // Set ahead of the transition because doze_entry reads it.
    if (s.oneshot_set)
        ps->oneshot_sleep = 1;
    // A step that leads to the current state runs neither exit nor entry, so pauses are not taken
    // twice and timers are not restarted.
    if (next != GO_PS_STAY && next != state)
        ieee80211_sm_transition_to(ps->hsm, static_cast<UCHAR>(next));
    return 1;
}

// The rows share on_event; what sets the states apart is their entry and exit handlers. ACTIVE has
// neither, as it holds nothing that must be given back.
const ieee80211_state_info kStates[GO_PS_NUM_STATES] = {
    {GO_PS_INIT, 255, 255, 0, "GO_PS_INIT", init_entry, nullptr, on_event},
    {GO_PS_TSF_RESYNC, 255, 255, 0, "GO_PS_TSF_RESYNC", resync_entry, nullptr, on_event},
    {GO_PS_ACTIVE, 255, 255, 0, "GO_PS_ACTIVE", nullptr, nullptr, on_event},
    {GO_PS_DOZE, 255, 255, 0, "GO_PS_DOZE", doze_entry, doze_exit, on_event},
    {GO_PS_OPP_PS, 255, 255, 0, "GO_PS_OPP_PS", opp_ps_entry, opp_ps_exit, on_event},
    {GO_PS_TX_BCN, 255, 255, 0, "GO_PS_TX_BCN", tx_bcn_entry, tx_bcn_exit, on_event},
    {GO_PS_CTWIN, 255, 255, 0, "GO_PS_CTWIN", ctwin_entry, ctwin_exit, on_event},
};

// ---- Notifications ----
void wlan_p2p_go_ps_timer_cb(ieee80211_tsftimer *, PVOID ctx, PVOID, ULONG)
{
    auto *t = static_cast<wlan_p2p_go_ps_timer *>(ctx);
    // Cleared first, so that timer_stop leaves the expired timer alone and the re-arm below can
    // set the flag anew.
    __atomic_store_n(&t->armed, 0, __ATOMIC_RELEASE);
    // The next TBTT is armed here, before the event is posted, so the beat does not depend on how
    // soon the machine handles it. Once deletion has begun the chain ends.
    if (t->index == GO_PS_TIMER_TBTT && !__atomic_load_n(&t->ps->dying, __ATOMIC_ACQUIRE))
        wlan_p2p_go_ps_arm_tbtt(t->ps, true);
    post(t->ps, t->event);
}

void wlan_p2p_go_ps_tsf_resync_cb(ieee80211_tsftimer *, PVOID ctx, PVOID, ULONG)
{
    post(static_cast<wlan_p2p_go_ps_timer *>(ctx)->ps, GO_PS_EV_TSF_CHANGED);
}

// Type 0 is the vap coming up, type 1 going down. vap_up must be stored before
// wlan_p2p_go_ps_check_start, which does nothing while it is 0. Going down posts STOPPED whether
// or not the machine runs; the record survives, so the next up starts it again.
void wlan_p2p_go_ps_vap_event_cb(ieee80211vap *vap, const ieee80211_vap_event *ev, PVOID arg)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(arg);
    if (!ev)
        return;
    if (ev->type == 0) {
        wlan_p2p_vap_mask_update(vap, 0);
        __atomic_store_n(&ps->vap_up, 1, __ATOMIC_RELEASE);
        wlan_p2p_go_ps_check_start(ps);
    } else if (ev->type == 1) {
        wlan_p2p_vap_mask_update(vap, 1);
        __atomic_store_n(&ps->vap_up, 0, __ATOMIC_RELEASE);
        post(ps, GO_PS_EV_STOPPED);
    }
}

// Passes on a station's power-save change only while OPP_PS is waiting for it, and only when no
// station is left awake.
void wlan_p2p_go_ps_mlme_cb(ieee80211vap *vap, const ieee80211_mlme_event *ev, PVOID arg)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(arg);
    if (ev && ev->type == MLME_EV_PS_CHANGE && __atomic_load_n(&ps->oppps_check, __ATOMIC_ACQUIRE) &&
        ieee80211_vap_all_sta_in_ps(vap))
        post(ps, GO_PS_EV_OPP_PS_OK);
}

// A missing present pointer counts as absent. Waking has one event for both kinds of absence;
// sleeping has two.
void wlan_p2p_go_ps_sched_cb(ieee80211_p2p_go_schedule *, const ULONG *present, PVOID ctx, ULONG one_shot)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(ctx);
    const bool here = present && *present;
    // absent follows periodic absences only; one-shot sleeps are tracked by oneshot_sleep. It is
    // stored before the post, so on_event sees the new value.
    if (!one_shot)
        __atomic_store_n(&ps->absent, here ? 0 : 1, __ATOMIC_RELEASE);
    post(ps, here ? GO_PS_EV_NOA_WAKE : one_shot ? GO_PS_EV_ONESHOT_NOA_SLEEP : GO_PS_EV_PERIOD_NOA_SLEEP);
}

void wlan_p2p_go_ps_tsf_offset_cb(PVOID arg, ULONG flags, ULONG offset_tu, ULONG)
{
    auto *ps = static_cast<wlan_p2p_go_ps *>(arg);
    if (!(flags & 1))
        return;
    // An offset of 3 TU becomes 3072 µs.
    const ULONG offset = offset_tu * 1024;
    ieee80211_p2p_noa copy;
    bool refresh = false;
    qfw_os_spin_lock(&ps->lock);
    // The offset goes into the announcement, so a change alters what listeners must use and needs
    // a new index, which wraps from 255 to 0. Without any absence the offset is just stored.
    if (offset != ps->tsf_offset && ps->noa.count) {
        ps->noa.index = static_cast<UCHAR>(ps->noa.index + 1);
        copy = ps->noa;
        refresh = true;
    }
    ps->tsf_offset = offset;
    qfw_os_spin_unlock(&ps->lock);
    if (refresh)
        refresh_go(ps, &copy, offset);
}

// Copes with a half-finished wlan_p2p_go_ps_timers_init: slots never filled are null and skipped.
void free_timers(wlan_p2p_go_ps *ps)
{
    for (wlan_p2p_go_ps_timer &t : ps->timers) {
        if (!t.timer)
            continue;
        if (__atomic_exchange_n(&t.armed, 0, __ATOMIC_ACQ_REL))
            ieee80211_tsftimer_stop(t.timer);
        ieee80211_tsftimer_free(t.timer, 1);
        t.timer = nullptr;
    }
}

// The machine's three TSF timers; false when one cannot be had (those
// taken are freed with the rest).
bool wlan_p2p_go_ps_timers_init(wlan_p2p_go_ps *ps)
{
    for (ULONG i = 0; i < GO_PS_NUM_TIMERS; ++i) {
        wlan_p2p_go_ps_timer &t = ps->timers[i];
        t.index = i;
        t.ps = ps;
        t.event = i == GO_PS_TIMER_CTWIN ? GO_PS_EV_CTWIN_EXPIRE
                  : i == GO_PS_TIMER_TX_BCN ? GO_PS_EV_TIMEOUT_TX_BCN
                                            : GO_PS_EV_TBTT;
        // The slot is filled in first because its address is the callback's context. Only the
        // CTWindow timer gets the resync callback, so a TSF change posts one event and not three.
        t.timer = ieee80211_tsftimer_alloc(ps->ic->ic_tsftimer_mgr, 0, wlan_p2p_go_ps_timer_cb, &t, nullptr,
                                           i == GO_PS_TIMER_CTWIN ? wlan_p2p_go_ps_tsf_resync_cb : nullptr);
        if (!t.timer)
            return false;
    }
    return true;
}

} // namespace

void wlan_p2p_go_ps_tx_bcn_cb(ieee80211_notify_tx_bcn_slot *, ULONG, PVOID, PVOID ctx)
{
    post(static_cast<wlan_p2p_go_ps *>(ctx), GO_PS_EV_TX_BCN);
}

// Returns null unless the vap has a BSS node and the device a TSF timer manager. Each failure
// jumps to the label that undoes the steps already done, in reverse order.
wlan_p2p_go_ps *wlan_p2p_go_ps_create(PVOID os, wlan_p2p_go *go)
{
    if (!go || !go->vap || !go->vap->vap_bss)
        return nullptr;
    ieee80211vap *vap = go->vap;
    ieee80211com *ic = vap->vap_ic;
    if (!ic->ic_tsftimer_mgr)
        return nullptr;
    auto *ps = static_cast<wlan_p2p_go_ps *>(OS_MEM_ALLOC(os, sizeof(wlan_p2p_go_ps), 0));
    if (!ps)
        return nullptr;
    // The zeros matter to the failure path: a null timer is how free_timers knows there is nothing
    // to free.
    std::memset(static_cast<void *>(ps), 0, sizeof *ps);
    ps->vap = vap;
    ps->ic = ic;
    ps->os = os;
    ps->go = go;
    ps->bintval_us = static_cast<ULONG>(vap->vap_bss->intval) * 1024;
    qfw_os_spinlock_init(&ps->lock);
    qfw_os_spinlock_init(&ps->post_lock);
    ULONG offset_tu = 0;
    if (!wlan_p2p_go_ps_timers_init(ps))
        goto fail_timers;
    if (ieee80211_vap_wyn_info_get(vap, VAP_INFO_TSF_OFFSET, &offset_tu, nullptr) != 0)
        goto fail_timers;
    ps->tsf_offset = offset_tu * 1024;
    // Built before the handlers are registered, because they post to it.
    ps->hsm = ieee80211_sm_create(os, "P2PGOPS", ps, GO_PS_INIT, kStates, GO_PS_NUM_STATES, GO_PS_QUEUE,
                                  GO_PS_MESG_LEN, 0, 0, ieee80211_sm_print, kEventNames, GO_PS_NUM_EVENTS);
    if (!ps->hsm)
        goto fail_timers;
    ps->paused = 1;
    if (ieee80211_vap_register_event_handler(vap, wlan_p2p_go_ps_vap_event_cb, ps) != 0)
        goto fail_hsm;
    ps->sched = ieee80211_p2p_go_schedule_create(os, vap);
    if (!ps->sched)
        goto fail_vap_handler;
    // Stays paused until on_event has handled a start and holds a beacon slot.
    ieee80211_p2p_go_schedule_pause(ps->sched);
    ieee80211_p2p_go_schedule_register_event_handler(ps->sched, wlan_p2p_go_ps_sched_cb, ps);
    if (wlan_mlme_register_event_handler(vap, wlan_p2p_go_ps_mlme_cb, ps) != 0)
        goto fail_sched;
    ps->info_reg = ieee80211_vap_wyn_info_reg_notify(vap, VAP_INFO_EV_TSF_OFFSET, wlan_p2p_go_ps_tsf_offset_cb, ps);
    if (!ps->info_reg)
        goto fail_mlme;
    return ps;

// The labels fall through, so a later failure also runs the undo steps of the earlier ones.
fail_mlme:
    wlan_mlme_unregister_event_handler(vap, wlan_p2p_go_ps_mlme_cb, ps);
fail_sched:
    ieee80211_p2p_go_schedule_unregister_event_handler(ps->sched);
    ieee80211_p2p_go_schedule_delete(ps->sched);
fail_vap_handler:
    ieee80211_vap_unregister_event_handler(vap, wlan_p2p_go_ps_vap_event_cb, ps);
fail_hsm:
    ieee80211_sm_delete(ps->hsm);
fail_timers:
    free_timers(ps);
    qfw_os_lock_destroy(&ps->post_lock);
    qfw_os_lock_destroy(&ps->lock);
    OS_MEM_FREE(ps);
    return nullptr;
}

void wlan_p2p_go_ps_delete(wlan_p2p_go_ps *ps)
{
    if (!ps)
        return;
    refresh_go(ps, nullptr, 0);
    // Every poster goes before the machine: nothing reaches it once dying is
    // set, and the beacon handler is waited for when it runs.
    qfw_os_spin_lock(&ps->post_lock);
    // Taking post_lock waits for a post in progress to finish.
    ps->dying = 1;
    qfw_os_spin_unlock(&ps->post_lock);
    if (ps->info_reg)
        ieee80211_vap_wyn_info_dereg_notify(ps->info_reg);
    unregister_bcn(ps);
    wlan_mlme_unregister_event_handler(ps->vap, wlan_p2p_go_ps_mlme_cb, ps);
    ieee80211_vap_unregister_event_handler(ps->vap, wlan_p2p_go_ps_vap_event_cb, ps);
    ieee80211_p2p_go_schedule_unregister_event_handler(ps->sched);
    // The machine's last event may still arm a timer or pause the vap.
    ieee80211_sm_delete(ps->hsm);
    // Deletion can catch the machine in DOZE, so whatever hold or pause is still recorded is given
    // back here.
    if (ps->hold_taken)
        ieee80211_vap_ps_hold_update(ps->vap, 0);
    if (ps->power_paused)
        ieee80211_power_vap_unpause(ps->vap);
    // Timers and schedule outlive the machine because its handlers use both.
    free_timers(ps);
    ieee80211_p2p_go_schedule_delete(ps->sched);
    qfw_os_lock_destroy(&ps->post_lock);
    qfw_os_lock_destroy(&ps->lock);
    OS_MEM_FREE(ps);
}

void wlan_p2p_go_ps_post(wlan_p2p_go_ps *ps, ULONG event)
{
    if (ps)
        post(ps, event);
}

// Needs a valid ps. Events already posted but not yet handled are not reflected.
ULONG wlan_p2p_go_ps_state_of(wlan_p2p_go_ps *ps) { return ieee80211_sm_get_curstate(ps->hsm); }

// Type 1 is the CTWindow in TU, type 2 OppPS. A result of 0 means the type is known, not that the
// value was taken: a CTWindow of 200 is ignored and still gives 0.
int wlan_p2p_go_ps_set_param(wlan_p2p_go_ps *ps, ULONG type, ULONG value)
{
    if (type == 1)
        wlan_p2p_go_ps_set_ctwindow(ps, value);
    else if (type == 2)
        wlan_p2p_go_ps_set_oppps(ps, value);
    else
        return IEEE80211_E_INVAL;
    return 0;
}

// Replaces the whole set of absences; a count of 0 withdraws them. The requests are checked before
// anything is touched.
int wlan_p2p_go_ps_set_noa(wlan_p2p_go_ps *ps, ULONG count, const ieee80211_p2p_go_schedule_req *reqs)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    // The rebase deadline below counts from the last TBTT, so one is sought if none is known yet.
    if (!tbtt_known(ps))
        refresh_tbtt(ps);
    if (wlan_p2p_go_ps_check_reqs(count, reqs) != 0)
        return IEEE80211_E_INVAL;
    qfw_os_spin_lock(&ps->lock);
    ps->num_reqs = count;
    if (count)
        std::memcpy(ps->reqs, reqs, count * sizeof reqs[0]);
    ps->endless = 0;
    for (ULONG i = 0; i < count; ++i)
        if (reqs[i].count == P2P_GO_SCHED_ENDLESS)
            ps->endless = 1;
    // From a last TBTT of 0x00064000 the deadline is 0x7C064000. The sum may wrap, which the
    // signed comparison in wlan_p2p_go_ps_rebase_noa allows for.
    ps->rebase_deadline = ps->endless ? ps->last_tbtt + P2P_GO_NOA_REBASE_US : 0;
    wlan_p2p_go_ps_build_noa(&ps->noa, count, ps->reqs);
    // The schedule keeps the old requests until the machine next applies changes; the announcement
    // goes out right away.
    ps->noa_changed = 1;
    const ieee80211_p2p_noa copy = ps->noa;
    const ULONG offset = ps->tsf_offset;
    qfw_os_spin_unlock(&ps->lock);
    // Run after the record is stored, since it reads the new count: a first absence starts the
    // machine, and the last one withdrawn stops it if OppPS is off.
    wlan_p2p_go_ps_check_start(ps);
    refresh_go(ps, &copy, offset);
    if (ps->go)
        wlan_p2p_GO_send_noa_frame(ps->go, &copy, offset);
    return 0;
}

int wlan_p2p_go_ps_get_noa(wlan_p2p_go_ps *ps, ieee80211_p2p_noa *noa, ULONG *tsf_offset)
{
    // The record and the offset are taken under one hold of the lock, so they belong together.
    // tsf_offset may be null.
    qfw_os_spin_lock(&ps->lock);
    *noa = ps->noa;
    if (tsf_offset)
        *tsf_offset = ps->tsf_offset;
    qfw_os_spin_unlock(&ps->lock);
    return 0;
}

// Does not call wlan_p2p_go_ps_check_start, since a CTWindow by itself neither starts nor stops
// the machine.
void wlan_p2p_go_ps_set_ctwindow(wlan_p2p_go_ps *ps, ULONG tu)
{
    qfw_os_spin_lock(&ps->lock);
    // The machine's thread stores the interval without this lock.
    const int changed =
        wlan_p2p_go_ps_noa_set_ctwindow(&ps->noa, tu, __atomic_load_n(&ps->bintval_us, __ATOMIC_ACQUIRE));
    if (changed)
        ps->ctwin_changed = 1;
    const ieee80211_p2p_noa copy = ps->noa;
    const ULONG offset = ps->tsf_offset;
    qfw_os_spin_unlock(&ps->lock);
    if (changed)
        refresh_go(ps, &copy, offset);
}

void wlan_p2p_go_ps_set_oppps(wlan_p2p_go_ps *ps, ULONG on)
{
    qfw_os_spin_lock(&ps->lock);
    const int changed = wlan_p2p_go_ps_noa_set_oppps(&ps->noa, on);
    if (changed)
        ps->ctwin_changed = 1;
    const ieee80211_p2p_noa copy = ps->noa;
    const ULONG offset = ps->tsf_offset;
    qfw_os_spin_unlock(&ps->lock);
    if (!changed)
        return;
    // OppPS alone is reason enough to run, so switching it can start the machine, or stop it when
    // no absence is left.
    wlan_p2p_go_ps_check_start(ps);
    refresh_go(ps, &copy, offset);
}
