#include "lmac/wyn_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
// The active byte changes under the owner's timer lock, so that the
// handler's decision to re-arm and a stop from another thread exclude each
// other.
void active_lock(wyn_timer *t, KIRQL *irql)
{
    if (t->os_timer.owner)
        KeAcquireSpinLock(&t->os_timer.owner->TimerLock, irql);
}
void active_unlock(wyn_timer *t, KIRQL irql)
{
    if (t->os_timer.owner)
        KeReleaseSpinLock(&t->os_timer.owner->TimerLock, irql);
}

void set_inactive(wyn_timer *t)
{
    KIRQL irql = PASSIVE_LEVEL;
    active_lock(t, &irql);
    t->active = 0;
    active_unlock(t, irql);
}
} // namespace

bool wyn_timer_init(wyn_hw_os_block *osb, wyn_timer *timer, ULONG periodMs,
                    wyn_timer_func_t callback, PVOID userData)
{
    if (!timer || !callback)
        return false;
    OS_TIMER_INIT(osb, &timer->os_timer, _wyn_internal_timer_handler, timer);
    timer->active = 0;
    timer->period = periodMs;
    timer->user_data = userData;
    timer->callback = callback;
    timer->marker = WYN_TIMER_MARKER;
    return true;
}

bool wyn_timer_start(wyn_timer *timer)
{
    timer->active = 1;
    if (OS_TIMER_START(&timer->os_timer, timer->period) == 1)
        return true;
    // Refused: active only while an earlier start is still armed.
    KIRQL irql = PASSIVE_LEVEL;
    active_lock(timer, &irql);
    if (timer->os_timer.state != OS_TIMER_ARMED)
        timer->active = 0;
    active_unlock(timer, irql);
    return false;
}

bool wyn_timer_cancel(wyn_timer *timer, int)
{
    if (!timer)
        return false;
    set_inactive(timer);
    int done = OS_TIMER_CANCEL(&timer->os_timer);
    // A callback running elsewhere has seen the cleared byte or re-armed
    // before it: wait for it to end, then take back such a re-arm.
    MpTimerWaitForCallback(&timer->os_timer);
    set_inactive(timer);
    done |= OS_TIMER_CANCEL(&timer->os_timer);
    return done == 1;
}

void wyn_timer_free(wyn_timer *timer)
{
    if (!timer || timer->marker != WYN_TIMER_MARKER)
        return;
    // Callers cancel first; a timer freed while armed must still never run.
    wyn_timer_cancel(timer);
    timer->active = 0;
    timer->period = 0;
    timer->user_data = nullptr;
    timer->callback = nullptr;
    timer->marker = 0;
}

void wyn_timer_set_period(wyn_timer *timer, ULONG periodMs) { timer->period = periodMs; }

UCHAR wyn_timer_is_active(const wyn_timer *timer) { return timer->active; }

bool wyn_timer_is_initialised(const wyn_timer *timer)
{
    return timer && timer->marker == WYN_TIMER_MARKER;
}

bool wyn_timer_always_true(wyn_softc *) { return true; }

void _wyn_internal_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    auto *timer = static_cast<wyn_timer *>(context);
    if (!timer->active) {
        wyn_dprintf("%s: Timer is not active!! Investigate!!\n", __func__);
        return;
    }
    wyn_timer_func_t callback = timer->callback;
    if (!callback)
        return;
    int result = callback(timer->user_data);
    KIRQL irql = PASSIVE_LEVEL;
    active_lock(timer, &irql);
    if (result != 0) {
        timer->active = 0;
    } else if (timer->active) {
        // A stop that cleared the byte first keeps the timer stopped.
        if (OS_TIMER_START(&timer->os_timer, timer->period) != 1)
            timer->active = 0;
    }
    active_unlock(timer, irql);
}
