// Least forms until the power and LED layers land: what device open calls.
#include "lmac/wyn_dev.h"

// The bus power-save configuration byte.
void wyn_bus_pwrsave_write(wyn_softc *, ULONG) {}
// The LED timers.
void wyn_led_start_control(wyn_softc *, ULONG) {}
