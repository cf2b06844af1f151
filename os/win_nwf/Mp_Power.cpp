// Power management: the device's D0 and sleep transitions, the per-port
// power steps and the power OIDs answered here.
#include "os/win_nwf/Mp_Power.h"
#include <cstring>
#include "htc/htc/htc.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_SelectiveSuspend.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_errlog.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

// The wake polls a suspended device at most 20 times, 200000 microseconds apart, so it gives a
// selective-suspend resume up to 4 seconds before it turns to MpUsbSsWaitResumeIdle.
constexpr ULONG SS_WAKE_WAIT_US = 200000;
constexpr ULONG SS_WAKE_WAITS = 20;
constexpr ULONG DOWNLOAD_RETRY_US = 100000;
constexpr ULONG REBOOT_SLEEP_US = 100;
constexpr ULONG AP_SKIP_POSITION = 163; // registry group 4
constexpr ULONG AUTO_POWER_SAVE_LEVEL = 24;
constexpr ULONG AUTO_ENABLED_LENGTH = 6;
constexpr ULONG PNP_CAPABILITIES_LENGTH = 16;

// Each step of a transition leaves a line in the debugger output.
void trace(const char *what) { DbgPrint("wyn: power: %s\n", what); }

// The interlocked calls take a volatile LONG pointer, so the flags word is viewed as one. An
// InterlockedOr with 0 changes no bit and serves as an atomic read.
volatile LONG *flags_of(MP_ADAPTER *adapter) { return reinterpret_cast<volatile LONG *>(&adapter->Flags); }
bool radio_off(MP_ADAPTER *adapter) { return (InterlockedOr(flags_of(adapter), 0) & MP_ADAPTER_RADIO_OFF) != 0; }
// Reduced to exactly 0 or 1 because the wake paths compare it for equality with RadioOn.
UCHAR hw_radio(MP_ADAPTER *adapter) { return wyn_hw_get_hw_radio_on(adapter->HwDevice) ? 1 : 0; }

// Waits without a timeout, so the caller must be allowed to block. The breadcrumb is written once
// the mutex is held, so LastStart names the holder and not a waiter; line is the caller's own line
// number.
void lock_op(MP_ADAPTER *adapter, ULONG line)
{
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, "MpSetPower", line);
}

void unlock_op(MP_ADAPTER *adapter, ULONG line)
{
    // Written before the release, while no other holder of the mutex can be writing its own mark.
    MpWriteBreadcrumb(adapter->LastEnd, "MpSetPower", line);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
}

// The port types that MpSetPowerAllPorts may leave out once an earlier port has armed the wake.
bool ap_family(const MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_EXTAP || port->PortType == MP_PORT_TYPE_WFD_GO ||
           port->PortType == MP_PORT_TYPE_P2P_GO;
}

// The bus resumes the device; whatever the resume still does to the device
// must be over before the sleep stops it.
void resume_from_selective_suspend(MP_ADAPTER *adapter)
{
    trace("sleep: resume from selective suspend");
    MpUsbNotifyBusCallback(adapter, 0);
    MpUsbSsWaitResumed(adapter, "MpSetPower");
}

// Needed after each successful download: the pipes come up first, then the HTC layer that runs
// over them.
void restart_transport(MP_ADAPTER *adapter)
{
    MpUsbStartPipes(adapter);
    MpHtcRestart(adapter->HwDevice);
}

