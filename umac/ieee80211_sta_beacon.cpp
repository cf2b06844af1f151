// Beacons of a vap's BSS: a station follows its access point (ERP, slot
// time, TIM and DTIM, WMM and U-APSD, channel switch, HT width, join
// completion, TSF offset); an ad hoc vap tracks and merges its peers; an
// AMP vap sets its peer up from the beacon.
#include "umac/ieee80211_beacon_parse.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/mlme/ieee80211_mlme_adhoc.h"
#include "umac/ieee80211_ie.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/ieee80211_vap_sm.h"
#include "umac/ieee80211_wme.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

// Applies a beacon, already parsed into a scan entry, to the sending node, its vap and the device
// flags, with one receive function each for station, ad hoc and AMP. In the station path a switch
// announcement stores the target channel, puts a referenced node in vap_csa_node and arms a timer.
// When that fires, ieee80211_csa_timer_expire asks the resource manager for the channel and
// finishes at once, or leaves the end to ieee80211_csa_schedule_switch. vap_csa_lock guards the
// node slot and the pending mark, while IEEE80211_F_CSA_PENDING keeps a second switch from
// starting. The timer must be attached before a beacon can arm it and detached before the vap's
// nodes go.
constexpr ULONG SUBTYPE_BEACON = 0x80;
constexpr ULONG HDR_LEN = 24;
constexpr USHORT CAP_SPECTRUM_MGMT = 0x100;
constexpr USHORT CAP_SHORT_SLOT = 0x400;
constexpr ULONG CHAN_HT40 = IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
constexpr ULONG CHAN_HT = IEEE80211_CHAN_HT20 | CHAN_HT40;
constexpr ULONG TSF_DEAD_BAND_US = 80;
// The AP no longer offers the U-APSD the station uses.
constexpr USHORT REASON_UAPSD_LOST = 32;

// Null and the wildcard both mean that no real channel is known; the flag tests below ask this
// before reading through the pointer.
bool usable(const ieee80211_channel *c) { return c && c != ieee80211_chan_anyc(); }

// Beacon intervals count units of 1024 microseconds: count 5 at interval 100 gives 5 * 100 * 1024
// / 1000 = 512 ms. A count of zero gives no delay.
ULONG csa_ms(UCHAR count, USHORT intval) { return static_cast<ULONG>(count) * intval * 1024u / 1000u; }

// Every vap rewrites its ERP element with its next beacon.
void mark_erp_update(ieee80211com *ic)
{
    // Held over the whole walk, so the vap list cannot change under it.
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *v = ic->ic_vaps; v; v = v->vap_next)
        ieee80211_vap_set_erp_update(v);
    qfw_os_spin_unlock(&ic->ic_lock);
}

void set_flag(ULONG &word, ULONG bit, bool on)
{
    if (on)
        word |= bit;
    else
        word &= ~bit;
}

// The announced channel of a switch element, the count and whether one was
// found. The parser takes no element too short for these bytes; the check
// here keeps an entry filled elsewhere just as safe.
struct csa_info {
    bool found;
    UCHAR count;
    // Found does not promise a target: this is the bare result of the channel lookup, and the
    // timer tests it for null before use.
    ieee80211_channel *target;
};
csa_info find_csa(ieee80211vap *vap, const ieee80211_scan_entry *se)
{
    csa_info r{false, 0, nullptr};
    const UCHAR *csa = ieee80211_scan_entry_csa(se);
    const UCHAR *xcsa = ieee80211_scan_entry_xcsa(se);
    // The plain element wins; the extended one is read only if the plain one is absent or too
    // short. It carries one more byte ahead of the channel, hence indexes 4 and 5 instead of 3 and
    // 4.
    if (csa && csa[1] >= IEEE80211_BCN_CSA_MINLEN) {
        r.found = true;
        r.target = ieee80211_vap_find_channel(vap, csa[3]);
        r.count = csa[4];
    } else if (xcsa && xcsa[1] >= IEEE80211_BCN_XCSA_MINLEN) {
        r.found = true;
        r.target = ieee80211_vap_find_channel(vap, xcsa[4]);
        r.count = xcsa[5];
    }
    return r;
}

