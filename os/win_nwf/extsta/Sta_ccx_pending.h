// Least forms of the station's CCX association and roaming parts and of the
// network-list offload, which later work builds; the connection manager
// calls them.
#pragma once
#include "os/win_nwf/port_main.h"

struct ieee80211_scan_entry;

void StaCcxResetAssocState(MP_PORT *port);
ULONG StaCcxAssocStartDataSize(ieee80211_scan_entry *entry);
void StaCcxFillAssocStartData(UCHAR *parameters, ieee80211_scan_entry *entry, ULONG size);
UCHAR StaCcxRoamListReady(MP_PORT *port);
ULONG StaCcxGetRoamReason(MP_PORT *port);
