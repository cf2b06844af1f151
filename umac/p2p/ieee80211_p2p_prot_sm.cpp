// P2PPROTDISC: where the P2P device's radio is (home, on its listen
// channel, on a peer's channel, or running a discovery), its listen
// cycle, channel visits, the transmit requests from acceptance to their
// completion, and the protocol object's eight timers.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/p2p/ieee80211_p2p_action.h"

namespace {

// Capacity of the machine's message queue. Posts that find it full go to the backlog ring, so a
// burst of more than six events is held back in order and not lost at once.
constexpr UCHAR P2P_DISC_QUEUE = 6;
// Upper bound on the wait for a requested visit to begin. It is armed when a scan start is
// accepted, and pre_exit stops it once the machine leaves the waiting state.
constexpr ULONG P2P_WATCHDOG_MS = 5000;
// Pause between a failed transmission and the next attempt while the radio is still on the peer's
// frequency.
constexpr ULONG P2P_RETRANSMIT_MS = 25;
constexpr ULONG P2P_RETRY_MS = 10;
constexpr ULONG P2P_PEER_DWELL_MS = 200;
// A frame is started on the open visit if more than this many milliseconds of it remain; see
// wlan_p2p_can_send_now.
constexpr ULONG P2P_SEND_MARGIN_MS = 14;
constexpr ULONG P2P_DETACH_REPORT_MS = 2000;

// Indexed by state number, so the order has to follow the state enumeration.
const char *const kStateNames[P2P_DISC_STATE_COUNT] = {"P2P_DISC_OFF",        "P2P_DISC_IDLE",   "P2P_DISC_PRE_LISTEN",
                                                       "P2P_DISC_LISTEN",     "P2P_DISC_PRE_ONCHAN",
                                                       "P2P_DISC_ONCHAN",     "P2P_DISC_DISCSCAN"};
// Indexed by event number and also handed to the state machine for its own printing. A new event
// needs its name at the same position here, or every later name shifts.
const char *const kEventNames[P2P_EV_COUNT] = {
    "DISC_RESERVED",     "DISC_START",          "DISC_STOP",         "DISC_DETACH",
    "TX_GO_NEG_REQ",     "TX_GO_NEG_RESP",      "TX_GO_NEG_CONF",    "TX_INVITE_REQ",
    "TX_INVITE_RESP",    "TX_PROV_DISC_REQ",    "TX_PROV_DISC_RESP", "START_GO",
    "START_CLIENT",      "DISC_SCAN_STARTED",   "DISC_SCAN_DONE",    "DISC_SCAN_DEQUEUED",
    "ON_CHAN_START",     "ON_CHAN_END",         "TX_COMPLETE",       "DISC_RX_MGMT",
    "SCAN_INIT",         "DISC_SCAN_REQ",       "LISTEN_ST_DISC_REQ", "START_PEND_DISCSCAN",
    "APP_IE_UPDATE",     "DISC_SCAN_STOP",      "TMR_DISC_LISTEN",   "TMR_SET_CHAN_SWITCH",
    "TMR_TX_RETRY",      "TMR_RETRY_SET_CHAN",  "TMR_RETRY_SET_SCAN", "TMR_DISC_SCAN_EXPIRE",
    "TMR_TX_REQ_EXPIRE", "TMR_DISC_NEXT_CYCLE_START"};

// The state machine hands its context back as an untyped pointer. It is the prot given to
// ieee80211_sm_create.
wlan_p2p_prot *prot_of(PVOID ctx) { return static_cast<wlan_p2p_prot *>(ctx); }
ULONGLONG now_ms() { return OS_GET_UPTIME_MS(); }
UCHAR cur_state(wlan_p2p_prot *prot) { return ieee80211_sm_get_curstate(prot->hsm); }
// Read atomically because the count may change outside the machine's handler. Zero is the
// condition under which a waiting discovery may take the radio.
LONG outstanding(wlan_p2p_prot *prot) { return __atomic_load_n(&prot->outstanding, __ATOMIC_ACQUIRE); }

// Relies on the seven transmit events being contiguous in the enumeration. An event inserted
// between them would be treated as carrying a wlan_p2p_tx_req.
bool is_request_event(USHORT e) { return e >= P2P_EV_TX_GO_NEG_REQ && e <= P2P_EV_TX_PROV_DISC_RESP; }

// ---- Backlog ---------------------------------------------------------------------------------------
// Moves waiting events into the queue while it takes them; lock held.
void drain_backlog_locked(wlan_p2p_prot *prot)
{
    // Oldest entry first. A refused send leaves head and count untouched, so the same entry is
    // tried again by the next post or the next handled event.
    while (prot->backlog_count) {
        wlan_p2p_backlog_entry &b = prot->backlog[prot->backlog_head];
        // A zero length goes out with a null pointer, so an event without payload stays
        // distinguishable from one with stale bytes in its slot.
        if (OS_MESGQ_SEND(&prot->hsm->mesg_q, b.event, b.len, b.len ? b.data : nullptr) != STATUS_SUCCESS)
            return;
        prot->backlog_head = (prot->backlog_head + 1) % P2P_BACKLOG;
        --prot->backlog_count;
    }
}

void drain_backlog(wlan_p2p_prot *prot)
{
    // post_lock is the lock that wlan_p2p_prot_post takes, so a new event cannot slip into the
    // queue ahead of older backlog entries while they are being moved.
    qfw_os_spin_lock(&prot->post_lock);
    drain_backlog_locked(prot);
    qfw_os_spin_unlock(&prot->post_lock);
}

// ---- Timers ----------------------------------------------------------------------------------------
void wlan_p2p_prot_timer_cb(PVOID, PVOID arg, PVOID, PVOID)
{
    // Timer callbacks do no work of their own. They post the timer's event, so the expiry is
    // handled in the machine's order with all other events, and may be handled after the timer was
    // stopped.
    auto *t = static_cast<wlan_p2p_prot_timer *>(arg);
    wlan_p2p_prot_post(t->prot, t->event, nullptr);
}

void stop_all_timers(wlan_p2p_prot *prot)
{
    // Stopping is a cancel without a wait for a running callback, so an expiry that was already
    // posted can still arrive. The handler therefore checks the state for the timer events that
    // depend on it.
    for (ULONG i = 0; i < P2P_PROT_TIMERS; ++i)
        wlan_p2p_prot_timer_stop(prot, i);
}

// ---- Transmit ----------------------------------------------------------------------------------------
// Sends the current request.
void send_current(wlan_p2p_prot *prot)
{
    // Sending is skipped when the current request is already with the driver, so a retry event
    // that arrives during a transmission does not put the frame out twice.
    wlan_p2p_tx_req *req = prot->cur_req;
    if (!req || req->in_flight)
        return;
    // Both the request's flag and the object's counter are raised before the send, so a completion
    // that arrives at once finds them set. The counter is what the shutdown waits on.
    req->in_flight = 1;
    __atomic_add_fetch(&prot->inflight, 1, __ATOMIC_ACQ_REL);
    wlan_p2p_prot_send_action(prot, req);
}

// Ends a request: one in flight is only let go (its send completion ends it).
void let_go(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status)
{
    // The central way to end a request. It first removes the request from cur_req and parked, so
    // neither pointer outlives it, and then either completes it or leaves that to the
    // P2P_EV_TX_COMPLETE handler. A null request is accepted, which lets callers pass either
    // pointer unchecked.
    if (!req)
        return;
    if (prot->cur_req == req)
        prot->cur_req = nullptr;
    if (prot->parked == req)
        prot->parked = nullptr;
    if (req->in_flight) {
        // Clearing the signature makes the later completion fail the signature test for a
        // retransmission. It then ends the request with the status of the send, and the status
        // passed here is not used.
        if (req->signature == prot->cur_signature) {
            wlan_p2p_prot_stop_tx_expire(prot);
            prot->cur_signature = 0;
        }
        return;
    }
    wlan_p2p_prot_complete_tx_req(prot, req, status);
}

void wlan_p2p_prot_fail_tx_reqs(wlan_p2p_prot *prot)
{
    // If both pointers name the same request, the first call clears parked as well, and the second
    // call reads null and does nothing. The request is thus not completed twice.
    let_go(prot, prot->cur_req, P2P_STATUS_UNSUCCESSFUL);
    let_go(prot, prot->parked, P2P_STATUS_UNSUCCESSFUL);
}

bool wlan_p2p_prot_check_concurrency(wlan_p2p_prot *prot)
{
    // False when the device is restricted to a concurrent channel but none is available. The
    // callers apply this test to GO Negotiation Requests and leave the other frame types alone.
    wlan_p2p_concurrent cc;
    wlan_p2p_prot_get_concurrent_channel(prot, &prot->chan_list, &cc);
    return !(cc.restricted && !cc.has_chan);
}

} // namespace

