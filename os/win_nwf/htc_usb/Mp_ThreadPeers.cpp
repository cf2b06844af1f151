#include "os/win_nwf/htc_usb/Mp_ThreadPeers.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"

namespace {
void clear(ULONG *a, ULONG *b = nullptr, ULONG *c = nullptr)
{
    for (ULONG *p : {a, b, c})
        if (p)
            *p = 0;
}
} // namespace

// No send queue and no receive indication exist before the data paths.
void MpCompleteQueuedSends(MP_ADAPTER *) {}
void MpTxThreadDrain(MP_ADAPTER *) {}
void MpIndicateReceives(MP_ADAPTER *) {}

// No query or method OID is served before their handlers exist; sets are
// served by MpSetInformation.
NDIS_STATUS MpQueryInformation(MP_PORT *, NDIS_OID, PVOID, ULONG, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    clear(bytesWritten, bytesNeeded);
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS MpMethodRequest(MP_PORT *, NDIS_OID, PVOID, ULONG, ULONG, ULONG, ULONG *bytesWritten,
                            ULONG *bytesRead, ULONG *bytesNeeded)
{
    clear(bytesWritten, bytesRead, bytesNeeded);
    return NDIS_STATUS_INVALID_OID;
}
