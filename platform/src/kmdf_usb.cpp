// The framework's USB target and the stand-in's USB bus: one device model
// behind a table of functions, one bus thread that hands transfers to it and
// runs completion routines at DISPATCH_LEVEL, and an optional usbmon capture.
#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>
#include "platform/control.h"
#include "platform/control_usb.h"
#include "internal.h"

namespace {

// Moves transfers from USB request objects through a simulated bus to an attached device model. A
// request is formatted, sent, queued in g_inflight, offered to the model by poll_model and
// completed by finish_locked; a synchronous URB asks the model first and queues only if the answer
// is pending. Whoever has taken g_serving, the bus thread or a sender, works through the queue.
// g_bus guards the queue and g_model serialises calls into the model. plat_usb_attach takes
// g_model before g_bus, so the serving code drops g_bus before it calls the model. A kick has
// pending transfers offered again.
enum class okind : UCHAR { plain, usbdevice, iface, pipe, request, memory, collection, spinlock };
// A request goes from idle to formatted, sent and completed, and WdfRequestReuse takes it back to
// idle. Formatting twice in a row is allowed, but a completed request must be reused first.
enum class rstate : UCHAR { idle, formatted, sent, completed };

constexpr ULONG OBJ_TAG = POOL_TAG("WdfU");
constexpr UCHAR MAX_PIPES = 16;

struct usb_xfer;

} // namespace

// One type stands for each kind of handle, and kind tells which group of fields is in use. The
// struct has a mutex and vectors, so its constructor and destructor must run although its storage
// comes from pool.
struct WDF_USB_OBJECT {
    okind kind = okind::plain;
    const WDF_OBJECT_CONTEXT_TYPE_INFO *type = nullptr;
    void *context = nullptr;
    size_t context_size = 0;

    // Target device.
    USB_DEVICE_DESCRIPTOR desc{};
    std::vector<UCHAR> config;
    // Owned: delete_config frees the interface and its pipes, so handles to them end when a
    // configuration is selected again or the device is deleted.
    WDF_USB_OBJECT *iface = nullptr;

    // Interface and pipe.
    WDF_USB_OBJECT *device = nullptr;
    UCHAR npipes = 0;
    WDF_USB_OBJECT *pipes[MAX_PIPES] = {};
    WDF_USB_PIPE_INFORMATION info{};
    bool no_mps_check = false;

    // Request.
    rstate state = rstate::idle;
    // The formatted pipe and memory are borrowed. Both must outlive the transfer, whose data
    // pointer goes straight into the memory's buffer.
    WDF_USB_OBJECT *fmt_pipe = nullptr;
    WDF_USB_OBJECT *fmt_memory = nullptr;
    size_t fmt_offset = 0;
    size_t fmt_length = 0;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
    WDFCONTEXT routine_context = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    WDF_REQUEST_COMPLETION_PARAMS params{};
    WDF_USB_REQUEST_COMPLETION_PARAMS usb_params{};
    // Set from the send until finish_locked or usb_reset takes the transfer away.
    // WdfRequestCancelSentRequest reaches the transfer through it and must hold g_bus to do so.
    usb_xfer *xfer = nullptr;

    // Memory.
    UCHAR *buffer = nullptr;
    size_t size = 0;
    bool owned = false;
    ULONG tag = 0;

    // Collection.
    std::mutex items_lock;
    std::vector<WDF_USB_OBJECT *> items;

    // Spin lock.
    KSPIN_LOCK spin = 0;
    KIRQL spin_irql = PASSIVE_LEVEL;
};

