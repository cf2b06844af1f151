// The polled interrupt service. The miniport's adapter timer calls the
// service routine, which reads the chip's status through the hardware layer
// (each read a WMI round trip), keeps the enabled bits for the deferred
// handler and says whether it must run; the deferred handler then acts on
// the accumulated bits in a fixed order.
#include "lmac/wyn_intr.h"
#include <atomic>
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_rx_desc.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ke.h"
#include "platform/ndis_errlog.h"

namespace {

constexpr ULONG OP_STA = 1;

bool ring_mode(const wyn_softc *sc) { return (sc->sc_flags3 & WYN_F3_RX_FIFO) != 0; }
bool invalid(const wyn_softc *sc) { return (sc->sc_flags & WYN_F_INVALID) != 0; }

// The mask as the chip may have it: never a bit whose handling needs a
// hardware-layer member that is not there.
ULONG usable_imask(const wyn_softc *sc) { return sc->sc_imask & ~WYN_INT_NO_MEMBER; }

void set_interrupts(wyn_softc *sc, ULONG mask, int keep)
{
    wyn_hal *h = sc->sc_hal;
    if (h && h->ops.wh_set_interrupts)
        h->ops.wh_set_interrupts(h, mask, keep);
}

void program_imask(wyn_softc *sc) { set_interrupts(sc, usable_imask(sc), 0); }

std::atomic_ref<ULONG> intrstatus(wyn_softc *sc) { return std::atomic_ref<ULONG>(sc->sc_intrstatus); }

// The service routine; with_source reads the status of the caller's source
// and skips the pending check.
int service(wyn_softc *sc, bool with_source, ULONG source)
{
    InterlockedIncrement(&sc->sc_inuse);
    InterlockedIncrement(&sc->sc_isr_busy);
    int result = 2;
    wyn_hal *h = sc->sc_hal;
    const bool usable = h && h->ops.wh_is_interrupt_pending && h->ops.wh_get_pending_interrupts;
    if (InterlockedCompareExchange(&sc->sc_in_reset, 0, 0) == 0 && usable) {
        const ULONG flag = with_source ? 1 : 0;
        if (!with_source && !h->ops.wh_is_interrupt_pending(h)) {
            result = 2;
        } else if (!invalid(sc)) {
            ULONG status = 0;
            h->ops.wh_get_pending_interrupts(h, &status, flag, source, 0);
            status &= usable_imask(sc);
            if (status == 0) {
                result = 0;
            } else {
                intrstatus(sc).fetch_or(status);
                result = wyn_intr_decode(sc, status);
            }
        } else {
            // A device going away: everything masked and acknowledged.
            set_interrupts(sc, 0, 1);
            ULONG status = 0;
            h->ops.wh_get_pending_interrupts(h, &status, flag, source, 1);
            result = 0;
        }
    }
    InterlockedDecrement(&sc->sc_isr_busy);
    InterlockedDecrement(&sc->sc_inuse);
    return result;
}

// The MIB counters overflowed: the event is handled with interrupts off.
void decode_mib(wyn_softc *sc)
{
    wyn_hal *h = sc->sc_hal;
    sc->sc_intr_stats.mib++;
    set_interrupts(sc, 0, 0);
    wyn_update_mib_storm(sc, 1);
    if (h && h->ops.wh_proc_mib_event) {
        ULONG stats[6];
        wyn_rssi_stats_get(sc, stats);
        h->ops.wh_proc_mib_event(h, stats);
    }
    program_imask(sc);
}

void decode_gpio(wyn_softc *sc, int *result)
{
    if (wyn_rfkill_gpio_intr(sc))
        *result = 1;
    wyn_hal *h = sc->sc_hal;
    if (!(sc->sc_flags2 & WYN_F2_GPIO_ARMED) || !h || !h->ops.wh_gpio_get)
        return;
    const ULONG pin = sc->sc_reg_parm.gpio_pin;
    if (h->ops.wh_gpio_get(h, pin) == 0) {
        sc->sc_flags3 |= WYN_F3_GPIO_FIRED;
        if (h->ops.wh_gpio_set_intr)
            h->ops.wh_gpio_set_intr(h, pin, 2);
        sc->sc_flags2 &= ~WYN_F2_GPIO_ARMED;
    }
}

void receive_bits(wyn_softc *sc, ULONG status, int *result)
{
    if (ring_mode(sc)) {
        int schedule = 0;
        wyn_rx_fifo_intr_decode(sc, status, &schedule);
        if (schedule)
            *result = 1;
        return;
    }
    if (status & WYN_INT_RXEOL) {
        // No receive buffers left: quiet both receive-end bits until the
        // deferred handler has refilled.
        sc->sc_imask &= ~(WYN_INT_RXEOL | WYN_INT_RXORN);
        program_imask(sc);
        sc->sc_intr_stats.rx_eol++;
        *result = 1;
    }
    if (status & WYN_INT_RX)
        *result = 1;
}

// The deferred handler's acts on the bits after receive, in their order.
void further_bits(wyn_softc *sc, ULONG status)
{
    const wyn_dev_callbacks *cb = sc->sc_ieee_ops;
    if (status & WYN_INT_TX)
        wyn_os_tx_complete(sc);
    if (status & WYN_INT_BMISS)
        wyn_upper_intr_notify(sc);
    if (status & WYN_INT_RSSI_THR)
        wyn_rssi_thresh_notify(sc);
    if ((status & WYN_INT_TIM) && cb && cb->sta_last_mcast)
        cb->sta_last_mcast(sc->sc_ieee);
    if ((status & (WYN_INT_DTIM | WYN_INT_DTIM_SYNC)) && cb && cb->sta_dtim)
        cb->sta_dtim(sc->sc_ieee);
    if (status & WYN_INT_GPIO) {
        wyn_rfkill_report_pending(sc);
        wyn_gpio_dispatch(sc);
    }
    if (status & WYN_INT_TSFOOR) {
        if (sc->sc_opmode == OP_STA)
            wyn_beacon_config(sc, 2, 255);
        wyn_gen_timer_tsfoor_isr(sc);
    }
    // No timer fired here: expiries arrive as target events.
    if (status & WYN_INT_GENTIMER)
        wyn_gen_timer_isr(sc, 0, 0, 0);
}

// The stuck-beacon test after the beacon tasklet. Without a vap there is
// no beacon to miss: a threshold of 9 x 0 would reset on every interrupt.
bool beacon_stuck(wyn_softc *sc)
{
    if (sc->sc_bstuck_pending == 1 && wyn_bstuck_confirm(sc))
        return true;
    return !sc->sc_bstuck_noreset && sc->sc_nvaps > 0 && sc->sc_bmisscount >= 9u * sc->sc_nvaps;
}

// Acts on the status; false when the interrupts stay off for the reset that
// was asked for.
bool act(wyn_softc *sc, ULONG status)
{
    if (status & WYN_INT_FATAL) {
        sc->sc_reset_requested = 1;
        wyn_schedule_reset(sc);
        sc->sc_reset_requested = 0;
        sc->sc_fatal_reset_count++;
        return false;
    }
    // The watchdog bit never gets here: no hardware layer has its members
    // (WYN_INT_NO_MEMBER keeps it out of the mask).
    if (status & WYN_INT_SWBA)
        wyn_beacon_tasklet(sc);
    if (beacon_stuck(sc)) {
        wyn_bstuck_tasklet(sc);
        sc->sc_bstuck_cfg &= ~(WYN_BSTUCK_BY_CHIP | WYN_BSTUCK_BY_MEDIUM);
        return false;
    }
    const ULONG rx_bits = ring_mode(sc) ? 0x33 : 0x31;
    if (status & rx_bits)
        wyn_os_rx_indicate(sc);
    else if (InterlockedCompareExchange(&sc->sc_rx_pending, 0, 0) != 0)
        ring_mode(sc) ? wyn_rx_fifo_refill(sc) : wyn_rx_refill(sc);
    further_bits(sc, status);
    return true;
}

void reenable(wyn_softc *sc)
{
    const bool held = OS_SYNC_LOCK(&sc->sc_lock, __func__, __LINE__) == OS_LOCK_HELD;
    // While wake on WLAN arms the chip, the mask is the arming's.
    if (InterlockedCompareExchange(&sc->sc_in_chanchange, 0, 0) == 0 &&
        InterlockedCompareExchange(&sc->sc_wow_inprogress, 0, 0) == 0) {
        if (!ring_mode(sc)) {
            program_imask(sc);
        } else if (!(sc->sc_flags2 & WYN_F2_WOW_SLEEP)) {
            set_interrupts(sc, 0, 0);
            program_imask(sc);
        }
    }
    if (held)
        OS_SYNC_UNLOCK(&sc->sc_lock);
}

} // namespace

