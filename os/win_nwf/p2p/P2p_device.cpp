// The private P2P device port (type 7, never shown to NDIS) that a user-mode
// P2P service creates through a station port, and the private requests
// that create it, listen through it and send frames through it.
#include <cstring>
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/include/wbuf.h"
#include "umac/ieee80211_complete.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/io.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"
#include "umac/p2p/ieee80211_p2p_device.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
constexpr ULONG P2P_TAG = 0x416C7456; // "VtlA"
// An indication of up to 1024 bytes is built on the stack; one of 1025 bytes or more comes from
// the pool.
constexpr ULONG STACK_INDICATION = 1025;
constexpr ULONG MGMT_HEAD = 26;
constexpr ULONG RAW_MGMT_HEAD = 22;
constexpr ULONG EAPOL_HEAD = 16;
constexpr ULONG EAPOL_HEADROOM = 64;
constexpr ULONG DISCOVERY_REQUEST = 16;
// A delete waits this many 10 ms turns for the adapter's busy flag before it
// says so; it keeps waiting after that.
constexpr ULONG DELETE_REPORT_TURNS = 500;
// This is in milliseconds for each NdisWaitEvent round, unlike DELETE_REPORT_TURNS, which counts
// 10 ms sleeps.
constexpr ULONG DELETE_WAIT_MS = 10000;

// Common has to stay the first member, because pdev() turns the MP_PORT pointer into this type by
// a plain cast. ScanHandler and ScanReady record which set-up steps succeeded, so
// P2pDevice11FreePort undoes just those on a port that was only partly built.
struct MP_P2P_DEVICE_PORT {
    MP_PORT Common;
    P2P_SCAN_STATE Scan;
    BOOLEAN ScanHandler;
    BOOLEAN ScanReady;
    wlan_p2p_device *Device;
};
// Valid only for ports allocated by P2pDevice11AllocatePort, which asks for the larger size. On
// another kind of port the extra fields would lie outside this layout, so callers that may get any
// port test PortType first.
MP_P2P_DEVICE_PORT *pdev(MP_PORT *port) { return reinterpret_cast<MP_P2P_DEVICE_PORT *>(port); }

// Allocated by send_frame for one frame and freed by frame_sent when the completion arrives, or by
// send_frame itself when the send is refused.
struct send_context {
    MP_PORT *Port;
    ULONG RequestId;
};

// Copies through memcpy because request fields may sit at unaligned offsets. The value is taken in
// the machine's own byte order.
ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }

// Waits without a timeout and may block, so the caller must be at an IRQL where waiting is
// allowed. The breadcrumb is written after the mutex is taken. Since __LINE__ here is that of this
// helper, the who string is what tells one caller from another.
void lock_op(MP_ADAPTER *adapter, const char *who)
{
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    MpWriteBreadcrumb(adapter->LastStart, who, __LINE__);
}
// The breadcrumb goes in before the release, so it is still written under the mutex and the next
// owner cannot mix its own record with it.
void unlock_op(MP_ADAPTER *adapter, const char *who)
{
    MpWriteBreadcrumb(adapter->LastEnd, who, __LINE__);
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
}

// Both completions give the three addresses and the success flag; the
// request-id form puts the caller's id in front.
void frame_sent(wbuf *frame, PVOID arg, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3,
                const ieee80211_tx_status *status, bool withId)
{
    auto *c = static_cast<send_context *>(arg);
    // Without a context there is no port to report to, so the completion is dropped.
    if (!c)
        return;
    // The record is the optional 4-byte id, then three 6-byte addresses and one flag byte: 19
    // bytes, or 23 with the id. It starts zeroed, so an address passed as null is reported as
    // zeros.
    UCHAR record[4 + 19] = {};
    UCHAR *r = withId ? record + 4 : record;
    if (withId)
        put32(record, c->RequestId);
    if (a1)
        std::memcpy(r, a1, 6);
    if (a2)
        std::memcpy(r + 6, a2, 6);
    if (a3)
        std::memcpy(r + 12, a3, 6);
    // Success needs both a status and flags of zero; a completion without a status counts as
    // failed.
    r[18] = status && status->flags == 0 ? 1 : 0;
    const UCHAR *bytes = frame ? static_cast<const UCHAR *>(wbuf_header(frame)) : nullptr;
    ULONG length = frame ? wbuf_get_pktlen(frame) : 0;
    // The port is read out before the context is freed. The free comes ahead of the type test, so
    // a completion that is not reported still releases its context.
    MP_PORT *port = c->Port;
    qfw_os_mem_free_tracked(c);
    ULONG type = port->PortType;
    if (type == MP_PORT_TYPE_P2P_DEVICE || type == MP_PORT_TYPE_P2P_CLIENT || type == MP_PORT_TYPE_P2P_GO)
        P2pIndicateCustomStatus(port, withId ? P2P_STATUS_FRAME_SENT : P2P_STATUS_RAW_FRAME_SENT, record,
                                withId ? 23 : 19, bytes, length);
}

