// Beacon frames: the buffer built once per vap, patched before every
// beacon (sequence, capability, TIM, channel-switch announcement, ERP, HT,
// WME and application elements) and optionally copied for the vap.
#include "umac/ieee80211_beacon.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include "os/win_nwf/include/wbuf.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"
#include "umac/scan/ieee80211_scan_vap.h"

namespace {

// Length of the management frame header in front of the body: frame control 2, duration 2, three
// addresses 18 and sequence control 2. ieee80211_beacon_alloc fills these bytes, and the body that
// bcn_init writes starts right behind them.
constexpr ULONG BCN_HDR_LEN = 24;
constexpr ULONG BCN_CHAN_HT = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr USHORT BCN_CAP_SPECTRUM = 0x100;
constexpr UCHAR BCN_SUBTYPE = IEEE80211_FC0_SUBTYPE_BEACON;

// When the beacon copy was last refreshed (ms of uptime), for every vap.
std::atomic<ULONGLONG> g_beacon_copy_stamp{0};

// Stores v low byte first, the order 802.11 uses on air, one byte at a time so that p may have any
// alignment: 0x1234 becomes 34 12.
void bcn_put16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

// A missing channel reads as no flags at all, so the band and HT tests built on this turn out
// false instead of following a null pointer.
ULONG bcn_chan_flags(const ieee80211_channel *c) { return c ? c->chan_flags : 0; }
bool ieee80211_ic_spectrum_mgmt_enabled(const ieee80211com *ic) { return (ic->ic_feature_flags & IEEE80211_FEAT_SPECTRUM_MGMT) != 0; }
bool bcn_is_ap(const ieee80211vap *vap) { return vap->vap_opmode == IEEE80211_M_HOSTAP; }

// HT elements go out on an HT channel of a vap that may use HT: not one
// of a legacy mode, nor one whose WEP or TKIP the device keeps off HT.
bool bcn_ht(ieee80211vap *vap)
{
    return (bcn_chan_flags(vap->vap_bsschan) & BCN_CHAN_HT) && ieee80211_vap_ht_allowed(vap);
}

// Decides whether the beacon carries an ERP element. An HT channel in the 2.4 GHz band counts even
// without the OFDM flag, and a DYN channel counts whatever its band.
bool bcn_11g_chan(const ieee80211_channel *c)
{
    const ULONG f = bcn_chan_flags(c);
    return (f & IEEE80211_CHAN_DYN) ||
           ((f & IEEE80211_CHAN_2GHZ) && (f & (IEEE80211_CHAN_OFDM | BCN_CHAN_HT)));
}

// Computes the capability field afresh from the current flags. bcn_init writes it once and
// ieee80211_beacon_update rewrites it at every beacon, so a changed flag shows up without a
// rebuild.
USHORT bcn_capinfo(ieee80211vap *vap)
{
    ieee80211com *ic = vap->vap_ic;
    // The two bits exclude each other: an ad hoc vap says IBSS unless the device runs it in ad hoc
    // access-point mode, and then it says ESS like the other modes.
    USHORT cap = (vap->vap_opmode == IEEE80211_M_IBSS && !ic->ic_adhoc_ap_mode) ? IEEE80211_CAPINFO_IBSS
                                                                               : IEEE80211_CAPINFO_ESS;
    if (vap->vap_ic_flags & IEEE80211_F_PRIVACY)
        cap |= IEEE80211_CAPINFO_PRIVACY;
    if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && (bcn_chan_flags(vap->vap_bsschan) & IEEE80211_CHAN_2GHZ))
        cap |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
    if (ic->ic_flags & IEEE80211_F_SHSLOT)
        cap |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
    if (ieee80211_ic_spectrum_mgmt_enabled(ic) && ieee80211_vap_doth_is_set(vap))
        cap |= BCN_CAP_SPECTRUM;
    if (ieee80211_vap_rrm_is_set(vap))
        cap |= IEEE80211_CAPINFO_RADIOMEAS;
    // Must come after the device-wide short-slot test above, because it takes back the bit that
    // test may have set: 11b has no short slot time.
    if (vap->vap_11b_only)
        cap &= static_cast<USHORT>(~IEEE80211_CAPINFO_SHORT_SLOTTIME);
    return cap;
}

// An element list whose usable RSN or WPA element stands for the vap's own.
bool bcn_app_rsn(ieee80211vap *vap, const UCHAR *ies, ULONG len)
{
    // ieee80211_select_rsn_ie reports success with 0; a null or empty list counts as having no
    // such element.
    return ies && len && ieee80211_select_rsn_ie(vap, ies, len) == 0;
}

