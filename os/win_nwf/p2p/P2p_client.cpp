// The P2P client port: the station side of a Wi-Fi Direct group (type 4,
// joined through the group OIDs) and of the driver's own P2P interface
// (type 8, joined through the station OIDs and reported through the glue).
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/Mp_send.h"
#include "os/win_nwf/include/wbuf.h"
#include "os/win_nwf/p2p/P2p_client.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/connection/ieee80211_connection_sm.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_var.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "umac/mlme/ieee80211_sta_power.h"
#include "umac/ieee80211_vap.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_prot_client.h"
#include "umac/scan/ieee80211_aplist.h"
#include "umac/scan/ieee80211_scan.h"
#include "umac/scan/ieee80211_scan_entry.h"

namespace {
// Runs a P2P station port from creation to teardown and turns what the upper MAC reports into NDIS
// indications. A port is allocated, initialised, then given its client object, vap, event tables
// and connection machine; freeing works from the pointers and flags recorded on the way.
// Connecting needs a desired network: a type 4 port can search through the protocol client, whose
// success event queues a work item that starts the machine, while P2pClient11Connect starts it
// directly. Machine events update the connected flag, BSSID and referenced scan entry under the
// port lock, and saved association frames feed the completion report.
constexpr ULONG CLIENT_TAG = POOL_TAG("Cp2P");
// The fixed part of an association completion record; the optional pieces are appended from this
// offset on.
constexpr ULONG COMPLETION_BUFFER = 96;
// Saved association frames begin with the 24-byte 802.11 management header, which the reports
// leave out.
constexpr ULONG FRAME_HEADER = 24;
// The start result that start_machine retries on; any other value ends its loop at once.
constexpr NDIS_STATUS SM_BUSY = static_cast<NDIS_STATUS>(0xC001001D);
constexpr ULONG NDIS_630 = 0x6001E;
constexpr ULONG EXCLUDED_MAX = 4;
// Offset of the first address: the count sits at byte 4 and the entries follow from byte 12.
constexpr ULONG LIST_HEAD = 12;
constexpr ULONG BSS_ENTRY_HEAD = 64;
constexpr ULONG BSS_MAX_AGE_MS = 75000;
constexpr ULONG ASSOC_INFO_EX = 328;
constexpr ULONG SCAN_CANCEL_VAP = 0x1000000;
constexpr ULONG SCAN_CANCEL_EVERY_VAP = 0x4000000;
// When a cancel returns this, cancel_scan_and_wait stops polling and does not use up its five
// seconds.
constexpr int SCAN_CANCEL_GAVE_UP = 0x7FFFFFFB;

constexpr NDIS_STATUS STATUS_SCAN_CONFIRM = 0x40030000;
constexpr NDIS_STATUS STATUS_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS STATUS_ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS STATUS_CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS STATUS_CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS STATUS_ROAMING_START = 0x40030006;
constexpr NDIS_STATUS STATUS_ROAMING_COMPLETION = 0x40030007;
constexpr NDIS_STATUS STATUS_DISASSOCIATION = 0x40030008;
constexpr NDIS_STATUS STATUS_TKIPMIC_FAILURE = 0x40030009;
constexpr NDIS_STATUS STATUS_LINK_QUALITY = 0x4003000C;


struct P2pClientPort {
    // Must stay the first member: cp() casts an MP_PORT pointer to this struct, and
    // P2pClient11AllocatePort hands out the address of Common.
    MP_PORT Common;
    // Its flags, scan ids and request handle change under Scan.Lock, not under Lock below.
    P2P_SCAN_STATE Scan;
    wlan_p2p_client *Client;
    wlan_connection_sm *Sm;
    NDIS_HANDLE WorkItem;
    // Changed by interlocked exchange under Lock, but polled without the lock by the wait loops
    // and the speed queries.
    volatile LONG Connected;
    // Holds one counted reference while it is not null; code that swaps it out must drop that
    // reference.
    ieee80211_scan_entry *BssEntry;
    UCHAR Bssid[6];
    NDIS_SPIN_LOCK Lock;
    // Allocated in advance so that a failed association, or a successful one whose larger buffer
    // cannot be had, can still be reported.
    UCHAR *CompletionBuffer;
    // Both frame copies include their 802.11 header and belong to the port until an association
    // report takes them over or P2pClient11FreePort releases them.
    USHORT ResponseLength;
    UCHAR *Response;
    UCHAR *Request;
    USHORT RequestLength;
    volatile LONG WorkQueued;
    // What creation set up, so that a partial one is undone exactly.
    UCHAR LocksReady;
    UCHAR RequestorHeld;
    UCHAR TablesRegistered;
    UCHAR ScanHandlerRegistered;
    UCHAR ProtClient;
    ULONG ForcedPowerSave;
};

// Valid only for ports that P2pClient11AllocatePort made, since the cast does not look at the
// type.
P2pClientPort *cp(MP_PORT *port) { return reinterpret_cast<P2pClientPort *>(port); }
MP_PORT *port_of(PVOID arg) { return static_cast<MP_PORT *>(arg); }
bool is_client(const MP_PORT *port)
{
    return port && (port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_P2P_CLIENT);
}
bool wfd(const MP_PORT *port) { return port->PortType == MP_PORT_TYPE_WFD_CLIENT; }

// Copying bytes keeps these stores valid at unaligned offsets; the values go out in the
// processor's own byte order.
void put16(UCHAR *p, USHORT v) { std::memcpy(p, &v, 2); }
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
void put64(UCHAR *p, ULONGLONG v) { std::memcpy(p, &v, 8); }
ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
// Writes the four-byte NDIS object header: type, revision, then a 16-bit size at offset 2. The
// size covers the fixed part only, so a completion with appended frames still states 96 or 88.
void header(UCHAR *r, UCHAR revision, USHORT size)
{
    r[0] = 0x80;
    r[1] = revision;
    put16(r + 2, size);
}

// The result can be null, and its content must be set before use. It is given back with release,
// which accepts null.
UCHAR *alloc(MP_PORT *port, ULONG size)
{
    return static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, size, CLIENT_TAG,
                                                         NormalPoolPriority, __FILE__, __LINE__, 0));
}
void release(UCHAR *p)
{
    if (p)
        qfw_os_mem_free_tracked(p);
}

void lock(P2pClientPort *c) { NdisAcquireSpinLock(&c->Lock); }
void unlock(P2pClientPort *c) { NdisReleaseSpinLock(&c->Lock); }

// ---- Indications ---------------------------------------------------------------------------------
// Type 4 indicates directly; type 8 only through its glue.
void indicate(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length)
{
    if (!wfd(port)) {
        P2pVstaIndicateStatus(port, status, requestId, buffer, length);
        return;
    }
    // The indication only points at the caller's record, so that record has to live until the call
    // returns.
    NDIS_STATUS_INDICATION ind;
    std::memset(&ind, 0, sizeof ind);
    ind.Header.Type = 0x98;
    ind.Header.Revision = 1;
    ind.Header.Size = MP_STATUS_INDICATION_SIZE;
    ind.SourceHandle = port->MiniportAdapterHandle;
    ind.StatusCode = status;
    ind.RequestId = requestId;
    ind.StatusBuffer = buffer;
    ind.StatusBufferSize = length;
    Port11IndicateStatusEx(port, &ind);
}

