// OID handlers that several port types share: scan requests by type, the
// desired SSID, authentication and cipher lists, keys, the privacy
// exemption list, the channel, auto-configuration and stopping a port.
// Callers have checked lengths and object headers; these check content.
#include <cstring>
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_CcxRoam.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_node.h"
#include "umac/ieee80211_vap.h"

namespace {
// Codes as they arrive in OS requests. They differ from the IEEE80211_CIPHER_ values the vap
// takes, so a code passes through Port11MapCipherToUmac before it reaches the vap.
enum : ULONG {
    ALG_NONE = 0,
    ALG_WEP40 = 1,
    ALG_TKIP = 2,
    ALG_CCMP = 4,
    ALG_WEP104 = 5,
    ALG_BIP = 6,
    ALG_WEP = 0x101,
    ALG_VENDOR_CCMP = 0x80000001,
    ALG_VENDOR_TKIP = 0x80000002,
    ALG_WAPI = 0x80000003,
};
enum : ULONG { HW_WEP, HW_AES, HW_TKIP, HW_WAPI };
// Passed in place of a key index when a key belongs to a peer address; Port11SetKeyMappingKeys
// uses it for both installing and deleting.
constexpr USHORT KEYIX_MAPPING = 0xFFFF;
constexpr ULONG LIST_HEAD = 12; // object header, entry count, total count
// Bytes before the key in a mapping entry: address at 0, algorithm at 8, direction at 12, delete
// and static flags at 16 and 17, key length at 18.
constexpr ULONG KEY_MAPPING_FIXED = 20;
// Bytes before the key in a default key request: index at 4, algorithm at 8, address at 12, delete
// and static flags at 18 and 19, key length at 20.
constexpr ULONG DEFAULT_KEY_FIXED = 22;
constexpr ULONG TKIP_FIXED = 16; // IV48, padding, TKIP and MIC key lengths
constexpr ULONG CCMP_FIXED = 12; // IV48, padding, key length
constexpr ULONG TKIP_MIC_KEY_LENGTH = 16;
constexpr ULONG WAPI_KEY_LENGTH = 16;

// Copies rather than casts because fields can sit at unaligned addresses: after a mapping entry
// with a 5-byte key, the next entry starts at offset 25. The value is taken in host byte order.
ULONG rd32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
USHORT rd16(const UCHAR *p)
{
    USHORT v;
    std::memcpy(&v, p, 2);
    return v;
}

// A list the OS must give exactly one entry of entrySize bytes: the bytes
// read cover the header alone when it does not.
bool one_entry(const UCHAR *list, ULONG entrySize, ULONG *bytesRead)
{
    // The entry count follows the 4-byte object header. With 4-byte entries a count of 1 reports
    // 16 bytes read; a count of 0 or 2 reports 12 and fails.
    if (rd32(list + 4) != 1) {
        *bytesRead = LIST_HEAD;
        return false;
    }
    *bytesRead = LIST_HEAD + entrySize;
    return true;
}

// Without a hardware device every capability is absent, so the algorithms that depend on it are
// refused.
bool hw_has(MP_PORT *port, ULONG which)
{
    wyn_hw_device *dev = port->HwDevice;
    if (!dev)
        return false;
    switch (which) {
    case HW_WEP: return wyn_hw_has_cipher0(dev);
    case HW_AES: return wyn_hw_has_cipher2(dev);
    case HW_TKIP: return wyn_hw_has_cipher4(dev);
    default: return wyn_hw_has_cipher6(dev);
    }
}

bool is_sta(const MP_PORT *port) { return port->PortType == MP_PORT_TYPE_EXTSTA; }
bool is_ap(const MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_EXTAP || port->PortType == MP_PORT_TYPE_WFD_GO ||
           port->PortType == MP_PORT_TYPE_P2P_GO;
}
// The type test must come first: the cast to MP_STA_PORT is valid only for a station port.
bool is_adhoc(MP_PORT *port)
{
    return is_sta(port) && reinterpret_cast<MP_STA_PORT *>(port)->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT;
}

// Whether the hardware can run a key of this algorithm and length.
bool key_algorithm_ok(MP_PORT *port, ULONG algorithm, ULONG keyLength, bool isDelete)
{
    // The two fixed-length WEP codes are judged by key length alone, and a delete needs no length.
    // The vendor codes fall to the default and fail, so a caller that accepts them has to test for
    // them itself.
    switch (algorithm) {
    case ALG_WEP40: return isDelete || keyLength == 5;
    case ALG_WEP104: return isDelete || keyLength == 13;
    case ALG_BIP:
    case ALG_CCMP: return hw_has(port, HW_AES);
    case ALG_TKIP: return hw_has(port, HW_TKIP);
    case ALG_WEP: return hw_has(port, HW_WEP);
    case ALG_WAPI: return hw_has(port, HW_WAPI);
    default: return false;
    }
}

// False without a vap, so key requests get past this check and then fail in Port11InstallKey or
// Port11DeleteKey, which require one.
bool safe_mode(MP_PORT *port) { return port->Vap && wlan_get_param(port->Vap, 18) != 0; }

// A station maps the vendor algorithms onto CCMP and TKIP.
ULONG map_vendor(MP_PORT *port, ULONG algorithm, bool *mapped)
{
    *mapped = false;
    // Other port types get the vendor code back unchanged, and Port11MapCipherToUmac then rejects
    // it. The mapped flag lets callers remember that the code was a vendor one after it has been
    // replaced.
    if (!is_sta(port))
        return algorithm;
    if (algorithm == ALG_VENDOR_CCMP) {
        *mapped = true;
        return ALG_CCMP;
    }
    if (algorithm == ALG_VENDOR_TKIP) {
        *mapped = true;
        return ALG_TKIP;
    }
    return algorithm;
}
} // namespace

