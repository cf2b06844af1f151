// Least forms until control receive, the scan table's receive side,
// management sends, the access point's power-save accounting and the
// station's link monitor land: deauthentication and disassociation go out
// as bare frames, and a station's power-save bit is only noted.
#include <cstring>
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

constexpr UCHAR SUBTYPE_DISASSOC = 0xA0;
constexpr UCHAR SUBTYPE_DEAUTH = 0xC0;
constexpr ULONG MGMT_HDR = 24;

int send_reason_frame(ieee80211_node *ni, UCHAR subtype, USHORT reason)
{
    ieee80211com *ic = ni ? ni->ic : nullptr;
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!ic || !vap || !ic->ic_mgtstart)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, MGMT_HDR + 2);
    if (!frame)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    if (wbuf_set_pktlen(frame, MGMT_HDR + 2) != 0) {
        wbuf_free(frame);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    UCHAR *h = wbuf_header(frame);
    std::memset(h, 0, MGMT_HDR + 2);
    h[0] = subtype;
    std::memcpy(h + 4, ni->macaddr, 6);
    std::memcpy(h + 10, vap->vap_myaddr, 6);
    std::memcpy(h + 16, vap->vap_bss ? vap->vap_bss->bssid : vap->vap_myaddr, 6);
    h[MGMT_HDR] = static_cast<UCHAR>(reason);
    h[MGMT_HDR + 1] = static_cast<UCHAR>(reason >> 8);
    wbuf_set_node(frame, ieee80211_ref_node(ni));
    return ic->ic_mgtstart(ic, frame);
}

} // namespace

int ieee80211_recv_ctl(ieee80211_node *, wbuf *, ULONG, const ieee80211_rx_status *) { return 0; }

int ieee80211_send_deauth(ieee80211_node *ni, USHORT reason) { return send_reason_frame(ni, SUBTYPE_DEAUTH, reason); }
int ieee80211_send_disassoc(ieee80211_node *ni, USHORT reason)
{
    return send_reason_frame(ni, SUBTYPE_DISASSOC, reason);
}

void ieee80211_mlme_node_pwrsave(ieee80211_node *ni, int enable)
{
    const bool on = (wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) != 0;
    if (!ni->vap || on == (enable != 0))
        return;
    if (enable) {
        wlan_node_flags_set(ni, IEEE80211_NODE_PWR_MGT);
        ++ni->vap->vap_ps_sta;
    } else {
        wlan_node_flags_clear(ni, IEEE80211_NODE_PWR_MGT);
        if (ni->vap->vap_ps_sta)
            --ni->vap->vap_ps_sta;
    }
}

void ieee80211_mlme_reset_bmiss(ieee80211vap *) {}
