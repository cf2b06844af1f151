// Receive path: frames from the port receive entries become buffer lists
// on per-port pending lists, indicated to NDIS after the receive tasklet and
// recycled when NDIS returns them.
#include <atomic>
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "umac/ieee80211_input.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_errlog.h"
#include "platform/ndis_nbl.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme.h"

namespace {
constexpr ULONG LOW_RESOURCES_BELOW = 32;
constexpr LONG DEFRAG_AGE_RUNS = 250;
constexpr ULONG DEFRAG_AGE_MS = 0;
constexpr UCHAR DOT11_RECV_HEADER_TYPE = 0x80;
constexpr UCHAR DOT11_RECV_REVISION = 1;
constexpr USHORT DOT11_RECV_SIZE = 48;
constexpr ULONG DOT11_RECV_FLAG_RAW = 0x1;
constexpr ULONG DOT11_RECV_FLAG_FCS_ERROR = 0x2;
constexpr ULONG DOT11_RECV_FLAG_TIMESTAMP = 0x4;
constexpr ULONG OPMODE_EXTSTA = 4;
constexpr ULONG VAP_OPMODE_MONITOR = 8;

typedef void (*MP_AMP_RECEIVE)(MP_ADAPTER *adapter, PNET_BUFFER_LIST lists, ULONG count, ULONG flags);

// The context pointer sits in the list's first miniport reserved slot. NDIS leaves
// MiniportReserved alone while it holds the list, so a returned list leads straight back to its
// context without a lookup.
MP_RX_CONTEXT *context_of(PNET_BUFFER_LIST nbl) { return static_cast<MP_RX_CONTEXT *>(nbl->MiniportReserved[0]); }

MP_RX_CONTEXT *pop_free_context(MP_ADAPTER *adapter)
{
    PSINGLE_LIST_ENTRY e = NdisInterlockedPopEntryList(&adapter->RxFreeContextList, &adapter->RxFreeContextLock);
    if (!e)
        return nullptr;
    InterlockedDecrement(&adapter->RxFreeContexts);
    return MP_CONTAINING_RECORD(e, MP_RX_CONTEXT, Link);
}

// Lists coming back, a batch at a time: their contexts go on the free list
// in one visit of its lock, and only then are their frames freed (a frame
// back in its pool finds a context for it on the list).
constexpr ULONG RETURN_BATCH = 32;

// Collects what recycle gives back. The contexts form a chain from first to last, ready to be
// spliced in one step, and the frames wait in the array. The chain has no length limit of its own,
// but the array holds 32, so return_one empties a full batch before adding to it.
struct return_batch {
    PSINGLE_LIST_ENTRY first, last;
    LONG contexts;
    ULONG frames;
    wbuf *frame[RETURN_BATCH];
};

void recycle(MP_ADAPTER *adapter, MP_RX_CONTEXT *ctx, return_batch *b);

void finish_batch(MP_ADAPTER *adapter, return_batch *b)
{
    if (b->contexts) {
        NdisAcquireSpinLock(&adapter->RxFreeContextLock);
        // Splices the whole chain in front of the free list: the batch's last entry takes over the
        // old head, then the head moves to the batch's first. RxFreeContexts is raised after the
        // lock is dropped, so the count can briefly lag behind the list.
        b->last->Next = adapter->RxFreeContextList.Next;
        adapter->RxFreeContextList.Next = b->first;
        NdisReleaseSpinLock(&adapter->RxFreeContextLock);
        InterlockedExchangeAdd(&adapter->RxFreeContexts, b->contexts);
    }
    for (ULONG i = 0; i < b->frames; ++i)
        wbuf_free(b->frame[i]);
    b->first = b->last = nullptr;
    b->contexts = 0;
    b->frames = 0;
}

void return_one(MP_ADAPTER *adapter, MP_RX_CONTEXT *ctx, return_batch *b)
{
    // recycle adds at most one frame per call, so flushing at 32 beforehand keeps its write inside
    // the array. For a chain of 40 lists with frames, the flush comes before the 33rd, and the
    // caller's final finish_batch handles the other 8.
    if (b->frames == RETURN_BATCH)
        finish_batch(adapter, b);
    recycle(adapter, ctx, b);
}

PNET_BUFFER frame_net_buffer(wbuf *frame) { return wbuf_net_buffer(frame); }

// Keeps the reported signal between -200 and -10 dBm. A reading of -9 or above becomes -10, -250
// becomes -200, and -63 passes unchanged.
LONG clamp_rssi(LONG dbm)
{
    if (dbm >= -9)
        return -10;
    if (dbm < -200)
        return -200;
    return dbm;
}

void fill_common(MP_PORT *port, MP_RX_CONTEXT *ctx, const ieee80211_rx_status *rs)
{
    DOT11_EXTSTA_RECV_CONTEXT *rc = &ctx->RecvContext;
    MP_ADAPTER *adapter = port->Adapter;
    // A phymode outside the table reports PHY 0 instead of reading past PhyIdOfMode.
    rc->uPhyId = rs->rxs_phymode < MP_MAX_PHYS ? static_cast<ULONG>(adapter->PhyIdOfMode[rs->rxs_phymode]) : 0;
    rc->lRSSI = clamp_rssi(rs->rxs_signal_dbm);
    // The rate is reported in units of 500 kbps, so 54000 kbps becomes 108.
    rc->ucDataRate = static_cast<UCHAR>(rs->rxs_rate_kbps / 500);
    rc->uChCenterFrequency = rs->rxs_freq;
}

void set_header(DOT11_EXTSTA_RECV_CONTEXT *rc)
{
    rc->Header = {DOT11_RECV_HEADER_TYPE, DOT11_RECV_REVISION, DOT11_RECV_SIZE};
}

// Binds the frame's NET_BUFFER to the context's list.
bool bind_frame(MP_RX_CONTEXT *ctx, wbuf *frame, ULONG length)
{
    PNET_BUFFER nb = frame_net_buffer(frame);
    if (!nb)
        return false;
    nb->Next = nullptr;
    nb->DataLength = length;
    // The list carries exactly one NET_BUFFER, the frame's own, so no data is copied here. The
    // frame must therefore live until the list has come back, which is why the context keeps it in
    // Frame until recycle.
    ctx->Nbl->FirstNetBuffer = nb;
    ctx->Nbl->Next = nullptr;
    return true;
}

// Fills a normal receive list. The wbuf chain counts as one packet: its lengths are summed into
// the single NET_BUFFER of the first wbuf, and the number of wbufs becomes the MPDU count. Three
// wbufs of 1500, 1500 and 200 bytes give a length of 3200 and a count of 3. The result of
// bind_frame can be ignored because MpBuildRxNbl has already checked that the frame has a
// NET_BUFFER.
void MpFillRxNbl(MP_PORT *port, MP_RX_CONTEXT *ctx, const ieee80211_rx_status *rs)
{
    wbuf *frame = ctx->Frame;
    ULONG total = 0;
    USHORT mpdus = 0;
    wbuf *last = frame;
    for (wbuf *b = frame; b; b = b->next) {
        total += b->pkt_len;
        ++mpdus;
        last = b;
    }
    wbuf_sync_ndis(frame);
    bind_frame(ctx, frame, total);
    DOT11_EXTSTA_RECV_CONTEXT *rc = &ctx->RecvContext;
    set_header(rc);
    rc->uReceiveFlags = 0;
    rc->usNumberOfMPDUsReceived = mpdus;
    // The flag is taken from the chain's last wbuf but the tid from its first. The low three bits
    // of the tid go in from bit 16 up, so tid 5 is stored as 0x50000. recycle clears this slot
    // again for pooled contexts, since a later frame without the flag does not write it.
    if (last->flags & WBUF_FLAG_AMSDU)
        NET_BUFFER_LIST_INFO(ctx->Nbl, Ieee8021QNetBufferListInfo) =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>((frame->tid & 7u) << 16));
    // Forwarded frames skip the radio details and the filter. In a pooled context those fields
    // then read zero, because recycle wiped RecvContext after its last use.
    if (!(frame->flags & WBUF_FLAG_FORWARD)) {
        fill_common(port, ctx, rs);
        if (port->PortType == MP_PORT_TYPE_EXTSTA) {
            // The descriptor points at the list and the receive context rather than copying them,
            // so the filter has to run after both have been filled in.
            const StaCcxRecvDescriptor d{ctx->Nbl, reinterpret_cast<const UCHAR *>(rc)};
            StaCcxIappReceiveFilter(port, &d);
        }
    }
}

