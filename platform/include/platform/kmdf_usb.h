// The part of the kernel-mode driver framework's USB target that the USB
// transport uses: the target device and its descriptors, the configuration
// with one interface, its pipes, requests with memory, asynchronous sends
// whose completion routines run on the bus's own thread, cancel, pipe abort
// and reset, synchronous vendor requests, collections and spin locks; and
// the NDIS query for the device objects the miniport device is built on.
#pragma once
#include "platform/kmdf.h"
#include "platform/ndis.h"

// ---- Status codes ----------------------------------------------------------------------------

// What the USB stack says about one transfer.
typedef LONG USBD_STATUS;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_CRC = ntstatus(0xC0000001u);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = ntstatus(0xC0000004u);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = ntstatus(0xC0000005u);
constexpr USBD_STATUS USBD_STATUS_BABBLE_DETECTED = ntstatus(0xC0000012u);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = ntstatus(0xC0000030u);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = ntstatus(0xC0000900u);
constexpr USBD_STATUS USBD_STATUS_TIMEOUT = ntstatus(0xC0006000u);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = ntstatus(0xC0007000u);
constexpr USBD_STATUS USBD_STATUS_CANCELED = ntstatus(0xC0010000u);

// ---- USB descriptors ---------------------------------------------------------------------------
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
typedef USB_DEVICE_DESCRIPTOR *PUSB_DEVICE_DESCRIPTOR;

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;
constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;

// ---- Framework objects of this area ----------------------------------------------------------------
// Every object made here (target device, interface, pipe, request, memory,
// collection, spin lock, plain object with a context) is one of these.
struct WDF_USB_OBJECT;
typedef WDF_USB_OBJECT *WDFUSBOBJECT; // a plain object that carries a typed context
typedef WDF_USB_OBJECT *WDFUSBDEVICE;
typedef WDF_USB_OBJECT *WDFUSBINTERFACE;
typedef WDF_USB_OBJECT *WDFUSBPIPE;
typedef WDF_USB_OBJECT *WDFIOTARGET;
typedef WDF_USB_OBJECT *WDFREQUEST;
typedef WDF_USB_OBJECT *WDFMEMORY;
typedef WDF_USB_OBJECT *WDFCOLLECTION;
typedef WDF_USB_OBJECT *WDFSPINLOCK;
typedef WDFMEMORY *PWDFMEMORY;
typedef PVOID WDFCONTEXT;

NTSTATUS WdfObjectCreate(WDF_OBJECT_ATTRIBUTES *attributes, WDFUSBOBJECT *object);
// Deleting a target device first cancels and waits for the transfers on its
// pipes, then deletes its interface and pipes with it. Deleting a request
// that is still sent is a driver fault and stops the system.
void WdfObjectDelete(WDFUSBOBJECT object);
PVOID WdfObjectGetTypedContextWorker(WDFUSBOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO *typeInfo);

// ---- Memory -------------------------------------------------------------------------------------------
// The buffer of WdfMemoryCreate is pool memory with the given tag; a
// preallocated memory object only describes the caller's buffer.
NTSTATUS WdfMemoryCreate(WDF_OBJECT_ATTRIBUTES *attributes, POOL_TYPE poolType, ULONG poolTag,
                         size_t bufferSize, WDFMEMORY *memory, PVOID *buffer);
NTSTATUS WdfMemoryCreatePreallocated(WDF_OBJECT_ATTRIBUTES *attributes, PVOID buffer,
                                     size_t bufferSize, WDFMEMORY *memory);
PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t *bufferSize);

struct WDFMEMORY_OFFSET {
    size_t BufferOffset;
    size_t BufferLength;
};

// ---- Collections and spin locks ----------------------------------------------------------------------
NTSTATUS WdfCollectionCreate(WDF_OBJECT_ATTRIBUTES *attributes, WDFCOLLECTION *collection);
NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFUSBOBJECT object);
void WdfCollectionRemove(WDFCOLLECTION collection, WDFUSBOBJECT object);
void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index);
WDFUSBOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index);
WDFUSBOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection);
WDFUSBOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection);
ULONG WdfCollectionGetCount(WDFCOLLECTION collection);

