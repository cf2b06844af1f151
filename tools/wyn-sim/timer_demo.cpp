// wyn-sim: a generic timer of the lower MAC armed on the simulated
// firmware's TSF (WMI 38), firing twice, each expiry travelling as event
// 0x100B through the bridge to the timer; then disarmed and freed.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_wmi.h"
#include "platform/control.h"
#include "tools/wyn-sim/sim_adapter.h"

namespace {

// Runs one generic timer through its whole life and reports whether it fired on time.
// show_gen_timer allocates the timer with a timer_demo_state as the callback argument, arms it one
// period ahead of the TSF it reads, and waits. timer_demo_trigger records a TSF per expiry under
// the state's lock and wakes the waiter. The WMI log is printed from a mark taken just before the
// start and again before the stop, so each print covers its own step. The state lives on the
// stack, so the timer is freed before each return that follows its allocation.
struct timer_demo_state {
    std::mutex lock;
    plat_cond changed;
    wyn_softc *sc = nullptr;
    std::vector<ULONG> fired; // the TSF of each dispatch
};

void timer_demo_trigger(PVOID arg)
{
    auto *s = static_cast<timer_demo_state *>(arg);
    std::lock_guard<std::mutex> g(s->lock);
    s->fired.push_back(s->sc->sc_gen_timers.last_tsf);
    plat_cond_notify_all(&s->changed);
}

void timer_demo_overflow(PVOID) {}

ULONG timer_demo_be32(const std::vector<UCHAR> &p, size_t at)
{
    // Big-endian: 00 00 4e 20 gives 20000. The casts keep the shifts unsigned, and the caller must
    // guarantee four bytes from at on.
    return ULONG(p[at]) << 24 | ULONG(p[at + 1]) << 16 | ULONG(p[at + 2]) << 8 | p[at + 3];
}

// The WMI 38 commands since mark, one line each.
void timer_demo_print_wmi(sim_htc_target *t, size_t mark)
{
    std::vector<sim_htc_wmi_record> log = sim_htc_wmi_log(t);
    for (size_t i = mark; i < log.size(); ++i) {
        // The exact size of 16 is what makes the reads at offsets 0, 4, 8 and 12 below stay in
        // bounds.
        if (log[i].id != WYN_WMI_GEN_TIMER_CMD || log[i].payload.size() != 16)
            continue;
        const std::vector<UCHAR> &p = log[i].payload;
        std::string bytes;
        for (UCHAR b : p) {
            char item[4];
            std::snprintf(item, sizeof item, "%02x", b);
            bytes += bytes.empty() ? item : std::string(" ") + item;
        }
        std::printf("    WMI 38 %s: index %lu, next TSF %lu, period %lu us (%s)\n",
                    timer_demo_be32(p, 12) ? "arm" : "disarm", static_cast<unsigned long>(timer_demo_be32(p, 0)),
                    static_cast<unsigned long>(timer_demo_be32(p, 4)), static_cast<unsigned long>(timer_demo_be32(p, 8)),
                    bytes.c_str());
    }
}

} // namespace

bool show_gen_timer(wyn_sim_adapter &a)
{
    wyn_softc *sc = a.hw->sc_dev;
    const wyn_dev_ops *ops = a.hw->sc_ops;
    timer_demo_state state;
    state.sc = sc;
    // The device as it is once opened: a free gives the index back.
    const ULONG saved_flags = sc->sc_flags;
    sc->sc_flags &= ~WYN_F_INVALID;
    wyn_gen_timer *t = ops->gen_timer_alloc_op(sc, 0, timer_demo_trigger, timer_demo_overflow, nullptr, &state);
    if (!t) {
        std::printf("generic timer: none to be had\n");
        sc->sc_flags = saved_flags;
        return false;
    }
    const ULONG period = 20000;
    ULONG now = 0;
    if (!wyn_gen_timer_gettsf(sc, t, &now)) {
        std::printf("generic timer: the TSF could not be read\n");
        ops->gen_timer_free_op(sc, t);
        sc->sc_flags = saved_flags;
        return false;
    }
    // With now at 5000, next is 25000 and the second expiry is due at 45000.
    const ULONG next = now + period;
    std::printf("generic timer %ld armed on the simulated TSF:\n", static_cast<long>(t->index));
    size_t mark = sim_htc_wmi_log(a.target).size();
    ops->gen_timer_start_op(sc, t, next, period);
    timer_demo_print_wmi(a.target, mark);
    bool ok;
    {
        std::unique_lock<std::mutex> lk(state.lock);
        // The predicate reads fired under the lock the trigger takes; it also holds at once if
        // both firings came before the wait began.
        ok = plat_cond_wait(&state.changed, lk, [&] { return state.fired.size() >= 2; }, "the timer's firings", 10000);
        // On the discrete-event clock a firing falls on its TSF exactly.
        for (size_t i = 0; i < state.fired.size() && i < 2; ++i) {
            const ULONG due = next + static_cast<ULONG>(i) * period;
            std::printf("    event 0x100B: timer %ld fired at TSF %lu, due at %lu%s\n", static_cast<long>(t->index),
                        static_cast<unsigned long>(state.fired[i]), static_cast<unsigned long>(due),
                        state.fired[i] == due ? "" : ": FAILED, not on time");
            ok = ok && state.fired[i] == due;
        }
    }
    if (!ok)
        std::printf("    the timer never fired twice\n");
    mark = sim_htc_wmi_log(a.target).size();
    ops->gen_timer_stop_op(sc, t);
    timer_demo_print_wmi(a.target, mark);
    ops->gen_timer_free_op(sc, t);
    std::printf("    timer freed\n");
    // Puts back only the WYN_F_INVALID bit, so changes to other flags made during the run survive.
    sc->sc_flags = (sc->sc_flags & ~WYN_F_INVALID) | (saved_flags & WYN_F_INVALID);
    return ok;
}
