// NDIS as the driver sees it: memory, events, spin locks, time, version,
// miniport registration, optional handlers and I/O work items.
#pragma once
#include "platform/ke.h"

// ---- Memory -------------------------------------------------------------------------
enum EX_POOL_PRIORITY { LowPoolPriority = 0, NormalPoolPriority = 16, HighPoolPriority = 32 };
// Returns null when no memory is available, and the contents are not cleared, so check the pointer
// and zero the block before relying on its fields.
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE handle, UINT length, ULONG tag,
                                        EX_POOL_PRIORITY priority);
void NdisFreeMemory(PVOID p, UINT length, UINT flags);
void NdisZeroMemory(PVOID p, SIZE_T length);
// Despite the name this follows the copy rules, not the move rules: the two ranges must not
// overlap.
void NdisMoveMemory(PVOID dst, const void *src, SIZE_T length);

// ---- Events and spin locks ------------------------------------------------------------
struct NDIS_EVENT {
    // A notification event stays signalled until it is reset and lets all waiters through. Reset
    // it before starting the work that sets it, or a wait can succeed on an old signal.
    KEVENT Event; // notification event
};
void NdisInitializeEvent(NDIS_EVENT *event);
void NdisSetEvent(NDIS_EVENT *event);
void NdisResetEvent(NDIS_EVENT *event);
// TRUE means the event was signalled, FALSE that the time ran out. The unit is milliseconds, while
// NdisMSleep takes microseconds: 1000 is one second here and one millisecond there. A wait that
// can block must not be made at DISPATCH_LEVEL.
BOOLEAN NdisWaitEvent(NDIS_EVENT *event, UINT msToWait); // 0 waits for ever

struct NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    // The IRQL the holder had before acquiring, kept so that the release can restore it. The lock
    // is not recursive: acquiring it again on the same thread deadlocks.
    KIRQL OldIrql;
};
void NdisAllocateSpinLock(NDIS_SPIN_LOCK *lock);
void NdisFreeSpinLock(NDIS_SPIN_LOCK *lock);
void NdisAcquireSpinLock(NDIS_SPIN_LOCK *lock);
void NdisReleaseSpinLock(NDIS_SPIN_LOCK *lock);
// For callers already at DISPATCH_LEVEL, such as DPCs: the IRQL is neither raised nor saved. Pair
// it with NdisDprReleaseSpinLock, because NdisReleaseSpinLock would restore an OldIrql this call
// never stored.
void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK *lock);
void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK *lock);

// ---- Time --------------------------------------------------------------------------------
void NdisMSleep(ULONG microseconds);
// TRUE when the request being handled on this thread came from an
// administrator's process (the companion service), not any user's.
BOOLEAN NdisOidCallerPrivileged(void);
void NdisGetSystemUpTimeEx(PLARGE_INTEGER ms);
// Wall-clock time in 100-nanosecond units, so one second is 10,000,000. It can jump when the clock
// is set; measure intervals with NdisGetSystemUpTimeEx.
void NdisGetCurrentSystemTime(PLARGE_INTEGER time);

// ---- Version and registration ---------------------------------------------------------------
UINT NdisGetVersion();

struct NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    USHORT Size;
};

constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS = 0x8A;
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_SS_CHARACTERISTICS = 0xB4;

// Objects whose layouts arrive with the layers that use them.
struct NDIS_MINIPORT_INIT_PARAMETERS;
struct NDIS_MINIPORT_PAUSE_PARAMETERS;
struct NDIS_MINIPORT_RESTART_PARAMETERS;
struct NDIS_OID_REQUEST;
struct NET_BUFFER_LIST;
struct NET_DEVICE_PNP_EVENT;

// The first value alone is explicit and the rest count up to NdisHaltDeviceStopped = 6, so
// inserting a name in the middle renumbers those after it.
enum NDIS_HALT_ACTION { NdisHaltDeviceDisabled = 0, NdisHaltDeviceInstanceDeInstalled,
                        NdisHaltDevicePoweredDown, NdisHaltDeviceSurpriseRemoved,
                        NdisHaltDeviceFailed, NdisHaltDeviceInitializationFailed,
                        NdisHaltDeviceStopped };
// In the bug check case the shutdown handler runs at high IRQL and must not wait or take locks.
enum NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff = 0, NdisShutdownBugCheck };

