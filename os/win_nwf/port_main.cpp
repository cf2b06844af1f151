// Ports: the type table, the life of a port, operation-mode and type
// changes, and the queue of internal OID requests.
#include "os/win_nwf/port_main.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Oids.h"
#include "umac/ieee80211_vap.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/hs/hs_oids.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
constexpr ULONG PORT_TAG = POOL_TAG("WynM");
constexpr ULONG TERMINATE_WAIT_MS = 10000;
constexpr ULONG STOP_VAP_WAIT_MS = 2000;

typedef NDIS_STATUS (*port_ctor)(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **port);
struct port_type_row {
    ULONG OpMode;
    port_ctor Allocate;
};
const port_type_row g_port_types[10] = {
    {0, nullptr},
    {DOT11_OPERATION_MODE_EXTENSIBLE_STATION, Sta11AllocatePort},
    {DOT11_OPERATION_MODE_EXTENSIBLE_AP, Ap11AllocatePort},
    {DOT11_OPERATION_MODE_WFD_DEVICE, WfdDevice11AllocatePort},
    {DOT11_OPERATION_MODE_WFD_CLIENT, P2pClient11AllocatePort},
    {DOT11_OPERATION_MODE_WFD_GROUP_OWNER, Ap11AllocatePort},
    {MP_OPERATION_MODE_AMP, Amp11AllocatePort},
    {MP_OPERATION_MODE_P2P_DEVICE, P2pDevice11AllocatePort},
    {DOT11_OPERATION_MODE_EXTENSIBLE_STATION, P2pClient11AllocatePort},
    {DOT11_OPERATION_MODE_EXTENSIBLE_AP, Ap11AllocatePort},
};

bool valid_type(ULONG type) { return type >= 1 && type <= 9; }

void lock_port(MP_PORT *port) { KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr); }
void unlock_port(MP_PORT *port) { KeReleaseMutex(&port->PortMutex, FALSE); }

void free_type_part(MP_PORT *port)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: Sta11FreePort(port); break;
    case MP_PORT_TYPE_WFD_DEVICE: WfdDevice11FreePort(port); break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT: P2pClient11FreePort(port); break;
    case MP_PORT_TYPE_AMP: Amp11FreePort(port); break;
    case MP_PORT_TYPE_P2P_DEVICE: P2pDevice11FreePort(port); break;
    default: Ap11FreePort(port); break;
    }
}

NDIS_STATUS init_by_type(MP_PORT *port, bool allowP2pDevice)
{
    MP_ADAPTER *adapter = port->Adapter;
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA:
        Sta11LoadCcxSetting(port, MpGetRegistryGroup(adapter, 2));
        return Sta11InitPort(port);
    case MP_PORT_TYPE_WFD_DEVICE: return WfdDevice11InitPort(port);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT: return P2pClient11InitPort(port);
    case MP_PORT_TYPE_AMP: return Amp11InitializePort(port);
    case MP_PORT_TYPE_P2P_DEVICE:
        return allowP2pDevice ? P2pDevice11InitPort(port) : STATUS_INVALID_PARAMETER;
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO: return Ap11InitPort(port);
    default: return STATUS_INVALID_PARAMETER;
    }
}

// Compares pointers only: the port may be gone.
bool port_in_array(MP_ADAPTER *adapter, const MP_PORT *port)
{
    for (MP_PORT *p : adapter->PortList)
        if (p == port)
            return true;
    return false;
}

void free_oid_queue(MP_PORT_OID_REQUEST *q)
{
    while (q) {
        MP_PORT_OID_REQUEST *next = q->Next;
        qfw_os_mem_free_tracked(q);
        q = next;
    }
}
} // namespace

// ---- Type table ----------------------------------------------------------------------------------
ULONG Port11OpModeToPortType(ULONG opMode, ULONG p2pRole)
{
    ULONG type;
    switch (opMode) {
    case DOT11_OPERATION_MODE_EXTENSIBLE_AP: type = MP_PORT_TYPE_EXTAP; break;
    case DOT11_OPERATION_MODE_WFD_DEVICE: type = MP_PORT_TYPE_WFD_DEVICE; break;
    case DOT11_OPERATION_MODE_WFD_GROUP_OWNER: type = MP_PORT_TYPE_WFD_GO; break;
    case DOT11_OPERATION_MODE_WFD_CLIENT: type = MP_PORT_TYPE_WFD_CLIENT; break;
    case MP_OPERATION_MODE_AMP: type = MP_PORT_TYPE_AMP; break;
    case MP_OPERATION_MODE_P2P_DEVICE: type = MP_PORT_TYPE_P2P_DEVICE; break;
    default: type = MP_PORT_TYPE_EXTSTA; break;
    }
    if (p2pRole && type == MP_PORT_TYPE_EXTSTA)
        return MP_PORT_TYPE_P2P_CLIENT;
    if (p2pRole && type == MP_PORT_TYPE_EXTAP)
        return MP_PORT_TYPE_P2P_GO;
    return type;
}

