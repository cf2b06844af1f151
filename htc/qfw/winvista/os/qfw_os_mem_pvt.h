// OS primitives of the host-target layers: the tracking allocator, spin
// locks, mutexes, wait queues and byte order.
#pragma once
#include "platform/ndis.h"

// Every tracked block is preceded by this header and followed by a trailer
// word; the request to NDIS is the user size plus both. (With 32-bit
// pointers that overhead is 36 bytes; here the pointers are 64-bit.)
struct qfw_os_mem_hdr {
    LIST_ENTRY links;
    const char *file;
    ULONG reserved;
    ULONG line;
    ULONG size;
    ULONG caller;
    ULONG magic;
};

constexpr ULONG QFW_MEM_HEAD_MAGIC = 0x76028412;
constexpr ULONG QFW_MEM_TAIL_MAGIC = 0x83395627;
constexpr ULONG QFW_MEM_FREED_MAGIC = 0x82962503;
constexpr ULONG QFW_MEM_OVERHEAD = sizeof(qfw_os_mem_hdr) + 4;

PVOID qfw_os_mem_alloc_tracked(NDIS_HANDLE handle, ULONG size, ULONG tag, ULONG priority,
                               const char *file, ULONG line, ULONG caller);
void qfw_os_mem_free_tracked(PVOID p);
void qfw_os_mem_leak_walk();
// Number of blocks on the tracking list (0 before the first allocation).
ULONG qfw_os_mem_tracked_count();
// The header of a tracked block, for inspection.
inline qfw_os_mem_hdr *qfw_os_mem_header(PVOID p) { return static_cast<qfw_os_mem_hdr *>(p) - 1; }

// The OS handle record of the lower layers begins with the NDIS handle.
PVOID qfw_os_mem_alloc(PVOID osHandle, ULONG size);
void qfw_os_mem_free(PVOID p);
void qfw_os_mem_zero(PVOID p, ULONG count);
void qfw_os_mem_copy(PVOID dst, const void *src, ULONG count);
PVOID qfw_os_hal_alloc(PVOID memContext, ULONG size);
void qfw_os_hal_free(PVOID memContext, PVOID p);

// Spin-lock record: the kernel spin lock and the IRQL of the last acquirer.
struct qfw_os_spinlock {
    KSPIN_LOCK lock;
    KIRQL irql;
};
void qfw_os_spinlock_init(qfw_os_spinlock *l);
void qfw_os_spinlock_init2(qfw_os_spinlock *l);
void qfw_os_spin_lock(qfw_os_spinlock *l);
void qfw_os_spin_unlock(qfw_os_spinlock *l);
void qfw_os_hal_lock(PVOID l);
void qfw_os_hal_unlock(PVOID l);
void qfw_os_lock_destroy(PVOID l);
void os_empty_op(PVOID p);

// A mutex and a wait queue are each one synchronization event.
struct qfw_os_mutex {
    KEVENT event;
};
struct qfw_os_waitq {
    KEVENT event;
};
void qfw_os_mutex_init(qfw_os_mutex *m);
int qfw_os_mutex_acquire(qfw_os_mutex *m); // 1 on time-out (5 s) or when refused
void qfw_os_mutex_release(qfw_os_mutex *m);
void qfw_os_init_waitq(qfw_os_waitq *q);
int qfw_os_sleep_waitq(qfw_os_waitq *q, ULONG ms); // 1 on time-out (2 s) or when refused
int qfw_os_wake_waitq(qfw_os_waitq *q);
int qfw_os_reset_waitq(qfw_os_waitq *q);

// The firmware speaks big-endian; the host is little-endian.
USHORT qfw_os_htons(USHORT v);
ULONG qfw_os_htonl(ULONG v);
ULONGLONG qfw_os_htonll(ULONGLONG v);
