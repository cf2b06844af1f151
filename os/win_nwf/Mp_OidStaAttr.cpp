// The station-attributes request and the per-type BSS-list enumeration.
#include <cstring>
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "umac/ieee80211_channel.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
// The four lists the answer carries, in the order they follow the record.
constexpr ULONG ANSWER_LISTS[4] = {STA_ATTR_INFRA_UNICAST, STA_ATTR_INFRA_MULTICAST, STA_ATTR_ADHOC_UNICAST,
                                   STA_ATTR_ADHOC_MULTICAST};
// Size in bytes of one list element. Three pairs take 24 bytes in the answer.
constexpr ULONG PAIR_SIZE = 8;

// Where a request's output goes and where its byte counts are reported. Written and Needed point
// into the request itself, so a store through them is at once what NDIS reads back.
struct REQUEST_BUFFER {
    UCHAR *Buffer;
    ULONG Length;
    UINT *Written;
    UINT *Needed;
};

// Method requests keep separate input and output lengths in their own arm of the DATA union, so
// Length has to be the output length there. Every request that is not a method is read through the
// query arm.
REQUEST_BUFFER request_buffer(NDIS_OID_REQUEST *r)
{
    if (r->RequestType == NdisRequestMethod)
        return {static_cast<UCHAR *>(r->DATA.METHOD_INFORMATION.InformationBuffer),
                r->DATA.METHOD_INFORMATION.OutputBufferLength, &r->DATA.METHOD_INFORMATION.BytesWritten,
                &r->DATA.METHOD_INFORMATION.BytesNeeded};
    return {static_cast<UCHAR *>(r->DATA.QUERY_INFORMATION.InformationBuffer),
            r->DATA.QUERY_INFORMATION.InformationBufferLength, &r->DATA.QUERY_INFORMATION.BytesWritten,
            &r->DATA.QUERY_INFORMATION.BytesNeeded};
}
} // namespace

// The answer is the 108-byte record followed by its four pair lists. The
// record's list slots are 32 bits wide, too narrow for an address here, so
// each slot carries the byte offset of its list from the start of the
// buffer (0 for an empty list). The management-frame pair list is not part
// of the answer: its count and slot are cleared in the copy.
NDIS_STATUS MpStationAttributesRequest(MP_ADAPTER *adapter, NDIS_OID_REQUEST *request)
{
    // These two checks return before the counts are touched, so a refused request keeps the
    // BytesWritten and BytesNeeded it came with.
    if (!adapter->VirtualStaSwitch)
        return NDIS_STATUS_NOT_SUPPORTED;
    MP_PORT *port = adapter->PortList[0];
    if (!port || port->PortType != MP_PORT_TYPE_EXTSTA)
        return NDIS_STATUS_NOT_SUPPORTED;
    REQUEST_BUFFER out = request_buffer(request);
    *out.Written = 0;
    *out.Needed = 0;
    STA_EXTSTA_ATTRIBUTES *a = nullptr;
    NDIS_STATUS status = Sta11BuildAttributes(port, &a);
    if (status == NDIS_STATUS_SUCCESS) {
        // The sum is kept in 64 bits because a count of 0x20000000 times 8 is 0x100000000, which
        // would wrap to 0 in a ULONG and pass for an empty list.
        ULONGLONG size = STA_EXTSTA_ATTRIBUTES_SIZE;
        for (ULONG list : ANSWER_LISTS)
            size += ULONGLONG{PAIR_SIZE} * a->Counts[list];
        if (size > 0xFFFFFFFFull) {
            status = STATUS_UNSUCCESSFUL;
        } else if (!out.Buffer || out.Length != size) {
            *out.Needed = static_cast<UINT>(size);
            // Reached for a missing buffer and for any length other than the exact size, longer
            // ones included. BytesNeeded then holds the length to ask with.
            status = NDIS_STATUS_BUFFER_OVERFLOW;
        } else {
            std::memcpy(out.Buffer, a->Fixed, STA_EXTSTA_ATTRIBUTES_SIZE);
            // Eight bytes cover the 4-byte count and the 4-byte list slot right behind it.
            std::memset(out.Buffer + STA_ATTR_COUNT_OFFSET[STA_ATTR_INFRA_MGMT], 0, 8);
            // Running offset of the next list. With counts 2, 1, 0 and 3 the slots get 108, 124, 0
            // and 132, and the answer ends at 156.
            ULONG at = STA_EXTSTA_ATTRIBUTES_SIZE;
            for (ULONG list : ANSWER_LISTS) {
                // This product cannot wrap: the 64-bit total that includes it was found to fit in
                // 32 bits above.
                ULONG bytes = PAIR_SIZE * a->Counts[list];
                ULONG slot = STA_ATTR_COUNT_OFFSET[list] + 4;
                ULONG offset = bytes ? at : 0;
                std::memcpy(out.Buffer + slot, &offset, 4);
                if (bytes)
                    std::memcpy(out.Buffer + at, a->Lists[list], bytes);
                at += bytes;
            }
            *out.Written = static_cast<UINT>(size);
        }
    }
    // Every path after the build ends here, a failed build included, so the pointer may still be
    // null.
    Sta11FreeAttributes(port, a);
    return status;
}

