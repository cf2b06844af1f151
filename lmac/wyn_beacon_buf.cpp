// Per-vap beacon buffers, the stuck-beacon reset, and the beacon RSSI,
// beacon filter and beacon notices.
#include <cstring>
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/include/wbuf.h"

namespace {

constexpr int STATUS_NO_CALLBACK = static_cast<int>(0xC000000D);
constexpr int STATUS_NO_RESOURCES = static_cast<int>(0xC000009A);
constexpr ULONG F3_NO_BCN_FILTER = 1u << 15;
constexpr ULONG RSSI_NONE = 295;

// Hands a beacon frame back to the upper MAC, which built it.
void complete_frame(wyn_softc *sc, wbuf *frame)
{
    wbuf_dma_unmap(sc->sc_osdev, frame);
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->tx_complete) {
        const wyn_tx_status ts{};
        sc->sc_ieee_ops->tx_complete(frame, &ts);
    } else {
        wbuf_free(frame);
    }
}

void program_imask(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (!h || !h->ops.wh_set_interrupts)
        return;
    h->ops.wh_set_interrupts(h, 0, 0);
    h->ops.wh_set_interrupts(h, sc->sc_imask, 0);
}

} // namespace

int wyn_beacon_alloc(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = sc ? wyn_dev_vap_of(sc, ifId) : nullptr;
    if (!av)
        return STATUS_INVALID_PARAMETER;
    if (!sc->sc_ieee_ops || !sc->sc_ieee_ops->beacon_alloc)
        return STATUS_NO_CALLBACK;
    if (!av->av_bcbuf) {
        wyn_buf *bf = sc->sc_bbuf_free;
        if (!bf) {
            sc->sc_bbuf_alloc_failures++;
            return STATUS_NO_RESOURCES;
        }
        sc->sc_bbuf_free = bf->bf_next;
        std::memset(bf, 0, sizeof *bf);
        av->av_bcbuf = bf;
    }
    wyn_buf *bf = av->av_bcbuf;
    if (bf->bf_mpdu) {
        complete_frame(sc, bf->bf_mpdu);
        bf->bf_mpdu = nullptr;
    }
    wyn_tx_control ctl{};
    wbuf *frame = sc->sc_ieee_ops->beacon_alloc(sc->sc_ieee, ifId, &bf->bf_tim, &ctl);
    if (!frame) {
        sc->sc_bbuf_alloc_failures++;
        return STATUS_NO_RESOURCES;
    }
    wbuf_dma_map(sc->sc_osdev, frame);
    bf->bf_mpdu = frame;
    return 0;
}

void wyn_beacon_return(wyn_softc *sc, wyn_dev_vap *av)
{
    if (!sc || !av || !av->av_bcbuf)
        return;
    wyn_buf *bf = av->av_bcbuf;
    if (bf->bf_mpdu)
        complete_frame(sc, bf->bf_mpdu);
    bf->bf_mpdu = nullptr;
    bf->bf_tim = nullptr;
    bf->bf_next = nullptr;
    wyn_buf **tail = &sc->sc_bbuf_free;
    while (*tail)
        tail = &(*tail)->bf_next;
    *tail = bf;
    av->av_bcbuf = nullptr;
}

int wyn_bstuck_confirm(wyn_softc *sc)
{
    InterlockedExchange(&sc->sc_bstuck_pending, 0);
    const ULONG cfg = sc->sc_bstuck_cfg;
    const bool chan = (cfg & WYN_BSTUCK_CHAN) && (sc->sc_curchan.priv_flags & 0x2);
    auto busy = [&] { return (cfg & WYN_BSTUCK_BUSY) && sc->sc_bbusy_count > 2; };
    auto cap = [&] { return (cfg & WYN_BSTUCK_CAP53) && !hal_cap_present(sc, 53); };
    // The hardware layer's PCU and DMA hang checks are optional members this
    // hardware layer leaves empty: neither confirms a hang.
    const int pcu_hung = 0, dma_hung = 0;
    if ((chan || busy() || cap()) && pcu_hung == 1 && (busy() || cap())) {
        sc->sc_bstuck_attributed++;
        sc->sc_bstuck_cfg |= WYN_BSTUCK_BY_MEDIUM;
        return 1;
    }
    if ((cfg & WYN_BSTUCK_ALWAYS) && dma_hung == 1) {
        sc->sc_bstuck_attributed++;
        sc->sc_bstuck_cfg |= WYN_BSTUCK_BY_CHIP;
        return 1;
    }
    return 0;
}

