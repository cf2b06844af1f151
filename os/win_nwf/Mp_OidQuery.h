// Query OIDs: what the general and the native 802.11 answers share.
#pragma once
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"

// One query: the caller's buffer and counts, and an answer staged for the
// common exit (copied there when it fits). Handlers that write the buffer
// themselves stage nothing.
struct MP_QUERY {
    UCHAR *Buffer;
    ULONG Length;
    ULONG *Written;
    ULONG *Needed;
    const void *Source;
    ULONG SourceLength;
    ULONG Value;
    ULONGLONG Value64;
};

// The query and method handlers of every OID (Mp_OidQuery.cpp). Each clears
// its counts first.
NDIS_STATUS MpQueryInformation(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesWritten,
                               ULONG *bytesNeeded);
NDIS_STATUS MpMethodRequest(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG inputLength, ULONG outputLength,
                            ULONG methodId, ULONG *bytesWritten, ULONG *bytesRead, ULONG *bytesNeeded);

constexpr NDIS_STATUS MP_STATUS_NO_MULTI_DOMAIN = ntstatus(0xC0010004u);
constexpr NDIS_STATUS MP_STATUS_BAD_PHY_ID = ntstatus(0xC0001114u);

inline void MpPut32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}
inline void MpPut64(UCHAR *p, ULONGLONG v)
{
    MpPut32(p, static_cast<ULONG>(v));
    MpPut32(p + 4, static_cast<ULONG>(v >> 32));
}
inline ULONG MpGet32(const UCHAR *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
inline ULONGLONG MpGet64(const UCHAR *p) { return MpGet32(p) | static_cast<ULONGLONG>(MpGet32(p + 4)) << 32; }
// An NDIS object header: type 0x80, revision 1, the size.
inline void MpPutObjectHeader(UCHAR *p, ULONG size)
{
    p[0] = 0x80;
    p[1] = 1;
    p[2] = static_cast<UCHAR>(size);
    p[3] = static_cast<UCHAR>(size >> 8);
}

// A buffer below min sets bytes needed and answers status.
inline bool MpQueryShort(MP_QUERY *q, ULONG min, ULONG needed, NDIS_STATUS *status, NDIS_STATUS shortStatus)
{
    if (q->Length >= min)
        return false;
    *q->Needed = needed;
    *status = shortStatus;
    return true;
}
// Stages a 32-bit value (or a one-byte one) for the common exit.
inline NDIS_STATUS MpStage32(MP_QUERY *q, ULONG value, ULONG length = 4)
{
    q->Value = value;
    q->Source = &q->Value;
    q->SourceLength = length;
    return NDIS_STATUS_SUCCESS;
}
// Writes a 4-byte value into a buffer already known to hold it.
inline NDIS_STATUS MpWrite32(MP_QUERY *q, ULONG value, NDIS_STATUS status = NDIS_STATUS_SUCCESS)
{
    MpPut32(q->Buffer, value);
    *q->Written = 4;
    return status;
}

// The native 802.11 cases of the query switch; NDIS_STATUS_INVALID_OID for
// an OID that is not one of them.
NDIS_STATUS MpQuery80211(MP_PORT *port, NDIS_OID oid, MP_QUERY *q);
// The native 802.11 method answers.
NDIS_STATUS MpQueryRecvSensitivityList(MP_PORT *port, PVOID buffer, ULONG inputLength, ULONG outputLength,
                                       ULONG *bytesWritten, ULONG *bytesNeeded);
NDIS_STATUS MpQueryEnumBssList(MP_PORT *port, PVOID buffer, ULONG outputLength, ULONG *bytesWritten,
                               ULONG *bytesNeeded);
ULONG Port11GetCurrentPhyId(MP_PORT *port);
ULONG Port11GetCurrentPhyType(MP_PORT *port);
