// Transmit pause for a vap pause. The pauser raises the pause word before
// it waits for the running count to drain, and an entering operation counts
// itself before it looks at the word: whichever comes second sees the
// other, so no operation can slip in between the pauser's check and its
// raise.
#include "lmac/wyn_tx_pause.h"
#include "lmac/wyn_dev.h"
#include "platform/ke.h"

namespace {

constexpr ULONG WYN_STALL_US = 10;
constexpr ULONG WYN_ALL_VAPS = 255;

bool tx_paused(wyn_softc *sc) { return InterlockedCompareExchange(&sc->sc_txpause, 0, 0) != 0; }

// A wait that runs long is reported, once a second, and goes on: what it
// waits for may still be using the transmit path.
constexpr ULONG WYN_PAUSE_REPORT_STALLS = 1000000 / WYN_STALL_US;

void stall_and_report(const char *what, ULONG *stalls)
{
    KeStallExecutionProcessor(WYN_STALL_US);
    if (++*stalls % WYN_PAUSE_REPORT_STALLS == 0)
        DbgPrint("%s: still waiting after %u ms\n", what, static_cast<unsigned>(*stalls / (1000 / WYN_STALL_US)));
}

} // namespace

void wyn_tx_path_enter(wyn_softc *sc)
{
    ULONG stalls = 0;
    for (;;) {
        while (tx_paused(sc))
            stall_and_report("transmit path paused", &stalls);
        InterlockedIncrement(&sc->sc_tx_active);
        if (!tx_paused(sc))
            return;
        InterlockedDecrement(&sc->sc_tx_active);
    }
}

void wyn_tx_path_leave(wyn_softc *sc) { InterlockedDecrement(&sc->sc_tx_active); }

LONG wyn_tx_pause_enter(wyn_softc *sc)
{
    const LONG old = InterlockedExchange(&sc->sc_txpause, 1);
    // TID resumes of the aggregation layer hold off the same way.
    ULONG stalls = 0;
    while (InterlockedCompareExchange(&sc->sc_tx_active, 0, 0) != 0 ||
           InterlockedCompareExchange(&sc->sc_tx_resuming, 0, 0) != 0)
        stall_and_report("transmit pause waits for running operations", &stalls);
    return old;
}

LONG wyn_tx_pause_leave(wyn_softc *sc) { return InterlockedExchange(&sc->sc_txpause, 0); }

void wyn_tx_vap_pause_txqs(wyn_softc *sc, ULONG)
{
    // The pause is device-wide: the interface id selects nothing.
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_vap_pause_lock, &old);
    wyn_tx_pause_enter(sc);
    wyn_tx_pause_leave(sc);
    KeReleaseSpinLock(&sc->sc_vap_pause_lock, old);
}

// Called and returns with sc_uapsd_lock held; drops it while it waits.
static void wyn_uapsd_pause_locked(wyn_softc *sc, KIRQL *old)
{
    sc->sc_uapsd_paused = 1;
    ULONG stalls = 0;
    while (sc->sc_uapsd_inprogress) {
        KeReleaseSpinLock(&sc->sc_uapsd_lock, *old);
        stall_and_report("U-APSD pause waits for a running release", &stalls);
        KeAcquireSpinLock(&sc->sc_uapsd_lock, old);
    }
}

void wyn_uapsd_pause(wyn_softc *sc)
{
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    wyn_uapsd_pause_locked(sc, &old);
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
}

void wyn_uapsd_resume(wyn_softc *sc)
{
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    sc->sc_uapsd_paused = 0;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
}

void wyn_vap_txq_pause(wyn_softc *sc, ULONG ifId, ULONG pause)
{
    if (!sc || ifId >= WYN_MAX_VAPS)
        return;
    // U-APSD delivery is device-wide: it resumes only when the last paused
    // vap resumes, so a vap still paused gets no frames sent.
    KIRQL old;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &old);
    if (pause) {
        sc->sc_vap_paused |= 1u << ifId;
        wyn_uapsd_pause_locked(sc, &old);
    } else {
        sc->sc_vap_paused &= ~(1u << ifId);
        if (!sc->sc_vap_paused)
            sc->sc_uapsd_paused = 0;
    }
    KeReleaseSpinLock(&sc->sc_uapsd_lock, old);
    if (pause)
        wyn_tx_vap_pause_txqs(sc, ifId);
}

void wyn_vap_pause_control(wyn_softc *sc, ULONG ifId, ULONG pause, ULONG word)
{
    if (!sc)
        return;
    sc->sc_vap_pause_word = word;
    if (ifId == WYN_ALL_VAPS) {
        for (ULONG i = 0; i < WYN_MAX_VAPS; ++i)
            if (sc->sc_vaps[i])
                wyn_vap_txq_pause(sc, i, pause);
        return;
    }
    if (wyn_dev_vap_of(sc, ifId))
        wyn_vap_txq_pause(sc, ifId, pause);
}
