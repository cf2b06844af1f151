// HTC receive: the demultiplexer of both download pipes, the control
// messages, trailers and the firmware's watchdog pattern.
#include <cstring>
#include "htc/htc/htc.h"
#include "htc/htc/htc_wire.h"
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/include/osdep.h"

namespace {

// Within this file the lock is dropped before a waiter is woken and before a receive callback
// runs. A woken connect takes this same lock at once, and a callback is free to call back into
// HTC.
void ctrl_lock(HtcTarget *htc) { qfw_os_spin_lock(&htc->CtrlLock); }
void ctrl_unlock(HtcTarget *htc) { qfw_os_spin_unlock(&htc->CtrlLock); }

// Must run before any header is read. Parsed as a header, 00 C6 00 00 would be endpoint 0 with
// flags C6, and since C6 has bit 02 set it would pass for a control frame with a trailer.
bool is_watchdog(const UCHAR *p, ULONG len)
{
    return len >= 4 && p[0] == 0x00 && p[1] == 0xC6 && p[2] == 0x00 && p[3] == 0x00;
}

// Consumes the buffer, so callers return its -1 directly and must not touch the frame again.
int drop_malformed(HtcTarget *htc, wbuf *buffer, const char *why)
{
    DbgPrint("%s: malformed frame (%s) dropped\n", "HTCRxCompletionHandler", why);
    InterlockedIncrement(&htc->MalformedRx);
    wbuf_free(buffer);
    return -1;
}

// A response is accepted only while HTCStart has armed HTC_PENDING_CONFIG_PIPE. One that is too
// short changes nothing, so the waiter stays armed until its sleep ends.
void process_config_pipe_response(HtcTarget *htc, const UCHAR *msg, ULONG length)
{
    if (length < HTC_CONFIG_PIPE_RESPONSE_LENGTH)
        return;
    ctrl_lock(htc);
    bool mine = htc->PendingRequest == HTC_PENDING_CONFIG_PIPE;
    if (mine) {
        htc->ConfigPipeRspStatus = msg[3];
        // Clearing the request is how HTCStart learns that it was answered; it does not look at
        // the result of its sleep.
        htc->PendingRequest = 0;
    } else {
        htc->DroppedRsp++;
    }
    ctrl_unlock(htc);
    // A response nobody asked for must not wake the queue, because a connect may be sleeping on
    // the same one.
    if (mine)
        qfw_os_wake_waitq(&htc->ResponseEvent);
}

// Takes the message with its HTC header already pulled off. The caller keeps the buffer and frees
// it afterwards, so handlers must copy out what they need.
void process_control(HtcTarget *htc, const UCHAR *msg, ULONG length)
{
    // Two bytes are enough for the message id; each handler checks the length of its own fields.
    // Bytes 00 03, for example, give id 3, a connect response.
    if (length < 2)
        return;
    switch (htc_get_be16(msg)) {
    case HTC_MSG_READY:
        HTCProcessTargetReady(htc, msg, length);
        break;
    case HTC_MSG_CONNECT_SERVICE_RESPONSE:
        HTCProcessConnectResponse(htc, msg, length);
        break;
    case HTC_MSG_CONFIG_PIPE_RESPONSE:
        process_config_pipe_response(htc, msg, length);
        break;
    default:
        break; // unknown ids are ignored
    }
}

// The firmware crashed: while the gate is open, ask for a recovery and tell
// WMI through its receive callback with the exception id.
void fw_exception(HtcTarget *htc, wbuf *buffer)
{
    if (!HTCGetRxGate()) {
        wbuf_free(buffer);
        return;
    }
    MpUsbNotifyFwException(htc->hif);
    HtcEndpoint *wmi = nullptr;
    // The slot is searched for because the target chooses which endpoint WMI gets. Callback and
    // context are copied under one hold of the lock, so a concurrent connect or restart cannot mix
    // an old one with a new one.
    ctrl_lock(htc);
    for (int i = 1; i < ENDPOINT_MAX && !wmi; ++i)
        if (htc->EndPoint[i].ServiceID == WMI_CONTROL_SVC)
            wmi = &htc->EndPoint[i];
    HTC_EP_RECV_PKT recv = wmi ? wmi->Recv : nullptr;
    PVOID ctx = wmi ? wmi->Context : nullptr;
    ctrl_unlock(htc);
    if (wmi)
        DbgPrint("%s_%d: Find out the endpoint id is %d\n", __func__, __LINE__, wmi->Id);
    // The callback takes over the buffer; without one it is freed here. The id 99 lies outside the
    // table's 0 to 21, so it cannot be mistaken for a real endpoint.
    if (recv) {
        recv(ctx, buffer, HTC_EP_FW_EXCEPTION);
    } else {
        DbgPrint("EpRecv callback is not registered! HTC is going to free the net buffer.\n");
        wbuf_free(buffer);
    }
}

// 00 C6 00 00: a bare pattern is a crash; followed by a control header
// carrying a ready message it is the firmware coming back after a restart.
int process_watchdog(HtcTarget *htc, wbuf *buffer)
{
    // Data pointer and length are read again after the pull, so both describe what follows the
    // pattern. The shortest restart frame is 4 + 8 + 6 = 18 bytes: pattern, header and ready
    // message.
    qfw_nbuf_pull_head(buffer, 4);
    const UCHAR *h = buffer->data;
    ULONG len = buffer->pkt_len;
    if (len >= HTC_HDR_LENGTH && h[HTC_HDR_EP] == ENDPOINT0 && h[HTC_HDR_FLAGS] == 0) {
        ULONG payload = htc_get_be16(h + HTC_HDR_PAYLOAD_LEN);
        // The length test above keeps len - HTC_HDR_LENGTH from wrapping below zero. A frame that
        // fails any of these tests is treated as a crash.
        if (payload >= HTC_READY_MIN_LENGTH && payload <= len - HTC_HDR_LENGTH &&
            htc_get_be16(h + HTC_HDR_LENGTH) == HTC_MSG_READY) {
            DbgPrint("%s_%d: Message for HTC ready\n", __func__, __LINE__);
            HTCProcessTargetReady(htc, h + HTC_HDR_LENGTH, payload);
            wbuf_free(buffer);
            return 0;
        }
    }
    DbgPrint("%s_%d: ##### Exception ! Need check ! #####\n", __func__, __LINE__);
    fw_exception(htc, buffer);
    return 0;
}

} // namespace

