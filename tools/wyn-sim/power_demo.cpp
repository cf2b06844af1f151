// wyn-sim: the lower MAC's power states on the simulated adapter: awake,
// network sleep, full sleep and back, then radio off and on. Each step
// prints the WMI commands it made (register access left out), the state the
// firmware holds from WMI 36 and the simulated chip's own power status.
#include <cstdio>
#include <string>
#include <vector>
#include "lmac/wyn_dev.h"
#include "sim/sim_chip.h"
#include "sim/sim_target_chan.h"
#include "tools/wyn-sim/sim_adapter.h"
#include "tools/wyn-sim/wmi_log_print.h"

namespace {

// Names only the commands of interest for power changes and returns null for any other id.
const char *power_wmi_name(USHORT id)
{
    switch (id) {
    case 3: return "mask interrupts";
    case 4: return "unmask interrupts";
    case 7: return "abort queues";
    case 9: return "stop receive DMA";
    case 12: return "drain queues";
    case 13: return "start receive";
    case 14: return "stop receive";
    case 16: return "set mode";
    case 36: return "power state";
    default: return nullptr;
    }
}

// mark is the length of the log before the step, so only the commands logged since then are
// considered.
void print_power_wmi(sim_htc_target *t, size_t mark) { wyn_sim_print_wmi(t, mark, power_wmi_name); }

// The same numbers serve the lower MAC's state, the firmware's and the expected values below. Note
// that full sleep is 1 and network sleep 2.
const char *state_name(ULONG s) { return s == 0 ? "awake" : s == 1 ? "full sleep" : s == 2 ? "network sleep" : "?"; }

const char *chip_status_name(sim_chip *chip)
{
    static const char *const names[4] = {"?", "shut down", "awake", "asleep"};
    // The mask keeps the index within the four names, whatever the register holds.
    return names[sim_chip_read(chip, 0x7044) & 3];
}

} // namespace

// Returns true only if every step reached its expected state and the firmware refused nothing. The
// early return comes before anything is attached or changed, so it has nothing to undo.
bool show_power_states(wyn_sim_adapter &a, sim_chip *chip)
{
    wyn_softc *sc = a.hw->sc_dev;
    const wyn_dev_ops *ops = a.hw->sc_ops;
    if (!sc || !ops)
        return false;
    sim_target_chan *tc = sim_target_chan_attach(a.target, chip);
    // The device as it is once opened with the radio on, the target's
    // interrupts masked around full sleep.
    const ULONG saved_flags = sc->sc_flags, saved_flags3 = sc->sc_flags3;
    const int saved_state = ops->pwrsave_get_state(sc);
    sc->sc_flags = (sc->sc_flags & ~WYN_F_INVALID) | WYN_F_RADIO_ON;
    sc->sc_flags3 |= WYN_F3_PS_WMI_INTR;

    bool ok = true;
    // Runs one transition and reports it. The call must return 0, and both the lower MAC and the
    // firmware must hold the expected state; the chip's own status is only printed. A failure is
    // remembered in ok, but the later steps still run.
    auto step = [&](const char *what, int expect, auto fn) {
        // Must be taken before fn(), or the step's own commands would be missed.
        const size_t mark = sim_htc_wmi_log(a.target).size();
        const int r = fn();
        const int state = ops->pwrsave_get_state(sc);
        std::printf("  %s: %s, lower MAC %s, firmware told %s, chip %s\n", what, r == 0 ? "done" : "FAILED",
                    state_name(static_cast<ULONG>(state)), state_name(sim_htc_power_state(a.target)),
                    chip_status_name(chip));
        print_power_wmi(a.target, mark);
        ok = ok && r == 0 && state == expect && sim_htc_power_state(a.target) == expect;
    };
    std::printf("power states (the target's interrupts masked in full sleep):\n");
    step("awake (slot 90)", 0, [&] { return ops->pwrsave_awake(sc); });
    step("network sleep (slot 91)", 2, [&] { return ops->pwrsave_netsleep(sc); });
    step("awake (slot 90)", 0, [&] { return ops->pwrsave_awake(sc); });
    step("full sleep (slot 92)", 1, [&] { return ops->pwrsave_fullsleep(sc); });
    step("awake (slot 90)", 0, [&] { return ops->pwrsave_awake(sc); });
    // Put back before the radio steps, which therefore run with the device's own setting of this
    // flag.
    sc->sc_flags3 = saved_flags3;

    // Adds to step the check that nothing is left over: a reset still counted or a power-save hold
    // not released fails the demo. The interrupt mask and the receive state are only shown.
    auto radio = [&](const char *what, int expect, auto fn) {
        step(what, expect, fn);
        const ULONG mask = sc->sc_hal->ops.wh_get_interrupts(sc->sc_hal);
        std::printf("    interrupts 0x%08lX, in reset %ld, holds %ld, receiving %s\n", static_cast<unsigned long>(mask),
                    static_cast<long>(sc->sc_in_reset), static_cast<long>(sc->sc_pwrsave.hold_count),
                    sim_target_chan_get(tc).receiving ? "yes" : "no");
        ok = ok && sc->sc_in_reset == 0 && sc->sc_pwrsave.hold_count == 0;
    };
    std::printf("radio:\n");
    // Radio off is expected to end in full sleep (1), radio on in awake (0).
    radio("radio off (slot 88)", 1, [&] { return ops->radio_disable(sc); });
    radio("radio on (slot 87)", 0, [&] { return ops->radio_enable(sc); });

    ops->set_ps_state(sc, static_cast<ULONG>(saved_state));
    // Only the two bits forced above go back to their saved values; other flags the steps may have
    // changed are kept.
    sc->sc_flags = (sc->sc_flags & ~(WYN_F_RADIO_ON | WYN_F_INVALID)) | (saved_flags & (WYN_F_RADIO_ON | WYN_F_INVALID));
    // The refusals are read through tc, so this has to come before the detach.
    for (auto &v : sim_target_chan_violations(tc)) {
        std::printf("  firmware refused: %s\n", v.c_str());
        ok = false;
    }
    sim_target_chan_detach(tc);
    return ok;
}
