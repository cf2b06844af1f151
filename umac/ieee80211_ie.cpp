// Information-element builders.
#include "umac/ieee80211_ie.h"
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_country.h"
#include "umac/mlme/ieee80211_mlme_vap.h"

namespace {

// Serialises 802.11 information elements from the state of a vap, its device and a node into a
// buffer the caller supplies. A builder writes at the position it is given and returns the one
// behind its element, so calls chain; an optional element with nothing to say returns the position
// unchanged. The caller must provide the room, as the builders take no buffer size. Multi-byte
// fields go through the little-endian helper below. The security elements take shape in a scratch
// buffer first, and the management MIC has to come last because it covers the finished frame.
UCHAR *put16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    return p + 2;
}

UCHAR *put_suite(UCHAR *p, const UCHAR oui[3], UCHAR type)
{
    std::memcpy(p, oui, 3);
    p[3] = type;
    return p + 4;
}

const UCHAR RSN_OUI[3] = {0x00, 0x0F, 0xAC};
const UCHAR WPA_OUI[3] = {0x00, 0x50, 0xF2};
const UCHAR CCKM_OUI[3] = {0x00, 0x40, 0x96};
const UCHAR WAPI_OUI[3] = {0x00, 0x14, 0x72};
const UCHAR HTV_OUI[3] = {0x00, 0x90, 0x4C};
const UCHAR MAKER_OUI[3] = {0x02, 0x5A, 0x11};
const UCHAR WFA_OUI[3] = {0x50, 0x6F, 0x9A};

constexpr ULONG CHAN_HT40 = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr ULONG CHAN_HT = IEEE80211_CHAN_HT20 | CHAN_HT40;

// Falls back to the device's current channel while the vap has no channel of its own or only the
// "any" placeholder. The result is null when the device has no real channel either, so callers
// must test it or go through chan_flags.
const ieee80211_channel *bss_chan(const ieee80211vap *vap)
{
    const ieee80211_channel *c = vap->vap_bsschan;
    if (!c || c == ieee80211_chan_anyc())
        c = vap->vap_ic->ic_curchan;
    return c == ieee80211_chan_anyc() ? nullptr : c;
}

// A null channel yields 0, so a band or width test on it simply fails.
ULONG chan_flags(const ieee80211_channel *c) { return c ? c->chan_flags : 0; }

bool uses_privacy_with(const ieee80211vap *vap, ULONG cipher_bits)
{
    return (vap->vap_ic_flags & IEEE80211_F_PRIVACY) && (vap->vap_rsn.ucastciphers & cipher_bits);
}

// Whether the device transmits at 40 MHz, and its extension channel.
bool dev_runs40(ieee80211com *ic)
{
    // The driver's callback, when set, overrides what the current channel's flags say.
    if (ic->ic_cwm_is40)
        return ic->ic_cwm_is40(ic) != 0;
    return (chan_flags(ic->ic_curchan) & CHAN_HT40) != 0;
}

// Yields the two-bit extension channel code of the HT information element: 1 for above, 3 for
// below, 0 for none. The result can be ORed straight into the low bits of that byte.
UCHAR dev_ext_offset(ieee80211com *ic)
{
    const ULONG f = chan_flags(ic->ic_curchan);
    return (f & IEEE80211_CHAN_HT40PLUS) ? 1 : (f & IEEE80211_CHAN_HT40MINUS) ? 3 : 0;
}

// len counts everything behind the length byte, including the four bytes of OUI and type written
// here. A caller with a 5-byte payload therefore passes 9. The returned pointer is where the
// payload starts.
UCHAR *vendor_header(UCHAR *frm, const UCHAR oui[3], UCHAR type, UCHAR len)
{
    frm[0] = IEEE80211_ELEMID_VENDOR;
    frm[1] = len;
    return put_suite(frm + 2, oui, type);
}

// Copies a security element built in a scratch buffer unless it passes
// its limit.
UCHAR *commit_limited(ieee80211vap *vap, UCHAR *frm, const UCHAR *built, ULONG total, const char *what)
{
    // total includes the two header bytes, so an element of exactly 100 bytes still fits.
    // Returning frm unchanged lets the caller go on with the next element as if this one had not
    // been asked for.
    if (total > IEEE80211_RSN_IE_MAX) {
        ieee80211_note(vap, "%s IE too big, %u > %zu\n", what, static_cast<unsigned>(total),
                       static_cast<size_t>(IEEE80211_RSN_IE_MAX));
        return frm;
    }
    std::memcpy(frm, built, total);
    return frm + total;
}

// Turns a bit set into the index of its lowest set bit: 0x0C gives 2. An empty set gives
// IEEE80211_CIPHER_NONE, so callers clamp the result before they index a table with it.
ULONG lowest_cipher(ULONG set)
{
    for (ULONG i = 0; i < 32; ++i)
        if (set & (1u << i))
            return i;
    return IEEE80211_CIPHER_NONE;
}

} // namespace

