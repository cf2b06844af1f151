// The device features as the lower MAC attaches and reaches them: the LED
// object, the radio switch, spectral analysis. Each does what the lower
// MAC's calls need of it on this adapter.
#include "lmac/dev/wyn_features.h"
#include <cstring>
#include "lmac/wyn_hal_if.h"

// ---- LED -----------------------------------------------------------------------------------------
int wyn_led_attach(wyn_softc *sc, PVOID osdev, wyn_hal *hal, wyn_led **led, const wyn_reg_parm *rp,
                   int no_cap29)
{
    if (!led)
        return STATUS_INVALID_PARAMETER;
    *led = nullptr;
    auto *l = static_cast<wyn_led *>(OS_MEM_ALLOC(osdev, sizeof(wyn_led), 16));
    if (!l)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(l, 0, sizeof *l);
    l->sc = sc;
    l->hal = hal;
    l->cfg37 = rp ? rp->led_cfg37 : 0;
    l->cfg38 = rp ? rp->led_cfg38 : 0;
    l->no_cap29 = no_cap29 ? 1 : 0;
    l->enabled = 1;
    *led = l;
    return 0;
}

void wyn_led_detach(wyn_led *led) { OS_MEM_FREE(led); }

void wyn_led_disable(wyn_led *led)
{
    if (led)
        led->enabled = 0;
}

void wyn_led_halt_control(wyn_led *led)
{
    if (led)
        led->running = 0;
}

void wyn_led_scan_start(wyn_led *led)
{
    if (led)
        led->scans++;
}

void wyn_led_scan_end(wyn_led *) {}

void wyn_led_set_state(wyn_led *led, int state)
{
    if (led)
        led->state = static_cast<ULONG>(state);
}

int wyn_led_gpio_set(wyn_led *led, int on)
{
    if (!led)
        return 0;
    led->state = on ? 3 : 0;
    return on ? 3 : 0;
}

void wyn_led_suspend(wyn_softc *sc)
{
    if (sc && sc->sc_led)
        sc->sc_led->running = 0;
}

void wyn_led_reconfig(wyn_softc *sc)
{
    if (sc && sc->sc_led) {
        sc->sc_led->cfg37 = static_cast<UCHAR>(sc->sc_reg_parm.led_cfg37);
        sc->sc_led->cfg38 = static_cast<UCHAR>(sc->sc_reg_parm.led_cfg38);
    }
}

BOOLEAN wyn_led_set_blink_params(wyn_led *led, ULONG number, ULONG flag, USHORT v0, USHORT v1, USHORT v2)
{
    if (!led || number >= WYN_LED_COUNT)
        return FALSE;
    ULONG *b = led->blink[number];
    b[0] = flag;
    b[1] = v0;
    b[2] = v1;
    b[3] = v2;
    return TRUE;
}

BOOLEAN wyn_led_get_blink_params(wyn_led *led, ULONG number, ULONG *flag, USHORT *v0, USHORT *v1, USHORT *v2)
{
    if (!led || number >= WYN_LED_COUNT)
        return FALSE;
    const ULONG *b = led->blink[number];
    if (flag)
        *flag = b[0];
    USHORT *outs[3] = {v0, v1, v2};
    for (int i = 0; i < 3; ++i)
        if (outs[i])
            *outs[i] = static_cast<USHORT>(b[1 + i]);
    return TRUE;
}

// ---- Radio switch -------------------------------------------------------------------------------
int wyn_rfkill_attach(wyn_softc *sc)
{
    auto *r = static_cast<wyn_rfkill *>(OS_MEM_ALLOC(sc->sc_osdev, sizeof(wyn_rfkill), 16));
    if (!r)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG v = hal_cap_value(sc, 25);
    r->pin = v & 0xff;
    r->polarity = (v >> 8) & 1;
    sc->sc_rfkill = r;
    return 0;
}

void wyn_rfkill_detach(wyn_softc *sc)
{
    OS_MEM_FREE(sc->sc_rfkill);
    sc->sc_rfkill = nullptr;
}

int wyn_rfkill_radio_off(wyn_softc *sc)
{
    wyn_hal *h = sc ? sc->sc_hal : nullptr;
    if (!sc || !sc->sc_rfkill || !h || !h->ops.wh_gpio_get || !hal_cap_present(sc, 25))
        return 0;
    return h->ops.wh_gpio_get(h, sc->sc_rfkill->pin) == sc->sc_rfkill->polarity ? 1 : 0;
}

// ---- Spectral analysis ----------------------------------------------------------------------------
// This chip family offers no spectral scan to the host: attach reports it.
int spectral_attach(wyn_softc *) { return 0; }
void spectral_detach(wyn_softc *sc) { sc->sc_spectral = nullptr; }
int spectral_control(wyn_softc *, ULONG, PVOID, ULONG, PVOID, ULONG) { return 0; }
void start_spectral_scan(wyn_softc *) {}
void stop_current_scan(wyn_softc *) {}
ULONG get_eacs_control_duty_cycle(wyn_softc *) { return 0; }
ULONG get_eacs_extension_duty_cycle(wyn_softc *) { return 0; }
