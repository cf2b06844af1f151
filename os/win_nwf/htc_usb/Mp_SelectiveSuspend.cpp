// Selective suspend: the NDIS idle notification handlers, and the driver's
// own suspend through the two named callback objects it shares with the bus,
// with the FwImageDownload thread that reloads the firmware on resume.
#include "os/win_nwf/htc_usb/Mp_SelectiveSuspend.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/kmdf_usb.h"
#include "platform/ndis_errlog.h"
#include "platform/ndis_timer.h"

namespace {

constexpr ULONG SS_TAG = POOL_TAG("Nt11");
constexpr LONGLONG SS_TIMER_DUE = -120000000; // 12 s, relative, 100-ns units
constexpr ULONG IDLE_POWER_STATE_D2 = 3;
constexpr ULONG CANCEL_SLEEP_US = 500;
constexpr ULONG CLEANUP_SLEEP_US = 100;
constexpr ULONG RESUME_SLEEP_US = 100000;
const WCHAR SS_CALLBACK_NAME[] = u"\\Callback\\WYNUSBSSCallbackObject";
const WCHAR BUS_CALLBACK_NAME[] = u"\\Callback\\WYNUSBBUSCallbackObject";

// Each step of a suspend and a resume leaves a line in the debugger output.
void trace(const char *what) { DbgPrint("wyn: ss: %s\n", what); }

// OR with 0 leaves the value unchanged and returns it, which gives an atomic read with a full
// barrier. The flags read this way are written by interlocked calls in other contexts, such as the
// timer and the thread.
LONG load(volatile LONG &v) { return InterlockedOr(&v, 0); }
bool radio_off(MP_ADAPTER *adapter)
{
    return (InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0) & MP_ADAPTER_RADIO_OFF) != 0;
}

ULONG adhoc_state(const MP_STA_PORT *sta) { return __atomic_load_n(&sta->AdHoc.adhocState, __ATOMIC_RELAXED); }

// The first port is a station associated with the network it asked for, or
// running its ad hoc network.
bool associated(MP_ADAPTER *adapter)
{
    // An empty first slot or another port type counts as not associated, so such an adapter can
    // still be suspended. The type is checked before the cast because the station fields exist
    // only in MP_STA_PORT.
    MP_PORT *port = adapter->PortList[0];
    if (!port || port->PortType != MP_PORT_TYPE_EXTSTA)
        return false;
    const auto *sta = reinterpret_cast<const MP_STA_PORT *>(port);
    return (sta->connectionState >= STA_CONN_CONNECTING &&
            sta->associationState == STA_CONNECTION_STATE_CONNECTED) ||
           adhoc_state(sta) == STA_ADHOC_RUNNING;
}

NTSTATUS open_callback(const WCHAR *name, PCALLBACK_OBJECT *object)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, name);
    OBJECT_ATTRIBUTES attributes;
    // Both sides open the object by name, and the create flag lets whichever comes first make it.
    // OBJ_PERMANENT keeps it in existence after the last reference is dropped, so a notifier can
    // open and close it around a single call.
    InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    return ExCreateCallback(object, &attributes, TRUE, TRUE);
}

