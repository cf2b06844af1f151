// The AMP link machine.
#include "os/win_nwf/btamp/Amp_conn_sm.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/crypto/ieee80211_key.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/mlme/ieee80211_mlme_priv.h"

namespace {

// Runs one link with one peer AMP as a flat state machine: an initiator goes from idle through
// join, authentication and association to connected, while a responder skips the join and waits
// for the peer. MLME callbacks, the timer and the owner's start and stop do not change state; they
// post events, and the state handlers act on them. The callbacks find their machine in the owner's
// table under its lock. Whatever ends a link leads to idle, where the outcome is reported and the
// started flag cleared. Deletion needs a machine that is out of the table and stopped.
constexpr UCHAR QUEUE_COUNT = 16;
constexpr USHORT QUEUE_MESG_SIZE = 4;
constexpr int STATUS_TIMED_OUT = 16;
constexpr USHORT REASON_LEAVING = 3;

// The acquire load pairs with the release in flags_clear: once the owner sees STARTED gone, it
// also sees what idle_entry wrote before clearing it.
ULONG flags_of(const wlan_btamp_conn_sm *sm)
{
    return static_cast<ULONG>(__atomic_load_n(&sm->flags, __ATOMIC_ACQUIRE));
}
void flags_set(wlan_btamp_conn_sm *sm, ULONG bits) { __atomic_fetch_or(&sm->flags, static_cast<LONG>(bits), __ATOMIC_ACQ_REL); }
void flags_clear(wlan_btamp_conn_sm *sm, ULONG bits)
{
    __atomic_fetch_and(&sm->flags, ~static_cast<LONG>(bits), __ATOMIC_ACQ_REL);
}
bool initiator(const wlan_btamp_conn_sm *sm) { return flags_of(sm) & WLAN_BTAMP_FLAG_INITIATOR; }

wlan_btamp_conn_sm *sm_of(PVOID ctx) { return static_cast<wlan_btamp_conn_sm *>(ctx); }

void post(wlan_btamp_conn_sm *sm, USHORT event) { ieee80211_sm_dispatch(sm->hsm, event, 0, nullptr); }

// Common way out for a failed or ended link. The code and detail must be stored before the
// transition, because idle_entry reads them from the machine to build its report.
void report_and_idle(wlan_btamp_conn_sm *sm, UCHAR code, UCHAR detail)
{
    sm->disconnect_code = code;
    sm->disconnect_detail = detail;
    ieee80211_sm_transition_to(sm->hsm, WLAN_BTAMP_STATE_IDLE);
}

ULONG stop_kind(USHORT len, PVOID data)
{
    ULONG kind = 0;
    if (data && len >= sizeof kind)
        std::memcpy(&kind, data, sizeof kind);
    return kind;
}

// ---- States ----------------------------------------------------------------------------------

void idle_entry(PVOID ctx)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    // Idle is also the state a machine is created in, with nothing to report. An attempt was made
    // if JOINING is set, as join_entry does, or if auth_attempts is above 0, as auth_entry leaves
    // it for a responder, which never joins.
    if (!(flags_of(sm) & WLAN_BTAMP_FLAG_JOINING) && sm->auth_attempts == 0)
        return;
    flags_clear(sm, WLAN_BTAMP_FLAG_JOINING);
    sm->auth_attempts = 0;
    sm->assoc_attempts = 0;
    if (sm->callback)
        sm->callback(sm, sm->peer, sm->callback_arg, {sm->disconnect_code, sm->disconnect_detail});
    // The owner's wait for the stop ends here: nothing of the machine is
    // touched after this.
    flags_clear(sm, WLAN_BTAMP_FLAG_STARTED);
}

int idle_event(PVOID ctx, USHORT event, USHORT, PVOID)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    switch (event) {
    case WLAN_BTAMP_EVENT_START:
        ieee80211_sm_transition_to(sm->hsm, initiator(sm) ? WLAN_BTAMP_STATE_JOIN : WLAN_BTAMP_STATE_AUTH);
        return 1;
    case WLAN_BTAMP_EVENT_STOP:
        return 1;
    default:
        return 0;
    }
}

