// The glues' faked station records, in the station port's layout.
#include "os/win_nwf/extap/VistaAp_records.h"
#include <cstring>
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/include/unaligned.h"

namespace {
using namespace mp_unaligned;

// DOT11_ASSOCIATION_COMPLETION_PARAMETERS, as Sta_Connect.cpp writes it.
constexpr ULONG AC_MAC = 4, AC_STATUS = 12, AC_BEACON_OFFSET = 36, AC_BEACON_SIZE = 40, AC_AUTH = 52,
                AC_UNICAST = 56, AC_MULTICAST = 60, AC_PHY_OFFSET = 64, AC_PHY_SIZE = 68, AC_DS_INFO = 76;
constexpr ULONG AC_V1_SIZE = 88, AC_V2_SIZE = 96;
constexpr ULONG DS_INFO_DS_AP = 2;
constexpr ULONG PHY_ANY = 0xFFFFFFFF;
// DOT11_ASSOCIATION_INFO_LIST and its DOT11_ASSOCIATION_INFO_EX entry.
constexpr ULONG AI_ENTRIES = 4, AI_TOTAL = 8, AI_ENTRY = 16;
constexpr ULONG AE_PEER = 0, AE_BSSID = 6, AE_LISTEN = 14, AE_AID = 272, AE_STATE = 276, AE_UPTIME = 288;
constexpr ULONG ASSOC_STATE_ASSOCIATED = 3;

// Fills the four-byte object header: a type byte, the revision, and the 16-bit structure size at
// offset 2.
void header(UCHAR *p, UCHAR revision, USHORT size)
{
    p[0] = 0x80;
    p[1] = revision;
    put16(p + 2, size);
}
} // namespace

void VistaApFillAssociationCompletion(UCHAR rec[VISTA_AP_ASSOC_COMPLETION_SIZE], const UCHAR peer[6], ULONG status,
                                      ULONG authAlgorithm, ULONG unicastCipher, ULONG multicastCipher)
{
    std::memset(rec, 0, VISTA_AP_ASSOC_COMPLETION_SIZE);
    const bool v2 = NdisGetVersion() >= MP_NDIS_VERSION_6_30;
    // The size names the fixed structure for the running NDIS version, 96 or 88, not the 100 bytes
    // of the whole record, since the PHY id trails the structure.
    header(rec, v2 ? 2 : 1, static_cast<USHORT>(v2 ? AC_V2_SIZE : AC_V1_SIZE));
    std::memcpy(rec + AC_MAC, peer, 6);
    put32(rec + AC_STATUS, status);
    // With a failure status these fields keep the zeros of the memset, so no algorithm is claimed
    // for a peer that did not associate.
    if (status == 0) {
        put32(rec + AC_AUTH, authAlgorithm);
        put32(rec + AC_UNICAST, unicastCipher);
        put32(rec + AC_MULTICAST, multicastCipher);
        put32(rec + AC_DS_INFO, DS_INFO_DS_AP);
    }
    // The PHY list sits behind the longer revision 2 layout in both cases; with revision 1, bytes
    // 88 to 95 just stay zero.
    put32(rec + AC_PHY_OFFSET, AC_V2_SIZE);
    put32(rec + AC_PHY_SIZE, 4);
    put32(rec + AC_V2_SIZE, PHY_ANY);
    // Offset 100 is the end of the record, which is consistent only because the size is zero.
    put32(rec + AC_BEACON_OFFSET, VISTA_AP_ASSOC_COMPLETION_SIZE);
    put32(rec + AC_BEACON_SIZE, 0);
}

void VistaApFillAssociationInfo(UCHAR list[VISTA_AP_ASSOC_INFO_SIZE], const UCHAR peer[6], ULONGLONG upTime)
{
    std::memset(list, 0, VISTA_AP_ASSOC_INFO_SIZE);
    header(list, 1, static_cast<USHORT>(VISTA_AP_ASSOC_INFO_SIZE));
    put32(list + AI_ENTRIES, 1);
    put32(list + AI_TOTAL, 1);
    // The single entry starts behind the 16-byte list header, which leaves it 344 - 16 = 328
    // bytes.
    UCHAR *e = list + AI_ENTRY;
    std::memcpy(e + AE_PEER, peer, 6);
    std::memcpy(e + AE_BSSID, peer, 6);
    put16(e + AE_LISTEN, 3);
    put16(e + AE_AID, 1);
    put32(e + AE_STATE, ASSOC_STATE_ASSOCIATED);
    put64(e + AE_UPTIME, upTime);
}
