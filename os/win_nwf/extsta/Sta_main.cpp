// The station port object: allocation, initialisation and teardown, the
// vap it owns with the upper-MAC tables registered on it, the station
// defaults, the one status-indication path of the station, the dispatch by
// BSS type and the small upper-MAC event handlers.
#include "os/win_nwf/extsta/Sta_main.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
constexpr ULONG STA_TAG = POOL_TAG("RtlS");
constexpr NDIS_STATUS STATUS_DOT11_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS STATUS_DOT11_TKIPMIC_FAILURE = 0x40030009;
constexpr ULONG ASSOCIATION_START_FIXED = 56;
constexpr ULONG MIC_FAILURE_SIZE = 20;
constexpr ULONG CONNECTION_MUTEX_LEVEL = 0xFFFF;
constexpr ULONG DEFAULT_UNREACHABLE_MS = 3000;
constexpr ULONG STOP_VAP_CONNECTION_LOST = 4;
constexpr ULONG STOP_VAP_SURPRISE_REMOVAL = 12;

Sta11Port *sp(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
MP_PORT *port_of(PVOID arg) { return static_cast<MP_PORT *>(arg); }

ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
void put16(UCHAR *p, USHORT v) { std::memcpy(p, &v, 2); }
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
USHORT get16(const UCHAR *p)
{
    USHORT v;
    std::memcpy(&v, p, 2);
    return v;
}

// MLME completion slots that are not the Part's own handler shapes.
void slot_join_done(PVOID arg, int status) { StaJoinComplete(port_of(arg), status); }
void slot_ibss_done(PVOID arg, int status) { StaAdHocJoinDone(port_of(arg), status); }
void slot_merge_start(PVOID arg, const UCHAR bssid[6]) { StaAdHocMergeStart(port_of(arg), bssid); }
void slot_merge_done(PVOID arg, const UCHAR bssid[6]) { StaAdHocMergeComplete(port_of(arg), bssid); }

template <typename Fn> PVOID slot(Fn fn) { return reinterpret_cast<PVOID>(fn); }

const ieee80211_mlme_event_handler_table &mlme_table()
{
    static const ieee80211_mlme_event_handler_table t = {{
        slot(slot_join_done),         // 0 join done
        slot(slot_ibss_done),         // 1 IBSS start or join done
        slot(StaAuthComplete),        // 2 authentication done
        slot(StaOnAssocRequestSent),  // 3 association request about to be sent
        slot(StaAssocComplete),       // 4 association done
        slot(StaAssocComplete),       // 5 reassociation done
        nullptr, nullptr, nullptr,    // 6, 7, 8
        slot(StaOnDeauthReceived),    // 9 deauthentication received
        slot(StaOnPeerAssociated),    // 10 peer associated
        nullptr,                      // 11
        slot(StaOnDisassocReceived),  // 12 disassociation received or peer left
        slot(slot_merge_start),       // 13 IBSS merge begins
        slot(slot_merge_done),        // 14 IBSS merge done
        slot(StaOnBssLeavingChannel), // 15 the BSS leaves the channel
    }};
    return t;
}

// Misc slots: 2 link speed (argument, rx, tx), 3 MIC failure (argument,
// header, key index), 5, 6 and 7 (vap, argument, value).
void misc_link_speed(PVOID arg, ULONGLONG rx, ULONGLONG tx) { StaLinkSpeedChanged(port_of(arg), rx, tx); }
void misc_mic_failure(PVOID arg, const UCHAR *header, ULONG keyIndex)
{
    Sta11IndicateMicFailure(port_of(arg), header, keyIndex);
}
void misc_beacon_loss(ieee80211vap *, PVOID arg, PVOID) { StaOnBeaconLoss(port_of(arg)); }
void misc_firmware_beacon_miss(ieee80211vap *, PVOID arg, PVOID) { StaOnFirmwareBeaconMiss(port_of(arg)); }
void misc_beacon_missed(ieee80211vap *, PVOID arg, PVOID) { StaOnBeaconMissed(port_of(arg)); }
void misc_scan_entry(ieee80211vap *, PVOID arg, ieee80211_scan_entry *se, int isNew)
{
    StaNloScanEntryUpdated(port_of(arg), se, isNew ? TRUE : FALSE);
}

template <typename Fn> ieee80211_misc_slot misc(Fn fn)
{
    return reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void (*)()>(fn));
}

