// Transmit resources: descriptors, transmit-buffer records carved from 64 KB
// chunks, the lookaside pools and lists behind them; the scatter-gather
// mapping of descriptor frames and the flushes of the queues.
#include <atomic>
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_errlog.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_vap.h"

namespace {
// Builds, uses and frees the adapter's transmit resources. MpInitializeSend allocates pools,
// descriptors and buffer records, halving the descriptor count after a failure, and MpFreeSend
// flushes the queues before it releases them. A descriptor frame enters TxSgQueue in
// MpMapDescriptorSg, which asks NDIS for a scatter-gather list per net buffer. The handler
// collects the lists; when SgOpen falls to zero the descriptor is marked Mapped and MpRunSgQueue
// sends from the head, one runner at a time. SgOutstanding and SgIdleEvent follow the open
// requests of the whole adapter.
const ULONG TAG_RECORD = POOL_TAG("WynM");
const ULONG TAG_CHUNK = POOL_TAG("WHmt");
const ULONG TAG_NBL_POOL = POOL_TAG("Tnyw");
constexpr ULONG VAP_PARAM_47 = 47;
constexpr ULONG HALVING_FLOOR = 128;

// The no-execute flag is known to NDIS from 6.30 on, so older versions get no flags.
ULONG lookaside_flags() { return NdisGetVersion() >= MP_NDIS_VERSION_6_30 ? NDIS_LOOKASIDE_NO_EXECUTE : 0; }

bool default_vap_param47(MP_ADAPTER *adapter)
{
    // With no default port or no vap on it yet the answer is false, and build_send_resources adds
    // no extra records.
    MP_PORT *def = adapter->PortList[0];
    return def && def->Vap && wlan_get_param(def->Vap, VAP_PARAM_47) != 0;
}

void sg_list_ready_handler(PVOID, PVOID, SCATTER_GATHER_LIST *list, PVOID context);
bool run_sg_queue(MP_ADAPTER *adapter);

// The descriptor's count of open scatter-gather requests; returns the new value.
UCHAR sg_open_add(MP_TX_DESC *desc, int delta)
{
    std::atomic_ref<UCHAR> open(desc->SgOpen);
    // Adding -1 to the byte is adding 255 modulo 256, so 1 becomes 0. The result comes from this
    // call's own fetch_add, so of several callers counting down together just one sees the zero.
    return static_cast<UCHAR>(open.fetch_add(static_cast<UCHAR>(delta)) + static_cast<UCHAR>(delta));
}

// Everything MpInitializeSend builds, in reverse; safe on a partial build.
void free_send_resources(MP_ADAPTER *adapter)
{
    if (adapter->TxPushExtLookaside.Initialized)
        NdisDeleteNPagedLookasideList(&adapter->TxPushExtLookaside);
    if (adapter->TxTailLookaside.Initialized)
        NdisDeleteNPagedLookasideList(&adapter->TxTailLookaside);
    if (adapter->TxCoalesceLookaside.Initialized)
        NdisDeleteNPagedLookasideList(&adapter->TxCoalesceLookaside);
    if (adapter->TxNblPool)
        NdisFreeNetBufferListPool(adapter->TxNblPool);
    adapter->TxNblPool = nullptr;
    wyn_hw_tx_cleanup(adapter->HwDevice);
    if (adapter->TxBufferArray) {
        for (ULONG i = 0; i < adapter->TxBufferCount; ++i) {
            MP_TX_BUFFER *rec = &adapter->TxBufferArray[i];
            // Carved buffers lie inside a chunk and go with MpFreeTxBufferChunks below; only
            // separately allocated ones are freed here. A record that never got a buffer is still
            // zero and is skipped. This loop has to run before the array itself is freed.
            if (rec->Buffer && !rec->Carved)
                NdisFreeMemory(rec->Buffer, rec->BufferSize, 0);
        }
    }
    MpFreeTxBufferChunks(adapter);
    if (adapter->TxDescArray)
        NdisFreeMemory(adapter->TxDescArray, 0, 0);
    if (adapter->TxSgStorage)
        NdisFreeMemory(adapter->TxSgStorage, 0, 0);
    if (adapter->TxBufferArray)
        NdisFreeMemory(adapter->TxBufferArray, 0, 0);
    adapter->TxDescArray = nullptr;
    adapter->TxSgStorage = nullptr;
    adapter->TxBufferArray = nullptr;
    adapter->TxBufferCount = 0;
    if (adapter->SgDmaHandle)
        NdisMDeregisterScatterGatherDma(adapter->SgDmaHandle);
    adapter->SgDmaHandle = nullptr;
    // The entries of both lists lived in the arrays just freed, so the heads are emptied to keep a
    // later walk or insert off that memory.
    InitializeListHead(&adapter->TxFreeDescList.Head);
    InitializeListHead(&adapter->TxBufferList.Head);
}

NDIS_STATUS build_send_resources(MP_ADAPTER *adapter)
{
    // The extra records follow the descriptor count, so each halving in MpInitializeSend lowers
    // this total too.
    ULONG records = MP_TX_BUFFER_RECORDS + (default_vap_param47(adapter) ? adapter->TxDescCount : 0);
    // The limit is the number of pages all chunks can hold together, counting one page per record.
    // It is tested before anything is allocated.
    if (records > MP_TX_MAX_CHUNKS * (MP_TX_CHUNK_SIZE / PAGE_SIZE))
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG lf = lookaside_flags();
    NdisInitializeNPagedLookasideList(&adapter->TxPushExtLookaside, nullptr, nullptr, lf, sizeof(MP_TX_EXT),
                                      TAG_RECORD, 0);
    NdisInitializeNPagedLookasideList(&adapter->TxTailLookaside, nullptr, nullptr, lf, WBUF_TX_TAIL_SIZE,
                                      TAG_RECORD, 0);
    NdisInitializeNPagedLookasideList(&adapter->TxCoalesceLookaside, nullptr, nullptr, lf, MP_TX_COALESCE_SIZE,
                                      TAG_RECORD, 0);
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(lp)};
    lp.fAllocateNetBuffer = TRUE;
    lp.PoolTag = TAG_NBL_POOL;
    adapter->TxNblPool = NdisAllocateNetBufferListPool(adapter->MiniportAdapterHandle, &lp);
    if (!adapter->TxNblPool)
        return STATUS_INSUFFICIENT_RESOURCES;
    MpInitListLock(&adapter->TxFreeDescList);
    MpInitListLock(&adapter->TxSendQueue);
    MpInitListLock(&adapter->TxSgQueue);
    MpInitListLock(&adapter->TxBufferList);

