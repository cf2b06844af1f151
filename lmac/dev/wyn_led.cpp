// The LED engine: state table, heartbeat and fast-blink timers, blink-rate
// tables and custom patterns. Every LED change ends in a hardware-layer GPIO
// member, which the chip sees as register writes.
#include "lmac/dev/wyn_led.h"
#include <cstring>
#include "lmac/wyn_hal_if.h"
#include "lmac/wyn_htc_tx.h"

namespace {

// Shows link, activity and connection on LEDs through pins, chip LED controls or a chip state
// value. Attach turns the configuration into pins, flags and one record per state; a state
// request, made under the LED lock, sets levels and blink durations. A heartbeat timer blinks the
// states other than connected, and a fast timer blinks while connected, at a rate looked up by the
// bytes that data-flow reports add up. State requests are dropped while the stopped flag is set,
// and pins are set up only while it is set, so the control functions depend on their order of
// steps.
constexpr ULONG CHIP_LED_PIN_A = 14, CHIP_LED_PIN_B = 15;
constexpr ULONG OUT_PLAIN = 0, OUT_LED_A = 3, OUT_LED_B = 4;
constexpr ULONG GPIO_ABSENT = 12;
constexpr ULONG EVAL_MS = 400;
constexpr LONG IDLE_BYTES = 20;
// The highest state the chip LED-state tables of both families know.
constexpr ULONG CHIP_STATE_MAX = 6;

// Rows must stay sorted by falling threshold: the lookup takes the first row whose threshold is
// not above the traffic level, and the row with 0 catches the rest.
#define ROWS_STD_HEAD {108, 40, 10}, {96, 40, 10}, {72, 40, 10}, {54, 40, 10}
#define ROWS_STD_MID                                                                                      \
    {48, 44, 11}, {36, 50, 13}, {24, 57, 14}, {18, 67, 16}, {12, 80, 20}, {11, 100, 25}, {9, 133, 34},    \
        {6, 160, 40}, {5, 200, 50}, {3, 240, 58}, {2, 267, 66}

const wyn_led_blink_row kStandard[WYN_LED_BLINK_ROWS] = {ROWS_STD_HEAD, ROWS_STD_MID, {1, 400, 100}, {0, 500, 130}};
const wyn_led_blink_row kMode0[WYN_LED_BLINK_ROWS] = {ROWS_STD_HEAD, ROWS_STD_MID, {1, 400, 100}, {0, 400, 100}};
const wyn_led_blink_row kMode8[WYN_LED_BLINK_ROWS] = {ROWS_STD_HEAD, ROWS_STD_MID, {1, 400, 100}, {0, 400, 1}};
const wyn_led_blink_row kMode4[WYN_LED_BLINK_ROWS] = {
    {108, 25, 25}, {96, 30, 30}, {72, 30, 30}, {54, 30, 30},  {48, 30, 30},   {36, 30, 30},
    {24, 35, 35},  {18, 40, 40}, {12, 45, 45}, {11, 50, 50},  {9, 60, 60},    {6, 70, 70},
    {5, 80, 80},   {3, 90, 90},  {2, 100, 100}, {1, 130, 130}, {0, 150, 150}};
const wyn_led_blink_row kMode128[WYN_LED_BLINK_ROWS] = {
    {108, 25, 25}, {96, 30, 30},  {72, 30, 30},   {54, 30, 30},   {48, 30, 30},   {36, 30, 30},
    {24, 40, 40},  {18, 45, 45},  {12, 50, 50},   {11, 62, 62},   {9, 83, 83},    {6, 100, 100},
    {5, 125, 125}, {3, 150, 150}, {2, 163, 163},  {1, 250, 250},  {0, 350, 300}};

// ---- Lock --------------------------------------------------------------------------------------
// The time-out of the LED lock only reports: the wait goes on until the lock
// is had. False only where no wait is possible (above PASSIVE_LEVEL).
bool lock(wyn_led *led, const char *fn, int line)
{
    for (;;) {
        int r = OS_SYNC_LOCK(&led->lock, fn, line);
        if (r == OS_LOCK_HELD)
            return true;
        if (r != OS_LOCK_TIMEOUT)
            return false;
    }
}
void unlock(wyn_led *led) { OS_SYNC_UNLOCK(&led->lock); }
// A macro, so that the function name and line handed to the lock are those of the caller.
#define LED_LOCK(led) lock(led, __func__, __LINE__)

// ---- Setters -----------------------------------------------------------------------------------
int wyn_led_gpio_write(wyn_led *led, const wyn_led_pin &p, ULONG value)
{
    // An LED without a pin is reported as 12 and nothing is driven, so callers can set all three
    // LEDs without asking which exist.
    if (!p.present)
        return GPIO_ABSENT;
    WH_CALL_OR(led->hal, wh_gpio_set, 0, p.pin, value ? p.level1 : p.level0);
    return 0;
}

void wyn_led_set_link(wyn_led *led, ULONG value)
{
    wyn_hal *h = led->hal;
    if (led->flags & WYN_LED_F_SOFT)
        WH_CALL_VOID(h, wh_set_led_ctl_a, value);
    const wyn_led_pin &p = led->pins[0];
    if (led->shared[0]) {
        if (p.present && value == 1) {
            // The level is set before the pin becomes an output, so the pin does not briefly drive
            // an old level.
            WH_CALL_OR(h, wh_gpio_set, 0, p.pin, p.level1);
            WH_CALL_OR(h, wh_gpio_cfg_output, 0, p.pin, OUT_PLAIN);
        } else {
            // A shared pin goes dark as an input.
            WH_CALL_OR(h, wh_gpio_cfg_input, 0, p.pin);
        }
        return;
    }
    wyn_led_gpio_write(led, p, value);
}

void wyn_led_set_activity(wyn_led *led, ULONG value)
{
    if (led->flags & WYN_LED_F_SOFT)
        WH_CALL_VOID(led->hal, wh_set_led_ctl_b, value);
    wyn_led_gpio_write(led, led->pins[1], value);
}

void wyn_led_set_connection(wyn_led *led, ULONG value) { wyn_led_gpio_write(led, led->pins[2], value); }

void wyn_led_toggle(wyn_led *led, wyn_led_blinker &b)
{
    // The value is 0 or 1 and also indexes dur, where entry 0 is the off time and entry 1 the on
    // time. The setter behind the blinker decides which LED moves.
    b.value = 1 - b.value;
    b.set(led, b.value);
}

void wyn_led_blinker_set(wyn_led *led, wyn_led_blinker &b, ULONG value)
{
    b.value = value;
    b.set(led, value);
}

const wyn_led_state_rec &connected(const wyn_led *led) { return led->states[6]; }

bool stopped(const wyn_led *led) { return led->flags & WYN_LED_F_STOPPED; }

// The fast blink is started and stopped under the LED lock, where waiting
// for its callback (which takes that lock) is impossible: a stop only marks
// it, and a run that finds the mark clear ends the timer.
void fast_start(wyn_led *led, ULONG period)
{
    // Set before the timer starts, because a callback that finds the mark clear ends the timer.
    led->fast_on = 1;
    wyn_timer_set_period(&led->fast, period);
    wyn_timer_start(&led->fast);
}
void fast_stop(wyn_led *led) { led->fast_on = 0; }

// ---- Set-up ------------------------------------------------------------------------------------
void wyn_led_read_pin_config(wyn_led *led, const wyn_led_config &c)
{
    for (ULONG i = 0; i < WYN_LED_COUNT; ++i) {
        wyn_led_pin &p = led->pins[i];
        p = wyn_led_pin{};
        p.shared = c.shared[i];
        led->shared[i] = c.shared[i];
        // Pins from this list are not used with soft LED. The check against gpio_count also leaves
        // every LED absent when the count is 0.
        if (!c.soft_led && c.pin[i] < led->gpio_count) {
            p.present = 1;
            p.pin = c.pin[i];
            // level0 is what the pin drives for dark and level1 for lit, so an active-low LED gets
            // 1 and 0.
            p.level0 = c.act_hi[i] ? 0 : 1;
            p.level1 = c.act_hi[i] ? 1 : 0;
        }
    }
    for (ULONG i = 0; i < WYN_LED_COUNT; ++i) {
        USHORT w = c.func[i];
        // Bit 0 enables the word, bits 1 to 3 are the pin and bit 4 means active high. 0x15 gives
        // pin 2, lit at level 1. This pass runs second and so replaces a pin taken from the list
        // above.
        ULONG pin = (w >> 1) & 7;
        if ((w & 1) && pin < led->gpio_count) {
            wyn_led_pin &p = led->pins[i];
            p.present = 1;
            p.pin = static_cast<UCHAR>(pin);
            p.level0 = (w & 0x10) ? 0 : 1;
            p.level1 = (w & 0x10) ? 1 : 0;
        }
    }
}

bool any_pin(const wyn_led *led)
{
    for (const wyn_led_pin &p : led->pins)
        if (p.present)
            return true;
    return false;
}

void put_rec(wyn_led_state_rec &r, ULONG link, ULONG act, ULONG conn, ULONG off, ULONG on)
{
    r = wyn_led_state_rec{link, act, conn, off, on};
}

void wyn_led_setup_mode(wyn_led *led)
{
    const wyn_led_config &c = led->cfg;
    const bool func = led->flags & WYN_LED_F_FUNC;
    // Decides which LED each timer drives. With function words the heartbeat and the fast blink
    // get different LEDs; without them both drive the same one. Swap exchanges link and activity.
    if (c.swap) {
        led->hb.set = func ? wyn_led_set_activity : wyn_led_set_link;
        led->fb.set = wyn_led_set_link;
    } else {
        led->hb.set = func ? wyn_led_set_link : wyn_led_set_activity;
        led->fb.set = wyn_led_set_activity;
    }
    led->hb.value = led->fb.value = 0;
    led->table = kStandard;
    led->rows = WYN_LED_BLINK_ROWS;
    if (c.soft_led || any_pin(led))
        led->flags |= WYN_LED_F_FAST;
    else
        led->flags &= ~WYN_LED_F_FAST;
    led->scan_hold = led->idle_hold = led->conn_hold = 0;

    wyn_led_state_rec idle{}, scan{}, conn{};
    // Reads the last row of the table in force when it is called, so a mode that changes the table
    // must do so first. With the standard table the connected record gets 500 and 130.
    auto tail = [led](ULONG &off, ULONG &on) {
        off = led->table[led->rows - 1].off_ms;
        on = led->table[led->rows - 1].on_ms;
    };
    ULONG toff, ton;
    if (func) {
        ULONG off = (c.soft_led || c.wifi_led) ? 0 : 3000, on = (c.soft_led || c.wifi_led) ? 0 : 500;
        put_rec(idle, 1, 0, 0, off, on);
        scan = idle;
        tail(toff, ton);
        put_rec(conn, 1, 0, 1, toff, ton);
    } else if (!c.soft_led && !c.wifi_led && any_pin(led)) {
        // The mode is stored as a signed CHAR, so 128 is held as -128; the cast brings it back to
        // match its case.
        switch (static_cast<UCHAR>(led->mode)) {
        case 0:
            led->table = kMode0;
            put_rec(idle, 1, 1, 0, 200, 5000);
            scan = idle;
            put_rec(conn, 1, 1, 1, 0, 0);
            break;
        case 1:
            put_rec(idle, 0, 1, 0, 100, 1000);
            put_rec(scan, 0, 1, 0, 250, 100);
            tail(toff, ton);
            put_rec(conn, 1, 0, 1, toff, ton);
            // The scan display lasts at least 4 seconds here. Modes that leave the hold at 0 do
            // not show a scan through wyn_led_scan_start.
            led->scan_hold = 4000;
            break;
        case 2:
            put_rec(idle, 1, 0, 0, 0, 0);
            scan = idle;
            tail(toff, ton);
            put_rec(conn, 1, 0, 1, toff, ton);
            break;
        case 4:
            led->table = kMode4;
            put_rec(idle, 1, 1, 0, 4800, 200);
            scan = idle;
            put_rec(conn, 1, 1, 1, 0, 0);
            break;
        case 7:
            // Bits 0 and 3 give fixed link and activity levels for all states set here: 9 lights
            // both, 1 just the link.
            put_rec(idle, c.override_word & 1, (c.override_word >> 3) & 1, 0, 0, 0);
            scan = conn = idle;
            led->fb.set = wyn_led_set_connection;
            led->flags |= WYN_LED_F_CHIP_STATE;
            led->flags &= ~WYN_LED_F_FAST;
            // Without a table the rate lookup has no rows to walk and returns the connected
            // record's durations, which are 0 in this mode.
            led->table = nullptr;
            led->rows = 0;
            break;
        case 8:
        case 9: {
            led->table = kMode8;
            put_rec(idle, 0, 0, 0, 0, 0);
            put_rec(scan, 0, 1, 0, 500, 500);
            put_rec(conn, 1, 0, 1, 1, 400);
            // Fewer than 12 channels shorten the holds from 4 and 6 seconds to 3 and 5.
            const bool few = led->sc && led->sc->sc_num_2g_chans + led->sc->sc_num_5g_chans < 12;
            led->idle_hold = few ? 3000 : 4000;
            led->conn_hold = few ? 5000 : 6000;
            led->scan_hold = led->idle_hold;
            led->skip_last = 1;
            led->state_hold = 1;
            led->flags |= WYN_LED_F_CONNECTED;
            break;
        }
        case 128:
            led->table = kMode128;
            put_rec(idle, 1, 1, 0, 4800, 200);
            scan = idle;
            put_rec(conn, 1, 0, 1, 0, 0);
            break;
        default:
            put_rec(idle, 1, 1, 0, 200, 5000);
            scan = idle;
            tail(toff, ton);
            put_rec(conn, 1, 0, 1, toff, ton);
            break;
        }
    } else if (c.soft_led) {
        put_rec(idle, c.link_default_on ? 1 : 0, 0, 0, 0, 0);
        scan = idle;
        tail(toff, ton);
        put_rec(conn, 1, 0, 1, toff, ton);
        // The levels follow the LEDs that swap exchanged for the timers. The scan record was
        // copied before the exchange and must be copied again.
        if (c.swap) {
            std::swap(idle.link, idle.activity);
            std::swap(conn.link, conn.activity);
            scan = idle;
        }
    } else if (c.wifi_led) {
        put_rec(idle, 1, 1, 0, 0, 0);
        scan = idle;
        put_rec(conn, 1, 1, 1, 0, 0);
    } else {
        put_rec(idle, 1, 1, 0, 0, 0);
        scan = idle;
        tail(toff, ton);
        put_rec(conn, 1, 0, 1, toff, ton);
    }
    // State 0 is not filled here and stays all zero from attach, so it means dark. State 7 belongs
    // to the custom patterns.
    for (ULONG s : {1u, 2u, 4u, 5u})
        led->states[s] = idle;
    led->states[3] = scan;
    led->states[6] = conn;
}

// Pins at start, only while stopped.
void wyn_led_setup_pins(wyn_led *led)
{
    // The caller must still have the stopped flag set, or the pins are left alone.
    if (!stopped(led))
        return;
    wyn_hal *h = led->hal;
    if ((led->flags & (WYN_LED_F_SOFT | WYN_LED_F_CHIP_STATE)) || led->mode == 3) {
        WH_CALL_OR(h, wh_gpio_cfg_output, 0, CHIP_LED_PIN_A, OUT_LED_A);
        WH_CALL_OR(h, wh_gpio_cfg_output, 0, CHIP_LED_PIN_B, OUT_LED_B);
    }
    if (!(led->flags & WYN_LED_F_PINS))
        return;
    // Dark levels are written before the pins are made outputs, so none lights up on the change.
    // Shared pins are skipped below: the link setter makes its shared pin an output when it is
    // lit.
    wyn_led_set_link(led, 0);
    wyn_led_set_activity(led, 0);
    wyn_led_set_connection(led, 0);
    for (const wyn_led_pin &p : led->pins)
        if (p.present && !p.shared)
            WH_CALL_OR(h, wh_gpio_cfg_output, 0, p.pin, OUT_PLAIN);
}

bool pin_used(const wyn_led *led, ULONG pin)
{
    for (const wyn_led_pin &p : led->pins)
        if (p.present && p.pin == pin)
            return true;
    return false;
}

void wyn_led_release_chip_pins(wyn_led *led)
{
    if (!stopped(led) || !led->hal)
        return;
    // Pins 14 and 15 go back to inputs unless the configuration gave one of them to an LED.
    for (ULONG pin : {CHIP_LED_PIN_A, CHIP_LED_PIN_B})
        if (!pin_used(led, pin))
            WH_CALL_OR(led->hal, wh_gpio_cfg_input, 0, pin);
}

// ---- Blink rate --------------------------------------------------------------------------------
// With skip-last-row the walk never reaches the last row: the row before it
// is taken when no faster row matched, so the row with threshold 1 is the
// slowest these modes blink.
BOOLEAN rate_from(const wyn_led *led, LONG count, bool use_default_when_idle, ULONG *on, ULONG *off)
{
    *on = connected(led).on_ms;
    *off = connected(led).off_ms;
    // A count of up to 20 bytes is treated as idle when the caller allows it, and then the
    // connected record's durations stand.
    if (count > IDLE_BYTES || !use_default_when_idle) {
        // One level is 16384 bytes. A count of 700000 gives level 42, so the standard table passes
        // over 48 and takes the row with threshold 36.
        const LONG level = count >> 14;
        for (ULONG i = 0; i < led->rows && led->table; ++i) {
            const wyn_led_blink_row &r = led->table[i];
            if ((led->skip_last && i + 2 == led->rows) || static_cast<LONG>(r.threshold) <= level) {
                *on = r.on_ms;
                *off = r.off_ms;
                break;
            }
        }
    }
    // A blink needs both times; with either at 0 the caller does not start one.
    return *on && *off ? TRUE : FALSE;
}

BOOLEAN wyn_led_blink_rate(wyn_led *led, bool use_default_when_idle, bool reset)
{
    // The exchange reads and clears in one step, so bytes added at that moment are not lost. The
    // compare-exchange with two zeros is just an atomic read.
    LONG count = reset ? InterlockedExchange(&led->bytes, 0) : InterlockedCompareExchange(&led->bytes, 0, 0);
    ULONG on, off;
    BOOLEAN both = rate_from(led, count, use_default_when_idle, &on, &off);
    led->dur[1] = on;
    led->dur[0] = off;
    return both;
}

// ---- State change ------------------------------------------------------------------------------
void wyn_led_set_state_locked(wyn_led *led, ULONG next)
{
    const ULONGLONG now = OS_GET_UPTIME_MS();
    if (stopped(led))
        return;
    // Noted before the early returns below, so a request held back by a scan or a custom pattern
    // can still be restored. States 3 and 7 are temporary and are not noted.
    if (next != 7 && next != 3)
        led->last_req = next;
    if (led->custom_active) {
        led->dur[0] = led->states[7].off_ms;
        led->dur[1] = led->states[7].on_ms;
        // A custom pattern keeps the LEDs until it is switched off; other requests leave no more
        // than last_req behind.
        if (led->state == 7 && next != 7)
            return;
    } else if (led->state == 3 && next != 6 && now - led->scan_start < led->scan_hold) {
        // The scan indication runs out first.
        led->saved = next;
        // The heartbeat enters the saved state once the hold has run out. In mode 1, a request for
        // state 1 that comes 1500 ms into a scan waits another 2500 ms. State 6 is let through at
        // once.
        return;
    }
    // In these modes the length of the next scan display depends on the state entered before it:
    // connected uses one hold, idle the other.
    if (led->state_hold) {
        if (next == 6)
            led->scan_hold = led->conn_hold;
        else if (next == 1 || next == 2)
            led->scan_hold = led->idle_hold;
    }
    const bool changed = next != led->state;
    led->state = next;
    if (led->flags & WYN_LED_F_CHIP_STATE) {
        // State 7 shows as the chip's "off" value, which is also what the
        // family tables that know state 7 give it.
        if (!led->disable_chip)
            WH_CALL_VOID(led->hal, wh_set_led_state, next <= CHIP_STATE_MAX ? next : 0);
        // With chip display alone there is no pin to drive, so the chip has been told all there
        // is.
        if (!(led->flags & WYN_LED_F_PINS))
            return;
    }
    if (next != 6) {
        // A repeated request changes nothing, so it does not restart a blink or the scan hold.
        if (!changed || next >= WYN_LED_STATES)
            return;
        fast_stop(led);
        const wyn_led_state_rec &r = led->states[next];
        // An LED that the heartbeat will blink in this state is left as it is; writing its level
        // here would disturb the rhythm.
        if (!(led->hb.set == wyn_led_set_link && r.on_ms))
            wyn_led_set_link(led, r.link);
        if (!(led->hb.set == wyn_led_set_activity && r.on_ms))
            wyn_led_set_activity(led, r.activity);
        wyn_led_set_connection(led, r.connection);
        led->dur[0] = r.off_ms;
        led->dur[1] = r.on_ms;
        if (next == 3)
            led->scan_start = now;
        return;
    }
    if (changed) {
        led->last_toggle = 0;
        InterlockedExchange(&led->bytes, 0);
    }
    // A repeated request for state 6 ends here while the fast blink runs, so it neither resets the
    // levels nor toggles out of turn.
    if (!led->has_fast || led->custom_active || led->fast_on)
        return;
    const wyn_led_state_rec &c = connected(led);
    wyn_led_set_link(led, c.link);
    wyn_led_set_activity(led, c.activity);
    wyn_led_set_connection(led, c.connection);
    // In mode 9 the band picks the LED: above 3000 MHz activity blinks and link is dark, below it
    // the other way round.
    if (led->mode == 9) {
        if (led->sc && led->sc->sc_curchan.freq > 3000) {
            led->fb.set = wyn_led_set_activity;
            wyn_led_set_link(led, 0);
        } else {
            led->fb.set = wyn_led_set_link;
            wyn_led_set_activity(led, 0);
        }
    }
    // On entry the byte count has just been cleared and counts as idle, so blinking starts at the
    // connected record's own durations, and only if both are set.
    if (wyn_led_blink_rate(led, true, false)) {
        wyn_led_toggle(led, led->fb);
        fast_start(led, led->dur[c.activity ? 1 : 0]);
    }
}

void wyn_led_custom_tick(wyn_led *led)
{
    for (wyn_led_custom_rec &c : led->custom) {
        // Durations are counted in heartbeats, rounded down; one shorter than a heartbeat becomes
        // 0.
        const ULONG on = c.on_ms / WYN_LED_HEARTBEAT_MS, off = c.off_ms / WYN_LED_HEARTBEAT_MS;
        const ULONG delay = c.delay_ms / WYN_LED_HEARTBEAT_MS;
        // A pattern without any duration is skipped, which also keeps the remainder below from
        // dividing by zero.
        if (on + off == 0 || led->custom_ticks < delay)
            continue;
        // Unsigned on purpose of the test that follows: a position below the delay wraps to a huge
        // number and shows as off. With on 3, off 2 and delay 2, ticks 2 to 4 are lit, 5 and 6
        // dark, and 7 is lit again.
        const ULONG phase = led->custom_ticks % (on + off) - delay;
        c.set(led, phase < on ? 1 : 0);
    }
    led->custom_ticks++;
}

// ---- Timers ------------------------------------------------------------------------------------
int wyn_led_heartbeat(PVOID arg)
{
    auto *led = static_cast<wyn_led *>(arg);
    if (!LED_LOCK(led))
        return 0;
    const ULONGLONG now = OS_GET_UPTIME_MS();
    if (led->state == 6) {
        // Clearing the count at each evaluation makes it the traffic of roughly the last 400 ms.
        // The fast timer picks up the new durations at its next run.
        if ((led->flags & WYN_LED_F_FAST) && now - led->last_eval >= EVAL_MS) {
            led->last_eval = now;
            wyn_led_blink_rate(led, true, true);
        }
    } else if (led->dur[led->hb.value ? 1 : 0]) {
        // Ends a scan display whose hold has run out. This may change the durations, so the test
        // below reads them again.
        if (led->state == 3 && now - led->scan_start >= led->scan_hold)
            wyn_led_set_state_locked(led, led->saved);
        if (now - led->last_toggle >= led->dur[led->hb.value ? 1 : 0]) {
            if (led->custom_active) {
                wyn_led_custom_tick(led);
            } else {
                wyn_led_toggle(led, led->hb);
                // In mode 9 the link LED gets the opposite of the heartbeat value, so it
                // alternates with the LED the heartbeat drives.
                if (led->mode == 9)
                    wyn_led_set_link(led, led->hb.value == 0 ? 1 : 0);
                // When state 2 has no on time and the hold is over, the LED is put dark again
                // after the toggle; only the pin is changed, not the blinker's value.
                if (led->states[2].on_ms == 0 && now - led->scan_start >= led->scan_hold) {
                    led->hb.set(led, 0);
                    if (led->mode == 9)
                        wyn_led_set_link(led, 0);
                }
            }
            led->last_toggle = now;
        }
    }
    unlock(led);
    return 0;
}

int wyn_led_fast_blinking(PVOID arg)
{
    auto *led = static_cast<wyn_led *>(arg);
    if (!LED_LOCK(led))
        return 1;
    int rc = 0;
    wyn_led_blinker &b = led->fb;
    // A return of 1 ends the timer. This is how a stop takes effect that was made under the lock.
    if (!led->fast_on) {
        rc = 1;
    } else if (led->dur[b.value ? 1 : 0]) {
        // If the coming phase is shorter than 10 ms, the value flips without touching the LED.
        // With on 400 and off 1, the dark phase is skipped and the LET stays lit.
        if (led->dur[b.value ? 0 : 1] < 10)
            b.value = 1 - b.value;
        else
            wyn_led_toggle(led, b);
        wyn_timer_set_period(&led->fast, led->dur[b.value ? 1 : 0]);
    } else {
        // A phase of 0 means no blinking: the LED takes the connected level and the timer ends
        // until a state change or traffic starts it again.
        wyn_led_blinker_set(led, b, connected(led).activity);
        led->fast_on = 0;
        rc = 1;
    }
    unlock(led);
    return rc;
}

} // namespace

