// Transmit-beacon and vap-info notification: one registered function per
// device (beacon transmitted) and one per vap (its events by mask). The
// callbacks run outside the records' spin locks; counts of running calls
// tell a deregistering caller when the last one has returned.
#include <cstring>
#include "lmac/wyn_dev.h"
#include "platform/ke.h"

// The lock keeps fn and arg a matching pair: registration writes both under it, and
// wyn_notify_tx_beacon copies both under it before calling.
struct wyn_notify_tx_bcn {
    KSPIN_LOCK lock;
    wyn_tx_bcn_notify_fn fn;
    PVOID arg;
    // Raised under the lock but lowered without it, hence the interlocked access everywhere.
    volatile LONG busy;    // calls running
};

struct wyn_vap_info {
    KSPIN_LOCK lock;
    wyn_softc *sc;
    // Event bits the callback wants; a nonzero value also marks the record as taken for
    // wyn_reg_vap_info_notify.
    volatile LONG mask;
    wyn_vap_info_notify_fn fn;
    PVOID arg;
    volatile LONG in_callback;
    // Bit 0 of mask kept as 0 or 1, so that wyn_vap_info_tsf_changed can skip an unwanted event
    // without taking the lock.
    volatile LONG enabled;
};

namespace {

constexpr ULONG VAP_INFO_TSF = 1;
// Beacon calls running on this thread: a callback that deregisters waits
// only for the calls of other threads, never for its own.
thread_local LONG t_tx_bcn_calls = 0;

// The two exchanges are separate, so a reader without the lock may see one new value and one old;
// wyn_vap_info_notify therefore tests mask again. A mask of 3 sets enabled to 1, a mask of 6 sets
// it to 0.
void wyn_vap_info_set_mask(wyn_vap_info *vi, ULONG mask)
{
    InterlockedExchange(&vi->mask, static_cast<LONG>(mask));
    InterlockedExchange(&vi->enabled, (mask & 1) ? 1 : 0);
}

// Null means either no such vap or a vap without a record; 255 is refused before any lookup.
wyn_vap_info *info_of(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = ifId == 255 ? nullptr : wyn_dev_vap_of(sc, ifId);
    return av ? av->av_vap_info : nullptr;
}

} // namespace

// ---- Transmit-beacon notification -------------------------------------------------------------
void wyn_notify_tx_beacon_attach(wyn_softc *sc)
{
    auto *n = static_cast<wyn_notify_tx_bcn *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_notify_tx_bcn), 16));
    if (!n) {
        wyn_dprintf("%s: no memory\n", __func__);
        return;
    }
    std::memset(static_cast<void *>(n), 0, sizeof *n);
    KeInitializeSpinLock(&n->lock);
    sc->sc_notify_tx_bcn = n;
}

void wyn_notify_tx_beacon_detach(wyn_softc *sc)
{
    if (!sc->sc_notify_tx_bcn)
        return;
    InterlockedExchange(&sc->sc_tx_bcn_notify_on, 0);
    OS_MEM_FREE(sc->sc_notify_tx_bcn);
    sc->sc_notify_tx_bcn = nullptr;
}

// A second registration replaces the first without an error, unlike the vap-info one, which
// refuses it.
int wyn_reg_notify_tx_bcn(wyn_softc *sc, wyn_tx_bcn_notify_fn fn, PVOID arg)
{
    wyn_notify_tx_bcn *n = sc->sc_notify_tx_bcn;
    if (!n) {
        wyn_dprintf("%s: module missing\n", __func__);
        return -1;
    }
    KIRQL irql;
    KeAcquireSpinLock(&n->lock, &irql);
    n->fn = fn;
    n->arg = arg;
    InterlockedExchange(&sc->sc_tx_bcn_notify_on, 1);
    KeReleaseSpinLock(&n->lock, irql);
    return 0;
}

