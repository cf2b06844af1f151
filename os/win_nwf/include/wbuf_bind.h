// The records that own the bytes of the NDIS-backed buffer types, and the
// calls by which the buffer layer reaches their owners: the transmit
// descriptors, transmit-buffer records and coalesce buffers of the send
// path, the receive contexts and receive buffers of the receive path, the
// bridge's receive requeue and the OS shim's raised transmit dispatch.
#pragma once
#include <cstddef>
#include "os/win_nwf/include/wbuf.h"

struct MP_ADAPTER;
struct wyn_hw_device;
struct wyn_softc;

// A list head with its own spin lock.
struct MP_LOCKED_LIST {
    LIST_ENTRY Head;
    NDIS_SPIN_LOCK Lock;
};
void MpInitListLock(MP_LOCKED_LIST *list);
bool MpLockedListEmpty(MP_LOCKED_LIST *list);

#define MP_CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type *>(reinterpret_cast<UCHAR *>(address) - offsetof(type, field)))

// ---- Send side -----------------------------------------------------------------------------
// A list of NET_BUFFER_LISTs linked through their own next pointers.
struct MP_NBL_QUEUE {
    PNET_BUFFER_LIST Head;
    PNET_BUFFER_LIST Tail;
    ULONG Count;
};
void MpNblQueueAppend(MP_NBL_QUEUE *q, PNET_BUFFER_LIST nbl);
// Takes the whole list; the last list's next pointer is null.
PNET_BUFFER_LIST MpNblQueueTake(MP_NBL_QUEUE *q, ULONG *count);

// A 64 KB chunk of transmit buffers.
constexpr ULONG MP_TX_MAX_CHUNKS = 552;
constexpr ULONG MP_TX_CHUNK_SIZE = 0x10000;
struct MP_TX_CHUNK {
    ULONG Pages;
    ULONG FreePages;
    ULONG BytesUsed;
    ULONGLONG DeviceAddress;
    UCHAR *Base;
};
constexpr ULONG MP_TX_BUFFER_RECORDS = 55;

constexpr USHORT MP_TX_DESC_SG_DONE = 0x4;
constexpr USHORT MP_TX_DESC_SG_FAILED = 0x8;
constexpr USHORT MP_TX_DESC_SG_REFUSED = 0x10;
// Miniport's bits of the NBL flag word; 0x1000 marks a list the driver made.
constexpr ULONG MP_NBL_FLAGS_MINIPORT = 0xF000;
constexpr ULONG MP_NBL_FLAG_INTERNAL = 0x1000;
constexpr UCHAR MP_TX_DESC_MARK_FRAME = 4;
constexpr USHORT MP_TX_DESC_FROM_NDIS = 0x20;
constexpr USHORT MP_TX_DESC_COALESCE = 0x40;
constexpr ULONG MP_TX_DESC_SG_INLINE = 4;
constexpr ULONG MP_TX_DESC_BUFFER = 2500;
constexpr ULONG MP_TX_COALESCE_SIZE = 3852;

struct MP_TX_DESC {
    LIST_ENTRY Link;
    UCHAR Marks;
    UCHAR SgOpen;
    USHORT Flags;
    MP_ADAPTER *Adapter;
    PVOID SgStorage;
    LONG Mapped;
    NTSTATUS MapResult;
    USHORT SgListCount;
    PVOID SgLists[MP_TX_DESC_SG_INLINE];
    PNET_BUFFER_LIST Nbl;
    PVOID SendContext;
    PVOID CoalesceBuffer;
    PMDL CoalesceMdl;
    PVOID CoalesceMdlVa;
    ULONG CoalesceMdlOffset;
    wbuf Wbuf;
};

// Per-frame extension of a descriptor frame, kept in the NET_BUFFER's first
// miniport-reserved word: what the upper layers pushed into the backfill
// (less what they pulled), trimmed off the end, and the tail MDL they
// appended; completion undoes all three.
struct MP_TX_EXT {
    LONG PushDelta;
    ULONG TailLength;
    ULONG TrimmedLength;
    PMDL TailMdl;
};