// Whether the beacon's optional element or one of its application elements
// replaces the vap's own RSN and WPA elements.
bool bcn_stored_rsn(ieee80211vap *vap)
{
    const ieee80211_vap_ie_store &st = vap->vap_ie_store;
    // The lock keeps the chain and its buffers in place during the walk. It is taken here, so
    // callers must not hold it; bcn_init calls this before its own locked section.
    qfw_os_spin_lock(&vap->vap_lock);
    const ieee80211_ie_blob &opt = st.optie[IEEE80211_FRAME_INDEX_BEACON];
    bool found = bcn_app_rsn(vap, opt.buf, opt.length);
    for (const wlan_mlme_app_ie_entry *e = st.applist[IEEE80211_FRAME_INDEX_BEACON].head; e && !found; e = e->next)
        found = bcn_app_rsn(vap, e->buf, e->length);
    qfw_os_spin_unlock(&vap->vap_lock);
    return found;
}

bool bcn_elements_changed(const ieee80211vap *vap)
{
    return (ieee80211_vap_word_load(vap->vap_flags) & IEEE80211_VAPF_APPIE_CHANGED) != 0;
}

// The beacon's stored elements that fit whole into room bytes: the optional
// element, then the application elements. Under vap_lock.
ULONG bcn_app_take(const ieee80211vap *vap, ULONG room, ULONG *optLen, ULONG *appLen)
{
    // A list goes in whole or not at all, and the optional element has first claim. With room 100,
    // lengths 60 and 50 give 60 and 0, while lengths 120 and 50 give 0 and 50. optLen never
    // exceeds room, so the subtraction below can't wrap.
    const ieee80211_ie_blob &opt = vap->vap_ie_store.optie[IEEE80211_FRAME_INDEX_BEACON];
    const ULONG optWant = opt.buf ? opt.length : 0;
    const ULONG appWant = vap->vap_ie_store.applist[IEEE80211_FRAME_INDEX_BEACON].total;
    *optLen = optWant <= room ? optWant : 0;
    *appLen = appWant <= room - *optLen ? appWant : 0;
    if (*optLen + *appLen < optWant + appWant)
        wyn_dprintf("%s: application elements do not fit the beacon\n", __func__);
    return *optLen + *appLen;
}

// Under vap_lock, with the lengths bcn_app_take gave.
UCHAR *bcn_app_copy(ieee80211vap *vap, UCHAR *frm, ULONG optLen, ULONG appLen)
{
    if (optLen) {
        std::memcpy(frm, vap->vap_ie_store.optie[IEEE80211_FRAME_INDEX_BEACON].buf, optLen);
        frm += optLen;
    }
    // appLen serves as a yes or no here: the append writes the whole chain, so the list's total
    // has to match the bytes in its entries.
    if (appLen)
        frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_INDEX_BEACON, frm);
    return frm;
}

// Moves every element position at or behind pivot by delta; the TIM
// trailer and the announcement position are the callers' to move.
void bcn_shift(ieee80211_beacon_layout *bo, const UCHAR *pivot, LONG delta)
{
    // Null entries are elements this beacon doesn't have and stay null. A new position for an
    // element behind the TIM has to be added to this list, or later patches would write to its old
    // place.
    UCHAR **moved[] = {&bo->wme_ie,       &bo->erp_ie,  &bo->vendor_ie,        &bo->vendor_end,
                       &bo->app_ie_start, &bo->htinfo_ie, &bo->extra1,         &bo->htinfo_vendor_ie,
                       &bo->htcap_ie,     &bo->extcap_ie, &bo->obss_ie,        &bo->extra2};
    for (UCHAR **p : moved)
        if (*p && *p >= pivot)
            *p += delta;
}

// Sets the frame's length; false when the buffer refuses.
bool bcn_set_len(wbuf *frame, ULONG len)
{
    const ULONG cur = wbuf_get_pktlen(frame);
    // Append and trim are used to move the frame's end, not to fill or clear bytes.
    // ieee80211_beacon_alloc depends on this, since it writes the body first and sets the length
    // afterwards.
    if (len > cur)
        return wbuf_append(frame, len - cur) != nullptr;
    if (len < cur)
        return wbuf_trim(frame, cur - len) == 0;
    return true;
}

// Room of the frame: the beacon's own bound, or less when the buffer has less.
ULONG bcn_room(const wbuf *frame)
{
    return std::min<ULONG>(IEEE80211_BEACON_ROOM, wbuf_get_pktlen(frame) + wbuf_tailroom(frame));
}

