// Least forms of connection-manager calls the scan code makes; the
// connection manager replaces them.
#include "os/win_nwf/extsta/Sta_scan_wait.h"
#include "umac/scan/ieee80211_scan.h"

NDIS_STATUS StaPerformRoam(MP_PORT *, BOOLEAN) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaConnectInfra(MP_PORT *, BOOLEAN) { return NDIS_STATUS_SUCCESS; }
BOOLEAN StaRoamCandidateAvailable(MP_PORT *) { return FALSE; }
int StaBetterCandidateCheck(PVOID) { return 0; }
void StaClearAssocCostAfterSettle(MP_PORT *) {}
void StaIndicateRoamingStartOnce(MP_PORT *, ULONG) {}
ULONG StaGetLastConnectionKind(MP_PORT *) { return 0; }
ULONGLONG StaGetLastConnectionTime(MP_PORT *) { return 0; }
void StaFillFastReconnectScan(MP_PORT *, ieee80211_scan_params *params) { params->max_scan_time = 7000; }
