// The physical-link state machine, the OS events that drive it and the
// PAL's own timer list (one-shot timers on a clock of worker cycles).
#include <cstring>
#include "umac/pal/pal.h"

namespace {

// Takes each physical link from creation through network start, peer connection and key handshake
// to the connected state, and back down again. Reports and timer expiries arrive as records;
// pal_os_event finds the link by address or sub-state, and pal_phy_link_event picks the handler
// for its super state. Links end through pal_phy_link_disconnect, pal_phy_link_stop_amp and
// pal_phy_link_terminate, which are entered at the step the link has reached. The last one frees
// the slot, so a handler must not touch the link after calling any of them. amp_net_active and
// reset_pending are shared by all links.
constexpr ULONG SECURITY_TIMER_MS = 1500;
constexpr ULONG DISCONNECT_WAIT_MS = 2000;
constexpr ULONG STOP_AMP_WAIT_MS = 5000;
// Added to the clock once per worker cycle, however long the cycle really took. The 1500 ms
// security timer therefore runs for 30 cycles.
constexpr ULONG TICK_MS = 50;
constexpr UCHAR AMP_STATUS_FULL = 6;
constexpr UCHAR AMP_STATUS_NONE = 0;
constexpr UCHAR MAX_RESENDS = 3;

pal_context *ctx_of(pal_phy_link *link) { return link->owner; }

// A result other than zero means the request was refused, in which case the callers do not wait
// for a report.
UCHAR os_call_link(pal_phy_link *link, int slot) { return pal_os_call(ctx_of(link), slot, link); }

void activity(pal_context *ctx, ULONG flag)
{
    // The flag travels as the pointer's value, not as an address, so the receiver must not
    // dereference it.
    pal_os_call(ctx, PAL_OS_SLOT_ACTIVITY, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(flag)));
}

// ---- Timer expiries: each only posts a record or resends ------------------------------------
void conn_timer_expired(PVOID context)
{
    auto *link = static_cast<pal_phy_link *>(context);
    // A timer already taken off the list may still call back after its link has ended, so the slot
    // is checked first.
    if (!link->in_use || link->super_state == PAL_SS_IDLE)
        return;
    // on_disconnecting uses this reason when the record arrives; the handlers of the earlier
    // states pass reasons of their own.
    link->end_reason = link->initiator ? HCI_ERR_CONN_TIMEOUT : HCI_ERR_ACCEPT_TIMEOUT;
    pal_post_link_event(link, PAL_REC_TIMER, PAL_OS_CONN_TIMER, nullptr, 0);
}

void sec_timer_expired(PVOID context)
{
    auto *link = static_cast<pal_phy_link *>(context);
    if (!link->in_use)
        return;
    // Only the side that waits for message 2 or 4 resends. In any other sub-state the expiry is
    // stale and ends here.
    int (*resend)(pal_phy_link *) = nullptr;
    if (link->sub_state == PAL_SUB_SENT_M1)
        resend = pal_eapol_send_m1;
    else if (link->sub_state == PAL_SUB_SENT_M3)
        resend = pal_eapol_send_m3;
    else
        return;
    // Counts from the mark set when the current message was first sent. The cast keeps the
    // difference right across a wrap: 2 - 254 gives 4, which is over the limit. Nothing in this
    // function raises the counter, so the limit depends on the send routines doing so.
    if (static_cast<UCHAR>(link->replay_counter - link->retry_mark) > MAX_RESENDS) {
        pal_post_link_event(link, PAL_REC_TIMER, PAL_OS_GIVEN_UP, nullptr, 0);
        return;
    }
    resend(link);
    // The timer is one-shot and already off the list. This record makes on_securing start it
    // again, and only if the link is still in the handshake by then.
    pal_post_link_event(link, PAL_REC_TIMER, PAL_OS_RESENT, nullptr, 0);
}

void flush_timer_expired(PVOID context)
{
    auto *ctx = static_cast<pal_context *>(context);
    pal_send_enhanced_flush_complete(ctx, ctx->flush_handle);
}

