// Hosting of the AMP's protocol adaptation layer: its context, record
// queue and worker, the control device through which a user-space client
// acts as the Bluetooth host, and the link to a Bluetooth stack driver.
#pragma once
#include "os/win_nwf/Mp_main.h"
#include "umac/pal/pal.h"

// Control codes of the control device and of the PAL's worker.
enum : ULONG {
    MP_DEV_IOCTL_HCI_COMMAND = 0x222100,
    MP_DEV_IOCTL_GET_EVENT = 0x222104,
    MP_DEV_IOCTL_GET_ACL = 0x222108,
    MP_DEV_IOCTL_CREATE_PORT = 0x222110,
    MP_DEV_IOCTL_DELETE_PORT = 0x222114,
    MP_DEV_IOCTL_PHY_TYPES = 0x222118,
    MP_DEV_IOCTL_LINK_SPEED = 0x22211C,
    MP_DEV_IOCTL_CHANNEL_LIST = 0x222120,
    MP_DEV_IOCTL_START_NETWORK = 0x222124,
    MP_DEV_IOCTL_STOP_NETWORK = 0x222128,
    MP_DEV_IOCTL_TEST_LINK = 0x22212C,
    MP_DEV_IOCTL_SHORT_RANGE = 0x222130,
    MP_DEV_IOCTL_ACTIVITY = 0x222134,
    MP_DEV_IOCTL_BUS_DATA = 0x220043,
    MP_DEV_IOCTL_STATION_ADDRESS = 0x220143,
    MP_DEV_IOCTL_VAP_PARAM = 0x220147,
    MP_DEV_IOCTL_VAP_TABLE = 0x220154,
};

constexpr ULONG MP_DEV_EVENT_MAX = 260;
constexpr ULONG MP_DEV_ACL_MAX = 1800;
// Who may open the control device: the system and administrators.
constexpr const char *MP_DEV_SDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

NDIS_STATUS MpPalAllocateContext(MP_ADAPTER *adapter, PVOID *context);
void MpPalFreeContext(PVOID context);
NDIS_STATUS MpPalInitialize(PVOID context, PVOID device, MP_ADAPTER *adapter, PVOID driverObject, ULONG ampDebug);
void MpPalDeinitialize(PVOID context);
// A worker cycle under the PAL's core lock (the worker's own call).
void MpPalRunCycle(pal_context *ctx);
// Enters and leaves the PAL core from a thread other than the worker
// (receive, transmit completion, host data); false when the context is
// not hosted, in which case nothing is held.
bool MpPalEnterCore(pal_context *ctx);
void MpPalLeaveCore(pal_context *ctx);
// Starts the worker when it is not running (any IRQL); nothing once the
// PAL is closing.
void MpPalWakeWorker(pal_context *ctx);

NDIS_STATUS MpDevRegister(NDIS_HANDLE driverHandle, MP_ADAPTER *adapter, KMUTEX *mutex);
void MpDevUnregister(MP_ADAPTER *adapter, KMUTEX *mutex);
NTSTATUS MpDevDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS MpDevQueueEvent(pal_context *ctx, UCHAR *event, ULONG length);
NTSTATUS MpDevQueueAclData(pal_context *ctx, UCHAR *packet, ULONG length);

// The Bluetooth stack link.
ULONG BtKernAttach(pal_context *ctx, PVOID driverObject, ULONG registrationValue);
void BtKernDetach(pal_context *ctx);
void BtKernStart(BtKernLink *link);
void BtKernStop(BtKernLink *link);
NTSTATUS BtKernForwardData(pal_context *ctx, UCHAR *packet, ULONG length);
NTSTATUS BtKernForwardEvent(pal_context *ctx, UCHAR *event, ULONG length);
NTSTATUS BtKernIoctl(BtKernLink *link, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength, ULONG *handle);

// The PAL's OS shim and the adapter hooks it registers.
UCHAR pal_os_ops_attach(pal_context *ctx);
void PalShimNotify(NDIS_PORT_NUMBER port, ULONG code, NDIS_STATUS status, ULONG zero, ULONG length, const void *data,
                   MP_ADAPTER *adapter);
// Queues the completed lists for a run at passive level (any IRQL).
void PalShimSendComplete(MP_ADAPTER *adapter, PNET_BUFFER_LIST lists, ULONG flags);
// Returns the queued lists' buffers and tells the PAL of their completion;
// inside the PAL core (the worker's cycle runs what is queued).
void PalShimRunSendCompletions(pal_context *ctx);
void PalShimReceive(MP_ADAPTER *adapter, PNET_BUFFER_LIST chain, ULONG count, ULONG flags);
