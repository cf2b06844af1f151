#include "os/win_nwf/include/os_timer.h"
#include <cstring>
#include <cstddef>
#include "lmac/wyn_defer_call.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
bool device_started(const wyn_hw_os_block *osb)
{
    return (osb->OsState & WYN_OS_STATE_STARTED) == WYN_OS_STATE_STARTED;
}

void timer_lock(wyn_hw_os_block *osb)
{
    KIRQL old;
    KeAcquireSpinLock(&osb->TimerLock, &old);
    osb->TimerIrql = old;
}
void timer_unlock(wyn_hw_os_block *osb) { KeReleaseSpinLock(&osb->TimerLock, osb->TimerIrql); }

void defer_lock(wyn_hw_os_block *osb)
{
    KIRQL old;
    KeAcquireSpinLock(&osb->DeferLock, &old);
    osb->DeferIrql = old;
}
void defer_unlock(wyn_hw_os_block *osb) { KeReleaseSpinLock(&osb->DeferLock, osb->DeferIrql); }

// Takes the timer off the expired queue; called under the timer lock.
bool unlink_expired_locked(wyn_hw_os_block *osb, os_timer_t *timer)
{
    os_timer_t *prev = nullptr;
    for (os_timer_t *t = osb->TimerHead; t; prev = t, t = t->next) {
        if (t != timer)
            continue;
        if (prev)
            prev->next = t->next;
        else
            osb->TimerHead = t->next;
        if (osb->TimerTail == t)
            osb->TimerTail = prev;
        t->next = nullptr;
        t->queue_self = nullptr;
        return true;
    }
    return false;
}
} // namespace

// ---- OS timers ------------------------------------------------------------------------------
int MpTimerInit(wyn_hw_os_block *osb, os_timer_t *timer, os_timer_func_t callback)
{
    timer->owner = osb;
    timer->callback = callback;
    timer->state = OS_TIMER_IDLE;
    timer->outstanding = 0;
    timer->argument = nullptr;
    timer->argument2 = 0;
    timer->period = 0;
    timer->queue_self = nullptr;
    timer->next = nullptr;
    if (timer->ndis_timer)
        NdisMInitializeTimer(timer->ndis_timer, osb ? osb->AdapterHandle : nullptr, MpTimerDpc,
                             timer);
    return 0;
}

int OS_TIMER_INIT(wyn_hw_os_block *osb, os_timer_t *timer, os_timer_func_t callback,
                  PVOID context)
{
    timer->ndis_timer = &timer->ndis_timer_obj;
    timer->context = context;
    MpTimerInit(osb, timer, callback);
    return 1;
}

int MpTimerInitForPort(MP_ADAPTER *adapter, os_timer_t *timer, os_timer_func_t callback,
                       PVOID context)
{
    wyn_hw_os_block *osb =
        adapter && adapter->HwDevice ? adapter->HwDevice->os_block : nullptr;
    OS_TIMER_INIT(osb, timer, callback, context);
    return 0;
}

int MpTimerStart(os_timer_t *timer, ULONG ms, PVOID argument, ULONG argument2)
{
    wyn_hw_os_block *osb = timer->owner;
    if (!osb || !device_started(osb) || !timer->ndis_timer)
        return -1;
    PVOID oldArgument = timer->argument;
    ULONG oldArgument2 = timer->argument2, oldPeriod = timer->period;
    CHAR oldState = timer->state;
    timer->argument = argument;
    timer->argument2 = argument2;
    timer->period = ms;
    timer->state = OS_TIMER_ARMED;
    // A start of a timer that is already armed does not count twice.
    bool counted = InterlockedCompareExchange(&timer->outstanding, 1, 0) == 0;
    if (NdisMSetTimer(timer->ndis_timer, ms) != NDIS_STATUS_SUCCESS) {
        // NDIS kept the timer as it was: so does the record.
        timer->argument = oldArgument;
        timer->argument2 = oldArgument2;
        timer->period = oldPeriod;
        timer->state = oldState;
        if (counted)
            InterlockedDecrement(&timer->outstanding);
        return -1;
    }
    return 0;
}

