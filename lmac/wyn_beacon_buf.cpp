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
    // The mapping is undone first, because both ways out below give the frame away and it must not
    // be touched afterwards.
    wbuf_dma_unmap(sc->sc_osdev, frame);
    if (sc->sc_ieee_ops && sc->sc_ieee_ops->tx_complete) {
        const wyn_tx_status ts{};
        sc->sc_ieee_ops->tx_complete(frame, &ts);
    } else {
        wbuf_free(frame);
    }
}

// Writes sc_imask to the chip, passing through an all-masked state. Callers change sc_imask first;
// without a hardware layer the new mask stays in sc_imask alone.
void program_imask(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    if (!h || !h->ops.wh_set_interrupts)
        return;
    h->ops.wh_set_interrupts(h, 0, 0);
    h->ops.wh_set_interrupts(h, sc->sc_imask, 0);
}

} // namespace

// A record off the free list, made ready for a new frame: what the
// previous holder left in its links and per-frame fields goes.
static void wyn_beacon_buf_reset(wyn_softc *sc, wyn_buf *bf)
{
    bf->bf_status = 0;
    bf->bf_lastbf = nullptr;
    bf->bf_lastfrm = nullptr;
    bf->bf_next_sub = nullptr;
    // Segments per descriptor: 1, or 4 in receive status-ring mode.
    bf->bf_segs_left = (sc->sc_flags3 & WYN_F3_RX_FIFO) ? 4 : 1;
    // bf_daddr is left alone: wyn_beacon_notify_init maps the descriptor once for the record's
    // whole life, and a record without that address never gets on the free list.
    bf->bf_keytype = bf->bf_keyix = bf->bf_frmlen = bf->bf_flags = bf->bf_isaggr = bf->bf_isfirst = 0;
    std::memset(bf->bf_seg_addr, 0, sizeof bf->bf_seg_addr);
    std::memset(bf->bf_seg_len, 0, sizeof bf->bf_seg_len);
}

// Gives the vap a fresh beacon frame. The record is taken from the free list on the first call and
// kept for later ones, which only swap the frame in it; wyn_beacon_return gives it back.
int wyn_beacon_alloc(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = sc ? wyn_dev_vap_of(sc, ifId) : nullptr;
    if (!av)
        return STATUS_INVALID_PARAMETER;
    if (!sc->sc_ieee_ops || !sc->sc_ieee_ops->beacon_alloc)
        return STATUS_NO_CALLBACK;
    if (!av->av_bcbuf) {
        // Eight records for at most eight vaps; an empty list is refused
        // rather than taken from.
        wyn_buf *bf = sc->sc_bbuf_free;
        if (!bf) {
            sc->sc_bbuf_alloc_failures++;
            return STATUS_NO_RESOURCES;
        }
        sc->sc_bbuf_free = bf->bf_next;
        bf->bf_next = nullptr;
        wyn_beacon_buf_reset(sc, bf);
        av->av_bcbuf = bf;
    }
    wyn_buf *bf = av->av_bcbuf;
    // The old frame goes back before a new one is requested. Clearing the pointer matters if that
    // request fails: the next call or wyn_beacon_return would otherwise complete the same frame
    // twice.
    if (bf->bf_mpdu) {
        complete_frame(sc, bf->bf_mpdu);
        bf->bf_mpdu = nullptr;
        bf->bf_buf_addr = 0;
    }
    wyn_tx_control ctl{};
    wbuf *frame = sc->sc_ieee_ops->beacon_alloc(sc->sc_ieee, ifId, &bf->bf_tim, &ctl);
    // The vap keeps its record here, with no frame in it, so a later call tries again without
    // taking a second record.
    if (!frame) {
        sc->sc_bbuf_alloc_failures++;
        return STATUS_NO_RESOURCES;
    }
    // The beacon map only gives the address: the transmit map of a
    // transmit buffer would send the frame down the data road.
    wbuf_dma_map_beacon(sc->sc_osdev, frame);
    bf->bf_mpdu = frame;
    bf->bf_buf_addr = frame->dev_addr;
    // A fixed beacon rate of the upper MAC: its index in the current table.
    av->av_beacon_rate_set = ctl.rate_hint != 0;
    av->av_beacon_rateix = ctl.rate_hint ? wyn_rate_find_index(sc, static_cast<UCHAR>(ctl.rate_hint)) : 0;
    av->av_beacon_shpre = (ctl.flags & 0x40) != 0;
    return 0;
}

