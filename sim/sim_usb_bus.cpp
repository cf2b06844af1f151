// The selective-suspend companion of the simulated bus.
#include "sim/sim_usb_bus.h"
#include <atomic>
#include <mutex>
#include "platform/ndis_power.h"
#include "sim/sim_usb_device.h"

// Plays the bus side of selective suspend over two named callback objects: requests arrive on one
// and answers go out on the other. Attaching registers a callback that counts a suspend or resume,
// moves the device if one is set, and then notifies the driver. While resumes are held they are
// only tallied, and each release carries out one of them. The lock guards the hold state and the
// device pointer, and is dropped before the device or the driver is called.
struct sim_usb_bus {
    PCALLBACK_OBJECT object = nullptr;
    PVOID registration = nullptr;
    std::mutex lock;
    bool hold = false;
    int held = 0;
    std::atomic<ULONG> suspends{0};
    std::atomic<ULONG> resumes{0};
    sim_usb_device *device = nullptr; // suspended and resumed with the requests
};

namespace {

// Creates the object when it does not exist yet, so either side may come first; the caller owns
// the reference returned and must dereference it.
PCALLBACK_OBJECT sim_usb_bus_open(const WCHAR *name)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &u, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    return NT_SUCCESS(ExCreateCallback(&object, &attributes, TRUE, TRUE)) ? object : nullptr;
}

void sim_usb_bus_move_device(sim_usb_bus *bus, ULONG_PTR value)
{
    sim_usb_device *dev;
    {
        std::lock_guard<std::mutex> g(bus->lock);
        dev = bus->device;
    }
    if (!dev)
        return;
    if (value == 1)
        sim_usb_suspend(dev);
    else
        sim_usb_resume(dev);
}

// Hands the request to the driver's suspend object: 1 suspend, 0 resume.
void sim_usb_bus_answer(ULONG_PTR value)
{
    PCALLBACK_OBJECT ss = sim_usb_bus_open(u"\\Callback\\WYNUSBSSCallbackObject");
    if (!ss)
        return;
    ExNotifyCallback(ss, reinterpret_cast<PVOID>(value), nullptr);
    ObDereferenceObject(ss);
}

void sim_usb_bus_request(PVOID context, PVOID argument1, PVOID)
{
    auto *bus = static_cast<sim_usb_bus *>(context);
    const auto value = reinterpret_cast<ULONG_PTR>(argument1);
    if (value == 0) {
        std::lock_guard<std::mutex> g(bus->lock);
        // Two resumes asked for while holding leave held at 2, and each needs its own release.
        if (bus->hold) {
            ++bus->held;
            return;
        }
    }
    if (value == 1)
        ++bus->suspends;
    else if (value == 0)
        ++bus->resumes;
    else
        return;
    // The device moves before the answer goes out, so a driver told of a resume can send at once
    // without meeting a suspended device.
    sim_usb_bus_move_device(bus, value);
    sim_usb_bus_answer(value);
}

} // namespace

sim_usb_bus *sim_usb_bus_attach()
{
    auto *bus = new sim_usb_bus;
    bus->object = sim_usb_bus_open(u"\\Callback\\WYNUSBBUSCallbackObject");
    if (bus->object)
        bus->registration = ExRegisterCallback(bus->object, sim_usb_bus_request, bus);
    if (!bus->registration) {
        if (bus->object)
            ObDereferenceObject(bus->object);
        delete bus;
        return nullptr;
    }
    return bus;
}

void sim_usb_bus_detach(sim_usb_bus *bus)
{
    if (!bus)
        return;
    // Unregistering comes first because the callback uses bus as its context.
    ExUnregisterCallback(bus->registration);
    ObDereferenceObject(bus->object);
    delete bus;
}

void sim_usb_bus_hold_resumes(sim_usb_bus *bus, bool hold)
{
    std::lock_guard<std::mutex> g(bus->lock);
    // Turning the hold off lets nothing go: resumes already held still wait for
    // sim_usb_bus_release_resume.
    bus->hold = hold;
}

bool sim_usb_bus_release_resume(sim_usb_bus *bus)
{
    {
        std::lock_guard<std::mutex> g(bus->lock);
        if (bus->held == 0)
            return false;
        --bus->held;
    }
    ++bus->resumes;
    sim_usb_bus_move_device(bus, 0);
    sim_usb_bus_answer(0);
    return true;
}

ULONG sim_usb_bus_suspends(sim_usb_bus *bus) { return bus->suspends.load(); }
ULONG sim_usb_bus_resumes(sim_usb_bus *bus) { return bus->resumes.load(); }

void sim_usb_bus_set_device(sim_usb_bus *bus, sim_usb_device *dev)
{
    std::lock_guard<std::mutex> g(bus->lock);
    bus->device = dev;
}
