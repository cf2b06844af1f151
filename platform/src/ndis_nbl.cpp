// NDIS buffers of the stand-in: every object is pool memory under its
// pool's tag, so leaks show in the memory accounting; misuses and the lists
// handed back to "NDIS" are recorded for tests.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include "platform/control.h"
#include "platform/control_nbl.h"
#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
// Hands out pools, buffer lists, buffers, MDLs, lookaside records and scatter-gather lists, and
// counts them by kind in g_live, so that a test can see what was not given back. Pool and DMA
// handles point at records that begin with a magic number; where a call finds the wrong one, it
// notes a misuse and refuses. Completed and indicated lists are recorded until a plat_nbl_take_
// call moves them out, unless a receiver set by plat_nbl_on_receive() gets the indications
// directly. Misuses, recorded lists and the receiver have separate locks, while the counters are
// atomic.
#define WYN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WYN_ASAN 1
#endif
#endif
#ifndef WYN_ASAN
#define WYN_ASAN 0
#endif
#if WYN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {
constexpr ULONG NBL_POOL_MAGIC = 0x6C6F6F50; // "Pool"
// Differs from the value above, so a pool of one kind passed to the other kind's functions is
// refused.
constexpr ULONG NB_POOL_MAGIC = 0x6C6F6F42;

// magic has to stay first here and in nb_pool, since as_nbl_pool() and as_nb_pool() read it before
// they know which of the two a handle is.
struct nbl_pool {
    ULONG magic;
    // Kept because the pool and the lists from it are freed under the tag they were allocated
    // with.
    ULONG tag;
    bool with_nb;
    // Lists not yet freed. Changed by interlocked calls, as threads may share a pool.
    LONG outstanding;
};
struct nb_pool {
    ULONG magic;
    ULONG tag;
    LONG outstanding;
};
// A list from a pool with NET_BUFFERs carries its own behind it; the
// context area follows.
struct nbl_block {
    // Must be the first member: NdisFreeNetBufferList() gets the list's address and casts it back
    // to the block.
    NET_BUFFER_LIST nbl;
    // The space is there in every block, but just NdisAllocateNetBufferAndNetBufferList() fills
    // and attaches it.
    NET_BUFFER nb;
};

// Guards g_misuses. misuse() takes it, so it must not be held around a call that may report one.
std::mutex g_lock;
plat_nbl_counts g_live;
// Reset and snapshot walk this table, so a counter added to plat_nbl_counts has to be added here
// too, or both will miss it.
constexpr long plat_nbl_counts::*kCounts[] = {
    &plat_nbl_counts::nbl_pools,       &plat_nbl_counts::nb_pools,         &plat_nbl_counts::nbls,
    &plat_nbl_counts::nbs,             &plat_nbl_counts::mdls,             &plat_nbl_counts::lookaside_lists,
    &plat_nbl_counts::lookaside_records, &plat_nbl_counts::sg_handles,     &plat_nbl_counts::sg_lists};
std::vector<std::string> g_misuses;
// What NDIS was handed, under a lock of their own with a count beside each,
// so that a harness looking for them often neither takes the lock while
// there is nothing nor holds up the buffer calls.
std::mutex g_handed_lock;
std::vector<plat_nbl_completion> g_completed;
std::vector<plat_nbl_indication> g_indicated;
std::atomic<size_t> g_completed_n{0}, g_indicated_n{0};
// Who above takes received lists at once (null: they are recorded).
std::mutex &g_upper_lock = *new std::mutex;
plat_nbl_receive_fn g_upper_receive = nullptr;
void *g_upper_context = nullptr;

void misuse(const char *what)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_misuses.emplace_back(what);
}

// Counted on every buffer taken and given back: no lock of its own.
void count(long plat_nbl_counts::*field, long delta)
{
    // atomic_ref makes the access atomic while the field stays a plain long, so the struct can
    // still be copied. Relaxed order will do, as no other data is published through these numbers.
    std::atomic_ref<long>(g_live.*field).fetch_add(delta, std::memory_order_relaxed);
}

