// Authentication and association of an infrastructure attempt, the elements
// of the association request, the copies of the request and response, and
// deauthentication and disassociation by the access point.
//
// The connection spin lock guards the states; it is let go before any MLME
// request, so that MLME may call back into the port (the request-sent slot
// does so from inside the association request) and may wait. The state a
// request leads to, and the busy count it holds, are set before the request
// and undone when it cannot be made.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_Ccx.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
constexpr ULONG STA_TAG = POOL_TAG("RtlS");
constexpr ULONG ASSOC_REQUEST_IE_INDEX = 3;
constexpr ULONG VAP_PARAM_SHORT_SLOT = 6;
constexpr ULONG VAP_PARAM_SHORT_PREAMBLE = 7;
constexpr ULONG STOP_VAP_CONNECTION_LOST = 4;
constexpr ULONG DEVICE_FLAG_NOT_HOME = 0x10000;
constexpr UCHAR CHANNEL_EXT_FLAG_NOT_HOME = 0x20;
constexpr USHORT DEAUTH_REASON_UNSPECIFIED = 1;
constexpr ULONG ASSOC_COST_STEP = 2;
// DOT11_ASSOCIATION_STATE of the scan entries the station tries.
constexpr ULONG ENTRY_UNAUTHENTICATED = 1;
constexpr ULONG ENTRY_AUTHENTICATED = 2;
constexpr ULONG ENTRY_ASSOCIATED = 3;

enum : ULONG {
    ASSOC_UNREACHABLE = 2,
    ASSOC_CANCELLED = 5,
    ASSOC_SYSTEM_ERROR = 10,
    ASSOC_PEER_DEAUTHENTICATED = 0x10000,
    ASSOC_PEER_DISASSOCIATED = 0x20000,
    ASSOC_REFUSED = 0x30000,
};

Sta11Port *sp(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
MP_PORT *port_of(PVOID arg) { return static_cast<MP_PORT *>(arg); }
void lock(Sta11Port *s) { NdisAcquireSpinLock(&s->connectionLock); }
void unlock(Sta11Port *s) { NdisReleaseSpinLock(&s->connectionLock); }
void busy_up(Sta11Port *s) { InterlockedIncrement(&s->busyCount); }
void busy_down(Sta11Port *s) { InterlockedDecrement(&s->busyCount); }

// The 16-bit 802.11 code of an MLME status.
ULONG code_of(int status) { return static_cast<ULONG>(status) & 0xFFFF; }

// The current entry with a reference of the caller's; under the lock.
ieee80211_scan_entry *take_current(Sta11Port *s)
{
    ieee80211_scan_entry *e = s->currentBssEntry;
    if (e)
        wlan_scan_entry_add_reference(e, __func__, __LINE__);
    return e;
}

void drop(ieee80211_scan_entry *e)
{
    if (e)
        wlan_scan_entry_remove_reference(e, __func__, __LINE__);
}

void set_entry_state(ieee80211_scan_entry *e, ULONG state)
{
    wlan_scan_entry_lock(e);
    ieee80211_scan_entry_set_assoc_state(e, state);
    wlan_scan_entry_unlock(e);
}

void raise_cost(ieee80211_scan_entry *e)
{
    wlan_scan_entry_lock(e);
    ieee80211_scan_entry_set_assoc_cost(e, ieee80211_scan_entry_assoc_cost(e) + ASSOC_COST_STEP);
    wlan_scan_entry_unlock(e);
}

UCHAR *copy_frame(MP_PORT *port, wbuf *frame, USHORT *length)
{
    *length = 0;
    if (!frame)
        return nullptr;
    const USHORT n = wbuf_get_pktlen(frame);
    if (n == 0)
        return nullptr;
    auto *copy = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, n, STA_TAG,
                                                              NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!copy)
        return nullptr;
    std::memcpy(copy, wbuf_header(frame), n);
    *length = n;
    return copy;
}

void free_copy(UCHAR *copy)
{
    if (copy)
        qfw_os_mem_free_tracked(copy);
}