void indicate_status_record(MP_PORT *port, NDIS_STATUS code, ULONG status)
{
    UCHAR r[8] = {};
    header(r, 1, sizeof r);
    put32(r + 4, status);
    indicate(port, code, nullptr, r, sizeof r);
}

void indicate_connection_start(MP_PORT *port)
{
    UCHAR r[52] = {};
    header(r, 1, sizeof r);
    put32(r + 4, 1);
    indicate(port, STATUS_CONNECTION_START, nullptr, r, sizeof r);
}

void indicate_roaming_start(MP_PORT *port)
{
    UCHAR r[52] = {};
    header(r, 1, sizeof r);
    put32(r + 48, 12);
    indicate(port, STATUS_ROAMING_START, nullptr, r, sizeof r);
}

// Bytes 10 and 11 stay zero as padding between the six-byte address at 4 and the 32-bit reason at
// 12.
void indicate_disassociation(MP_PORT *port, const UCHAR mac[6], ULONG reason)
{
    UCHAR r[24] = {};
    header(r, 1, sizeof r);
    std::memcpy(r + 4, mac, 6);
    put32(r + 12, reason);
    indicate(port, STATUS_DISASSOCIATION, nullptr, r, sizeof r);
}

void indicate_association_start(MP_PORT *port, ieee80211_scan_entry *entry)
{
    UCHAR r[56] = {};
    header(r, 1, sizeof r);
    // The BSSID and SSID pointers are used only while the entry is locked; the record holds its
    // own copies by the time it is sent.
    wlan_scan_entry_lock(entry);
    if (const UCHAR *bssid = wlan_scan_entry_bssid(entry))
        std::memcpy(r + 4, bssid, 6);
    UCHAR len = 0;
    const UCHAR *ssid = wlan_scan_entry_ssid(entry, &len);
    // A missing or overlong SSID is reported with length 0, which also keeps the copy within the
    // 32 bytes from offset 16 to 48.
    if (!ssid || len > 32)
        len = 0;
    put32(r + 12, len);
    if (len)
        std::memcpy(r + 16, ssid, len);
    wlan_scan_entry_unlock(entry);
    indicate(port, STATUS_ASSOCIATION_START, nullptr, r, sizeof r);
}

// One 12-byte head and one 7-byte entry: the address at 12 and the quality at 18 make 19 bytes,
// while the header states the head alone.
void indicate_link_quality(MP_PORT *port, const UCHAR bssid[6], UCHAR quality)
{
    UCHAR r[19] = {};
    header(r, 1, 12);
    put32(r + 4, 1);
    put32(r + 8, 12);
    std::memcpy(r + 12, bssid, 6);
    r[18] = quality;
    indicate(port, STATUS_LINK_QUALITY, nullptr, r, sizeof r);
}

// Without a vap both speeds stay 0. Only a type 4 port reports them, each 64-bit rate split into
// its low and high 32 bits.
void indicate_link_state(MP_PORT *port)
{
    ULONGLONG rx = 0, tx = 0;
    if (port->Vap)
        wlan_vap_get_link_speed(port->Vap, &rx, &tx);
    if (wfd(port))
        Port11IndicateLinkState(port, static_cast<ULONG>(rx), static_cast<ULONG>(rx >> 32),
                                static_cast<ULONG>(tx), static_cast<ULONG>(tx >> 32));
}

// The frame copy's body length; a copy shorter than its header has none.
ULONG body_of(const UCHAR *copy, ULONG length) { return copy && length > FRAME_HEADER ? length - FRAME_HEADER : 0; }

// Reports an association attempt's end; secured tells whether the network
// uses WPA or RSN. Called with the port lock held; releases it.
void P2pClientIndicateAssociation(MP_PORT *port, ULONG status, bool roam, bool *secured)
{
    P2pClientPort *c = cp(port);
    ieee80211vap *vap = port->Vap;
    ieee80211_scan_entry *entry = c->BssEntry;
    // The report goes on using the entry after the port lock is released, when another event may
    // swap it out of the port; this extra reference keeps it alive until the end.
    if (entry)
        wlan_scan_entry_add_reference(entry, __func__, __LINE__);
    const bool v2 = NdisGetVersion() >= NDIS_630;
    UCHAR *r = nullptr;
    ULONG length = COMPLETION_BUFFER;
    bool allocated = false;
    *secured = false;
    UCHAR bssid[6];
    std::memcpy(bssid, c->Bssid, 6);
    UCHAR rssi = 0;
    // Only a success with a known entry gets the appended pieces. Every other outcome uses the
    // plain 96-byte record.
    if (status == 0 && entry) {
        wlan_scan_entry_lock(entry);
        const ULONG beacon = wlan_scan_entry_beacon_len(entry);
        const ULONG req = body_of(c->Request, c->RequestLength);
        const ULONG resp = body_of(c->Response, c->ResponseLength);
        // The 96 fixed bytes, one 4-byte PHY id, then the variable pieces. A 200-byte beacon with
        // an 80-byte request body and a 60-byte response body needs 440.
        const ULONG size = 100 + beacon + req + resp;
        r = alloc(port, size);
        if (r) {
            allocated = true;
            length = size;
            std::memset(r, 0, size);
            ULONG at = 96;
            // Each appended piece is described by an offset and a length in the fixed part, and a
            // missing piece leaves both at zero. With the sizes above the PHY id is at 96, the
            // beacon at 100, the request at 300 and the response at 380.
            put32(r + 64, at);
            put32(r + 68, 4);
            put32(r + at, vap && port->Adapter ? static_cast<ULONG>(MpPhyModeToPhyId(
                                                     port->Adapter, wlan_get_current_phymode(vap)))
                                               : 0);
            at += 4;
            // The offset moves on by the length left in copied, and stays put when the copy fails,
            // so the next piece follows without a gap.
            USHORT copied = static_cast<USHORT>(beacon);
            if (beacon && wlan_scan_entry_copy_beacon_data(entry, r + at, &copied) == 0) {
                put32(r + 36, at);
                put32(r + 40, copied);
                at += copied;
            }
            if (req) {
                put32(r + 20, at);
                put32(r + 24, req);
                std::memcpy(r + at, c->Request + FRAME_HEADER, req);
                at += req;
            }
            if (resp) {
                put32(r + 28, at);
                put32(r + 32, resp);
                std::memcpy(r + at, c->Response + FRAME_HEADER, resp);
                at += resp;
            }
        }
        *secured = entry->se_rsn || entry->se_wpa;
        rssi = wlan_scan_entry_rssi(entry);
        wlan_scan_entry_unlock(entry);
    }
    // Reached on failure, without an entry, or when the larger allocation failed; the record then
    // carries no frames. Clearing it wipes what the previous report left behind.
    if (!r) {
        r = c->CompletionBuffer;
        if (r)
            std::memset(r, 0, COMPLETION_BUFFER);
    }
    if (r) {
        // NDIS 6.30 and later get revision 2 with 96 bytes, earlier versions revision 1 with 88.
        // The buffer has at least 96 bytes either way.
        header(r, v2 ? 2 : 1, static_cast<USHORT>(v2 ? 96 : 88));
        std::memcpy(r + 4, bssid, 6);
        put32(r + 12, status);
        if (status == 0) {
            put32(r + 52, Port11GetAuthAlgorithm(port));
            put32(r + 56, Port11GetCipherAlgorithm(port));
            ULONG ciphers[8];
            const int n = vap ? wlan_get_ucast_ciphers(vap, ciphers, 8) : 0;
            // Only the first of up to eight unicast ciphers is reported; an empty list or a failed
            // query gives 0.
            put32(r + 60, n > 0 ? Port11MapCipherAlgorithm(ciphers[0], static_cast<ULONG>(wlan_get_rsn_param(vap, 1)))
                                : 0);
        }
        put32(r + 76, 2);
    }
    // The frame copies are detached under the lock, so a store_copy running right after the unlock
    // cannot free them a second time, and the next attempt starts with none. Their bodies are
    // already in the record if it had room for them.
    UCHAR *request = c->Request, *response = c->Response;
    c->Request = c->Response = nullptr;
    c->RequestLength = c->ResponseLength = 0;
    unlock(c);
    release(request);
    release(response);

    // Type 4 reports in a fixed order: connection or roaming start, association start and
    // completion, operating channel, then the matching completion, with link state and quality
    // last and only on success. Type 8 sends the association completion alone.
    if (wfd(port)) {
        if (roam)
            indicate_roaming_start(port);
        else
            indicate_connection_start(port);
        if (status == 0 && entry) {
            indicate_association_start(port, entry);
            if (r)
                indicate(port, STATUS_ASSOCIATION_COMPLETION, nullptr, r, length);
            Wfd11IndicateOperatingChannel(port);
        }
        indicate_status_record(port, roam ? STATUS_ROAMING_COMPLETION : STATUS_CONNECTION_COMPLETION, status);
        if (status == 0) {
            indicate_link_state(port);
            indicate_link_quality(port, bssid, rssi);
        }
    } else if (r) {
        indicate(port, STATUS_ASSOCIATION_COMPLETION, nullptr, r, length);
    }
    // The preallocated buffer belongs to the port and must survive this call; only a buffer made
    // here is released.
    if (allocated)
        release(r);
    if (entry)
        wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
}

