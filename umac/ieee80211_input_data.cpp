// Data frames a running vap accepted: the direction checked against the
// vap's mode, decryption, reassembly, the MIC, A-MSDU splitting, the
// privacy filters, the form the owning port wants (native 802.11 or
// Ethernet), intra-BSS forwarding on access points and the hand-over to
// the port.
#include <atomic>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

constexpr UCHAR FC0_QOS = 0x80;
// The subtype values keep their place in the first header byte instead of being shifted down, so
// QoS data is 0x80 here and not 8.
constexpr ULONG SUBTYPE_QOS = 0x80;
constexpr ULONG SUBTYPE_NODATA = 0x40;
constexpr ULONG SUBTYPE_QOS_NULL = 0xC0;
constexpr UCHAR FC1_DIR_MASK = 0x03;
constexpr UCHAR FC1_MORE_DATA = 0x20;
constexpr UCHAR FC1_PROTECTED = 0x40;
constexpr UCHAR FC1_ORDER = 0x80;
constexpr UCHAR QOS_EOSP = 0x10;
constexpr UCHAR QOS_AMSDU = 0x80;
// These match the low two bits of the second header byte as they stand, so masking with
// FC1_DIR_MASK gives a value that can be compared directly.
constexpr ULONG DIR_NODS = 0, DIR_TODS = 1, DIR_FROMDS = 2, DIR_DSTODS = 3;
constexpr ULONG ETHER_HDR = 14;
constexpr ULONG LLC_SNAP = 8;
// 14 + 8 = 22 bytes. With less than this left, the A-MSDU loop ends and treats the rest as
// trailing bytes.
constexpr ULONG AMSDU_SUBHDR_MIN = ETHER_HDR + LLC_SNAP;
// The longest data header: 30 bytes with four addresses, 2 of QoS control and 4 of HT control make
// 36.
constexpr ULONG HDR_MAX = 36;
constexpr USHORT REASON_NOT_AUTHED = 6;
constexpr USHORT REASON_NOT_ASSOCED = 7;
// Vap option bits of the parameters this part reads.
constexpr ULONG FEXT_SAFE_MODE = 0x1000;          // parameter 18
constexpr ULONG F_NO_BRIDGE = 0x10000000;         // parameter 19
// Same bit value as F_NO_BRIDGE but in another word: this one is tested in vap_ic_flags_ext,
// F_NO_BRIDGE in vap_ic_flags. Mixing up the words would compile and silently test the wrong
// option.
constexpr ULONG FEXT_NATIVE_RX = 0x10000000;      // parameter 21
constexpr ULONG FEXT_WDS = 0x1;                   // parameter 29
constexpr ULONG F_DROP_UNENC = 0x2000000;         // parameter 31
// The buffer's QoS mark: the port turns it and the TID into 802.1p.
constexpr ULONG WBUF_FLAG_QOS = WBUF_FLAG_AMSDU;

bool is_group(const UCHAR *addr) { return (addr[0] & 0x01) != 0; }
// In this mode ieee80211_input_data skips decryption and reassembly, no key means no MIC check,
// and the privacy filters accept at once, so protected frames go up as they were received.
bool safe_mode(const ieee80211vap *vap) { return (vap->vap_ic_flags_ext & FEXT_SAFE_MODE) != 0; }
bool native_rx(const ieee80211vap *vap) { return (vap->vap_ic_flags_ext & FEXT_NATIVE_RX) != 0; }
bool wds_on(const ieee80211vap *vap) { return (vap->vap_ic_flags_ext & FEXT_WDS) != 0; }
// Callers pass bit numbers as high as 63, so the mask has to be a 64-bit field for the shift to be
// defined.
bool debug_on(const ieee80211vap *vap, int bit) { return (vap->vap_debug_mask >> bit) & 1; }
// 30 becomes 32 and 32 stays 32. The sum would wrap within 3 of the ULONG maximum, but the callers
// pass header sizes and subframe lengths built from a 16-bit field.
ULONG roundup4(ULONG n) { return (n + 3) & ~3u; }
USHORT get_be16(const UCHAR *p) { return static_cast<USHORT>((p[0] << 8) | p[1]); }

void add64(UCHAR *record, int counter, ULONGLONG n) { ieee80211_stat64_add(record, counter, n); }
UCHAR *vap_record(ieee80211vap *vap, int multicast) { return multicast ? vap->vap_mcast_stats : vap->vap_ucast_stats; }
// A mode outside the table falls back to record 0, so the index stays inside ic_phy_stats.
UCHAR *phy_record(ieee80211vap *vap)
{
    const ULONG mode = ieee80211_vap_cur_mode(vap);
    return vap->vap_ic->ic_phy_stats[mode < IEEE80211_MODE_MAX ? mode : 0];
}