// Raw frames are handed up singly: the length is that of the first wbuf and the MPDU count is
// fixed at 1. A CRC error does not drop the frame here; it is passed on with the FCS error flag
// set.
void MpFillRawRxNbl(MP_PORT *port, MP_RX_CONTEXT *ctx, const ieee80211_rx_status *rs)
{
    wbuf *frame = ctx->Frame;
    bind_frame(ctx, frame, frame->pkt_len);
    DOT11_EXTSTA_RECV_CONTEXT *rc = &ctx->RecvContext;
    set_header(rc);
    rc->usNumberOfMPDUsReceived = 1;
    rc->uReceiveFlags = DOT11_RECV_FLAG_RAW | DOT11_RECV_FLAG_TIMESTAMP |
                        ((rs->rxs_flags & IEEE80211_RX_F_CRC) ? DOT11_RECV_FLAG_FCS_ERROR : 0);
    fill_common(port, ctx, rs);
    rc->ullTimestamp = rs->rxs_tsf;
}

// Copied frames get a fresh context from MpAllocRxContext, marked so that recycle frees it instead
// of putting it on the free list. Other frames use the pooled contexts, whose number is limited,
// so this can return null.
MP_RX_CONTEXT *take_context(MP_ADAPTER *adapter, wbuf *frame)
{
    if (frame->type == WBUF_RX_COPY) {
        MP_RX_CONTEXT *ctx = nullptr;
        if (MpAllocRxContext(adapter, &ctx) != STATUS_SUCCESS)
            return nullptr;
        ctx->Flags = MP_RX_CTX_LOOKASIDE;
        InterlockedIncrement(&adapter->RxLiveContexts);
        return ctx;
    }
    return pop_free_context(adapter);
}

} // namespace