namespace {

// One transfer handed to the bus.
struct usb_xfer {
    uint64_t id = 0;
    WDF_USB_OBJECT *request = nullptr; // null for a synchronous URB
    WDF_USB_OBJECT *pipe = nullptr;    // null for the default pipe
    UCHAR ep = 0;                      // endpoint address, bit 7 for IN
    bool in = false;
    bool control = false;
    UCHAR xfer_type = 3; // usbmon: 2 control, 3 bulk, 1 interrupt
    plat_usb_setup setup{};
    UCHAR *data = nullptr;
    ULONG length = 0;
    // Stays true for requests, so a short read succeeds; a URB sets it from its transfer flags.
    bool short_ok = true;
    // Only a wish: serve_locked acts on it, and a result the model has already given wins.
    bool cancel = false;
    bool needs_poll = false;
    // A thread is working on it with g_bus dropped, so next_work_locked passes over it and
    // usb_reset waits.
    bool busy = false;
    bool polled = false; // the model has held it pending
    bool finished = false;
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = USBD_STATUS_PENDING;
    ULONG actual = 0;
    KEVENT done{}; // synchronous URBs
    usb_xfer *next_free = nullptr;
};

// ---- Bus state -------------------------------------------------------------------------------------
// Never destroyed: the bus thread waits on them until the process ends.
std::mutex &g_bus = *new std::mutex;
plat_cond &g_bus_work = *new plat_cond; // the bus thread waits here for work
plat_cond &g_bus_done = *new plat_cond; // the rest wait here for progress
// Both short, and kept as arrays so that a transfer costs no list node.
std::vector<usb_xfer *> &g_inflight = *new std::vector<usb_xfer *>; // in submission order
std::vector<uint64_t> &g_live = *new std::vector<uint64_t>;         // in flight or completing, ascending
// Transfers already taken out of g_inflight whose completion still runs without the lock. Drain
// and reset wait for zero.
int g_completing = 0;
uint64_t g_next_id = 1;
// Finished request transfers kept for the next send, so that a transfer
// costs no allocation; a few more than a driver keeps in flight.
constexpr int XFER_FREE_MAX = 64;
usb_xfer *g_xfer_free = nullptr;
int g_xfer_free_count = 0;
bool g_thread_started = false;
bool g_bus_stop = false; // the bus thread ends once it has no work
std::thread &g_bus_thread = *new std::thread;
// The device model on the bus, read without the bus lock: a pair that
// never changes once published, kept until the process ends (a device is
// attached a few times per run). Null while no device is attached.
struct model_binding {
    const plat_usb_device_ops *ops = nullptr;
    void *ctx = nullptr;
};
std::vector<std::unique_ptr<model_binding>> &g_bindings = *new std::vector<std::unique_ptr<model_binding>>;
std::atomic<const model_binding *> g_binding{nullptr};
model_binding bound()
{
    // Acquire pairs with the release in bind_locked, so a reader that sees the pointer also sees
    // the pair behind it.
    const model_binding *b = g_binding.load(std::memory_order_acquire);
    return b ? *b : model_binding{};
}
// Called with g_bus held.
void bind_locked(const plat_usb_device_ops *ops, void *ctx)
{
    const model_binding *b = nullptr;
    if (ops) {
        // Attaching the same pair again reuses its entry. Old entries stay, since a thread may
        // still be reading one without a lock.
        for (const auto &k : g_bindings)
            if (k->ops == ops && k->ctx == ctx)
                b = k.get();
        if (!b) {
            g_bindings.push_back(std::make_unique<model_binding>(model_binding{ops, ctx}));
            b = g_bindings.back().get();
        }
    }
    g_binding.store(b, std::memory_order_release);
}
int g_control_count = 0;
std::atomic<int> g_objects{0};

// Calls into the model are serialised: it sees one call at a time.
std::recursive_mutex &g_model = *new std::recursive_mutex;

thread_local bool t_bus_thread = false;

// The bus's work is served by one thread at a time, as a host controller's
// completions come from one deferred call at a time: the bus thread, or a
// thread that sent a request and serves it in its own context, as an OS bus
// driver may complete a request before the send returns. Guarded by g_bus.
bool g_serving = false;
// The calling thread serves the bus's work now.
thread_local bool t_serving = false;
// Every transfer is completed on the bus thread alone (the threaded road):
// -1 until the environment was read.
std::atomic<int> g_threaded{-1};
bool threaded()
{
    int t = g_threaded.load(std::memory_order_relaxed);
    // Unset, empty and exactly "0" mean off; other values mean on, so even "false" turns it on. A
    // call to plat_usb_set_threaded before the first read replaces the -1, and the environment is
    // then not consulted.
    if (t < 0) {
        const char *v = std::getenv("WYN_THREADED_ROAD");
        t = v && *v && std::strcmp(v, "0") != 0 ? 1 : 0;
        g_threaded.store(t, std::memory_order_relaxed);
    }
    return t != 0;
}

// ---- Capture ---------------------------------------------------------------------------------------
std::mutex g_cap_lock;
FILE *g_cap = nullptr;
std::atomic<bool> g_cap_on{false}; // g_cap is open: transfers look no further while it is not
bool g_cap_failed = false;          // a write to the open capture failed

// Bytes go out low first whatever the host order: 0x1234 is stored as 34, then 12.
void put16(UCHAR *p, uint16_t v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
void put32(UCHAR *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}
void put64(UCHAR *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<UCHAR>(v >> (8 * i));
}

constexpr UCHAR USBMON_DEVNUM = 2;
constexpr USHORT USBMON_BUSNUM = 1;
constexpr uint32_t USBMON_URB_DIR_IN = 0x200;

// Maps a result to a negative Linux errno for the capture record. The NTSTATUS is tried first and
// the USBD code decides what is left, so a stall gives -EPIPE and an unlisted code -EIO.
int linux_status(NTSTATUS status, USBD_STATUS usbd)
{
    if (NT_SUCCESS(status))
        return 0;
    if (status == STATUS_CANCELLED || status == STATUS_IO_TIMEOUT)
        return -ENOENT;
    if (status == STATUS_NO_SUCH_DEVICE)
        return -ENODEV;
    switch (usbd) {
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED:
        return -EPIPE;
    case USBD_STATUS_CRC:
    case USBD_STATUS_DEV_NOT_RESPONDING:
        return -EPROTO;
    case USBD_STATUS_BABBLE_DETECTED:
        return -EOVERFLOW;
    case USBD_STATUS_ERROR_SHORT_TRANSFER:
        return -EREMOTEIO;
    case USBD_STATUS_TIMEOUT:
        return -ETIMEDOUT;
    default:
        return -EIO;
    }
}

// One usbmon record: 'S' on submission, 'C' on completion.
void capture(char type, const usb_xfer *x)
{
    // Checked without the lock to keep transfers cheap while no capture is open. g_cap is tested
    // again under the lock because a close may come in between.
    if (!g_cap_on.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> g(g_cap_lock);
    if (!g_cap)
        return;
    ULONGLONG now = plat_clock_now_us();
    bool submit = type == 'S';
    const UCHAR *payload = nullptr;
    ULONG cap_len = 0;
    // A submission reports the length asked for, a completion the length moved: a 512-byte read
    // that returns 100 shows 512 on 'S' and 100 on 'C'.
    ULONG urb_len = submit ? x->length : x->actual;
    char flag_data = 0;
    // Data is stored where it is known: an OUT transfer's with 'S', an IN transfer's with 'C'.
    // Otherwise a flag character tells why none follows.
    if (submit) {
        if (x->in)
            flag_data = '<';
        else if (x->length == 0)
            flag_data = '=';
        else {
            payload = x->data;
            cap_len = x->length;
        }
    } else {
        if (!x->in)
            flag_data = '>';
        else if (x->actual == 0)
            flag_data = '=';
        else {
            payload = x->data;
            cap_len = x->actual;
        }
    }

    UCHAR h[64];
    std::memset(h, 0, sizeof h);
    put64(h + 0, x->id);
    h[8] = static_cast<UCHAR>(type);
    h[9] = x->xfer_type;
    h[10] = x->ep;
    h[11] = USBMON_DEVNUM;
    put16(h + 12, USBMON_BUSNUM);
    // Zero marks the setup bytes at offset 40 as present, which holds only for the submission of a
    // control transfer.
    h[14] = (submit && x->control) ? 0 : '-';
    h[15] = static_cast<UCHAR>(flag_data);
    put64(h + 16, now / 1000000);
    put32(h + 24, static_cast<uint32_t>(now % 1000000));
    put32(h + 28, static_cast<uint32_t>(submit ? -EINPROGRESS : linux_status(x->status, x->usbd)));
    put32(h + 32, urb_len);
    put32(h + 36, cap_len);
    if (submit && x->control) {
        h[40] = x->setup.bmRequestType;
        h[41] = x->setup.bRequest;
        put16(h + 42, x->setup.wValue);
        put16(h + 44, x->setup.wIndex);
        put16(h + 46, x->setup.wLength);
    }
    put32(h + 56, x->in ? USBMON_URB_DIR_IN : 0);

    UCHAR rec[16];
    put32(rec + 0, static_cast<uint32_t>(now / 1000000));
    put32(rec + 4, static_cast<uint32_t>(now % 1000000));
    // Stored and original length are equal, as the payload is not cut: 512 bytes of data give 576.
    put32(rec + 8, 64 + cap_len);
    put32(rec + 12, 64 + cap_len);
    bool ok = std::fwrite(rec, 1, sizeof rec, g_cap) == sizeof rec;
    ok = ok && std::fwrite(h, 1, sizeof h, g_cap) == sizeof h;
    if (ok && cap_len)
        ok = std::fwrite(payload, 1, cap_len, g_cap) == cap_len;
    // Flushing after each record keeps the file readable up to the last transfer if the process
    // aborts. The flush comes first in the expression so that it runs even after a failed write.
    ok = std::fflush(g_cap) == 0 && ok;
    if (!ok)
        g_cap_failed = true;
}

// ---- Objects ------------------------------------------------------------------------------------------
WDF_USB_OBJECT *new_object(okind kind, const WDF_OBJECT_ATTRIBUTES *attributes)
{
    if (plat_fail_check("usb_object"))
        return nullptr;
    // Pool storage plus placement new: a later failure has to undo both, and free_object has to
    // match them with a destructor call and the same tag.
    void *block = ExAllocatePoolWithTag(NonPagedPool, sizeof(WDF_USB_OBJECT), OBJ_TAG);
    if (!block)
        return nullptr;
    WDF_USB_OBJECT *o = new (block) WDF_USB_OBJECT();
    o->kind = kind;
    if (attributes && attributes->ContextTypeInfo) {
        size_t size = attributes->ContextSizeOverride ? attributes->ContextSizeOverride
                                                      : attributes->ContextTypeInfo->ContextSize;
        if (!size)
            size = 1;
        o->context = ExAllocatePoolWithTag(NonPagedPool, size, OBJ_TAG);
        if (!o->context) {
            o->~WDF_USB_OBJECT();
            ExFreePoolWithTag(block, OBJ_TAG);
            return nullptr;
        }
        std::memset(o->context, 0, size); // framework contexts start zeroed
        o->context_size = size;
        o->type = attributes->ContextTypeInfo;
    }
    ++g_objects;
    return o;
}

// Frees what the object itself owns, not what it points to: an interface's pipes are left to the
// caller. The owned flag keeps a caller's preallocated buffer from being handed to the pool.
void free_object(WDF_USB_OBJECT *o)
{
    if (o->context)
        ExFreePoolWithTag(o->context, OBJ_TAG);
    if (o->kind == okind::memory && o->owned && o->buffer)
        ExFreePoolWithTag(o->buffer, o->tag);
    o->~WDF_USB_OBJECT();
    ExFreePoolWithTag(o, OBJ_TAG);
    --g_objects;
}

[[noreturn]] void driver_fault(const char *what, const void *object)
{
    std::fprintf(stderr, "platform: %s (%p)\n", what, object);
    std::abort();
}

// ---- The bus thread -----------------------------------------------------------------------------------
void ensure_bus_thread_locked();

// Runs with g_model held and must be entered without g_bus, because plat_usb_attach takes the two
// in the other order. The binding is read inside the lock, so an attach from another thread waits
// until the call ends. The USBD code is preset to device gone, which is what remains if a failing
// callback sets none.
NTSTATUS call_model(usb_xfer *x, UCHAR *buffer, ULONG *length, USBD_STATUS *usbd)
{
    std::lock_guard<std::recursive_mutex> g(g_model);
    const auto [ops, ctx] = bound();
    *usbd = USBD_STATUS_DEVICE_GONE;
    if (!ops)
        return STATUS_NO_SUCH_DEVICE;
    if (x->control)
        return ops->control ? ops->control(ctx, &x->setup, buffer, length, usbd)
                            : STATUS_NOT_SUPPORTED;
    return ops->transfer ? ops->transfer(ctx, x->ep, buffer, length, usbd) : STATUS_NOT_SUPPORTED;
}

// Lets the model drop a transfer it was holding. It is told the endpoint, not which transfer.
void tell_cancelled(usb_xfer *x)
{
    std::lock_guard<std::recursive_mutex> g(g_model);
    const auto [ops, ctx] = bound();
    if (ops && ops->cancelled)
        ops->cancelled(ctx, x->ep);
}

// Offers the transfer to the model. Returns false while it stays pending.
bool poll_model(usb_xfer *x)
{
    ULONG length = x->length;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    NTSTATUS status = call_model(x, x->data, &length, &usbd);
    if (status == STATUS_PENDING)
        return false;
    x->status = status;
    // Makes the two codes agree: a success clears the USBD code, and a failure that names none
    // becomes device not responding.
    x->usbd = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : usbd;
    if (!NT_SUCCESS(status) && usbd == USBD_STATUS_SUCCESS)
        x->usbd = USBD_STATUS_DEV_NOT_RESPONDING;
    // What the device says it moved never exceeds the buffer.
    x->actual = std::min(length, x->length);
    // Where short reads are not allowed, 100 bytes moved out of 512 turn the success into
    // STATUS_UNSUCCESSFUL, while actual still says 100.
    if (NT_SUCCESS(status) && x->in && x->actual < x->length && !x->short_ok) {
        x->status = STATUS_UNSUCCESSFUL;
        x->usbd = USBD_STATUS_ERROR_SHORT_TRANSFER;
    }
    return true;
}

void forget_live_locked(uint64_t id)
{
    auto it = std::lower_bound(g_live.begin(), g_live.end(), id);
    if (it != g_live.end() && *it == id)
        g_live.erase(it);
}

// A cleared transfer record, from the free list when it has one.
usb_xfer *xfer_get_locked()
{
    usb_xfer *x = g_xfer_free;
    if (!x)
        return new usb_xfer();
    g_xfer_free = x->next_free;
    --g_xfer_free_count;
    *x = usb_xfer{};
    return x;
}

// Keeps the record for the next send, or frees it when the list is full. Meant for request
// transfers; a synchronous URB's record is deleted by its sender.
void xfer_put_locked(usb_xfer *x)
{
    if (g_xfer_free_count >= XFER_FREE_MAX) {
        delete x;
        return;
    }
    x->next_free = g_xfer_free;
    g_xfer_free = x;
    ++g_xfer_free_count;
}

void xfer_free_all_locked()
{
    while (usb_xfer *x = g_xfer_free) {
        g_xfer_free = x->next_free;
        delete x;
    }
    g_xfer_free_count = 0;
}

// Completes x; called with g_bus held through lk, returns with it held.
void finish_locked(std::unique_lock<std::mutex> &lk, usb_xfer *x)
{
    // x must be in g_inflight. It leaves the list and raises g_completing under one hold of the
    // lock, so waiters do not take the bus for idle before the routine has run.
    g_inflight.erase(std::find(g_inflight.begin(), g_inflight.end(), x));
    ++g_completing;
    // The request is marked completed and cut loose from x before its routine runs, since the
    // routine may reuse, format and send it again.
    if (x->request) {
        x->request->xfer = nullptr;
        x->request->state = rstate::completed;
    }
    lk.unlock();

    capture('C', x);
    if (x->request) {
        WDF_USB_OBJECT *r = x->request;
        r->status = x->status;
        std::memset(&r->params, 0, sizeof r->params);
        std::memset(&r->usb_params, 0, sizeof r->usb_params);
        r->params.Size = sizeof r->params;
        r->params.Type = WdfRequestTypeUsb;
        r->params.IoStatus.Status = x->status;
        r->params.IoStatus.Information = x->actual;
        r->params.Parameters.Usb.Completion = &r->usb_params;
        r->usb_params.UsbdStatus = x->usbd;
        r->usb_params.Type = x->in ? WdfUsbRequestTypePipeRead : WdfUsbRequestTypePipeWrite;
        r->usb_params.Parameters.PipeWrite.Buffer = r->fmt_memory;
        r->usb_params.Parameters.PipeWrite.Length = x->actual;
        r->usb_params.Parameters.PipeWrite.Offset = r->fmt_offset;
        // Read before the call because the routine may delete or resend the request; r is not
        // touched afterwards.
        PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = r->routine;
        WDFCONTEXT context = r->routine_context;
        WDF_USB_OBJECT *pipe = x->pipe;
        if (routine) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            routine(r, pipe, &r->params, context);
            KeLowerIrql(old);
            plat::below_dispatch(); // the bus thread stays at DISPATCH_LEVEL
        }
        lk.lock();
        // The id leaves g_live only after the routine has returned, which is what wait_gone_locked
        // waits for.
        forget_live_locked(x->id);
        xfer_put_locked(x);
    } else {
        lk.lock();
        forget_live_locked(x->id);
        // Set as well as the event, because a sender that timed out watches this flag under g_bus
        // instead of the event.
        x->finished = true;
        KeSetEvent(&x->done, 0, FALSE); // the waiter owns x from here
    }
    --g_completing;
    plat_cond_notify_all(&g_bus_done);
}

// Returns the oldest transfer that can make progress, or null. One that the model holds is passed
// over until a kick or a cancel marks it.
usb_xfer *next_work_locked()
{
    for (usb_xfer *x : g_inflight)
        if (!x->busy && (x->cancel || x->needs_poll))
            return x;
    return nullptr;
}

// Offers x to the model, or ends it cancelled, and completes it unless the
// model holds it. Called with g_bus held through lk; returns with it held.
void serve_locked(std::unique_lock<std::mutex> &lk, usb_xfer *x)
{
    x->busy = true;
    if (!x->cancel) {
        // Cleared before the lock is dropped: a kick that comes during the call sets it again and
        // earns the transfer a second offer. Clearing it afterwards would lose that kick.
        x->needs_poll = false;
        lk.unlock();
        bool done = poll_model(x);
        lk.lock();
        if (!done)
            x->polled = true;
        // Left with the model for now. The waiters are told because usb_reset and plat_usb_drain
        // look at busy.
        if (!done && !x->cancel) {
            x->busy = false;
            plat_cond_notify_all(&g_bus_done);
            return;
        }
    }
    // A cancel wins only over a pending result. If the model finished the transfer in the same
    // call, its status and length are kept.
    if (x->cancel && x->status == STATUS_PENDING) {
        x->status = STATUS_CANCELLED;
        x->usbd = USBD_STATUS_CANCELED;
        x->actual = 0;
        // A transfer cancelled before its first offer is unknown to the model, so only one it has
        // held is reported. The lock is dropped for the call into the model.
        if (x->polled) {
            lk.unlock();
            tell_cancelled(x);
            lk.lock();
        }
    }
    finish_locked(lk, x);
}

// Serves the bus's work until none is left, then lets g_serving go; the
// caller has taken it.
void serve_all_locked(std::unique_lock<std::mutex> &lk)
{
    // serve_locked drops and retakes the lock, so the queue is looked at afresh each round. The
    // last look and the release of g_serving happen under one hold of g_bus, so a transfer queued
    // by a thread that saw g_serving set is not left behind.
    while (usb_xfer *x = next_work_locked())
        serve_locked(lk, x);
    g_serving = false;
}

// The calling thread serves the bus's work in its own context, at
// DISPATCH_LEVEL as the bus thread does, unless another thread serves it
// now (that one takes what was queued meanwhile).
void serve_here(std::unique_lock<std::mutex> &lk)
{
    plat::t_usb_owed = false;
    if (g_serving || !next_work_locked())
        return;
    g_serving = true;
    // Keeps a completion routine that sends again from nesting: WdfRequestSend then only queues,
    // and the loop below picks the transfer up. It also keeps wait_gone_locked from waiting for
    // its own thread.
    t_serving = true;
    const KIRQL old = KeGetCurrentIrql();
    if (old < DISPATCH_LEVEL)
        plat::set_current_irql(DISPATCH_LEVEL);
    serve_all_locked(lk);
    t_serving = false;
    if (old < DISPATCH_LEVEL) {
        // The wakes held meanwhile go once the bus lock is free.
        lk.unlock();
        plat::set_current_irql(old);
        lk.lock();
    }
}

void bus_thread_main()
{
    pthread_setname_np(pthread_self(), "plat-usb-bus");
    plat::name_thread("plat-usb-bus");
    plat::serve_in_batches();
    t_bus_thread = true;
    plat::set_current_irql(DISPATCH_LEVEL);
    std::unique_lock<std::mutex> lk(g_bus);
    for (;;) {
        // A stop alone does not end the thread while it has work to serve. Transfers that the
        // model holds do not count as work and do not keep it alive.
        plat_cond_wait(&g_bus_work, lk, [] { return (!g_serving && next_work_locked()) || g_bus_stop; },
                       "bus work");
        if (g_serving || !next_work_locked())
            break; // stopped, with nothing left for this thread
        g_serving = true;
        serve_all_locked(lk);
    }
}

void ensure_bus_thread_locked()
{
    if (!g_thread_started) {
        plat::shutdown_at_exit();
        // Set under g_bus, so only one thread is started. The new thread blocks on g_bus until the
        // caller lets go.
        g_thread_started = true;
        g_bus_thread = std::thread(bus_thread_main);
    }
}

// Hands x to the bus thread; the caller wakes it (g_bus_work).
void queue_locked(usb_xfer *x)
{
    ensure_bus_thread_locked();
    g_inflight.push_back(x);
    g_live.push_back(x->id); // ids only grow
}

// Waits until none of the given transfers is in flight or
// completing. The bus thread never waits for itself.
void wait_gone_locked(std::unique_lock<std::mutex> &lk, const std::vector<uint64_t> &ids)
{
    // These threads are the ones that complete transfers, so waiting here would deadlock. They
    // return with the transfers marked for cancel but possibly still unfinished.
    if (t_bus_thread || t_serving)
        return;
    plat_cond_wait(&g_bus_done, lk, [&ids] {
        for (uint64_t id : ids)
            if (std::binary_search(g_live.begin(), g_live.end(), id))
                return false;
        return true;
    }, "cancelled transfers to complete");
}

// Cancels every transfer on the pipes of a target device (or on one pipe)
// and waits for their completion.
void cancel_pipe_io(WDF_USB_OBJECT *const *pipes, size_t n)
{
    std::unique_lock<std::mutex> lk(g_bus);
    // Ids are kept instead of pointers: a finished record goes to the free list and may already
    // carry another send when the wait looks again.
    std::vector<uint64_t> ids;
    for (usb_xfer *x : g_inflight)
        for (size_t i = 0; i < n; ++i)
            if (x->pipe && x->pipe == pipes[i]) {
                x->cancel = true;
                ids.push_back(x->id);
            }
    plat_cond_notify_all(&g_bus_work);
    wait_gone_locked(lk, ids);
}

// Cancels before it frees, because a transfer in flight points to its pipe. dev->iface is cleared
// at the end, so a second call does nothing.
void delete_config(WDF_USB_OBJECT *dev)
{
    WDF_USB_OBJECT *iface = dev->iface;
    if (!iface)
        return;
    cancel_pipe_io(iface->pipes, iface->npipes);
    for (UCHAR i = 0; i < iface->npipes; ++i)
        free_object(iface->pipes[i]);
    free_object(iface);
    dev->iface = nullptr;
}

bool is(WDF_USB_OBJECT *o, okind k) { return o && o->kind == k; }

void usb_reset()
{
    std::unique_lock<std::mutex> lk(g_bus);
    // Let the bus thread finish what it is doing, then forget the rest.
    plat_cond_wait(&g_bus_done, lk, [] {
        for (usb_xfer *x : g_inflight)
            if (x->busy)
                return false;
        return g_completing == 0;
    }, "the bus to finish a transfer");
    for (usb_xfer *x : g_inflight) {
        // Forgotten requests become completed without their routine being run, so they can be
        // reused or deleted. A synchronous URB is signalled instead, since its sender is blocked
        // and owns the record.
        if (x->request) {
            x->request->xfer = nullptr;
            x->request->state = rstate::completed;
            xfer_put_locked(x);
        } else {
            x->status = STATUS_CANCELLED;
            x->finished = true;
            KeSetEvent(&x->done, 0, FALSE);
        }
    }
    g_inflight.clear();
    g_live.clear();
    xfer_free_all_locked();
    bind_locked(nullptr, nullptr);
    g_control_count = 0;
    lk.unlock();
    plat_usb_capture_close();
}

// The constructor registers usb_reset during static initialisation, so no caller has to do it.
struct reset_registration {
    reset_registration() { plat_on_reset(usb_reset); }
} g_reset_registration;

} // namespace

namespace plat {
// Set when this thread has queued or kicked work that it put off serving; serve_here and
// usb_hand_owed clear it.
thread_local bool t_usb_owed = false;

void usb_serve_owed()
{
    std::unique_lock<std::mutex> lk(g_bus);
    serve_here(lk);
}

void usb_hand_owed()
{
    t_usb_owed = false;
    // Declared before the lock guard and so destroyed after it: the bus thread wakes to a free
    // lock.
    wakes_after_unlock wakes;
    std::lock_guard<std::mutex> g(g_bus);
    if (!g_serving && next_work_locked())
        list_take_all(&g_bus_work.waiters, &wakes);
}

void usb_shutdown()
{
    {
        std::lock_guard<std::mutex> g(g_bus);
        g_bus_stop = true;
        plat_cond_notify_all(&g_bus_work);
    }
    // Joined without g_bus, which the thread needs in order to see the stop and leave. With the
    // flags cleared below, the next queued transfer starts a new thread.
    join_thread(g_bus_thread);
    std::lock_guard<std::mutex> g(g_bus);
    xfer_free_all_locked();
    g_bus_stop = false;
    g_thread_started = false;
}

int usb_service_threads()
{
    std::lock_guard<std::mutex> g(g_bus);
    return g_thread_started ? 1 : 0;
}
} // namespace plat

// ---- Objects ----------------------------------------------------------------------------------------------
NTSTATUS WdfObjectCreate(WDF_OBJECT_ATTRIBUTES *attributes, WDFUSBOBJECT *object)
{
    WDF_USB_OBJECT *o = new_object(okind::plain, attributes);
    if (!o)
        return STATUS_INSUFFICIENT_RESOURCES;
    *object = o;
    return STATUS_SUCCESS;
}

// Interface and pipe handles are ignored, as they go with the device's configuration. A device
// takes that configuration along, and a sent request stops the process because the bus still
// points to it.
void WdfObjectDelete(WDFUSBOBJECT object)
{
    if (!object)
        return;
    switch (object->kind) {
    case okind::iface:
    case okind::pipe:
        return; // owned by the target device
    case okind::request:
        if (object->state == rstate::sent)
            driver_fault("request deleted while it is sent", object);
        break;
    case okind::usbdevice:
        delete_config(object);
        break;
    default:
        break;
    }
    free_object(object);
}

PVOID WdfObjectGetTypedContextWorker(WDFUSBOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO *typeInfo)
{
    if (!object || object->type != typeInfo)
        return nullptr;
    return object->context;
}

// ---- Memory ----------------------------------------------------------------------------------------------
NTSTATUS WdfMemoryCreate(WDF_OBJECT_ATTRIBUTES *attributes, POOL_TYPE poolType, ULONG poolTag,
                         size_t bufferSize, WDFMEMORY *memory, PVOID *buffer)
{
    if (!bufferSize || plat_fail_check("usb_memory"))
        return STATUS_INSUFFICIENT_RESOURCES;
    WDF_USB_OBJECT *o = new_object(okind::memory, attributes);
    if (!o)
        return STATUS_INSUFFICIENT_RESOURCES;
    o->buffer = static_cast<UCHAR *>(ExAllocatePoolWithTag(poolType, bufferSize, poolTag));
    if (!o->buffer) {
        // The buffer is null and owned is not set yet, so this frees only the object and its
        // context.
        free_object(o);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    o->size = bufferSize;
    o->owned = true;
    o->tag = poolTag;
    *memory = o;
    if (buffer)
        *buffer = o->buffer;
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreatePreallocated(WDF_OBJECT_ATTRIBUTES *attributes, PVOID buffer,
                                     size_t bufferSize, WDFMEMORY *memory)
{
    if (!buffer || !bufferSize)
        return STATUS_INVALID_PARAMETER;
    if (plat_fail_check("usb_memory"))
        return STATUS_INSUFFICIENT_RESOURCES;
    WDF_USB_OBJECT *o = new_object(okind::memory, attributes);
    if (!o)
        return STATUS_INSUFFICIENT_RESOURCES;
    // owned stays false, so deleting the object leaves this buffer alone. The caller must keep it
    // until the transfers that use it have ended.
    o->buffer = static_cast<UCHAR *>(buffer);
    o->size = bufferSize;
    *memory = o;
    return STATUS_SUCCESS;
}

// A handle of another kind gives null and a size of zero, so the size is defined in either case.
PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t *bufferSize)
{
    if (!is(memory, okind::memory)) {
        if (bufferSize)
            *bufferSize = 0;
        return nullptr;
    }
    if (bufferSize)
        *bufferSize = memory->size;
    return memory->buffer;
}

// ---- Collections and spin locks ----------------------------------------------------------------------------
NTSTATUS WdfCollectionCreate(WDF_OBJECT_ATTRIBUTES *attributes, WDFCOLLECTION *collection)
{
    if (plat_fail_check("usb_collection"))
        return STATUS_INSUFFICIENT_RESOURCES;
    WDF_USB_OBJECT *o = new_object(okind::collection, attributes);
    if (!o)
        return STATUS_INSUFFICIENT_RESOURCES;
    *collection = o;
    return STATUS_SUCCESS;
}

// Stores the bare handle: the collection does not own the object, and the same object can be added
// twice. Deleting an object does not take it out of the collection.
NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFUSBOBJECT object)
{
    if (!is(collection, okind::collection) || !object)
        return STATUS_INVALID_PARAMETER;
    if (plat_fail_check("usb_collection_add"))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> g(collection->items_lock);
    collection->items.push_back(object);
    return STATUS_SUCCESS;
}

void WdfCollectionRemove(WDFCOLLECTION collection, WDFUSBOBJECT object)
{
    if (!is(collection, okind::collection))
        return;
    std::lock_guard<std::mutex> g(collection->items_lock);
    // Only the first match goes: removing A from A, B, A leaves B, A. An absent object changes
    // nothing.
    auto it = std::find(collection->items.begin(), collection->items.end(), object);
    if (it != collection->items.end())
        collection->items.erase(it);
}

void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index)
{
    if (!is(collection, okind::collection))
        return;
    std::lock_guard<std::mutex> g(collection->items_lock);
    // Later items move down by one, which matters to a loop that removes by index. An index past
    // the end is ignored.
    if (index < collection->items.size())
        collection->items.erase(collection->items.begin() + index);
}

WDFUSBOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index)
{
    if (!is(collection, okind::collection))
        return nullptr;
    std::lock_guard<std::mutex> g(collection->items_lock);
    // The item stays in the collection. An index past the end gives null, and so does an empty
    // collection.
    return index < collection->items.size() ? collection->items[index] : nullptr;
}

WDFUSBOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection)
{
    return WdfCollectionGetItem(collection, 0);
}

WDFUSBOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection)
{
    if (!is(collection, okind::collection))
        return nullptr;
    std::lock_guard<std::mutex> g(collection->items_lock);
    return collection->items.empty() ? nullptr : collection->items.back();
}

ULONG WdfCollectionGetCount(WDFCOLLECTION collection)
{
    if (!is(collection, okind::collection))
        return 0;
    std::lock_guard<std::mutex> g(collection->items_lock);
    return static_cast<ULONG>(collection->items.size());
}

NTSTATUS WdfSpinLockCreate(WDF_OBJECT_ATTRIBUTES *attributes, WDFSPINLOCK *spinLock)
{
    if (plat_fail_check("usb_spinlock"))
        return STATUS_INSUFFICIENT_RESOURCES;
    WDF_USB_OBJECT *o = new_object(okind::spinlock, attributes);
    if (!o)
        return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeSpinLock(&o->spin);
    *spinLock = o;
    return STATUS_SUCCESS;
}

