// Hang detection, the NDIS reset and its work item, hang recovery, the
// internal 802.11 reset and surprise removal.
#include <atomic>
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_errlog.h"
#include "platform/ndis_power.h"
#include "umac/ieee80211_vap.h"

namespace {

constexpr ULONG RESET_WORK_ITEM = 0; // the adapter's work items: reset, MAC, two spare
// The test is "greater than", so four stopped checks in a row are tolerated and the fifth asks for
// a reboot.
constexpr ULONG WMI_STOPPED_LIMIT = 4;
constexpr ULONG TRAFFIC_SCORE_LIMIT = 4;
// Equal to the value MpEndExclusiveOperation writes into IdleTicks: from 35, one more idle check
// makes 36, which passes the "greater than" test. Change the two together.
constexpr ULONG IDLE_TICK_LIMIT = 35;
constexpr ULONG IDLE_REBOOT_LIMIT = 2;
constexpr ULONG STALL_WORK_ITEM_LIMIT = 3;
// Failures are counted from 0 up to 5 without further action. The sixth in a row finds the count
// at the limit and gives the device up.
constexpr ULONG FAILED_RESET_LIMIT = 5;
constexpr ULONG DEVICE_FAILED_VALUE = 113;
constexpr ULONG STAT_COUNTER_INDEX = 13; // the 14th 64-bit unicast counter
constexpr UCHAR REBOOT_PIPE = 3;
constexpr UCHAR HEALTH_MARKER[4] = {0xDD, 0xDD, 0xDD, 0xDD};
constexpr UCHAR IDLE_MARKER[4] = {0xEE, 0xEE, 0xEE, 0xEE};
constexpr ULONG NET_DEVICE_PNP_EVENT_SURPRISE_REMOVED = 2;

volatile LONG *flags_of(MP_ADAPTER *adapter) { return reinterpret_cast<volatile LONG *>(&adapter->Flags); }
// An interlocked OR with 0 changes nothing and returns the current word, so it serves as an atomic
// read.
ULONG flags(MP_ADAPTER *adapter) { return static_cast<ULONG>(InterlockedOr(flags_of(adapter), 0)); }
bool radio_off(MP_ADAPTER *adapter) { return (flags(adapter) & MP_ADAPTER_RADIO_OFF) != 0; }

// Gives null for a missing port or one of another type, so callers can test the result instead of
// the port type. The cast relies on the MP_PORT being the start of the MP_STA_PORT.
MP_STA_PORT *station(MP_PORT *port)
{
    return port && port->PortType == MP_PORT_TYPE_EXTSTA ? reinterpret_cast<MP_STA_PORT *>(port) : nullptr;
}

// The counter is addressed by byte offset, 13 * 8 = 104. Cutting it to 32 bits is harmless to
// check_link, which uses only the unsigned difference between two readings, and that survives a
// wrap.
ULONG vap_statistic(ieee80211vap *vap)
{
    return static_cast<ULONG>(ieee80211_stat64_get(wlan_get_vap_stats(vap, 0), STAT_COUNTER_INDEX * 8));
}

// Waits without a time limit, so the caller must be below DISPATCH_LEVEL and hold no spin lock.
// The breadcrumb is written once the mutex is owned, so LastStart names the latest holder and not
// a waiter.
void lock_op(MP_ADAPTER *adapter, const char *who, ULONG line)
{
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, who, line);
}

// Must run on the thread that called lock_op, because a kernel mutex belongs to its thread. The
// breadcrumb goes first, while the mutex still keeps other holders from writing theirs.
void unlock_op(MP_ADAPTER *adapter, const char *who, ULONG line)
{
    MpWriteBreadcrumb(adapter->LastEnd, who, line);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
}

// Neither a firmware recovery, a hang recovery nor a reset is under way.
bool may_reboot(MP_ADAPTER *adapter)
{
    return InterlockedOr(&adapter->FwRecoveryCount, 0) == 0 &&
           !(flags(adapter) & (MP_ADAPTER_NO_TX_KICK | MP_ADAPTER_RESET_IN_PROGRESS));
}

void reboot_firmware(MP_ADAPTER *adapter, const UCHAR marker[4])
{
    MpWmiSetStopped(adapter->HwDevice, 0);
    MpUsbSubmitRebootCmd(adapter, REBOOT_PIPE, marker, 4, nullptr);
}

