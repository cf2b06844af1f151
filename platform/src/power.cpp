// Resets, removal requests, idle notification, named callback objects and
// the USB bus's idle request, each call recorded in order.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include "platform/control.h"
#include "platform/control_power.h"
#include "internal.h"

// Simulates the system calls a driver makes for resets, removal, idle requests and callback
// objects, and logs most of them as strings in g_calls for a test to read. g_lock guards the log,
// the callback registrations and the single held idle request. Driver functions run with that lock
// released, because they may call back into functions here that take it. An idle request is either
// completed inside IoCallDriver or parked in g_held, until IoCancelIrp or plat_usb_idle_complete
// takes it out and completes it.
constexpr UCHAR CALLBACK_OBJECT_TYPE = 0x80;

struct CALLBACK_OBJECT {
    DISPATCHER_HEADER Header; // read by ObDereferenceObject: a permanent object
    std::string name;
};

namespace {
struct registration {
    CALLBACK_OBJECT *object;
    PCALLBACK_FUNCTION function;
    PVOID context;
    // Notifications that have picked this entry and not yet finished calling it; the entry may be
    // erased only at 0.
    int running = 0;
    bool gone = false;
};

std::mutex g_lock;
plat_cond g_cv;
std::vector<std::string> g_calls;
// Allocated and never destroyed, so threads still running at process exit can use it.
std::map<std::string, CALLBACK_OBJECT *> &g_objects = *new std::map<std::string, CALLBACK_OBJECT *>;
// A list, because the address of an element is the handle callers keep, and it must not move as
// others come and go.
std::list<registration> &g_regs = *new std::list<registration>;
DEVICE_OBJECT g_bus{};
bool g_hold = false;
NTSTATUS g_immediate = STATUS_SUCCESS;
PIRP g_held = nullptr;

// Needs g_lock held; record() here would lock the same non-recursive mutex twice.
void record_locked(std::string s) { g_calls.push_back(std::move(s)); }

void record(std::string s)
{
    std::lock_guard<std::mutex> g(g_lock);
    record_locked(std::move(s));
}

// Length counts bytes, so a Length of 6 holding "AbC" gives "abc". Only the low seven bits of each
// character are kept, so names are expected to be ASCII.
std::string narrow_lower(const UNICODE_STRING *u)
{
    std::string out;
    if (!u || !u->Buffer)
        return out;
    for (USHORT i = 0; i < u->Length / 2; ++i)
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(u->Buffer[i] & 0x7F))));
    return out;
}

// Call without g_lock. The status is stored first because the routine may read it, and the request
// is not touched afterwards because the routine may free it.
void complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IO_STACK_LOCATION *s = &irp->Next;
    if (s->CompletionRoutine)
        s->CompletionRoutine(&g_bus, irp, s->Context);
}

// Named objects survive a reset, so pointers to them stay valid and a reopened name finds the same
// object.
void power_reset()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_calls.clear();
    g_regs.clear();
    g_hold = false;
    g_immediate = STATUS_SUCCESS;
    g_held = nullptr;
}

struct reset_registration {
    reset_registration() { plat_on_reset(power_reset); }
} g_reset_registration;
} // namespace

// ---- Resets and removal -----------------------------------------------------------------------
void NdisMResetComplete(NDIS_HANDLE, NDIS_STATUS status, BOOLEAN)
{
    char s[40];
    std::snprintf(s, sizeof s, "reset-complete 0x%08X", static_cast<unsigned>(status));
    record(s);
}

NDIS_STATUS NdisMRemoveMiniport(NDIS_HANDLE)
{
    record("remove-miniport");
    return NDIS_STATUS_SUCCESS;
}

// ---- Idle notification ------------------------------------------------------------------------
void NdisMIdleNotificationConfirm(NDIS_HANDLE, ULONG idlePowerState)
{
    record("idle-confirm " + std::to_string(idlePowerState));
}

void NdisMIdleNotificationComplete(NDIS_HANDLE) { record("idle-complete"); }

// ---- Callback objects -------------------------------------------------------------------------
void InitializeObjectAttributes(OBJECT_ATTRIBUTES *a, UNICODE_STRING *name, ULONG flags, HANDLE root, PVOID sd)
{
    a->Length = sizeof *a;
    a->RootDirectory = root;
    a->ObjectName = name;
    a->Attributes = flags;
    a->SecurityDescriptor = sd;
    a->SecurityQualityOfService = nullptr;
}

// An existing name returns the same object whatever create says; a new one is made only when
// create is set. Every failure leaves *out null.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT *out, OBJECT_ATTRIBUTES *attributes, BOOLEAN create, BOOLEAN)
{
    *out = nullptr;
    if (!attributes || !attributes->ObjectName)
        return STATUS_INVALID_PARAMETER;
    if (plat_fail_check("ExCreateCallback"))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::string name = narrow_lower(attributes->ObjectName);
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_objects.find(name);
    if (it == g_objects.end()) {
        if (!create)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        auto *o = new CALLBACK_OBJECT{};
        o->Header.Type = CALLBACK_OBJECT_TYPE;
        o->name = name;
        it = g_objects.emplace(name, o).first;
    }
    *out = it->second;
    return STATUS_SUCCESS;
}