void wait_forever(KEVENT *event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

// Adapter->Ss is cleared before the memory goes, because the entry points that test it for null
// then return early. The timer and the thread must already be finished, as both use the block. A
// null Timer is accepted for the case where its allocation failed.
void free_ss(MP_ADAPTER *adapter)
{
    MP_USB_SS *ss = adapter->Ss;
    adapter->Ss = nullptr;
    if (ss->Timer)
        NdisFreeTimerObject(ss->Timer);
    qfw_os_mem_free_tracked(ss);
}

// The firmware again, the transport, the device and the ports.
void resume_work(MP_ADAPTER *adapter)
{
    // Runs on the FwImageDownload thread, since it sleeps and downloads over USB. The image is
    // chosen again on each resume and must be running before the pipes and HTC can talk to it.
    MP_USB_SS *ss = adapter->Ss;
    wyn_hw_device *dev = adapter->HwDevice;
    trace("resume: download the firmware");
    NdisMSleep(RESUME_SLEEP_US);
    const UCHAR *image = nullptr;
    ULONG length = 0;
    MpUsbSelectFirmwareImage(adapter, &image, &length);
    // A failed download skips only the pipes and HTC. The steps after it still run, so the
    // suspended flag is cleared and whoever waits on ResumedEvent is released.
    if (MpUsbDownloadImage(adapter, image, length, MP_FW_LOAD_ADDRESS) == STATUS_SUCCESS) {
        trace("resume: start the pipes and HTC");
        NdisMSleep(RESUME_SLEEP_US);
        MpUsbStartPipes(adapter);
        MpHtcRestart(dev);
    }
    wyn_hw_start(dev, 0);
    if (radio_off(adapter))
        MpWakeWithRadioOff(adapter);
    else
        MpWakeWithRadioOn(adapter);
    MpCreateHeartBeatThread(adapter);
    // The flag is cleared before ResumedEvent is set, so a waiter that wakes finds the adapter no
    // longer marked as suspended.
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&adapter->SsSuspended), 0);
    trace("resumed");
    KeSetEvent(&ss->ResumedEvent, 0, FALSE);
}

// Runs in the context of whoever notified the callback object, not on the FwImageDownload thread.
// HTC and the heartbeat stop first, then the ports and the hardware, and the USB requests are
// cancelled last. SsSuspended goes up only after that, so a reader that sees 1 knows the transport
// is already quiet.
void suspend_work(MP_ADAPTER *adapter)
{
    wyn_hw_device *dev = adapter->HwDevice;
    trace("suspend");
    MpHtcStop(dev);
    MpStopHeartBeatThread(adapter);
    // With the radio off the ports are not moved to D3 and the hardware is not stopped here; only
    // the transport is taken down.
    if (!radio_off(adapter)) {
        BOOLEAN armed = MpSetPowerAllPorts(adapter, MP_POWER_D3);
        wyn_hw_stop(dev, armed);
    }
    MpUsbCancelAllRequests(adapter);
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&adapter->SsSuspended), 1);
    InterlockedExchange(&adapter->Ss->SuspendState, MP_SS_IDLE);
    trace("suspended");
}

} // namespace

// ---- NDIS idle notification ---------------------------------------------------------------------
// The idle request stays with the bus for the whole idle period: the
// handler does not wait for it. Whoever sees it end last frees it, and the
// idle notification is completed to NDIS once, by whoever ends it first.
namespace {

struct MP_IDLE_REQUEST {
    USB_IDLE_CALLBACK_INFO Info; // the bus keeps a pointer to it until the request ends
};

void free_idle(PIRP irp, MP_IDLE_REQUEST *record)
{
    if (irp)
        IoFreeIrp(irp);
    if (record)
        qfw_os_mem_free_tracked(record);
}

void complete_idle_once(MP_ADAPTER *adapter)
{
    // The exchange returns the old value, so of two racing callers one gets 1 and completes the
    // notification, while the other gets 0 and does nothing.
    if (InterlockedExchange(&adapter->IdleNotificationOpen, 0))
        NdisMIdleNotificationComplete(adapter->MiniportAdapterHandle);
}

} // namespace