    NDIS_SG_DMA_DESCRIPTION sg{};
    sg.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof(sg)};
    sg.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
    sg.MaximumPhysicalMapping = MP_TX_DESC_BUFFER;
    sg.ProcessSGListHandler = sg_list_ready_handler;
    if (NdisMRegisterScatterGatherDma(adapter->MiniportAdapterHandle, &sg, &adapter->SgDmaHandle) !=
        NDIS_STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Registration fills in ScatterGatherListSize, so it has to come before TxSgStorage is sized.
    adapter->SgListSize = sg.ScatterGatherListSize;

    ULONG n = adapter->TxDescCount;
    adapter->TxDescArray = static_cast<MP_TX_DESC *>(NdisAllocateMemoryWithTagPriority(
        adapter->MiniportAdapterHandle, n * sizeof(MP_TX_DESC), TAG_RECORD, NormalPoolPriority));
    adapter->TxSgStorage = static_cast<UCHAR *>(NdisAllocateMemoryWithTagPriority(
        adapter->MiniportAdapterHandle, n * MP_TX_DESC_SG_INLINE * adapter->SgListSize, TAG_RECORD,
        NormalPoolPriority));
    if (!adapter->TxDescArray || !adapter->TxSgStorage)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(adapter->TxDescArray), 0, n * sizeof(MP_TX_DESC));
    for (ULONG i = 0; i < n; ++i) {
        MP_TX_DESC *d = &adapter->TxDescArray[i];
        d->Adapter = adapter;
        // Each descriptor owns MP_TX_DESC_SG_INLINE slots of SgListSize bytes in the shared block.
        // MpMapDescriptorSg uses slot i for net buffer i and relies on this layout.
        d->SgStorage = adapter->TxSgStorage + i * MP_TX_DESC_SG_INLINE * adapter->SgListSize;
        wbuf_init(&d->Wbuf, WBUF_TX_DESC, MP_TX_DESC_BUFFER, d);
        InsertTailList(&adapter->TxFreeDescList.Head, &d->Link);
    }

    adapter->TxBufferArray = static_cast<MP_TX_BUFFER *>(NdisAllocateMemoryWithTagPriority(
        adapter->MiniportAdapterHandle, records * sizeof(MP_TX_BUFFER), TAG_RECORD, NormalPoolPriority));
    if (!adapter->TxBufferArray)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The records are zeroed and counted before any buffer is obtained, so after a failure halfway
    // free_send_resources can walk the whole array and tell filled records from empty ones.
    std::memset(static_cast<void *>(adapter->TxBufferArray), 0, records * sizeof(MP_TX_BUFFER));
    adapter->TxBufferCount = records;
    // The result is not tested because a shortage of chunks is no error: MpAllocTxBuffer takes
    // separate pool memory once the chunks are used up.
    MpAllocTxBufferChunks(adapter, records);
    for (ULONG i = 0; i < records; ++i) {
        MP_TX_BUFFER *rec = &adapter->TxBufferArray[i];
        if (MpAllocTxBuffer(adapter, MP_TX_DESC_BUFFER, rec) != STATUS_SUCCESS)
            return STATUS_INSUFFICIENT_RESOURCES;
        rec->Adapter = adapter;
        wbuf_init(&rec->Wbuf, WBUF_TX, MP_TX_DESC_BUFFER, rec);
        InsertTailList(&adapter->TxBufferList.Head, &rec->Link);
    }
    return wyn_hw_tx_init(adapter->HwDevice, n + records);
}
} // namespace