// The node the CSA timer works on: swapped under the CSA lock; the
// reference of the node given up is the caller's to release.
ieee80211_node *csa_swap_node(ieee80211vap *vap, ieee80211_node *ni)
{
    qfw_os_spin_lock(&vap->vap_csa_lock);
    // Reading and replacing under one hold of the lock hands each stored reference to exactly one
    // caller, even when a beacon, the timer and the detach meet.
    ieee80211_node *old = vap->vap_csa_node;
    vap->vap_csa_node = ni;
    qfw_os_spin_unlock(&vap->vap_csa_lock);
    return old;
}

void csa_timer_cb(PVOID, PVOID arg, PVOID, PVOID) { ieee80211_csa_timer_expire(static_cast<ieee80211vap *>(arg)); }

void report_link_speed(ieee80211vap *vap)
{
    ULONGLONG rx = 0, tx = 0;
    wlan_vap_get_link_speed(vap, &rx, &tx);
    // Handler tables are sparse: an empty entry, or one without this slot, is skipped and the walk
    // goes on.
    for (int i = 0; i < IEEE80211_MAX_VAP_HANDLER_TABLES; ++i) {
        const ieee80211_vap_misc_event_handler_table *t = vap->vap_misc_handlers[i];
        if (!t || !t->slots[IEEE80211_MISC_SLOT_LINK_SPEED])
            continue;
        // The slot's own shape: (argument, receive speed, transmit speed).
        auto fn = reinterpret_cast<ieee80211_misc_link_speed_fn>(
            reinterpret_cast<void (*)()>(t->slots[IEEE80211_MISC_SLOT_LINK_SPEED]));
        fn(vap->vap_misc_args[i], rx, tx);
    }
}

void sta_wmm(ieee80211vap *vap, ieee80211_node *ni, const ieee80211_scan_entry *se)
{
    const UCHAR *param = ieee80211_scan_entry_wmeparam(se);
    // The parameter element is preferred; the information element serves as the fallback, and
    // which one it was selects the parser and the update below.
    const UCHAR *wme = param ? param : ieee80211_scan_entry_wmeinfo(se);
    if (!wme) {
        // The access point has stopped offering WMM. A station that was using U-APSD loses its
        // delivery scheme with it, so this is handled like a received deauthentication; others
        // just drop the mark.
        ni->ext_caps = static_cast<USHORT>(ni->ext_caps & ~IEEE80211_NODE2_WMM);
        if (wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD) & IEEE80211_NODE_UAPSD)
            ieee80211_mlme_recv_deauth(ni, REASON_UAPSD_LOST);
        return;
    }
    ni->ext_caps |= IEEE80211_NODE2_WMM;
    // An AMP vap keeps only the mark and takes no parameters from here.
    if (vap->vap_opmode == IEEE80211_M_BTAMP)
        return;
    UCHAR qosinfo = 0;
    const int changed = param ? ieee80211_parse_wmeparams(vap, wme, &qosinfo, 0)
                              : ieee80211_parse_wmeinfo(vap, wme, &qosinfo);
    // Zero or a negative result ends the work, so the U-APSD check below also waits for a beacon
    // whose element gives a positive one.
    if (changed <= 0)
        return;
    if (wlan_node_flags(ni) & IEEE80211_NODE_QOS) {
        if (param)
            ieee80211_wme_updateparams_sync(vap);
        else
            ieee80211_wme_update_count(vap);
    }
    // Bit 0x80 of the QoS info is the access point's U-APSD offer. If it is gone while the node
    // still uses U-APSD, the link is given up as above.
    if (ieee80211_node_is_uapsd(ni) && !(qosinfo & 0x80)) {
        wlan_node_flags_clear(ni, IEEE80211_NODE_UAPSD);
        ieee80211_mlme_recv_deauth(ni, REASON_UAPSD_LOST);
    }
}

void sta_tim(ieee80211vap *vap, ieee80211_node *ni, const UCHAR *tim)
{
    // Count, period, bitmap control and at least one bitmap octet.
    if (!tim || tim[1] < IEEE80211_BCN_TIM_MINLEN)
        return;
    // The two top bits are not part of the association id and would push the bitmap index far out
    // of range.
    const ULONG aid = ni->associd & 0x3FFF;
    const ULONG byte = aid / 8;
    // The element carries only a slice of the bitmap, from octet n1 to n2. For id 35 the octet is
    // 4 and the bit 3; with control 0x04 and length 5 the slice is octets 4 to 5, and the test
    // reads tim[5] & 0x08.
    const ULONG n1 = tim[4] & 0xFE;
    const ULONG n2 = tim[1] + n1 - 4;
    // Bit 0 of the bitmap control announces buffered group traffic. It is reported ahead of the
    // station's own bit, and both events can follow from one beacon.
    if (tim[4] & 0x01)
        ieee80211_sta_power_event_dtim(vap);
    // Octet (byte - n1) is at most tim[1] - 4: the element's last byte.
    if (byte >= n1 && byte <= n2 && (tim[5 + byte - n1] & (1u << (aid % 8))))
        ieee80211_sta_power_event_tim(vap);
    // Stored after the events, so the node still holds the previous beacon's count while they run.
    ni->dtim_count = tim[2];
    ni->dtim_period = tim[3];
    vap->vap_dtim_period = tim[3];
}

