// The glue's receive path: every received frame finds its node, passes the
// lower MAC's reordering and enters the upper MAC's input; the HTC service
// callbacks hand received frames down to the lower MAC and end the copies
// of sent frames.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_htc_tx.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_input.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_node.h"

namespace {

constexpr ULONG FCS_LEN = 4;
constexpr ULONG KEYIX_NONE = 255;
constexpr ULONG MONITOR_MIN = 14;
// The address the node lookup reads ends here.
constexpr ULONG LOOKUP_MIN = 16;
// Frame kinds of the descriptor road's receive status.
constexpr UCHAR RX_KIND_RELAY_PEER = 4;
constexpr UCHAR RX_KIND_RELAY_BODY = 64;
// A sent data copy: the lower MAC's data header, then the 802.11 frame.
constexpr ULONG TX_DATA_HDR = 16;
constexpr ULONG TXDONE_MIN = 40;

wyn_hw_device *dev_of(ieee80211com *ic) { return reinterpret_cast<wyn_hw_device *>(ic); }

void wyn_rx_action_relay(ieee80211com *ic, wbuf *frame, const wyn_rx_status *rs)
{
    wyn_hw_device *dev = dev_of(ic);
    dev->rx_seen = 1;
    if (rs->rs_kind == RX_KIND_RELAY_PEER) {
        if (wbuf_get_pktlen(frame) < LOOKUP_MIN || !ic->ic_find_node)
            return;
        ieee80211_node *ni = ic->ic_find_node(&ic->ic_sta, wbuf_header(frame) + 10);
        if (!ni)
            return;
        ieee80211_node *old = dev->relay_node;
        dev->relay_node = ni;
        if (old)
            ieee80211_free_node(old);
    } else if (rs->rs_kind == RX_KIND_RELAY_BODY && dev->relay_node) {
        ieee80211_node *ni = dev->relay_node;
        dev->relay_node = nullptr;
        if (ic->ic_send_action_body)
            ic->ic_send_action_body(ic, ni, wbuf_header(frame), wbuf_get_pktlen(frame));
        ieee80211_free_node(ni);
    }
}

} // namespace

void wyn_rx_status_convert(ieee80211com *ic, const wyn_rx_status *rs, ieee80211_rx_status *out)
{
    std::memset(out, 0, sizeof *out);
    if (!rs)
        return;
    out->rxs_flags = rs->rs_flags & (WYN_RX_F_CRCERR | WYN_RX_F_MICERR | WYN_RX_F_DECRYPTERR | WYN_RX_F_PASS40);
    out->rxs_rssi = rs->rs_rssi;
    out->rxs_signal_dbm = rs->rs_abs_rssi;
    out->rxs_rate_kbps = rs->rs_ratekbps;
    out->rxs_ratecode = rs->rs_rate;
    out->rxs_hw_ratecode = rs->rs_ratecode;
    std::memcpy(out->rxs_chain_ctl, rs->rs_rssi_ctl, sizeof out->rxs_chain_ctl);
    std::memcpy(out->rxs_chain_ext, rs->rs_rssi_ext, sizeof out->rxs_chain_ext);
    out->rxs_phymode = ic ? __atomic_load_n(&ic->ic_curmode, __ATOMIC_ACQUIRE) : 0;
    // The channel the lower MAC heard the frame on; the current one only
    // when it did not say.
    const ieee80211_channel *cur = ic ? __atomic_load_n(&ic->ic_curchan, __ATOMIC_ACQUIRE) : nullptr;
    out->rxs_freq = rs->rs_freq ? rs->rs_freq : cur ? cur->chan_freq : 0;
    out->rxs_tsf = rs->rs_tstamp;
}

void wyn_rx_monitor_input(ieee80211com *ic, wbuf *frame, const wyn_rx_status *rs)
{
    if (wbuf_get_pktlen(frame) < MONITOR_MIN) {
        wbuf_free(frame);
        return;
    }
    ieee80211_rx_status rxs;
    wyn_rx_status_convert(ic, rs, &rxs);
    ieee80211_input_monitor(ic, frame, &rxs);
}

