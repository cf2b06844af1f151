// The PAL's link to a Bluetooth stack driver: finding the stack's device,
// following its arrival and removal, registering as its AMP client, the
// forwarding of HCI events and received ACL data to it, and the receive
// thread that hands the stack's ACL data to the PAL.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/pal_main.h"
#include "platform/bt_stack.h"

namespace {
// Pool tags keep the two kinds of allocation apart: NAME_TAG marks the copy of the interface name,
// RING_TAG the packet copies that wait in the receive ring.
constexpr ULONG NAME_TAG = POOL_TAG("VDTB");
constexpr ULONG RING_TAG = POOL_TAG("PALr");
constexpr ULONG THREAD_ALL_ACCESS = 0x1FFFFF;
// The two bits are read data and write data; only the interface device is opened with them, the
// named device is opened with FILE_ALL_ACCESS.
constexpr ULONG FILE_STANDARD_ACCESS = 0x0001 | 0x0002;
constexpr LONGLONG REPORT_MS = 2000;
// 31 is the highest thread priority in Windows, so ring slots are emptied ahead of other thread
// work.
constexpr KPRIORITY RX_PRIORITY = 31;

// BtKernAttach picks one of these three classes; interface_change then ignores notifications for
// any other class.
constexpr GUID CLASS_TEST = {0x8EF623C2, 0x951C, 0x4A73, {0x8C, 0xCD, 0xC9, 0x3A, 0xB6, 0x38, 0x8D, 0xDC}};
constexpr GUID CLASS_DEFAULT = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
constexpr GUID CLASS_ALTERNATE = {0xDDA55C9F, 0x880A, 0x4EFF, {0x87, 0x18, 0xF4, 0x02, 0xFC, 0xBB, 0x38, 0x42}};

// Reads the adapter's switch afresh on each call, so a change takes effect at the next request. A
// link without an adapter counts as switched off.
bool amp_enabled(BtKernLink *link)
{
    auto *adapter = static_cast<MP_ADAPTER *>(link->ctx->adapter);
    return adapter && adapter->AmpSwitch;
}

// The link lock guards the device references: a time-out is reported and
// the wait goes on. False above PASSIVE_LEVEL, where the link is not
// touched (the stack's requests need passive level anyway).
bool link_lock(BtKernLink *link, const char *function)
{
    if (OS_SYNC_LOCK_WAIT(&link->lock, function, __LINE__))
        return true;
    DbgPrint("DBG_PAL: %s above passive level: the link is left alone\n", function);
    return false;
}
void link_unlock(BtKernLink *link) { OS_SYNC_UNLOCK(&link->lock); }

// Returns only once the object is signalled; the time-out just paces the debug output. On a
// synchronization event the wait also consumes the signal.
void wait_reporting(PVOID object, const char *what)
{
    LARGE_INTEGER slice;
    // A negative value means a relative time in units of 100 ns: 2000 ms * 10000 gives 20,000,000
    // units, or 2 seconds per slice.
    slice.QuadPart = -REPORT_MS * 10000;
    while (KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &slice) == STATUS_TIMEOUT)
        DbgPrint("DBG_PAL: %s still waited for after %lld ms\n", what, static_cast<long long>(REPORT_MS));
}

// Compares the raw bytes, so names that differ only in letter case count as different. A missing
// string or buffer never matches.
bool same_name(const UNICODE_STRING &a, const UNICODE_STRING *b)
{
    return b && a.Buffer && b->Buffer && a.Length == b->Length && std::memcmp(a.Buffer, b->Buffer, a.Length) == 0;
}

// Leaves an empty string and a cleared flag behind, so a second call does nothing. open_link
// cannot open the interface device again until an arrival stores a new name.
void free_interface_name(BtKernLink *link)
{
    if (link->interface_name_held && link->interface_name.Buffer)
        qfw_os_mem_free_tracked(link->interface_name.Buffer);
    link->interface_name = UNICODE_STRING{};
    link->interface_name_held = 0;
}

