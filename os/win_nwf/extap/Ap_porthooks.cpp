// Least forms until the soft-AP layer lands: its scan set-up hands on
// priority and flag.
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extap/Ap_main.h"

NDIS_STATUS Ap11FillScanParams(MP_PORT *, MP_SCAN_PARAMS *params, PVOID, ULONG, ULONG priority, ULONG scanFlag,
                               MP_SCAN_CALLBACK, ULONG)
{
    params->Priority = priority;
    params->Flags = scanFlag;
    return NDIS_STATUS_SUCCESS;
}

void Ap11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot)
{
    *requester = port->ScanRequestorId;
    *scanIdSlot = &port->ScanId;
}
