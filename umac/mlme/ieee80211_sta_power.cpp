// Station power save: the "pwrsav_sta" machine. It tells the access point
// when the station dozes (a null frame with the PM bit), wakes for beacons,
// multicast and buffered unicast (by a PM=0 null frame or by PS-Poll), and
// holds the doze around off-channel pauses.
#include "umac/mlme/ieee80211_sta_power.h"
#include <atomic>
#include <cstring>
#include "os/win_nwf/include/ieee80211_sm.h"
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_tsftimer.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_power.h"
#include "umac/mlme/ieee80211_sta_power_priv.h"

namespace {

using ps_t = ieee80211_sta_power;

// Runs a station's doze as a state machine fed by queued events. Timers, the vap's transmit and
// receive events, beacon reports and outside callers post messages, and the state handlers send
// the null and PS-Poll frames and hold or release the vap. The usual path leads from ACTIVE,
// through PENDING_TX while frames are queued, to NULL_SENT, and once that null is acknowledged to
// SLEEP, PAUSE_INIT or FORCED_SLEEP. The bits in the flags word choose between those three and
// record which pauses are held. Attach creates the machine before anything can post to it; detach
// stops the callers before it deletes the machine.
constexpr ULONG ACTIVE_INACT_MS = 200;
constexpr ULONG PENDING_INACT_MS = 5;
constexpr ULONG NULL_FAIL_MS = 1;
constexpr ULONG BCN_TIMEOUT_MS = 10;
// The TSF timer is set this long before the expected beacon, so the vap is released before the
// beacon arrives.
constexpr ULONG TBTT_LEAD_US = 1000;
constexpr ULONGLONG TSF_OFFSET_MIN_US = 500;
// Counts all sends of one announcement: the first from the state's entry and two repeats.
constexpr USHORT NULL_RETRIES = 3;
constexpr int QUEUE_COUNT = 50;
// Room for the one ULONG that post can attach to an event.
constexpr USHORT QUEUE_MESG = 4;
// The misc slot of the transmit-request handler; nothing else uses it.
constexpr int MISC_SLOT_TX_REQUEST = 11;

// Sized by the event count: an event added without a name leaves a null entry at the end, and one
// inserted in the middle needs its name at the same position.
const char *const g_pwrsav_event_names[IEEE80211_STA_PWRSAVE_EVENT_COUNT] = {
    "PS_START",         "PS_STOP",          "FORCE_SLEEP",     "FORCE_AWAKE",     "NO_ACTIVITY",
    "NO_PENDING_TX",    "SEND_NULL_SUCCESS", "SEND_NULL_FAIL", "RECV_UCAST",      "TX_PENDING",
    "LAST_MCAST",       "RECV_TIM",         "DTIM",            "PAUSE",           "UNPAUSE",
    "SEND_KEEP_ALIVE",  "PAUSE_TIMEOUT",    "PAUSE_NOTIF_TIMEOUT", "EVENT_TBTT", "EVENT_TSF_CHANGED",
    "EVENT_BCN_TIMEOUT", "EVENT_BCN_RECVD",
};

ps_t *ps_of(PVOID ctx) { return static_cast<ps_t *>(ctx); }
ps_t *ps_of_vap(ieee80211vap *vap) { return vap ? static_cast<ps_t *>(vap->vap_sta_power) : nullptr; }
ieee80211com *ic_of(ps_t *ps) { return ps->vap->vap_ic; }
bool has(const ps_t *ps, ULONG f) { return (ps->flags & f) != 0; }
bool pausing(const ps_t *ps) { return has(ps, IEEE80211_STA_PS_F_PAUSE); }
bool forced(const ps_t *ps) { return has(ps, IEEE80211_STA_PS_F_FORCE_SLEEP); }
// An OR with 0 changes nothing and serves as an atomic read of a counter that senders change
// outside the machine.
LONG sends(ps_t *ps) { return InterlockedOr(&ps->sends_in_progress, 0); }
void go(ps_t *ps, UCHAR state) { ieee80211_sm_transition_to(ps->hsm, state); }
// With sleep mode 0 the station rests in PS_OFF and does not time its idleness; any other mode
// returns it to ACTIVE, where the inactivity timer leads to the next doze.
UCHAR awake_state(const ps_t *ps)
{
    return ps->sleep_mode ? IEEE80211_STA_PWRSAVE_STATE_ACTIVE : IEEE80211_STA_PWRSAVE_STATE_PS_OFF;
}

void post(ps_t *ps, USHORT event, ULONG data = 0, bool withData = false)
{
    // The machine pointer is null once detach has deleted it, so a late timer callback posts
    // nothing. The payload is either one ULONG or absent, and the handlers read an absent one as
    // 0.
    if (ps && ps->hsm)
        ieee80211_sm_dispatch(ps->hsm, event, withData ? sizeof data : 0, withData ? &data : nullptr);
}

// The transmit-request guard: one TX_PENDING queued at a time. A post the
// full queue refuses puts the guard back, so the next outgoing frame posts
// again instead of finding the guard stuck at 1 for good.
void post_tx_pending(ps_t *ps)
{
    // Only the caller that turns the guard from 0 to 1 posts. A burst of 100 frames thus takes one
    // place in the queue, until a state handler takes the event and clears the guard.
    if (!ps || !ps->hsm || InterlockedCompareExchange(&ps->txreq_guard, 1, 0) != 0)
        return;
    const UCHAR cur = ieee80211_sm_get_curstate(ps->hsm);
    ieee80211_sm_history_add(ps->hsm, IEEE80211_HSM_HISTORY_EVENT_POSTED, cur, cur, IEEE80211_STA_PWRSAVE_EVENT_TX_PENDING);
    // Sent to the queue directly instead of through post, because the result decides whether the
    // guard has to be put back.
    if (OS_MESGQ_SEND(&ps->hsm->mesg_q, IEEE80211_STA_PWRSAVE_EVENT_TX_PENDING, 0, nullptr) != STATUS_SUCCESS) {
        InterlockedExchange(&ps->txreq_guard, 0);
        DbgPrint("pwrsav_sta: TX_PENDING lost to a full queue\n");
    }
}

// ---- Outputs ------------------------------------------------------------------------------------
void ieee80211_sta_power_deliver_event(ps_t *ps, ULONG kind, ULONG status)
{
    // The handlers are copied under the lock and called without it, so a handler may register or
    // unregister from inside its call. The copy is what gets called: a handler removed just after
    // it still receives this event.
    ieee80211_sta_power_handler fn[IEEE80211_STA_POWER_MAX_HANDLERS];
    PVOID arg[IEEE80211_STA_POWER_MAX_HANDLERS];
    int n = 0;
    qfw_os_spin_lock(&ps->event_lock);
    for (int i = 0; i < IEEE80211_STA_POWER_MAX_HANDLERS; ++i)
        if (ps->handlers[i]) {
            fn[n] = ps->handlers[i];
            arg[n++] = ps->handler_args[i];
        }
    qfw_os_spin_unlock(&ps->event_lock);
    for (int i = 0; i < n; ++i)
        fn[i](ps, kind, status, arg[i]);
}

// A pm of 1 tells the access point that the station dozes, 0 that it is awake. Without a BSS node
// nothing is sent.
void send_null(ps_t *ps, int pm)
{
    if (ps->vap->vap_bss)
        ieee80211_send_nulldata(ps->vap->vap_bss, pm);
}
void send_pspoll(ps_t *ps)
{
    if (ps->vap->vap_bss)
        ieee80211_send_pspoll(ps->vap->vap_bss);
}

// One power pause reference, taken at most once; the flag says it is held,
// so a refused pause is never released.
void vap_pause(ps_t *ps)
{
    if (has(ps, IEEE80211_STA_PS_F_VAP_PAUSED))
        return;
    if (ieee80211_power_vap_pause(ps->vap) == 0)
        ps->flags |= IEEE80211_STA_PS_F_VAP_PAUSED;
}
void vap_unpause(ps_t *ps)
{
    // The flag is cleared whatever the release returns: when the vap's run has ended, the count is
    // already 0 and there is nothing to give back.
    if (!has(ps, IEEE80211_STA_PS_F_VAP_PAUSED))
        return;
    ieee80211_power_vap_unpause(ps->vap);
    ps->flags &= ~IEEE80211_STA_PS_F_VAP_PAUSED;
}
void wake(ps_t *ps)
{
    // The vap is released first, then the access point is told that it may send again.
    vap_unpause(ps);
    send_null(ps, 0);
}

void node_pause(ps_t *ps)
{
    // Holds the BSS node once at most, marked by its own flag. This hold is separate from the one
    // that ieee80211_sta_power_pause takes in its caller.
    if (!has(ps, IEEE80211_STA_PS_F_NODE_PAUSE_ON) || has(ps, IEEE80211_STA_PS_F_NODE_PAUSED) || !ps->vap->vap_bss)
        return;
    ieee80211node_pause(ps->vap->vap_bss);
    ps->flags |= IEEE80211_STA_PS_F_NODE_PAUSED;
}
void node_unpause(ps_t *ps)
{
    if (!has(ps, IEEE80211_STA_PS_F_NODE_PAUSED))
        return;
    if (ps->vap->vap_bss)
        ieee80211node_unpause(ps->vap->vap_bss);
    // Cleared even when the BSS node is gone, or node_pause would take the next node for one
    // already held.
    ps->flags &= ~IEEE80211_STA_PS_F_NODE_PAUSED;
}

// Declared ahead because the states register it, while its body stands with the other inputs
// below.
void txrx_handler(ieee80211vap *vap, const ieee80211_vap_txrx_event *ev, PVOID arg);
void txrx_events(ps_t *ps, ULONG mask)
{
    // Each state picks its events in its entry; a mask of 0 stops listening.
    if (mask)
        ieee80211_vap_txrx_event_register(ps->vap, txrx_handler, ps, mask);
    else
        ieee80211_vap_txrx_event_unregister(ps->vap, txrx_handler, ps);
}

ULONG hw_queued(ps_t *ps)
{
    ieee80211com *ic = ic_of(ps);
    // A device without this method counts as having empty queues, so the doze skips PENDING_TX.
    return ic->ic_txq_depth_all ? ic->ic_txq_depth_all(ic) : 0;
}

void set_sleeping_mark(ps_t *ps, bool on)
{
    // Follows forced sleep only: an ordinary doze or a pause does not set this mark.
    if (on)
        ps->vap->vap_options |= IEEE80211_VAP_OPT_SLEEPING;
    else
        ps->vap->vap_options &= static_cast<USHORT>(~IEEE80211_VAP_OPT_SLEEPING);
}

// The glue's stay-awake mark: the device has not timed its beacon wake-ups
// to the access point's beacons yet (set as a station comes up or returns
// to its channel, cleared by the next beacon of its BSS). A doze before
// then would sleep through the beacons and their TIM bits.
bool glue_stays_awake(ps_t *ps)
{
    ieee80211com *ic = ic_of(ps);
    // A device without the method never delays a doze.
    return ic->ic_beacon_sync_pending && ic->ic_beacon_sync_pending(ic) != 0;
}

ULONGLONG idle_ms(ps_t *ps)
{
    // Written by the data path on other threads, hence the atomic load.
    const ULONGLONG last = std::atomic_ref<ULONGLONG>(ps->vap->vap_last_data).load();
    const ULONGLONG now = OS_GET_UPTIME_MS();
    // A time stamp at or past the current time gives 0 instead of a huge unsigned difference that
    // would look like a long idle time.
    return now > last ? now - last : 0;
}

// Arms the TSF timer at the next beacon time less the lead, only when the
// device's clock is far from the access point's (otherwise the device's own
// beacon timers wake it).
void arm_tbtt(ps_t *ps)
{
    // The timer exists only between the vap's up event and its down or stop, and only with a timer
    // manager.
    if (!ps->tsftimer)
        return;
    ieee80211_tsf_offset off{};
    ieee80211_vap_get_tsf_offset(ps->vap, &off);
    if (off.offset <= TSF_OFFSET_MIN_US)
        return;
    // Without the device's time nothing is armed: its own beacon timers
    // still wake it.
    ULONG tbtt = 0;
    if (ieee80211_vap_get_next_tbtt(ps->vap, &tbtt) != 0)
        return;
    // A beacon due at 500000 sets the timer to 499000. It is set anew after each beacon or beacon
    // timeout.
    ieee80211_tsftimer_start(ps->tsftimer, tbtt - TBTT_LEAD_US);
}

// ---- Common handling ----------------------------------------------------------------------------
int common_event(ps_t *ps, USHORT event, PVOID data)
{
    // Handles what most states treat alike. A return of 1 means the event was used, 0 that it was
    // not.
    switch (event) {
    case IEEE80211_STA_PWRSAVE_EVENT_PS_STOP:
        // A stop during a pause has two cases. With the vap still up nothing moves, and the later
        // UNPAUSE picks the awake state. With the vap down no UNPAUSE can be expected to end it,
        // so the pause ends here and its handlers get status 3.
        if (!pausing(ps)) {
            go(ps, IEEE80211_STA_PWRSAVE_STATE_PS_OFF);
        } else if (!has(ps, IEEE80211_STA_PS_F_ENABLED)) {
            ieee80211_sta_power_deliver_event(ps, IEEE80211_STA_POWER_UNPAUSE_DONE, 3);
            ps->flags &= ~IEEE80211_STA_PS_F_PAUSE;
            go(ps, IEEE80211_STA_PWRSAVE_STATE_PS_OFF);
            OS_TIMER_CANCEL(&ps->pause_timer);
        }
        // A stop also ends a forced sleep, whether or not a pause is on.
        if (forced(ps)) {
            ps->flags &= ~IEEE80211_STA_PS_F_FORCE_SLEEP;
            set_sleeping_mark(ps, false);
        }
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_FORCE_SLEEP:
        // Only records the request; the state that received it decides whether to start the doze.
        if (!forced(ps)) {
            ps->flags |= IEEE80211_STA_PS_F_FORCE_SLEEP;
            set_sleeping_mark(ps, true);
        }
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_FORCE_AWAKE:
        if (forced(ps)) {
            ps->flags &= ~IEEE80211_STA_PS_F_FORCE_SLEEP;
            set_sleeping_mark(ps, false);
        }
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_PAUSE:
        // A second PAUSE during a pause is ignored and does not change the running time limit.
        if (!pausing(ps)) {
            ULONG timeout = 0;
            if (data)
                std::memcpy(&timeout, data, sizeof timeout);
            ps->pause_timeout = static_cast<USHORT>(timeout);
            ps->flags |= IEEE80211_STA_PS_F_PAUSE;
            // A timeout of 0 starts no timer: such a pause has no time limit.
            if (ps->pause_timeout)
                OS_TIMER_START(&ps->pause_timer, ps->pause_timeout);
        }
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_UNPAUSE: {
        // An UNPAUSE after the pause was given up is used up without effect, and no event is
        // delivered.
        if (!pausing(ps))
            return 1;
        ieee80211com *ic = ic_of(ps);
        ieee80211_node *bss = ps->vap->vap_bss;
        ieee80211_node_saveq_info qi{};
        if (bss)
            ieee80211_node_saveq_get_info(bss, &qi);
        // Frames already handed down for this node count as well as those in its save queue.
        const bool lmacHolds = bss && ic->ic_node_txq_count && ic->ic_node_txq_count(ic, bss);
        // The doze goes on only when nothing speaks for waking. With inact_time 400, an idle time
        // of 400 ms still wakes the station, while 401 ms leads to SLEEP if no frame waits, a
        // sleep mode is set, the beacons are in step and none was missed.
        if (idle_ms(ps) <= ps->inact_time || qi.mgt_count || qi.data_count || lmacHolds || ps->sleep_mode == 0 ||
            glue_stays_awake(ps) || ps->vap->vap_bmiss_count) {
            wake(ps);
            go(ps, awake_state(ps));
        } else {
            // The vap stays held across this move: pause_init_exit does not release it when SLEEP
            // comes next.
            go(ps, IEEE80211_STA_PWRSAVE_STATE_SLEEP);
        }
        ieee80211_sta_power_deliver_event(ps, IEEE80211_STA_POWER_UNPAUSE_DONE, 0);
        ps->flags &= ~IEEE80211_STA_PS_F_PAUSE;
        OS_TIMER_CANCEL(&ps->pause_timer);
        return 1;
    }
    case IEEE80211_STA_PWRSAVE_EVENT_PAUSE_TIMEOUT:
        // The limit applies to reaching the pause. PAUSE_INIT does not pass this event on, so a
        // pause already reached outlasts it; one still on its way is given up and reported with
        // status 1.
        if (pausing(ps)) {
            go(ps, awake_state(ps));
            ieee80211_sta_power_deliver_event(ps, IEEE80211_STA_POWER_PAUSE_DONE, 1);
            ps->flags &= ~IEEE80211_STA_PS_F_PAUSE;
        }
        return 1;
    default:
        return 0;
    }
}

// Every state's handler clears the guard as it takes TX_PENDING.
void take_tx_pending(ps_t *ps, USHORT event)
{
    // Cleared before the event is acted on, so a frame sent meanwhile can post again. A handler
    // that left this out would keep the guard at 1 and silence later transmit requests.
    if (event == IEEE80211_STA_PWRSAVE_EVENT_TX_PENDING)
        InterlockedExchange(&ps->txreq_guard, 0);
}

// From PS_OFF or ACTIVE towards the doze: drain the queues first when they
// hold frames.
void toward_doze(ps_t *ps)
{
    // Announcing the doze comes last: frames still in the hardware queues would otherwise leave
    // after the null with the PM bit.
    go(ps, hw_queued(ps) ? IEEE80211_STA_PWRSAVE_STATE_PENDING_TX : IEEE80211_STA_PWRSAVE_STATE_NULL_SENT);
}

// ---- States -------------------------------------------------------------------------------------
void off_entry(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    // With power save off no traffic event matters, and any node hold left over from an abandoned
    // doze is given back.
    txrx_events(ps, 0);
    OS_TIMER_CANCEL(&ps->inact_timer);
    node_unpause(ps);
}
int off_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    switch (event) {
    case IEEE80211_STA_PWRSAVE_EVENT_PS_START:
        go(ps, IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_FORCE_SLEEP:
    case IEEE80211_STA_PWRSAVE_EVENT_PAUSE:
        // The flag is set only afterwards, by common_event. That order works because the entries
        // of both target states do not read it; NULL_SENT looks at it when the null completes.
        toward_doze(ps);
        return common_event(ps, event, data);
    case IEEE80211_STA_PWRSAVE_EVENT_RECV_TIM:
        // A TIM bit for a station that is awake means the access point still takes it for dozing;
        // the PM=0 null corrects that.
        wake(ps);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_DTIM:
        vap_unpause(ps);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_SEND_KEEP_ALIVE:
        send_null(ps, 0);
        return 1;
    default:
        return common_event(ps, event, data);
    }
}

void active_entry(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    // inact_fired repeats at this interval and compares the idle time. With inact_time 400 and the
    // last data at 0, the ticks at 200 and 400 ms do nothing and the one at 600 ms starts the
    // doze.
    OS_TIMER_START(&ps->inact_timer, ACTIVE_INACT_MS);
    txrx_events(ps, 0);
    node_unpause(ps);
}
int active_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    switch (event) {
    case IEEE80211_STA_PWRSAVE_EVENT_NO_ACTIVITY:
    case IEEE80211_STA_PWRSAVE_EVENT_FORCE_SLEEP:
        // The node is held before the count of running sends is read, so no new frame can start
        // between the check and the move. If a send is running, the hold is undone and the next
        // tick tries again.
        node_pause(ps);
        if (sends(ps) == 0) {
            toward_doze(ps);
        } else {
            node_unpause(ps);
        }
        // FORCE_SLEEP is recorded even when a running send blocked the move; the next doze that
        // succeeds then ends in FORCED_SLEEP.
        return event == IEEE80211_STA_PWRSAVE_EVENT_FORCE_SLEEP ? common_event(ps, event, data) : 1;
    case IEEE80211_STA_PWRSAVE_EVENT_RECV_TIM:
        send_null(ps, 0);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_PAUSE:
        node_pause(ps);
        // Unlike an idle doze, a pause does not give way to a running send: it waits for it in
        // PENDING_TX with the node held.
        go(ps, hw_queued(ps) == 0 && sends(ps) == 0 ? IEEE80211_STA_PWRSAVE_STATE_NULL_SENT
                                                    : IEEE80211_STA_PWRSAVE_STATE_PENDING_TX);
        return common_event(ps, event, data);
    default:
        return common_event(ps, event, data);
    }
}

