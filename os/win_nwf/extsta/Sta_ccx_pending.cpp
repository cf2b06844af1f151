// Least forms: no CCX context and no offload list, so nothing is armed,
// no element or roam list is kept and the roam reason reads 0.
#include "os/win_nwf/extsta/Sta_ccx_pending.h"
#include "umac/scan/ieee80211_scan_entry.h"

void StaCcxResetAssocState(MP_PORT *) {}
ULONG StaCcxAssocStartDataSize(ieee80211_scan_entry *entry) { return ieee80211_scan_entry_beacon_len(entry) + 16u; }
void StaCcxFillAssocStartData(UCHAR *, ieee80211_scan_entry *, ULONG) {}
UCHAR StaCcxRoamListReady(MP_PORT *) { return 0; }
ULONG StaCcxGetRoamReason(MP_PORT *) { return 0; }
