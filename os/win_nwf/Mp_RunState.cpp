// Run state: the adapter flag word, the send refusal status, quiesce and
// resume, pause and restart.
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_errlog.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_power_queue.h"

namespace {
constexpr ULONG WORKER_POLL_US = 10000;
// A drain that takes longer than this is reported; it still waits.
constexpr ULONG DRAIN_REPORT_MS = 10000;

volatile LONG *flags_of(MP_ADAPTER *adapter) { return reinterpret_cast<volatile LONG *>(&adapter->Flags); }

void for_each_port(MP_ADAPTER *adapter, void (*fn)(MP_ADAPTER *, MP_PORT *))
{
    for (MP_PORT *port : adapter->PortList)
        if (port)
            fn(adapter, port);
}
} // namespace

ULONG MpSetAdapterFlags(MP_ADAPTER *adapter, ULONG bits)
{
    return static_cast<ULONG>(InterlockedOr(flags_of(adapter), static_cast<LONG>(bits)));
}

void MpClearAdapterFlags(MP_ADAPTER *adapter, ULONG bits)
{
    InterlockedAnd(flags_of(adapter), static_cast<LONG>(~bits));
}

NDIS_STATUS MpGetSendRefusalStatus(MP_ADAPTER *adapter)
{
    ULONG f = static_cast<ULONG>(InterlockedOr(flags_of(adapter), 0));
    if (f & MP_ADAPTER_LOW_POWER)
        return NDIS_STATUS_LOW_POWER_STATE;
    if (f & MP_ADAPTER_PAUSED)
        return NDIS_STATUS_PAUSED;
    if (f & MP_ADAPTER_RESET_IN_PROGRESS)
        return NDIS_STATUS_RESET_IN_PROGRESS;
    if (f & (MP_ADAPTER_HALT_IN_PROGRESS | MP_ADAPTER_SURPRISE_REMOVED | MP_ADAPTER_HARDWARE_ERROR))
        return NDIS_STATUS_CLOSING;
    if (f & MP_ADAPTER_RESERVED_4)
        return NDIS_STATUS_DEVICE_FAILED;
    return NDIS_STATUS_FAILURE;
}

// ---- Activity counts -------------------------------------------------------------------------------
// A path may use the device only while the count is above 0 (traffic runs);
// the count it raised is lowered by its leave, which sets the event when
// the last one goes. The event is set under the activity lock and the drain
// passes that lock once after its wait: a pause (and the halt and free
// behind it) never goes on while the last one out is still in the event.
void MpActivityLeave(MP_ADAPTER *adapter, volatile LONG *count, NDIS_EVENT *event, LONG n)
{
    if (InterlockedExchangeAdd(count, -n) != n)
        return;
    KIRQL old;
    KeAcquireSpinLock(&adapter->ActivityLock, &old);
    NdisSetEvent(event);
    KeReleaseSpinLock(&adapter->ActivityLock, old);
}

namespace {
// After a drain's wait: whoever set the event has let go of the adapter.
void activity_let_go(MP_ADAPTER *adapter)
{
    KIRQL old;
    KeAcquireSpinLock(&adapter->ActivityLock, &old);
    KeReleaseSpinLock(&adapter->ActivityLock, old);
}

BOOLEAN activity_enter(volatile LONG *count)
{
    LONG v = InterlockedOr(count, 0);
    while (v > 0) {
        LONG seen = InterlockedCompareExchange(count, v + 1, v);
        if (seen == v)
            return TRUE;
        v = seen;
    }
    return FALSE;
}
} // namespace

BOOLEAN MpSendActivityEnter(MP_ADAPTER *adapter) { return activity_enter(&adapter->SendActivityCount); }
void MpSendActivityLeave(MP_ADAPTER *adapter)
{
    MpActivityLeave(adapter, &adapter->SendActivityCount, &adapter->SendActivityEvent);
}
BOOLEAN MpTxMapActivityEnter(MP_ADAPTER *adapter) { return activity_enter(&adapter->TxMapActivityCount); }
void MpTxMapActivityLeave(MP_ADAPTER *adapter)
{
    MpActivityLeave(adapter, &adapter->TxMapActivityCount, &adapter->TxMapActivityEvent);
}

// ---- Quiesce and resume ----------------------------------------------------------------------------
void MpQuiesce(MP_ADAPTER *adapter)
{
    if (InterlockedIncrement(&adapter->PauseCount) != 1)
        return;
    MpActivityLeave(adapter, &adapter->SendActivityCount, &adapter->SendActivityEvent);
    MpWaitReported(adapter, &adapter->SendActivityEvent, DRAIN_REPORT_MS, "send activity");
    activity_let_go(adapter);
    MpActivityLeave(adapter, &adapter->TxMapActivityCount, &adapter->TxMapActivityEvent);
    MpWaitReported(adapter, &adapter->TxMapActivityEvent, DRAIN_REPORT_MS, "transmit mapping");
    activity_let_go(adapter);
    InterlockedDecrement(&adapter->WorkerActivityCount);
    ULONG waitedMs = 0;
    while (InterlockedOr(&adapter->WorkerActivityCount, 0) >= 1) {
        NdisMSleep(WORKER_POLL_US);
        waitedMs += WORKER_POLL_US / 1000;
        if (waitedMs == DRAIN_REPORT_MS) {
            NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1, waitedMs);
            DbgPrint("wait: still waiting for worker activity after %lu ms\n", static_cast<unsigned long>(waitedMs));
        }
    }
}

