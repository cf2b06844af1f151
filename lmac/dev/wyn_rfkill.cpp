// The radio switch: a GPIO pin of the chip whose level says whether the
// radio may run. Its changes reach the operating system as radio-state
// changes, noticed by a GPIO interrupt armed for the opposite level or by a
// poll every two seconds.
//
// The lower MAC keeps "hardware radio on" in bit 24 of its first flag word;
// "radio off by the switch" is that bit clear.
#include <cstring>
#include "lmac/dev/wyn_features.h"
#include "lmac/wyn_hal_if.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {

constexpr ULONG CAP_SWITCH = 25;
constexpr ULONG SUB_ENABLED = 1, SUB_PIN = 2, SUB_INTR = 3;
constexpr ULONG DEBOUNCE_READS = 50;
constexpr ULONG DEBOUNCE_STEP_MS = 20;

wyn_rfkill *rec(wyn_softc *sc) { return sc && (sc->sc_flags & WYN_F_RFKILL) ? sc->sc_rfkill : nullptr; }

bool off_bit(const wyn_softc *sc) { return !(sc->sc_flags & WYN_F_HW_RADIO_ON); }

void set_off_bit(wyn_softc *sc, bool off)
{
    if (off)
        sc->sc_flags &= ~WYN_F_HW_RADIO_ON;
    else
        sc->sc_flags |= WYN_F_HW_RADIO_ON;
}

void stall_ms(ULONG ms)
{
    for (ULONG i = 0; i < ms * 40; ++i)
        KeStallExecutionProcessor(25);
}

int wyn_rfkill_poll(PVOID arg)
{
    auto *sc = static_cast<wyn_softc *>(arg);
    if (!(sc->sc_flags & WYN_F_RFKILL_POLL) || (sc->sc_flags2 & WYN_F2_REMOVED))
        return static_cast<int>(STATUS_UNSUCCESSFUL);
    wyn_rfkill *r = sc->sc_rfkill;
    if (!r->intr_mode) {
        const bool off = !wyn_rfkill_radio_on(sc);
        if (off != off_bit(sc))
            wyn_os_set_radio_bit(sc, off ? 1 : 0);
        return 0;
    }
    // With the interrupt the poll only keeps the chip reachable.
    wyn_power_wake(sc);
    KeStallExecutionProcessor(2);
    wyn_power_release(sc);
    return 0;
}

} // namespace

int wyn_rfkill_attach(wyn_softc *sc)
{
    if (!sc)
        return STATUS_INVALID_PARAMETER;
    auto *r = static_cast<wyn_rfkill *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_rfkill), 16));
    if (!r)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    const ULONG v = hal_cap_value(sc, CAP_SWITCH, SUB_PIN);
    r->pin = static_cast<USHORT>(v & 0xFFFF);
    r->polarity = static_cast<USHORT>(v >> 16);
    r->intr_mode = hal_cap_present(sc, CAP_SWITCH, SUB_INTR) ? 1 : 0;
    hal_set_capability(sc, CAP_SWITCH, SUB_ENABLED, 1);
    wyn_timer_init(sc->sc_osdev, &r->poll_timer, WYN_RFKILL_POLL_MS, wyn_rfkill_poll, sc);
    sc->sc_rfkill = r;
    return 0;
}

void wyn_rfkill_detach(wyn_softc *sc)
{
    if (!sc || !sc->sc_rfkill)
        return;
    sc->sc_flags &= ~WYN_F_RFKILL_POLL;
    wyn_timer_free(&sc->sc_rfkill->poll_timer);
    OS_MEM_FREE(sc->sc_rfkill);
    sc->sc_rfkill = nullptr;
}

bool wyn_rfkill_radio_on(wyn_softc *sc)
{
    wyn_rfkill *r = sc ? sc->sc_rfkill : nullptr;
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!r || !h || !h->ops.wh_gpio_get || !hal_cap_present(sc, CAP_SWITCH, SUB_ENABLED))
        return false;
    return h->ops.wh_gpio_get(h, r->pin) == r->polarity;
}