// IoGetDeviceObjectPointer takes its reference on the file object, so that is what gets dropped;
// the device pointer is valid only as long as the file is held and is cleared with it.
void release_interface_device(BtKernLink *link)
{
    if (link->interface_file)
        ObDereferenceObject(link->interface_file);
    link->interface_file = nullptr;
    link->interface_device = nullptr;
}

// Same ownership rule as for the interface device. BtKernIoctl refuses requests once named_device
// is null, so a deregistration has to be sent before this call.
void release_named_device(BtKernLink *link)
{
    if (link->named_file)
        ObDereferenceObject(link->named_file);
    link->named_file = nullptr;
    link->named_device = nullptr;
}

// Completion routine for BtKernIoctl. The event is needed only when the driver returned pending,
// because otherwise nobody waits on it. STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from
// finishing with the IRP, which BtKernIoctl still reads and then frees itself.
NTSTATUS on_request_done(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Declared ahead because open_link registers it as a callback, while its body needs BtKernStop and
// BtKernStart.
NTSTATUS target_change(PVOID notification, PVOID context);

// Interface arrival and removal of the stack's class.
NTSTATUS interface_change(PVOID notification, PVOID context)
{
    auto *link = static_cast<BtKernLink *>(context);
    auto *n = static_cast<DEVICE_INTERFACE_CHANGE_NOTIFICATION *>(notification);
    if (link->removing || !IsEqualGUID(n->InterfaceClassGuid, link->interface_class))
        return STATUS_SUCCESS;
    if (IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
        // A repeated arrival of the interface already recorded changes nothing and does not start
        // the link again.
        if (link->interface_name_held && same_name(link->interface_name, n->SymbolicLinkName))
            return STATUS_SUCCESS;
        free_interface_name(link);
        const USHORT length = n->SymbolicLinkName ? n->SymbolicLinkName->Length : 0;
        // Two extra zero bytes terminate the string: a name of 80 bytes gets an 82-byte buffer,
        // Length 80 and MaximumLength 82. The old name is already gone here, so a failed
        // allocation leaves the link without a name until another arrival.
        auto *buffer = static_cast<WCHAR *>(qfw_os_mem_alloc_tracked(nullptr, length + 2u, NAME_TAG,
                                                                     NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(buffer, 0, length + 2u);
        if (length)
            std::memcpy(buffer, n->SymbolicLinkName->Buffer, length);
        link->interface_name.Buffer = buffer;
        link->interface_name.Length = length;
        link->interface_name.MaximumLength = static_cast<USHORT>(length + 2);
        link->interface_name_held = 1;
        // interface_notification is still null while open_link is registering, so arrivals
        // reported during the registration only store the name. Starting there would enter
        // BtKernStart again while the outer call holds the link lock.
        if (!link->stopping && !link->removing && link->interface_notification)
            BtKernStart(link);
    } else if (IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
        free_interface_name(link);
    }
    return STATUS_SUCCESS;
}

// Called by BtKernStart under the link lock. Each step is skipped if its result is already held,
// so a failed attempt keeps what it gained and a later call carries on from there. True means that
// both devices are open and the target notification is registered.
bool open_link(BtKernLink *link)
{
    if (link->named_device && link->interface_device)
        return true;
    UNICODE_STRING name{};
    USHORT chars = 0;
    while (chars < 50 && link->device_name[chars])
        ++chars;
    // An empty name, or one with no terminator within the first 50 characters, is refused before
    // anything is opened.
    if (chars == 0 || chars >= 50)
        return false;
    name.Buffer = link->device_name;
    // Length counts bytes, not characters: a name of 20 characters gives 40. The terminator is
    // left out.
    name.Length = static_cast<USHORT>(chars * 2);
    name.MaximumLength = name.Length;
    // A failure here does not end the attempt. The interface notification below is still
    // registered, so the stack's later arrival can start the link again.
    if (!link->named_device &&
        !NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &link->named_file, &link->named_device))) {
        link->named_file = nullptr;
        link->named_device = nullptr;
    }
    if (!link->interface_notification) {
        // Interfaces that exist already arrive during the registration; the
        // entry is recorded after it, so they only leave their name here.
        PVOID entry = nullptr;
        if (!NT_SUCCESS(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                                       PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                                       &link->interface_class, link->driver, interface_change, link,
                                                       &entry)))
            return false;
        link->interface_notification = entry;
    }
    // Both halves are needed: requests go to the named device, while the interface's file object
    // is what the removal notification is tied to.
    if (!link->named_device || !link->interface_name_held)
        return false;
    if (!link->interface_device &&
        !NT_SUCCESS(IoGetDeviceObjectPointer(&link->interface_name, FILE_STANDARD_ACCESS, &link->interface_file,
                                             &link->interface_device))) {
        link->interface_file = nullptr;
        link->interface_device = nullptr;
        return false;
    }
    // Without this notification the link would not hear of a removal and would keep its
    // references, so a failed registration gives the interface device back and the open fails.
    if (!link->target_notification &&
        !NT_SUCCESS(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, link->interface_file,
                                                   link->driver, target_change, link, &link->target_notification))) {
        link->target_notification = nullptr;
        release_interface_device(link);
        return false;
    }
    return true;
}