// The send path's count of completed transmit descriptors, bumped on the
// completion roads while the check reads it.
ULONGLONG completed_sends(MP_ADAPTER *adapter) { return std::atomic_ref<ULONGLONG>(adapter->TxTotalCompleted).load(); }

// The traffic, firmware-health and idle detectors. TRUE when the check has
// its answer (always FALSE) and must end here.
bool check_link(MP_ADAPTER *adapter, MP_PORT *port)
{
    MP_STA_PORT *sta = station(port);
    ieee80211vap *vap = port ? port->Vap : nullptr;
    bool connected = sta && sta->associationState == STA_CONNECTION_STATE_CONNECTED;
    bool wmiStopped = MpWmiIsStopped(adapter->HwDevice) != 0;
    // Without a vap the reading is the old base itself, so the difference is 0 and the check sees
    // no beacons.
    LONG beaconNow = vap ? InterlockedOr(&vap->vap_rx_beacon_count, 0) : adapter->HangBeaconBase;
    LONG beacons = beaconNow - adapter->HangBeaconBase;
    ULONGLONG usbFail = adapter->UsbTxFailCount - adapter->HangUsbFailBase;
    ULONGLONG completions = completed_sends(adapter) - adapter->HangCompleteBase;
    ULONG statNow = vap ? vap_statistic(vap) : adapter->HangStatBase;
    ULONG stat = statNow - adapter->HangStatBase;
    // All bases move forward here, ahead of the early returns below, so a check that ends in a
    // reboot or an escalation does not leave its counts to be judged again next time.
    adapter->HangUsbOkBase = adapter->UsbTxOkCount;
    adapter->HangUsbFailBase = adapter->UsbTxFailCount;
    adapter->HangStatBase = statNow;
    adapter->HangBeaconBase = beaconNow;
    adapter->HangCompleteBase = completed_sends(adapter);

    // Counts consecutive stopped checks; a single check with WMI running starts it over. If
    // may_reboot refuses, the count stays above the limit and the reboot is tried again at the
    // next check that still finds WMI stopped.
    adapter->WmiStoppedTicks = wmiStopped ? adapter->WmiStoppedTicks + 1 : 0;
    if (adapter->WmiStoppedTicks > WMI_STOPPED_LIMIT && adapter->FwRebootSwitch && may_reboot(adapter)) {
        reboot_firmware(adapter, HEALTH_MARKER);
        return true;
    }

    if (connected && sta->Settings.desiredBssType == STA_BSS_TYPE_INFRASTRUCTURE) {
        // As many USB failures as completions, for example 8 and 8, is taken as no send getting
        // through and adds 1. Zero completions prove nothing here and fall through to the next
        // test.
        if (completions == usbFail && completions != 0) {
            adapter->TrafficScore += 1;
        } else if (completions < 6 && stat > 0) {
            // Few completions while the unicast counter moved weigh double: from 0 the score goes
            // 2, 4, 6 and passes the limit at the third such check, against five checks for the
            // case above.
            adapter->TrafficScore += 2;
        } else if (adapter->TrafficScore > 0) {
            // A check without either symptom takes one point off. The escalation level is
            // forgotten only when the score is back at 0, so trouble that returns earlier
            // continues at the next level.
            if (--adapter->TrafficScore == 0)
                adapter->EscalationLevel = 0;
        }
        // Three steps of rising force: the first only notes the level, the second queues a hang
        // recovery, the third drops the connection and starts afresh. With 2 points per check the
        // score runs 6 (left at 5), 7 (left at 6), then 8, which disconnects.
        if (adapter->TrafficScore > TRAFFIC_SCORE_LIMIT) {
            ++adapter->EscalationLevel;
            if (adapter->EscalationLevel == 1) {
                --adapter->TrafficScore;
            } else if (adapter->EscalationLevel == 2) {
                MpScheduleHangWorkItem(adapter);
                --adapter->TrafficScore;
            } else {
                StaDisconnectInfra(port);
                adapter->TrafficScore = 0;
                adapter->EscalationLevel = 0;
            }
            // Ends the whole check, so neither the idle detector nor the send-stall detector acts
            // on top of this step.
            return true;
        }
    }

    // Idle means the radio is on, yet no beacon came since the last check and no connection
    // exists. Anything else clears the ticks and also restores the allowance of two reboots.
    if (!radio_off(adapter) && beacons == 0 && !connected) {
        ++adapter->IdleTicks;
    } else {
        adapter->IdleTicks = 0;
        adapter->IdleReboots = 0;
    }
    if (adapter->IdleTicks > IDLE_TICK_LIMIT && adapter->IdleReboots < IDLE_REBOOT_LIMIT && may_reboot(adapter)) {
        MpWmiSetStopped(adapter->HwDevice, 0);
        // The ticks restart, so a second reboot needs another 36 idle checks unless the count is
        // shortened. After two reboots the detector rests until a beacon, a connection or a
        // radio-off check clears IdleReboots.
        adapter->IdleTicks = 0;
        ++adapter->IdleReboots;
        MpUsbSubmitRebootCmd(adapter, REBOOT_PIPE, IDLE_MARKER, 4, nullptr);
        return true;
    }
    return false;
}