void pending_entry(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    // The first look comes after 5 ms. Later ones come at the slower pace at which inact_fired
    // restarts itself, or sooner when the queues report empty.
    OS_TIMER_START(&ps->inact_timer, PENDING_INACT_MS);
    txrx_events(ps, IEEE80211_VAP_INPUT_EVENT_UCAST | IEEE80211_VAP_OUTPUT_EVENT_DATA |
                        IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY);
}
// NULL_SENT does not use this timer, and ACTIVE starts it again for itself.
void pending_exit(PVOID ctx) { OS_TIMER_CANCEL(&ps_of(ctx)->inact_timer); }
int pending_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    switch (event) {
    case IEEE80211_STA_PWRSAVE_EVENT_NO_PENDING_TX:
        // The hardware queues are empty here, but a send may still be on its way to them. An
        // ordinary doze is then dropped in favour of ACTIVE, while a pause or forced sleep looks
        // again after 5 ms.
        if (sends(ps) == 0)
            go(ps, IEEE80211_STA_PWRSAVE_STATE_NULL_SENT);
        else if (!pausing(ps) && !forced(ps))
            go(ps, IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
        else
            OS_TIMER_START(&ps->inact_timer, PENDING_INACT_MS);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_RECV_UCAST:
    case IEEE80211_STA_PWRSAVE_EVENT_TX_PENDING:
        // New traffic calls off an ordinary doze; a requested pause or forced sleep goes on
        // draining.
        if (!pausing(ps) && !forced(ps))
            go(ps, IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
        return 1;
    default:
        return common_event(ps, event, data);
    }
}

void null_sent_entry(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    ps->null_retry = 0;
    // Listening starts before the send, or a completion that comes back at once would be lost and
    // the machine would wait here.
    txrx_events(ps, IEEE80211_VAP_OUTPUT_EVENT_DATA | IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL);
    send_null(ps, 1);
}
int null_sent_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    switch (event) {
    case IEEE80211_STA_PWRSAVE_EVENT_PS_STOP:
        // The null with the PM bit may already have reached the access point, so another with PM=0
        // takes it back.
        if (!pausing(ps))
            send_null(ps, 0);
        return common_event(ps, event, data);
    case IEEE80211_STA_PWRSAVE_EVENT_SEND_NULL_SUCCESS:
        // The pause is tested before forced sleep, since both flags can be set together and the
        // one who asked for the pause waits for its report.
        if (pausing(ps))
            go(ps, IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT);
        else if (forced(ps))
            go(ps, IEEE80211_STA_PWRSAVE_STATE_FORCED_SLEEP);
        else
            go(ps, IEEE80211_STA_PWRSAVE_STATE_SLEEP);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_SEND_NULL_FAIL:
        // Counts the failures: after the first and second the null is sent again, the third ends
        // the attempt.
        if (++ps->null_retry < NULL_RETRIES) {
            send_null(ps, 1);
            return 1;
        }
        // The access point did not confirm the doze, so the station must stay awake, or frames
        // sent to it at once would be missed. A pause that needed the doze is reported as failed
        // with status 1.
        go(ps, awake_state(ps));
        if (pausing(ps)) {
            ieee80211_sta_power_deliver_event(ps, IEEE80211_STA_POWER_PAUSE_DONE, 1);
            ps->flags &= ~IEEE80211_STA_PS_F_PAUSE;
        }
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_TX_PENDING:
        if (!pausing(ps))
            go(ps, IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
        return 1;
    default:
        return common_event(ps, event, data);
    }
}

void sleep_entry(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    txrx_events(ps, IEEE80211_VAP_INPUT_EVENT_UCAST | IEEE80211_VAP_INPUT_EVENT_LAST_MCAST |
                        IEEE80211_VAP_OUTPUT_EVENT_DATA);
    arm_tbtt(ps);
    // The vap is held before the doze is reported, so handlers of DOZING find its traffic already
    // stopped. Coming from a pause, the reference is still held and this does nothing.
    vap_pause(ps);
    ieee80211_sta_power_deliver_event(ps, IEEE80211_STA_POWER_DOZING, 0);
}
void sleep_exit(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    OS_TIMER_CANCEL(&ps->bcn_timer);
    // A move into the pause is no waking: the access point goes on buffering, so the vap stays
    // held and no AWAKE is reported.
    if (ieee80211_sm_get_nextstate(ps->hsm) != IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT) {
        vap_unpause(ps);
        ieee80211_sta_power_deliver_event(ps, IEEE80211_STA_POWER_AWAKE, 0);
    }
}
int sleep_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    switch (event) {
    case IEEE80211_STA_PWRSAVE_EVENT_PS_STOP:
        // The access point is told before power save is left; otherwise it would go on buffering
        // for a station that no longer looks at the TIM.
        wake(ps);
        return common_event(ps, event, data);
    case IEEE80211_STA_PWRSAVE_EVENT_TX_PENDING:
        // An outgoing frame ends an ordinary doze, but not one kept for a pause.
        if (!pausing(ps))
            go(ps, IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_LAST_MCAST:
        // Closes what DTIM opened: the vap was released for the multicast after the beacon and is
        // held again once the last such frame is in.
        vap_pause(ps);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_RECV_TIM:
        // Two ways to fetch buffered frames: ask for each with PS-Poll while still counted as
        // dozing, or announce full wakefulness and let the access point send them.
        if (has(ps, IEEE80211_STA_PS_F_PSPOLL_ON_TIM)) {
            go(ps, IEEE80211_STA_PWRSAVE_STATE_PSPOLL);
        } else {
            wake(ps);
            go(ps, IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
        }
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_DTIM:
    case IEEE80211_STA_PWRSAVE_EVENT_TBTT:
        // Released for the expected beacon or multicast. BCN_RECVD, BCN_TIMEOUT or LAST_MCAST
        // holds it again.
        vap_unpause(ps);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_SEND_KEEP_ALIVE:
        // Goes through NULL_SENT, so the keep-alive carries the PM bit and the access point still
        // counts the station as dozing; its success leads back to SLEEP.
        go(ps, IEEE80211_STA_PWRSAVE_STATE_NULL_SENT);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_TSF_CHANGED:
        if (ic_of(ps)->ic_bcn_wake)
            vap_unpause(ps);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_BCN_TIMEOUT:
        // The beacon did not come in time. The station dozes on and aims at the next one instead
        // of staying released.
        arm_tbtt(ps);
        vap_pause(ps);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_BCN_RECVD:
        arm_tbtt(ps);
        vap_pause(ps);
        // Without this the timeout started for the same beacon would still be posted.
        OS_TIMER_CANCEL(&ps->bcn_timer);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_PAUSE:
        go(ps, IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT);
        return common_event(ps, event, data);
    default:
        return common_event(ps, event, data);
    }
}

void pspoll_entry(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    txrx_events(ps, IEEE80211_VAP_INPUT_EVENT_UCAST | IEEE80211_VAP_INPUT_EVENT_LAST_MCAST |
                        IEEE80211_VAP_OUTPUT_EVENT_DATA);
    // This state is entered from SLEEP, whose exit has released the reference already; the flag
    // makes the repeat harmless.
    vap_unpause(ps);
    send_pspoll(ps);
}
void pspoll_exit(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    if (ps->pause_timeout)
        OS_TIMER_CANCEL(&ps->pause_timer);
    // The state that follows registers the events it needs in its own entry.
    txrx_events(ps, 0);
}
int pspoll_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    switch (event) {
    case IEEE80211_STA_PWRSAVE_EVENT_PS_STOP:
        wake(ps);
        return common_event(ps, event, data);
    case IEEE80211_STA_PWRSAVE_EVENT_RECV_UCAST: {
        ULONG more = 0;
        if (data)
            std::memcpy(&more, data, sizeof more);
        // With further polling allowed, three buffered frames go like this: the entry polls, the
        // first and second arrive with the flag set and are each answered by a poll, and the third
        // arrives without it and returns to SLEEP. Without that permission the first frame with
        // the flag set wakes the station fully.
        if (!more) {
            go(ps, IEEE80211_STA_PWRSAVE_STATE_SLEEP);
        } else if (!has(ps, IEEE80211_STA_PS_F_PSPOLL_MORE)) {
            wake(ps);
            go(ps, IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
        } else {
            send_pspoll(ps);
        }
        return 1;
    }
    case IEEE80211_STA_PWRSAVE_EVENT_TX_PENDING:
        if (!pausing(ps))
            go(ps, IEEE80211_STA_PWRSAVE_STATE_ACTIVE);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_RECV_TIM:
        // The bit is still set, so frames still wait at the access point, for example because the
        // earlier poll was lost.
        send_pspoll(ps);
        return 1;
    case IEEE80211_STA_PWRSAVE_EVENT_PAUSE:
        go(ps, IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT);
        return common_event(ps, event, data);
    default:
        return common_event(ps, event, data);
    }
}

void pause_init_exit(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    // The framework exits the parent on a move between its children too:
    // only leaving the pause for anything but SLEEP lets the vap go.
    const UCHAR next = ieee80211_sm_get_nextstate(ps->hsm);
    if (next != IEEE80211_STA_PWRSAVE_STATE_SLEEP && next != IEEE80211_STA_PWRSAVE_STATE_PAUSED &&
        next != IEEE80211_STA_PWRSAVE_STATE_PAUSE_NOTIF_DELAY)
        vap_unpause(ps);
}
int pause_init_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    // The two events that end a pause. Others are left unused, so neither traffic nor FORCE_SLEEP
    // nor the pause's time limit moves the station out of it.
    if (event == IEEE80211_STA_PWRSAVE_EVENT_PS_STOP || event == IEEE80211_STA_PWRSAVE_EVENT_UNPAUSE)
        return common_event(ps, event, data);
    return 0;
}

void notif_delay_entry(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    // The station already dozes here, but whoever asked for the pause is told only when this delay
    // is over and PAUSED is entered.
    OS_TIMER_START(&ps->notif_timer, ps->pause_notif_delay);
}
// Stopped on the way out too, so the delay of a pause that ended early cannot cut short that of
// the next.
void notif_delay_exit(PVOID ctx) { OS_TIMER_CANCEL(&ps_of(ctx)->notif_timer); }
int notif_delay_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    if (event == IEEE80211_STA_PWRSAVE_EVENT_PAUSE_NOTIF_TIMEOUT) {
        go(ps, IEEE80211_STA_PWRSAVE_STATE_PAUSED);
        return 1;
    }
    return 0;
}

