// The access point's receive side: (re)association and probe requests,
// control frames and PS-Poll, neighbouring networks' beacons switching
// ERP and HT protection on, their ageing, element keeping and the SM
// power-save hand-over to the lower MAC.
#include <cstring>
#include "umac/ieee80211_ap.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_beacon_parse.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_power_queue.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_ap.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
// Handles what an access-point vap receives: association and probe requests, PS-Poll and
// neighbouring beacons. A request is bounds-checked, its elements are collected in one pass, and
// only then are they judged; an association either ends in a refusal or is stored in the node and
// passed to the MLME. Beacons switch ERP and HT protection on and stamp the time of the last
// sighting, and the periodic ageing switches it off again from the same stamps. Flags and stamps
// live in the device structure, so they are shared by its vaps.
constexpr int AP_RX_REFUSED = static_cast<int>(0xC000000D);
// The management header ahead of the elements: frame control 2, duration 2, three addresses of 6
// and sequence control 2, together 24 bytes.
constexpr ULONG AP_HDR_LEN = 24;
// Subtypes are kept in their place in the first frame control byte, the upper four bits: 0x20 is
// subtype 2 and 0xA0 is subtype 10.
constexpr ULONG AP_ST_REASSOC_REQ = 0x20;
constexpr ULONG AP_ST_PSPOLL = 0xA0;
constexpr UCHAR AP_EID_SSID = 0, AP_EID_RATES = 1, AP_EID_HTCAP = 45, AP_EID_RSN = 48, AP_EID_XRATES = 50,
                AP_EID_51 = 51, AP_EID_WAPI = 68, AP_EID_VENDOR = 221;
constexpr ULONG AP_MAX_RATES = 36;
// Debug-mask bits of the discard log.
constexpr int AP_DBG_ELEM = 25;
// The debug constants are bit positions for ap_debug, not masks.
constexpr int AP_DBG_INPUT = 27;
constexpr int AP_DBG_POWER = 30;
constexpr int AP_DBG_WRONGBSS = 63;
constexpr ULONG AP_VAPF_PUREG = 0x20;            // vap_ic_flags: only stations of 24 Mb/s or more
constexpr ULONG AP_VAPF_HT_REQUIRED = 0x80000000; // vap_ic_flags_ext
// Authentication modes are kept as a bit set, so each mode number becomes a shift; a BSS may offer
// WPA and RSN at once.
constexpr ULONG AP_AUTH_WPA = 1u << IEEE80211_AUTH_WPA, AP_AUTH_RSN = 1u << IEEE80211_AUTH_RSNA;
constexpr ULONG AP_CHAN_HT = 0x70000;
constexpr ULONGLONG AP_PROT_AGE_MS = 10000;
// Answers to refused (re)association requests.
constexpr USHORT AP_STATUS_CAPINFO = 10, AP_STATUS_BASIC_RATE = 18, AP_STATUS_NO_HT = 27;
constexpr USHORT AP_REASON_NOT_AUTHED = 9, AP_REASON_IE_INVALID = 11, AP_REASON_NOT_ASSOCED = 7;

// The shift is applied to the mask and not to a 1, so the mask must be 64 bits wide for position
// 63 (AP_DBG_WRONGBSS) to work.
bool ap_debug(const ieee80211vap *vap, int bit) { return (vap->vap_debug_mask >> bit) & 1; }
// Reads a little-endian field byte by byte, so p needs no alignment: bytes 0x34 0x12 give 0x1234.
USHORT ap_get16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

bool ap_chan_11g(const ieee80211_channel *c)
{
    // The "any channel" marker is not a real channel, so its flags are not read.
    if (!c || c == ieee80211_chan_anyc())
        return false;
    const ULONG f = c->chan_flags;
    // Each constant is compared in full because it may cover several bits; a plain non-zero test
    // would accept a channel that has only some of them.
    return (f & IEEE80211_CHAN_G) == IEEE80211_CHAN_G || (f & IEEE80211_CHAN_PUREG) == IEEE80211_CHAN_PUREG;
}
// Here one bit out of AP_CHAN_HT is enough, unlike the full comparison in ap_chan_11g.
bool ap_chan_ht(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc() && (c->chan_flags & AP_CHAN_HT); }

