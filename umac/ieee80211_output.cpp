// Data frames leaving a vap, in their least form: a native 802.11 frame of
// a station is given its node, access category and EAPOL mark, handed to
// the port's transmit slot, and completed with QoS control and sequence
// number for the glue. Protection, power-save holding and A-MSDU staging
// grow here later.
#include "umac/ieee80211_output.h"
#include <algorithm>
#include <cstring>
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

constexpr UCHAR LLC_EAPOL[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
constexpr UCHAR FC0_TYPE_MASK = 0x0C;
constexpr UCHAR FC0_TYPE_DATA = 0x08;
constexpr UCHAR FC0_QOS = 0x80;
constexpr UCHAR FC1_DSTODS = 0x03;
constexpr USHORT SEQ_NONQOS_FLOOR = 256;
constexpr int TID_NONQOS = 16;
// The longest 802.11 data header (four addresses, QoS and HT control) and
// the LLC/SNAP header behind it.
constexpr ULONG HEAD_PEEK = 36 + 8;

bool is_data(const UCHAR *hdr) { return (hdr[0] & FC0_TYPE_MASK) == FC0_TYPE_DATA; }
ULONG base_hdrsize(const UCHAR *hdr) { return (hdr[1] & FC1_DSTODS) == FC1_DSTODS ? 30 : 24; }

int drop(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame)
{
    if (vap)
        ++vap->vap_stats.is_tx_discard;
    if (ni)
        ieee80211_free_node(ni);
    frame->status |= WBUF_STATUS_FAILED;
    wbuf_complete(frame);
    return static_cast<int>(STATUS_UNSUCCESSFUL);
}

wbuf *encap_drop(wbuf *frame)
{
    const ieee80211_tx_status st{IEEE80211_TX_STATUS_FAILED, 0};
    ieee80211_complete_wbuf(frame, &st);
    return nullptr;
}

} // namespace

ULONG ieee80211_tid_to_ac(ULONG tid)
{
    static const UCHAR ac[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    return ac[tid & 7];
}

BOOLEAN ieee80211_is_eapol_frame(const UCHAR *frame, ULONG len)
{
    if (!frame || len < 24 || !is_data(frame))
        return FALSE;
    const ULONG hdr = ieee80211_anyhdrsize(frame);
    return len >= hdr + sizeof LLC_EAPOL && std::memcmp(frame + hdr, LLC_EAPOL, sizeof LLC_EAPOL) == 0 ? TRUE
                                                                                                        : FALSE;
}

int ieee80211_vap_send(ieee80211vap *vap, wbuf *frame)
{
    if (!frame)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    if (!vap)
        return drop(nullptr, nullptr, frame);
    UCHAR head[HEAD_PEEK];
    const ULONG held = wbuf_copydata(frame, 0, std::min<ULONG>(wbuf_get_pktlen(frame), sizeof head), head);
    if (held < 24)
        return drop(vap, nullptr, frame);
    ieee80211_node *ni = ieee80211_find_txnode(vap, head + 4);
    if (!ni)
        return drop(vap, nullptr, frame);
    const bool data = is_data(head);
    if (data && !ieee80211_vap_is_active(vap))
        return drop(vap, ni, frame);
    const bool eapol = ieee80211_is_eapol_frame(head, held);
    if (eapol)
        wbuf_mark_eapol(frame);
    if (data && ni != vap->vap_bss && !(wlan_node_flags(ni) & IEEE80211_NODE_AUTH) && !eapol)
        return drop(vap, ni, frame);
    // Classification: EAPOL at the highest priority, other frames at the
    // sender's; a peer without QoS gets one sequence space.
    ULONG tid = eapol ? 7 : wbuf_get_user_priority(frame);
    if (!(wlan_node_flags(ni) & (IEEE80211_NODE_QOS | IEEE80211_NODE_HT)))
        tid = 0;
    frame->tid = static_cast<UCHAR>(tid);
    wbuf_set_node(frame, ni);
    const auto tx = vap->vap_os_events ? reinterpret_cast<wlan_port_tx_fn>(vap->vap_os_events->slots[3]) : nullptr;
    if (!tx) {
        wbuf_set_node(frame, nullptr);
        return drop(vap, ni, frame);
    }
    return tx(vap->vap_os_owner, frame);
}

wbuf *ieee80211_encap(ieee80211_node *ni, wbuf *frame)
{
    if (!frame)
        return nullptr;
    if (!ni || wbuf_get_pktlen(frame) < 24)
        return encap_drop(frame);
    UCHAR *hdr = wbuf_header(frame);
    if (!is_data(hdr))
        return frame;
    const ULONG base = base_hdrsize(hdr);
    if (wbuf_get_pktlen(frame) < base)
        return encap_drop(frame);
    const bool qos = (wlan_node_flags(ni) & (IEEE80211_NODE_QOS | IEEE80211_NODE_HT)) != 0;
    USHORT seq;
    if ((hdr[0] & FC0_QOS) || qos) {
        if (!(hdr[0] & FC0_QOS)) {
            // The QoS control field goes between the header and the body.
            if (wbuf_headroom(frame) < 2 || !wbuf_push_via_ops(frame, 2))
                return encap_drop(frame);
            UCHAR *moved = wbuf_header(frame);
            std::memmove(moved, moved + 2, base);
            hdr = moved;
            hdr[0] |= FC0_QOS;
        } else if (wbuf_get_pktlen(frame) < base + 2) {
            return encap_drop(frame);
        }
        const ULONG tid = frame->tid & 0x0F;
        const ieee80211com *ic = ni->ic;
        UCHAR qc = static_cast<UCHAR>(tid);
        if (ic && ic->ic_wme.wme_chan_params[wbuf_get_ac(frame)].noackpolicy)
            qc |= 0x20;
        hdr[base] = qc;
        hdr[base + 1] = 0;
        seq = ni->txseqs[tid]++;
    } else {
        if ((ni->txseqs[TID_NONQOS] & 0xFFF) < SEQ_NONQOS_FLOOR)
            ni->txseqs[TID_NONQOS] = SEQ_NONQOS_FLOOR;
        seq = ni->txseqs[TID_NONQOS]++;
    }
    const USHORT sc = static_cast<USHORT>(seq << 4);
    hdr[22] = static_cast<UCHAR>(sc & 0xFF);
    hdr[23] = static_cast<UCHAR>(sc >> 8);
    // A device that pads headers to 4 bytes finds the body, the cipher
    // header and the on-air length behind the padded header; the target
    // drops the pad on the air.
    ieee80211com *ic = ni->ic;
    const ULONG size = ieee80211_anyhdrsize(hdr);
    const ULONG pad = ic ? ieee80211_anyhdrspace(ic, hdr) - size : 0;
    if (pad && wbuf_get_pktlen(frame) >= size) {
        if (wbuf_headroom(frame) < pad || !wbuf_push_via_ops(frame, pad))
            return encap_drop(frame);
        UCHAR *moved = wbuf_header(frame);
        std::memmove(moved, moved + pad, size);
        std::memset(moved + size, 0, pad);
    }
    return frame;
}
