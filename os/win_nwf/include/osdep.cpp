/*
 * Gives the MAC layers memory, locks, uptime, random bytes, bounded text, element-list checks and
 * one-shot work items on top of kernel and NDIS calls. Both lock kinds rest on an auto-reset event
 * that is signalled while free: a successful wait consumes the signal and the unlock sets it
 * again. The reader/writer lock adds a spin lock around its count, flags and owner, which is
 * released before any wait. The _WAIT variants repeat the plain acquisition after each time-out,
 * so false from them means refused.
 */
#include "os/win_nwf/include/osdep.h"
#include <sys/random.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

PVOID OS_MEM_ALLOC(PVOID osHandle, ULONG size, ULONG priority)
{
    return qfw_os_mem_alloc_tracked(*static_cast<NDIS_HANDLE *>(osHandle), size, POOL_TAG("WynH"),
                                    priority, "osdep.h", 936, 0);
}

void OS_MEM_FREE(PVOID p) { qfw_os_mem_free_tracked(p); }

// ---- os_sync_object ---------------------------------------------------------------------------
void OS_SYNC_INIT(os_sync_object *lock) { KeInitializeEvent(&lock->event, SynchronizationEvent, TRUE); }

int OS_SYNC_LOCK(os_sync_object *lock, const char *function, int line)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return OS_LOCK_REFUSED;
    // An initialised event has a nonzero header size, so zero marks memory that was never set up;
    // the lock then starts out free.
    if (lock->event.Header.Size == 0) {
        DbgPrintEx(DPFLTR_IHVNETWORK_ID, 0, "%s Reinitialize lock again\n", function);
        KeInitializeEvent(&lock->event, SynchronizationEvent, TRUE);
    }
    LARGE_INTEGER t;
    // A negative due time is relative and counts 100 ns units: 20,000,000 of them make 2 seconds.
    t.QuadPart = -20000000LL;
    if (KeWaitForSingleObject(&lock->event, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) {
        DbgPrint("%s_%d: USB lock time out !\n", function, line);
        return OS_LOCK_TIMEOUT;
    }
    return OS_LOCK_HELD;
}

bool OS_SYNC_LOCK_WAIT(os_sync_object *lock, const char *function, int line)
{
    for (;;) {
        const int r = OS_SYNC_LOCK(lock, function, line);
        // Only a time-out is retried. A refusal would repeat for as long as the IRQL stays raised,
        // so it ends the loop as false.
        if (r != OS_LOCK_TIMEOUT)
            return r == OS_LOCK_HELD;
    }
}

void OS_SYNC_UNLOCK(os_sync_object *lock)
{
    // Mirrors the refusal in OS_SYNC_LOCK: an acquisition refused at this IRQL holds nothing, so
    // there is nothing to signal.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return;
    KeSetEvent(&lock->event, 0, FALSE);
}

// ---- os_rwlock_t ----------------------------------------------------------------------------------
void OS_RWLOCK_INIT(os_rwlock_t *lock)
{
    KeInitializeEvent(&lock->event, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&lock->spin);
    lock->irql = PASSIVE_LEVEL;
    lock->count = 0;
    lock->reader = 0;
    lock->writer = 0;
    lock->owner = nullptr;
}