void wyn_enable_interrupts(wyn_softc *sc)
{
    sc->sc_imask &= ~WYN_INT_NO_MEMBER;
    set_interrupts(sc, sc->sc_imask, 0);
}

void wyn_disable_interrupts(wyn_softc *sc) { set_interrupts(sc, 0, 0); }

int wyn_intr(wyn_softc *sc) { return service(sc, false, 0); }

int wyn_intr_with_source(wyn_softc *sc, ULONG source) { return service(sc, true, source); }

int wyn_intr_decode(wyn_softc *sc, ULONG status)
{
    wyn_hal *h = sc->sc_hal;
    wyn_intr_stats &st = sc->sc_intr_stats;
    const bool ring = ring_mode(sc);
    int result = 0;
    if (!(status & WYN_INT_MIB))
        wyn_update_mib_storm(sc, 0);
    if (status & WYN_INT_FATAL) {
        st.fatal++;
        result = 1;
    } else if (!ring && (status & WYN_INT_RXORN)) {
        st.rx_overrun++;
        result = 1;
    } else {
        bool wow_bmiss = false;
        if (status & WYN_INT_SWBA)
            result = 1;
        if (status & WYN_INT_TXURN) {
            st.tx_underrun++;
            if (h && h->ops.wh_update_tx_trig_level)
                h->ops.wh_update_tx_trig_level(h, 1);
        }
        receive_bits(sc, status, &result);
        if (status & WYN_INT_TX)
            result = 1;
        if (status & WYN_INT_BMISS) {
            st.beacon_miss++;
            if (sc->sc_flags2 & WYN_F2_WOW_SLEEP) {
                ULONG old = sc->sc_flags2.load();
                while (!sc->sc_flags2.compare_exchange_weak(old, (old | WYN_F2_WOW_BMISS) & ~WYN_F2_WOW_SLEEP))
                    ;
                wow_bmiss = true;
            } else {
                result = 1;
            }
        }
        // 0x20000 (beacon RSSI) and 0x400 (watchdog) never reach here: their
        // hardware-layer members exist in neither family.
        if (status & WYN_INT_BIT29)
            st.bit29++;
        if (status & WYN_INT_BIT28) {
            st.bit28++;
            result = 1;
        }
        if (status & WYN_INT_MIB)
            decode_mib(sc);
        if (status & WYN_INT_GPIO)
            decode_gpio(sc, &result);
        if (status & (WYN_INT_TIM | WYN_INT_DTIM))
            result = 1;
        if ((status & WYN_INT_TIM_TIMER) && !(sc->sc_flags & WYN_F_CAP48)) {
            if (h && h->ops.wh_set_rx_abort)
                h->ops.wh_set_rx_abort(h, 0);
            sc->sc_flags |= WYN_F_WAIT_BEACON;
            result = 1;
        }
        if (status & WYN_INT_GENTIMER)
            result = 1;
        if (status & WYN_INT_TSFOOR) {
            sc->sc_flags |= WYN_F_WAIT_BEACON;
            result = 1;
        }
        // The wake-up is the host's to handle: nothing is deferred.
        if (wow_bmiss)
            result = 0;
    }
    if (result == 1) {
        set_interrupts(sc, 0, 0);
        if (ring)
            set_interrupts(sc, usable_imask(sc) & 0x80000030, 0);
    }
    return result;
}