// The body at frm; nothing is written at or beyond limit.
UCHAR *bcn_init(ieee80211_node *ni, ieee80211_beacon_layout *bo, UCHAR *frm, UCHAR *limit)
{
    // Serves both the first build and the rebuild after a channel switch, writing elements in
    // order and noting in bo where the later patches go. limit is compared only before the
    // application elements; the fixed ones are written unchecked, which is why
    // ieee80211_beacon_alloc insists on a buffer with the full IEEE80211_BEACON_ROOM.
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    const ieee80211_channel *chan = vap->vap_bsschan;
    // The build carries on without a channel: the DS element then names channel 0, the power
    // constraint is 0, and the ERP and HT elements are left out.
    if (!chan)
        wyn_dprintf("%s: no bss chan\n", __func__);

    std::memset(frm, 0, 8); // timestamp, filled by the firmware
    frm += 8;
    bcn_put16(frm, ni->intval);
    frm += 2;
    bo->cap_pos = frm;
    bcn_put16(frm, bcn_capinfo(vap));
    frm += 2;

    const ieee80211_rateset *rs = &ni->rates;
    // rs feeds both the rates element and the extended rates element further down, so the two
    // describe the same set.
    if (vap->vap_11b_only) {
        rs = &ic->ic_rates[IEEE80211_MODE_11B];
    } else if (vap->vap_11g_basic) {
        // Marks the node's own rate set in place; rs already points at it, so the marks reach the
        // elements.
        ieee80211_mark_erp_basic_rates(&ni->rates);
    }
    const ULONG esslen = std::min<ULONG>(ni->esslen, IEEE80211_NWID_LEN);
    // A hidden network still sends the SSID element, with length zero.
    frm = ieee80211_add_ssid_ie(frm, ni->essid, (vap->vap_ic_flags & IEEE80211_F_HIDESSID) ? 0 : esslen);
    frm = ieee80211_add_rates_ie(frm, rs);
    const ULONG cf = bcn_chan_flags(chan);
    if (!((cf & 0x80) && (cf & 0x800))) {
        frm[0] = IEEE80211_ELEMID_DSPARMS;
        frm[1] = 1;
        frm[2] = chan ? chan->chan_ieee : 0;
        frm += 3;
    }

    // tim_ie marks this slot in both modes. An ad hoc vap has its IBSS parameter element here, so
    // code that patches the TIM checks the element id first.
    bo->tim_ie = frm;
    if (vap->vap_opmode != IEEE80211_M_IBSS) {
        frm[0] = IEEE80211_ELEMID_TIM;
        frm[1] = 4;
        frm[2] = 0;                                                        // DTIM count
        frm[3] = vap->vap_dtim_period ? vap->vap_dtim_period : UCHAR(1); // DTIM period
        frm[4] = 0;                                                        // bitmap control
        frm[5] = 0;                                                        // partial virtual bitmap
        frm += 6;
        // tim_len counts only the bitmap bytes. The element's length byte is three more, for
        // count, period and control, hence 4 above.
        bo->tim_len = 1;
    } else {
        frm[0] = IEEE80211_ELEMID_IBSSPARMS;
        frm[1] = 2;
        frm[2] = frm[3] = 0; // ATIM window
        frm += 4;
        bo->tim_len = 0;
    }
    bo->tim_trailer = frm;

    if (ic->ic_flags_ext & IEEE80211_FEXT_COUNTRYIE)
        frm = ieee80211_add_country_ie(frm, vap);
    if (ieee80211_ic_spectrum_mgmt_enabled(ic) && ieee80211_vap_doth_is_set(vap)) {
        // The constraint is how far the channel's maximum lies above the device's setting: maximum
        // 20 and setting 17 give 3, maximum 15 and setting 17 give 0. Signed arithmetic keeps the
        // second case from wrapping.
        const int max = chan ? chan->chan_maxpower : 0;
        const int limitPower = ic->ic_bcn_option;
        frm[0] = IEEE80211_ELEMID_PWRCNSTR;
        frm[1] = 1;
        frm[2] = static_cast<UCHAR>(max > limitPower ? max - limitPower : 0);
        frm += 3;
    }
    // Recorded even when no switch is planned: bcn_update_csa opens a gap here and moves
    // everything from this point on.
    bo->csa_pos = frm;

    bo->erp_ie = nullptr;
    if (bcn_11g_chan(chan)) {
        bo->erp_ie = frm;
        frm = ieee80211_add_erp_ie(frm, ic);
    }

    // Decided once for both of the vap's own elements, RSN here and WPA further down, so a stored
    // element replaces them together. The WAPI element doesn't depend on it.
    const bool appRsn = bcn_stored_rsn(vap);
    if (!appRsn && (vap->vap_rsn.authmodes & IEEE80211_AUTHMODE_RSN))
        frm = ieee80211_setup_rsn_ie(vap, frm);
    if (vap->vap_rsn.authmodes & IEEE80211_AUTHMODE_WAPI)
        frm = ieee80211_setup_wapi_ie(vap, frm);
    frm = ieee80211_add_xrates_ie(frm, rs);

    // A rebuild runs over a layout still filled from the previous build. Without this reset, an
    // element the new channel lacks would keep its old position and ieee80211_beacon_update would
    // write into whatever is there now.
    bo->htcap_ie = bo->htinfo_ie = bo->obss_ie = bo->extcap_ie = nullptr;
    const bool ht = bcn_ht(vap);
    if (ht) {
        bo->htcap_ie = frm;
        frm = ieee80211_add_htcap_ie(frm, ni, BCN_SUBTYPE);
        bo->htinfo_ie = frm;
        frm = ieee80211_add_htinfo_ie(frm, ni);
        if (!(ic->ic_flags & IEEE80211_F_NO_INTOLERANT)) {
            bo->obss_ie = frm;
            frm = ieee80211_add_obss_scan_ie(frm, ni);
        }
        // The extended capabilities may come out empty; the pointer then doesn't move and the
        // position stays null.
        UCHAR *ext = ieee80211_add_extcap_ie(frm, ni);
        if (ext != frm)
            bo->extcap_ie = frm;
        frm = ext;
    }
    if (!appRsn && (vap->vap_rsn.authmodes & IEEE80211_AUTHMODE_WPA))
        frm = ieee80211_setup_wpa_ie(vap, frm);

    bo->wme_ie = nullptr;
    if (ieee80211_vap_wme_is_set(vap) &&
        (vap->vap_opmode == IEEE80211_M_HOSTAP || vap->vap_opmode == IEEE80211_M_BTAMP)) {
        bo->wme_ie = frm;
        frm = ieee80211_add_wme_param_ie(frm, ic, (ic->ic_flags_ext & IEEE80211_FEXT_UAPSD) != 0);
        // The element just written has the current parameters, so the next update need not write
        // it again.
        vap->vap_wme_changed = 0;
    }

    bo->htinfo_vendor_ie = nullptr;
    if (ht && ieee80211_ic_vendor_ht(ic)) {
        frm = ieee80211_add_htcap_vendor_ie(frm, ni, BCN_SUBTYPE);
        bo->htinfo_vendor_ie = frm;
        frm = ieee80211_add_htinfo_vendor_ie(frm, ni);
    }

    bo->vendor_ie = frm;
    if (ni->vendor_caps)
        frm = ieee80211_add_vendor_ie_type1(frm, ni->vendor_caps, ni->vendor_param);
    else
        frm = ieee80211_add_vendor_ie_type1(frm, 0, 0x7FFF);
    if (ic->ic_cap_word)
        frm = ieee80211_add_vendor_ie_type4(frm, static_cast<USHORT>(ic->ic_cap_word), ic->ic_maker_byte);
    bo->vendor_end = frm;

    // The ports' elements are the one part of unbounded size: a list that
    // does not fit whole is left out.
    bo->app_ie_start = frm;
    // The lock is held from measuring to copying; a list changed in between would no longer have
    // the lengths just computed.
    qfw_os_spin_lock(&vap->vap_lock);
    ULONG optLen, appLen;
    // When the fixed elements already reach limit the room is 0; the plain unsigned difference
    // would wrap to a huge value.
    const ULONG room = frm < limit ? static_cast<ULONG>(limit - frm) : 0;
    bo->app_ie_len = static_cast<USHORT>(bcn_app_take(vap, room, &optLen, &appLen));
    frm = bcn_app_copy(vap, frm, optLen, appLen);
    qfw_os_spin_unlock(&vap->vap_lock);

    // Both trailers run to the end of the frame: tim_trailer + tim_trailer_len and csa_pos +
    // csa_trailer_len are the same address. Each later change of length has to keep this true,
    // because the lengths tell the moves below how many bytes to carry.
    bo->tim_trailer_len = static_cast<USHORT>(frm - bo->tim_trailer);
    bo->csa_trailer_len = static_cast<USHORT>(frm - bo->csa_pos);
    return frm;
}