ULONG Port11OpModeOfType(ULONG type) { return valid_type(type) ? g_port_types[type].OpMode : 0; }

MP_PORT *MpAllocatePortObject(MP_ADAPTER *adapter, ULONG size)
{
    auto *port = static_cast<MP_PORT *>(qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, size, PORT_TAG,
                                                                  NormalPoolPriority, __FILE__, __LINE__, 0));
    if (port)
        std::memset(static_cast<void *>(port), 0, size);
    return port;
}

void MpFreePortObject(MP_PORT *port) { qfw_os_mem_free_tracked(port); }

// ---- Life of a port ------------------------------------------------------------------------------
NDIS_STATUS Port11AllocatePort(MP_ADAPTER *adapter, ULONG type, const ULONG assignedAddress[2], MP_PORT **out)
{
    *out = nullptr;
    if (!valid_type(type))
        return STATUS_INVALID_PARAMETER;
    MP_PORT *port = nullptr;
    NDIS_STATUS status = g_port_types[type].Allocate(adapter, assignedAddress, &port);
    if (status != NDIS_STATUS_SUCCESS || !port) {
        if (port) {
            port->PortType = type;
            free_type_part(port);
        }
        return status != NDIS_STATUS_SUCCESS ? status : STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisAllocateSpinLock(&port->PortLock);
    KeInitializeMutex(&port->PortMutex, 0);
    NdisInitializeEvent(&port->PortEvent);
    port->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    port->Adapter = adapter;
    port->HwDevice = adapter->HwDevice;
    port->Ic = adapter->HwDevice ? &adapter->HwDevice->ic : nullptr;
    port->PortType = type;
    port->OpMode = g_port_types[type].OpMode;
    port->PortState = MP_PORT_INIT_STATE;
    port->P2pGlueOn = 0;
    port->P2pRole = 0;
    port->PortNumber = 0;
    port->PortFlags = MP_PORT_INITIALIZING;
    port->InitCount = 1;
    port->AutoConfig = 3;
    if (assignedAddress)
        std::memcpy(port->AssignedAddress, assignedAddress, sizeof port->AssignedAddress);
    *out = port;
    return NDIS_STATUS_SUCCESS;
}

void Port11FreePort(MP_PORT *port)
{
    if (!port)
        return;
    MP_ADAPTER *adapter = port->Adapter;
    if (adapter && OS_RWLOCK_WRITE_LOCK(&adapter->NetifSettingsLock, __func__, __LINE__) == OS_LOCK_HELD) {
        adapter->PromiscuousPortBitmap &= ~(1u << port->SlotIndex);
        adapter->AllMulticastPortBitmap &= ~(1u << port->SlotIndex);
        OS_RWLOCK_WRITE_UNLOCK(&adapter->NetifSettingsLock, __func__, __LINE__);
    }
    for (ULONG i = 0; i < 4; ++i) {
        if (port->NamedEvents[i])
            ZwClose(port->NamedEvents[i]);
        port->NamedEvents[i] = nullptr;
        port->NamedEventObjects[i] = nullptr;
    }
    free_oid_queue(port->OidQueue);
    port->OidQueue = nullptr;
    if (port->PrivateExtension)
        qfw_os_mem_free_tracked(port->PrivateExtension);
    port->PrivateExtension = nullptr;
    // Before the port's own part goes (which may end its vap).
    if (port->PrivateAppIe)
        wlan_mlme_app_ie_delete(port->PrivateAppIe);
    port->PrivateAppIe = nullptr;
    P2pVstaDetach(port);
    MpWipeDefaultKeyCopy(port);
    free_type_part(port);
}

NDIS_STATUS Port11Initialize(MP_PORT *port) { return init_by_type(port, true); }

void Port11EndInitialization(MP_PORT *port)
{
    lock_port(port);
    if (--port->InitCount == 0) {
        if (port->PortType == MP_PORT_TYPE_EXTSTA)
            Sta11CompleteInit(port);
        NdisAcquireSpinLock(&port->PortLock);
        __atomic_fetch_and(&port->PortFlags, ~static_cast<ULONG>(MP_PORT_INITIALIZING), __ATOMIC_RELAXED);
        NdisReleaseSpinLock(&port->PortLock);
    }
    unlock_port(port);
}

NDIS_STATUS Port11Pause(MP_PORT *port, ULONG scanId, BOOLEAN wait)
{
    if (!valid_type(port->PortType))
        return STATUS_INVALID_PARAMETER;
    lock_port(port);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: status = Sta11StopScanning(port, scanId, wait); break;
    case MP_PORT_TYPE_WFD_DEVICE:
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT:
    case MP_PORT_TYPE_P2P_DEVICE: status = P2p11CancelScan(port, scanId); break;
    default:
        if (port->Vap)
            // Every scan of the port's vap: the selector names them, the mode
            // word stays plain.
            wlan_scan_cancel(port->Vap, port->ScanRequestorId, WLAN_SCAN_CANCEL_ALL, 0);
        break;
    }
    unlock_port(port);
    return status;
}