// Builds and parks the request; the next state (0: stay).
UCHAR wlan_p2p_prot_park_tx_req(wlan_p2p_prot *prot, wlan_p2p_tx_req *req)
{
    // A request still waiting for a visit is superseded by the new one.
    if (prot->cur_req && prot->cur_req != req)
        let_go(prot, prot->cur_req, P2P_STATUS_UNSUCCESSFUL);
    // The frame is built before the request is parked, so a request that cannot be built is
    // completed with the builder's own status and causes no channel change.
    const ULONG status = wlan_p2p_build_action_frame(prot, req);
    if (status != 0) {
        // The pointer is dropped before completion, so the machine holds no reference to a request
        // that has ended.
        if (prot->cur_req == req)
            prot->cur_req = nullptr;
        wlan_p2p_prot_complete_tx_req(prot, req, status);
        return 0;
    }
    if (prot->cur_req == req)
        prot->cur_req = nullptr;
    // A request is either parked or current, not both. onchan_entry turns it back into the current
    // one when the peer's channel is reached.
    prot->parked = req;
    return P2P_DISC_PRE_ONCHAN;
}

namespace {

// Steps 1 to 3 of a request outside the on-channel states.
UCHAR request(wlan_p2p_prot *prot, USHORT event, wlan_p2p_tx_req *req)
{
    // The check comes before the search for an unknown peer, so no discovery is started for a
    // negotiation that could not use a channel anyway.
    if (event == P2P_EV_TX_GO_NEG_REQ && !wlan_p2p_prot_check_concurrency(prot)) {
        wlan_p2p_prot_complete_tx_req(prot, req, P2P_STATUS_MEDIA_IN_USE);
        return 0;
    }
    // With the peer not yet known there is no channel to visit, so the request goes through a
    // discovery first. The value returned is the next state, as with parking.
    if (req->peer_unknown)
        return wlan_p2p_prot_minifind(prot, req, event, cur_state(prot));
    return wlan_p2p_prot_park_tx_req(prot, req);
}

// A confirmation answers the response to our GO Negotiation Request: the
// response proves that request arrived, and only then is it a success.
ULONG superseded_status(const wlan_p2p_tx_req *old, USHORT event, const wlan_p2p_tx_req *req)
{
    // Peer address and dialog token must both match. A confirmation with token 5 ends a pending
    // request with token 5 to the same peer with status 0, while token 6 or another peer ends it
    // as unsuccessful.
    if (event == P2P_EV_TX_GO_NEG_CONF && old->head.type == P2P_REQ_GO_NEG_REQ &&
        std::memcmp(old->peer, req->peer, 6) == 0 && old->dialog_token == req->dialog_token)
        return 0;
    return P2P_STATUS_UNSUCCESSFUL;
}

UCHAR wlan_p2p_onchan_tx_req(wlan_p2p_prot *prot, USHORT event, wlan_p2p_tx_req *req)
{
    // Handles a new request while a visit is open. The old request is ended first, then the new
    // one is refused, handed to a discovery, sent on this visit, or parked for a visit of its own.
    // A return of 0 keeps the present state.
    if (wlan_p2p_tx_req *old = prot->cur_req)
        let_go(prot, old, superseded_status(old, event, req));
    // The retry timer belonged to the request just ended. Left running, it would make
    // wlan_p2p_tx_retry act on the new one.
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_TX_RETRY);
    if (event == P2P_EV_TX_GO_NEG_REQ && !wlan_p2p_prot_check_concurrency(prot)) {
        wlan_p2p_prot_complete_tx_req(prot, req, P2P_STATUS_MEDIA_IN_USE);
        return 0;
    }
    if (req->peer_unknown) {
        wlan_p2p_prot_minifind(prot, req, event, cur_state(prot));
        return P2P_DISC_IDLE;
    }
    // Staying on the open visit saves a channel switch. It needs the right frequency, enough time
    // left and no parked request.
    if (wlan_p2p_can_send_now(prot, req)) {
        const ULONG status = wlan_p2p_build_action_frame(prot, req);
        if (status != 0) {
            if (prot->cur_req == req)
                prot->cur_req = nullptr;
            wlan_p2p_prot_complete_tx_req(prot, req, status);
            return 0;
        }
        prot->cur_req = req;
        send_current(prot);
        return 0;
    }
    // The new request takes precedence over a running discovery, which is aborted before the
    // request is parked for its own visit.
    if (prot->disc && prot->disc_running)
        wlan_p2p_disc_abort(prot);
    return wlan_p2p_prot_park_tx_req(prot, req);
}

void wlan_p2p_tx_retry(wlan_p2p_prot *prot)
{
    wlan_p2p_tx_req *req = prot->cur_req;
    if (!req || req->in_flight)
        return;
    // A retry is sent while the request's signature is still the current one. A zero signature
    // matches nothing, since 0 is also the cleared value of cur_signature, and such a request is
    // ended as unsuccessful.
    if (req->signature && req->signature == prot->cur_signature)
        send_current(prot);
    else
        let_go(prot, req, P2P_STATUS_UNSUCCESSFUL);
}

void wlan_p2p_onchan_tx_complete(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status)
{
    // The caller has already cleared in_flight, so let_go really completes the request here and
    // does not merely detach it.
    if (status == 0) {
        let_go(prot, req, 0);
        return;
    }
    // With a budget of 2 on an unchanged channel, the first failure leaves 1 and resends, the
    // second leaves 0 and resends, and the third ends the request as unsuccessful.
    if (req->signature && req->signature == prot->cur_signature && prot->retrans_budget > 0) {
        prot->cur_req = req;
        // If the radio is now on another frequency, a resend would miss the peer. The request
        // stays current without using up budget or starting the timer, and the entry handler of a
        // later matching visit posts the retry.
        if (req->peer_freq == prot->scan.visit_freq) {
            --prot->retrans_budget;
            wlan_p2p_prot_timer_start(prot, P2P_TMR_TX_RETRY, P2P_RETRANSMIT_MS);
        }
        return;
    }
    let_go(prot, req, P2P_STATUS_UNSUCCESSFUL);
}

UCHAR wlan_p2p_tx_complete_event(wlan_p2p_prot *prot, wlan_p2p_tx_req *req, ULONG status)
{
    // The counterpart of wlan_p2p_onchan_tx_complete for states without an open visit. A
    // retransmission here needs a channel first, so the answer is a state to go to and not a
    // timer.
    if (status != 0 && req->signature && req->signature == prot->cur_signature && prot->retrans_budget > 0) {
        --prot->retrans_budget;
        prot->cur_req = req;
        // tx_phase 4 marks that the listen half of the alternation was the last one chosen, so the
        // peer's channel is next. Any other phase leads to a listen visit.
        if (prot->tx_phase == 4) {
            prot->cur_peer_freq = req->peer_freq;
            return P2P_DISC_PRE_ONCHAN;
        }
        return P2P_DISC_PRE_LISTEN;
    }
    let_go(prot, req, status);
    return 0;
}