void sta_ht(ieee80211vap *vap, ieee80211_node *ni, const ieee80211_scan_entry *se)
{
    ieee80211com *ic = vap->vap_ic;
    // Elements start with an id and a length byte; the parsers take the body and its length.
    if (const UCHAR *htcap = ieee80211_scan_entry_htcap(se))
        ieee80211_parse_htcap(ni, htcap + 2, htcap[1]);
    const UCHAR *htinfo = ieee80211_scan_entry_htinfo(se);
    if (!htinfo)
        return;
    // Taken before the parse, which may rewrite the node's width; otherwise the change could not
    // be seen below.
    const UCHAR width = ni->chwidth;
    ieee80211_parse_htinfo(ni, htinfo + 2, htinfo[1]);
    const ieee80211_channel *bc = vap->vap_bsschan;
    // A new width matters only if the peer can do 40 MHz and the BSS channel is a 40 MHz one.
    if ((ni->htcap & IEEE80211_HTCAP_C_CHWIDTH40) && width != ni->chwidth && usable(bc) &&
        (bc->chan_flags & CHAN_HT40)) {
        if (ic->ic_chwidth_change)
            ic->ic_chwidth_change(ni);
        // Comes after the device callback, so the speeds are read once the new width has been
        // applied.
        report_link_speed(vap);
    }
}

} // namespace

