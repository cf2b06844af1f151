// What tests and the runner use to drive and inspect the platform stand-in.
// The driver never includes this header.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/kmdf.h"
#include "platform/ndis.h"

// Resets every recorded fact and knob (not the clock mode).
void plat_reset();
// Stops and joins the stand-in's own threads (USB bus, work-item workers,
// DPC, clock) once they have finished the work queued to them, and joins the
// system threads that have ended. Call when nothing runs any more; a later
// use of the stand-in starts the threads again. A process that started any
// of them also does this when it exits.
void plat_shutdown();
// Service threads now running.
int plat_service_threads();
// Each area of the stand-in registers what plat_reset must clear (call from a
// static initialiser of the area's own unit).
void plat_on_reset(void (*fn)());

// ---- Clock ---------------------------------------------------------------------------------
// Real mode follows the host's monotonic clock. Virtual mode moves only when
// every thread is blocked in a platform wait with nothing runnable, and then
// only for a test's move, a stall, or auto-advance; it then jumps straight
// to the earliest deadline (a timed wait's or a timer's).
// Every thread of the process is known to the clock from its creation (the
// stand-in wraps thread creation): it counts as busy from then until it ends,
// except while it blocks in a platform wait. A thread that blocks outside the
// platform (its own condition variable, future, join, sleep or spin) still
// counts as busy, so the clock does not move meanwhile: a block that waits
// for platform time must go through the platform's waits (below).
//
// Every thread blocked and no deadline left (or, without auto-advance, every
// thread blocked with no move or stall to step for) is a hang: reported at once on stderr with each thread's
// wait; the polling waits (plat_wait_until and the waits built on it) then
// end, failed; with none of those the process aborts.
void plat_clock_use_virtual(bool on);
bool plat_clock_is_virtual();
void plat_clock_set_auto_advance(bool on);
// No effect, kept for callers: auto-advance always waits for every thread.
void plat_clock_set_advance_when_idle(bool on);
// Advances virtual time as auto-advance would over that stretch: the caller
// counts as blocked meanwhile, and time steps to the next deadline (a timed
// wait's or a timer's) only when every other thread is blocked in a platform
// wait, so the work each step starts (DPCs, work items, the driver's
// threads, the bus, the simulated adapter) is done before the next. Returns
// at the first such rest at the target: the DPCs of every timer that fell
// due, and what they started, have run. Called from a DPC or with a spin
// lock held, it only steps from timer to timer, waiting at each for the DPCs
// (from a DPC: they run once it returns). A stall
// (KeStallExecutionProcessor) counts as a timed wait, within a move or not:
// its time passes only at a rest, stepping as a move does (timers due within
// it fire at their own time), so a thread stalling in a loop for another
// thread's work, or for the mover itself, neither keeps the move from its
// rest nor moves the clock past what is due, nor moves it under a test that
// runs; only a stall holding a spin lock passes its time at once. A thread
// busy outside the platform keeps the rest from coming: after a long stretch
// of host time with no step of the clock at a rest (whatever the other
// threads do meanwhile), that is reported as a hang and the move (or the
// stall) ends as such a step does.
void plat_clock_advance_us(ULONGLONG microseconds);
inline void plat_clock_advance_ms(ULONGLONG ms) { plat_clock_advance_us(ms * 1000); }
ULONGLONG plat_clock_now_us();
// Number of other threads now blocked in a timed wait (on a dispatcher
// object, a delay or a polling wait with a limit), so a test knows when to
// advance.
int plat_clock_timed_waiters();
// Waits until at least n threads sit in such timed waits; false at a hang, or
// when platform_ms of platform time pass first (0: no limit).
bool plat_clock_wait_for_waiters(int n, int platform_ms = 0);
// Waits until every queued DPC has run.
void plat_dpc_drain();

// ---- Waits the clock sees ----------------------------------------------------------------------
// A thread that blocks for something that needs platform time must do so
// through the platform (its waits, or these).
//
// Waits until pred() holds. pred is looked at when the wait begins, then each
// time the platform comes to rest (every thread blocked) after some activity,
// before time moves on, and when a test or a stall moves the clock; on the
// real clock, after every yield. False when platform_ms of platform time pass
// first (0: no limit), or at a hang. what names the wait in a hang report.
bool plat_wait_until(const std::function<bool()> &pred, ULONG platform_ms = 0, const char *what = nullptr);
// The same for a pred that only reads what other threads leave behind their
// own locks (a simulated peer's counts, the records of what the miniport
// handed upward) and that no thread holds while it blocks: at a rest the
// thread that brought the clock there looks at it in place, and the waiter
// is woken only once it holds (a wake for each look would cost the host a
// switch at every step of the clock).
bool plat_wait_until_read(const std::function<bool()> &pred, ULONG platform_ms = 0, const char *what = nullptr);
// Counts as activity: polling waiters look again at the next rest (call after
// changing what one looks at, from a thread that then blocks outside the
// platform or only polls).
void plat_wait_kick();
// A condition variable whose waiters the clock sees as blocked. Notify with
// the mutex held (the waiter list is guarded by it). A hang does not end its
// waits: the process aborts with the report.
namespace plat {
struct thread_rec;
}
struct plat_cond {
    plat::thread_rec *waiters = nullptr;
};
// Waits with lk held until pred() holds; false when platform_ms of platform
// time pass first (0: no limit). what names the wait in a hang report.
bool plat_cond_wait(plat_cond *c, std::unique_lock<std::mutex> &lk, const std::function<bool()> &pred,
                    const char *what, ULONG platform_ms = 0);
