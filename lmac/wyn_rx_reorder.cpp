// The recipient side of block-ack agreements: per node and TID, QoS data
// frames wait in a 128-slot ring and go up in sequence order; a block-ack
// request moves the window, and a per-category time-out releases frames
// held too long. Frames are handed up only after the TID's lock is
// released, so an upper-MAC input that tears the agreement down cannot
// wait on its own lock.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_rx.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

constexpr ULONG RXBUF_BYTES = sizeof(wyn_rxbuf) * WYN_TID_MAX_BUFS;

// Frames taken out under the lock, handed up after it.
struct rx_delivery {
    int n = 0;
    wbuf *frame[WYN_TID_MAX_BUFS + 1];
    wyn_rx_status status[WYN_TID_MAX_BUFS + 1];
};

void take(rx_delivery *d, wbuf *frame, const wyn_rx_status *rs)
{
    d->frame[d->n] = frame;
    d->status[d->n] = *rs;
    d->n++;
}

void deliver(wyn_softc *sc, wyn_dev_node *an, rx_delivery *d)
{
    for (int i = 0; i < d->n; ++i) {
        if (sc->sc_ieee_ops && sc->sc_ieee_ops->rx_node_input)
            sc->sc_ieee_ops->rx_node_input(an->an_node, d->frame[i], &d->status[i]);
        else
            wbuf_free(d->frame[i]);
    }
    d->n = 0;
}

int deliver_now(wyn_softc *sc, wyn_dev_node *an, wbuf *frame, const wyn_rx_status *rs)
{
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->rx_node_input)
        return sc->sc_ieee_ops->rx_node_input(an->an_node, frame, rs);
    wbuf_free(frame);
    return 0;
}

// False when the wait ran out: the ring then belongs to whoever holds the
// lock, so the caller leaves it alone and releases nothing.
bool tid_lock(wyn_rx_tid *tid) { return OS_SYNC_LOCK(&tid->lock, __func__, __LINE__) == OS_LOCK_HELD; }
void tid_unlock(wyn_rx_tid *tid) { OS_SYNC_UNLOCK(&tid->lock); }

bool ring_empty(const wyn_rx_tid *tid) { return tid->baw_head == tid->baw_tail; }

void advance_head(wyn_rx_tid *tid)
{
    bool empty = ring_empty(tid);
    tid->baw_head = (tid->baw_head + 1) % WYN_TID_MAX_BUFS;
    tid->seq_next = static_cast<USHORT>((tid->seq_next + 1) & 0xFFF);
    // A window that slides over an empty ring keeps it empty.
    if (empty)
        tid->baw_tail = tid->baw_head;
}

// Takes the head slot's frame (if any) and moves the window by one.
void pop_head(wyn_rx_tid *tid, rx_delivery *d, bool free_frames)
{
    wyn_rxbuf &rb = tid->rxbuf[tid->baw_head];
    if (rb.rx_wbuf) {
        if (free_frames)
            wbuf_free(rb.rx_wbuf);
        else
            take(d, rb.rx_wbuf, &rb.rx_status);
        rb.rx_wbuf = nullptr;
    }
    advance_head(tid);
}

void release_in_order(wyn_rx_tid *tid, rx_delivery *d)
{
    while (!ring_empty(tid) && tid->rxbuf[tid->baw_head].rx_wbuf)
        pop_head(tid, d, false);
}

// Every held frame in ring order, the window moving over each slot.
void flush(wyn_rx_tid *tid, rx_delivery *d, bool free_frames)
{
    if (!tid->rxbuf)
        return;
    while (!ring_empty(tid))
        pop_head(tid, d, free_frames);
}

ULONG timeout_of(wyn_softc *sc, int tidno) { return sc->sc_rxtimeout[wyn_tid_to_ac(tidno)]; }

USHORT le16(const UCHAR *p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

bool addressed_to_us(wyn_softc *sc, const UCHAR *ra)
{
    UCHAR mask = (sc->sc_flags & WYN_F_BSSID_MASK) ? sc->sc_bssidmask[0] : 0xFF;
    if (std::memcmp(ra + 1, sc->sc_myaddr + 1, 5) != 0)
        return false;
    return (ra[0] & mask) == (sc->sc_myaddr[0] & mask);
}

// Only the receive path writes the averages; queries read them from other
// threads: each word is loaded and stored whole.
void rssi_filter(LONG *avg, CHAR v)
{
    if (v <= -21)
        return;
    LONG x = static_cast<LONG>(v) * 128;
    const LONG old = __atomic_load_n(avg, __ATOMIC_RELAXED);
    __atomic_store_n(avg, old == WYN_RSSI_NONE ? x : (x + old * 8 - old) >> 3, __ATOMIC_RELAXED);
}

} // namespace

