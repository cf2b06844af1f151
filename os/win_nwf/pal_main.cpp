// Host glue of the PAL: its context, the record queue that feeds it, and
// the worker thread that runs one record every 50 ms.
#include "os/win_nwf/pal_main.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/wyn/wyn_hw.h"

namespace {
constexpr ULONG RECORD_TAG = POOL_TAG("POsh");
constexpr ULONG CONTEXT_TAG = POOL_TAG("WynM");
// The worker takes at most one record after each sleep, which limits it to about 20 records a
// second.
constexpr ULONG WORKER_SLEEP_US = 50000;
// A stop that takes longer than this is reported, and waited for still:
// the thread runs on the context.
constexpr LONGLONG STOP_REPORT_MS = 2000;
constexpr ULONG THREAD_ALL_ACCESS = 0x1FFFFF;

NDIS_HANDLE ndis_handle(pal_context *ctx)
{
    return ctx->os_binding ? *static_cast<NDIS_HANDLE *>(ctx->os_binding) : nullptr;
}

// Under the record lock.
void append(pal_context *ctx, pal_record *r)
{
    if (!ctx->records.tail) {
        ctx->records.head = nullptr;
        ctx->records.tail = &ctx->records.head;
    }
    r->next = nullptr;
    // With push_front set the newest record would run first. MpPalInitialize sets it to 0, which
    // keeps the order of arrival.
    if (ctx->records.push_front) {
        r->next = ctx->records.head;
        if (!ctx->records.head)
            ctx->records.tail = &r->next;
        ctx->records.head = r;
        return;
    }
    *ctx->records.tail = r;
    ctx->records.tail = &r->next;
}

pal_record *take(pal_context *ctx)
{
    pal_record *r = ctx->records.head;
    if (!r)
        return nullptr;
    ctx->records.head = r->next;
    if (!ctx->records.head)
        ctx->records.tail = &ctx->records.head;
    r->next = nullptr;
    return r;
}

// Waits for a dispatcher object; every STOP_REPORT_MS without it is
// reported, and the wait goes on.
void wait_reporting(PVOID object, const char *what)
{
    LARGE_INTEGER slice;
    // A negative timeout is relative and counts units of 100 ns: -2000 * 10000 is two seconds.
    slice.QuadPart = -STOP_REPORT_MS * 10000;
    while (KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &slice) == STATUS_TIMEOUT)
        DbgPrint("DBG_PAL: %s still waited for after %lld ms\n", what, static_cast<long long>(STOP_REPORT_MS));
}

// Sleeps before it looks at stop, so ending takes up to one sleep, plus the cycle under way.
// InterlockedOr with 0 is an atomic read.
void worker_loop(PVOID context)
{
    auto *ctx = static_cast<pal_context *>(context);
    for (;;) {
        NdisMSleep(WORKER_SLEEP_US);
        if (InterlockedOr(&ctx->worker.stop, 0))
            break;
        MpPalRunCycle(ctx);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Runs as a work item, because creating a thread needs PASSIVE_LEVEL, which a caller that queues a
// record may not have.
void start_routine(PVOID context, NDIS_HANDLE)
{
    auto *ctx = static_cast<pal_context *>(context);
    InterlockedExchange(&ctx->worker.stop, 0);
    bool started = false;
    // Checked again, since the teardown may have begun after start_worker queued this item.
    if (!InterlockedOr(&ctx->worker.closing, 0)) {
        HANDLE h = nullptr;
        if (NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, worker_loop, ctx))) {
            PVOID object = nullptr;
            if (NT_SUCCESS(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr))) {
                // The reference keeps the thread object alive after ZwClose, so that stop_worker
                // can wait on it and then drop the reference.
                InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&ctx->worker.thread), object);
                started = true;
            } else {
                // Without its object the thread cannot be waited for: it is told to end at once.
                InterlockedExchange(&ctx->worker.stop, 1);
            }
            ZwClose(h);
        }
    }
    if (!started)
        InterlockedExchange(&ctx->worker.started, 0);
    // Set on every path and as the last use of ctx: stop_worker waits for it, and the teardown
    // goes on from there.
    KeSetEvent(&ctx->worker.start_done, 0, FALSE);
}