// ---- Scan ----------------------------------------------------------------------------------------
NDIS_STATUS Port11ScanRequest(MP_PORT *port, ULONG requesterKind, ULONG requesterId, PVOID request, ULONG length,
                              ULONG internalFlag)
{
    // Dispatches on port type, and the handlers take different arguments: only the station sees
    // internalFlag, and the access point handler is not given requesterKind.
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: return Sta11ScanRequest(port, requesterKind, requesterId, request, length, internalFlag);
    // The Wi-Fi Direct device discovers through its protocol object and has
    // no scan state of the P2P device's kind.
    case MP_PORT_TYPE_WFD_DEVICE: return NDIS_STATUS_NOT_SUPPORTED;
    case MP_PORT_TYPE_P2P_DEVICE: return P2pDevice11ScanRequest(port, requesterKind, requesterId, request, length);
    case MP_PORT_TYPE_P2P_CLIENT: return P2pClient11ScanRequest(port, requesterKind, requesterId, request, length);
    // The soft AP and the private group owner scan for the OS (channel
    // choice before a start, neighbours while running).
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_P2P_GO: return Ap11ScanRequest(port, requesterId, request, length);
    case MP_PORT_TYPE_WFD_CLIENT:
    case MP_PORT_TYPE_WFD_GO: {
        // These ports never scan: the OS sees an immediate, empty completion.
        ULONG status = 0;
        // The confirmation is indicated before this function returns. It carries the caller's
        // request id, so the OS can match it to its request, and a zero status to report success.
        NDIS_STATUS_INDICATION ind;
        std::memset(&ind, 0, sizeof ind);
        ind.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
        ind.Header.Revision = 1;
        ind.Header.Size = 68;
        ind.SourceHandle = port->MiniportAdapterHandle;
        ind.PortNumber = port->PortNumber;
        ind.StatusCode = NDIS_STATUS_DOT11_SCAN_CONFIRM;
        ind.RequestId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(requesterId));
        ind.StatusBuffer = &status;
        ind.StatusBufferSize = sizeof status;
        NdisMIndicateStatusEx(port->MiniportAdapterHandle, &ind);
        return NDIS_STATUS_SUCCESS;
    }
    default: return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
}

// ---- Cipher mapping ------------------------------------------------------------------------------
NDIS_STATUS Port11MapCipherToUmac(ULONG algorithm, ULONG *index)
{
    // The three WEP codes collapse into one umac cipher, so the key length has to travel
    // separately. On failure *index is left unwritten, and callers must check the status before
    // using it.
    switch (algorithm) {
    case ALG_NONE: *index = IEEE80211_CIPHER_NONE; return NDIS_STATUS_SUCCESS;
    case ALG_WEP40:
    case ALG_WEP104:
    case ALG_WEP: *index = IEEE80211_CIPHER_WEP; return NDIS_STATUS_SUCCESS;
    case ALG_TKIP: *index = IEEE80211_CIPHER_TKIP; return NDIS_STATUS_SUCCESS;
    case ALG_CCMP: *index = IEEE80211_CIPHER_AES_CCM; return NDIS_STATUS_SUCCESS;
    case ALG_BIP: *index = IEEE80211_CIPHER_AES_CMAC; return NDIS_STATUS_SUCCESS;
    case ALG_WAPI: *index = IEEE80211_CIPHER_WAPI; return NDIS_STATUS_SUCCESS;
    default: return NDIS_STATUS_INVALID_DATA;
    }
}

// Reverse of Port11MapCipherToUmac, using the key length to recover the WEP variant: 5 gives
// ALG_WEP40, 13 gives ALG_WEP104, any other length ALG_WEP. Vendor codes are not recovered, since
// a mapped vendor CCMP key comes back as ALG_CCMP. Unknown ciphers read as ALG_NONE.
ULONG Port11MapCipherAlgorithm(ULONG index, ULONG keyLength)
{
    switch (index) {
    case IEEE80211_CIPHER_WEP: return keyLength == 5 ? ALG_WEP40 : keyLength == 13 ? ALG_WEP104 : ALG_WEP;
    case IEEE80211_CIPHER_TKIP: return ALG_TKIP;
    case IEEE80211_CIPHER_AES_CCM: return ALG_CCMP;
    case IEEE80211_CIPHER_WAPI: return ALG_WAPI;
    case IEEE80211_CIPHER_AES_CMAC: return ALG_BIP;
    default: return ALG_NONE;
    }
}

