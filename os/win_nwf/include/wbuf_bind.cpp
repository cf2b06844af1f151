// The owners' side of the NDIS-backed buffers, as far as the buffer layer
// needs it until the send and receive paths, the bridge and the lower MAC
// take these calls over: receive contexts and receive buffers, coalesce
// buffers, the send completion of a descriptor frame and the copy out of
// its NET_BUFFER.
#include "os/win_nwf/include/wbuf_bind.h"
#include <algorithm>
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_errlog.h"

namespace {
// Both tags mark receive memory: TAG_RECORD goes on the MP_RX_BUFFER record, TAG_RX_DATA on the
// frame bytes it points to, so the two can be told apart in pool listings.
const ULONG TAG_RECORD = POOL_TAG("WynM");
const ULONG TAG_RX_DATA = POOL_TAG("WHar");
constexpr USHORT COALESCE_NBL_CONTEXT = 24;
} // namespace

void MpInitListLock(MP_LOCKED_LIST *list)
{
    NdisAllocateSpinLock(&list->Lock);
    InitializeListHead(&list->Head);
}

// The answer is a snapshot. The lock is dropped before the return, so another processor may add or
// remove an entry at once; a caller that wants an entry must use an interlocked removal and test
// its result.
bool MpLockedListEmpty(MP_LOCKED_LIST *list)
{
    NdisAcquireSpinLock(&list->Lock);
    bool empty = IsListEmpty(&list->Head);
    NdisReleaseSpinLock(&list->Lock);
    return empty;
}

// ---- Receive side --------------------------------------------------------------------------------
// The context, zeroed, with its own NBL that points back at it.
static bool MpAllocRxNbl(MP_ADAPTER *adapter, MP_RX_CONTEXT *context)
{
    std::memset(context, 0, sizeof(*context));
    context->Nbl = NdisAllocateNetBufferList(adapter->RxNblPool, 0, 0);
    if (!context->Nbl)
        return false;
    // The NBL carries a pointer into the context itself, not a copy of RecvContext. The context
    // must therefore outlive any use of its NBL.
    NET_BUFFER_LIST_INFO(context->Nbl, MediaSpecificInformation) = &context->RecvContext;
    context->Nbl->MiniportReserved[0] = context;
    return true;
}

