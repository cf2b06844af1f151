// The Wi-Fi Direct device port (type 3): its protocol object, the queue of
// the OS's action frames, the indications made from what the protocol
// object reports, the device list and the adapter's additional IEs.
#include <cstddef>
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_vap.h"
#include "umac/p2p/ieee80211_p2p_prot.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/scan/ieee80211_scan_entry.h"

// One action frame of the OS on its way to the protocol object; the
// parameters come first, so the protocol's completion names the record.
struct WfdTxRequest {
    wlan_p2p_action_params Params;
    WfdTxRequest *Next;
    ULONG IeLength;
    // The IE bytes run on past this one-byte array; WfdSendActionFrame sizes the allocation for
    // them, so the record and its IEs are freed together.
    UCHAR Ies[1];
};

namespace {
constexpr ULONG DEVICE_TAG = POOL_TAG("VtlA");
constexpr ULONG DEVICE_ENTRY = 96;
constexpr ULONG ENTRY_MAX_AGE_MS = 75000;
// Caps the bytes that enumerate() asks for, not the entries it counts: from the 129th recent entry
// on, Admitted still grows but BytesNeeded does not.
constexpr ULONG ENTRIES_COUNTED = 128;
constexpr ULONG BYTE_ARRAY_HEAD = 12;
constexpr ULONG DISCOVER_HEAD = 24;
// The device entries start behind the 24-byte indication head and the 12-byte byte-array head: 24
// + 12 = 36.
constexpr ULONG DISCOVER_LIST = 36;
constexpr ULONG IE_ENTRY_HEAD = 16;
constexpr UCHAR SUBTYPE_BEACON = 0x80;
constexpr UCHAR SUBTYPE_PROBE_RESPONSE = 0x50;
constexpr ULONG PHY_MODE_11G = 3;
constexpr NDIS_STATUS STATUS_DISCOVER_COMPLETE = 0x40030013;
constexpr NDIS_STATUS STATUS_GROUP_OPERATING_CHANNEL = 0x40030022;

// No handler is set here; what the port reports reaches it through WfdDeviceProtEventCallback.
const wlan_event_handler_table g_device_vap_events = {};

// The cast relies on Common being the first member of WfdDevicePort and on the port having come
// from WfdDevice11AllocatePort.
WfdDevicePort *dev(MP_PORT *port) { return reinterpret_cast<WfdDevicePort *>(port); }

// Returns zeroed memory, which the record builders rely on: gaps and fields they skip go out as
// zero. The caller frees it with qfw_os_mem_free_tracked.
UCHAR *alloc(MP_PORT *port, ULONG size)
{
    auto *p = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, DEVICE_TAG,
                                                             NormalPoolPriority, __FILE__, __LINE__, 0));
    if (p)
        std::memset(p, 0, size);
    return p;
}

void header(UCHAR *p, ULONG size)
{
    p[0] = 0x80;
    p[1] = 1;
    p[2] = static_cast<UCHAR>(size);
    p[3] = static_cast<UCHAR>(size >> 8);
}

// ---- Send completions ----------------------------------------------------------------------------
struct indication_kind {
    NDIS_STATUS SendComplete;
    // The fixed part of the record. The IEs follow directly, so this size is also the IE offset
    // written into the record.
    ULONG SendSize;
    NDIS_STATUS Received;
    ULONG ReceivedSize;
};
// Indexed by kind 1..7.
const indication_kind g_kinds[8] = {
    {0, 0, 0, 0},
    {0x40030014, 24, 0x40030015, 24},
    {0x40030016, 24, 0x40030017, 24},
    {0x40030018, 24, 0x40030019, 20},
    {0x4003001E, 32, 0x4003001F, 32},
    {0x40030020, 24, 0x40030021, 28},
    {0x4003001A, 32, 0x4003001B, 32},
    {0x4003001C, 24, 0x4003001D, 28},
};

bool known_kind(ULONG kind) { return kind >= 1 && kind <= 7; }

// Tells the OS how one of its action frames ended, both for real completions and for those
// WfdFailTxRequest makes up. If the IEs exceed 0xFFFF bytes or memory runs out, the indication
// still goes out from the stack buffer, without IEs and with a resource error as its status, so
// the OS is not left waiting.
void WfdIndicateSendComplete(MP_PORT *port, const wlan_p2p_tx_completion *c)
{
    if (!known_kind(c->type))
        return;
    const ULONG size = g_kinds[c->type].SendSize;
    const bool wide = size == 32;
    ULONG iesLength = c->ies ? c->ies_len : 0;
    // 32 bytes is the largest SendSize in g_kinds, so the fixed part of any kind fits.
    UCHAR fallback[32] = {};
    UCHAR *r = iesLength <= 0xFFFF ? alloc(port, size + iesLength) : nullptr;
    ULONG status = c->status;
    if (!r) {
        r = fallback;
        status = STATUS_INSUFFICIENT_RESOURCES;
        iesLength = 0;
    }
    header(r, size);
    std::memcpy(r + 4, c->peer, 6);
    ULONG at = 10;
    if (wide) {
        std::memcpy(r + 10, c->ra, 6);
        at = 16;
    }
    r[at] = c->dialog_token;
    // For a 24-byte record the token is at 10 and the status at (10 + 4) & ~3 = 12, with offset
    // and length at 16 and 20. For a 32-byte record the token is at 16, the status at 20 and the
    // last two at 24 and 28.
    at = (at + 4) & ~3u; // the status is 32-bit aligned behind the token
    MpPut32(r + at, status);
    MpPut32(r + at + 4, size);
    MpPut32(r + at + 8, iesLength);
    if (iesLength)
        std::memcpy(r + size, c->ies, iesLength);
    Port11IndicateStatus(port, g_kinds[c->type].SendComplete, nullptr, r, size + iesLength);
    if (r != fallback)
        qfw_os_mem_free_tracked(r);
}

