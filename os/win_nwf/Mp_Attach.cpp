// Device-stack attach, the PHY list, and the attributes NDIS is given.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "umac/ieee80211_vap.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_miniport.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_channel.h"

namespace {
constexpr ULONG ATTR_TAG = POOL_TAG("WynM");
constexpr ULONG DEVICE_PARAM_BAND = 20;
constexpr ULONG DEVICE_PARAM_EXTENSIONS = 22;
constexpr ULONG VWIFI_SIZE = 32;

// Upper-MAC PHY mode to DOT11 PHY type; 0 for a mode with no NDIS PHY.
ULONG phy_type_of_mode(ULONG mode)
{
    // Modes 7 to 12 share type 7, so a device with several of them yields that type more than
    // once; MpBuildPhyTables folds the repeats into one PHY. Modes 0, 4, 6 and those above 12 give
    // 0 and are skipped there.
    switch (mode) {
    case 1: return 4;          // OFDM
    case 2: return 5;          // HR/DSSS
    case 3: return 6;          // ERP
    case 5: return 0x80000000; // first vendor type
    default: return mode >= 7 && mode <= 12 ? 7 : 0; // HT
    }
}

// Stores the lowest byte first, one byte at a time, so p needs no alignment: 0x12345678 becomes 78
// 56 34 12.
void put32(UCHAR *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// A stopped or freed vap's owner is the port that made it (the vap's OS
// handle); the port's stop waits for the one, its terminate for the other.
// A port that changed type is no longer in the port list, so the owner is
// not looked up there.
void device_vap_freed(PVOID, ieee80211com *, PVOID owner, int reason)
{
    if (!owner)
        return;
    // Reasons other than 2 and 3 are ignored, as is an event without an owner.
    if (reason == 2)
        Port11VapStopped(static_cast<MP_PORT *>(owner));
    else if (reason == 3)
        Port11VapFreed(static_cast<MP_PORT *>(owner));
}

// The event handler the adapter registers with the upper-MAC device.
const ieee80211_device_event_handler_table g_device_events = {device_vap_freed};

// Power-management capabilities of the wake bridge, filled as the attributes are set.
UCHAR g_pm_capabilities[60];
// Static storage, like the buffer above, because MpSetGeneralAttributes hands NDIS a pointer to
// it.
NDIS_PNP_CAPABILITIES g_pnp_capabilities;

} // namespace

// Looks the mode up in the table MpBuildPhyTables filled; -1 means no PHY. Modes 5 and 6 answer
// with the PHY of modes 1 and 3, so whatever the table holds under 5 or 6 is not read here.
LONG MpPhyModeToPhyId(MP_ADAPTER *adapter, ULONG mode)
{
    if (mode == 5)
        mode = 1;
    else if (mode == 6)
        mode = 3;
    if (mode == 0)
        return -1;
    return mode < MP_MAX_PHYS ? adapter->PhyIdOfMode[mode] : -1;
}

// ---- Attach ------------------------------------------------------------------------------------
NDIS_STATUS MpAttachDeviceStack(MP_ADAPTER *adapter)
{
    // Each step runs only while status is still success. The two flags and the port pointer record
    // how far the attach got, which tells the failure path what to undo.
    wyn_hw_device *dev = adapter->HwDevice;
    bool attached = false, macAllocated = false;
    MP_PORT *port = nullptr;
    ULONG mac[2] = {};
    NDIS_STATUS status =
        wyn_hw_attach(dev, MpGetRegistryGroup(adapter, 4), MpGetRegistryGroup(adapter, 5), MpGetRegistryGroup(adapter, 3));
    if (status == NDIS_STATUS_SUCCESS) {
        attached = true;
        // If the device reports no extensions, all five switches go off together. This comes
        // before MpBuildVWiFiAttributes reads VirtualStaSwitch to describe the virtual station.
        if (adapter->Dot11ExtSwitch && !wlan_get_device_param(&dev->ic, DEVICE_PARAM_EXTENSIONS))
            adapter->Dot11ExtSwitch = adapter->Dot11ExtSwitch2 = adapter->VirtualStaSwitch =
                adapter->Dot11ExtSwitch3 = adapter->InternalRequestSwitch = 0;
        status = wlan_device_register_event_handler(&dev->ic, adapter, &g_device_events);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = wyn_hw_alloc_mac_addr(dev, mac);
        macAllocated = status == NDIS_STATUS_SUCCESS;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = Port11AllocatePort(adapter, MP_PORT_TYPE_EXTSTA, mac, &port);
        // A success that delivers no port counts as a failure too, since the next step
        // dereferences the pointer. The allocator's own error code is replaced here.
        if (status != NDIS_STATUS_SUCCESS || !port)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // The port goes into slot 0 before it is initialised. Both attribute setters look for
        // their port in that slot.
        port->SlotIndex = 0;
        adapter->PortList[0] = port;
        adapter->NumberOfPorts = 1;
        status = Port11Initialize(port);
    }
    if (status == NDIS_STATUS_SUCCESS)
        status = MpInitPhyList(adapter);
    if (status == NDIS_STATUS_SUCCESS)
        status = MpInitializeSend(adapter);
    if (status == NDIS_STATUS_SUCCESS)
        status = MpInitializeReceive(adapter);
    if (status == NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_SUCCESS;
    // Reached from a failure at any step, so MpFreeSend also runs when MpInitializeSend never did
    // and has to cope with that.
    MpFreeSend(adapter);
    if (port) {
        // The list lets go of the port before it is freed, so no walk over PortList can reach a
        // dead port.
        adapter->PortList[0] = nullptr;
        adapter->NumberOfPorts = 0;
        Port11FreePort(port);
    }
    // The handler stays registered until the port is gone, so vap events raised while the port is
    // being freed still reach device_vap_freed.
    if (attached)
        ieee80211_device_unregister_event_handler(&dev->ic, adapter, &g_device_events);
    if (macAllocated)
        wyn_hw_free_mac_addr(dev, mac);
    // Last, because the unregistering and the release of the MAC address above still use the
    // device.
    if (attached)
        wyn_hw_detach(dev);
    return status;
}

NDIS_STATUS MpInitPhyList(MP_ADAPTER *adapter)
{
    ieee80211com *ic = &adapter->HwDevice->ic;
    UINT version = NdisGetVersion();
    // Before NDIS 6.30 BandSelection is ignored and band 0 is used.
    USHORT band = version >= MP_NDIS_VERSION_6_30 ? adapter->BandSelection : 0;
    // Bands 0 and 1 are passed on as they are. A larger value becomes 1 on a 280 MAC and otherwise
    // leaves the device's setting alone: BandSelection 2 sets 1 on the first and nothing
    // elsewhere.
    if (band <= 1)
        wlan_set_device_param(ic, DEVICE_PARAM_BAND, band);
    else if (version >= MP_NDIS_VERSION_6_30 && wyn_hw_mac_version_is_280(adapter->HwDevice))
        wlan_set_device_param(ic, DEVICE_PARAM_BAND, 1);
    ULONG modes[MP_MAX_PHYS];
    ULONG count = 0;
    NDIS_STATUS status = wlan_get_supported_phymodes(ic, modes, &count, MP_MAX_PHYS);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    return MpBuildPhyTables(adapter, modes, count);
}

// Fills the tables in both directions, mode to id and id to type and mode. Modes 1, 3, 7 and 9, if
// all lie below MP_MAX_PHYS, give ids 0, 1, 2 and 2 with types 4, 6 and 7, and PhyCount becomes 3.
NDIS_STATUS MpBuildPhyTables(MP_ADAPTER *adapter, const ULONG *modes, ULONG count)
{
    // Modes the device does not report must read as absent, not as PHY 0.
    for (LONG &id : adapter->PhyIdOfMode)
        id = -1;
    ULONG next = 0;
    LONG htId = -1;
    for (ULONG i = 0; i < count && i < MP_MAX_PHYS; ++i) {
        ULONG mode = modes[i];
        ULONG type = phy_type_of_mode(mode);
        // A skipped mode uses up no id, so ids stay dense. The range check also guards the index
        // into PhyIdOfMode.
        if (!type || mode >= MP_MAX_PHYS)
            continue;
        // Later HT modes share the id of the first, and PhyModeOfId keeps that first mode.
        if (type == 7 && htId >= 0) {
            adapter->PhyIdOfMode[mode] = htId;
            continue;
        }
        adapter->PhyIdOfMode[mode] = static_cast<LONG>(next);
        adapter->PhyTypes[next] = type;
        adapter->PhyModeOfId[next] = mode;
        if (type == 7)
            htId = static_cast<LONG>(next);
        ++next;
    }
    adapter->PhyCount = next;
    adapter->CurrentPhyId = -1;
    adapter->TxPowerLevelCount = 4;
    // The number of levels here must match TxPowerLevelCount above.
    const ULONG levels[4] = {10, 20, 30, 50};
    std::memcpy(adapter->TxPowerLevels, levels, sizeof levels);
    adapter->CurrentTxPowerLevel = 1;
    return NDIS_STATUS_SUCCESS;
}

// ---- Attributes -----------------------------------------------------------------------------------
NDIS_STATUS MpBuildVWiFiAttributes(MP_ADAPTER *adapter, UCHAR **out)
{
    *out = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, VWIFI_SIZE, ATTR_TAG,
                                                         NormalPoolPriority, __FILE__, __LINE__, 0));
    // On failure *out is null, which MpFreeVWiFiAttributes accepts. On success the caller owns the
    // buffer and frees it through that function.
    if (!*out)
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR *v = *out;
    std::memset(v, 0, VWIFI_SIZE);
    bool v630 = NdisGetVersion() >= MP_NDIS_VERSION_6_30;
    v[0] = 0x80; // header: type, revision 1, size 24
    v[1] = 1;
    v[2] = 24;
    put32(v + 4, 1);
    v[8] = 0x80; // the combination's header
    // Revision 3 adds one ULONG to the combination. It starts at byte 8, so it ends at 28 with
    // size 20 and at 32, the full VWIFI_SIZE, with size 24.
    v[9] = v630 ? 3 : 2;
    v[10] = v630 ? 24 : 20;
    put32(v + 12, 1); // infrastructure
    put32(v + 16, 0); // ad hoc
    put32(v + 20, 1); // soft AP
    put32(v + 24, NdisGetVersion() > MP_NDIS_VERSION_6_0 && adapter->VirtualStaSwitch ? 1 : 0);
    if (v630)
        put32(v + 28, wlan_get_device_param(&adapter->HwDevice->ic, DEVICE_PARAM_EXTENSIONS) ? 2 : 0);
    return NDIS_STATUS_SUCCESS;
}

