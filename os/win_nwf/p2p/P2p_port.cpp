// The Wi-Fi Direct client and P2P port types' least form.
#include "os/win_nwf/p2p/P2p_port.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
struct MP_P2P_PORT {
    MP_PORT Common;
    ULONG ForcedPowerSave;
};
MP_P2P_PORT *p2p(MP_PORT *port) { return reinterpret_cast<MP_P2P_PORT *>(port); }

NDIS_STATUS allocate(MP_ADAPTER *adapter, MP_PORT **port)
{
    *port = MpAllocatePortObject(adapter, sizeof(MP_P2P_PORT));
    return *port ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
} // namespace

NDIS_STATUS P2pClient11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port) { return allocate(adapter, port); }
void P2pClient11FreePort(MP_PORT *port) { MpFreePortObject(port); }
NDIS_STATUS P2pClient11InitPort(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void WfdClient11HaltPort(MP_PORT *) {}
void P2pClient11HaltPort(MP_PORT *) {}
NDIS_STATUS P2pClient11StopConnection(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS P2pClient11ResetPort(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
// The least form keeps no client object: requests that need one say they
// are not supported rather than that they took effect.
wlan_p2p_client *P2pClient11ClientObject(MP_PORT *) { return nullptr; }
NDIS_STATUS P2pClient11EnterForcedPowerSave(MP_PORT *port)
{
    p2p(port)->ForcedPowerSave = 1;
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS P2pClient11LeaveForcedPowerSave(MP_PORT *port)
{
    p2p(port)->ForcedPowerSave = 0;
    return NDIS_STATUS_SUCCESS;
}
ULONG P2pClient11ForcedPowerSave(MP_PORT *port) { return p2p(port)->ForcedPowerSave; }
ULONG P2pClient11GetTxLinkSpeed(MP_PORT *) { return 0; }
ULONG P2pClient11GetRxLinkSpeed(MP_PORT *) { return 0; }
NDIS_STATUS P2p11CancelScan(MP_PORT *) { return NDIS_STATUS_SUCCESS; }

// The device discovery and group formation machinery is not here yet: a
// scan is refused, joining and leaving have nothing to do.
NDIS_STATUS P2pClient11ScanRequest(MP_PORT *, ULONG, PVOID, ULONG) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS P2pClient11Connect(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS P2pClient11Disconnect(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Wfd11ConnectToGroupRequest(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Wfd11DisconnectFromGroupRequest(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS P2pDevice11FlushBSSList(MP_PORT *port)
{
    if (port->Vap)
        wlan_scan_table_flush(port->Vap);
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS P2pSetAdditionalIes(MP_PORT *, const UCHAR *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS P2pClient11SetPowerMgmtRequest(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
