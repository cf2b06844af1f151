// Stand-ins for the scan front end's calls the station port makes, until
// theirs land.
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
Sta11Port *wait_sp(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
} // namespace

NDIS_STATUS StaCreateScanContext(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void StaFreeScanContext(MP_PORT *) {}
void StaStartScanRoamCheck(MP_PORT *, UCHAR) {}
// Lock held by the caller: the check runs at its next tick.
void StaKickScanRoamCheck(MP_PORT *port) { wait_sp(port)->Scan.ScanFlags |= STA_SCAN_QUICK_RECHECK; }

const STA_ROAM_THRESHOLD *StaGetRoamThresholdEntry(MP_PORT *)
{
    static const STA_ROAM_THRESHOLD entry = {24, 24000, 0};
    return &entry;
}

void StaSetCustomRoamThresholds(MP_PORT *, const ULONG[6]) {}
void StaScanEventHandler(ieee80211vap *, const ieee80211_scan_event *, PVOID) {}
