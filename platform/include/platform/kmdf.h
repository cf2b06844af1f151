// The part of the kernel-mode driver framework that the driver uses: driver
// and device objects with typed contexts.
#pragma once
#include "platform/ke.h"

// Declares the calls that make a framework driver object and its device objects, with the records
// they take. WdfDriverCreate takes the config and attributes and gives a driver handle, which
// WdfDeviceMiniportCreate then needs to make a device. All three handle names are one pointer
// type, so the compiler does not notice a device passed where a driver is meant.
struct WDF_OBJECT;
typedef WDF_OBJECT *WDFOBJECT;
typedef WDF_OBJECT *WDFDRIVER;
typedef WDF_OBJECT *WDFDEVICE;

struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    const char *ContextName;
    size_t ContextSize;
};

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PVOID EvtCleanupCallback;
    PVOID EvtDestroyCallback;
    ULONG ExecutionLevel;
    ULONG SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    const WDF_OBJECT_CONTEXT_TYPE_INFO *ContextTypeInfo;
};
void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES *attributes);

typedef NTSTATUS (*PFN_WDF_DRIVER_DEVICE_ADD)(WDFDRIVER driver, PVOID deviceInit);
typedef void (*PFN_WDF_DRIVER_UNLOAD)(WDFDRIVER driver);

// The two flags are separate bits, so DriverInitFlags can carry both: 1 | 2 = 3.
constexpr ULONG WdfDriverInitNonPnpDriver = 1;
constexpr ULONG WdfDriverInitNoDispatchOverride = 2;

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG *config, PFN_WDF_DRIVER_DEVICE_ADD deviceAdd);

// Filled by the framework binding; the first word is the driver handle.
struct WDF_DRIVER_GLOBALS {
    WDFDRIVER Driver;
    ULONG DriverFlags;
    ULONG DriverTag;
    char DriverName[32];
};
extern WDF_DRIVER_GLOBALS *WdfDriverGlobals;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                         WDF_OBJECT_ATTRIBUTES *attributes, WDF_DRIVER_CONFIG *config,
                         WDFDRIVER *driver);
void WdfDriverMiniportUnload(WDFDRIVER driver);
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, WDF_OBJECT_ATTRIBUTES *attributes,
                                 PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT attachedDeviceObject,
                                 PDEVICE_OBJECT pdo, WDFDEVICE *device);
// platform/kmdf_usb.h overloads this name and WdfObjectDelete for WDFUSBOBJECT. The handles point
// to unrelated structs, so the argument's declared type alone picks the function.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO *typeInfo);
void WdfObjectDelete(WDFOBJECT object);
