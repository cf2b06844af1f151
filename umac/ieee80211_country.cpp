// Country information.
#include "umac/ieee80211_country.h"
#include <cstring>
#include "umac/ieee80211_ie.h"

namespace {

// Changes the device's country and keeps the country element of each vap in step with it. A change
// asks the device first, reads back what it took, rebuilds the channel table, and only then
// rebuilds the elements and tells the vaps, because the elements are made from that table and from
// ic_country_ie_code. A beacon from the joined AP can start the same change, or merely put the
// AP's code into the elements. Bits in ic_flags_ext carry the state between these paths.
bool code_complete(const UCHAR code[3]) { return code[0] && code[1] && code[2]; }

// Adapts the builder to the callback form of wlan_iterate_vap_list; the argument is unused.
void rebuild_one(PVOID, ieee80211vap *vap) { ieee80211_build_country_ie(vap); }

void tell_country(PVOID arg, ieee80211vap *vap)
{
    // arg points at the three code bytes inside the device's country record, not at a terminated
    // string.
    ieee80211_vap_deliver_misc(vap, 1, arg);
}

ULONG band_of(const ieee80211vap *vap)
{
    const ieee80211_channel *c = vap->vap_bsschan;
    // A vap without a definite channel takes the band of the device's current channel. That one
    // can be null or the marker too, hence the second check; 5 GHz is the answer when neither
    // helps.
    if (!c || c == ieee80211_chan_anyc())
        c = vap->vap_ic->ic_curchan;
    const bool g24 = c && c != ieee80211_chan_anyc() && (c->chan_flags & IEEE80211_CHAN_2GHZ);
    return g24 ? IEEE80211_CHAN_2GHZ : IEEE80211_CHAN_5GHZ;
}

} // namespace

NTSTATUS ieee80211_set_country(ieee80211com *ic, const char *code, USHORT regdomain, ULONG arg)
{
    // Only a request without a domain can end early; an explicit domain goes on to the device even
    // if the code is unchanged. code must have three readable bytes.
    if (regdomain == 0) {
        if (code && std::memcmp(code, ic->ic_country_ie_code, 3) == 0)
            return 0;
        if (!code && !(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_ANNOUNCE))
            return 0;
    }
    // Cleared before the device is asked, so a refusal leaves neither the announce nor the set
    // flag behind.
    ic->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_ANNOUNCE;
    if (ic->ic_set_country && ic->ic_set_country(ic, code, regdomain, arg) != 0) {
        ic->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_SET;
        return STATUS_INVALID_PARAMETER;
    }
    // The device says what it took: its country can differ from the
    // request (another spelling, or a domain code given without a name).
    if (ic->ic_get_regdomain_info) {
        ic->ic_get_regdomain_info(ic, &ic->ic_country_record);
    } else {
        // Without a report from the device the request itself becomes the record. A null code
        // clears the letters, while a zero domain keeps the previous one.
        if (code)
            std::memcpy(ic->ic_country_record.ic_country_code, code, 3);
        else
            std::memset(ic->ic_country_record.ic_country_code, 0, 3);
        if (regdomain)
            ic->ic_country_record.ic_regdomain = regdomain;
    }
    // Must come before the elements are rebuilt, since they list the channels of this table.
    ieee80211_chan_setup(ic, TRUE);
    // The builder reads this copy and not the record, so it has to be filled first.
    std::memcpy(ic->ic_country_ie_code, ic->ic_country_record.ic_country_code, 3);
    ieee80211_update_country_ies(ic);
    if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE)
        ic->ic_flags_ext |= IEEE80211_FEXT_COUNTRY_ANNOUNCE;
    wlan_iterate_vap_list(ic, tell_country, ic->ic_country_record.ic_country_code);
    const UCHAR *cc = ic->ic_country_record.ic_country_code;
    // A domain or either of the first two letters is enough; the third byte does not count.
    if (regdomain || cc[0] || cc[1])
        ic->ic_flags_ext |= IEEE80211_FEXT_COUNTRY_SET;
    else
        ic->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRY_SET;
    return 0;
}

