// Frame handling and MLME: the periodic work of the device.
#include "umac/mlme/ieee80211_mlme.h"

// Vaps have no link monitor until frame handling comes; the device's
// timer already calls it at its place.
void ieee80211_vap_periodic_check(ieee80211com *, ieee80211vap *) {}

// ---- Least forms until frame handling, MLME and power save land -----------
#include <cstring>
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "os/win_nwf/include/wbuf.h"

void ieee80211_mlme_sta_check_all_vaps(ieee80211com *) {}
void ieee80211_mlme_indicate_sta_vaps(ieee80211com *) {}
void ieee80211_sta_power_event_last_mcast(ieee80211vap *) {}
int ieee80211_send_bar(ieee80211_node *, ULONG, ULONG) { return 1; }
void ieee80211_notify_tx_drained(ieee80211com *) {}

void ieee80211_prepare_qosnulldata(ieee80211_node *ni, wbuf *frame, ULONG ac)
{
    if (!ni || !frame || !frame->data)
        return;
    UCHAR *h = frame->data;
    std::memset(h, 0, 26);
    h[0] = 0xC8;                                  // QoS null
    h[1] = 0x02;                                  // from DS
    std::memcpy(h + 4, ni->macaddr, 6);
    if (ni->ic)
        std::memcpy(h + 10, ni->ic->ic_myaddr, 6);
    std::memcpy(h + 16, ni->ic ? ni->ic->ic_myaddr : ni->macaddr, 6);
    static const UCHAR ac_tid[4] = {0, 1, 5, 7};  // best effort, background, video, voice
    h[24] = ac_tid[ac & 3];
}

// An action frame to the node with the caller's body, sent at once: no
// power save, pause or send filter stands in the way yet.
int ieee80211_send_action_body(ieee80211_node *ni, const UCHAR *body, ULONG length)
{
    constexpr ULONG HDR = 24;
    constexpr ULONG FRAME_MAX = 2500;
    constexpr USHORT NONQOS = 16;
    ieee80211com *ic = ni ? ni->ic : nullptr;
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!ic || !vap || !ic->ic_mgtstart || !body || HDR + length >= FRAME_MAX)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, HDR + length);
    if (!frame)
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    // The length first: setting it moves the data to the buffer's start.
    if (wbuf_set_pktlen(frame, HDR + length) != 0) {
        wbuf_free(frame);
        return static_cast<int>(STATUS_INSUFFICIENT_RESOURCES);
    }
    UCHAR *h = wbuf_header(frame);
    std::memset(h, 0, HDR);
    h[0] = 0xD0;
    std::memcpy(h + 4, ni->macaddr, 6);
    std::memcpy(h + 10, vap->vap_myaddr, 6);
    std::memcpy(h + 16, ni->bssid, 6);
    // Management frames use sequence numbers 256 and up.
    if ((ni->txseqs[NONQOS] & 0xFFF) < 256)
        ni->txseqs[NONQOS] = 256;
    const USHORT sc = static_cast<USHORT>(ni->txseqs[NONQOS] << 4);
    ni->txseqs[NONQOS]++;
    h[22] = static_cast<UCHAR>(sc);
    h[23] = static_cast<UCHAR>(sc >> 8);
    std::memcpy(h + HDR, body, length);
    wbuf_set_node(frame, ieee80211_ref_node(ni));
    return ic->ic_mgtstart(ic, frame);
}

// The lower MAC keeps one CF-End frame and sends it itself after a received
// aggregate: it asks for it once, at transmit set-up.
wbuf *ieee80211_alloc_cfend(ieee80211com *ic)
{
    constexpr ULONG CFEND_LEN = 16;
    if (!ic)
        return nullptr;
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX_10, CFEND_LEN);
    if (!frame)
        return nullptr;
    UCHAR *p = wbuf_append(frame, CFEND_LEN);
    if (!p) {
        wbuf_free(frame);
        return nullptr;
    }
    std::memset(p, 0, CFEND_LEN);
    p[0] = 0xE4;
    std::memset(p + 4, 0xFF, 6);
    std::memcpy(p + 10, ic->ic_hwaddr, 6);
    return frame;
}
