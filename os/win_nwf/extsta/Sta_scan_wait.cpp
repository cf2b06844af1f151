// Least forms of connection-manager calls the scan code makes; the
// connection manager replaces them.
#include "os/win_nwf/extsta/Sta_scan_wait.h"
#include "umac/scan/ieee80211_scan.h"

int StaBetterCandidateCheck(PVOID) { return 0; }
ULONG StaGetLastConnectionKind(MP_PORT *) { return 0; }
ULONGLONG StaGetLastConnectionTime(MP_PORT *) { return 0; }
void StaFillFastReconnectScan(MP_PORT *, ieee80211_scan_params *params) { params->max_scan_time = 7000; }
