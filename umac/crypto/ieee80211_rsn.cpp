// The vap's security settings: authentication modes, cipher sets, RSN
// parameters, PMKIDs and privacy exemptions, their defaults, and the
// match against a peer's advertised parameters.
#include <cstring>
#include "umac/crypto/ieee80211_crypto_priv.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/scan/ieee80211_aplist.h"

namespace {
// Holds a vap's security policy as bit sets in vap_rsn, where bit n stands for authentication mode
// or cipher n. Setting authentication modes also rewrites the cipher sets with defaults, so
// callers must choose modes first and ciphers afterwards; the cipher setters check each entry
// against the modes in force. The getters turn the sets back into lists, and
// ieee80211_match_rsn_info intersects them with what a peer advertises. PMKIDs and privacy
// exemptions are small fixed arrays with a count beside them, replaced as a whole.
constexpr ULONG BIT(ULONG n) { return 1u << n; }

// Both the vap's capabilities and the device must offer the cipher.
BOOLEAN usable(ieee80211vap *vap, ULONG cipher)
{
    return (vap->vap_caps & ieee80211_cipher_capability(cipher)) &&
                   ieee80211_cipher_available(vap->vap_ic, cipher)
               ? TRUE
               : FALSE;
}

// v & (v - 1) drops the lowest set bit: 4 leaves 0, 6 leaves 4. Zero passes too.
bool one_bit_at_most(ULONG v) { return (v & (v - 1)) == 0; }

// Lists the set bits of set in the given order into out; the count, or
// STATUS_INVALID_PARAMETER with nothing written when they do not fit.
int list_bits(ULONG set, const ULONG *order, ULONG n, ULONG *out, ULONG capacity)
{
    ULONG tmp[8], count = 0;
    for (ULONG i = 0; i < n && i < 8; ++i)
        if (set & BIT(order[i]))
            tmp[count++] = order[i];
    // The status is negative as an int, which is how callers tell it from a count.
    if (count > capacity)
        return int(STATUS_INVALID_PARAMETER);
    // With nothing to list, out is not touched and may be null.
    if (count)
        std::memcpy(out, tmp, sizeof(ULONG) * count);
    return int(count);
}

// Picks by cipher number, not by strength: a set of 0x06 gives 1. An empty set gives NONE.
ULONG lowest_bit(ULONG set)
{
    for (ULONG i = 0; i < 8; ++i)
        if (set & BIT(i))
            return i;
    return IEEE80211_CIPHER_NONE;
}
} // namespace

// The first mode found in the order below decides for the whole set. With OPEN and SHARED both
// set, as AUTO leaves them, the OPEN rule applies and NONE is allowed beside WEP. A set holding
// only the 8021X mode matches no test, so every cipher is refused.
BOOLEAN ieee80211_auth_cipher_compatible(ULONG authmodes, ULONG cipher, BOOLEAN multicast)
{
    using C = ULONG;
    C wep = IEEE80211_CIPHER_WEP, tkip = IEEE80211_CIPHER_TKIP, ccm = IEEE80211_CIPHER_AES_CCM;
    if (authmodes & BIT(IEEE80211_AUTH_OPEN))
        return cipher == wep || cipher == IEEE80211_CIPHER_NONE;
    if (authmodes & BIT(IEEE80211_AUTH_SHARED))
        return cipher == wep;
    // WEP is accepted here only as the group cipher; CCKM below takes it for unicast as well.
    if (authmodes & (BIT(IEEE80211_AUTH_WPA) | BIT(IEEE80211_AUTH_RSNA)))
        return cipher == tkip || cipher == ccm || (multicast && cipher == wep);
    if (authmodes & BIT(IEEE80211_AUTH_CCKM))
        return cipher == tkip || cipher == ccm || cipher == wep;
    if (authmodes & BIT(IEEE80211_AUTH_WAPI))
        return cipher == IEEE80211_CIPHER_WAPI;
    return FALSE;
}

