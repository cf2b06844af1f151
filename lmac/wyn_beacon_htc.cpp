// Beacons built on the host: on each beacon event of the target the vap's
// beacon is refreshed, copied and sent on the beacon endpoint; missed
// beacons are counted and a stuck beacon ends in the miniport's reset.
#include <cstring>
#include "htc/htc/htc.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

constexpr ULONG OP_IBSS = 0, OP_HOSTAP = 6;
constexpr ULONG HEADROOM = WYN_BEACON_HDR_LEN + 8; // beacon header and HTC header
constexpr ULONG TS_OFFSET = 24, TS_END = 32;       // the beacon's timestamp field

bool staggered(const wyn_softc *sc) { return (sc->sc_flags & WYN_SC_STAGGER_BEACONS) != 0; }

MP_ADAPTER *adapter_of(wyn_softc *sc) { return sc->sc_osdev ? sc->sc_osdev->Adapter : nullptr; }

bool tim_mcast(const wyn_buf *bf) { return wyn_beacon_tim_mcast(bf); }

ULONG be32(ULONG raw)
{
    UCHAR b[4];
    std::memcpy(b, &raw, 4);
    return static_cast<ULONG>(b[0]) << 24 | static_cast<ULONG>(b[1]) << 16 | static_cast<ULONG>(b[2]) << 8 | b[3];
}

// A copy of frame in a buffer of its own, or null.
wbuf *copy_frame(wyn_softc *sc, wbuf *frame)
{
    const ULONG len = wbuf_get_pktlen(frame);
    wbuf *copy = wbuf_alloc(adapter_of(sc), sc->sc_osdev, WBUF_COPY, len);
    if (!copy) {
        DbgPrint("%s : allocate wbuf fail for beacon\n", __func__);
        return nullptr;
    }
    // Setting the length puts the data pointer back at the buffer's reserve.
    if (wbuf_set_pktlen(copy, len) != 0) {
        wbuf_free(copy);
        return nullptr;
    }
    std::memcpy(wbuf_header(copy), wbuf_header(frame), len);
    return copy;
}

// Refreshes the vap's beacon and leaves a copy of it in the record. The
// caller holds the vap's busy count: the vap's beacon stop waits on it
// before it takes the record away.
wyn_buf *refresh(wyn_softc *sc, wyn_dev_vap *av, ULONG ifId)
{
    wyn_buf *bf = av->av_bcbuf;
    if (!bf || InterlockedCompareExchange(&av->av_beacon_stopping, 0, 0))
        return nullptr;
    // The group frames the vap sent on the CAB endpoint since its last
    // beacon: its TIM announces them to dozing stations.
    const ULONG cab = __atomic_exchange_n(&sc->sc_htctx.cab_count[ifId & 7], 0u, __ATOMIC_RELAXED);
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    if (cb && cb->beacon_update) {
        if (cb->beacon_update(sc->sc_ieee, ifId, &bf->bf_tim, bf->bf_mpdu, static_cast<int>(cab)) < 0)
            return nullptr;
    } else if (cb && cb->beacon_alloc) {
        wbuf *old = bf->bf_mpdu;
        bf->bf_mpdu = nullptr;
        bf->bf_copy = nullptr;
        if (old) {
            const wyn_tx_status ts{};
            if (cb->tx_complete)
                cb->tx_complete(old, &ts);
            else
                wbuf_free(old);
        }
        wyn_tx_control ctl{};
        bf->bf_mpdu = cb->beacon_alloc(sc->sc_ieee, ifId, &bf->bf_tim, &ctl);
    }
    // Group frames of several staggered vaps share the CAB endpoint: the
    // firmware sends them after the beacon they follow, so nothing to drain
    // on the host.
    (void)tim_mcast(bf);
    bf->bf_copy = nullptr;
    if (!bf->bf_mpdu) {
        DbgPrint("%s: wbuf_org is NULL\n", "wyn_htc_beacon_generate");
        return nullptr;
    }
    bf->bf_copy = copy_frame(sc, bf->bf_mpdu);
    return bf->bf_copy ? bf : nullptr;
}

// The copy to send of a vap's beacon, taken out of the record before the
// busy count drops: after that the vap's beacon stop may return the record
// and another vap's beacon may take it over.
wbuf *take_beacon_copy(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av)
        return nullptr;
    InterlockedIncrement(&av->av_beacon_busy);
    wbuf *copy = nullptr;
    if (wyn_buf *bf = refresh(sc, av, ifId)) {
        copy = bf->bf_copy;
        bf->bf_copy = nullptr;
    }
    InterlockedDecrement(&av->av_beacon_busy);
    return copy;
}

