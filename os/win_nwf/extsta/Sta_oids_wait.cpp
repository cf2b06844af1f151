// Stand-ins for neighbours' station functions the OID handlers call, until
// the real ones land: the vap is kept, a disconnect and the last
// connection do nothing, and no check is started.
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"

NDIS_STATUS StaApplyBssType(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaRecreateVap(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaDisconnectPeer(MP_PORT *, ieee80211_scan_entry *, ULONG) { return NDIS_STATUS_SUCCESS; }
ieee80211_scan_entry *StaGetLastConnectionEntry(MP_PORT *) { return nullptr; }
void StaClearLastConnectionContext(MP_PORT *) {}
void StaStartScanRoamCheck(MP_PORT *, UCHAR) {}
