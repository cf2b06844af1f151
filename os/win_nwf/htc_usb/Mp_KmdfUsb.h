// The KMDF USB transport: the driver and miniport device objects, the USB
// target with its four pipes and request lists, the command path, pipe
// recovery and the firmware download.
#pragma once
#include "os/win_nwf/htc_usb/Mp_UsbContext.h"
#include "platform/kmdf.h"
#include "platform/kmdf_usb.h"
#include "platform/ndis.h"

struct wyn_hw_os_block;

struct MP_ADAPTER;
struct wyn_hw_device;
struct wbuf;

// ---- Driver and miniport device ----------------------------------------------------------------
NTSTATUS MpWdfDriverCreate(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
// Tries up to 10 times, 1 second apart; returns the last status.
NTSTATUS MpWdfDriverCreateRetry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS MpWdfDeviceMiniportCreate(MP_ADAPTER *adapter);

// Selective suspend.
NDIS_STATUS MpUsbIdleNotification(NDIS_HANDLE adapterContext, BOOLEAN forceIdle);
void MpUsbCancelIdleNotification(NDIS_HANDLE adapterContext);

// ---- Settings --------------------------------------------------------------------------------------
// Where the transport's settings sit in the registry block: group 0, at
// these byte positions. A missing block, or a request count of 0, gives
// the default.
constexpr ULONG MP_REG_USB_GROUP = 0;
constexpr ULONG MP_REG0_IS_FENNET = 48;                // 32-bit "isFennet", device type
constexpr ULONG MP_REG0_MAX_TX_URB = 52;               // 8-bit "maxTxUrb"
constexpr ULONG MP_REG0_MAX_RX_URB = 53;               // 8-bit "maxRxUrb"
constexpr ULONG MP_REG0_MAX_TX_STREAM_PKG_NUM = 54;    // 16-bit "maxTxStreamPkgNum"
constexpr ULONG MP_REG0_TX_STREAM_L1_PKG_NUM_THR = 56; // 32-bit "txStreamL1PkgNumThr"
constexpr ULONG MP_REG0_TX_STREAM_L1_AGG_NUM_THR = 60; // 16-bit "txStreamL1AggNumThr"

constexpr UCHAR MP_USB_DEFAULT_MAX_TX_URB = 8;
constexpr UCHAR MP_USB_DEFAULT_MAX_RX_URB = 8;
constexpr USHORT MP_USB_DEFAULT_MAX_TX_STREAM_PKG_NUM = 20;
constexpr ULONG MP_USB_DEFAULT_TX_STREAM_L1_PKG_NUM_THR = 1000;
constexpr USHORT MP_USB_DEFAULT_TX_STREAM_L1_AGG_NUM_THR = 5;

ULONG MpUsbDeviceType(MP_ADAPTER *adapter);
UCHAR MpUsbMaxTxUrb(MP_ADAPTER *adapter);
UCHAR MpUsbMaxRxUrb(MP_ADAPTER *adapter);
USHORT MpUsbMaxTxStreamPkgNum(MP_ADAPTER *adapter);
ULONG MpUsbTxStreamL1PkgNumThr(MP_ADAPTER *adapter);
USHORT MpUsbTxStreamL1AggNumThr(MP_ADAPTER *adapter);

// ---- Request items ------------------------------------------------------------------------------------
constexpr ULONG MP_USB_CMD_REQUESTS = 16;
constexpr ULONG MP_USB_CMD_BUFFER_SIZE = 512;
constexpr ULONG MP_USB_CMD_TRANSFER_MAX = 64; // bytes of a command per transfer
constexpr ULONG MP_USB_TX_BUFFER_SIZE = 32768;
constexpr ULONG MP_USB_MSG_IN_REQUESTS = 8;
constexpr ULONG MP_USB_MSG_IN_BUFFER_SIZE = 64;
constexpr ULONG MP_USB_RX_BUFFER_SIZE = 16384;

// Command and transmit requests.
struct UsbOutRequestItem {
    MP_ADAPTER *Adapter;
    WDFMEMORY DataMemory;
    WDFREQUEST Request;
    UCHAR IsUsed;           // 1 while sent
    UCHAR OneOff;           // built for one send, deleted at completion
    UCHAR *TxBuffer;        // 32 KB, transmit requests only
    USHORT PackedLength;    // bytes packed so far
    wbuf *CompletionBuffer; // released when the transfer completes
    UCHAR CarriesMgt;       // packed a copy of a parked management frame
};

struct UsbRxRequestItem {
    MP_ADAPTER *Adapter;
    WDFMEMORY Memory;
    WDFREQUEST Request;
    UCHAR *Buffer; // 16,384 bytes, "FBXR"
};

struct UsbMsgInRequestItem {
    MP_ADAPTER *Adapter;
    WDFMEMORY Memory;
    WDFREQUEST Request;
    UCHAR *Buffer; // 64 bytes, "FBIM"
};

extern const WDF_OBJECT_CONTEXT_TYPE_INFO UsbOutRequestItem_TYPE_INFO;
extern const WDF_OBJECT_CONTEXT_TYPE_INFO UsbRxRequestItem_TYPE_INFO;
extern const WDF_OBJECT_CONTEXT_TYPE_INFO UsbMsgInRequestItem_TYPE_INFO;
UsbOutRequestItem *GetUsbOutRequestItem(WDFUSBOBJECT object);
UsbRxRequestItem *GetUsbRxRequestItem(WDFUSBOBJECT object);
UsbMsgInRequestItem *GetUsbMsgInRequestItem(WDFUSBOBJECT object);

// ---- Creation and teardown ---------------------------------------------------------------------------------
NTSTATUS MpWDFUsbTargetInit(MP_ADAPTER *adapter);
NTSTATUS MPUsbInit(MP_ADAPTER *adapter);
NTSTATUS ConfigureDevice(MP_ADAPTER *adapter);
NTSTATUS SelectInterfaces(MP_ADAPTER *adapter);
NTSTATUS InitCommandPipe(MP_ADAPTER *adapter, UCHAR index);
NTSTATUS InitTxPipe(MP_ADAPTER *adapter, UCHAR index);
NTSTATUS MpUsbInitMsgInRequests(MP_ADAPTER *adapter, UCHAR index);
NTSTATUS MpUsbInitRxRequests(MP_ADAPTER *adapter, UCHAR index);
NTSTATUS initMsgInRequestList(MP_ADAPTER *adapter);
NTSTATUS initRxRequestList(MP_ADAPTER *adapter);
NTSTATUS MpUsbSubmitMsgInRequest(MP_ADAPTER *adapter, WDFUSBOBJECT object);
NTSTATUS MpUsbSubmitRxRequest(MP_ADAPTER *adapter, WDFUSBOBJECT object);
NTSTATUS MpUsbStartPipes(MP_ADAPTER *adapter);
void MpUsbCancelAllRequests(MP_ADAPTER *adapter);
void MpUsbFreeAllRequests(MP_ADAPTER *adapter);

// ---- Command path -------------------------------------------------------------------------------------------
// Sends one framed message on the command pipe in transfers of at most 64
// bytes; the last carries completionBuffer. On any failure the caller keeps
// completionBuffer.
NTSTATUS MPUsbCommand(MP_ADAPTER *adapter, UCHAR pipeIndex, const UCHAR *data, ULONG length,
                      wbuf *completionBuffer);
constexpr UCHAR MP_USB_CMD_SENT = 0;
constexpr UCHAR MP_USB_CMD_DETACHED = 0x9D;
constexpr UCHAR MP_USB_CMD_FAILED = 0x9A;
UCHAR MpUsbSubmitRebootCmd(MP_ADAPTER *adapter, UCHAR pipeIndex, const UCHAR *data, ULONG length,
                           wbuf *completionBuffer);
// The firmware's reboot command.
extern const UCHAR MP_USB_REBOOT_CMD[4];
void MpUsbSendRebootCmd(wyn_hw_device *device, UCHAR useList);
void UsbCommandRequestCompletionRoutine(WDFREQUEST request, WDFIOTARGET target,
                                        PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);
void UsbRxRequestCompletionRoutine(WDFREQUEST request, WDFIOTARGET target,
                                   PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);
void UsbMsgInRequestCompletionRoutine(WDFREQUEST request, WDFIOTARGET target,
                                      PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);

// ---- Pipe recovery and transmit control -------------------------------------------------------------------
void MpUsbSchedulePipeReset(MP_ADAPTER *adapter, UsbPipeResetRecord *record);
void MpUsbPipeResetRoutine(PVOID context, NDIS_HANDLE workItem);
NTSTATUS MpUsbPipeAbortSync(MP_ADAPTER *adapter, ULONG role);
NTSTATUS MpUsbPipeResetSync(MP_ADAPTER *adapter, ULONG role);
NTSTATUS MpUsbPipeSubmitUrb(MP_ADAPTER *adapter, ULONG role);
void MpUsbStopTxPipe(MP_ADAPTER *adapter);
void MpUsbResumeTxPipe(MP_ADAPTER *adapter);
void MpUsbTxPipeControl(MP_ADAPTER *adapter, UCHAR resume);

// The bridge's OS block (null before the bridge device exists), its
// HTC-running flag, and the handover of a completed command's buffer to
// HIF through the OS block's HIF handle.
wyn_hw_os_block *MpUsbOsBlock(MP_ADAPTER *adapter);
BOOLEAN MpUsbHtcRunning(MP_ADAPTER *adapter);
void MpUsbSetHtcRunning(MP_ADAPTER *adapter, UCHAR running);
void MpUsbHifTxComplete(MP_ADAPTER *adapter, wbuf *buffer);

// ---- Firmware download ---------------------------------------------------------------------------------------
constexpr ULONG MP_FW_LOAD_ADDRESS = 0x501000;
constexpr ULONG MP_FW_CHUNK = 4096;
constexpr UCHAR MP_FW_REQ_DOWNLOAD = 0x30;
constexpr UCHAR MP_FW_REQ_START = 0x31;
constexpr ULONG MP_FW_START_TYPE0 = 0x903000;
constexpr ULONG MP_FW_START_OTHER = 0x906000;
constexpr USHORT MP_FW_BCD_IMAGE_B = 0x0202;

// The three images, each followed by its length (32-bit little-endian).
constexpr ULONG MP_FW_IMAGE_A_LENGTH = 72672;
constexpr ULONG MP_FW_IMAGE_B_LENGTH = 75292;
constexpr ULONG MP_FW_IMAGE_C_LENGTH = 54908;
extern const UCHAR *const MpFwImageA;
extern const UCHAR *const MpFwImageB;
extern const UCHAR *const MpFwImageC;
// The length stored after an image of the given size.
ULONG MpFwImageStoredLength(const UCHAR *image, ULONG imageLength);

NTSTATUS MPUsbControlExt(MP_ADAPTER *adapter, UCHAR request, USHORT value, USHORT index,
                         PVOID buffer, ULONG length, BOOLEAN directionIn);
// 0, the failing transfer's status, or -1 when the target does not start.
NTSTATUS MpUsbDownloadImage(MP_ADAPTER *adapter, const UCHAR *image, ULONG length, ULONG loadAddress);
// The image for this device: by the device-type setting and bcdDevice.
void MpUsbSelectFirmwareImage(MP_ADAPTER *adapter, const UCHAR **image, ULONG *length);
NTSTATUS MpUsbDownloadFirmware(MP_ADAPTER *adapter);
BOOLEAN MpUsbIsDeviceType1(MP_ADAPTER *adapter);
