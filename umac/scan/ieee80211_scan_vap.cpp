// Per-vap scan objects: blocks that the vap owns until the scanner and the
// connection manager give them their contents.
#include "umac/scan/ieee80211_scan_vap.h"
#include <cstring>

namespace {
constexpr ULONG SCAN_TABLE_SIZE = 64;

int alloc_block(PVOID *slot, PVOID osdev, ULONG size)
{
    *slot = OS_MEM_ALLOC(osdev, size, 0);
    if (!*slot)
        return IEEE80211_E_NOMEM;
    std::memset(*slot, 0, size);
    return 0;
}
int free_block(PVOID *slot)
{
    if (!*slot)
        return IEEE80211_E_ALREADY;
    OS_MEM_FREE(*slot);
    *slot = nullptr;
    return 0;
}
} // namespace

int ieee80211_scan_table_vattach(ieee80211vap *, PVOID *table, PVOID osdev) { return alloc_block(table, osdev, SCAN_TABLE_SIZE); }
int ieee80211_scan_table_vdetach(PVOID *table) { return free_block(table); }