// ---- Attach and control ------------------------------------------------------------------------
int wyn_led_attach(wyn_softc *sc, PVOID osdev, wyn_hal *hal, wyn_led **out, const wyn_reg_parm *rp,
                   int chip_led_allowed)
{
    if (!out)
        return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    auto *led = static_cast<wyn_led *>(OS_MEM_ALLOC(osdev, sizeof(wyn_led), 16));
    if (!led)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(led), 0, sizeof *led);
    led->osdev = osdev;
    led->sc = sc;
    led->hal = hal;
    // Defaults with all LEDs lit and no blinking. Mode set-up replaces record 6; record 7 stays
    // until blink parameters are set.
    put_rec(led->states[6], 1, 1, 1, 0, 0);
    put_rec(led->states[7], 1, 1, 1, 0, 0);
    led->flags = WYN_LED_F_STOPPED;
    led->custom[0].set = wyn_led_set_link;
    led->custom[1].set = wyn_led_set_activity;
    led->custom[2].set = wyn_led_set_connection;
    if (rp)
        led->cfg = rp->led;
    // Without a hardware layer the count is 0, so no configured pin is accepted.
    led->gpio_count = hal ? hal_cap_value(sc, 36) : 0;
    wyn_led_read_pin_config(led, led->cfg);
    for (USHORT f : led->cfg.func)
        if (f & 1)
            led->flags |= WYN_LED_F_FUNC;
    if (any_pin(led))
        led->flags |= WYN_LED_F_PINS;
    if (led->cfg.soft_led)
        led->flags |= WYN_LED_F_SOFT;
    led->mode = static_cast<CHAR>(led->cfg.mode);
    led->disable_chip = static_cast<CHAR>(led->cfg.disable_chip_state);
    if (led->pins[0].present)
        led->shared[0] = led->cfg.shared[0];
    // The chip's own state display is used only when neither soft LED nor a pin is configured.
    if (!led->cfg.soft_led && !any_pin(led) && chip_led_allowed)
        led->flags |= WYN_LED_F_CHIP_STATE;
    // Must follow the pin and flag set-up, which it reads, and precede the timers, since it
    // decides whether a fast timer is wanted.
    wyn_led_setup_mode(led);
    OS_SYNC_INIT(&led->lock);
    // Chip display alone needs no timers. If a timer cannot be made, attach still succeeds and the
    // has_ flag stays 0, which the users of that timer test.
    if (led->cfg.soft_led || any_pin(led)) {
        auto *osb = static_cast<wyn_hw_os_block *>(osdev);
        led->has_heartbeat = wyn_timer_init(osb, &led->heartbeat, WYN_LED_HEARTBEAT_MS, wyn_led_heartbeat, led) ? 1 : 0;
        if (led->flags & WYN_LED_F_FAST)
            led->has_fast = wyn_timer_init(osb, &led->fast, 0, wyn_led_fast_blinking, led) ? 1 : 0;
    }
    *out = led;
    return 0;
}

