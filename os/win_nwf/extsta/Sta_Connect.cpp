// The station's infrastructure connection manager. Every attempt runs
// asynchronously through the MLME slot handlers; busyCount stays raised
// from the start of an attempt until its completion. The connection spin
// lock is never held across an MLME request, a scan call or an indication.
#include "os/win_nwf/extsta/Sta_Connect.h"
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_Nlo.h"
#include "os/win_nwf/extsta/Sta_scan.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_errlog.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/p2p/ieee80211_p2p_opclass.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Takes the station from a connect request through join, authentication and association to a
// finished connection, then through roams and resets. StaConnectInfra and StaPerformRoam build a
// candidate list, and StaStartAssociationProcess puts one entry into currentBssEntry.
// StaJoinComplete and StaCompleteAssociationProcess carry the attempt on, or move candidateIndex
// to the next entry when it fails. StaCompleteConnection ends the attempt, reports it and gives
// busyCount back. connectionState holds what is wanted and associationState how far the current AP
// has come; steps recheck the first after each unlocked stretch, since StaResetConnection may have
// changed it.
constexpr ULONG STA_CONN_TAG = POOL_TAG("RtlS");
constexpr ULONG NDIS_OBJECT_TYPE_DOT11 = 0x80;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_START = 0x40030006;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_ROAMING_COMPLETION = 0x40030007;
constexpr NDIS_STATUS NDIS_STATUS_DOT11_DISASSOCIATION = 0x40030008;
constexpr UINT STA_NDIS_630 = 0x6001E;
constexpr ULONG STA_FRAME_HEADER = 24;
constexpr ULONG STA_WAIT_IDLE_MS = 50000;
constexpr ULONG STA_ROAM_LIMIT_MS = 20000;
constexpr ULONG STA_ROAM_LIMIT_FAST_MS = 5000;
constexpr ULONG STA_BAD_AP_STALE_MS = 6000;
constexpr ULONG STA_COST_SETTLE_MS = 8000;
constexpr ULONG STA_AGE_LIMIT_MS = 75000;
constexpr ULONG STA_SCAN_CHECK_OR_OS = STA_SCAN_OS_SERVED | STA_SCAN_CHECK_WANTED;
// A long wait of the reset: reported in the event log, then the reset goes on.
constexpr NDIS_ERROR_CODE STA_ERRLOG_RESET_WAIT = 0xC0001390;

Sta11Port *sp(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
ieee80211vap *vap_of(MP_PORT *port) { return port->Vap; }

void lock(Sta11Port *s) { NdisAcquireSpinLock(&s->connectionLock); }
void unlock(Sta11Port *s) { NdisReleaseSpinLock(&s->connectionLock); }
void busy_up(Sta11Port *s) { InterlockedIncrement(&s->busyCount); }
void busy_down(Sta11Port *s) { InterlockedDecrement(&s->busyCount); }

// Fields are written low byte first and one byte at a time, so they may sit at odd offsets behind
// data of variable length.
void put32(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    p[2] = static_cast<UCHAR>(v >> 16);
    p[3] = static_cast<UCHAR>(v >> 24);
}

void put_header(UCHAR *p, UCHAR revision, USHORT size)
{
    p[0] = NDIS_OBJECT_TYPE_DOT11;
    p[1] = revision;
    p[2] = static_cast<UCHAR>(size);
    p[3] = static_cast<UCHAR>(size >> 8);
}

void ref(ieee80211_scan_entry *se) { wlan_scan_entry_add_reference(se, __func__, __LINE__); }
void unref(ieee80211_scan_entry *se) { wlan_scan_entry_remove_reference(se, __func__, __LINE__); }

ULONGLONG now_ms() { return OS_GET_UPTIME_MS(); }

// The body length of a frame copy: a copy too short to hold its header has none.
ULONG copy_body(ULONG length) { return length > STA_FRAME_HEADER ? length - STA_FRAME_HEADER : 0; }

bool channel_passive(const ieee80211_scan_entry *se)
{
    const ieee80211_channel *c = ieee80211_scan_entry_channel(se);
    return c && (c->chan_flags & IEEE80211_CHAN_PASSIVE);
}

// A set of 0x0A gives 1. An empty set gives ~0u, which callers must test before they use it as an
// index.
ULONG lowest_index(ULONG set)
{
    for (ULONG i = 0; i < 32; ++i)
        if (set & (1u << i))
            return i;
    return ~0u;
}

// Under the lock: the kind-1 entry, or null.
void clear_last_locked(Sta11Port *s, ieee80211_scan_entry **drop)
{
    *drop = s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_HELD ? s->StaLastConnectionContext.entry : nullptr;
    // The reference held by the context passes to *drop. Callers release it after the unlock, so
    // an entry is not freed under the connection lock.
    s->StaLastConnectionContext.entry = nullptr;
    s->StaLastConnectionContext.lastConnectionKind = STA_LAST_CONN_NONE;
}

} // namespace

// ---- Last connection -----------------------------------------------------------------------------
void StaClearLastConnectionContext(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    ieee80211_scan_entry *drop = nullptr;
    lock(s);
    clear_last_locked(s, &drop);
    unlock(s);
    if (drop)
        unref(drop);
}

void StaSetLastConnectionContext(MP_PORT *port, ieee80211_scan_entry *entry)
{
    Sta11Port *s = sp(port);
    // The new reference is taken before the old one is dropped, so setting the entry that is
    // already held cannot free it in between.
    if (entry)
        ref(entry);
    ieee80211_scan_entry *drop = nullptr;
    lock(s);
    clear_last_locked(s, &drop);
    s->StaLastConnectionContext.entry = entry;
    // A null entry is no plain clear: it asks for a fast scan instead.
    s->StaLastConnectionContext.lastConnectionKind = entry ? STA_LAST_CONN_HELD : STA_LAST_CONN_FAST_SCAN;
    unlock(s);
    if (drop)
        unref(drop);
}

void StaSetFastScanRequired(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    ieee80211_scan_entry *drop = nullptr;
    lock(s);
    // The kind is read before the clear wipes it. Only a held entry turns into a fast scan
    // request.
    const bool held = s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_HELD;
    clear_last_locked(s, &drop);
    if (held)
        s->StaLastConnectionContext.lastConnectionKind = STA_LAST_CONN_FAST_SCAN;
    unlock(s);
    if (drop)
        unref(drop);
}

// The pointer comes without a reference of its own; it lives on the one the context holds.
ieee80211_scan_entry *StaGetLastConnectionEntry(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    return s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_HELD ? s->StaLastConnectionContext.entry : nullptr;
}

BOOLEAN StaIsLastConnectionHeld(MP_PORT *port) { return sp(port)->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_HELD; }
BOOLEAN StaIsFastScanRequired(MP_PORT *port) { return sp(port)->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_FAST_SCAN; }

// The roam that goes back to the remembered AP carries the time stamp: the
// fast reconnection scan gives up when the roam would.
ULONGLONG StaGetLastConnectionTime(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    if (s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_NONE)
        return 0;
    return s->roamStartTime.load();
}

NDIS_STATUS StaFillFastReconnectScan(MP_PORT *port, ieee80211_scan_params *params,
                                     ieee80211_scan_termination_check check, PVOID arg)
{
    // A refusal leaves the parameters as the caller filled them, so the ordinary scan settings
    // stay in force.
    if (!StaIsFastScanRequired(port) || !params)
        return STATUS_UNSUCCESSFUL;
    params->min_dwell_time_active = 60;
    params->max_dwell_time_active = 60;
    params->min_dwell_time_passive = 110;
    params->max_dwell_time_passive = 110;
    params->max_scan_time = 7000;
    params->check_termination_function = check;
    params->check_termination_context = arg;
    return NDIS_STATUS_SUCCESS;
}