// An over-long name is cut to IEEE80211_NWID_LEN. With len 0 the element has an empty body and
// ssid is never read.
UCHAR *ieee80211_add_ssid_ie(UCHAR *frm, const UCHAR *ssid, ULONG len)
{
    if (len > IEEE80211_NWID_LEN)
        len = IEEE80211_NWID_LEN;
    frm[0] = IEEE80211_ELEMID_SSID;
    frm[1] = static_cast<UCHAR>(len);
    if (len)
        std::memcpy(frm + 2, ssid, len);
    return frm + 2 + len;
}

// Carries the first 8 rates at most; ieee80211_add_xrates_ie continues at index 8. With 12 rates,
// 8 go here and 4 there, so both must be given the same set.
UCHAR *ieee80211_add_rates_ie(UCHAR *frm, const ieee80211_rateset *rs)
{
    const ULONG n = rs->rs_nrates > 8 ? 8 : rs->rs_nrates;
    frm[0] = IEEE80211_ELEMID_RATES;
    frm[1] = static_cast<UCHAR>(n);
    std::memcpy(frm + 2, rs->rs_rates, n);
    return frm + 2 + n;
}

// Writes nothing for 8 rates or fewer, since the plain rates element already holds them all.
UCHAR *ieee80211_add_xrates_ie(UCHAR *frm, const ieee80211_rateset *rs)
{
    ULONG total = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
    if (total <= 8)
        return frm;
    const ULONG n = total - 8;
    frm[0] = IEEE80211_ELEMID_XRATES;
    frm[1] = static_cast<UCHAR>(n);
    std::memcpy(frm + 2, rs->rs_rates + 8, n);
    return frm + 2 + n;
}

UCHAR *ieee80211_add_supported_channels_ie(UCHAR *frm, ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    const ieee80211_channel *bc = bss_chan(vap);
    // The power capability element is written in any case, with zeros when no channel is known.
    // Only the channel list behind it is optional.
    frm[0] = IEEE80211_ELEMID_PWRCAP;
    frm[1] = 2;
    frm[2] = bc ? bc->chan_extra[1] : 0;
    frm[3] = bc ? bc->chan_extra[0] : 0;
    frm += 4;

    // One bit for each of the 256 possible channel numbers. The channel table can list a number
    // more than once with different flags, and a repeat must not start a new pair or count twice.
    UCHAR seen[32] = {};
    UCHAR *ie = frm;
    UCHAR *pair = nullptr;
    int prev = -2;
    ULONG len = 0;
    const int n = ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans;
    for (int i = 0; i < n; ++i) {
        const ieee80211_channel *c = &ic->ic_channels[i];
        if (c->chan_flags & (IEEE80211_CHAN_TURBO | IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER))
            continue;
        const UCHAR num = c->chan_ieee;
        if (seen[num >> 3] & (1u << (num & 7)))
            continue;
        seen[num >> 3] |= static_cast<UCHAR>(1u << (num & 7));
        // Consecutive numbers share one pair of first channel and count. Channels 1, 2, 3, 36, 40
        // become (1,3), (36,1), (40,1), which makes len 6. Only a step of exactly 1 in table order
        // extends a pair.
        if (pair && num == prev + 1) {
            ++pair[1];
        } else {
            // The length byte must hold len, so the list stops after 127 pairs, which is 254
            // bytes.
            if (len + 2 > 254)
                break;
            pair = ie + 2 + len;
            pair[0] = num;
            pair[1] = 1;
            len += 2;
        }
        prev = num;
    }
    // The header is filled in last because the length is known only now. With no usable channel
    // the result is the position behind the power capability element.
    if (!len)
        return frm;
    ie[0] = IEEE80211_ELEMID_SUPPCHAN;
    ie[1] = static_cast<UCHAR>(len);
    return ie + 2 + len;
}

UCHAR *ieee80211_add_erp_ie(UCHAR *frm, ieee80211com *ic)
{
    UCHAR erp = 0;
    // The three bits are set independently: a non-ERP station being present does not by itself
    // turn on the protection bit here.
    if (ic->ic_nonerp_sta)
        erp |= 0x1;
    if (ic->ic_flags & IEEE80211_F_USEPROT)
        erp |= 0x2;
    if (ic->ic_flags & IEEE80211_F_USEBARKER)
        erp |= 0x4;
    frm[0] = IEEE80211_ELEMID_ERP;
    frm[1] = 1;
    frm[2] = erp;
    return frm + 3;
}