// Counts checks in which sends are outstanding but none completes. The answer TRUE asks NDIS for a
// reset; before that, the milder hang recovery may be tried up to three times. The early exits for
// no outstanding sends, a CCX hold or an extension reference leave the tick count as it was.
BOOLEAN check_send_stall(MP_ADAPTER *adapter, MP_PORT *port)
{
    if (!port || !adapter->SendStallSwitch)
        return FALSE;
    if (InterlockedOr(&adapter->PortSendsOutstanding[port->SlotIndex % MP_MAX_NUMBER_OF_PORT], 0) <= 0)
        return FALSE;
    if (station(port) && StaCcxIsSendHold(port))
        return FALSE;
    if (InterlockedOr(&adapter->ExtRefCount, 0) != 0)
        return FALSE;
    // One completed descriptor is enough as progress: it becomes the new base and clears both the
    // ticks and the recovery allowance.
    if (completed_sends(adapter) != adapter->SendStallBase) {
        adapter->SendStallBase = completed_sends(adapter);
        adapter->SendStallTicks = 0;
        adapter->StallWorkItems = 0;
        return FALSE;
    }
    ++adapter->SendStallTicks;
    // Once the threshold is reached, each further stalled check queues another recovery until
    // three are used. With a threshold of 5 these are ticks 5, 6 and 7. MPCheckForHang leaves
    // early while a reset flag is set, so ticks do not grow during a recovery.
    if (adapter->SendStallTicks >= adapter->SendStallResetThreshold &&
        adapter->StallWorkItems < STALL_WORK_ITEM_LIMIT) {
        ++adapter->StallWorkItems;
        MpScheduleHangWorkItem(adapter);
    }
    if (adapter->SendStallTicks >= adapter->SendStallTrueThreshold) {
        ++adapter->StallAnswers;
        return TRUE;
    }
    return FALSE;
}

// Slots of PortList may be empty, so callers can use the port without a null test.
template <typename F> void for_each_port(MP_ADAPTER *adapter, F f)
{
    for (MP_PORT *port : adapter->PortList)
        if (port)
            f(port);
}

// A firmware recovery that could not load the firmware left it to this
// reset (flag 0x4): the reset loads it before it resets the device.
NDIS_STATUS reload_failed_firmware(MP_ADAPTER *adapter)
{
    if (!(flags(adapter) & MP_ADAPTER_RESERVED_4) || MpUsbHtcRunning(adapter))
        return NDIS_STATUS_SUCCESS;
    // A failed download makes the whole reset fail. MpResetWorkItem then keeps flag 0x4, so the
    // next hang check answers TRUE and the load is tried again.
    if (MpUsbDownloadFirmware(adapter) != STATUS_SUCCESS)
        return NDIS_STATUS_HARD_ERRORS;
    MpFwRestartTransport(adapter);
    return NDIS_STATUS_SUCCESS;
}

// Pairs with the increment made before the item was queued. Call it last, so that the count covers
// the routine's whole use of the adapter.
void finish_work_item(MP_ADAPTER *adapter) { InterlockedDecrement(&adapter->PendingWorkItems); }

} // namespace