// Every vap rewrites its ERP element with its next beacon.
void ap_mark_erp_update(ieee80211com *ic)
{
    // The vap list is walked under ic_lock, which is released before the callers go on to
    // ic_set_protmode.
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
        ieee80211_vap_set_erp_update(v);
    qfw_os_spin_unlock(&ic->ic_lock);
}

// The elements of a (re)association request that the checks read.
struct ap_assoc_ies {
    // The pointers lead into the received frame and are valid only as long as it is; null means
    // the element was absent. They point at the element id, with the length in [1], except htcap,
    // which points at the body and so needs its own length.
    const UCHAR *ssid = nullptr, *rates = nullptr, *xrates = nullptr;
    const UCHAR *sec = nullptr;                       // RSN, WAPI or WPA element
    const UCHAR *htcap = nullptr;                     // HT capabilities body
    ULONG htcap_len = 0;
    const UCHAR *wme = nullptr, *wyn1 = nullptr, *wyn4 = nullptr, *wps = nullptr;
    const UCHAR *vendor = nullptr;                    // the last vendor element
};

void ap_walk_assoc_ies(const UCHAR *frm, const UCHAR *end, ULONG bssAuth, ap_assoc_ies *ies)
{
    // A trailing element that does not fit is ignored.
    while (end - frm >= 2 && end - frm >= 2 + frm[1]) {
        // The loop condition has checked that header and body lie inside the frame, so ie[1] bytes
        // after the header may be read below. When an element is repeated the last one wins, apart
        // from the fallback sources of the HT capabilities.
        const UCHAR *ie = frm;
        frm += 2 + ie[1];
        switch (ie[0]) {
        case AP_EID_SSID: ies->ssid = ie; break;
        case AP_EID_RATES: ies->rates = ie; break;
        case AP_EID_XRATES: ies->xrates = ie; break;
        case AP_EID_RSN:
        case AP_EID_WAPI: ies->sec = ie; break;
        case AP_EID_HTCAP:
            // The standard element replaces whatever a fallback element has stored, so it wins in
            // either order.
            ies->htcap = ie + 2;
            ies->htcap_len = ie[1];
            break;
        case AP_EID_51:
            // Element 51 serves as HT capabilities only while no other source has been found.
            if (!ies->htcap) {
                ies->htcap = ie + 2;
                ies->htcap_len = ie[1];
            }
            break;
        case AP_EID_VENDOR: {
            const bool wpa = ieee80211_is_wpa_ie(ie);
            // A WPA element counts as the security element only when the BSS offers WPA. Otherwise
            // it goes on through the tests below and is kept out of the vendor slot.
            if (wpa && (bssAuth & AP_AUTH_WPA)) {
                ies->sec = ie;
                break;
            }
            const bool wmm = ieee80211_is_wmm_info_ie(ie);
            if (wmm)
                ies->wme = ie;
            else if (ieee80211_is_wyn_ie(ie))
                ies->wyn1 = ie;
            else if (ieee80211_is_vendor_htcap_ie(ie)) {
                if (!ies->htcap) {
                    // The body follows id, length, three OUI bytes and a type byte, hence offset
                    // 6. The element's length includes the last four of these: a length of 30
                    // leaves a body of 26.
                    ies->htcap = ie + 6;
                    ies->htcap_len = ie[1] - 4u;
                }
            } else if (ieee80211_is_wyn_ext_ie(ie))
                ies->wyn4 = ie;
            else if (ieee80211_is_wps_ie(ie))
                ies->wps = ie;
            // This slot is filled besides the specific ones, so a WPS element, for example, is
            // stored as both wps and vendor.
            if (!wpa && !wmm)
                ies->vendor = ie;
            break;
        }
        default: break;
        }
    }
}

