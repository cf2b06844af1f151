// Power management.
#include "os/win_nwf/Mp_main.h"

NDIS_STATUS MpSetPower(MP_ADAPTER *, PVOID, ULONG, ULONG *bytesRead, ULONG *bytesNeeded)
{
    if (bytesRead)
        *bytesRead = 0;
    if (bytesNeeded)
        *bytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}
