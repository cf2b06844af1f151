// The table through which the lower MAC calls up into the upper MAC.
#include <algorithm>
#include <cstring>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_beacon.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_cwm.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme.h"
#include "umac/wyn_glue.h"
#include "umac/ieee80211_amsdu.h"
#include "umac/wyn_glue_node.h"

namespace {

// Receives the lower MAC's upward calls and carries them out in the upper MAC. The lower MAC knows
// the device and the nodes only as untyped pointers, so small slot functions cast them back and
// pass the call on, mostly to a typed function that does the work. The slots sit in
// g_glue_callbacks, which is filled when the program's globals are set up and completed by
// wyn_glue_callbacks_attach. Rate control also runs back down: the peer's flags are worked out
// here and handed to the lower MAC through sc_ops.
wyn_hw_device *device_of(PVOID upper) { return static_cast<wyn_hw_device *>(upper); }
// Device and ieee80211com pointers stand for one another in this code: device_of is also called
// with an ic. That holds only while ic is the first member of wyn_hw_device.
ieee80211com *ic_of(PVOID upper) { return &device_of(upper)->ic; }
ieee80211_node *node_of(PVOID node) { return static_cast<ieee80211_node *>(node); }

// A channel of the device from a lower-MAC entry; the powers of the entry
// are in quarter dBm.
void entry_to_channel(ieee80211com *ic, const wyn_hal_chan_entry &e, ieee80211_channel *c)
{
    *c = ieee80211_channel{};
    c->chan_freq = e.freq;
    const wyn_hw_device *dev = reinterpret_cast<const wyn_hw_device *>(ic);
    // Without an attached lower MAC there is nobody to turn the frequency into a channel number,
    // so the channel gets the invalid one.
    c->chan_ieee = dev->sc_dev && dev->sc_ops ? static_cast<UCHAR>(dev->sc_ops->mhz2ieee(dev->sc_dev, e.freq, e.flags))
                                              : IEEE80211_CHAN_IEEE_INVALID;
    c->chan_flags = e.flags;
    if (e.priv_flags & 0x2)
        c->chan_ext_flags |= IEEE80211_CHANEXT_RADAR;
    if (e.priv_flags & 0x8)
        c->chan_ext_flags |= IEEE80211_CHANEXT_RADAR_CHECKED;
    if (e.priv_flags & 0x10)
        c->chan_ext_flags |= IEEE80211_CHANEXT_NOSTART;
    c->chan_maxpower = static_cast<CHAR>(e.max_reg_power);
    // Quarter dBm become whole dBm, rounded towards zero: 63 gives 15. The inner cast to CHAR
    // keeps the sign, so -8 gives -2 and not a large positive power. The regulatory maximum above
    // is stored undivided.
    c->chan_extra[0] = static_cast<UCHAR>(static_cast<CHAR>(e.max_tx_power) / 4);
    c->chan_extra[1] = static_cast<UCHAR>(static_cast<CHAR>(e.min_tx_power) / 4);
    c->chan_extra[2] = e.reg_class;
}

void mark_disabled(ieee80211com *ic, const wyn_hal_chan_entry *list, ULONG count, bool disable)
{
    // The clamp keeps the walk inside ic_channels whatever the count says. The inner loop goes on
    // after a match, so every table entry that matches is changed and not just the first.
    const int n = std::min(ic->ic_nchans, IEEE80211_CHAN_MAX);
    for (ULONG i = 0; i < count; ++i)
        for (int j = 0; j < n; ++j) {
            ieee80211_channel *c = &ic->ic_channels[j];
            if (c->chan_ieee != list[i].freq)
                continue;
            if (disable)
                c->chan_flags |= IEEE80211_CHAN_DISABLED;
            else
                c->chan_flags &= ~IEEE80211_CHAN_DISABLED;
        }
}

// The country's regulatory data the lower MAC gives with a new list.
int country_update(ieee80211com *ic, const UCHAR *data, ULONG length)
{
    // Data longer than ic_reg_data is cut to its size. Without data the length becomes 0, which is
    // what retires the earlier bytes, as they are not wiped.
    ULONG n = data ? std::min<ULONG>(length, sizeof ic->ic_reg_data) : 0;
    if (n)
        std::memcpy(ic->ic_reg_data, data, n);
    ic->ic_reg_data_len = n;
    return 0;
}

// ---- Slots --------------------------------------------------------------------------------------
// The NDIS side's answers come through its service table.
ULONG cb_netif_settings(PVOID upper) { return g_wyn_os_services.netif_settings(device_of(upper)); }
void wyn_mcast_hash_merge(PVOID upper, ULONG filter[2]) { g_wyn_os_services.mcast_filter(device_of(upper), filter); }
LONG wyn_is_wow_asleep(PVOID upper) { return g_wyn_os_services.is_wow_asleep(device_of(upper)); }

int cb_setup_channel_list(PVOID upper, ULONG cmd, const wyn_hal_chan_entry *list, ULONG count, const UCHAR *classes,
                          ULONG nclasses, USHORT)
{
    // The lower MAC hands over a whole new list; it never asks to keep the old one.
    return wyn_cb_setup_channel_list(ic_of(upper), cmd, list, count, classes, nclasses, 0);
}

// The limit belongs to the device, the power to each vap's bss node, where wyn_cb_beacon_alloc
// picks it up for the next beacon it allocates. A vap without a bss node is passed over.
void wyn_cb_txpow_changed(PVOID upper, USHORT limit, ULONG txpow)
{
    ieee80211com *ic = ic_of(upper);
    ic->ic_txpowlimit = limit;
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next)
        if (vap->vap_bss)
            vap->vap_bss->target_param = txpow;
}