void count_discard(ieee80211vap *vap, int multicast)
{
    add64(vap_record(vap, multicast), IEEE80211_VAP_STAT_RX_DISCARD, 1);
    ieee80211_stat_inc(vap->vap_stats.is_rx_discard);
}

// Bytes held by every buffer of a chain.
ULONG chain_len(const wbuf *b)
{
    ULONG n = 0;
    for (; b; b = b->next)
        n += b->pkt_len;
    return n;
}

// Copies len bytes from offset off of a chain; the bytes copied.
ULONG chain_copy(const wbuf *b, ULONG off, ULONG len, UCHAR *dst)
{
    ULONG done = 0;
    for (; b && done < len; b = b->next) {
        if (off >= b->pkt_len) {
            off -= b->pkt_len;
            continue;
        }
        const ULONG n = len - done < b->pkt_len - off ? len - done : b->pkt_len - off;
        std::memcpy(dst + done, b->data + off, n);
        done += n;
        off = 0;
    }
    return done;
}

// The QoS control field follows the addresses: three end at byte 24, four at byte 30. The result
// means something for QoS frames alone, as other frames have payload there.
ULONG qos_offset(const UCHAR *hdr) { return (hdr[1] & FC1_DIR_MASK) == DIR_DSTODS ? 30 : 24; }

// A group frame is counted in both the delivered and the multicast PHY counter, so the first is a
// total and not a unicast count.
void count_delivered(ieee80211vap *vap, int multicast, ULONG len)
{
    UCHAR *phy = phy_record(vap);
    ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_RX_DELIVERED, 1);
    if (multicast)
        ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_RX_MCAST_DELIVERED, 1);
    UCHAR *rec = vap_record(vap, multicast);
    add64(rec, IEEE80211_VAP_STAT_RX_FRAMES, 1);
    add64(rec, IEEE80211_VAP_STAT_RX_BYTES, len);
}

// Peers in an ad hoc network send with both DS bits clear, so any other direction is dropped. Only
// an accepted frame renews last_rx_time and clears the probe count, so dropped ones do not make
// the peer look alive.
int ieee80211_input_data_ibss(ieee80211_node *ni, const UCHAR *, ULONG dir, int multicast)
{
    ieee80211vap *vap = ni->vap;
    if (dir != DIR_NODS) {
        count_discard(vap, multicast);
        return 0;
    }
    ni->last_rx_time = OS_GET_UPTIME_MS();
    ni->ibss_probes = 0;
    return 1;
}

// Returns 1 to go on and 0 to drop. Like the other mode handlers it leaves the frame alone; the
// caller frees it on 0.
int ieee80211_input_data_ap(ieee80211_node *ni, const UCHAR *hdr, ULONG dir, int)
{
    ieee80211vap *vap = ni->vap;
    if (dir == DIR_TODS || (dir == DIR_DSTODS && wds_on(vap))) {
        // A sender without a node of its own arrives here with the vap's own node. A reply cannot
        // go to that node, so a temporary one is made for address 2, the transmitter, and released
        // after the deauthentication is sent.
        if (ni == vap->vap_bss) {
            if (debug_on(vap, 27))
                ieee80211_discard_frame(vap, hdr, "data", "%s", "unknown src");
            if (ieee80211_vap_is_active(vap)) {
                if (ieee80211_node *tmp = ieee80211_tmp_node(vap, hdr + 10)) {
                    ieee80211_send_deauth(tmp, REASON_NOT_AUTHED);
                    ieee80211_free_node(tmp);
                }
            }
            ieee80211_stat_inc(vap->vap_stats.is_rx_notassoc);
            return 0;
        }
        // The sender has a node but no association ID, so it is told to associate again with a
        // disassociation, not a deauthentication.
        if (ni->associd == 0) {
            if (debug_on(vap, 27))
                ieee80211_discard_frame(vap, hdr, "data", "%s", "unassoc src");
            ieee80211_send_disassoc(ni, REASON_NOT_ASSOCED);
            ieee80211_stat_inc(vap->vap_stats.is_rx_notassoc);
            return 0;
        }
        return 1;
    }
    if (dir == DIR_DSTODS) {
        if (debug_on(vap, 27))
            ieee80211_discard_frame(vap, hdr, "4-address data", "%s", "WDS not enabled");
        ieee80211_stat_inc(vap->vap_stats.is_rx_nowds);
    } else {
        if (debug_on(vap, 27))
            ieee80211_discard_frame(vap, hdr, "data", "invalid dir 0x%x", static_cast<unsigned>(dir));
        ieee80211_stat_inc(vap->vap_stats.is_rx_wrongdir);
    }
    return 0;
}

void deliver_event(ieee80211vap *vap, ULONG type, const UCHAR *hdr, ULONG value)
{
    ieee80211_vap_txrx_event ev{type, hdr, value};
    ieee80211_vap_txrx_event_deliver(vap, &ev);
}

