// The USB frame-buffer pools behind network-buffer types 7, 8 and 9.
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"

namespace {
// Carves each pool out of one descriptor array plus a separately allocated buffer per descriptor,
// and hands descriptors out through a spin-locked singly linked list. Building sets up the array
// and lock, fills the entries one by one and pushes each finished one; get pops and put pushes
// back. If any step fails, the whole pool is torn down through the same path as a normal free. A
// null array pointer marks a pool that is not built, and get, put and free all test it first.
const ULONG TAG_DESC = POOL_TAG("WynM");
const ULONG TAG_BUFFER = POOL_TAG("WHmt");

// Releases from the outside in: the net buffer refers to the MDL, and the MDL describes the
// buffer. Each null test lets a half-built entry, or one never reached, pass through.
void free_entry(MP_USB_WBUF_DESC *e)
{
    if (e->NetBuffer)
        NdisFreeNetBuffer(e->NetBuffer);
    if (e->Mdl)
        NdisFreeMdl(e->Mdl);
    if (e->Buffer)
        NdisFreeMemory(e->Buffer, e->BufferSize, 0);
    e->NetBuffer = nullptr;
    e->Mdl = nullptr;
    e->Buffer = nullptr;
}

// Walks the array, not the free list, so entries still handed out lose their buffers too; callers
// must have them all back first. A second call finds no array and does nothing.
void free_pool(MP_USB_WBUF_POOL *pool)
{
    if (!pool->Entries)
        return;
    for (ULONG i = 0; i < pool->Count; ++i)
        free_entry(&pool->Entries[i]);
    qfw_os_mem_free_tracked(pool->Entries);
    pool->Entries = nullptr;
    pool->FreeList.Next = nullptr;
    pool->Count = 0;
}

// Count, lock, free list and the zeroed descriptor array.
NTSTATUS begin_pool(MP_ADAPTER *adapter, MP_USB_WBUF_POOL *pool, ULONG count, ULONG size)
{
    // Overwrites the old pointer without freeing it, so a built pool must be freed before it is
    // built again.
    pool->Entries = nullptr;
    pool->Count = count;
    pool->BufferSize = size;
    pool->FreeList.Next = nullptr;
    NdisAllocateSpinLock(&pool->Lock);
    ULONG bytes = count * static_cast<ULONG>(sizeof(MP_USB_WBUF_DESC));
    pool->Entries = static_cast<MP_USB_WBUF_DESC *>(qfw_os_mem_alloc_tracked(
        adapter->MiniportAdapterHandle, bytes, TAG_DESC, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!pool->Entries) {
        pool->Count = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The zeroes are what let free_pool run after a partial build: entries not yet reached show
    // null pointers.
    NdisZeroMemory(pool->Entries, bytes);
    return STATUS_SUCCESS;
}

UCHAR *alloc_buffer(MP_ADAPTER *adapter, ULONG size)
{
    return static_cast<UCHAR *>(NdisAllocateMemoryWithTagPriority(adapter->MiniportAdapterHandle, size,
                                                                  TAG_BUFFER, NormalPoolPriority));
}

NTSTATUS build_flat(MP_ADAPTER *adapter, MP_USB_WBUF_POOL *pool, ULONG type, ULONG count, ULONG size)
{
    NTSTATUS status = begin_pool(adapter, pool, count, size);
    if (!NT_SUCCESS(status))
        return status;
    for (ULONG i = 0; i < count; ++i) {
        MP_USB_WBUF_DESC *e = &pool->Entries[i];
        e->Buffer = alloc_buffer(adapter, size);
        if (!e->Buffer) {
            // Also frees the entries already pushed; for instance, a failure at i = 3 releases
            // buffers 0 to 2.
            free_pool(pool);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        e->BufferSize = size;
        e->Adapter = adapter;
        wbuf_init(&e->Wbuf, type, size, e);
        // The list is last in, first out, so the entry built last is the first one handed out.
        NdisInterlockedPushEntryList(&pool->FreeList, &e->Link, &pool->Lock);
    }
    return STATUS_SUCCESS;
}

MP_USB_WBUF_DESC *pool_get(MP_USB_WBUF_POOL *pool)
{
    // Tested before the lock is touched, because only begin_pool initialises that lock.
    if (!pool->Entries)
        return nullptr;
    PSINGLE_LIST_ENTRY e = NdisInterlockedPopEntryList(&pool->FreeList, &pool->Lock);
    return e ? MP_CONTAINING_RECORD(e, MP_USB_WBUF_DESC, Link) : nullptr;
}

// The caller must own the entry and put it back once per get; the address range is all that is
// checked here.
void pool_put(MP_USB_WBUF_POOL *pool, MP_USB_WBUF_DESC *desc)
{
    // Only entries of this pool's array go back on its list.
    if (!desc || !pool->Entries || desc < pool->Entries || desc >= pool->Entries + pool->Count)
        return;
    NdisInterlockedPushEntryList(&pool->FreeList, &desc->Link, &pool->Lock);
}
} // namespace

NTSTATUS MpAllocWbufPool7(MP_ADAPTER *adapter)
{
    // 40 buffers of 2,500 bytes, 100,000 bytes in all besides the descriptors.
    return build_flat(adapter, &adapter->WbufPool7, WBUF_MGMT, MP_WBUF_POOL7_COUNT, MP_WBUF7_SIZE);
}

NTSTATUS MpAllocWbufPool9(MP_ADAPTER *adapter)
{
    return build_flat(adapter, &adapter->WbufPool9, WBUF_COPY, MP_WBUF_POOL9_COUNT, MP_WBUF9_SIZE);
}

// Each entry is bound to an NDIS net buffer over the whole buffer, so a
// received frame of the largest accepted size is indicated whole, and
// brings one receive context to the receive path's free list.
NTSTATUS MpAllocWbufPool8(MP_ADAPTER *adapter)
{
    MP_USB_WBUF_POOL *pool = &adapter->WbufPool8;
    NTSTATUS status = begin_pool(adapter, pool, MP_WBUF_POOL8_COUNT, MP_WBUF8_SIZE);
    if (!NT_SUCCESS(status))
        return status;
    for (ULONG i = 0; i < pool->Count; ++i) {
        MP_USB_WBUF_DESC *e = &pool->Entries[i];
        e->Buffer = alloc_buffer(adapter, MP_WBUF8_SIZE);
        if (!e->Buffer) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        e->BufferSize = MP_WBUF8_SIZE;
        // From here on, a failure leaves this entry partly built and off the free list; free_pool
        // still finds it through the array.
        e->Mdl = NdisAllocateMdl(adapter->MiniportAdapterHandle, e->Buffer, MP_WBUF8_SIZE);
        if (!e->Mdl) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        e->NetBuffer = NdisAllocateNetBuffer(adapter->RxNbPool, e->Mdl, 0, MP_WBUF8_SIZE);
        if (!e->NetBuffer) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        MmBuildMdlForNonPagedPool(e->Mdl);
        // The MDL describes nonpaged pool, so this yields the buffer's existing system address and
        // free_entry has nothing to unmap.
        e->MappedAddress = MmGetSystemAddressForMdlSafe(e->Mdl, NormalPoolPriority);
        if (!e->MappedAddress) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        MP_RX_CONTEXT *ctx = nullptr;
        status = MpAllocRxContext(adapter, &ctx);
        if (!NT_SUCCESS(status))
            break;
        // The context belongs to the receive path from here on; it frees
        // it with its free-context list.
        NdisInterlockedPushEntryList(&adapter->RxFreeContextList, &ctx->Link,
                                     &adapter->RxFreeContextLock);
        // Both counters rise with each context pushed. A later failure does not undo this: if the
        // buffer for i = 10 cannot be had, ten contexts stay on the adapter's list and stay
        // counted.
        InterlockedIncrement(&adapter->RxFreeContexts);
        InterlockedIncrement(&adapter->RxLiveContexts);
        e->Adapter = adapter;
        wbuf_init(&e->Wbuf, WBUF_USB_RX, MP_WBUF8_SIZE, e);
        // Pushed last, so a popped entry has its MDL, net buffer and mapped address in place.
        NdisInterlockedPushEntryList(&pool->FreeList, &e->Link, &pool->Lock);
    }
    // Reached by every break above as well as by a full build, so status alone decides whether the
    // pool survives.
    if (!NT_SUCCESS(status))
        free_pool(pool);
    return status;
}

void MpFreeWbufPool7(MP_ADAPTER *adapter) { free_pool(&adapter->WbufPool7); }
void MpFreeWbufPool8(MP_ADAPTER *adapter) { free_pool(&adapter->WbufPool8); }
void MpFreeWbufPool9(MP_ADAPTER *adapter) { free_pool(&adapter->WbufPool9); }

MP_USB_WBUF_DESC *MpGetWbuf7(MP_ADAPTER *adapter) { return pool_get(&adapter->WbufPool7); }
MP_USB_WBUF_DESC *MpGetWbuf8(MP_ADAPTER *adapter) { return pool_get(&adapter->WbufPool8); }
MP_USB_WBUF_DESC *MpGetWbuf9(MP_ADAPTER *adapter) { return pool_get(&adapter->WbufPool9); }

// The put must match the get's type: a descriptor given to another pool is dropped silently and
// does not return to its own list.
void MpPutWbuf7(MP_ADAPTER *adapter, MP_USB_WBUF_DESC *desc) { pool_put(&adapter->WbufPool7, desc); }
void MpPutWbuf8(MP_ADAPTER *adapter, MP_USB_WBUF_DESC *desc) { pool_put(&adapter->WbufPool8, desc); }
void MpPutWbuf9(MP_ADAPTER *adapter, MP_USB_WBUF_DESC *desc) { pool_put(&adapter->WbufPool9, desc); }
