// Hotspot 2.0: the hotspot object of the upper-MAC device, the station
// port's private OIDs that send a GAS query on another channel and store a
// probe-request element blob, and the vendor indications of the answers.
#include "os/win_nwf/hs/hs_oids.h"
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"
#include "umac/scan/ieee80211_scan_sched.h"

namespace {
constexpr ULONG HS_TAG = POOL_TAG("WynM");
// Returned when the scan handler cannot be registered, no requestor id is given or the scan is
// refused. The frame stays stored in hs_pending.
constexpr int HS_SCAN_PENDING = 0x3FDCDFFF;
constexpr ULONG HS_SCAN_FLAGS = 0x2D;
constexpr ULONG HS_SCAN_PRIORITY = 3;
constexpr ULONG HS_REST_MS = 100;
constexpr ULONG SCAN_EVENT_FOREIGN_CHANNEL = 6;
constexpr ULONG UNREGISTER_WAIT_US = 1000;
const UCHAR OUI[3] = {0x02, 0x5A, 0x11};

// Deliveries running now: an unregistration waits for them.
volatile LONG g_hs_delivering = 0;

ieee80211_hotspot *hs_of(ieee80211vap *vap) { return vap && vap->vap_ic ? vap->vap_ic->ic_hotspot : nullptr; }

// memcpy lets p have any alignment; the bytes go out in the host's own order, little-endian on
// Windows.
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

} // namespace

// ---- The hotspot object ---------------------------------------------------------------------------------
int ieee80211_hs_attach(ieee80211_hotspot **slot, ieee80211com *ic, PVOID osdev)
{
    if (*slot)
        return IEEE80211_E_ALREADY;
    auto *hs = static_cast<ieee80211_hotspot *>(OS_MEM_ALLOC(osdev, sizeof(ieee80211_hotspot), 0));
    if (!hs)
        return IEEE80211_E_NOMEM;
    // Zero means empty throughout: a slot with a null vap is free, scan id 0 matches no event, and
    // a null hs_scan_vap or a requestor of 0 means not registered yet.
    std::memset(static_cast<void *>(hs), 0, sizeof *hs);
    hs->hs_ic = ic;
    hs->hs_osdev = osdev;
    KeInitializeSpinLock(&hs->hs_lock);
    *slot = hs;
    return 0;
}

// Walks the whole table under the lock, since a duplicate may sit behind the first free slot. A
// vap with four pairs is refused even if other slots are free, and so is a new pair when all 16
// are taken.
NTSTATUS ieee80211_hs_register_rx_action(ieee80211vap *vap, PVOID arg, ieee80211_hs_rx_fn fn)
{
    ieee80211_hotspot *hs = hs_of(vap);
    if (!hs || !fn)
        return STATUS_INVALID_PARAMETER;
    KIRQL old;
    KeAcquireSpinLock(&hs->hs_lock, &old);
    ULONG mine = 0;
    ieee80211_hs_rx_slot *free = nullptr;
    NTSTATUS s = STATUS_SUCCESS;
    for (ieee80211_hs_rx_slot &e : hs->hs_rx) {
        if (e.vap == vap) {
            ++mine;
            if (e.fn == fn && e.arg == arg) {
                KeReleaseSpinLock(&hs->hs_lock, old);
                return STATUS_SUCCESS;
            }
        } else if (!e.vap && !free) {
            free = &e;
        }
    }
    if (mine >= HS_RX_SLOTS_PER_VAP || !free)
        s = STATUS_INSUFFICIENT_RESOURCES;
    else
        *free = {vap, fn, arg};
    KeReleaseSpinLock(&hs->hs_lock, old);
    return s;
}

// Clears the slots under the lock, then polls until no delivery runs. The count is shared by all
// vaps, so a delivery for another vap holds this up too. It sleeps, so it must run at
// PASSIVE_LEVEL, and a receiver must not call it: its own delivery keeps the count above zero and
// the loop would not end.
void ieee80211_hs_unregister_rx_action(ieee80211vap *vap, PVOID arg, ieee80211_hs_rx_fn fn)
{
    ieee80211_hotspot *hs = hs_of(vap);
    if (!hs)
        return;
    KIRQL old;
    KeAcquireSpinLock(&hs->hs_lock, &old);
    for (ieee80211_hs_rx_slot &e : hs->hs_rx)
        if (e.vap == vap && (!fn || (e.fn == fn && e.arg == arg)))
            e = {};
    KeReleaseSpinLock(&hs->hs_lock, old);
    // A delivery that took the pair before it went may still be calling it.
    while (InterlockedCompareExchange(&g_hs_delivering, 0, 0) != 0)
        NdisMSleep(UNREGISTER_WAIT_US);
}

