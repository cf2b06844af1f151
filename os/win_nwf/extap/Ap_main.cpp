// The soft-AP port object: allocation, initialisation and teardown, the vap
// it owns with the upper-MAC tables registered on it, the vap's AP
// settings and the default channel and PHY mode.
#include "os/win_nwf/extap/Ap_main.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
constexpr ULONG STOP_VAP_SURPRISE_REMOVAL = 12;
constexpr ULONG FREE_WAIT_TRIES = 100;
constexpr ULONG FREE_WAIT_US = 10000;
constexpr ULONG PHY_11A = 1, PHY_11G = 3, PHY_11NA_HT20 = 7, PHY_11NG_HT20 = 8;

MP_PORT *port_of(PVOID arg) { return static_cast<MP_PORT *>(arg); }

ULONG reg32(MP_PORT *port, ULONG group, ULONG offset)
{
    const UCHAR *g = port->Adapter ? MpGetRegistryGroup(port->Adapter, group) : nullptr;
    ULONG v = 0;
    if (g)
        std::memcpy(&v, g + offset, sizeof v);
    return v;
}

UCHAR reg8(MP_PORT *port, ULONG group, ULONG offset)
{
    const UCHAR *g = port->Adapter ? MpGetRegistryGroup(port->Adapter, group) : nullptr;
    return g ? g[offset] : 0;
}

// MLME slots of the port, in the upper MAC's shapes.
void slot_start_done(PVOID arg, int status) { Ap11VapStartDone(port_of(arg), status); }
void slot_station_removed(PVOID arg, const UCHAR mac[6], USHORT reason, int)
{
    Ap11IndicateStationRemoved(port_of(arg), mac, reason);
}
void slot_deauth_done(PVOID arg, const UCHAR mac[6], int) { Ap11IndicatePeerDisassociated(port_of(arg), mac); }
void slot_auth(PVOID arg, const UCHAR mac[6], USHORT status) { Ap11HandleAuthentication(port_of(arg), mac, status); }
void slot_peer_left(PVOID arg, const UCHAR mac[6], USHORT reason) { Ap11IndicatePeerLeft(port_of(arg), mac, reason); }
void slot_assoc(PVOID arg, const UCHAR mac[6], USHORT status, wbuf *req, wbuf *resp)
{
    Ap11HandleAssociation(port_of(arg), mac, status, req, resp);
}
void slot_reassoc(PVOID arg, const UCHAR mac[6], USHORT status, wbuf *req, wbuf *resp)
{
    Ap11HandleReassociation(port_of(arg), mac, status, req, resp);
}
void slot_channel_lost(PVOID arg, ULONG value) { Ap11ChannelLost(port_of(arg), value); }

template <typename Fn> PVOID slot(Fn fn) { return reinterpret_cast<PVOID>(fn); }

const ieee80211_mlme_event_handler_table &mlme_table()
{
    static const ieee80211_mlme_event_handler_table t = {{
        slot(slot_start_done),      // 0 the BSS start granted later is done
        nullptr, nullptr, nullptr, nullptr, nullptr,
        slot(slot_deauth_done),     // 6 the AP deauthenticated the station
        slot(slot_station_removed), // 7 station removed or disassociation done
        slot(slot_auth),            // 8 a station authenticated
        slot(slot_peer_left),       // 9 the station sent a deauthentication
        slot(slot_assoc),           // 10 association request handled
        slot(slot_reassoc),         // 11 reassociation request handled
        slot(slot_peer_left),       // 12 the station sent a disassociation
        nullptr, nullptr,
        slot(slot_channel_lost),    // 15 the AP's channel can no longer be used
    }};
    return t;
}

