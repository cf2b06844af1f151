// Information-element parsers. Every read stays within the element's own
// length byte.
#include <cstring>
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_txbf.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr.h"

// The resource manager's answer to a channel switch: 0 granted at once,
// 0x3FDCDFFF pending, another code refused.
int ieee80211_resmgr_request_chanswitch(ieee80211_resmgr *rm, ieee80211vap *vap, ieee80211_channel *chan,
                                        ULONG requester);

namespace {

constexpr ULONGLONG DEBUG_SECURITY_IE = 0x20000000;
constexpr ULONGLONG DEBUG_WME_IE = 0x08000000;

// Little-endian and read byte by byte, so p needs no alignment: bytes 0x34 0x12 give 0x1234. The
// caller must have checked that two bytes remain.
USHORT get16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Returns the invalid-element code whether or not the message is printed, so a parser can refuse
// an element in one return statement. A null vap just silences the message.
template <typename... A>
int discard(ieee80211vap *vap, ULONGLONG bit, const char *kind, const char *fmt, A... args)
{
    if (vap && (vap->vap_debug_mask & bit)) {
        // A message without arguments is printed as it is.
        if constexpr (sizeof...(A) == 0)
            ieee80211_discard_ie(vap, kind, "%s", fmt);
        else
            ieee80211_discard_ie(vap, kind, fmt, args...);
    }
    return IEEE80211_REASON_IE_INVALID;
}

struct suite_cipher {
    UCHAR oui[3];
    UCHAR type;
    UCHAR cipher;
    // Zero means the suite states no length, and the lookup then leaves the caller's value alone.
    // WEP rows carry 5 or 13 because the cipher value alone cannot tell the two key sizes apart.
    UCHAR keylen;
};
const suite_cipher CIPHERS[] = {
    {{0x00, 0x0F, 0xAC}, 0, IEEE80211_CIPHER_NONE, 0},  {{0x00, 0x0F, 0xAC}, 1, IEEE80211_CIPHER_WEP, 5},
    {{0x00, 0x0F, 0xAC}, 2, IEEE80211_CIPHER_TKIP, 0},  {{0x00, 0x0F, 0xAC}, 3, IEEE80211_CIPHER_AES_OCB, 0},
    {{0x00, 0x0F, 0xAC}, 4, IEEE80211_CIPHER_AES_CCM, 0}, {{0x00, 0x0F, 0xAC}, 5, IEEE80211_CIPHER_WEP, 13},
    {{0x00, 0x0F, 0xAC}, 6, IEEE80211_CIPHER_AES_CMAC, 0}, {{0x00, 0x50, 0xF2}, 0, IEEE80211_CIPHER_NONE, 0},
    {{0x00, 0x50, 0xF2}, 1, IEEE80211_CIPHER_WEP, 5},   {{0x00, 0x50, 0xF2}, 2, IEEE80211_CIPHER_TKIP, 0},
    {{0x00, 0x50, 0xF2}, 4, IEEE80211_CIPHER_AES_CCM, 0}, {{0x00, 0x50, 0xF2}, 5, IEEE80211_CIPHER_WEP, 13},
    {{0x00, 0x14, 0x72}, 0, IEEE80211_CIPHER_NONE, 0},  {{0x00, 0x14, 0x72}, 1, IEEE80211_CIPHER_WAPI, 16},
};

struct suite_akm {
    UCHAR oui[3];
    UCHAR type;
    USHORT keymgmt;
};
const suite_akm AKMS[] = {
    {{0x00, 0x0F, 0xAC}, 1, IEEE80211_KEYMGMT_8021X},        {{0x00, 0x0F, 0xAC}, 2, IEEE80211_KEYMGMT_PSK},
    {{0x00, 0x0F, 0xAC}, 3, IEEE80211_KEYMGMT_FT_8021X},     {{0x00, 0x0F, 0xAC}, 4, IEEE80211_KEYMGMT_FT_PSK},
    {{0x00, 0x0F, 0xAC}, 5, IEEE80211_KEYMGMT_8021X_SHA256}, {{0x00, 0x0F, 0xAC}, 6, IEEE80211_KEYMGMT_PSK_SHA256},
    {{0x00, 0x40, 0x96}, 0, IEEE80211_KEYMGMT_CCKM},         {{0x00, 0x50, 0xF2}, 1, IEEE80211_KEYMGMT_8021X},
    {{0x00, 0x50, 0xF2}, 2, IEEE80211_KEYMGMT_PSK},
};
// Not part of AKMS, so ieee80211_suite_keymgmt returns 0 for these selectors; ieee80211_parse_wapi
// walks this table itself.
const suite_akm WAPI_AKMS[] = {
    {{0x00, 0x14, 0x72}, 1, 0x1},
    {{0x00, 0x14, 0x72}, 2, 0x2},
};

// The bit of a cipher index; an unknown suite sets no bit.
ULONG cipher_bit(ULONG index) { return index < 32 ? 1u << index : 0; }

// The pairwise cipher and key-management suite lists that RSN and WPA share;
// p and left move past them. 0, or the discard's answer.
int parse_suite_lists(ieee80211vap *vap, const char *K, ULONG len, const UCHAR **pp, ULONG *leftp,
                      ieee80211_rsn_info *rsn)
{
    // Needs two readable bytes at p for the first count; both callers' minimum lengths leave at
    // least four. The caller must set authmodes beforehand, since this function adds to it.
    const UCHAR *p = *pp;
    ULONG left = *leftp;
    ULONG n = get16(p);
    p += 2;
    left -= 2;
    // The extra 2 reserves the key-management count, which is read further down without a check of
    // its own; one cipher suite thus needs 6 bytes here. The 16-bit n keeps the sum at 262142 or
    // less, so it cannot wrap.
    if (left < 4 * n + 2)
        return discard(vap, DEBUG_SECURITY_IE, K, "ucast cipher data too short; len %u, n %u",
                       static_cast<unsigned>(len), static_cast<unsigned>(n));
    rsn->ucastciphers = 0;
    // Several suites may set several bits, but there is one ucast_keylen: the last listed suite
    // with a length in the table decides it.
    for (ULONG i = 0; i < n; ++i, p += 4)
        rsn->ucastciphers |= cipher_bit(ieee80211_suite_cipher(p, &rsn->ucast_keylen));
    left -= 4 * n;
    if (!rsn->ucastciphers)
        return discard(vap, DEBUG_SECURITY_IE, K, "ucast cipher set empty");

    n = get16(p);
    p += 2;
    left -= 2;
    if (left < 4 * n)
        return discard(vap, DEBUG_SECURITY_IE, K, "key mgmt alg data too short; len %u, n %u",
                       static_cast<unsigned>(len), static_cast<unsigned>(n));
    rsn->keymgmt = 0;
    for (ULONG i = 0; i < n; ++i, p += 4) {
        const USHORT k = ieee80211_suite_keymgmt(p);
        rsn->keymgmt |= k;
        if (k == IEEE80211_KEYMGMT_CCKM)
            rsn->authmodes |= IEEE80211_AUTHMODE_CCKM;
    }
    left -= 4 * n;
    *pp = p;
    *leftp = left;
    return 0;
}

} // namespace