// The flush timer belongs to one logical link: only a change of that link's
// physical link ends it, or another link's Enhanced Flush would never
// complete and its handle's data would be dropped for good. The flushed
// logical link ends with its physical link, so the flush ends there too.
void stop_flush_of(pal_phy_link *link)
{
    pal_context *ctx = ctx_of(link);
    // The low byte of a logical handle is its physical link: 0x0105 belongs to link 5. A zero
    // flush_handle means that no flush is pending.
    if (!ctx->flush_handle || (ctx->flush_handle & 0xFF) != link->handle)
        return;
    pal_timer_stop(ctx, &ctx->flush_timer);
    ctx->flush_handle = 0;
}

void start_conn_timer(pal_phy_link *link, ULONG ms)
{
    pal_timer_start(ctx_of(link), ms, conn_timer_expired, link, &link->conn_timer);
}

void start_sec_timer(pal_phy_link *link)
{
    pal_timer_start(ctx_of(link), SECURITY_TIMER_MS, sec_timer_expired, link, &link->sec_timer);
}

// A stop of the AMP network that was refused or never reported is given up:
// no link uses the network any more and the next link starts one of its
// own, so nothing may wait for its end. A pending reset completes with this
// link's end, and the links after it report their own ends again.
void net_given_up(pal_phy_link *link, UCHAR reason)
{
    // Has to be cleared before the terminate, which completes a pending reset only when the
    // network is marked as down.
    ctx_of(link)->amp_net_active = 0;
    pal_phy_link_terminate(link, reason);
}

// ---- Handlers per super state ---------------------------------------------------------------
void net_started(pal_phy_link *link)
{
    // Entered when the network has just come up, or straight from on_idle when another link
    // already keeps it running.
    pal_context *ctx = ctx_of(link);
    link->super_state = PAL_SS_CONNECTING;
    ctx->amp_net_active = 1;
    if (link->initiator)
        pal_send_channel_selected(ctx, link->handle);
    link->sub_state = PAL_SUB_PEER_CONNECT;
    // On refusal no peer result will come, so the link is ended here. It may be freed on return,
    // which is why nothing follows.
    if (os_call_link(link, PAL_OS_SLOT_CONNECT_PEER))
        pal_phy_link_stop_amp(link, HCI_ERR_REJECTED_RESOURCES);
}

void on_idle(pal_phy_link *link, UCHAR event)
{
    pal_context *ctx = ctx_of(link);
    switch (event) {
    case PAL_EV_CREATE:
        // While this flag is set, ending the link also sends the host a failed Physical Link
        // Complete. pal_phy_link_connected clears it.
        link->flags |= PAL_LF_REPORT_FAILURE;
        link->sub_state = PAL_SUB_WAIT_ASSOC;
        pal_os_call(ctx, PAL_OS_SLOT_CHANNEL_LIST, nullptr);
        break;
    case PAL_EV_ACCEPT:
        link->flags |= PAL_LF_REPORT_FAILURE;
        link->sub_state = PAL_SUB_WAIT_ASSOC;
        break;
    case PAL_EV_REMOTE_ASSOC:
        pal_channel_select(ctx->local_link, link);
        // Zero means that pal_channel_select found nothing in common or that there was no local
        // link to compare with.
        if (!link->sel_channel) {
            pal_phy_link_terminate(link, HCI_ERR_NO_SUITABLE_CHANNEL);
            break;
        }
        // Gives three fifths of the configured value, so 8000 becomes 4800 ms. The division comes
        // first and drops the last decimal digit.
        start_conn_timer(link, ctx->conn_accept_timeout / 10u * 6u);
        // Another active link means that the AMP network is already in use, so this one goes
        // straight to connecting the peer.
        if (pal_active_link_count(ctx, link->handle) > 0) {
            net_started(link);
            break;
        }
        // Both states are set before the OS is asked, because the start report is matched to its
        // link by PAL_SUB_NET_START.
        link->super_state = PAL_SS_STARTING;
        link->sub_state = PAL_SUB_NET_START;
        if (os_call_link(link, PAL_OS_SLOT_CHANNEL_CHECK)) {
            pal_phy_link_terminate(link, HCI_ERR_NO_SUITABLE_CHANNEL);
            // The slot has been freed, so going on to the network start would work on a zeroed
            // link.
            break;
        }
        if (os_call_link(link, PAL_OS_SLOT_START_NETWORK))
            pal_phy_link_terminate(link, HCI_ERR_UNSPECIFIED);
        break;
    case PAL_EV_DISCONNECT:
        // No peer or network belongs to the link yet, so it can be ended directly, without the
        // disconnect and stop steps.
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        pal_phy_link_terminate(link, HCI_ERR_LOCAL_HOST);
        break;
    default: break;
    }
}