// Clears records and counters but frees no pool, list or MDL. Something given back afterwards
// counts down from zero, so buffers should be returned before a reset.
void reset_state()
{
    std::lock_guard<std::mutex> g(g_lock);
    for (long plat_nbl_counts::*f : kCounts)
        std::atomic_ref<long>(g_live.*f).store(0, std::memory_order_relaxed);
    g_misuses.clear();
    std::lock_guard<std::mutex> h(g_handed_lock);
    g_completed.clear();
    g_indicated.clear();
    g_completed_n = 0;
    g_indicated_n = 0;
    std::lock_guard<std::mutex> u(g_upper_lock);
    g_upper_receive = nullptr;
    g_upper_context = nullptr;
}

struct registrar {
    registrar() { plat_on_reset(reset_state); }
} g_registrar;

// Gives null for a null handle or a wrong magic and leaves the report to the caller. It reads
// through the handle, which must therefore point at readable memory.
nbl_pool *as_nbl_pool(NDIS_HANDLE h)
{
    auto *p = static_cast<nbl_pool *>(h);
    return p && p->magic == NBL_POOL_MAGIC ? p : nullptr;
}
nb_pool *as_nb_pool(NDIS_HANDLE h)
{
    auto *p = static_cast<nb_pool *>(h);
    return p && p->magic == NB_POOL_MAGIC ? p : nullptr;
}

// Places the current MDL and offset where the data offset points.
void place_current(PNET_BUFFER nb)
{
    // With MDLs of 100 and 50 bytes, offset 120 leads to the second MDL at 20, and offset 100 to
    // the second at 0. The last MDL is kept even when the offset reaches its end, so CurrentMdl is
    // null just for a null chain.
    ULONG off = nb->DataOffset;
    PMDL mdl = nb->MdlChain;
    while (mdl && mdl->Next && off >= mdl->ByteCount) {
        off -= mdl->ByteCount;
        mdl = mdl->Next;
    }
    nb->CurrentMdl = mdl;
    nb->CurrentMdlOffset = off;
}

// Serves buffers from a NET_BUFFER pool and those inside a list block, which get a null pool. The
// MDL chain is linked and not copied, and stays the caller's to free.
void init_nb(PNET_BUFFER nb, NDIS_HANDLE pool, PMDL chain, ULONG offset, SIZE_T length)
{
    std::memset(nb, 0, sizeof(*nb));
    nb->NdisPoolHandle = pool;
    nb->MdlChain = chain;
    nb->DataOffset = offset;
    nb->DataLength = static_cast<ULONG>(length);
    place_current(nb);
}

// Allocates the descriptor; the memory it describes stays the caller's. No system mapping is set
// yet: MmBuildMdlForNonPagedPool() or MmGetSystemAddressForMdlSafe() does that.
PMDL new_mdl(PVOID va, ULONG length)
{
    if (plat_fail_check("mdl"))
        return nullptr;
    auto *mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), PLAT_MDL_TAG));
    if (!mdl)
        return nullptr;
    std::memset(mdl, 0, sizeof(*mdl));
    auto a = reinterpret_cast<ULONG_PTR>(va);
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    // Splits the address at the page boundary. With 4096-byte pages, 0x12345 becomes StartVa
    // 0x12000 and ByteOffset 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(a & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(a & (PAGE_SIZE - 1));
    mdl->ByteCount = length;
    count(&plat_nbl_counts::mdls, 1);
    return mdl;
}

// Frees one descriptor. MDLs linked through Next and the memory described stay as they are.
void free_mdl(PMDL mdl)
{
    if (!mdl)
        return;
    count(&plat_nbl_counts::mdls, -1);
    ExFreePoolWithTag(mdl, PLAT_MDL_TAG);
}
} // namespace

// ---- MDLs ----------------------------------------------------------------------------------------
PMDL NdisAllocateMdl(NDIS_HANDLE, PVOID virtualAddress, UINT length)
{
    PMDL mdl = new_mdl(virtualAddress, length);
    // Maps the MDL at once, while one from IoAllocateMdl() is left for a later call to map.
    if (mdl)
        MmBuildMdlForNonPagedPool(mdl);
    return mdl;
}
void NdisFreeMdl(PMDL mdl) { free_mdl(mdl); }

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PVOID)
{
    return new_mdl(virtualAddress, length);
}
void IoFreeMdl(PMDL mdl) { free_mdl(mdl); }