void misc_link_speed(PVOID arg, ULONGLONG rx, ULONGLONG tx) { Ap11IndicateLinkSpeed(port_of(arg), tx, rx); }
void misc_mic_failure(PVOID arg, const UCHAR *header, ULONG keyIndex)
{
    Ap11IndicateMicFailure(port_of(arg), header, keyIndex);
}
void misc_reannounce(ieee80211vap *, PVOID arg, PVOID value)
{
    Ap11ReannounceFrequency(port_of(arg), static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(value)));
}

template <typename Fn> ieee80211_misc_slot misc(Fn fn)
{
    return reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void (*)()>(fn));
}

const ieee80211_vap_misc_event_handler_table &misc_table()
{
    static const ieee80211_vap_misc_event_handler_table t = {{
        nullptr, nullptr,
        misc(misc_link_speed),  // 2 link speeds
        misc(misc_mic_failure), // 3 TKIP MIC failure
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        misc(misc_reannounce),  // 10 a running AP re-announced its channel
        nullptr,
    }};
    return t;
}

void unregister_tables(MP_PORT *port, ieee80211vap *vap)
{
    wlan_scan_unregister_event_handler(vap, Ap11ScanEventHandler, port);
    wlan_vap_unregister_misc_event_handlers(vap, port, &misc_table());
    wlan_vap_unregister_mlme_event_handlers(vap, port, &mlme_table());
}

const char *const g_phy_names[] = {"AUTO",          "11A",           "11B",           "11G",
                                   "FH",            "TURBO_A",       "TURBO_G",       "11NA_HT20",
                                   "11NG_HT20",     "11NA_HT40PLUS", "11NA_HT40MINUS", "11NG_HT40PLUS",
                                   "11NG_HT40MINUS"};

bool set_phy(MP_PORT *port, ULONG mode) { return wlan_set_desired_phymode(port->Vap, mode) == STATUS_SUCCESS; }
bool set_chan(MP_PORT *port, int chan) { return wlan_set_channel(port->Vap, chan) == STATUS_SUCCESS; }
} // namespace

const char *Ap11PhyModeName(ULONG mode)
{
    return mode < sizeof g_phy_names / sizeof g_phy_names[0] ? g_phy_names[mode] : "?";
}

