// OID request entry.
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_ThreadPeers.h"

NDIS_STATUS MPOidRequest(NDIS_HANDLE, NDIS_OID_REQUEST *) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE, NDIS_OID_REQUEST *) { return NDIS_STATUS_NOT_SUPPORTED; }

NDIS_STATUS MpPortOidRequest(MP_PORT *port, NDIS_OID_REQUEST *r, BOOLEAN)
{
    NDIS_OID oid = NdisOidOfRequest(r);
    switch (r->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
        ULONG written = 0, needed = 0;
        NDIS_STATUS s = MpQueryInformation(port, oid, r->DATA.QUERY_INFORMATION.InformationBuffer,
                                           r->DATA.QUERY_INFORMATION.InformationBufferLength, &written, &needed);
        r->DATA.QUERY_INFORMATION.BytesWritten = written;
        r->DATA.QUERY_INFORMATION.BytesNeeded = needed;
        return s;
    }
    case NdisRequestSetInformation: {
        ULONG read = 0, needed = 0;
        NDIS_STATUS s = MpSetInformation(port, oid, r->DATA.SET_INFORMATION.InformationBuffer,
                                         r->DATA.SET_INFORMATION.InformationBufferLength, &read, &needed);
        r->DATA.SET_INFORMATION.BytesRead = read;
        r->DATA.SET_INFORMATION.BytesNeeded = needed;
        return s;
    }
    case NdisRequestMethod: {
        ULONG written = 0, read = 0, needed = 0;
        NDIS_STATUS s = MpMethodRequest(port, oid, r->DATA.METHOD_INFORMATION.InformationBuffer,
                                        r->DATA.METHOD_INFORMATION.InputBufferLength,
                                        r->DATA.METHOD_INFORMATION.OutputBufferLength,
                                        r->DATA.METHOD_INFORMATION.MethodId, &written, &read, &needed);
        r->DATA.METHOD_INFORMATION.BytesWritten = written;
        r->DATA.METHOD_INFORMATION.BytesRead = read;
        r->DATA.METHOD_INFORMATION.BytesNeeded = needed;
        return s;
    }
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}
