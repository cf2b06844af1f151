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

// Schedules raise the count from any thread without the list lock.
LONG runs_owed(os_defer_call_t *node) { return InterlockedCompareExchange(&node->pending, 0, 0); }

// Serialises every start and cancel, so that a cancel's NDIS cancel, its
// dequeue and its state change are one step to a concurrent start. The DPC
// never takes it: a cancel holds it while the NDIS cancel lets a DPC under
// way finish. Zero is an initialised spin lock.
KSPIN_LOCK g_arm_lock;

// The runs a timer owes are counted under the timer lock: one for an NDIS
// setting that has not yet expired, one for its place on the expired queue.
bool queued_locked(const os_timer_t *t) { return t->queue_self == t; }
bool set_pending_locked(const os_timer_t *t)
{
    return t->outstanding - (queued_locked(t) ? 1 : 0) > 0;
}
// A DPC of an earlier setting that meets a new start can leave one run more
// than counted: the count never goes below 0.
void owe_less_locked(os_timer_t *t)
{
    if (t->outstanding > 0)
        InterlockedDecrement(&t->outstanding);
}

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
    if (!osb || !timer->ndis_timer)
        return -1;
    KIRQL armIrql;
    KeAcquireSpinLock(&g_arm_lock, &armIrql);
    timer_lock(osb);
    int rc = -1;
    if (device_started(osb) && NdisMSetTimer(timer->ndis_timer, ms) == NDIS_STATUS_SUCCESS) {
        // A start of a timer already set does not count twice; a run still
        // waiting on the queue is owed besides this one.
        if (!set_pending_locked(timer))
            InterlockedIncrement(&timer->outstanding);
        timer->argument = argument;
        timer->argument2 = argument2;
        timer->period = ms;
        timer->state = OS_TIMER_ARMED;
        rc = 0;
    }
    timer_unlock(osb);
    KeReleaseSpinLock(&g_arm_lock, armIrql);
    return rc;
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
    wyn_hw_os_block *osb = timer->owner;
    if (!osb || !timer->ndis_timer) {
        timer->argument2 = 0; // never started: nothing to take back
        return 0;
    }
    KIRQL armIrql;
    KeAcquireSpinLock(&g_arm_lock, &armIrql);
    // The NDIS timer and the queue, not the state byte, tell whether a run
    // is owed: both are taken back whatever the state says. The NDIS cancel
    // also lets a DPC already under way finish queuing the timer first.
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(timer->ndis_timer, &cancelled);
    timer_lock(osb);
    if (cancelled)
        owe_less_locked(timer);
    bool found = unlink_expired_locked(osb, timer);
    if (found)
        owe_less_locked(timer);
    int done = cancelled || found ? 1 : 0;
    if (timer->state == OS_TIMER_ARMED)
        timer->state = osb->TimerRunning == timer ? OS_TIMER_RUNNING : OS_TIMER_IDLE;
    timer->argument2 = 0;
    timer_unlock(osb);
    KeReleaseSpinLock(&g_arm_lock, armIrql);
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
        owe_less_locked(timer);
        if (timer->state == OS_TIMER_ARMED && timer->outstanding == 0)
            timer->state = OS_TIMER_IDLE;
        timer_unlock(osb);
        return;
    }
    // Each timer stands on the queue at most once; a second expiry moves it
    // to the tail, and the two runs owed become one.
    if (queued_locked(timer)) {
        owe_less_locked(timer);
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
    wyn_hw_os_block *osb = timer->owner;
    timer_lock(osb);
    bool started = device_started(osb);
    os_timer_func_t callback = timer->callback;
    PVOID argument = timer->argument;
    timer_unlock(osb);
    if (started && callback)
        callback(nullptr, argument, nullptr, nullptr);
    // A start while the callback ran (from it or from anywhere) left the
    // timer armed: it stays so.
    timer_lock(osb);
    if (timer->state == OS_TIMER_RUNNING)
        timer->state = OS_TIMER_IDLE;
    timer_unlock(osb);
}

void MpTimerWaitForCallback(os_timer_t *timer)
{
    wyn_hw_os_block *osb = timer->owner;
    if (!osb)
        return;
    os_timer_waiter me;
    KeInitializeEvent(&me.done, NotificationEvent, FALSE);
    bool atPassive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    timer_lock(osb);
    bool running = osb->TimerRunning == timer && osb->TimerRunThread != KeGetCurrentThread();
    if (running && atPassive) {
        me.next = osb->TimerWaiters;
        osb->TimerWaiters = &me;
    }
    timer_unlock(osb);
    if (!running)
        return;
    if (!atPassive) {
        DbgPrint("%s: timer %p callback running, cannot wait above PASSIVE_LEVEL\n", __func__,
                 static_cast<void *>(timer));
        return;
    }
    // The callback may be using the timer's memory: wait for it whatever
    // it takes, and say so when that is long.
    LARGE_INTEGER bound;
    bound.QuadPart = -10000LL * MP_TIMER_CALLBACK_WAIT_REPORT_MS;
    ULONG waited = 0;
    while (KeWaitForSingleObject(&me.done, Executive, KernelMode, FALSE, &bound) ==
           STATUS_TIMEOUT) {
        waited += MP_TIMER_CALLBACK_WAIT_REPORT_MS;
        DbgPrint("%s: timer %p callback still running after %lu ms\n", __func__,
                 static_cast<void *>(timer), static_cast<unsigned long>(waited));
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
        // The run owed is paid and the timer runs, in the same step that takes
        // it off the queue: a start from now on arms it again and is kept, as
        // is one made while it stood on the queue.
        owe_less_locked(timer);
        timer->state = set_pending_locked(timer) ? OS_TIMER_ARMED : OS_TIMER_RUNNING;
        std::memcpy(static_cast<void *>(&osb->TimerSnapshot), static_cast<const void *>(timer),
                    offsetof(os_timer_t, ndis_timer_obj));
        osb->TimerRunning = timer;
        osb->TimerRunThread = me;
        timer_unlock(osb);

        // The run works on the record itself, so that a cancel meeting the
        // callback sees it running.
        MpTimerRun(nullptr, timer, nullptr, nullptr);

        timer_lock(osb);
        osb->TimerRunning = nullptr;
        osb->TimerRunThread = nullptr;
        os_timer_waiter *waiters = osb->TimerWaiters;
        osb->TimerWaiters = nullptr;
        timer_unlock(osb);
        while (waiters) {
            os_timer_waiter *next = waiters->next; // the waiter leaves once woken
            KeSetEvent(&waiters->done, 0, FALSE);
            waiters = next;
        }
    }
}

int MpCommonThreadRunDeferredCalls(wyn_hw_os_block *osb, os_defer_invoke_t invoke)
{
    defer_lock(osb);
    // Changes made before the walk began are already in the list it reads.
    osb->DeferListChanged = 0;
    os_defer_call_t *node = osb->DeferHead;
    while (node) {
        if (runs_owed(node) == 0) {
            node = node->next;
            continue;
        }
        // Schedules only raise the count; it is lowered only under the lock.
        InterlockedDecrement(&node->pending);
        osb->DeferSnapshot.owner = node->owner;
        osb->DeferSnapshot.func = node->func;
        osb->DeferSnapshot.data = node->data;
        osb->DeferSnapshot.pending = runs_owed(node);
        osb->DeferSnapshot.next = node->next;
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
        if (runs_owed(n) > 0)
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