// ---- SSID, authentication, ciphers -----------------------------------------------------------------
NDIS_STATUS Port11SetDesiredSsidList(MP_PORT *port, const UCHAR *list, ULONG *bytesRead)
{
    // Exactly one SSID is accepted. Unlike the helper one_entry, this path leaves *bytesRead
    // untouched on failure.
    if (rd32(list + 4) != 1)
        return NDIS_STATUS_INVALID_LENGTH;
    const UCHAR *entry = list + LIST_HEAD;
    ieee80211_ssid ssid{};
    ssid.len = rd32(entry);
    // The length comes from the request and must not exceed the SSID array, or later users of
    // ssid.len would run past it.
    if (ssid.len > IEEE80211_NWID_LEN)
        return NDIS_STATUS_INVALID_DATA;
    // These two port types announce the SSID themselves, so an empty one is refused; for the
    // others a zero length passes.
    if ((port->PortType == MP_PORT_TYPE_EXTAP || port->PortType == MP_PORT_TYPE_P2P_GO) && ssid.len == 0)
        return NDIS_STATUS_INVALID_DATA;
    // The entry is a 4-byte length followed by a fixed 32-byte field, 36 bytes in all, so the
    // whole field is copied whatever the length says.
    std::memcpy(ssid.ssid, entry + 4, IEEE80211_NWID_LEN);
    if (!port->Vap || wlan_set_desired_ssidlist(port->Vap, 1, &ssid) != 0)
        return NDIS_STATUS_INVALID_DATA;
    // The station keeps its own copy, starting at the length field. It is updated only after the
    // vap has accepted the SSID, so a refused request leaves the earlier setting in place.
    if (is_sta(port))
        std::memcpy(reinterpret_cast<MP_STA_PORT *>(port)->Settings.desiredSsid, entry, sizeof(STA_SETTINGS::desiredSsid));
    *bytesRead = LIST_HEAD + 36;
    return NDIS_STATUS_SUCCESS;
}

// Translates one authentication code into a vap mode and a key management mask, and refuses codes
// that the hardware or the ad hoc setting rules out. *bytesRead is already 16 when a well-formed
// list is refused for its content.
NDIS_STATUS Port11SetAuthAlgorithm(MP_PORT *port, const UCHAR *list, ULONG *bytesRead)
{
    if (!one_entry(list, 4, bytesRead))
        return NDIS_STATUS_INVALID_LENGTH;
    bool adhoc = is_adhoc(port);
    bool rsnHw = hw_has(port, HW_AES) || hw_has(port, HW_TKIP);
    ULONG mode, keyMgmt;
    bool ok;
    // Ad hoc stations can use only codes 1 and 7, and 7 then needs AES hardware. For example, code
    // 7 on an ad hoc station with TKIP but no AES is refused, while an infrastructure station with
    // the same hardware gets mode 6 and mask 2.
    switch (rd32(list + LIST_HEAD)) {
    case 1: mode = 1, keyMgmt = 0, ok = true; break;
    case 2: mode = 2, keyMgmt = 0, ok = hw_has(port, HW_WEP) && !adhoc; break;
    case 3: mode = 5, keyMgmt = 1, ok = !adhoc && rsnHw; break;
    case 4: mode = 5, keyMgmt = 2, ok = !adhoc && rsnHw; break;
    case 6: mode = 6, keyMgmt = 1, ok = !adhoc && rsnHw; break;
    case 7: mode = 6, keyMgmt = 2, ok = hw_has(port, HW_AES) || (hw_has(port, HW_TKIP) && !adhoc); break;
    case 0x80000001: mode = 7, keyMgmt = 0x80, ok = !adhoc && rsnHw; break;
    case 0x80000002: mode = 8, keyMgmt = 2, ok = hw_has(port, HW_WAPI) && !adhoc; break;
    default: ok = false, mode = keyMgmt = 0; break;
    }
    if (!ok || !port->Vap)
        return NDIS_STATUS_INVALID_DATA;
    NDIS_STATUS status = wlan_set_auth_modes(port->Vap, &mode, 1);
    // On newer NDIS versions, a station outside ad hoc mode whose hardware reports this capability
    // also offers a second variant of each method: mask 2 becomes 0x22 and mask 1 becomes 0x11.
    // Masks 0 and 0x80 have neither low bit and stay as they are.
    if (NdisGetVersion() > MP_NDIS_VERSION_6_20_LAST && is_sta(port) && !adhoc && wyn_hw_get_cap39(port->HwDevice)) {
        if (keyMgmt & 2)
            keyMgmt |= 0x20;
        if (keyMgmt & 1)
            keyMgmt |= 0x10;
    }
    // The mask is written after the mode, and the status returned is that of the mode call.
    wlan_set_rsn_param(port->Vap, 3, keyMgmt);
    return status;
}

