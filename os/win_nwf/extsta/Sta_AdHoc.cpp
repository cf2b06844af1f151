// Least forms of the station's ad hoc network: the block is set up and a
// peer that leaves is reported; joining, starting and peers that join wait
// for the ad hoc code.
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include <cstring>

namespace {
constexpr NDIS_STATUS STATUS_DOT11_DISASSOCIATION = 0x40030008;
constexpr ULONG DISASSOCIATION_SIZE = 24;
} // namespace

NDIS_STATUS StaInitAdHocBlock(MP_PORT *port)
{
    STA_ADHOC_BLOCK &a = StaPort(port)->AdHoc;
    NdisAllocateSpinLock(&a.adhocLock);
    NdisInitializeEvent(&a.adhocJoinEvent);
    a.adhocState = 1;
    a.adhocPeerCount = 0;
    a.adhocWorkItem = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    return a.adhocWorkItem ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NDIS_STATUS StaConnectAdHoc(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaDisconnectAdHoc(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaStopAdHoc(MP_PORT *) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS StaEnumerateAssociationInfoAdHoc(MP_PORT *, UCHAR *list, ULONG length)
{
    if (length < 16)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    std::memset(list + 4, 0, 8);
    return NDIS_STATUS_SUCCESS;
}

void StaAdHocJoinDone(MP_PORT *, int) {}
void StaAdHocDeauthReceived(MP_PORT *, const UCHAR[6]) {}

void StaAdHocPeerLeft(MP_PORT *port, const UCHAR mac[6], ULONG reason)
{
    UCHAR record[DISASSOCIATION_SIZE] = {};
    record[0] = 0x80;
    record[1] = 1;
    record[2] = DISASSOCIATION_SIZE;
    std::memcpy(record + 4, mac, 6);
    std::memcpy(record + 12, &reason, 4);
    StaIndicateStatus(port, STATUS_DOT11_DISASSOCIATION, nullptr, record, DISASSOCIATION_SIZE);
}

void StaAdHocPeerJoined(MP_PORT *, const UCHAR[6], wbuf *) {}
void StaAdHocMergeStart(MP_PORT *, const UCHAR[6]) {}
void StaAdHocMergeComplete(MP_PORT *, const UCHAR[6]) {}
void StaFreeAdHocWorkItem(MP_PORT *) {}
void StaConnectAdHocWorkItem(PVOID, NDIS_HANDLE) {}
NDIS_STATUS StaJoinAdHocCandidate(ieee80211vap *, ieee80211_scan_entry *) { return NDIS_STATUS_SUCCESS; }
void StaResumeAdHoc(MP_PORT *) {}
ULONG StaGetAdHocPeerCount(MP_PORT *port) { return static_cast<ULONG>(StaPort(port)->AdHoc.adhocPeerCount); }