// Follows one device through its removal. A query drops the references but keeps the registration,
// because either the completion or the cancellation must still arrive; both of those end the
// registration.
NTSTATUS target_change(PVOID notification, PVOID context)
{
    auto *link = static_cast<BtKernLink *>(context);
    auto *n = static_cast<PLUGPLAY_NOTIFICATION_HEADER *>(notification);
    if (!link->target_notification)
        return STATUS_SUCCESS;
    if (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_QUERY_REMOVE)) {
        // A file object still held on the device can block its removal, so the reference goes as
        // soon as the system asks.
        release_interface_device(link);
        BtKernStop(link);
    } else if (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
        release_interface_device(link);
        BtKernStop(link);
        PVOID entry = link->target_notification;
        link->target_notification = nullptr;
        IoUnregisterPlugPlayNotificationEx(entry);
        free_interface_name(link);
    } else if (IsEqualGUID(n->Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED)) {
        PVOID entry = link->target_notification;
        // Cleared before BtKernStart, because open_link registers a new target notification only
        // when this field is null. The old entry belongs to the file object released at the query.
        link->target_notification = nullptr;
        IoUnregisterPlugPlayNotificationEx(entry);
        if (!link->stopping && !link->removing)
            BtKernStart(link);
    }
    return STATUS_SUCCESS;
}

// ---- Callbacks of the stack --------------------------------------------------------------------
UCHAR on_command(PVOID context, const UCHAR *buffer, ULONG length)
{
    auto *link = static_cast<BtKernLink *>(context);
    return static_cast<UCHAR>(MpPalQueueRecord(link->ctx, PAL_REC_HCI_CMD, 0, buffer, length));
}

// Takes a copy of the stack's packet into the ring. A full ring holds the
// stack until the receive thread frees a slot; data is never dropped while
// the thread runs.
NTSTATUS on_data(PVOID context, const UCHAR *buffer, ULONG length)
{
    auto *link = static_cast<BtKernLink *>(context);
    if (!buffer || !length)
        return STATUS_INVALID_PARAMETER;
    auto *copy = static_cast<UCHAR *>(
        qfw_os_mem_alloc_tracked(nullptr, length, RING_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!copy)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, buffer, length);
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&link->rx_lock, &irql);
        // Checked under rx_lock, the same lock rx_stop holds when it clears the flag. After that
        // no packet can enter the ring, so the clean-up in rx_stop misses none. InterlockedOr with
        // 0 is just an atomic read.
        if (!InterlockedOr(&link->rx_run, 0)) {
            KeReleaseSpinLock(&link->rx_lock, irql);
            qfw_os_mem_free_tracked(copy);
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        if (link->rx_count < BTK_RING_SLOTS) {
            // The slot now owns the copy; the receive thread or rx_stop frees it. Head and tail
            // are equal both when the ring is empty and when it is full, so rx_count is what tells
            // the two apart.
            link->rx_slot[link->rx_tail] = {copy, length};
            link->rx_tail = static_cast<UCHAR>((link->rx_tail + 1) % BTK_RING_SLOTS);
            ++link->rx_count;
            KeReleaseSpinLock(&link->rx_lock, irql);
            KeSetEvent(&link->rx_event, 0, FALSE);
            return STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&link->rx_lock, irql);
        // The lock is released before waiting, or the receive thread could not take a slot out. A
        // wake-up is no promise of space: the loop checks the run flag and the count again.
        wait_reporting(&link->rx_space, "stack link receive ring space");
    }
}

