// Dispatcher objects, IRQL, spin locks, threads, timers, DPCs and the clock.
#include <algorithm>
#include <dlfcn.h>
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "platform/control.h"
#include "platform/control_usb.h"
#include "internal.h"

namespace plat {

std::mutex &g_disp = *new std::mutex;

namespace {

using steady = std::chrono::steady_clock;

// 2026-01-01 00:00:00 UTC in 100-ns units since 1601-01-01: the virtual
// system clock starts there so that every run sees the same time.
constexpr ULONGLONG VIRTUAL_EPOCH_1601 = 134116128000000000ULL;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG EPOCH_DIFF_100NS = 116444736000000000ULL;

// The machine was up this long when the process (the driver's load)
// began: as on a real one, no driver reads an uptime of zero, which some of
// its records take for "never" (the scanner's start time).
constexpr auto UP_BEFORE_LOAD = std::chrono::seconds(10);

struct clock_state {
    bool virt = false;
    bool auto_advance = false;
    // 100-ns units since boot; before the clock first goes virtual, the
    // uptime at the load.
    ULONGLONG virt_now = std::chrono::duration_cast<std::chrono::nanoseconds>(UP_BEFORE_LOAD).count() / 100;
    steady::time_point real_base = steady::now() - UP_BEFORE_LOAD;
};
clock_state g_clock;
// The latest time anyone read on the host's clock. The virtual clock goes
// on from the later of its own last time and this: a stretch of host time
// that no one looked at leaves no trace, so virtual time never depends on
// how long the host took to get there (a run started, or a section on the
// host's clock ended, a little later or sooner).
std::atomic<ULONGLONG> g_real_read_max{0};
ULONGLONG real_read(ULONGLONG t)
{
    ULONGLONG seen = g_real_read_max.load(std::memory_order_relaxed);
    while (t > seen && !g_real_read_max.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
    return t;
}
// The clock as readers see it without the dispatcher lock: the mode, the
// virtual time, and the real clock's base, each published after it changes
// under the lock (the time or base before the mode that uses it).
std::atomic<bool> g_pub_virt{false};
std::atomic<bool> g_pub_auto{false};
std::atomic<ULONGLONG> g_pub_virt_now{0};
std::atomic<steady::rep> g_pub_real_base{g_clock.real_base.time_since_epoch().count()};
void set_virt_now_locked(ULONGLONG t)
{
    g_clock.virt_now = t;
    g_pub_virt_now.store(t, std::memory_order_release);
}

std::vector<KTIMER *> &g_timers = *new std::vector<KTIMER *>; // inserted, unordered

// DPC queue, served by one thread at DISPATCH_LEVEL.
std::deque<KDPC *> &g_dpcq = *new std::deque<KDPC *>;
int g_dpc_running = 0;
plat_cond &g_dpc_work = *new plat_cond; // the DPC thread waits here
plat_cond &g_dpc_idle = *new plat_cond; // drains wait here
// The clock thread waits here (for its next timer on the real clock, for a
// timer set, the mode or the stop).
plat_cond &g_clock_mode_cv = *new plat_cond;
bool g_dpc_thread_started = false;
bool g_clock_thread_started = false;
std::thread &g_dpc_thread = *new std::thread;
std::thread &g_clock_thread = *new std::thread;
bool g_service_stop = false; // the DPC and clock threads end

int g_irql_violations = 0;

// An event's state is read and changed atomically, so that setting an event
// already set, or taking one that is set, needs no dispatcher lock; the lock
// stays for whatever wakes or blocks a thread. Everything else changes its
// state under the lock only.
std::atomic_ref<LONG> state_of(DISPATCHER_HEADER &h) { return std::atomic_ref<LONG>(h.SignalState); }
bool is_event(const DISPATCHER_HEADER &h)
{
    return h.Type == SynchronizationEventObject || h.Type == NotificationEventObject;
}

// Threads blocked on dispatcher objects (or delays), each sleeping on its own
// record, so that a signal wakes the threads waiting on that object only.
thread_rec *g_waiters = nullptr;

// Threads blocked on objects, counted per hash of the object: a setter that
// finds no one counted for its event has no one to wake and skips the lock.
// A waiter counts itself (under the lock) before it first looks at the
// state, and a setter looks here only after it changed the state: one of
// them sees the other.
constexpr size_t WAIT_BUCKETS = 64;
std::atomic<int> g_blocked_on[WAIT_BUCKETS];
std::atomic<int> &blocked_on(const DISPATCHER_HEADER *object)
{
    return g_blocked_on[(reinterpret_cast<uintptr_t>(object) >> 4) % WAIT_BUCKETS];
}

void wake_object_locked(const DISPATCHER_HEADER *object) { list_wake_object(g_waiters, object); }

thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local bool t_dpc_thread = false;
thread_local int t_spin_held = 0; // spin locks the thread holds

void ensure_service_threads_locked();

// The timer signalled and its DPC queued; true when it queued one.
bool expire_locked(KTIMER *t)
{
    wake_object_locked(&t->Header);
    if (t->Dpc && !t->Dpc->Queued) {
        t->Dpc->Queued = 1;
        g_dpcq.push_back(t->Dpc);
        return true;
    }
    return false;
}

void fire_due_timers_locked()
{
    ULONGLONG now = interrupt_time_locked();
    bool queued = false;
    for (size_t i = 0; i < g_timers.size();) {
        KTIMER *t = g_timers[i];
        if (t->DueTime > now) {
            ++i;
            continue;
        }
        t->Header.SignalState = 1;
        if (t->Period > 0) {
            t->DueTime += static_cast<ULONGLONG>(t->Period) * 10000ULL;
            if (t->DueTime <= now)
                t->DueTime = now + static_cast<ULONGLONG>(t->Period) * 10000ULL;
            ++i;
        } else {
            t->Inserted = 0;
            g_timers.erase(g_timers.begin() + static_cast<std::ptrdiff_t>(i));
        }
        queued = expire_locked(t) || queued;
    }
    if (queued)
        plat_cond_notify_all(&g_dpc_work);
}

// Of the timers due first, the one set first (g_timers keeps the order
// they were set in); null when none is due by now.
KTIMER *first_due_timer_locked(ULONGLONG now)
{
    KTIMER *first = nullptr;
    for (KTIMER *t : g_timers)
        if (t->DueTime <= now && (!first || t->DueTime < first->DueTime))
            first = t;
    return first;
}

ULONGLONG next_timer_due_locked()
{
    ULONGLONG next = FOREVER;
    for (KTIMER *t : g_timers)
        if (t->DueTime < next)
            next = t->DueTime;
    return next;
}

void drain_dpcs_locked(std::unique_lock<std::mutex> &lk)
{
    if (t_dpc_thread)
        return; // a DPC cannot wait for itself
    plat_cond_wait(&g_dpc_idle, lk, [] { return g_dpcq.empty() && g_dpc_running == 0; },
                   "the deferred calls to finish");
}

// Moves virtual time to target by hand, stopping at every timer that falls
// due on the way so that its DPC runs at its own time, without waiting for
// what those DPCs start on other threads.
void step_to(ULONGLONG target)
{
    std::unique_lock<std::mutex> lk(g_disp);
    for (;;) {
        ULONGLONG next = next_timer_due_locked();
        if (next > target)
            break;
        lk.unlock();
        clock_jump(next, true);
        lk.lock();
        drain_dpcs_locked(lk);
    }
    lk.unlock();
    clock_jump(target, true);
}

// Moves virtual time to target by hand as auto-advance would: the caller
// counts as blocked, time steps to the next deadline only when every other
// thread waits, and the move ends at the first rest at the target.
void advance_to(ULONGLONG target)
{
    // A DPC, or a thread holding a spin lock another may spin on, would wait
    // for itself: it steps without waiting for the rest.
    if (t_dpc_thread || t_irql >= DISPATCH_LEVEL || t_spin_held != 0) {
        step_to(target);
        return;
    }
    if (!move_wait(target)) {
        hang_report("a hand move of the clock waits for a thread busy outside the platform");
        step_to(target);
    }
}

// Names the calling thread so that a profile splits CPU time per thread
// (pthread names hold 15 characters).
void name_this_thread(const char *name)
{
    char shortened[16];
    std::snprintf(shortened, sizeof shortened, "%s", name);
    pthread_setname_np(pthread_self(), shortened);
    name_thread(name);
}

void dpc_thread_main()
{
    name_this_thread("plat-dpc");
    serve_in_batches();
    t_irql = DISPATCH_LEVEL;
    t_dpc_thread = true;
    std::unique_lock<std::mutex> lk(g_disp);
    for (;;) {
        plat_cond_wait(&g_dpc_work, lk, [] { return !g_dpcq.empty() || g_service_stop; }, "deferred calls");
        if (g_dpcq.empty())
            break; // stopped with no DPC left
        KDPC *d = g_dpcq.front();
        g_dpcq.pop_front();
        d->Queued = 0;
        ++g_dpc_running;
        PKDEFERRED_ROUTINE r = d->DeferredRoutine;
        PVOID ctx = d->DeferredContext, a1 = d->SystemArgument1, a2 = d->SystemArgument2;
        lk.unlock();
        if (r)
            r(d, ctx, a1, a2);
        t_irql = DISPATCH_LEVEL;
        below_dispatch();
        lk.lock();
        --g_dpc_running;
        if (g_dpcq.empty())
            plat_cond_notify_all(&g_dpc_idle);
    }
}

// Fires kernel timers in real mode; in virtual mode the step at rest does.
void clock_thread_main()
{
    name_this_thread("plat-clock");
    serve_in_batches();
    std::unique_lock<std::mutex> lk(g_disp);
    for (;;) {
        if (g_service_stop)
            return;
        ULONGLONG next = FOREVER;
        if (!g_clock.virt) {
            next = next_timer_due_locked();
            if (next <= interrupt_time_locked()) {
                fire_due_timers_locked();
                continue;
            }
        }
        // One look per notification: a timer set, the mode or the stop.
        bool notified = false;
        cond_wait_until(
            &g_clock_mode_cv, lk, [&notified] { return std::exchange(notified, true); }, "timers on the real clock",
            next);
    }
}

void ensure_service_threads_locked()
{
    if (!g_dpc_thread_started) {
        shutdown_at_exit();
        g_dpc_thread_started = true;
        g_dpc_thread = std::thread(dpc_thread_main);
    }
    if (!g_clock_thread_started) {
        g_clock_thread_started = true;
        g_clock_thread = std::thread(clock_thread_main);
    }
}

const char *object_name(const DISPATCHER_HEADER *h)
{
    if (!h)
        return "time";
    switch (h->Type) {
    case SynchronizationEventObject:
        return "a synchronization event";
    case NotificationEventObject:
        return "a notification event";
    case MutantObject:
        return "a mutex";
    case ThreadObject:
        return "a thread's end";
    default:
        return "an object";
    }
}

} // namespace

ULONGLONG interrupt_time_locked()
{
    if (g_clock.virt)
        return g_clock.virt_now;
    return real_read(static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - g_clock.real_base).count() / 100));
}