// ---- CheckForHang ---------------------------------------------------------------------------------
BOOLEAN MPCheckForHang(NDIS_HANDLE adapterContext)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    ULONG f = flags(adapter);
    if (f & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DOT11_RESET))
        return FALSE;
    // A reset is already known to be needed, so the detectors are skipped and NDIS is asked for it
    // at once.
    if (f & (MP_ADAPTER_RESERVED_4 | MP_ADAPTER_RESERVED_20))
        return TRUE;
    MP_PORT *port = adapter->PortList[0];
    if (adapter->DetectorSwitch && check_link(adapter, port))
        return FALSE;
    return check_send_stall(adapter, port);
}

// ---- NDIS reset -----------------------------------------------------------------------------------
NDIS_STATUS MPReset(NDIS_HANDLE adapterContext, BOOLEAN *addressingReset)
{
    auto *adapter = static_cast<MP_ADAPTER *>(adapterContext);
    if (addressingReset)
        *addressingReset = FALSE;
    NdisAcquireSpinLock(&adapter->AdapterLock);
    // The flag is set first and the old word tells who was there before. Doing both under the lock
    // lets just one caller find the flag clear and go on to queue the work item.
    ULONG old = MpSetAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    if (InterlockedOr(&adapter->FwRecoveryCount, 0) != 0) {
        NdisReleaseSpinLock(&adapter->AdapterLock);
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    // The flag belongs to the reset already running, so it must not be cleared here.
    if (old & MP_ADAPTER_RESET_IN_PROGRESS) {
        NdisReleaseSpinLock(&adapter->AdapterLock);
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if (old & MP_ADAPTER_HALT_IN_PROGRESS) {
        MpClearAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
        NdisReleaseSpinLock(&adapter->AdapterLock);
        return NDIS_STATUS_SUCCESS;
    }
    if (old & MP_ADAPTER_RESERVED_20) {
        MpClearAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
        NdisReleaseSpinLock(&adapter->AdapterLock);
        // Called after the lock is released, because it writes the error log and asks NDIS to
        // remove the miniport.
        MpDeviceFailed(adapter);
        return NDIS_STATUS_HARD_ERRORS;
    }
    NdisReleaseSpinLock(&adapter->AdapterLock);
    // Counted before queueing, since the routine may run and decrement before NdisQueueIoWorkItem
    // returns. The PENDING answer is later settled by NdisMResetComplete in MpResetWorkItem.
    InterlockedIncrement(&adapter->PendingWorkItems);
    NdisQueueIoWorkItem(adapter->WorkItems[RESET_WORK_ITEM], MpResetWorkItem, adapter);
    return NDIS_STATUS_PENDING;
}

// Carries out the reset that MPReset left pending, in a work item because it waits on a mutex.
// Ports are paused and the adapter quiesced before anything is reset, and failure takes the same
// path through resume and completion, so NDIS gets its answer either way.
void MpResetWorkItem(PVOID context, NDIS_HANDLE)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    lock_op(adapter, "MpResetWorkItem", __LINE__);
    for_each_port(adapter, [](MP_PORT *p) { Port11Pause(p, 0, TRUE); });
    MpQuiesce(adapter);
    // Read once, so that connections are resumed exactly when they were stopped, even if the radio
    // flag changes during the reset.
    bool radioOn = !radio_off(adapter);
    if (radioOn)
        for_each_port(adapter, [](MP_PORT *p) { Port11StopConnection(p, 0x1000); });
    MP_INTERNAL_RESET request{};
    request.Type = 0;
    request.Flags = radioOn ? MP_RESET_RADIO_ON : 0;
    NDIS_STATUS status = reload_failed_firmware(adapter);
    if (status == NDIS_STATUS_SUCCESS)
        status = adapter->PortList[0] ? MpInternalReset(adapter, &request, adapter->PortList[0])
                                      : NDIS_STATUS_FAILURE;
    // The stall history belongs to the time before the reset; left in place, it could bring the
    // next TRUE answer too early.
    adapter->SendStallTicks = 0;
    adapter->StallWorkItems = 0;
    MpResume(adapter);
    if (radioOn)
        for_each_port(adapter, [](MP_PORT *p) { Port11ResumeConnection(p, 0x1000); });
    // Soft errors count as success, both for the failure count and in the status given to NDIS.
    if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_SOFT_ERRORS) {
        ++adapter->SuccessfulResets;
        adapter->FailedResets = 0;
        MpClearAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESERVED_4 | MP_ADAPTER_RESERVED_20);
        status = NDIS_STATUS_SUCCESS;
    } else {
        if (adapter->FailedResets < FAILED_RESET_LIMIT)
            ++adapter->FailedResets;
        else
            MpDeviceFailed(adapter);
        // Flags 0x4 and 0x20 stay set after a failure, so a pending need for a reset is not lost.
        MpClearAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    }
    unlock_op(adapter, "MpResetWorkItem", __LINE__);
    KIRQL old;
    // Raised only around the completion call; the mutex wait and the reset above need a lower
    // level.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisMResetComplete(adapter->MiniportAdapterHandle, status, FALSE);
    KeLowerIrql(old);
    finish_work_item(adapter);
}