// Runs inside NdisMRegisterMiniportDriver, which is why it receives the driver handle as an
// argument. Optional handlers are set from here through NdisSetOptionalHandlers.
typedef NDIS_STATUS (*SET_OPTIONS_HANDLER)(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
typedef NDIS_STATUS (*MINIPORT_INITIALIZE_HANDLER)(NDIS_HANDLE adapterHandle,
                                                   NDIS_HANDLE driverContext,
                                                   NDIS_MINIPORT_INIT_PARAMETERS *params);
typedef void (*MINIPORT_HALT_HANDLER)(NDIS_HANDLE adapterContext, NDIS_HALT_ACTION action);
typedef void (*MINIPORT_UNLOAD_HANDLER)(PDRIVER_OBJECT driverObject);
typedef NDIS_STATUS (*MINIPORT_PAUSE_HANDLER)(NDIS_HANDLE adapterContext,
                                              NDIS_MINIPORT_PAUSE_PARAMETERS *params);
typedef NDIS_STATUS (*MINIPORT_RESTART_HANDLER)(NDIS_HANDLE adapterContext,
                                                NDIS_MINIPORT_RESTART_PARAMETERS *params);
typedef NDIS_STATUS (*MINIPORT_OID_REQUEST_HANDLER)(NDIS_HANDLE adapterContext,
                                                    NDIS_OID_REQUEST *request);
// The lists form a chain through Next and belong to the miniport until it hands them back with
// NdisMSendNetBufferListsComplete.
typedef void (*MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER)(NDIS_HANDLE adapterContext,
                                                       NET_BUFFER_LIST *lists,
                                                       NDIS_PORT_NUMBER port, ULONG flags);
// Brings back lists indicated earlier as received. Those indicated with
// NDIS_RECEIVE_FLAGS_RESOURCES do not come this way, since the miniport has them back as soon as
// the indication returns.
typedef void (*MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER)(NDIS_HANDLE adapterContext,
                                                         NET_BUFFER_LIST *lists, ULONG flags);
typedef void (*MINIPORT_CANCEL_SEND_HANDLER)(NDIS_HANDLE adapterContext, PVOID cancelId);
// Returning TRUE asks NDIS to call the reset handler.
typedef BOOLEAN (*MINIPORT_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE adapterContext);
typedef NDIS_STATUS (*MINIPORT_RESET_HANDLER)(NDIS_HANDLE adapterContext, BOOLEAN *addressingReset);
typedef void (*MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER)(NDIS_HANDLE adapterContext,
                                                         NET_DEVICE_PNP_EVENT *event);
typedef void (*MINIPORT_SHUTDOWN_HANDLER)(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action);
typedef void (*MINIPORT_CANCEL_OID_REQUEST_HANDLER)(NDIS_HANDLE adapterContext, PVOID requestId);
// With forceIdle FALSE the miniport may refuse by returning NDIS_STATUS_BUSY; with TRUE it may not
// veto the transition.
typedef NDIS_STATUS (*MINIPORT_IDLE_NOTIFICATION_HANDLER)(NDIS_HANDLE adapterContext,
                                                          BOOLEAN forceIdle);
typedef void (*MINIPORT_CANCEL_IDLE_NOTIFICATION_HANDLER)(NDIS_HANDLE adapterContext);

struct NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    SET_OPTIONS_HANDLER SetOptionsHandler;
    MINIPORT_INITIALIZE_HANDLER InitializeHandlerEx;
    MINIPORT_HALT_HANDLER HaltHandlerEx;
    MINIPORT_UNLOAD_HANDLER UnloadHandler;
    MINIPORT_PAUSE_HANDLER PauseHandler;
    MINIPORT_RESTART_HANDLER RestartHandler;
    MINIPORT_OID_REQUEST_HANDLER OidRequestHandler;
    MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER SendNetBufferListsHandler;
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND_HANDLER CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandlerEx;
    MINIPORT_RESET_HANDLER ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN_HANDLER ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelOidRequestHandler;
    // Revision 2 only: the record's Size says whether these two are present.
    MINIPORT_OID_REQUEST_HANDLER DirectOidRequestHandler;
    // A record without this pair needs a Size that ends before DirectOidRequestHandler, because
    // sizeof the struct covers both.
    MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelDirectOidRequestHandler;
};

struct NDIS_MINIPORT_SS_CHARACTERISTICS {
    // Must stay first: NdisSetOptionalHandlers takes a pointer to this header and recognises the
    // record by its Type, 0xB4.
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    MINIPORT_IDLE_NOTIFICATION_HANDLER IdleNotificationHandler;
    MINIPORT_CANCEL_IDLE_NOTIFICATION_HANDLER CancelIdleNotificationHandler;
};

// On success *driverHandle receives the handle that NdisMDeregisterMiniportDriver needs at unload.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                                        NDIS_HANDLE driverContext,
                                        NDIS_MINIPORT_DRIVER_CHARACTERISTICS *characteristics,
                                        NDIS_HANDLE *driverHandle);
void NdisMDeregisterMiniportDriver(NDIS_HANDLE driverHandle);
// The record begins with an NDIS_OBJECT_HEADER whose type names it.
NDIS_STATUS NdisSetOptionalHandlers(NDIS_HANDLE handle, NDIS_OBJECT_HEADER *optionalHandlers);

// ---- I/O work items ----------------------------------------------------------------------------
typedef void (*NDIS_IO_WORKITEM_FUNCTION)(PVOID context, NDIS_HANDLE workItem);
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE ndisObjectHandle);
// The routine runs later on a system worker thread at PASSIVE_LEVEL, so code at DISPATCH_LEVEL can
// defer blocking work to it. The context must stay valid until then.
void NdisQueueIoWorkItem(NDIS_HANDLE workItem, NDIS_IO_WORKITEM_FUNCTION routine, PVOID context);
// Do not free an item that is still queued. The routine receives its own item as workItem, so it
// can free it there.
void NdisFreeIoWorkItem(NDIS_HANDLE workItem);

// ---- Power management objects -------------------------------------------------------------------
constexpr UCHAR NDIS_OBJECT_TYPE_DEFAULT = 0x80;
struct NDIS_PM_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG EnabledWoLPacketPatterns;
    ULONG EnabledProtocolOffloads;
    ULONG WakeUpFlags;
    ULONG MediaSpecificWakeUpEvents; // revision 2
};
// A 4-byte header plus four ULONGs gives 20. Revision 1 lacks the last field and so takes 16.
static_assert(sizeof(NDIS_PM_PARAMETERS) == 20);
// A bit of WakeUpFlags.
constexpr ULONG NDIS_PM_SELECTIVE_SUSPEND_ENABLED = 0x10;

// Values run one ahead of the state names: D0 is 1 and D3 is 4. Larger means deeper sleep, but
// rule out Unspecified (0) before comparing.
enum NDIS_DEVICE_POWER_STATE { NdisDeviceStateUnspecified = 0, NdisDeviceStateD0, NdisDeviceStateD1,
                               NdisDeviceStateD2, NdisDeviceStateD3 };
