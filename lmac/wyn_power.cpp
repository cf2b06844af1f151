// The chip's power states: the counted hold that keeps it awake around an
// operation, the upper MAC's requests, the one transition routine that moves
// the chip between awake, full sleep and network sleep, radio off and on,
// and the radio and presence operations.
#include "htc/htc/wmi.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_beacon.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_vap.h"
#include "lmac/wyn_wmi.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_config.h"

namespace {

constexpr ULONG PS_AWAKE = 0, PS_FULL_SLEEP = 1, PS_NETWORK_SLEEP = 2;
constexpr ULONG INT_TIM_TIMER = 0x100;
constexpr ULONG INT_TSF_OOR = 0x4000000;
constexpr ULONG INT_GLOBAL_GPIO = 0x81000000;
constexpr ULONG BUS_PWRSAVE_OFFSET = 0x70;

// The power lock. A wait that runs out waits again: the lock is only held
// across one transition, and going on without it would let two callers move
// the chip and the hold count at once. Above PASSIVE_LEVEL nothing can wait:
// false, and the caller keeps to the interlocked count.
bool pwrsave_lock(wyn_softc *sc, const char *fn, int line)
{
    if (OS_SYNC_LOCK_WAIT(&sc->sc_pwrsave_lock, fn, line))
        return true;
    DbgPrint("%s: power lock refused; hold counted without a transition\n", fn);
    return false;
}

ULONG chip_imask(wyn_hal *h) { return h && h->ops.wh_get_interrupts ? h->ops.wh_get_interrupts(h) : 0; }

void program_imask(wyn_hal *h, ULONG mask)
{
    if (h && h->ops.wh_set_interrupts)
        h->ops.wh_set_interrupts(h, mask, 0);
}

void power_mode(wyn_hal *h, ULONG mode)
{
    if (h && h->ops.wh_set_power_mode)
        h->ops.wh_set_power_mode(h, mode, 1);
}

int rx_abort(wyn_hal *h, int on) { return h && h->ops.wh_set_rx_abort ? h->ops.wh_set_rx_abort(h, on) : 0; }

void enter_full_sleep(wyn_hal *h)
{
    rx_abort(h, 1);
    if (h && h->ops.wh_stop_dma_receive)
        h->ops.wh_stop_dma_receive(h, 0);
    power_mode(h, PS_FULL_SLEEP);
}

// Awake: the TSF out-of-range interrupt instead of the TIM timer's.
void imask_for_awake(wyn_softc *sc, wyn_hal *h)
{
    ULONG m = chip_imask(h);
    if ((m & INT_TIM_TIMER) || !(m & INT_TSF_OOR)) {
        m = (m & ~INT_TIM_TIMER) | INT_TSF_OOR;
        sc->sc_imask = (sc->sc_imask & ~INT_TIM_TIMER) | INT_TSF_OOR;
        program_imask(h, m);
    }
}

// Network sleep: the TIM timer's interrupt instead of the TSF out-of-range one.
void imask_for_netsleep(wyn_softc *sc, wyn_hal *h)
{
    ULONG m = chip_imask(h);
    if (!(m & INT_TIM_TIMER) || (m & INT_TSF_OOR)) {
        m = (m | INT_TIM_TIMER) & ~INT_TSF_OOR;
        sc->sc_imask = (sc->sc_imask | INT_TIM_TIMER) & ~INT_TSF_OOR;
        program_imask(h, m);
    }
}

// From sc_pwrsave.state to sc_pwrsave.target_state. The state recorded is
// always the one the chip is in: a step the chip did not take records nothing.
void pwrsave_transition(wyn_softc *sc)
{
    wyn_pwrsave &ps = sc->sc_pwrsave;
    const ULONG from = ps.state, to = ps.target_state;
    if (from == to || to > PS_NETWORK_SLEEP || (to == PS_FULL_SLEEP && sc->sc_no_fullsleep) || (sc->sc_flags2 & WYN_F2_REMOVED))
        return;
    wyn_hal *h = sc->sc_hal;
    switch (from) {
    case PS_NETWORK_SLEEP:
        if (to == PS_AWAKE) {
            power_mode(h, PS_AWAKE);
            rx_abort(h, 0);
            imask_for_awake(sc, h);
        } else {
            enter_full_sleep(h);
        }
        break;
    case PS_AWAKE:
        if (to == PS_FULL_SLEEP) {
            enter_full_sleep(h);
            break;
        }
        // Waiting for a beacon the chip stays awake; the request is kept
        // for the next release or request.
        if (sc->sc_flags & WYN_F_WAIT_BEACON) {
            ps.netsleep_deferred = 1;
            return;
        }
        imask_for_netsleep(sc, h);
        if (!rx_abort(h, 1)) {
            // Receive would not stop: the chip stays awake and keeps the
            // awake interrupts.
            imask_for_awake(sc, h);
            return;
        }
        power_mode(h, PS_NETWORK_SLEEP);
        break;
    case PS_FULL_SLEEP:
        if (to != PS_AWAKE)
            return; // full sleep is left only for awake
        power_mode(h, PS_AWAKE);
        rx_abort(h, 0);
        if (ULONG m = chip_imask(h); m & INT_TIM_TIMER) {
            sc->sc_imask &= ~INT_TIM_TIMER;
            program_imask(h, m & ~INT_TIM_TIMER);
        }
        break;
    default:
        return;
    }
    ps.state = to;
    if (to == PS_FULL_SLEEP)
        sc->sc_flags2 |= WYN_SC2_FULL_RESET_PENDING;
}

ULONG cwm_macmode(wyn_softc *sc)
{
    return sc->sc_ieee_ops && sc->sc_ieee_ops->cwm_macmode
               ? static_cast<ULONG>(sc->sc_ieee_ops->cwm_macmode(sc->sc_ieee))
               : 0;
}

void tx_pipe(wyn_softc *sc, UCHAR resume)
{
    if (sc->sc_osdev && sc->sc_osdev->Adapter)
        MpUsbTxPipeControl(sc->sc_osdev->Adapter, resume);
}

void c3_war_stop(wyn_softc *sc)
{
    if (sc->sc_c3_war_enabled && sc->sc_c3_war_active) {
        if (sc->sc_c3_war_timer)
            wyn_gen_timer_stop(sc, static_cast<wyn_gen_timer *>(sc->sc_c3_war_timer));
        sc->sc_c3_war_active = 0;
        wyn_dprintf("%s: sc_c3_war_timer is stopped!!\n", __func__);
    }
}

// A wait that gave up holds nothing and must not release another's lock.
bool event_lock(os_sync_object *lock, const char *fn, int line) { return OS_SYNC_LOCK(lock, fn, line) == OS_LOCK_HELD; }

void reset_chip(wyn_softc *sc, ULONG macmode)
{
    ULONG status = 0;
    wyn_hal_channel chan = sc->sc_curchan;
    if (!hal_reset(sc, sc->sc_opmode, &chan, macmode, sc->sc_tx_chainmask, sc->sc_rx_chainmask, sc->sc_dev_param,
                   FALSE, &status, (sc->sc_flags & WYN_F_SCANNING) ? TRUE : FALSE))
        wyn_dprintf("%s: unable to reset hardware; hal status %u\n", __func__, static_cast<unsigned>(status));
}

bool bus_byte(wyn_softc *sc, ULONG offset, UCHAR *b)
{
    NDIS_HANDLE ah = sc->sc_osdev ? sc->sc_osdev->AdapterHandle : nullptr;
    return NdisMGetBusData(ah, PCI_WHICHSPACE_CONFIG, b, offset, 1) == 1;
}

void set_bus_byte(wyn_softc *sc, ULONG offset, UCHAR b)
{
    wyn_set_bus_data(sc->sc_osdev, offset, &b, 1);
}

} // namespace

