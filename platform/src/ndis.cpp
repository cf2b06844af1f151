// NDIS events, spin locks, time, version, miniport registration and I/O
// work items.
#include <pthread.h>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include "platform/control.h"
#include "platform/control_io.h"
#include "internal.h"

using namespace plat;

// ---- Events and spin locks ---------------------------------------------------------------
void NdisInitializeEvent(NDIS_EVENT *event) { KeInitializeEvent(&event->Event, NotificationEvent, FALSE); }
void NdisSetEvent(NDIS_EVENT *event) { KeSetEvent(&event->Event, 0, FALSE); }
void NdisResetEvent(NDIS_EVENT *event) { KeResetEvent(&event->Event); }

// A zero msToWait means no timeout, so the call waits until the event is set. The result is TRUE
// only for a satisfied wait; a timeout gives FALSE. The event is a notification event, so a
// successful wait leaves it set until NdisResetEvent.
BOOLEAN NdisWaitEvent(NDIS_EVENT *event, UINT msToWait)
{
    LARGE_INTEGER t;
    // A negative due time is relative, in 100 ns units: 250 ms becomes -2500000. The cast comes
    // before the multiplication so that a large msToWait cannot overflow 32 bits.
    t.QuadPart = -static_cast<LONGLONG>(msToWait) * 10000;
    return KeWaitForSingleObject(&event->Event, Executive, KernelMode, FALSE,
                                 msToWait ? &t : nullptr) == STATUS_SUCCESS;
}

void NdisAllocateSpinLock(NDIS_SPIN_LOCK *lock)
{
    KeInitializeSpinLock(&lock->SpinLock);
    lock->OldIrql = PASSIVE_LEVEL;
}
void NdisFreeSpinLock(NDIS_SPIN_LOCK *) {}
void NdisAcquireSpinLock(NDIS_SPIN_LOCK *lock)
{
    KIRQL old;
    // The old level goes to a local first because OldIrql belongs to whoever holds the lock.
    // Writing it while still waiting could overwrite the level the present holder has to restore.
    KeAcquireSpinLock(&lock->SpinLock, &old);
    lock->OldIrql = old;
}
void NdisReleaseSpinLock(NDIS_SPIN_LOCK *lock) { KeReleaseSpinLock(&lock->SpinLock, lock->OldIrql); }
// The Dpr pair expects a caller already at DISPATCH_LEVEL and leaves OldIrql alone, so it must not
// be mixed with the plain acquire and release.
void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK *lock) { KeAcquireSpinLockAtDpcLevel(&lock->SpinLock); }
void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK *lock) { KeReleaseSpinLockFromDpcLevel(&lock->SpinLock); }

// ---- Time ---------------------------------------------------------------------------------------
namespace {
// Kept per thread: a thread counts as an unprivileged user caller until plat_set_oid_caller is
// called on that same thread.
thread_local plat_caller t_oid_caller = PLAT_CALLER_USER;
} // namespace
void plat_set_oid_caller(plat_caller who) { t_oid_caller = who; }
BOOLEAN NdisOidCallerPrivileged(void) { return t_oid_caller != PLAT_CALLER_USER ? TRUE : FALSE; }

void NdisMSleep(ULONG microseconds)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(microseconds) * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

void NdisGetSystemUpTimeEx(PLARGE_INTEGER ms)
{
    // Interrupt time counts 100 ns units and the division drops the remainder: 25000 units give 2
    // ms.
    ms->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / 10000);
}

void NdisGetCurrentSystemTime(PLARGE_INTEGER time) { KeQuerySystemTime(time); }

// ---- Version and registration ----------------------------------------------------------------------
namespace {
// Guards the version, the registration record and the armed failure below.
std::mutex g_ndis_lock;
UINT g_version = 0x6001E;
plat_ndis_registration g_reg;
bool g_fail_register = false;
NDIS_STATUS g_fail_status = 0;
bool g_fail_write_handle = false;
// Only the address matters: it serves as a unique non-null driver handle.
char g_driver_handle_tag;
} // namespace

