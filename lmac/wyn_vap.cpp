// The lower MAC's vap records: attach, detach, configuration and beacon
// stop; the scan start and end operations.
#include "lmac/wyn_vap.h"
#include <cstring>
#include "lmac/wyn_beacon.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/include/osdep.h"
#include "platform/ke.h"

namespace {

// Keeps the table sc_vaps and the count sc_nvaps in step: attach builds a record and enters it
// last, detach takes it apart and frees it. The other vap operations find the record through
// wyn_dev_vap_of. Beacon stop waits for the beacon path through two interlocked words in the
// record. The scan operations swap the chip's BSSID between broadcast and the current one, with
// the chip held awake meanwhile.
constexpr ULONG OPMODE_IBSS = 0, OPMODE_STA = 1, OPMODE_HOSTAP = 6, OPMODE_MONITOR = 8;

// The beacon buffers of the beacon timers' part: one for every interface.
bool beacon_buffer_free(const wyn_softc *sc) { return sc->sc_nvaps < WYN_MAX_VAPS; }

// Frames of the multicast queue go back to the upper MAC as failed.
void drain_mcastq(wyn_softc *sc, wyn_dev_vap *av)
{
    wyn_tx_drain_queue_simple(sc, &av->av_mcast_txq);
    KIRQL irql;
    KeAcquireSpinLock(&av->av_mcastq.lock, &irql);
    av->av_mcastq.head = nullptr;
    av->av_mcastq.depth = 0;
    KeReleaseSpinLock(&av->av_mcastq.lock, irql);
}

void trace_bssid(const char *fn, const UCHAR *b, USHORT aid)
{
    wyn_dprintf("%s: callee,bssid %02x:%02x:%02x:%02x:%02x:%02x aid 0x%x\n", fn, b[0], b[1], b[2], b[3], b[4], b[5], aid);
}

} // namespace

// sc and the range are tested before the index is used. A free slot gives null as well, so callers
// need just one test.
wyn_dev_vap *wyn_dev_vap_of(wyn_softc *sc, ULONG ifId)
{
    return sc && ifId < WYN_MAX_VAPS ? static_cast<wyn_dev_vap *>(sc->sc_vaps[ifId]) : nullptr;
}

// The slot must be free. Whatever can fail comes before the record enters the table, so a failed
// attach leaves table and count as they were. devOpmode becomes the mode of the whole device,
// replacing that of an earlier attach; vapOpmode belongs to this record alone.
int wyn_vap_attach(wyn_softc *sc, ULONG ifId, PVOID upperVap, ULONG devOpmode, ULONG vapOpmode, ULONG staAp)
{
    if (ifId >= WYN_MAX_VAPS || sc->sc_vaps[ifId]) {
        wyn_dprintf("%s: Invalid interface id = %u\n", __func__, static_cast<unsigned>(ifId));
        return STATUS_INVALID_PARAMETER;
    }
    switch (devOpmode) {
    case OPMODE_IBSS:
    case OPMODE_MONITOR: break;
    case OPMODE_HOSTAP:
        if (!beacon_buffer_free(sc))
            return STATUS_INSUFFICIENT_RESOURCES;
        [[fallthrough]];
    case OPMODE_STA:
        if (staAp)
            sc->sc_flags |= WYN_SC_STA_AP;
        else
            sc->sc_flags &= ~WYN_SC_STA_AP;
        break;
    default: return STATUS_INVALID_PARAMETER;
    }
    auto *av = static_cast<wyn_dev_vap *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_dev_vap), 16));
    if (!av)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(av), 0, sizeof *av);
    av->av_ieee = upperVap;
    av->av_opmode = vapOpmode;
    av->av_rc = wyn_rate_vap_attach(sc, av);
    if (!av->av_rc) {
        OS_MEM_FREE(av);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The memset left 0, which would read as a real slot number; -1 means no beacon slot.
    av->av_bslot = -1;
    KeInitializeSpinLock(&av->av_mcastq.lock);
    KeInitializeSpinLock(&av->av_mcast_txq.axq_lock);
    av->av_mcast_txq.axq_qnum = sc->sc_cabq ? sc->sc_cabq->axq_qnum : -1;
    wyn_buf_list_init(&av->av_mcast_txq.axq_q);
    InterlockedExchange(&av->av_beacon_stopping, 0);
    InterlockedExchange(&av->av_beacon_busy, 0);
    if (sc->sc_flags & WYN_F_CAP20) {
        sc->sc_flags |= WYN_SC_STAGGER_BEACONS;
        hal_set_capability(sc, 20, 1, 1);
    }
    wyn_vap_info_attach(sc, av);
    sc->sc_vaps[ifId] = av;
    ++sc->sc_nvaps;
    sc->sc_opmode = devOpmode;
    av->av_config = wyn_dev_vap_config{0, 0x03030303, 0};
    av->av_info_registered = 1;
    return 0;
}