// Waits for rx_event, then empties the ring in arrival order. The run flag is looked at once per
// wake-up, so a drain already under way continues until the ring is empty.
void rx_thread(PVOID context)
{
    auto *link = static_cast<BtKernLink *>(context);
    for (;;) {
        KeWaitForSingleObject(&link->rx_event, Executive, KernelMode, FALSE, nullptr);
        if (!InterlockedOr(&link->rx_run, 0))
            break;
        // rx_event is a synchronization event, so several packets queued before the thread wakes
        // may leave just one signal. Taking a single packet per wake-up would strand the others.
        for (;;) {
            KIRQL irql;
            KeAcquireSpinLock(&link->rx_lock, &irql);
            if (link->rx_count == 0) {
                KeReleaseSpinLock(&link->rx_lock, irql);
                break;
            }
            BtKernRingSlot slot = link->rx_slot[link->rx_head];
            // Clearing the slot passes ownership to this thread; rx_stop would otherwise free the
            // same buffer again.
            link->rx_slot[link->rx_head] = {};
            link->rx_head = static_cast<UCHAR>((link->rx_head + 1) % BTK_RING_SLOTS);
            --link->rx_count;
            KeReleaseSpinLock(&link->rx_lock, irql);
            KeSetEvent(&link->rx_space, 0, FALSE);
            if (!slot.data)
                continue;
            // Entered only after the spin lock is released, so the PAL's work does not run at
            // raised IRQL or hold up on_data. The core is left only if this call reports that it
            // was entered.
            const bool held = MpPalEnterCore(link->ctx);
            pal_acl_from_host(link->ctx, slot.data, slot.length);
            if (held)
                MpPalLeaveCore(link->ctx);
            qfw_os_mem_free_tracked(slot.data);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Sets up the events, the lock and an empty ring before anything can fail, so rx_stop can run even
// after a failed start.
NTSTATUS rx_start(BtKernLink *link)
{
    KeInitializeEvent(&link->rx_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&link->rx_space, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&link->rx_lock);
    std::memset(link->rx_slot, 0, sizeof link->rx_slot);
    link->rx_head = link->rx_tail = link->rx_count = 0;
    // Must be set before the thread exists, since the thread ends if it wakes and finds 0.
    InterlockedExchange(&link->rx_run, 1);
    HANDLE h = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, rx_thread, link))) {
        InterlockedExchange(&link->rx_run, 0);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID object = nullptr;
    // Turns the handle into an object pointer that outlives ZwClose; rx_stop waits on it and then
    // drops the reference.
    if (!NT_SUCCESS(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr))) {
        // Without its object the thread cannot be waited for: it ends at once.
        InterlockedExchange(&link->rx_run, 0);
        KeSetEvent(&link->rx_event, 0, FALSE);
        ZwClose(h);
        return STATUS_UNSUCCESSFUL;
    }
    ZwClose(h);
    link->rx_thread = static_cast<PKTHREAD>(object);
    KeSetPriorityThread(link->rx_thread, RX_PRIORITY);
    // This first wake-up finds an empty ring, and the thread goes back to waiting.
    KeSetEvent(&link->rx_event, 0, FALSE);
    return STATUS_SUCCESS;
}