// The connection to the access point is gone while associated: under the
// lock, the entry is marked failed, the port lets go of it and of the last
// connection. Returns the entry (the port's reference passes to the
// caller) and the last connection's entry to release.
ieee80211_scan_entry *drop_association_locked(Sta11Port *s, ieee80211_scan_entry **last)
{
    ieee80211_scan_entry *e = s->currentBssEntry;
    if (e) {
        wlan_scan_entry_lock(e);
        ieee80211_scan_entry_set_assoc_state(e, ENTRY_UNAUTHENTICATED);
        ieee80211_scan_entry_set_assoc_fail_time(e, OS_GET_UPTIME_MS());
        ieee80211_scan_entry_set_assoc_fail_flag(e, 1);
        wlan_scan_entry_unlock(e);
    }
    s->associationState = 0;
    s->currentBssEntry = nullptr;
    *last = s->StaLastConnectionContext.lastConnectionKind == 1 ? s->StaLastConnectionContext.entry : nullptr;
    s->StaLastConnectionContext.entry = nullptr;
    s->StaLastConnectionContext.lastConnectionKind = 0;
    return e;
}

// After the lock: stop the BSS, tell the OS, let the check reconnect or roam.
void report_lost(MP_PORT *port, ieee80211_scan_entry *e, ieee80211_scan_entry *last, ULONG status)
{
    Sta11Port *s = sp(port);
    static const UCHAR none[6] = {};
    Port11StopVapBss(port, STOP_VAP_CONNECTION_LOST, FALSE);
    StaIndicateDisassociation(port, e ? ieee80211_scan_entry_macaddr(e) : none, status);
    lock(s);
    if (s->connectionState >= STA_CONN_CONNECTING)
        StaKickScanRoamCheck(port);
    unlock(s);
    if (e) {
        raise_cost(e);
        drop(e);
    }
    drop(last);
}
} // namespace

// ---- Authentication --------------------------------------------------------------------------------
void StaStartAuthentication(MP_PORT *port, ULONG timeoutMs)
{
    Sta11Port *s = sp(port);
    lock(s);
    s->authAttemptCount = 0;
    s->deauthCount = 0;
    unlock(s);
    StaSendAuthRequest(port, timeoutMs);
}

NDIS_STATUS StaSendAuthRequest(MP_PORT *port, ULONG timeoutMs)
{
    Sta11Port *s = sp(port);
    lock(s);
    if (s->connectionState < STA_CONN_CONNECTING) {
        unlock(s);
        StaContinueAfterAuth(port, ASSOC_SYSTEM_ERROR);
        return NDIS_STATUS_SUCCESS;
    }
    s->associationState = STA_ASSOC_AUTHENTICATING;
    s->authTimeout = timeoutMs;
    s->authRequestOutstanding = 1;
    busy_up(s);
    unlock(s);
    const int r = port->Vap ? wlan_mlme_auth_request(port->Vap, timeoutMs) : -1;
    if (r == 0)
        return NDIS_STATUS_SUCCESS;
    lock(s);
    s->authRequestOutstanding = 0;
    if (s->associationState == STA_ASSOC_AUTHENTICATING)
        s->associationState = STA_ASSOC_CHOSEN;
    unlock(s);
    busy_down(s);
    StaContinueAfterAuth(port, ASSOC_SYSTEM_ERROR);
    return r ? static_cast<NDIS_STATUS>(r) : NDIS_STATUS_FAILURE;
}

void StaAuthComplete(PVOID arg, int status)
{
    MP_PORT *port = port_of(arg);
    Sta11Port *s = sp(port);
    lock(s);
    const bool ours = s->authRequestOutstanding != 0;
    s->authRequestOutstanding = 0;
    unlock(s);
    if (!ours)
        return;
    if (status == STA_MLME_TIMEOUT) {
        StaAuthRetry(port, 1);
        return;
    }
    if (status == STA_MLME_CANCELLED) {
        StaAuthRetry(port, 0);
        return;
    }
    lock(s);
    s->associationState = status == 0 ? STA_ASSOC_AUTHENTICATED : STA_ASSOC_CHOSEN;
    unlock(s);
    StaContinueAfterAuth(port, status == 0 ? 0 : ASSOC_REFUSED + code_of(status));
    busy_down(s);
}

void StaAuthRetry(MP_PORT *port, UCHAR timedOut)
{
    Sta11Port *s = sp(port);
    lock(s);
    ++s->authAttemptCount;
    // Three retries after the first request, each with its time-out.
    if (s->authAttemptCount < 4 && timedOut && s->connectionState >= STA_CONN_CONNECTING) {
        s->associationState = STA_ASSOC_JOINED;
        const ULONG t = s->authTimeout;
        unlock(s);
        busy_down(s);
        if (StaSendAuthRequest(port, t) == NDIS_STATUS_SUCCESS)
            return;
        busy_up(s);
        StaAuthFailed(port);
        return;
    }
    unlock(s);
    StaAuthFailed(port);
}

