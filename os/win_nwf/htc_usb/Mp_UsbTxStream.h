// The USB transmit stream: frames from HTC's data pipes packed into bulk
// transfers on the transmit pipe, and the queue counts HIF reports.
//
// Wire format of one transfer (little-endian), records back to back from
// offset 0:   L (2) | 0x697E (2) | L bytes of frame | pad to 4 bytes
// where the pad is present only when another record follows.
#pragma once
#include "os/win_nwf/htc_usb/Mp_UsbContext.h"
#include "platform/kmdf_usb.h"
#include "platform/ndis.h"

struct MP_ADAPTER;
struct wbuf;
struct UsbOutRequestItem;

constexpr USHORT MP_USB_TX_THRESHOLD = 20;
constexpr USHORT MP_USB_TX_TAG = 0x697E;
constexpr USHORT MP_USB_TX_MAX_FRAME = 1590; // longer frames are cut to this
constexpr ULONG MP_USB_TX_RECORD_HEADER = 4;
constexpr USHORT MP_USB_TX_PUT_REFUSED = 0xFFFF;

// Queues frame for the transmit pipe. A refused put returns
// STATUS_INSUFFICIENT_RESOURCES and the caller keeps the frame; once the
// ring holds it the frame is the stream's and the call returns 0.
NTSTATUS MpUsbTxEnqueue(MP_ADAPTER *adapter, UCHAR pipeIndex, const UCHAR *data, ULONG length,
                        wbuf *frame);

// HIF's queue questions.
USHORT MpUsbGetFreeTxCount(MP_ADAPTER *adapter);
USHORT MpUsbGetMaxTxCount(MP_ADAPTER *adapter);
USHORT MpUsbGetTxQueued(MP_ADAPTER *adapter);
USHORT MpUsbGetTxThreshold(MP_ADAPTER *adapter);
// Free command requests, counted under the command lock; 0 while the
// command list does not exist.
USHORT MpUsbGetFreeCmdCount(MP_ADAPTER *adapter);

// ---- The packet ring ------------------------------------------------------------------------
// 0, or 0xFFFF when the ring is full, missing or the device is detached.
USHORT MpUsbTxRingPut(MP_ADAPTER *adapter, wbuf *frame);
// Copies the oldest entry out: 0, or STATUS_UNSUCCESSFUL when empty.
NTSTATUS MpUsbTxRingGet(MP_ADAPTER *adapter, UsbTxRingEntry *entry);
// The count and, when asked and the ring is not empty, the enqueue time of
// the oldest entry.
USHORT MpUsbTxRingCount(MP_ADAPTER *adapter, ULONGLONG *oldestTimeMs);
USHORT MpUsbTxRingFree(MP_ADAPTER *adapter);
// Completes every queued frame; for Halt, once no transfer can start.
void MpUsbTxRingFlush(MP_ADAPTER *adapter);

// ---- The packer ---------------------------------------------------------------------------
// Packs and sends one transfer: STATUS_DEVICE_NOT_CONNECTED while detached,
// else 0.
NTSTATUS vkUsbSubmitTxData(MP_ADAPTER *adapter);
// Fills a free transmit request from the ring; the object (moved to the
// busy list) and its transfer length, or null when nothing is to be sent
// now. A batch is bounded by maxTxStreamPkgNum and by the 32 KB buffer.
WDFUSBOBJECT MpUsbTxStreamAggregate(MP_ADAPTER *adapter, UsbDeviceContext *ctx, USHORT *length);
NTSTATUS doUsbSend(UsbDeviceContext *ctx, WDFUSBOBJECT object, UsbOutRequestItem *item, USHORT length);
void UsbTxRequestCompletionRoutine(WDFREQUEST request, WDFIOTARGET target,
                                   PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);