void wyn_rx_tid_init(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an || !(sc->sc_flags & WYN_F_RXAGGR) || an->an_rx_tid)
        return;
    auto *tids = static_cast<wyn_rx_tid *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_rx_tid) * WYN_NUM_TID, 16));
    if (!tids)
        return; // the node then takes every frame without reordering
    std::memset(static_cast<void *>(tids), 0, sizeof(wyn_rx_tid) * WYN_NUM_TID);
    for (int i = 0; i < WYN_NUM_TID; ++i) {
        wyn_rx_tid *tid = &tids[i];
        tid->an = an;
        tid->sc = sc;
        tid->tidno = i;
        tid->seq_reset = 1;
        tid->baw_size = WYN_RX_BAW_SIZE;
        wyn_timer_init(sc->sc_osdev, &tid->timer, timeout_of(sc, i), wyn_rx_timer, tid);
        OS_SYNC_INIT(&tid->lock);
    }
    an->an_rx_tid = tids;
}

namespace {
// False when a TID's lock could not be had: its ring is still in use.
bool rx_node_cleanup(wyn_dev_node *an)
{
    bool all = true;
    for (int i = 0; i < WYN_NUM_TID; ++i) {
        wyn_rx_tid *tid = &an->an_rx_tid[i];
        wyn_timer_cancel(&tid->timer, 1);
        if (!tid->addba_exchangecomplete)
            continue;
        if (!tid_lock(tid)) {
            all = false;
            continue;
        }
        flush(tid, nullptr, true);
        OS_MEM_FREE(tid->rxbuf);
        tid->rxbuf = nullptr;
        tid->addba_exchangecomplete = 0;
        tid_unlock(tid);
    }
    return all;
}
} // namespace

void wyn_rx_node_cleanup(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an || !an->an_rx_tid)
        return;
    rx_node_cleanup(an);
}

void wyn_rx_node_free(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an || !an->an_rx_tid)
        return;
    if (!rx_node_cleanup(an)) {
        // Another holder still works on a ring: the records stay (lost
        // memory) rather than be freed under it.
        DbgPrint("%s: reorder records of node %p left in use\n", __func__, static_cast<void *>(an));
        an->an_rx_tid = nullptr;
        return;
    }
    for (int i = 0; i < WYN_NUM_TID; ++i) {
        wyn_rx_tid *tid = &an->an_rx_tid[i];
        wyn_timer_free(&tid->timer);
        // A ring kept from an agreement cleared without a tear-down.
        OS_MEM_FREE(tid->rxbuf);
        tid->rxbuf = nullptr;
    }
    OS_MEM_FREE(an->an_rx_tid);
    an->an_rx_tid = nullptr;
}

int wyn_rx_node_input(wyn_dev_node *an, int is_ampdu, wbuf *frame, const wyn_rx_status *rs, int *handled)
{
    if (handled)
        *handled = 0;
    wyn_softc *sc = an ? an->an_sc : nullptr;
    if (!sc || !frame || !rs)
        return -1;
    const UCHAR *h = frame->data;
    ULONG len = frame->pkt_len;
    bool is_data = len >= 1 && (h[0] & 0x0C) == 0x08;
    bool is_beacon = len >= 1 && h[0] == 0x80;
    if (is_data) {
        LONG r = static_cast<LONG>(rs->rs_rate) * 128;
        an->an_avg[0] = an->an_avg[0] == 0 ? r : (r + an->an_avg[0] * 8 - an->an_avg[0]) >> 3;
        an->an_stat[0] = rs->rs_rate;
        an->an_stat_byte = rs->rs_ratecode;
    }
    // The transmitter address sits at bytes 10-15.
    bool from_bss = len >= 16 && std::memcmp(h + 10, sc->sc_curbssid, 6) == 0;
    if ((rs->rs_flags & WYN_RX_F_RSSI) && (sc->sc_opmode != 1 || from_bss)) {
        int group = is_beacon ? 0 : 1;
        rssi_filter(&an->an_rssi[2][0], rs->rs_rssi);
        rssi_filter(&an->an_rssi[group][0], rs->rs_rssi);
        if (rs->rs_flags & WYN_RX_F_RSSI_CTL)
            for (int c = 0; c < 3; ++c) {
                rssi_filter(&an->an_rssi[2][1 + c], rs->rs_rssi_ctl[c]);
                rssi_filter(&an->an_rssi[group][1 + c], rs->rs_rssi_ctl[c]);
            }
        if (rs->rs_flags & WYN_RX_F_RSSI_EXT)
            for (int c = 0; c < 3; ++c) {
                rssi_filter(&an->an_rssi[2][4 + c], rs->rs_rssi_ext[c]);
                rssi_filter(&an->an_rssi[group][4 + c], rs->rs_rssi_ext[c]);
            }
    }
    if (is_ampdu && (sc->sc_flags & WYN_F_RXAGGR)) {
        if (handled)
            *handled = 1;
        return wyn_ampdu_input(sc, an, frame, rs);
    }
    return -1;
}