bool clock_virtual() { return g_pub_virt.load(std::memory_order_acquire); }
bool clock_auto_advance() { return g_pub_auto.load(std::memory_order_acquire); }
ULONGLONG clock_now() { return KeQueryInterruptTime(); }

steady::time_point real_time_point(ULONGLONG interrupt_time)
{
    const steady::duration base(g_pub_real_base.load(std::memory_order_acquire));
    return steady::time_point(base) + std::chrono::nanoseconds(interrupt_time * 100);
}

ULONGLONG timers_next_due()
{
    std::lock_guard<std::mutex> g(g_disp);
    return next_timer_due_locked();
}

void clock_jump(ULONGLONG t, bool look)
{
    ULONGLONG now;
    {
        std::lock_guard<std::mutex> g(g_disp);
        if (!g_clock.virt)
            return;
        if (t > g_clock.virt_now && t != FOREVER)
            set_virt_now_locked(t);
        fire_due_timers_locked();
        now = g_clock.virt_now;
    }
    note_activity();
    wake_due(now);
    // Moved by hand or by a stall while threads run: what a test waits for
    // may hold now. (A step at rest leaves that to the next rest.)
    if (look)
        wake_stale_polls();
}

bool clock_step_first(ULONGLONG t, ULONGLONG waiter_due)
{
    {
        std::lock_guard<std::mutex> g(g_disp);
        if (!g_clock.virt)
            return false;
        if (t > g_clock.virt_now && t != FOREVER)
            set_virt_now_locked(t);
        KTIMER *first = first_due_timer_locked(g_clock.virt_now);
        if (!first || first->DueTime > waiter_due)
            return false;
        first->Header.SignalState = 1;
        if (first->Period > 0) {
            const ULONGLONG now = g_clock.virt_now;
            first->DueTime += static_cast<ULONGLONG>(first->Period) * 10000ULL;
            if (first->DueTime <= now)
                first->DueTime = now + static_cast<ULONGLONG>(first->Period) * 10000ULL;
        } else {
            first->Inserted = 0;
            g_timers.erase(std::find(g_timers.begin(), g_timers.end(), first));
        }
        if (expire_locked(first))
            plat_cond_notify_all(&g_dpc_work);
    }
    note_activity();
    return true;
}