// Sends one idle request to the driver below and returns without waiting for it. STATUS_PENDING
// tells NDIS the notification is open; a call made while IdleIrp is still set gets
// STATUS_DEVICE_BUSY. The force flag is not used.
NDIS_STATUS MpUsbIdleNotification(NDIS_HANDLE adapterContext, BOOLEAN)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    if (!adapter->SsSwitch)
        return STATUS_NOT_SUPPORTED;
    PDEVICE_OBJECT lower = nullptr;
    NdisMGetDeviceProperty(adapter->MiniportAdapterHandle, nullptr, nullptr, &lower, nullptr, nullptr);
    if (!lower)
        return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&adapter->AdapterLock);
    const bool busy = adapter->IdleIrp != nullptr;
    NdisReleaseSpinLock(&adapter->AdapterLock);
    if (busy)
        return STATUS_DEVICE_BUSY;
    auto *record = static_cast<MP_IDLE_REQUEST *>(qfw_os_mem_alloc_tracked(
        adapter->MiniportAdapterHandle, sizeof(MP_IDLE_REQUEST), SS_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!record)
        return STATUS_UNSUCCESSFUL;
    PIRP irp = IoAllocateIrp(static_cast<CHAR>(lower->StackSize + 1), FALSE);
    if (!irp) {
        free_idle(nullptr, record);
        return STATUS_UNSUCCESSFUL;
    }
    record->Info = USB_IDLE_CALLBACK_INFO{MpUsbIdleCallback, adapter};
    IO_STACK_LOCATION *next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Type3InputBuffer = &record->Info;
    IoSetCompletionRoutine(irp, MpUsbIdleComplete, adapter, TRUE, TRUE, TRUE);
    // The request is published, and the notification marked open, before the IRP is sent. The
    // completion routine or a cancel can run before IoCallDriver returns, and both look for these
    // fields.
    NdisAcquireSpinLock(&adapter->AdapterLock);
    adapter->IdleIrp = irp;
    adapter->IdleRequest = record;
    NdisReleaseSpinLock(&adapter->AdapterLock);
    InterlockedExchange(&adapter->IdleNotificationOpen, 1);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING)
        return STATUS_PENDING; // the completion routine ends it
    // The bus ended it at once and left it to us.
    NdisAcquireSpinLock(&adapter->AdapterLock);
    // MpUsbIdleComplete saw PendingReturned clear and kept the IRP from the I/O manager without
    // freeing it, so the IRP and its record are still valid and are released here.
    adapter->IdleIrp = nullptr;
    adapter->IdleRequest = nullptr;
    NdisReleaseSpinLock(&adapter->AdapterLock);
    free_idle(irp, record);
    // IdleNotificationOpen stays 1 in this case. A later cancel finds no IRP and completes the
    // notification itself when SsEnabled is 1.
    if (status == STATUS_SUCCESS)
        return STATUS_PENDING;
    // The flag is dropped without a completion call, because the failure returned here already
    // tells NDIS that no notification is outstanding.
    InterlockedExchange(&adapter->IdleNotificationOpen, 0);
    return STATUS_DEVICE_BUSY;
}

// The bus calls this through the record sent with the request, once the device may go idle. The
// confirmation passes 3, which is D2 because NDIS numbers the device states from D0 = 1.
void MpUsbIdleCallback(PVOID context)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    NdisMIdleNotificationConfirm(adapter->MiniportAdapterHandle, IDLE_POWER_STATE_D2);
}

// Both exits return STATUS_MORE_PROCESSING_REQUIRED, which stops the I/O manager from touching an
// IRP that the driver allocated and frees itself.
NTSTATUS MpUsbIdleComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    // Ended inside the call that sent it: that call frees it.
    if (!irp->PendingReturned)
        return STATUS_MORE_PROCESSING_REQUIRED;
    NdisAcquireSpinLock(&adapter->AdapterLock);
    auto *record = static_cast<MP_IDLE_REQUEST *>(adapter->IdleRequest);
    adapter->IdleIrp = nullptr;
    adapter->IdleRequest = nullptr;
    // The lock decides who frees the request. If a cancel is inside IoCancelIrp, freeing here
    // would pull the IRP from under it, so the job is passed on through IdleFreeByCancel;
    // otherwise it is done below.
    const bool cancelFrees = adapter->IdleCancelling != 0;
    if (cancelFrees)
        adapter->IdleFreeByCancel = 1;
    NdisReleaseSpinLock(&adapter->AdapterLock);
    // The idle period is over however the request ended.
    complete_idle_once(adapter);
    if (!cancelFrees)
        free_idle(irp, record);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Ends the idle period from the NDIS side. IdleCancelling is raised under the same lock that reads