// ---- Received frames -----------------------------------------------------------------------------
void WfdIndicateReceivedFrame(MP_PORT *port, const wlan_p2p_rx_indication *i)
{
    const ULONG kind = i->frame_kind;
    if (!known_kind(kind))
        return;
    const ULONG size = g_kinds[kind].ReceivedSize;
    const ULONG iesLength = i->ies ? i->ies_len : 0;
    if (iesLength > 0xFFFF)
        return;
    UCHAR *r = alloc(port, size + iesLength);
    if (!r)
        return;
    header(r, size);
    std::memcpy(r + 4, i->ta, 6);
    ULONG at = 10;
    // Kinds 4 to 7 carry a second address, which moves the token from 10 to 16. With the id field
    // left out for kinds 3, 5 and 7, the fixed part comes to 24 bytes for kinds 1 and 2, 20 for 3,
    // 32 for 4 and 6, and 28 for 5 and 7, as in g_kinds.
    if (kind >= 4) {
        std::memcpy(r + 10, i->a3, 6);
        at = 16;
    }
    r[at] = i->dialog_token;
    at += 2;
    if (kind != 3 && kind != 5 && kind != 7) {
        // The OS hands the id back with its answer; it is never a pointer.
        at = (at + 3) & ~3u;
        MpPut32(r + at, i->ctx);
        at += 4;
    } else {
        at = (at + 3) & ~3u;
    }
    MpPut32(r + at, size);
    MpPut32(r + at + 4, iesLength);
    if (iesLength)
        std::memcpy(r + size, i->ies, iesLength);
    Port11IndicateStatus(port, g_kinds[kind].Received, nullptr, r, size + iesLength);
    qfw_os_mem_free_tracked(r);
}

// ---- Device list ---------------------------------------------------------------------------------
struct enum_walk {
    MP_PORT *Port;
    UCHAR *Entries;
    ULONG Space;
    // Used stays at or below Space, so Space - Used cannot wrap. Total also counts the entries
    // that did not fit.
    ULONGLONG Used;
    ULONGLONG Total;
    WFD_ENUM_CONTEXT *Context;
    NDIS_STATUS Status;
    LONGLONG Now; // 100-ns units
};

// A length above 0xFFFF counts as no IEs, because the copy call takes its length as a USHORT.
ULONG frame_ie_length(ieee80211_scan_entry *se, UCHAR subtype)
{
    ULONG n = 0;
    if (wlan_scan_specific_frame_ie_len(se, subtype, &n) != 0 || n > 0xFFFF)
        return 0;
    return n;
}

// Copies one frame kind's IEs to out; their length (0 when none could be copied).
ULONG copy_frame_ies(ieee80211_scan_entry *se, UCHAR subtype, UCHAR *out, ULONG room)
{
    // n goes in as the room and comes back as the number of bytes copied.
    USHORT n = static_cast<USHORT>(room > 0xFFFF ? 0xFFFF : room);
    if (!room || wlan_scan_specific_frame_copy_ie_data(se, subtype, out, &n) != 0)
        return 0;
    return n;
}

// Writes one entry at e: 96 fixed bytes, then the beacon IEs, then the probe-response IEs. The
// caller holds the scan entry's lock and has checked that 96 + beaconLength + probeLength bytes
// are free. Returns the bytes used, which is less than that if a copy yields less than was
// announced.
ULONG WfdFillDeviceEntry(const enum_walk &w, ieee80211_scan_entry *se, UCHAR *e, ULONG beaconLength, ULONG probeLength)
{
    std::memset(e, 0, DEVICE_ENTRY);
    ieee80211_channel *chan = wlan_scan_entry_channel(se);
    MpPut32(e, static_cast<ULONG>(MpPhyModeToPhyId(w.Port->Adapter, wlan_scan_entry_phymode(se))));
    MpPut32(e + 4, chan ? static_cast<ULONG>(wlan_channel_frequency(chan)) : 0);
    std::memcpy(e + 16, wlan_scan_entry_bssid(se), 6);
    MpPut32(e + 24, 1);
    std::memcpy(e + 28, wlan_scan_entry_macaddr(se), 6);
    const UCHAR rssi = wlan_scan_entry_rssi(se);
    // The stored strength is relative to the hardware's minimum, and adding that gives the signed
    // level: with a minimum of -95, a stored 40 becomes -55. The raw value follows at 40.
    MpPut32(e + 36, static_cast<ULONG>(LONG{rssi} + wyn_hw_get_min_rssi(w.Port->HwDevice)));
    MpPut32(e + 40, rssi);
    const USHORT interval = wlan_scan_entry_beacon_interval(se);
    e[44] = static_cast<UCHAR>(interval);
    e[45] = static_cast<UCHAR>(interval >> 8);
    wlan_scan_entry_tsf(se, e + 48);
    const USHORT cap = wlan_scan_entry_capinfo(se);
    e[72] = static_cast<UCHAR>(cap);
    e[73] = static_cast<UCHAR>(cap >> 8);
    ULONG at = DEVICE_ENTRY;
    const ULONG b = copy_frame_ies(se, SUBTYPE_BEACON, e + at, beaconLength);
    // Offset, length and time are filled in together, or stay zero when nothing was copied; the
    // probe-response IEs then start at 96 instead.
    if (b) {
        // The age is in milliseconds and the time in 100-ns units, hence the factor: an age of 250
        // ms puts the time 2,500,000 units before Now.
        MpPut64(e + 56, static_cast<ULONGLONG>(
                            w.Now - LONGLONG{wlan_scan_entry_specific_frame_age(se, SUBTYPE_BEACON)} * 10000));
        MpPut32(e + 76, at);
        MpPut32(e + 80, b);
        at += b;
    }
    const ULONG p = copy_frame_ies(se, SUBTYPE_PROBE_RESPONSE, e + at, probeLength);
    if (p) {
        MpPut64(e + 64, static_cast<ULONGLONG>(
                            w.Now - LONGLONG{wlan_scan_entry_specific_frame_age(se, SUBTYPE_PROBE_RESPONSE)} * 10000));
        MpPut32(e + 84, at);
        MpPut32(e + 88, p);
        at += p;
    }
    return at;
}

