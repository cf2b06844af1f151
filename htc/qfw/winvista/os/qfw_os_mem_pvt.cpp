#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include <cstring>

namespace {
// Global tracking state: set up at the first allocation, torn down by the
// unload walk. The lock is valid from the start (zero is an initialised spin
// lock), so the set-up happens under it and two first allocations on two
// threads cannot both make the list.
UCHAR g_track_init;
KSPIN_LOCK g_track_lock;
KIRQL g_track_irql;
LIST_ENTRY g_track_list;

// Header and trailer are written byte-wise: the user size need not keep the
// trailer word aligned.
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }

void track_lock()
{
    KIRQL old;
    KeAcquireSpinLock(&g_track_lock, &old);
    g_track_irql = old;
}
void track_unlock() { KeReleaseSpinLock(&g_track_lock, g_track_irql); }
} // namespace

PVOID qfw_os_mem_alloc_tracked(NDIS_HANDLE handle, ULONG size, ULONG tag, ULONG priority,
                               const char *file, ULONG line, ULONG caller)
{
    // A size this close to 4 GB would wrap the request: refuse it.
    if (size > 0xFFFFFFFFu - QFW_MEM_OVERHEAD)
        return nullptr;
    auto *raw = static_cast<UCHAR *>(NdisAllocateMemoryWithTagPriority(
        handle, size + QFW_MEM_OVERHEAD, tag,
        static_cast<EX_POOL_PRIORITY>(priority)));
    if (!raw)
        return nullptr;
    auto *h = reinterpret_cast<qfw_os_mem_hdr *>(raw);
    h->file = file;
    h->line = line;
    h->size = size;
    h->caller = caller;
    h->magic = QFW_MEM_HEAD_MAGIC;
    UCHAR *user = raw + sizeof(qfw_os_mem_hdr);
    put32(user + size, QFW_MEM_TAIL_MAGIC);
    track_lock();
    if (!g_track_init) {
        InitializeListHead(&g_track_list);
        g_track_init = 1;
    }
    InsertHeadList(&g_track_list, &h->links);
    track_unlock();
    return user;
}

void qfw_os_mem_free_tracked(PVOID p)
{
    if (!p)
        return;
    qfw_os_mem_hdr *h = qfw_os_mem_header(p);
    h->magic = QFW_MEM_FREED_MAGIC;
    track_lock();
    RemoveEntryList(&h->links);
    track_unlock();
    ULONG size = h->size;
    std::memset(p, 0, size + 4);
    NdisFreeMemory(h, size + QFW_MEM_OVERHEAD, 0);
}

void qfw_os_mem_leak_walk()
{
    track_lock();
    if (!g_track_init) {
        track_unlock();
        return;
    }
    while (!IsListEmpty(&g_track_list)) {
        LIST_ENTRY *e = RemoveHeadList(&g_track_list);
        auto *h = reinterpret_cast<qfw_os_mem_hdr *>(e);
        NdisFreeMemory(h, h->size + QFW_MEM_OVERHEAD, 0);
    }
    g_track_init = 0;
    track_unlock();
    qfw_os_lock_destroy(&g_track_lock);
}

ULONG qfw_os_mem_tracked_count()
{
    ULONG n = 0;
    track_lock();
    if (g_track_init)
        for (LIST_ENTRY *e = g_track_list.Flink; e != &g_track_list; e = e->Flink)
            ++n;
    track_unlock();
    return n;
}

PVOID qfw_os_mem_alloc(PVOID osHandle, ULONG size)
{
    // OS_MEM_ALLOC with priority 0, tag "WynH".
    return qfw_os_mem_alloc_tracked(*static_cast<NDIS_HANDLE *>(osHandle), size, POOL_TAG("WynH"),
                                    0, "osdep.h", 936, 0);
}

