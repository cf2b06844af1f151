// Stand-ins for the connection manager's and the scan front end's calls
// the station port makes, until theirs land. The connection stand-ins
// indicate what the operating system sees of an attempt (association start,
// completion with its status and frame bodies, disassociation).
#include <cstring>
#include "os/win_nwf/extsta/Sta_Connect.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/include/osdep.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
Sta11Port *wait_sp(MP_PORT *port) { return reinterpret_cast<Sta11Port *>(port); }
void wait_put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
} // namespace

void StaJoinComplete(MP_PORT *port, int status)
{
    Sta11Port *s = wait_sp(port);
    NdisAcquireSpinLock(&s->connectionLock);
    if (s->associationState != STA_ASSOC_JOINING) {
        NdisReleaseSpinLock(&s->connectionLock);
        return;
    }
    if (status == 0 && s->connectionState >= STA_CONN_CONNECTING) {
        s->associationState = STA_ASSOC_JOINED;
        NdisReleaseSpinLock(&s->connectionLock);
        StaStartAuthentication(port, STA_AUTH_TIMEOUT_MS);
        return;
    }
    s->associationState = STA_ASSOC_CHOSEN;
    NdisReleaseSpinLock(&s->connectionLock);
    StaCompleteAssociationProcess(port, status == 0 ? 5 : status == -1 ? 5 : 10);
}

void StaCompleteAssociationProcess(MP_PORT *port, ULONG status)
{
    Sta11Port *s = wait_sp(port);
    UCHAR record[96 + 2 * 2400] = {};
    NdisAcquireSpinLock(&s->connectionLock);
    ieee80211_scan_entry *e = s->currentBssEntry;
    if (status == 0 && !e)
        status = 1;
    ULONG at = 96;
    record[0] = 0x80;
    record[1] = 2;
    record[2] = 96;
    if (e)
        std::memcpy(record + 4, ieee80211_scan_entry_macaddr(e), 6);
    wait_put32(record + 12, status);
    if (s->assocRequestCopy && s->assocRequestLength > 24) {
        const ULONG n = s->assocRequestLength - 24u;
        std::memcpy(record + at, s->assocRequestCopy + 24, n);
        wait_put32(record + 20, at);
        wait_put32(record + 24, n);
        at += n;
    }
    if (s->assocResponseCopy && s->assocResponseLength > 24) {
        const ULONG n = s->assocResponseLength - 24u;
        std::memcpy(record + at, s->assocResponseCopy + 24, n);
        wait_put32(record + 28, at);
        wait_put32(record + 32, n);
        at += n;
    }
    if (status == 0) {
        s->associationState = STA_ASSOC_ASSOCIATED;
        s->connectionState = STA_CONN_CONNECTED;
        e = nullptr;
    } else {
        s->associationState = STA_ASSOC_NONE;
        s->currentBssEntry = nullptr;
    }
    NdisReleaseSpinLock(&s->connectionLock);
    StaIndicateStatus(port, 0x40030003, nullptr, record, at);
    if (e) {
        wlan_scan_entry_lock(e);
        if (status != 5)
            ieee80211_scan_entry_set_assoc_cost(e, ieee80211_scan_entry_assoc_cost(e) + 2);
        ieee80211_scan_entry_set_assoc_state(e, 1);
        ieee80211_scan_entry_set_assoc_fail_flag(e, 1);
        wlan_scan_entry_unlock(e);
        wlan_scan_entry_remove_reference(e, __func__, __LINE__);
    }
}

void StaAssociationFailed(MP_PORT *port, ULONG status) { StaCompleteAssociationProcess(port, status); }

void StaIndicateAssociationStart(MP_PORT *port, ieee80211_scan_entry *entry)
{
    Sta11Port *s = wait_sp(port);
    UCHAR record[56] = {};
    record[0] = 0x80;
    record[1] = 1;
    record[2] = 56;
    std::memcpy(record + 4, ieee80211_scan_entry_macaddr(entry), 6);
    std::memcpy(record + 12, s->Settings.desiredSsid, STA_DOT11_SSID_SIZE);
    NdisAcquireSpinLock(&s->connectionLock);
    s->associationStartIndicated = 1;
    NdisReleaseSpinLock(&s->connectionLock);
    StaIndicateStatus(port, 0x40030002, nullptr, record, sizeof record);
}

void StaIndicateDisassociation(MP_PORT *port, const UCHAR mac[6], ULONG reason)
{
    UCHAR record[24] = {};
    record[0] = 0x80;
    record[1] = 1;
    record[2] = 24;
    std::memcpy(record + 4, mac, 6);
    wait_put32(record + 12, reason);
    StaIndicateStatus(port, 0x40030008, nullptr, record, sizeof record);
}

void StaResetConnection(MP_PORT *port, UCHAR, UCHAR, UCHAR)
{
    Sta11Port *s = wait_sp(port);
    NdisAcquireSpinLock(&s->connectionLock);
    s->connectionState = STA_CONN_NONE;
    s->associationState = STA_ASSOC_NONE;
    ieee80211_scan_entry *e = s->currentBssEntry;
    ieee80211_scan_entry *last = s->StaLastConnectionContext.entry;
    s->currentBssEntry = nullptr;
    s->StaLastConnectionContext.entry = nullptr;
    s->StaLastConnectionContext.lastConnectionKind = 0;
    NdisReleaseSpinLock(&s->connectionLock);
    if (port->Vap)
        wlan_mlme_cancel(port->Vap);
    if (e)
        wlan_scan_entry_remove_reference(e, __func__, __LINE__);
    if (last)
        wlan_scan_entry_remove_reference(last, __func__, __LINE__);
}

void StaResetRoamState(MP_PORT *port)
{
    Sta11Port *s = wait_sp(port);
    NdisAcquireSpinLock(&s->connectionLock);
    s->roamState = STA_ROAM_IDLE;
    s->roamStartTime = 0;
    NdisReleaseSpinLock(&s->connectionLock);
}

BOOLEAN StaIsLastConnectionHeld(MP_PORT *port)
{
    return wait_sp(port)->StaLastConnectionContext.lastConnectionKind == STA_LAST_CONN_HELD;
}

NDIS_STATUS StaConnectInfraRequest(MP_PORT *port)
{
    Sta11Port *s = wait_sp(port);
    NdisAcquireSpinLock(&s->connectionLock);
    if (s->connectionState != STA_CONN_NONE) {
        NdisReleaseSpinLock(&s->connectionLock);
        return STA_STATUS_CONNECT_BUSY;
    }
    s->associationState = STA_ASSOC_CHOOSING;
    s->connectionState = STA_CONN_CONNECTING;
    NdisReleaseSpinLock(&s->connectionLock);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11EnumerateAssociationInfoInfra(MP_PORT *, UCHAR *list, ULONG length)
{
    if (length < 16)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    std::memset(list + 4, 0, 8);
    return NDIS_STATUS_SUCCESS;
}