void request_exit(PVOID ctx)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    // Leaving JOIN, AUTH or ASSOC drops the pending MLME request and the timer, so that neither is
    // left to fire into the next state.
    wlan_mlme_cancel(sm->vap);
    OS_TIMER_CANCEL(&sm->timer);
}

void join_entry(PVOID ctx)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    flags_set(sm, WLAN_BTAMP_FLAG_JOINING);
    OS_TIMER_START(&sm->timer, sm->link_timeout);
    // The probe goes to this peer alone, with the SSID kept in its node. Without a node no probe
    // is sent, and unless a join completion arrives the 9000 ms timer ends the attempt. The
    // lookup's reference is given back here.
    if (ieee80211_node *ni = ieee80211_find_node(&sm->vap->vap_ic->ic_sta, sm->peer)) {
        ieee80211_send_probereq(ni, sm->vap->vap_myaddr, sm->peer, sm->peer, ni->essid, ni->esslen, nullptr, 0);
        ieee80211_free_node(ni);
    }
}

int join_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    switch (event) {
    case WLAN_BTAMP_EVENT_STOP:
        report_and_idle(sm, WLAN_BTAMP_REPORT_ENDED, static_cast<UCHAR>(stop_kind(len, data)));
        return 1;
    case WLAN_BTAMP_EVENT_JOIN_COMPLETE:
        ieee80211_sm_transition_to(sm->hsm, WLAN_BTAMP_STATE_AUTH);
        return 1;
    case WLAN_BTAMP_EVENT_TIMEOUT:
        report_and_idle(sm, WLAN_BTAMP_REPORT_FAILED, 1);
        return 1;
    default:
        return 0;
    }
}

void auth_entry(PVOID ctx)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    // Counted for a responder too: idle_entry takes a count above 0 as the sign that there is an
    // attempt to report.
    ++sm->auth_attempts;
    if (!initiator(sm)) {
        OS_TIMER_START(&sm->timer, sm->link_timeout);
        return;
    }
    // When the request call fails, the timer stands in for its completion: TIMEOUT comes after 30
    // ms and leads to the next attempt or to the failure report.
    if (wlan_mlme_btamp_auth_request(sm->vap, sm->peer, WLAN_BTAMP_REQUEST_TIME_MS) != 0)
        OS_TIMER_START(&sm->timer, WLAN_BTAMP_REQUEST_TIME_MS);
}

int auth_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    switch (event) {
    case WLAN_BTAMP_EVENT_STOP:
        report_and_idle(sm, WLAN_BTAMP_REPORT_ENDED, static_cast<UCHAR>(stop_kind(len, data)));
        return 1;
    case WLAN_BTAMP_EVENT_AUTH_SUCCESS:
        ieee80211_sm_transition_to(sm->hsm, WLAN_BTAMP_STATE_ASSOC);
        return 1;
    case WLAN_BTAMP_EVENT_AUTH_FAILURE:
        report_and_idle(sm, WLAN_BTAMP_REPORT_FAILED, 0);
        return 1;
    case WLAN_BTAMP_EVENT_TIMEOUT:
        // Each entry to AUTH counts one attempt. With a limit of 3, the timeouts after attempts 1
        // and 2 go back to AUTH, and the one after attempt 3 reports a failure with detail 1. A
        // responder does not retry: its one timeout ends the 9000 ms wait.
        if (initiator(sm) && sm->auth_attempts < sm->max_auth_attempts)
            ieee80211_sm_transition_to(sm->hsm, WLAN_BTAMP_STATE_AUTH);
        else
            report_and_idle(sm, WLAN_BTAMP_REPORT_FAILED, 1);
        return 1;
    case WLAN_BTAMP_EVENT_DEAUTH:
        report_and_idle(sm, WLAN_BTAMP_REPORT_ENDED, 3);
        return 1;
    default:
        return 0;
    }
}