int OS_TIMER_START(os_timer_t *timer, ULONG ms)
{
    return MpTimerStart(timer, ms, timer->context, 0) == 0 ? 1 : 0;
}

void MpTimerDequeueExpired(os_timer_t *timer, UCHAR *found)
{
    wyn_hw_os_block *osb = timer->owner;
    UCHAR f = 0;
    if (osb) {
        timer_lock(osb);
        f = unlink_expired_locked(osb, timer) ? 1 : 0;
        timer_unlock(osb);
    }
    if (found)
        *found = f;
}

int MpTimerCancel(os_timer_t *timer)
{
    int done = 0;
    if (timer->ndis_timer && timer->state != OS_TIMER_IDLE) {
        BOOLEAN cancelled = FALSE;
        NdisMCancelTimer(timer->ndis_timer, &cancelled);
        if (cancelled) {
            timer->state = OS_TIMER_IDLE;
            InterlockedDecrement(&timer->outstanding);
            done = 1;
        } else {
            UCHAR found = 0;
            MpTimerDequeueExpired(timer, &found);
            if (found) {
                timer->state = OS_TIMER_IDLE;
                InterlockedDecrement(&timer->outstanding);
                done = 1;
            }
        }
    }
    timer->argument2 = 0;
    return done;
}

int OS_TIMER_CANCEL(os_timer_t *timer) { return MpTimerCancel(timer); }

void MpTimerDpc(PVOID, PVOID context, PVOID, PVOID)
{
    auto *timer = static_cast<os_timer_t *>(context);
    wyn_hw_os_block *osb = timer->owner;
    timer_lock(osb);
    if (!osb->TimersAccepted) {
        // No Common thread to run it: the expiry is dropped.
        InterlockedDecrement(&timer->outstanding);
        timer_unlock(osb);
        return;
    }
    // Each timer stands on the queue at most once; a second expiry moves it
    // to the tail.
    if (timer->queue_self == timer) {
        if (osb->TimerTail != timer) {
            unlink_expired_locked(osb, timer);
            timer->queue_self = timer;
        } else {
            timer_unlock(osb);
            KeSetEvent(&osb->CommonThread.Event, 0, FALSE);
            return;
        }
    }
    timer->next = nullptr;
    if (!osb->TimerHead) {
        osb->TimerHead = osb->TimerTail = timer;
    } else {
        osb->TimerTail->next = timer;
        osb->TimerTail = timer;
    }
    timer->queue_self = timer;
    timer_unlock(osb);
    KeSetEvent(&osb->CommonThread.Event, 0, FALSE);
}

void MpTimerRun(PVOID, os_timer_t *timer, PVOID, PVOID)
{
    InterlockedDecrement(&timer->outstanding);
    if (!device_started(timer->owner))
        return;
    timer->state = OS_TIMER_RUNNING;
    timer->callback(nullptr, timer->argument, nullptr, nullptr);
    if (timer->state != OS_TIMER_ARMED)
        timer->state = OS_TIMER_IDLE;
}

void MpTimerWaitForCallback(os_timer_t *timer)
{
    wyn_hw_os_block *osb = timer->owner;
    if (!osb || KeGetCurrentIrql() > PASSIVE_LEVEL)
        return;
    PKTHREAD me = KeGetCurrentThread();
    for (;;) {
        timer_lock(osb);
        bool running = osb->TimerRunning == timer && osb->TimerRunThread != me;
        timer_unlock(osb);
        if (!running)
            return;
        KeWaitForSingleObject(&osb->TimerRunDone, Executive, KernelMode, FALSE, nullptr);
    }
}

// ---- Deferred calls ------------------------------------------------------------------------------
void wyn_os_defer_call_queue(wyn_hw_os_block *osb, os_defer_call_t *node, os_defer_func_t func,
                             PVOID data)
{
    if (!osb || !node)
        return;
    defer_lock(osb);
    os_defer_call_t *last = nullptr;
    bool present = false;
    for (os_defer_call_t *n = osb->DeferHead; n; n = n->next) {
        if (n == node)
            present = true;
        last = n;
    }
    node->owner = osb;
    node->func = func;
    node->data = data;
    InterlockedExchange(&node->pending, 0);
    if (!present) {
        node->next = nullptr;
        if (last)
            last->next = node;
        else
            osb->DeferHead = node;
    }
    osb->DeferListChanged = 1;
    defer_unlock(osb);
}

