// The soft-AP port's least form: a port object with no AP running yet.
#include "os/win_nwf/extap/Ap_main.h"
#include <cstring>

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

NDIS_STATUS Ap11ValidateBeaconProbeResponseIes(const UCHAR *request, ULONG length, ULONG *bytesNeeded)
{
    constexpr ULONG HEAD = 20;
    if (length < HEAD) {
        *bytesNeeded = HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG words[4];
    std::memcpy(words, request + 4, sizeof words);
    ULONGLONG end = HEAD;
    for (int i = 0; i < 4; i += 2) {
        ULONGLONG e = ULONGLONG{words[i]} + words[i + 1];
        if (e > 0xFFFFFFFFull)
            return NDIS_STATUS_INVALID_DATA;
        if (e > end)
            end = e;
    }
    *bytesNeeded = static_cast<ULONG>(end);
    return length < end ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}

// The IE blobs reach the beacon when the access point's beacon machinery does.
NDIS_STATUS Ap11SetBeaconProbeResponseIes(MP_PORT *, const UCHAR *) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS Ap11DisassociatePeer(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead,
                                 ULONG *bytesNeeded)
{
    if (port->PortState != MP_PORT_OP_STATE)
        return STATUS_INVALID_DEVICE_STATE;
    if (length < 12) {
        *bytesNeeded = 12;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    USHORT size;
    std::memcpy(&size, request + 2, 2);
    if (request[1] < 1 || size < 12)
        return NDIS_STATUS_INVALID_DATA;
    *bytesRead = 12;
    return NDIS_STATUS_SUCCESS;
}