// Puts the beacon header in front and hands the frame to HTC, which owns
// it from then on.
bool send_beacon(wyn_softc *sc, wbuf *copy, ULONG ifId)
{
    if (wbuf_headroom(copy) < HEADROOM) {
        DbgPrint("%s: Insufficient header room space and allocate new buffer fail I\n", __func__);
        wbuf_free(copy);
        return false;
    }
    UCHAR *p = wbuf_push_via_ops(copy, WYN_BEACON_HDR_LEN);
    if (!p) {
        wbuf_free(copy);
        return false;
    }
    p[0] = static_cast<UCHAR>(ifId);
    p[1] = 0;
    p[2] = 0;
    p[3] = 0;
    HTCSendPkt(sc->sc_htc, nullptr, copy, static_cast<HTC_ENDPOINT_ID>(sc->sc_beacon_ep));
    return true;
}

void busy_mitigation(wyn_softc *sc, int on) { wyn_beacon_busy_mitigation(sc, on); }

bool stuck_by_policy(wyn_softc *sc) { return wyn_bstuck_by_policy(sc); }

using busy_times = wyn_busy_times;

busy_times read_busy(wyn_softc *sc) { return wyn_beacon_busy_times(sc); }

void trace_missed(wyn_softc *sc, const busy_times &b)
{
    DbgPrint("%s: missed %u consecutive beacons\n", __func__, static_cast<unsigned>(sc->sc_bmisscount));
    if (b.valid)
        DbgPrint("%s: busy times: rx_clear=%d, rx_frame=%d, tx_frame=%d\n", __func__, static_cast<int>(b.rx_clear),
                 static_cast<int>(b.rx_frame), static_cast<int>(b.tx_frame));
    else
        DbgPrint("%s: unable to obtain busy times\n", __func__);
}

void trace_busy(wyn_softc *sc, const busy_times &b)
{
    sc->sc_bstuck_cfg |= WYN_BSTUCK_BY_MEDIUM;
    DbgPrint(b.rx_frame < 99 ? "Interference detected\n" : "Busy environment detected\n");
    DbgPrint("rx_clear=%d, rx_frame=%d, tx_frame=%d\n", static_cast<int>(b.rx_clear), static_cast<int>(b.rx_frame),
             static_cast<int>(b.tx_frame));
    sc->sc_bbusy_count = 0;
}

void dump_dma(wyn_softc *sc)
{
    DbgPrint("%s: beacon is officially stuck\n", __func__);
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_dump_debug_state)
        h->ops.wh_dump_debug_state(h);
}

void beacon_resumed(wyn_softc *sc)
{
    if (sc->sc_cfg34)
        busy_mitigation(sc, 0);
    sc->sc_bbusy_count = 0;
    if (sc->sc_bmisscount) {
        if (sc->sc_bstuck_noreset)
            DbgPrint("%s: resume beacon xmit after %u misses\n", __func__, static_cast<unsigned>(sc->sc_bmisscount));
        sc->sc_bmisscount = 0;
    }
}

// A miss on a busy medium, before the beacon counts as stuck.
void count_busy(wyn_softc *sc, const busy_times &b)
{
    if (b.valid && b.tx_frame == 0 && b.rx_clear > 98) {
        if (sc->sc_cfg34)
            busy_mitigation(sc, 1);
        sc->sc_bbusy_count++;
    }
}

// One more missed beacon, with the medium's busy times.
busy_times count_miss(wyn_softc *sc, const char *who)
{
    const busy_times b = read_busy(sc);
    sc->sc_bmisscount++;
    DbgPrint("%s: bmisscount = %d, show_cycles = %d, rx_clear = %d, rx_frame = %d, tx_frame = %d\n", who,
             static_cast<int>(sc->sc_bmisscount), b.valid, static_cast<int>(b.rx_clear), static_cast<int>(b.rx_frame),
             static_cast<int>(b.tx_frame));
    return b;
}

void stuck_reset(wyn_softc *sc)
{
    wyn_power_wake(sc);
    wyn_bstuck_tasklet(sc);
    sc->sc_bstuck_cfg &= ~(WYN_BSTUCK_BY_MEDIUM | WYN_BSTUCK_BY_CHIP);
    wyn_power_release(sc);
}

void beacon_antenna(wyn_softc *sc) { wyn_beacon_antenna(sc); }

} // namespace

