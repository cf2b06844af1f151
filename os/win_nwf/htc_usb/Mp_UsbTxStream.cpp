// The USB transmit stream: a 512-entry ring of frames from HTC, packed
// several to a 32 KB bulk transfer, each behind a 4-byte stream header.
#include "os/win_nwf/htc_usb/Mp_UsbTxStream.h"
#include <atomic>
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

UsbDeviceContext *ctx_of(MP_ADAPTER *adapter) { return &adapter->UsbContext; }

// A word other threads change interlocked, read without a locked
// read-modify-write.
LONG load_word(volatile LONG *word) { return std::atomic_ref<LONG>(*const_cast<LONG *>(word)).load(); }

// The OS block's traffic counters; a transport without a bridge device counts nothing.
void count(MP_ADAPTER *adapter, volatile LONG wyn_hw_os_block::*counter, LONG delta)
{
    if (wyn_hw_os_block *osb = MpUsbOsBlock(adapter))
        InterlockedExchangeAdd(&(osb->*counter), delta);
}

LONG read_count(MP_ADAPTER *adapter, volatile LONG wyn_hw_os_block::*counter)
{
    wyn_hw_os_block *osb = MpUsbOsBlock(adapter);
    return osb ? load_word(&(osb->*counter)) : 0;
}

bool flag_set(volatile LONG *word, LONG bit) { return (load_word(word) & bit) != 0; }

constexpr LONG TX_BIT = 1 << MP_USB_ROLE_TX; // in both the reset and the stop word

ULONG round4(ULONG n) { return (n + 3) & ~3u; }

void put_le16(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

bool ring_ready(UsbDeviceContext *ctx) { return ctx->UsbTxRingLock != nullptr; }

// Pops the oldest entry if its record fits in room bytes; it stays queued
// otherwise, for the next transfer. Called with the ring lock held.
bool ring_take_locked(UsbDeviceContext *ctx, ULONG room, UsbTxRingEntry *out)
{
    if (!ctx->UsbTxRingCount)
        return false;
    const UsbTxRingEntry &e = ctx->UsbTxRing[ctx->UsbTxRingGet];
    ULONG len = e.Frame->pkt_len > MP_USB_TX_MAX_FRAME ? MP_USB_TX_MAX_FRAME : e.Frame->pkt_len;
    if (MP_USB_TX_RECORD_HEADER + len > room)
        return false;
    *out = e;
    ctx->UsbTxRing[ctx->UsbTxRingGet] = UsbTxRingEntry{};
    ctx->UsbTxRingGet = static_cast<USHORT>((ctx->UsbTxRingGet + 1) % MP_USB_TX_RING_SIZE);
    --ctx->UsbTxRingCount;
    return true;
}

bool ring_take(UsbDeviceContext *ctx, ULONG room, UsbTxRingEntry *out)
{
    WdfSpinLockAcquire(ctx->UsbTxRingLock);
    bool taken = ring_take_locked(ctx, room, out);
    WdfSpinLockRelease(ctx->UsbTxRingLock);
    return taken;
}

bool has_free_request(UsbDeviceContext *ctx)
{
    WdfSpinLockAcquire(ctx->UsbTxListLock);
    bool any = WdfCollectionGetCount(ctx->UsbTxFreeList) != 0;
    WdfSpinLockRelease(ctx->UsbTxListLock);
    return any;
}

WDFUSBOBJECT take_free_request(UsbDeviceContext *ctx)
{
    WdfSpinLockAcquire(ctx->UsbTxListLock);
    WDFUSBOBJECT o = WdfCollectionGetFirstItem(ctx->UsbTxFreeList);
    if (o) {
        if (NT_SUCCESS(WdfCollectionAdd(ctx->UsbTxBusyList, o)))
            WdfCollectionRemove(ctx->UsbTxFreeList, o);
        else
            o = nullptr;
    }
    WdfSpinLockRelease(ctx->UsbTxListLock);
    return o;
}

// Busy to free, the item no longer in use.
void give_back(UsbDeviceContext *ctx, WDFUSBOBJECT object)
{
    UsbOutRequestItem *item = GetUsbOutRequestItem(object);
    WdfSpinLockAcquire(ctx->UsbTxListLock);
    item->IsUsed = 0;
    item->OneOff = 0;
    WdfCollectionRemove(ctx->UsbTxBusyList, object);
    if (!NT_SUCCESS(WdfCollectionAdd(ctx->UsbTxFreeList, object)))
        WdfCollectionAdd(ctx->UsbTxBusyList, object); // keep it rather than lose it
    WdfSpinLockRelease(ctx->UsbTxListLock);
}

NTSTATUS reuse(WDFREQUEST request)
{
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    NTSTATUS status = WdfRequestReuse(request, &params);
    if (!NT_SUCCESS(status))
        wyn_dprintf("WdfRequestReuse failed!!!\n");
    return status;
}

// Gives one frame the stream is done with back up through HIF to its
// sender. A frame it still reports for (a parked management frame whose
// ring entry did not take the report) is completed first, as the frame's
// own completion would.
void hand_up_one(MP_ADAPTER *adapter, wbuf *frame, bool failed)
{
    if (failed)
        frame->status |= WBUF_STATUS_USB_FAILED;
    if (wbuf *src = frame->src_frame) {
        frame->src_frame = nullptr;
        src->status = frame->status;
        src->ops->complete(src);
    }
    MpUsbHifTxComplete(adapter, frame);
}

// The frames of a transfer, linked through their next pointers; a transfer
// that never went out fails them.
void hand_up(MP_ADAPTER *adapter, wbuf *frames, bool failed)
{
    while (frames) {
        wbuf *next = frames->next;
        frames->next = nullptr;
        hand_up_one(adapter, frames, failed);
        frames = next;
    }
}

} // namespace