UCHAR *ieee80211_add_country_ie(UCHAR *frm, ieee80211vap *vap)
{
    const ieee80211_channel *bc = bss_chan(vap);
    // The vap keeps a ready-made country element for one band. It is rebuilt only when the band of
    // the BSS channel differs from the one recorded, and an unknown channel counts as not 2 GHz.
    const USHORT band = (chan_flags(bc) & IEEE80211_CHAN_2GHZ) ? 0x80 : 0x100;
    if (band != vap->vap_country_band)
        ieee80211_build_country_ie(vap);
    // The length byte of the cached element decides: 0 means there is nothing to send, otherwise
    // the two header bytes are copied along with the body.
    const ULONG len = vap->vap_country_ie[1];
    if (!len)
        return frm;
    std::memcpy(frm, vap->vap_country_ie, len + 2);
    return frm + len + 2;
}

// Starts from the device's capabilities and takes away what the configuration, channel, peer or
// cipher rules out. The order matters: the 20 MHz cut comes after the short guard interval
// switches, and the stream limits must be final before the MCS set is filled.
void ieee80211_build_htcap_body(UCHAR *body, ieee80211_node *ni, ULONG subtype)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    const ULONG cf = chan_flags(bss_chan(vap));
    std::memset(body, 0, IEEE80211_HTCAP_BODY_LEN);

    USHORT cap = ic->ic_htcap;
    if (!(ic->ic_ht_flags & 0x1))
        cap &= static_cast<USHORT>(~IEEE80211_HTCAP_C_SHORTGI40);
    if (!(ic->ic_ht_flags & 0x2))
        cap &= static_cast<USHORT>(~IEEE80211_HTCAP_C_SHORTGI20);
    if ((cf & IEEE80211_CHAN_5GHZ) && (cf & CHAN_HT))
        cap &= static_cast<USHORT>(~IEEE80211_HTCAP_C_DSSSCCK40);
    // 40 MHz needs an HT40 channel. On 2.4 GHz it also needs the device setting and a node that
    // announced 40 MHz itself, and a probe request never offers it there.
    bool only20 = !(cf & CHAN_HT40);
    if ((cf & IEEE80211_CHAN_2GHZ) && (cf & CHAN_HT) &&
        (subtype == IEEE80211_FC0_SUBTYPE_PROBE_REQ || !ic->ic_ht40_2ghz || !(ni->htcap & IEEE80211_HTCAP_C_CHWIDTH40)))
        only20 = true;
    // Every capability that makes sense only at 40 MHz goes together with the width bit, so the
    // field cannot contradict itself.
    if (only20)
        cap &= static_cast<USHORT>(~(IEEE80211_HTCAP_C_DSSSCCK40 | IEEE80211_HTCAP_C_SHORTGI40 |
                                     IEEE80211_HTCAP_C_CHWIDTH40));
    // Sets both bits of the SM power save field, the value for power save disabled. With vap_sm_ps
    // set, the device's own bits stay.
    if (!vap->vap_sm_ps)
        cap = static_cast<USHORT>((cap & ~0x4) | 0xC);
    if (vap->vap_intolerant40)
        cap |= IEEE80211_HTCAP_C_INTOLERANT40;
    put16(body, cap);
    body[2] = static_cast<UCHAR>((ic->ic_ampdu_exp & 3) | ((ic->ic_mpdudensity & 7) << 2));

    ULONG tx = ieee80211_get_num_streams(ic, ic->ic_tx_chainmask);
    ULONG rx = ieee80211_get_num_streams(ic, ic->ic_rx_chainmask);
    // WAPI can have its own stream limits. They only ever lower the count, and a limit of 0 means
    // no limit.
    if (uses_privacy_with(vap, 1u << IEEE80211_CIPHER_WAPI)) {
        if (ic->ic_wapi_txstreams && tx > ic->ic_wapi_txstreams)
            tx = ic->ic_wapi_txstreams;
        if (ic->ic_wapi_rxstreams && rx > ic->ic_wapi_rxstreams)
            rx = ic->ic_wapi_rxstreams;
    }
    UCHAR *mcs = body + 3;
    // Each byte covers eight MCS indexes, one byte per receive stream. One stream is always
    // announced, and the set describes at most three.
    mcs[0] = 0xFF;
    if (rx >= 2)
        mcs[1] = 0xFF;
    if (rx >= 3)
        mcs[2] = 0xFF;
    // The transmit side is described only when it differs from the receive side. For tx 2 and rx 1
    // the byte is 1 | 2 | (1 << 2) = 0x07: set defined, not equal to receive, two streams.
    if (tx != rx && tx)
        mcs[12] = static_cast<UCHAR>(0x1 | 0x2 | (((tx - 1) & 3) << 2));
    // Takes MCS 15 out of the set when WEP or TKIP is in use on a channel that is not HT40. With
    // one receive stream the byte is already 0.
    if (uses_privacy_with(vap, (1u << IEEE80211_CIPHER_WEP) | (1u << IEEE80211_CIPHER_TKIP)) && !(cf & CHAN_HT40))
        mcs[1] &= 0x7F;

    // The callback has to run before ic_txbf_caps is read, so that a change it makes reaches this
    // element.
    if (ic->ic_update_txbf_caps)
        ic->ic_update_txbf_caps(ic);
    ULONG txbf = ic->ic_txbf_caps;
    if (vap->vap_opmode == IEEE80211_M_HOSTAP && !vap->vap_txbf)
        txbf = 0;
    put16(body + 19, txbf ? 0x0400 : 0);
    body[21] = static_cast<UCHAR>(txbf);
    body[22] = static_cast<UCHAR>(txbf >> 8);
    body[23] = static_cast<UCHAR>(txbf >> 16);
    body[24] = static_cast<UCHAR>(txbf >> 24);
    body[25] = 0;
}

