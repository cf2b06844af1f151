// The client extensions' frame path: IAPP frames both ways through a
// private pool of five send buffers, the adapter's send-completion
// demultiplexer, frame reports, the management-frame protection counters
// and the vendor cipher values.
#include <algorithm>
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_input.h"
#include "umac/scan/ieee80211_scan_entry.h"

// Moves IAPP frames from the service to the send path in preallocated net buffer lists, and passes
// received ones, frame copies and send results back through StaCcxIndicate. StaCcxSendIapp takes
// an entry off the free list, the send path carries it, and StaCcxCompleteSendNbls reports its
// status and recycles it. The packet id and retry count travel in the entry's reserved words
// between those steps. Shared state hangs off the port's StaCcxContext: the pool, the capture
// buffers and the counters of refused management frames. StaCcxIappInit must come first, and
// StaCcxIappCleanup waits until the last entry is home.
struct StaCcxIappPool {
    NDIS_HANDLE nbPool;
    NDIS_HANDLE nblPool;
    PNET_BUFFER_LIST freeList;
    ULONG freeCount;
    // Guards freeList and freeCount, and is also held while home is set or cleared, so that the
    // event and the count cannot disagree.
    NDIS_SPIN_LOCK lock;
    NDIS_HANDLE adapterHandle;
    ULONG built;  // entries made at creation; all are home when freeCount equals it
    KEVENT home;  // signalled while every built entry is on the free list
};

// Scratch space for frame reports, made by StaCcxIappPoolCreate and freed by
// StaCcxIappPoolDestroy. Each direction has its own lock, so a receive report and a send report do
// not wait for each other.
struct StaCcxFrameCapture {
    NDIS_SPIN_LOCK txLock;
    NDIS_SPIN_LOCK rxLock;
    UCHAR *txBuffer;
    UCHAR *rxBuffer;
    // The replay test of protected robust frames: the highest packet number
    // accepted and whether one was.
    ULONGLONG lastRobustPn;
    UCHAR robustPnValid;
};

