// Driver entry, miniport registration, unload and shutdown.
#include "os/win_nwf/Mp_main.h"
#include <cstring>
#include "htc/htc/htc.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"

// Loads and unloads the driver and handles system shutdown. DriverEntry creates the WDF driver
// object first and then registers the NDIS miniport, which makes NDIS call MPSetOptions for the
// optional handlers. The registration handle is kept in a global, so MPUnload can give it back.
// MPShutdown works on one adapter, choosing between stopping the hardware and arming it for wake.
// The small accessors at the end reach the WDF driver and the adapter context attached to a
// device.
PDRIVER_OBJECT g_MpDriverObject;
NDIS_HANDLE g_MpNdisMiniportDriverHandle;
KMUTEX g_MpControlDeviceMutex;
static NDIS_HANDLE g_MpMiniportDriverContext; // always null

const WDF_OBJECT_CONTEXT_TYPE_INFO MP_DEVICE_CONTEXT_TYPE_INFO = {
    sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), "MP_DEVICE_CONTEXT", sizeof(MP_DEVICE_CONTEXT)};

namespace {
constexpr UINT NDIS_VERSION_6_0 = 0x60001;
constexpr UINT NDIS_VERSION_6_30 = 0x6001E;

// Fills both cancel slots of the characteristics: a cancel call leaves the request untouched.
void MpCancelRequestNoOp(NDIS_HANDLE, PVOID) {}
} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    g_MpDriverObject = driverObject;

    NTSTATUS status = MpWdfDriverCreateRetry(driverObject, registryPath);
    // Nothing is registered with NDIS yet, so the status can go straight back.
    if (!NT_SUCCESS(status))
        return status;

    NDIS_MINIPORT_DRIVER_CHARACTERISTICS mc;
    std::memset(&mc, 0, sizeof mc);
    UINT version = NdisGetVersion();
    mc.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    mc.MajorNdisVersion = 6;
    // NdisGetVersion puts the major version in the high word and the minor in the low word. So
    // 0x60001 registers as 6.0, 0x60014 as 6.20 and 0x6001E as 6.30. Revision 2 adds the two
    // direct OID handlers, 4 bytes each, which takes the size from 72 to 80; with revision 1 they
    // lie beyond the declared size.
    if (version <= NDIS_VERSION_6_0) {
        mc.Header.Revision = 1;
        mc.Header.Size = 72;
        mc.MinorNdisVersion = 0;
    } else {
        mc.Header.Revision = 2;
        mc.Header.Size = 80;
        mc.MinorNdisVersion = version < NDIS_VERSION_6_30 ? 20 : 30;
    }
    mc.MajorDriverVersion = 1;
    mc.MinorDriverVersion = 9;
    mc.Flags = 0;
    mc.SetOptionsHandler = MPSetOptions;
    mc.InitializeHandlerEx = MPInitialize;
    mc.HaltHandlerEx = MPHalt;
    mc.UnloadHandler = MPUnload;
    mc.PauseHandler = MPPause;
    mc.RestartHandler = MPRestart;
    mc.OidRequestHandler = MPOidRequest;
    mc.SendNetBufferListsHandler = MPSendNetBufferLists;
    mc.ReturnNetBufferListsHandler = MPReturnNetBufferLists;
    mc.CancelSendHandler = MPCancelSend;
    mc.CheckForHangHandlerEx = MPCheckForHang;
    mc.ResetHandlerEx = MPReset;
    mc.DevicePnPEventNotifyHandler = MPDevicePnPEvent;
    mc.ShutdownHandlerEx = MPShutdown;
    mc.CancelOidRequestHandler = MpCancelRequestNoOp;
    mc.DirectOidRequestHandler = MPDirectOidRequest;
    mc.CancelDirectOidRequestHandler = MpCancelRequestNoOp;

    status = NdisMRegisterMiniportDriver(driverObject, registryPath, g_MpMiniportDriverContext, &mc,
                                         &g_MpNdisMiniportDriverHandle);
    if (status == NDIS_STATUS_SUCCESS) {
        KeInitializeMutex(&g_MpControlDeviceMutex, 0xFFFF);
        return STATUS_SUCCESS;
    }
    // Clearing the global after deregistering leaves no stale handle behind a failed load.
    if (g_MpNdisMiniportDriverHandle) {
        NdisMDeregisterMiniportDriver(g_MpNdisMiniportDriverHandle);
        g_MpNdisMiniportDriverHandle = nullptr;
    }
    return status;
}

