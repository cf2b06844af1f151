// The station's power management: the operating system's power-saving
// level and automatic power save, the forced power save of the port
// framework, and what the station does when the device sleeps and wakes
// (keep the association for wake on WLAN, or leave it and come back to it).
// Also the hooks hang detection asks of the station.
#include <cstring>
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

constexpr ULONG FORCED_LEVEL = 24;
constexpr ULONG VAP_PARAM_FORCED_PS = 27;
constexpr ULONG VAP_PARAM_LISTEN_INTERVAL = 1;
constexpr ULONG STOP_BSS_FLAGS = 8;
constexpr ULONG SLEEP_IDLE_WAIT_MS = 50000;
constexpr ULONG NLO_FLAG_RESUME = 4; // the offload list asks for a scan at resume

Sta11Port *sp(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }

bool associated(const Sta11Port *s)
{
    return s->connectionState == STA_CONN_CONNECTED && s->associationState == STA_ASSOC_ASSOCIATED;
}

ULONG *registry_word10(MP_PORT *port)
{
    UCHAR *group2 = MpGetRegistryGroup(port->Adapter, 2);
    return group2 ? reinterpret_cast<ULONG *>(group2 + MP_REG2_ROAM_WHILE_CONNECTED) : nullptr;
}

// Takes the association down while the connection stays requested: the
// frames to the access point, the disassociation indicated with reason 7,
// the BSS stopped. The scan-and-roam check reconnects later.
void leave_association(MP_PORT *port, Sta11Port *s)
{
    ieee80211_scan_entry *entry = s->currentBssEntry;
    s->currentBssEntry = nullptr;
    s->associationState = STA_ASSOC_NONE;
    NdisReleaseSpinLock(&s->connectionLock);
    if (entry) {
        StaDisconnectPeer(port, entry, STA_ASSOC_ASSOCIATED);
        wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
    }
    Port11StopVapBss(port, STOP_BSS_FLAGS, TRUE);
}

} // namespace

// ---- Power-saving level ------------------------------------------------------------------------------
NDIS_STATUS StaApplyPowerSavingLevel(MP_PORT *port, ULONG level)
{
    ULONG mode;
    switch (level) {
    case 0: mode = 0; break;
    case 8: mode = 1; break;
    case 16: mode = 2; break;
    case 24: mode = 3; break;
    default: return NDIS_STATUS_INVALID_DATA;
    }
    int rc = port->Vap ? wlan_sta_power_set_sleep_mode(port->Vap, mode) : 0;
    if (rc == 0)
        sp(port)->Settings.powerSavingLevel = level;
    // A CCX association listens to every beacon whatever the level.
    if (port->Vap && StaCcxAssocModeFlag(port))
        wlan_set_param(port->Vap, VAP_PARAM_LISTEN_INTERVAL, 1);
    return static_cast<NDIS_STATUS>(rc);
}

NDIS_STATUS Sta11SetPowerMgmtRequest(MP_PORT *port, ULONG level)
{
    Sta11Port *s = sp(port);
    if (s->Settings.forcedPowerSave) {
        // Applied when the forced mode ends; a level it could never apply
        // is refused now.
        if (level != 0 && level != 8 && level != 16 && level != 24)
            return NDIS_STATUS_INVALID_DATA;
        s->Settings.savedPowerSavingLevel = level;
        return NDIS_STATUS_SUCCESS;
    }
    if (s->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT) {
        s->Settings.powerSavingLevel = level;
        return NDIS_STATUS_SUCCESS;
    }
    return StaApplyPowerSavingLevel(port, level);
}