namespace {
void rw_spin(os_rwlock_t *l)
{
    KIRQL old;
    // The old IRQL goes into a local first, because l->irql belongs to whoever holds the spin lock
    // and may be written only once it is ours.
    KeAcquireSpinLock(&l->spin, &old);
    l->irql = old;
}
void rw_unspin(os_rwlock_t *l) { KeReleaseSpinLock(&l->spin, l->irql); }

// Readers exclude each other too, since both kinds wait on the same event. The one nesting that
// passes is a write inside the same thread's read; any other repeated acquisition by the holder
// waits for itself and times out.
int rw_lock(os_rwlock_t *l, bool writer, const char *function, int line)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return OS_LOCK_REFUSED;
    PKTHREAD me = KeGetCurrentThread();
    if (l->event.Header.Size == 0)
        DbgPrintEx(DPFLTR_IHVNETWORK_ID, 0, "%s Reinitialize lock again need!!!!!\n", function);
    rw_spin(l);
    // The thread's own read already consumed the event, so waiting here could not succeed. The
    // writer flag stays 0 for a nested write.
    if (l->reader && writer && l->owner == me) {
        // A writer inside a reader of the same thread passes at once.
        InterlockedIncrement(&l->count);
        rw_unspin(l);
        return OS_LOCK_HELD;
    }
    // Counted before the wait, so that the count covers waiters and an unlock can tell whether
    // anyone is still interested.
    InterlockedIncrement(&l->count);
    rw_unspin(l);
    LARGE_INTEGER t;
    t.QuadPart = -20000000LL;
    if (KeWaitForSingleObject(&l->event, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) {
        // A waiter that gives up holds nothing: it leaves the count and
        // records no ownership.
        rw_spin(l);
        InterlockedDecrement(&l->count);
        LONG c = l->count, r = l->reader, w = l->writer;
        rw_unspin(l);
        DbgPrint(">%s_%d: USB ReadWrite lock time out!C(%d)R/W(%d/%d)isW(%d)\n", function, line,
                 static_cast<int>(c), static_cast<int>(r), static_cast<int>(w), writer ? 1 : 0);
        return OS_LOCK_TIMEOUT;
    }
    rw_spin(l);
    l->owner = me;
    if (writer)
        l->writer = 1;
    else
        l->reader = 1;
    rw_unspin(l);
    return OS_LOCK_HELD;
}

void rw_unlock(os_rwlock_t *l, bool writer, const char *function, int line)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return;
    PKTHREAD me = KeGetCurrentThread();
    rw_spin(l);
    // Ends a nested write: the event stays unsignalled because the read still holds the lock. The
    // count runs 1 (read), 2 (write), 1 (write unlock), 0 (read unlock). The write must be
    // unlocked first, as this branch depends on the reader flag still being set.
    if (l->reader && writer && l->owner == me) {
        InterlockedDecrement(&l->count);
    } else if (l->count != 0) {
        // Set under the spin lock, so the thread it wakes cannot record its ownership until the
        // flags below are cleared.
        KeSetEvent(&l->event, 0, FALSE);
        InterlockedDecrement(&l->count);
        if (writer)
            l->writer = 0;
        else
            l->reader = 0;
        // With waiters left, the owner goes stale until the next holder overwrites it; the cleared
        // reader flag keeps it from matching the nesting test.
        if (l->count == 0)
            l->owner = nullptr;
    } else {
        DbgPrint("<%s_%d: unlock error stat, R/W(%d/%d)\n", function, line,
                 static_cast<int>(l->reader), static_cast<int>(l->writer));
    }
    rw_unspin(l);
}
} // namespace

int OS_RWLOCK_READ_LOCK(os_rwlock_t *lock, const char *function, int line)
{
    return rw_lock(lock, false, function, line);
}
int OS_RWLOCK_WRITE_LOCK(os_rwlock_t *lock, const char *function, int line)
{
    return rw_lock(lock, true, function, line);
}
namespace {
bool rw_lock_wait(os_rwlock_t *l, bool writer, const char *function, int line)
{
    for (;;) {
        const int r = rw_lock(l, writer, function, line);
        if (r != OS_LOCK_TIMEOUT)
            return r == OS_LOCK_HELD;
    }
}
} // namespace
bool OS_RWLOCK_READ_LOCK_WAIT(os_rwlock_t *lock, const char *function, int line)
{
    return rw_lock_wait(lock, false, function, line);
}
bool OS_RWLOCK_WRITE_LOCK_WAIT(os_rwlock_t *lock, const char *function, int line)
{
    return rw_lock_wait(lock, true, function, line);
}
void OS_RWLOCK_READ_UNLOCK(os_rwlock_t *lock, const char *function, int line)
{
    rw_unlock(lock, false, function, line);
}
void OS_RWLOCK_WRITE_UNLOCK(os_rwlock_t *lock, const char *function, int line)
{
    rw_unlock(lock, true, function, line);
}

