/*
 * Runs the adapter's worker threads (Common, OID, USB TX and HeartBeat), starts and stops the
 * FwImageDownload thread, and keeps the ring of management frames awaiting their transmit result.
 * The first three sleep on an event, leave when their Run flag is 0, put work off during a
 * firmware recovery, and otherwise do one pass; HeartBeat paces itself by a delay. Transmit
 * completions record results in the ring under TxMgtLock, set TxMgtPending and wake the Common
 * thread, which completes the frames after releasing the lock. Creation must set Run before the
 * thread starts, and a stop must clear it before signalling.
 */
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include <atomic>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_SelectiveSuspend.h"
#include "os/win_nwf/htc_usb/Mp_UsbTxStream.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_complete.h"

namespace {

constexpr ULONG THREAD_ALL_ACCESS = 0x1FFFFF;

// Null while the adapter has no hardware device; most entry points below then do nothing or report
// failure.
wyn_hw_os_block *osb_of(MP_ADAPTER *adapter)
{
    return adapter && adapter->HwDevice ? adapter->HwDevice->os_block : nullptr;
}

// The Run flags are plain bytes shared between threads, so they are read and written through
// atomic_ref. The const_cast is there because atomic_ref wants a non-const object.
UCHAR load(const UCHAR &v) { return std::atomic_ref<UCHAR>(const_cast<UCHAR &>(v)).load(); }
void store(UCHAR &v, UCHAR x) { std::atomic_ref<UCHAR>(v).store(x); }
// OR with 0 leaves the count as it is and returns it: an atomic read, used the same way on other
// counters below.
bool recovering(MP_ADAPTER *adapter) { return InterlockedOr(&adapter->FwRecoveryCount, 0) != 0; }

// The thread events reset themselves when a wait is satisfied, and several sets before the thread
// wakes count as one. A pass must therefore take all the work it finds, not one item per signal.
void wait_event(KEVENT *event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

// ---- Creation and stop -----------------------------------------------------------------------
void init_rec(wyn_os_thread_rec *rec)
{
    // Set before the thread exists: a thread that found 0 at its first check would end at once.
    store(rec->Run, 1);
    KeInitializeEvent(&rec->Event, SynchronizationEvent, FALSE);
    KeResetEvent(&rec->Event);
    NdisAllocateSpinLock(&rec->Lock);
}

// Creates the thread and keeps a reference to its object in *slot.
NTSTATUS start_thread(MP_ADAPTER *adapter, PKSTART_ROUTINE routine, PKTHREAD *slot)
{
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           routine, adapter);
    if (!NT_SUCCESS(status))
        return status;
    // The object reference outlives both the handle and the thread's own run, so end_thread can
    // still wait on the object after the thread has ended. end_thread gives the reference back.
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status))
        return status;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(slot), object);
    return STATUS_SUCCESS;
}

// Waits for a thread taken out of its slot to end, however long: what the
// caller frees next is what the thread still uses. A wait past the bound is
// reported. It goes in short slices first, so that a clock that jumps over
// idle waits still gives the thread its time to end before the report.
NTSTATUS end_thread(PKTHREAD thread, const char *name)
{
    NTSTATUS status = STATUS_SUCCESS;
    // A thread cannot wait for its own end.
    if (thread != KeGetCurrentThread()) {
        LARGE_INTEGER slice;
        // Negative means relative to now, in units of 100 ns: a slice of 5 ms would be -50000.
        // KeQueryInterruptTime counts in the same units, hence the same factor for the bound.
        slice.QuadPart = -static_cast<LONGLONG>(MP_THREAD_STOP_SLICE_MS) * 10000;
        const ULONGLONG bound = static_cast<ULONGLONG>(MP_THREAD_STOP_WAIT_MS) * 10000;
        const ULONGLONG start = KeQueryInterruptTime();
        status = STATUS_TIMEOUT;
        while (status == STATUS_TIMEOUT && KeQueryInterruptTime() - start < bound)
            status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &slice);
        if (status == STATUS_TIMEOUT) {
            DbgPrint("%s thread did not end within %u ms\n", name,
                     static_cast<unsigned>(MP_THREAD_STOP_WAIT_MS));
            // No timeout this time: returning early would let the caller free memory the thread
            // still uses.
            status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        }
    }
    // Drops the reference start_thread took; the pointer must not be used after this.
    ObDereferenceObject(thread);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

// The swap hands the thread to one caller only. A second stop, or one before any start, gets null
// and returns success without waiting, so only the first caller knows that the thread has ended.
PKTHREAD take_thread(PKTHREAD *slot)
{
    return static_cast<PKTHREAD>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(slot), nullptr));
}

