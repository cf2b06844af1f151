// What the lower MAC attaches, detaches and feeds of the packet log,
// antenna diversity and antenna-configuration training.
#include <algorithm>
#include <cstring>
#include "lmac/dev/wyn_antcfg.h"
#include "lmac/dev/wyn_antdiv.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/dev/wyn_pktlog.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_rx.h"

namespace {

// Connects the packet log, antenna diversity and antenna training to the device's life cycle and
// its frame traffic. Attach allocates the state that the feature flags ask for, and detach
// releases it. Each received frame goes to the log first, then beacons to slow diversity, and then
// to either training or fast diversity. Headers are passed to the log as words built from
// big-endian bytes, in records that live on the stack for the length of the call.
ULONG be_word(const UCHAR *p)
{
    return static_cast<ULONG>(p[0]) << 24 | static_cast<ULONG>(p[1]) << 16 | static_cast<ULONG>(p[2]) << 8 | p[3];
}

// The kept receive header as the firmware sent it, ten words.
void rx_words(const wyn_rx_desc_status *ds, ULONG w[10])
{
    // Byte 27 is not filled from any field and stays zero; it pads the header so that the last
    // three words start at offset 28.
    UCHAR b[40] = {};
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<UCHAR>(ds->rs_tstamp >> (56 - 8 * i));
    b[8] = static_cast<UCHAR>(ds->rs_datalen >> 8);
    b[9] = static_cast<UCHAR>(ds->rs_datalen);
    b[10] = ds->rs_status;
    b[11] = ds->rs_phyerr;
    b[12] = static_cast<UCHAR>(ds->rs_rssi);
    for (int i = 0; i < 3; ++i) {
        b[13 + i] = static_cast<UCHAR>(ds->rs_rssi_ctl[i]);
        b[16 + i] = static_cast<UCHAR>(ds->rs_rssi_ext[i]);
    }
    b[19] = ds->rs_keyix;
    b[20] = ds->rs_rate;
    std::memcpy(b + 21, ds->rs_opaque1, 3);
    b[24] = ds->rs_moreaggr;
    b[25] = ds->rs_opaque2;
    b[26] = ds->rs_flags;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k)
            b[28 + 4 * i + k] = static_cast<UCHAR>(ds->rs_opaque3[i] >> (24 - 8 * k));
    for (int i = 0; i < 10; ++i)
        w[i] = be_word(b + 4 * i);
}

} // namespace

void wyn_dev_features_attach(wyn_softc *sc, const wyn_reg_parm *rp)
{
    // The operations table is shared by all devices, so it is set up once and tested again
    // afterwards in case set-up left it null.
    if (!g_pktlog_ops)
        pktlog_init_globals();
    if (g_pktlog_ops)
        g_pktlog_ops->attach(sc);
    if (sc->sc_rc)
        sc->sc_rc->log = &g_pktlog_rate_hooks;
    if (sc->sc_flags2 & WYN_F2_SLOW_ANTDIV) {
        auto *st = static_cast<wyn_slow_antdiv *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_slow_antdiv), 0));
        if (st) {
            // The cast through CHAR gives the threshold its sign: a stored 0xF6 becomes -10.
            wyn_slow_antdiv_init(st, sc, static_cast<CHAR>(rp->slow_antdiv_byte), rp->slow_antdiv_time[0],
                                 rp->slow_antdiv_time[1]);
            sc->sc_slow_antdiv = st;
        } else {
            // A failed allocation does not fail attach; clearing the flag turns the feature off.
            sc->sc_flags2 &= ~WYN_F2_SLOW_ANTDIV;
        }
    }
    if (sc->sc_flags2 & WYN_F2_FAST_ANTDIV) {
        auto *st = static_cast<wyn_fast_antdiv *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_fast_antdiv), 0));
        if (st) {
            // With a low threshold of 0, each frame that fast diversity counts uses the limits 30
            // and 20. A forced bias of 0 leaves the choice to its table.
            wyn_fast_antdiv_init(st, sc, 0, rp->force_bias_auto ? 0 : rp->force_bias);
            sc->sc_fast_antdiv = st;
        } else {
            sc->sc_flags2 &= ~WYN_F2_FAST_ANTDIV;
        }
    }
    if (sc->sc_antcfg_flag)
        wyn_antcfg_attach(sc);
}