void WdfSpinLockAcquire(WDFSPINLOCK spinLock)
{
    // The old level goes through a local because spin_irql is shared: writing it before the lock
    // is held would overwrite the value the present holder needs for its release.
    KIRQL old;
    KeAcquireSpinLock(&spinLock->spin, &old);
    spinLock->spin_irql = old;
}

void WdfSpinLockRelease(WDFSPINLOCK spinLock) { KeReleaseSpinLock(&spinLock->spin, spinLock->spin_irql); }

// ---- Requests ---------------------------------------------------------------------------------------------
void WDF_REQUEST_SEND_OPTIONS_INIT(WDF_REQUEST_SEND_OPTIONS *options, ULONG flags)
{
    std::memset(options, 0, sizeof *options);
    options->Size = sizeof *options;
    options->Flags = flags;
}

void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(WDF_REQUEST_SEND_OPTIONS *options, LONGLONG timeout)
{
    // The flag is added, so flags given to the init function stay. A timeout of zero still means
    // an unbounded wait in WdfUsbTargetDeviceSendUrbSynchronously.
    options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    options->Timeout = timeout;
}

void WDF_REQUEST_REUSE_PARAMS_INIT(WDF_REQUEST_REUSE_PARAMS *params, ULONG flags, NTSTATUS status)
{
    std::memset(params, 0, sizeof *params);
    params->Size = sizeof *params;
    params->Flags = flags;
    params->Status = status;
}