NTSTATUS stop_evented(MP_ADAPTER *adapter, wyn_os_thread_rec *rec, bool common, const char *name)
{
    PKTHREAD thread = take_thread(&rec->Thread);
    if (!thread)
        return STATUS_SUCCESS;
    // Cleared before the event is set, so that the woken thread finds 0 and leaves instead of
    // starting another pass.
    store(rec->Run, 0);
    // Only the Common thread's stop closes the timers, under the lock that guards the flag and
    // before the thread is told to end.
    if (common) {
        wyn_hw_os_block *osb = osb_of(adapter);
        KIRQL old;
        KeAcquireSpinLock(&osb->TimerLock, &old);
        osb->TimersAccepted = 0;
        KeReleaseSpinLock(&osb->TimerLock, old);
    }
    KeSetEvent(&rec->Event, 0, FALSE);
    NTSTATUS status = end_thread(thread, name);
    // Freed only after the wait, when the thread can no longer take it.
    NdisFreeSpinLock(&rec->Lock);
    return status;
}

// Shared start of the three threads that sleep on an event. The record is initialised afresh each
// time, so a thread must be stopped before it is created again.
NTSTATUS create_evented(MP_ADAPTER *adapter, wyn_os_thread_rec *rec, PKSTART_ROUTINE routine,
                        const char *failure, NTSTATUS (*stopper)(MP_ADAPTER *))
{
    init_rec(rec);
    if (!NT_SUCCESS(start_thread(adapter, routine, &rec->Thread))) {
        DbgPrint("%s", failure);
        stopper(adapter);
        store(rec->Run, 0);
        return STATUS_UNSUCCESSFUL;
    }
    // init_rec left the event clear, so this gives the new thread a first pass at once, for work
    // queued before it could be signalled.
    KeSetEvent(&rec->Event, 0, FALSE);
    return STATUS_SUCCESS;
}

// ---- The Common thread's rule for the receive tasklet --------------------------------------------
// Every frame queued owes the tasklet a run, and a drain pass serves one run
// per call: a burst would cost a pass (and a wake) per frame, each finding
// the frames already delivered. A run that leaves no record ready has served
// every run owed when it began (their frames were queued before it), so
// those are settled at once; runs owed since stay owed.
void settle_rx_runs(wyn_hw_os_block *osb, const os_defer_call_t *call)
{
    // The number of runs owed when this run began, taken before the lists are looked at.
    const LONG served = call->pending;
    if (served <= 0)
        return;
    auto *sc = static_cast<wyn_softc *>(call->data);
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_rx_lock, &old);
    // Records still ready mean that this run did not serve everything, so the counts stay and
    // further runs follow.
    bool drained = sc->sc_rx_count == 0;
    KeReleaseSpinLock(&sc->sc_rx_lock, old);
    if (!drained)
        return;
    // Run counts are lowered only under the deferred-call lock.
    KeAcquireSpinLock(&osb->DeferLock, &old);
    // The saved IRQL is kept in the block, not on the stack. It is written only while DeferLock is
    // held, as another holder would otherwise overwrite it before the release reads it.
    osb->DeferIrql = old;
    for (os_defer_call_t *n = osb->DeferHead; n; n = n->next) {
        if (n->func != wyn_htc_rx_tasklet_entry || n->data != call->data)
            continue;
        LONG owed = InterlockedCompareExchange(&n->pending, 0, 0);
        // Lowering by the smaller number keeps the count from going below 0. With 5 served and 7
        // now owed, 2 remain for frames queued since; with 5 served and 3 owed, it drops to 0.
        InterlockedExchangeAdd(&n->pending, -(served < owed ? served : owed));
    }
    KeReleaseSpinLock(&osb->DeferLock, osb->DeferIrql);
}

void common_invoke(wyn_hw_os_block *osb, const os_defer_call_t *call)
{
    if (!call->func)
        return;
    // Only the receive tasklet passes the gate below; other deferred calls run also during a pause
    // or reset.
    if (call->func != wyn_htc_rx_tasklet_entry) {
        call->func(call->data);
        return;
    }
    MP_ADAPTER *adapter = osb->Adapter;
    // The count is at least 1 while the receive gate is open. It is raised before it is tested, so
    // a run that gets through is already counted. From 1 it goes to 2, before is 1 and the tasklet
    // runs; from 0 before is 0, and the raise is undone.
    LONG before = InterlockedIncrement(&adapter->WorkerActivityCount) - 1;
    if (before >= 1) {
        call->func(call->data);
        // The tasklet's frames are indicated while the count is still raised, so the gate's count
        // covers the indication too.
        MpIndicateReceives(adapter, FALSE);
        settle_rx_runs(osb, call);
        InterlockedDecrement(&adapter->WorkerActivityCount);
        return;
    }
    InterlockedDecrement(&adapter->WorkerActivityCount);
    DbgPrint("%s can't recevie packets because Either a pause or reset (MiniportReset or Dot11Reset) is "
             "in progress \n",
             __func__);
    // Owed again once the gate reopens.
    InterlockedExchange(&adapter->RxTaskletSkipped, 1);
}

