// The adapter's life: allocation, Initialize with its ordered steps and
// their unwinding, Halt, and the breadcrumbs of the operation mutex.
#include <cstring>
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "umac/ieee80211_vap.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_SelectiveSuspend.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_errlog.h"
#include "platform/ndis_miniport.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/wyn_glue.h"

namespace {
// Marks both the adapter block and its scratch buffer in the pool.
constexpr ULONG ADAPTER_TAG = POOL_TAG("WynM");
// Microseconds, the unit NdisMSleep takes: a pause of 0.1 ms between the steps of a teardown.
constexpr ULONG TEARDOWN_SLEEP_US = 100;
// Microseconds again, so one poll is 20 ms. Halt adds RESET_POLL_US / 1000 to its millisecond
// count at each round; a value that is not a whole number of milliseconds would make that count
// run slow.
constexpr ULONG RESET_POLL_US = 20000;
constexpr ULONG REF_SLICE_MS = 2000;
// A wait past this is reported (it goes on): a reset or a reference that
// never ends would otherwise wedge Halt silently.
constexpr ULONG HALT_REPORT_MS = 10000;
// The reports share a general hardware error code; the single value logged with it is the number
// of milliseconds waited.
constexpr ULONG NDIS_ERROR_CODE_WAIT_REPORT = NDIS_ERROR_CODE_HARDWARE_FAILURE;

// Frames still waiting in HTC's rings go back to their senders while the
// vaps and nodes they hold exist: a data frame carries its node's
// reference, which a vap's deletion waits for.
void flush_htc_rings(wyn_hw_device *dev)
{
    // The checks matter for the unwinding, which calls this for whichever step failed, including
    // those that come before HTC is attached.
    if (dev && dev->os_block && dev->os_block->Htc)
        HTCFlushRings(dev->os_block->Htc);
}

// Copies the bytes instead of casting the pointer, so pos needs no alignment. Nothing checks the
// range: pos and the three bytes after it must lie within the group.
ULONG u32(const UCHAR *g, ULONG pos)
{
    ULONG v;
    std::memcpy(&v, g + pos, sizeof v);
    return v;
}
USHORT u16(const UCHAR *g, ULONG pos)
{
    USHORT v;
    std::memcpy(&v, g + pos, sizeof v);
    return v;
}

// The flags are changed by several threads, so they are reached through the Interlocked calls. An
// InterlockedOr with 0 serves as an atomic read.
volatile LONG *flags_of(MP_ADAPTER *adapter) { return reinterpret_cast<volatile LONG *>(&adapter->Flags); }

// Initialize registers the control device and Halt unregisters it on this same test. The switches
// it reads must therefore keep their values in between, or the two calls no longer pair up. Bit 0
// of AmpOptions counts only while AmpSwitch is set.
bool control_device_on(MP_ADAPTER *adapter)
{
    return adapter->ControlDeviceSwitch || (adapter->AmpSwitch && (adapter->AmpOptions & 1));
}

void pal_start_routine(PVOID context, NDIS_HANDLE workItem)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    MpPalInitialize(adapter->PalContext, adapter->HwDevice, adapter, g_MpDriverObject, adapter->AmpOptions);
    // The item is freed first and the count dropped last. Halt frees the adapter once
    // PendingWorkItems reaches zero, so nothing may touch the adapter after the decrement.
    NdisFreeIoWorkItem(workItem);
    InterlockedDecrement(&adapter->PendingWorkItems);
}

void radio_poll_timer(PVOID, PVOID adapter, PVOID, PVOID) { MpRadioPollTimer(static_cast<MP_ADAPTER *>(adapter)); }
void adapter_timer(PVOID, PVOID adapter, PVOID, PVOID) { MpAdapterTimer(static_cast<MP_ADAPTER *>(adapter)); }

// Each step of the unwinding and of Halt leaves a line in the debugger
// output, so that a failed start or a stop can be followed.
void trace(const char *what) { DbgPrint("wyn: %s\n", what); }

// Hands NDIS the adapter pointer that it later passes back to MPHalt as its context. A null status
// means that the caller does not care about the result, as in the second call from Initialize,
// which merely adds a flag.
void set_registration_attributes(MP_ADAPTER *adapter, ULONG extraFlags, NDIS_STATUS *status)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
    std::memset(&a, 0, sizeof a);
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES &r = a.RegistrationAttributes;
    r.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    r.Header.Size = 20;
    r.MiniportAdapterContext = adapter;
    r.AttributeFlags = 0x40 | extraFlags;
    // The second revision of the structure and its extra flag are offered only to an NDIS of 6.30
    // or later; an older one gets revision 1.
    if (NdisGetVersion() >= MP_NDIS_VERSION_6_30) {
        r.AttributeFlags |= 0x100;
        r.Header.Revision = 2;
    } else {
        r.Header.Revision = 1;
    }
    r.CheckForHangTimeInSeconds = 2;
    r.InterfaceType = 5;
    NDIS_STATUS s = NdisMSetMiniportAttributes(adapter->MiniportAdapterHandle, &a);
    if (status)
        *status = s;
}
} // namespace