// IdleIrp, so the request cannot be freed between that look and IoCancelIrp.
void MpUsbCancelIdleNotification(NDIS_HANDLE adapterContext)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    if (!adapter->SsSwitch)
        return;
    NdisAcquireSpinLock(&adapter->AdapterLock);
    auto *irp = static_cast<PIRP>(adapter->IdleIrp);
    auto *record = static_cast<MP_IDLE_REQUEST *>(adapter->IdleRequest);
    if (irp)
        adapter->IdleCancelling = 1;
    NdisReleaseSpinLock(&adapter->AdapterLock);
    // With no request outstanding there is nothing to cancel, but the notification may still be
    // open from a request that succeeded at once.
    if (!irp) {
        if (adapter->SsEnabled == 1)
            complete_idle_once(adapter);
        return;
    }
    // The request stays ours to free if it ends while this cancel holds it.
    IoCancelIrp(irp);
    // If the completion ran while IdleCancelling was 1, IdleFreeByCancel is set and the request is
    // freed here. If it has not run yet, it will find IdleCancelling at 0 and free the request
    // itself.
    NdisAcquireSpinLock(&adapter->AdapterLock);
    adapter->IdleCancelling = 0;
    const bool mine = adapter->IdleFreeByCancel != 0;
    adapter->IdleFreeByCancel = 0;
    NdisReleaseSpinLock(&adapter->AdapterLock);
    if (mine)
        free_idle(irp, record);
}