// Rates and SSID present and of sane lengths; false after counting and
// logging the refusal.
bool ap_check_rates_ssid(ieee80211vap *vap, const UCHAR *hdr, const char *kind, const UCHAR *rates,
                         const UCHAR *ssid)
{
    const bool log = ap_debug(vap, AP_DBG_ELEM);
    // Presence is tested before length for both elements, as the length byte can only be read from
    // an element that exists. After a true result callers may use rates and ssid without a null
    // check.
    if (!rates) {
        if (log)
            ieee80211_discard_frame(vap, hdr, kind, "%s", "no rates");
        ieee80211_stat_inc(vap->vap_stats.is_rx_elem_missing);
        return false;
    }
    if (rates[1] > AP_MAX_RATES) {
        if (log)
            ieee80211_discard_frame(vap, hdr, kind, "bad rates len %d", rates[1]);
        ieee80211_stat_inc(vap->vap_stats.is_rx_elem_toobig);
        return false;
    }
    if (!ssid) {
        if (log)
            ieee80211_discard_frame(vap, hdr, kind, "%s", "no ssid");
        ieee80211_stat_inc(vap->vap_stats.is_rx_elem_missing);
        return false;
    }
    if (ssid[1] > IEEE80211_NWID_LEN) {
        if (log)
            ieee80211_discard_frame(vap, hdr, kind, "bad ssid len %d", ssid[1]);
        ieee80211_stat_inc(vap->vap_stats.is_rx_elem_toobig);
        return false;
    }
    return true;
}

bool ap_ssid_matches(const ieee80211_node *bss, const UCHAR *ssid)
{
    // The lengths are compared first, so the memcmp stays within both names and a mere prefix does
    // not match.
    return ssid[1] == bss->esslen && std::memcmp(ssid + 2, bss->essid, ssid[1]) == 0;
}

// A refusal answered with a status: the station is removed.
int ap_refuse_with_status(ieee80211_node *ni, int reassoc, USHORT status, ULONG *counter)
{
    // The answer is sent while the station still has its node state; leaving comes afterwards. A
    // null counter means that the refusal is not counted, as for the missing HT capabilities.
    ieee80211_send_assocresp(ni, reassoc, status);
    ieee80211_node_leave(ni);
    if (counter)
        ieee80211_stat_inc(*counter);
    return AP_RX_REFUSED;
}

int ap_refuse_with_deauth(ieee80211_node *ni, USHORT reason)
{
    // Used when the security element is missing or unacceptable: the station gets a
    // deauthentication with a reason instead of an association response with a status.
    ieee80211_send_deauth(ni, reason);
    ieee80211_node_leave(ni);
    ieee80211_stat_inc(ni->vap->vap_stats.is_rx_secrefused);
    return AP_RX_REFUSED;
}

UCHAR ap_highest_rate(const ieee80211_rateset &rs)
{
    UCHAR best = 0;
    // Rates are in units of 500 kb/s and the top bit only marks a basic rate, so it is masked off:
    // 0xB0 becomes 48, which is 24 Mb/s. An empty set gives 0.
    for (int i = 0; i < rs.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i)
        if ((rs.rs_rates[i] & 0x7F) > best)
            best = rs.rs_rates[i] & 0x7F;
    return best;
}

} // namespace