// Called for each queued record, but only the caller that finds started at 0 queues the item; it
// stays 1 while the worker runs and returns to 0 when a start fails.
void start_worker(pal_context *ctx)
{
    if (!ctx->worker.work_item || InterlockedOr(&ctx->worker.closing, 0))
        return;
    if (InterlockedExchange(&ctx->worker.started, 1) != 0)
        return;
    // Cleared before the item is queued, so that stop_worker waits until start_routine is through.
    KeClearEvent(&ctx->worker.start_done);
    NdisQueueIoWorkItem(ctx->worker.work_item, start_routine, ctx);
}

// Must not run on the worker, nor in a thread that holds the core lock: the worker needs that lock
// to finish its cycle, and both would wait for ever.
void stop_worker(pal_context *ctx)
{
    // A start under way ends first, so that its thread is not left behind.
    wait_reporting(&ctx->worker.start_done, "PAL worker start");
    auto *thread = static_cast<PKTHREAD>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&ctx->worker.thread), nullptr));
    if (!thread)
        return;
    InterlockedExchange(&ctx->worker.stop, 1);
    wait_reporting(thread, "PAL worker thread");
    ObDereferenceObject(thread);
    InterlockedExchange(&ctx->worker.started, 0);
}

void free_records(pal_context *ctx)
{
    KIRQL irql;
    KeAcquireSpinLock(&ctx->record_lock, &irql);
    pal_record *r = ctx->records.head;
    ctx->records.head = nullptr;
    ctx->records.tail = &ctx->records.head;
    KeReleaseSpinLock(&ctx->record_lock, irql);
    while (r) {
        pal_record *next = r->next;
        qfw_os_mem_free_tracked(r);
        r = next;
    }
}

// Runs one control record on the worker, under the core lock. The client's request ended when the
// record was queued, so the answers collected here do not reach it.
void control_code(pal_context *ctx, ULONG code, const UCHAR *payload, USHORT length)
{
    const UCHAR b0 = length ? payload[0] : 0;
    switch (code) {
    case MP_DEV_IOCTL_CREATE_PORT: pal_os_call(ctx, PAL_OS_SLOT_CREATE_PORT, nullptr); break;
    case MP_DEV_IOCTL_DELETE_PORT: pal_os_call(ctx, PAL_OS_SLOT_DELETE_PORT, nullptr); break;
    case MP_DEV_IOCTL_PHY_TYPES: {
        ULONG answer = 0;
        pal_os_call(ctx, PAL_OS_SLOT_PHY_TYPES, &answer);
        break;
    }
    case MP_DEV_IOCTL_LINK_SPEED: {
        ULONG answer = 0;
        pal_os_call(ctx, PAL_OS_SLOT_LINK_SPEED, &answer);
        break;
    }
    case MP_DEV_IOCTL_CHANNEL_LIST: pal_os_call(ctx, PAL_OS_SLOT_CHANNEL_LIST, nullptr); break;
    case MP_DEV_IOCTL_START_NETWORK: pal_os_call(ctx, PAL_OS_SLOT_START_NETWORK, nullptr); break;
    case MP_DEV_IOCTL_STOP_NETWORK: pal_os_call(ctx, PAL_OS_SLOT_STOP_NETWORK, nullptr); break;
    case MP_DEV_IOCTL_SHORT_RANGE:
        // Only the first connected link gets the mode; without one the code has no effect.
        for (pal_phy_link &l : ctx->links)
            if (l.in_use && l.sub_state == PAL_SUB_CONNECTED) {
                l.short_range_mode = b0;
                pal_os_call(ctx, PAL_OS_SLOT_SHORT_RANGE, &l);
                break;
            }
        break;
    case MP_DEV_IOCTL_ACTIVITY:
        // The byte itself travels as the pointer value: 1 arrives as address 1, which the receiver
        // must not dereference.
        pal_os_call(ctx, PAL_OS_SLOT_ACTIVITY, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(b0)));
        break;
    default: break;
    }
}

