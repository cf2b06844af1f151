// Spectral analysis as the lower MAC attaches and reaches it; this chip
// family offers no spectral scan to the host, and attach reports it.
#include "lmac/dev/wyn_features.h"

int spectral_attach(wyn_softc *) { return 0; }
void spectral_detach(wyn_softc *sc) { sc->sc_spectral = nullptr; }
int spectral_control(wyn_softc *, ULONG, PVOID, ULONG, PVOID, ULONG) { return 0; }
void start_spectral_scan(wyn_softc *) {}
void stop_current_scan(wyn_softc *) {}
ULONG get_eacs_control_duty_cycle(wyn_softc *) { return 0; }
ULONG get_eacs_extension_duty_cycle(wyn_softc *) { return 0; }
