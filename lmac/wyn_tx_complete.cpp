// Transmit completion, drain and flush of the descriptor road.
#include "lmac/wyn_txdesc.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_tx.h"

int wyn_tx_tasklet(wyn_softc *) { return 0; }
int wyn_tx_status_tasklet(wyn_softc *) { return 0; }
int wyn_tx_flush(wyn_softc *) { return 0; }
void wyn_tx_processq(wyn_softc *, wyn_txq *) {}
void wyn_tx_update_stats(wyn_softc *, wyn_buf *, ULONG, const wyn_hal_tx_status *) {}
void wyn_tx_complete_buf(wyn_softc *, wyn_buf *, wyn_buf_list *, int, ULONG, ULONG) {}
void wyn_tx_draintxq(wyn_softc *, wyn_txq *, int) {}
void wyn_tx_drain_queue_simple(wyn_softc *, wyn_txq *) {}
void wyn_drain_txdataq(wyn_softc *, int) {}
void wyn_reset_drain_txdataq(wyn_softc *, int) {}
void wyn_tx_stop_and_drain(wyn_softc *, int, ULONG) {}
void wyn_tx_stop_and_reset_drain(wyn_softc *, ULONG, ULONG) {}
void wyn_tx_abort_dma(wyn_softc *) {}
void wyn_tx_fail_frame(wyn_softc *, wyn_txq *, wyn_buf_list *) {}
