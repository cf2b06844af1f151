// Beacon and probe-response bodies: the fixed fields, the element walk into
// one pointer per kind of element, the phy mode the BSS offers and the
// channel it is on. Nothing is copied: every pointer is into the frame.
#include "umac/ieee80211_beacon_parse.h"
#include <cstring>
#include "umac/scan/ieee80211_scan_sm.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace {

// Tested against vap_debug_mask. The parser uses this bit for a refused beacon interval, and the
// next one for element faults and for element ids it does not know.
constexpr ULONGLONG DEBUG_BEACON = 1ULL << 21;
constexpr ULONGLONG DEBUG_ELEMID = 1ULL << 25;
// Timestamp 8 bytes, interval 2, capability 2: the element walk therefore starts at offset 12.
constexpr ULONG FIXED_LEN = 12; // timestamp, interval, capability
constexpr USHORT BINTVAL_MIN = 10;
constexpr USHORT BINTVAL_MAX = 10000;
constexpr UCHAR RATES_MAXLEN = 36;
constexpr UCHAR SSID_MAXLEN = 32;

enum : UCHAR {
    EID_SSID = 0,
    EID_RATES = 1,
    EID_FHPARMS = 2,
    EID_DSPARMS = 3,
    EID_TIM = 5,
    EID_IBSSPARMS = 6,
    EID_COUNTRY = 7,
    EID_BSSLOAD = 11,
    EID_CSA = 37,
    EID_QUIET = 40,
    EID_ERP = 42,
    EID_HTCAP = 45,
    EID_ERP_OLD = 47,
    EID_RSN = 48,
    EID_XRATES = 50,
    EID_HTCAP_OLD = 51,
    EID_HTINFO_OLD = 52,
    EID_XCSA = 60,
    EID_HTINFO = 61,
    EID_WAPI = 68,
    EID_VENDOR = 221,
};

// Vendor elements: OUI and type at element bytes 2..5, then optionally a
// subtype at byte 6, with the least length byte that holds them.
int vendor_match(const UCHAR *ie, UCHAR o0, UCHAR o1, UCHAR o2, UCHAR type, UCHAR minlen)
{
    // The length test comes before the byte reads, so a short element ends the comparison before
    // bytes 2 to 5 are touched. The id byte is not looked at: the caller has to know that this is
    // a vendor element. Null gives 0.
    return ie && ie[1] >= minlen && ie[2] == o0 && ie[3] == o1 && ie[4] == o2 && ie[5] == type ? 1 : 0;
}
int wmm_match(const UCHAR *ie, UCHAR subtype)
{
    // A length of at least 6 puts the subtype at byte 6 inside the element before it is read.
    return vendor_match(ie, 0x00, 0x50, 0xF2, 0x02, 6) && ie[6] == subtype ? 1 : 0;
}

// Little endian whatever the host's order, with no alignment needed: bytes 0x64 0x00 give 100.
USHORT le16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// The counter is passed as a pointer to member, so one helper serves each reject path of the
// parser; a null vap is simply not counted.
void count(ieee80211vap *vap, ULONG ieee80211_vap_stats::*field)
{
    if (vap)
        ieee80211_stat_inc(vap->vap_stats.*field);
}

template <typename... A>
void elem_log(ieee80211vap *vap, const UCHAR *hdr, const char *fmt, A... args)
{
    if (vap && hdr && (vap->vap_debug_mask & DEBUG_ELEMID))
        ieee80211_discard_frame(vap, hdr, "mgt", fmt, args...);
}