NTSTATUS WdfRequestCreate(WDF_OBJECT_ATTRIBUTES *attributes, WDFIOTARGET, WDFREQUEST *request)
{
    if (plat_fail_check("usb_request"))
        return STATUS_INSUFFICIENT_RESOURCES;
    WDF_USB_OBJECT *o = new_object(okind::request, attributes);
    if (!o)
        return STATUS_INSUFFICIENT_RESOURCES;
    *request = o;
    return STATUS_SUCCESS;
}

void WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE routine,
                                    WDFCONTEXT context)
{
    if (!is(request, okind::request))
        return;
    // WdfRequestReuse clears the formatting but not these two, so the routine need not be set
    // again for each send. finish_locked accepts a null routine.
    request->routine = routine;
    request->routine_context = context;
}

BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, WDF_REQUEST_SEND_OPTIONS *)
{
    if (!is(request, okind::request))
        return FALSE;
    if (request->state == rstate::sent)
        driver_fault("request sent twice", request);
    // Only a freshly formatted request can go, and a target, when given, must be the pipe it was
    // formatted for. On FALSE the completion routine does not run, and the reason is in the
    // status.
    if (request->state != rstate::formatted || (target && target != request->fmt_pipe)) {
        request->status = STATUS_INVALID_DEVICE_STATE;
        return FALSE;
    }
    WDF_USB_OBJECT *pipe = request->fmt_pipe;
    const bool attached = bound().ops != nullptr;
    // With no device attached the failure point is not asked. Either way the request ends as
    // completed, so it needs a reuse before the next attempt.
    if (!attached || plat_fail_check("usb_send")) {
        request->state = rstate::completed;
        request->status = attached ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NO_SUCH_DEVICE;
        return FALSE;
    }
    // Must stay above lk, since locals are destroyed in reverse order.
    plat::wakes_after_unlock wakes; // the bus thread runs once the lock is free
    // A cancel on another thread reads these under the bus lock.
    std::unique_lock<std::mutex> lk(g_bus);
    usb_xfer *x = xfer_get_locked();
    x->request = request;
    x->pipe = pipe;
    x->ep = pipe->info.EndpointAddress;
    x->in = (x->ep & USB_ENDPOINT_DIRECTION_MASK) != 0;
    x->xfer_type = pipe->info.PipeType == WdfUsbPipeTypeInterrupt ? 1 : 3;
    x->data = request->fmt_memory->buffer + request->fmt_offset;
    x->length = static_cast<ULONG>(request->fmt_length);
    x->needs_poll = true;
    // The request is marked sent and given its transfer before the lock can be dropped for the
    // capture, so a cancel in that gap still finds it. The transfer is then queued with the cancel
    // already noted.
    request->state = rstate::sent;
    request->status = STATUS_PENDING;
    request->xfer = x;
    x->id = g_next_id++;
    // The submission record goes before the bus can complete the transfer.
    if (g_cap_on.load(std::memory_order_acquire)) {
        lk.unlock();
        capture('S', x);
        lk.lock();
    }
    queue_locked(x);
    if (t_bus_thread || t_serving || g_serving)
        return TRUE; // the thread serving the bus takes it with the rest
    if (threaded()) {
        plat::list_take_all(&g_bus_work.waiters, &wakes);
        return TRUE;
    }
    // A completion routine may take a spin lock the sender holds: the
    // sender serves the bus once it has let go of its last one (or hands
    // the work to the bus thread if it blocks or spins first).
    if (plat::spin_locks_held() != 0) {
        plat::t_usb_owed = true;
        return TRUE;
    }
    // The completion routine may run in here, before the send returns. The request may have been
    // reused or deleted by then, so nothing below reads it.
    serve_here(lk);
    return TRUE;
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST request)
{
    return is(request, okind::request) ? request->status : STATUS_INVALID_PARAMETER;
}

void WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params)
{
    if (!is(request, okind::request) || !params)
        return;
    *params = request->params;
}

NTSTATUS WdfRequestReuse(WDFREQUEST request, WDF_REQUEST_REUSE_PARAMS *params)
{
    if (!is(request, okind::request) || !params)
        return STATUS_INVALID_PARAMETER;
    // A cancel on another thread reads the state under the bus lock.
    std::lock_guard<std::mutex> g(g_bus);
    if (request->state == rstate::sent)
        driver_fault("request reused while it is sent", request);
    if (plat_fail_check("usb_reuse"))
        return STATUS_INVALID_DEVICE_STATE;
    request->state = rstate::idle;
    request->status = params->Status;
    request->fmt_pipe = nullptr;
    request->fmt_memory = nullptr;
    request->fmt_offset = request->fmt_length = 0;
    return STATUS_SUCCESS;
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST request)
{
    if (!is(request, okind::request))
        return FALSE;
    std::lock_guard<std::mutex> g(g_bus);
    // FALSE means too late or already asked. finish_locked clears xfer under the same lock, so a
    // transfer found here has not begun to complete.
    if (request->state != rstate::sent || !request->xfer || request->xfer->cancel)
        return FALSE;
    // TRUE says only that the cancel was noted. The routine still runs later, and with the real
    // result if the model finishes first.
    request->xfer->cancel = true;
    // A thread that is serving sees the flag in its own loop, so the bus thread is woken only when
    // none is.
    if (!g_serving)
        plat_cond_notify_all(&g_bus_work);
    return TRUE;
}

// ---- The USB target device ------------------------------------------------------------------------------
void WDF_USB_PIPE_INFORMATION_INIT(WDF_USB_PIPE_INFORMATION *info)
{
    std::memset(info, 0, sizeof *info);
    info->Size = sizeof *info;
}

void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS *params)
{
    std::memset(params, 0, sizeof *params);
    params->Size = sizeof *params;
    params->Type = WdfUsbTargetDeviceSelectConfigTypeSingleInterface;
}

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, WDF_OBJECT_ATTRIBUTES *attributes,
                                  WDFUSBDEVICE *usbDevice)
{
    if (!device || plat_fail_check("usb_target"))
        return STATUS_INSUFFICIENT_RESOURCES;
    // Held across the callbacks so that the descriptors come from one device, even if another
    // thread attaches a new one meanwhile.
    std::lock_guard<std::recursive_mutex> m(g_model);
    const auto [ops, ctx] = bound();
    if (!ops || !ops->device_descriptor || !ops->config_descriptor)
        return STATUS_NO_SUCH_DEVICE;
    WDF_USB_OBJECT *o = new_object(okind::usbdevice, attributes);
    if (!o)
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR d[18];
    std::memset(d, 0, sizeof d);
    ops->device_descriptor(ctx, d);
    // The buffer was zeroed, so a length byte of zero means that the model filled in no
    // descriptor.
    if (d[0] == 0) {
        free_object(o);
        return STATUS_NO_SUCH_DEVICE;
    }
    std::memcpy(&o->desc, d, sizeof d);
    // The configuration is read in full; a device that reports more than a
    // configuration can hold is cut at 64 KB - 1.
    ULONG total = ops->config_descriptor(ctx, nullptr, 0);
    total = std::min<ULONG>(total, 0xFFFF);
    o->config.resize(total);
    if (total) {
        ULONG got = ops->config_descriptor(ctx, o->config.data(), total);
        // A second call that returns less than the first announced shrinks the copy, so no padding
        // is taken for descriptor bytes.
        if (got < total)
            o->config.resize(got);
    }
    *usbDevice = o;
    return STATUS_SUCCESS;
}

void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usbDevice, PUSB_DEVICE_DESCRIPTOR descriptor)
{
    if (!is(usbDevice, okind::usbdevice) || !descriptor)
        return;
    *descriptor = usbDevice->desc;
}

NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE usbDevice, PVOID buffer,
                                                    USHORT *length)
{
    if (!is(usbDevice, okind::usbdevice) || !length)
        return STATUS_INVALID_PARAMETER;
    USHORT need = static_cast<USHORT>(usbDevice->config.size());
    // Callers can ask twice: a null buffer yields the size with STATUS_BUFFER_TOO_SMALL, and the
    // second call copies. length is the capacity going in and the full size coming out.
    if (!buffer || *length < need) {
        *length = need;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, usbDevice->config.data(), need);
    *length = need;
    return STATUS_SUCCESS;
}

UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE usbDevice)
{
    if (!is(usbDevice, okind::usbdevice) || usbDevice->config.size() < 9)
        return 0;
    return usbDevice->config[4];
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usbDevice, WDF_OBJECT_ATTRIBUTES *,
                                        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS *params)
{
    if (!is(usbDevice, okind::usbdevice) || !params ||
        params->Type != WdfUsbTargetDeviceSelectConfigTypeSingleInterface)
        return STATUS_INVALID_PARAMETER;
    if (plat_fail_check("usb_select"))
        return STATUS_INSUFFICIENT_RESOURCES;
    const std::vector<UCHAR> &c = usbDevice->config;
    if (c.size() < 9 || c[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return STATUS_DEVICE_DATA_ERROR;
    // Takes the shorter of the bytes held and the length the descriptor claims, so the walk stays
    // inside the vector. Bytes 0x20, 0x00 claim 32.
    size_t total = std::min<size_t>(c.size(), static_cast<size_t>(c[2] | c[3] << 8));
    UCHAR nif = c[4];
    if (nif > 1)
        return STATUS_INVALID_PARAMETER; // not a single-interface device
    // The old interface goes before the new one is parsed, so from here on a failure leaves the
    // device without a configuration and the old pipe handles dead. The outputs are cleared to
    // match.
    delete_config(usbDevice);
    params->Types.SingleInterface.NumberConfiguredPipes = 0;
    params->Types.SingleInterface.ConfiguredUsbInterface = nullptr;
    if (nif == 0)
        return STATUS_SUCCESS;

    // Walk the descriptors: the first interface's setting 0 and its endpoints.
    WDF_USB_PIPE_INFORMATION found[MAX_PIPES];
    UCHAR n = 0;
    bool in_iface = false, seen_iface = false;
    // With a 9-byte header, a 9-byte interface and two 7-byte endpoints, total is 32 and pos takes
    // 9, 18 and 25, which yields two pipes. The condition guarantees the two bytes of length and
    // type that are read first.
    for (size_t pos = c[0] < 9 ? 9 : c[0]; pos + 2 <= total;) {
        UCHAR len = c[pos], type = c[pos + 1];
        // A length of zero would keep the walk in place for ever, and one that reaches past total
        // would read outside the configuration.
        if (len < 2 || pos + len > total)
            return STATUS_DEVICE_DATA_ERROR;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (len < 9)
                return STATUS_DEVICE_DATA_ERROR;
            // Endpoints count only after the first interface descriptor, and only if that one is
            // alternate setting 0. The next interface descriptor turns collecting off again.
            in_iface = !seen_iface && c[pos + 3] == 0;
            seen_iface = true;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && in_iface) {
            if (len < 7)
                return STATUS_DEVICE_DATA_ERROR;
            // Endpoints beyond the table are skipped without an error.
            if (n < MAX_PIPES) {
                WDF_USB_PIPE_INFORMATION &pi = found[n++];
                WDF_USB_PIPE_INFORMATION_INIT(&pi);
                pi.EndpointAddress = c[pos + 2];
                static const WDF_USB_PIPE_TYPE kinds[4] = {WdfUsbPipeTypeControl,
                                                           WdfUsbPipeTypeIsochronous,
                                                           WdfUsbPipeTypeBulk,
                                                           WdfUsbPipeTypeInterrupt};
                // The low attribute bits index the table: 2 gives bulk and 3 gives interrupt.
                pi.PipeType = kinds[c[pos + 3] & USB_ENDPOINT_TYPE_MASK];
                // The low 11 bits hold the packet size, so bytes 0x00, 0x02 give 512; the bits
                // above are not part of it.
                pi.MaximumPacketSize = static_cast<ULONG>((c[pos + 4] | c[pos + 5] << 8) & 0x7FF);
                pi.Interval = c[pos + 6];
                pi.MaximumTransferSize = 0x100000;
            }
        }
        pos += len;
    }
    if (!seen_iface)
        return STATUS_DEVICE_DATA_ERROR;

    WDF_USB_OBJECT *iface = new_object(okind::iface, nullptr);
    if (!iface)
        return STATUS_INSUFFICIENT_RESOURCES;
    iface->device = usbDevice;
    // npipes grows with each pipe made, so the failure path frees exactly those. The interface is
    // attached to the device only after the loop, so a failure leaves no half-built one behind.
    for (UCHAR i = 0; i < n; ++i) {
        WDF_USB_OBJECT *p = new_object(okind::pipe, nullptr);
        if (!p) {
            for (UCHAR j = 0; j < iface->npipes; ++j)
                free_object(iface->pipes[j]);
            free_object(iface);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        p->device = usbDevice;
        p->info = found[i];
        iface->pipes[iface->npipes++] = p;
    }
    usbDevice->iface = iface;
    params->Types.SingleInterface.NumberConfiguredPipes = n;
    params->Types.SingleInterface.ConfiguredUsbInterface = iface;
    return STATUS_SUCCESS;
}

UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usbInterface)
{
    return is(usbInterface, okind::iface) ? usbInterface->npipes : 0;
}

// The index follows the order of the endpoints in the configuration descriptor. The returned
// handle stays owned by the device and ends with its configuration.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR pipeIndex,
                                            WDF_USB_PIPE_INFORMATION *pipeInfo)
{
    if (!is(usbInterface, okind::iface) || pipeIndex >= usbInterface->npipes)
        return nullptr;
    WDF_USB_OBJECT *p = usbInterface->pipes[pipeIndex];
    if (pipeInfo)
        *pipeInfo = p->info;
    return p;
}

void WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, WDF_USB_PIPE_INFORMATION *pipeInfo)
{
    if (is(pipe, okind::pipe) && pipeInfo)
        *pipeInfo = pipe->info;
}

void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe)
{
    if (is(pipe, okind::pipe))
        pipe->no_mps_check = true;
}

// A pipe is its own I/O target, which is why WdfRequestSend can compare the target with fmt_pipe.
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe) { return is(pipe, okind::pipe) ? pipe : nullptr; }

namespace {
// Checks the arguments and records pipe, memory and range for the next send; nothing is queued
// yet. read must agree with the endpoint's direction bit: 0x81 takes reads, 0x01 takes writes.
NTSTATUS format_request(WDF_USB_OBJECT *pipe, WDF_USB_OBJECT *request, WDF_USB_OBJECT *memory,
                        WDFMEMORY_OFFSET *offset, bool read)
{
    if (!is(pipe, okind::pipe) || !is(request, okind::request) || !is(memory, okind::memory))
        return STATUS_INVALID_PARAMETER;
    if (request->state == rstate::sent)
        driver_fault("request formatted while it is sent", request);
    if (request->state == rstate::completed)
        return STATUS_INVALID_DEVICE_STATE; // completed requests are reused first
    bool pipe_in = (pipe->info.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0;
    if (pipe_in != read)
        return STATUS_INVALID_PARAMETER;
    size_t off = offset ? offset->BufferOffset : 0;
    // No offset, or a length of zero, means the rest of the buffer: 2048 bytes with an offset of
    // 512 give 1536. std::min keeps the subtraction from wrapping when the offset is too large;
    // the next test then refuses it.
    size_t len = offset && offset->BufferLength ? offset->BufferLength : memory->size - std::min(off, memory->size);
    // Compares with the space left, because off + len could wrap around.
    if (off > memory->size || len > memory->size - off)
        return STATUS_INVALID_PARAMETER;
    // With 512-byte packets a read of 1536 passes and one of 1000 is refused, unless the check is
    // switched off for the pipe. Writes are not checked.
    if (read && !pipe->no_mps_check && pipe->info.MaximumPacketSize &&
        len % pipe->info.MaximumPacketSize)
        return STATUS_INVALID_BUFFER_SIZE;
    if (plat_fail_check("usb_format"))
        return STATUS_INSUFFICIENT_RESOURCES;
    // A cancel on another thread reads the state under the bus lock.
    std::lock_guard<std::mutex> g(g_bus);
    request->state = rstate::formatted;
    request->fmt_pipe = pipe;
    request->fmt_memory = memory;
    request->fmt_offset = off;
    request->fmt_length = len;
    return STATUS_SUCCESS;
}
} // namespace

NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE pipe, WDFREQUEST request,
                                               WDFMEMORY writeMemory, WDFMEMORY_OFFSET *offset)
{
    return format_request(pipe, request, writeMemory, offset, false);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE pipe, WDFREQUEST request,
                                              WDFMEMORY readMemory, WDFMEMORY_OFFSET *offset)
{
    return format_request(pipe, request, readMemory, offset, true);
}

NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE pipe, WDFREQUEST, WDF_REQUEST_SEND_OPTIONS *)
{
    if (!is(pipe, okind::pipe))
        return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        plat::note_irql_violation("synchronous pipe abort");
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    {
        // The model is told first, and g_model is released at the end of this block:
        // cancel_pipe_io waits for the serving thread, which needs that lock to finish the
        // transfers.
        std::lock_guard<std::recursive_mutex> m(g_model);
        const auto [ops, ctx] = bound();
        if (!ops)
            return STATUS_NO_SUCH_DEVICE;
        status = ops->abort_pipe ? ops->abort_pipe(ctx, pipe->info.EndpointAddress) : STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status))
        return status;
    cancel_pipe_io(&pipe, 1);
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE pipe, WDFREQUEST, WDF_REQUEST_SEND_OPTIONS *)
{
    if (!is(pipe, okind::pipe))
        return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        plat::note_irql_violation("synchronous pipe reset");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only the model is told. Unlike the abort, this leaves the pipe's queued transfers alone.
    std::lock_guard<std::recursive_mutex> m(g_model);
    const auto [ops, ctx] = bound();
    if (!ops)
        return STATUS_NO_SUCH_DEVICE;
    return ops->reset_pipe ? ops->reset_pipe(ctx, pipe->info.EndpointAddress) : STATUS_SUCCESS;
}

// ---- URBs on the default pipe ------------------------------------------------------------------------------
void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                           UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                           PVOID transferBuffer, PVOID transferBufferMDL,
                           ULONG transferBufferLength, PURB link)
{
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &r = urb->UrbControlVendorClassRequest;
    r.Hdr.Function = function;
    r.Hdr.Length = length;
    r.TransferFlags = transferFlags;
    r.RequestTypeReservedBits = reservedBits;
    r.Request = request;
    r.Value = value;
    r.Index = index;
    r.TransferBuffer = transferBuffer;
    r.TransferBufferMDL = transferBufferMDL;
    r.TransferBufferLength = transferBufferLength;
    r.UrbLink = link;
}