void MpFreeVWiFiAttributes(UCHAR *attributes)
{
    if (attributes)
        qfw_os_mem_free_tracked(attributes);
}

// Gathers the parts, each built only if the ones before it succeeded, makes one call to NDIS and
// then releases them on success and failure alike. It needs the PHY tables and the port that
// MpAttachDeviceStack sets up.
NDIS_STATUS MpSetNative80211Attributes(MP_ADAPTER *adapter)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
    std::memset(&a, 0, sizeof a);
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES &n = a.Native_802_11_Attributes;
    UINT version = NdisGetVersion();
    n.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
    // Revision and size must agree with each other and with the running NDIS version, which knows
    // only the fields of its own revision.
    if (version <= MP_NDIS_VERSION_6_0) {
        n.Header.Revision = 1;
        n.Header.Size = 32;
    } else if (version <= MP_NDIS_VERSION_6_20_LAST) {
        n.Header.Revision = 2;
        n.Header.Size = 40;
    } else {
        n.Header.Revision = 3;
        n.Header.Size = 44;
    }
    n.OpModeCapability = DOT11_OPERATION_MODE_NETWORK_MONITOR | DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    n.NumSupportedPhys = adapter->PhyCount;
    // Points into the adapter's own table, so there is nothing to free for it here.
    n.SupportedPhyTypes = adapter->PhyTypes;
    UCHAR *vwifi = nullptr;
    STA_EXTSTA_ATTRIBUTES *station = nullptr;
    // The record announces an extensible station: its attributes go with it.
    MP_PORT *port = adapter->PortList[0];
    NDIS_STATUS status = port ? MpBuildPhyAttributes(adapter, &n) : STATUS_INVALID_DEVICE_STATE;
    if (status == NDIS_STATUS_SUCCESS)
        status = MpBuildVWiFiAttributes(adapter, &vwifi);
    if (status == NDIS_STATUS_SUCCESS) {
        n.VWiFiAttributes = vwifi;
        status = Sta11BuildAttributes(port, &station);
        // Fixed is borrowed from the station record; Sta11FreeAttributes releases it through that
        // record.
        n.ExtSTAAttributes = station ? station->Fixed : nullptr;
    }
    if (status == NDIS_STATUS_SUCCESS && version > MP_NDIS_VERSION_6_0 && adapter->SoftApSwitch)
        status = Ap11BuildAttributes(adapter, &n);
    if (status == NDIS_STATUS_SUCCESS && version >= MP_NDIS_VERSION_6_30)
        status = Wfd11BuildAttributes(adapter, &n);
    if (status == NDIS_STATUS_SUCCESS)
        status = NdisMSetMiniportAttributes(adapter->MiniportAdapterHandle, &a);
    // These calls run whichever step failed, so they may meet fields still zero from the memset, a
    // null station or a null port.
    Wfd11FreeAttributes(adapter, &n);
    Ap11FreeAttributes(adapter, &n);
    Sta11FreeAttributes(port, station);
    // The pointer is dropped once its owner is released, because MpFreePhyAttributes still
    // receives this record.
    n.ExtSTAAttributes = nullptr;
    MpFreeVWiFiAttributes(vwifi);
    MpFreePhyAttributes(adapter, &n);
    return status;
}

