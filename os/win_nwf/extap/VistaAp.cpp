// The VistaAp glue: a soft AP that shows itself to an operating system
// without extensible-AP support as a station connected to a network. It
// answers the station requests itself, rewrites frames both ways so that
// the station view holds, and hands 802.1X frames to a user-mode component
// as vendor indications.
#include <cstring>
#include "htc/qfw/winvista/nbuf/qfw_nbuf.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extap/VistaAp_records.h"
#include "os/win_nwf/include/unaligned.h"
#include "umac/ieee80211_output.h"
#include "umac/ieee80211_vap.h"

// Answers an operating system's station requests with made-up results while an access point runs
// beneath. VistaApAttach builds the context and hangs it on the port; VistaApOidRequest sends each
// request to query, set or method, where NDIS_STATUS_INVALID_OID means that it must be passed on.
// A start-AP request opens the SSID and scan answers, and a connect request reports a connection
// to an invented peer address. The receive and send hooks swap that address into and out of data
// frames. EAPOL frames for the AP go up as vendor indications, and frames from user mode come back
// through a private OID.
struct VistaApContext {
    // The flags are read on the send and receive threads and written on the
    // OID thread: interlocked words.
    volatile LONG Enabled;
    // Set by connect_sequence and cleared by disconnect_sequence; association queries and
    // VistaApIsActive depend on it.
    volatile LONG Connected;
    // Set when a start-AP request passes through and cleared by the next reset that is passed on.
    // SSID lists, scans and EAPOL sends are handled only while it is set.
    volatile LONG ApRequestSeen;
    // While set, a reset request is answered with success and goes no further, so it cannot
    // disturb the AP. A start-AP request sets it and a disconnect clears it.
    volatile LONG KeepReset;
    // System uptime in milliseconds at the moment of the reported connection, not a wall-clock
    // time.
    ULONGLONG AssociationTime;
    ULONG AuthAlgorithm;
    ULONG UnicastCipher;
    ULONG MulticastCipher;
    // A 4-byte length followed by 32 bytes of name, laid out as in the request so that it can be
    // copied whole.
    UCHAR DesiredSsid[36];
    // The address of the access point the operating system believes it is connected to, derived
    // from VapMac in VistaApAttach.
    UCHAR ShownPeer[6];
    UCHAR VapMac[6];
    // Indications that fit take this buffer one at a time.
    KSPIN_LOCK BufferLock;
    // Shared by the vendor indications of this port, so BufferLock must be held from the first
    // write until the indication returns.
    UCHAR Buffer[256];
};