void P2pMgmtFrameSent(ieee80211vap *, wbuf *frame, PVOID arg, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3,
                      const ieee80211_tx_status *status)
{
    frame_sent(frame, arg, a1, a2, a3, status, true);
}

void P2pRawMgmtFrameSent(ieee80211vap *, wbuf *frame, PVOID arg, const UCHAR *a1, const UCHAR *a2,
                         const UCHAR *a3, const ieee80211_tx_status *status)
{
    frame_sent(frame, arg, a1, a2, a3, status, false);
}

// The frame goes out on port's vap with the completion record for it.
NDIS_STATUS send_frame(MP_PORT *port, ULONG channel, const UCHAR *head, const UCHAR *body, ULONG bodyLength,
                       bool withId, ULONG requestId)
{
    // The context must outlive this call, since the completion reads it, so it comes from the pool
    // and not from the stack.
    auto *c = static_cast<send_context *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, sizeof(send_context),
                                                                   P2P_TAG, NormalPoolPriority, __FILE__,
                                                                   __LINE__, 0));
    if (!c)
        return STATUS_INSUFFICIENT_RESOURCES;
    *c = send_context{port, requestId};
    // head holds three 6-byte addresses in a row, passed on as head, head + 6 and head + 12. A
    // port without a vap takes the same failure path as a refused send.
    if (!port->Vap || wlan_send_mgmt_frame(port->Vap, channel, withId ? P2pMgmtFrameSent : P2pRawMgmtFrameSent, c,
                                           head, head + 6, head + 12, body, bodyLength) != 0) {
        // On failure the context still belongs to this function. After a successful send it
        // belongs to the completion and must not be touched here.
        qfw_os_mem_free_tracked(c);
        return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_SUCCESS;
}

bool p2p_role_port(const MP_PORT *port)
{
    ULONG t = port->PortType;
    return t == MP_PORT_TYPE_P2P_DEVICE || t == MP_PORT_TYPE_P2P_CLIENT || t == MP_PORT_TYPE_P2P_GO;
}

// Builds the device port in a fixed order: pause the adapter under the operation mutex, allocate
// and initialize the port, append it to PortList, restart, then publish it in port->P2pDevicePort.
// The list changes while the adapter is paused, and the port enters it only once initialized.
NDIS_STATUS create_device_port(MP_PORT *port)
{
    MP_ADAPTER *adapter = port->Adapter;
    if (adapter->NumberOfPorts >= MP_MAX_NUMBER_OF_PORT)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A creating port holds at most one device port; a second request gets its own status, so the
    // service can tell this from a real failure.
    if (port->P2pDevicePort)
        return P2P_STATUS_DEVICE_PORT_EXISTS;
    lock_op(adapter, "MpCreateP2pDevHandler");
    NDIS_STATUS status = MpInternalPause(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        unlock_op(adapter, "MpCreateP2pDevHandler");
        return status;
    }
    MP_PORT *dev = nullptr;
    status = Port11AllocatePort(adapter, MP_PORT_TYPE_P2P_DEVICE, nullptr, &dev);
    if (status == NDIS_STATUS_SUCCESS) {
        dev->PortNumber = P2P_DEVICE_PORT_NUMBER;
        status = Port11Initialize(dev);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // Allocation can fail and still hand back a port, because P2pDevice11AllocatePort stores
        // its result before it creates the device object. Testing dev rather than the status
        // releases such a port too.
        if (dev) {
            Port11Halt(dev);
            Port11FreePort(dev);
        }
        // The adapter was paused above, so it has to be restarted on this path as well; the caller
        // gets the original error, not the restart's result.
        MpInternalRestart(adapter);
        unlock_op(adapter, "MpCreateP2pDevHandler");
        return status;
    }
    // The slot is the index the port is about to take: with two ports present it gets SlotIndex 2
    // and the count becomes 3.
    dev->SlotIndex = adapter->NumberOfPorts;
    adapter->PortList[adapter->NumberOfPorts++] = dev;
    status = MpInternalRestart(adapter);
    unlock_op(adapter, "MpCreateP2pDevHandler");
    if (status != NDIS_STATUS_SUCCESS) {
        // By now the port is already in PortList, so it must be halted and removed from the list,
        // under the mutex, before its memory is freed.
        Port11Halt(dev);
        lock_op(adapter, "MpCreateP2pDevHandler");
        MpRemovePortFromAdapter(adapter, dev);
        unlock_op(adapter, "MpCreateP2pDevHandler");
        Port11FreePort(dev);
        return status;
    }
    // An adapter without hardware yields a port without a vap, which then has no address to copy.
    if (dev->Vap)
        std::memcpy(dev->HwMacAddress, wlan_vap_get_hw_macaddr(dev->Vap), 6);
    Port11InitCounters(dev);
    Port11EndInitialization(dev);
    // Set last: the device requests find their target through this pointer, so they see the port
    // only when it is fully set up.
    port->P2pDevicePort = dev;
    return NDIS_STATUS_SUCCESS;
}

