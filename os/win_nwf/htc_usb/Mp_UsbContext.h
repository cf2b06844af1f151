// The USB transport's context, kept inside the miniport adapter from
// Initialize to Halt.
#pragma once
#include "platform/kmdf_usb.h"

struct MP_ADAPTER;
struct wbuf;

// Pipe roles: the number each configured pipe has in the flag words and
// in the reset work records.
constexpr ULONG MP_USB_ROLE_TX = 1;     // configured pipe 0, bulk out
constexpr ULONG MP_USB_ROLE_RX = 2;     // configured pipe 1, bulk in
constexpr ULONG MP_USB_ROLE_MSG_IN = 3; // configured pipe 2, bulk in
constexpr ULONG MP_USB_ROLE_CMD = 4;    // configured pipe 3, bulk out

// Configured pipe indexes.
constexpr UCHAR MP_USB_PIPE_TX = 0;
constexpr UCHAR MP_USB_PIPE_RX = 1;
constexpr UCHAR MP_USB_PIPE_MSG_IN = 2;
constexpr UCHAR MP_USB_PIPE_CMD = 3;

// One pipe-reset work record.
struct UsbPipeResetRecord {
    MP_ADAPTER *Adapter;
    ULONG EpId; // role number
};

struct UsbDeviceContext {
    WDFUSBDEVICE UsbDevice; // the USB target device
    USB_DEVICE_DESCRIPTOR UsbDeviceDescriptor;
    WDFMEMORY ConfigurationDescriptor; // "PELK", the size the device reports
    UCHAR NumberConfiguredPipes;
    WDFUSBINTERFACE UsbInterface;

    volatile LONG UsbPipeResetFlag; // bit 1 << role while that pipe is reset
    volatile LONG UsbPipeStopFlag;  // bit 1 while the transmit data path is held

    // Command pipe.
    WDFUSBPIPE UsbCommandPipe; // 0 until first use
    WDFSPINLOCK UsbCommandLock;
    WDFSPINLOCK UsbCommandSendLock; // keeps the transfers of one message together
    WDFCOLLECTION UsbCommandFreeList;
    WDFCOLLECTION UsbCommandBusyList;

    // Transmit pipe.
    WDFUSBPIPE UsbTxPipe; // 0 until first use
    WDFSPINLOCK UsbTxListLock;
    WDFSPINLOCK UsbTxSendLock; // one transfer formatted and sent at a time
    WDFCOLLECTION UsbTxFreeList;
    WDFCOLLECTION UsbTxBusyList;
    WDF_USB_PIPE_INFORMATION UsbTxPipeInfo;

    // Message-in pipe.
    WDFUSBPIPE UsbMsgInPipe;
    WDFSPINLOCK UsbMsgInLock;
    WDFCOLLECTION UsbMsgInFreeList;
    WDFCOLLECTION UsbMsgInBusyList;

    // Receive pipe.
    WDFUSBPIPE UsbRxPipe;
    WDFSPINLOCK UsbRxLock;
    WDFCOLLECTION UsbIxFreeList;
    WDFCOLLECTION UsbRxBusyList;

    // The transmit packet ring.
    WDFSPINLOCK UsbTxRingLock;

    // The receive carry-over state.
    WDFSPINLOCK UsbRxCarryLock;

    // Pipe-reset work records: transmit, receive, message-in, command.
    UsbPipeResetRecord *UsbPipeResetRecords[4];
    volatile LONG UsbPipeResetPending; // reset work items queued or running

    // Until the bridge's OS block and the HIF handle carry them: the
    // HTC-running flag, and HIF's transmit-completion callback, which
    // releases the buffer of a completed command.
    volatile LONG HtcRunning;
    void (*HifTxComplete)(PVOID context, wbuf *buffer);
    PVOID HifTxCompleteContext;
};