namespace {

constexpr ULONG kTagM = POOL_TAG("WynM");
constexpr ULONG kTagS = POOL_TAG("RtlS");
constexpr ULONG kTagIapp = POOL_TAG("IAPP");
constexpr ULONG kPoolReportMs = 2000;
constexpr USHORT kFcRetry = 0x0800, kFcPm = 0x1000, kFcMoreData = 0x2000, kFcMoreFrag = 0x0400;
constexpr USHORT kFcProtected = 0x4000;

// What StaCcxIappFreeNbl needs to release an entry's memory: the frame buffer under the MDL and
// the send context. It is reached through the NBL's Scratch word.
struct PoolEntryContext {
    UCHAR *buffer;
    DOT11_EXTSTA_SEND_CONTEXT *send;
};

Sta11Port *sta(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }

// The memory comes back zeroed, and callers rely on it: a new pool starts with built at 0 and no
// pool handles, and a new capture block with robustPnValid at 0. A null port is allowed.
PVOID mem_alloc(MP_PORT *port, ULONG n, ULONG tag)
{
    PVOID p = qfw_os_mem_alloc_tracked(port ? port->MiniportAdapterHandle : nullptr, n, tag, NormalPoolPriority,
                                       __FILE__, __LINE__, 0);
    if (p)
        std::memset(p, 0, n);
    return p;
}
void mem_free(PVOID p)
{
    if (p)
        qfw_os_mem_free_tracked(p);
}

void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
// Copies through memcpy because the value may sit at an unaligned address in a byte buffer.
ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
// The low byte comes first: bytes 0xD0, 0x40 give 0x40D0, in which kFcProtected (0x4000) is set.
USHORT fc_of(const UCHAR *f) { return static_cast<USHORT>(f[0] | f[1] << 8); }

// The pool entry's own buffer and send context ride in the NBL's
// miniport-reserved words (the send path's owner word is [0]: [1] only).
PoolEntryContext *entry_of(PNET_BUFFER_LIST nbl) { return static_cast<PoolEntryContext *>(nbl->Scratch); }

// The word holds a pointer; its bytes carry the id.
ULONG packet_id(PNET_BUFFER_LIST nbl)
{
    ULONG id;
    std::memcpy(&id, &nbl->ProtocolReserved[0], sizeof id);
    return id;
}
void set_packet_id(PNET_BUFFER_LIST nbl, ULONG id) { std::memcpy(&nbl->ProtocolReserved[0], &id, sizeof id); }
// The retry count uses one byte of the second reserved word. StaCcxSendIapp clears it,
// StaCcxSendCompleteHook fills it in, and StaCcxCompleteSendNbls reads it, so the hook has to run
// before the completion for the count to be reported.
UCHAR &retry_byte(PNET_BUFFER_LIST nbl) { return *reinterpret_cast<UCHAR *>(&nbl->ProtocolReserved[1]); }

// Run when an entry is built and again at each recycle, so whatever a send left in the context
// does not reach the next frame.
void StaCcxInitSendContext(DOT11_EXTSTA_SEND_CONTEXT *c)
{
    std::memset(c, 0, sizeof *c);
    c->Header.Type = 0x80;
    c->Header.Revision = 1;
    c->Header.Size = 24;
    c->uPhyId = 0xFFFFFFFF;
}

// A 40-byte packet status.
void packet_status(UCHAR out[STA_CCX_PACKET_STATUS_SIZE], ULONG id, ULONG flags, UCHAR retries)
{
    std::memset(out, 0, STA_CCX_PACKET_STATUS_SIZE);
    put32(out, id);
    put32(out + 4, flags);
    out[32] = retries;
}

void indicate_packet_status(MP_PORT *port, ULONG id, ULONG flags, UCHAR retries)
{
    UCHAR st[STA_CCX_PACKET_STATUS_SIZE];
    packet_status(st, id, flags, retries);
    const STA_CCX_TLV tlv{STA_CCX_TLV_PACKET_STATUS, sizeof st, st};
    StaCcxIndicate(port, STA_CCX_IND_STATUS, 1, &tlv);
}

// Makes one complete entry and puts it on the free list, or releases what it had made and leaves
// the pool as it was. The NBL ends up owning the buffer, the MDL, the net buffer and the send
// context.
NDIS_STATUS build_entry(StaCcxIappPool *pool, MP_PORT *port)
{
    auto *ctx = static_cast<PoolEntryContext *>(mem_alloc(port, sizeof(PoolEntryContext), kTagM));
    if (!ctx)
        return STATUS_INSUFFICIENT_RESOURCES;
    ctx->buffer = static_cast<UCHAR *>(mem_alloc(port, STA_CCX_IAPP_BUFFER_SIZE, kTagM));
    // Each allocation from here on is tried only if the one before it worked and yields null
    // otherwise, so a single test of ctx->send at the end catches a failure at any step.
    PMDL mdl = ctx->buffer ? NdisAllocateMdl(pool->adapterHandle, ctx->buffer, STA_CCX_IAPP_BUFFER_SIZE) : nullptr;
    PNET_BUFFER nb = mdl ? NdisAllocateNetBuffer(pool->nbPool, mdl, STA_CCX_IAPP_DATA_OFFSET,
                                                 STA_CCX_IAPP_MAX_FRAME)
                         : nullptr;
    PNET_BUFFER_LIST nbl = nb ? NdisAllocateNetBufferList(pool->nblPool, 24, 0) : nullptr;
    ctx->send = nbl ? static_cast<DOT11_EXTSTA_SEND_CONTEXT *>(
                          mem_alloc(port, sizeof(DOT11_EXTSTA_SEND_CONTEXT), kTagM))
                    : nullptr;
    if (!ctx->send) {
        if (nbl)
            NdisFreeNetBufferList(nbl);
        if (nb)
            NdisFreeNetBuffer(nb);
        if (mdl)
            NdisFreeMdl(mdl);
        mem_free(ctx->buffer);
        mem_free(ctx);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The net buffer was allocated with the largest frame length; an idle entry carries no data
    // until StaCcxIappPrepareNbl sets the real length.
    nb->DataLength = 0;
    nb->Next = nullptr;
    nbl->FirstNetBuffer = nb;
    nbl->Next = nullptr;
    nbl->Scratch = ctx;
    StaCcxInitSendContext(ctx->send);
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = ctx->send;
    // Has to precede the put: StaCcxIappPoolPut compares freeCount with built to decide whether
    // all entries are home. For the first entry both become 1 and the event is set.
    ++pool->built;
    StaCcxIappPoolPut(pool, nbl);
    return NDIS_STATUS_SUCCESS;
}

StaCcxIappPool *pool_of(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    return c ? c->iappPool : nullptr;
}

// Counts a refused robust frame in its cipher class.
void count_class(volatile LONG *ccmp, volatile LONG *other, ULONG cipher)
{
    InterlockedIncrement(cipher == 4 ? ccmp : other);
}

// The packet number of a protected frame's security header (CCMP and TKIP
// lay the six bytes out differently).
bool frame_pn(const UCHAR *f, ULONG len, ULONG cipher, ULONGLONG *pn)
{
    if (len < 32)
        return false;
    const UCHAR *iv = f + 24;
    if (cipher == 2)
        *pn = ULONGLONG(iv[2]) | ULONGLONG(iv[0]) << 8 | ULONGLONG(iv[4]) << 16 | ULONGLONG(iv[5]) << 24 |
              ULONGLONG(iv[6]) << 32 | ULONGLONG(iv[7]) << 40;
    else
        *pn = ULONGLONG(iv[0]) | ULONGLONG(iv[1]) << 8 | ULONGLONG(iv[4]) << 16 | ULONGLONG(iv[5]) << 24 |
              ULONGLONG(iv[6]) << 32 | ULONGLONG(iv[7]) << 40;
    return true;
}

// Runs after StaCcxReceiveHook has already raised robustFrameCounter for this frame. The tests go
// from cheap to costly: address, protected bit, packet number, then the element for cipher 2. The
// first one that fails decides which counter, if any, goes up.
NDIS_STATUS protection_check(MP_PORT *port, StaCcxContext *c, const UCHAR *f, ULONG len)
{
    const ULONG cipher = StaGetUnicastCipher(port);
    if (f[4] & 1)
        return STATUS_UNSUCCESSFUL; // group-addressed: refused, not counted
    if (!(fc_of(f) & kFcProtected)) {
        count_class(&c->unprotectedCountCcmp, &c->unprotectedCount, cipher);
        return STATUS_UNSUCCESSFUL;
    }
    // Replay: the counter goes up for the frame and back when it passes.
    const ULONGLONG before = __atomic_load_n(&c->robustFrameCounter, __ATOMIC_RELAXED) - 1;
    ULONGLONG pn = 0;
    StaCcxFrameCapture *cap = c->frameCapture;
    // An equal number is a replay too: after 261 has been accepted, 261 is refused and 262 passes.
    // The first frame passes with whatever number it has, since robustPnValid is still 0. A frame
    // too short to hold a number is counted as a replay.
    if (!frame_pn(f, len, cipher, &pn) || (cap && cap->robustPnValid && pn <= cap->lastRobustPn)) {
        count_class(&c->replayCountCcmp, &c->replayCount, cipher);
        return STATUS_UNSUCCESSFUL;
    }
    if (cap) {
        cap->lastRobustPn = pn;
        cap->robustPnValid = 1;
    }
    __atomic_store_n(&c->robustFrameCounter, before, __ATOMIC_RELEASE);
    if (cipher == 2 && StaCcxCheckProtectionElement(port, f, len) != NDIS_STATUS_SUCCESS) {
        InterlockedIncrement(&c->protectionFailureCount);
        return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_SUCCESS;
}

// The two DS bits say which address field holds the BSSID: to the DS it is the first (offset 4),
// from the DS the second (10), with neither bit the third (16). With both bits set the first test
// wins and offset 4 is returned.
const UCHAR *frame_bssid(const UCHAR *f)
{
    const UCHAR ds = f[1] & 0x03;
    if (ds & 0x01)
        return f + 4;
    if (ds & 0x02)
        return f + 10;
    return f + 16;
}

} // namespace

// ---- Pool and lifetime -------------------------------------------------------------------------
NDIS_STATUS StaCcxIappInit(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto *pool = static_cast<StaCcxIappPool *>(mem_alloc(port, sizeof(StaCcxIappPool), kTagS));
    if (!pool)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Starts signalled because an empty pool has nothing out: if creation fails before the first
    // entry is built, the wait in StaCcxIappPoolDestroy still returns at once.
    KeInitializeEvent(&pool->home, NotificationEvent, TRUE);
    // Attached before creation is tried, since StaCcxIappPoolDestroy finds the pool through the
    // context and not through an argument.
    c->iappPool = pool;
    return StaCcxIappPoolCreate(port, pool);
}

// May block for as long as the send path holds a frame, so it must be called at an IRQL that
// allows waiting. The pool structure goes last, because returning frames still use its lock and
// event.
void StaCcxIappCleanup(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !c->iappPool)
        return;
    StaCcxIappPoolDestroy(port);
    mem_free(c->iappPool);
    c->iappPool = nullptr;
}

NDIS_STATUS StaCcxIappPoolCreate(MP_PORT *port, StaCcxIappPool *pool)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !pool)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!c->frameCapture) {
        auto *cap = static_cast<StaCcxFrameCapture *>(mem_alloc(port, sizeof(StaCcxFrameCapture), kTagM));
        if (!cap)
            return STATUS_INSUFFICIENT_RESOURCES;
        NdisAllocateSpinLock(&cap->txLock);
        NdisAllocateSpinLock(&cap->rxLock);
        cap->txBuffer = static_cast<UCHAR *>(mem_alloc(port, STA_CCX_IAPP_BUFFER_SIZE, kTagM));
        cap->rxBuffer = static_cast<UCHAR *>(mem_alloc(port, STA_CCX_IAPP_BUFFER_SIZE, kTagM));
        // Stored before the buffers are tested, so that if one of them is missing
        // StaCcxIappPoolDestroy still finds the block and frees the other; mem_free ignores null.
        c->frameCapture = cap;
        if (!cap->txBuffer || !cap->rxBuffer)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisAllocateSpinLock(&pool->lock);
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header.Type = 0x80;
    lp.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    lp.Header.Size = 16;
    lp.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    lp.fAllocateNetBuffer = FALSE;
    lp.ContextSize = 0;
    lp.PoolTag = kTagIapp;
    lp.DataSize = 0;
    NET_BUFFER_POOL_PARAMETERS bp{};
    bp.Header.Type = 0x80;
    bp.Header.Revision = NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    bp.Header.Size = 12;
    bp.PoolTag = kTagIapp;
    bp.DataSize = 0;
    pool->adapterHandle = port->MiniportAdapterHandle;
    pool->nblPool = NdisAllocateNetBufferListPool(port->MiniportAdapterHandle, &lp);
    if (!pool->nblPool)
        return STATUS_INSUFFICIENT_RESOURCES;
    pool->nbPool = NdisAllocateNetBufferPool(port->MiniportAdapterHandle, &bp);
    if (!pool->nbPool) {
        NdisFreeNetBufferListPool(pool->nblPool);
        // A null nblPool marks the pool as not created, both for StaCcxIappPoolDestroy and for
        // StaCcxIsIappNbl, so the freed handle must not stay here.
        pool->nblPool = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pool->freeList = nullptr;
    pool->freeCount = 0;
    // build_entry raises built when it succeeds, and a failure returns, so the loop cannot spin.
    // Entries made before a failure stay on the free list for StaCcxIappPoolDestroy.
    while (pool->built < STA_CCX_IAPP_POOL_SIZE)
        if (build_entry(pool, port) != NDIS_STATUS_SUCCESS)
            return STATUS_INSUFFICIENT_RESOURCES;
    return NDIS_STATUS_SUCCESS;
}

// Releases the entries, both NDIS pools and the capture block. It can be called again or after a
// partial creation, because the handles and pointers are cleared as they are freed and tested
// first.
void StaCcxIappPoolDestroy(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    StaCcxIappPool *pool = c ? c->iappPool : nullptr;
    if (pool && pool->nblPool) {
        // Frames still out come back through the send completion: their
        // buffers are freed only once they are home. The wait is reported,
        // never cut short.
        ULONG waited = 0;
        for (;;) {
            LARGE_INTEGER t;
            // A negative time is relative and counted in 100 ns units: 2000 ms times 10000 is
            // 20,000,000 units, or two seconds. When it runs out the loop reports and waits again.
            t.QuadPart = -LONGLONG(kPoolReportMs) * 10000;
            if (KeWaitForSingleObject(&pool->home, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS)
                break;
            waited += kPoolReportMs;
            DbgPrint("StaCcxIappPoolDestroy: %u IAPP frames still out after %u ms\n",
                     pool->built - pool->freeCount, waited);
        }
        // StaCcxIappPoolPut sets the event while holding this lock, so taking it here also waits
        // until the put that woke this thread has let go.
        NdisAcquireSpinLock(&pool->lock);
        PNET_BUFFER_LIST n = pool->freeList;
        pool->freeList = nullptr;
        pool->freeCount = 0;
        NdisReleaseSpinLock(&pool->lock);
        // The entries were allocated from the two NDIS pools, so they have to be freed before the
        // pools are.
        while (n) {
            PNET_BUFFER_LIST next = n->Next;
            StaCcxIappFreeNbl(n);
            n = next;
        }
        pool->built = 0;
        if (pool->nbPool)
            NdisFreeNetBufferPool(pool->nbPool);
        NdisFreeNetBufferListPool(pool->nblPool);
        pool->nbPool = pool->nblPool = nullptr;
    }
    // Outside the pool test, because the capture block can exist even when creation failed before
    // the NDIS pools were made.
    if (c && c->frameCapture) {
        mem_free(c->frameCapture->txBuffer);
        mem_free(c->frameCapture->rxBuffer);
        mem_free(c->frameCapture);
        c->frameCapture = nullptr;
    }
}

// Returns null when all entries are out and does not wait for one. The caller owns the entry until
// it goes back through StaCcxIappPoolPut, directly or by way of the send completion.
PNET_BUFFER_LIST StaCcxIappPoolGet(StaCcxIappPool *pool)
{
    NdisAcquireSpinLock(&pool->lock);
    PNET_BUFFER_LIST nbl = pool->freeList;
    if (nbl) {
        pool->freeList = nbl->Next;
        nbl->Next = nullptr;
        --pool->freeCount;
        // One missing entry is enough to make the pool not home, so the event is cleared on each
        // successful take, under the same lock as the count.
        KeClearEvent(&pool->home);
    }
    NdisReleaseSpinLock(&pool->lock);
    return nbl;
}

// From here on another sender may take the entry, so the caller must have finished with it and
// reset it beforehand.
void StaCcxIappPoolPut(StaCcxIappPool *pool, PNET_BUFFER_LIST nbl)
{
    NdisAcquireSpinLock(&pool->lock);
    nbl->Next = pool->freeList;
    pool->freeList = nbl;
    if (++pool->freeCount >= pool->built)
        KeSetEvent(&pool->home, 0, FALSE);
    NdisReleaseSpinLock(&pool->lock);
}

// Releases an entry for good, from the outside in. The context pointer is read first because it is
// stored in the NBL that is about to be freed, and the buffer goes after the MDL that describes
// it.
void StaCcxIappFreeNbl(PNET_BUFFER_LIST nbl)
{
    if (!nbl)
        return;
    PoolEntryContext *ctx = entry_of(nbl);
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    nbl->FirstNetBuffer = nullptr;
    if (nb) {
        PMDL mdl = nb->MdlChain;
        if (mdl) {
            // StaCcxIappPrepareNbl shrinks the byte count to fit the frame; the MDL is given back
            // with the size it was allocated with.
            mdl->ByteCount = STA_CCX_IAPP_BUFFER_SIZE;
            NdisFreeMdl(mdl);
        }
        NdisFreeNetBuffer(nb);
    }
    NdisFreeNetBufferList(nbl);
    if (ctx) {
        mem_free(ctx->send);
        mem_free(ctx->buffer);
        mem_free(ctx);
    }
}

// Returns a chain of sent entries to the free list in the state build_entry left them. The MDL's
// byte count is not restored here, as StaCcxIappPrepareNbl sets it for each frame.
void StaCcxIappRecycleNbls(StaCcxIappPool *pool, PNET_BUFFER_LIST chain)
{
    while (chain) {
        // Read now, because StaCcxIappPoolPut reuses Next to link the entry into the free list.
        PNET_BUFFER_LIST next = chain->Next;
        chain->Next = nullptr;
        if (PNET_BUFFER nb = chain->FirstNetBuffer) {
            // The data start and the current MDL position are put back together, so the next frame
            // begins at the offset StaCcxIappPrepareNbl copies to, whatever the send path did to
            // them.
            nb->DataOffset = STA_CCX_IAPP_DATA_OFFSET;
            nb->DataLength = 0;
            nb->CurrentMdl = nb->MdlChain;
            nb->CurrentMdlOffset = STA_CCX_IAPP_DATA_OFFSET;
        }
        if (PoolEntryContext *ctx = entry_of(chain)) {
            StaCcxInitSendContext(ctx->send);
            NET_BUFFER_LIST_INFO(chain, MediaSpecificInformation) = ctx->send;
        }
        chain->Status = NDIS_STATUS_SUCCESS;
        StaCcxIappPoolPut(pool, chain);
        chain = next;
    }
}

// Copies a frame into a free entry and hands the entry to the caller. Null means no pool, a frame
// that is too long, no free entry or a buffer that could not be mapped; in none of these cases is
// an entry lost.
PNET_BUFFER_LIST StaCcxIappPrepareNbl(StaCcxIappPool *pool, const UCHAR *frame, ULONG length)
{
    if (!pool || length > STA_CCX_IAPP_MAX_FRAME)
        return nullptr;
    PNET_BUFFER_LIST nbl = StaCcxIappPoolGet(pool);
    if (!nbl)
        return nullptr;
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    PMDL mdl = nb->MdlChain;
    auto *va = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, NormalPoolPriority));
    if (!va) {
        // Nothing can be copied into it: back it goes.
        StaCcxIappPoolPut(pool, nbl);
        return nullptr;
    }
    // The MDL is trimmed to end with the frame: for 100 bytes it covers the headroom plus 100. The
    // copy relies on STA_CCX_IAPP_BUFFER_SIZE being at least the data offset plus
    // STA_CCX_IAPP_MAX_FRAME.
    mdl->ByteCount = length + STA_CCX_IAPP_DATA_OFFSET;
    nb->DataLength = length;
    std::memcpy(va + STA_CCX_IAPP_DATA_OFFSET, frame, length);
    return nbl;
}