// On a null return the frame still belongs to the caller. On success the context holds it, and
// returning the list releases it. The NET_BUFFER is checked before a context is taken, so that
// failure has no context to give back.
MP_RX_CONTEXT *MpBuildRxNbl(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *rs, bool raw)
{
    MP_ADAPTER *adapter = port->Adapter;
    if (!frame_net_buffer(frame))
        return nullptr;
    MP_RX_CONTEXT *ctx = take_context(adapter, frame);
    if (!ctx)
        return nullptr;
    ctx->Frame = frame;
    if (raw)
        MpFillRawRxNbl(port, ctx, rs);
    else
        MpFillRxNbl(port, ctx, rs);
    // The flag is added with OR so that the lookaside mark set in take_context survives; recycle
    // depends on it.
    ctx->Flags |= MP_RX_CTX_FILLED;
    std::atomic_ref<ULONGLONG>(adapter->RxFrameTotal).fetch_add(1);
    return ctx;
}

namespace {

// Takes over the frame whatever the outcome: it is either queued on the port's slot or freed here,
// so callers must not touch it after a failure. RxLock covers the filter, the build and the
// queueing, and is dropped before the frame is freed.
NTSTATUS receive(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *rs, bool raw)
{
    MP_ADAPTER *adapter = port->Adapter;
    ULONG slot = port->SlotIndex % MP_MAX_NUMBER_OF_PORT;
    NdisAcquireSpinLock(&adapter->RxLock);
    if (!MpRxPacketFilter(port, frame)) {
        NdisReleaseSpinLock(&adapter->RxLock);
        wbuf_free(frame);
        return STATUS_UNSUCCESSFUL;
    }
    MP_RX_CONTEXT *ctx = MpBuildRxNbl(port, frame, rs, raw);
    if (!ctx) {
        NdisReleaseSpinLock(&adapter->RxLock);
        wbuf_free(frame);
        return STATUS_UNSUCCESSFUL;
    }
    // A plain read: the count's line stays shared with the threads that
    // return lists.
    const LONG spare = std::atomic_ref<LONG>(adapter->RxFreeContexts).load();
    // With 32 or more contexts spare the list may stay with NDIS. With 31 it goes on the low
    // queue, which is indicated with the resources flag, so that its context and frame come back
    // as soon as that call ends.
    if (static_cast<ULONG>(spare) >= LOW_RESOURCES_BELOW) {
        MpNblQueueAppend(&adapter->RxPending[slot], ctx->Nbl);
    } else {
        MpNblQueueAppend(&adapter->RxPendingLow[slot], ctx->Nbl);
        // The flag and the status below are written after the list is queued. That works because
        // MpIndicateReceives empties the queues under the same lock and cannot see the list until
        // both are set.
        ctx->Flags |= MP_RX_CTX_LOW_RESOURCES;
    }
    NET_BUFFER_LIST_STATUS(ctx->Nbl) = NDIS_STATUS_SUCCESS;
    NdisReleaseSpinLock(&adapter->RxLock);
    return STATUS_SUCCESS;
}

// Recycles lists that NDIS does not hold, without touching IndicationCount; the caller settles
// that. The next pointer is read first because recycle clears it. The lookaside flag is kept on
// purpose, since recycle still has to tell the two kinds of context apart.
void return_chain(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, ULONG count, BOOLEAN)
{
    return_batch b{};
    for (ULONG i = 0; chain && i < count; ++i) {
        PNET_BUFFER_LIST next = chain->Next;
        MP_RX_CONTEXT *ctx = context_of(chain);
        ctx->Flags &= ~(MP_RX_CTX_LOW_RESOURCES | MP_RX_CTX_FILLED);
        return_one(adapter, ctx, &b);
        chain = next;
    }
    finish_batch(adapter, &b);
}

void indication_leave(MP_ADAPTER *adapter, ULONG count)
{
    if (count)
        MpActivityLeave(adapter, &adapter->IndicationCount, &adapter->IndicationEvent, static_cast<LONG>(count));
}

void indicate(MP_ADAPTER *adapter, MP_PORT *port, PNET_BUFFER_LIST chain, ULONG count, ULONG flags)
{
    if (port && port->PortType == MP_PORT_TYPE_AMP) {
        // The hook pointer is read and called between enter and leave, and each path out of this
        // block that entered also leaves.
        if (MpAmpHooksEnter(adapter)) {
            auto amp = reinterpret_cast<MP_AMP_RECEIVE>(adapter->AmpReceiveHook);
            if (amp) {
                amp(adapter, chain, count, flags);
                MpAmpHooksLeave(adapter);
                return;
            }
            MpAmpHooksLeave(adapter);
        }
        // Without a receiver the lists come straight back.
        if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES))
            MPReturnNetBufferLists(adapter, chain, flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        return;
    }
    NdisMIndicateReceiveNetBufferLists(adapter->MiniportAdapterHandle, chain, port ? port->PortNumber : 0, count,
                                       flags);
}
} // namespace

