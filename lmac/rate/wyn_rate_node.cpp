// Rate control's per-node state: created with the lower-MAC node from the
// vap's record, freed with it.
#include "lmac/rate/wyn_rate_node.h"
#include <cstring>
#include "lmac/rate/wyn_rate.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis.h"

wyn_rate_node *wyn_rate_node_attach(wyn_softc *sc, wyn_rate_vap *rv)
{
    NDIS_HANDLE h = sc && sc->sc_osdev ? sc->sc_osdev->AdapterHandle : nullptr;
    PVOID p = NdisAllocateMemoryWithTagPriority(h, sizeof(wyn_rate_node), POOL_TAG("ratN"), NormalPoolPriority);
    if (!p)
        return nullptr;
    std::memset(p, 0, sizeof(wyn_rate_node));
    auto *rn = static_cast<wyn_rate_node *>(p);
    KeInitializeSpinLock(&rn->lock);
    rn->rc = rv ? rv->rc : (sc ? sc->sc_rc : nullptr);
    rn->rv = rv;
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    rn->relax_time_ms = static_cast<ULONG>(now.QuadPart);
    // PER decay counts from attach too, not from time zero.
    rn->per_decay_ms = rn->relax_time_ms;
    return rn;
}

void wyn_rate_node_detach(wyn_rate_node *rn)
{
    if (rn)
        NdisFreeMemory(rn, 0, 0);
}
