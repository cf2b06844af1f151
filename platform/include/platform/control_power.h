// Test and runner view of resets, removal requests, idle notification and
// the callback objects: every call the driver made, in order, and the USB
// bus's side of the idle request. The driver never includes this header.
#pragma once
#include <string>
#include <vector>
#include "platform/ndis_power.h"

// One line per call: "reset-complete 0x00000000", "remove-miniport",
// "idle-confirm 3", "idle-complete", "notify <object name> <argument 1>",
// "register <object name>", "unregister <object name>", "idle-irp",
// "idle-irp-cancel".
std::vector<std::string> plat_power_calls();
void plat_power_clear();

// How the bus answers an idle request: hold it (pending) until the test
// completes or NDIS cancels it, or complete it at once with status.
void plat_usb_idle_hold(bool hold, NTSTATUS immediateStatus = STATUS_SUCCESS);
// The held idle request: the bus calls its idle callback (the device may
// now suspend), or completes it with status.
bool plat_usb_idle_callback();
bool plat_usb_idle_complete(NTSTATUS status);
// Waits (as plat_wait_until does) until the bus holds an idle request; false
// when platform_ms of platform time pass first, or at a hang. 0: looks once.
bool plat_usb_idle_wait_held(int platform_ms = 120000);