int wyn_ampdu_input(wyn_softc *sc, wyn_dev_node *an, wbuf *frame, const wyn_rx_status *rs)
{
    const UCHAR *h = frame->data;
    ULONG len = frame->pkt_len;
    // Every field read below lies within the frame: a frame too short to
    // carry its receiver address is not a frame of any kind.
    if (len < 10 || (h[0] & 0x03) != 0 || (rs->rs_flags & WYN_RX_F_DECRYPTERR)) {
        wbuf_free(frame);
        return WYN_RX_DROPPED;
    }
    UCHAR type = h[0] & 0x0C;
    UCHAR subtype = h[0] & 0xF0;
    bool group = h[4] & 1;
    // QoS no-ack frames feed the sequence-gap detector before the address
    // check: three addresses, unprotected, ack policy not normal.
    if (type == 0x08 && subtype == 0x80 && (h[1] & 0x03) != 0x03 && !(h[1] & 0x40) && len >= 26 &&
        (h[24] & 0x60) != 0 && sc->sc_rb_present && sc->sc_rb_mode == WYN_RB_MODE_AUTO) {
        if (group)
            DbgPrint("mcast frames in qos-noack rb processing\n");
        wyn_rb_input(&sc->sc_rb, h);
    }
    if (!group && !addressed_to_us(sc, h + 4)) {
        wbuf_free(frame);
        return WYN_RX_DROPPED;
    }
    if (type == 0x04 && subtype == 0x80)
        return wyn_bar_rx(sc, an, frame);

    if (type != 0x08 || subtype != 0x80 || group || !an->an_rx_tid)
        return deliver_now(sc, an, frame, rs);
    bool four = (h[1] & 0x03) == 0x03;
    ULONG qos_at = four ? 30 : 24;
    if (len < qos_at + 2) {
        wbuf_free(frame);
        return WYN_RX_DROPPED;
    }
    int tidno = h[qos_at] & 0x0F;
    wyn_rx_tid *tid = &an->an_rx_tid[tidno];
    rx_delivery d;
    // A ring we may not touch: the frame goes up as it came.
    if (!tid_lock(tid))
        return deliver_now(sc, an, frame, rs);
    if (!tid->addba_exchangecomplete || !tid->rxbuf) {
        tid_unlock(tid);
        return deliver_now(sc, an, frame, rs);
    }
    USHORT seqno = static_cast<USHORT>(le16(h + 22) >> 4);
    if (tid->seq_reset) {
        tid->seq_reset = 0;
        tid->seq_next = seqno;
    }
    int index = (seqno - tid->seq_next) & 0xFFF;
    if (index > 4096 - 4 * tid->baw_size) {
        tid_unlock(tid);
        wbuf_free(frame);
        return WYN_RX_TYPE_DATA;
    }
    while (index >= tid->baw_size) {
        pop_head(tid, &d, false);
        --index;
    }
    int slot = (tid->baw_head + index) % WYN_TID_MAX_BUFS;
    wyn_rxbuf &rb = tid->rxbuf[slot];
    if (rb.rx_wbuf) {
        tid_unlock(tid);
        wbuf_free(frame);
        deliver(sc, an, &d);
        return WYN_RX_TYPE_DATA;
    }
    rb.rx_wbuf = frame;
    rb.rx_time = OS_GET_UPTIME_MS();
    rb.rx_status = *rs;
    if (((tid->baw_tail - tid->baw_head) & (WYN_TID_MAX_BUFS - 1)) <= index)
        tid->baw_tail = (slot + 1) % WYN_TID_MAX_BUFS;
    release_in_order(tid, &d);
    if (ring_empty(tid)) {
        wyn_timer_cancel(&tid->timer);
    } else {
        wyn_timer_set_period(&tid->timer, timeout_of(sc, tidno));
        wyn_timer_start(&tid->timer);
    }
    tid_unlock(tid);
    deliver(sc, an, &d);
    return WYN_RX_TYPE_DATA;
}

