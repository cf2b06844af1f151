// Scan set-up of a port: the requester of its scans and the scan parameters
// filled from an OS scan request, first by the port type, then completed
// here with the channel list and timing the request asks for.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
constexpr ULONG SCAN_LIST_TAG = POOL_TAG("WynS");

// The scan request as the OS lays it out; offsets of the variable part
// count from its data area.
constexpr ULONG REQ_RESTRICTED = 16;
constexpr ULONG REQ_PHY_OFFSET = 40;
constexpr ULONG REQ_PHY_COUNT = 44;
// The fixed part of the request ends here. The PHY offset and the element offset in
// Port11TakeScanIes both count from this byte, so an offset of 0 means byte 56.
constexpr ULONG REQ_DATA = 56;
// One PHY-type entry.
constexpr ULONG PHY_USE_PARAMETERS = 4;
constexpr ULONG PHY_PROBE_DELAY = 8;
constexpr ULONG PHY_MIN_CHANNEL_TIME = 12;
constexpr ULONG PHY_MAX_CHANNEL_TIME = 16;
constexpr ULONG PHY_DESCRIPTION_TYPE = 20;
constexpr ULONG PHY_LIST_SIZE = 24;
constexpr ULONG PHY_LIST = 28;
constexpr ULONG CH_DESCRIPTION_LOGICAL = 1;

// Copies the bytes out because offsets inside the request come from the request itself and need
// not be 4-byte aligned.
ULONG rd32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

// The port's own device wins, then the vap's. The result is null when the port has neither, so the
// caller checks it before looking up a channel.
ieee80211com *device_of(MP_PORT *port) { return port->Ic ? port->Ic : port->Vap ? wlan_get_device(port->Vap) : nullptr; }

NDIS_STATUS fill_by_type(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                         ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA:
        return Sta11FillScanParams(port, params, request, length, priority, scanFlag, callback, scanKind);
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO:
        return Ap11FillScanParams(port, params, request, length, priority, scanFlag, callback, scanKind);
    case MP_PORT_TYPE_WFD_DEVICE: return NDIS_STATUS_INVALID_PORT;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE:
        return P2p11FillScanParams(port, params, request, length, priority, scanFlag, callback, scanKind);
    case MP_PORT_TYPE_AMP:
        // The AMP fills as an AP does, yet never scans through this road.
        Ap11FillScanParams(port, params, request, length, priority, scanFlag, callback, scanKind);
        // The fill's own result is dropped: params has been written, yet the caller sees a
        // failure.
        return NDIS_STATUS_INVALID_PORT;
    default: return STATUS_INVALID_PARAMETER;
    }
}

// From here on the array belongs to params: ChannelListAllocated is the mark by which
// Port11FreeScanParams knows it must release it.
NDIS_STATUS set_channel_list(MP_SCAN_PARAMS *params, ieee80211_channel **list, ULONG count)
{
    params->ChannelList = list;
    params->ChannelCount = count;
    params->ChannelListAllocated = 1;
    return NDIS_STATUS_SUCCESS;
}

ieee80211_channel **alloc_list(MP_PORT *port, ULONG count)
{
    return static_cast<ieee80211_channel **>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle,
                                                                       count * sizeof(ieee80211_channel *),
                                                                       SCAN_LIST_TAG, NormalPoolPriority,
                                                                       __FILE__, __LINE__, 0));
}