// Checks come before events: a frame with a bad direction or an echo of our own must not reach the
// power-save listeners. The fixed offsets used here rely on the caller having checked that the
// whole header is present.
int ieee80211_input_data_sta(ieee80211_node *ni, const UCHAR *hdr, ULONG dir, int multicast, ULONG subtype)
{
    ieee80211vap *vap = ni->vap;
    if (!(dir == DIR_FROMDS || (dir == DIR_DSTODS && wds_on(vap)))) {
        if (dir == DIR_DSTODS) {
            if (debug_on(vap, 27))
                ieee80211_discard_frame(vap, hdr, "4-address data", "%s", "WDS not enabled");
            ieee80211_stat_inc(vap->vap_stats.is_rx_nowds);
        } else {
            if (debug_on(vap, 27))
                ieee80211_discard_frame(vap, hdr, "data", "invalid dir 0x%x", static_cast<unsigned>(dir));
            ieee80211_stat_inc(vap->vap_stats.is_rx_wrongdir);
        }
        count_discard(vap, multicast);
        return 0;
    }
    // An access point repeats a station's group frames to the whole BSS, the sender included.
    // Without this test the host would receive its own broadcasts.
    if (multicast && ieee80211_is_mcast_echo(vap, hdr)) {
        if (debug_on(vap, 31))
            ieee80211_discard_frame(vap, hdr, "data", "multicast echo dir 0x%x", static_cast<unsigned>(dir));
        ieee80211_stat_inc(vap->vap_stats.is_rx_mcastecho);
        return 0;
    }
    if (multicast) {
        // A clear More Data bit marks the last group frame the access point had buffered, so that
        // event is sent for this frame alone and not for the ones before it.
        if (!(hdr[1] & FC1_MORE_DATA))
            deliver_event(vap, IEEE80211_VAP_INPUT_EVENT_LAST_MCAST, hdr, 0);
    } else {
        // The value tells the listener whether the access point holds more unicast frames for this
        // station: 1 when More Data is set, otherwise 0.
        deliver_event(vap, IEEE80211_VAP_INPUT_EVENT_UCAST, hdr, (hdr[1] & FC1_MORE_DATA) ? 1 : 0);
        // QoS null frames are included because an access point can end a service period with a
        // frame that has no payload.
        if ((subtype == SUBTYPE_QOS || subtype == SUBTYPE_QOS_NULL) && (hdr[qos_offset(hdr)] & QOS_EOSP))
            deliver_event(vap, IEEE80211_VAP_INPUT_EVENT_EOSP, hdr, 0);
    }
    // A source now behind another four-address peer leaves. Only a peer
    // this vap admitted may say so, and never of the access point itself.
    if (dir == DIR_DSTODS && vap->vap_bss && std::memcmp(hdr + 10, vap->vap_bss->bssid, 6) != 0 &&
        ni != vap->vap_bss && ieee80211_node_is_authorized(ni)) {
        // The lookup hands out a reference, so ieee80211_free_node must run whether or not the
        // node leaves.
        if (ieee80211_node *src = ieee80211_find_node(&vap->vap_ic->ic_sta, hdr + 24)) {
            // Our own address, the access point's node, the transmitter itself and nodes of other
            // vaps are spared. Without these tests, one four-address frame could remove a node
            // that is still in use.
            if (std::memcmp(src->macaddr, vap->vap_myaddr, 6) != 0 && src != vap->vap_bss && src != ni &&
                src->vap == vap)
                ieee80211_node_leave(src);
            ieee80211_free_node(src);
        }
    }
    return 1;
}

int ieee80211_input_data_wds(ieee80211_node *ni, const UCHAR *hdr, ULONG dir, int)
{
    ieee80211vap *vap = ni->vap;
    if (dir == DIR_DSTODS)
        return 1;
    if (debug_on(vap, 63))
        ieee80211_discard_frame(vap, hdr, "data", "invalid dir 0x%x", static_cast<unsigned>(dir));
    ieee80211_stat_inc(vap->vap_stats.is_rx_wrongdir);
    return 0;
}

// The subframe's 802.11 header: the saved one with the addresses of the
// subframe's destination and source.
void amsdu_addresses(UCHAR *hdr, const UCHAR *da, const UCHAR *sa)
{
    switch (hdr[1] & FC1_DIR_MASK) {
    case DIR_NODS:
        std::memcpy(hdr + 4, da, 6);
        std::memcpy(hdr + 10, sa, 6);
        break;
    case DIR_TODS:
        std::memcpy(hdr + 10, sa, 6);
        std::memcpy(hdr + 16, da, 6);
        break;
    case DIR_FROMDS:
        std::memcpy(hdr + 4, da, 6);
        std::memcpy(hdr + 16, sa, 6);
        break;
    default:
        std::memcpy(hdr + 16, da, 6);
        std::memcpy(hdr + 24, sa, 6);
        break;
    }
}