// Called for each scan entry by the table walk. The entry's lock is held from measuring the IEs to
// copying them, so the lengths checked against the space are the lengths copied.
int enum_one(PVOID arg, ieee80211_scan_entry *se)
{
    auto &w = *static_cast<enum_walk *>(arg);
    wlan_scan_entry_lock(se);
    const ULONG beaconLength = frame_ie_length(se, SUBTYPE_BEACON);
    const ULONG probeLength = frame_ie_length(se, SUBTYPE_PROBE_RESPONSE);
    const ULONG needed = DEVICE_ENTRY + beaconLength + probeLength;
    // Entries older than 75 seconds are left out of the counts as well as the output.
    if (wlan_scan_entry_age(se) <= ENTRY_MAX_AGE_MS) {
        w.Total += needed;
        if (++w.Context->Admitted <= ENTRIES_COUNTED)
            w.Context->BytesNeeded += needed;
        // An entry that does not fit sets the overflow status but does not end the walk, so a
        // later, smaller entry can still be written and the totals cover the whole table.
        if (w.Space - w.Used >= needed) {
            w.Used += WfdFillDeviceEntry(w, se, w.Entries + w.Used, beaconLength, probeLength);
            ++w.Context->Written;
        } else {
            w.Status = NDIS_STATUS_BUFFER_OVERFLOW;
        }
    }
    wlan_scan_entry_unlock(se);
    return 0;
}

// Walks the scan table once, filling what fits and measuring the rest. With a space of 0, entries
// may be null, since no entry takes fewer than 96 bytes. A port without a vap gives an empty list
// and success.
NDIS_STATUS enumerate(MP_PORT *port, UCHAR *entries, ULONG space, ULONG *used, ULONG *total,
                      WFD_ENUM_CONTEXT *context)
{
    enum_walk w{port, entries, space, 0, 0, context, NDIS_STATUS_SUCCESS, 0};
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    w.Now = now.QuadPart;
    if (port->Vap)
        wlan_scan_table_iterate(port->Vap, enum_one, &w);
    *used = static_cast<ULONG>(w.Used);
    *total = w.Total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(w.Total);
    return w.Status;
}

// ---- Discover complete ---------------------------------------------------------------------------
void WfdIndicateDiscoverComplete(MP_PORT *port)
{
    WFD_ENUM_CONTEXT sizing{};
    // Leaves 16 - 12 = 4 bytes for entries, too few for any, so a single recent device already
    // gives an overflow, and success here means that the list is empty.
    UCHAR probe[16] = {};
    NDIS_STATUS status = WfdEnumerateDeviceEntries(port, probe, sizeof probe, &sizing);
    if (status == NDIS_STATUS_BUFFER_OVERFLOW) {
        const ULONGLONG size = ULONGLONG{DISCOVER_LIST} + sizing.BytesNeeded;
        UCHAR *r = size <= 0xFFFFFFFFull ? alloc(port, static_cast<ULONG>(size)) : nullptr;
        status = STATUS_INSUFFICIENT_RESOURCES;
        if (r) {
            WFD_ENUM_CONTEXT filled{};
            status = WfdEnumerateDeviceEntries(port, r + DISCOVER_HEAD,
                                               static_cast<ULONG>(size) - DISCOVER_HEAD, &filled);
            // The table can grow between the two passes, and BytesNeeded covers 128 entries at
            // most. An overflow here is therefore still a usable list, and Written against
            // Admitted tells the OS how much is missing.
            if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_BUFFER_OVERFLOW) {
                // The number of entry bytes used, which WfdEnumerateDeviceEntries left at offset 4
                // of the byte array. The indication is cut to that and not to the allocated size.
                const ULONG listLength = MpGet32(r + DISCOVER_HEAD + 4);
                header(r, DISCOVER_HEAD);
                MpPut32(r + 4, 0);
                MpPut32(r + 8, filled.Written);
                MpPut32(r + 12, filled.Admitted);
                MpPut32(r + 16, DISCOVER_LIST);
                MpPut32(r + 20, listLength);
                Port11IndicateStatus(port, STATUS_DISCOVER_COMPLETE, nullptr, r, DISCOVER_LIST + listLength);
                qfw_os_mem_free_tracked(r);
                return;
            }
            qfw_os_mem_free_tracked(r);
        }
    }
    UCHAR *r = alloc(port, DISCOVER_HEAD);
    if (!r)
        return;
    header(r, DISCOVER_HEAD);
    MpPut32(r + 4, status);
    Port11IndicateStatus(port, STATUS_DISCOVER_COMPLETE, nullptr, r, DISCOVER_HEAD);
    qfw_os_mem_free_tracked(r);
}

// Protocol event 3: the negotiated channel, preferred by a group-owner
// start while it is recent.
void note_preferred_channel(MP_PORT *port, const wlan_p2p_group_chan_ind *g)
{
    MP_ADAPTER *adapter = port->Adapter;
    LARGE_INTEGER now;
    // Uptime in milliseconds rather than the time of day, so changing the clock does not alter how
    // old the channel looks.
    NdisGetSystemUpTimeEx(&now);
    adapter->WfdPreferredClass = g->op_class;
    adapter->WfdPreferredChannel = g->chan;
    adapter->WfdPreferredTime = static_cast<ULONGLONG>(now.QuadPart);
}

constexpr ULONGLONG PREFERRED_CHANNEL_MS = 60000;
} // namespace

