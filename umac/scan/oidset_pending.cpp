// Least form until the OS scan front end lands.
#include "os/win_nwf/Mp_OidSet.h"

int wlan_scan_start(ieee80211vap *vap, const MP_SCAN_PARAMS *, USHORT, ULONG, USHORT *scanIdSlot)
{
    if (!vap)
        return -1;
    if (scanIdSlot)
        *scanIdSlot = static_cast<USHORT>(*scanIdSlot + 1);
    return 0;
}