void wyn_cb_vap_state_event(PVOID upper, ULONG if_id, ULONG event)
{
    // An event for an id that no vap has is dropped.
    if (ieee80211vap *vap = wyn_glue_vap_by_id(ic_of(upper), if_id))
        ieee80211_state_event(vap, event);
}

void cb_get_beacon_config(PVOID upper, ULONG if_id, wyn_beacon_cfg *cfg)
{
    wyn_cb_get_beacon_config(ic_of(upper), if_id, cfg);
}
wbuf *cb_beacon_alloc(PVOID upper, ULONG if_id, PVOID *out, wyn_tx_control *ctl)
{
    return wyn_cb_beacon_alloc(ic_of(upper), if_id, out, ctl);
}
int cb_beacon_update(PVOID upper, ULONG if_id, PVOID *out, wbuf *frame, int mcast)
{
    return wyn_cb_beacon_update(ic_of(upper), if_id, out, frame, mcast);
}

void wyn_cb_beacon_miss(PVOID upper) { ieee80211_mlme_sta_check_all_vaps(ic_of(upper)); }
void wyn_cb_sta_vap_notify(PVOID upper) { ieee80211_mlme_indicate_sta_vaps(ic_of(upper)); }

// One loop for both power-save events, with the handler as template argument. vap_next is read
// after Post returns, so Post must not free the vap it is given.
template <void (*Post)(ieee80211vap *)> void post_running_sta(PVOID upper)
{
    for (ieee80211vap *vap = ic_of(upper)->ic_vaps; vap; vap = vap->vap_next)
        if (vap->vap_opmode == IEEE80211_M_STA && ieee80211_vap_is_active(vap))
            Post(vap);
}

void wyn_cb_sta_last_mcast(PVOID upper) { post_running_sta<ieee80211_sta_power_event_last_mcast>(upper); }
void wyn_cb_sta_dtim(PVOID upper) { post_running_sta<ieee80211_sta_power_event_dtim>(upper); }

int wyn_cb_send_bar(PVOID node, ULONG tid, ULONG seq) { return ieee80211_send_bar(node_of(node), tid, seq); }
void wyn_cb_tx_drained(PVOID upper, ULONG pending) { ieee80211_notify_tx_drained(ic_of(upper), static_cast<int>(pending)); }
int cb_rx_indicate(PVOID upper, wbuf *frame, const wyn_rx_status *rs, ULONG keyix)
{
    return wyn_cb_rx_indicate(ic_of(upper), frame, rs, keyix);
}
int cb_rx_node_input(PVOID node, wbuf *frame, const wyn_rx_status *rs)
{
    // This slot gets no device, so it comes from the node. A null node is passed on with a null
    // device.
    ieee80211_node *ni = node_of(node);
    return wyn_cb_rx_node_input(ni ? ni->ic : nullptr, ni, frame, rs);
}

int wyn_cb_cwm_macmode(PVOID upper) { return static_cast<int>(ieee80211_cwm_macmode(ic_of(upper))); }

void cb_setup_rate_set(PVOID upper, ULONG mode, ULONG kind, const wyn_hal_rate_table *rt)
{
    wyn_cb_setup_rate_set(ic_of(upper), mode, kind, rt);
}

