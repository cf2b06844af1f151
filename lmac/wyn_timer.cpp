#include "lmac/wyn_timer.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
// The active byte and the fields the handler reads change under this lock,
// so that the handler's decision to re-arm and a stop from another thread
// exclude each other. It is taken before the OS timer's own locks. Zero is
// an initialised spin lock.
KSPIN_LOCK g_active_lock;

void set_inactive(wyn_timer *t)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_active_lock, &irql);
    t->active = 0;
    KeReleaseSpinLock(&g_active_lock, irql);
}

bool os_timer_armed(os_timer_t *t)
{
    if (!t->owner)
        return false;
    KIRQL irql;
    KeAcquireSpinLock(&t->owner->TimerLock, &irql);
    bool armed = t->state == OS_TIMER_ARMED;
    KeReleaseSpinLock(&t->owner->TimerLock, irql);
    return armed;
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
    KIRQL irql;
    KeAcquireSpinLock(&g_active_lock, &irql);
    timer->active = 1;
    bool started = OS_TIMER_START(&timer->os_timer, timer->period) == 1;
    // Refused: active only while an earlier start is still armed.
    if (!started && !os_timer_armed(&timer->os_timer))
        timer->active = 0;
    KeReleaseSpinLock(&g_active_lock, irql);
    return started;
}

bool wyn_timer_cancel(wyn_timer *timer, int)
{
    if (!timer)
        return false;
    // Once the byte is clear the handler does not re-arm, and a re-arm it
    // made before is taken back by the cancel.
    set_inactive(timer);
    int done = OS_TIMER_CANCEL(&timer->os_timer);
    // A callback running elsewhere may still start its own timer: wait for
    // it to end, then take such a start back.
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
    KIRQL irql;
    KeAcquireSpinLock(&g_active_lock, &irql);
    timer->active = 0;
    timer->period = 0;
    timer->user_data = nullptr;
    timer->callback = nullptr;
    timer->marker = 0;
    KeReleaseSpinLock(&g_active_lock, irql);
}

void wyn_timer_set_period(wyn_timer *timer, ULONG periodMs)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_active_lock, &irql);
    timer->period = periodMs;
    KeReleaseSpinLock(&g_active_lock, irql);
}

UCHAR wyn_timer_is_active(const wyn_timer *timer)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_active_lock, &irql);
    UCHAR active = timer->active;
    KeReleaseSpinLock(&g_active_lock, irql);
    return active;
}

bool wyn_timer_is_initialised(const wyn_timer *timer)
{
    return timer && timer->marker == WYN_TIMER_MARKER;
}

bool wyn_timer_always_true(wyn_softc *) { return true; }

void _wyn_internal_timer_handler(PVOID, PVOID context, PVOID, PVOID)
{
    auto *timer = static_cast<wyn_timer *>(context);
    KIRQL irql;
    KeAcquireSpinLock(&g_active_lock, &irql);
    UCHAR active = timer->active;
    wyn_timer_func_t callback = timer->callback;
    PVOID userData = timer->user_data;
    KeReleaseSpinLock(&g_active_lock, irql);
    if (!active) {
        wyn_dprintf("%s: Timer is not active!! Investigate!!\n", __func__);
        return;
    }
    if (!callback)
        return;
    int result = callback(userData);
    KeAcquireSpinLock(&g_active_lock, &irql);
    if (result != 0) {
        timer->active = 0;
    } else if (timer->active) {
        // A stop that cleared the byte first keeps the timer stopped.
        if (OS_TIMER_START(&timer->os_timer, timer->period) != 1)
            timer->active = 0;
    }
    KeReleaseSpinLock(&g_active_lock, irql);
}
