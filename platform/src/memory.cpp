// Pool memory with per-tag accounting and failure injection.
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include "platform/control.h"
#include "internal.h"

namespace {
struct block_info {
    size_t size;
    ULONG tag;
};
// The live blocks, spread over shards by address so that threads
// allocating at once rarely meet on one lock.
struct mem_shard {
    std::mutex lock;
    std::unordered_map<void *, block_info> blocks;
};
constexpr size_t kShards = 16;
mem_shard g_shards[kShards];
std::atomic<size_t> g_allocations{0};
std::atomic<void (*)(const void *, size_t)> g_free_observer{nullptr};

mem_shard &shard_of(const void *p) { return g_shards[(reinterpret_cast<uintptr_t>(p) >> 4) % kShards]; }

std::atomic<size_t> g_fail_above{0};
struct limit_reset {
    limit_reset() { plat_on_reset([] { g_fail_above = 0; }); }
} g_limit_reset;

PVOID pool_alloc(size_t size, ULONG tag)
{
    if (plat_fail_check("mem"))
        return nullptr;
    if (size_t limit = g_fail_above.load(); limit && size > limit)
        return nullptr;
    // Never zero-filled: the driver must not rely on fresh memory being clean.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    std::memset(p, 0xA5, size);
    mem_shard &sh = shard_of(p);
    {
        std::lock_guard<std::mutex> g(sh.lock);
        sh.blocks[p] = block_info{size, tag};
    }
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void pool_free(PVOID p, const char *who)
{
    if (!p)
        return;
    size_t size = 0;
    {
        mem_shard &sh = shard_of(p);
        std::lock_guard<std::mutex> g(sh.lock);
        auto it = sh.blocks.find(p);
        if (it == sh.blocks.end()) {
            std::fprintf(stderr, "platform: %s of %p, which is not a live pool block\n", who, p);
            std::abort();
        }
        size = it->second.size;
        sh.blocks.erase(it);
    }
    void (*observer)(const void *, size_t) = g_free_observer.load();
    if (observer)
        observer(p, size);
    std::free(p);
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
        n += sh.blocks.size();
    }
    return n;
}

size_t plat_mem_outstanding_tag(ULONG tag)
{
    size_t n = 0;
    for (mem_shard &sh : g_shards) {
        std::lock_guard<std::mutex> g(sh.lock);
        for (auto &b : sh.blocks)
            if (b.second.tag == tag)
                ++n;
    }
    return n;
}

void plat_mem_on_free(void (*observer)(const void *, size_t)) { g_free_observer = observer; }

size_t plat_mem_allocations() { return g_allocations.load(); }

namespace plat {
void mem_reset()
{
    g_allocations = 0;
    g_free_observer = nullptr;
}
} // namespace plat

void plat_mem_fail_above(size_t bytes) { g_fail_above = bytes; }