// ---- (Re)association request ----------------------------------------------------------------------
int ieee80211_recv_assocreq(ieee80211_node *ni, wbuf *frame, ULONG subtype)
{
    // Checks run from the frame's shape to its content. Up to the test for the BSS node a refusal
    // only counts and drops the frame; after it the station is answered and removed. Returns 0
    // once the request has reached the MLME.
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return AP_RX_REFUSED;
    ieee80211com *ic = vap->vap_ic;
    // An ad hoc vap takes association requests only when the device has ic_adhoc_ap set.
    const bool takes = vap->vap_opmode == IEEE80211_M_HOSTAP || vap->vap_opmode == IEEE80211_M_BTAMP ||
                       (vap->vap_opmode == IEEE80211_M_IBSS && ic->ic_adhoc_ap);
    ieee80211_node *bss = vap->vap_bss;
    if (!takes || !bss) {
        ieee80211_stat_inc(vap->vap_stats.is_rx_mgtdiscard);
        return AP_RX_REFUSED;
    }
    const char *kind = subtype == AP_ST_REASSOC_REQ ? "reassoc_req" : "assoc_req";
    const int reassoc = subtype == AP_ST_REASSOC_REQ ? 1 : 0;
    const UCHAR *hdr = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    // Fixed fields before the elements: capabilities 2 and listen interval 2; a reassociation adds
    // the current AP's address of 6. The shortest frames are therefore 28 and 34 bytes.
    const ULONG fixed = reassoc ? 10 : 4;
    if (len < AP_HDR_LEN + fixed) {
        // The discard log is given the header, so a frame shorter than a header is counted without
        // being logged.
        if (len >= AP_HDR_LEN && ap_debug(vap, AP_DBG_ELEM))
            ieee80211_discard_frame(vap, hdr, kind, "%s", "ie too short\n");
        ieee80211_stat_inc(vap->vap_stats.is_rx_mgtdiscard);
        return AP_RX_REFUSED;
    }
    // The third address, at offset 16, carries the BSSID.
    if (std::memcmp(hdr + 16, bss->bssid, 6) != 0) {
        if (ap_debug(vap, AP_DBG_WRONGBSS))
            ieee80211_discard_frame(vap, hdr, kind, "%s", "wrong bssid");
        ieee80211_stat_inc(vap->vap_stats.is_rx_mgt_wrongbss);
        return AP_RX_REFUSED;
    }
    const UCHAR *body = hdr + AP_HDR_LEN;
    const USHORT capinfo = ap_get16(body);
    const USHORT lintval = ap_get16(body + 2);
    ap_assoc_ies ies;
    ap_walk_assoc_ies(body + fixed, hdr + len, bss->rsn.authmodes, &ies);

    if (!ap_check_rates_ssid(vap, hdr, kind, ies.rates, ies.ssid))
        return AP_RX_REFUSED;
    if (ies.ssid[1] && !ap_ssid_matches(bss, ies.ssid)) {
        ieee80211_stat_inc(vap->vap_stats.is_rx_ssidmismatch);
        return AP_RX_REFUSED;
    }
    // Getting the BSS's own node means that the sender has none. The refusal helpers must not be
    // used here, as they would make the BSS node leave; the temporary node only lends the sender's
    // address, at offset 10, to the deauthentication.
    if (ni == bss) {
        // Never authenticated: told so through a node of its own.
        if (ieee80211_node *tmp = ieee80211_tmp_node(vap, hdr + 10)) {
            ieee80211_send_deauth(tmp, AP_REASON_NOT_AUTHED);
            ieee80211_free_node(tmp);
        }
        ieee80211_stat_inc(vap->vap_stats.is_rx_notauth);
        return AP_RX_REFUSED;
    }

    // The parsers work on a copy, which is stored in the node only after the later checks have
    // passed.
    ieee80211_rsn_info rsn = ni->rsn;
    const ULONG bssAuth = bss->rsn.authmodes;
    if (!ies.sec) {
        if (bssAuth & (AP_AUTH_WPA | AP_AUTH_RSN)) {
            // With vap_open_sta a station without a security element is let into a protected BSS
            // as an open one.
            if (!vap->vap_open_sta)
                return ap_refuse_with_deauth(ni, AP_REASON_IE_INVALID);
            // The privacy bit is the only hint at the cipher here: set means WEP, clear means
            // none.
            const ULONG cipher = (capinfo & IEEE80211_CAPINFO_PRIVACY) ? 1u << IEEE80211_CIPHER_WEP
                                                                     : 1u << IEEE80211_CIPHER_NONE;
            rsn.authmodes = 1u << IEEE80211_AUTH_OPEN;
            rsn.ucastciphers = cipher;
            rsn.mcastciphers = cipher;
        }
    } else {
        int reason;
        if (ies.sec[0] == AP_EID_WAPI)
            reason = ieee80211_parse_wapi(vap, ies.sec, &rsn);
        else if (ies.sec[0] == AP_EID_RSN)
            reason = ieee80211_parse_rsn(vap, ies.sec, &rsn);
        else
            reason = ieee80211_parse_wpa(vap, ies.sec, &rsn);
        // A non-zero parser result is itself the reason code sent to the station.
        if (reason)
            return ap_refuse_with_deauth(ni, static_cast<USHORT>(reason));
    }
    // The authentication challenge is no longer needed. Clearing the pointer keeps a repeated
    // request from freeing it twice.
    if (ni->challenge) {
        OS_MEM_FREE(ni->challenge);
        ni->challenge = nullptr;
    }
    if (!(capinfo & IEEE80211_CAPINFO_ESS))
        return ap_refuse_with_status(ni, reassoc, AP_STATUS_CAPINFO, &vap->vap_stats.is_rx_capmismatch);
    // ieee80211_setup_rates must come first because the minimum-rate test reads the set it leaves
    // in ni->rates. The limit of 48 means 24 Mb/s: a station whose highest rate is 11 Mb/s (22) is
    // refused.
    if (!ieee80211_setup_rates(ni, ies.rates, ies.xrates, 15) ||
        ((vap->vap_ic_flags & AP_VAPF_PUREG) && ap_highest_rate(ni->rates) < 48))
        return ap_refuse_with_status(ni, reassoc, AP_STATUS_BASIC_RATE, &vap->vap_stats.is_rx_ratemismatch);
    // An associated station may not change its short-slot capability on an 11g channel. The
    // exclusive-or leaves the bit set only when old and new differ, so this must run before
    // ni->capinfo is overwritten.
    if (ni->associd && ap_chan_11g(ic->ic_curchan) &&
        ((ni->capinfo ^ capinfo) & IEEE80211_CAPINFO_SHORT_SLOTTIME))
        return ap_refuse_with_status(ni, reassoc, AP_STATUS_CAPINFO, &vap->vap_stats.is_rx_capmismatch);

    // Kept as given: peers may rely on this range of the listen interval.
    ni->lintval = lintval < 10 ? 10 : lintval > 10000 ? 10000 : lintval;
    ni->capinfo = capinfo;
    ni->chan = ic->ic_curchan;
    ni->rsn = rsn;
    PVOID osdev = ic->ic_osdev;
    // Absent elements are passed as null, which frees the copies left from an earlier association.
    ieee80211_saveie(osdev, &ni->wpa_ie, ies.sec);
    ieee80211_saveie(osdev, &ni->wps_ie, ies.wps);
    ieee80211_saveie(osdev, &ni->wyn_ie, ies.wyn1);
    ieee80211_saveie(osdev, &ni->wme_ie, ies.wme);
    // QoS depends on this request alone: without a WME element that parses to a positive result, a
    // flag from an earlier association is cleared.
    if (ies.wme && ieee80211_parse_wmeie(ies.wme, hdr, ni) > 0)
        wlan_node_flags_set(ni, IEEE80211_NODE_QOS);
    else
        wlan_node_flags_clear(ni, IEEE80211_NODE_QOS);

    if ((vap->vap_ic_flags_ext & AP_VAPF_HT_REQUIRED) && !ies.htcap)
        return ap_refuse_with_status(ni, reassoc, AP_STATUS_NO_HT, nullptr);
    // This block reads ni->rsn, so it has to follow the assignment above. A station that
    // negotiated TKIP is treated as having sent no HT capabilities unless the device allows the
    // combination.
    if (ap_chan_ht(ic->ic_curchan) && ieee80211_vap_ht_allowed(vap)) {
        const UCHAR *htcap = ies.htcap;
        if ((ni->rsn.ucastciphers & (1u << IEEE80211_CIPHER_TKIP)) && !ieee80211_ic_ht_with_wep_tkip_allowed(ic))
            htcap = nullptr;
        // The parse and the rate bitmap read the whole body.
        if (htcap && ies.htcap_len >= IEEE80211_HTCAP_BODY_LEN) {
            ieee80211_parse_htcap(ni, htcap, ies.htcap_len);
            if (!ieee80211_setup_rates_bitmap(ni, htcap, 14))
                return ap_refuse_with_status(ni, reassoc, AP_STATUS_BASIC_RATE,
                                             &vap->vap_stats.is_rx_ratemismatch);
        } else {
            // The station continues without HT instead of being refused, and HT state from an
            // earlier association is wiped so that no HT rates remain.
            wlan_node_flags_clear(ni, IEEE80211_NODE_HT);
            ni->htcap = 0;
            ni->htrates = ieee80211_rateset{};
        }
    }
    if (ies.wyn4)
        ieee80211_parse_wyn_ie(ni, ies.wyn4);
    // From here the MLME decides and answers. ies.vendor still points into the frame, which is
    // passed along with it.
    ieee80211_mlme_ap_recv_assocreq(ni, reassoc, ies.vendor, frame);
    return 0;
}