// Tells the port's own entries from other NBLs by the NDIS pool they were allocated from, so no
// mark is needed in the NBL itself. Once the pool is destroyed nothing matches.
NDIS_STATUS StaCcxIsIappNbl(MP_PORT *port, PNET_BUFFER_LIST nbl)
{
    StaCcxIappPool *pool = pool_of(port);
    if (pool && nbl && pool->nblPool && nbl->NdisPoolHandle == pool->nblPool)
        return NDIS_STATUS_SUCCESS;
    return STATUS_UNSUCCESSFUL;
}

// ---- IAPP traffic ---------------------------------------------------------------------------------
UCHAR StaCcxIsIappFrame(const UCHAR *f, ULONG length)
{
    static const UCHAR snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96};
    if (!f || length < 36)
        return 0;
    return std::memcmp(f + 24, snap, 6) == 0 && (f[32] & 0xF0) == 0 ? 1 : 0;
}

// Sends one frame for the service. The input has the packet id at offset 0, the frame length at 12
// and the frame from 16 on. Success means the frame was handed to the send path; how it fared is
// reported later by StaCcxCompleteSendNbls.
NDIS_STATUS StaCcxSendIapp(MP_PORT *port, const UCHAR *data, ULONG dataLength)
{
    StaCcxIappPool *pool = pool_of(port);
    // Input this short has no complete id and length to read, so it is refused without a status
    // indication. It also keeps the subtraction of 16 below from wrapping.
    if (!data || dataLength < 16)
        return NDIS_STATUS_INVALID_LENGTH;
    const ULONG id = get32(data);
    const ULONG L = get32(data + 12);
    // Only an IAPP data frame (a plain data frame to or from the DS with the
    // vendor LLC/SNAP header) that lies inside its TLV goes out: the
    // service never puts arbitrary 802.11 frames on the air.
    NDIS_STATUS refused = NDIS_STATUS_SUCCESS;
    // With 100 bytes of input the frame may take up to 84.
    if (L > dataLength - 16 || L < 16)
        refused = NDIS_STATUS_INVALID_LENGTH;
    else if (L > STA_CCX_IAPP_MAX_FRAME)
        refused = NDIS_STATUS_INVALID_LENGTH;
    else if (data[16] != 0x08 || (data[17] & 0x03) == 0x03 || (data[17] & 0x40) ||
             !StaCcxIsIappFrame(data + 16, L))
        refused = NDIS_STATUS_INVALID_DATA;
    PNET_BUFFER_LIST nbl = nullptr;
    if (refused == NDIS_STATUS_SUCCESS) {
        UCHAR frame[STA_CCX_IAPP_MAX_FRAME];
        std::memcpy(frame, data + 16, L);
        // The source address is replaced by the port's own, so the service cannot send under
        // another one. This is done in a local copy because the input is const.
        std::memcpy(frame + 10, port->CurrentMacAddress, 6);
        nbl = StaCcxIappPrepareNbl(pool, frame, L);
        if (!nbl)
            refused = NDIS_STATUS_RESOURCES;
    }
    if (!nbl) {
        // The service hears of every frame it handed in.
        indicate_packet_status(port, id, STA_CCX_PKT_FAILED, 0);
        return refused;
    }
    // The id and retry byte must be in place before the send: the completion reads them, and it
    // may run before MPSendNetBufferLists returns. After that call the entry is no longer ours to
    // touch.
    set_packet_id(nbl, id);
    retry_byte(nbl) = 0;
    MPSendNetBufferLists(port->Adapter, nbl, 0, 0);
    return NDIS_STATUS_SUCCESS;
}