// The frame is gone after this call in either case: the port takes it over, or it is freed when
// there is no forward slot.
void forward(ieee80211vap *vap, wbuf *frame)
{
    auto fwd = vap->vap_os_events ? reinterpret_cast<wlan_port_forward_fn>(vap->vap_os_events->slots[4]) : nullptr;
    if (fwd)
        fwd(ieee80211_vap_os_owner(vap), frame);
    else
        wbuf_free(frame);
}

} // namespace

// The mark shares its bit with WBUF_FLAG_AMSDU, so one buffer cannot carry both meanings at the
// same time.
int wbuf_is_qos(const wbuf *frame) { return (frame->flags & WBUF_FLAG_QOS) ? 1 : 0; }
void wbuf_set_qos(wbuf *frame, UCHAR tid)
{
    frame->flags |= WBUF_FLAG_QOS;
    frame->tid = tid;
}

// The TID and QoS mark are set on the copy as well, so the port gives it the same priority as the
// original. On failure the result is null and the original still belongs to the caller.
wbuf *wbuf_copy(PVOID osHandle, wbuf *frame)
{
    wbuf *copy = wbuf_copy_rx(nullptr, osHandle, frame);
    if (copy) {
        copy->tid = frame->tid;
        copy->flags |= frame->flags & WBUF_FLAG_QOS;
    }
    return copy;
}

int ieee80211_node_is_authorized(const ieee80211_node *ni) { return (wlan_node_flags(ni) & IEEE80211_NODE_AUTH) ? 1 : 0; }

// Address 3 holds the source in a frame from the access point, address 4 in a four-address frame.
// The result has no meaning for frames towards the access point, where address 3 is the
// destination.
int ieee80211_is_mcast_echo(ieee80211vap *vap, const UCHAR *hdr)
{
    const UCHAR *src = (hdr[1] & FC1_DIR_MASK) == DIR_DSTODS ? hdr + 24 : hdr + 16;
    return is_group(hdr + 4) && std::memcmp(src, vap->vap_myaddr, 6) == 0 ? 1 : 0;
}

// Returns non-zero to accept. A frame without a key, or under a cipher that has no MIC step of its
// own, counts as passed, so a 1 does not prove that a MIC was checked.
int ieee80211_crypto_demic(ieee80211vap *, ieee80211_key *key, wbuf *frame, ULONG hdrlen, int,
                           const ieee80211_rx_status *rs)
{
    const ieee80211_cipher *c = key ? key->key_cipher : nullptr;
    if (!c || c->mic_len == 0 || !c->demic)
        return 1;
    ieee80211_crypto_rxs crs{};
    crs.rs_flags = rs ? rs->rxs_flags : 0;
    return c->demic(key, frame, static_cast<int>(hdrlen), 0, &crs);
}

// Removes padding, QoS control and HT control by sliding the front of the header up against the
// payload, so the payload itself does not move. The frame's start changes, and callers must fetch
// the header pointer and its size again.
int ieee80211_decap_80211(ieee80211vap *vap, wbuf *frame, ULONG)
{
    ieee80211com *ic = vap->vap_ic;
    UCHAR *hdr = wbuf_header(frame);
    const ULONG size = ieee80211_hdrsize(hdr);
    const bool padding = (ic->ic_flags & IEEE80211_F_DATAPAD) != 0;
    if (!((hdr[0] & 0x0C) == IEEE80211_FC0_TYPE_DATA && (hdr[0] & FC0_QOS))) {
        // A four-address header without QoS has 30 bytes and is padded to 32, so its 30 bytes move
        // up by 2. A 24-byte header has no padding and stays in place.
        const ULONG pad = padding ? roundup4(size) - size : 0;
        if (pad && wbuf_get_pktlen(frame) >= size + pad) {
            std::memmove(hdr + pad, hdr, size);
            wbuf_pull(frame, pad);
        }
        return 0;
    }
    const ULONG qos = qos_offset(hdr);
    const UCHAR tid = hdr[qos] & 0x0F;
    // The TID is kept in the buffer because the field it comes from is cut out below.
    wbuf_set_qos(frame, tid);
    if (vap->vap_tsp_handlers) {
        if (auto ts = reinterpret_cast<ieee80211_tsp_notify_fn>(vap->vap_tsp_handlers->slots[5]))
            ts(vap->vap_tsp_arg, 0, tid);
    }
    // 2 bytes of QoS control, or 6 with HT control, plus 2 of padding if the header size is not a
    // multiple of 4. For a padded 26-byte QoS header the cut is 4: bytes 0 to 23 move to 4 to 27
    // and the payload still starts at 28.
    ULONG cut = (hdr[1] & FC1_ORDER) ? 6 : 2;
    if (padding && (size % 4))
        cut += 2;
    if (wbuf_get_pktlen(frame) < qos + cut)
        return 0;
    std::memmove(hdr + cut, hdr, qos);
    wbuf_pull(frame, cut);
    hdr = wbuf_header(frame);
    // With the QoS field gone, the subtype must say plain data, or ieee80211_hdrsize would count 2
    // bytes that are no longer there.
    hdr[0] &= static_cast<UCHAR>(~FC0_QOS);
    return 0;
}

