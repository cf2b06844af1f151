#include "os/win_nwf/htc_usb/Mp_ThreadPeers.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"

// No send queue and no receive indication exist before the data paths.
void MpCompleteQueuedSends(MP_ADAPTER *) {}
void MpTxThreadDrain(MP_ADAPTER *) {}
void MpIndicateReceives(MP_ADAPTER *) {}

