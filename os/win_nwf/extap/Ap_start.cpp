// Starting the access point: the desired channel kept for the next start
// and the start itself, which waits for the beacon machinery.
#include "os/win_nwf/extap/Ap_main.h"

void Ap11SetDesiredChannel(MP_PORT *port, ULONG channel, BOOLEAN band2g)
{
    auto *ap = reinterpret_cast<MP_AP_PORT *>(port);
    ap->DesiredChannel = channel;
    ap->DesiredChannel2g = band2g ? TRUE : FALSE;
}

NDIS_STATUS Ap11StartAp(MP_PORT *port)
{
    ++reinterpret_cast<MP_AP_PORT *>(port)->StartCount;
    return NDIS_STATUS_SUCCESS;
}