int cb_rate_vap_update(PVOID upper, PVOID vap)
{
    return wyn_cb_rate_vap_update(ic_of(upper), static_cast<ieee80211vap *>(vap));
}
int cb_rate_newassoc(PVOID upper, PVOID node, int isnew)
{
    return wyn_cb_rate_newassoc(ic_of(upper), node_of(node), isnew);
}
// A drained transmit queue takes the A-MSDUs staged for it along.
void wyn_cb_drain_amsdu(PVOID upper) { wyn_amsdu_drain(ic_of(upper)); }
int wyn_cb_node_extradelim(PVOID node)
{
    const ieee80211_node *ni = node_of(node);
    return ni && (wlan_node_flags(ni) & 0x80000) ? 1 : 0;
}

void wyn_cb_event_message(PVOID upper, const UCHAR *msg, ULONG length)
{
    ieee80211com *ic = ic_of(upper);
    // The lock is held across the handler call, so the handler must neither take ic_lock itself
    // nor wait.
    qfw_os_spin_lock(&ic->ic_lock);
    const ieee80211_device_event_handler_table *t = ic->ic_evhandlers[0];
    if (t && t->event_message)
        t->event_message(ic->ic_osdev, msg, length);
    qfw_os_spin_unlock(&ic->ic_lock);
}

void cb_rx_ps_track(PVOID upper, const UCHAR *hdr, ULONG len, ULONG keyix, int lookup)
{
    wyn_cb_rx_ps_track(ic_of(upper), hdr, len, keyix, lookup);
}
void cb_uapsd_eosp_done(PVOID node, wbuf *frame, int keep)
{
    ieee80211_node *ni = node_of(node);
    if (ni)
        wyn_cb_uapsd_eosp_done(ni, frame, keep);
}
wbuf *cb_qosnull_alloc(PVOID upper) { return wyn_cb_qosnull_alloc(ic_of(upper)); }
wbuf *cb_qosnull_build(PVOID node, wbuf *frame, ULONG ac) { return wyn_cb_qosnull_build(node_of(node), frame, ac); }
void cb_node_release(PVOID node, wbuf *frame) { wyn_cb_node_release(node_of(node), frame); }
void cb_rx_uapsd_trigger(PVOID upper, const UCHAR *hdr, ULONG len, ULONG keyix, int check, ULONG ignored)
{
    (void)ignored;
    wyn_cb_rx_uapsd_trigger(ic_of(upper), hdr, len, keyix, check);
}
UCHAR cb_tgt_node_index(PVOID upper, PVOID node) { return wyn_cb_tgt_node_index(ic_of(upper), node_of(node)); }
int cb_wme_update(PVOID upper) { return wyn_cb_wme_update(ic_of(upper)); }
UCHAR cb_tgt_vap_index(PVOID upper, PVOID node) { return wyn_cb_tgt_vap_index(ic_of(upper), node_of(node)); }
// Gives slot 40 a target, so a call through it does nothing instead of jumping through a null
// pointer.
void cb_os_empty() {}
wbuf *wyn_cb_cfend_alloc(PVOID upper) { return ieee80211_alloc_cfend(ic_of(upper)); }
PVOID cb_frame_payload(PVOID upper, wbuf *frame, PVOID node, const UCHAR *hdr, ULONG keyix)
{
    return wyn_cb_frame_payload(ic_of(upper), frame, node_of(node), hdr, keyix);
}
void cb_wds_peer_addr(PVOID upper, const UCHAR *hdr, UCHAR out[6]) { wyn_cb_wds_peer_addr(ic_of(upper), hdr, out); }

void cb_stbc_config(PVOID upper, ULONG enable, ULONG transmit) { wyn_cb_stbc_config(ic_of(upper), enable, transmit); }
void cb_ldpc_config(PVOID upper, ULONG enable) { wyn_cb_ldpc_config(ic_of(upper), enable); }

} // namespace