UINT NdisGetVersion()
{
    std::lock_guard<std::mutex> g(g_ndis_lock);
    return g_version;
}

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT, PUNICODE_STRING, NDIS_HANDLE,
                                        NDIS_MINIPORT_DRIVER_CHARACTERISTICS *characteristics,
                                        NDIS_HANDLE *driverHandle)
{
    std::lock_guard<std::mutex> g(g_ndis_lock);
    // Counted before validation, so rejected and deliberately failed calls show up as well.
    ++g_reg.register_calls;
    if (!characteristics ||
        characteristics->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS)
        return NDIS_STATUS_INVALID_DATA;
    // Cleared first so that a revision 1 record leaves the direct-OID handlers null instead of
    // keeping those of an earlier registration.
    std::memset(&g_reg.chars, 0, sizeof g_reg.chars);
    // Revision 1 ends before the direct-OID handlers: copy only what the
    // record says it holds.
    size_t n = characteristics->Header.Revision >= 2
                   ? sizeof g_reg.chars
                   : offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, DirectOidRequestHandler);
    std::memcpy(&g_reg.chars, characteristics, n);
    if (g_fail_register) {
        // An armed failure is spent by one call. The characteristics have been recorded by now,
        // but registered and driver_handle stay as they were, even when the caller's handle is
        // written.
        g_fail_register = false;
        if (g_fail_write_handle)
            *driverHandle = &g_driver_handle_tag;
        return g_fail_status;
    }
    g_reg.registered = true;
    g_reg.driver_handle = &g_driver_handle_tag;
    *driverHandle = &g_driver_handle_tag;
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterMiniportDriver(NDIS_HANDLE)
{
    std::lock_guard<std::mutex> g(g_ndis_lock);
    ++g_reg.deregister_calls;
    // The characteristics, handle and call counts remain readable after deregistration.
    g_reg.registered = false;
    g_reg.have_ss = false;
}

NDIS_STATUS NdisSetOptionalHandlers(NDIS_HANDLE handle, NDIS_OBJECT_HEADER *optionalHandlers)
{
    std::lock_guard<std::mutex> g(g_ndis_lock);
    ++g_reg.optional_calls;
    if (handle != g_reg.driver_handle || !optionalHandlers)
        return NDIS_STATUS_INVALID_DATA;
    if (optionalHandlers->Type == NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS) {
        std::memcpy(&g_reg.ss, optionalHandlers, sizeof g_reg.ss);
        g_reg.have_ss = true;
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_NOT_SUPPORTED;
}

void plat_ndis_set_version(UINT version)
{
    std::lock_guard<std::mutex> g(g_ndis_lock);
    g_version = version;
}

// Arms a failure for the next registration that passes the header check; a call rejected there
// does not use it up.
void plat_ndis_fail_register(NDIS_STATUS status, bool writeHandle)
{
    std::lock_guard<std::mutex> g(g_ndis_lock);
    g_fail_register = true;
    g_fail_status = status;
    g_fail_write_handle = writeHandle;
}

plat_ndis_registration plat_ndis_registration_state()
{
    std::lock_guard<std::mutex> g(g_ndis_lock);
    return g_reg;
}

// ---- I/O work items ----------------------------------------------------------------------------------
// Work items run at PASSIVE_LEVEL on a small pool of worker threads that
// grows when every worker is busy, so that one blocked item never holds up
// another.
namespace {
// Fields are guarded by g_wi_lock once the item is in use. queued is true exactly while the item
// sits in g_wi_queue, not while its routine runs.
struct work_item {
    NDIS_HANDLE owner;
    NDIS_IO_WORKITEM_FUNCTION routine;
    PVOID context;
    bool queued;
};

// These objects are allocated and never deleted, so static destruction at exit cannot pull them
// from under a running worker.
std::mutex &g_wi_lock = *new std::mutex;
plat_cond &g_wi_work = *new plat_cond; // idle workers wait here
plat_cond &g_wi_done = *new plat_cond; // drains wait here
std::deque<work_item *> &g_wi_queue = *new std::deque<work_item *>;
int g_wi_workers = 0;
int g_wi_idle = 0;
int g_wi_busy = 0;
bool g_wi_stop = false; // the workers end once the queue is empty
std::vector<std::thread> &g_wi_threads = *new std::vector<std::thread>;

void worker_main()
{
    pthread_setname_np(pthread_self(), "plat-workitem");
    name_thread("plat-workitem");
    serve_in_batches();
    set_current_irql(PASSIVE_LEVEL);
    std::unique_lock<std::mutex> lk(g_wi_lock);
    for (;;) {
        ++g_wi_idle;
        plat_cond_wait(&g_wi_work, lk, [] { return !g_wi_queue.empty() || g_wi_stop; }, "work items");
        --g_wi_idle;
        // The wait ends on an empty queue only when g_wi_stop is set, so items still queued at
        // shutdown are run before the workers leave.
        if (g_wi_queue.empty())
            break;
        work_item *w = g_wi_queue.front();
        g_wi_queue.pop_front();
        // Cleared before the routine runs, which lets the routine queue its own item again or free
        // it.
        w->queued = false;
        ++g_wi_busy;
        // Copied under the lock: once it is dropped, the item may be queued again with another
        // routine or freed.
        NDIS_IO_WORKITEM_FUNCTION r = w->routine;
        PVOID ctx = w->context;
        lk.unlock();
        r(ctx, w);
        set_current_irql(PASSIVE_LEVEL);
        lk.lock();
        // The routine may have freed its own item: w is not touched again.
        --g_wi_busy;
        // Both conditions count, since a running routine can still queue more work.
        if (g_wi_queue.empty() && g_wi_busy == 0)
            plat_cond_notify_all(&g_wi_done);
    }
}
} // namespace

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE ndisObjectHandle)
{
    if (plat_fail_check("workitem"))
        return nullptr;
    // The item is pool memory, so it appears in the outstanding counts, and the allocation can
    // also be failed at the "mem" point. Fresh pool memory is filled with 0xA5, hence the full
    // assignment below.
    work_item *w = static_cast<work_item *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(work_item), POOL_TAG("Ndwi")));
    if (!w)
        return nullptr;
    *w = work_item{ndisObjectHandle, nullptr, nullptr, false};
    return w;
}

