// The miniport: driver entry, the adapter context and the NDIS handlers.
#pragma once
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/htc_usb/Mp_UsbContext.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf_bind.h"
#include "platform/kmdf.h"
#include "platform/ndis.h"
#include "platform/ndis_oid.h"

struct MP_PORT;
struct wyn_hw_device;

constexpr ULONG MP_MAX_NUMBER_OF_PORT = 5;

// The management-completion ring: management frames handed to the firmware
// wait here until the transfer that carried them completes.
constexpr UCHAR MP_TX_MGT_QUEUE_SIZE = 16;
enum : UCHAR {
    MP_TX_MGT_PARKED = 1,  // waiting for a transfer to carry it
    MP_TX_MGT_CARRIED = 2, // in a transfer that has not completed
    MP_TX_MGT_SENT = 3,    // its transfer completed
    MP_TX_MGT_FAILED = 4,  // its transfer failed
};
struct MP_TX_MGT_ENTRY {
    wbuf *Frame;
    ULONG Valid;   // cleared when the sender takes the frame back
    UCHAR State;
    PVOID Carrier; // the transfer that carries it
};

// The OID thread's ring of requests.
constexpr UCHAR MP_OID_RING_SIZE = 8;
struct MP_OID_RING_ENTRY {
    MP_PORT *Port;
    NDIS_OID_REQUEST *Request;
};
struct MP_OID_RING {
    MP_OID_RING_ENTRY Entries[MP_OID_RING_SIZE];
    UCHAR ReadIndex;  // advanced by the OID thread
    UCHAR WriteIndex; // advanced by the dispatcher
};

constexpr ULONG MP_MAX_MCAST_LIST = 32;

typedef void (*MP_AMP_OID_COMPLETE)(NDIS_OID_REQUEST *request, NDIS_STATUS status, MP_ADAPTER *adapter);

// The per-device miniport context. Fields are declared in their final order;
// the blocks of later layers join as they are built.
struct MP_ADAPTER {
    LIST_ENTRY Link;
    NDIS_HANDLE MiniportAdapterHandle;
    wyn_hw_device *HwDevice;
    MP_PORT *PortList[MP_MAX_NUMBER_OF_PORT];
    ULONG NumberOfPorts;
    ULONG Flags;
    ULONG RunState;
    ULONG DevicePowerState;

    // Quiesce counters, changed with interlocked operations: the sends in
    // flight (plus one while traffic runs) with the event set when they drop
    // to 0, and the work of the driver's threads inside the MAC layers,
    // which gates the receive tasklet.
    volatile LONG SendActivityCount;
    NDIS_EVENT SendActivityEvent;
    volatile LONG WorkerActivityCount;

    // Send resources behind the descriptor, coalesce and transmit-buffer
    // network buffers.
    NDIS_HANDLE TxNblPool;                    // "Tnyw", one NET_BUFFER per list
    NPAGED_LOOKASIDE_LIST TxPushExtLookaside; // MP_TX_EXT records
    NPAGED_LOOKASIDE_LIST TxTailLookaside;    // tail buffers of descriptor frames
    NPAGED_LOOKASIDE_LIST TxCoalesceLookaside; // coalesce buffers
    MP_LOCKED_LIST TxFreeDescList;
    MP_LOCKED_LIST TxBufferList;              // MP_TX_BUFFER records

    // Receive resources behind the receive network buffers.
    NPAGED_LOOKASIDE_LIST RxContextLookaside; // MP_RX_CONTEXT records
    NPAGED_LOOKASIDE_LIST RxCopyLookaside;    // MP_RX_COPY_BUFFER records
    NPAGED_LOOKASIDE_LIST RxDataLookaside;    // copy data buffers
    NDIS_HANDLE RxNblPool;                    // "Wyna", lists without NET_BUFFERs
    NDIS_HANDLE RxNbPool;                     // "Wynb"
    SINGLE_LIST_ENTRY RxFreeContextList;
    NDIS_SPIN_LOCK RxFreeContextLock;
    LONG RxFreeContexts;
    LONG RxLiveContexts;

    UsbDeviceContext UsbContext;
    // Freed USB copy buffers without and with the failure mark.
    ULONGLONG UsbTxOkCount;
    ULONGLONG UsbTxFailCount;
    // USB frame-buffer pools and the management-buffer limit.
    MP_USB_WBUF_POOL WbufPool7;
    MP_USB_WBUF_POOL WbufPool8;
    MP_USB_WBUF_POOL WbufPool9;
    LONG MgmtWbufOutstanding;
    LONG MgmtWbufStop; // 1 stops management-buffer allocation