namespace {
constexpr ULONG VAP_TAG = POOL_TAG("WynM");
constexpr NDIS_STATUS STATUS_DOT11_CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS STATUS_DOT11_CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS STATUS_DOT11_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS STATUS_DOT11_ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS STATUS_DOT11_LINK_QUALITY = 0x4003000C;
constexpr ULONG EAPOL_CODE = 0x10000001;
constexpr USHORT ETHERTYPE_EAPOL = 0x888E;
constexpr ULONG SSID_LIST_SIZE = 48;
constexpr ULONG SCAN_REQUEST_MIN = 60;
constexpr ULONG ASSOC_INFO_SIZE = VISTA_AP_ASSOC_INFO_SIZE;
constexpr ULONG EAPOL_SEND_HEAD = 12;
constexpr ULONG OID_PRIVATE_SEND_EAPOL = 0xFFA30009;
constexpr UINT NDIS_VERSION_VISTA_AP = 0x60002;
const UCHAR OUI[3] = {0x02, 0x5A, 0x11};

using namespace mp_unaligned;
// Fills the 4-byte NDIS object header that starts each record: type, revision, size. The rest of
// the record is left to the caller.
void header(UCHAR *p, USHORT size, UCHAR revision = 1)
{
    p[0] = 0x80;
    p[1] = revision;
    put16(p + 2, size);
}
// Comparing with 0 and exchanging for 0 never changes the word, so this is purely an interlocked
// read.
bool flag(volatile LONG *w) { return InterlockedCompareExchange(w, 0, 0) != 0; }
void set_flag(volatile LONG *w, bool on) { InterlockedExchange(w, on ? 1 : 0); }

// The glue's context is the common header's glue word: every port has it.
VistaApContext *ctx_of(MP_PORT *port) { return static_cast<VistaApContext *>(port->ApGlue); }

ULONGLONG uptime_ms()
{
    LARGE_INTEGER t;
    NdisGetSystemUpTimeEx(&t);
    return static_cast<ULONGLONG>(t.QuadPart);
}

// Sends a status as it stands, without the vendor wrapping. Callers pass stack buffers, so the
// buffer is valid only until this call returns.
void indicate_direct(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length)
{
    NDIS_STATUS_INDICATION ind;
    std::memset(&ind, 0, sizeof ind);
    ind.Header.Type = 0x98;
    ind.Header.Revision = 1;
    ind.Header.Size = MP_STATUS_INDICATION_SIZE;
    ind.SourceHandle = port->MiniportAdapterHandle;
    ind.PortNumber = port->PortNumber;
    ind.StatusCode = status;
    ind.RequestId = requestId;
    ind.StatusBuffer = buffer;
    ind.StatusBufferSize = length;
    Port11IndicateStatusEx(port, &ind);
}

// The vendor record (type 0x01): code and payload, four zero bytes behind.
NDIS_STATUS indicate_vendor(MP_PORT *port, ULONG code, PVOID requestId, const void *payload, ULONG length)
{
    VistaApContext *c = ctx_of(port);
    // Without the length test a huge length would wrap to a small total, pick the fixed buffer and
    // overrun it in the copy.
    if (!c || length > 0xFFFFFFFFu - MP_VENDOR_RECORD_OVERHEAD)
        return STATUS_INVALID_PARAMETER;
    const ULONG total = length + MP_VENDOR_RECORD_OVERHEAD;
    UCHAR *rec = nullptr;
    KIRQL old = 0;
    const bool small = total <= sizeof c->Buffer;
    if (small) {
        // The lock is held across the indication because the record lies in the shared buffer, so
        // the receiver of a small record runs at dispatch level. A larger record gets its own
        // allocation and needs no lock.
        KeAcquireSpinLock(&c->BufferLock, &old);
        rec = c->Buffer;
    } else {
        rec = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, total, VAP_TAG,
                                                             NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!rec)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Counts what follows this word up to the end of the payload, but not the four closing zero
    // bytes. A 10-byte payload gives 22 here and 10 at offset 12, and the zeros start at offset
    // 26.
    put32(rec, length + 12);
    std::memcpy(rec + 4, OUI, 3);
    rec[7] = 0x01;
    put32(rec + 8, code);
    put32(rec + 12, length);
    if (length)
        std::memcpy(rec + 16, payload, length);
    put32(rec + 16 + length, 0);
    indicate_direct(port, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, requestId, rec, total);
    if (small)
        KeReleaseSpinLock(&c->BufferLock, old);
    else
        qfw_os_mem_free_tracked(rec);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS queue_internal(MP_PORT *port, NDIS_REQUEST_TYPE type, NDIS_OID oid, const void *input, ULONG inLength,
                           ULONG outLength)
{
    return MpQueuePortOidRequest(port, type, oid, input, inLength, outLength);
}

// No association takes place: the whole exchange is played out as indications, in the order a real
// connection would produce them. The SSID comes from an earlier set_ssid_list and is all zero if
// there was none.
NDIS_STATUS connect_sequence(MP_PORT *port)
{
    VistaApContext *c = ctx_of(port);
    UCHAR start[52] = {};
    header(start, sizeof start);
    put32(start + 4, 1);
    indicate_direct(port, STATUS_DOT11_CONNECTION_START, nullptr, start, sizeof start);

    UCHAR assoc[56] = {};
    header(assoc, sizeof assoc);
    std::memcpy(assoc + 4, c->ShownPeer, 6);
    // The address ends at byte 10, and two zero bytes keep the SSID's length word aligned at 12.
    std::memcpy(assoc + 12, c->DesiredSsid, 36);
    indicate_direct(port, STATUS_DOT11_ASSOCIATION_START, nullptr, assoc, sizeof assoc);
    const NDIS_STATUS assocStatus = NDIS_STATUS_SUCCESS;

    UCHAR comp[VISTA_AP_ASSOC_COMPLETION_SIZE];
    VistaApFillAssociationCompletion(comp, c->ShownPeer, assocStatus == NDIS_STATUS_SUCCESS ? 0 : 1, c->AuthAlgorithm,
                                     c->UnicastCipher, c->MulticastCipher);
    indicate_direct(port, STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, comp, sizeof comp);
    if (assocStatus == NDIS_STATUS_SUCCESS) {
        Port11IndicateLinkState(port, 54000000, 0, 54000000, 0);
        // Set before the connection completion goes out, so an association query made in answer to
        // it is not refused.
        set_flag(&c->Connected, true);
        c->AssociationTime = uptime_ms();
    }
    UCHAR done[8] = {};
    header(done, sizeof done);
    put32(done + 4, assocStatus == NDIS_STATUS_SUCCESS ? 0 : 1);
    indicate_direct(port, STATUS_DOT11_CONNECTION_COMPLETION, nullptr, done, sizeof done);
    // Twelve bytes of fixed part, holding the entry count and the offset of the first entry, then
    // one 7-byte entry: six of address and one of quality. The header gives only the fixed 12 as
    // its size.
    UCHAR quality[19] = {};
    header(quality, 12);
    put32(quality + 4, 1);
    put32(quality + 8, 12);
    std::memcpy(quality + 12, c->ShownPeer, 6);
    // A constant, not a measurement.
    quality[18] = 80;
    indicate_direct(port, STATUS_DOT11_LINK_QUALITY, nullptr, quality, sizeof quality);
    return assocStatus;
}

// A full reset of the vap's address, MIB back to its defaults, on the internal queue.
NDIS_STATUS VistaApQueueReset(MP_PORT *port)
{
    UCHAR reset[12] = {};
    put32(reset, 3);
    std::memcpy(reset + 4, ctx_of(port)->VapMac, 6);
    reset[10] = 1;
    return queue_internal(port, NdisRequestMethod, OID_DOT11_RESET_REQUEST, reset, sizeof reset, 8);
}

// Both requests are queued and the disassociation is indicated even if the first one fails; the
// first error is what the caller gets.
NDIS_STATUS disconnect_sequence(MP_PORT *port)
{
    VistaApContext *c = ctx_of(port);
    set_flag(&c->Connected, false);
    // Cleared before the reset is queued, since method() answers a reset with plain success while
    // this flag is set.
    set_flag(&c->KeepReset, false);
    NDIS_STATUS s = VistaApQueueReset(port);
    ULONG mode[2] = {0, DOT11_OPERATION_MODE_EXTENSIBLE_STATION};
    NDIS_STATUS s2 = queue_internal(port, NdisRequestSetInformation, OID_DOT11_CURRENT_OPERATION_MODE, mode,
                                    sizeof mode, 0);
    UCHAR rec[AP_DISASSOC_SIZE] = {};
    header(rec, AP_DISASSOC_SIZE);
    std::memcpy(rec + 4, c->ShownPeer, 6);
    put32(rec + 12, 7);
    indicate_direct(port, NDIS_STATUS_DOT11_DISASSOCIATION, nullptr, rec, sizeof rec);
    return s != NDIS_STATUS_SUCCESS ? s : s2;
}

// Reports a list without entries, so no network turns up in the station view. A missing buffer is
// treated like one that is too short.
NDIS_STATUS empty_bss_list(UCHAR *b, ULONG length, UINT *written, UINT *needed)
{
    if (!b || length < 12) {
        *needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    header(b, 16);
    put32(b + 4, 0);
    put32(b + 8, 0);
    *written = 12;
    return NDIS_STATUS_SUCCESS;
}

// Keeps the name for connect_sequence and does not hand it to the vap. The 48 bytes are a 4-byte
// header, two words, and one entry of 4 + 32 bytes.
NDIS_STATUS set_ssid_list(VistaApContext *c, const UCHAR *b, ULONG length, UINT *read, UINT *needed)
{
    if (!b || length < SSID_LIST_SIZE) {
        *needed = SSID_LIST_SIZE;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (b[0] != 0x80 || b[1] < 1 || get16(b + 2) < SSID_LIST_SIZE)
        return NDIS_STATUS_INVALID_DATA;
    const ULONG entries = get32(b + 4);
    if (entries != 1)
        return NDIS_STATUS_INVALID_LENGTH;
    // The length word is later indicated together with the name, so one beyond the 32 bytes of
    // storage is refused here.
    if (get32(b + 12) > 32)
        return NDIS_STATUS_INVALID_DATA;
    std::memcpy(c->DesiredSsid, b + 12, 36);
    *read = SSID_LIST_SIZE;
    return NDIS_STATUS_SUCCESS;
}

// The EAPOL frame the user-mode component built: its length is checked
// against the request before a byte is copied.
NDIS_STATUS VistaApSendEapolFrame(MP_PORT *port, const UCHAR *b, ULONG length, UINT *read)
{
    VistaApContext *c = ctx_of(port);
    // The private OID reaches this point without a check of its own in set(), so the flags are
    // tested here.
    if (!c || !flag(&c->Enabled) || !flag(&c->ApRequestSeen))
        return STATUS_UNSUCCESSFUL;
    // The record must give 16 as its own size, although the frame already starts at byte 12.
    if (!b || length < EAPOL_SEND_HEAD || b[0] != 0x80 || b[1] != 1 || get16(b + 2) != 16)
        return NDIS_STATUS_INVALID_DATA;
    const ULONG frameLength = get32(b + 4);
    // Subtracting from length cannot wrap, because at least 12 bytes were checked above; a request
    // of 112 bytes allows a frame of up to 100. The last limit keeps the allocation, 64 bytes
    // larger than the frame, within 0xFFFF.
    if (frameLength == 0 || frameLength > length - EAPOL_SEND_HEAD || frameLength > 0xFFFF - 64)
        return NDIS_STATUS_INVALID_DATA;
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    wbuf *w = wbuf_alloc(port->Adapter, port->Ic ? port->Ic->ic_osdev : nullptr, WBUF_COALESCE, frameLength + 64);
    if (!w)
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR *at = qfw_nbuf_put_tail(w, frameLength);
    if (!at) {
        // Not yet given to the send path, so it is still ours to free.
        wbuf_free(w);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(at, b + EAPOL_SEND_HEAD, frameLength);
    wbuf_mark_eapol(w);
    wbuf_set_exempt_class(w, 2);
    *read = EAPOL_SEND_HEAD + frameLength;
    return ieee80211_vap_send(port->Vap, w) == 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS query(MP_PORT *port, NDIS_OID_REQUEST *r, BOOLEAN own)
{
    VistaApContext *c = ctx_of(port);
    auto &q = r->DATA.QUERY_INFORMATION;
    auto *b = static_cast<UCHAR *>(q.InformationBuffer);
    // A null buffer counts as length 0, so the size checks below cover it too.
    const ULONG length = b ? q.InformationBufferLength : 0;
    switch (q.Oid) {
    case OID_DOT11_ENUM_BSS_LIST:
        // A request marked own is passed on to the driver; others get the empty list.
        return own ? NDIS_STATUS_INVALID_OID : empty_bss_list(b, length, &q.BytesWritten, &q.BytesNeeded);
    case OID_DOT11_DESIRED_BSS_TYPE:
        if (length < 4) {
            q.BytesNeeded = 4;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        put32(b, 1);
        q.BytesWritten = 4;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_ENUM_ASSOCIATION_INFO:
        if (!flag(&c->Enabled))
            return NDIS_STATUS_INVALID_OID;
        // Checked before the connection, so a caller asking for the size learns it even while
        // disconnected.
        if (length < ASSOC_INFO_SIZE) {
            q.BytesNeeded = ASSOC_INFO_SIZE;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        if (!flag(&c->Connected))
            return STATUS_INVALID_DEVICE_STATE;
        VistaApFillAssociationInfo(b, c->ShownPeer, c->AssociationTime);
        q.BytesWritten = ASSOC_INFO_SIZE;
        return NDIS_STATUS_SUCCESS;
    default: return NDIS_STATUS_INVALID_OID;
    }
}

NDIS_STATUS set(MP_PORT *port, NDIS_OID_REQUEST *r, BOOLEAN own)
{
    VistaApContext *c = ctx_of(port);
    auto &s = r->DATA.SET_INFORMATION;
    const auto *b = static_cast<const UCHAR *>(s.InformationBuffer);
    const ULONG length = b ? s.InformationBufferLength : 0;
    switch (s.Oid) {
    case OID_DOT11_CONNECT_REQUEST: return flag(&c->Enabled) ? connect_sequence(port) : NDIS_STATUS_INVALID_OID;
    case OID_DOT11_DISCONNECT_REQUEST: return flag(&c->Enabled) ? disconnect_sequence(port) : NDIS_STATUS_INVALID_OID;
    case OID_DOT11_DESIRED_SSID_LIST:
        if (!flag(&c->ApRequestSeen))
            return NDIS_STATUS_INVALID_OID;
        return set_ssid_list(c, b, length, &s.BytesRead, &s.BytesNeeded);
    // No scan is made. The confirmation goes out under the request's own id before this call
    // returns, and the empty BSS list then stands as its result.
    case OID_DOT11_SCAN_REQUEST: {
        if (!flag(&c->ApRequestSeen))
            return NDIS_STATUS_INVALID_OID;
        // With the radio off the request fails and no confirmation is sent.
        if (port->Adapter->Flags & MP_ADAPTER_RADIO_OFF)
            return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
        if (length < SCAN_REQUEST_MIN)
            return NDIS_STATUS_INVALID_LENGTH;
        s.BytesRead = SCAN_REQUEST_MIN;
        ULONG word = 0;
        indicate_direct(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, r->RequestId, &word, sizeof word);
        return NDIS_STATUS_SUCCESS;
    }
    // Only noted here; NDIS_STATUS_INVALID_OID lets the request go on, and that is where the AP is
    // started.
    case OID_DOT11_START_AP_REQUEST:
        set_flag(&c->ApRequestSeen, true);
        set_flag(&c->KeepReset, true);
        return NDIS_STATUS_INVALID_OID;
    case OID_DOT11_CURRENT_OPERATION_MODE: return NDIS_STATUS_INVALID_OID;
    case OID_PRIVATE_SEND_EAPOL: return VistaApSendEapolFrame(port, b, length, &s.BytesRead);
    case OID_GEN_CURRENT_PACKET_FILTER:
    case OID_802_3_MULTICAST_LIST:
    case OID_DOT11_POWER_MGMT_REQUEST:
    case OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST:
    case OID_DOT11_DESIRED_BSS_TYPE:
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
    case OID_DOT11_CIPHER_DEFAULT_KEY:
    case OID_DOT11_CURRENT_PHY_ID:
    // Station settings have no meaning for the AP, so they are accepted and dropped. Requests
    // marked own go on and take effect there.
    case OID_DOT11_MEDIA_STREAMING_ENABLED: return own ? NDIS_STATUS_INVALID_OID : NDIS_STATUS_SUCCESS;
    default: return NDIS_STATUS_INVALID_OID;
    }
}

NDIS_STATUS method(MP_PORT *port, NDIS_OID_REQUEST *r, BOOLEAN own)
{
    VistaApContext *c = ctx_of(port);
    auto &m = r->DATA.METHOD_INFORMATION;
    switch (m.Oid) {
    case OID_DOT11_RESET_REQUEST:
        // After a start-AP request a reset stops here. Once a disconnect has cleared the flag, the
        // next one goes on and also ends the AP session by clearing ApRequestSeen.
        if (flag(&c->KeepReset))
            return NDIS_STATUS_SUCCESS;
        set_flag(&c->ApRequestSeen, false);
        return NDIS_STATUS_INVALID_OID;
    case OID_DOT11_ENUM_BSS_LIST:
        return own ? NDIS_STATUS_INVALID_OID
                   : empty_bss_list(static_cast<UCHAR *>(m.InformationBuffer), m.OutputBufferLength,
                                    &m.BytesWritten, &m.BytesNeeded);
    default: return NDIS_STATUS_INVALID_OID;
    }
}
} // namespace

NDIS_STATUS VistaApAttach(MP_PORT *port)
{
    MP_AP_PORT *ap = ApPortOf(port);
    // A second attach keeps the existing context and its state.
    if (ap->VistaAp)
        return NDIS_STATUS_SUCCESS;
    // The major version is in the high word and the minor in the low one, so from 0x60002 upward
    // the glue is refused unless the adapter's SoftApSwitch is set.
    if (NdisGetVersion() >= NDIS_VERSION_VISTA_AP && !(port->Adapter && port->Adapter->SoftApSwitch))
        return STATUS_INSUFFICIENT_RESOURCES;
    auto *c = static_cast<VistaApContext *>(qfw_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, sizeof(VistaApContext), VAP_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!c)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    KeInitializeSpinLock(&c->BufferLock);
    c->AuthAlgorithm = 1;
    // A port whose vap does not exist yet uses the address assigned to it.
    if (port->Vap)
        std::memcpy(c->VapMac, wlan_vap_get_macaddr(port->Vap), 6);
    else
        std::memcpy(c->VapMac, port->AssignedAddress, 6);
    std::memcpy(c->ShownPeer, c->VapMac, 6);
    // Sets bits 1 to 3 of the first byte: 0x00 becomes 0x0E and 0x10 becomes 0x1E. Bit 0, the
    // group bit, is left alone, so the result stays an individual address.
    c->ShownPeer[0] |= 0x0E;
    set_flag(&c->Enabled, true);
    // Published last, when each field already has its starting value, because the hooks and OID
    // handlers take a non-null glue word as ready for use.
    ap->VistaAp = c;
    port->ApGlue = c;
    return NDIS_STATUS_SUCCESS;
}

void VistaApDetach(MP_PORT *port)
{
    MP_AP_PORT *ap = ApPortOf(port);
    if (ap->VistaAp)
        qfw_os_mem_free_tracked(ap->VistaAp);
    ap->VistaAp = nullptr;
    port->ApGlue = nullptr;
}

BOOLEAN VistaApIsActive(MP_PORT *port)
{
    if (port->PortType != MP_PORT_TYPE_EXTAP)
        return FALSE;
    VistaApContext *c = ctx_of(port);
    return c && flag(&c->Enabled) && flag(&c->Connected) ? TRUE : FALSE;
}

// Errors stop here just as success does: a short buffer, for instance, is answered with the glue's
// own status. Only NDIS_STATUS_INVALID_OID, or a port without a context, leaves passOn TRUE.
NDIS_STATUS VistaApOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request, BOOLEAN inContext, BOOLEAN *passOn)
{
    *passOn = TRUE;
    if (!ctx_of(port))
        return NDIS_STATUS_INVALID_OID;
    NDIS_STATUS s;
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: s = query(port, request, inContext); break;
    case NdisRequestSetInformation: s = set(port, request, inContext); break;
    case NdisRequestMethod: s = method(port, request, inContext); break;
    default: s = STATUS_NOT_SUPPORTED; break;
    }
    if (s != NDIS_STATUS_INVALID_OID)
        *passOn = FALSE;
    return s;
}

// Gives user mode a copy of the status, with the status value as the vendor code. The result is
// FALSE even when that copy could not be sent.
BOOLEAN VistaApIndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length)
{
    VistaApContext *c = ctx_of(port);
    if (c && flag(&c->Enabled))
        indicate_vendor(port, status, requestId, buffer, length);
    return FALSE;
}

// Returns 0 for no ether type, which cannot be confused with a real offset, since the smallest is
// 24 + 6 = 30. A QoS frame with one DS bit and no order bit gives 24 + 2 + 6 = 32.
ULONG Ap11DataEtherTypeOffset(const UCHAR *frame, ULONG length)
{
    if (!frame || length < 24 || (frame[0] & 0x0C) != 0x08)
        return 0;
    ULONG hl = 24;
    // Both DS bits set means a fourth address of six bytes in the header.
    if ((frame[1] & 0x03) == 0x03)
        hl += 6;
    if (frame[0] & 0x80) {
        hl += 2;
        // A QoS frame with the order bit carries HT control.
        if (frame[1] & 0x80)
            hl += 4;
    }
    // LLC/SNAP: AA AA 03 00 00 00, then the ether type.
    if (length < hl + 8)
        return 0;
    const UCHAR *llc = frame + hl;
    if (llc[0] != 0xAA || llc[1] != 0xAA || llc[2] != 0x03)
        return 0;
    return hl + 6;
}

// TRUE means the frame was taken and must go no further; FALSE lets it continue, possibly
// rewritten. Frames for another station pass unchanged.
BOOLEAN VistaApReceiveHook(MP_PORT *port, UCHAR *f, ULONG length)
{
    VistaApContext *c = ctx_of(port);
    if (!c || length < 24)
        return FALSE;
    if ((f[0] & 0x0C) != 0x08 || (f[1] & 0x03) != 0x01 || std::memcmp(f + 4, c->VapMac, 6) != 0)
        return FALSE;
    const UCHAR *da = f + 16;
    const bool forAp = std::memcmp(da, c->VapMac, 6) == 0;
    const bool group = (da[0] & 0x01) != 0;
    if (forAp && !group) {
        const ULONG at = Ap11DataEtherTypeOffset(f, length);
        // The ether type is in network byte order, high byte first. The offset function has
        // already checked that both bytes lie within the frame.
        if (at && (ULONG{f[at]} << 8 | f[at + 1]) == ETHERTYPE_EAPOL) {
            // The whole 802.11 frame goes up, header included. It is consumed even if the
            // indication fails, so the station side does not see it.
            indicate_vendor(port, EAPOL_CODE, nullptr, f, length);
            return TRUE;
        }
    }
    if (forAp || group) {
        // Both addresses are saved first, because the sender's field is overwritten before its
        // value is needed again.
        UCHAR dst[6], sender[6];
        std::memcpy(dst, da, 6);
        std::memcpy(sender, f + 10, 6);
        // Turns a to-DS frame into a from-DS one: destination, then the shown peer as BSSID, then
        // the real sender. To the operating system it looks like a frame from its access point.
        f[1] = static_cast<UCHAR>((f[1] & ~0x03) | 0x02);
        std::memcpy(f + 4, dst, 6);
        std::memcpy(f + 10, c->ShownPeer, 6);
        std::memcpy(f + 16, sender, 6);
    }
    return FALSE;
}

// Works the opposite way to the receive hook: a frame the operating system sends to its supposed
// access point becomes a downlink frame of the real one.
void VistaApSendHook(MP_PORT *port, UCHAR *f, ULONG length)
{
    VistaApContext *c = ctx_of(port);
    if (!c || length < 24)
        return;
    // Only frames in the station view match, with the shown peer as receiver and the vap as
    // sender. Others, such as those already built as downlink, are left alone.
    if ((f[0] & 0x0C) != 0x08 || (f[1] & 0x03) != 0x01 || std::memcmp(f + 4, c->ShownPeer, 6) != 0 ||
        std::memcmp(f + 10, c->VapMac, 6) != 0)
        return;
    UCHAR dst[6];
    std::memcpy(dst, f + 16, 6);
    // Address 2 already holds VapMac and now serves as the BSSID. The final destination moves to
    // address 1, and address 3 names the vap as the source.
    f[1] = static_cast<UCHAR>((f[1] & ~0x03) | 0x02);
    std::memcpy(f + 4, dst, 6);
    std::memcpy(f + 16, c->VapMac, 6);
}