// Slots 37 to 40 are written again by every attach; the table is the
// glue's own, so the same values go in each time.
wyn_dev_callbacks g_glue_callbacks = [] {
    wyn_dev_callbacks cb{};
    cb.get_netif_settings = cb_netif_settings;
    cb.mcast_hash_merge = wyn_mcast_hash_merge;
    cb.setup_channel_list = cb_setup_channel_list;
    cb.vap_state_event = wyn_cb_vap_state_event;
    cb.txpow_changed = wyn_cb_txpow_changed;
    cb.get_beacon_config = cb_get_beacon_config;
    cb.beacon_alloc = cb_beacon_alloc;
    cb.beacon_update = cb_beacon_update;
    cb.bmiss = wyn_cb_beacon_miss;
    cb.sta_vap_notify = wyn_cb_sta_vap_notify;
    cb.sta_last_mcast = wyn_cb_sta_last_mcast;
    cb.sta_dtim = wyn_cb_sta_dtim;
    cb.send_bar = wyn_cb_send_bar;
    cb.tx_drained = wyn_cb_tx_drained;
    cb.tx_complete = wyn_cb_tx_complete;
    cb.rx_indicate = cb_rx_indicate;
    cb.rx_node_input = cb_rx_node_input;
    cb.cwm_macmode = wyn_cb_cwm_macmode;
    cb.setup_rate_set = cb_setup_rate_set;
    cb.rate_vap_update = cb_rate_vap_update;
    cb.rate_newassoc = cb_rate_newassoc;
    cb.drain_amsdu = wyn_cb_drain_amsdu;
    cb.node_extradelim = wyn_cb_node_extradelim;
    cb.event_message = wyn_cb_event_message;
    cb.rx_ps_track = cb_rx_ps_track;
    cb.uapsd_eosp_done = cb_uapsd_eosp_done;
    cb.qosnull_alloc = cb_qosnull_alloc;
    cb.qosnull_build = cb_qosnull_build;
    cb.node_release = cb_node_release;
    cb.rx_uapsd_trigger = cb_rx_uapsd_trigger;
    cb.wme_update = cb_wme_update;
    cb.cfend_alloc = wyn_cb_cfend_alloc;
    cb.frame_payload = cb_frame_payload;
    cb.wds_peer_addr = cb_wds_peer_addr;
    cb.stbc_config = cb_stbc_config;
    cb.ldpc_config = cb_ldpc_config;
    cb.is_wow_asleep = wyn_is_wow_asleep;
    return cb;
}();

void wyn_glue_callbacks_attach()
{
    g_glue_callbacks.tgt_node_index = cb_tgt_node_index;
    g_glue_callbacks.wme_update = cb_wme_update;
    g_glue_callbacks.tgt_vap_index = cb_tgt_vap_index;
    g_glue_callbacks.rsvd40 = cb_os_empty;
}

// Takes neither a lock nor a reference: the result is good only as long as the caller keeps the
// vap list from changing.
ieee80211vap *wyn_glue_vap_by_id(ieee80211com *ic, ULONG if_id)
{
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next)
        if (vap->vap_id == if_id)
            return vap;
    return nullptr;
}

// ---- Beacons ----------------------------------------------------------------------------------
namespace {

// The vap whose beacon timing the lower MAC asks for with 255: one of the
// device's own mode, or an AMP vap on an AP device.
ieee80211vap *beacon_vap(ieee80211com *ic, ULONG if_id)
{
    if (if_id != 255)
        return wyn_glue_vap_by_id(ic, if_id);
    // The first match in list order wins. On an AP device with a station vap ahead of an AP vap,
    // the station is skipped and the AP vap returned. The device mode is loaded atomically because
    // it can change during the walk.
    for (ieee80211vap *vap = ic->ic_vaps; vap; vap = vap->vap_next)
        if (vap->vap_opmode == __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) ||
            (vap->vap_opmode == IEEE80211_M_BTAMP && __atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) == IEEE80211_M_HOSTAP))
            return vap;
    return nullptr;
}

} // namespace

void wyn_cb_get_beacon_config(ieee80211com *ic, ULONG if_id, wyn_beacon_cfg *cfg)
{
    ieee80211vap *vap = beacon_vap(ic, if_id);
    const ieee80211_node *bss = vap ? vap->vap_bss : nullptr;
    // Without a bss node cfg is left untouched and no error is reported, so the caller must fill
    // in usable values before the call.
    if (!bss || !cfg)
        return;
    cfg->beacon_interval = bss->intval;
    cfg->listen_interval = bss->lintval;
    cfg->dtim_period = bss->dtim_period;
    // The one value that comes from the device and not from the bss node.
    cfg->bmiss_timeout = ic->ic_sta_timer_tu;
    cfg->dtim_count = bss->dtim_count;
    cfg->last_tsf = bss->tsf;
}

wbuf *wyn_cb_beacon_alloc(ieee80211com *ic, ULONG if_id, PVOID *out, wyn_tx_control *ctl)
{
    ieee80211vap *vap = wyn_glue_vap_by_id(ic, if_id);
    if (!vap || !vap->vap_bss)
        return nullptr;
    // The layout record stays with the vap. wyn_cb_beacon_update fetches the same record later to
    // change the frame in place, so the frame and the layout belong together.
    ieee80211_beacon_layout *bo = wyn_vap_beacon_layout(vap);
    wbuf *frame = ieee80211_beacon_alloc(vap->vap_bss, bo);
    if (!frame)
        return nullptr;
    if (out)
        *out = bo->tim_ie;
    if (ctl) {
        ctl->txpower = static_cast<USHORT>(vap->vap_bss->target_param);
        // Bit 0x40 needs both conditions: short preambles switched on and Barker mode off.
        if ((ic->ic_flags & IEEE80211_F_SHPREAMBLE) && !(ic->ic_flags & IEEE80211_F_USEBARKER))
            ctl->flags |= 0x40;
        ctl->rate_hint = wyn_vap_mgmt_rate(vap);
    }
    return frame;
}

