// least forms until the receive-road, transmit, beacon, power and feature
// layers land
#include "lmac/lmac18_pending.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_tx.h"
#include "os/win_nwf/include/wbuf.h"

void wyn_led_vap_up(wyn_softc *, ULONG) {}
void wyn_led_enable(wyn_led *led)
{
    if (led)
        led->enabled = 1;
}
void wyn_slow_antdiv_stop(wyn_softc *) {}
void wyn_slow_antdiv_start(wyn_softc *, const UCHAR *, ULONG) {}
void wyn_paprd_cal(wyn_softc *) {}
void wyn_paprd_enable(wyn_softc *) {}

void wyn_update_mib_storm(wyn_softc *, ULONG) {}
int wyn_rfkill_gpio_intr(wyn_softc *) { return 0; }
void wyn_rfkill_report_pending(wyn_softc *) {}
