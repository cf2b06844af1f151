// Management frames the upper MAC originates: the common send path, the
// header writer and the builders of authentication, deauthentication,
// disassociation, probe and (re)association frames.
#include <atomic>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan_sm.h"

namespace {

// Builds management frames in transmit buffers and hands them to the device. The builders with
// stored elements work alike: they start from a buffer of full size, ieee80211_send_setup writes
// the header and takes a sequence number from the node, the pointer frm moves forward as fields
// and elements are written, and the packet length is set to the bytes used before sending. Stored
// elements can change at run time, so they are measured and copied under one hold of vap_lock, and
// a frame they would overflow is not sent. ieee80211_send_mgmt takes the frame over, so a builder
// must not touch it afterwards.
constexpr USHORT MGTX_NONQOS_SEQ = 16;
constexpr UCHAR MGTX_BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG MGTX_NODE_VENDOR_CAP = 0x400;
constexpr USHORT MGTX_CAP_SPECTRUM = 0x100;
constexpr ULONG MGTX_CHAN_HT = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr ULONG MGTX_FEXT_ADHOC_HT = 0x20;
constexpr USHORT MGTX_RSNCAP_MFP = 0x80;
constexpr UCHAR MGTX_ELEMID_CHALLENGE = 16;
constexpr UCHAR MGTX_WPA_OUI[4] = {0x00, 0x50, 0xF2, 0x01};

void mgtx_put16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

ULONG mgtx_chan_flags(const ieee80211_channel *c) { return c ? c->chan_flags : 0; }
bool mgtx_spectrum(ieee80211vap *vap)
{
    return (vap->vap_ic->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) && ieee80211_vap_doth_is_set(vap);
}
bool mgtx_short_preamble(const ieee80211com *ic)
{
    return (ic->ic_flags & IEEE80211_F_SHPREAMBLE) && (mgtx_chan_flags(ic->ic_curchan) & IEEE80211_CHAN_2GHZ);
}
bool mgtx_safe_mode(const ieee80211vap *vap) { return (vap->vap_ic_flags_ext & 0x1000) != 0; }
// The device settings byte and safe mode together keep HT and the maker
// element out of association requests.
bool mgtx_ht_vendor_kept(const ieee80211vap *vap) { return !(vap->vap_ic->ic_safe_assoc && mgtx_safe_mode(vap)); }
bool mgtx_group(const UCHAR *a) { return (a[0] & 0x01) != 0; }

// Ends a frame that will not be sent through the normal completion, so its completion handler
// hears of the failure. The caller must not use the frame afterwards.
void mgtx_free_unsent(wbuf *frame)
{
    const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
    ieee80211_complete_wbuf(frame, &failed);
}

// The maker element type 4's value and parameter for the node.
USHORT mgtx_vendor4_value(ieee80211_node *ni, UCHAR *param)
{
    ieee80211com *ic = ni->ic;
    USHORT v = 0;
    *param = 0;
    // The maker byte goes along with bit 0x2 and is 0 without it. A node with this ability on a
    // device whose capability bit 0x4 is set gets at least 0x2 | 0x4 = 6.
    if (ieee80211_node_wep_tkip_ht_capable(ni)) {
        v |= 0x2;
        *param = ic->ic_maker_byte;
    }
    if ((wlan_node_flags(ni) & MGTX_NODE_VENDOR_CAP) && (ic->ic_cap_word & 0x1))
        v |= 0x1;
    if (ieee80211_ic_vendor_cap_bit2(ic))
        v |= 0x4;
    return v;
}

// Tests the whole fixed head of a stored WMM TSPEC: 6 bytes of OUI, type, subtype and version plus
// a 55-byte body make the length 61, and the body starts at 2 + 6 = 8. The caller passes over a
// slot with other content.
bool mgtx_is_wmm_tspec_ie(const UCHAR *ie)
{
    return ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] == 61 && ie[2] == 0x00 && ie[3] == 0x50 && ie[4] == 0xF2 &&
           ie[5] == 2 && ie[6] == 2 && ie[7] == 1;
}

// The vendor element the port's hooks write behind a stored TSPEC element
// (its TSID and minimum PHY rate); nothing when they write none.
UCHAR *mgtx_add_ts_rate_ie(UCHAR *frm, ieee80211vap *vap, ieee80211_ccx_ts_elem_fn rate, const UCHAR *ts)
{
    const UCHAR *body = ts + 8;
    const ULONG minPhyRate = ULONG(body[47]) | ULONG(body[48]) << 8 | ULONG(body[49]) << 16 | ULONG(body[50]) << 24;
    UCHAR out[255] = {};
    UCHAR outLen = 0;
    // The TSID is bits 1 to 4 of the first body byte: 0x0C gives 6. The buffer has 255 bytes
    // because outLen, one byte wide, cannot report more.
    rate(vap->vap_tsp_arg, (body[0] >> 1) & 0x0F, minPhyRate, out, &outLen);
    if (!outLen)
        return frm;
    frm[0] = IEEE80211_ELEMID_VENDOR;
    frm[1] = outLen;
    std::memcpy(frm + 2, out, outLen);
    return frm + 2 + outLen;
}

// The stored and caller element bytes a builder appends, counted under
// the vap lock: they must fit between frm and the frame's end.
bool mgtx_fits(const UCHAR *frm, const UCHAR *end, ULONGLONG need) { return frm <= end && need <= ULONGLONG(end - frm); }

// Lengths are returned as 64 bits, so that adding them to a caller's 32-bit length cannot wrap
// before mgtx_fits compares the sum. vap_lock must be held.
ULONGLONG mgtx_opt_len(ieee80211vap *vap, ULONG index) { return vap->vap_ie_store.optie[index].length; }
ULONGLONG mgtx_app_len(ieee80211vap *vap, ULONG index) { return vap->vap_ie_store.applist[index].total; }

// Copies without a limit of its own: the caller must have counted this length with mgtx_fits under
// the same hold of vap_lock.
UCHAR *mgtx_copy_opt(ieee80211vap *vap, ULONG index, UCHAR *frm)
{
    const ieee80211_ie_blob &b = vap->vap_ie_store.optie[index];
    if (b.length && b.buf) {
        std::memcpy(frm, b.buf, b.length);
        frm += b.length;
    }
    return frm;
}

UCHAR *mgtx_copy_blob(const ieee80211_ie_blob &b, UCHAR *frm)
{
    if (b.length && b.buf) {
        std::memcpy(frm, b.buf, b.length);
        frm += b.length;
    }
    return frm;
}

// Common capability bits of the responses and the request.
USHORT mgtx_capinfo_common(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    USHORT cap = 0;
    if (vap->vap_ic_flags & IEEE80211_F_PRIVACY)
        cap |= IEEE80211_CAPINFO_PRIVACY;
    if (mgtx_short_preamble(ic))
        cap |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
    return cap;
}

