// Hotspot: the device's context.
#include "os/win_nwf/hs/hs_oids.h"
#include <cstring>

int ieee80211_hs_attach(ieee80211_hotspot **slot, ieee80211com *ic, PVOID osdev)
{
    if (*slot)
        return IEEE80211_E_ALREADY;
    auto *hs = static_cast<ieee80211_hotspot *>(OS_MEM_ALLOC(osdev, sizeof(ieee80211_hotspot), 0));
    if (!hs)
        return IEEE80211_E_NOMEM;
    std::memset(static_cast<void *>(hs), 0, sizeof *hs);
    hs->hs_ic = ic;
    hs->hs_osdev = osdev;
    *slot = hs;
    return 0;
}