// The scan requests: those for the device port run there with the arriving
// port's pending request, which it holds only while the request runs.
BOOLEAN P2pScanOidRequest(MP_PORT *port, MP_PORT *target, NDIS_OID oid, const UCHAR *data, ULONG length,
                          ULONG *done, ULONG *needed, NDIS_STATUS *status)
{
    switch (oid) {
    case P2P_OID_SCAN: *status = P2pScanRequestOid(port, data, length, done, needed); return TRUE;
    case P2P_OID_CANCEL_SCAN: *status = P2pCancelScanOid(port, data, length, done, needed); return TRUE;
    case P2P_OID_DEVICE_SCAN:
    case P2P_OID_DEVICE_CANCEL_SCAN:
    case P2P_OID_DEVICE_SCAN_NO_ID: break;
    // FALSE means the request is not a scan request, and P2pPrivateOidRequest goes on to its next
    // handler.
    default: return FALSE;
    }
    // From here on each path must reach the restore at the end. A return added in between would
    // leave the device port holding another port's request.
    NDIS_OID_REQUEST *const held = target->CurrentOidRequest;
    target->CurrentOidRequest = port->CurrentOidRequest;
    if (oid == P2P_OID_DEVICE_SCAN) {
        *status = P2pScanRequestOid(target, data, length, done, needed);
    } else if (oid == P2P_OID_DEVICE_CANCEL_SCAN) {
        *status = P2pCancelScanOid(target, data, length, done, needed);
    } else if (length > 0xFFFFFFFF - 4) {
        *status = NDIS_STATUS_INVALID_LENGTH;
    } else {
        // The request without a scan id of the service's: it runs as one
        // with id 0; the counts are of the caller's bytes.
        auto *copy = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, length + 4, P2P_TAG,
                                                                   NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!copy) {
            *status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            // The id goes in front of the caller's data, so the copy has the layout
            // P2pScanRequestOid takes. Both byte counts then include 4 bytes the caller never sent
            // and are reduced afterwards: a count of 20 is reported as 16.
            put32(copy, 0);
            if (length)
                std::memcpy(copy + 4, data, length);
            *status = P2pScanRequestOid(target, copy, length + 4, done, needed);
            qfw_os_mem_free_tracked(copy);
            *done = *done > 4 ? *done - 4 : 0;
            *needed = *needed > 4 ? *needed - 4 : *needed;
        }
    }
    target->CurrentOidRequest = held;
    return TRUE;
}

// Takes the port down in the reverse sense of create_device_port: halt it, wait until the adapter
// is not busy, then pause, unlink, free and restart under the operation mutex.
NDIS_STATUS delete_device_port(MP_PORT *port)
{
    MP_PORT *dev = port->P2pDevicePort;
    // Deleting when there is no device port succeeds, so the request can be repeated.
    if (!dev)
        return NDIS_STATUS_SUCCESS;
    MP_ADAPTER *adapter = port->Adapter;
    Port11Halt(dev);
    // The busy flag guards the port array: the wait only reports when it
    // runs long, it never frees the port under its user.
    for (ULONG turns = 0; InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0) & MP_ADAPTER_NO_TX_KICK;
         ++turns) {
        // Compared with == so that the message appears once, after 500 turns or 5000 ms, and not
        // on each later turn.
        if (turns == DELETE_REPORT_TURNS)
            DbgPrint("MpDeleteP2pDevHandler: adapter still busy after %lu ms\n",
                     static_cast<unsigned long>(turns * 10));
        // NdisMSleep counts microseconds, so this is 10 ms. It also means a delete must run at
        // PASSIVE_LEVEL.
        NdisMSleep(10000);
    }
    lock_op(adapter, "MpDeleteP2pDevHandler");
    NDIS_STATUS status = MpInternalPause(adapter);
    // If the pause fails, the port stays in PortList and P2pDevicePort keeps pointing at it; the
    // returned status tells the caller that it was not deleted.
    if (status == NDIS_STATUS_SUCCESS) {
        MpRemovePortFromAdapter(adapter, dev);
        Port11FreePort(dev);
        // Cleared before the restart, so that no device request is directed to the freed port once
        // the adapter runs again.
        port->P2pDevicePort = nullptr;
        MpInternalRestart(adapter);
    }
    unlock_op(adapter, "MpDeleteP2pDevHandler");
    return status;
}
} // namespace