// ---- Channel visits ------------------------------------------------------------------------------------
void wlan_p2p_go_listen(wlan_p2p_prot *prot) { wlan_p2p_start_listen(prot, prot->avail_period); }

void wlan_p2p_go_peer_channel(wlan_p2p_prot *prot)
{
    wlan_p2p_scan_ctl &sc = prot->scan;
    // Each attempt gets a new id, even one whose start is refused. Start and end events carry the
    // id, which is how chan_start and chan_end tell this visit from an earlier one.
    const ULONG id = ++sc.chan_req_id;
    // The visit's fields and the watchdog are set when the start is accepted. A refused start
    // leaves the previous visit's fields alone and comes back through retry_visit after 10 ms.
    if (wlan_p2p_start_scan(prot->device, 0, prot->cur_peer_freq, id, P2P_PEER_DWELL_MS, 3) == 0) {
        sc.visit_requested = 1;
        sc.visit_duration = P2P_PEER_DWELL_MS;
        sc.visit_freq = prot->cur_peer_freq;
        wlan_p2p_prot_timer_start(prot, P2P_TMR_SET_CHAN_SWITCH, P2P_WATCHDOG_MS);
    } else {
        wlan_p2p_prot_timer_start(prot, P2P_TMR_RETRY_SET_CHAN, P2P_RETRY_MS);
    }
}

// ---- Listen cycle --------------------------------------------------------------------------------------
void wlan_p2p_listen_cycle_start(wlan_p2p_prot *prot)
{
    USHORT period = 0, interval = 0;
    wlan_p2p_disc_get_timing(prot, prot->disc_mode, &period, &interval);
    // Modes other than 1 and 2 give zero for both values, which turns the cycle off.
    if (period && interval) {
        prot->listen_cycle = 1;
        // Period and interval are changed together under the lock, so a reader that takes it does
        // not see a new period with an old interval.
        qfw_os_spin_lock(&prot->lock);
        prot->avail_period = period;
        prot->avail_interval = interval;
        qfw_os_spin_unlock(&prot->lock);
        // The timer covers the part of the interval spent off the listen channel. 500 out of 1000
        // waits 500 ms before the next visit, and 500 out of 500 gives 0 and listens again at
        // once. The comparison keeps the unsigned argument from wrapping.
        wlan_p2p_prot_timer_start(prot, P2P_TMR_DISC_LISTEN, interval > period ? interval - period : 0);
    } else {
        prot->listen_cycle = 0;
    }
}

void wlan_p2p_listen_cycle_stop(wlan_p2p_prot *prot)
{
    // Without a running cycle nothing is touched, so a visit made for another purpose is not ended
    // by this call.
    if (!prot->listen_cycle)
        return;
    prot->listen_cycle = 0;
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_DISC_LISTEN);
    // The channel retry is stopped too, since a listen visit still waiting for a free radio would
    // otherwise start after the cycle was switched off.
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_RETRY_SET_CHAN);
    wlan_p2p_end_on_channel(prot);
}

void wlan_p2p_apply_discoverability(wlan_p2p_prot *prot)
{
    ieee80211com *ic = prot->ic;
    qfw_os_spin_lock(&prot->lock);
    // The channel object is looked up again when the configured listen channel differs from it. If
    // the lookup fails, the previous object and number both stay, so the two do not disagree.
    if (!prot->listen_chan_obj || prot->listen_chan_obj->chan_ieee != ic->ic_p2p_listen_chan) {
        if (ieee80211_channel *c = ieee80211_find_dot11_channel(ic, ic->ic_p2p_listen_chan, 0)) {
            prot->listen_chan_obj = c;
            prot->listen_chan = ic->ic_p2p_listen_chan;
        }
    }
    // The mode is copied under the lock and used after its release, because starting the cycle
    // takes the same lock again.
    const ULONG mode = prot->disc_mode;
    qfw_os_spin_unlock(&prot->lock);
    if (mode == 1 || mode == 2) {
        USHORT v = __atomic_load_n(&ic->ic_p2p_disc_mode, __ATOMIC_ACQUIRE);
        // The low two bits hold the mode and the others must survive: 0x42 with mode 1 becomes
        // 0x41. A failed exchange reloads v, so each turn works from the latest value and a
        // concurrent change to the upper bits is kept.
        while (!__atomic_compare_exchange_n(&ic->ic_p2p_disc_mode, &v, static_cast<USHORT>((v & ~3u) | mode), false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        wlan_p2p_listen_cycle_start(prot);
    } else {
        __atomic_and_fetch(&ic->ic_p2p_disc_mode, static_cast<USHORT>(~3u), __ATOMIC_ACQ_REL);
        wlan_p2p_listen_cycle_stop(prot);
    }
}

// ---- Stopping --------------------------------------------------------------------------------------------
void wlan_p2p_prot_stop_all(wlan_p2p_prot *prot)
{
    // Brings the object to rest from any state: timers first, then discovery, pending scan, open
    // visit, requests and listen cycle. Frames already in flight are not waited for; their
    // completions still arrive as events.
    stop_all_timers(prot);
    if (prot->disc)
        wlan_p2p_disc_abort(prot);
    wlan_p2p_scan_cancel_pending(&prot->scan);
    prot->scan.scan_pending = 0;
    wlan_p2p_end_on_channel(prot);
    wlan_p2p_scan_ctl &sc = prot->scan;
    // wlan_p2p_end_on_channel has just marked a cancel as pending. That mark is dropped again so
    // that the next visit is not held back as busy, and the reserved id makes sure no later end
    // event is taken for the cancelled visit's.
    sc.visit_requested = 0;
    sc.on_chan = 0;
    sc.cancel_pending = 0;
    sc.cancelled_req_id = P2P_NO_REQ_ID;
    wlan_p2p_prot_fail_tx_reqs(prot);
    wlan_p2p_listen_cycle_stop(prot);
}

void wlan_p2p_prot_shutdown(wlan_p2p_prot *prot)
{
    wlan_p2p_prot_stop_all(prot);
    // A second sweep, in case one of the steps in between armed a timer. After this the object is
    // only waiting for its transmissions.
    stop_all_timers(prot);
}

// Return to idle when a discovery waits and nothing is outstanding.
UCHAR idle_if_disc_waits(wlan_p2p_prot *prot, ULONG *abandon)
{
    // An outstanding request keeps the radio, so the discovery goes on waiting. Otherwise
    // idle_entry finds prot->disc set and posts the event that starts it.
    if (outstanding(prot) != 0 || !prot->disc)
        return 0;
    // Set for a pre state so that its exit handler treats the requested visit as unwanted. The
    // LISTEN state passes null, as its exit handler ends the visit in any case.
    if (abandon)
        *abandon = 1;
    wlan_p2p_end_on_channel(prot);
    return P2P_DISC_IDLE;
}

ULONG *abandon_flag(wlan_p2p_prot *prot, UCHAR state)
{
    // Null for states other than the two that wait for a channel, so callers test the result
    // before writing unless they already know the state is one of those.
    if (state == P2P_DISC_PRE_LISTEN)
        return &prot->abandon_pre_listen;
    if (state == P2P_DISC_PRE_ONCHAN)
        return &prot->abandon_pre_onchan;
    return nullptr;
}

// ---- Entry and exit ----------------------------------------------------------------------------------------
void idle_entry(PVOID ctx)
{
    wlan_p2p_prot *prot = prot_of(ctx);
    // The next step is posted and not taken here, so it is handled as an ordinary event after the
    // entry. A waiting discovery goes before the listen cycle.
    wlan_p2p_prot_post(prot, prot->disc ? P2P_EV_START_PEND_DISCSCAN : P2P_EV_LISTEN_ST_DISC_REQ, nullptr);
}

void idle_exit(PVOID ctx)
{
    wlan_p2p_prot *prot = prot_of(ctx);
    // Going to listen is part of the cycle, so only its timer is stopped and listen_cycle stays
    // set. Any other destination ends the cycle, and idle_entry rebuilds it through its posted
    // event on the way back.
    if (ieee80211_sm_get_nextstate(prot->hsm) == P2P_DISC_PRE_LISTEN)
        wlan_p2p_prot_timer_stop(prot, P2P_TMR_DISC_LISTEN);
    else
        wlan_p2p_listen_cycle_stop(prot);
}

void pre_entry(wlan_p2p_prot *prot, bool listen)
{
    *abandon_flag(prot, listen ? P2P_DISC_PRE_LISTEN : P2P_DISC_PRE_ONCHAN) = 0;
    // A visit left open by the previous state is ended here. The cancel completes later, so the
    // radio then counts as busy and the new visit is delayed through the retry timer.
    wlan_p2p_end_on_channel(prot);
    if (wlan_p2p_chan_busy(prot)) {
        prot->scan.retry_count = 3;
        wlan_p2p_prot_timer_start(prot, P2P_TMR_RETRY_SET_CHAN, P2P_RETRY_MS);
    } else if (listen) {
        wlan_p2p_go_listen(prot);
    } else {
        wlan_p2p_go_peer_channel(prot);
    }
}

void pre_exit(wlan_p2p_prot *prot, ULONG abandon)
{
    // Both timers belong to the wait for the channel. A watchdog left running would later be taken
    // for the failure of a different visit.
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_SET_CHAN_SWITCH);
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_RETRY_SET_CHAN);
    // On the normal way to LISTEN or ONCHAN the visit must stay open, because the next state uses
    // it. It is ended here when the wait was given up.
    if (abandon && prot->scan.visit_requested)
        wlan_p2p_end_on_channel(prot);
}