// Reached both from an ordinary control frame and from the watchdog path after a restart. Bytes
// 0-1 hold the id, 2-3 the credits and 4-5 the credit size, hence the minimum of 6.
void HTCProcessTargetReady(HtcTarget *htc, const UCHAR *msg, ULONG length)
{
    if (!htc || length < HTC_READY_MIN_LENGTH)
        return;
    ctrl_lock(htc);
    htc->TargetCredits = htc_get_be16(msg + 2);
    htc->TargetCreditSize = htc_get_be16(msg + 4);
    // A non-zero service marks slot 0 as in use; HTCSendPkt refuses an endpoint whose service is
    // 0.
    htc->EndPoint[ENDPOINT0].ServiceID = HTC_CTRL_SVC;
    htc->EndPoint[ENDPOINT0].MaxMsgSize = HTC_CTRL_MAX_MSG;
    // The state is set before the event is released, because the woken thread reads it to tell a
    // ready target from a removed one.
    htc->htc_rdy_state = HTC_RDY_READY;
    ctrl_unlock(htc);
    qfw_os_mutex_release(&htc->ReadyEvent);
    DbgPrint("[%s %d] wakeup mutex HTCWaitForHtcRdy!\n", __func__, __LINE__);
}

// Moves the connection from the provisional slot HTCConnectService claimed to the endpoint the
// target assigned. Any response matching the pending request, even a refusal, ends the wait; a
// short or unmatched one leaves it running.
int HTCProcessConnectResponse(HtcTarget *htc, const UCHAR *msg, ULONG length)
{
    if (!htc || length < HTC_CONNECT_RESPONSE_LENGTH)
        return -1;
    USHORT svc = htc_get_be16(msg + 2);
    UCHAR status = msg[4];
    UCHAR assigned = msg[5];
    USHORT maxMsg = htc_get_be16(msg + 6);
    ctrl_lock(htc);
    if (htc->PendingRequest != svc || svc == HTC_PENDING_CONFIG_PIPE || svc == 0) {
        // No connect of this service waits: too late, or never asked.
        htc->DroppedRsp++;
        ctrl_unlock(htc);
        DbgPrint("%s: response for svc %x matches no request\n", __func__, svc);
        return -1;
    }
    int rc = 0;
    // Slot 0 belongs to the control endpoint, so neither the provisional nor the assigned index
    // may be 0. Either pointer is null when its index is out of range, and the test below then
    // refuses the response.
    int slot = htc->PendingSlot;
    HtcEndpoint *prov = slot > 0 && slot < ENDPOINT_MAX ? &htc->EndPoint[slot] : nullptr;
    HtcEndpoint *dst = assigned > 0 && assigned < ENDPOINT_MAX ? &htc->EndPoint[assigned] : nullptr;
    if (status != 0) {
        rc = 19;
    } else if (!prov || prov->ServiceID != svc || !dst ||
               (dst != prov && dst->ServiceID != 0 && dst->ServiceID != svc)) {
        // An endpoint outside the table, or one another service holds.
        DbgPrint("%s: svc %x assigned unusable endpoint %d\n", __func__, svc, assigned);
        rc = 19;
    }
    if (rc != 0) {
        htc->ConnectRspEpId = -1;
    } else {
        // Copied first because the provisional slot may be cleared before the destination is
        // filled. If the connect claimed slot 21 and the target assigns 1, slot 21 becomes free
        // and slot 1 receives the callbacks and pipes.
        HtcEndpoint p = *prov;
        if (dst != prov) {
            prov->ServiceID = 0;
            prov->Context = nullptr;
            prov->TxComplete = nullptr;
            prov->Recv = nullptr;
            prov->UL_PipeID = prov->DL_PipeID = 0;
        }
        dst->ServiceID = p.ServiceID;
        dst->Context = p.Context;
        dst->TxComplete = p.TxComplete;
        dst->Recv = p.Recv;
        dst->UL_PipeID = p.UL_PipeID;
        dst->DL_PipeID = p.DL_PipeID;
        dst->MaxMsgSize = maxMsg;
        dst->Id = assigned;
        dst->Target = htc;
        dst->CreditSize = htc->TargetCreditSize;
        // The division rounds down and has a floor of 1: a 1500-byte maximum with 512-byte credits
        // gives 2, and 300 bytes gives 0, stored as 1. A zero credit size skips the division.
        USHORT per = htc->TargetCreditSize ? static_cast<USHORT>(maxMsg / htc->TargetCreditSize) : 1;
        dst->CreditsPerMsg = per ? per : 1;
        htc->ConnectRspEpId = assigned;
    }
    // Cleared under the lock and before the wake, so the sleeping connect sees its request
    // answered when it looks.
    htc->PendingRequest = 0;
    ctrl_unlock(htc);
    qfw_os_wake_waitq(&htc->ResponseEvent);
    return rc;
}