// Builds the Ethernet header in place, over the end of the 802.11 header and, for SNAP, part of
// the LLC header. On failure the frame has been freed and the result is null, so the caller must
// not touch it again.
wbuf *ieee80211_decap_8023(ieee80211vap *, wbuf *frame, ULONG hdrlen)
{
    const ULONG len = wbuf_get_pktlen(frame);
    if (hdrlen < ETHER_HDR || len < hdrlen + LLC_SNAP) {
        wbuf_free(frame);
        return nullptr;
    }
    // The new header overwrites the addresses it is made from, so they are read from this copy. 32
    // bytes are enough, as address 4 ends at byte 30.
    UCHAR saved[32];
    UCHAR *hdr = wbuf_header(frame);
    std::memcpy(saved, hdr, hdrlen < sizeof saved ? hdrlen : sizeof saved);
    const UCHAR *llc = hdr + hdrlen;
    const USHORT type = get_be16(llc + 6);
    // Encapsulations whose type can serve directly as the Ethernet type. Under an all-zero OUI,
    // 0x80F3 and 0x8137 are left out, so those frames keep their LLC header and get a length field
    // instead.
    const bool snap = llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03 && llc[3] == 0 && llc[4] == 0 &&
                      ((llc[5] == 0 && type != 0x80F3 && type != 0x8137) || llc[5] == 0xF8);
    UCHAR *eth;
    if (snap) {
        // Keeps the SNAP type in place as the Ethernet type. With a 24-byte header, 18 bytes are
        // pulled, and byte 12 of the new start is old byte 30, where the type is.
        eth = wbuf_pull(frame, hdrlen - 6);
    } else {
        eth = wbuf_pull(frame, hdrlen - ETHER_HDR);
        if (eth) {
            // Without a usable type the field holds the payload length, over all buffers of the
            // chain. A 24-byte header with 100 bytes of payload is pulled by 10, which leaves 114
            // and writes 100.
            const ULONG rest = chain_len(frame) - ETHER_HDR;
            eth[12] = static_cast<UCHAR>(rest >> 8);
            eth[13] = static_cast<UCHAR>(rest);
        }
    }
    if (!eth) {
        wbuf_free(frame);
        return nullptr;
    }
    const UCHAR *da, *sa;
    switch (saved[1] & FC1_DIR_MASK) {
    case DIR_NODS: da = saved + 4; sa = saved + 10; break;
    case DIR_TODS: da = saved + 16; sa = saved + 10; break;
    case DIR_FROMDS: da = saved + 4; sa = saved + 16; break;
    default: da = saved + 16; sa = saved + 24; break;
    }
    std::memmove(eth, da, 6);
    std::memmove(eth + 6, sa, 6);
    return frame;
}

// Takes the frame over on every path. Conversion comes before forwarding, so forwarded and
// delivered frames have the same form.
void ieee80211_deliver_data(ieee80211vap *vap, wbuf *frame, ieee80211_node *, const ieee80211_rx_status *rs,
                            ULONG hdrlen, int multicast, ULONG subtype)
{
    const bool native = native_rx(vap);
    if (!native) {
        frame = ieee80211_decap_8023(vap, frame, hdrlen);
        if (!frame)
            return;
    }
    if (vap->vap_opmode == IEEE80211_M_HOSTAP && !(vap->vap_ic_flags & F_NO_BRIDGE)) {
        if (multicast) {
            // Group frames go both ways: a copy back to the air, the original up to the port. If
            // no copy can be made, only the forwarding is lost.
            if (wbuf *copy = wbuf_copy(vap->vap_ic->ic_osdev, frame))
                forward(vap, copy);
        } else {
            const UCHAR *hdr = wbuf_header(frame);
            // In a native frame sent to the access point the destination is address 3; after
            // conversion it is the first field.
            const UCHAR *dest = native ? hdr + 16 : hdr;
            if (ieee80211_node *dn = ieee80211_find_node(&vap->vap_ic->ic_sta, dest)) {
                // Decided before the reference is released, as the node may not be read
                // afterwards. A destination that is not an authorized peer of this same vap leaves
                // the frame to the port.
                const bool fwd = dn->vap == vap && ieee80211_node_is_authorized(dn) && dn != vap->vap_bss;
                ieee80211_free_node(dn);
                if (fwd) {
                    forward(vap, frame);
                    return;
                }
            }
        }
    }
    auto rx = vap->vap_os_events ? reinterpret_cast<wlan_port_rx_fn>(vap->vap_os_events->slots[0]) : nullptr;
    if (!rx) {
        wbuf_free(frame);
        return;
    }
    rx(ieee80211_vap_os_owner(vap), frame, IEEE80211_FC0_TYPE_DATA, subtype, rs);
}