// Brings the device back in the reverse order of sleep: firmware, transport, hardware, radio and
// ports, receive gate, then the adapter's data path. NDIS_STATUS_HARD_ERRORS makes MpSetPower keep
// the old power state; a different failure, such as one from the internal reset, is returned but
// the device still counts as being in D0.
NDIS_STATUS wake(MP_ADAPTER *adapter, ULONG previous)
{
    wyn_hw_device *dev = adapter->HwDevice;
    if (MpUsbSsSuspended(adapter)) {
        // The condition is tested before each sleep, so a resume seen after the third one costs
        // about 600 ms and not the full 4 seconds.
        for (ULONG i = 0; i < SS_WAKE_WAITS && MpUsbSsSuspended(adapter); ++i)
            NdisMSleep(SS_WAKE_WAIT_US);
        // A resume still under way downloads and restarts the device
        // itself: a second download now would run beside it.
        if (MpUsbSsSuspended(adapter))
            MpUsbSsWaitResumeIdle(adapter, "MpSetPower");
        // The selective-suspend resume has already restored the device.
        if (!MpUsbSsSuspended(adapter)) {
            trace("wake: the selective-suspend resume restored the device");
            // This path returns before the common opening of the gate further down, so it has to
            // undo sleep's closing of it here.
            HTCSetRxGate(1);
            return NDIS_STATUS_SUCCESS;
        }
    }
    // Reached when the device was not in selective suspend, or is still suspended after both
    // waits.
    trace("wake: download the firmware");
    if (MpUsbDownloadFirmware(adapter) == STATUS_SUCCESS) {
        if (adapter->WakeReload)
            InterlockedExchange(&adapter->WakeReloadMark, 1);
        restart_transport(adapter);
    } else {
        trace("wake: download the firmware again");
        // A pause of 100 ms before the second and last attempt.
        NdisMSleep(DOWNLOAD_RETRY_US);
        if (MpUsbDownloadFirmware(adapter) != STATUS_SUCCESS) {
            // Without firmware nothing can flow: the wake fails and the
            // device stays where it was, for NDIS to act on.
            trace("wake: no firmware, the device is not usable");
            return NDIS_STATUS_HARD_ERRORS;
        }
        restart_transport(adapter);
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    trace("wake: start the device");
    // The device must run before the radio steps, since both of them begin from or end with a
    // reading of the hardware radio.
    wyn_hw_start(dev, 1);
    if (radio_off(adapter)) {
        trace("wake: radio off");
        MpWakeWithRadioOff(adapter);
    } else {
        trace("wake: internal reset, ports to D0");
        status = MpWakeWithRadioOn(adapter);
    }
    // Opened only after the radio and port steps, so received frames are held off while those are
    // still under way.
    trace("wake: open the receive gate");
    HTCSetRxGate(1);
    if (previous == MP_POWER_D3) {
        lock_op(adapter, __LINE__);
        // Both conditions are needed: MP_ADAPTER_LOW_POWER marks a pause made by sleep. An adapter
        // that was already paused before the sleep lacks the flag and stays paused here. The mutex
        // keeps the state and the flag from changing between test and restart by others that take
        // it.
        if (adapter->RunState == MP_ADAPTER_PAUSED_STATE &&
            (InterlockedOr(flags_of(adapter), 0) & MP_ADAPTER_LOW_POWER)) {
            trace("wake: restart the adapter");
            MpRestartCore(adapter);
            MpClearAdapterFlags(adapter, MP_ADAPTER_LOW_POWER);
        }
        unlock_op(adapter, __LINE__);
    }
    return status;
}

// Quiesces from the top down: receive gate, data path, selective suspend, ports, hardware, and
// last the transport. It reports no failure, so MpSetPower records the new state whenever this has
// run.
void sleep(MP_ADAPTER *adapter, ULONG state, ULONG previous)
{
    wyn_hw_device *dev = adapter->HwDevice;
    trace("sleep: close the receive gate");
    HTCSetRxGate(0);
    // A move between two sleep states finds this already done. The flag is set only when the pause
    // is made here, which is how the wake knows that the restart is its job.
    if (previous == MP_POWER_D0) {
        lock_op(adapter, __LINE__);
        if (adapter->RunState != MP_ADAPTER_PAUSED_STATE) {
            trace("sleep: pause the adapter");
            MpSetAdapterFlags(adapter, MP_ADAPTER_LOW_POWER);
            MpPauseCore(adapter, FALSE);
        }
        unlock_op(adapter, __LINE__);
    }
    // Ss may be null, in which case there is no suspend to undo and no timer to cancel.
    if (MP_USB_SS *ss = adapter->Ss) {
        // A resume nobody waited for leaves the event set: cleared before the
        // device is looked at, it tells of this sleep's resume only.
        KeResetEvent(&ss->ResumedEvent);
        if (MpUsbSsSuspended(adapter))
            resume_from_selective_suspend(adapter);
    }
    // The exchange reads and clears the mark in one step, so the timer is cancelled only if it was
    // armed, and another path doing the same exchange cannot cancel it as well.
    if (adapter->Ss && InterlockedExchange(&adapter->Ss->TimerArmed, 0))
        NdisCancelTimerObject(adapter->Ss->Timer);
    BOOLEAN armed = FALSE;
    // With the radio off the ports get no sleep step, so armed stays FALSE and the device is
    // stopped without wake.
    if (!radio_off(adapter)) {
        trace("sleep: ports to sleep");
        armed = MpSetPowerAllPorts(adapter, state);
    }
    trace(armed ? "sleep: stop the device, wake armed" : "sleep: stop the device");
    wyn_hw_led_suspend(dev);
    wyn_hw_stop(dev, armed);
    trace("sleep: stop HTC, reboot the firmware, cancel the USB requests");
    MpHtcStop(dev);
    // The reboot command itself travels over USB, so the requests are cancelled only after it and
    // a pause of 100 microseconds. The reboot is also why a later wake downloads the firmware
    // again.
    MpUsbSendRebootCmd(dev, 1);
    NdisMSleep(REBOOT_SLEEP_US);
    MpUsbCancelAllRequests(adapter);
}

} // namespace

