// Vap state operations (down, listen, join, up) and the small mode
// operations beside them: channel-width MAC mode, slot time, device
// parameter, node aggregation update, internal reset mode, green AP.
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/dev/wyn_antcfg.h"
#include "lmac/dev/wyn_antdiv.h"
#include "lmac/rate/wyn_rate.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_tx.h"

namespace {

// Moves a vap through down, listen, join and up while keeping the device-wide state in step: the
// current BSSID and association id, the counts of running station and AP vaps, and the beacon
// interrupts. av_up tells whether a vap is counted, and owns_bssid keeps a second station from
// taking the BSSID of the first. Work on the chip stands between wyn_power_wake and
// wyn_power_release, so an early return after the wake must release too.
constexpr ULONG OP_IBSS = 0, OP_STA = 1, OP_HOSTAP = 6;
constexpr ULONG BEACON_INTR = 0x70000;
constexpr ULONG INTR_GLOBAL = 0x80000000u;
constexpr ULONG INTR_GLOBAL_GPIO = 0x81000000u;
const UCHAR BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void set_interrupts(wyn_softc *sc, ULONG mask)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_interrupts)
        h->ops.wh_set_interrupts(h, mask, 0);
}

// The stored mask is cleared along with the chip's, or the next mask built from sc_imask would
// turn the beacon interrupts on again.
void disable_beacon_intr(wyn_softc *sc)
{
    set_interrupts(sc, sc->sc_imask & ~BEACON_INTR);
    sc->sc_imask &= ~BEACON_INTR;
}

// The association id programmed whole: the chip takes its low 14 bits.
void bssid_write(wyn_softc *sc, const UCHAR *bssid, USHORT aid)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_write_associd)
        h->ops.wh_write_associd(h, bssid, aid);
    wyn_dprintf("%s: callee,bssid %02x:%02x:%02x:%02x:%02x:%02x aid 0x%x\n", __func__, bssid[0], bssid[1], bssid[2],
                bssid[3], bssid[4], bssid[5], aid);
}

void program_curbssid(wyn_softc *sc, const UCHAR *bssid, USHORT aid)
{
    std::memmove(sc->sc_curbssid, bssid, 6);
    sc->sc_curaid = aid;
    bssid_write(sc, sc->sc_curbssid, sc->sc_curaid);
}

// No station vap is up, or exactly one and it is this one.
bool owns_bssid(const wyn_softc *sc, const wyn_dev_vap *av)
{
    // The first station to join finds a count of 0 and passes. A second one joining beside it
    // finds 1 with its own av_up clear and is refused; with two up, neither passes.
    return sc->sc_nstavaps == 0 || (sc->sc_nstavaps == 1 && av->av_opmode == OP_STA && av->av_up);
}

void cancel_cal(wyn_softc *sc) { wyn_timer_cancel(&sc->sc_cal_timer, 0); }

void led_state(wyn_softc *sc, int state)
{
    if (sc->sc_led)
        wyn_led_set_state(sc->sc_led, state);
}

UCHAR chainnum(const wyn_softc *sc, UCHAR mask) { return sc->sc_chainnum_tbl ? sc->sc_chainnum_tbl[mask & 7] : 0; }

} // namespace