// Clears the run flag, wakes the thread and a stack call waiting for space, and waits for the
// thread to end before touching the slots. Only then can they be freed without the lock.
void rx_stop(BtKernLink *link)
{
    KIRQL irql;
    KeAcquireSpinLock(&link->rx_lock, &irql);
    InterlockedExchange(&link->rx_run, 0);
    KeReleaseSpinLock(&link->rx_lock, irql);
    KeSetEvent(&link->rx_event, 0, FALSE);
    KeSetEvent(&link->rx_space, 0, FALSE);
    if (link->rx_thread) {
        wait_reporting(link->rx_thread, "stack link receive thread");
        ObDereferenceObject(link->rx_thread);
        link->rx_thread = nullptr;
    }
    // What the thread did not pass on goes with the link.
    for (BtKernRingSlot &s : link->rx_slot) {
        if (s.data)
            qfw_os_mem_free_tracked(s.data);
        s = {};
    }
    link->rx_head = link->rx_tail = link->rx_count = 0;
}

// Common path of both sinks. The link lock is held across the request, so BtKernStop cannot
// release the named device in the middle of it. A closed or unregistered link, or a disabled AMP
// switch, counts as a failed forward; a null buffer or a refused lock returns before the counter.
NTSTATUS forward(pal_context *ctx, ULONG code, UCHAR *bytes, ULONG length)
{
    BtKernLink *link = &ctx->btk;
    if (!bytes)
        return STATUS_INVALID_PARAMETER;
    if (!link_lock(link, "BtKernForward"))
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS st = STATUS_DEVICE_NOT_CONNECTED;
    if (link->opened && !link->not_registered && amp_enabled(link)) {
        // Every buffer a sink gets has room for the handle in front.
        UCHAR *start = bytes - PAL_SINK_HEADROOM;
        // Overwrites memory in front of the caller's data, so a buffer without that headroom must
        // not be passed in. The request grows by the 4 handle bytes: a 10-byte event goes down as
        // 14.
        std::memcpy(start, &link->client_handle, 4);
        st = BtKernIoctl(link, code, start, length + 4, 0, nullptr);
    }
    link_unlock(link);
    if (!NT_SUCCESS(st)) {
        InterlockedIncrement(&link->forward_failures);
        DbgPrint("DBG_PAL: forward 0x%lX of %lu bytes to the Bluetooth stack failed: 0x%08lX\n",
                 static_cast<unsigned long>(code), static_cast<unsigned long>(length), static_cast<unsigned long>(st));
    }
    return st;
}

void report_state(BtKernLink *)
{
    // The lower MAC's two open-state slots have no effect in this system.
}
} // namespace

