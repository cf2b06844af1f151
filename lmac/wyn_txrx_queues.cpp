// The descriptor-road receive clean-up and tasklet, in their least form: on
// this USB device every frame goes through HTC, so the chip's receive
// descriptors never hold a frame. (The transmit half: wyn_txq.cpp and
// wyn_tx_complete.cpp.)
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"

int wyn_rx_cleanup(wyn_softc *) { return 0; }
int wyn_rx_tasklet(wyn_softc *, int) { return 0; }
