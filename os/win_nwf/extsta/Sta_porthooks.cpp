// Least forms until the station's own layer lands: the frame inspection
// only counts, the scan set-up hands on priority and flag, and the network
// list and a mode change are accepted.
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extsta/Sta_main.h"

namespace {
MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
}

void Sta11RxInspect(MP_PORT *port, wbuf *, const ieee80211_rx_status *) { ++sta(port)->RxInspected; }
void Sta11TxInspect(MP_PORT *port, wbuf *) { ++sta(port)->TxInspected; }

NDIS_STATUS Sta11SetNetworkList(MP_PORT *, PVOID) { return NDIS_STATUS_SUCCESS; }
