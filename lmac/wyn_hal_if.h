// The lower MAC's calls into the hardware layer. Every member is reached
// through the handle's operation table; a member the hardware layer leaves
// empty gives the failure its callers already handle (capability absent,
// FALSE, -1, no table), never a call through null. Members whose slot is kept
// untyped are called, in this one place, with the exact signature of the
// function the hardware layer puts there: a call through any other type is
// undefined, whatever the arguments happen to be.
#pragma once
#include <type_traits>
#include "hal/wyn_hal.h"
#include "lmac/wyn_dev.h"

namespace wyn_hal_if {

inline wyn_hal *hal_of(const wyn_softc *sc) { return sc ? sc->sc_hal : nullptr; }

// An untyped slot is called with the signature given; a typed slot by its own.
template <typename Fn, typename Slot> inline auto as(Slot slot)
{
    if constexpr (std::is_same_v<Slot, wh_slot_fn>)
        return reinterpret_cast<Fn>(slot);
    else
        return slot;
}

} // namespace wyn_hal_if

// 0 when the capability is supported (its value in *out when out is given),
// WH_STATUS_NOT_SUPPORTED otherwise.
inline int hal_get_capability(const wyn_softc *sc, ULONG cap, ULONG sub, ULONG *out)
{
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    ULONG v = 0;
    if (!h || !h->ops.wh_vanta_get_capability)
        return WH_STATUS_NOT_SUPPORTED;
    int r = h->ops.wh_vanta_get_capability(h, cap, sub, &v);
    if (r == 0 && out)
        *out = v;
    return r;
}
inline bool hal_cap_present(const wyn_softc *sc, ULONG cap, ULONG sub = 0)
{
    return hal_get_capability(sc, cap, sub, nullptr) == 0;
}
// The capability's value, 0 when it is not supported.
inline ULONG hal_cap_value(const wyn_softc *sc, ULONG cap, ULONG sub = 0)
{
    ULONG v = 0;
    return hal_get_capability(sc, cap, sub, &v) == 0 ? v : 0;
}
// Non-zero on success.
inline int hal_set_capability(const wyn_softc *sc, ULONG cap, ULONG sub, ULONG value)
{
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    ULONG st = 0;
    if (!h || !h->ops.wh_vanta_set_capability)
        return 0;
    return h->ops.wh_vanta_set_capability(h, cap, sub, value, &st);
}

// Version items: 0 magic, 1 MAC version, 2 MAC revision, 3 PHY revision,
// 4 5 GHz analog revision, 5 2 GHz analog revision.
inline ULONG hal_get_version(const wyn_softc *sc, ULONG item)
{
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h)
        return 0;
    switch (item) {
    case 0: return h->magic;
    case 1: return h->mac_version;
    case 2: return h->mac_rev;
    case 3: return h->phy_rev;
    case 4: return h->analog5_rev;
    case 5: return h->analog2_rev;
    default: return 0;
    }
}

inline const wyn_hal_rate_table *hal_get_rate_table(const wyn_softc *sc, ULONG mode_bit)
{
    using fn = const wyn_hal_rate_table *(*)(wyn_hal *, ULONG);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_get_rate_table)
        return nullptr;
    return wyn_hal_if::as<fn>(h->ops.wh_get_rate_table)(h, mode_bit);
}

// The channel the radio's synthesiser is known to be on; FALSE when the
// hardware layer cannot tell (never tuned, or a lost write it could not
// read back).
inline BOOLEAN hal_tuned_channel(const wyn_softc *sc, wyn_hal_channel *out)
{
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    const wyn_hal_reg_channel *rc = h ? h->curchan : nullptr;
    if (!rc || __atomic_load_n(&h->curchan_unsure, __ATOMIC_ACQUIRE))
        return FALSE;
    *out = rc->chan;
    return TRUE;
}
inline bool hal_channel_unsure(const wyn_softc *sc)
{
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    // Read by the device's channel query from any thread.
    return h && __atomic_load_n(&h->curchan_unsure, __ATOMIC_ACQUIRE);
}

inline BOOLEAN hal_reset(const wyn_softc *sc, ULONG opmode, wyn_hal_channel *chan, ULONG macmode,
                         UCHAR txmask, UCHAR rxmask, ULONG ext_spacing, BOOLEAN chan_change,
                         ULONG *status, BOOLEAN scanning)
{
    using fn = BOOLEAN (*)(wyn_hal *, ULONG, wyn_hal_channel *, ULONG, UCHAR, UCHAR, ULONG, BOOLEAN,
                           ULONG *, ULONG);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_reset) {
        *status = WH_STATUS_NOT_SUPPORTED;
        return FALSE;
    }
    return wyn_hal_if::as<fn>(h->ops.wh_reset)(h, opmode, chan, macmode, txmask, rxmask, ext_spacing,
                                                 chan_change, status, scanning);
}

