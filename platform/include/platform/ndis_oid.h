// NDIS OID requests as the miniport receives them, and their completion.
#pragma once
#include "platform/ndis.h"

typedef ULONG NDIS_OID;

enum NDIS_REQUEST_TYPE : ULONG {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestMethod = 12,
};

constexpr NDIS_STATUS NDIS_STATUS_INVALID_PORT = ntstatus(0xC023002Du);

// The request record in its published NDIS 6 shape, as far as a miniport
// reads and writes it.
struct NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    UINT Timeout;
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    union {
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    UCHAR NdisReserved[16 * sizeof(PVOID)];
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR SourceReserved[2 * sizeof(PVOID)];
    UCHAR SupportedRevision;
    UCHAR Reserved1;
    USHORT Reserved2;
};

// The OID is at the same place in all three request shapes.
inline NDIS_OID NdisOidOfRequest(const NDIS_OID_REQUEST *request)
{
    return request->DATA.QUERY_INFORMATION.Oid;
}

void NdisMOidRequestComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_OID_REQUEST *request,
                             NDIS_STATUS status);