// A 221 element into its slot; the first recogniser that matches decides.
void take_vendor(ieee80211com *ic, const UCHAR *ie, ieee80211_beacon_ie_list *l)
{
    // Keeps the first vendor element of the frame, known to a recogniser or not. The slots from
    // wpa to hs20 below work the other way round: a repeated element replaces the earlier one.
    if (!l->vendor)
        l->vendor = ie;
    if (ieee80211_is_wpa_ie(ie)) {
        l->wpa = ie;
    } else if (ieee80211_is_wps_ie(ie)) {
        l->wps_any = ie;
        // wps_any takes an element that is just OUI and type, while wps wants at least one byte
        // after them. So wps can be null although wps_any is set.
        if (ieee80211_is_wps_ie_nonempty(ie))
            l->wps = ie;
    } else if (ieee80211_is_wmm_param_ie(ie)) {
        l->wmeparam = ie;
    } else if (ieee80211_is_wmm_info_ie(ie)) {
        l->wmeinfo = ie;
    } else if (ieee80211_is_wyn_ie(ie)) {
        l->wyn = ie;
    } else if (ieee80211_is_ccx_type1_ie(ie)) {
        l->ccx_type1 = ie;
    } else if (ieee80211_is_wyn_ext_ie(ie)) {
        l->wyn_ext = ie;
    } else if (ieee80211_is_ccx_ie(ie)) {
        l->ccx = ie;
    } else if (ieee80211_is_p2p_ie(ie)) {
        l->p2p = ie;
    } else if (ieee80211_is_hs20_ie(ie)) {
        l->hs20 = ie;
    } else if (ic && ieee80211_ic_vendor_ht(ic)) {
        // The body after OUI and type must hold the whole HT element.
        if (ieee80211_is_vendor_htcap_ie(ie)) {
            // Filled only while empty, whereas the EID_HTCAP case overwrites the slot, so the
            // standard element wins in either order. OUI and type use 4 bytes of the length, hence
            // at least 4 + 26 = 30, and the body starts at ie + 6.
            if (!l->htcap && ie[1] >= 4 + IEEE80211_BCN_HTCAP_MINLEN)
                l->htcap = ie + 6;
        } else if (ieee80211_is_vendor_htinfo_ie(ie)) {
            if (!l->htinfo && ie[1] >= 4 + IEEE80211_BCN_HTINFO_MINLEN)
                l->htinfo = ie + 6;
        }
    }
}

} // namespace

// ---- Vendor element recognisers ------------------------------------------------------------------
int ieee80211_is_wpa_ie(const UCHAR *ie) { return vendor_match(ie, 0x00, 0x50, 0xF2, 0x01, 4); }
int ieee80211_is_wps_ie(const UCHAR *ie) { return vendor_match(ie, 0x00, 0x50, 0xF2, 0x04, 4); }
int ieee80211_is_wps_ie_nonempty(const UCHAR *ie) { return vendor_match(ie, 0x00, 0x50, 0xF2, 0x04, 5); }
int ieee80211_is_wmm_info_ie(const UCHAR *ie) { return wmm_match(ie, 0x00); }
int ieee80211_is_wmm_param_ie(const UCHAR *ie) { return wmm_match(ie, 0x01); }
int ieee80211_is_wmm_tspec_ie(const UCHAR *ie) { return wmm_match(ie, 0x02); }
int ieee80211_is_wyn_ie(const UCHAR *ie) { return vendor_match(ie, 0x02, 0x5A, 0x11, 0x01, 4); }
int ieee80211_is_wyn_ext_ie(const UCHAR *ie) { return vendor_match(ie, 0x02, 0x5A, 0x11, 0x04, 4); }
int ieee80211_is_ccx_type1_ie(const UCHAR *ie) { return vendor_match(ie, 0x00, 0x40, 0x96, 0x01, 4); }
int ieee80211_is_ccx_ie(const UCHAR *ie) { return vendor_match(ie, 0x00, 0x40, 0x96, 0x14, 5); }
int ieee80211_is_p2p_ie(const UCHAR *ie) { return vendor_match(ie, 0x50, 0x6F, 0x9A, 0x09, 4); }
int ieee80211_is_hs20_ie(const UCHAR *ie) { return vendor_match(ie, 0x50, 0x6F, 0x9A, 0x10, 4); }
int ieee80211_is_vendor_htcap_ie(const UCHAR *ie) { return vendor_match(ie, 0x00, 0x90, 0x4C, 0x33, 4); }
int ieee80211_is_vendor_htinfo_ie(const UCHAR *ie) { return vendor_match(ie, 0x00, 0x90, 0x4C, 0x34, 4); }