const ieee80211_vap_misc_event_handler_table &misc_table()
{
    static const ieee80211_vap_misc_event_handler_table t = {{
        nullptr,
        nullptr,
        misc(misc_link_speed),
        misc(misc_mic_failure),
        nullptr,
        // The station check's loss report and the firmware's own beacon-miss
        // report (with beacon filtering the firmware is the one that knows).
        misc(misc_beacon_loss),
        misc(misc_firmware_beacon_miss),
        misc(misc_beacon_missed),
        nullptr,
        misc(misc_scan_entry), // 9 scan entry updated
        nullptr,
        nullptr,
    }};
    return t;
}

void scan_event(ieee80211vap *vap, PVOID event, PVOID arg)
{
    StaScanEventHandler(vap, static_cast<const ieee80211_scan_event *>(event), arg);
}

void *sta_alloc(MP_PORT *port, ULONG size)
{
    return qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, STA_TAG, NormalPoolPriority, __FILE__,
                                    __LINE__, 0);
}

void free_blob(UCHAR **blob)
{
    if (*blob)
        qfw_os_mem_free_tracked(*blob);
    *blob = nullptr;
}

// The vap tables replace an earlier registration of the same pair; the
// scanner reports it.
bool scan_registered(int rc) { return rc == 0 || rc == IEEE80211_E_ALREADY; }

void unregister_tables(MP_PORT *port, ieee80211vap *vap)
{
    wlan_scan_unregister_event_handler(vap, scan_event, port);
    wlan_vap_unregister_misc_event_handlers(vap, port, &misc_table());
    wlan_vap_unregister_mlme_event_handlers(vap, port, &mlme_table());
}
} // namespace

// ---- Allocation, initialisation, teardown --------------------------------------------------------
NDIS_STATUS Sta11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port)
{
    *port = nullptr;
    auto *sta = static_cast<Sta11Port *>(qfw_os_mem_alloc_tracked(
        adapter->MiniportAdapterHandle, sizeof(Sta11Port), STA_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!sta)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(sta), 0, sizeof *sta);
    *port = &sta->Common;
    return NDIS_STATUS_SUCCESS;
}

void Sta11FreePort(MP_PORT *port)
{
    if (!port)
        return;
    Sta11Port *s = sp(port);
    // First: its timers and work continue associations and scans.
    StaCcxDetach(port);
    if (port->Vap)
        unregister_tables(port, port->Vap);
    // A beacon loss heard after the halt's reset queued its work item; it
    // uses the port and the vap.
    StaDrainConnectionWork(port);
    StaFreeScanContext(port);
    StaFreeProfileContext(port);
    StaFreeAssocBuffers(port);
    if (s->AdHoc.adhocWorkItem) {
        NdisFreeIoWorkItem(s->AdHoc.adhocWorkItem);
        s->AdHoc.adhocWorkItem = nullptr;
    }
    if (port->Vap)
        Port11Terminate(port);
    qfw_os_mem_free_tracked(s);
}

void Sta11LoadCcxSetting(MP_PORT *port, const UCHAR *group2)
{
    ULONG ccx = 0;
    if (group2)
        std::memcpy(&ccx, group2 + MP_REG2_CCX, sizeof ccx);
    sp(port)->CcxSetting = ccx;
}

NDIS_STATUS Sta11InitPort(MP_PORT *port)
{
    if (!port->Ic)
        return NDIS_STATUS_FAILURE;
    // The vap needs the upper-MAC device, which the port framework hands
    // over after the allocation.
    if (!port->Vap && !StaCreateVap(port, IEEE80211_M_STA))
        return STATUS_INSUFFICIENT_RESOURCES;
    // A station of a P2P-enabled adapter carries the P2P glue, made from
    // its vap's address: with a P2P role its statuses go to the service.
    if (P2pEnabled(port->Adapter)) {
        const NDIS_STATUS g = P2pVstaAttach(port);
        if (g != NDIS_STATUS_SUCCESS)
            return g;
    }
    StaInitDefaults(port);
    // The vap came before the settings it copies.
    port->Vap->vap_rate_table = sp(port)->Scan.LinkSpeedReport;
    NDIS_STATUS s = StaInitAdHocBlock(port);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    s = StaCreateScanContext(port);
    if (s == NDIS_STATUS_SUCCESS) {
        s = StaCreateProfileContext(port);
        if (s == NDIS_STATUS_SUCCESS) {
            s = StaInitConnectionBlock(port);
            if (s == NDIS_STATUS_SUCCESS) {
                // The CCX context needs the adapter and the vap, which the
                // port has from here on. Its failure leaves the port without CCX.
                if (StaCcxAttach(port) != NDIS_STATUS_SUCCESS)
                    StaCcxDetach(port);
                StaCcxSetEnabled(port, sp(port)->CcxSetting != 0 ? 1 : 0);
                return s;
            }
            StaFreeProfileContext(port);
        }
        StaFreeScanContext(port);
    }
    Sta11Port *sta = sp(port);
    if (sta->AdHoc.adhocWorkItem) {
        NdisFreeIoWorkItem(sta->AdHoc.adhocWorkItem);
        sta->AdHoc.adhocWorkItem = nullptr;
    }
    return s;
}