void on_starting(pal_phy_link *link, UCHAR event)
{
    switch (event) {
    case PAL_EV_NET_STARTED: net_started(link); break;
    // The network never came up, so there is nothing to stop. The other endings in this state go
    // through pal_phy_link_stop_amp, because a start may be under way.
    case PAL_EV_NET_START_FAILED: pal_phy_link_terminate(link, HCI_ERR_CONN_LIMIT); break;
    case PAL_EV_CONN_TIMER: pal_phy_link_stop_amp(link, HCI_ERR_CONN_TIMEOUT); break;
    case PAL_EV_DISCONNECT:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        pal_phy_link_stop_amp(link, HCI_ERR_LOCAL_HOST);
        break;
    case PAL_EV_LINK_LOST:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        pal_phy_link_stop_amp(link, HCI_ERR_CONN_TIMEOUT);
        break;
    default: break;
    }
}

void on_connecting(pal_phy_link *link, UCHAR event)
{
    switch (event) {
    case PAL_EV_PEER_CONNECTED:
        // Each handshake counts from zero. The mark below is taken before the first send, so the
        // resend limit is measured from there.
        link->replay_counter = 0;
        link->super_state = PAL_SS_SECURING;
        if (link->initiator) {
            link->sub_state = PAL_SUB_SENT_M1;
            link->retry_mark = link->replay_counter;
            pal_eapol_send_m1(link);
            start_sec_timer(link);
        } else {
            // The accepting side has no resend timer. The connection timer started in on_idle
            // still bounds its wait.
            link->sub_state = PAL_SUB_WAIT_M1;
        }
        break;
    case PAL_EV_PEER_CONNECT_FAILED: pal_phy_link_disconnect(link, HCI_ERR_CONN_TIMEOUT); break;
    case PAL_EV_CONN_TIMER: pal_phy_link_disconnect(link, HCI_ERR_ACCEPT_TIMEOUT); break;
    case PAL_EV_DISCONNECT:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        pal_phy_link_disconnect(link, HCI_ERR_LOCAL_HOST);
        break;
    case PAL_EV_LINK_LOST:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        // The peer is already gone, so the request to remove it is skipped and the link goes
        // directly to the network step.
        pal_phy_link_stop_amp(link, HCI_ERR_LOCAL_HOST);
        break;
    default: break;
    }
}

void on_securing(pal_phy_link *link, UCHAR event, const UCHAR *frame, ULONG length)
{
    pal_context *ctx = ctx_of(link);
    switch (event) {
    case PAL_EV_M1_RECEIVED:
        // Message 1 is accepted again after message 2 was sent, because the initiator repeats it
        // when the answer got lost.
        if (link->sub_state != PAL_SUB_WAIT_M1 && link->sub_state != PAL_SUB_SENT_M2)
            break;
        link->sub_state = PAL_SUB_SENT_M2;
        pal_eapol_answer_m1(link, frame, length);
        break;
    case PAL_EV_M2_RECEIVED:
        if (link->sub_state != PAL_SUB_SENT_M1)
            break;
        // Ends the resends of message 1 before the sub-state changes; left running, the timer
        // would go on to resend message 3 too early.
        pal_timer_stop(ctx, &link->sec_timer);
        link->sub_state = PAL_SUB_SENT_M3;
        // A fresh mark gives message 3 its own set of resends, whatever message 1 used up.
        link->retry_mark = link->replay_counter;
        if (pal_eapol_answer_m2(link, frame, length) == 0)
            start_sec_timer(link);
        else
            pal_phy_link_disconnect(link, HCI_ERR_AUTH_FAILURE);
        break;
    case PAL_EV_M3_RECEIVED:
        // A repeated message 3 finds PAL_SUB_SENT_M4 and is ignored.
        if (link->sub_state != PAL_SUB_SENT_M2)
            break;
        link->sub_state = PAL_SUB_SENT_M4;
        if (pal_eapol_answer_m3(link, frame, length) != 0)
            pal_phy_link_disconnect(link, HCI_ERR_AUTH_FAILURE);
        break;
    case PAL_EV_M4_RECEIVED:
        if (link->sub_state != PAL_SUB_SENT_M3) {
            pal_dbg(PAL_DBG_PAL, "Received unexpected M4 Frame PhyId %d \n", link->handle);
            break;
        }
        // The message that completes the link must prove the peer holds
        // the keys; a forged one is dropped and message 3 is resent.
        if (pal_eapol_check_m4(link, frame, length) != 0) {
            pal_dbg(PAL_DBG_PAL, "M4 Frame with a bad MIC PhyId %d \n", link->handle);
            break;
        }
        pal_phy_link_connected(link);
        break;
    // On the accepting side the link completes when message 4 is reported as sent, so the key is
    // set after that message and not on receipt of message 3.
    case PAL_EV_M4_SENT: pal_phy_link_connected(link); break;
    case PAL_EV_RESENT: start_sec_timer(link); break;
    case PAL_EV_HANDSHAKE_FAILED: pal_phy_link_disconnect(link, HCI_ERR_AUTH_FAILURE); break;
    case PAL_EV_CONN_TIMER: pal_phy_link_disconnect(link, HCI_ERR_ACCEPT_TIMEOUT); break;
    case PAL_EV_DISCONNECT:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        pal_phy_link_disconnect(link, HCI_ERR_LOCAL_HOST);
        break;
    case PAL_EV_LINK_LOST:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        pal_phy_link_stop_amp(link, HCI_ERR_LOCAL_HOST);
        break;
    default: break;
    }
}