int wyn_rfkill_radio_off(wyn_softc *sc) { return sc && sc->sc_rfkill && !wyn_rfkill_radio_on(sc) ? 1 : 0; }

void wyn_rfkill_toggle_polarity(wyn_softc *sc)
{
    wyn_rfkill *r = rec(sc);
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!r || !r->intr_mode || !h || !h->ops.wh_gpio_get)
        return;
    const ULONG level = h->ops.wh_gpio_get(h, r->pin);
    const ULONG arm = level == r->polarity ? (r->polarity ? 0u : 1u) : r->polarity;
    WH_CALL_VOID(h, wh_gpio_set_intr, r->pin, arm);
}

// Two level changes before the deferred handler runs: the second brings the
// switch back to the level already reported, so the change still pending is
// taken back and the interrupt re-armed for the next change from that level;
// the reported state and the armed level stay those of the switch.
int wyn_rfkill_gpio_intr(wyn_softc *sc)
{
    wyn_rfkill *r = rec(sc);
    if (!r || !r->intr_mode)
        return 0;
    const bool off = !wyn_rfkill_radio_on(sc);
    if (off == off_bit(sc)) {
        if (InterlockedExchange(&r->change_pending, 0) != 0)
            wyn_rfkill_toggle_polarity(sc);
        return 0;
    }
    wyn_rfkill_toggle_polarity(sc);
    InterlockedExchange(&r->change_pending, 1);
    return 1;
}

void wyn_rfkill_report_pending(wyn_softc *sc)
{
    wyn_rfkill *r = rec(sc);
    if (!r || !r->intr_mode || InterlockedExchange(&r->change_pending, 0) == 0)
        return;
    wyn_os_set_radio_bit(sc, off_bit(sc) ? 0 : 1);
}

void wyn_rfkill_poll_start(wyn_softc *sc)
{
    if (wyn_rfkill *r = rec(sc))
        wyn_timer_start(&r->poll_timer);
}

void wyn_rfkill_poll_stop(wyn_softc *sc)
{
    if (wyn_rfkill *r = rec(sc))
        wyn_timer_cancel(&r->poll_timer, 1);
}

void wyn_rfkill_poll_enable(wyn_softc *sc, int on)
{
    if (!sc)
        return;
    sc->sc_rfkill_poll = on ? 1 : 0;
    wyn_rfkill *r = rec(sc);
    if (!r)
        return;
    if (on) {
        if (sc->sc_flags & WYN_F_RFKILL_POLL)
            return;
        sc->sc_flags |= WYN_F_RFKILL_POLL;
        wyn_rfkill_poll(sc);
        wyn_rfkill_poll_start(sc);
    } else {
        if (!(sc->sc_flags & WYN_F_RFKILL_POLL))
            return;
        sc->sc_flags &= ~WYN_F_RFKILL_POLL;
        wyn_rfkill_poll_stop(sc);
    }
}

void wyn_rfkill_debounce(wyn_softc *sc)
{
    wyn_rfkill *r = rec(sc);
    if (!r)
        return;
    const bool first = r->debounce_started == 0;
    r->debounce_started = 1;
    if (r->intr_mode || first || !off_bit(sc))
        return;
    for (ULONG i = 0; i < DEBOUNCE_READS && wyn_rfkill_radio_on(sc); ++i)
        stall_ms(DEBOUNCE_STEP_MS);
}

void wyn_rfkill_open(wyn_softc *sc)
{
    wyn_rfkill *r = rec(sc);
    if (!r)
        return;
    if (r->intr_mode)
        sc->sc_imask |= 0x1000000;
    if (sc->sc_reg_parm.rfkill_debounce)
        wyn_rfkill_debounce(sc);
    set_off_bit(sc, !wyn_rfkill_radio_on(sc));
    InterlockedExchange(&r->change_pending, 0);
    if (r->intr_mode)
        wyn_rfkill_toggle_polarity(sc);
    wyn_rfkill_poll_start(sc);
}
