// The USB target device, its configuration and pipes, the request lists of
// each pipe, the command path and the per-pipe abort-and-reset recovery.
#include <atomic>
#include <cstring>
#include "htc/htc/hif.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_UsbRxStream.h"
#include "os/win_nwf/htc_usb/Mp_UsbTxStream.h"
#include "os/win_nwf/include/osdep.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/wyn/wyn_hw.h"

// Brings up the USB target for an adapter, builds its request items ahead of traffic, sends
// commands and recovers pipes that fail. Each pipe has a free list and a busy list under one lock:
// a sender moves an item to busy before the send, and the item goes back to free once it
// completes. A failed transfer sets the pipe's bit in UsbPipeResetFlag and queues a work item that
// aborts, resets and restarts the pipe. MPUsbInit must run before the request and command
// functions, and MpUsbFreeAllRequests undoes it, deleting the target before the items, and the
// items before their lists and locks.
const WDF_OBJECT_CONTEXT_TYPE_INFO UsbOutRequestItem_TYPE_INFO = {
    sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), "UsbOutRequestItem", sizeof(UsbOutRequestItem)};
// The framework finds an object's context by its type info, so the object that creates an item and
// the getter that reads it must name the same one. new_in_item therefore takes the type info as an
// argument beside the item type.
const WDF_OBJECT_CONTEXT_TYPE_INFO UsbRxRequestItem_TYPE_INFO = {
    sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), "UsbRxRequestItem", sizeof(UsbRxRequestItem)};
const WDF_OBJECT_CONTEXT_TYPE_INFO UsbMsgInRequestItem_TYPE_INFO = {
    sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), "UsbMsgInRequestItem", sizeof(UsbMsgInRequestItem)};

const UCHAR MP_USB_REBOOT_CMD[4] = {0xFF, 0xFF, 0xFF, 0xFF};