// On failure *context stays null and nothing is left allocated, so the caller has nothing to undo.
// Both ways of failing, no context or no NBL for it, meet at one exit that writes the error log
// entry.
NTSTATUS MpAllocRxContext(MP_ADAPTER *adapter, MP_RX_CONTEXT **context)
{
    *context = nullptr;
    auto *ctx = static_cast<MP_RX_CONTEXT *>(NdisAllocateFromNPagedLookasideList(&adapter->RxContextLookaside));
    if (ctx && !MpAllocRxNbl(adapter, ctx)) {
        // The NBL could not be had, so the bare context goes back here; clearing ctx then leads
        // into the shared failure exit below.
        NdisFreeToNPagedLookasideList(&adapter->RxContextLookaside, ctx);
        ctx = nullptr;
    }
    if (!ctx) {
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *context = ctx;
    return STATUS_SUCCESS;
}

// Accepts null and a context without an NBL. The context returns to the lookaside list that
// MpAllocRxContext took it from.
void MpFreeRxContext(MP_ADAPTER *adapter, MP_RX_CONTEXT *context)
{
    if (!context)
        return;
    if (context->Nbl) {
        // A NET_BUFFER hung on this list belongs to a receive buffer record, which frees it
        // itself. Detaching it first keeps the list's release from touching it.
        context->Nbl->FirstNetBuffer = nullptr;
        NdisFreeNetBufferList(context->Nbl);
    }
    NdisFreeToNPagedLookasideList(&adapter->RxContextLookaside, context);
}

namespace {
// Takes a record at any stage of construction: MpAllocRxBuffer zeroes it first, so a member that
// was never reached is null and is skipped. Release runs against the order of allocation, because
// the NET_BUFFER refers to the MDL and the MDL to the data.
void free_rx_record(MP_RX_BUFFER *rec)
{
    if (rec->NetBuffer)
        NdisFreeNetBuffer(rec->NetBuffer);
    if (rec->Mdl)
        NdisFreeMdl(rec->Mdl);
    // A length of 0 is what NdisFreeMemory expects for memory that came from
    // NdisAllocateMemoryWithTagPriority.
    if (rec->DataBuffer)
        NdisFreeMemory(rec->DataBuffer, 0, 0);
    qfw_os_mem_free_tracked(rec);
}
} // namespace

// The MDL covers the whole data buffer, so a frame of the full requested
// length is described whole.
wbuf *MpAllocRxBuffer(MP_ADAPTER *adapter, ULONG length)
{
    auto *rec = static_cast<MP_RX_BUFFER *>(qfw_os_mem_alloc_tracked(
        adapter->MiniportAdapterHandle, sizeof(MP_RX_BUFFER), TAG_RECORD, NormalPoolPriority,
        "Mp_Recv", __LINE__, 0));
    if (!rec)
        return nullptr;
    std::memset(rec, 0, sizeof(*rec));
    // A request for zero bytes still allocates one, so DataBuffer is null only when the allocation
    // failed.
    rec->DataBuffer = static_cast<UCHAR *>(NdisAllocateMemoryWithTagPriority(
        adapter->MiniportAdapterHandle, length ? length : 1, TAG_RX_DATA, NormalPoolPriority));
    // Each step runs only if the one before it succeeded, and the memset left the rest null.
    // Testing NetBuffer at the end thus covers the data, the MDL and the NET_BUFFER together.
    if (rec->DataBuffer)
        rec->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, rec->DataBuffer, length);
    if (rec->Mdl)
        rec->NetBuffer = NdisAllocateNetBuffer(adapter->RxNbPool, rec->Mdl, 0, length);
    MP_RX_CONTEXT *ctx = nullptr;
    // The context is asked for last and only when the record is complete, so a failure here leaves
    // just the record to free.
    if (!rec->NetBuffer || !NT_SUCCESS(MpAllocRxContext(adapter, &ctx))) {
        free_rx_record(rec);
        return nullptr;
    }
    MmBuildMdlForNonPagedPool(rec->Mdl);
    rec->MdlVa = MmGetMdlVirtualAddress(rec->Mdl);
    rec->MdlOffset = rec->Mdl->ByteOffset;
    // The new context is not tied to this buffer. It joins the adapter's free list, so each buffer
    // allocated adds one context to the pool, and both counters rise by one.
    NdisInterlockedPushEntryList(&adapter->RxFreeContextList, &ctx->Link, &adapter->RxFreeContextLock);
    InterlockedIncrement(&adapter->RxFreeContexts);
    InterlockedIncrement(&adapter->RxLiveContexts);
    rec->Adapter = adapter;
    return wbuf_init(&rec->Wbuf, WBUF_RX, length, rec);
}

// Frees the record with its data, MDL and NET_BUFFER. The wbuf is embedded in that record, so b is
// gone after the call. Only RxLiveContexts is lowered; the free context list and its counter are
// not touched.
void MpReleaseRxBuffer(MP_ADAPTER *adapter, wbuf *b)
{
    free_rx_record(static_cast<MP_RX_BUFFER *>(b->os_binding));
    InterlockedDecrement(&adapter->RxLiveContexts);
}

