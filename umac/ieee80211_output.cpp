// Data frames leaving a vap: the send entry finds the node, classifies the
// frame, refuses what may not be sent and holds frames of a paused node;
// the completion counts, reports and releases every frame it is given.
#include "umac/ieee80211_output.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_txbf.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_vap.h"
#include "umac/mlme/ieee80211_power.h"

namespace {

// The 802.2 LLC/SNAP header whose last two bytes are the EAPOL EtherType; native frames carry it
// behind the 802.11 header, where Ethernet frames have the EtherType alone.
constexpr UCHAR LLC_EAPOL[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};
// Selects the two type bits of the first frame control byte: 0x88 & 0x0C gives 0x08, data, while
// 0x80 & 0x0C gives 0x00, management.
constexpr UCHAR FC0_TYPE_MASK = 0x0C;
constexpr UCHAR FC0_TYPE_MGMT = 0x00;
constexpr UCHAR FC0_TYPE_DATA = 0x08;
constexpr UCHAR FC0_BEACON = 0x80;
constexpr UCHAR FC0_NULL_DATA = 0x48;
constexpr USHORT ETHERTYPE_EAPOL = 0x888E;
constexpr ULONG ETHER_HDR_LEN = 14;
// Parameter 22 is a row of the flag table in ieee80211_param.cpp, so native_tx ends in a relaxed
// read of one bit of vap_ic_flags_ext.
constexpr ULONG NATIVE_TX_PARAM = 22;
// The longest 802.11 data header (four addresses, QoS and HT control) and
// the LLC/SNAP header behind it.
constexpr ULONG HEAD_PEEK = 36 + 8;
// Where the completion handler of a frame is kept in its control area.
constexpr ULONG CB_HANDLER_OFFSET = 32;
struct complete_cb {
    wbuf_complete_handler handler;
    PVOID arg;
};
// set_handler and get_handler copy the whole struct at this offset, so a larger struct or offset
// must still end inside the control area. With 8-byte pointers that is 32 + 16 = 48 bytes.
static_assert(CB_HANDLER_OFFSET + sizeof(complete_cb) <= WBUF_CB_SIZE, "fits the control area");

bool is_data(const UCHAR *hdr) { return (hdr[0] & FC0_TYPE_MASK) == FC0_TYPE_DATA; }
// The lowest bit of the first address byte marks a group address, so broadcast (FF) and multicast
// (01) both match.
bool is_group(const UCHAR *addr) { return (addr[0] & 1) != 0; }

void add64(UCHAR *record, int counter, ULONGLONG n) { ieee80211_stat64_add(record, counter, n); }

UCHAR *vap_record(ieee80211vap *vap, bool group) { return group ? vap->vap_mcast_stats : vap->vap_ucast_stats; }

bool native_tx(const ieee80211vap *vap) { return wlan_get_param(const_cast<ieee80211vap *>(vap), NATIVE_TX_PARAM) != 0; }

// The event is a local and is gone when this returns, and callers may pass a header that lies on
// their own stack, so a receiver must not keep either pointer.
void deliver(ieee80211vap *vap, ULONG type, const UCHAR *wh, ULONG value)
{
    const ieee80211_vap_txrx_event ev{type, wh, value};
    ieee80211_vap_txrx_event_deliver(vap, &ev);
}

// Every refusal of the send: counted, the node reference released, the
// frame completed as failed through its own completion.
int send_drop(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame, bool group)
{
    // Without a vap there is no record to count in, but the frame below is still completed.
    if (vap) {
        ieee80211_stat_inc(vap->vap_stats.is_tx_discard);
        add64(vap_record(vap, group), IEEE80211_VAP_STAT_TX_DISCARD, 1);
    }
    // The pointer is cleared before the reference goes, so the frame does not reach its completion
    // naming a node it no longer holds.
    wbuf_set_node(frame, nullptr);
    if (ni)
        ieee80211_free_node(ni);
    frame->status |= WBUF_STATUS_FAILED;
    wbuf_complete(frame);
    return static_cast<int>(STATUS_UNSUCCESSFUL);
}

void set_handler(wbuf *b, wbuf_complete_handler h, PVOID arg)
{
    // Copying through a local makes no demand on the alignment of the byte area.
    const complete_cb cb{h, arg};
    std::memcpy(wbuf_get_cb(b) + CB_HANDLER_OFFSET, &cb, sizeof cb);
}

complete_cb get_handler(wbuf *b)
{
    // Returns whatever bytes lie there, so the area must have been written first;
    // ieee80211_vap_send writes a null pair for the frames it passes on.
    complete_cb cb;
    std::memcpy(&cb, wbuf_get_cb(b) + CB_HANDLER_OFFSET, sizeof cb);
    return cb;
}

// The frame's own end: the failed bit, then its buffer completion.
void finish(wbuf *frame, const ieee80211_tx_status *status)
{
    // A missing status counts as success. The other branch clears the bit, so a mark left from
    // earlier does not turn a sent frame into a failed one.
    if (status && (status->flags & IEEE80211_TX_STATUS_FAILED))
        frame->status |= WBUF_STATUS_FAILED;
    else
        frame->status &= ~WBUF_STATUS_FAILED;
    wbuf_complete(frame);
}

struct drained_arg {
    int delivered;
};
// Called by wlan_iterate_vap_list for a vap of the device; a vap that did not ask for the event is
// passed over.
void drained_one(PVOID arg, ieee80211vap *vap)
{
    if (vap->vap_txrx_event_mask & IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY) {
        deliver(vap, IEEE80211_VAP_OUTPUT_EVENT_TXQ_EMPTY, nullptr, 0);
        ++static_cast<drained_arg *>(arg)->delivered;
    }
}

} // namespace