void MmBuildMdlForNonPagedPool(PMDL mdl)
{
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG)
{
    // The failure point comes before the mapped test, so a test can make this fail even for an MDL
    // that is mapped already. Callers have to check for null.
    if (!mdl || plat_fail_check("mdl_map"))
        return nullptr;
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

// ---- Pools ------------------------------------------------------------------------------------------
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE, const NET_BUFFER_LIST_POOL_PARAMETERS *params)
{
    // A DataSize other than 0 is refused, since no extra data space is set up for the buffers.
    if (!params || params->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        params->Header.Revision < NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
        params->DataSize != 0) {
        misuse("NdisAllocateNetBufferListPool: bad parameters");
        return nullptr;
    }
    if (plat_fail_check("nbl_pool"))
        return nullptr;
    // The pool record itself goes under the driver's tag, so a pool that is left behind shows up
    // there like a list would.
    auto *p = static_cast<nbl_pool *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(nbl_pool),
                                                             params->PoolTag));
    if (!p)
        return nullptr;
    *p = nbl_pool{NBL_POOL_MAGIC, params->PoolTag, params->fAllocateNetBuffer != 0, 0};
    count(&plat_nbl_counts::nbl_pools, 1);
    return p;
}

void NdisFreeNetBufferListPool(NDIS_HANDLE pool)
{
    nbl_pool *p = as_nbl_pool(pool);
    if (!p) {
        misuse("NdisFreeNetBufferListPool: not a pool");
        return;
    }
    // Noted, but the pool goes all the same. Its lists point back to it through NdisPoolHandle, so
    // they have to be freed first.
    if (p->outstanding)
        misuse("NdisFreeNetBufferListPool: lists still allocated");
    p->magic = 0;
    count(&plat_nbl_counts::nbl_pools, -1);
    ExFreePoolWithTag(p, p->tag);
}

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE, const NET_BUFFER_POOL_PARAMETERS *params)
{
    if (!params || params->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        params->Header.Revision < NET_BUFFER_POOL_PARAMETERS_REVISION_1 || params->DataSize != 0) {
        misuse("NdisAllocateNetBufferPool: bad parameters");
        return nullptr;
    }
    if (plat_fail_check("nb_pool"))
        return nullptr;
    auto *p = static_cast<nb_pool *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(nb_pool),
                                                            params->PoolTag));
    if (!p)
        return nullptr;
    *p = nb_pool{NB_POOL_MAGIC, params->PoolTag, 0};
    count(&plat_nbl_counts::nb_pools, 1);
    return p;
}

void NdisFreeNetBufferPool(NDIS_HANDLE pool)
{
    nb_pool *p = as_nb_pool(pool);
    if (!p) {
        misuse("NdisFreeNetBufferPool: not a pool");
        return;
    }
    if (p->outstanding)
        misuse("NdisFreeNetBufferPool: buffers still allocated");
    p->magic = 0;
    count(&plat_nbl_counts::nb_pools, -1);
    ExFreePoolWithTag(p, p->tag);
}

namespace {
PNET_BUFFER_LIST alloc_nbl(nbl_pool *p, USHORT contextSize)
{
    if (plat_fail_check("nbl"))
        return nullptr;
    // One allocation holds list, buffer and context. A context of 16 bytes starts right behind the
    // nbl_block and ends the allocation.
    SIZE_T size = sizeof(nbl_block) + contextSize;
    auto *b = static_cast<nbl_block *>(ExAllocatePoolWithTag(NonPagedPool, size, p->tag));
    if (!b)
        return nullptr;
    // Next and FirstNetBuffer have to start out null, as chain walks and the check on freeing look
    // at them. Context stays null when none was asked for.
    std::memset(b, 0, size);
    b->nbl.NdisPoolHandle = p;
    if (contextSize) {
        b->nbl.Context = reinterpret_cast<UCHAR *>(b) + sizeof(nbl_block);
        b->nbl.ContextSize = contextSize;
    }
    InterlockedIncrement(&p->outstanding);
    count(&plat_nbl_counts::nbls, 1);
    return &b->nbl;
}
} // namespace

PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE pool, USHORT contextSize, USHORT)
{
    nbl_pool *p = as_nbl_pool(pool);
    if (!p) {
        misuse("NdisAllocateNetBufferList: not a pool");
        return nullptr;
    }
    return alloc_nbl(p, contextSize);
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT contextSize,
                                                       USHORT, PMDL mdlChain, ULONG dataOffset,
                                                       SIZE_T dataLength)
{
    nbl_pool *p = as_nbl_pool(pool);
    if (!p || !p->with_nb) {
        misuse("NdisAllocateNetBufferAndNetBufferList: pool without NET_BUFFERs");
        return nullptr;
    }
    PNET_BUFFER_LIST nbl = alloc_nbl(p, contextSize);
    if (!nbl)
        return nullptr;
    auto *b = reinterpret_cast<nbl_block *>(nbl);
    // The null pool marks the buffer as part of the block: NdisFreeNetBuffer() refuses it, and it
    // goes away with the list.
    init_nb(&b->nb, nullptr, mdlChain, dataOffset, dataLength);
    nbl->FirstNetBuffer = &b->nb;
    return nbl;
}

