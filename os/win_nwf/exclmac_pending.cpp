// Least form until the Wi-Fi Direct client port keeps a list of excluded
// addresses: nothing would be kept, so the set says it is
// not supported rather than that it took effect.
#include "os/win_nwf/port_main.h"

NDIS_STATUS P2pClient11SetExcludedMACAddressList(MP_PORT *, const UCHAR *, ULONG *)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