void on_connected(pal_phy_link *link, UCHAR event)
{
    switch (event) {
    case PAL_EV_SUPERVISION_TIMEOUT:
        // The flag outlives this call: pal_phy_link_terminate and pal_phy_link_free read it to
        // report a timeout instead of a local disconnect.
        link->flags |= PAL_LF_SUPERVISION_TIMEOUT;
        pal_phy_link_disconnect(link, HCI_ERR_CONN_TIMEOUT);
        break;
    case PAL_EV_SUPERVISION_INTERVAL: pal_lsup_timer_start(link); break;
    case PAL_EV_DISCONNECT:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        pal_phy_link_disconnect(link, HCI_ERR_LOCAL_HOST);
        break;
    case PAL_EV_LINK_LOST:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        pal_phy_link_stop_amp(link, HCI_ERR_LOCAL_HOST);
        break;
    default: break;
    }
}

void on_disconnecting(pal_phy_link *link, UCHAR event)
{
    switch (event) {
    // One timer serves both waits and the sub-state tells them apart. In PAL_SUB_ENDING the peer's
    // removal was not reported in time and the network step follows; in PAL_SUB_NET_STOP the stop
    // itself was not reported.
    case PAL_EV_CONN_TIMER:
        if (link->sub_state == PAL_SUB_ENDING)
            pal_phy_link_stop_amp(link, link->end_reason);
        else if (link->sub_state == PAL_SUB_NET_STOP)
            net_given_up(link, link->end_reason);
        break;
    case PAL_EV_NET_STOPPED:
        ctx_of(link)->amp_net_active = 0;
        pal_phy_link_terminate(link, link->end_reason);
        break;
    // The teardown is already running, so only the flag and the reason change. The flag makes the
    // final step report the disconnect to the host.
    case PAL_EV_DISCONNECT:
        link->flags |= PAL_LF_LOCAL_DISCONNECT;
        link->end_reason = HCI_ERR_UNKNOWN_CONN_ID;
        break;
    // This is the report awaited after the peer's removal was requested; the next step is the
    // network.
    case PAL_EV_LINK_LOST: pal_phy_link_stop_amp(link, link->end_reason); break;
    default: break;
    }
}

pal_phy_link *link_by_record(pal_context *ctx, const UCHAR *payload)
{
    return pal_phy_link_find_by_addr(ctx, payload + PAL_OSE_MAC);
}

} // namespace

// ---- Common steps -------------------------------------------------------------------------------
void pal_phy_link_connected(pal_phy_link *link)
{
    pal_context *ctx = ctx_of(link);
    pal_timer_stop(ctx, &link->conn_timer);
    pal_timer_stop(ctx, &link->sec_timer);
    stop_flush_of(link);
    // The key has to be in place before the host is told that the link is up, or data could start
    // without it. A refusal ends the link instead.
    if (os_call_link(link, PAL_OS_SLOT_SET_KEY)) {
        pal_phy_link_disconnect(link, HCI_ERR_HW_FAILURE);
        return;
    }
    link->sub_state = PAL_SUB_CONNECTED;
    link->super_state = PAL_SS_CONNECTED;
    // Drops PAL_LF_REPORT_FAILURE, so a later end is no longer reported as a failed creation.
    link->flags = 0;
    pal_send_phy_link_complete(ctx, HCI_SUCCESS, link->handle);
    pal_lsup_timer_start(link);
    activity(ctx, 1);
}