namespace {
// The HT elements exist in three wrappings with the same body: the assigned id, the earlier id,
// and a vendor element that carries the earlier id as its type. Building the body in one place
// keeps them identical.
UCHAR *htcap_as(UCHAR *frm, UCHAR id, ieee80211_node *ni, ULONG subtype)
{
    frm[0] = id;
    frm[1] = IEEE80211_HTCAP_BODY_LEN;
    ieee80211_build_htcap_body(frm + 2, ni, subtype);
    return frm + 2 + IEEE80211_HTCAP_BODY_LEN;
}
UCHAR *htinfo_as(UCHAR *frm, UCHAR id, ieee80211_node *ni)
{
    frm[0] = id;
    frm[1] = IEEE80211_HTINFO_BODY_LEN;
    ieee80211_build_htinfo_body(frm + 2, ni);
    return frm + 2 + IEEE80211_HTINFO_BODY_LEN;
}
} // namespace

UCHAR *ieee80211_add_htcap_ie(UCHAR *frm, ieee80211_node *ni, ULONG subtype)
{
    return htcap_as(frm, IEEE80211_ELEMID_HTCAP_ANA, ni, subtype);
}
UCHAR *ieee80211_add_htcap_pre_ana_ie(UCHAR *frm, ieee80211_node *ni, ULONG subtype)
{
    return htcap_as(frm, IEEE80211_ELEMID_HTCAP, ni, subtype);
}
UCHAR *ieee80211_add_htcap_vendor_ie(UCHAR *frm, ieee80211_node *ni, ULONG subtype)
{
    UCHAR *p = vendor_header(frm, HTV_OUI, IEEE80211_ELEMID_HTCAP, 4 + IEEE80211_HTCAP_BODY_LEN);
    ieee80211_build_htcap_body(p, ni, subtype);
    return p + IEEE80211_HTCAP_BODY_LEN;
}

// Rewrites only bytes 1 to 3 of the body, so it can refresh an existing element in place: the
// channel number and the basic MCS set stay as they are. body points behind the element header.
void ieee80211_update_htinfo_ops(UCHAR *body, ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    const bool runs40 = dev_runs40(ic);
    UCHAR b1 = 0;
    // Setting 2 forces the 40 MHz bit on and 1 forces it off; other values follow the device.
    if (vap->vap_param52 == 2 || (vap->vap_param52 != 1 && runs40))
        b1 |= 0x4;
    // An explicit mode fixes the extension channel (1 none, 2 above, 3 below) regardless of the
    // device's width. Other values copy the device's channel, and only while it runs at 40 MHz.
    switch (vap->vap_ht40_mode) {
    case 1: break;
    case 2: b1 |= 1; break;
    case 3: b1 |= 3; break;
    default:
        if (runs40)
            b1 |= dev_ext_offset(ic);
        break;
    }
    USHORT opmode = 0;
    // More stations than HT stations means a legacy one is associated: with 5 stations of which 4
    // are HT, opmode becomes 0x13. The relaxed load gives an untorn count but no ordering against
    // the other counters.
    if (__atomic_load_n(&ic->ic_sta_assoc, __ATOMIC_RELAXED) > ic->ic_ht_sta_assoc) {
        opmode = 3 | 0x10;
    } else if (ic->ic_ht_prot_recent) {
        opmode = 1 | 0x10;
    } else {
        // Reached only when no legacy station is associated or was recently noted. Mode 2 tells
        // that a 40 MHz BSS has HT stations limited to 20 MHz.
        if ((b1 & 0x4) && ic->ic_ht_sta_assoc > ic->ic_ht40_sta_assoc)
            opmode = 2;
        b1 |= 0x8;
    }
    if (vap->vap_opmode != IEEE80211_M_IBSS && ic->ic_ht_sta_assoc > ic->ic_ht_gf_sta_assoc)
        opmode |= 0x4;
    body[1] = b1;
    put16(body + 2, opmode);
}

