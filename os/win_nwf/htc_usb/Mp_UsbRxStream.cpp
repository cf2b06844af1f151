// The USB receive and message-in streams: parsed in the completion routines
// of the two reading pipes, each frame or message copied into a buffer of
// its own and handed to HIF.
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include <cstring>
#include "htc/htc/hif.h"
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"

wbuf *MpAllocRxMsgWbuf(wyn_hw_os_block *osBlock, ULONG size, ULONG headroom, ULONG align)
{
    if (!osBlock)
        return nullptr;
    ULONGLONG total = static_cast<ULONGLONG>(size) + headroom + (align ? align - 1 : 0);
    wbuf *b = total <= 0xFFFF ? wbuf_alloc(osBlock->Adapter, osBlock, WBUF_MGMT, static_cast<ULONG>(total))
                              : nullptr;
    if (!b) {
        DbgPrint("wbuf alloc failed\n");
        return nullptr;
    }
    ULONG skip = headroom;
    if (align) {
        auto addr = reinterpret_cast<ULONG_PTR>(b->data);
        skip += static_cast<ULONG>((align - addr % align) % align);
    }
    if (skip > 0xFFFF || !qfw_nbuf_advance_data(b, static_cast<USHORT>(skip))) {
        wbuf_free(b);
        DbgPrint("wbuf alloc failed\n");
        return nullptr;
    }
    return b;
}