// Lays the entry out at fixed byte offsets, whatever padding the compiler gives MP_BSS_ENTRY.
void MpWriteBssEntry(UCHAR *e, const MP_BSS_ENTRY &v)
{
    // Bytes 8 to 15, 22, 23, 37, 58 and 59 are set by no copy below. Without the clearing they
    // would carry old buffer contents to the caller.
    std::memset(e, 0, MP_BSS_ENTRY_SIZE);
    std::memcpy(e + 0, &v.PhyId, 4);
    std::memcpy(e + 4, &v.Frequency, 4);
    std::memcpy(e + 16, v.Bssid, 6);
    std::memcpy(e + 24, &v.BssType, 4);
    std::memcpy(e + 28, &v.Rssi, 4);
    std::memcpy(e + 32, &v.LinkQuality, 4);
    e[36] = v.InRegDomain;
    std::memcpy(e + 38, &v.BeaconPeriod, 2);
    std::memcpy(e + 40, &v.Timestamp, 8);
    std::memcpy(e + 48, &v.HostTimestamp, 8);
    std::memcpy(e + 56, &v.Capability, 2);
    std::memcpy(e + 60, &v.IeLength, 4);
}

// Limits a signal strength to the range -200 to -10: 0 becomes -10, -55 stays -55 and -250 becomes
// -200.
LONG MpBssEntryRssi(LONG dbm)
{
    if (dbm >= -9)
        return -10;
    if (dbm < -200)
        return -200;
    return dbm;
}

// Rssi, LinkQuality, HostTimestamp and IeLength are left at 0 for the callers to fill in. A scan
// entry without a channel or BSSID leaves those fields 0 too.
MP_BSS_ENTRY MpBssEntryOfScanEntry(MP_PORT *port, ieee80211_scan_entry *se)
{
    MP_BSS_ENTRY v{};
    v.PhyId = static_cast<ULONG>(MpPhyModeToPhyId(port->Adapter, wlan_scan_entry_phymode(se)));
    if (const ieee80211_channel *chan = wlan_scan_entry_channel(se))
        v.Frequency = static_cast<ULONG>(wlan_channel_frequency(chan));
    if (const UCHAR *bssid = wlan_scan_entry_bssid(se))
        std::memcpy(v.Bssid, bssid, 6);
    v.BssType = wlan_scan_entry_is_ess(se) ? 1 : 2;
    v.InRegDomain = 1;
    v.BeaconPeriod = wlan_scan_entry_beacon_interval(se);
    UCHAR tsf[8] = {};
    wlan_scan_entry_tsf(se, tsf);
    // The TSF bytes come lowest first, so the loop starts at the top byte and shifts it upwards.
    // Bytes 01 02 followed by zeros give 0x0201.
    for (int i = 7; i >= 0; --i)
        v.Timestamp = v.Timestamp << 8 | tsf[i];
    v.Capability = wlan_scan_entry_capinfo(se);
    return v;
}

// The buffer needs room for MP_BSS_ENTRY_SIZE plus ieLength bytes. The result is the space used,
// by which a caller can step to the next entry.
ULONG MpWriteScanBssEntry(UCHAR *e, MP_BSS_ENTRY v, ieee80211_scan_entry *se, USHORT ieLength)
{
    USHORT copied = ieLength;
    // The elements are copied first because the record must state how many bytes really arrived. A
    // failed copy still yields an entry, with IeLength 0.
    if (wlan_scan_entry_copy_ie_data(se, e + MP_BSS_ENTRY_SIZE, &copied) != 0)
        copied = 0;
    v.IeLength = copied;
    MpWriteBssEntry(e, v);
    return MP_BSS_ENTRY_SIZE + copied;
}

NDIS_STATUS Port11EnumerateBSSList(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesUsed, ULONG *bytesTotal)
{
    *bytesUsed = *bytesTotal = 0;
    // Both counts are already 0 here, so a suppressed list and an unknown port type report no
    // bytes.
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA:
        // The companion asked for an empty list.
        if (port->BssListSuppress)
            return NDIS_STATUS_SUCCESS;
        return Sta11EnumerateBSSList(port, buffer, length, bytesUsed, bytesTotal);
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO: return Ap11EnumerateBSSList(port, buffer, length, bytesUsed, bytesTotal);
    case MP_PORT_TYPE_WFD_DEVICE: return WfdDevice11EnumerateBSSList(port, buffer, length, bytesUsed, bytesTotal);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE: return P2pClient11EnumerateBSSList(port, buffer, length, bytesUsed, bytesTotal);
    default: return STATUS_INVALID_PARAMETER;
    }
}
