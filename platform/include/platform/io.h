// I/O manager services of the platform stand-in: named device objects and
// the requests sent to them (create, close, read, write, device control,
// internal device control), the control devices NDIS registers for a
// miniport, device-interface and target-device notifications, and the
// probes of a caller's buffers.
#pragma once
#include "platform/ndis.h"
#include "platform/ndis_power.h"

constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntstatus(0xC0000010u);
constexpr NTSTATUS STATUS_ACCESS_DENIED = ntstatus(0xC0000022u);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = ntstatus(0xC0000005u);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = ntstatus(0xC0000033u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = ntstatus(0xC0000035u);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = ntstatus(0xC00002B6u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = ntstatus(0xC0000008u);

constexpr KPROCESSOR_MODE UserMode = static_cast<KPROCESSOR_MODE>(1);

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr CHAR IO_NO_INCREMENT = 0;
constexpr ULONG FILE_ALL_ACCESS = 0x1F01FF;
constexpr ULONG FILE_READ_DATA = 0x0001;

// Transfer type of a device-control code (its low two bits).
constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG IoMethodOfCode(ULONG code) { return code & 3; }

typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT device, PIRP irp);

struct FILE_OBJECT {
    DISPATCHER_HEADER Header; // read by ObDereferenceObject: a permanent record here
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
};
typedef FILE_OBJECT *PFILE_OBJECT;

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
inline bool IsEqualGUID(const GUID &a, const GUID &b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

IO_STACK_LOCATION *IoGetCurrentIrpStackLocation(PIRP irp);
// Completes a request its device took: runs the completion routine the
// sender set, if any.
void IoCompleteRequest(PIRP irp, CHAR priorityBoost);
inline void IoMarkIrpPending(PIRP irp) { irp->PendingReturned = TRUE; }

// The device and a file object of a named device ("\\Device\\..."); the
// file object is a permanent record of the stand-in.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ULONG desiredAccess, PFILE_OBJECT *fileObject,
                                  PDEVICE_OBJECT *deviceObject);

// Checks that a caller's buffer of a neither-method request lies wholly in
// the range the caller handed over (on the real system an exception would
// stop a bad one; here the answer says so). 0 or STATUS_ACCESS_VIOLATION.
NTSTATUS ProbeForRead(const void *address, SIZE_T length, ULONG alignment);
NTSTATUS ProbeForWrite(void *address, SIZE_T length, ULONG alignment);

// ---- Control devices of a miniport --------------------------------------------------------------
struct NDIS_DEVICE_OBJECT_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    PUNICODE_STRING DeviceName;
    PUNICODE_STRING SymbolicName;
    PDRIVER_DISPATCH *MajorFunctions; // IRP_MJ_MAXIMUM_FUNCTION + 1 entries
    ULONG ExtensionSize;
    // Who may open the device, "D:P(A;;GA;;;SY)..." style; null: everybody.
    const char *DefaultSDDLString;
};
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE driverHandle, NDIS_DEVICE_OBJECT_ATTRIBUTES *attributes,
                                 PDEVICE_OBJECT *deviceObject, NDIS_HANDLE *deviceHandle);
void NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle);
PVOID NdisGetDeviceReservedExtension(PDEVICE_OBJECT deviceObject);

// ---- Plug and Play notifications ------------------------------------------------------------------
enum IO_NOTIFICATION_EVENT_CATEGORY {
    EventCategoryDeviceInterfaceChange = 2,
    EventCategoryTargetDeviceChange = 3,
};
constexpr ULONG PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES = 1;

extern const GUID GUID_DEVICE_INTERFACE_ARRIVAL;
extern const GUID GUID_DEVICE_INTERFACE_REMOVAL;
extern const GUID GUID_TARGET_DEVICE_QUERY_REMOVE;
extern const GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE;
extern const GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED;

struct PLUGPLAY_NOTIFICATION_HEADER {
    USHORT Version;
    USHORT Size;
    GUID Event;
};
struct DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;
};
struct TARGET_DEVICE_REMOVAL_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    PFILE_OBJECT FileObject;
};
typedef NTSTATUS (*PDRIVER_NOTIFICATION_CALLBACK_ROUTINE)(PVOID notificationStructure, PVOID context);

// data: the interface class (GUID *) or the target's file object.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY category, ULONG flags, PVOID data,
                                        PDRIVER_OBJECT driverObject, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback,
                                        PVOID context, PVOID *notificationEntry);
// Returns once no call of the entry's callback runs any more.
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notificationEntry);