void wyn_led_detach(wyn_led *led)
{
    if (!led)
        return;
    // Cancels both timers and waits for running callbacks, which use this structure, before
    // anything is freed.
    wyn_led_halt_control(led);
    if (led->has_heartbeat)
        wyn_timer_free(&led->heartbeat);
    if (led->has_fast)
        wyn_timer_free(&led->fast);
    OS_MEM_FREE(led);
}

void wyn_led_start_control(wyn_led *led, int set_idle)
{
    if (!led || !LED_LOCK(led))
        return;
    led->flags &= ~WYN_LED_F_SUSPENDED;
    // Both pin steps act only while the stopped flag is set, so they come before it is cleared.
    // Releasing goes first, because the set-up may claim pins 14 and 15 again as LED outputs.
    wyn_led_release_chip_pins(led);
    wyn_led_setup_pins(led);
    if (set_idle) {
        led->flags &= ~WYN_LED_F_STOPPED;
        wyn_led_set_state_locked(led, 1);
    }
    if (led->has_heartbeat && !wyn_timer_is_active(&led->heartbeat))
        wyn_timer_start(&led->heartbeat);
    unlock(led);
}

void wyn_led_halt_control(wyn_led *led)
{
    if (!led)
        return;
    // The flags are changed even if the lock could not be had; the result is kept so that only a
    // held lock is released.
    const bool held = LED_LOCK(led);
    led->flags |= WYN_LED_F_STOPPED;
    fast_stop(led);
    if (held)
        unlock(led);
    // Outside the lock: a cancel waits for a running callback, which takes it.
    if (led->has_heartbeat)
        wyn_timer_cancel(&led->heartbeat, 1);
    if (led->has_fast)
        wyn_timer_cancel(&led->fast, 1);
}

