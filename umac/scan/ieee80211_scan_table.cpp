// Scan tables: the device-level handle and the AP-list configuration's release.
#include "umac/scan/ieee80211_scan.h"

int ieee80211_scan_table_devattach(ieee80211com *, PVOID *table, PVOID)
{
    *table = nullptr;
    return 0;
}

int ieee80211_scan_table_devdetach(PVOID *table)
{
    *table = nullptr;
    return 0;
}

int ieee80211_aplist_config_detach(PVOID *config)
{
    if (!*config)
        return IEEE80211_E_ALREADY;
    OS_MEM_FREE(*config);
    *config = nullptr;
    return 0;
}
