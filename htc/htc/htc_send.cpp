// HTC: creation, the ready wait, service connection, the transmit rings and
// their throttle, transmit completion and removal.
#include <cstring>
#include "htc/htc/htc.h"
#include "htc/htc/htc_wire.h"
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

// A copy of the upper layer's callbacks, shared by all HTC instances of one driver load. A null
// create or removed entry is skipped where it would be called.
HTC_INIT_INFO g_upper;
UCHAR g_htc_initialised;
// Accessed with interlocked operations alone, as the receive path reads it without holding a lock.
volatile LONG g_rx_gate = 1;

// A frame dropped on a full ring carries this mark in its status word.
constexpr ULONG HTC_WBUF_DROPPED = 0x2;
constexpr ULONG HTC_CTRL_MSG_BUFFER = 50;
// Matches the 8-byte header that HTCIssueSend pushes in front of the message.
constexpr ULONG HTC_MSG_HEADROOM = 8;

void ctrl_lock(HtcTarget *htc) { qfw_os_spin_lock(&htc->CtrlLock); }
void ctrl_unlock(HtcTarget *htc) { qfw_os_spin_unlock(&htc->CtrlLock); }
void tx_lock(HtcTarget *htc) { qfw_os_spin_lock(&htc->TxLock); }
void tx_unlock(HtcTarget *htc) { qfw_os_spin_unlock(&htc->TxLock); }

// The cast turns a negative id into a huge number, so one comparison rejects both ends: 0 to 21
// pass, while -1 and 99 fail.
bool valid_ep(HTC_ENDPOINT_ID ep) { return static_cast<unsigned>(ep) < ENDPOINT_MAX; }

// Called with the control lock held. A zero service is what marks the slot free. The ring indices
// and the throttle level are left alone, so the slot's ring should be empty before this is used.
void clear_slot(HtcEndpoint *e)
{
    e->ServiceID = 0;
    e->Context = nullptr;
    e->TxComplete = nullptr;
    e->Recv = nullptr;
    e->UL_PipeID = e->DL_PipeID = 0;
    e->MaxMsgSize = 0;
}

// A control message of length bytes in a fresh message buffer, or null.
wbuf *ctrl_msg(HtcTarget *htc, ULONG capacity, ULONG length)
{
    wbuf *b = MpAllocRxMsgWbuf(htc->OsBlock, capacity, HTC_MSG_HEADROOM, 0);
    if (!b)
        return nullptr;
    UCHAR *p = qfw_nbuf_put_tail(b, length);
    if (!p) {
        wbuf_free(b);
        return nullptr;
    }
    // Fields that the callers do not write go out as zero instead of old buffer contents.
    std::memset(p, 0, length);
    return b;
}

// Arms the wait for the answer to request; a previous answer that came too
// late must not satisfy it.
void expect_answer(HtcTarget *htc, USHORT request, int slot)
{
    // Must be called before the request is sent, otherwise an answer arriving quickly would find
    // nothing pending and be dropped. The id starts at -1, so an unanswered connect cannot pick up
    // the id of an earlier one.
    ctrl_lock(htc);
    htc->PendingRequest = request;
    htc->PendingSlot = slot;
    htc->ConnectRspEpId = -1;
    qfw_os_reset_waitq(&htc->ResponseEvent);
    ctrl_unlock(htc);
}

// A frame that will not reach the target goes back to its endpoint's
// owner, marked dropped, as a sent one would: the owner may hold more than
// the buffer for it. Called without the transmit lock.
void give_back(HtcEndpoint *e, HTC_ENDPOINT_ID id, wbuf *b)
{
    b->status |= HTC_WBUF_DROPPED;
    if (e->TxComplete)
        e->TxComplete(e->Context, b, id);
    else
        wbuf_free(b);
}

// Gives a snapshot: the rings may change as soon as the lock is dropped. That is enough to decide
// whether a scan is worth starting.
bool any_ring_busy(HtcTarget *htc)
{
    bool busy = false;
    tx_lock(htc);
    for (int i = ENDPOINT_MAX - 1; i >= 0 && !busy; --i)
        busy = htc->EndPoint[i].TxCount != 0;
    tx_unlock(htc);
    return busy;
}