void qfw_os_defer_call(PVOID osHandle, os_defer_call_t *node, os_defer_func_t func, PVOID data)
{
    wyn_os_defer_call_queue(static_cast<wyn_hw_os_block *>(osHandle), node, func, data);
}

void qfw_os_defer_call_schedule(PVOID, os_defer_call_t *node) { wyn_rx_thread_signal(node); }

void qfw_os_defer_call_remove(PVOID osHandle, os_defer_call_t *node)
{
    wyn_osdev_unlink(static_cast<wyn_hw_os_block *>(osHandle), node);
}

// ---- The Common thread's work -----------------------------------------------------------------------
void MpCommonThreadRunTimers(wyn_hw_os_block *osb)
{
    PKTHREAD me = KeGetCurrentThread();
    for (;;) {
        timer_lock(osb);
        os_timer_t *timer = osb->TimerHead;
        if (!timer) {
            timer_unlock(osb);
            return;
        }
        osb->TimerHead = timer->next;
        if (!osb->TimerHead)
            osb->TimerTail = nullptr;
        timer->next = nullptr;
        timer->queue_self = nullptr;
        std::memcpy(static_cast<void *>(&osb->TimerSnapshot), static_cast<const void *>(timer),
                    offsetof(os_timer_t, ndis_timer_obj));
        // Only this thread initialises the event, before the first run that
        // anyone could wait for.
        if (osb->TimerRunDone.Header.Size == 0)
            KeInitializeEvent(&osb->TimerRunDone, NotificationEvent, TRUE);
        KeResetEvent(&osb->TimerRunDone);
        osb->TimerRunning = timer;
        osb->TimerRunThread = me;
        timer_unlock(osb);

        // The run works on the record itself, so that a cancel meeting the
        // callback sees it running.
        MpTimerRun(nullptr, timer, nullptr, nullptr);

        timer_lock(osb);
        osb->TimerRunning = nullptr;
        osb->TimerRunThread = nullptr;
        timer_unlock(osb);
        KeSetEvent(&osb->TimerRunDone, 0, FALSE);
    }
}

int MpCommonThreadRunDeferredCalls(wyn_hw_os_block *osb, os_defer_invoke_t invoke)
{
    defer_lock(osb);
    // Changes made before the walk began are already in the list it reads.
    osb->DeferListChanged = 0;
    os_defer_call_t *node = osb->DeferHead;
    while (node) {
        if (node->pending == 0) {
            node = node->next;
            continue;
        }
        InterlockedDecrement(&node->pending);
        osb->DeferSnapshot = *node;
        defer_unlock(osb);
        // The node may be removed (and freed) by the call or meanwhile: only
        // the snapshot is used, and the list is re-read under the lock.
        if (invoke)
            invoke(osb, &osb->DeferSnapshot);
        else if (osb->DeferSnapshot.func)
            osb->DeferSnapshot.func(osb->DeferSnapshot.data);
        defer_lock(osb);
        if (osb->DeferListChanged) {
            osb->DeferListChanged = 0;
            node = osb->DeferHead;
        } else {
            node = node->next;
        }
    }
    // A wake-up while the thread was busy is remembered only once: runs
    // still owed set the event again so that they are not stranded.
    int owed = 0;
    for (os_defer_call_t *n = osb->DeferHead; n; n = n->next)
        if (n->pending > 0)
            owed = 1;
    defer_unlock(osb);
    if (owed)
        KeSetEvent(&osb->CommonThread.Event, 0, FALSE);
    return owed;
}

int MpCommonThreadDrain(wyn_hw_os_block *osb, os_defer_invoke_t invoke)
{
    MpCommonThreadRunTimers(osb);
    return MpCommonThreadRunDeferredCalls(osb, invoke);
}
