// The glue's transmit path: data frames from the vap send and management
// frames from MLME get their transmit control record, are copied once into
// a USB transmit buffer and handed to the lower MAC. Action frames whose
// sender waits for the firmware's verdict stay tracked until it comes.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_complete.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_proto.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_action.h"
#include "umac/ieee80211_amsdu.h"
#include "umac/wyn_glue.h"
#include "umac/wyn_glue_node.h"
#include "umac/wyn_glue_vap.h"

// A management frame tracked until the firmware's event for it.
struct wyn_tracked_mgmt {
    wbuf *frame;
    wyn_action_complete_fn callback;
    PVOID arg;
    UCHAR deleted;
    wyn_tracked_mgmt *next;
};

namespace {

// A USB transmit buffer holds 2500 bytes, the first 100 of them headroom
// for the lower MAC's header: a frame may use the rest.
constexpr ULONG USB_TX_LEN = 2500 - WBUF_USB_HEADROOM;
constexpr ULONG TRACKED_MAX = 6;
constexpr ULONG FCS_LEN = 4;
constexpr int ADDBA_BUFSIZE = 64;

// wyn_tx_control.flags
constexpr USHORT TXF_DATA = 0x1;
constexpr USHORT TXF_GROUP = 0x2;
constexpr USHORT TXF_LOWRATE = 0x4;
constexpr USHORT TXF_BIT3 = 0x8;
constexpr USHORT TXF_BIT4 = 0x10;
constexpr USHORT TXF_SHPREAMBLE = 0x40;
// wyn_tx_control.kind_flags
constexpr ULONG TXK_FRAG = 0x1;
constexpr ULONG TXK_BIT1 = 0x2;
constexpr ULONG TXK_QOS = 0x4;
constexpr ULONG TXK_PS_STA = 0x8;
constexpr ULONG TXK_HT_UCAST = 0x10;
constexpr ULONG TXK_UAPSD = 0x40;
constexpr ULONG TXK_ACTION56 = 0x80;
// wyn_tx_control.protect
constexpr ULONG PROT_NOACK = 0x2;
constexpr ULONG PROT_RTS = 0x4;
constexpr ULONG PROT_CTS = 0x8;
constexpr ULONG PROT_FLAG100 = 0x400;
constexpr ULONG PROT_SOUND = 0x800;
constexpr ULONG PROT_SOUND_BF = 0x1000;
constexpr ULONG PROT_CAL = 0x2000;
constexpr ULONG PROT_LDPC = 0x10000;
// Buffer flags of the MAC layers.
constexpr ULONG WBUF_F_UAPSD_MARK = 0x80;
constexpr ULONG WBUF_F_FLAG100 = 0x100;
constexpr ULONG WBUF_F_UAPSD = 0x1000;
// Buffer-kind byte of a management copy.
constexpr ULONG COPY_KIND_MGMT = 1;

constexpr ULONG VAPF_NO_KEY = IEEE80211_VAPF_1000;
constexpr ULONG IC_F_SHPREAMBLE = 0x40000;
constexpr ULONG IC_F_NO_SHPREAMBLE = 0x200000;

// Frame kinds and their row: frame-kind bit 1, frame flags 0x10, 0x8 and
// 0x1, frame-kind bit 2, frame flag 0x4, kind value, access category, use
// the node rate byte, use the vap management rate.
enum : int {
    KIND_MGMT = 0, KIND_BEACON, KIND_PROBE_RESP, KIND_PROBE_REQ, KIND_ATIM,
    KIND_CTL, KIND_PSPOLL, KIND_BAR, KIND_DATA, KIND_NULL, KIND_QOS,
    KIND_COUNT
};
const UCHAR g_kind_table[KIND_COUNT][10] = {
    {0, 0, 0, 0, 0, 1, KIND_MGMT, 3, 0, 1},
    {0, 0, 0, 0, 0, 1, KIND_BEACON, 3, 0, 1},
    {0, 0, 0, 0, 0, 1, KIND_PROBE_RESP, 3, 0, 1},
    {0, 0, 0, 0, 0, 1, KIND_PROBE_REQ, 3, 0, 1},
    {0, 0, 0, 0, 0, 1, KIND_ATIM, 3, 0, 1},
    {0, 0, 0, 0, 0, 1, KIND_CTL, 3, 0, 0},
    {0, 0, 0, 0, 0, 1, KIND_PSPOLL, 3, 0, 0},
    {0, 0, 0, 0, 0, 1, KIND_BAR, 3, 0, 0},
    {0, 0, 0, 1, 0, 0, KIND_DATA, 0, 0, 0},
    {0, 0, 0, 1, 0, 0, KIND_NULL, 0, 0, 0},
    {0, 0, 0, 1, 1, 0, KIND_QOS, 0, 0, 0},
};

int frame_kind(const UCHAR *hdr)
{
    const UCHAR sub = hdr[0] & 0xF0;
    switch (hdr[0] & 0x0C) {
    case 0x00:
        return sub == 0x80 ? KIND_BEACON : sub == 0x50 ? KIND_PROBE_RESP : sub == 0x40 ? KIND_PROBE_REQ
               : sub == 0x90 ? KIND_ATIM : KIND_MGMT;
    case 0x04: return sub == 0xA0 ? KIND_PSPOLL : sub == 0x80 ? KIND_BAR : KIND_CTL;
    case 0x08: return sub == 0x40 ? KIND_NULL : (sub & 0x80) ? KIND_QOS : KIND_DATA;
    default: return -1;
    }
}

// Key type the lower MAC knows by cipher index.
ULONG key_type_of(ULONG cipher)
{
    static const UCHAR types[IEEE80211_CIPHER_MAX] = {1, 3, 2, 2, 4, 1, 0, 0};
    return cipher < IEEE80211_CIPHER_MAX ? types[cipher] : 0;
}

wyn_hw_device *dev_of(ieee80211com *ic) { return reinterpret_cast<wyn_hw_device *>(ic); }
MP_ADAPTER *adapter_of(wyn_hw_device *dev) { return dev->os_block ? dev->os_block->Adapter : nullptr; }

void complete_with(wbuf *frame, bool failed)
{
    wbuf_set_node(frame, nullptr);
    if (failed)
        frame->status |= WBUF_STATUS_FAILED;
    wbuf_complete(frame);
}

// Completes frame and every fragment after it as failed.
void fail_chain(wbuf *frame)
{
    while (frame) {
        wbuf *next = frame->next;
        frame->next = nullptr;
        complete_with(frame, true);
        frame = next;
    }
}

// A data frame of the node whose failure is certain ends through the
// upper MAC's completion, with a reference of its own on the node (the
// send's reference stays the caller's).
void fail_data(ieee80211_node *ni, wbuf *frame)
{
    const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
    wbuf_set_node(frame, ieee80211_ref_node(ni));
    wyn_glue_tx_outcome(frame, &failed);
}

void fail_data_chain(ieee80211_node *ni, wbuf *frame)
{
    while (frame) {
        wbuf *next = frame->next;
        frame->next = nullptr;
        fail_data(ni, frame);
        frame = next;
    }
}

ULONG vap_if_id(ieee80211vap *vap) { return reinterpret_cast<wyn_vap *>(vap)->wv_if_id; }

// A USB transmit buffer holding len bytes of frame, or null.
wbuf *usb_copy(wyn_hw_device *dev, wbuf *frame, ULONG len)
{
    wbuf *copy = wbuf_alloc(adapter_of(dev), dev->os_block, WBUF_COPY, len);
    if (!copy) {
        DbgPrint("%s: wbuf_alloc WBUF_USB_TX null\n", __func__);
        return nullptr;
    }
    // A pooled buffer may come back with the node word of an earlier use.
    wbuf_set_node(copy, nullptr);
    // The buffer comes with its packet length set to len.
    if (wbuf_copydata(frame, 0, len, wbuf_header(copy)) != len) {
        wbuf_free(copy);
        return nullptr;
    }
    copy->tid = frame->tid;
    copy->mac_word = frame->mac_word;
    return copy;
}

// A tracked frame waits without a reference on its node: a node freed
// meanwhile marks its entries deleted (under the list lock) and leaves
// their frames without it. Called with the list lock held as the entry
// leaves the list: a node still alive gets a reference for the frame's
// completion; one already on its way out (no reference left, its free
// waiting for this lock) is not touched again.
void take_entry_node(wyn_tracked_mgmt *e)
{
    ieee80211_node *ni = e->frame ? wbuf_get_node(e->frame) : nullptr;
    if (!ni)
        return;
    LONG refs = __atomic_load_n(&ni->refcount, __ATOMIC_ACQUIRE);
    while (!e->deleted && refs > 0 &&
           !__atomic_compare_exchange_n(&ni->refcount, &refs, refs + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    if (e->deleted || refs <= 0)
        wbuf_set_node(e->frame, nullptr);
}

wyn_tracked_mgmt *take_all_tracked(wyn_hw_device *dev)
{
    NdisAcquireSpinLock(&dev->mgmt_lock);
    wyn_tracked_mgmt *all = dev->mgmt_head;
    dev->mgmt_head = dev->mgmt_tail = nullptr;
    for (wyn_tracked_mgmt *e = all; e; e = e->next)
        take_entry_node(e);
    NdisReleaseSpinLock(&dev->mgmt_lock);
    return all;
}

// A tracked frame that kept its node ends through the upper MAC's
// completion, which tells the vap's listeners the status.
void end_frame(wbuf *frame, bool failed)
{
    if (!wbuf_get_node(frame)) {
        complete_with(frame, failed);
        return;
    }
    const ieee80211_tx_status st{failed ? IEEE80211_TX_STATUS_FAILED : 0u, 0};
    wyn_glue_tx_outcome(frame, &st);
}

// Ends a tracked entry that no event will end: its sender learns the frame failed.
void end_tracked(wyn_tracked_mgmt *e)
{
    if (!e->deleted && e->callback)
        e->callback(e->arg, e->frame, -1);
    if (e->frame)
        end_frame(e->frame, true);
    OS_MEM_FREE(e);
}

// Appends an entry for frame at the tail; the entry, or null without memory.
wyn_tracked_mgmt *track(wyn_hw_device *dev, wbuf *frame, wyn_action_complete_fn callback, PVOID arg)
{
    auto *e = static_cast<wyn_tracked_mgmt *>(OS_MEM_ALLOC(dev->os_block, sizeof(wyn_tracked_mgmt), 0));
    if (!e)
        return nullptr;
    *e = wyn_tracked_mgmt{frame, callback, arg, 0, nullptr};
    NdisAcquireSpinLock(&dev->mgmt_lock);
    if (dev->mgmt_tail)
        dev->mgmt_tail->next = e;
    else
        dev->mgmt_head = e;
    dev->mgmt_tail = e;
    NdisReleaseSpinLock(&dev->mgmt_lock);
    return e;
}

// Prepares each frame of an encapsulated chain, copies it into a USB
// transmit buffer and hands the copy to the lower MAC.
int send_chain(ieee80211com *ic, ieee80211_node *ni, wbuf *frame)
{
    wyn_hw_device *dev = dev_of(ic);
    wyn_dev_node *an = wyn_node_of(ni)->wn_handle;
    MP_ADAPTER *adapter = adapter_of(dev);
    int status = 0;
    for (wbuf *cur = frame; cur;) {
        wbuf *next = cur->next;
        wyn_tx_control c;
        if (wyn_tx_prepare(ic, cur, next ? wbuf_get_pktlen(next) : 0, &c) != 0 ||
            wbuf_get_pktlen(cur) > USB_TX_LEN) {
            fail_data_chain(ni, cur);
            status = static_cast<int>(STATUS_UNSUCCESSFUL);
            break;
        }
        // Taken after the preparation: the cipher header it put in front
        // of the body is part of what goes on the air.
        const ULONG len = wbuf_get_pktlen(cur);
        c.an = an;
        wbuf *copy = usb_copy(dev, cur, len);
        cur->next = nullptr;
        if (!copy) {
            // Dropped for want of a buffer: the sender hears it failed.
            fail_data(ni, cur);
            wyn_complete_sends(adapter, 0);
            cur = next;
            continue;
        }
        // The copy carries a reference of its own on the node, which its
        // transmit completion gives back (every road that drops the copy
        // ends there too): the completion counts the frame in the node's
        // vap. The frame's own reference ends with the send.
        // The lower MAC owns the copy from here, whatever it answers.
        wbuf_set_node(copy, ieee80211_ref_node(ni));
        if (dev->sc_ops->htc_tx_start(dev->sc_dev, copy, &c) != 0) {
            cur->next = next;
            fail_data_chain(ni, cur);
            status = static_cast<int>(STATUS_UNSUCCESSFUL);
            break;
        }
        // Handed over: the operating system has its buffer back at once;
        // the copy's fate is its own (wyn_htc_txdone).
        complete_with(cur, false);
        wyn_complete_sends(adapter, 0);
        cur = next;
    }
    return status;
}

} // namespace

void wyn_glue_tx_outcome(wbuf *frame, const ieee80211_tx_status *status)
{
    if (frame)
        ieee80211_complete_wbuf(frame, status);
}

void wyn_complete_sends(MP_ADAPTER *adapter, ULONG atDispatch)
{
    if (adapter)
        MpCompleteQueuedSends(adapter, atDispatch ? TRUE : FALSE);
}

// ---- Transmit control record -------------------------------------------------------------------------
int wyn_tx_prepare(ieee80211com *ic, wbuf *frame, ULONG nextlen, wyn_tx_control *c)
{
    std::memset(c, 0, sizeof *c);
    ieee80211_node *ni = wbuf_get_node(frame);
    ieee80211vap *vap = ni ? ni->vap : nullptr;
    const ULONG pktlen = wbuf_get_pktlen(frame);
    if (!ni || !vap || pktlen < 10)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    const UCHAR *hdr = wbuf_header(frame);
    const int kind = frame_kind(hdr);
    if (kind < 0) {
        DbgPrint("bogus frame type 0x%x (%s)\n", hdr[0] & 0x0C, __func__);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    ULONG hdrsize = ieee80211_anyhdrsize(hdr);
    if (pktlen < hdrsize)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    const bool ctl = (hdr[0] & 0x0C) == 0x04;
    if (hdr[4] & 1)
        c->flags |= TXF_GROUP;
    if ((hdr[1] & 0x04) || (!ctl && (hdr[22] & 0x0F)))
        c->kind_flags |= TXK_FRAG;
    // A padded header holds alignment bytes that do not go on the air.
    const ULONG icFlags = ieee80211_ic_word(ic->ic_flags);
    ULONG length = (icFlags & IEEE80211_F_DATAPAD) ? pktlen - (hdrsize & 3) : pktlen;

    ULONG keyix = 0xFFFFFFFF;
    if (vap->vap_flags & VAPF_NO_KEY) {
        // no key
    } else if (hdr[1] & 0x40) {
        ieee80211_key *k = ieee80211_crypto_encap(ni, frame);
        if (!k || !k->key_cipher)
            return static_cast<int>(STATUS_UNSUCCESSFUL);
        // The encapsulation moved the header forward over the cipher header.
        hdr = wbuf_header(frame);
        const ieee80211_cipher *cip = k->key_cipher;
        hdrsize += cip->header_len;
        length += cip->header_len + cip->trailer_len;
        const bool frag = (c->kind_flags & TXK_FRAG) != 0;
        if (!(k->key_flags & IEEE80211_KEY_SWMIC) && !(frag && cip->cipher_index == IEEE80211_CIPHER_TKIP))
            length += cip->mic_len;
        c->keytype = key_type_of(cip->cipher_index);
        const UCHAR fc0 = hdr[0];
        if ((k->key_flags & IEEE80211_KEY_MFP) && (fc0 == 0xC0 || fc0 == 0xA0 || fc0 == 0xD0)) {
            if (cip->cipher_index == IEEE80211_CIPHER_TKIP)
                length += 14;
            keyix = k->key_mgmt_index;
            c->keytype = 0;
        } else {
            keyix = k->key_index;
            // The CCMP encapsulation sealed a robust management frame to a
            // peer with management-frame protection in software (unless the
            // hardware handles such frames): the engine must not encrypt it
            // a second time.
            const bool robust = fc0 == 0xC0 || fc0 == 0xA0 || fc0 == 0xD0;
            if (robust && cip->cipher_index == IEEE80211_CIPHER_AES_CCM && ieee80211_is_pmf_enabled(vap, ni) &&
                !(ic->ic_get_mfp_mode && ic->ic_get_mfp_mode(ic) == 2))
                c->keytype = 0;
        }
    } else if (ni->ucast_key.key_cipher && ni->ucast_key.key_cipher->cipher_index == IEEE80211_CIPHER_NONE) {
        keyix = ni->ucast_key.key_index == 0xFFFF ? 0xFFFFFFFF : ni->ucast_key.key_index;
    }
    c->frmlen = static_cast<USHORT>(length + FCS_LEN);
    c->keyix = keyix;
    c->txpower = ni->target_param;
    c->nextfraglen = static_cast<USHORT>(nextlen);
    if ((icFlags & IC_F_SHPREAMBLE) && !(icFlags & IC_F_NO_SHPREAMBLE) &&
        (__atomic_load_n(&ni->capinfo, __ATOMIC_RELAXED) & IEEE80211_CAPINFO_SHORT_PREAMBLE))
        c->flags |= TXF_SHPREAMBLE;

    const UCHAR *row = g_kind_table[kind];
    ULONG prot = 0;
    if (row[0]) c->kind_flags |= TXK_BIT1;
    if (row[1]) c->flags |= TXF_BIT4;
    if (row[2]) c->flags |= TXF_BIT3;
    if (row[3]) c->flags |= TXF_DATA;
    if (row[4]) c->kind_flags |= TXK_QOS;
    if (row[5]) c->flags |= TXF_LOWRATE;
    c->kind = row[6];
    ULONG ac = row[7];
    const ULONG body = hdrsize;
    if ((hdr[0] & 0x0C) == 0x00 && (hdr[0] & 0xF0) == 0xD0 && pktlen > body + 1 &&
        (hdr[body + 1] == 5 || hdr[body + 1] == 6))
        c->kind_flags |= TXK_ACTION56;
    if (kind == KIND_DATA || kind == KIND_QOS) {
        if (frame->flags & WBUF_FLAG_EAPOL)
            c->flags |= TXF_LOWRATE;
        if (c->flags & TXF_GROUP)
            c->mcast_rate = vap->vap_mcast_rate;
        if (kind == KIND_QOS) {
            ac = wbuf_get_ac(frame);
            if (ic->ic_wme.wme_chan_params[ac].noackpolicy)
                prot |= PROT_NOACK;
            if (hdr[1] & 0x80) {
                // The HT control field follows the QoS control field.
                const ULONG htc = (hdr[1] & 0x03) == 0x03 ? 32 : 26;
                if (pktlen >= htc + 4) {
                    const UCHAR b2 = hdr[htc + 2];
                    if (b2 == 0xC0 || b2 == 0x80 || (b2 & 3) == 3) {
                        prot |= ((ic->ic_txbf_caps & 0x4) && (ni->txbf_caps & 0x2)) ? PROT_SOUND_BF : PROT_SOUND;
                        prot |= ((ni->txbf_caps >> 27) & 3) << 14;
                    }
                    if (b2 & 3)
                        prot |= PROT_CAL;
                }
            }
        } else {
            frame->tid = 0;
        }
        if ((ic->ic_htcap & 0x1) && (ni->htcap & 0x1))
            prot |= PROT_LDPC;
        if (!(c->flags & (TXF_GROUP | TXF_LOWRATE)) && (wlan_node_flags(ni) & IEEE80211_NODE_HT))
            c->kind_flags |= TXK_HT_UCAST;
    }
    if (c->flags & TXF_LOWRATE) {
        if (row[9] && wyn_vap_mgmt_rate(vap))
            c->rate_hint = wyn_vap_mgmt_rate(vap);
    }
    wyn_hw_device *dev = dev_of(ic);
    c->qnum = static_cast<ULONG>(dev->txq_map[ac & 3]);
    if (frame->flags & WBUF_F_UAPSD) {
        c->kind_flags |= TXK_UAPSD;
        c->qnum = static_cast<ULONG>(dev->txq_type4);
    }
    c->if_id = vap_if_id(vap);
    if (vap->vap_ps_sta)
        c->kind_flags |= TXK_PS_STA;
    if (c->flags & TXF_GROUP)
        prot |= PROT_NOACK;
    else if (c->frmlen > __atomic_load_n(&vap->vap_rts_threshold, __ATOMIC_RELAXED) || vap->vap_protmode == 2)
        prot |= PROT_RTS;
    else if (vap->vap_protmode == 1)
        prot |= PROT_CTS;
    if (frame->flags & WBUF_F_FLAG100)
        prot |= PROT_FLAG100;
    c->protect |= prot;
    // A node the firmware keeps no slot for (a station's own bss node, which
    // carries its probe requests while it is not connected) goes out under
    // slot 0: "no index" would make the lower MAC drop the frame unreported.
    const UCHAR tgt = wyn_find_tgt_node_index(ni);
    c->tgt_node_index = tgt == WYN_TGT_NODE_NONE ? 0 : tgt;
    return 0;
}

// ---- Data frames -----------------------------------------------------------------------------------------
int wyn_tx_send(wbuf *frame)
{
    if (!frame)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    ieee80211_node *ni = wbuf_get_node(frame);
    if (!ni || !ni->ic || !ni->vap) {
        // Nothing can send it, nothing holds a node for it.
        wbuf_set_node(frame, nullptr);
        fail_chain(frame);
        if (ni)
            ieee80211_free_node(ni);
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    }
    ieee80211com *ic = ni->ic;
    ieee80211vap *vap = ni->vap;
    wyn_hw_device *dev = dev_of(ic);
    wyn_dev_node *an = wyn_node_of(ni)->wn_handle;
    const ULONG ac = wbuf_get_ac(frame);

    if ((wlan_node_flags(ni) & IEEE80211_NODE_UAPSD_SLEEP) && ni->uapsd_delivery[ac]) {
        frame->flags |= WBUF_F_UAPSD | WBUF_F_UAPSD_MARK;
        InterlockedIncrement(&ni->uapsd_frames);
        const bool all = ni->uapsd_delivery[0] && ni->uapsd_delivery[1] && ni->uapsd_delivery[2] &&
                         ni->uapsd_delivery[3];
        if (all && vap->vap_set_tim)
            vap->vap_set_tim(ni, 1);
    }

    // Staging that keeps the frame has completed it, its node reference with it.
    if (ieee80211_node_is_ht(ni) && an && dev->sc_ops->node_amsdu_enabled(an, frame->tid) &&
        !wyn_amsdu_send(ni, &wyn_node_of(ni)->wn_amsdu, frame, ac))
        return 0;

    // The encapsulation completes a frame it drops, the node's reference with it.
    frame = ieee80211_encap(ni, frame);
    if (!frame)
        return static_cast<int>(STATUS_UNSUCCESSFUL);

    if (ieee80211_node_is_ht(ni) && ic->ic_tx_option == 0 && an) {
        const UCHAR tid = static_cast<UCHAR>(frame->tid & 7);
        if (!ni->uapsd_delivery[ieee80211_tid_to_ac(tid)] && dev->sc_ops->aggr_check(an, tid) &&
            !(frame->flags & WBUF_FLAG_EAPOL) && !(wlan_node_flags(ni) & IEEE80211_NODE_PWR_MGT)) {
            ieee80211_action_req req{};
            req.category = IEEE80211_ACTION_CAT_BA;
            req.action = IEEE80211_ACTION_BA_ADDBA_REQUEST;
            req.arg1 = tid;
            req.arg2 = ADDBA_BUFSIZE;
            ieee80211_send_action(ni, &req, 0);
        }
    }

    const int status = send_chain(ic, ni, frame);
    ieee80211_free_node(ni);
    return status;
}

// A finished A-MSDU leaves as one frame of the node.
void wyn_amsdu_tx_out(ieee80211com *ic, ieee80211_node *ni, wbuf *amsdu)
{
    wbuf_set_node(amsdu, ieee80211_ref_node(ni));
    amsdu = ieee80211_encap(ni, amsdu);
    bool sent = false;
    if (!amsdu) {
        DbgPrint("%s[%d] : ERROR: ieee80211_encap ret NULL\n", __func__, __LINE__);
    } else {
        sent = send_chain(ic, ni, amsdu) == 0;
        ieee80211_free_node(ni);
    }
    // The subframes were completed when they were staged: when the
    // aggregate does not leave, their completions still go to the operating
    // system.
    if (!sent)
        wyn_complete_sends(adapter_of(dev_of(ic)), 0);
}

// Marks the tracked frames of a node being freed: their events still end them.
void wyn_glue_mark_node_actions_deleted(wyn_hw_device *dev, ieee80211_node *ni)
{
    if (!dev || !ni)
        return;
    NdisAcquireSpinLock(&dev->mgmt_lock);
    for (wyn_tracked_mgmt *e = dev->mgmt_head; e; e = e->next)
        if (e->frame && wbuf_get_node(e->frame) == ni) {
            e->deleted = 1;
            wbuf_set_node(e->frame, nullptr);
            DbgPrint("====== Remove queued action frames ni %p, wbuf %p\n", static_cast<void *>(ni),
                     static_cast<void *>(e->frame));
        }
    NdisReleaseSpinLock(&dev->mgmt_lock);
}

// ---- Management frames ------------------------------------------------------------------------------------
int wyn_tx_mgt_send(ieee80211com *ic, wbuf *frame)
{
    if (!frame)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    wyn_hw_device *dev = dev_of(ic);
    MP_ADAPTER *adapter = adapter_of(dev);
    ieee80211_node *ni = wbuf_get_node(frame);
    const ieee80211_tx_status failed{IEEE80211_TX_STATUS_FAILED, 0};
    wyn_tx_control c;
    int status = wyn_tx_prepare(ic, frame, 0, &c);
    const ULONG len = wbuf_get_pktlen(frame);
    if (status == 0 && len > USB_TX_LEN)
        status = static_cast<int>(STATUS_UNSUCCESSFUL);
    if (status != 0) {
        wyn_glue_tx_outcome(frame, &failed);
        return status;
    }
    c.an = ni ? wyn_node_of(ni)->wn_handle : nullptr;
    wbuf *copy = usb_copy(dev, frame, len);
    if (!copy) {
        wyn_glue_tx_outcome(frame, &failed);
        wyn_complete_sends(adapter, 0);
        return 0;
    }
    copy->mac_word = COPY_KIND_MGMT;
    if (ic->ic_get_mfp_mode && ic->ic_get_mfp_mode(ic) == 1)
        c.keytype = 0;

    // The firmware reports action frames and null frames with the PM bit:
    // power save waits for the access point's acknowledgement.
    const UCHAR *wh = wbuf_header(frame);
    const bool psNull = len >= 24 && wh[0] == 0x48 && (wh[1] & 0x10);
    wyn_tracked_mgmt *tracked = nullptr;
    if (ni) {
        wyn_tracked_mgmt *evicted = nullptr;
        NdisAcquireSpinLock(&dev->mgmt_lock);
        ULONG n = 0;
        for (wyn_tracked_mgmt *e = dev->mgmt_head; e; e = e->next)
            ++n;
        if (n >= TRACKED_MAX && dev->mgmt_head) {
            evicted = dev->mgmt_head;
            dev->mgmt_head = evicted->next;
            if (!dev->mgmt_head)
                dev->mgmt_tail = nullptr;
            take_entry_node(evicted);
        }
        NdisReleaseSpinLock(&dev->mgmt_lock);
        if (evicted)
            end_tracked(evicted);
        // An entry that cannot be had leaves the frame untracked.
        if (ni->vap && ni->vap->vap_os_events && (wh[0] == 0xD0 || psNull) && dev->os_block)
            tracked = track(dev, frame, nullptr, nullptr);
    }
    bool ringed = false;
    if (!tracked && adapter) {
        // A full ring completes the frame itself.
        if (MpTxMgtQueueAdd(adapter, frame) != NDIS_STATUS_SUCCESS) {
            wbuf_free(copy);
            return static_cast<int>(STATUS_UNSUCCESSFUL);
        }
        ringed = true;
        // The transfer that carries the copy reports the parked frame.
        copy->src_frame = frame;
    }
    // A tracked frame waits for its event (or its eviction or the halt),
    // which ends it through the upper MAC's completion while its node
    // lives: the vap's transmit-event listeners (smart power save's
    // announcement, power save's null frame) and the frame's own handler
    // hear how it went. It gives its node reference back once handed over:
    // a report that never comes must not keep the node, and the vap with
    // it, until the halt. The event may end the frame before the call
    // returns.
    status = dev->sc_ops->htc_tx_start(dev->sc_dev, copy, &c);
    if (status == 0) {
        if (tracked) {
            ieee80211_free_node(ni);
        } else if (!ringed) {
            // Nothing will report it: it is done once handed over.
            const ieee80211_tx_status sent{0, 0};
            wyn_glue_tx_outcome(frame, &sent);
        }
        return 0;
    }
    // The lower MAC took the copy; the frame is ended here exactly once.
    bool mine = true;
    if (tracked) {
        mine = false;
        NdisAcquireSpinLock(&dev->mgmt_lock);
        wyn_tracked_mgmt **link = &dev->mgmt_head;
        wyn_tracked_mgmt *prev = nullptr;
        for (; *link; prev = *link, link = &(*link)->next) {
            if (*link == tracked) {
                *link = tracked->next;
                if (dev->mgmt_tail == tracked)
                    dev->mgmt_tail = prev;
                mine = true;
                break;
            }
        }
        NdisReleaseSpinLock(&dev->mgmt_lock);
        if (mine)
            OS_MEM_FREE(tracked);
    }
    if (ringed)
        MpTxMgtQueueRemove(adapter, frame);
    if (mine)
        wyn_glue_tx_outcome(frame, &failed);
    return status;
}

// ---- Tracked action frames ---------------------------------------------------------------------------------
void wyn_action_tx_event(wyn_hw_device *dev, int status)
{
    if (!dev)
        return;
    NdisAcquireSpinLock(&dev->mgmt_lock);
    wyn_tracked_mgmt *e = dev->mgmt_head;
    if (e) {
        dev->mgmt_head = e->next;
        if (!dev->mgmt_head)
            dev->mgmt_tail = nullptr;
        take_entry_node(e);
    }
    NdisReleaseSpinLock(&dev->mgmt_lock);
    if (!e)
        return;
    if (e->deleted)
        DbgPrint("### action frame %p marked as deleted\n", static_cast<void *>(e->frame));
    else if (e->callback)
        e->callback(e->arg, e->frame, status);
    if (e->frame)
        end_frame(e->frame, status != 0);
    OS_MEM_FREE(e);
    DbgPrint("### %s (%d) : Action TX EVENT DONE...\n", __func__, status);
}

int wyn_glue_track_action(wyn_hw_device *dev, wbuf *frame, wyn_action_complete_fn callback, PVOID arg)
{
    if (!dev || !dev->os_block || !frame)
        return STATUS_INVALID_PARAMETER;
    return track(dev, frame, callback, arg) ? 0 : STATUS_INSUFFICIENT_RESOURCES;
}

void wyn_glue_mark_action_deleted(wyn_hw_device *dev, wbuf *frame)
{
    if (!dev)
        return;
    NdisAcquireSpinLock(&dev->mgmt_lock);
    for (wyn_tracked_mgmt *e = dev->mgmt_head; e; e = e->next)
        if (e->frame == frame)
            e->deleted = 1;
    NdisReleaseSpinLock(&dev->mgmt_lock);
}

void wyn_glue_free_tracked(wyn_hw_device *dev)
{
    if (!dev)
        return;
    for (wyn_tracked_mgmt *e = take_all_tracked(dev); e;) {
        wyn_tracked_mgmt *next = e->next;
        if (e->frame)
            end_frame(e->frame, true);
        OS_MEM_FREE(e);
        e = next;
    }
}