NDIS_STATUS MpInitializeSend(MP_ADAPTER *adapter)
{
    NdisAllocateSpinLock(&adapter->SendLock);
    NdisAllocateSpinLock(&adapter->SendCompleteLock);
    NdisInitializeEvent(&adapter->SgIdleEvent);
    // No scatter-gather request is open yet, so the event starts out signalled; the first request
    // resets it.
    NdisSetEvent(&adapter->SgIdleEvent);
    adapter->SendWaitList = MP_NBL_QUEUE{};
    adapter->SendCompleteList = MP_NBL_QUEUE{};
    if (const UCHAR *g = MpGetRegistryGroup(adapter, 0)) {
        auto u32 = [g](ULONG pos) {
            ULONG v;
            std::memcpy(&v, g + pos, sizeof v);
            return v;
        };
        adapter->MaxVapPendingTxNbl = u32(MP_REG0_MAX_VAP_PENDING_TX);
        adapter->EapolKey4DelayMs = u32(MP_REG0_EAPOL_KEY4_DELAY);
        adapter->ReportSuccessSwitch = u32(MP_REG0_REPORT_SEND_SUCCESS);
    }
    // Zero means unset, whether the registry held it or the field had no value before; the limit
    // then is 128.
    if (!adapter->MaxVapPendingTxNbl)
        adapter->MaxVapPendingTxNbl = 128;
    adapter->DhcpRewriteSwitch = 0;
    ULONG count = adapter->NumTxDescriptors;
    // Each attempt starts from nothing, since a failed one is freed in full. Starting at 512, the
    // counts tried are 512, 256, 128 and 64; the failure at 64 lies below HALVING_FLOOR and ends
    // the loop.
    for (;;) {
        adapter->TxDescCount = count;
        NDIS_STATUS status = build_send_resources(adapter);
        if (status == NDIS_STATUS_SUCCESS) {
            // Set only after a complete build, because MpFreeSend does nothing while this is zero.
            InterlockedExchange(&adapter->SendResourcesReady, 1);
            return NDIS_STATUS_SUCCESS;
        }
        free_send_resources(adapter);
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 0);
        ULONG before = count;
        count /= 2;
        if (before < HALVING_FLOOR)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
}

void MpFreeSend(MP_ADAPTER *adapter)
{
    if (!adapter->SendResourcesReady)
        return;
    // Whatever the send path still holds goes back to NDIS before the
    // resources go: the waiting lists, the queued descriptors and the
    // lists already completed.
    MpFlushSendWaitList(adapter);
    MpFlushTxDescriptorQueue(adapter);
    MpFlushSgQueue(adapter);
    MpCompleteQueuedSends(adapter, FALSE);
    InterlockedExchange(&adapter->SendResourcesReady, 0);
    free_send_resources(adapter);
    NdisFreeSpinLock(&adapter->SendLock);
    NdisFreeSpinLock(&adapter->SendCompleteLock);
}