// Returns the number of calls that were running when the callback was withdrawn, the caller's own
// included, or -1 without a record. With two running, one of them on this thread, it waits until
// busy falls to 1 and still returns 2.
int wyn_dereg_notify_tx_bcn(wyn_softc *sc)
{
    wyn_notify_tx_bcn *n = sc->sc_notify_tx_bcn;
    if (!n)
        return -1;
    KIRQL irql;
    KeAcquireSpinLock(&n->lock, &irql);
    const LONG running = InterlockedCompareExchange(&n->busy, 0, 0);
    InterlockedExchange(&sc->sc_tx_bcn_notify_on, 0);
    // With fn null no new call can start until the next registration, so from here busy can only
    // fall.
    n->fn = nullptr;
    KeReleaseSpinLock(&n->lock, irql);
    // The caller frees what the callback uses once this returns: every call
    // that took the callback before it was cleared must be over.
    while (InterlockedCompareExchange(&n->busy, 0, 0) > t_tx_bcn_calls)
        KeStallExecutionProcessor(10);
    return running;
}

void wyn_notify_tx_beacon(wyn_softc *sc)
{
    wyn_notify_tx_bcn *n = sc ? sc->sc_notify_tx_bcn : nullptr;
    if (!n)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&n->lock, &irql);
    wyn_tx_bcn_notify_fn fn = n->fn;
    PVOID arg = n->arg;
    if (!InterlockedCompareExchange(&sc->sc_tx_bcn_notify_on, 0, 0) || !fn) {
        KeReleaseSpinLock(&n->lock, irql);
        return;
    }
    // Counted before the lock goes: otherwise a deregistration could slip in between, read 0 and
    // return while this call is still about to start.
    InterlockedIncrement(&n->busy);
    KeReleaseSpinLock(&n->lock, irql);
    ++t_tx_bcn_calls;
    fn(arg, 0, 0);
    --t_tx_bcn_calls;
    InterlockedDecrement(&n->busy);
}

// Type 0 sets the given bits and type 1 clears them, leaving the others alone: from 5, type 0 with
// 2 gives 7, and type 1 with 4 gives 1.
int wyn_set_vap_mask(wyn_softc *sc, ULONG type, const ULONG *mask)
{
    if (!sc || !mask || type > 1)
        return STATUS_INVALID_PARAMETER;
    if (type == 0)
        InterlockedOr(&sc->sc_vap_mask, static_cast<LONG>(*mask));
    else
        InterlockedAnd(&sc->sc_vap_mask, static_cast<LONG>(~*mask));
    return 0;
}

// ---- Vap-info notification ----------------------------------------------------------------------
void wyn_vap_info_attach(wyn_softc *sc, wyn_dev_vap *vap)
{
    auto *vi = static_cast<wyn_vap_info *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_vap_info), 16));
    if (!vi) {
        wyn_dprintf("%s: no memory\n", __func__);
        return;
    }
    std::memset(static_cast<void *>(vi), 0, sizeof *vi);
    KeInitializeSpinLock(&vi->lock);
    vi->sc = sc;
    vap->av_vap_info = vi;
}

void wyn_vap_info_detach(wyn_softc *, wyn_dev_vap *vap)
{
    if (!vap->av_vap_info) {
        wyn_dprintf("%s: no vap-info record\n", __func__);
        return;
    }
    OS_MEM_FREE(vap->av_vap_info);
    vap->av_vap_info = nullptr;
}

int wyn_reg_vap_info_notify(wyn_softc *sc, ULONG ifId, ULONG mask, wyn_vap_info_notify_fn fn, PVOID arg)
{
    wyn_vap_info *vi = info_of(sc, ifId);
    if (!vi) {
        wyn_dprintf("%s: no vap %u\n", __func__, static_cast<unsigned>(ifId));
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&vi->lock, &irql);
    // Either test alone refuses, so a callback silenced by an update to mask 0 still holds the
    // record until it is deregistered.
    if (InterlockedCompareExchange(&vi->mask, 0, 0) || vi->fn) {
        KeReleaseSpinLock(&vi->lock, irql);
        wyn_dprintf("%s: already registered\n", __func__);
        return STATUS_INVALID_PARAMETER;
    }
    vi->fn = fn;
    vi->arg = arg;
    wyn_vap_info_set_mask(vi, mask);
    KeReleaseSpinLock(&vi->lock, irql);
    return 0;
}