void pal_phy_link_disconnect(pal_phy_link *link, UCHAR reason)
{
    pal_context *ctx = ctx_of(link);
    // The state changes before the OS is asked to remove the peer, so the resulting report reaches
    // on_disconnecting.
    link->super_state = PAL_SS_DISCONNECTING;
    link->sub_state = PAL_SUB_ENDING;
    link->end_reason = reason;
    // Reuses the connection timer. pal_timer_start restarts one that is still running, so an old
    // deadline cannot cut this wait short.
    start_conn_timer(link, DISCONNECT_WAIT_MS);
    pal_timer_stop(ctx, &link->lsup_timer);
    stop_flush_of(link);
    if (os_call_link(link, PAL_OS_SLOT_REMOVE_PEER))
        pal_phy_link_stop_amp(link, reason);
}

void pal_phy_link_stop_amp(pal_phy_link *link, UCHAR reason)
{
    pal_context *ctx = ctx_of(link);
    link->super_state = PAL_SS_DISCONNECTING;
    link->end_reason = reason;
    // Other links still need the network, so only this link ends and amp_net_active stays as it
    // is.
    if (pal_active_link_count(ctx, link->handle) > 0) {
        pal_phy_link_terminate(link, reason);
        return;
    }
    // The stop report is matched to its link by this sub-state, so it is set before the request
    // goes out.
    link->sub_state = PAL_SUB_NET_STOP;
    // For handle 0 the OS is not asked. Status 2 sends it down the same path as a refused stop.
    const UCHAR status = link->handle == 0 ? 2 : os_call_link(link, PAL_OS_SLOT_STOP_NETWORK);
    activity(ctx, 0);
    if (status)
        net_given_up(link, status);
    else
        start_conn_timer(link, STOP_AMP_WAIT_MS);
}

void pal_phy_link_terminate(pal_phy_link *link, UCHAR reason)
{
    pal_context *ctx = ctx_of(link);
    link->end_reason = reason;
    // Marked idle first, so that the link no longer counts as active while it is being ended.
    link->super_state = PAL_SS_IDLE;
    link->sub_state = PAL_SUB_ENDING;
    // During a reset the host gets the reset's completion in place of reports for the single
    // links.
    if (!ctx->reset_pending) {
        // At most one disconnect event is sent, and the timeout takes precedence. The creation
        // failure below is separate, so a link disconnected before it came up can send both.
        if (link->flags & PAL_LF_SUPERVISION_TIMEOUT)
            pal_send_disconn_phy_link_complete(ctx, 0, link->handle, HCI_ERR_CONN_TIMEOUT);
        else if (link->flags & PAL_LF_LOCAL_DISCONNECT)
            pal_send_disconn_phy_link_complete(ctx, 0, link->handle, HCI_ERR_LOCAL_HOST);
        if (link->flags & PAL_LF_REPORT_FAILURE)
            pal_send_phy_link_complete(ctx, reason, link->handle);
    }
    // The reset, command 0x0C03, completes only once the network is down. While it is still
    // active, reset_pending stays set for a later link's end.
    if (!ctx->amp_net_active && ctx->reset_pending) {
        const UCHAR status = HCI_SUCCESS;
        pal_send_cmd_complete(ctx, 0x0C03, &status, 1);
        ctx->reset_pending = 0;
    }
    pal_timer_stop(ctx, &link->conn_timer);
    pal_timer_stop(ctx, &link->sec_timer);
    pal_timer_stop(ctx, &link->lsup_timer);
    // Needs link->handle, so it has to run before the slot is zeroed.
    stop_flush_of(link);
    pal_phy_link_free(link);
}