bool mgtx_ht_chan(const ieee80211com *ic) { return (mgtx_chan_flags(ic->ic_curchan) & MGTX_CHAN_HT) != 0; }

// HT elements of the association and probe responses.
UCHAR *mgtx_add_resp_ht(UCHAR *frm, ieee80211_node *ni, ULONG subtype)
{
    ieee80211com *ic = ni->ic;
    frm = ieee80211_add_htcap_ie(frm, ni, subtype);
    // A device with vendor HT on skips the pre-ANA forms here, and the response builders write the
    // vendor forms of both elements further on.
    if (!ieee80211_ic_vendor_ht(ic))
        frm = ieee80211_add_htcap_pre_ana_ie(frm, ni, subtype);
    frm = ieee80211_add_htinfo_ie(frm, ni);
    if (!ieee80211_ic_vendor_ht(ic))
        frm = ieee80211_add_htinfo_pre_ana_ie(frm, ni);
    if (!(ic->ic_flags & IEEE80211_F_NO_INTOLERANT))
        frm = ieee80211_add_obss_scan_ie(frm, ni);
    return ieee80211_add_extcap_ie(frm, ni);
}

// Common to deauthentication and disassociation. The frame is 24 + 2 = 26 bytes, or longer when
// the integrity element is added, and the handler, if given, is attached before the send because
// the frame is gone after it.
int mgtx_reason_frame(ieee80211_node *ni, UCHAR subtype, USHORT reason, wbuf_complete_handler handler, PVOID arg)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    // Leaving a network as a station also ends the WAPI setting on the vap; this happens before
    // the allocation, so it holds even if no frame can be had.
    if (vap->vap_opmode == IEEE80211_M_STA && ieee80211_vap_wapi_is_set(vap))
        ieee80211_vap_clear_wapi(vap);
    UCHAR *frm;
    wbuf *frame = ieee80211_getmgtframe(ni, subtype, &frm, 0);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    UCHAR *wh = wbuf_header(frame);
    // The port's hooks may put protection in force where the link's own
    // RSN capabilities do not (a vendor cipher).
    if ((ieee80211_ccx_mfp(vap) || ieee80211_is_pmf_enabled(vap, ni)) && !mgtx_group(wh + 4))
        wh[1] |= IEEE80211_FC1_PROTECTED;
    mgtx_put16(frm, reason);
    frm += 2;
    ULONG len = static_cast<ULONG>(frm - wh);
    // A group frame cannot be encrypted with the pairwise key, so it carries an integrity element
    // instead. Its MIC covers header and body, hence both are complete before the call, which
    // returns the new end.
    if (mgtx_group(wh + 4) && (vap->vap_rsn.caps & MGTX_RSNCAP_MFP))
        len = static_cast<ULONG>(ieee80211_add_mmie(vap, wh, len) - wh);
    wbuf_set_pktlen(frame, len);
    if (handler)
        wbuf_set_complete_handler(frame, handler, arg);
    return ieee80211_send_mgmt(vap, ni, frame, 0);
}

// The lower MAC writes the cipher header in front of a protected frame:
// room for the largest one (18 bytes) is made when the buffer's tail has it.
constexpr ULONG MGTX_CRYPTO_HEADROOM = 20;
void mgtx_crypto_room(wbuf *frame)
{
    const ULONG have = wbuf_headroom(frame);
    if (have >= MGTX_CRYPTO_HEADROOM)
        return;
    // With 4 bytes of headroom, shift is 16: the tail grows by 16, the frame moves up by 16 and
    // the pull drops 16 at the front. Headroom is then 20 and the length unchanged.
    const ULONG shift = MGTX_CRYPTO_HEADROOM - have;
    const ULONG len = wbuf_get_pktlen(frame);
    if (wbuf_tailroom(frame) < shift || !wbuf_append(frame, shift))
        return;
    UCHAR *data = wbuf_header(frame);
    // The ranges can overlap, so memmove is needed. Pointers into the frame taken before this call
    // are stale after it.
    std::memmove(data + shift, data, len);
    wbuf_pull(frame, shift);
}

// A transmit frame whose data starts at the buffer's start with all
// IEEE80211_MGMT_FRAME_MAX bytes to write; the header is the caller's.
wbuf *mgtx_alloc(ieee80211com *ic)
{
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, 0);
    if (!frame)
        return nullptr;
    if (wbuf_set_pktlen(frame, IEEE80211_MGMT_FRAME_MAX) != 0) {
        wbuf_free(frame);
        return nullptr;
    }
    // Only the header is cleared; a builder has to write every body byte it counts into the
    // length.
    std::memset(wbuf_header(frame), 0, IEEE80211_MGMT_HDR_LEN);
    return frame;
}

} // namespace

// ---- Small operations --------------------------------------------------------------------------------
void wlan_vap_set_output_filter(ieee80211vap *vap, ieee80211_output_filter filter)
{
    if (vap)
        vap->vap_output_filter = filter;
}

int ieee80211_vap_is_sleeping(const ieee80211vap *vap)
{
    return vap && (vap->vap_options & IEEE80211_VAP_OPT_SLEEPING) ? 1 : 0;
}

const UCHAR *ieee80211_node_get_bssid(const ieee80211_node *ni) { return ni->bssid; }

ULONG ieee80211_ic_curchan_mode(ieee80211com *ic) { return ieee80211_chan2mode(ic->ic_curchan); }

int ieee80211_ic_vendor_cap_bit2(const ieee80211com *ic) { return (ic->ic_cap_word & 0x4) ? 1 : 0; }

// Only the low 16 bits take part: 0x12345 clears 0x2345.
void ieee80211node_clear_flag(ieee80211_node *ni, ULONG bits) { wlan_node_flags_clear(ni, bits & 0xFFFF); }

UCHAR *wbuf_put(wbuf *frame, ULONG n) { return wbuf_append(frame, n); }

UCHAR *ieee80211_add_noop_ie(UCHAR *frm, ieee80211_node *) { return frm; }

int ieee80211_vap_ht_allowed(ieee80211vap *vap)
{
    if (!vap)
        return 0;
    if (const ULONG mode = ieee80211_vap_cur_mode(vap); mode >= IEEE80211_MODE_11A && mode <= IEEE80211_MODE_TURBO_G)
        return 0;
    ieee80211com *ic = vap->vap_ic;
    if (!ieee80211_ic_ht_with_wep_tkip_allowed(ic) && (vap->vap_ic_flags & IEEE80211_F_PRIVACY)) {
        // WEP among the unicast ciphers rules HT out even beside CCMP; TKIP does so only when CCMP
        // is missing. TKIP with CCMP is therefore not refused here.
        const ULONG uc = vap->vap_rsn.ucastciphers;
        if ((uc & (1u << IEEE80211_CIPHER_WEP)) ||
            ((uc & (1u << IEEE80211_CIPHER_TKIP)) && !(uc & (1u << IEEE80211_CIPHER_AES_CCM))))
            return 0;
    }
    if (vap->vap_opmode != IEEE80211_M_IBSS)
        return 1;
    return (ieee80211_ic_ht_enabled(ic) || (ic->ic_flags_ext & MGTX_FEXT_ADHOC_HT)) ? 1 : 0;
}