// ---- The transition -------------------------------------------------------------------------------
void wyn_pwrsave_set_state(wyn_softc *sc, ULONG state)
{
    wyn_pwrsave &ps = sc->sc_pwrsave;
    if (ps.restoring && state != ps.restore_state) {
        wyn_dprintf("%s: synch ps restore state, original restore state: %d, new ps restore state: %d\n", __func__,
                    static_cast<int>(ps.restore_state), static_cast<int>(state));
        state = ps.restore_state;
    }
    ps.netsleep_deferred = 0;
    const bool wmi_intr = (sc->sc_flags3 & WYN_F3_PS_WMI_INTR) != 0;
    // Masked only when full sleep will really be entered: nothing else
    // would ever unmask them.
    const bool mask_before = state == PS_FULL_SLEEP && wmi_intr && ps.state != PS_FULL_SLEEP &&
                             !sc->sc_no_fullsleep && !(sc->sc_flags2 & WYN_F2_REMOVED);
    const bool unmask_after = state == PS_AWAKE && ps.state == PS_FULL_SLEEP && wmi_intr;
    ps.target_state = state;
    if (mask_before)
        wyn_wmi_disable_intr(sc, sc->sc_imask);
    // This adapter has no interrupt object: the interrupt poll runs from the
    // adapter timer, so the transition runs here directly and its WMI
    // exchanges never wait inside interrupt synchronisation.
    pwrsave_transition(sc);
    if (unmask_after)
        wyn_wmi_enable_intr(sc, sc->sc_imask);
}