// Frees this one list without following Next. Its MDLs and a buffer from a NET_BUFFER pool are not
// freed with it.
void NdisFreeNetBufferList(PNET_BUFFER_LIST nbl)
{
    if (!nbl)
        return;
    nbl_pool *p = as_nbl_pool(nbl->NdisPoolHandle);
    if (!p) {
        misuse("NdisFreeNetBufferList: not a pool's list");
        return;
    }
    auto *b = reinterpret_cast<nbl_block *>(nbl);
    // A list may carry its built-in buffer or none. Another one is reported, and the list is freed
    // regardless.
    if (nbl->FirstNetBuffer && !(p->with_nb && nbl->FirstNetBuffer == &b->nb))
        misuse("NdisFreeNetBufferList: a foreign NET_BUFFER is still attached");
    InterlockedDecrement(&p->outstanding);
    count(&plat_nbl_counts::nbls, -1);
    ExFreePoolWithTag(b, p->tag);
}

PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE pool, PMDL mdlChain, ULONG dataOffset,
                                  SIZE_T dataLength)
{
    nb_pool *p = as_nb_pool(pool);
    if (!p) {
        misuse("NdisAllocateNetBuffer: not a pool");
        return nullptr;
    }
    if (plat_fail_check("nb"))
        return nullptr;
    auto *nb = static_cast<PNET_BUFFER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NET_BUFFER),
                                                               p->tag));
    if (!nb)
        return nullptr;
    init_nb(nb, p, mdlChain, dataOffset, dataLength);
    InterlockedIncrement(&p->outstanding);
    count(&plat_nbl_counts::nbs, 1);
    return nb;
}

void NdisFreeNetBuffer(PNET_BUFFER nb)
{
    if (!nb)
        return;
    nb_pool *p = as_nb_pool(nb->NdisPoolHandle);
    if (!p) {
        misuse("NdisFreeNetBuffer: not a pool's buffer");
        return;
    }
    InterlockedDecrement(&p->outstanding);
    count(&plat_nbl_counts::nbs, -1);
    ExFreePoolWithTag(nb, p->tag);
}

// ---- Data start ---------------------------------------------------------------------------------------
NDIS_STATUS NdisRetreatNetBufferDataStart(PNET_BUFFER nb, ULONG dataOffsetDelta, ULONG, PVOID)
{
    // Works with the room in front of the data and adds no MDL. From offset 64 and length 100, a
    // delta of 14 gives 50 and 114, while a delta of 65 fails and changes nothing.
    if (dataOffsetDelta > nb->DataOffset)
        return NDIS_STATUS_RESOURCES;
    nb->DataOffset -= dataOffsetDelta;
    nb->DataLength += dataOffsetDelta;
    place_current(nb);
    return NDIS_STATUS_SUCCESS;
}

void NdisAdvanceNetBufferDataStart(PNET_BUFFER nb, ULONG dataOffsetDelta, BOOLEAN, PVOID)
{
    // Taking exactly DataLength is allowed and leaves an empty buffer. Offset and length move by
    // the same amount in opposite directions, so the end of the data stays put.
    if (dataOffsetDelta > nb->DataLength) {
        misuse("NdisAdvanceNetBufferDataStart: past the data");
        return;
    }
    nb->DataOffset += dataOffsetDelta;
    nb->DataLength -= dataOffsetDelta;
    place_current(nb);
}