// ---- Phy mode ------------------------------------------------------------------------------------
namespace {
// The phy mode of a frame heard on cur (its band decides between 11a and 11g).
ULONG phymode_on(ieee80211com *ic, const ieee80211_channel *cur, const UCHAR *rates, const UCHAR *xrates,
                 const UCHAR *htcap, const UCHAR *htinfo)
{
    // Mode numbers are bit positions in ic_modecaps, which ieee80211_chan_setup fills from the
    // channel table.
    auto supported = [ic](ULONG mode) { return (ic->ic_modecaps & (1u << mode)) != 0; };
    // The width comes from one element and the side of the second channel from the other, so a
    // frame with just one of them is treated as having no HT.
    const bool ht = htcap && htinfo;
    // Both bodies are whole elements here: the parser takes no shorter one.
    const bool cap40 = ht && (htcap[0] & 0x2);
    // 1 puts the second channel above, 3 below; 0 and 2 leave the result at 20 MHz. Example:
    // htcap[0] = 0x02 and htinfo[1] = 0x05 give cap40 and offset 1, so HT40PLUS if the device
    // supports it.
    const UCHAR offset = ht ? (htinfo[1] & 0x3) : 0;
    // A null channel or the "any" marker fails this test and is judged by the 2.4 GHz rules below.
    if (cur && cur != ieee80211_chan_anyc() && (cur->chan_flags & IEEE80211_CHAN_5GHZ)) {
        if (!ht)
            return IEEE80211_MODE_11A;
        if (cap40 && offset == 1 && supported(IEEE80211_MODE_11NA_HT40PLUS))
            return IEEE80211_MODE_11NA_HT40PLUS;
        if (cap40 && offset == 3 && supported(IEEE80211_MODE_11NA_HT40MINUS))
            return IEEE80211_MODE_11NA_HT40MINUS;
        // HT40 that the device lacks drops to HT20, and HT20 that it lacks drops to 11a.
        return supported(IEEE80211_MODE_11NA_HT20) ? IEEE80211_MODE_11NA_HT20 : IEEE80211_MODE_11A;
    }
    // Without HT20 support the HT elements are ignored and the rates alone decide between 11g and
    // 11b.
    if (ht && supported(IEEE80211_MODE_11NG_HT20)) {
        if (cap40 && offset == 1 && supported(IEEE80211_MODE_11NG_HT40PLUS))
            return IEEE80211_MODE_11NG_HT40PLUS;
        if (cap40 && offset == 3 && supported(IEEE80211_MODE_11NG_HT40MINUS))
            return IEEE80211_MODE_11NG_HT40MINUS;
        return IEEE80211_MODE_11NG_HT20;
    }
    // An extended rates element counts as 11g without a look at its rates. Without one, the basic
    // element is searched: 2, 4, 11, 22 has no OFDM rate and gives 11b, while a 12 among them
    // leads to 11g if the device supports it.
    if (!xrates) {
        bool ofdm = false;
        for (UCHAR i = 0; rates && i < rates[1] && !ofdm; ++i)
            ofdm = ieee80211_is_ofdm_rate(rates[2 + i]) != 0;
        if (!ofdm)
            return IEEE80211_MODE_11B;
    }
    return supported(IEEE80211_MODE_11G) ? IEEE80211_MODE_11G : IEEE80211_MODE_11B;
}
} // namespace

ULONG ieee80211_phymode_from_ies(ieee80211com *ic, const UCHAR *rates, const UCHAR *xrates, const UCHAR *htcap,
                                 const UCHAR *htinfo)
{
    // Judges by the channel the device is on at the time of the call. The parser calls phymode_on
    // directly with the frame's own channel, since the radio may have moved since.
    return phymode_on(ic, ic->ic_curchan, rates, xrates, htcap, htinfo);
}

// ---- Parse ---------------------------------------------------------------------------------------
int ieee80211_parse_beacon(ieee80211vap *vap, const UCHAR *body, const UCHAR *hdr, ULONG len, ULONG subtype,
                           scan_entry_parameters *out)
{
    if (!vap || !body || !out)
        return IEEE80211_BCN_REFUSED;
    return ieee80211_parse_beacon_on(vap, vap->vap_ic->ic_curchan, body, hdr, len, subtype, out);
}