int wyn_cb_beacon_update(ieee80211com *ic, ULONG if_id, PVOID *out, wbuf *frame, int mcast)
{
    ieee80211vap *vap = wyn_glue_vap_by_id(ic, if_id);
    if (!vap || !vap->vap_bss)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    ieee80211_beacon_layout *bo = wyn_vap_beacon_layout(vap);
    const int r = ieee80211_beacon_update(vap->vap_bss, bo, frame, mcast);
    // *out is renewed only after a result of 0; otherwise the caller keeps its earlier pointer and
    // gets the result as it is.
    if (r == 0 && out)
        *out = bo->tim_ie;
    return r;
}

// ---- Transmit completion and QoS null frames ---------------------------------------------------
ieee80211_tx_status wyn_glue_tx_status(const wyn_tx_status *ts)
{
    // Starts as all zeros, so a null ts reads as a frame that neither failed nor was filtered.
    ieee80211_tx_status st{};
    if (ts) {
        // Lets just these two bits through and doesn't translate them: the lower MAC's flag values
        // must equal the upper MAC's for both.
        st.flags = ts->ts_flags & (IEEE80211_TX_STATUS_FAILED | IEEE80211_TX_STATUS_FILTERED);
        st.word = ts->ts_word;
        st.byte = ts->ts_byte;
        st.word4 = ts->ts_word4;
    }
    return st;
}

void wyn_cb_tx_complete(wbuf *frame, const wyn_tx_status *ts)
{
    const ieee80211_tx_status st = wyn_glue_tx_status(ts);
    // st lives on this stack frame, so the completion may use the record during the call but must
    // not keep its address.
    ieee80211_complete_wbuf(frame, &st);
}

// A three-address 802.11 header of 24 bytes and the 2 bytes of QoS control; a null frame has no
// body.
constexpr ULONG QOSNULL_LEN = 26;

wbuf *wyn_cb_qosnull_alloc(ieee80211com *ic)
{
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, 1, QOSNULL_LEN);
    if (!frame)
        return nullptr;
    // The new buffer must be extended to the full 26 bytes before the header can be written. If
    // that fails it is freed here, so the caller has just one case to handle, null.
    if (!wbuf_push_via_ops(frame, QOSNULL_LEN)) {
        wbuf_free(frame);
        return nullptr;
    }
    return frame;
}

wbuf *wyn_cb_qosnull_build(ieee80211_node *ni, wbuf *frame, ULONG ac)
{
    ieee80211_prepare_qosnulldata(ni, frame, ac);
    // This reference belongs to the frame. It must be given back exactly once, by the frame's
    // transmit completion or earlier by wyn_cb_node_release.
    if (ni)
        ieee80211_ref_node(ni);
    return frame;
}

void wyn_cb_node_release(ieee80211_node *ni, wbuf *frame)
{
    // The frame goes on without the reference: its transmit completion
    // must not give it back a second time.
    if (frame && wbuf_get_node(frame) == ni)
        wbuf_set_node(frame, nullptr);
    // This may be the last reference, so it goes only after the frame has stopped pointing to the
    // node.
    if (ni)
        ieee80211_free_node(ni);
}

// ---- Packet log and WDS ------------------------------------------------------------------------
PVOID wyn_cb_frame_payload(ieee80211com *ic, wbuf *frame, ieee80211_node *ni, const UCHAR *hdr, ULONG keyix)
{
    // Only data frames pass, those with type bits 0x08: a first byte of 0x88 (QoS data) goes on,
    // 0x80 (beacon) returns null.
    if (!hdr || (hdr[0] & 0x0C) != 0x08)
        return nullptr;
    wyn_hw_device *dev = device_of(ic);
    bool ref = false;
    if (!ni && keyix < WYN_GLUE_KEYIX_MAX) {
        // The reference is taken while the lock is held. Otherwise the node could leave the table
        // and be freed between the lookup and its use below.
        NdisAcquireSpinLock(&dev->keyix_lock);
        ni = dev->keyix_node[keyix];
        if (ni) {
            ieee80211_ref_node(ni);
            ref = true;
        }
        NdisReleaseSpinLock(&dev->keyix_lock);
    }
    if (!ni)
        return nullptr;
    // The payload starts after the 802.11 header and the cipher's header: 24 and 8 bytes give an
    // offset of 32. The node is needed just for the cipher part, so a reference taken above can go
    // right after this.
    const ULONG hdrlen = ieee80211_anyhdrspace(ic, hdr) + wyn_node_cipher_hdrlen(ni);
    if (ref)
        ieee80211_free_node(ni);
    // With no frame there is no length to check: the caller vouches that the payload follows hdr
    // in memory.
    if (!frame)
        return const_cast<UCHAR *>(hdr) + hdrlen;
    // Takes the first buffer of the chain that holds the headers and at least 8 payload bytes.
    // With hdrlen 32 a buffer of 39 bytes is skipped and one of 40 is taken.
    for (wbuf *b = frame; b; b = b->next)
        if (b->data && b->pkt_len >= hdrlen + 8)
            return b->data + hdrlen;
    return nullptr;
}

