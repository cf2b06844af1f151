// Every frame the upper MAC transmits leaves the lower MAC here: a target
// header goes in front, the endpoint is chosen by frame kind and access
// category, and HTC owns the frame from the send on (it frees it once the
// bytes are in a USB transfer). Frames that cannot be sent are freed here,
// so the caller gives up the buffer in every case.
#include "lmac/wyn_htc_tx.h"
#include <cstring>
#include "htc/htc/htc.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

void put32be(UCHAR *p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v >> 24);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 8);
    p[3] = static_cast<UCHAR>(v);
}

ULONG iv_len(ULONG keytype)
{
    switch (keytype & 0xFF) {
    case 1:
        return 4;
    case 2:
    case 3:
        return 8;
    default:
        return 0;
    }
}

bool index_ok(const wyn_tx_control *txctl)
{
    if (txctl->tgt_vap_index >= WYN_HTC_MAX_VAP || txctl->tgt_node_index >= WYN_HTC_MAX_NODE) {
        DbgPrint("%s: VAP/Node index exceeds the HTC capability, vap/node index = %d/%d !\n", __func__,
                 txctl->tgt_vap_index, txctl->tgt_node_index);
        return false;
    }
    return true;
}

// The counters are read on other threads (the device statistics by the
// send path): each drop adds to its counter atomically.
void count(ULONG *counter)
{
    if (counter)
        __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED);
}

ULONG *headroom_counter(wyn_softc *sc, ULONG which) { return &sc->sc_dev_stats.words[which]; }

void drop(wyn_softc *sc, wbuf *frame, ULONG *counter)
{
    count(counter);
    wyn_htc_tx_free(sc, frame);
}

// A data frame dropped once its data header is on goes back through its
// endpoint's completion, as the frames HTC drops do: its sender hears the
// outcome. Without an owner there it is freed.
void drop_data(wyn_softc *sc, wbuf *frame, int ep, ULONG *counter)
{
    count(counter);
    if (!HTCReturnPkt(sc->sc_htc, frame, ep))
        wyn_htc_tx_free(sc, frame);
}

// The drop-state index and endpoint of a queue number: 0 BE, 2 VI, 3 VO,
// anything else BK.
int ac_index_of(ULONG qnum)
{
    switch (qnum) {
    case 0:
        return 0;
    case 2:
        return 2;
    case 3:
        return 3;
    default:
        return 1;
    }
}

int data_ep(wyn_softc *sc, int acidx)
{
    // sc_data_ep is held VO, VI, BE, BK.
    static const int at[4] = {2, 3, 1, 0};
    return sc->sc_data_ep[at[acidx]];
}

UCHAR tx_frame_type(const wyn_tx_control *txctl)
{
    auto *an = static_cast<wyn_dev_node *>(txctl->an);
    if (an && txctl->tidno < WYN_NUM_TID && (wyn_tid_state(&an->an_tx_tid[txctl->tidno]) & WYN_TID_AGGR_ACTIVE))
        return WYN_HTC_FRAME_AGGR;
    return WYN_HTC_FRAME_NORMAL;
}

int tx_mgmt(wyn_softc *sc, wbuf *frame, wyn_tx_control *txctl)
{
    UCHAR hdr[WYN_HTC_MGMT_HDR_LEN];
    wyn_htc_mgmt_hdr_build(txctl, hdr);
    if (!index_ok(txctl)) {
        drop(sc, frame, &sc->sc_htctx.bad_index);
        return 0;
    }
    if (wbuf_headroom(frame) < WYN_HTC_MGMT_HDR_LEN + WYN_HTC_HDR_LEN) {
        drop(sc, frame, headroom_counter(sc, WYN_DEV_STAT_MGMT_NO_HEADROOM));
        return 0;
    }
    UCHAR *p = wbuf_push_via_ops(frame, WYN_HTC_MGMT_HDR_LEN);
    if (!p) {
        drop(sc, frame, headroom_counter(sc, WYN_DEV_STAT_MGMT_NO_HEADROOM));
        return 0;
    }
    std::memcpy(p, hdr, sizeof hdr);
    HTCSendPkt(sc->sc_htc, nullptr, frame, sc->sc_mgmt_ep);
    return 0;
}

} // namespace