// ---- Requests ----------------------------------------------------------------------------------
NTSTATUS BtKernIoctl(BtKernLink *link, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength, ULONG *handle)
{
    if (!link->named_device)
        return STATUS_DEVICE_NOT_CONNECTED;
    PIRP irp = IoAllocateIrp(static_cast<CHAR>(link->named_device->StackSize + 1), FALSE);
    if (!irp)
        return 11;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->Next.MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    irp->Next.IoControlCode = code;
    irp->Next.InputBufferLength = inLength;
    irp->Next.OutputBufferLength = outLength;
    irp->SystemBuffer = buffer;
    IoSetCompletionRoutine(irp, on_request_done, &done, TRUE, TRUE, TRUE);
    NTSTATUS st = IoCallDriver(link->named_device, irp);
    // The wait has no time limit because the event lives on this stack frame and the completion
    // routine writes to it; returning early would leave it a dead pointer.
    if (st == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = irp->IoStatus.Status;
    // The stack answers a registration by writing the client handle over the first 4 bytes of the
    // registration block, so it is copied out before the caller drops the block.
    if (NT_SUCCESS(st) && code == BT_STACK_IOCTL_REGISTER && handle && buffer)
        std::memcpy(handle, buffer, 4);
    IoFreeIrp(irp);
    return st;
}

NTSTATUS BtKernForwardData(pal_context *ctx, UCHAR *packet, ULONG length)
{
    return forward(ctx, BT_STACK_IOCTL_FORWARD_ACL, packet, length);
}

NTSTATUS BtKernForwardEvent(pal_context *ctx, UCHAR *event, ULONG length)
{
    return forward(ctx, BT_STACK_IOCTL_FORWARD_EVENT, event, length);
}

// Opens what is still missing and registers with the stack. It may be called again at every
// arrival: a link that is already open and registered returns without a new request.
void BtKernStart(BtKernLink *link)
{
    if (!link_lock(link, "BtKernStart"))
        return;
    if (!link->opened)
        link->opened = open_link(link) ? 1 : 0;
    report_state(link);
    if (!link->opened || !link->not_registered) {
        link_unlock(link);
        return;
    }
    link->not_registered = 0;
    if (!amp_enabled(link)) {
        link_unlock(link);
        return;
    }
    BT_STACK_REGISTRATION reg{};
    reg.Version = 1;
    // The stack hands this pointer back to on_data and on_command, so the link must stay in place
    // until it is deregistered.
    reg.Context = link;
    reg.Kind = 10;
    reg.Value = link->registration_value;
    reg.OnData = on_data;
    reg.OnCommand = on_command;
    std::memcpy(reg.Name, "BTW11P", 6);
    ULONG handle = 0;
    NTSTATUS st = BtKernIoctl(link, BT_STACK_IOCTL_REGISTER, &reg, sizeof reg, 4, &handle);
    if (!NT_SUCCESS(st)) {
        // Marks the link as unregistered again, so the next start makes another attempt.
        link->not_registered = 1;
        DbgPrint("DBG_PAL: registration with the Bluetooth stack failed: 0x%08lX\n", static_cast<unsigned long>(st));
    } else {
        // The handle is stored before the sinks are set, since every forwarded packet carries it.
        link->client_handle = handle;
        pal_set_event_sink(BtKernForwardEvent);
        pal_set_acl_sink(BtKernForwardData);
    }
    link_unlock(link);
}

// Undoes BtKernStart but leaves the notifications registered, so a later arrival can start the
// link again. A forward that was waiting for the lock then finds the link closed and fails with
// STATUS_DEVICE_NOT_CONNECTED.
void BtKernStop(BtKernLink *link)
{
    if (!link_lock(link, "BtKernStop"))
        return;
    if (!link->opened) {
        // An incomplete open can still hold the named device, so it is released here too.
        release_named_device(link);
        link_unlock(link);
        return;
    }
    const bool was_registered = !link->not_registered;
    link->not_registered = 1;
    if (was_registered && amp_enabled(link)) {
        ULONG h = link->client_handle;
        BtKernIoctl(link, BT_STACK_IOCTL_DEREGISTER, &h, 4, 0, nullptr);
    }
    // The sinks leave a stack that no longer hears them.
    if (pal_get_event_sink() == BtKernForwardEvent)
        pal_set_event_sink(nullptr);
    if (pal_get_acl_sink() == BtKernForwardData)
        pal_set_acl_sink(nullptr);
    release_named_device(link);
    link->opened = 0;
    if (!link->removing)
        report_state(link);
    link_unlock(link);
}

// Wipes the link, so it must not run on one that is still attached: its references and its thread
// would be lost. The result is 0 on every path, even when the thread or the registration fails.
ULONG BtKernAttach(pal_context *ctx, PVOID driverObject, ULONG registrationValue)
{
    // Only a hosted PAL (the host glue ran) has a stack link.
    if (!ctx->worker.hosted)
        return 0;
    BtKernLink *link = &ctx->btk;
    std::memset(static_cast<void *>(link), 0, sizeof *link);
    link->ctx = ctx;
    link->driver = static_cast<PDRIVER_OBJECT>(driverObject);
    link->registration_value = registrationValue;
    OS_SYNC_INIT(&link->lock);
    link->not_registered = 1;
    const char prefix[] = "\\Device\\";
    size_t n = 0;
    for (; prefix[n]; ++n)
        link->device_name[n] = static_cast<WCHAR>(prefix[n]);
    // The prefix takes 8 characters and at most 39 follow, so the name ends by character 47, below
    // the limit of 50 in open_link. A 12-character stack name gives 20. The cast through UCHAR
    // keeps bytes above 0x7F from being sign-extended.
    for (size_t i = 0; i < 39 && ctx->stack_device_name[i] && n < 49; ++i)
        link->device_name[n++] = static_cast<WCHAR>(static_cast<UCHAR>(ctx->stack_device_name[i]));
    link->device_name[n] = 0;
    link->interface_class = std::strcmp(ctx->stack_device_name, "PALTESTDRV12") == 0 ? CLASS_TEST : CLASS_DEFAULT;
    // Overrides the choice made from the device name, the test class included.
    if (ctx->alt_interface)
        link->interface_class = CLASS_ALTERNATE;
    // The receive thread comes first because the stack may deliver data as soon as it is
    // registered, and on_data refuses packets while the run flag is 0.
    if (!NT_SUCCESS(rx_start(link)))
        return 0;
    BtKernStart(link);
    return 0;
}

// Takes the link down for good. A link that was never attached, or is already detached, has a null
// ctx and is left alone.
void BtKernDetach(pal_context *ctx)
{
    BtKernLink *link = &ctx->btk;
    if (!link->ctx)
        return;
    // Set before anything is released, so that a notification arriving during the teardown does
    // not start the link again.
    link->stopping = 1;
    link->removing = 1;
    release_interface_device(link);
    if (PVOID entry = link->interface_notification) {
        link->interface_notification = nullptr;
        IoUnregisterPlugPlayNotificationEx(entry);
    }
    if (PVOID entry = link->target_notification) {
        link->target_notification = nullptr;
        IoUnregisterPlugPlayNotificationEx(entry);
    }
    free_interface_name(link);
    // Deregistration comes before rx_stop, so the stack is told to stop sending before the ring
    // and its thread go. ctx is cleared last because the thread uses it for every packet.
    BtKernStop(link);
    rx_stop(link);
    link->ctx = nullptr;
}

// Withdraws only the registration at the stack. The devices, the sinks and not_registered stay as
// they are, which lets BtKernReregister pass its own check later. Returns 0 on success or when
// there is nothing to withdraw, 1 if the lock is refused or the request fails.
ULONG BtKernDeregister(pal_context *ctx)
{
    BtKernLink *link = &ctx->btk;
    if (!link->ctx || link->not_registered || !amp_enabled(link))
        return 0;
    if (!link_lock(link, "BtKernDeregister"))
        return 1;
    ULONG h = link->client_handle;
    NTSTATUS st = BtKernIoctl(link, BT_STACK_IOCTL_DEREGISTER, &h, 4, 0, nullptr);
    link_unlock(link);
    return NT_SUCCESS(st) ? 0 : 1;
}

// Counterpart of BtKernDeregister: repeats the registration on the open link. The sinks were left
// in place, so only the client handle has to be replaced.
void BtKernReregister(pal_context *ctx)
{
    BtKernLink *link = &ctx->btk;
    if (!link->ctx || link->not_registered || !amp_enabled(link))
        return;
    if (!link_lock(link, "BtKernReregister"))
        return;
    BT_STACK_REGISTRATION reg{};
    reg.Version = 1;
    reg.Context = link;
    reg.Kind = 10;
    reg.Value = link->registration_value;
    reg.OnData = on_data;
    reg.OnCommand = on_command;
    std::memcpy(reg.Name, "BTW11P", 6);
    ULONG handle = 0;
    if (NT_SUCCESS(BtKernIoctl(link, BT_STACK_IOCTL_REGISTER, &reg, sizeof reg, 4, &handle)))
        link->client_handle = handle;
    link_unlock(link);
}
