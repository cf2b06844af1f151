// Transmit encapsulation: an Ethernet frame becomes an 802.11 frame, a
// native frame is completed; both get their key decision, QoS and HT
// Control fields, sequence number and node counters. Also the A-MSDU
// subframe builders the staging uses.
#include <algorithm>
#include <cstring>
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_txbf.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

constexpr UCHAR FC0_TYPE_MASK = 0x0C;
constexpr UCHAR FC0_TYPE_DATA = 0x08;
constexpr UCHAR FC0_QOS = 0x80;
constexpr UCHAR FC1_DS_MASK = 0x03;
constexpr UCHAR FC1_FROMDS = 0x02;
constexpr UCHAR FC1_PWRMGT = 0x10;
constexpr UCHAR FC1_MOREDATA = 0x20;
constexpr UCHAR FC1_PROTECTED = 0x40;
constexpr USHORT SEQ_NONQOS_FLOOR = 256;
// Frames without QoS have their own sequence counter behind those of TIDs 0 to 15, so ni->txseqs
// needs 17 entries.
constexpr int TID_NONQOS = 16;
constexpr ULONG TID_COUNT = 17;
constexpr ULONG ETHER_HDR_LEN = 14;
constexpr ULONG LLC_SNAP_LEN = 8;
constexpr USHORT ETHERTYPE_MIN = 0x0600;
constexpr USHORT ETHERTYPE_IPV4 = 0x0800;
constexpr USHORT ETHERTYPE_EAPOL = 0x888E;
constexpr USHORT ETHERTYPE_WAI = 0x88B4;
constexpr USHORT ETHERTYPE_AARP = 0x80F3;
constexpr USHORT ETHERTYPE_IPX = 0x8137;
constexpr UCHAR IPPROTO_TCP_NUM = 6;
constexpr ULONG SAFE_MODE_PARAM = 18;
constexpr ULONG NATIVE_TX_PARAM = 22;
constexpr ULONG WDS_PARAM = 29;
constexpr ULONG VAPF_EXT_WDS_KEY = 0x40000000;
constexpr ULONG VAPF_SLEEPING = 0x100;
constexpr ULONG COPY_MODE_ALL = 2;

ULONG round4(ULONG n) { return (n + 3) & ~3u; }
bool is_group(const UCHAR *a) { return (a[0] & 1) != 0; }
bool is_data(const UCHAR *hdr) { return (hdr[0] & FC0_TYPE_MASK) == FC0_TYPE_DATA; }
// A key slot counts as usable only once a cipher other than NONE is set in it; a slot that merely
// exists must not make a frame look encryptable.
bool key_has_cipher(const ieee80211_key *k)
{
    return k && k->key_cipher && k->key_cipher->cipher_index != IEEE80211_CIPHER_NONE;
}
bool pad_mode(const ieee80211com *ic) { return ic && (ic->ic_flags & IEEE80211_F_DATAPAD); }
// An HT peer gets QoS frames even when its QoS flag is not set.
bool qos_node(const ieee80211_node *ni)
{
    return (wlan_node_flags(ni) & IEEE80211_NODE_QOS) || ieee80211_node_is_ht(ni);
}

// A dropped frame and every buffer chained behind it end as failed.
wbuf *encap_drop(wbuf *frame)
{
    const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
    while (frame) {
        // The link is read and cleared before completion, because the buffer must not be touched
        // once it has been completed.
        wbuf *next = frame->next;
        frame->next = nullptr;
        ieee80211_complete_wbuf(frame, &failed);
        frame = next;
    }
    // The null result lets callers end with return encap_drop(frame): the frame is gone and null
    // tells their own caller so.
    return nullptr;
}

// Pushes n bytes in front and moves the first keep bytes (the header) to
// the new start; the n bytes behind them are zeroed. False when there is no room.
bool insert_after_header(wbuf *frame, ULONG keep, ULONG n)
{
    if (!n)
        return true;
    if (wbuf_headroom(frame) < n || !qfw_nbuf_push_head(frame, n))
        return false;
    UCHAR *p = wbuf_header(frame);
    // Source and target overlap, so this has to be memmove. With keep 24 and n 2, bytes 2 to 25
    // move to 0 to 23, and bytes 24 and 25 become the zeroed gap.
    std::memmove(p, p + n, keep);
    std::memset(p + keep, 0, n);
    return true;
}