// Can be called on a vap that is not up; the counts then stay as they are. Bit 0 of flags also
// halts the device: calibration and beacon timer stopped, interrupts masked, transmit queues
// drained.
int wyn_vap_down(wyn_softc *sc, ULONG ifId, ULONG flags)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av)
        return STATUS_INVALID_PARAMETER;
    wyn_pwrsave_awake(sc);
    wyn_power_wake(sc);
    // Has to run before the count is lowered and av_up cleared, because both are part of the test.
    // With another station still up, the BSSID stays.
    if (av->av_opmode == OP_IBSS || (sc->sc_nstavaps == 1 && av->av_opmode == OP_STA && av->av_up)) {
        std::memset(sc->sc_curbssid, 0, 6);
        sc->sc_curaid = 0;
        bssid_write(sc, sc->sc_curbssid, 0);
    }
    // Without this test a second down would lower the count again.
    if (av->av_up) {
        if (av->av_opmode == OP_STA)
            InterlockedDecrement(&sc->sc_nstavaps);
        else if (av->av_opmode == OP_HOSTAP)
            InterlockedDecrement(&sc->sc_napvaps);
    }
    wyn_set_rxfilter_nowake(sc);
    av->av_up = 0;
    if (sc->sc_flags2 & WYN_F2_SLOW_ANTDIV)
        wyn_slow_antdiv_stop(sc);
    if (sc->sc_antcfg_flag && sc->sc_antcfg)
        wyn_antcfg_stop_timers(sc->sc_antcfg);
    led_state(sc, 1);
    wyn_rate_vap_select_table(sc, av, 0);
    if (flags & 1) {
        sc->sc_flags2 |= WYN_SC2_FULL_RESET_PENDING;
        cancel_cal(sc);
        if (wyn_timer_is_initialised(&sc->sc_up_beacon_timer)) {
            wyn_timer_cancel(&sc->sc_up_beacon_timer, 0);
            sc->sc_up_beacon_pending = 0;
        }
        sc->sc_imask &= ~BEACON_INTR;
        // With the radio switch armed, the chip keeps just the global and GPIO bits, so the switch
        // can still be noticed. Otherwise the global bit is masked and sc_imask keeps the rest for
        // later.
        if ((sc->sc_flags & WYN_F_RFKILL) && (sc->sc_flags2 & WYN_F2_GPIO_ARMED))
            set_interrupts(sc, INTR_GLOBAL_GPIO);
        else
            set_interrupts(sc, sc->sc_imask & ~INTR_GLOBAL);
        wyn_tx_stop_and_drain(sc, 0);
    }
    wyn_power_release(sc);
    return 0;
}

int wyn_vap_listen(wyn_softc *sc, ULONG ifId)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av)
        return STATUS_INVALID_PARAMETER;
    wyn_pwrsave_awake(sc);
    wyn_power_wake(sc);
    cancel_cal(sc);
    if (sc->sc_flags2 & WYN_F2_SLOW_ANTDIV)
        wyn_slow_antdiv_stop(sc);
    led_state(sc, 2);
    wyn_rate_vap_select_table(sc, av, 0);
    wyn_set_rxfilter_nowake(sc);
    // The chip gets the broadcast BSSID while sc_curbssid keeps the old one. In the other modes
    // only the association id is forgotten.
    if (sc->sc_opmode == OP_STA || sc->sc_opmode == OP_IBSS)
        bssid_write(sc, BROADCAST, sc->sc_curaid);
    else
        sc->sc_curaid = 0;
    disable_beacon_intr(sc);
    wyn_power_release(sc);
    return 0;
}

// Bit 0x2 of flags asks for the full join. Without it only the rate table and perhaps the receive
// filter change, so a station already running keeps its chains, TSF and BSSID. Bit 0x4 picks the
// normal chain masks over the legacy ones.
int wyn_vap_join(wyn_softc *sc, ULONG ifId, const UCHAR bssid[6], ULONG flags)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av || !bssid)
        return STATUS_INVALID_PARAMETER;
    wyn_rate_vap_select_table(sc, av, 0);
    if (!(flags & 0x2)) {
        wyn_power_wake(sc);
        if (av->av_opmode == OP_STA && sc->sc_nstavaps > 0 && !av->av_up)
            hal_set_rx_filter(sc, hal_get_rx_filter(sc) | 0x8000);
        wyn_power_release(sc);
        return 0;
    }
    wyn_pwrsave_awake(sc);
    wyn_power_wake(sc);
    cancel_cal(sc);
    led_state(sc, 2);
    wyn_set_rxfilter_nowake(sc);
    // The association id is 0 for now; the real one comes with wyn_vap_up.
    if (owns_bssid(sc, av))
        program_curbssid(sc, bssid, 0);
    sc->sc_flags |= WYN_F_CHAN_REPROGRAM;
    const wyn_config &c = sc->sc_config;
    sc->sc_tx_chainmask = (flags & 0x4) ? c.txchainmask : c.txchainmasklegacy;
    sc->sc_rx_chainmask = (flags & 0x4) ? c.rxchainmask : c.rxchainmasklegacy;
    sc->sc_rx_chainnum = chainnum(sc, sc->sc_rx_chainmask);
    sc->sc_tx_chainnum = chainnum(sc, sc->sc_tx_chainmask);
    // Remembered for wyn_vap_up, which picks the receive chain mask again from its own flags when
    // this is set.
    if (c.chainmask_sel)
        sc->sc_flags2 |= WYN_F2_JOIN_CHAINSEL;
    else
        sc->sc_flags2 &= ~WYN_F2_JOIN_CHAINSEL;
    // The transmit protection settings start every association from the
    // block: protection on, its burst duration, the aggregate length it
    // covers, and whether data frames go with RTS.
    const wyn_reg_parm &rp = sc->sc_reg_parm;
    sc->sc_config.txrs[0] = rp.cap40_byte;
    sc->sc_config.txrs[1] = rp.cap40_word;
    sc->sc_config.txrs[2] = rp.aggr_prot_max;
    sc->sc_config.txrs_word = rp.five[3];
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_reset_tsf)
        h->ops.wh_reset_tsf(h);
    if (hal_cap_present(sc, 47) && sc->sc_bcnfilter_off == 0)
        wyn_hw_beacon_filter_enable(sc);
    disable_beacon_intr(sc);
    wyn_power_release(sc);
    return 0;
}

