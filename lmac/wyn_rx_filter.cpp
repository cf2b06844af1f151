// The chip's receive filter and the operating-mode set-up that programs it
// whenever receive starts (open, reset end, channel change, radio on).
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_rx.h"
#include "lmac/wyn_vap.h"

namespace {

constexpr ULONG RXF_OPMODE_IBSS = 0, RXF_OPMODE_STA = 1, RXF_OPMODE_HOSTAP = 6, RXF_OPMODE_MONITOR = 8;

// Interface settings of the upper MAC.
constexpr ULONG RXF_NETIF_PROMISC = 1u << 1, RXF_NETIF_ALLMULTI = 1u << 2;

// Bits the chip keeps whatever the filter: PHY-error reporting.
constexpr ULONG RXF_KEEP = WYN_RX_FILTER_PHYERR | WYN_RX_FILTER_PHYRADAR;

// The TIM and DTIM interrupts that own-beacon filtering relies on.
constexpr ULONG RXF_TIM_DTIM = 0x600000;

ULONG rxf_netif_settings(const wyn_softc *sc)
{
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    return cb && cb->get_netif_settings ? cb->get_netif_settings(sc->sc_ieee) : 0;
}

} // namespace

ULONG wyn_calcrxfilter(wyn_softc *sc)
{
    const ULONG opmode = sc->sc_opmode;
    const bool scanning = (sc->sc_flags & WYN_F_SCANNING) != 0;
    const LONG stas = sc->sc_nstavaps, aps = sc->sc_napvaps;
    ULONG rfilt = (hal_get_rx_filter(sc) & RXF_KEEP) | WYN_RX_FILTER_UCAST | WYN_RX_FILTER_MCAST |
                  WYN_RX_FILTER_BCAST;

    // A lone station that is not scanning answers no probe requests.
    if (!(opmode == RXF_OPMODE_STA && aps == 0 && !scanning))
        rfilt |= WYN_RX_FILTER_PROBEREQ;

    const ULONG netif = rxf_netif_settings(sc);
    if ((netif & RXF_NETIF_PROMISC) && opmode != RXF_OPMODE_HOSTAP)
        rfilt |= WYN_RX_FILTER_PROM;
    if (opmode == RXF_OPMODE_MONITOR) {
        rfilt |= WYN_RX_FILTER_PROM;
        rfilt &= ~WYN_RX_FILTER_UCAST;
    }

    if (opmode == RXF_OPMODE_STA || opmode == RXF_OPMODE_IBSS || (sc->sc_flags & WYN_SC_STA_AP) || scanning) {
        if (opmode == RXF_OPMODE_IBSS || scanning || stas + aps > 1)
            rfilt |= WYN_RX_FILTER_BEACON;
        else if (wyn_bcn_rssi_filter_capable(sc))
            rfilt |= WYN_RX_FILTER_MYBEACON;
        else
            rfilt |= WYN_RX_FILTER_BEACON;
    }

    // The TIM and DTIM interrupts follow own-beacon filtering; switched only
    // on a change, so that a recomputation mid-reset does not program the
    // interrupt mask it is keeping off.
    if (rfilt & WYN_RX_FILTER_MYBEACON) {
        if ((sc->sc_imask & RXF_TIM_DTIM) != RXF_TIM_DTIM)
            wyn_hw_bcn_filter_on(sc);
    } else if (sc->sc_imask & RXF_TIM_DTIM) {
        wyn_hw_bcn_filter_off(sc);
    }

    if (opmode == RXF_OPMODE_HOSTAP || aps > 0)
        rfilt |= WYN_RX_FILTER_BEACON | WYN_RX_FILTER_PSPOLL;
    if (stas > 1)
        rfilt |= WYN_RX_FILTER_MCAST_BCAST_ALL;
    return rfilt;
}

void wyn_opmode_init(wyn_softc *sc)
{
    if (!sc)
        return;
    wyn_hal *ah = sc->sc_hal;
    wyn_power_wake(sc);
    hal_set_rx_filter(sc, wyn_calcrxfilter(sc));
    if ((sc->sc_flags & WYN_F_BSSID_MASK) && ah && ah->ops.wh_set_bssid_mask)
        ah->ops.wh_set_bssid_mask(ah, sc->sc_bssidmask);
    if (ah && ah->ops.wh_apply_opmode)
        wyn_hal_if::as<void (*)(wyn_hal *)>(ah->ops.wh_apply_opmode)(ah);
    if (ah && ah->ops.wh_set_mac_address)
        ah->ops.wh_set_mac_address(ah, sc->sc_myaddr);

    const ULONG netif = rxf_netif_settings(sc);
    ULONG mfilt[2] = {0, 0};
    if (netif & RXF_NETIF_ALLMULTI)
        mfilt[0] = mfilt[1] = 0xFFFFFFFF;
    else if (sc->sc_ieee_ops && sc->sc_ieee_ops->mcast_hash_merge)
        sc->sc_ieee_ops->mcast_hash_merge(sc->sc_ieee, mfilt);
    if (ah && ah->ops.wh_set_mcast_filter)
        ah->ops.wh_set_mcast_filter(ah, mfilt[0], mfilt[1]);
    wyn_power_release(sc);
}