    // Firmware recoveries asked for and not yet done: raised by each
    // firmware exception, lowered as the HeartBeat thread ends a recovery.
    // The worker threads leave their work queued while it is non-zero.
    volatile LONG FwRecoveryCount;

    NDIS_SPIN_LOCK TxMgtLock;
    MP_TX_MGT_ENTRY TxMgtQueue[MP_TX_MGT_QUEUE_SIZE];
    UCHAR TxMgtCnt;
    UCHAR TxMgtHead;
    UCHAR TxMgtTail;
    volatile LONG TxMgtPending; // asks the Common thread to complete them
    // A receive tasklet was skipped while the receive gate was closed.
    volatile LONG RxTaskletSkipped;

    MP_REG_INFO *RegInfo;
    WDFDEVICE WdfDevice;
    ULONG SsEnabled; // selective suspend enabled through OID_PM_PARAMETERS

    // The port bitmaps of the interface settings, one bit per port slot, and
    // their lock.
    os_rwlock_t NetifSettingsLock;
    ULONG PromiscuousPortBitmap;
    ULONG AllMulticastPortBitmap;

    // Hooks of the AMP extension.
    MP_AMP_OID_COMPLETE AmpOidCompleteHook;
    PVOID AmpPalEventHook;
    PVOID AmpSendCompleteHook;
    PVOID AmpReceiveHook;

    // OID-side state.
    ULONG MulticastAddressCount;
    UCHAR MulticastAddressList[MP_MAX_MCAST_LIST][6];
    MP_OID_RING OidRing;
};

// The KMDF device context of the miniport device.
struct MP_DEVICE_CONTEXT {
    MP_ADAPTER *Adapter;
};
extern const WDF_OBJECT_CONTEXT_TYPE_INFO MP_DEVICE_CONTEXT_TYPE_INFO;

// Driver-wide state.
extern PDRIVER_OBJECT g_MpDriverObject;
extern NDIS_HANDLE g_MpNdisMiniportDriverHandle;
extern KMUTEX g_MpControlDeviceMutex;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NDIS_STATUS MPSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
void MPUnload(PDRIVER_OBJECT driverObject);
void MPShutdown(NDIS_HANDLE adapterContext, NDIS_SHUTDOWN_ACTION action);
WDFDRIVER MpGetWdfDriver();
PVOID MpGetKmdfContext(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO *typeInfo);
MP_DEVICE_CONTEXT *MpGetDeviceContext(WDFDEVICE device);

// Handlers of the adapter's life, run state and recovery.
NDIS_STATUS MPInitialize(NDIS_HANDLE adapterHandle, NDIS_HANDLE driverContext,
                         NDIS_MINIPORT_INIT_PARAMETERS *params);
void MPHalt(NDIS_HANDLE adapterContext, NDIS_HALT_ACTION action);
NDIS_STATUS MPPause(NDIS_HANDLE adapterContext, NDIS_MINIPORT_PAUSE_PARAMETERS *params);
NDIS_STATUS MPRestart(NDIS_HANDLE adapterContext, NDIS_MINIPORT_RESTART_PARAMETERS *params);
BOOLEAN MPCheckForHang(NDIS_HANDLE adapterContext);
NDIS_STATUS MPReset(NDIS_HANDLE adapterContext, BOOLEAN *addressingReset);
void MPDevicePnPEvent(NDIS_HANDLE adapterContext, NET_DEVICE_PNP_EVENT *event);

// Requests, sends and receives.
NDIS_STATUS MPOidRequest(NDIS_HANDLE adapterContext, NDIS_OID_REQUEST *request);
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE adapterContext, NDIS_OID_REQUEST *request);
void MPSendNetBufferLists(NDIS_HANDLE adapterContext, NET_BUFFER_LIST *lists,
                          NDIS_PORT_NUMBER port, ULONG flags);
void MPCancelSend(NDIS_HANDLE adapterContext, PVOID cancelId);
void MPReturnNetBufferLists(NDIS_HANDLE adapterContext, NET_BUFFER_LIST *lists, ULONG flags);

// Power.
NDIS_STATUS MpSetPower(MP_ADAPTER *adapter, PVOID buffer, ULONG length, ULONG *bytesRead,
                       ULONG *bytesNeeded);