// ---- Probe request -------------------------------------------------------------------------------
int ieee80211_recv_probereq(ieee80211_node *ni, wbuf *frame, ULONG)
{
    // Probe requests are answered statelessly: the elements are walked, the SSID is compared and a
    // response goes to the sender's address without changing the node.
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return AP_RX_REFUSED;
    const UCHAR *hdr = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    ieee80211_node *bss = vap->vap_bss;
    // Bit 0 of the first transmitter address byte marks a group address, which cannot be the
    // destination of a unicast response.
    if (vap->vap_opmode == IEEE80211_M_STA || ieee80211_vap_is_not_active(vap) || !bss || len < AP_HDR_LEN ||
        (hdr[10] & 0x01)) {
        ieee80211_stat_inc(vap->vap_stats.is_rx_mgtdiscard);
        return AP_RX_REFUSED;
    }
    const UCHAR *ssid = nullptr, *rates = nullptr;
    ieee80211_probereq_capture *cap = vap->vap_probereq_capture;
    const UCHAR *frm = hdr + AP_HDR_LEN, *end = hdr + len;
    while (end - frm >= 2 && end - frm >= 2 + frm[1]) {
        const UCHAR *ie = frm;
        frm += 2 + ie[1];
        if (ie[0] == AP_EID_SSID) {
            ssid = ie;
        } else if (ie[0] == AP_EID_RATES) {
            rates = ie;
        } else if (ie[0] == AP_EID_VENDOR && cap && cap->enabled && ie[1] >= 3 &&
                   std::memcmp(ie + 2, cap->oui, 3) == 0) {
            // An element can take 257 bytes with its header but the record holds 255, so a body of
            // 254 or 255 bytes loses its tail. ie_len gives the bytes kept, while the copied
            // length byte still shows the original length.
            const ULONG keep = ie[1] + 2u > sizeof cap->ie ? sizeof cap->ie : ie[1] + 2u;
            // The capture happens during the walk, so it is kept even if the request is refused
            // below; a later matching element overwrites it.
            std::memcpy(cap->ie, ie, keep);
            cap->ie_len = static_cast<UCHAR>(keep);
        }
    }
    if (!ap_check_rates_ssid(vap, hdr, "probe_req", rates, ssid))
        return AP_RX_REFUSED;
    // A named request must match this BSS. An empty SSID asks for any network and is answered
    // unless the BSS hides its name.
    if (ssid[1]) {
        if (!ap_ssid_matches(bss, ssid)) {
            ieee80211_stat_inc(vap->vap_stats.is_rx_ssidmismatch);
            return AP_RX_REFUSED;
        }
    } else if (vap->vap_ic_flags & IEEE80211_F_HIDESSID) {
        if (ap_debug(vap, AP_DBG_INPUT))
            ieee80211_discard_frame(vap, hdr, "probe_req", "%s", "no ssid with ssid suppression enabled");
        ieee80211_stat_inc(vap->vap_stats.is_rx_ssidmismatch);
        return AP_RX_REFUSED;
    }
    // While the scanner is away from the home channel no response is sent, yet the request still
    // counts as handled.
    if (ieee80211_scan_in_home_channel(vap->vap_ic->ic_scanner))
        ieee80211_send_proberesp(ni, hdr + 10, nullptr, 0);
    return 0;
}