void NdisQueueIoWorkItem(NDIS_HANDLE workItem, NDIS_IO_WORKITEM_FUNCTION routine, PVOID context)
{
    work_item *w = static_cast<work_item *>(workItem);
    std::lock_guard<std::mutex> g(g_wi_lock);
    // The first routine and context stay in force; those of the repeated call are dropped.
    if (w->queued)
        return; // already queued: runs once
    w->routine = routine;
    w->context = context;
    w->queued = true;
    // With one idle worker and one item waiting, this push makes the queue 2 long, which exceeds 1
    // and starts a thread. At 16 workers the item waits for one to come free.
    g_wi_queue.push_back(w);
    // An idle worker that has not yet woken is already claimed by an item
    // queued before this one: a worker is added whenever the items waiting
    // outnumber the workers free to take them.
    if (static_cast<int>(g_wi_queue.size()) > g_wi_idle && g_wi_workers < 16) {
        shutdown_at_exit();
        ++g_wi_workers;
        g_wi_threads.emplace_back(worker_main);
    }
    // One idle worker per item: waking them all has every other one look
    // and sleep again at each item.
    plat_cond_notify_one(&g_wi_work);
}

void NdisFreeIoWorkItem(NDIS_HANDLE workItem)
{
    work_item *w = static_cast<work_item *>(workItem);
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> g(g_wi_lock);
        // Freeing a queued item would leave a dangling pointer in g_wi_queue. An item whose
        // routine is running has queued cleared and may be freed.
        if (w->queued) {
            std::fprintf(stderr, "platform: work item %p freed while queued\n", workItem);
            std::abort();
        }
    }
    ExFreePoolWithTag(w, POOL_TAG("Ndwi"));
}

// Must not be called from a work item routine: that routine counts in g_wi_busy, so the wait could
// never end.
void plat_workitems_drain()
{
    std::unique_lock<std::mutex> lk(g_wi_lock);
    plat_cond_wait(&g_wi_done, lk, [] { return g_wi_queue.empty() && g_wi_busy == 0; }, "the work items to finish");
}

int plat_workitems_outstanding()
{
    std::lock_guard<std::mutex> g(g_wi_lock);
    // An item queued again from its own running routine counts twice, once waiting and once busy.
    return static_cast<int>(g_wi_queue.size()) + g_wi_busy;
}

namespace plat {
void ndis_reset()
{
    std::lock_guard<std::mutex> g(g_ndis_lock);
    g_reg = plat_ndis_registration{};
    // The failure status and handle flag need no reset, as they are read only while this flag is
    // set.
    g_fail_register = false;
    g_version = 0x6001E;
}
void workitems_reset() {}

void workitems_shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(g_wi_lock);
        g_wi_stop = true;
        // The threads are taken out under the lock but joined without it, because each worker
        // needs g_wi_lock to finish.
        threads.swap(g_wi_threads);
        plat_cond_notify_all(&g_wi_work);
    }
    for (std::thread &t : threads)
        join_thread(t);
    std::lock_guard<std::mutex> g(g_wi_lock);
    // With the flag and counters cleared, the next NdisQueueIoWorkItem can start workers afresh.
    g_wi_stop = false;
    g_wi_workers = 0;
    g_wi_idle = 0;
}

int workitems_service_threads()
{
    std::lock_guard<std::mutex> g(g_wi_lock);
    return static_cast<int>(g_wi_threads.size());
}
} // namespace plat