// Gives the channel of the last protocol event 3 if it is at most 60 seconds old: noted at 100,000
// ms, it is offered up to and including 160,000 ms. A stored channel of 0 means none was noted. On
// FALSE, *channel is left untouched.
BOOLEAN WfdRecentPreferredChannel(MP_ADAPTER *adapter, UCHAR *channel)
{
    if (!adapter || !adapter->WfdPreferredChannel)
        return FALSE;
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    if (static_cast<ULONGLONG>(now.QuadPart) - adapter->WfdPreferredTime > PREFERRED_CHANNEL_MS)
        return FALSE;
    *channel = adapter->WfdPreferredChannel;
    return TRUE;
}

namespace {
// The caller holds QueueLock. QueueTail points at the link where the next record goes, so emptying
// the queue must point it back at QueueHead; otherwise the next submit would write through a link
// inside a record already taken out and perhaps freed.
WfdTxRequest *take_head_locked(WfdDevicePort *d)
{
    WfdTxRequest *r = d->QueueHead;
    if (r) {
        d->QueueHead = r->Next;
        if (!d->QueueHead)
            d->QueueTail = &d->QueueHead;
        r->Next = nullptr;
    }
    return r;
}

// The three kinds that open an exchange. The others answer a received frame: they go out through
// the response call and need that frame's parsed copy.
bool is_request_kind(ULONG kind)
{
    return kind == P2P_REQ_GO_NEG_REQ || kind == P2P_REQ_PROV_DISC_REQ || kind == P2P_REQ_INVITE_REQ;
}

const UCHAR *request_peer(const WfdTxRequest *r)
{
    const wlan_p2p_action_params &p = r->Params;
    switch (p.type) {
    case P2P_REQ_GO_NEG_REQ: return p.u.go_neg_req.peer;
    case P2P_REQ_PROV_DISC_REQ: return p.u.prov_disc_req.peer;
    case P2P_REQ_INVITE_REQ: return p.u.invite_req.peer;
    default: return p.u.resp.peer;
    }
}

UCHAR request_token(const WfdTxRequest *r)
{
    const wlan_p2p_action_params &p = r->Params;
    switch (p.type) {
    case P2P_REQ_GO_NEG_REQ: return p.u.go_neg_req.dialog_token;
    case P2P_REQ_PROV_DISC_REQ: return p.u.prov_disc_req.dialog_token;
    case P2P_REQ_INVITE_REQ: return p.u.invite_req.dialog_token;
    default: return p.u.resp.dialog_token;
    }
}
} // namespace

// ---- Port operations -----------------------------------------------------------------------------
NDIS_STATUS WfdDevice11AllocatePort(MP_ADAPTER *adapter, const ULONG assignedAddress[2], MP_PORT **out)
{
    *out = nullptr;
    // *out stays null only if this allocation fails. Without a HwDevice the function also fails,
    // but after *out was set, so the caller then still has a port object to free.
    auto *d = static_cast<WfdDevicePort *>(qfw_os_mem_alloc_tracked(
        adapter->MiniportAdapterHandle, sizeof(WfdDevicePort), DEVICE_TAG, NormalPoolPriority, __FILE__,
        __LINE__, 0));
    if (!d)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(d), 0, sizeof *d);
    MP_PORT *port = &d->Common;
    port->MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    port->Adapter = adapter;
    port->HwDevice = adapter->HwDevice;
    port->Ic = adapter->HwDevice ? &adapter->HwDevice->ic : nullptr;
    port->PortType = MP_PORT_TYPE_WFD_DEVICE;
    *out = port;
    NdisAllocateSpinLock(&d->QueueLock);
    d->QueueHead = nullptr;
    // An empty queue has its tail at the head link, so WfdSubmitTxRequest can append without a
    // special case.
    d->QueueTail = &d->QueueHead;
    d->InFlight = nullptr;
    if (assignedAddress)
        std::memcpy(port->AssignedAddress, assignedAddress, sizeof port->AssignedAddress);
    // The protocol object and its vap come once the port this one replaces
    // has given back its vap and address (WfdDevice11CreateVap).
    return port->Ic ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Creates the protocol object and borrows its vap. Calling it again once the object exists does
// nothing and returns TRUE. On failure Prot and Vap stay null, and the calls that need the object
// check for that.
BOOLEAN WfdDevice11CreateVap(MP_PORT *port)
{
    WfdDevicePort *d = dev(port);
    if (d->Prot)
        return TRUE;
    UCHAR mac[6] = {};
    std::memcpy(mac, port->AssignedAddress, 6);
    static const UCHAR zero[6] = {};
    wlan_p2p_dev_params params{};
    // An all-zero assigned address means none was given; the object is then created without
    // parameters.
    const bool given = std::memcmp(mac, zero, 6) != 0;
    if (given)
        std::memcpy(params.macaddr, mac, 6);
    d->Prot = wlan_p2p_prot_create(port->Ic, given ? &params : nullptr, port, WfdDeviceProtEventCallback);
    if (!d->Prot)
        return FALSE;
    ieee80211vap *vap = d->Prot->vap;
    port->Vap = vap;
    wlan_set_debug_flags(vap, 0);
    wlan_vap_set_os_handle(vap, port);
    wlan_vap_register_event_handlers(vap, &g_device_vap_events);
    wlan_set_desired_phymode(vap, PHY_MODE_11G);
    return TRUE;
}

NDIS_STATUS WfdDevice11InitPort(MP_PORT *) { return NDIS_STATUS_SUCCESS; }

void WfdDevice11Stop(MP_PORT *port)
{
    // The queue empties first, so that a completion reported during the stop finds no further
    // frame to submit. A frame already in flight is not in the queue and stays with the protocol
    // object.
    WfdFlushTxRequests(port);
    if (wlan_p2p_prot *prot = dev(port)->Prot)
        wlan_p2p_prot_stop(prot, 1);
}

