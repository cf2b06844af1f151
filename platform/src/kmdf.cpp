// Framework driver and device objects with typed context areas.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include "platform/control.h"
#include "platform/kmdf.h"
#include "internal.h"

// Creates driver and device objects, each with an optional context area that is looked up by its
// type record. One driver object exists at a time; g_driver and g_globals.Driver both point to it
// and change together under g_wdf_lock. Devices belong to the caller, who ends them with
// WdfObjectDelete, whereas the driver goes through WdfDriverMiniportUnload or wdf_reset. Call
// counts and the last driver configuration gather in g_state, which plat_wdf_state_get copies out.
struct WDF_OBJECT {
    const WDF_OBJECT_CONTEXT_TYPE_INFO *type;
    void *context;
    bool is_driver;
};

namespace {
std::mutex g_wdf_lock;
WDF_DRIVER_GLOBALS g_globals;
plat_wdf_state g_state;
WDF_OBJECT *g_driver = nullptr;

WDF_OBJECT *new_object(const WDF_OBJECT_ATTRIBUTES *attributes)
{
    WDF_OBJECT *o = new WDF_OBJECT{nullptr, nullptr, false};
    if (attributes && attributes->ContextTypeInfo) {
        // A nonzero override replaces the declared size: a 16-byte type with an override of 64
        // gets 64 bytes. A size of zero is raised to one byte below.
        size_t size = attributes->ContextSizeOverride ? attributes->ContextSizeOverride
                                                      : attributes->ContextTypeInfo->ContextSize;
        o->type = attributes->ContextTypeInfo;
        o->context = std::calloc(1, size ? size : 1); // framework contexts start zeroed
    }
    return o;
}

void delete_object(WDF_OBJECT *o)
{
    std::free(o->context);
    delete o;
}
} // namespace

WDF_DRIVER_GLOBALS *WdfDriverGlobals = &g_globals;

void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES *attributes)
{
    std::memset(attributes, 0, sizeof *attributes);
    attributes->Size = sizeof *attributes;
}

void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG *config, PFN_WDF_DRIVER_DEVICE_ADD deviceAdd)
{
    std::memset(config, 0, sizeof *config);
    config->Size = sizeof *config;
    config->EvtDriverDeviceAdd = deviceAdd;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT, PUNICODE_STRING, WDF_OBJECT_ATTRIBUTES *attributes,
                         WDF_DRIVER_CONFIG *config, WDFDRIVER *driver)
{
    std::lock_guard<std::mutex> g(g_wdf_lock);
    // Counted before the checks, so refused calls show up as well.
    ++g_state.driver_create_calls;
    if (plat_fail_check("wdf_driver"))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (g_driver)
        return STATUS_UNSUCCESSFUL; // one driver object per image
    g_driver = new_object(attributes);
    g_driver->is_driver = true;
    if (config)
        g_state.last_config = *config;
    g_state.driver_exists = true;
    g_globals.Driver = g_driver;
    if (driver)
        *driver = g_driver;
    return STATUS_SUCCESS;
}

void WdfDriverMiniportUnload(WDFDRIVER driver)
{
    std::lock_guard<std::mutex> g(g_wdf_lock);
    ++g_state.miniport_unload_calls;
    // A handle other than the current driver is counted but frees nothing.
    if (driver && driver == g_driver) {
        delete_object(g_driver);
        g_driver = nullptr;
        g_globals.Driver = nullptr;
        g_state.driver_exists = false;
    }
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, WDF_OBJECT_ATTRIBUTES *attributes,
                                 PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT, WDFDEVICE *device)
{
    if (!driver || plat_fail_check("wdf_device"))
        return STATUS_INSUFFICIENT_RESOURCES;
    *device = new_object(attributes);
    return STATUS_SUCCESS;
}

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO *typeInfo)
{
    // Type records are matched by address, so two records with equal contents are still different
    // types.
    if (!object || object->type != typeInfo)
        return nullptr;
    return object->context;
}

void WdfObjectDelete(WDFOBJECT object)
{
    if (!object)
        return;
    // Deleting the driver here would leave g_driver and g_globals.Driver dangling, so the process
    // stops instead.
    if (object->is_driver) {
        std::fprintf(stderr, "platform: the driver object is not deleted with WdfObjectDelete\n");
        std::abort();
    }
    delete_object(object);
}

plat_wdf_state plat_wdf_state_get()
{
    std::lock_guard<std::mutex> g(g_wdf_lock);
    return g_state;
}

namespace plat {
void wdf_reset()
{
    std::lock_guard<std::mutex> g(g_wdf_lock);
    // Frees a driver that was not unloaded, so that the next WdfDriverCreate is not refused.
    if (g_driver) {
        delete_object(g_driver);
        g_driver = nullptr;
        g_globals.Driver = nullptr;
    }
    g_state = plat_wdf_state{};
}
} // namespace plat
