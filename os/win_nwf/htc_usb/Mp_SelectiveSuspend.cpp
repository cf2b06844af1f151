// Selective suspend: the idle notification handlers.
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"

NDIS_STATUS MpUsbIdleNotification(NDIS_HANDLE, BOOLEAN) { return NDIS_STATUS_NOT_SUPPORTED; }
void MpUsbCancelIdleNotification(NDIS_HANDLE) {}