// Runs inside NdisMRegisterMiniportDriver. Below 6.30 there are no selective suspend handlers to
// set, so it reports success and registration goes on.
NDIS_STATUS MPSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE)
{
    if (NdisGetVersion() < NDIS_VERSION_6_30)
        return NDIS_STATUS_SUCCESS;
    auto *ss = static_cast<NDIS_MINIPORT_SS_CHARACTERISTICS *>(
        qfw_os_mem_alloc_tracked(driverHandle, sizeof(NDIS_MINIPORT_SS_CHARACTERISTICS),
                                 POOL_TAG("WynM"), 16, "Mp_main.cpp", __LINE__, 0));
    if (!ss)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(ss, 0, sizeof *ss);
    ss->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS;
    ss->Header.Revision = 1;
    // A 4-byte header, 4 bytes of flags and two 4-byte handler pointers.
    ss->Header.Size = 16;
    ss->Flags = 0;
    ss->IdleNotificationHandler = MpUsbIdleNotification;
    ss->CancelIdleNotificationHandler = MpUsbCancelIdleNotification;
    // The status is kept so that the block is freed on success and failure alike.
    NDIS_STATUS status = NdisSetOptionalHandlers(driverHandle, &ss->Header);
    qfw_os_mem_free_tracked(ss);
    return status;
}

void MPUnload(PDRIVER_OBJECT)
{
    WdfDriverMiniportUnload(MpGetWdfDriver());
    NdisMDeregisterMiniportDriver(g_MpNdisMiniportDriverHandle);
    g_MpNdisMiniportDriverHandle = nullptr;
    HTCUnload();
    // Comes last, after the teardown steps that may still release tracked memory.
    qfw_os_mem_leak_walk();
}

void MPShutdown(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    UCHAR *group4 = MpGetRegistryGroup(adapter, 4);
    // Both bytes must be non-zero to keep wake; a missing group counts as off.
    if (!group4 || group4[MP_REG4_WAKE_AT_SHUTDOWN_A] == 0 ||
        group4[MP_REG4_WAKE_AT_SHUTDOWN_B] == 0) {
        wyn_hw_stop(adapter->HwDevice, 0);
        return;
    }
    for (ULONG i = 0; i < MP_MAX_NUMBER_OF_PORT; ++i) {
        MP_PORT *port = adapter->PortList[i];
        // Only the first connected station port is used, since the loop body ends in a return.
        if (!port || port->PortType != MP_PORT_TYPE_EXTSTA || !Port11IsConnected(port))
            continue;
        NDIS_PM_PARAMETERS pm;
        std::memset(&pm, 0, sizeof pm);
        pm.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        pm.Header.Revision = 1;
        pm.Header.Size = 4;
        pm.EnabledWoLPacketPatterns = 3;
        // The wake settings go to the hardware before the move to D3.
        wyn_hw_set_pm_parameters(adapter->HwDevice, &pm);
        ULONG d3 = NdisDeviceStateD3, read = 0, needed = 0;
        // Takes the state as an OID-style buffer; the two byte counts are required outputs that
        // nobody reads here.
        MpSetPower(adapter, &d3, sizeof d3, &read, &needed);
        return;
    }
    // No connected station port: the device is left running.
}

// The WDFDRIVER handle is the first member of the WDF globals, so their address is read as a
// pointer to it.
WDFDRIVER MpGetWdfDriver() { return *reinterpret_cast<WDFDRIVER *>(WdfDriverGlobals); }

PVOID MpGetKmdfContext(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO *typeInfo)
{
    return WdfObjectGetTypedContextWorker(object, typeInfo);
}

MP_DEVICE_CONTEXT *MpGetDeviceContext(WDFDEVICE device)
{
    return static_cast<MP_DEVICE_CONTEXT *>(MpGetKmdfContext(device, &MP_DEVICE_CONTEXT_TYPE_INFO));
}