void wyn_led_suspend(wyn_softc *sc)
{
    wyn_led *led = sc ? sc->sc_led : nullptr;
    if (!led)
        return;
    if (LED_LOCK(led)) {
        // The suspended flag makes enable and disable do nothing until wyn_led_start_control
        // clears it.
        led->flags |= WYN_LED_F_SUSPENDED | WYN_LED_F_STOPPED;
        unlock(led);
    }
    wyn_led_halt_control(led);
}

void wyn_led_disable(wyn_led *led)
{
    if (!led || !LED_LOCK(led))
        return;
    if (!(led->flags & WYN_LED_F_SUSPENDED) && !stopped(led)) {
        // Kept for wyn_led_enable. During a scan the saved value already holds the state to return
        // to, so it is not overwritten with 3.
        if (led->state != 3)
            led->saved = led->state;
        // Goes dark through state 0 first, because a state request is dropped once the stopped
        // flag is set.
        if (!led->custom_active)
            wyn_led_set_state_locked(led, 0);
        led->flags |= WYN_LED_F_STOPPED;
        if (led->flags & WYN_LED_F_PINS) {
            for (ULONG i = 0; i < 2; ++i)
                if (led->pins[i].present)
                    WH_CALL_OR(led->hal, wh_gpio_cfg_input, 0, led->pins[i].pin);
        }
        // Placed after the stopped flag, without which the release does nothing.
        if (!led->custom_active)
            wyn_led_release_chip_pins(led);
    }
    unlock(led);
}

