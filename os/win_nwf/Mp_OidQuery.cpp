// Query OIDs: the switch's frame, the general, 802.3-style, PnP and
// power-management answers, the counters, method requests and the list of
// supported OIDs.
#include "os/win_nwf/Mp_OidQuery.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_channel.h"
#include "platform/ndis_miniport.h"
#include "umac/ieee80211_vap.h"
#include "lmac/wyn_dev.h"

namespace {
constexpr ULONG FRAME_BUFFER_SIZE = 2342;
constexpr ULONG MEDIUM_NATIVE_80211 = 0x10;
constexpr ULONG PHYSICAL_MEDIUM_NATIVE_80211 = 9;
constexpr ULONG LOOKAHEAD = 220;
constexpr ULONG MAX_FRAME_SIZE = 2318;
constexpr ULONG VENDOR_DRIVER_VERSION = 0x00FFFFFF;
constexpr ULONG MAC_OPTIONS = 0x4D;
constexpr ULONG LINK_STATE_SIZE = 40;
constexpr ULONG STATISTICS_SIZE = 152;
// Tells NDIS which counters of the statistics record are valid, so it has to be kept in step with
// the fields query_statistics fills.
constexpr ULONG STATISTICS_FLAGS = 0x471;
constexpr ULONG PM_HW_CAPS_SIZE = 60;
constexpr ULONG PROTOCOL_OFFLOAD_SIZE = 240;
// Seven letters and the terminating zero fill the array exactly. The query answers with sizeof, so
// the zero is part of the reply.
constexpr char VENDOR_DESCRIPTION[8] = "Wynvale";

// Offsets of the counters in the PHY and vap statistics records.
constexpr ULONG PHY_TX_OK = 16;
constexpr ULONG PHY_TX_ERROR = 24;
constexpr ULONG PHY_RX_OK = 72;
constexpr ULONG PHY_RX_ERROR = 144;
// Equal to PHY_RX_ERROR in value but meant for the other kind of record. Vap offsets go only to
// sum_vap, PHY offsets only to sum_phys.
constexpr ULONG VAP_TX_ERROR = 144;
constexpr ULONG VAP_RX_ERROR = 152;

// A missing record counts as zero, so the sums need no null checks of their own.
ULONGLONG record64(const UCHAR *record, ULONG offset) { return record ? ieee80211_stat64_get(record, offset) : 0; }

// The sum of one counter over every PHY; an HT PHY sums every mode that
// maps to it.
ULONGLONG sum_phys(MP_ADAPTER *adapter, ieee80211com *ic, ULONG offset)
{
    ULONGLONG sum = 0;
    for (ULONG id = 0; id < adapter->PhyCount && id < MP_MAX_PHYS; ++id) {
        // Any PHY but the HT one has a single mode, found through PhyModeOfId, and adds just that
        // record.
        if (adapter->PhyTypes[id] != 7) {
            sum += record64(wlan_get_phy_stats(ic, adapter->PhyModeOfId[id]), offset);
            continue;
        }
        // The reverse table is searched because several modes can share the HT PHY. If modes 5 and
        // 6 both map to id 2, both records are added for id 2.
        for (ULONG mode = 0; mode < MP_MAX_PHYS; ++mode)
            if (adapter->PhyIdOfMode[mode] == static_cast<LONG>(id))
                sum += record64(wlan_get_phy_stats(ic, mode), offset);
    }
    return sum;
}

ULONGLONG sum_vap(ieee80211vap *vap, ULONG offset)
{
    if (!vap)
        return 0;
    // The vap's counters are split over two records, index 0 and 1, and the total needs both.
    return record64(wlan_get_vap_stats(vap, 0), offset) + record64(wlan_get_vap_stats(vap, 1), offset);
}

NDIS_STATUS query_link_state(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    // When the buffer is too short, s holds the status to return and nothing has been written to
    // the buffer by this function.
    if (MpQueryShort(q, LINK_STATE_SIZE, LINK_STATE_SIZE, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONGLONG rx = 0, tx = 0;
    // Without a vap both speeds stay 0, but the link is still reported as connected.
    if (port->Vap)
        wlan_vap_get_link_speed(port->Vap, &rx, &tx);
    std::memset(q->Buffer, 0, LINK_STATE_SIZE);
    MpPutObjectHeader(q->Buffer, LINK_STATE_SIZE);
    MpPut32(q->Buffer + 4, 1); // connected
    MpPut32(q->Buffer + 8, 2); // full duplex
    // The transmit speed comes first in the record, while wlan_vap_get_link_speed fills the
    // receive speed first. Bytes 12 to 15 are padding that keeps the two 64-bit speeds aligned.
    MpPut64(q->Buffer + 16, tx);
    MpPut64(q->Buffer + 24, rx);
    *q->Written = LINK_STATE_SIZE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS query_multicast_list(MP_ADAPTER *adapter, MP_QUERY *q)
{
    // Limits the count to the capacity constant, so the copy below cannot run past it whatever the
    // stored count says.
    ULONG count = adapter->MulticastAddressCount < MP_MAX_MCAST_LIST ? adapter->MulticastAddressCount
                                                                     : MP_MAX_MCAST_LIST;
    // Six bytes an address, so three addresses need 18 bytes. An empty list needs 0 and succeeds
    // even without a buffer, because the copy is skipped.
    ULONG size = count * 6;
    if (q->Length < size) {
        *q->Needed = size;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (size)
        std::memcpy(q->Buffer, adapter->MulticastAddressList, size);
    *q->Written = size;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS query_statistics(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, STATISTICS_SIZE, STATISTICS_SIZE, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    MP_ADAPTER *adapter = port->Adapter;
    ieee80211com *ic = port->Ic;
    // Clears the whole record, so the counters not written below read as zero.
    std::memset(q->Buffer, 0, STATISTICS_SIZE);
    MpPutObjectHeader(q->Buffer, STATISTICS_SIZE);
    MpPut32(q->Buffer + 4, STATISTICS_FLAGS);
    // Computed once because the same sum is reported both as discards and as errors.
    ULONGLONG rxErrors = ic ? sum_phys(adapter, ic, PHY_RX_ERROR) + sum_vap(port->Vap, VAP_RX_ERROR) : 0;
    MpPut64(q->Buffer + 8, rxErrors);                                      // ifInDiscards
    MpPut64(q->Buffer + 16, rxErrors);                                     // ifInErrors
    MpPut64(q->Buffer + 32, ic ? sum_phys(adapter, ic, PHY_RX_OK) : 0);    // ifHCInUcastPkts
    MpPut64(q->Buffer + 64, ic ? sum_phys(adapter, ic, PHY_TX_OK) : 0);    // ifHCOutUcastPkts
    MpPut64(q->Buffer + 88, (ic ? sum_phys(adapter, ic, PHY_TX_ERROR) : 0) + sum_vap(port->Vap, VAP_TX_ERROR)); // ifOutErrors
    *q->Written = STATISTICS_SIZE;
    return NDIS_STATUS_SUCCESS;
}
} // namespace

// The last stop of query_general. The invalid-OID answer for an unknown code is what lets
// MpQueryInformation go on to the 802.11 and private handlers, so it must not become another
// error.
NDIS_STATUS MpQueryStatistics(MP_PORT *port, NDIS_OID oid, MP_QUERY *q)
{
    MP_ADAPTER *adapter = port->Adapter;
    ieee80211com *ic = port->Ic;
    ULONGLONG v = 0;
    switch (oid) {
    case OID_GEN_XMIT_OK: v = ic ? sum_phys(adapter, ic, PHY_TX_OK) : 0; break;
    case OID_GEN_RCV_OK: v = ic ? sum_phys(adapter, ic, PHY_RX_OK) : 0; break;
    case OID_GEN_XMIT_ERROR: v = (ic ? sum_phys(adapter, ic, PHY_TX_ERROR) : 0) + sum_vap(port->Vap, VAP_TX_ERROR); break;
    case OID_GEN_RCV_ERROR: v = (ic ? sum_phys(adapter, ic, PHY_RX_ERROR) : 0) + sum_vap(port->Vap, VAP_RX_ERROR); break;
    // PHY errors only; the general receive error count above adds the vap's errors to them.
    case OID_GEN_RCV_CRC_ERROR: v = ic ? sum_phys(adapter, ic, PHY_RX_ERROR) : 0; break;
    case OID_GEN_RCV_NO_BUFFER: v = 0; break;
    case OID_GEN_STATISTICS: return query_statistics(port, q);
    default: return NDIS_STATUS_INVALID_OID;
    }
    // The value is kept in q and not in the local v, because MpQueryInformation copies from Source
    // after this function has returned. All eight bytes are offered, so a 4-byte buffer is refused
    // with 8 as the needed length.
    q->Value64 = v;
    q->Source = &q->Value64;
    q->SourceLength = 8;
    return NDIS_STATUS_SUCCESS;
}

namespace {
// A case answers in one of two ways. It may set Source and SourceLength and leave the length check
// and copy to MpQueryInformation, or it may write the buffer and *Written itself. In the second
// case SourceLength must stay zero, or the common copy would overwrite the answer.
NDIS_STATUS query_general(MP_PORT *port, NDIS_OID oid, MP_QUERY *q)
{
    MP_ADAPTER *adapter = port->Adapter;
    NDIS_STATUS s;
    switch (oid) {
    case OID_GEN_SUPPORTED_LIST: {
        ULONG count = 0;
        // Points at the constant table, so nothing is copied until the caller's length has been
        // checked. The full list takes 1268 bytes.
        q->Source = MpGetSupportedOidList(&count);
        q->SourceLength = count * sizeof(ULONG);
        return NDIS_STATUS_SUCCESS;
    }
    case OID_GEN_HARDWARE_STATUS: return MpStage32(q, 0);
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE: return MpStage32(q, MEDIUM_NATIVE_80211);
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_CURRENT_LOOKAHEAD: return MpStage32(q, LOOKAHEAD);
    case OID_GEN_MAXIMUM_FRAME_SIZE: return MpStage32(q, MAX_FRAME_SIZE);
    case OID_GEN_LINK_SPEED: {
        ULONGLONG rx = 0, tx = 0;
        if (port->Vap)
            wlan_vap_get_link_speed(port->Vap, &rx, &tx);
        // This OID counts in units of 100 bit/s: a receive speed of 54000000 is reported as
        // 540000. Without a vap the answer is 0.
        return MpStage32(q, static_cast<ULONG>(rx / 100));
    }
    // The space is the number of descriptors times the size of a frame buffer, so 512 descriptors
    // would give 1199104 bytes.
    case OID_GEN_TRANSMIT_BUFFER_SPACE: return MpStage32(q, adapter->NumTxDescriptors * FRAME_BUFFER_SIZE);
    case OID_GEN_RECEIVE_BUFFER_SPACE: return MpStage32(q, adapter->NumRxBuffers * FRAME_BUFFER_SIZE);
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE: return MpStage32(q, FRAME_BUFFER_SIZE);
    case OID_GEN_VENDOR_ID:
        // Answers with the first four bytes of the port's current address, so the reply follows a
        // change of that address.
        q->Source = port->CurrentMacAddress;
        q->SourceLength = 4;
        return NDIS_STATUS_SUCCESS;
    case OID_GEN_VENDOR_DESCRIPTION:
        q->Source = VENDOR_DESCRIPTION;
        q->SourceLength = sizeof VENDOR_DESCRIPTION;
        return NDIS_STATUS_SUCCESS;
    case OID_GEN_VENDOR_DRIVER_VERSION: return MpStage32(q, VENDOR_DRIVER_VERSION);
    case OID_GEN_DRIVER_VERSION:
        // The major version is in the high byte and the minor in the low one: 0x061E is 6.30 and
        // 0x0614 is 6.20. The reply is two bytes long, unlike the 32-bit answers around it.
        return MpStage32(q, NdisGetVersion() >= MP_NDIS_VERSION_6_30 ? 0x061E : 0x0614, 2);
    case OID_GEN_MAC_OPTIONS: return MpStage32(q, MAC_OPTIONS);
    // Zero is NDIS's "connected". The answer does not depend on an association, which agrees with
    // the state query_link_state reports.
    case OID_GEN_MEDIA_CONNECT_STATUS: return MpStage32(q, 0);
    case OID_GEN_SUPPORTED_GUIDS: return NDIS_STATUS_NOT_SUPPORTED;
    case OID_GEN_PHYSICAL_MEDIUM: return MpStage32(q, PHYSICAL_MEDIUM_NATIVE_80211);
    case OID_GEN_TRANSMIT_QUEUE_LENGTH: return MpStage32(q, MpSendQueueDepth(adapter));
    case OID_802_3_PERMANENT_ADDRESS:
    case OID_DOT11_PERMANENT_ADDRESS:
        // The hardware address, not the one in use. For a port made by MpCreateMacHandler it is
        // copied from the vap at creation.
        q->Source = port->HwMacAddress;
        q->SourceLength = 6;
        return NDIS_STATUS_SUCCESS;
    case OID_802_3_CURRENT_ADDRESS:
    case OID_DOT11_CURRENT_ADDRESS:
    case OID_DOT11_MAC_ADDRESS:
        q->Source = port->CurrentMacAddress;
        q->SourceLength = 6;
        return NDIS_STATUS_SUCCESS;
    case OID_802_3_MAXIMUM_LIST_SIZE:
    case OID_DOT11_MAXIMUM_LIST_SIZE: return MpStage32(q, MP_MAX_MCAST_LIST);
    case OID_GEN_CURRENT_PACKET_FILTER:
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_INVALID_LENGTH))
            return s;
        return MpWrite32(q, port->PacketFilter);
    case OID_GEN_LINK_STATE: return query_link_state(port, q);
    case OID_802_3_MULTICAST_LIST:
    case OID_DOT11_MULTICAST_LIST: return query_multicast_list(adapter, q);
    case OID_PNP_CAPABILITIES:
        return MpQueryPnpCapabilities(adapter, q->Buffer, q->Length, q->Written, q->Needed);
    case OID_PNP_QUERY_POWER: {
        if (MpQueryShort(q, 4, 4, &s, NDIS_STATUS_INVALID_LENGTH))
            return s;
        // Here the buffer carries input: the device power state NDIS intends to enter. States 1 to
        // 4, D0 to D3, are accepted and nothing is written back; 0 or 5 is invalid data.
        ULONG state = MpGet32(q->Buffer);
        return state >= 1 && state <= 4 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
    }
    case OID_PNP_ENABLE_WAKE_UP:
        // Wake-up queries are refused as unsupported while wake on wireless is off, rather than
        // answered with empty capabilities.
        if (!wyn_hw_wow_enabled(adapter->HwDevice))
            return NDIS_STATUS_NOT_SUPPORTED;
        return MpStage32(q, wyn_hw_get_wow_caps(adapter->HwDevice));
    case OID_PM_HARDWARE_CAPABILITIES:
        if (MpQueryShort(q, PM_HW_CAPS_SIZE, PM_HW_CAPS_SIZE, &s, NDIS_STATUS_BUFFER_OVERFLOW))
            return s;
        wyn_hw_get_pm_capabilities_v2(adapter->HwDevice, q->Buffer);
        *q->Written = PM_HW_CAPS_SIZE;
        return NDIS_STATUS_SUCCESS;
    case OID_PM_PARAMETERS:
        return wyn_hw_get_pm_wake_caps(adapter->HwDevice, q->Buffer, q->Length, q->Written, q->Needed);
    case OID_PM_WOL_PATTERN_LIST:
        if (!wyn_hw_wow_enabled(adapter->HwDevice))
            return NDIS_STATUS_NOT_SUPPORTED;
        // Only a station port keeps patterns.
        if (port->PortType != MP_PORT_TYPE_EXTSTA)
            return STATUS_INVALID_PARAMETER;
        return Sta11EnumerateWolPatterns(port, q->Buffer, q->Length, q->Written, q->Needed);
    case MP_OID_WOW_STATUS:
        if (!wyn_hw_wow_enabled(adapter->HwDevice))
            return NDIS_STATUS_NOT_SUPPORTED;
        return MpStage32(q, wyn_hw_wow_get_status(adapter->HwDevice));
    default:
        // Counters are tried last, and their invalid-OID answer passes through to the caller.
        return MpQueryStatistics(port, oid, q);
    }
}
} // namespace

NDIS_STATUS MpQueryInformation(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesWritten,
                               ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesNeeded = 0;
    MpDbgTraceOid(port->Adapter, oid, 0);
    // Without a buffer the length is treated as 0 whatever the caller claimed. The length checks
    // then report the needed size instead of writing through a null pointer.
    if (!buffer)
        length = 0;
    if (port->PortType == MP_PORT_TYPE_EXTSTA) {
        // A station port offers the OID to the CCX handler first, and any answer other than
        // "invalid OID" is final. The two counts are cleared again afterwards, since the failed
        // attempt may have changed them.
        NDIS_STATUS s = MpCcxQueryOid(port, oid, buffer, length, bytesWritten, bytesNeeded);
        if (s != NDIS_STATUS_INVALID_OID)
            return s;
        *bytesWritten = 0;
        *bytesNeeded = 0;
    }
    // Zeroing matters: a SourceLength of 0 means that no handler has staged an answer.
    MP_QUERY q{};
    q.Buffer = static_cast<UCHAR *>(buffer);
    q.Length = length;
    q.Written = bytesWritten;
    q.Needed = bytesNeeded;
    // The three handlers are tried in turn and the first one that knows the OID decides. A real
    // error, such as a short buffer, also ends the search, so an OID served by two handlers is
    // answered by the earlier one.
    NDIS_STATUS status = query_general(port, oid, &q);
    if (status == NDIS_STATUS_INVALID_OID)
        status = MpQuery80211(port, oid, &q);
    if (status == NDIS_STATUS_INVALID_OID)
        status = MpQueryPrivateOid(port, oid, &q);
    // Success without a staged source means the handler has filled the buffer and the written
    // count itself, or had nothing to return.
    if (status != NDIS_STATUS_SUCCESS || !q.SourceLength)
        return status;
    // The one length check for all staged answers. A 6-byte address asked for with a 4-byte buffer
    // copies nothing and reports 6 as needed.
    if (q.SourceLength > length) {
        *bytesNeeded = q.SourceLength;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The source may lie inside q itself, as the counters do, so the copy has to happen before
    // this function returns.
    std::memcpy(buffer, q.Source, q.SourceLength);
    *bytesWritten = q.SourceLength;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpMethodRequest(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG inputLength, ULONG outputLength,
                            ULONG, ULONG *bytesWritten, ULONG *bytesRead, ULONG *bytesNeeded)
{
    *bytesWritten = 0;
    *bytesRead = 0;
    *bytesNeeded = 0;
    // The last argument sets method requests apart in the trace; MpQueryInformation passes 0.
    MpDbgTraceOid(port->Adapter, oid, 1);
    // Without a buffer both lengths become 0, so the handlers below are not told of room that does
    // not exist.
    if (!buffer)
        inputLength = outputLength = 0;
    MP_ADAPTER *adapter = port->Adapter;
    switch (oid) {
    case OID_DOT11_RESET_REQUEST:
    case MP_OID_PRIVATE_RESET:
        // Mind the order: this handler takes the read count before the written count, while the
        // NIC-specific extension below takes them the other way round. The types are the same, so
        // the compiler would not notice a swap.
        return MpResetRequest(port, buffer, inputLength, outputLength, bytesRead, bytesWritten, bytesNeeded);
    case OID_DOT11_NIC_SPECIFIC_EXTENSION:
        return MpNicSpecificExtensionRequest(port, buffer, inputLength, outputLength, bytesWritten, bytesRead,
                                             bytesNeeded);
    case OID_DOT11_RECV_SENSITIVITY_LIST:
        return MpQueryRecvSensitivityList(port, buffer, inputLength, outputLength, bytesWritten, bytesNeeded);
    case OID_DOT11_ENUM_BSS_LIST:
        // Only the output length is passed on, so the handler is not told how much input there is.
        return MpQueryEnumBssList(port, buffer, outputLength, bytesWritten, bytesNeeded);
    case OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST:
    case OID_DOT11_WFD_SEND_INVITATION_REQUEST:
    case OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST:
        // Only the input length and the read count are passed on. The written count keeps the zero
        // set above.
        return MpWfdSendMethod(port, oid, buffer, inputLength, bytesRead, bytesNeeded);
    case OID_PM_GET_PROTOCOL_OFFLOAD:
        // The capability is checked before the lengths, so an adapter without it answers "not
        // supported" even to a short buffer.
        if (!wyn_hw_wow_cap_bit20(adapter->HwDevice))
            return NDIS_STATUS_NOT_SUPPORTED;
        // The entry is written back over the request: the output must hold it too.
        if (inputLength < PROTOCOL_OFFLOAD_SIZE || outputLength < PROTOCOL_OFFLOAD_SIZE) {
            *bytesNeeded = PROTOCOL_OFFLOAD_SIZE;
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        {
            // The written count is not among the arguments, so it is set here, and only on
            // success. A failed call keeps it at zero.
            NDIS_STATUS s =
                wyn_hw_get_protocol_offload(adapter->HwDevice, buffer, inputLength, bytesRead, bytesNeeded);
            if (s == NDIS_STATUS_SUCCESS)
                *bytesWritten = PROTOCOL_OFFLOAD_SIZE;
            return s;
        }
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

namespace {
// The 317 OIDs NDIS is told of (1268 bytes). First every OID a request may
// carry to the adapter as itself: the queries, methods and sets and the
// handlers they reach, the requests the request entry routes before any
// port, the ones the soft-AP and Wi-Fi Direct ports answer themselves, the
// station's CCX OIDs, and the published OIDs the trace names (the protocol
// options among them, which no dispatcher answers). Then the inner requests
// the NIC-specific extension serves on every port and those it hands to the
// private set handlers: they arrive wrapped, and as requests of their own
// they get the dispatchers' default answer.
const NDIS_OID kSupportedOids[] = {
    // General, 802.3-style and power-management queries, and the method requests.
    OID_GEN_SUPPORTED_LIST,
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_GEN_DRIVER_VERSION,
    OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_MAC_OPTIONS,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_SUPPORTED_GUIDS,
    OID_GEN_PHYSICAL_MEDIUM,
    OID_GEN_TRANSMIT_QUEUE_LENGTH,
    OID_802_3_PERMANENT_ADDRESS,
    OID_DOT11_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_DOT11_CURRENT_ADDRESS,
    OID_DOT11_MAC_ADDRESS,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_DOT11_MAXIMUM_LIST_SIZE,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_LINK_STATE,
    OID_802_3_MULTICAST_LIST,
    OID_DOT11_MULTICAST_LIST,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_GEN_RCV_CRC_ERROR,
    OID_GEN_STATISTICS,
    OID_PNP_CAPABILITIES,
    OID_PNP_QUERY_POWER,
    OID_PNP_ENABLE_WAKE_UP,
    OID_PM_HARDWARE_CAPABILITIES,
    OID_PM_PARAMETERS,
    OID_PM_WOL_PATTERN_LIST,
    MP_OID_WOW_STATUS,
    OID_DOT11_RESET_REQUEST,
    0xFF80000C,
    OID_DOT11_NIC_SPECIFIC_EXTENSION,
    OID_DOT11_RECV_SENSITIVITY_LIST,
    OID_DOT11_ENUM_BSS_LIST,
    OID_PM_GET_PROTOCOL_OFFLOAD,
    // Native 802.11 and Wi-Fi Direct queries.
    OID_DOT11_MPDU_MAX_LENGTH,
    OID_DOT11_OPERATION_MODE_CAPABILITY,
    OID_DOT11_CURRENT_OPERATION_MODE,
    OID_DOT11_ATIM_WINDOW,
    OID_DOT11_NIC_POWER_STATE,
    OID_DOT11_OPTIONAL_CAPABILITY,
    OID_DOT11_CURRENT_OPTIONAL_CAPABILITY,
    OID_DOT11_STATION_ID,
    OID_DOT11_CF_POLLABLE,
    OID_DOT11_OPERATIONAL_RATE_SET,
    OID_DOT11_BEACON_PERIOD,
    OID_DOT11_DTIM_PERIOD,
    OID_DOT11_RTS_THRESHOLD,
    OID_DOT11_FRAGMENTATION_THRESHOLD,
    OID_DOT11_SHORT_RETRY_LIMIT,
    OID_DOT11_LONG_RETRY_LIMIT,
    OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME,
    OID_DOT11_MAX_RECEIVE_LIFETIME,
    OID_DOT11_CURRENT_REG_DOMAIN,
    OID_DOT11_TEMP_TYPE,
    OID_DOT11_DIVERSITY_SUPPORT,
    OID_DOT11_CURRENT_TX_POWER_LEVEL,
    OID_DOT11_CURRENT_CHANNEL,
    OID_DOT11_CURRENT_FREQUENCY,
    OID_DOT11_CCA_MODE_SUPPORTED,
    OID_DOT11_CURRENT_CCA_MODE,
    OID_DOT11_ED_THRESHOLD,
    OID_DOT11_FREQUENCY_BANDS_SUPPORTED,
    OID_DOT11_RF_USAGE,
    OID_DOT11_MAX_MAC_ADDRESS_STATES,
    OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED,
    OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED,
    OID_DOT11_MULTI_DOMAIN_CAPABILITY,
    OID_DOT11_COUNTRY_STRING,
    OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING,
    OID_DOT11_SUPPORTED_COUNTRY_OR_REGION_STRING,
    OID_DOT11_SHORT_PREAMBLE_OPTION_IMPLEMENTED,
    OID_DOT11_PBCC_OPTION_IMPLEMENTED,
    OID_DOT11_ERP_PBCC_OPTION_IMPLEMENTED,
    OID_DOT11_ERP_PBCC_OPTION_ENABLED,
    OID_DOT11_DSSS_OFDM_OPTION_IMPLEMENTED,
    OID_DOT11_DSSS_OFDM_OPTION_ENABLED,
    OID_DOT11_SHORT_SLOT_TIME_OPTION_IMPLEMENTED,
    OID_DOT11_SHORT_SLOT_TIME_OPTION_ENABLED,
    OID_DOT11_WPS_ENABLED,
    OID_DOT11_CIPHER_DEFAULT_KEY_ID,
    OID_DOT11_UNICAST_USE_GROUP_ENABLED,
    OID_DOT11_HARDWARE_PHY_STATE,
    OID_DOT11_CURRENT_PHY_ID,
    OID_DOT11_MEDIA_STREAMING_ENABLED,
    OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD,
    OID_DOT11_HIDDEN_NETWORK_ENABLED,
    OID_DOT11_SAFE_MODE_ENABLED,
    OID_DOT11_DESIRED_BSS_TYPE,
    OID_DOT11_AUTO_CONFIG_ENABLED,
    OID_DOT11_POWER_MGMT_REQUEST,
    OID_DOT11_EXCLUDE_UNENCRYPTED,
    OID_DOT11_QOS_PARAMS,
    OID_DOT11_EXTSTA_CAPABILITY,
    OID_DOT11_IBSS_PARAMS,
    OID_DOT11_AVAILABLE_CHANNEL_LIST,
    OID_DOT11_AVAILABLE_FREQUENCY_LIST,
    OID_DOT11_POWER_MGMT_MODE_STATUS,
    OID_DOT11_SUPPORTED_PHY_TYPES,
    OID_DOT11_SUPPORTED_POWER_LEVELS,
    OID_DOT11_SUPPORTED_TX_ANTENNA,
    OID_DOT11_SUPPORTED_RX_ANTENNA,
    OID_DOT11_DIVERSITY_SELECTION_RX,
    OID_DOT11_REG_DOMAINS_SUPPORT_VALUE,
    OID_DOT11_SUPPORTED_DATA_RATES_VALUE,
    OID_DOT11_DESIRED_PHY_LIST,
    OID_DOT11_ACTIVE_PHY_LIST,
    OID_DOT11_DESIRED_SSID_LIST,
    OID_DOT11_DESIRED_BSSID_LIST,
    OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST,
    OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
    OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
    OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
    OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR,
    OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR,
    OID_DOT11_PRIVACY_EXEMPTION_LIST,
    OID_DOT11_PMKID_LIST,
    OID_DOT11_DATA_RATE_MAPPING_TABLE,
    OID_DOT11_ENUM_ASSOCIATION_INFO,
    OID_DOT11_STATISTICS,
    OID_DOT11_ADDITIONAL_IE,
    OID_DOT11_ENUM_PEER_INFO,
    OID_DOT11_WFD_ENUM_DEVICE_LIST,
    OID_DOT11_WFD_GET_DIALOG_TOKEN,
    OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL,
    // Private queries.
    OID_WYN_PREPARE_OS_SHUTDOWN,
    0xFF000003, 0xFF000009, 0xFF00000A, 0xFF000011, 0xFF000013, 0xFF000016, 0xFF00001C, 0xFF000022,
    0xFF00001D, 0xFF00001F, 0xFF000020, 0xFF000023, 0xFF00003F, 0xFF000040, 0xFF000042, 0xFF000043,
    0xFF000044, 0xFF000047, 0xFF000050, 0xFF000051, 0xFF000052, 0xFF000061, 0xFF000080, 0xFF000081,
    0xFF000082, 0xFF000083, 0xFF100018, 0xFF100102, 0xFF100103, 0xFF210004, 0xFF220000, 0xFF400020,
    0xFF500000, 0xFF500001, 0xFF500002, 0xFF500004, 0xFF500005, 0xFF500006, 0xFF500009, 0xFF50000A,
    0xFF50000B, 0xFF500010, 0xFF500011, 0xFF500012, 0xFF500013, 0xFF500014, 0xFF500015, 0xFF600001,
    0xFFA30010, 0xFFA30011, 0xFFB00004, 0xFFB00005, 0xFFB00009, 0xFFA50030, 0xFFA50031, 0xFFA31001,
    0xFFA31002, 0xFFA31003, 0xFFA31004, 0xFFA31005, 0xFFA31009, 0xFFA3100A,
    OID_PM_ADD_PROTOCOL_OFFLOAD,
    0xFFA3100C, 0xFFA3100E, 0xFFA3100F, 0xFFA31010, 0xFFA31011, 0xFFA31012,
    OID_PM_REMOVE_PROTOCOL_OFFLOAD,
    0xFFA31013, 0xFFA3101E, 0xFFA3101A, 0xFFA3101D, 0xFF800003, 0xFF800004, 0xFF800009, 0xFF80000E,
    0xFF80000F, 0xFF800100,
    // Sets the set dispatch handles itself.
    MP_OID_STATION_ATTRIBUTES,
    OID_PNP_SET_POWER,
    OID_PNP_ADD_WAKE_UP_PATTERN,
    OID_PNP_REMOVE_WAKE_UP_PATTERN,
    OID_PM_ADD_WOL_PATTERN,
    OID_PM_REMOVE_WOL_PATTERN,
    OID_DOT11_POWER_MGMT_MODE_AUTO_ENABLED,
    OID_DOT11_OFFLOAD_NETWORK_LIST,
    // Native 802.11 sets.
    OID_DOT11_CIPHER_DEFAULT_KEY,
    OID_DOT11_SCAN_REQUEST,
    OID_DOT11_FLUSH_BSS_LIST,
    OID_DOT11_CONNECT_REQUEST,
    OID_DOT11_CIPHER_KEY_MAPPING_KEY,
    OID_DOT11_DISCONNECT_REQUEST,
    OID_DOT11_ASSOCIATION_PARAMS,
    OID_DOT11_PORT_STATE_NOTIFICATION,
    OID_DOT11_START_AP_REQUEST,
    OID_DOT11_DISASSOCIATE_PEER_REQUEST,
    OID_DOT11_WFD_START_GO_REQUEST,
    // Wi-Fi Direct sets.
    OID_DOT11_WFD_DEVICE_CAPABILITY,
    OID_DOT11_WFD_GROUP_OWNER_CAPABILITY,
    OID_DOT11_WFD_DEVICE_INFO,
    OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST,
    OID_DOT11_WFD_DISCOVER_REQUEST,
    OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY,
    OID_DOT11_WFD_ADDITIONAL_IE,
    OID_DOT11_WFD_FLUSH_DEVICE_LIST,
    OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST,
    OID_DOT11_WFD_SEND_INVITATION_REQUEST,
    OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST,
    OID_DOT11_WFD_STOP_DISCOVERY,
    OID_DOT11_WFD_DESIRED_GROUP_ID,
    OID_DOT11_WFD_GROUP_START_PARAMETERS,
    OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST,
    OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST,
    OID_DOT11_WFD_GROUP_JOIN_PARAMETERS,
    // Private sets.
    0xFF30000A, 0xFF500003, 0xFF00002F, 0xFF000034, 0xFF000035, 0xFF000036, 0xFF000060, 0xFF000062,
    0xFF300003, 0xFF300005, 0xFF500016, 0xFF600002, 0xFF800005, 0xFF800006, 0xFF800007, 0xFF800008,
    0xFF80000A, 0xFF80000B, 0xFF80000D, 0xFFA3000F, 0xFFA30012,
    // MAC creation and deletion, and the requests the port types answer themselves.
    OID_DOT11_CREATE_MAC,
    OID_DOT11_DELETE_MAC,
    0xFF800001, 0xFF800002,
    OID_DOT11_INCOMING_ASSOCIATION_DECISION,
    OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE,
    OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION,
    OID_DOT11_WFD_SEND_INVITATION_RESPONSE,
    OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE,
    0xFFA30009,
    // The station's CCX queries and sets.
    0xFFF0000A, 0xFFF0000B, 0xFFF00016, 0xFFF0000D, 0xFFF0000F, 0xFFF00015, 0xFFF00017, 0xFFF00018,
    0xFFF00019, 0xFFF0001A, 0xFFF0001B, 0xFFF00003, 0xFFF00004, 0xFFF00005, 0xFFF00006, 0xFFF00008,
    // Inner requests of the NIC-specific extension: spectral control and
    // scan, vap parameter 46, the three IE blobs, the hotspot probe element,
    // action frame and BSS list, the P2P power save and additional elements.
    0xFFA3000A, 0xFFA3000B, 0xFFA5000B, 0xFFA5002F, 0xFFB50000, 0xFFB50001, 0xFFB50002, 0xFFA5000D,
    0xFFA50028,
};
// 317 entries of 4 bytes make 1268. Adding one OID makes 1272 and stops the build until the number
// here, the message and the comment above the table are brought into line.
static_assert(sizeof kSupportedOids == 1268, "NDIS is told of 317 OIDs");
} // namespace

const ULONG *MpGetSupportedOidList(ULONG *count)
{
    *count = static_cast<ULONG>(sizeof kSupportedOids / sizeof kSupportedOids[0]);
    // The table is constant and static, so the caller may keep the pointer but must not free it.
    // The count is in entries; query_general multiplies it by 4 to get bytes.
    return kSupportedOids;
}

// ---- PHY attributes ------------------------------------------------------------------------------
namespace {
// The size of one PHY record. The two rate halves of 255 bytes start at 580 and 835 and end at
// 1090; two bytes of padding bring that to 1092.
constexpr ULONG PHY_ATTRIBUTES_SIZE = 1092;
// 126 mappings of 4 bytes from offset 76 end at 580, exactly where the rate bytes begin. One more
// would overwrite the first rates.
constexpr ULONG MAX_RATE_MAPPINGS = 126;
// 8 levels of 4 bytes from offset 40 end at 72, where the count of rate mappings is stored.
constexpr ULONG MAX_POWER_LEVELS = 8;
constexpr ULONG PHY_ATTRIBUTES_TAG = POOL_TAG("WynM");

// Writes one PHY's record at fixed byte offsets. The caller must supply PHY_ATTRIBUTES_SIZE bytes
// at p and an id below the number of PHYs. The record is zeroed first, so whatever a PHY type does
// not set reads as 0.
void fill_phy_attributes(MP_ADAPTER *adapter, ULONG id, UCHAR *p)
{
    wyn_hw_device *dev = adapter->HwDevice;
    ULONG type = adapter->PhyTypes[id];
    std::memset(p, 0, PHY_ATTRIBUTES_SIZE);
    MpPutObjectHeader(p, PHY_ATTRIBUTES_SIZE);
    MpPut32(p + 4, type);
    // The radio states, like the frame length and capabilities below, are asked of the device and
    // not of the PHY, so the records of all PHYs agree in them.
    p[8] = static_cast<UCHAR>(wyn_hw_get_hw_radio_on(dev));
    p[9] = static_cast<UCHAR>(wyn_hw_get_sw_radio_on(dev));
    MpPut32(p + 12, wyn_hw_get_max_mpdu_len(dev));
    MpPut32(p + 16, 1); // temperature type
    MpPut32(p + 20, wyn_hw_get_caps(dev));
    // Bytes 24 to 35 are read differently for each PHY type, so the same offset has another
    // meaning from one case to the next. A type without a case leaves them zero.
    UCHAR *specific = p + 24;
    switch (type) {
    case 4: MpPut32(specific, 7); break; // every U-NII band
    case 5: MpPut32(specific + 4, 4); break;
    case 6:
        MpPut32(specific + 4, 4);
        specific[10] = 1; // short slot time
        specific[0] = 1;  // short preamble
        break;
    default: break;
    }
    // Limited twice: by the eight places in the record and by the size of the adapter's own array.
    // A stored count of 10 is reported as 8 at most, and the loop stays inside both arrays.
    ULONG levels = adapter->TxPowerLevelCount < MAX_POWER_LEVELS ? adapter->TxPowerLevelCount : MAX_POWER_LEVELS;
    if (levels > sizeof adapter->TxPowerLevels / sizeof adapter->TxPowerLevels[0])
        levels = sizeof adapter->TxPowerLevels / sizeof adapter->TxPowerLevels[0];
    MpPut32(p + 36, levels);
    for (ULONG i = 0; i < levels; ++i)
        MpPut32(p + 40 + 4 * i, adapter->TxPowerLevels[i]);
    UCHAR *rates = p + 580; // transmit half, then the receive half at 835
    ULONG count = 0;
    // Fills the transmit half, at most 255 bytes. On failure the half is cleared again, so that
    // partly written rates are neither copied to the receive half nor mapped.
    if (wlan_get_supported_rates(&dev->ic, adapter->PhyModeOfId[id], rates, 255, &count) != STATUS_SUCCESS)
        std::memset(rates, 0, 255);
    // The same rates are reported for both directions, so the receive half is a plain copy. It
    // must follow the clearing above.
    std::memcpy(rates + 255, rates, 255);
    ULONG entries = 0;
    // A zero byte ends the rate list. The bounds are tested before the byte is read, and a list
    // longer than 126 rates is cut there. Rates 2, 4, 11, 22, 0 give four entries, at offsets 76,
    // 80, 84 and 88.
    while (entries < MAX_RATE_MAPPINGS && entries < 255 && rates[entries]) {
        UCHAR *e = p + 76 + 4 * entries;
        // Each rate is its own index: byte 0 holds the index and the 16-bit value at byte 2 holds
        // the same number, its high byte left zero. Byte 1, the flag, also keeps its zero.
        e[0] = rates[entries];
        e[2] = rates[entries];
        ++entries;
    }
    // Stored after the loop, as only then is the number of entries known. It is 0 when the rates
    // could not be read.
    MpPut32(p + 72, entries);
}
} // namespace

NDIS_STATUS MpBuildPhyAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    attributes->NumOfTXBuffers = 0;
    attributes->NumOfRXBuffers = 512;
    attributes->MultiDomainCapabilityImplemented = TRUE;
    // The same limit that sum_phys uses. It sets both the reported count and the size of the
    // allocation, so the two cannot disagree.
    ULONG phys = adapter->PhyCount < MP_MAX_PHYS ? adapter->PhyCount : MP_MAX_PHYS;
    attributes->NumSupportedPhys = phys;
    // One block holds all the records; three PHYs take 3276 bytes. It belongs to the attributes
    // structure afterwards, and the caller releases it with MpFreePhyAttributes.
    auto *array = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle,
                                                                phys * PHY_ATTRIBUTES_SIZE, PHY_ATTRIBUTES_TAG,
                                                                NormalPoolPriority, __FILE__, __LINE__, 0));
    // On this path SupportedPhyAttributes keeps whatever the caller had there. It should be null
    // beforehand if MpFreePhyAttributes may be called after a failure.
    if (!array)
        return STATUS_INSUFFICIENT_RESOURCES;
    attributes->SupportedPhyAttributes = array;
    // The records lie back to back, so PHY 2 starts at byte 2184.
    for (ULONG id = 0; id < phys; ++id)
        fill_phy_attributes(adapter, id, array + id * PHY_ATTRIBUTES_SIZE);
    return NDIS_STATUS_SUCCESS;
}

void MpFreePhyAttributes(MP_ADAPTER *, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    // A null pointer means there is nothing to free, so the call also suits attributes whose array
    // was not allocated.
    if (attributes->SupportedPhyAttributes)
        qfw_os_mem_free_tracked(const_cast<UCHAR *>(attributes->SupportedPhyAttributes));
    // Cleared after the free, so a second call on the same attributes does nothing and no stale
    // pointer is left behind.
    attributes->SupportedPhyAttributes = nullptr;
}
