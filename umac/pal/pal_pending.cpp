// Least forms of the PAL's host glue, OS shim and Bluetooth stack link,
// which wait for the hosting of the PAL: the record queue and one worker
// cycle (no worker thread yet), an OS table that refuses every request
// until the AMP port's shim fills it, and a stack link that is never
// registered.
#include <cstring>
#include "umac/pal/pal.h"

namespace {
constexpr ULONG RECORD_TAG = POOL_TAG("POsh");

NDIS_HANDLE ndis_handle(pal_context *ctx)
{
    return ctx->os_binding ? *static_cast<NDIS_HANDLE *>(ctx->os_binding) : nullptr;
}

void queue_init_once(pal_context *ctx)
{
    if (!ctx->records.tail) {
        ctx->records.head = nullptr;
        ctx->records.tail = &ctx->records.head;
        ctx->records.push_front = 0;
    }
}

// Under the record lock.
void append(pal_context *ctx, pal_record *r)
{
    queue_init_once(ctx);
    r->next = nullptr;
    *ctx->records.tail = r;
    ctx->records.tail = &r->next;
}

pal_record *take(pal_context *ctx)
{
    queue_init_once(ctx);
    pal_record *r = ctx->records.head;
    if (!r)
        return nullptr;
    ctx->records.head = r->next;
    if (!ctx->records.head)
        ctx->records.tail = &ctx->records.head;
    r->next = nullptr;
    return r;
}

UCHAR refuse(pal_context *, PVOID) { return 1; }
int g_shim_marker;
} // namespace

ULONG MpPalQueueRecord(pal_context *ctx, ULONG kind, ULONG code, const void *payload, ULONG length)
{
    if (length > PAL_RECORD_PAYLOAD_MAX || (length && !payload))
        return HCI_ERR_INVALID_PARAMS;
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
    return 0;
}

void MpPalProcessRecord(pal_context *ctx)
{
    pal_timer_tick(&ctx->timers);
    KIRQL irql;
    KeAcquireSpinLock(&ctx->record_lock, &irql);
    pal_record *r = take(ctx);
    if (r && r->kind == PAL_REC_HCI_CMD && ctx->state != PAL_STATE_READY) {
        // Commands wait for the AMP port.
        append(ctx, r);
        r = nullptr;
    }
    KeReleaseSpinLock(&ctx->record_lock, irql);
    if (!r)
        return;
    switch (r->kind) {
    case PAL_REC_HCI_CMD: pal_hci_dispatch(ctx, r->payload, r->length); break;
    case PAL_REC_OS_EVENT:
    case PAL_REC_TIMER: pal_os_event(ctx, static_cast<UCHAR>(r->code), r->payload); break;
    default: break;
    }
    qfw_os_mem_free_tracked(r);
}

UCHAR pal_os_ops_attach(pal_context *ctx)
{
    if (ctx->shim)
        return 0;
    if (ctx->os_ops)
        for (pal_os_op_t &s : ctx->os_ops->slot)
            s = refuse;
    ctx->shim = &g_shim_marker;
    return 0;
}

ULONG BtKernAttach(pal_context *, PVOID, ULONG) { return 0; }
ULONG BtKernDeregister(pal_context *) { return 0; }
void BtKernReregister(pal_context *) {}
