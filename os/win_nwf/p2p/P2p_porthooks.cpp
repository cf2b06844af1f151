// Least forms until the Wi-Fi Direct layer lands: its scan set-up hands on
// priority and flag.
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/p2p/P2p_port.h"

NDIS_STATUS P2p11FillScanParams(MP_PORT *, MP_SCAN_PARAMS *params, PVOID, ULONG, ULONG priority, ULONG scanFlag,
                                MP_SCAN_CALLBACK, ULONG)
{
    params->Priority = priority;
    params->Flags = scanFlag;
    return NDIS_STATUS_SUCCESS;
}

void P2p11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot)
{
    *requester = port->ScanRequestorId;
    *scanIdSlot = &port->ScanId;
}