// Replaces all three cipher sets with the defaults of one mode. Nothing accumulates across calls,
// so when several modes are set in turn the last one decides. A mode without a case leaves the
// sets empty.
void ieee80211_rsn_default_ciphers(ieee80211vap *vap, ULONG mode)
{
    ieee80211_rsn_info *rsn = &vap->vap_rsn;
    rsn->ucastciphers = rsn->mcastciphers = rsn->mgmtciphers = 0;
    const ULONG none = BIT(IEEE80211_CIPHER_NONE), wep = BIT(IEEE80211_CIPHER_WEP);
    bool ibss = vap->vap_opmode == IEEE80211_M_IBSS;
    switch (mode) {
    case IEEE80211_AUTH_OPEN:
    case IEEE80211_AUTH_8021X:
        // Multicast keeps NONE beside WEP, while unicast gets NONE only when WEP cannot be used.
        rsn->mcastciphers = rsn->mgmtciphers = none;
        if (usable(vap, IEEE80211_CIPHER_WEP)) {
            rsn->ucastciphers |= wep;
            rsn->mcastciphers |= wep;
        } else {
            rsn->ucastciphers = none;
        }
        break;
    case IEEE80211_AUTH_SHARED:
    case IEEE80211_AUTH_AUTO:
        rsn->ucastciphers = rsn->mcastciphers = wep;
        rsn->mgmtciphers = none;
        break;
    case IEEE80211_AUTH_WPA:
    case IEEE80211_AUTH_RSNA:
    case IEEE80211_AUTH_CCKM: {
        bool ccm = usable(vap, IEEE80211_CIPHER_AES_CCM);
        // Unicast gets a single cipher, CCM where possible. An IBSS without CCM gets none at all,
        // since TKIP is not offered there.
        if (ccm)
            rsn->ucastciphers = BIT(IEEE80211_CIPHER_AES_CCM);
        else if (!ibss)
            rsn->ucastciphers = BIT(IEEE80211_CIPHER_TKIP);
        if (ccm) {
            rsn->mcastciphers |= BIT(IEEE80211_CIPHER_AES_CCM);
            rsn->mgmtciphers = BIT(IEEE80211_CIPHER_AES_CMAC);
        } else {
            rsn->mgmtciphers = none;
        }
        // Multicast gathers every usable cipher, because the group cipher of a network may be
        // weaker than the unicast one. WEP joins only for a station.
        if (usable(vap, IEEE80211_CIPHER_TKIP) && !ibss)
            rsn->mcastciphers |= BIT(IEEE80211_CIPHER_TKIP);
        if (vap->vap_opmode == IEEE80211_M_STA && usable(vap, IEEE80211_CIPHER_WEP))
            rsn->mcastciphers |= wep;
        break;
    }
    case IEEE80211_AUTH_WAPI:
        rsn->ucastciphers = rsn->mcastciphers = BIT(IEEE80211_CIPHER_WAPI);
        break;
    default:
        break;
    }
}

// Picks the strongest setup the vap can run. TKIP or CCM leads to RSNA, except that an IBSS with
// TKIP alone falls back to OPEN. WAPI is chosen only when neither of the two is usable, and then
// with both keymgmt bits set.
void ieee80211_rsn_default_authmode(ieee80211vap *vap)
{
    bool ibss = vap->vap_opmode == IEEE80211_M_IBSS;
    bool ccm = usable(vap, IEEE80211_CIPHER_AES_CCM);
    ULONG mode;
    USHORT km;
    if (usable(vap, IEEE80211_CIPHER_TKIP) || ccm) {
        if (!ibss)
            mode = IEEE80211_AUTH_RSNA, km = 0x01;
        else if (ccm)
            mode = IEEE80211_AUTH_RSNA, km = 0x02;
        else
            mode = IEEE80211_AUTH_OPEN, km = 0;
    } else if (usable(vap, IEEE80211_CIPHER_WAPI)) {
        mode = IEEE80211_AUTH_WAPI, km = 0x03;
    } else {
        mode = IEEE80211_AUTH_OPEN, km = 0;
    }
    vap->vap_rsn.keymgmt = km;
    vap->vap_rsn.authmodes = BIT(mode);
    ieee80211_rsn_default_ciphers(vap, mode);
}

// Drops the default keys and the lists and goes back to the default mode and ciphers. Key lengths
// and caps stay as they are; ieee80211_rsn_set_defaults sets those.
void ieee80211_rsn_reset(ieee80211vap *vap)
{
    ieee80211_crypto_delete_default_keys(vap);
    vap->vap_def_txkey = 0;
    ieee80211_rsn_default_authmode(vap);
    std::memset(vap->vap_privacy_filters, 0, sizeof vap->vap_privacy_filters);
    vap->vap_privacy_filters_count = 0;
    std::memset(vap->vap_pmkid_list, 0, sizeof vap->vap_pmkid_list);
    vap->vap_pmkid_count = 0;
    vap->vap_ic_flags &= ~0x02000000u;
}

