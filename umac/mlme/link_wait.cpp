// Stand-ins the link monitor calls until their owners land: the MLME block
// with its event callbacks and requesters, the probe request, and station
// power save's keep-alive and sleep mode.
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

int wlan_mlme_vattach(ieee80211vap *vap)
{
    if (vap->vap_mlme)
        return -1;
    auto *mlme = static_cast<ieee80211_mlme_priv *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, sizeof(ieee80211_mlme_priv), 0));
    if (!mlme)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    std::memset(static_cast<void *>(mlme), 0, sizeof *mlme);
    mlme->im_vap = vap;
    mlme->im_osdev = vap->vap_ic->ic_osdev;
    vap->vap_mlme = mlme;
    if (vap->vap_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_vattach(vap);
    return 0;
}

int wlan_mlme_vdetach(ieee80211vap *vap)
{
    if (!vap->vap_mlme)
        return -1;
    if (vap->vap_opmode == IEEE80211_M_STA)
        ieee80211_mlme_sta_vdetach(vap);
    OS_MEM_FREE(vap->vap_mlme);
    vap->vap_mlme = nullptr;
    return 0;
}

int wlan_mlme_is_connected(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    return mlme && mlme->im_connection_up ? 1 : 0;
}

int wlan_mlme_register_event_handler(ieee80211vap *vap, ieee80211_mlme_event_handler fn, PVOID arg)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return IEEE80211_E_INVAL;
    for (int i = 0; i < IEEE80211_MLME_MAX_EVENT_HANDLERS; ++i)
        if (!mlme->im_event_handlers[i]) {
            mlme->im_event_handlers[i] = fn;
            mlme->im_event_args[i] = arg;
            return 0;
        }
    return IEEE80211_E_NOMEM;
}

int wlan_mlme_unregister_event_handler(ieee80211vap *vap, ieee80211_mlme_event_handler fn, PVOID arg)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    for (int i = 0; mlme && i < IEEE80211_MLME_MAX_EVENT_HANDLERS; ++i)
        if (mlme->im_event_handlers[i] == fn && mlme->im_event_args[i] == arg) {
            mlme->im_event_handlers[i] = nullptr;
            mlme->im_event_args[i] = nullptr;
            return 0;
        }
    return IEEE80211_E_INVAL;
}

void ieee80211_mlme_deliver_event(ieee80211_mlme_priv *mlme, const ieee80211_mlme_event *event)
{
    for (int i = 0; i < IEEE80211_MLME_MAX_EVENT_HANDLERS; ++i)
        if (mlme->im_event_handlers[i])
            mlme->im_event_handlers[i](mlme->im_vap, event, mlme->im_event_args[i]);
}

namespace {
bool link_wait_valid_id(ULONG id) { return (id & 0xFFFFFF00u) == IEEE80211_MLME_REQUESTER_BASE && (id & 0xFF) <= 3; }
} // namespace

int wlan_mlme_pause_sta_timer(ieee80211vap *vap, IEEE80211_MLME_REQUESTER id)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || !link_wait_valid_id(id))
        return IEEE80211_E_INVAL;
    const ULONG bit = 1u << (id & 0xFF);
    qfw_os_spin_lock(&vap->vap_lock);
    if (!(mlme->im_pause_mask & bit)) {
        const bool was_empty = mlme->im_pause_mask == 0;
        mlme->im_pause_mask |= bit;
        if (was_empty)
            ieee80211_mlme_sta_timer_stop(vap);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return 0;
}

int wlan_mlme_resume_sta_timer(ieee80211vap *vap, IEEE80211_MLME_REQUESTER id)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme || !link_wait_valid_id(id))
        return IEEE80211_E_INVAL;
    const ULONG bit = 1u << (id & 0xFF);
    qfw_os_spin_lock(&vap->vap_lock);
    if (mlme->im_pause_mask & bit) {
        mlme->im_pause_mask &= ~bit;
        if (!mlme->im_pause_mask)
            ieee80211_mlme_sta_timer_start(vap);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return 0;
}

IEEE80211_MLME_REQUESTER wlan_mlme_register_requester(ieee80211vap *vap, const char *name)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (!mlme)
        return 0;
    IEEE80211_MLME_REQUESTER id = 0;
    qfw_os_spin_lock(&vap->vap_lock);
    for (ULONG slot = 1; slot < IEEE80211_MLME_MAX_REQUESTERS && !id; ++slot)
        if (!(mlme->im_requester_bitmap & (1u << slot))) {
            mlme->im_requester_bitmap |= 1u << slot;
            std::strncpy(mlme->im_requester_names[slot], name ? name : "", IEEE80211_MLME_REQUESTER_NAME - 1);
            id = IEEE80211_MLME_REQUESTER_BASE | slot;
        }
    qfw_os_spin_unlock(&vap->vap_lock);
    return id;
}

// A bare probe request (no elements but the SSID) straight to the device.
int ieee80211_send_probereq(ieee80211_node *ni, const UCHAR sa[6], const UCHAR da[6], const UCHAR bssid[6],
                            const UCHAR *ssid, ULONG ssidLen, const UCHAR *, ULONG)
{
    ieee80211com *ic = ni ? ni->ic : nullptr;
    if (!ic || !ic->ic_mgtstart || ssidLen > 32)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    const ULONG len = 24 + 2 + ssidLen;
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, len);
    if (!frame || wbuf_set_pktlen(frame, len) != 0) {
        if (frame)
            wbuf_free(frame);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    UCHAR *h = wbuf_header(frame);
    std::memset(h, 0, len);
    h[0] = 0x40;
    std::memcpy(h + 4, da, 6);
    std::memcpy(h + 10, sa, 6);
    std::memcpy(h + 16, bssid, 6);
    h[25] = static_cast<UCHAR>(ssidLen);
    if (ssidLen)
        std::memcpy(h + 26, ssid, ssidLen);
    wbuf_set_node(frame, ieee80211_ref_node(ni));
    return ic->ic_mgtstart(ic, frame);
}

// Power save is never enabled here.
int ieee80211_sta_power_send_keepalive(ieee80211_sta_power *) { return IEEE80211_E_INVAL; }
// Station power save on (device flag 0x800) stands for sleep mode 1.
ULONG wlan_sta_power_get_mode(ieee80211vap *vap) { return (vap->vap_ic->ic_flags & 0x800) ? 1 : 0; }