// Sets a single cipher for unicast or multicast traffic. The unicast and multicast handlers share
// it so that the WEP length and vendor CCMP steps below are applied the same way.
NDIS_STATUS Port11SetCipher(MP_PORT *port, BOOLEAN unicast, ULONG algorithm)
{
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    bool vendor = false;
    ULONG native = map_vendor(port, algorithm, &vendor);
    // Tested on the original code, because after mapping vendor CCMP can no longer be told apart
    // from ordinary CCMP.
    bool vendorCcmp = vendor && algorithm == ALG_VENDOR_CCMP;
    ULONG index;
    NDIS_STATUS status = Port11MapCipherToUmac(native, &index);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    status = unicast ? wlan_set_ucast_ciphers(port->Vap, &index, 1) : wlan_set_mcast_ciphers(port->Vap, &index, 1);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    // The vap knows a single WEP cipher, so the expected key length is stored beside it: 5 for
    // ALG_WEP40, 13 for ALG_WEP104, and 0 for ALG_WEP, which names no length. Parameter 0 holds
    // the unicast length and parameter 1 the multicast one.
    if (index == IEEE80211_CIPHER_WEP)
        wlan_set_rsn_param(port->Vap, unicast ? 0 : 1, native == ALG_WEP40 ? 5 : native == ALG_WEP104 ? 13 : 0);
    // Vendor CCMP clears the hardware setting that Port11SetMfp turns on.
    if (vendorCcmp)
        wlan_set_mfp_hw(port->Vap, 0);
    return NDIS_STATUS_SUCCESS;
}

