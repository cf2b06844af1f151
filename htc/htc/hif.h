// HIF: the thin host-interface layer between HTC and the USB transport. It
// binds one HTC instance to the device, maps HTC's pipe numbers onto the USB
// paths, answers HTC's queue questions and carries completions and received
// buffers back up with the pipe they came from.
#pragma once
#include "os/win_nwf/include/wbuf.h"
#include "platform/ndis.h"

struct MP_ADAPTER;
struct wyn_hw_os_block;

// HIF pipe numbers (not USB pipe indexes).
constexpr UCHAR HIF_UL_PIPE_DATA = 1;  // upload: transmit stream
constexpr UCHAR HIF_DL_PIPE_DATA = 2;  // download: receive stream
constexpr UCHAR HIF_DL_PIPE_MSG = 3;   // download: message-in
constexpr UCHAR HIF_UL_PIPE_CMD = 4;   // upload: command pipe
constexpr UCHAR HIF_UL_PIPE_DATA2 = 5; // upload: transmit stream

constexpr USHORT HIF_TX_MAX_QUEUE = 512;
constexpr USHORT HIF_TX_QUEUE_THRESHOLD = 20;

// Byte status of HIFSend: 0 sent or queued. A failure whose NTSTATUS has a
// low byte of 0 reads as HIF_SEND_FAILED, never as 0.
constexpr UCHAR HIF_SEND_OK = 0;
constexpr UCHAR HIF_SEND_FAILED = 0x01;

typedef void (*HIF_TX_COMPLETION)(PVOID context, wbuf *buffer);
typedef int (*HIF_RX_COMPLETION)(PVOID context, wbuf *buffer, UCHAR pipe);

// The record HTC passes to HIFPostInit.
struct HIF_CALLBACKS {
    PVOID Context;
    HIF_RX_COMPLETION rxCompletionHandler;
    HIF_TX_COMPLETION txCompletionHandler;
};

struct HifHandle {
    PVOID HtcHandle;                 // set when HTC binds
    PVOID Context;                   // passed back to every callback
    HIF_TX_COMPLETION TxCompletion;  // (context, buffer)
    HIF_RX_COMPLETION RxCompletion;  // (context, buffer, pipe)
    wyn_hw_os_block *OsBlock;
};

// Set once per process.
struct HifDeviceOps {
    int (*create)(HifHandle *hif, wyn_hw_os_block *osBlock);
    void (*removed)(PVOID htcHandle);
};

// The USB paths behind the pipes. The default table is the USB transport;
// a test may put its own in front of a target model.
struct HifUsbOps {
    NTSTATUS (*command)(MP_ADAPTER *adapter, UCHAR pipeIndex, const UCHAR *data, ULONG length,
                        wbuf *completionBuffer);
    NTSTATUS (*tx_enqueue)(MP_ADAPTER *adapter, UCHAR pipeIndex, const UCHAR *data, ULONG length,
                           wbuf *frame);
    NTSTATUS (*init_msg_in)(MP_ADAPTER *adapter, UCHAR index);
    USHORT (*free_tx_count)(MP_ADAPTER *adapter);
    USHORT (*max_tx_count)(MP_ADAPTER *adapter);
    USHORT (*tx_queued)(MP_ADAPTER *adapter);
    USHORT (*tx_threshold)(MP_ADAPTER *adapter);
    USHORT (*free_cmd_count)(MP_ADAPTER *adapter);
};
// Installs ops (null: the USB transport) and returns the table it replaced.
const HifUsbOps *HIFSetUsbOps(const HifUsbOps *ops);

void HIFRegisterCallbacks(const HifDeviceOps *ops);
HifHandle *HIFCreateHandle(wyn_hw_os_block *osBlock);
// 0 when the handle was made and the create callback returned 0, else -1.
int HIFDeviceInserted(wyn_hw_os_block *osBlock);
void HIF_USBDeviceDetached(wyn_hw_os_block *osBlock);
void HIFPostInit(HifHandle *hif, PVOID htcHandle, const HIF_CALLBACKS *callbacks);
void HIFGetDefaultPipe(HifHandle *hif, UCHAR *ulPipe, UCHAR *dlPipe);
NTSTATUS HIFStart(HifHandle *hif);
// On any nonzero status both buffers stay the caller's.
UCHAR HIFSend(HifHandle *hif, UCHAR pipe, wbuf *hdrBuf, wbuf *buf);
USHORT HIFGetFreeQueueNumber(HifHandle *hif, UCHAR pipe);
USHORT HIFGetMaxQueueNumber(HifHandle *hif, UCHAR pipe);
USHORT HIFGetQueueNumber(HifHandle *hif, UCHAR pipe);
USHORT HIFGetQueueThreshold(HifHandle *hif, UCHAR pipe);
// Asks the HeartBeat thread for a firmware recovery: raises the adapter's count.
void MpUsbNotifyFwException(HifHandle *hif);
ULONG HIFGetSkipSameChanSetting(wyn_hw_os_block *osBlock);
USHORT HIFGetWmiCmdTimeoutLimit(wyn_hw_os_block *osBlock);

// The HIF handle the OS block holds (null when none).
HifHandle *HIFGetHandle(wyn_hw_os_block *osBlock);

// Upward: the USB completion and receive paths hand their buffers to HTC
// through these. Without a bound HTC the buffer is freed.
void HIFUsbTxComplete(HifHandle *hif, wbuf *buffer);
void HIFUsbRxComplete(HifHandle *hif, wbuf *buffer, UCHAR pipe);