NDIS_STATUS Port11Restart(MP_ADAPTER *, MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_EXTSTA ? Sta11RestartAfterReset(port) : NDIS_STATUS_SUCCESS;
}

void Port11Halt(MP_PORT *port)
{
    // The send and completion roads read the flags without the lock.
    NdisAcquireSpinLock(&port->PortLock);
    __atomic_fetch_or(&port->PortFlags, static_cast<ULONG>(MP_PORT_HALTING), __ATOMIC_RELAXED);
    NdisReleaseSpinLock(&port->PortLock);
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: Sta11HaltPort(port); break;
    case MP_PORT_TYPE_WFD_DEVICE:
        // The protocol object's shutdown runs on the adapter's threads,
        // which a halting adapter stops next: it goes now.
        WfdDevice11Stop(port);
        WfdDevice11Terminate(port);
        break;
    case MP_PORT_TYPE_WFD_CLIENT: WfdClient11HaltPort(port); break;
    case MP_PORT_TYPE_AMP: Amp11StopPort(port, 1); break;
    case MP_PORT_TYPE_P2P_DEVICE: P2pDevice11Stop(port); break;
    case MP_PORT_TYPE_P2P_CLIENT: P2pClient11HaltPort(port); break;
    default: Ap11StopAp(port); break;
    }
    port->ScanRequestorId = 0;
}

NDIS_STATUS Port11StopConnection(MP_PORT *port, ULONG reasons)
{
    lock_port(port);
    NdisAcquireSpinLock(&port->PortLock);
    __atomic_fetch_or(&port->PortFlags, static_cast<ULONG>(MP_PORT_STOPPED_FOR_RESET), __ATOMIC_RELAXED);
    NdisReleaseSpinLock(&port->PortLock);
    NDIS_STATUS status;
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: status = Sta11StopConnection(port, reasons); break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT: status = P2pClient11StopConnection(port, reasons); break;
    case MP_PORT_TYPE_AMP: status = Amp11PreReset(port); break;
    case MP_PORT_TYPE_WFD_DEVICE: status = WfdDevice11PreReset(port); break;
    case MP_PORT_TYPE_P2P_DEVICE:
        P2pDevice11Stop(port);
        status = NDIS_STATUS_SUCCESS;
        break;
    default: status = Ap11StopConnection(port, reasons); break;
    }
    unlock_port(port);
    return status;
}

NDIS_STATUS Port11ResumeConnection(MP_PORT *port, ULONG reasons)
{
    lock_port(port);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (port->PortType == MP_PORT_TYPE_EXTSTA)
        status = Sta11ResumeConnection(port, reasons);
    NdisAcquireSpinLock(&port->PortLock);
    __atomic_fetch_and(&port->PortFlags, ~static_cast<ULONG>(MP_PORT_STOPPED_FOR_RESET), __ATOMIC_RELAXED);
    NdisReleaseSpinLock(&port->PortLock);
    unlock_port(port);
    return status;
}

