// Transmit queues on the descriptor road: transmit set-up and clean-up,
// queue queries, the per-frame send, adding records to a queue.
#include "lmac/wyn_txdesc.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"

int wyn_tx_init(wyn_softc *, int) { return 0; }
int wyn_tx_cleanup(wyn_softc *) { return 0; }
int wyn_tx_get_qnum(wyn_softc *, int, int) { return -1; }
int wyn_txq_depth(wyn_softc *, int) { return 0; }
int wyn_txq_get_flag(wyn_softc *, int) { return 0; }
void wyn_set_protmode(wyn_softc *sc, ULONG mode) { sc->sc_protmode = mode; }
int wyn_node_txq_count(wyn_softc *, wyn_dev_node *) { return 0; }
int wyn_txq_get_props(wyn_softc *, int, wyn_hal_txq_info *) { return 0; }
int wyn_tx_fill_record(wyn_softc *, const SCATTER_GATHER_ELEMENT *, wyn_buf **, wyn_buf_list *) { return 0; }
void wyn_tx_uapsd_node_kick(wbuf *, wyn_tx_control *) {}
int wyn_tx_vap_mcast_queue(wyn_softc *, wyn_dev_vap *, wyn_buf_list *) { return 0; }
void wyn_tx_mcastq_add(wyn_softc *, wyn_txq *, wyn_buf_list *) {}
int wyn_tx_txqaddbuf(wyn_softc *, wyn_txq *, wyn_buf_list *) { return 0; }
int wyn_tx_status_ring_init(wyn_softc *) { return 0; }
void wyn_tx_status_ring_cleanup(wyn_softc *) {}
void wyn_c3_war_clear(wyn_softc *sc) { sc->sc_c3_req2 = 0; }
void wyn_tx_return_bufs(wyn_softc *, wyn_buf_list *) {}
NTSTATUS wyn_tx_start_dma(wbuf *, SCATTER_GATHER_ELEMENT *, ULONG, PVOID) { return STATUS_UNSUCCESSFUL; }
