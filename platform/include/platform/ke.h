// Kernel services of the platform stand-in: IRQL, spin locks, dispatcher
// objects (events, mutexes, threads), timers and DPCs, time, interlocked
// operations, pool memory and the debugger print routines.
#pragma once
#include <atomic>
#include "platform/types.h"

// ---- IRQL ------------------------------------------------------------------
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL *oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---- Spin locks --------------------------------------------------------------
typedef ULONG_PTR KSPIN_LOCK;
void KeInitializeSpinLock(KSPIN_LOCK *lock);
void KeAcquireSpinLock(KSPIN_LOCK *lock, KIRQL *oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK *lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK *lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK *lock);

// ---- Dispatcher objects ------------------------------------------------------
enum : UCHAR {
    NotificationEventObject = 0,
    SynchronizationEventObject = 1,
    MutantObject = 2,
    ThreadObject = 6,
};

// Zeroed memory is an uninitialised object: its Size field reads 0.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
typedef KEVENT *PKEVENT;

struct KTHREAD;
typedef KTHREAD *PKTHREAD;
typedef KTHREAD *PETHREAD;

struct KMUTEX {
    DISPATCHER_HEADER Header; // SignalState 1 = free
    PKTHREAD OwnerThread;
    ULONG Level;
    LONG Recursion;
};
typedef KMUTEX KMUTANT;

void KeInitializeEvent(KEVENT *event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT *event, LONG increment, BOOLEAN wait);
LONG KeResetEvent(KEVENT *event);
void KeClearEvent(KEVENT *event);
LONG KeReadStateEvent(KEVENT *event);

void KeInitializeMutex(KMUTEX *mutex, ULONG level);
LONG KeReleaseMutex(KMUTEX *mutex, BOOLEAN wait);

enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE { KernelMode = 0 };

// Timeout: null waits for ever; negative is relative in 100-ns units;
// positive is an absolute system time. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Wait-any on one or two objects: STATUS_WAIT_0 + the index of the object
// that ended the wait, or STATUS_TIMEOUT.
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };
constexpr NTSTATUS STATUS_WAIT_0 = 0;
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PVOID waitBlocks);

// ---- Threads ------------------------------------------------------------------
typedef void (*PKSTART_ROUTINE)(PVOID context);
typedef LONG KPRIORITY;

PKTHREAD KeGetCurrentThread();
PKTHREAD PsGetCurrentThread();
NTSTATUS PsCreateSystemThread(HANDLE *threadHandle, ULONG desiredAccess, PVOID objectAttributes,
                              HANDLE processHandle, PVOID clientId, PKSTART_ROUTINE start,
                              PVOID context);
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exitStatus);
// The handle of a system thread is its thread object; referencing it by
// handle adds a reference that ObDereferenceObject drops.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ULONG desiredAccess, PVOID objectType,
                                   KPROCESSOR_MODE mode, PVOID *object, PVOID handleInfo);
void ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);
// Named synchronization events, kept in this process: every opener of one
// name shares one event, created not signalled; ZwClose drops the handle.
// Null (and no handle) when the name is empty or memory runs out.
PKEVENT IoCreateSynchronizationEvent(PUNICODE_STRING name, HANDLE *handle);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// ---- DPCs and kernel timers ---------------------------------------------------------
struct KDPC;
typedef void (*PKDEFERRED_ROUTINE)(KDPC *dpc, PVOID deferredContext, PVOID arg1, PVOID arg2);
struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    LONG Queued;
};
struct KTIMER {
    DISPATCHER_HEADER Header;
    ULONGLONG DueTime; // interrupt time, 100-ns units
    LONG Period;       // ms, 0 for a one-shot timer
    KDPC *Dpc;
    LONG Inserted;
};