// ---- Station ------------------------------------------------------------------------------------
void ieee80211_recv_beacon_sta(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs,
                               ieee80211_scan_entry *se)
{
    // 24 bytes cover the addresses at offsets 10 and 16 that are compared below.
    if (!ni || !ni->vap || !frame || !se || wbuf_get_pktlen(frame) < HDR_LEN)
        return;
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = vap->vap_ic;
    const UCHAR *wh = wbuf_header(frame);
    csa_info csa{false, 0, nullptr};

    // Runs only for an associated node and a frame whose transmitter, address 2, is the BSSID; the
    // switch announcement is looked for in here as well.
    if (ni->associd && std::memcmp(wh + 10, ni->bssid, 6) == 0) {
        ni->tsf = ieee80211_scan_entry_tsf(se);
        __atomic_store_n(&vap->vap_last_beacon, OS_GET_UPTIME_MS(), __ATOMIC_RELAXED);
        InterlockedIncrement(&vap->vap_beacon_count);

        const UCHAR erp = ieee80211_scan_entry_erpinfo(se);
        // Work is done only when the ERP byte changes. Going from 0x00 to 0x02 turns protection
        // on, has the vaps rewrite their element and tells the device; bit 0x4 does the same for
        // the Barker preamble flag alone.
        if (erp != ni->erp) {
            set_flag(ic->ic_flags, IEEE80211_F_USEPROT, (erp & 0x2) != 0);
            mark_erp_update(ic);
            if (ic->ic_set_protmode)
                ic->ic_set_protmode(ic);
            ni->erp = erp;
            set_flag(ic->ic_flags, IEEE80211_F_USEBARKER, (erp & 0x4) != 0);
        }

        const USHORT cap = ieee80211_scan_entry_capinfo(se);
        // The exclusive or leaves just a changed slot bit: 0x0411 against 0x0011 gives 0x0400, and
        // equal bits skip the block.
        if ((cap ^ __atomic_load_n(&ni->capinfo, __ATOMIC_RELAXED)) & CAP_SHORT_SLOT) {
            const ieee80211_channel *bc = vap->vap_bsschan;
            const ULONG bf = usable(bc) ? bc->chan_flags : 0;
            // On an 802.11a or 5 GHz HT channel the slot stays short whatever the access point's
            // bit says.
            const bool shslot = (bf & IEEE80211_CHAN_A) == IEEE80211_CHAN_A ||
                                ((bf & IEEE80211_CHAN_5GHZ) && (bf & CHAN_HT)) || (cap & CAP_SHORT_SLOT);
            ieee80211_set_shortslottime(ic, shslot ? 1 : 0);
            // The send path reads the node's capabilities without a lock.
            if (cap & CAP_SHORT_SLOT)
                __atomic_fetch_or(&ni->capinfo, static_cast<USHORT>(CAP_SHORT_SLOT), __ATOMIC_RELAXED);
            else
                __atomic_fetch_and(&ni->capinfo, static_cast<USHORT>(~CAP_SHORT_SLOT), __ATOMIC_RELAXED);
        }

        // The TIM is acted on only while the radio sits on the BSS channel; during a scan
        // elsewhere its power events are not raised.
        if (ieee80211_scan_on_bss_channel(ic))
            sta_tim(vap, ni, ieee80211_scan_entry_tim(se));
        if (ic->ic_bcn_wake)
            ieee80211_sta_power_event_bcn_recvd(vap);

        // This can end in the deauthentication handler, yet ni is used further on, so the caller's
        // reference has to last for the whole call.
        sta_wmm(vap, ni, se);

        // Switch elements count only from an access point that claims spectrum management; without
        // the bit csa.found stays false and no timer is armed.
        if (cap & CAP_SPECTRUM_MGMT) {
            csa = find_csa(vap, se);
            if (csa.found)
                vap->vap_csa_chan = csa.target;
            __atomic_fetch_or(&ni->capinfo, static_cast<USHORT>(CAP_SPECTRUM_MGMT), __ATOMIC_RELAXED);
        } else {
            __atomic_fetch_and(&ni->capinfo, static_cast<USHORT>(~CAP_SPECTRUM_MGMT), __ATOMIC_RELAXED);
        }

        if (wlan_node_flags(ni) & IEEE80211_NODE_HT)
            sta_ht(vap, ni, se);
    }

    // Does not depend on an association, which is what lets a station that is still joining get
    // its completion from here.
    if (ni == vap->vap_bss && std::memcmp(wh + 16, ni->bssid, 6) == 0) {
        // Network name, PHY mode and channel must all agree; a beacon heard from the same BSSID on
        // a neighbouring channel does not complete the join.
        if (ieee80211_scan_entry_ssid_match(se, ni) && ieee80211_scan_entry_phymode_match(se, ni) &&
            ieee80211_scan_entry_channel(se) == ni->chan)
            ieee80211_mlme_sta_join_bcn(ni);
        if (ieee80211_vap_is_active(vap) && subtype == SUBTYPE_BEACON && ic->ic_beacon_rssi_sync)
            ic->ic_beacon_rssi_sync(ic, ni);
        ieee80211_beacon_tsf_check(vap, frame, rs);
    }

    // Loaded once, so the check and the mark concern the same channel even if another thread
    // switches meanwhile.
    ieee80211_channel *cur = __atomic_load_n(&ic->ic_curchan, __ATOMIC_ACQUIRE);
    if (usable(cur)) {
        // The scanner reads the channel's marks on its own thread.
        if (csa.found)
            __atomic_fetch_or(&cur->chan_ext_flags, static_cast<UCHAR>(IEEE80211_CHANEXT_CSA), __ATOMIC_RELAXED);
        else if (!ieee80211_scan_entry_has_penalty(se))
            __atomic_fetch_and(&cur->chan_ext_flags, static_cast<UCHAR>(~IEEE80211_CHANEXT_CSA), __ATOMIC_RELAXED);
    }

    if (csa.found && vap->vap_csa_timer_ready) {
        qfw_os_spin_lock(&vap->vap_csa_lock);
        // Set before the timer starts: an expiry that finds it zero returns without switching.
        vap->vap_csa_pending = 1;
        qfw_os_spin_unlock(&vap->vap_csa_lock);
        ni->csa_count = csa.count;
        // The timer's own reference: the node may leave before it fires.
        ieee80211_node *old = csa_swap_node(vap, ieee80211_ref_node(ni));
        // An earlier beacon's reference that the timer had not yet used; dropping it keeps one
        // reference per armed timer.
        if (old)
            ieee80211_free_node(old);
        // Each further beacon starts the timer anew with its own lower count, 512 ms at count 5
        // and then 409 ms at count 4 for an interval of 100, so the due time stays about the same.
        OS_TIMER_START(&vap->vap_csa_timer, csa_ms(csa.count, ni->intval));
    }
}