// Walks the body once, filling out with pointers into it, then checks the rates and SSID lengths,
// derives the phy mode and settles the channel. The subtype has no effect. After a refusal out may
// be partly filled, so a caller must not use it.
int ieee80211_parse_beacon_on(ieee80211vap *vap, const ieee80211_channel *rxchan, const UCHAR *body, const UCHAR *hdr,
                              ULONG len, ULONG, scan_entry_parameters *out)
{
    if (!vap || !body || !out)
        return IEEE80211_BCN_REFUSED;
    ieee80211com *ic = vap->vap_ic;
    // Tested before out is cleared: a body too short for the fixed fields leaves the caller's
    // record as it was.
    if (len < FIXED_LEN) {
        elem_log(vap, hdr, "%s", "ie too short\n");
        count(vap, &ieee80211_vap_stats::is_rx_mgtdiscard);
        return IEEE80211_BCN_REFUSED;
    }
    std::memset(out, 0, sizeof *out);
    // The channel the frame was heard on, not whatever the radio is on by now.
    out->channel = const_cast<ieee80211_channel *>(rxchan);
    const bool have_chan = out->channel && out->channel != ieee80211_chan_anyc();
    // Starts as the channel heard on, so a frame that names no channel cannot produce a mismatch
    // later.
    ULONG advertised = have_chan ? out->channel->chan_ieee : 0;
    out->tstamp = body;
    out->beacon_interval = le16(body + 8);
    out->capability_information = le16(body + 10);
    // Both limits are inclusive: 10 and 10000 pass, 9 and 10001 are refused.
    if (out->beacon_interval < BINTVAL_MIN || out->beacon_interval > BINTVAL_MAX) {
        if (hdr && (vap->vap_debug_mask & DEBUG_BEACON))
            ieee80211_discard_frame(vap, hdr, "beacon", "invalid beacon interval (%u)",
                                    static_cast<unsigned>(out->beacon_interval));
        return IEEE80211_BCN_REFUSED;
    }
    // The value kept when the frame carries no ERP element; an EID_ERP found in the walk replaces
    // it.
    out->erp = 0x01;

    ieee80211_beacon_ie_list *l = &out->ie_list;
    const bool fh = ic->ic_phytype == IEEE80211_PHYTYPE_FH;
    ULONG pos = FIXED_LEN;
    // pos never exceeds len, since each step is checked before it is taken, so the unsigned
    // subtraction cannot wrap. A single byte left at the end is ignored.
    while (len - pos >= 2) {
        const UCHAR *ie = body + pos;
        const UCHAR elen = ie[1];
        // An element that runs past the end refuses the whole frame. With 8 bytes left the header
        // takes 2, so a length of 6 fits and 7 does not.
        if (elen > len - pos - 2)
            return IEEE80211_BCN_REFUSED;
        pos += 2u + elen;
        // Empty elements are dropped, so each case below may read ie[2]. A zero-length SSID
        // therefore leaves l->ssid null, and empty rates count as missing.
        if (!elen)
            continue;
        switch (ie[0]) {
        case EID_SSID: l->ssid = ie; break;
        case EID_RATES: l->rates = ie; break;
        case EID_TIM:
            // Count, period, bitmap control and one bitmap octet at least.
            if (elen >= IEEE80211_BCN_TIM_MINLEN) {
                l->tim = ie;
                // Bit 0 of the bitmap control is not part of the offset and is shifted out: 0x05
                // gives 2.
                out->tim_bitmap_offset = static_cast<UCHAR>(ie[4] >> 1);
            }
            break;
        case EID_COUNTRY: l->country = ie; break;
        case EID_BSSLOAD: l->bssload = ie; break;
        case EID_CSA:
            if (elen >= IEEE80211_BCN_CSA_MINLEN)
                l->csa = ie;
            break;
        case EID_QUIET: l->quiet = ie; break;
        case EID_RSN: l->rsn = ie; break;
        case EID_XRATES: l->xrates = ie; break;
        case EID_XCSA:
            if (elen >= IEEE80211_BCN_XCSA_MINLEN)
                l->xcsa = ie;
            break;
        case EID_WAPI: l->wapi = ie; break;
        case EID_FHPARMS:
            if (fh && elen >= IEEE80211_BCN_FH_MINLEN) {
                // Hop set and pattern folded into one number, 80 to a set: set 2, pattern 5 gives
                // 1 * 80 + 5 = 85.
                const ULONG chan = (ie[4] - 1u) * 80u + ie[5];
                const ULONG freq = ieee80211_ieee2mhz(chan, IEEE80211_CHAN_FHSS);
                out->fh_dwell_time = le16(ie + 2);
                out->channel = ieee80211_find_channel(ic, freq, IEEE80211_CHAN_FHSS);
                out->fh_hop_index = ie[6];
            }
            break;
        case EID_DSPARMS:
            // On an FH device this element is ignored, as the channel comes from the FH element.
            if (!fh)
                advertised = ie[2];
            break;
        case EID_ERP: out->erp = ie[2]; break;
        case EID_HTCAP:
            if (elen >= IEEE80211_BCN_HTCAP_MINLEN)
                l->htcap = ie + 2;
            break;
        case EID_HTCAP_OLD:
            if (!l->htcap && elen >= IEEE80211_BCN_HTCAP_MINLEN)
                l->htcap = ie + 2;
            break;
        case EID_HTINFO:
            if (elen >= IEEE80211_BCN_HTINFO_MINLEN) {
                l->htinfo = ie + 2;
                // DS and HT information both set this, so with both in a frame the later one
                // decides. The old-id HT element fills its slot but does not name a channel.
                advertised = ie[2];
            }
            break;
        case EID_HTINFO_OLD:
            if (!l->htinfo && elen >= IEEE80211_BCN_HTINFO_MINLEN)
                l->htinfo = ie + 2;
            break;
        case EID_IBSSPARMS:
        // These ids are known and skipped on purpose, which keeps them out of the "unhandled"
        // debug output.
        case 32:
        case EID_ERP_OLD:
        case 127:
        case 133:
        case 150: break;
        case EID_VENDOR: take_vendor(ic, ie, l); break;
        default:
            if (vap->vap_debug_mask & DEBUG_ELEMID)
                ieee80211_discard_ie(vap, "unhandled", "id %u, len %u", static_cast<unsigned>(ie[0]),
                                     static_cast<unsigned>(elen));
            break;
        }
    }

    // Judged after the walk, so with a repeated element it is the last one, the one kept, whose
    // length counts.
    if (!l->rates) {
        elem_log(vap, hdr, "%s", "no scan_entry_parameters->ie_list.rates");
        count(vap, &ieee80211_vap_stats::is_rx_elem_missing);
        return IEEE80211_BCN_REFUSED;
    }
    if (l->rates[1] > RATES_MAXLEN) {
        elem_log(vap, hdr, "bad scan_entry_parameters->ie_list.rates len %d", static_cast<int>(l->rates[1]));
        count(vap, &ieee80211_vap_stats::is_rx_elem_toobig);
        return IEEE80211_BCN_REFUSED;
    }
    if (l->ssid && l->ssid[1] > SSID_MAXLEN) {
        elem_log(vap, hdr, "bad scan_entry_parameters->ie_list.ssid len %d", static_cast<int>(l->ssid[1]));
        count(vap, &ieee80211_vap_stats::is_rx_elem_toobig);
        return IEEE80211_BCN_REFUSED;
    }
    if (l->xrates && l->xrates[1] > RATES_MAXLEN) {
        elem_log(vap, hdr, "bad scan_entry_parameters->ie_list.xrates len %d", static_cast<int>(l->xrates[1]));
        count(vap, &ieee80211_vap_stats::is_rx_elem_toobig);
        return IEEE80211_BCN_REFUSED;
    }

    out->phymode = phymode_on(ic, rxchan, l->rates, l->xrates, l->htcap, l->htinfo);

    // The advertised channel matters only when the device asks for it; otherwise out->channel
    // stays as the walk left it.
    if (ic->ic_chan_from_beacon == 1 && advertised) {
        const ieee80211_channel *c = out->channel;
        const bool usable = c && c != ieee80211_chan_anyc();
        // Heard on 6 and advertising 11: a connected vap stops here with its result code, one that
        // is not connected records the mismatch and goes on to look up 11.
        if (!usable || advertised != c->chan_ieee) {
            if (ieee80211_vap_is_connected(vap))
                return IEEE80211_BCN_OTHER_CHANNEL;
            out->channel_mismatch = 1;
        }
        // The lookup takes flag bits and the mode number in one argument and separates them again.
        const ULONG band = usable ? (c->chan_flags & 0xC000) : 0;
        out->channel = ieee80211_find_dot11_channel(ic, advertised, band | out->phymode);
        // With no mismatch a failed lookup falls back to the channel heard on. With a mismatch
        // out->channel stays null, so callers must test it.
        if (!out->channel && !out->channel_mismatch)
            out->channel = const_cast<ieee80211_channel *>(rxchan);
    }
    return 0;
}