// ---- Set-up and clean-up ---------------------------------------------------------------------------
NDIS_STATUS MpUsbSsInit(MP_ADAPTER *adapter)
{
    auto *ss = static_cast<MP_USB_SS *>(qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, sizeof(MP_USB_SS),
                                                                  SS_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!ss)
        return NDIS_STATUS_RESOURCES;
    // ScanIdle and TimerArmed start at 0, so Usb_Ss_Prepare arms nothing until a scan notification
    // with status 0 arrives.
    std::memset(static_cast<void *>(ss), 0, sizeof *ss);
    adapter->Ss = ss;
    NDIS_TIMER_CHARACTERISTICS timer{};
    timer.AllocationTag = SS_TAG;
    timer.TimerFunction = Usb_Ss_SelectiveSuspendTimer;
    timer.FunctionContext = adapter;
    NDIS_STATUS status = NdisAllocateTimerObject(adapter->MiniportAdapterHandle, &timer, &ss->Timer);
    if (status != NDIS_STATUS_SUCCESS) {
        ss->Timer = nullptr;
        free_ss(adapter);
        return status;
    }
    // ResumedEvent resets itself after releasing one waiter. ResumeIdleEvent stays set until it is
    // reset, and starts set because no resume is under way, so a wait on it returns at once.
    KeInitializeEvent(&ss->ResumedEvent, SynchronizationEvent, FALSE);
    KeResetEvent(&ss->ResumedEvent);
    KeInitializeEvent(&ss->ResumeIdleEvent, NotificationEvent, TRUE);
    // The thread comes last because it reads adapter->Ss and waits on its events as soon as it
    // runs.
    if (!NT_SUCCESS(MpCreateFwImageDownloadThread(adapter))) {
        free_ss(adapter);
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

void MpUsbSsCleanup(MP_ADAPTER *adapter)
{
    MP_USB_SS *ss = adapter->Ss;
    if (!ss)
        return;
    // The sources of work are closed before the block is freed. Unregistering first waits for a
    // callback in progress and stops new requests, then the timer and the thread end, and free_ss
    // comes last.
    MpUsbUnregisterSsCallback(adapter);
    InterlockedExchange(&ss->TimerArmed, 0);
    if (NdisCancelTimerObject(ss->Timer))
        NdisMSleep(CANCEL_SLEEP_US);
    MpStopFwImageDownloadThread(adapter);
    NdisMSleep(CLEANUP_SLEEP_US);
    free_ss(adapter);
}

BOOLEAN MpUsbRegisterSsCallback(MP_ADAPTER *adapter)
{
    MP_USB_SS *ss = adapter->Ss;
    if (!ss)
        return FALSE;
    PCALLBACK_OBJECT object = nullptr;
    if (!NT_SUCCESS(open_callback(SS_CALLBACK_NAME, &object)))
        return FALSE;
    // On success the object reference and the registration are both kept in the block until
    // MpUsbUnregisterSsCallback. On failure the reference is dropped here, so nothing is left to
    // undo.
    PVOID registration = ExRegisterCallback(object, MpUsbSsCallback, adapter);
    if (!registration) {
        ObDereferenceObject(object);
        return FALSE;
    }
    ss->CallbackObject = object;
    ss->CallbackRegistration = registration;
    return TRUE;
}

void MpUsbUnregisterSsCallback(MP_ADAPTER *adapter)
{
    MP_USB_SS *ss = adapter->Ss;
    if (!ss)
        return;
    // The registration goes before the reference to the object it belongs to. Null fields are
    // skipped and cleared afterwards, so a second call, or one after a failed registration, does
    // nothing.
    if (ss->CallbackRegistration)
        ExUnregisterCallback(ss->CallbackRegistration);
    if (ss->CallbackObject)
        ObDereferenceObject(ss->CallbackObject);
    ss->CallbackRegistration = nullptr;
    ss->CallbackObject = nullptr;
}

// The value travels as the first callback argument: the thread sends 1 to begin a suspend, and
// MpUsbSsScanNotify sends 0 to have the device resumed. TRUE means the object was notified, not
// that anyone was registered on it.
BOOLEAN MpUsbNotifyBusCallback(MP_ADAPTER *, ULONG value)
{
    PCALLBACK_OBJECT object = nullptr;
    if (!NT_SUCCESS(open_callback(BUS_CALLBACK_NAME, &object)))
        return FALSE;
    ExNotifyCallback(object, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(value)), nullptr);
    ObDereferenceObject(object);
    return TRUE;
}

// ---- Suspend and resume ----------------------------------------------------------------------------
void MpUsbSsCallback(PVOID context, PVOID argument1, PVOID)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    MP_USB_SS *ss = adapter->Ss;
    if (!ss)
        return;
    // The object is open to every component: only the two requests it
    // defines are taken.
    const auto raw = reinterpret_cast<ULONG_PTR>(argument1);
    // The full pointer-sized value is compared before it is narrowed. On a 64-bit system
    // 0x100000001 would otherwise be cut to 1 and could pass for a defined request.
    if (raw != MP_SS_RESUME_REQUESTED && raw != MP_SS_SUSPEND_REQUESTED) {
        DbgPrint("%s: ignoring request %lu\n", __func__, static_cast<unsigned long>(raw));
        return;
    }
    const auto value = static_cast<LONG>(raw);
    // Marked before the thread can see the request: from here until the
    // thread is done, a wake leaves the device to the resume.
    if (value == MP_SS_RESUME_REQUESTED)
        KeResetEvent(&ss->ResumeIdleEvent);
    InterlockedExchange(&ss->SuspendState, value);
    // A resume sleeps and downloads firmware, so it is handed to the thread. A suspend runs right
    // here, and the notifier gets control back only after suspend_work has finished.
    if (value == MP_SS_RESUME_REQUESTED)
        KeSetEvent(&ss->ResumeEvent, 0, FALSE);
    else if (value == MP_SS_SUSPEND_REQUESTED)
        suspend_work(adapter);
}