// Sorts completed NBLs by owner. Pool entries are reported and recycled and do not reach NDIS,
// which did not send them; NBLs of an AMP port go to its hook; the rest are completed to NDIS in
// one call.
void StaCcxCompleteSendNbls(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, ULONG flags)
{
    if (!chain)
        return;
    MP_NBL_QUEUE toNdis{};
    PNET_BUFFER_LIST recycle[MP_MAX_NUMBER_OF_PORT] = {};
    MP_PORT *recyclePort[MP_MAX_NUMBER_OF_PORT] = {};
    while (chain) {
        PNET_BUFFER_LIST nbl = chain;
        // The link is read and cut first, because each branch puts the NBL on another list or
        // gives it away.
        chain = chain->Next;
        nbl->Next = nullptr;
        auto *port = static_cast<MP_PORT *>(nbl->MiniportReserved[0]);
        if (port && port->PortType == MP_PORT_TYPE_EXTSTA && StaCcxIsIappNbl(port, nbl) == NDIS_STATUS_SUCCESS) {
            const NDIS_STATUS st = nbl->Status;
            const ULONG reason = st == NDIS_STATUS_SUCCESS ? 0 : st == NDIS_STATUS_REQUEST_ABORTED ? 3 : 2;
            const UCHAR retries = retry_byte(nbl);
            ULONG f = 0;
            // Set on the retry count alone, so a frame that got through on its last try carries
            // this flag without the failed one.
            if (retries >= wyn_hw_get_limit13(nullptr))
                f |= STA_CCX_PKT_RETRY_LIMIT;
            if (reason == 5)
                f |= STA_CCX_PKT_REASON5;
            else if (reason)
                f |= STA_CCX_PKT_FAILED;
            const ULONG id = packet_id(nbl);
            set_packet_id(nbl, 0);
            retry_byte(nbl) = 0;
            indicate_packet_status(port, id, f, retries);
            const ULONG slot = port->SlotIndex % MP_MAX_NUMBER_OF_PORT;
            // Entries are collected per port slot, since each port has its own pool to return them
            // to.
            nbl->Next = recycle[slot];
            recycle[slot] = nbl;
            recyclePort[slot] = port;
        } else if (port && port->PortType == MP_PORT_TYPE_AMP && adapter->AmpSendCompleteHook &&
                   MpAmpHooksEnter(adapter)) {
            typedef void (*amp_done_fn)(MP_ADAPTER *, PNET_BUFFER_LIST, ULONG);
            // Read again now that MpAmpHooksEnter has succeeded, as the hook may have been removed
            // after the first test. If it is gone, the NBL goes to NDIS below, so it is still
            // completed exactly once.
            auto amp = reinterpret_cast<amp_done_fn>(adapter->AmpSendCompleteHook);
            if (amp)
                amp(adapter, nbl, flags);
            MpAmpHooksLeave(adapter);
            if (!amp)
                MpNblQueueAppend(&toNdis, nbl);
        } else {
            MpNblQueueAppend(&toNdis, nbl);
        }
    }
    if (toNdis.Head)
        NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, toNdis.Head, flags);
    // Recycling comes last: once the final entry is home, a waiting StaCcxIappPoolDestroy can go
    // on and free the pool.
    for (ULONG i = 0; i < MP_MAX_NUMBER_OF_PORT; ++i)
        if (recycle[i])
            if (StaCcxIappPool *pool = pool_of(recyclePort[i]))
                StaCcxIappRecycleNbls(pool, recycle[i]);
}