// MP_ADAPTER_HARDWARE_ERROR acts as a latch: the first call logs the failure, asks NDIS to remove
// the miniport and returns 1, later ones return 0. The reset flag is cleared in both cases.
ULONG MpDeviceFailed(MP_ADAPTER *adapter)
{
    ULONG old = MpSetAdapterFlags(adapter, MP_ADAPTER_HARDWARE_ERROR);
    MpClearAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    if (old & MP_ADAPTER_HARDWARE_ERROR)
        return 0;
    NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1, DEVICE_FAILED_VALUE);
    NdisMRemoveMiniport(adapter->MiniportAdapterHandle);
    return 1;
}

// ---- Hang recovery ----------------------------------------------------------------------------------
void MpScheduleHangWorkItem(MP_ADAPTER *adapter)
{
    constexpr ULONG bits = MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK;
    DbgPrint("wyn-hang: recovery requested\n");
    NdisAcquireSpinLock(&adapter->AdapterLock);
    // Both bits are claimed at once, and the old word decides whether the claim stands. A refused
    // request takes back what it added: if a reset is running, its own bit stays and NO_TX_KICK
    // goes only when it was not there before.
    ULONG old = MpSetAdapterFlags(adapter, bits);
    bool queue = false;
    if (old & MP_ADAPTER_RESET_IN_PROGRESS) {
        if (!(old & MP_ADAPTER_NO_TX_KICK))
            MpClearAdapterFlags(adapter, MP_ADAPTER_NO_TX_KICK);
    } else if (old & MP_ADAPTER_DOT11_RESET) {
        MpClearAdapterFlags(adapter, bits & ~old);
    } else if (old & MP_ADAPTER_HALT_IN_PROGRESS) {
        MpClearAdapterFlags(adapter, bits);
    } else {
        queue = true;
    }
    NdisReleaseSpinLock(&adapter->AdapterLock);
    if (!queue)
        return;
    // Allocated per recovery, outside the spin lock, and freed by MpHangWorkItem; the NDIS reset
    // uses a permanent item instead.
    NDIS_HANDLE item = NdisAllocateIoWorkItem(adapter->MiniportAdapterHandle);
    if (!item) {
        // With nobody left to clear them, these bits would keep MPCheckForHang answering FALSE and
        // block further recoveries.
        NdisAcquireSpinLock(&adapter->AdapterLock);
        MpClearAdapterFlags(adapter, bits);
        NdisReleaseSpinLock(&adapter->AdapterLock);
        return;
    }
    InterlockedIncrement(&adapter->PendingWorkItems);
    NdisQueueIoWorkItem(item, MpHangWorkItem, adapter);
}

// A lighter road than the NDIS reset: no connection is stopped, no firmware loaded and NDIS is not
// told. The result of the internal reset is not kept; if sends still stall, check_send_stall will
// escalate.
void MpHangWorkItem(PVOID context, NDIS_HANDLE workItem)
{
    auto *adapter = static_cast<MP_ADAPTER *>(context);
    NdisAcquireSpinLock(&adapter->AdapterLock);
    MpSetAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    NdisReleaseSpinLock(&adapter->AdapterLock);
    MpQuiesce(adapter);
    MP_INTERNAL_RESET request{};
    request.Type = 2;
    // With the radio on, KEEP_TX makes MpInternalReset skip its three flushes, so queued sends
    // survive. With the radio off they are flushed.
    request.Flags = radio_off(adapter) ? 0 : (MP_RESET_RADIO_ON | MP_RESET_KEEP_TX);
    if (adapter->PortList[0])
        MpInternalReset(adapter, &request, adapter->PortList[0]);
    MpResume(adapter);
    NdisAcquireSpinLock(&adapter->AdapterLock);
    MpClearAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK);
    NdisReleaseSpinLock(&adapter->AdapterLock);
    // Comes after the bits are cleared, so the queue is not run under the recovery's own
    // NO_TX_KICK.
    MpRunSendQueue(adapter);
    NdisFreeIoWorkItem(workItem);
    finish_work_item(adapter);
}