void pre_listen_entry(PVOID ctx) { pre_entry(prot_of(ctx), true); }
void pre_listen_exit(PVOID ctx) { pre_exit(prot_of(ctx), prot_of(ctx)->abandon_pre_listen); }
void pre_onchan_entry(PVOID ctx) { pre_entry(prot_of(ctx), false); }
void pre_onchan_exit(PVOID ctx) { pre_exit(prot_of(ctx), prot_of(ctx)->abandon_pre_onchan); }

void listen_entry(PVOID ctx)
{
    wlan_p2p_prot *prot = prot_of(ctx);
    // A request kept for retransmission is retried as soon as the visit opens, provided its peer
    // is on the frequency last chosen for a peer. The retry goes through the queue and
    // wlan_p2p_tx_retry checks the signature.
    if (prot->cur_req && prot->cur_req->peer_freq == prot->cur_peer_freq)
        wlan_p2p_prot_post(prot, P2P_EV_TMR_TX_RETRY, nullptr);
}

void listen_exit(PVOID ctx)
{
    wlan_p2p_prot *prot = prot_of(ctx);
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_TX_RETRY);
    wlan_p2p_end_on_channel(prot);
}

void onchan_entry(PVOID ctx)
{
    wlan_p2p_prot *prot = prot_of(ctx);
    // A current request is one awaiting retransmission and has priority. A parked one is taken up
    // when there is none.
    if (prot->cur_req) {
        if (prot->cur_req->peer_freq == prot->cur_peer_freq)
            wlan_p2p_prot_post(prot, P2P_EV_TMR_TX_RETRY, nullptr);
        return;
    }
    wlan_p2p_tx_req *req = prot->parked;
    if (!req)
        return;
    // parked must be emptied here, since wlan_p2p_can_send_now refuses every request while it is
    // set.
    prot->parked = nullptr;
    prot->cur_req = req;
    // The GAS query is issued ahead of the request's own frame, while the radio is on the peer's
    // frequency.
    if (prot->ic->ic_p2p_enabled)
        wlan_p2p_send_gas_initial_req(prot, req->peer, req->peer_freq);
    send_current(prot);
}

void discscan_entry(PVOID ctx)
{
    wlan_p2p_prot *prot = prot_of(ctx);
    // The same pattern as pre_entry, but with the scan retry timer. Both use scan.retry_count,
    // which is reset to 3 on each such entry.
    if (wlan_p2p_chan_busy(prot)) {
        prot->scan.retry_count = 3;
        wlan_p2p_prot_timer_start(prot, P2P_TMR_RETRY_SET_SCAN, P2P_RETRY_MS);
    } else {
        wlan_p2p_prot_post(prot, P2P_EV_SCAN_INIT, nullptr);
    }
}

void discscan_exit(PVOID ctx)
{
    wlan_p2p_prot *prot = prot_of(ctx);
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_DISC_SCAN_EXPIRE);
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_RETRY_SET_SCAN);
    wlan_p2p_prot_timer_stop(prot, P2P_TMR_DISC_NEXT_CYCLE_START);
    wlan_p2p_scan_cancel_pending(&prot->scan);
    wlan_p2p_end_on_channel(prot);
    // Leaving the state while a discovery still runs aborts it, so its progress cannot continue
    // under another state.
    if (prot->disc && prot->disc_running)
        wlan_p2p_disc_abort(prot);
}

// ---- Events ------------------------------------------------------------------------------------------
// After a discovery step: where to go when the discovery is over.
UCHAR after_disc(wlan_p2p_prot *prot)
{
    // A discovery that still exists keeps the state. When it is gone, a request it left parked
    // gets its channel visit, and otherwise the machine goes idle.
    if (prot->disc)
        return 0;
    return prot->parked ? P2P_DISC_PRE_ONCHAN : P2P_DISC_IDLE;
}

void chan_start(wlan_p2p_prot *prot, UCHAR state, const wlan_p2p_sm_event &d, UCHAR *target)
{
    wlan_p2p_scan_ctl &sc = prot->scan;
    // Start events of earlier visits are ignored. After ids 7 and 8 were requested, a late start
    // for 7 changes nothing.
    if (d.req_id != sc.chan_req_id)
        return;
    // The latest visit may itself have been cancelled before its start was reported. Taking that
    // start would move the machine to LISTEN or ONCHAN for a visit that is about to end.
    if ((state == P2P_DISC_PRE_LISTEN || state == P2P_DISC_PRE_ONCHAN) && sc.cancel_pending &&
        sc.cancelled_req_id == d.req_id && !sc.visit_requested)
        return;
    sc.on_chan = 1;
    sc.visit_start = now_ms();
    // For a listen visit the frequency was recorded when it was requested, so the reported one is
    // not taken over.
    if (state != P2P_DISC_PRE_LISTEN)
        sc.visit_freq = static_cast<USHORT>(d.freq);
    if (state == P2P_DISC_PRE_LISTEN)
        *target = P2P_DISC_LISTEN;
    else if (state == P2P_DISC_PRE_ONCHAN)
        *target = P2P_DISC_ONCHAN;
    else if (state == P2P_DISC_DISCSCAN && prot->disc)
        prot->disc->listen_running = 1;
}

// Whether the event ended the current visit.
bool chan_end(wlan_p2p_prot *prot, const wlan_p2p_sm_event &d)
{
    wlan_p2p_scan_ctl &sc = prot->scan;
    // The cancel is settled before the id is compared with the latest visit, because the cancelled
    // visit may be an older one. Until this happens wlan_p2p_chan_busy reports the radio as busy.
    if (sc.cancel_pending && d.req_id == sc.cancelled_req_id)
        sc.cancel_pending = 0;
    if (d.req_id != sc.chan_req_id)
        return false;
    sc.on_chan = 0;
    sc.visit_requested = 0;
    return true;
}

UCHAR wlan_p2p_on_channel_ended(wlan_p2p_prot *prot)
{
    if (outstanding(prot) == 0) {
        if (prot->disc) {
            // A discovery that is not yet running starts from its first step. One already running
            // keeps its progress.
            if (!prot->disc_running) {
                prot->disc_running = 1;
                prot->disc->prog_state = 0;
            }
            return P2P_DISC_DISCSCAN;
        }
        return P2P_DISC_IDLE;
    }
    // While a request is outstanding, visits alternate between the peer's channel and our listen
    // channel. Phase 4 leads to the peer and becomes 2; phase 2 leads to listening and becomes 4.
    if (prot->tx_phase == 4) {
        prot->tx_phase = 2;
        return P2P_DISC_PRE_ONCHAN;
    }
    prot->tx_phase = 4;
    return P2P_DISC_PRE_LISTEN;
}