void paused_entry(PVOID ctx)
{
    ps_t *ps = ps_of(ctx);
    ieee80211_sta_power_deliver_event(ps, IEEE80211_STA_POWER_PAUSE_DONE, 0);
    // Takes the reference when the pause was reached from NULL_SENT or PSPOLL; from SLEEP it is
    // still held.
    vap_pause(ps);
}
int paused_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    take_tx_pending(ps_of(ctx), event);
    // Left unused so that the parent, PAUSE_INIT, gets the event and can act on PS_STOP and
    // UNPAUSE.
    return 0;
}

// Outgoing data is not listened for: a transmit request does not wake a forced sleep, only
// FORCE_AWAKE or a stop does.
void forced_entry(PVOID ctx) { txrx_events(ps_of(ctx), IEEE80211_VAP_INPUT_EVENT_UCAST); }
int forced_event(PVOID ctx, USHORT event, USHORT, PVOID data)
{
    ps_t *ps = ps_of(ctx);
    take_tx_pending(ps, event);
    const bool pollOnTim = has(ps, IEEE80211_STA_PS_F_PSPOLL_ON_TIM);
    switch (event) {
    case IEEE80211_STA_PWRSAVE_EVENT_PS_STOP:
    case IEEE80211_STA_PWRSAVE_EVENT_FORCE_AWAKE:
        // The access point hears of the waking first; common_event then clears the flag and the
        // sleeping mark, and for a stop moves on to PS_OFF.
        send_null(ps, 0);
        go(ps, awake_state(ps));
        return common_event(ps, event, data);
    case IEEE80211_STA_PWRSAVE_EVENT_RECV_UCAST: {
        ULONG more = 0;
        if (data)
            std::memcpy(&more, data, sizeof more);
        // Asks for the next frame only when both polling flags allow it. Otherwise the rest stays
        // buffered, as this state does not wake by itself to fetch it.
        if (pollOnTim && more && has(ps, IEEE80211_STA_PS_F_PSPOLL_MORE))
            send_pspoll(ps);
        return 1;
    }
    case IEEE80211_STA_PWRSAVE_EVENT_RECV_TIM:
        if (pollOnTim)
            send_pspoll(ps);
        return 1;
    default:
        return common_event(ps, event, data);
    }
}