// ---- Channel switch -----------------------------------------------------------------------------
void ieee80211_csa_timer_attach(ieee80211vap *vap)
{
    vap->vap_csa_pending = 0;
    vap->vap_csa_node = nullptr;
    vap->vap_csa_chan = nullptr;
    OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(vap->vap_ic->ic_osdev), &vap->vap_csa_timer, csa_timer_cb, vap);
    // Set last, since the receive path takes this as leave to start the timer.
    vap->vap_csa_timer_ready = 1;
}

// At vap removal: the timer stops, and the node it held is given back so
// that the vap's bss node can go. Safe to call more than once.
void ieee80211_csa_timer_detach(ieee80211vap *vap)
{
    if (!vap || !vap->vap_csa_timer_ready)
        return;
    // No beacon arms it again from here on.
    vap->vap_csa_timer_ready = 0;
    // Cancelling stops a future run and the wait lets a running one finish. The CSA lock must not
    // be held across the wait, as the callback takes it. Only afterwards is the node slot emptied;
    // a callback that ran has already taken the node, and the swap then returns null.
    OS_TIMER_CANCEL(&vap->vap_csa_timer);
    MpTimerWaitForCallback(&vap->vap_csa_timer);
    qfw_os_spin_lock(&vap->vap_csa_lock);
    vap->vap_csa_pending = 0;
    qfw_os_spin_unlock(&vap->vap_csa_lock);
    if (ieee80211_node *old = csa_swap_node(vap, nullptr))
        ieee80211_free_node(old);
}

void ieee80211_csa_timer_expire(ieee80211vap *vap)
{
    if (!vap)
        return;
    ieee80211com *ic = vap->vap_ic;
    // Mark and target are copied under the lock, and the slow switch work below runs without it.
    qfw_os_spin_lock(&vap->vap_csa_lock);
    const bool pending = vap->vap_csa_pending != 0;
    ieee80211_channel *target = vap->vap_csa_chan;
    qfw_os_spin_unlock(&vap->vap_csa_lock);
    if (!pending)
        return;
    // The timer's reference, given up at the end.
    ieee80211_node *ni = csa_swap_node(vap, nullptr);
    int result = 0;
    // With a switch already under way, no target, or a target that is already the BSS channel,
    // nothing is requested or reported, and the clean-up below still runs.
    if (ni && !(ic->ic_flags & IEEE80211_F_CSA_PENDING) && target && target != vap->vap_bsschan) {
        // Raised before the request, because its completion may clear the flag before the call has
        // returned.
        ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_CSA_PENDING);
        const int rc = ieee80211_resmgr_request_chanswitch(ic->ic_resmgr, vap, target, IEEE80211_CSA_REQUESTER_BCN);
        // Zero means the channel is granted and the switch is made right here. A pending result
        // leaves the flag set for ieee80211_csa_schedule_switch to clear; any other value is a
        // refusal.
        if (rc == 0) {
            if (ieee80211_set_current_channel(ic, target) != 0) {
                // Reported directly while result stays 0, so the check after this block does not
                // report the same loss twice.
                ieee80211_mlme_recv_csa(ni, IEEE80211_CSA_LOST_MS, 1);
            } else {
                // Read meanwhile on other threads, as the resource manager's switch writes it.
                __atomic_store_n(&vap->vap_bsschan, ic->ic_curchan, __ATOMIC_RELEASE);
                ieee80211_node_set_chan(ni);
            }
            ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_CSA_PENDING);
        } else if (rc != IEEE80211_E_PENDING) {
            result = rc;
            // Refused: no switch is in progress, and a later one may start.
            ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_CSA_PENDING);
        }
    }
    // A nonzero result arises only inside the block that tested ni, so the node is not null here.
    if (result != 0)
        ieee80211_mlme_recv_csa(ni, IEEE80211_CSA_LOST_MS, 1);
    // A beacon may have armed the timer again while the switch was being made; that round is
    // called off together with the mark. A node it stored stays in the slot until the next swap
    // returns it.
    OS_TIMER_CANCEL(&vap->vap_csa_timer);
    qfw_os_spin_lock(&vap->vap_csa_lock);
    vap->vap_csa_pending = 0;
    qfw_os_spin_unlock(&vap->vap_csa_lock);
    // Last, because the reports and the channel update above still use the node.
    if (ni)
        ieee80211_free_node(ni);
}