// Returns 0 when the list holds an RSN or WPA element that parses, 1 when it holds none. Finding
// one may also change vap_rsn, and the callers here hold vap_lock around it.
int ieee80211_select_rsn_ie(ieee80211vap *vap, const UCHAR *ies, ULONG len)
{
    ULONG at = 0;
    while (ies && len - at >= 2 && at < len) {
        const UCHAR *ie = ies + at;
        // The offset at never passes len, because an element is stepped over only once it is known
        // to fit; the unsigned len - at in the loop condition depends on that.
        if (2u + ie[1] > len - at)
            break; // a short last element is not read past
        // Parsed into a local copy, so a failed parse leaves vap_rsn as it was.
        ieee80211_rsn_info rsn{};
        const bool wpa = ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] >= 4 && std::memcmp(ie + 2, MGTX_WPA_OUI, 4) == 0;
        int ok = -1;
        if (ie[0] == IEEE80211_ELEMID_RSN)
            ok = ieee80211_parse_rsn(vap, ie, &rsn);
        else if (wpa)
            ok = ieee80211_parse_wpa(vap, ie, &rsn);
        if (ok == 0) {
            const ULONG uc = vap->vap_rsn.ucastciphers;
            // The element's settings are taken only while the vap has no unicast cipher set, or
            // has the NONE cipher among them. Otherwise vap_rsn stands, and the result is 0 all
            // the same.
            if (uc == 0 || (uc & (1u << IEEE80211_CIPHER_NONE)))
                vap->vap_rsn = rsn;
            return 0;
        }
        at += 2u + ie[1];
    }
    return 1;
}

// ---- Header and send path -----------------------------------------------------------------------------
USHORT ieee80211_send_setup(ieee80211vap *vap, ieee80211_node *ni, UCHAR *wh, UCHAR type, const UCHAR sa[6],
                            const UCHAR da[6], const UCHAR bssid[6])
{
    wh[0] = type;
    wh[1] = 0;
    wh[2] = wh[3] = 0;
    const UCHAR *a1 = da, *a2 = sa, *a3 = bssid;
    // Bits 2 and 3 hold the frame type, 2 for data: 0x48 & 0x0C is 0x08. Other frames keep
    // receiver, sender and BSSID in that order.
    if ((type & 0x0C) == 0x08) {
        switch (vap->vap_opmode) {
        case IEEE80211_M_IBSS:
        case IEEE80211_M_AHDEMO:
            break;
        case IEEE80211_M_STA:
            wh[1] = IEEE80211_FC1_TODS;
            a1 = bssid;
            a3 = da;
            break;
        case IEEE80211_M_HOSTAP:
            wh[1] = IEEE80211_FC1_FROMDS;
            a2 = bssid;
            a3 = sa;
            break;
        case IEEE80211_M_WDS:
            wh[1] = IEEE80211_FC1_TODS | IEEE80211_FC1_FROMDS;
            a1 = bssid;
            a2 = vap->vap_myaddr;
            a3 = da;
            std::memcpy(wh + 24, sa, 6);
            break;
        default:
            // Other modes carry no addresses of their own: none are made up.
            a1 = a2 = a3 = nullptr;
            break;
        }
    }
    for (int i = 0; i < 3; ++i) {
        const UCHAR *a = i == 0 ? a1 : i == 1 ? a2 : a3;
        if (a)
            std::memcpy(wh + 4 + 6 * i, a, 6);
        else
            std::memset(wh + 4 + 6 * i, 0, 6);
    }
    USHORT &seq = ni->txseqs[MGTX_NONQOS_SEQ];
    // Numbers whose low 12 bits are below 256 are skipped, at the start and after each wrap: at
    // 0x1000 the low bits are 0 and the counter goes back to 256.
    if ((seq & 0xFFF) < 256)
        seq = 256;
    // The number fills the upper 12 bits and the fragment number stays 0: 256 is written as
    // 0x1000, bytes 00 10. The counter then moves on, so the result, 257, is the next frame's
    // number and not this one's.
    mgtx_put16(wh + 22, static_cast<USHORT>(seq << 4));
    return ++seq;
}

wbuf *ieee80211_getmgtframe(ieee80211_node *ni, UCHAR subtype, UCHAR **frm, int bcast)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    ieee80211com *ic = ni ? ni->ic : nullptr;
    if (!vap || !ic)
        return nullptr;
    wbuf *frame = mgtx_alloc(ic);
    if (!frame)
        return nullptr;
    UCHAR *wh = wbuf_header(frame);
    ieee80211_send_setup(vap, ni, wh, bcast ? static_cast<UCHAR>(IEEE80211_FC0_ACTION) : subtype, vap->vap_myaddr,
                         bcast ? MGTX_BCAST : ni->macaddr, ni->bssid);
    // The length goes back to the header alone, but mgtx_alloc has already claimed the full size,
    // so the body may be written first and the final length set afterwards.
    wbuf_set_pktlen(frame, IEEE80211_MGMT_HDR_LEN);
    *frm = wh + IEEE80211_MGMT_HDR_LEN;
    return frame;
}

// The radio serves another vap's channel while this one takes turns with
// it: a frame for its own peers would leave on the wrong channel. The
// scanner's frames, sent while it holds the radio on a foreign channel, are
// not the vap's own.
static bool away_from_own_channel(ieee80211vap *vap, ieee80211com *ic)
{
    const ieee80211_channel *own = vap->vap_bsschan;
    const ieee80211_channel *cur = __atomic_load_n(&ic->ic_curchan, __ATOMIC_ACQUIRE);
    return own && cur && own != ieee80211_chan_anyc() && own->chan_freq != cur->chan_freq &&
           ieee80211_resmgr_is_multichan_mode(ic->ic_resmgr) && ieee80211_scan_on_bss_channel(ic);
}