namespace {
constexpr ULONG TAG_PELK = POOL_TAG("PELK");
constexpr ULONG TAG_FBXT = POOL_TAG("FBXT");
constexpr ULONG TAG_FBXR = POOL_TAG("FBXR");
constexpr ULONG TAG_FBIM = POOL_TAG("FBIM");
constexpr ULONG TAG_URST = POOL_TAG("URST");

// Passes of cancel_list over one busy list. Each pass sleeps at least 100 microseconds, so 1000
// passes give the bound of about 100 ms, or more where the system timer is coarse.
constexpr ULONG CANCEL_TRIES = 1000;
// Attempts pipe_sync makes at an abort or a reset, with a 1 ms sleep after each one that fails.
constexpr ULONG PIPE_SYNC_TRIES = 5;

UsbDeviceContext *ctx_of(MP_ADAPTER *adapter) { return &adapter->UsbContext; }

// Roles start at 1, so bit 0 stays unused: the transmit role 1 gives 0x2 and the command role 4
// gives 0x10. The literal 0x2 in MpUsbStopTxPipe and MpUsbResumeTxPipe is this bit for the
// transmit role.
LONG role_bit(ULONG role) { return static_cast<LONG>(1u << role); }

// An interlocked OR with 0 reads the flag word atomically and leaves it unchanged. Completion
// routines and work items change the word side by side, so it is not read with a plain load here.
bool reset_bit_set(UsbDeviceContext *ctx, ULONG role)
{
    return (InterlockedOr(&ctx->UsbPipeResetFlag, 0) & role_bit(role)) != 0;
}

// Moves the first object of from to to under lock; null when from is empty
// (or the move cannot be made, which leaves from as it was).
WDFUSBOBJECT take_first(WDFSPINLOCK lock, WDFCOLLECTION from, WDFCOLLECTION to)
{
    WdfSpinLockAcquire(lock);
    WDFUSBOBJECT o = WdfCollectionGetFirstItem(from);
    if (o) {
        // The object is added to its new list before it leaves the old one. A failed add then
        // needs no undoing, and the caller sees the same null as for an empty list.
        if (NT_SUCCESS(WdfCollectionAdd(to, o)))
            WdfCollectionRemove(from, o);
        else
            o = nullptr;
    }
    WdfSpinLockRelease(lock);
    return o;
}

// Moves o from one list to the other; the caller holds the lock.
void move_locked(WDFCOLLECTION from, WDFCOLLECTION to, WDFUSBOBJECT o)
{
    // Between the remove and the add the object is on neither list. The held lock hides that
    // moment from list_size and cancel_list, which would otherwise count one item too few.
    WdfCollectionRemove(from, o);
    if (!NT_SUCCESS(WdfCollectionAdd(to, o))) {
        // The collection could not grow: keep the object where it was
        // rather than lose it.
        WdfCollectionAdd(from, o);
    }
}

// For callers that do not hold the list's lock. A completion routine that already holds it must
// call move_locked instead, because a framework spin lock cannot be taken twice by the same
// thread.
void move(WDFSPINLOCK lock, WDFCOLLECTION from, WDFCOLLECTION to, WDFUSBOBJECT o)
{
    WdfSpinLockAcquire(lock);
    move_locked(from, to, o);
    WdfSpinLockRelease(lock);
}

// A request the driver created itself has to be reset like this between two uses, before it is
// formatted again. This also wipes the request's status, so a caller that wants the status of a
// failed send must read it first.
NTSTATUS reuse(WDFREQUEST request)
{
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    NTSTATUS status = WdfRequestReuse(request, &params);
    if (!NT_SUCCESS(status))
        wyn_dprintf("WdfRequestReuse failed!!!\n");
    return status;
}

// No attributes are given, so locks and lists get the framework's default parent, the driver
// object. They would outlive the adapter if MpUsbFreeAllRequests did not delete each one.
NTSTATUS make_lock(WDFSPINLOCK *lock) { return WdfSpinLockCreate(nullptr, lock); }
NTSTATUS make_list(WDFCOLLECTION *list) { return WdfCollectionCreate(nullptr, list); }

// Takes the handle's address so that it can clear it. A null handle is skipped, which lets the
// same cleanup run on a half-built item or context, and run twice.
void delete_object(WDFUSBOBJECT *o)
{
    if (*o) {
        WdfObjectDelete(*o);
        *o = nullptr;
    }
}

// ---- Building request items ------------------------------------------------------------------------
// One command (512-byte framework buffer) or transmit (32 KB pool buffer)
// request item; on failure nothing of it remains.
NTSTATUS new_out_item(MP_ADAPTER *adapter, bool tx, WDFUSBOBJECT *out)
{
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    attrs.ContextTypeInfo = &UsbOutRequestItem_TYPE_INFO;
    WDFUSBOBJECT object = nullptr;
    NTSTATUS status = WdfObjectCreate(&attrs, &object);
    if (!NT_SUCCESS(status)) {
        wyn_dprintf("%s: Can't allocate WdfObject\n", __func__);
        return status;
    }
    // The framework zeroes a new object's context. The cleanup below relies on it: a member not
    // reached before the failure is still null and is skipped.
    UsbOutRequestItem *item = GetUsbOutRequestItem(object);
    item->Adapter = adapter;
    // The request is created without a target, since MPUsbInit builds these items before the
    // command and transmit pipes have been fetched. The pipe is named later, when the request is
    // formatted.
    status = WdfRequestCreate(nullptr, nullptr, &item->Request);
    if (NT_SUCCESS(status)) {
        if (tx) {
            item->TxBuffer = static_cast<UCHAR *>(NdisAllocateMemoryWithTagPriority(
                adapter->MiniportAdapterHandle, MP_USB_TX_BUFFER_SIZE, TAG_FBXT, NormalPoolPriority));
            // The memory object only wraps the pool buffer and does not own it. Deleting
            // DataMemory leaves TxBuffer allocated, so each cleanup path frees the buffer
            // separately.
            status = item->TxBuffer ? WdfMemoryCreatePreallocated(nullptr, item->TxBuffer,
                                                                  MP_USB_TX_BUFFER_SIZE, &item->DataMemory)
                                    : STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // Here the framework allocates the buffer and frees it together with the memory
            // object. TxBuffer stays null, and that is how free_out_item tells a command item from
            // a transmit item.
            status = WdfMemoryCreate(nullptr, NonPagedPool, TAG_PELK, MP_USB_CMD_BUFFER_SIZE,
                                     &item->DataMemory, nullptr);
        }
    }
    if (!NT_SUCCESS(status)) {
        // The memory object goes before the buffer it describes, and the item's own object goes
        // last because the item structure lives in that object's context.
        delete_object(&item->DataMemory);
        if (item->TxBuffer)
            NdisFreeMemory(item->TxBuffer, MP_USB_TX_BUFFER_SIZE, 0);
        delete_object(&item->Request);
        WdfObjectDelete(object);
        return status;
    }
    *out = object;
    return STATUS_SUCCESS;
}

// Frees command and transmit items alike. The caller must have made sure that the request is not
// in flight and that no list still holds the object.
void free_out_item(WDFUSBOBJECT object)
{
    UsbOutRequestItem *item = GetUsbOutRequestItem(object);
    delete_object(&item->Request);
    delete_object(&item->DataMemory);
    if (item->TxBuffer) {
        NdisFreeMemory(item->TxBuffer, MP_USB_TX_BUFFER_SIZE, 0);
        item->TxBuffer = nullptr;
    }
    WdfObjectDelete(object);
}

// A receive (16 KB) or message-in (64 bytes) item; on failure nothing of it
// remains.
template <typename Item>
NTSTATUS new_in_item(MP_ADAPTER *adapter, const WDF_OBJECT_CONTEXT_TYPE_INFO *type, ULONG size,
                     ULONG tag, WDFUSBOBJECT *out)
{
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    attrs.ContextTypeInfo = type;
    WDFUSBOBJECT object = nullptr;
    NTSTATUS status = WdfObjectCreate(&attrs, &object);
    if (!NT_SUCCESS(status))
        return status;
    // Item may be any type with Adapter, Buffer, Memory and Request members, and type must be the
    // type info registered for that same Item. The cast is unchecked, so a mismatched pair would
    // read the context with the wrong layout.
    Item *item = static_cast<Item *>(WdfObjectGetTypedContextWorker(object, type));
    item->Adapter = adapter;
    item->Buffer = static_cast<UCHAR *>(NdisAllocateMemoryWithTagPriority(
        adapter->MiniportAdapterHandle, size, tag, NormalPoolPriority));
    status = item->Buffer ? WdfMemoryCreatePreallocated(nullptr, item->Buffer, size, &item->Memory)
                          : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = WdfRequestCreate(nullptr, nullptr, &item->Request);
    if (!NT_SUCCESS(status)) {
        delete_object(&item->Request);
        delete_object(&item->Memory);
        if (item->Buffer)
            NdisFreeMemory(item->Buffer, size, 0);
        WdfObjectDelete(object);
        return status;
    }
    *out = object;
    return STATUS_SUCCESS;
}

// Counterpart of new_in_item, to be called with the same type info and size the item was made
// with. As with the out items, the context disappears with the final delete, so nothing of the
// item may be used after it.
template <typename Item>
void free_in_item(WDFUSBOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO *type, ULONG size)
{
    Item *item = static_cast<Item *>(WdfObjectGetTypedContextWorker(object, type));
    delete_object(&item->Request);
    delete_object(&item->Memory);
    if (item->Buffer) {
        NdisFreeMemory(item->Buffer, size, 0);
        item->Buffer = nullptr;
    }
    WdfObjectDelete(object);
}

// Adds count new items to the free list, stopping at the first failure.
template <typename MakeItem>
NTSTATUS fill_list(WDFSPINLOCK lock, WDFCOLLECTION list, ULONG count, MakeItem make,
                   void (*free_item)(WDFUSBOBJECT))
{
    for (ULONG i = 0; i < count; ++i) {
        WDFUSBOBJECT object = nullptr;
        NTSTATUS status = make(&object);
        if (!NT_SUCCESS(status))
            return status;
        // Only the add needs the lock; the item is built outside it, where no one else can see it
        // yet.
        WdfSpinLockAcquire(lock);
        status = WdfCollectionAdd(list, object);
        WdfSpinLockRelease(lock);
        if (!NT_SUCCESS(status)) {
            // This item never reached the list, so it is freed here. Items added in earlier rounds
            // stay on the list and are released by MpUsbFreeAllRequests, so a failed fill leaves a
            // shorter but usable list.
            free_item(object);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// This and the next function fix the type and size, giving fill_list and free_requests the plain
// one-argument function pointer they expect.
void free_rx_item(WDFUSBOBJECT o)
{
    free_in_item<UsbRxRequestItem>(o, &UsbRxRequestItem_TYPE_INFO, MP_USB_RX_BUFFER_SIZE);
}
void free_msg_in_item(WDFUSBOBJECT o)
{
    free_in_item<UsbMsgInRequestItem>(o, &UsbMsgInRequestItem_TYPE_INFO, MP_USB_MSG_IN_BUFFER_SIZE);
}

ULONG list_size(WDFSPINLOCK lock, WDFCOLLECTION a, WDFCOLLECTION b)
{
    // Both counts are read in one hold of the lock. With two separate holds, an item moving
    // between the lists in the meantime would be counted twice or not at all.
    WdfSpinLockAcquire(lock);
    ULONG n = WdfCollectionGetCount(a) + WdfCollectionGetCount(b);
    WdfSpinLockRelease(lock);
    return n;
}

// Returns the address of the handle, not the handle, so the caller can tell two cases apart: a
// null result means an unknown role, while a null handle behind a good address means a pipe that
// has not been fetched yet. pipe_sync fails the first and treats the second as nothing to do.
WDFUSBPIPE *pipe_of_role(UsbDeviceContext *ctx, ULONG role)
{
    switch (role) {
    case MP_USB_ROLE_TX:
        return &ctx->UsbTxPipe;
    case MP_USB_ROLE_RX:
        return &ctx->UsbRxPipe;
    case MP_USB_ROLE_MSG_IN:
        return &ctx->UsbMsgInPipe;
    case MP_USB_ROLE_CMD:
        return &ctx->UsbCommandPipe;
    default:
        return nullptr;
    }
}

// Takes up to count free objects of a reading list and submits them.
void resubmit_in(MP_ADAPTER *adapter, ULONG role, ULONG count)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    // Any role other than receive is handled as message-in, so callers may pass only those two.
    bool rx = role == MP_USB_ROLE_RX;
    WDFSPINLOCK lock = rx ? ctx->UsbRxLock : ctx->UsbMsgInLock;
    WDFCOLLECTION freeList = rx ? ctx->UsbIxFreeList : ctx->UsbMsgInFreeList;
    WDFCOLLECTION busyList = rx ? ctx->UsbRxBusyList : ctx->UsbMsgInBusyList;
    if (!lock || !freeList || !busyList)
        return;
    for (ULONG i = 0; i < count; ++i) {
        // The item is put on the busy list before it is submitted, because its completion can run
        // before the submit call returns, and cancel_list looks for requests only on the busy
        // list. The loop also ends once the free list is empty, so passing the full count merely
        // tops up the reads that are not out.
        WDFUSBOBJECT o = take_first(lock, freeList, busyList);
        if (!o)
            break;
        NTSTATUS status = rx ? MpUsbSubmitRxRequest(adapter, o) : MpUsbSubmitMsgInRequest(adapter, o);
        if (!NT_SUCCESS(status)) {
            // The submit failed, so no completion will bring the item back and it is returned
            // here. The remaining items stay free for a later call.
            move(lock, busyList, freeList, o);
            break;
        }
    }
}
} // namespace

UsbOutRequestItem *GetUsbOutRequestItem(WDFUSBOBJECT object)
{
    return static_cast<UsbOutRequestItem *>(
        WdfObjectGetTypedContextWorker(object, &UsbOutRequestItem_TYPE_INFO));
}
UsbRxRequestItem *GetUsbRxRequestItem(WDFUSBOBJECT object)
{
    return static_cast<UsbRxRequestItem *>(
        WdfObjectGetTypedContextWorker(object, &UsbRxRequestItem_TYPE_INFO));
}
UsbMsgInRequestItem *GetUsbMsgInRequestItem(WDFUSBOBJECT object)
{
    return static_cast<UsbMsgInRequestItem *>(
        WdfObjectGetTypedContextWorker(object, &UsbMsgInRequestItem_TYPE_INFO));
}

// ---- Settings ------------------------------------------------------------------------------------------
namespace {
// Reads width bytes at position as a little-endian number: the bytes 0x10, 0x27 with width 2 give
// 0x2710, which is 10000. Width must be 1 to 4 to fit a ULONG. The fallback is used only when the
// whole group is missing; a stored zero comes back as zero.
ULONG reg_value(MP_ADAPTER *adapter, ULONG position, ULONG width, ULONG fallback)
{
    UCHAR *group = MpGetRegistryGroup(adapter, MP_REG_USB_GROUP);
    if (!group)
        return fallback;
    ULONG v = 0;
    for (ULONG i = 0; i < width; ++i)
        v |= static_cast<ULONG>(group[position + i]) << (8 * i);
    return v;
}
} // namespace

ULONG MpUsbDeviceType(MP_ADAPTER *adapter) { return reg_value(adapter, MP_REG0_IS_FENNET, 4, 0); }

// A fallback of 0 makes a missing group and a stored zero look alike, and both turn into the
// default. MPUsbInit builds this many transmit items.
UCHAR MpUsbMaxTxUrb(MP_ADAPTER *adapter)
{
    ULONG v = reg_value(adapter, MP_REG0_MAX_TX_URB, 1, 0);
    return v ? static_cast<UCHAR>(v) : MP_USB_DEFAULT_MAX_TX_URB;
}

// The setting is a single byte, so at most 255 reads can be asked for, which stays below the 256
// places of the receive order table. Widening it would break that bound.
UCHAR MpUsbMaxRxUrb(MP_ADAPTER *adapter)
{
    ULONG v = reg_value(adapter, MP_REG0_MAX_RX_URB, 1, 0);
    return v ? static_cast<UCHAR>(v) : MP_USB_DEFAULT_MAX_RX_URB;
}

USHORT MpUsbMaxTxStreamPkgNum(MP_ADAPTER *adapter)
{
    ULONG v = reg_value(adapter, MP_REG0_MAX_TX_STREAM_PKG_NUM, 2, 0);
    return v ? static_cast<USHORT>(v) : MP_USB_DEFAULT_MAX_TX_STREAM_PKG_NUM;
}

// Unlike the counts above, a stored zero is kept as a real threshold here; the default applies
// only when the registry group is missing. The next function works the same way.
ULONG MpUsbTxStreamL1PkgNumThr(MP_ADAPTER *adapter)
{
    return reg_value(adapter, MP_REG0_TX_STREAM_L1_PKG_NUM_THR, 4,
                     MP_USB_DEFAULT_TX_STREAM_L1_PKG_NUM_THR);
}

USHORT MpUsbTxStreamL1AggNumThr(MP_ADAPTER *adapter)
{
    return static_cast<USHORT>(reg_value(adapter, MP_REG0_TX_STREAM_L1_AGG_NUM_THR, 2,
                                         MP_USB_DEFAULT_TX_STREAM_L1_AGG_NUM_THR));
}

// ---- Links upward ----------------------------------------------------------------------------------------
wyn_hw_os_block *MpUsbOsBlock(MP_ADAPTER *adapter)
{
    // Each link may be absent while the adapter is being set up or torn down, so callers must
    // expect null.
    return adapter && adapter->HwDevice ? adapter->HwDevice->os_block : nullptr;
}

// An adapter without an OS block counts as not running, so commands, pipe recovery and
// resubmission all turn away early. The flag is a plain byte shared between threads and completion
// routines, hence the atomic access.
BOOLEAN MpUsbHtcRunning(MP_ADAPTER *adapter)
{
    wyn_hw_os_block *osb = MpUsbOsBlock(adapter);
    return osb && std::atomic_ref<UCHAR>(osb->HtcRunning).load() != 0;
}

// Any non-zero value is stored as 1. Without an OS block the call does nothing, so HwDevice must
// be attached before MPUsbInit for its call here to take effect.
void MpUsbSetHtcRunning(MP_ADAPTER *adapter, UCHAR running)
{
    if (wyn_hw_os_block *osb = MpUsbOsBlock(adapter))
        std::atomic_ref<UCHAR>(osb->HtcRunning).store(running ? 1 : 0);
}

void MpUsbHifTxComplete(MP_ADAPTER *adapter, wbuf *buffer)
{
    // Without a HIF handle above, the buffer is completed here.
    wyn_hw_os_block *osb = MpUsbOsBlock(adapter);
    HifHandle *hif = osb ? HIFGetHandle(osb) : nullptr;
    if (hif)
        HIFUsbTxComplete(hif, buffer);
    else if (buffer)
        wbuf_complete(buffer);
}

// ---- Creation ------------------------------------------------------------------------------------------------
NTSTATUS MpWdfDeviceMiniportCreate(MP_ADAPTER *adapter)
{
    // NDIS owns the device stack, so the framework device is created in miniport mode on top of
    // the device objects NDIS reports. The framework needs all three: the functional device, the
    // next lower one and the physical one.
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr, next = nullptr;
    NdisMGetDeviceProperty(adapter->MiniportAdapterHandle, &pdo, &fdo, &next, nullptr, nullptr);
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    attrs.ContextTypeInfo = &MP_DEVICE_CONTEXT_TYPE_INFO;
    NTSTATUS status = WdfDeviceMiniportCreate(MpGetWdfDriver(), &attrs, fdo, next, pdo,
                                              &adapter->WdfDevice);
    if (!NT_SUCCESS(status))
        return status;
    // Lets code that holds only the framework device find its adapter. The context exists only
    // once the device has been created, so the link is set after the status check.
    MpGetDeviceContext(adapter->WdfDevice)->Adapter = adapter;
    return STATUS_SUCCESS;
}

NTSTATUS MpWDFUsbTargetInit(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (ctx->UsbDevice)
        WdfObjectDelete(ctx->UsbDevice); // not lost to the zeroing below
    // The zeroing covers every list, lock and record handle in the context, not just the target's.
    // It must therefore run while none of those exist: before MPUsbInit or after
    // MpUsbFreeAllRequests.
    std::memset(ctx, 0, sizeof *ctx);
    NTSTATUS status = WdfUsbTargetDeviceCreate(adapter->WdfDevice, nullptr, &ctx->UsbDevice);
    if (!NT_SUCCESS(status)) {
        wyn_dprintf("%s: WdfUsbTargetDeviceCreate failed %x\n", __func__, status);
        ctx->UsbDevice = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(&ctx->UsbDeviceDescriptor, 0, sizeof ctx->UsbDeviceDescriptor);
    WdfUsbTargetDeviceGetDeviceDescriptor(ctx->UsbDevice, &ctx->UsbDeviceDescriptor);
    return STATUS_SUCCESS;
}

NTSTATUS SelectInterfaces(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    wyn_dprintf("SelectInterfaces...\n");
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    NTSTATUS status = WdfUsbTargetDeviceSelectConfig(ctx->UsbDevice, nullptr, &params);
    if (!NT_SUCCESS(status))
        return status;
    // The interface and the pipe count are copied only when the device has an interface. Otherwise
    // both keep the zeros from MPUsbInit's clearing, and the check below rejects the device. That
    // check wants index 3 to exist: four pipes pass and three fail.
    if (WdfUsbTargetDeviceGetNumInterfaces(ctx->UsbDevice) > 0) {
        ctx->UsbInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
        ctx->NumberConfiguredPipes = params.Types.SingleInterface.NumberConfiguredPipes;
    }
    wyn_dprintf("NumberConfiguredPipes = %d...\n", ctx->NumberConfiguredPipes);
    // Every path uses one of the four pipes: a device without them cannot
    // be driven.
    if (!ctx->UsbInterface || ctx->NumberConfiguredPipes <= MP_USB_PIPE_CMD)
        return STATUS_UNSUCCESSFUL;
    wyn_dprintf("SelectInterfaces done...\n");
    return STATUS_SUCCESS;
}

NTSTATUS ConfigureDevice(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    wyn_dprintf("ConfigureDevice...\n");
    USHORT size = 0;
    // With no buffer the call reports only the needed size, and STATUS_BUFFER_TOO_SMALL is its
    // normal answer. The second call below fetches the descriptor itself.
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(ctx->UsbDevice, nullptr, &size);
    if (status != STATUS_BUFFER_TOO_SMALL)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status; // a size query cannot succeed
    if (size == 0)
        return STATUS_UNSUCCESSFUL;
    PVOID buffer = nullptr;
    // From here on the descriptor memory belongs to the context. A failure further down does not
    // free it; MpUsbFreeAllRequests does.
    status = WdfMemoryCreate(nullptr, NonPagedPool, TAG_PELK, size, &ctx->ConfigurationDescriptor,
                             &buffer);
    if (!NT_SUCCESS(status)) {
        ctx->ConfigurationDescriptor = nullptr;
        return status;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(ctx->UsbDevice, buffer, &size);
    if (!NT_SUCCESS(status))
        return status;
    status = SelectInterfaces(adapter);
    wyn_dprintf("ConfigureDevice done...\n");
    return status;
}

// Called by MpUsbStartPipes, and also on demand by the command functions, since MPUsbInit leaves
// the pipe handle null. Without an interface it fails and leaves the handle null, so a later
// command tries again.
NTSTATUS InitCommandPipe(MP_ADAPTER *adapter, UCHAR index)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    ctx->UsbCommandPipe = ctx->UsbInterface
                              ? WdfUsbInterfaceGetConfiguredPipe(ctx->UsbInterface, index, nullptr)
                              : nullptr;
    return ctx->UsbCommandPipe ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS InitTxPipe(MP_ADAPTER *adapter, UCHAR index)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    // The init call sets the structure's size field, which the framework checks before it fills in
    // the rest. The information is kept in the context next to the pipe handle.
    WDF_USB_PIPE_INFORMATION_INIT(&ctx->UsbTxPipeInfo);
    ctx->UsbTxPipe = ctx->UsbInterface ? WdfUsbInterfaceGetConfiguredPipe(ctx->UsbInterface, index,
                                                                         &ctx->UsbTxPipeInfo)
                                       : nullptr;
    if (!ctx->UsbTxPipe)
        return STATUS_UNSUCCESSFUL;
    wyn_dprintf("Tx pipe's MaximumPacketSize = %d\n", ctx->UsbTxPipeInfo.MaximumPacketSize);
    return STATUS_SUCCESS;
}

NTSTATUS MPUsbInit(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (ctx->UsbDevice) {
        WdfObjectDelete(ctx->UsbDevice);
        ctx->UsbDevice = nullptr;
    }
    // Everything in the context starts from null, which the later cleanup depends on. Lists and
    // locks from an earlier run must already have been released, because their handles are lost
    // here.
    std::memset(ctx, 0, sizeof *ctx);
    wyn_dprintf("Before WdfUsbTargetDeviceCreate\n");
    NTSTATUS status = WdfUsbTargetDeviceCreate(adapter->WdfDevice, nullptr, &ctx->UsbDevice);
    if (!NT_SUCCESS(status)) {
        wyn_dprintf("WdfUsbTargetDeviceCreate failed %x\n", status);
        ctx->UsbDevice = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    wyn_dprintf("WdfUsbTargetDeviceCreate ok\n");
    WdfUsbTargetDeviceGetDeviceDescriptor(ctx->UsbDevice, &ctx->UsbDeviceDescriptor);
    if (!NT_SUCCESS(ConfigureDevice(adapter)))
        return STATUS_UNSUCCESSFUL;
    MpUsbSetHtcRunning(adapter, 1);
    ctx->UsbCommandPipe = nullptr;
    ctx->UsbTxPipe = nullptr;

    auto make_cmd = [adapter](WDFUSBOBJECT *o) { return new_out_item(adapter, false, o); };
    auto make_tx = [adapter](WDFUSBOBJECT *o) { return new_out_item(adapter, true, o); };
    // The tests run from left to right and stop at the first failure, so each fill_list comes
    // after the lock and list it uses. Whatever was made stays in the context for
    // MpUsbFreeAllRequests, and the rest stays null. The receive and message-in lists are only
    // created here; initRxRequestList and initMsgInRequestList fill them when their pipes start.
    if (!NT_SUCCESS(make_lock(&ctx->UsbTxRingLock)) || !NT_SUCCESS(make_lock(&ctx->UsbCommandLock)) ||
        !NT_SUCCESS(make_lock(&ctx->UsbCommandSendLock)) ||
        !NT_SUCCESS(make_list(&ctx->UsbCommandFreeList)) ||
        !NT_SUCCESS(make_list(&ctx->UsbCommandBusyList)) ||
        !NT_SUCCESS(fill_list(ctx->UsbCommandLock, ctx->UsbCommandFreeList, MP_USB_CMD_REQUESTS,
                              make_cmd, free_out_item)) ||
        !NT_SUCCESS(make_lock(&ctx->UsbTxListLock)) || !NT_SUCCESS(make_lock(&ctx->UsbTxSendLock)) ||
        !NT_SUCCESS(make_list(&ctx->UsbTxFreeList)) || !NT_SUCCESS(make_list(&ctx->UsbTxBusyList)) ||
        !NT_SUCCESS(fill_list(ctx->UsbTxListLock, ctx->UsbTxFreeList, MpUsbMaxTxUrb(adapter),
                              make_tx, free_out_item)) ||
        !NT_SUCCESS(make_lock(&ctx->UsbRxLock)) || !NT_SUCCESS(make_lock(&ctx->UsbRxCarryLock)) ||
        !NT_SUCCESS(make_list(&ctx->UsbIxFreeList)) || !NT_SUCCESS(make_list(&ctx->UsbRxBusyList)) ||
        !NT_SUCCESS(make_lock(&ctx->UsbMsgInLock)) || !NT_SUCCESS(make_list(&ctx->UsbMsgInFreeList)) ||
        !NT_SUCCESS(make_list(&ctx->UsbMsgInBusyList)))
        return STATUS_UNSUCCESSFUL;

    for (ULONG i = 0; i < 4; ++i) {
        auto *r = static_cast<UsbPipeResetRecord *>(NdisAllocateMemoryWithTagPriority(
            adapter->MiniportAdapterHandle, sizeof(UsbPipeResetRecord), TAG_URST, HighPoolPriority));
        if (!r) {
            // Frees only the records made so far. With i = 2, entries 0 and 1 are freed and
            // cleared, while 2 and 3 are still null.
            for (ULONG j = 0; j < i; ++j) {
                NdisFreeMemory(ctx->UsbPipeResetRecords[j], sizeof(UsbPipeResetRecord), 0);
                ctx->UsbPipeResetRecords[j] = nullptr;
            }
            return STATUS_UNSUCCESSFUL;
        }
        r->Adapter = adapter;
        // Ties index to role: record 0 serves role 1, the transmit pipe, and record 3 serves role
        // 4, the command pipe. check_failure relies on this when it picks the record at role - 1.
        r->EpId = i + 1;
        ctx->UsbPipeResetRecords[i] = r;
    }
    return STATUS_SUCCESS;
}

NTSTATUS initMsgInRequestList(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ctx->UsbMsgInLock || !ctx->UsbMsgInFreeList || !ctx->UsbMsgInBusyList)
        return STATUS_UNSUCCESSFUL;
    // A list built before (HIF started again) is kept, not doubled.
    ULONG have = list_size(ctx->UsbMsgInLock, ctx->UsbMsgInFreeList, ctx->UsbMsgInBusyList);
    if (have >= MP_USB_MSG_IN_REQUESTS)
        return STATUS_SUCCESS;
    auto make = [adapter](WDFUSBOBJECT *o) {
        return new_in_item<UsbMsgInRequestItem>(adapter, &UsbMsgInRequestItem_TYPE_INFO,
                                                MP_USB_MSG_IN_BUFFER_SIZE, TAG_FBIM, o);
    };
    return fill_list(ctx->UsbMsgInLock, ctx->UsbMsgInFreeList, MP_USB_MSG_IN_REQUESTS - have, make,
                     free_msg_in_item);
}

NTSTATUS initRxRequestList(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!ctx->UsbRxLock || !ctx->UsbIxFreeList || !ctx->UsbRxBusyList)
        return STATUS_UNSUCCESSFUL;
    ULONG want = MpUsbMaxRxUrb(adapter);
    ULONG have = list_size(ctx->UsbRxLock, ctx->UsbIxFreeList, ctx->UsbRxBusyList);
    if (have >= want)
        return STATUS_SUCCESS;
    auto make = [adapter](WDFUSBOBJECT *o) {
        return new_in_item<UsbRxRequestItem>(adapter, &UsbRxRequestItem_TYPE_INFO,
                                             MP_USB_RX_BUFFER_SIZE, TAG_FBXR, o);
    };
    // Only the missing items are built: with a setting of 8 and 5 items already on the two lists,
    // 3 are added. A list that is longer than the setting is not shortened.
    return fill_list(ctx->UsbRxLock, ctx->UsbIxFreeList, want - have, make, free_rx_item);
}

NTSTATUS MpUsbSubmitMsgInRequest(MP_ADAPTER *adapter, WDFUSBOBJECT object)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    UsbMsgInRequestItem *item = GetUsbMsgInRequestItem(object);
    if (!item || !ctx->UsbMsgInPipe)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = WdfUsbTargetPipeFormatRequestForRead(ctx->UsbMsgInPipe, item->Request,
                                                           item->Memory, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // The object is handed over as the context because the completion routine needs the item
    // behind it, not just the request.
    WdfRequestSetCompletionRoutine(item->Request, UsbMsgInRequestCompletionRoutine, object);
    if (!WdfRequestSend(item->Request, WdfUsbTargetPipeGetIoTarget(ctx->UsbMsgInPipe), nullptr)) {
        // The send was refused, so the completion routine will not run and the item is still the
        // caller's. The status is read before reuse wipes it, and a success status is turned into
        // a failure so that resubmit_in puts the item back on the free list.
        status = WdfRequestGetStatus(item->Request);
        reuse(item->Request);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    return STATUS_SUCCESS;
}

// MpUsbSubmitRxRequest belongs to the receive stream, which keeps the
// order of the reads it sends.

NTSTATUS MpUsbInitMsgInRequests(MP_ADAPTER *adapter, UCHAR index)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    NTSTATUS status = initMsgInRequestList(adapter);
    if (!NT_SUCCESS(status))
        return status;
    // HTC's ready wait starts this side again after a firmware reload, while
    // its reads are out and their completions use the pipe: it is taken once.
    if (!ctx->UsbMsgInPipe) {
        ctx->UsbMsgInPipe = ctx->UsbInterface
                                ? WdfUsbInterfaceGetConfiguredPipe(ctx->UsbInterface, index, nullptr)
                                : nullptr;
        if (!ctx->UsbMsgInPipe)
            return STATUS_UNSUCCESSFUL;
        // The framework normally rejects a read whose buffer is not a multiple of the pipe's
        // packet size. These buffers hold 64 bytes, while a high-speed bulk packet is 512, so the
        // check is switched off.
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(ctx->UsbMsgInPipe);
    }
    // On a repeated start the reads already out sit on the busy list and are left alone; only free
    // items are submitted.
    resubmit_in(adapter, MP_USB_ROLE_MSG_IN, MP_USB_MSG_IN_REQUESTS);
    return STATUS_SUCCESS;
}

NTSTATUS MpUsbInitRxRequests(MP_ADAPTER *adapter, UCHAR index)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    NTSTATUS status = initRxRequestList(adapter);
    if (!NT_SUCCESS(status))
        return status;
    ctx->UsbRxPipe = ctx->UsbInterface
                         ? WdfUsbInterfaceGetConfiguredPipe(ctx->UsbInterface, index, nullptr)
                         : nullptr;
    if (!ctx->UsbRxPipe)
        return STATUS_UNSUCCESSFUL;
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(ctx->UsbRxPipe);
    resubmit_in(adapter, MP_USB_ROLE_RX, MpUsbMaxRxUrb(adapter));
    return STATUS_SUCCESS;
}

NTSTATUS MpUsbStartPipes(MP_ADAPTER *adapter)
{
    NTSTATUS status = InitCommandPipe(adapter, MP_USB_PIPE_CMD);
    if (NT_SUCCESS(status))
        status = InitTxPipe(adapter, MP_USB_PIPE_TX);
    // The reads are submitted even if a pipe above could not be fetched, and the returned status
    // speaks only for the command and transmit pipes. Items already out are not touched, so this
    // can follow a firmware reload with some reads still pending.
    resubmit_in(adapter, MP_USB_ROLE_MSG_IN, MP_USB_MSG_IN_REQUESTS);
    resubmit_in(adapter, MP_USB_ROLE_RX, MpUsbMaxRxUrb(adapter));
    return status;
}

// ---- Cancel and free ----------------------------------------------------------------------------------------
namespace {
// Selects the item type through which cancel_list reaches the request. Command and transmit lists
// share the value out because both hold UsbOutRequestItem objects.
enum class list_kind { msg_in, out, in };

// Cancels the sent requests of a busy list until the completion routines
// have moved them all back; bounded at about 100 ms.
void cancel_list(WDFSPINLOCK lock, WDFCOLLECTION busy, list_kind kind)
{
    if (!lock || !busy)
        return;
    WDFUSBOBJECT last = nullptr;
    for (ULONG tries = 0; tries < CANCEL_TRIES; ++tries) {
        WdfSpinLockAcquire(lock);
        ULONG count = WdfCollectionGetCount(busy);
        WDFUSBOBJECT first = WdfCollectionGetFirstItem(busy);
        WDFREQUEST request = nullptr;
        // Only the head of the list is cancelled, and only once: last remembers it while its
        // completion is awaited. When the completion routine removes it, the next object becomes
        // the head and gets its turn.
        if (first && first != last) {
            switch (kind) {
            case list_kind::msg_in:
                request = GetUsbMsgInRequestItem(first)->Request;
                break;
            case list_kind::out:
                request = GetUsbOutRequestItem(first)->Request;
                break;
            case list_kind::in:
                request = GetUsbRxRequestItem(first)->Request;
                break;
            }
        }
        // The lock is dropped before the cancel because the completion routine can run inside
        // WdfRequestCancelSentRequest, and the command completion takes this same lock. Holding it
        // would deadlock.
        WdfSpinLockRelease(lock);
        if (count == 0)
            return;
        if (request) {
            WdfRequestCancelSentRequest(request);
            if (kind != list_kind::out)
                wyn_dprintf("Canceled UsbInRequest %p\n", static_cast<void *>(request));
            last = first;
        }
        NdisMSleep(100);
        switch (kind) {
        case list_kind::in:
            wyn_dprintf("### Waiting RX(%d) to be freed ###\n", count);
            break;
        case list_kind::msg_in:
            wyn_dprintf("%s: ### Waiting MsgIn(%d) to be freed ###\n", __func__, count);
            break;
        case list_kind::out:
            wyn_dprintf("### Waiting UsbOutRequest (%d) to be freed ###\n", count);
            break;
        }
    }
}

void free_list(WDFSPINLOCK lock, WDFCOLLECTION list, void (*free_item)(WDFUSBOBJECT))
{
    if (!list)
        return;
    // The lock is null when MPUsbInit stopped before creating it, and the list is then walked
    // without one. Nothing may be in flight at this point, since the items are deleted whatever
    // state their requests are in.
    if (lock)
        WdfSpinLockAcquire(lock);
    while (WDFUSBOBJECT o = WdfCollectionGetFirstItem(list)) {
        WdfCollectionRemove(list, o);
        free_item(o);
    }
    if (lock)
        WdfSpinLockRelease(lock);
}

// A pipe's free and busy lists, the free list counted first.
void free_requests(list_kind kind, WDFSPINLOCK lock, WDFCOLLECTION freeList, WDFCOLLECTION busyList,
                   void (*free_item)(WDFUSBOBJECT))
{
    if (freeList) {
        if (lock)
            WdfSpinLockAcquire(lock);
        ULONG n = WdfCollectionGetCount(freeList);
        if (lock)
            WdfSpinLockRelease(lock);
        switch (kind) {
        case list_kind::out:
            wyn_dprintf("Free nCmdRequest %d\n", n);
            break;
        case list_kind::msg_in:
            wyn_dprintf("%s: Free nRequest %d\n", "freeMsgInRequests", n);
            break;
        case list_kind::in:
            wyn_dprintf("Free nRequest %d\n", n);
            break;
        }
    }
    free_list(lock, freeList, free_item);
    free_list(lock, busyList, free_item);
}
} // namespace

void MpUsbCancelAllRequests(MP_ADAPTER *adapter)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    // The lists are handled one after the other, so the call can take about four times the 100 ms
    // bound. It sleeps, so it needs PASSIVE_LEVEL. The items are not freed: they return to their
    // free lists and can be sent again.
    cancel_list(ctx->UsbMsgInLock, ctx->UsbMsgInBusyList, list_kind::msg_in); // cancelMsgInRequests
    cancel_list(ctx->UsbCommandLock, ctx->UsbCommandBusyList, list_kind::out); // cancelOutRequests
    cancel_list(ctx->UsbTxListLock, ctx->UsbTxBusyList, list_kind::out);       // cancelOutRequests
    cancel_list(ctx->UsbRxLock, ctx->UsbRxBusyList, list_kind::in);            // cancelInRequests
}