// ---- Chunks ---------------------------------------------------------------------------------------------
NTSTATUS MpAllocTxBufferChunks(MP_ADAPTER *adapter, ULONG bufferCount)
{
    ULONG perChunk = MP_TX_CHUNK_SIZE / PAGE_SIZE;
    // Rounds up to whole chunks: with 16 pages to a chunk, 100 buffers ask for 7.
    ULONG want = (bufferCount + perChunk - 1) / perChunk;
    adapter->TxChunkCount = 0;
    adapter->TxCurrentChunk = 0;
    for (ULONG i = 0; i < want && i < MP_TX_MAX_CHUNKS; ++i) {
        auto *base = static_cast<UCHAR *>(NdisAllocateMemoryWithTagPriority(
            adapter->MiniportAdapterHandle, MP_TX_CHUNK_SIZE, TAG_CHUNK, NormalPoolPriority));
        // A failed allocation ends the loop but keeps the chunks obtained so far; TxChunkCount
        // covers just those.
        if (!base)
            break;
        adapter->TxChunks[i] = MP_TX_CHUNK{perChunk, perChunk, 0, reinterpret_cast<ULONG_PTR>(base), base};
        adapter->TxChunkCount = i + 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MpAllocTxBuffer(MP_ADAPTER *adapter, ULONG size, MP_TX_BUFFER *rec)
{
    ULONG pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
    // The search starts at the chunk that served last, so a chunk passed over for one request is
    // not searched for the next.
    for (ULONG i = adapter->TxCurrentChunk; i < adapter->TxChunkCount; ++i) {
        MP_TX_CHUNK *c = &adapter->TxChunks[i];
        if (c->FreePages < pages)
            continue;
        rec->Buffer = c->Base + c->BytesUsed;
        rec->DeviceAddress = c->DeviceAddress + c->BytesUsed;
        // A carved buffer takes whole pages: with 4096-byte pages, 5000 bytes use two pages and
        // BufferSize becomes 8192. The next buffer therefore starts a whole number of pages from
        // the chunk's base.
        rec->BufferSize = pages * PAGE_SIZE;
        c->BytesUsed += rec->BufferSize;
        c->FreePages -= pages;
        rec->Carved = 1;
        adapter->TxCurrentChunk = i;
        return STATUS_SUCCESS;
    }
    rec->Buffer = static_cast<UCHAR *>(
        NdisAllocateMemoryWithTagPriority(adapter->MiniportAdapterHandle, size, TAG_CHUNK, NormalPoolPriority));
    if (!rec->Buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    rec->BufferSize = size;
    rec->DeviceAddress = reinterpret_cast<ULONG_PTR>(rec->Buffer);
    // Zero tells free_send_resources that this buffer is its own allocation and must be freed by
    // itself.
    rec->Carved = 0;
    return STATUS_SUCCESS;
}

void MpFreeTxBufferChunks(MP_ADAPTER *adapter)
{
    for (ULONG i = 0; i < adapter->TxChunkCount; ++i)
        NdisFreeMemory(adapter->TxChunks[i].Base, MP_TX_CHUNK_SIZE, 0);
    // With the count back at zero a second call frees nothing, and MpAllocTxBuffer finds no chunk
    // to carve from.
    std::memset(adapter->TxChunks, 0, sizeof adapter->TxChunks);
    adapter->TxChunkCount = 0;
    adapter->TxCurrentChunk = 0;
}

// ---- Reset and flushes -------------------------------------------------------------------------------------
void MpResetTxDescriptors(MP_ADAPTER *adapter)
{
    for (ULONG i = 0; i < adapter->TxDescCount; ++i) {
        MP_TX_DESC *d = &adapter->TxDescArray[i];
        d->Marks = 0;
        d->Flags = 0;
        // MpFreeDescriptorSgLists walks by this count, so lists a descriptor still holds must be
        // given back before the reset.
        d->SgListCount = 0;
        wbuf_reset_fields(&d->Wbuf);
    }
    adapter->CompletedNblCount = static_cast<LONG>(adapter->TxDescCount);
}

void MpFlushTxDescriptorQueue(MP_ADAPTER *adapter)
{
    // The lock is held just for the removal, so wbuf_complete runs without it.
    while (LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&adapter->TxSendQueue.Head, &adapter->TxSendQueue.Lock)) {
        MP_TX_DESC *d = MP_CONTAINING_RECORD(e, MP_TX_DESC, Link);
        d->Wbuf.status |= WBUF_STATUS_FAILED;
        wbuf_complete(&d->Wbuf);
    }
}

namespace {
void fail_to_upper_mac(MP_TX_DESC *d)
{
    ieee80211_tx_status ts{};
    ts.flags = IEEE80211_TX_STATUS_FAILED;
    d->Wbuf.status |= WBUF_STATUS_FAILED;
    ieee80211_complete_wbuf(&d->Wbuf, &ts);
}
} // namespace

void MpFlushSgQueue(MP_ADAPTER *adapter)
{
    while (LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&adapter->TxSgQueue.Head, &adapter->TxSgQueue.Lock))
        fail_to_upper_mac(MP_CONTAINING_RECORD(e, MP_TX_DESC, Link));
}

// ---- Scatter-gather mapping ------------------------------------------------------------------------------------
void MpFreeDescriptorSgLists(MP_ADAPTER *adapter, MP_TX_DESC *desc)
{
    PNET_BUFFER nb = desc->Nbl ? desc->Nbl->FirstNetBuffer : nullptr;
    for (USHORT i = 0; i < desc->SgListCount && i < MP_TX_DESC_SG_INLINE; ++i) {
        if (desc->SgLists[i])
            NdisMFreeNetBufferSGList(adapter->SgDmaHandle, static_cast<SCATTER_GATHER_LIST *>(desc->SgLists[i]), nb);
        desc->SgLists[i] = nullptr;
    }
    // With the count and the pointers cleared, a repeated call frees nothing twice.
    desc->SgListCount = 0;
}

namespace {
void sg_release(MP_TX_DESC *desc);

void sg_adapter_leave(MP_ADAPTER *adapter)
{
    if (InterlockedDecrement(&adapter->SgOutstanding) == 0)
        NdisSetEvent(&adapter->SgIdleEvent);
}

// The list of one request arrives here; the last open request of the
// descriptor makes it ready.
void sg_list_ready_handler(PVOID, PVOID, SCATTER_GATHER_LIST *list, PVOID context)
{
    auto *desc = static_cast<MP_TX_DESC *>(context);
    // The descriptor has a fixed number of slots; a list that finds none left goes straight back
    // to NDIS.
    if (desc->SgListCount < MP_TX_DESC_SG_INLINE)
        desc->SgLists[desc->SgListCount++] = list;
    else
        NdisMFreeNetBufferSGList(desc->Adapter->SgDmaHandle, list, nullptr);
    // The adapter's count is settled first because sg_release may send or complete the frame,
    // after which desc must not be touched.
    sg_adapter_leave(desc->Adapter);
    sg_release(desc);
}

void MpSgListReady(MP_TX_DESC *desc)
{
    NTSTATUS result = (desc->Flags & MP_TX_DESC_SG_DONE)     ? STATUS_SUCCESS
                      : (desc->Flags & MP_TX_DESC_SG_FAILED) ? STATUS_INSUFFICIENT_RESOURCES
                                                             : NDIS_STATUS_RESET_IN_PROGRESS;
    desc->MapResult = result;
    // MapResult has to be stored before this: a runner that sees Mapped set reads the result next,
    // and the interlocked write keeps the two in order.
    InterlockedExchange(&desc->Mapped, 1);
    MpRunSgQueue(desc->Adapter);
}

void sg_release(MP_TX_DESC *desc)
{
    if (sg_open_add(desc, -1) == 0)
        MpSgListReady(desc);
}
} // namespace

NTSTATUS MpMapDescriptorSg(MP_ADAPTER *adapter, MP_TX_DESC *desc)
{
    // A frame is never mapped through a handle that was not registered.
    if (!adapter->SgDmaHandle || !desc->Nbl)
        return STATUS_NOT_SUPPORTED;
    KIRQL old;
    // NdisMAllocateNetBufferSGList has to be called at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Read before the flags are cleared below. With the mark set, the descriptor is not queued
    // again and keeps its list count, so the loop can pass over net buffers that already have a
    // list.
    bool resume = desc->Flags & MP_TX_DESC_SG_FAILED;
    if (!resume) {
        // The frame takes its place in the queue before its lists exist. Lists may become ready in
        // another order, but run_sg_queue stops at an unmapped head, so the send order holds.
        NdisInterlockedInsertTailList(&adapter->TxSgQueue.Head, &desc->Link, &adapter->TxSgQueue.Lock);
        desc->SgListCount = 0;
    }
    desc->Flags &= static_cast<USHORT>(~(MP_TX_DESC_SG_FAILED | MP_TX_DESC_SG_DONE | MP_TX_DESC_SG_REFUSED));
    InterlockedExchange(&desc->Mapped, 0);
    // This extra count belongs to the loop itself. NDIS may deliver a list before the request call
    // returns; without it SgOpen could reach zero after the first net buffer. With two buffers it
    // runs 1, 2, 1, 2, 1, and sg_release at the end brings it to 0.
    sg_open_add(desc, 1);
    bool clean = true;
    PNET_BUFFER nb = desc->Nbl->FirstNetBuffer;
    for (USHORT i = 0; nb; nb = nb->Next, ++i) {
        if (i < desc->SgListCount)
            continue; // obtained by an earlier attempt
        // OR with zero is an atomic read of the flags, repeated for each net buffer so that a
        // change during the loop is noticed.
        ULONG f = static_cast<ULONG>(InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0));
        if ((f & MP_ADAPTER_CANNOT_SEND_MASK) && !(f & MP_ADAPTER_NO_TX_KICK)) {
            desc->Flags |= MP_TX_DESC_SG_REFUSED;
            desc->MapResult = MpGetSendRefusalStatus(adapter);
            clean = false;
            break;
        }
        // SgStorage has no slot for a net buffer beyond this number, so the whole frame is marked
        // failed.
        if (i >= MP_TX_DESC_SG_INLINE) {
            desc->Flags |= MP_TX_DESC_SG_FAILED;
            clean = false;
            break;
        }
        // Both counts go up before the request, since the handler that lowers them can run inside
        // the call.
        sg_open_add(desc, 1);
        if (InterlockedIncrement(&adapter->SgOutstanding) == 1)
            NdisResetEvent(&adapter->SgIdleEvent);
        PVOID storage = static_cast<UCHAR *>(desc->SgStorage) + i * adapter->SgListSize;
        if (NdisMAllocateNetBufferSGList(adapter->SgDmaHandle, nb, desc, 0, storage, adapter->SgListSize) !=
            NDIS_STATUS_SUCCESS) {
            desc->Flags |= MP_TX_DESC_SG_FAILED;
            // The handler does not run for a refused request, so its two counts are taken back
            // here. SgOpen cannot reach zero by this, as the loop's own count is still held.
            sg_open_add(desc, -1);
            sg_adapter_leave(adapter);
            clean = false;
            break;
        }
    }
    if (clean)
        desc->Flags |= MP_TX_DESC_SG_DONE;
    // Drops the loop's count once the outcome flags are set. If no request is open any more, the
    // descriptor becomes ready here and the queue may run within this call.
    sg_release(desc);
    KeLowerIrql(old);
    // Success means only that the descriptor was taken on; how the mapping went arrives later in
    // MapResult.
    return STATUS_SUCCESS;
}

