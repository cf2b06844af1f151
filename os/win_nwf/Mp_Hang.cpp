// Hang detection, reset and Plug and Play events.
#include "os/win_nwf/Mp_main.h"

BOOLEAN MPCheckForHang(NDIS_HANDLE) { return FALSE; }
NDIS_STATUS MPReset(NDIS_HANDLE, BOOLEAN *) { return NDIS_STATUS_FAILURE; }
void MPDevicePnPEvent(NDIS_HANDLE, NET_DEVICE_PNP_EVENT *) {}