// Walks the records at the end of the payload, then cuts the trailer off the buffer. The HTC
// header must still be in front, since both lengths are read from it.
int HTCProcessTrailer(HtcTarget *htc, wbuf *buffer)
{
    (void)htc;
    if (!buffer || !buffer->data || buffer->pkt_len < HTC_HDR_LENGTH)
        return HTC_TRAILER_MALFORMED;
    const UCHAR *h = buffer->data;
    ULONG payload = htc_get_be16(h + HTC_HDR_PAYLOAD_LEN);
    ULONG tlen = h[HTC_HDR_CONTROL0];
    // Both lengths come from the target: the trailer must lie in the
    // payload and the payload in the buffer.
    if (payload > static_cast<ULONG>(buffer->pkt_len - HTC_HDR_LENGTH) || tlen > payload)
        return HTC_TRAILER_MALFORMED;
    // The trailer is the last tlen bytes of the payload. With a payload of 20 and a trailer of 8
    // it starts 8 + 12 = 20 bytes into the frame.
    const UCHAR *t = h + HTC_HDR_LENGTH + payload - tlen;
    ULONG left = tlen;
    int rc = 0;
    while (left > 0) {
        // Each record is an id byte, a length byte and that many data bytes. With 6 bytes left a
        // length of 4 fits and 5 is malformed; testing left first keeps t[1] from being read past
        // the end.
        if (left < 2 || t[1] > left - 2) {
            rc = HTC_TRAILER_MALFORMED;
            break;
        }
        UCHAR id = t[0];
        ULONG rlen = t[1];
        if (id == HTC_RECORD_CREDITS) {
            // Entries are 4 bytes each and begin with an endpoint number; a remainder shorter than
            // 4 is ignored. The numbers are range-checked, but no credit count is updated.
            for (ULONG k = 0; k + 4 <= rlen; k += 4) {
                if (t[2 + k] >= ENDPOINT_MAX) {
                    DbgPrint("Assertion failed! %s:%s %s:%d\n", "0", "HTCProcessCreditRpt", __FILE__,
                             __LINE__);
                    break;
                }
            }
        }
        t += 2 + rlen;
        left -= 2 + rlen;
    }
    if (tlen < buffer->pkt_len)
        wbuf_trim(buffer, tlen);
    return rc;
}

