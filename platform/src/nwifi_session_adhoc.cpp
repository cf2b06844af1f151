// The session's ad hoc connect and its network list offload.
#include <cstring>
#include "platform/nwifi_session.h"

using namespace nwifi;

namespace {
constexpr NDIS_OID OID_DOT11_OFFLOAD_NETWORK_LIST = 0x0E070103;
constexpr ULONG OFFLOAD_LIST_HEAD = 24;
constexpr ULONG OFFLOAD_ENTRY = 76;
constexpr ULONG CONNECTION_START_SIZE = 52;

// Stores v low byte first whatever the host's byte order, so 0x0E070103 becomes 03 01 07 0E. There
// is no range check here: b must already reach at + 4.
void put32_at(std::vector<UCHAR> &b, size_t at, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}
} // namespace

NDIS_STATUS nwifi_adhoc_connect(nwifi_session *s, const UCHAR *ssid, ULONG length, UCHAR bssid[6],
                                ULONG *connection)
{
    *connection = 1;
    // The outputs start as 1 and a zero address, so a return before the indications arrive leaves
    // no stale address behind.
    std::memset(bssid, 0, 6);
    NDIS_STATUS st = nwifi_set_bss_type(s, dot11_BSS_type_independent);
    // Each step runs only if the one before it succeeded, so st ends up holding the first failure
    // and the connect request goes out after the full configuration is set.
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_desired_ssid(s, ssid, length);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_auth_algorithm(s, DOT11_AUTH_ALGO_80211_OPEN);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_unicast_cipher(s, DOT11_CIPHER_ALGO_NONE);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_set_multicast_cipher(s, DOT11_CIPHER_ALGO_NONE);
    if (st == NDIS_STATUS_SUCCESS)
        st = nwifi_oid(s, NdisRequestSetInformation, OID_DOT11_CONNECT_REQUEST, nullptr);
    if (st != NDIS_STATUS_SUCCESS)
        return st;
    nwifi_indication i;
    if (!nwifi_wait_indication(s, NDIS_STATUS_DOT11_CONNECTION_START, &i))
        return NDIS_STATUS_FAILURE;
    // The check covers the copy of bytes 8 to 13 below, so a short record is refused before it is
    // read.
    if (i.buffer.size() < CONNECTION_START_SIZE) {
        s->last_error = "a connection start shorter than its record";
        return NDIS_STATUS_INVALID_DATA;
    }
    // The address is taken now because the next wait reuses i for the completion.
    std::memcpy(bssid, i.buffer.data() + 8, 6);
    if (!nwifi_wait_indication(s, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, &i))
        return NDIS_STATUS_FAILURE;
    if (nwifi_decode_status_word(i, connection) != NDIS_STATUS_SUCCESS) {
        s->last_error = "a malformed connection completion";
        return NDIS_STATUS_INVALID_DATA;
    }
    // Success here means that a completion arrived and was decoded. Its own status word is in
    // connection, which the caller has to test as well.
    return NDIS_STATUS_SUCCESS;
}

std::vector<UCHAR> nwifi_encode_offload_list(ULONG flags, ULONG fastPeriod, ULONG fastIterations, ULONG slowPeriod,
                                             const std::vector<nwifi_offload_network> &networks)
{
    // Two networks give 24 + 2 * 76 = 176 bytes. The zero fill matters: unused SSID bytes and
    // fields not written below go out as zero.
    std::vector<UCHAR> b(OFFLOAD_LIST_HEAD + networks.size() * OFFLOAD_ENTRY, 0);
    b[0] = 0x80; // NDIS_OBJECT_TYPE_DEFAULT
    b[1] = 1;
    // The header's size counts the head alone, without the entries. 24 fits in one byte, so b[3]
    // stays zero.
    b[2] = static_cast<UCHAR>(OFFLOAD_LIST_HEAD);
    put32_at(b, 4, flags);
    put32_at(b, 8, fastPeriod);
    put32_at(b, 12, fastIterations);
    put32_at(b, 16, slowPeriod);
    put32_at(b, 20, static_cast<ULONG>(networks.size()));
    size_t at = OFFLOAD_LIST_HEAD;
    for (const nwifi_offload_network &n : networks) {
        // A longer SSID is cut to 32 bytes, the room between the length at 0 and the cipher at 36.
        // The stored length is the cut one, so it matches the bytes copied.
        const size_t len = n.ssid.size() < 32 ? n.ssid.size() : 32;
        put32_at(b, at, static_cast<ULONG>(len));
        if (len)
            std::memcpy(b.data() + at + 4, n.ssid.data(), len);
        put32_at(b, at + 36, n.unicast_cipher);
        put32_at(b, at + 40, n.auth_algorithm);
        for (int h = 0; h < 4; ++h) {
            // Each of the four hints is a PHY and channel pair: channel 6 gives 6, channel 36
            // gives 4, and channel 0 leaves the pair zero. The last pair starts at 44 + 24 = 68
            // and ends exactly at the entry's 76 bytes.
            put32_at(b, at + 44 + 8 * h, n.channels[h] ? (n.channels[h] > 14 ? 4 : 6) : 0); // OFDM or ERP
            put32_at(b, at + 48 + 8 * h, n.channels[h]);
        }
        at += OFFLOAD_ENTRY;
    }
    return b;
}

// An empty network list is still sent, as a bare 24-byte head with a count of 0.
NDIS_STATUS nwifi_set_offload_list(nwifi_session *s, ULONG flags, ULONG fastPeriod, ULONG fastIterations,
                                   ULONG slowPeriod, const std::vector<nwifi_offload_network> &networks)
{
    std::vector<UCHAR> b = nwifi_encode_offload_list(flags, fastPeriod, fastIterations, slowPeriod, networks);
    return nwifi_oid(s, NdisRequestSetInformation, OID_DOT11_OFFLOAD_NETWORK_LIST, &b);
}