// The channel list and timing of the request's first PHY entry, when that
// entry asks for its parameters to be used.
NDIS_STATUS complete_from_request(MP_PORT *port, MP_SCAN_PARAMS *params, const UCHAR *req, ULONG length)
{
    // A missing or short request is no error: the parameters stay as the port type filled them.
    if (!req || length < REQ_DATA)
        return NDIS_STATUS_SUCCESS;
    ieee80211com *ic = device_of(port);
    // A restricted scan stays on the current channel: the list gets that one entry, and the PHY
    // entry with its timing is not read at all.
    if (req[REQ_RESTRICTED]) {
        params->Restricted = 1;
        if (!ic || !ic->ic_curchan)
            return NDIS_STATUS_INVALID_DATA;
        ieee80211_channel **list = alloc_list(port, 1);
        if (!list)
            return STATUS_INSUFFICIENT_RESOURCES;
        list[0] = ic->ic_curchan;
        return set_channel_list(params, list, 1);
    }
    if (rd32(req + REQ_PHY_COUNT) == 0)
        return NDIS_STATUS_SUCCESS;
    // The sum is 64 bits wide so that a huge offset fails the length check: 56 + 0xFFFFFFFF is
    // 4294967351, where 32 bits would wrap to 55.
    ULONGLONG entry = ULONGLONG{REQ_DATA} + rd32(req + REQ_PHY_OFFSET);
    // The 28 fixed bytes of the entry must fit before any of them is read; with offset 0 the
    // request needs at least 84 bytes.
    if (entry + PHY_LIST > length)
        return NDIS_STATUS_INVALID_DATA;
    const UCHAR *phy = req + entry;
    if (!phy[PHY_USE_PARAMETERS])
        return NDIS_STATUS_SUCCESS;
    // Dividing by 1000 drops the remainder: 2500 becomes 2, and anything below 1000 becomes 0,
    // which wlan_scan_start takes as "keep the port's own delay".
    params->ProbeDelay = rd32(phy + PHY_PROBE_DELAY) / 1000;
    // Scales by 1024/1000, so 100 becomes 102. The product is formed in 64 bits because a 32-bit
    // one would overflow from 4194304 upwards.
    ULONG minTime = static_cast<ULONG>(ULONGLONG{rd32(phy + PHY_MIN_CHANNEL_TIME)} * 1024 / 1000);
    ULONG maxTime = static_cast<ULONG>(ULONGLONG{rd32(phy + PHY_MAX_CHANNEL_TIME)} * 1024 / 1000);
    params->MinDwellActive = params->MinDwellPassive = minTime;
    params->MaxDwellActive = params->MaxDwellPassive = maxTime;
    ULONG listSize = rd32(phy + PHY_LIST_SIZE);
    // The list size is checked only now, so this failure leaves the delay and dwell times above
    // already written to params.
    if (entry + PHY_LIST + listSize > length)
        return NDIS_STATUS_INVALID_DATA;
    // Trailing bytes that make no whole value are ignored: a size of 10 gives 2 channels.
    ULONG count = listSize / 4;
    if (count == 0)
        return NDIS_STATUS_SUCCESS;
    if (!ic)
        return NDIS_STATUS_INVALID_DATA;
    ieee80211_channel **list = alloc_list(port, count);
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Logical values are channel numbers already; values of another kind are first turned into a
    // number by ieee80211_get_reg_field, where 0 means there is none.
    bool logical = rd32(phy + PHY_DESCRIPTION_TYPE) == CH_DESCRIPTION_LOGICAL;
    for (ULONG i = 0; i < count; ++i) {
        ULONG value = rd32(phy + PHY_LIST + 4 * i);
        ULONG number = logical ? value
                               : ieee80211_get_reg_field(ic, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(value)), 0);
        list[i] = number ? ieee80211_find_dot11_channel(ic, number, 0) : nullptr;
        // One channel that cannot be resolved rejects the whole list. The array is released here
        // because params does not own it until set_channel_list.
        if (!list[i]) {
            qfw_os_mem_free_tracked(list);
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    return set_channel_list(params, list, count);
}
} // namespace

NDIS_STATUS Port11GetScanRequester(MP_PORT *port, USHORT *requester, USHORT **scanIdSlot, ULONG scanKind)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: Sta11GetScanRequestor(port, requester, scanIdSlot, scanKind); return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO: Ap11GetScanRequestor(port, requester, scanIdSlot); return NDIS_STATUS_SUCCESS;
    case MP_PORT_TYPE_WFD_DEVICE:
        *requester = 0;
        *scanIdSlot = nullptr;
        return NDIS_STATUS_INVALID_PORT;
    // The outputs are filled as for a P2P port although the call reports a failure, unlike the WFD
    // device and unknown types, which get them cleared.
    case MP_PORT_TYPE_AMP:
        P2p11GetScanRequestor(port, requester, scanIdSlot);
        return NDIS_STATUS_INVALID_PORT;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE: P2p11GetScanRequestor(port, requester, scanIdSlot); return NDIS_STATUS_SUCCESS;
    default:
        *requester = 0;
        *scanIdSlot = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS Port11FillScanParams(MP_PORT *port, MP_SCAN_PARAMS *params, PVOID request, ULONG length, ULONG priority,
                                 ULONG scanFlag, MP_SCAN_CALLBACK callback, ULONG scanKind)
{
    NDIS_STATUS status = fill_by_type(port, params, request, length, priority, scanFlag, callback, scanKind);
    // A channel list from the port's own fill wins: the request's restricted flag and timing are
    // then not applied either.
    if (status != NDIS_STATUS_SUCCESS || params->ChannelCount)
        return status;
    return complete_from_request(port, params, static_cast<const UCHAR *>(request), length);
}