// The second argument is unnamed and ignored: a call can only turn the feature on, whatever value
// is passed.
NDIS_STATUS Port11SetMfp(MP_PORT *port, ULONG)
{
    if (!is_sta(port))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    // The new bit is merged into the current capabilities so that the others survive the write.
    ULONG caps = static_cast<ULONG>(wlan_get_rsn_param(port->Vap, 4)) | 0x80;
    ULONG modes[8];
    int n = wlan_get_auth_modes(port->Vap, modes, 8);
    // With CCKM among the authentication modes the call succeeds without changing anything. The
    // check has to come before the writes below.
    for (int i = 0; i < n; ++i)
        if (modes[i] == IEEE80211_AUTH_CCKM)
            return NDIS_STATUS_SUCCESS;
    // The hardware is switched on last, and only once both parameters are stored; if the first
    // write fails, the second is not attempted.
    if (wlan_set_rsn_param(port->Vap, 4, caps) != STATUS_SUCCESS ||
        wlan_set_rsn_param(port->Vap, 2, 128) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    wlan_set_mfp_hw(port->Vap, 1);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11SetUnicastCipherAlgorithm(MP_PORT *port, const UCHAR *list, ULONG *bytesRead)
{
    if (!one_entry(list, 4, bytesRead))
        return NDIS_STATUS_INVALID_LENGTH;
    ULONG algorithm = rd32(list + LIST_HEAD);
    NDIS_STATUS status = Port11SetCipher(port, TRUE, algorithm);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    // Compares the code from the request, so vendor CCMP does not qualify even though it maps to
    // CCMP. The result of Port11SetMfp is not passed on: the cipher is already set, and the
    // request succeeds without it.
    if (algorithm == ALG_CCMP && NdisGetVersion() > MP_NDIS_VERSION_6_20_LAST && is_sta(port) && wyn_hw_get_cap39(port->HwDevice) &&
        port->Ic && port->Ic->ic_relaxed_state == 0)
        Port11SetMfp(port, 1);
    // Access point ports use the same cipher for group traffic. If this second call fails, its
    // status is returned while the unicast cipher stays set.
    if (is_ap(port))
        status = Port11SetCipher(port, FALSE, algorithm);
    return status;
}

NDIS_STATUS Port11SetMulticastCipherAlgorithm(MP_PORT *port, const UCHAR *list, ULONG *bytesRead)
{
    ULONG count = rd32(list + 4);
    // Six is the size of the index array below, so the count must be bounded before the loop fills
    // it.
    if (count > 6) {
        *bytesRead = LIST_HEAD;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytesRead = LIST_HEAD + count * 4;
    // A single cipher goes through Port11SetCipher, which also records the WEP length and handles
    // vendor CCMP; the list path below does neither.
    if (count == 1)
        return Port11SetCipher(port, FALSE, rd32(list + LIST_HEAD));
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    ULONG indices[6];
    // The whole list is translated before the vap is touched, so one unknown code rejects the
    // request and leaves the current multicast ciphers alone. With a count of 0 the loop is
    // skipped and an empty list is passed on.
    for (ULONG i = 0; i < count; ++i) {
        bool vendor;
        ULONG native = map_vendor(port, rd32(list + LIST_HEAD + 4 * i), &vendor);
        if (Port11MapCipherToUmac(native, &indices[i]) != NDIS_STATUS_SUCCESS)
            return NDIS_STATUS_INVALID_DATA;
    }
    return wlan_set_mcast_ciphers(port->Vap, indices, count);
}

// ---- Keys ----------------------------------------------------------------------------------------
NDIS_STATUS Port11SetDefaultKeyId(MP_PORT *port, ULONG index)
{
    // The index must be below the number of keys the hardware holds, which also keeps the
    // narrowing to USHORT from changing it.
    if (index >= wyn_hw_max_keys(port->HwDevice) || !port->Vap)
        return NDIS_STATUS_INVALID_DATA;
    wlan_set_default_keyid(port->Vap, static_cast<USHORT>(index));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11DeleteKey(MP_PORT *port, USHORT keyIndex, const UCHAR peer[6])
{
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    return wlan_del_key(port->Vap, keyIndex, peer) == STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
}

// Unpacks the key layout of each algorithm into one wlan_key_request. The request borrows the
// caller's peer address and key bytes, so both must stay valid until wlan_set_key returns.
NDIS_STATUS Port11InstallKey(MP_PORT *port, const UCHAR peer[6], USHORT keyIndex, ULONG direction, BOOLEAN isStatic,
                             ULONG algorithm, ULONG keyLength, const UCHAR *key)
{
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    bool vendor = false;
    ULONG native = map_vendor(port, algorithm, &vendor);
    // ALG_WEP names no length, and key_algorithm_ok checks only the hardware for it, so the length
    // is enforced here.
    if (native == ALG_WEP && keyLength != 5 && keyLength != 13)
        return NDIS_STATUS_INVALID_DATA;
    wlan_key_request req{};
    req.macaddr = peer;
    // Directions 1 and 2 become 1 and 0, and anything else becomes 2. Port11SetDefaultKey passes 3
    // and so gets 2.
    req.direction = direction == 1 ? 1 : direction == 2 ? 0 : 2;
    // Bit 0 marks a static key and bit 1 a key that arrived under a vendor code, since the cipher
    // field alone no longer shows that.
    req.flags = (isStatic ? 1u : 0u) | (vendor ? 2u : 0u);
    req.wapi_keyix = 0;
    switch (native) {
    case ALG_TKIP: {
        // The inner lengths come from the request: both keys must lie
        // inside the element.
        if (keyLength < TKIP_FIXED)
            return NDIS_STATUS_INVALID_DATA;
        ULONG tkipLength = rd32(key + 8), micLength = rd32(key + 12);
        // The order matters because the lengths are unsigned: once tkipLength is known to fit, the
        // last subtraction cannot wrap. With keyLength 48 and tkipLength 16, 48 - 16 - 16 leaves
        // exactly the 16 bytes of MIC key.
        if (micLength != TKIP_MIC_KEY_LENGTH || tkipLength > keyLength - TKIP_FIXED ||
            micLength > keyLength - TKIP_FIXED - tkipLength)
            return NDIS_STATUS_INVALID_DATA;
        ULONGLONG iv = 0;
        // Only 6 bytes are copied into a zeroed 64-bit value, so the padding after the IV cannot
        // leak into the counter.
        std::memcpy(&iv, key, 6);
        req.rx_counter = iv;
        req.key_len = static_cast<USHORT>(tkipLength);
        // The MIC key follows the TKIP key as two 8-byte halves. For a 16-byte TKIP key they start
        // at 16 and 24, and data_len is 32.
        req.txmic_offset = static_cast<USHORT>(tkipLength);
        req.rxmic_offset = static_cast<USHORT>(tkipLength + 8);
        req.key_data = key + TKIP_FIXED;
        req.data_len = tkipLength + micLength;
        break;
    }
    case ALG_CCMP:
    case ALG_BIP: {
        if (keyLength < CCMP_FIXED)
            return NDIS_STATUS_INVALID_DATA;
        ULONG ccmpLength = rd32(key + 8);
        // The inner length is also request data and must fit behind the 12 fixed bytes: a
        // keyLength of 28 allows a key of at most 16. ALG_BIP uses the same layout.
        if (ccmpLength > keyLength - CCMP_FIXED)
            return NDIS_STATUS_INVALID_DATA;
        ULONGLONG iv = 0;
        std::memcpy(&iv, key, 6);
        req.rx_counter = iv;
        req.key_len = static_cast<USHORT>(ccmpLength);
        req.key_data = key + CCMP_FIXED;
        req.data_len = ccmpLength;
        break;
    }
    case ALG_WAPI:
        // The value is a 16-byte key followed by 16 bytes of MIC key, split at offsets 16 and 24.
        // A longer value is accepted, but only its first 32 bytes are used.
        if (keyLength < 2 * WAPI_KEY_LENGTH)
            return NDIS_STATUS_INVALID_DATA;
        req.key_len = WAPI_KEY_LENGTH;
        req.txmic_offset = 16;
        req.rxmic_offset = 24;
        req.key_data = key;
        req.data_len = 2 * WAPI_KEY_LENGTH;
        break;
    // The remaining codes, such as the WEP ones, carry the bare key with no header. A code with no
    // cipher mapping also lands here and is refused just below, before the vap sees it.
    default:
        req.key_len = static_cast<USHORT>(keyLength);
        req.key_data = key;
        req.data_len = keyLength;
        break;
    }
    NDIS_STATUS status = Port11MapCipherToUmac(native, &req.cipher);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    return wlan_set_key(port->Vap, keyIndex, &req) == STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                       : NDIS_STATUS_INVALID_DATA;
}

// DOT11_CIPHER_DEFAULT_KEY_VALUE: header, key index, algorithm, peer
// address, delete and static flags, key length, key.
NDIS_STATUS Port11SetDefaultKey(MP_PORT *port, const UCHAR *request, ULONG length)
{
    // Must precede the key length check: a shorter request would make length - DEFAULT_KEY_FIXED
    // wrap to a huge value and let any key length through.
    if (length < DEFAULT_KEY_FIXED)
        return NDIS_STATUS_INVALID_DATA;
    ULONG index = rd32(request + 4), algorithm = rd32(request + 8);
    const UCHAR *peer = request + 12;
    bool isDelete = request[18] != 0, isStatic = request[19] != 0;
    ULONG keyLength = rd16(request + 20);
    if (keyLength > length - DEFAULT_KEY_FIXED)
        return NDIS_STATUS_INVALID_DATA;
    // Indices 0 to 3 are open to all algorithms; only ALG_BIP may go higher.
    if (index >= 4 && algorithm != ALG_BIP)
        return NDIS_STATUS_INVALID_DATA;
    if (safe_mode(port))
        return STATUS_INVALID_DEVICE_STATE;
    if (!key_algorithm_ok(port, algorithm, keyLength, false))
        return NDIS_STATUS_INVALID_DATA;
    NDIS_STATUS status = isDelete ? Port11DeleteKey(port, static_cast<USHORT>(index), peer)
                                  : Port11InstallKey(port, peer, static_cast<USHORT>(index), 3, isStatic, algorithm,
                                                     keyLength, request + DEFAULT_KEY_FIXED);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    static const UCHAR zero[6] = {};
    // In ad hoc mode a non-zero address means the key belongs to one peer, so installing it must
    // not change the port's own default key id.
    bool perPeer = is_adhoc(port) && std::memcmp(peer, zero, 6) != 0;
    // A shared key installed at index 0 selects id 0, except for ALG_WEP and ALG_WEP40, which
    // leave the current id alone. Every case outside this branch, deletes included, selects the
    // request's index on access point ports and changes nothing on others.
    if (!isDelete && index == 0 && !perPeer) {
        if (algorithm != ALG_WEP && algorithm != ALG_WEP40)
            Port11SetDefaultKeyId(port, 0);
    } else if (is_ap(port)) {
        Port11SetDefaultKeyId(port, index);
    }
    return NDIS_STATUS_SUCCESS;
}

// A list of DOT11_CIPHER_KEY_MAPPING_KEY_VALUE: peer address, algorithm,
// direction, delete and static flags, key length, key.
NDIS_STATUS Port11SetKeyMappingKeys(MP_PORT *port, const UCHAR *list, ULONG length)
{
    if (length == 0)
        return NDIS_STATUS_INVALID_DATA;
    if (safe_mode(port))
        return STATUS_INVALID_DEVICE_STATE;
    // Keeps the first install failure for the return value. A failed delete does not count, so
    // removing a key that is not there does not fail the list.
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    ULONG at = 0;
    // Entries vary in length, each being 20 bytes plus its key: two 5-byte keys put the entries at
    // 0 and 25 and end at 50. Because the key length is checked against what is left, at never
    // passes length and the subtraction cannot wrap. Entries are applied as they are reached and
    // are not rolled back if a later one is malformed.
    while (length - at >= KEY_MAPPING_FIXED) {
        const UCHAR *e = list + at;
        ULONG algorithm = rd32(e + 8), direction = rd32(e + 12);
        bool isDelete = e[16] != 0, isStatic = e[17] != 0;
        ULONG keyLength = rd16(e + 18);
        if (keyLength > length - at - KEY_MAPPING_FIXED)
            return NDIS_STATUS_INVALID_DATA;
        bool ok = key_algorithm_ok(port, algorithm, keyLength, isDelete);
        // key_algorithm_ok rejects the vendor codes, so a station accepts them here if the
        // hardware has either TKIP or AES.
        if (!ok && is_sta(port) && (algorithm == ALG_VENDOR_TKIP || algorithm == ALG_VENDOR_CCMP))
            ok = hw_has(port, HW_TKIP) || hw_has(port, HW_AES);
        if (!ok)
            return NDIS_STATUS_INVALID_DATA;
        NDIS_STATUS status;
        if (isDelete) {
            status = Port11DeleteKey(port, KEYIX_MAPPING, e);
        } else {
            status = Port11InstallKey(port, e, KEYIX_MAPPING, direction, isStatic, algorithm, keyLength,
                                      e + KEY_MAPPING_FIXED);
            if (status == NDIS_STATUS_SUCCESS && is_sta(port)) {
                // Tests the original code, not the mapped one. Each successful install updates the
                // state, so after a list it reflects the last key that went in.
                if (StaCcxIsIhvCcmpCipher(algorithm) || StaCcxIsIhvTkipCipher(algorithm))
                    StaCcxSetIhvCipher(port);
                else
                    StaCcxClearIhvCipher(port);
            }
        }
        // A key that did not install is the request's failure; the keys
        // after it are still tried.
        if (status != NDIS_STATUS_SUCCESS && result == NDIS_STATUS_SUCCESS && !isDelete)
            result = status;
        at += KEY_MAPPING_FIXED + keyLength;
    }
    // Between 1 and 19 leftover bytes cannot form an entry and make the request invalid, though
    // the entries before them have been processed.
    if (at != length)
        return NDIS_STATUS_INVALID_DATA;
    return result;
}

// ---- Privacy exemptions ------------------------------------------------------------------------------
NDIS_STATUS Port11SetPrivacyExemptionList(MP_PORT *port, const UCHAR *list, ULONG *bytesRead)
{
    ULONG count = rd32(list + 4);
    ieee80211_privacy_exemption kept[4];
    ULONG n = 0;
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *e = list + LIST_HEAD + 6 * i;
        USHORT ether = rd16(e), action = rd16(e + 2), packet = rd16(e + 4);
        // Entries with an unknown action or packet type are skipped, not refused, and take up none
        // of the four slots. A fifth valid entry fails the request before the vap's list is
        // touched.
        if ((action != 1 && action != 2) || packet < 1 || packet > 3)
            continue;
        if (n == 4)
            return NDIS_STATUS_INVALID_LENGTH;
        // The EtherType is byte-swapped for the vap, so 0x8E88 as read becomes 0x888E. Action and
        // packet type start at 1 in the request and at 0 in the vap; Port11GetPrivacyExemptionList
        // reverses all three conversions.
        kept[n].ether_type = static_cast<USHORT>((ether >> 8) | (ether << 8));
        kept[n].action = action - 1u;
        kept[n].packet_type = packet - 1u;
        ++n;
    }
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    NDIS_STATUS status = wlan_set_privacy_exemptions(port->Vap, kept, n);
    if (status == NDIS_STATUS_SUCCESS)
        *bytesRead = LIST_HEAD + count * 6;
    return status;
}

NDIS_STATUS Port11GetPrivacyExemptionList(MP_PORT *port, UCHAR *buffer, ULONG length, ULONG *bytesWritten,
                                          ULONG *bytesNeeded)
{
    // Without a vap the count stays 0 and the result is a list with no entries. The size needed
    // ranges from 12 bytes for none to 36 for four.
    ieee80211_privacy_exemption entries[4];
    ULONG count = 0;
    if (port->Vap)
        wlan_get_privacy_exemptions(port->Vap, entries, &count, 4);
    if (count > 4)
        count = 4;
    *bytesNeeded = LIST_HEAD + count * 6;
    if (length < *bytesNeeded) {
        *bytesWritten = length >= LIST_HEAD ? LIST_HEAD : 0;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    ULONG words[2] = {count, count};
    // Writes the entry count and the total count, which are equal because the list is returned
    // whole or not at all. The 4-byte object header before them is left to the caller.
    std::memcpy(buffer + 4, words, 8);
    for (ULONG i = 0; i < count; ++i) {
        UCHAR *e = buffer + LIST_HEAD + 6 * i;
        USHORT ether = static_cast<USHORT>(entries[i].ether_type);
        ether = static_cast<USHORT>((ether >> 8) | (ether << 8));
        USHORT action = entries[i].action == 0 ? 1 : 2;
        USHORT packet = static_cast<USHORT>(entries[i].packet_type == 0 ? 1 : entries[i].packet_type == 1 ? 2 : 3);
        std::memcpy(e, &ether, 2);
        std::memcpy(e + 2, &action, 2);
        std::memcpy(e + 4, &packet, 2);
    }
    *bytesWritten = *bytesNeeded;
    return NDIS_STATUS_SUCCESS;
}

// ---- Channel, configuration, stop ----------------------------------------------------------------------
NDIS_STATUS Port11SetChannel(MP_PORT *port, ULONG channel)
{
    // Only stations and access point ports can be given a channel; client and device ports are
    // refused, as is a port without a vap.
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA:
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_WFD_GO:
    case MP_PORT_TYPE_P2P_GO:
        return port->Vap && wlan_set_channel(port->Vap, static_cast<int>(channel)) == STATUS_SUCCESS
                   ? NDIS_STATUS_SUCCESS
                   : STATUS_INVALID_PARAMETER;
    default: return STATUS_INVALID_PARAMETER;
    }
}

NDIS_STATUS Port11SetAutoConfigEnabled(MP_PORT *port, ULONG flags)
{
    // A station accepts just the two low flag bits. Port types with no auto-configuration handler
    // report success and ignore the flags.
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA:
        if (flags > 3)
            return NDIS_STATUS_INVALID_DATA;
        return Sta11SetAutoConfigEnabled(port, flags);
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_P2P_GO: return Ap11SetAutoConfigEnabled(port, flags);
    default: return NDIS_STATUS_SUCCESS;
    }
}

NDIS_STATUS Port11SetExcludeUnencrypted(MP_PORT *port, UCHAR value)
{
    // Without a vap there is nowhere to keep the setting.
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    wlan_set_param(port->Vap, 31, value);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11SetDesiredBssidList(MP_PORT *port, const UCHAR *list, ULONG *bytesRead)
{
    ULONG count = rd32(list + 4);
    // The packed 6-byte addresses go to the vap as they stand. A missing vap and a refused list
    // return the same status, and *bytesRead is set only on success: 24 for two addresses.
    if (!port->Vap || wlan_aplist_set_desired_bssid_list(port->Vap, count, list + LIST_HEAD) != 0)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    *bytesRead = LIST_HEAD + count * 6;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11StopPort(MP_PORT *port)
{
    // The mutex is held for the whole stop. The wait has no timeout, so the caller must be at an
    // IRQL where blocking is allowed.
    KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // Cases set status and break rather than return, so that every path reaches the mutex release.
    // Only the station's handler supplies a status of its own; the other handled types report
    // success.
    switch (port->PortType) {
    case MP_PORT_TYPE_EXTSTA: status = StaDisconnectAdHoc(port); break;
    case MP_PORT_TYPE_EXTAP:
    case MP_PORT_TYPE_P2P_GO: Ap11StopAp(port); break;
    case MP_PORT_TYPE_WFD_CLIENT: WfdClient11HaltPort(port); break;
    case MP_PORT_TYPE_P2P_CLIENT: P2pClient11HaltPort(port); break;
    default: status = STATUS_INVALID_PARAMETER; break;
    }
    KeReleaseMutex(&port->PortMutex, FALSE);
    return status;
}

// ---- Small port values ------------------------------------------------------------------------------
ULONG Port11GetDefaultKeyId(MP_PORT *port) { return port->Vap ? wlan_get_default_keyid(port->Vap) : 0; }

ULONG Port11GetOperationMode(MP_PORT *port) { return port->OpMode; }

// Adds the node's address to the vap's peer table unless it is already there, and returns the
// resulting entry count. A duplicate or a full table leaves the count as it was, so the result
// does not say whether the address was added.
ULONG Port11AddPeerAddress(ieee80211vap *vap, ieee80211_node *ni)
{
    const UCHAR *mac = wlan_node_getmacaddr(ni);
    // The search and the append share one lock hold; otherwise two callers could both miss the
    // same address and add it twice, or claim the same slot.
    qfw_os_spin_lock(&vap->vap_lock);
    ULONG n = vap->vap_peer_addr_count;
    bool listed = false;
    for (ULONG i = 0; i < n && !listed; ++i)
        listed = std::memcmp(vap->vap_peer_addrs[i], mac, 6) == 0;
    if (!listed && n < IEEE80211_VAP_PEER_ADDRS) {
        std::memcpy(vap->vap_peer_addrs[n], mac, 6);
        vap->vap_peer_addr_count = static_cast<UCHAR>(++n);
    }
    qfw_os_spin_unlock(&vap->vap_lock);
    return n;
}

NDIS_STATUS Port11SetVapParam46(MP_PORT *port, const UCHAR *value, ULONG length, ULONG *needed)
{
    MP_ADAPTER *adapter = port->Adapter;
    // Decides which family of Wi-Fi Direct ports may set the value: the P2P client and group owner
    // when the hardware has the feature and the adapter has Dot11ExtSwitch, otherwise the WFD
    // pair. Stations qualify either way.
    const bool p2p = adapter && adapter->HwDevice && (adapter->HwDevice->ic.ic_feature_flags & IEEE80211_FEAT_P2P) &&
                     adapter->Dot11ExtSwitch;
    const ULONG t = port->PortType;
    const bool allowed = t == MP_PORT_TYPE_EXTSTA ||
                         (p2p ? t == MP_PORT_TYPE_P2P_CLIENT || t == MP_PORT_TYPE_P2P_GO
                              : t == MP_PORT_TYPE_WFD_CLIENT || t == MP_PORT_TYPE_WFD_GO);
    if (!allowed)
        return NDIS_STATUS_NOT_SUPPORTED;
    // An empty request is answered with the size required, one byte. This is the only path that
    // writes *needed, and only the first byte of a longer value is used.
    if (!value || length == 0) {
        *needed = 1;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!port->Vap || wlan_set_param(port->Vap, 46, value[0]) != 0)
        return STATUS_UNSUCCESSFUL;
    return NDIS_STATUS_SUCCESS;
}
