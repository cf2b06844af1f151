// Rate control's device record, as attach and detach create and free it.
#pragma once
#include "lmac/wyn_dev.h"

struct wyn_rate_softc {
    ULONG hal_magic;
    ULONG max_trig_level;   // capability 35
};

void wyn_rate_tables_init();
// Null when there is no memory.
wyn_rate_softc *wyn_rate_attach(wyn_softc *sc);
void wyn_rate_detach(wyn_rate_softc *rc);

// The peer capability word rate control keeps for a node, from the flags
// the upper MAC passes with an association.
USHORT wyn_rate_peer_caps(ULONG flags);