// Takes ownership of the buffer on every path: it is freed or handed to a receive callback,
// whatever the return value. The caller must not use it afterwards.
int HTCRxCompletionHandler(PVOID context, wbuf *buffer, UCHAR pipe)
{
    (void)pipe;
    auto *htc = static_cast<HtcTarget *>(context);
    if (!buffer)
        return -1;
    if (!htc || !buffer->data) {
        wbuf_free(buffer);
        return -1;
    }
    const UCHAR *h = buffer->data;
    ULONG len = buffer->pkt_len;
    // Comes before the length check because a bare pattern is only 4 bytes long and would
    // otherwise be dropped as short.
    if (is_watchdog(h, len))
        return process_watchdog(htc, buffer);
    if (len < HTC_HDR_LENGTH)
        return drop_malformed(htc, buffer, "short");
    HTC_ENDPOINT_ID ep = h[HTC_HDR_EP];
    UCHAR flags = h[HTC_HDR_FLAGS];
    ULONG payload = htc_get_be16(h + HTC_HDR_PAYLOAD_LEN);
    if (ep >= ENDPOINT_MAX) {
        DbgPrint(" HTCRxCompletionHandler: invalid EndpointID=%d\n", ep);
        wbuf_free(buffer);
        return -1;
    }
    if (payload > len - HTC_HDR_LENGTH)
        return drop_malformed(htc, buffer, "payload length");
    // Bytes after the payload are not the frame's.
    if (payload < len - HTC_HDR_LENGTH)
        wbuf_trim(buffer, len - HTC_HDR_LENGTH - payload);

    if (ep == ENDPOINT0) {
        int rc = 0;
        // A control message is parsed only when no flag is set. With the trailer flag, just the
        // trailer is checked and the payload is not dispatched.
        if (flags == 0) {
            qfw_nbuf_pull_head(buffer, HTC_HDR_LENGTH);
            process_control(htc, buffer->data, buffer->pkt_len);
        } else if (flags & HTC_FLAGS_RECV_TRAILER) {
            wyn_dprintf("recv a trailer!!!!!!!!!!!!!!!!!!!!!");
            if (HTCProcessTrailer(htc, buffer) != 0)
                rc = -1;
        }
        wbuf_free(buffer);
        return rc;
    }

    // The trim above made the payload end where the buffer ends, so cutting the trailer's length
    // off the tail removes exactly the trailer. It has to happen before the header is pulled.
    if ((flags & HTC_FLAGS_RECV_TRAILER) && HTCProcessTrailer(htc, buffer) != 0)
        return drop_malformed(htc, buffer, "trailer");
    qfw_nbuf_pull_head(buffer, HTC_HDR_LENGTH);
    // A firmware restart clears and a connect fills the slot under the
    // control lock: the handler and its context are taken as one pair.
    HtcEndpoint *e = &htc->EndPoint[ep];
    ctrl_lock(htc);
    HTC_EP_RECV_PKT recv = e->Recv;
    PVOID ctx = e->Context;
    ctrl_unlock(htc);
    if (recv) {
        recv(ctx, buffer, ep);
    } else {
        DbgPrint("EpRecv callback is not registered! HTC is going to free the net buffer.\n");
        wbuf_free(buffer);
    }
    return 0;
}