// Copies the vap's receivers under the lock and calls them after releasing it, so a receiver may
// use code that takes hs_lock, such as registration.
void ieee80211_hs_deliver_rx_action(ieee80211vap *vap, const ieee80211_action_indication *record)
{
    ieee80211_hotspot *hs = hs_of(vap);
    if (!hs || !record)
        return;
    ieee80211_hs_rx_slot calls[HS_RX_SLOTS_PER_VAP] = {};
    ULONG n = 0;
    // Counted before the slots are read: if it came after, an unregistration could clear a slot,
    // see zero and return while this copy still holds the removed pair.
    InterlockedIncrement(&g_hs_delivering);
    KIRQL old;
    KeAcquireSpinLock(&hs->hs_lock, &old);
    for (const ieee80211_hs_rx_slot &e : hs->hs_rx)
        if (e.vap == vap && n < HS_RX_SLOTS_PER_VAP)
            calls[n++] = e;
    KeReleaseSpinLock(&hs->hs_lock, old);
    for (ULONG i = 0; i < n; ++i)
        calls[i].fn(vap, record, calls[i].arg);
    InterlockedDecrement(&g_hs_delivering);
}

// A one-channel passive visit of freq, 20 ms long.
static void ieee80211_hs_setup_offchan_scan(ieee80211vap *vap, ieee80211_hotspot *hs, ULONG freq)
{
    ieee80211_scan_params &sp = hs->hs_scan;
    wlan_set_default_scan_parameters(vap, &sp, 1, FALSE, FALSE, FALSE, FALSE, 0, nullptr, 0);
    sp.type = IEEE80211_SCAN_FOREGROUND;
    sp.min_dwell_time_active = sp.max_dwell_time_active = HS_DWELL_MS;
    sp.min_dwell_time_passive = sp.max_dwell_time_passive = HS_DWELL_MS;
    sp.min_rest_time = sp.max_rest_time = HS_REST_MS;
    sp.repeat_probe_time = 0;
    sp.flags = HS_SCAN_FLAGS;
    // The list lives in the hotspot object because sp keeps a pointer to it after this returns; a
    // local array would dangle.
    hs->hs_chan_list[0] = freq;
    sp.num_channels = 1;
    sp.chan_list = hs->hs_chan_list;
}

// Requests the visit for the pending request seq; the scan's id is kept
// only while that request is still the pending one.
static int ieee80211_hs_start_offchan_scan(ieee80211vap *vap, ieee80211_hotspot *hs, ULONG seq)
{
    // One handler registration is kept across requests and moved when another vap asks. It has to
    // be in place before the scan starts, because the scan's events do the sending.
    if (hs->hs_scan_vap != vap) {
        if (hs->hs_scan_vap)
            wlan_scan_unregister_event_handler(hs->hs_scan_vap, ieee80211_hs_scan_event_handler, hs);
        if (wlan_scan_register_event_handler(vap, ieee80211_hs_scan_event_handler, hs) != 0)
            return HS_SCAN_PENDING;
        hs->hs_scan_vap = vap;
    }
    if (!hs->hs_requestor && wlan_scan_get_requestor_id(vap, "HOTSPOT", &hs->hs_requestor) != 0)
        return HS_SCAN_PENDING;
    ULONG id = 0;
    if (wlan_scan_start(vap, &hs->hs_scan, hs->hs_requestor, HS_SCAN_PRIORITY, &id) != 0)
        return HS_SCAN_PENDING;
    KIRQL old;
    KeAcquireSpinLock(&hs->hs_lock, &old);
    // A newer request may have replaced the frame while this scan was being started. If request 7
    // gets here after request 8 was stored, seq is 8 and the id is dropped, so the scan of 7
    // cannot send the frame of 8.
    if (hs->hs_pending.seq == seq)
        hs->hs_scan_id = id;
    KeReleaseSpinLock(&hs->hs_lock, old);
    return 0;
}

// Only stores the frame and asks for the scan; the sending happens later in
// ieee80211_hs_scan_event_handler, so 0 does not mean the frame went out. One frame can be
// pending: a second call overwrites the first. length may be 0 to 1999, and body is not read when
// it is 0.
int ieee80211_hs_send_action(ieee80211vap *vap, ULONG freq, ULONG txParam, PVOID port, const UCHAR addr1[6],
                             const UCHAR addr2[6], const UCHAR addr3[6], const UCHAR *body, ULONG length)
{
    ieee80211_hotspot *hs = hs_of(vap);
    if (!hs || length >= HS_BODY_MAX + 1)
        return -1;
    KIRQL old;
    KeAcquireSpinLock(&hs->hs_lock, &old);
    ieee80211_hs_pending &p = hs->hs_pending;
    p.seq = ++hs->hs_request_count;
    p.freq = freq;
    p.dwell = HS_DWELL_MS;
    std::memcpy(p.addr1, addr1, 6);
    std::memcpy(p.addr2, addr2, 6);
    std::memcpy(p.addr3, addr3, 6);
    if (length)
        std::memcpy(p.body, body, length);
    p.body_len = length;
    p.tx_param = txParam;
    p.port = port;
    // No scan of the new request has an id yet: an event of the old one sends nothing.
    hs->hs_scan_id = 0;
    KeReleaseSpinLock(&hs->hs_lock, old);

    ieee80211_hs_setup_offchan_scan(vap, hs, freq);
    return ieee80211_hs_start_offchan_scan(vap, hs, p.seq);
}