// ---- Indications ---------------------------------------------------------------------------------
void StaIndicateConnectionStart(MP_PORT *port)
{
    UCHAR r[52] = {};
    put_header(r, 1, sizeof r);
    put32(r + 4, sp(port)->Settings.desiredBssType);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_CONNECTION_START, nullptr, r, sizeof r);
}

void StaIndicateConnectionCompletion(MP_PORT *port, ULONG status)
{
    StaNloSignalConnected(port);
    UCHAR r[8] = {};
    put_header(r, 1, sizeof r);
    put32(r + 4, status);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, nullptr, r, sizeof r);
}

void StaIndicateRoamingStart(MP_PORT *port, ULONG reason)
{
    UCHAR r[52] = {};
    put_header(r, 1, sizeof r);
    put32(r + 48, reason);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ROAMING_START, nullptr, r, sizeof r);
}

void StaIndicateRoamingCompletion(MP_PORT *port, ULONG status)
{
    StaNloSignalConnected(port);
    UCHAR r[8] = {};
    put_header(r, 1, sizeof r);
    put32(r + 4, status);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ROAMING_COMPLETION, nullptr, r, sizeof r);
}

void StaClearRoamIndicated(MP_PORT *port) { sp(port)->roamState = STA_ROAM_IDLE; }

void StaRoamCompletion(MP_PORT *port, ULONG status)
{
    Sta11Port *s = sp(port);
    lock(s);
    // The test and the reset share one hold of the lock, so an indicated start gets one completion
    // and a roam that was never announced gets none.
    const bool started = s->roamState == STA_ROAM_STARTED;
    s->roamState = STA_ROAM_IDLE;
    unlock(s);
    if (started)
        StaIndicateRoamingCompletion(port, status);
}

void StaIndicateRoamingStartOnce(MP_PORT *port, ULONG reason)
{
    Sta11Port *s = sp(port);
    lock(s);
    const bool first = s->roamState == STA_ROAM_IDLE;
    if (first) {
        s->roamState = STA_ROAM_STARTED;
        // A clock that already runs is kept, so the limit in StaPerformRoam covers the whole
        // series of tries and not just the latest.
        if (!s->roamStartTime)
            s->roamStartTime = now_ms();
    }
    unlock(s);
    if (first)
        StaIndicateRoamingStart(port, reason);
}

// The channel, operating class and time of the connection that ends: a
// Wi-Fi Direct group started soon after follows the channel (channel-follow
// option), which the OID thread reads.
void record_disconnection(MP_PORT *port)
{
    MP_ADAPTER *adapter = port->Adapter;
    const ieee80211vap *vap = port->Vap;
    const ieee80211_channel *c = vap ? __atomic_load_n(&vap->vap_bsschan, __ATOMIC_ACQUIRE) : nullptr;
    // Without a real channel the values saved for the previous connection stay as they are.
    if (!adapter || !c || c == ieee80211_chan_anyc())
        return;
    UCHAR number = 0;
    // A frequency without an operating class is saved as class 0.
    const int opClass = wlan_p2p_freq_to_opclass(c->chan_freq, &number);
    __atomic_store_n(&adapter->SavedChannel, c->chan_ieee, __ATOMIC_RELAXED);
    __atomic_store_n(&adapter->SavedOperatingClass, static_cast<UCHAR>(opClass > 0 ? opClass : 0), __ATOMIC_RELAXED);
    __atomic_store_n(&adapter->LastDisconnectTime, now_ms(), __ATOMIC_RELAXED);
}

void StaIndicateDisassociation(MP_PORT *port, const UCHAR mac[6], ULONG reason)
{
    record_disconnection(port);
    if (port->Adapter && MpUsbIsDeviceType1(port->Adapter) && port->Ic)
        wlan_set_device_param(port->Ic, 4, 3);
    UCHAR r[24] = {};
    put_header(r, 1, sizeof r);
    std::memcpy(r + 4, mac, 6);
    put32(r + 12, reason);
    // The association's group key goes with it: none is installed again
    // after a wake.
    MpWipeDefaultKeyCopy(port);
    StaIndicateStatus(port, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, r, sizeof r);
}

NDIS_STATUS StaIndicateAssociationStart(MP_PORT *port, ieee80211_scan_entry *entry)
{
    Sta11Port *s = sp(port);
    const ULONG beacon = ieee80211_scan_entry_beacon_len(entry);
    const ULONG length = 56 + StaCcxAssocStartDataSize(entry);
    auto *r = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, STA_CONN_TAG,
                                                            NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!r)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, length);
    put_header(r, 1, static_cast<USHORT>(length));
    std::memcpy(r + 4, ieee80211_scan_entry_macaddr(entry), 6);
    std::memcpy(r + 12, s->Settings.desiredSsid, STA_DOT11_SSID_SIZE);
    // Without a beacon the record carries just its fixed part. The entry lock keeps the beacon in
    // place while data is copied from it.
    if (beacon) {
        wlan_scan_entry_lock(entry);
        StaCcxFillAssocStartData(r, entry, length - 56);
        wlan_scan_entry_unlock(entry);
    }
    StaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_START, nullptr, r, length);
    lock(s);
    // This mark pairs the two indications: StaIndicateAssociationCompletion reports to the OS only
    // if it is set, and clears it.
    s->associationStartIndicated = 1;
    unlock(s);
    qfw_os_mem_free_tracked(r);
    return NDIS_STATUS_SUCCESS;
}

// ---- Ciphers -------------------------------------------------------------------------------------
ULONG StaMapCipher(ULONG cipherIndex, ULONG wepKeyLength)
{
    // Index 0 is WEP, and its key length picks the value: 5 bytes give 1 (WEP-40), 13 give 5
    // (WEP-104), any other length gives the general 0x101. The indexes 1, 3 and 6 are TKIP, CCMP
    // and BIP; an unknown one gives 0.
    switch (cipherIndex) {
    case 0:
        return wepKeyLength == 5 ? 1 : wepKeyLength == 13 ? 5 : 0x101;
    case 1:
        return 2;
    case 3:
        return 4;
    case 6:
        return 6;
    default:
        return 0;
    }
}

ULONG StaGetUnicastCipher(MP_PORT *port)
{
    ieee80211vap *vap = vap_of(port);
    if (!vap)
        return 0;
    ULONG ciphers[8];
    const int n = wlan_get_ucast_ciphers(vap, ciphers, 8);
    if (n <= 0)
        return 0;
    // The first configured cipher speaks for the pair. RSN parameter 1 is the WEP key length,
    // which matters for cipher index 0 alone.
    return StaMapCipher(ciphers[0], static_cast<ULONG>(wlan_get_rsn_param(vap, 1)));
}

ULONG StaGetMulticastCipher(MP_PORT *port)
{
    ieee80211vap *vap = vap_of(port);
    const ieee80211_node *ni = vap ? vap->vap_bss : nullptr;
    if (!ni)
        return 0;
    // The node keeps a bit set. A value of 0x08 has its lowest bit at index 3, which maps to 4,
    // CCMP.
    const ULONG i = lowest_index(ni->rsn.mcastciphers);
    return i == ~0u ? 0 : StaMapCipher(i, static_cast<ULONG>(wlan_get_rsn_param(vap, 1)));
}