ULONG wyn_intr_take_status(wyn_softc *sc) { return intrstatus(sc).exchange(0); }

int wyn_handle_intr(wyn_softc *sc)
{
    // The adapter registers no interrupt, so the take runs directly, under
    // the status lock.
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_isr_lock, &irql);
    const ULONG status = wyn_intr_take_status(sc);
    KeReleaseSpinLock(&sc->sc_isr_lock, irql);

    InterlockedIncrement(&sc->sc_intr_busy);
    if (InterlockedCompareExchange(&sc->sc_in_chanchange, 0, 0) != 0) {
        InterlockedDecrement(&sc->sc_intr_busy);
        return 0;
    }
    wyn_power_wake(sc);
    InterlockedIncrement(&sc->sc_pending_cnt);
    if (!invalid(sc) && act(sc, status))
        reenable(sc);
    InterlockedDecrement(&sc->sc_pending_cnt);
    wyn_power_release(sc);
    InterlockedDecrement(&sc->sc_intr_busy);
    return 0;
}

void wyn_upper_intr_notify_op(wyn_softc *sc) { wyn_upper_intr_notify(sc); }

void wyn_rx_intr_sync(wyn_softc *sc)
{
    // No interrupt is registered for the adapter: the receive lock alone
    // keeps the harvest from meeting another.
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_rx_lock, &irql);
    wyn_rx_intr(sc, 0);
    wyn_rx_intr(sc, 1);
    KeReleaseSpinLock(&sc->sc_rx_lock, irql);
}