// ---- Holding the chip awake -----------------------------------------------------------------------
void wyn_power_wake(wyn_softc *sc)
{
    const bool held = pwrsave_lock(sc, __func__, __LINE__);
    if (InterlockedIncrement(&sc->sc_pwrsave.hold_count) == 1 && held) {
        wyn_pwrsave &ps = sc->sc_pwrsave;
        ps.restore_state = ps.netsleep_deferred ? PS_NETWORK_SLEEP : ps.state;
        wyn_pwrsave_set_state(sc, PS_AWAKE);
    }
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
}

void wyn_power_release(wyn_softc *sc)
{
    const bool held = pwrsave_lock(sc, __func__, __LINE__);
    // A release without its wake is reported and leaves the count at 0.
    LONG now = 0;
    for (;;) {
        const LONG cur = InterlockedCompareExchange(&sc->sc_pwrsave.hold_count, 0, 0);
        if (cur <= 0) {
            DbgPrint("%s: ps count error!\n", __func__);
            if (held)
                OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
            return;
        }
        if (InterlockedCompareExchange(&sc->sc_pwrsave.hold_count, cur - 1, cur) == cur) {
            now = cur - 1;
            break;
        }
    }
    if (now == 0 && held) {
        wyn_pwrsave &ps = sc->sc_pwrsave;
        ps.restoring = 1;
        wyn_pwrsave_set_state(sc, ps.restore_state);
        ps.restoring = 0;
        if (InterlockedCompareExchange(&ps.hold_count, 0, 0) != 0)
            DbgPrint("%s: ps count error!\n", __func__);
    }
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
}

// ---- Requests of the upper MAC --------------------------------------------------------------------
int wyn_pwrsave_awake(wyn_softc *sc)
{
    const bool held = pwrsave_lock(sc, __func__, __LINE__);
    sc->sc_pwrsave.restore_state = PS_AWAKE;
    sc->sc_pwrsave.netsleep_deferred = 0;
    if (held && sc->sc_pwrsave.state != PS_AWAKE)
        wyn_pwrsave_set_state(sc, PS_AWAKE);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
    return 0;
}

int wyn_pwrsave_fullsleep(wyn_softc *sc)
{
    if (!pwrsave_lock(sc, __func__, __LINE__))
        return 0;
    // The count moves without the lock (the wakes and releases around the
    // send road): read atomically, as they change it.
    if (InterlockedCompareExchange(&sc->sc_pwrsave.hold_count, 0, 0) != 0) {
        sc->sc_pwrsave.restore_state = PS_FULL_SLEEP;
        sc->sc_pwrsave.netsleep_deferred = 0;
    } else {
        wyn_pwrsave_set_state(sc, PS_FULL_SLEEP);
    }
    OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
    return 0;
}