void wyn_beacon_busy_mitigation(wyn_softc *sc, int on)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_rx_thresholds)
        h->ops.wh_set_rx_thresholds(h, on ? 1 : 0);
}

bool wyn_bstuck_by_policy(wyn_softc *sc)
{
    const ULONG cfg = sc->sc_bstuck_cfg;
    return ((cfg & WYN_BSTUCK_CHAN) && (sc->sc_curchan.priv_flags & 0x2)) ||
           ((cfg & WYN_BSTUCK_BUSY) && sc->sc_bbusy_count >= 3) ||
           ((cfg & WYN_BSTUCK_CAP53) && !hal_cap_present(sc, 53)) || (cfg & WYN_BSTUCK_ALWAYS);
}

wyn_busy_times wyn_beacon_busy_times(wyn_softc *sc)
{
    wyn_busy_times b{};
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_get_mib_cycle_pct)
        b.valid = h->ops.wh_get_mib_cycle_pct(h, &b.rx_clear, &b.rx_frame, &b.tx_frame);
    return b;
}

void wyn_beacon_antenna(wyn_softc *sc)
{
    const ULONG other = (sc->sc_defant & 1) ? 2 : 1;
    const ULONG cur = sc->sc_defant == 1 || sc->sc_defant == 2 ? sc->sc_ant_beacons[sc->sc_defant] : 0;
    if (cur + 2 < sc->sc_ant_beacons[other])
        wyn_set_defantenna(sc, other);
    sc->sc_ant_beacons[1] = 0;
    sc->sc_ant_beacons[2] = 0;
}

wyn_buf *wyn_htc_beacon_generate(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av)
        return nullptr;
    InterlockedIncrement(&av->av_beacon_busy);
    wyn_buf *bf = refresh(sc, av, ifId);
    InterlockedDecrement(&av->av_beacon_busy);
    return bf;
}

void wyn_htc_beacon_tasklet(wyn_softc *sc, int *reset, ULONG tsfLow, ULONG tsfHigh, int missed)
{
    (void)reset;
    if (sc->sc_pwrsave.state == 1)
        return;
    if (missed) {
        wyn_tgt_beacon_event(sc, 1);
        return;
    }
    if (sc->sc_cfg34)
        wyn_tgt_beacon_event(sc, 2);
    sc->sc_bbusy_count = 0;
    if (sc->sc_bmisscount) {
        DbgPrint("%s: resume beacon xmit after %u misses\n", __func__, static_cast<unsigned>(sc->sc_bmisscount));
        sc->sc_bmisscount = 0;
    }
    const ULONGLONG tsf = static_cast<ULONGLONG>(tsfHigh) << 32 | tsfLow;
    ULONG ids[WYN_BEACON_BUFS];
    wbuf *copies[WYN_BEACON_BUFS];
    ULONG generated = 0;
    ULONG slot = WYN_BEACON_BUFS;
    if (staggered(sc)) {
        wyn_beacon_cfg cfg;
        wyn_beacon_get_config(sc, WYN_BSLOT_FREE, &cfg);
        const ULONG interval = cfg.beacon_interval;
        // The span, as the slots' TSF offsets and the timers use it: the
        // beacon sent is the one whose offset this phase stands for.
        const ULONG span = sc->sc_bslot_span <= WYN_BEACON_BUFS ? sc->sc_bslot_span : WYN_BEACON_BUFS;
        if (interval == 0 || span == 0)
            return;
        slot = static_cast<ULONG>(static_cast<ULONG>(tsf >> 10) % interval * static_cast<ULONGLONG>(span) / interval);
        const ULONG id = sc->sc_bslot[(slot + 1) % span];
        if (id != WYN_BSLOT_FREE)
            if (wbuf *copy = take_beacon_copy(sc, id)) {
                ids[generated] = id;
                copies[generated++] = copy;
            }
    } else {
        // Every slot's beacon goes out, each behind its own beacon header.
        for (ULONG i = 0; i < WYN_BEACON_BUFS; ++i) {
            const ULONG id = sc->sc_bslot[i];
            if (id == WYN_BSLOT_FREE)
                continue;
            if (wbuf *copy = take_beacon_copy(sc, id)) {
                ids[generated] = id;
                copies[generated++] = copy;
            }
        }
    }
    if (sc->sc_slottime_pending == 1) {
        sc->sc_slottime_pending = 2;
        sc->sc_updateslot_phase = static_cast<UCHAR>(slot);
    } else if (sc->sc_slottime_pending == 2 && slot == sc->sc_updateslot_phase) {
        wyn_tgt_beacon_event(sc, 3);
    }
    if ((!staggered(sc) || slot == 0) && !(sc->sc_flags & WYN_F_CAP5_ON))
        beacon_antenna(sc);
    if (generated == 0)
        return;
    for (ULONG i = 0; i < generated; ++i)
        send_beacon(sc, copies[i], ids[i]);
    wyn_tgt_beacon_event(sc, 5);
    __atomic_fetch_add(&sc->sc_beacons_sent, generated, __ATOMIC_RELAXED); // read by status queries
}