// Ends a switch that the resource manager left pending; status is its outcome, and anything but
// zero is told to the MLME as a lost access point.
void ieee80211_csa_schedule_switch(ieee80211_node *ni, int status)
{
    if (!ni || !ni->vap)
        return;
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = vap->vap_ic;
    if (status != 0) {
        ieee80211_mlme_recv_csa(ni, IEEE80211_CSA_LOST_MS, 1);
    } else {
        // The BSS channel is taken from the channel the device is on now, and is set before the
        // node's channel is refreshed.
        __atomic_store_n(&vap->vap_bsschan, ic->ic_curchan, __ATOMIC_RELEASE);
        ieee80211_node_set_chan(ni);
        const ieee80211_channel *c = ic->ic_curchan;
        // A radar channel not yet cleared: the MLME hears when the switch falls due.
        if (usable(c) && (c->chan_ext_flags & (IEEE80211_CHANEXT_RADAR | IEEE80211_CHANEXT_RADAR_CHECKED)) ==
                             IEEE80211_CHANEXT_RADAR)
            ieee80211_mlme_recv_csa(ni, csa_ms(ni->csa_count, ni->intval), 0);
    }
    // Cleared on success and failure alike; if it stayed set, the timer would skip each later
    // switch.
    ieee80211_ic_word_clear(ic->ic_flags, IEEE80211_F_CSA_PENDING);
}

// ---- TSF ----------------------------------------------------------------------------------------
void ieee80211_beacon_tsf_check(ieee80211vap *vap, wbuf *frame, const ieee80211_rx_status *rs)
{
    if (!vap || !frame || !rs)
        return;
    const ULONGLONG len = wbuf_get_pktlen(frame);
    // The timestamp takes the 8 bytes after the header, so 32 bytes are needed.
    if (len < HDR_LEN + 8)
        return;
    ULONGLONG local = rs->rxs_tsf;
    // Whole megabits per second are also bits per microsecond. Rates under 1000 kbit/s give zero,
    // and the correction is skipped instead of dividing by it.
    const ULONGLONG rate = rs->rxs_rate_kbps / 1000;
    if (rate >= 1)
        local -= (len * 8 - 192) / rate;
    const UCHAR *ts = wbuf_header(frame) + HDR_LEN;
    ULONGLONG beacon = 0;
    // The timestamp is little-endian, so it is built from its last byte down, with no need for
    // alignment.
    for (int i = 7; i >= 0; --i)
        beacon = beacon << 8 | ts[i];
    // Kept as magnitude and sign because the values are unsigned: beacon 1000 against local 1500
    // gives offset 500 with sign 1.
    ULONGLONG offset = beacon > local ? beacon - local : local - beacon;
    UCHAR sign = beacon < local ? 1 : 0;
    if (offset < TSF_DEAD_BAND_US) {
        offset = 0;
        sign = 0;
    }
    qfw_os_spin_lock(&vap->vap_lock);
    const ULONGLONG stored = vap->vap_tsf_offset;
    bool changed;
    // Equal signs compare by difference, opposite signs by sum: 500 to 560 moves 60 and is no
    // change, while 100 ahead to 90 behind moves 190 and is one.
    if (sign == vap->vap_tsf_sign)
        changed = (offset > stored ? offset - stored : stored - offset) > TSF_DEAD_BAND_US;
    else
        changed = offset + stored > TSF_DEAD_BAND_US;
    // Stored even when the change is too small to announce, so the next comparison is with the
    // latest beacon.
    vap->vap_tsf_offset = offset;
    vap->vap_tsf_sign = sign;
    qfw_os_spin_unlock(&vap->vap_lock);
    if (!changed)
        return;
    // Called after vap_lock is released, and only for a change beyond the dead band.
    ieee80211_resmgr_vap_tsf_changed(vap);
    if (ieee80211_vap_get_ext_flags(vap) & IEEE80211_CLONE_P2P_CLIENT)
        ieee80211_p2p_client_tsf_changed(vap);
}

