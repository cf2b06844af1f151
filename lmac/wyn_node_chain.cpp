// Node chain mode (spatial-multiplexing power save): a station follows its
// access point's mode with its own receive chains; every opmode that keeps
// peers records the node's mode and lets rate control re-read it.
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"

namespace {

constexpr ULONG OPMODE_STA = 1, OPMODE_HOSTAP = 6;
constexpr ULONG WYN_SMPS_OFF = 0, WYN_SMPS_STATIC = 1, WYN_SMPS_DYNAMIC = 2;
constexpr ULONG WYN_HAL_SMPS_DYNAMIC = 3;

void hal_set_smps(wyn_softc *sc, ULONG mode)
{
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_set_smps_mode)
        return;
    wyn_hal_if::as<int (*)(wyn_hal *, ULONG)>(h->ops.wh_set_smps_mode)(h, mode);
}

} // namespace

void wyn_set_node_chain_mode(wyn_softc *sc, wyn_dev_node *an, ULONG mode, ULONG update)
{
    if (!sc)
        return;
    if (sc->sc_opmode == OPMODE_STA) {
        switch (mode) {
        case WYN_SMPS_OFF: hal_set_smps(sc, 0); break;
        case WYN_SMPS_DYNAMIC: hal_set_smps(sc, WYN_HAL_SMPS_DYNAMIC); break;
        case WYN_SMPS_STATIC:
            sc->sc_rx_chainmask = sc->sc_config.rxchainmask;
            sc->sc_rx_chainnum = sc->sc_chainnum_tbl ? sc->sc_chainnum_tbl[sc->sc_rx_chainmask & 7] : 0;
            break;
        default: break;
        }
    } else if (sc->sc_opmode != OPMODE_HOSTAP) {
        return;
    }
    if (!an)
        return;
    an->an_smps = static_cast<UCHAR>(mode);
    if (update)
        wyn_rate_node_notify(an);
}