// Returns 0 to accept and 1 to refuse, and leaves the frame with the caller. It needs decrypted
// payload, since the ether type picks the exemption. The first exemption that matches decides;
// with none, the unencrypted-frame rule and then the port's authorization apply.
int ieee80211_check_privacy_filters(ieee80211_node *ni, wbuf *frame, int multicast)
{
    ieee80211vap *vap = ni->vap;
    if (safe_mode(vap))
        return 0;
    UCHAR *hdr = wbuf_header(frame);
    const ULONG hdrlen = native_rx(vap) ? ieee80211_hdrsize(hdr) : ieee80211_hdrspace(vap->vap_ic, hdr);
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < hdrlen + LLC_SNAP) {
        wyn_dprintf("%s: too small packet 0x%x len %u \n", __func__, 0u, static_cast<unsigned>(len));
        return 1;
    }
    const UCHAR *llc = hdr + hdrlen;
    const USHORT snapType = get_be16(llc + 6);
    ULONG etherType;
    if (llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03 &&
        ((llc[3] == 0 && llc[4] == 0 && llc[5] == 0 && snapType != 0x80F3 && snapType != 0x8137) ||
         (llc[3] == 0x00 && llc[4] == 0x19 && llc[5] == 0x58) || (llc[3] == 0x00 && llc[4] == 0x40 && llc[5] == 0x96)))
        etherType = snapType;
    else
        etherType = qfw_os_htons(static_cast<USHORT>(chain_len(frame) - hdrlen));
    const bool prot = (hdr[1] & FC1_PROTECTED) != 0;
    // The payload is already plain here, so the bit is cleared before the frame goes up, and the
    // tests below use the value saved in prot. A second call on the same frame would take it for
    // an unencrypted one.
    hdr[1] &= static_cast<UCHAR>(~FC1_PROTECTED);
    const ULONG count = vap->vap_privacy_filters_count < 4 ? vap->vap_privacy_filters_count : 4;
    for (ULONG i = 0; i < count; ++i) {
        const ieee80211_privacy_exemption &e = vap->vap_privacy_filters[i];
        // Packet type 0 matches unicast, 1 group frames and 2 both.
        if (e.ether_type != etherType || !(e.packet_type == static_cast<ULONG>(multicast ? 1 : 0) || e.packet_type == 2))
            continue;
        // Action 0 wants the frame in the clear: an encrypted one is refused. Accepting here also
        // passes over the authorization check at the end.
        if (e.action == 0) {
            if (prot)
                wyn_dprintf("%s: packet encrypted ether type 0x%x len %u \n", __func__, static_cast<unsigned>(etherType),
                            static_cast<unsigned>(len));
            return prot ? 1 : 0;
        }
        // Action 1 accepts cleartext until the peer has a valid unicast key; from then on, unicast
        // frames must be encrypted. This lets a key handshake run before the port is authorized.
        if (e.action == 1) {
            if (!prot && !multicast && ieee80211_key_is_valid(&ni->ucast_key)) {
                wyn_dprintf("%s: node has a key ether type 0x%x len %u \n", __func__, static_cast<unsigned>(etherType),
                            static_cast<unsigned>(len));
                return 1;
            }
            return 0;
        }
        break;
    }
    if ((vap->vap_ic_flags & F_DROP_UNENC) && !prot) {
        UCHAR *rec = vap_record(vap, multicast);
        add64(rec, IEEE80211_VAP_STAT_RX_EXCLUDED, 1);
        add64(rec, IEEE80211_VAP_STAT_RX_DECRYPT_FAIL, 1);
        wyn_dprintf("%s: ether type 0x%x len %u \n", __func__, static_cast<unsigned>(etherType),
                    static_cast<unsigned>(len));
        return 1;
    }
    // Ad hoc access-point mode does not open the port to peers that were
    // never authorized.
    if (ieee80211_node_is_authorized(ni))
        return 0;
    wyn_dprintf("unauthorized port: ether type 0x%x len %u \n", static_cast<unsigned>(etherType),
                static_cast<unsigned>(len));
    ieee80211_stat_inc(vap->vap_stats.is_rx_unauth);
    return 1;
}

