// A stand-in Bluetooth stack driver: one named device that takes AMP
// clients through internal device-control requests, and the Plug and Play
// events of its device interface.
#include "platform/bt_stack.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include "platform/control.h"
#include "platform/control_io.h"

namespace {
// Client requests enter through internal_control, which counts and checks them and keeps the
// forwarded packets; the plat_bt_stack functions let a host start or remove the device, force
// failures, call the client back and read what arrived. Both sides share one state behind g_lock.
// Callbacks and Plug and Play notices go out with the lock released, since a client may answer
// them with a request that takes it again. A client must register first, because its handle is
// checked on each forward.
constexpr ULONG FIRST_HANDLE = 0x5A170001;

struct stack_state {
    PDEVICE_OBJECT device = nullptr;
    std::string link;
    GUID cls{};
    bool fail_register = false;
    bool fail_forwards = false;
    bool registered = false;
    ULONG handle = 0;
    ULONG next_handle = FIRST_HANDLE;
    // Meaningful only while registered is true: a refused request may leave its bytes here, and
    // deregistering does not clear them.
    BT_STACK_REGISTRATION reg{};
    std::vector<plat_bt_stack_forward> forwards;
    std::vector<std::pair<ULONG, int>> counts;
    ULONG awaited = 0; // the code a host waits to be forwarded (0: none)
};

std::mutex g_lock;
stack_state &g = *new stack_state;
// Set as an awaited forward arrives, once the lock is free (made at its
// first use: the dispatcher's own state may not exist yet while statics
// are made).
KEVENT *forwarded()
{
    static KEVENT *e = [] {
        auto *k = new KEVENT;
        KeInitializeEvent(k, SynchronizationEvent, FALSE);
        return k;
    }();
    return e;
}
void count_locked(ULONG code)
{
    for (auto &c : g.counts)
        if (c.first == code) {
            ++c.second;
            return;
        }
    g.counts.push_back({code, 1});
}

NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS internal_control(PDEVICE_OBJECT, PIRP irp)
{
    IO_STACK_LOCATION *sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sp->IoControlCode;
    const ULONG in = sp->InputBufferLength;
    auto *buf = static_cast<UCHAR *>(irp->SystemBuffer);
    std::unique_lock<std::mutex> lk(g_lock);
    // Counted before any check, so refused and unknown requests show up in plat_bt_stack_requests
    // too.
    count_locked(code);
    switch (code) {
    case BT_STACK_IOCTL_REGISTER: {
        if (!buf || in < sizeof(BT_STACK_REGISTRATION) || sp->OutputBufferLength < 4)
            return finish(irp, STATUS_INVALID_PARAMETER, 0);
        if (g.fail_register || g.registered)
            return finish(irp, STATUS_UNSUCCESSFUL, 0);
        std::memcpy(&g.reg, buf, sizeof g.reg);
        if (g.reg.Version != 1 || g.reg.Kind != 10 || std::memcmp(g.reg.Name, "BTW11P", 6) != 0)
            return finish(irp, STATUS_INVALID_PARAMETER, 0);
        g.registered = true;
        // Handles go up by one until a reset: a client that deregisters and registers again gets
        // 0x5A170002 after 0x5A170001, so its old handle is refused.
        g.handle = g.next_handle++;
        // The reply shares the buffer with the input and overwrites its start, so the registration
        // has to be copied out first.
        std::memcpy(buf, &g.handle, 4);
        return finish(irp, STATUS_SUCCESS, 4);
    }
    case BT_STACK_IOCTL_FORWARD_ACL:
    case BT_STACK_IOCTL_FORWARD_EVENT: {
        if (!buf || in < 4)
            return finish(irp, STATUS_INVALID_PARAMETER, 0);
        ULONG h;
        std::memcpy(&h, buf, 4);
        if (!g.registered || h != g.handle)
            return finish(irp, STATUS_INVALID_HANDLE, 0);
        if (g.fail_forwards)
            return finish(irp, STATUS_UNSUCCESSFUL, 0);
        // Keeps the whole input, handle included: a 10-byte request is stored as 10 bytes, with
        // its payload from offset 4.
        g.forwards.push_back({code, std::vector<UCHAR>(buf, buf + in)});
        const bool awaited = g.awaited == code;
        // A woken waiter needs g_lock to look at the forwards, so awaited is read under the lock
        // and the event set after its release.
        lk.unlock();
        if (awaited)
            KeSetEvent(forwarded(), 0, FALSE);
        return finish(irp, STATUS_SUCCESS, 0);
    }
    case BT_STACK_IOCTL_DEREGISTER: {
        ULONG h = 0;
        if (buf && in >= 4)
            std::memcpy(&h, buf, 4);
        if (!g.registered || h != g.handle)
            return finish(irp, STATUS_INVALID_HANDLE, 0);
        g.registered = false;
        g.handle = 0;
        return finish(irp, STATUS_SUCCESS, 0);
    }
    default: return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void reset_stack()
{
    PDEVICE_OBJECT dev;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        dev = g.device;
        // Also drops the counts, forced failures and handle sequence; the device pointer is saved
        // first because this clears it.
        g = stack_state{};
    }
    if (dev)
        plat_io_delete_device(dev);
}

struct reset_hook {
    reset_hook() { plat_on_reset(reset_stack); }
} g_reset_hook;

std::string guid_text(const GUID &c)
{
    char s[64];
    std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(c.Data1),
                  c.Data2, c.Data3, c.Data4[0], c.Data4[1], c.Data4[2], c.Data4[3], c.Data4[4], c.Data4[5], c.Data4[6],
                  c.Data4[7]);
    return s;
}
} // namespace