// ---- The port ---------------------------------------------------------------------------------------
void P2pDeviceEventCallback(PVOID context, const wlan_p2p_dev_event *ev)
{
    // The context is the port that P2pDevice11AllocatePort registered with the callback.
    auto *port = static_cast<MP_PORT *>(context);
    UCHAR p[16];
    switch (ev->kind) {
    case P2P_DEV_EVENT_CHAN_START:
    case P2P_DEV_EVENT_CHAN_END: {
        // {frequency, dwell, the end's completion code, request context}
        const bool end = ev->kind == P2P_DEV_EVENT_CHAN_END;
        const ULONG length = end ? 16 : 12;
        put32(p, ev->freq);
        put32(p + 4, ev->dwell);
        put32(p + 8, ev->code);
        // The request context is the last word in both forms. For a start the length is 12, so it
        // lands at offset 8 and replaces the code just written there; for an end it lands at
        // offset 12 behind the code. This store must therefore follow the one for the code.
        put32(p + length - 4, ev->req_ctx);
        P2pIndicateCustomStatus(port, end ? P2P_STATUS_CHAN_END : P2P_STATUS_CHAN_START, p, length, nullptr, 0);
        break;
    }
    case P2P_DEV_EVENT_RX_FRAME:
        put32(p, ev->freq);
        // The received frame is passed as the extra part, so it follows the 4-byte frequency
        // directly in the record.
        P2pIndicateCustomStatus(port, P2P_STATUS_RX_FRAME, p, 4, ev->frame, ev->frame_len);
        break;
    default: break;
    }
}