bool wait_locked(std::unique_lock<std::mutex> &lk, ULONGLONG deadline,
                 const std::function<bool()> &pred, const DISPATCHER_HEADER *object,
                 const DISPATCHER_HEADER *object2, int kind, const char *what)
{
    thread_rec *self = self_rec();
    set_objects(self, object, object2);
    list_add(&g_waiters, self, &g_waiters);
    if (object)
        blocked_on(object).fetch_add(1);
    if (object2)
        blocked_on(object2).fetch_add(1);
    struct unlink {
        thread_rec *self;
        const DISPATCHER_HEADER *object, *object2;
        ~unlink()
        {
            if (object)
                blocked_on(object).fetch_sub(1);
            if (object2)
                blocked_on(object2).fetch_sub(1);
            list_remove(&g_waiters, self);
            set_objects(self, nullptr, nullptr);
        }
    } leave{self, object, object2};
    for (;;) {
        if (pred())
            return true;
        ULONGLONG now = interrupt_time_locked();
        if (deadline != FOREVER && now >= deadline) {
            // A look that does not block may be one turn of a loop that
            // waits for the very thread a held wake is for.
            release_held_wakes();
            return false;
        }
        block_begin(self, deadline, kind, object, what ? what : object_name(object));
        lk.unlock();
        block_sleep(self);
        lk.lock();
    }
}

int spin_locks_held() { return t_spin_held; }

void set_current_irql(KIRQL irql)
{
    t_irql = irql;
    if (irql < DISPATCH_LEVEL)
        below_dispatch();
}

void note_irql_violation(const char *what)
{
    ++g_irql_violations;
    std::fprintf(stderr, "platform: %s above PASSIVE_LEVEL\n", what);
}

} // namespace plat

using namespace plat;

// ---- IRQL --------------------------------------------------------------------------
KIRQL KeGetCurrentIrql() { return t_irql; }
void KeRaiseIrql(KIRQL newIrql, KIRQL *oldIrql)
{
    *oldIrql = t_irql;
    t_irql = newIrql;
}
void KeLowerIrql(KIRQL newIrql)
{
    t_irql = newIrql;
    if (newIrql < DISPATCH_LEVEL)
        below_dispatch();
}
KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old = t_irql;
    t_irql = DISPATCH_LEVEL;
    return old;
}

