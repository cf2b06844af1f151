// Least forms of the station OID handlers: the station keeps what it is
// given until its OID handlers land.
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/Mp_main.h"

namespace {
MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
// The settings requests reach every port type but the network monitor; only
// a station port has the part they are kept in.
bool is_station(MP_PORT *port) { return port->PortType == MP_PORT_TYPE_EXTSTA; }
} // namespace

NDIS_STATUS Sta11QueryAutoConfigEnabled(MP_PORT *port, ULONG *value)
{
    *value = port->AutoConfig;
    return NDIS_STATUS_SUCCESS;
}





NDIS_STATUS Sta11SetDesiredBSSType(MP_PORT *port, ULONG type)
{
    sta(port)->Settings.desiredBssType = type;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetUnicastUseGroupEnabled(MP_PORT *port, UCHAR value)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    sta(port)->Settings.unicastUseGroup = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetMediaStreamingEnabled(MP_PORT *port, UCHAR value)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    sta(port)->Settings.mediaStreaming = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetUnreachableDetectionThreshold(MP_PORT *port, ULONG value)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    sta(port)->Settings.unreachableThreshold = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetSafeModeEnabled(MP_PORT *port, UCHAR value)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    sta(port)->SafeMode = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetHiddenNetworkEnabled(MP_PORT *port, UCHAR value)
{
    if (!is_station(port))
        return STATUS_INVALID_PARAMETER;
    sta(port)->Settings.hiddenNetwork = value;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetIbssParams(MP_PORT *, const UCHAR *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Sta11SetAssociationParams(MP_PORT *, const UCHAR *, ULONG) { return NDIS_STATUS_SUCCESS; }
void Sta11ResetRequestCleanup(MP_PORT *port) { ++sta(port)->ResetCleanupCount; }
NDIS_STATUS Sta11SetAutoConfigEnabled(MP_PORT *port, ULONG flags)
{
    port->AutoConfig = flags;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11FlushBSSList(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Sta11SetExcludedMACAddressList(MP_PORT *, const UCHAR *, ULONG, ULONG *) { return NDIS_STATUS_NOT_SUPPORTED; }

// No link is up before the station connects.
ULONG Sta11GetTxLinkSpeed(MP_PORT *) { return 0; }
ULONG Sta11GetRxLinkSpeed(MP_PORT *) { return 0; }
