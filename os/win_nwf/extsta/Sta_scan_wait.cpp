// Least forms of connection-manager calls the scan code makes; the
// connection manager replaces them.
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_scan_wait.h"
#include "umac/scan/ieee80211_scan.h"

NDIS_STATUS StaPerformRoam(MP_PORT *, UCHAR) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaConnectInfra(MP_PORT *, UCHAR) { return NDIS_STATUS_SUCCESS; }
UCHAR StaRoamCandidateAvailable(MP_PORT *) { return 0; }
void StaClearAssocCostAfterSettle(MP_PORT *) {}
void StaIndicateRoamingStartOnce(MP_PORT *, ULONG) {}
ULONGLONG StaGetLastConnectionTime(MP_PORT *) { return 0; }
NDIS_STATUS StaFillFastReconnectScan(MP_PORT *, ieee80211_scan_params *params, ieee80211_scan_termination_check check,
                                     PVOID arg)
{
    params->max_scan_time = 7000;
    params->check_termination_function = check;
    params->check_termination_context = arg;
    return NDIS_STATUS_SUCCESS;
}