void ieee80211_rsn_set_defaults(ieee80211vap *vap)
{
    std::memset(&vap->vap_rsn, 0, sizeof vap->vap_rsn);
    ieee80211_rsn_reset(vap);
    ieee80211_rsn_info *rsn = &vap->vap_rsn;
    rsn->ucast_keylen = 13;
    // Must follow the reset, which fills the multicast set more widely. A station with CCM, TKIP
    // and WEP has all three there and is narrowed to CCM here.
    rsn->mcastciphers = rsn->ucastciphers;
    rsn->mcast_keylen = 16;
    // 0x3C contains neither 0x40 nor 0x80, so ieee80211_is_pmf_enabled stays FALSE until caps are
    // set otherwise.
    if (vap->vap_opmode == IEEE80211_M_STA)
        rsn->caps |= 0x3C;
}

// A station or IBSS takes at most one mode; other vaps may take several. A count of 0 clears the
// modes and leaves the ciphers alone.
NTSTATUS wlan_set_auth_modes(ieee80211vap *vap, const ULONG *modes, ULONG count)
{
    if (count > 1 && (vap->vap_opmode == IEEE80211_M_STA || vap->vap_opmode == IEEE80211_M_IBSS))
        return STATUS_INVALID_PARAMETER;
    if (count && !modes)
        return STATUS_INVALID_PARAMETER;
    vap->vap_rsn.authmodes = 0;
    for (ULONG i = 0; i < count; ++i) {
        ULONG m = modes[i];
        if (m == IEEE80211_AUTH_NONE || m > IEEE80211_AUTH_WAPI)
            return STATUS_INVALID_PARAMETER;
        // AUTO is stored as OPEN plus SHARED, never as a bit of its own, and ends the list: later
        // entries are not read.
        if (m == IEEE80211_AUTH_AUTO) {
            vap->vap_rsn.authmodes |= BIT(IEEE80211_AUTH_OPEN) | BIT(IEEE80211_AUTH_SHARED);
            ieee80211_rsn_default_ciphers(vap, m);
            break;
        }
        vap->vap_rsn.authmodes |= BIT(m);
        // Each pass overwrites the ciphers of the one before, so WPA followed by SHARED ends with
        // WEP only.
        ieee80211_rsn_default_ciphers(vap, m);
    }
    return 0;
}

int wlan_get_auth_modes(ieee80211vap *vap, ULONG *modes, ULONG capacity)
{
    // Mode 0 is not listed. A vap set to AUTO reports two modes, OPEN and SHARED.
    static const ULONG order[] = {1, 2, 3, 4, 5, 6, 7, 8};
    return list_bits(vap->vap_rsn.authmodes, order, 8, modes, capacity);
}

NTSTATUS wlan_set_ucast_ciphers(ieee80211vap *vap, const ULONG *ciphers, ULONG count)
{
    if (count && !ciphers)
        return STATUS_INVALID_PARAMETER;
    vap->vap_rsn.ucastciphers = 0;
    for (ULONG i = 0; i < count; ++i) {
        ULONG c = ciphers[i];
        // The range test bounds c before usable and BIT take it.
        if (c >= IEEE80211_CIPHER_MAX || !ieee80211_auth_cipher_compatible(vap->vap_rsn.authmodes, c, FALSE))
            return STATUS_INVALID_PARAMETER;
        if (c == IEEE80211_CIPHER_NONE) {
            // NONE turns encryption off only as the whole list: after a
            // real cipher it would silently drop the protection asked for.
            if (vap->vap_rsn.ucastciphers)
                return STATUS_INVALID_PARAMETER;
            // The set stays empty here, so wlan_get_ucast_ciphers reports no entries afterwards,
            // not NONE.
            vap->vap_ic_flags &= ~IEEE80211_F_PRIVACY;
            return 0;
        }
        if (!usable(vap, c))
            return STATUS_INVALID_PARAMETER;
        vap->vap_rsn.ucastciphers |= BIT(c);
    }
    vap->vap_ic_flags |= IEEE80211_F_PRIVACY;
    return 0;
}

int wlan_get_ucast_ciphers(ieee80211vap *vap, ULONG *ciphers, ULONG capacity)
{
    static const ULONG order[] = {0, 1, 2, 3, 4, 5, 6, 7};
    return list_bits(vap->vap_rsn.ucastciphers, order, 8, ciphers, capacity);
}

