// The soft-AP port's least form: a port object with no AP running yet.
#include "os/win_nwf/extap/Ap_main.h"

namespace {
struct MP_AP_PORT {
    MP_PORT Common;
};
} // namespace

NDIS_STATUS Ap11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port)
{
    *port = MpAllocatePortObject(adapter, sizeof(MP_AP_PORT));
    return *port ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
void Ap11FreePort(MP_PORT *port) { MpFreePortObject(port); }
NDIS_STATUS Ap11InitPort(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void Ap11StopAp(MP_PORT *) {}
NDIS_STATUS Ap11StopConnection(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Ap11ResetPort(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
ULONG Ap11GetTxLinkSpeed(MP_PORT *) { return 0; }
ULONG Ap11GetRxLinkSpeed(MP_PORT *) { return 0; }
NDIS_STATUS Ap11QueryAutoConfigEnabled(MP_PORT *port, ULONG *value)
{
    *value = port->AutoConfig;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11SetAutoConfigEnabled(MP_PORT *port, ULONG flags)
{
    port->AutoConfig = flags;
    return NDIS_STATUS_SUCCESS;
}

// Starting the access point waits for its beacon machinery.
NDIS_STATUS Ap11StartAp(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
