// Stand-ins for neighbours' station functions the OID handlers call, until
// the real ones land: the vap is kept and no check is started.
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"

NDIS_STATUS StaApplyBssType(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaRecreateVap(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
void StaStartScanRoamCheck(MP_PORT *, UCHAR) {}