NTSTATUS MpPortReceiveFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *rs)
{
    return receive(port, frame, rs, false);
}

NTSTATUS MpPortReceiveRawFrame(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *rs)
{
    return receive(port, frame, rs, true);
}

BOOLEAN MpRxPacketFilter(MP_PORT *port, wbuf *frame)
{
    MP_ADAPTER *adapter = port->Adapter;
    // Ten bytes is the least that holds address 1, which starts at offset 4 and is 6 bytes long.
    // Power states above 1, which is D0 in NDIS, drop everything.
    if (adapter->DevicePowerState > 1 || frame->pkt_len < 10)
        return FALSE;
    const UCHAR *wh = frame->data;
    const UCHAR *a1 = wh + 4;
    ULONG filter = port->PacketFilter;
    static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A port that asked for Ethernet frames gets data only, addressed by
    // the Ethernet destination.
    if (port->Vap && !wlan_get_param(port->Vap, 21)) {
        const UCHAR *da = wh;
        bool ebcast = std::memcmp(da, bcast, 6) == 0;
        // Broadcast also has the group bit set, so it is excluded here. Otherwise the multicast
        // filter bits would let broadcast frames through as well.
        bool emcast = !ebcast && (da[0] & 1);
        bool edirected = std::memcmp(da, wlan_vap_get_macaddr(port->Vap), 6) == 0;
        return (edirected && (filter & 0x1)) || (emcast && (filter & 0x6)) || (ebcast && (filter & 0x8));
    }
    bool broadcast = std::memcmp(a1, bcast, 6) == 0;
    bool multicast = !broadcast && (a1[0] & 1);
    bool directed = port->Vap && std::memcmp(a1, wlan_vap_get_macaddr(port->Vap), 6) == 0;
    // Bits 2 and 3 of the first byte give the 802.11 frame type: 0x88 & 0x0C is 0x08, a data
    // frame.
    switch (wh[0] & 0x0C) {
    case 0x00: // management
        // This bit admits every management frame, and is tested first so that it also overrides
        // the refusal of subtype 4 on extensible station ports below.
        if (filter & 0x200000)
            return TRUE;
        if ((wh[0] & 0xF0) == 0x40 && port->OpMode == OPMODE_EXTSTA)
            return FALSE;
        return (directed && (filter & 0x20000)) || (multicast && (filter & 0x180000)) ||
               (broadcast && (filter & 0x40000));
    case 0x04: // control
        return (filter & 0x2000000) || (directed && (filter & 0x800000)) || (broadcast && (filter & 0x1000000));
    case 0x08: // data
        // The 0x20 set by Port11SetPromiscuousFlag counts here only when the VAP is in monitor
        // mode. In other modes data frames still need a matching address class.
        return ((filter & 0x10020) && port->Vap && ieee80211vap_get_opmode(port->Vap) == VAP_OPMODE_MONITOR) ||
               (directed && (filter & 0x1)) || (multicast && (filter & 0x6)) || (broadcast && (filter & 0x8));
    default:
        return FALSE;
    }
}