// Keeps the last two entries: the former newest moves to slot 0 and the new one takes slot 1. The
// function name is stored as a pointer, so it must be a literal or otherwise outlive the adapter.
// There is no lock here; MPInitialize makes its calls while it holds the operation mutex.
void MpWriteBreadcrumb(MP_LAST_OPERATION pair[2], const char *function, ULONG line)
{
    pair[0] = pair[1];
    pair[1].Function = function;
    pair[1].Line = line;
    pair[1].Irql = KeGetCurrentIrql();
    pair[1].Time = static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
}

void MpWaitReported(MP_ADAPTER *adapter, NDIS_EVENT *event, ULONG boundMs, const char *what)
{
    // NdisWaitEvent takes 0 as no limit, so a boundMs of 0 would wait for good without any report.
    // It also sleeps, so the caller must be at PASSIVE_LEVEL.
    if (NdisWaitEvent(event, boundMs))
        return;
    NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_WAIT_REPORT, 1, boundMs);
    DbgPrint("wait: still waiting for %s after %lu ms\n", what, static_cast<unsigned long>(boundMs));
    // The second wait has no limit. The function returns only once the event is set; the bound
    // decides when to report, not when to give up.
    NdisWaitEvent(event, 0);
}

// ---- Allocation ----------------------------------------------------------------------------------
NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE adapterHandle, MP_ADAPTER **out)
{
    *out = nullptr;
    // From here on a failure is collected in status and leaves by the one exit at the end, where
    // MpFreeAdapter undoes whatever was reached.
    auto *adapter = static_cast<MP_ADAPTER *>(qfw_os_mem_alloc_tracked(
        adapterHandle, sizeof(MP_ADAPTER), ADAPTER_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!adapter)
        return STATUS_INSUFFICIENT_RESOURCES;
    // MpFreeAdapter tells what exists by testing pointers for null, so the block must be zeroed
    // before the first step that can fail.
    std::memset(static_cast<void *>(adapter), 0, sizeof *adapter);
    InitializeListHead(&adapter->Link);
    adapter->MiniportAdapterHandle = adapterHandle;
    // The locks are set up ahead of the steps that can fail, because MpFreeAdapter frees the three
    // NDIS locks without a test.
    NdisAllocateSpinLock(&adapter->AdapterLock);
    NdisAllocateSpinLock(&adapter->TxMgtLock);
    NdisInitializeEvent(&adapter->RefEvent);
    NdisInitializeEvent(&adapter->SendActivityEvent);
    NdisInitializeEvent(&adapter->TxMapActivityEvent);
    NdisInitializeEvent(&adapter->IndicationEvent);
    KeInitializeSpinLock(&adapter->ActivityLock);
    KeInitializeMutex(&adapter->OperationMutex, 0);
    OS_RWLOCK_INIT(&adapter->NetifSettingsLock);
    NdisAllocateSpinLock(&adapter->InternalResetLock);
    adapter->PowerSaveModeWord = 2;

    NDIS_STATUS status = MpAllocateRegistryBlock(adapterHandle, &adapter->RegInfo);
    if (status == NDIS_STATUS_SUCCESS)
        status = MpPalAllocateContext(adapter, &adapter->PalContext);
    // The loop ends at the first item that cannot be had. The slots after it remain null, and
    // MpFreeAdapter skips them.
    for (ULONG i = 0; status == NDIS_STATUS_SUCCESS && i < MP_ADAPTER_WORK_ITEMS; ++i) {
        adapter->WorkItems[i] = NdisAllocateIoWorkItem(adapterHandle);
        if (!adapter->WorkItems[i])
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status == NDIS_STATUS_SUCCESS)
        status = wyn_hw_alloc_device(adapterHandle, &adapter->HwDevice, adapter);
    if (status == NDIS_STATUS_SUCCESS) {
        adapter->ScratchBuffer = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(
            adapterHandle, MP_SCRATCH_SIZE, ADAPTER_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!adapter->ScratchBuffer)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    adapter->QueryBuffer = nullptr;
    adapter->QueryBufferWords[0] = adapter->QueryBufferWords[1] = 0;
    if (status != NDIS_STATUS_SUCCESS) {
        // The partly built adapter is released here and the caller's pointer is still null, so the
        // caller has nothing of its own to clean up.
        MpFreeAdapter(adapter);
        return status;
    }
    *out = adapter;
    return NDIS_STATUS_SUCCESS;
}

// Serves both a half-built adapter from MpAllocateAdapter and a complete one from Initialize or
// Halt, hence the test before most releases. It does not stop threads, timers or ports; those must
// be gone already, as they use the adapter.
void MpFreeAdapter(MP_ADAPTER *adapter)
{
    if (!adapter)
        return;
    // The lower device goes first, while the adapter it was given at its allocation still stands.
    if (adapter->HwDevice) {
        wyn_hw_free_device(adapter->HwDevice);
        adapter->HwDevice = nullptr;
    }
    // The offload store holds rekey keys.
    wyn_hw_wow_clear_offloads(adapter);
    for (NDIS_HANDLE &w : adapter->WorkItems) {
        if (w)
            NdisFreeIoWorkItem(w);
        w = nullptr;
    }
    if (adapter->ScratchBuffer)
        qfw_os_mem_free_tracked(adapter->ScratchBuffer);
    if (adapter->WfdElement)
        qfw_os_mem_free_tracked(adapter->WfdElement);
    adapter->WfdElement = nullptr;
    adapter->WfdElementLength = 0;
    if (adapter->QueryBuffer)
        qfw_os_mem_free_tracked(adapter->QueryBuffer);
    adapter->QueryBuffer = nullptr;
    adapter->QueryBufferWords[0] = adapter->QueryBufferWords[1] = 0;
    if (adapter->RegInfo)
        MpFreeRegistryBlock(adapter->RegInfo);
    if (adapter->PalContext)
        MpPalFreeContext(adapter->PalContext);
    // The KMDF device goes with the adapter its context points at.
    if (adapter->WdfDevice)
        WdfObjectDelete(adapter->WdfDevice);
    // These match the three NdisAllocateSpinLock calls in MpAllocateAdapter. The block that
    // contains them is freed last, after which the pointer is dead.
    NdisFreeSpinLock(&adapter->AdapterLock);
    NdisFreeSpinLock(&adapter->TxMgtLock);
    NdisFreeSpinLock(&adapter->InternalResetLock);
    qfw_os_mem_free_tracked(adapter);
}

PVOID MpGetInterruptHandle(MP_ADAPTER *adapter) { return adapter ? adapter->InterruptHandle : nullptr; }

// Releases the data path and the ports in the order their objects depend on each other: receive,
// held frames, send, ports, and the device's detach at the end. It needs HwDevice, so it has to
// run before MpFreeAdapter.
void MpTerminateAdapter(MP_ADAPTER *adapter)
{
    MpFreeReceive(adapter);
    // Frames a node still holds for power save live in the send resources:
    // they go back (failed) before those are freed, not when the port's vap
    // is deleted after them. The pause drained the queues already; frames of
    // the driver's own can have been held since.
    for (MP_PORT *port : adapter->PortList)
        if (port && port->Vap)
            wlan_iterate_all_sta_list(port->Vap, [](PVOID, ieee80211_node *ni) { ieee80211_node_saveq_drain(ni); },
                                      nullptr);
    MpFreeSend(adapter);
    // Each pass takes the port in slot 0 and relies on MpRemovePortFromAdapter to take it out of
    // the list; if the slot kept its port, the next pass would work on a freed one.
    while (adapter->NumberOfPorts != 0 && adapter->PortList[0]) {
        MP_PORT *port = adapter->PortList[0];
        // The number and the address are copied out now because both are needed after
        // Port11FreePort, when the port can no longer be read.
        NDIS_PORT_NUMBER number = port->PortNumber;
        ULONG mac[2];
        std::memcpy(mac, port->AssignedAddress, sizeof mac);
        MpRemovePortFromAdapter(adapter, port);
        Port11FreePort(port);
        wyn_hw_free_mac_addr(adapter->HwDevice, mac);
        // Port 0 is NDIS's default port, which a miniport does not allocate and so does not free.
        // The other three numbers are passed over in the same way.
        if (number != 0 && number != 0xFFFFFFFFu && number != 100 && number != 256)
            NdisMFreePort(adapter->MiniportAdapterHandle, number);
    }
    adapter->NumberOfPorts = 0;
    wyn_hw_detach(adapter->HwDevice);
}

// Copies the registry's general group into adapter fields. It must follow MpReadRegistry and come
// before the steps that test these switches, such as selective suspend and the timers.
void MpApplyGeneralSettings(MP_ADAPTER *adapter)
{
    const UCHAR *g = MpGetRegistryGroup(adapter, 0);
    // Without the group the fields stay as they are, which in Initialize means zero from the
    // allocation, so the optional features are off.
    if (!g)
        return;
    adapter->NumRxBuffers = u32(g, MP_REG0_RECEIVE_BUFFERS);
    adapter->NumTxDescriptors = u32(g, MP_REG0_TRANSMIT_BUFFERS);
    adapter->RadioSwitchState = u32(g, MP_REG0_RADIO_STATE);
    adapter->RadioPollPeriod = u32(g, MP_REG0_RADIO_POLL_PERIOD);
    adapter->AdapterTimerPeriod = u32(g, MP_REG0_ADAPTER_TIMER_PERIOD);
    adapter->SendCompleteSwitch = u32(g, MP_REG0_SEND_COMPLETE_DELAY);
    adapter->SoftApSwitch = u32(g, MP_REG0_SOFT_AP);
    adapter->AmpSwitch = u32(g, MP_REG0_AMP);
    adapter->AmpOptions = u32(g, MP_REG0_AMP_OPTIONS);
    adapter->SurpriseRemovalOk = u32(g, MP_REG0_SURPRISE_REMOVAL_OK);
    adapter->ControlDeviceSwitch = u32(g, MP_REG0_CONTROL_DEVICE);
    adapter->SsSwitch = u32(g, MP_REG0_SELECTIVE_SUSPEND);
    adapter->WakeReload = u32(g, 228);
    adapter->WakeSettleDelay = u16(g, 234);
    adapter->SendStallSwitch = u32(g, MP_REG0_SEND_STALL);
    adapter->SendStallTrueThreshold = u16(g, MP_REG0_SEND_STALL_TRUE_THRESHOLD);
    adapter->SendStallResetThreshold = u16(g, 206);
    adapter->FwRebootSwitch = u32(g, 236);
    adapter->DetectorSwitch = u32(g, 240);
    adapter->ChannelFollowOption = u32(g, MP_REG0_CHANNEL_FOLLOW) ? 1 : 0;
    adapter->ApStartDelaySwitch = u32(g, MP_REG0_AP_START_DELAY);
    // The soft AP's reset delay: its milliseconds, 0 off.
    const ULONG apResetDelay = u32(g, MP_REG0_AP_RESET_DELAY);
    adapter->ApResetDelaySwitch = apResetDelay ? 1 : 0;
    adapter->ApResetDelayMs = static_cast<USHORT>(apResetDelay);
    // The station's link-quality mapping follows the USB device type.
    adapter->LinkQualityMapB = MpUsbIsDeviceType1(adapter) ? 1 : 0;
    // A missing station group counts as the setting being off.
    const UCHAR *station = MpGetRegistryGroup(adapter, 2);
    adapter->CcxNeighbourRoaming = station && u32(station, MP_REG2_CCX_NEIGHBOUR_ROAMING) ? 1 : 0;
    UINT version = NdisGetVersion();
    // Three ranges: up to 6.0 one legacy setting turns on both extension switches, from 6.20 each
    // switch has its own setting, and a version in between leaves them all at zero.
    if (version <= MP_NDIS_VERSION_6_0) {
        if (u32(g, MP_REG0_LEGACY_SOFT_AP))
            adapter->Dot11ExtSwitch = adapter->Dot11ExtSwitch2 = 1;
    } else if (version >= MP_NDIS_VERSION_6_20) {
        adapter->Dot11ExtSwitch = u32(g, MP_REG0_P2P) ? 1 : 0;
        // Asking for P2P turns on the virtual station too, even when its own setting is 0. This
        // reads the switch set in the line above, so the two must stay in this order.
        adapter->VirtualStaSwitch = (u32(g, MP_REG0_VIRTUAL_STATION) || adapter->Dot11ExtSwitch) ? 1 : 0;
        adapter->Dot11ExtSwitch3 = u32(g, MP_REG0_NETWORK_LIST_OFFLOAD) ? 1 : 0;
    }
    // The ports that run requests on their own behalf (the soft-AP and P2P
    // glue) exist only with the extension switch.
    adapter->InternalRequestSwitch = adapter->Dot11ExtSwitch;
    // These versions have also been through the 6.20 branch above; the two values are added to its
    // switches.
    if (version >= MP_NDIS_VERSION_6_30) {
        adapter->BandSelection = u16(g, MP_REG0_BAND_SELECTION);
        adapter->PmCapsSwitch = u16(g, MP_REG0_WFD_PREFER_CHANNEL_TIMEOUT);
    }
}

// ---- Initialize ------------------------------------------------------------------------------------
NDIS_STATUS MPInitialize(NDIS_HANDLE adapterHandle, NDIS_HANDLE, NDIS_MINIPORT_INIT_PARAMETERS *)
{
    MP_ADAPTER *adapter = nullptr;
    // Each flag records that a step was completed, and the unwinding tests it before it undoes
    // that step. All of these locals stand before the first STEP because C++ does not let a goto
    // jump over an initialised variable into its scope.
    bool pool7 = false, pool8 = false, pool9 = false, attached = false, mutexHeld = false, started = false,
         portInitialized = false;
    ULONG failLine = 0;
    // What the USB configuration step leaves for the event log; written
    // once the unwinding is done, through NDIS's handle (the adapter is gone).
    NDIS_ERROR_CODE usbErrorCode = 0;
    ULONG usbErrorValue = 0;
    NDIS_STATUS status = MpAllocateAdapter(adapterHandle, &adapter); // 1
    // A plain return is enough: MpAllocateAdapter has freed its own partial work, and there is no
    // adapter to unwind.
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    wyn_hw_device *dev = adapter->HwDevice;
    MP_PORT *port = nullptr;
    UCHAR *group4 = nullptr;

// Runs one step and, if it does not return NDIS_STATUS_SUCCESS, notes the line and jumps to the
// unwinding. Any other success code would count as a failure too.
#define STEP(expr)                                                                                                     \
    do {                                                                                                               \
        status = (expr);                                                                                               \
        if (status != NDIS_STATUS_SUCCESS) {                                                                           \
            failLine = __LINE__;                                                                                       \
            goto unwind;                                                                                               \
        }                                                                                                              \
    } while (0)

    adapter->MiniportAdapterHandle = adapterHandle; // 2
    adapter->DevicePowerState = NdisDeviceStateD0;
    STEP(MpWdfDeviceMiniportCreate(adapter)); // 3
    STEP(MpAllocWbufPool7(adapter));          // 4
    pool7 = true;
    STEP(MpAllocWbufPool9(adapter)); // 5
    pool9 = true;
    MpInitOsHandleLock(dev); // 6
    // No step between the allocation of pool 9 and this call can fail, so a true pool9 also means
    // that this queue is ready. The unwinding relies on that when it resets the queue.
    MpTxMgtQueueInit(adapter);
    adapter->SsSuspended = 0;
    adapter->SsRestartDeferred = 0;
    set_registration_attributes(adapter, 0, &status); // 7
    // Tested by hand because the result comes back through a pointer, which STEP cannot take.
    if (status != NDIS_STATUS_SUCCESS) {
        failLine = __LINE__;
        goto unwind;
    }
    MpReadRegistry(adapter); // 8
    MpApplyGeneralSettings(adapter);
    // The switch is known only now that the registry has been read, so the attributes are set a
    // second time with the extra flag. The result is ignored, and the first registration stands
    // for the purpose of going on.
    if (adapter->SurpriseRemovalOk) // 9
        set_registration_attributes(adapter, 0x4, nullptr);
    STEP(MpWDFUsbTargetInit(adapter));    // 10
    STEP(MpUsbDownloadFirmware(adapter)); // 11
    // 12: a selective suspend that cannot be set up stays off; Initialize goes on.
    if (adapter->SsSwitch && MpUsbSsInit(adapter) == NDIS_STATUS_SUCCESS && !MpUsbRegisterSsCallback(adapter))
        MpUsbSsCleanup(adapter);
    // Written out without STEP because this failure also leaves a code and a value for the event
    // log.
    status = wyn_hw_usb_init(dev); // 13
    if (status != NDIS_STATUS_SUCCESS) {
        usbErrorCode = NDIS_ERROR_CODE_ADAPTER_NOT_FOUND;
        usbErrorValue = static_cast<ULONG>(status);
        failLine = __LINE__;
        goto unwind;
    }
    // MpHtcAttach reports success as 0; anything else is turned into a general NDIS failure.
    STEP(MpHtcAttach(dev) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE);         // 14
    STEP(MpCreateOidThread(adapter));                                                // 15
    status = MpAttachDeviceStack(adapter);                                           // 16
    // Taken from the number of ports, not from the status, and before the status is tested: an
    // attach that fails after adding a port still needs MpTerminateAdapter to release it.
    attached = adapter->NumberOfPorts != 0;
    if (status != NDIS_STATUS_SUCCESS) {
        failLine = __LINE__;
        goto unwind;
    }
    STEP(MpSetNative80211Attributes(adapter)); // 17
    STEP(MpAllocWbufPool8(adapter));           // 18
    pool8 = true;
    STEP(MpUsbInitRxRequests(adapter, 1)); // 19
    MpEnableTimers(adapter);
    // A failure at any of these threads leaves some running and others not created. The unwinding
    // calls all four shutdown functions regardless, so they have to cope with a thread that was
    // not started.
    STEP(MpCreateCommonThread(adapter)); // 20
    STEP(MpCreateUsbTxThread(adapter));
    STEP(MpCreateHeartBeatThread(adapter));
    // A null timeout waits without limit. A kernel mutex belongs to the thread that took it, so it
    // must be released by this same thread, either below or in the unwinding, which is what
    // mutexHeld is for.
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr); // 21
    MpWriteBreadcrumb(adapter->LastStart, "MPInitialize", __LINE__);
    mutexHeld = true;
    STEP(wyn_hw_start(dev, 0)); // 22
    started = true;
    // The first port comes from the attach at step 16 and is used as the default port from here
    // on.
    port = adapter->PortList[0]; // 23
    // The address is copied only when the port has a vap and the vap reports one; otherwise the
    // port's field is left alone.
    if (const UCHAR *hw = port->Vap ? wlan_vap_get_hw_macaddr(port->Vap) : nullptr)
        std::memcpy(port->HwMacAddress, hw, 6);
    Port11InitCounters(port);
    STEP(MpSetGeneralAttributes(adapter)); // 24
    // NDIS regards a miniport as paused when Initialize returns and restarts it later, so the
    // state and the pause count start out that way. From here on no step jumps to the unwinding,
    // which is why it cancels no timers; a new step that can fail after a timer is started would
    // have to add that.
    adapter->RunState = MP_ADAPTER_PAUSED_STATE; // 25
    InterlockedIncrement(&adapter->PauseCount);
    // The adapter's own reference, which keeps RefCount above zero until MPHalt drops it at its
    // step 10.
    InterlockedIncrement(&adapter->RefCount);
    if (adapter->RadioPollPeriod && adapter->RadioSwitchState) { // 26
        MpTimerInitForPort(adapter, &adapter->RadioPollTimer, radio_poll_timer, adapter);
        MpTimerStart(&adapter->RadioPollTimer, adapter->RadioPollPeriod * 1000, adapter, 0);
        // With polling on, the software switch starts at 0 whatever the registry said, and that 0
        // is what goes to the device below.
        adapter->RadioSwitchState = 0;
    } else {
        // Halt cancels the poll timer whenever the period is non-zero. Clearing it here keeps Halt
        // from touching a timer that was not initialised.
        adapter->RadioPollPeriod = 0;
    }
    wyn_hw_set_sw_radio_on(dev, static_cast<UCHAR>(adapter->RadioSwitchState & 0xFF));
    // The radio counts as on only when the hardware and the software switch both say so; either
    // one alone turns it off.
    adapter->RadioOn = (wyn_hw_get_hw_radio_on(dev) && wyn_hw_get_sw_radio_on(dev)) ? 1 : 0;
    if (!adapter->RadioOn) {
        wyn_hw_radio_disable(dev);
        MpSetAdapterFlags(adapter, MP_ADAPTER_RADIO_OFF);
    }
    Port11EndInitialization(port); // 27
    portInitialized = true;
    // The flag set a few lines above decides whether the port starts out paused. This has to wait
    // for Port11EndInitialization, which finishes the port's own setup.
    if (InterlockedOr(flags_of(adapter), 0) & MP_ADAPTER_RADIO_OFF)
        Port11Pause(port, 0, TRUE);
    // The closing breadcrumb is written while the mutex is still held, so that another holder
    // cannot write between it and the release.
    MpWriteBreadcrumb(adapter->LastEnd, "MPInitialize", __LINE__); // 28
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    mutexHeld = false;
    // A period of 0 leaves the timer uninitialised, and Halt skips it on the same test. Unlike the
    // radio poll period, this one is passed on without a factor of 1000.
    if (adapter->AdapterTimerPeriod) { // 29
        MpTimerInitForPort(adapter, &adapter->AdapterTimer, adapter_timer, adapter);
        MpTimerStart(&adapter->AdapterTimer, adapter->AdapterTimerPeriod, adapter, 0);
    }
    group4 = MpGetRegistryGroup(adapter, 4); // 30
    if (group4 && group4[MP_REG4_WAKE_AT_SHUTDOWN_A] && group4[MP_REG4_WAKE_AT_SHUTDOWN_B])
        adapter->WakeAtShutdownWord = 0;
    if (adapter->AmpSwitch) { // 31
        // If no work item is to be had, the start routine is not run and Initialize still
        // succeeds.
        if (NDIS_HANDLE w = NdisAllocateIoWorkItem(adapterHandle)) {
            // Counted before it is queued: the routine can finish at once, and its decrement must
            // not come before this increment. Halt would also miss an item that was queued but not
            // yet counted.
            InterlockedIncrement(&adapter->PendingWorkItems);
            NdisQueueIoWorkItem(w, pal_start_routine, adapter);
        }
    }
    if (control_device_on(adapter))
        MpDevRegister(g_MpNdisMiniportDriverHandle, adapter, &g_MpControlDeviceMutex);
    return NDIS_STATUS_SUCCESS;
#undef STEP

unwind:
    DbgPrint("MPInitialize failed at line %lu: 0x%08lX\n", static_cast<unsigned long>(failLine),
             static_cast<unsigned long>(status));
    // From here the steps are undone roughly in reverse. Those with a flag or pointer are tested
    // first, and the others are called whichever step failed.
    if (portInitialized) {
        trace("unwind: halt the default port");
        Port11Halt(port);
    }
    if (mutexHeld) {
        trace("unwind: release the operation mutex");
        // Records the line of the failed step, not this one, so the breadcrumb shows where the
        // start ended.
        MpWriteBreadcrumb(adapter->LastEnd, "MPInitialize", failLine);
        KeReleaseMutex(&adapter->OperationMutex, FALSE);
    }
    if (started) {
        trace("unwind: stop the device");
        wyn_hw_stop(dev, 0);
    }
    // Its thread and callback would outlive the adapter.
    if (adapter->Ss) {
        trace("unwind: clean up selective suspend");
        MpUsbSsCleanup(adapter);
    }
    // The threads end before the USB requests, queues and pools below are released, since they may
    // be working with them.
    trace("unwind: stop the threads");
    MpShutdownOidThread(adapter);
    MpShutdownCommonThread(adapter);
    MpShutdownUsbTxThread(adapter);
    MpShutdownHeartBeatThread(adapter);
    trace("unwind: reboot the firmware, cancel and free the USB requests");
    // The firmware is rebooted under WMI: the detach below must not wait
    // for answers that will never come.
    MpWmiStop(dev);
    MpUsbSendRebootCmd(dev, 0);
    NdisMSleep(TEARDOWN_SLEEP_US);
    // Cancelling comes before freeing, with a short sleep between the two so that cancelled
    // requests get a moment to complete.
    MpUsbCancelAllRequests(adapter);
    NdisMSleep(TEARDOWN_SLEEP_US);
    MpUsbFreeAllRequests(adapter);
    flush_htc_rings(dev);
    // Management frames still parked are completed while their nodes and
    // the management pool exist.
    if (pool9)
        MpTxMgtQueueReset(adapter);
    // Pool 8 goes before the adapter is terminated, while pools 7 and 9 wait until HIF is
    // detached. Halt keeps the same order.
    if (pool8) {
        trace("unwind: free pool 8");
        MpFreeWbufPool8(adapter);
    }
    // The ports are released before HIF is detached below, as in Halt.
    if (attached) {
        trace("unwind: terminate the adapter");
        MpTerminateAdapter(adapter);
    }
    trace("unwind: detach HIF");
    MpHifDeviceDetach(dev);
    if (pool7) {
        trace("unwind: free pool 7");
        MpFreeWbufPool7(adapter);
    }
    if (pool9) {
        trace("unwind: free pool 9");
        MpFreeWbufPool9(adapter);
    }
    trace("unwind: free the adapter");
    MpFreeAdapter(adapter);
    if (usbErrorCode)
        NdisWriteErrorLogEntry(adapterHandle, usbErrorCode, 1, usbErrorValue);
    // The status of the step that failed; nothing in the unwinding overwrites it.
    return status;
}

// ---- Halt --------------------------------------------------------------------------------------------
void MPHalt(NDIS_HANDLE adapterContext, NDIS_HALT_ACTION)
{
    // This is the pointer given to NDIS in the registration attributes.
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    wyn_hw_device *dev = adapter->HwDevice;
    // The call hands back the flags as they were before, which shows whether a reset was already
    // under way when Halt began.
    ULONG old = MpSetAdapterFlags(adapter, MP_ADAPTER_HALT_IN_PROGRESS); // 1
    if (old & MP_ADAPTER_RESET_IN_PROGRESS) {
        ULONG waited = 0;
        bool reported = false;
        // Reads the flag afresh at every round, 20 ms apart. The report comes once, after 500
        // rounds or 10000 ms, and the wait then goes on, because tearing down under a running
        // reset would pull the device from beneath it.
        while (InterlockedOr(flags_of(adapter), 0) & MP_ADAPTER_RESET_IN_PROGRESS) {
            NdisMSleep(RESET_POLL_US);
            waited += RESET_POLL_US / 1000;
            if (!reported && waited >= HALT_REPORT_MS) {
                reported = true;
                NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_WAIT_REPORT, 1, waited);
                DbgPrint("MPHalt still waiting for a reset after %lu ms\n", static_cast<unsigned long>(waited));
            }
        }
    }
    trace("halt: halting");
    // The adapter has this block only if selective suspend was set up, so the test covers both the
    // switch being off and a setup that failed.
    if (adapter->Ss) { // 2
        trace("halt: clean up selective suspend");
        MpUsbSsCleanup(adapter);
    }
    if (control_device_on(adapter)) // 3
        MpDevUnregister(adapter, &g_MpControlDeviceMutex);
    if (adapter->AmpSwitch)
        MpPalDeinitialize(adapter->PalContext);
    trace("halt: halt the ports");
    for (MP_PORT *port : adapter->PortList) // 4
        if (port)
            Port11Halt(port);
    // Called directly, as if the system were powering off, after the ports are halted and while
    // the threads and WMI are still running.
    MPShutdown(adapter, NdisShutdownPowerOff); // 5
    // Neither timer may outlive the adapter it reads: a run under way ends
    // first, and the adapter timer's re-arm from that run is taken back.
    if (adapter->RadioPollPeriod) { // 6
        // Cancelling does not stop a callback that has already begun, hence the wait that follows.
        MpTimerCancel(&adapter->RadioPollTimer);
        MpTimerWaitForCallback(&adapter->RadioPollTimer);
    }
    if (adapter->AdapterTimerPeriod) {
        MpTimerCancel(&adapter->AdapterTimer);
        MpTimerWaitForCallback(&adapter->AdapterTimer);
        MpTimerCancel(&adapter->AdapterTimer);
    }
    // Management frames still parked get one more chance: the common thread is marked and woken
    // while it still runs. Any that remain are completed by MpTxMgtQueueReset further down.
    bool kick = false; // 7
    // The count is read under the queue's lock, and the event is set after the lock is released,
    // so the woken thread does not run straight into it.
    NdisAcquireSpinLock(&adapter->TxMgtLock);
    if (adapter->TxMgtCnt) {
        InterlockedExchange(&adapter->TxMgtPending, 1);
        kick = true;
    }
    NdisReleaseSpinLock(&adapter->TxMgtLock);
    if (kick && dev && dev->os_block)
        KeSetEvent(&dev->os_block->CommonThread.Event, 0, FALSE);
    trace("halt: stop the threads");
    // The short sleeps let work already under way settle between one shutdown and the next; the
    // shutdown calls themselves are what end the threads.
    NdisMSleep(TEARDOWN_SLEEP_US); // 8
    MpShutdownOidThread(adapter);
    NdisMSleep(TEARDOWN_SLEEP_US);
    MpShutdownCommonThread(adapter);
    NdisMSleep(TEARDOWN_SLEEP_US);
    MpShutdownUsbTxThread(adapter);
    NdisMSleep(TEARDOWN_SLEEP_US);
    MpShutdownHeartBeatThread(adapter);
    NdisMSleep(TEARDOWN_SLEEP_US);
    trace("halt: stop WMI, reboot the firmware, cancel and free the USB requests");
    // WMI is stopped before the reboot for the same reason as in the unwinding: no command may be
    // left waiting for a firmware that is going away.
    MpWmiStop(dev); // 9
    MpUsbSendRebootCmd(dev, 1);
    NdisMSleep(TEARDOWN_SLEEP_US);
    MpUsbCancelAllRequests(adapter);
    NdisMSleep(TEARDOWN_SLEEP_US);
    wyn_glue_free_tracked(dev);
    NdisMSleep(TEARDOWN_SLEEP_US);
    MpUsbFreeAllRequests(adapter);
    flush_htc_rings(dev);
    // Nothing carries a parked management frame any more: it is completed
    // while its node and the management pool exist.
    MpTxMgtQueueReset(adapter);
    trace("halt: wait for the adapter references");
    // Drops the reference taken in Initialize. If it was the last one, the event is set here,
    // since no other holder is left to do so.
    if (InterlockedDecrement(&adapter->RefCount) <= 0) // 10
        NdisSetEvent(&adapter->RefEvent);
    ULONG waited = 0;
    // The count decides, not the event: after each wake or timeout it is read again, and the loop
    // ends only at zero. One wait lasts at most two seconds, so a missed signal costs no more than
    // that.
    while (InterlockedOr(&adapter->RefCount, 0) > 0) {
        if (!NdisWaitEvent(&adapter->RefEvent, REF_SLICE_MS)) {
            waited += REF_SLICE_MS;
            // Rounds the limit down to a whole number of slices so that the equality is met
            // exactly once. With 10000 and 2000 it is met at the fifth timeout; a limit of 9000
            // would report at 8000.
            if (waited == HALT_REPORT_MS - HALT_REPORT_MS % REF_SLICE_MS) {
                NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_WAIT_REPORT, 1, waited);
                DbgPrint("MPHalt still waiting for adapter references after %lu ms\n",
                         static_cast<unsigned long>(waited));
            }
        }
    }
    // A work item still queued or running uses the adapter.
    waited = 0;
    // Pairs with the increment in Initialize and the decrement at the end of pal_start_routine.
    // The report relies on waited hitting the limit exactly, which it does because 20 divides
    // 10000.
    while (InterlockedOr(&adapter->PendingWorkItems, 0) > 0) {
        NdisMSleep(RESET_POLL_US);
        waited += RESET_POLL_US / 1000;
        if (waited == HALT_REPORT_MS) {
            NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_WAIT_REPORT, 1, waited);
            DbgPrint("MPHalt still waiting for work items after %lu ms\n", static_cast<unsigned long>(waited));
        }
    }
    trace("halt: stop the device, free the pools, terminate and free the adapter");
    // The device is stopped only after the references and work items are gone, as their holders
    // may still use it.
    wyn_hw_stop(dev, 0); // 11
    wyn_hw_rx_drop_pending(dev); // frames of pool 8 still waiting in the lower MAC
    // Has to follow the drop above, since frames of this pool would otherwise be returned to it
    // after it was freed.
    MpFreeWbufPool8(adapter);
    MpWmiStop(dev);
    // WMI no longer answers: the lower MAC leaves the chip alone while the
    // ports' vaps are released (a register wait would only stall).
    wyn_hw_set_invalid(dev);
    // Frees the ports and detaches the device, so it needs both dev and the adapter; HIF and the
    // last two pools follow it.
    MpTerminateAdapter(adapter);
    MpHifDeviceDetach(dev);
    MpFreeWbufPool7(adapter);
    MpFreeWbufPool9(adapter);
    // Frees dev along with the adapter, so neither pointer may be used after this line.
    MpFreeAdapter(adapter);
}