// Sends the pending frame when a scan event carries the stored scan id and the current channel has
// the requested frequency; other events are ignored.
void ieee80211_hs_scan_event_handler(ieee80211vap *vap, PVOID event, PVOID arg)
{
    auto *hs = static_cast<ieee80211_hotspot *>(arg);
    const auto *ev = static_cast<const ieee80211_scan_event *>(event);
    if (!hs || !ev || !vap || ev->type != SCAN_EVENT_FOREIGN_CHANNEL)
        return;
    // A copy of the frame of this scan, taken under the lock: a new request
    // cannot tear it while it is sent.
    auto *copy = static_cast<ieee80211_hs_pending *>(OS_MEM_ALLOC(hs->hs_osdev, sizeof(ieee80211_hs_pending), 0));
    // The body alone takes 2002 bytes, so the copy comes from the pool and not the kernel stack.
    // Without memory the event is dropped.
    if (!copy)
        return;
    KIRQL old;
    KeAcquireSpinLock(&hs->hs_lock, &old);
    const bool ours = hs->hs_scan_id != 0 && ev->scan_id == hs->hs_scan_id;
    if (ours)
        *copy = hs->hs_pending;
    KeReleaseSpinLock(&hs->hs_lock, old);
    ieee80211com *ic = vap->vap_ic;
    const ieee80211_channel *c = ic ? ic->ic_curchan : nullptr;
    if (ours && c && c != ieee80211_chan_anyc() && static_cast<ULONG>(c->chan_freq) == copy->freq &&
        wlan_send_mgmt_frame(vap, copy->freq, nullptr, nullptr, copy->addr1, copy->addr2, copy->addr3, copy->body,
                             copy->body_len) == 0)
        InterlockedIncrement(reinterpret_cast<volatile LONG *>(&hs->hs_sent));
    OS_MEM_FREE(copy);
}