// ---- Ad hoc -------------------------------------------------------------------------------------
void ieee80211_recv_beacon_ibss(ieee80211_node *ni, wbuf *frame, ULONG subtype, const ieee80211_rx_status *rs,
                                ieee80211_scan_entry *se)
{
    if (!ni || !ni->vap || !frame || !se || !rs || wbuf_get_pktlen(frame) < HDR_LEN)
        return;
    if (!(ieee80211_scan_entry_capinfo(se) & IEEE80211_CAPINFO_IBSS))
        return;
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = vap->vap_ic;
    ieee80211_node *bss = vap->vap_bss;
    const UCHAR *wh = wbuf_header(frame);
    const ULONGLONG tsf = ieee80211_scan_entry_tsf(se);
    // A peer with a node of its own is refreshed and its unanswered-probe count starts over.
    // Arriving with the bss node instead means the sender has none yet.
    if (ni != bss) {
        ni->tsf = tsf;
        ni->last_rx_time = OS_GET_UPTIME_MS();
        ni->ibss_probes = 0;
    }
    const bool running = ieee80211_vap_is_active(vap) != 0;
    ieee80211_node *added = nullptr;
    const UCHAR *quiet = nullptr;
    if (subtype == SUBTYPE_BEACON && running && bss && std::memcmp(wh + 16, bss->bssid, 6) == 0) {
        if (ni == bss) {
            // The new neighbour takes ni's place for the rest of the function. The reference that
            // comes with it is given back at the very end, which is why no early return may
            // follow.
            added = ieee80211_add_neighbor(ni, se);
            if (!added)
                return;
            ni = added;
            ni->tsf = tsf;
        }
        ni->rssi = static_cast<UCHAR>(rs->rxs_rssi);
        bss->tsf = tsf;
        __atomic_store_n(&vap->vap_last_beacon, OS_GET_UPTIME_MS(), __ATOMIC_RELAXED);
        if (ic->ic_beacon_rssi_sync)
            ic->ic_beacon_rssi_sync(ic, ni);
        // A quiet period is taken up only if the beacon announces no channel switch; it is applied
        // at the end, once merging is done.
        if ((ieee80211_scan_entry_capinfo(se) & CAP_SPECTRUM_MGMT) && !ieee80211_scan_entry_csa(se) &&
            !ieee80211_scan_entry_xcsa(se))
            quiet = ieee80211_scan_entry_quiet(se);
    }
    int merge = 0;
    // In an ad hoc network the higher timer wins, so merging is considered only if the beacon's
    // TSF has reached our own receive time.
    if (running && tsf >= rs->rxs_tsf) {
        merge = ieee80211_ibss_merge(ni, se);
        if (merge)
            ieee80211_mlme_adhoc_merge_start(ni);
    }
    // Compared after the merge attempt, so a BSSID changed by it already counts here.
    if (std::memcmp(wh + 16, ni->bssid, 6) == 0) {
        ieee80211_mlme_adhoc_peer_beacon(ni, frame);
        ieee80211_mlme_adhoc_join_bcn(ni);
    }
    // Closes what merge_start opened, after the peer and join handling in between.
    if (merge)
        ieee80211_mlme_adhoc_merge_done(ni);
    if (quiet && ic->ic_set_quiet)
        ic->ic_set_quiet(ic, ni, quiet);
    if (added)
        ieee80211_free_node(added);
}