// Matches the three OUI bytes and the type byte. *keylen is written just for a row with a length,
// so an earlier value survives the other suites; null skips it.
ULONG ieee80211_suite_cipher(const UCHAR suite[4], UCHAR *keylen)
{
    for (const suite_cipher &c : CIPHERS) {
        if (std::memcmp(c.oui, suite, 3) == 0 && c.type == suite[3]) {
            if (keylen && c.keylen)
                *keylen = c.keylen;
            return c.cipher;
        }
    }
    return IEEE80211_CIPHER_UNKNOWN;
}

USHORT ieee80211_suite_keymgmt(const UCHAR suite[4])
{
    for (const suite_akm &a : AKMS)
        if (std::memcmp(a.oui, suite, 3) == 0 && a.type == suite[3])
            return a.keymgmt;
    return 0;
}

// ie points at the element id, so ie[1] counts what follows the two header bytes. The walk is
// version, group cipher, the two shared lists, then optional fields for as long as bytes remain. A
// refusal leaves rsn with whatever was stored up to then.
int ieee80211_parse_rsn(ieee80211vap *vap, const UCHAR *ie, ieee80211_rsn_info *rsn)
{
    const char *K = "RSN";
    const ULONG len = ie[1];
    rsn->authmodes = IEEE80211_AUTHMODE_RSN;
    // Ten bytes cover the version (2), the group suite (4) and the two list counts (2 + 2), which
    // parse_suite_lists relies on.
    if (len < 10)
        return discard(vap, DEBUG_SECURITY_IE, K, "too short, len %u", static_cast<unsigned>(len));
    const UCHAR *p = ie + 2;
    const USHORT version = get16(p);
    if (version != 1)
        return discard(vap, DEBUG_SECURITY_IE, K, "bad version %u", static_cast<unsigned>(version));
    p += 2;
    ULONG left = len - 2;
    rsn->mcastciphers = cipher_bit(ieee80211_suite_cipher(p, &rsn->mcast_keylen));
    p += 4;
    left -= 4;

    ULONG n = 0;
    if (int r = parse_suite_lists(vap, K, len, &p, &left, rsn))
        return r;

    if (left >= 2) {
        rsn->caps = get16(p);
        // Bit 6 or bit 7 of the capabilities makes CMAC the default management cipher; a suite at
        // the end of the element overrides this.
        if (rsn->caps & 0xC0)
            rsn->mgmtciphers = IEEE80211_MGMTCIPHER_CMAC;
        p += 2;
        left -= 2;
    }
    if (left >= 2) {
        n = get16(p);
        p += 2;
        left -= 2;
        // The key identifiers take 16 bytes each and are stepped over, not stored; n = 2 needs 32
        // bytes.
        if (left < 16 * n)
            return discard(vap, DEBUG_SECURITY_IE, K, "key mgmt OMKID data too short; len %u, n %u",
                           static_cast<unsigned>(len), static_cast<unsigned>(n));
        p += 16 * n;
        left -= 16 * n;
    }
    if (left >= 4) {
        // Cleared before the test so that a refused suite does not leave the CMAC set from the
        // capabilities.
        rsn->mgmtciphers = 0;
        if (ieee80211_suite_cipher(p, nullptr) != IEEE80211_CIPHER_AES_CMAC)
            return discard(vap, DEBUG_SECURITY_IE, K, "invalid multicast/group management frame cipher; len %u, n %u",
                           static_cast<unsigned>(len), static_cast<unsigned>(n));
        rsn->mgmtciphers = IEEE80211_MGMTCIPHER_CMAC;
    }
    return 0;
}

