// Least form until the scan table lands: beacons and probe responses fed to
// a vap's scan table are not kept yet.
#include "umac/scan/ieee80211_scan_vap.h"

ieee80211_scan_entry *ieee80211_scan_table_update(ieee80211vap *, const UCHAR *, ULONG, ULONG, ULONG)
{
    return nullptr;
}
