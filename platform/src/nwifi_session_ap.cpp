// The session's soft-AP role: see nwifi_session_ap.h.
#include "platform/nwifi_session_ap.h"
#include <cstring>
#include "platform/control.h"
#include "platform/control_ndis_records.h"
#include "platform/ndis.h"

using namespace nwifi;

namespace {
constexpr ULONG DECISION_SIZE = 24;
constexpr ULONG REQUEST_RECEIVED_FIXED = 20;
constexpr ULONG DISASSOC_REQUEST_SIZE = 12;
constexpr ULONG PEER_INFO_HEAD = 16;
constexpr ULONG PEER_INFO_ENTRY = 352;
// The query buffer's capacity in entries: 16 + 32 * 352 = 11280 bytes.
constexpr ULONG PEER_LIST_ROOM = 32;
constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr UCHAR DATA_FILTER = 0x0B; // directed, multicast and broadcast data
constexpr ULONG PEER_ASSOCIATION_STATE = 284;
// Seven 64-bit values from here end at 296 + 56 = 352, the full entry, so a further value would
// run into the next peer.
constexpr ULONG PEER_UP_TIME = 296; // then the six 64-bit counters
constexpr NDIS_OID OID_DOT11_RESET_REQUEST = 0x0D010310;
constexpr ULONG RESET_REQUEST_SIZE = 12;
constexpr UCHAR RESET_MAC_AND_PHY = 3;
constexpr NDIS_OID OID_DOT11_PRIVACY_EXEMPTION_LIST = 0x0E010184;
constexpr USHORT EXEMPTION_LIST_SIZE = 20; // one entry, padded

// Copies instead of casting, since p may be unaligned inside a record. The value is read in host
// byte order.
ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

// Fills the first four bytes, so b must have at least that many. The size is stored in host byte
// order.
void header(std::vector<UCHAR> &b, UCHAR revision, USHORT size)
{
    b[0] = 0x80;
    b[1] = revision;
    std::memcpy(&b[2], &size, 2);
}

// Inside the miniport's indication: a request-received record of our port
// is read (against its length) and answered at once.
void observe(const NDIS_STATUS_INDICATION *ind, void *context)
{
    auto *ap = static_cast<nwifi_ap *>(context);
    if (!ind || ind->PortNumber != ap->s->port || ind->StatusCode != NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED)
        return;
    const auto *b = static_cast<const UCHAR *>(ind->StatusBuffer);
    // A missing buffer counts as length 0, so it fails the size test below and is counted as
    // malformed without being read.
    const ULONG n = b ? ind->StatusBufferSize : 0;
    nwifi_ap_request req{};
    bool ok = n >= REQUEST_RECEIVED_FIXED && b[0] == 0x80;
    if (ok) {
        // Widened to 64 bits so the sum cannot wrap: an offset of 0xFFFFFFF0 with length 0x20
        // gives 0x100000010 and is refused, where 32 bits would give 0x10 and pass.
        const ULONGLONG off = get32(b + 12), len = get32(b + 16);
        ok = off + len <= n;
        if (ok) {
            std::memcpy(req.mac, b + 4, 6);
            req.reassoc = b[10] != 0;
            req.body.assign(b + off, b + off + len);
        }
    }
    if (!ok) {
        std::lock_guard<std::mutex> g(ap->lock);
        ++ap->malformed;
        return;
    }
    // With no decider set, the request gets neither an answer nor an entry in decisions.
    if (!ap->decide)
        return;
    // The decider runs without ap->lock held, so it can call nwifi_ap_decisions, which takes that
    // same non-recursive mutex.
    USHORT reason = ap->decide(req, ap->context);
    std::vector<UCHAR> d(DECISION_SIZE, 0);
    header(d, 1, DECISION_SIZE);
    std::memcpy(&d[4], req.mac, 6);
    // Reason 0 accepts the station. Any other value refuses it and travels in bytes 12 and 13.
    d[10] = reason == 0 ? 1 : 0;
    std::memcpy(&d[12], &reason, 2);
    NDIS_OID_REQUEST r = nwifi_oid_request(NdisRequestSetInformation, OID_DOT11_INCOMING_ASSOCIATION_DECISION,
                                           ap->s->port, d.data(), DECISION_SIZE);
    // Sent through the handler saved at open, still inside the indication. The lock is taken after
    // the call returns, so it is not held while the driver works.
    NDIS_STATUS st = ap->direct(ap->s->adapter, &r);
    std::lock_guard<std::mutex> g(ap->lock);
    nwifi_ap_decision rec{};
    std::memcpy(rec.mac, req.mac, 6);
    rec.reason = reason;
    // The driver's status is kept even when it is a failure, so a decision in the list is not
    // proof that the driver took it.
    rec.answered = st;
    ap->decisions.push_back(rec);
}

// An empty b is passed on as a null buffer, which is how nwifi_ap_start sends its start request
// without data.
NDIS_STATUS set(nwifi_ap *ap, NDIS_OID oid, std::vector<UCHAR> b)
{
    return nwifi_oid(ap->s, NdisRequestSetInformation, oid, b.empty() ? nullptr : &b);
}

NDIS_STATUS set_mode(nwifi_ap *ap, ULONG mode)
{
    std::vector<UCHAR> b(8, 0);
    std::memcpy(&b[4], &mode, 4);
    return set(ap, OID_DOT11_CURRENT_OPERATION_MODE, b);
}
} // namespace