// ---- Lookaside lists ----------------------------------------------------------------------------------
namespace {
// The cache lock is held for a few stores; a holder preempted on this core
// gets it back by the yield.
void cache_lock(NPAGED_LOOKASIDE_LIST *list)
{
    std::atomic_ref<LONG> w(list->CacheLock);
    // The exchange claims the lock; while it is taken, the inner loop just reads and yields.
    // Acquire pairs with the release in cache_unlock(), so the next holder sees the cache as the
    // last one left it.
    while (w.exchange(1, std::memory_order_acquire) != 0)
        while (w.load(std::memory_order_relaxed) != 0)
            std::this_thread::yield();
}
void cache_unlock(NPAGED_LOOKASIDE_LIST *list)
{
    std::atomic_ref<LONG>(list->CacheLock).store(0, std::memory_order_release);
}

// A kept record is poisoned so that a use after its free still shows.
void poison(PVOID p, ULONG size)
{
#if WYN_ASAN
    ASAN_POISON_MEMORY_REGION(p, size);
#else
    (void)p;
    (void)size;
#endif
}
void unpoison(PVOID p, ULONG size)
{
#if WYN_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
    (void)p;
    (void)size;
#endif
}

// Takes the most recently kept record, or null.
PVOID cache_pop(NPAGED_LOOKASIDE_LIST *list)
{
    cache_lock(list);
    PVOID p = list->Cached;
    if (p) {
        // The link to the next kept record lies in this record's own first bytes, so the poison
        // has to go before they are read.
        unpoison(p, list->Size);
        std::memcpy(&list->Cached, p, sizeof(PVOID));
        --list->CachedCount;
    }
    cache_unlock(list);
    return p;
}

// Unlike cache_pop() it does not lock: the caller must hold the cache lock. The record needs room
// for a pointer, and the link is written before the poison closes the record.
void cache_push(NPAGED_LOOKASIDE_LIST *list, PVOID p)
{
    std::memcpy(p, &list->Cached, sizeof(PVOID));
    poison(p, list->Size);
    list->Cached = p;
    ++list->CachedCount;
}

// Uses the list's own Free if there is one and the pool otherwise, so a driver that supplies
// Allocate has to supply the Free that matches it.
void free_record(NPAGED_LOOKASIDE_LIST *list, PVOID p)
{
    if (list->Free)
        list->Free(p);
    else
        ExFreePool(p);
}
} // namespace

void NdisInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST *list, PALLOCATE_FUNCTION allocate,
                                       PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                       USHORT depth)
{
    // Zero stands for an unlocked, empty cache. Nothing is allocated ahead; the cache fills as
    // records come back.
    std::memset(list, 0, sizeof(*list));
    list->Allocate = allocate;
    list->Free = free;
    list->Flags = flags;
    list->Size = static_cast<ULONG>(size);
    list->Tag = tag;
    list->Depth = depth;
    list->Initialized = 1;
    count(&plat_nbl_counts::lookaside_lists, 1);
}

void NdisDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST *list)
{
    if (!list->Initialized) {
        misuse("NdisDeleteNPagedLookasideList: not initialised");
        return;
    }
    // Records still with the driver are reported and left alone. When they come back later they
    // bypass the cache, because Initialized is 0 by then.
    if (list->Outstanding)
        misuse("NdisDeleteNPagedLookasideList: records still out");
    // Drains the cache. Pool memory was parked when it was kept, so it is unparked before it is
    // freed.
    while (PVOID p = cache_pop(list)) {
        if (!list->Allocate)
            plat::mem_unpark(p);
        free_record(list, p);
    }
    list->Initialized = 0;
    count(&plat_nbl_counts::lookaside_lists, -1);
}

PVOID NdisAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST *list)
{
    if (!list->Initialized) {
        misuse("NdisAllocateFromNPagedLookasideList: not initialised");
        return nullptr;
    }
    if (plat_fail_check("lookaside"))
        return nullptr;
    // The record kept last comes out first. Its contents are old, and its first bytes held the
    // link, so a driver must fill it in again.
    PVOID p = cache_pop(list);
    if (p && !list->Allocate && !plat::mem_reuse(p)) {
        // Made to fail as a fresh allocation would: the record stays kept.
        cache_lock(list);
        cache_push(list, p);
        cache_unlock(list);
        return nullptr;
    }
    if (!p)
        p = list->Allocate ? list->Allocate(NonPagedPool, list->Size, list->Tag)
                           : ExAllocatePoolWithTag(NonPagedPool, list->Size, list->Tag);
    if (!p)
        return nullptr;
    InterlockedIncrement(&list->Outstanding);
    count(&plat_nbl_counts::lookaside_records, 1);
    return p;
}

void NdisFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST *list, PVOID entry)
{
    if (!entry)
        return;
    InterlockedDecrement(&list->Outstanding);
    count(&plat_nbl_counts::lookaside_records, -1);
    // A deleted list keeps nothing: it would never be freed.
    if (list->Initialized && list->Size >= sizeof(PVOID)) {
        // A depth of 0 means the default. It limits the records kept, not those in use.
        const ULONG depth = list->Depth ? list->Depth : LOOKASIDE_DEFAULT_DEPTH;
        cache_lock(list);
        if (list->CachedCount < depth) {
            // Done for pool memory alone, and before cache_push() writes the link and poisons the
            // record.
            if (!list->Allocate)
                plat::mem_park(entry);
            cache_push(list, entry);
            cache_unlock(list);
            return;
        }
        cache_unlock(list);
    }
    // Reached when the cache is full, the list is deleted or the record is too small to hold the
    // link.
    free_record(list, entry);
}

// ---- Interlocked lists --------------------------------------------------------------------------------
PSINGLE_LIST_ENTRY NdisInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry,
                                                NDIS_SPIN_LOCK *lock)
{
    NdisAcquireSpinLock(lock);
    // Returned to the caller, who can tell from null that the list was empty before.
    PSINGLE_LIST_ENTRY first = head->Next;
    entry->Next = first;
    head->Next = entry;
    NdisReleaseSpinLock(lock);
    return first;
}

// Gives null for an empty list. The entry's own Next is not cleared and still points into the
// list.
PSINGLE_LIST_ENTRY NdisInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, NDIS_SPIN_LOCK *lock)
{
    NdisAcquireSpinLock(lock);
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first)
        head->Next = first->Next;
    NdisReleaseSpinLock(lock);
    return first;
}

LIST_ENTRY *NdisInterlockedInsertHeadList(LIST_ENTRY *head, LIST_ENTRY *entry, NDIS_SPIN_LOCK *lock)
{
    NdisAcquireSpinLock(lock);
    LIST_ENTRY *first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    NdisReleaseSpinLock(lock);
    return first;
}

// Returns the old first entry, not the old last one, although it adds at the tail; null says the
// list was empty. That has to be asked before the insertion.
LIST_ENTRY *NdisInterlockedInsertTailList(LIST_ENTRY *head, LIST_ENTRY *entry, NDIS_SPIN_LOCK *lock)
{
    NdisAcquireSpinLock(lock);
    LIST_ENTRY *first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertTailList(head, entry);
    NdisReleaseSpinLock(lock);
    return first;
}

LIST_ENTRY *NdisInterlockedRemoveHeadList(LIST_ENTRY *head, NDIS_SPIN_LOCK *lock)
{
    NdisAcquireSpinLock(lock);
    // In an empty circular list the head points at itself, so removing without the test would hand
    // the head out as an entry.
    LIST_ENTRY *e = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    NdisReleaseSpinLock(lock);
    return e;
}

// ---- Send completion and receive indication -------------------------------------------------------------
void NdisMSendNetBufferListsComplete(NDIS_HANDLE, PNET_BUFFER_LIST lists, ULONG flags)
{
    {
        std::lock_guard<std::mutex> g(g_handed_lock);
        // The chain is recorded list by list, with the Status each has at this moment, and stays
        // linked. The records refer to the lists, which are still the driver's to free.
        for (PNET_BUFFER_LIST n = lists; n;) {
            PNET_BUFFER_LIST next = n->Next;
            g_completed.push_back(plat_nbl_completion{n, n->Status, flags});
            n = next;
        }
        // Stored after the records are in, so a reader that sees a count other than zero goes on
        // to take the lock and finds them.
        g_completed_n.store(g_completed.size(), std::memory_order_release);
    }
}

// Waits while a receiver is running. It must not be called from inside one, as the lock is held
// through that call and is not recursive. A null fn goes back to recording.
void plat_nbl_on_receive(plat_nbl_receive_fn fn, void *context)
{
    std::lock_guard<std::mutex> g(g_upper_lock);
    g_upper_receive = fn;
    g_upper_context = context;
}