void wyn_cb_wds_peer_addr(ieee80211com *ic, const UCHAR *hdr, UCHAR out[6])
{
    // Both DS bits must be set, as in a four-address frame: 0x43 passes, 0x41 does not. In every
    // case without an answer out keeps its content, so the caller must preset it.
    if (!hdr || !out || (hdr[1] & 0x03) != 0x03)
        return;
    // The receive path is not serialised with the table's changes: the
    // lookup takes the table's lock.
    ieee80211_node *ni = ieee80211_find_rxnode(ic, hdr);
    if (!ni)
        return;
    // The address is copied while the reference is still held; after the release the node may be
    // gone.
    std::memcpy(out, ni->macaddr, 6);
    ieee80211_free_node(ni);
}

// ---- WME ---------------------------------------------------------------------------------------
int wyn_cb_wme_update(ieee80211com *ic)
{
    // Reads and clears the request in one step, so of two callers at once only one writes the
    // queues. A request made while the update runs sets the flag again and is served by the next
    // call.
    if (!InterlockedExchange(&device_of(ic)->wme_update_pending, 0))
        return 0;
    return wyn_txq_wme_update(ic);
}

// ---- Rate control ------------------------------------------------------------------------------
namespace {

// A device without the hook counts as running 20 MHz.
BOOLEAN width40(ieee80211com *ic) { return ic->ic_cwm_is40 && ic->ic_cwm_is40(ic) ? TRUE : FALSE; }

int rate_newassoc(ieee80211com *ic, ieee80211_node *ni, int isnew, ULONG flags)
{
    wyn_hw_device *dev = device_of(ic);
    // Only the low 16 flag bits go down. The highest that wyn_rate_node_flags sets is 0x2000, so
    // nothing is lost today, but a new flag above 0x8000 would be.
    return dev->sc_ops->rate_newassoc(dev->sc_dev, wyn_node_handle(ni), isnew, flags & 0xFFFF, &ni->rates,
                                      &ni->htrates);
}

} // namespace

int wyn_cb_rate_newassoc(ieee80211com *ic, ieee80211_node *ni, int isnew)
{
    if (!ni)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    wyn_hw_device *dev = device_of(ic);
    ULONG flags = wyn_rate_node_flags(ic, ni->vap, ni, width40(ic));
    if (wlan_node_flags(ni) & 0x4000) {
        if (ieee80211_ic_ht_with_wep_tkip_allowed(ic)) {
            // Where HT is allowed with these ciphers, a capable peer needs its delimiters set from
            // its own MPDU density before the rates are handed over.
            if (ieee80211_node_wep_tkip_ht_capable(ni))
                dev->sc_ops->set_weptkip_delim(dev->sc_dev, static_cast<wyn_dev_node *>(wyn_node_handle(ni)),
                                              ni->mpdudensity_code);
            else
                wlan_node_flags_set(ni, IEEE80211_NODE_NOHT);
        } else {
            // HT is ruled out with these ciphers. flags was worked out before the node got this
            // mark, so its HT bit 0x8 has to be removed by hand.
            wlan_node_flags_set(ni, IEEE80211_NODE_NOHT);
            flags &= ~0x8u;
        }
    }
    return rate_newassoc(ic, ni, isnew, flags);
}

namespace {

// The node iteration passes on a single pointer, so this record carries both values. It lives on
// the caller's stack, which is enough because the iteration is over before the caller returns.
struct vap_peers {
    ieee80211com *ic;
    ieee80211vap *vap;
};

void newassoc_peer(PVOID arg, ieee80211_node *ni)
{
    const vap_peers *p = static_cast<const vap_peers *>(arg);
    // The iteration isn't limited to one vap, hence the first test. The bss node is left out
    // because wyn_cb_rate_vap_update sets it up itself, with flags of its own.
    if (ni->vap == p->vap && ni != p->vap->vap_bss)
        wyn_cb_rate_newassoc(p->ic, ni, 1);
}

} // namespace

