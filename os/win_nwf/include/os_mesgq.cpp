/*
 * Messages are copied into a fixed pool and handed to one handler later, outside the sender's
 * context. A send moves a buffer from the free list to the pending list and, on the first message
 * of a burst, schedules a drain through a timer or a work item. The drain takes buffers off one at
 * a time, calls the handler under the event lock and returns them. A spin lock guards the lists
 * and the count, while the destroyed flag and handler thread are read by interlocked operations.
 * Initialisation must come first, and destroy waits for drains before freeing the pool.
 */
#include "os/win_nwf/include/os_mesgq.h"
#include <cstring>

namespace {
// The major version sits in the high word and the minor in the low: 6 and 0x1E, which is 30.
constexpr UINT NDIS_VERSION_6_30 = 0x6001E;

void q_lock(os_mesg_queue_t *q)
{
    // The old level goes to a local first, because q->irql is shared and may be written only by
    // the thread that now holds the lock.
    KIRQL old;
    KeAcquireSpinLock(&q->lock, &old);
    q->irql = old;
}
void q_unlock(os_mesg_queue_t *q) { KeReleaseSpinLock(&q->lock, q->irql); }

// Rounds the payload up to 8 bytes so that the next header in the pool stays aligned. With a
// 16-byte header, a length of 13 gives 16 + 16 = 32.
ULONG mesg_stride(ULONG mesgLen) { return OS_MESG_HDR_SIZE + ((mesgLen + 7) & ~7u); }

UCHAR *payload(os_mesg_t *m) { return reinterpret_cast<UCHAR *>(m) + OS_MESG_HDR_SIZE; }

os_mesg_t *take_free_locked(os_mesg_queue_t *q)
{
    os_mesg_t *m = q->free_head;
    if (!m)
        return nullptr;
    q->free_head = m->next;
    // An emptied list must point its tail back at the head. Otherwise the next append would write
    // into the buffer just handed out, and the list would still look empty.
    if (!q->free_head)
        q->free_tail = &q->free_head;
    m->next = nullptr;
    return m;
}

// Appends through the tail pointer, which addresses either free_head or the last buffer's next
// field, so an empty list needs no special case.
void put_free_locked(os_mesg_queue_t *q, os_mesg_t *m)
{
    m->next = nullptr;
    *q->free_tail = m;
    q->free_tail = &m->next;
}

os_mesg_t *take_pending_locked(os_mesg_queue_t *q)
{
    os_mesg_t *m = q->pending_head;
    if (!m)
        return nullptr;
    q->pending_head = m->next;
    if (!q->pending_head)
        q->pending_tail = &q->pending_head;
    m->next = nullptr;
    return m;
}

// Calls the schedule routine and remembers a refusal, so that the next send
// tries again instead of leaving the messages stranded.
void schedule_locked(os_mesg_queue_t *q)
{
    q->schedule_refused = q->schedule(q) != 0 ? 1 : 0;
}

// Counts and flags that other threads change by interlocked operations.
LONG interlocked_read(LONG *p) { return InterlockedCompareExchange(p, 0, 0); }

bool destroyed(os_mesg_queue_t *q) { return interlocked_read(&q->destroyed) != 0; }

// Exchanging null for null leaves the pointer unchanged and returns it, which makes this an atomic
// read.
PKTHREAD handler_thread(os_mesg_queue_t *q)
{
    return static_cast<PKTHREAD>(InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile *>(&q->handler_thread), nullptr, nullptr));
}

void set_handler_thread(os_mesg_queue_t *q, PKTHREAD t)
{
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&q->handler_thread), t);
}

// The count and the event change together under the work item's lock, so
// that the event is set exactly while none is outstanding; destroy takes
// the lock once after the count reaches zero, so the routine that lowered
// it has let go of the queue before it is freed.
void workitem_finished(os_mesgq_workitem_t *wi)
{
    KIRQL old;
    KeAcquireSpinLock(&wi->lock, &old);
    if (InterlockedDecrement(&wi->outstanding) == 0)
        KeSetEvent(&wi->idle, 0, FALSE);
    KeReleaseSpinLock(&wi->lock, old);
}
} // namespace

