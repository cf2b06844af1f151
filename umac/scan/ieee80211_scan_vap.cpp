// Per-vap scan objects: blocks that the vap owns until the scanner and the
// connection manager give them their contents.
#include "umac/scan/ieee80211_scan_vap.h"
#include <cstring>

namespace {
constexpr ULONG APLIST_CONFIG_SIZE = 64;
constexpr ULONG CANDIDATES_SIZE = 64;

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

int ieee80211_aplist_config_attach(PVOID *config, PVOID osdev) { return alloc_block(config, osdev, APLIST_CONFIG_SIZE); }
void ieee80211_aplist_config_init(PVOID config)
{
    if (config)
        std::memset(config, 0, APLIST_CONFIG_SIZE);
}
int ieee80211_candidate_list_attach(PVOID *list, ieee80211vap *, PVOID, ieee80211_scanner *, PVOID osdev)
{
    return alloc_block(list, osdev, CANDIDATES_SIZE);
}
int ieee80211_candidate_list_detach(PVOID *list) { return free_block(list); }
