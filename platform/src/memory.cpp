// Pool memory with per-tag accounting and failure injection.
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include "platform/control.h"
#include "internal.h"

namespace {
// Each block carries its accounting in a header just before it and is linked
// into the live list of its shard, so that taking and giving back a block
// costs one heap call and a short lock, and what is still out can be listed.
struct alignas(16) block_head {
    block_head *prev, *next;
    size_t size;
    ULONG tag;
    ULONG magic;
};
constexpr ULONG LIVE = 0x4C6F6F50;   // "PooL"
constexpr ULONG GONE = 0x656E6F47;   // "Gone"
constexpr ULONG PARKED = 0x6B726150; // "Park": kept by the stand-in for reuse

// The live blocks, spread over shards by address so that threads
// allocating at once rarely meet on one lock.
struct mem_shard {
    std::mutex lock;
    block_head live{&live, &live, 0, 0, 0};
    size_t count = 0;
    size_t parked = 0; // of count: held for reuse, not by the driver
};
constexpr size_t kShards = 16;
mem_shard g_shards[kShards];
std::atomic<size_t> g_allocations{0};
std::atomic<void (*)(const void *, size_t)> g_free_observer{nullptr};

mem_shard &shard_of(const void *p) { return g_shards[(reinterpret_cast<uintptr_t>(p) >> 6) % kShards]; }

std::atomic<size_t> g_fail_above{0};
struct limit_reset {
    limit_reset() { plat_on_reset([] { g_fail_above = 0; }); }
} g_limit_reset;

// Whether an allocation of size is made to fail (counted at the "mem" point).
bool made_to_fail(size_t size)
{
    if (plat_fail_check("mem"))
        return true;
    size_t limit = g_fail_above.load();
    return limit && size > limit;
}

// Moves a block between live and parked; aborts when it is neither from.
void set_parked(PVOID p, bool parked, const char *who)
{
    block_head *h = static_cast<block_head *>(p) - 1;
    mem_shard &sh = shard_of(h);
    std::lock_guard<std::mutex> g(sh.lock);
    if (h->magic != (parked ? LIVE : PARKED)) {
        std::fprintf(stderr, "platform: %s of %p, which is not a %s pool block\n", who, p,
                     parked ? "live" : "parked");
        std::abort();
    }
    h->magic = parked ? PARKED : LIVE;
    if (parked)
        ++sh.parked;
    else
        --sh.parked;
}

PVOID pool_alloc(size_t size, ULONG tag)
{
    if (made_to_fail(size))
        return nullptr;
    if (size > SIZE_MAX - sizeof(block_head))
        return nullptr;
    auto *h = static_cast<block_head *>(std::malloc(sizeof(block_head) + (size ? size : 1)));
    if (!h)
        return nullptr;
    void *p = h + 1;
    // Never zero-filled: the driver must not rely on fresh memory being clean.
    std::memset(p, 0xA5, size);
    h->size = size;
    h->tag = tag;
    h->magic = LIVE;
    mem_shard &sh = shard_of(h);
    {
        std::lock_guard<std::mutex> g(sh.lock);
        h->next = &sh.live;
        h->prev = sh.live.prev;
        sh.live.prev->next = h;
        sh.live.prev = h;
        ++sh.count;
    }
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void pool_free(PVOID p, const char *who)
{
    if (!p)
        return;
    block_head *h = static_cast<block_head *>(p) - 1;
    size_t size = 0;
    {
        mem_shard &sh = shard_of(h);
        std::lock_guard<std::mutex> g(sh.lock);
        if (h->magic != LIVE) {
            std::fprintf(stderr, "platform: %s of %p, which is not a live pool block\n", who, p);
            std::abort();
        }
        h->magic = GONE;
        h->prev->next = h->next;
        h->next->prev = h->prev;
        --sh.count;
        size = h->size;
    }
    void (*observer)(const void *, size_t) = g_free_observer.load();
    if (observer)
        observer(p, size);
    std::free(h);
}
} // namespace

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, UINT length, ULONG tag, EX_POOL_PRIORITY)
{
    return pool_alloc(length, tag);
}

void NdisFreeMemory(PVOID p, UINT, UINT) { pool_free(p, "NdisFreeMemory"); }

void NdisZeroMemory(PVOID p, SIZE_T length) { std::memset(p, 0, length); }
void NdisMoveMemory(PVOID dst, const void *src, SIZE_T length) { std::memmove(dst, src, length); }

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T size, ULONG tag) { return pool_alloc(size, tag); }
void ExFreePoolWithTag(PVOID p, ULONG) { pool_free(p, "ExFreePoolWithTag"); }
void ExFreePool(PVOID p) { pool_free(p, "ExFreePool"); }

size_t plat_mem_outstanding()
{
    size_t n = 0;
    for (mem_shard &sh : g_shards) {
        std::lock_guard<std::mutex> g(sh.lock);
        n += sh.count - sh.parked;
    }
    return n;
}

size_t plat_mem_outstanding_tag(ULONG tag)
{
    size_t n = 0;
    for (mem_shard &sh : g_shards) {
        std::lock_guard<std::mutex> g(sh.lock);
        for (const block_head *h = sh.live.next; h != &sh.live; h = h->next)
            if (h->tag == tag && h->magic == LIVE)
                ++n;
    }
    return n;
}

void plat_mem_on_free(void (*observer)(const void *, size_t)) { g_free_observer = observer; }

size_t plat_mem_allocations() { return g_allocations.load(); }

namespace plat {
void mem_park(PVOID p) { set_parked(p, true, "a park"); }

void mem_unpark(PVOID p) { set_parked(p, false, "an unpark"); }

bool mem_reuse(PVOID p)
{
    block_head *h = static_cast<block_head *>(p) - 1;
    // Read unlocked: only a parked block's keeper calls, and the size of a
    // block never changes.
    const size_t size = h->size;
    if (made_to_fail(size))
        return false;
    set_parked(p, false, "a reuse");
    std::memset(p, 0xA5, size);
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void mem_reset()
{
    g_allocations = 0;
    g_free_observer = nullptr;
}
} // namespace plat

void plat_mem_fail_above(size_t bytes) { g_fail_above = bytes; }