// The OUI and type in bytes 2 to 5 are not compared, so the caller must already know the element
// for WPA. Version, group cipher and lists follow at bytes 6, 8 and 12.
int ieee80211_parse_wpa(ieee80211vap *vap, const UCHAR *ie, ieee80211_rsn_info *rsn)
{
    const char *K = "WPA";
    const ULONG len = ie[1];
    rsn->authmodes = IEEE80211_AUTHMODE_WPA;
    if (len < 14)
        return discard(vap, DEBUG_SECURITY_IE, K, "too short, len %u", static_cast<unsigned>(len));
    const USHORT version = get16(ie + 6);
    if (version != 1)
        return discard(vap, DEBUG_SECURITY_IE, K, "bad version %u", static_cast<unsigned>(version));
    rsn->mcastciphers = cipher_bit(ieee80211_suite_cipher(ie + 8, &rsn->mcast_keylen));
    const UCHAR *p = ie + 12;
    // With len 22, left is 12, which one cipher and one key method use up (2 + 4 + 2 + 4), so caps
    // is not read; len 24 leaves 2 bytes for it.
    ULONG left = len - 10; // bytes from element byte 12 on
    if (int r = parse_suite_lists(vap, K, len, &p, &left, rsn))
        return r;
    if (left >= 2)
        rsn->caps = get16(p);
    return 0;
}