// ---- The packet ring ------------------------------------------------------------------------
USHORT MpUsbTxRingPut(MP_ADAPTER *adapter, wbuf *frame)
{
    if (!adapter || !frame)
        return MP_USB_TX_PUT_REFUSED;
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ring_ready(ctx))
        return MP_USB_TX_PUT_REFUSED;
    USHORT result = MP_USB_TX_PUT_REFUSED;
    // The clock is read before the lock: the packer and the completions
    // need not spin while it answers.
    const ULONGLONG now = OS_GET_UPTIME_MS();
    WdfSpinLockAcquire(ctx->UsbTxRingLock);
    if (MpUsbHtcRunning(adapter) && ctx->UsbTxRingCount < MP_USB_TX_RING_SIZE) {
        ctx->UsbTxRing[ctx->UsbTxRingPut] = UsbTxRingEntry{frame, now};
        // The target takes at most 1590 bytes of a frame.
        if (frame->pkt_len > MP_USB_TX_MAX_FRAME &&
            wbuf_trim(frame, frame->pkt_len - MP_USB_TX_MAX_FRAME) != 0)
            frame->pkt_len = MP_USB_TX_MAX_FRAME;
        ctx->UsbTxRingPut = static_cast<USHORT>((ctx->UsbTxRingPut + 1) % MP_USB_TX_RING_SIZE);
        ++ctx->UsbTxRingCount;
        result = 0;
    }
    WdfSpinLockRelease(ctx->UsbTxRingLock);
    return result;
}

NTSTATUS MpUsbTxRingGet(MP_ADAPTER *adapter, UsbTxRingEntry *entry)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!entry || !ring_ready(ctx))
        return STATUS_UNSUCCESSFUL;
    return ring_take(ctx, ~0u, entry) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

USHORT MpUsbTxRingCount(MP_ADAPTER *adapter, ULONGLONG *oldestTimeMs)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ring_ready(ctx))
        return 0;
    WdfSpinLockAcquire(ctx->UsbTxRingLock);
    USHORT n = ctx->UsbTxRingCount;
    if (oldestTimeMs && n)
        *oldestTimeMs = ctx->UsbTxRing[ctx->UsbTxRingGet].EnqueueTimeMs;
    WdfSpinLockRelease(ctx->UsbTxRingLock);
    return n;
}

USHORT MpUsbTxRingFree(MP_ADAPTER *adapter)
{
    return static_cast<USHORT>(MP_USB_TX_RING_SIZE - MpUsbTxRingCount(adapter, nullptr));
}

void MpUsbTxRingFlush(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ring_ready(ctx))
        return;
    UsbTxRingEntry e;
    while (ring_take(ctx, ~0u, &e)) {
        // A copy of a parked management frame never left: the ring reports
        // the frame failed, once.
        if (e.Frame->src_frame && MpTxMgtQueueCarried(adapter, e.Frame, e.Frame)) {
            e.Frame->src_frame = nullptr;
            MpTxMgtQueueTransferDone(adapter, e.Frame, FALSE);
        }
        hand_up_one(adapter, e.Frame, true);
    }
}