// ---- Control frames and PS-Poll --------------------------------------------------------------------
int ieee80211_recv_ctl(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    // Control frames are acted on only for an access-point vap; for the others they are ignored,
    // with the same result of 0.
    if (vap && frame && vap->vap_opmode == IEEE80211_M_HOSTAP)
        ieee80211_recv_ctl_ap(ni, frame, subtype);
    return 0;
}

int ieee80211_recv_ctl_ap(ieee80211_node *ni, wbuf *frame, ULONG subtype)
{
    if (subtype == AP_ST_PSPOLL)
        ieee80211_recv_pspoll(ni, frame);
    return 0;
}

int ieee80211_recv_pspoll(ieee80211_node *ni, wbuf *frame)
{
    // A PS-Poll asks for one buffered frame. The result is 0 on every path, so callers cannot tell
    // whether anything was sent.
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame)
        return 0;
    const UCHAR *hdr = wbuf_header(frame);
    // Frame control, AID, BSSID and transmitter.
    if (wbuf_get_pktlen(frame) < 16)
        return 0;
    // Association id 0 means not associated. The deauthentication tells a station that still
    // believes it is associated to start again.
    if (!ni->associd) {
        if (ap_debug(vap, AP_DBG_POWER))
            ieee80211_discard_frame(vap, hdr, "ps-poll", "%s", "unassociated station");
        ieee80211_stat_inc(vap->vap_stats.is_ps_unassoc);
        ieee80211_send_deauth(ni, AP_REASON_NOT_ASSOCED);
        return 0;
    }
    // In a PS-Poll the two bytes after frame control carry the association id instead of a
    // duration.
    const USHORT aid = ap_get16(hdr + 2);
    if (aid != ni->associd) {
        if (ap_debug(vap, AP_DBG_POWER))
            ieee80211_discard_frame(vap, hdr, "ps-poll", "aid mismatch: sta aid 0x%x poll aid 0x%x", ni->associd, aid);
        ieee80211_stat_inc(vap->vap_stats.is_ps_badaid);
    }
    // The second queue is tried only when the first gives nothing, so one poll releases at most
    // one frame. With both empty a null-data frame answers the poll, so that the station does not
    // stay awake waiting.
    if (!ieee80211_node_saveq_dequeue(ni, 0) && !ieee80211_node_saveq_dequeue(ni, 8))
        ieee80211_send_nulldata(ni, 0);
    return 0;
}