// ---- Time, random bytes, text ------------------------------------------------------------------------
ULONGLONG OS_GET_UPTIME_MS()
{
    LARGE_INTEGER ms;
    NdisGetSystemUpTimeEx(&ms);
    return static_cast<ULONGLONG>(ms.QuadPart);
}

PKTHREAD OS_GET_CURRENT_THREAD() { return KeGetCurrentThread(); }

void OS_GET_RANDOM_BYTES(PVOID buffer, ULONG length)
{
    // Keys and nonces are drawn from here, so the bytes come from the
    // system's random source, never from the clock.
    auto *p = static_cast<UCHAR *>(buffer);
    size_t done = 0;
    while (done < length) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the
        // loop over the remainder.
        ssize_t n = getrandom(p + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            RtlFailFast(7); // no random source: nothing safe can be handed out
        }
        done += static_cast<size_t>(n);
    }
}

int wyn_os_snprintf(char *buffer, size_t size, const char *format, ...)
{
    if (!buffer || size == 0)
        return 0;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer, size, format, ap);
    va_end(ap);
    buffer[size - 1] = '\0';
    // Returns the length actually stored, not the length the full text would have had: 12
    // characters into a buffer of 8 give 7.
    return static_cast<int>(std::strlen(buffer));
}

NTSTATUS MpValidateIeList(const UCHAR *ies, ULONG length)
{
    ULONG pos = 0;
    if (length && !ies)
        return STATUS_UNSUCCESSFUL;
    while (pos < length) {
        if (length - pos < 2)
            return STATUS_UNSUCCESSFUL;
        // An element is an ID byte, a length byte and that many data bytes. A length byte of 3
        // makes 5 bytes: accepted with 5 left, refused with 4. Comparing with the remainder keeps
        // pos from passing length, and an empty list is valid.
        ULONG elen = 2u + ies[pos + 1];
        if (elen > length - pos)
            return STATUS_UNSUCCESSFUL;
        pos += elen;
    }
    return STATUS_SUCCESS;
}

// ---- Work items for the lower layers --------------------------------------------------------------------
namespace {
struct wyn_os_work_ctx {
    wyn_os_work_fn fn;
    PVOID arg;
};

void wyn_os_work_run(PVOID context, NDIS_HANDLE workItem)
{
    auto *ctx = static_cast<wyn_os_work_ctx *>(context);
    wyn_os_work_fn fn = ctx->fn;
    PVOID arg = ctx->arg;
    // fn and arg were copied out above because the context ends here. Both resources are released
    // before the call, so nothing is left to clean up after fn returns.
    qfw_os_mem_free_tracked(ctx);
    NdisFreeIoWorkItem(workItem);
    fn(arg);
}
} // namespace

int wyn_os_queue_work_item(PVOID osHandle, wyn_os_work_fn fn, PVOID arg)
{
    NDIS_HANDLE ndis = *static_cast<NDIS_HANDLE *>(osHandle);
    auto *ctx = static_cast<wyn_os_work_ctx *>(qfw_os_mem_alloc_tracked(
        ndis, sizeof(wyn_os_work_ctx), POOL_TAG("MWCM"), 16, "osdep.cpp", __LINE__, 0));
    if (!ctx)
        return 1;
    ctx->fn = fn;
    ctx->arg = arg;
    NDIS_HANDLE item = NdisAllocateIoWorkItem(ndis);
    if (!item) {
        // The work will not run: say so, rather than report it queued.
        qfw_os_mem_free_tracked(ctx);
        return 1;
    }
    // From here the context and the item belong to wyn_os_work_run, which may already have freed
    // them when this call returns.
    NdisQueueIoWorkItem(item, wyn_os_work_run, ctx);
    return 0;
}