void MpUsbFreeAllRequests(MP_ADAPTER *adapter)
{
    // The order below matters, because each step still uses what later ones release: reset work
    // needs the pipes and its record, and emptying the lists needs their locks. The wait for reset
    // work is limited to 5000 sleeps of 1 ms, about 5 s.
    UsbDeviceContext *ctx = ctx_of(adapter);
    // A pipe reset still queued would use the pipes and its record.
    for (ULONG i = 0; i < 5000 && InterlockedOr(&ctx->UsbPipeResetPending, 0); ++i)
        NdisMSleep(1000);
    // The target goes first: deleting it ends every transfer still out, so
    // no completion routine can run on the lists and locks freed below.
    if (ctx->UsbDevice) {
        WdfObjectDelete(ctx->UsbDevice);
        ctx->UsbDevice = nullptr;
        ctx->UsbInterface = nullptr;
        // The interface and the pipes belong to the target and are gone with it. With the
        // interface cleared as well, an on-demand InitCommandPipe fails instead of using a dead
        // handle.
        ctx->UsbCommandPipe = ctx->UsbTxPipe = ctx->UsbMsgInPipe = ctx->UsbRxPipe = nullptr;
    }
    // No transfer runs any more: frames still queued and a split record
    // still carried go back.
    MpUsbTxRingFlush(adapter);
    MpUsbRxStreamReset(adapter);
    wyn_dprintf("freeOutRequests UsbCommandFreeList\n");
    free_requests(list_kind::out, ctx->UsbCommandLock, ctx->UsbCommandFreeList, ctx->UsbCommandBusyList,
                  free_out_item);
    wyn_dprintf("freeOutRequests UsbTxFreeList\n");
    free_requests(list_kind::out, ctx->UsbTxListLock, ctx->UsbTxFreeList, ctx->UsbTxBusyList, free_out_item);
    wyn_dprintf("freeMsgInRequests UsbMsgInFreeList\n");
    free_requests(list_kind::msg_in, ctx->UsbMsgInLock, ctx->UsbMsgInFreeList, ctx->UsbMsgInBusyList,
                  free_msg_in_item);
    wyn_dprintf("freeInRequests UsbIxFreeList\n");
    free_requests(list_kind::in, ctx->UsbRxLock, ctx->UsbIxFreeList, ctx->UsbRxBusyList, free_rx_item);

    // The lists are empty by now. Clearing the handles makes resubmit_in, cancel_list and the
    // command functions turn away afterwards, and makes a second call of this function find
    // nothing to delete.
    WDFCOLLECTION *lists[] = {&ctx->UsbCommandFreeList, &ctx->UsbCommandBusyList, &ctx->UsbTxFreeList,
                              &ctx->UsbTxBusyList,      &ctx->UsbMsgInFreeList,   &ctx->UsbMsgInBusyList,
                              &ctx->UsbIxFreeList,      &ctx->UsbRxBusyList};
    for (WDFCOLLECTION *l : lists)
        delete_object(l);
    WDFSPINLOCK *locks[] = {&ctx->UsbTxRingLock, &ctx->UsbCommandLock, &ctx->UsbCommandSendLock,
                            &ctx->UsbTxListLock, &ctx->UsbTxSendLock,  &ctx->UsbRxLock,
                            &ctx->UsbRxCarryLock, &ctx->UsbMsgInLock};
    for (WDFSPINLOCK *l : locks)
        delete_object(l);
    for (UsbPipeResetRecord *&r : ctx->UsbPipeResetRecords) {
        if (r) {
            NdisFreeMemory(r, sizeof(UsbPipeResetRecord), 0);
            r = nullptr;
        }
    }
    delete_object(&ctx->ConfigurationDescriptor);
}

