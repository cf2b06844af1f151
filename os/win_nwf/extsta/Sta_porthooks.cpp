// Least forms until the station's own layer lands: the frame inspection
// only counts.
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extsta/Sta_main.h"

namespace {
MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
}

void Sta11RxInspect(MP_PORT *port, wbuf *, const ieee80211_rx_status *) { ++sta(port)->RxInspected; }
void Sta11TxInspect(MP_PORT *port, wbuf *) { ++sta(port)->TxInspected; }