// ---- Allocation, initialisation, teardown ----------------------------------------------------------
NDIS_STATUS Ap11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port)
{
    *port = MpAllocatePortObject(adapter, sizeof(MP_AP_PORT));
    if (!*port)
        return STATUS_INSUFFICIENT_RESOURCES;
    MP_AP_PORT *ap = ApPortOf(*port);
    (*port)->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    (*port)->Adapter = adapter;
    Port11AtomicSetState(&ap->ApState, AP_STATE_CREATED);
    NdisAllocateSpinLock(&ap->ScanLock);
    ap->WorkItem = NdisAllocateIoWorkItem(adapter->MiniportAdapterHandle);
    if (!ap->WorkItem) {
        MpFreePortObject(*port);
        *port = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11InitPort(MP_PORT *port)
{
    MP_AP_PORT *ap = ApPortOf(port);
    // The vap needs the upper-MAC device, which the port framework hands
    // over after the allocation.
    // A port that replaces another of the same slot gets its vap once the
    // old port's vap has given the interface back: the start makes it then.
    if (!port->Vap && port->Ic)
        (void)Ap11CreateVap(port);
    // The older glue goes to the one soft-AP port its one-shot request
    // names, not to every soft-AP port while the switch is on.
    if (port->PortType == MP_PORT_TYPE_EXTAP && port->Adapter && port->Adapter->SoftApSwitch && !ap->VistaAp &&
        InterlockedExchange(&port->Adapter->SoftApGlueNext, 0)) {
        NDIS_STATUS s = VistaApAttach(port);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
        port->ApGlue = ap->VistaAp;
    }
    Ap11ResetVapParams(port);
    std::memset(ap->ExcludedMac, 0, sizeof ap->ExcludedMac);
    ap->ExcludedCount = 0;
    ap->ExcludeAll = 0;
    if (port->Vap && !port->ScanRequestorId)
        wlan_scan_get_requestor_id(port->Vap, "ExtAp", &port->ScanRequestorId);
    InterlockedExchange(&ap->OidRefCount, 1);
    Port11AtomicSetState(&ap->ApState, AP_STATE_IDLE);
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN Ap11CreateVap(MP_PORT *port)
{
    UCHAR mac[8];
    std::memcpy(mac, port->AssignedAddress, sizeof mac);
    ieee80211vap *vap = nullptr;
    wlan_p2p_go *go = nullptr;
    if (port->PortType == MP_PORT_TYPE_WFD_GO || port->PortType == MP_PORT_TYPE_P2P_GO) {
        // A group owner's vap belongs to its group-owner object; the Wi-Fi
        // Direct one also keeps the group it advertises.
        go = wlan_p2p_GO_create(port->Ic, mac);
        if (!go)
            return FALSE;
        if (port->PortType == MP_PORT_TYPE_WFD_GO && wlan_p2p_GO_group_create(go) != STATUS_SUCCESS) {
            wlan_p2p_GO_delete(go);
            return FALSE;
        }
        wlan_p2p_GO_set_param(go, P2P_GO_PARAM_INTRA_BSS, 0);
        vap = go->vap;
        // The private group owner's frames go to the user-mode P2P service
        // as the private device port's do.
        if (port->PortType == MP_PORT_TYPE_P2P_GO)
            wlan_p2p_GO_set_event_callback(go, port, P2pDeviceEventCallback);
        if (port->Adapter)
            MpAdapterRefInc(port->Adapter);
    } else {
        vap = wlan_vap_create(port->Ic, IEEE80211_M_HOSTAP, 0, 0, mac);
        if (!vap)
            return FALSE;
    }
    port->Vap = vap;
    ApPortOf(port)->GroupOwner = go;
    const ULONG uapsd = port->PortType == MP_PORT_TYPE_EXTAP ? MP_REG3_SOFT_AP_UAPSD : MP_REG3_GO_UAPSD;
    wlan_set_param(vap, 28, reg8(port, 3, uapsd));
    MpPortRegisterVapEvents(port);
    if (wlan_vap_register_mlme_event_handlers(vap, port, &mlme_table()) != 0 ||
        wlan_vap_register_misc_event_handlers(vap, port, &misc_table()) != 0 ||
        wlan_scan_register_event_handler(vap, Ap11ScanEventHandler, port) != 0) {
        unregister_tables(port, vap);
        wlan_vap_set_os_handle(vap, nullptr);
        Ap11DeleteVap(port);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN Ap11DeleteVap(MP_PORT *port)
{
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return FALSE;
    MP_AP_PORT *ap = ApPortOf(port);
    if (auto *go = static_cast<wlan_p2p_go *>(ap->GroupOwner)) {
        ap->GroupOwner = nullptr;
        wlan_p2p_GO_set_event_callback(go, nullptr, nullptr);
        if (port->Adapter)
            MpAdapterRefDec(port->Adapter);
        wlan_p2p_GO_delete(go);
    } else {
        wlan_vap_delete(vap);
    }
    port->Vap = nullptr;
    return TRUE;
}

void Ap11ResetVapParams(MP_PORT *port)
{
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return;
    // Open for the glue's AP and the private group owner, whose service
    // runs the authenticator; the P2P mode flag set on a port of another
    // type never lowers its security.
    const bool open = port->ApGlue != nullptr || port->PortType == MP_PORT_TYPE_P2P_GO;
    wlan_set_param(vap, 43, 1);
    wlan_set_param(vap, 19, open ? 0 : 1);
    wlan_set_param(vap, 31, 0);
    const ULONG authOpen = IEEE80211_AUTH_OPEN, authRsna = IEEE80211_AUTH_RSNA;
    const ULONG cipherNone = IEEE80211_CIPHER_NONE, cipherCcm = IEEE80211_CIPHER_AES_CCM;
    wlan_set_auth_modes(vap, open ? &authOpen : &authRsna, 1);
    wlan_set_rsn_param(vap, 3, open ? 0 : 2);
    wlan_set_ucast_ciphers(vap, open ? &cipherNone : &cipherCcm, 1);
    wlan_set_mcast_ciphers(vap, open ? &cipherNone : &cipherCcm, 1);
    wlan_set_param(vap, 0, 100);
    wlan_set_param(vap, 2, 1);
    wlan_set_param(vap, 8, 2347);
    wlan_set_param(vap, 9, 2346);
    wlan_set_param(vap, 26, 1);
    wlan_set_param(vap, 15, 0);
    wlan_set_param(vap, 22, 1);
    wlan_set_param(vap, 21, 1);
    const ULONG d = reg32(port, 1, MP_REG1_AP_FLAG) ? 1 : 0;
    wlan_set_param(vap, 38, d);
    wlan_set_param(vap, 40, d);
    Ap11SetDefaultChannel(port);
}

ULONG Ap11SetDefaultChannel(MP_PORT *port)
{
    const ULONG chan = reg32(port, 1, MP_REG1_AP_CHANNEL);
    const ULONG mode = reg32(port, 1, MP_REG1_AP_PHY_MODE);
    DbgPrint("Port(%u): default channel = %d, phy_mode = %s\n", port->PortNumber, static_cast<int>(chan),
             Ap11PhyModeName(mode));
    if (chan != 11 || mode != PHY_11NG_HT20) {
        if (!set_phy(port, mode)) {
            DbgPrint("Port(%u): failed to set the phy_mode (%s).\n", port->PortNumber, Ap11PhyModeName(mode));
            return 0;
        }
        if (!set_chan(port, static_cast<int>(chan))) {
            DbgPrint("Port(%u): failed to set the channel (%d).\n", port->PortNumber, static_cast<int>(chan));
            return 0;
        }
        return 1;
    }
    if ((set_phy(port, PHY_11NG_HT20) || set_phy(port, PHY_11G)) && set_chan(port, 11))
        return 1;
    if (!set_phy(port, PHY_11NA_HT20) && !set_phy(port, PHY_11A))
        return 0;
    return set_chan(port, 36) || set_chan(port, 161) ? 1 : 0;
}

NDIS_STATUS Ap11ResetPort(MP_PORT *port)
{
    if (port->Vap)
        wlan_mlme_clear_connected(port->Vap);
    Port11StopVapBss(port, STOP_VAP_SURPRISE_REMOVAL, FALSE);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11StopConnection(MP_PORT *port, ULONG)
{
    if (Ap11State(port) == AP_STATE_STARTED)
        return Ap11StopApStatus(port);
    return NDIS_STATUS_SUCCESS;
}

void Ap11FreePort(MP_PORT *port)
{
    if (!port)
        return;
    MP_AP_PORT *ap = ApPortOf(port);
    if (ap->WorkItem) {
        // The work item reports only: it holds the port until it clears its flag.
        for (ULONG i = 0; i < FREE_WAIT_TRIES && InterlockedCompareExchange(&ap->WorkItemQueued, 0, 0); ++i)
            NdisMSleep(FREE_WAIT_US);
        while (InterlockedCompareExchange(&ap->WorkItemQueued, 0, 0))
            NdisMSleep(FREE_WAIT_US);
    }
    if (port->Vap)
        unregister_tables(port, port->Vap);
    Port11ClearScanRequestor(port, port->ScanRequestorId);
    port->ScanRequestorId = 0;
    if (ap->VistaAp)
        VistaApDetach(port);
    port->ApGlue = nullptr;
    if (port->Vap)
        Port11Terminate(port);
    if (ap->WorkItem)
        NdisFreeIoWorkItem(ap->WorkItem);
    ap->WorkItem = nullptr;
    MpFreePortObject(port);
}