namespace {

UsbDeviceContext *ctx_of(MP_ADAPTER *adapter) { return &adapter->UsbContext; }

wyn_hw_os_block *os_block_of(MP_ADAPTER *adapter) { return MpUsbOsBlock(adapter); }


ULONG le16(const UCHAR *p) { return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8; }

ULONG le32(const UCHAR *p) { return le16(p) | le16(p + 2) << 16; }

bool reset_bit_set(UsbDeviceContext *ctx, ULONG role)
{
    return (InterlockedOr(&ctx->UsbPipeResetFlag, 0) & static_cast<LONG>(1u << role)) != 0;
}

NTSTATUS reuse(WDFREQUEST request, const char *text)
{
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    NTSTATUS status = WdfRequestReuse(request, &params);
    if (!NT_SUCCESS(status))
        wyn_dprintf(text, __func__);
    return status;
}

void move(WDFSPINLOCK lock, WDFCOLLECTION from, WDFCOLLECTION to, WDFUSBOBJECT o)
{
    WdfSpinLockAcquire(lock);
    WdfCollectionRemove(from, o);
    if (!NT_SUCCESS(WdfCollectionAdd(to, o)))
        WdfCollectionAdd(from, o); // keep it rather than lose it
    WdfSpinLockRelease(lock);
}

// A failed transfer, other than a cancel or a removed device and only while
// HTC runs, sends its pipe to reset.
void note_failure(MP_ADAPTER *adapter, ULONG role, NTSTATUS io, USBD_STATUS usbd)
{
    wyn_dprintf("%s_%d: IO return failed, IoStatus = 0x%x, UsbdStatus = 0x%x\n", __func__, __LINE__, io, usbd);
    if (io != STATUS_CANCELLED && io != STATUS_NO_SUCH_DEVICE && MpUsbHtcRunning(adapter)) {
        wyn_dprintf("%s_%d: Issue reset ! , IoStatus = 0x%x, UsbdStatus = 0x%x\n", __func__, __LINE__, io,
                    usbd);
        MpUsbSchedulePipeReset(adapter, ctx_of(adapter)->UsbPipeResetRecords[role - 1]);
    }
}

// ---- Receive frames -------------------------------------------------------------------------
// Frames found in a transfer are handed up in order, a batch at a time, so
// a transfer of many small frames never outgrows the list.
constexpr ULONG RX_BATCH = 32;

struct rx_batch {
    wbuf *frames[RX_BATCH];
    ULONG count;
    ULONG delivered;
};

void flush(MP_ADAPTER *adapter, rx_batch *b)
{
    if (!b->count)
        return;
    wyn_hw_os_block *osb = os_block_of(adapter);
    HifHandle *hif = osb ? HIFGetHandle(osb) : nullptr;
    if (osb)
        InterlockedExchangeAdd(&osb->RxFrameCount, static_cast<LONG>(b->count));
    for (ULONG i = 0; i < b->count; ++i)
        HIFUsbRxComplete(hif, b->frames[i], HIF_DL_PIPE_DATA);
    b->delivered += b->count;
    b->count = 0;
}

void add(MP_ADAPTER *adapter, rx_batch *b, wbuf *frame)
{
    if (b->count == RX_BATCH)
        flush(adapter, b);
    b->frames[b->count++] = frame;
}

// A receive frame buffer whose frame is length bytes long.
wbuf *new_frame(MP_ADAPTER *adapter, ULONG length)
{
    wbuf *f = wbuf_alloc(adapter, os_block_of(adapter), WBUF_USB_RX, length);
    if (!f)
        InterlockedIncrement(&ctx_of(adapter)->RxNoBufferDrops);
    return f;
}

void garbage(MP_ADAPTER *adapter) { InterlockedIncrement(&ctx_of(adapter)->RxGarbageDrops); }

// Takes the split record out of the carry-over state; the caller holds the
// carry-over lock.
wbuf *take_carry_locked(UsbDeviceContext *ctx)
{
    wbuf *f = ctx->RxCarried;
    ctx->RxCarried = nullptr;
    ctx->RxRemaining = ctx->RxPad = ctx->RxCopied = ctx->RxCarryLength = 0;
    return f;
}

// The parse of one read, then its reuse: resubmitted after a success, left
// on the free list after a failure or while its pipe is reset.
void finish_rx(MP_ADAPTER *adapter, const UsbRxOrderSlot &s)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    UsbRxRequestItem *item = GetUsbRxRequestItem(s.Object);
    bool resetting = reset_bit_set(ctx, MP_USB_ROLE_RX);
    bool failed = !NT_SUCCESS(s.IoStatus);
    if (resetting) {
        wyn_dprintf("%s_%d: In resetting... , IoStatus = 0x%x, UsbdStatus = 0x%x\n", __func__, __LINE__,
                    s.IoStatus, s.UsbdStatus);
    } else if (failed) {
        note_failure(adapter, MP_USB_ROLE_RX, s.IoStatus, s.UsbdStatus);
    } else {
        ULONG n = s.Length < MP_USB_RX_BUFFER_SIZE ? s.Length : MP_USB_RX_BUFFER_SIZE;
        MpUsbRxStreamParse(adapter, item->Buffer, n);
    }
    reuse(item->Request, "WdfRequestReuse failed!!!\n");
    if (resetting || failed) {
        move(ctx->UsbRxLock, ctx->UsbRxBusyList, ctx->UsbIxFreeList, s.Object);
        return;
    }
    // The busy list stays in the order the reads were sent, so that a
    // cancel of its first read always finds the oldest one.
    move(ctx->UsbRxLock, ctx->UsbRxBusyList, ctx->UsbRxBusyList, s.Object);
    if (!NT_SUCCESS(MpUsbSubmitRxRequest(adapter, s.Object))) {
        wyn_dprintf("%s_%d: SendRxObject fail !\n", __func__, __LINE__);
        move(ctx->UsbRxLock, ctx->UsbRxBusyList, ctx->UsbIxFreeList, s.Object);
    }
}

// The caller holds the carry-over lock.
bool note_locked(UsbDeviceContext *ctx, WDFUSBOBJECT object)
{
    if (ctx->RxOrderCount >= MP_USB_RX_ORDER_SLOTS)
        return false;
    ULONG i = (ctx->RxOrderHead + ctx->RxOrderCount) % MP_USB_RX_ORDER_SLOTS;
    ctx->RxOrder[i] = UsbRxOrderSlot{object, 0, STATUS_PENDING, 0, 0};
    ++ctx->RxOrderCount;
    return true;
}

} // namespace

