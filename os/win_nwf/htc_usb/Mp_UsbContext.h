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

// The transmit packet ring.
constexpr USHORT MP_USB_TX_RING_SIZE = 512;

struct UsbTxRingEntry {
    wbuf *Frame;
    ULONGLONG EnqueueTimeMs; // up-time when the frame was put
};

// Receive transfers in the order they were handed to the bus, so that
// completions running side by side are parsed one after the other in that
// order. At most 255 reads exist, so 256 places always suffice.
constexpr ULONG MP_USB_RX_ORDER_SLOTS = 256;

struct UsbRxOrderSlot {
    WDFUSBOBJECT Object;    // the read's request object
    UCHAR Done;             // completed, waiting for its turn
    NTSTATUS IoStatus;
    USBD_STATUS UsbdStatus;
    ULONG Length;           // bytes received
};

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
    UsbTxRingEntry UsbTxRing[MP_USB_TX_RING_SIZE];
    USHORT UsbTxRingGet;   // oldest entry
    USHORT UsbTxRingPut;
    USHORT UsbTxRingCount; // 0..512
    UCHAR UsbTxDeferred;   // a small batch was held back for the next tick

    // The receive carry-over state: a record split across two transfers.
    // The carry-over lock also guards the order of the reads.
    WDFSPINLOCK UsbRxCarryLock;
    USHORT RxRemaining;    // bytes of the split record (padding included) still due
    USHORT RxPad;          // padding counted in RxRemaining
    USHORT RxCopied;       // payload bytes already in RxCarried
    USHORT RxCarryLength;  // the split frame's whole length
    wbuf *RxCarried;       // the first part, or null when no buffer could be had
    UsbRxOrderSlot RxOrder[MP_USB_RX_ORDER_SLOTS];
    USHORT RxOrderHead;    // oldest read still to be parsed
    USHORT RxOrderCount;
    UCHAR RxOrderBusy;     // a completion is parsing; the others leave their reads to it

    // Pipe-reset work records: transmit, receive, message-in, command.
    UsbPipeResetRecord *UsbPipeResetRecords[4];
    volatile LONG UsbPipeResetPending; // reset work items queued or running

    // One packer at a time, so frames go on the wire in ring order; a
    // request for a transfer made while one packs is left to that one.
    volatile LONG TxPackBusy;
    volatile LONG TxPackAgain;
    // Until the worker threads own the management-completion ring: told of
    // every transmit completion, so parked management frames get completed.
    void (*TxMgtKick)(MP_ADAPTER *adapter);

    // What the streams dropped: receive transfers cut short by a record that
    // cannot be (bad tag, impossible length, past the bytes received), split
    // records whose rest never came, frames and messages without a buffer.
    volatile LONG RxGarbageDrops;
    volatile LONG RxCarryDrops;
    volatile LONG RxNoBufferDrops;
    volatile LONG MsgInDrops;
};
