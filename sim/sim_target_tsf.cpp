// TSF clock and generic timers of the simulated target.
#include "sim/sim_target_tsf.h"
#include <mutex>
#include "platform/control.h"
#include "platform/ke.h"
#include "sim/sim_chip.h"
#include "sim/sim_target_events.h"

// The clock is derived, not ticking: the platform time since base_us plus offset. One kernel timer
// serves all the generic timers and is set for the earliest of them, so any change to the clock or
// to a timer must be followed by schedule_locked.
struct sim_target_tsf {
    sim_htc_target *target = nullptr;
    std::mutex lock;
    ULONGLONG base_us = 0;   // platform clock at TSF 0
    LONGLONG offset = 0;
    struct timer {
        bool armed = false;
        ULONG next = 0;
        ULONG period = 0;
    } timers[SIM_TSF_TIMERS];
    int ext_busy = 0;
    sim_target_tsf_sink sink = nullptr;
    void *sink_ctx = nullptr;
    KTIMER ktimer;
    KDPC dpc;
    bool closing = false;
};

namespace {

// Unsigned arithmetic makes a negative offset work: at 1000 µs an offset of -200 wraps round to
// 800. The caller holds the lock.
ULONGLONG tsf_locked(const sim_target_tsf *s)
{
    return plat_clock_now_us() - s->base_us + static_cast<ULONGLONG>(s->offset);
}

// The signed difference keeps the order right across the 32-bit wrap: next 0xFFFFFFF0 at now 0x10
// is 32 µs overdue, and next 0x10 at now 0xFFFFFFF0 is 32 µs ahead. It holds for distances below
// 2^31 µs, about 35 minutes.
bool due(ULONG next, ULONG now) { return static_cast<LONG>(next - now) <= 0; }

// Arms the kernel timer for the earliest armed generic timer.
void schedule_locked(sim_target_tsf *s)
{
    // Once detach has begun nothing may set the kernel timer again, or it could expire on freed
    // memory.
    if (s->closing)
        return;
    const ULONG now = static_cast<ULONG>(tsf_locked(s));
    LONG best = -1;
    bool any = false;
    for (const auto &t : s->timers) {
        if (!t.armed)
            continue;
        const LONG wait = static_cast<LONG>(t.next - now);
        // The any flag marks the first candidate, because an overdue timer has a negative wait and
        // no value of best could serve as a marker.
        if (!any || wait < best)
            best = wait;
        any = true;
    }
    if (!any) {
        KeCancelTimer(&s->ktimer);
        return;
    }
    LARGE_INTEGER rel;
    // A negative due time is relative and counts 100 ns units: a wait of 250 µs becomes -2500. An
    // overdue timer gets 0 and expires at once.
    rel.QuadPart = -static_cast<LONGLONG>(best > 0 ? best : 0) * 10;
    KeSetTimer(&s->ktimer, rel, &s->dpc);
}

void raise(sim_target_tsf *s, sim_target_tsf_sink sink, void *ctx, ULONG trigger, ULONG overflow, ULONG tsf)
{
    if (sink)
        sink(ctx, trigger, overflow, tsf);
    else if (s->target)
        sim_target_raise(s->target, SIM_EVT_GENTIMER, sim_event_gentimer(trigger, overflow, tsf));
}

// Both the DPC and sim_target_tsf_raise_due come here. The due timers are collected and advanced
// under the lock, so whichever caller comes second finds them already handled.
void fire_due(sim_target_tsf *s)
{
    ULONG trigger = 0, tsf = 0;
    sim_target_tsf_sink sink;
    void *sinkCtx;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (s->closing)
            return;
        tsf = static_cast<ULONG>(tsf_locked(s));
        for (int i = 0; i < SIM_TSF_TIMERS; ++i) {
            auto &t = s->timers[i];
            if (!t.armed || !due(t.next, tsf))
                continue;
            trigger |= 1u << i;
            // Steps to the first multiple after now, so missed periods merge into one event. With
            // next 1000, period 100 and tsf 1250, the step is 100 * (2 + 1) and next becomes 1300.
            if (t.period)
                t.next += t.period * ((tsf - t.next) / t.period + 1);
            else
                t.armed = false;
        }
        schedule_locked(s);
        sink = s->sink;
        sinkCtx = s->sink_ctx;
    }
    // The event is delivered after the lock is released: a sink may start or stop timers, and
    // those calls take the same non-recursive mutex. The sink and its context were copied together
    // under the lock, so they match.
    if (trigger)
        raise(s, sink, sinkCtx, trigger, 0, tsf);
}

void fire(KDPC *, PVOID ctx, PVOID, PVOID) { fire_due(static_cast<sim_target_tsf *>(ctx)); }

} // namespace

void sim_target_tsf_raise_due(sim_target_tsf *s)
{
    if (s)
        fire_due(s);
}