void ieee80211_build_htinfo_body(UCHAR *body, ieee80211_node *ni)
{
    // Clearing must come first, because the steps below set only some bytes and OR the MCS bits
    // in.
    std::memset(body, 0, IEEE80211_HTINFO_BODY_LEN);
    const ieee80211_channel *bc = bss_chan(ni->vap);
    body[0] = bc ? bc->chan_ieee : 0;
    ieee80211_update_htinfo_ops(body, ni);
    const ULONG n = ni->htrates.rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : ni->htrates.rs_nrates;
    for (ULONG i = 0; i < n; ++i) {
        const UCHAR r = ni->htrates.rs_rates[i];
        // The low seven bits are the MCS index: a basic entry with index 15 sets bit 7 of body[7].
        // The highest index, 127, lands in body[21], the last byte of the body.
        if (r & IEEE80211_RATE_BASIC)
            body[6 + ((r & 0x7F) >> 3)] |= static_cast<UCHAR>(1u << (r & 7));
    }
}

UCHAR *ieee80211_add_htinfo_ie(UCHAR *frm, ieee80211_node *ni)
{
    return htinfo_as(frm, IEEE80211_ELEMID_HTINFO_ANA, ni);
}
UCHAR *ieee80211_add_htinfo_pre_ana_ie(UCHAR *frm, ieee80211_node *ni)
{
    return htinfo_as(frm, IEEE80211_ELEMID_HTINFO, ni);
}
UCHAR *ieee80211_add_htinfo_vendor_ie(UCHAR *frm, ieee80211_node *ni)
{
    UCHAR *p = vendor_header(frm, HTV_OUI, IEEE80211_ELEMID_HTINFO, 4 + IEEE80211_HTINFO_BODY_LEN);
    ieee80211_build_htinfo_body(p, ni);
    return p + IEEE80211_HTINFO_BODY_LEN;
}

UCHAR *ieee80211_add_extcap_ie(UCHAR *frm, ieee80211_node *ni)
{
    ieee80211vap *vap = ni->vap;
    ULONGLONG bits = 0;
    if (!(ni->ic->ic_flags & IEEE80211_F_NO_INTOLERANT))
        bits |= 1ull << 0;
    if (vap->vap_flags & IEEE80211_VAPF_1000)
        bits |= 1ull << 19;
    if (vap->vap_options & 0x100)
        bits |= 1ull << 37;
    // The element is left out when no capability is set; otherwise it has all eight bytes, lowest
    // bits first. Bit 19 thus ends up as 0x08 in frm[4].
    if (!bits)
        return frm;
    frm[0] = IEEE80211_ELEMID_EXTCAP;
    frm[1] = 8;
    for (int i = 0; i < 8; ++i)
        frm[2 + i] = static_cast<UCHAR>(bits >> (8 * i));
    return frm + 10;
}

UCHAR *ieee80211_add_obss_scan_ie(UCHAR *frm, ieee80211_node *ni)
{
    frm[0] = IEEE80211_ELEMID_OBSS_SCAN;
    frm[1] = 14;
    UCHAR *p = frm + 2;
    // Seven 16-bit values fill the 14 bytes. The third, 300, is only a placeholder that the call
    // below overwrites with the vap's interval.
    const USHORT values[7] = {20, 10, 300, 200, 20, 5, 25};
    for (USHORT v : values)
        p = put16(p, v);
    ieee80211_obss_scan_set_interval(frm, ni);
    return p;
}

// ie points at the element id, not the body: offset 6 is the two header bytes plus two 16-bit
// values. It can also update a finished element in place. An unset interval counts as 300.
void ieee80211_obss_scan_set_interval(UCHAR *ie, ieee80211_node *ni)
{
    const USHORT v = ni->vap->vap_obss_interval ? ni->vap->vap_obss_interval : 300;
    put16(ie + 6, v);
}

UCHAR *ieee80211_add_wme_param_ie(UCHAR *frm, const ieee80211com *ic, int uapsd)
{
    const ieee80211_wme_state *wme = &ic->ic_wme;
    // The length 24 is 4 bytes of OUI and type, 4 of fixed fields and 4 for each of the four
    // access categories. A change to the layout must change it too.
    UCHAR *p = vendor_header(frm, WPA_OUI, 2, 24);
    *p++ = 1; // subtype: parameter element
    *p++ = 1; // version
    *p++ = static_cast<UCHAR>((ic->ic_wme_param_count & 0xF) | (uapsd ? 0x80 : 0));
    *p++ = 0;
    for (int ac = 0; ac < 4; ++ac) {
        // Each record names its category in bits 5 and 6 of its first byte: category 2 with aifsn
        // 2 and no admission control gives 0x42. The window sizes are sent as exponents, four bits
        // each.
        const ieee80211_wme_ac_params &a = wme->wme_chan_params[ac];
        *p++ = static_cast<UCHAR>((a.aifsn & 0xF) | (a.acm ? 0x10 : 0) | ((ac & 3) << 5));
        *p++ = static_cast<UCHAR>((a.logcwmin & 0xF) | ((a.logcwmax & 0xF) << 4));
        p = put16(p, a.txoplimit);
    }
    return p;
}