int wyn_cb_rx_indicate(ieee80211com *ic, wbuf *frame, const wyn_rx_status *rs, ULONG keyix)
{
    if (!frame)
        return -1;
    if (!ic || !rs) {
        wbuf_free(frame);
        return -1;
    }
    InterlockedIncrement(&ic->ic_rx_taken);
    if (__atomic_load_n(&ic->ic_opmode, __ATOMIC_ACQUIRE) == IEEE80211_M_MONITOR) {
        wyn_rx_monitor_input(ic, frame, rs);
        return -1;
    }
    if (wbuf_get_pktlen(frame) < ic->ic_input_limit + FCS_LEN) {
        wbuf_free(frame);
        return -1;
    }
    wyn_rx_action_relay(ic, frame, rs);
    wbuf_trim(frame, FCS_LEN);

    wyn_hw_device *dev = dev_of(ic);
    ieee80211_node *ni = nullptr;
    // The firmware's key index reaches the table only within its size.
    if (keyix != KEYIX_NONE && keyix < WYN_GLUE_KEYIX_MAX) {
        NdisAcquireSpinLock(&dev->keyix_lock);
        ni = dev->keyix_node[keyix];
        if (ni)
            ieee80211_ref_node(ni);
        NdisReleaseSpinLock(&dev->keyix_lock);
    }
    if (!ni && wbuf_get_pktlen(frame) >= LOOKUP_MIN)
        ni = ieee80211_find_rxnode(ic, wbuf_header(frame));
    if (!ni) {
        ieee80211_rx_status rxs;
        wyn_rx_status_convert(ic, rs, &rxs);
        return ieee80211_input_all(ic, frame, &rxs);
    }
    int result;
    int kept = 0;
    wyn_dev_node *an = wyn_node_of(ni)->wn_handle;
    if (an && dev->sc_ops) {
        result = dev->sc_ops->rx_node_input(an, ieee80211_node_is_ht(ni) ? 1 : 0, frame, rs, &kept);
        if (kept != 1)
            result = wyn_cb_rx_node_input(ic, ni, frame, rs);
    } else {
        result = wyn_cb_rx_node_input(ic, ni, frame, rs);
    }
    ieee80211_free_node(ni);
    return result;
}

int wyn_cb_rx_node_input(ieee80211com *ic, ieee80211_node *ni, wbuf *frame, const wyn_rx_status *rs)
{
    if (!frame)
        return -1;
    if (!ni) {
        wbuf_free(frame);
        return -1;
    }
    ieee80211_rx_status rxs;
    wyn_rx_status_convert(ni->ic ? ni->ic : ic, rs, &rxs);
    return ieee80211_input(ni, frame, &rxs);
}

// ---- HTC service callbacks --------------------------------------------------------------------------
void wyn_htc_rxdone(PVOID context, wbuf *frame, int)
{
    auto *dev = static_cast<wyn_hw_device *>(context);
    if (!frame)
        return;
    if (dev && dev->sc_dev && dev->sc_ops && dev->sc_ops->htc_rx)
        dev->sc_ops->htc_rx(dev->sc_dev, frame);
    else
        wbuf_free(frame);
}

void wyn_htc_txdone(PVOID context, wbuf *frame, int endpoint)
{
    auto *dev = static_cast<wyn_hw_device *>(context);
    if (!frame)
        return;
    ieee80211_node *ni = wbuf_get_node(frame);
    const wyn_hw_os_block *osb = dev ? dev->os_block : nullptr;
    const bool dataEp = osb && endpoint > 0 && (endpoint == osb->data_BE_ep || endpoint == osb->data_BK_ep ||
                                endpoint == osb->data_VI_ep || endpoint == osb->data_VO_ep);
    const bool data = dataEp || (osb && endpoint > 0 && endpoint == osb->uapsd_ep);
    const bool frameOfNode = ni && ni->vap && wbuf_get_pktlen(frame) > TXDONE_MIN && frame->tid < 8;
    // A data frame that never reached the target (dropped by the lower MAC
    // or HTC, flushed, or its transfer refused) has a known outcome. The
    // packet log hears how each frame of a data endpoint ended (those are
    // the frames it saw handed over), whatever it carried.
    const bool failed = (frame->status & WBUF_STATUS_USB_FAILED) != 0;
    if (dataEp && dev->sc_dev)
        wyn_htc_tx_done(dev->sc_dev, frame, failed ? 1 : 0);
    // A failed one ends through the upper MAC's completion, behind its
    // 802.11 header, the copy's node reference with it.
    if (frameOfNode && data && failed) {
        wbuf_pull(frame, TX_DATA_HDR);
        // A pooled copy's control area may still hold an earlier frame's
        // handler: the copy has none of its own.
        wbuf_set_complete_handler(frame, nullptr, nullptr);
        const ieee80211_tx_status st{IEEE80211_TX_STATUS_FAILED, 0};
        wyn_glue_tx_outcome(frame, &st);
        return;
    }
    wbuf_set_node(frame, nullptr);
    if (frameOfNode && dataEp) {
        // Carried to the target: counted as sent, without the lower MAC's
        // data header in front of the 802.11 header.
        const UCHAR *hdr = wbuf_header(frame) + TX_DATA_HDR;
        ieee80211vap *vap = ni->vap;
        ieee80211_update_tx_stats(vap, frame, hdr, 0);
        UCHAR *record = (hdr[4] & 1) ? vap->vap_mcast_stats : vap->vap_ucast_stats;
        ieee80211_stat64_add(record, IEEE80211_VAP_STAT_TX_BYTES, 0 - ULONGLONG{TX_DATA_HDR});
    }
    if (ni)
        ieee80211_free_node(ni);
    wbuf_free(frame);
}
