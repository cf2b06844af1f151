// Received frames reach the lower MAC from HTC behind the firmware's 40-byte
// receive header. wyn_htc_rx checks and strips it and parks the frame in a
// receive record; the tasklet, on the Common thread, turns the kept header
// into the status handed up with the frame.
#include "lmac/wyn_rx.h"
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_defer_call.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

ULONG be32(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 |
           p[3];
}

constexpr ULONG WYN_OPMODE_MONITOR = 8;

void rx_lock(wyn_softc *sc, KIRQL *old) { KeAcquireSpinLock(&sc->sc_rx_lock, old); }
void rx_unlock(wyn_softc *sc, KIRQL old) { KeReleaseSpinLock(&sc->sc_rx_lock, old); }

// The receive list is a ring of record pointers from sc_rxq_head on.
wyn_htc_rx_buf *list_at(wyn_softc *sc, int i)
{
    return sc->sc_rxq[(sc->sc_rxq_head + i) % WYN_RX_ENTRIES];
}

void list_append(wyn_softc *sc, wyn_htc_rx_buf *bf)
{
    sc->sc_rxq[(sc->sc_rxq_head + sc->sc_rxq_len) % WYN_RX_ENTRIES] = bf;
    sc->sc_rxq_len++;
}

// The error handling of one frame: false when it is not to be kept.
bool rx_errors(wyn_softc *sc, wyn_rx_desc_status *ds, UCHAR fc0, wyn_rx_status *rs, wyn_rx_phystats *st)
{
    bool monitor = sc->sc_opmode == WYN_OPMODE_MONITOR;
    bool phy_filter = sc->sc_dev_flag & 1;
    if (ds->rs_status) {
        st->ast_rx_err++;
        if (ds->rs_status & WYN_RXERR_CRC) {
            st->ast_rx_crcerr++;
            rs->rs_flags |= WYN_RX_F_CRCERR;
        }
        if (ds->rs_status & WYN_RXERR_FIFO)
            st->ast_rx_fifoerr++;
        if (ds->rs_status & WYN_RXERR_PHY) {
            st->ast_rx_phyerr++;
            st->ast_rx_phy[ds->rs_phyerr & 0x1F]++;
            // One drop decision for the frame: the keep rule below frees it
            // outside monitor mode (bit 0x02 lies in 0xA7).
            if (monitor && phy_filter)
                return false;
        }
        if (ds->rs_status & WYN_RXERR_DECRYPT) {
            st->ast_rx_decrypterr++;
            rs->rs_flags |= WYN_RX_F_DECRYPTERR;
        } else if (ds->rs_status & WYN_RXERR_MIC) {
            if ((fc0 & 0x0C) == 0x04)
                ds->rs_status &= static_cast<UCHAR>(~WYN_RXERR_MIC);
            else
                rs->rs_flags |= WYN_RX_F_MICERR;
        }
        if (monitor) {
            UCHAR allowed = phy_filter ? 0x59 : 0x5B;
            if (ds->rs_status & ~allowed)
                return false;
        } else {
            if (ds->rs_status & 0xA7)
                return false;
            if (ds->rs_status & WYN_RXERR_PASS40)
                rs->rs_flags |= WYN_RX_F_PASS40;
        }
    }
    return true;
}

void rx_signal(wyn_softc *sc, const wyn_rx_desc_status *ds, wyn_rx_status *rs)
{
    if (!(sc->sc_flags2 & WYN_F2_CAP30)) {
        rs->rs_rssi = ds->rs_rssi;
        rs->rs_flags |= WYN_RX_F_RSSI;
        return;
    }
    if (ds->rs_moreaggr)
        return;
    if (ds->rs_rssi != WYN_RSSI_BAD) {
        rs->rs_rssi = ds->rs_rssi;
        rs->rs_flags |= WYN_RX_F_RSSI;
    }
    int ctl = 0;
    for (int i = 0; i < 3; ++i)
        if (ds->rs_rssi_ctl[i] != WYN_RSSI_BAD) {
            rs->rs_rssi_ctl[i] = ds->rs_rssi_ctl[i];
            ++ctl;
        }
    if (ds->rs_flags & WYN_RX_HDR_2040) {
        int ext = 0;
        for (int i = 0; i < 3; ++i)
            if (ds->rs_rssi_ext[i] != WYN_RSSI_BAD) {
                rs->rs_rssi_ext[i] = ds->rs_rssi_ext[i];
                ++ext;
            }
        if (ext == sc->sc_rx_chainnum)
            rs->rs_flags |= WYN_RX_F_RSSI_EXT;
    }
    if (ctl == sc->sc_rx_chainnum)
        rs->rs_flags |= WYN_RX_F_RSSI_CTL;
}