// ---- Command path ----------------------------------------------------------------------------------------------
NTSTATUS MPUsbCommand(MP_ADAPTER *adapter, UCHAR, const UCHAR *data, ULONG length,
                      wbuf *completionBuffer)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    // The unnamed second parameter is ignored: whatever pipe number the caller passes, the message
    // goes to the command pipe.
    if (!MpUsbHtcRunning(adapter)) {
        wyn_dprintf("MPUsbCommand: setknd when the device detached");
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // While the pipe is being reset, the abort would take back anything sent now, so the command
    // is refused and the caller has to repeat it.
    if (reset_bit_set(ctx, MP_USB_ROLE_CMD)) {
        wyn_dprintf("%s_%d: In resetting, UsbPipeResetFlag = 0x%x\n", __func__, __LINE__,
                    ctx->UsbPipeResetFlag);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!ctx->UsbCommandPipe)
        InitCommandPipe(adapter, MP_USB_PIPE_CMD);
    if (!ctx->UsbCommandPipe || !ctx->UsbCommandLock || !ctx->UsbCommandSendLock ||
        !ctx->UsbCommandFreeList || !ctx->UsbCommandBusyList)
        return STATUS_DEVICE_NOT_CONNECTED;
    if (!data || length == 0)
        return STATUS_INVALID_PARAMETER;

    // A message goes whole or not at all: every transfer it needs is taken
    // from the free list before the first is sent, so a short list fails
    // the command instead of cutting it.
    ULONG needed = (length + MP_USB_CMD_TRANSFER_MAX - 1) / MP_USB_CMD_TRANSFER_MAX;
    // The division rounds up, so one byte more than MP_USB_CMD_TRANSFER_MAX already needs a second
    // transfer. A message that the whole pool could not carry is refused here, which also keeps
    // the taken array within its bounds.
    if (needed > MP_USB_CMD_REQUESTS)
        return STATUS_INVALID_PARAMETER;
    WDFUSBOBJECT taken[MP_USB_CMD_REQUESTS];
    ULONG ntaken = 0;
    WdfSpinLockAcquire(ctx->UsbCommandLock);
    // Counting and taking happen in one hold of the lock, so two commands cannot both count on the
    // same free items. If the busy list cannot grow, the loop stops early, ntaken falls short of
    // needed, and the items taken so far go back at the end.
    if (WdfCollectionGetCount(ctx->UsbCommandFreeList) >= needed) {
        while (ntaken < needed) {
            WDFUSBOBJECT o = WdfCollectionGetFirstItem(ctx->UsbCommandFreeList);
            if (!NT_SUCCESS(WdfCollectionAdd(ctx->UsbCommandBusyList, o)))
                break;
            WdfCollectionRemove(ctx->UsbCommandFreeList, o);
            GetUsbOutRequestItem(o)->IsUsed = 1;
            taken[ntaken++] = o;
        }
    }
    WdfSpinLockRelease(ctx->UsbCommandLock);

    // Format them all, then send them back to back under the send lock so
    // that no other command's transfer lands between them.
    NTSTATUS status = ntaken == needed ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    ULONG pos = 0;
    for (ULONG i = 0; i < ntaken && NT_SUCCESS(status); ++i) {
        UsbOutRequestItem *item = GetUsbOutRequestItem(taken[i]);
        ULONG n = length - pos > MP_USB_CMD_TRANSFER_MAX ? MP_USB_CMD_TRANSFER_MAX : length - pos;
        std::memcpy(WdfMemoryGetBuffer(item->DataMemory, nullptr), data + pos, n);
        // Only the last transfer carries the caller's buffer, so it is completed once for the
        // whole message. With three transfers the first two get null.
        item->CompletionBuffer = pos + n == length ? completionBuffer : nullptr;
        // The completion routine compares this with the bytes actually moved to notice a short
        // transfer.
        item->PackedLength = static_cast<USHORT>(n);
        // Limits the write to the n bytes just copied; without the offset the whole framework
        // buffer would go out.
        WDFMEMORY_OFFSET offset{0, n};
        status = WdfUsbTargetPipeFormatRequestForWrite(ctx->UsbCommandPipe, item->Request,
                                                       item->DataMemory, &offset);
        if (NT_SUCCESS(status))
            WdfRequestSetCompletionRoutine(item->Request, UsbCommandRequestCompletionRoutine,
                                           taken[i]);
        pos += n;
    }
    ULONG sent = 0;
    if (NT_SUCCESS(status)) {
        WdfSpinLockAcquire(ctx->UsbCommandSendLock);
        for (; sent < ntaken; ++sent) {
            UsbOutRequestItem *item = GetUsbOutRequestItem(taken[sent]);
            // Once a send succeeds the item belongs to its completion routine, which may already
            // have run. The loop therefore moves on without touching that item again.
            if (!WdfRequestSend(item->Request, WdfUsbTargetPipeGetIoTarget(ctx->UsbCommandPipe),
                                nullptr)) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
        }
        WdfSpinLockRelease(ctx->UsbCommandSendLock);
    }
    // What was not sent goes back; its completion buffer stays the caller's.
    for (ULONG i = sent; i < ntaken; ++i) {
        UsbOutRequestItem *item = GetUsbOutRequestItem(taken[i]);
        reuse(item->Request);
        item->IsUsed = 0;
        item->CompletionBuffer = nullptr;
        move(ctx->UsbCommandLock, ctx->UsbCommandBusyList, ctx->UsbCommandFreeList, taken[i]);
    }
    return status;
}

