// Private set OIDs of the driver's own tools and the companion service:
// regulatory and transmit-power controls, power-save controls, WAPI keys,
// chain mask, application elements, antenna training and the shutdown
// preparation; and the set handlers the query and extension paths share.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_Registry.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211_country.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/ieee80211_vap.h"

namespace {
// These codes have internal linkage and are matched only in the switch of MpSetPrivateOid; the
// MP_OID_PRIV_ codes in that switch come from the included headers. A new code needs a case there
// too, or the request ends in NDIS_STATUS_INVALID_OID.
constexpr NDIS_OID ADD_TS = 0xFF000034, ADD_TS2 = 0xFF000035, DEL_TS = 0xFF000036;
constexpr NDIS_OID ROAMING_LEVEL = 0xFF00003F;
constexpr NDIS_OID STATE_FLAGS = 0xFF000040;
constexpr NDIS_OID LED_BLINK = 0xFF000044;
constexpr NDIS_OID POWER_SAVE_MODE = 0xFF000047;
constexpr NDIS_OID BMISS_RXFILTER = 0xFF000062;
constexpr NDIS_OID FORCED_POWER_SAVE = 0xFF100102;
constexpr NDIS_OID PARAM28_DISCONNECT = 0xFF100103;
constexpr NDIS_OID WAPI_MODE = 0xFF300003;
constexpr NDIS_OID WAPI_PARAMS = 0xFF300005;
constexpr NDIS_OID WAPI_KEY = 0xFF30000A;
constexpr NDIS_OID RADIO_SWITCH = 0xFF500016;
constexpr NDIS_OID CONTEXT_WORD = 0xFF600002;
constexpr NDIS_OID AMP_KEYS = 0xFF80000A;
constexpr NDIS_OID AMP_RTS = 0xFF80000D;
constexpr NDIS_OID APP_IE = 0xFFA3000F;
constexpr NDIS_OID VENDOR_IE = 0xFF000060;
constexpr NDIS_OID VAP_EXTENSION = 0xFFA30010;
constexpr NDIS_OID AMP_START = 0xFF800005;
constexpr NDIS_OID AMP_DISCONNECT = 0xFF800006;
constexpr NDIS_OID AMP_PEER_CONNECT = 0xFF800007;
constexpr NDIS_OID AMP_PEER_DISCONNECT = 0xFF800008;
constexpr NDIS_OID AMP_PEER_NODE = 0xFF80000B;

constexpr ULONG VENDOR_IE_HEAD = 12;
constexpr ULONG VENDOR_IE_TAG = POOL_TAG("WynM");
// The vap's private extension record: value (u16), byte, set mark, flag.
constexpr ULONG EXTENSION_RECORD = 264;
// Byte offsets into the record. The first three bytes line up with the three-byte request, so
// set_vap_extension can copy them one for one; the set mark and the flag exist only in the record.
constexpr ULONG EXT_VALUE = 0, EXT_BYTE = 2, EXT_SET = 3, EXT_FLAG = 4;
constexpr ULONG EXTENSION_REQUEST = 3;
constexpr ULONG AMP_START_REQUEST = 40;
constexpr ULONG AMP_PEER_REQUEST = 7;
constexpr ULONG AMP_PEER_ADDRESS = 6;

// Values set_forced_power_save writes to the adapter's PowerSaveModeWord. The POWER_SAVE_MODE
// request writes the same word with whatever value the caller sends.
constexpr ULONG PS_MODE_FORCED = 0;
constexpr ULONG PS_MODE_NORMAL = 2;
constexpr ULONG VAP_PARAM_28 = 28;
constexpr ULONG MAX_TX_LIMIT = 50;
constexpr ULONG MAX_CHAIN_MASK = 2;
constexpr ULONG ANTENNA_PARAMS = 15;
constexpr ULONG ANTENNA_PARAMS_LENGTH = 13;
constexpr ULONG APP_IE_HEAD = 8;
constexpr ULONG WFD_CHANNEL_REQUEST = 5;

// WAPI key request.
constexpr ULONG WAPI_REQUEST = 557;
// Offsets in the packed request. The words at 21, 25, 281 and 285 are not aligned, so the fields
// are fetched with MpGet32 and memcpy instead of through a struct. Each key area spans 256 bytes
// (25 + 256 = 281), of which only the first 16 are used.
constexpr ULONG WAPI_INDEX = 8, WAPI_PEER = 9, WAPI_KEY_LENGTH = 21, WAPI_KEY_BYTES = 25, WAPI_MIC_LENGTH = 281,
                WAPI_MIC_BYTES = 285;
constexpr ULONG WAPI_KEY_MAX = 16;
constexpr ULONG WAPI_ALGORITHM = 0x80000003;
// Large enough for either key layout: the key mapping form ends at 20 + 32 = 52 and the default
// key form at 22 + 32 = 54. A longer key or a larger head must raise this too.
constexpr ULONG WAPI_RECORD = 56;
constexpr ULONG KEY_MAPPING_HEAD = 20;
constexpr ULONG DEFAULT_KEY_HEAD = 22;
constexpr ULONG WAPI_TAG = POOL_TAG("WynM");

// A buffer below min: bytes needed and the row's status.
bool short_buffer(ULONG length, ULONG min, ULONG needed, NDIS_STATUS status, ULONG *bytesNeeded, NDIS_STATUS *out)
{
    // True means the caller must return *out at once. On false neither output is touched, so the
    // caller's status variable is still unset and has to be assigned before it is used.
    if (length >= min)
        return false;
    *bytesNeeded = needed;
    *out = status;
    return true;
}

NDIS_STATUS set_reg_domain(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    if (short_buffer(length, 4, 4, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
        return s;
    if (!port->Ic)
        return STATUS_INVALID_DEVICE_STATE;
    *bytesRead = 4;
    // Only the low 16 bits of the request word reach the regulatory code, so 0x00010348 is taken
    // as 0x0348. The four bytes count as read even when the domain is refused.
    return ieee80211_set_regdomain(port->Ic, static_cast<USHORT>(MpGet32(b))) == 0 ? NDIS_STATUS_SUCCESS
                                                                                   : NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS set_tx_power(MP_PORT *port, NDIS_OID oid, const UCHAR *b, ULONG length, ULONG *bytesRead,
                         ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    if (short_buffer(length, 8, 8, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
        return s;
    *bytesRead = 8;
    // Two words, band then value. Both OIDs share this layout and the band check; bytesRead is
    // already 8 here, so a rejected band or limit still reports the request as consumed.
    ULONG band = MpGet32(b), value = MpGet32(b + 4);
    if (band > 1)
        return NDIS_STATUS_INVALID_DATA;
    if (oid == MP_OID_PRIV_TX_POWER_LIMIT) {
        if (value > MAX_TX_LIMIT)
            return NDIS_STATUS_INVALID_DATA;
        // The hardware call takes twice the requested number. The largest accepted limit, 50, is
        // passed as 100, and 51 is refused before the doubling.
        wyn_hw_set_txpowlimit(port->HwDevice, value * 2, 0, band);
    } else {
        // The adjustment is signed, unlike the limit: a request word of 0xFFFFFFFF is -1 and goes
        // down as -2. The cast has to come before the multiplication to keep that sign.
        wyn_hw_setTxPwrAdjust(port->HwDevice, static_cast<LONG>(value) * 2, band);
    }
    return NDIS_STATUS_SUCCESS;
}

// The forced power save the port type knows; the adapter's mode word
// follows only a change that took.
NDIS_STATUS set_forced_power_save(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    if (short_buffer(length, 1, 1, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
        return s;
    // Any nonzero byte enters forced power save; zero leaves it.
    bool enter = b[0] != 0;
    s = enter ? Port11EnterForcedPowerSave(port) : Port11LeaveForcedPowerSave(port);
    // On failure the port type's status is returned and the word keeps its former value, so it
    // does not claim a mode the port refused to enter or leave.
    if (s == NDIS_STATUS_SUCCESS)
        port->Adapter->PowerSaveModeWord = enter ? PS_MODE_FORCED : PS_MODE_NORMAL;
    return s;
}

// Gate for the WAPI requests, read from registry group 0 on each call. A missing group counts as
// not configured, so those requests then answer NDIS_STATUS_NOT_SUPPORTED.
bool wapi_configured(MP_ADAPTER *adapter)
{
    const UCHAR *group0 = MpGetRegistryGroup(adapter, 0);
    return group0 && MpGet32(group0 + MP_REG0_WAPI) != 0;
}

NDIS_STATUS set_wapi_mode(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    // Tested before the length, so a caller on a machine without WAPI learns that it is
    // unsupported instead of being asked for a larger buffer.
    if (!wapi_configured(port->Adapter))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (short_buffer(length, 4, 4, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
        return s;
    *bytesRead = 4;
    switch (MpGet32(b)) {
    case 0: {
        // One-entry cipher lists of algorithm 0 (none).
        UCHAR list[16] = {0x80, 1, 16, 0};
        // The initializer is the NDIS object header: type 0x80, revision 1, size 16 in
        // little-endian order. The two words written here are the entry count and the total count;
        // the algorithm word at 12 stays zero from the initializer.
        MpPut32(list + 4, 1);
        MpPut32(list + 8, 1);
        // A local count for the two cipher calls, so that whatever they report does not replace
        // the 4 bytes already given as read for this request.
        ULONG read = 0;
        Port11SetUnicastCipherAlgorithm(port, list, &read);
        Port11SetMulticastCipherAlgorithm(port, list, &read);
        break;
    }
    // Modes 1 and 2 act only when the port has a vap. Without one, and for any value above 2, the
    // request succeeds and changes nothing.
    case 1:
        if (port->Vap)
            ieee80211_set_wapi(port->Vap, 11);
        break;
    case 2:
        if (port->Vap)
            ieee80211_set_wapi(port->Vap, 7);
        break;
    default: break;
    }
    return NDIS_STATUS_SUCCESS;
}

// The key then the MIC key, 32 bytes, behind a record's head.
void wapi_key_material(const UCHAR *b, UCHAR *out)
{
    // Both halves are copied at the full 16 bytes whatever lengths the request states, giving the
    // key at 0 to 15 and the MIC key at 16 to 31. The source must be a whole WAPI_REQUEST and out
    // must have 32 bytes of room; set_wapi_key checks the former before calling.
    std::memcpy(out, b + WAPI_KEY_BYTES, WAPI_KEY_MAX);
    std::memcpy(out + WAPI_KEY_MAX, b + WAPI_MIC_BYTES, WAPI_KEY_MAX);
}

void wipe_record(UCHAR *p, ULONG n)
{
    // The volatile pointer keeps the compiler from dropping these stores as dead writes to memory
    // that is about to be freed, which it could do with a plain memset.
    volatile UCHAR *v = p;
    while (n--)
        *v++ = 0;
}

NDIS_STATUS set_wapi_key(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    MP_ADAPTER *adapter = port->Adapter;
    if (!wapi_configured(adapter))
        return NDIS_STATUS_NOT_SUPPORTED;
    if (short_buffer(length, WAPI_REQUEST, WAPI_REQUEST, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
        return s;
    // The first word selects the key: 0 is a key for one peer, 1 is a default (group) key.
    ULONG kind = MpGet32(b), index = b[WAPI_INDEX];
    // These checks cover every kind, including those that install nothing. Each stated length may
    // be at most 16, and the key index must be 0 or 1.
    if (index > 1 || MpGet32(b + WAPI_MIC_LENGTH) > WAPI_KEY_MAX || MpGet32(b + WAPI_KEY_LENGTH) > WAPI_KEY_MAX)
        return NDIS_STATUS_INVALID_DATA;
    if (kind > 1) {
        *bytesRead = WAPI_REQUEST;
        // Other kinds are consumed and answered with success without building a record, so no key
        // changes.
        return NDIS_STATUS_SUCCESS;
    }
    auto *record = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(port->MiniportAdapterHandle, WAPI_RECORD, WAPI_TAG,
                                                                 NormalPoolPriority, __FILE__, __LINE__, 0));
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The handlers below rely on the zeroes: the delete byte stays false, the upper byte of the
    // 16-bit key length stays 0, and the padding is defined.
    std::memset(record, 0, WAPI_RECORD);
    if (kind == 0) {
        // DOT11_CIPHER_KEY_MAPPING_KEY_VALUE: peer, algorithm, direction,
        // delete, static, key length, key.
        std::memcpy(record, b + WAPI_PEER, 6);
        MpPut32(record + 8, WAPI_ALGORITHM);
        // Direction 3 is DOT11_DIR_BOTH, so the key serves received and sent frames alike.
        MpPut32(record + 12, 3);
        record[17] = 1;
        // Low byte of the little-endian key length at 18. It counts both halves, 16 bytes of key
        // and 16 of MIC key.
        record[18] = 32;
        wapi_key_material(b, record + KEY_MAPPING_HEAD);
        // The key mapping layout has no index field, so the index travels beside it in the
        // adapter. It is written before the install call and stays even if that call fails.
        adapter->WapiKeyIndex = static_cast<UCHAR>(index);
        // The list is the one entry, without the record's tail padding.
        s = Port11SetKeyMappingKeys(port, record, KEY_MAPPING_HEAD + 32);
    } else {
        // DOT11_CIPHER_DEFAULT_KEY_VALUE: header, index, algorithm, group
        // address, delete, static, key length, key.
        MpPutObjectHeader(record, WAPI_RECORD);
        // Unlike the key mapping form, this layout has its own index field, so WapiKeyIndex is
        // left alone here.
        MpPut32(record + 4, index);
        MpPut32(record + 8, WAPI_ALGORITHM);
        std::memcpy(record + 12, b + WAPI_PEER, 6);
        // Sets the group bit in the first address byte, so the address is a group address whatever
        // the caller sent: 0x02 becomes 0x03, and 0x01 stays as it is.
        record[12] |= 1;
        record[19] = 1;
        record[20] = 32;
        wapi_key_material(b, record + DEFAULT_KEY_HEAD);
        // The full 56 bytes are passed, matching the size given to MpPutObjectHeader, although the
        // key ends at 54.
        s = Port11SetDefaultKey(port, record, WAPI_RECORD);
    }
    // Runs after success and failure alike, since both branches meet here, and must come before
    // the free: the record holds key bytes that would otherwise stay in released pool memory.
    wipe_record(record, WAPI_RECORD);
    qfw_os_mem_free_tracked(record);
    // A key that did not install is reported as such.
    if (s == NDIS_STATUS_SUCCESS)
        *bytesRead = WAPI_REQUEST;
    return s;
}

NDIS_STATUS set_chain_mask(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    if (short_buffer(length, 4, 4, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
        return s;
    *bytesRead = 4;
    // Values 0, 1 and 2 pass; 3 and above are not accepted. The four bytes count as read in either
    // case.
    ULONG mask = MpGet32(b);
    if (mask > MAX_CHAIN_MASK)
        return NDIS_STATUS_NOT_ACCEPTED;
    wyn_hw_update_chainmask_for_channel(port->HwDevice, static_cast<int>(mask));
    return NDIS_STATUS_SUCCESS;
}

// Application element: frame type, element length, element; all of it
// inside the buffer. It goes on the port's own handle on its vap.
NDIS_STATUS set_app_ie(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    if (short_buffer(length, APP_IE_HEAD, APP_IE_HEAD, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
        return s;
    // The first check makes b[7] readable; only then can the full size be worked out. An element
    // of 5 bytes needs 8 + 5 = 13, and a shorter buffer gets 13 back in bytesNeeded.
    ULONG need = APP_IE_HEAD + b[7];
    if (short_buffer(length, need, need, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
        return s;
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    // The handle is made on first use and kept in the port, so later requests set their element
    // through the same handle instead of creating another.
    if (!port->PrivateAppIe)
        port->PrivateAppIe = wlan_mlme_app_ie_create(port->Vap);
    if (!port->PrivateAppIe)
        return STATUS_INVALID_DEVICE_STATE;
    if (wlan_mlme_app_ie_set(port->PrivateAppIe, b[6], b + APP_IE_HEAD, b[7]) != STATUS_SUCCESS)
        return NDIS_STATUS_INVALID_DATA;
    // Nine bytes read, as the answer has always said, but never more than
    // the request holds: one with an empty element is just its head.
    *bytesRead = need < APP_IE_HEAD + 1 ? need : APP_IE_HEAD + 1;
    return NDIS_STATUS_SUCCESS;
}

// Antenna training: the event word, and for new parameters the bytes at 4,
// 8 and 12.
NDIS_STATUS set_antenna_event(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    if (short_buffer(length, 4, 4, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
        return s;
    ULONG event = MpGet32(b);
    // Only the parameter event needs more than the event word. Its last byte sits at offset 12,
    // hence the minimum of 13; for any other event four bytes are enough.
    if (event == ANTENNA_PARAMS &&
        short_buffer(length, ANTENNA_PARAMS_LENGTH, ANTENNA_PARAMS_LENGTH, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
        return s;
    // Training restarts (event 10) and parameters (event 15) go to the
    // lower MAC's antenna training; other events it ignores.
    return wyn_hw_antcfg_event(port->HwDevice, b, length, bytesNeeded);
}

// The station's private association elements {flags, offset, length}.
NDIS_STATUS set_vendor_ie(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    NDIS_STATUS s;
    if (short_buffer(length, VENDOR_IE_HEAD, VENDOR_IE_HEAD, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
        return s;
    if (port->PortType != MP_PORT_TYPE_EXTSTA)
        return NDIS_STATUS_INVALID_DATA;
    *bytesRead = VENDOR_IE_HEAD;
    // Only the 12-byte head has been checked here, so the whole buffer and its length go along for
    // the elements the head points to. A failure leaves bytesRead at 12, while success reports the
    // full length.
    s = Sta11SetPrivateAssocIes(port, b, length);
    if (s == NDIS_STATUS_SUCCESS)
        *bytesRead = length;
    return s;
}

NDIS_STATUS set_vap_extension(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    if (!port->Vap)
        return STATUS_INVALID_DEVICE_STATE;
    // Allocated once and then reused through the port. This happens before the length check, so
    // even a short first request leaves a zeroed record behind, with its set mark still 0.
    if (!port->PrivateExtension) {
        port->PrivateExtension = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(
            port->MiniportAdapterHandle, EXTENSION_RECORD, VENDOR_IE_TAG, NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!port->PrivateExtension)
            return STATUS_INVALID_DEVICE_STATE;
        std::memset(port->PrivateExtension, 0, EXTENSION_RECORD);
    }
    UCHAR *record = port->PrivateExtension;
    if (length < EXTENSION_REQUEST) {
        // A short request clears just the flag; the value, the byte and the set mark of an earlier
        // request survive.
        record[EXT_FLAG] = 0;
        *bytesNeeded = EXTENSION_REQUEST;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *bytesRead = EXTENSION_REQUEST;
    // The value is copied bytewise, low byte first: the bytes 0x34 0x12 stand for 0x1234.
    record[EXT_VALUE] = b[0];
    record[EXT_VALUE + 1] = b[1];
    record[EXT_BYTE] = b[2];
    // The set mark tells a stored value of zero apart from a record that was allocated but not yet
    // filled.
    record[EXT_SET] = 1;
    record[EXT_FLAG] = 0;
    return NDIS_STATUS_SUCCESS;
}

// The AMP requests: their length and state rules, then the AMP port's own
// handlers. Other ports do not support them.
NDIS_STATUS set_amp(MP_PORT *port, NDIS_OID oid, const UCHAR *b, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded)
{
    const bool isAmp = port->PortType == MP_PORT_TYPE_AMP;
    NDIS_STATUS s;
    MP_ADAPTER *adapter = port->Adapter;
    bool radioOff = (adapter->Flags & MP_ADAPTER_RADIO_OFF) != 0;
    switch (oid) {
    case AMP_START: {
        if (short_buffer(length, AMP_START_REQUEST, AMP_START_REQUEST, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
            return s;
        *bytesRead = AMP_START_REQUEST;
        if (radioOff)
            return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
        // The start request may arrive on any port; the AMP port is looked up through the adapter.
        // The other AMP requests act on the port they arrive on and refuse one of another type.
        MP_PORT *amp = Port11FindAmpPort(adapter);
        MP_PORT *first = adapter->PortList[0];
        // The cast to the station type is reached only after the port type test has passed. The
        // order of the && terms matters, because Settings exists only in a station port.
        bool adhoc = first && first->PortType == MP_PORT_TYPE_EXTSTA &&
                     reinterpret_cast<MP_STA_PORT *>(first)->Settings.desiredBssType == STA_BSS_TYPE_INDEPENDENT;
        // Starting needs an AMP port still in its initial state, and is refused while the first
        // port is a station set to an independent (ad hoc) network.
        if (!amp || amp->PortState != MP_PORT_INIT_STATE || adhoc)
            return STATUS_INVALID_DEVICE_STATE;
        return Amp11StartPort(amp, b, length);
    }
    case AMP_DISCONNECT: return isAmp ? Amp11Disconnect(port) : NDIS_STATUS_NOT_SUPPORTED;
    case AMP_PEER_CONNECT:
        if (short_buffer(length, AMP_PEER_REQUEST, AMP_PEER_REQUEST, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
            return s;
        *bytesRead = AMP_PEER_REQUEST;
        // The order of the tests decides the status: operating state, halt, the reserved flag,
        // radio, and port type last. A port of another type that is not operating therefore gets
        // STATUS_INVALID_DEVICE_STATE, not NDIS_STATUS_NOT_SUPPORTED.
        if (port->PortState != MP_PORT_OP_STATE)
            return STATUS_INVALID_DEVICE_STATE;
        if (adapter->Flags & MP_ADAPTER_HALT_IN_PROGRESS)
            return NDIS_STATUS_DOT11_MEDIA_IN_USE;
        if (adapter->Flags & MP_ADAPTER_RESERVED_20)
            return NDIS_STATUS_HARD_ERRORS;
        if (radioOff)
            return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
        // The request is a 6-byte peer address followed by one byte, which is passed separately.
        return isAmp ? Amp11ConnectPeer(port, b, b[6]) : NDIS_STATUS_NOT_SUPPORTED;
    case AMP_PEER_DISCONNECT:
        if (short_buffer(length, AMP_PEER_ADDRESS, AMP_PEER_ADDRESS, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
            return s;
        *bytesRead = AMP_PEER_ADDRESS;
        if (port->PortState != MP_PORT_OP_STATE)
            return STATUS_INVALID_DEVICE_STATE;
        return isAmp ? Amp11DisconnectPeer(port, b) : NDIS_STATUS_NOT_SUPPORTED;
    case AMP_PEER_NODE: {
        if (short_buffer(length, AMP_PEER_REQUEST, AMP_PEER_REQUEST, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
            return s;
        *bytesRead = AMP_PEER_REQUEST;
        if (!isAmp)
            return NDIS_STATUS_NOT_SUPPORTED;
        // Stays 0 when the seventh byte is nonzero; otherwise the hardware query fills it in
        // before it goes to the peer node.
        ULONG value = 0;
        if (b[6])
            wyn_hw_set_desc_tpc(port->HwDevice);
        else
            wyn_hw_get_cap15(port->HwDevice, &value);
        return Amp11SetPeerNodeParam(port, value, b);
    }
    default:
        if (short_buffer(length, AMP_PEER_REQUEST, AMP_PEER_REQUEST, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
            return s;
        *bytesRead = AMP_PEER_REQUEST;
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

// Shared by the query path, through MpPrepareOsShutdown, and the set path; caller only labels the
// debug line. The length is tested before b is read, so a null buffer is fine as long as its
// length is 0.
NDIS_STATUS prepare_shutdown(MP_PORT *port, const UCHAR *b, ULONG length, const char *caller)
{
    DbgPrintEx(80, 0, "%s - OID: OID_WYN_PREPARE_OS_SHUTDOWN\n", caller);
    if (length < 4)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    const UCHAR *group4 = MpGetRegistryGroup(port->Adapter, 4);
    // The word is kept only if the registry setting is on and this is a connected station port.
    // Otherwise the request still succeeds and KeepConnectionWord is unchanged.
    if (group4 && group4[MP_REG4_WAKE_AT_SHUTDOWN_A] && port->PortType == MP_PORT_TYPE_EXTSTA &&
        Port11IsConnected(port))
        port->Adapter->KeepConnectionWord = MpGet32(b);
    return NDIS_STATUS_SUCCESS;
}
} // namespace

NDIS_STATUS MpPrepareOsShutdown(MP_PORT *port, PVOID buffer, ULONG length)
{
    // A null buffer is given length 0, which makes the shared handler stop at its length test.
    return prepare_shutdown(port, static_cast<const UCHAR *>(buffer), buffer ? length : 0, "MpQueryInformation");
}

NDIS_STATUS MpSetSpectralControl(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesWritten,
                                 ULONG *bytesNeeded)
{
    if (!buffer || length < 4) {
        *bytesNeeded = 8;
        return NDIS_STATUS_INVALID_DATA;
    }
    auto *b = static_cast<UCHAR *>(buffer);
    *bytesWritten = length - 4;
    // Works in place: the first word selects the control, and the bytes after it are both input
    // and output. With a 12-byte buffer, 8 bytes go in and 8 are reported as written, not counting
    // the word. A 4-byte buffer is accepted with an empty payload.
    if (wyn_hw_spectral_control(port->HwDevice, MpGet32(b), b + 4, length - 4, b + 4, length - 4) != 0) {
        *bytesWritten = 0;
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

// The Wi-Fi Direct group owner's operating channel: 1 to 11, or 149 to 169
// on a device with 5 GHz.
NDIS_STATUS MpSetWfdOperatingChannel(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                     ULONG *bytesNeeded)
{
    if (!buffer || length < WFD_CHANNEL_REQUEST) {
        *bytesRead = length;
        *bytesNeeded = WFD_CHANNEL_REQUEST;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ieee80211com *ic = port->Ic;
    if (!ic)
        return STATUS_INVALID_DEVICE_STATE;
    // The channel is the fifth byte, which is why five bytes are the minimum; the first four are
    // not looked at.
    UCHAR channel = static_cast<const UCHAR *>(buffer)[4];
    bool fiveGhz = (ic->ic_modecaps & (1u << IEEE80211_MODE_11A)) != 0;
    // Purely a range test on the number: 12 and 36 are refused, while any number from 149 to 169
    // passes once the device has the 11A mode bit.
    bool ok = (channel >= 1 && channel <= 11) || (fiveGhz && channel >= 149 && channel <= 169);
    if (!ok)
        return STATUS_INVALID_PARAMETER;
    // Only records the choice in the shared ic; this function does not itself switch the channel.
    ic->ic_p2p_op_chan = channel;
    // Six bytes read, never more than the caller gave.
    *bytesRead = length < 6 ? length : 6;
    return NDIS_STATUS_SUCCESS;
}

// How long the AP start follows the channel of the last connection (s).
NDIS_STATUS MpSetChannelFollowTime(MP_PORT *port, PVOID buffer, ULONG length, ULONG *bytesRead,
                                   ULONG *bytesNeeded)
{
    if (!buffer || length < 4) {
        *bytesRead = length;
        *bytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!port->Ic)
        return STATUS_INVALID_DEVICE_STATE;
    // Stored as given, with no upper bound applied here. It sits in the ic, so it is shared by
    // whatever ports use that ic.
    port->Ic->ic_chan_follow_time = MpGet32(static_cast<const UCHAR *>(buffer));
    *bytesRead = 4;
    return NDIS_STATUS_SUCCESS;
}

// Sends each private set request to its handler. Handlers check their own lengths, and the status
// for a short buffer differs by request, either NDIS_STATUS_INVALID_LENGTH or
// NDIS_STATUS_BUFFER_OVERFLOW, so a new case has to choose one. Codes without a case give
// NDIS_STATUS_INVALID_OID.
NDIS_STATUS MpSetPrivateOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                            ULONG *bytesNeeded)
{
    // With a null buffer the length becomes 0, so the length checks below fail before b is
    // dereferenced. A handler that reads b must therefore test the length first.
    if (!buffer)
        length = 0;
    const auto *b = static_cast<const UCHAR *>(buffer);
    MP_ADAPTER *adapter = port->Adapter;
    NDIS_STATUS s;
    switch (oid) {
    case MP_OID_PRIV_REG_DOMAIN:
    case MP_OID_PRIV_REG_DOMAIN2:
    case MP_OID_PRIV_REG_DOMAIN_SET: return set_reg_domain(port, b, length, bytesRead, bytesNeeded);
    case MP_OID_PRIV_TX_POWER_LIMIT:
    case MP_OID_PRIV_TX_POWER_ADJUST: return set_tx_power(port, oid, b, length, bytesRead, bytesNeeded);
    case ADD_TS:
    case ADD_TS2:
    case DEL_TS:
        // The traffic stream requests exist only for station ports. Length checks and both byte
        // counts are left to the station handlers.
        if (port->PortType != MP_PORT_TYPE_EXTSTA)
            return STATUS_INVALID_DEVICE_STATE;
        return oid == DEL_TS ? Sta11SendDelts(port, b, length, bytesRead, bytesNeeded)
                             : Sta11SendAddts(port, b, length, bytesRead, bytesNeeded);
    case ROAMING_LEVEL:
        if (short_buffer(length, 4, 4, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
            return s;
        if (port->PortType != MP_PORT_TYPE_EXTSTA)
            return STATUS_INVALID_DEVICE_STATE;
        *bytesRead = 4;
        return Sta11SetRoamingLevel(port, MpGet32(b));
    case STATE_FLAGS:
        if (short_buffer(length, 8, 8, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
            return s;
        return Sta11SetFeature40(port);
    case LED_BLINK: {
        if (short_buffer(length, 8, 8, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
            return s;
        *bytesRead = 8;
        // bytesRead starts at 8 but is also passed on, so the LED code may replace it. The
        // const_cast is there because the callee takes a writable buffer.
        return wyn_hw_led_blink(port->HwDevice, FALSE, const_cast<UCHAR *>(b), length, bytesRead, bytesNeeded);
    }
    case POWER_SAVE_MODE:
        if (port->PortType != MP_PORT_TYPE_EXTSTA)
            return STATUS_INVALID_DEVICE_STATE;
        if (short_buffer(length, 4, 4, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
            return s;
        *bytesRead = 4;
        // Only the adapter's word changes here; unlike FORCED_POWER_SAVE, no port handler is
        // called.
        adapter->PowerSaveModeWord = MpGet32(b);
        return NDIS_STATUS_SUCCESS;
    case BMISS_RXFILTER: wyn_hw_set_bmiss_and_rxfilter(port->HwDevice); return NDIS_STATUS_SUCCESS;
    case FORCED_POWER_SAVE: return set_forced_power_save(port, b, length, bytesNeeded);
    case PARAM28_DISCONNECT:
        if (short_buffer(length, 1, 1, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
            return s;
        if (!port->Vap)
            return STATUS_INVALID_DEVICE_STATE;
        // The parameter is set before the disconnect is requested, so it is already in place when
        // the disconnect runs. The status returned is that of the disconnect, which gets no
        // payload.
        wlan_set_param(port->Vap, VAP_PARAM_28, b[0]);
        return MpDisconnectRequest(port, nullptr, 0, bytesRead, bytesNeeded);
    case WAPI_MODE: return set_wapi_mode(port, b, length, bytesRead, bytesNeeded);
    case WAPI_PARAMS:
        if (!wapi_configured(adapter))
            return NDIS_STATUS_NOT_SUPPORTED;
        if (short_buffer(length, 17, 17, NDIS_STATUS_BUFFER_OVERFLOW, bytesNeeded, &s))
            return s;
        *bytesRead = 17;
        return NDIS_STATUS_SUCCESS;
    case WAPI_KEY: return set_wapi_key(port, b, length, bytesRead, bytesNeeded);
    case MP_OID_PRIV_CHAIN_MASK: return set_chain_mask(port, b, length, bytesRead, bytesNeeded);
    case RADIO_SWITCH: {
        // The byte says whether the radio is on, so the stored flag is its inverse: 0 sets
        // PrivateRadioOff, anything else clears it. It is updated before the power request below
        // and is not rolled back if that fails.
        if (length >= 1)
            port->PrivateRadioOff = b[0] == 0;
        MP_PORT *current = port;
        // The standard power state handler gets the same buffer and does the rest. It takes the
        // address of a port pointer, so a local copy is passed; a true return means the request
        // was handled and s holds its status.
        if (MpSetDot11Oid(&current, OID_DOT11_NIC_POWER_STATE, buffer, length, bytesRead, bytesNeeded, &s))
            return s;
        return NDIS_STATUS_INVALID_OID;
    }
    case CONTEXT_WORD:
        if (short_buffer(length, 4, 4, NDIS_STATUS_INVALID_LENGTH, bytesNeeded, &s))
            return s;
        port->PrivateContextWord = MpGet32(b);
        return NDIS_STATUS_SUCCESS;
    case AMP_KEYS:
    case AMP_RTS: {
        MP_PORT *current = port;
        // These two private codes are aliases: the buffer goes unchanged to the standard handler,
        // so it must have the layout of the matching dot11 OID.
        NDIS_OID as = oid == AMP_KEYS ? OID_DOT11_CIPHER_KEY_MAPPING_KEY : OID_DOT11_RTS_THRESHOLD;
        if (MpSetDot11Oid(&current, as, buffer, length, bytesRead, bytesNeeded, &s))
            return s;
        return NDIS_STATUS_INVALID_OID;
    }
    case APP_IE: return set_app_ie(port, b, length, bytesRead, bytesNeeded);
    case VENDOR_IE: return set_vendor_ie(port, b, length, bytesRead, bytesNeeded);
    case VAP_EXTENSION: return set_vap_extension(port, b, length, bytesRead, bytesNeeded);
    case AMP_START:
    case AMP_DISCONNECT:
    case AMP_PEER_CONNECT:
    case AMP_PEER_DISCONNECT:
    case AMP_PEER_NODE: return set_amp(port, oid, b, length, bytesRead, bytesNeeded);
    case MP_OID_PRIV_ANTENNA_EVENT: return set_antenna_event(port, b, length, bytesNeeded);
    // Same handler as the query path, with a different label for the debug line.
    case OID_WYN_PREPARE_OS_SHUTDOWN: return prepare_shutdown(port, b, length, "MpSetInformation");
    default: return NDIS_STATUS_INVALID_OID;
    }
}
