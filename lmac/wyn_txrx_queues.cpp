// The descriptor-road transmit and receive set-up, clean-up and tasklets,
// in their least form: on this USB device every frame goes through HTC, so
// the chip's transmit queues and receive descriptors never hold a frame.
// Set-up and clean-up have nothing to build or free, the tasklets find
// nothing to do, and the descriptor road's per-frame send refuses.
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"

int wyn_tx_init(wyn_softc *, int) { return 0; }
int wyn_tx_cleanup(wyn_softc *) { return 0; }
int wyn_tx_tasklet(wyn_softc *) { return 0; }

NTSTATUS wyn_tx_start_dma(wbuf *, SCATTER_GATHER_ELEMENT *, ULONG, PVOID) { return STATUS_UNSUCCESSFUL; }