int pal_phy_link_event(pal_phy_link *link, UCHAR event, const UCHAR *frame, ULONG length)
{
    // Returns 2 for a missing link and 0 otherwise, also when the state ignores the event. The
    // handler may have freed the link, so nothing reads it afterwards.
    if (!link)
        return 2;
    switch (link->super_state) {
    case PAL_SS_IDLE: on_idle(link, event); break;
    case PAL_SS_STARTING: on_starting(link, event); break;
    case PAL_SS_CONNECTING: on_connecting(link, event); break;
    case PAL_SS_SECURING: on_securing(link, event, frame, length); break;
    case PAL_SS_CONNECTED: on_connected(link, event); break;
    case PAL_SS_DISCONNECTING: on_disconnecting(link, event); break;
    default: break;
    }
    return 0;
}

ULONG pal_post_link_event(pal_phy_link *link, ULONG kind, UCHAR code, const UCHAR *frame, ULONG length)
{
    UCHAR rec[PAL_OS_EVENT_LEN] = {};
    if (length > PAL_OS_EVENT_FRAME_MAX)
        return HCI_ERR_INVALID_PARAMS;
    rec[PAL_OSE_CODE] = code;
    // The record carries the peer address and not the link pointer. The worker looks the link up
    // again, so a link freed in the meantime is not reached through a stale pointer.
    if (link->remote_addr)
        std::memcpy(rec + PAL_OSE_MAC, link->remote_addr, 6);
    pal_put_le16(rec + PAL_OSE_FRAME_LEN, static_cast<USHORT>(length));
    if (length)
        std::memcpy(rec + PAL_OSE_FRAME, frame, length);
    // The queue copies the payload, so the local buffer may go out of scope. A failed allocation
    // is passed back as a nonzero result.
    return MpPalQueueRecord(ctx_of(link), kind, code, rec, sizeof rec);
}