// The TIM's partial virtual bitmap from the vap's bitmap: a TIM change
// moves everything behind the element; a bitmap that would not fit is cut
// at its high end.
int bcn_update_tim(ieee80211vap *vap, ieee80211_beacon_layout *bo, wbuf *frame, ULONG room)
{
    UCHAR bitmap[IEEE80211_TIM_BITMAP_LEN];
    // Flag, count and bitmap are taken in one locked step and the flag is cleared with them, so a
    // station change that comes later raises it again for the next beacon.
    qfw_os_spin_lock(&vap->vap_lock);
    const bool changed = vap->vap_tim_changed != 0;
    const ULONG pending = vap->vap_ps_pending;
    std::memcpy(bitmap, vap->vap_tim_bitmap, sizeof bitmap);
    vap->vap_tim_changed = 0;
    qfw_os_spin_unlock(&vap->vap_lock);
    if (!changed)
        return 0;

    // With nothing pending the TIM still carries one bitmap byte, a zero at offset 0.
    ULONG offset = 0, len = 1;
    if (pending) {
        ULONG first = IEEE80211_TIM_BITMAP_LEN, last = 0;
        for (ULONG i = 0; i < IEEE80211_TIM_BITMAP_LEN; ++i)
            if (bitmap[i]) {
                if (first == IEEE80211_TIM_BITMAP_LEN)
                    first = i;
                last = i;
            }
        // Pending frames with no station bit set fall back to the single zero byte.
        if (first == IEEE80211_TIM_BITMAP_LEN) {
            wyn_dprintf("tim bitmap empty!\n");
        } else {
            // The element's offset counts in pairs of bytes, so the start is rounded down to an
            // even byte. With bits in bytes 5 to 7, offset is 4 and len is 4: bytes 4, 5, 6 and 7
            // are sent.
            offset = first & ~1u;
            len = last - offset + 1;
        }
    }
    UCHAR *tim = bo->tim_ie;
    int result = 0;
    if (len != bo->tim_len) {
        const ULONG frameLen = wbuf_get_pktlen(frame);
        // Growth is cut to the free bytes: with room 1000, a frame of 998, a bitmap of 1 and a
        // wish for 6, len becomes 3. With no free bytes it stays at tim_len and nothing moves.
        if (len > bo->tim_len && frameLen + (len - bo->tim_len) > room)
            len = bo->tim_len + (room > frameLen ? room - frameLen : 0);
        const LONG delta = static_cast<LONG>(len) - static_cast<LONG>(bo->tim_len);
        if (delta) {
            // bcn_shift and the move both need the trailer's old address, so it is kept until they
            // are done.
            UCHAR *oldTrailer = bo->tim_trailer;
            if (!bcn_set_len(frame, static_cast<ULONG>(static_cast<LONG>(frameLen) + delta)))
                return 0;
            // The regions overlap, hence memmove. When the bitmap shrinks, the frame has already
            // been trimmed and the last bytes read here lie behind its new end, but still in the
            // buffer.
            std::memmove(oldTrailer + delta, oldTrailer, bo->tim_trailer_len);
            bcn_shift(bo, oldTrailer, delta);
            bo->tim_trailer += delta;
            bo->csa_pos += delta;
            bo->tim_len = static_cast<USHORT>(len);
            tim[1] = static_cast<UCHAR>(len + 3);
            result = 1;
        }
    }
    // Bit 0 of the control byte announces group traffic and the upper bits hold the pair offset,
    // so an even byte offset fits unshifted: 4 is pair 2 in those bits. Bit 0 is cleared here;
    // ieee80211_beacon_update sets it again after this call.
    tim[4] = static_cast<UCHAR>(offset);
    std::memcpy(tim + 5, bitmap + offset, bo->tim_len);
    return result;
}