int ieee80211_send_mgmt(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame, int nopause)
{
    if (!frame)
        return IEEE80211_MGMT_E_INVAL;
    ieee80211com *ic = vap ? vap->vap_ic : nullptr;
    if (!ic || !ni) {
        mgtx_free_unsent(frame);
        return IEEE80211_MGMT_E_INVAL;
    }
    // The frame carries a reference of its own, so the caller keeps and releases its own one
    // independently.
    wbuf_set_node(frame, ieee80211_ref_node(ni));
    UCHAR *wh = wbuf_header(frame);
    // A sleeping vap sets the power bit, so that the frame does not announce it as awake. The mask
    // drops the type bits: null data, 0x48, also compares as 0x40 and keeps the bit as it was
    // built.
    if (ieee80211_vap_is_sleeping(vap) && (wh[0] & 0xF0) != IEEE80211_FC0_PROBE_REQ) {
        wh[1] |= IEEE80211_FC1_PWR_MGT;
        wbuf_set_pwrsav(frame);
    }
    // Done after the last write through wh, since moving the frame makes wh stale.
    if (wh[1] & IEEE80211_FC1_PROTECTED)
        mgtx_crypto_room(frame);
    // If the filter took the frame, nothing below may touch it, and it is left out of the
    // statistics and the pending count.
    if (vap->vap_output_filter && vap->vap_output_filter(vap, frame))
        return 0;
    const ULONGLONG sentAt = OS_GET_UPTIME_MS();
    std::atomic_ref<ULONGLONG>(vap->vap_last_mgmt_tx).store(sentAt);
    ieee80211_vap_note_ps_activity(vap, sentAt);
    ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_TX_MGMT);
    // Paired with the decrement at the end: a return added in between would leave the vap with a
    // frame pending for good.
    ieee80211_vap_txpend_inc(vap);
    int rc = 0;
    const ULONG flags = wlan_node_flags(ni);
    // A frame that may pass a power-save pause still waits with the node's
    // data while the vap is away for the other channel's turn (its link
    // monitor's probes, its nulls): it goes out when the vap is back.
    const bool hold = !nopause || away_from_own_channel(vap, ic);
    if (hold && (flags & IEEE80211_NODE_TX_PAUSED) && !(flags & IEEE80211_NODE_TEMP)) {
        // Queued without a node pointer; the reference taken above is dropped last, after the
        // queue calls have used ni.
        wbuf_set_node(frame, nullptr);
        ieee80211node_pause(ni);
        ieee80211_node_saveq_queue(ni, frame, 0);
        ieee80211node_unpause(ni);
        ieee80211_free_node(ni);
    } else if (ieee80211_vap_is_ready(vap) && ic->ic_mgtstart) {
        // Station power save does not doze while a frame is on its way down.
        auto *ps = static_cast<ieee80211_sta_power *>(vap->vap_sta_power);
        ieee80211_sta_power_tx_start(ps);
        rc = ic->ic_mgtstart(ic, frame);
        ieee80211_sta_power_tx_done(ps);
    } else {
        // Completed as failed, so that completion callbacks always run.
        mgtx_free_unsent(frame);
    }
    ieee80211_vap_txpend_dec(vap);
    return rc;
}

int ieee80211_send_action_body(ieee80211_node *ni, const UCHAR *body, ULONG length)
{
    if (!ni || !ni->vap || (!body && length))
        return IEEE80211_MGMT_E_INVAL;
    // The largest body is 2500 - 24 = 2476 bytes, and exactly that many still pass.
    if (length > IEEE80211_MGMT_FRAME_MAX - IEEE80211_MGMT_HDR_LEN)
        return IEEE80211_MGMT_E_TOOBIG;
    UCHAR *frm;
    wbuf *frame = ieee80211_getmgtframe(ni, IEEE80211_FC0_ACTION, &frm, 0);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    if (length)
        std::memcpy(frm, body, length);
    wbuf_set_pktlen(frame, IEEE80211_MGMT_HDR_LEN + length);
    return ieee80211_send_mgmt(ni->vap, ni, frame, 0);
}

int ieee80211_send_mgmt_frame(ieee80211vap *vap, const UCHAR da[6], const UCHAR sa[6], const UCHAR *bssid,
                              const UCHAR *body, ULONG length, wbuf_complete_handler handler, PVOID arg)
{
    if (!vap || !da || !sa || (!body && length))
        return IEEE80211_MGMT_E_INVAL;
    // Stricter than ieee80211_send_action_body: a frame of exactly 2500 bytes is refused, so the
    // body may have 2475. The 64-bit sum keeps a length near the top of ULONG from wrapping to a
    // small one.
    if (ULONGLONG(length) + IEEE80211_MGMT_HDR_LEN >= IEEE80211_MGMT_FRAME_MAX)
        return IEEE80211_MGMT_E_NOBUF;
    // Readiness belongs to the vap state machine: a vap that has not come
    // up is refused, never marked ready from here.
    if (ieee80211_vap_is_deleted(vap) || !ieee80211_vap_is_ready(vap) || !vap->vap_bss)
        return IEEE80211_MGMT_E_INVAL;
    ieee80211com *ic = vap->vap_ic;
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, 0);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    if (wbuf_set_pktlen(frame, IEEE80211_MGMT_HDR_LEN + length) != 0) {
        wbuf_free(frame);
        return IEEE80211_MGMT_E_NOBUF;
    }
    // The node is looked up after the steps that can fail, so no error return has a reference to
    // give back. The BSS node stands in for an unknown receiver, with a reference too, and one
    // free at the end fits both cases.
    ieee80211_node *ni = ieee80211_find_txnode(vap, da);
    if (!ni)
        ni = ieee80211_ref_node(vap->vap_bss);
    UCHAR *wh = wbuf_header(frame);
    std::memset(wh, 0, IEEE80211_MGMT_HDR_LEN);
    // The sequence number comes from the BSS node's counter, whichever node the frame is sent to.
    ieee80211_send_setup(vap, vap->vap_bss, wh, IEEE80211_FC0_ACTION, sa, da, bssid ? bssid : ni->bssid);
    if (length)
        std::memcpy(wh + IEEE80211_MGMT_HDR_LEN, body, length);
    if (handler)
        wbuf_set_complete_handler(frame, handler, arg);
    // A paused vap parks the frame in the node's queue directly, so the output filter and the
    // statistics in ieee80211_send_mgmt do not see it at this point.
    if (vap->vap_pause_flags & IEEE80211_VAP_PAUSED)
        ieee80211_node_saveq_queue(ni, frame, 0);
    else
        ieee80211_send_mgmt(vap, ni, frame, 0);
    ieee80211_free_node(ni);
    // The send result is not passed on: 0 means the frame was taken, and the outcome reaches the
    // caller through its handler.
    return 0;
}

int wlan_send_mgmt_frame(ieee80211vap *vap, ULONG freq, wbuf_complete_handler handler, PVOID arg,
                         const UCHAR da[6], const UCHAR sa[6], const UCHAR bssid[6], const UCHAR *body,
                         ULONG length)
{
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    const ieee80211_channel *cur = vap->vap_ic->ic_curchan;
    if (freq != 0 && (!cur || cur->chan_freq != freq))
        return IEEE80211_MGMT_E_INVAL;
    return ieee80211_send_mgmt_frame(vap, da, sa, bssid, body, length, handler, arg);
}

