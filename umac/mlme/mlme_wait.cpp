// Stand-ins for what the MLME calls of the management send path, the
// element stores, the resource manager and the station link monitor, until
// they land (delete this file then).
#include <cstring>
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_mlme_sta.h"
#include "umac/resmgr/ieee80211_resmgr.h"

namespace {

// A management frame of header and body to the node, through the device.
int mlme_wait_send(ieee80211_node *ni, UCHAR subtype, const UCHAR *body, ULONG length, UCHAR fc1 = 0)
{
    constexpr ULONG HDR = 24;
    ieee80211com *ic = ni ? ni->ic : nullptr;
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!ic || !vap || !ic->ic_mgtstart || HDR + length > 2500)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, HDR + length);
    if (!frame)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    if (wbuf_set_pktlen(frame, HDR + length) != 0) {
        wbuf_free(frame);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    UCHAR *h = wbuf_header(frame);
    std::memset(h, 0, HDR);
    h[0] = subtype;
    h[1] = fc1;
    std::memcpy(h + 4, ni->macaddr, 6);
    std::memcpy(h + 10, vap->vap_myaddr, 6);
    std::memcpy(h + 16, ni->bssid, 6);
    if (length)
        std::memcpy(h + HDR, body, length);
    wbuf_set_node(frame, ieee80211_ref_node(ni));
    return ic->ic_mgtstart(ic, frame);
}

void mlme_wait_sta_timer_cb(PVOID, PVOID, PVOID, PVOID) {}

} // namespace

int ieee80211_send_auth(ieee80211_node *ni, USHORT seq, USHORT status, const UCHAR *challenge, ULONG challengeLen)
{
    if (!ni || !ni->vap || challengeLen > 253)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    UCHAR body[6 + 2 + 253];
    const USHORT algo = (ni->vap->vap_rsn.authmodes & (1u << IEEE80211_AUTH_SHARED)) ? 1 : 0;
    body[0] = static_cast<UCHAR>(algo);
    body[1] = 0;
    body[2] = static_cast<UCHAR>(seq);
    body[3] = static_cast<UCHAR>(seq >> 8);
    body[4] = static_cast<UCHAR>(status);
    body[5] = static_cast<UCHAR>(status >> 8);
    ULONG len = 6;
    if (challenge && challengeLen) {
        body[6] = 16;
        body[7] = static_cast<UCHAR>(challengeLen);
        std::memcpy(body + 8, challenge, challengeLen);
        len += 2 + challengeLen;
    }
    return mlme_wait_send(ni, 0xB0, body, len, seq == 3 ? 0x40 : 0);
}

int ieee80211_send_disassoc_cb(ieee80211_node *ni, USHORT reason, wbuf_complete_handler, PVOID)
{
    return ieee80211_send_disassoc(ni, reason);
}

int ieee80211_send_probereq(ieee80211_node *ni, const UCHAR *, const UCHAR *, const UCHAR *, const UCHAR *ssid,
                            ULONG ssidLen, const UCHAR *, ULONG)
{
    UCHAR body[2 + 32];
    if (ssidLen > 32)
        ssidLen = 32;
    body[0] = 0;
    body[1] = static_cast<UCHAR>(ssidLen);
    if (ssidLen)
        std::memcpy(body + 2, ssid, ssidLen);
    return mlme_wait_send(ni, 0x40, body, 2 + ssidLen);
}

int ieee80211_send_assocreq(ieee80211_node *ni, int reassoc, const UCHAR *curbssid)
{
    UCHAR body[10] = {};
    ULONG len = 4;
    if (reassoc && curbssid) {
        std::memcpy(body + 4, curbssid, 6);
        len = 10;
    }
    return mlme_wait_send(ni, reassoc ? 0x20 : 0x00, body, len);
}

void ieee80211_mlme_app_ie_vdetach(ieee80211vap *) {}

int ieee80211_vap_ht_allowed(ieee80211vap *) { return 1; }

int ieee80211_resmgr_vap_start(ieee80211_resmgr *rm, ieee80211vap *, ieee80211_channel *, ULONG, USHORT)
{
    return rm ? IEEE80211_E_PENDING : IEEE80211_E_INVAL;
}

void ieee80211_mlme_sta_vattach(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(vap->vap_ic->ic_osdev), &mlme->im_sta_timer,
                  mlme_wait_sta_timer_cb, vap);
    mlme->im_sta_period = mlme->im_sta_awake_period = 2048;
    mlme->im_requester_bitmap |= 1;
    std::strncpy(mlme->im_requester_names[0], "SCANNER", IEEE80211_MLME_REQUESTER_NAME - 1);
}

void ieee80211_mlme_sta_vdetach(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    OS_TIMER_CANCEL(&mlme->im_sta_timer);
}

void ieee80211_mlme_sta_timer_start(ieee80211vap *vap)
{
    ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap);
    if (mlme && !mlme->im_pause_mask)
        OS_TIMER_START(&mlme->im_sta_timer, mlme->im_sta_period);
}

void ieee80211_mlme_sta_timer_stop(ieee80211vap *vap)
{
    if (ieee80211_mlme_priv *mlme = ieee80211_vap_mlme(vap))
        OS_TIMER_CANCEL(&mlme->im_sta_timer);
}