void reschedule_rx_tasklet(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    // The exchange takes the flag as it reads it, so of two callers at once only one adds the owed
    // run. Without an OS block the flag is left set.
    if (!osb || !InterlockedExchange(&adapter->RxTaskletSkipped, 0))
        return;
    KIRQL old;
    KeAcquireSpinLock(&osb->DeferLock, &old);
    osb->DeferIrql = old;
    bool found = false;
    for (os_defer_call_t *n = osb->DeferHead; n; n = n->next) {
        if (n->func == wyn_htc_rx_tasklet_entry) {
            InterlockedIncrement(&n->pending);
            found = true;
        }
    }
    KeReleaseSpinLock(&osb->DeferLock, osb->DeferIrql);
    // Set after DeferLock is released. When the Common thread itself calls this, the signal stays
    // for its next wait and costs one more pass.
    if (found)
        KeSetEvent(&osb->CommonThread.Event, 0, FALSE);
}

// ---- The management-completion ring --------------------------------------------------------------
void wake_common(MP_ADAPTER *adapter)
{
    if (wyn_hw_os_block *osb = osb_of(adapter))
        KeSetEvent(&osb->CommonThread.Event, 0, FALSE);
}

// Slot of the i-th entry counted from the oldest, wrapping at the end: in a ring of 8 with the
// head at 6, entry 3 is slot 1. Callers hold TxMgtLock and keep i below TxMgtCnt.
MP_TX_MGT_ENTRY &mgt_at(MP_ADAPTER *adapter, UCHAR i)
{
    return adapter->TxMgtQueue[(adapter->TxMgtHead + i) % MP_TX_MGT_QUEUE_SIZE];
}

// Must be called without TxMgtLock, since it calls out to the 802.11 layer and the send path. Only
// a frame that was sent also retries the sends waiting for resources; after a failure that is left
// to the caller.
void complete_mgt(MP_ADAPTER *adapter, wbuf *frame, bool sent)
{
    ieee80211_tx_status st{sent ? 0u : IEEE80211_TX_STATUS_FAILED, 0};
    ieee80211_complete_wbuf(frame, &st);
    if (sent)
        MpCompleteQueuedSends(adapter, FALSE);
}

} // namespace

// ---- Creation and stop ---------------------------------------------------------------------------
NTSTATUS MpCreateCommonThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (!osb)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = create_evented(adapter, &osb->CommonThread, MpCommonThread,
                                     "create Common thread failed !\n", MpStopCommonThread);
    if (status != STATUS_SUCCESS)
        return status;
    KIRQL old;
    KeAcquireSpinLock(&osb->TimerLock, &old);
    // Timers are accepted only once the thread is there; stop_evented takes this back under the
    // same lock.
    osb->TimersAccepted = 1;
    KeReleaseSpinLock(&osb->TimerLock, old);
    // Every transmit completion now tells the thread to look at the ring.
    adapter->UsbContext.TxMgtKick = MpTxMgtQueueKick;
    return STATUS_SUCCESS;
}

NTSTATUS MpCreateOidThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (!osb)
        return STATUS_UNSUCCESSFUL;
    // Before the thread starts, because its first pass takes from the ring straight away.
    MpOidRingReset(adapter);
    return create_evented(adapter, &osb->OidThread, MpOidThread, "create OID thread failed !\n",
                          MpStopOidThread);
}

NTSTATUS MpCreateUsbTxThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (!osb)
        return STATUS_UNSUCCESSFUL;
    return create_evented(adapter, &osb->UsbTxThread, MpUsbTxThread, "create USB TX thread failed !\n",
                          MpStopUsbTxThread);
}

// This thread has no event and no lock to set up: it wakes by its own delay, so the Run flag is
// all it needs.
NTSTATUS MpCreateHeartBeatThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (!osb)
        return STATUS_UNSUCCESSFUL;
    store(osb->HeartBeatThread.Run, 1);
    if (!NT_SUCCESS(start_thread(adapter, MpHeartBeatThread, &osb->HeartBeatThread.Thread))) {
        DbgPrint("create HeartBeat thread failed !\n");
        MpStopHeartBeatThread(adapter);
        store(osb->HeartBeatThread.Run, 0);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MpStopCommonThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    return osb ? stop_evented(adapter, &osb->CommonThread, true, "Common") : STATUS_SUCCESS;
}

