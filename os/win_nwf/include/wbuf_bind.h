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

#define MP_CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type *>(reinterpret_cast<UCHAR *>(address) - offsetof(type, field)))

// ---- Send side -----------------------------------------------------------------------------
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