NTSTATUS wlan_set_country(ieee80211com *ic, const char *code, USHORT regdomain, ULONG arg)
{
    // Only this entry checks the capability; callers inside the upper MAC reach
    // ieee80211_set_country directly.
    if (!ic->ic_country_record.ic_country_capable)
        return STATUS_INVALID_PARAMETER;
    return ieee80211_set_country(ic, code, regdomain, arg);
}

void ieee80211_country_reset(ieee80211com *ic)
{
    static const char zero[3] = {0, 0, 0};
    // The result is ignored, so 11d is switched off even if the device refuses.
    ieee80211_set_country(ic, zero, 0, 0);
    ic->ic_11d_enabled = 0;
}

int ieee80211_country_reload_allowed(ieee80211com *ic)
{
    // The flag wins over the device's capability.
    if (ic->ic_flags_ext & IEEE80211_FEXT_NO_AP_COUNTRY)
        return 0;
    return ic->ic_country_record.ic_country_capable;
}

void wlan_get_country_code(ieee80211com *ic, char out[3])
{
    std::memcpy(out, ic->ic_country_record.ic_country_code, 3);
}

USHORT wlan_get_regdomain(ieee80211com *ic) { return ic->ic_country_record.ic_regdomain; }

UCHAR wlan_get_regdomain_code(ieee80211com *ic, const char *country, int band)
{
    // 0xFF is the answer when there is no country or no lookup hook.
    if (!country || !ic->ic_find_country_regdomain)
        return 0xFF;
    return ic->ic_find_country_regdomain(ic, country, band);
}

BOOLEAN wlan_country_allows_channel(ieee80211com *ic, const ieee80211_channel *chan)
{
    if (!chan)
        return FALSE;
    const int n = ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans;
    // Frequency and number must both match; flags are not compared, so an entry for another mode
    // of the same channel is enough.
    for (int i = 0; i < n; ++i)
        if (ic->ic_channels[i].chan_freq == chan->chan_freq && ic->ic_channels[i].chan_ieee == chan->chan_ieee)
            return TRUE;
    return FALSE;
}

int ieee80211_set_regdomain(ieee80211com *ic, USHORT code)
{
    // A missing hook counts as success. Only the domain number changes here; the channel table and
    // elements are not rebuilt.
    const int rc = ic->ic_set_regdomain ? ic->ic_set_regdomain(ic, code) : 0;
    if (rc == 0)
        ic->ic_country_record.ic_regdomain = code;
    return rc;
}

void ieee80211_set_reg_data(ieee80211com *ic, const char *text, ULONG len)
{
    // Keeps at most 10 bytes: 9 stays 9, and 25 becomes 10. The stored length marks the end, as no
    // terminator is added.
    if (len > 9)
        len = 10;
    if (!text)
        len = 0;
    std::memcpy(ic->ic_reg_data, text, len);
    ic->ic_reg_data_len = len;
}