void Sta11CompleteInit(MP_PORT *port) { StaStartScanRoamCheck(port, 0); }

NDIS_STATUS Sta11RestartAfterReset(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    NDIS_STATUS status = StaApplyBssType(port, s->Settings.desiredBssType);
    StaStartScanRoamCheck(port, s->Scan.QuickScanOnRestart);
    return status;
}

NDIS_STATUS Sta11StopConnection(MP_PORT *port, ULONG)
{
    const bool adhoc = sp(port)->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT;
    if (adhoc)
        StaDisconnectAdHoc(port);
    else
        StaResetConnection(port, 1, 1, 1);
    StaResetRoamState(port);
    if (adhoc)
        StaStopAdHoc(port);
    StaInitDefaults(port);
    // The voice-call state of the connection ends with it: left standing it
    // would hold the send-stall detector off for good.
    StaCcxResetVoiceState(port, 1);
    return NDIS_STATUS_SUCCESS;
}

// After a reset or with the radio back on: the pause before it stopped the
// scan-and-roam check, and only a restart brings it back.
NDIS_STATUS Sta11ResumeConnection(MP_PORT *port, ULONG) { return Sta11RestartAfterReset(port); }

NDIS_STATUS Sta11ResetPort(MP_PORT *port)
{
    if (port->Vap)
        wlan_mlme_clear_connected(port->Vap);
    Sta11StopScanning(port, 0, TRUE);
    Port11StopVapBss(port, STOP_VAP_SURPRISE_REMOVAL, FALSE);
    return NDIS_STATUS_SUCCESS;
}

void Sta11HaltPort(MP_PORT *port)
{
    Sta11StopScanning(port, 0, TRUE);
    Sta11FlushBSSList(port);
    if (sp(port)->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT)
        StaStopAdHoc(port);
    else
        StaResetConnection(port, 0, 1, 0);
    StaInitDefaults(port);
}

// Whether connected or not: the vap takes (or refuses and completes) what
// it is given; only a radio away from its channel holds frames back.
BOOLEAN StaPortCanSend(MP_PORT *port) { return StaOnHomeChannel(port); }

// ---- Dispatch by BSS type ------------------------------------------------------------------------
NDIS_STATUS Sta11Connect(MP_PORT *port)
{
    if (port->PortType != MP_PORT_TYPE_EXTSTA)
        return STATUS_INVALID_PARAMETER;
    // A vap whose re-creation failed left the port without one: there is
    // nothing to connect with.
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    switch (sp(port)->Settings.desiredBssType) {
    case STA_BSS_TYPE_INFRASTRUCTURE: return StaConnectInfraRequest(port);
    case STA_BSS_TYPE_INDEPENDENT: return StaConnectAdHoc(port);
    default: return STATUS_INVALID_DEVICE_STATE;
    }
}

NDIS_STATUS Sta11Disconnect(MP_PORT *port)
{
    if (port->PortType != MP_PORT_TYPE_EXTSTA)
        return STATUS_INVALID_PARAMETER;
    switch (sp(port)->Settings.desiredBssType) {
    case STA_BSS_TYPE_INFRASTRUCTURE: return StaDisconnectInfra(port);
    case STA_BSS_TYPE_INDEPENDENT: return StaDisconnectAdHoc(port);
    default: return STATUS_INVALID_DEVICE_STATE;
    }
}

NDIS_STATUS Sta11EnumerateAssociationInfo(MP_PORT *port, UCHAR *list, ULONG length)
{
    switch (sp(port)->Settings.desiredBssType) {
    case STA_BSS_TYPE_INFRASTRUCTURE: return Sta11EnumerateAssociationInfoInfra(port, list, length);
    case STA_BSS_TYPE_INDEPENDENT: return StaEnumerateAssociationInfoAdHoc(port, list, length);
    default: return STATUS_INVALID_DEVICE_STATE;
    }
}