// Sends a vendor request to the device and blocks until it is done, hence the IRQL check. The
// outcome also goes into the URB: the USBD code in its header and the moved length in
// TransferBufferLength.
NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE usbDevice, WDFREQUEST,
                                                WDF_REQUEST_SEND_OPTIONS *options, PURB urb)
{
    if (!is(usbDevice, okind::usbdevice) || !urb)
        return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        plat::note_irql_violation("synchronous URB");
        return STATUS_INVALID_DEVICE_STATE;
    }
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &r = urb->UrbControlVendorClassRequest;
    if (r.Hdr.Function != URB_FUNCTION_VENDOR_DEVICE)
        return STATUS_NOT_SUPPORTED;
    // wLength has 16 bits, so longer buffers are refused here instead of being cut below.
    if (r.Hdr.Length < sizeof r || r.TransferBufferLength > 0xFFFF ||
        (r.TransferBufferLength && !r.TransferBuffer))
        return STATUS_INVALID_PARAMETER;

    usb_xfer *x = new usb_xfer();
    x->control = true;
    x->xfer_type = 2;
    x->in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    x->ep = x->in ? 0x80 : 0x00;
    x->short_ok = (r.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    // Bit 7 is the direction and 0x40 the vendor type with the device as recipient. With the
    // reserved bits zero this gives 0xC0 for IN and 0x40 for OUT.
    x->setup.bmRequestType =
        static_cast<UCHAR>((x->in ? 0x80 : 0x00) | 0x40 | (r.RequestTypeReservedBits & 0x1F));
    x->setup.bRequest = r.Request;
    x->setup.wValue = r.Value;
    x->setup.wIndex = r.Index;
    x->setup.wLength = static_cast<USHORT>(r.TransferBufferLength);
    x->data = static_cast<UCHAR *>(r.TransferBuffer);
    x->length = r.TransferBufferLength;
    KeInitializeEvent(&x->done, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> g(g_bus);
        x->id = g_next_id++;
        ++g_control_count;
    }
    capture('S', x);

    // The device usually answers at once; only a transfer it holds goes to
    // the bus thread, where the time-out can cancel it.
    if (poll_model(x)) {
        capture('C', x);
    } else {
        {
            std::lock_guard<std::mutex> g(g_bus);
            // The model holds it already, so a cancel that comes before the next offer must still
            // be reported to the model.
            x->polled = true;
            x->needs_poll = true; // a kick may have come while it was asked
            queue_locked(x);
            plat_cond_notify_all(&g_bus_work);
        }
        LARGE_INTEGER timeout;
        // Without the flag, or with a time of zero, the wait gets a null pointer and has no limit.
        bool timed = options && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && options->Timeout;
        timeout.QuadPart = timed ? options->Timeout : 0;
        NTSTATUS w = KeWaitForSingleObject(&x->done, Executive, KernelMode, FALSE,
                                           timed ? &timeout : nullptr);
        if (w == STATUS_TIMEOUT) {
            std::unique_lock<std::mutex> lk(g_bus);
            // The transfer may have finished between the time-out and this lock; its real result
            // then stands.
            if (!x->finished) {
                x->cancel = true;
                plat_cond_notify_all(&g_bus_work);
                // The bus still uses the record, so it cannot be deleted until finish_locked is
                // through with it. The status is overwritten afterwards so that the caller sees a
                // time-out and not a cancel.
                plat_cond_wait(&g_bus_done, lk, [x] { return x->finished; }, "a cancelled transfer to finish");
                x->status = STATUS_IO_TIMEOUT;
                x->usbd = USBD_STATUS_CANCELED;
            }
        }
    }
    r.Hdr.Status = x->usbd;
    r.TransferBufferLength = x->actual;
    NTSTATUS status = x->status;
    delete x;
    return status;
}

// ---- NDIS ---------------------------------------------------------------------------------------------------
namespace {
DEVICE_OBJECT g_pdo, g_fdo, g_next;
}

void NdisMGetDeviceProperty(NDIS_HANDLE, PDEVICE_OBJECT *physicalDeviceObject,
                            PDEVICE_OBJECT *functionalDeviceObject,
                            PDEVICE_OBJECT *nextDeviceObject, PVOID, PVOID)
{
    if (physicalDeviceObject)
        *physicalDeviceObject = &g_pdo;
    if (functionalDeviceObject)
        *functionalDeviceObject = &g_fdo;
    if (nextDeviceObject)
        *nextDeviceObject = &g_next;
}

// ---- Control ---------------------------------------------------------------------------------------------------
void plat_usb_attach(const plat_usb_device_ops *ops, void *ctx)
{
    // Taken first, so this waits for another thread's call into the model to end. A null ops
    // detaches. Transfers in flight stay until their next offer, which then fails with
    // STATUS_NO_SUCH_DEVICE.
    std::lock_guard<std::recursive_mutex> m(g_model);
    std::lock_guard<std::mutex> g(g_bus);
    bind_locked(ops, ctx);
}

void plat_usb_detach() { plat_usb_attach(nullptr, nullptr); }

bool plat_usb_threaded() { return threaded(); }

void plat_usb_set_threaded(bool on) { g_threaded.store(on ? 1 : 0, std::memory_order_relaxed); }

const plat_usb_device_ops *plat_usb_attached(void **ctx)
{
    const model_binding b = bound();
    if (ctx)
        *ctx = b.ctx;
    return b.ops;
}

namespace {
// Off by default and set per thread. A thread that turns it on has its kicks noted as owed work,
// which plat_usb_serve_kicked then serves.
thread_local bool t_own_kicks = false;
// Whether the kicking thread serves what it kicked itself.
bool kick_owed_locked()
{
    // On the threaded road the bus thread does the work, and a thread that already serves gets to
    // it in its loop. In the remaining case the debt is noted, so a true result has a side effect.
    if (!t_own_kicks || threaded() || t_bus_thread || t_serving)
        return false;
    plat::t_usb_owed = true;
    return true;
}
} // namespace

void plat_usb_kick()
{
    std::lock_guard<std::mutex> g(g_bus);
    // Busy transfers are marked too, since the model may have become ready just after it answered
    // pending.
    for (usb_xfer *x : g_inflight)
        x->needs_poll = true;
    if (!g_serving && !kick_owed_locked())
        plat_cond_notify_all(&g_bus_work);
}

void plat_usb_kick_ep(UCHAR ep)
{
    std::lock_guard<std::mutex> g(g_bus);
    // Matches the whole address, direction bit included, so a kick for 0x81 does not touch 0x01.
    // Control transfers need plat_usb_kick.
    for (usb_xfer *x : g_inflight)
        if (!x->control && x->ep == ep)
            x->needs_poll = true;
    if (!g_serving && !kick_owed_locked())
        plat_cond_notify_all(&g_bus_work);
}

// Returns the previous setting, so a caller can restore it.
bool plat_usb_serve_own_kicks(bool on) { return std::exchange(t_own_kicks, on); }

void plat_usb_serve_kicked()
{
    if (plat::t_usb_owed)
        plat::usb_serve_owed();
}

void plat_usb_drain()
{
    std::unique_lock<std::mutex> lk(g_bus);
    if (t_bus_thread || t_serving)
        return;
    // Drained does not mean empty: transfers that the model holds with no kick or cancel due stay
    // in flight and do not block this.
    plat_cond_wait(&g_bus_done, lk, [] {
        for (usb_xfer *x : g_inflight)
            if (x->busy || x->cancel || x->needs_poll)
                return false;
        return g_completing == 0;
    }, "the bus to drain");
}

int plat_usb_in_flight()
{
    std::lock_guard<std::mutex> g(g_bus);
    // Leaves out transfers whose completion routine is still running, as finish_locked has already
    // removed them.
    return static_cast<int>(g_inflight.size());
}

int plat_usb_objects_outstanding() { return g_objects.load(); }

int plat_usb_control_count()
{
    std::lock_guard<std::mutex> g(g_bus);
    return g_control_count;
}

bool plat_usb_capture_open(const char *path)
{
    std::lock_guard<std::mutex> g(g_cap_lock);
    // An earlier capture is closed before the new path is opened, so a failed open leaves no
    // capture running.
    if (g_cap) {
        std::fclose(g_cap);
        g_cap = nullptr;
        g_cap_on = false;
    }
    FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    UCHAR hdr[24];
    put32(hdr + 0, 0xA1B2C3D4u); // microsecond time stamps
    put16(hdr + 4, 2);
    put16(hdr + 6, 4);
    put32(hdr + 8, 0);           // this zone
    put32(hdr + 12, 0);          // sig figs
    put32(hdr + 16, 0x40000);    // snap length
    put32(hdr + 20, 220);        // LINKTYPE_USB_LINUX_MMAPPED
    bool ok = std::fwrite(hdr, 1, sizeof hdr, f) == sizeof hdr;
    // The flush runs whether or not the write worked, and brings out errors that buffering would
    // hide until later.
    if (std::fflush(f) != 0 || !ok) {
        std::fclose(f);
        return false;
    }
    g_cap = f;
    g_cap_failed = false;
    g_cap_on = true;
    return true;
}

// False means that the close or a write since the last successful open failed. The answer outlives
// the file, so a second call, for instance after usb_reset has closed the capture, repeats it.
bool plat_usb_capture_close()
{
    std::lock_guard<std::mutex> g(g_cap_lock);
    g_cap_on = false;
    if (g_cap) {
        if (std::fclose(g_cap) != 0)
            g_cap_failed = true;
        g_cap = nullptr;
    }
    return !g_cap_failed;
}