// The channel-switch announcement: inserted once, then counted down.
int bcn_update_csa(ieee80211vap *vap, ieee80211_beacon_layout *bo, wbuf *frame, ULONG room)
{
    ieee80211com *ic = vap->vap_ic;
    int result = 0;
    if (!vap->vap_csa_announcing) {
        // On lack of room neither the announcing mark nor the counter changes, so the next beacon
        // tries the insertion again.
        const ULONG frameLen = wbuf_get_pktlen(frame);
        if (frameLen + 5 > room || !bcn_set_len(frame, frameLen + 5)) {
            wyn_dprintf("%s: no room for the channel switch announcement\n", __func__);
            return 0;
        }
        UCHAR *at = bo->csa_pos;
        // Opens a gap of five bytes at csa_pos. csa_pos itself stays and from now on points at the
        // announcement, which the countdown below relies on.
        std::memmove(at + 5, at, bo->csa_trailer_len);
        bcn_shift(bo, at, 5);
        at[0] = IEEE80211_ELEMID_CHANSWITCHANN;
        at[1] = 3;
        at[2] = 1; // no transmission until the switch
        at[3] = ic->ic_csa_chan;
        at[4] = ic->ic_csa_count;
        // The new element lies inside both trailers, so both grow by its five bytes.
        bo->csa_trailer_len = static_cast<USHORT>(bo->csa_trailer_len + 5);
        bo->tim_trailer_len = static_cast<USHORT>(bo->tim_trailer_len + 5);
        vap->vap_csa_announcing = 1;
        result = 1;
    } else if (bo->csa_pos[0] == IEEE80211_ELEMID_CHANSWITCHANN && bo->csa_pos[4]) {
        // Stops at zero instead of wrapping to 255.
        bo->csa_pos[4]--;
    }
    // Counts the beacons that carried the announcement, the inserting one included. Starting from
    // 0 with a switch count of 3, three beacons go out showing 3, 2 and 1; the counter is then 3
    // and the next update rebuilds for the new channel.
    vap->vap_csa_counter++;
    return result;
}

} // namespace

// ---- Accessors ------------------------------------------------------------------------------------
BOOLEAN ieee80211_ic_ht_enabled(const ieee80211com *ic)
{
    return ic && (ic->ic_feature_flags & IEEE80211_FEAT_HT) ? TRUE : FALSE;
}
BOOLEAN ieee80211_ic_ht_with_wep_tkip_allowed(const ieee80211com *ic)
{
    return ic && (ic->ic_feature_flags & IEEE80211_FEAT_WEPTKIP_HT) ? TRUE : FALSE;
}
BOOLEAN ieee80211_vap_ps_hold_active(const ieee80211vap *vap)
{
    // Pairs with the interlocked changes in ieee80211_vap_ps_hold_update. atomic_ref needs a
    // non-const object, hence the cast; the value is only read.
    return std::atomic_ref<LONG>(const_cast<LONG &>(vap->vap_ps_hold)).load() != 0 ? TRUE : FALSE;
}
// Holds are counted, not switched: after two sets and one clear the beacons are still held. Sets
// and clears must balance, as a surplus clear leaves -1, which also reads as held.
void ieee80211_vap_ps_hold_update(ieee80211vap *vap, int set)
{
    if (set)
        InterlockedIncrement(&vap->vap_ps_hold);
    else
        InterlockedDecrement(&vap->vap_ps_hold);
}
BOOLEAN ieee80211_vap_beacon_copy_enabled(const ieee80211vap *vap) { return vap->vap_beacon_copy_on ? TRUE : FALSE; }
BOOLEAN ieee80211_vap_erp_update_pending(const ieee80211vap *vap) { return vap->vap_erp_update ? TRUE : FALSE; }
void ieee80211_vap_clear_erp_update(ieee80211vap *vap) { vap->vap_erp_update = 0; }