void assoc_entry(PVOID ctx)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    ++sm->assoc_attempts;
    if (!initiator(sm)) {
        // The responder gets a new 9000 ms for the association, whatever time AUTH took;
        // request_exit cancelled the earlier timer.
        OS_TIMER_START(&sm->timer, sm->link_timeout);
        return;
    }
    if (wlan_mlme_btamp_assoc_request(sm->vap, sm->peer, WLAN_BTAMP_REQUEST_TIME_MS) != 0)
        OS_TIMER_START(&sm->timer, WLAN_BTAMP_REQUEST_TIME_MS);
}

void deauth_peer(wlan_btamp_conn_sm *sm) { wlan_mlme_deauth_request(sm->vap, sm->peer, REASON_LEAVING); }

int assoc_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    switch (event) {
    case WLAN_BTAMP_EVENT_STOP:
        report_and_idle(sm, WLAN_BTAMP_REPORT_ENDED, static_cast<UCHAR>(stop_kind(len, data)));
        // Authentication has succeeded by now, so the peer is told that the link is over. A stop
        // during JOIN or AUTH sends no such frame.
        deauth_peer(sm);
        return 1;
    case WLAN_BTAMP_EVENT_ASSOC_SUCCESS:
        ieee80211_sm_transition_to(sm->hsm, WLAN_BTAMP_STATE_CONNECTED);
        return 1;
    case WLAN_BTAMP_EVENT_ASSOC_FAILURE:
        report_and_idle(sm, WLAN_BTAMP_REPORT_FAILED, 0);
        return 1;
    case WLAN_BTAMP_EVENT_TIMEOUT:
        if (initiator(sm) && sm->assoc_attempts < sm->max_assoc_attempts)
            ieee80211_sm_transition_to(sm->hsm, WLAN_BTAMP_STATE_ASSOC);
        else
            report_and_idle(sm, WLAN_BTAMP_REPORT_FAILED, 1);
        return 1;
    case WLAN_BTAMP_EVENT_DEAUTH:
        report_and_idle(sm, WLAN_BTAMP_REPORT_ENDED, 3);
        return 1;
    default:
        return 0;
    }
}

// Authorisation lives in the peer's node, not in the machine. If the node table no longer has the
// node, there is nothing to change.
void authorize_peer(wlan_btamp_conn_sm *sm, bool on)
{
    if (ieee80211_node *ni = ieee80211_find_node(&sm->vap->vap_ic->ic_sta, sm->peer)) {
        if (on)
            ieee80211_node_authorize(ni);
        else
            ieee80211_node_unauthorize(ni);
        ieee80211_free_node(ni);
    }
}

void connected_entry(PVOID ctx)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    authorize_peer(sm, true);
    if (sm->callback)
        sm->callback(sm, sm->peer, sm->callback_arg, {WLAN_BTAMP_REPORT_UP, 0});
}

void leave_link(wlan_btamp_conn_sm *sm)
{
    authorize_peer(sm, false);
    wlan_del_key(sm->vap, IEEE80211_KEYIX_NONE, sm->peer);
}

// Connected and secured answer the same events. Leaving either for idle
// takes the peer's authorisation and key back; moving from connected to
// secured keeps them.
void connected_exit(PVOID ctx)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    if (ieee80211_sm_get_nextstate(sm->hsm) != WLAN_BTAMP_STATE_SECURED)
        leave_link(sm);
}
// No look at the next state is needed: the transitions connected_event makes from SECURED all go
// to idle.
void secured_exit(PVOID ctx) { leave_link(sm_of(ctx)); }