UCHAR MpUsbSubmitRebootCmd(MP_ADAPTER *adapter, UCHAR, const UCHAR *data, ULONG length,
                           wbuf *completionBuffer)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!MpUsbHtcRunning(adapter)) {
        wyn_dprintf("OS_Usb_SubmitRebootCmd: device detached");
        return MP_USB_CMD_DETACHED;
    }
    if (!ctx->UsbCommandPipe)
        InitCommandPipe(adapter, MP_USB_PIPE_CMD);
    // The free and busy lists are not checked because this path does not use them. The reset bit
    // is not checked either, so this command is attempted even while the pipe is being reset.
    if (!ctx->UsbCommandPipe || !ctx->UsbCommandLock || !ctx->UsbCommandSendLock)
        return MP_USB_CMD_FAILED;
    // One transfer of at most the request's buffer: a longer message is
    // refused, not cut.
    if (!data || length == 0 || length > MP_USB_CMD_BUFFER_SIZE)
        return MP_USB_CMD_FAILED;
    WDFUSBOBJECT object = nullptr;
    if (!NT_SUCCESS(new_out_item(adapter, false, &object)))
        return MP_USB_CMD_FAILED;
    UsbOutRequestItem *item = GetUsbOutRequestItem(object);
    item->IsUsed = 1;
    // Tells the completion routine to free the item instead of returning it to a list it was never
    // on.
    item->OneOff = 1;
    item->PackedLength = static_cast<USHORT>(length);
    std::memcpy(WdfMemoryGetBuffer(item->DataMemory, nullptr), data, length);
    item->CompletionBuffer = completionBuffer;
    WDFMEMORY_OFFSET offset{0, length};
    NTSTATUS status = WdfUsbTargetPipeFormatRequestForWrite(ctx->UsbCommandPipe, item->Request,
                                                           item->DataMemory, &offset);
    if (NT_SUCCESS(status)) {
        WdfRequestSetCompletionRoutine(item->Request, UsbCommandRequestCompletionRoutine, object);
        WdfSpinLockAcquire(ctx->UsbCommandSendLock);
        if (!WdfRequestSend(item->Request, WdfUsbTargetPipeGetIoTarget(ctx->UsbCommandPipe), nullptr))
            status = STATUS_UNSUCCESSFUL;
        WdfSpinLockRelease(ctx->UsbCommandSendLock);
    }
    // Only the local status is examined here: after a successful send the completion routine may
    // already have freed the item. After a failure it will not run, so the item is freed on the
    // spot.
    if (!NT_SUCCESS(status)) {
        item->CompletionBuffer = nullptr; // still the caller's
        free_out_item(object);
        return MP_USB_CMD_FAILED;
    }
    return MP_USB_CMD_SENT;
}

