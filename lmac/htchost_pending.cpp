// Least forms until the LED data-flow layer lands.
#include "lmac/wyn_dev.h"

void wyn_led_report_data_flow(wyn_softc *, ULONG) {}