// Pairs with ready_wait_leave. The first waiter clears the idle event, and the count and the clear
// share one hold of the lock so that a removal cannot see a waiter with the event still set for
// none.
void ready_wait_enter(HtcTarget *htc)
{
    ctrl_lock(htc);
    if (htc->ReadyWaiters++ == 0)
        KeClearEvent(&htc->ReadyIdle);
    ctrl_unlock(htc);
}

void ready_wait_leave(HtcTarget *htc)
{
    ctrl_lock(htc);
    bool last = --htc->ReadyWaiters == 0;
    ctrl_unlock(htc);
    // A removal waiting for this may free the instance once it is set:
    // nothing of it is touched afterwards.
    if (last)
        KeSetEvent(&htc->ReadyIdle, 0, FALSE);
}

} // namespace

// Any non-zero argument is stored as 1. The getter's OR with 0 changes nothing and serves as an
// atomic read.
void HTCSetRxGate(UCHAR open) { InterlockedExchange(&g_rx_gate, open ? 1 : 0); }
UCHAR HTCGetRxGate() { return InterlockedOr(&g_rx_gate, 0) ? 1 : 0; }

// Takes effect once per driver load; further calls return without changing the callbacks. The
// structure is copied, so the caller need not keep it.
void HTCInit(const HTC_INIT_INFO *info)
{
    if (g_htc_initialised)
        return;
    g_htc_initialised = 1;
    if (info)
        g_upper = *info;
    HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
    HIFRegisterCallbacks(&ops);
}

void HTCUnload()
{
    // Without this the next HTCInit would return early and register nothing.
    g_htc_initialised = 0;
    g_upper = HTC_INIT_INFO{};
}

// Builds the instance, hooks it into HIF and then hands it to the upper layer, whose result
// becomes the return value. A null osBlock takes the same failure path as a failed allocation.
int HTCCreate(HifHandle *hif, wyn_hw_os_block *osBlock)
{
    auto *htc = static_cast<HtcTarget *>(osBlock ? qfw_os_mem_alloc(osBlock, sizeof(HtcTarget)) : nullptr);
    if (!htc) {
        DbgPrint("Unable to allocate memory for HTC instance.\n");
        return -1;
    }
    // Zero is a meaningful start: every slot is free, the rings are empty, the ready state is
    // HTC_RDY_INITIAL and no request is pending.
    std::memset(htc, 0, sizeof *htc);
    qfw_os_spinlock_init(&htc->CtrlLock);
    qfw_os_spinlock_init(&htc->TxLock);
    htc->OsBlock = osBlock;
    htc->Adapter = osBlock->Adapter;
    for (int i = 0; i < ENDPOINT_MAX; ++i) {
        // Each slot carries its own index and owner from the start; clear_slot leaves both in
        // place.
        htc->EndPoint[i].Id = i;
        htc->EndPoint[i].Target = htc;
    }
    HIF_CALLBACKS cb{htc, HTCRxCompletionHandler, HTCTxCompletionHandler};
    HIFPostInit(hif, htc, &cb);
    qfw_os_init_waitq(&htc->ResponseEvent);
    htc->hif = hif;
    // Created taken: the ready wait blocks until the ready message releases it.
    KeInitializeEvent(&htc->ReadyEvent.event, SynchronizationEvent, FALSE);
    // Starts signalled because no thread is waiting yet, so a removal at this point would not
    // block on it.
    KeInitializeEvent(&htc->ReadyIdle, NotificationEvent, TRUE);
    htc->ConnectRspEpId = -1;
    HtcEndpoint *ep0 = &htc->EndPoint[ENDPOINT0];
    HIFGetDefaultPipe(hif, &ep0->UL_PipeID, &ep0->DL_PipeID);
    DbgPrint("[Default Pipe]UL: %x, DL: %x\n", ep0->UL_PipeID, ep0->DL_PipeID);
    return g_upper.create ? g_upper.create(osBlock, htc) : 0;
}

// A null upperData keeps the 8 bytes already stored; otherwise the caller must supply all 8.
void HTCBind(HtcTarget *htc, MP_ADAPTER *adapter, wyn_hw_os_block *osBlock, const UCHAR upperData[8])
{
    if (!htc)
        return;
    htc->Adapter = adapter;
    htc->OsBlock = osBlock;
    if (upperData)
        std::memcpy(htc->UpperData, upperData, sizeof htc->UpperData);
}