// ---- HIF's queue questions ------------------------------------------------------------------
NTSTATUS MpUsbTxEnqueue(MP_ADAPTER *adapter, UCHAR, const UCHAR *, ULONG, wbuf *frame)
{
    if (!adapter || !frame)
        return STATUS_INVALID_PARAMETER;
    if (!ctx_of(adapter)->UsbTxPipe)
        InitTxPipe(adapter, MP_USB_PIPE_TX);
    if (MpUsbTxRingPut(adapter, frame) != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The ring owns the frame now: whatever the packer says, the caller
    // must not treat it as still its own.
    vkUsbSubmitTxData(adapter);
    return STATUS_SUCCESS;
}

USHORT MpUsbGetFreeTxCount(MP_ADAPTER *adapter) { return adapter ? MpUsbTxRingFree(adapter) : 0; }
USHORT MpUsbGetMaxTxCount(MP_ADAPTER *) { return MP_USB_TX_RING_SIZE; }
USHORT MpUsbGetTxQueued(MP_ADAPTER *adapter) { return adapter ? MpUsbTxRingCount(adapter, nullptr) : 0; }
USHORT MpUsbGetTxThreshold(MP_ADAPTER *) { return MP_USB_TX_THRESHOLD; }

USHORT MpUsbGetFreeCmdCount(MP_ADAPTER *adapter)
{
    if (!adapter)
        return 0;
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ctx->UsbCommandLock || !ctx->UsbCommandFreeList)
        return 0;
    WdfSpinLockAcquire(ctx->UsbCommandLock);
    ULONG n = WdfCollectionGetCount(ctx->UsbCommandFreeList);
    WdfSpinLockRelease(ctx->UsbCommandLock);
    return static_cast<USHORT>(n > 0xFFFF ? 0xFFFF : n);
}

// ---- The packer -----------------------------------------------------------------------------
namespace {
WDFUSBOBJECT aggregate(MP_ADAPTER *adapter, UsbDeviceContext *ctx, USHORT *length, wbuf **copied);
} // namespace

WDFUSBOBJECT MpUsbTxStreamAggregate(MP_ADAPTER *adapter, UsbDeviceContext *ctx, USHORT *length)
{
    wbuf *copied = nullptr;
    WDFUSBOBJECT object = aggregate(adapter, ctx, length, &copied);
    hand_up(adapter, copied, false);
    return object;
}