constexpr UCHAR NONE = IEEE80211_HSM_STATE_NONE;
// PAUSE_INIT is the one parent state. Entering it starts in PAUSE_NOTIF_DELAY, which leads to
// PAUSED, and events these two do not use fall back to its handler.
const ieee80211_state_info g_pwrsav_states[IEEE80211_STA_PWRSAVE_STATE_COUNT] = {
    {IEEE80211_STA_PWRSAVE_STATE_PS_OFF, NONE, NONE, 0, "PS_OFF", off_entry, nullptr, off_event},
    {IEEE80211_STA_PWRSAVE_STATE_ACTIVE, NONE, NONE, 0, "ACTIVE", active_entry, nullptr, active_event},
    {IEEE80211_STA_PWRSAVE_STATE_PENDING_TX, NONE, NONE, 0, "PENDING_TX", pending_entry, pending_exit, pending_event},
    {IEEE80211_STA_PWRSAVE_STATE_NULL_SENT, NONE, NONE, 0, "NULL_SENT", null_sent_entry, nullptr, null_sent_event},
    {IEEE80211_STA_PWRSAVE_STATE_SLEEP, NONE, NONE, 0, "SLEEP", sleep_entry, sleep_exit, sleep_event},
    {IEEE80211_STA_PWRSAVE_STATE_PSPOLL, NONE, NONE, 0, "PSPOLL", pspoll_entry, pspoll_exit, pspoll_event},
    {IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT, NONE, IEEE80211_STA_PWRSAVE_STATE_PAUSE_NOTIF_DELAY, 1, "PAUSE_INIT",
     nullptr, pause_init_exit, pause_init_event},
    {IEEE80211_STA_PWRSAVE_STATE_PAUSE_NOTIF_DELAY, IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT, NONE, 0,
     "PAUSE_NOTIF_DELAY", notif_delay_entry, notif_delay_exit, notif_delay_event},
    {IEEE80211_STA_PWRSAVE_STATE_PAUSED, IEEE80211_STA_PWRSAVE_STATE_PAUSE_INIT, NONE, 0, "PAUSED", paused_entry,
     nullptr, paused_event},
    {IEEE80211_STA_PWRSAVE_STATE_FORCED_SLEEP, NONE, NONE, 0, "FORCED_SLEEP", forced_entry, nullptr, forced_event},
};