ULONG MpSgFrameElements(const SCATTER_GATHER_LIST *list, ULONG offset, SCATTER_GATHER_ELEMENT *out, ULONG max)
{
    ULONG n = 0;
    for (ULONG i = 0; i < list->NumberOfElements && n < max; ++i) {
        SCATTER_GATHER_ELEMENT el = list->Elements[i];
        // Drops elements that lie wholly before the offset and trims the one it falls in. With
        // offset 100 and lengths 60, 200 and 50, the first is dropped, the second starts 40 bytes
        // later with 160 left, and the third stays whole.
        if (offset >= el.Length) {
            offset -= el.Length;
            continue;
        }
        el.Address.QuadPart += offset;
        el.Length -= offset;
        offset = 0;
        if (el.Length)
            out[n++] = el;
    }
    return n;
}

NTSTATUS MpSendSgElements(MP_TX_DESC *desc)
{
    PNET_BUFFER nb = desc->Nbl ? desc->Nbl->FirstNetBuffer : nullptr;
    MP_ADAPTER *adapter = desc->Adapter;
    wyn_softc *sc = adapter->HwDevice ? adapter->HwDevice->sc_dev : nullptr;
    for (USHORT i = 0; i < desc->SgListCount; ++i) {
        auto *list = static_cast<SCATTER_GATHER_LIST *>(desc->SgLists[i]);
        SCATTER_GATHER_ELEMENT els[16];
        ULONG n = MpSgFrameElements(list, nb ? nb->CurrentMdlOffset : 0, els, 16);
        // No elements means the list holds nothing past the offset, so there is nothing to send.
        if (!n)
            return STATUS_UNSUCCESSFUL;
        NTSTATUS s = wyn_os_tx_dispatch_raised(sc, &desc->Wbuf, els, n, desc->Wbuf.cb);
        // The first status other than success ends the frame and goes to run_sg_queue, which keeps
        // the descriptor on STATUS_INSUFFICIENT_RESOURCES and fails it on others.
        if (s != STATUS_SUCCESS)
            return s;
    }
    return STATUS_SUCCESS;
}