// Status 0 marks the scan as idle and tries to arm the suspend timer. Any other value withdraws
// that, and if the device is already suspended the caller is held until the resume is over.
void MpUsbSsScanNotify(MP_ADAPTER *adapter, ULONG status)
{
    MP_USB_SS *ss = adapter->Ss;
    if (!ss)
        return;
    if (status == 0) {
        InterlockedExchange(&ss->ScanIdle, 1);
        Usb_Ss_Prepare(adapter);
        return;
    }
    InterlockedExchange(&ss->ScanIdle, 0);
    // At raised IRQL the timer is left to run. It then finds ScanIdle at 0 and returns without
    // asking for a suspend.
    if (load(ss->TimerArmed) && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        InterlockedExchange(&ss->TimerArmed, 0);
        NdisCancelTimerObject(ss->Timer);
    }
    // Cleared before the device is looked at, as the sleep path does: a
    // resume ending between the look and the clear would leave nothing to
    // set it again.
    KeResetEvent(&ss->ResumedEvent);
    if (MpUsbSsSuspended(adapter)) {
        MpUsbNotifyBusCallback(adapter, 0);
        MpUsbSsWaitResumed(adapter, "MpUsbSsScanNotify");
    }
}

namespace {

// What the resume still does to the device must be over before the caller
// goes on, so the wait has no end; a long one is reported.
void wait_reported(MP_ADAPTER *adapter, KEVENT *event, const char *who)
{
    // A negative due time is relative and counts 100-ns units, so each millisecond becomes 10,000
    // of them.
    LARGE_INTEGER slice;
    slice.QuadPart = -static_cast<LONGLONG>(MP_SS_RESUME_REPORT_MS) * 10000;
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &slice) == STATUS_SUCCESS)
        return;
    NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1,
                           MP_SS_RESUME_REPORT_MS);
    DbgPrint("%s still waiting for the selective-suspend resume after %lu ms\n", who,
             static_cast<unsigned long>(MP_SS_RESUME_REPORT_MS));
    // A wait that timed out did not consume the event, so a signal that arrives between the two
    // waits still ends this one.
    wait_forever(event);
}

} // namespace

// One signal releases one waiter and is then gone. The caller therefore has to reset the event
// before it tests for suspension, or an old signal could end the wait too early.
void MpUsbSsWaitResumed(MP_ADAPTER *adapter, const char *who)
{
    wait_reported(adapter, &adapter->Ss->ResumedEvent, who);
}

// Returns at once when no resume is pending. While one is, any number of callers can wait, because
// the event stays set after the thread signals it.
void MpUsbSsWaitResumeIdle(MP_ADAPTER *adapter, const char *who)
{
    wait_reported(adapter, &adapter->Ss->ResumeIdleEvent, who);
}

void Usb_Ss_Prepare(MP_ADAPTER *adapter)
{
    static const char fn[] = "Usb_Ss_Prepare";
    MP_USB_SS *ss = adapter->Ss;
    DbgPrint("\n%s\n", fn);
    if (!load(ss->ScanIdle)) {
        DbgPrint("%s: not in scan idle\n", fn);
        return;
    }
    if (associated(adapter)) {
        DbgPrint("%s: associated\n", fn);
        return;
    }
    // Only the caller that changes TimerArmed from 0 to 1 sets the timer. A second caller reads
    // back 1 and leaves the running 12 seconds alone instead of starting them again.
    if (InterlockedCompareExchange(&ss->TimerArmed, 1, 0) != 0) {
        DbgPrint("%s: already fire a ss timer...\n", fn);
        return;
    }
    LARGE_INTEGER due;
    due.QuadPart = SS_TIMER_DUE;
    NdisSetTimerObject(ss->Timer, due, 0, nullptr);
    DbgPrint("%s : fire a SS timer\n", fn);
}