int wyn_vap_up(wyn_softc *sc, ULONG ifId, const UCHAR bssid[6], USHORT aid, ULONG flags)
{
    wyn_dev_vap *av = wyn_dev_vap_of(sc, ifId);
    if (!av || !bssid)
        return STATUS_INVALID_PARAMETER;
    wyn_pwrsave_awake(sc);
    wyn_power_wake(sc);
    cancel_cal(sc);
    wyn_led_vap_up(sc->sc_led, av->av_opmode);
    wyn_rate_vap_select_table(sc, av, 1);
    int result = 0;
    if (owns_bssid(sc, av) || av->av_opmode == OP_IBSS)
        program_curbssid(sc, bssid, aid);
    // The vap keeps its own BSSID even when the device's stays with another vap.
    std::memmove(av->av_bssid, bssid, 6);
    wyn_hal *h = sc->sc_hal;
    if (av->av_opmode != OP_STA && (flags & 0x8) && h && h->ops.wh_keycache_is_valid && h->ops.wh_keycache_set_mac)
        for (ULONG k = 0; k < 4; ++k)
            if (h->ops.wh_keycache_is_valid(h, k))
                h->ops.wh_keycache_set_mac(h, k, bssid);

    if (av->av_opmode == OP_IBSS || av->av_opmode == OP_HOSTAP) {
        // DMA on the beacon queue stops first, so the chip is not sending from it while
        // wyn_beacon_alloc works on the beacon.
        if (h && h->ops.wh_stop_tx_dma && sc->sc_bhalq >= 0)
            h->ops.wh_stop_tx_dma(h, static_cast<ULONG>(sc->sc_bhalq), 0);
        result = wyn_beacon_alloc(sc, ifId);
        if (result != 0) {
            // The vap is neither counted nor marked up on this path, so a later wyn_vap_down
            // leaves the counts alone.
            wyn_power_release(sc);
            return result;
        }
        if (av->av_opmode == OP_IBSS)
            set_interrupts(sc, sc->sc_imask | INTR_GLOBAL);
    } else if (av->av_opmode == OP_STA) {
        if (flags & 0x40)
            sc->sc_flags |= WYN_F_STA_FLAG9;
        else
            sc->sc_flags &= ~WYN_F_STA_FLAG9;
        if (sc->sc_flags2 & WYN_F2_JOIN_CHAINSEL) {
            sc->sc_rx_chainmask = (flags & 0x4) ? sc->sc_config.rxchainmask : sc->sc_config.rxchainmasklegacy;
            sc->sc_flags2 |= WYN_F2_RX_CHAINSEL;
            sc->sc_rx_chainnum = chainnum(sc, sc->sc_rx_chainmask);
        }
        if (sc->sc_flags2 & WYN_F2_SLOW_ANTDIV) {
            ULONG v = hal_cap_value(sc, (sc->sc_curchan.flags & WH_CHAN_5GHZ) ? 57 : 56);
            if (v > 1)
                wyn_slow_antdiv_start(sc, bssid, v);
        }
        if (sc->sc_antcfg_flag && sc->sc_antcfg)
            wyn_antcfg_restart(sc->sc_antcfg, bssid);
        if (wyn_timer_is_initialised(&sc->sc_up_beacon_timer) && !wyn_timer_is_active(&sc->sc_up_beacon_timer)) {
            wyn_timer_start(&sc->sc_up_beacon_timer);
            sc->sc_up_beacon_pending = 1;
        }
    }
    // Raised after owns_bssid was asked, so the first station still saw 0. Take the vap down
    // before the next up, since av_up is not looked at here.
    if (av->av_opmode == OP_STA)
        InterlockedIncrement(&sc->sc_nstavaps);
    else if (av->av_opmode == OP_HOSTAP)
        InterlockedIncrement(&sc->sc_napvaps);
    wyn_set_rxfilter_nowake(sc);
    wyn_beacon_config(sc, 1, ifId);
    av->av_up = 1;
    if (flags & 0x2)
        wyn_rssi_stats_reset(sc);
    wyn_cal_restart(sc);
    if (sc->sc_flags3 & WYN_F3_OPT10)
        wyn_clear_flag_bit19_count(sc);
    wyn_power_release(sc);
    return result;
}