UCHAR *ieee80211_add_wme_info_ie(UCHAR *frm, ieee80211_node *ni, UCHAR subtype, const UCHAR *body, ULONG len)
{
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    UCHAR *p = frm + 2;
    p = put_suite(p, WPA_OUI, 2);
    *p++ = subtype;
    // Subtype 0 carries one QoS info byte. An access point reports its parameter set count and
    // U-APSD support; otherwise the U-APSD flags go out only if both the vap and the node have the
    // needed bits, else 0.
    if (subtype == 0) {
        *p++ = 1;
        UCHAR q = 0;
        if (vap->vap_opmode == IEEE80211_M_HOSTAP) {
            q = static_cast<UCHAR>((ic->ic_wme_param_count & 0xF) |
                                   ((vap->vap_ic_flags_ext & IEEE80211_FEXT_UAPSD) ? 0x80 : 0));
        } else if ((vap->vap_flags & IEEE80211_VAPF_WME) && (ni->ext_caps & 0x4)) {
            q = static_cast<UCHAR>(ieee80211_vap_get_uapsd_flags(vap));
        }
        *p++ = q;
    } else if (subtype == 2) {
        // Six bytes of the body are already taken by OUI, type, subtype and version, so 249 remain
        // before the length byte would overflow.
        if (len > 255 - 6)
            len = 255 - 6;
        *p++ = 1;
        if (len)
            std::memcpy(p, body, len);
        p += len;
    }
    frm[0] = IEEE80211_ELEMID_VENDOR;
    frm[1] = static_cast<UCHAR>(p - frm - 2);
    return p;
}

// The pairwise ciphers and key management come from the vap's own settings, the group cipher from
// the BSS node. Without a BSS node an all-zero set stands in, which also switches off the options
// that need the peer's support.
UCHAR *ieee80211_setup_rsn_ie(ieee80211vap *vap, UCHAR *frm)
{
    UCHAR buf[256];
    const ieee80211_rsn_info &vr = vap->vap_rsn;
    const ieee80211_node *bss = vap->vap_bss;
    const ieee80211_rsn_info none{};
    const ieee80211_rsn_info &br = bss ? bss->rsn : none;
    UCHAR *p = buf + 2;
    p = put16(p, 1);

    const ULONG g = lowest_cipher(br.mcastciphers);
    static const UCHAR group_type[8] = {1, 2, 3, 4, 4, 0, 6, 0};
    // Cipher 0 is WEP, and the key length tells its two suites apart: 13 bytes or more gives type
    // 5, shorter gives type 1 from the table.
    if (g == 0 && br.mcast_keylen >= 13)
        p = put_suite(p, RSN_OUI, 5);
    else if (g == 5)
        p = put_suite(p, CCKM_OUI, 0);
    else
        p = put_suite(p, RSN_OUI, group_type[g < 8 ? g : 7]);

    // The count's place is reserved and filled in once the suites behind it are written. The key
    // management list works the same way.
    UCHAR *count = p;
    p += 2;
    USHORT n = 0;
    if (vr.ucastciphers & (1u << IEEE80211_CIPHER_AES_CCM)) {
        p = put_suite(p, RSN_OUI, 4);
        ++n;
    }
    if (vr.ucastciphers & (1u << IEEE80211_CIPHER_TKIP)) {
        p = put_suite(p, RSN_OUI, 2);
        ++n;
    }
    put16(count, n);

    count = p;
    p += 2;
    n = 0;
    UCHAR *last = nullptr;
    if (vr.authmodes & IEEE80211_AUTHMODE_CCKM) {
        last = p;
        p = put_suite(p, CCKM_OUI, 0);
        ++n;
    } else {
        if (vr.keymgmt & IEEE80211_KEYMGMT_8021X) {
            last = p;
            p = put_suite(p, RSN_OUI, 1);
            ++n;
        }
        if (vr.keymgmt & IEEE80211_KEYMGMT_PSK) {
            last = p;
            p = put_suite(p, RSN_OUI, 2);
            ++n;
        }
    }
    // The SHA-256 variant overwrites the last suite instead of adding one, so the count stays
    // right. It needs the bit on both the vap and the BSS, and for 802.1X also management frame
    // protection capability in the BSS's capabilities.
    if (last) {
        if ((vr.keymgmt & IEEE80211_KEYMGMT_PSK_SHA256) && (br.keymgmt & IEEE80211_KEYMGMT_PSK_SHA256))
            put_suite(last, RSN_OUI, 6);
        else if ((vr.keymgmt & IEEE80211_KEYMGMT_8021X_SHA256) && (br.keymgmt & IEEE80211_KEYMGMT_8021X_SHA256) &&
                 (br.caps & 0x80))
            put_suite(last, RSN_OUI, 5);
    }
    put16(count, n);

    USHORT caps = vr.caps;
    // Both management frame protection bits, capable and required, are dropped unless the BSS
    // announced that it is capable.
    if (!(br.caps & 0x80))
        caps &= static_cast<USHORT>(~0xC0);
    p = put16(p, caps);

    // Only a station names a cached PMKID, and only one that belongs to this BSSID. The first
    // match wins; without one the element ends after the capabilities, with no count field.
    if (vap->vap_opmode == IEEE80211_M_STA && bss) {
        const USHORT cached = vap->vap_pmkid_count > 3 ? 3 : vap->vap_pmkid_count;
        for (USHORT i = 0; i < cached; ++i) {
            if (std::memcmp(vap->vap_pmkid_list[i].bssid, bss->bssid, 6) == 0) {
                p = put16(p, 1);
                std::memcpy(p, vap->vap_pmkid_list[i].pmkid, 16);
                p += 16;
                break;
            }
        }
    }
    buf[0] = IEEE80211_ELEMID_RSN;
    const ULONG total = static_cast<ULONG>(p - buf);
    buf[1] = static_cast<UCHAR>(total - 2);
    return commit_limited(vap, frm, buf, total, "RSN");
}