// ---- Building -------------------------------------------------------------------------------------
UCHAR *ieee80211_beacon_init(ieee80211_node *ni, ieee80211_beacon_layout *bo, UCHAR *frm)
{
    // The frame starts BCN_HDR_LEN bytes before frm, and the room is counted from there.
    return bcn_init(ni, bo, frm, frm - BCN_HDR_LEN + IEEE80211_BEACON_ROOM);
}

// Allocates the buffer, writes the header, lets bcn_init write the body, and then sets the length.
// The positions in bo point into this very buffer, so bo is valid with this frame alone. Null on
// missing arguments or when the buffer can't be had or is too small.
wbuf *ieee80211_beacon_alloc(ieee80211_node *ni, ieee80211_beacon_layout *bo)
{
    if (!ni || !bo || !ni->vap || !ni->ic)
        return nullptr;
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX_2, IEEE80211_BEACON_ROOM);
    if (!frame)
        return nullptr;
    // The buffer may come with a length already set; it is emptied so that bcn_set_len counts from
    // zero.
    if (wbuf_get_pktlen(frame))
        wbuf_trim(frame, wbuf_get_pktlen(frame));
    const ULONG room = bcn_room(frame);
    if (room < IEEE80211_BEACON_ROOM) {
        // Every fixed element must fit; only the ports' elements may be cut.
        wbuf_free(frame);
        return nullptr;
    }
    UCHAR *start = wbuf_header(frame);
    *bo = ieee80211_beacon_layout{};
    start[0] = 0x80; // management, beacon
    start[1] = 0;
    start[2] = start[3] = 0;
    // An ad hoc vap in ad hoc access-point mode beacons as an ESS under
    // its own address.
    if (ic->ic_adhoc_ap_mode)
        std::memcpy(ni->bssid, vap->vap_myaddr, 6);
    // Destination, source and BSSID in turn. The sequence field behind them stays zero until
    // ieee80211_beacon_update fills it.
    std::memcpy(start + 4, ic->ic_bcastaddr, 6);
    std::memcpy(start + 10, vap->vap_myaddr, 6);
    std::memcpy(start + 16, ni->bssid, 6);
    start[22] = start[23] = 0;
    UCHAR *end = bcn_init(ni, bo, start + BCN_HDR_LEN, start + room);
    const ULONG len = static_cast<ULONG>(end - start);
    if (!bcn_set_len(frame, len)) {
        wbuf_free(frame);
        return nullptr;
    }
    if (ieee80211_vap_beacon_copy_enabled(vap))
        ieee80211_beacon_copy(vap, start, len);
    // The frame holds its own reference on the node. It is taken last, so the failure paths above
    // have none to give back.
    wbuf_set_node(frame, ieee80211_ref_node(ni));
    return frame;
}

