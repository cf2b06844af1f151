// Least forms until the LED layer lands: what device open calls.
#include "lmac/wyn_dev.h"

// The LED timers.
void wyn_led_start_control(wyn_softc *, ULONG) {}
