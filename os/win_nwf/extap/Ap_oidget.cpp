// The soft AP's answers to the native 802.11 queries, as far as the access
// point keeps anything to answer with.
#include <cstring>
#include "os/win_nwf/extap/Ap_main.h"

namespace {
constexpr ULONG ADDITIONAL_IE_HEAD = 20;
constexpr ULONG PEER_INFO_HEAD = 16;
constexpr ULONG PEER_INFO_SIZE = 368;

void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
void header(UCHAR *p, USHORT size)
{
    p[0] = 0x80;
    p[1] = 1;
    std::memcpy(p + 2, &size, 2);
}
} // namespace

// No beacon or probe-response elements are kept yet: both blobs are empty
// and sit right behind the header.
NDIS_STATUS Ap11QueryAdditionalIes(MP_PORT *, UCHAR *buffer, ULONG length, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = ADDITIONAL_IE_HEAD;
    if (length < ADDITIONAL_IE_HEAD)
        return NDIS_STATUS_INVALID_LENGTH;
    header(buffer, ADDITIONAL_IE_HEAD);
    put32(buffer + 4, ADDITIONAL_IE_HEAD);
    put32(buffer + 8, 0);
    put32(buffer + 12, ADDITIONAL_IE_HEAD);
    put32(buffer + 16, 0);
    *bytesWritten = ADDITIONAL_IE_HEAD;
    return NDIS_STATUS_SUCCESS;
}

// No station associates before the access point runs: an empty list.
NDIS_STATUS Ap11EnumeratePeerInfo(MP_PORT *, UCHAR *buffer, ULONG length, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = PEER_INFO_HEAD;
    if (length < PEER_INFO_HEAD)
        return NDIS_STATUS_INVALID_LENGTH;
    std::memset(buffer, 0, length);
    header(buffer, PEER_INFO_SIZE);
    *bytesWritten = PEER_INFO_HEAD;
    return NDIS_STATUS_SUCCESS;
}

// The access point's own BSS appears once it runs; none is listed before.
NDIS_STATUS Ap11EnumerateBSSList(MP_PORT *, PVOID entries, ULONG length, ULONG *bytesUsed, ULONG *bytesTotal)
{
    if (entries && length)
        std::memset(entries, 0, length);
    *bytesUsed = *bytesTotal = 0;
    return NDIS_STATUS_SUCCESS;
}