// A registry group that is missing leaves its fields at the zeros set by MpPalInitialize.
void copy_settings(pal_context *ctx, MP_ADAPTER *adapter)
{
    const UCHAR *g0 = MpGetRegistryGroup(adapter, 0);
    const UCHAR *g4 = MpGetRegistryGroup(adapter, 4);
    if (g4) {
        std::memcpy(ctx->stack_device_name, g4 + MP_REG4_AMP_STACK_NAME, sizeof ctx->stack_device_name);
        // The copy has a fixed size and may bring no terminator, so the last byte is given up for
        // one.
        ctx->stack_device_name[sizeof ctx->stack_device_name - 1] = 0;
    }
    if (g0) {
        ctx->alt_interface = g0[MP_REG0_AMP_ALT_INTERFACE];
        ctx->quiet = g0[MP_REG0_AMP_QUIET];
        std::memcpy(&ctx->preferred_channel, g0 + MP_REG0_AMP_CHANNEL, sizeof ctx->preferred_channel);
    }
}
} // namespace

// ---- Context ---------------------------------------------------------------------------------------
NDIS_STATUS MpPalAllocateContext(MP_ADAPTER *adapter, PVOID *context)
{
    *context = qfw_os_mem_alloc_tracked(adapter->MiniportAdapterHandle, sizeof(pal_context), CONTEXT_TAG,
                                        NormalPoolPriority, __FILE__, __LINE__, 0);
    if (!*context)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This makes hosted 0 as well, so MpPalDeinitialize does nothing on a context that was never
    // initialised.
    std::memset(*context, 0, sizeof(pal_context));
    return NDIS_STATUS_SUCCESS;
}

void MpPalFreeContext(PVOID context) { qfw_os_mem_free_tracked(context); }