// ---- Receive stream -------------------------------------------------------------------------
ULONG MpUsbRxStreamParse(MP_ADAPTER *adapter, const UCHAR *data, ULONG n)
{
    if (!adapter || !data || n == 0)
        return 0;
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ctx->UsbRxCarryLock)
        return 0;
    if (n > MP_USB_RX_TRANSFER_SIZE)
        n = MP_USB_RX_TRANSFER_SIZE;
    rx_batch batch{};
    ULONG pos = 0;

    // The rest of a record split off the previous transfer opens this one.
    // Whatever this transfer is, the split record ends here: continued, or
    // dropped because this transfer does not continue it.
    wbuf *whole = nullptr, *stale = nullptr;
    WdfSpinLockAcquire(ctx->UsbRxCarryLock);
    if (ctx->RxRemaining) {
        ULONG r = ctx->RxRemaining;
        ULONG pad = ctx->RxPad;
        ULONG copied = ctx->RxCopied;
        ULONG length = ctx->RxCarryLength;
        if (r == n || (r + MP_USB_RX_RECORD_HEADER <= n && le16(data + r + 2) == MP_USB_RX_TAG)) {
            pos = r;
            wbuf *f = take_carry_locked(ctx);
            if (f && r > pad && copied + (r - pad) == length && length <= f->pkt_len) {
                std::memcpy(f->data + copied, data, r - pad);
                whole = f;
            } else if (f) {
                stale = f;
                InterlockedIncrement(&ctx->RxCarryDrops);
            }
        } else {
            stale = take_carry_locked(ctx);
            InterlockedIncrement(&ctx->RxCarryDrops);
        }
    }
    WdfSpinLockRelease(ctx->UsbRxCarryLock);
    if (stale)
        wbuf_free(stale);
    if (whole)
        add(adapter, &batch, whole);

    while (pos < n) {
        if (n - pos < MP_USB_RX_RECORD_HEADER) {
            DbgPrint("%s: %u bytes after the last record\n", __func__, n - pos);
            garbage(adapter);
            break;
        }
        ULONG len = le16(data + pos);
        ULONG tag = le16(data + pos + 2);
        if (len > MP_WBUF8_SIZE) {
            DbgPrint("%s get error packet pktLen = %d\n", __func__, len);
            garbage(adapter);
            break;
        }
        if (tag != MP_USB_RX_TAG) {
            DbgPrint("Can't find tag, pkt_len: 0x%04x, tag: 0x%04x\n", len, tag);
            garbage(adapter);
            break;
        }
        ULONG start = pos;
        ULONG pad = (4 - len % 4) % 4;
        pos = start + MP_USB_RX_RECORD_HEADER + len + pad;
        if (start + MP_USB_RX_RECORD_HEADER + len > n) {
            // Only a full transfer continues in the next one; in a shorter
            // one the record claims bytes that never came.
            if (n < MP_USB_RX_TRANSFER_SIZE) {
                DbgPrint("%s: record of %u bytes at %u runs past the %u received\n", __func__, len, start, n);
                garbage(adapter);
                break;
            }
            ULONG copied = MP_USB_RX_TRANSFER_SIZE - start - MP_USB_RX_RECORD_HEADER;
            wbuf *f = new_frame(adapter, len);
            if (f && copied)
                std::memcpy(f->data, data + start + MP_USB_RX_RECORD_HEADER, copied);
            WdfSpinLockAcquire(ctx->UsbRxCarryLock);
            stale = take_carry_locked(ctx);
            ctx->RxRemaining = static_cast<USHORT>(pos - MP_USB_RX_TRANSFER_SIZE);
            ctx->RxCopied = static_cast<USHORT>(copied);
            ctx->RxPad = static_cast<USHORT>(pad);
            ctx->RxCarryLength = static_cast<USHORT>(len);
            ctx->RxCarried = f;
            WdfSpinLockRelease(ctx->UsbRxCarryLock);
            if (stale)
                wbuf_free(stale);
            break;
        }
        if (wbuf *f = new_frame(adapter, len)) {
            if (len)
                std::memcpy(f->data, data + start + MP_USB_RX_RECORD_HEADER, len);
            add(adapter, &batch, f);
        }
    }
    flush(adapter, &batch);
    return batch.delivered;
}

