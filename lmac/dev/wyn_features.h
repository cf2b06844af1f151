// The device features the lower MAC attaches and reaches: LED, radio
// switch, spectral analysis and the wake-on-wireless block, as far as the
// lower MAC's attach, detach, stop and forwarding operations use them.
#pragma once
#include "lmac/wyn_dev.h"

struct wyn_led {
    wyn_softc *sc;
    wyn_hal *hal;
    UCHAR cfg37;
    UCHAR cfg38;
    UCHAR no_cap29;
    UCHAR enabled;
    UCHAR running;
    ULONG state;
    ULONG scans;
    // Blink settings of each of the three LEDs: flag, then three values.
    ULONG blink[3][4];
};

struct wyn_rfkill {
    ULONG pin;
    ULONG polarity;
};

#include "lmac/dev/wyn_wow.h"

int wyn_led_attach(wyn_softc *sc, PVOID osdev, wyn_hal *hal, wyn_led **led, const wyn_reg_parm *rp,
                   int no_cap29);
void wyn_led_detach(wyn_led *led);
void wyn_led_disable(wyn_led *led);
void wyn_led_halt_control(wyn_led *led);
void wyn_led_scan_start(wyn_led *led);
void wyn_led_scan_end(wyn_led *led);
void wyn_led_set_state(wyn_led *led, int state);
int wyn_led_gpio_set(wyn_led *led, int on);
void wyn_led_suspend(wyn_softc *sc);
void wyn_led_reconfig(wyn_softc *sc);
// The blink settings of LED number (0 to 2): flag and three values. FALSE
// for another number.
constexpr ULONG WYN_LED_COUNT = 3;
BOOLEAN wyn_led_set_blink_params(wyn_led *led, ULONG number, ULONG flag, USHORT v0, USHORT v1, USHORT v2);
BOOLEAN wyn_led_get_blink_params(wyn_led *led, ULONG number, ULONG *flag, USHORT *v0, USHORT *v1, USHORT *v2);

int wyn_rfkill_attach(wyn_softc *sc);
void wyn_rfkill_detach(wyn_softc *sc);
int wyn_rfkill_radio_off(wyn_softc *sc);

// Non-zero on success.
int spectral_attach(wyn_softc *sc);
void spectral_detach(wyn_softc *sc);
int spectral_control(wyn_softc *sc, ULONG cmd, PVOID in, ULONG inLength, PVOID out, ULONG outLength);
void start_spectral_scan(wyn_softc *sc);
void stop_current_scan(wyn_softc *sc);
ULONG get_eacs_control_duty_cycle(wyn_softc *sc);
ULONG get_eacs_extension_duty_cycle(wyn_softc *sc);