// ---- AMP ----------------------------------------------------------------------------------------
void ieee80211_recv_beacon_btamp(ieee80211_node *ni, wbuf *frame, ULONG, const ieee80211_rx_status *,
                                 ieee80211_scan_entry *se)
{
    if (!ni || !ni->vap || !frame || !se || wbuf_get_pktlen(frame) < HDR_LEN)
        return;
    ieee80211vap *vap = ni->vap;
    ieee80211com *ic = vap->vap_ic;
    const UCHAR erp = ieee80211_scan_entry_erpinfo(se);
    // The bss node stands for a sender that is not the peer; its beacon can only influence
    // protection, and the function ends inside this block.
    if (ni == vap->vap_bss) {
        const ieee80211_channel *c = ic->ic_curchan;
        const ULONG f = usable(c) ? c->chan_flags : 0;
        const bool g = (f & IEEE80211_CHAN_G) == IEEE80211_CHAN_G || (f & IEEE80211_CHAN_PUREG) == IEEE80211_CHAN_PUREG ||
                       ((f & IEEE80211_CHAN_2GHZ) && (f & CHAN_HT));
        // Protection concerns the 2.4 GHz channels alone.
        if (!g)
            return;
        // Bit 0x1 reports stations without ERP. Protection is switched on once, unless overridden
        // or disabled, and the slot becomes long with it; nothing here switches it off again.
        if (!ic->ic_prot_override && ic->ic_protmode && (erp & 0x1) && !(ic->ic_flags & IEEE80211_F_USEPROT)) {
            ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEPROT);
            mark_erp_update(ic);
            if (ic->ic_set_protmode)
                ic->ic_set_protmode(ic);
            ieee80211_set_shortslottime(ic, 0);
        }
        ic->ic_last_nonerp = OS_GET_UPTIME_MS();
        return;
    }
    // From here on the sender is the peer itself, and its node is filled from the beacon before
    // the join at the end uses it.
    ni->chan = ieee80211_scan_entry_channel(se);
    ni->intval = ieee80211_scan_entry_beacon_interval(se);
    ni->capinfo = ieee80211_scan_entry_capinfo(se);
    if (ieee80211_scan_entry_wmeinfo(se) || ieee80211_scan_entry_wmeparam(se))
        ni->ext_caps |= IEEE80211_NODE2_WMM;
    const UCHAR *htcap = ieee80211_scan_entry_htcap(se);
    const UCHAR *htinfo = ieee80211_scan_entry_htinfo(se);
    if (htcap)
        ieee80211_parse_htcap(ni, htcap + 2, htcap[1]);
    if (htinfo)
        ieee80211_parse_htinfo(ni, htinfo + 2, htinfo[1]);
    if (const UCHAR *rates = ieee80211_scan_entry_rates(se))
        ieee80211_setup_rates(ni, rates, ieee80211_scan_entry_xrates(se), 4);
    // The bitmap and basic-rate set-ups read whole bodies.
    if (htcap && htcap[1] >= IEEE80211_BCN_HTCAP_MINLEN)
        ieee80211_setup_rates_bitmap(ni, htcap + 2, 4);
    if (htinfo && htinfo[1] >= IEEE80211_BCN_HTINFO_MINLEN)
        ieee80211_mark_basic_rates(ni, htinfo + 2);
    UCHAR maxrate = 0;
    // The top bit only marks a basic rate and is masked off: 0x82, 0x96 and 0x24 give 2, 22 and
    // 36, so 36 is kept. The second bound holds the index inside the array whatever count the node
    // has.
    for (ULONG i = 0; i < ni->rates.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i)
        if ((ni->rates.rs_rates[i] & 0x7F) > maxrate)
            maxrate = ni->rates.rs_rates[i] & 0x7F;
    ni->maxrate = maxrate;
    if (ni->capinfo & IEEE80211_CAPINFO_PRIVACY) {
        if (const UCHAR *rsn = ieee80211_scan_entry_rsn(se)) {
            // Parsing works on a copy that starts from the current values, so the node's own set
            // is replaced in a single assignment afterwards.
            ieee80211_rsn_info copy = ni->rsn;
            ieee80211_parse_rsn(vap, rsn, &copy);
            ni->rsn = copy;
        }
    }
    ni->tsf = ieee80211_scan_entry_tsf(se);
    __atomic_store_n(&vap->vap_last_beacon, OS_GET_UPTIME_MS(), __ATOMIC_RELAXED);
    if (ic->ic_beacon_rssi_sync)
        ic->ic_beacon_rssi_sync(ic, ni);
    if (erp != ni->erp) {
        // Again only switches protection on. The Barker flag is brought up to date only along with
        // that step, while the ERP byte is remembered in either case.
        if (!ic->ic_prot_override && (erp & 0x2) && !(ic->ic_flags & IEEE80211_F_USEPROT)) {
            ieee80211_ic_word_or(ic->ic_flags, IEEE80211_F_USEPROT);
            mark_erp_update(ic);
            if (ic->ic_set_protmode)
                ic->ic_set_protmode(ic);
            ieee80211_set_shortslottime(ic, 0);
            set_flag(ic->ic_flags, IEEE80211_F_USEBARKER, (erp & 0x4) != 0);
        }
        ni->erp = erp;
    }
    const UCHAR *wh = wbuf_header(frame);
    // An association id means that the join is done, so later beacons of the peer do not start it
    // again.
    if (std::memcmp(wh + 16, ni->bssid, 6) == 0 && !ni->associd)
        ieee80211_mlme_btamp_join_bcn(ni);
}