// ---- Frame marks ----------------------------------------------------------------------------------
ULONG ieee80211_tid_to_ac(ULONG tid)
{
    // TIDs 1 and 2 are background, 0 and 3 best effort, 4 and 5 video, 6 and 7 voice. The mask
    // below keeps the index inside the table, so TID 9 is read as 1.
    static const UCHAR ac[8] = {0, 1, 1, 0, 2, 2, 3, 3};
    return ac[tid & 7];
}

void wbuf_set_complete_handler(wbuf *b, wbuf_complete_handler handler, PVOID arg)
{
    if (b)
        set_handler(b, handler, arg);
}

// With a null frame *arg is left untouched, so a caller must test the returned handler before
// using it.
wbuf_complete_handler wbuf_get_complete_handler(wbuf *b, PVOID *arg)
{
    if (!b)
        return nullptr;
    const complete_cb cb = get_handler(b);
    if (arg)
        *arg = cb.arg;
    return cb.handler;
}

BOOLEAN ieee80211_is_eapol_frame(const UCHAR *frame, ULONG len)
{
    // The frame control byte and the header size are read only once 24 bytes are known to be held.
    if (!frame || len < 24 || !is_data(frame))
        return FALSE;
    const ULONG hdr = ieee80211_anyhdrsize(frame);
    // The length test stands first, so the compare stays inside the held bytes: a 24-byte header
    // needs len 32, a 26-byte QoS header 34.
    return len >= hdr + sizeof LLC_EAPOL && std::memcmp(frame + hdr, LLC_EAPOL, sizeof LLC_EAPOL) == 0 ? TRUE
                                                                                                        : FALSE;
}

int ieee80211_node_is_paused(const ieee80211_node *ni)
{
    return ni && (wlan_node_flags(ni) & IEEE80211_NODE_TX_PAUSED) ? 1 : 0;
}

