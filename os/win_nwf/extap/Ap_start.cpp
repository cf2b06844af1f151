// Starting and stopping the access point: the desired channel kept for the
// next start, the regulatory check before it, the start (at once or when
// the vap comes up later), the stop, and the stop work item run when the
// channel can no longer be used.
#include <cstring>
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_sched.h"

namespace {
// Runs the access point through the states idle, starting, started and stopping, kept in ApState.
// A wanted channel is only stored; Ap11StartAp has Ap11ValidateChannel apply and check it while
// the state is still idle, then asks the upper MAC to start. An immediate start finishes in
// Ap11StartApContinue, while a pending one stays at starting until Ap11VapStartDone finishes it
// and completes the waiting OID request. Ap11StopApStatus takes the port back to idle on request,
// and Ap11ChannelLost queues a work item that does so under the port mutex.
constexpr ULONG STOP_VAP_AP_STOP = 11;
constexpr int CHAN_WAIT_SYNC = 1;

// The 5 GHz channels an AP never starts on: the legacy Japanese ones.
bool legacy_jp_freq(int freq) { return freq == 5170 || freq == 5190 || freq == 5210 || freq == 5230; }

// The same mode in the other band; false when it has none.
bool convert_band(ULONG *mode, bool to2g)
{
    // Each pair holds a 2.4 GHz mode and then its 5 GHz partner: going to 5 GHz turns 11 into 9,
    // and going back turns 9 into 11. A mode already in the wanted band finds no match, so the
    // result is false and the mode stays as it was.
    static const ULONG to5[][2] = {{3, 1}, {8, 7}, {11, 9}, {12, 10}, {13, 14}};
    for (const auto &p : to5) {
        if (!to2g && *mode == p[0]) {
            *mode = p[1];
            return true;
        }
        if (to2g && *mode == p[1]) {
            *mode = p[0];
            return true;
        }
    }
    return false;
}

void cancel_scans(MP_PORT *port, ULONG selector)
{
    if (port->Vap)
        wlan_scan_cancel(port->Vap, port->ScanRequestorId, selector, CHAN_WAIT_SYNC);
}

void clear_app_ies(MP_PORT *port)
{
    if (!port->Vap)
        return;
    wlan_mlme_set_optie(port->Vap, 1, nullptr, 0);
    wlan_mlme_set_optie(port->Vap, 2, nullptr, 0);
}

void Ap11StopApWorkItem(PVOID context, NDIS_HANDLE)
{
    auto *port = static_cast<MP_PORT *>(context);
    MP_AP_PORT *ap = ApPortOf(port);
    // The wait has no time limit, which is allowed here because work items run at passive level.
    KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
    // Another path may have stopped the AP since the item was queued, so the state is read again
    // under the mutex and only a started AP is taken down.
    if (Port11AtomicGetState(&ap->ApState) == AP_STATE_STARTED) {
        Port11AtomicSetState(&ap->ApState, AP_STATE_STOPPING);
        cancel_scans(port, IEEE80211_SCAN_SELECT_VAP);
        clear_app_ies(port);
        Ap11ResetVapParams(port);
        Port11AtomicSetState(&ap->ApState, AP_STATE_IDLE);
        port->PortState = MP_PORT_INIT_STATE;
    }
    KeReleaseMutex(&port->PortMutex, FALSE);
    Ap11IndicateCanSustainAp(port);
    // Cleared last: until then a further Ap11ChannelLost finds 1 and queues nothing, so the item
    // is not queued again while it still runs.
    InterlockedExchange(&ap->WorkItemQueued, 0);
}
} // namespace

// Only records the wish. Ap11ValidateChannel hands it to the vap at the next start, and a channel
// of 0 asks for no change there.
void Ap11SetDesiredChannel(MP_PORT *port, ULONG channel, BOOLEAN band2g)
{
    MP_AP_PORT *ap = ApPortOf(port);
    ap->DesiredChannel = channel;
    ap->DesiredChannel2g = band2g ? TRUE : FALSE;
}

void Ap11SetDesiredChannelHt40(MP_PORT *port, ULONG channel, BOOLEAN band2g, LONG secondaryOffset)
{
    Ap11SetDesiredChannel(port, channel, band2g);
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return;
    // An offset of 1 gives mode 11 and -1 gives mode 12. Any other value takes the else branch,
    // which sets the same four parameters back but leaves the phy mode alone.
    if (secondaryOffset == 1 || secondaryOffset == -1) {
        wlan_set_param(vap, 53, secondaryOffset == 1 ? 2 : 3);
        wlan_set_desired_phymode(vap, secondaryOffset == 1 ? 11 : 12);
        wlan_set_param(vap, 54, 1);
        wlan_set_param(vap, 52, 2);
        wlan_set_param(vap, 55, 1);
    } else {
        wlan_set_param(vap, 54, 0);
        wlan_set_param(vap, 52, 0);
        wlan_set_param(vap, 53, 1);
        wlan_set_param(vap, 55, 0);
    }
}