void rx_rate(wyn_softc *sc, const wyn_rx_desc_status *ds, wyn_rx_status *rs)
{
    const wyn_hwmap_entry m = wyn_hwmap_get(sc->sc_hwmap, ds->rs_rate);
    rs->rs_ratecode = ds->rs_rate;
    rs->rs_rate = m.ieeerate;
    ULONG kbps = m.rate_kbps;
    if (ds->rs_rate & 0x80) {
        if (ds->rs_flags & WYN_RX_HDR_2040) {
            rs->rs_flags |= WYN_RX_F_40MHZ;
            kbps = kbps * 27 / 13;
        }
        if (ds->rs_flags & WYN_RX_HDR_SGI) {
            rs->rs_flags |= WYN_RX_F_SGI;
            kbps = kbps * 10 / 9;
        }
    }
    rs->rs_ratekbps = kbps;
}

} // namespace

int wyn_os_ops_call(wyn_softc *sc, wbuf *frame, const wyn_rx_status *rs, ULONG keyix)
{
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->rx_indicate)
        return sc->sc_ieee_ops->rx_indicate(sc->sc_ieee, frame, rs, keyix);
    wbuf_free(frame);
    return 0;
}

bool wyn_htc_rx_hdr_decode(const UCHAR *p, ULONG len, wyn_rx_desc_status *ds)
{
    if (!p || len < WYN_HTC_RX_HDR_LEN)
        return false;
    std::memset(ds, 0, sizeof *ds);
    ds->rs_tstamp = static_cast<ULONGLONG>(be32(p)) << 32 | be32(p + 4);
    ds->rs_datalen = static_cast<USHORT>(p[8] << 8 | p[9]);
    ds->rs_status = p[10];
    ds->rs_phyerr = p[11];
    ds->rs_rssi = static_cast<CHAR>(p[12]);
    for (int i = 0; i < 3; ++i) {
        ds->rs_rssi_ctl[i] = static_cast<CHAR>(p[13 + i]);
        ds->rs_rssi_ext[i] = static_cast<CHAR>(p[16 + i]);
    }
    ds->rs_keyix = p[19];
    ds->rs_rate = p[20];
    std::memcpy(ds->rs_opaque1, p + 21, 3);
    ds->rs_moreaggr = p[24];
    ds->rs_opaque2 = p[25];
    ds->rs_flags = p[26];
    for (int i = 0; i < 3; ++i)
        ds->rs_opaque3[i] = be32(p + 28 + 4 * i);
    return true;
}

int wyn_rx_init(wyn_softc *sc, int nbufs)
{
    if (!sc)
        return STATUS_UNSUCCESSFUL;
    if (nbufs <= 0) {
        DbgPrint("failed to allocate rx descriptors: %d\n", static_cast<int>(STATUS_INVALID_PARAMETER));
        return STATUS_INVALID_PARAMETER;
    }
    // A second set-up (the miniport's receive-buffer count) frees what the
    // records still hold rather than forgetting it.
    for (int i = 0; i < sc->sc_rxq_len; ++i) {
        wyn_htc_rx_buf *bf = list_at(sc, i);
        if (bf->bf_mpdu)
            wbuf_free(bf->bf_mpdu);
        bf->bf_mpdu = nullptr;
    }
    KeInitializeSpinLock(&sc->sc_rx_lock);
    KeInitializeSpinLock(&sc->sc_rx_lock2);
    InterlockedExchange(&sc->sc_rx_flush, 0);
    sc->sc_rx_bufsize = WYN_RX_BUFSIZE;
    // The records live in the device; a larger request is served with all of them.
    sc->sc_rx_nbufs = nbufs < WYN_RX_ENTRIES ? nbufs : WYN_RX_ENTRIES;
    sc->sc_rxq_head = 0;
    sc->sc_rxq_len = 0;
    sc->sc_rx_count = 0;
    for (int i = 0; i < sc->sc_rx_nbufs; ++i) {
        wyn_htc_rx_buf *bf = &sc->sc_rxbuf[i];
        std::memset(bf, 0, sizeof *bf);
        list_append(sc, bf);
    }
    InterlockedExchange(&sc->sc_rx_pending, 0);
    return 0;
}

