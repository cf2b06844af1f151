// The companion bus component of selective suspend, as the simulated bus
// plays it: it listens on the bus callback object, where the driver asks
// for a suspend (1) or a resume (0), and answers through the driver's
// suspend callback object, as a bus that suspends and resumes the device
// at once. Resumes can be held back, to be let go later.
#pragma once
#include "platform/types.h"

struct sim_usb_bus;

// Registers on the bus callback object; null when it cannot.
sim_usb_bus *sim_usb_bus_attach();
// Unregisters; a held resume is dropped.
void sim_usb_bus_detach(sim_usb_bus *bus);
// On: a resume asked for is held (counted, not answered) until let go.
void sim_usb_bus_hold_resumes(sim_usb_bus *bus, bool hold);
// Answers a held resume; false when none is held.
bool sim_usb_bus_release_resume(sim_usb_bus *bus);
// Suspends and resumes answered so far.
ULONG sim_usb_bus_suspends(sim_usb_bus *bus);
ULONG sim_usb_bus_resumes(sim_usb_bus *bus);
// The device the bus suspends and resumes with the requests it answers
// (none by default: the requests are only answered).
struct sim_usb_device;
void sim_usb_bus_set_device(sim_usb_bus *bus, sim_usb_device *dev);