// Goes to the next lower mode of the same band: 11 becomes 8, then 3, and 9 becomes 7, then 1.
// Modes 3 and 1 have no lower step and return an error, which ends the retry loop in
// Ap11ValidateChannel.
NDIS_STATUS Ap11StepDownPhyMode(ULONG *mode)
{
    switch (*mode) {
    case 7: *mode = 1; return NDIS_STATUS_SUCCESS;
    case 8: *mode = 3; return NDIS_STATUS_SUCCESS;
    case 9:
    case 10:
    case 14: *mode = 7; return NDIS_STATUS_SUCCESS;
    case 11:
    case 12:
    case 13: *mode = 8; return NDIS_STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS Ap11ValidateChannel(MP_PORT *port)
{
    MP_AP_PORT *ap = ApPortOf(port);
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return STATUS_UNSUCCESSFUL;
    ieee80211_channel *c = wlan_get_desired_channel(vap, FALSE);
    const bool have = c && c != ieee80211_chan_anyc();
    const bool is2g = have && (c->chan_flags & IEEE80211_CHAN_2GHZ);
    const bool bandDiffers = have ? is2g != (ap->DesiredChannel2g != 0) : true;
    // The channel is changed only while the AP is idle. The band is compared as well as the
    // number, so an equal number in the other band still counts as a change.
    const bool change = ap->DesiredChannel && Port11AtomicGetState(&ap->ApState) == AP_STATE_IDLE &&
                        (!have || static_cast<ULONG>(wlan_channel_ieee(c)) != ap->DesiredChannel || bandDiffers);
    if (change) {
        ULONG mode = wlan_get_desired_phymode(vap);
        bool go = true;
        // A mode without a partner in the other band leaves the stored channel unapplied, and the
        // checks below then judge the channel the vap already has.
        if (bandDiffers && !convert_band(&mode, ap->DesiredChannel2g != 0))
            go = false;
        if (go) {
            wlan_set_desired_phymode(vap, mode);
            // Each refusal lowers the mode and tries the same channel again: from mode 11 the
            // tries use 11, 8 and 3, and a third refusal returns the error.
            while (wlan_set_channel(vap, static_cast<int>(ap->DesiredChannel)) != STATUS_SUCCESS) {
                NDIS_STATUS s = Ap11StepDownPhyMode(&mode);
                if (s != NDIS_STATUS_SUCCESS)
                    return s;
                wlan_set_desired_phymode(vap, mode);
            }
        }
    }
    c = wlan_get_desired_channel(vap, FALSE);
    if (!c || c == ieee80211_chan_anyc())
        return STATUS_UNSUCCESSFUL;
    const int ieee = wlan_channel_ieee(c);
    // Channels 1 to 11 pass at once. Channel 12 or 36, say, must also get through the radar,
    // legacy and passive tests below.
    if (ieee >= 1 && ieee <= 11)
        return NDIS_STATUS_SUCCESS;
    if (wlan_channel_is_dfs(c, TRUE) || legacy_jp_freq(wlan_channel_frequency(c)) || wlan_channel_is_passive(c))
        return STATUS_UNSUCCESSFUL;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11StartAp(MP_PORT *port)
{
    MP_AP_PORT *ap = ApPortOf(port);
    ++ap->StartCount;
    // The vap a replaced port's vap kept from being made at initialisation.
    if (!port->Vap && port->Ic && Ap11CreateVap(port))
        Ap11ResetVapParams(port);
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    // Fetched once and kept; cancel_scans below passes this id, so it has to be there first.
    if (!port->ScanRequestorId)
        wlan_scan_get_requestor_id(port->Vap, "ExtAp", &port->ScanRequestorId);
    NDIS_STATUS s = Ap11ValidateChannel(port);
    if (s != NDIS_STATUS_SUCCESS) {
        DbgPrint("%s: AP cannot be started due to regulatory restrictions (status 0x%X)\n", __func__,
                 static_cast<unsigned>(s));
        return s;
    }
    // Set before the upper MAC is asked, because Ap11VapStartDone ignores a completion that finds
    // the state neither starting nor started.
    Port11AtomicSetState(&ap->ApState, AP_STATE_STARTING);
    cancel_scans(port, IEEE80211_SCAN_SELECT_ALL);
    const int r = wlan_mlme_start_bss(port->Vap);
    // The state stays at starting and the request stays open until Ap11VapStartDone settles both.
    if (r == IEEE80211_E_PENDING) {
        DbgPrint("%s : AP vap will be started asynchronously 0x%X\n", __func__, static_cast<unsigned>(r));
        return NDIS_STATUS_PENDING;
    }
    // An r of 5, for example, returns STATUS_UNSUCCESSFUL, while 0xC0000001 has both top bits set
    // and is returned unchanged.
    if (r != 0) {
        DbgPrint("%s : failed with error code 0x%X\n", __func__, static_cast<unsigned>(r));
        Port11AtomicSetState(&ap->ApState, AP_STATE_IDLE);
        // A small upper-MAC code is no NDIS status: the start failed.
        return (static_cast<ULONG>(r) & 0xC0000000u) == 0xC0000000u ? static_cast<NDIS_STATUS>(r)
                                                                     : STATUS_UNSUCCESSFUL;
    }
    Ap11StartApContinue(port, 0);
    return NDIS_STATUS_SUCCESS;
}

// Started is set only after the connection is up and the indications are out. A failed start
// returns without touching the state, which Ap11VapStartDone then puts back to idle.
void Ap11StartApContinue(MP_PORT *port, int failed)
{
    if (failed)
        return;
    ieee80211vap *vap = port->Vap;
    Ap11IndicateFrequencyAdopted(port);
    wlan_mlme_connection_up(vap);
    DbgPrint("%s: vap up \n", __func__);
    ULONGLONG rx = 0, tx = 0;
    wlan_vap_get_link_speed(vap, &rx, &tx);
    Ap11IndicateLinkSpeed(port, tx, rx);
    Port11AtomicSetState(&ApPortOf(port)->ApState, AP_STATE_STARTED);
    port->PortState = MP_PORT_OP_STATE;
}

void Ap11VapStartDone(MP_PORT *port, int status)
{
    MP_AP_PORT *ap = ApPortOf(port);
    if (Port11AtomicGetState(&ap->ApState) == AP_STATE_STARTED) {
        wlan_mlme_connection_up(port->Vap);
        return;
    }
    // Only a start that went pending waits for this.
    if (Port11AtomicGetState(&ap->ApState) != AP_STATE_STARTING)
        return;
    Ap11StartApContinue(port, status);
    // A start the vap refused leaves the AP idle, and its request says so.
    if (status != 0)
        Port11AtomicSetState(&ap->ApState, AP_STATE_IDLE);
    // Swapping in null takes the request in one step, so another path doing the same cannot
    // complete it twice. The AP state is already settled when the completion goes out.
    NDIS_OID_REQUEST *pending =
        __atomic_exchange_n(&port->CurrentOidRequest, static_cast<NDIS_OID_REQUEST *>(nullptr), __ATOMIC_ACQ_REL);
    if (pending)
        MpCompleteOidRequest(port->Adapter, status == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE, pending);
}

NDIS_STATUS Ap11StopApStatus(MP_PORT *port)
{
    MP_AP_PORT *ap = ApPortOf(port);
    // Idle makes a repeated stop succeed without work. A stop that failed below leaves the state
    // at stopping, so a later call goes through the whole sequence again.
    if (Port11AtomicGetState(&ap->ApState) == AP_STATE_IDLE)
        return NDIS_STATUS_SUCCESS;
    Port11AtomicSetState(&ap->ApState, AP_STATE_STOPPING);
    cancel_scans(port, IEEE80211_SCAN_SELECT_ALL);
    clear_app_ies(port);
    // The access point is reported stopped once its vap is.
    NDIS_STATUS s = Port11StopVapBss(port, STOP_VAP_AP_STOP, MP_STOP_VAP_WAIT_STOPPED);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    if (port->PortType == MP_PORT_TYPE_P2P_GO)
        Ap11IndicateStopAp(port, AP_REASON_OTHER);
    Ap11ResetVapParams(port);
    Port11AtomicSetState(&ap->ApState, AP_STATE_IDLE);
    port->PortState = MP_PORT_INIT_STATE;
    return NDIS_STATUS_SUCCESS;
}

void Ap11StopAp(MP_PORT *port) { (void)Ap11StopApStatus(port); }

void Ap11ChannelLost(MP_PORT *port, ULONG value)
{
    MP_AP_PORT *ap = ApPortOf(port);
    if (value != 1 || !ap->WorkItem)
        return;
    // The exchange lets one caller through until the work item clears the word.
    if (InterlockedExchange(&ap->WorkItemQueued, 1) != 0)
        return;
    // The stop is indicated at once; the teardown itself is left to the work item, which can block
    // on the port mutex.
    Ap11IndicateStopAp(port, AP_REASON_FREQ_UNAVAILABLE);
    NdisQueueIoWorkItem(ap->WorkItem, Ap11StopApWorkItem, port);
}