void MpIndicateReceives(MP_ADAPTER *adapter, BOOLEAN atDispatch)
{
    ULONG dispatch = atDispatch ? NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL : 0;
    // Every port's lists in one visit of the lock; whatever is queued after
    // it is indicated by the call its producer makes next.
    struct taken {
        PNET_BUFFER_LIST normal, low;
        ULONG normalCount, lowCount;
    } all[MP_MAX_NUMBER_OF_PORT];
    NdisAcquireSpinLock(&adapter->RxLock);
    for (ULONG slot = 0; slot < MP_MAX_NUMBER_OF_PORT; ++slot) {
        taken &t = all[slot];
        t.normal = MpNblQueueTake(&adapter->RxPending[slot], &t.normalCount);
        t.low = MpNblQueueTake(&adapter->RxPendingLow[slot], &t.lowCount);
    }
    // The lock is released before any indication, since NDIS and the protocols above may run at
    // length or call back into the driver.
    NdisReleaseSpinLock(&adapter->RxLock);
    for (ULONG slot = 0; slot < MP_MAX_NUMBER_OF_PORT; ++slot) {
        PNET_BUFFER_LIST normal = all[slot].normal, low = all[slot].low;
        ULONG normalCount = all[slot].normalCount, lowCount = all[slot].lowCount;
        if (!normal && !low)
            continue;
        MP_PORT *port = nullptr;
        for (MP_PORT *p : adapter->PortList)
            if (p && p->SlotIndex == slot)
                port = p;
        // The lists are counted before NDIS sees them, because they may be returned while the
        // indication is still running. With a resting count of 1, five normal and two low lists
        // raise it to 8; the five returned bring it to 3, and the low lists bring it back to 1. An
        // earlier value of 0 means indications are stopped.
        LONG before = InterlockedExchangeAdd(&adapter->IndicationCount, static_cast<LONG>(normalCount + lowCount));
        if (before == 0 || !port) {
            // Receiving is off: everything goes back to the pools.
            return_chain(adapter, normal, normalCount, atDispatch);
            indication_leave(adapter, normalCount);
        } else {
            if (normal)
                indicate(adapter, port, normal, normalCount, dispatch);
            if (low)
                indicate(adapter, port, low, lowCount, dispatch | NDIS_RECEIVE_FLAGS_RESOURCES);
        }
        // Lists indicated with the resources flag are never left with NDIS.
        return_chain(adapter, low, lowCount, atDispatch);
        indication_leave(adapter, lowCount);
    }
}

