// OID request entry.
#include "os/win_nwf/Mp_main.h"

NDIS_STATUS MPOidRequest(NDIS_HANDLE, NDIS_OID_REQUEST *) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE, NDIS_OID_REQUEST *) { return NDIS_STATUS_NOT_SUPPORTED; }