NDIS_STATUS Sta11QueryPowerMgmtRequest(MP_PORT *port, ULONG *level)
{
    const Sta11Port *s = sp(port);
    *level = s->Settings.forcedPowerSave ? s->Settings.savedPowerSavingLevel : s->Settings.powerSavingLevel;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11SetPowerMgmtModeAuto(MP_PORT *port, UCHAR enable)
{
    if (!port->Vap || wlan_sta_power_request(port->Vap, enable ? 1 : 0) != 0)
        return STATUS_UNSUCCESSFUL;
    return NDIS_STATUS_SUCCESS;
}

// ---- Forced power save -------------------------------------------------------------------------------
NDIS_STATUS Sta11EnterForcedPowerSave(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    // Both copies of the roam-while-connected switch are cleared; what they
    // held is kept so that leaving puts it back.
    ULONG *word10 = registry_word10(port);
    if (!s->Settings.forcedPowerSave) {
        s->Settings.savedRoamWhileConnected = s->Scan.RoamWhileConnected;
        s->Settings.savedRegistryWord10 = word10 ? *word10 : 0;
    }
    s->Scan.RoamWhileConnected = 0;
    if (word10)
        *word10 = 0;
    StaCancelScansAndWait(port, STA_CANCEL_PORT_SCAN | STA_CANCEL_OS_SCAN | STA_CANCEL_NLO_SCAN);
    if (!s->Settings.forcedPowerSave) {
        s->Settings.savedPowerSavingLevel = s->Settings.powerSavingLevel;
        Sta11SetPowerMgmtRequest(port, FORCED_LEVEL);
        s->Settings.forcedPowerSave = 1;
    }
    if (port->Vap) {
        wlan_sta_power_request(port->Vap, 1);
        wlan_set_param(port->Vap, VAP_PARAM_FORCED_PS, 1);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11LeaveForcedPowerSave(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    const bool wasForced = s->Settings.forcedPowerSave != 0;
    s->Settings.forcedPowerSave = 0;
    if (wasForced) {
        // What entering cleared comes back, not the cleared word.
        if (ULONG *word10 = registry_word10(port))
            *word10 = s->Settings.savedRegistryWord10;
        s->Scan.RoamWhileConnected = s->Settings.savedRoamWhileConnected;
        Sta11SetPowerMgmtRequest(port, s->Settings.savedPowerSavingLevel);
    }
    if (ieee80211_node *ni = Sta11GetBssNode(port))
        ieee80211_send_nulldata(ni, 0);
    if (port->Vap)
        wlan_set_param(port->Vap, VAP_PARAM_FORCED_PS, 0);
    return NDIS_STATUS_SUCCESS;
}

// ---- Sleep and wake-up -------------------------------------------------------------------------------
NDIS_STATUS Sta11PowerSleep(MP_ADAPTER *adapter, MP_PORT *port, BOOLEAN *wakeArmed)
{
    Sta11Port *s = sp(port);
    wyn_hw_device *hw = adapter ? adapter->HwDevice : port->HwDevice;
    ieee80211vap *vap = port->Vap;
    if (wakeArmed)
        *wakeArmed = FALSE;
    // A connection block never set up holds no connection, and its lock
    // was never made.
    if (s->roamState == 0)
        return NDIS_STATUS_SUCCESS;
    NdisAcquireSpinLock(&s->connectionLock);
    const bool keep = associated(s);
    NdisReleaseSpinLock(&s->connectionLock);
    bool wow = false;
    if (keep && wakeArmed && wyn_hw_get_wow_caps(hw)) {
        if (wyn_hw_wow_cap_bit20(hw) && vap)
            wlan_vap_prepare_wow(vap);
        if (wyn_hw_get_wow_caps(hw)) {
            *wakeArmed = TRUE;
            wow = true;
        }
    }

    Sta11StopScanning(port, 0, TRUE);
    if (vap)
        wlan_mlme_cancel(vap);
    StaWaitIdle(port, SLEEP_IDLE_WAIT_MS);
    s->Scan.DirectedCheckScan = s->Settings.hiddenNetwork ? 1 : 0;

    if (s->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT) {
        Port11StopVapAndWait(port);
    } else {
        InterlockedIncrement(&s->busyCount);
        // The connection to come back to after the wake-up.
        NdisAcquireSpinLock(&s->connectionLock);
        const bool connected = s->connectionState >= STA_CONN_CONNECTED;
        ieee80211_scan_entry *last = connected ? s->currentBssEntry : nullptr;
        if (last)
            wlan_scan_entry_add_reference(last, __func__, __LINE__);
        s->roamStartTime = 0;
        NdisReleaseSpinLock(&s->connectionLock);
        if (connected)
            StaSetLastConnectionContext(port, last);
        else
            StaClearLastConnectionContext(port);
        if (last)
            wlan_scan_entry_remove_reference(last, __func__, __LINE__);

        NdisAcquireSpinLock(&s->connectionLock);
        if (!associated(s)) {
            NdisReleaseSpinLock(&s->connectionLock);
        } else if (!wow) {
            leave_association(port, s);
        } else {
            NdisReleaseSpinLock(&s->connectionLock);
            // Outside the spin lock: both reach into MLME and the send path,
            // which take locks of their own. The state cannot move: MLME is
            // cancelled and the port's work held by busyCount.
            if (vap) {
                wlan_mlme_send_nulldata(vap, 1);
                wlan_mlme_pause(vap);
            }
        }
        InterlockedDecrement(&s->busyCount);
    }
    s->assocResponseRecorded = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11PowerWakeup(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    wyn_hw_device *hw = port->HwDevice;
    ieee80211vap *vap = port->Vap;
    if (s->roamState == 0)
        return NDIS_STATUS_SUCCESS;
    if (vap)
        ieee80211_crypto_resetkeys(vap);
    if (s->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT) {
        StaResumeAdHoc(port);
    } else {
        InterlockedIncrement(&s->busyCount);
        NdisAcquireSpinLock(&s->connectionLock);
        if (!associated(s)) {
            NdisReleaseSpinLock(&s->connectionLock);
        } else if (wyn_hw_wow_status(hw)) {
            // The access point was lost while the host slept: the
            // association is left as at a sleep without wake on WLAN. The
            // connection stays requested and the check reconnects.
            leave_association(port, s);
        } else {
            NdisReleaseSpinLock(&s->connectionLock);
            if (vap)
                wlan_mlme_resume(vap);
            wyn_hw_led_state6(hw);
        }
        InterlockedDecrement(&s->busyCount);
    }
    NdisAcquireSpinLock(&s->connectionLock);
    s->Scan.QuickScanOnRestart = 1;
    s->Nlo.nloWoke = 1;
    NdisReleaseSpinLock(&s->connectionLock);
    // The list is flushed now: the offload may not defer this one.
    s->nloIndicationAllowed = 1;
    Sta11FlushBSSList(port);
    s->nloIndicationAllowed = 0;
    NdisAcquireSpinLock(&s->connectionLock);
    if (s->Nlo.nloFlags & NLO_FLAG_RESUME)
        s->Nlo.nloResumeScan = 1;
    NdisReleaseSpinLock(&s->connectionLock);
    return NDIS_STATUS_SUCCESS;
}