// The lists come in another order than in RSN: key management, pairwise ciphers, then the group
// cipher, so parse_suite_lists does not fit. The vap must have WAPI switched on before the
// contents are looked at.
int ieee80211_parse_wapi(ieee80211vap *vap, const UCHAR *ie, ieee80211_rsn_info *rsn)
{
    const char *K = "WAPI";
    rsn->authmodes = IEEE80211_AUTHMODE_WAPI;
    if (!ieee80211_vap_wapi_is_set(vap))
        return discard(vap, DEBUG_SECURITY_IE, K, "vap not WAPI, flags 0x%x", static_cast<unsigned>(vap->vap_ic_flags_ext));
    const ULONG len = ie[1];
    if (len < 20)
        return discard(vap, DEBUG_SECURITY_IE, K, "too short, len %u", static_cast<unsigned>(len));
    const USHORT version = get16(ie + 2);
    if (version != 1)
        return discard(vap, DEBUG_SECURITY_IE, K, "bad version %u", static_cast<unsigned>(version));
    const UCHAR *p = ie + 4;
    ULONG left = len - 2;
    ULONG n = get16(p);
    p += 2;
    left -= 2;
    if (left < 4 * n)
        return discard(vap, DEBUG_SECURITY_IE, K, "key mgmt alg data too short; len %u, n %u",
                       static_cast<unsigned>(len), static_cast<unsigned>(n));
    // Collected locally, so keymgmt keeps its old value when no listed selector is known.
    USHORT bits = 0;
    for (ULONG i = 0; i < n; ++i, p += 4)
        for (const suite_akm &a : WAPI_AKMS)
            if (std::memcmp(a.oui, p, 3) == 0 && a.type == p[3])
                bits |= a.keymgmt;
    left -= 4 * n;
    if (!bits)
        return discard(vap, DEBUG_SECURITY_IE, K, "no acceptable key mgmt alg");
    rsn->keymgmt = bits & 3;
    if (left < 2)
        return discard(vap, DEBUG_SECURITY_IE, K, "ucast cipher data too short; len %u, n %u",
                       static_cast<unsigned>(len), 0u);
    n = get16(p);
    p += 2;
    left -= 2;
    // The extra 4 is the group suite that follows the list and is read without a further check.
    if (left < 4 * n + 4)
        return discard(vap, DEBUG_SECURITY_IE, K, "ucast cipher data too short; len %u, n %u",
                       static_cast<unsigned>(len), static_cast<unsigned>(n));
    ULONG uc = 0;
    for (ULONG i = 0; i < n; ++i, p += 4)
        uc |= cipher_bit(ieee80211_suite_cipher(p, &rsn->ucast_keylen));
    left -= 4 * n;
    if (!uc)
        return discard(vap, DEBUG_SECURITY_IE, K, "ucast cipher set empty");
    rsn->ucastciphers = cipher_bit(IEEE80211_CIPHER_WAPI);
    const ULONG mc = ieee80211_suite_cipher(p, &rsn->mcast_keylen);
    rsn->mcastciphers = cipher_bit(mc);
    p += 4;
    left -= 4;
    if (!(rsn->mcastciphers & cipher_bit(IEEE80211_CIPHER_WAPI)))
        return discard(vap, DEBUG_SECURITY_IE, K, "mcast cipher mismatch; got %u, expected %u",
                       static_cast<unsigned>(mc), static_cast<unsigned>(IEEE80211_CIPHER_WAPI));
    if (left > 2)
        rsn->caps = get16(p);
    return 0;
}

// The minimum MPDU start spacing of an HT capability's density code, in microseconds.
static ULONG ieee80211_ampdu_density_us(ULONG code)
{
    // Codes 1 and 2 stand for a quarter and half a microsecond, rounded up to 1 so that the
    // spacing is not too small; code 5 gives 4. The mask keeps the index inside the table.
    static const UCHAR density_us[8] = {0, 1, 1, 1, 2, 4, 8, 16};
    return density_us[code & 7];
}