// ---- The NDIS side --------------------------------------------------------------------------------------------
NDIS_STATUS MpWynHSSendAction(MP_PORT *port, const UCHAR *request, ULONG length, ULONG *bytesRead,
                              ULONG *bytesNeeded)
{
    if (!request)
        return STATUS_UNSUCCESSFUL;
    *bytesRead = *bytesNeeded = 0;
    if (length <= HS_SEND_ACTION_HEAD) {
        *bytesNeeded = HS_SEND_ACTION_HEAD;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (port->PortType != MP_PORT_TYPE_EXTSTA)
        return STATUS_NOT_SUPPORTED;
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return STATUS_UNSUCCESSFUL;
    // Head layout: frequency at 0 in host order, addr1 at 4, addr2 at 10, addr3 at 16, and bytes
    // 22 and 23 unread. A 60-byte request therefore carries a 36-byte body.
    const ULONG freq = get32(request);
    const ieee80211_channel *c = port->Ic ? ieee80211_find_channel(port->Ic, freq, 0) : nullptr;
    DbgPrint("MpWynHSSendAction: chan=%d\n", ieee80211_chan_get_ieee(c));
    // A full registry does not fail the request.
    (void)ieee80211_hs_register_rx_action(vap, port, HsActionRxCallback);
    if (ieee80211_hs_send_action(vap, freq, 0, port, request + 4, request + 10, request + 16,
                                 request + HS_SEND_ACTION_HEAD, length - HS_SEND_ACTION_HEAD) != 0)
        return STATUS_UNSUCCESSFUL;
    *bytesRead = HS_SEND_ACTION_HEAD;
    return NDIS_STATUS_SUCCESS;
}

// A length above 0xFFFF is refused because the USHORT cast would cut it: 0x10000 would arrive as
// 0. An empty blob is passed on as a null pointer with length 0.
NDIS_STATUS MpWynHSSetProbeReqIe(MP_PORT *port, const UCHAR *blob, ULONG length)
{
    if (!port->Vap || length > 0xFFFF)
        return STATUS_INSUFFICIENT_RESOURCES;
    return wlan_mlme_set_probereq_ie(port->Vap, 0, length ? blob : nullptr, static_cast<USHORT>(length)) ==
                   STATUS_SUCCESS
               ? NDIS_STATUS_SUCCESS
               : STATUS_INSUFFICIENT_RESOURCES;
}

void HsActionRxCallback(ieee80211vap *, const ieee80211_action_indication *record, PVOID arg)
{
    auto *port = static_cast<MP_PORT *>(arg);
    // Every action frame of the vap goes up, not only answers to the last
    // query: the user-mode component reads the notifications too.
    if (!port || !record || record->zero != 0 || !record->frame)
        return;
    const ULONG length = wbuf_get_pktlen(record->frame);
    DbgPrint("HsActionRxCallback: frame length %u\n", static_cast<unsigned>(length));
    const ULONG freq = record->freq;
    HSSendIndication(port, HS_CODE_ACTION_FRAME, &freq, sizeof freq, wbuf_header(record->frame), length);
}

void HSSendIndication(MP_PORT *port, ULONG code, const void *prefix, ULONG prefixLength, const void *payload,
                      ULONG payloadLength)
{
    // Sixteen bytes of header and a 4-byte zero trailer surround the data. The sum is taken in 64
    // bits so that two large lengths cannot wrap into a small total.
    const ULONGLONG total64 = ULONGLONG{prefixLength} + payloadLength + 20;
    if (total64 > 0xFFFFFFFFull)
        return;
    const ULONG total = static_cast<ULONG>(total64);
    UCHAR stack[HS_INDICATION_STACK];
    UCHAR *rec = stack;
    // A 4-byte prefix with a frame of up to 1000 bytes totals at most 1024 and stays on the stack.
    // A longer record comes from the pool, and is dropped without memory.
    if (total > sizeof stack) {
        rec = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, total, HS_TAG,
                                                             NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!rec)
            return;
    }
    // This length counts what follows it up to the trailer, the one at offset 12 only the data.
    // With a 4-byte prefix and a 100-byte frame they are 116 and 104, the trailer sits at offset
    // 120 and total is 124.
    put32(rec, prefixLength + payloadLength + 12);
    std::memcpy(rec + 4, OUI, 3);
    rec[7] = 0x03;
    put32(rec + 8, code);
    put32(rec + 12, prefixLength + payloadLength);
    if (prefixLength)
        std::memcpy(rec + 16, prefix, prefixLength);
    if (payloadLength)
        std::memcpy(rec + 16 + prefixLength, payload, payloadLength);
    put32(rec + 16 + prefixLength + payloadLength, 0);
    NDIS_STATUS_INDICATION ind;
    std::memset(&ind, 0, sizeof ind);
    ind.Header.Type = 0x98;
    ind.Header.Revision = 1;
    ind.Header.Size = MP_STATUS_INDICATION_SIZE;
    ind.SourceHandle = port->MiniportAdapterHandle;
    ind.PortNumber = port->PortNumber;
    ind.StatusCode = NDIS_STATUS_MEDIA_SPECIFIC_INDICATION;
    ind.StatusBuffer = rec;
    ind.StatusBufferSize = total;
    NdisMIndicateStatusEx(port->MiniportAdapterHandle, &ind);
    DbgPrint("%s: PortType=%d PortNumber=%d Indication=%08X oui=%02X %02X %02X %02X numBytes=%d\n", __func__,
             static_cast<int>(port->PortType), static_cast<int>(port->PortNumber), static_cast<unsigned>(code),
             rec[4], rec[5], rec[6], rec[7], static_cast<int>(total));
    if (rec != stack)
        qfw_os_mem_free_tracked(rec);
}

// Must run while port->Vap is still set, since a null vap returns at once and leaves the receiver
// and the scan handler in place. Removing the receiver waits for running deliveries, so this needs
// PASSIVE_LEVEL.
void MpWynHSDetachPort(MP_PORT *port)
{
    ieee80211vap *vap = port ? port->Vap : nullptr;
    if (!vap)
        return;
    ieee80211_hs_unregister_rx_action(vap, port, HsActionRxCallback);
    ieee80211_hotspot *hs = hs_of(vap);
    if (hs && hs->hs_scan_vap == vap) {
        // The scan is cancelled before its handler and requestor id are given up, as the cancel
        // needs the id.
        if (hs->hs_requestor)
            wlan_scan_cancel(vap, hs->hs_requestor, IEEE80211_SCAN_SELECT_VAP, 1);
        wlan_scan_unregister_event_handler(vap, ieee80211_hs_scan_event_handler, hs);
        if (hs->hs_requestor)
            wlan_scan_clear_requestor_id(vap, hs->hs_requestor);
        hs->hs_requestor = 0;
        hs->hs_scan_vap = nullptr;
    }
}
