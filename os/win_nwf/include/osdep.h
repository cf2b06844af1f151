// The OS abstraction that every MAC layer is written against.
#pragma once
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"

// ---- Memory ---------------------------------------------------------------------------
// The OS handle record's first word is the NDIS handle.
PVOID OS_MEM_ALLOC(PVOID osHandle, ULONG size, ULONG priority);
void OS_MEM_FREE(PVOID p);

// ---- Locks ------------------------------------------------------------------------------
// What an acquisition reports. A caller that did not get the lock must not
// enter the guarded section.
enum : int {
    OS_LOCK_HELD = 0,
    OS_LOCK_TIMEOUT = 1, // waited 2 seconds; the time-out message was printed
    OS_LOCK_REFUSED = 2, // called above PASSIVE_LEVEL, where waiting is impossible
};

// A synchronization event used as a lock: signalled means free. Zeroed
// memory is an object that was never initialised.
struct os_sync_object {
    KEVENT event;
};
void OS_SYNC_INIT(os_sync_object *lock);
int OS_SYNC_LOCK(os_sync_object *lock, const char *function, int line);
void OS_SYNC_UNLOCK(os_sync_object *lock);
// The lock of a section that guards memory: its time-outs are reported (by
// OS_SYNC_LOCK) and waited through, never a way in without it. False only
// above PASSIVE_LEVEL, where no wait is possible: the caller must not enter
// the section then (nor unlock).
bool OS_SYNC_LOCK_WAIT(os_sync_object *lock, const char *function, int line);

// An exclusive event lock that records whether a reader or a writer holds it,
// so that a writer can nest inside a reader of the same thread.
struct os_rwlock_t {
    KEVENT event;
    KSPIN_LOCK spin;
    KIRQL irql;
    LONG count;  // holders and waiters
    LONG reader; // 1 while a reader holds the lock
    LONG writer; // 1 while a writer holds the lock
    PKTHREAD owner;
};
void OS_RWLOCK_INIT(os_rwlock_t *lock);
int OS_RWLOCK_READ_LOCK(os_rwlock_t *lock, const char *function, int line);
int OS_RWLOCK_WRITE_LOCK(os_rwlock_t *lock, const char *function, int line);
void OS_RWLOCK_READ_UNLOCK(os_rwlock_t *lock, const char *function, int line);
void OS_RWLOCK_WRITE_UNLOCK(os_rwlock_t *lock, const char *function, int line);
// Either kind as OS_SYNC_LOCK_WAIT: time-outs waited through, false only
// above PASSIVE_LEVEL.
bool OS_RWLOCK_READ_LOCK_WAIT(os_rwlock_t *lock, const char *function, int line);
bool OS_RWLOCK_WRITE_LOCK_WAIT(os_rwlock_t *lock, const char *function, int line);

// ---- Time, random bytes, text ---------------------------------------------------------------
ULONGLONG OS_GET_UPTIME_MS();
PKTHREAD OS_GET_CURRENT_THREAD();
void OS_GET_RANDOM_BYTES(PVOID buffer, ULONG length);
int wyn_os_snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
NTSTATUS MpValidateIeList(const UCHAR *ies, ULONG length);

// ---- Services the lower layers ask of the miniport ---------------------------------------------
typedef void (*wyn_os_work_fn)(PVOID arg);
// Runs fn(arg) once in an I/O work item: 0 when queued, 1 when the context
// or the work item cannot be had (fn will not run).
int wyn_os_queue_work_item(PVOID osHandle, wyn_os_work_fn fn, PVOID arg);

// The ordinary debug print of every layer: empty in this build.
inline void wyn_dprintf(const char *, ...) {}