void wyn_dev_features_detach(wyn_softc *sc)
{
    if (!sc)
        return;
    wyn_antcfg_detach(sc);
    if (sc->sc_slow_antdiv) {
        OS_MEM_FREE(sc->sc_slow_antdiv);
        sc->sc_slow_antdiv = nullptr;
    }
    if (sc->sc_fast_antdiv) {
        OS_MEM_FREE(sc->sc_fast_antdiv);
        sc->sc_fast_antdiv = nullptr;
    }
    // The hook is removed only if it is still the one set at attach.
    if (sc->sc_rc && sc->sc_rc->log == &g_pktlog_rate_hooks)
        sc->sc_rc->log = nullptr;
    if (g_pktlog_ops && sc->sc_pktlog)
        g_pktlog_ops->detach(sc);
}

void wyn_dev_features_rx(wyn_softc *sc, const wyn_rx_desc_status *ds, const UCHAR *frame, ULONG len)
{
    if (!sc || !ds)
        return;
    // Logging comes before the frame check, so a receive status without frame bytes is logged too.
    if (g_pktlog_ops && sc->sc_pktlog) {
        ULONG w[10];
        rx_words(ds, w);
        const pktlog_rx_rec rec{w, 10, frame, len, ds->rs_status};
        g_pktlog_ops->rx(sc, &rec, 0);
    }
    if (!frame || len < 2)
        return;
    // Management type with subtype 8, which is a first frame-control byte of 0x80 apart from the
    // two version bits.
    const bool beacon = (frame[0] & 0x0C) == 0 && (frame[0] & 0xF0) == 0x80;
    if (beacon && (sc->sc_flags2 & WYN_F2_SLOW_ANTDIV) && sc->sc_slow_antdiv)
        wyn_slow_antdiv_rx(sc->sc_slow_antdiv, frame, len, ds->rs_rssi_ctl);
    // Training takes precedence: while it is attached, fast diversity gets no frames, so the two
    // do not both steer the antennas.
    if (sc->sc_antcfg_flag && sc->sc_antcfg) {
        // The PHY rate as the receive path reports it.
        const wyn_hwmap_entry m = wyn_hwmap_get(sc->sc_hwmap, ds->rs_rate);
        ULONG kbps = m.rate_kbps;
        // Bit 7 marks an MCS rate. A table rate of 65000 becomes 135000 with the 40 MHz flag and
        // 150000 with the short guard interval as well; multiplying first keeps the integer
        // division exact here.
        if (ds->rs_rate & 0x80) {
            if (ds->rs_flags & WYN_RX_HDR_2040)
                kbps = kbps * 27 / 13;
            if (ds->rs_flags & WYN_RX_HDR_SGI)
                kbps = kbps * 10 / 9;
        }
        wyn_antcfg_rx_update(sc->sc_antcfg, frame, len, static_cast<UCHAR>(ds->rs_rssi_ctl[2]), ds->rs_opaque1[0],
                             ds->rs_rssi_ctl[0], ds->rs_moreaggr, kbps);
    } else if ((sc->sc_flags2 & WYN_F2_FAST_ANTDIV) && sc->sc_fast_antdiv) {
        // The third chain's RSSI byte is passed as bits, because fast diversity reads the LNA
        // configurations out of it.
        const wyn_antdiv_frame f{ds->rs_rssi_ctl[0], ds->rs_rssi_ctl[1], static_cast<UCHAR>(ds->rs_rssi_ctl[2]),
                                 ds->rs_moreaggr};
        wyn_fast_antdiv_rx(sc->sc_fast_antdiv, &f);
    }
}

void wyn_dev_features_tx(wyn_softc *sc, const UCHAR *hdr, ULONG hdrLength, const UCHAR *frame, ULONG len,
                         const void *priv)
{
    if (!sc || !g_pktlog_ops || !sc->sc_pktlog || !hdr)
        return;
    ULONG w[12] = {};
    // Counts whole words up to the array's size: 30 bytes give 7 words and drop the last two
    // bytes, and 60 bytes are cut to 12 words.
    const ULONG n = std::min<ULONG>(hdrLength / 4, 12);
    for (ULONG i = 0; i < n; ++i)
        w[i] = be_word(hdr + 4 * i);
    const pktlog_tx_rec rec{w, n, frame, len, priv};
    g_pktlog_ops->txctl(sc, &rec, 0);
}

void wyn_dev_features_txstatus(wyn_softc *sc, const ULONG *words, ULONG n)
{
    if (!sc || !g_pktlog_ops || !sc->sc_pktlog)
        return;
    const pktlog_txstatus_rec rec{words, n};
    g_pktlog_ops->txstatus(sc, &rec, 0);
}
