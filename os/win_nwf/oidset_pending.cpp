// Least forms until the OID entry, send-queue and scan-filling layers land.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"

void Port11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot, ULONG)
{
    *requester = static_cast<USHORT>(port->PortType);
    *scanIdSlot = &port->ScanRequestorId;
}

NDIS_STATUS Port11FillScanParams(MP_PORT *, MP_SCAN_PARAMS *params, PVOID, ULONG, ULONG priority, ULONG scanFlag,
                                 MP_SCAN_CALLBACK, ULONG)
{
    params->Priority = priority;
    params->Flags = scanFlag;
    return NDIS_STATUS_SUCCESS;
}

void Port11FreeScanParams(MP_PORT *, MP_SCAN_PARAMS *params)
{
    if (params->ChannelListAllocated && params->ChannelList)
        qfw_os_mem_free_tracked(params->ChannelList);
    if (params->IeCopy)
        qfw_os_mem_free_tracked(params->IeCopy);
    params->ChannelList = params->IeCopy = nullptr;
}
