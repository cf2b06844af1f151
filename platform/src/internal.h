// Shared state of the platform stand-in's own units.
#pragma once
#include <pthread.h>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>
#include <condition_variable>
#include <functional>
#include <mutex>
#include "platform/control.h"
#include "platform/ke.h"

namespace plat {

// One dispatcher lock guards every dispatcher object's waiters, the clock
// and the timer list. Never destroyed: service threads still wait while the
// process exits.
extern std::mutex &g_disp;

constexpr ULONGLONG FOREVER = ULLONG_MAX;

// ---- Known threads and their waits (sched.cpp) ----------------------------------------------------
// Every thread the platform knows has a record; the clock moves only when
// each is blocked in a platform wait. A wait: block_begin under the lock that
// guards what the thread waits for (with the record put on that lock's waiter
// list), block_sleep after letting go of it, then look again.
struct thread_rec;
enum wait_kind : int {
    WAIT_OBJECT, // a dispatcher object or a delay
    WAIT_COND,   // the stand-in's own queues and records
    WAIT_POLL,   // a condition of a test or the runner: looked at again at rest, ended by a hang
    WAIT_STALL,  // a processor stall on the virtual clock
    WAIT_MOVE,   // a hand move of the virtual clock: time steps at each rest until its deadline
};
// The calling thread's record. Every thread the process starts has one from
// its creation (pthread_create is wrapped), the first thread from the start.
thread_rec *self_rec();
void name_thread(const char *name);
// For the stand-in's own threads (the driver's system threads, deferred
// calls, timers, the bus, work items): a thread woken does not preempt its
// waker but runs once the waker blocks, spins, stalls or ends (or has gone
// on for a while without), and then finds everything recorded for it
// meanwhile. On one core a producer so hands over a batch per wake instead
// of a switch per item; no wake is lost or delayed past the waker's own
// wait, which the contract allows.
void serve_in_batches();
// Called when a thread ends; its record is forgotten.
void thread_exit();
bool thread_known(pthread_t id);
void block_begin(thread_rec *r, ULONGLONG deadline, int kind, const void *object, const char *what);
void block_sleep(thread_rec *r);
// block_sleep with a bound in host time on a virtual clock: false when no
// step of the clock at a rest came for a long stretch of host time (a thread
// busy outside the platform keeps the rest from coming); the caller then
// runs again, counted running.
bool block_sleep_bounded(thread_rec *r);
// Makes r runnable; false when it was not blocked. poll: a look at rest, no activity.
bool wake(thread_rec *r, bool poll);
void wake_due(ULONGLONG now);
void wake_timed();
// Polling waiters that have not looked since the last activity look again.
bool wake_stale_polls();
// Other threads blocked with a deadline on a dispatcher object, a delay or a polling wait.
int timed_waiters();
uint64_t activity();
void note_activity();
void set_seen(thread_rec *r, uint64_t seen);
bool take_hung(thread_rec *r);
// What a dispatcher wait is for (set before the record joins the waiter list).
void set_objects(thread_rec *r, const void *object, const void *object2);
// plat_cond_wait with a deadline in interrupt time (FOREVER: none).
bool cond_wait_until(plat_cond *c, std::unique_lock<std::mutex> &lk, const std::function<bool()> &pred,
                     const char *what, ULONGLONG deadline);
// Waiter lists, guarded by their owner's lock.
void list_add(thread_rec **head, thread_rec *r, const void *list);
void list_remove(thread_rec **head, thread_rec *r);
void list_wake_all(thread_rec **head);
void list_wake_object(thread_rec *head, const void *object);
// Wakes decided under a lock and let go after it: a sleeper let go while its
// waker still holds the lock it retakes first only blocks on that lock again
// (on one core, two more switches). A record marked here is counted running
// and waits for its token, so it cannot end before release.
struct wakes_after_unlock {
    static constexpr int CAP = 8;
    thread_rec *recs[CAP];
    int n = 0;
    void add(thread_rec *r);
    void release();
    ~wakes_after_unlock() { release(); }
};
void list_take_all(thread_rec **head, wakes_after_unlock *w);
// Wakes decided at DISPATCH_LEVEL take effect on this processor once it
// drops below it, as on the real platform: the woken thread does not
// preempt a completion routine or a deferred call for each frame. The
// thread lets them go when its IRQL drops below DISPATCH_LEVEL, when it
// finishes a completion routine or a deferred call (below_dispatch), and
// always before it blocks or spins on a spin lock, and when it ends
// (release_held_wakes). A thread that serves in batches holds its wakes at
// every IRQL and lets them go at below_dispatch only after many of them.
void release_held_wakes();
void below_dispatch();
void list_take_object(thread_rec *head, const void *object, wakes_after_unlock *w);
// Every known thread is blocked: the next step (a look, a time step or a hang).
void at_rest();
// The calling thread, counted blocked, lets virtual time step from rest to
// rest up to deadline and waits for the first rest at or after it. False when
// the other threads made no progress for a long stretch of host time without
// coming to rest (one blocked outside the platform): the caller then stands
// alone, running again.
bool move_wait(ULONGLONG deadline);
void hang_report(const char *why);
// While the stand-in stops its threads, a hang is not reported.
void stopping(bool on);
// Joins a thread of the stand-in's own, waiting for its end through the platform.
void join_thread(std::thread &t);

// ---- The clock (dispatcher.cpp) ------------------------------------------------------------------------
bool clock_virtual();
bool clock_auto_advance();
ULONGLONG clock_now();
std::chrono::steady_clock::time_point real_time_point(ULONGLONG interrupt_time);
ULONGLONG timers_next_due();
// Moves virtual time to t (never back), fires the timers due and wakes the
// waits that ran out; look: polling waiters look again too.
void clock_jump(ULONGLONG t, bool look);
// The step at a rest: moves virtual time to t (never back) and then fires
// the one timer that fell due first (of those due at one instant, the one
// set first), provided it fell due no later than waiter_due, the first
// deadline of a thread's wait; true when it fired one. The work each timer
// starts is done before the next fires, whatever the threads' timing.
bool clock_step_first(ULONGLONG t, ULONGLONG waiter_due);

ULONGLONG interrupt_time_locked();
// Waits on the dispatcher until pred() holds or the interrupt time reaches
// deadline (FOREVER = no limit). Returns pred()'s last value. Called with
// g_disp held through lk; object is what pred looks at (null: time only).
bool wait_locked(std::unique_lock<std::mutex> &lk, ULONGLONG deadline,
                 const std::function<bool()> &pred, const DISPATCHER_HEADER *object,
                 const DISPATCHER_HEADER *object2 = nullptr, int kind = WAIT_OBJECT,
                 const char *what = nullptr);


void set_current_irql(KIRQL irql);
void note_irql_violation(const char *what);
void workitems_reset();
void dbg_reset();
void mem_reset();
// A pool block the stand-in keeps for reuse (a lookaside list's cached
// entry) is parked: still allocated, but not counted outstanding, since the
// driver no longer holds it. Parking a block that is not live, or freeing or
// unparking one that is not parked, aborts.
void mem_park(PVOID p);
void mem_unpark(PVOID p);
// Hands a parked block out again as a new allocation: it may be made to fail
// at the "mem" point (it then stays parked), is filled as a fresh block is
// and is counted among the allocations.
bool mem_reuse(PVOID p);
void ndis_reset();
void wdf_reset();
void dispatcher_reset();

// Stop and join the service threads of each area; a later use starts them
// again. The counts say how many run. Each area calls shutdown_at_exit when
// it starts a thread, so that a process that never calls plat_shutdown still
// joins its threads when it exits.
void shutdown_at_exit();
void usb_shutdown();
// A thread that sent a request while it held a spin lock owes the bus its
// service: it serves the bus once it lets go of its last spin lock
// (usb_serve_owed), or hands the work to the bus thread when it blocks,
// spins on a spin lock or ends first (usb_hand_owed).
extern thread_local bool t_usb_owed;
void usb_serve_owed();
void usb_hand_owed();
inline void usb_hand_owed_if_any()
{
    if (t_usb_owed)
        usb_hand_owed();
}
// Spin locks the calling thread holds.
int spin_locks_held();
void workitems_shutdown();
void dispatcher_shutdown();
int usb_service_threads();
int workitems_service_threads();
int dispatcher_service_threads();

} // namespace plat