void wyn_htc_rx(wyn_softc *sc, wbuf *frame)
{
    if (!frame)
        return;
    if (!sc) {
        wbuf_free(frame);
        return;
    }
    KIRQL old;
    rx_lock(sc, &old);
    // Records are filled in list order and leave from its head, so the ready
    // ones lead the list and the first free one follows them; the scan is
    // only the fallback should that ever not hold.
    wyn_htc_rx_buf *bf = nullptr;
    if (sc->sc_rx_count >= 0 && sc->sc_rx_count < sc->sc_rxq_len && !list_at(sc, sc->sc_rx_count)->bf_ready &&
        (sc->sc_rx_count == 0 || list_at(sc, sc->sc_rx_count - 1)->bf_ready))
        bf = list_at(sc, sc->sc_rx_count);
    for (int i = 0; i < sc->sc_rxq_len && !bf; ++i)
        if (!list_at(sc, i)->bf_ready)
            bf = list_at(sc, i);
    if (!bf) {
        sc->sc_rx_dropped++;
        rx_unlock(sc, old);
        DbgPrint("%s: bf is NULL\n", __func__);
        wbuf_free(frame);
        InterlockedIncrement(&sc->sc_rx_handled);
        return;
    }
    ULONG len = frame->pkt_len;
    wyn_rx_desc_status ds;
    if (len <= WYN_HTC_RX_HDR_LEN || !frame->data || !wyn_htc_rx_hdr_decode(frame->data, len, &ds) ||
        ds.rs_datalen != len - WYN_HTC_RX_HDR_LEN) {
        sc->sc_rx_dropped++;
        rx_unlock(sc, old);
        wbuf_free(frame);
        InterlockedIncrement(&sc->sc_rx_handled);
        return;
    }
    // The channel it was heard on: a change of channel may come before the
    // tasklet hands it up.
    ds.rs_freq = static_cast<ULONG>(InterlockedOr(&sc->sc_rx_freq, 0));
    bf->bf_status = ds;
    // The length was checked against the header: what stays is the frame.
    wbuf_pull(frame, WYN_HTC_RX_HDR_LEN);
    bf->bf_mpdu = frame;
    bf->bf_ready = 1;
    sc->sc_rx_count++;
    rx_unlock(sc, old);
    wyn_rx_thread_signal(&sc->sc_rx_tasklet);
}