// Copies each subframe into a buffer of its own, with the saved 802.11 header in front, then
// filters and delivers it like a single frame. Always consumes the original. A broken subframe
// ends the loop, but those already delivered stay delivered.
int ieee80211_amsdu_input(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs, int multicast,
                          ULONG subtype)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = vap->vap_ic;
    UCHAR saved[HDR_MAX];
    const UCHAR *hdr = wbuf_header(frame);
    const ULONG hdrlen = native_rx(vap) ? ieee80211_hdrsize(hdr) : ieee80211_hdrspace(ic, hdr);
    if (hdrlen > HDR_MAX || wbuf_get_pktlen(frame) < hdrlen) {
        count_discard(vap, multicast);
        wbuf_free(frame);
        return IEEE80211_FC0_TYPE_DATA;
    }
    // Saved with the Protected bit as received, since the filter clears it only in the copies.
    // Each subframe is therefore judged by the original protection.
    std::memcpy(saved, hdr, hdrlen);
    ULONG off = hdrlen;
    ULONG remaining = chain_len(frame) - hdrlen;
    // Stays true when the loop runs out of data and turns false when it breaks off. Only a
    // complete run adds the shared header's bytes to the count.
    bool tooShortEnd = true;
    while (remaining >= AMSDU_SUBHDR_MIN) {
        UCHAR sub[ETHER_HDR];
        if (chain_copy(frame, off, ETHER_HDR, sub) != ETHER_HDR) {
            tooShortEnd = false;
            break;
        }
        const ULONG length = get_be16(sub + 12);
        const ULONG frameLen = length + ETHER_HDR;
        // Every subframe but the last is padded to 4 bytes. For a length of 100, frameLen is 114:
        // exactly 114 bytes left means the last one, 116 or more is fine, and 115 is refused. This
        // also keeps the subtraction below from wrapping.
        if (remaining != frameLen && remaining < roundup4(frameLen)) {
            if (debug_on(vap, 27))
                ieee80211_discard_frame(vap, saved, "amsdu", "Short A-MSDU: len %u", static_cast<unsigned>(remaining));
            tooShortEnd = false;
            break;
        }
        wbuf *out = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_RX_COPY, length + hdrlen);
        if (!out || wbuf_set_pktlen(out, length + hdrlen) != 0) {
            if (out)
                wbuf_free(out);
            if (debug_on(vap, 27))
                ieee80211_discard_frame(vap, saved, "amsdu", "%s", "A-MSDU no memory");
            tooShortEnd = false;
            break;
        }
        UCHAR *oh = wbuf_header(out);
        std::memcpy(oh, saved, hdrlen);
        amsdu_addresses(oh, sub, sub + 6);
        out->tid = frame->tid;
        out->flags |= frame->flags & WBUF_FLAG_QOS;
        if (chain_copy(frame, off + ETHER_HDR, length, oh + hdrlen) != length) {
            wbuf_free(out);
            tooShortEnd = false;
            break;
        }
        count_delivered(vap, multicast, frameLen);
        if (ieee80211_check_privacy_filters(ni, out, multicast))
            wbuf_free(out);
        else
            ieee80211_deliver_data(vap, out, ni, rs, hdrlen, multicast, subtype);
        if (remaining > frameLen) {
            off += roundup4(frameLen);
            remaining -= roundup4(frameLen);
        } else {
            remaining = 0;
        }
    }
    if (tooShortEnd)
        add64(vap_record(vap, multicast), IEEE80211_VAP_STAT_RX_BYTES, hdrlen);
    wbuf_free(frame);
    return IEEE80211_FC0_TYPE_DATA;
}