// Follows the same plan as the RSN element, but sits in a vendor element, so OUI and type come
// before the version. It has no SHA-256 suites and no PMKID list.
UCHAR *ieee80211_setup_wpa_ie(ieee80211vap *vap, UCHAR *frm)
{
    UCHAR buf[256];
    const ieee80211_rsn_info &vr = vap->vap_rsn;
    const ieee80211_node *bss = vap->vap_bss;
    const ieee80211_rsn_info none{};
    const ieee80211_rsn_info &br = bss ? bss->rsn : none;
    UCHAR *p = buf + 2;
    p = put_suite(p, WPA_OUI, 1);
    p = put16(p, 1);

    ULONG g = lowest_cipher(br.mcastciphers);
    if (g > 5)
        g = 5;
    if (g == 0 && br.mcast_keylen >= 13) {
        p = put_suite(p, WPA_OUI, 5);
    } else {
        static const UCHAR type[6] = {1, 2, 0, 4, 0, 0};
        if (g == 2 || g == 4) {
            std::memset(p, 0, 4);
            p += 4;
        } else {
            p = put_suite(p, WPA_OUI, type[g]);
        }
    }
    UCHAR *count = p;
    p += 2;
    USHORT n = 0;
    if (vr.ucastciphers & (1u << IEEE80211_CIPHER_AES_CCM)) {
        p = put_suite(p, WPA_OUI, 4);
        ++n;
    }
    if (vr.ucastciphers & (1u << IEEE80211_CIPHER_TKIP)) {
        p = put_suite(p, WPA_OUI, 2);
        ++n;
    }
    put16(count, n);
    count = p;
    p += 2;
    n = 0;
    if (vr.authmodes & IEEE80211_AUTHMODE_CCKM) {
        p = put_suite(p, CCKM_OUI, 0);
        ++n;
    } else {
        if (vr.keymgmt & IEEE80211_KEYMGMT_8021X) {
            p = put_suite(p, WPA_OUI, 1);
            ++n;
        }
        if (vr.keymgmt & IEEE80211_KEYMGMT_PSK) {
            p = put_suite(p, WPA_OUI, 2);
            ++n;
        }
    }
    put16(count, n);
    // The capabilities field is optional at the end of this element, and is left out for the
    // values 0 and 1.
    if (vr.caps != 0 && vr.caps != 1)
        p = put16(p, vr.caps);
    buf[0] = IEEE80211_ELEMID_VENDOR;
    const ULONG total = static_cast<ULONG>(p - buf);
    buf[1] = static_cast<UCHAR>(total - 2);
    return commit_limited(vap, frm, buf, total, "WPA");
}