int connected_event(PVOID ctx, USHORT event, USHORT len, PVOID data)
{
    wlan_btamp_conn_sm *sm = sm_of(ctx);
    switch (event) {
    case WLAN_BTAMP_EVENT_STOP:
        report_and_idle(sm, WLAN_BTAMP_REPORT_ENDED, static_cast<UCHAR>(stop_kind(len, data)));
        deauth_peer(sm);
        return 1;
    case WLAN_BTAMP_EVENT_DEAUTH:
    case WLAN_BTAMP_EVENT_DISASSOC:
        report_and_idle(sm, WLAN_BTAMP_REPORT_ENDED, 3);
        return 1;
    case WLAN_BTAMP_EVENT_KEYS_INSTALLED:
        // Both connected states share this handler, so the current state decides. KEYS_INSTALLED
        // in SECURED is left unhandled instead of entering the state again.
        if (ieee80211_sm_get_curstate(sm->hsm) == WLAN_BTAMP_STATE_CONNECTED) {
            ieee80211_sm_transition_to(sm->hsm, WLAN_BTAMP_STATE_SECURED);
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}

void secured_entry(PVOID ctx) { authorize_peer(sm_of(ctx), true); }

// One row for each state, in the order of the state numbers, with its entry, exit and event
// handlers. CONNECTED and SECURED differ in entry and exit but share the event handler. The name
// given to CONNECTED here is BEACONING.
const ieee80211_state_info g_states[WLAN_BTAMP_STATE_COUNT] = {
    {WLAN_BTAMP_STATE_IDLE, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "IDLE", idle_entry, nullptr,
     idle_event},
    {WLAN_BTAMP_STATE_JOIN, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "JOIN", join_entry, request_exit,
     join_event},
    {WLAN_BTAMP_STATE_AUTH, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "AUTH", auth_entry, request_exit,
     auth_event},
    {WLAN_BTAMP_STATE_ASSOC, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "ASSOC", assoc_entry,
     request_exit, assoc_event},
    {WLAN_BTAMP_STATE_CONNECTED, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "BEACONING",
     connected_entry, connected_exit, connected_event},
    {WLAN_BTAMP_STATE_SECURED, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "SECURED", secured_entry,
     secured_exit, connected_event},
};

// Indexed by event number, so a new event needs its name at the same position: KEYPLUMB stands at
// 10, the number of KEYS_INSTALLED.
const char *const g_event_names[WLAN_BTAMP_EVENT_COUNT] = {
    "START", "STOP", "JOIN_COMPLETE", "AUTH_SUCCESS", "AUTH_FAIL", "ASSOC_SUCCESS",
    "ASSOC_FAIL", "TIMEOUT", "DEAUTH", "DISASSOC", "KEYPLUMB",
};

void print_line(PVOID ctx, const char *format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    // Text longer than 255 characters is cut. The joined line then fits: 255 characters, two
    // brackets, 17 of address and the end mark make 275 of 280.
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    const UCHAR *p = sm_of(ctx)->peer;
    char peer[18];
    std::snprintf(peer, sizeof peer, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    char out[256 + 24];
    std::snprintf(out, sizeof out, "%s(%s)", line, peer);
    (void)out; // debug lines are not compiled into this build
}

void link_timer(PVOID, PVOID arg, PVOID, PVOID) { post(static_cast<wlan_btamp_conn_sm *>(arg), WLAN_BTAMP_EVENT_TIMEOUT); }

// ---- MLME handlers: find the machine under the owner's lock, post -------------------------------

template <typename Match>
void post_to(PVOID arg, Match match, USHORT event)
{
    // Posts the event to the first machine that matches. The table lock is held throughout, so the
    // owner cannot take the machine out and delete it between the match and the post. A machine
    // that is stopping gets nothing more from the MLME.
    auto *table = static_cast<wlan_btamp_conn_table *>(arg);
    qfw_os_spin_lock(&table->lock);
    for (wlan_btamp_conn_sm *sm : table->slots) {
        if (!sm || !match(sm))
            continue;
        if (!(flags_of(sm) & WLAN_BTAMP_FLAG_STOPPING))
            post(sm, event);
        // The search ends at the first match even if that machine is stopping, so its event does
        // not fall to another machine in the same state.
        break;
    }
    qfw_os_spin_unlock(&table->lock);
}

auto by_state(UCHAR state)
{
    return [state](wlan_btamp_conn_sm *sm) { return ieee80211_sm_get_curstate(sm->hsm) == state; };
}
auto by_peer(const UCHAR *mac)
{
    return [mac](wlan_btamp_conn_sm *sm) { return mac && std::memcmp(sm->peer, mac, 6) == 0; };
}

const UCHAR *transmitter_of(const wbuf *frame)
{
    // The transmitter address of an 802.11 header takes bytes 10 to 15, hence the minimum of 16
    // bytes.
    if (!frame || wbuf_get_pktlen(frame) < 16)
        return nullptr;
    return wbuf_header(frame) + 10;
}

void on_join_done(PVOID arg, int status)
{
    // A failed join posts nothing: the machine stays in JOIN until its timer reports the attempt
    // as timed out.
    if (status == 0)
        post_to(arg, by_state(WLAN_BTAMP_STATE_JOIN), WLAN_BTAMP_EVENT_JOIN_COMPLETE);
}

void on_auth_done(PVOID arg, int status)
{
    // A request that timed out becomes TIMEOUT, which auth_event may answer with another attempt.
    // Any other nonzero status is a failure and ends the link at once.
    const USHORT ev = status == 0                   ? WLAN_BTAMP_EVENT_AUTH_SUCCESS
                      : status == STATUS_TIMED_OUT ? WLAN_BTAMP_EVENT_TIMEOUT
                                                   : WLAN_BTAMP_EVENT_AUTH_FAILURE;
    post_to(arg, by_state(WLAN_BTAMP_STATE_AUTH), ev);
}

void on_assoc_done(PVOID arg, int status, USHORT, wbuf *frame)
{
    const USHORT ev = status == 0                   ? WLAN_BTAMP_EVENT_ASSOC_SUCCESS
                      : status == STATUS_TIMED_OUT ? WLAN_BTAMP_EVENT_TIMEOUT
                                                   : WLAN_BTAMP_EVENT_ASSOC_FAILURE;
    // The frame's sender picks the right machine even when several are associating. Without a
    // usable frame, the first machine in ASSOC gets the event.
    if (const UCHAR *ta = transmitter_of(frame))
        post_to(arg, by_peer(ta), ev);
    else
        post_to(arg, by_state(WLAN_BTAMP_STATE_ASSOC), ev);
}

void on_reassoc_done(PVOID arg, int status, USHORT, wbuf *frame)
{
    if (const UCHAR *ta = transmitter_of(frame))
        post_to(arg, by_peer(ta), status ? WLAN_BTAMP_EVENT_ASSOC_FAILURE : WLAN_BTAMP_EVENT_ASSOC_SUCCESS);
}

void on_auth_indication(PVOID arg, const UCHAR mac[6], USHORT status)
{
    post_to(arg, by_peer(mac), status ? WLAN_BTAMP_EVENT_AUTH_FAILURE : WLAN_BTAMP_EVENT_AUTH_SUCCESS);
}

void on_assoc_indication(PVOID arg, const UCHAR mac[6], USHORT status, wbuf *, wbuf *)
{
    auto *table = static_cast<wlan_btamp_conn_table *>(arg);
    bool mine = false;
    ieee80211vap *vap = nullptr;
    qfw_os_spin_lock(&table->lock);
    for (wlan_btamp_conn_sm *sm : table->slots)
        if (sm && by_peer(mac)(sm)) {
            // Copied out under the lock: the owner may delete the machine as soon as the lock is
            // released, so sm is not used after that.
            mine = !(flags_of(sm) & WLAN_BTAMP_FLAG_STOPPING);
            vap = sm->vap;
            break;
        }
    qfw_os_spin_unlock(&table->lock);
    if (!mine)
        return;
    // The decision goes into the node with the table lock released: the
    // node table is not taken at raised IRQL. The MLME reads it once this
    // indication returns.
    if (ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac)) {
        ni->assoc_status = status;
        ieee80211_free_node(ni);
    }
    post_to(arg, by_peer(mac), status ? WLAN_BTAMP_EVENT_ASSOC_FAILURE : WLAN_BTAMP_EVENT_ASSOC_SUCCESS);
}

void on_deauth(PVOID arg, const UCHAR mac[6], USHORT) { post_to(arg, by_peer(mac), WLAN_BTAMP_EVENT_DEAUTH); }
void on_disassoc(PVOID arg, const UCHAR mac[6], USHORT) { post_to(arg, by_peer(mac), WLAN_BTAMP_EVENT_DISASSOC); }

const ieee80211_mlme_event_handler_table *handler_table()
{
    // Built once, on first use, so that registering and unregistering pass the same table address.
    // The slots hold untyped pointers, so the compiler cannot check a handler's parameters against
    // its slot.
    static const ieee80211_mlme_event_handler_table t = [] {
        ieee80211_mlme_event_handler_table h{};
        h.slots[IEEE80211_MLME_SLOT_JOIN_COMPLETE] = reinterpret_cast<PVOID>(&on_join_done);
        h.slots[IEEE80211_MLME_SLOT_AUTH_COMPLETE] = reinterpret_cast<PVOID>(&on_auth_done);
        h.slots[IEEE80211_MLME_SLOT_ASSOC_COMPLETE] = reinterpret_cast<PVOID>(&on_assoc_done);
        h.slots[IEEE80211_MLME_SLOT_REASSOC_COMPLETE] = reinterpret_cast<PVOID>(&on_reassoc_done);
        h.slots[IEEE80211_MLME_SLOT_AUTH_INDICATION] = reinterpret_cast<PVOID>(&on_auth_indication);
        h.slots[IEEE80211_MLME_SLOT_DEAUTH_INDICATION] = reinterpret_cast<PVOID>(&on_deauth);
        h.slots[IEEE80211_MLME_SLOT_ASSOC_INDICATION] = reinterpret_cast<PVOID>(&on_assoc_indication);
        h.slots[IEEE80211_MLME_SLOT_DISASSOC_INDICATION] = reinterpret_cast<PVOID>(&on_disassoc);
        return h;
    }();
    return &t;
}

} // namespace

wlan_btamp_conn_sm *wlan_btamp_conn_sm_create(ieee80211vap *vap, wlan_btamp_conn_table *table, const UCHAR peer[6],
                                              BOOLEAN isInitiator)
{
    PVOID osh = vap->vap_ic->ic_osdev;
    auto *sm = static_cast<wlan_btamp_conn_sm *>(OS_MEM_ALLOC(osh, sizeof(wlan_btamp_conn_sm), 0));
    if (!sm)
        return nullptr;
    // Zeroing leaves the attempts at 0 and the callback null, so idle_entry finds nothing to
    // report for a new machine.
    std::memset(static_cast<void *>(sm), 0, sizeof *sm);
    sm->osh = osh;
    sm->vap = vap;
    sm->table = table;
    std::memcpy(sm->peer, peer, 6);
    if (isInitiator)
        sm->flags = WLAN_BTAMP_FLAG_INITIATOR;
    sm->hsm = ieee80211_sm_create(osh, "btamp_conn", sm, WLAN_BTAMP_STATE_IDLE, g_states, WLAN_BTAMP_STATE_COUNT,
                                  QUEUE_COUNT, QUEUE_MESG_SIZE, OS_MESGQ_TYPE_HIGH_PRIORITY, 0, print_line,
                                  g_event_names, WLAN_BTAMP_EVENT_COUNT);
    if (!sm->hsm) {
        OS_MEM_FREE(sm);
        return nullptr;
    }
    sm->max_assoc_attempts = WLAN_BTAMP_MAX_ATTEMPTS;
    sm->max_auth_attempts = WLAN_BTAMP_MAX_ATTEMPTS;
    sm->link_timeout = WLAN_BTAMP_LINK_TIMEOUT_MS;
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(osh), &sm->timer, link_timer, sm);
    wlan_vap_register_mlme_event_handlers(vap, table, handler_table());
    sm->node = ieee80211_dup_bss(vap, peer);
    if (sm->node) {
        if (isInitiator) {
            std::memcpy(sm->node->bssid, peer, 6);
            char ssid[22];
            std::snprintf(ssid, sizeof ssid, "AMP-%02x-%02x-%02x-%02x-%02x-%02x", peer[0], peer[1], peer[2], peer[3],
                          peer[4], peer[5]);
            // For peer 00:11:22:33:44:55 the SSID is AMP-00-11-22-33-44-55: 4 characters and 17 of
            // address make 21. The buffer's 22nd byte holds the end mark, which is not copied.
            sm->node->esslen = 21;
            std::memcpy(sm->node->essid, ssid, 21);
            wlan_node_flags_set(sm->node, IEEE80211_NODE_ERP | IEEE80211_NODE_LEAVE_NOACCT);
        } else {
            wlan_node_flags_clear(sm->node, IEEE80211_NODE_LEAVE_NOACCT);
        }
    }
    return sm;
}