// Turns an ad hoc header (destination, source, BSSID) into the one an AP sends: FromDS is set and
// addresses 2 and 3 change places, giving destination, BSSID, source.
void ieee80211_ibss_ap_tx_fixup(UCHAR *hdr)
{
    hdr[1] = static_cast<UCHAR>((hdr[1] & ~FC1_DS_MASK) | FC1_FROMDS);
    UCHAR t[6];
    std::memcpy(t, hdr + 10, 6);
    std::memcpy(hdr + 10, hdr + 16, 6);
    std::memcpy(hdr + 16, t, 6);
}

// reservedHtc: the header already holds an HT Control field (built here).
wbuf *ieee80211_encap_80211(ieee80211_node *ni, wbuf *frame, bool reservedHtc)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    if (wbuf_get_pktlen(frame) < 24)
        return encap_drop(frame);
    if (ic && ic->ic_param47 == COPY_MODE_ALL && !(frame->flags & WBUF_FLAG_TX_COPY) && frame->type != WBUF_COALESCE) {
        // A failed copy is not an error: the frame goes from its own buffer.
        if (wbuf *copy = wbuf_copy_tx(nullptr, ic->ic_osdev, frame)) {
            copy->tid = frame->tid;
            // The copy is marked as one, so the test above does not copy it again if it comes back
            // through here.
            copy->flags |= (frame->flags & ~WBUF_FLAG_TX_COPY) | WBUF_FLAG_TX_COPY;
            wbuf_set_exempt_class(copy, wbuf_get_exempt_class(frame));
            wbuf_set_node(copy, wbuf_get_node(frame));
            // The node moves to the copy, so the two buffers do not both name it. From here on
            // only the copy is worked on.
            wbuf_set_node(frame, nullptr);
            frame = copy;
        }
    }
    // Read after the possible copy: a pointer taken earlier would still point into the original
    // buffer.
    UCHAR *hdr = wbuf_header(frame);
    const bool fourAddr = (hdr[1] & FC1_DS_MASK) == FC1_DS_MASK;
    const ULONG base = fourAddr ? 30 : 24;
    if (wbuf_get_pktlen(frame) < base)
        return encap_drop(frame);
    const bool data = is_data(hdr);
    const bool native = wlan_get_param(vap, NATIVE_TX_PARAM) != 0;
    if (data && ic && ic->ic_adhoc_ap_mode && !(hdr[1] & FC1_DS_MASK))
        ieee80211_ibss_ap_tx_fixup(hdr);
    // This tests the receiver address, not the final destination: a station's broadcast sent
    // through its AP has the AP in address 1 and counts as unicast here.
    const bool group = is_group(hdr + 4);

    // Protection.
    if (data && (vap->vap_ic_flags & IEEE80211_F_PRIVACY) && !wlan_get_param(vap, SAFE_MODE_PARAM)) {
        // The node's own key comes first for unicast frames, for everything a station sends, and
        // for WDS vaps with the flag set. Otherwise, as for an AP's group frames, the vap's
        // default transmit key is used if its index is valid and it has a cipher.
        const bool wdsKey = vap->vap_opmode == IEEE80211_M_WDS && (vap->vap_ic_flags_ext & VAPF_EXT_WDS_KEY);
        const ieee80211_key *key = nullptr;
        bool nodeKey = false;
        if ((vap->vap_opmode == IEEE80211_M_STA || !group || wdsKey) && key_has_cipher(&ni->ucast_key)) {
            key = &ni->ucast_key;
            nodeKey = true;
        } else if (vap->vap_def_txkey < IEEE80211_WEP_NKID && key_has_cipher(&vap->vap_nw_keys[vap->vap_def_txkey])) {
            key = &vap->vap_nw_keys[vap->vap_def_txkey];
        }
        bool encrypt;
        // With NO_UCAST_KEY only the node's own key leads to encryption; a default key alone does
        // not. Key handshake frames can thus go out before the pairwise key is there and are
        // protected afterwards.
        switch (wbuf_get_exempt_class(frame)) {
        case IEEE80211_EXEMPT_ALWAYS: encrypt = false; break;
        case IEEE80211_EXEMPT_NO_UCAST_KEY: encrypt = nodeKey; break;
        default: encrypt = true; break;
        }
        if (encrypt && !key) {
            // Nothing that must be protected leaves in the clear, group
            // frames before the group key included.
            ++vap->vap_crypto_stats.cs_tx_nodefkey;
            return encap_drop(frame);
        }
        if (encrypt)
            hdr[1] |= FC1_PROTECTED;
        else
            hdr[1] &= static_cast<UCHAR>(~FC1_PROTECTED);
    }

    const bool htc = data && ieee80211_txbf_htc_wanted(ni);
    // hs counts the header bytes already present, insert those still to be added behind them, and
    // pad the alignment bytes that already follow the header.
    ULONG hs = base;
    ULONG insert = 0;
    ULONG pad = 0;
    bool qos = false;
    if (data && (hdr[0] & FC0_QOS)) {
        qos = true;
        hs = base + 2;
        // The Ethernet path has already left room for HT Control, so it counts as part of the
        // header; a native QoS frame still needs the 4 bytes inserted.
        if (htc) {
            if (reservedHtc)
                hs += 4;
            else
                insert = 4;
        }
        if (wbuf_get_pktlen(frame) < hs)
            return encap_drop(frame);
        // In pad mode a frame that arrives with a QoS header is taken to be padded already: 26
        // header bytes are followed by 2 pad bytes.
        if (pad_mode(ic))
            pad = round4(hs) - hs;
    } else if (data && qos_node(ni)) {
        qos = true;
        insert = 2 + (htc ? 4 : 0);
    } else if (data && fourAddr && native && pad_mode(ic)) {
        insert = 32 - 30;
    }
    // In this mode the frame leaves here without inserted fields, a new sequence number or an
    // update of the node counters.
    if (wlan_get_param(vap, SAFE_MODE_PARAM))
        return frame;
    if (pad_mode(ic)) {
        // The gap must also bring the whole header to a multiple of 4. A 24-byte header gaining
        // QoS needs 28 - 24 = 4 bytes, 2 for QoS and 2 of padding. A padded 26-byte header gaining
        // HT Control needs 32 - 26 - 2 = 4, and one gaining nothing needs 28 - 26 - 2 = 0.
        const LONG n = static_cast<LONG>(round4(hs + insert)) - static_cast<LONG>(hs) - static_cast<LONG>(pad);
        insert = n > 0 ? static_cast<ULONG>(n) : 0;
    }
    if (!insert_after_header(frame, hs, insert))
        return encap_drop(frame);
    // The insertion may have moved the start of the frame, so the old header pointer is stale.
    hdr = wbuf_header(frame);

    if (qos) {
        // The TID indexes txseqs, so larger values are wrapped into range: 17 becomes 0.
        ULONG tid = frame->tid;
        if (tid >= TID_COUNT)
            tid %= TID_COUNT;
        const ieee80211_tsp_handler_table *tsp = vap->vap_tsp_handlers;
        // Admission is asked before a sequence number is taken, so a refused frame leaves no gap
        // in the TID's numbering.
        if (tsp && tsp->slots[6] && !reinterpret_cast<ieee80211_tsp_admit_fn>(tsp->slots[6])(vap->vap_tsp_arg, tid))
            return encap_drop(frame);
        // QoS Control, first byte: the TID in the low 4 bits, 0x20 for the No Ack policy, 0x80
        // when the body is an A-MSDU. It replaces whatever a native frame carried there.
        UCHAR qc = static_cast<UCHAR>(tid & 0x0F);
        if (ic && ic->ic_wme.wme_chan_params[wbuf_get_ac(frame)].noackpolicy)
            qc |= 0x20;
        if (frame->flags & WBUF_FLAG_AMSDU_STAGED)
            qc |= 0x80;
        hdr[base] = qc;
        hdr[base + 1] = 0;
        hdr[0] |= FC0_QOS;
        // The number sits above the 4 fragment bits, low byte first: counter 0x123 gives 0x1230,
        // stored as 0x30, 0x12. The cast drops the higher counter bits, so numbers wrap after
        // 4095.
        const USHORT sc = static_cast<USHORT>(ni->txseqs[tid]++ << 4);
        hdr[22] = static_cast<UCHAR>(sc & 0xFF);
        hdr[23] = static_cast<UCHAR>(sc >> 8);
        if (tsp && tsp->slots[5])
            reinterpret_cast<ieee80211_tsp_notify_fn>(tsp->slots[5])(vap->vap_tsp_arg, 1, tid);
        if (htc)
            ieee80211_txbf_fill_htc(ic, ni, frame, fourAddr ? 1 : 0);
    } else if (data) {
        // Non-QoS numbers stay within 256 to 4095: after 4095 the counter is 4096, whose low 12
        // bits are 0, so it is set back to 256.
        if ((ni->txseqs[TID_NONQOS] & 0xFFF) < SEQ_NONQOS_FLOOR)
            ni->txseqs[TID_NONQOS] = SEQ_NONQOS_FLOOR;
        const USHORT sc = static_cast<USHORT>(ni->txseqs[TID_NONQOS]++ << 4);
        hdr[22] = static_cast<UCHAR>(sc & 0xFF);
        hdr[23] = static_cast<UCHAR>(sc >> 8);
    }
    if (vap->vap_opmode == IEEE80211_M_STA && !group && (vap->vap_flags & VAPF_SLEEPING)) {
        hdr[1] |= FC1_PWRMGT;
        frame->flags |= WBUF_FLAG_PWRSAV;
    }
    __atomic_fetch_add(&ni->tx_frames, 1u, __ATOMIC_RELAXED); // the peer list reads it
    if (group)
        ++ni->tx_mcast;
    else
        ++ni->tx_ucast;
    const ULONG size = ieee80211_anyhdrsize(hdr);
    const ULONG len = wbuf_get_pktlen(frame);
    // Counts payload only, without the header and the 8 LLC/SNAP bytes: a 134-byte frame with a
    // header size of 26 adds 100. The test keeps a shorter frame from wrapping the unsigned
    // subtraction.
    if (len > size + 8)
        ni->tx_bytes += len - size - 8;
    return frame;
}