// ---- Send -----------------------------------------------------------------------------------------
int ieee80211_classify(ieee80211_node *ni, wbuf *frame)
{
    // EAPOL frames take TID 7, voice; the caller must therefore mark them before classifying.
    ULONG tid = (frame->flags & WBUF_FLAG_EAPOL) ? 7 : (wbuf_get_wmm_info(frame) & 7);
    ULONG ac = ieee80211_tid_to_ac(tid);
    // A node without QoS gets TID 0, and none of the adjustments below apply to it.
    if (!(wlan_node_flags(ni) & IEEE80211_NODE_QOS)) {
        frame->tid = 0;
        return 0;
    }
    ieee80211vap *vap = ni->vap;
    const bool sta = vap && vap->vap_opmode == IEEE80211_M_STA;
    // Best-effort frames of priority 0 on a native station with parameter 107 set are moved to
    // background. The WMM information is rewritten too, so it agrees with the TID.
    if (sta && native_tx(vap) && ieee80211_vap_flag14_is_set(vap) && wbuf_get_user_priority(frame) == 0 &&
        ac == 0) {
        ac = 1;
        tid = 1;
        wbuf_set_wmm_info(frame, tid);
    }
    if (sta && ac != 1 && vap->vap_ic && !wlan_get_tspec_state(vap)) {
        // Admission control without an admitted stream: step down until a
        // category that does not demand it, background at the latest.
        static const UCHAR lower[4] = {1, 1, 0, 2};
        static const UCHAR tid_of[4] = {0, 1, 5, 6};
        const ULONG was = ac;
        // The steps go 3, 2, 0, 1 and end at background, so the loop stops even if all categories
        // demand admission. An EAPOL frame with TID 7 and admission demanded for voice alone ends
        // in video with TID 5.
        while (ac != 1 && vap->vap_ic->ic_wme.wme_chan_params[ac].acm)
            ac = lower[ac];
        // The TID is replaced only when the category moved; a frame of TID 3 that stays in best
        // effort keeps TID 3.
        if (ac != was)
            tid = tid_of[ac];
    }
    frame->tid = static_cast<UCHAR>(tid);
    return 0;
}

int ieee80211_vap_send(ieee80211vap *vap, wbuf *frame)
{
    // With no frame there is nothing to complete. The other refusals here go through send_drop,
    // which gives the frame back as failed.
    if (!frame)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    if (!vap)
        return send_drop(nullptr, nullptr, frame, false);
    // The checks work on this contiguous copy; held is the number of bytes really copied and may
    // be less than 44 for a short frame.
    UCHAR head[HEAD_PEEK];
    const ULONG held = wbuf_copydata(frame, 0, std::min<ULONG>(wbuf_get_pktlen(frame), sizeof head), head);
    const bool native = native_tx(vap);
    const UCHAR *dest;
    bool data;
    // A frame that does not hold its header is refused before it is read.
    if (native) {
        // 24 bytes cover the three addresses of a plain 802.11 header; the Ethernet branch below
        // needs its 14-byte header.
        if (held < 24)
            return send_drop(vap, nullptr, frame, false);
        dest = head + 4;
        data = is_data(head);
        if (ieee80211_is_eapol_frame(head, held))
            wbuf_mark_eapol(frame);
    } else {
        if (held < ETHER_HDR_LEN)
            return send_drop(vap, nullptr, frame, false);
        dest = head;
        data = true;
        // The type is in network byte order: bytes 0x88, 0x8E become 0x888E.
        if (static_cast<USHORT>(head[12] << 8 | head[13]) == ETHERTYPE_EAPOL)
            wbuf_mark_eapol(frame);
    }
    const bool group = is_group(dest);
    // The node comes with a reference. From here each path either releases it (send_drop, the held
    // frame) or leaves it with the frame for the completion to release.
    ieee80211_node *ni = ieee80211_find_txnode(vap, dest);
    if (!ni)
        return send_drop(vap, nullptr, frame, group);
    // Must follow the EAPOL marking and precede the U-APSD test below, which reads the access
    // category from the TID set here.
    ieee80211_classify(ni, frame);
    const bool bss = ni == vap->vap_bss;
    if (data) {
        if (ieee80211_vap_is_not_active(vap))
            return send_drop(vap, ni, frame, group);
        // Without an association ID, data goes out in IBSS mode or through the vap's own bss node
        // outside WDS mode. Group frames of an access point, sent through the bss node, pass this
        // way.
        if (ni->associd == 0 && vap->vap_opmode != IEEE80211_M_IBSS && !(bss && vap->vap_opmode != IEEE80211_M_WDS))
            return send_drop(vap, ni, frame, group);
        // A peer that is not yet authorized may still exchange EAPOL frames, since it is through
        // them that it becomes authorized.
        if (!bss && !(wlan_node_flags(ni) & IEEE80211_NODE_AUTH) && !(frame->flags & WBUF_FLAG_EAPOL))
            return send_drop(vap, ni, frame, group);
    }
    wbuf_set_node(frame, ni);
    // Clears any handler left in the control area, so the completion does not call one meant for
    // an earlier use of the buffer.
    set_handler(frame, nullptr, nullptr);
    if (ieee80211_vap_smps_is_set(vap))
        frame->flags |= WBUF_FLAG_SMPS;
    // Keeps the vap's pending count raised while the frame is worked on; both exits below lower it
    // again.
    ieee80211_vap_txpend_inc(vap);
    if (vap->vap_txrx_event_mask & IEEE80211_VAP_OUTPUT_EVENT_DATA)
        deliver(vap, IEEE80211_VAP_OUTPUT_EVENT_DATA, head, 0);

    const ULONG flags = wlan_node_flags(ni);
    // A sleeping node still gets frames of its delivery-enabled categories at once, so these skip
    // the queue below.
    const bool uapsd = (flags & IEEE80211_NODE_UAPSD_SLEEP) && ni->uapsd_delivery[wbuf_get_ac(frame)];
    if (!uapsd && ieee80211_node_is_paused(ni) && !(flags & IEEE80211_NODE_TEMP)) {
        ieee80211node_pause(ni);
        // The queued frame carries no node and no reference; ieee80211_send_queued_wbuf takes a
        // new one when the frame leaves the queue.
        wbuf_set_node(frame, nullptr);
        ieee80211_node_saveq_queue(ni, frame, data ? 8 : 0);
        ieee80211node_unpause(ni);
        ieee80211_free_node(ni);
        ieee80211_vap_txpend_dec(vap);
        // A held frame is reported as accepted; it has not been completed.
        return 0;
    }
    // Read before the hand-over, because ieee80211_send_wbuf may complete the frame and it may not
    // be touched afterwards.
    const ULONG len = wbuf_get_pktlen(frame);
    std::atomic_ref<ULONGLONG>(vap->vap_pause_tx_bytes).fetch_add(len);
    std::atomic_ref<ULONGLONG>(vap->vap_pause_tx_frames).fetch_add(1);
    const int r = ieee80211_send_wbuf(vap, frame);
    ieee80211_vap_txpend_dec(vap);
    return r;
}