void StaAuthFailed(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    lock(s);
    s->authAttemptCount = 0;
    const bool complete = s->associationState == STA_ASSOC_AUTHENTICATING;
    if (complete)
        s->associationState = STA_ASSOC_CHOSEN;
    unlock(s);
    if (complete)
        StaContinueAfterAuth(port, ASSOC_UNREACHABLE);
    busy_down(s);
}

void StaContinueAfterAuth(MP_PORT *port, ULONG status)
{
    if (status != 0) {
        StaCompleteAssociationProcess(port, status);
        return;
    }
    Sta11Port *s = sp(port);
    lock(s);
    ieee80211_scan_entry *e = take_current(s);
    unlock(s);
    if (!e) {
        StaCompleteAssociationProcess(port, ASSOC_SYSTEM_ERROR);
        return;
    }
    set_entry_state(e, ENTRY_AUTHENTICATED);
    StaStartAssociation(port, e, 1);
    drop(e);
}

// ---- Association -----------------------------------------------------------------------------------
NDIS_STATUS StaStartAssociation(MP_PORT *port, ieee80211_scan_entry *entry, UCHAR first)
{
    Sta11Port *s = sp(port);
    if (first) {
        // An attempt the OS was not told of fails as a system error; the
        // next candidate is tried.
        const NDIS_STATUS started = StaIndicateAssociationStart(port, entry);
        if (started != NDIS_STATUS_SUCCESS) {
            StaAssociationFailed(port, ASSOC_SYSTEM_ERROR);
            return started;
        }
        // With CCX on, the request waits in state 7 for the companion's
        // elements; their OID or the wait's end sends it. Going back to the
        // held last connection waits for nothing.
        if (!StaIsLastConnectionHeld(port) && !StaCcxStartAssocWait(port)) {
            lock(s);
            s->assocRetryCount = 0;
            s->disassocCount = 0;
            unlock(s);
            return NDIS_STATUS_SUCCESS;
        }
    }
    lock(s);
    if (s->connectionState < STA_CONN_CONNECTING || s->associationState != STA_ASSOC_AUTHENTICATED) {
        s->associationState = STA_ASSOC_NONE;
        unlock(s);
        StaAssociationFailed(port, ASSOC_SYSTEM_ERROR);
        return STATUS_UNSUCCESSFUL;
    }
    if (first) {
        s->assocRetryCount = 0;
        s->disassocCount = 0;
    }
    busy_up(s);
    s->assocRequestOutstanding = 1;
    const bool reassociate = s->reassociation != 0;
    UCHAR previous[6];
    std::memcpy(previous, s->previousBssid, 6);
    s->associationState = STA_ASSOC_REQUEST_SENT;
    unlock(s);

    // The CCX association mode asks for neither short slot time nor short
    // preamble in the request.
    if (StaCcxAssocModeFlag(port)) {
        wlan_set_param(port->Vap, VAP_PARAM_SHORT_PREAMBLE, 0);
        wlan_set_param(port->Vap, VAP_PARAM_SHORT_SLOT, 0);
    }
    NDIS_STATUS r = StaBuildAssocRequestIes(port);
    if (r == NDIS_STATUS_SUCCESS) {
        const int m = reassociate ? wlan_mlme_reassoc_request(port->Vap, previous, STA_ASSOC_TIMEOUT_MS)
                                  : wlan_mlme_assoc_request(port->Vap, STA_ASSOC_TIMEOUT_MS);
        r = m == 0 ? NDIS_STATUS_SUCCESS : m > 0 || m < -1 ? static_cast<NDIS_STATUS>(m) : NDIS_STATUS_FAILURE;
    }
    if (r == NDIS_STATUS_SUCCESS)
        return r;
    lock(s);
    s->assocRequestOutstanding = 0;
    if (s->associationState == STA_ASSOC_REQUEST_SENT)
        s->associationState = STA_ASSOC_CHOSEN;
    unlock(s);
    busy_down(s);
    StaAssociationFailed(port, ASSOC_SYSTEM_ERROR);
    return r;
}