// Run before each beacon on the frame and layout that ieee80211_beacon_alloc produced. Patches
// that keep an element's size are written in place; changes to the TIM, the announcement and the
// application elements may resize the frame and then give 1. A due channel switch is handled
// first, because it rewrites the body the other steps patch.
int ieee80211_beacon_update(ieee80211_node *ni, ieee80211_beacon_layout *bo, wbuf *frame, int mcast)
{
    if (!ni || !bo || !frame || !ni->vap || !bo->tim_ie)
        return 0;
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = ni->ic;
    UCHAR *start = wbuf_header(frame);
    const ULONG room = bcn_room(frame);
    bool refresh = false;
    int result = 0;

    const ULONGLONG now = OS_GET_UPTIME_MS();
    // The stamp is shared by the vaps. The exchange lets one of several concurrent callers that
    // read the same old stamp take the refresh.
    ULONGLONG stamp = g_beacon_copy_stamp.load();
    if (now - stamp > IEEE80211_BEACON_COPY_PERIOD_MS && g_beacon_copy_stamp.compare_exchange_strong(stamp, now))
        refresh = true;

    // Tested before the sequence number is drawn, so a held beacon uses none up.
    if (ieee80211_vap_ps_hold_active(vap) || vap->vap_beacon_stop)
        return -1;

    // Beacon numbers run from 256 to 4095: after 4095 the stored 4096 masks to 0 and is raised to
    // 256 again. The field keeps the number above four fragment bits, so 256 goes out as 0x1000.
    USHORT seq = static_cast<USHORT>(ni->mgmt_txseq & 0xFFF);
    if (seq < 256)
        seq = 256;
    bcn_put16(start + 22, static_cast<USHORT>(seq << 4));
    ni->mgmt_txseq = static_cast<USHORT>(seq + 1);

    // The announced switch is due: the beacon is rebuilt for the new channel.
    if (ieee80211_ic_spectrum_mgmt_enabled(ic) && vap->vap_csa_announcing && vap->vap_csa_counter >= ic->ic_csa_count) {
        vap->vap_csa_counter = 0;
        // The new channel is looked up with the current channel's flags, so it is of the same kind
        // as the one being left.
        const ULONG flags = ic->ic_curchan ? ic->ic_curchan->chan_flags : 0;
        ieee80211_channel *c = ieee80211_find_channel(ic, ieee80211_ieee2mhz(ic->ic_csa_chan, 0), flags);
        if (!c)
            return 0;
        // Must precede bcn_init, which takes the DS, ERP and HT contents from vap_bsschan.
        vap->vap_bsschan = c;
        UCHAR *end = bcn_init(ni, bo, start + BCN_HDR_LEN, start + room);
        bcn_set_len(frame, static_cast<ULONG>(end - start));
        vap->vap_csa_announcing = 0;
        // With the flag still set, the announcement step further down would insert a new
        // announcement into the beacon just rebuilt.
        ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_CHANSWITCH);
        if (ic->ic_curchan != c) {
            ieee80211_set_current_channel(ic, c);
            if (ic->ic_set_channel)
                ic->ic_set_channel(ic);
        }
        // The rebuilt TIM is empty: the stations' bits go in again below.
        qfw_os_spin_lock(&vap->vap_lock);
        vap->vap_tim_changed = 1;
        qfw_os_spin_unlock(&vap->vap_lock);
        result = 1;
        refresh = true;
    }

    if (bo->cap_pos)
        bcn_put16(bo->cap_pos, bcn_capinfo(vap));

    if (bcn_is_ap(vap) && ieee80211_vap_wme_is_set(vap) && vap->vap_wme_changed && bo->wme_ie) {
        // Written over the old element with nothing moved behind it, so the element's size must be
        // the same each time.
        ieee80211_add_wme_param_ie(bo->wme_ie, ic, (ic->ic_flags_ext & IEEE80211_FEXT_UAPSD) != 0);
        vap->vap_wme_changed = 0;
        refresh = true;
    }

    if (bcn_ht(vap)) {
        // The offset skips the element id and length bytes; the body is rewritten in place.
        // Elements absent from the build have null positions and are passed over.
        if (bo->htinfo_ie)
            ieee80211_update_htinfo_ops(bo->htinfo_ie + 2, ni);
        if (bo->htcap_ie)
            ieee80211_build_htcap_body(bo->htcap_ie + 2, ni, BCN_SUBTYPE);
        if (bo->obss_ie && !(ic->ic_flags & IEEE80211_F_NO_INTOLERANT))
            ieee80211_obss_scan_set_interval(bo->obss_ie, ni);
        if (bo->htinfo_vendor_ie && ieee80211_ic_vendor_ht(ic))
            ieee80211_update_htinfo_ops(bo->htinfo_vendor_ie + 6, ni);
    }

    if (bcn_is_ap(vap) || vap->vap_opmode == IEEE80211_M_IBSS) {
        UCHAR *tim = bo->tim_ie;
        if (bcn_is_ap(vap) && tim[0] == IEEE80211_ELEMID_TIM) {
            if (bcn_update_tim(vap, bo, frame, room))
                result = 1;
            const UCHAR period = tim[3] ? tim[3] : UCHAR(1);
            // The DTIM count steps down once per beacon and restarts at period - 1 after zero: a
            // period of 3 gives 2, 1, 0, 2. It must come after the TIM update, which may have
            // moved the trailer but leaves count and period in place.
            tim[2] = tim[2] == 0 ? static_cast<UCHAR>(period - 1) : static_cast<UCHAR>(tim[2] - 1);
            // Group traffic is announced in DTIM beacons, those whose count is 0. The else branch
            // removes the bit left from an earlier beacon when the TIM itself wasn't rewritten.
            if (mcast && (tim[2] == 0 || period == 1))
                tim[4] |= 1;
            else
                tim[4] &= static_cast<UCHAR>(~1);
        }
        if (ieee80211_ic_spectrum_mgmt_enabled(ic) && (ic->ic_flags & IEEE80211_F_CHANSWITCH) && bcn_update_csa(vap, bo, frame, room))
            result = 1;
    }

    if ((bcn_is_ap(vap) || vap->vap_opmode == IEEE80211_M_BTAMP) && ieee80211_vap_erp_update_pending(vap) &&
        bo->erp_ie) {
        ieee80211_add_erp_ie(bo->erp_ie, ic);
        ieee80211_vap_clear_erp_update(vap);
    }

    qfw_os_spin_lock(&vap->vap_lock);
    if (bcn_elements_changed(vap) && bo->app_ie_start) {
        const ULONG frameLen = wbuf_get_pktlen(frame);
        // The application elements are the last part of the frame, so they may take everything
        // from here to the room's end, and a change of their size moves nothing else.
        const ULONG before = static_cast<ULONG>(bo->app_ie_start - start);
        ULONG optLen, appLen;
        const ULONG newLen = bcn_app_take(vap, room > before ? room - before : 0, &optLen, &appLen);
        const LONG delta = static_cast<LONG>(newLen) - static_cast<LONG>(bo->app_ie_len);
        // An equal length still needs the copy, as the contents may differ. If the buffer refuses
        // the new length, the changed flag stays set and the next beacon tries again.
        if (!delta || bcn_set_len(frame, static_cast<ULONG>(static_cast<LONG>(frameLen) + delta))) {
            if (delta) {
                // For a list going from 40 to 25 bytes delta is -15: the frame and both trailers,
                // which end with these elements, shrink by 15.
                bo->app_ie_len = static_cast<USHORT>(newLen);
                bo->tim_trailer_len = static_cast<USHORT>(bo->tim_trailer_len + delta);
                bo->csa_trailer_len = static_cast<USHORT>(bo->csa_trailer_len + delta);
                result = 1;
            }
            bcn_app_copy(vap, bo->app_ie_start, optLen, appLen);
            // Cleared under the same lock that covered the copy, so a change made after the unlock
            // sets it anew.
            ieee80211_vap_word_and(vap->vap_flags, ~IEEE80211_VAPF_APPIE_CHANGED);
            refresh = true;
        }
    }
    qfw_os_spin_unlock(&vap->vap_lock);

    // Comes after the patches, so the copy has their results, and after the unlock, because
    // ieee80211_beacon_copy takes vap_lock itself.
    if (refresh && ieee80211_vap_beacon_copy_enabled(vap))
        ieee80211_beacon_copy(vap, start, wbuf_get_pktlen(frame));
    return result;
}