void wyn_htc_mgmt_hdr_build(const wyn_tx_control *txctl, UCHAR out[WYN_HTC_MGMT_HDR_LEN])
{
    std::memset(out, 0, WYN_HTC_MGMT_HDR_LEN);
    out[0] = txctl->tgt_node_index;
    out[1] = txctl->tgt_vap_index;
    out[4] = static_cast<UCHAR>(txctl->keytype);
    out[5] = static_cast<UCHAR>(txctl->keyix);
}

void wyn_htc_data_hdr_build(wyn_softc *sc, const wyn_tx_control *txctl, UCHAR frametype, UCHAR tidno,
                            UCHAR out[WYN_HTC_DATA_HDR_LEN])
{
    std::memset(out, 0, WYN_HTC_DATA_HDR_LEN);
    out[0] = frametype;
    out[1] = txctl->tgt_node_index;
    out[2] = txctl->tgt_vap_index;
    out[3] = tidno;
    auto *an = static_cast<const wyn_dev_node *>(txctl->an);
    ULONG flags = 0;
    bool rts = sc->sc_protmode == 1 || (an && an->an_prot == 2) || (txctl->protect & WYN_TXPROT_RTS);
    if (rts)
        flags |= WYN_HTC_TXF_RTS;
    else if (sc->sc_protmode == 2)
        flags |= WYN_HTC_TXF_CTS;
    if (txctl->txpower == 0)
        flags |= WYN_HTC_TXF_NOPOWER;
    if (txctl->flags & WYN_TXCTL_HDR0100)
        flags |= WYN_HTC_TXF_0100;
    put32be(out + 4, flags);
    UCHAR keytype = static_cast<UCHAR>(txctl->keytype);
    if (keytype == 3 && (txctl->kind_flags & WYN_TXK_FRAG))
        keytype = 1;
    out[8] = keytype;
    out[9] = static_cast<UCHAR>(txctl->keyix);
}

USHORT wyn_htc_ipv4_frag_word(const wbuf *frame, const wyn_tx_control *txctl)
{
    if (txctl->kind_flags & WYN_TXK_FRAG)
        return 0;
    ULONG off = ((txctl->kind_flags & WYN_TXK_QOS) ? 28 : 24) + iv_len(txctl->keytype) + 6;
    // The on-air length counts the FCS and cipher trailer; the bytes held
    // bound the reads as well.
    if (txctl->frmlen < off + 22 || frame->pkt_len < off + 22)
        return 0;
    const UCHAR *p = frame->data + off;
    if (p[0] != 0x08 || p[1] != 0x00 || (p[2] >> 4) != 4)
        return 0;
    return static_cast<USHORT>((p[8] << 8) | p[9]);
}

void wyn_htc_tx_free(wyn_softc *sc, wbuf *frame)
{
    // A data frame holds a reference on its node until its transmit
    // completion; one that ends here gives it back first.
    if (PVOID node = frame->node) {
        frame->node = nullptr;
        const wyn_dev_callbacks *cb = sc ? sc->sc_ieee_ops : nullptr;
        if (cb && cb->node_release)
            cb->node_release(node, frame);
    }
    wbuf_free(frame);
}