// ---- Internal 802.11 reset --------------------------------------------------------------------------
NDIS_STATUS MpInternalReset(MP_ADAPTER *adapter, const MP_INTERNAL_RESET *reset, MP_PORT *port)
{
    NdisAcquireSpinLock(&adapter->InternalResetLock);
    adapter->InternalResetRunning = 1;
    NdisReleaseSpinLock(&adapter->InternalResetLock);
    // The hooks take a non-const pointer, so the begin and end hooks share the caller's own
    // request.
    auto *hookRequest = const_cast<MP_INTERNAL_RESET *>(reset);
    for_each_port(adapter, [hookRequest](MP_PORT *p) { Port11ResetBegin(p, hookRequest); });
    Port11ResetBegin(port, hookRequest);

    ieee80211_reset_request request{};
    request.type = reset->Type;
    request.flags = reset->Flags;
    std::memcpy(request.macaddr, reset->Address, 6);
    request.mode = reset->PhyMode;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ieee80211vap *vap = port->Vap;
    // Without a vap this counts as a successful start: the flushes and the receive indication
    // still happen and the status stays SUCCESS.
    int rc = vap ? wlan_reset_start(vap, &request) : 0;
    if (rc != 0) {
        status = static_cast<NDIS_STATUS>(rc);
    } else {
        // The flushes sit between start and reset, so the old sends are gone before wlan_reset
        // runs.
        if (!(reset->Flags & MP_RESET_KEEP_TX)) {
            MpFlushSgQueue(adapter);
            MpFlushTxDescriptorQueue(adapter);
            MpFlushSendWaitList(adapter);
        }
        if (vap)
            wlan_reset(vap, &request);
        MpIndicateReceives(adapter, FALSE);
        if (vap)
            status = static_cast<NDIS_STATUS>(wlan_reset_end(vap, &request));
    }
    // The post-reset hooks end what the pre-reset hooks began, also when
    // the reset could not start.
    for_each_port(adapter, [hookRequest](MP_PORT *p) { Port11ResetEnd(p, hookRequest); });
    NdisAcquireSpinLock(&adapter->InternalResetLock);
    adapter->InternalResetRunning = 0;
    NdisReleaseSpinLock(&adapter->InternalResetLock);
    return status;
}

// ---- Plug and Play events ---------------------------------------------------------------------------
void MPDevicePnPEvent(NDIS_HANDLE adapterContext, NET_DEVICE_PNP_EVENT *event)
{
    if (event && event->DevicePnPEvent == NET_DEVICE_PNP_EVENT_SURPRISE_REMOVED)
        MpOnSurpriseRemoval(static_cast<MP_ADAPTER *>(adapterContext));
}

// Shuts the device side down first, without waiting for the mutex that a running reset may hold.
// The rest runs under the mutex. There is no matching MpResume, so the adapter stays quiesced.
ULONG MpOnSurpriseRemoval(MP_ADAPTER *adapter)
{
    wyn_hw_device *dev = adapter->HwDevice;
    MpWmiStop(dev);
    MpUsbSendRebootCmd(dev, 1);
    // NdisMSleep counts in microseconds, so this is a tenth of a millisecond.
    NdisMSleep(100);
    MpSetHtcRunning(dev, 0);
    lock_op(adapter, "MpOnSurpriseRemoval", __LINE__);
    NdisAcquireSpinLock(&adapter->AdapterLock);
    // MpAdapterTimer reads this flag and stops re-arming itself.
    MpSetAdapterFlags(adapter, MP_ADAPTER_SURPRISE_REMOVED);
    NdisReleaseSpinLock(&adapter->AdapterLock);
    // Marked invalid before the quiesce, port resets and flushes, so these already run against a
    // device known to be gone.
    wyn_hw_set_invalid(dev);
    MpQuiesce(adapter);
    for_each_port(adapter, [](MP_PORT *p) { Port11ResetPort(p); });
    wyn_hw_tx_flush(dev);
    MpFlushSgQueue(adapter);
    MpFlushTxDescriptorQueue(adapter);
    MpFlushSendWaitList(adapter);
    unlock_op(adapter, "MpOnSurpriseRemoval", __LINE__);
    return 0;
}

