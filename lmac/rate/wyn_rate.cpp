// Rate control's device record. This adapter's firmware picks the rates;
// the host keeps the record for its queries.
#include "lmac/rate/wyn_rate.h"
#include <cstring>
#include "lmac/wyn_hal_if.h"
#include "platform/ndis.h"

void wyn_rate_tables_init() {}

wyn_rate_softc *wyn_rate_attach(wyn_softc *sc)
{
    NDIS_HANDLE h = sc && sc->sc_osdev ? *reinterpret_cast<NDIS_HANDLE *>(sc->sc_osdev) : nullptr;
    PVOID p = NdisAllocateMemoryWithTagPriority(h, sizeof(wyn_rate_softc), POOL_TAG("ratM"),
                                                NormalPoolPriority);
    if (!p)
        return nullptr;
    auto *rc = static_cast<wyn_rate_softc *>(p);
    std::memset(rc, 0, sizeof *rc);
    rc->hal_magic = hal_get_version(sc, 0);
    rc->max_trig_level = hal_cap_value(sc, 35);
    return rc;
}

void wyn_rate_detach(wyn_rate_softc *rc)
{
    if (rc)
        NdisFreeMemory(rc, 0, 0);
}

USHORT wyn_rate_peer_caps(ULONG f)
{
    ULONG caps = f & (0x01 | 0x02 | 0x04 | 0x08 | 0x200);
    if (f & 0x800)
        caps |= 0x400;
    caps |= (f & 0xC0) >> 2;     // receive STBC to bits 4-5
    caps |= (f & 0x3000) >> 1;   // beamforming streams to bits 11-12
    return static_cast<USHORT>(caps);
}

// The node's valid-rate list is built from these once the node's rate
// record exists; until then the association only checks its arguments.
int wyn_rate_newassoc(wyn_softc *sc, PVOID an, int isnew, ULONG flags, const void *rates, const void *htrates)
{
    (void)isnew;
    (void)rates;
    (void)htrates;
    (void)wyn_rate_peer_caps(flags);
    return sc && an ? 0 : static_cast<int>(STATUS_INVALID_PARAMETER);
}