// Returns 1 when the frame was an IAPP frame and has been passed to the service, otherwise 0. A
// failed allocation also gives 0, the same answer as for a frame that is not IAPP.
UCHAR StaCcxIappReceiveFilter(MP_PORT *port, const StaCcxRecvDescriptor *desc)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!StaCcxOn(c) || !desc || !desc->Nbl || !desc->Nbl->FirstNetBuffer)
        return 0;
    PNET_BUFFER nb = desc->Nbl->FirstNetBuffer;
    PMDL mdl = nb->CurrentMdl;
    if (!mdl)
        return 0;
    auto *va = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, NormalPoolPriority));
    if (!va || mdl->ByteCount <= nb->CurrentMdlOffset)
        return 0;
    // The test needs its first 36 bytes in one piece. An MDL of 40 bytes with the data starting at
    // 10 offers 30, so such a frame is not recognised even if the next MDL holds the rest.
    const ULONG first = std::min<ULONG>(mdl->ByteCount - nb->CurrentMdlOffset, nb->DataLength);
    if (first < 36 || !StaCcxIsIappFrame(va + nb->CurrentMdlOffset, first))
        return 0;
    const ULONG total = nb->DataLength;
    auto *copy = static_cast<UCHAR *>(mem_alloc(port, total, kTagM));
    if (!copy)
        return 0;
    ULONG done = 0;
    ULONG offset = nb->CurrentMdlOffset;
    // The starting offset applies to the first MDL only; the loop step sets it to 0 for those that
    // follow.
    for (PMDL m = mdl; m && done < total; m = m->Next, offset = 0) {
        auto *p = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(m, NormalPoolPriority));
        if (!p || m->ByteCount <= offset)
            continue;
        const ULONG n = std::min(m->ByteCount - offset, total - done);
        std::memcpy(copy + done, p + offset, n);
        done += n;
    }
    UCHAR rc[STA_CCX_RECV_CONTEXT_SIZE] = {};
    if (desc->RecvContext)
        std::memcpy(rc, desc->RecvContext, sizeof rc);
    const STA_CCX_TLV tlvs[2] = {{STA_CCX_TLV_IAPP, total, copy}, {STA_CCX_TLV_RX_CONTEXT, sizeof rc, rc}};
    StaCcxIndicate(port, STA_CCX_IND_RX, 2, tlvs);
    mem_free(copy);
    return 1;
}