void wyn_led_enable(wyn_led *led)
{
    if (!led || !LED_LOCK(led))
        return;
    if (!(led->flags & WYN_LED_F_SUSPENDED) && stopped(led)) {
        // The pins are set up while still stopped, then the flag is cleared, and only then is the
        // saved state accepted.
        wyn_led_setup_pins(led);
        led->flags &= ~WYN_LED_F_STOPPED;
        wyn_led_set_state_locked(led, led->saved);
    }
    unlock(led);
}

void wyn_led_set_state(wyn_led *led, int state)
{
    if (!led || state < 0 || static_cast<ULONG>(state) >= WYN_LED_STATES || !LED_LOCK(led))
        return;
    wyn_led_set_state_locked(led, static_cast<ULONG>(state));
    unlock(led);
}

void wyn_led_update_state(wyn_led *led, int connected_now)
{
    if (led && (led->flags & WYN_LED_F_CONNECTED))
        wyn_led_set_state(led, connected_now ? 6 : 1);
}

void wyn_led_vap_up(wyn_led *led, ULONG flag)
{
    // Modes with the connected flag, 8 and 9, ignore a zero flag here and enter state 6 through
    // wyn_led_update_state instead.
    if (led && !(flag == 0 && (led->flags & WYN_LED_F_CONNECTED)))
        wyn_led_set_state(led, 6);
}