ULONG StaGetMulticastMgmtCipher(MP_PORT *port)
{
    ieee80211vap *vap = vap_of(port);
    const ieee80211_node *ni = vap ? vap->vap_bss : nullptr;
    if (!ni || !port->HwDevice || !wyn_hw_get_cap39(port->HwDevice))
        return 0;
    return lowest_index(ni->rsn.mgmtciphers) == 6 ? 6 : 0;
}

ULONG StaGetAssocComebackTime(MP_PORT *port) { return wlan_mlme_get_assoc_comeback_time(vap_of(port)); }

// ---- Association completion ----------------------------------------------------------------------
NDIS_STATUS StaIndicateAssociationCompletion(MP_PORT *port, ieee80211_scan_entry *entry, ULONG status)
{
    Sta11Port *s = sp(port);
    const bool v2 = NdisGetVersion() >= STA_NDIS_630;
    const ULONG fixed = v2 ? STA_ASSOC_COMPLETION_V2_SIZE : STA_ASSOC_COMPLETION_V1_SIZE;
    ieee80211vap *vap = vap_of(port);
    // What depends on the MLME and the node is read before the locks.
    ULONG auth = 0, ucast = 0, mcast = 0, mgmt = 0, comeback = 0;
    UCHAR qos = 0;
    LONG phy = 0;
    // On failure these stay 0, as the record describes a security setup only for an association
    // that stands.
    if (status == 0) {
        auth = Port11GetAuthAlgorithm(port);
        ucast = StaGetUnicastCipher(port);
        mcast = StaGetMulticastCipher(port);
        qos = vap && vap->vap_bss && (wlan_node_flags(vap->vap_bss) & IEEE80211_NODE_QOS) ? 1 : 0;
    }
    if (v2) {
        mgmt = status == 0 ? StaGetMulticastMgmtCipher(port) : 0;
        // Status code 30 is the AP's temporary refusal, the one that comes with a time to try
        // again.
        if (status == DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE_START + 30)
            comeback = StaGetAssocComebackTime(port);
    }
    if (vap && port->Adapter)
        phy = MpPhyModeToPhyId(port->Adapter, ieee80211_vap_cur_mode(vap));

    lock(s);
    // The entry lock nests inside the connection lock and is released first. The first keeps the
    // beacon steady, the second the frame copies, from the size computation to the last copy.
    wlan_scan_entry_lock(entry);
    USHORT beaconLen = 0;
    const UCHAR *beacon = ieee80211_scan_entry_beacon_data(entry, &beaconLen);
    if (!beacon)
        beaconLen = 0;
    const ULONG req = s->assocRequestCopy ? copy_body(s->assocRequestLength) : 0;
    const ULONG resp = s->assocResponseCopy ? copy_body(s->assocResponseLength) : 0;
    // The 100 bytes cover the fixed part and the 4-byte PHY id. A beacon of 200 bytes, a request
    // copy of 90 and a response copy of 124 make 100 + 200 + 66 + 100 = 466, as the copies lose
    // their 24-byte frame headers.
    ULONG length = 100 + beaconLen + req + resp;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    auto *r = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, length, STA_CONN_TAG,
                                                            NormalPoolPriority, __FILE__, __LINE__, 0));
    const bool prealloc = r == nullptr;
    // When the allocation fails, the record made in advance carries the fixed fields alone. The OS
    // still hears of the completion, while the caller gets the resource error.
    if (prealloc) {
        r = s->completionRecord;
        length = STA_ASSOC_COMPLETION_V2_SIZE;
        result = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Without even the preallocated record there is nothing to indicate.
    if (r) {
        std::memset(r, 0, length);
        // The header names the size of the fixed part, not the total; the variable parts are found
        // through their offset and size fields.
        put_header(r, v2 ? 2 : 1, static_cast<USHORT>(fixed));
        std::memcpy(r + 4, ieee80211_scan_entry_macaddr(entry), 6);
        put32(r + 12, status);
        if (status == 0) {
            put32(r + 52, auth);
            put32(r + 56, ucast);
            put32(r + 60, mcast);
            r[74] = qos;
            put32(r + 76, 2);
            r[16] = r[17] = s->reassociation;
        }
        if (v2) {
            put32(r + 88, mgmt);
            put32(r + 92, comeback);
        }
        if (!prealloc) {
            // The offsets count from the start of the record and each part moves the next one on.
            // With a beacon, the PHY id sits at the end of the fixed part, the beacon 4 bytes
            // later, then the request and the response. A part that is missing leaves its offset
            // and size at 0.
            ULONG at = fixed;
            put32(r + 64, at);
            put32(r + 68, 4);
            put32(r + at, static_cast<ULONG>(phy));
            at += 4;
            if (beaconLen) {
                put32(r + 36, at);
                put32(r + 40, beaconLen);
                std::memcpy(r + at, beacon, beaconLen);
                at += beaconLen;
            }
            if (req) {
                put32(r + 20, at);
                put32(r + 24, req);
                std::memcpy(r + at, s->assocRequestCopy + STA_FRAME_HEADER, req);
                at += req;
            }
            if (resp) {
                put32(r + 28, at);
                put32(r + 32, resp);
                std::memcpy(r + at, s->assocResponseCopy + STA_FRAME_HEADER, resp);
                at += resp;
            }
        }
    }
    wlan_scan_entry_unlock(entry);
    // The copies belong to one attempt. They leave the port here whether or not anything is
    // indicated, so the next candidate cannot report the frames of this one, and they are freed
    // after the unlock.
    UCHAR *reqCopy = s->assocRequestCopy, *respCopy = s->assocResponseCopy;
    s->assocRequestCopy = s->assocResponseCopy = nullptr;
    s->assocRequestLength = s->assocResponseLength = 0;
    const bool started = s->associationStartIndicated != 0;
    s->associationStartIndicated = 0;
    unlock(s);
    if (reqCopy)
        qfw_os_mem_free_tracked(reqCopy);
    if (respCopy)
        qfw_os_mem_free_tracked(respCopy);
    // An attempt that failed before its start was indicated ends without a word to the OS.
    if (started && r)
        StaIndicateStatus(port, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, r, length);
    if (!prealloc)
        qfw_os_mem_free_tracked(r);
    return result;
}

// ---- Candidates ----------------------------------------------------------------------------------
int StaClearStaleBadApCallback(PVOID, ieee80211_scan_entry *se)
{
    const ULONGLONG t = ieee80211_scan_entry_bad_ap_time(se);
    // A mark without a time is cleared at once. A mark set at 10000 ms stays up to 16000 and goes
    // at the first pass after that.
    if (!t) {
        wlan_scan_entry_set_bad_ap_flags(se, 0);
    } else if (now_ms() - t > STA_BAD_AP_STALE_MS) {
        ieee80211_scan_entry_set_bad_ap_time(se, 0);
        wlan_scan_entry_set_bad_ap_flags(se, 0);
    }
    return 0;
}

// Results in ms: under rule 0 a scan begun 5000 ago gives 6000; under rule 1 a full scan 100000
// ago is capped and gives 76000; under rule 2 a full scan 10000 ago gives 86000, and none at all
// gives 76000; rule 3 gives 751000. A result of 0 means no limit, as under rule 0 when the scan
// began more than 75000 ago.
ULONG StaCandidateMaxAge(MP_PORT *port, ULONG rule)
{
    Sta11Port *s = sp(port);
    const ULONGLONG now = now_ms();
    ULONGLONG v = 0;
    switch (rule) {
    case 0:
        if (s->Scan.ScanStartTime && now - s->Scan.ScanStartTime <= STA_AGE_LIMIT_MS)
            v = now - s->Scan.ScanStartTime;
        break;
    case 1:
        if (s->Scan.LastFullScanTime) {
            v = now - s->Scan.LastFullScanTime;
            if (v > STA_AGE_LIMIT_MS)
                v = STA_AGE_LIMIT_MS;
        }
        break;
    case 2:
        v = s->Scan.LastFullScanTime ? now - s->Scan.LastFullScanTime + STA_AGE_LIMIT_MS : STA_AGE_LIMIT_MS;
        break;
    case 3:
        v = 750000;
        break;
    default:
        break;
    }
    // The extra 1000 ms keep entries that were heard just as the measured span began.
    return v ? static_cast<ULONG>(v + 1000) : 0;
}