// ---- Timers and queued work -------------------------------------------------------------------------
void MpRadioPollTimer(MP_ADAPTER *adapter)
{
    wyn_hw_device *dev = adapter->HwDevice;
    const int hw = wyn_hw_get_hw_radio_on(dev);
    // Both roads below set the software state to 1, so this test turns later polls away until
    // something sets it to another value.
    if (wyn_hw_get_sw_radio_on(dev) == 1)
        return;
    if (hw == 0) {
        wyn_hw_set_sw_radio_on(dev, 1);
        for (MP_PORT *p : adapter->PortList)
            if (p)
                MpIndicatePhyState(adapter, p->PortNumber);
        return;
    }
    adapter->RadioOn = 1;
    wyn_hw_set_sw_radio_on(dev, 1);
    adapter->RadioSwitchState = 1;
    NDIS_HANDLE workItem = NdisAllocateIoWorkItem(adapter->MiniportAdapterHandle);
    if (!workItem)
        return;
    InterlockedIncrement(&adapter->PendingWorkItems);
    NdisQueueIoWorkItem(workItem, MpPHYStateChangeWorkItem, adapter);
}

// A one-shot timer that re-arms itself at the end. Outside D0 it skips the poll but keeps ticking;
// after a hardware error, halt or surprise removal it returns without re-arming, which ends it.
void MpAdapterTimer(MP_ADAPTER *adapter)
{
    if (adapter->DevicePowerState == NdisDeviceStateD0) {
        NdisAcquireSpinLock(&adapter->AdapterLock);
        const ULONG f = flags(adapter);
        NdisReleaseSpinLock(&adapter->AdapterLock);
        if (f & (MP_ADAPTER_HARDWARE_ERROR | MP_ADAPTER_HALT_IN_PROGRESS | MP_ADAPTER_SURPRISE_REMOVED))
            return;
        // The busy word keeps a slow poll from overlapping the next tick.
        if (!(f & MP_ADAPTER_RADIO_OFF) && InterlockedCompareExchange(&adapter->AdapterTimerBusy, 1, 0) == 0) {
            BOOLEAN deferred = FALSE;
            wyn_hw_intr(adapter->HwDevice, &deferred);
            if (deferred)
                wyn_hw_handle_intr(adapter->HwDevice);
            InterlockedExchange(&adapter->AdapterTimerBusy, 0);
        }
    }
    MpTimerStart(&adapter->AdapterTimer, adapter->AdapterTimerPeriod, adapter, 0);
}

namespace {

// Carries a plain one-argument routine through NDIS, whose work items pass a single context and
// the item handle.
struct MP_QUEUED_WORK {
    void (*routine)(PVOID);
    PVOID argument;
};

// Owns both the context block and the work item once queued, and frees them after the routine
// returns. The argument remains the routine's business.
void queued_work_routine(PVOID context, NDIS_HANDLE workItem)
{
    auto *work = static_cast<MP_QUEUED_WORK *>(context);
    work->routine(work->argument);
    NdisFreeMemory(work, sizeof *work, 0);
    NdisFreeIoWorkItem(workItem);
}

} // namespace

// 0 when the work is queued; 1 when it cannot be (also when no work item can
// be had: a dropped call is not reported as queued).
ULONG MpQueueWorkItem(NDIS_HANDLE handle, void (*routine)(PVOID), PVOID argument)
{
    auto *work = static_cast<MP_QUEUED_WORK *>(
        NdisAllocateMemoryWithTagPriority(handle, sizeof(MP_QUEUED_WORK), POOL_TAG("MWCM"), NormalPoolPriority));
    if (!work)
        return 1;
    work->routine = routine;
    work->argument = argument;
    NDIS_HANDLE workItem = NdisAllocateIoWorkItem(handle);
    // Nothing was queued, so the block is still owned here and must be freed. After a successful
    // queue it must not be touched, since the routine may already have freed it.
    if (!workItem) {
        NdisFreeMemory(work, sizeof *work, 0);
        return 1;
    }
    NdisQueueIoWorkItem(workItem, queued_work_routine, work);
    return 0;
}