// Changes only the mask and takes no lock, so a notification that has already read the old mask
// still makes its call.
int wyn_vap_info_update_notify(wyn_softc *sc, ULONG ifId, ULONG mask)
{
    wyn_vap_info *vi = info_of(sc, ifId);
    if (!vi)
        return STATUS_INVALID_PARAMETER;
    wyn_vap_info_set_mask(vi, mask);
    return 0;
}

// Does not wait, unlike wyn_dereg_notify_tx_bcn: 1 means the callback is withdrawn but a call is
// still running and may still be using arg.
int wyn_dereg_vap_info_notify(wyn_softc *sc, ULONG ifId)
{
    wyn_vap_info *vi = info_of(sc, ifId);
    if (!vi)
        return STATUS_INVALID_PARAMETER;
    wyn_vap_info_set_mask(vi, 0);
    KIRQL irql;
    KeAcquireSpinLock(&vi->lock, &irql);
    vi->fn = nullptr;
    vi->arg = nullptr;
    // Read under the lock that wyn_vap_info_notify holds while raising the count, so a call that
    // already took fn is seen here.
    const bool running = InterlockedCompareExchange(&vi->in_callback, 0, 0) != 0;
    KeReleaseSpinLock(&vi->lock, irql);
    if (running) {
        wyn_dprintf("%s: callback still running\n", __func__);
        return 1;
    }
    return 0;
}

// Only item 1 is answered, with the vap's av_tsfadjust cut to a ULONG; the vap must have a record
// although the value does not come from it.
int wyn_vap_info_get(wyn_softc *sc, ULONG ifId, ULONG item, ULONG *out)
{
    wyn_dev_vap *av = ifId == 255 ? nullptr : wyn_dev_vap_of(sc, ifId);
    if (!av || !av->av_vap_info || item != 1 || !out) {
        wyn_dprintf("%s: bad request %u for vap %u\n", __func__, static_cast<unsigned>(item),
                    static_cast<unsigned>(ifId));
        return STATUS_INVALID_PARAMETER;
    }
    *out = static_cast<ULONG>(av->av_tsfadjust);
    return 0;
}

static void wyn_vap_info_notify(wyn_vap_info *vi, ULONG event, ULONG lo, ULONG hi)
{
    KIRQL irql;
    KeAcquireSpinLock(&vi->lock, &irql);
    const ULONG mask = static_cast<ULONG>(InterlockedCompareExchange(&vi->mask, 0, 0));
    // The event is a bit, not an index: event 1 passes a mask of 3 but not one of 2.
    wyn_vap_info_notify_fn fn = (mask & event) ? vi->fn : nullptr;
    PVOID arg = vi->arg;
    if (!fn) {
        KeReleaseSpinLock(&vi->lock, irql);
        return;
    }
    InterlockedIncrement(&vi->in_callback);
    KeReleaseSpinLock(&vi->lock, irql);
    fn(arg, event, lo, hi);
    InterlockedDecrement(&vi->in_callback);
}

// The test of enabled is only a cheap early exit; the deciding test is made on mask under the
// lock. The offset travels as the low word, with 0 as the high one.
void wyn_vap_info_tsf_changed(wyn_dev_vap *vap, ULONG offset)
{
    wyn_vap_info *vi = vap ? vap->av_vap_info : nullptr;
    if (vi && InterlockedCompareExchange(&vi->enabled, 0, 0) == 1)
        wyn_vap_info_notify(vi, VAP_INFO_TSF, offset, 0);
}
