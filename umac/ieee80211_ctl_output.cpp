// Control and null data frames: null and QoS null data for power-save
// transitions and keep-alive, PS-Poll, BlockAckReq, CTS and CF-End.
#include <atomic>
#include <cstring>
#include "os/win_nwf/include/osdep.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "umac/resmgr/ieee80211_resmgr_vap.h"

namespace {

// Builds short control and null data frames for a node and hands them to ieee80211_send_mgmt. The
// senders share one path: find the vap through the node, take a zeroed buffer of the exact frame
// length, fill in the header, then send. While the vap is paused, null, QoS null and PS-Poll
// frames can go to the node's save queue instead, whereas BlockAckReq and CTS skip that test. The
// CF-End builder sends nothing and returns its frame to the caller.
constexpr ULONG CTLTX_NULL_LEN = 24;
constexpr ULONG CTLTX_QOSNULL_LEN = 26;
constexpr ULONG CTLTX_PSPOLL_LEN = 16;
constexpr ULONG CTLTX_BAR_LEN = 20;
constexpr ULONG CTLTX_CTS_LEN = 10;
constexpr ULONG CTLTX_CFEND_LEN = 16;
constexpr UCHAR CTLTX_EOSP = 0x10;
constexpr UCHAR CTLTX_NOACK = 0x20;

// Low byte first, the byte order of 802.11 fields, and byte by byte so that p needs no alignment:
// 0x5004 is stored as 04 50.
void ctltx_put16(UCHAR *p, USHORT v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

bool ctltx_sta_or_adhoc(const ieee80211vap *vap)
{
    return vap->vap_opmode == IEEE80211_M_STA || vap->vap_opmode == IEEE80211_M_IBSS;
}

// The radio is on the vap's channel (same IEEE number).
bool ctltx_on_bss_channel(const ieee80211vap *vap)
{
    const ieee80211_channel *bss = vap->vap_bsschan;
    const ieee80211_channel *cur = vap->vap_ic->ic_curchan;
    // A missing channel counts as number 0, so two missing channels match. Two channel entries
    // with the same number but different width flags match as well.
    const UCHAR a = bss ? bss->chan_ieee : 0;
    const UCHAR b = cur ? cur->chan_ieee : 0;
    return a == b;
}

bool ctltx_vap_paused(const ieee80211vap *vap) { return (vap->vap_pause_flags & IEEE80211_VAP_PAUSED) != 0; }

// Called before the frame is sent or queued, so a queued frame counts as activity too. One clock
// reading serves both marks, which keeps them equal.
void ctltx_stamp(ieee80211vap *vap)
{
    const ULONGLONG now = OS_GET_UPTIME_MS();
    std::atomic_ref<ULONGLONG>(vap->vap_last_mgmt_tx).store(now);
    ieee80211_vap_note_ps_activity(vap, now);
}

// A transmit buffer of len bytes starting at the buffer's start.
wbuf *ctltx_alloc(ieee80211com *ic, ULONG len)
{
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX, 0);
    if (!frame)
        return nullptr;
    if (wbuf_set_pktlen(frame, len) != 0) {
        // The buffer is released here, so a null result leaves the caller nothing to clean up.
        wbuf_free(frame);
        return nullptr;
    }
    // The PS-Poll, BlockAckReq and CTS senders write only some of the header bytes and rely on the
    // rest, such as BlockAckReq's duration, being zero.
    std::memset(wbuf_header(frame), 0, len);
    return frame;
}

} // namespace

int ieee80211_send_nulldata(ieee80211_node *ni, int pwrmgt)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    ieee80211com *ic = vap->vap_ic;
    // Off the channel nothing is sent and the result is still 0, so a caller cannot take 0 as
    // proof of transmission.
    if (!ctltx_on_bss_channel(vap))
        return 0;
    wbuf *frame = ctltx_alloc(ic, CTLTX_NULL_LEN);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    UCHAR *wh = wbuf_header(frame);
    ieee80211_send_setup(vap, ni, wh, IEEE80211_FC0_NULLDATA, vap->vap_myaddr, ni->macaddr, ni->bssid);
    // Other modes ignore pwrmgt in the frame itself, though the callback below still receives it.
    if (pwrmgt && ctltx_sta_or_adhoc(vap)) {
        wh[1] |= IEEE80211_FC1_PWR_MGT;
        wbuf_set_pwrsav(frame);
    }
    // The port's voice-call watch learns of every null frame and its power
    // management flag.
    if (auto sent = reinterpret_cast<ieee80211_ccx_null_sent_fn>(ieee80211_ccx_slot(vap, IEEE80211_CCX_SLOT_NULL_SENT)))
        sent(vap->vap_tsp_arg, pwrmgt ? 1 : 0);
    wbuf_set_node(frame, nullptr);
    ctltx_stamp(vap);
    // In multichannel mode a paused vap's null frame is still sent directly. The QoS null and
    // PS-Poll senders have no such exception.
    if (!ctltx_vap_paused(vap) || ieee80211_resmgr_is_multichan_mode(ic->ic_resmgr))
        return ieee80211_send_mgmt(vap, ni, frame, ctltx_sta_or_adhoc(vap) ? 1 : 0);
    ieee80211_node_saveq_queue(ni, frame, 0);
    return 0;
}

