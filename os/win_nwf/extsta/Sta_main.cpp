// The station port's least form: its part of the port object, a vap
// created through the upper MAC, and the steps the port core dispatches to.
#include "os/win_nwf/extsta/Sta_main.h"
#include <cstring>
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "umac/ieee80211_vap.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
constexpr ULONG STA_TAG = POOL_TAG("WynM");
} // namespace

NDIS_STATUS Sta11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port)
{
    *port = nullptr;
    auto *sta = static_cast<MP_STA_PORT *>(qfw_os_mem_alloc_tracked(
        adapter->MiniportAdapterHandle, sizeof(MP_STA_PORT), STA_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!sta)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(sta), 0, sizeof *sta);
    *port = &sta->Common;
    return NDIS_STATUS_SUCCESS;
}

void Sta11FreePort(MP_PORT *port)
{
    if (!port)
        return;
    if (port->Vap) {
        wlan_vap_delete(port->Vap);
        port->Vap = nullptr;
    }
    auto *sta = reinterpret_cast<MP_STA_PORT *>(port);
    if (sta->VendorIeBlob)
        qfw_os_mem_free_tracked(sta->VendorIeBlob);
    // The association element copies the OID handlers made.
    if (sta->assocIes)
        qfw_os_mem_free_tracked(sta->assocIes);
    if (sta->privateAssocIes)
        qfw_os_mem_free_tracked(sta->privateAssocIes);
    qfw_os_mem_free_tracked(sta);
}

void Sta11LoadCcxSetting(MP_PORT *port, const UCHAR *group2)
{
    ULONG ccx = 0;
    if (group2)
        std::memcpy(&ccx, group2 + MP_REG2_CCX, sizeof ccx);
    reinterpret_cast<MP_STA_PORT *>(port)->CcxSetting = ccx;
}

NDIS_STATUS Sta11InitPort(MP_PORT *port)
{
    if (!port->Ic)
        return NDIS_STATUS_FAILURE;
    UCHAR mac[8];
    std::memcpy(mac, port->AssignedAddress, sizeof mac);
    port->Vap = wlan_vap_create(port->Ic, IEEE80211_M_STA, 0, 0, mac);
    if (!port->Vap)
        return NDIS_STATUS_RESOURCES;
    // The operating system speaks native 802.11 both ways.
    wlan_set_param(port->Vap, 21, 1);
    wlan_set_param(port->Vap, 22, 1);
    MpPortRegisterVapEvents(port);
    return NDIS_STATUS_SUCCESS;
}

void Sta11CompleteInit(MP_PORT *) {}
NDIS_STATUS Sta11RestartAfterReset(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
void Sta11HaltPort(MP_PORT *) {}
NDIS_STATUS Sta11StopConnection(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Sta11ResumeConnection(MP_PORT *, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Sta11ResetPort(MP_PORT *) { return NDIS_STATUS_SUCCESS; }
BOOLEAN StaPortCanSend(MP_PORT *port) { return Port11IsConnected(port); }

NDIS_STATUS Sta11EnterForcedPowerSave(MP_PORT *port)
{
    reinterpret_cast<MP_STA_PORT *>(port)->Settings.forcedPowerSave = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11LeaveForcedPowerSave(MP_PORT *port)
{
    reinterpret_cast<MP_STA_PORT *>(port)->Settings.forcedPowerSave = 0;
    return NDIS_STATUS_SUCCESS;
}

// No link is up before the station connects.

NDIS_STATUS StaCcxQueryOid(MP_PORT *, NDIS_OID, PVOID, ULONG, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    *bytesWritten = *bytesNeeded = 0;
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS StaCcxSetOid(MP_PORT *, NDIS_OID, PVOID, ULONG, ULONG *bytesRead, ULONG *bytesNeeded)
{
    *bytesRead = *bytesNeeded = 0;
    return NDIS_STATUS_INVALID_OID;
}

namespace {
MP_STA_PORT *sta(MP_PORT *port) { return reinterpret_cast<MP_STA_PORT *>(port); }
} // namespace

NDIS_STATUS Sta11Connect(MP_PORT *port)
{
    ++sta(port)->ConnectCount;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11Disconnect(MP_PORT *port)
{
    ++sta(port)->DisconnectCount;
    sta(port)->associationState = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaDisconnectAdHoc(MP_PORT *) { return NDIS_STATUS_SUCCESS; }

void StaCcxSetIhvCipher(MP_PORT *port, BOOLEAN vendor) { sta(port)->IhvCipher = vendor ? 1 : 0; }

NDIS_STATUS Sta11SetPowerMgmtRequest(MP_PORT *port, ULONG level)
{
    sta(port)->Settings.powerSavingLevel = level;
    return NDIS_STATUS_SUCCESS;
}

// Without an associated BSS entry the list is empty.
NDIS_STATUS Sta11EnumerateAssociationInfo(MP_PORT *, UCHAR *list, ULONG length)
{
    if (length < 16)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    ULONG zero = 0;
    std::memcpy(list + 4, &zero, 4);
    std::memcpy(list + 8, &zero, 4);
    return NDIS_STATUS_SUCCESS;
}