void wyn_led_scan_start(wyn_led *led)
{
    if (!led || !LED_LOCK(led))
        return;
    if (!(led->flags & WYN_LED_F_SUSPENDED) && !led->custom_active && !stopped(led) && led->scan_hold) {
        led->saved = led->state;
        wyn_led_set_state_locked(led, 3);
    }
    unlock(led);
}

void wyn_led_scan_end(wyn_led *led)
{
    if (!led || !LED_LOCK(led))
        return;
    // Handles displays without a hold; with one, the heartbeat ends the scan. A saved state 1
    // comes back as 2.
    if (!(led->flags & WYN_LED_F_SUSPENDED) && !stopped(led) && led->state == 3 && led->scan_hold == 0)
        wyn_led_set_state_locked(led, led->saved == 1 ? 2 : led->saved);
    unlock(led);
}

void wyn_led_report_data_flow(wyn_led *led, ULONG length)
{
    if (!led || !LED_LOCK(led))
        return;
    // Bytes count only while connected and outside a channel scan, so scan traffic does not speed
    // up the blink.
    if (!(led->flags & WYN_LED_F_SUSPENDED) && led->state == 6 && !(led->sc && (led->sc->sc_flags & WYN_F_SCANNING))) {
        InterlockedExchangeAdd(&led->bytes, static_cast<LONG>(length));
        // Traffic restarts a fast blink that has ended. Idle defaults are not allowed here, so
        // even a few bytes take their rate from the table.
        if ((led->flags & WYN_LED_F_FAST) && led->has_fast && !led->fast_on && wyn_led_blink_rate(led, false, false)) {
            wyn_led_toggle(led, led->fb);
            // Read after the toggle, so the new level lasts for its own duration.
            fast_start(led, led->dur[led->fb.value ? 1 : 0]);
        }
    }
    unlock(led);
}

