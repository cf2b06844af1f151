// least form until the MIB-storm layer lands
#include "lmac/lmac18_pending.h"

void wyn_update_mib_storm(wyn_softc *, ULONG) {}