void MpUsbSendRebootCmd(wyn_hw_device *device, UCHAR useList)
{
    if (!device || !device->os_block || !device->os_block->Adapter)
        return;
    MP_ADAPTER *adapter = device->os_block->Adapter;
    // With useList 1 the command draws on the shared pool and is refused when the pool is short or
    // the pipe is in reset. Otherwise it uses an item of its own and avoids both limits. The
    // outcome is not reported to the caller.
    if (useList == 1)
        MPUsbCommand(adapter, MP_USB_PIPE_CMD, MP_USB_REBOOT_CMD, sizeof MP_USB_REBOOT_CMD, nullptr);
    else
        MpUsbSubmitRebootCmd(adapter, MP_USB_PIPE_CMD, MP_USB_REBOOT_CMD, sizeof MP_USB_REBOOT_CMD,
                             nullptr);
}

namespace {
struct completion_status {
    NTSTATUS io;
    USBD_STATUS usbd;
    size_t moved;
};

completion_status status_of(PWDF_REQUEST_COMPLETION_PARAMS params)
{
    completion_status s{params->IoStatus.Status, 0, params->IoStatus.Information};
    // The USB completion block can be absent, in which case usbd stays 0 and only the I/O status
    // tells what happened.
    if (params->Parameters.Usb.Completion)
        s.usbd = params->Parameters.Usb.Completion->UsbdStatus;
    return s;
}

// The failure check common to the completion routines: a failed transfer,
// other than a cancel or a removed device and only while HTC runs, sends
// its pipe to reset. Returns true when the transfer failed.
bool check_failure(MP_ADAPTER *adapter, ULONG role, const completion_status &s, bool failed)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!failed)
        return false;
    wyn_dprintf("%s_%d: IO return failed, IoStatus = 0x%x, UsbdStatus = 0x%x\n", __func__, __LINE__,
                s.io, s.usbd);
    // Cancelled transfers are the intended result of cancel_list and of the abort in
    // MpUsbStopTxPipe, so a reset for them would restart a pipe that is being stopped on purpose.
    // A device that is gone has no pipe left to reset.
    if (s.io != STATUS_CANCELLED && s.io != STATUS_NO_SUCH_DEVICE && MpUsbHtcRunning(adapter)) {
        wyn_dprintf("%s_%d: Issue reset ! , IoStatus = 0x%x, UsbdStatus = 0x%x\n", __func__,
                    __LINE__, s.io, s.usbd);
        MpUsbSchedulePipeReset(adapter, ctx->UsbPipeResetRecords[role - 1]);
    }
    return true;
}
} // namespace