// ---- Locks ----------------------------------------------------------------------------------
int acquire_synchronization_object_high_priority(os_sync_object *lock)
{
    return OS_SYNC_LOCK(lock, __func__, __LINE__);
}

int acquire_synchronization_object_low_priority(os_sync_object *lock)
{
    return OS_SYNC_LOCK(lock, __func__, __LINE__);
}

void release_synchronization_object(os_sync_object *lock) { OS_SYNC_UNLOCK(lock); }

// ---- Work items ---------------------------------------------------------------------------------
NTSTATUS OS_MESGQ_WORKITEM_INIT(PVOID osh, os_mesgq_workitem_t *workItem,
                                NDIS_IO_WORKITEM_FUNCTION routine, os_mesg_queue_t *queue)
{
    // The first field of the record behind osh is read as the NDIS handle, so that record must
    // begin with it.
    workItem->handle = NdisAllocateIoWorkItem(*static_cast<NDIS_HANDLE *>(osh));
    if (!workItem->handle)
        return STATUS_INSUFFICIENT_RESOURCES;
    workItem->routine = routine;
    workItem->queue = queue;
    InterlockedExchange(&workItem->busy, 0);
    KeInitializeSpinLock(&workItem->lock);
    workItem->outstanding = 0;
    // The event starts signalled because nothing is outstanding, so a wait before the first
    // queuing returns at once.
    KeInitializeEvent(&workItem->idle, NotificationEvent, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS OS_MESGQ_WORKITEM_QUEUE(os_mesgq_workitem_t *workItem, os_mesg_queue_t *queue)
{
    if (!workItem->handle)
        return STATUS_INVALID_PARAMETER;
    // Only the caller that turns busy from 0 to 1 queues the item; a second one is told it is in
    // use until the routine has started.
    if (InterlockedCompareExchange(&workItem->busy, 1, 0) != 0)
        return STATUS_NDIS_DOT11_MEDIA_IN_USE;
    KIRQL old;
    KeAcquireSpinLock(&workItem->lock, &old);
    // Counted before the item is queued, since the routine may run and lower the count before
    // NdisQueueIoWorkItem returns. The count can reach 2 when the item is queued again while an
    // earlier instance is finishing.
    if (InterlockedIncrement(&workItem->outstanding) == 1)
        KeResetEvent(&workItem->idle);
    KeReleaseSpinLock(&workItem->lock, old);
    NdisQueueIoWorkItem(workItem->handle, workItem->routine, queue);
    return STATUS_SUCCESS;
}

NTSTATUS OS_MESGQ_WORKITEM_DONE(os_mesgq_workitem_t *workItem)
{
    if (InterlockedCompareExchange(&workItem->busy, 0, 1) != 1)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

void OS_MESGQ_WORKITEM_FREE(os_mesgq_workitem_t *workItem)
{
    if (workItem->handle)
        NdisFreeIoWorkItem(workItem->handle);
    workItem->handle = nullptr;
}

// ---- Deferral ----------------------------------------------------------------------------------------
int schedule_state_machine_high_priority(os_mesg_queue_t *queue)
{
    // OS_TIMER_START returns 1 on success, which becomes 0 here. It fails while the device is not
    // started, and the queue then records a refusal.
    return OS_TIMER_START(&queue->timer, 0) == 1 ? 0 : -1;
}

int schedule_state_machine_low_priority(os_mesg_queue_t *queue)
{
    NTSTATUS rc = OS_MESGQ_WORKITEM_QUEUE(&queue->workitem, queue);
    if (rc != STATUS_SUCCESS)
        DbgPrint("%s: Scheduling WorkItem rc=%d queued=%d num_queued=%d\n", __func__,
                 static_cast<int>(rc), static_cast<int>(interlocked_read(&queue->workitem.busy)),
                 static_cast<int>(queue->num_queued));
    // A work item already queued drains the new message as well.
    return rc == STATUS_SUCCESS || rc == STATUS_NDIS_DOT11_MEDIA_IN_USE ? 0 : -1;
}

void os_mesgq_handler_high_priority(PVOID, PVOID queue, PVOID, PVOID)
{
    os_mesgq_run(static_cast<os_mesg_queue_t *>(queue));
}

void os_mesgq_handler_low_priority(PVOID queue, NDIS_HANDLE)
{
    auto *q = static_cast<os_mesg_queue_t *>(queue);
    // Busy is cleared before the drain, not after. A send that arrives just after the drain's last
    // look at the list must be able to queue the item again, or its message would wait with no
    // drain to come.
    NTSTATUS rc = OS_MESGQ_WORKITEM_DONE(&q->workitem);
    if (rc != STATUS_SUCCESS)
        DbgPrint("%s: rc=%d\n", __func__, static_cast<int>(rc));
    os_mesgq_run(q);
    // The last touch of the queue: destroy may free it once this has run.
    workitem_finished(&q->workitem);
}

// ---- The queue -------------------------------------------------------------------------------------------
NTSTATUS OS_MESGQ_INIT(PVOID osh, os_mesg_queue_t *queue, ULONG mesgLen, ULONG count,
                       os_mesgq_handler_t handler, PVOID handlerContext, ULONG type,
                       UCHAR synchronous)
{
    if (synchronous)
        return STATUS_INVALID_PARAMETER;
    // Message lengths travel as USHORT, so no buffer needs to hold more than 0xFFFF bytes.
    if (!osh || !queue || mesgLen > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    // The zeroing also gives schedule_refused and handler_thread their starting values, which are
    // not set below.
    std::memset(static_cast<void *>(queue), 0, sizeof *queue);
    queue->flags = 0;
    // Multiplied in 64 bits so that a huge count cannot wrap: 0x10000000 buffers of 32 bytes would
    // come out as 0 in 32 bits and pass the limit.
    ULONGLONG size = static_cast<ULONGLONG>(count) * mesg_stride(mesgLen);
    if (size > 0x7FFFFFFFull)
        return STATUS_INSUFFICIENT_RESOURCES;
    queue->pool = static_cast<UCHAR *>(OS_MEM_ALLOC(osh, static_cast<ULONG>(size), 0));
    if (!queue->pool)
        return STATUS_INSUFFICIENT_RESOURCES;
    InterlockedExchange(&queue->destroyed, 0);
    KeInitializeSpinLock(&queue->lock);

    if (type == OS_MESGQ_TYPE_HIGH_PRIORITY) {
        queue->lock_context = &queue->events[0];
        queue->acquire = acquire_synchronization_object_high_priority;
        queue->schedule = schedule_state_machine_high_priority;
    } else {
        queue->schedule = schedule_state_machine_low_priority;
        // On NDIS 6.30 and later both queue types use events[0]; below that, a low-priority queue
        // has events[1] as its lock.
        if (NdisGetVersion() >= NDIS_VERSION_6_30) {
            queue->lock_context = &queue->events[0];
            queue->acquire = acquire_synchronization_object_high_priority;
        } else {
            queue->lock_context = &queue->events[1];
            queue->acquire = acquire_synchronization_object_low_priority;
        }
    }
    queue->release = release_synchronization_object;
    OS_SYNC_INIT(queue->lock_context);

    queue->osh = osh;
    queue->type = type;
    queue->mesg_len = mesgLen;
    queue->handler = handler;
    queue->handler_context = handlerContext;
    queue->num_queued = 0;
    queue->owner_thread = nullptr;
    queue->pending_head = nullptr;
    queue->pending_tail = &queue->pending_head;
    queue->free_head = nullptr;
    queue->free_tail = &queue->free_head;
    ULONG stride = mesg_stride(mesgLen);
    // The pool is cut into equal slots that join the free list in address order. After that a
    // returned buffer goes to the tail and is reused last.
    for (ULONG i = 0; i < count; ++i)
        put_free_locked(queue, reinterpret_cast<os_mesg_t *>(queue->pool + i * stride));

    if (type == OS_MESGQ_TYPE_HIGH_PRIORITY) {
        OS_TIMER_INIT(static_cast<wyn_hw_os_block *>(osh), &queue->timer,
                      os_mesgq_handler_high_priority, queue);
    } else if (OS_MESGQ_WORKITEM_INIT(osh, &queue->workitem, os_mesgq_handler_low_priority,
                                      queue) != STATUS_SUCCESS) {
        // Nothing of a failed queue stays allocated.
        OS_MEM_FREE(queue->pool);
        queue->pool = nullptr;
        queue->free_head = nullptr;
        queue->free_tail = &queue->free_head;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OS_MESGQ_SEND(os_mesg_queue_t *queue, USHORT type, USHORT len, const void *data)
{
    // A zero-length message may come without data; its handler then receives a null data pointer.
    if (len > queue->mesg_len || (len && !data)) {
        DbgPrint("%s: message refused len=%d mesg_len=%d !!! \n", __func__,
                 static_cast<int>(len), static_cast<int>(queue->mesg_len));
        return STATUS_INVALID_PARAMETER;
    }
    q_lock(queue);
    os_mesg_t *m = take_free_locked(queue);
    if (!m) {
        DbgPrint("No more message queue buffers !!! \n");
        q_unlock(queue);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The copy runs under the spin lock at DISPATCH_LEVEL, so the caller's data must be in memory
    // that cannot be paged out.
    m->type = type;
    m->len = len;
    if (len)
        std::memcpy(payload(m), data, len);
    *queue->pending_tail = m;
    queue->pending_tail = &m->next;
    // One deferral per burst, and another after a refused one.
    if (++queue->num_queued == 1 || queue->schedule_refused)
        schedule_locked(queue);
    q_unlock(queue);
    return STATUS_SUCCESS;
}

int OS_MESGQ_SEND_SYNC(os_mesg_queue_t *, USHORT, USHORT, const void *, ULONG)
{
    wyn_dprintf(" mesg queue sync send is not supported by windows");
    return 0;
}

void os_mesgq_run(os_mesg_queue_t *queue)
{
    if (destroyed(queue))
        return;
    q_lock(queue);
    while (os_mesg_t *m = take_pending_locked(queue)) {
        // The queue lock is dropped before the event lock is taken and the handler runs, so that
        // the handler can itself send to this queue.
        q_unlock(queue);
        if (queue->acquire(queue->lock_context) != OS_LOCK_HELD) {
            // Never run the handler without its lock: the message goes back
            // to the head of the queue and another drain is scheduled.
            q_lock(queue);
            // Once destroy has begun, the message is not put back and no new drain is scheduled.
            if (destroyed(queue)) {
                q_unlock(queue);
                return;
            }
            // Going back to the head keeps the order of arrival. If the list was empty, the tail
            // must move to this buffer, or the next send would overwrite the head and lose it. The
            // count stays as it was, because it still includes this message.
            m->next = queue->pending_head;
            queue->pending_head = m;
            if (!m->next)
                queue->pending_tail = &m->next;
            schedule_locked(queue);
            q_unlock(queue);
            return;
        }
        // Checked again because the wait for the event lock may have been long enough for a
        // destroy to begin.
        if (!destroyed(queue)) {
            set_handler_thread(queue, KeGetCurrentThread());
            queue->handler(queue->handler_context, m->type, m->len, m->len ? payload(m) : nullptr);
            set_handler_thread(queue, nullptr);
        }
        queue->release(queue->lock_context);
        // The buffer lies in the pool that destroy frees, so after a destroy it must not go back
        // on the free list.
        if (destroyed(queue))
            return;
        q_lock(queue);
        // Lowered only after the handler returns. With one message in the handler, a send raises
        // the count from 1 to 2, schedules nothing, and is picked up by this loop. Lowering it
        // earlier would schedule a needless second drain.
        --queue->num_queued;
        put_free_locked(queue, m);
    }
    q_unlock(queue);
}

void OS_MESGQ_DRAIN(os_mesg_queue_t *queue, os_mesgq_drain_cb_t callback)
{
    // The lock is held across the callbacks, so a callback must not wait, nor send to or drain
    // this queue. A message already in the handler is on neither list and is left to its drain.
    q_lock(queue);
    // Only the timer is cancelled. A queued work item still runs and finds the list empty.
    if (queue->type == OS_MESGQ_TYPE_HIGH_PRIORITY)
        OS_TIMER_CANCEL(&queue->timer);
    while (os_mesg_t *m = take_pending_locked(queue)) {
        --queue->num_queued;
        if (callback)
            callback(queue, queue->handler_context, m->type, m->len,
                     m->len ? payload(m) : nullptr);
        put_free_locked(queue, m);
    }
    queue->pending_head = nullptr;
    queue->pending_tail = &queue->pending_head;
    q_unlock(queue);
}

int os_mesgq_handler_lock(os_mesg_queue_t *queue)
{
    if (destroyed(queue) || handler_thread(queue) == KeGetCurrentThread())
        return 0;
    for (;;) {
        int rc = queue->acquire(queue->lock_context);
        if (rc == OS_LOCK_HELD)
            return 1;
        // Only a time-out is tried again; another failure, or a destroy begun meanwhile, ends the
        // wait with nothing taken.
        if (rc != OS_LOCK_TIMEOUT || destroyed(queue))
            return 0;
    }
}

// Call only after os_mesgq_handler_lock returned 1; after 0 there is no lock to give back.
void os_mesgq_handler_unlock(os_mesg_queue_t *queue) { queue->release(queue->lock_context); }

void OS_MESGQ_DESTROY(os_mesg_queue_t *queue)
{
    // Set before anything else so that a running drain stops at its next check instead of taking
    // further messages.
    InterlockedExchange(&queue->destroyed, 1);
    q_lock(queue);
    LONG queued = queue->num_queued;
    q_unlock(queue);
    if (queued > 0)
        DbgPrint("%s: Freeing WorkItem num_queued=%d\n", "OS_MESGQ_DESTROY",
                 static_cast<int>(queued));
    // From inside the queue's own handler the drain in progress is ours.
    bool inHandler = handler_thread(queue) == KeGetCurrentThread();
    if (queue->type == OS_MESGQ_TYPE_HIGH_PRIORITY) {
        OS_TIMER_CANCEL(&queue->timer);
        if (!inHandler) {
            // The callback may start the timer again when it cannot get the event lock, so a
            // second cancel follows the wait.
            MpTimerWaitForCallback(&queue->timer);
            OS_TIMER_CANCEL(&queue->timer);
        }
    } else {
        // The routine of a queued or running work item still reads the
        // queue: it must have run before the queue goes.
        if (queue->workitem.handle && KeGetCurrentIrql() == PASSIVE_LEVEL) {
            // A destroy from inside the handler is itself one outstanding instance. It waits only
            // while the count is above 1, since waiting for 0 would never end. The idle event
            // stays unsignalled for the same reason, hence the sleep.
            LONG mine = inHandler ? 1 : 0;
            while (interlocked_read(&queue->workitem.outstanding) > mine) {
                if (mine)
                    NdisMSleep(1000); // a second drain gives up on our lock
                else
                    KeWaitForSingleObject(&queue->workitem.idle, Executive, KernelMode, FALSE,
                                          nullptr);
            }
            // The routine that lowered the count may still hold the lock
            // to set the event: the queue goes only once it has let go.
            KIRQL old;
            KeAcquireSpinLock(&queue->workitem.lock, &old);
            KeReleaseSpinLock(&queue->workitem.lock, old);
        }
        OS_MESGQ_WORKITEM_FREE(&queue->workitem);
    }
    // The count includes a message whose handler is still running, so zero means there is no call
    // to wait for. The handler's own thread skips this because it already holds the lock.
    if (queued > 0 && !inHandler) {
        // A handler call in progress ends before the queue goes away: a
        // wait that runs out is reported by the lock and waited again.
        int rc;
        while ((rc = queue->acquire(queue->lock_context)) == OS_LOCK_TIMEOUT) {
        }
        if (rc == OS_LOCK_HELD)
            queue->release(queue->lock_context);
    }
    queue->num_queued = 0;
    queue->pending_head = nullptr;
    queue->pending_tail = &queue->pending_head;
    // With no free buffers left, a later send is refused instead of writing into the released
    // pool.
    queue->free_head = nullptr;
    queue->free_tail = &queue->free_head;
    if (queue->pool)
        OS_MEM_FREE(queue->pool);
    // A null pool keeps a second destroy from freeing it again.
    queue->pool = nullptr;
}