NDIS_STATUS StaBuildCandidateList(MP_PORT *port, UCHAR strict, ULONG rule)
{
    ieee80211vap *vap = vap_of(port);
    if (!vap)
        return STATUS_INVALID_DEVICE_STATE;
    // The candidate filter takes every age at or above its limit as too
    // old: no limit is the largest one.
    const ULONG age = StaCandidateMaxAge(port, rule);
    wlan_candidate_list_build(vap, strict, sp(port)->currentBssEntry, age ? age : ~0u);
    // Clearing old marks cannot help the list just built. It lets the next build take APs that
    // were shut out for a passing fault.
    if (wlan_candidate_list_count(vap) == 0)
        wlan_scan_table_iterate(vap, StaClearStaleBadApCallback, port);
    return NDIS_STATUS_SUCCESS;
}

void StaFreeCandidateList(MP_PORT *port) { wlan_candidate_list_free(vap_of(port)); }

// ---- Connect -------------------------------------------------------------------------------------
NDIS_STATUS StaConnectInfraRequest(MP_PORT *port) { return StaConnectInfra(port, 1); }

// With os set this is a fresh request and needs a port without a connection. With os clear it
// carries on a request that is still connecting. Refusals give busyCount back; an attempt that
// started leaves it raised for StaCompleteConnection.
NDIS_STATUS StaConnectInfra(MP_PORT *port, UCHAR os)
{
    Sta11Port *s = sp(port);
    busy_up(s);
    lock(s);
    if (s->privateAssocIeFlags & 0x2) {
        s->privateAssocIeFlags &= ~0x2u;
        s->privateAssocIeFlags |= 0x1;
    }
    if (os) {
        s->roamStartTime = 0;
        s->Scan.ReconnectScanCount = 0;
        if (s->Scan.ScanFlags & STA_SCAN_OS_SERVED) {
            // The cancel waits for scans to end, so the lock is dropped around it. The connection
            // state is tested only after the lock is taken again.
            unlock(s);
            StaCancelScansAndWait(port, STA_CANCEL_PORT_SCAN | STA_CANCEL_OS_SCAN | STA_CANCEL_NLO_SCAN);
            lock(s);
        }
        if (s->connectionState != STA_CONN_NONE) {
            unlock(s);
            busy_down(s);
            return STA_STATUS_CONNECT_BUSY;
        }
    } else if (s->connectionState != STA_CONN_CONNECTING) {
        unlock(s);
        busy_down(s);
        return STATUS_UNSUCCESSFUL;
    }
    s->associationState = STA_ASSOC_CHOOSING;
    s->connectionState = STA_CONN_CONNECTING;
    if (os)
        port->PortState = MP_PORT_OP_STATE;
    // The decision is made under the lock and carried out after it, for scans that were marked by
    // the time the state became connecting.
    const bool cancel = os && (s->Scan.ScanFlags & (STA_SCAN_CHECK_WANTED | STA_SCAN_OS_SERVED | STA_SCAN_NLO_RUNNING));
    unlock(s);
    if (cancel)
        StaCancelScansAndWait(port, STA_CANCEL_PORT_SCAN | STA_CANCEL_OS_SCAN | STA_CANCEL_NLO_SCAN);

    NDIS_STATUS result = StaBuildCandidateList(port, 0, 1);
    if (result == NDIS_STATUS_SUCCESS) {
        ieee80211vap *vap = vap_of(port);
        const ULONG count = wlan_candidate_list_count(vap);
        // An empty list is not yet a failure: the check below scans first. Once ReconnectScanCount
        // has reached 2 the empty list is accepted, the loop does not run and the connection
        // completes as exhausted.
        if (count != 0 || s->Scan.ReconnectScanCount >= 2) {
            StaIndicateConnectionStart(port);
            ULONG status = DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED;
            NDIS_STATUS r = NDIS_STATUS_SUCCESS;
            // The index lives in the port because StaCompleteAssociationProcess goes on from it
            // when this candidate fails later.
            for (s->candidateIndex = 0; s->candidateIndex < count; ++s->candidateIndex) {
                lock(s);
                // A reset may come between two candidates; the attempt then ends as cancelled and
                // not as exhausted.
                if (s->connectionState < STA_CONN_CONNECTING) {
                    status = DOT11_ASSOC_STATUS_CANCELLED;
                    unlock(s);
                    break;
                }
                s->associationState = STA_ASSOC_CHOOSING;
                unlock(s);
                r = StaStartAssociationProcess(port, wlan_candidate_list_get(vap, s->candidateIndex));
                if (r == NDIS_STATUS_SUCCESS)
                    return NDIS_STATUS_SUCCESS;
            }
            StaCompleteConnection(port, status, 0);
            return r;
        }
    }
    // No candidate yet: the scan-and-roam check scans and calls back.
    lock(s);
    s->associationState = STA_ASSOC_NONE;
    if (s->connectionState >= STA_CONN_CONNECTING)
        StaKickScanRoamCheck(port);
    unlock(s);
    // This call is over, but the connection state stays at connecting, which is what a later call
    // with os clear requires.
    busy_down(s);
    return result;
}

NDIS_STATUS StaDisconnectInfra(MP_PORT *port)
{
    // Hang and recovery handling call it for whatever port they hold.
    if (!port || port->PortType != MP_PORT_TYPE_EXTSTA)
        return STATUS_UNSUCCESSFUL;
    Sta11Port *s = sp(port);
    lock(s);
    // With nothing requested there is nothing to reset, and the caller learns that from the
    // status.
    const bool requested = s->connectionState >= STA_CONN_CONNECTING;
    unlock(s);
    if (!requested)
        return STATUS_UNSUCCESSFUL;
    StaResetConnection(port, 1, 1, 0);
    return NDIS_STATUS_SUCCESS;
}

