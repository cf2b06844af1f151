// The P2P glue of a port with a P2P role: a station or soft-AP port run by
// a user-mode P2P service while the operating system sees an extensible
// station. The glue answers the station requests itself, fakes a
// connection to a virtual access point, hands every status to the service
// and rewrites data frames both ways so that the station view holds;
// received EAPOL frames go to the service.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extap/VistaAp_records.h"
#include "os/win_nwf/include/unaligned.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "umac/ieee80211_vap.h"
#include "umac/mlme/ieee80211_mlme_priv.h"
#include "os/win_nwf/wyn/wyn_hw.h"

// One per port, made by P2pVstaAttach and reached through the port's P2pGlue pointer. Enabled
// stands outside the lock and is read and written with interlocked calls.
struct P2pVstaContext {
    volatile LONG Enabled;
    // The fields below are written on the OID and status paths and read by
    // the send and receive hooks on other threads: under Lock.
    KSPIN_LOCK Lock;
    // Until connect_sequence sets this, P2pVstaReceiveHook swallows every received frame and
    // association queries fail.
    BOOLEAN Connected;
    ULONGLONG ConnectTime;
    ULONG AuthAlgorithm;
    ULONG UnicastCipher;
    ULONG MulticastCipher;
    // A 4-byte length followed by up to 32 bytes of name, kept in the layout in which the request
    // delivers it and the association start repeats it.
    UCHAR DesiredSsid[36];
    // The access point address the operating system sees. The hooks swap it with real addresses,
    // so it must stay the same for as long as the system believes it is connected.
    UCHAR VirtualBssid[6];
    UCHAR VapMac[6];
    // Peer is meaningful only while this is TRUE; a failed association clears the flag and leaves
    // the old address in place.
    BOOLEAN PeerKnown;
    UCHAR Peer[6];
};

namespace {
constexpr ULONG GLUE_TAG = POOL_TAG("P2pV");
constexpr NDIS_STATUS STATUS_DOT11_CONNECTION_START = 0x40030004;
constexpr NDIS_STATUS STATUS_DOT11_CONNECTION_COMPLETION = 0x40030005;
constexpr NDIS_STATUS STATUS_DOT11_ASSOCIATION_START = 0x40030002;
constexpr NDIS_STATUS STATUS_DOT11_ASSOCIATION_COMPLETION = 0x40030003;
constexpr NDIS_STATUS STATUS_DOT11_LINK_QUALITY = 0x4003000C;
constexpr ULONG EAPOL_CODE = 0x10010001;
constexpr USHORT ETHERTYPE_EAPOL = 0x888E;
// A 12-byte head plus one 36-byte entry.
constexpr ULONG SSID_LIST_SIZE = 48;
constexpr ULONG SSID_ENTRY = 36;
constexpr ULONG SCAN_REQUEST_MIN = 60;
constexpr ULONG ASSOC_INFO_SIZE = VISTA_AP_ASSOC_INFO_SIZE;
constexpr ULONG ASSOC_COMPLETION_PEER_MIN = 96;
// Above this NDIS version the glue is only for an adapter with P2P on; the
// same line as the soft AP's glue (6.1 is minor version 1).
constexpr UINT NDIS_VERSION_GLUE_LIMIT = 0x60001;
const UCHAR OUI[3] = {0x02, 0x5A, 0x11};

using namespace mp_unaligned;
void header(UCHAR *p, USHORT size, UCHAR revision = 1)
{
    p[0] = 0x80;
    p[1] = revision;
    put16(p + 2, size);
}

P2pVstaContext *ctx_of(MP_PORT *port) { return static_cast<P2pVstaContext *>(port->P2pGlue); }
// Swapping 0 for 0 is an atomic read that leaves the value alone. A port without a context counts
// as disabled, so callers need no null test of their own.
bool enabled(P2pVstaContext *c) { return c && InterlockedCompareExchange(&c->Enabled, 0, 0) != 0; }

// Holds the context's lock for a scope. The spin lock raises the IRQL, so the code inside only
// copies or sets fields; indications are made after the scope has closed.
struct locked {
    explicit locked(P2pVstaContext *c) : C(c) { KeAcquireSpinLock(&c->Lock, &Old); }
    ~locked() { KeReleaseSpinLock(&C->Lock, Old); }
    P2pVstaContext *C;
    KIRQL Old = 0;
};

bool station_type(const MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_EXTSTA || port->PortType == MP_PORT_TYPE_P2P_CLIENT;
}
bool ap_type(const MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_EXTAP || port->PortType == MP_PORT_TYPE_P2P_GO;
}

ULONGLONG uptime_ms()
{
    LARGE_INTEGER t;
    NdisGetSystemUpTimeEx(&t);
    return static_cast<ULONGLONG>(t.QuadPart);
}

// Wraps a status or a frame for the service in a 16-byte prefix. The first word counts the bytes
// after itself, apart from the payload's own length in the last word: a payload of 8 gives a first
// word of 20 and 24 bytes in all.
NDIS_STATUS P2pVstaIndicateMediaSpecific(MP_PORT *port, ULONG code, PVOID requestId, const void *payload, ULONG length)
{
    // Without this test the sum below could wrap and the copy would overrun a tiny allocation.
    if (length > 0xFFFFFFFFu - 16)
        return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG total = 16 + length;
    auto *rec = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, total, GLUE_TAG,
                                                               NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!rec)
        return STATUS_INSUFFICIENT_RESOURCES;
    put32(rec, length + 12);
    std::memcpy(rec + 4, OUI, 3);
    rec[7] = 0x01;
    put32(rec + 8, code);
    put32(rec + 12, length);
    if (length)
        std::memcpy(rec + 16, payload, length);
    P2pIndicateStatusOnPort(port, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, requestId, rec, total);
    qfw_os_mem_free_tracked(rec);
    return NDIS_STATUS_SUCCESS;
}