// body starts after the id and length bytes, unlike ie in the parsers above. The capabilities are
// trimmed in a local copy and stored afterwards, because the power-save step compares them with
// the node's previous value.
int ieee80211_parse_htcap(ieee80211_node *ni, const UCHAR *body, ULONG len)
{
    if (!body || len < IEEE80211_HTCAP_BODY_LEN)
        return IEEE80211_REASON_IE_INVALID;
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    USHORT cap = get16(body);
    if (vap && vap->vap_opmode == IEEE80211_M_HOSTAP) {
        const USHORT field = (cap & IEEE80211_HTCAP_C_SMPOWERSAVE_MASK) >> 2;
        const USHORT stored = (ni->htcap & IEEE80211_HTCAP_C_SMPOWERSAVE_MASK) >> 2;
        USHORT keep = stored;
        // A node without stored capabilities reads as 0, which equals field 0; the second test
        // makes its first report count as a change. Stored 3 and received 1 give keep 1 and action
        // 4, while a received 2 falls to default and keeps the stored setting.
        if (field != stored || !ni->htcap) {
            switch (field) {
            case 1: keep = 1; ni->sm_ps_action = 4; break;
            case 3: keep = 3; ni->sm_ps_action = 1; break;
            case 0: keep = 0; ni->sm_ps_action = 2; break;
            default: break;
            }
        }
        cap = static_cast<USHORT>((cap & ~IEEE80211_HTCAP_C_SMPOWERSAVE_MASK) | (keep << 2));
    }
    if (!(ic->ic_ht_flags & 0x1))
        cap &= static_cast<USHORT>(~IEEE80211_HTCAP_C_SHORTGI40);
    if (!(ic->ic_ht_flags & 0x2))
        cap &= static_cast<USHORT>(~IEEE80211_HTCAP_C_SHORTGI20);
    ni->htcap = cap;
    // Width is just lowered here; ieee80211_parse_htinfo is the parser that can set it to 1.
    if (!(cap & IEEE80211_HTCAP_C_CHWIDTH40))
        ni->chwidth = 0;
    const ieee80211_channel *bc = vap ? vap->vap_bsschan : nullptr;
    if ((cap & IEEE80211_HTCAP_C_INTOLERANT40) && bc && bc != ieee80211_chan_anyc() &&
        (bc->chan_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)))
        wlan_node_flags_set(ni, IEEE80211_NODE_40_INTOLERANT);
    const UCHAR ampdu = body[2];
    // 64 KiB does not fit the 16-bit field the firmware record carries.
    const ULONG maxampdu = 1u << (13 + (ampdu & 3));
    // With ampdu 0x17 the low two bits are 3, so 65536 is clamped to 65535; the next three bits
    // are 5, which the density table turns into 4 microseconds.
    ni->maxampdu = static_cast<USHORT>(maxampdu > 0xFFFF ? 0xFFFF : maxampdu);
    ni->mpdudensity_code = static_cast<UCHAR>((ampdu >> 2) & 7);
    ni->mpdudensity = ieee80211_ampdu_density_us(ni->mpdudensity_code);
    wlan_node_flags_set(ni, IEEE80211_NODE_HT);
    // The casts keep the shift by 24 unsigned. The word is stored before ieee80211_txbf_node_setup
    // gets the node, and the update hook runs last, when the fields set here are in place.
    ni->txbf_caps = ULONG(body[21]) | ULONG(body[22]) << 8 | ULONG(body[23]) << 16 | ULONG(body[24]) << 24;
    ieee80211_txbf_node_setup(ic, ni);
    if (ic->ic_node_update)
        ic->ic_node_update(ni);
    return 0;
}

int ieee80211_parse_htinfo(ieee80211_node *ni, const UCHAR *body, ULONG len)
{
    if (!body || len < IEEE80211_HTINFO_BODY_LEN)
        return IEEE80211_REASON_IE_INVALID;
    const UCHAR off = body[1] & 3;
    // Offset 1 puts the secondary channel above, 3 below; 0 and 2 mean none. body[1] = 0x07 gives
    // -1 and width 1, but 0x03 gives -1 and width 0, since bit 2 must also allow the wide channel.
    ni->ext_chan_offset = off == 1 ? 1 : off == 3 ? -1 : 0;
    ni->chwidth = (off && off != 2 && (body[1] & 0x4)) ? 1 : 0;
    const USHORT opmode = get16(body + 2);
    ni->ht_opmode_bits[0] = (opmode >> 2) & 1;
    ni->ht_opmode_bits[1] = (opmode >> 3) & 1;
    ni->ht_opmode_bits[2] = (opmode >> 4) & 1;
    return 0;
}

