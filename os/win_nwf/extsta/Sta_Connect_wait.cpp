// Stand-ins for the scan code's calls the connection manager makes, until
// theirs land: cancel and wait, the check kick taking the lock, and the
// link-quality report.
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"

NDIS_STATUS StaCancelScansAndWait(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
void StaUpdateLinkQuality(MP_PORT *, UCHAR) {}
void StaKickScanRoamCheckLocked(MP_PORT *) {}