void wlan_btamp_conn_sm_set_callback(wlan_btamp_conn_sm *sm, PVOID arg, wlan_btamp_conn_sm_callback callback)
{
    sm->callback_arg = arg;
    sm->callback = callback;
}

NTSTATUS wlan_btamp_conn_sm_start(wlan_btamp_conn_sm *sm)
{
    if (!sm)
        return STATUS_INVALID_PARAMETER;
    const ULONG f = flags_of(sm);
    if (f & WLAN_BTAMP_FLAG_STARTED)
        return WLAN_BTAMP_E_STATE;
    if (f & WLAN_BTAMP_FLAG_STOPPING)
        return STATUS_INVALID_PARAMETER;
    // Set before START is posted. Otherwise the machine could reach its end and clear the flag
    // first, and would then look started for good.
    flags_set(sm, WLAN_BTAMP_FLAG_STARTED);
    post(sm, WLAN_BTAMP_EVENT_START);
    return STATUS_SUCCESS;
}

NTSTATUS wlan_btamp_conn_sm_stop(wlan_btamp_conn_sm *sm, ULONG kind)
{
    if (!sm)
        return STATUS_INVALID_PARAMETER;
    const ULONG f = flags_of(sm);
    if (!(f & WLAN_BTAMP_FLAG_STARTED) || (f & WLAN_BTAMP_FLAG_STOPPING))
        return WLAN_BTAMP_E_STATE;
    // Set before STOP is posted, so that post_to drops MLME events from here on. It is not cleared
    // again, so a stopped machine cannot be restarted. Returning does not mean stopped: the owner
    // watches wlan_btamp_conn_sm_is_stopped for that.
    flags_set(sm, WLAN_BTAMP_FLAG_STOPPING);
    OS_TIMER_CANCEL(&sm->timer);
    ieee80211_sm_dispatch(sm->hsm, WLAN_BTAMP_EVENT_STOP, sizeof kind, &kind);
    return STATUS_SUCCESS;
}