// ---- The receive side's entry into the scan table ----------------------------------------------
ieee80211_scan_entry *ieee80211_mgmt_update_scan_table(ieee80211_node *ni, wbuf *frame, const UCHAR *hdr,
                                                       ULONG subtype, const ieee80211_rx_status *rs)
{
    if (!ni || !ni->vap || !frame || !hdr)
        return nullptr;
    ieee80211vap *vap = ni->vap;
    // Without a receive status the frequency is passed as 0 and the signal strength as 0.
    const ieee80211_channel *rx = ieee80211_scan_channel_of_freq(vap->vap_ic, rs ? rs->rxs_freq : 0);
    ieee80211_scan_entry *se = ieee80211_scan_table_update_on(vap, rx, hdr, wbuf_get_pktlen(frame), subtype,
                                                              rs ? static_cast<ULONG>(rs->rxs_rssi) : 0);
    if (!se)
        return nullptr;
    // The entry's reference goes to the caller, who drops it.
    const UCHAR *bssid = ieee80211_scan_entry_bssid(se);
    // Tells the scanner whether the beacon came from the node's own BSS; an entry without a BSSID
    // counts as foreign.
    const int own = bssid && std::memcmp(bssid, ni->bssid, 6) == 0 ? 1 : 0;
    ieee80211_scan_beacon_received(vap->vap_ic->ic_scanner, own);
    return se;
}