void MpUsbRxStreamReset(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ctx->UsbRxCarryLock)
        return;
    WdfSpinLockAcquire(ctx->UsbRxCarryLock);
    wbuf *f = take_carry_locked(ctx);
    std::memset(ctx->RxOrder, 0, sizeof ctx->RxOrder);
    ctx->RxOrderHead = ctx->RxOrderCount = 0;
    ctx->RxOrderBusy = 0;
    WdfSpinLockRelease(ctx->UsbRxCarryLock);
    if (f)
        wbuf_free(f);
}

BOOLEAN MpUsbRxNoteSubmitted(MP_ADAPTER *adapter, WDFUSBOBJECT object)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ctx->UsbRxCarryLock)
        return FALSE;
    WdfSpinLockAcquire(ctx->UsbRxCarryLock);
    bool ok = note_locked(ctx, object);
    WdfSpinLockRelease(ctx->UsbRxCarryLock);
    return ok ? TRUE : FALSE;
}

NTSTATUS MpUsbSubmitRxRequest(MP_ADAPTER *adapter, WDFUSBOBJECT object)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    UsbRxRequestItem *item = GetUsbRxRequestItem(object);
    if (!item || !ctx->UsbRxPipe || !ctx->UsbRxCarryLock)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = WdfUsbTargetPipeFormatRequestForRead(ctx->UsbRxPipe, item->Request, item->Memory, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    WdfRequestSetCompletionRoutine(item->Request, UsbRxRequestCompletionRoutine, object);
    // The bus fills reads in the order they are sent: note the read and send
    // it as one step, so the noted order is the bus's.
    WdfSpinLockAcquire(ctx->UsbRxCarryLock);
    bool sent = note_locked(ctx, object);
    if (sent && !WdfRequestSend(item->Request, WdfUsbTargetPipeGetIoTarget(ctx->UsbRxPipe), nullptr)) {
        --ctx->RxOrderCount; // still the last one noted
        sent = false;
    }
    WdfSpinLockRelease(ctx->UsbRxCarryLock);
    if (!sent) {
        status = WdfRequestGetStatus(item->Request);
        reuse(item->Request, "WdfRequestReuse failed!!!\n");
        return NT_SUCCESS(status) || status == STATUS_PENDING ? STATUS_UNSUCCESSFUL : status;
    }
    return STATUS_SUCCESS;
}

// Completions may run side by side on several processors. Each read waits
// for its turn: the completion that finds the oldest read done parses it
// and every read done after it, in order; the others only mark theirs done.
// So a split record is always continued by the transfer that followed it.
void UsbRxRequestCompletionRoutine(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                                   WDFCONTEXT context)
{
    WDFUSBOBJECT object = static_cast<WDFUSBOBJECT>(context);
    MP_ADAPTER *adapter = GetUsbRxRequestItem(object)->Adapter;
    UsbDeviceContext *ctx = ctx_of(adapter);
    UsbRxOrderSlot done{object, 1, params->IoStatus.Status,
                        params->Parameters.Usb.Completion ? params->Parameters.Usb.Completion->UsbdStatus : 0,
                        static_cast<ULONG>(params->IoStatus.Information)};

    WdfSpinLockAcquire(ctx->UsbRxCarryLock);
    ULONG found = MP_USB_RX_ORDER_SLOTS;
    for (ULONG k = 0; k < ctx->RxOrderCount; ++k) {
        ULONG i = (ctx->RxOrderHead + k) % MP_USB_RX_ORDER_SLOTS;
        if (ctx->RxOrder[i].Object == object && !ctx->RxOrder[i].Done) {
            found = i;
            break;
        }
    }
    if (found == MP_USB_RX_ORDER_SLOTS) {
        // A read that was never noted has no place in the order.
        WdfSpinLockRelease(ctx->UsbRxCarryLock);
        finish_rx(adapter, done);
        return;
    }
    ctx->RxOrder[found] = done;
    if (ctx->RxOrderBusy) {
        WdfSpinLockRelease(ctx->UsbRxCarryLock);
        return;
    }
    ctx->RxOrderBusy = 1;
    while (ctx->RxOrderCount && ctx->RxOrder[ctx->RxOrderHead].Done) {
        UsbRxOrderSlot s = ctx->RxOrder[ctx->RxOrderHead];
        ctx->RxOrder[ctx->RxOrderHead] = UsbRxOrderSlot{};
        ctx->RxOrderHead = static_cast<USHORT>((ctx->RxOrderHead + 1) % MP_USB_RX_ORDER_SLOTS);
        --ctx->RxOrderCount;
        WdfSpinLockRelease(ctx->UsbRxCarryLock);
        finish_rx(adapter, s);
        WdfSpinLockAcquire(ctx->UsbRxCarryLock);
    }
    ctx->RxOrderBusy = 0;
    WdfSpinLockRelease(ctx->UsbRxCarryLock);
}

