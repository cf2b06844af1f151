// The threads the platform knows, their waits, and the moment the clock may
// move: when every known thread is blocked in a platform wait with nothing
// runnable.
//
// Each known thread has a record with its state (running or blocked) and the
// wait it is in. A count of running threads is kept with atomics only: a
// waker counts the thread it wakes before it lets it run, and a thread
// uncounts itself only once it is recorded as blocked, so the count never
// reads zero while a thread is runnable. The thread that takes the count to
// zero looks at the rest: a test's polling waiter that has not looked since
// the last activity looks again; otherwise time jumps to the earliest
// deadline; with none, that is a hang.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <cerrno>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "platform/control.h"
#include "internal.h"

namespace plat {

enum : int { REC_RUNNING = 0, REC_BLOCKED = 1 };

namespace {
long futex(std::atomic<int> *word, int op, int value, const timespec *timeout)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(word), op, value, timeout, nullptr, 0);
}
} // namespace

// One token, one sleeper: the thread itself. A release wakes it with a
// system call only when it really sleeps; a sleeper does not spin first
// (on a loaded machine spinning and yielding cost more than sleeping).
struct parker {
    std::atomic<int> state{0}; // 0 empty, 1 token, -1 the owner sleeps

    void release()
    {
        if (state.exchange(1) == -1)
            futex(&state, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
    // Takes the token; false when the real-time limit passes first (null: none).
    bool acquire(const std::chrono::steady_clock::time_point *until)
    {
        for (;;) {
            int v = 1;
            if (state.compare_exchange_strong(v, 0))
                return true;
            if (v == 0 && !state.compare_exchange_strong(v, -1) && v == 1)
                continue; // the token came meanwhile
            timespec ts{};
            if (until) {
                const auto left = *until - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) {
                    v = -1;
                    if (state.compare_exchange_strong(v, 0))
                        return false;
                    continue; // v == 1: the token came after all
                }
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                ts.tv_sec = static_cast<time_t>(ns / 1000000000);
                ts.tv_nsec = static_cast<long>(ns % 1000000000);
            }
            futex(&state, FUTEX_WAIT_PRIVATE, -1, until ? &ts : nullptr);
        }
    }
};

struct thread_rec {
    std::string name;
    std::atomic<int> state{REC_RUNNING};
    parker sem; // one token per wake from BLOCKED
    // The wait it is in: written by the thread itself before it marks itself
    // blocked, read by the step at rest and the hang report.
    std::atomic<ULONGLONG> deadline{FOREVER};
    std::atomic<int> kind{WAIT_OBJECT};
    std::atomic<const void *> object{nullptr};
    std::atomic<const char *> what{nullptr};
    std::atomic<uint64_t> seen{0}; // a polling wait: the activity it last looked at
    std::atomic<bool> hung{false}; // a polling wait ended by a hang
    std::atomic<ULONGLONG> move_to{FOREVER}; // a hand move: its target
    // Woken by a step of the clock at a rest, the one thing that step did.
    std::atomic<bool> by_step{false};
    bool entering = false;         // a polling wait's first block
    // A polling wait whose condition a rest may look at in place; written by
    // the thread itself while it runs.
    const std::function<bool()> *look = nullptr;
    // Link in the one waiter list it sits in; guarded by that list's lock.
    thread_rec *next = nullptr;
    const void *list = nullptr;
    const void *object2 = nullptr;
    pthread_t ptid{}; // guarded by g_threads_lock
    bool has_ptid = false;
};

namespace {

std::atomic<int> g_running{0};
// How long a polling wait on the host's clock sleeps at most before it looks
// again without a rest (interrupt-time units: 1 ms).
constexpr ULONGLONG REAL_CLOCK_POLL = 10000;
// How long a hand move of the clock, or a stall, waits while time makes no
// step before it calls that a hang: a thread blocked or spinning outside the
// platform never lets the others come to rest. Only a step at a rest counts: a thread that
// spins through platform calls (a stall holding a spin lock moves the clock
// itself) shows activity without ever letting the move end.
constexpr auto MOVE_NO_PROGRESS = std::chrono::seconds(10);
// Steps of time to a later instant taken at a rest, and hand moves ended
// there.
std::atomic<uint64_t> g_rest_steps{0};
// Wakes, blocks and time steps: a polling waiter looks again only after one.
std::atomic<uint64_t> g_activity{1};
// Set while the stand-in's threads stop: nothing moves the clock then.
std::atomic<int> g_stopping{0};

std::mutex &g_threads_lock = *new std::mutex;
std::vector<thread_rec *> &g_recs = *new std::vector<thread_rec *>;
std::mutex &g_rest_lock = *new std::mutex;
// Woken when a known thread ends (a join through the platform waits there).
plat_cond &g_ended = *new plat_cond;
std::mutex &g_ended_lock = *new std::mutex;

bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

std::string own_name()
{
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Counted running from here. Called with g_threads_lock held.
thread_rec *new_rec_locked(std::string name)
{
    auto *r = new thread_rec;
    r->name = std::move(name);
    g_running.fetch_add(1);
    g_recs.push_back(r);
    return r;
}

void forget(thread_rec *r)
{
    {
        std::lock_guard<std::mutex> g(g_threads_lock);
        g_recs.erase(std::find(g_recs.begin(), g_recs.end(), r));
    }
    delete r;
}

// The calling thread's record. A thread that became known on its own is
// forgotten when it ends; threads the platform creates end theirs themselves.
thread_local thread_rec *t_rec = nullptr;
struct rec_guard {
    bool armed = false;
    ~rec_guard()
    {
        if (armed)
            thread_exit();
    }
};
thread_local rec_guard t_guard;
// Nothing but this thread has run since a step of the clock woke it, and
// nothing it woke can run before it blocks: every other thread's work of
// this instant is done.
thread_local bool t_alone = false;

void describe(const thread_rec *r, ULONGLONG now)
{
    const int state = r->state.load();
    std::fprintf(stderr, "  %-16s ", r->name.c_str());
    if (state != REC_BLOCKED) {
        std::fprintf(stderr, "running (or blocked outside the platform)\n");
        return;
    }
    static const char *const kinds[] = {"waits on", "waits on", "polls", "stalls:", "moves the clock"};
    const int k = r->kind.load();
    const char *what = r->what.load();
    std::fprintf(stderr, "%s %s", kinds[k >= 0 && k < 5 ? k : 0], what ? what : "?");
    if (const void *o = r->object.load())
        std::fprintf(stderr, " %p", o);
    const ULONGLONG d = k == WAIT_MOVE ? r->move_to.load() : r->deadline.load();
    if (d != FOREVER)
        std::fprintf(stderr, ", until %+" PRId64 " us", static_cast<int64_t>(d - now) / 10);
    std::fputc('\n', stderr);
}

} // namespace

thread_rec *self_rec()
{
    if (!t_rec) {
        std::lock_guard<std::mutex> g(g_threads_lock);
        t_rec = new_rec_locked(own_name());
        t_rec->ptid = pthread_self();
        t_rec->has_ptid = true;
        t_guard.armed = true;
    }
    return t_rec;
}

namespace {
struct held_wakes {
    static constexpr int CAP = 16;
    // Spin lock releases and IRQL drops a thread that serves in batches
    // passes while it holds wakes before it lets them go anyway: one that
    // keeps finding work never blocks, and the threads it woke (the bus
    // with its completions) must not wait for it for ever.
    static constexpr int CHECKPOINTS = 512;
    thread_rec *recs[CAP];
    int n = 0;
    int checkpoints = 0;
    bool batch = false; // its wakes are held at any IRQL
};
thread_local held_wakes t_held;
} // namespace

void serve_in_batches()
{
    // The host's batch policy alone does not keep a woken thread from
    // preempting its waker: once the waker has used up its share, the
    // kernel switches at the return from the very call that wakes. Held
    // here, the wake is one call made as the waker blocks.
    t_held.batch = true;
    // Allowed to any thread; where it is refused the thread keeps the
    // ordinary policy, which is only slower.
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

void name_thread(const char *name)
{
    thread_rec *r = self_rec();
    std::lock_guard<std::mutex> g(g_threads_lock);
    r->name = name;
}

bool thread_known(pthread_t id)
{
    std::lock_guard<std::mutex> g(g_threads_lock);
    for (const thread_rec *r : g_recs)
        if (r->has_ptid && pthread_equal(r->ptid, id))
            return true;
    return false;
}

void thread_exit()
{
    usb_hand_owed_if_any();
    release_held_wakes();
    thread_rec *r = t_rec;
    if (!r)
        return;
    // The first thread ends only with the process (its thread-local state
    // goes before the exit handlers run): from then on the threads left may
    // wait for ever, and one still finishing its work is no hang when it
    // blocks for the last time.
    if (is_main_thread())
        g_stopping.fetch_add(1);
    t_rec = nullptr;
    t_guard.armed = false;
    forget(r);
    {
        std::lock_guard<std::mutex> g(g_ended_lock);
        plat_cond_notify_all(&g_ended);
    }
    // What the thread did before it ended is for a polling waiter to look at.
    g_activity.fetch_add(1, std::memory_order_relaxed);
    if (g_running.fetch_sub(1) == 1 && !is_main_thread())
        at_rest();
}

void block_begin(thread_rec *r, ULONGLONG deadline, int kind, const void *object, const char *what)
{
    r->by_step.store(false, std::memory_order_relaxed);
    r->deadline.store(deadline, std::memory_order_relaxed);
    r->kind.store(kind, std::memory_order_relaxed);
    r->object.store(object, std::memory_order_relaxed);
    r->what.store(what, std::memory_order_relaxed);
    r->state.store(REC_BLOCKED, std::memory_order_seq_cst);
}

namespace {
void block_sleep_once(thread_rec *r);
} // namespace

void block_sleep(thread_rec *r)
{
    block_sleep_once(r);
    t_alone = r->by_step.load(std::memory_order_acquire);
}

namespace {
void block_sleep_once(thread_rec *r)
{
    usb_hand_owed_if_any(); // bus work this thread owes may be what it waits for
    release_held_wakes();   // and so may a held wake
    // What a thread did before it blocked is for a polling waiter to look at,
    // and so is a polling wait that begins (other threads may count it). A
    // polling waiter's own activity does not make it look again; its look
    // that found nothing is no activity (two of them would wake each other).
    if (r->kind.load(std::memory_order_relaxed) != WAIT_POLL) {
        g_activity.fetch_add(1, std::memory_order_relaxed);
    } else if (r->entering) {
        r->entering = false;
        const uint64_t before = g_activity.fetch_add(1);
        if (before == r->seen.load(std::memory_order_relaxed))
            r->seen.store(before + 1, std::memory_order_relaxed);
    }
    if (g_running.fetch_sub(1) == 1)
        at_rest();
    const ULONGLONG d = r->deadline.load(std::memory_order_relaxed);
    if (d == FOREVER || clock_virtual()) {
        r->sem.acquire(nullptr);
        return;
    }
    const auto until = real_time_point(d);
    if (r->sem.acquire(&until))
        return;
    // Timed out on the real clock: running again unless a waker was first,
    // whose token is then taken.
    if (r->state.exchange(REC_RUNNING) == REC_BLOCKED)
        g_running.fetch_add(1);
    else
        r->sem.acquire(nullptr);
}
} // namespace

namespace {
// Counts r running and marks it so; true when it was blocked, and then it
// owes a token.
bool wake_mark(thread_rec *r, bool poll)
{
    // Counted first: the count never drops to zero while r can run.
    g_running.fetch_add(1);
    if (r->state.exchange(REC_RUNNING) == REC_BLOCKED) {
        if (!poll)
            g_activity.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // r was running, so counted: this never takes the count to zero.
    g_running.fetch_sub(1);
    return false;
}
} // namespace

bool wake(thread_rec *r, bool poll)
{
    if (!wake_mark(r, poll))
        return false;
    t_alone = false;
    r->sem.release();
    return true;
}

void wakes_after_unlock::add(thread_rec *r)
{
    if (!wake_mark(r, false))
        return;
    if (n < CAP) {
        recs[n++] = r;
    } else {
        t_alone = false;
        r->sem.release();
    }
}

void wakes_after_unlock::release()
{
    const bool hold = t_held.batch || KeGetCurrentIrql() >= DISPATCH_LEVEL;
    for (int i = 0; i < n; ++i) {
        if (hold && t_held.n < held_wakes::CAP) {
            t_held.recs[t_held.n++] = recs[i];
        } else {
            t_alone = false;
            recs[i]->sem.release();
        }
    }
    n = 0;
}

void release_held_wakes()
{
    held_wakes &h = t_held;
    if (h.n)
        t_alone = false;
    for (int i = 0; i < h.n; ++i)
        h.recs[i]->sem.release();
    h.n = 0;
    h.checkpoints = 0;
}

void below_dispatch()
{
    held_wakes &h = t_held;
    if (!h.n || (h.batch && ++h.checkpoints < held_wakes::CHECKPOINTS))
        return;
    release_held_wakes();
}

void note_activity() { g_activity.fetch_add(1, std::memory_order_relaxed); }
uint64_t activity() { return g_activity.load(std::memory_order_acquire); }
void set_seen(thread_rec *r, uint64_t seen) { r->seen.store(seen, std::memory_order_relaxed); }
bool take_hung(thread_rec *r) { return r->hung.exchange(false); }

// Wakes happen under the records' lock: a record woken by another waker
// meanwhile could otherwise end, and be forgotten, before this wake.
void wake_due(ULONGLONG now)
{
    std::lock_guard<std::mutex> g(g_threads_lock);
    for (thread_rec *r : g_recs)
        if (r->state.load() == REC_BLOCKED && r->deadline.load(std::memory_order_relaxed) <= now)
            wake(r, false);
}

// The first deadline of a blocked thread's timed wait (a hand move's
// target is none).
ULONGLONG waiter_due_first()
{
    ULONGLONG first = FOREVER;
    std::lock_guard<std::mutex> g(g_threads_lock);
    for (thread_rec *r : g_recs)
        if (r->state.load() == REC_BLOCKED && r->kind.load() != WAIT_MOVE)
            first = std::min(first, r->deadline.load(std::memory_order_relaxed));
    return first;
}

// Wakes the blocked thread whose timed wait ran out first (of those due at
// one instant, the one made first).
void wake_first_due()
{
    const ULONGLONG now = clock_now();
    std::lock_guard<std::mutex> g(g_threads_lock);
    thread_rec *first = nullptr;
    for (thread_rec *r : g_recs) {
        if (r->state.load() != REC_BLOCKED || r->kind.load() == WAIT_MOVE)
            continue;
        const ULONGLONG d = r->deadline.load(std::memory_order_relaxed);
        if (d <= now && (!first || d < first->deadline.load(std::memory_order_relaxed)))
            first = r;
    }
    if (first) {
        first->by_step.store(true, std::memory_order_release);
        if (!wake(first, false))
            first->by_step.store(false, std::memory_order_relaxed);
    }
    note_activity();
}

void wake_timed()
{
    wake_due(FOREVER - 1);
}

bool wake_stale_polls()
{
    const uint64_t now_activity = g_activity.load();
    bool woke = false;
    std::lock_guard<std::mutex> g(g_threads_lock);
    for (thread_rec *r : g_recs)
        if (r->state.load() == REC_BLOCKED && r->kind.load() == WAIT_POLL &&
            r->seen.load(std::memory_order_relaxed) != now_activity)
            woke = wake(r, true) || woke;
    return woke;
}

// At a rest: polling waiters with something new to look at look again. A
// condition a rest may read is read here, in the resting thread, and only
// one that holds wakes its waiter; the others are woken to look themselves.
bool look_stale_polls()
{
    const uint64_t now_activity = g_activity.load();
    bool woke = false;
    std::vector<thread_rec *> reads;
    {
        std::lock_guard<std::mutex> g(g_threads_lock);
        for (thread_rec *r : g_recs)
            if (r->state.load() == REC_BLOCKED && r->kind.load() == WAIT_POLL &&
                r->seen.load(std::memory_order_relaxed) != now_activity) {
                if (r->look)
                    reads.push_back(r);
                else
                    woke = wake(r, true) || woke;
            }
    }
    // Every thread is blocked: none of these can run (or exit) meanwhile.
    for (thread_rec *r : reads) {
        r->seen.store(now_activity, std::memory_order_relaxed);
        if ((*r->look)()) {
            std::lock_guard<std::mutex> g(g_threads_lock);
            woke = wake(r, true) || woke;
        }
    }
    return woke;
}

int timed_waiters()
{
    const thread_rec *self = t_rec;
    std::lock_guard<std::mutex> g(g_threads_lock);
    int n = 0;
    for (thread_rec *r : g_recs) {
        const int k = r->kind.load();
        if (r != self && r->state.load() == REC_BLOCKED && (k == WAIT_OBJECT || k == WAIT_POLL) &&
            r->deadline.load(std::memory_order_relaxed) != FOREVER)
            ++n;
    }
    return n;
}

void stopping(bool on)
{
    if (on)
        g_stopping.fetch_add(1);
    else
        g_stopping.fetch_sub(1);
}

void at_rest()
{
    // On the host's clock time is not stepped: a rest only has the polling
    // waiters look again.
    if (!clock_virtual()) {
        wake_stale_polls();
        return;
    }
    std::lock_guard<std::mutex> rest(g_rest_lock);
    for (;;) {
        if (g_running.load() != 0 || !clock_virtual())
            return;
        const uint64_t now_activity = g_activity.load();
        bool stale = false;
        ULONGLONG next = FOREVER;
        bool polling = false;
        bool moved_by_hand = false;
        ULONGLONG move_to = FOREVER;
        bool stalled = false;
        {
            std::lock_guard<std::mutex> g(g_threads_lock);
            for (thread_rec *r : g_recs) {
                if (r->state.load() != REC_BLOCKED)
                    return; // woken meanwhile
                const int kind = r->kind.load();
                if (kind == WAIT_POLL) {
                    polling = true;
                    stale = stale || r->seen.load(std::memory_order_relaxed) != now_activity;
                }
                if (kind == WAIT_STALL)
                    stalled = true;
                if (kind == WAIT_MOVE) {
                    moved_by_hand = true;
                    move_to = std::min(move_to, r->move_to.load(std::memory_order_relaxed));
                    continue;
                }
                next = std::min(next, r->deadline.load(std::memory_order_relaxed));
            }
        }
        // What a test waits for is looked at once the work of this instant is
        // done, before time moves on.
        if (stale && look_stale_polls())
            return;
        // A hand move steps as auto-advance does up to its target, and ends
        // at the first rest there with nothing left due. A stall passes its
        // time at a rest too, stepping as a move does.
        const bool moves = clock_auto_advance() || moved_by_hand || stalled;
        if (moves)
            next = std::min(next, timers_next_due());
        if (moved_by_hand && next > move_to) {
            if (clock_now() < move_to) {
                clock_jump(move_to, false);
                g_rest_steps.fetch_add(1);
                continue;
            }
            g_rest_steps.fetch_add(1);
            std::lock_guard<std::mutex> g(g_threads_lock);
            for (thread_rec *r : g_recs)
                if (r->kind.load() == WAIT_MOVE && r->state.load() == REC_BLOCKED &&
                    r->move_to.load(std::memory_order_relaxed) <= move_to)
                    wake(r, false);
            return;
        }
        if (!moves || next == FOREVER) {
            if (g_stopping.load() != 0)
                return; // threads left waiting for ever as the stand-in stops
            hang_report(moves ? "every thread waits and no time is set"
                              : "every thread waits and the clock moves only when a test moves it");
            if (!polling)
                std::abort();
            // The tests' own waits end, failed, and say what they waited for.
            std::lock_guard<std::mutex> g(g_threads_lock);
            for (thread_rec *r : g_recs)
                if (r->kind.load() == WAIT_POLL && r->state.load() == REC_BLOCKED) {
                    r->hung.store(true);
                    wake(r, true);
                }
            return;
        }
        // A step to the same instant (work that re-arms itself for now) is
        // no progress for a move that waits.
        if (next > clock_now())
            g_rest_steps.fetch_add(1);
        // One thing that fell due at a time, each at a rest: the timer or
        // the timed wait due first (of timers due at one instant the one set
        // first, then the waits in the order their threads were made), so
        // that what each starts is done before the next runs and two things
        // due at one instant never race.
        if (!clock_step_first(next, waiter_due_first()))
            wake_first_due();
    }
}

namespace {
bool block_sleep_bounded_once(thread_rec *r);
} // namespace

bool block_sleep_bounded(thread_rec *r)
{
    const bool rested = block_sleep_bounded_once(r);
    t_alone = rested && r->by_step.load(std::memory_order_acquire);
    return rested;
}

namespace {
bool block_sleep_bounded_once(thread_rec *r)
{
    usb_hand_owed_if_any(); // bus work this thread owes may be what it waits for
    release_held_wakes();   // and so may a held wake
    g_activity.fetch_add(1, std::memory_order_relaxed);
    if (g_running.fetch_sub(1) == 1)
        at_rest();
    uint64_t seen = g_rest_steps.load();
    for (;;) {
        const auto until = std::chrono::steady_clock::now() + MOVE_NO_PROGRESS;
        if (r->sem.acquire(&until))
            return true;
        const uint64_t now_steps = g_rest_steps.load();
        if (now_steps != seen) {
            seen = now_steps; // slow, but still going
            continue;
        }
        // Running again unless a waker was first, whose token is then taken.
        if (r->state.exchange(REC_RUNNING) != REC_BLOCKED) {
            r->sem.acquire(nullptr);
            return true;
        }
        g_running.fetch_add(1);
        return false;
    }
}
} // namespace

bool move_wait(ULONGLONG deadline)
{
    thread_rec *r = self_rec();
    r->move_to.store(deadline, std::memory_order_relaxed);
    // Not a deadline of its own: only a rest with nothing due up to the
    // target (or the clock leaving virtual time) ends it.
    block_begin(r, FOREVER - 1, WAIT_MOVE, nullptr, "by hand");
    return block_sleep_bounded(r);
}

void hang_report(const char *why)
{
    const ULONGLONG now = clock_now();
    std::fprintf(stderr, "platform: hang at %" PRIu64 " us: %s\n", static_cast<uint64_t>(now / 10), why);
    std::lock_guard<std::mutex> g(g_threads_lock);
    for (const thread_rec *r : g_recs)
        describe(r, now);
    std::fflush(stderr);
}

// ---- Waiter lists -------------------------------------------------------------------------------
void list_add(thread_rec **head, thread_rec *r, const void *list)
{
    r->list = list;
    r->next = *head;
    *head = r;
}

void list_remove(thread_rec **head, thread_rec *r)
{
    if (r->list == nullptr)
        return;
    for (thread_rec **p = head; *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            break;
        }
    r->list = nullptr;
    r->next = nullptr;
}

void list_wake_all(thread_rec **head)
{
    for (thread_rec *r = *head; r;) {
        thread_rec *n = r->next;
        r->list = nullptr;
        r->next = nullptr;
        wake(r, false);
        r = n;
    }
    *head = nullptr;
}

void list_wake_object(thread_rec *head, const void *object)
{
    for (thread_rec *r = head; r; r = r->next)
        if (r->object.load(std::memory_order_relaxed) == object || (object && r->object2 == object))
            wake(r, false);
}

void list_take_all(thread_rec **head, wakes_after_unlock *w)
{
    for (thread_rec *r = *head; r;) {
        thread_rec *n = r->next;
        r->list = nullptr;
        r->next = nullptr;
        w->add(r);
        r = n;
    }
    *head = nullptr;
}

void list_take_object(thread_rec *head, const void *object, wakes_after_unlock *w)
{
    for (thread_rec *r = head; r; r = r->next)
        if (r->object.load(std::memory_order_relaxed) == object || (object && r->object2 == object))
            w->add(r);
}

void set_objects(thread_rec *r, const void *object, const void *object2)
{
    r->object.store(object, std::memory_order_relaxed);
    r->object2 = object2;
}

void join_thread(std::thread &t)
{
    if (!t.joinable())
        return;
    // A known thread is waited for through the platform, so that the clock
    // moves while it finishes; the join itself then barely blocks.
    const pthread_t id = t.native_handle();
    std::unique_lock<std::mutex> lk(g_ended_lock);
    plat_cond_wait(&g_ended, lk, [id] { return !thread_known(id); }, "a thread's end");
    lk.unlock();
    t.join();
}

} // namespace plat

using namespace plat;

// ---- Control --------------------------------------------------------------------------------------
namespace plat {
bool cond_wait_until(plat_cond *c, std::unique_lock<std::mutex> &lk, const std::function<bool()> &pred,
                     const char *what, ULONGLONG deadline)
{
    thread_rec *self = self_rec();
    for (;;) {
        if (pred())
            return true;
        if (deadline != FOREVER && clock_now() >= deadline)
            return false;
        list_add(&c->waiters, self, c);
        block_begin(self, deadline, WAIT_COND, c, what);
        lk.unlock();
        block_sleep(self);
        lk.lock();
        list_remove(&c->waiters, self);
    }
}
} // namespace plat

bool plat_cond_wait(plat_cond *c, std::unique_lock<std::mutex> &lk, const std::function<bool()> &pred,
                    const char *what, ULONG platform_ms)
{
    const ULONGLONG deadline = platform_ms ? clock_now() + static_cast<ULONGLONG>(platform_ms) * 10000 : FOREVER;
    return cond_wait_until(c, lk, pred, what, deadline);
}

void plat_cond_notify_all(plat_cond *c)
{
    if (c->waiters)
        list_wake_all(&c->waiters);
}

void plat_cond_notify_one(plat_cond *c)
{
    thread_rec *r = c->waiters;
    if (!r)
        return;
    list_remove(&c->waiters, r);
    wake(r, false);
}

void plat_cond_wait_instant(plat_cond *c, std::unique_lock<std::mutex> &lk, const ULONGLONG *at, const char *what)
{
    thread_rec *self = self_rec();
    for (;;) {
        const ULONGLONG t = *at;
        if (t && clock_now() >= t)
            return;
        list_add(&c->waiters, self, c);
        block_begin(self, t ? t : FOREVER, t ? WAIT_STALL : WAIT_COND, c, what);
        lk.unlock();
        block_sleep(self);
        lk.lock();
        list_remove(&c->waiters, self);
    }
}

void plat_cond_notify_at(plat_cond *c, ULONGLONG at)
{
    // On the host's clock a sleeper's deadline is fixed as it blocks: it
    // looks again now and sleeps until the instant.
    if (!clock_virtual() || at <= clock_now()) {
        plat_cond_notify_all(c);
        return;
    }
    // Each waiter blocked under the caller's lock (it marked itself so
    // before letting go of it) and stays blocked: no rest can read its
    // record meanwhile, the caller running.
    for (thread_rec *r = c->waiters; r; r = r->next) {
        r->kind.store(WAIT_STALL, std::memory_order_relaxed);
        r->deadline.store(at, std::memory_order_relaxed);
    }
}

namespace {
bool poll_until(const std::function<bool()> &pred, ULONG platform_ms, const char *what, bool readable)
{
    thread_rec *self = self_rec();
    const ULONGLONG deadline = platform_ms ? clock_now() + static_cast<ULONGLONG>(platform_ms) * 10000 : FOREVER;
    self->entering = true;
    for (;;) {
        // The activity is read first: a change while pred looks is looked at again.
        const uint64_t seen = activity();
        if (pred())
            return true;
        if (deadline != FOREVER && clock_now() >= deadline)
            return false;
        ULONGLONG until = deadline;
        if (!clock_virtual()) {
            // On the host's clock the waiter sleeps until every thread
            // waits (then looks again) rather than yielding in turn: a
            // waiter always runnable makes the host switch at each wake
            // the other threads make. A thread that never rests is looked
            // past after a short while.
            const ULONGLONG soon = clock_now() + REAL_CLOCK_POLL;
            until = std::min(until, soon);
        }
        set_seen(self, seen);
        self->look = readable ? &pred : nullptr;
        block_begin(self, until, WAIT_POLL, nullptr, what ? what : "a test's condition");
        block_sleep(self);
        self->look = nullptr;
        if (take_hung(self))
            return pred();
    }
}
} // namespace

bool plat_wait_until(const std::function<bool()> &pred, ULONG platform_ms, const char *what)
{
    return poll_until(pred, platform_ms, what, false);
}

bool plat_wait_until_read(const std::function<bool()> &pred, ULONG platform_ms, const char *what)
{
    return poll_until(pred, platform_ms, what, true);
}

void plat_wait_kick() { note_activity(); }

void plat_thread_name(const char *name)
{
    if (name && *name)
        plat::name_thread(name);
}

void plat_serve_in_batches() { plat::serve_in_batches(); }

bool plat_alone()
{
    // Every other thread is blocked, or woken by this one and held: the
    // count says so too (a hold past its room is let go, and clears it).
    return t_alone && clock_virtual() && g_running.load() == 1 + t_held.n;
}

void plat_thread_join(std::thread &t) { plat::join_thread(t); }

namespace {
// The processors the process was given, kept while it runs on one.
cpu_set_t g_given_cpus;
bool g_on_one = false;
} // namespace

void plat_run_on_one_processor(bool on)
{
    std::lock_guard<std::mutex> g(g_threads_lock);
    if (on == g_on_one)
        return;
    cpu_set_t set;
    if (on) {
        if (sched_getaffinity(0, sizeof g_given_cpus, &g_given_cpus) != 0)
            return;
        const int cpu = sched_getcpu();
        if (cpu < 0)
            return;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
    } else {
        set = g_given_cpus;
    }
    g_on_one = on;
    // A thread starts with its creator's processors: the threads started
    // from here on follow.
    for (thread_rec *r : g_recs)
        if (r->has_ptid)
            (void)pthread_setaffinity_np(r->ptid, sizeof set, &set);
}

// ---- Every thread of the process is known from its creation ---------------------------------------
// A thread is counted running by its creator, before it exists, so that the
// clock never moves (nor sees a hang) while a new thread has not yet run.
// The process's first thread is known from the start.
namespace {
struct start_args {
    void *(*start)(void *);
    void *arg;
    thread_rec *rec;
};

void *start_known(void *p)
{
    const start_args a = *static_cast<start_args *>(p);
    delete static_cast<start_args *>(p);
    {
        // Waits for the creator to have named the thread in its record.
        std::lock_guard<std::mutex> g(g_threads_lock);
        t_rec = a.rec;
    }
    t_guard.armed = true; // ended when the thread ends, however it ends
    return a.start(a.arg);
}

const bool g_main_known = (self_rec(), true);
} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    // A sanitizer linked into the program keeps its own wrapper under this
    // name (ours takes the plain one): without it the leak checker never
    // sees the thread's stack and calls what it holds leaked.
    static const create_fn real = [] {
        if (void *wrapped = dlsym(RTLD_DEFAULT, "__interceptor_pthread_create"))
            return reinterpret_cast<create_fn>(wrapped);
        return reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    }();
    (void)g_main_known;
    if (!real)
        return EAGAIN;
    t_alone = false; // the new thread runs beside its creator
    static std::atomic<unsigned> created{0};
    std::string name = "thread-" + std::to_string(created.fetch_add(1) + 1);
    // The lock is held until the record names the new thread: a join may
    // look for it at once, and the thread cannot end before it starts.
    std::lock_guard<std::mutex> g(g_threads_lock);
    thread_rec *rec = new_rec_locked(std::move(name));
    auto *a = new start_args{start, arg, rec};
    const int rc = real(thread, attr, start_known, a);
    if (rc != 0) {
        delete a;
        g_recs.erase(std::find(g_recs.begin(), g_recs.end(), rec));
        delete rec;
        g_running.fetch_sub(1);
        return rc;
    }
    rec->ptid = *thread;
    rec->has_ptid = true;
    return rc;
}
