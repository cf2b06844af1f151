// The beacon queue, the beacon notification and the beacon buffers, as
// attach and detach set them up.
#include "lmac/wyn_beacon.h"
#include "platform/busaddr.h"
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
    for (ULONG &s : sc->sc_bslot)
        s = WYN_BSLOT_FREE;
    sc->sc_nbcnvaps = 0;
    sc->sc_bslot_span = 0;
    // Without the records no vap can beacon; vap up then fails cleanly.
    sc->sc_bbuf = static_cast<wyn_buf *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_buf) * WYN_BEACON_BUFS, 16));
    sc->sc_bbuf_free = nullptr;
    if (!sc->sc_bbuf)
        return;
    std::memset(sc->sc_bbuf, 0, sizeof(wyn_buf) * WYN_BEACON_BUFS);
    for (ULONG i = WYN_BEACON_BUFS; i-- > 0;) {
        // The chip reads the descriptor where the record holds it, at the
        // bus address of that memory; a record without one is not used.
        wyn_buf *bf = &sc->sc_bbuf[i];
        bf->bf_daddr = plat_bus_map(&bf->bf_desc, sizeof bf->bf_desc);
        if (!bf->bf_daddr)
            continue;
        bf->bf_next = sc->sc_bbuf_free;
        sc->sc_bbuf_free = bf;
    }
}

void wyn_beacon_notify_cleanup(wyn_softc *sc)
{
    sc->sc_beacon_notify = 0;
    wyn_notify_tx_beacon_detach(sc);
    if (sc->sc_bbuf) {
        for (ULONG i = 0; i < WYN_BEACON_BUFS; ++i)
            if (sc->sc_bbuf[i].bf_daddr)
                plat_bus_unmap(sc->sc_bbuf[i].bf_daddr);
        OS_MEM_FREE(sc->sc_bbuf);
    }
    sc->sc_bbuf = nullptr;
    sc->sc_bbuf_free = nullptr;
}