// Takes the frame over: every exit frees it or passes it on. The order of steps matters: decrypt
// each fragment, join them, check the MIC over the whole, then remove header fields and filter.
void ieee80211_input_data(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs, ULONG subtype, ULONG dir)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = vap->vap_ic;
    UCHAR *hdr = wbuf_header(frame);
    // Towards a distribution system address 1 is only the next receiver, so the final destination
    // in address 3 decides.
    const int multicast = (dir == DIR_TODS || dir == DIR_DSTODS) ? is_group(hdr + 16) : is_group(hdr + 4);
    const bool bcastFromDs = dir == DIR_FROMDS && std::memcmp(hdr + 4, ic->ic_bcastaddr, 6) == 0;
    ULONG hdrlen = ieee80211_hdrspace(ic, hdr);
    const ULONG len = wbuf_get_pktlen(frame);
    if (len < hdrlen) {
        if (debug_on(vap, 27))
            ieee80211_discard_frame(vap, hdr, "data", "too small len %d ", static_cast<int>(len));
        count_discard(vap, multicast);
        wbuf_free(frame);
        return;
    }
    const ULONGLONG now = OS_GET_UPTIME_MS();
    // The send road updates these two from its own thread.
    std::atomic_ref<ULONGLONG>(vap->vap_last_data).store(now);
    ieee80211_vap_note_ps_activity(vap, now);
    ieee80211_phy_stat_add(phy_record(vap), IEEE80211_PHY_STAT_RX_DATA, 1);
    std::atomic_ref<ULONGLONG>(vap->vap_data_bytes).fetch_add(len);
    // Broadcasts from the access point and frames without data do not count as traffic. The NODATA
    // bit is set in both 0x40 and 0xC0, so null and QoS null are both left out.
    if (!bcastFromDs && !(subtype & SUBTYPE_NODATA))
        std::atomic_ref<ULONGLONG>(vap->vap_last_traffic).store(now);

    int ok = 1;
    switch (vap->vap_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_AHDEMO: ok = ieee80211_input_data_ibss(ni, hdr, dir, multicast); break;
    case IEEE80211_M_STA: ok = ieee80211_input_data_sta(ni, hdr, dir, multicast, subtype); break;
    case IEEE80211_M_HOSTAP: ok = ieee80211_input_data_ap(ni, hdr, dir, multicast); break;
    case IEEE80211_M_WDS: ok = ieee80211_input_data_wds(ni, hdr, dir, multicast); break;
    default: break;
    }
    if (!ok) {
        wbuf_free(frame);
        return;
    }

    ieee80211_key *key = nullptr;
    ieee80211_frag_sec sec{};
    if (!safe_mode(vap) && (hdr[1] & FC1_PROTECTED)) {
        ieee80211_crypto_rxs crs{};
        crs.rs_flags = rs ? rs->rxs_flags : 0;
        key = ieee80211_crypto_decap(ni, frame, static_cast<int>(hdrlen), &crs);
        // Records how this fragment was protected, so that the reassembly can refuse to join
        // pieces from different keys or key generations.
        sec = {key, crs.rs_key_gen, crs.rs_pn, crs.rs_pn_valid};
        if (!key) {
            add64(vap_record(vap, multicast), IEEE80211_VAP_STAT_RX_DECRYPT_FAIL, 1);
            ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_RX_DECRYPT);
            if (debug_on(vap, 27))
                ieee80211_discard_frame(vap, hdr, "data", "%s", "key is null");
            wbuf_free(frame);
            return;
        }
        add64(vap_record(vap, multicast), IEEE80211_VAP_STAT_RX_DECRYPTED, 1);
        hdr = wbuf_header(frame);
    }

    // Group frames are never fragmented, so they skip the reassembly.
    if (!safe_mode(vap) && !multicast) {
        frame = ieee80211_defrag(ni, frame, hdrlen, key ? &sec : nullptr);
        // Null also means a fragment that is being held for the rest, not just an error. The frame
        // is no longer ours in either case, so it is not freed and the log uses the node's address
        // instead of the header.
        if (!frame) {
            if (debug_on(vap, 27))
                ieee80211_discard_mac(vap, ni->macaddr, "data", "%s", "defarg failed");
            return;
        }
        hdr = wbuf_header(frame);
    }

    // Must be read before ieee80211_decap_80211, which cuts the QoS control field out of the
    // header.
    const bool amsdu = subtype == SUBTYPE_QOS && (hdr[qos_offset(hdr)] & QOS_AMSDU);

    // Has to follow the reassembly: a MIC of this kind covers the whole MSDU, not a single
    // fragment.
    if (key && !ieee80211_crypto_demic(vap, key, frame, hdrlen, 0, rs)) {
        ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_RX_DEMIC);
        if (debug_on(vap, 27))
            ieee80211_discard_frame(vap, hdr, "data", "%s", "demic error");
        wbuf_free(frame);
        return;
    }

    if (native_rx(vap)) {
        if (ieee80211_decap_80211(vap, frame, hdrlen) != 0) {
            ieee80211_stat_inc(vap->vap_stats.is_rx_decap);
            ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_RX_DECAP);
            wbuf_free(frame);
            return;
        }
        hdr = wbuf_header(frame);
        hdrlen = ieee80211_hdrsize(hdr);
    }

    // A null frame has served its purpose by now: the activity times and, on a station, the
    // power-save events were handled above.
    if (subtype == SUBTYPE_NODATA) {
        wbuf_free(frame);
        return;
    }
    // Here the filters run for each subframe, since each has its own ether type.
    if (amsdu) {
        ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_RX_DATA);
        ieee80211_amsdu_input(ni, frame, rs, multicast, subtype);
        return;
    }
    if (ieee80211_check_privacy_filters(ni, frame, multicast)) {
        ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_RX_PRIVACY);
        if (debug_on(vap, 27))
            ieee80211_discard_frame(vap, hdr, "data", "%s", "privacy filter check failed");
        wbuf_free(frame);
        return;
    }
    ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_RX_DATA);
    // Counted before the hand-over, because the frame may not be touched after
    // ieee80211_deliver_data.
    count_delivered(vap, multicast, chain_len(frame));
    ieee80211_deliver_data(vap, frame, ni, rs, hdrlen, multicast, subtype);
}
