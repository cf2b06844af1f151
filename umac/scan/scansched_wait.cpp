// Least form of the scan machine's call the scan scheduler makes, until the
// machine lands: no preemption data is ever saved.
#include "umac/scan/ieee80211_scan_sm.h"

int ieee80211_scan_get_preemption_data(ieee80211_scanner *, USHORT, ULONG, ieee80211_scan_preemption_data *)
{
    return IEEE80211_E_NOTAVAIL;
}