// ---- Transitions -----------------------------------------------------------------------------------
NDIS_STATUS MpSetPower(MP_ADAPTER *adapter, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    *bytesNeeded = 4;
    if (length < 4 || !buffer) {
        *bytesRead = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytesRead = 4;
    ULONG state;
    // Copied bytewise, so the caller's buffer needs no particular alignment.
    std::memcpy(&state, buffer, sizeof state);
    if (state < MP_POWER_D0 || state > MP_POWER_D3)
        return NDIS_STATUS_INVALID_DATA;
    // Kept for both transitions: sleep pauses only when leaving D0, and wake restarts only when
    // coming from D3.
    ULONG previous = adapter->DevicePowerState;
    // A repeated request succeeds without touching the hardware, so neither transition runs twice
    // in a row for the same state.
    if (state == previous)
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (state == MP_POWER_D0)
        status = wake(adapter, previous);
    else
        sleep(adapter, state, previous);
    // Leaving DevicePowerState unchanged lets a later D0 request run the wake again instead of
    // matching the current state and returning at once.
    if (status == NDIS_STATUS_HARD_ERRORS)
        return status;
    adapter->DevicePowerState = state;
    // WakeSettleDelay is in milliseconds and NdisMSleep takes microseconds: a value of 50 sleeps
    // 50000.
    if (state == MP_POWER_D0 && adapter->WakeReload && adapter->WakeSettleDelay)
        NdisMSleep(static_cast<ULONG>(adapter->WakeSettleDelay) * 1000);
    return status;
}

// When the stored state and the hardware agree, even both at 1, the radio is switched off. When
// they differ, MpSetRadioState applies the reading first and RadioOn is read again, so the radio
// is disabled only if it ended at 0.
void MpWakeWithRadioOff(MP_ADAPTER *adapter)
{
    UCHAR reading = hw_radio(adapter);
    if (adapter->RadioOn != reading) {
        MpSetRadioState(adapter, reading);
        if (adapter->RadioOn == 0)
            wyn_hw_radio_disable(adapter->HwDevice);
    } else {
        wyn_hw_radio_disable(adapter->HwDevice);
    }
}

// The status is that of the internal reset alone, and success when slot 0 holds no port. Key and
// counter refresh come first, then the reset, then the radio or port step.
NDIS_STATUS MpWakeWithRadioOn(MP_ADAPTER *adapter)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    wyn_hw_device *dev = adapter->HwDevice;
    MP_PORT *port = adapter->PortList[0];
    // The chip may have sent and taken keys while the host slept, for the
    // ports that armed the wake: each such vap takes its counters on, and
    // that port's default key goes in again, on that port, with the group
    // key the chip holds now.
    const bool refresh = wyn_hw_wow_enabled(dev) && wyn_hw_wow_cap_bit20(dev);
    // This must run before the ports go to D0: that step reports no armed wake and so clears each
    // WakeArmed it visits, which is the mark tested here.
    for (MP_PORT *p : adapter->PortList) {
        if (!refresh || !p || !p->WakeArmed)
            continue;
        if (p->Vap)
            wlan_vap_wake_update(p->Vap);
        if (!p->DefaultKeyCopyLength)
            continue;
        UCHAR fresh[sizeof p->DefaultKeyCopy];
        const ULONG length = p->DefaultKeyCopyLength;
        // The length is checked before the call so that the chip's key cannot overrun fresh. If no
        // key comes back, the port's default key is not set again.
        if (length <= sizeof fresh && wyn_hw_wow_fresh_default_key(dev, p->DefaultKeyCopy, length, fresh)) {
            trace("wake: default key from the chip");
            Port11SetDefaultKey(p, fresh, length);
        }
        // Written through a volatile pointer so the compiler cannot drop the clearing of a buffer
        // that is about to go out of scope. It runs whether or not the key was used.
        volatile UCHAR *v = fresh;
        for (ULONG i = 0; i < sizeof fresh; ++i)
            v[i] = 0;
    }
    if (port) {
        MP_INTERNAL_RESET request{};
        request.Type = 2;
        request.Flags = MP_RESET_RADIO_ON;
        status = MpInternalReset(adapter, &request, port);
    }
    // Read after the reset, so the comparison uses the hardware's present state. On a difference
    // MpSetRadioState takes over, and the ports are not stepped from here.
    UCHAR reading = hw_radio(adapter);
    if (adapter->RadioOn != reading)
        MpSetRadioState(adapter, reading);
    else
        MpSetPowerAllPorts(adapter, MP_POWER_D0);
    return status;
}

