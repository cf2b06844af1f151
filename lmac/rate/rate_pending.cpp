// Least forms until rate selection and the status update land.
#include "lmac/rate/wyn_rate.h"

// The node's valid-rate list is built from these once selection lands;
// until then the association only checks its arguments.
int wyn_rate_newassoc(wyn_softc *sc, PVOID an, int isnew, ULONG flags, const void *rates, const void *htrates)
{
    (void)isnew;
    (void)rates;
    (void)htrates;
    (void)wyn_rate_peer_caps(flags);
    return sc && an ? 0 : static_cast<int>(STATUS_INVALID_PARAMETER);
}