// Unlike the unicast setter, this stores NONE as a bit of the set, may combine it with others, and
// leaves the privacy flag alone.
NTSTATUS wlan_set_mcast_ciphers(ieee80211vap *vap, const ULONG *ciphers, ULONG count)
{
    if (count && !ciphers)
        return STATUS_INVALID_PARAMETER;
    vap->vap_rsn.mcastciphers = 0;
    for (ULONG i = 0; i < count; ++i) {
        ULONG c = ciphers[i];
        if (c >= IEEE80211_CIPHER_MAX || !ieee80211_auth_cipher_compatible(vap->vap_rsn.authmodes, c, TRUE))
            return STATUS_INVALID_PARAMETER;
        if (c != IEEE80211_CIPHER_NONE && !usable(vap, c))
            return STATUS_INVALID_PARAMETER;
        vap->vap_rsn.mcastciphers |= BIT(c);
    }
    return 0;
}

int wlan_get_mcast_ciphers(ieee80211vap *vap, ULONG *ciphers, ULONG capacity)
{
    // Lists CCM first and NONE last, so the first entry is the preferred one, whereas the unicast
    // getter goes by cipher number. The 5 passed below must match the length of this array.
    static const ULONG order[] = {IEEE80211_CIPHER_AES_CCM, IEEE80211_CIPHER_TKIP, IEEE80211_CIPHER_WEP,
                                  IEEE80211_CIPHER_WAPI, IEEE80211_CIPHER_NONE};
    return list_bits(vap->vap_rsn.mcastciphers, order, 5, ciphers, capacity);
}

// Reads the set of the vap's current BSS node, not the vap's own configuration; without such a
// node the answer is NONE.
ULONG wlan_get_current_mcast_cipher(ieee80211vap *vap)
{
    return vap->vap_bss ? lowest_bit(vap->vap_bss->rsn.mcastciphers) : IEEE80211_CIPHER_NONE;
}

ULONG wlan_get_current_mgmt_cipher(ieee80211vap *vap)
{
    return vap->vap_bss ? lowest_bit(vap->vap_bss->rsn.mgmtciphers) : IEEE80211_CIPHER_NONE;
}

// The fields are at most 16 bits wide, so a value is never negative, while the error status is. Id
// 2 can be set but is answered with that status here.
int wlan_get_rsn_param(ieee80211vap *vap, ULONG id)
{
    const ieee80211_rsn_info *rsn = &vap->vap_rsn;
    switch (id) {
    case 0: return rsn->ucast_keylen;
    case 1: return rsn->mcast_keylen;
    case 3: return rsn->keymgmt;
    case 4: return rsn->caps;
    default: return int(STATUS_INVALID_PARAMETER);
    }
}

// Values are cut to the width of their field: 0x110 for id 0 stores 0x10. Id 4 replaces caps
// whole, including the bits ieee80211_is_pmf_enabled reads.
NTSTATUS wlan_set_rsn_param(ieee80211vap *vap, ULONG id, ULONG value)
{
    ieee80211_rsn_info *rsn = &vap->vap_rsn;
    switch (id) {
    case 0: rsn->ucast_keylen = UCHAR(value); break;
    case 1: rsn->mcast_keylen = UCHAR(value); break;
    case 2: rsn->mgmt_keylen = UCHAR(value); break;
    case 3: rsn->keymgmt = USHORT(value); break;
    case 4: rsn->caps = USHORT(value); break;
    default: return STATUS_INVALID_PARAMETER;
    }
    return 0;
}

NTSTATUS wlan_get_pmkid_list(ieee80211vap *vap, ieee80211_pmkid_entry *out, USHORT *count, ULONG capacity)
{
    *count = vap->vap_pmkid_count;
    // The count is already written, so a caller turned away below learns how many entries to make
    // room for. capacity counts entries, not bytes.
    if (vap->vap_pmkid_count == 0)
        return 0;
    if (capacity < vap->vap_pmkid_count || !out)
        return STATUS_BUFFER_OVERFLOW;
    std::memcpy(out, vap->vap_pmkid_list, sizeof(ieee80211_pmkid_entry) * vap->vap_pmkid_count);
    return 0;
}