void retry_visit(wlan_p2p_prot *prot, bool listen, UCHAR *target)
{
    wlan_p2p_scan_ctl &sc = prot->scan;
    if (wlan_p2p_chan_busy(prot)) {
        // The wait was given up and the pending cancel belongs to the latest visit, so there is
        // nothing left to wait for and no new listen visit is started.
        if (listen && prot->abandon_pre_listen && sc.cancel_pending && sc.cancelled_req_id == sc.chan_req_id) {
            *target = P2P_DISC_IDLE;
            return;
        }
        // Starting from 3, the expiries at about 10 and 20 ms rearm the timer. The one at 30 ms
        // brings the count to 0 and the visit is requested even if the radio still counts as busy,
        // so a missing end event cannot block the machine here.
        if (sc.retry_count > 0) {
            --sc.retry_count;
            if (sc.retry_count > 0) {
                wlan_p2p_prot_timer_start(prot, P2P_TMR_RETRY_SET_CHAN, P2P_RETRY_MS);
                return;
            }
        }
    }
    if (listen)
        wlan_p2p_go_listen(prot);
    else
        wlan_p2p_go_peer_channel(prot);
}

void next_step_or_retry(wlan_p2p_prot *prot, UCHAR *target)
{
    if (!prot->disc)
        return;
    // Here each of the three counts rearms the timer, so a radio that stays busy from
    // discscan_entry on delays the step until about 40 ms, when the count is 0 and the discovery
    // proceeds anyway.
    if (wlan_p2p_chan_busy(prot) && prot->scan.retry_count > 0) {
        --prot->scan.retry_count;
        wlan_p2p_prot_timer_start(prot, P2P_TMR_RETRY_SET_SCAN, P2P_RETRY_MS);
        return;
    }
    wlan_p2p_disc_step(prot);
    *target = after_disc(prot);
}

// What a state does not take but that owns memory is ended here.
void release_unhandled(wlan_p2p_prot *prot, USHORT event, const wlan_p2p_sm_event *d)
{
    if (!d || !d->ptr)
        return;
    // The payload type follows from the event, so an event that starts to carry memory needs a
    // branch here as well.
    if (is_request_event(event)) {
        wlan_p2p_prot_complete_tx_req(prot, static_cast<wlan_p2p_tx_req *>(d->ptr), P2P_STATUS_UNSUCCESSFUL);
    } else if (event == P2P_EV_DISC_SCAN_REQ) {
        auto *r = static_cast<wlan_p2p_disc_req *>(d->ptr);
        wlan_p2p_disc_indication ind{2, P2P_STATUS_MEDIA_IN_USE};
        // An internal discovery has no outside requester. What must be answered is the transmit
        // request it was made for, while other discoveries are reported to the registered callback
        // as refused.
        if (r->internal) {
            if (r->tx_req)
                wlan_p2p_prot_complete_tx_req(prot, r->tx_req, P2P_STATUS_UNSUCCESSFUL);
        } else if (prot->cb) {
            prot->cb(prot->cb_ctx, &ind);
        }
        OS_MEM_FREE(r);
    } else if (event == P2P_EV_APP_IE_UPDATE) {
        OS_MEM_FREE(d->ptr);
    }
}

// Events after the shutdown: nothing runs any more, what they carry ends.
int after_detach(wlan_p2p_prot *prot, USHORT event, const wlan_p2p_sm_event *d)
{
    if (event == P2P_EV_TX_COMPLETE && d && d->ptr) {
        auto *req = static_cast<wlan_p2p_tx_req *>(d->ptr);
        // in_flight has to be cleared first, or let_go would detach the request once more and
        // nobody would complete it.
        req->in_flight = 0;
        let_go(prot, req, d->b);
        // The request is ended before the counter drops, because the thread waiting on detach_done
        // may continue as soon as the last completion sets the event.
        if (__atomic_sub_fetch(&prot->inflight, 1, __ATOMIC_ACQ_REL) == 0)
            KeSetEvent(&prot->detach_done, 0, FALSE);
        return 1;
    }
    release_unhandled(prot, event, d);
    return 1;
}