// ---- Spin locks ---------------------------------------------------------------------
namespace {
thread_local char t_lock_tag; // its address tells the owning thread

// A test's action for the next release of one lock.
std::atomic<const KSPIN_LOCK *> g_release_hook_lock{nullptr};
std::mutex &g_release_hook_mutex = *new std::mutex;
void (*g_release_hook_fn)(void *) = nullptr;
void *g_release_hook_ctx = nullptr;

void release_raw(KSPIN_LOCK *lock)
{
    std::atomic_ref<ULONG_PTR>(*lock).store(0, std::memory_order_release);
    --t_spin_held;
}

void run_release_hook(KSPIN_LOCK *lock)
{
    if (g_release_hook_lock.load(std::memory_order_acquire) != lock)
        return;
    void (*fn)(void *) = nullptr;
    void *ctx = nullptr;
    {
        std::lock_guard<std::mutex> g(g_release_hook_mutex);
        const KSPIN_LOCK *expected = lock;
        if (!g_release_hook_lock.compare_exchange_strong(expected, nullptr))
            return; // another thread's release took it
        fn = g_release_hook_fn;
        ctx = g_release_hook_ctx;
    }
    if (fn)
        fn(ctx);
}
} // namespace

void plat_spinlock_on_release(const KSPIN_LOCK *lock, void (*fn)(void *), void *context)
{
    std::lock_guard<std::mutex> g(g_release_hook_mutex);
    g_release_hook_fn = fn;
    g_release_hook_ctx = context;
    g_release_hook_lock.store(fn ? lock : nullptr, std::memory_order_release);
}

void KeInitializeSpinLock(KSPIN_LOCK *lock) { *lock = 0; }

namespace {
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
} // namespace

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK *lock)
{
    std::atomic_ref<ULONG_PTR> w(*lock);
    ULONG_PTR me = reinterpret_cast<ULONG_PTR>(&t_lock_tag);
    for (;;) {
        ULONG_PTR expected = 0;
        if (w.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
            ++t_spin_held;
            return;
        }
        if (expected == me) {
            std::fprintf(stderr, "platform: spin lock %p acquired twice by one thread\n",
                         static_cast<void *>(lock));
            std::abort();
        }
        // The holder may be a thread this one woke and holds back, or one
        // that waits for bus work this one owes.
        usb_hand_owed_if_any();
        release_held_wakes();
        // A holder on another core lets go within a few hundred cycles; one
        // that was preempted needs this core, so spin a little, then yield.
        for (int i = 0; i < 100 && w.load(std::memory_order_relaxed) != 0; ++i)
            cpu_relax();
        if (w.load(std::memory_order_relaxed) != 0)
            std::this_thread::yield();
    }
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK *lock)
{
    release_raw(lock);
    run_release_hook(lock);
    if (t_spin_held == 0 && t_usb_owed)
        usb_serve_owed();
}

void KeAcquireSpinLock(KSPIN_LOCK *lock, KIRQL *oldIrql)
{
    KIRQL old = t_irql;
    t_irql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(lock);
    *oldIrql = old;
}

void KeReleaseSpinLock(KSPIN_LOCK *lock, KIRQL newIrql)
{
    release_raw(lock);
    t_irql = newIrql;
    if (newIrql < DISPATCH_LEVEL)
        below_dispatch();
    run_release_hook(lock);
    if (t_spin_held == 0 && t_usb_owed)
        usb_serve_owed();
}

// ---- Events and mutexes ---------------------------------------------------------------
void KeInitializeEvent(KEVENT *event, EVENT_TYPE type, BOOLEAN state)
{
    std::lock_guard<std::mutex> g(g_disp);
    event->Header.Type = type == SynchronizationEvent ? SynchronizationEventObject
                                                      : NotificationEventObject;
    event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    event->Header.Absolute = 0;
    event->Header.Inserted = 0;
    state_of(event->Header).store(state ? 1 : 0);
}

LONG KeSetEvent(KEVENT *event, LONG, BOOLEAN)
{
    // Already signalled: whoever waits on it was woken when it was set (the
    // exchange still orders this caller's writes before the taker's reads).
    LONG prev = state_of(event->Header).exchange(1);
    if (!prev && blocked_on(&event->Header).load()) {
        // A waiter holds the lock from its look at the state until it
        // sleeps: taking the lock here reaches it either way. It runs
        // once the lock is free.
        wakes_after_unlock wakes;
        std::lock_guard<std::mutex> g(g_disp);
        list_take_object(g_waiters, &event->Header, &wakes);
    }
    return prev;
}

LONG KeResetEvent(KEVENT *event)
{
    return state_of(event->Header).exchange(0);
}

void KeClearEvent(KEVENT *event) { KeResetEvent(event); }

LONG KeReadStateEvent(KEVENT *event)
{
    return state_of(event->Header).load();
}

void KeInitializeMutex(KMUTEX *mutex, ULONG level)
{
    std::lock_guard<std::mutex> g(g_disp);
    mutex->Header.Type = MutantObject;
    mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    mutex->Header.SignalState = 1;
    mutex->OwnerThread = nullptr;
    mutex->Level = level;
    mutex->Recursion = 0;
}