int wlan_send_probereq(ieee80211vap *vap, const UCHAR da[6], const UCHAR bssid[6], const UCHAR *ssid, ULONG ssidLen,
                       const UCHAR *extra, ULONG extraLen)
{
    // The reference keeps the BSS node alive during the build; a frame that went to the send path
    // has taken its own by the time this one is released.
    ieee80211_node *bss = vap ? ieee80211_ref_bss_node(vap) : nullptr;
    if (!bss)
        return IEEE80211_E_NOTAVAIL;
    const int r = ieee80211_send_probereq(bss, vap->vap_myaddr, da, bssid, ssid, ssidLen, extra, extraLen);
    ieee80211_free_node(bss);
    return r;
}

// ---- Builders -------------------------------------------------------------------------------------------
int ieee80211_send_auth(ieee80211_node *ni, USHORT seq, USHORT status, const UCHAR *challenge, ULONG challengeLen)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    UCHAR *frm;
    wbuf *frame = ieee80211_getmgtframe(ni, IEEE80211_FC0_AUTH, &frm, 0);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    UCHAR *wh = wbuf_header(frame);
    // The packet length is 24 at this point, but the buffer holds the full size, so the limit is
    // counted from that.
    UCHAR *end = wh + IEEE80211_MGMT_FRAME_MAX;
    const bool shared = (vap->vap_rsn.authmodes & (1u << IEEE80211_AUTH_SHARED)) &&
                        (ni == vap->vap_bss || ni->auth_mode == IEEE80211_AUTH_SHARED);
    mgtx_put16(frm, shared ? 1 : 0);
    mgtx_put16(frm + 2, seq);
    mgtx_put16(frm + 4, status);
    frm += 6;
    const UCHAR clen = static_cast<UCHAR>(challengeLen);
    if (challenge && clen) {
        frm[0] = MGTX_ELEMID_CHALLENGE;
        frm[1] = clen;
        std::memcpy(frm + 2, challenge, clen);
        frm += 2 + clen;
        // The third shared key message returns the challenge encrypted, so the header asks for
        // protection. With 128 bytes of challenge the frame is 24 + 6 + 130 = 160 bytes before
        // stored elements.
        if (seq == 3)
            wh[1] |= IEEE80211_FC1_PROTECTED;
    }
    // Check and copy share one hold of the lock; released in between, the element could be
    // replaced by a longer one.
    qfw_os_spin_lock(&vap->vap_lock);
    const bool fits = mgtx_fits(frm, end, mgtx_opt_len(vap, IEEE80211_FRAME_INDEX_AUTH));
    if (fits)
        frm = mgtx_copy_opt(vap, IEEE80211_FRAME_INDEX_AUTH, frm);
    qfw_os_spin_unlock(&vap->vap_lock);
    if (!fits) {
        mgtx_free_unsent(frame);
        return IEEE80211_MGMT_E_TOOBIG;
    }
    wbuf_set_pktlen(frame, static_cast<ULONG>(frm - wh));
    return ieee80211_send_mgmt(vap, ni, frame, 0);
}

int ieee80211_send_deauth(ieee80211_node *ni, USHORT reason)
{
    return mgtx_reason_frame(ni, IEEE80211_FC0_DEAUTH, reason, nullptr, nullptr);
}

int ieee80211_send_disassoc(ieee80211_node *ni, USHORT reason)
{
    return mgtx_reason_frame(ni, IEEE80211_FC0_DISASSOC, reason, nullptr, nullptr);
}

int ieee80211_send_disassoc_cb(ieee80211_node *ni, USHORT reason, wbuf_complete_handler handler, PVOID arg)
{
    return mgtx_reason_frame(ni, IEEE80211_FC0_DISASSOC, reason, handler, arg);
}

int ieee80211_send_probereq(ieee80211_node *ni, const UCHAR sa[6], const UCHAR da[6], const UCHAR bssid[6],
                            const UCHAR *ssid, ULONG ssidLen, const UCHAR *extra, ULONG extraLen)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !sa || !da || !bssid || (ssidLen && !ssid) || ssidLen > IEEE80211_NWID_LEN)
        return IEEE80211_MGMT_E_INVAL;
    ieee80211com *ic = vap->vap_ic;
    wbuf *frame = mgtx_alloc(ic);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    UCHAR *wh = wbuf_header(frame);
    UCHAR *end = wh + IEEE80211_MGMT_FRAME_MAX;
    ieee80211_send_setup(vap, ni, wh, IEEE80211_FC0_PROBE_REQ, sa, da, bssid);
    UCHAR *frm = wh + IEEE80211_MGMT_HDR_LEN;
    frm = ieee80211_add_ssid_ie(frm, ssid, ssidLen);
    // The modulo keeps the index inside vap_rates whatever the mode function returns.
    const ieee80211_rateset *rs = &vap->vap_rates[ieee80211_ic_curchan_mode(ic) % IEEE80211_MODE_MAX];
    frm = ieee80211_add_rates_ie(frm, rs);
    frm = ieee80211_add_xrates_ie(frm, rs);
    ieee80211_vap_ie_store &st = vap->vap_ie_store;
    qfw_os_spin_lock(&vap->vap_lock);
    // A null extra counts as 0 bytes whatever extraLen says, the same condition the copy below
    // uses.
    const ULONGLONG need = ULONGLONG(extra ? extraLen : 0) + mgtx_opt_len(vap, IEEE80211_FRAME_INDEX_PROBE_REQ) +
                           mgtx_app_len(vap, IEEE80211_FRAME_INDEX_PROBE_REQ) + st.probereq.length;
    const bool fits = mgtx_fits(frm, end, need);
    if (fits) {
        if (extra && extraLen) {
            std::memcpy(frm, extra, extraLen);
            frm += extraLen;
        }
        frm = mgtx_copy_opt(vap, IEEE80211_FRAME_INDEX_PROBE_REQ, frm);
        frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_INDEX_PROBE_REQ, frm);
        frm = mgtx_copy_blob(st.probereq, frm);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    if (!fits) {
        mgtx_free_unsent(frame);
        return IEEE80211_MGMT_E_TOOBIG;
    }
    wbuf_set_pktlen(frame, static_cast<ULONG>(frm - wh));
    // The last argument lets the probe pass a node's power-save pause, though not an absence from
    // the vap's own channel.
    return ieee80211_send_mgmt(vap, ni, frame, 1);
}