// Replaces the Ethernet header with an 802.11 header that already has room for QoS, HT Control and
// padding, then leaves protection, numbering and counters to ieee80211_encap_80211. The Ethernet
// header is copied out first because the new header and LLC/SNAP overwrite it.
wbuf *ieee80211_encap_8023(ieee80211_node *ni, wbuf *frame)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    UCHAR eh[ETHER_HDR_LEN];
    // A frame without a whole Ethernet header has nothing to encapsulate.
    if (wbuf_get_pktlen(frame) < ETHER_HDR_LEN || wbuf_copydata(frame, 0, ETHER_HDR_LEN, eh) != ETHER_HDR_LEN) {
        DbgPrint("no ethernet header!\n");
        return encap_drop(frame);
    }
    const UCHAR *dst = eh, *src = eh + 6;
    const USHORT type = static_cast<USHORT>(eh[12] << 8 | eh[13]);
    const bool htc = ieee80211_txbf_htc_wanted(ni);
    const bool qos = qos_node(ni);
    ULONG hs = htc ? 30 : qos ? 26 : 24;
    const ULONG op = vap->vap_opmode;
    const bool wds = wlan_get_param(vap, WDS_PARAM) != 0;
    // Four addresses are used by an AP towards a peer flagged for them, by a station with the WDS
    // parameter forwarding a frame whose source is not its own address, and by every WDS vap.
    const bool four = (op == IEEE80211_M_HOSTAP && (wlan_node_flags(ni) & IEEE80211_NODE_4ADDR)) ||
                      (op == IEEE80211_M_STA && wds && std::memcmp(src, vap->vap_myaddr, 6) != 0) ||
                      op == IEEE80211_M_WDS;
    if (four)
        hs += 6;
    if (!four && op != IEEE80211_M_STA && op != IEEE80211_M_IBSS && op != IEEE80211_M_AHDEMO &&
        op != IEEE80211_M_HOSTAP)
        return encap_drop(frame);
    const ULONG space = pad_mode(ic) ? round4(hs) : hs;
    // A value below 0x0600 is an 802.3 length, not a type, so no SNAP header is added. A staged
    // A-MSDU gets none either, since its subframes carry their own.
    const bool snap = type >= ETHERTYPE_MIN && !(frame->flags & WBUF_FLAG_AMSDU_STAGED);
    // The old 14 bytes are reused, so only the difference is pushed: a padded QoS header of 28
    // needs 28 + 8 - 14 = 22 bytes with SNAP and 14 without.
    const ULONG push = snap ? space + LLC_SNAP_LEN - ETHER_HDR_LEN : space - ETHER_HDR_LEN;
    if (wbuf_headroom(frame) < push || !qfw_nbuf_push_head(frame, push))
        return encap_drop(frame);
    UCHAR *hdr = wbuf_header(frame);
    std::memset(hdr, 0, space);
    if (snap) {
        UCHAR *llc = hdr + space;
        // AARP and IPX take the bridge-tunnel prefix 00-00-F8, other types the RFC 1042 prefix
        // 00-00-00.
        const bool tunnel = type == ETHERTYPE_AARP || type == ETHERTYPE_IPX;
        const UCHAR l[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, static_cast<UCHAR>(tunnel ? 0xF8 : 0x00),
                            static_cast<UCHAR>(type >> 8), static_cast<UCHAR>(type)};
        std::memcpy(llc, l, sizeof l);
    }
    hdr[0] = FC0_TYPE_DATA;
    const UCHAR *bssid = vap->vap_bss ? vap->vap_bss->bssid : ni->bssid;
    if (four || op == IEEE80211_M_WDS) {
        hdr[1] = FC1_DS_MASK;
        std::memcpy(hdr + 4, ni->macaddr, 6);
        std::memcpy(hdr + 10, vap->vap_myaddr, 6);
        std::memcpy(hdr + 16, dst, 6);
        std::memcpy(hdr + 24, src, 6);
    } else if (op == IEEE80211_M_STA) {
        // ToDS is set only towards the bss node; a frame to another peer goes directly, with both
        // DS bits clear.
        hdr[1] = ni == vap->vap_bss ? 0x01 : 0x00;
        std::memcpy(hdr + 4, ni->macaddr, 6);
        std::memcpy(hdr + 10, src, 6);
        // Address 3 names the final destination, or the BSSID when the receiver already is that
        // destination.
        std::memcpy(hdr + 16, std::memcmp(ni->macaddr, dst, 6) == 0 ? bssid : dst, 6);
    } else if (op == IEEE80211_M_IBSS || op == IEEE80211_M_AHDEMO) {
        std::memcpy(hdr + 4, dst, 6);
        std::memcpy(hdr + 10, src, 6);
        std::memcpy(hdr + 16, bssid, 6);
    } else {
        hdr[1] = FC1_FROMDS | ((frame->flags & WBUF_FLAG_MORE_DATA) ? FC1_MOREDATA : 0);
        std::memcpy(hdr + 4, dst, 6);
        std::memcpy(hdr + 10, ni->bssid, 6);
        std::memcpy(hdr + 16, src, 6);
    }
    // Setting the QoS bit now makes ieee80211_encap_80211 count the reserved bytes as present
    // instead of inserting them a second time.
    if (qos)
        hdr[0] |= FC0_QOS;
    ULONG exempt = 0;
    if (type == ETHERTYPE_EAPOL) {
        const ULONG wpa = (1u << IEEE80211_AUTH_WPA) | (1u << IEEE80211_AUTH_RSNA);
        // Under WPA or RSNA, EAPOL is protected as soon as the node has its own key; under other
        // authentication modes it always goes in the clear.
        exempt = (vap->vap_rsn.authmodes & wpa) ? IEEE80211_EXEMPT_NO_UCAST_KEY : IEEE80211_EXEMPT_ALWAYS;
    } else if (type == ETHERTYPE_WAI) {
        exempt = IEEE80211_EXEMPT_ALWAYS;
    }
    wbuf_set_exempt_class(frame, exempt);
    return ieee80211_encap_80211(ni, frame, htc);
}

