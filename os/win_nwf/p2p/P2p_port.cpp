// The P2P device port types' least form.
#include "os/win_nwf/p2p/P2p_port.h"
#include "umac/scan/ieee80211_scan_entry.h"

NDIS_STATUS P2p11CancelScan(MP_PORT *) { return NDIS_STATUS_SUCCESS; }

// The device discovery and group formation machinery is not here yet: a
// scan is refused, joining and leaving have nothing to do.
NDIS_STATUS P2pClient11ScanRequest(MP_PORT *, ULONG, PVOID, ULONG) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS P2pDevice11FlushBSSList(MP_PORT *port)
{
    if (port->Vap)
        wlan_scan_table_flush(port->Vap);
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS P2pSetAdditionalIes(MP_PORT *, const UCHAR *) { return NDIS_STATUS_SUCCESS; }