// Writes the whole request at wh and returns its length. It is no dry run: it uses up a sequence
// number, may take vap_rsn from a stored element and resets the traffic stream state.
ULONG ieee80211_build_assocreq(ieee80211_node *ni, UCHAR *wh, int reassoc, const UCHAR *curbssid)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    UCHAR *end = wh + IEEE80211_MGMT_FRAME_MAX;
    ieee80211_send_setup(vap, ni, wh, reassoc ? IEEE80211_FC0_REASSOC_REQ : IEEE80211_FC0_ASSOC_REQ,
                         vap->vap_myaddr, ni->macaddr, ni->bssid);
    UCHAR *frm = wh + IEEE80211_MGMT_HDR_LEN;

    USHORT cap = 0;
    if (vap->vap_opmode == IEEE80211_M_STA || vap->vap_opmode == IEEE80211_M_BTAMP)
        cap |= IEEE80211_CAPINFO_ESS;
    else if (vap->vap_opmode == IEEE80211_M_IBSS)
        cap |= IEEE80211_CAPINFO_IBSS;
    cap |= mgtx_capinfo_common(vap);
    // Short slots are announced only if the other side offers them and the device has them on.
    if ((__atomic_load_n(&ni->capinfo, __ATOMIC_RELAXED) & IEEE80211_CAPINFO_SHORT_SLOTTIME) &&
        (ic->ic_flags & IEEE80211_F_SHSLOT))
        cap |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
    const bool spectrum = mgtx_spectrum(vap);
    if (spectrum)
        cap |= MGTX_CAP_SPECTRUM;
    mgtx_put16(frm, cap);
    mgtx_put16(frm + 2, ic->ic_lintval);
    frm += 4;
    // Only a reassociation has this field, the address of the present access point. Without one it
    // is zeroed, since leaving it out would shift the elements after it.
    if (reassoc) {
        if (curbssid)
            std::memcpy(frm, curbssid, 6);
        else
            std::memset(frm, 0, 6);
        frm += 6;
    }
    frm = ieee80211_add_ssid_ie(frm, ni->essid, ni->esslen > IEEE80211_NWID_LEN ? IEEE80211_NWID_LEN : ni->esslen);
    frm = ieee80211_add_rates_ie(frm, &ni->rates);
    if (spectrum)
        frm = ieee80211_add_supported_channels_ie(frm, vap);
    ieee80211_vap_ie_store &st = vap->vap_ie_store;
    qfw_os_spin_lock(&vap->vap_lock);
    // The flag none means that no stored element describes the security: the optional store, the
    // additional store and the application list are asked in turn until one does. A stored element
    // goes into the frame at the end, so a generated one beside it would be a duplicate.
    bool none = ieee80211_select_rsn_ie(vap, st.optie[IEEE80211_FRAME_INDEX_ASSOC_REQ].buf,
                                        st.optie[IEEE80211_FRAME_INDEX_ASSOC_REQ].length) != 0;
    if (none)
        none = ieee80211_select_rsn_ie(vap, st.additional.buf, st.additional.length) != 0;
    if (none)
        none = ieee80211_app_ie_check_rsn(vap) != 0;
    qfw_os_spin_unlock(&vap->vap_lock);
    // Read after the search, which can replace vap_rsn and with it the authentication modes.
    const ULONG modes = vap->vap_rsn.authmodes;
    if (none && (modes & IEEE80211_AUTHMODE_RSN))
        frm = ieee80211_setup_rsn_ie(vap, frm);
    if (modes & IEEE80211_AUTHMODE_WAPI)
        frm = ieee80211_setup_wapi_ie(vap, frm);
    frm = ieee80211_add_xrates_ie(frm, &ni->rates);
    // The traffic stream state goes back to 0 with each new request, and the port's hook, if it
    // has this slot, is told the same.
    wlan_set_tspec_state(vap, 0);
    if (auto reset = reinterpret_cast<ieee80211_ccx_ts_result_fn>(ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_TS_RESULT)))
        reset(vap->vap_tsp_arg, 0);

    if (ieee80211_vap_wme_is_set(vap) && (ni->ext_caps & IEEE80211_NODE2_WMM) && !mgtx_safe_mode(vap)) {
        frm = ieee80211_add_wme_info_ie(frm, ni, 0, nullptr, 0);
        auto rate = reinterpret_cast<ieee80211_ccx_ts_elem_fn>(ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_TS_ELEM));
        for (auto &ts : ic->ic_tspec) {
            if (!mgtx_is_wmm_tspec_ie(ts))
                continue;
            // Element type 2 takes the 55-byte body behind the 8-byte head; the hook's rate
            // element, if there is one, comes straight after the TSPEC it describes.
            frm = ieee80211_add_wme_info_ie(frm, ni, 2, ts + 8, 55);
            if (rate)
                frm = mgtx_add_ts_rate_ie(frm, vap, rate, ts);
        }
    }
    const bool keep = mgtx_ht_vendor_kept(vap);
    if ((wlan_node_flags(ni) & IEEE80211_NODE_HT) && mgtx_ht_chan(ic) && ieee80211_vap_ht_allowed(vap) && keep) {
        frm = ieee80211_add_htcap_ie(frm, ni, IEEE80211_FC0_ASSOC_REQ);
        if (ieee80211_ic_vendor_ht(ic))
            frm = ieee80211_add_htcap_vendor_ie(frm, ni, IEEE80211_FC0_ASSOC_REQ);
        else
            frm = ieee80211_add_htcap_pre_ana_ie(frm, ni, IEEE80211_FC0_ASSOC_REQ);
        frm = ieee80211_add_extcap_ie(frm, ni);
    }
    frm = ieee80211_add_wfa_vendor_ie(frm, ni);
    if ((wlan_node_flags(ni) & IEEE80211_NODE_VENDOR_IE) && ic->ic_cap_word && keep) {
        UCHAR param;
        const USHORT v = mgtx_vendor4_value(ni, &param);
        frm = ieee80211_add_vendor_ie_type4(frm, v, param);
    }
    if (none) {
        if (modes & IEEE80211_AUTHMODE_WPA)
            frm = ieee80211_setup_wpa_ie(vap, frm);
        // CCKM has no element of its own here: the one sent is the kind found in the peer node's
        // authentication modes, RSN before WPA if both are set.
        if (modes & IEEE80211_AUTHMODE_CCKM) {
            if (ni->rsn.authmodes & IEEE80211_AUTHMODE_RSN)
                frm = ieee80211_setup_rsn_ie(vap, frm);
            else if (ni->rsn.authmodes & IEEE80211_AUTHMODE_WPA)
                frm = ieee80211_setup_wpa_ie(vap, frm);
        }
    }
    qfw_os_spin_lock(&vap->vap_lock);
    const ULONGLONG need = ULONGLONG(st.additional.length) + mgtx_opt_len(vap, IEEE80211_FRAME_INDEX_ASSOC_REQ) +
                           mgtx_app_len(vap, IEEE80211_FRAME_INDEX_ASSOC_REQ);
    const bool fits = mgtx_fits(frm, end, need);
    if (fits) {
        frm = mgtx_copy_blob(st.additional, frm);
        frm = mgtx_copy_opt(vap, IEEE80211_FRAME_INDEX_ASSOC_REQ, frm);
        frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_INDEX_ASSOC_REQ, frm);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return fits ? static_cast<ULONG>(frm - wh) : 0;
}

