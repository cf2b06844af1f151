// Chip receive on the target, as open, reset, channel change and radio
// on/off switch it.
#include "htc/htc/wmi.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_wmi.h"

int wyn_htc_startrecv(wyn_softc *sc)
{
    if (!sc)
        return 0;
    wyn_hal *ah = sc->sc_hal;
    if (ah && ah->ops.wh_enable_receive)
        ah->ops.wh_enable_receive(ah);
    sc->sc_ops.opmode_init(sc);
    if (ah && ah->ops.wh_start_pcu_receive)
        ah->ops.wh_start_pcu_receive(ah);
    return 0;
}

int wyn_htc_stoprecv(wyn_softc *sc)
{
    if (!sc)
        return 1;
    hal_set_rx_filter(sc, 0);
    wyn_wmi_stop_recv(sc);
    return 1;
}