namespace {

// Frames the tasklet takes off the list in one visit of the receive lock.
// Their records go back to the list in that visit too: the frame and its
// kept header are all that is read after it.
constexpr int RX_TAKE = 16;

struct rx_taken {
    wbuf *frame;
    wyn_rx_desc_status ds;
};

void rx_deliver(wyn_softc *sc, wyn_rx_phystats *st, wbuf *frame, wyn_rx_desc_status *ds)
{
    // Power-save tracking looks the sender up in the node table, whose lock
    // waits: it runs here on the tasklet's thread, not in the bus's receive
    // context under the receive-list lock, and in frame order all the same.
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->rx_ps_track)
        sc->sc_ieee_ops->rx_ps_track(sc->sc_ieee, frame->data, frame->pkt_len, ds->rs_keyix, 0);
    // An FFT report of a running spectral scan is taken, not handed up.
    if ((ds->rs_status & WYN_RXERR_PHY) && frame->pkt_len >= ds->rs_datalen &&
        wyn_spectral_rx(sc, frame->data, ds)) {
        st->ast_rx_phyerr++;
        wbuf_free(frame);
        return;
    }
    UCHAR fc0 = frame->pkt_len ? frame->data[0] : 0;
    wyn_rx_status rs;
    std::memset(&rs, 0, sizeof rs);
    if (!rx_errors(sc, ds, fc0, &rs, st)) {
        wbuf_free(frame);
        return;
    }
    wyn_dev_features_rx(sc, ds, frame->data, frame->pkt_len);
    rx_signal(sc, ds, &rs);
    rs.rs_tstamp = ds->rs_tstamp;
    rx_rate(sc, ds, &rs);
    rs.rs_abs_rssi = static_cast<CHAR>(rs.rs_rssi - 95);
    rs.rs_freq = static_cast<USHORT>(ds->rs_freq);
    sc->sc_rx_bytes += frame->pkt_len;
    // The LED's data-flow feed hears every frame but the null ones.
    if ((fc0 & 0xF0) != 0x40 && (fc0 & 0xF0) != 0xC0)
        wyn_led_report_data_flow(sc, frame->pkt_len);
    wyn_os_ops_call(sc, frame, &rs, ds->rs_keyix);
}

} // namespace

void wyn_htc_rx_tasklet(wyn_softc *sc, int mode)
{
    if (!sc)
        return;
    const ULONG mode_now = __atomic_load_n(&sc->sc_curmode, __ATOMIC_RELAXED);
    ULONG cur = mode_now < WYN_NUM_MODES ? mode_now : 0;
    wyn_rx_phystats *st = &sc->sc_phy_stats[cur];
    auto go_on = [&] { return !sc->sc_rx_flush || mode != WYN_RX_TASKLET_DELIVER; };
    bool more = true;
    while (more && go_on()) {
        rx_taken taken[RX_TAKE];
        int n = 0;
        bool no_mpdu = false;
        KIRQL old;
        rx_lock(sc, &old);
        if (sc->sc_rxq_len == 0) {
            InterlockedExchange(&sc->sc_rx_pending, 0);
            rx_unlock(sc, old);
            return;
        }
        while (n < RX_TAKE && (n == 0 || go_on())) {
            wyn_htc_rx_buf *bf = list_at(sc, 0);
            if (!bf->bf_ready) {
                // Frames parked while these are delivered are taken by the
                // next visit, as the run would take them one by one.
                more = n > 0;
                break;
            }
            if (!bf->bf_mpdu) {
                no_mpdu = true;
                more = false;
                break;
            }
            sc->sc_rxq_head = (sc->sc_rxq_head + 1) % WYN_RX_ENTRIES;
            sc->sc_rxq_len--;
            sc->sc_rx_count--;
            // A flush that drops counts its frames as dropped, not delivered.
            if (mode == WYN_RX_TASKLET_DROP)
                sc->sc_rx_dropped++;
            else
                sc->sc_rx_delivered++;
            taken[n].frame = bf->bf_mpdu;
            taken[n].ds = bf->bf_status;
            ++n;
            bf->bf_ready = 0;
            bf->bf_mpdu = nullptr;
            list_append(sc, bf);
        }
        rx_unlock(sc, old);
        if (no_mpdu)
            DbgPrint("no mpdu (%s)\n", __func__);

        for (int i = 0; i < n; ++i) {
            if (mode == WYN_RX_TASKLET_DROP) {
                DbgPrint("%s: drop rx frame when flush rx queue\n", __func__);
                wbuf_free(taken[i].frame);
            } else {
                rx_deliver(sc, st, taken[i].frame, &taken[i].ds);
            }
            InterlockedIncrement(&sc->sc_rx_handled);
        }
    }
}

void wyn_htc_rx_tasklet_entry(PVOID data)
{
    wyn_htc_rx_tasklet(static_cast<wyn_softc *>(data), WYN_RX_TASKLET_DELIVER);
}

void wyn_htc_rx_drain(wyn_softc *sc)
{
    if (!sc)
        return;
    wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DROP);
}