// A pending full sleep wins, and a chip in full sleep never goes to network sleep.
int wyn_pwrsave_netsleep(wyn_softc *sc)
{
    if (!pwrsave_lock(sc, __func__, __LINE__))
        return 0;
    wyn_pwrsave &ps = sc->sc_pwrsave;
    if (InterlockedCompareExchange(&ps.hold_count, 0, 0) != 0) {
        if (ps.restore_state != PS_FULL_SLEEP)
            ps.restore_state = PS_NETWORK_SLEEP;
    } else if (ps.state != PS_FULL_SLEEP) {
        wyn_pwrsave_set_state(sc, PS_NETWORK_SLEEP);
    }
    OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
    return 0;
}

int wyn_pwrsave_get_state(wyn_softc *sc) { return static_cast<int>(sc->sc_pwrsave.state); }

int wyn_set_ps_state(wyn_softc *sc, ULONG state)
{
    if (state > PS_NETWORK_SLEEP)
        return static_cast<int>(STATUS_INVALID_PARAMETER);
    if (!pwrsave_lock(sc, __func__, __LINE__))
        return 0;
    wyn_pwrsave_set_state(sc, state);
    OS_SYNC_UNLOCK(&sc->sc_pwrsave_lock);
    return 0;
}

void wyn_pwrsave_init(wyn_softc *sc, UCHAR keepHold)
{
    if (!keepHold)
        InterlockedExchange(&sc->sc_pwrsave.hold_count, 0);
    sc->sc_pwrsave.restoring = 0;
    sc->sc_pwrsave.restore_state = PS_AWAKE;
    sc->sc_pwrsave.state = PS_AWAKE;
    sc->sc_pwrsave.target_state = PS_AWAKE;
    sc->sc_pwrsave.netsleep_deferred = 0;
    wyn_hal *h = sc->sc_hal;
    power_mode(h, PS_AWAKE);
    rx_abort(h, 0);
}

// ---- Radio off and on -----------------------------------------------------------------------------
int wyn_radio_disable(wyn_softc *sc)
{
    if (!sc)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    const ULONG macmode = cwm_macmode(sc);
    if (sc->sc_flags & WYN_F_INVALID)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    const bool locked = event_lock(&sc->sc_lock, __func__, __LINE__);
    bool held = OS_SYNC_LOCK_WAIT(&sc->sc_reset_lock, "wyn_reset_lock", __LINE__);
    InterlockedIncrement(&sc->sc_in_reset);
    while (InterlockedCompareExchange(&sc->sc_tx_busy, 0, 0) || InterlockedCompareExchange(&sc->sc_rx_busy, 0, 0))
        KeStallExecutionProcessor(1);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);

    wyn_power_wake(sc);
    wyn_led_disable(sc->sc_led);
    program_imask(sc->sc_hal, 0);
    wyn_tx_stop_and_reset_drain(sc, 0, 0);
    tx_pipe(sc, 0);
    wyn_wmi_drain_txq_all(sc);
    hal_set_rx_filter(sc, 0);
    wyn_wmi_stop_recv(sc);
    if (InterlockedCompareExchange(&sc->sc_rxflush, 1, 0) == 0) {
        wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DROP);
        InterlockedCompareExchange(&sc->sc_rxflush, 0, 1);
    }
    c3_war_stop(sc);

    held = OS_SYNC_LOCK_WAIT(&sc->sc_reset_lock, "wyn_reset_lock", __LINE__);
    reset_chip(sc, macmode);
    wyn_wmi_abort_txq(sc, 0);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);
    tx_pipe(sc, 1);
    if (sc->sc_hal && sc->sc_hal->ops.wh_phy_disable)
        sc->sc_hal->ops.wh_phy_disable(sc->sc_hal);
    // The radio switch can still interrupt.
    if (sc->sc_flags & WYN_F_RFKILL)
        program_imask(sc->sc_hal, INT_GLOBAL_GPIO);
    wyn_bus_pwrsave_config(sc, 1);
    wyn_pwrsave_fullsleep(sc);
    // The full-sleep request is the restore state now: the chip stays asleep.
    wyn_power_release(sc);
    InterlockedDecrement(&sc->sc_in_reset);
    if (locked)
        OS_SYNC_UNLOCK(&sc->sc_lock);
    return 0;
}