// Hands a port's scan to the upper MAC's scheduler. A port that filled the
// whole parameter set has the port framework's channel list and request
// timing laid over it; the others bring no scan of their own and only get a
// new id.
int wlan_scan_start(ieee80211vap *vap, const MP_SCAN_PARAMS *params, USHORT requester, ULONG priority,
                    USHORT *scanIdSlot)
{
    if (!vap || !params)
        return -1;
    if (!params->Scan) {
        if (scanIdSlot)
            *scanIdSlot = static_cast<USHORT>(*scanIdSlot + 1);
        return 0;
    }
    // Works on a copy so that the overlay below leaves the port's record unchanged; pointers
    // inside it, such as ie_data, are still shared with that record.
    ieee80211_scan_params p = *params->Scan;
    // This array lives in the stack frame, so p.chan_list is valid only until this function
    // returns.
    ULONG channels[IEEE80211_SCAN_MAX_CHANNELS];
    if (params->ChannelCount && params->ChannelList) {
        auto **list = static_cast<ieee80211_channel **>(params->ChannelList);
        ULONG n = 0;
        // Null entries are skipped and the list is cut at the scheduler's maximum, so n can be
        // smaller than ChannelCount.
        for (ULONG i = 0; i < params->ChannelCount && n < IEEE80211_SCAN_MAX_CHANNELS; ++i)
            if (list[i])
                channels[n++] = list[i]->chan_ieee;
        p.chan_list = channels;
        p.num_channels = n;
    }
    if (params->Restricted)
        p.restricted_scan = 1;
    if (params->ProbeDelay)
        p.probe_delay = static_cast<LONG>(params->ProbeDelay);
    // The active maximum decides for all four times: at 0 the record keeps its own, otherwise even
    // a minimum of 0 replaces what the record held.
    if (params->MaxDwellActive) {
        p.min_dwell_time_active = static_cast<LONG>(params->MinDwellActive);
        p.max_dwell_time_active = static_cast<LONG>(params->MaxDwellActive);
        p.min_dwell_time_passive = static_cast<LONG>(params->MinDwellPassive);
        p.max_dwell_time_passive = static_cast<LONG>(params->MaxDwellPassive);
    }
    ULONG id = 0;
    // The id is written before the request is queued, so that the events
    // of the scan find it.
    int rc = wlan_scan_start(vap, &p, requester, priority, params->ScanIdFull ? params->ScanIdFull : &id);
    // The slot gets the low 16 bits of the id, so 0x12345 is kept as 0x2345. A failed start leaves
    // the slot as it was.
    if (rc == 0 && scanIdSlot)
        *scanIdSlot = static_cast<USHORT>(params->ScanIdFull ? *params->ScanIdFull : id);
    return rc;
}

// The record comes back zeroed, or null when memory runs out. Once stored in params->Scan it is
// released by Port11FreeScanParams.
ieee80211_scan_params *Port11AllocScanRecord(MP_PORT *port, ULONG tag)
{
    auto *p = static_cast<ieee80211_scan_params *>(qfw_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, sizeof(ieee80211_scan_params), tag, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (p)
        std::memset(static_cast<void *>(p), 0, sizeof *p);
    return p;
}

NDIS_STATUS Port11TakeScanIes(MP_PORT *port, ieee80211_scan_params *p, const UCHAR *request, ULONG length,
                              ULONG ieOffset, ULONG ieLength, ULONG tag)
{
    if (!ieLength)
        return NDIS_STATUS_SUCCESS;
    // 64-bit sums: an offset near 4 GiB cannot wrap past the check.
    if (!request || ULONGLONG{REQ_DATA} + ieOffset + ieLength > length)
        return NDIS_STATUS_INVALID_DATA;
    auto *copy = static_cast<UCHAR *>(
        qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, ieLength, tag, NormalPoolPriority, __FILE__, __LINE__, 0));
    // When the copy cannot be allocated, p keeps its former ie_data and ie_len and the call still
    // reports success.
    if (copy) {
        std::memcpy(copy, request + REQ_DATA + ieOffset, ieLength);
        p->ie_data = copy;
        p->ie_len = ieLength;
    }
    return NDIS_STATUS_SUCCESS;
}

void Port11FreeScanParams(MP_PORT *, MP_SCAN_PARAMS *params)
{
    // The element copy goes before the record, since the record holds the only pointer used to
    // reach it.
    if (params->Scan) {
        if (params->Scan->ie_data)
            OS_MEM_FREE(const_cast<UCHAR *>(params->Scan->ie_data));
        qfw_os_mem_free_tracked(params->Scan);
        params->Scan = nullptr;
    }
    // A list without the allocated mark belongs to someone else and is merely forgotten below.
    if (params->ChannelListAllocated && params->ChannelList)
        qfw_os_mem_free_tracked(params->ChannelList);
    if (params->IeCopy)
        qfw_os_mem_free_tracked(params->IeCopy);
    // With the pointers and the count cleared, a second call finds nothing to release.
    params->ChannelList = params->IeCopy = nullptr;
    params->ChannelCount = params->ChannelListAllocated = 0;
}