NTSTATUS MpStopOidThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    return osb ? stop_evented(adapter, &osb->OidThread, false, "OID") : STATUS_SUCCESS;
}

NTSTATUS MpStopUsbTxThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    return osb ? stop_evented(adapter, &osb->UsbTxThread, false, "USB TX") : STATUS_SUCCESS;
}

NTSTATUS MpStopHeartBeatThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (!osb)
        return STATUS_SUCCESS;
    PKTHREAD thread = take_thread(&osb->HeartBeatThread.Thread);
    if (!thread)
        return STATUS_SUCCESS;
    // Nothing cuts the delay short, so the wait in end_thread can last a heartbeat period on top
    // of a step under way.
    store(osb->HeartBeatThread.Run, 0);
    return end_thread(thread, "HeartBeat");
}

// The FwImageDownload thread of selective suspend.
NTSTATUS MpCreateFwImageDownloadThread(MP_ADAPTER *adapter)
{
    MP_USB_SS *ss = adapter->Ss;
    store(ss->ThreadRun, 1);
    InterlockedExchange(&ss->SuspendState, MP_SS_IDLE);
    KeInitializeEvent(&ss->ResumeEvent, SynchronizationEvent, FALSE);
    KeResetEvent(&ss->ResumeEvent);
    KeInitializeEvent(&ss->SuspendRequestEvent, SynchronizationEvent, FALSE);
    KeResetEvent(&ss->SuspendRequestEvent);
    if (!NT_SUCCESS(start_thread(adapter, MpFwImageDownloadThread, &ss->Thread))) {
        DbgPrint("create FwImageDownload thread failed !\n");
        store(ss->ThreadRun, 0);
        return STATUS_UNSUCCESSFUL;
    }
    // 31 is the highest thread priority in Windows.
    KeSetPriorityThread(ss->Thread, 31);
    return STATUS_SUCCESS;
}

NTSTATUS MpStopFwImageDownloadThread(MP_ADAPTER *adapter)
{
    MP_USB_SS *ss = adapter->Ss;
    PKTHREAD thread = ss ? take_thread(&ss->Thread) : nullptr;
    if (!thread)
        return STATUS_SUCCESS;
    store(ss->ThreadRun, 0);
    // ResumeEvent alone is set to wake the thread for its end, after ThreadRun is 0;
    // SuspendRequestEvent is left as it is.
    KeSetEvent(&ss->ResumeEvent, 0, FALSE);
    return end_thread(thread, "FwImageDownload");
}

// This and the three shutdowns after it stop the thread only if its Run flag is set, but sleep in
// either case. NdisMSleep needs PASSIVE_LEVEL, as does the wait for the thread.
void MpShutdownCommonThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (osb && load(osb->CommonThread.Run))
        MpStopCommonThread(adapter);
    NdisMSleep(MP_THREAD_SHUTDOWN_SLEEP_US);
}

void MpShutdownOidThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (osb && load(osb->OidThread.Run))
        MpStopOidThread(adapter);
    NdisMSleep(MP_THREAD_SHUTDOWN_SLEEP_US);
}

void MpShutdownUsbTxThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (osb && load(osb->UsbTxThread.Run))
        MpStopUsbTxThread(adapter);
    NdisMSleep(MP_THREAD_SHUTDOWN_SLEEP_US);
}

void MpShutdownHeartBeatThread(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (osb && load(osb->HeartBeatThread.Run))
        MpStopHeartBeatThread(adapter);
    NdisMSleep(MP_THREAD_SHUTDOWN_SLEEP_US);
}

// The event must have been initialised by MpCreateOidThread; the Run flag is not looked at here.
// The USB TX signal below has the same rule.
void MpSignalOidThread(MP_ADAPTER *adapter)
{
    if (wyn_hw_os_block *osb = osb_of(adapter))
        KeSetEvent(&osb->OidThread.Event, 0, FALSE);
}

void MpSignalUsbTxThread(MP_ADAPTER *adapter)
{
    if (wyn_hw_os_block *osb = osb_of(adapter))
        KeSetEvent(&osb->UsbTxThread.Event, 0, FALSE);
}

// Only the started bit is added; the other bits of OsState stay, and a second call changes
// nothing.
void MpEnableTimers(MP_ADAPTER *adapter)
{
    if (wyn_hw_os_block *osb = osb_of(adapter))
        InterlockedOr(reinterpret_cast<volatile LONG *>(&osb->OsState), static_cast<LONG>(WYN_OS_STATE_STARTED));
}