void MPReturnNetBufferLists(NDIS_HANDLE adapterContext, NET_BUFFER_LIST *lists, ULONG flags)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    (void)flags;
    ULONG returned = 0;
    return_batch b{};
    while (lists) {
        PNET_BUFFER_LIST next = lists->Next;
        lists->Next = nullptr;
        return_one(adapter, context_of(lists), &b);
        ++returned;
        lists = next;
    }
    finish_batch(adapter, &b);
    // The count falls to zero no earlier than at the chain's last list.
    if (returned)
        indication_leave(adapter, returned);
}

// Gives back a single context without lowering IndicationCount, so it is meant for a list that was
// not counted as indicated.
void MpReturnRxNbl(MP_ADAPTER *adapter, MP_RX_CONTEXT *ctx, BOOLEAN)
{
    return_batch b{};
    recycle(adapter, ctx, &b);
    finish_batch(adapter, &b);
}

namespace {
// Detaches the frame and NET_BUFFER from a context and adds what can be reused to the batch. The
// frame pointer is saved first because a lookaside context is freed on the way. Nothing reaches
// the free list or the frame pool until finish_batch runs.
void recycle(MP_ADAPTER *adapter, MP_RX_CONTEXT *ctx, return_batch *b)
{
    wbuf *frame = ctx->Frame;
    PNET_BUFFER_LIST nbl = ctx->Nbl;
    ctx->Frame = nullptr;
    if (nbl->FirstNetBuffer) {
        PNET_BUFFER nb = nbl->FirstNetBuffer;
        // Rewinds the NET_BUFFER to the start of its MDL chain, as its readers may have moved the
        // position. bind_frame sets only Next and DataLength and would not undo that.
        nb->CurrentMdl = nb->MdlChain;
        nb->CurrentMdlOffset = nb->DataOffset = 0;
        nbl->FirstNetBuffer = nullptr;
        nbl->Next = nullptr;
        if (ctx->Flags & MP_RX_CTX_LOOKASIDE) {
            MpFreeRxContext(adapter, ctx);
            InterlockedDecrement(&adapter->RxLiveContexts);
        } else {
            // Pooled contexts must go back with clean flags: take_context sets none for them and
            // MpBuildRxNbl only adds to what is there.
            ctx->Flags = 0;
            NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = nullptr;
            std::memset(&ctx->RecvContext, 0, sizeof ctx->RecvContext);
            ctx->Link.Next = b->first;
            b->first = &ctx->Link;
            if (!b->last)
                b->last = &ctx->Link;
            ++b->contexts;
        }
    }
    if (frame)
        b->frame[b->frames++] = frame;
}
} // namespace

void MpRxTasklet(MP_ADAPTER *adapter)
{
    // Lets one thread in at a time. The count rests at 1, so the first entrant makes it 2 and
    // runs, while a second makes it 3 and backs out. If the count has been taken down to 0, an
    // entrant reaches only 1 and the tasklet stays off.
    if (InterlockedIncrement(&adapter->WorkerActivityCount) != 2) {
        InterlockedDecrement(&adapter->WorkerActivityCount);
        return;
    }
    if (wyn_hw_rx_tasklet(adapter->HwDevice) == 0)
        MpIndicateReceives(adapter, TRUE);
    // Counting down from 250, the value first drops below zero on the 251st run that gets past the
    // gate. Ageing is thus paced by tasklet runs, not by time.
    if (InterlockedDecrement(&adapter->DefragAgeCountdown) < 0) {
        for (MP_PORT *p : adapter->PortList)
            if (p && p->Ic)
                ieee80211_defrag_age_all(p->Ic, DEFRAG_AGE_MS);
        InterlockedExchange(&adapter->DefragAgeCountdown, DEFRAG_AGE_RUNS);
    }
    InterlockedDecrement(&adapter->WorkerActivityCount);
}

void wyn_os_rx_indicate(wyn_softc *sc)
{
    if (sc && sc->sc_osdev && sc->sc_osdev->Adapter)
        MpRxTasklet(sc->sc_osdev->Adapter);
}

void Port11SetPromiscuousFlag(MP_PORT *port, BOOLEAN on)
{
    // The filter word is changed atomically, so other bits set at the same moment by another
    // interlocked writer are not lost.
    if (on)
        InterlockedOr(&port->PacketFilter, 0x20);
    else
        InterlockedAnd(&port->PacketFilter, ~0x20);
    MpNetifSettingsUpdate(port);
}

