// Received frames entering a vap, in their least form: a data frame of a
// station's access point is checked, stripped of its QoS control field and
// handed to the owning port; action frames go to the action input; other
// frames end here until the management input, decryption and reassembly
// grow in.
#include "umac/ieee80211_input.h"
#include <cstring>
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_action.h"

namespace {

constexpr UCHAR FC0_TYPE_MASK = 0x0C;
constexpr UCHAR FC0_TYPE_DATA = 0x08;
constexpr UCHAR FC0_TYPE_MGT = 0x00;
constexpr UCHAR FC0_SUBTYPE_ACTION = 0xD0;
constexpr UCHAR FC0_QOS = 0x80;
constexpr UCHAR FC0_NODATA = 0x40;
constexpr UCHAR FC1_DIR_MASK = 0x03;
constexpr UCHAR FC1_FROMDS = 0x02;
constexpr UCHAR FC1_PROTECTED = 0x40;
constexpr UCHAR FC1_ORDER = 0x80;
constexpr ULONG MIN_HDR = 24;

int discard(ieee80211vap *vap, wbuf *frame)
{
    if (vap)
        ++vap->vap_stats.is_rx_discard;
    wbuf_free(frame);
    return -1;
}

// Native 802.11 form for the port: the QoS control field (and an HT
// control field behind it) leaves, the TID stays with the buffer.
void decap_80211(wbuf *frame)
{
    UCHAR *hdr = wbuf_header(frame);
    if (!(hdr[0] & FC0_QOS))
        return;
    const ULONG base = (hdr[1] & FC1_DIR_MASK) == 0x03 ? 30 : 24;
    const ULONG cut = (hdr[1] & FC1_ORDER) ? 6 : 2;
    frame->tid = static_cast<UCHAR>(hdr[base] & 0x0F);
    std::memmove(hdr + cut, hdr, base);
    wbuf_pull(frame, cut);
    hdr = wbuf_header(frame);
    hdr[0] &= static_cast<UCHAR>(~FC0_QOS);
    hdr[1] &= static_cast<UCHAR>(~FC1_ORDER);
}

} // namespace

int ieee80211_input(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs)
{
    if (!frame)
        return -1;
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || wbuf_get_pktlen(frame) < MIN_HDR)
        return discard(vap, frame);
    const UCHAR *hdr = wbuf_header(frame);
    if ((hdr[0] & FC0_TYPE_MASK) == FC0_TYPE_MGT && (hdr[0] & 0xF0) == FC0_SUBTYPE_ACTION) {
        ieee80211_recv_action(ni, frame, FC0_SUBTYPE_ACTION, rs);
        wbuf_free(frame);
        return FC0_TYPE_MGT;
    }
    if ((hdr[0] & FC0_TYPE_MASK) != FC0_TYPE_DATA || !ieee80211_vap_is_active(vap))
        return discard(vap, frame);
    // The whole header, QoS and HT control included, is held before any
    // field behind the addresses is read.
    if (wbuf_get_pktlen(frame) < ieee80211_hdrsize(hdr))
        return discard(vap, frame);
    if (vap->vap_opmode != IEEE80211_M_STA || (hdr[1] & FC1_DIR_MASK) != FC1_FROMDS)
        return discard(vap, frame);
    // No receive key yet: a protected frame cannot be read.
    if (hdr[1] & FC1_PROTECTED)
        return discard(vap, frame);
    const ULONG subtype = hdr[0] & 0xF0;
    if (subtype & FC0_NODATA) {
        wbuf_free(frame);
        return FC0_TYPE_DATA;
    }
    if (ni != vap->vap_bss && !(wlan_node_flags(ni) & IEEE80211_NODE_AUTH))
        return discard(vap, frame);
    decap_80211(frame);
    const auto rx = vap->vap_os_events ? reinterpret_cast<wlan_port_rx_fn>(vap->vap_os_events->slots[0]) : nullptr;
    if (!rx)
        return discard(vap, frame);
    rx(vap->vap_os_owner, frame, FC0_TYPE_DATA, subtype, rs);
    return FC0_TYPE_DATA;
}

int ieee80211_input_all(ieee80211com *, wbuf *frame, const ieee80211_rx_status *)
{
    // Frames of unknown senders (beacons, probe responses) wait for the
    // management input; nothing takes them yet.
    if (frame)
        wbuf_free(frame);
    return 0;
}

int ieee80211_input_monitor(ieee80211com *ic, wbuf *frame, const ieee80211_rx_status *rs)
{
    if (!frame)
        return -1;
    for (ieee80211vap *vap = ic ? ic->ic_vaps : nullptr; vap; vap = vap->vap_next) {
        if (vap->vap_opmode != IEEE80211_M_MONITOR || !vap->vap_os_events || !vap->vap_os_events->slots[2])
            continue;
        reinterpret_cast<wlan_port_monitor_fn>(vap->vap_os_events->slots[2])(vap->vap_os_owner, frame, rs);
        return 0;
    }
    wbuf_free(frame);
    return -1;
}