// ---- OS events ----------------------------------------------------------------------------------
int pal_os_event(pal_context *ctx, UCHAR code, const UCHAR *payload)
{
    if (!payload)
        return 3;
    const UCHAR flag = payload[PAL_OSE_FLAG];
    // Returns 1 when no link has the address in the record, while by_state below returns 3 when no
    // link is in the sub-state.
    auto by_addr = [&](UCHAR event, const UCHAR *frame = nullptr, ULONG length = 0) {
        pal_phy_link *link = link_by_record(ctx, payload);
        if (!link)
            return 1;
        pal_phy_link_event(link, event, frame, length);
        return 0;
    };
    auto by_state = [&](UCHAR subState, UCHAR event) {
        pal_phy_link *link = pal_phy_link_find_by_state(ctx, subState);
        if (!link)
            return 3;
        pal_phy_link_event(link, event, nullptr, 0);
        return 0;
    };
    switch (code) {
    case PAL_OS_PORT_CREATED:
        if (flag) {
            ctx->state = PAL_STATE_PORT_FAILED;
            return 0;
        }
        // This state also releases the HCI commands that the worker has been putting back on the
        // queue.
        ctx->state = PAL_STATE_READY;
        ctx->amp_port_id = pal_get_le32(payload + PAL_OSE_PORT_ID);
        std::memcpy(ctx->own_addr, payload + PAL_OSE_MAC, 6);
        pal_amp_info_init(ctx);
        return 0;
    case PAL_OS_PORT_DELETED:
        ctx->state = flag ? PAL_STATE_PORT_DELETE_FAILED : PAL_STATE_INITIAL;
        // A port that is gone has no number: the next request creates one.
        if (!flag)
            ctx->amp_port_id = 0;
        return 0;
    case PAL_OS_NET_STARTED: return by_state(PAL_SUB_NET_START, PAL_EV_NET_STARTED);
    case PAL_OS_NET_START_FAILED: return by_state(PAL_SUB_NET_START, PAL_EV_NET_START_FAILED);
    case PAL_OS_NET_STOPPED: return by_state(PAL_SUB_NET_STOP, PAL_EV_NET_STOPPED);
    case PAL_OS_CONN_TIMER: return by_addr(PAL_EV_CONN_TIMER);
    case PAL_OS_RESENT: return by_addr(PAL_EV_RESENT);
    case PAL_OS_GIVEN_UP: return by_addr(PAL_EV_HANDSHAKE_FAILED);
    case PAL_OS_SUPERVISION_TIMEOUT: return by_addr(PAL_EV_SUPERVISION_TIMEOUT);
    case PAL_OS_SUPERVISION_INTERVAL: return by_addr(PAL_EV_SUPERVISION_INTERVAL);
    case PAL_OS_PEER_LOST:
        if (pal_get_le16(payload + PAL_OSE_REASON) == 6) {
            pal_send_amp_status_change(ctx, AMP_STATUS_NONE);
            // The stored AMP information has to agree with the status event just sent, so the two
            // change together here and in the cases below.
            ctx->amp_info[PAL_AI_AMP_STATUS] = AMP_STATUS_NONE;
        }
        return by_addr(PAL_EV_LINK_LOST);
    case PAL_OS_PEER_RESULT: return by_addr(flag ? PAL_EV_PEER_CONNECT_FAILED : PAL_EV_PEER_CONNECTED);
    case PAL_OS_AMP_AVAILABLE:
        pal_send_amp_status_change(ctx, AMP_STATUS_FULL);
        ctx->amp_info[PAL_AI_AMP_STATUS] = AMP_STATUS_FULL;
        ctx->state = PAL_STATE_READY;
        return 0;
    case PAL_OS_M4_SENT: return by_addr(PAL_EV_M4_SENT);
    case PAL_OS_M1_RECEIVED:
    case PAL_OS_M2_RECEIVED:
    case PAL_OS_M3_RECEIVED:
    case PAL_OS_M4_RECEIVED: {
        const ULONG length = pal_get_le16(payload + PAL_OSE_FRAME_LEN);
        // The length comes from the payload itself, so it is checked against the frame area before
        // a handler reads that many bytes.
        if (length > PAL_OS_EVENT_FRAME_MAX)
            return 3;
        static const UCHAR events[] = {PAL_EV_M1_RECEIVED, PAL_EV_M2_RECEIVED, PAL_EV_M3_RECEIVED,
                                       PAL_EV_M4_RECEIVED};
        // The index relies on the four receive codes being consecutive and in the same order as
        // the table.
        return by_addr(events[code - PAL_OS_M1_RECEIVED], payload + PAL_OSE_FRAME, length);
    }
    case PAL_OS_AMP_UNAVAILABLE:
        pal_send_amp_status_change(ctx, AMP_STATUS_NONE);
        ctx->amp_info[PAL_AI_AMP_STATUS] = AMP_STATUS_NONE;
        return 0;
    case PAL_OS_AMP_SUSPENDED:
        pal_send_amp_status_change(ctx, AMP_STATUS_NONE);
        ctx->amp_info[PAL_AI_AMP_STATUS] = AMP_STATUS_NONE;
        // Leaving the ready state makes the worker hold HCI commands until the AMP is resumed.
        ctx->state = PAL_STATE_INITIAL;
        // A failed deregistration is remembered, so that the resume can try it again before it
        // registers anew.
        ctx->stack_dereg_failed = BtKernDeregister(ctx) != 0;
        pal_msgq_disable(ctx);
        pal_msgq_drain(ctx);
        return 0;
    case PAL_OS_AMP_RESUMED:
        pal_msgq_enable(ctx);
        if (ctx->stack_dereg_failed) {
            // Returning here leaves the flag set and the state not ready, so the next resume
            // repeats the attempt.
            if (BtKernDeregister(ctx) != 0)
                return 1;
            ctx->stack_dereg_failed = 0;
        }
        BtKernReregister(ctx);
        pal_send_amp_status_change(ctx, AMP_STATUS_FULL);
        ctx->amp_info[PAL_AI_AMP_STATUS] = AMP_STATUS_FULL;
        ctx->state = PAL_STATE_READY;
        return 0;
    default: return 0;
    }
}

// ---- Timer list --------------------------------------------------------------------------------
namespace {
// A stopped or zeroed timer has null pointers and is not on the list. The neighbours must also
// point back at it, so half-set links do not count as running.
bool on_list(const pal_timer *t) { return t->next && t->prev && t->next->prev == t && t->prev->next == t; }

// The caller holds the lock and has made sure that the timer is on the list. The null pointers are
// what mark it as stopped.
void unlink_timer(pal_timer *t)
{
    t->prev->next = t->next;
    t->next->prev = t->prev;
    t->next = t->prev = nullptr;
}
} // namespace