int disc_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    // One handler serves all the states. It collects the next state in target, where 0 means stay,
    // and makes the transition at the very end, so the helpers called on the way still see the old
    // state.
    wlan_p2p_prot *prot = prot_of(ctx);
    // Runs for every event, including those after the detach, so waiting entries keep moving and
    // the memory they own is reached.
    drain_backlog(prot);
    wlan_p2p_sm_event d{};
    // A payload shorter than the structure counts as none. The copy also makes the fields
    // independent of the message buffer's alignment and lifetime.
    const bool have = data && len >= sizeof d;
    if (have)
        std::memcpy(&d, data, sizeof d);
    const wlan_p2p_sm_event *dp = have ? &d : nullptr;
    if (prot->detached)
        return after_detach(prot, event, dp);
    const UCHAR state = cur_state(prot);
    UCHAR target = 0;
    int handled = 1;
    const bool on = state == P2P_DISC_LISTEN || state == P2P_DISC_ONCHAN;
    const bool pre = state == P2P_DISC_PRE_LISTEN || state == P2P_DISC_PRE_ONCHAN;

    if (state == P2P_DISC_OFF) {
        switch (event) {
        // The OFF state accepts a start, a detach, completions and probe IE updates. Everything
        // else falls through as unhandled, and requests are answered as unsuccessful.
        case P2P_EV_DISC_START: target = P2P_DISC_IDLE; break;
        case P2P_EV_DISC_DETACH:
            // A deletion must never wait on a machine that did not start.
            wlan_p2p_prot_shutdown(prot);
            prot->detached = 1;
            // With nothing in flight no completion will come to set the event, so it is set here.
            // Otherwise after_detach does so when the last one arrives.
            if (__atomic_load_n(&prot->inflight, __ATOMIC_ACQUIRE) == 0)
                KeSetEvent(&prot->detach_done, 0, FALSE);
            break;
        case P2P_EV_TX_COMPLETE:
            if (dp && dp->ptr) {
                auto *req = static_cast<wlan_p2p_tx_req *>(dp->ptr);
                req->in_flight = 0;
                __atomic_sub_fetch(&prot->inflight, 1, __ATOMIC_ACQ_REL);
                let_go(prot, req, dp->b);
            }
            break;
        case P2P_EV_APP_IE_UPDATE:
            if (dp)
                wlan_p2p_prot_apply_probe_ie(prot, static_cast<UCHAR *>(dp->ptr), dp->len);
            break;
        default: handled = 0; break;
        }
    } else {
        switch (event) {
        case P2P_EV_DISC_STOP:
            if (ULONG *ab = abandon_flag(prot, state))
                *ab = 1;
            wlan_p2p_prot_stop_all(prot);
            if (state != P2P_DISC_IDLE)
                target = P2P_DISC_IDLE;
            break;
        case P2P_EV_DISC_DETACH:
            if (ULONG *ab = abandon_flag(prot, state))
                *ab = 1;
            wlan_p2p_prot_shutdown(prot);
            // From here on after_detach receives every event. No state change follows, so no entry
            // handler starts new work.
            prot->detached = 1;
            if (__atomic_load_n(&prot->inflight, __ATOMIC_ACQUIRE) == 0)
                KeSetEvent(&prot->detach_done, 0, FALSE);
            break;
        case P2P_EV_TX_GO_NEG_REQ:
        case P2P_EV_TX_GO_NEG_RESP:
        case P2P_EV_TX_GO_NEG_CONF:
        case P2P_EV_TX_INVITE_REQ:
        case P2P_EV_TX_INVITE_RESP:
        case P2P_EV_TX_PROV_DISC_REQ:
        case P2P_EV_TX_PROV_DISC_RESP: {
            auto *req = dp ? static_cast<wlan_p2p_tx_req *>(dp->ptr) : nullptr;
            if (!req)
                break;
            // On a channel the request may go out on the open visit. In the other states it always
            // needs a discovery or a visit of its own.
            if (on) {
                target = wlan_p2p_onchan_tx_req(prot, event, req);
                break;
            }
            // The requested listen visit is marked as unwanted, so pre_exit ends it when the
            // request moves the machine on.
            if (state == P2P_DISC_PRE_LISTEN) {
                prot->abandon_pre_listen = 1;
                if (prot->disc && prot->disc_running)
                    wlan_p2p_disc_abort(prot);
            }
            target = request(prot, event, req);
            break;
        }
        case P2P_EV_START_GO:
        case P2P_EV_START_CLIENT:
            // Frees the radio for the new role. The state does not change yet; the visit's end
            // event does that through wlan_p2p_on_channel_ended.
            if (on)
                wlan_p2p_end_on_channel(prot);
            break;
        case P2P_EV_DISC_SCAN_STARTED:
            if (state == P2P_DISC_DISCSCAN && dp && prot->disc && dp->scan_id == prot->scan.scan_id) {
                prot->disc->scan_running = 1;
                wlan_p2p_prot_timer_stop(prot, P2P_TMR_RETRY_SET_SCAN);
            }
            break;
        case P2P_EV_DISC_SCAN_DONE:
        case P2P_EV_DISC_SCAN_DEQUEUED:
            if (!dp)
                break;
            // Done in every state, since a cancelled scan can report back after the machine has
            // left DISCSCAN.
            wlan_p2p_scan_cancel_done(&prot->scan, dp->scan_id);
            // scan_pending is cleared on the first report, so a second one for the same scan id
            // does not advance the discovery twice.
            if (state == P2P_DISC_DISCSCAN && prot->scan.scan_pending && dp->scan_id == prot->scan.scan_id) {
                prot->scan.scan_pending = 0;
                if (prot->disc) {
                    prot->disc->scan_running = 0;
                    wlan_p2p_disc_step(prot);
                }
                target = after_disc(prot);
            }
            break;
        case P2P_EV_ON_CHAN_START:
            if (dp)
                chan_start(prot, state, *dp, &target);
            break;
        case P2P_EV_ON_CHAN_END:
            if (!dp)
                break;
            if (chan_end(prot, *dp)) {
                if (on)
                    target = wlan_p2p_on_channel_ended(prot);
                else if (state == P2P_DISC_DISCSCAN && prot->disc && prot->disc->listen_running) {
                    prot->disc->listen_running = 0;
                    wlan_p2p_disc_step(prot);
                    target = after_disc(prot);
                }
            }
            // In a waiting state the end may be that of the visit cancelled on entry. The retry
            // follows after 10 ms and finds cancel_pending already cleared by chan_end.
            if (pre)
                wlan_p2p_prot_timer_start(prot, P2P_TMR_RETRY_SET_CHAN, P2P_RETRY_MS);
            break;
        case P2P_EV_TX_COMPLETE: {
            auto *req = dp ? static_cast<wlan_p2p_tx_req *>(dp->ptr) : nullptr;
            if (!req)
                break;
            // Cleared before the handlers below run: send_current skips a request that is in
            // flight, and let_go would not complete it.
            req->in_flight = 0;
            __atomic_sub_fetch(&prot->inflight, 1, __ATOMIC_ACQ_REL);
            if (on)
                wlan_p2p_onchan_tx_complete(prot, req, dp->b);
            else
                target = wlan_p2p_tx_complete_event(prot, req, dp->b);
            // If the completion did not choose a state itself, a discovery that waited for the
            // last request can now take over from the listen visit.
            if ((state == P2P_DISC_PRE_LISTEN || state == P2P_DISC_LISTEN) && !target)
                target = idle_if_disc_waits(prot, abandon_flag(prot, state));
            break;
        }
        case P2P_EV_DISC_RX_MGMT:
            proc_event_rx_mgmt(prot);
            // Handling the frame may have left a parked request. If no other request is current,
            // its channel visit starts now, unless the machine is already in one of the on-channel
            // states.
            if (prot->parked && !prot->cur_req && state != P2P_DISC_PRE_ONCHAN && state != P2P_DISC_ONCHAN)
                target = P2P_DISC_PRE_ONCHAN;
            else if (state == P2P_DISC_DISCSCAN)
                target = after_disc(prot);
            break;
        case P2P_EV_SCAN_INIT:
        case P2P_EV_TMR_RETRY_SET_SCAN:
            if (state != P2P_DISC_DISCSCAN) {
                handled = 0;
                break;
            }
            next_step_or_retry(prot, &target);
            break;
        case P2P_EV_DISC_SCAN_REQ: {
            auto *r = dp ? static_cast<wlan_p2p_disc_req *>(dp->ptr) : nullptr;
            if (!r)
                break;
            const int accepted = wlan_p2p_disc_accept(prot, r);
            // From idle the accepted discovery starts at once. While listening with nothing
            // outstanding it goes through idle, whose entry handler starts it. In other cases it
            // waits until the requests are done and the visit ends.
            if (state == P2P_DISC_IDLE && accepted) {
                prot->disc_running = 1;
                prot->disc->prog_state = 0;
                target = P2P_DISC_DISCSCAN;
            } else if ((state == P2P_DISC_PRE_LISTEN || state == P2P_DISC_LISTEN) && accepted &&
                       outstanding(prot) == 0) {
                if (ULONG *ab = abandon_flag(prot, state))
                    *ab = 1;
                wlan_p2p_end_on_channel(prot);
                target = P2P_DISC_IDLE;
            }
            break;
        }
        case P2P_EV_LISTEN_ST_DISC_REQ:
            if (state == P2P_DISC_IDLE) {
                // Idle is where a changed mode or listen channel takes effect. Other states pick
                // it up on the next return to idle, apart from switching off, which is handled
                // below.
                wlan_p2p_apply_discoverability(prot);
            } else if ((state == P2P_DISC_PRE_LISTEN || state == P2P_DISC_LISTEN) && prot->disc_mode == 0) {
                __atomic_and_fetch(&prot->ic->ic_p2p_disc_mode, static_cast<USHORT>(~3u), __ATOMIC_ACQ_REL);
                prot->listen_cycle = 1; // so that the stop ends the visit and its timers
                wlan_p2p_listen_cycle_stop(prot);
                if (ULONG *ab = abandon_flag(prot, state))
                    *ab = 1;
                // With requests still outstanding the machine goes on to the peer's channel, as it
                // can no longer alternate through a listen visit here.
                target = outstanding(prot) ? P2P_DISC_PRE_ONCHAN : P2P_DISC_IDLE;
            }
            break;
        case P2P_EV_START_PEND_DISCSCAN:
            if (state != P2P_DISC_IDLE) {
                handled = 0;
                break;
            }
            // The discovery may have ended between the post and its handling. The listen cycle is
            // then set up instead, so that idle is not left without a next step.
            if (prot->disc) {
                prot->disc_running = 1;
                prot->disc->prog_state = 0;
                target = P2P_DISC_DISCSCAN;
            } else {
                wlan_p2p_prot_post(prot, P2P_EV_LISTEN_ST_DISC_REQ, nullptr);
            }
            break;
        case P2P_EV_APP_IE_UPDATE:
            if (dp)
                wlan_p2p_prot_apply_probe_ie(prot, static_cast<UCHAR *>(dp->ptr), dp->len);
            break;
        case P2P_EV_DISC_SCAN_STOP:
            wlan_p2p_disc_stop_user(prot);
            if (state == P2P_DISC_DISCSCAN && !prot->disc)
                target = after_disc(prot);
            break;
        case P2P_EV_TMR_DISC_LISTEN:
            if (state != P2P_DISC_IDLE) {
                handled = 0;
                break;
            }
            // An expiry that was already queued when the cycle was stopped is ignored here.
            if (prot->listen_cycle)
                target = P2P_DISC_PRE_LISTEN;
            break;
        case P2P_EV_TMR_SET_CHAN_SWITCH:
            if (!pre) {
                handled = 0;
                break;
            }
            *abandon_flag(prot, state) = 1;
            // The radio did not report the channel within 5000 ms. Requests and discovery are
            // given up and the machine starts over from idle.
            wlan_p2p_prot_stop_all(prot);
            target = P2P_DISC_IDLE;
            break;
        case P2P_EV_TMR_TX_RETRY:
            if (!on) {
                handled = 0;
                break;
            }
            wlan_p2p_tx_retry(prot);
            // The retry may have ended the last request, which frees the listen state for a
            // waiting discovery.
            if (state == P2P_DISC_LISTEN)
                target = idle_if_disc_waits(prot, nullptr);
            break;
        case P2P_EV_TMR_RETRY_SET_CHAN:
            if (!pre) {
                handled = 0;
                break;
            }
            retry_visit(prot, state == P2P_DISC_PRE_LISTEN, &target);
            break;
        case P2P_EV_TMR_DISC_SCAN_EXPIRE:
            if (prot->disc)
                wlan_p2p_disc_abort(prot);
            if (state == P2P_DISC_DISCSCAN)
                target = after_disc(prot);
            break;
        case P2P_EV_TMR_TX_REQ_EXPIRE:
            // The time allowed for the request is over, including any discovery started on its
            // behalf. A frame still in flight is detached here and completed by its own event.
            wlan_p2p_prot_fail_tx_reqs(prot);
            if (prot->disc && prot->disc->internal)
                wlan_p2p_disc_abort(prot);
            // Cleared even if no request matched it, so a completion that comes later cannot start
            // a retransmission.
            prot->cur_signature = 0;
            if (state == P2P_DISC_PRE_LISTEN || state == P2P_DISC_LISTEN)
                target = idle_if_disc_waits(prot, abandon_flag(prot, state));
            else if (state == P2P_DISC_DISCSCAN)
                target = after_disc(prot);
            break;
        case P2P_EV_TMR_DISC_NEXT_CYCLE_START:
            if (state != P2P_DISC_DISCSCAN) {
                handled = 0;
                break;
            }
            // A scan that is pending or running advances the discovery by its own completion
            // event, and stepping here as well would start the next step too early.
            if (prot->disc && !prot->scan.scan_pending && !prot->disc->scan_running) {
                wlan_p2p_disc_step(prot);
                target = after_disc(prot);
            }
            break;
        default: handled = 0; break;
        }
    }
    if (!handled) {
        release_unhandled(prot, event, dp);
        return 0;
    }
    // A target equal to the present state is dropped, so exit and entry handlers do not run and an
    // open visit is not restarted.
    if (target && target != state)
        ieee80211_sm_transition_to(prot->hsm, target);
    return 1;
}