NDIS_STATUS MpSetGeneralAttributes(MP_ADAPTER *adapter)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
    std::memset(&a, 0, sizeof a);
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES &g = a.GeneralAttributes;
    UINT version = NdisGetVersion();
    g.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    // Only revision 2 carries PowerManagementCapabilitiesEx, which the later versions use below.
    g.Header.Revision = version <= MP_NDIS_VERSION_6_0 ? 1 : 2;
    g.Header.Size = version <= MP_NDIS_VERSION_6_0 ? 200 : 204;
    g.MediaType = 16;
    g.PhysicalMediumType = 9;
    g.MtuSize = 2318;
    g.MaxXmitLinkSpeed = g.MaxRcvLinkSpeed = 54000000;
    // All ones is how NDIS spells an unknown link speed; the maximum above is in bits per second,
    // 54 Mbit/s.
    g.XmitLinkSpeed = g.RcvLinkSpeed = ~0ull;
    g.MediaConnectState = 1;
    g.MediaDuplexState = 2;
    g.LookaheadSize = 220;
    g.MacOptions = 0x4D;
    g.SupportedPacketFilters = 15;
    g.MaxMulticastListSize = 32;
    g.MacAddressLength = 6;
    // The two addresses may differ, since a reset request can change the current one. Without a
    // port both stay zero.
    if (MP_PORT *port = adapter->PortList[0]) {
        std::memcpy(g.PermanentMacAddress, port->HwMacAddress, 6);
        std::memcpy(g.CurrentMacAddress, port->CurrentMacAddress, 6);
    }
    g.AccessType = 2;
    g.DirectionType = 0;
    g.IfType = 71;
    g.IfConnectorPresent = TRUE;
    g.DataBackFillSize = 64;
    ULONG count = 0;
    g.SupportedOidList = MpGetSupportedOidList(&count);
    // NDIS wants bytes, not entries: 100 OIDs give 400.
    g.SupportedOidListLength = count * sizeof(ULONG);
    // NDIS 6.0 takes the older structure and versions below 6.30 the newer one. From 6.30 on the
    // newer one is given only if PmCapsSwitch is set; otherwise both pointers stay null.
    if (version <= MP_NDIS_VERSION_6_0) {
        std::memset(&g_pnp_capabilities, 0, sizeof g_pnp_capabilities);
        wyn_hw_get_pnp_capabilities(adapter->HwDevice, &g_pnp_capabilities);
        g.PowerManagementCapabilities = &g_pnp_capabilities;
    } else if (version < MP_NDIS_VERSION_6_30 || adapter->PmCapsSwitch) {
        wyn_hw_get_pm_capabilities_v2(adapter->HwDevice, g_pm_capabilities);
        g.PowerManagementCapabilitiesEx = g_pm_capabilities;
    }
    return NdisMSetMiniportAttributes(adapter->MiniportAdapterHandle, &a);
}