// ---- A-MSDU builders ----------------------------------------------------------------------------------
ULONG room_of(const wbuf *b) { return static_cast<ULONG>(b->end - b->data); }

int amsdu_encap_80211(wbuf *amsdu, wbuf *frame, ULONG len, int first)
{
    UCHAR wh[24];
    if (len < 24 || wbuf_copydata(frame, 0, 24, wh) != 24)
        return -1;
    const ULONG ds = wh[1] & FC1_DS_MASK;
    const ULONG hs = ds == FC1_DS_MASK ? 30 : 24;
    // Subframe addresses come from a three-address header only.
    if (ds == FC1_DS_MASK || len < hs)
        return -1;
    ULONG at = first ? 0 : amsdu->pkt_len;
    if (!first) {
        if (at < hs)
            return -1;
        // Padding is counted from the end of the 802.11 header: with pkt_len 89, 89 - 24 = 65
        // rounds up to 68 and the next subframe starts at 92.
        at = hs + round4(at - hs);
    }
    const ULONG body = len - hs;
    const ULONG start = first ? hs : at;
    if (start + ETHER_HDR_LEN + body > room_of(amsdu))
        return -1;
    UCHAR *p = amsdu->data;
    if (first)
        std::memcpy(p, wh, hs);
    else
        std::memset(p + amsdu->pkt_len, 0, at - amsdu->pkt_len);
    UCHAR *s = p + start;
    // Where the addresses sit depends on the DS bits: with ToDS the destination is address 3, with
    // FromDS the source is, and otherwise they are addresses 1 and 2.
    const UCHAR *da = ds == 1 ? wh + 16 : wh + 4;
    const UCHAR *sa = ds == 2 ? wh + 16 : wh + 10;
    std::memcpy(s, da, 6);
    std::memcpy(s + 6, sa, 6);
    // The length is that of the MSDU behind the subframe header.
    s[12] = static_cast<UCHAR>(body >> 8);
    s[13] = static_cast<UCHAR>(body);
    if (wbuf_copydata(frame, hs, body, s + ETHER_HDR_LEN) != body)
        return -1;
    // The length is updated only after the whole body has been copied, so a failure leaves the
    // earlier subframes and their length as they were.
    amsdu->pkt_len = static_cast<USHORT>(start + ETHER_HDR_LEN + body);
    return 0;
}

} // namespace