void wyn_led_report_data_flow(wyn_softc *sc, ULONG length)
{
    if (sc)
        wyn_led_report_data_flow(sc->sc_led, length);
}

int wyn_led_gpio_set(wyn_led *led, int on)
{
    if (!led)
        return 0;
    // Mode 3 also makes a later pin set-up route pins 14 and 15 to the chip's LED outputs.
    led->mode = on ? 3 : 0;
    const ULONG pin = led->pins[0].pin;
    if (on)
        WH_CALL_OR(led->hal, wh_gpio_cfg_output, 0, pin, OUT_LED_A);
    else
        WH_CALL_OR(led->hal, wh_gpio_cfg_mux_input, 0, pin, OUT_LED_A);
    return led->mode;
}

void wyn_led_set_blink_params(wyn_led *led, ULONG index, ULONG enable, USHORT on_ms, USHORT off_ms,
                              USHORT delay_ms)
{
    if (!led || !(led->flags & WYN_LED_F_PINS) || !LED_LOCK(led))
        return;
    if (index < WYN_LED_COUNT) {
        // One flag serves all LEDs, so disabling any valid index ends the custom display for every
        // one of them.
        led->custom_active = enable ? 1 : 0;
        wyn_led_custom_rec &c = led->custom[index];
        // The 16-bit values are sign-extended: 40000 is stored as 4294941760, and reading it back
        // returns the low 16 bits, 40000 again.
        c.on_ms = static_cast<ULONG>(static_cast<LONG>(static_cast<SHORT>(on_ms)));
        c.off_ms = static_cast<ULONG>(static_cast<LONG>(static_cast<SHORT>(off_ms)));
        c.delay_ms = static_cast<ULONG>(static_cast<LONG>(static_cast<SHORT>(delay_ms)));
        // Both durations equal one heartbeat, so the toggle test passes at each beat and the
        // pattern advances tick by tick.
        led->states[7].on_ms = led->states[7].off_ms = WYN_LED_HEARTBEAT_MS;
    } else {
        led->custom_active = 0;
    }
    if (led->custom_active) {
        led->custom_ticks = 0;
        wyn_led_set_state_locked(led, 7);
    } else {
        // Works because custom_active is already 0; otherwise the request would be refused while
        // state 7 is shown.
        wyn_led_set_state_locked(led, led->last_req);
    }
    // Record 7 has zero durations until a valid index has been set once, so an earlier call with
    // an index out of range puts the heartbeat's LED dark.
    if (led->states[7].on_ms == 0)
        led->hb.set(led, 0);
    else if (led->states[7].off_ms == 0)
        led->hb.set(led, 1);
    unlock(led);
}