int wyn_bar_rx(wyn_softc *sc, wyn_dev_node *an, wbuf *frame)
{
    const UCHAR *h = frame->data;
    // Frame control, duration, two addresses, BAR control, start.
    if (frame->pkt_len < 20 || !an->an_rx_tid) {
        wbuf_free(frame);
        return WYN_RX_TYPE_CTL;
    }
    int tidno = le16(h + 16) >> 12;
    USHORT start = static_cast<USHORT>(le16(h + 18) >> 4);
    wbuf_free(frame);
    wyn_rx_tid *tid = &an->an_rx_tid[tidno];
    rx_delivery d;
    if (!tid_lock(tid))
        return WYN_RX_TYPE_CTL;
    if (tid->addba_exchangecomplete && tid->rxbuf) {
        int index = (start - tid->seq_next) & 0xFFF;
        if (!(index > tid->baw_size && index > 4096 - 4 * tid->baw_size)) {
            int target = (tid->baw_head + index) % WYN_TID_MAX_BUFS;
            while (!ring_empty(tid) && tid->baw_head != target)
                pop_head(tid, &d, false);
            release_in_order(tid, &d);
            if (ring_empty(tid))
                wyn_timer_cancel(&tid->timer);
        }
    }
    tid_unlock(tid);
    deliver(sc, an, &d);
    return WYN_RX_TYPE_CTL;
}

int wyn_rx_timer(PVOID arg)
{
    auto *tid = static_cast<wyn_rx_tid *>(arg);
    wyn_softc *sc = tid->sc;
    wyn_power_wake(sc);
    rx_delivery d;
    if (!tid_lock(tid)) {
        // Tried again one period later.
        wyn_power_release(sc);
        return 0;
    }
    ULONG tmo = timeout_of(sc, tid->tidno);
    ULONGLONG now = OS_GET_UPTIME_MS();
    int empties = 0;
    for (int at = tid->baw_head; tid->rxbuf && at != tid->baw_tail; at = (at + 1) % WYN_TID_MAX_BUFS) {
        wyn_rxbuf &rb = tid->rxbuf[at];
        if (!rb.rx_wbuf) {
            ++empties;
            continue;
        }
        ULONGLONG age = now - rb.rx_time;
        if (age < tmo) {
            wyn_timer_set_period(&tid->timer, static_cast<ULONG>(tmo - age));
            break;
        }
        for (; empties > 0; --empties)
            advance_head(tid);
        pop_head(tid, &d, false);
    }
    int stop = ring_empty(tid) ? 1 : 0;
    tid_unlock(tid);
    wyn_power_release(sc);
    deliver(sc, tid->an, &d);
    return stop;
}

void wyn_rx_aggr_teardown(wyn_softc *sc, wyn_dev_node *an, UCHAR tidno)
{
    if (!sc || !an || !an->an_rx_tid || tidno >= WYN_NUM_TID)
        return;
    wyn_rx_tid *tid = &an->an_rx_tid[tidno];
    if (!tid->addba_exchangecomplete)
        return;
    wyn_timer_cancel(&tid->timer, 1);
    rx_delivery d;
    if (!tid_lock(tid))
        return;
    flush(tid, &d, false);
    tid->addba_exchangecomplete = 0;
    OS_MEM_FREE(tid->rxbuf);
    tid->rxbuf = nullptr;
    tid_unlock(tid);
    deliver(sc, an, &d);
}

void wyn_rx_aggr_clear(wyn_softc *sc, wyn_dev_node *an)
{
    if (!sc || !an || !an->an_rx_tid)
        return;
    for (int i = 0; i < WYN_NUM_TID; ++i) {
        wyn_rx_tid *tid = &an->an_rx_tid[i];
        rx_delivery d;
        if (!tid_lock(tid))
            continue;
        // A frame left in a kept ring would be lost to the next agreement,
        // which clears the ring, and to clean-up, which skips an inactive TID.
        if (tid->addba_exchangecomplete)
            flush(tid, &d, false);
        tid->addba_exchangecomplete = 0;
        tid_unlock(tid);
        deliver(sc, an, &d);
    }
}