// Undoes wyn_beacon_alloc: completes the frame still held, then frees the record. A vap without a
// record is left as it is, so a repeated call does nothing.
void wyn_beacon_return(wyn_softc *sc, wyn_dev_vap *av)
{
    if (!sc || !av || !av->av_bcbuf)
        return;
    wyn_buf *bf = av->av_bcbuf;
    if (bf->bf_mpdu)
        complete_frame(sc, bf->bf_mpdu);
    bf->bf_mpdu = nullptr;
    bf->bf_buf_addr = 0;
    bf->bf_tim = nullptr;
    // The record becomes the new tail of the free list, so its link has to be null before it is
    // appended.
    bf->bf_next = nullptr;
    wyn_buf **tail = &sc->sc_bbuf_free;
    while (*tail)
        tail = &(*tail)->bf_next;
    *tail = bf;
    av->av_bcbuf = nullptr;
}

// Looks for a cause of the stuck beacon and returns 1 when one is found, leaving it in the high
// bits of sc_bstuck_cfg, the word that also holds the policy. The medium is tried first, so a call
// that blames it never asks about a MAC hang.
int wyn_bstuck_confirm(wyn_softc *sc)
{
    InterlockedExchange(&sc->sc_bstuck_pending, 0);
    const ULONG cfg = sc->sc_bstuck_cfg;
    wyn_hal *h = sc->sc_hal;
    const bool chan = (cfg & WYN_BSTUCK_CHAN) && (sc->sc_curchan.priv_flags & 0x2);
    // Both conditions are lambdas because they are evaluated again after the hang check, and only
    // a cause that holds then is recorded. The busy one needs a count of at least 3.
    auto busy = [&] { return (cfg & WYN_BSTUCK_BUSY) && sc->sc_bbusy_count > 2; };
    auto cap = [&] { return (cfg & WYN_BSTUCK_CAP53) && !hal_cap_present(sc, 53); };
    if ((chan || busy() || cap()) && h && h->ops.wh_detect_bb_hang && h->ops.wh_detect_bb_hang(h) == 1 &&
        (busy() || cap())) {
        sc->sc_bstuck_attributed++;
        sc->sc_bstuck_cfg |= WYN_BSTUCK_BY_MEDIUM;
        return 1;
    }
    if ((cfg & WYN_BSTUCK_ALWAYS) && h && h->ops.wh_detect_mac_hang && h->ops.wh_detect_mac_hang(h) == 1) {
        sc->sc_bstuck_attributed++;
        sc->sc_bstuck_cfg |= WYN_BSTUCK_BY_CHIP;
        return 1;
    }
    return 0;
}

void wyn_bstuck_tasklet(wyn_softc *sc)
{
    // A cause recorded by wyn_bstuck_confirm only silences the message; the reset follows either
    // way.
    if (!(sc->sc_bstuck_cfg & (WYN_BSTUCK_BY_MEDIUM | WYN_BSTUCK_BY_CHIP)))
        DbgPrint("%s: stuck beacon; resetting (bmiss count %u)\n", __func__, static_cast<unsigned>(sc->sc_bmisscount));
    // The flag is raised just around the call, so code that runs after wyn_schedule_reset returns
    // does not see it set from here.
    sc->sc_reset_requested = 1;
    wyn_schedule_reset(sc);
    sc->sc_reset_requested = 0;
    sc->sc_bstuck_resets++;
}

namespace {

// The hardware layer's beacon-filter members: optional, and empty in both
// of this adapter's chip families; an empty one is skipped, never called.
using bcn_filter_hook_fn = void (*)(wyn_hal *);
using bcn_filter_state_fn = int (*)(wyn_hal *, LONG *rssi);
using bcn_rssi_threshold_fn = void (*)(wyn_hal *, ULONG threshold);
using bcn_filter_enable_fn = void (*)(wyn_hal *);
using rssi_adjust_fn = void (*)(wyn_hal *, LONG rssi);
// Positions are counted from member 221, where the null221 array starts, giving indexes 1, 3 and
// 4.
constexpr ULONG SLOT_TIM_FILTER_HOOK = 222 - 221, SLOT_RSSI_THRESHOLD = 224 - 221, SLOT_FILTER_ENABLE = 225 - 221;

// Returns null without a device, a hardware layer or a filled slot, so callers test only the
// result. The cast checks nothing: Fn has to match the slot.
template <typename Fn> Fn filter_member(wyn_softc *sc, ULONG index)
{
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    return h && h->ops.null221[index] ? reinterpret_cast<Fn>(h->ops.null221[index]) : nullptr;
}

// The chip is kept awake from the first access to the last, so the wake and the release must stay
// paired. The threshold is handed over before its interrupt is unmasked, and all interrupts are
// off while sc_imask changes.
void rssi_threshold(wyn_softc *sc, ULONG threshold, bool on)
{
    wyn_power_wake(sc);
    if (auto fn = filter_member<bcn_rssi_threshold_fn>(sc, SLOT_RSSI_THRESHOLD))
        fn(sc->sc_hal, threshold);
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_interrupts)
        h->ops.wh_set_interrupts(h, 0, 0);
    if (on)
        sc->sc_imask |= WYN_INT_RSSI_THR;
    else
        sc->sc_imask &= ~WYN_INT_RSSI_THR;
    if (h && h->ops.wh_set_interrupts)
        h->ops.wh_set_interrupts(h, sc->sc_imask, 0);
    wyn_power_release(sc);
}

} // namespace