// ---- Inputs -------------------------------------------------------------------------------------
void txrx_handler(ieee80211vap *, const ieee80211_vap_txrx_event *ev, PVOID arg)
{
    ps_t *ps = ps_of(arg);
    switch (ev->type) {
    case IEEE80211_VAP_INPUT_EVENT_UCAST:
        // The low bit says whether the access point holds more frames; PSPOLL and FORCED_SLEEP
        // decide on it whether to poll again.
        post(ps, IEEE80211_STA_PWRSAVE_EVENT_RECV_UCAST, ev->value & 1, true);
        break;
    case IEEE80211_VAP_INPUT_EVENT_LAST_MCAST:
        post(ps, IEEE80211_STA_PWRSAVE_EVENT_LAST_MCAST);
        break;
    case IEEE80211_VAP_OUTPUT_EVENT_DATA:
        post_tx_pending(ps);
        break;
    case IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL:
        // A failure is not posted at once but by a timer 1 ms later, which spaces out the repeated
        // nulls.
        if (ev->value == 0)
            post(ps, IEEE80211_STA_PWRSAVE_EVENT_SEND_NULL_SUCCESS);
        else
            OS_TIMER_START(&ps->null_fail_timer, NULL_FAIL_MS);
        break;
    case IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY:
        post(ps, IEEE80211_STA_PWRSAVE_EVENT_NO_PENDING_TX);
        break;
    default:
        break;
    }
}