int wyn_htc_tx_start(wyn_softc *sc, wbuf *frame, wyn_tx_control *txctl)
{
    if (!frame)
        return 0;
    if (!sc || !txctl) {
        wyn_htc_tx_free(sc, frame);
        return 0;
    }
    if (!(txctl->flags & WYN_TXCTL_DATA))
        return tx_mgmt(sc, frame, txctl);

    // 1-2: the IPv4 fragment word and the access category.
    USHORT fragword = wyn_htc_ipv4_frag_word(frame, txctl);
    int acidx = ac_index_of(txctl->qnum);
    int ep = data_ep(sc, acidx);
    UCHAR fc0 = frame->pkt_len ? frame->data[0] : 0;

    // 3-4: the data header. It goes on before the index checks: a frame
    // they drop goes back through its endpoint like the others.
    if (wbuf_headroom(frame) < WYN_HTC_DATA_HDR_LEN + WYN_HTC_HDR_LEN) {
        drop(sc, frame, headroom_counter(sc, WYN_DEV_STAT_DATA_NO_HEADROOM));
        return 0;
    }
    UCHAR tidno = wbuf_get_tid(frame);
    UCHAR hdr[WYN_HTC_DATA_HDR_LEN];
    wyn_htc_data_hdr_build(sc, txctl, tx_frame_type(txctl), tidno, hdr);
    UCHAR *p = wbuf_push_via_ops(frame, WYN_HTC_DATA_HDR_LEN);
    if (!p) {
        drop(sc, frame, headroom_counter(sc, WYN_DEV_STAT_DATA_NO_HEADROOM));
        return 0;
    }
    if (wbuf_headroom(frame) < WYN_HTC_HDR_LEN) {
        drop(sc, frame, headroom_counter(sc, WYN_DEV_STAT_HTC_NO_HEADROOM));
        return 0;
    }
    std::memcpy(p, hdr, sizeof hdr);
    if (!index_ok(txctl)) {
        drop_data(sc, frame, ep, &sc->sc_htctx.bad_index);
        return 0;
    }
    if (tidno >= WYN_HTC_MAX_TID) {
        DbgPrint("%s: tidno exceeds the HTC capability, tidno = %d !\n", __func__, tidno);
        drop_data(sc, frame, ep, &sc->sc_htctx.bad_index);
        return 0;
    }

    // 5: parked for U-APSD delivery.
    if (txctl->kind_flags & WYN_TXK_UAPSD) {
        wyn_htc_uapsd_queue(sc, frame, txctl);
        return 0;
    }
    // 6: group frames of a vap holding frames for dozing stations.
    if ((txctl->kind_flags & WYN_TXK_CAB) && (txctl->flags & WYN_TXCTL_GROUP)) {
        ep = sc->sc_cab_ep;
        // Read and cleared by the beacon refresh on the Common thread.
        __atomic_fetch_add(&sc->sc_htctx.cab_count[txctl->if_id & 7], 1u, __ATOMIC_RELAXED);
    }

    // 7: once the ring is full at the start of a fragmented datagram, the
    // whole datagram is dropped rather than sent in part.
    bool dropped = false;
    wyn_htc_tx_state &st = sc->sc_htctx;
    if ((fragword & 0x3FFF) == 0) {
        st.frag_drop[acidx] = 0;
    } else if ((fragword & 0x3FFF) == 0x2000) {
        if (HTC_busy(sc->sc_htc, ep, WYN_HTC_FRAG_RING_LIMIT)) {
            st.frag_drop[acidx] = 1;
            dropped = true;
        } else {
            st.frag_drop[acidx] = 0;
        }
    } else if ((fragword & 0x1FFF) && st.frag_drop[acidx]) {
        dropped = true;
    }

    // 8: the data-flow feed sees every data frame but the null ones.
    UCHAR subtype = fc0 & 0xF0;
    if (subtype != 0x40 && subtype != 0xC0) {
        st.led_bytes += txctl->frmlen;
        wyn_led_report_data_flow(sc, txctl->frmlen);
    }

    // 9
    if (dropped) {
        drop_data(sc, frame, ep, &st.frag_dropped[acidx]);
        return 0;
    }
    wyn_dev_features_tx(sc, hdr, sizeof hdr, frame->data + WYN_HTC_DATA_HDR_LEN,
                        frame->pkt_len - WYN_HTC_DATA_HDR_LEN, txctl);
    wyn_htc_send_data(sc, frame, ep);
    return 0;
}