wbuf *MpAllocRxCopyBuffer(MP_ADAPTER *adapter, ULONG length)
{
    // Entries of the data lookaside list have one fixed size, so a longer frame cannot be held and
    // is refused before anything is allocated.
    if (length > adapter->RxDataLookaside.Size)
        return nullptr;
    auto *rec = static_cast<MP_RX_COPY_BUFFER *>(NdisAllocateFromNPagedLookasideList(&adapter->RxCopyLookaside));
    if (!rec)
        return nullptr;
    std::memset(rec, 0, sizeof(*rec));
    rec->DataBuffer = static_cast<UCHAR *>(NdisAllocateFromNPagedLookasideList(&adapter->RxDataLookaside));
    if (rec->DataBuffer)
        rec->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, rec->DataBuffer, length);
    if (rec->Mdl)
        rec->NetBuffer = NdisAllocateNetBuffer(adapter->RxNbPool, rec->Mdl, 0, length);
    // A null NetBuffer means that some step above failed. The pieces that do exist are undone in
    // reverse, each going back to its own source.
    if (!rec->NetBuffer) {
        if (rec->Mdl)
            NdisFreeMdl(rec->Mdl);
        if (rec->DataBuffer)
            NdisFreeToNPagedLookasideList(&adapter->RxDataLookaside, rec->DataBuffer);
        NdisFreeToNPagedLookasideList(&adapter->RxCopyLookaside, rec);
        return nullptr;
    }
    rec->MdlVa = MmGetMdlVirtualAddress(rec->Mdl);
    rec->MdlOffset = rec->Mdl->ByteOffset;
    rec->Adapter = adapter;
    return wbuf_init(&rec->Wbuf, WBUF_RX_COPY, length, rec);
}

// Every member is freed without a test, because MpAllocRxCopyBuffer hands out only complete
// records. The record goes last since it holds the pointers, and b itself lies inside it.
void MpReleaseRxCopyBuffer(MP_ADAPTER *adapter, wbuf *b)
{
    auto *rec = static_cast<MP_RX_COPY_BUFFER *>(b->os_binding);
    NdisFreeNetBuffer(rec->NetBuffer);
    NdisFreeMdl(rec->Mdl);
    NdisFreeToNPagedLookasideList(&adapter->RxDataLookaside, rec->DataBuffer);
    NdisFreeToNPagedLookasideList(&adapter->RxCopyLookaside, rec);
}

// ---- Send side --------------------------------------------------------------------------------------
wbuf *MpAllocCoalesceWbuf(MP_ADAPTER *adapter, ULONG length)
{
    if (length == 0 || length > adapter->TxCoalesceLookaside.Size)
        return nullptr;
    MP_LOCKED_LIST *list = &adapter->TxFreeDescList;
    // The descriptor is taken first, so an empty free list ends the call before any memory is
    // allocated.
    LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&list->Head, &list->Lock);
    if (!e)
        return nullptr;
    MP_TX_DESC *desc = MP_CONTAINING_RECORD(e, MP_TX_DESC, Link);
    PVOID rec = NdisAllocateFromNPagedLookasideList(&adapter->TxCoalesceLookaside);
    PMDL mdl = rec ? NdisAllocateMdl(adapter->MiniportAdapterHandle, rec, length) : nullptr;
    PNET_BUFFER_LIST nbl =
        mdl ? NdisAllocateNetBufferAndNetBufferList(adapter->TxNblPool, COALESCE_NBL_CONTEXT, 0, mdl, 0,
                                                    length)
            : nullptr;
    if (!nbl) {
        if (mdl)
            NdisFreeMdl(mdl);
        if (rec)
            NdisFreeToNPagedLookasideList(&adapter->TxCoalesceLookaside, rec);
        // The descriptor has not been changed yet, so it can go straight back, at the head where
        // it came from.
        NdisInterlockedInsertHeadList(&list->Head, &desc->Link, &list->Lock);
        return nullptr;
    }
    desc->Flags |= MP_TX_DESC_COALESCE;
    nbl->SourceHandle = adapter->MiniportAdapterHandle;
    desc->SendContext = NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation);
    MmBuildMdlForNonPagedPool(mdl);
    desc->CoalesceMdlVa = MmGetMdlVirtualAddress(mdl);
    desc->CoalesceMdlOffset = mdl->ByteOffset;
    desc->CoalesceBuffer = rec;
    desc->CoalesceMdl = mdl;
    desc->Nbl = nbl;
    wbuf_init(&desc->Wbuf, WBUF_COALESCE, length, desc);
    desc->Marks = MP_TX_DESC_MARK_FRAME;
    return &desc->Wbuf;
}