// A failure frees nothing here; MpPalDeinitialize releases what had been set up. The context is
// zeroed first, so this must not run on one in use.
NDIS_STATUS MpPalInitialize(PVOID context, PVOID device, MP_ADAPTER *adapter, PVOID driverObject, ULONG ampDebug)
{
    auto *ctx = static_cast<pal_context *>(context);
    if (!ctx || !adapter)
        return STATUS_UNSUCCESSFUL;
    auto *dev = static_cast<wyn_hw_device *>(device);
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    ctx->adapter = adapter;
    ctx->os_binding = dev ? static_cast<PVOID>(dev->os_block) : nullptr;
    // The teardown may run whatever step failed here.
    KeInitializeEvent(&ctx->worker.start_done, NotificationEvent, TRUE);
    KeInitializeMutex(&ctx->worker.core_lock, 0);
    KeInitializeSpinLock(&ctx->record_lock);
    ctx->records.head = nullptr;
    ctx->records.tail = &ctx->records.head;
    ctx->records.push_front = 0;
    // From here on MpPalDeinitialize takes effect and MpPalEnterCore locks; the event, mutex and
    // spin lock they need are ready by now.
    ctx->worker.hosted = 1;
    if (!ctx->os_binding)
        return STATUS_UNSUCCESSFUL;
    ctx->os_ops = static_cast<pal_os_ops *>(qfw_os_mem_alloc_tracked(ndis_handle(ctx), sizeof(pal_os_ops), RECORD_TAG,
                                                                     NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!ctx->os_ops)
        return STATUS_UNSUCCESSFUL;
    std::memset(static_cast<void *>(ctx->os_ops), 0, sizeof *ctx->os_ops);
    ctx->debug_flags = ampDebug;
    ctx->worker.started = 0;
    ctx->worker.work_item = NdisAllocateIoWorkItem(ndis_handle(ctx));
    if (!ctx->worker.work_item)
        return STATUS_UNSUCCESSFUL;
    OS_SYNC_INIT(&ctx->frame_lock);
    copy_settings(ctx, adapter);
    return pal_attach(ctx, driverObject);
}

// The order is fixed: records are barred, the message queue is emptied and the worker stopped, and
// only then are the work item and the hooks freed, as a start under way uses the item and a cycle
// may call the hooks.
void MpPalDeinitialize(PVOID context)
{
    auto *ctx = static_cast<pal_context *>(context);
    if (!ctx || !ctx->worker.hosted)
        return;
    // No record is taken and no worker starts from here on.
    InterlockedExchange(&ctx->worker.closing, 1);
    BtKernDetach(ctx);
    pal_msgq_disable(ctx);
    pal_msgq_drain(ctx);
    pal_msgq_destroy(ctx);
    stop_worker(ctx);
    if (ctx->worker.work_item) {
        NdisFreeIoWorkItem(ctx->worker.work_item);
        ctx->worker.work_item = nullptr;
    }
    if (ctx->os_ops) {
        if (ctx->shim && ctx->os_ops->slot[PAL_OS_SLOT_SHUTDOWN])
            ctx->os_ops->slot[PAL_OS_SLOT_SHUTDOWN](ctx, nullptr);
        qfw_os_mem_free_tracked(ctx->os_ops);
        ctx->os_ops = nullptr;
    }
    // Only now are the hooks that post records gone.
    free_records(ctx);
    ctx->worker.hosted = 0;
}

// ---- Record queue and worker -----------------------------------------------------------------------
ULONG MpPalQueueRecord(pal_context *ctx, ULONG kind, ULONG code, const void *payload, ULONG length)
{
    // Longer input is refused, not cut. A null payload is accepted only with length 0.
    if (length > PAL_RECORD_PAYLOAD_MAX || (length && !payload))
        return HCI_ERR_INVALID_PARAMS;
    if (InterlockedOr(&ctx->worker.closing, 0))
        return HCI_ERR_CMD_DISALLOWED;
    auto *r = static_cast<pal_record *>(
        qfw_os_mem_alloc_tracked(ndis_handle(ctx), sizeof(pal_record), RECORD_TAG, 0, __FILE__, __LINE__, 0));
    if (!r)
        return 7;
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    if (length)
        std::memcpy(r->payload, payload, length);
    r->code = code;
    r->length = static_cast<USHORT>(length);
    r->kind = kind;
    KIRQL irql;
    KeAcquireSpinLock(&ctx->record_lock, &irql);
    append(ctx, r);
    KeReleaseSpinLock(&ctx->record_lock, irql);
    start_worker(ctx);
    return 0;
}

void MpPalProcessRecord(pal_context *ctx)
{
    // Timers advance on each call, even when the queue is empty, so their pace follows the
    // worker's cycle.
    pal_timer_tick(&ctx->timers);
    KIRQL irql;
    KeAcquireSpinLock(&ctx->record_lock, &irql);
    if (!ctx->records.tail) {
        ctx->records.head = nullptr;
        ctx->records.tail = &ctx->records.head;
    }
    pal_record *r = take(ctx);
    // A command goes to the back so that other records get their turn. With two commands and an
    // event queued as C1, C2, E, the first cycle leaves C2, E, C1, the second E, C1, C2, and the
    // third runs E.
    if (r && r->kind == PAL_REC_HCI_CMD && ctx->state != PAL_STATE_READY) {
        // Commands wait for the AMP port.
        append(ctx, r);
        r = nullptr;
    }
    // Released before the handler runs: a handler that queues a record takes this same spin lock,
    // which cannot be taken twice.
    KeReleaseSpinLock(&ctx->record_lock, irql);
    if (!r)
        return;
    switch (r->kind) {
    case PAL_REC_HCI_CMD: pal_hci_dispatch(ctx, r->payload, r->length); break;
    case PAL_REC_OS_EVENT:
    case PAL_REC_TIMER: pal_os_event(ctx, static_cast<UCHAR>(r->code), r->payload); break;
    case PAL_REC_CONTROL: control_code(ctx, r->code, r->payload, r->length); break;
    default: break;
    }
    qfw_os_mem_free_tracked(r);
}

// One hold of the core lock covers the send completions and the record, so a thread that comes in
// through MpPalEnterCore does not meet a half-processed record.
void MpPalRunCycle(pal_context *ctx)
{
    KeWaitForSingleObject(&ctx->worker.core_lock, Executive, KernelMode, FALSE, nullptr);
    PalShimRunSendCompletions(ctx);
    MpPalProcessRecord(ctx);
    KeReleaseMutex(&ctx->worker.core_lock, FALSE);
}

// True means the lock is held and the same thread must call MpPalLeaveCore; false means the
// context is not hosted and nothing was locked. The wait has no time limit.
bool MpPalEnterCore(pal_context *ctx)
{
    if (!ctx->worker.hosted)
        return false;
    KeWaitForSingleObject(&ctx->worker.core_lock, Executive, KernelMode, FALSE, nullptr);
    return true;
}

void MpPalLeaveCore(pal_context *ctx) { KeReleaseMutex(&ctx->worker.core_lock, FALSE); }

// A cycle also ticks the timers and runs send completions, so the worker can be needed with no
// record queued.
void MpPalWakeWorker(pal_context *ctx) { start_worker(ctx); }
