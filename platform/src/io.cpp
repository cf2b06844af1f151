// Named devices and their requests, NDIS control devices, Plug and Play
// notifications and the user-space caller of a device.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include "platform/control.h"
#include "platform/control_io.h"
#include "internal.h"

// Keeps in-process lists of named devices, device interfaces, notification entries and file
// objects, and plays both sides of a device: the kernel calls a driver makes and the user-space
// caller that opens, reads, writes, controls and closes it. A user request is built as an IRP,
// sent by send_user through IoCallDriver and waited for until IoCompleteRequest runs its
// completion routine. Notifications go the other way: an arrival, removal or target event picks
// the matching entries and runs their callbacks. One lock, g_lock, guards the lists and is let go
// around every callback and before any request is sent, so driver code may call back in. A handle
// must be opened before it is used and is freed by its close.
const GUID GUID_DEVICE_INTERFACE_ARRIVAL = {0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_DEVICE_INTERFACE_REMOVAL = {0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_QUERY_REMOVE = {0xCB3A4006, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED = {0xCB3A4007, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE = {0xCB3A4008, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

// Made by plat_dev_open and freed by plat_dev_close; the file object it points to outlives it in
// g_files.
struct plat_dev_handle {
    FILE_OBJECT *file;
    PDEVICE_OBJECT device;
};

namespace {

// Lives in a std::list, whose nodes never move, so pointers into a record hold until
// plat_io_delete_device erases it.
struct device_rec {
    PDEVICE_OBJECT device;
    std::string name; // lower case
    std::string link; // user-visible name, lower case ("" none)
    std::string sddl;
    // DeviceExtension points into this storage, so the vector must not be resized once the device
    // is registered.
    std::vector<UCHAR> extension;
    bool ndis = false;
};

// The link keeps its case: IoGetDeviceObjectPointer compares it in lower case, while a removal
// needs the exact string.
struct interface_rec {
    GUID cls;
    std::string link; // as given
    PDEVICE_OBJECT device;
};

// The address of the record is the entry handle the driver gets, so it must stay in its list node
// while the driver may still use it.
struct notify_rec {
    IO_NOTIFICATION_EVENT_CATEGORY category;
    GUID cls{};
    PDEVICE_OBJECT target = nullptr;
    PFILE_OBJECT file = nullptr;
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
    PVOID context;
    // Calls of the callback in progress, over all threads. Unregistering waits on this count
    // before the record may be erased.
    int running = 0;
    // Set once the entry is unregistered. The record can stay listed for a while after that, so
    // whoever walks the list has to test this before calling back.
    bool gone = false;
    // Taken from a rising counter. Unlike an address, which a later list node may reuse, it tells
    // whether the same entry is still there after g_lock was released.
    unsigned long id = 0;
};
unsigned long g_next_notify_id = 1;

// Never held across a driver callback or a request to a device; either may call a function here
// that takes it, and the mutex is not recursive.
std::mutex g_lock;
plat_cond g_cv; // under g_lock
// The lists are allocated and never destroyed, so threads still running while the process exits
// can go on using them.
std::list<device_rec> &g_devices = *new std::list<device_rec>;
std::list<interface_rec> &g_interfaces = *new std::list<interface_rec>;
std::list<notify_rec> &g_notifies = *new std::list<notify_rec>;
// File objects are never freed while the process runs: ObDereferenceObject
// leaves records of this kind alone.
std::list<FILE_OBJECT> &g_files = *new std::list<FILE_OBJECT>;

// One buffer of the user-space caller that the probe functions accept while a request is under
// way.
struct user_range {
    const UCHAR *p;
    SIZE_T n;
};
// Per thread: a probe succeeds only on the thread that issued the request, and only until that
// request has completed.
thread_local std::vector<user_range> t_ranges;
// Entries whose callbacks this thread is inside, innermost last. An entry appears twice when its
// callback is re-entered, and IoUnregisterPlugPlayNotificationEx counts the appearances.
thread_local std::vector<notify_rec *> t_running;

std::string lower(std::string s)
{
    // std::tolower is undefined for negative values other than EOF, hence the step through
    // unsigned char.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A null string or null buffer gives an empty result.
std::string narrow(const UNICODE_STRING *u)
{
    std::string out;
    if (!u || !u->Buffer)
        return out;
    // Length counts bytes, not characters: a Length of 18 gives 9 characters. Only the low seven
    // bits of each are kept, so text outside ASCII does not survive.
    for (USHORT i = 0; i < u->Length / 2; ++i)
        out.push_back(static_cast<char>(u->Buffer[i] & 0x7F));
    return out;
}

// "\\\\.\\X" and "\\DosDevices\\X" name the same user-visible link.
std::string user_name(const std::string &name)
{
    std::string n = lower(name);
    if (n.rfind("\\\\.\\", 0) == 0)
        return "\\dosdevices\\" + n.substr(4);
    if (n.rfind("\\??\\", 0) == 0)
        return "\\dosdevices\\" + n.substr(4);
    return n;
}

// Matches the device name or its user-visible link. Call with g_lock held; the pointer is good
// only while the lock is held, since a delete may erase the record.
device_rec *find_locked(const std::string &name)
{
    const std::string n = user_name(name);
    for (device_rec &d : g_devices)
        if (d.name == n || (!d.link.empty() && d.link == n))
            return &d;
    return nullptr;
}

// Whether the security string grants the caller access: its "allow" entries
// name the groups (SY system, BA administrators, BU users, AU authenticated
// users, WD everyone). No string: everybody may open the device.
bool admits(const std::string &sddl, plat_caller who)
{
    if (sddl.empty())
        return true;
    // Rows are indexed by the plat_caller value, so their order must follow that enumeration. The
    // null entries pad the shorter rows and are skipped below.
    static const char *const groups[3][4] = {{"SY", "AU", "WD", nullptr},
                                             {"BA", "BU", "AU", "WD"},
                                             {"BU", "AU", "WD", nullptr}};
    size_t pos = 0;
    // For "(A;;GA;;;SY)" the text between the parentheses is "A;;GA;;;SY" and what follows its
    // last semicolon is "SY". The rights field is not looked at: an entry naming one of the
    // caller's groups admits it whatever the rights. An entry without a closing parenthesis ends
    // the search with a refusal.
    while ((pos = sddl.find("(A;", pos)) != std::string::npos) {
        const size_t end = sddl.find(')', pos);
        if (end == std::string::npos)
            return false;
        const std::string ace = sddl.substr(pos + 1, end - pos - 1);
        const size_t last = ace.rfind(';');
        const std::string sid = last == std::string::npos ? "" : ace.substr(last + 1);
        for (const char *g : groups[who])
            if (g && sid == g)
                return true;
        pos = end;
    }
    return false;
}

// Sits on the stack of send_user, which must not return before on_done has finished with it.
struct sync_wait {
    std::mutex m;
    plat_cond cv;
    bool done = false;
};

// Notifies with the mutex still held: the waiter has to retake it before it can return and destroy
// the record. The status returned says that the sender keeps the IRP, which it still reads and
// then frees.
NTSTATUS on_done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto *w = static_cast<sync_wait *>(context);
    std::lock_guard<std::mutex> g(w->m);
    w->done = true;
    plat_cond_notify_all(&w->cv);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request of the user-space caller and waits for its completion.
NTSTATUS send_user(plat_dev_handle *h, PIRP irp)
{
    sync_wait w;
    irp->Next.FileObject = h->file;
    irp->Next.CompletionRoutine = on_done;
    irp->Next.Context = &w;
    irp->RequestorMode = UserMode;
    // The wait below follows whatever the answer is, so a device must complete each request, also
    // one it refuses at once. The final status is taken from the IRP; a differing immediate answer
    // is only reported on stderr.
    NTSTATUS st = IoCallDriver(h->device, irp);
    {
        // A request never completed is a hang the clock reports.
        std::unique_lock<std::mutex> lk(w.m);
        plat_cond_wait(&w.cv, lk, [&] { return w.done; }, "a user-space request to a device");
    }
    if (st != STATUS_PENDING && st != irp->IoStatus.Status)
        std::fprintf(stderr, "platform: a device answered 0x%08X but completed with 0x%08X\n",
                     static_cast<unsigned>(st), static_cast<unsigned>(irp->IoStatus.Status));
    return irp->IoStatus.Status;
}

// Only the interfaces are dropped. Devices, notification entries and file objects stay across a
// reset.
void reset_io()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_interfaces.clear();
}

// The constructor of the global object registers reset_io during static initialisation.
struct reset_hook {
    reset_hook() { plat_on_reset(reset_io); }
} g_reset_hook;
} // namespace

namespace plat {
// Picks the dispatch routine by major function. A number beyond the table or an empty slot is
// completed here as an invalid request, so that a sender waiting for completion still wakes.
NTSTATUS io_call_device(PDEVICE_OBJECT device, PIRP irp)
{
    auto *table = static_cast<PDRIVER_DISPATCH *>(device->MajorFunction);
    const UCHAR major = irp->Next.MajorFunction;
    PDRIVER_DISPATCH fn = major <= IRP_MJ_MAXIMUM_FUNCTION ? table[major] : nullptr;
    if (!fn) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return fn(device, irp);
}
} // namespace plat

IO_STACK_LOCATION *IoGetCurrentIrpStackLocation(PIRP irp) { return &irp->Next; }

// Runs the completion routine directly on the completing thread, with a null device object. Its
// return value is not used, and the IRP is not freed here; that is left to the sender. The routine
// may let the sender free the IRP, so nothing may touch it afterwards.
void IoCompleteRequest(PIRP irp, CHAR)
{
    if (PIO_COMPLETION_ROUTINE r = irp->Next.CompletionRoutine)
        r(nullptr, irp, irp->Next.Context);
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ULONG, PFILE_OBJECT *fileObject,
                                  PDEVICE_OBJECT *deviceObject)
{
    const std::string n = narrow(name);
    std::lock_guard<std::mutex> g(g_lock);
    PDEVICE_OBJECT dev = nullptr;
    if (device_rec *d = find_locked(n))
        dev = d->device;
    // A device found by name or link wins; otherwise the first interface with the link is taken,
    // compared without regard to case.
    for (const interface_rec &i : g_interfaces)
        if (!dev && lower(i.link) == lower(n))
            dev = i.device;
    if (!dev)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Each successful call adds a new file object, even for the same device.
    FILE_OBJECT &f = g_files.emplace_back();
    f.Header.Type = 0x85;
    f.DeviceObject = dev;
    *fileObject = &f;
    *deviceObject = dev;
    return STATUS_SUCCESS;
}

NTSTATUS ProbeForRead(const void *address, SIZE_T length, ULONG)
{
    if (length == 0)
        return STATUS_SUCCESS;
    const auto *p = static_cast<const UCHAR *>(address);
    // The block must lie within one range. The offset is compared with what is left after length,
    // which cannot wrap as adding the two could: in a 16-byte range a block of 8 may start at
    // offset 8 but not at 9. The test length <= r.n comes first so that the subtraction stays
    // non-negative.
    for (const user_range &r : t_ranges)
        if (p && p >= r.p && length <= r.n && p - r.p <= static_cast<ptrdiff_t>(r.n - length))
            return STATUS_SUCCESS;
    return STATUS_ACCESS_VIOLATION;
}

NTSTATUS ProbeForWrite(void *address, SIZE_T length, ULONG alignment)
{
    // A range records no direction, so reads and writes are judged alike.
    return ProbeForRead(address, length, alignment);
}

// ---- Control devices --------------------------------------------------------------------------------
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE, NDIS_DEVICE_OBJECT_ATTRIBUTES *a, PDEVICE_OBJECT *deviceObject,
                                 NDIS_HANDLE *deviceHandle)
{
    *deviceObject = nullptr;
    *deviceHandle = nullptr;
    // The outputs are cleared before the first check, so every failure leaves both handles null.
    if (!a || !a->DeviceName || !a->MajorFunctions)
        return NDIS_STATUS_INVALID_DATA;
    if (plat_fail_check("register_device"))
        return NDIS_STATUS_RESOURCES;
    std::lock_guard<std::mutex> g(g_lock);
    const std::string name = lower(narrow(a->DeviceName));
    if (find_locked(name))
        return STATUS_OBJECT_NAME_COLLISION;
    device_rec &d = g_devices.emplace_back();
    d.device = new DEVICE_OBJECT{};
    d.name = name;
    d.link = a->SymbolicName ? user_name(narrow(a->SymbolicName)) : "";
    d.sddl = a->DefaultSDDLString ? a->DefaultSDDLString : "";
    d.extension.assign(a->ExtensionSize, 0);
    d.ndis = true;
    d.device->StackSize = 1;
    // Taken only after the vector has its final size; an extension of size zero gives a null
    // pointer.
    d.device->DeviceExtension = d.extension.empty() ? nullptr : d.extension.data();
    // The table is copied, so the caller's array need not outlive this call, but it must hold
    // IRP_MJ_MAXIMUM_FUNCTION + 1 entries. plat_io_delete_device frees the copy.
    auto *table = new PDRIVER_DISPATCH[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::memcpy(table, a->MajorFunctions, sizeof(PDRIVER_DISPATCH) * (IRP_MJ_MAXIMUM_FUNCTION + 1));
    d.device->MajorFunction = table;
    *deviceObject = d.device;
    *deviceHandle = d.device;
    return NDIS_STATUS_SUCCESS;
}

// The handle given out is the device object itself, which is why the cast is enough.
void NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle) { plat_io_delete_device(static_cast<PDEVICE_OBJECT>(deviceHandle)); }

PVOID NdisGetDeviceReservedExtension(PDEVICE_OBJECT deviceObject)
{
    return deviceObject ? deviceObject->DeviceExtension : nullptr;
}

// ---- Plug and Play ---------------------------------------------------------------------------------
namespace {
// Calls one entry's callback with the entry marked running; g_lock is
// released around the call.
void call_entry(std::unique_lock<std::mutex> &lk, notify_rec &n, PVOID notification)
{
    // Counted before the lock is let go, so an unregistration on another thread sees the call and
    // waits, which keeps the entry alive until the lock is retaken. The decrement and the
    // notification happen under the lock again, so that waiter cannot miss them.
    ++n.running;
    lk.unlock();
    t_running.push_back(&n);
    n.callback(notification, n.context);
    t_running.pop_back();
    lk.lock();
    --n.running;
    plat_cond_notify_all(&g_cv);
}

void tell_interface(std::unique_lock<std::mutex> &lk, notify_rec &n, const GUID &event, const GUID &cls,
                    const std::string &link)
{
    // The string, its descriptor and the note live only for this call; a callback that wants the
    // link later must copy it. Lengths are in bytes and count no terminator: a link of 5
    // characters gives 10.
    std::u16string w(link.begin(), link.end());
    UNICODE_STRING u{};
    u.Buffer = w.data();
    u.Length = static_cast<USHORT>(w.size() * 2);
    u.MaximumLength = u.Length;
    DEVICE_INTERFACE_CHANGE_NOTIFICATION note{1, sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION), event, cls, &u};
    call_entry(lk, n, &note);
}

// Gathers ids instead of pointers, because the caller releases g_lock between callbacks and
// entries may be erased meanwhile. Entries added after this snapshot are not part of the round.
template <class F> std::vector<unsigned long> ids_locked(F match)
{
    std::vector<unsigned long> ids;
    for (const notify_rec &n : g_notifies)
        if (match(n))
            ids.push_back(n.id);
    return ids;
}

notify_rec *by_id_locked(unsigned long id)
{
    for (notify_rec &n : g_notifies)
        if (n.id == id)
            return &n;
    return nullptr;
}

// Tells the entries of a class that exist now; g_lock is released around
// each callback, so entries are looked up again each time.
void tell_class_locked(std::unique_lock<std::mutex> &lk, const GUID &event, const GUID &cls, const std::string &link)
{
    for (unsigned long id : ids_locked([&](const notify_rec &n) {
             return n.category == EventCategoryDeviceInterfaceChange && IsEqualGUID(n.cls, cls);
         })) {
        // An earlier callback of this round may have unregistered the entry: it is then either no
        // longer listed or marked gone.
        notify_rec *n = by_id_locked(id);
        if (n && !n->gone)
            tell_interface(lk, *n, event, cls, link);
    }
}
} // namespace

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, ULONG flags, PVOID data,
                                        PDRIVER_OBJECT, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback, PVOID context,
                                        PVOID *notificationEntry)
{
    *notificationEntry = nullptr;
    if (!callback || !data)
        return STATUS_INVALID_PARAMETER;
    if (plat_fail_check("pnp_notify"))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::unique_lock<std::mutex> lk(g_lock);
    notify_rec &n = g_notifies.emplace_back();
    n.id = g_next_notify_id++;
    n.category = category;
    n.callback = callback;
    n.context = context;
    // What data points to depends on the category: a class GUID, which is copied, or a file
    // object, whose pointer is kept along with its device.
    if (category == EventCategoryDeviceInterfaceChange) {
        n.cls = *static_cast<const GUID *>(data);
    } else if (category == EventCategoryTargetDeviceChange) {
        n.file = static_cast<PFILE_OBJECT>(data);
        n.target = n.file->DeviceObject;
    } else {
        // The lock has been held since the entry was added, so the last element is still this one
        // and no other thread has seen it.
        g_notifies.pop_back();
        return STATUS_INVALID_PARAMETER;
    }
    *notificationEntry = &n;
    // The entry handle is already stored, so a callback run from here can use it to unregister
    // itself.
    if (category == EventCategoryDeviceInterfaceChange &&
        (flags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES)) {
        // Works on a copy, since g_lock is released during each callback and the list may change.
        // The gone test ends the round for an entry that its own callback unregistered.
        std::vector<interface_rec> now(g_interfaces.begin(), g_interfaces.end());
        for (const interface_rec &i : now)
            if (IsEqualGUID(i.cls, n.cls) && !n.gone)
                tell_interface(lk, n, GUID_DEVICE_INTERFACE_ARRIVAL, i.cls, i.link);
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notificationEntry)
{
    auto *n = static_cast<notify_rec *>(notificationEntry);
    if (!n)
        return STATUS_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lk(g_lock);
    // Marked before waiting, so that no new round calls the entry while the current calls run out.
    n->gone = true;
    // A callback may take its own entry away; it does not wait for itself.
    const int own = static_cast<int>(std::count(t_running.begin(), t_running.end(), n));
    // Calls on this thread's own stack cannot end before this returns, so they are allowed for.
    // With one call here and one on another thread, running is 2 and own is 1: the wait ends when
    // the other call is done.
    plat_cond_wait(&g_cv, lk, [&] { return n->running <= own; }, "a Plug and Play callback to end");
    // From within its own callback the entry must stay listed, because call_entry still decrements
    // its count on return. It is left marked gone, and a later plat_io_target_event sweeps it out.
    if (own == 0)
        g_notifies.remove_if([&](const notify_rec &r) { return &r == n; });
    return STATUS_SUCCESS;
}

// ---- Stand-in devices ---------------------------------------------------------------------------------
PDEVICE_OBJECT plat_io_create_device(const std::string &name, PDRIVER_DISPATCH *dispatch, PVOID extension)
{
    std::lock_guard<std::mutex> g(g_lock);
    // A name already taken, as a device name or as a link, gives null.
    if (find_locked(name))
        return nullptr;
    // No security string is set, so admits lets every caller open such a device, and it is not
    // counted among the NDIS control devices. The extension stays the caller's; only its pointer
    // is kept.
    device_rec &d = g_devices.emplace_back();
    d.device = new DEVICE_OBJECT{};
    d.name = lower(name);
    d.device->StackSize = 1;
    d.device->DeviceExtension = extension;
    auto *table = new PDRIVER_DISPATCH[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::memcpy(table, dispatch, sizeof(PDRIVER_DISPATCH) * (IRP_MJ_MAXIMUM_FUNCTION + 1));
    d.device->MajorFunction = table;
    return d.device;
}

void plat_io_delete_device(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> g(g_lock);
    // The pointer is compared before it is followed, so null or an unlisted device does nothing.
    // Erasing the record also frees an extension it holds.
    for (auto it = g_devices.begin(); it != g_devices.end(); ++it)
        if (it->device == device) {
            delete[] static_cast<PDRIVER_DISPATCH *>(device->MajorFunction);
            delete device;
            g_devices.erase(it);
            return;
        }
}

void plat_io_interface_arrival(const GUID &cls, const std::string &link, PDEVICE_OBJECT device)
{
    std::unique_lock<std::mutex> lk(g_lock);
    // Recording the interface and picking the listeners happen under one hold of the lock. An
    // entry registered earlier hears of it from this round, one registered later finds it among
    // the existing interfaces, so none is told twice or missed.
    g_interfaces.push_back({cls, link, device});
    tell_class_locked(lk, GUID_DEVICE_INTERFACE_ARRIVAL, cls, link);
}

void plat_io_interface_removal(const GUID &cls, const std::string &link)
{
    std::unique_lock<std::mutex> lk(g_lock);
    // Dropped before the callbacks run, so a lookup made from one of them no longer finds this
    // interface.
    g_interfaces.remove_if([&](const interface_rec &i) { return IsEqualGUID(i.cls, cls) && i.link == link; });
    tell_class_locked(lk, GUID_DEVICE_INTERFACE_REMOVAL, cls, link);
}

void plat_io_target_event(PDEVICE_OBJECT device, const GUID &event)
{
    std::unique_lock<std::mutex> lk(g_lock);
    // Entries registered by a callback of this event do not hear it; one
    // that goes away meanwhile is not looked at again.
    for (unsigned long id : ids_locked([&](const notify_rec &n) {
             return n.category == EventCategoryTargetDeviceChange && n.target == device;
         })) {
        notify_rec *n = by_id_locked(id);
        if (!n || n->gone)
            continue;
        // Each listener gets the file object it registered with, not one shared by the event.
        TARGET_DEVICE_REMOVAL_NOTIFICATION note{1, sizeof(TARGET_DEVICE_REMOVAL_NOTIFICATION), event, n->file};
        call_entry(lk, *n, &note);
    }
    // Sweeps out entries unregistered from inside their own callback. One with a call still
    // running is kept for a later sweep.
    g_notifies.remove_if([](const notify_rec &r) { return r.gone && r.running == 0; });
}

int plat_io_notifications()
{
    std::lock_guard<std::mutex> g(g_lock);
    int n = 0;
    // Entries marked gone but not yet swept are left out.
    for (const notify_rec &r : g_notifies)
        n += !r.gone;
    return n;
}

// ---- The user-space caller ---------------------------------------------------------------------------
NTSTATUS plat_dev_open(const std::string &name, plat_caller who, plat_dev_handle **handle)
{
    *handle = nullptr;
    PDEVICE_OBJECT dev;
    FILE_OBJECT *file;
    {
        // The scope ends before the create request is sent, because the device's create routine
        // may itself need g_lock.
        std::lock_guard<std::mutex> g(g_lock);
        device_rec *d = find_locked(name);
        if (!d)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (!admits(d->sddl, who))
            return STATUS_ACCESS_DENIED;
        dev = d->device;
        file = &g_files.emplace_back();
        file->Header.Type = 0x85;
        file->DeviceObject = dev;
    }
    auto *h = new plat_dev_handle{file, dev};
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->Next.MajorFunction = IRP_MJ_CREATE;
    NTSTATUS st = send_user(h, irp);
    IoFreeIrp(irp);
    // Anything but STATUS_SUCCESS counts as a refusal: the handle is freed and the caller's
    // pointer stays null. The file object remains in g_files.
    if (st != STATUS_SUCCESS) {
        delete h;
        return st;
    }
    *handle = h;
    return STATUS_SUCCESS;
}

void plat_dev_close(plat_dev_handle *h)
{
    if (!h)
        return;
    // Cleanup is completed before close is sent. Their statuses are ignored, and the handle is
    // freed in either case.
    for (UCHAR major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
        PIRP irp = IoAllocateIrp(1, FALSE);
        irp->Next.MajorFunction = major;
        send_user(h, irp);
        IoFreeIrp(irp);
    }
    delete h;
}

NTSTATUS plat_dev_ioctl(plat_dev_handle *h, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                        ULONG_PTR *information)
{
    if (information)
        *information = 0;
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->Next.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    irp->Next.IoControlCode = code;
    irp->Next.InputBufferLength = inLength;
    irp->Next.OutputBufferLength = outLength;
    std::vector<UCHAR> system;
    // With METHOD_NEITHER the device gets the caller's own pointers, and their ranges are entered
    // so that probes of them succeed during the request.
    const bool neither = IoMethodOfCode(code) == METHOD_NEITHER;
    if (neither) {
        irp->Next.Type3InputBuffer = const_cast<void *>(in);
        irp->UserBuffer = out;
        if (in)
            t_ranges.push_back({static_cast<const UCHAR *>(in), inLength});
        if (out)
            t_ranges.push_back({static_cast<const UCHAR *>(out), outLength});
    } else {
        // Only buffered codes are used with this stand-in's devices.
        system.assign(std::max(inLength, outLength), 0xCD);
        if (in && inLength)
            std::memcpy(system.data(), in, inLength);
        irp->SystemBuffer = system.empty() ? nullptr : system.data();
    }
    NTSTATUS st = send_user(h, irp);
    // From here on, probes of these buffers on this thread fail again.
    t_ranges.clear();
    ULONG_PTR info = irp->IoStatus.Information;
    // Output is copied back only for a status that is not negative. The count is cut to outLength
    // first, so the copy cannot run past the caller's buffer; without a copy the count is passed
    // on as the device reported it.
    if (!neither && out && info && (st >= 0)) {
        if (info > outLength) {
            std::fprintf(stderr, "platform: a device reported %lu bytes for an output of %lu\n",
                         static_cast<unsigned long>(info), static_cast<unsigned long>(outLength));
            info = outLength;
        }
        std::memcpy(out, system.data(), info);
    }
    if (information)
        *information = info;
    IoFreeIrp(irp);
    return st;
}

namespace {
// Shared by read and write. The caller's buffer travels in UserBuffer and its length in
// OutputBufferLength for both, with no intermediate copy: a read puts its data straight into the
// caller's memory. The byte count is handed back as reported, also on failure.
NTSTATUS rw(plat_dev_handle *h, UCHAR major, const void *data, ULONG length, ULONG_PTR *information)
{
    if (information)
        *information = 0;
    PIRP irp = IoAllocateIrp(1, FALSE);
    irp->Next.MajorFunction = major;
    irp->Next.OutputBufferLength = length;
    irp->UserBuffer = const_cast<void *>(data);
    if (data)
        t_ranges.push_back({static_cast<const UCHAR *>(data), length});
    NTSTATUS st = send_user(h, irp);
    t_ranges.clear();
    if (information)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return st;
}
} // namespace

NTSTATUS plat_dev_write(plat_dev_handle *h, const void *data, ULONG length, ULONG_PTR *information)
{
    return rw(h, IRP_MJ_WRITE, data, length, information);
}

NTSTATUS plat_dev_read(plat_dev_handle *h, void *data, ULONG length, ULONG_PTR *information)
{
    return rw(h, IRP_MJ_READ, data, length, information);
}

bool plat_dev_exists(const std::string &name)
{
    std::lock_guard<std::mutex> g(g_lock);
    return find_locked(name) != nullptr;
}

// Devices made by plat_io_create_device are not counted.
int plat_ndis_control_devices()
{
    std::lock_guard<std::mutex> g(g_lock);
    return static_cast<int>(std::count_if(g_devices.begin(), g_devices.end(), [](const device_rec &d) { return d.ndis; }));
}

// An empty result means either an unknown device or one registered without a security string.
std::string plat_dev_sddl(const std::string &name)
{
    std::lock_guard<std::mutex> g(g_lock);
    device_rec *d = find_locked(name);
    return d ? d->sddl : "";
}
