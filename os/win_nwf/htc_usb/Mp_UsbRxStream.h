// The USB receive and message-in streams, and the message buffers that
// carry target messages both ways.
//
// Receive stream (little-endian), records back to back in transfers of at
// most 16,384 bytes:   L (2) | 0x4E00 (2) | L bytes of frame | pad to 4 bytes
// A record whose end lies past byte 16,384 continues at the start of the
// next transfer. Message-in: one message of 1 to 64 bytes per transfer.
#pragma once
#include "platform/kmdf_usb.h"
#include "platform/ndis.h"

struct MP_ADAPTER;
struct wyn_hw_os_block;
struct wbuf;

constexpr ULONG MP_USB_RX_TRANSFER_SIZE = 16384;
constexpr USHORT MP_USB_RX_TAG = 0x4E00;
constexpr ULONG MP_USB_RX_RECORD_HEADER = 4;
constexpr ULONG MP_USB_MSG_IN_MAX = 64;
constexpr ULONG MP_USB_MSG_IN_HEADROOM = 12;
constexpr ULONG MP_USB_WATCHDOG_PATTERN = 0x0000C600; // bytes 00 C6 00 00

// A management buffer (type 7) of size + headroom bytes (size + align - 1 +
// headroom when align is nonzero) whose data starts at the next multiple of
// align, then headroom bytes further on; the frame is empty. Null when none
// can be had ("wbuf alloc failed\n").
wbuf *MpAllocRxMsgWbuf(wyn_hw_os_block *osBlock, ULONG size, ULONG headroom, ULONG align);

// Parses one receive transfer of length bytes: the rest of a record split
// off the previous transfer, whole records, and the head of a record that
// goes on in the next transfer. Each frame is copied into a receive frame
// buffer (type 8) and handed to HIF on the data pipe. Transfers must come
// in the order the device sent them. Returns the frames handed up.
ULONG MpUsbRxStreamParse(MP_ADAPTER *adapter, const UCHAR *data, ULONG length);
// Forgets the split record and the order of the reads; for Halt, once no
// read is out.
void MpUsbRxStreamReset(MP_ADAPTER *adapter);
// Notes a read as handed to the bus: its completion is parsed only after
// those of the reads noted before it. MpUsbSubmitRxRequest does this as it
// sends; FALSE when no place is left.
BOOLEAN MpUsbRxNoteSubmitted(MP_ADAPTER *adapter, WDFUSBOBJECT object);

// One message-in transfer: the watchdog pattern clears the management
// buffer stop flag; the message is copied into a management buffer with 12
// bytes of headroom and handed to HIF on the message pipe.
void MpUsbMsgInDeliver(MP_ADAPTER *adapter, const UCHAR *data, ULONG length);
