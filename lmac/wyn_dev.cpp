// Until the lower MAC is built no device of it exists: its entry points
// have nothing to act on.
#include "lmac/wyn_dev.h"

void wyn_stop(wyn_softc *) {}
BOOLEAN wyn_wow_enabled(wyn_softc *) { return FALSE; }
int wyn_set_wow_enable(wyn_softc *, int) { return -1; }
void wyn_rfkill_poll_enable(wyn_softc *, int) {}