// A failed open leaves ap unchanged. After a successful one, ap must stay at its address until
// nwifi_ap_close, because the status callback holds a pointer to it.
NDIS_STATUS nwifi_ap_open(nwifi_ap *ap, nwifi_session *s, nwifi_ap_decider decide, void *context)
{
    plat_ndis_registration reg = plat_ndis_registration_state();
    if (!s || !s->open || !reg.registered || !reg.chars.DirectOidRequestHandler)
        return NDIS_STATUS_FAILURE;
    ap->s = s;
    ap->direct = reg.chars.DirectOidRequestHandler;
    ap->decide = decide;
    ap->context = context;
    // Registered last: observe may run from here on, and it reads s, direct, decide and context.
    plat_ndis_on_status(observe, ap);
    return NDIS_STATUS_SUCCESS;
}

void nwifi_ap_close(nwifi_ap *ap)
{
    // The callback goes before s is cleared, because observe dereferences s. With s already null,
    // a repeated close does not remove a callback registered by someone else in the meantime.
    if (ap->s)
        plat_ndis_on_status(nullptr, nullptr);
    ap->s = nullptr;
}

// Needs an opened ap. The settings are chained through st, so the first failure skips the rest,
// including the start request, and is returned. The channel reads 0 unless the whole start
// succeeds.
NDIS_STATUS nwifi_ap_start(nwifi_ap *ap, const UCHAR *ssid, ULONG length, bool psk, ULONG *channel)
{
    *channel = 0;
    nwifi_session *s = ap->s;
    // The mode comes first because the filter, SSID, ciphers and exemption that follow are meant
    // for the access point role.
    NDIS_STATUS st = set_mode(ap, DOT11_OPERATION_MODE_EXTENSIBLE_AP);
    // The new port receives data as the station port did: directed,
    // multicast and broadcast data frames.
    if (st == NDIS_STATUS_SUCCESS) {
        std::vector<UCHAR> f(4, 0);
        f[0] = DATA_FILTER;
        st = set(ap, OID_GEN_CURRENT_PACKET_FILTER, f);
    }
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_desired_ssid(s, ssid, length);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_auth_algorithm(s, psk ? DOT11_AUTH_ALGO_RSNA_PSK : DOT11_AUTH_ALGO_80211_OPEN);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_unicast_cipher(s, psk ? DOT11_CIPHER_ALGO_CCMP : DOT11_CIPHER_ALGO_NONE);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_multicast_cipher(s, psk ? DOT11_CIPHER_ALGO_CCMP : DOT11_CIPHER_ALGO_NONE);
    // EAPOL from a station passes in the clear while it has no pairwise key.
    if (st == NDIS_STATUS_SUCCESS && psk) {
        std::vector<UCHAR> x(EXEMPTION_LIST_SIZE, 0);
        header(x, 1, EXEMPTION_LIST_SIZE);
        x[4] = x[8] = 1;
        x[12] = 0x88; // ether type, network order
        x[13] = 0x8E;
        x[14] = 2;    // exempt while no key-mapping key is there
        x[16] = 3;    // unicast and multicast
        st = set(ap, OID_DOT11_PRIVACY_EXEMPTION_LIST, x);
    }
    if (st == NDIS_STATUS_SUCCESS)
        st = set(ap, OID_DOT11_START_AP_REQUEST, {});
    if (st != NDIS_STATUS_SUCCESS)
        return st;
    nwifi_indication i;
    if (!nwifi_wait_indication(s, NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, &i))
        return NDIS_STATUS_FAILURE;
    // The channel occupies bytes 8 to 11, hence the minimum of 12.
    if (i.buffer.size() < 12) {
        s->last_error = "a frequency-adopted record shorter than its fields";
        return NDIS_STATUS_INVALID_DATA;
    }
    *channel = get32(i.buffer.data() + 8);
    return NDIS_STATUS_SUCCESS;
}