void UsbCommandRequestCompletionRoutine(WDFREQUEST request, WDFIOTARGET,
                                        PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
{
    WDFUSBOBJECT object = static_cast<WDFUSBOBJECT>(context);
    UsbOutRequestItem *item = GetUsbOutRequestItem(object);
    MP_ADAPTER *adapter = item->Adapter;
    UsbDeviceContext *ctx = ctx_of(adapter);
    completion_status s = status_of(params);
    // Transfers that end during a reset were most likely taken back by its abort, so their
    // failures are only logged and no second reset is asked for.
    if (reset_bit_set(ctx, MP_USB_ROLE_CMD)) {
        wyn_dprintf("%s_%d: In resetting... , IoStatus = 0x%x, UsbdStatus = 0x%x\n", __func__,
                    __LINE__, s.io, s.usbd);
    } else {
        // A transfer that moved less than its bytes lost part of a message.
        check_failure(adapter, MP_USB_ROLE_CMD, s, !NT_SUCCESS(s.io) || s.moved < item->PackedLength);
    }
    // The buffer goes up whether or not the transfer succeeded, so its owner gets it back either
    // way. The pointer is cleared first, because the item may soon carry another message.
    if (item->CompletionBuffer) {
        wbuf *b = item->CompletionBuffer;
        item->CompletionBuffer = nullptr;
        MpUsbHifTxComplete(adapter, b);
    }
    // The request must be ready again before the item reaches the free list, since another
    // processor can take and format it as soon as the lock is released.
    reuse(request);
    WdfSpinLockAcquire(ctx->UsbCommandLock);
    if (item->OneOff) {
        free_out_item(object);
    } else {
        item->IsUsed = 0;
        item->OneOff = 0;
        move_locked(ctx->UsbCommandBusyList, ctx->UsbCommandFreeList, object);
    }
    WdfSpinLockRelease(ctx->UsbCommandLock);
}

// The completion routines of the reading pipes belong to the receive and
// message-in streams.

// ---- Pipe recovery --------------------------------------------------------------------------------------------
void MpUsbSchedulePipeReset(MP_ADAPTER *adapter, UsbPipeResetRecord *record)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!record || record->EpId < MP_USB_ROLE_TX || record->EpId > MP_USB_ROLE_CMD)
        return;
    LONG bit = role_bit(record->EpId);
    // One reset per episode: while the bit is set a reset is already queued.
    if (InterlockedOr(&ctx->UsbPipeResetFlag, bit) & bit)
        return;
    // Counted before the item is queued, so that MpUsbFreeAllRequests also waits for a reset that
    // has not started running.
    InterlockedIncrement(&ctx->UsbPipeResetPending);
    NDIS_HANDLE workItem = NdisAllocateIoWorkItem(adapter->MiniportAdapterHandle);
    if (!workItem) {
        // Without a work item the pipe cannot be reset now; clearing the bit
        // lets the next failure try again instead of refusing the pipe for
        // ever.
        InterlockedAnd(&ctx->UsbPipeResetFlag, ~bit);
        InterlockedDecrement(&ctx->UsbPipeResetPending);
        return;
    }
    // Completion routines can run at DISPATCH_LEVEL, while the synchronous abort and reset need
    // PASSIVE_LEVEL, hence the work item. One record per pipe is enough because the reset bit
    // admits one reset per pipe at a time.
    NdisQueueIoWorkItem(workItem, MpUsbPipeResetRoutine, record);
}

