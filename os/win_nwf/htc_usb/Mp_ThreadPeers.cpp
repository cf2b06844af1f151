/*
 * Refuses each OID query, set and method request with NDIS_STATUS_INVALID_OID after zeroing the
 * byte counts, so a refused request leaves no stale length with the caller.
 */
#include "os/win_nwf/htc_usb/Mp_ThreadPeers.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"

namespace {
// Null pointers are skipped, so a handler with two counts leaves the third defaulted.
void clear(ULONG *a, ULONG *b = nullptr, ULONG *c = nullptr)
{
    for (ULONG *p : {a, b, c})
        if (p)
            *p = 0;
}
} // namespace

// No OID is served before the OID handlers exist.
NDIS_STATUS MpQueryInformation(MP_PORT *, NDIS_OID, PVOID, ULONG, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    clear(bytesWritten, bytesNeeded);
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS MpSetInformation(MP_PORT *, NDIS_OID, PVOID, ULONG, ULONG *bytesRead, ULONG *bytesNeeded)
{
    clear(bytesRead, bytesNeeded);
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS MpMethodRequest(MP_PORT *, NDIS_OID, PVOID, ULONG, ULONG, ULONG, ULONG *bytesWritten,
                            ULONG *bytesRead, ULONG *bytesNeeded)
{
    clear(bytesWritten, bytesRead, bytesNeeded);
    return NDIS_STATUS_INVALID_OID;
}