// A second source of TX_PENDING. It is registered from attach to detach, so it also posts in
// states that do not listen for outgoing data; there the event merely clears the guard.
void misc_tx_request(ieee80211vap *, PVOID arg, PVOID) { post_tx_pending(ps_of(arg)); }

// Frames the access point's node holds (its vap was paused when they were
// sent) have not gone out yet: the last send time does not know of them.
bool bss_holds_frames(ps_t *ps)
{
    // Runs in a timer callback outside the machine, so a reference keeps the node alive while its
    // queue is read.
    ieee80211_node *bss = ieee80211_ref_bss_node(ps->vap);
    if (!bss)
        return false;
    ieee80211_node_saveq_info qi{};
    ieee80211_node_saveq_get_info(bss, &qi);
    ieee80211_free_node(bss);
    return qi.mgt_count || qi.data_count;
}

void inact_fired(PVOID, PVOID arg, PVOID, PVOID)
{
    ps_t *ps = ps_of(arg);
    // Restarted first, so the checks repeat whatever they find, until a state cancels the timer.
    // Outside ACTIVE and PENDING_TX the events posted here have no effect.
    OS_TIMER_START(&ps->inact_timer, ACTIVE_INACT_MS);
    // A doze decided while frames wait in the node would pause it under them:
    // the null announcing the doze then leaves, and they stay held until the
    // next outgoing frame wakes the station.
    if (idle_ms(ps) > ps->inact_time && !glue_stays_awake(ps) && ps->vap->vap_bmiss_count == 0 &&
        !bss_holds_frames(ps))
        post(ps, IEEE80211_STA_PWRSAVE_EVENT_NO_ACTIVITY);
    // Independent of the idle time: it lets PENDING_TX go on even if no queue-empty event was
    // heard.
    if (hw_queued(ps) == 0)
        post(ps, IEEE80211_STA_PWRSAVE_EVENT_NO_PENDING_TX);
}
void pause_fired(PVOID, PVOID arg, PVOID, PVOID) { post(ps_of(arg), IEEE80211_STA_PWRSAVE_EVENT_PAUSE_TIMEOUT); }
void notif_fired(PVOID, PVOID arg, PVOID, PVOID)
{
    post(ps_of(arg), IEEE80211_STA_PWRSAVE_EVENT_PAUSE_NOTIF_TIMEOUT);
}
void null_fail_fired(PVOID, PVOID arg, PVOID, PVOID) { post(ps_of(arg), IEEE80211_STA_PWRSAVE_EVENT_SEND_NULL_FAIL); }
void bcn_timeout_fired(PVOID, PVOID arg, PVOID, PVOID)
{
    post(ps_of(arg), IEEE80211_STA_PWRSAVE_EVENT_BCN_TIMEOUT);
}
void tbtt_fired(ieee80211_tsftimer *, PVOID context, PVOID, ULONG)
{
    ps_t *ps = ps_of(context);
    post(ps, IEEE80211_STA_PWRSAVE_EVENT_TBTT);
    // Started 1 ms before the beacon is due, so the 10 ms give the beacon until about 9 ms after
    // its time before the vap is held again.
    OS_TIMER_START(&ps->bcn_timer, BCN_TIMEOUT_MS);
}
void tsf_changed(ieee80211_tsftimer *, PVOID context, PVOID, ULONG)
{
    post(ps_of(context), IEEE80211_STA_PWRSAVE_EVENT_TSF_CHANGED);
}

