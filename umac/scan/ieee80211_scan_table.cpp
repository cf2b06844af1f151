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