void wyn_htc_send_data(wyn_softc *sc, wbuf *frame, int ep)
{
    // HTC frees a frame for an endpoint it never connected without telling
    // anyone: such a frame ends here, its node reference with it.
    if (ep <= 0 || ep >= ENDPOINT_MAX) {
        DbgPrint("Ep %u is invalid!\n", static_cast<unsigned>(ep));
        drop(sc, frame, &sc->sc_htctx.bad_index);
        return;
    }
    HTCSendPkt(sc->sc_htc, nullptr, frame, ep);
}

// The road gives no hardware status: the record's word 0 is the outcome (0
// the target took the frame, 1 its transfer failed), then the frame's data
// header words, which its tx control record carries too.
void wyn_htc_tx_done(wyn_softc *sc, const wbuf *frame, int failed)
{
    if (!sc || !frame || frame->pkt_len < WYN_HTC_DATA_HDR_LEN)
        return;
    ULONG w[1 + WYN_HTC_DATA_HDR_LEN / 4] = {failed ? 1u : 0u};
    const UCHAR *h = wbuf_header(frame);
    for (ULONG i = 0; i < WYN_HTC_DATA_HDR_LEN / 4; ++i)
        w[1 + i] = static_cast<ULONG>(h[4 * i]) << 24 | static_cast<ULONG>(h[4 * i + 1]) << 16 |
                   static_cast<ULONG>(h[4 * i + 2]) << 8 | h[4 * i + 3];
    wyn_dev_features_txstatus(sc, w, sizeof w / sizeof w[0]);
}

// ---- U-APSD parking -----------------------------------------------------------------------------------
// Parked frames wait on the node's list, linked through the buffer.
void wyn_htc_uapsd_queue(wyn_softc *sc, wbuf *frame, wyn_tx_control *txctl)
{
    auto *an = static_cast<wyn_dev_node *>(txctl->an);
    if (!an) {
        wyn_htc_tx_free(sc, frame);
        return;
    }
    frame->next = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    if (an->an_uapsd_tail)
        an->an_uapsd_tail->next = frame;
    else
        an->an_uapsd_head = frame;
    an->an_uapsd_tail = frame;
    an->an_uapsd_qdepth++;
    sc->sc_htctx.uapsd_parked++;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
}

void wyn_htc_uapsd_flush_node(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an)
        return;
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    wbuf *list = an->an_uapsd_head;
    an->an_uapsd_head = an->an_uapsd_tail = nullptr;
    sc->sc_htctx.uapsd_parked -= an->an_uapsd_qdepth;
    an->an_uapsd_qdepth = 0;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
    // The parked frames are flushed: each goes back through the U-APSD
    // endpoint's completion, failed.
    while (list) {
        wbuf *next = list->next;
        list->next = nullptr;
        drop_data(sc, list, sc->sc_uapsd_ep, nullptr);
        list = next;
    }
}

// ---- Endpoint throttling ----------------------------------------------------------------------------
bool wyn_htc_txq_to_ep(wyn_softc *sc, int qnum, int *ep)
{
    if (!sc || qnum < 0)
        return false;
    // The access-category queues in the order BK, BE, VI, VO; sc_data_ep is
    // held VO, VI, BE, BK.
    static const int ac_of_order[4] = {0, 1, 2, 3};   // the hardware layer's categories
    static const int ep_at[4] = {3, 2, 1, 0};
    for (int i = 0; i < 4; ++i) {
        if (sc->sc_haltype2q[ac_of_order[i]] == qnum) {
            if (ep)
                *ep = sc->sc_data_ep[ep_at[i]];
            return true;
        }
    }
    return false;
}

void wyn_htc_txep_update(wyn_softc *sc, int qnum, const wyn_hal_txq_info *qi)
{
    int ep = -1;
    if (!qi || !wyn_htc_txq_to_ep(sc, qnum, &ep))
        return;
    HTCTxEpUpdate(sc->sc_htc, ep, static_cast<USHORT>(qi->aifs), static_cast<USHORT>(qi->cwmin),
                  static_cast<USHORT>(qi->cwmax));
}