NTSTATUS wlan_set_pmkid_list(ieee80211vap *vap, const ieee80211_pmkid_entry *entries, USHORT count)
{
    // One to three entries are taken. An empty list is refused, so this call cannot be used to
    // clear the PMKIDs; ieee80211_rsn_reset does that.
    if (count == 0 || count > 3 || !entries)
        return STATUS_BUFFER_OVERFLOW;
    std::memset(vap->vap_pmkid_list, 0, sizeof vap->vap_pmkid_list);
    auto *cfg = static_cast<ieee80211_aplist_config *>(ieee80211_vap_get_aplist_config(vap));
    bool any = ieee80211_aplist_get_accept_any_bssid(cfg) != 0;
    USHORT kept = 0;
    for (USHORT i = 0; i < count; ++i) {
        bool keep = any;
        // Unless any BSSID is accepted, an entry survives only if its BSSID is among the desired
        // ones.
        for (int d = 0, n = ieee80211_aplist_get_desired_bssid_count(cfg); !keep && d < n; ++d) {
            UCHAR *b = nullptr;
            keep = ieee80211_aplist_get_desired_bssid(cfg, d, &b) == 0 && b &&
                   std::memcmp(b, entries[i].bssid, 6) == 0;
        }
        // Survivors are packed together: if the second of three is dropped, slots 0 and 1 are
        // filled and the count is 2. Keeping none still returns success.
        if (keep)
            vap->vap_pmkid_list[kept++] = entries[i];
    }
    vap->vap_pmkid_count = kept;
    return 0;
}

NTSTATUS wlan_get_privacy_exemptions(ieee80211vap *vap, ieee80211_privacy_exemption *out, ULONG *count,
                                     ULONG capacity)
{
    *count = vap->vap_privacy_filters_count;
    if (vap->vap_privacy_filters_count == 0)
        return 0;
    if (capacity < vap->vap_privacy_filters_count || !out)
        return STATUS_BUFFER_OVERFLOW;
    std::memcpy(out, vap->vap_privacy_filters, sizeof(ieee80211_privacy_exemption) * vap->vap_privacy_filters_count);
    return 0;
}

// Replaces the whole list of at most four; a count of 0 clears it and allows null entries.
NTSTATUS wlan_set_privacy_exemptions(ieee80211vap *vap, const ieee80211_privacy_exemption *entries, ULONG count)
{
    if (count > 4 || (count && !entries))
        return STATUS_BUFFER_OVERFLOW;
    std::memset(vap->vap_privacy_filters, 0, sizeof vap->vap_privacy_filters);
    if (count)
        std::memcpy(vap->vap_privacy_filters, entries, sizeof(ieee80211_privacy_exemption) * count);
    vap->vap_privacy_filters_count = count;
    return 0;
}

NTSTATUS wlan_node_authorize(ieee80211vap *vap, int authorize, const UCHAR mac[6])
{
    ieee80211_node *ni = ieee80211_find_node(&vap->vap_ic->ic_sta, mac);
    if (!ni)
        return STATUS_INVALID_PARAMETER;
    if (authorize)
        ieee80211_node_authorize(ni);
    else
        ieee80211_node_unauthorize(ni);
    // Gives back the node obtained from the lookup, and has to run after either branch.
    ieee80211_free_node(ni);
    return 0;
}

BOOLEAN ieee80211_vap_is_secure_auth(ieee80211vap *vap)
{
    if (vap->vap_wps_enabled)
        return TRUE;
    // Only the lowest mode in the set is judged, so SHARED together with a higher mode gives
    // FALSE. An empty set runs first up to 32 and is FALSE as well.
    ULONG first = 0;
    ULONG set = vap->vap_rsn.authmodes;
    while (first < 32 && !(set & BIT(first)))
        ++first;
    return (first > IEEE80211_AUTH_SHARED && first < 32) ? TRUE : FALSE;
}

int ieee80211_match_rsn_info(ieee80211vap *vap, const ieee80211_rsn_info *rsn)
{
    const ieee80211_rsn_info *mine = &vap->vap_rsn;
    // In an IBSS the peer may advertise at most one unicast cipher and one authentication mode.
    if (vap->vap_opmode == IEEE80211_M_IBSS && (!one_bit_at_most(rsn->ucastciphers) || !one_bit_at_most(rsn->authmodes)))
        return 0;
    // Each pair of sets must share a bit, so an empty set on either side never matches.
    if (!(rsn->authmodes & mine->authmodes) || !(rsn->ucastciphers & mine->ucastciphers) ||
        !(rsn->mcastciphers & mine->mcastciphers))
        return 0;
    // Two zero keymgmt values agree, but zero against nonzero does not. 0x01 matches 0x03 and
    // fails against 0x02. Caps and key lengths play no part in the match.
    if (!(rsn->keymgmt & mine->keymgmt) && (rsn->keymgmt || mine->keymgmt))
        return 0;
    return 1;
}