HifHandle *HTCGetHif(HtcTarget *htc) { return htc ? htc->hif : nullptr; }

// Starts HIF and blocks until the ready message, a removal or a timeout. Returns 0 when ready and
// -1 otherwise. The enter and leave calls bracket all use of the instance, which a removal relies
// on before it lets the instance go.
int HTCWaitForHtcRdy(HtcTarget *htc)
{
    if (!htc)
        return -1;
    ready_wait_enter(htc);
    // A second wait is a firmware restart: the old firmware's endpoints are
    // void and every service is connected again.
    ctrl_lock(htc);
    if (htc->htc_rdy_state == HTC_RDY_READY) {
        // The transmit lock is taken inside the control lock here. Taking them in the opposite
        // order elsewhere could deadlock. Slots with queued frames are kept, because the send scan
        // skips a slot whose service is 0 and would leave those frames stuck.
        tx_lock(htc);
        for (int i = 1; i < ENDPOINT_MAX; ++i)
            if (htc->EndPoint[i].TxCount == 0)
                clear_slot(&htc->EndPoint[i]);
        tx_unlock(htc);
    }
    ctrl_unlock(htc);

    HIFStart(htc->hif);
    DbgPrint("[%s %d] Starting mutex waiting...\n", __func__, __LINE__);
    ctrl_lock(htc);
    // The ready message may already have come in after HIFStart, or the target may be gone. Only
    // the initial state moves to waiting, so neither result is overwritten.
    if (htc->htc_rdy_state == HTC_RDY_INITIAL)
        htc->htc_rdy_state = HTC_RDY_WAITING;
    bool removed = htc->htc_rdy_state == HTC_RDY_REMOVED;
    ctrl_unlock(htc);
    // If the ready message came first, its release stays latched in the event and this returns at
    // once. After a removal nothing would release it, so the wait is skipped.
    int timedOut = removed ? 0 : qfw_os_mutex_acquire(&htc->ReadyEvent);
    ctrl_lock(htc);
    LONG state = htc->htc_rdy_state;
    ctrl_unlock(htc);
    int rc = 0;
    // A removal releases the same event as the ready message, so waking up alone does not prove
    // the target is ready; the state has to be checked too.
    if (timedOut || state == HTC_RDY_REMOVED) {
        DbgPrint("[%s %d] timeout, htc_rdy_state %d!\n", __func__, __LINE__, static_cast<int>(state));
        rc = -1;
    }
    DbgPrint("[%s %d] Finish mutex waiting...\n", __func__, __LINE__);
    // Last use of the instance, which may be freed from here on. The result is already in a local
    // variable.
    ready_wait_leave(htc);
    return rc;
}