// ---- The copy -------------------------------------------------------------------------------------
// The copy is written on the beacon path and read by the vap's owner
// (wlan_mlme_get_beacon_copy) under the vap lock.
void ieee80211_beacon_copy(ieee80211vap *vap, const UCHAR *frame, ULONG len)
{
    if (!vap || !frame)
        return;
    // The buffer is allocated before the lock is taken and the pointer is tested again under it.
    // If another caller stored one in the meantime, that one is used and fresh is freed at the
    // end.
    UCHAR *fresh = nullptr;
    if (!vap->vap_beacon_copy) {
        fresh = static_cast<UCHAR *>(OS_MEM_ALLOC(vap->vap_ic->ic_osdev, IEEE80211_BEACON_COPY_LEN, 0));
        if (!fresh)
            return;
    }
    // A longer frame is cut to the size of the copy buffer, and the scan table gets the same cut
    // length.
    const ULONG n = std::min<ULONG>(len, IEEE80211_BEACON_COPY_LEN);
    qfw_os_spin_lock(&vap->vap_lock);
    if (!vap->vap_beacon_copy) {
        vap->vap_beacon_copy = fresh;
        fresh = nullptr;
    }
    std::memcpy(vap->vap_beacon_copy, frame, n);
    vap->vap_beacon_copy_len = n;
    qfw_os_spin_unlock(&vap->vap_lock);
    if (fresh)
        OS_MEM_FREE(fresh);
    // The scan table hands back a referenced entry; it isn't needed here, so the reference is
    // dropped at once.
    if (ieee80211_scan_entry *se = ieee80211_scan_table_update(vap, frame, n, BCN_SUBTYPE, 0))
        ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

int wlan_mlme_get_beacon_copy(ieee80211vap *vap, ULONG capacity, ULONG *length, UCHAR *buffer)
{
    if (!vap || !length || vap->vap_opmode != IEEE80211_M_HOSTAP)
        return IEEE80211_E_NOTAVAIL;
    int rc = 0;
    // Length and bytes are read in one locked step, so they belong to the same beacon.
    qfw_os_spin_lock(&vap->vap_lock);
    const ULONG n = vap->vap_beacon_copy ? vap->vap_beacon_copy_len : 0;
    // Without a stored beacon *length is left untouched. A null buffer is treated like a short
    // one, so a caller can ask for the size first; the beacon may have grown by the second call,
    // which then reports the new size.
    if (n == 0) {
        rc = IEEE80211_E_NOTAVAIL;
    } else if (capacity < n || !buffer) {
        *length = n;
        rc = IEEE80211_E_NOMEM;
    } else {
        std::memcpy(buffer, vap->vap_beacon_copy, n);
        *length = n;
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return rc;
}

// Takes no lock, so the caller must see to it that no beacon update or copy reader is running on
// the vap. Pointer and length are reset, which makes a second call harmless and lets a later
// ieee80211_beacon_copy allocate again.
void ieee80211_beacon_copy_free(ieee80211vap *vap)
{
    if (vap && vap->vap_beacon_copy) {
        OS_MEM_FREE(vap->vap_beacon_copy);
        vap->vap_beacon_copy = nullptr;
        vap->vap_beacon_copy_len = 0;
    }
}
