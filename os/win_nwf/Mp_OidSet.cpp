// The set dispatcher and the general, 802.3, PnP and power-management set
// OIDs it handles itself.
#include <cstring>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
// A filter with one of these bits is refused whole; what may pass is the complement, 0x03FF002F.
// So 0x25 is accepted and 0x10 is not.
constexpr ULONG FILTER_REFUSED = 0xFC00FFD0;
// This mask and the next are compared with the bits that changed, not with the new filter, so
// clearing a bit updates the hardware just as setting it does.
constexpr ULONG FILTER_ALL_MULTICAST = 0x100004;
constexpr ULONG FILTER_PROMISCUOUS = 0x2200020;
constexpr ULONG WAKE_PATTERN_HEAD = 24;

// Request buffers come as plain bytes with no promised alignment, so the word is copied out
// instead of read through a cast pointer. The caller checks beforehand that four bytes are there.
ULONG rd32(const void *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

NDIS_STATUS set_packet_filter(MP_PORT *port, const UCHAR *buffer, ULONG length, ULONG *bytesRead,
                              ULONG *bytesNeeded)
{
    if (length != 4) {
        *bytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytesRead = 4;
    ULONG filter = rd32(buffer);
    // Refusal comes before the exchange, so the port keeps its old filter.
    if (filter & FILTER_REFUSED)
        return NDIS_STATUS_NOT_SUPPORTED;
    // The exchange stores the new filter and fetches the old one in a single step, so the
    // difference below belongs to exactly this change. From 0x5 to 0x25 the changed bit is 0x20:
    // the receive filter is set and the multicast list is left alone. From 0x5 to 0x1 it is 0x4,
    // and the reverse holds.
    ULONG old = static_cast<ULONG>(InterlockedExchange(&port->PacketFilter, static_cast<LONG>(filter)));
    MpNetifSettingsUpdate(port);
    ULONG changed = old ^ filter;
    if (changed & FILTER_ALL_MULTICAST)
        wyn_hw_set_mcastlist(port->HwDevice);
    // In network monitor mode the receive filter is set again on every accepted request, even when
    // no bit changed.
    if ((changed & FILTER_PROMISCUOUS) || (port->OpMode & DOT11_OPERATION_MODE_NETWORK_MONITOR))
        wyn_hw_set_rxfilter(port->HwDevice);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS set_multicast_list(MP_ADAPTER *adapter, const UCHAR *buffer, ULONG length, ULONG *bytesRead,
                               ULONG *bytesNeeded)
{
    // The list is packed 6-byte addresses, so 14 bytes fail here. Zero bytes pass and empty the
    // list: the count becomes 0 and nothing is copied.
    if (length % 6) {
        *bytesNeeded = 6;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (length > 6 * MP_MAX_MCAST_LIST) {
        *bytesNeeded = 6 * MP_MAX_MCAST_LIST;
        return NDIS_STATUS_MULTICAST_FULL;
    }
    *bytesRead = length;
    adapter->MulticastAddressCount = length / 6;
    if (length)
        std::memcpy(adapter->MulticastAddressList, buffer, length);
    // The result is kept across the scheduling below, which happens even when this call fails; the
    // caller gets the hardware layer's status.
    NDIS_STATUS status = wyn_hw_set_mcastlist(adapter->HwDevice);
    // A new list also asks for the adapter's internal reset, which brings
    // the receive path up with it.
    MpScheduleHangWorkItem(adapter);
    return status;
}

NDIS_STATUS set_wake_pattern(MP_PORT *port, NDIS_OID oid, const UCHAR *buffer, ULONG length, ULONG *bytesNeeded)
{
    MP_ADAPTER *adapter = port->Adapter;
    if (!wyn_hw_wow_enabled(port->HwDevice))
        return NDIS_STATUS_NOT_SUPPORTED;
    // While connected with the keep-connection word set, a removal is reported as done but the
    // pattern stays. This comes ahead of the buffer check, so the contents are not looked at in
    // that case.
    if (oid == OID_PNP_REMOVE_WAKE_UP_PATTERN && Port11IsConnected(port) && adapter->KeepConnectionWord)
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS status = MpCheckWakePattern(buffer, length, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    // The pattern is placed behind an 802.11 header with the pairwise
    // security header, and again with the group one when they differ.
    ULONG group = 0, pairwise = 0;
    WowGetSecurityHeaderLengths(port, &group, &pairwise);
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    // With lengths of 8 pairwise and 4 group the pattern is handled twice, at 8 and then at 4;
    // with equal lengths once. Removal walks the same lengths as adding, so it looks for both
    // copies.
    for (ULONG pass = 0; pass < 2; ++pass) {
        ULONG hdr = pass == 0 ? pairwise : group;
        if (pass == 1 && group == pairwise)
            break;
        bool ok = oid == OID_PNP_ADD_WAKE_UP_PATTERN ? WowAddPattern(port, buffer, length, hdr, TRUE)
                                                      : WowAddPattern(port, buffer, length, hdr, FALSE);
        // A failed pass does not end the loop, and a later success does not clear the failure.
        if (!ok)
            result = oid == OID_PNP_ADD_WAKE_UP_PATTERN ? STATUS_INSUFFICIENT_RESOURCES : NDIS_STATUS_NOT_ACCEPTED;
    }
    return result;
}
} // namespace

// NDIS_PM_PACKET_PATTERN head: priority, reserved, mask size, pattern
// offset, pattern size, pattern flags. Mask behind the head, pattern at its
// offset; both inside the buffer, summed without 32-bit wrap.
NDIS_STATUS MpCheckWakePattern(const UCHAR *buffer, ULONG length, ULONG *bytesNeeded)
{
    // The head must be complete before its size and offset words are read.
    if (length < WAKE_PATTERN_HEAD) {
        *bytesNeeded = WAKE_PATTERN_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // For mask size 4, offset 28 and pattern size 20, the mask ends at 28 and the pattern at 48,
    // so 48 bytes are needed and a 40-byte buffer fails.
    ULONGLONG maskEnd = ULONGLONG{WAKE_PATTERN_HEAD} + rd32(buffer + 8);
    ULONGLONG patternEnd = ULONGLONG{rd32(buffer + 12)} + rd32(buffer + 16);
    ULONGLONG need = patternEnd > maskEnd ? patternEnd : maskEnd;
    // An offset of 0xFFFFFFFF with size 2 gives 0x100000001, which would wrap to 1 in 32 bits and
    // pass. The sum may not fit the caller's ULONG, so the reported need is capped.
    if (need > length) {
        *bytesNeeded = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(need);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetInformation(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                             ULONG *bytesNeeded)
{
    *bytesRead = 0;
    *bytesNeeded = 0;
    MpDbgTraceOid(port->Adapter, oid, 2);
    // Handlers are tried in turn, and a station port's StaCcxSetOid goes first.
    // NDIS_STATUS_INVALID_OID from it means "not mine" and lets the search go on; any other
    // status, failures included, is final. Other port types start with that value and go straight
    // to the switch.
    NDIS_STATUS status = port->PortType == MP_PORT_TYPE_EXTSTA
                             ? StaCcxSetOid(port, oid, buffer, length, bytesRead, bytesNeeded)
                             : NDIS_STATUS_INVALID_OID;
    if (status != NDIS_STATUS_INVALID_OID)
        return status;
    *bytesRead = *bytesNeeded = 0;
    const auto *b = static_cast<const UCHAR *>(buffer);
    MP_ADAPTER *adapter = port->Adapter;
    switch (oid) {
    case OID_GEN_CURRENT_PACKET_FILTER: return set_packet_filter(port, b, length, bytesRead, bytesNeeded);
    case OID_GEN_CURRENT_LOOKAHEAD:
        if (length < 4) {
            *bytesNeeded = 4;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        adapter->CurrentLookahead = rd32(b);
        *bytesRead = 4;
        return NDIS_STATUS_SUCCESS;
    case OID_802_3_MULTICAST_LIST:
    case OID_DOT11_MULTICAST_LIST: return set_multicast_list(adapter, b, length, bytesRead, bytesNeeded);
    case OID_PNP_SET_POWER: return MpSetPower(adapter, buffer, length, bytesRead, bytesNeeded);
    case OID_PNP_ADD_WAKE_UP_PATTERN:
    case OID_PNP_REMOVE_WAKE_UP_PATTERN: return set_wake_pattern(port, oid, b, length, bytesNeeded);
    case OID_PNP_ENABLE_WAKE_UP:
        if (!wyn_hw_wow_enabled(port->HwDevice))
            return NDIS_STATUS_NOT_SUPPORTED;
        if (length < 4) {
            *bytesNeeded = 4;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        wyn_hw_set_wake_events(port->HwDevice, rd32(b));
        return NDIS_STATUS_SUCCESS;
    case OID_PM_PARAMETERS:
        if (length < 20) {
            *bytesNeeded = 20;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        {
            NDIS_PM_PARAMETERS pm;
            std::memcpy(&pm, buffer, sizeof pm);
            return wyn_hw_set_pm_parameters(port->HwDevice, &pm);
        }
    case OID_PM_ADD_WOL_PATTERN:
    case OID_PM_REMOVE_WOL_PATTERN:
    case OID_PM_ADD_PROTOCOL_OFFLOAD:
    case OID_PM_REMOVE_PROTOCOL_OFFLOAD: {
        bool offload = oid == OID_PM_ADD_PROTOCOL_OFFLOAD || oid == OID_PM_REMOVE_PROTOCOL_OFFLOAD;
        // Offloads depend on their own capability bit and patterns on wake-on-WLAN being enabled;
        // neither test stands in for the other.
        if (offload ? !wyn_hw_wow_cap_bit20(port->HwDevice) : !wyn_hw_wow_enabled(port->HwDevice))
            return NDIS_STATUS_NOT_SUPPORTED;
        // Same keep-connection rule as in set_wake_pattern, again ahead of the length check.
        if (oid == OID_PM_REMOVE_WOL_PATTERN && Port11IsConnected(port) && adapter->KeepConnectionWord)
            return NDIS_STATUS_SUCCESS;
        // Both removals carry just one 32-bit word, hence 4.
        ULONG minimum = oid == OID_PM_ADD_WOL_PATTERN ? 196 : oid == OID_PM_ADD_PROTOCOL_OFFLOAD ? 240 : 4;
        if (length < minimum) {
            *bytesNeeded = minimum;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        // The patterns are kept in the station's part of the port, which a
        // P2P client in station mode does not have.
        if (!offload && port->PortType != MP_PORT_TYPE_EXTSTA)
            return STATUS_INVALID_PARAMETER;
        switch (oid) {
        case OID_PM_ADD_WOL_PATTERN: return Sta11AddWolPatterns(port, buffer, length, bytesRead, bytesNeeded);
        case OID_PM_REMOVE_WOL_PATTERN: return Sta11RemoveWolPattern(port, rd32(b));
        case OID_PM_ADD_PROTOCOL_OFFLOAD:
            return wyn_hw_add_protocol_offload(port->HwDevice, buffer, length, bytesRead, bytesNeeded);
        // Only OID_PM_REMOVE_PROTOCOL_OFFLOAD can get here, as the outer case admits four OIDs and
        // three are named above.
        default:
            *bytesRead = 4;
            return wyn_hw_wow_remove_offload(port->HwDevice, rd32(b));
        }
    }
    case OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED:
        return MpSetPowerMgmtAutoEnabled(port, buffer, length, bytesRead, bytesNeeded);
    default: break;
    }
    // From here a handler returns nonzero when it took the OID and leaves its result in status;
    // zero passes the request on.
    if (MpSetWfdOid(port, oid, buffer, length, bytesRead, bytesNeeded, &status))
        return status;
    // The handler gets the address of a copy, so if it changes the pointer, the private handler
    // below still receives the port the request came in on.
    MP_PORT *current = port;
    if (MpSetDot11Oid(&current, oid, buffer, length, bytesRead, bytesNeeded, &status))
        return status;
    // Last in the chain, so its status is the answer for an OID nobody else took.
    return MpSetPrivateOid(port, oid, buffer, length, bytesRead, bytesNeeded);
}
