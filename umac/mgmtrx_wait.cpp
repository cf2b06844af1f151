// Stand-ins until the management send path's frame allocation and the
// beacon handlers land (delete this file then): a frame with a
// bare header, and a beacon handler that takes nothing.
#include <cstring>
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

wbuf *ieee80211_getmgtframe(ieee80211_node *ni, UCHAR subtype, UCHAR **frm, int bcast)
{
    constexpr ULONG HDR = 24;
    constexpr ULONG FRAME_MAX = 512; // the longest action frame built here fits
    ieee80211com *ic = ni ? ni->ic : nullptr;
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!ic || !vap || !frm)
        return nullptr;
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, FRAME_MAX);
    if (!frame)
        return nullptr;
    if (wbuf_set_pktlen(frame, FRAME_MAX) != 0) {
        wbuf_free(frame);
        return nullptr;
    }
    UCHAR *h = wbuf_header(frame);
    std::memset(h, 0, HDR);
    h[0] = bcast ? 0xD0 : subtype;
    if (bcast)
        std::memset(h + 4, 0xFF, 6);
    else
        std::memcpy(h + 4, ni->macaddr, 6);
    std::memcpy(h + 10, vap->vap_myaddr, 6);
    std::memcpy(h + 16, ni->bssid, 6);
    *frm = h + HDR;
    return frame;
}

void ieee80211_recv_beacon_sta(ieee80211_node *, wbuf *, ULONG, const ieee80211_rx_status *, ieee80211_scan_entry *)
{
}
void ieee80211_recv_beacon_ibss(ieee80211_node *, wbuf *, ULONG, const ieee80211_rx_status *, ieee80211_scan_entry *)
{
}
void ieee80211_recv_beacon_btamp(ieee80211_node *, wbuf *, ULONG, const ieee80211_rx_status *, ieee80211_scan_entry *)
{
}