// Timer functions run at DISPATCH_LEVEL, where the bus callback object cannot be opened. This one
// therefore only checks the conditions again and signals the thread.
void Usb_Ss_SelectiveSuspendTimer(PVOID, PVOID context, PVOID, PVOID)
{
    static const char fn[] = "Usb_Ss_SelectiveSuspendTimer";
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    MP_USB_SS *ss = adapter->Ss;
    DbgPrint("NumberOfPorts(%d)\n", static_cast<int>(adapter->NumberOfPorts));
    for (MP_PORT *port : adapter->PortList)
        if (port)
            DbgPrint("PortType(%d)\n", static_cast<int>(port->PortType));
    DbgPrint("DevicePowerState(%d)\n", static_cast<int>(adapter->DevicePowerState));
    if (MP_PORT *first = adapter->PortList[0]; first && first->PortType == MP_PORT_TYPE_EXTSTA) {
        const auto *sta = reinterpret_cast<const MP_STA_PORT *>(first);
        DbgPrint("ConnectionState(%d) AssociationState(%d) AdhocState(%d)\n", static_cast<int>(sta->connectionState),
                 static_cast<int>(sta->associationState), static_cast<int>(adhoc_state(sta)));
    }
    // Cleared before the checks, so an expiry that is turned down still lets a later
    // Usb_Ss_Prepare arm the timer again.
    InterlockedExchange(&ss->TimerArmed, 0);
    if (!load(ss->ScanIdle)) {
        DbgPrint("%s: not in scan idle\n", fn);
        return;
    }
    // Tested again although Usb_Ss_Prepare did so, because a connection can form during the 12
    // seconds in between.
    if (associated(adapter)) {
        DbgPrint("%s: associated\n", fn);
        return;
    }
    KeSetEvent(&ss->SuspendRequestEvent, 0, FALSE);
}

// ---- The FwImageDownload thread ----------------------------------------------------------------------
void MpFwImageDownloadThread(PVOID context)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    MP_USB_SS *ss = adapter->Ss;
    for (;;) {
        // When both events are set, the wait reports the lower index, so a resume is taken before
        // a suspend request.
        PVOID events[2] = {&ss->ResumeEvent, &ss->SuspendRequestEvent};
        NTSTATUS which = KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        // The run flag is looked at only after a wake, so stopping the thread takes clearing
        // ThreadRun and then setting one of the two events.
        if (!std::atomic_ref<UCHAR>(ss->ThreadRun).load())
            break;
        if (which == STATUS_WAIT_0) {
            // The event alone is not enough: a suspend request may have replaced the state since
            // it was set, and then no resume is run.
            if (load(ss->SuspendState) == MP_SS_RESUME_REQUESTED)
                resume_work(adapter);
            InterlockedExchange(&ss->SuspendState, MP_SS_IDLE);
            KeSetEvent(&ss->ResumeIdleEvent, 0, FALSE);
            // Taken after the suspended flag is cleared, under the lock
            // MpRestartCore defers under: a restart defers or runs, never neither.
            NdisAcquireSpinLock(&adapter->AdapterLock);
            const ULONG deferred = adapter->SsRestartDeferred;
            adapter->SsRestartDeferred = 0;
            NdisReleaseSpinLock(&adapter->AdapterLock);
            // The flag was taken and cleared under the lock, but the restarts run outside it, so
            // they are not held to DISPATCH_LEVEL.
            if (deferred) {
                for (MP_PORT *port : adapter->PortList)
                    if (port)
                        Port11Restart(adapter, port);
            }
        } else if (which == STATUS_WAIT_0 + 1) {
            // This only tells the bus side that the device may be suspended. The suspend itself
            // happens when MP_SS_SUSPEND_REQUESTED comes in through MpUsbSsCallback.
            MpUsbNotifyBusCallback(adapter, 1);
        }
    }
    // A resume asked for that this thread will not run has nothing to wait for.
    KeSetEvent(&ss->ResumeIdleEvent, 0, FALSE);
    // This call does not return, so ResumeIdleEvent has to be set before it.
    PsTerminateSystemThread(STATUS_SUCCESS);
}
