// least forms until the antenna-diversity and MIB-storm layers land
#include "lmac/lmac18_pending.h"

void wyn_slow_antdiv_stop(wyn_softc *) {}
void wyn_slow_antdiv_start(wyn_softc *, const UCHAR *, ULONG) {}

void wyn_update_mib_storm(wyn_softc *, ULONG) {}