void wyn_htc_beacon_start_adhoc(wyn_softc *sc, int *reset, ULONG ifId, int missed)
{
    if (!missed) {
        beacon_resumed(sc);
        wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
        if (!av)
            return;
        InterlockedIncrement(&av->av_beacon_busy);
        wbuf *frame = av->av_bcbuf && !av->av_beacon_stopping ? av->av_bcbuf->bf_mpdu : nullptr;
        wbuf *copy = frame ? copy_frame(sc, frame) : nullptr;
        InterlockedDecrement(&av->av_beacon_busy);
        if (!copy)
            return;
        // The target stamps the time itself.
        if (wbuf_get_pktlen(copy) >= TS_END)
            std::memset(wbuf_header(copy) + TS_OFFSET, 0, TS_END - TS_OFFSET);
        if (send_beacon(sc, copy, ifId))
            __atomic_fetch_add(&sc->sc_beacons_sent, 1, __ATOMIC_RELAXED);
        return;
    }
    const busy_times b = count_miss(sc, __func__);
    if (sc->sc_bmisscount < WYN_BEACON_STUCK_MISSES) {
        count_busy(sc, b);
        if (stuck_by_policy(sc))
            *reset = 1;
        else if (sc->sc_bstuck_noreset)
            trace_missed(sc, b);
        return;
    }
    if (!sc->sc_bstuck_noreset) {
        if (b.valid && b.rx_clear > 98)
            trace_busy(sc, b);
        *reset = 1;
    } else if (sc->sc_bmisscount == WYN_BEACON_STUCK_MISSES) {
        dump_dma(sc);
    }
}

void wyn_tgt_beacon_event(wyn_softc *sc, ULONG event)
{
    switch (event) {
    case 1: wyn_wmi_beacon_stuck_internal(sc); break;
    case 2: busy_mitigation(sc, 0); break;
    case 3: wyn_setslottime(sc); break;
    case 5: wyn_notify_tx_beacon(sc); break;
    default: break;
    }
}

void wyn_wmi_beacon_stuck_internal(wyn_softc *sc)
{
    const busy_times b = count_miss(sc, __func__);
    if (sc->sc_bmisscount < WYN_BEACON_STUCK_MISSES) {
        count_busy(sc, b);
        if (stuck_by_policy(sc)) {
            InterlockedExchange(&sc->sc_bstuck_pending, 1);
            return;
        }
        if (sc->sc_bstuck_noreset)
            trace_missed(sc, b);
        return;
    }
    if (sc->sc_bstuck_noreset) {
        if (sc->sc_bmisscount == WYN_BEACON_STUCK_MISSES)
            dump_dma(sc);
        return;
    }
    if (b.valid && b.rx_clear > 98)
        trace_busy(sc, b);
    if ((sc->sc_bstuck_pending == 1 && wyn_bstuck_confirm(sc)) || sc->sc_bmisscount >= WYN_BEACON_STUCK_MISSES) {
        DbgPrint("%s: --- Beacon Stuck ---\n", __func__);
        stuck_reset(sc);
    }
}

void wyn_htc_beacon_start(wyn_softc *sc, ULONG word0, ULONG word1, UCHAR byte8)
{
    if (!sc)
        return;
    int reset = 0;
    if (sc->sc_opmode == OP_IBSS && !(sc->sc_flags & WYN_F_IBSS_HOST_BEACON)) {
        wyn_htc_beacon_start_adhoc(sc, &reset, 0, byte8 != 0);
        // The ad hoc road leaves the reset to its caller: a stuck ad hoc
        // beacon ends in the same reset as an access point's.
        if (reset && !sc->sc_bstuck_noreset)
            stuck_reset(sc);
    } else if (sc->sc_opmode == OP_HOSTAP || sc->sc_napvaps > 0) {
        // The event's words are the target's TSF, low word first, each big-endian.
        wyn_htc_beacon_tasklet(sc, &reset, be32(word0), be32(word1), byte8 != 0);
    }
}