// Claims a provisional slot, sends the connect message and sleeps until HTCProcessConnectResponse
// settles it. Returns 2 without a message buffer, the send's error if it was refused and -1 if no
// slot was free or no answer came. A refusal by the target returns 0 with *epId set to -1, so
// callers must look at the id as well.
int HTCConnectService(HtcTarget *htc, const HTC_SERVICE_CONNECT_REQ *req, HTC_ENDPOINT_ID *epId)
{
    if (!htc || !req)
        return -1;
    ctrl_lock(htc);
    int slot = -1;
    // Searches from 21 down to 1; slot 0 is the control endpoint. The slot is filled under the
    // same hold of the lock, so two connects cannot claim the same one.
    for (int i = ENDPOINT_MAX - 1; i >= 1; --i) {
        if (htc->EndPoint[i].ServiceID == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        ctrl_unlock(htc);
        return -1;
    }
    HtcEndpoint *prov = &htc->EndPoint[slot];
    prov->ServiceID = req->ServiceID;
    prov->UL_PipeID = MapSvc2ULPipe(req->ServiceID);
    prov->DL_PipeID = MapSvc2DLPipe(req->ServiceID);
    prov->Context = req->Context;
    prov->TxComplete = req->TxComplete;
    prov->Recv = req->Recv;
    // Copied while the lock is held, since the message is built after it is released.
    UCHAR ul = prov->UL_PipeID, dl = prov->DL_PipeID;
    ctrl_unlock(htc);
    DbgPrint("svc %d UL %d DL %d\n", req->ServiceID, ul, dl);

    // Metadata that is too long is left out altogether, not cut: with a length of 200 the connect
    // goes out with none.
    ULONG metaLen = req->MetaData && req->MetaDataLength <= HTC_CONNECT_META_MAX ? req->MetaDataLength : 0;
    // The 18 is 8 bytes of headroom for the HTC header plus the 10-byte message.
    wbuf *b = ctrl_msg(htc, 18 + metaLen, HTC_CONNECT_MSG_LENGTH + metaLen);
    if (!b) {
        ctrl_lock(htc);
        clear_slot(prov);
        ctrl_unlock(htc);
        return 2;
    }
    UCHAR *m = b->data;
    htc_put_be16(m, HTC_MSG_CONNECT_SERVICE);
    htc_put_be16(m + 2, req->ServiceID);
    htc_put_be16(m + 4, req->ConnectionFlags);
    // The download pipe comes before the upload pipe in the message.
    m[6] = dl;
    m[7] = ul;
    if (metaLen) {
        // Byte 8 holds the metadata length and byte 9 stays zero, so the metadata itself begins at
        // offset 10.
        m[8] = static_cast<UCHAR>(metaLen);
        std::memcpy(m + 10, req->MetaData, metaLen);
    }
    expect_answer(htc, req->ServiceID, slot);
    int rc = HTCIssueSend(htc, nullptr, b, 0, static_cast<USHORT>(HTC_CONNECT_MSG_LENGTH + metaLen), ENDPOINT0);
    if (rc == 0)
        qfw_os_sleep_waitq(&htc->ResponseEvent, 2000);

    ctrl_lock(htc);
    // The response handler sets the pending request to 0, so finding our service still there means
    // that no answer came. Clearing it here makes a later answer count as dropped.
    bool answered = htc->PendingRequest != req->ServiceID;
    HTC_ENDPOINT_ID id = htc->ConnectRspEpId;
    htc->PendingRequest = 0;
    // Unanswered or refused: the provisional slot goes back.
    if ((rc != 0 || !answered || id < 0) && prov->ServiceID == req->ServiceID &&
        !(answered && id == slot))
        clear_slot(prov);
    ctrl_unlock(htc);
    if (rc != 0) {
        // A refused send leaves the message with us. After an accepted one it belongs to HIF, and
        // HTCTxCompletionHandler frees it as an endpoint 0 frame.
        wbuf_free(b);
        return rc;
    }
    if (!answered)
        return -1;
    if (epId)
        *epId = id;
    return 0;
}

// Configures the data pipe, waits for the answer and then sends setup complete, for which no
// answer is awaited. An error with the second message is returned in preference to a failed pipe
// configuration.
int HTCStart(HtcTarget *htc)
{
    if (!htc)
        return -1;
    int result = 0;
    wbuf *b = ctrl_msg(htc, HTC_CTRL_MSG_BUFFER, HTC_CONFIG_PIPE_LENGTH);
    if (b) {
        htc_put_be16(b->data, HTC_MSG_CONFIG_PIPE);
        b->data[2] = HIF_UL_PIPE_DATA;
        b->data[3] = static_cast<UCHAR>(htc->TargetCredits);
        // The slot is -1 because this request has no provisional endpoint.
        expect_answer(htc, HTC_PENDING_CONFIG_PIPE, -1);
        int rc = HTCIssueSend(htc, nullptr, b, 0, HTC_CONFIG_PIPE_LENGTH, ENDPOINT0);
        if (rc != 0)
            wbuf_free(b);
        else
            qfw_os_sleep_waitq(&htc->ResponseEvent, 2000);
        ctrl_lock(htc);
        bool answered = rc == 0 && htc->PendingRequest != HTC_PENDING_CONFIG_PIPE;
        htc->PendingRequest = 0;
        // Means something only when answered is true; otherwise it is left over from before, which
        // is why the test below looks at answered first.
        UCHAR status = htc->ConfigPipeRspStatus;
        ctrl_unlock(htc);
        if (!answered || status != 0) {
            DbgPrint("%s: config pipe failed\n", __func__);
            result = -1;
        }
    } else {
        result = -1;
    }
    // Setup complete goes out whatever became of the pipe configuration.
    wbuf *s = ctrl_msg(htc, HTC_CTRL_MSG_BUFFER, HTC_SETUP_COMPLETE_LENGTH);
    if (!s)
        return 2;
    htc_put_be16(s->data, HTC_MSG_SETUP_COMPLETE);
    int rc = HTCIssueSend(htc, nullptr, s, 0, HTC_SETUP_COMPLETE_LENGTH, ENDPOINT0);
    if (rc != 0) {
        wbuf_free(s);
        return rc;
    }
    return result;
}

// Puts the HTC header in front of the message and passes it to HIF. payloadLength excludes that
// header and is written as given: 300 becomes bytes 01 2C. On a non-zero return the caller still
// owns the buffer, possibly with the header already on it.
int HTCIssueSend(HtcTarget *htc, wbuf *hdrBuf, wbuf *buf, UCHAR flags, USHORT payloadLength,
                 HTC_ENDPOINT_ID epId)
{
    if (!htc || !buf || !valid_ep(epId))
        return -1;
    UCHAR *h = qfw_nbuf_push_head(buf, HTC_HDR_LENGTH);
    if (!h) {
        DbgPrint("Assertion failed! %s:%s %s:%d\n", "HtcHdr", __func__, __FILE__, __LINE__);
        DbgPrint("%s_%d: HTC Header is NULL !!!\n", __func__, __LINE__);
        return -1;
    }
    h[HTC_HDR_EP] = static_cast<UCHAR>(epId);
    h[HTC_HDR_FLAGS] = flags;
    htc_put_be16(h + HTC_HDR_PAYLOAD_LEN, payloadLength);
    // The control bytes carry nothing from the host; old buffer bytes must
    // not reach the wire.
    std::memset(h + HTC_HDR_CONTROL0, 0, 4);
    // The buffer may complete (and be freed) before HIFSend returns.
    return HIFSend(htc->hif, htc->EndPoint[epId].UL_PipeID, hdrBuf, buf);
}

// An endpoint that is out of range or has no service consumes both buffers without calling any
// completion callback. Callers must not free them after HTC_SEND_INVALID_EP.
int HTCSendPkt(HtcTarget *htc, wbuf *hdrBuf, wbuf *buf, HTC_ENDPOINT_ID epId)
{
    if (!htc || !valid_ep(epId) || htc->EndPoint[epId].ServiceID == 0) {
        DbgPrint("Ep %u is invalid!\n", static_cast<unsigned>(epId));
        if (hdrBuf)
            wbuf_free(hdrBuf);
        if (buf)
            wbuf_free(buf);
        return HTC_SEND_INVALID_EP;
    }
    return HTCTrySend(htc, &htc->EndPoint[epId], hdrBuf, buf);
}

// Queues a frame if given one, then drains the rings of all endpoints in use as far as the pipes
// and the throttle allow. A null ep or buf means drain only. The result concerns the caller's own
// frame; failures of other queued frames are counted on their endpoint.
int HTCTrySend(HtcTarget *htc, HtcEndpoint *ep, wbuf *hdrBuf, wbuf *buf)
{
    (void)hdrBuf; // the data buffer holds room for the header
    if (!htc)
        return -1;
    int result = HTC_SEND_OK;
    bool mine_queued = false;
    // One hold of the lock queues the frame and starts the scan.
    tx_lock(htc);
    if (ep && buf) {
        // Head and tail are equal both when the ring is empty and when it is full, so the count
        // tells them apart.
        if (ep->TxCount >= HTC_TX_RING_SIZE) {
            ep->RingDrops++;
            // The owner's callback may send again and take this lock, so it runs without it. The
            // scan still follows, since a full ring is one that needs draining.
            tx_unlock(htc);
            give_back(ep, static_cast<HTC_ENDPOINT_ID>(ep - htc->EndPoint), buf);
            result = HTC_SEND_RING_FULL;
            tx_lock(htc);
        } else {
            // The length is recorded before the header is pushed, so it is the payload length that
            // later goes into the header.
            ep->TxRing[ep->TxTail] = HtcTxRingEntry{buf, buf->pkt_len};
            ep->TxTail = static_cast<USHORT>((ep->TxTail + 1) % HTC_TX_RING_SIZE);
            ep->TxCount++;
            mine_queued = true;
        }
    }
    for (int i = ENDPOINT_MAX - 1; i >= 0; --i) {
        HtcEndpoint *e = &htc->EndPoint[i];
        if (e->ServiceID == 0)
            continue;
        bool data = htc_is_data_service(e->ServiceID);
        // A data endpoint may send 4, 3, 2 or 1 frames per scan at levels 0 to 3. Other services
        // have no practical limit and stop when their ring is empty or their pipe is full.
        int budget = data ? (e->Level >= 4 ? 1 : 4 - e->Level) : 0x7FFFFFFF;
        while (budget > 0 && e->TxCount > 0) {
            // Asked again for each frame, because every send uses up pipe space and other threads
            // can send while the lock is dropped.
            USHORT free = HIFGetFreeQueueNumber(htc->hif, e->UL_PipeID);
            if (free == 0)
                break;
            if (data) {
                ULONG max = HIFGetMaxQueueNumber(htc->hif, e->UL_PipeID);
                // Lower-ranked traffic must leave room for the higher ranks. On a pipe with a
                // maximum of 16, level 1 needs more than 8 free, level 2 more than 10 and level 3
                // more than 12. Level 0 is not held back.
                if ((e->Level == 1 && free <= max / 2) || (e->Level == 2 && free <= max * 5 / 8) ||
                    (e->Level >= 3 && free <= max * 3 / 4))
                    break;
            }
            HtcTxRingEntry entry = e->TxRing[e->TxHead];
            // The entry leaves the ring before the lock is released, so a scan on another thread
            // cannot send the same frame twice.
            e->TxRing[e->TxHead] = HtcTxRingEntry{};
            e->TxHead = static_cast<USHORT>((e->TxHead + 1) % HTC_TX_RING_SIZE);
            e->TxCount--;
            // While in the ring the frame was still the caller's own.
            bool mine = mine_queued && entry.buffer == buf;
            if (mine)
                mine_queued = false;
            // HIF may complete the frame before the send returns, and the completion handler takes
            // this lock.
            tx_unlock(htc);
            // Kept so that a refused send can show whether the header was pushed. After a
            // successful send the buffer may be gone and must not be looked at.
            const UCHAR *start = entry.buffer->data;
            int rc = HTCIssueSend(htc, nullptr, entry.buffer, 0, static_cast<USHORT>(entry.length), i);
            tx_lock(htc);
            --budget;
            if (rc != 0) {
                e->SendFailures++;
                DbgPrint("%s: Fail to send pkt to HIF, cnt = %d, usesendfail = %d\n", __func__,
                         static_cast<int>(e->SendFailures), rc);
                tx_unlock(htc);
                // A refused send leaves the frame ours, its HTC header on it
                // when the push got that far.
                if (entry.buffer->data != start)
                    qfw_nbuf_pull_head(entry.buffer, HTC_HDR_LENGTH);
                give_back(e, static_cast<HTC_ENDPOINT_ID>(i), entry.buffer);
                tx_lock(htc);
                if (mine)
                    result = rc;
                // Leaves this endpoint for the rest of the scan and goes on to the next one.
                break;
            }
        }
    }
    tx_unlock(htc);
    return result;
}

// Stores the contention parameters of one data endpoint and ranks all connected data services
// again, since one changed key can shift the level of the others. The transmit lock is held
// throughout, so a send scan does not see half-updated levels.
void HTCTxEpUpdate(HtcTarget *htc, HTC_ENDPOINT_ID epId, USHORT aifs, USHORT cwMin, USHORT cwMax)
{
    if (!htc || !valid_ep(epId)) {
        DbgPrint("%s: Ep %u is invalid !\n", __func__, static_cast<unsigned>(epId));
        return;
    }
    tx_lock(htc);
    HtcEndpoint *e = &htc->EndPoint[epId];
    if (!htc_is_data_service(e->ServiceID)) {
        tx_unlock(htc);
        DbgPrint("%s: ServiceID %u is invalid !\n", __func__, e->ServiceID);
        return;
    }
    e->Aifs = aifs;
    e->CwMin = cwMin;
    e->CwMax = cwMax;
    e->Key = static_cast<ULONG>(aifs) + cwMin;

    // Rank voice, video, best effort and background by key, ascending; a
    // later one goes after any equal key already placed.
    HtcEndpoint *order[4];
    int n = 0;
    for (USHORT svc = WMI_DATA_VO_SVC; svc <= WMI_DATA_BK_SVC; ++svc) {
        HtcEndpoint *d = nullptr;
        for (int i = 1; i < ENDPOINT_MAX && !d; ++i)
            if (htc->EndPoint[i].ServiceID == svc)
                d = &htc->EndPoint[i];
        if (!d)
            continue;
        int pos = n;
        // Insertion sort by key. The strict comparison keeps equal keys in service order, voice
        // first.
        while (pos > 0 && order[pos - 1]->Key > d->Key) {
            order[pos] = order[pos - 1];
            --pos;
        }
        order[pos] = d;
        ++n;
    }
    UCHAR level = 0;
    for (int k = 0; k < n; ++k) {
        // Equal keys share a level. Keys 5, 9, 18 and 22 give levels 0, 1, 2 and 3, while 5, 5, 18
        // and 22 give 0, 0, 1 and 2.
        if (k > 0 && order[k]->Key != order[k - 1]->Key)
            ++level;
        order[k]->Level = level;
    }
    tx_unlock(htc);
}

// Tells whether at least n frames are queued on the endpoint. With n of 0 the answer is always
// TRUE for a valid endpoint, and above 256, the ring size, it is always FALSE.
BOOLEAN HTC_busy(HtcTarget *htc, HTC_ENDPOINT_ID epId, ULONG n)
{
    if (!htc || !valid_ep(epId)) {
        DbgPrint("Ep %u is invalid!\n", static_cast<unsigned>(epId));
        DbgPrint("Assertion failed! %s:%s %s:%d\n", "0", "HTC_busy", __FILE__, __LINE__);
        return FALSE;
    }
    tx_lock(htc);
    BOOLEAN busy = htc->EndPoint[epId].TxCount >= n ? TRUE : FALSE;
    tx_unlock(htc);
    return busy;
}

BOOLEAN HTCReturnPkt(HtcTarget *htc, wbuf *buf, HTC_ENDPOINT_ID epId)
{
    // Every case without an owner returns before the buffer is touched, so on FALSE the caller
    // still has to dispose of it.
    if (!htc || !buf || !valid_ep(epId) || htc->EndPoint[epId].ServiceID == 0 || !htc->EndPoint[epId].TxComplete)
        return FALSE;
    give_back(&htc->EndPoint[epId], epId, buf);
    return TRUE;
}

// Empties every ring, including those of slots without a service, and returns the frames as
// dropped.
void HTCFlushRings(HtcTarget *htc)
{
    if (!htc)
        return;
    tx_lock(htc);
    for (int i = 0; i < ENDPOINT_MAX; ++i) {
        HtcEndpoint &e = htc->EndPoint[i];
        // The count is read again on each pass because the lock may have been released in the loop
        // and an owner may have queued more.
        while (e.TxCount) {
            wbuf *b = e.TxRing[e.TxHead].buffer;
            e.TxRing[e.TxHead] = HtcTxRingEntry{};
            e.TxHead = static_cast<USHORT>((e.TxHead + 1) % HTC_TX_RING_SIZE);
            e.TxCount--;
            // An owner that holds more than the buffer hears of it; it may
            // send again from its completion: the lock is not held across it.
            if (b && e.TxComplete) {
                tx_unlock(htc);
                give_back(&e, static_cast<HTC_ENDPOINT_ID>(i), b);
                tx_lock(htc);
            } else if (b) {
                wbuf_free(b);
            }
        }
        // With an empty ring both indices can restart at 0.
        if (!e.TxCount)
            e.TxHead = e.TxTail = 0;
    }
    tx_unlock(htc);
}

void HTCDestroy(HtcTarget *htc)
{
    if (!htc)
        return;
    // Frames go back to their owners first, while the endpoint table with the callbacks still
    // exists.
    HTCFlushRings(htc);
    qfw_os_mutex_release(&htc->ReadyEvent);
    qfw_os_mem_free(htc);
}

// Hands a sent frame back to its endpoint's owner, then uses the freed pipe space to drain waiting
// rings. The endpoint is read from the HTC header still at the front of the buffer, so a frame too
// short for one is just freed.
void HTCTxCompletionHandler(PVOID context, wbuf *buffer)
{
    auto *htc = static_cast<HtcTarget *>(context);
    if (!buffer)
        return;
    if (!htc || !buffer->data || buffer->pkt_len < HTC_HDR_LENGTH ||
        !valid_ep(buffer->data[HTC_HDR_EP])) {
        wbuf_free(buffer);
        return;
    }
    HTC_ENDPOINT_ID id = buffer->data[HTC_HDR_EP];
    HtcEndpoint *e = &htc->EndPoint[id];
    // Read before the owner's callback runs, so the refill below goes by the pipe the slot had on
    // entry.
    UCHAR ul = e->UL_PipeID;
    if (id == ENDPOINT0) {
        wbuf_free(buffer);
    } else {
        // The owner gets the frame without the HTC header, as it was when handed to HTCSendPkt.
        qfw_nbuf_pull_head(buffer, HTC_HDR_LENGTH);
        if (e->TxComplete)
            e->TxComplete(e->Context, buffer, id);
        else
            wbuf_free(buffer);
    }
    if (ul == HIF_UL_PIPE_DATA) {
        // The data pipe is refilled only once its queue has dropped below the threshold, so not
        // every completion causes a scan.
        if (HIFGetQueueNumber(htc->hif, HIF_UL_PIPE_DATA) < HIFGetQueueThreshold(htc->hif, HIF_UL_PIPE_DATA)) {
            tx_lock(htc);
            int busy = -1;
            for (int i = ENDPOINT_MAX - 1; i >= 0 && busy < 0; --i)
                if (htc->EndPoint[i].TxCount)
                    busy = i;
            tx_unlock(htc);
            if (busy >= 0)
                HTCTrySend(htc, &htc->EndPoint[busy], nullptr, nullptr);
        }
    } else if (ul == HIF_UL_PIPE_CMD && any_ring_busy(htc)) {
        // A command request came free: a frame that found none waits in a ring.
        HTCTrySend(htc, nullptr, nullptr, nullptr);
    }
}

// Cancels a ready wait in progress, gives its threads time to leave and then tells the upper
// layer.
void HTCTargetRemovedHandler(PVOID context)
{
    auto *htc = static_cast<HtcTarget *>(context);
    if (!htc)
        return;
    ctrl_lock(htc);
    bool release = false;
    if (htc->htc_rdy_state == HTC_RDY_INITIAL) {
        // No wait has begun: one that begins later finds the state removed
        // and returns at once, so there is nothing to wait for here.
        DbgPrint("%s: target removal happens before htc going to wait state\n", __func__);
        htc->htc_rdy_state = HTC_RDY_REMOVED;
    } else if (htc->htc_rdy_state == HTC_RDY_WAITING) {
        DbgPrint("%s: cancel waiting for htc ready.\n", __func__);
        // Set before the event is released, so the woken thread finds the removed state and
        // returns -1.
        htc->htc_rdy_state = HTC_RDY_REMOVED;
        release = true;
    }
    bool waiters = htc->ReadyWaiters != 0;
    ctrl_unlock(htc);
    if (release)
        qfw_os_mutex_release(&htc->ReadyEvent);
    // Blocking is allowed only at passive level, so at a raised IRQL the wait is skipped.
    if (waiters && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        LARGE_INTEGER t;
        // A negative value is relative, in units of 100 ns: 50,000,000 of them are 5 seconds,
        // which limits how long the removal can be held up.
        t.QuadPart = -50000000LL;
        KeWaitForSingleObject(&htc->ReadyIdle, Executive, KernelMode, FALSE, &t);
    }
    qfw_os_lock_destroy(&htc->CtrlLock);
    qfw_os_lock_destroy(&htc->TxLock);
    if (g_upper.removed)
        g_upper.removed(htc->OsBlock);
}