// Creates the port object and, with hardware, the P2P device whose vap the port uses. The result
// is stored in *port before the steps that may fail, so after an error the caller may hold a
// partly built port, which P2pDevice11FreePort can release.
NDIS_STATUS P2pDevice11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port)
{
    MP_PORT *p = MpAllocatePortObject(adapter, sizeof(MP_P2P_DEVICE_PORT));
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    *port = p;
    // An adapter without hardware (as the other port kinds) gets a port
    // without a device object; with hardware, the object is the port.
    if (!adapter->HwDevice)
        return NDIS_STATUS_SUCCESS;
    wlan_p2p_device *device = wlan_p2p_create(&adapter->HwDevice->ic, nullptr);
    if (!device)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Device is stored as soon as it exists, so that a failure further down leaves it for
    // P2pDevice11FreePort to delete.
    pdev(p)->Device = device;
    p->Vap = device->vap;
    // Names this port as the vap's owner. P2pDevice11FreePort compares against that owner to
    // decide whether it has to wait for the vap to be freed.
    wlan_vap_set_os_handle(device->vap, p);
    if (wlan_scan_register_event_handler(device->vap, P2pDevice11ScanEventHandler, p) != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Set only after the registration succeeded; it is what allows P2pDevice11FreePort to
    // unregister the handler.
    pdev(p)->ScanHandler = TRUE;
    wlan_p2p_set_event_callback(device, p, P2pDeviceEventCallback);
    return NDIS_STATUS_SUCCESS;
}

P2P_SCAN_STATE *P2pDevice11ScanState(MP_PORT *port) { return &pdev(port)->Scan; }

NDIS_STATUS P2pDevice11FlushBSSList(MP_PORT *port)
{
    if (port->Vap)
        wlan_scan_table_flush(port->Vap);
    return NDIS_STATUS_SUCCESS;
}

// Accepts a port at any stage of its set-up, since each step is guarded by its own flag or
// pointer. The scan handler and requestor go first, while the vap is still there, then the scan
// state, the device and at last the object itself.
void P2pDevice11FreePort(MP_PORT *port)
{
    MP_P2P_DEVICE_PORT *d = pdev(port);
    if (d->ScanHandler && port->Vap)
        wlan_scan_unregister_event_handler(port->Vap, P2pDevice11ScanEventHandler, port);
    d->ScanHandler = FALSE;
    Port11ClearScanRequestor(port, d->Scan.RequestorId);
    if (d->ScanReady)
        P2pDevice11FreeScanState(port);
    d->ScanReady = FALSE;
    if (d->Device) {
        // The vap keeps its slot until it is freed: a new device port made
        // right after this one needs it back. The wait only reports.
        __atomic_store_n(&port->StopState, static_cast<ULONG>(MP_PORT_STOP_TERMINATING), __ATOMIC_RELEASE);
        // Reset before the delete starts. If it were reset afterwards, a signal given during the
        // delete would be lost and the wait below would not end.
        NdisResetEvent(&port->PortEvent);
        // Looked up before wlan_p2p_delete, as the device must not be read after it. If the vap
        // does not name this port as its owner, there is no wait.
        const bool named = d->Device->vap && ieee80211_vap_os_owner(d->Device->vap) == port;
        wlan_p2p_delete(d->Device);
        // Each round lasts up to 10 seconds and then prints a message. The loop ends only when the
        // event is set, so the port object is not freed while the vap may still refer to it.
        while (named && !NdisWaitEvent(&port->PortEvent, DELETE_WAIT_MS))
            DbgPrint("P2pDevice11FreePort: the vap is not freed after %u ms\n", unsigned{DELETE_WAIT_MS});
        __atomic_store_n(&port->StopState, static_cast<ULONG>(MP_PORT_STOP_IDLE), __ATOMIC_RELEASE);
    }
    d->Device = nullptr;
    port->Vap = nullptr;
    MpFreePortObject(port);
}

NDIS_STATUS P2pDevice11InitPort(MP_PORT *port)
{
    P2pDevice11InitScanState(port);
    // Marks the scan state as built, so P2pDevice11FreePort frees it only for ports that came this
    // far, including those whose requestor id is refused below.
    pdev(port)->ScanReady = TRUE;
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    P2P_SCAN_STATE *b = &pdev(port)->Scan;
    if (wlan_scan_get_requestor_id(port->Vap, "P2P_DEVICE", &b->RequestorId) != 0) {
        // Zero stands for no requestor id, so that a value left by the failed call is not used
        // later.
        b->RequestorId = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    port->ScanRequestorId = b->RequestorId;
    return NDIS_STATUS_SUCCESS;
}

// The scan is cancelled and waited for before the device is stopped, so no scan of this port is
// still running when wlan_p2p_stop is called.
void P2pDevice11Stop(MP_PORT *port)
{
    P2pDevice11CancelScanAndWait(port);
    if (pdev(port)->Device)
        wlan_p2p_stop(pdev(port)->Device, 1);
}

// Wraps a payload and an optional extra part in the service's record: a 16-byte head, then the
// payload, then the extra bytes. Nothing is returned, so an indication that is too large or finds
// no memory is dropped silently.
void P2pIndicateCustomStatus(MP_PORT *port, ULONG code, const void *payload, ULONG length, const void *extra,
                             ULONG extraLength)
{
    // The two limits keep the sum below well within 32 bits, so neither the total nor the length
    // fields can wrap.
    if (!port || length > 0xFFFFFF || extraLength > 0xFFFFFF)
        return;
    MP_PORT *on = port;
    UCHAR type = 0x01;
    // NDIS does not know the device port, so its indications go out on the adapter's first port,
    // and the type byte 0x02 tells the service where they came from. Other ports report on
    // themselves with 0x01.
    if (port->PortNumber == P2P_DEVICE_PORT_NUMBER) {
        type = 0x02;
        if (port->Adapter && port->Adapter->PortList[0])
            on = port->Adapter->PortList[0];
    }
    const ULONG total = 16 + length + extraLength;
    UCHAR stack[STACK_INDICATION];
    UCHAR *b = stack;
    if (total >= STACK_INDICATION) {
        b = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, total, P2P_TAG,
                                                          NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!b)
            return;
    }
    // The first word counts what follows it, which is the total less 4; the word at offset 12
    // counts only the data. A 23-byte payload with a 300-byte frame gives a total of 339, a first
    // word of 335 and a data length of 323.
    put32(b, length + extraLength + 12);
    b[4] = 0x02;
    b[5] = 0x5A;
    b[6] = 0x11;
    b[7] = type;
    put32(b + 8, code);
    put32(b + 12, length + extraLength);
    if (length)
        std::memcpy(b + 16, payload, length);
    if (extraLength)
        std::memcpy(b + 16 + length, extra, extraLength);
    // Already the service's record: made straight on the port, as the
    // glue's status hook would wrap it a second time.
    P2pIndicateStatusOnPort(on, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, nullptr, b, total);
    if (b != stack)
        qfw_os_mem_free_tracked(b);
}

// ---- Private requests -------------------------------------------------------------------------------
BOOLEAN P2pEnabled(MP_ADAPTER *adapter)
{
    return adapter && adapter->HwDevice && (adapter->HwDevice->ic.ic_feature_flags & IEEE80211_FEAT_P2P) &&
                   adapter->Dot11ExtSwitch
               ? TRUE
               : FALSE;
}

NDIS_STATUS P2pDevice11QueryChannelList(MP_PORT *device, UCHAR *buffer, ULONG length, ULONG *written,
                                        ULONG *needed)
{
    constexpr ULONG HEAD = 8, ENTRY = 11;
    ieee80211com *ic = device->Ic;
    ULONG count = ic && ic->ic_nchans > 0 ? static_cast<ULONG>(ic->ic_nchans) : 0;
    // The clamp keeps the loop inside ic_channels and the size computed from the count small.
    if (count > IEEE80211_CHAN_MAX)
        count = IEEE80211_CHAN_MAX;
    // Three channels need 8 + 3 * 11 = 41 bytes. With no buffer or a shorter one, nothing is
    // written and the caller learns the size from *needed.
    const ULONG want = HEAD + ENTRY * count;
    if (!buffer || length < want) {
        *needed = want;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    auto put16 = [](UCHAR *p, USHORT v) { std::memcpy(p, &v, 2); };
    put16(buffer, HEAD);
    put16(buffer + 2, ENTRY);
    put32(buffer + 4, count);
    for (ULONG i = 0; i < count; ++i) {
        const ieee80211_channel &c = ic->ic_channels[i];
        // Entries are packed: frequency at 0, flags at 2, channel number at 6, phy mode at 7. The
        // second entry starts at 19, so the fields are not aligned and are written by memcpy.
        UCHAR *e = buffer + HEAD + ENTRY * i;
        put16(e, static_cast<USHORT>(c.chan_freq));
        put32(e + 2, c.chan_flags);
        e[6] = c.chan_ieee;
        put32(e + 7, wlan_channel_phymode(&c));
    }
    *written = want;
    *needed = want;
    return NDIS_STATUS_SUCCESS;
}

namespace {
NDIS_STATUS P2pQueryCapabilityOid(MP_PORT *port, UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    MP_ADAPTER *adapter = port->Adapter;
    if (!adapter->HwDevice || !(adapter->HwDevice->ic.ic_feature_flags & IEEE80211_FEAT_P2P))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The answer is 3 when P2P is usable and 2 when the hardware supports it but Dot11ExtSwitch is
    // off.
    put32(data, P2pEnabled(adapter) ? 3 : 2);
    *done = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pEnableDeviceOid(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *done = 4;
    // Any nonzero value creates the device port and zero deletes it. The 4 bytes count as consumed
    // whatever the outcome.
    return get32(data) ? create_device_port(port) : delete_device_port(port);
}

NDIS_STATUS P2pSendEapolFrameOid(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    // The first four bytes are an NDIS object header: type 0x80, revision 1, and a little-endian
    // size that must equal 16. Testing the length first keeps these reads inside the buffer.
    if (length < EAPOL_HEAD || data[0] != 0x80 || data[1] != 1 || (data[2] | data[3] << 8) != EAPOL_HEAD)
        return NDIS_STATUS_INVALID_DATA;
    // The frame must lie inside what the caller gave.
    const ULONG frame = get32(data + 4);
    // Subtracting from length, known to be at least 16, cannot wrap, whereas adding to the
    // caller's frame length could. With 115 bytes given, a frame length of 99 passes and 100 is
    // refused with 116 as the needed size.
    if (frame > length - EAPOL_HEAD) {
        *needed = EAPOL_HEAD + frame > EAPOL_HEAD ? EAPOL_HEAD + frame : 0xFFFFFFFF;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NDIS_STATUS status = P2pSendEapolFrame(port, data + EAPOL_HEAD, frame);
    if (status == NDIS_STATUS_SUCCESS)
        *done = EAPOL_HEAD + frame;
    return status;
}

NDIS_STATUS P2pDevice11StartDiscovery(MP_PORT *device, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    if (length < DISCOVERY_REQUEST) {
        *needed = DISCOVERY_REQUEST;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The type test has to come first, as pdev() may only be used on a device port and the target
    // can be another kind. The request's last word is passed ahead of its first three.
    if (device->PortType != MP_PORT_TYPE_P2P_DEVICE || !pdev(device)->Device ||
        wlan_p2p_start_scan(pdev(device)->Device, int(get32(data + 12)), get32(data), get32(data + 4),
                            get32(data + 8), 2) != 0)
        return NDIS_STATUS_NOT_SUPPORTED;
    *done = DISCOVERY_REQUEST;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pDevice11StopDiscovery(MP_PORT *device, const UCHAR *, ULONG, ULONG *, ULONG *)
{
    if (device->PortType != MP_PORT_TYPE_P2P_DEVICE || !pdev(device)->Device)
        return NDIS_STATUS_NOT_SUPPORTED;
    return wlan_p2p_cancel_scan(pdev(device)->Device, 1) == 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The request is an id at 0, a channel at 4, three addresses from 8 to 25 and the frame body from
// 26 on. A request with no body is refused; one of 100 bytes carries a 74-byte body. The id comes
// back in the sent indication.
NDIS_STATUS P2pSendMgmtFrameOid(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    if (length <= MGMT_HEAD) {
        *needed = MGMT_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!p2p_role_port(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    NDIS_STATUS status =
        send_frame(port, get32(data + 4), data + 8, data + MGMT_HEAD, length - MGMT_HEAD, true, get32(data));
    if (status == NDIS_STATUS_SUCCESS)
        *done = MGMT_HEAD;
    return status;
}

// Like the form with an id, but the channel is at 0, the addresses run from 4 to 21 and the body
// starts at 22. Its completion is matched by addresses alone.
NDIS_STATUS P2pSendRawMgmtFrameOid(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    if (length <= RAW_MGMT_HEAD) {
        *needed = RAW_MGMT_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The device port is preferred when the arriving port has one; otherwise a client or group
    // owner port sends the frame itself.
    MP_PORT *on = port->P2pDevicePort;
    if (!on && (port->PortType == MP_PORT_TYPE_P2P_CLIENT || port->PortType == MP_PORT_TYPE_P2P_GO))
        on = port;
    if (!on)
        return NDIS_STATUS_NOT_SUPPORTED;
    NDIS_STATUS status = send_frame(on, get32(data), data + 4, data + RAW_MGMT_HEAD, length - RAW_MGMT_HEAD, false, 0);
    if (status == NDIS_STATUS_SUCCESS)
        *done = RAW_MGMT_HEAD;
    return status;
}
} // namespace

// Returns FALSE when the request is not a private P2P one, so the caller can look elsewhere; TRUE
// means it was dealt with and *status holds the result, errors included.
BOOLEAN P2pPrivateOidRequest(MP_PORT *port, NDIS_OID oid, const UCHAR *data, ULONG length, ULONG *done,
                             ULONG *needed, NDIS_STATUS *status)
{
    MP_ADAPTER *adapter = port->Adapter;
    *done = 0;
    *needed = 0;
    const bool enabled = P2pEnabled(adapter) != FALSE;
    // A missing buffer is treated as an empty one, so the length checks in the handlers also cover
    // a null pointer.
    if (!data)
        length = 0;
    auto short_buffer = [&](ULONG want, NDIS_STATUS s) {
        *needed = want;
        *status = s;
        return TRUE;
    };
    // Answered ahead of the enabled test, so the service can ask about P2P while it is switched
    // off.
    if (oid == P2P_OID_CAPABILITY) {
        *status = P2pQueryCapabilityOid(port, const_cast<UCHAR *>(data), length, done, needed);
        return TRUE;
    }
    // This list separates private requests from foreign ones before the enabled test; otherwise an
    // unrelated request would be refused as unsupported here. A new request must be added to it as
    // well as to a handler.
    switch (oid) {
    case P2P_OID_SEND_EAPOL:
    case P2P_OID_SET_PORT_ROLE:
    case P2P_OID_SET_P2P_MODE:
    case P2P_OID_SET_OPP_PS:
    case P2P_OID_SET_CT_WINDOW:
    case P2P_OID_SET_NOA:
    case P2P_OID_GROUP_INFO:
    case P2P_OID_GO_CHANNEL:
    case P2P_OID_GO_CHANNEL_HT:
    case P2P_OID_DEVICE_FLUSH_BSS_LIST:
    case P2P_OID_DEVICE_STOP:
    case P2P_OID_ENABLE_DEVICE:
    case P2P_OID_START_DISCOVERY:
    case P2P_OID_STOP_DISCOVERY:
    case P2P_OID_SEND_MGMT:
    case P2P_OID_SEND_RAW_MGMT:
    case P2P_OID_DEVICE_START_DISCOVERY:
    case P2P_OID_DEVICE_STOP_DISCOVERY:
    case P2P_OID_DEVICE_SEND_MGMT:
    case P2P_OID_SCAN:
    case P2P_OID_CANCEL_SCAN:
    case P2P_OID_DEVICE_SCAN_NO_ID:
    case P2P_OID_DEVICE_SCAN:
    case P2P_OID_DEVICE_CANCEL_SCAN:
    case P2P_OID_DEVICE_ADDRESS:
    case P2P_OID_DEVICE_BSS_LIST: break;
    default: return FALSE;
    }
    if (!enabled) {
        *status = NDIS_STATUS_NOT_SUPPORTED;
        return TRUE;
    }
    MP_PORT *target = port;
    // Requests numbered from P2P_OID_DEVICE_FIRST on act on the device port and fail without one.
    // The raw frame request is left out because its handler picks the port itself and can do
    // without a device port.
    if (oid >= P2P_OID_DEVICE_FIRST && oid != P2P_OID_SEND_RAW_MGMT) {
        target = port->P2pDevicePort;
        if (!target) {
            *status = NDIS_STATUS_NOT_SUPPORTED;
            return TRUE;
        }
    }
    // Frames with any addresses, or sent unprotected, only for an
    // administrator's service.
    if ((oid == P2P_OID_SEND_EAPOL || oid == P2P_OID_SEND_MGMT || oid == P2P_OID_SEND_RAW_MGMT ||
         oid == P2P_OID_DEVICE_SEND_MGMT) &&
        !MpOidCallerPrivileged(port)) {
        *status = STATUS_ACCESS_DENIED;
        return TRUE;
    }
    // The role handler gets the arriving port, not the target. Each helper returns FALSE for
    // requests that are not its own, and what remains is handled in the switch below.
    if (P2pRoleOidRequest(port, oid, const_cast<UCHAR *>(data), length, done, needed, status))
        return TRUE;
    if (P2pScanOidRequest(port, target, oid, data, length, done, needed, status))
        return TRUE;
    if (P2pDevicePortOidRequest(target, oid, status))
        return TRUE;
    switch (oid) {
    case P2P_OID_DEVICE_ADDRESS:
        if (length < 6)
            return short_buffer(6, NDIS_STATUS_INVALID_LENGTH);
        if (!target->Vap) {
            *status = NDIS_STATUS_NOT_SUPPORTED;
            return TRUE;
        }
        // The request's buffer serves for input and output alike, hence the cast that removes
        // const.
        std::memcpy(const_cast<UCHAR *>(data), wlan_vap_get_macaddr(target->Vap), 6);
        *done = 6;
        *status = NDIS_STATUS_SUCCESS;
        return TRUE;
    case P2P_OID_DEVICE_BSS_LIST:
        *status = MpQueryEnumBssList(target, const_cast<UCHAR *>(data), length, done, needed);
        return TRUE;
    case P2P_OID_ENABLE_DEVICE: *status = P2pEnableDeviceOid(port, data, length, done, needed); return TRUE;
    case P2P_OID_SEND_EAPOL: *status = P2pSendEapolFrameOid(port, data, length, done, needed); return TRUE;
    case P2P_OID_START_DISCOVERY:
    case P2P_OID_DEVICE_START_DISCOVERY:
        *status = P2pDevice11StartDiscovery(target, data, length, done, needed);
        return TRUE;
    case P2P_OID_STOP_DISCOVERY:
    case P2P_OID_DEVICE_STOP_DISCOVERY:
        *status = P2pDevice11StopDiscovery(target, data, length, done, needed);
        return TRUE;
    case P2P_OID_SEND_MGMT:
    case P2P_OID_DEVICE_SEND_MGMT: *status = P2pSendMgmtFrameOid(target, data, length, done, needed); return TRUE;
    case P2P_OID_SEND_RAW_MGMT: *status = P2pSendRawMgmtFrameOid(port, data, length, done, needed); return TRUE;
    default: return FALSE;
    }
}

// Copies the frame into a new network buffer with 64 bytes of headroom and sends it on the port's
// vap. The caller keeps its own frame and may reuse it after the return.
NDIS_STATUS P2pSendEapolFrame(MP_PORT *port, const UCHAR *frame, ULONG length)
{
    // The length test keeps the sum with the headroom from wrapping to a small allocation.
    if (!port->Vap || length > 0xFFFFFFFF - EAPOL_HEADROOM)
        return STATUS_INSUFFICIENT_RESOURCES;
    wbuf *b = wbuf_alloc(port->Adapter, port, 5, length + EAPOL_HEADROOM);
    if (!b)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The room in front is for the headers the vap puts before the frame.
    UCHAR *at = wbuf_set_pktlen(b, length + EAPOL_HEADROOM) == 0 ? qfw_nbuf_pull_head(b, EAPOL_HEADROOM) : nullptr;
    // For a 99-byte frame the packet length is set to 163, and pulling 64 bytes off the front
    // leaves 99. The check confirms this before the copy, so the frame fits exactly.
    if (!at || wbuf_get_pktlen(b) != length) {
        wbuf_free(b);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(wbuf_header(b), frame, length);
    wbuf_set_exempt_class(b, 2);
    wbuf_mark_eapol(b);
    // The buffer is handed over to the vap here; it is not freed or touched afterwards, and the
    // result of the send becomes the request's status.
    return ieee80211_vap_send(port->Vap, b);
}