// ---- Frame hooks and reports ---------------------------------------------------------------------
NDIS_STATUS StaCcxReceiveHook(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *rs)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !frame)
        return NDIS_STATUS_SUCCESS;
    const UCHAR *f = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    if (!f || len < 24)
        return NDIS_STATUS_SUCCESS;
    if (c->frameReportEnabled) {
        StaCcxReportRxFrame(port, f, len, rs);
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    // The first byte holds the type in bits 2 and 3 and the subtype in the top four: 0xD0 is type
    // 0, subtype 13, and 0x80 is type 0, subtype 8.
    const UCHAR type = (f[0] >> 2) & 3;
    const UCHAR subtype = f[0] >> 4;
    if (type == 0) {
        if ((subtype == 5 && c->rm.captureProbeResponses) || (subtype == 8 && c->rm.captureBeacons))
            StaCcxReportRxFrame(port, f, len, rs);
        else if (subtype == 10 || subtype == 12 || subtype == 13) {
            // Counted on the receive path, read by queries and tests elsewhere.
            __atomic_fetch_add(&c->robustFrameCounter, 1, __ATOMIC_RELEASE);
            // The counter above goes up whether or not the vendor cipher is active, but only
            // protection_check brings it down again. Without the cipher it therefore counts all
            // disassociation, deauthentication and action frames that get here.
            if (__atomic_load_n(&c->ihvCipherActive, __ATOMIC_ACQUIRE))
                result = protection_check(port, c, f, len);
        }
    }
    if (c->rm.frameListActive && type == 2 && !(rs && (rs->rxs_flags & 0x1))) {
        ieee80211_scan_entry *cur = sta(port)->currentBssEntry;
        const UCHAR *bssid = frame_bssid(f);
        // Collects senders heard in other networks: the frame's BSSID must differ from that of the
        // current entry, and without a current entry nothing is added.
        if (cur && std::memcmp(wlan_scan_entry_bssid(cur), bssid, 6) != 0)
            StaCcxFrameListAdd(port, f + 10, bssid, static_cast<CHAR>(rs ? rs->rxs_rssi : 0));
    }
    return result;
}

