// Least forms until rate selection and the status update land.
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_wmi.h"

// The firmware's rate control gets the node's rates first; the host's
// valid-rate list is built from them once selection lands.
int wyn_rate_newassoc(wyn_softc *sc, PVOID an, int isnew, ULONG flags, const void *rates, const void *htrates)
{
    if (!sc || !an)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    (void)wyn_rate_peer_caps(flags);
    if (!rates || !htrates)
        return 0;
    return wyn_wmi_rc_node_update(sc, static_cast<wyn_dev_node *>(an), isnew ? 1 : 0, flags,
                                  static_cast<const UCHAR *>(rates), static_cast<const UCHAR *>(htrates));
}