// With the radio off the request is dropped, not kept for later, so it has to be made again once
// the radio is on.
void wyn_set_macmode(wyn_softc *sc, ULONG macmode)
{
    if ((sc->sc_flags & WYN_F_RADIO_ON) != WYN_F_RADIO_ON)
        return;
    wyn_power_wake(sc);
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_11n_mac2040)
        h->ops.wh_set_11n_mac2040(h, macmode);
    wyn_power_release(sc);
}

void wyn_updateslot(wyn_softc *sc, ULONG slottime)
{
    if ((sc->sc_flags & WYN_F_RADIO_ON) != WYN_F_RADIO_ON)
        return;
    wyn_power_wake(sc);
    sc->sc_slottime = slottime;
    // An AP only notes the new slot time as pending; in the other modes it is set at once.
    if (sc->sc_opmode == OP_HOSTAP)
        sc->sc_slottime_pending = 1;
    else
        wyn_setslottime(sc);
    wyn_power_release(sc);
}

void wyn_set_dev_param(wyn_softc *sc, ULONG value) { sc->sc_dev_param = value; }

// Without keep, TIDs 0 to 16, 17 in all, lose their aggregation state, in each direction only if
// the device aggregates that way. A null node is ignored.
void wyn_node_update_aggr(wyn_softc *sc, PVOID node, int keep, int uapsd)
{
    auto *an = static_cast<wyn_dev_node *>(node);
    if (!an)
        return;
    if (!keep)
        for (ULONG tid = 0; tid <= 16; ++tid) {
            if (sc->sc_flags & WYN_F_TXAGGR)
                wyn_aggr_teardown_tid(sc, node, tid, 0);
            if (sc->sc_flags & WYN_F_RXAGGR)
                wyn_aggr_teardown_tid(sc, node, tid, 1);
        }
    // uapsd_peer tests this for nonzero, so it decides whether the node's triggers are answered
    // even without the queued flag.
    an->an_uapsd_mark = uapsd ? 4 : 0;
    if (sc->sc_opmode == OP_HOSTAP && an->an_word != 1)
        an->an_word = 1;
}

// Asking for the mode already set returns at once and so spares a reset. A real change resets the
// chip here only if the device is valid and has a vap; otherwise just the flag changes.
int wyn_set_internal_reset_mode(wyn_softc *sc, ULONG on)
{
    const bool cur = (sc->sc_flags3 & WYN_F3_INTERNAL_RESET) != 0;
    if ((on != 0) == cur)
        return 0;
    if (on)
        sc->sc_flags3 |= WYN_F3_INTERNAL_RESET;
    else
        sc->sc_flags3 &= ~WYN_F3_INTERNAL_RESET;
    if (!(sc->sc_flags & WYN_F_INVALID) && sc->sc_nvaps > 0) {
        // Set ahead of the reset sequence, so that the request for a full reset is in place when
        // it starts.
        sc->sc_flags2 |= WYN_SC2_FULL_RESET_PENDING;
        wyn_reset_start(sc, 0, 0, 0);
        wyn_reset(sc);
        wyn_reset_end(sc, 0);
    }
    return 0;
}

void wyn_set_green_ap(wyn_softc *sc, ULONG on)
{
    if (on && sc->sc_opmode != OP_HOSTAP)
        wyn_dprintf("Cannot enable Green power save when not in HOSTAP mode\n");
}

// The mask covers bits 11 to 16, and any one of them is enough: 0x800 gives TRUE, 0x7ff gives
// FALSE.
BOOLEAN wyn_modes_include_ht(ULONG modes) { return (modes & 0x1f800) ? TRUE : FALSE; }
