// Least forms of the station scan front end until it lands.
#include "os/win_nwf/extsta/Sta_main.h"

namespace {
MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
} // namespace

NDIS_STATUS Sta11ScanRequest(MP_PORT *port, ULONG, ULONG requesterId, PVOID, ULONG length, ULONG internalFlag)
{
    MP_STA_PORT *s = sta(port);
    ++s->ScanCount;
    s->LastScanRequesterId = requesterId;
    s->LastScanLength = length;
    s->LastScanInternalFlag = internalFlag;
    return NDIS_STATUS_SUCCESS;
}

ULONG Sta11GetScanFlag(MP_PORT *) { return 0; }

NDIS_STATUS Sta11StopScanning(MP_PORT *, ULONG, BOOLEAN) { return NDIS_STATUS_SUCCESS; }