LONG KeReleaseMutex(KMUTEX *mutex, BOOLEAN)
{
    std::lock_guard<std::mutex> g(g_disp);
    LONG prev = mutex->Header.SignalState;
    if (mutex->OwnerThread != KeGetCurrentThread()) {
        std::fprintf(stderr, "platform: mutex %p released by a thread that does not own it\n",
                     static_cast<void *>(mutex));
        std::abort();
    }
    if (--mutex->Recursion == 0) {
        mutex->OwnerThread = nullptr;
        mutex->Header.SignalState = 1;
        wake_object_locked(&mutex->Header);
    }
    return prev;
}

// ---- Threads --------------------------------------------------------------------------------
struct KTHREAD {
    DISPATCHER_HEADER Header; // signalled when the thread has ended
    std::atomic<int> refs{1};
    std::atomic<KPRIORITY> priority{8}; // set by the thread, read by anyone
    bool system = false;
};

namespace {
struct system_thread_ends {};

struct own_thread {
    KTHREAD *k = nullptr;
    ~own_thread()
    {
        if (k && !k->system)
            delete k;
    }
};
thread_local own_thread t_self;

void deref_thread(KTHREAD *k)
{
    if (k->refs.fetch_sub(1) == 1)
        delete k;
}

// Every system thread, so that shutdown can join those that have ended.
struct system_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};
std::mutex &g_sys_lock = *new std::mutex;
std::list<system_thread> &g_sys_threads = *new std::list<system_thread>;

// Joins the system threads whose routine has returned; with all, also lets
// go of those still running (and says so).
void join_system_threads(bool all)
{
    std::list<system_thread> done;
    {
        std::lock_guard<std::mutex> g(g_sys_lock);
        for (auto it = g_sys_threads.begin(); it != g_sys_threads.end();) {
            auto next = std::next(it);
            if (it->ended->load() || all)
                done.splice(done.end(), g_sys_threads, it);
            it = next;
        }
    }
    for (system_thread &t : done) {
        if (t.ended->load()) {
            t.thread.join();
        } else {
            std::fprintf(stderr, "platform: a system thread still runs at shutdown\n");
            t.thread.detach();
        }
    }
}
} // namespace

PKTHREAD KeGetCurrentThread()
{
    if (!t_self.k) {
        t_self.k = new KTHREAD();
        t_self.k->Header.Type = ThreadObject;
        t_self.k->Header.Size = 1;
    }
    return t_self.k;
}
PKTHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

NTSTATUS PsCreateSystemThread(HANDLE *threadHandle, ULONG, PVOID, HANDLE, PVOID,
                              PKSTART_ROUTINE start, PVOID context)
{
    if (plat_fail_check("thread"))
        return STATUS_INSUFFICIENT_RESOURCES;
    KTHREAD *k = new KTHREAD();
    k->Header.Type = ThreadObject;
    k->Header.Size = 1;
    k->system = true;
    k->refs = 2; // the handle and the running thread
    *threadHandle = k;
    join_system_threads(false);
    shutdown_at_exit();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Named by its start routine: the symbol where the executable exports
    // it, else the routine's offset in its file (for addr2line), else a number.
    static std::atomic<unsigned> created{0};
    char name[32];
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<void *>(start), &info) != 0;
    if (found && info.dli_sname)
        std::snprintf(name, sizeof name, "%s", info.dli_sname);
    else if (found && info.dli_fbase)
        std::snprintf(name, sizeof name, "sys@%lx",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(start) -
                                                 reinterpret_cast<uintptr_t>(info.dli_fbase)));
    else
        std::snprintf(name, sizeof name, "sys-%u", created.fetch_add(1) + 1);
    std::thread thread([k, start, context, ended, n = std::string(name)] {
        name_this_thread(n.c_str());
        serve_in_batches();
        t_self.k = k;
        t_irql = PASSIVE_LEVEL;
        try {
            start(context);
        } catch (const system_thread_ends &) {
        }
        {
            std::lock_guard<std::mutex> g(g_disp);
            k->Header.SignalState = 1;
            wake_object_locked(&k->Header);
        }
        t_self.k = nullptr;
        deref_thread(k);
        ended->store(true);
    });
    std::lock_guard<std::mutex> g(g_sys_lock);
    g_sys_threads.push_back(system_thread{std::move(thread), std::move(ended)});
    return STATUS_SUCCESS;
}

