// Least forms until the wake-on-WLAN and protocol-offload bridge lands:
// no wake-on-WLAN.
#include "os/win_nwf/wyn/wyn_hw.h"

BOOLEAN wyn_hw_wow_enabled(wyn_hw_device *) { return FALSE; }
BOOLEAN wyn_hw_wow_cap_bit20(wyn_hw_device *) { return FALSE; }
void wyn_hw_set_wake_events(wyn_hw_device *, ULONG) {}
NDIS_STATUS wyn_hw_add_protocol_offload(wyn_hw_device *, PVOID, ULONG, ULONG *, ULONG *)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS wyn_hw_wow_remove_offload(wyn_hw_device *, ULONG) { return NDIS_STATUS_NOT_SUPPORTED; }