namespace {
void rearm(MP_ADAPTER *adapter)
{
    InterlockedIncrement(&adapter->SendActivityCount);
    NdisResetEvent(&adapter->SendActivityEvent);
    if (InterlockedIncrement(&adapter->TxMapActivityCount) == 1)
        NdisResetEvent(&adapter->TxMapActivityEvent);
    NdisResetEvent(&adapter->TxMapActivityEvent);
    InterlockedIncrement(&adapter->WorkerActivityCount);
}
} // namespace

void MpResume(MP_ADAPTER *adapter)
{
    if (InterlockedDecrement(&adapter->PauseCount) == 0)
        rearm(adapter);
}

// ---- Pause and restart -------------------------------------------------------------------------------
NDIS_STATUS MpPauseCore(MP_ADAPTER *adapter, BOOLEAN wait)
{
    NdisAcquireSpinLock(&adapter->AdapterLock);
    adapter->RunState = MP_ADAPTER_PAUSING_STATE;
    MpSetAdapterFlags(adapter, MP_ADAPTER_PAUSED);
    NdisReleaseSpinLock(&adapter->AdapterLock);

    for (MP_PORT *port : adapter->PortList)
        if (port)
            Port11Pause(port, 0, TRUE);
    MpQuiesce(adapter);
    MpActivityLeave(adapter, &adapter->IndicationCount, &adapter->IndicationEvent);
    if (wait) {
        MpWaitReported(adapter, &adapter->IndicationEvent, DRAIN_REPORT_MS, "receive indications");
        activity_let_go(adapter);
    }
    // Frames held for dozing or paused nodes are sends NDIS gave as well:
    // they go back (failed) before the pause ends, and before Halt frees
    // the send resources they live in.
    for (MP_PORT *port : adapter->PortList)
        if (port && port->Vap)
            wlan_iterate_all_sta_list(port->Vap, [](PVOID, ieee80211_node *ni) { ieee80211_node_saveq_drain(ni); },
                                      nullptr);
    // Every send NDIS gave goes back before the pause ends, also the lists
    // parked on the wait list. With the radio off the radio change already
    // flushed them and admission refuses.
    if (!(InterlockedOr(flags_of(adapter), 0) & MP_ADAPTER_RADIO_OFF)) {
        const bool sendQueues = InterlockedOr(&adapter->SendResourcesReady, 0) != 0;
        if (sendQueues) {
            MpFlushSgQueue(adapter);
            MpFlushTxDescriptorQueue(adapter);
        }
        wyn_hw_tx_flush(adapter->HwDevice);
        if (sendQueues)
            MpFlushSendWaitList(adapter);
    }
    adapter->RunState = MP_ADAPTER_PAUSED_STATE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpRestartCore(MP_ADAPTER *adapter)
{
    NdisAcquireSpinLock(&adapter->AdapterLock);
    if (InterlockedDecrement(&adapter->PauseCount) == 0)
        rearm(adapter);
    InterlockedIncrement(&adapter->IndicationCount);
    NdisResetEvent(&adapter->IndicationEvent);
    MpClearAdapterFlags(adapter, MP_ADAPTER_PAUSED);
    adapter->RunState = MP_ADAPTER_RUNNING_STATE;
    // Checked and deferred under the lock the resume takes the deferral
    // under: a resume ending in between would leave the ports paused.
    const bool deferred = adapter->SsSwitch &&
                          InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->SsSuspended), 0) != 0;
    if (deferred)
        adapter->SsRestartDeferred = 1;
    NdisReleaseSpinLock(&adapter->AdapterLock);
    if (deferred)
        return NDIS_STATUS_SUCCESS;
    for_each_port(adapter, [](MP_ADAPTER *a, MP_PORT *p) { Port11Restart(a, p); });
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MPPause(NDIS_HANDLE adapterContext, NDIS_MINIPORT_PAUSE_PARAMETERS *)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, "MPPause", __LINE__);
    NDIS_STATUS status = MpPauseCore(adapter, TRUE);
    MpWriteBreadcrumb(adapter->LastEnd, "MPPause", __LINE__);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    return status;
}

NDIS_STATUS MPRestart(NDIS_HANDLE adapterContext, NDIS_MINIPORT_RESTART_PARAMETERS *)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, "MPRestart", __LINE__);
    NDIS_STATUS status = MpRestartCore(adapter);
    for_each_port(adapter, [](MP_ADAPTER *a, MP_PORT *p) { MpIndicatePhyState(a, p->PortNumber); });
    MpWriteBreadcrumb(adapter->LastEnd, "MPRestart", __LINE__);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    return status;
}

NDIS_STATUS MpInternalPause(MP_ADAPTER *adapter)
{
    if (adapter->RunState != MP_ADAPTER_RUNNING_STATE)
        return NDIS_STATUS_SUCCESS;
    MpSetAdapterFlags(adapter, MP_ADAPTER_INTERNAL_PAUSE);
    return MpPauseCore(adapter, TRUE);
}

NDIS_STATUS MpInternalRestart(MP_ADAPTER *adapter)
{
    if (!(InterlockedOr(flags_of(adapter), 0) & MP_ADAPTER_INTERNAL_PAUSE))
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS status = MpRestartCore(adapter);
    MpClearAdapterFlags(adapter, MP_ADAPTER_INTERNAL_PAUSE);
    return status;
}