// Registering the same function twice makes two entries, and a notification calls both.
PVOID ExRegisterCallback(PCALLBACK_OBJECT object, PCALLBACK_FUNCTION function, PVOID context)
{
    if (!object || !function || plat_fail_check("ExRegisterCallback"))
        return nullptr;
    std::lock_guard<std::mutex> g(g_lock);
    g_regs.push_back(registration{object, function, context});
    record_locked("register " + object->name);
    return &g_regs.back();
}

void ExUnregisterCallback(PVOID handle)
{
    auto *r = static_cast<registration *>(handle);
    std::unique_lock<std::mutex> lk(g_lock);
    // Compares addresses without reading through the handle, so one already erased or dropped by a
    // reset is simply not found.
    auto it = std::find_if(g_regs.begin(), g_regs.end(), [r](const registration &x) { return &x == r; });
    if (it == g_regs.end())
        return;
    it->gone = true;
    record_locked("unregister " + it->object->name);
    // The wait lets go of g_lock so running callbacks can finish. A callback must not unregister
    // itself, since its own count would never reach 0.
    plat_cond_wait(&g_cv, lk, [it] { return it->running == 0; }, "a callback to return");
    g_regs.erase(it);
}

// Picks the entries under the lock, then calls them in registration order without it. An entry
// unregistered after being picked is still called, and its unregister waits for that.
void ExNotifyCallback(PVOID object, PVOID argument1, PVOID argument2)
{
    auto *o = static_cast<CALLBACK_OBJECT *>(object);
    std::vector<registration *> calls;
    {
        std::lock_guard<std::mutex> g(g_lock);
        record_locked("notify " + o->name + " " + std::to_string(reinterpret_cast<ULONG_PTR>(argument1)));
        for (registration &r : g_regs)
            if (r.object == o && !r.gone) {
                ++r.running;
                calls.push_back(&r);
            }
    }
    for (registration *r : calls) {
        r->function(r->context, argument1, argument2);
        std::lock_guard<std::mutex> g(g_lock);
        --r->running;
        // Notified under g_lock, which guards the waiter list. Once the lock goes, the entry may
        // be erased, so r is not used again.
        plat_cond_notify_all(&g_cv);
    }
}

// ---- IRPs ---------------------------------------------------------------------------------------
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN)
{
    if (stackSize < 1 || plat_fail_check("IoAllocateIrp"))
        return nullptr;
    PIRP irp = new IRP{};
    irp->StackCount = stackSize;
    return irp;
}

void IoFreeIrp(PIRP irp) { delete irp; }

IO_STACK_LOCATION *IoGetNextIrpStackLocation(PIRP irp) { return &irp->Next; }

// The three flags are ignored: the routine runs on success, error and cancel alike.
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN, BOOLEAN, BOOLEAN)
{
    irp->Next.CompletionRoutine = routine;
    irp->Next.Context = context;
}

// An idle request is kept pending only when holding is on and none is held. With holding off it
// completes at once with g_immediate; a second request, or one of another kind, completes with
// STATUS_DEVICE_BUSY.
NTSTATUS IoCallDriver(PDEVICE_OBJECT, PIRP irp)
{
    std::unique_lock<std::mutex> lk(g_lock);
    record_locked("idle-irp");
    if (irp->Next.MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        irp->Next.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION || g_held || !g_hold) {
        NTSTATUS status = g_held || irp->Next.MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
                                  irp->Next.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION
                              ? STATUS_DEVICE_BUSY
                              : g_immediate;
        lk.unlock();
        complete(irp, status);
        return status;
    }
    irp->PendingReturned = TRUE;
    g_held = irp;
    return STATUS_PENDING;
}

BOOLEAN IoCancelIrp(PIRP irp)
{
    std::unique_lock<std::mutex> lk(g_lock);
    record_locked("idle-irp-cancel");
    if (!irp || g_held != irp)
        return FALSE;
    irp->Cancel = TRUE;
    // Clearing g_held under the lock claims the request, so a concurrent plat_usb_idle_complete
    // cannot complete it too.
    g_held = nullptr;
    lk.unlock();
    complete(irp, STATUS_CANCELLED);
    return TRUE;
}

// ---- Test side ------------------------------------------------------------------------------------
std::vector<std::string> plat_power_calls()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_calls;
}

void plat_power_clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_calls.clear();
}

// Affects later requests only; one already held stays held.
void plat_usb_idle_hold(bool hold, NTSTATUS immediateStatus)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_hold = hold;
    g_immediate = immediateStatus;
}

// The request stays held afterwards. True means one was held, even if it carried no callback.
bool plat_usb_idle_callback()
{
    USB_IDLE_CALLBACK_INFO *info;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_held)
            return false;
        info = static_cast<USB_IDLE_CALLBACK_INFO *>(g_held->Next.Type3InputBuffer);
    }
    if (info && info->IdleCallback)
        info->IdleCallback(info->IdleContext);
    return true;
}

bool plat_usb_idle_complete(NTSTATUS status)
{
    PIRP irp;
    {
        std::lock_guard<std::mutex> g(g_lock);
        irp = g_held;
        g_held = nullptr;
    }
    if (!irp)
        return false;
    complete(irp, status);
    return true;
}

bool plat_usb_idle_wait_held(int platform_ms)
{
    auto held = [] {
        std::lock_guard<std::mutex> g(g_lock);
        return g_held != nullptr;
    };
    // Zero must not reach plat_wait_until, which takes it as no time limit, so zero or less looks
    // just once.
    return platform_ms <= 0 ? held() : plat_wait_until(held, static_cast<ULONG>(platform_ms), "an idle request held");
}
