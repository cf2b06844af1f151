// The beacon queue and the beacon notification, as far as attach and detach
// set them up.
#include "lmac/wyn_beacon.h"
#include <cstring>
#include "lmac/wyn_tx.h"

int wyn_beaconq_setup(wyn_softc *sc)
{
    wyn_hal_txq_info qi;
    std::memset(&qi, 0, sizeof qi);
    qi.aifs = 1;
    qi.cwmin = 0;
    qi.cwmax = 0;
    qi.qflags = (sc->sc_flags3 & WYN_F3_RX_FIFO) ? 1 : 2;
    return wyn_txq_hal_setup(sc, WYN_TXQ_BEACON, &qi);
}

void wyn_beacon_notify_init(wyn_softc *sc)
{
    OS_SYNC_INIT(&sc->sc_beacon_lock);
    sc->sc_beacon_notify = 1;
    wyn_notify_tx_beacon_attach(sc);
}

void wyn_beacon_notify_cleanup(wyn_softc *sc)
{
    sc->sc_beacon_notify = 0;
    wyn_notify_tx_beacon_detach(sc);
}