namespace {

// Reports a wait that has gone on too long, once; the caller keeps waiting.
void report_long_wait(wyn_softc *sc, const char *what, ULONG a, ULONG b)
{
    DbgPrint("%s: still waiting after %u ms (%u, %u)\n", what, static_cast<unsigned>(WYN_INTR_LONG_WAIT_US / 1000),
             static_cast<unsigned>(a), static_cast<unsigned>(b));
    if (sc->sc_osdev)
        NdisWriteErrorLogEntry(sc->sc_osdev->AdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 2, a, b);
}

template <typename Busy> void wait_idle(wyn_softc *sc, const char *what, ULONG step_us, Busy busy)
{
    ULONGLONG waited = 0;
    bool reported = false;
    ULONG a = 0, b = 0;
    while (busy(&a, &b)) {
        KeStallExecutionProcessor(step_us);
        waited += step_us;
        if (!reported && waited >= WYN_INTR_LONG_WAIT_US) {
            reported = true;
            report_long_wait(sc, what, a, b);
        }
    }
}

} // namespace

void wyn_wait_intr_idle(wyn_softc *sc)
{
    wait_idle(sc, __func__, 100, [sc](ULONG *a, ULONG *b) {
        *a = static_cast<ULONG>(InterlockedCompareExchange(&sc->sc_isr_busy, 0, 0));
        *b = static_cast<ULONG>(InterlockedCompareExchange(&sc->sc_intr_busy, 0, 0));
        return *a != 0 || *b != 0;
    });
}

void wyn_wait_txrx_idle(wyn_softc *sc)
{
    wait_idle(sc, __func__, 25, [sc](ULONG *a, ULONG *b) {
        *a = static_cast<ULONG>(InterlockedCompareExchange(&sc->sc_tx_busy, 0, 0));
        *b = static_cast<ULONG>(InterlockedCompareExchange(&sc->sc_rx_busy, 0, 0));
        return *a != 0 || *b != 0;
    });
}
