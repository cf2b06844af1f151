#include "os/win_nwf/extsta/Sta_Nlo.h"
#include "os/win_nwf/extsta/Sta_main.h"

NDIS_STATUS StaCreateProfileContext(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void StaFreeProfileContext(MP_PORT *) {}
NDIS_STATUS Sta11SetOffloadNetworkList(MP_PORT *, PVOID) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaNloBuildChannelList(MP_PORT *, ieee80211_scan_params *, const UCHAR *) { return 0; }
void StaNloScanEntryUpdated(MP_PORT *, ieee80211_scan_entry *, BOOLEAN) {}
int StaNloScanTerminationCheck(PVOID) { return 0; }
UCHAR StaNloResumeScanArmed(MP_PORT *) { return 0; }
BOOLEAN StaNloArmedForResume(MP_PORT *) { return FALSE; }
UCHAR StaIsNloScanInProgress(MP_PORT *) { return 0; }
void StaNloTimer(PVOID, PVOID, PVOID, PVOID) {}
NDIS_STATUS StaStartNloScan(MP_PORT *, ULONG) { return 0; }
BOOLEAN StaIsNloScan(MP_PORT *, ULONG) { return FALSE; }
void StaNloScanStarted(MP_PORT *) {}
void StaNloScanCompleted(MP_PORT *) {}
void StaNloScanPreempted(MP_PORT *) {}
void StaNloResumeScanDone(MP_PORT *) {}
void StaNloApplyScanParams(MP_PORT *, ieee80211_scan_params *) {}
void StaNloStop(MP_PORT *) {}
NDIS_STATUS StaNloSignalFound(MP_PORT *) { return 0; }
NDIS_STATUS StaNloSignalNotFound(MP_PORT *) { return 0; }
void StaNloSignalConnected(MP_PORT *) {}
void StaNloSignalRetrying(MP_PORT *) {}
