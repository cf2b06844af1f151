// Answers built from a port's vap: its authentication and cipher
// algorithms, the one-entry lists of them, its cipher list and parameter 31.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/port_main.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_vap.h"

namespace {
constexpr ULONG AUTH_MODE_CAPACITY = 9;
constexpr ULONG CIPHER_CAPACITY = 8;
// Three 32-bit words precede the entries: the object header, the number of entries returned and
// the number that exist.
constexpr ULONG LIST_HEAD = 12;
constexpr ULONG RSN_UCAST_KEYLEN = 0;
constexpr ULONG RSN_KEYMGMT = 3;
constexpr ULONG VAP_PARAM_31 = 31;
constexpr ULONG AUTH_OPEN = 1;

void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }
} // namespace

// Only the first enabled mode is reported. Without a vap, or when the vap names no mode, the
// answer is open authentication.
ULONG Port11GetAuthAlgorithm(MP_PORT *port)
{
    if (!port->Vap)
        return AUTH_OPEN;
    ULONG modes[AUTH_MODE_CAPACITY] = {};
    int n = wlan_get_auth_modes(port->Vap, modes, AUTH_MODE_CAPACITY);
    if (n <= 0)
        return AUTH_OPEN;
    int keyMgmt = wlan_get_rsn_param(port->Vap, RSN_KEYMGMT);
    // A negative key-management result is an error, not a bit set, so it is mapped as 0.
    return Port11MapAuthAlgorithm(modes[0], keyMgmt > 0 ? static_cast<ULONG>(keyMgmt) : 0);
}

ULONG Port11GetCipherAlgorithm(MP_PORT *port)
{
    if (!port->Vap)
        return 0;
    ULONG ciphers[CIPHER_CAPACITY] = {};
    if (wlan_get_ucast_ciphers(port->Vap, ciphers, CIPHER_CAPACITY) <= 0)
        return 0;
    // The mapping tells the WEP kinds apart by the unicast key length.
    int keyLength = wlan_get_rsn_param(port->Vap, RSN_UCAST_KEYLEN);
    return Port11MapCipherAlgorithm(ciphers[0], keyLength > 0 ? static_cast<ULONG>(keyLength) : 0);
}

NDIS_STATUS Port11QueryAuthAlgorithmList(MP_PORT *port, PVOID buffer, ULONG size, ULONG *bytesWritten,
                                         ULONG *bytesNeeded)
{
    return Port11QueryAlgorithmList(Port11GetAuthAlgorithm(port), buffer, size, bytesWritten, bytesNeeded);
}

NDIS_STATUS Port11QueryCipherAlgorithmList(MP_PORT *port, PVOID buffer, ULONG size, ULONG *bytesWritten,
                                           ULONG *bytesNeeded)
{
    return Port11QueryAlgorithmList(Port11GetCipherAlgorithm(port), buffer, size, bytesWritten, bytesNeeded);
}

// The enabled cipher kinds are the unicast set's, in index order.
NDIS_STATUS Port11QueryCipherList(MP_PORT *port, PVOID buffer, ULONG size, ULONG *bytesWritten, ULONG *bytesNeeded)
{
    *bytesWritten = *bytesNeeded = 0;
    ULONG kinds[CIPHER_CAPACITY] = {};
    int n = port->Vap ? wlan_get_ucast_ciphers(port->Vap, kinds, CIPHER_CAPACITY) : 0;
    // More kinds than the array holds would send the loop below past its end.
    if (n < 0 || n > static_cast<int>(CIPHER_CAPACITY))
        return STATUS_UNSUCCESSFUL;
    ULONG count = static_cast<ULONG>(n);
    auto *b = static_cast<UCHAR *>(buffer);
    ULONG need = LIST_HEAD + 4 * count;
    if (!b || size < need) {
        // If at least the head fits, the caller learns how many entries exist while the returned
        // count stays 0.
        if (b && size >= LIST_HEAD) {
            put32(b + 4, 0);
            put32(b + 8, count);
        }
        *bytesNeeded = need;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Type, revision and size share one word: the type in the low byte, revision 1 in the next and
    // the size in the upper half. Two ciphers need 12 + 8 = 20 bytes, so the upper half is 0x0014.
    put32(b, NDIS_OBJECT_TYPE_DEFAULT | 1u << 8 | need << 16);
    put32(b + 4, count);
    put32(b + 8, count);
    // Key length 0 is passed for each kind, so unlike Port11GetCipherAlgorithm this list does not
    // tell WEP kinds apart by the key in use.
    for (ULONG i = 0; i < count; ++i)
        put32(b + LIST_HEAD + 4 * i, Port11MapCipherAlgorithm(kinds[i], 0));
    *bytesWritten = need;
    return NDIS_STATUS_SUCCESS;
}

// The parameter is cut to its low byte, and a port without a vap answers 0.
void Port11GetDeviceParam31(MP_PORT *port, UCHAR *value)
{
    *value = port->Vap ? static_cast<UCHAR>(wlan_get_param(port->Vap, VAP_PARAM_31)) : 0;
}