// ---- One attempt ---------------------------------------------------------------------------------
NDIS_STATUS StaJoinBss(MP_PORT *port, ieee80211_scan_entry *entry, ULONG timeoutMs)
{
    Sta11Port *s = sp(port);
    lock(s);
    if (s->connectionState < STA_CONN_CONNECTING) {
        unlock(s);
        return STATUS_UNSUCCESSFUL;
    }
    // The state is set before the request, because the answer may come before the call returns and
    // StaJoinComplete ignores an answer while no attempt is joining.
    s->associationState = STA_ASSOC_JOINING;
    unlock(s);
    const int rc = wlan_mlme_join_infra(vap_of(port), entry, timeoutMs);
    // A pending request counts as started; its result arrives through StaJoinComplete.
    if (rc == 0 || rc == IEEE80211_E_PENDING)
        return NDIS_STATUS_SUCCESS;
    lock(s);
    // Leaving the joining state makes StaJoinComplete ignore an answer that still turns up for
    // this request.
    s->associationState = STA_ASSOC_CHOSEN;
    unlock(s);
    return rc ? static_cast<NDIS_STATUS>(rc) : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS StaStartAssociationProcess(MP_PORT *port, ieee80211_scan_entry *entry)
{
    Sta11Port *s = sp(port);
    if (!entry)
        return STATUS_UNSUCCESSFUL;
    lock(s);
    if (s->connectionState < STA_CONN_CONNECTING) {
        unlock(s);
        return STATUS_UNSUCCESSFUL;
    }
    s->joinRetryCount = 0;
    // This reference belongs to the slot currentBssEntry. Whoever takes the entry out of the slot
    // has to drop it.
    ref(entry);
    ieee80211_scan_entry *old = s->currentBssEntry;
    s->currentBssEntry = entry;
    s->associationState = STA_ASSOC_CHOSEN;
    wlan_scan_entry_set_assoc_state(entry, 1);
    const bool held = s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_HELD;
    unlock(s);
    // The slot holds one reference; one left by an earlier attempt goes.
    if (old)
        unref(old);
    StaCcxResetAssocState(port);
    // An ordinary join gets 400 ms. The remembered AP should still be there, so it gets 20 ms, or
    // 120 on a passive channel, where the station cannot probe and has to wait for a beacon.
    ULONG timeout = 400;
    if (held)
        timeout = channel_passive(entry) ? 120 : 20;
    const NDIS_STATUS rc = StaJoinBss(port, entry, timeout);
    if (rc == NDIS_STATUS_SUCCESS)
        return rc;
    StaIndicateAssociationCompletion(port, entry, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    ieee80211_scan_entry *drop = nullptr;
    lock(s);
    // The remembered AP is given up after a failed start, so that the next roam builds a list
    // instead of returning to it.
    clear_last_locked(s, &drop);
    // A reset may have emptied the slot during the unlocked stretch and dropped its reference. It
    // is dropped here only if the entry is still in place.
    const bool mine = s->currentBssEntry == entry;
    if (mine)
        s->currentBssEntry = nullptr;
    unlock(s);
    if (drop)
        unref(drop);
    if (mine)
        unref(entry);
    return rc;
}

// Called under the connection lock. The first timeout raises the count to 1 and allows a retry,
// the second raises it to 2 and does not, so a candidate gets two joins at most. A remembered AP
// on a passive channel gets one.
BOOLEAN StaShouldRetryJoin(MP_PORT *port, ULONG *timeoutMs)
{
    Sta11Port *s = sp(port);
    ++s->joinRetryCount;
    *timeoutMs = 400;
    ieee80211_scan_entry *entry = s->currentBssEntry;
    if (!entry)
        return FALSE;
    if (s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_HELD) {
        if (channel_passive(entry))
            return FALSE;
        *timeoutMs = 20;
    }
    return s->joinRetryCount < 2;
}

void StaEnableWepGroupCipher(MP_PORT *port)
{
    ieee80211vap *vap = vap_of(port);
    const ieee80211_node *ni = vap ? vap->vap_bss : nullptr;
    // Only a BSS whose group cipher set includes WEP, bit 0, needs the addition.
    if (!ni || !(ni->rsn.mcastciphers & 1u))
        return;
    ULONG ciphers[8];
    // Seven are asked for although eight fit, which leaves a place for the one appended below.
    int n = wlan_get_mcast_ciphers(vap, ciphers, 7);
    if (n < 0)
        n = 0;
    bool have = false;
    for (int i = 0; i < n; ++i)
        have = have || ciphers[i] == 0;
    if (!have) {
        ciphers[n++] = 0;
        wlan_set_mcast_ciphers(vap, ciphers, static_cast<ULONG>(n));
    }
    // The key length goes with the cipher: StaGetMulticastCipher reads this parameter back to tell
    // WEP-40 from WEP-104.
    wlan_set_rsn_param(vap, 1, ni->rsn.mcast_keylen);
}

void StaJoinComplete(MP_PORT *port, int status)
{
    Sta11Port *s = sp(port);
    // A join this port did not request (no attempt is joining) is not its to
    // complete.
    lock(s);
    const bool mine = s->associationState == STA_ASSOC_JOINING;
    unlock(s);
    if (!mine)
        return;
    if (status == 0) {
        lock(s);
        // The join can succeed after the connection was given up. It is then wound down as
        // cancelled and authentication is not started.
        const bool on = s->connectionState >= STA_CONN_CONNECTING;
        s->associationState = on ? STA_ASSOC_JOINED : STA_ASSOC_CHOSEN;
        unlock(s);
        if (on) {
            StaEnableWepGroupCipher(port);
            StaStartAuthentication(port, 1000);
        } else {
            StaCompleteAssociationProcess(port, DOT11_ASSOC_STATUS_CANCELLED);
        }
        return;
    }
    const bool timedOut = status == 16;
    if (timedOut) {
        ULONG timeout = 400;
        lock(s);
        // The lock is held for the call, which changes the retry count and reads the current
        // entry.
        const BOOLEAN retry = StaShouldRetryJoin(port, &timeout);
        ieee80211_scan_entry *entry = s->currentBssEntry;
        if (retry)
            s->associationState = STA_ASSOC_CHOSEN;
        unlock(s);
        // A retry that cannot even be requested falls through to the failure path, so the attempt
        // still gets its completion.
        if (retry && entry && StaJoinBss(port, entry, timeout) == NDIS_STATUS_SUCCESS)
            return;
    }
    lock(s);
    s->associationState = STA_ASSOC_CHOSEN;
    ieee80211_scan_entry *entry = s->currentBssEntry;
    unlock(s);
    // A BSS that never answered ages out at the next pass.
    if (timedOut && entry)
        wlan_scan_entry_reset_timestamp(entry);
    StaCompleteAssociationProcess(port, status == -1 ? DOT11_ASSOC_STATUS_CANCELLED
                                                     : DOT11_ASSOC_STATUS_SYSTEM_ERROR);
}

void StaAssociationFailed(MP_PORT *port, ULONG status) { StaCompleteAssociationProcess(port, status); }

void StaCompleteAssociationProcess(MP_PORT *port, ULONG status)
{
    Sta11Port *s = sp(port);
    ieee80211vap *vap = vap_of(port);
    lock(s);
    ieee80211_scan_entry *entry = s->currentBssEntry;
    s->Scan.BeaconLost = 0;
    s->Scan.BeaconRssiNotice = 0;
    unlock(s);
    // A success without an entry means that the slot was emptied meanwhile; with no AP to
    // authorize, it is turned into a failure.
    if (status == 0 && !entry)
        status = DOT11_ASSOC_STATUS_FAILURE;
    // A success opens the node for data. A failure stops the BSS before the next candidate is
    // joined on the same vap.
    if (status == 0)
        wlan_node_authorize(vap, 1, ieee80211_scan_entry_macaddr(entry));
    else
        Port11StopVapBss(port, 4, FALSE);
    if (entry)
        StaIndicateAssociationCompletion(port, entry, status);

    if (status == 0) {
        ieee80211_scan_entry *drop = nullptr;
        lock(s);
        // The goal is reached: the remembered AP is dropped and the roam clock stops, so the next
        // roam gets its full time.
        s->associationState = STA_ASSOC_ASSOCIATED;
        clear_last_locked(s, &drop);
        s->roamStartTime = 0;
        unlock(s);
        if (drop)
            unref(drop);
        if (ieee80211_scan_entry_rsn(entry) || ieee80211_scan_entry_wpa(entry)) {
            // Room for the key handshake.
            wlan_scan_cancel(vap, port->ScanRequestorId, 0x4000000, 0);
            wlan_disable_scan_scheduler(vap->vap_ic, port->ScanRequestorId, 2000);
        }
        StaCompleteConnection(port, 0, 0);
        return;
    }

    ULONG pending;
    bool next;
    lock(s);
    // Another candidate is tried only if this one failed by itself and the connection is still
    // wanted.
    next = status != DOT11_ASSOC_STATUS_CANCELLED && s->connectionState >= STA_CONN_CONNECTING;
    // The failed entry leaves the slot with its reference (a reset that
    // already took it out dropped that itself).
    const bool mine = entry && s->currentBssEntry == entry;
    if (mine)
        s->currentBssEntry = nullptr;
    if (next) {
        pending = DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED;
        s->associationState = STA_ASSOC_CHOOSING;
    } else {
        s->associationState = STA_ASSOC_NONE;
        pending = DOT11_ASSOC_STATUS_CANCELLED;
    }
    unlock(s);
    // When the remembered AP has failed, a fast scan takes its place; a cancelled attempt forgets
    // it altogether.
    if (next)
        StaSetFastScanRequired(port);
    else
        StaClearLastConnectionContext(port);
    if (entry) {
        wlan_scan_entry_lock(entry);
        // A failed association costs 2, more than the 1 that StaPerformRoam adds to an AP it
        // leaves: a cost of 3 becomes 5 here. A cancelled attempt says nothing against the AP and
        // costs nothing.
        if (status != DOT11_ASSOC_STATUS_CANCELLED)
            ieee80211_scan_entry_set_assoc_cost(entry, ieee80211_scan_entry_assoc_cost(entry) + 2);
        ieee80211_scan_entry_set_assoc_state(entry, 1);
        ieee80211_scan_entry_set_assoc_fail_time(entry, now_ms());
        ieee80211_scan_entry_set_assoc_fail_flag(entry, 1);
        wlan_scan_entry_unlock(entry);
        if (mine)
            unref(entry);
    }

    UCHAR rescan = 0;
    if (next) {
        const ULONG count = wlan_candidate_list_count(vap);
        ieee80211_scan_entry *held = StaGetLastConnectionEntry(port);
        // The step comes first because the index still names the candidate that failed: after a
        // failure at 0 in a list of 3, index 1 is next.
        for (++s->candidateIndex; s->candidateIndex < count; ++s->candidateIndex) {
            lock(s);
            if (s->connectionState < STA_CONN_CONNECTING) {
                unlock(s);
                pending = DOT11_ASSOC_STATUS_CANCELLED;
                break;
            }
            unlock(s);
            ieee80211_scan_entry *c = held ? held : wlan_candidate_list_get(vap, s->candidateIndex);
            // An attempt that started returns with busyCount still raised; its own completion
            // comes back through this method.
            if (StaStartAssociationProcess(port, c) == NDIS_STATUS_SUCCESS)
                return;
        }
        // The list is used up. A further scan is asked for while fewer than two reconnect scans
        // have been counted.
        rescan = s->Scan.ReconnectScanCount < 2 ? 1 : 0;
    }
    StaCompleteConnection(port, pending, rescan);
}

// ---- Connection completion -----------------------------------------------------------------------
void StaCompleteConnection(MP_PORT *port, ULONG status, UCHAR rescan)
{
    Sta11Port *s = sp(port);
    if (status != 0)
        s->Settings.associationId = 0;
    StaFreeCandidateList(port);
    bool roaming = false, indicate = false, rescue = false;
    lock(s);
    // Outside the connecting and connected states the connection has been taken away, so nothing
    // is reported and only the cleanup below is done.
    if (s->connectionState >= STA_CONN_CONNECTING) {
        indicate = true;
        // The state still tells which kind of attempt ends: connected means a roam, connecting
        // means a first connection. It is read before the state is overwritten.
        roaming = s->connectionState == STA_CONN_CONNECTED;
        if (status != 0)
            s->associationState = STA_ASSOC_NONE;
        else
            s->Scan.RoamBackoff = 1;
        s->connectionState = STA_CONN_CONNECTED;
        // A failed roam with another scan to come is not reported. Connected without an
        // association is what StaCanStartRoam takes as a reason to roam, so the check can try
        // again while the OS still sees one roam.
        rescue = roaming && status != 0 &&
                 (s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_FAST_SCAN || rescan) &&
                 s->associationState == STA_ASSOC_NONE;
    }
    unlock(s);
    if (rescue) {
        StaNloSignalRetrying(port);
        StaKickScanRoamCheckLocked(port);
    } else if (indicate) {
        if (roaming)
            StaRoamCompletion(port, status);
        else
            StaIndicateConnectionCompletion(port, status);
        // The state falls to none after the completion was indicated, and only if no reset has
        // changed it meanwhile.
        if (status != 0) {
            lock(s);
            if (s->connectionState >= STA_CONN_CONNECTING)
                s->connectionState = STA_CONN_NONE;
            unlock(s);
        }
        StaUpdateLinkQuality(port, 1);
    }
    lock(s);
    // The previous BSSID belongs to this attempt alone; a later connect must not go out as a
    // reassociation.
    s->reassociation = 0;
    std::memset(s->previousBssid, 0, sizeof s->previousBssid);
    unlock(s);
    // This is the last step, because StaResetConnection and StaDrainConnectionWork go on as soon
    // as the count is 0.
    busy_down(s);
}

// ---- Roaming -------------------------------------------------------------------------------------
NDIS_STATUS StaPerformRoam(MP_PORT *port, UCHAR forced)
{
    Sta11Port *s = sp(port);
    ieee80211vap *vap = vap_of(port);
    busy_up(s);
    lock(s);
    // A zero start time means no roam is under way. Otherwise the series has 20000 ms in all, or
    // 5000 once a fast scan is asked for: started at 1000, it is given up after 21000.
    if (s->roamStartTime) {
        const ULONGLONG limit =
            s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_FAST_SCAN ? STA_ROAM_LIMIT_FAST_MS : STA_ROAM_LIMIT_MS;
        if (now_ms() - s->roamStartTime > limit) {
            // A roam for a lost link that runs out while the association is
            // still marked: the OS hears the link end before the roam's end,
            // and the lost AP's entry leaves the connection.
            ieee80211_scan_entry *lost = nullptr;
            if (s->associationState == STA_ASSOC_ASSOCIATED) {
                lost = s->currentBssEntry;
                s->currentBssEntry = nullptr;
                s->associationState = STA_ASSOC_NONE;
            }
            unlock(s);
            if (lost) {
                Port11StopVapBss(port, 4, FALSE);
                wlan_scan_entry_lock(lost);
                ieee80211_scan_entry_set_assoc_state(lost, 1);
                wlan_scan_entry_unlock(lost);
                StaIndicateDisassociation(port, ieee80211_scan_entry_macaddr(lost), 2);
                unref(lost);
            }
            // With the remembered state cleared and no rescan asked for, StaCompleteConnection
            // cannot retry and reports the end of the roam.
            StaClearLastConnectionContext(port);
            StaCompleteConnection(port, DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED, 0);
            return NDIS_STATUS_SUCCESS;
        }
    }
    // The forced form, which StaRoamIfNeeded uses, goes ahead despite a marked scan. Neither form
    // runs on a port that is not connected.
    if ((!forced && (s->Scan.ScanFlags & STA_SCAN_CHECK_OR_OS)) || s->connectionState != STA_CONN_CONNECTED) {
        unlock(s);
        busy_down(s);
        return STATUS_UNSUCCESSFUL;
    }
    ieee80211_scan_entry *current = nullptr;
    bool linkLost = false;
    if (s->associationState == STA_ASSOC_ASSOCIATED) {
        current = s->currentBssEntry;
        // The entry is used after the unlock, when the slot may already be empty, so it needs a
        // reference of its own.
        if (current)
            ref(current);
        linkLost = s->Scan.RoamForLinkLoss != 0;
    }
    const bool strict = !linkLost;
    // A remembered AP replaces the candidate list: it is tried alone and no list is built.
    ieee80211_scan_entry *held = s->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_HELD ? s->StaLastConnectionContext.entry : nullptr;
    unlock(s);

    ULONG count = 0;
    ieee80211_scan_entry *best = nullptr;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    bool built = false;
    if (held) {
        count = 1;
        best = held;
        built = true;
    } else {
        // The age limit follows the need: a ready neighbour list takes rule 3, a working link rule
        // 1, and a lost link the wider rule 2.
        const ULONG rule = StaCcxRoamListReady(port) ? 3 : strict ? 1 : 2;
        result = StaBuildCandidateList(port, strict ? 1 : 0, rule);
        built = result == NDIS_STATUS_SUCCESS;
        count = wlan_candidate_list_count(vap);
        best = count ? wlan_candidate_list_get(vap, 0) : nullptr;
    }
    // With a working link the port moves only if the first candidate is another AP than the
    // current one. A lost link goes on even with an empty list, because the old association has to
    // be ended anyway.
    if (!built || !(linkLost || (best && best != current))) {
        if (current)
            unref(current);
        StaFreeCandidateList(port);
        busy_down(s);
        return result;
    }

    lock(s);
    s->reassociation = 0;
    std::memset(s->previousBssid, 0, sizeof s->previousBssid);
    unlock(s);
    const ULONG reason = StaCcxGetRoamReason(port);
    lock(s);
    // The lock was dropped while the list was built, so both states are read again. If the
    // connection is gone, the old association is left alone and the loop below ends as cancelled.
    if (s->connectionState == STA_CONN_CONNECTED) {
        if (s->associationState == STA_ASSOC_ASSOCIATED) {
            s->Scan.ReconnectScanCount = 0;
            s->associationState = STA_ASSOC_CHOOSING;
            ieee80211_scan_entry *was = s->currentBssEntry;
            s->currentBssEntry = nullptr;
            unlock(s);
            ieee80211_node *ni = vap->vap_bss;
            // Leaving a working link is a reassociation, and the new AP is told the BSSID of the
            // old one. It is copied before the BSS is stopped.
            if (!linkLost) {
                s->reassociation = 1;
                if (ni)
                    std::memcpy(s->previousBssid, ni->bssid, 6);
            } else if (current && !channel_passive(current) && ni) {
                wlan_mlme_deauth_request(vap, ni->macaddr, 1);
            }
            Port11StopVapBss(port, 4, FALSE);
            if (linkLost && current)
                StaIndicateDisassociation(port, ieee80211_scan_entry_macaddr(current), 2);
            if (current) {
                // The raised cost makes the AP just left less attractive in the lists that follow.
                wlan_scan_entry_set_assoc_cost(current, wlan_scan_entry_assoc_cost(current) + 1);
            }
            // The connection's own reference on the entry it leaves.
            if (was)
                unref(was);
        } else {
            s->associationState = STA_ASSOC_CHOOSING;
            unlock(s);
        }
    } else {
        unlock(s);
    }
    if (current)
        unref(current);

    // Later tries of the same roam pass here too; only the first one reaches the OS.
    StaIndicateRoamingStartOnce(port, reason);
    ULONG status = DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED;
    for (s->candidateIndex = 0; s->candidateIndex < count; ++s->candidateIndex) {
        ieee80211_scan_entry *c = held ? held : wlan_candidate_list_get(vap, s->candidateIndex);
        lock(s);
        if (s->connectionState != STA_CONN_CONNECTED) {
            unlock(s);
            status = DOT11_ASSOC_STATUS_CANCELLED;
            break;
        }
        s->associationState = STA_ASSOC_CHOOSING;
        unlock(s);
        if (StaStartAssociationProcess(port, c) == NDIS_STATUS_SUCCESS)
            return NDIS_STATUS_SUCCESS;
    }
    // The last argument allows a rescan, so a roam without a result goes back to the check until
    // the time limit ends it.
    StaCompleteConnection(port, status, 1);
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN StaCanStartRoam(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    if (s->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT)
        return FALSE;
    // A wanted connection without an AP may roam at any time. An associated one has to have
    // RoamRequired set.
    if (s->connectionState >= STA_CONN_CONNECTING && s->associationState == STA_ASSOC_NONE)
        return TRUE;
    return s->associationState == STA_ASSOC_ASSOCIATED && s->Scan.RoamRequired == 1;
}

// The caller holds the connection lock on entry and on return. It is released in between because
// StaPerformRoam takes it, so anything the caller read before the call has to be read again.
void StaRoamIfNeeded(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    if (!StaCanStartRoam(port))
        return;
    unlock(s);
    StaPerformRoam(port, 1);
    lock(s);
}

UCHAR StaRoamCandidateAvailable(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    if (!s->Scan.RoamRequired)
        return 0;
    const bool strict = s->Scan.RoamForLinkLoss || s->associationState != STA_ASSOC_ASSOCIATED;
    if (StaBuildCandidateList(port, strict ? 1 : 0, strict ? 0 : 2) != NDIS_STATUS_SUCCESS)
        return 0;
    ieee80211vap *vap = vap_of(port);
    const ieee80211_scan_entry *first = wlan_candidate_list_count(vap) ? wlan_candidate_list_get(vap, 0) : nullptr;
    const UCHAR available = first && first != s->currentBssEntry ? 1 : 0;
    // The list served this question alone; StaPerformRoam builds its own.
    StaFreeCandidateList(port);
    return available;
}

int StaClearAssocCostCallback(PVOID, ieee80211_scan_entry *se)
{
    wlan_scan_entry_set_assoc_cost(se, 0);
    return 0;
}

void StaResetRoamState(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    // Earlier failures are forgotten for the whole scan table, so each AP competes again without
    // its cost.
    wlan_scan_table_iterate(vap_of(port), StaClearAssocCostCallback, port);
    lock(s);
    s->Scan.RoamBackoff = 1;
    s->Scan.RoamForLinkLoss = 0;
    s->Scan.RoamRequired = 0;
    s->Scan.RoamUrgency = 0;
    s->roamStartTime = 0;
    s->roamState = STA_ROAM_IDLE;
    unlock(s);
}

void StaClearAssocCostAfterSettle(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    lock(s);
    ieee80211_scan_entry *entry = s->assocResponseRecorded ? s->currentBssEntry : nullptr;
    // An association that has stood for more than 8000 ms has proved itself. Clearing
    // assocResponseRecorded makes this happen once per recorded response.
    if (entry && now_ms() - wlan_scan_entry_assoc_time(entry) > STA_COST_SETTLE_MS) {
        wlan_scan_entry_set_assoc_cost(entry, 0);
        s->assocResponseRecorded = 0;
    }
    unlock(s);
}

// ---- Reset and disconnection ---------------------------------------------------------------------
BOOLEAN StaWaitIdle(MP_PORT *port, ULONG limitMs)
{
    Sta11Port *s = sp(port);
    // The exchange of 0 for 0 is an atomic read. Time is counted in sleep steps: with a limit of
    // 50 the count is read at 0, 10, 20, 30, 40 and 50 before the wait gives up. It sleeps, so no
    // spin lock may be held.
    for (ULONG waited = 0; InterlockedCompareExchange(&s->busyCount, 0, 0) > 0; waited += 10) {
        if (waited >= limitMs)
            return FALSE;
        NdisMSleep(10 * 1000);
    }
    return TRUE;
}

void StaDrainConnectionWork(MP_PORT *port)
{
    // The port and its vap are freed next: this wait has no end, it only
    // reports each time the bound passes.
    while (!StaWaitIdle(port, STA_WAIT_IDLE_MS))
        NdisWriteErrorLogEntry(port->MiniportAdapterHandle, STA_ERRLOG_RESET_WAIT, 2, 3UL,
                               static_cast<ULONG>(InterlockedCompareExchange(&sp(port)->busyCount, 0, 0)));
}

NDIS_STATUS StaDisconnectPeer(MP_PORT *port, ieee80211_scan_entry *entry, ULONG associationState)
{
    ieee80211vap *vap = vap_of(port);
    wlan_scan_entry_set_assoc_state(entry, 1);
    const ieee80211_node *ni = vap ? vap->vap_bss : nullptr;
    NDIS_STATUS rc = NDIS_STATUS_SUCCESS;
    // The farewell follows the progress made: from an accepted association on, a disassociation
    // and then a deauthentication go out, after authentication alone just the latter. The reason
    // codes 8 and 3 both say that the station is leaving.
    if (ni && associationState >= STA_ASSOC_RESPONSE_OK)
        wlan_mlme_disassoc_request(vap, ni->macaddr, 8);
    if (ni && associationState >= STA_ASSOC_AUTHENTICATED)
        rc = static_cast<NDIS_STATUS>(wlan_mlme_deauth_request(vap, ni->macaddr, 3));
    // The OS hears of an end only for an association that was complete.
    if (associationState == STA_ASSOC_ASSOCIATED)
        StaIndicateDisassociation(port, ieee80211_scan_entry_macaddr(entry), DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
    return rc;
}

void StaResetConnection(MP_PORT *port, UCHAR indicate, UCHAR useMutex, UCHAR quickStop)
{
    Sta11Port *s = sp(port);
    // A connection block never set up (roamState is 1 or 2 from then on)
    // holds no connection, and its mutex and lock were never made.
    if (s->roamState == 0)
        return;
    // A long wait for the mutex is reported and the reset goes on without
    // it: it only orders resets against connects, every state change is
    // under the spin lock and the entries are referenced.
    bool owned = false;
    if (useMutex) {
        LARGE_INTEGER bound;
        // A negative time is relative and counts 100 ns units: 50000 ms times 10000 is 50 seconds.
        bound.QuadPart = -static_cast<LONGLONG>(STA_WAIT_IDLE_MS) * 10000;
        owned = KeWaitForSingleObject(&s->connectionMutex, Executive, KernelMode, FALSE, &bound) == STATUS_SUCCESS;
        if (!owned)
            NdisWriteErrorLogEntry(port->MiniportAdapterHandle, STA_ERRLOG_RESET_WAIT, 1, 1UL);
    }
    lock(s);
    // The attempt in progress finds the changed state at its next check and gives up instead of
    // trying another candidate.
    if (s->connectionState == STA_CONN_CONNECTING || s->connectionState == STA_CONN_CONNECTED)
        s->connectionState = STA_CONN_RESETTING;
    unlock(s);
    // The cancel comes before the wait, since a pending MLME request would otherwise keep
    // busyCount raised until its own timeout.
    wlan_mlme_cancel(vap_of(port));
    // Entries are referenced, so going on after the bound frees nothing
    // still in use; the long wait is reported.
    if (!StaWaitIdle(port, STA_WAIT_IDLE_MS))
        NdisWriteErrorLogEntry(port->MiniportAdapterHandle, STA_ERRLOG_RESET_WAIT, 2, 2UL,
                               static_cast<ULONG>(InterlockedCompareExchange(&s->busyCount, 0, 0)));

    ieee80211_scan_entry *drop = nullptr;
    lock(s);
    clear_last_locked(s, &drop);
    s->roamStartTime = 0;
    s->roamState = STA_ROAM_IDLE;
    ieee80211_scan_entry *entry = s->currentBssEntry;
    s->currentBssEntry = nullptr;
    // The old state is kept because the steps after the unlock depend on it, while other threads
    // already see the connection as gone.
    const ULONG was = s->associationState;
    s->connectionState = STA_CONN_NONE;
    s->associationState = STA_ASSOC_NONE;
    s->Scan.BeaconLost = 0;
    s->Scan.BeaconRssiNotice = 0;
    unlock(s);
    if (drop)
        unref(drop);
    // An attempt that had not reached association has no BSS to stop here: its failed completion
    // did that.
    if (entry && was == STA_ASSOC_ASSOCIATED) {
        wlan_scan_entry_set_assoc_state(entry, 1);
        // The peer is told before the BSS is stopped, because the frames are addressed through the
        // vap's current node.
        if (indicate)
            StaDisconnectPeer(port, entry, was);
        if (quickStop)
            Port11StopVapBss(port, 12, FALSE);
        else
            Port11StopVapBss(port, 8, TRUE);
    }
    if (entry)
        unref(entry);
    // The mutex is released only if the wait obtained it; after a timed-out wait it belongs to
    // another thread.
    if (owned)
        KeReleaseMutex(&s->connectionMutex, FALSE);
}

// ---- Association info ----------------------------------------------------------------------------
NDIS_STATUS Sta11EnumerateAssociationInfoInfra(MP_PORT *port, UCHAR *list, ULONG length)
{
    Sta11Port *s = sp(port);
    if (!list || length < 16)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    lock(s);
    ieee80211_scan_entry *entry = s->currentBssEntry;
    // The reference keeps the entry alive after the unlock, should a roam or a reset empty the
    // slot meanwhile.
    if (entry)
        ref(entry);
    const USHORT aid = s->lastResponseAid;
    unlock(s);
    if (!entry) {
        // Bytes 4 and 8 hold the entries written and the entries there are: 0 and 0 without an AP,
        // 0 and 1 when the buffer is too short, 1 and 1 when the entry is filled in.
        put32(list + 4, 0);
        put32(list + 8, 0);
        return NDIS_STATUS_SUCCESS;
    }
    // The entry is written only when it fits the caller's buffer.
    if (length - 16 < STA_ASSOC_INFO_EX_SIZE) {
        put32(list + 4, 0);
        put32(list + 8, 1);
        unref(entry);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    UCHAR *e = list + 16;
    std::memset(e, 0, STA_ASSOC_INFO_EX_SIZE);
    wlan_scan_entry_lock(entry);
    std::memcpy(e + 0, ieee80211_scan_entry_macaddr(entry), 6);
    std::memcpy(e + 6, ieee80211_scan_entry_bssid(entry), 6);
    const USHORT cap = ieee80211_scan_entry_capinfo(entry), li = ieee80211_scan_entry_beacon_interval(entry);
    e[12] = static_cast<UCHAR>(cap);
    e[13] = static_cast<UCHAR>(cap >> 8);
    e[14] = static_cast<UCHAR>(li);
    e[15] = static_cast<UCHAR>(li >> 8);
    e[272] = static_cast<UCHAR>(aid);
    e[273] = static_cast<UCHAR>(aid >> 8);
    put32(e + 276, ieee80211_scan_entry_assoc_state(entry));
    // The 64-bit time is written as two halves, the low one first.
    const ULONGLONG up = ieee80211_scan_entry_assoc_time(entry);
    put32(e + 288, static_cast<ULONG>(up));
    put32(e + 292, static_cast<ULONG>(up >> 32));
    wlan_scan_entry_unlock(entry);
    unref(entry);
    put32(list + 4, 1);
    put32(list + 8, 1);
    return NDIS_STATUS_SUCCESS;
}