// The frame must already carry its node reference: a refusal here goes through
// ieee80211_complete_wbuf, which releases it. The caller gives the frame up whatever is returned.
int ieee80211_send_wbuf(ieee80211vap *vap, wbuf *frame)
{
    if (!frame)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
    if (!vap || ieee80211_vap_is_not_active(vap)) {
        ieee80211_complete_wbuf(frame, &failed);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    std::atomic_ref<ULONGLONG>(vap->vap_last_data).store(OS_GET_UPTIME_MS());
    std::atomic_ref<ULONGLONG>(vap->vap_data_bytes).fetch_add(wbuf_get_pktlen(frame));
    // Null both when the vap has no event table and when its transmit slot is empty.
    const auto tx = vap->vap_os_events ? reinterpret_cast<wlan_port_tx_fn>(vap->vap_os_events->slots[3]) : nullptr;
    if (!tx) {
        ieee80211_complete_wbuf(frame, &failed);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    // A count of its own, since queued frames arrive here without passing ieee80211_vap_send; for
    // the others it nests inside that one.
    ieee80211_vap_txpend_inc(vap);
    auto *ps = static_cast<ieee80211_sta_power *>(vap->vap_sta_power);
    ieee80211_sta_power_tx_start(ps);
    // The port's result is passed on unchanged and the frame is not completed here, even on an
    // error; that is left to the port.
    const int r = tx(ieee80211_vap_os_owner(vap), frame);
    ieee80211_sta_power_tx_done(ps);
    ieee80211_vap_txpend_dec(vap);
    return r;
}

int ieee80211_send_queued_wbuf(ieee80211vap *vap, ieee80211_node *ni, wbuf *frame)
{
    if (!frame)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    // The frame may have been reported when it was held, so the event can come twice for it. The
    // header is null for frames shorter than 24 bytes.
    if (vap && (vap->vap_txrx_event_mask & IEEE80211_VAP_OUTPUT_EVENT_DATA))
        deliver(vap, IEEE80211_VAP_OUTPUT_EVENT_DATA, wbuf_get_pktlen(frame) >= 24 ? wbuf_header(frame) : nullptr, 0);
    // The frame gets its own reference, so the caller keeps the one it has on ni.
    wbuf_set_node(frame, ni ? ieee80211_ref_node(ni) : nullptr);
    return ieee80211_send_wbuf(vap, frame);
}

// ---- Completion -----------------------------------------------------------------------------------
void ieee80211_complete_wbuf(wbuf *frame, const ieee80211_tx_status *status)
{
    if (!frame)
        return;
    ieee80211_node *ni = wbuf_get_node(frame);
    // Taken off the frame but still held in ni until the end, because the status work below uses
    // the node throughout.
    wbuf_set_node(frame, nullptr);
    // Whatever is missing, the owner gets its frame back exactly once.
    if (!ni) {
        DbgPrint("%s: ni can not be null\n", __func__);
        finish(frame, status);
        return;
    }
    ieee80211vap *vap = ni->vap;
    // Done before the status work, which counts the frame's length and hands the frame to the
    // port.
    if (vap && native_tx(vap) && vap->vap_opmode == IEEE80211_M_STA && ieee80211_vap_flag14_is_set(vap) &&
        (frame->flags & WBUF_FLAG_TRIMMED4))
        wbuf_untrim_tail4(frame);
    ieee80211_complete_wbuf_status(ni, frame, status);
    ieee80211_free_node(ni);
}

// For a caller that holds the node itself: the node pointer in the frame is neither read nor
// cleared, and no reference is released.
void ieee80211_complete_wbuf_node(ieee80211_node *ni, wbuf *frame, const ieee80211_tx_status *status)
{
    if (!frame)
        return;
    if (!ni) {
        DbgPrint("%s: ni can not be null\n", __func__);
        finish(frame, status);
        return;
    }
    ieee80211_complete_wbuf_status(ni, frame, status);
}

// Refreshes the node, raises events, counts, tells the port, calls the frame's handler and
// finishes last; header and flags belong to the frame, so nothing may follow finish.
void ieee80211_complete_wbuf_status(ieee80211_node *ni, wbuf *frame, const ieee80211_tx_status *status)
{
    if (!frame)
        return;
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap) {
        DbgPrint("%s: vap can not be null\n", __func__);
        finish(frame, status);
        return;
    }
    const ieee80211_tx_status none{0, 0};
    if (!status)
        status = &none;
    const bool ok = !(status->flags & IEEE80211_TX_STATUS_FAILED);
    // A frame that got through shows the peer is there, so its inactivity count starts afresh.
    if (ok)
        ieee80211_node_set_inact(ni, ieee80211_node_inact_reload(ni));
    const bool hasHdr = wbuf_get_pktlen(frame) >= 24;
    const UCHAR *hdr = hasHdr ? wbuf_header(frame) : nullptr;
    // Beacons skip events, beamforming and counters. A frame too short for a header still raises
    // its events, with a null header, but is not counted.
    if (!hdr || hdr[0] != FC0_BEACON) {
        const ULONG mask = vap->vap_txrx_event_mask;
        // A power-save frame raises its own event if that is subscribed; otherwise it falls
        // through to the ordinary completion event.
        if ((frame->flags & WBUF_FLAG_PWRSAV) && (mask & IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL))
            deliver(vap, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_PS_NULL, hdr, status->flags);
        else if (mask & IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX)
            deliver(vap, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX, hdr, status->flags);
        if ((frame->flags & WBUF_FLAG_SECOND_EVENT) && (mask & IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX))
            deliver(vap, IEEE80211_VAP_OUTPUT_EVENT_COMPLETE_TX, hdr, status->flags);
        ieee80211_txbf_tx_complete(ni, status);
        if (hdr) {
            ieee80211_update_tx_stats(vap, frame, hdr, static_cast<int>(status->flags));
            ieee80211_update_tx_stats_phy(ni, frame, hdr, status);
        }
    }
    if (vap->vap_os_events) {
        if (auto done = reinterpret_cast<wlan_port_tx_complete_fn>(vap->vap_os_events->slots[5]))
            done(ieee80211_vap_os_owner(vap), frame, status);
    }
    if (hdr && ((hdr[0] & FC0_TYPE_MASK) == FC0_TYPE_MGMT || hdr[0] == FC0_NULL_DATA)) {
        // The handler is copied out and cleared before the call, so it runs at most once and may
        // store a new one in the frame. It gets the three addresses at offsets 4, 10 and 16.
        const complete_cb cb = get_handler(frame);
        set_handler(frame, nullptr, nullptr);
        if (cb.handler)
            cb.handler(vap, frame, cb.arg, hdr + 4, hdr + 10, hdr + 16, status);
    }
    finish(frame, status);
}

void ieee80211_update_tx_stats(ieee80211vap *vap, wbuf *frame, const UCHAR *hdr, int status)
{
    if (!vap || !frame || !hdr)
        return;
    UCHAR *record = vap_record(vap, is_group(hdr + 4));
    if (status & IEEE80211_TX_STATUS_FAILED) {
        // Excessive retries are counted by the phy-mode record.
        if (!(status & IEEE80211_TX_STATUS_XRETRY))
            add64(record, IEEE80211_VAP_STAT_TX_DISCARD, 1);
        return;
    }
    add64(record, IEEE80211_VAP_STAT_TX_FRAMES, 1);
    add64(record, IEEE80211_VAP_STAT_TX_BYTES, wbuf_get_pktlen(frame));
    // Null-data frames count as sent but do not mark the vap as having traffic.
    if (is_data(hdr) && hdr[0] != FC0_NULL_DATA)
        std::atomic_ref<ULONGLONG>(vap->vap_last_traffic).store(OS_GET_UPTIME_MS());
}

void ieee80211_update_tx_stats_phy(ieee80211_node *ni, wbuf *frame, const UCHAR *hdr,
                                   const ieee80211_tx_status *status)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    ieee80211com *ic = vap ? vap->vap_ic : nullptr;
    if (!ic || !frame || !hdr || !status)
        return;
    const ULONG mode = ieee80211_vap_cur_mode(vap);
    // A mode outside the table leaves phy null; the phy counters are skipped and the rest still
    // runs.
    UCHAR *phy = mode < IEEE80211_MODE_MAX ? ic->ic_phy_stats[mode] : nullptr;
    if (status->flags & IEEE80211_TX_STATUS_FAILED) {
        if (phy && (status->flags & IEEE80211_TX_STATUS_XRETRY))
            ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_TX_FAILED, 1);
        return;
    }
    if (phy) {
        ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_TX_FRAMES, 1);
        ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_TX_FRAMES2, 1);
        if (is_group(hdr + 4))
            ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_TX_MCAST, 1);
        // These count frames, not attempts: a word of 1 adds one to RETRY, a word of 3 adds one to
        // RETRY and one to MRETRY.
        if (status->word > 0)
            ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_TX_RETRY, 1);
        if (status->word > 1)
            ieee80211_phy_stat_add(phy, IEEE80211_PHY_STAT_TX_MRETRY, 1);
    }
    // Categories 2 and 3, video and voice.
    if (is_data(hdr) && wbuf_get_ac(frame) >= 2)
        InterlockedIncrement(&ic->ic_tx_highprio);
    const bool staLike = vap->vap_opmode == IEEE80211_M_STA || vap->vap_opmode == IEEE80211_M_IBSS;
    // A disconnect or join replaces the vap's bss node on another thread
    // while frames complete: the one compared with is held, taken under the
    // device lock it is replaced under.
    ieee80211_node *bss = nullptr;
    if (staLike) {
        qfw_os_spin_lock(&ic->ic_lock);
        if (vap->vap_bss)
            bss = ieee80211_ref_node(vap->vap_bss);
        qfw_os_spin_unlock(&ic->ic_lock);
    }
    if (bss && std::memcmp(hdr + 4, bss->bssid, 6) == 0) {
        const ULONGLONG now = OS_GET_UPTIME_MS();
        vap->vap_last_bss_tx = now;
        static const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // In a frame sent to the access point address 3 is the final destination, so broadcasts
        // relayed through it do not count as traffic.
        if (std::memcmp(hdr + 16, bcast, 6) != 0)
            std::atomic_ref<ULONGLONG>(vap->vap_last_traffic).store(now);
    }
    if (bss)
        ieee80211_free_node(bss);
}

// A nonzero count is handed back with no event; at zero, each subscribed vap the iteration reaches
// gets the drained event.
int ieee80211_notify_tx_drained(ieee80211com *ic, int pending)
{
    if (pending || !ic)
        return pending;
    drained_arg a{0};
    wlan_iterate_vap_list(ic, drained_one, &a);
    return 0;
}

int ieee80211_lmac_txq_empty(ieee80211com *ic)
{
    // Without a depth callback the queues are taken as empty.
    if (!ic || !ic->ic_txq_depth)
        return 1;
    for (ULONG ac = 0; ac < 4; ++ac)
        if (ic->ic_txq_depth(ic, ac))
            return 0;
    return 1;
}