inline void hal_set_tx_power_limit(const wyn_softc *sc, ULONG limit, ULONG arg)
{
    using fn = BOOLEAN (*)(wyn_hal *, ULONG, ULONG, ULONG);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (h && h->ops.wh_set_tx_power_limit)
        wyn_hal_if::as<fn>(h->ops.wh_set_tx_power_limit)(h, limit, 0, arg);
}

// The new queue's number, or -1.
inline int hal_setup_tx_queue(const wyn_softc *sc, ULONG type, const wyn_hal_txq_info *qi)
{
    using fn = int (*)(wyn_hal *, ULONG, const wyn_hal_txq_info *);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_setup_txq)
        return -1;
    return wyn_hal_if::as<fn>(h->ops.wh_setup_txq)(h, type, qi);
}
inline bool hal_has_tx_queues(const wyn_softc *sc)
{
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    return h && h->ops.wh_setup_txq;
}
inline BOOLEAN hal_set_txq_props(const wyn_softc *sc, ULONG q, const wyn_hal_txq_info *qi)
{
    using fn = BOOLEAN (*)(wyn_hal *, ULONG, const wyn_hal_txq_info *);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_set_txq_props)
        return FALSE;
    return wyn_hal_if::as<fn>(h->ops.wh_set_txq_props)(h, q, qi);
}
inline BOOLEAN hal_get_txq_props(const wyn_softc *sc, ULONG q, wyn_hal_txq_info *qi)
{
    using fn = BOOLEAN (*)(wyn_hal *, ULONG, wyn_hal_txq_info *);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_get_txq_props)
        return FALSE;
    return wyn_hal_if::as<fn>(h->ops.wh_get_txq_props)(h, q, qi);
}
inline void hal_release_tx_queue(const wyn_softc *sc, ULONG q)
{
    using fn = BOOLEAN (*)(wyn_hal *, ULONG);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (h && h->ops.wh_release_txq)
        wyn_hal_if::as<fn>(h->ops.wh_release_txq)(h, q);
}
inline void hal_reset_tx_queue(const wyn_softc *sc, ULONG q)
{
    using fn = BOOLEAN (*)(wyn_hal *, ULONG);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (h && h->ops.wh_reset_txq)
        wyn_hal_if::as<fn>(h->ops.wh_reset_txq)(h, q);
}

inline void hal_set_rx_filter(const wyn_softc *sc, ULONG bits)
{
    using fn = void (*)(wyn_hal *, ULONG);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (h && h->ops.wh_set_rx_filter)
        wyn_hal_if::as<fn>(h->ops.wh_set_rx_filter)(h, bits);
}
inline ULONG hal_get_rx_filter(const wyn_softc *sc)
{
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    return h && h->ops.wh_get_rx_filter ? h->ops.wh_get_rx_filter(h) : 0;
}

inline int hal_set_sel_evm(const wyn_softc *sc, ULONG value, int query)
{
    using fn = int (*)(wyn_hal *, ULONG, int);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_set_sel_evm)
        return 0;
    return wyn_hal_if::as<fn>(h->ops.wh_set_sel_evm)(h, value, query);
}

inline int hal_get_diag_state(const wyn_softc *sc, ULONG request, const void *in, ULONG in_size,
                              PVOID out, ULONG *out_size)
{
    using fn = int (*)(wyn_hal *, ULONG, const void *, ULONG, PVOID, ULONG *);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_vanta_get_diag_state)
        return 0;
    return wyn_hal_if::as<fn>(h->ops.wh_vanta_get_diag_state)(h, request, in, in_size, out, out_size);
}

inline BOOLEAN hal_detect_card_present(const wyn_softc *sc)
{
    using fn = BOOLEAN (*)(wyn_hal *);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_chip_present)
        return FALSE;
    return wyn_hal_if::as<fn>(h->ops.wh_chip_present)(h);
}

// 1 when the hardware layer filled the six values, 0 when it has no member.
inline int hal_get_chan_chain_values(const wyn_softc *sc, const wyn_hal_channel *chan, SHORT values[6])
{
    using fn = void (*)(wyn_hal *, SHORT *, const wyn_hal_channel *);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_get_chan_chain_values)
        return 0;
    wyn_hal_if::as<fn>(h->ops.wh_get_chan_chain_values)(h, values, chan);
    return 1;
}

// The signed reading, widened as the operation table hands it on.
inline ULONG hal_get_nf_reading(const wyn_softc *sc)
{
    using fn = SHORT (*)(wyn_hal *);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.wh_get_nf_reading)
        return 0;
    return static_cast<ULONG>(static_cast<LONG>(wyn_hal_if::as<fn>(h->ops.wh_get_nf_reading)(h)));
}

inline ULONG hal_gpio_get_intr_pending(const wyn_softc *sc)
{
    using fn = ULONG (*)(wyn_hal *);
    wyn_hal *h = wyn_hal_if::hal_of(sc);
    if (!h || !h->ops.null74)
        return 0;
    return wyn_hal_if::as<fn>(h->ops.null74)(h);
}