void qfw_os_mem_free(PVOID p) { qfw_os_mem_free_tracked(p); }
void qfw_os_mem_zero(PVOID p, ULONG count) { std::memset(p, 0, count); }
void qfw_os_mem_copy(PVOID dst, const void *src, ULONG count) { std::memcpy(dst, src, count); }

PVOID qfw_os_hal_alloc(PVOID memContext, ULONG size)
{
    return qfw_os_mem_alloc_tracked(*static_cast<NDIS_HANDLE *>(memContext), size,
                                    POOL_TAG("WynH"), 16, "qfw_os_mem.h", 139, 0);
}

void qfw_os_hal_free(PVOID, PVOID p) { qfw_os_mem_free_tracked(p); }

// ---- Spin locks ---------------------------------------------------------------------------
void qfw_os_spinlock_init(qfw_os_spinlock *l)
{
    KeInitializeSpinLock(&l->lock);
    l->irql = PASSIVE_LEVEL;
}
void qfw_os_spinlock_init2(qfw_os_spinlock *l) { qfw_os_spinlock_init(l); }

void qfw_os_spin_lock(qfw_os_spinlock *l)
{
    KIRQL old;
    KeAcquireSpinLock(&l->lock, &old);
    l->irql = old;
}

void qfw_os_spin_unlock(qfw_os_spinlock *l) { KeReleaseSpinLock(&l->lock, l->irql); }
void qfw_os_hal_lock(PVOID l) { qfw_os_spin_lock(static_cast<qfw_os_spinlock *>(l)); }
void qfw_os_hal_unlock(PVOID l) { qfw_os_spin_unlock(static_cast<qfw_os_spinlock *>(l)); }
void os_empty_op(PVOID) {}
void qfw_os_lock_destroy(PVOID l) { os_empty_op(l); }

// ---- Mutex and wait queue -------------------------------------------------------------------
namespace {
// The debug print of this layer is empty in this build; the messages stay
// at their call sites for the reader.
inline void qfw_dprint(const char *, const char *) {}

int timed_wait(KEVENT *event, LONGLONG relative100ns, const char *fn, const char *timeoutMsg)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // A blocking wait is impossible here: refuse rather than pretend.
        qfw_dprint("%s: Called from HARD IRQ\n", fn);
        return 1;
    }
    LARGE_INTEGER t;
    t.QuadPart = relative100ns;
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &t) == STATUS_TIMEOUT) {
        qfw_dprint(timeoutMsg, fn);
        return 1;
    }
    return 0;
}
} // namespace

void qfw_os_mutex_init(qfw_os_mutex *m) { KeInitializeEvent(&m->event, SynchronizationEvent, TRUE); }

int qfw_os_mutex_acquire(qfw_os_mutex *m)
{
    return timed_wait(&m->event, -50000000LL, __func__, "%s: ### Wait time out ### !\n");
}

void qfw_os_mutex_release(qfw_os_mutex *m) { KeSetEvent(&m->event, 0, FALSE); }

void qfw_os_init_waitq(qfw_os_waitq *q)
{
    KeInitializeEvent(&q->event, SynchronizationEvent, FALSE);
    KeResetEvent(&q->event);
}

int qfw_os_sleep_waitq(qfw_os_waitq *q, ULONG)
{
    // The wait is always bounded by 2 seconds, whatever the caller asks.
    return timed_wait(&q->event, -20000000LL, __func__, "%s: Wait event timeout !\n");
}

int qfw_os_wake_waitq(qfw_os_waitq *q)
{
    KeSetEvent(&q->event, 0, FALSE);
    return 0;
}

int qfw_os_reset_waitq(qfw_os_waitq *q)
{
    KeResetEvent(&q->event);
    return 0;
}

// ---- Byte order ------------------------------------------------------------------------------
USHORT qfw_os_htons(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }
ULONG qfw_os_htonl(ULONG v) { return __builtin_bswap32(v); }
ULONGLONG qfw_os_htonll(ULONGLONG v) { return __builtin_bswap64(v); }