// Also true for a machine that was never started, which can therefore be deleted without a wait.
bool wlan_btamp_conn_sm_is_stopped(const wlan_btamp_conn_sm *sm) { return !(flags_of(sm) & WLAN_BTAMP_FLAG_STARTED); }
const UCHAR *wlan_btamp_conn_sm_peer(const wlan_btamp_conn_sm *sm) { return sm->peer; }
UCHAR wlan_btamp_conn_sm_state(const wlan_btamp_conn_sm *sm) { return ieee80211_sm_get_curstate(sm->hsm); }

void wlan_btamp_conn_sm_delete(wlan_btamp_conn_sm *sm)
{
    if (!sm)
        return;
    // The timer must be quiet before the state machine goes: link_timer posts to sm->hsm, and a
    // callback still running would use freed memory.
    OS_TIMER_CANCEL(&sm->timer);
    MpTimerWaitForCallback(&sm->timer);
    ieee80211_sm_delete(sm->hsm);
    // The handlers stay on the vap while another machine of the table needs
    // them: every machine shares the one registration.
    wlan_btamp_conn_table *table = sm->table;
    qfw_os_spin_lock(&table->lock);
    bool others = false;
    for (wlan_btamp_conn_sm *m : table->slots)
        others |= m && m != sm;
    if (!others)
        wlan_vap_unregister_mlme_event_handlers(sm->vap, table, handler_table());
    qfw_os_spin_unlock(&table->lock);
    if (sm->node) {
        ieee80211_node_leave(sm->node);
        ieee80211_free_node(sm->node);
    }
    OS_MEM_FREE(sm);
}