// Only the Wi-Fi Direct and P2P device ports have reset hooks. They stop
// before a reset of the adapter or an OS reset of their own: their waiting
// frames, scans and listens end then, and nothing starts them after it (the
// OS or the service asks anew). The OS's reset of another port leaves them
// running: it resets a role port while its session goes on negotiating on
// the device port, and a stop there would end that negotiation.
NDIS_STATUS Port11ResetBegin(MP_PORT *port, PVOID request)
{
    const auto *reset = static_cast<const MP_INTERNAL_RESET *>(request);
    if (reset && reset->OsResetPort && reset->OsResetPort != port)
        return NDIS_STATUS_SUCCESS;
    switch (port->PortType) {
    case MP_PORT_TYPE_WFD_DEVICE: return WfdDevice11PreReset(port);
    case MP_PORT_TYPE_P2P_DEVICE: P2pDevice11Stop(port); return NDIS_STATUS_SUCCESS;
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS Port11ResetEnd(MP_PORT *, PVOID) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS Port11ResetPort(MP_PORT *port)
{
    lock_port(port);
    NDIS_STATUS status;
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: status = Sta11ResetPort(port); break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT: status = P2pClient11ResetPort(port); break;
    case MP_PORT_TYPE_AMP: status = Amp11ResetPort(port); break;
    case MP_PORT_TYPE_WFD_DEVICE: status = WfdDevice11ResetPort(port); break;
    case MP_PORT_TYPE_P2P_DEVICE:
        P2pDevice11Stop(port);
        status = NDIS_STATUS_SUCCESS;
        break;
    default: status = Ap11ResetPort(port); break;
    }
    unlock_port(port);
    return status;
}

void Port11Terminate(MP_PORT *port)
{
    if (port->PortType == MP_PORT_TYPE_WFD_DEVICE) {
        // The device port's vap belongs to its protocol object.
        WfdDevice11Terminate(port);
        return;
    }
    __atomic_store_n(&port->StopState, static_cast<ULONG>(MP_PORT_STOP_TERMINATING), __ATOMIC_RELEASE);
    NdisResetEvent(&port->PortEvent);
    if (port->Vap) {
        // The hotspot's receiver and scan handler name the port and the vap.
        MpWynHSDetachPort(port);
        // The handle's blobs are linked on the vap: they go first.
        if (port->PrivateAppIe)
            wlan_mlme_app_ie_delete(port->PrivateAppIe);
        port->PrivateAppIe = nullptr;
        // A group owner's vap goes with its group-owner object.
        Port11DeleteVap(port, [](MP_PORT *p, ieee80211vap *v) {
            const bool go = p->PortType == MP_PORT_TYPE_WFD_GO || p->PortType == MP_PORT_TYPE_P2P_GO;
            if (!go || !Ap11DeleteVap(p))
                wlan_vap_delete(v);
        });
    }
    __atomic_store_n(&port->StopState, static_cast<ULONG>(MP_PORT_STOP_IDLE), __ATOMIC_RELEASE);
}

void Port11DeleteVap(MP_PORT *port, void (*remove)(MP_PORT *port, ieee80211vap *vap))
{
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return;
    const ULONG state = __atomic_load_n(&port->StopState, __ATOMIC_ACQUIRE);
    __atomic_store_n(&port->StopState, static_cast<ULONG>(MP_PORT_STOP_TERMINATING), __ATOMIC_RELEASE);
    NdisResetEvent(&port->PortEvent);
    // The vap is freed later, when its last node goes; until then it
    // holds its lower-MAC slot and names this port as its owner. A
    // halted port gets no new vap and its vap's nodes may live until the
    // device detaches: the vap stops naming the port and nobody waits.
    // Otherwise the wait goes on past its bound, which is only reported.
    const bool halting = (__atomic_load_n(&port->PortFlags, __ATOMIC_RELAXED) & MP_PORT_HALTING) != 0;
    const bool named = ieee80211_vap_os_owner(vap) == port;
    if (halting)
        wlan_vap_set_os_handle(vap, nullptr);
    remove(port, vap);
    port->Vap = nullptr;
    while (named && !halting && !NdisWaitEvent(&port->PortEvent, TERMINATE_WAIT_MS))
        DbgPrint("%s: the port's vap is not freed after %u ms\n", __func__, static_cast<unsigned>(TERMINATE_WAIT_MS));
    __atomic_store_n(&port->StopState, static_cast<ULONG>(state), __ATOMIC_RELEASE);
}

void Port11VapFreed(MP_PORT *port)
{
    if (__atomic_load_n(&port->StopState, __ATOMIC_ACQUIRE) == MP_PORT_STOP_TERMINATING)
        NdisSetEvent(&port->PortEvent);
}

void Port11InitCounters(MP_PORT *port)
{
    if (const UCHAR *mac = port->Vap ? wlan_vap_get_macaddr(port->Vap) : nullptr)
        std::memcpy(port->CurrentMacAddress, mac, 6);
    std::memset(port->Counters, 0, sizeof port->Counters);
    port->Adapter->FragmentLifetime = 512;
    port->Adapter->MaxMpduLength = wyn_hw_get_max_mpdu_len(port->HwDevice);
}

MP_PORT *Port11LookupByPortNumber(MP_ADAPTER *adapter, NDIS_PORT_NUMBER number)
{
    if (!adapter)
        return nullptr;
    for (MP_PORT *port : adapter->PortList)
        if (port && port->PortNumber == number)
            return port;
    return nullptr;
}

MP_PORT *Port11FindAmpPort(MP_ADAPTER *adapter)
{
    for (MP_PORT *port : adapter->PortList)
        if (port && port->PortType == MP_PORT_TYPE_AMP)
            return port;
    return nullptr;
}

BOOLEAN Port11IsConnected(MP_PORT *port)
{
    if (!port || port->PortType != MP_PORT_TYPE_EXTSTA)
        return FALSE;
    const MP_STA_PORT *sta = reinterpret_cast<const MP_STA_PORT *>(port);
    return sta->connectionState == STA_CONNECTION_BLOCK_STATE_ACTIVE &&
           sta->associationState == STA_CONNECTION_STATE_CONNECTED;
}

void MpRemovePortFromAdapter(MP_ADAPTER *adapter, MP_PORT *port)
{
    for (ULONG i = 0; i < MP_MAX_NUMBER_OF_PORT; ++i) {
        if (adapter->PortList[i] != port)
            continue;
        for (ULONG j = i; j + 1 < MP_MAX_NUMBER_OF_PORT; ++j) {
            adapter->PortList[j] = adapter->PortList[j + 1];
            if (adapter->PortList[j])
                adapter->PortList[j]->SlotIndex = j;
        }
        adapter->PortList[MP_MAX_NUMBER_OF_PORT - 1] = nullptr;
        if (adapter->NumberOfPorts)
            --adapter->NumberOfPorts;
        return;
    }
}

// ---- Operation mode and type change --------------------------------------------------------------------
namespace {
void Port11ApplyOperationMode(MP_PORT *port, ULONG opMode)
{
    port->OpMode = opMode;
    port->PortState = MP_PORT_INIT_STATE;
    if (port->PortType == MP_PORT_TYPE_EXTSTA)
        Sta11SetOperationMode(port, opMode);
}
} // namespace

NDIS_STATUS Port11SetCurrentOperationMode(MP_PORT *port, MP_PORT **newPort, ULONG opMode)
{
    *newPort = nullptr;
    ULONG type = Port11OpModeToPortType(opMode, port->P2pRole);
    // The code alone does not name the type: a P2P client keeps the
    // station's code, and one whose role was cleared becomes a station.
    if (!port->P2pRole && opMode == port->OpMode && type == port->PortType)
        return NDIS_STATUS_SUCCESS;
    MP_ADAPTER *adapter = port->Adapter;
    if (type != port->PortType) {
        Port11Halt(port);
        while (InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0) & MP_ADAPTER_NO_TX_KICK)
            NdisMSleep(10000);
    }
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, "Port11SetCurrentOperationMode", __LINE__);
    MpInternalPause(adapter);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (type == port->PortType) {
        Port11ApplyOperationMode(port, opMode);
    } else {
        MP_PORT *changed = nullptr;
        status = PortChangePortType(port, type, &changed);
        if (status == NDIS_STATUS_SUCCESS) {
            Port11ApplyOperationMode(changed, opMode);
            Port11EndInitialization(changed);
            if (const UCHAR *hw = changed->Vap ? wlan_vap_get_hw_macaddr(changed->Vap) : nullptr)
                std::memcpy(changed->HwMacAddress, hw, 6);
            if (const UCHAR *mac = changed->Vap ? wlan_vap_get_macaddr(changed->Vap) : nullptr)
                std::memcpy(changed->CurrentMacAddress, mac, 6);
            *newPort = changed;
        }
    }
    MpInternalRestart(adapter);
    MpWriteBreadcrumb(adapter->LastEnd, "Port11SetCurrentOperationMode", __LINE__);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    return status;
}