NTSTATUS WdfSpinLockCreate(WDF_OBJECT_ATTRIBUTES *attributes, WDFSPINLOCK *spinLock);
void WdfSpinLockAcquire(WDFSPINLOCK spinLock);
void WdfSpinLockRelease(WDFSPINLOCK spinLock);

// ---- Requests --------------------------------------------------------------------------------------------
struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

enum WDF_REQUEST_TYPE { WdfRequestTypeRead = 3, WdfRequestTypeWrite = 4, WdfRequestTypeUsb = 0x81 };
enum WDF_USB_REQUEST_TYPE {
    WdfUsbRequestTypeInvalid = 0,
    WdfUsbRequestTypePipeWrite,
    WdfUsbRequestTypePipeRead,
    WdfUsbRequestTypeDeviceUrb,
};

struct WDF_USB_REQUEST_COMPLETION_PARAMS {
    USBD_STATUS UsbdStatus;
    WDF_USB_REQUEST_TYPE Type;
    union {
        struct {
            WDFMEMORY Buffer;
            size_t Length; // bytes transferred
            size_t Offset;
        } PipeWrite;
        struct {
            WDFMEMORY Buffer;
            size_t Length; // bytes transferred
            size_t Offset;
        } PipeRead;
    } Parameters;
};
typedef WDF_USB_REQUEST_COMPLETION_PARAMS *PWDF_USB_REQUEST_COMPLETION_PARAMS;

struct WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    WDF_REQUEST_TYPE Type;
    IO_STATUS_BLOCK IoStatus;
    union {
        struct {
            PWDF_USB_REQUEST_COMPLETION_PARAMS Completion;
        } Usb;
    } Parameters;
};
typedef WDF_REQUEST_COMPLETION_PARAMS *PWDF_REQUEST_COMPLETION_PARAMS;

typedef void (*PFN_WDF_REQUEST_COMPLETION_ROUTINE)(WDFREQUEST request, WDFIOTARGET target,
                                                   PWDF_REQUEST_COMPLETION_PARAMS params,
                                                   WDFCONTEXT context);

constexpr ULONG WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x1;
constexpr ULONG WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x2;
struct WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout; // negative: relative, in 100-ns units
};
void WDF_REQUEST_SEND_OPTIONS_INIT(WDF_REQUEST_SEND_OPTIONS *options, ULONG flags);
void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(WDF_REQUEST_SEND_OPTIONS *options, LONGLONG timeout);
constexpr LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG ms) { return -static_cast<LONGLONG>(ms) * 10000; }

constexpr ULONG WDF_REQUEST_REUSE_NO_FLAGS = 0;
struct WDF_REQUEST_REUSE_PARAMS {
    ULONG Size;
    ULONG Flags;
    NTSTATUS Status;
    PVOID NewIrp;
};
void WDF_REQUEST_REUSE_PARAMS_INIT(WDF_REQUEST_REUSE_PARAMS *params, ULONG flags, NTSTATUS status);

NTSTATUS WdfRequestCreate(WDF_OBJECT_ATTRIBUTES *attributes, WDFIOTARGET ioTarget,
                          WDFREQUEST *request);
void WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE routine,
                                    WDFCONTEXT context);
// FALSE when the request was not sent: WdfRequestGetStatus then says why and
// the completion routine does not run.
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, WDF_REQUEST_SEND_OPTIONS *options);
NTSTATUS WdfRequestGetStatus(WDFREQUEST request);
void WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params);
NTSTATUS WdfRequestReuse(WDFREQUEST request, WDF_REQUEST_REUSE_PARAMS *params);
// TRUE when the request was sent and not yet completed; it then completes
// with STATUS_CANCELLED on the bus thread.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST request);