// ---- Neighbouring networks' beacons ----------------------------------------------------------------
void ieee80211_recv_beacon_ap(ieee80211_node *ni, wbuf *, ULONG, const ieee80211_rx_status *,
                              ieee80211_scan_entry *se)
{
    // Looks for two things independently: an ERP network that reports non-ERP stations, and a
    // network without HT or with mixed HT operation.
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !se)
        return;
    ieee80211com *ic = vap->vap_ic;
    const ieee80211_channel *c = ic->ic_curchan;
    const bool ht = ap_chan_ht(c);
    // Bit 0 of the ERP information says that non-ERP stations are present. It matters only on 11g
    // or 2.4 GHz HT channels with a protection mode configured.
    if ((ap_chan_11g(c) || (ht && (c->chan_flags & IEEE80211_CHAN_2GHZ))) && ic->ic_protmode &&
        (ieee80211_scan_entry_erpinfo(se) & 0x1)) {
        // Only the first sighting switches protection on, and not while a station vap is active.
        // The flag is set before the vaps and the lower MAC are told, and short slots are turned
        // off because non-ERP stations cannot use them.
        if (!(ic->ic_flags & IEEE80211_F_USEPROT) && ieee80211_vap_active_count(ic, IEEE80211_M_STA) == 0) {
            ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEPROT);
            ap_mark_erp_update(ic);
            if (ic->ic_set_protmode)
                ic->ic_set_protmode(ic);
            ieee80211_set_shortslottime(ic, 0);
        }
        // Stamped at each sighting, even when nothing was switched, so that ageing counts from the
        // last one.
        ic->ic_last_nonerp = OS_GET_UPTIME_MS();
    }
    if (!ht)
        return;
    const UCHAR *htcap = ieee80211_scan_entry_htcap(se);
    const UCHAR *htinfo = ieee80211_scan_entry_htinfo(se);
    // The 16-bit field at offset 4 follows id, length, channel and one more byte, so the element's
    // length must be at least 4. Its low two bits give the HT protection mode: 0x0007 & 3 is 3,
    // non-HT mixed.
    const bool mixed = htinfo && htinfo[1] >= 4 && (ap_get16(htinfo + 4) & 0x3) == 3;
    // A network with neither HT element is a non-HT one; its sighting has the same effect as that
    // of a mixed one.
    if ((!htcap && !htinfo) || mixed) {
        if (ieee80211_ic_ext_flag_bit1_unset(ic))
            ieee80211_ic_ext_flag_bit1_set(ic);
        ic->ic_last_nonht = OS_GET_UPTIME_MS();
    }
}