// Passes the service a copy of the frame, cut to STA_CCX_IAPP_MAX_FRAME, with a receive context
// built from the status. Without a status the context carries just its leading fields.
NDIS_STATUS StaCcxReportRxFrame(MP_PORT *port, const UCHAR *frame, ULONG length, const ieee80211_rx_status *rs)
{
    StaCcxContext *c = StaCcxGetContext(port);
    StaCcxFrameCapture *cap = c ? c->frameCapture : nullptr;
    if (!cap || !cap->rxBuffer)
        return NDIS_STATUS_SUCCESS;
    // Held until StaCcxIndicate has returned, because the TLV points straight into the shared
    // buffer and another frame would overwrite it.
    NdisAcquireSpinLock(&cap->rxLock);
    const ULONG n = std::min(length, STA_CCX_IAPP_MAX_FRAME);
    std::memcpy(cap->rxBuffer, frame, n);
    UCHAR rc[STA_CCX_RECV_CONTEXT_SIZE] = {};
    rc[0] = 0x80;
    rc[1] = 1;
    rc[2] = STA_CCX_RECV_CONTEXT_SIZE;
    put32(rc + 4, 4);
    if (rs) {
        // The mode is checked against the table size before it is used as an index; a mode out of
        // range reports PHY 0.
        put32(rc + 8, rs->rxs_phymode < MP_MAX_PHYS ? static_cast<ULONG>(port->Adapter->PhyIdOfMode[rs->rxs_phymode]) : 0);
        put32(rc + 12, rs->rxs_freq);
        const LONG nf = c->rm.nfBase;
        // The signal value is relative to the noise floor, with -96 used when no base has been
        // set: 40 becomes -56, and with a base of -100 it becomes -60.
        const LONG dbm = rs->rxs_rssi + (nf ? nf : -96);
        put32(rc + 20, static_cast<ULONG>(dbm));
        // Expressed in units of 500 kbps: 54000 becomes 108.
        rc[24] = static_cast<UCHAR>(rs->rxs_rate_kbps / 500);
        std::memcpy(rc + 40, &rs->rxs_tsf, 8);
    }
    const STA_CCX_TLV tlvs[2] = {{STA_CCX_TLV_FRAME, n, cap->rxBuffer}, {STA_CCX_TLV_RX_CONTEXT, sizeof rc, rc}};
    StaCcxIndicate(port, STA_CCX_IND_RX, 2, tlvs);
    NdisReleaseSpinLock(&cap->rxLock);
    return NDIS_STATUS_SUCCESS;
}

// Hands the caller's frame on without a copy, so it needs neither the capture buffer nor its lock.
// It uses the same indication code as received frames, but with a packet status in place of the
// receive context.
NDIS_STATUS StaCcxReportTxMgmt(MP_PORT *port, ULONG length, const UCHAR *frame, const UCHAR *status)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (c && c->frameReportEnabled && frame) {
        const STA_CCX_TLV tlvs[2] = {{STA_CCX_TLV_FRAME, std::min(length, STA_CCX_IAPP_MAX_FRAME), frame},
                                     {STA_CCX_TLV_PACKET_STATUS, STA_CCX_PACKET_STATUS_SIZE, status}};
        StaCcxIndicate(port, STA_CCX_IND_RX, 2, tlvs);
    }
    return NDIS_STATUS_SUCCESS;
}

// Gathers a sent frame from its MDL chain into the shared transmit buffer and reports it from
// there. The lock is held across the indication for the same reason as on the receive side, and is
// released on the early return too.
NDIS_STATUS StaCcxReportTxData(MP_PORT *port, PNET_BUFFER_LIST nbl, const UCHAR *status)
{
    StaCcxContext *c = StaCcxGetContext(port);
    StaCcxFrameCapture *cap = c ? c->frameCapture : nullptr;
    if (!cap || !cap->txBuffer || !nbl || !nbl->FirstNetBuffer)
        return NDIS_STATUS_SUCCESS;
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    NdisAcquireSpinLock(&cap->txLock);
    ULONG done = 0;
    const ULONG want = std::min(nb->DataLength, STA_CCX_IAPP_MAX_FRAME);
    ULONG offset = nb->CurrentMdlOffset;
    for (PMDL m = nb->CurrentMdl; m && done < want; m = m->Next, offset = 0) {
        auto *p = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(m, NormalPoolPriority));
        if (!p) {
            NdisReleaseSpinLock(&cap->txLock);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (m->ByteCount <= offset)
            continue;
        const ULONG n = std::min(m->ByteCount - offset, want - done);
        std::memcpy(cap->txBuffer + done, p + offset, n);
        done += n;
    }
    if (c->frameReportEnabled) {
        UCHAR st[STA_CCX_PACKET_STATUS_SIZE];
        const UCHAR retries = status ? status[32] : 0;
        // Just the retry count is taken from the caller's status; the flags are worked out afresh,
        // and the id is 0.
        packet_status(st, 0, retries >= wyn_hw_get_limit13(nullptr) ? STA_CCX_PKT_RETRY_LIMIT : 0, retries);
        // The length is what was actually copied, which is less than wanted if the MDL chain ends
        // early.
        const STA_CCX_TLV tlvs[2] = {{STA_CCX_TLV_FRAME, done, cap->txBuffer},
                                     {STA_CCX_TLV_PACKET_STATUS, sizeof st, st}};
        StaCcxIndicate(port, STA_CCX_IND_TX_NBL, 2, tlvs);
    }
    NdisReleaseSpinLock(&cap->txLock);
    return NDIS_STATUS_SUCCESS;
}