// Fills a buffer the caller supplies, which must have room for 26 bytes. Whatever its header held
// before is wiped.
void ieee80211_prepare_qosnulldata(ieee80211_node *ni, wbuf *frame, ULONG ac)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap || !frame || !wbuf_header(frame))
        return;
    static const UCHAR ac_tid[4] = {0, 1, 5, 6};
    // Keeps the table index in range: ac 6 becomes 2 and selects TID 5.
    ac &= 3;
    UCHAR *wh = wbuf_header(frame);
    std::memset(wh, 0, CTLTX_QOSNULL_LEN);
    ieee80211_send_setup(vap, ni, wh, IEEE80211_FC0_QOS_NULL, vap->vap_myaddr, ni->macaddr, ni->bssid);
    UCHAR qos = ac_tid[ac];
    // Bit 4 marks the end of a service period only in frames from an access point. For an access
    // point, ac 3 gives 0x16, or 0x36 with the no-ack policy.
    if (!ctltx_sta_or_adhoc(vap))
        qos |= CTLTX_EOSP;
    if (vap->vap_ic->ic_wme.wme_chan_params[ac].noackpolicy)
        qos |= CTLTX_NOACK;
    wh[24] = qos;
    wh[25] = 0;
    // The power management bit follows the vap's present state, not an argument as in
    // ieee80211_send_nulldata. It has to be set after ieee80211_send_setup has written the header.
    if (__atomic_load_n(&vap->vap_txsuspended, __ATOMIC_ACQUIRE) || ieee80211_vap_is_sleeping(vap))
        wh[1] |= IEEE80211_FC1_PWR_MGT;
}

int ieee80211_send_qosnulldata(ieee80211_node *ni, ULONG ac)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    if (!ctltx_on_bss_channel(vap))
        return 0;
    wbuf *frame = ctltx_alloc(vap->vap_ic, CTLTX_QOSNULL_LEN);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    ieee80211_prepare_qosnulldata(ni, frame, ac);
    ctltx_stamp(vap);
    if (ctltx_vap_paused(vap)) {
        ieee80211_node_saveq_queue(ni, frame, 0);
        return 0;
    }
    return ieee80211_send_mgmt(vap, ni, frame, 1);
}

int ieee80211_send_pspoll(ieee80211_node *ni)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    wbuf *frame = ctltx_alloc(vap->vap_ic, CTLTX_PSPOLL_LEN);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    UCHAR *wh = wbuf_header(frame);
    wh[0] = IEEE80211_FC0_PS_POLL;
    wh[1] = IEEE80211_FC1_PWR_MGT;
    // In a PS-Poll the duration field carries the association ID with its flag bits set.
    ctltx_put16(wh + 2, static_cast<USHORT>(ni->associd | IEEE80211_AID_FLAGS));
    std::memcpy(wh + 4, ni->bssid, 6);
    std::memcpy(wh + 10, vap->vap_myaddr, 6);
    wbuf_set_pwrsav(frame);
    ctltx_stamp(vap);
    if (ctltx_vap_paused(vap)) {
        ieee80211_node_saveq_queue(ni, frame, 0);
        return 0;
    }
    return ieee80211_send_mgmt(vap, ni, frame, 1);
}

int ieee80211_send_bar(ieee80211_node *ni, ULONG tid, ULONG ssn)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    wbuf *frame = ctltx_alloc(vap->vap_ic, CTLTX_BAR_LEN);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    UCHAR *wh = wbuf_header(frame);
    wh[0] = IEEE80211_FC0_BAR;
    std::memcpy(wh + 4, ni->macaddr, 6);
    std::memcpy(wh + 10, vap->vap_myaddr, 6);
    // The TID sits in bits 12 to 15 and 0x0004 asks for a compressed bitmap: TID 5 gives 0x5004.
    ctltx_put16(wh + 16, static_cast<USHORT>(((tid & 0xF) << 12) | 0x0004));
    // The low four bits are the fragment number, left at 0: ssn 0x123 becomes 0x1230, and 0x1000
    // wraps to 0.
    ctltx_put16(wh + 18, static_cast<USHORT>((ssn & 0xFFF) << 4));
    wbuf_set_priority(frame, static_cast<UCHAR>(tid & 0xF));
    return ieee80211_send_mgmt(vap, ni, frame, 0);
}

int ieee80211_send_cts(ieee80211_node *ni, int flag)
{
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    if (!vap)
        return IEEE80211_MGMT_E_INVAL;
    wbuf *frame = ctltx_alloc(vap->vap_ic, CTLTX_CTS_LEN);
    if (!frame)
        return IEEE80211_MGMT_E_NOBUF;
    UCHAR *wh = wbuf_header(frame);
    wh[0] = IEEE80211_FC0_CTS;
    std::memcpy(wh + 4, ni->macaddr, 6);
    // The mark lives in the buffer's flags and does not change the frame's bytes.
    if (flag == 1)
        frame->flags |= WBUF_FLAG_CTS_MARK;
    return ieee80211_send_mgmt(vap, ni, frame, 1);
}

// The lower MAC keeps one CF-End frame and sends it itself after a received
// aggregate: it asks for it once, at transmit set-up.
wbuf *ieee80211_alloc_cfend(ieee80211com *ic)
{
    if (!ic)
        return nullptr;
    wbuf *frame = wbuf_alloc(nullptr, ic->ic_osdev, WBUF_TX_10, CTLTX_CFEND_LEN);
    if (!frame)
        return nullptr;
    UCHAR *p = wbuf_put(frame, CTLTX_CFEND_LEN);
    if (!p) {
        wbuf_free(frame);
        return nullptr;
    }
    std::memset(p, 0, CTLTX_CFEND_LEN);
    p[0] = IEEE80211_FC0_CF_END;
    // A broadcast receiver address, so that every station in range ends its channel reservation.
    std::memset(p + 4, 0xFF, 6);
    // No vap is involved here, so the device's own address stands as the transmitter.
    std::memcpy(p + 10, ic->ic_hwaddr, 6);
    return frame;
}