// ---- Connection machine events -------------------------------------------------------------------
void P2pClientHandleStaSmEvent(wlan_connection_sm *, PVOID arg, const wlan_connection_sm_event *event)
{
    MP_PORT *port = port_of(arg);
    P2pClientPort *c = cp(port);
    ieee80211vap *vap = port->Vap;
    bool secured = false;
    // Types 0, 4 and 5 mark the port connected, with 4 reported as a roam. Types 1 and 2 end an
    // attempt or a connection, and other types do nothing.
    switch (event->type) {
    case 0:
    case 4:
    case 5: {
        wlan_mlme_connection_up(vap);
        UCHAR bssid[6] = {};
        wlan_vap_get_bssid(vap, bssid);
        wlan_node_authorize(vap, 1, bssid);
        ieee80211_scan_entry *drop = nullptr;
        lock(c);
        std::memcpy(c->Bssid, bssid, 6);
        // Event 5 with the entry already held changes no reference. Otherwise the new entry is
        // referenced before the old one is dropped, which also covers a reconnect to the same
        // entry, and the drop waits until the lock is released.
        if (!(event->type == 5 && c->BssEntry == event->entry)) {
            drop = c->BssEntry;
            c->BssEntry = event->entry;
            if (c->BssEntry)
                wlan_scan_entry_add_reference(c->BssEntry, __func__, __LINE__);
        }
        InterlockedExchange(&c->Connected, 1);
        // P2pClientIndicateAssociation releases the lock itself, so only the other branch unlocks.
        if (c->BssEntry)
            P2pClientIndicateAssociation(port, 0, event->type == 4, &secured);
        else
            unlock(c);
        if (drop)
            wlan_scan_entry_remove_reference(drop, __func__, __LINE__);
        break;
    }
    case 1:
    case 2:
        // Type 1 with data 0 or 1 is reported as an association that ended with status 1; the
        // other cases take the disconnect path.
        if (event->type == 1 && event->data <= 1) {
            lock(c);
            P2pClientIndicateAssociation(port, 1, false, &secured);
        } else {
            lock(c);
            ieee80211_scan_entry *drop = c->BssEntry;
            c->BssEntry = nullptr;
            UCHAR bssid[6];
            std::memcpy(bssid, c->Bssid, 6);
            std::memset(c->Bssid, 0, 6);
            // The old value is fetched in the same step that clears it, so a repeated disconnect
            // event sends no second disassociation.
            const bool was = InterlockedExchange(&c->Connected, 0) != 0;
            unlock(c);
            if (drop)
                wlan_scan_entry_remove_reference(drop, __func__, __LINE__);
            if (was)
                indicate_disassociation(port, bssid, event->type == 1 ? 7 : 2);
        }
        // Type 1 ends the attempt, so the scan scheduler that a secured connection had disabled is
        // enabled again.
        if (event->type == 1) {
            if (port->Ic)
                wlan_enable_scan_scheduler(port->Ic, c->Scan.RequestorId);
            port->PortState = MP_PORT_INIT_STATE;
        }
        break;
    default: break;
    }
    // The key handshake runs undisturbed by scans.
    if (secured && port->Ic) {
        // The secured flag is set only by a successful report whose entry carries RSN or WPA, so
        // an open network does not disturb scanning.
        wlan_scan_cancel(vap, c->Scan.RequestorId, SCAN_CANCEL_EVERY_VAP, 0);
        wlan_disable_scan_scheduler(port->Ic, c->Scan.RequestorId, 1000);
    }
}

// ---- Vap tables ----------------------------------------------------------------------------------
UCHAR *copy_frame(MP_PORT *port, wbuf *frame, USHORT *length)
{
    *length = 0;
    // A null frame, an empty one and a failed allocation all give null with length 0, so pointer
    // and length agree.
    if (!frame)
        return nullptr;
    const USHORT n = wbuf_get_pktlen(frame);
    UCHAR *copy = n ? alloc(port, n) : nullptr;
    if (copy) {
        std::memcpy(copy, wbuf_header(frame), n);
        *length = n;
    }
    return copy;
}

// Copies the frame before taking the lock, swaps pointer and length together under it, and frees
// the old copy afterwards. A failed copy still replaces the old frame, leaving null and 0.
void store_copy(MP_PORT *port, wbuf *frame, bool request)
{
    P2pClientPort *c = cp(port);
    USHORT n = 0;
    UCHAR *copy = copy_frame(port, frame, &n);
    lock(c);
    UCHAR *&slot = request ? c->Request : c->Response;
    UCHAR *old = slot;
    slot = copy;
    (request ? c->RequestLength : c->ResponseLength) = n;
    unlock(c);
    release(old);
}

