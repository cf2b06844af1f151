// NDIS and kernel calls of resets, device PnP events, idle notification and
// selective suspend: reset completion, removal requests, the idle
// notification's confirm and complete, named callback objects and the
// USB bus's idle request.
#pragma once
#include "platform/ke.h"
#include "platform/ndis.h"
#include "platform/ndis_config.h"

// ---- Device PnP events ----------------------------------------------------------------------
enum NDIS_DEVICE_PNP_EVENT : ULONG {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5,
};
struct NET_DEVICE_PNP_EVENT {
    NDIS_PORT_NUMBER PortNumber;
    ULONG DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
};

// ---- Resets and removal -----------------------------------------------------------------------
void NdisMResetComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status, BOOLEAN addressingReset);
NDIS_STATUS NdisMRemoveMiniport(NDIS_HANDLE miniportAdapterHandle);

// ---- Idle notification ------------------------------------------------------------------------
void NdisMIdleNotificationConfirm(NDIS_HANDLE miniportAdapterHandle, ULONG idlePowerState);
void NdisMIdleNotificationComplete(NDIS_HANDLE miniportAdapterHandle);

// ---- Named callback objects -------------------------------------------------------------------
// Callback objects are permanent: dereferencing one leaves it in place.
struct CALLBACK_OBJECT;
typedef CALLBACK_OBJECT *PCALLBACK_OBJECT;
typedef void (*PCALLBACK_FUNCTION)(PVOID context, PVOID argument1, PVOID argument2);
constexpr ULONG OBJ_PERMANENT = 0x10;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    UNICODE_STRING *ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
void InitializeObjectAttributes(OBJECT_ATTRIBUTES *attributes, UNICODE_STRING *name, ULONG flags, HANDLE root,
                                PVOID securityDescriptor);
// STATUS_OBJECT_NAME_NOT_FOUND when the object does not exist and create
// is FALSE; the caller holds a reference on success.
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntstatus(0xC0000034u);
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT *callbackObject, OBJECT_ATTRIBUTES *attributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks);
// The registration handle, or null.
PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION function, PVOID context);
// Returns once no call of the registration runs.
void ExUnregisterCallback(PVOID registration);
// Calls every registered function in order of registration.
void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2);

// ---- IRPs to the next-lower device (the USB bus's idle request) ---------------------------------
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = ntstatus(0xC0000016u);
constexpr NTSTATUS STATUS_DEVICE_BUSY = ntstatus(0x80000011u);
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION = 0x220027;
struct IRP;
typedef IRP *PIRP;
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT device, PIRP irp, PVOID context);
typedef void (*USB_IDLE_CALLBACK)(PVOID context);
struct USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
};
struct FILE_OBJECT;
struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    ULONG IoControlCode;
    PVOID Type3InputBuffer;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
    // Device control, read and write (platform/io.h).
    ULONG InputBufferLength;
    ULONG OutputBufferLength; // also the length of a read or write
    FILE_OBJECT *FileObject;
};
struct IRP {
    struct {
        NTSTATUS Status;
        ULONG_PTR Information;
    } IoStatus;
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    CHAR StackCount;
    IO_STACK_LOCATION Next;
    // Buffers of a request (platform/io.h).
    PVOID SystemBuffer;
    PVOID UserBuffer;
    UCHAR RequestorMode;
};
PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
IO_STACK_LOCATION *IoGetNextIrpStackLocation(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                            BOOLEAN onError, BOOLEAN onCancel);
NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp);
BOOLEAN IoCancelIrp(PIRP irp);