int ieee80211_send_assocreq(ieee80211_node *ni, int reassoc, const UCHAR *curbssid)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    wbuf *frame = mgtx_alloc(ni->ic);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    const ULONG len = ieee80211_build_assocreq(ni, wbuf_header(frame), reassoc, curbssid);
    if (len == 0) {
        mgtx_free_unsent(frame);
        return IEEE80211_MGMT_E_TOOBIG;
    }
    // Set before the handlers run, so they see the true length and not the 2500 bytes of the
    // allocation.
    wbuf_set_pktlen(frame, len);
    // Slot 3 of every MLME handler table: the request is about to go out.
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
        const ieee80211_mlme_event_handler_table *t = vap->vap_mlme_handlers[i];
        if (t && t->slots[3])
            reinterpret_cast<void (*)(PVOID, wbuf *)>(t->slots[3])(vap->vap_mlme_args[i], frame);
    }
    return ieee80211_send_mgmt(vap, ni, frame, 0);
}

// With no frame given it allocates one; with one given it grows that to full size and starts over
// from the header. Who releases it on failure depends on this, which is why given is remembered.
wbuf *ieee80211_build_assocresp(ieee80211_node *ni, wbuf *frame, int reassoc, USHORT status)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return nullptr;
    ieee80211com *ic = ni->ic;
    const UCHAR subtype = reassoc ? IEEE80211_FC0_REASSOC_RESP : IEEE80211_FC0_ASSOC_RESP;
    const bool given = frame != nullptr;
    if (!given)
        frame = mgtx_alloc(ic);
    else if (wbuf_set_pktlen(frame, IEEE80211_MGMT_FRAME_MAX) != 0)
        return nullptr;
    if (!frame)
        return nullptr;
    UCHAR *wh = wbuf_header(frame);
    UCHAR *end = wh + IEEE80211_MGMT_FRAME_MAX;
    std::memset(wh, 0, IEEE80211_MGMT_HDR_LEN);
    ieee80211_send_setup(vap, ni, wh, subtype, vap->vap_myaddr, ni->macaddr, ni->bssid);
    UCHAR *frm = wh + IEEE80211_MGMT_HDR_LEN;
    USHORT cap = IEEE80211_CAPINFO_ESS | mgtx_capinfo_common(vap);
    if (ic->ic_flags & IEEE80211_F_SHSLOT)
        cap |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
    if (ieee80211_vap_rrm_is_set(vap))
        cap |= IEEE80211_CAPINFO_RADIOMEAS;
    mgtx_put16(frm, cap);
    mgtx_put16(frm + 2, status);
    frm += 4;
    // The association id is sent on success; a refusal carries 0, so the field keeps its 2 bytes
    // and the elements their place.
    if (status == 0) {
        mgtx_put16(frm, ni->associd);
        ni->assocresp_ok++;
    } else {
        mgtx_put16(frm, 0);
        ni->assocresp_refused++;
    }
    frm += 2;
    // A refusal lists the BSS's own rates, and an accepted station the rates kept for its node;
    // without a BSS node the latter serve both.
    const ieee80211_rateset *rs = (status == 0 || !vap->vap_bss) ? &ni->rates : &vap->vap_bss->rates;
    frm = ieee80211_add_rates_ie(frm, rs);
    frm = ieee80211_add_xrates_ie(frm, rs);
    frm = ieee80211_add_noop_ie(frm, ni);
    const bool ht = mgtx_ht_chan(ic) && ieee80211_vap_ht_allowed(vap) && (wlan_node_flags(ni) & IEEE80211_NODE_HT);
    if (ht)
        frm = mgtx_add_resp_ht(frm, ni, subtype);
    if (ieee80211_vap_wme_is_set(vap) && (wlan_node_flags(ni) & IEEE80211_NODE_QOS))
        frm = ieee80211_add_wme_param_ie(frm, ic, (ic->ic_flags_ext & IEEE80211_FEXT_UAPSD) != 0);
    if (mgtx_ht_chan(ic) && ieee80211_ic_vendor_ht(ic) && ieee80211_vap_ht_allowed(vap)) {
        frm = ieee80211_add_htcap_vendor_ie(frm, ni, subtype);
        frm = ieee80211_add_htinfo_vendor_ie(frm, ni);
    }
    if ((wlan_node_flags(ni) & IEEE80211_NODE_VENDOR_IE) && ic->ic_cap_word) {
        UCHAR param;
        const USHORT v = mgtx_vendor4_value(ni, &param);
        // A value of 0 announces nothing, so the element is left out; the request builder sends it
        // even then.
        if (v)
            frm = ieee80211_add_vendor_ie_type4(frm, v, param);
    }
    qfw_os_spin_lock(&vap->vap_lock);
    const bool fits = mgtx_fits(frm, end,
                                mgtx_opt_len(vap, IEEE80211_FRAME_INDEX_ASSOC_RESP) +
                                    mgtx_app_len(vap, IEEE80211_FRAME_INDEX_ASSOC_RESP));
    if (fits) {
        frm = mgtx_copy_opt(vap, IEEE80211_FRAME_INDEX_ASSOC_RESP, frm);
        frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_INDEX_ASSOC_RESP, frm);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    if (!fits) {
        // A given frame is left to its owner; completing it here would release it twice, as
        // ieee80211_send_assocresp completes it on null.
        if (!given)
            mgtx_free_unsent(frame);
        return nullptr;
    }
    wbuf_set_pktlen(frame, static_cast<ULONG>(frm - wh));
    return frame;
}

int ieee80211_send_assocresp(ieee80211_node *ni, int reassoc, USHORT status)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    wbuf *frame = mgtx_alloc(ni->ic);
    if (!frame)
        return static_cast<int>(IEEE80211_E_ASSOCRESP_NOT_BUILT);
    if (!ieee80211_build_assocresp(ni, frame, reassoc, status)) {
        mgtx_free_unsent(frame);
        return static_cast<int>(IEEE80211_E_ASSOCRESP_NOT_BUILT);
    }
    return ieee80211_send_mgmt(vap, ni, frame, 0);
}