// Transmit-buffer record behind types 1, 2 and 10.
struct MP_TX_BUFFER {
    LIST_ENTRY Link;
    MP_ADAPTER *Adapter;
    UCHAR *Buffer;
    ULONG BufferSize;
    ULONGLONG DeviceAddress;
    ULONG Carved;
    wbuf Wbuf;
};

void MpSendComplete(MP_ADAPTER *adapter, MP_TX_DESC *desc);
wbuf *MpAllocCoalesceWbuf(MP_ADAPTER *adapter, ULONG length);
void MpFreeCoalesceDescriptor(MP_ADAPTER *adapter, wbuf *b);
// Copies at most length bytes of the frame's NET_BUFFER data from offset.
ULONG MpCoalesceToBuffer(wbuf *frame, PVOID dst, ULONG offset, ULONG length);
NTSTATUS MpMapDescriptorSg(MP_ADAPTER *adapter, MP_TX_DESC *desc);
void MpRunSgQueue(MP_ADAPTER *adapter);
// The elements of one scatter-gather list that hold frame data: those the
// NET_BUFFER's current MDL offset covers are skipped and the first one
// is shortened; returns the count written to out (at most max).
ULONG MpSgFrameElements(const SCATTER_GATHER_LIST *list, ULONG offset, SCATTER_GATHER_ELEMENT *out, ULONG max);
NTSTATUS MpSendSgElements(MP_TX_DESC *desc);
void MpCompleteDescriptorAccounting(MP_ADAPTER *adapter, MP_TX_DESC *desc, NDIS_STATUS status);
void MpFreeDescriptorSgLists(MP_ADAPTER *adapter, MP_TX_DESC *desc);
PNET_BUFFER_LIST MpDetachNbl(MP_TX_DESC *desc);

// ---- Receive side ----------------------------------------------------------------------------
constexpr ULONG MP_RX_CTX_LOW_RESOURCES = 0x1;
constexpr ULONG MP_RX_CTX_FILLED = 0x2;
constexpr ULONG MP_RX_CTX_LOOKASIDE = 0x4;
constexpr ULONG MP_RX_DATA_SIZE = 3852;

struct MP_RX_CONTEXT {
    SINGLE_LIST_ENTRY Link;
    PNET_BUFFER_LIST Nbl;
    ULONG Flags;
    wbuf *Frame;
    DOT11_EXTSTA_RECV_CONTEXT RecvContext;
};

// Type-3 receive buffer.
struct MP_RX_BUFFER {
    MP_ADAPTER *Adapter;
    UCHAR *DataBuffer;
    PMDL Mdl;
    PNET_BUFFER NetBuffer;
    PVOID MdlVa;
    ULONG MdlOffset;
    wbuf Wbuf;
};

// Type-4 receive copy buffer.
struct MP_RX_COPY_BUFFER {
    MP_ADAPTER *Adapter;
    UCHAR *DataBuffer;
    PMDL Mdl;
    PNET_BUFFER NetBuffer;
    PVOID MdlVa;
    ULONG MdlOffset;
    wbuf Wbuf;
};

NTSTATUS MpAllocRxContext(MP_ADAPTER *adapter, MP_RX_CONTEXT **context);
void MpFreeRxContext(MP_ADAPTER *adapter, MP_RX_CONTEXT *context);
wbuf *MpAllocRxBuffer(MP_ADAPTER *adapter, ULONG length);
void MpReleaseRxBuffer(MP_ADAPTER *adapter, wbuf *b);
wbuf *MpAllocRxCopyBuffer(MP_ADAPTER *adapter, ULONG length);
void MpReleaseRxCopyBuffer(MP_ADAPTER *adapter, wbuf *b);

// ---- Bridge and OS shim ----------------------------------------------------------------------
NTSTATUS wyn_hw_rx_requeue(wyn_hw_device *dev, wbuf *b);
NTSTATUS wyn_os_tx_dispatch_raised(wyn_softc *sc, wbuf *b, SCATTER_GATHER_ELEMENT *elements,
                                   ULONG count, PVOID cb);