// ---- Ports -----------------------------------------------------------------------------------------
NDIS_STATUS Port11SetPower(MP_ADAPTER *adapter, MP_PORT *port, ULONG powerState, BOOLEAN *wakeArmed)
{
    // Only a station port going to D3 can set this; for the other types and states the caller is
    // told FALSE.
    BOOLEAN armed = FALSE;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA:
        // A station port takes D0 and D3 only; D1 and D2 are refused as invalid parameters.
        if (powerState == MP_POWER_D0)
            status = Sta11PowerWakeup(port);
        else if (powerState == MP_POWER_D3)
            status = Sta11PowerSleep(adapter, port, &armed);
        else
            status = STATUS_INVALID_PARAMETER;
        break;
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO:
        status = Ap11SetPower(port, powerState);
        break;
    case MP_PORT_TYPE_WFD_DEVICE:
        status = WfdDevice11SetPower(port, powerState);
        break;
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_P2P_CLIENT:
        P2pClient11SetPower(port, powerState);
        break;
    case MP_PORT_TYPE_AMP:
        status = Amp11SetPower(port, powerState);
        break;
    case MP_PORT_TYPE_P2P_DEVICE:
        status = P2pDevice11SetPower(port, powerState);
        break;
    // A port type without a power step counts as success.
    default:
        break;
    }
    if (wakeArmed)
        *wakeArmed = armed;
    return status;
}

BOOLEAN MpSetPowerAllPorts(MP_ADAPTER *adapter, ULONG powerState)
{
    const UCHAR *group4 = MpGetRegistryGroup(adapter, 4);
    // Without registry group 4 no port is skipped.
    bool skipAp = group4 && group4[AP_SKIP_POSITION] != 0;
    BOOLEAN anyArmed = FALSE;
    for (MP_PORT *port : adapter->PortList) {
        if (!port)
            continue;
        // Array order matters: with a station arming in slot 0, a group owner in slot 1 is
        // skipped, but one in a slot before the station has already been stepped. Nothing arms on
        // the way to D0, so there every port is stepped.
        if (anyArmed && skipAp && ap_family(port))
            continue;
        BOOLEAN armed = FALSE;
        Port11SetPower(adapter, port, powerState, &armed);
        // Remembered per port for MpWakeWithRadioOn, which refreshes keys and counters only where
        // this is set.
        port->WakeArmed = armed;
        if (armed)
            anyArmed = TRUE;
    }
    return anyArmed;
}

// ---- Power OIDs ------------------------------------------------------------------------------------
NDIS_STATUS MpQueryPnpCapabilities(MP_ADAPTER *adapter, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                   ULONG *bytesNeeded)
{
    if (length < PNP_CAPABILITIES_LENGTH || !buffer) {
        *bytesNeeded = PNP_CAPABILITIES_LENGTH;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NDIS_PNP_CAPABILITIES caps;
    // Copied in and back out, so fields the hardware layer leaves alone keep the caller's bytes.
    std::memcpy(&caps, buffer, sizeof caps);
    wyn_hw_get_pnp_capabilities(adapter->HwDevice, &caps);
    std::memcpy(buffer, &caps, sizeof caps);
    *bytesWritten = PNP_CAPABILITIES_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryPowerMgmtModeStatus(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                       ULONG *bytesNeeded)
{
    constexpr ULONG kSize = 16;
    if (length < kSize) {
        *bytesNeeded = kSize;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ULONG level = 0;
    NDIS_STATUS status = Sta11QueryPowerMgmtRequest(port, &level);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    // Level 0 gives mode 1, reason 0. With a level set, a vap in power state 2 gives mode 2 with
    // reason 4 on the two WFD types and 3 on others; otherwise the mode stays 1 with reason 5. A
    // WFD client at level 3 in state 2 thus answers 2, 3, 4.
    ULONG mode = 1, reason = 0;
    if (level != 0) {
        if (port->Vap && wlan_sta_power_get_state(port->Vap) == 2) {
            mode = 2;
            reason = port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_WFD_GO ? 4 : 3;
        } else {
            reason = 5;
        }
    }
    auto *out = static_cast<UCHAR *>(buffer);
    // The first word packs the object header: type 0x80, revision 1 and size 16 make 0x00100180,
    // stored little-endian as 80 01 10 00.
    const ULONG words[4] = {0x80u | (1u << 8) | (kSize << 16), mode, level, reason};
    std::memcpy(out, words, sizeof words);
    *bytesWritten = *bytesNeeded = kSize;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpSetPowerMgmtAutoEnabled(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                      ULONG *bytesNeeded)
{
    if (length < AUTO_ENABLED_LENGTH || !buffer) {
        *bytesNeeded = AUTO_ENABLED_LENGTH;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The flag is the byte after the four-byte object header; any nonzero value enables.
    bool enabled = static_cast<const UCHAR *>(buffer)[4] != 0;
    Port11SetPowerLevel(port, enabled ? AUTO_POWER_SAVE_LEVEL : 0);
    port->AutoPowerSave = enabled ? 1 : 0;
    *bytesRead = *bytesNeeded = AUTO_ENABLED_LENGTH;
    return NDIS_STATUS_SUCCESS;
}
