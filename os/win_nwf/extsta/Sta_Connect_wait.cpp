// Stand-ins for neighbours' functions the connection manager calls, until
// theirs land: the station's status indication, the authentication start,
// and the scan code's cancel, check kick and link-quality report.
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"

void StaIndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length)
{
    // The operating system sees the association start's fixed part only.
    if (status == 0x40030002 && length > 56)
        length = 56;
    Port11IndicateStatus(port, status, requestId, buffer, length);
}

void StaStartAuthentication(MP_PORT *, ULONG) {}
NDIS_STATUS StaCancelScansAndWait(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
void StaKickScanRoamCheck(MP_PORT *) {}
void StaUpdateLinkQuality(MP_PORT *, UCHAR) {}
void StaKickScanRoamCheckLocked(MP_PORT *) {}
