// Stand-ins for the CCX frame path and roaming, until they land: no send
// pool, no neighbour list, no keep-alive or voice timer.
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_main.h"

NDIS_STATUS StaCcxIappInit(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void StaCcxIappCleanup(MP_PORT *) {}
NDIS_STATUS StaCcxSendIapp(MP_PORT *, const UCHAR *, ULONG) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS StaCcxSetFrameReports(MP_PORT *, PVOID, ULONG, ULONG *, ULONG *) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS StaCcxRoamInit(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void StaCcxRoamCleanup(MP_PORT *) {}
NDIS_STATUS StaCcxSetNeighbourList(MP_PORT *, PVOID, ULONG, ULONG *, ULONG *) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS StaCcxSetNeighbourListAndRoam(MP_PORT *, PVOID, ULONG, ULONG *, ULONG *)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS StaCcxKeepAliveInit(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void StaCcxKeepAliveCleanup(MP_PORT *) {}
NDIS_STATUS StaCcxSetKeepAlive(MP_PORT *, PVOID, ULONG, ULONG *, ULONG *) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS StaCcxVoiceInit(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void StaCcxVoiceCleanup(MP_PORT *) {}
NDIS_STATUS StaCcxGetChannelList(MP_PORT *, PVOID, ULONG) { return STATUS_INSUFFICIENT_RESOURCES; }

// The vendor cipher mark stays where the key path keeps it until the frame
// path moves it into the context.
void StaCcxSetIhvCipher(MP_PORT *port, BOOLEAN vendor) { StaPort(port)->IhvCipher = vendor ? 1 : 0; }
UCHAR StaCcxIsIhvCipherActive(MP_PORT *port) { return StaPort(port)->IhvCipher != 0 ? 1 : 0; }