ieee80211_node *Sta11GetBssNode(MP_PORT *port) { return port->Vap ? ieee80211_vap_get_bss_node(port->Vap) : nullptr; }

BOOLEAN Sta11IsConnected(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    return s->associationState == STA_CONNECTION_STATE_CONNECTED || s->AdHoc.adhocState == 4 ? TRUE : FALSE;
}

// Both only while the port's client extensions are on.
NDIS_STATUS Sta11ReceiveHook(MP_PORT *port, wbuf *frame, const ieee80211_rx_status *status)
{
    StaCcxContext *c = StaCcxGetContext(port);
    return StaCcxOn(c) ? StaCcxReceiveHook(port, frame, status) : NDIS_STATUS_SUCCESS;
}
void Sta11SendCompleteHook(MP_PORT *port, wbuf *frame, const ieee80211_tx_status *status)
{
    StaCcxContext *c = StaCcxGetContext(port);
    if (StaCcxOn(c))
        StaCcxSendCompleteHook(port, frame, status);
}

// ---- Status indications --------------------------------------------------------------------------
void StaIndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length)
{
    NDIS_STATUS_INDICATION ind;
    std::memset(&ind, 0, sizeof ind);
    ind.Header.Type = 0x98;
    ind.Header.Revision = 1;
    ind.Header.Size = 68;
    ind.SourceHandle = port->MiniportAdapterHandle;
    ind.PortNumber = port->PortNumber;
    ind.StatusCode = status;
    ind.RequestId = requestId;
    ind.StatusBuffer = buffer;
    ind.StatusBufferSize = length;
    // The operating system gets only the fixed part of an association
    // start; whatever follows it is for the CCX part.
    auto *record = static_cast<UCHAR *>(buffer);
    const bool cut = status == STATUS_DOT11_ASSOCIATION_START && record && length >= ASSOCIATION_START_FIXED;
    USHORT savedSize = 0;
    if (cut) {
        savedSize = get16(record + 2);
        put16(record + 2, static_cast<USHORT>(ASSOCIATION_START_FIXED));
        ind.StatusBufferSize = ASSOCIATION_START_FIXED;
    }
    // A port with a P2P role whose glue is off reports as any station does.
    if (!port->P2pRole || !P2pVstaIndicateStatus(port, status, requestId, buffer, ind.StatusBufferSize))
        Port11IndicateStatusEx(port, &ind);
    if (cut)
        put16(record + 2, savedSize);
    StaCcxMirrorStatus(port, status, requestId, buffer, length);
}

// ---- The vap ---------------------------------------------------------------------------------------
ieee80211vap *StaCreateVap(MP_PORT *port, ULONG opmode)
{
    UCHAR mac[8];
    std::memcpy(mac, port->AssignedAddress, sizeof mac);
    ieee80211vap *vap = wlan_vap_create(port->Ic, opmode, 0, 0, mac);
    if (!vap)
        return nullptr;
    port->Vap = vap;
    vap->vap_rate_table = sp(port)->Scan.LinkSpeedReport;
    MpPortRegisterVapEvents(port);
    wlan_vap_register_ccx_hooks(vap, port, StaCcxHookTable());
    // The scan handler goes on every vap the port creates: a vap replaced
    // for a new BSS type still reports the port's scans.
    if (wlan_vap_register_mlme_event_handlers(vap, port, &mlme_table()) != 0 ||
        wlan_vap_register_misc_event_handlers(vap, port, &misc_table()) != 0 ||
        wlan_scan_register_event_handler(vap, scan_event, port) != 0) {
        unregister_tables(port, vap);
        // Freed later, it must not name a port that may be gone by then.
        wlan_vap_set_os_handle(vap, nullptr);
        wlan_vap_delete(vap);
        port->Vap = nullptr;
        return nullptr;
    }
    // The device's power-save inactivity time, when it configures one.
    if (const UCHAR inact = port->Ic->ic_sta_ps_inact_time)
        wlan_sta_power_set_inactivity_time(vap, inact);
    // The operating system speaks native 802.11 both ways.
    wlan_set_param(vap, 22, 1);
    wlan_set_param(vap, 21, 1);
    return vap;
}

void StaDetachVapHandlers(MP_PORT *port)
{
    if (!port->Vap)
        return;
    // Stopped while the scan handler still hears the cancelled scan end.
    Sta11StopScanning(port, 0, TRUE);
    unregister_tables(port, port->Vap);
}