// The receive resources as far as the receive road is built: the context
// and copy records, the data buffers and the two buffer-list pools.
NDIS_STATUS MpInitializeReceive(MP_ADAPTER *ad)
{
    // The lookaside lists and locks are set up before the first step whose failure is checked,
    // because MpFreeReceive uses them unconditionally when it cleans up.
    NdisInitializeNPagedLookasideList(&ad->RxContextLookaside, nullptr, nullptr, 0, sizeof(MP_RX_CONTEXT),
                                      POOL_TAG("WynM"), 0);
    NdisInitializeNPagedLookasideList(&ad->RxCopyLookaside, nullptr, nullptr, 0, sizeof(MP_RX_COPY_BUFFER),
                                      POOL_TAG("WynM"), 0);
    NdisInitializeNPagedLookasideList(&ad->RxDataLookaside, nullptr, nullptr, 0, MP_RX_DATA_SIZE, POOL_TAG("WHar"), 0);
    NdisAllocateSpinLock(&ad->RxFreeContextLock);
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(lp)};
    lp.PoolTag = POOL_TAG("Wyna");
    ad->RxNblPool = NdisAllocateNetBufferListPool(ad->MiniportAdapterHandle, &lp);
    NET_BUFFER_POOL_PARAMETERS bp{};
    bp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1, sizeof(bp)};
    bp.PoolTag = POOL_TAG("Wynb");
    ad->RxNbPool = NdisAllocateNetBufferPool(ad->MiniportAdapterHandle, &bp);
    NdisAllocateSpinLock(&ad->RxLock);
    InterlockedExchange(&ad->DefragAgeCountdown, DEFRAG_AGE_RUNS);
    ULONG count = ad->NumRxBuffers;
    NTSTATUS status = (!ad->RxNblPool || !ad->RxNbPool) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
    // Retries with half the buffers as long as the hardware layer reports a lack of memory,
    // clearing the partial set each time. Starting at 512 it tries 256, 128 and 64, then gives up
    // because 64 is below 128. RxBufferCount ends as the last count tried.
    while (status == STATUS_SUCCESS) {
        ad->RxBufferCount = count;
        status = wyn_hw_set_rx_buffer_count(ad->HwDevice, count);
        if (status != STATUS_INSUFFICIENT_RESOURCES)
            break;
        wyn_hw_rx_cleanup2(ad->HwDevice);
        ULONG before = count;
        count /= 2;
        if (before < 128)
            break;
        status = STATUS_SUCCESS;
    }
    if (status != STATUS_SUCCESS) {
        MpFreeReceive(ad);
        NdisWriteErrorLogEntry(ad->MiniportAdapterHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ad->ReceiveResourcesReady = 1;
    return NDIS_STATUS_SUCCESS;
}

void MpFreeReceive(MP_ADAPTER *ad)
{
    if (ad->ReceiveResourcesReady)
        wyn_hw_rx_cleanup2(ad->HwDevice);
    ad->ReceiveResourcesReady = 0;
    // Contexts are drained while their lookaside list and buffer pools still exist, since these
    // are torn down just below.
    while (PSINGLE_LIST_ENTRY e = NdisInterlockedPopEntryList(&ad->RxFreeContextList, &ad->RxFreeContextLock)) {
        MpFreeRxContext(ad, MP_CONTAINING_RECORD(e, MP_RX_CONTEXT, Link));
        InterlockedDecrement(&ad->RxFreeContexts);
        InterlockedDecrement(&ad->RxLiveContexts);
    }
    NdisDeleteNPagedLookasideList(&ad->RxContextLookaside);
    NdisDeleteNPagedLookasideList(&ad->RxCopyLookaside);
    NdisDeleteNPagedLookasideList(&ad->RxDataLookaside);
    if (ad->RxNblPool)
        NdisFreeNetBufferListPool(ad->RxNblPool);
    if (ad->RxNbPool)
        NdisFreeNetBufferPool(ad->RxNbPool);
    ad->RxNblPool = ad->RxNbPool = nullptr;
}