// ---- Message-in -----------------------------------------------------------------------------
void MpUsbMsgInDeliver(MP_ADAPTER *adapter, const UCHAR *data, ULONG n)
{
    if (!adapter)
        return;
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!data || n == 0 || n > MP_USB_MSG_IN_MAX) {
        InterlockedIncrement(&ctx->MsgInDrops);
        return;
    }
    if (n >= 4 && le32(data) == MP_USB_WATCHDOG_PATTERN) {
        DbgPrint("%s_%d: When detected the watch dog pattern, turn off the stop allocate wbuf flag\n",
                 __func__, __LINE__);
        InterlockedExchange(&adapter->MgmtWbufStop, 0);
    }
    wyn_hw_os_block *osb = os_block_of(adapter);
    wbuf *b = MpAllocRxMsgWbuf(osb, n, MP_USB_MSG_IN_HEADROOM, 0);
    UCHAR *p = b ? qfw_nbuf_put_tail(b, n) : nullptr;
    if (!p) {
        if (b)
            wbuf_free(b);
        InterlockedIncrement(&ctx->MsgInDrops);
        return;
    }
    std::memcpy(p, data, n);
    HIFUsbRxComplete(HIFGetHandle(osb), b, HIF_DL_PIPE_MSG);
}

void UsbMsgInRequestCompletionRoutine(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                                      WDFCONTEXT context)
{
    WDFUSBOBJECT object = static_cast<WDFUSBOBJECT>(context);
    UsbMsgInRequestItem *item = GetUsbMsgInRequestItem(object);
    MP_ADAPTER *adapter = item->Adapter;
    UsbDeviceContext *ctx = ctx_of(adapter);
    NTSTATUS io = params->IoStatus.Status;
    USBD_STATUS usbd = params->Parameters.Usb.Completion ? params->Parameters.Usb.Completion->UsbdStatus : 0;
    bool resetting = reset_bit_set(ctx, MP_USB_ROLE_MSG_IN);
    bool failed = !NT_SUCCESS(io);
    if (resetting) {
        wyn_dprintf("%s_%d: In resetting... , IoStatus = 0x%x, UsbdStatus = 0x%x\n", __func__, __LINE__, io,
                    usbd);
    } else if (failed) {
        note_failure(adapter, MP_USB_ROLE_MSG_IN, io, usbd);
    } else {
        ULONG_PTR n = params->IoStatus.Information;
        MpUsbMsgInDeliver(adapter, item->Buffer,
                          static_cast<ULONG>(n < MP_USB_MSG_IN_BUFFER_SIZE ? n : MP_USB_MSG_IN_BUFFER_SIZE));
    }
    reuse(request, "%s: WdfRequestReuse failed!!!\n");
    if (resetting || failed) {
        move(ctx->UsbMsgInLock, ctx->UsbMsgInBusyList, ctx->UsbMsgInFreeList, object);
    } else if (!NT_SUCCESS(MpUsbSubmitMsgInRequest(adapter, object))) {
        wyn_dprintf("%s_%d: SendMsgInObject fail !\n", __func__, __LINE__);
        move(ctx->UsbMsgInLock, ctx->UsbMsgInBusyList, ctx->UsbMsgInFreeList, object);
    }
}
