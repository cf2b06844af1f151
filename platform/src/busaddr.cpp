// Bus address mappings: a table of [bus, bus + length) -> host ranges. The
// address space is handed out upwards from 16 MB and never reused while a
// mapping lives; unmapped ranges are forgotten.
#include "platform/busaddr.h"
#include <cstdint>
#include <map>
#include <mutex>

namespace {

struct bus_range {
    uintptr_t va;
    ULONG length;
};

std::mutex g_bus_mutex;
std::map<ULONG, bus_range> g_bus_map;
uint64_t g_bus_next = 0x01000000;

} // namespace

ULONG plat_bus_map(const void *va, ULONG length)
{
    if (!va)
        return 0;
    std::lock_guard<std::mutex> g(g_bus_mutex);
    const uintptr_t v = reinterpret_cast<uintptr_t>(va);
    const uint64_t base = ((g_bus_next + 0xfff) & ~uint64_t{0xfff}) + (v & 0xfff);
    const uint64_t end = base + (length ? length : 1);
    if (end > 0xfffff000u)
        return 0;
    g_bus_next = end;
    g_bus_map[static_cast<ULONG>(base)] = {v, length ? length : 1};
    return static_cast<ULONG>(base);
}

void plat_bus_unmap(ULONG addr)
{
    std::lock_guard<std::mutex> g(g_bus_mutex);
    g_bus_map.erase(addr);
}

void *plat_bus_to_va(ULONG addr, ULONG length)
{
    std::lock_guard<std::mutex> g(g_bus_mutex);
    auto it = g_bus_map.upper_bound(addr);
    if (it == g_bus_map.begin())
        return nullptr;
    --it;
    const uint64_t off = static_cast<uint64_t>(addr) - it->first;
    if (off + length > it->second.length)
        return nullptr;
    return reinterpret_cast<void *>(it->second.va + off);
}

size_t plat_bus_mappings()
{
    std::lock_guard<std::mutex> g(g_bus_mutex);
    return g_bus_map.size();
}
