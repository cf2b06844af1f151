// Connection-manager calls the scan code makes, until the connection
// manager's own header lands (stand-ins in Sta_scan_wait.cpp).
#pragma once
#include "os/win_nwf/port_main.h"

struct ieee80211_scan_params;

NDIS_STATUS StaPerformRoam(MP_PORT *port, BOOLEAN strict);
NDIS_STATUS StaConnectInfra(MP_PORT *port, BOOLEAN os);
// Whether the candidate list from the scan table starts with a BSS other
// than the current one.
BOOLEAN StaRoamCandidateAvailable(MP_PORT *port);
// Termination check of a check scan with association elements present.
int StaBetterCandidateCheck(PVOID port);
void StaClearAssocCostAfterSettle(MP_PORT *port);
void StaIndicateRoamingStartOnce(MP_PORT *port, ULONG reason);
// 0 none, 1 remembered with its node, 2 remembered without it.
ULONG StaGetLastConnectionKind(MP_PORT *port);
ULONGLONG StaGetLastConnectionTime(MP_PORT *port);
void StaFillFastReconnectScan(MP_PORT *port, ieee80211_scan_params *params);
