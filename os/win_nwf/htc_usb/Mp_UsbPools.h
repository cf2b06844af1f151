// The fixed pools of USB frame buffers behind network-buffer types 7
// (management and target messages), 8 (received frames, each bound to an
// NDIS net buffer) and 9 (frame copies).
#pragma once
#include "os/win_nwf/include/wbuf.h"

struct MP_ADAPTER;

constexpr ULONG MP_WBUF_POOL7_COUNT = 40;
constexpr ULONG MP_WBUF_POOL8_COUNT = 256;
constexpr ULONG MP_WBUF_POOL9_COUNT = 512;
constexpr ULONG MP_WBUF7_SIZE = 2500;
// Also the largest frame the receive stream accepts.
constexpr ULONG MP_WBUF8_SIZE = 3852;
constexpr ULONG MP_WBUF9_SIZE = 2500;

// One pool entry.
struct MP_USB_WBUF_DESC {
    SINGLE_LIST_ENTRY Link;
    UCHAR *Buffer;
    ULONG BufferSize;
    MP_ADAPTER *Adapter;
    PMDL Mdl;              // type 8: over the whole buffer
    PNET_BUFFER NetBuffer; // type 8: on that MDL
    PVOID MappedAddress;   // type 8
    wbuf Wbuf;
};

struct MP_USB_WBUF_POOL {
    MP_USB_WBUF_DESC *Entries; // one tracked array, or null when not built
    SINGLE_LIST_ENTRY FreeList;
    NDIS_SPIN_LOCK Lock;
    ULONG Count;
    ULONG BufferSize;
};

// 0 or STATUS_INSUFFICIENT_RESOURCES (type 8: or the receive-context
// status); a failed build leaves nothing of itself behind.
NTSTATUS MpAllocWbufPool7(MP_ADAPTER *adapter);
NTSTATUS MpAllocWbufPool8(MP_ADAPTER *adapter);
NTSTATUS MpAllocWbufPool9(MP_ADAPTER *adapter);
// Free every buffer (type 8 also its MDL and net buffer), then the array.
void MpFreeWbufPool7(MP_ADAPTER *adapter);
void MpFreeWbufPool8(MP_ADAPTER *adapter);
void MpFreeWbufPool9(MP_ADAPTER *adapter);
// Interlocked pop; null when the pool is empty.
MP_USB_WBUF_DESC *MpGetWbuf7(MP_ADAPTER *adapter);
MP_USB_WBUF_DESC *MpGetWbuf8(MP_ADAPTER *adapter);
MP_USB_WBUF_DESC *MpGetWbuf9(MP_ADAPTER *adapter);
// Interlocked push; an entry of another pool is refused.
void MpPutWbuf7(MP_ADAPTER *adapter, MP_USB_WBUF_DESC *desc);
void MpPutWbuf8(MP_ADAPTER *adapter, MP_USB_WBUF_DESC *desc);
void MpPutWbuf9(MP_ADAPTER *adapter, MP_USB_WBUF_DESC *desc);