// The Ethernet builder; every subframe but the last ends on 4 bytes,
// counted from the first subframe (the buffer's own 14-byte header gives
// way to the 802.11 header).
int ieee80211_amsdu_encap_8023(wbuf *amsdu, wbuf *frame, ULONG len, int first)
{
    UCHAR eh[ETHER_HDR_LEN];
    if (!amsdu || !frame || len < ETHER_HDR_LEN || wbuf_copydata(frame, 0, ETHER_HDR_LEN, eh) != ETHER_HDR_LEN)
        return -1;
    ULONG start;
    if (first)
        start = ETHER_HDR_LEN;
    else if (amsdu->pkt_len < ETHER_HDR_LEN)
        return -1;
    else
        start = ETHER_HDR_LEN + round4(amsdu->pkt_len - ETHER_HDR_LEN);
    // The subframe repeats the 14-byte address header and gains 8 bytes of LLC/SNAP: a 101-byte
    // frame takes 109. If it was the first, pkt_len is 123 and the next one starts at 14 + 112 =
    // 126.
    const ULONG sub = len + LLC_SNAP_LEN;
    if (start + sub > room_of(amsdu))
        return -1;
    UCHAR *p = amsdu->data;
    // The first frame's Ethernet header also heads the whole buffer, where ieee80211_encap_8023
    // reads its addresses and type.
    if (first)
        std::memcpy(p, eh, ETHER_HDR_LEN);
    else
        std::memset(p + amsdu->pkt_len, 0, start - amsdu->pkt_len);
    UCHAR *s = p + start;
    std::memcpy(s, eh, 12);
    // The length field leaves out the subframe's own 14-byte header: 101 + 8 - 14 = 95.
    const ULONG msdu = len + LLC_SNAP_LEN - ETHER_HDR_LEN;
    s[12] = static_cast<UCHAR>(msdu >> 8);
    s[13] = static_cast<UCHAR>(msdu);
    static const UCHAR snap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(s + 14, snap, 6);
    s[20] = eh[12];
    s[21] = eh[13];
    const ULONG payload = len - ETHER_HDR_LEN;
    if (wbuf_copydata(frame, ETHER_HDR_LEN, payload, s + 22) != payload)
        return -1;
    amsdu->pkt_len = static_cast<USHORT>(start + sub);
    return 0;
}

