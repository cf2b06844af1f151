// OS timers and the deferred-call list: the two feeds of the Common thread.
//
// An OS timer's NDIS DPC only puts the timer on its owner's expired queue and
// wakes the Common thread, which runs the callback at PASSIVE_LEVEL. A
// deferred call is registered once on the owner's list and then scheduled
// any number of times; each schedule owes one run on the Common thread.
#pragma once
#include "platform/ndis_timer.h"

struct wyn_hw_os_block;
struct MP_ADAPTER;

// The NDIS timer-function shape: called as (0, argument, 0, 0).
typedef void (*os_timer_func_t)(PVOID reserved1, PVOID argument, PVOID reserved2,
                                PVOID reserved3);

enum : CHAR {
    OS_TIMER_IDLE = 0,
    OS_TIMER_ARMED = 1,
    OS_TIMER_RUNNING = 2,
};

struct os_timer_t {
    wyn_hw_os_block *owner;           // whose expired queue receives the timer
    PVOID argument;                   // handed to the callback, set at each start
    os_timer_func_t callback;
    ULONG argument2;                  // stored at each start, cleared by a cancel
    ULONG period;                     // ms of the last start
    NDIS_MINIPORT_TIMER *ndis_timer;  // normally ndis_timer_obj below
    CHAR state;                       // OS_TIMER_IDLE / ARMED / RUNNING
    LONG outstanding;                 // interlocked
    os_timer_t *queue_self;           // the timer itself while on the expired queue
    os_timer_t *next;                 // next on the expired queue
    NDIS_MINIPORT_TIMER ndis_timer_obj;
    PVOID context;                    // given at init, the argument of every start
};

int OS_TIMER_INIT(wyn_hw_os_block *osb, os_timer_t *timer, os_timer_func_t callback,
                  PVOID context);
int MpTimerInit(wyn_hw_os_block *osb, os_timer_t *timer, os_timer_func_t callback);
// The owner is the adapter's OS binding block (adapter, bridge device, block).
int MpTimerInitForPort(MP_ADAPTER *adapter, os_timer_t *timer, os_timer_func_t callback,
                       PVOID context);
// 1 when armed; 0 when the start was refused (device not started or
// stopping, or NDIS would not set the timer) and nothing was armed.
int OS_TIMER_START(os_timer_t *timer, ULONG ms);
// 0, or -1 when refused; a refused start changes nothing. A start of an
// armed timer moves its expiry; a timer that has fired and not yet run runs
// for that expiry and again for the new one.
int MpTimerStart(os_timer_t *timer, ULONG ms, PVOID argument, ULONG argument2);
// 1 when the timer was armed or queued and that run is taken back (its
// callback will not run for it), else 0 (also for a timer whose callback is
// running at that moment). Either way the timer is neither set nor queued
// afterwards, unless its running callback starts it again.
int OS_TIMER_CANCEL(os_timer_t *timer);
int MpTimerCancel(os_timer_t *timer);
void MpTimerDequeueExpired(os_timer_t *timer, UCHAR *found);
void MpTimerDpc(PVOID reserved1, PVOID timer, PVOID reserved2, PVOID reserved3);
// Runs one timer that the Common thread has just taken off the expired
// queue (the take marks it running); the Common thread's only.
void MpTimerRun(PVOID reserved1, os_timer_t *timer, PVOID reserved2, PVOID reserved3);
// Returns once the timer's callback is not running on the Common thread,
// however long that takes; a wait longer than
// MP_TIMER_CALLBACK_WAIT_REPORT_MS is reported (DbgPrint) and goes on.
// Called from the Common thread it does not wait (a callback cannot wait
// for itself); above PASSIVE_LEVEL it cannot wait and reports a callback it
// finds running. Callers use it after a cancel, before they release the
// timer's memory.
void MpTimerWaitForCallback(os_timer_t *timer);
constexpr ULONG MP_TIMER_CALLBACK_WAIT_REPORT_MS = 2000;

// A thread in MpTimerWaitForCallback, on its owner's list until the running
// callback returns.
struct os_timer_waiter {
    KEVENT done;
    os_timer_waiter *next;
};

// ---- Deferred calls --------------------------------------------------------------------------
typedef void (*os_defer_func_t)(PVOID data);

// Embedded in its owner (for example the lower MAC's receive tasklet record).
struct os_defer_call_t {
    wyn_hw_os_block *owner;
    os_defer_func_t func;
    PVOID data;
    LONG pending;          // interlocked: runs still owed
    os_defer_call_t *next; // registration order
};

// Registers (or re-registers) node; its pending count becomes 0.
void wyn_os_defer_call_queue(wyn_hw_os_block *osb, os_defer_call_t *node, os_defer_func_t func,
                             PVOID data);
// osHandle is the OS handle record of the lower layers: the adapter's
// wyn_hw_os_block.
void qfw_os_defer_call(PVOID osHandle, os_defer_call_t *node, os_defer_func_t func, PVOID data);
void qfw_os_defer_call_schedule(PVOID osHandle, os_defer_call_t *node);
void qfw_os_defer_call_remove(PVOID osHandle, os_defer_call_t *node);

// ---- The Common thread's work on each wake-up --------------------------------------------------
// Runs every timer on the expired queue, in queue order.
void MpCommonThreadRunTimers(wyn_hw_os_block *osb);
// How one deferred call is run: the Common thread may add rules of its own
// (null: call->func(call->data)). call is the block's snapshot of the node.
typedef void (*os_defer_invoke_t)(wyn_hw_os_block *osb, const os_defer_call_t *call);
// One walk of the deferred-call list: each node with runs owed runs once
// (a restarted walk may serve a node again). Returns 1 when runs are still
// owed afterwards, in which case the Common thread's wake event has been
// set again so that an auto-reset event does not lose them.
int MpCommonThreadRunDeferredCalls(wyn_hw_os_block *osb, os_defer_invoke_t invoke);
// Expired timers first, then the deferred calls. Returns 1 when work is
// still owed (the wake event is then set).
int MpCommonThreadDrain(wyn_hw_os_block *osb, os_defer_invoke_t invoke);