// Plays a whole connection to the virtual access point without sending a frame. The order is what
// a station would report: connection start, association start and completion, link up, connection
// completion, link quality.
NDIS_STATUS connect_sequence(MP_PORT *port)
{
    P2pVstaContext *c = ctx_of(port);
    UCHAR bssid[6], ssid[36];
    ULONG auth, ucast, mcast;
    {
        // Works on copies from here on, so that the lock is not held across the indications.
        locked l(c);
        std::memcpy(bssid, c->VirtualBssid, 6);
        std::memcpy(ssid, c->DesiredSsid, 36);
        auth = c->AuthAlgorithm;
        ucast = c->UnicastCipher;
        mcast = c->MulticastCipher;
    }
    UCHAR start[52] = {};
    header(start, sizeof start);
    put32(start + 4, 1);
    P2pIndicateStatusOnPort(port, STATUS_DOT11_CONNECTION_START, nullptr, start, sizeof start);

    UCHAR assoc[56] = {};
    header(assoc, sizeof assoc);
    std::memcpy(assoc + 4, bssid, 6);
    std::memcpy(assoc + 12, ssid, 36);
    P2pIndicateStatusOnPort(port, STATUS_DOT11_ASSOCIATION_START, nullptr, assoc, sizeof assoc);
    const NDIS_STATUS assocStatus = NDIS_STATUS_SUCCESS;

    UCHAR comp[VISTA_AP_ASSOC_COMPLETION_SIZE];
    VistaApFillAssociationCompletion(comp, bssid, assocStatus == NDIS_STATUS_SUCCESS ? 0 : 1, auth, ucast, mcast);
    P2pIndicateStatusOnPort(port, STATUS_DOT11_ASSOCIATION_COMPLETION, nullptr, comp, sizeof comp);
    if (assocStatus == NDIS_STATUS_SUCCESS) {
        // The rate is 54 Mbit/s unless the virtual port reports one that is nonzero and fits 32
        // bits. The first of the two reported speeds serves for both directions.
        ULONG rx = 54000000;
        if (port->Vap) {
            ULONGLONG r = 0, t = 0;
            wlan_vap_get_link_speed(port->Vap, &r, &t);
            if (r && r <= 0xFFFFFFFFu)
                rx = static_cast<ULONG>(r);
        }
        // Like the rest of the faked connection, made on the port itself:
        // through the glue's status hook it would reach only the service,
        // and the OS would never see the link come up.
        Port11IndicateLinkStateDirect(port, rx, 0, rx, 0);
        // Taken only after the link indication has returned. From here on received data passes the
        // hook and association queries are answered.
        locked l(c);
        c->Connected = TRUE;
        c->ConnectTime = uptime_ms();
    }
    UCHAR done[8] = {};
    header(done, sizeof done);
    put32(done + 4, assocStatus == NDIS_STATUS_SUCCESS ? 0 : 1);
    P2pIndicateStatusOnPort(port, STATUS_DOT11_CONNECTION_COMPLETION, nullptr, done, sizeof done);
    // A 12-byte head and one 7-byte entry, an address and a quality value, make the 19 bytes. The
    // header gives the size of the head alone, and the word at 8 is the offset of the entry.
    UCHAR quality[19] = {};
    header(quality, 12);
    put32(quality + 4, 1);
    put32(quality + 8, 12);
    std::memcpy(quality + 12, bssid, 6);
    quality[18] = 80;
    P2pIndicateStatusOnPort(port, STATUS_DOT11_LINK_QUALITY, nullptr, quality, sizeof quality);
    return assocStatus;
}

