// The control device: a user-space client acts as the Bluetooth host
// through it (HCI commands and control codes in, HCI events and ACL data
// out, ACL data written), and it serves four adapter requests. Only the
// system and administrators may open it.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/pal_main.h"
#include "os/win_nwf/port_main.h"
#include "umac/ieee80211_vap.h"

namespace {
constexpr ULONG DEV_TAG = POOL_TAG("PALh");
// An ACL packet: the 4-byte header and a 16-bit data length.
constexpr ULONG WRITE_MAX = 4 + 0xFFFF;
constexpr ULONG BUS_DATA_LEN = 64;
constexpr ULONG VAP_PARAM_107 = 107;

struct dev_record {
    dev_record *next;
    ULONG length;
    UCHAR bytes[1]; // length bytes follow
};

// A singly linked FIFO. tail points at the next field of the last record, or at head while the
// queue is empty, so adding at the end needs no separate empty case.
struct dev_queue {
    dev_record *head;
    dev_record **tail;
    UCHAR push_front;
};

// Lives in the memory NDIS reserves with the device. Each queue has its own lock; the adapter list
// is changed only under the mutex passed to MpDevRegister and MpDevUnregister.
struct MpDevExtension {
    dev_queue events;
    dev_queue acl;
    KSPIN_LOCK event_lock;
    KSPIN_LOCK acl_lock;
    // Null while no PAL is attached: commands, fetches and writes then fail with
    // STATUS_UNSUCCESSFUL, but the adapter requests still work.
    pal_context *pal;
    MP_ADAPTER *current;
    MP_ADAPTER *first;
    MP_ADAPTER *last;
};

// The device, its handle and extension; g_dev_lock guards the pointers and
// the extension's PAL context for the sinks.
NDIS_HANDLE g_dev_handle;
PDEVICE_OBJECT g_dev_object;
MpDevExtension *g_ext;
// Taken before a queue lock, never after one: sink holds both at once.
KSPIN_LOCK g_dev_lock;

void queue_init(dev_queue *q)
{
    q->head = nullptr;
    q->tail = &q->head;
    q->push_front = 0;
}

// Under the queue's lock.
void queue_add(dev_queue *q, dev_record *r)
{
    r->next = nullptr;
    if (!q->tail)
        queue_init(q);
    *q->tail = r;
    q->tail = &r->next;
}

void queue_add_front(dev_queue *q, dev_record *r)
{
    if (!q->tail)
        queue_init(q);
    r->next = q->head;
    // After the only record is taken, tail points at head. It has to move to r->next here, or the
    // next queue_add would overwrite head and lose r.
    if (!q->head)
        q->tail = &r->next;
    q->head = r;
}

dev_record *queue_take(dev_queue *q)
{
    dev_record *r = q->head;
    if (!r)
        return nullptr;
    q->head = r->next;
    // Without this, tail would still point into the record that is leaving, and the next add would
    // write into memory that may be freed.
    if (!q->head)
        q->tail = &q->head;
    return r;
}

// Detaches the whole chain under the lock and frees it after the release, so the lock is held only
// for a few pointer moves.
void queue_flush(dev_queue *q, KSPIN_LOCK *lock)
{
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    dev_record *r = q->head;
    queue_init(q);
    KeReleaseSpinLock(lock, irql);
    while (r) {
        dev_record *next = r->next;
        qfw_os_mem_free_tracked(r);
        r = next;
    }
}

// Copies an event or a packet into its queue, so the caller keeps its own buffer. Null bytes and
// lengths above max are refused.
NTSTATUS sink(pal_context *ctx, const UCHAR *bytes, ULONG length, ULONG max, bool acl)
{
    if (!bytes || length > max)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    // Held until the record is queued. MpDevUnregister clears the pointers under the same lock, so
    // afterwards no sink is still using the extension, and the flush before the device is removed
    // catches what was added earlier.
    KeAcquireSpinLock(&g_dev_lock, &irql);
    MpDevExtension *ext = g_ext;
    // A PAL other than the attached one is refused, even while the device exists for its adapter.
    if (!ext || ext->pal != ctx) {
        KeReleaseSpinLock(&g_dev_lock, irql);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    auto *r = static_cast<dev_record *>(qfw_os_mem_alloc_tracked(nullptr, sizeof(dev_record) + length, DEV_TAG,
                                                                 NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!r) {
        KeReleaseSpinLock(&g_dev_lock, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r->length = length;
    std::memcpy(r->bytes, bytes, length);
    KSPIN_LOCK *lock = acl ? &ext->acl_lock : &ext->event_lock;
    KeAcquireSpinLockAtDpcLevel(lock);
    queue_add(acl ? &ext->acl : &ext->events, r);
    KeReleaseSpinLockFromDpcLevel(lock);
    KeReleaseSpinLock(&g_dev_lock, irql);
    return STATUS_SUCCESS;
}

void adapter_list_append(MpDevExtension *ext, MP_ADAPTER *adapter)
{
    adapter->ControlDeviceNext = nullptr;
    adapter->ControlDevicePrev = ext->last;
    if (ext->last)
        ext->last->ControlDeviceNext = adapter;
    else
        ext->first = adapter;
    ext->last = adapter;
}

// Searches the list before touching any link: an adapter that never registered, or has left
// already, gives false and changes nothing.
bool adapter_list_remove(MpDevExtension *ext, MP_ADAPTER *adapter)
{
    bool found = false;
    for (MP_ADAPTER *a = ext->first; a; a = a->ControlDeviceNext)
        found = found || a == adapter;
    if (!found)
        return false;
    if (adapter->ControlDevicePrev)
        adapter->ControlDevicePrev->ControlDeviceNext = adapter->ControlDeviceNext;
    else
        ext->first = adapter->ControlDeviceNext;
    if (adapter->ControlDeviceNext)
        adapter->ControlDeviceNext->ControlDevicePrev = adapter->ControlDevicePrev;
    else
        ext->last = adapter->ControlDevicePrev;
    adapter->ControlDeviceNext = adapter->ControlDevicePrev = nullptr;
    return true;
}

// The status is returned from the parameter, as the IRP may be gone once IoCompleteRequest has
// run.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Takes the oldest record of a queue when it fits the caller's buffer; a
// record that does not fit stays first in its queue.
NTSTATUS fetch(MpDevExtension *ext, bool acl, UCHAR *out, ULONG outLength, ULONG_PTR *information, bool quiet)
{
    *information = 0;
    KSPIN_LOCK *lock = acl ? &ext->acl_lock : &ext->event_lock;
    dev_queue *q = acl ? &ext->acl : &ext->events;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    dev_record *r = queue_take(q);
    // With a record of 20 bytes and room for 16 nothing is copied, and a retry with 20 gets the
    // same record. Taking and putting back under one hold of the lock keeps the order. A null
    // buffer counts as too small whatever the length.
    if (r && (!out || r->length > outLength)) {
        queue_add_front(q, r);
        KeReleaseSpinLock(lock, irql);
        return STATUS_BUFFER_TOO_SMALL;
    }
    KeReleaseSpinLock(lock, irql);
    // An empty queue is a success with zero bytes, which is how a polling client learns that
    // nothing waits.
    if (!r)
        return STATUS_SUCCESS;
    std::memcpy(out, r->bytes, r->length);
    *information = r->length;
    if (acl && !quiet)
        DbgPrint("MP_DEV: Get queued ACL data, size(%lu), return size(%lu) \n", static_cast<unsigned long>(outLength),
                 static_cast<unsigned long>(r->length));
    qfw_os_mem_free_tracked(r);
    return STATUS_SUCCESS;
}

// Turns the result of MpPalQueueRecord into an NTSTATUS. 7 is its answer when memory runs out; its
// refusal during teardown ends in the default.
NTSTATUS queue_status(ULONG rc)
{
    switch (rc) {
    case 0: return STATUS_SUCCESS;
    case 7: return STATUS_INSUFFICIENT_RESOURCES;
    case HCI_ERR_INVALID_PARAMS: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;
    }
}

bool adapter_requests_allowed(MP_ADAPTER *adapter) { return adapter && adapter->ControlDeviceSwitch; }

constexpr ULONG SIGNAL_KEY_LEN = 32;
constexpr ULONG SIGNAL_ANSWER_LEN = 40;

// The default port's per-SSID signal table looked up by the 32 bytes at the
// start of buf (the request, which the answer overlays): the last of the
// 100 entries whose SSID bytes equal them gives its three chain signals and
// its word; without one the key is cleared. The receive path fills the
// table without a lock: an entry read meanwhile is one just heard.
void signal_lookup(MP_PORT *port, UCHAR *buf)
{
    const ieee80211_ssid_signal *hit = nullptr;
    if (port && port->Vap)
        for (const ieee80211_ssid_signal &e : port->Vap->vap_ssid_signal)
            if (std::memcmp(e.ssid, buf, SIGNAL_KEY_LEN) == 0)
                hit = &e;
    // The search above still needed the key, so only the 8 bytes after it are cleared here. On a
    // hit the key stays as the start of the answer.
    std::memset(buf + SIGNAL_KEY_LEN, 0, SIGNAL_ANSWER_LEN - SIGNAL_KEY_LEN);
    if (!hit) {
        std::memset(buf, 0, SIGNAL_KEY_LEN);
        return;
    }
    std::memcpy(buf + SIGNAL_KEY_LEN, hit->rssi, sizeof hit->rssi);
    pal_put_le32(buf + 36, hit->word);
}

// The adapter requests; buffers are checked before anything is written.
NTSTATUS adapter_request(MpDevExtension *ext, PIRP irp, IO_STACK_LOCATION *sp, ULONG_PTR *information)
{
    MP_ADAPTER *adapter = ext->current;
    const ULONG code = sp->IoControlCode;
    const ULONG inLength = sp->InputBufferLength;
    const ULONG outLength = sp->OutputBufferLength;
    *information = 0;
    // The signal table is served even with the switch off. A null adapter fails here for the other
    // three codes, so the next test catches it only for the table.
    if (code != MP_DEV_IOCTL_VAP_TABLE && !adapter_requests_allowed(adapter))
        return STATUS_NOT_SUPPORTED;
    if (!adapter)
        return STATUS_UNSUCCESSFUL;
    switch (code) {
    case MP_DEV_IOCTL_BUS_DATA: {
        // The caller's own buffers: probed, then copied.
        ULONG selector;
        if (inLength < 4 || outLength < 4 || !NT_SUCCESS(ProbeForRead(sp->Type3InputBuffer, 4, 1)) ||
            !NT_SUCCESS(ProbeForWrite(irp->UserBuffer, 4, 1)))
            return STATUS_BUFFER_OVERFLOW;
        std::memcpy(&selector, sp->Type3InputBuffer, 4);
        // Zeroed first, so bytes that the bus read does not deliver are returned as zeros.
        UCHAR bus[BUS_DATA_LEN] = {};
        NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, bus, 0, sizeof bus);
        UCHAR value[4] = {};
        // The selector is an offset into PCI configuration space: 0 gives the vendor and device
        // ID, 2 the device ID alone. Shorter values are padded with zeros, so bytes 34 12 at
        // offset 2 come back as 34 12 00 00. A selector not listed gives four zero bytes and still
        // succeeds.
        switch (selector) {
        case 0: std::memcpy(value, bus, 4); break;
        case 2: std::memcpy(value, bus + 2, 2); break;
        case 8: value[0] = bus[8]; break;
        case 44: std::memcpy(value, bus + 44, 4); break;
        default: break;
        }
        std::memcpy(irp->UserBuffer, value, 4);
        *information = 4;
        return STATUS_SUCCESS;
    }
    case MP_DEV_IOCTL_STATION_ADDRESS: {
        if (!irp->SystemBuffer || outLength < 16)
            return STATUS_BUFFER_OVERFLOW;
        auto *out = static_cast<UCHAR *>(irp->SystemBuffer);
        std::memset(out, 0, 16);
        // The first station port gives the address. Without one the answer is 16 zero bytes and
        // still a success; the word at offset 8 is then 0 instead of 2.
        for (MP_PORT *port : adapter->PortList)
            if (port && port->PortType == MP_PORT_TYPE_EXTSTA) {
                std::memcpy(out, port->CurrentMacAddress, 6);
                pal_put_le32(out + 8, 2);
                break;
            }
        *information = 16;
        return STATUS_SUCCESS;
    }
    case MP_DEV_IOCTL_VAP_PARAM: {
        UCHAR on;
        if (inLength < 1 || !NT_SUCCESS(ProbeForRead(sp->Type3InputBuffer, 1, 1)))
            return STATUS_BUFFER_OVERFLOW;
        std::memcpy(&on, sp->Type3InputBuffer, 1);
        // Only an input byte of 1 sets the parameter to 1; 0, 2 or 255 set it to 0. The request
        // succeeds even when no port has a VAP.
        for (MP_PORT *port : adapter->PortList)
            if (port && port->Vap)
                wlan_set_param(port->Vap, VAP_PARAM_107, on == 1 ? 1 : 0);
        return STATUS_SUCCESS;
    }
    case MP_DEV_IOCTL_VAP_TABLE:
        if (!irp->SystemBuffer || inLength < SIGNAL_KEY_LEN || outLength < SIGNAL_ANSWER_LEN)
            return STATUS_BUFFER_OVERFLOW;
        signal_lookup(adapter->PortList[0], static_cast<UCHAR *>(irp->SystemBuffer));
        *information = SIGNAL_ANSWER_LEN;
        return STATUS_SUCCESS;
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Sorts the control codes. Adapter requests go first, as they need no PAL; the others need one and
// are either answered at once or turned into a record for the worker.
NTSTATUS device_control(MpDevExtension *ext, PIRP irp, IO_STACK_LOCATION *sp, ULONG_PTR *information)
{
    const ULONG code = sp->IoControlCode;
    const ULONG inLength = sp->InputBufferLength;
    const ULONG outLength = sp->OutputBufferLength;
    auto *buf = static_cast<UCHAR *>(irp->SystemBuffer);
    *information = 0;
    if (code == MP_DEV_IOCTL_BUS_DATA || code == MP_DEV_IOCTL_STATION_ADDRESS || code == MP_DEV_IOCTL_VAP_PARAM ||
        code == MP_DEV_IOCTL_VAP_TABLE)
        return adapter_request(ext, irp, sp, information);
    // The low two bits of a Windows control code give the transfer method. Zero is the buffered
    // one, so a code accepted from the range has its data in SystemBuffer.
    const bool palCode = code == MP_DEV_IOCTL_HCI_COMMAND || code == MP_DEV_IOCTL_GET_EVENT ||
                         code == MP_DEV_IOCTL_GET_ACL || (code >= MP_DEV_IOCTL_CREATE_PORT && code <= MP_DEV_IOCTL_ACTIVITY &&
                                                          (code & 3) == 0);
    if (!palCode)
        return STATUS_INVALID_DEVICE_REQUEST;
    pal_context *pal = ext->pal;
    if (!pal)
        return STATUS_UNSUCCESSFUL;
    if (inLength && !buf)
        return STATUS_INVALID_PARAMETER;
    switch (code) {
    case MP_DEV_IOCTL_HCI_COMMAND:
        // Success means only that the command was queued. It runs later on the worker, and the
        // events the PAL raises for it are fetched with GET_EVENT.
        return queue_status(MpPalQueueRecord(pal, PAL_REC_HCI_CMD, 0, buf, inLength));
    case MP_DEV_IOCTL_GET_EVENT: return fetch(ext, false, buf, outLength, information, pal->quiet);
    case MP_DEV_IOCTL_GET_ACL: return fetch(ext, true, buf, outLength, information, pal->quiet);
    // Answered at once, as the result goes back in this request. The core lock keeps the worker
    // out of the PAL meanwhile.
    case MP_DEV_IOCTL_TEST_LINK: {
        if (inLength < 1 || outLength < 2)
            return STATUS_BUFFER_TOO_SMALL;
        const bool held = MpPalEnterCore(pal);
        const USHORT logical = pal_test_link_open(pal, buf[0]);
        if (held)
            MpPalLeaveCore(pal);
        pal_put_le16(buf, logical);
        *information = 2;
        return STATUS_SUCCESS;
    }
    default: return queue_status(MpPalQueueRecord(pal, PAL_REC_CONTROL, code, buf, inLength));
    }
}

NTSTATUS write_data(MpDevExtension *ext, PIRP irp, IO_STACK_LOCATION *sp, ULONG_PTR *information)
{
    pal_context *pal = ext->pal;
    const ULONG length = sp->OutputBufferLength;
    if (!pal)
        return STATUS_UNSUCCESSFUL;
    if (length > WRITE_MAX)
        return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(ProbeForRead(irp->UserBuffer, length, 1)))
        return STATUS_ACCESS_VIOLATION;
    // The PAL reads a copy: the caller's memory may change under it.
    auto *copy = static_cast<UCHAR *>(
        qfw_os_mem_alloc_tracked(nullptr, length ? length : 1, DEV_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!copy)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (length)
        std::memcpy(copy, irp->UserBuffer, length);
    const bool held = MpPalEnterCore(pal);
    pal_acl_from_host(pal, copy, length);
    if (held)
        MpPalLeaveCore(pal);
    // Freed as soon as the call returns, so the PAL must copy what it wants to keep.
    qfw_os_mem_free_tracked(copy);
    *information = length;
    return STATUS_SUCCESS;
}

// Its constructor readies the spin lock during static initialisation, before a registration or a
// sink call can take it.
struct dev_lock_init {
    dev_lock_init() { KeInitializeSpinLock(&g_dev_lock); }
} g_dev_lock_init;
} // namespace

NTSTATUS MpDevQueueEvent(pal_context *ctx, UCHAR *event, ULONG length)
{
    return sink(ctx, event, length, MP_DEV_EVENT_MAX, false);
}

NTSTATUS MpDevQueueAclData(pal_context *ctx, UCHAR *packet, ULONG length)
{
    if (ctx && !ctx->quiet)
        DbgPrint("MP_DEV: Data Dispatcher Received buf(%p), len(%lu) \n", static_cast<void *>(packet),
                 static_cast<unsigned long>(length));
    return sink(ctx, packet, length, MP_DEV_ACL_MAX, true);
}

// Serves each request to its end before returning. No IRP is left pending, so a client that finds
// no event has to ask again.
NTSTATUS MpDevDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    IO_STACK_LOCATION *sp = IoGetCurrentIrpStackLocation(irp);
    auto *ext = static_cast<MpDevExtension *>(NdisGetDeviceReservedExtension(device));
    ULONG_PTR information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!ext)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_READ:
    case IRP_MJ_CLEANUP: break;
    case IRP_MJ_CLOSE:
        DbgPrint("MP_DEV: port closed, flush event and data queue \n");
        if (ext->pal) {
            // What the departing client did not fetch is dropped, so that the next one does not
            // start with old events.
            queue_flush(&ext->events, &ext->event_lock);
            queue_flush(&ext->acl, &ext->acl_lock);
        }
        break;
    case IRP_MJ_WRITE: status = write_data(ext, irp, sp, &information); break;
    case IRP_MJ_DEVICE_CONTROL: status = device_control(ext, irp, sp, &information); break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    return complete(irp, status, information);
}

// One device serves all adapters: the first to register creates it, later ones only join the list.
// The mutex makes the test and the creation one step, so two adapters starting together cannot
// both create it.
NDIS_STATUS MpDevRegister(NDIS_HANDLE driverHandle, MP_ADAPTER *adapter, KMUTEX *mutex)
{
    if (!adapter || !adapter->PalContext || !mutex)
        return STATUS_UNSUCCESSFUL;
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
    if (g_dev_object) {
        // current and pal stay as they are; the PAL of an adapter joining here is not attached,
        // whatever its AMP settings.
        adapter_list_append(g_ext, adapter);
        KeReleaseMutex(mutex, FALSE);
        return NDIS_STATUS_SUCCESS;
    }
    static std::u16string deviceName = u"\\Device\\WYN_WIFIDEV.00";
    static std::u16string linkName = u"\\DosDevices\\WYN_WIFIDEV.00";
    // Lengths are in bytes and leave out the terminator: the 22 characters of the device name give
    // 44.
    UNICODE_STRING dn{static_cast<USHORT>(deviceName.size() * 2), static_cast<USHORT>(deviceName.size() * 2),
                      deviceName.data()};
    UNICODE_STRING ln{static_cast<USHORT>(linkName.size() * 2), static_cast<USHORT>(linkName.size() * 2),
                      linkName.data()};
    PDRIVER_DISPATCH table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL})
        table[m] = MpDevDispatch;
    NDIS_DEVICE_OBJECT_ATTRIBUTES a{};
    a.DeviceName = &dn;
    a.SymbolicName = &ln;
    a.MajorFunctions = table;
    a.ExtensionSize = sizeof(MpDevExtension);
    a.DefaultSDDLString = MP_DEV_SDDL;
    PDEVICE_OBJECT device = nullptr;
    NDIS_HANDLE handle = nullptr;
    NDIS_STATUS status = NdisRegisterDeviceEx(driverHandle, &a, &device, &handle);
    DbgPrint("MP_DEV: Register Start, Driver_Handler(%p), DEV_Handler(%p) \n", driverHandle, handle);
    if (status == NDIS_STATUS_SUCCESS) {
        auto *ext = static_cast<MpDevExtension *>(NdisGetDeviceReservedExtension(device));
        std::memset(static_cast<void *>(ext), 0, sizeof *ext);
        queue_init(&ext->events);
        queue_init(&ext->acl);
        KeInitializeSpinLock(&ext->event_lock);
        KeInitializeSpinLock(&ext->acl_lock);
        adapter_list_append(ext, adapter);
        ext->current = adapter;
        KIRQL irql;
        // Published only when the queues and their locks are ready, since a sink uses them as soon
        // as it finds g_ext.
        KeAcquireSpinLock(&g_dev_lock, &irql);
        g_dev_handle = handle;
        g_dev_object = device;
        g_ext = ext;
        // Both settings must be on for the PAL to be attached. Otherwise the device serves the
        // adapter requests alone.
        if (adapter->AmpSwitch && adapter->AmpOptions)
            ext->pal = static_cast<pal_context *>(adapter->PalContext);
        KeReleaseSpinLock(&g_dev_lock, irql);
        if (ext->pal) {
            pal_set_event_sink(MpDevQueueEvent);
            pal_set_acl_sink(MpDevQueueAclData);
        }
    }
    DbgPrint("MP_DEV: Register UserSpace Stack, Status (%d) \n", static_cast<int>(status));
    // After a failed registration the globals are still null, so the next adapter to register
    // tries again.
    KeReleaseMutex(mutex, FALSE);
    return status;
}

void MpDevUnregister(MP_ADAPTER *adapter, KMUTEX *mutex)
{
    if (!adapter || !mutex)
        return;
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
    MpDevExtension *ext = g_ext;
    if (!g_dev_object || !adapter_list_remove(ext, adapter)) {
        KeReleaseMutex(mutex, FALSE);
        return;
    }
    // The departing adapter's PAL is freed after this: the sinks leave it.
    if (ext->pal == adapter->PalContext) {
        KIRQL irql;
        KeAcquireSpinLock(&g_dev_lock, &irql);
        // Once the lock is released, no sink call is at work for this PAL and later ones are
        // refused.
        ext->pal = nullptr;
        KeReleaseSpinLock(&g_dev_lock, irql);
        if (pal_get_event_sink() == MpDevQueueEvent)
            pal_set_event_sink(nullptr);
        if (pal_get_acl_sink() == MpDevQueueAclData)
            pal_set_acl_sink(nullptr);
    }
    if (!ext->first) {
        KIRQL irql;
        KeAcquireSpinLock(&g_dev_lock, &irql);
        // The globals go first, so no new record can arrive; then the queues are emptied, and last
        // the device is removed, because the extension goes with it.
        g_ext = nullptr;
        PDEVICE_OBJECT device = g_dev_object;
        NDIS_HANDLE handle = g_dev_handle;
        g_dev_object = nullptr;
        g_dev_handle = nullptr;
        KeReleaseSpinLock(&g_dev_lock, irql);
        queue_flush(&ext->events, &ext->event_lock);
        queue_flush(&ext->acl, &ext->acl_lock);
        (void)device;
        NdisDeregisterDeviceEx(handle);
    } else if (ext->current == adapter) {
        // The adapter registered longest takes over the adapter requests. Its PAL is not attached
        // here, so pal keeps the value it has.
        ext->current = ext->first;
    }
    KeReleaseMutex(mutex, FALSE);
}