// Turns a coalesce buffer back into a plain descriptor and returns it to the free list. The NBL
// goes first because its NET_BUFFER refers to the MDL, which in turn describes the buffer.
void MpFreeCoalesceDescriptor(MP_ADAPTER *adapter, wbuf *b)
{
    auto *desc = static_cast<MP_TX_DESC *>(b->os_binding);
    if (desc->Nbl)
        NdisFreeNetBufferList(desc->Nbl);
    if (desc->CoalesceMdl)
        NdisFreeMdl(desc->CoalesceMdl);
    if (desc->CoalesceBuffer)
        NdisFreeToNPagedLookasideList(&adapter->TxCoalesceLookaside, desc->CoalesceBuffer);
    // The descriptor lives on and will be reused, so the freed pointers are cleared; a later user
    // tests Nbl to see whether a frame is attached.
    desc->Nbl = nullptr;
    desc->CoalesceMdl = nullptr;
    desc->CoalesceBuffer = nullptr;
    desc->CoalesceMdlVa = nullptr;
    desc->CoalesceMdlOffset = 0;
    desc->Flags &= static_cast<USHORT>(~MP_TX_DESC_COALESCE);
    desc->Marks = 0;
    desc->SendContext = nullptr;
    // The embedded wbuf becomes a type-0 descriptor frame again before the descriptor is visible
    // on the free list, where another thread may take it at once.
    wbuf_init(&desc->Wbuf, WBUF_TX_DESC, MP_TX_DESC_BUFFER, desc);
    MP_LOCKED_LIST *list = &adapter->TxFreeDescList;
    NdisInterlockedInsertTailList(&list->Head, &desc->Link, &list->Lock);
}

// Returns the number of bytes copied, which is less than length when the frame ends sooner or an
// MDL cannot be mapped. A frame without a NET_BUFFER, or an offset at or past its end, gives 0.
ULONG MpCoalesceToBuffer(wbuf *frame, PVOID dst, ULONG offset, ULONG length)
{
    PNET_BUFFER nb = wbuf_net_buffer(frame);
    if (!nb || !nb->CurrentMdl || offset >= nb->DataLength)
        return 0;
    ULONG want = std::min(length, nb->DataLength - offset);
    // The offset counts from the frame's start, while the walk counts from the start of the
    // current MDL. With CurrentMdlOffset 14 and offset 100, skip is 114; a first MDL of 64 bytes
    // is passed over and leaves 50, so copying starts at byte 50 of the next one.
    ULONG skip = nb->CurrentMdlOffset + offset;
    auto *out = static_cast<UCHAR *>(dst);
    ULONG copied = 0;
    for (PMDL mdl = nb->CurrentMdl; mdl && copied < want; mdl = mdl->Next) {
        auto *va = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, NormalPoolPriority));
        if (!va)
            break;
        if (skip >= mdl->ByteCount) {
            skip -= mdl->ByteCount;
            continue;
        }
        ULONG n = std::min(want - copied, mdl->ByteCount - skip);
        std::memcpy(out + copied, va + skip, n);
        copied += n;
        // Only the first MDL copied from has leading bytes to pass; the later ones are read from
        // their start.
        skip = 0;
    }
    return copied;
}

// ---- Bridge and OS shim -----------------------------------------------------------------------------
// The lower MAC's per-frame send runs at DISPATCH_LEVEL.
NTSTATUS wyn_os_tx_dispatch_raised(wyn_softc *, wbuf *b, SCATTER_GATHER_ELEMENT *elements, ULONG count, PVOID cb)
{
    KIRQL old = KeGetCurrentIrql();
    // KeRaiseIrql must not be called with a level below the current one, so the level is changed,
    // and later put back, only for callers that come in below DISPATCH_LEVEL.
    bool raised = old < DISPATCH_LEVEL;
    if (raised)
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS s = wyn_tx_start_dma(b, elements, count, cb);
    if (raised)
        KeLowerIrql(old);
    return s;
}