// A station has one peer to set up, its bss node. In other modes the associated nodes come first,
// and then the bss node gets flags taken from the vap's channel and the device. The result is that
// of the bss node alone; failures for single peers are not reported.
int wyn_cb_rate_vap_update(ieee80211com *ic, ieee80211vap *vap)
{
    if (!vap)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    wyn_hw_device *dev = device_of(ic);
    ieee80211_node *bss = vap->vap_bss;
    const BOOLEAN w40 = width40(ic);
    ULONG flags = 0;
    if (vap->vap_opmode == IEEE80211_M_STA) {
        if (bss && (wlan_node_flags(bss) & IEEE80211_NODE_HT)) {
            // Of the node's flags just the two-stream bit 0x1 and the three-stream bit 0x200 are
            // taken here; the width is decided separately below.
            flags = 0x8 | (wyn_rate_node_flags(ic, vap, bss, w40) & 0x201);
            if (bss->chwidth && w40)
                flags |= 0x2;
        }
    } else {
        vap_peers p{ic, vap};
        ieee80211_iterate_node(ic, newassoc_peer, &p);
        const ieee80211_channel *c = vap->vap_bsschan;
        // Any bit of 0x70000 makes it an HT channel, but the 40 MHz flag also needs one of
        // 0x60000. A channel with just 0x10000 gets 0x8 and no 0x2, even when the device runs 40
        // MHz.
        if (c && (c->chan_flags & 0x70000)) {
            flags = dev->sc_ops->get_caps(dev->sc_dev, 31) ? 0x208 : 0x8;
            if (dev->sc_ops->get_caps(dev->sc_dev, 30))
                flags |= 0x1;
            if (w40 && (c->chan_flags & 0x60000))
                flags |= 0x2;
        }
    }
    // The peers have been updated by now, so a vap without a bss node is not an error.
    if (!bss)
        return 0;
    // Short GI, receive STBC, the WEP/TKIP and U-APSD marks and the
    // beamforming streams come from the bss node as for any peer.
    const ULONG peer = wyn_rate_node_flags(ic, vap, bss, w40);
    // The mask leaves out 0x1, 0x2, 0x8 and 0x200, which were settled above and must not be
    // widened here. A peer word of 0x4F adds only 0x44.
    flags |= peer & (0x4 | 0xC0 | 0x100 | 0x400 | 0x3000);
    return rate_newassoc(ic, bss, 1, flags);
}

// Commands 1 and 3 only enable or disable channels already in the table and return the entry
// count; the others update the table itself, then the country data, and return 0. The table is
// refreshed in place when keep is set and the command isn't 2, and rewritten otherwise.
int wyn_cb_setup_channel_list(ieee80211com *ic, ULONG cmd, const wyn_hal_chan_entry *list, ULONG count,
                              const UCHAR *country, ULONG length, ULONG keep)
{
    // A null list counts as empty: a rewrite then leaves the device without channels.
    if (!list)
        count = 0;
    if (cmd == 1 || cmd == 3) {
        mark_disabled(ic, list, count, cmd == 3);
        return static_cast<int>(count);
    }
    if (keep && cmd != 2) {
        const int n = std::min(ic->ic_nchans, IEEE80211_CHAN_MAX);
        for (int j = 0; j < n; ++j) {
            ieee80211_channel *c = &ic->ic_channels[j];
            const wyn_hal_chan_entry *hit = nullptr;
            // A channel is the same when frequency and flags agree, with the passive bit ignored,
            // since a new list may change just that. The channel then takes the bit from the new
            // entry.
            for (ULONG i = 0; i < count && !hit; ++i)
                if (list[i].freq == c->chan_freq &&
                    (list[i].flags & ~IEEE80211_CHAN_PASSIVE) == (c->chan_flags & ~IEEE80211_CHAN_PASSIVE))
                    hit = &list[i];
            // A refreshed channel is rebuilt from nothing, so an earlier unusable mark goes. One
            // without a match gets the mark but keeps its place, and pointers into the table still
            // mean the same channel.
            if (hit)
                entry_to_channel(ic, *hit, c);
            else
                c->chan_ext_flags |= IEEE80211_CHANEXT_UNUSABLE;
        }
    } else {
        // The table holds IEEE80211_CHAN_MAX channels; the rest of a longer
        // list is refused.
        ULONG n = count;
        if (n > ULONG(IEEE80211_CHAN_MAX)) {
            // Adds up over calls: a list three entries too long raises the count by 3 each time.
            ic->ic_chans_refused += n - IEEE80211_CHAN_MAX;
            n = IEEE80211_CHAN_MAX;
        }
        for (ULONG i = 0; i < n; ++i)
            entry_to_channel(ic, list[i], &ic->ic_channels[i]);
        ic->ic_nchans = static_cast<int>(n);
    }
    // Runs for a refresh too, so an update without country data clears the stored length.
    return country_update(ic, country, length);
}