int ieee80211_parse_wmeie(const UCHAR *ie, const UCHAR *, ieee80211_node *ni)
{
    if (ie[1] != 7) {
        discard(ni->vap, DEBUG_WME_IE, "WME IE", "too short, len %u", static_cast<unsigned>(ie[1]));
        return -1;
    }
    const UCHAR q = ie[8];
    if (!q) {
        // Just the flag is cleared; the uapsd fields keep their earlier values and have to be read
        // together with it.
        wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD);
        return 1;
    }
    wlan_node_flags_set(ni, IEEE80211_NODE_UAPSD);
    static const UCHAR maxsp[4] = {100, 2, 4, 6};
    // Bits 5 and 6 pick the service period limit: q = 0x4F gives index 2, so 4, and switches on
    // all four access categories below.
    ni->uapsd_maxsp = maxsp[(q >> 5) & 3];
    // BE, BK, VI, VO from bits 3, 2, 1, 0.
    for (int ac = 0; ac < 4; ++ac) {
        const UCHAR on = (q >> (3 - ac)) & 1;
        ni->uapsd_trigger[ac] = on;
        ni->uapsd_delivery[ac] = on;
    }
    return 1;
}

// Returns 1 for a new parameter set, 0 for an unchanged one, -1 for a short element; the low four
// bits of the QoS info are the set's count. The stored byte is shared with
// ieee80211_parse_wmeparams, so once this has taken a new count, that function returns 0 for the
// same count unless forced.
int ieee80211_parse_wmeinfo(ieee80211vap *vap, const UCHAR *ie, UCHAR *qosinfo)
{
    if (ie[1] < 7)
        return -1;
    ieee80211com *ic = vap->vap_ic;
    const UCHAR q = ie[8];
    if (qosinfo)
        *qosinfo = q;
    if ((q & 0xF) == (ic->ic_wme_bss_qosinfo & 0xF))
        return 0;
    ic->ic_wme_bss_qosinfo = q;
    return 1;
}

int ieee80211_parse_wmeparams(ieee80211vap *vap, const UCHAR *ie, UCHAR *qosinfo, int force)
{
    if (ie[1] < 24)
        return -1;
    ieee80211com *ic = vap->vap_ic;
    const UCHAR q = ie[8];
    if (qosinfo)
        *qosinfo = q;
    if ((q & 0xF) == (ic->ic_wme_bss_qosinfo & 0xF) && !force)
        return 0;
    ic->ic_wme_bss_qosinfo = q;
    const UCHAR *p = ie + 10;
    for (int i = 0; i < 4; ++i, p += 4) {
        // Records are stored by position. Bytes 03 A4 00 00 give aifsn 3, logcwmin 4 and logcwmax
        // 10; the last two are exponents, for windows of 15 and 1023.
        ieee80211_wme_ac_params &a = ic->ic_wme_bss_params[i];
        a.acm = (p[0] >> 4) & 1;
        a.aifsn = p[0] & 0xF;
        a.logcwmin = p[1] & 0xF;
        a.logcwmax = p[1] >> 4;
        a.txoplimit = get16(p + 2);
    }
    return 1;
}

int ieee80211_parse_wyn_ie(ieee80211_node *ni, const UCHAR *ie)
{
    // id, length, OUI, type, version, reserved, 16-bit value, byte.
    if (ie[1] < 9)
        return IEEE80211_REASON_IE_INVALID;
    wlan_node_flags_set(ni, IEEE80211_NODE_VENDOR_IE);
    const USHORT v = get16(ie + 8);
    if (v & 0x1)
        wlan_node_flags_set(ni, 0x400);
    if (v & 0x2) {
        wlan_node_flags_set(ni, IEEE80211_NODE_WEPTKIP_HT);
        ni->vendor_ht_param = ie[10];
    }
    if (v & 0x4)
        wlan_node_flags_set(ni, 0x80000);
    return 0;
}

int ieee80211_store_tspec(ieee80211vap *vap, const UCHAR *ie)
{
    // The whole 63-byte element, or nothing.
    if (ie[1] != IEEE80211_TSPEC_LEN - 2)
        return IEEE80211_REASON_IE_INVALID;
    // ie[8] = 0x0C gives 6 and slot 0; all other ids share slot 1, where a later element replaces
    // the earlier one.
    const UCHAR tsid = (ie[8] >> 1) & 0xF;
    std::memcpy(vap->vap_ic->ic_tspec[tsid == 6 ? 0 : 1], ie, IEEE80211_TSPEC_LEN);
    return 1;
}