// One shared table whose other slots stay null. Detach passes the same address again to have it
// removed.
const ieee80211_vap_misc_event_handler_table g_pwrsav_misc = [] {
    ieee80211_vap_misc_event_handler_table t{};
    t.slots[MISC_SLOT_TX_REQUEST] = misc_tx_request;
    return t;
}();

void free_tsftimer(ps_t *ps)
{
    ieee80211_tsftimer *t = ps->tsftimer;
    // Cleared before the timer goes, so that arm_tbtt finds no timer rather than a freed one.
    ps->tsftimer = nullptr;
    if (t) {
        ieee80211_tsftimer_stop(t);
        ieee80211_tsftimer_free(t, 1);
    }
}

} // namespace

// ---- Creation -----------------------------------------------------------------------------------
ieee80211_sta_power *ieee80211_sta_power_vattach(ieee80211vap *vap, int, ULONG sleep3, ULONG sleep2, ULONG sleep1,
                                                 ULONG inact3, ULONG inact2, ULONG inact1, ULONG pspollOnTim)
{
    if (!vap)
        return nullptr;
    ieee80211com *ic = vap->vap_ic;
    auto *ps = static_cast<ps_t *>(OS_MEM_ALLOC(ic->ic_osdev, sizeof(ps_t), 0));
    if (!ps)
        return nullptr;
    // Zeroing also sets sleep mode 0: until a mode is chosen, the vap's up event leaves the
    // machine in PS_OFF.
    std::memset(static_cast<void *>(ps), 0, sizeof *ps);
    ps->vap = vap;
    // Created before the timers and the transmit-request handler, whose callbacks post to it.
    ps->hsm = ieee80211_sm_create(ic->ic_osdev, "pwrsav_sta", ps, IEEE80211_STA_PWRSAVE_STATE_PS_OFF,
                                  g_pwrsav_states, IEEE80211_STA_PWRSAVE_STATE_COUNT, QUEUE_COUNT, QUEUE_MESG,
                                  OS_MESGQ_TYPE_HIGH_PRIORITY, 0, ieee80211_sm_print, g_pwrsav_event_names,
                                  IEEE80211_STA_PWRSAVE_EVENT_COUNT);
    // Nothing else has been set up or registered yet, so freeing the object is the whole cleanup.
    if (!ps->hsm) {
        OS_MEM_FREE(ps);
        return nullptr;
    }
    qfw_os_spinlock_init(&ps->event_lock);
    auto *osb = static_cast<wyn_hw_os_block *>(ic->ic_osdev);
    OS_TIMER_INIT(osb, &ps->inact_timer, inact_fired, ps);
    OS_TIMER_INIT(osb, &ps->pause_timer, pause_fired, ps);
    OS_TIMER_INIT(osb, &ps->notif_timer, notif_fired, ps);
    OS_TIMER_INIT(osb, &ps->null_fail_timer, null_fail_fired, ps);
    OS_TIMER_INIT(osb, &ps->bcn_timer, bcn_timeout_fired, ps);
    ps->inact_time = 400;
    // Repeated polling is not switched on here, so a polled frame that announces more wakes the
    // station fully.
    ps->flags = IEEE80211_STA_PS_F_NODE_PAUSE_ON | (pspollOnTim ? ULONG{IEEE80211_STA_PS_F_PSPOLL_ON_TIM} : 0u);
    // Stored by mode less one: the times of mode 3 are in entry 2, those of mode 1 in entry 0.
    ps->sleep_time[2] = sleep3;
    ps->sleep_time[1] = sleep2;
    ps->sleep_time[0] = sleep1;
    ps->inact_times[2] = inact3;
    ps->inact_times[1] = inact2;
    ps->inact_times[0] = inact1;
    // Comes last because a transmit request may arrive at once and needs the finished object.
    ieee80211_vap_register_misc_event_handlers(vap, ps, &g_pwrsav_misc);
    return ps;
}

void ieee80211_sta_power_vdetach(ieee80211_sta_power *ps)
{
    if (!ps)
        return;
    ieee80211vap *vap = ps->vap;
    // The outside sources of events are cut off first; what remains are the timers stopped below.
    ieee80211_vap_unregister_misc_event_handlers(vap, ps, &g_pwrsav_misc);
    ieee80211_vap_txrx_event_unregister(vap, txrx_handler, ps);
    free_tsftimer(ps);
    os_timer_t *timers[] = {&ps->inact_timer, &ps->pause_timer, &ps->notif_timer, &ps->null_fail_timer,
                            &ps->bcn_timer};
    // The timers stop before the machine goes (their callbacks post to
    // it), and again after it, in case its last events armed one.
    for (int pass = 0; pass < 2; ++pass) {
        for (os_timer_t *t : timers) {
            OS_TIMER_CANCEL(t);
            // Cancelling does not end a callback that is already running, and that callback uses
            // the object freed at the end.
            MpTimerWaitForCallback(t);
        }
        if (pass == 0) {
            ieee80211_sm_delete(ps->hsm);
            // From here post returns without effect, so a callback that fires before the second
            // pass does not reach the deleted machine.
            ps->hsm = nullptr;
        }
    }
    // The machine that would have released this hold is gone; without this the BSS node would stay
    // paused.
    if (has(ps, IEEE80211_STA_PS_F_NODE_PAUSED) && vap->vap_bss)
        ieee80211node_unpause(vap->vap_bss);
    OS_MEM_FREE(ps);
}