void plat_cond_notify_all(plat_cond *c);
// Wakes one waiter (the last to wait), taken off the condition at once: a
// second call wakes another.
void plat_cond_notify_one(plat_cond *c);
// A wait for an instant another thread names: with lk held, it ends once
// *at (KeQueryInterruptTime's units; 0: not named yet; guarded by lk) has
// come. The namer writes *at and calls plat_cond_notify_at(c, *at) with
// lk held: on the discrete-event clock the waiter is not woken then but at
// that instant, as a stall's end is (time steps to it without a test
// moving the clock), and does not run meanwhile.
void plat_cond_wait_instant(plat_cond *c, std::unique_lock<std::mutex> &lk, const ULONGLONG *at, const char *what);
void plat_cond_notify_at(plat_cond *c, ULONGLONG at);
// Names the calling thread in a hang report.
void plat_thread_name(const char *name);
// The calling thread holds the wakes it gives until it blocks (or has
// served a batch of work): a thread it wakes does not preempt it at each
// hand-off on the one processor they share, and runs once it waits. Time
// stands still meanwhile, so only the host's order of the two changes.
void plat_serve_in_batches();
// True while, on the discrete-event clock, no other thread can have run
// since a step of the clock woke the calling thread, nor can before it
// blocks (it serves in batches and holds what it woke): whatever else
// happens at this instant is done, so what it does now takes the same
// course every run whichever thread the host would have run first.
bool plat_alone();
// On: every thread of the process runs on one processor (the one the
// calling thread runs on now), and so does every thread started later;
// off: each gets back the processors the process was given. On the
// discrete-event clock the threads mostly hand work to one another and
// take turns: on one processor a hand-off is a switch, where on many it is
// a wake of another, often idle, processor that costs ten times as much.
// The runner turns it on unless the threaded road is asked for
// (WYN_THREADED_ROAD), which runs spread over the machine.
void plat_run_on_one_processor(bool on);
// Joins t, waiting for its end through the platform (a plain join blocks
// outside it, and the clock then waits for the joining thread).
void plat_thread_join(std::thread &t);

// ---- Failure injection -------------------------------------------------------------------------
// The nth call from now (1 = the next one) of the named point fails, and the
// count-1 calls after it. Points: "mem" (every pool allocation), "workitem",
// "wdf_driver", "thread", and those the later stand-in areas add.
void plat_fail_at(const char *point, int nth, int count = 1);
void plat_fail_clear();
bool plat_fail_check(const char *point); // used by the stand-in itself

// ---- Memory accounting ---------------------------------------------------------------------------
size_t plat_mem_outstanding();
size_t plat_mem_outstanding_tag(ULONG tag);
size_t plat_mem_allocations(); // successful allocations since reset
// Every pool allocation larger than bytes fails until the limit is lifted
// (0) or the stand-in is reset.
void plat_mem_fail_above(size_t bytes);
// Called with every block just before the pool takes it back (null: none).
void plat_mem_on_free(void (*observer)(const void *block, size_t size));

// ---- IRQL discipline ----------------------------------------------------------------------------
// Blocking waits above PASSIVE_LEVEL are counted, not performed.
int plat_irql_violations();

// ---- Spin locks -------------------------------------------------------------------------------
// The next release of lock runs fn(context) once, on the releasing thread
// just after the lock is free: a test acts at a chosen point between two
// steps of the code under test. A null fn clears the hook.
void plat_spinlock_on_release(const KSPIN_LOCK *lock, void (*fn)(void *), void *context);

// ---- Debugger output ----------------------------------------------------------------------------
struct plat_dbg_line {
    bool ex;        // DbgPrintEx
    ULONG component;
    ULONG level;
    std::string text;
};
std::vector<plat_dbg_line> plat_dbg_lines();
std::vector<std::string> plat_dbg_texts();
void plat_dbg_clear();
void plat_dbg_echo(bool on); // also write every line to stderr
// Waits until a line containing text has been printed since the last clear
// (looked at as plat_wait_until does); false when platform_ms of platform
// time pass first, or at a hang. 0: looks once, now.
bool plat_dbg_wait_for(const std::string &text, int platform_ms = 120000);

// ---- NDIS ------------------------------------------------------------------------------------------
void plat_ndis_set_version(UINT version);
// The next registration returns status; writeHandle says whether it still
// hands out a driver handle first.
void plat_ndis_fail_register(NDIS_STATUS status, bool writeHandle);
struct plat_ndis_registration {
    bool registered;
    int register_calls;
    int deregister_calls;
    NDIS_HANDLE driver_handle;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    bool have_ss;
    NDIS_MINIPORT_SS_CHARACTERISTICS ss;
    int optional_calls;
};
plat_ndis_registration plat_ndis_registration_state();
// Waits until every queued I/O work item has run.
void plat_workitems_drain();
int plat_workitems_outstanding();

// ---- KMDF --------------------------------------------------------------------------------------------
struct plat_wdf_state {
    int driver_create_calls;
    bool driver_exists;
    int miniport_unload_calls;
    WDF_DRIVER_CONFIG last_config;
};
plat_wdf_state plat_wdf_state_get();

// ---- Named events ----------------------------------------------------------------------------
// Named events still open (IoCreateSynchronizationEvent).
size_t plat_named_event_count();
