// OID request entry.
#pragma once
#include "os/win_nwf/port_main.h"

// Runs one request on its port: the query, set or method handler, with the
// counts written back into the request. Internal requests come from a
// port's queue and are never completed to NDIS.
NDIS_STATUS MpPortOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request, BOOLEAN internal);
// The OIDs the adapter reports as supported, and their count.
const ULONG *MpGetSupportedOidList(ULONG *count);