void P2pClientSaveAssocRequest(PVOID arg, wbuf *frame) { store_copy(port_of(arg), frame, true); }
// Only a successful response is kept; its body goes into the next association completion.
void P2pClientSaveAssocResponse(PVOID arg, int status, USHORT, wbuf *frame)
{
    if (status == 0)
        store_copy(port_of(arg), frame, false);
}
// Serves deauthentication and disassociation alike. It only reports: the connected flag and the
// scan entry are left to the connection machine's events.
void P2pClientDisassocEvent(PVOID arg, const UCHAR mac[6], USHORT reason)
{
    indicate_disassociation(port_of(arg), mac, reason);
}
// Key indexes 0 to 3 count as default keys: index 2 is reported as flag 1 with index 2, while
// index 4 gives flag 0 with index 0.
void P2pIndicateMicFailure(PVOID arg, const UCHAR *hdr, ULONG keyIndex)
{
    MP_PORT *port = port_of(arg);
    UCHAR r[20] = {};
    header(r, 1, sizeof r);
    const bool defaultKey = keyIndex < 4;
    r[4] = defaultKey ? 1 : 0;
    put32(r + 8, defaultKey ? keyIndex : 0);
    // In an 802.11 header the second address, the transmitter's, starts at byte 10.
    if (hdr)
        std::memcpy(r + 12, hdr + 10, 6);
    P2pVstaIndicateStatus(port, STATUS_TKIPMIC_FAILURE, nullptr, r, sizeof r);
}

// Erases the handler's type so that different signatures fit one table. The compiler can no longer
// check them, so a handler's position in the table has to match the arguments passed for that
// event.
template <typename Fn> PVOID slot(Fn fn) { return reinterpret_cast<PVOID>(fn); }
template <typename Fn> ieee80211_misc_slot misc(Fn fn)
{
    return reinterpret_cast<ieee80211_misc_slot>(reinterpret_cast<void (*)()>(fn));
}

const ieee80211_mlme_event_handler_table &mlme_table()
{
    // Being static, the table keeps one address, so registering and unregistering name the same
    // object.
    static const ieee80211_mlme_event_handler_table t = {{
        nullptr, nullptr, nullptr,
        slot(P2pClientSaveAssocRequest),   // 3 association request about to be sent
        slot(P2pClientSaveAssocResponse),  // 4 association done
        slot(P2pClientSaveAssocResponse),  // 5 reassociation done
        nullptr, nullptr, nullptr,
        slot(P2pClientDisassocEvent), // 9 deauthentication received
        nullptr, nullptr,
        slot(P2pClientDisassocEvent), // 12 disassociation received
        nullptr, nullptr, nullptr,
    }};
    return t;
}

const ieee80211_vap_misc_event_handler_table &misc_table()
{
    static const ieee80211_vap_misc_event_handler_table t = {{
        nullptr, nullptr, nullptr, misc(P2pIndicateMicFailure), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr,
    }};
    return t;
}

// ---- Scans of the type-8 port ----------------------------------------------------------------------
void P2pClientScanDone(MP_PORT *port, ULONG reason)
{
    // Copies the request's flags, ids and handle and clears them in one locked step, then reports
    // outside the lock. Once Active is 0, P2pClientScanEventHandler takes no further events for
    // this scan.
    P2pClientPort *c = cp(port);
    NdisAcquireSpinLock(&c->Scan.Lock);
    if (!(c->Scan.Flags & P2P_SCAN_REQUESTED)) {
        NdisReleaseSpinLock(&c->Scan.Lock);
        return;
    }
    const ULONG flags = c->Scan.Flags;
    c->Scan.Flags &= ~0xFu;
    c->Scan.Active = 0;
    c->Scan.UmacScanId = 0;
    const ULONG handle = c->Scan.RequestHandle, osId = c->Scan.OsScanId;
    c->Scan.RequestHandle = c->Scan.OsScanId = 0;
    NdisReleaseSpinLock(&c->Scan.Lock);
    // A preempted scan has already ended its exclusive operation and set P2P_SCAN_EXCLUSIVE_ENDED;
    // ending it again here would unbalance the begin and end calls.
    if ((flags & P2P_SCAN_EXCLUSIVE) && !(flags & P2P_SCAN_EXCLUSIVE_ENDED))
        MpEndExclusiveOperation(port->Adapter);
    const ULONG status = reason == 2 && (port->Adapter->Flags & 0x40) ? 0xC001000C : 0;
    PVOID requestId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(handle));
    // A request with an OS scan id is answered by an 8-byte record of id and status, one without
    // by the 4-byte status alone.
    if (osId) {
        UCHAR b[8];
        put32(b, osId);
        put32(b + 4, status);
        P2pVstaIndicateStatus(port, 0x10010007, requestId, b, sizeof b);
    } else {
        UCHAR b[4];
        put32(b, status);
        P2pVstaIndicateStatus(port, STATUS_SCAN_CONFIRM, requestId, b, sizeof b);
    }
}

void P2pClientScanEventHandler(ieee80211vap *, PVOID event, PVOID arg)
{
    MP_PORT *port = port_of(arg);
    P2pClientPort *c = cp(port);
    const auto *e = static_cast<const ieee80211_scan_event *>(event);
    if (port->PortType != MP_PORT_TYPE_P2P_CLIENT || !e)
        return;
    NdisAcquireSpinLock(&c->Scan.Lock);
    // The vap can raise events for scans of other requestors, so the id has to match the scan this
    // port has active.
    const bool ours = c->Scan.Active && e->scan_id == c->Scan.UmacScanId;
    NdisReleaseSpinLock(&c->Scan.Lock);
    if (!ours)
        return;
    switch (e->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
        NdisAcquireSpinLock(&c->Scan.Lock);
        // A restart after preemption clears the ended mark and begins a new exclusive operation,
        // which P2pClientScanDone then has to end.
        c->Scan.Flags = (c->Scan.Flags | P2P_SCAN_EXCLUSIVE) & ~P2P_SCAN_EXCLUSIVE_ENDED;
        NdisReleaseSpinLock(&c->Scan.Lock);
        MpBeginExclusiveOperation(port->Adapter, 0);
        break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED: P2pClientScanDone(port, e->reason); break;
    case IEEE80211_SCAN_PREEMPTED:
        NdisAcquireSpinLock(&c->Scan.Lock);
        c->Scan.Flags |= P2P_SCAN_EXCLUSIVE_ENDED;
        NdisReleaseSpinLock(&c->Scan.Lock);
        MpEndExclusiveOperation(port->Adapter);
        break;
    default: break;
    }
}

// Every 50 ms for at most 5 s while a scan runs.
void cancel_scan_and_wait(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    if (!port->Vap)
        return;
    // At most 101 rounds, each reading the flag afresh and repeating the cancel. NdisMSleep needs
    // passive level, so no spin lock may be held by the caller, and a timeout returns just like a
    // finished scan.
    for (ULONG waited = 0; waited <= 5000; waited += 50) {
        NdisAcquireSpinLock(&c->Scan.Lock);
        const bool running = (c->Scan.Flags & P2P_SCAN_RUNNING) != 0;
        NdisReleaseSpinLock(&c->Scan.Lock);
        if (!running)
            return;
        if (wlan_scan_cancel(port->Vap, c->Scan.RequestorId, SCAN_CANCEL_VAP, 1) == SCAN_CANCEL_GAVE_UP)
            return;
        NdisMSleep(50000);
    }
}

