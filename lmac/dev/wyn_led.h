// The LED engine of the lower-MAC device: up to three LEDs (link, activity,
// connection) driven from an eight-state table, a 50 ms heartbeat that
// blinks the heartbeat LED and ends the scan indication, a fast-blink timer
// whose rate follows the traffic in the connected state, and a custom blink
// pattern per LED that overrides all of it while active.
#pragma once
#include "lmac/wyn_dev.h"

struct wyn_led;

constexpr ULONG WYN_LED_COUNT = 3;
constexpr ULONG WYN_LED_STATES = 8;
constexpr ULONG WYN_LED_BLINK_ROWS = 17;
constexpr ULONG WYN_LED_HEARTBEAT_MS = 50;

// Flag word.
enum : ULONG {
    WYN_LED_F_CHIP_STATE = 0x1,  // state changes also go to the chip's LED-state field
    WYN_LED_F_STOPPED = 0x2,
    WYN_LED_F_SUSPENDED = 0x4,
    WYN_LED_F_SOFT = 0x8,        // link and activity mirrored to the chip's LED outputs
    WYN_LED_F_PINS = 0x10,       // at least one LED pin
    WYN_LED_F_FUNC = 0x20,       // at least one function word enabled
    WYN_LED_F_FAST = 0x40,       // the fast-blink timer exists
    WYN_LED_F_CONNECTED = 0x80,  // the connection notice picks states 6 and 1
};

struct wyn_led_pin {
    UCHAR present;
    UCHAR pin;
    UCHAR shared;
    UCHAR level0;   // level for logical value 0
    UCHAR level1;   // level for logical value 1
};

struct wyn_led_state_rec {
    ULONG link;
    ULONG activity;
    ULONG connection;
    ULONG off_ms;   // how long a blinking LED shows 0
    ULONG on_ms;    // how long it shows 1; 0: no blinking
};

struct wyn_led_blink_row {
    ULONG threshold;
    ULONG on_ms;
    ULONG off_ms;
};

typedef void (*wyn_led_setter)(wyn_led *led, ULONG value);

struct wyn_led_blinker {
    ULONG value;
    wyn_led_setter set;
};

struct wyn_led_custom_rec {
    wyn_led_setter set;
    ULONG off_ms;
    ULONG on_ms;
    ULONG delay_ms;
};

struct wyn_led {
    PVOID osdev;
    wyn_softc *sc;
    wyn_hal *hal;
    wyn_led_state_rec states[WYN_LED_STATES];
    const wyn_led_blink_row *table;
    UCHAR rows;
    wyn_timer heartbeat;
    wyn_timer fast;
    UCHAR has_heartbeat;
    UCHAR has_fast;
    UCHAR fast_on;                // the fast blink runs (its timer may still owe a run)
    os_sync_object lock;
    ULONG dur[2];                 // indexed by the logical value: off time, on time
    wyn_led_blinker hb;
    wyn_led_blinker fb;
    ULONG state;
    ULONG saved;
    ULONG last_req;
    volatile LONG bytes;
    ULONGLONG scan_start;
    ULONGLONG last_toggle;
    ULONGLONG last_eval;
    ULONG scan_hold;
    ULONG idle_hold;
    ULONG conn_hold;
    ULONG flags;
    wyn_led_pin pins[WYN_LED_COUNT];
    UCHAR shared[WYN_LED_COUNT];
    CHAR mode;
    CHAR disable_chip;
    ULONG gpio_count;
    UCHAR skip_last;
    UCHAR state_hold;
    wyn_led_custom_rec custom[WYN_LED_COUNT];
    ULONG custom_ticks;
    UCHAR custom_active;
    wyn_led_config cfg;           // the settings the mode set-up reads again
};

// chip_led_allowed: the hardware layer reports capability 29 unsupported.
// 0, or a failure status with *led null.
int wyn_led_attach(wyn_softc *sc, PVOID osdev, wyn_hal *hal, wyn_led **led, const wyn_reg_parm *rp,
                   int chip_led_allowed);
void wyn_led_detach(wyn_led *led);
void wyn_led_start_control(wyn_led *led, int set_idle);
void wyn_led_halt_control(wyn_led *led);
void wyn_led_disable(wyn_led *led);
void wyn_led_enable(wyn_led *led);
void wyn_led_set_state(wyn_led *led, int state);
void wyn_led_update_state(wyn_led *led, int connected);
void wyn_led_vap_up(wyn_led *led, ULONG flag);
void wyn_led_scan_start(wyn_led *led);
void wyn_led_scan_end(wyn_led *led);
void wyn_led_report_data_flow(wyn_led *led, ULONG length);
int wyn_led_gpio_set(wyn_led *led, int on);
// The custom pattern of LED index (0 to 2); another index switches the
// pattern off. The 16-bit values are sign-extended.
void wyn_led_set_blink_params(wyn_led *led, ULONG index, ULONG enable, USHORT on_ms, USHORT off_ms,
                              USHORT delay_ms);
// FALSE (nothing written) for an index past the three LEDs.
BOOLEAN wyn_led_get_blink_params(wyn_led *led, ULONG index, ULONG *enable, USHORT *on_ms, USHORT *off_ms,
                                 USHORT *delay_ms);
// Device-level entry points.
void wyn_led_suspend(wyn_softc *sc);
void wyn_led_reconfig(wyn_softc *sc);

// The blink-rate walk (for tests): the on and off times the table gives a
// byte count, with the connected record's times as the default.
BOOLEAN wyn_led_blink_rate_of(const wyn_led *led, LONG count, BOOLEAN use_default_when_idle, ULONG *on_ms,
                              ULONG *off_ms);
