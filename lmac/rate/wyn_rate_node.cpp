// Least form of rate control's per-node state until rate control lands:
// the flag byte and configuration byte the node record sets.
#include "lmac/rate/wyn_rate_node.h"
#include <cstring>
#include "lmac/wyn_dev.h"
#include "platform/ndis.h"

wyn_rate_node *wyn_rate_node_attach(wyn_softc *sc, PVOID)
{
    NDIS_HANDLE h = sc && sc->sc_osdev ? *reinterpret_cast<NDIS_HANDLE *>(sc->sc_osdev) : nullptr;
    PVOID p = NdisAllocateMemoryWithTagPriority(h, sizeof(wyn_rate_node), POOL_TAG("ratN"), NormalPoolPriority);
    if (!p)
        return nullptr;
    std::memset(p, 0, sizeof(wyn_rate_node));
    return static_cast<wyn_rate_node *>(p);
}

void wyn_rate_node_detach(wyn_rate_node *rn)
{
    if (rn)
        NdisFreeMemory(rn, 0, 0);
}