// ---- Connection ----------------------------------------------------------------------------------
bool started_or_connected(P2pClientPort *c)
{
    // Also true for a machine that is started but not yet connected, so a stop covers attempts
    // still in progress.
    return c->Connected || (c->Sm && wlan_connection_sm_is_started(c->Sm));
}

// Waits only if the machine took the stop, for up to 20 times 100 ms. The result looks at the
// connected flag alone, so a machine still winding down without a link counts as success.
NDIS_STATUS stop_connection(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    if (c->Sm && started_or_connected(c) && wlan_connection_sm_stop(c->Sm, 0) == 0)
        for (int i = 0; i < 20 && started_or_connected(c); ++i)
            NdisMSleep(100000);
    return c->Connected ? STATUS_NDIS_DOT11_MEDIA_IN_USE : NDIS_STATUS_SUCCESS;
}

// Makes at most four tries with 200 ms between them, so it can block for 0.6 s and needs passive
// level. The last result is returned, busy included.
NDIS_STATUS start_machine(P2pClientPort *c)
{
    NDIS_STATUS s = static_cast<NDIS_STATUS>(wlan_connection_sm_start(c->Sm));
    for (int attempt = 1; attempt < 4 && s == SM_BUSY; ++attempt) {
        NdisMSleep(200000);
        s = static_cast<NDIS_STATUS>(wlan_connection_sm_start(c->Sm));
    }
    return s;
}

// Steps shared by both connects: a wanted network, and the old attempt gone.
NDIS_STATUS prepare_connect(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    if (!c->Sm || !port->Vap)
        return STATUS_UNSUCCESSFUL;
    ieee80211_ssid ssid[1] = {};
    const int ssids = wlan_get_desired_ssidlist(port->Vap, ssid, 1);
    const int bssids = wlan_aplist_get_desired_bssid_count(port->Vap);
    // One desired SSID or one desired BSSID is enough; with neither there is no network to join.
    if (ssids <= 0 && bssids <= 0)
        return STATUS_UNSUCCESSFUL;
    // Waits up to ten times 10 ms for the old link to go, then carries on either way.
    if (wlan_connection_sm_stop(c->Sm, 0) == 0)
        for (int i = 0; i < 10 && c->Connected; ++i)
            NdisMSleep(10000);
    return NDIS_STATUS_SUCCESS;
}

// The start runs in a work item because start_machine may sleep. The mark is cleared first, so an
// event that arrives during the start can queue the item again.
void WfdClientConnectWorkItem(PVOID context, NDIS_HANDLE)
{
    MP_PORT *port = port_of(context);
    P2pClientPort *c = cp(port);
    InterlockedExchange(&c->WorkQueued, 0);
    start_machine(c);
}

// The protocol client found the group owner: the connection machine takes over.
void WfdClientProtEventCallback(wlan_p2p_client *, ULONG kind, PVOID ctx, ULONG status)
{
    MP_PORT *port = port_of(ctx);
    P2pClientPort *c = cp(port);
    if (kind != 0 || status != 0 || !c->WorkItem)
        return;
    // Only the caller that moves the mark from 0 to 1 queues the item; an item still waiting must
    // not be queued twice.
    if (InterlockedCompareExchange(&c->WorkQueued, 1, 0) == 0)
        NdisQueueIoWorkItem(c->WorkItem, WfdClientConnectWorkItem, port);
}

// Cancels the protocol client's search and waits a bounded time for it.
void cancel_prot_client(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    if (!c->ProtClient)
        return;
    // Any result but pending means there is nothing to wait for.
    if (static_cast<ULONG>(wlan_p2p_prot_client_cancel(c->Client)) != P2P_CLIENT_PENDING)
        return;
    NdisMSleep(2000);
    // Polls up to 101 times at 4 ms, about 0.4 s after the first short sleep, then returns even if
    // the client is still busy.
    for (int i = 0; i < 101 && wlan_p2p_prot_client_is_busy(c->Client); ++i)
        NdisMSleep(4000);
}

// Needs the vap, so destroy_client calls it before the vap is deleted. The flags are cleared,
// which makes a second call do nothing.
void unregister_all(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    ieee80211vap *vap = port->Vap;
    if (!vap)
        return;
    if (c->ScanHandlerRegistered)
        wlan_scan_unregister_event_handler(vap, P2pClientScanEventHandler, port);
    c->ScanHandlerRegistered = 0;
    if (c->TablesRegistered) {
        wlan_vap_unregister_misc_event_handlers(vap, port, &misc_table());
        wlan_vap_unregister_mlme_event_handlers(vap, port, &mlme_table());
    }
    c->TablesRegistered = 0;
}

// Compares only while connected, so a zero or leftover BSSID cannot match an entry. The lock keeps
// the flag and the BSSID consistent with each other.
bool excluded_is_current(P2pClientPort *c, const UCHAR *list, ULONG count)
{
    lock(c);
    const bool connected = c->Connected != 0;
    bool hit = false;
    for (ULONG i = 0; connected && i < count; ++i)
        hit = hit || std::memcmp(list + 6 * i, c->Bssid, 6) == 0;
    unlock(c);
    return hit;
}
} // namespace

namespace {
NDIS_STATUS create_client(MP_PORT *port);
void destroy_client(MP_PORT *port);
} // namespace