// ---- Protection ageing --------------------------------------------------------------------------------
void ieee80211_age_protection_state(ieee80211vap *vap)
{
    if (!vap)
        return;
    ieee80211com *ic = vap->vap_ic;
    // One reading of the clock serves both tests below.
    const ULONGLONG now = OS_GET_UPTIME_MS();
    // ERP protection ends only when no associated station needs it and no sighting has come for 10
    // seconds: with a stamp of 50000 it stays at 59999 and ends at 60000.
    if ((ic->ic_flags & IEEE80211_F_USEPROT) && ic->ic_nonerp_sta == 0 && now - ic->ic_last_nonerp >= AP_PROT_AGE_MS) {
        ic->ic_last_nonerp = 0;
        // Mirrors the switching on in ieee80211_recv_beacon_ap: flag first, then the beacons, the
        // lower MAC and short slots again.
        ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_USEPROT);
        ap_mark_erp_update(ic);
        if (ic->ic_set_protmode)
            ic->ic_set_protmode(ic);
        ieee80211_set_shortslottime(ic, 1);
    }
    // HT protection ages by its own stamp, and clearing it changes only the flag; no callback is
    // made here.
    if (ieee80211_ic_ext_flag_bit1(ic) && now - ic->ic_last_nonht >= AP_PROT_AGE_MS)
        ieee80211_ic_ext_flag_bit1_clear(ic);
}

// The device argument is ignored, as the ageing takes the device from the vap.
void ieee80211_vap_age_protection(ieee80211com *, ieee80211vap *vap) { ieee80211_age_protection_state(vap); }

// ---- Device flag operations ----------------------------------------------------------------------------
ULONG ieee80211_ic_ext_flag_bit1(const ieee80211com *ic) { return ic->ic_ht_prot_recent ? 1 : 0; }
void ieee80211_ic_ext_flag_bit1_set(ieee80211com *ic) { ic->ic_ht_prot_recent = 1; }
void ieee80211_ic_ext_flag_bit1_clear(ieee80211com *ic) { ic->ic_ht_prot_recent = 0; }
ULONG ieee80211_ic_ext_flag_bit1_unset(const ieee80211com *ic) { return ic->ic_ht_prot_recent ? 0 : 1; }
// Unlike bit 1, which has a field of its own, this one is read from ic_flags_ext, where 0x20 is
// bit 5.
ULONG ieee80211_ic_ext_flag_bit5(const ieee80211com *ic) { return (ic->ic_flags_ext & 0x20) ? 1 : 0; }

// ---- Element keeping and SM power save -----------------------------------------------------------------
void ieee80211_saveie(PVOID osdev, UCHAR **slot, const UCHAR *ie)
{
    // *slot must be null or an earlier copy made here, since it is freed or reused.
    if (!ie) {
        if (*slot)
            OS_MEM_FREE(*slot);
        *slot = nullptr;
        return;
    }
    // A copy of equal length is overwritten in place, so a repeated association needs no
    // allocation. A length byte of 22 means 24 bytes with id and length.
    if (!*slot || (*slot)[1] != ie[1]) {
        if (*slot)
            OS_MEM_FREE(*slot);
        *slot = static_cast<UCHAR *>(OS_MEM_ALLOC(osdev, ie[1] + 2u, 0));
    }
    if (*slot)
        std::memcpy(*slot, ie, ie[1] + 2u);
}

void ieee80211_node_smps_update(ieee80211_node *ni)
{
    if (!ni || !ni->sm_ps_action)
        return;
    // Each bit becomes its own 0 or 1 argument: a pending value of 0x4 calls the lower MAC with 0,
    // 1, 0.
    const UCHAR pending = ni->sm_ps_action;
    ieee80211com *ic = ni->ic;
    // Disabled: all chains; dynamic; else static.
    if (ic && ic->ic_set_node_chain_mode)
        ic->ic_set_node_chain_mode(ic, ni, (pending & 0x1) ? 1 : 0, (pending & 0x4) ? 1 : 0, (pending & 0x8) ? 1 : 0);
    // Cleared after the hand-over, so an action is delivered once; without a chain-mode callback
    // it is dropped.
    ni->sm_ps_action = 0;
}