// The enumerators fill the space behind the 12-byte head and count only their entries, so the head
// is added to both results: a total of 300 is reported as 312 needed. A plain station port has no
// enumerator here and gets an empty list.
NDIS_STATUS bss_list(MP_PORT *port, UCHAR *b, ULONG length, UINT *written, UINT *needed)
{
    if (!b || length < 12) {
        *needed = 16;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    header(b, 16);
    put32(b + 4, 0);
    put32(b + 8, 0);
    ULONG used = 0, total = 0;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    if (ap_type(port))
        s = Ap11EnumerateBSSList(port, b + 12, length - 12, &used, &total);
    else if (port->PortType == MP_PORT_TYPE_P2P_CLIENT)
        s = P2pClient11EnumerateBSSList(port, b + 12, length - 12, &used, &total);
    *written = 12 + used;
    *needed = 12 + total;
    return s;
}

// Accepts exactly one SSID. The checks run from the fixed size to the header, the whole list's
// size, the entry count and the name's length, so the caller learns the size needed before a
// longer list is refused. Two entries need 84 bytes: a 48-byte buffer gets an overflow, an 84-byte
// one NDIS_STATUS_INVALID_LENGTH.
NDIS_STATUS set_ssid_list(MP_PORT *port, const UCHAR *b, ULONG length, UINT *read, UINT *needed)
{
    P2pVstaContext *c = ctx_of(port);
    if (!b || length < SSID_LIST_SIZE) {
        *needed = SSID_LIST_SIZE;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (b[0] != 0x80 || b[1] != 1 || get16(b + 2) != SSID_LIST_SIZE || get32(b + 8) == 0)
        return NDIS_STATUS_INVALID_DATA;
    const ULONG entries = get32(b + 8);
    // The whole list's size, whatever else is wrong with it.
    *needed = entries > (0xFFFFFFFFu - 12) / SSID_ENTRY ? 0xFFFFFFFFu : 12 + SSID_ENTRY * entries;
    if (length < *needed)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    if (entries > 1)
        return NDIS_STATUS_INVALID_LENGTH;
    // The stored entry has room for 32 bytes of name, so a greater length would point past its
    // end.
    if (get32(b + 12) > 32)
        return NDIS_STATUS_INVALID_DATA;
    {
        locked l(c);
        std::memcpy(c->DesiredSsid, b + 12, 36);
    }
    ULONG taken = 0;
    NDIS_STATUS s = Port11SetDesiredSsidList(port, b, &taken);
    *read = SSID_LIST_SIZE;
    return s;
}

// In this and the two handlers below, NDIS_STATUS_INVALID_OID means that the glue does not answer
// and the port should. Any other status, success included, is final.
NDIS_STATUS query(MP_PORT *port, NDIS_OID_REQUEST *r)
{
    P2pVstaContext *c = ctx_of(port);
    auto &q = r->DATA.QUERY_INFORMATION;
    auto *b = static_cast<UCHAR *>(q.InformationBuffer);
    // A null buffer is treated as length 0, so the size checks refuse it before anything is
    // written.
    const ULONG length = b ? q.InformationBufferLength : 0;
    switch (q.Oid) {
    case OID_DOT11_ENUM_BSS_LIST:
        return enabled(c) ? bss_list(port, b, length, &q.BytesWritten, &q.BytesNeeded) : NDIS_STATUS_INVALID_OID;
    case OID_DOT11_DESIRED_BSS_TYPE:
        if (length < 4) {
            q.BytesNeeded = 4;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        put32(b, 1);
        q.BytesWritten = 4;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_ENUM_ASSOCIATION_INFO: {
        if (!enabled(c))
            return NDIS_STATUS_INVALID_OID;
        if (length < ASSOC_INFO_SIZE) {
            q.BytesNeeded = ASSOC_INFO_SIZE;
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        std::memset(b, 0, ASSOC_INFO_SIZE);
        header(b, static_cast<USHORT>(ASSOC_INFO_SIZE));
        UCHAR bssid[6];
        ULONGLONG since;
        {
            // The fields are copied under the lock and the record is filled after it. Without a
            // connection there is nothing to describe, so the query fails.
            locked l(c);
            if (!c->Connected)
                return STATUS_INVALID_DEVICE_STATE;
            std::memcpy(bssid, c->VirtualBssid, 6);
            since = c->ConnectTime;
        }
        VistaApFillAssociationInfo(b, bssid, since);
        q.BytesWritten = ASSOC_INFO_SIZE;
        q.BytesNeeded = ASSOC_INFO_SIZE;
        return NDIS_STATUS_SUCCESS;
    }
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS set(MP_PORT *port, NDIS_OID_REQUEST *r)
{
    P2pVstaContext *c = ctx_of(port);
    auto &s = r->DATA.SET_INFORMATION;
    const auto *b = static_cast<const UCHAR *>(s.InformationBuffer);
    const ULONG length = b ? s.InformationBufferLength : 0;
    switch (s.Oid) {
    case OID_DOT11_SCAN_REQUEST: {
        if (port->Adapter->Flags & MP_ADAPTER_RADIO_OFF)
            return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
        s.BytesNeeded = SCAN_REQUEST_MIN;
        if (length < SCAN_REQUEST_MIN) {
            s.BytesRead = length;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        s.BytesRead = SCAN_REQUEST_MIN;
        // No scan is started: the confirm goes out at once under the request's own id, with a zero
        // word for success, before the request itself returns.
        ULONG word = 0;
        P2pIndicateStatusOnPort(port, NDIS_STATUS_DOT11_SCAN_CONFIRM, r->RequestId, &word, sizeof word);
        return NDIS_STATUS_SUCCESS;
    }
    case OID_DOT11_DESIRED_SSID_LIST: return set_ssid_list(port, b, length, &s.BytesRead, &s.BytesNeeded);
    case OID_DOT11_CONNECT_REQUEST:
        s.BytesRead = 0;
        s.BytesNeeded = 0;
        return enabled(c) ? connect_sequence(port) : NDIS_STATUS_INVALID_OID;
    case OID_DOT11_CURRENT_PHY_ID:
    // Keys go to the port's own handling: a key is installed or the request
    // fails, never reported as taken when nothing took it.
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
    case OID_DOT11_CIPHER_DEFAULT_KEY:
    case OID_DOT11_CIPHER_KEY_MAPPING_KEY: return NDIS_STATUS_INVALID_OID;
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS method(MP_PORT *port, NDIS_OID_REQUEST *r)
{
    P2pVstaContext *c = ctx_of(port);
    auto &m = r->DATA.METHOD_INFORMATION;
    switch (m.Oid) {
    case OID_DOT11_NIC_SPECIFIC_EXTENSION: return NDIS_STATUS_INVALID_OID;
    case OID_DOT11_ENUM_BSS_LIST:
        // A method request has separate input and output lengths, and the list may use only the
        // output one. A null buffer is caught inside bss_list.
        return enabled(c) ? bss_list(port, static_cast<UCHAR *>(m.InformationBuffer), m.OutputBufferLength,
                                     &m.BytesWritten, &m.BytesNeeded)
                          : NDIS_STATUS_INVALID_OID;
    default: return NDIS_STATUS_SUCCESS;
    }
}

// Needs the 24 bytes of a three-address header, so the hooks may touch the addresses at 4, 10 and
// 16 without further checks. The type bits pick data frames: a first byte of 0x88 passes, a
// beacon's 0x80 does not.
bool data_frame(const UCHAR *f, ULONG length) { return length >= 24 && (f[0] & 0x0C) == 0x08; }
bool is_eapol(const UCHAR *f, ULONG length)
{
    // Offset 0 means that no EtherType was found, which is safe as a marker because a header
    // always comes first. The type is in network order, so the bytes 88 8E read as 0x888E.
    const ULONG at = Ap11DataEtherTypeOffset(f, length);
    return at && (ULONG{f[at]} << 8 | f[at + 1]) == ETHERTYPE_EAPOL;
}
} // namespace

// Calling it again for an attached port succeeds and keeps the existing context. On failure the
// port's pointer stays null, which the other entry points take as no glue.
NDIS_STATUS P2pVstaAttach(MP_PORT *port)
{
    if (port->P2pGlue)
        return NDIS_STATUS_SUCCESS;
    const bool p2pOn = port->Adapter && port->Adapter->HwDevice &&
                       (port->Adapter->HwDevice->ic.ic_feature_flags & IEEE80211_FEAT_P2P) &&
                       port->Adapter->Dot11ExtSwitch;
    // Versions carry the minor number in the low half: 6.1 is 0x60001 and goes on, while 6.20 is
    // 0x60014 and needs P2P enabled on the adapter.
    if (NdisGetVersion() > NDIS_VERSION_GLUE_LIMIT && !p2pOn)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto *c = static_cast<P2pVstaContext *>(qfw_os_mem_alloc_tracked(
        port->MiniportAdapterHandle, sizeof(P2pVstaContext), GLUE_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!c)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    KeInitializeSpinLock(&c->Lock);
    c->AuthAlgorithm = 1;
    if (port->Vap)
        std::memcpy(c->VapMac, wlan_vap_get_macaddr(port->Vap), 6);
    else
        std::memcpy(c->VapMac, port->AssignedAddress, 6);
    std::memcpy(c->VirtualBssid, c->VapMac, 6);
    // Derives an address of the glue's own from the port's: a first byte of 0x00 becomes 0x1E.
    // That sets the locally administered bit and leaves the group bit untouched.
    c->VirtualBssid[0] |= 0x1E;
    // The context is filled and enabled before the port points to it, so whoever finds the pointer
    // finds a complete context.
    InterlockedExchange(&c->Enabled, 1);
    port->P2pGlue = c;
    return NDIS_STATUS_SUCCESS;
}

// The hooks use the context without holding a reference, so requests, statuses and frames for the
// port must have stopped before this call. Detaching a port without glue does nothing.
void P2pVstaDetach(MP_PORT *port)
{
    if (port->P2pGlue)
        qfw_os_mem_free_tracked(port->P2pGlue);
    port->P2pGlue = nullptr;
}

BOOLEAN P2pVstaServesPort(const MP_PORT *port) { return station_type(port) || ap_type(port) ? TRUE : FALSE; }

// Asks for the port's own switch as well as the context, whereas the hooks below test only the
// context's Enabled.
BOOLEAN P2pVstaIsActive(MP_PORT *port) { return port->P2pGlueOn && enabled(ctx_of(port)) ? TRUE : FALSE; }

// The caller must look at passOn first: TRUE means the port still has to handle the request, and
// the returned status is then not the answer. Internal requests and ports without glue are passed
// on untouched.
NDIS_STATUS P2pVstaOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request, BOOLEAN internal, BOOLEAN *passOn)
{
    *passOn = TRUE;
    if (internal || !ctx_of(port))
        return NDIS_STATUS_INVALID_OID;
    NDIS_STATUS s;
    switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: s = query(port, request); break;
    case NdisRequestSetInformation: s = set(port, request); break;
    case NdisRequestMethod: s = method(port, request); break;
    default: s = STATUS_NOT_SUPPORTED; break;
    }
    if (s != NDIS_STATUS_INVALID_OID)
        *passOn = FALSE;
    return s;
}

// TRUE means the glue has taken the status, which then reaches the service as a wrapped record.
// FALSE leaves it to the port's normal path.
BOOLEAN P2pVstaIndicateStatus(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length)
{
    P2pVstaContext *c = ctx_of(port);
    if (!enabled(c))
        return FALSE;
    // On a station port this status also teaches the glue its real peer, which both hooks need for
    // rewriting. On an AP port it is taken and goes no further.
    if (status == STATUS_DOT11_ASSOCIATION_COMPLETION) {
        if (!station_type(port))
            return TRUE;
        if (buffer && length >= ASSOC_COMPLETION_PEER_MIN) {
            const auto *b = static_cast<const UCHAR *>(buffer);
            locked l(c);
            // The word at 12 is 0 for a successful association, and only then is the address at 4
            // stored as the peer.
            c->PeerKnown = get32(b + 12) == 0;
            if (c->PeerKnown)
                std::memcpy(c->Peer, b + 4, 6);
        }
    }
    P2pVstaIndicateMediaSpecific(port, status, requestId, buffer, buffer ? length : 0);
    return TRUE;
}

// TRUE means the frame ends here, either dropped or given to the service. FALSE lets it go on to
// the system, possibly rewritten in place.
BOOLEAN P2pVstaReceiveHook(MP_PORT *port, UCHAR *f, ULONG length)
{
    P2pVstaContext *c = ctx_of(port);
    if (!enabled(c))
        return FALSE;
    UCHAR peer[6], vbssid[6], vap[6];
    bool peerKnown;
    {
        locked l(c);
        if (!c->Connected)
            return TRUE;
        peerKnown = c->PeerKnown;
        std::memcpy(peer, c->Peer, 6);
        std::memcpy(vbssid, c->VirtualBssid, 6);
        std::memcpy(vap, c->VapMac, 6);
    }
    if (!data_frame(f, length))
        return FALSE;
    const UCHAR ds = f[1] & 0x03;
    bool eapol = false;
    if (station_type(port)) {
        // Station side: only frames from an access point are changed, and only once the peer is
        // known. The sender at 10 then becomes the virtual BSSID, so the system sees its own
        // access point. Unicast EAPOL goes to the service with its real addresses.
        if (!peerKnown || ds != 0x02)
            return FALSE;
        if (!(f[4] & 0x01) && is_eapol(f, length))
            eapol = true;
        else if (std::memcmp(f + 10, peer, 6) == 0)
            std::memcpy(f + 10, vbssid, 6);
    } else if (ap_type(port)) {
        // AP side: frames that clients send to this port are turned round so that they look sent
        // by the virtual access point. A frame for another station is neither group nor addressed
        // here and passes unchanged.
        if (ds != 0x01 || std::memcmp(f + 4, vap, 6) != 0)
            return FALSE;
        const UCHAR *da = f + 16;
        const bool group = (da[0] & 0x01) != 0;
        if (!group && std::memcmp(da, vap, 6) == 0 && is_eapol(f, length)) {
            eapol = true;
        } else if (group || std::memcmp(da, vap, 6) == 0) {
            // Source and target places overlap, so both addresses are saved first: the destination
            // moves from 16 to 4, and the sender from 10 to 16.
            UCHAR dst[6], sender[6];
            std::memcpy(dst, da, 6);
            std::memcpy(sender, f + 10, 6);
            // Only the two direction bits change, from to-AP to from-AP. A flags byte of 0x41
            // becomes 0x42, so the protected bit survives.
            f[1] = static_cast<UCHAR>((f[1] & ~0x03) | 0x02);
            std::memcpy(f + 4, dst, 6);
            std::memcpy(f + 10, vbssid, 6);
            std::memcpy(f + 16, sender, 6);
        }
    } else {
        return FALSE;
    }
    if (!eapol)
        return FALSE;
    P2pVstaIndicateMediaSpecific(port, EAPOL_CODE, nullptr, f, length);
    return TRUE;
}

// The reverse of the receive hook, for frames the system sends to its virtual access point.
// STATUS_UNSUCCESSFUL means the frame was not the glue's to change and has been left as it was.
NDIS_STATUS P2pVstaSendHook(MP_PORT *port, UCHAR *f, ULONG length)
{
    P2pVstaContext *c = ctx_of(port);
    if (!enabled(c) || !data_frame(f, length))
        return STATUS_UNSUCCESSFUL;
    UCHAR peer[6], vbssid[6], vap[6];
    bool peerKnown;
    {
        locked l(c);
        peerKnown = c->PeerKnown;
        std::memcpy(peer, c->Peer, 6);
        std::memcpy(vbssid, c->VirtualBssid, 6);
        std::memcpy(vap, c->VapMac, 6);
    }
    const UCHAR ds = f[1] & 0x03;
    // With both direction bits set the frame has four addresses, which the rewriting below does
    // not cover; it is accepted unchanged.
    if (ds == 0x03)
        return NDIS_STATUS_SUCCESS;
    if (station_type(port)) {
        if (!peerKnown || ds != 0x01 || std::memcmp(f + 4, vbssid, 6) != 0)
            return STATUS_UNSUCCESSFUL;
        // The receiver is the only address that differs between the two views, so the virtual
        // BSSID gives way to the real peer.
        std::memcpy(f + 4, peer, 6);
        return NDIS_STATUS_SUCCESS;
    }
    if (ap_type(port)) {
        if (ds != 0x01 || std::memcmp(f + 4, vbssid, 6) != 0 || std::memcmp(f + 10, vap, 6) != 0)
            return STATUS_UNSUCCESSFUL;
        // The system's frame to its access point becomes one sent by the AP: the destination moves
        // from 16 to 4, the port's address stays at 10 as transmitter and is written to 16 as
        // source. The destination is saved first, though only the last copy overwrites it.
        UCHAR dst[6];
        std::memcpy(dst, f + 16, 6);
        f[1] = static_cast<UCHAR>((f[1] & ~0x03) | 0x02);
        std::memcpy(f + 4, dst, 6);
        std::memcpy(f + 16, vap, 6);
        return NDIS_STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// The common way out for the glue's statuses, on the port's own number and handle. The indication
// lives on the stack and refers to the caller's buffer without copying it, so both are valid only
// during the call.
void P2pIndicateStatusOnPort(MP_PORT *port, NDIS_STATUS status, PVOID requestId, PVOID buffer, ULONG length)
{
    NDIS_STATUS_INDICATION ind;
    // Fields not set below have to read as zero, not as stack contents.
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
