// Rate control of the device built again as attach builds it for a chip
// family (magic), and handed to vap 0's record.
#pragma once
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_vap.h"

inline bool wyn_rate_test_reattach(wyn_softc *sc, wyn_dev_vap *av, ULONG magic)
{
    wyn_rate_detach(sc->sc_rc);
    sc->sc_hal->magic = magic;
    sc->sc_rc = wyn_rate_attach(sc);
    if (!sc->sc_rc)
        return false;
    av->av_rc->rc = sc->sc_rc;
    return true;
}
