// OS message queues: events are copied into preallocated buffers and handed
// to the queue's handler later, one at a time, under the queue's event lock.
// A high-priority queue (type 2) drains on the Common thread through a
// zero-delay OS timer; any other type drains in an NDIS I/O work item.
#pragma once
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/include/osdep.h"

constexpr NTSTATUS STATUS_NDIS_DOT11_MEDIA_IN_USE = ntstatus(0xC0232001u);

constexpr ULONG OS_MESGQ_TYPE_HIGH_PRIORITY = 2;

struct os_mesg_queue_t;

// One buffer of the pool: this header, then mesg_len bytes of payload.
struct os_mesg_t {
    os_mesg_t *next;
    USHORT type;
    USHORT len;
};
constexpr ULONG OS_MESG_HDR_SIZE = (sizeof(os_mesg_t) + 7) & ~7u;

typedef void (*os_mesgq_handler_t)(PVOID context, USHORT type, USHORT len, PVOID data);
typedef void (*os_mesgq_drain_cb_t)(os_mesg_queue_t *queue, PVOID context, USHORT type,
                                    USHORT len, PVOID data);
typedef int (*os_mesgq_acquire_t)(os_sync_object *lock);
typedef void (*os_mesgq_release_t)(os_sync_object *lock);
// 0 when a drain will run; non-zero when the deferral was refused.
typedef int (*os_mesgq_schedule_t)(os_mesg_queue_t *queue);

struct os_mesgq_workitem_t {
    NDIS_HANDLE handle;
    NDIS_IO_WORKITEM_FUNCTION routine;
    LONG busy;                 // interlocked: 1 from queuing until the routine starts
    os_mesg_queue_t *queue;
    KSPIN_LOCK lock;
    // Queued or running instances of the routine, and an event signalled
    // while there are none: destroy waits for them before the queue goes.
    LONG outstanding;
    KEVENT idle;
};

struct os_mesg_queue_t {
    PVOID osh;                 // the owner's OS handle record
    ULONG type;
    LONG num_queued;
    ULONG mesg_len;
    UCHAR *pool;
    os_mesg_t *pending_head;
    os_mesg_t **pending_tail;
    os_mesg_t *free_head;
    os_mesg_t **free_tail;
    KSPIN_LOCK lock;
    KIRQL irql;
    os_sync_object events[2];
    os_timer_t timer;
    os_mesgq_workitem_t workitem;
    os_mesgq_handler_t handler;
    PVOID handler_context;
    UCHAR flags;               // bit 0 synchronous, always 0
    PKTHREAD owner_thread;
    LONG destroyed;
    os_mesgq_acquire_t acquire;
    os_mesgq_release_t release;
    os_mesgq_schedule_t schedule;
    os_sync_object *lock_context;
    // 1 after a refused deferral: the next send schedules again.
    LONG schedule_refused;
    // The thread inside the handler, so that a destroy from the handler
    // itself does not wait for its own drain.
    PKTHREAD handler_thread;
};

NTSTATUS OS_MESGQ_INIT(PVOID osh, os_mesg_queue_t *queue, ULONG mesgLen, ULONG count,
                       os_mesgq_handler_t handler, PVOID handlerContext, ULONG type,
                       UCHAR synchronous);
// 0 when posted; STATUS_INSUFFICIENT_RESOURCES when no buffer is free;
// STATUS_INVALID_PARAMETER for a message longer than the queue's message
// length (or with a length and no data), which is never copied.
NTSTATUS OS_MESGQ_SEND(os_mesg_queue_t *queue, USHORT type, USHORT len, const void *data);
// Not supported on this platform: 0 (a failure for every caller).
int OS_MESGQ_SEND_SYNC(os_mesg_queue_t *queue, USHORT type, USHORT len, const void *data,
                       ULONG flags);
void OS_MESGQ_DRAIN(os_mesg_queue_t *queue, os_mesgq_drain_cb_t callback);
// At PASSIVE_LEVEL: waits for a drain that is queued or running, then frees
// the pool. No handler is called for the messages still pending. From the
// queue's own handler it does not wait for itself, but the drain still
// touches the queue afterwards: the queue's memory must outlive the handler.
void OS_MESGQ_DESTROY(os_mesg_queue_t *queue);
// At PASSIVE_LEVEL: keeps the handler from running until
// os_mesgq_handler_unlock, waiting for a call in progress to return (a
// wait that outlasts the lock's time-out is reported and goes on). 1 when
// the lock was taken and the caller must unlock; 0 when nothing was taken:
// on the handler's own thread (it already excludes itself), above
// PASSIVE_LEVEL, or on a destroyed queue.
int os_mesgq_handler_lock(os_mesg_queue_t *queue);
void os_mesgq_handler_unlock(os_mesg_queue_t *queue);

void os_mesgq_run(os_mesg_queue_t *queue);
void os_mesgq_handler_high_priority(PVOID reserved1, PVOID queue, PVOID reserved2,
                                    PVOID reserved3);
void os_mesgq_handler_low_priority(PVOID queue, NDIS_HANDLE workItem);
int schedule_state_machine_high_priority(os_mesg_queue_t *queue);
int schedule_state_machine_low_priority(os_mesg_queue_t *queue);

NTSTATUS OS_MESGQ_WORKITEM_INIT(PVOID osh, os_mesgq_workitem_t *workItem,
                                NDIS_IO_WORKITEM_FUNCTION routine, os_mesg_queue_t *queue);
NTSTATUS OS_MESGQ_WORKITEM_QUEUE(os_mesgq_workitem_t *workItem, os_mesg_queue_t *queue);
NTSTATUS OS_MESGQ_WORKITEM_DONE(os_mesgq_workitem_t *workItem);
void OS_MESGQ_WORKITEM_FREE(os_mesgq_workitem_t *workItem);

int acquire_synchronization_object_high_priority(os_sync_object *lock);
int acquire_synchronization_object_low_priority(os_sync_object *lock);
void release_synchronization_object(os_sync_object *lock);