bool plat_bt_stack_start(const std::string &deviceName, const GUID &interfaceClass)
{
    PDRIVER_DISPATCH table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    table[IRP_MJ_INTERNAL_DEVICE_CONTROL] = internal_control;
    PDEVICE_OBJECT dev = plat_io_create_device(deviceName, table, nullptr);
    if (!dev)
        return false;
    std::string link;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g.device = dev;
        g.cls = interfaceClass;
        g.link = "\\??\\BTSTACK#AMP#0#" + guid_text(interfaceClass);
        link = g.link;
    }
    // Announced last and without the lock: a client may register from within the notice, and
    // internal_control takes g_lock.
    plat_io_interface_arrival(interfaceClass, link, dev);
    return true;
}

void plat_bt_stack_query_remove()
{
    PDEVICE_OBJECT dev;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        dev = g.device;
    }
    if (dev)
        plat_io_target_event(dev, GUID_TARGET_DEVICE_QUERY_REMOVE);
}

void plat_bt_stack_cancel_remove()
{
    PDEVICE_OBJECT dev;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        dev = g.device;
    }
    if (dev)
        plat_io_target_event(dev, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
}

void plat_bt_stack_remove()
{
    PDEVICE_OBJECT dev;
    GUID cls;
    std::string link;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        dev = g.device;
        cls = g.cls;
        link = g.link;
    }
    if (!dev)
        return;
    // The client hears the query, then the completion, then the loss of the interface. The state
    // stays in place meanwhile, so it can still deregister while it handles them.
    plat_io_target_event(dev, GUID_TARGET_DEVICE_QUERY_REMOVE);
    plat_io_target_event(dev, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
    plat_io_interface_removal(cls, link);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // Clearing the pointer keeps a later reset or removal from deleting the device again; a
        // client that did not deregister loses its registration here.
        g.device = nullptr;
        g.registered = false;
        g.handle = 0;
    }
    plat_io_delete_device(dev);
}

void plat_bt_stack_fail_register(bool on)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g.fail_register = on;
}

void plat_bt_stack_fail_forwards(bool on)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g.fail_forwards = on;
}