// ---- Port operations -----------------------------------------------------------------------------
NDIS_STATUS P2pClient11AllocatePort(MP_ADAPTER *adapter, const ULONG[2], MP_PORT **port)
{
    *port = nullptr;
    auto *c = static_cast<P2pClientPort *>(qfw_os_mem_alloc_tracked(
        adapter->MiniportAdapterHandle, sizeof(P2pClientPort), CLIENT_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!c)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The cleanup paths depend on this: null pointers and zero flags tell them what was never
    // created.
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    c->Common.MiniportAdapterHandle = adapter->MiniportAdapterHandle;
    c->Common.Adapter = adapter;
    *port = &c->Common;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClient11InitPort(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    if (!port->Ic)
        return STATUS_INSUFFICIENT_RESOURCES;
    NdisAllocateSpinLock(&c->Lock);
    NdisAllocateSpinLock(&c->Scan.Lock);
    // Set as soon as both locks exist, so P2pClient11FreePort frees them even when the next
    // allocation fails.
    c->LocksReady = 1;
    c->CompletionBuffer = alloc(port, COMPLETION_BUFFER);
    return c->CompletionBuffer ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The client object's vap takes the lower MAC's interface that the port
// this one replaces gives back: it is made once that port is gone. A
// failure leaves the port without a client object, which every request
// that needs one refuses.
NDIS_STATUS P2pClient11CreateVap(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    // A repeated call with a client object in place succeeds and changes nothing.
    if (c->Client)
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS s = create_client(port);
    // create_client returns at its first failure and leaves its pieces standing; the port itself
    // stays allocated for P2pClient11FreePort.
    if (s != NDIS_STATUS_SUCCESS)
        destroy_client(port);
    return s;
}

namespace {
// Builds in order of need: client object and vap, scan requestor, protocol client, event handlers,
// then the connection machine. Progress is recorded on the way because destroy_client works from
// those pointers and flags.
NDIS_STATUS create_client(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    UCHAR mac[6];
    std::memcpy(mac, port->AssignedAddress, 6);
    static const UCHAR zero[6] = {};
    // An all-zero assigned address is passed on as null, not as an address.
    c->Client = wlan_p2p_client_create(port->Ic, std::memcmp(mac, zero, 6) ? mac : nullptr);
    if (!c->Client)
        return STATUS_INSUFFICIENT_RESOURCES;
    ieee80211vap *vap = c->Client->vap;
    // Set before the next step that can fail, since the cleanup reaches the vap through the port.
    port->Vap = vap;
    if (wlan_scan_get_requestor_id(vap, "P2P_CLIENT", &c->Scan.RequestorId) != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    c->RequestorHeld = 1;
    port->ScanRequestorId = c->Scan.RequestorId;
    if (wfd(port)) {
        // The work item exists before the protocol client gets its callback, which ignores events
        // while there is none.
        c->WorkItem = NdisAllocateIoWorkItem(port->MiniportAdapterHandle);
        if (!c->WorkItem || wlan_p2p_prot_client_create(c->Client, WfdClientProtEventCallback, port) != STATUS_SUCCESS)
            return STATUS_INSUFFICIENT_RESOURCES;
        c->ProtClient = 1;
    }
    wlan_set_debug_flags(vap, 0);
    // The vap event table carries the port's data both ways: without it the
    // client's received frames and its sends go nowhere.
    MpPortRegisterVapEvents(port);
    if (wlan_vap_register_mlme_event_handlers(vap, port, &mlme_table()) != 0 ||
        wlan_vap_register_misc_event_handlers(vap, port, &misc_table()) != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    c->TablesRegistered = 1;
    const int rc = wlan_scan_register_event_handler(vap, P2pClientScanEventHandler, port);
    if (rc != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    c->ScanHandlerRegistered = 1;
    c->Sm = wlan_connection_sm_create(port->Ic->ic_osdev, vap);
    if (!c->Sm)
        return STATUS_INSUFFICIENT_RESOURCES;
    wlan_connection_sm_register_event_handler(c->Sm, port, P2pClientHandleStaSmEvent);
    wlan_connection_sm_set_param(c->Sm, WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT, 12000);
    wlan_connection_sm_set_param(c->Sm, WLAN_CONNECTION_PARAM_BAD_AP_TIMEOUT, 50);
    wlan_set_param(vap, 22, 1);
    wlan_set_param(vap, 21, 1);
    if (wfd(port)) {
        wlan_set_param(vap, 67, 1);
        // An inactivity time of 0 leaves the vap's own setting alone.
        if (const UCHAR inact = port->Ic->ic_sta_ps_inact_time)
            wlan_sta_power_set_inactivity_time(vap, inact);
        wlan_p2p_prot_client_copy_scan_list(c->Client, c->Sm);
    } else if (wlan_p2p_client_set_event_callback(c->Client, port, P2pDeviceEventCallback) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    return NDIS_STATUS_SUCCESS;
}

// Undoes a complete or partial create_client and can run twice, because pointers are nulled and
// flags cleared on the way. The machine goes first, and the vap goes last because unregistering
// the handlers and giving back the requestor id need it.
void destroy_client(MP_PORT *port)
{
    P2pClientPort *c = cp(port);
    if (c->Sm)
        wlan_connection_sm_delete(c->Sm);
    c->Sm = nullptr;
    unregister_all(port);
    if (c->RequestorHeld && port->Vap)
        wlan_scan_clear_requestor_id(port->Vap, c->Scan.RequestorId);
    c->RequestorHeld = 0;
    if (c->WorkItem)
        NdisFreeIoWorkItem(c->WorkItem);
    c->WorkItem = nullptr;
    if (c->BssEntry)
        wlan_scan_entry_remove_reference(c->BssEntry, __func__, __LINE__);
    c->BssEntry = nullptr;
    if (c->Client) {
        // MLME work is cancelled and the device callback removed before the client object is
        // deleted, so that callback no longer names this port.
        wlan_mlme_cancel(port->Vap);
        wlan_p2p_client_set_event_callback(c->Client, nullptr, nullptr);
        // The client object owns the vap (and deletes its protocol client).
        // A vap that outlives the port must not name it.
        if (port->Vap)
            Port11DeleteVap(port, [](MP_PORT *p, ieee80211vap *) { wlan_p2p_client_delete(cp(p)->Client); });
        else
            wlan_p2p_client_delete(c->Client);
    }
    c->Client = nullptr;
    c->ProtClient = 0;
    port->Vap = nullptr;
}
} // namespace

void P2pClient11FreePort(MP_PORT *port)
{
    if (!port)
        return;
    P2pClientPort *c = cp(port);
    // The client side goes before the buffers and locks, since its event handlers use them.
    destroy_client(port);
    release(c->CompletionBuffer);
    release(c->Request);
    release(c->Response);
    if (c->LocksReady) {
        NdisFreeSpinLock(&c->Lock);
        NdisFreeSpinLock(&c->Scan.Lock);
    }
    qfw_os_mem_free_tracked(c);
}

// Ends a running scan first, then the connection. Both steps sleep for a bounded time, so this
// needs passive level, and their outcome is not passed on.
void P2pClient11HaltPort(MP_PORT *port)
{
    cancel_scan_and_wait(port);
    stop_connection(port);
}

void WfdClient11HaltPort(MP_PORT *port)
{
    // The search is cancelled first, because a group owner found later would make the protocol
    // callback queue a new connect.
    cancel_prot_client(port);
    P2pClient11HaltPort(port);
}

NDIS_STATUS P2pClient11StopConnection(MP_PORT *port, ULONG)
{
    if (wfd(port))
        cancel_prot_client(port);
    const NDIS_STATUS s = stop_connection(port);
    // Clears the extra elements that P2pClient11SetAssociationParams stored, so that the next
    // association does not carry them. This happens even if the link did not drop in time.
    if (port->Vap)
        wlan_mlme_set_optie(port->Vap, 3, nullptr, 0);
    return s;
}

NDIS_STATUS P2pClient11ResetPort(MP_PORT *port)
{
    cancel_scan_and_wait(port);
    stop_connection(port);
    return NDIS_STATUS_SUCCESS;
}

// Gives null for other port types and for a port whose client creation failed, so the callers
// below need just one check.
wlan_p2p_client *P2pClient11ClientObject(MP_PORT *port) { return is_client(port) ? cp(port)->Client : nullptr; }

NDIS_STATUS P2pClient11GetGroupInfo(MP_PORT *port, wlan_p2p_noa_report *report)
{
    wlan_p2p_client *c = P2pClient11ClientObject(port);
    if (!c)
        return NDIS_STATUS_NOT_SUPPORTED;
    // Here and in the two setters below, "not supported" means there is no client object, and
    // "invalid data" means the P2P layer returned an error.
    return wlan_p2p_client_get_noa(c, report) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS P2pClient11SetNoa(MP_PORT *port, ULONG count, const wlan_p2p_noa_item *items)
{
    wlan_p2p_client *c = P2pClient11ClientObject(port);
    if (!c)
        return NDIS_STATUS_NOT_SUPPORTED;
    return wlan_p2p_client_set_noa(c, count, items) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS P2pClient11SetParam(MP_PORT *port, ULONG type, ULONG value)
{
    wlan_p2p_client *c = P2pClient11ClientObject(port);
    if (!c)
        return NDIS_STATUS_NOT_SUPPORTED;
    return wlan_p2p_client_set_param(c, type, value) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
}

// Starts the machine at once, whereas Wfd11ConnectToGroupRequest first has the protocol client
// look for the group owner.
NDIS_STATUS P2pClient11Connect(MP_PORT *port)
{
    const NDIS_STATUS s = prepare_connect(port);
    return s != NDIS_STATUS_SUCCESS ? s : start_machine(cp(port));
}

NDIS_STATUS P2pClient11Disconnect(MP_PORT *port) { return stop_connection(port); }

NDIS_STATUS Wfd11ConnectToGroupRequest(MP_PORT *port)
{
    if (!wfd(port) || !cp(port)->ProtClient)
        return STATUS_UNSUCCESSFUL;
    const NDIS_STATUS s = prepare_connect(port);
    // The status tells only how the search request was taken. The link follows later, by way of
    // WfdClientProtEventCallback and its work item.
    return s != NDIS_STATUS_SUCCESS ? s : static_cast<NDIS_STATUS>(wlan_p2p_prot_client_connect(cp(port)->Client));
}

NDIS_STATUS Wfd11DisconnectFromGroupRequest(MP_PORT *port)
{
    if (!wfd(port))
        return STATUS_UNSUCCESSFUL;
    cancel_prot_client(port);
    return P2pClient11Disconnect(port);
}

NDIS_STATUS P2pClient11SetProtParam(MP_PORT *port, ULONG type, const UCHAR *data, ULONG length)
{
    // Only a type 4 port creates a protocol client, and one whose creation failed has none either.
    if (!wfd(port) || !cp(port)->ProtClient)
        return STATUS_UNSUCCESSFUL;
    return wlan_p2p_prot_client_set_param(cp(port)->Client, type, const_cast<UCHAR *>(data), length) == STATUS_SUCCESS
               ? NDIS_STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// ---- Answers -------------------------------------------------------------------------------------
ULONG P2pClient11ForcedPowerSave(MP_PORT *port) { return cp(port)->ForcedPowerSave; }

P2P_SCAN_STATE *P2pClient11ScanState(MP_PORT *port) { return is_client(port) ? &cp(port)->Scan : nullptr; }

namespace {
NDIS_STATUS P2pClient11SetPowerSave(MP_PORT *port, ULONG on)
{
    P2pClientPort *c = cp(port);
    if (port->Vap) {
        // Scans are cancelled before the power request. If that request fails, ForcedPowerSave
        // keeps its old value; without a vap the value is simply stored.
        wlan_scan_cancel(port->Vap, c->Scan.RequestorId, SCAN_CANCEL_EVERY_VAP, 1);
        if (wlan_sta_power_request(port->Vap, on) != 0)
            return STATUS_UNSUCCESSFUL;
    }
    c->ForcedPowerSave = on;
    return NDIS_STATUS_SUCCESS;
}

// Prefers the hardware's node statistic and falls back to the vap's link speed divided by 1000
// when that is 0, so 65,000,000 gives 65,000. A disconnected port reports 0.
ULONG link_speed(MP_PORT *port, bool tx)
{
    if (!cp(port)->Connected || !port->Vap)
        return 0;
    const ULONG stat = tx ? wyn_hw_get_bss_node_stat3(port->Vap) : wyn_hw_get_bss_node_stat2(port->Vap);
    if (stat)
        return stat;
    ULONGLONG rx = 0, txRate = 0;
    wlan_vap_get_link_speed(port->Vap, &rx, &txRate);
    return static_cast<ULONG>((tx ? txRate : rx) / 1000);
}

// Carries one enumeration through wlan_scan_table_iterate. Used plus Remaining stays equal to the
// buffer size, while Total also counts entries that did not fit.
struct bss_walk {
    MP_PORT *Port;
    UCHAR *Out;
    ULONG Remaining;
    ULONG Used;
    ULONGLONG Total;
    ULONG MaxAge;
    ULONGLONG SystemTime;
    NDIS_STATUS Status;
};

int bss_one(PVOID arg, ieee80211_scan_entry *se)
{
    auto *w = static_cast<bss_walk *>(arg);
    wlan_scan_entry_lock(se);
    const ULONG age = wlan_scan_entry_age(se);
    if (age <= w->MaxAge) {
        const USHORT ieLen = wlan_scan_entry_ie_len(se);
        const ULONG size = BSS_ENTRY_HEAD + ieLen;
        w->Total += size;
        // An entry that does not fit is counted and skipped, and a smaller one after it can still
        // be written. With 100 bytes left, 200 bytes of elements need 264 and are skipped, while
        // 30 need 94 and go in. The overflow status stays set.
        if (size > w->Remaining) {
            w->Status = NDIS_STATUS_BUFFER_OVERFLOW;
        } else {
            // Every entry is shown as a group owner's infrastructure
            // network, its RSSI as heard.
            MP_BSS_ENTRY v = MpBssEntryOfScanEntry(w->Port, se);
            const UCHAR rssi = wlan_scan_entry_rssi(se);
            v.BssType = 1;
            // The entry's RSSI counts up from the hardware's minimum: a value of 40 with a minimum
            // of -95 gives -55.
            v.Rssi = static_cast<LONG>(rssi) + wyn_hw_get_min_rssi(w->Port->HwDevice);
            v.LinkQuality = rssi;
            // The age is in milliseconds and system time in units of 100 ns, hence the factor: an
            // entry 3 ms old is dated 30,000 units back.
            v.HostTimestamp = w->SystemTime - ULONGLONG{age} * 10000;
            const ULONG written = MpWriteScanBssEntry(w->Out + w->Used, v, se, ieLen);
            w->Used += written;
            w->Remaining -= written;
        }
    }
    wlan_scan_entry_unlock(se);
    return 0;
}
} // namespace

NDIS_STATUS P2pClient11EnterForcedPowerSave(MP_PORT *port) { return P2pClient11SetPowerSave(port, 1); }
NDIS_STATUS P2pClient11LeaveForcedPowerSave(MP_PORT *port) { return P2pClient11SetPowerSave(port, 0); }
ULONG P2pClient11GetTxLinkSpeed(MP_PORT *port) { return link_speed(port, true); }
ULONG P2pClient11GetRxLinkSpeed(MP_PORT *port) { return link_speed(port, false); }

NDIS_STATUS P2pClient11SetPowerMgmtRequest(MP_PORT *port, ULONG level)
{
    // The four accepted levels become sleep modes 0 to 3, so 16 gives mode 2. Without a vap a
    // valid level succeeds but is not kept.
    if (level != 0 && level != 8 && level != 16 && level != 24)
        return NDIS_STATUS_INVALID_DATA;
    if (port->Vap)
        wlan_sta_power_set_sleep_mode(port->Vap, level / 8);
    return NDIS_STATUS_SUCCESS;
}

// list: a DOT11 list whose head and entries the dispatcher checked against
// its length.
NDIS_STATUS P2pClient11SetExcludedMACAddressList(MP_PORT *port, const UCHAR *list, ULONG *bytesRead)
{
    if (!is_client(port) || !port->Vap)
        return STATUS_INVALID_PARAMETER;
    const ULONG count = get32(list + 4);
    if (count > EXCLUDED_MAX)
        return NDIS_STATUS_INVALID_LENGTH;
    static const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const UCHAR *entries = list + LIST_HEAD;
    // Cleared first so that an earlier broadcast entry does not outlive its list; only a list of
    // exactly one broadcast address sets it again below.
    wlan_aplist_set_ignore_all_macaddress(port->Vap, 0);
    wlan_aplist_set_exc_macaddress_list(port->Vap, count, entries);
    if (count == 1 && std::memcmp(entries, broadcast, 6) == 0)
        wlan_aplist_set_ignore_all_macaddress(port->Vap, 1);
    *bytesRead = LIST_HEAD + 6 * count;
    // Excluding the network now in use ends the connection, after the new list is in force.
    // stop_connection may sleep for up to two seconds.
    if (excluded_is_current(cp(port), entries, count))
        stop_connection(port);
    return NDIS_STATUS_SUCCESS;
}

// buffer: where the addresses go (the list's byte 12), length bytes.
NDIS_STATUS P2pClient11QueryExcludedMACAddressList(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *entries,
                                                   ULONG *total)
{
    *entries = *total = 0;
    if (!is_client(port) || !port->Vap)
        return STATUS_INVALID_PARAMETER;
    UCHAR list[IEEE80211_EXC_MACADDRESS_MAX][6];
    const int n = wlan_aplist_get_exc_macaddress_list(port->Vap, list);
    const ULONG count = n > 0 ? static_cast<ULONG>(n) : 0;
    *total = count;
    // The total is already set here, so a caller whose buffer is too small learns the need: three
    // addresses take 18 bytes. An empty list succeeds with any length.
    if (length < 6 * count)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    std::memcpy(buffer, list, 6 * count);
    *entries = count;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClient11SetAssociationParams(MP_PORT *port, const UCHAR *params, ULONG length)
{
    if (!port->Vap || !params || length < 20)
        return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG offset = get32(params + 12), size = get32(params + 16);
    // Adding in 64 bits keeps a huge offset from wrapping past the length check. With length 60
    // and offset 20, up to 40 bytes pass. The second limit keeps the 16-bit cast below exact.
    if (ULONGLONG{offset} + size > length || size > 0xFFFF)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Size 0 passes null, the same call that P2pClient11StopConnection uses to clear the elements.
    return wlan_mlme_set_optie(port->Vap, 3, size ? params + offset : nullptr, static_cast<USHORT>(size)) ==
                   STATUS_SUCCESS
               ? NDIS_STATUS_SUCCESS
               : STATUS_INSUFFICIENT_RESOURCES;
}

NDIS_STATUS P2pClient11EnumerateAssociationInfo(MP_PORT *port, UCHAR *list, ULONG length)
{
    P2pClientPort *c = cp(port);
    if (!list || length < 16)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    lock(c);
    // Referenced under the port lock and read after it, so a disconnect in between cannot take the
    // entry away.
    ieee80211_scan_entry *entry = c->Connected ? c->BssEntry : nullptr;
    if (entry)
        wlan_scan_entry_add_reference(entry, __func__, __LINE__);
    UCHAR bssid[6];
    std::memcpy(bssid, c->Bssid, 6);
    unlock(c);
    // Byte 4 holds the number of entries written and byte 8 the number that exist. A disconnected
    // port leaves both at 0 and succeeds.
    put32(list + 4, 0);
    put32(list + 8, 0);
    if (!entry)
        return NDIS_STATUS_SUCCESS;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    // The subtraction cannot wrap, as length is at least 16 here. A full answer needs 16 + 328 =
    // 344 bytes; anything shorter gets the head with 0 written, 1 existing and an overflow status.
    if (length - 16 < ASSOC_INFO_EX) {
        put32(list + 8, 1);
        s = NDIS_STATUS_BUFFER_OVERFLOW;
    } else {
        UCHAR *e = list + 16;
        std::memset(e, 0, ASSOC_INFO_EX);
        wlan_scan_entry_lock(entry);
        std::memcpy(e, wlan_scan_entry_macaddr(entry), 6);
        std::memcpy(e + 6, bssid, 6);
        put16(e + 12, wlan_scan_entry_capinfo(entry));
        put16(e + 14, wlan_scan_entry_beacon_interval(entry));
        put32(e + 276, ieee80211_scan_entry_assoc_state(entry));
        put64(e + 288, ieee80211_scan_entry_assoc_time(entry));
        wlan_scan_entry_unlock(entry);
        put32(list + 4, 1);
        put32(list + 8, 1);
    }
    wlan_scan_entry_remove_reference(entry, __func__, __LINE__);
    return s;
}

NDIS_STATUS P2pClient11EnumerateBSSList(MP_PORT *port, PVOID entries, ULONG length, ULONG *bytesUsed,
                                        ULONG *bytesTotal)
{
    *bytesUsed = *bytesTotal = 0;
    if (entries && length)
        std::memset(entries, 0, length);
    if (!port->Vap)
        return NDIS_STATUS_SUCCESS;
    bss_walk w{};
    w.Port = port;
    w.Out = static_cast<UCHAR *>(entries);
    // With a null buffer nothing counts as room, so the walk writes no entry and only adds up the
    // size needed.
    w.Remaining = entries ? length : 0;
    const ULONGLONG lastFull = wlan_get_last_full_scan_time(port->Vap);
    // The limit grows with the time since the last full scan, so entries found in it do not expire
    // merely because no scan has followed: 20 s after one, it is 95,000 ms. A sum beyond 32 bits
    // is clamped below.
    const ULONGLONG age = lastFull ? OS_GET_UPTIME_MS() - lastFull + BSS_MAX_AGE_MS : BSS_MAX_AGE_MS;
    w.MaxAge = age > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(age);
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    w.SystemTime = static_cast<ULONGLONG>(now.QuadPart);
    w.Status = NDIS_STATUS_SUCCESS;
    wlan_scan_table_iterate(port->Vap, bss_one, &w);
    *bytesUsed = w.Used;
    *bytesTotal = w.Total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(w.Total);
    return w.Status;
}

// ---- For tests -------------------------------------------------------------------------------------
void P2pClient11ConnectionEvent(MP_PORT *port, const wlan_connection_sm_event *event)
{
    // Feeds the event through the handler the machine itself calls, so state and indications
    // change just as for a real event.
    P2pClientHandleStaSmEvent(cp(port)->Sm, port, event);
}
BOOLEAN P2pClient11IsConnected(MP_PORT *port) { return cp(port)->Connected ? TRUE : FALSE; }
wlan_connection_sm *P2pClient11Machine(MP_PORT *port) { return is_client(port) ? cp(port)->Sm : nullptr; }