// Chooses the report by buffer type: the two WBUF_TX types go out from their header with an
// all-zero status, other types through their NBL with the retry count.
NDIS_STATUS StaCcxReportTxFrame(MP_PORT *port, wbuf *frame, const ieee80211_tx_status *ts)
{
    if (!frame)
        return STATUS_UNSUCCESSFUL;
    if (frame->type == WBUF_TX || frame->type == WBUF_TX_2) {
        UCHAR zero[STA_CCX_PACKET_STATUS_SIZE] = {};
        return StaCcxReportTxMgmt(port, wbuf_get_pktlen(frame), wbuf_header(frame), zero);
    }
    UCHAR st[STA_CCX_PACKET_STATUS_SIZE] = {};
    st[32] = ts ? static_cast<UCHAR>(ts->word) : 0;
    return StaCcxReportTxData(port, wbuf_net_buffer_list(frame), st);
}

// Runs for a frame the hardware has finished with, before its NBL is completed. A null frame gives
// the failure status of StaCcxReportTxFrame, while a port without a context gives success.
NDIS_STATUS StaCcxSendCompleteHook(MP_PORT *port, wbuf *frame, const ieee80211_tx_status *ts)
{
    if (!StaCcxGetContext(port))
        return NDIS_STATUS_SUCCESS;
    const NDIS_STATUS r = StaCcxReportTxFrame(port, frame, ts);
    if (frame && ts && ts->flags == 0)
        StaCcxVoiceTraffic(port, 2, wbuf_get_tid(frame));
    if (frame && frame->type == WBUF_TX_DESC) {
        PNET_BUFFER_LIST nbl = wbuf_net_buffer_list(frame);
        // Just the pool's own entries may be written to here, since the reserved words of other
        // NBLs belong to whoever sent them.
        if (nbl && StaCcxIsIappNbl(port, nbl) == NDIS_STATUS_SUCCESS)
            retry_byte(nbl) = ts ? static_cast<UCHAR>(ts->word) : 0;
    }
    return r;
}

// Takes a single byte and stores a nonzero value as 1. For empty input it asks for one byte
// through bytesNeeded; both count pointers may be null.
NDIS_STATUS StaCcxSetFrameReports(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    if (!buffer || length == 0) {
        if (bytesNeeded)
            *bytesNeeded = 1;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (StaCcxContext *c = StaCcxGetContext(port))
        c->frameReportEnabled = *static_cast<UCHAR *>(buffer) ? 1 : 0;
    if (bytesRead)
        *bytesRead = 1;
    return NDIS_STATUS_SUCCESS;
}

// ---- Protection and vendor cipher ------------------------------------------------------------------
// The cipher is chosen on the OID thread while the receive path checks
// each robust frame against it.
void StaCcxSetIhvCipher(MP_PORT *port)
{
    if (StaCcxContext *c = StaCcxGetContext(port))
        __atomic_store_n(&c->ihvCipherActive, 1, __ATOMIC_RELEASE);
}
void StaCcxClearIhvCipher(MP_PORT *port)
{
    if (StaCcxContext *c = StaCcxGetContext(port))
        __atomic_store_n(&c->ihvCipherActive, 0, __ATOMIC_RELEASE);
}
bool StaCcxIsIhvCcmpCipher(ULONG cipher) { return cipher == STA_CCX_CIPHER_IHV_CCMP; }
bool StaCcxIsIhvTkipCipher(ULONG cipher) { return cipher == STA_CCX_CIPHER_IHV_TKIP; }
ULONG StaCcxIhvCcmpCipher() { return STA_CCX_CIPHER_IHV_CCMP; }
ULONG StaCcxIhvTkipCipher() { return STA_CCX_CIPHER_IHV_TKIP; }

UCHAR StaCcxIsIhvCipherActive(MP_PORT *port)
{
    StaCcxContext *c = StaCcxGetContext(port);
    return c && __atomic_load_n(&c->ihvCipherActive, __ATOMIC_ACQUIRE) ? 1 : 0;
}

// Compares the vendor element inside the frame with the frame's own header, or with that of the
// first fragment when a fragmented frame is under way. The fragment state is kept in the context
// and is updated even when the frame is then refused.
NDIS_STATUS StaCcxCheckProtectionElement(MP_PORT *port, const UCHAR *f, ULONG len)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (!c || !f || len < 24)
        return STATUS_UNSUCCESSFUL;
    const USHORT fc = fc_of(f);
    if (!c->fragmentInProgress) {
        std::memcpy(c->firstFragmentHeader, f, 24);
        // These bits can change between tries or with the power state, so they are masked out
        // before the comparison. Frame control 0x58C0 becomes 0x40C0, kept as bytes 0xC0, 0x40.
        const USHORT kept = static_cast<USHORT>(fc & ~(kFcRetry | kFcPm | kFcMoreData));
        c->firstFragmentHeader[0] = static_cast<UCHAR>(kept);
        c->firstFragmentHeader[1] = static_cast<UCHAR>(kept >> 8);
        if (fc & kFcMoreFrag)
            c->fragmentInProgress = c->firstFragmentHeader;
    } else if (!(fc & kFcMoreFrag)) {
        c->fragmentInProgress = nullptr;
    }
    const UCHAR subtype = f[0] >> 4;
    if (subtype != 10 && subtype != 12)
        return STATUS_UNSUCCESSFUL;
    // The element begins at offset 26 and takes 14 bytes: six fixed ones, two of frame control and
    // six of address, so 40 bytes are the least that can match.
    if (len < 26 + 14)
        return STATUS_UNSUCCESSFUL;
    const UCHAR *e = f + 26;
    static const UCHAR head[6] = {0xDD, 0x0C, 0x00, 0x40, 0x96, 0x10};
    // The element's frame control must equal the masked one saved above, and its address the third
    // address of the saved header, at offset 16.
    if (std::memcmp(e, head, 6) != 0 || std::memcmp(e + 6, c->firstFragmentHeader, 2) != 0 ||
        std::memcmp(e + 8, c->firstFragmentHeader + 16, 6) != 0)
        return STATUS_UNSUCCESSFUL;
    return NDIS_STATUS_SUCCESS;
}