void ieee80211_sta_power_vap_event(ieee80211_sta_power *ps, const ieee80211_vap_event *event)
{
    if (!ps || !event)
        return;
    switch (event->type) {
    case IEEE80211_VAP_EV_UP:
        // Opens the module to pause, unpause and keep-alive requests, which are refused while the
        // vap is down.
        ps->flags |= IEEE80211_STA_PS_F_ENABLED;
        post(ps, ps->sleep_mode ? IEEE80211_STA_PWRSAVE_EVENT_PS_START : IEEE80211_STA_PWRSAVE_EVENT_PS_STOP);
        // Allocated once per run: a second up event keeps the timer it finds.
        if (!ps->tsftimer && ps->vap->vap_ic->ic_tsftimer_mgr)
            ps->tsftimer = ieee80211_tsftimer_alloc(ps->vap->vap_ic->ic_tsftimer_mgr, 0, tbtt_fired, ps, nullptr,
                                                    tsf_changed);
        break;
    case IEEE80211_VAP_EV_DOWN:
    case IEEE80211_VAP_EV_STOPPED:
        // The references were dropped with the vap's run.
        ps->flags &= ~IEEE80211_STA_PS_F_VAP_PAUSED;
        // The flag goes before the event is posted: common_event reads it to end a running pause.
        // It also makes a down followed by a stop post only one PS_STOP.
        if (has(ps, IEEE80211_STA_PS_F_ENABLED)) {
            ps->flags &= ~IEEE80211_STA_PS_F_ENABLED;
            post(ps, IEEE80211_STA_PWRSAVE_EVENT_PS_STOP);
        }
        free_tsftimer(ps);
        break;
    default:
        break;
    }
}

int ieee80211_sta_power_register_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    // Removes the same pair first, so registering twice takes one slot and brings one call per
    // event.
    ieee80211_sta_power_unregister_event_handler(ps, fn, arg);
    // The result when all slots are taken.
    int rc = static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    qfw_os_spin_lock(&ps->event_lock);
    for (int i = 0; i < IEEE80211_STA_POWER_MAX_HANDLERS; ++i)
        if (!ps->handlers[i]) {
            ps->handlers[i] = fn;
            ps->handler_args[i] = arg;
            rc = 0;
            break;
        }
    qfw_os_spin_unlock(&ps->event_lock);
    return rc;
}

int ieee80211_sta_power_unregister_event_handler(ieee80211_sta_power *ps, ieee80211_sta_power_handler fn, PVOID arg)
{
    if (!ps)
        return IEEE80211_E_INVAL;
    int rc = IEEE80211_E_ALREADY;
    qfw_os_spin_lock(&ps->event_lock);
    for (int i = 0; i < IEEE80211_STA_POWER_MAX_HANDLERS; ++i)
        if (ps->handlers[i] == fn && ps->handler_args[i] == arg) {
            ps->handlers[i] = nullptr;
            ps->handler_args[i] = nullptr;
            rc = 0;
            break;
        }
    qfw_os_spin_unlock(&ps->event_lock);
    return rc;
}

// Like its neighbours, does nothing for a vap without the module, for instance one that is not a
// station.
void ieee80211_sta_power_event_dtim(ieee80211vap *vap) { post(ps_of_vap(vap), IEEE80211_STA_PWRSAVE_EVENT_DTIM); }
void ieee80211_sta_power_event_tim(ieee80211vap *vap) { post(ps_of_vap(vap), IEEE80211_STA_PWRSAVE_EVENT_RECV_TIM); }
void ieee80211_sta_power_event_bcn_recvd(ieee80211vap *vap)
{
    post(ps_of_vap(vap), IEEE80211_STA_PWRSAVE_EVENT_BCN_RECVD);
}
void ieee80211_sta_power_event_last_mcast(ieee80211vap *vap)
{
    post(ps_of_vap(vap), IEEE80211_STA_PWRSAVE_EVENT_LAST_MCAST);
}

int ieee80211_sta_power_pause(ieee80211_sta_power *ps, ULONG timeoutMs)
{
    if (!ps || !has(ps, IEEE80211_STA_PS_F_ENABLED))
        return IEEE80211_E_INVAL;
    // Held in the caller at once, so frames stop while the event still waits in the queue.
    if (ps->vap->vap_bss)
        ieee80211node_pause(ps->vap->vap_bss);
    post(ps, IEEE80211_STA_PWRSAVE_EVENT_PAUSE, timeoutMs, true);
    // Means only that the request was posted. Whether the pause was reached comes later as a
    // PAUSE_DONE event, with status 0 for success.
    return 0;
}

int ieee80211_sta_power_unpause(ieee80211_sta_power *ps)
{
    if (!ps || !has(ps, IEEE80211_STA_PS_F_ENABLED))
        return IEEE80211_E_INVAL;
    post(ps, IEEE80211_STA_PWRSAVE_EVENT_UNPAUSE);
    // Gives back the node hold of ieee80211_sta_power_pause, so each accepted pause needs its own
    // unpause.
    if (ps->vap->vap_bss)
        ieee80211node_unpause(ps->vap->vap_bss);
    return 0;
}

int ieee80211_sta_power_send_keepalive(ieee80211_sta_power *ps)
{
    if (!ps || !has(ps, IEEE80211_STA_PS_F_ENABLED))
        return IEEE80211_E_INVAL;
    // The state decides what is sent: PM=0 from PS_OFF, PM=1 from SLEEP, and nothing in the
    // others.
    post(ps, IEEE80211_STA_PWRSAVE_EVENT_SEND_KEEP_ALIVE);
    return 0;
}

void ieee80211_sta_power_tx_start(ieee80211_sta_power *ps)
{
    // Marks a send as running and must be paired with ieee80211_sta_power_tx_done: while the count
    // is not 0, ACTIVE does not begin an idle doze and PENDING_TX does not announce one.
    if (ps)
        InterlockedIncrement(&ps->sends_in_progress);
}
void ieee80211_sta_power_tx_done(ieee80211_sta_power *ps)
{
    // Posts nothing; the machine sees the lower count at its next timer tick or event.
    if (ps)
        InterlockedDecrement(&ps->sends_in_progress);
}

UCHAR ieee80211_sta_power_get_curstate(ieee80211_sta_power *ps)
{
    // Reads as PS_OFF without the module and during detach, once the machine is deleted.
    if (!ps || !ps->hsm)
        return IEEE80211_STA_PWRSAVE_STATE_PS_OFF;
    return ieee80211_sm_get_curstate(ps->hsm);
}

// Attaches the data even when it is 0, so a handler sees a payload of 0 rather than none.
void ieee80211_sta_power_post(ieee80211_sta_power *ps, USHORT event, ULONG data) { post(ps, event, data, true); }
