// The HeartBeat thread's periodic work and the firmware recovery it runs
// after the firmware reported a crash.
#include <atomic>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/port_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/wyn_glue.h"

namespace {

constexpr UCHAR POST_POWER_UP_EVERY = 5;
constexpr ULONG POST_POWER_UP_CALLS = 50;
constexpr UCHAR CHECK_EVERY = 10;
constexpr LONG STALL_IN_FLIGHT = 4;
constexpr ULONG STALL_CHECKS = 5;
constexpr LONG STALL_RX_MARK = 1000;
constexpr ULONG RESTART_SLEEP_US = 100000;
constexpr ULONG PORT_STATE_CONNECTED = MP_PORT_OP_STATE;
constexpr ULONG PORT_STATE_IDLE = MP_PORT_INIT_STATE;

wyn_hw_os_block *osb_of(MP_ADAPTER *adapter) { return adapter->HwDevice ? adapter->HwDevice->os_block : nullptr; }

volatile LONG *flags_of(MP_ADAPTER *adapter) { return reinterpret_cast<volatile LONG *>(&adapter->Flags); }

void set_upper_ctx_word(MP_ADAPTER *adapter, ULONG value)
{
    wyn_hw_device *dev = adapter->HwDevice;
    if (dev && dev->sc_dev && dev->sc_ops && dev->sc_ops->set_upper_ctx_word)
        dev->sc_ops->set_upper_ctx_word(dev->sc_dev, value);
}

void radio_switch_event(MP_ADAPTER *adapter)
{
    wyn_hw_device *dev = adapter->HwDevice;
    if (!dev || InterlockedCompareExchange(&dev->rfkill_event, 0, 1) != 1)
        return;
    wyn_softc *sc = dev->sc_dev;
    if (sc && sc->sc_ieee_ops && sc->sc_ieee_ops->wme_update)
        sc->sc_ieee_ops->wme_update(sc->sc_ieee);
}

// Six checks in a row with transfers out and nothing packed: the internal
// reset of hang recovery is asked for.
void stall_check(MP_ADAPTER *adapter, wyn_hw_os_block *osb, MP_HEARTBEAT_STATE *hb)
{
    if (InterlockedOr(&osb->TxFrameCount, 0) == 0 && InterlockedOr(&osb->TxInFlight, 0) > STALL_IN_FLIGHT)
        ++hb->StallCount;
    else
        hb->StallCount = 0;
    if (hb->StallCount > STALL_CHECKS) {
        MpScheduleHangWorkItem(adapter);
        hb->StallCount = 0;
        InterlockedExchange(&osb->RxFrameCount, STALL_RX_MARK);
    }
}

void step0(MP_ADAPTER *adapter)
{
    DbgPrint("\n\n#################### Watch Dog event function - start ####################\n");
    DbgPrint("%s_%d: Host Drv need to enable watch dog now !!!\n\n", __func__, __LINE__);
    DbgPrint("%s_%d: Host Drv enter stpe-0 suspen and stop wmi cmd !\n", __func__, __LINE__);
    MpHtcStop(adapter->HwDevice);
    MpUsbCancelAllRequests(adapter);
}

void step1(MP_ADAPTER *adapter)
{
    DbgPrint("%s_%d: Host Drv enter stpe-1 disconnect !\n", __func__, __LINE__);
    for (MP_PORT *port : adapter->PortList) {
        if (!port || port->PortState != PORT_STATE_CONNECTED)
            continue;
        if (port->PortType == MP_PORT_TYPE_EXTSTA) {
            auto *sta = reinterpret_cast<MP_STA_PORT *>(port);
            if (sta->Settings.desiredBssType == STA_BSS_TYPE_INFRASTRUCTURE)
                StaDisconnectInfra(port);
            else if (sta->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT)
                StaDisconnectAdHoc(port);
        }
        port->PortState = PORT_STATE_IDLE;
    }
    wyn_hw_device *dev = adapter->HwDevice;
    MpFreeTrackedMgmtFrames(adapter);
    wyn_hw_tx_flush(dev);
    MpFlushSgQueue(adapter);
    MpFlushTxDescriptorQueue(adapter);
    MpFlushSendWaitList(adapter);
    MpUsbStopTxPipe(adapter);
    wyn_hw_stop_no_wake(dev);
}

// The download tries the image twice; a firmware that will not load even
// then is handed to the NDIS reset (CheckForHang answers TRUE and the reset
// loads it) rather than left for an exception a dead firmware cannot send.
bool reload_firmware(MP_ADAPTER *adapter)
{
    if (MpUsbDownloadFirmware(adapter) == STATUS_SUCCESS)
        return true;
    DbgPrint("%s: firmware download failed, asking for a reset\n", __func__);
    MpSetAdapterFlags(adapter, MP_ADAPTER_RESERVED_4);
    return false;
}

// The recovery holds the reset bit from its first step to its last: a Halt
// waits for it, and a reset or a hang recovery does not start beside it.
// Nothing is recovered once the adapter halts, failed or was removed.
bool claim(MP_ADAPTER *adapter)
{
    constexpr ULONG busy = MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK | MP_ADAPTER_HARDWARE_ERROR |
                           MP_ADAPTER_HALT_IN_PROGRESS | MP_ADAPTER_SURPRISE_REMOVED;
    // One atomic step against Halt's: either Halt sees the bit and waits,
    // or this sees Halt's and backs out.
    NdisAcquireSpinLock(&adapter->AdapterLock);
    const ULONG old = static_cast<ULONG>(InterlockedOr(flags_of(adapter), MP_ADAPTER_RESET_IN_PROGRESS));
    const bool free = !(old & busy);
    if (!free && !(old & MP_ADAPTER_RESET_IN_PROGRESS))
        InterlockedAnd(flags_of(adapter), ~static_cast<LONG>(MP_ADAPTER_RESET_IN_PROGRESS));
    NdisReleaseSpinLock(&adapter->AdapterLock);
    return free;
}

void release(MP_ADAPTER *adapter, ULONG bits)
{
    NdisAcquireSpinLock(&adapter->AdapterLock);
    InterlockedAnd(flags_of(adapter), ~static_cast<LONG>(bits));
    NdisReleaseSpinLock(&adapter->AdapterLock);
}

void step2(MP_ADAPTER *adapter)
{
    DbgPrint("%s_%d: Host Drv enter stpe-2 FW Download !\n", __func__, __LINE__);
    if (!reload_firmware(adapter)) {
        release(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
        InterlockedDecrement(&adapter->FwRecoveryCount);
        return;
    }
    MpFwRestartTransport(adapter);
    MpQuiesce(adapter);
    if (MP_PORT *port = adapter->PortList[0]) {
        MP_INTERNAL_RESET request{};
        request.Type = 2;
        request.Flags = MP_RESET_RADIO_ON;
        MpInternalReset(adapter, &request, port);
    }
    MpCompleteQueuedSends(adapter, FALSE);
    MpResetTxDescriptors(adapter);
    MpResume(adapter);
    release(adapter, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK);
    InterlockedIncrement(&adapter->FwRecoveriesDone);
    InterlockedDecrement(&adapter->FwRecoveryCount);
    if (wyn_hw_os_block *osb = osb_of(adapter)) {
        KeSetEvent(&osb->OidThread.Event, 0, FALSE);
        KeSetEvent(&osb->UsbTxThread.Event, 0, FALSE);
        KeSetEvent(&osb->CommonThread.Event, 0, FALSE);
    }
}

} // namespace

void MpFreeTrackedMgmtFrames(MP_ADAPTER *adapter)
{
    if (adapter && adapter->HwDevice)
        wyn_glue_free_tracked(adapter->HwDevice);
}

void MpFwRestartTransport(MP_ADAPTER *adapter)
{
    NdisMSleep(RESTART_SLEEP_US);
    MpUsbStartPipes(adapter);
    MpHtcRestart(adapter->HwDevice);
    wyn_hw_start(adapter->HwDevice, 0);
}

BOOLEAN MpFwRecover(MP_ADAPTER *adapter)
{
    if (!claim(adapter))
        return FALSE;
    step0(adapter);
    step1(adapter);
    step2(adapter);
    return TRUE;
}

void MpHeartBeatStep(MP_ADAPTER *adapter, MP_HEARTBEAT_STATE *hb)
{
    wyn_hw_os_block *osb = osb_of(adapter);
    if (!osb || !hb)
        return;
    if (InterlockedOr(&adapter->WakeReloadMark, 0) && hb->Tick % POST_POWER_UP_EVERY == 0) {
        set_upper_ctx_word(adapter, 1);
        if (++hb->PostPowerUpCalls > POST_POWER_UP_CALLS) {
            InterlockedExchange(&adapter->WakeReloadMark, 0);
            hb->PostPowerUpCalls = 0;
        }
    }
    if (hb->Tick % CHECK_EVERY == 0) {
        wyn_hw_check_gpio_event(adapter->HwDevice);
        stall_check(adapter, osb, hb);
        radio_switch_event(adapter);
    }
    MpHeartBeatTick(adapter, &hb->Tick);
    if (InterlockedOr(&adapter->FwRecoveryCount, 0) != 0)
        MpFwRecover(adapter);
}