BOOLEAN wyn_led_get_blink_params(wyn_led *led, ULONG index, ULONG *enable, USHORT *on_ms, USHORT *off_ms,
                                 USHORT *delay_ms)
{
    if (!led || index >= WYN_LED_COUNT)
        return FALSE;
    const wyn_led_custom_rec &c = led->custom[index];
    if (enable)
        *enable = led->custom_active;
    if (on_ms)
        *on_ms = static_cast<USHORT>(c.on_ms);
    if (off_ms)
        *off_ms = static_cast<USHORT>(c.off_ms);
    if (delay_ms)
        *delay_ms = static_cast<USHORT>(c.delay_ms);
    return TRUE;
}

void wyn_led_reconfig(wyn_softc *sc)
{
    wyn_led *led = sc ? sc->sc_led : nullptr;
    if (!led || !LED_LOCK(led))
        return;
    // Only mode and swap are taken over; the pins stay as read at attach. The LEDs are not redrawn
    // here, so new levels show with a later state change or blink.
    led->cfg.mode = sc->sc_reg_parm.led.mode;
    led->cfg.swap = sc->sc_reg_parm.led.swap;
    led->flags |= WYN_LED_F_PINS;
    led->mode = static_cast<CHAR>(led->cfg.mode);
    wyn_led_setup_mode(led);
    unlock(led);
}

BOOLEAN wyn_led_blink_rate_of(const wyn_led *led, LONG count, BOOLEAN use_default_when_idle, ULONG *on_ms,
                              ULONG *off_ms)
{
    // Computes a rate for a given count without touching the counter, the durations in use or the
    // lock.
    return rate_from(led, count, use_default_when_idle != FALSE, on_ms, off_ms);
}