// Entry and exit handlers request and end the visits and scans, while the shared event handler
// decides where to go.
const ieee80211_state_info kStates[P2P_DISC_STATE_COUNT] = {
    {P2P_DISC_OFF, 255, 255, 0, "P2P_DISC_OFF", nullptr, nullptr, disc_event},
    {P2P_DISC_IDLE, 255, 255, 0, "P2P_DISC_IDLE", idle_entry, idle_exit, disc_event},
    {P2P_DISC_PRE_LISTEN, 255, 255, 0, "P2P_DISC_PRE_LISTEN", pre_listen_entry, pre_listen_exit, disc_event},
    {P2P_DISC_LISTEN, 255, 255, 0, "P2P_DISC_LISTEN", listen_entry, listen_exit, disc_event},
    {P2P_DISC_PRE_ONCHAN, 255, 255, 0, "P2P_DISC_PRE_ONCHAN", pre_onchan_entry, pre_onchan_exit, disc_event},
    {P2P_DISC_ONCHAN, 255, 255, 0, "P2P_DISC_ONCHAN", onchan_entry, nullptr, disc_event},
    {P2P_DISC_DISCSCAN, 255, 255, 0, "P2P_DISC_DISCSCAN", discscan_entry, discscan_exit, disc_event},
};

} // namespace

int wlan_p2p_can_send_now(wlan_p2p_prot *prot, const wlan_p2p_tx_req *req)
{
    // A parked request blocks direct sending, so that a later request does not overtake it on the
    // current visit.
    const wlan_p2p_scan_ctl &sc = prot->scan;
    if (prot->parked || !sc.on_chan || req->peer_freq != sc.visit_freq)
        return 0;
    const ULONGLONG spent = now_ms() - sc.visit_start;
    // On a 200 ms visit, 185 ms spent leaves 15 and allows the send, while 186 leaves 14 and does
    // not. The first comparison must stay, as the unsigned subtraction would wrap once the visit
    // has overrun.
    return spent < sc.visit_duration && sc.visit_duration - spent > P2P_SEND_MARGIN_MS ? 1 : 0;
}

const char *wlan_p2p_prot_state_name(UCHAR state)
{
    return state < P2P_DISC_STATE_COUNT ? kStateNames[state] : "?";
}

const char *wlan_p2p_prot_event_name(USHORT event) { return event < P2P_EV_COUNT ? kEventNames[event] : "?"; }

// ---- Creation and posting ----------------------------------------------------------------------------
int wlan_p2p_prot_sm_create(wlan_p2p_prot *prot)
{
    prot->hsm = ieee80211_sm_create(prot->os, "P2PPROTDISC", prot, P2P_DISC_OFF, kStates, P2P_DISC_STATE_COUNT,
                                    P2P_DISC_QUEUE, 52, OS_MESGQ_TYPE_HIGH_PRIORITY, 0, ieee80211_sm_print,
                                    kEventNames, P2P_EV_COUNT);
    return prot->hsm ? 0 : -1;
}

void wlan_p2p_prot_sm_delete(wlan_p2p_prot *prot)
{
    if (!prot->hsm)
        return;
    // The machine is put back to OFF before it is deleted. Clearing hsm afterwards makes later
    // posts return false.
    ieee80211_sm_reset(prot->hsm, P2P_DISC_OFF, nullptr);
    ieee80211_sm_delete(prot->hsm);
    prot->hsm = nullptr;
}

bool wlan_p2p_prot_post(wlan_p2p_prot *prot, USHORT event, const wlan_p2p_sm_event *data)
{
    // False means the event was not taken, and memory behind data->ptr still belongs to the
    // caller. On true the machine ends it, even when the state does not accept the event.
    if (!prot->hsm)
        return false;
    const USHORT len = data ? static_cast<USHORT>(sizeof *data) : 0;
    ieee80211_sm_history_add(prot->hsm, IEEE80211_HSM_HISTORY_EVENT_POSTED, ieee80211_sm_get_curstate(prot->hsm),
                             ieee80211_sm_get_curstate(prot->hsm), event);
    qfw_os_spin_lock(&prot->post_lock);
    // The queue is used directly only if the backlog is empty. Otherwise a new event would
    // overtake those already waiting.
    if (!prot->backlog_count && OS_MESGQ_SEND(&prot->hsm->mesg_q, event, len, data) == STATUS_SUCCESS) {
        qfw_os_spin_unlock(&prot->post_lock);
        return true;
    }
    // The queue is full, so an event is waiting in it: its handling
    // moves this one in behind it. Received-frame matches only hint that a
    // discovery may end early, and the air can send any number of them:
    // they never take the half of the backlog kept for requests, their
    // completions and the machine's own events.
    const ULONG room = event == P2P_EV_DISC_RX_MGMT ? P2P_BACKLOG / 2 : P2P_BACKLOG;
    if (prot->backlog_count < room) {
        // The slot behind the newest entry, wrapping at the end of the ring: with the head in the
        // last slot and two entries waiting, the new one goes to slot 1.
        wlan_p2p_backlog_entry &b = prot->backlog[(prot->backlog_head + prot->backlog_count) % P2P_BACKLOG];
        b.event = event;
        b.len = len;
        if (len)
            std::memcpy(b.data, data, len);
        ++prot->backlog_count;
        // The queue may have gained room since the failed send. Trying again under the same lock
        // keeps the entry from waiting for the next event without need.
        drain_backlog_locked(prot);
        qfw_os_spin_unlock(&prot->post_lock);
        return true;
    }
    qfw_os_spin_unlock(&prot->post_lock);
    wyn_dprintf("HSM: %s : FAILED to deliver event %d !!! \n", prot->hsm->name, static_cast<int>(event));
    return false;
}