void ieee80211_build_country_ie(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    UCHAR *ie = vap->vap_country_ie;
    // An incomplete code withdraws the element by setting its length to 0 and clearing the flag.
    if (!code_complete(ic->ic_country_ie_code)) {
        ie[1] = 0;
        ic->ic_flags_ext &= ~IEEE80211_FEXT_COUNTRYIE;
        return;
    }
    ic->ic_flags_ext |= IEEE80211_FEXT_COUNTRYIE;
    std::memset(ie, 0, IEEE80211_COUNTRY_IE_MAX);
    ie[0] = IEEE80211_ELEMID_COUNTRY;
    std::memcpy(ie + 2, ic->ic_country_ie_code, 3);
    // Counts body bytes after the id and length bytes, starting with the three of the code, so the
    // next free byte is ie[2 + len].
    ULONG len = 3;
    const ULONG band = band_of(vap);
    vap->vap_country_band = band == IEEE80211_CHAN_2GHZ ? IEEE80211_COUNTRY_BAND_2GHZ : IEEE80211_COUNTRY_BAND_5GHZ;

    // One bit per channel number, so a number that the table repeats for several modes is listed
    // once. Number 36 is bit 4 of byte 4.
    UCHAR seen[32] = {};
    UCHAR *triplet = nullptr;
    int prev = -2;
    const int n = ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans;
    for (int i = 0; i < n; ++i) {
        const ieee80211_channel *c = &ic->ic_channels[i];
        if (!(c->chan_flags & band))
            continue;
        const UCHAR num = c->chan_ieee;
        if (seen[num >> 3] & (1u << (num & 7)))
            continue;
        seen[num >> 3] |= static_cast<UCHAR>(1u << (num & 7));
        if (c->chan_flags & (IEEE80211_CHAN_TURBO | IEEE80211_CHAN_STURBO | IEEE80211_CHAN_HALF |
                             IEEE80211_CHAN_QUARTER))
            continue;
        // Extends the current run when the number follows directly and the power is equal.
        // Channels 1 to 11 at power 20 become one triplet 1, 11, 20, while 36 and 40 need a
        // triplet each.
        if (triplet && num == prev + 1 && static_cast<CHAR>(triplet[2]) == c->chan_maxpower) {
            ++triplet[1];
        } else {
            // The element (with its pad byte) must stay within its 254 bytes.
            if (2 + len + 3 + 1 > IEEE80211_COUNTRY_IE_MAX)
                break;
            triplet = ie + 2 + len;
            triplet[0] = num;
            triplet[1] = 1;
            triplet[2] = static_cast<UCHAR>(c->chan_maxpower);
            len += 3;
        }
        prev = num;
    }
    // Pads the body to an even length: two triplets give 3 + 6 = 9 bytes, so a zero makes it 10.
    if (len & 1)
        ie[2 + len++] = 0;
    ie[1] = static_cast<UCHAR>(len);
}

void ieee80211_update_country_ies(ieee80211com *ic)
{
    wlan_iterate_vap_list(ic, rebuild_one, nullptr);
}

void ieee80211_update_country_from_beacon(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *bss = vap->vap_bss;
    if (!bss)
        return;
    const UCHAR *ap = bss->country;
    const bool spectrum = (bss->capinfo & IEEE80211_CAPINFO_SPECTRUM_MGMT) != 0;
    // Dropped first and set again only on the paths that get through, so an early return for a
    // country not taken leaves it off.
    ic->ic_feature_flags &= ~IEEE80211_FEAT_SPECTRUM_MGMT;
    if (!ic->ic_country_record.ic_country_capable) {
        // A device that cannot change country puts its own code in the elements, and only while no
        // element is in force.
        if (!(ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE)) {
            std::memcpy(ic->ic_country_ie_code, ic->ic_country_record.ic_country_code, 3);
            ieee80211_update_country_ies(ic);
        }
    } else if ((ic->ic_flags_ext & IEEE80211_FEXT_COUNTRY_SET) &&
               std::memcmp(ic->ic_country_record.ic_country_code, ap, 2) == 0) {
        // The device is already in the AP's country, judged by two letters, so nothing is rebuilt.
        if (spectrum)
            ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
        ic->ic_flags_ext |= IEEE80211_FEXT_COUNTRY_ANNOUNCE;
        return;
    } else if (ap[0] && ap[1] && !(ap[0] == ' ' && ap[1] == ' ')) {
        if (ic->ic_feature_flags & IEEE80211_FEAT_COUNTRY_FOLLOW) {
            // Followed only when the device knows the AP's country.
            char code[4] = {static_cast<char>(ap[0]), static_cast<char>(ap[1]), static_cast<char>(ap[2]), 0};
            if (!ic->ic_find_country || !ic->ic_find_country(ic, code))
                return;
            // Following changes only the code in the elements; the device's record and channel
            // table stay as they are.
            std::memcpy(ic->ic_country_ie_code, ap, 3);
            ieee80211_update_country_ies(ic);
        } else {
            if (ic->ic_flags_ext & IEEE80211_FEXT_NO_AP_COUNTRY)
                return;
            char code[3] = {static_cast<char>(ap[0]), static_cast<char>(ap[1]), static_cast<char>(ap[2])};
            // With domain 0, a code already held in ic_country_ie_code returns 0 at once, without
            // another channel setup.
            if (ieee80211_set_country(ic, code, 0, 0) != 0)
                return;
        }
    }
    // Also reached when the AP gives no usable country or the device cannot change its own.
    if (spectrum)
        ic->ic_feature_flags |= IEEE80211_FEAT_SPECTRUM_MGMT;
}