void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE, PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port,
                                        ULONG count, ULONG flags)
{
    {
        // Held through the call: once plat_nbl_on_receive returns, the old
        // taker is no longer running.
        std::unique_lock<std::mutex> g(g_upper_lock);
        if (g_upper_receive) {
            ULONG n = 0;
            // Stops at count or at the end of the chain, so n is the smaller of the two and a
            // short chain shows below. Counted before the call, because the receiver may free or
            // relink the lists.
            for (PNET_BUFFER_LIST l = lists; l && n < count; l = l->Next)
                ++n;
            g_upper_receive(g_upper_context, lists, port, n, flags);
            // misuse() takes g_lock, and reset_state() takes g_lock before this one. Reporting
            // with this lock held could leave two threads waiting for each other.
            g.unlock();
            if (n != count)
                misuse("NdisMIndicateReceiveNetBufferLists: count does not match the chain");
            return;
        }
    }
    ULONG n = 0;
    {
        std::lock_guard<std::mutex> g(g_handed_lock);
        for (PNET_BUFFER_LIST l = lists; l && n < count; l = l->Next, ++n)
            g_indicated.push_back(plat_nbl_indication{l, port, flags});
        g_indicated_n.store(g_indicated.size(), std::memory_order_release);
    }
    if (n != count)
        misuse("NdisMIndicateReceiveNetBufferLists: count does not match the chain");
}

// ---- Control -----------------------------------------------------------------------------------------------
plat_nbl_counts plat_nbl_live()
{
    // The counters are read one after another, so while other threads work they need not belong to
    // the same moment.
    plat_nbl_counts c{};
    for (long plat_nbl_counts::*f : kCounts)
        c.*f = std::atomic_ref<long>(g_live.*f).load(std::memory_order_relaxed);
    return c;
}

// Returns a copy. The notes stay until a reset, so a later call gives them again.
std::vector<std::string> plat_nbl_misuses()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_misuses;
}

std::vector<plat_nbl_completion> plat_nbl_take_completed()
{
    std::vector<plat_nbl_completion> v;
    // Spares callers that poll the lock while nothing is recorded. A record added just now is
    // found by the next call.
    if (!g_completed_n.load(std::memory_order_acquire))
        return v;
    std::lock_guard<std::mutex> g(g_handed_lock);
    v.swap(g_completed);
    g_completed_n.store(0, std::memory_order_relaxed);
    return v;
}

// Takes one pool's completions and keeps the others in their order. It reads NdisPoolHandle of
// each recorded list, so a list must not be freed while its record is still here.
std::vector<plat_nbl_completion> plat_nbl_take_completed_of(NDIS_HANDLE pool)
{
    std::vector<plat_nbl_completion> v;
    if (!g_completed_n.load(std::memory_order_acquire))
        return v;
    std::lock_guard<std::mutex> g(g_handed_lock);
    std::vector<plat_nbl_completion> rest;
    for (const plat_nbl_completion &c : g_completed)
        (c.nbl && c.nbl->NdisPoolHandle == pool ? v : rest).push_back(c);
    g_completed.swap(rest);
    g_completed_n.store(g_completed.size(), std::memory_order_relaxed);
    return v;
}

std::vector<plat_nbl_indication> plat_nbl_take_indicated()
{
    std::vector<plat_nbl_indication> v;
    if (!g_indicated_n.load(std::memory_order_acquire))
        return v;
    std::lock_guard<std::mutex> g(g_handed_lock);
    v.swap(g_indicated);
    g_indicated_n.store(0, std::memory_order_relaxed);
    return v;
}

// ---- Scatter-gather DMA ----------------------------------------------------------------------------------
namespace {
constexpr ULONG SG_DMA_MAGIC = 0x414D4453; // "SDMA"
const ULONG SG_TAG = POOL_TAG("PSgl");
// Sets the storage size told to drivers at registration. A list that does not fit the storage
// passed in is allocated instead.
constexpr ULONG SG_LIST_STORAGE_ELEMENTS = 8;

struct sg_dma {
    ULONG magic;
    MINIPORT_PROCESS_SG_LIST handler;
};
// A list the stand-in allocated carries this mark in Reserved; one built
// in the caller's storage carries 0.
constexpr ULONG_PTR SG_ALLOCATED = 1;

// Counts from where Elements begins, since sizeof(SCATTER_GATHER_LIST) could include padding or
// elements of its own.
SIZE_T sg_bytes(ULONG elements)
{
    return offsetof(SCATTER_GATHER_LIST, Elements) + SIZE_T(elements) * sizeof(SCATTER_GATHER_ELEMENT);
}
} // namespace

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE, NDIS_SG_DMA_DESCRIPTION *description, NDIS_HANDLE *dmaHandle)
{
    *dmaHandle = nullptr;
    if (!description || !description->ProcessSGListHandler ||
        description->Header.Revision < NDIS_SG_DMA_DESCRIPTION_REVISION_1) {
        misuse("NdisMRegisterScatterGatherDma: bad description");
        return STATUS_INVALID_PARAMETER;
    }
    auto *d = static_cast<sg_dma *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(sg_dma), SG_TAG));
    if (!d)
        return NDIS_STATUS_RESOURCES;
    *d = sg_dma{SG_DMA_MAGIC, description->ProcessSGListHandler};
    // An output in the caller's description: it tells the driver how much storage to pass to
    // NdisMAllocateNetBufferSGList().
    description->ScatterGatherListSize = static_cast<ULONG>(sg_bytes(SG_LIST_STORAGE_ELEMENTS));
    count(&plat_nbl_counts::sg_handles, 1);
    *dmaHandle = d;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterScatterGatherDma(NDIS_HANDLE dmaHandle)
{
    auto *d = static_cast<sg_dma *>(dmaHandle);
    if (!d || d->magic != SG_DMA_MAGIC) {
        misuse("NdisMDeregisterScatterGatherDma: not a handle");
        return;
    }
    d->magic = 0;
    count(&plat_nbl_counts::sg_handles, -1);
    ExFreePoolWithTag(d, SG_TAG);
}

NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, PNET_BUFFER nb, PVOID context, ULONG,
                                         PVOID storage, ULONG storageSize)
{
    auto *d = static_cast<sg_dma *>(dmaHandle);
    if (!d || d->magic != SG_DMA_MAGIC || !nb) {
        misuse("NdisMAllocateNetBufferSGList: no registered handle");
        return NDIS_STATUS_FAILURE;
    }
    if (plat_fail_check("sg_list"))
        return NDIS_STATUS_RESOURCES;
    // Measured from the start of the current MDL, so the bytes before the data are included. With
    // offset 20, length 100 and MDLs of 60 and 200 bytes, need is 120 and the elements are 60 and
    // 60. A handler has to skip CurrentMdlOffset itself.
    ULONG need = nb->CurrentMdlOffset + nb->DataLength;
    ULONG n = 0;
    ULONG covered = 0;
    for (PMDL m = nb->CurrentMdl; m && covered < need; m = m->Next, ++n)
        covered += m->ByteCount;
    if (covered < need) {
        misuse("NdisMAllocateNetBufferSGList: data beyond the MDL chain");
        return NDIS_STATUS_FAILURE;
    }
    SCATTER_GATHER_LIST *list;
    // The driver's storage is used when it is large enough; otherwise the list comes from the
    // pool. Reserved records which, for the call that frees it.
    if (storage && storageSize >= sg_bytes(n)) {
        list = static_cast<SCATTER_GATHER_LIST *>(storage);
        list->Reserved = 0;
    } else {
        list = static_cast<SCATTER_GATHER_LIST *>(ExAllocatePoolWithTag(NonPagedPool, sg_bytes(n), SG_TAG));
        if (!list)
            return NDIS_STATUS_RESOURCES;
        list->Reserved = SG_ALLOCATED;
    }
    list->NumberOfElements = n;
    ULONG left = need;
    ULONG i = 0;
    for (PMDL m = nb->CurrentMdl; i < n; m = m->Next, ++i) {
        ULONG len = left < m->ByteCount ? left : m->ByteCount;
        // The virtual address is stored as a number, without translation to a bus address.
        list->Elements[i].Address.QuadPart =
            static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(m)));
        list->Elements[i].Length = len;
        list->Elements[i].Reserved = 0;
        left -= len;
    }
    // Counted before the handler runs, as the handler may already free the list.
    count(&plat_nbl_counts::sg_lists, 1);
    KIRQL old;
    // The handler runs inside this call at DISPATCH_LEVEL and has finished before the status is
    // returned. The list is not touched after it.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    d->handler(nullptr, nullptr, list, context);
    KeLowerIrql(old);
    return NDIS_STATUS_SUCCESS;
}

void NdisMFreeNetBufferSGList(NDIS_HANDLE, SCATTER_GATHER_LIST *list, PNET_BUFFER)
{
    if (!list)
        return;
    count(&plat_nbl_counts::sg_lists, -1);
    // A driver must leave Reserved alone, as it decides what is freed here. A list in the driver's
    // own storage is just counted out.
    if (list->Reserved == SG_ALLOCATED)
        ExFreePoolWithTag(list, SG_TAG);
}