int pal_timer_list_init(pal_context *ctx)
{
    pal_timer_list *l = &ctx->timers;
    // A second initialisation would empty the list under running timers, so it is refused.
    if (l->initialised) {
        pal_dbg(PAL_DBG_PAL, "PAL timer has already inited\n");
        return 1;
    }
    std::memset(static_cast<void *>(&l->head), 0, sizeof l->head);
    // The list is a ring, and an empty one is the head pointing to itself. Inserting and removing
    // then need no special case at either end.
    l->head.next = l->head.prev = &l->head;
    KeInitializeSpinLock(&l->lock);
    l->clock = 0;
    l->initialised = 1;
    return 0;
}

int pal_timer_start(pal_context *ctx, ULONG periodMs, pal_timer_fn callback, PVOID context,
                    pal_timer_node *node)
{
    if (!node || !callback)
        return 1;
    pal_timer_list *l = &ctx->timers;
    // Before initialisation the lock and the list head are not usable.
    if (!l->initialised)
        return 1;
    KIRQL irql;
    KeAcquireSpinLock(&l->lock, &irql);
    pal_timer *t = &node->timer;
    // A running timer starts over from now.
    if (on_list(t))
        unlink_timer(t);
    t->context = context;
    t->callback = callback;
    t->period = periodMs;
    t->start = l->clock;
    // Inserts at the front. A ring whose first node does not point back at the head is left
    // untouched.
    if (l->head.next->prev == &l->head) {
        t->next = l->head.next;
        t->prev = &l->head;
        l->head.next->prev = t;
        l->head.next = t;
    }
    KeReleaseSpinLock(&l->lock, irql);
    return 0;
}

// Stopping a timer that is not running does nothing, so the teardown steps may repeat it. It does
// not wait for a callback that the tick has already taken off the list.
void pal_timer_stop(pal_context *ctx, pal_timer_node *node)
{
    pal_timer_list *l = &ctx->timers;
    if (!node || !l->initialised)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&l->lock, &irql);
    if (on_list(&node->timer))
        unlink_timer(&node->timer);
    KeReleaseSpinLock(&l->lock, irql);
}

int pal_timer_is_running(pal_context *ctx, pal_timer_node *node)
{
    pal_timer_list *l = &ctx->timers;
    if (!l->initialised)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&l->lock, &irql);
    const int running = on_list(&node->timer);
    KeReleaseSpinLock(&l->lock, irql);
    // The lock is already released, so the answer may be out of date by the time the caller acts
    // on it.
    return running;
}

void pal_timer_tick(pal_timer_list *l)
{
    if (!l->initialised)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&l->lock, &irql);
    l->clock += TICK_MS;
    // Fixed for the whole pass: a timer restarted by a callback has start equal to now and waits
    // for a later tick. With a period of 0 it would expire again in this same pass.
    const ULONGLONG now = l->clock;
    // Expired timers are taken off the list one at a time and their
    // callbacks run with the lock released: a callback sends frames and
    // events, and may start or stop timers itself.
    for (;;) {
        pal_timer *expired = nullptr;
        // Scans from the head again after each callback, because the list may have changed while
        // the lock was free.
        for (pal_timer *t = l->head.next; t != &l->head; t = t->next) {
            if (!t->callback)
                break;
            // A timer started at clock 100 with period 1500 expires when the clock reaches 1600,
            // 30 ticks later.
            if (now - t->start >= t->period) {
                expired = t;
                break;
            }
        }
        if (!expired)
            break;
        // Taken off before the callback runs, which makes the timer one-shot and lets the callback
        // start it again.
        unlink_timer(expired);
        // Copied under the lock, since the timer may be restarted with other values once the lock
        // is released.
        const pal_timer_fn fn = expired->callback;
        PVOID context = expired->context;
        // A spin lock cannot be taken twice by the same holder, so a callback that starts or stops
        // a timer would hang if this were kept.
        KeReleaseSpinLock(&l->lock, irql);
        fn(context);
        KeAcquireSpinLock(&l->lock, &irql);
    }
    KeReleaseSpinLock(&l->lock, irql);
}

void pal_flush_timer_start(pal_context *ctx)
{
    // Runs for 1000 ms, or 20 ticks. The expiry reads ctx->flush_handle at that time, so the
    // handle must stay set until then.
    ctx->flush_timer.id = PAL_TIMER_FLUSH;
    pal_timer_start(ctx, 1000, flush_timer_expired, ctx, &ctx->flush_timer);
}