bool plat_bt_stack_registered()
{
    std::lock_guard<std::mutex> lk(g_lock);
    return g.registered;
}

ULONG plat_bt_stack_client_handle()
{
    std::lock_guard<std::mutex> lk(g_lock);
    return g.handle;
}

int plat_bt_stack_requests(ULONG code)
{
    std::lock_guard<std::mutex> lk(g_lock);
    for (auto &c : g.counts)
        if (c.first == code)
            return c.second;
    return 0;
}

// Runs the client's command callback on the caller's thread and returns its answer; 0xFF also
// stands for no client or no callback. The registration is copied so that the callback runs
// unlocked and can forward an event at once.
UCHAR plat_bt_stack_command(const std::vector<UCHAR> &command)
{
    BT_STACK_REGISTRATION reg;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (!g.registered || !g.reg.OnCommand)
            return 0xFF;
        reg = g.reg;
    }
    return reg.OnCommand(reg.Context, command.data(), static_cast<ULONG>(command.size()));
}

NTSTATUS plat_bt_stack_data(const std::vector<UCHAR> &packet)
{
    BT_STACK_REGISTRATION reg;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        if (!g.registered || !g.reg.OnData)
            return STATUS_DEVICE_NOT_CONNECTED;
        reg = g.reg;
    }
    // The host's buffer is gone once the call returns.
    std::vector<UCHAR> copy = packet;
    NTSTATUS st = reg.OnData(reg.Context, copy.data(), static_cast<ULONG>(copy.size()));
    // Overwrites the copy so that a client which kept the pointer instead of the bytes does not go
    // on seeing the packet; the caller's vector is untouched.
    std::fill(copy.begin(), copy.end(), 0xEE);
    return st;
}

std::vector<plat_bt_stack_forward> plat_bt_stack_forwards()
{
    std::lock_guard<std::mutex> lk(g_lock);
    return g.forwards;
}

std::vector<plat_bt_stack_forward> plat_bt_stack_take_forwards()
{
    std::lock_guard<std::mutex> lk(g_lock);
    std::vector<plat_bt_stack_forward> out;
    // Swapping under the lock empties the list in one step, so a forward arriving meanwhile lands
    // in this batch or the next.
    out.swap(g.forwards);
    return out;
}

// Sleeps until a forward with this code is kept, and leaves it there; a limit of 0 still gets one
// look.
bool plat_bt_stack_wait_forward(ULONG code, ULONG limit_ms)
{
    const ULONGLONG until = plat_clock_now_us() + ULONGLONG(limit_ms) * 1000;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(g_lock);
            g.awaited = 0;
            for (const auto &f : g.forwards)
                if (f.code == code)
                    return true;
            // Set under the same lock as the look, so a forward arriving later sees it. If that
            // happens before the wait begins, the event stays set and the wait returns at once; a
            // leftover signal only costs another look.
            g.awaited = code;
        }
        const ULONGLONG now = plat_clock_now_us();
        if (now >= until) {
            std::lock_guard<std::mutex> lk(g_lock);
            g.awaited = 0;
            return false;
        }
        LARGE_INTEGER left;
        // Negative means relative, in 100-ns units: 5000 us left becomes -50000.
        left.QuadPart = -static_cast<LONGLONG>((until - now) * 10);
        KeWaitForSingleObject(forwarded(), Executive, KernelMode, FALSE, &left);
    }
}

bool plat_bt_stack_wait_forwards(ULONG code, size_t n, ULONG limit_ms)
{
    return plat_wait_until(
        [&] {
            std::lock_guard<std::mutex> lk(g_lock);
            size_t have = 0;
            // Forwards kept from before the call count too, unless they were taken.
            for (const auto &f : g.forwards)
                have += f.code == code;
            return have >= n;
        },
        limit_ms, "forwards to the stand-in Bluetooth stack");
}
