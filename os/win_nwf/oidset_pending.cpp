// Least forms until the OID entry, hang recovery, power and send-queue
// layers land.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"

// The hang, reset and hook calls change no state here; the power setter alone writes the port,
// keeping one byte as 0 or 1.
void MpScheduleHangWorkItem(MP_ADAPTER *) { DbgPrint("wyn-hang: recovery requested\n"); }
NDIS_STATUS MpInternalReset(MP_ADAPTER *, const MP_INTERNAL_RESET *, MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void MpCcxResetHook(MP_PORT *, ULONG) {}

NDIS_STATUS MpSetPowerMgmtAutoEnabled(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                      ULONG *bytesNeeded)
{
    if (length < 1) {
        *bytesNeeded = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Any nonzero byte is stored as 1, so 5 becomes 1.
    port->AutoPowerSave = *static_cast<UCHAR *>(buffer) ? 1 : 0;
    *bytesRead = 1;
    return NDIS_STATUS_SUCCESS;
}