// The beacon slot and buffer go back and the multicast queue is drained while the record is still
// in the table. The slot is cleared before the memory is freed, so wyn_dev_vap_of cannot hand out
// a freed record.
int wyn_vap_detach(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av)
        return STATUS_INVALID_PARAMETER;
    wyn_power_wake(sc);
    // A vap that still beacons gives its slot and beacon buffer back.
    wyn_bslot_update(sc, WYN_BSLOT_RELEASE, ifId);
    wyn_beacon_return(sc, av);
    av->av_info_registered = 0;
    drain_mcastq(sc, av);
    if (sc->sc_opmode == OPMODE_HOSTAP)
        sc->sc_flags &= ~WYN_SC_STA_AP;
    wyn_rate_vap_detach(av->av_rc);
    wyn_vap_info_detach(sc, av);
    sc->sc_vaps[ifId] = nullptr;
    OS_MEM_FREE(av);
    --sc->sc_nvaps;
    wyn_power_release(sc);
    return 0;
}

// An id out of range is an error, but an id in range with no vap returns 0 and stores nothing.
int wyn_vap_config(wyn_softc *sc, ULONG ifId, const ULONG config[3])
{
    if (ifId >= WYN_MAX_VAPS) {
        wyn_dprintf("%s: Invalid interface id = %u\n", __func__, static_cast<unsigned>(ifId));
        return STATUS_INVALID_PARAMETER;
    }
    if (wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId))
        av->av_config = wyn_dev_vap_config{config[0], config[1], config[2]};
    return 0;
}

int wyn_vap_beacon_stop(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av)
        return STATUS_INVALID_PARAMETER;
    wyn_beacon_config(sc, 0, ifId);
    // Raised before the wait begins, so the beacon path can see the stop while this polls for it
    // to leave.
    InterlockedExchange(&av->av_beacon_stopping, 1);
    // The beacon path leaves the buffer within a beacon interval; the wait
    // has no limit, the buffer must not go while it is used.
    while (InterlockedCompareExchange(&av->av_beacon_busy, 0, 0) != 0)
        KeStallExecutionProcessor(100);
    drain_mcastq(sc, av);
    // On a removed device neither the chip nor the buffer is touched here; wyn_vap_detach still
    // returns the buffer.
    if ((av->av_opmode == OPMODE_HOSTAP || av->av_opmode == OPMODE_IBSS) && !(sc->sc_flags2 & WYN_F2_REMOVED)) {
        wyn_hal *h = sc->sc_hal;
        if (h && h->ops.wh_stop_tx_dma && sc->sc_bhalq >= 0)
            h->ops.wh_stop_tx_dma(h, static_cast<ULONG>(sc->sc_bhalq), 0);
        wyn_beacon_return(sc, av);
    }
    InterlockedExchange(&av->av_beacon_stopping, 0);
    return 0;
}

// Writes broadcast to the chip only. sc_curbssid and sc_curaid keep the association, which is what
// wyn_scan_end restores from.
void wyn_scan_start(wyn_softc *sc)
{
    static const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    wyn_power_wake(sc);
    sc->sc_flags |= WYN_F_SCANNING;
    wyn_set_rxfilter_nowake(sc);
    if (sc->sc_hal && sc->sc_hal->ops.wh_write_associd)
        sc->sc_hal->ops.wh_write_associd(sc->sc_hal, broadcast, 0);
    trace_bssid(__func__, broadcast, 0);
    wyn_power_release(sc);
}

void wyn_scan_end(wyn_softc *sc)
{
    wyn_power_wake(sc);
    sc->sc_flags &= ~WYN_F_SCANNING;
    // A zero scan_end asks for a full reset; any other value withdraws the request, including one
    // left by wyn_vap_down.
    if (sc->sc_reg_parm.scan_end)
        sc->sc_flags2 &= ~WYN_SC2_FULL_RESET_PENDING;
    else
        sc->sc_flags2 |= WYN_SC2_FULL_RESET_PENDING;
    wyn_set_rxfilter_nowake(sc);
    if (sc->sc_hal && sc->sc_hal->ops.wh_write_associd)
        sc->sc_hal->ops.wh_write_associd(sc->sc_hal, sc->sc_curbssid, sc->sc_curaid);
    trace_bssid(__func__, sc->sc_curbssid, sc->sc_curaid);
    wyn_power_release(sc);
}