namespace {
bool ap_family(ULONG t) { return t == MP_PORT_TYPE_EXTAP || t == MP_PORT_TYPE_WFD_GO || t == MP_PORT_TYPE_P2P_GO; }

// The queue moves to the new port; each request names its port by number,
// which the new port keeps.
void hand_over(MP_ADAPTER *adapter, MP_PORT *port, MP_PORT *fresh)
{
    fresh->OidQueue = port->OidQueue;
    port->OidQueue = nullptr;
    for (MP_PORT *&slot : adapter->PortList)
        if (slot == port)
            slot = fresh;
}

// The old port goes with its vap, its teardown waiting until the vap has
// given the lower MAC's interface back.
void free_old_port(MP_PORT *port)
{
    NdisAcquireSpinLock(&port->PortLock);
    __atomic_fetch_and(&port->PortFlags, ~static_cast<ULONG>(MP_PORT_HALTING), __ATOMIC_RELAXED);
    NdisReleaseSpinLock(&port->PortLock);
    Port11FreePort(port);
}
} // namespace

// The new port is built before the old one goes: a failure leaves the old
// port in its slot with its queue and NDIS port, so nothing is orphaned and
// no caller holds a freed port. An access point's vap, and a client's for a
// station port, are the exception: they hold the lower MAC's interface that
// the vap of a station-side port needs as that port initialises, so the old
// port goes first and a failure leaves no port in the slot.
NDIS_STATUS PortChangePortType(MP_PORT *port, ULONG newType, MP_PORT **newPort)
{
    *newPort = nullptr;
    MP_ADAPTER *adapter = port->Adapter;
    MP_PORT *fresh = nullptr;
    NDIS_STATUS status = Port11AllocatePort(adapter, newType, port->AssignedAddress, &fresh);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    fresh->PortNumber = port->PortNumber;
    fresh->SlotIndex = port->SlotIndex;
    std::memcpy(fresh->NdisPortWords, port->NdisPortWords, sizeof fresh->NdisPortWords);
    // The old port was halted for the change; the new one is not halting,
    // and stays initialising until its initialisation ends.
    fresh->PortFlags |= __atomic_load_n(&port->PortFlags, __ATOMIC_RELAXED) & ~MP_PORT_HALTING;
    fresh->P2pGlueOn = port->P2pGlueOn;
    fresh->P2pRole = port->P2pRole;
    const bool ap = ap_family(fresh->PortType);
    const bool device = fresh->PortType == MP_PORT_TYPE_WFD_DEVICE;
    const bool client = fresh->PortType == MP_PORT_TYPE_WFD_CLIENT || fresh->PortType == MP_PORT_TYPE_P2P_CLIENT;
    const bool wasClient = port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_P2P_CLIENT;
    const bool oldFirst =
        port->Vap && !ap && (ap_family(port->PortType) || (wasClient && fresh->PortType == MP_PORT_TYPE_EXTSTA));
    if (oldFirst) {
        hand_over(adapter, port, fresh);
        free_old_port(port);
    }
    status = init_by_type(fresh, false);
    if (status != NDIS_STATUS_SUCCESS) {
        if (oldFirst)
            MpRemovePortFromAdapter(adapter, fresh);
        Port11FreePort(fresh);
        return status;
    }
    if (!oldFirst) {
        hand_over(adapter, port, fresh);
        // An AP port makes its vap here, so that the settings the OS gives
        // before the start reach it: the old port's vap must have given the
        // interface back first, so its teardown waits for that. So does the
        // Wi-Fi Direct device port its protocol object and vap.
        if ((ap || device || client) && !fresh->Vap)
            free_old_port(port);
        else
            Port11FreePort(port);
    }
    if (ap && !fresh->Vap && fresh->Ic && Ap11CreateVap(fresh)) {
        Ap11ResetVapParams(fresh);
        wlan_scan_get_requestor_id(fresh->Vap, "ExtAp", &fresh->ScanRequestorId);
    }
    if (device && !fresh->Vap && fresh->Ic)
        WfdDevice11CreateVap(fresh);
    if (client && !fresh->Vap && fresh->Ic)
        P2pClient11CreateVap(fresh);
    // The glue's context names the old port's vap: the new port gets its
    // own, made from its vap's address. It is there whenever the adapter
    // has P2P on, for the port's own indications (a P2P client's scan end
    // and association reach the service only through it); the glue flag
    // only lets the framework's hooks run. The Wi-Fi Direct and device
    // ports get none: a flag carried over would have the glue answer their
    // requests.
    if ((fresh->P2pGlueOn || P2pEnabled(adapter)) && P2pVstaServesPort(fresh) &&
        P2pVstaAttach(fresh) != NDIS_STATUS_SUCCESS)
        fresh->P2pGlueOn = 0;
    *newPort = fresh;
    return NDIS_STATUS_SUCCESS;
}