NDIS_STATUS WfdDevice11ResetPort(MP_PORT *port)
{
    WfdDevice11Stop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdDevice11PreReset(MP_PORT *port)
{
    WfdDevice11Stop(port);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WfdDevice11ResetSsid(MP_PORT *port)
{
    if (wlan_p2p_prot *prot = dev(port)->Prot)
        wlan_p2p_prot_reset_ssid(prot);
    return NDIS_STATUS_SUCCESS;
}

// The protocol object owns the vap: it goes with the object.
void WfdDevice11Terminate(MP_PORT *port)
{
    WfdDevicePort *d = dev(port);
    if (d->Prot) {
        // The handle has to be cleared while the vap still exists, since deleting the object takes
        // the vap with it.
        wlan_vap_set_os_handle(d->Prot->vap, nullptr);
        wlan_p2p_prot_delete(d->Prot);
    }
    d->Prot = nullptr;
    port->Vap = nullptr;
}

void WfdDevice11FreePort(MP_PORT *port)
{
    // The flush has to come before the other steps: it takes QueueLock, and WfdFreeTxRequest needs
    // the protocol object to release parsed frames.
    WfdFlushTxRequests(port);
    WfdDevice11Terminate(port);
    NdisFreeSpinLock(&dev(port)->QueueLock);
    MpFreePortObject(port);
}

wlan_p2p_prot *WfdDevice11Prot(MP_PORT *port)
{
    // Checks the type before the cast, as only a device port has a WfdDevicePort behind it. Null
    // can also mean that WfdDevice11CreateVap has not run yet.
    return port && port->PortType == MP_PORT_TYPE_WFD_DEVICE ? dev(port)->Prot : nullptr;
}

// The group's operating channel: country string, operating class, channel.
NDIS_STATUS Wfd11IndicateOperatingChannel(MP_PORT *port)
{
    // The country string takes bytes 0 to 2, the operating class byte 3 and the channel byte 4.
    UCHAR body[5] = {};
    if (!port->Vap || wlan_p2p_get_operating_class(port->Ic, port->Vap, body, &body[3], &body[4]) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    Port11IndicateStatus(port, STATUS_GROUP_OPERATING_CHANNEL, nullptr, body, sizeof body);
    return NDIS_STATUS_SUCCESS;
}

// ---- Protocol events -----------------------------------------------------------------------------
void WfdDeviceProtEventCallback(PVOID context, PVOID record)
{
    auto *port = static_cast<MP_PORT *>(context);
    if (!port || !record)
        return;
    // Every record starts with a ULONG event number, which decides what type the rest has.
    switch (*static_cast<const ULONG *>(record)) {
    case 0: {
        const auto *c = static_cast<const wlan_p2p_tx_completion *>(record);
        WfdIndicateSendComplete(port, c);
        if (c->port_req)
            WfdFreeTxRequest(port, reinterpret_cast<WfdTxRequest *>(c->port_req));
        // Freeing the finished request cleared InFlight, so this call can now send the next queued
        // frame. Without it the queue would stand still until the OS sent another frame.
        WfdSubmitTxRequest(port, nullptr);
        break;
    }
    case 1: WfdIndicateReceivedFrame(port, static_cast<const wlan_p2p_rx_indication *>(record)); break;
    case 2: WfdIndicateDiscoverComplete(port); break;
    case 3: note_preferred_channel(port, static_cast<const wlan_p2p_group_chan_ind *>(record)); break;
    default: break;
    }
}

// ---- Transmit queue ------------------------------------------------------------------------------
ULONG WfdSubmitTxRequest(MP_PORT *port, WfdTxRequest *request)
{
    WfdDevicePort *d = dev(port);
    if (request) {
        request->Next = nullptr;
        NdisAcquireSpinLock(&d->QueueLock);
        *d->QueueTail = request;
        d->QueueTail = &request->Next;
        NdisReleaseSpinLock(&d->QueueLock);
    }
    ULONG result = 0;
    for (;;) {
        WfdTxRequest *taken = nullptr;
        NdisAcquireSpinLock(&d->QueueLock);
        // Testing and setting InFlight under one hold of the lock lets a single caller claim the
        // next frame. The lock is released before the protocol object is called.
        if (!d->InFlight) {
            taken = take_head_locked(d);
            d->InFlight = taken;
        }
        NdisReleaseSpinLock(&d->QueueLock);
        if (!taken)
            return result;
        const NTSTATUS s = is_request_kind(taken->Params.type)
                               ? wlan_p2p_prot_tx_action_request_fr(d->Prot, &taken->Params)
                               : wlan_p2p_prot_tx_action_response_fr(d->Prot, &taken->Params);
        // InFlight stays set from here until the completion frees the request.
        if (s == STATUS_SUCCESS)
            return result;
        // The sender of this request is still waiting in the call and learns of the refusal from
        // the result. Any other request was already answered with NDIS_STATUS_INDICATION_REQUIRED,
        // so it needs a failure indication. The loop then tries the next one.
        if (taken == request)
            result = 1;
        else
            WfdFailTxRequest(port, taken);
        WfdFreeTxRequest(port, taken);
    }
}

// Releases a request wherever it stands: in flight, still queued, or already taken out by the
// flush, in which case neither test matches. The parsed frame and the memory are released after
// the lock is dropped.
void WfdFreeTxRequest(MP_PORT *port, WfdTxRequest *request)
{
    WfdDevicePort *d = dev(port);
    NdisAcquireSpinLock(&d->QueueLock);
    if (d->InFlight == request) {
        d->InFlight = nullptr;
    } else {
        for (WfdTxRequest **link = &d->QueueHead; *link; link = &(*link)->Next)
            if (*link == request) {
                *link = request->Next;
                // The last record was removed, so the tail moves back to the link that pointed at
                // it.
                if (!*link)
                    d->QueueTail = link;
                break;
            }
    }
    NdisReleaseSpinLock(&d->QueueLock);
    if (d->Prot)
        wlan_p2p_prot_free_parsed_frame(d->Prot, &request->Params);
    qfw_os_mem_free_tracked(request);
}

// Fails and frees each queued request, taking the lock anew for each, so that it is not held while
// the OS is told. InFlight is left alone.
void WfdFlushTxRequests(MP_PORT *port)
{
    WfdDevicePort *d = dev(port);
    for (;;) {
        NdisAcquireSpinLock(&d->QueueLock);
        WfdTxRequest *r = take_head_locked(d);
        NdisReleaseSpinLock(&d->QueueLock);
        if (!r)
            return;
        WfdFailTxRequest(port, r);
        WfdFreeTxRequest(port, r);
    }
}

// Builds the completion the protocol object would have given and indicates it. The peer also
// serves as the receiver address, and no IEs are attached. The request itself stays with the
// caller to free.
void WfdFailTxRequest(MP_PORT *port, WfdTxRequest *request)
{
    wlan_p2p_tx_completion c{};
    c.type = request->Params.type;
    std::memcpy(c.peer, request_peer(request), 6);
    std::memcpy(c.ra, c.peer, 6);
    c.dialog_token = request_token(request);
    c.status = STATUS_UNSUCCESSFUL;
    WfdIndicateSendComplete(port, &c);
}

// ---- Sending an action frame ---------------------------------------------------------------------
namespace {
constexpr ULONG SSID_MAX = 32;

ULONG rd32(const UCHAR *p) { return MpGet32(p); }

// Indexed by frame kind like g_kinds; picks the additional IEs that belong in that kind of frame.
const ULONG g_kind_masks[8] = {
    0,
    WFD_IE_GO_NEG_REQUEST,
    WFD_IE_GO_NEG_RESPONSE,
    WFD_IE_GO_NEG_CONFIRMATION,
    WFD_IE_PD_REQUEST,
    WFD_IE_PD_RESPONSE,
    WFD_IE_INVITATION_REQUEST,
    WFD_IE_INVITATION_RESPONSE,
};

// A group ID at p: device address, 32-bit SSID length at 8, SSID at 12.
bool group_id(const UCHAR *p, wlan_p2p_group_id *out)
{
    const ULONG n = rd32(p + 8);
    // The length comes from the OS's buffer and has to be checked before the copy into the
    // fixed-size SSID.
    if (n > SSID_MAX)
        return false;
    std::memcpy(out->dev_addr, p, 6);
    out->ssid_len = n;
    std::memcpy(out->ssid, p + 12, n);
    return true;
}

// The OS's parameters into the request; false for a group ID whose SSID
// is longer than an SSID can be.
bool copy_params(wlan_p2p_action_params *p, ULONG kind, const UCHAR *b)
{
    // No length is passed, so b must hold the whole record for its kind, up to b[76] for a
    // negotiation response. Requests have the token at 4 and the peer at 5; answers have the peer
    // at 4, the token at 10 and the received frame's id at 12, which WfdSendActionFrame reads
    // itself.
    switch (kind) {
    case P2P_REQ_GO_NEG_REQ: {
        auto &q = p->u.go_neg_req;
        q.dialog_token = b[4];
        std::memcpy(q.peer, b + 5, 6);
        q.timeout = rd32(b + 12);
        q.go_intent = b[16];
        q.go_timeout = b[17];
        q.client_timeout = b[18];
        std::memcpy(q.intended_addr, b + 19, 6);
        q.group_cap = b[25];
        return true;
    }
    case P2P_REQ_INVITE_REQ: {
        auto &q = p->u.invite_req;
        q.dialog_token = b[4];
        std::memcpy(q.peer, b + 5, 6);
        q.timeout = rd32(b + 12);
        q.go_timeout = b[16];
        q.client_timeout = b[17];
        q.flags = b[18] & 1;
        std::memcpy(q.group_bssid, b + 19, 6);
        q.group_bssid_present = b[25];
        q.op_class = b[29];
        q.op_chan = b[30];
        q.op_chan_present = b[31];
        return group_id(b + 32, &q.group_id);
    }
    case P2P_REQ_PROV_DISC_REQ: {
        auto &q = p->u.prov_disc_req;
        q.dialog_token = b[4];
        std::memcpy(q.peer, b + 5, 6);
        q.timeout = rd32(b + 12);
        q.group_cap = b[16];
        q.group_id_present = b[64];
        // The flag follows the group ID, which takes 12 + 32 = 44 bytes: 20 + 44 = 64. The group
        // ID is read only if the flag is set, so leftover bytes in an unused field do not fail the
        // request.
        return !q.group_id_present || group_id(b + 20, &q.group_id);
    }
    default: break;
    }
    auto &q = p->u.resp;
    std::memcpy(q.peer, b + 4, 6);
    q.dialog_token = b[10];
    q.timeout = rd32(b + 16);
    switch (kind) {
    case P2P_REQ_GO_NEG_RESP:
        q.status = b[20];
        q.go_intent = b[21];
        q.go_timeout = b[22];
        q.client_timeout = b[23];
        std::memcpy(q.intended_addr, b + 24, 6);
        q.group_cap = b[30];
        q.will_be_go = b[76];
        // The same layout as above: 32 + 44 = 76. The group ID counts only if the sender will be
        // the group owner.
        return !q.will_be_go || group_id(b + 32, &q.group_id);
    case P2P_REQ_GO_NEG_CONF:
        q.status = b[20];
        q.group_cap = b[21];
        q.will_be_go = b[68];
        return !q.will_be_go || group_id(b + 24, &q.group_id);
    case P2P_REQ_INVITE_RESP:
        q.status = b[20];
        q.go_timeout = b[21];
        q.client_timeout = b[22];
        std::memcpy(q.group_bssid, b + 23, 6);
        q.group_bssid_present = b[29];
        q.op_class = b[33];
        q.op_chan = b[34];
        q.op_chan_present = b[35];
        return true;
    default: return true; // provision discovery response: nothing more
    }
}

// Stores the pointer without copying. The IEs must live as long as the parameters, which holds
// because both sit in the same WfdTxRequest.
void set_ies(wlan_p2p_action_params *p, const UCHAR *ies, ULONG length)
{
    switch (p->type) {
    case P2P_REQ_GO_NEG_REQ:
        p->u.go_neg_req.ies = ies;
        p->u.go_neg_req.ies_len = length;
        break;
    case P2P_REQ_PROV_DISC_REQ:
        p->u.prov_disc_req.ies = ies;
        p->u.prov_disc_req.ies_len = length;
        break;
    case P2P_REQ_INVITE_REQ:
        p->u.invite_req.ies = ies;
        p->u.invite_req.ies_len = length;
        break;
    default:
        p->u.resp.ies = ies;
        p->u.resp.ies_len = length;
        break;
    }
}
} // namespace

// Turns the OS's parameters into one queued request, with the adapter's additional IEs behind the
// caller's own. Parameters and IEs are copied, so the caller's buffers are free again on return.
// Until the submit, each error exit has to release what was allocated so far.
NDIS_STATUS WfdSendActionFrame(MP_PORT *port, ULONG kind, const UCHAR *params, const UCHAR *ies, ULONG iesLength)
{
    wlan_p2p_prot *prot = WfdDevice11Prot(port);
    if (!prot || !known_kind(kind))
        return STATUS_INVALID_PARAMETER;
    // The invitation's channel is checked only if byte 31 says it is present; bytes 29 and 30 are
    // the class and channel that copy_params reads.
    if (kind == P2P_REQ_INVITE_REQ && params[31] && !wlan_p2p_prot_channel_in_list(prot, params[29], params[30]))
        return STATUS_INVALID_PARAMETER;
    ULONG extraLength = 0;
    UCHAR *extra = WfdGetAdditionalIes(port, g_kind_masks[kind], &extraLength);
    // Null with a length means that the allocation failed; null with length 0 means that there are
    // no additional IEs, which is no error.
    if (!extra && extraLength)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Summed in 64 bits, so a large iesLength cannot wrap to a small allocation that the copies
    // would overrun.
    const ULONGLONG total = ULONGLONG{iesLength} + (extra ? extraLength : 0);
    const ULONGLONG size = offsetof(WfdTxRequest, Ies) + total + 1;
    auto *r = size <= 0xFFFFFFFFull ? reinterpret_cast<WfdTxRequest *>(alloc(port, static_cast<ULONG>(size)))
                                    : nullptr;
    if (!r) {
        WfdFreeIeBuffer(extra);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    r->Params.type = kind;
    r->Params.prot = prot;
    if (!copy_params(&r->Params, kind, params)) {
        WfdFreeIeBuffer(extra);
        qfw_os_mem_free_tracked(r);
        return NDIS_STATUS_INVALID_DATA;
    }
    if (iesLength)
        std::memcpy(r->Ies, ies, iesLength);
    if (extra && extraLength)
        std::memcpy(r->Ies + iesLength, extra, extraLength);
    WfdFreeIeBuffer(extra);
    r->IeLength = static_cast<ULONG>(total);
    set_ies(&r->Params, r->IeLength ? r->Ies : nullptr, r->IeLength);
    // Done last, so that the earlier error exits have no duplicated frame to release. Once queued,
    // the request gives it back through WfdFreeTxRequest.
    if (!is_request_kind(kind)) {
        // The received frame the answer belongs to, by the id the OS was given.
        r->Params.u.resp.ctx = wlan_p2p_prot_dup_parsed_frame(prot, rd32(params + 12));
        if (!r->Params.u.resp.ctx) {
            qfw_os_mem_free_tracked(r);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // On failure the request is already freed, so r must not be used or freed here.
    if (WfdSubmitTxRequest(port, r) != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The outcome follows in the send-complete indication.
    return NDIS_STATUS_INDICATION_REQUIRED;
}

// ---- Additional IEs ------------------------------------------------------------------------------
UCHAR *WfdGetAdditionalIes(MP_PORT *port, ULONG mask, ULONG *length)
{
    *length = 0;
    MP_ADAPTER *adapter = port->Adapter;
    const UCHAR *table = adapter->WfdElement;
    const ULONG tableLength = adapter->WfdElementLength;
    if (!table || tableLength < IE_ENTRY_HEAD || !adapter->WfdElementSwitch)
        return nullptr;
    // The whole table's length is enough for any selection, because the entry heads are not
    // copied. A non-null result can still have length 0 if no entry matches, and the caller must
    // free it with WfdFreeIeBuffer.
    UCHAR *out = alloc(port, tableLength);
    if (!out) {
        *length = tableLength;
        return nullptr;
    }
    ULONG at = 0;
    // Each entry is a 16-byte head, with its mask at 4 and IE length at 12, followed directly by
    // the IEs. Entries with 10 and 20 IE bytes start at 0 and 26 and end at 62; a mask matching
    // just the second yields 20 bytes.
    while (tableLength - at >= IE_ENTRY_HEAD) {
        const ULONG entryMask = MpGet32(table + at + 4);
        const ULONG n = MpGet32(table + at + 12);
        // Compares with what is left instead of adding to at, which could wrap. An entry that runs
        // past the table ends the walk, and the IEs gathered so far are kept.
        if (n > tableLength - at - IE_ENTRY_HEAD)
            break;
        if (entryMask & mask) {
            std::memcpy(out + *length, table + at + IE_ENTRY_HEAD, n);
            *length += n;
        }
        at += IE_ENTRY_HEAD + n;
    }
    return out;
}

// Joins the caller's IEs and the matching additional ones in a new buffer, which the caller frees.
// If the additional IEs cannot be had, the result holds the caller's alone. Null with length 0
// stands both for nothing to join and for a failed allocation.
UCHAR *WfdConcatAdditionalIes(MP_PORT *port, const UCHAR *ies, ULONG iesLength, ULONG mask, ULONG *length)
{
    *length = 0;
    ULONG extraLength = 0;
    UCHAR *extra = WfdGetAdditionalIes(port, mask, &extraLength);
    if (!extra)
        extraLength = 0;
    const ULONGLONG total = ULONGLONG{iesLength} + extraLength;
    UCHAR *out = nullptr;
    if (total && total <= 0xFFFFFFFFull) {
        out = alloc(port, static_cast<ULONG>(total));
        if (out) {
            if (iesLength)
                std::memcpy(out, ies, iesLength);
            if (extraLength)
                std::memcpy(out + iesLength, extra, extraLength);
            *length = static_cast<ULONG>(total);
        }
    }
    WfdFreeIeBuffer(extra);
    return out;
}

void WfdFreeIeBuffer(UCHAR *buffer)
{
    if (buffer)
        qfw_os_mem_free_tracked(buffer);
}

// ---- Device list ---------------------------------------------------------------------------------
NDIS_STATUS WfdEnumerateDeviceEntries(MP_PORT *port, UCHAR *array, ULONG length, WFD_ENUM_CONTEXT *context)
{
    // The first four bytes are left as the caller set them.
    if (length > 4)
        std::memset(array + 4, 0, length - 4);
    const ULONG space = length > BYTE_ARRAY_HEAD ? length - BYTE_ARRAY_HEAD : 0;
    ULONG used = 0, total = 0;
    NDIS_STATUS s = enumerate(port, array + BYTE_ARRAY_HEAD, space, &used, &total, context);
    // The bytes used and the total go into the array's head even on overflow, so the caller can
    // see how much room the full list takes. A buffer shorter than 12 bytes gets neither and has
    // to rely on the context.
    if (length >= BYTE_ARRAY_HEAD) {
        MpPut32(array + 4, used);
        MpPut32(array + 8, total);
    }
    return s;
}

NDIS_STATUS WfdDevice11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed,
                                        ULONG *bytesTotal)
{
    *bytesUsed = *bytesTotal = 0;
    if (!WfdDevice11Prot(port))
        return STATUS_INVALID_PARAMETER;
    if (entries && length)
        std::memset(entries, 0, length);
    WFD_ENUM_CONTEXT context{};
    // A null buffer becomes a size query: nothing is written, bytesTotal gives the full size, and
    // the status is an overflow if there is any recent entry.
    return enumerate(port, static_cast<UCHAR *>(entries), entries ? length : 0, bytesUsed, bytesTotal, &context);
}

// ---- One peer's IEs ------------------------------------------------------------------------------
namespace {
// The record's fields take 14 bytes; the IE bytes follow them.
constexpr ULONG PEER_IES_HEAD = 14;

struct peer_ies_walk {
    MP_PORT *Port;
    UCHAR Subtype;
    UCHAR *Out;
    ULONG Space;
    ULONG Found;
    ULONG Copied;
    // Makes the first entry visited the only one that counts, so a second entry for the same
    // address cannot overwrite its result.
    bool Seen;
};

int peer_ies_one(PVOID arg, ieee80211_scan_entry *se)
{
    auto &w = *static_cast<peer_ies_walk *>(arg);
    if (w.Seen)
        return 0;
    w.Seen = true;
    wlan_scan_entry_lock(se);
    w.Found = frame_ie_length(se, w.Subtype);
    if (w.Found && w.Found <= w.Space) {
        w.Copied = copy_frame_ies(se, w.Subtype, w.Out, w.Found);
    } else if (w.Found && w.Space) {
        // Only the space's worth fits: the first bytes of the whole.
        if (UCHAR *all = alloc(w.Port, w.Found)) {
            const ULONG n = copy_frame_ies(se, w.Subtype, all, w.Found);
            w.Copied = n < w.Space ? n : w.Space;
            std::memcpy(w.Out, all, w.Copied);
            qfw_os_mem_free_tracked(all);
        }
    }
    wlan_scan_entry_unlock(se);
    return 0;
}
} // namespace

// Answers in place: the address and the frame choice at byte 6 are read from the buffer that then
// takes the result. With length 114 and 150 IE bytes found, the space is 100, 100 bytes are
// copied, written is 114 and needed 164. A short copy or an unknown peer is still a success; the
// caller compares the lengths.
NDIS_STATUS Wfd11QueryPeerIes(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *written, ULONG *needed)
{
    *written = *needed = 0;
    if (!buffer || length < 16 || !port->Vap)
        return NDIS_STATUS_INVALID_DATA;
    // The length check above keeps this subtraction from wrapping, and the cap fits the space into
    // the 16-bit field at 8.
    const ULONG space = length - PEER_IES_HEAD > 0xFFFF ? 0xFFFF : length - PEER_IES_HEAD;
    peer_ies_walk w{port, static_cast<UCHAR>(buffer[6] == 0 ? SUBTYPE_PROBE_RESPONSE : SUBTYPE_BEACON),
                    buffer + PEER_IES_HEAD, space, 0, 0, false};
    UCHAR mac[6];
    std::memcpy(mac, buffer, 6);
    wlan_scan_macaddr_iterate(port->Vap, mac, peer_ies_one, &w);
    buffer[8] = static_cast<UCHAR>(space);
    buffer[9] = static_cast<UCHAR>(space >> 8);
    buffer[10] = static_cast<UCHAR>(w.Found);
    buffer[11] = static_cast<UCHAR>(w.Found >> 8);
    buffer[12] = static_cast<UCHAR>(w.Copied);
    buffer[13] = static_cast<UCHAR>(w.Copied >> 8);
    *written = w.Copied + PEER_IES_HEAD;
    *needed = w.Found + PEER_IES_HEAD;
    return NDIS_STATUS_SUCCESS;
}