NDIS_STATUS StaBuildAssocRequestIes(MP_PORT *port)
{
    Sta11Port *s = sp(port);
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto *buffer = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, STA_ASSOC_IE_BUFFER_SIZE, STA_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG length = 0;
    ULONG room = STA_ASSOC_IE_BUFFER_SIZE;
    // The device's group owner names its group in the P2P Interface element
    // (built in its own allocation, before the lock).
    UCHAR *p2pIe = nullptr;
    ULONG p2pIeLength = 0;
    if (port->Ic && port->Ic->ic_p2p_flag && wlan_p2p_GO_build_interface_ie(port->Ic, &p2pIe, &p2pIeLength) != 0)
        p2pIe = nullptr;
    lock(s);
    // The OS's elements go only to the BSS it named for them.
    const ieee80211_scan_entry *e = s->currentBssEntry;
    if (s->assocIes && s->assocIesLength != 0 && s->assocIesLength < room && e &&
        std::memcmp(s->requestedBssid, ieee80211_scan_entry_bssid(e), 6) == 0) {
        std::memcpy(buffer + length, s->assocIes, s->assocIesLength);
        length += s->assocIesLength;
        room -= s->assocIesLength;
    }
    if (s->privateAssocIes && s->privateAssocIesLength < room) {
        std::memcpy(buffer + length, s->privateAssocIes, s->privateAssocIesLength);
        length += s->privateAssocIesLength;
        room -= s->privateAssocIesLength;
    }
    if (p2pIe && p2pIeLength <= room) {
        std::memcpy(buffer + length, p2pIe, p2pIeLength);
        length += p2pIeLength;
        room -= p2pIeLength;
    }
    // The CCX elements are replaced under this lock.
    USHORT used = static_cast<USHORT>(length);
    StaCcxAppendAssocElements(port, buffer, room, &used);
    length = used;
    unlock(s);
    if (p2pIe)
        OS_MEM_FREE(p2pIe);
    const NTSTATUS set = wlan_mlme_set_optie(vap, ASSOC_REQUEST_IE_INDEX, buffer, static_cast<USHORT>(length));
    qfw_os_mem_free_tracked(buffer);
    if (set != 0) {
        wlan_mlme_set_optie(vap, ASSOC_REQUEST_IE_INDEX, nullptr, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

void StaOnAssocRequestSent(PVOID arg, wbuf *frame)
{
    MP_PORT *port = port_of(arg);
    Sta11Port *s = sp(port);
    USHORT n = 0;
    UCHAR *copy = copy_frame(port, frame, &n);
    lock(s);
    UCHAR *old = s->assocRequestCopy;
    s->assocRequestCopy = copy;
    s->assocRequestLength = n;
    unlock(s);
    free_copy(old);
}

void StaAssocComplete(PVOID arg, int status, USHORT aid, wbuf *frame)
{
    MP_PORT *port = port_of(arg);
    Sta11Port *s = sp(port);
    lock(s);
    const bool ours = s->assocRequestOutstanding != 0;
    s->assocRequestOutstanding = 0;
    unlock(s);
    if (!ours)
        return;
    if (status == STA_MLME_TIMEOUT)
        StaAssocRetry(port, 1);
    else if (status == STA_MLME_CANCELLED)
        StaAssocRetry(port, 0);
    else
        StaAssocResponse(port, status, aid, frame);
}

void StaAssocRetry(MP_PORT *port, UCHAR timedOut)
{
    Sta11Port *s = sp(port);
    lock(s);
    if (s->associationState == STA_ASSOC_REQUEST_SENT) {
        if (timedOut)
            ++s->assocRetryCount;
        ieee80211_scan_entry *e = s->currentBssEntry;
        if (timedOut && s->assocRetryCount < 2 && e) {
            s->associationState = STA_ASSOC_AUTHENTICATED;
            UCHAR *old = s->assocRequestCopy;
            s->assocRequestCopy = nullptr;
            s->assocRequestLength = 0;
            e = take_current(s);
            unlock(s);
            free_copy(old);
            const NDIS_STATUS r = StaStartAssociation(port, e, 0);
            drop(e);
            lock(s);
            if (r == NDIS_STATUS_SUCCESS) {
                unlock(s);
                busy_down(s);
                return;
            }
        }
        if (s->associationState == STA_ASSOC_REQUEST_SENT) {
            s->associationState = STA_ASSOC_CHOSEN;
            unlock(s);
            StaAssociationFailed(port, timedOut ? ASSOC_UNREACHABLE : ASSOC_CANCELLED);
        } else {
            // A retry that could not be made has ended the attempt itself.
            unlock(s);
        }
    } else if (s->associationState == STA_ASSOC_DEAUTHED) {
        s->associationState = STA_ASSOC_CHOSEN;
        const ULONG reason = s->savedDeauthReason;
        unlock(s);
        StaAssociationFailed(port, ASSOC_PEER_DEAUTHENTICATED + reason);
    } else {
        unlock(s);
    }
    busy_down(s);
}

void StaAssocResponse(MP_PORT *port, int status, USHORT aid, wbuf *frame)
{
    Sta11Port *s = sp(port);
    USHORT n = 0;
    UCHAR *copy = copy_frame(port, frame, &n);
    lock(s);
    if (s->associationState == STA_ASSOC_DEAUTHED) {
        // The access point deauthenticated the station while the request
        // was out; its answer ends the request as a time-out would.
        s->associationState = STA_ASSOC_CHOSEN;
        const ULONG reason = s->savedDeauthReason;
        unlock(s);
        free_copy(copy);
        busy_down(s);
        StaAssociationFailed(port, ASSOC_PEER_DEAUTHENTICATED + reason);
        return;
    }
    if (s->associationState != STA_ASSOC_REQUEST_SENT) {
        // The attempt ended meanwhile; the request it answers still held
        // the busy count.
        unlock(s);
        free_copy(copy);
        busy_down(s);
        return;
    }
    if (s->connectionState < STA_CONN_CONNECTING) {
        s->associationState = STA_ASSOC_NONE;
        unlock(s);
        free_copy(copy);
        busy_down(s);
        StaAssociationFailed(port, ASSOC_CANCELLED);
        return;
    }
    const bool accepted = status == 0;
    if (accepted) {
        s->associationState = STA_ASSOC_RESPONSE_OK;
        s->Settings.associationId = aid;
    } else {
        s->associationState = STA_ASSOC_CHOSEN;
    }
    ieee80211_scan_entry *e = s->currentBssEntry;
    if (e)
        wlan_scan_entry_lock(e);
    UCHAR *old = s->assocResponseCopy;
    s->assocResponseCopy = copy;
    s->assocResponseLength = n;
    s->lastResponseAid = aid;
    // A refused association leaves the entry as it was: only an accepted
    // one makes it associated and starts its settle time.
    if (e && accepted) {
        ieee80211_scan_entry_set_assoc_time(e, OS_GET_UPTIME_MS());
        ieee80211_scan_entry_set_assoc_state(e, ENTRY_ASSOCIATED);
        s->assocResponseRecorded = 1;
    }
    if (e)
        wlan_scan_entry_unlock(e);
    unlock(s);
    free_copy(old);
    if (accepted) {
        // Commands to the lower MAC wait for the firmware: after the lock.
        if (n >= 4)
            wyn_hw_wow_set_param_short(port->HwDevice, static_cast<USHORT>(copy[2] | copy[3] << 8));
        ieee80211com *ic = port->Ic;
        if (ic && ieee80211_ic_bcn_rssi_filter_capable(ic) &&
            ic->ic_beacon_rssi_threshold_enable) {
            if (const STA_ROAM_THRESHOLD *t = StaGetRoamThresholdEntry(port))
                ic->ic_beacon_rssi_threshold_enable(ic, static_cast<ULONG>(t->RssiThreshold));
        }
    }
    busy_down(s);
    StaAssociationFailed(port, accepted ? 0 : ASSOC_REFUSED + code_of(status));
}

// ---- The access point ends the association -------------------------------------------------------------
void StaReceiveDeauthentication(MP_PORT *port, USHORT reason)
{
    Sta11Port *s = sp(port);
    busy_up(s);
    lock(s);
    if (s->connectionState < STA_CONN_CONNECTING || s->associationState < STA_ASSOC_AUTHENTICATED) {
        ++s->deauthCount;
        unlock(s);
    } else if (s->associationState == STA_ASSOC_ASSOCIATED) {
        ieee80211_scan_entry *last = nullptr;
        ieee80211_scan_entry *e = drop_association_locked(s, &last);
        StaCcxSetRoamReason(port, StaCcxMapRoamReason(reason));
        unlock(s);
        report_lost(port, e, last, ASSOC_PEER_DEAUTHENTICATED + reason);
    } else {
        // The outstanding step ends the attempt with this reason.
        s->associationState = STA_ASSOC_DEAUTHED;
        s->savedDeauthReason = reason;
        unlock(s);
    }
    busy_down(s);
}

void StaReceiveDisassociation(MP_PORT *port, USHORT reason)
{
    Sta11Port *s = sp(port);
    busy_up(s);
    lock(s);
    if (s->connectionState < STA_CONN_CONNECTING || s->associationState < STA_ASSOC_RESPONSE_OK) {
        unlock(s);
    } else if (s->associationState == STA_ASSOC_ASSOCIATED) {
        ieee80211_scan_entry *last = nullptr;
        ieee80211_scan_entry *e = drop_association_locked(s, &last);
        StaCcxSetRoamReason(port, StaCcxMapRoamReason(reason));
        unlock(s);
        // On the home channel the access point hears a deauthentication first.
        if (e && port->Vap && StaOnHomeChannel(port))
            wlan_mlme_deauth_request(port->Vap, ieee80211_scan_entry_macaddr(e), DEAUTH_REASON_UNSPECIFIED);
        report_lost(port, e, last, ASSOC_PEER_DISASSOCIATED + reason);
    } else {
        s->associationState = STA_ASSOC_DISASSOCED;
        ++s->disassocCount;
        if (s->currentBssEntry)
            raise_cost(s->currentBssEntry);
        unlock(s);
    }
    busy_down(s);
}

BOOLEAN StaOnHomeChannel(MP_PORT *port)
{
    ieee80211com *ic = port->Ic;
    if (!ic || !port->Vap)
        return FALSE;
    if (ieee80211_ic_word(ic->ic_flags) & DEVICE_FLAG_NOT_HOME)
        return FALSE;
    const ieee80211_channel *c = __atomic_load_n(&ic->ic_curchan, __ATOMIC_ACQUIRE);
    // Beacons change the channel's marks on the receive thread; this runs
    // on the send road.
    if (c && (__atomic_load_n(&c->chan_ext_flags, __ATOMIC_RELAXED) & CHANNEL_EXT_FLAG_NOT_HOME))
        return FALSE;
    return wlan_scan_in_home_channel(port->Vap);
}

// ---- MLME slots that dispatch by the vap's mode -------------------------------------------------------
void StaOnDeauthReceived(PVOID arg, const UCHAR mac[6], USHORT reason)
{
    MP_PORT *port = port_of(arg);
    if (!port->Vap)
        return;
    switch (ieee80211vap_get_opmode(port->Vap)) {
    case IEEE80211_M_IBSS: StaAdHocDeauthReceived(port, mac); break;
    case IEEE80211_M_STA: StaReceiveDeauthentication(port, reason); break;
    default: break;
    }
}

void StaOnDisassocReceived(PVOID arg, const UCHAR mac[6], USHORT reason)
{
    MP_PORT *port = port_of(arg);
    if (!port->Vap)
        return;
    switch (ieee80211vap_get_opmode(port->Vap)) {
    case IEEE80211_M_IBSS:
        StaAdHocPeerLeft(port, mac, reason == DEAUTH_REASON_UNSPECIFIED ? DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS
                                                                        : ASSOC_PEER_DISASSOCIATED + 8);
        break;
    case IEEE80211_M_STA: StaReceiveDisassociation(port, reason); break;
    default: break;
    }
}

void StaOnPeerAssociated(PVOID arg, const UCHAR mac[6], USHORT, wbuf *request, wbuf *)
{
    MP_PORT *port = port_of(arg);
    if (port->Vap && ieee80211vap_get_opmode(port->Vap) == IEEE80211_M_IBSS)
        StaAdHocPeerJoined(port, mac, request);
}

void StaOnBssLeavingChannel(PVOID arg, ULONG ms)
{
    Sta11Port *s = sp(port_of(arg));
    lock(s);
    // Kept out of the candidates until the switch is over.
    if (ieee80211_scan_entry *e = s->currentBssEntry) {
        wlan_scan_entry_lock(e);
        ieee80211_scan_entry_set_penalty(e, OS_GET_UPTIME_MS(), ms);
        wlan_scan_entry_unlock(e);
    }
    unlock(s);
}