// Empties the list without running or freeing what is on it, so it belongs before the first
// deferred call is queued.
void MpInitOsHandleLock(wyn_hw_device *device)
{
    if (!device || !device->os_block)
        return;
    wyn_hw_os_block *osb = device->os_block;
    KeInitializeSpinLock(&osb->DeferLock);
    osb->DeferListChanged = 0;
    osb->DeferHead = nullptr;
}

// ---- Thread bodies ------------------------------------------------------------------------------------
void MpCommonThread(PVOID context)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    wyn_hw_os_block *osb = osb_of(adapter);
    KeSetPriorityThread(KeGetCurrentThread(), MP_WORKER_THREAD_PRIORITY);
    for (;;) {
        wait_event(&osb->CommonThread.Event);
        if (!load(osb->CommonThread.Run))
            break;
        // The signal is used up here while the work stays queued, so it takes another signal after
        // the recovery to get it done.
        if (recovering(adapter))
            continue;
        MpCommonThreadWork(adapter);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void MpCommonThreadWork(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (!osb)
        return;
    // The gate is checked before the flag is taken. With the gate closed, the added run would only
    // be skipped again, set the flag again and wake this thread again, so it would spin until the
    // gate opened.
    if (InterlockedOr(&adapter->RxTaskletSkipped, 0) && InterlockedOr(&adapter->WorkerActivityCount, 0) >= 1)
        reschedule_rx_tasklet(adapter);
    MpCommonThreadDrain(osb, common_invoke);
    MpTxMgtQueueComplete(adapter);
}

void MpOidThread(PVOID context)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    wyn_hw_os_block *osb = osb_of(adapter);
    KeSetPriorityThread(KeGetCurrentThread(), MP_WORKER_THREAD_PRIORITY);
    for (;;) {
        wait_event(&osb->OidThread.Event);
        if (!load(osb->OidThread.Run))
            break;
        if (recovering(adapter))
            continue;
        MpOidThreadWork(adapter);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void MpOidThreadWork(MP_ADAPTER *adapter)
{
    MP_OID_RING_ENTRY e;
    // Runs until the ring is empty, as one signal may stand for several requests.
    while (MpOidRingTake(adapter, &e)) {
        if (!e.Port)
            continue;
        NDIS_OID_REQUEST *r = e.Request;
        NDIS_OID oid = NdisOidOfRequest(r);
        // Once this returns NDIS_STATUS_PENDING the request may be completed at any moment, so r
        // must not be touched on that path.
        NDIS_STATUS status = MpRunOidHandler(e.Port, r);
        // A pending request is completed by its handler later.
        if (status == NDIS_STATUS_PENDING || status == NDIS_STATUS_INVALID_PORT)
            continue;
        MP_PORT *port = e.Port;
        // After these two OIDs the port is looked up afresh by its number instead of taken from
        // the entry. The result may be null, and the completion then leaves out the port's
        // bookkeeping.
        if (oid == OID_DOT11_CURRENT_OPERATION_MODE || oid == OID_DOT11_NIC_SPECIFIC_EXTENSION)
            port = Port11LookupByPortNumber(adapter, r->PortNumber);
        MpCompleteOidThreadRequest(adapter, port, status, r);
    }
}

void MpUsbTxThread(PVOID context)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    wyn_hw_os_block *osb = osb_of(adapter);
    KeSetPriorityThread(KeGetCurrentThread(), MP_WORKER_THREAD_PRIORITY);
    for (;;) {
        wait_event(&osb->UsbTxThread.Event);
        if (!load(osb->UsbTxThread.Run))
            break;
        if (recovering(adapter))
            continue;
        MpUsbTxThreadWork(adapter);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void MpUsbTxThreadWork(MP_ADAPTER *adapter)
{
    // Raised across the whole drain, so that a drain under way shows in SendActivityCount;
    // MpActivityLeave gives it back.
    InterlockedIncrement(&adapter->SendActivityCount);
    MpTxThreadDrain(adapter);
    MpActivityLeave(adapter, &adapter->SendActivityCount, &adapter->SendActivityEvent);
}

void MpHeartBeatThread(PVOID context)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    wyn_hw_os_block *osb = osb_of(adapter);
    KeSetPriorityThread(KeGetCurrentThread(), MP_HEARTBEAT_THREAD_PRIORITY);
    // Kept on the thread's stack across steps, so it starts from zero with each new thread.
    MP_HEARTBEAT_STATE hb{};
    for (;;) {
        // A stop ends the thread also with a recovery still pending: Halt
        // and the suspend take the device down themselves. A recovery
        // under way has ended before the flag is looked at again.
        if (!load(osb->HeartBeatThread.Run)) {
            if (recovering(adapter))
                DbgPrint("%s_%d: Fw recovery pending, ending anyway\n", __func__, __LINE__);
            break;
        }
        // The transmit kick: a batch the packer held back for this tick.
        UsbDeviceContext &ctx = adapter->UsbContext;
        // The lock is null until it has been created, and there is then no ring to look at.
        if (ctx.UsbTxRingLock && MpUsbHtcRunning(adapter)) {
            WdfSpinLockAcquire(ctx.UsbTxRingLock);
            // Only the flag is read under the lock; the submit is called after the release, so the
            // lock is not held across it.
            bool deferred = ctx.UsbTxDeferred != 0;
            WdfSpinLockRelease(ctx.UsbTxRingLock);
            if (deferred)
                vkUsbSubmitTxData(adapter);
        }
        LARGE_INTEGER period;
        period.QuadPart = -static_cast<LONGLONG>(MP_HEARTBEAT_PERIOD_MS) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &period);
        // A stop may have come during the delay: going back to the top ends the thread there
        // without another step.
        if (!load(osb->HeartBeatThread.Run))
            continue;
        MpHeartBeatStep(adapter, &hb);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void MpHeartBeatTick(MP_ADAPTER *adapter, UCHAR *tick)
{
    // The tick is compared before it is raised. With a snapshot tick of 9, the calls that find 0
    // to 8 return and the tenth, finding 9, takes the snapshot and starts again from 0.
    wyn_hw_os_block *osb = osb_of(adapter);
    if (!osb || !tick || (*tick)++ < MP_HEARTBEAT_SNAPSHOT_TICK)
        return;
    // About once a second: the traffic of the second gone by.
    InterlockedExchange(&osb->TxFramesPerSecond, InterlockedExchange(&osb->TxFrameCount, 0));
    // Swapping in 0 reads and clears the counter in one step, so a frame counted meanwhile goes to
    // the next second instead of being lost.
    InterlockedExchange(&osb->RxFramesPerSecond, InterlockedExchange(&osb->RxFrameCount, 0));
    *tick = 0;
}

// While the gate is still closed the skipped flag is left set, for a later call or the Common
// thread's next pass to pick up.
void MpRxGateReopened(MP_ADAPTER *adapter)
{
    if (adapter && InterlockedOr(&adapter->WorkerActivityCount, 0) >= 1)
        reschedule_rx_tasklet(adapter);
}

// ---- The management-completion ring ------------------------------------------------------------------
void MpTxMgtQueueInit(MP_ADAPTER *adapter)
{
    // Creates the lock the other ring functions take, so this must run before any of them.
    NdisAllocateSpinLock(&adapter->TxMgtLock);
    for (MP_TX_MGT_ENTRY &e : adapter->TxMgtQueue)
        e = MP_TX_MGT_ENTRY{};
    adapter->TxMgtCnt = adapter->TxMgtHead = adapter->TxMgtTail = 0;
    InterlockedExchange(&adapter->TxMgtPending, 0);
}

// Empties the ring whatever state its entries are in. A transfer that ends later finds no entry
// with its carrier and changes nothing.
void MpTxMgtQueueReset(MP_ADAPTER *adapter)
{
    wbuf *left[MP_TX_MGT_QUEUE_SIZE];
    int n = 0;
    NdisAcquireSpinLock(&adapter->TxMgtLock);
    for (UCHAR i = 0; i < adapter->TxMgtCnt; ++i) {
        MP_TX_MGT_ENTRY &e = mgt_at(adapter, i);
        // Entries completed out of order leave empty slots between older ones, so not every
        // counted slot holds a frame.
        if (e.Frame)
            left[n++] = e.Frame;
        e = MP_TX_MGT_ENTRY{};
    }
    adapter->TxMgtCnt = adapter->TxMgtHead = adapter->TxMgtTail = 0;
    InterlockedExchange(&adapter->TxMgtPending, 0);
    NdisReleaseSpinLock(&adapter->TxMgtLock);
    // Nothing will carry them any more.
    for (int i = 0; i < n; ++i)
        complete_mgt(adapter, left[i], false);
}

// Takes over the frame. When the ring is full the frame is completed here as failed, so the caller
// must not complete it again on NDIS_STATUS_RESOURCES.
NDIS_STATUS MpTxMgtQueueAdd(MP_ADAPTER *adapter, wbuf *frame)
{
    if (!frame)
        return NDIS_STATUS_FAILURE;
    NdisAcquireSpinLock(&adapter->TxMgtLock);
    // TxMgtCnt includes emptied slots behind an older frame still on its way, so the ring can be
    // full with fewer frames than slots.
    if (adapter->TxMgtCnt >= MP_TX_MGT_QUEUE_SIZE) {
        int count = adapter->TxMgtCnt;
        NdisReleaseSpinLock(&adapter->TxMgtLock);
        DbgPrint("TxMgt Queue full, TxMgtCnt: %d\n", count);
        // Nothing will tell whether it goes out: it is reported as failed.
        complete_mgt(adapter, frame, false);
        // complete_mgt does not retry the waiting sends for a failed frame, so it is done here.
        MpCompleteQueuedSends(adapter, FALSE);
        return NDIS_STATUS_RESOURCES;
    }
    MP_TX_MGT_ENTRY &e = adapter->TxMgtQueue[adapter->TxMgtTail];
    e.Frame = frame;
    e.Valid = 1;
    // An entry goes from PARKED to CARRIED, when a transfer takes the frame, and then to SENT or
    // FAILED. Clearing Valid withdraws it from any state.
    e.State = MP_TX_MGT_PARKED;
    e.Carrier = nullptr;
    adapter->TxMgtTail = static_cast<UCHAR>((adapter->TxMgtTail + 1) % MP_TX_MGT_QUEUE_SIZE);
    adapter->TxMgtCnt++;
    NdisReleaseSpinLock(&adapter->TxMgtLock);
    return NDIS_STATUS_SUCCESS;
}

void MpTxMgtQueueRemove(MP_ADAPTER *adapter, wbuf *frame)
{
    bool found = false;
    NdisAcquireSpinLock(&adapter->TxMgtLock);
    for (UCHAR i = 0; i < adapter->TxMgtCnt && !found; ++i) {
        MP_TX_MGT_ENTRY &e = mgt_at(adapter, i);
        if (e.Frame == frame && e.Valid) {
            // The frame stays in its slot. MpTxMgtQueueComplete treats an entry that is not valid
            // as failed, even if its transfer succeeded, and completes it.
            e.Valid = 0;
            found = true;
        }
    }
    if (found)
        InterlockedExchange(&adapter->TxMgtPending, 1);
    NdisReleaseSpinLock(&adapter->TxMgtLock);
    // No transfer is awaited for it: the Common thread completes it now.
    if (found)
        wake_common(adapter);
}

BOOLEAN MpTxMgtQueueCarried(MP_ADAPTER *adapter, wbuf *buffer, PVOID carrier)
{
    if (!adapter || !buffer)
        return FALSE;
    BOOLEAN matched = FALSE;
    NdisAcquireSpinLock(&adapter->TxMgtLock);
    for (UCHAR i = 0; i < adapter->TxMgtCnt; ++i) {
        MP_TX_MGT_ENTRY &e = mgt_at(adapter, i);
        // Only a parked entry can be bound, so a second call does not replace the carrier of a
        // frame already under way.
        if (!e.Frame || !e.Valid || e.State != MP_TX_MGT_PARKED)
            continue;
        // The buffer handed to the transfer may be another one that points back to the parked
        // frame through src_frame. A frame that is not in the ring gives FALSE.
        if (e.Frame == buffer || (buffer->src_frame && e.Frame == buffer->src_frame)) {
            e.State = MP_TX_MGT_CARRIED;
            e.Carrier = carrier;
            matched = TRUE;
        }
    }
    NdisReleaseSpinLock(&adapter->TxMgtLock);
    return matched;
}

void MpTxMgtQueueTransferDone(MP_ADAPTER *adapter, PVOID carrier, BOOLEAN success)
{
    if (!adapter)
        return;
    bool any = false;
    NdisAcquireSpinLock(&adapter->TxMgtLock);
    // One carrier may hold several frames: all its entries get the same result, with a single wake
    // afterwards.
    for (UCHAR i = 0; i < adapter->TxMgtCnt; ++i) {
        MP_TX_MGT_ENTRY &e = mgt_at(adapter, i);
        if (e.Frame && e.State == MP_TX_MGT_CARRIED && e.Carrier == carrier) {
            // Leaving CARRIED also keeps a later transfer with the same carrier address from
            // matching this entry.
            e.State = success ? MP_TX_MGT_SENT : MP_TX_MGT_FAILED;
            e.Carrier = nullptr;
            any = true;
        }
    }
    if (any)
        InterlockedExchange(&adapter->TxMgtPending, 1);
    NdisReleaseSpinLock(&adapter->TxMgtLock);
    if (any)
        wake_common(adapter);
}

void MpTxMgtQueueKick(MP_ADAPTER *adapter)
{
    if (!adapter)
        return;
    NdisAcquireSpinLock(&adapter->TxMgtLock);
    // Any entry is reason enough to look, decided or not; a pass that finds none decided leaves
    // the ring as it was.
    if (adapter->TxMgtCnt)
        InterlockedExchange(&adapter->TxMgtPending, 1);
    bool pending = InterlockedOr(&adapter->TxMgtPending, 0) != 0;
    NdisReleaseSpinLock(&adapter->TxMgtLock);
    if (pending)
        wake_common(adapter);
}

void MpTxMgtQueueComplete(MP_ADAPTER *adapter)
{
    // Spares the lock when nothing is marked.
    if (!InterlockedOr(&adapter->TxMgtPending, 0))
        return;
    struct done {
        wbuf *frame;
        bool sent;
    } list[MP_TX_MGT_QUEUE_SIZE];
    int n = 0;
    NdisAcquireSpinLock(&adapter->TxMgtLock);
    // Cleared before the scan: a result recorded after the lock is released sets it again and gets
    // its own pass.
    InterlockedExchange(&adapter->TxMgtPending, 0);
    for (UCHAR i = 0; i < adapter->TxMgtCnt; ++i) {
        MP_TX_MGT_ENTRY &e = mgt_at(adapter, i);
        if (!e.Frame)
            continue;
        bool sent = e.Valid && e.State == MP_TX_MGT_SENT;
        bool failed = !e.Valid || e.State == MP_TX_MGT_FAILED;
        if (!sent && !failed)
            continue; // still on its way: its own transfer decides
        list[n++] = done{e.Frame, sent};
        // The slot is emptied but still counted, since only the head can give slots back.
        e = MP_TX_MGT_ENTRY{};
    }
    // With A, B and C queued and only B sent, B is completed but the count stays 3. Once A is
    // done, the head passes both A and B and the count drops to 1.
    while (adapter->TxMgtCnt && !adapter->TxMgtQueue[adapter->TxMgtHead].Frame) {
        adapter->TxMgtHead = static_cast<UCHAR>((adapter->TxMgtHead + 1) % MP_TX_MGT_QUEUE_SIZE);
        adapter->TxMgtCnt--;
    }
    NdisReleaseSpinLock(&adapter->TxMgtLock);
    // The list keeps the frames in queue order and needs no lock, as their slots are already
    // empty.
    for (int i = 0; i < n; ++i)
        complete_mgt(adapter, list[i].frame, list[i].sent);
}

// ---- OID requests --------------------------------------------------------------------------------------
void MpCompleteOidThreadRequest(MP_ADAPTER *adapter, MP_PORT *port, NDIS_STATUS status,
                                NDIS_OID_REQUEST *request)
{
    if (!adapter || !request)
        return;
    // One of three ways out: the hook takes over requests of the AMP set list, then a port's own
    // queue may carry the request on, and otherwise NDIS gets it back here.
    if (MpIsAmpSetOid(NdisOidOfRequest(request)) && adapter->AmpOidCompleteHook) {
        if (port)
            MpSetCurrentOidRequest(port, nullptr);
        adapter->AmpOidCompleteHook(request, status, adapter);
        return;
    }
    // NDIS_STATUS_PENDING here means that the request goes on with another port, so it is neither
    // cleared nor completed yet.
    if (port && adapter->InternalRequestSwitch && (port->ApGlue || port->P2pGlueOn) && port->OidQueue &&
        MpRunNextPortOidRequest(port, status) == NDIS_STATUS_PENDING)
        return;
    // Cleared before the completion: after it the request belongs to NDIS again, which may send
    // the next one at once.
    if (port)
        MpSetCurrentOidRequest(port, nullptr);
    NdisMOidRequestComplete(adapter->MiniportAdapterHandle, request, status);
}

// An exact list, not a range: 0xFF800009 and 0xFF80000E belong to the query list below, and
// 0xFF80000C is in neither.
BOOLEAN MpIsAmpSetOid(NDIS_OID oid)
{
    switch (oid) {
    case 0xFF800005:
    case 0xFF800006:
    case 0xFF800007:
    case 0xFF800008:
    case 0xFF80000A:
    case 0xFF80000B:
    case 0xFF80000D:
        return TRUE;
    default:
        return FALSE;
    }
}

// Shares no value with the set list, so the completion of 0xFF800009, for example, does not go to
// AmpOidCompleteHook.
BOOLEAN MpIsAmpQueryOid(NDIS_OID oid)
{
    switch (oid) {
    case 0xFF800003:
    case 0xFF800004:
    case 0xFF800009:
    case 0xFF80000E:
    case 0xFF80000F:
        return TRUE;
    default:
        return FALSE;
    }
}