// ---- Internal OID queue ------------------------------------------------------------------------------
namespace {
constexpr ULONG MP_INTERNAL_REQUEST_TAG = POOL_TAG("WynM");
} // namespace

NDIS_STATUS MpQueuePortOidRequest(MP_PORT *port, NDIS_REQUEST_TYPE type, NDIS_OID oid, const void *input,
                                  ULONG inLength, ULONG outLength)
{
    const ULONG room = inLength > outLength ? inLength : outLength;
    auto *q = static_cast<MP_PORT_OID_REQUEST *>(
        qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(MP_PORT_OID_REQUEST) + room,
                                 MP_INTERNAL_REQUEST_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!q)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(q), 0, sizeof(MP_PORT_OID_REQUEST) + room);
    UCHAR *buffer = reinterpret_cast<UCHAR *>(q + 1);
    if (inLength)
        std::memcpy(buffer, input, inLength);
    NDIS_OID_REQUEST &r = q->Request;
    r.Header.Type = 0x96;
    r.Header.Revision = 1;
    r.Header.Size = sizeof r;
    r.RequestType = type;
    r.PortNumber = port->PortNumber;
    if (type == NdisRequestMethod) {
        r.DATA.METHOD_INFORMATION.Oid = oid;
        r.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
        r.DATA.METHOD_INFORMATION.InputBufferLength = inLength;
        r.DATA.METHOD_INFORMATION.OutputBufferLength = outLength;
    } else {
        r.DATA.SET_INFORMATION.Oid = oid;
        r.DATA.SET_INFORMATION.InformationBuffer = buffer;
        r.DATA.SET_INFORMATION.InformationBufferLength = inLength;
    }
    const ULONG tag = MP_INTERNAL_REQUEST_TAG;
    std::memcpy(r.SourceReserved, &tag, 4);
    std::memcpy(r.SourceReserved + sizeof(PVOID), &tag, 4);
    q->Owner = port;
    q->External = nullptr;
    MP_PORT_OID_REQUEST **tail = &port->OidQueue;
    while (*tail)
        tail = &(*tail)->Next;
    *tail = q;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpRunNextPortOidRequest(MP_PORT *port, NDIS_STATUS status)
{
    if (!port->OidQueue)
        return status;
    if (status != NDIS_STATUS_SUCCESS) {
        free_oid_queue(port->OidQueue);
        port->OidQueue = nullptr;
        return status;
    }
    MP_ADAPTER *adapter = port->Adapter;
    while (MP_PORT_OID_REQUEST *q = port->OidQueue) {
        NDIS_PORT_NUMBER number = q->Request.PortNumber;
        NDIS_STATUS r = MpPortOidRequest(port, &q->Request, TRUE);
        if (r == NDIS_STATUS_PENDING)
            return r;
        MP_PORT *now = Port11LookupByPortNumber(adapter, number);
        // A type change replaced the port and handed it the queue, this
        // request still at its head: the walk goes on there.
        if (now && now != port && !port_in_array(adapter, port) && now->OidQueue == q)
            port = now;
        if (now != port) {
            // The port went away under the request. A port still in the
            // array keeps its queue, which ends here; a freed one took its
            // queue with it.
            if (port_in_array(adapter, port)) {
                free_oid_queue(port->OidQueue);
                port->OidQueue = nullptr;
            }
            return NDIS_STATUS_INVALID_PORT;
        }
        port->OidQueue = q->Next;
        qfw_os_mem_free_tracked(q);
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- Power level and network list -------------------------------------------------------------------------
// Only stations and clients have a power-saving level; the other roles
// have nothing to set.
NDIS_STATUS Port11SetPowerLevel(MP_PORT *port, ULONG level)
{
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: return Sta11SetPowerMgmtRequest(port, level);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT: return P2pClient11SetPowerMgmtRequest(port, level);
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS Port11StationListRequest(MP_PORT *port, PVOID list)
{
    if (port->PortType != MP_PORT_TYPE_EXTSTA)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    return Sta11SetNetworkList(port, list);
}

// ---- Stopping the vap -----------------------------------------------------------------------------------
namespace {
// Stops that wait for the vap at the same time (a link's teardown and the
// port's own stop, an access point's stop and a reset) share the stop state
// and the port event: the first one resets the event, the vap's stop
// notice wakes them all, and the last one to go makes the state idle
// again. One that went first would otherwise take the state from under
// the others, and one that came later would reset the event under them:
// either way a waiter would miss the notice.
void stop_wait_begin(MP_PORT *port)
{
    NdisAcquireSpinLock(&port->PortLock);
    if (port->StopWaiters++ == 0) {
        __atomic_store_n(&port->StopState, static_cast<ULONG>(MP_PORT_STOP_WAIT_VAP), __ATOMIC_RELEASE);
        NdisResetEvent(&port->PortEvent);
    }
    NdisReleaseSpinLock(&port->PortLock);
}

void stop_wait_end(MP_PORT *port)
{
    NdisAcquireSpinLock(&port->PortLock);
    // A terminate that began meanwhile keeps its own state.
    ULONG waiting = MP_PORT_STOP_WAIT_VAP;
    if (--port->StopWaiters == 0)
        __atomic_compare_exchange_n(&port->StopState, &waiting, static_cast<ULONG>(MP_PORT_STOP_IDLE), false,
                                    __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    NdisReleaseSpinLock(&port->PortLock);
}

NDIS_STATUS stop_vap(MP_PORT *port, ULONG flags, BOOLEAN wait)
{
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return NDIS_STATUS_SUCCESS;
    if (wait)
        stop_wait_begin(port);
    int r = wlan_mlme_stop_bss(vap, flags);
    if (!wait)
        return r == 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    // A vap that is already back in its initial state has finished its
    // stop; otherwise its stop completion (the device's vap-stopped
    // notice) sets the event. A caller that goes on to what needs the vap
    // stopped waits past the bound, which is only reported. A stop that
    // was refused has nothing to wait for.
    if (r == 0 && ieee80211_vap_word_load(vap->vap_state) == IEEE80211_S_INIT)
        Port11VapStopped(port);
    if (r == 0 && wait == MP_STOP_VAP_WAIT_STOPPED)
        while (!NdisWaitEvent(&port->PortEvent, STOP_VAP_WAIT_MS))
            DbgPrint("%s: the vap has not stopped after %u ms, waiting on\n", __func__,
                     static_cast<unsigned>(STOP_VAP_WAIT_MS));
    else if (r == 0)
        NdisWaitEvent(&port->PortEvent, STOP_VAP_WAIT_MS);
    stop_wait_end(port);
    return r == 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
} // namespace

NDIS_STATUS Port11StopVapBss(MP_PORT *port, ULONG flags, BOOLEAN wait) { return stop_vap(port, flags, wait); }

// The MLME's pause is done when it returns: there is no stop to wait for,
// and a notice of one would wake the stops that wait for the vap's real
// stop before it has come.
NDIS_STATUS Port11StopVapAndWait(MP_PORT *port)
{
    return !port->Vap || wlan_mlme_pause(port->Vap) == 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void Port11VapStopped(MP_PORT *port)
{
    // Only a stop's wait ends here: a terminate waits for the vap's free.
    if (__atomic_load_n(&port->StopState, __ATOMIC_ACQUIRE) == MP_PORT_STOP_WAIT_VAP)
        NdisSetEvent(&port->PortEvent);
}

// ---- Other ports of the adapter ----------------------------------------------------------------------------
void Port11CountActivePorts(MP_PORT *port, ULONG *infrastructure, ULONG *adHoc, ULONG *softAp, ULONG *clients,
                            ULONG *groupOwners, ULONG *amp, ULONG *others)
{
    ULONG c[7] = {};
    enum { INFRA, ADHOC, SOFTAP, CLIENT, GO, AMP, OTHER };
    for (MP_PORT *p : port->Adapter->PortList) {
        if (!p || p == port)
            continue;
        bool running = p->PortState == MP_PORT_OP_STATE;
        switch (p->PortType) {
        case MP_PORT_TYPE_EXTSTA: {
            ULONG bss = reinterpret_cast<MP_STA_PORT *>(p)->Settings.desiredBssType;
            if (bss == STA_BSS_TYPE_INFRASTRUCTURE)
                c[INFRA] += running;
            else if (bss == STA_BSS_TYPE_INDEPENDENT)
                ++c[ADHOC];
            break;
        }
        case MP_PORT_TYPE_EXTAP: c[SOFTAP] += running; break;
        case MP_PORT_TYPE_WFD_CLIENT:
        case MP_PORT_TYPE_P2P_CLIENT: c[CLIENT] += running; break;
        case MP_PORT_TYPE_WFD_GO:
        case MP_PORT_TYPE_P2P_GO: c[GO] += running; break;
        case MP_PORT_TYPE_AMP: c[AMP] += running; break;
        default: c[OTHER] += running; break;
        }
    }
    ULONG *outs[7] = {infrastructure, adHoc, softAp, clients, groupOwners, amp, others};
    for (int i = 0; i < 7; ++i)
        if (outs[i])
            *outs[i] = c[i];
}

BOOLEAN Port11GetConnectedChannel(MP_PORT *port, ULONG *channel)
{
    for (MP_PORT *p : port->Adapter->PortList) {
        if (!p || !Port11IsConnected(p) || !p->Vap ||
            reinterpret_cast<MP_STA_PORT *>(p)->Settings.desiredBssType != STA_BSS_TYPE_INFRASTRUCTURE)
            continue;
        ieee80211_channel *chan = wlan_get_current_channel(p->Vap);
        int ieee = chan ? wlan_channel_ieee(chan) : -1;
        if (ieee < 0)
            continue;
        *channel = static_cast<ULONG>(ieee);
        return TRUE;
    }
    return FALSE;
}