namespace {
// The packer: fills a free request from the ring. The frames it copied are
// left on *copied, in ring order, for the caller to hand up once the
// transfer is on its way: a sender that sends again from its completion
// must queue behind this transfer, not overtake it.
WDFUSBOBJECT aggregate(MP_ADAPTER *adapter, UsbDeviceContext *ctx, USHORT *length, wbuf **copied)
{
    *copied = nullptr;
    wbuf **tail = copied;
    if (length)
        *length = 0;
    if (!ctx->UsbTxListLock || !ctx->UsbTxFreeList || !ctx->UsbTxBusyList || !ring_ready(ctx))
        return nullptr;

    // The batch is chosen before a request is taken: under load most calls
    // hold a small batch back or find the ring empty, and those need not
    // move a request to the busy list and back.
    ULONGLONG oldest = 0;
    WdfSpinLockAcquire(ctx->UsbTxRingLock);
    ULONG n = ctx->UsbTxRingCount;
    if (n)
        oldest = ctx->UsbTxRing[ctx->UsbTxRingGet].EnqueueTimeMs;
    const UCHAR deferred = ctx->UsbTxDeferred;
    WdfSpinLockRelease(ctx->UsbTxRingLock);

    ULONG maxFrames = MpUsbMaxTxStreamPkgNum(adapter);
    bool send = true;
    if (n >= maxFrames) {
        n = maxFrames;
    } else if (n == 0) {
        send = false;
    } else if (static_cast<ULONG>(read_count(adapter, &wyn_hw_os_block::TxFramesPerSecond)) >
                   MpUsbTxStreamL1PkgNumThr(adapter) &&
               n < MpUsbTxStreamL1AggNumThr(adapter) && oldest == OS_GET_UPTIME_MS()) {
        // Traffic is high and the batch young and small: let it grow until
        // the next tick or completion.
        send = false;
    }
    if (!send) {
        // The deferred flag says what the packer did when it could have
        // sent; with every request in flight it stays as it is. Only the
        // packer writes it, so a flag that already says so is left alone.
        const UCHAR want = n ? 1 : 0;
        if (deferred == want || !has_free_request(ctx))
            return nullptr;
        WdfSpinLockAcquire(ctx->UsbTxRingLock);
        ctx->UsbTxDeferred = want;
        WdfSpinLockRelease(ctx->UsbTxRingLock);
        return nullptr;
    }

    WDFUSBOBJECT object = take_free_request(ctx);
    if (!object)
        return nullptr;
    UsbOutRequestItem *item = GetUsbOutRequestItem(object);
    UsbTxRingEntry e;
    WdfSpinLockAcquire(ctx->UsbTxRingLock);
    ctx->UsbTxDeferred = 0;
    bool first = ring_take_locked(ctx, MP_USB_TX_BUFFER_SIZE, &e);
    WdfSpinLockRelease(ctx->UsbTxRingLock);
    if (!first) {
        give_back(ctx, object);
        return nullptr;
    }
    item->IsUsed = 1;
    item->PackedLength = 0;
    item->CarriesMgt = 0;
    UCHAR *buffer = item->TxBuffer;
    ULONG packed = 0; // where the current record starts
    ULONG total = 0;
    ULONG frames = 0;
    for (ULONG i = 0;; ++i) {
        wbuf *frame = e.Frame;
        ULONG len = frame->pkt_len > MP_USB_TX_MAX_FRAME ? MP_USB_TX_MAX_FRAME : frame->pkt_len;
        UCHAR *record = buffer + packed;
        len = len ? wbuf_copydata(frame, 0, len, record + MP_USB_TX_RECORD_HEADER) : 0;
        put_le16(record, len);
        put_le16(record + 2, MP_USB_TX_TAG);
        // A copy of a parked management frame: the management ring reports
        // the frame when this transfer completes, not the copy now.
        if (frame->src_frame && MpTxMgtQueueCarried(adapter, frame, object)) {
            frame->src_frame = nullptr;
            item->CarriesMgt = 1;
        }
        // Copied: the frame is done with, as far as the sender is concerned.
        frame->next = nullptr;
        *tail = frame;
        tail = &frame->next;
        ++frames;
        total = packed + MP_USB_TX_RECORD_HEADER + len;
        if (i + 1 == n)
            break;
        ULONG next = packed + round4(MP_USB_TX_RECORD_HEADER + len);
        // The next frame must fit whole in what is left of the buffer.
        if (next >= MP_USB_TX_BUFFER_SIZE || !ring_take(ctx, MP_USB_TX_BUFFER_SIZE - next, &e))
            break;
        std::memset(buffer + total, 0, next - total); // no stale bytes on the wire
        packed = next;
        item->PackedLength = static_cast<USHORT>(packed);
    }
    // The traffic count the HeartBeat samples: once for the whole transfer.
    count(adapter, &wyn_hw_os_block::TxFrameCount, static_cast<LONG>(frames));
    item->PackedLength = static_cast<USHORT>(total);
    if (length)
        *length = static_cast<USHORT>(total);
    return object;
}
} // namespace

