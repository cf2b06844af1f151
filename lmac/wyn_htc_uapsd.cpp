// U-APSD delivery on the HTC host side. The parked frames are taken off
// the node's queue under the U-APSD lock and sent after it is dropped: the
// sends and the QoS-null callbacks reach HTC and the upper MAC, which take
// locks of their own. The in-progress count tells a pauser that a release
// is still on its way out.
#include "lmac/wyn_htc_uapsd.h"
#include <cstring>
#include "htc/htc/htc.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

// A QoS data frame behind the data header, long enough to hold its QoS
// control: only such a frame gets the EOSP bit.
bool parked_qos(const wbuf *f)
{
    return f->data && f->pkt_len > WYN_UAPSD_QOS_AT && (f->data[16] & 0x8C) == 0x88;
}

void send_released(wyn_softc *sc, wbuf *list)
{
    while (list) {
        wbuf *next = list->next;
        list->next = nullptr;
        wyn_htc_send_data(sc, list, sc->sc_uapsd_ep);
        list = next;
    }
}

} // namespace

void wyn_htc_uapsd_sendqosnull(wyn_softc *sc, wyn_dev_node *an, ULONG ac)
{
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    if (!cb || !cb->qosnull_build || !cb->tgt_node_index || !cb->tgt_vap_index)
        return;
    const UCHAR nodeIndex = cb->tgt_node_index(sc->sc_ieee, an->an_node);
    const UCHAR vapIndex = cb->tgt_vap_index(sc->sc_ieee, an->an_node);
    wbuf *frame = wbuf_alloc(nullptr, sc->sc_osdev, WBUF_COPY, WYN_UAPSD_QOSNULL_ALLOC);
    if (!frame) {
        sc->sc_htctx.uapsd_qnull_nobuf++;
        DbgPrint("%s: qosnul buffers unavailable \n", __func__);
        return;
    }
    frame = cb->qosnull_build(an->an_node, frame, ac);
    if (!frame)
        return;
    // The built frame holds a node reference until it is handed on.
    if (cb->node_release)
        cb->node_release(an->an_node, frame);
    if (nodeIndex >= WYN_HTC_MAX_NODE || vapIndex >= WYN_HTC_MAX_VAP) {
        DbgPrint("%s: VAP/Node index exceeds the HTC capability, vap/node index = %d/%d !\n", __func__, vapIndex,
                 nodeIndex);
        sc->sc_htctx.bad_index++;
        wbuf_free(frame);
        return;
    }
    UCHAR *hdr = nullptr;
    // The frame keeps its place in the buffer: only its length is cut.
    const ULONG len = wbuf_get_pktlen(frame);
    if (len >= WYN_UAPSD_QOSNULL_LEN && wbuf_trim(frame, len - WYN_UAPSD_QOSNULL_LEN) == 0 &&
        wbuf_headroom(frame) >= WYN_HTC_DATA_HDR_LEN + WYN_HTC_HDR_LEN)
        hdr = wbuf_push_via_ops(frame, WYN_HTC_DATA_HDR_LEN);
    if (!hdr) {
        __atomic_fetch_add(&sc->sc_dev_stats.words[WYN_DEV_STAT_DATA_NO_HEADROOM], 1u, __ATOMIC_RELAXED);
        wbuf_free(frame);
        return;
    }
    std::memset(hdr, 0, WYN_HTC_DATA_HDR_LEN);
    hdr[0] = WYN_HTC_FRAME_QOSNULL;
    hdr[1] = nodeIndex;
    hdr[2] = vapIndex;
    hdr[3] = wbuf_get_tid(frame);
    HTCSendPkt(sc->sc_htc, nullptr, frame, sc->sc_uapsd_ep);
    sc->sc_htctx.uapsd_qnull_sent++;
}

int wyn_htc_process_uapsd_trigger(wyn_softc *sc, wyn_dev_node *an, ULONG maxFrames, ULONG ac, UCHAR noEosp)
{
    if (!sc || !an)
        return 0;
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    sc->sc_htctx.uapsd_triggers++;
    if (!an->an_uapsd_mark) {
        sc->sc_htctx.uapsd_nouapsd_triggers++;
        KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
        return 0;
    }
    if (sc->sc_uapsd_paused) {
        KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
        return 0;
    }
    sc->sc_uapsd_inprogress++;
    ULONG n = an->an_uapsd_qdepth;
    if (maxFrames != WYN_UAPSD_ALL && maxFrames < n)
        n = maxFrames;
    wbuf *head = nullptr, *last = nullptr;
    const bool empty = an->an_uapsd_qdepth == 0;
    if (n) {
        head = an->an_uapsd_head;
        last = head;
        for (ULONG i = 1; i < n; ++i)
            last = last->next;
        an->an_uapsd_head = last->next;
        if (!an->an_uapsd_head)
            an->an_uapsd_tail = nullptr;
        last->next = nullptr;
        an->an_uapsd_qdepth -= n;
        sc->sc_htctx.uapsd_parked -= n;
        if (!noEosp && parked_qos(last)) {
            last->data[WYN_UAPSD_QOS_AT] |= WYN_UAPSD_EOSP;
            sc->sc_htctx.uapsd_eosp++;
        }
        if (an->an_uapsd_qdepth == 0 && last->data && last->pkt_len > WYN_UAPSD_FC1_AT)
            last->data[WYN_UAPSD_FC1_AT] &= static_cast<UCHAR>(~WYN_UAPSD_MORE_DATA);
        sc->sc_htctx.uapsd_released += n;
    }
    const int left = static_cast<int>(an->an_uapsd_qdepth);
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);

    if (empty && !noEosp)
        wyn_htc_uapsd_sendqosnull(sc, an, ac);
    send_released(sc, head);

    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    sc->sc_uapsd_inprogress--;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
    return left;
}

int wyn_node_get_uapsd_qdepth(wyn_softc *, wyn_dev_node *an)
{
    return an ? static_cast<int>(an->an_uapsd_qdepth) : 0;
}