int ieee80211_send_proberesp(ieee80211_node *ni, const UCHAR da[6], const UCHAR *extra, ULONG extraLen)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !da || !vap->vap_bss)
        return IEEE80211_MGMT_E_INVAL;
    ieee80211com *ic = vap->vap_ic;
    // The BSS node supplies interval, SSID and rates; ni gives the BSSID, the sequence number and
    // the HT state.
    ieee80211_node *bss = vap->vap_bss;
    wbuf *frame = mgtx_alloc(ic);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    UCHAR *wh = wbuf_header(frame);
    UCHAR *end = wh + IEEE80211_MGMT_FRAME_MAX;
    ieee80211_send_setup(vap, ni, wh, IEEE80211_FC0_PROBE_RESP, vap->vap_myaddr, da, ni->bssid);
    UCHAR *frm = wh + IEEE80211_MGMT_HDR_LEN;
    // Eight bytes of timestamp are zeroed, as mgtx_alloc clears the header alone, and the interval
    // follows: 8 + 2 = 10.
    std::memset(frm, 0, 8);
    mgtx_put16(frm + 8, bss->intval);
    frm += 10;
    USHORT cap = (vap->vap_opmode == IEEE80211_M_IBSS && !ic->ic_adhoc_ap_mode) ? IEEE80211_CAPINFO_IBSS
                                                                                : IEEE80211_CAPINFO_ESS;
    cap |= mgtx_capinfo_common(vap);
    if (ic->ic_flags & IEEE80211_F_SHSLOT)
        cap |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
    const bool spectrum = mgtx_spectrum(vap);
    if (spectrum)
        cap |= MGTX_CAP_SPECTRUM;
    if (ieee80211_vap_rrm_is_set(vap))
        cap |= IEEE80211_CAPINFO_RADIOMEAS;
    mgtx_put16(frm, cap);
    frm += 2;
    frm = ieee80211_add_ssid_ie(frm, bss->essid, bss->esslen > IEEE80211_NWID_LEN ? IEEE80211_NWID_LEN : bss->esslen);
    frm = ieee80211_add_rates_ie(frm, &bss->rates);
    if ((mgtx_chan_flags(vap->vap_bsschan) & IEEE80211_CHAN_FHSS) != IEEE80211_CHAN_FHSS) {
        frm[0] = IEEE80211_ELEMID_DSPARMS;
        frm[1] = 1;
        frm[2] = ic->ic_curchan ? ic->ic_curchan->chan_ieee : 0;
        frm += 3;
    }
    if (vap->vap_opmode == IEEE80211_M_IBSS) {
        frm[0] = IEEE80211_ELEMID_IBSSPARMS;
        frm[1] = 2;
        frm[2] = frm[3] = 0;
        frm += 4;
    }
    if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE)
        frm = ieee80211_add_country_ie(frm, vap);
    if (spectrum) {
        const int max = vap->vap_bsschan ? vap->vap_bsschan->chan_maxpower : 0;
        const int setting = ic->ic_bcn_option;
        frm[0] = IEEE80211_ELEMID_PWRCNSTR;
        frm[1] = 1;
        // The constraint is the channel maximum less the setting, not below 0: 20 and 17 give 3,
        // 15 and 17 give 0. A missing channel counts as a maximum of 0.
        frm[2] = static_cast<UCHAR>(max > setting ? max - setting : 0);
        frm += 3;
    }
    const ULONG cf = mgtx_chan_flags(ic->ic_curchan);
    // G and PUREG are compared against the whole mask, since a test for non-zero would pass on a
    // single bit shared with another mode. HT counts only on a 2 GHz channel.
    if ((cf & IEEE80211_CHAN_G) == IEEE80211_CHAN_G || (cf & IEEE80211_CHAN_PUREG) == IEEE80211_CHAN_PUREG ||
        ((cf & MGTX_CHAN_HT) && (cf & IEEE80211_CHAN_2GHZ)))
        frm = ieee80211_add_erp_ie(frm, ic);
    ieee80211_vap_ie_store &st = vap->vap_ie_store;
    qfw_os_spin_lock(&vap->vap_lock);
    bool none = ieee80211_select_rsn_ie(vap, st.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].buf,
                                        st.optie[IEEE80211_FRAME_INDEX_PROBE_RESP].length) != 0;
    if (none)
        none = ieee80211_select_rsn_ie(vap, st.additional.buf, st.additional.length) != 0;
    qfw_os_spin_unlock(&vap->vap_lock);
    const ULONG modes = vap->vap_rsn.authmodes;
    if (none && (modes & IEEE80211_AUTHMODE_RSN))
        frm = ieee80211_setup_rsn_ie(vap, frm);
    if (modes & IEEE80211_AUTHMODE_WAPI)
        frm = ieee80211_setup_wapi_ie(vap, frm);
    frm = ieee80211_add_xrates_ie(frm, &bss->rates);
    frm = ieee80211_add_noop_ie(frm, ni);
    const bool htchan = mgtx_ht_chan(ic) && ieee80211_vap_ht_allowed(vap);
    if (htchan && (wlan_node_flags(ni) & IEEE80211_NODE_HT))
        frm = mgtx_add_resp_ht(frm, ni, IEEE80211_FC0_PROBE_RESP);
    // WPA is a vendor element, so it comes behind the standard ones, while RSN went in above.
    if (none && (modes & IEEE80211_AUTHMODE_WPA))
        frm = ieee80211_setup_wpa_ie(vap, frm);
    if (ieee80211_vap_wme_is_set(vap) &&
        (vap->vap_opmode == IEEE80211_M_HOSTAP || vap->vap_opmode == IEEE80211_M_BTAMP))
        frm = ieee80211_add_wme_param_ie(frm, ic, (ic->ic_flags_ext & IEEE80211_FEXT_UAPSD) != 0);
    if (htchan && ieee80211_ic_vendor_ht(ic)) {
        frm = ieee80211_add_htcap_vendor_ie(frm, ni, IEEE80211_FC0_PROBE_RESP);
        frm = ieee80211_add_htinfo_vendor_ie(frm, ni);
    }
    if (bss->vendor_caps)
        frm = ieee80211_add_vendor_ie_type1(frm, bss->vendor_caps, bss->vendor_param);
    else
        frm = ieee80211_add_vendor_ie_type1(frm, 0, 0x7FFF);
    // Here the device's capability word is sent as it is; the association frames use the value
    // worked out for the node.
    if (ic->ic_cap_word)
        frm = ieee80211_add_vendor_ie_type4(frm, static_cast<USHORT>(ic->ic_cap_word), ic->ic_maker_byte);
    qfw_os_spin_lock(&vap->vap_lock);
    // The caller's extra bytes are counted with the stored elements though they are copied after
    // the lock is released: the lock does not guard them, and the room checked for them stays
    // free.
    const ULONGLONG need = mgtx_opt_len(vap, IEEE80211_FRAME_INDEX_PROBE_RESP) +
                           mgtx_app_len(vap, IEEE80211_FRAME_INDEX_PROBE_RESP) + ULONGLONG(extra ? extraLen : 0);
    const bool fits = mgtx_fits(frm, end, need);
    if (fits) {
        frm = mgtx_copy_opt(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, frm);
        frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, frm);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    if (!fits) {
        mgtx_free_unsent(frame);
        return IEEE80211_MGMT_E_TOOBIG;
    }
    if (extra && extraLen) {
        std::memcpy(frm, extra, extraLen);
        frm += extraLen;
    }
    wbuf_set_pktlen(frame, static_cast<ULONG>(frm - wh));
    return ieee80211_send_mgmt(vap, ni, frame, 1);
}