// Takes over the frame: a null result means it was null or has already been completed as failed,
// so the caller must not use it again. Otherwise the result is the buffer to send, which may be a
// copy.
wbuf *ieee80211_encap(ieee80211_node *ni, wbuf *frame)
{
    if (!frame)
        return nullptr;
    if (!ni || !ni->vap)
        return encap_drop(frame);
    if (wlan_get_param(ni->vap, NATIVE_TX_PARAM)) {
        // The Ethernet path sets this bit while building an AP's header; a native frame already
        // has its header, so it is set here. Frames under 24 bytes are left to the length check
        // that drops them.
        if ((frame->flags & WBUF_FLAG_MORE_DATA) && wbuf_get_pktlen(frame) >= 24)
            wbuf_header(frame)[1] |= FC1_MOREDATA;
        return ieee80211_encap_80211(ni, frame, false);
    }
    return ieee80211_encap_8023(ni, frame);
}

// Returns 0 when the frame may be aggregated and 1 when not. Only TCP over IPv4 qualifies.
int ieee80211_amsdu_not_eligible(ieee80211vap *vap, wbuf *frame)
{
    if (!vap || !frame || (frame->flags & (WBUF_FLAG_NO_AMSDU | WBUF_FLAG_MORE_DATA)))
        return 1;
    UCHAR b[42];
    const ULONG held = wbuf_copydata(frame, 0, std::min<ULONG>(wbuf_get_pktlen(frame), sizeof b), b);
    if (wlan_get_param(vap, NATIVE_TX_PARAM)) {
        // 42 bytes are a 24-byte header, 8 of LLC/SNAP with the type at 30, and the IP header up
        // to its protocol byte at 41. QoS or four-address headers are not allowed for in these
        // offsets.
        if (held < 42 || !is_data(b) || is_group(b + 4))
            return 1;
        const USHORT type = static_cast<USHORT>(b[30] << 8 | b[31]);
        return type == ETHERTYPE_IPV4 && b[32 + 9] == IPPROTO_TCP_NUM ? 0 : 1;
    }
    if (held < ETHER_HDR_LEN + 10)
        return 1;
    const USHORT type = static_cast<USHORT>(b[12] << 8 | b[13]);
    return type == ETHERTYPE_IPV4 && b[ETHER_HDR_LEN + 9] == IPPROTO_TCP_NUM ? 0 : 1;
}

// Both builders return 0 or -1 and neither frees the source frame, which stays with the caller.
int ieee80211_amsdu_encap(ieee80211vap *vap, wbuf *amsdu, wbuf *frame, ULONG len, int first)
{
    if (!vap || !amsdu || !frame || len > wbuf_get_pktlen(frame))
        return -1;
    if (wlan_get_param(vap, NATIVE_TX_PARAM))
        return amsdu_encap_80211(amsdu, frame, len, first);
    return ieee80211_amsdu_encap_8023(amsdu, frame, len, first);
}
