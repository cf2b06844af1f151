// Stand-ins until the MLME and the management send path land: a frame with
// a bare header, and MLME entries that take nothing over.
#include "umac/mgmtrx_wait.h"
#include <cstring>
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

wbuf *ieee80211_getmgtframe(ieee80211_node *ni, ULONG subtype, UCHAR **frm, int broadcast)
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
    h[0] = static_cast<UCHAR>(broadcast ? 0xD0 : subtype);
    if (broadcast)
        std::memset(h + 4, 0xFF, 6);
    else
        std::memcpy(h + 4, ni->macaddr, 6);
    std::memcpy(h + 10, vap->vap_myaddr, 6);
    std::memcpy(h + 16, ni->bssid, 6);
    *frm = h + HDR;
    return frame;
}

void ieee80211_mlme_sta_assocresp(ieee80211_node *, ULONG, USHORT, USHORT, USHORT, const UCHAR *, ULONG, wbuf *) {}
void ieee80211_mlme_recv_auth(ieee80211_node *, USHORT, USHORT, USHORT, const UCHAR *, ULONG, const UCHAR *, ULONG,
                              wbuf *)
{
}
void ieee80211_mlme_recv_disassoc(ieee80211_node *, USHORT) {}
