// least forms until the oidq layer lands: the P2P glue hooks
// and the MAC creation and deletion checks, as far as the OID entry calls
// them.
#include "os/win_nwf/Mp_Oids.h"
#include <cstring>
#include "os/win_nwf/Mp_Status.h"

NDIS_STATUS P2pVstaOidRequest(MP_PORT *, NDIS_OID_REQUEST *, BOOLEAN, BOOLEAN *passOn)
{
    *passOn = TRUE;
    return NDIS_STATUS_INVALID_OID;
}

BOOLEAN P2pVstaIndicateStatus(MP_PORT *, NDIS_STATUS, PVOID, PVOID, ULONG) { return FALSE; }
