// Least forms until the wake-on-WLAN bridge layer lands.
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/wyn/wyn_hw.h"

void wyn_hw_get_pnp_capabilities(wyn_hw_device *dev, NDIS_PNP_CAPABILITIES *caps)
{
    ULONG state = wyn_hw_wow_enabled(dev) ? 4 : 0;
    caps->MinMagicPacketWakeUp = state;
    caps->MinPatternWakeUp = state;
    caps->MinLinkChangeWakeUp = 0;
}