void MpUsbPipeResetRoutine(PVOID context, NDIS_HANDLE workItem)
{
    auto *record = static_cast<UsbPipeResetRecord *>(context);
    MP_ADAPTER *adapter = record->Adapter;
    UsbDeviceContext *ctx = ctx_of(adapter);
    ULONG role = record->EpId;
    // The mask keeps the shift within 32 bits, because the role is used here before the check
    // below has proved it valid.
    LONG bit = role_bit(role & 31);
    if (role < MP_USB_ROLE_TX || role > MP_USB_ROLE_CMD) {
        wyn_dprintf("%s_%d: Invalid epId(%d)\n", __func__, __LINE__, role);
    } else if (!(InterlockedOr(&ctx->UsbPipeResetFlag, 0) & bit)) {
        wyn_dprintf("%s_%d: Reset bit doesn't be setted(epId = %d, UsbPipeResetFlag = 0x%x)\n",
                    __func__, __LINE__, role, ctx->UsbPipeResetFlag);
    } else if (!MpUsbHtcRunning(adapter)) {
        wyn_dprintf("%s_%d: USB device detached !, epId = %d\n", __func__, __LINE__, role);
        InterlockedAnd(&ctx->UsbPipeResetFlag, ~bit);
    } else if (MpUsbPipeAbortSync(adapter, role) == STATUS_NO_SUCH_DEVICE ||
               MpUsbPipeResetSync(adapter, role) == STATUS_NO_SUCH_DEVICE) {
        wyn_dprintf("%s_%d: USB device detached !, epId = %d\n", __func__, __LINE__, role);
        InterlockedAnd(&ctx->UsbPipeResetFlag, ~bit);
    } else {
        // The bit is cleared before the restart. If a new transfer failed while it was still set,
        // MpUsbSchedulePipeReset would take the failure for part of the old episode and drop it.
        // Abort or reset errors other than a missing device also end up here, so a pipe that is
        // still bad fails again and gets another reset.
        InterlockedAnd(&ctx->UsbPipeResetFlag, ~bit);
        MpUsbPipeSubmitUrb(adapter, role);
        wyn_dprintf("%s_%d: USB endpoint reset complete, epId = %d\n", __func__, __LINE__, role);
    }
    NdisFreeIoWorkItem(workItem);
    // This comes last: once the count reaches zero, MpUsbFreeAllRequests may free the record and
    // the pipes, so neither may be used after it.
    InterlockedDecrement(&ctx->UsbPipeResetPending);
}

namespace {
NTSTATUS pipe_sync(MP_ADAPTER *adapter, ULONG role, bool abort)
{
    UsbDeviceContext *ctx = ctx_of(adapter);
    if (!MpUsbHtcRunning(adapter)) {
        wyn_dprintf("%s_%d: USB device detached !, epId = %d\n", __func__, __LINE__, role);
        return STATUS_UNSUCCESSFUL;
    }
    WDFUSBPIPE *pipe = pipe_of_role(ctx, role);
    if (!pipe)
        return STATUS_UNSUCCESSFUL;
    // A pipe that has not been fetched yet has nothing to abort or reset, so this counts as
    // success and the recovery goes on.
    if (!*pipe)
        return STATUS_SUCCESS;
    if (abort)
        wyn_dprintf("%s_%d: Abort start, epId = %d\n", __func__, __LINE__, role);
    else
        wyn_dprintf("%s_%d: Pipe reset start, epId = %d\n", __func__, __LINE__, role);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG tries = 1; tries <= PIPE_SYNC_TRIES; ++tries) {
        status = abort ? WdfUsbTargetPipeAbortSynchronously(*pipe, nullptr, nullptr)
                       : WdfUsbTargetPipeResetSynchronously(*pipe, nullptr, nullptr);
        if (abort)
            wyn_dprintf("%s_%d: Abort return, epId = %d, try_cnt = %d, ntStatus = 0x%x\n", __func__,
                        __LINE__, role, tries, status);
        else
            wyn_dprintf("%s_%d: Pipe reset return, epId = %d, try_cnt = %d, ntStatus = 0x%x\n",
                        __func__, __LINE__, role, tries, status);
        // A missing device will not come back through retries, and MpUsbPipeResetRoutine looks for
        // exactly this status to give up. Other errors are retried after a pause, and the last one
        // is returned.
        if (NT_SUCCESS(status) || status == STATUS_NO_SUCH_DEVICE)
            break;
        NdisMSleep(1000);
    }
    return status;
}
} // namespace

NTSTATUS MpUsbPipeAbortSync(MP_ADAPTER *adapter, ULONG role) { return pipe_sync(adapter, role, true); }

NTSTATUS MpUsbPipeResetSync(MP_ADAPTER *adapter, ULONG role) { return pipe_sync(adapter, role, false); }

NTSTATUS MpUsbPipeSubmitUrb(MP_ADAPTER *adapter, ULONG role)
{
    if (!MpUsbHtcRunning(adapter))
        return STATUS_UNSUCCESSFUL;
    switch (role) {
    case MP_USB_ROLE_RX:
        resubmit_in(adapter, MP_USB_ROLE_RX, MpUsbMaxRxUrb(adapter));
        break;
    case MP_USB_ROLE_MSG_IN:
        resubmit_in(adapter, MP_USB_ROLE_MSG_IN, MP_USB_MSG_IN_REQUESTS);
        break;
    case MP_USB_ROLE_TX:
        // Frames still in the ring had no transfer to carry them while the pipe was down, so
        // sending is started here; with an empty ring there is nothing to do. The reading pipes
        // above instead need their reads handed out again.
        if (MpUsbTxRingCount(adapter, nullptr))
            vkUsbSubmitTxData(adapter);
        break;
    default:
        // Command requests are sent on demand.
        break;
    }
    // Success means only that the restart was attempted. A read that could not be submitted stays
    // on its free list and is not reflected in the result.
    wyn_dprintf("%s_%d: epId = %d, ntStatus = 0x%x\n", __func__, __LINE__, role, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

namespace {
constexpr ULONG TX_STOP_WAIT_STEPS = 100; // of 1 ms

// The frames of a transfer were completed to their senders when they were
// packed, so a transfer cancelled while the device takes it loses them.
// Those in flight when the path stops are let finish; the abort takes back
// only what the device still holds after the bound.
void wait_tx_in_flight(MP_ADAPTER *adapter)
{
    // The wait sleeps, which is allowed only at PASSIVE_LEVEL, so at a higher level it is skipped
    // and the abort follows at once. It is also skipped when HTC is not running.
    wyn_hw_os_block *osb = adapter->HwDevice ? adapter->HwDevice->os_block : nullptr;
    if (!osb || KeGetCurrentIrql() != PASSIVE_LEVEL || !MpUsbHtcRunning(adapter))
        return;
    // Ends as soon as no transfer is in flight, and otherwise after 100 sleeps of 1 ms, about 100
    // ms.
    for (ULONG i = 0; i < TX_STOP_WAIT_STEPS && InterlockedOr(&osb->TxInFlight, 0) > 0; ++i)
        NdisMSleep(1000);
}
} // namespace

void MpUsbStopTxPipe(MP_ADAPTER *adapter)
{
    // The path is marked as held before the wait; otherwise new transfers could keep the in-flight
    // count above zero until the bound ran out.
    InterlockedOr(&ctx_of(adapter)->UsbPipeStopFlag, 0x2);
    wait_tx_in_flight(adapter);
    MpUsbPipeAbortSync(adapter, MP_USB_ROLE_TX);
}

void MpUsbResumeTxPipe(MP_ADAPTER *adapter)
{
    // The hold has to be lifted before the submit, which is meant to send the frames that gathered
    // in the ring while the path was stopped.
    InterlockedAnd(&ctx_of(adapter)->UsbPipeStopFlag, ~0x2);
    MpUsbPipeSubmitUrb(adapter, MP_USB_ROLE_TX);
}

void MpUsbTxPipeControl(MP_ADAPTER *adapter, UCHAR resume)
{
    if (resume)
        MpUsbResumeTxPipe(adapter);
    else
        MpUsbStopTxPipe(adapter);
}