sim_target_tsf *sim_target_tsf_attach(sim_htc_target *t)
{
    auto *s = new sim_target_tsf;
    s->target = t;
    // Taking the present time as the base makes the TSF start at 0.
    s->base_us = plat_clock_now_us();
    KeInitializeTimer(&s->ktimer);
    KeInitializeDpc(&s->dpc, fire, s);
    return s;
}

void sim_target_tsf_detach(sim_target_tsf *s)
{
    if (!s)
        return;
    {
        // The order matters: closing stops rescheduling, then the timer is cancelled, then a
        // queued DPC is removed. The lock is released before the drain because a running DPC needs
        // it to finish.
        std::lock_guard<std::mutex> g(s->lock);
        s->closing = true;
    }
    KeCancelTimer(&s->ktimer);
    KeRemoveQueueDpc(&s->dpc);
    // A delivery already under way finishes before the memory goes.
    plat_dpc_drain();
    delete s;
}

void sim_target_tsf_set_sink(sim_target_tsf *s, sim_target_tsf_sink sink, void *ctx)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->sink = sink;
    s->sink_ctx = ctx;
}

ULONGLONG sim_target_tsf_read(sim_target_tsf *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return tsf_locked(s);
}

void sim_target_tsf_adjust(sim_target_tsf *s, LONGLONG delta)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->offset += delta;
    schedule_locked(s);
}

void sim_target_tsf_sync(sim_target_tsf *s, ULONG tsf)
{
    std::lock_guard<std::mutex> g(s->lock);
    // The signed difference moves the clock the shorter way round. From low bits 0xFFFFFFF0 to
    // 0x10 it adds 32, which carries into the upper half instead of jumping back.
    s->offset += static_cast<LONG>(tsf - static_cast<ULONG>(tsf_locked(s)));
    schedule_locked(s);
}

bool sim_target_tsf_timer_start(sim_target_tsf *s, int index, ULONG next, ULONG period)
{
    if (index < 0 || index >= SIM_TSF_TIMERS)
        return false;
    std::lock_guard<std::mutex> g(s->lock);
    // Starting a timer that is already armed replaces it. A next that has already passed is
    // reported as soon as the kernel timer runs.
    s->timers[index] = {true, next, period};
    schedule_locked(s);
    return true;
}

void sim_target_tsf_timer_stop(sim_target_tsf *s, int index)
{
    if (index < 0 || index >= SIM_TSF_TIMERS)
        return;
    std::lock_guard<std::mutex> g(s->lock);
    s->timers[index].armed = false;
    schedule_locked(s);
}

void sim_target_tsf_raise_outofrange(sim_target_tsf *s)
{
    ULONG overflow = 0, tsf;
    sim_target_tsf_sink sink;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The armed timers are only reported; they stay armed and keep their next values. The
        // event goes out even when none is armed, with both masks 0.
        for (int i = 0; i < SIM_TSF_TIMERS; ++i)
            if (s->timers[i].armed)
                overflow |= 1u << i;
        tsf = static_cast<ULONG>(tsf_locked(s));
        sink = s->sink;
        ctx = s->sink_ctx;
    }
    raise(s, sink, ctx, 0, overflow, tsf);
}

void sim_target_tsf_set_ext_busy(sim_target_tsf *s, int percent)
{
    std::lock_guard<std::mutex> g(s->lock);
    s->ext_busy = percent;
}

int sim_target_tsf_ext_busy(sim_target_tsf *s)
{
    std::lock_guard<std::mutex> g(s->lock);
    return s->ext_busy;
}

void sim_chip_tsf_jump(sim_chip *chip, sim_target_tsf *s, LONGLONG delta)
{
    constexpr ULONG REG_TSF_LO = 0x804c, REG_TSF_HI = 0x8050;
    constexpr ULONG INT_TSF_OUT_OF_RANGE = 0x4000000;
    const ULONGLONG now = (static_cast<ULONGLONG>(sim_chip_reg(chip, REG_TSF_HI)) << 32) | sim_chip_reg(chip, REG_TSF_LO);
    // The jump is computed on 64 bits so that it carries between the halves: 0xFFFFFFF0 plus 0x20
    // writes 1 to the high register and 0x10 to the low one.
    const ULONGLONG to = now + static_cast<ULONGLONG>(delta);
    sim_chip_set_reg(chip, REG_TSF_HI, static_cast<ULONG>(to >> 32));
    sim_chip_set_reg(chip, REG_TSF_LO, static_cast<ULONG>(to));
    // The timer clock moves before the interrupt is raised, so a host reacting to it finds both
    // clocks moved. The timers keep their next values; only the time left until them changes.
    if (s)
        sim_target_tsf_adjust(s, delta);
    sim_chip_raise_intr(chip, INT_TSF_OUT_OF_RANGE);
}