void PsTerminateSystemThread(NTSTATUS)
{
    if (!t_self.k || !t_self.k->system) {
        std::fprintf(stderr, "platform: PsTerminateSystemThread outside a system thread\n");
        std::abort();
    }
    throw system_thread_ends{};
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG, PVOID, KPROCESSOR_MODE, PVOID *object,
                                   PVOID)
{
    if (!handle)
        return STATUS_INVALID_PARAMETER;
    KTHREAD *k = static_cast<KTHREAD *>(handle);
    k->refs.fetch_add(1);
    *object = k;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(PVOID object)
{
    // Threads are counted; the other objects handed out (callback objects)
    // are permanent.
    if (object && static_cast<DISPATCHER_HEADER *>(object)->Type == ThreadObject)
        deref_thread(static_cast<KTHREAD *>(object));
}

namespace plat {
bool close_named_event(HANDLE handle);
}

NTSTATUS ZwClose(HANDLE handle)
{
    if (!handle)
        return STATUS_INVALID_PARAMETER;
    if (plat::close_named_event(handle))
        return STATUS_SUCCESS;
    deref_thread(static_cast<KTHREAD *>(handle));
    return STATUS_SUCCESS;
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    return thread->priority.exchange(priority); // a hint only on this platform
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return thread->priority; }

// ---- Waiting ----------------------------------------------------------------------------------
namespace {
bool try_acquire_locked(DISPATCHER_HEADER *h)
{
    switch (h->Type) {
    case SynchronizationEventObject:
        return state_of(*h).load() && state_of(*h).exchange(0) != 0;
    case MutantObject: {
        KMUTEX *m = reinterpret_cast<KMUTEX *>(h);
        PKTHREAD me = KeGetCurrentThread();
        if (h->SignalState > 0) {
            h->SignalState = 0;
            m->OwnerThread = me;
            m->Recursion = 1;
            return true;
        }
        if (m->OwnerThread == me) {
            ++m->Recursion;
            return true;
        }
        return false;
    }
    default: // notification events, threads, timers
        return state_of(*h).load() != 0;
    }
}

ULONGLONG deadline_from(PLARGE_INTEGER timeout)
{
    if (!timeout)
        return FOREVER;
    ULONGLONG now = interrupt_time_locked();
    if (timeout->QuadPart <= 0)
        return now + static_cast<ULONGLONG>(-timeout->QuadPart);
    // Absolute system time.
    LARGE_INTEGER sys;
    ULONGLONG base = g_clock.virt ? VIRTUAL_EPOCH_1601
                                  : static_cast<ULONGLONG>(
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count() / 100) + EPOCH_DIFF_100NS - now;
    sys.QuadPart = static_cast<LONGLONG>(base + now);
    if (timeout->QuadPart <= sys.QuadPart)
        return now;
    return now + static_cast<ULONGLONG>(timeout->QuadPart - sys.QuadPart);
}
} // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout)
{
    if (t_irql >= DISPATCH_LEVEL && !(timeout && timeout->QuadPart == 0)) {
        note_irql_violation("blocking wait");
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
    }
    DISPATCHER_HEADER *h = static_cast<DISPATCHER_HEADER *>(object);
    // An event already set is taken without the lock (its state is atomic).
    if (is_event(*h) && try_acquire_locked(h))
        return STATUS_SUCCESS;
    std::unique_lock<std::mutex> lk(g_disp);
    ensure_service_threads_locked();
    ULONGLONG deadline = deadline_from(timeout);
    return wait_locked(lk, deadline, [h] { return try_acquire_locked(h); }, h) ? STATUS_SUCCESS
                                                                             : STATUS_TIMEOUT;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PVOID)
{
    // Wait-any on one or two objects: what the driver asks of it.
    if (count == 0 || count > 2 || type != WaitAny)
        return STATUS_INVALID_PARAMETER;
    if (t_irql >= DISPATCH_LEVEL && !(timeout && timeout->QuadPart == 0)) {
        note_irql_violation("blocking wait");
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        return KeWaitForMultipleObjects(count, objects, type, Executive, KernelMode, FALSE, &zero, nullptr);
    }
    auto *a = static_cast<DISPATCHER_HEADER *>(objects[0]);
    auto *b = count > 1 ? static_cast<DISPATCHER_HEADER *>(objects[1]) : nullptr;
    std::unique_lock<std::mutex> lk(g_disp);
    ensure_service_threads_locked();
    ULONGLONG deadline = deadline_from(timeout);
    NTSTATUS which = STATUS_TIMEOUT;
    wait_locked(lk, deadline,
                [&] {
                    if (try_acquire_locked(a))
                        which = STATUS_WAIT_0;
                    else if (b && try_acquire_locked(b))
                        which = STATUS_WAIT_0 + 1;
                    return which != STATUS_TIMEOUT;
                },
                a, b);
    return which;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval)
{
    std::unique_lock<std::mutex> lk(g_disp);
    ensure_service_threads_locked();
    ULONGLONG deadline = deadline_from(interval);
    wait_locked(lk, deadline, [] { return false; }, nullptr);
    return STATUS_SUCCESS;
}

// ---- DPCs and timers --------------------------------------------------------------------------
void KeInitializeDpc(KDPC *dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    dpc->Queued = 0;
}

BOOLEAN KeInsertQueueDpc(KDPC *dpc, PVOID arg1, PVOID arg2)
{
    wakes_after_unlock wakes; // the DPC thread runs once the lock is free
    std::lock_guard<std::mutex> g(g_disp);
    ensure_service_threads_locked();
    if (dpc->Queued)
        return FALSE;
    dpc->Queued = 1;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    g_dpcq.push_back(dpc);
    list_take_all(&g_dpc_work.waiters, &wakes);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(KDPC *dpc)
{
    std::lock_guard<std::mutex> g(g_disp);
    if (!dpc->Queued)
        return FALSE;
    for (auto it = g_dpcq.begin(); it != g_dpcq.end(); ++it)
        if (*it == dpc) {
            g_dpcq.erase(it);
            break;
        }
    dpc->Queued = 0;
    if (g_dpcq.empty() && g_dpc_running == 0)
        plat_cond_notify_all(&g_dpc_idle);
    return TRUE;
}

void KeInitializeTimer(KTIMER *timer)
{
    std::lock_guard<std::mutex> g(g_disp);
    timer->Header.Type = NotificationEventObject;
    timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    timer->Header.SignalState = 0;
    timer->DueTime = 0;
    timer->Period = 0;
    timer->Dpc = nullptr;
    timer->Inserted = 0;
}

namespace {
bool remove_timer_locked(KTIMER *timer)
{
    if (!timer->Inserted)
        return false;
    for (size_t i = 0; i < g_timers.size(); ++i)
        if (g_timers[i] == timer) {
            g_timers.erase(g_timers.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    timer->Inserted = 0;
    return true;
}
} // namespace

BOOLEAN KeSetTimerEx(KTIMER *timer, LARGE_INTEGER dueTime, LONG periodMs, KDPC *dpc)
{
    std::lock_guard<std::mutex> g(g_disp);
    ensure_service_threads_locked();
    bool was = remove_timer_locked(timer);
    timer->DueTime = deadline_from(&dueTime);
    timer->Period = periodMs;
    timer->Dpc = dpc;
    timer->Header.SignalState = 0;
    timer->Inserted = 1;
    g_timers.push_back(timer);
    if (!g_clock.virt)
        plat_cond_notify_all(&g_clock_mode_cv); // it may fall due before the clock thread's next wake
    return was;
}

BOOLEAN KeSetTimer(KTIMER *timer, LARGE_INTEGER dueTime, KDPC *dpc)
{
    return KeSetTimerEx(timer, dueTime, 0, dpc);
}

BOOLEAN KeCancelTimer(KTIMER *timer)
{
    std::lock_guard<std::mutex> g(g_disp);
    return remove_timer_locked(timer);
}

BOOLEAN KeReadStateTimer(KTIMER *timer)
{
    std::lock_guard<std::mutex> g(g_disp);
    return timer->Header.SignalState != 0;
}

// ---- Time -----------------------------------------------------------------------------------
// Read on every frame: no lock.
ULONGLONG KeQueryInterruptTime()
{
    if (g_pub_virt.load(std::memory_order_acquire))
        return g_pub_virt_now.load(std::memory_order_acquire);
    const steady::duration since(steady::now().time_since_epoch().count() -
                                 g_pub_real_base.load(std::memory_order_acquire));
    return real_read(static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100));
}

void KeQuerySystemTime(PLARGE_INTEGER time)
{
    std::lock_guard<std::mutex> g(g_disp);
    if (g_clock.virt) {
        time->QuadPart = static_cast<LONGLONG>(VIRTUAL_EPOCH_1601 + g_clock.virt_now);
        return;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    time->QuadPart = static_cast<LONGLONG>(static_cast<ULONGLONG>(ns / 100) + EPOCH_DIFF_100NS);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency)
{
    if (frequency)
        frequency->QuadPart = 10000000; // 100-ns ticks
    LARGE_INTEGER v;
    v.QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime());
    return v;
}

void KeQueryTickCount(PLARGE_INTEGER ticks)
{
    ticks->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / 156250);
}

ULONG KeQueryTimeIncrement() { return 156250; }

void KeStallExecutionProcessor(ULONG microseconds)
{
    std::unique_lock<std::mutex> lk(g_disp);
    if (g_clock.virt) {
        // A stall spins the processor: its time passes on the virtual clock,
        // and like any other time only at a rest. The thread waits for it as
        // for a timed wait: a stall mostly waits for another thread's work,
        // so its time passes once the other threads' work of this instant is
        // done, timers due within it fire at their own time, and a stalling
        // thread keeps neither a hand move nor auto-advance from its rest.
        // Holding a spin lock (another thread may spin on it) the time
        // passes at once; and so it does, reported, when no rest comes for a
        // long stretch of host time (a thread busy outside the platform).
        ensure_service_threads_locked();
        const ULONGLONG until = g_clock.virt_now + static_cast<ULONGLONG>(microseconds) * 10;
        if (t_spin_held == 0) {
            thread_rec *self = self_rec();
            while (g_clock.virt && g_clock.virt_now < until) {
                block_begin(self, until, WAIT_STALL, nullptr, "a processor stall");
                lk.unlock();
                const bool rested = block_sleep_bounded(self);
                lk.lock();
                if (!rested) {
                    lk.unlock();
                    hang_report("a processor stall waits for a rest that a thread busy outside the platform "
                                "keeps from coming");
                    clock_jump(until, true);
                    return;
                }
            }
            return;
        }
        lk.unlock();
        clock_jump(until, true);
        return;
    }
    lk.unlock();
    release_held_wakes(); // what the stall waits out may be a held thread's work
    auto end = steady::now() + std::chrono::microseconds(microseconds);
    while (steady::now() < end)
        std::this_thread::yield();
}

// ---- Control -----------------------------------------------------------------------------------
void plat_clock_use_virtual(bool on)
{
    {
        std::lock_guard<std::mutex> g(g_disp);
        if (on == g_clock.virt)
            return;
        g_clock.virt = on;
        if (on) {
            set_virt_now_locked(std::max(g_clock.virt_now, g_real_read_max.load(std::memory_order_relaxed)));
        } else {
            g_clock.real_base = steady::now() - std::chrono::nanoseconds(g_clock.virt_now * 100);
            g_pub_real_base.store(g_clock.real_base.time_since_epoch().count(), std::memory_order_release);
        }
        g_pub_virt.store(on, std::memory_order_release);
        plat_cond_notify_all(&g_clock_mode_cv);
    }
    // Every timed wait looks at its deadline on the other clock.
    wake_timed();
}

bool plat_clock_is_virtual()
{
    std::lock_guard<std::mutex> g(g_disp);
    return g_clock.virt;
}

void plat_clock_set_auto_advance(bool on)
{
    std::lock_guard<std::mutex> g(g_disp);
    g_clock.auto_advance = on;
    g_pub_auto.store(on, std::memory_order_release);
}

void plat_clock_set_advance_when_idle(bool) {}

void plat_clock_advance_us(ULONGLONG microseconds)
{
    ULONGLONG target;
    {
        std::lock_guard<std::mutex> g(g_disp);
        ensure_service_threads_locked();
        if (!g_clock.virt)
            return;
        target = g_clock.virt_now + microseconds * 10;
    }
    advance_to(target);
}

ULONGLONG plat_clock_now_us()
{
    std::lock_guard<std::mutex> g(g_disp);
    return interrupt_time_locked() / 10;
}

int plat_clock_timed_waiters() { return timed_waiters(); }

bool plat_clock_wait_for_waiters(int n, int platform_ms)
{
    return plat_wait_until([n] { return timed_waiters() >= n; }, platform_ms > 0 ? static_cast<ULONG>(platform_ms) : 0,
                           "threads in timed waits");
}

void plat_dpc_drain()
{
    std::unique_lock<std::mutex> lk(g_disp);
    drain_dpcs_locked(lk);
}

int plat_irql_violations()
{
    std::lock_guard<std::mutex> g(g_disp);
    return g_irql_violations;
}

namespace plat {
void dispatcher_shutdown()
{
    {
        std::lock_guard<std::mutex> g(g_disp);
        g_service_stop = true;
        plat_cond_notify_all(&g_dpc_work);
        plat_cond_notify_all(&g_clock_mode_cv);
    }
    join_thread(g_dpc_thread);
    if (g_clock_thread.joinable())
        g_clock_thread.join();
    {
        std::lock_guard<std::mutex> g(g_disp);
        g_service_stop = false;
        g_dpc_thread_started = false;
        g_clock_thread_started = false;
    }
    join_system_threads(true);
}

int dispatcher_service_threads()
{
    std::lock_guard<std::mutex> g(g_disp);
    return (g_dpc_thread_started ? 1 : 0) + (g_clock_thread_started ? 1 : 0);
}

void dispatcher_reset()
{
    std::lock_guard<std::mutex> g(g_disp);
    g_irql_violations = 0;
    g_clock.auto_advance = false;
    g_pub_auto.store(false, std::memory_order_release);
    plat_spinlock_on_release(nullptr, nullptr, nullptr);
}
} // namespace plat

// ---- Named events ------------------------------------------------------------------------------
// In-process only: nothing outside this process can open or set them.
namespace {
struct named_event {
    KEVENT event; // first: the handle is its address
    std::u16string name;
    int opens;
};
std::mutex g_named_lock;
std::list<named_event> &named_events()
{
    static std::list<named_event> events;
    return events;
}
void named_events_reset()
{
    std::lock_guard<std::mutex> g(g_named_lock);
    named_events().clear();
}
const bool g_named_reset_hook = (plat_on_reset(named_events_reset), true);
} // namespace

PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING name, HANDLE *handle)
{
    if (handle)
        *handle = nullptr;
    if (!name || !name->Buffer || !name->Length || !handle)
        return nullptr;
    std::u16string key(name->Buffer, name->Length / sizeof(WCHAR));
    std::lock_guard<std::mutex> g(g_named_lock);
    for (named_event &e : named_events())
        if (e.name == key) {
            ++e.opens;
            *handle = &e.event;
            return &e.event;
        }
    named_event &e = named_events().emplace_back();
    e.name = std::move(key);
    e.opens = 1;
    KeInitializeEvent(&e.event, SynchronizationEvent, FALSE);
    *handle = &e.event;
    return &e.event;
}

size_t plat_named_event_count()
{
    std::lock_guard<std::mutex> g(g_named_lock);
    return named_events().size();
}

namespace plat {
// A named event's handle: dropped, and the event with its last one.
bool close_named_event(HANDLE handle)
{
    std::lock_guard<std::mutex> g(g_named_lock);
    auto &events = named_events();
    for (auto it = events.begin(); it != events.end(); ++it)
        if (&it->event == handle) {
            if (--it->opens == 0)
                events.erase(it);
            return true;
        }
    return false;
}
} // namespace plat
