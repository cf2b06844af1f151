// Least form until the scan scheduler lands: no scan is ever queued, so
// there is none to cancel.
#include "umac/scan/ieee80211_scan.h"

int wlan_scan_cancel(ieee80211vap *vap, USHORT, USHORT, ULONG) { return vap ? 0 : -1; }