// ---- Timers --------------------------------------------------------------------------------------------
void wlan_p2p_prot_timers_init(wlan_p2p_prot *prot)
{
    for (ULONG i = 0; i < P2P_PROT_TIMERS; ++i) {
        wlan_p2p_prot_timer &t = prot->timers[i];
        t.prot = prot;
        t.index = i;
        // Timer index and event are tied by position: index 0 posts P2P_EV_TMR_DISC_LISTEN, index
        // 1 the event after it, and so on. The two enumerations have to keep the same order.
        t.event = static_cast<USHORT>(P2P_EV_TMR_DISC_LISTEN + i);
        OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(prot->os), &t.timer, wlan_p2p_prot_timer_cb, &t);
    }
    prot->timers_ready = 1;
}

void wlan_p2p_prot_timers_free(wlan_p2p_prot *prot)
{
    if (!prot->timers_ready)
        return;
    for (wlan_p2p_prot_timer &t : prot->timers) {
        OS_TIMER_CANCEL(&t.timer);
        // A cancel does not stop a callback that is already running, and the callback uses prot.
        // Waiting for it here means none is left when the object goes away.
        MpTimerWaitForCallback(&t.timer);
    }
    prot->timers_ready = 0;
}

void wlan_p2p_prot_timer_start(wlan_p2p_prot *prot, ULONG index, ULONG ms)
{
    // Before initialization and after the timers are freed this does nothing, so callers need not
    // know how far the object's setup or teardown has come.
    if (prot->timers_ready && index < P2P_PROT_TIMERS)
        OS_TIMER_START(&prot->timers[index].timer, ms);
}

void wlan_p2p_prot_timer_stop(wlan_p2p_prot *prot, ULONG index)
{
    if (prot->timers_ready && index < P2P_PROT_TIMERS)
        OS_TIMER_CANCEL(&prot->timers[index].timer);
}

// ---- Listen timing and visits --------------------------------------------------------------------------
void wlan_p2p_disc_get_timing(wlan_p2p_prot *prot, ULONG mode, USHORT *period, USHORT *interval)
{
    *period = *interval = 0;
    if (mode != 1 && mode != 2)
        return;
    ieee80211com *ic = prot->ic;
    ULONG counts[IEEE80211_OPMODE_COUNTS] = {};
    wlan_get_vap_opmode_count(ic, counts);
    // Counters: total, then opmodes 0, 1, 2, 3, 6, 8, 9.
    const ULONG ibss = counts[1], sta = counts[2], ap = counts[5], amp = counts[7];
    const ULONG own = prot->vap && prot->vap->vap_opmode == IEEE80211_M_HOSTAP ? 1 : 0;
    // Our own access point interface does not count as a competitor. The comparison avoids an
    // unsigned wrap when the count does not include it.
    const ULONG ap_others = (ap > own ? ap - own : 0) + amp + ibss;
    const ULONG ap_running = ieee80211_vap_active_count(ic, IEEE80211_M_HOSTAP) +
                             ieee80211_vap_active_count(ic, IEEE80211_M_BTAMP) +
                             ieee80211_vap_active_count(ic, IEEE80211_M_IBSS);
    // Visits are shortest beside an access point type interface, 175 ms out of 400 or 300. Beside
    // an active station they are 300 out of 1200 in mode 1 and 400 out of 450 in mode 2, and with
    // neither active 500 out of 1000 or 500.
    if (ap_others && ap_running) {
        *period = 175;
        *interval = mode == 1 ? 400 : 300;
    } else if (sta && ieee80211_vap_active_count(ic, IEEE80211_M_STA)) {
        *period = mode == 1 ? 300 : 400;
        *interval = mode == 1 ? 1200 : 450;
    } else {
        *period = 500;
        *interval = mode == 1 ? 1000 : 500;
    }
}

int wlan_p2p_start_listen(wlan_p2p_prot *prot, ULONG duration)
{
    if (duration == 0) {
        ULONG r = 0;
        OS_GET_RANDOM_BYTES(&r, sizeof r);
        // The range includes both ends, and limits given the wrong way round yield a span of 1,
        // which avoids a division by zero and always picks the minimum.
        const ULONG span = prot->listen_rand_max >= prot->listen_rand_min
                               ? prot->listen_rand_max - prot->listen_rand_min + 1
                               : 1;
        const ULONG n = prot->listen_rand_min + r % span;
        // Converts units of 100 TU, at 1024 microseconds each, into whole milliseconds: n = 1
        // gives 102, n = 2 gives 204 and n = 3 gives 307.
        duration = n * 100 * 1024 / 1000;
    }
    // Brought up to date before the radio starts to listen, so that peers probing during this
    // visit are answered with the present contents.
    wlan_p2p_prot_update_probe_resp_ie(prot);
    wlan_p2p_scan_ctl &sc = prot->scan;
    const ULONG id = ++sc.chan_req_id;
    // Without a channel object the frequency is computed by the 2.4 GHz rule, for example channel
    // 6 gives 2437 MHz.
    const ULONG freq = prot->listen_chan_obj ? prot->listen_chan_obj->chan_freq : 2407 + 5 * prot->listen_chan;
    if (wlan_p2p_start_scan(prot->device, 1, freq, id, duration, 2) == 0) {
        sc.visit_requested = 1;
        sc.visit_duration = duration;
        sc.visit_freq = static_cast<USHORT>(freq);
        wlan_p2p_prot_timer_start(prot, P2P_TMR_SET_CHAN_SWITCH, P2P_WATCHDOG_MS);
        return 0;
    }
    wlan_p2p_prot_timer_start(prot, P2P_TMR_RETRY_SET_CHAN, P2P_RETRY_MS);
    return -1;
}

void wlan_p2p_end_on_channel(wlan_p2p_prot *prot)
{
    wlan_p2p_scan_ctl &sc = prot->scan;
    // Makes repeated calls harmless: once a visit is ended, a second call does not cancel again or
    // mark the radio as busy.
    if (!sc.visit_requested)
        return;
    wlan_p2p_cancel_scan(prot->device, 0);
    sc.visit_requested = 0;
    // The visit counts as closing until its end event arrives. For visit 7, cancelled_req_id
    // becomes 7; chan_start then drops a late start of 7 in the waiting states, and chan_end
    // clears the mark when 7 ends.
    sc.cancel_pending = 1;
    sc.cancelled_req_id = sc.chan_req_id;
}

int wlan_p2p_chan_busy(wlan_p2p_prot *prot) { return prot->scan.cancel_pending || prot->scan.scan_cancel_in_progress; }

// Waits for the shutdown of a deleted object, reporting a long wait.
void wlan_p2p_prot_wait_detached(wlan_p2p_prot *prot)
{
    for (;;) {
        LARGE_INTEGER t;
        // A negative value is a relative time in units of 100 ns: 2000 ms times 10000 is
        // 20,000,000 units, or two seconds.
        t.QuadPart = -static_cast<LONGLONG>(P2P_DETACH_REPORT_MS) * 10000;
        // The wait has no limit, because completions of frames in flight still use the object. A
        // timeout only writes the message and waits again.
        if (KeWaitForSingleObject(&prot->detach_done, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
            return;
        wyn_dprintf("%s: still waiting for the discovery machine's shutdown\n", __func__);
    }
}
