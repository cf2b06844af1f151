// Fuzz target: what the chip reports to a connected station through the
// whole driver on the simulated adapter: interrupt causes that the
// adapter's poll reads over WMI and the deferred handler acts on (receive,
// transmit, beacon timers, generic timers, MIB overflow, GPIO, fatal
// resets), the radio switch's GPIO level, PHY errors that the noise
// immunity counts, transmit queues that do not drain and receive DMA that
// does not stop (the hang checks), noise-floor readings and the busy
// counters, while the clock moves and the access point beacons or falls
// silent. The input is a run of records:
//   0 [bits be32]                  causes as the hardware layer's status bits
//   1 [register][bits be32]        causes in one cause or status register
//   2 [ms be16]                    the clock moves (at most 4 s in all)
//   3 [pin][level]                 a GPIO input level
//   4 [ofdm be16][cck be16]        PHY errors per second
//   5 [queue][frames][hold]        a transmit queue's waiting frames
//   6 [flags]                      receive DMA (bit 0) or abort (bit 1) stuck
//   7 [chain][dbm]                 a chain's noise floor
//   8 [four loads]                 the busy counters' shares of the cycles
//   9 [ms be16]                    the access point beacons that long
// Before the input ends every condition is taken back, frames and events
// are handled, and a station the input disconnected is joined again.
#include <cstddef>
#include <cstdint>
#include "lmac/wyn_dev.h"
#include "platform/control_config.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"

namespace {

constexpr ULONG kRegisters[7] = {0x4038, 0x4028, 0x80, 0x8c, 0x98, 0x84, 0x88};
constexpr ULONG kQueues = 10;
constexpr ULONG kPins = 16;


struct chip_intr_env {
    fuzz_air_env air;

    bool open()
    {
        // The adapter polls the chip's interrupt status on its timer, whose
        // period the registry sets (none by default).
        plat_config_set_int("watchdogPollingInterval", 20);
        return air.up(true);
    }

    // Every condition the input set taken back.
    void restore()
    {
        sim_chip *chip = air.s.chip;
        sim_chip_set_phy_noise(chip, 0, 0);
        for (ULONG q = 0; q < kQueues; ++q) {
            sim_chip_hold_tx_queue(chip, q, SIM_TXQ_FREE);
            sim_chip_set_tx_pending(chip, q, 0);
        }
        sim_chip_set_rx_stuck(chip, false, false);
        sim_chip_set_cycle_load(chip, 0, 0, 0, 0);
        // Every input low, as at power-on.
        for (ULONG pin = 0; pin < kPins; ++pin)
            sim_chip_set_gpio_input(chip, pin, 0);
    }

    void settle()
    {
        wyn_road_session *s = &air.s;
        wyn_road_quiet(s);
        wyn_road_collect(s);
    }

    void end_input()
    {
        restore();
        settle();
        if (!air.joined()) {
            wyn_road_join(&air.s);
            wyn_road_beacons(&air.s, false);
            settle();
        }
    }

    void close()
    {
        if (air.s.chip)
            restore();
        air.down();
        plat_config_clear();
    }
};

// Causes the interrupt decode counted, over every run.
ULONG g_counted;

ULONG counted_causes(wyn_road_session *s)
{
    if (!s->adapter || !s->adapter->HwDevice || !s->adapter->HwDevice->sc_dev)
        return 0;
    const wyn_intr_stats &st = s->adapter->HwDevice->sc_dev->sc_intr_stats;
    return st.fatal + st.beacon_miss + st.rx_overrun + st.rx_eol + st.tx_underrun + st.bit29 + st.bit28 + st.mib;
}

} // namespace

ULONG wyn_fuzz_chip_intr_counted() { return g_counted; }

int wyn_fuzz_chip_intr(const uint8_t *data, size_t size)
{
    chip_intr_env local;
    chip_intr_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    wyn_road_session *s = &env->air.s;
    sim_chip *chip = s->chip;
    // The adapter's poll and the hang checks run on the clock: an input's
    // clock moves are kept to a few seconds so that it runs in a few real ones.
    fuzz_clock_budget clock{4000};
    const ULONG before = counted_causes(s);
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 64; ++records) {
        switch (in.u8() % 10) {
        case 0:
            sim_chip_raise_intr(chip, in.be32());
            break;
        case 1: {
            const ULONG reg = kRegisters[in.u8() % 7];
            sim_chip_raise(chip, reg, in.be32());
            break;
        }
        case 2:
            clock.wait(in.be16() % 1000);
            break;
        case 3: {
            const ULONG pin = in.u8() % kPins;
            sim_chip_set_gpio_input(chip, pin, in.flag());
            break;
        }
        case 4: {
            const ULONG ofdm = in.be16();
            const ULONG cck = in.be16();
            sim_chip_set_phy_noise(chip, ofdm, cck);
            break;
        }
        case 5: {
            const ULONG q = in.u8() % kQueues;
            const ULONG frames = in.u8() % 8;
            const int hold = in.u8() % 3;
            sim_chip_set_tx_pending(chip, q, frames);
            sim_chip_hold_tx_queue(chip, q, hold);
            break;
        }
        case 6: {
            const UCHAR f = in.u8();
            sim_chip_set_rx_stuck(chip, f & 1, f & 2);
            break;
        }
        case 7: {
            const ULONG chain = in.u8() % 6;
            sim_chip_set_noise_floor(chip, chain, -128 + in.u8() % 100);
            break;
        }
        case 8: {
            const ULONG a = in.u8() % 101, b = in.u8() % 101, c = in.u8() % 101, d = in.u8() % 101;
            sim_chip_set_cycle_load(chip, a, b, c, d);
            break;
        }
        default: {
            const USHORT ms = in.be16() % 500;
            wyn_road_beacons(s, true);
            clock.wait(ms);
            wyn_road_beacons(s, false);
            break;
        }
        }
        wyn_road_collect(s);
    }
    env->settle();
    const ULONG after = counted_causes(s);
    if (after > before)
        g_counted += after - before;
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_chip_intr(d, n); }
#endif