void wyn_bstuck_tasklet(wyn_softc *sc)
{
    if (!(sc->sc_bstuck_cfg & (WYN_BSTUCK_BY_MEDIUM | WYN_BSTUCK_BY_CHIP)))
        DbgPrint("%s: stuck beacon; resetting (bmiss count %u)\n", __func__, static_cast<unsigned>(sc->sc_bmisscount));
    sc->sc_reset_requested = 1;
    wyn_schedule_reset(sc);
    sc->sc_reset_requested = 0;
    sc->sc_bstuck_resets++;
}

int wyn_hw_beacon_rssi_threshold_enable(wyn_softc *sc, ULONG)
{
    if (!sc)
        return -1;
    wyn_power_wake(sc);
    // The threshold itself goes to an optional hardware-layer member that
    // this hardware layer leaves empty.
    sc->sc_imask |= WYN_INT_RSSI_THR;
    program_imask(sc);
    wyn_power_release(sc);
    return 0;
}

int wyn_hw_beacon_rssi_threshold_disable(wyn_softc *sc)
{
    if (!sc)
        return -1;
    wyn_power_wake(sc);
    sc->sc_imask &= ~WYN_INT_RSSI_THR;
    program_imask(sc);
    wyn_power_release(sc);
    return 0;
}

int wyn_bcn_rssi_filter_capable(wyn_softc *sc)
{
    if (!sc || !hal_cap_present(sc, 47) || sc->sc_bcnfilter_cfg != 0 || sc->sc_bcnfilter_off != 0)
        return 0;
    if ((sc->sc_flags3 & F3_NO_BCN_FILTER) || (sc->sc_flags & WYN_F_SCANNING))
        return 0;
    return sc->sc_opmode == 1 && sc->sc_nstavaps == 1 && sc->sc_napvaps == 0;
}

int wyn_get_bcnfilter_cfg(wyn_softc *sc) { return sc ? sc->sc_bcnfilter_cfg : 0; }

int wyn_set_bmiss_flag(wyn_softc *sc)
{
    if (sc)
        sc->sc_bcnfilter_off = 1;
    return 0;
}

void wyn_hw_bcn_filter_off(wyn_softc *sc)
{
    sc->sc_imask &= ~WYN_INT_TIM_DTIM;
    program_imask(sc);
}

void wyn_hw_bcn_filter_on(wyn_softc *sc)
{
    sc->sc_imask |= WYN_INT_TIM_DTIM;
    program_imask(sc);
}

// The filter itself is an optional hardware-layer member this hardware
// layer leaves empty; the conditions stay so that a layer offering it is
// asked on the same path.
void wyn_hw_beacon_filter_enable(wyn_softc *sc)
{
    if (!sc || !hal_cap_present(sc, 47) || sc->sc_bcnfilter_cfg != 0)
        return;
}

void wyn_update_beacon_rssi(wyn_softc *sc, ULONG rssi)
{
    if (!sc)
        return;
    sc->sc_rssi_avg[0] = static_cast<USHORT>(rssi > 0xffff ? RSSI_NONE : rssi);
}

void wyn_rssi_thresh_notify(wyn_softc *sc)
{
    if (sc && sc->sc_ieee_ops && sc->sc_ieee_ops->sta_vap_notify)
        sc->sc_ieee_ops->sta_vap_notify(sc->sc_ieee);
}