namespace {
bool sg_head_mapped(MP_ADAPTER *adapter)
{
    // The lock keeps the head descriptor in the queue while its Mapped field is read.
    NdisAcquireSpinLock(&adapter->TxSgQueue.Lock);
    LIST_ENTRY *h = &adapter->TxSgQueue.Head;
    bool ready = !IsListEmpty(h) && InterlockedOr(&MP_CONTAINING_RECORD(h->Flink, MP_TX_DESC, Link)->Mapped, 0);
    NdisReleaseSpinLock(&adapter->TxSgQueue.Lock);
    return ready;
}
} // namespace

// As the TX drain: one runner, which looks again after it lets go.
void MpRunSgQueue(MP_ADAPTER *adapter)
{
    // A descriptor may become mapped just after the runner stopped at it but before the runner
    // lets go; its own call then finds the runner busy and returns. Looking at the head again
    // after letting go picks up that frame.
    do {
        if (InterlockedCompareExchange(&adapter->SgQueueRunner, 1, 0) != 0)
            return;
        // After a shortage the head is still mapped, so looking again would spin. The frame waits
        // for the next call of MpRunSgQueue.
        if (!run_sg_queue(adapter))
            return;
    } while (sg_head_mapped(adapter));
}

namespace {
// Returns false when a descriptor was kept at the head for a retry.
bool run_sg_queue(MP_ADAPTER *adapter)
{
    for (;;) {
        LIST_ENTRY *e = NdisInterlockedRemoveHeadList(&adapter->TxSgQueue.Head, &adapter->TxSgQueue.Lock);
        if (!e)
            break;
        MP_TX_DESC *d = MP_CONTAINING_RECORD(e, MP_TX_DESC, Link);
        if (!InterlockedOr(&d->Mapped, 0)) {
            // Back to the head, not the tail, so that later frames which are already mapped cannot
            // overtake it.
            NdisInterlockedInsertHeadList(&adapter->TxSgQueue.Head, &d->Link, &adapter->TxSgQueue.Lock);
            break;
        }
        if (d->MapResult != STATUS_SUCCESS) {
            // Cleared before completion, because the upper MAC may hand the descriptor on for
            // reuse once it has it back.
            InterlockedExchange(&d->Mapped, 0);
            fail_to_upper_mac(d);
            continue;
        }
        NTSTATUS s = MpSendSgElements(d);
        if (s == STATUS_INSUFFICIENT_RESOURCES) {
            // The descriptor keeps its place, its lists and its Mapped mark, so the next run tries
            // the same frame first without mapping it anew.
            NdisInterlockedInsertHeadList(&adapter->TxSgQueue.Head, &d->Link, &adapter->TxSgQueue.Lock);
            InterlockedExchange(&adapter->SgQueueRunner, 0);
            return false;
        }
        InterlockedExchange(&d->Mapped, 0);
        if (s != STATUS_SUCCESS)
            fail_to_upper_mac(d);
    }
    InterlockedExchange(&adapter->SgQueueRunner, 0);
    return true;
}
} // namespace