int wyn_radio_enable(wyn_softc *sc)
{
    if (!sc)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    const ULONG macmode = cwm_macmode(sc);
    if (sc->sc_flags & WYN_F_INVALID)
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    const bool locked = event_lock(&sc->sc_lock, __func__, __LINE__);
    wyn_power_wake(sc);
    wyn_pwrsave_awake(sc);
    wyn_bus_pwrsave_config(sc, 0);
    tx_pipe(sc, 0);
    c3_war_stop(sc);

    const bool held = OS_SYNC_LOCK_WAIT(&sc->sc_reset_lock, "wyn_reset_lock", __LINE__);
    reset_chip(sc, macmode);
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_reset_lock);
    wyn_update_txpow(sc, sc->sc_txpowlimit);
    wyn_beacon_config(sc, 2, 255);
    program_imask(sc->sc_hal, sc->sc_imask);
    wyn_wmi_start_recv(sc);
    wyn_htc_startrecv(sc);
    tx_pipe(sc, 1);
    wyn_led_enable(sc->sc_led);
    wyn_power_release(sc);
    if (locked)
        OS_SYNC_UNLOCK(&sc->sc_lock);
    return 0;
}

// ---- Bus power save ---------------------------------------------------------------------------------
void wyn_bus_pwrsave_config(wyn_softc *sc, ULONG on)
{
    if (!sc || !sc->sc_bus_pwrsave_enable)
        return;
    const ULONG offset = sc->sc_bus_pwrsave_offset ? sc->sc_bus_pwrsave_offset : BUS_PWRSAVE_OFFSET;
    UCHAR b = 0;
    if (hal_cap_present(sc, 111) && hal_cap_present(sc, 29) && bus_byte(sc, offset, &b))
        set_bus_byte(sc, offset, static_cast<UCHAR>(b | 0x80));
    if (hal_cap_present(sc, 29, 1) && hal_cap_present(sc, 29) && bus_byte(sc, offset, &b)) {
        b &= static_cast<UCHAR>(~0x3u);
        if (on)
            b |= sc->sc_bus_pwrsave_value;
        set_bus_byte(sc, offset, b);
    }
}

// ---- Radio bits, presence, channel busy -------------------------------------------------------------
int wyn_get_sw_radio_on(wyn_softc *sc) { return (sc->sc_flags & WYN_F_SW_RADIO_ON) ? 1 : 0; }
int wyn_get_hw_radio_on(wyn_softc *sc) { return (sc->sc_flags & WYN_F_HW_RADIO_ON) ? 1 : 0; }

void wyn_set_sw_radio_on(wyn_softc *sc, int on)
{
    if (on & 1)
        sc->sc_flags |= WYN_F_SW_RADIO_ON;
    else
        sc->sc_flags &= ~WYN_F_SW_RADIO_ON;
}

void wyn_set_invalid(wyn_softc *sc)
{
    sc->sc_flags |= WYN_F_INVALID;
    sc->sc_flags2 |= WYN_F2_REMOVED;
}

int wyn_check_hw_present(wyn_softc *sc) { return hal_detect_card_present(sc) ? 1 : 0; }

int wyn_get_hw_state(wyn_softc *sc)
{
    if (sc->sc_pwrsave.state != PS_AWAKE)
        return -1;
    // The hardware layer's channel-busy reading (its extension-channel
    // counter against the cycles), 255 when it has none.
    wyn_hal *h = sc->sc_hal;
    const ULONG pct = h && h->ops.wh_get_chan_busy ? h->ops.wh_get_chan_busy(h) : 255;
    return static_cast<signed char>(static_cast<UCHAR>(pct));
}
