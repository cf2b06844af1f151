// The Wi-Fi Direct ports' answers to the native 802.11 queries, as far as
// the ports keep anything to answer with.
#include <cstring>
#include "os/win_nwf/p2p/P2p_port.h"

namespace {
constexpr ULONG ASSOCIATION_INFO_HEAD = 16;
} // namespace

// A client lists its group owner once it has joined one; none before.
NDIS_STATUS P2pClient11EnumerateAssociationInfo(MP_PORT *, UCHAR *list, ULONG length)
{
    if (length < ASSOCIATION_INFO_HEAD)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    std::memset(list + 4, 0, 8);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClient11EnumerateBSSList(MP_PORT *, PVOID entries, ULONG length, ULONG *bytesUsed, ULONG *bytesTotal)
{
    if (entries && length)
        std::memset(entries, 0, length);
    *bytesUsed = *bytesTotal = 0;
    return NDIS_STATUS_SUCCESS;
}