NDIS_STATUS StaAttachVapHandlers(MP_PORT *port)
{
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return NDIS_STATUS_SUCCESS;
    if (wlan_vap_register_mlme_event_handlers(vap, port, &mlme_table()) != 0 ||
        wlan_vap_register_misc_event_handlers(vap, port, &misc_table()) != 0 ||
        !scan_registered(wlan_scan_register_event_handler(vap, scan_event, port))) {
        unregister_tables(port, vap);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaApplyBssType(MP_PORT *port, ULONG type)
{
    const ULONG opmode = type == STA_BSS_TYPE_INDEPENDENT ? IEEE80211_M_IBSS : IEEE80211_M_STA;
    if (port->Vap && ieee80211vap_get_opmode(port->Vap) == opmode)
        return NDIS_STATUS_SUCCESS;
    return StaRecreateVap(port, opmode);
}

NDIS_STATUS StaRecreateVap(MP_PORT *port, ULONG opmode)
{
    if (port->Vap && ieee80211vap_get_opmode(port->Vap) == opmode)
        return NDIS_STATUS_SUCCESS;
    if (port->Vap) {
        unregister_tables(port, port->Vap);
        Port11Terminate(port);
    }
    ieee80211vap *vap = StaCreateVap(port, opmode);
    if (!vap)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (opmode == IEEE80211_M_MONITOR) {
        wlan_mlme_set_run_state(vap);
    } else {
        const UCHAR *ssid = sp(port)->Settings.desiredSsid;
        const ULONG len = get32(ssid);
        if (len != 0 && len <= IEEE80211_NWID_LEN) {
            ieee80211_ssid entry{};
            entry.len = len;
            std::memcpy(entry.ssid, ssid + 4, len);
            wlan_set_desired_ssidlist(vap, 1, &entry);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- Defaults and the connection block ---------------------------------------------------------------
void StaInitDefaults(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    std::memset(&s->Settings, 0, sizeof s->Settings);
    s->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    Sta11SetUnreachableDetectionThreshold(port, DEFAULT_UNREACHABLE_MS);
    s->Settings.unicastUseGroup = 1;
    s->Settings.autoConfig = 3;
    s->Settings.listenInterval = 3;

    MP_ADAPTER *adapter = port->Adapter;
    // The adapter's scan mode: 0 no scans of its own (and none for the OS),
    // 2 periodic ones; the link speed is reported only when configured.
    const UCHAR *g3 = adapter ? MpGetRegistryGroup(adapter, 3) : nullptr;
    const UCHAR *g4 = adapter ? MpGetRegistryGroup(adapter, 4) : nullptr;
    s->Scan.AdapterScanMode = g3 && g3[MP_REG3_NO_AUTO_SCAN] ? 0 : 2;
    s->Scan.LinkSpeedReport = g4 && g4[MP_REG4_SHOW_DYNAMIC_TX_RATE] ? 1 : 0;
    const UCHAR *g = adapter ? MpGetRegistryGroup(adapter, 2) : nullptr;
    if (g) {
        STA_SCAN_BLOCK &scan = s->Scan;
        scan.RoamWhileConnected = static_cast<UCHAR>(get32(g + 4 * 10));
        s->Settings.bssTimeFromLastScan = static_cast<UCHAR>(get32(g + 4 * 11));
        scan.PeriodicScan = static_cast<UCHAR>(get32(g + 4 * 12));
        scan.ScanPeriod = get32(g + 4 * 14);
        scan.MinScanInterval = get32(g + 4 * 15) * 1000;
        scan.IdleTime = get32(g + 4 * 16);
        scan.ScanMode = get32(g + 4 * 21);
        scan.ScanModeFlags = get32(g + 4 * 22);
        scan.ScanModeMaxScanTime = get32(g + 4 * 23);
        scan.ScanModeMaxOffChannel = get32(g + 4 * 24);
        scan.ScanModeFixedChannels = static_cast<USHORT>(get32(g + 4 * 25));
        scan.ScanBesideWfd = static_cast<UCHAR>(get32(g + 4 * 26));
        scan.RoamingLevel = get32(g + 4 * 0);
        scan.RssiOffset = static_cast<LONG>(get32(g + 4 * 20));
        if (!MpRegistryIsDefaultGroup2(adapter)) {
            ULONG custom[6];
            for (ULONG i = 0; i < 6; ++i)
                custom[i] = get32(g + 4 * (1 + i));
            StaSetCustomRoamThresholds(port, custom);
            scan.RoamingLevel = 6;
        }
    }
    s->Settings.hiddenNetwork = 0;
    s->Scan.DirectedCheckScan = 1;
}

NDIS_STATUS StaInitConnectionBlock(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    NdisAllocateSpinLock(&s->connectionLock);
    KeInitializeMutex(&s->connectionMutex, CONNECTION_MUTEX_LEVEL);
    s->associationState = 0;
    s->connectionState = 0;
    s->assocIes = nullptr;
    s->assocIesLength = 0;
    s->privateAssocIes = nullptr;
    s->privateAssocIesLength = 0;
    s->roamState = 1;
    s->roamStartTime = 0;
    s->completionRecord = static_cast<UCHAR *>(sta_alloc(port, STA_ASSOC_COMPLETION_RECORD_SIZE));
    if (!s->completionRecord)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(s->completionRecord, 0, STA_ASSOC_COMPLETION_RECORD_SIZE);
    return NDIS_STATUS_SUCCESS;
}

void StaFreeAssocBuffers(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    free_blob(&s->completionRecord);
    free_blob(&s->assocIes);
    s->assocIesLength = 0;
    free_blob(&s->privateAssocIes);
    s->privateAssocIesLength = 0;
    free_blob(&s->assocRequestCopy);
    s->assocRequestLength = 0;
    free_blob(&s->assocResponseCopy);
    s->assocResponseLength = 0;
}

// ---- Upper-MAC events ------------------------------------------------------------------------------
void StaOnBeaconMissed(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    NdisAcquireSpinLock(&s->connectionLock);
    s->Scan.BeaconRssiNotice = 1;
    NdisReleaseSpinLock(&s->connectionLock);
}

void StaOnBeaconLoss(MP_PORT *port)
{
    NDIS_HANDLE item = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
    if (!item)
        return;
    // Counted as connection work so that a reset or halt waits for it
    // before the port can go away.
    InterlockedIncrement(&sp(port)->busyCount);
    NdisQueueIoWorkItem(item, StaConnectionLostWorkItem, port);
}

void StaConnectionLostWorkItem(PVOID context, NDIS_HANDLE workItem)
{
    auto *port = static_cast<MP_PORT *>(context);
    Sta11Port *s = sp(port);
    Port11StopVapBss(port, STOP_VAP_CONNECTION_LOST, FALSE);
    NdisAcquireSpinLock(&s->connectionLock);
    s->Scan.BeaconLost = 1;
    if (ieee80211_scan_entry *entry = s->currentBssEntry) {
        // The next aging pass drops it.
        wlan_scan_entry_lock(entry);
        wlan_scan_entry_reset_timestamp(entry);
        wlan_scan_entry_unlock(entry);
    }
    StaKickScanRoamCheck(port);
    NdisReleaseSpinLock(&s->connectionLock);
    NdisFreeIoWorkItem(workItem);
    InterlockedDecrement(&s->busyCount);
}

void StaOnFirmwareBeaconMiss(MP_PORT *port) { MpScheduleHangWorkItem(port->Adapter); }

void StaLinkSpeedChanged(MP_PORT *port, ULONGLONG rxSpeed, ULONGLONG txSpeed)
{
    Sta11Port *s = sp(port);
    NdisAcquireSpinLock(&s->connectionLock);
    s->rxLinkSpeed = static_cast<ULONG>(rxSpeed);
    NdisReleaseSpinLock(&s->connectionLock);
    Port11IndicateLinkState(port, static_cast<ULONG>(rxSpeed), static_cast<ULONG>(rxSpeed >> 32),
                            static_cast<ULONG>(txSpeed), static_cast<ULONG>(txSpeed >> 32));
}

void Sta11IndicateMicFailure(MP_PORT *port, const UCHAR *header, ULONG keyIndex)
{
    const bool defaultKey = keyIndex < 4;
    StaIndicateTkipMicFailure(port, header, defaultKey ? keyIndex : 0, defaultKey ? TRUE : FALSE);
}

void StaIndicateTkipMicFailure(MP_PORT *port, const UCHAR *header, ULONG keyIndex, BOOLEAN defaultKey)
{
    UCHAR record[MIC_FAILURE_SIZE] = {};
    record[0] = 0x80;
    record[1] = 1;
    put16(record + 2, static_cast<USHORT>(MIC_FAILURE_SIZE));
    record[4] = defaultKey ? 1 : 0;
    put32(record + 8, keyIndex);
    if (header)
        std::memcpy(record + 12, header + 10, 6);
    StaIndicateStatus(port, STATUS_DOT11_TKIPMIC_FAILURE, nullptr, record, MIC_FAILURE_SIZE);
}