// A result of 0 means only that there was a device; an empty threshold slot is not reported.
int wyn_hw_beacon_rssi_threshold_enable(wyn_softc *sc, ULONG threshold)
{
    if (!sc)
        return -1;
    rssi_threshold(sc, threshold, true);
    return 0;
}

int wyn_hw_beacon_rssi_threshold_disable(wyn_softc *sc)
{
    if (!sc)
        return -1;
    rssi_threshold(sc, 0, false);
    return 0;
}

// Returns 1 only for a lone station vap with no access-point vap beside it, while no scan runs. A
// call to wyn_set_bmiss_flag also turns the answer to 0, through sc_bcnfilter_off.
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

// The hook runs before the TIM and DTIM interrupts are unmasked; wyn_hw_bcn_filter_off masks them
// again but calls no hook.
void wyn_hw_bcn_filter_on(wyn_softc *sc)
{
    if (auto fn = filter_member<bcn_filter_hook_fn>(sc, SLOT_TIM_FILTER_HOOK))
        fn(sc->sc_hal);
    sc->sc_imask |= WYN_INT_TIM_DTIM;
    program_imask(sc);
}

void wyn_hw_beacon_filter_enable(wyn_softc *sc)
{
    if (!sc || !hal_cap_present(sc, 47) || sc->sc_bcnfilter_cfg != 0)
        return;
    if (auto fn = filter_member<bcn_filter_enable_fn>(sc, SLOT_FILTER_ENABLE))
        fn(sc->sc_hal);
}

void wyn_update_beacon_rssi(wyn_softc *sc, ULONG rssi)
{
    if (!sc)
        return;
    // Atomic because wyn_rssi_stats_get reads the entry with a matching atomic load.
    __atomic_store_n(&sc->sc_rssi_stats[0], rssi > 0xffff ? RSSI_NONE : rssi, __ATOMIC_RELAXED);
    sc->sc_flags &= ~WYN_F_WAIT_BEACON;
    // Whole units, rounding up from half a unit; "none" passes as it is.
    const LONG whole = rssi == RSSI_NONE ? static_cast<LONG>(RSSI_NONE)
                                         : static_cast<LONG>(rssi / 128 + (rssi % 128 >= 64 ? 1 : 0));
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_rssi_power_adjust)
        reinterpret_cast<rssi_adjust_fn>(h->ops.wh_rssi_power_adjust)(h, whole);
}

// Each entry is read whole, but the six together are no snapshot: an update may fall between two
// loads.
void wyn_rssi_stats_get(wyn_softc *sc, ULONG out[6])
{
    for (int i = 0; i < 6; ++i)
        out[i] = __atomic_load_n(&sc->sc_rssi_stats[i], __ATOMIC_RELAXED);
}

// Entries 0 to 2 go back to "none" and entry 3 to zero; entries 4 and 5 keep their values.
void wyn_rssi_stats_reset(wyn_softc *sc)
{
    for (int i = 0; i < 3; ++i)
        __atomic_store_n(&sc->sc_rssi_stats[i], RSSI_NONE, __ATOMIC_RELAXED);
    __atomic_store_n(&sc->sc_rssi_stats[3], 0, __ATOMIC_RELAXED);
}

// Passes the event up to the upper MAC, and does nothing when it has registered no callback.
void wyn_rssi_thresh_notify(wyn_softc *sc)
{
    if (sc && sc->sc_ieee_ops && sc->sc_ieee_ops->sta_vap_notify)
        sc->sc_ieee_ops->sta_vap_notify(sc->sc_ieee);
}
