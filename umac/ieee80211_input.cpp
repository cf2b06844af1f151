// The upper MAC's receive entry: every frame of a known node is checked,
// accepted by the vap's operating mode, filtered for duplicates and handed
// on by type; frames of unknown senders are offered to every vap, and a
// monitor device hands everything to its monitor vap.
#include "umac/ieee80211_input.h"
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {

constexpr UCHAR FC0_VERSION_MASK = 0x03;
constexpr UCHAR FC0_TYPE_MASK = 0x0C;
constexpr UCHAR FC0_SUBTYPE_MASK = 0xF0;
constexpr UCHAR FC0_QOS_DATA_MASK = 0x8C; // type and the QoS subtype bit
// The mask leaves the other subtype bits out, so 0x88, 0x98 and 0xC8 all count as QoS data.
constexpr UCHAR FC0_QOS_DATA = 0x88;
constexpr UCHAR FC0_QOS_NULL = 0xC8;
constexpr ULONG SUBTYPE_PROBE_REQ = 0x40;
constexpr ULONG SUBTYPE_PROBE_RESP = 0x50;
constexpr ULONG SUBTYPE_BEACON = 0x80;
// Same value as SUBTYPE_BEACON but another use: this is a bit tested in data frames, that a whole
// subtype compared in management frames.
constexpr ULONG SUBTYPE_QOS = 0x80;
constexpr UCHAR FC1_DIR_MASK = 0x03;
constexpr UCHAR FC1_TODS = 0x01;
constexpr UCHAR FC1_DSTODS = 0x03;
constexpr UCHAR FC1_RETRY = 0x08;
constexpr UCHAR FC1_PWR_MGT = 0x10;
constexpr ULONG HDR_3ADDR = 24;
constexpr ULONG HDR_4ADDR = 30;
// Slots 0 to 15 of the sequence tables belong to the TIDs and these two share the space behind
// them, so rxseqs0 and rxseqs1 need at least 18 entries.
constexpr int SEQ_NONQOS = 16;
constexpr int SEQ_MGMT = 17;
// Frames shorter than this read no field beyond the frame control.
constexpr ULONG FC_LEN = 2;

const wlan_event_handler_table *events_of(const ieee80211vap *vap) { return vap->vap_os_events; }
// Null when the vap has no handler table. Slot 0 is the receive handler, 1 the receive filter and
// 2 the monitor handler; the caller must cast to the matching type.
PVOID slot_of(const ieee80211vap *vap, int n) { return events_of(vap) ? events_of(vap)->slots[n] : nullptr; }

bool is_group(const UCHAR *addr) { return (addr[0] & 0x01) != 0; }

void add64(UCHAR *record, int counter, ULONGLONG n) { ieee80211_stat64_add(record, counter, n); }

UCHAR *phy_record(ieee80211vap *vap)
{
    // A mode past the table is counted in record 0, which keeps the index in range.
    const ULONG cur = ieee80211_vap_cur_mode(vap);
    const ULONG mode = cur < IEEE80211_MODE_MAX ? cur : 0;
    return vap->vap_ic->ic_phy_stats[mode];
}

// A receive discard, counted in the vap's record of the frame's kind.
void count_discard(ieee80211vap *vap, const UCHAR *hdr, ULONG len)
{
    // Address 1 ends at byte 9, so a shorter frame cannot be classified and is counted as unicast.
    const bool mcast = len >= 10 && is_group(hdr + 4);
    add64(mcast ? vap->vap_mcast_stats : vap->vap_ucast_stats, IEEE80211_VAP_STAT_RX_DISCARD, 1);
    ieee80211_stat_inc(vap->vap_stats.is_rx_discard);
}

bool debug_on(const ieee80211vap *vap, int bit) { return (vap->vap_debug_mask >> bit) & 1; }

// The header bytes the entry reads of a frame of this kind.
ULONG needed_len(const UCHAR *hdr)
{
    if ((hdr[0] & FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL)
        return ieee80211_anyhdrsize(hdr);
    if ((hdr[0] & FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT)
        return HDR_3ADDR;
    return ieee80211_hdrsize(hdr);
}

// BSSID of a frame for the ad hoc and access-point checks: address 1 when
// a DS bit is set or the frame is a control frame, else address 3.
const UCHAR *frame_bssid(const UCHAR *hdr)
{
    if ((hdr[1] & FC1_DIR_MASK) || (hdr[0] & FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL)
        return hdr + 4;
    return hdr + 16;
}

int input_release(ieee80211vap *vap, int result)
{
    // The owner is cleared while the guard is still held; after the release another thread may
    // have stored itself there, and this line would erase it.
    vap->vap_rx_guard_thread = nullptr;
    InterlockedCompareExchange(&vap->vap_rx_guard, 0, 1);
    return result;
}

int drop_release(ieee80211vap *vap, wbuf *frame, int result)
{
    // For exits that still own the frame once the guard is taken; a frame already handed on goes
    // through input_release alone.
    wbuf_free(frame);
    return input_release(vap, result);
}

// Acceptance of a data or management frame by the ad hoc and access-point
// vaps: non-data frames pass; data must name our BSS or the broadcast
// address, except QoS data.
int accept_bss_data(ieee80211_node *ni, wbuf *frame)
{
    ieee80211vap *vap = ni->vap;
    const UCHAR *hdr = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    const bool ctl = (hdr[0] & FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL;
    if (!ctl && !(hdr[1] & FC1_DIR_MASK) && len < HDR_3ADDR) {
        count_discard(vap, hdr, len);
        return 0;
    }
    if ((hdr[0] & FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_DATA)
        return 1;
    if ((hdr[0] & FC0_SUBTYPE_MASK) & SUBTYPE_QOS)
        return 1;
    const UCHAR *bssid = frame_bssid(hdr);
    const UCHAR *own = vap->vap_bss ? vap->vap_bss->bssid : nullptr;
    if ((own && std::memcmp(bssid, own, 6) == 0) || std::memcmp(bssid, vap->vap_ic->ic_bcastaddr, 6) == 0)
        return 1;
    if (debug_on(vap, 27))
        ieee80211_discard_frame(vap, hdr, "data", "%s", "not to bss");
    count_discard(vap, hdr, len);
    return 0;
}

// Walks the vap list under the device lock and collects a reference to
// each live vap's bss node, at most IEEE80211_MAX_VAP_WALK.
int collect_bss_nodes(ieee80211com *ic, ieee80211_node **out)
{
    // The caller owns one reference per returned node and must drop each with ieee80211_free_node.
    // Deleted vaps and vaps without a bss node take no slot in out.
    int n = 0;
    qfw_os_spin_lock(&ic->ic_lock);
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next) {
        if (ieee80211_vap_is_deleted(vap))
            continue;
        if (n == IEEE80211_MAX_VAP_WALK) {
            wyn_dprintf("Max Vap count reached \n");
            break;
        }
        qfw_os_spin_unlock(&ic->ic_lock);
        ieee80211_node *ni = ieee80211_ref_bss_node(vap);
        qfw_os_spin_lock(&ic->ic_lock);
        if (ni)
            out[n++] = ni;
    }
    qfw_os_spin_unlock(&ic->ic_lock);
    return n;
}

// Monitor vaps are fed by ieee80211_input_monitor instead. A vap that is not ready still qualifies
// through its filter, because ieee80211_input offers that filter management frames even then.
bool takes_unknown(const ieee80211vap *vap)
{
    if (vap->vap_opmode == IEEE80211_M_MONITOR)
        return false;
    return ieee80211_vap_is_ready(vap) || vap->vap_input_filter;
}

} // namespace

void ieee80211_node_reset_inact(ieee80211_node *ni) { ieee80211_node_set_inact(ni, ieee80211_node_inact_reload(ni)); }

// A to-DS frame carries BSSID, sender, destination; the ad hoc order is destination, sender,
// BSSID. Swapping addresses 1 and 3 and clearing the DS bits converts the header in place, which
// needs 22 bytes. A second call would swap them back.
void ieee80211_ibss_tods_fixup(wbuf *frame)
{
    UCHAR *hdr = wbuf_header(frame);
    UCHAR a1[6];
    hdr[1] &= static_cast<UCHAR>(~FC1_DIR_MASK);
    std::memcpy(a1, hdr + 4, 6);
    std::memcpy(hdr + 4, hdr + 16, 6);
    std::memcpy(hdr + 16, a1, 6);
}

// Null removes the filter; the old one is returned so that the caller can put it back. The frame
// stays with ieee80211_input whatever a filter answers, so the filter must not free it.
ieee80211_input_filter_fn wlan_vap_set_input_filter(ieee80211vap *vap, ieee80211_input_filter_fn hook)
{
    ieee80211_input_filter_fn old = vap->vap_input_filter;
    vap->vap_input_filter = hook;
    return old;
}

int ieee80211_input_ibss_accept(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *)
{
    return accept_bss_data(ni, frame);
}

int ieee80211_input_ap_accept(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *)
{
    return accept_bss_data(ni, frame);
}

int ieee80211_input_sta_accept(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs)
{
    ieee80211vap *vap = ni->vap;
    const UCHAR *hdr = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    const ULONG subtype = hdr[0] & FC0_SUBTYPE_MASK;
    // Frames of the vap's own bss node and four-address frames are matched by address 2 at byte
    // 10, others by address 3 at byte 16. The minimum length is that offset plus the 6 address
    // bytes.
    const bool byTa = ni == vap->vap_bss || (hdr[1] & FC1_DIR_MASK) == FC1_DSTODS;
    // A control frame may end before the address compared.
    if (len < (byTa ? 16u : 22u)) {
        count_discard(vap, hdr, len);
        return 0;
    }
    const UCHAR *addr = byTa ? hdr + 10 : hdr + 16;
    // Frames from another BSS are dropped, but beacons and probe responses among them update the
    // scan table first; the entry reference that returns is released at once.
    if (std::memcmp(addr, ni->bssid, 6) != 0) {
        if ((hdr[0] & FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT &&
            (subtype == SUBTYPE_BEACON || subtype == SUBTYPE_PROBE_RESP))
            if (ieee80211_scan_entry *se = ieee80211_mgmt_update_scan_table(ni, frame, hdr, subtype, rs))
                ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
        if (debug_on(vap, 27))
            ieee80211_discard_frame(vap, hdr, "data", "%s", "not from bss");
        count_discard(vap, hdr, len);
        return 0;
    }
    // A probe request does not count as a sign of life from the access point.
    const bool probeReq = (hdr[0] & FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_MGT && subtype == SUBTYPE_PROBE_REQ;
    if (ieee80211_vap_is_active(vap) && !probeReq) {
        // Only a miss is undone: a reset on every beacon would tell the
        // resource manager each time that the link came back.
        if (vap->vap_bmiss_count > 0) {
            // The miss cleared the access point's power-save word; the
            // lower MAC's retries to it stay off until it is set again.
            ieee80211com *ic = vap->vap_ic;
            if (ic->ic_node_set_ps_word && vap->vap_bss)
                ic->ic_node_set_ps_word(ic, vap->vap_bss, 1);
            ieee80211_mlme_reset_bmiss(vap);
        }
        if (!is_group(hdr + 4))
            vap->vap_last_ucast = OS_GET_UPTIME_MS();
    }
    return 1;
}

int ieee80211_input_wds_accept(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *)
{
    ieee80211vap *vap = ni->vap;
    const UCHAR *hdr = wbuf_header(frame);
    const ULONG len = wbuf_get_pktlen(frame);
    // Four addresses need 30 bytes; management frames and subtype 0xC0 may be shorter, since the
    // compare below reads just address 1.
    if (len < HDR_4ADDR && (hdr[0] & FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_MGT &&
        (hdr[0] & FC0_SUBTYPE_MASK) != 0xC0) {
        if (debug_on(vap, 31))
            ieee80211_discard_frame(vap, hdr, "data", "too short %u", static_cast<unsigned>(len));
        ieee80211_stat_inc(vap->vap_stats.is_rx_wdsshort);
        return 0;
    }
    const UCHAR *own = vap->vap_bss ? vap->vap_bss->bssid : nullptr;
    if ((own && std::memcmp(hdr + 4, own, 6) == 0) || std::memcmp(hdr + 4, vap->vap_ic->ic_bcastaddr, 6) == 0)
        return 1;
    if (debug_on(vap, 31))
        ieee80211_discard_frame(vap, hdr, "data", "%s", "not to bss");
    ieee80211_stat_inc(vap->vap_stats.is_rx_wrongbss);
    return 0;
}

// Consumes the frame on every path: it is freed, or handed to ieee80211_input_data or the receive
// handler. The result is the frame type, even for frames dropped later on, and -1 for one refused
// by the first checks. Those length checks must stay ahead of the rest, which reads header fields
// on the strength of them.
int ieee80211_input(ieee80211_node *ni, wbuf *frame, const ieee80211_rx_status *rs)
{
    if (!frame)
        return -1;
    // ic ends up null when ni, its vap or the vap's ic is null, so the one test of ic below covers
    // all three.
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    ieee80211com *ic = vap ? vap->vap_ic : nullptr;
    const ULONG len = wbuf_get_pktlen(frame);
    UCHAR *hdr = wbuf_header(frame);
    // A lowered minimum never lets a field be read past the frame.
    if (!ic || len < ic->ic_input_limit || len < FC_LEN || (hdr[0] & FC0_VERSION_MASK) != 0) {
        wyn_dprintf("frame length too short: %u", static_cast<unsigned>(len));
        wbuf_free(frame);
        return -1;
    }
    if (len < needed_len(hdr)) {
        wyn_dprintf("frame length too short: %u", static_cast<unsigned>(len));
        ieee80211_stat_inc(vap->vap_stats.is_rx_tooshort);
        count_discard(vap, hdr, len);
        wbuf_free(frame);
        return -1;
    }
    const int type = hdr[0] & FC0_TYPE_MASK;
    const ULONG subtype = hdr[0] & FC0_SUBTYPE_MASK;
    ULONG dir = hdr[1] & FC1_DIR_MASK;

    if ((vap->vap_opmode == IEEE80211_M_IBSS || vap->vap_opmode == IEEE80211_M_AHDEMO) && ic->ic_adhoc_ap &&
        type == IEEE80211_FC0_TYPE_DATA && dir == FC1_TODS) {
        ieee80211_ibss_tods_fixup(frame);
        // Read again because the fixup cleared the bits, and both the four-address tests and
        // ieee80211_input_data use this copy.
        dir = hdr[1] & FC1_DIR_MASK;
    }

    // One frame at a time per vap: a frame that arrives while the guard is held, even from a
    // nested call, is freed and not queued. From here on each exit must go through input_release
    // or drop_release, or the vap would receive nothing more.
    if (InterlockedCompareExchange(&vap->vap_rx_guard, 1, 0) != 0) {
        wbuf_free(frame);
        return type;
    }
    vap->vap_rx_guard_thread = KeGetCurrentThread();

    if (!ieee80211_vap_is_ready(vap)) {
        // The filter sees just management frames sent to the vap's own address; its answer is
        // ignored and the frame is freed either way.
        if (vap->vap_input_filter && type == IEEE80211_FC0_TYPE_MGT && std::memcmp(hdr + 4, vap->vap_myaddr, 6) == 0)
            vap->vap_input_filter(ni, frame, subtype, rs);
        return drop_release(vap, frame, type);
    }

    if (dir == FC1_DSTODS)
        wlan_node_flags_set(ni, IEEE80211_NODE_WDS);

    if (auto filter = reinterpret_cast<wlan_port_rx_filter_fn>(slot_of(vap, 1))) {
        if (filter(ieee80211_vap_os_owner(vap), frame, type, subtype, rs)) {
            return drop_release(vap, frame, type);
        }
    }

    // Frames for which neither test holds skip acceptance, the duplicate check and power-save
    // tracking and go straight to the dispatch. That lets management frames heard off the BSS
    // channel reach ieee80211_recv_mgmt without a BSSID match.
    const bool validate = ieee80211_scan_on_bss_channel(ic) ||
                          (type == IEEE80211_FC0_TYPE_DATA && vap->vap_bsschan == ic->ic_curchan);
    if (validate) {
        bool noteRssi = true;
        int ok;
        switch (vap->vap_opmode) {
        case IEEE80211_M_IBSS:
        case IEEE80211_M_AHDEMO:
            ok = ieee80211_input_ibss_accept(ni, frame, rs);
            // The accept function passes non-data and QoS data frames without comparing the BSSID;
            // one from another BSS must not change the signal strength kept for this node.
            if (ok && ieee80211_vap_is_active(vap) && vap->vap_bss &&
                std::memcmp(frame_bssid(hdr), vap->vap_bss->bssid, 6) != 0)
                noteRssi = false;
            break;
        case IEEE80211_M_STA: ok = ieee80211_input_sta_accept(ni, frame, rs); break;
        case IEEE80211_M_WDS: ok = ieee80211_input_wds_accept(ni, frame, rs); break;
        case IEEE80211_M_HOSTAP: ok = ieee80211_input_ap_accept(ni, frame, rs); break;
        case IEEE80211_M_BTAMP: ok = 1; break;
        default: ok = 0; break;
        }
        if (!ok) {
            return drop_release(vap, frame, type);
        }
        if (noteRssi && rs)
            ni->rssi = static_cast<UCHAR>(rs->rxs_rssi);

        // Duplicates: a retry of the last sequence control of its TID.
        if (type != IEEE80211_FC0_TYPE_CTL && hdr[0] != FC0_QOS_NULL) {
            int index;
            if ((hdr[0] & FC0_QOS_DATA_MASK) == FC0_QOS_DATA) {
                // The QoS control field follows the addresses, at byte 30 with four of them, else
                // at 24. TID 6 uses slot 6 and also counts as high priority.
                const UCHAR qos = hdr[dir == FC1_DSTODS ? HDR_4ADDR : HDR_3ADDR];
                index = qos & 0x0F;
                if (index >= 4)
                    InterlockedIncrement(&ic->ic_rx_hipri);
            } else {
                index = type == IEEE80211_FC0_TYPE_DATA ? SEQ_NONQOS : SEQ_MGMT;
            }
            // Sequence and fragment number together: bytes 0x31 0x02 give 0x0231, which is number
            // 0x23, fragment 1. Fragments of one frame therefore differ and are not taken for
            // duplicates of each other.
            const USHORT seq = static_cast<USHORT>(hdr[22] | (hdr[23] << 8));
            if ((hdr[1] & FC1_RETRY) && seq == ni->rxseqs0[index]) {
                UCHAR *phy = phy_record(vap);
                ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_RX_DUP, 1);
                // rxseqs1 holds the last value dropped as a duplicate, so a third arrival of the
                // same frame is counted as a repeat too.
                if (ni->rxseqs1[index] == seq)
                    ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_RX_DUP_REPEAT, 1);
                ni->rxseqs1[index] = seq;
                ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_RX_DUP);
                return drop_release(vap, frame, type);
            }
            ni->rxseqs0[index] = seq;
        }

        if (vap->vap_opmode == IEEE80211_M_HOSTAP && ni != vap->vap_bss &&
            !(type == IEEE80211_FC0_TYPE_MGT && subtype == SUBTYPE_PROBE_REQ)) {
            // Acts on a change of the bit only, and after the duplicate check, so a dropped retry
            // cannot flip the node's state.
            const bool pm = (hdr[1] & FC1_PWR_MGT) != 0;
            if (pm != ((wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT) != 0))
                ieee80211_mlme_node_pwrsave(ni, pm ? 1 : 0);
        }
    }

    auto rx = reinterpret_cast<wlan_port_rx_fn>(slot_of(vap, 0));
    switch (type) {
    case IEEE80211_FC0_TYPE_DATA:
        if (ieee80211_vap_is_not_active(vap)) {
            return drop_release(vap, frame, type);
        }
        ieee80211_node_reset_inact(ni);
        ieee80211_input_data(ni, frame, rs, subtype, dir);
        // No free here: ieee80211_input_data has taken the frame over.
        return input_release(vap, type);
    case IEEE80211_FC0_TYPE_MGT:
        ieee80211_node_stat_inc(ni, IEEE80211_NODE_STAT_RX_MGMT);
        if (subtype != SUBTYPE_PROBE_REQ)
            ieee80211_node_reset_inact(ni);
        // A nonzero answer from the filter replaces the normal handling, but the frame still goes
        // on to the receive handler below.
        if (!vap->vap_input_filter || !vap->vap_input_filter(ni, frame, subtype, rs))
            ieee80211_recv_mgmt(ni, frame, subtype, rs);
        break;
    case IEEE80211_FC0_TYPE_CTL:
        ieee80211_stat_inc(vap->vap_stats.is_rx_ctl);
        ieee80211_recv_ctl(ni, frame, subtype, rs);
        break;
    default:
        return drop_release(vap, frame, type);
    }
    // The management and control handlers above leave the frame with this function, so without a
    // receive handler it must be freed here.
    if (!rx)
        return drop_release(vap, frame, type);
    rx(ieee80211_vap_os_owner(vap), frame, static_cast<ULONG>(type), subtype, rs);
    return input_release(vap, type);
}

// One collected vap's share of a frame for no known node: the last vap that
// takes it gets the frame itself, the others a copy (a failed copy skips
// the vap). True when the frame itself was handed on.
static bool ieee80211_input_all_vap(ieee80211com *ic, ieee80211_node *ni, wbuf *frame, bool last,
                                    const ieee80211_rx_status *rs, int *result)
{
    // Tested again because the vap's state can change after the last taker was chosen; if that vap
    // now declines, the caller frees the frame.
    if (!ni->vap || !takes_unknown(ni->vap))
        return false;
    wbuf *mine = last ? frame : wbuf_copy(ic->ic_osdev, frame);
    if (!mine)
        return false;
    *result = ieee80211_input(ni, mine, rs);
    return mine == frame;
}

int ieee80211_input_all(ieee80211com *ic, wbuf *frame, const ieee80211_rx_status *rs)
{
    if (!frame)
        return -1;
    if (!ic) {
        wbuf_free(frame);
        return -1;
    }
    ieee80211_node *nodes[IEEE80211_MAX_VAP_WALK];
    const int n = collect_bss_nodes(ic, nodes);
    // Found from the end, so a single taker costs no copy. With vaps 0 and 1 taking and vap 2 a
    // monitor, last is 1: vap 0 gets a copy, vap 1 the frame itself.
    int last = -1;
    for (int i = n - 1; i >= 0; --i)
        if (nodes[i]->vap && takes_unknown(nodes[i]->vap)) {
            last = i;
            break;
        }
    // The caller gets the result of the last vap that took the frame, or -1 when none did.
    int result = -1;
    bool taken = false;
    for (int i = 0; i < n; ++i) {
        if (ieee80211_input_all_vap(ic, nodes[i], frame, i == last, rs, &result))
            taken = true;
        ieee80211_free_node(nodes[i]);
    }
    if (!taken)
        wbuf_free(frame);
    return result;
}

// The first active monitor vap with a handler takes the frame. The loop runs on after that because
// the remaining node references must still be dropped.
int ieee80211_input_monitor(ieee80211com *ic, wbuf *frame, const ieee80211_rx_status *rs)
{
    if (!frame)
        return 0;
    if (!ic) {
        wbuf_free(frame);
        return 0;
    }
    ieee80211_node *nodes[IEEE80211_MAX_VAP_WALK];
    const int n = collect_bss_nodes(ic, nodes);
    bool taken = false;
    for (int i = 0; i < n; ++i) {
        ieee80211vap *vap = nodes[i]->vap;
        auto mon = vap ? reinterpret_cast<wlan_port_monitor_fn>(slot_of(vap, 2)) : nullptr;
        if (!taken && vap && vap->vap_opmode == IEEE80211_M_MONITOR && ieee80211_vap_is_active(vap) && mon) {
            const ULONG len = wbuf_get_pktlen(frame);
            if (len >= FC_LEN) {
                UCHAR *hdr = wbuf_header(frame);
                const ULONG size = ieee80211_anyhdrsize(hdr);
                const ULONG pad = ieee80211_anyhdrspace(ic, hdr) - size;
                // Only a frame that holds its padded header loses the pad.
                if (pad && len >= size + pad) {
                    // With size 26 and pad 2, the header moves from bytes 0-25 to 2-27 and the
                    // pull drops the first two, so the payload at 28 follows it directly. The two
                    // ranges overlap, hence memmove.
                    std::memmove(hdr + pad, hdr, size);
                    wbuf_pull(frame, pad);
                }
            }
            mon(ieee80211_vap_os_owner(vap), frame, rs);
            taken = true;
        }
        ieee80211_free_node(nodes[i]);
    }
    if (!taken)
        wbuf_free(frame);
    return 0;
}