int ieee80211_parse_timeout_interval(ieee80211vap *vap, const UCHAR *ie)
{
    if (ie[1] < 5)
        return IEEE80211_REASON_IE_INVALID;
    // Type 3 is the association comeback time; another type resets the stored value to 0 rather
    // than leaving an old one.
    vap->vap_assoc_comeback =
        ie[2] == 3 ? (ULONG(ie[3]) | ULONG(ie[4]) << 8 | ULONG(ie[5]) << 16 | ULONG(ie[6]) << 24) : 0;
    return 1;
}

int ieee80211_process_csa(ieee80211_node *ni, const UCHAR *body, ULONG len)
{
    if (!ni || !body || len < 2)
        return 0;
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    UCHAR elen = 0;
    const UCHAR *e = nullptr;
    UCHAR chan = 0, count = 0;
    const ULONG rest = len - 2;
    // The window holds one element, 2 + 3 bytes here and 2 + 4 for the extended form, so the rest
    // of the frame is not searched. The extended body has an operating class before the channel,
    // which moves channel and count up by one.
    if (ieee80211_find_ie(body + 2, rest < 5 ? rest : 5, IEEE80211_ELEMID_CHANSWITCHANN, &elen, &e) == 0 && elen >= 3) {
        chan = e[1];
        count = e[2];
    } else if (ieee80211_find_ie(body + 2, rest < 6 ? rest : 6, IEEE80211_ELEMID_EXTCHANSWITCHANN, &elen, &e) == 0 &&
               elen >= 4) {
        chan = e[2];
        count = e[3];
    } else {
        return 0;
    }
    // Only the vap's own access point moves the vap.
    if (!vap || vap->vap_opmode != IEEE80211_M_STA || !vap->vap_bss || ni != vap->vap_bss)
        return STATUS_INVALID_PARAMETER;
    ieee80211_channel *c = ieee80211_vap_find_channel(vap, chan);
    // Tested before anything changes: an announcement during a pending switch is refused, as is a
    // switch to the channel already in use.
    if (!c || (ic->ic_flags & IEEE80211_F_CSA_PENDING) || c == vap->vap_bsschan)
        return STATUS_INVALID_PARAMETER;
    if (ieee80211_channel *cur = __atomic_load_n(&ic->ic_curchan, __ATOMIC_ACQUIRE); cur && cur != ieee80211_chan_anyc())
        __atomic_fetch_or(&cur->chan_ext_flags, static_cast<UCHAR>(IEEE80211_CHANEXT_CSA), __ATOMIC_RELAXED);
    ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_CSA_PENDING);
    // Stored before the request, because a pending answer returns at once and the count must
    // already be on the node.
    ni->csa_count = count;
    const int rc = ieee80211_resmgr_request_chanswitch(ic->ic_resmgr, vap, c, IEEE80211_CSA_REQUESTER);
    if (rc == IEEE80211_E_PENDING)
        return 0;
    if (rc != 0)
        return rc;
    ieee80211_set_current_channel(ic, c);
    ieee80211_csa_schedule_switch(ni, 0);
    return 0;
}

// The first match wins. The outputs are written on success only, and either may be null; a null
// buf counts as not found.
int ieee80211_find_ie(const UCHAR *buf, ULONG len, UCHAR id, UCHAR *outLen, const UCHAR **outBody)
{
    ULONG pos = 0;
    while (buf && pos + 2 <= len) {
        const UCHAR elen = buf[pos + 1];
        // An element that claims more bytes than remain ends the search even if its id matches:
        // with len 4, a length byte of 3 would need 5. Each step moves at least 2 bytes, so the
        // loop ends.
        if (pos + 2 + elen > len)
            break;
        if (buf[pos] == id) {
            if (outLen)
                *outLen = elen;
            if (outBody)
                *outBody = buf + pos + 2;
            return 0;
        }
        pos += 2 + elen;
    }
    return IEEE80211_REASON_IE_INVALID;
}