// Returns the status of the request alone. It does not wait for the disassociation indication,
// which take_indications handles on the RSN side.
NDIS_STATUS nwifi_ap_disassociate(nwifi_ap *ap, const UCHAR mac[6])
{
    std::vector<UCHAR> b(DISASSOC_REQUEST_SIZE, 0);
    header(b, 1, DISASSOC_REQUEST_SIZE);
    std::memcpy(&b[4], mac, 6);
    return set(ap, OID_DOT11_DISASSOCIATE_PEER_REQUEST, b);
}

NDIS_STATUS nwifi_ap_enum_peers(nwifi_ap *ap, std::vector<nwifi_ap_peer> *peers)
{
    // Cleared first, and filled only after the checks have passed, so a failure leaves the caller
    // an empty list.
    peers->clear();
    std::vector<UCHAR> b(PEER_INFO_HEAD + PEER_INFO_ENTRY * PEER_LIST_ROOM, 0);
    ULONG written = 0;
    NDIS_STATUS st = nwifi_oid(ap->s, NdisRequestQueryInformation, OID_DOT11_ENUM_PEER_INFO, &b, 0, &written);
    if (st != NDIS_STATUS_SUCCESS)
        return st;
    // The lower bound also keeps written - PEER_INFO_HEAD below from wrapping around, and the
    // upper bound keeps the reads inside b.
    if (written < PEER_INFO_HEAD || written > b.size()) {
        ap->s->last_error = "a peer list shorter than its head";
        return NDIS_STATUS_INVALID_DATA;
    }
    const ULONG entries = get32(b.data() + 4);
    // The product is 64-bit so that a huge count cannot wrap and pass. Three entries need 1056
    // bytes after the head.
    if (ULONGLONG{entries} * PEER_INFO_ENTRY > written - PEER_INFO_HEAD) {
        ap->s->last_error = "a peer list with more entries than bytes";
        return NDIS_STATUS_INVALID_DATA;
    }
    for (ULONG i = 0; i < entries; ++i) {
        const UCHAR *e = b.data() + PEER_INFO_HEAD + i * PEER_INFO_ENTRY;
        nwifi_ap_peer p{};
        std::memcpy(p.mac.data(), e, 6);
        p.association_state = get32(e + PEER_ASSOCIATION_STATE);
        // The order of these pointers is the order of the values in the record, so it must not be
        // changed on its own.
        ULONGLONG *fields[] = {&p.association_up_time, &p.decrypt_success, &p.decrypt_failure, &p.tx_success,
                               &p.tx_failure,          &p.rx_success,      &p.rx_failure};
        for (size_t f = 0; f < sizeof fields / sizeof fields[0]; ++f) {
            // Value f lies at 296 + 8 * f and is built from two 32-bit halves, low half first. The
            // last one, f = 6, takes bytes 344 to 351.
            const UCHAR *v = e + PEER_UP_TIME + 8 * f;
            *fields[f] = ULONGLONG{get32(v)} | ULONGLONG{get32(v + 4)} << 32;
        }
        peers->push_back(p);
    }
    return NDIS_STATUS_SUCCESS;
}

// The AP's 802.11 state reset (MAC and PHY, MIB kept): the AP stops.
NDIS_STATUS nwifi_ap_stop(nwifi_ap *ap)
{
    // Reads ap->s, so the stop has to come before nwifi_ap_close, which sets it to null.
    std::vector<UCHAR> r(RESET_REQUEST_SIZE, 0);
    r[0] = RESET_MAC_AND_PHY;
    std::memcpy(r.data() + 4, ap->s->own_mac, 6);
    return nwifi_oid(ap->s, NdisRequestMethod, OID_DOT11_RESET_REQUEST, &r, RESET_REQUEST_SIZE);
}

std::vector<nwifi_ap_decision> nwifi_ap_decisions(nwifi_ap *ap)
{
    // The copy is made under the lock that observe holds while appending, so the caller can walk
    // it while more requests arrive.
    std::lock_guard<std::mutex> g(ap->lock);
    return ap->decisions;
}