ULONG wyn_glue_wmode_to_phymode(ULONG wmode)
{
    // Lower-MAC wireless modes: 11a, 11b, 11g, turbo a, turbo g, then HT20
    // (5, 2.4 GHz), HT40 above and below at 5 GHz, the same at 2.4 GHz.
    static const ULONG table[WYN_NUM_MODES] = {
        IEEE80211_MODE_11A,           IEEE80211_MODE_11B,           IEEE80211_MODE_11G,
        IEEE80211_MODE_TURBO_A,       IEEE80211_MODE_TURBO_G,       IEEE80211_MODE_11NA_HT20,
        IEEE80211_MODE_11NG_HT20,     IEEE80211_MODE_11NA_HT40PLUS, IEEE80211_MODE_11NA_HT40MINUS,
        IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS,
    };
    // A mode outside the table gives IEEE80211_MODE_MAX, which callers must test before they use
    // the result as an index, as wyn_cb_setup_rate_set does.
    return wmode < WYN_NUM_MODES ? table[wmode] : IEEE80211_MODE_MAX;
}

void wyn_cb_setup_rate_set(ieee80211com *ic, ULONG wmode, ULONG kind, const wyn_hal_rate_table *rt)
{
    const ULONG mode = wyn_glue_wmode_to_phymode(wmode);
    if (mode >= IEEE80211_MODE_MAX || !rt)
        return;
    ieee80211_rateset *rs;
    // Half and quarter rates have one set each for the whole device, not one per mode, so the last
    // call wins.
    switch (kind) {
    case 0: rs = &ic->ic_rates[mode]; break;
    case 1: rs = &ic->ic_rates[IEEE80211_RATESET_HALF]; break;
    case 2: rs = &ic->ic_rates[IEEE80211_RATESET_QUARTER]; break;
    default: return;
    }
    // Each set receives at most n rates, so this one limit protects both arrays.
    const ULONG n = std::min<ULONG>(rt->rate_count, IEEE80211_RATE_MAXSIZE);
    ieee80211_rateset legacy{}, ht{};
    for (ULONG i = 0; i < n; ++i) {
        // Sorts a mixed table into two sets and keeps the order within each: 8 legacy and 8 HT
        // entries give two sets of 8. Both are built apart and then assigned whole, so no rate of
        // an earlier table survives.
        ieee80211_rateset *to = rt->info[i].phy == WH_PHY_HT ? &ht : &legacy;
        to->rs_rates[to->rs_nrates++] = rt->info[i].dot11_rate;
    }
    *rs = legacy;
    // Relies on the HT modes standing next to one another in the enumeration. Other modes leave
    // ic_ht_rates alone.
    if (mode >= IEEE80211_MODE_11NA_HT20 && mode <= IEEE80211_MODE_11NG_HT40MINUS)
        ic->ic_ht_rates[mode] = ht;
}

void wyn_cb_stbc_config(ieee80211com *ic, ULONG enable, ULONG transmit)
{
    wyn_hw_device *dev = reinterpret_cast<wyn_hw_device *>(ic);
    USHORT bits = 0x80;
    if (!transmit) {
        ULONG v = 0;
        // If the hardware can't be asked, v is 0 and so is bits, and the call then changes
        // nothing, whether it enables or disables. A v of 1 gives 0x100, the same place
        // wyn_glue_derive_caps uses.
        if (!dev->sc_dev || hal_get_capability(dev->sc_dev, 58, 0, &v) != 0)
            v = 0;
        bits = static_cast<USHORT>((v << 8) & 0x300);
    }
    if (enable)
        ic->ic_htcap |= bits;
    else
        ic->ic_htcap &= static_cast<USHORT>(~bits);
}

void wyn_cb_ldpc_config(ieee80211com *ic, ULONG enable)
{
    wyn_hw_device *dev = reinterpret_cast<wyn_hw_device *>(ic);
    // Enabling without hardware support takes the other branch and clears the bit, so a request
    // can't announce LDPC the device lacks.
    if (enable && dev->sc_dev && hal_cap_present(dev->sc_dev, 99))
        ic->ic_htcap |= 0x1;
    else
        ic->ic_htcap &= static_cast<USHORT>(~0x1);
}
