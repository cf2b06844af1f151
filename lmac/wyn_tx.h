// Transmit queues as far as attach, detach and the configuration operations
// use them: set-up and release of the hardware queues, the CAB and CF-End
// queues, and the endpoint bookkeeping of the HTC host side.
#pragma once
#include "lmac/wyn_dev.h"

// Hardware queue types.
enum : ULONG {
    WYN_TXQ_DATA = 1,
    WYN_TXQ_BEACON = 2,
    WYN_TXQ_CAB = 3,
    WYN_TXQ_UAPSD = 4,
    WYN_TXQ_CFEND = 6,
};

// Asks the hardware layer for a queue of the type (the number, or -1).
// A hardware layer without transmit queues (none of this adapter's frames
// use them) gets a number the lower MAC keeps on its own.
int wyn_txq_hal_setup(wyn_softc *sc, ULONG type, const wyn_hal_txq_info *qi);
wyn_txq *wyn_txq_setup(wyn_softc *sc, ULONG type, ULONG subtype);
// 1 when the access category's data queue is set up.
int wyn_tx_setup_ac(wyn_softc *sc, ULONG ac);
void wyn_txq_release(wyn_softc *sc, wyn_txq *txq);
// Writes and applies a queue's properties: 0, or STATUS_UNSUCCESSFUL.
int wyn_txq_update(wyn_softc *sc, int qnum, const wyn_hal_txq_info *qi);
void wyn_cabq_config(wyn_softc *sc);
int wyn_cfend_attach(wyn_softc *sc);
void wyn_tx_attach_stub(wyn_softc *sc);
void wyn_tx_stop_and_drain(wyn_softc *sc, int retry, ULONG tx_timeout = 0);
void wyn_htc_txep_map_init(wyn_softc *sc);
void wyn_htc_host_txep_init(wyn_softc *sc);
// Releases every queue set up (attach failure and detach).
void wyn_txq_release_all(wyn_softc *sc);
