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
constexpr ULONG STATISTICS_FLAGS = 0x471;
constexpr ULONG PM_HW_CAPS_SIZE = 60;
constexpr ULONG PROTOCOL_OFFLOAD_SIZE = 240;
constexpr char VENDOR_DESCRIPTION[8] = "Wynvale";

// Offsets of the counters in the PHY and vap statistics records.
constexpr ULONG PHY_TX_OK = 16;
constexpr ULONG PHY_TX_ERROR = 24;
constexpr ULONG PHY_RX_OK = 72;
constexpr ULONG PHY_RX_ERROR = 144;
constexpr ULONG VAP_TX_ERROR = 144;
constexpr ULONG VAP_RX_ERROR = 152;

ULONGLONG record64(const UCHAR *record, ULONG offset) { return record ? ieee80211_stat64_get(record, offset) : 0; }

// The sum of one counter over every PHY; an HT PHY sums every mode that
// maps to it.
ULONGLONG sum_phys(MP_ADAPTER *adapter, ieee80211com *ic, ULONG offset)
{
    ULONGLONG sum = 0;
    for (ULONG id = 0; id < adapter->PhyCount && id < MP_MAX_PHYS; ++id) {
        if (adapter->PhyTypes[id] != 7) {
            sum += record64(wlan_get_phy_stats(ic, adapter->PhyModeOfId[id]), offset);
            continue;
        }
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
    return record64(wlan_get_vap_stats(vap, 0), offset) + record64(wlan_get_vap_stats(vap, 1), offset);
}

NDIS_STATUS query_link_state(MP_PORT *port, MP_QUERY *q)
{
    NDIS_STATUS s;
    if (MpQueryShort(q, LINK_STATE_SIZE, LINK_STATE_SIZE, &s, NDIS_STATUS_BUFFER_OVERFLOW))
        return s;
    ULONGLONG rx = 0, tx = 0;
    if (port->Vap)
        wlan_vap_get_link_speed(port->Vap, &rx, &tx);
    std::memset(q->Buffer, 0, LINK_STATE_SIZE);
    MpPutObjectHeader(q->Buffer, LINK_STATE_SIZE);
    MpPut32(q->Buffer + 4, 1); // connected
    MpPut32(q->Buffer + 8, 2); // full duplex
    MpPut64(q->Buffer + 16, tx);
    MpPut64(q->Buffer + 24, rx);
    *q->Written = LINK_STATE_SIZE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS query_multicast_list(MP_ADAPTER *adapter, MP_QUERY *q)
{
    ULONG count = adapter->MulticastAddressCount < MP_MAX_MCAST_LIST ? adapter->MulticastAddressCount
                                                                     : MP_MAX_MCAST_LIST;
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
    std::memset(q->Buffer, 0, STATISTICS_SIZE);
    MpPutObjectHeader(q->Buffer, STATISTICS_SIZE);
    MpPut32(q->Buffer + 4, STATISTICS_FLAGS);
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
    case OID_GEN_RCV_CRC_ERROR: v = ic ? sum_phys(adapter, ic, PHY_RX_ERROR) : 0; break;
    case OID_GEN_RCV_NO_BUFFER: v = 0; break;
    case OID_GEN_STATISTICS: return query_statistics(port, q);
    default: return NDIS_STATUS_INVALID_OID;
    }
    q->Value64 = v;
    q->Source = &q->Value64;
    q->SourceLength = 8;
    return NDIS_STATUS_SUCCESS;
}

namespace {
NDIS_STATUS query_general(MP_PORT *port, NDIS_OID oid, MP_QUERY *q)
{
    MP_ADAPTER *adapter = port->Adapter;
    NDIS_STATUS s;
    switch (oid) {
    case OID_GEN_SUPPORTED_LIST: {
        ULONG count = 0;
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
        return MpStage32(q, static_cast<ULONG>(rx / 100));
    }
    case OID_GEN_TRANSMIT_BUFFER_SPACE: return MpStage32(q, adapter->NumTxDescriptors * FRAME_BUFFER_SIZE);
    case OID_GEN_RECEIVE_BUFFER_SPACE: return MpStage32(q, adapter->NumRxBuffers * FRAME_BUFFER_SIZE);
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE: return MpStage32(q, FRAME_BUFFER_SIZE);
    case OID_GEN_VENDOR_ID:
        q->Source = port->CurrentMacAddress;
        q->SourceLength = 4;
        return NDIS_STATUS_SUCCESS;
    case OID_GEN_VENDOR_DESCRIPTION:
        q->Source = VENDOR_DESCRIPTION;
        q->SourceLength = sizeof VENDOR_DESCRIPTION;
        return NDIS_STATUS_SUCCESS;
    case OID_GEN_VENDOR_DRIVER_VERSION: return MpStage32(q, VENDOR_DRIVER_VERSION);
    case OID_GEN_DRIVER_VERSION:
        return MpStage32(q, NdisGetVersion() >= MP_NDIS_VERSION_6_30 ? 0x061E : 0x0614, 2);
    case OID_GEN_MAC_OPTIONS: return MpStage32(q, MAC_OPTIONS);
    case OID_GEN_MEDIA_CONNECT_STATUS: return MpStage32(q, 0);
    case OID_GEN_SUPPORTED_GUIDS: return NDIS_STATUS_NOT_SUPPORTED;
    case OID_GEN_PHYSICAL_MEDIUM: return MpStage32(q, PHYSICAL_MEDIUM_NATIVE_80211);
    case OID_GEN_TRANSMIT_QUEUE_LENGTH: return MpStage32(q, MpSendQueueDepth(adapter));
    case OID_802_3_PERMANENT_ADDRESS:
    case OID_DOT11_PERMANENT_ADDRESS:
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
        ULONG state = MpGet32(q->Buffer);
        return state >= 1 && state <= 4 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
    }
    case OID_PNP_ENABLE_WAKE_UP:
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
    if (!buffer)
        length = 0;
    if (port->PortType == MP_PORT_TYPE_EXTSTA) {
        NDIS_STATUS s = MpCcxQueryOid(port, oid, buffer, length, bytesWritten, bytesNeeded);
        if (s != NDIS_STATUS_INVALID_OID)
            return s;
        *bytesWritten = 0;
        *bytesNeeded = 0;
    }
    MP_QUERY q{};
    q.Buffer = static_cast<UCHAR *>(buffer);
    q.Length = length;
    q.Written = bytesWritten;
    q.Needed = bytesNeeded;
    NDIS_STATUS status = query_general(port, oid, &q);
    if (status == NDIS_STATUS_INVALID_OID)
        status = MpQuery80211(port, oid, &q);
    if (status == NDIS_STATUS_INVALID_OID)
        status = MpQueryPrivateOid(port, oid, &q);
    if (status != NDIS_STATUS_SUCCESS || !q.SourceLength)
        return status;
    if (q.SourceLength > length) {
        *bytesNeeded = q.SourceLength;
        return NDIS_STATUS_INVALID_LENGTH;
    }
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
    MpDbgTraceOid(port->Adapter, oid, 1);
    if (!buffer)
        inputLength = outputLength = 0;
    MP_ADAPTER *adapter = port->Adapter;
    switch (oid) {
    case OID_DOT11_RESET_REQUEST:
    case MP_OID_PRIVATE_RESET:
        return MpResetRequest(port, buffer, inputLength, outputLength, bytesRead, bytesWritten, bytesNeeded);
    case OID_DOT11_NIC_SPECIFIC_EXTENSION:
        return MpNicSpecificExtensionRequest(port, buffer, inputLength, outputLength, bytesWritten, bytesRead,
                                             bytesNeeded);
    case OID_DOT11_RECV_SENSITIVITY_LIST:
        return MpQueryRecvSensitivityList(port, buffer, inputLength, outputLength, bytesWritten, bytesNeeded);
    case OID_DOT11_ENUM_BSS_LIST:
        return MpQueryEnumBssList(port, buffer, outputLength, bytesWritten, bytesNeeded);
    case OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST:
    case OID_DOT11_WFD_SEND_INVITATION_REQUEST:
    case OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST:
        return MpWfdSendMethod(port, oid, buffer, inputLength, bytesRead, bytesNeeded);
    case OID_PM_GET_PROTOCOL_OFFLOAD:
        if (!wyn_hw_wow_cap_bit20(adapter->HwDevice))
            return NDIS_STATUS_NOT_SUPPORTED;
        // The entry is written back over the request: the output must hold it too.
        if (inputLength < PROTOCOL_OFFLOAD_SIZE || outputLength < PROTOCOL_OFFLOAD_SIZE) {
            *bytesNeeded = PROTOCOL_OFFLOAD_SIZE;
            return NDIS_STATUS_BUFFER_TOO_SHORT;
        }
        {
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

// Every published OID the adapter serves, in the order of the name table.
const ULONG *MpGetSupportedOidList(ULONG *count)
{
    struct list {
        ULONG oids[256];
        ULONG count;
    };
    static const list supported = [] {
        list l{};
        ULONG rows = 0;
        const MP_OID_NAME *names = MpOidNames(&rows);
        for (ULONG i = 0; i < rows && l.count < 256; ++i)
            if (!std::strncmp(names[i].Name, "OID_", 4))
                l.oids[l.count++] = names[i].Oid;
        return l;
    }();
    *count = supported.count;
    return supported.oids;
}

// ---- PHY attributes ------------------------------------------------------------------------------
namespace {
constexpr ULONG PHY_ATTRIBUTES_SIZE = 1092;
constexpr ULONG MAX_RATE_MAPPINGS = 126;
constexpr ULONG MAX_POWER_LEVELS = 8;
constexpr ULONG PHY_ATTRIBUTES_TAG = POOL_TAG("WynM");

void fill_phy_attributes(MP_ADAPTER *adapter, ULONG id, UCHAR *p)
{
    wyn_hw_device *dev = adapter->HwDevice;
    ULONG type = adapter->PhyTypes[id];
    std::memset(p, 0, PHY_ATTRIBUTES_SIZE);
    MpPutObjectHeader(p, PHY_ATTRIBUTES_SIZE);
    MpPut32(p + 4, type);
    p[8] = static_cast<UCHAR>(wyn_hw_get_hw_radio_on(dev));
    p[9] = static_cast<UCHAR>(wyn_hw_get_sw_radio_on(dev));
    MpPut32(p + 12, wyn_hw_get_max_mpdu_len(dev));
    MpPut32(p + 16, 1); // temperature type
    MpPut32(p + 20, wyn_hw_get_caps(dev));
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
    ULONG levels = adapter->TxPowerLevelCount < MAX_POWER_LEVELS ? adapter->TxPowerLevelCount : MAX_POWER_LEVELS;
    if (levels > sizeof adapter->TxPowerLevels / sizeof adapter->TxPowerLevels[0])
        levels = sizeof adapter->TxPowerLevels / sizeof adapter->TxPowerLevels[0];
    MpPut32(p + 36, levels);
    for (ULONG i = 0; i < levels; ++i)
        MpPut32(p + 40 + 4 * i, adapter->TxPowerLevels[i]);
    UCHAR *rates = p + 580; // transmit half, then the receive half at 835
    ULONG count = 0;
    if (wlan_get_supported_rates(&dev->ic, adapter->PhyModeOfId[id], rates, 255, &count) != STATUS_SUCCESS)
        std::memset(rates, 0, 255);
    std::memcpy(rates + 255, rates, 255);
    ULONG entries = 0;
    while (entries < MAX_RATE_MAPPINGS && entries < 255 && rates[entries]) {
        UCHAR *e = p + 76 + 4 * entries;
        e[0] = rates[entries];
        e[2] = rates[entries];
        ++entries;
    }
    MpPut32(p + 72, entries);
}
} // namespace

NDIS_STATUS MpBuildPhyAttributes(MP_ADAPTER *adapter, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    attributes->NumOfTXBuffers = 0;
    attributes->NumOfRXBuffers = 512;
    attributes->MultiDomainCapabilityImplemented = TRUE;
    ULONG phys = adapter->PhyCount < MP_MAX_PHYS ? adapter->PhyCount : MP_MAX_PHYS;
    attributes->NumSupportedPhys = phys;
    auto *array = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle,
                                                                phys * PHY_ATTRIBUTES_SIZE, PHY_ATTRIBUTES_TAG,
                                                                NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!array)
        return STATUS_INSUFFICIENT_RESOURCES;
    attributes->SupportedPhyAttributes = array;
    for (ULONG id = 0; id < phys; ++id)
        fill_phy_attributes(adapter, id, array + id * PHY_ATTRIBUTES_SIZE);
    return NDIS_STATUS_SUCCESS;
}

void MpFreePhyAttributes(MP_ADAPTER *, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES *attributes)
{
    if (attributes->SupportedPhyAttributes)
        qfw_os_mem_free_tracked(const_cast<UCHAR *>(attributes->SupportedPhyAttributes));
    attributes->SupportedPhyAttributes = nullptr;
}