void wyn_addba_responsesetup(wyn_softc *, wyn_dev_node *an, UCHAR tidno, UCHAR *dialogtoken,
                             USHORT *statuscode, USHORT *baparamset, USHORT *batimeout)
{
    if (!an || tidno >= WYN_NUM_TID)
        return;
    if (!an->an_rx_tid) {
        // Receive aggregation off: no records, every request is refused.
        // The dialog token is the caller's, copied from the request.
        if (statuscode)
            *statuscode = WYN_ADDBA_STATUS_REFUSED;
        if (baparamset)
            *baparamset = static_cast<USHORT>(0x1 | tidno << 2);
        if (batimeout)
            *batimeout = 0;
        return;
    }
    const wyn_rx_tid *tid = &an->an_rx_tid[tidno];
    if (dialogtoken)
        *dialogtoken = static_cast<UCHAR>(tid->dialogtoken);
    if (statuscode)
        *statuscode = tid->statuscode;
    if (baparamset)
        *baparamset = tid->baparamset;
    if (batimeout)
        *batimeout = tid->batimeout;
}

int wyn_addba_requestprocess(wyn_softc *sc, wyn_dev_node *an, UCHAR dialogtoken, const USHORT *baparamset,
                             USHORT, USHORT basequencectrl)
{
    if (!sc || !an || !baparamset || !an->an_rx_tid)
        return 0;
    USHORT req = *baparamset;
    int tidno = (req >> 2) & 0x0F;
    wyn_rx_tid *tid = &an->an_rx_tid[tidno];
    // A time-out under way waits for the TID's lock: it is stopped before
    // the lock is taken, never while it is held.
    if (tid->addba_exchangecomplete && (sc->sc_flags & WYN_F_RXAGGR) && !tid->userstatuscode)
        wyn_timer_cancel(&tid->timer, 1);
    rx_delivery d;
    // No answer: the peer asks again.
    if (!tid_lock(tid))
        return -1;
    USHORT param = 0;
    if (!(sc->sc_flags & WYN_F_RXAGGR)) {
        tid->statuscode = WYN_ADDBA_STATUS_REFUSED;
    } else if (tid->userstatuscode) {
        tid->statuscode = tid->userstatuscode;
    } else {
        if (tid->addba_exchangecomplete) {
            flush(tid, &d, false);
            tid->addba_exchangecomplete = 0;
        }
        USHORT bufsize = static_cast<USHORT>(req >> 6);
        if (bufsize && bufsize < tid->baw_size)
            tid->baw_size = bufsize;
        tid->seq_next = static_cast<USHORT>(basequencectrl >> 4);
        tid->seq_reset = 0;
        tid->statuscode = 0;
        param = static_cast<USHORT>(0x2 | (tid->baw_size << 6));
        tid->batimeout = 0;
        if (!tid->rxbuf)
            tid->rxbuf = static_cast<wyn_rxbuf *>(OS_MEM_ALLOC(sc->sc_osdev, RXBUF_BYTES, 16));
        if (!tid->rxbuf) {
            tid->statuscode = WYN_ADDBA_STATUS_REFUSED;
            param = 0;
        } else {
            std::memset(static_cast<void *>(tid->rxbuf), 0, RXBUF_BYTES);
            tid->baw_head = tid->baw_tail = 0;
            tid->addba_exchangecomplete = 1;
        }
    }
    tid->dialogtoken = dialogtoken;
    tid->baparamset = static_cast<USHORT>(param | 0x1 | (tidno << 2));
    tid_unlock(tid);
    deliver(sc, an, &d);
    return 0;
}

void wyn_set_addbaresponse(wyn_softc *, wyn_dev_node *an, UCHAR tidno, USHORT statuscode)
{
    if (an && an->an_rx_tid && tidno < WYN_NUM_TID)
        an->an_rx_tid[tidno].userstatuscode = statuscode;
}

void wyn_clear_addbaresponsestatus(wyn_softc *, wyn_dev_node *an)
{
    if (!an || !an->an_rx_tid)
        return;
    for (int i = 0; i < WYN_NUM_TID; ++i)
        an->an_rx_tid[i].userstatuscode = 0;
}