// ---- The USB target device ------------------------------------------------------------------------------
enum WDF_USB_PIPE_TYPE {
    WdfUsbPipeTypeInvalid = 0,
    WdfUsbPipeTypeControl,
    WdfUsbPipeTypeIsochronous,
    WdfUsbPipeTypeBulk,
    WdfUsbPipeTypeInterrupt,
};

struct WDF_USB_PIPE_INFORMATION {
    ULONG Size;
    ULONG MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    UCHAR SettingIndex;
    WDF_USB_PIPE_TYPE PipeType;
    ULONG MaximumTransferSize;
};
void WDF_USB_PIPE_INFORMATION_INIT(WDF_USB_PIPE_INFORMATION *info);

enum WdfUsbTargetDeviceSelectConfigType {
    WdfUsbTargetDeviceSelectConfigTypeInvalid = 0,
    WdfUsbTargetDeviceSelectConfigTypeDeconfig = 1,
    WdfUsbTargetDeviceSelectConfigTypeSingleInterface = 2,
};

struct WDF_USB_DEVICE_SELECT_CONFIG_PARAMS {
    ULONG Size;
    WdfUsbTargetDeviceSelectConfigType Type;
    union {
        struct {
            UCHAR NumberConfiguredPipes;
            WDFUSBINTERFACE ConfiguredUsbInterface;
        } SingleInterface;
    } Types;
};
void WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS *params);

// Fails with STATUS_NO_SUCH_DEVICE when no device is on the bus.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, WDF_OBJECT_ATTRIBUTES *attributes,
                                  WDFUSBDEVICE *usbDevice);
void WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usbDevice, PUSB_DEVICE_DESCRIPTOR descriptor);
// With a null or short buffer: STATUS_BUFFER_TOO_SMALL and the size needed.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE usbDevice, PVOID buffer,
                                                    USHORT *length);
UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE usbDevice);
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usbDevice, WDF_OBJECT_ATTRIBUTES *attributes,
                                        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS *params);
UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usbInterface);
// Null when the index is not a configured pipe.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usbInterface, UCHAR pipeIndex,
                                            WDF_USB_PIPE_INFORMATION *pipeInfo);
void WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, WDF_USB_PIPE_INFORMATION *pipeInfo);
// Reads whose length is not a multiple of the pipe's maximum packet size are
// refused at formatting unless the check is switched off.
void WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe);
WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe);
NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE pipe, WDFREQUEST request,
                                               WDFMEMORY writeMemory, WDFMEMORY_OFFSET *offset);
NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE pipe, WDFREQUEST request,
                                              WDFMEMORY readMemory, WDFMEMORY_OFFSET *offset);
// Cancel everything sent on the pipe and wait for it to complete.
NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE pipe, WDFREQUEST request,
                                            WDF_REQUEST_SEND_OPTIONS *options);
// Clear the endpoint's halt.
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE pipe, WDFREQUEST request,
                                            WDF_REQUEST_SEND_OPTIONS *options);

// ---- URBs on the default pipe -----------------------------------------------------------------------------
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;

struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength; // in: bytes to move; out: bytes moved
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    PVOID UrbLink;
    PVOID HcdReserved;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

union URB {
    _URB_HEADER UrbHeader;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
};
typedef URB *PURB;
static_assert(sizeof(URB) == 80);

void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                           UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                           PVOID transferBuffer, PVOID transferBufferMDL,
                           ULONG transferBufferLength, PURB link);

// Sends the URB and waits for it (PASSIVE_LEVEL only). A time-out in the
// options cancels the transfer and returns STATUS_IO_TIMEOUT.
NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE usbDevice, WDFREQUEST request,
                                                WDF_REQUEST_SEND_OPTIONS *options, PURB urb);

// ---- NDIS: the device objects of a miniport adapter -------------------------------------------------------
void NdisMGetDeviceProperty(NDIS_HANDLE adapterHandle, PDEVICE_OBJECT *physicalDeviceObject,
                            PDEVICE_OBJECT *functionalDeviceObject,
                            PDEVICE_OBJECT *nextDeviceObject, PVOID allocatedResources,
                            PVOID allocatedResourcesTranslated);