UCHAR *ieee80211_setup_wapi_ie(ieee80211vap *vap, UCHAR *frm)
{
    UCHAR buf[256];
    const ieee80211_rsn_info &vr = vap->vap_rsn;
    UCHAR *p = buf + 2;
    p = put16(p, 1);
    UCHAR *count = p;
    p += 2;
    USHORT n = 0;
    if (vr.keymgmt & 0x1) {
        p = put_suite(p, WAPI_OUI, 1);
        ++n;
    }
    if (vr.keymgmt & 0x2) {
        p = put_suite(p, WAPI_OUI, 2);
        ++n;
    }
    put16(count, n);
    // Without the pairwise cipher bit the list is still present with a count of 0, since the
    // fields behind it have no other way to be located. The group suite follows in either case.
    if (vr.ucastciphers & 0x10) {
        p = put16(p, 1);
        p = put_suite(p, WAPI_OUI, 1);
    } else {
        p = put16(p, 0);
    }
    p = put_suite(p, WAPI_OUI, 1);
    p = put16(p, vr.caps);
    // A station adds an empty list of cached key ids: a count of 0 and no entries.
    if (vap->vap_opmode == IEEE80211_M_STA)
        p = put16(p, 0);
    buf[0] = IEEE80211_ELEMID_WAPI;
    const ULONG total = static_cast<ULONG>(p - buf);
    buf[1] = static_cast<UCHAR>(total - 2);
    return commit_limited(vap, frm, buf, total, "WAPI");
}

UCHAR *ieee80211_add_vendor_ie_type1(UCHAR *frm, UCHAR caps, USHORT value)
{
    UCHAR *p = vendor_header(frm, MAKER_OUI, 1, 9);
    *p++ = 1;
    *p++ = 0;
    *p++ = caps;
    return put16(p, value);
}

UCHAR *ieee80211_add_vendor_ie_type4(UCHAR *frm, USHORT value, UCHAR byte)
{
    UCHAR *p = vendor_header(frm, MAKER_OUI, 4, 10);
    *p++ = 1;
    *p++ = 0;
    p = put16(p, value);
    *p++ = byte;
    *p++ = 0;
    return p;
}

UCHAR *ieee80211_add_wfa_vendor_ie(UCHAR *frm, ieee80211_node *)
{
    UCHAR *p = vendor_header(frm, WFA_OUI, 0x10, 5);
    *p++ = 0;
    return p;
}

// Needs the full 24-byte header in frame, and must run after the body is complete, because the MIC
// covers it. A failure returns the old end, so bytes already written behind it do not count as
// part of the frame.
UCHAR *ieee80211_add_mmie(ieee80211vap *vap, UCHAR *frame, ULONG len)
{
    ieee80211_key *key = &vap->vap_mfp_key;
    if (len < 24 || !key->key_ctx)
        return frame + len;
    // The packet number is 48 bits wide. It is stored back to the key only after the MIC succeeds,
    // so a failed attempt does not use up a number.
    const ULONGLONG ipn = (key->key_tsc + 1) & 0xFFFFFFFFFFFFull;
    UCHAR *e = frame + len;
    e[0] = IEEE80211_ELEMID_MMIE;
    e[1] = 16;
    put16(e + 2, key->key_index);
    for (int i = 0; i < 6; ++i)
        e[4 + i] = static_cast<UCHAR>(ipn >> (8 * i));
    // The MIC is computed over the element itself with its MIC field zero, so this must precede
    // the CMAC call.
    std::memset(e + 10, 0, 8);
    UCHAR aad[20];
    aad[0] = frame[0];
    // The mask drops the retry, power management and more data bits, which can change when the
    // frame is sent. The copy below skips the duration for the same reason and takes the three
    // addresses, which completes the 20 bytes.
    aad[1] = frame[1] & 0xC7;
    std::memcpy(aad + 2, frame + 4, 18);
    UCHAR mic[8];
    if (ieee80211_aes_cmac(key, aad, frame + 24, len - 24 + IEEE80211_MMIE_LEN, mic) != 0)
        return frame + len;
    key->key_tsc = ipn;
    std::memcpy(e + 10, mic, 8);
    return e + IEEE80211_MMIE_LEN;
}

NTSTATUS ieee80211_refresh_rsn_ie(ieee80211vap *vap, UCHAR *ie, ULONG buflen)
{
    // Anything that is not an RSN element is left alone and counts as success.
    if (!ie || buflen < 2 || ie[0] != IEEE80211_ELEMID_RSN)
        return 0;
    // A body of 20 bytes is the size with one pairwise and one key management suite and no PMKID.
    if (ie[1] < 20 || buflen < 20)
        return static_cast<NTSTATUS>(IEEE80211_E_BUFFER_SHORT);
    UCHAR buf[256];
    UCHAR *end = ieee80211_setup_rsn_ie(vap, buf);
    const ULONG total = static_cast<ULONG>(end - buf);
    // A total of 0 means the builder refused the element for its size. The caller's buffer is
    // still untouched here, as the new element was built aside.
    if (total == 0 || total > buflen)
        return static_cast<NTSTATUS>(IEEE80211_E_BUFFER_SHORT);
    // The new element can be longer or shorter than the old one, so the caller must read its
    // length from ie[1] again.
    std::memcpy(ie, buf, total);
    return 0;
}