NTSTATUS doUsbSend(UsbDeviceContext *ctx, WDFUSBOBJECT object, UsbOutRequestItem *item, USHORT length)
{
    WDFMEMORY_OFFSET offset{0, length};
    NTSTATUS status = ctx->UsbTxPipe
                          ? WdfUsbTargetPipeFormatRequestForWrite(ctx->UsbTxPipe, item->Request,
                                                                  item->DataMemory, &offset)
                          : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        DbgPrint("doUsbSend send_failed #1\n");
        reuse(item->Request);
        return STATUS_UNSUCCESSFUL;
    }
    WdfRequestSetCompletionRoutine(item->Request, UsbTxRequestCompletionRoutine, object);
    if (!WdfRequestSend(item->Request, WdfUsbTargetPipeGetIoTarget(ctx->UsbTxPipe), nullptr)) {
        DbgPrint("doUsbSend send_failed #2\n");
        reuse(item->Request);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

namespace {
// Packs and sends one transfer; false when there was nothing to send.
bool submit_one(MP_ADAPTER *adapter, UsbDeviceContext *ctx)
{
    USHORT length = 0;
    wbuf *copied = nullptr;
    WDFUSBOBJECT object = aggregate(adapter, ctx, &length, &copied);
    if (!object)
        return false;
    count(adapter, &wyn_hw_os_block::TxInFlight, 1);
    WdfSpinLockAcquire(ctx->UsbTxSendLock);
    NTSTATUS status = doUsbSend(ctx, object, GetUsbOutRequestItem(object), length);
    WdfSpinLockRelease(ctx->UsbTxSendLock);
    if (!NT_SUCCESS(status)) {
        // The packed frames are lost.
        if (GetUsbOutRequestItem(object)->CarriesMgt) {
            GetUsbOutRequestItem(object)->CarriesMgt = 0;
            MpTxMgtQueueTransferDone(adapter, object, FALSE);
        }
        give_back(ctx, object);
        count(adapter, &wyn_hw_os_block::TxInFlight, -1);
    }
    hand_up(adapter, copied, !NT_SUCCESS(status));
    return true;
}
} // namespace

NTSTATUS vkUsbSubmitTxData(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!MpUsbHtcRunning(adapter)) {
        wyn_dprintf("send when the device detached");
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (flag_set(&ctx->UsbPipeResetFlag, TX_BIT)) {
        wyn_dprintf("%s_%d: In USB pipe resetting, UsbPipeResetFlag = 0x%x\n", __func__, __LINE__,
                    ctx->UsbPipeResetFlag);
        return STATUS_SUCCESS;
    }
    if (flag_set(&ctx->UsbPipeStopFlag, TX_BIT)) {
        wyn_dprintf("%s_%d: In wlan resetting, UsbPipeStopFlag = 0x%x\n", __func__, __LINE__,
                    ctx->UsbPipeStopFlag);
        return STATUS_SUCCESS;
    }
    // Frames wait in the ring until there is a pipe to send them on.
    if (!ctx->UsbTxPipe || !ctx->UsbTxSendLock)
        return STATUS_SUCCESS;
    // Two packers side by side would each take frames in turn and could
    // put them on the wire out of order. One packs; a call that finds it at
    // work (from another thread, or from a frame's completion) leaves it a
    // transfer to send.
    InterlockedExchange(&ctx->TxPackAgain, 1);
    while (InterlockedCompareExchange(&ctx->TxPackBusy, 1, 0) == 0) {
        while (InterlockedExchange(&ctx->TxPackAgain, 0) && submit_one(adapter, ctx)) {
        }
        InterlockedExchange(&ctx->TxPackBusy, 0);
        if (!load_word(&ctx->TxPackAgain))
            break;
    }
    return STATUS_SUCCESS;
}

void UsbTxRequestCompletionRoutine(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                                   WDFCONTEXT context)
{
    WDFUSBOBJECT object = static_cast<WDFUSBOBJECT>(context);
    UsbOutRequestItem *item = GetUsbOutRequestItem(object);
    MP_ADAPTER *adapter = item->Adapter;
    UsbDeviceContext *ctx = ctx_of(adapter);
    count(adapter, &wyn_hw_os_block::TxInFlight, -1);

    NTSTATUS io = params->IoStatus.Status;
    USBD_STATUS usbd = params->Parameters.Usb.Completion ? params->Parameters.Usb.Completion->UsbdStatus : 0;
    // A write the device took only in part broke the stream as surely as a
    // failed one.
    bool failed = !NT_SUCCESS(io) || params->IoStatus.Information < item->PackedLength;
    if (!flag_set(&ctx->UsbPipeResetFlag, TX_BIT) && !flag_set(&ctx->UsbPipeStopFlag, TX_BIT) &&
        failed && io != STATUS_CANCELLED && io != STATUS_NO_SUCH_DEVICE && MpUsbHtcRunning(adapter)) {
        wyn_dprintf("%s_%d: Issue reset ! , IoStatus = 0x%x, UsbdStatus = 0x%x\n", __func__, __LINE__, io,
                    usbd);
        MpUsbSchedulePipeReset(adapter, ctx->UsbPipeResetRecords[MP_USB_ROLE_TX - 1]);
    }
    if (item->CarriesMgt) {
        item->CarriesMgt = 0;
        MpTxMgtQueueTransferDone(adapter, object, failed ? FALSE : TRUE);
    }
    reuse(request);
    give_back(ctx, object);

    if (ctx->TxMgtKick)
        ctx->TxMgtKick(adapter);

    // Keep the pipe busy while frames are queued.
    if (NT_SUCCESS(io) && MpUsbHtcRunning(adapter) && MpUsbTxRingCount(adapter, nullptr))
        vkUsbSubmitTxData(adapter);
}
