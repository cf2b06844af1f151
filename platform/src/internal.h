// Shared state of the platform stand-in's own units.
#pragma once
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include "platform/ke.h"

namespace plat {

// One dispatcher lock guards every dispatcher object, the clock and the timer
// list. Threads blocked on a dispatcher object sleep on their own condition
// variable (woken by that object's signal or by time); g_cv wakes the
// stand-in's own waiters (clock thread, DPC drains, waiter counts).
// Never destroyed: service threads still wait on them while the process
// exits, and destroying a condition variable with waiters can hang.
extern std::mutex &g_disp;
extern std::condition_variable &g_cv;

constexpr ULONGLONG FOREVER = ULLONG_MAX;

ULONGLONG interrupt_time_locked();
// Waits on the dispatcher until pred() holds or the interrupt time reaches
// deadline (FOREVER = no limit). Returns pred()'s last value. Called with
// g_disp held through lk; object is what pred looks at (null: time only).
bool wait_locked(std::unique_lock<std::mutex> &lk, ULONGLONG deadline,
                 const std::function<bool()> &pred, const DISPATCHER_HEADER *object,
                 const DISPATCHER_HEADER *object2 = nullptr);

// Wakes the threads in wait_locked on object (they look at their
// predicate again). Call after the change they wait for is made.
void wake_waiters_on(const DISPATCHER_HEADER *object);
// Something was recorded for the layers above the miniport (status,
// OID completion, receive indication, send completion).
void ndis_note_upward();

void set_current_irql(KIRQL irql);
void note_irql_violation(const char *what);
void workitems_reset();
void dbg_reset();
void mem_reset();
void ndis_reset();
void wdf_reset();
void dispatcher_reset();

// Stop and join the service threads of each area; a later use starts them
// again. The counts say how many run. Each area calls shutdown_at_exit when
// it starts a thread, so that a process that never calls plat_shutdown still
// joins its threads when it exits.
void shutdown_at_exit();
void usb_shutdown();
void workitems_shutdown();
void dispatcher_shutdown();
int usb_service_threads();
int workitems_service_threads();
int dispatcher_service_threads();

} // namespace plat