void KeInitializeDpc(KDPC *dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(KDPC *dpc, PVOID arg1, PVOID arg2);
BOOLEAN KeRemoveQueueDpc(KDPC *dpc);
void KeInitializeTimer(KTIMER *timer);
BOOLEAN KeSetTimer(KTIMER *timer, LARGE_INTEGER dueTime, KDPC *dpc);
BOOLEAN KeSetTimerEx(KTIMER *timer, LARGE_INTEGER dueTime, LONG periodMs, KDPC *dpc);
BOOLEAN KeCancelTimer(KTIMER *timer);
BOOLEAN KeReadStateTimer(KTIMER *timer);

// ---- Time -------------------------------------------------------------------------
void KeQuerySystemTime(PLARGE_INTEGER time); // 100-ns units since 1601
ULONGLONG KeQueryInterruptTime();             // 100-ns units since boot
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeQueryTickCount(PLARGE_INTEGER ticks);
ULONG KeQueryTimeIncrement();
void KeStallExecutionProcessor(ULONG microseconds);

// ---- Interlocked ---------------------------------------------------------------------
inline LONG InterlockedIncrement(volatile LONG *p)
{
    return std::atomic_ref<LONG>(*const_cast<LONG *>(p)).fetch_add(1) + 1;
}
inline LONG InterlockedDecrement(volatile LONG *p)
{
    return std::atomic_ref<LONG>(*const_cast<LONG *>(p)).fetch_sub(1) - 1;
}
inline LONG InterlockedExchange(volatile LONG *p, LONG v)
{
    return std::atomic_ref<LONG>(*const_cast<LONG *>(p)).exchange(v);
}
inline LONG InterlockedExchangeAdd(volatile LONG *p, LONG v)
{
    return std::atomic_ref<LONG>(*const_cast<LONG *>(p)).fetch_add(v);
}
inline LONG InterlockedCompareExchange(volatile LONG *p, LONG exchange, LONG comparand)
{
    std::atomic_ref<LONG>(*const_cast<LONG *>(p)).compare_exchange_strong(comparand, exchange);
    return comparand;
}
inline LONG InterlockedOr(volatile LONG *p, LONG v)
{
    return std::atomic_ref<LONG>(*const_cast<LONG *>(p)).fetch_or(v);
}
inline LONG InterlockedAnd(volatile LONG *p, LONG v)
{
    return std::atomic_ref<LONG>(*const_cast<LONG *>(p)).fetch_and(v);
}
inline PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v)
{
    return std::atomic_ref<PVOID>(*const_cast<PVOID *>(p)).exchange(v);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile *p, PVOID exchange, PVOID comparand)
{
    std::atomic_ref<PVOID>(*const_cast<PVOID *>(p)).compare_exchange_strong(comparand, exchange);
    return comparand;
}

// ---- Pool memory --------------------------------------------------------------------
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// ---- Lists -----------------------------------------------------------------------------
// Checked list operations stop the system with fail-fast code 3 when a
// neighbour does not point back at the entry.
constexpr ULONG FAST_FAIL_CORRUPT_LIST_ENTRY = 3;
[[noreturn]] void RtlFailFast(ULONG code);

inline void InitializeListHead(LIST_ENTRY *head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY *head) { return head->Flink == head; }
inline void InsertHeadList(LIST_ENTRY *head, LIST_ENTRY *e)
{
    LIST_ENTRY *next = head->Flink;
    if (next->Blink != head)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    e->Flink = next;
    e->Blink = head;
    next->Blink = e;
    head->Flink = e;
}
inline void InsertTailList(LIST_ENTRY *head, LIST_ENTRY *e)
{
    LIST_ENTRY *prev = head->Blink;
    if (prev->Flink != head)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    e->Flink = head;
    e->Blink = prev;
    prev->Flink = e;
    head->Blink = e;
}
inline bool RemoveEntryList(LIST_ENTRY *e)
{
    LIST_ENTRY *next = e->Flink, *prev = e->Blink;
    if (next->Blink != e || prev->Flink != e)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
inline LIST_ENTRY *RemoveHeadList(LIST_ENTRY *head)
{
    LIST_ENTRY *e = head->Flink;
    RemoveEntryList(e);
    return e;
}

// ---- Debugger output -----------------------------------------------------------------------
constexpr ULONG DPFLTR_IHVNETWORK_ID = 80;
ULONG DbgPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
ULONG DbgPrintEx(ULONG componentId, ULONG level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Misc -----------------------------------------------------------------------------------
struct DRIVER_OBJECT {
    PVOID DriverExtension;
    PVOID DriverUnload;
};
typedef DRIVER_OBJECT *PDRIVER_OBJECT;
struct DEVICE_OBJECT {
    PVOID DeviceExtension;
    CHAR StackSize; // the IRP stack locations it needs
    PVOID MajorFunction; // dispatch routines of a device registered in the stand-in (platform/io.h)
};
typedef DEVICE_OBJECT *PDEVICE_OBJECT;
