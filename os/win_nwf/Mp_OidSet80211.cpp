// The native 802.11 set OIDs of the extensible station and access point:
// each checks length, object header and port state, then hands on to the
// port layer, the port type or the upper MAC.
#include <cstring>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/btamp/Amp_port.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/extsta/Sta_Oids.h"
#include "os/win_nwf/p2p/P2p_client.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/ndis_config.h"
#include "umac/crypto/ieee80211_crypto.h"
#include "umac/ieee80211.h"
#include "umac/ieee80211_channel.h"
#include "umac/ieee80211_country.h"
#include "umac/scan/ieee80211_scan.h"

namespace {
// Offsets inside a scan request count from byte 56, not from the end of the 60-byte minimum. An
// entry at offset 0 therefore begins within that minimum, and the two constants must not be
// merged.
constexpr ULONG SCAN_REQUEST_FIXED = 60;
constexpr ULONG SCAN_VARIABLE_PART = 56;
// A 4-byte length followed by 32 bytes of name, so a length above 32 would run into the next
// entry.
constexpr ULONG SSID_ENTRY = 36;
constexpr ULONG PHY_INFO_FIXED = 28;
constexpr ULONG LIST_HEAD = 12;
constexpr ULONG MAX_DESIRED_PHYS = 16;
// Ten polls of 50000 microseconds make one wait of at most about half a second.
constexpr ULONG RESET_POLL_US = 50000;
constexpr ULONG RESET_WAIT_POLLS = 10;
constexpr ULONG FORCED_SCAN_FLAG = 0x1000000;
constexpr ULONG ANY_PHY = 0xFFFFFFFF;

// Copies byte by byte, since the fields are read from a raw byte buffer that need not be aligned
// for a ULONG. There is no bounds check here, so the caller must already know that four bytes lie
// behind the pointer.
ULONG rd32(const void *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

// Everything a row's checks need to say "refused" or "short".
struct set_args {
    // Taken when the request arrives. After an operation mode change the caller's slot may hold
    // another port while this one still names the old.
    MP_PORT *port;
    const UCHAR *b;
    ULONG length;
    // Both counts belong to the caller. A handler that refuses early leaves them as it found them,
    // except where it sets them on purpose.
    ULONG *read;
    ULONG *needed;
};

// OR with 0 changes nothing and serves as an atomic read of the flag word, which other threads may
// be updating.
bool radio_off(MP_PORT *port)
{
    return InterlockedOr(reinterpret_cast<volatile LONG *>(&port->Adapter->Flags), 0) & MP_ADAPTER_RADIO_OFF;
}
bool init_state(MP_PORT *port) { return port->PortState == MP_PORT_INIT_STATE; }

// NDIS object header: type 0x80, revision at least 1, size at least minimum.
bool header_ok(const UCHAR *b, ULONG length, USHORT minimum)
{
    // The header is four bytes: type, revision and a 16-bit size. Nothing may be read before this
    // test.
    if (length < 4)
        return false;
    // The size the caller claims is compared with the minimum, never with the real buffer length.
    // A 12-byte buffer whose size field says 20 passes a minimum of 20, so each handler needs its
    // own length check as well.
    USHORT size;
    std::memcpy(&size, b + 2, 2);
    return b[0] == NDIS_OBJECT_TYPE_DEFAULT && b[1] >= 1 && size >= minimum;
}

// A too-short buffer: bytes needed and the row's status.
NDIS_STATUS short_of(const set_args &a, ULONGLONG need, NDIS_STATUS status)
{
    *a.needed = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(need);
    return status;
}

// A list of fixed-size entries behind the 12-byte list head.
ULONGLONG list_needed(const UCHAR *b, ULONG entrySize) { return LIST_HEAD + ULONGLONG{rd32(b + 4)} * entrySize; }

// Starts from the adapter's current PHY id and prefers the one that matches the vap's present
// mode, if that mode maps to an id. An id outside the table gives 0, which set_mib_value accepts
// for neither channel nor frequency.
ULONG port_phy_type(MP_PORT *port)
{
    MP_ADAPTER *adapter = port->Adapter;
    LONG id = adapter->CurrentPhyId;
    if (port->Vap) {
        LONG byMode = MpPhyModeToPhyId(adapter, wlan_get_current_phymode(port->Vap));
        if (byMode >= 0)
            id = byMode;
    }
    return id >= 0 && static_cast<ULONG>(id) < adapter->PhyCount ? adapter->PhyTypes[id] : 0;
}

// A parameter of the port's vap; a port without one has nothing to keep it in.
NDIS_STATUS set_vap_param(MP_PORT *port, ULONG id, ULONG value)
{
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    wlan_set_param(port->Vap, id, value);
    return NDIS_STATUS_SUCCESS;
}

// Stores the wanted radio state as the integer "radioEnable" in the adapter's configuration. The
// status returned is that of the open or, once that worked, of the write.
NDIS_STATUS write_radio_registry(MP_ADAPTER *adapter, ULONG on)
{
    NDIS_CONFIGURATION_OBJECT obj{};
    obj.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    obj.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    obj.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    obj.NdisHandle = adapter->MiniportAdapterHandle;
    NDIS_HANDLE config = nullptr;
    NDIS_STATUS status = NdisOpenConfigurationEx(&obj, &config);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    // The counted string holds 11 characters, so its length is 22 bytes and its maximum length,
    // with the terminator, 24.
    static WCHAR name[] = u"radioEnable";
    NDIS_STRING keyword{static_cast<USHORT>(sizeof name - sizeof(WCHAR)), static_cast<USHORT>(sizeof name), name};
    NDIS_CONFIGURATION_PARAMETER value{};
    value.ParameterType = NdisParameterInteger;
    value.ParameterData.IntegerData = on;
    NdisWriteConfiguration(&status, config, &keyword, &value);
    // Closed whether or not the write worked, because a handle exists from the successful open
    // onwards. The status still holds the result of the write.
    NdisCloseConfiguration(config);
    return status;
}

// Switches the software radio. If the hardware radio is on, the change is left to a work item and
// the request stays pending; if it is off, just the software setting changes and the answer is
// given at once.
NDIS_STATUS set_nic_power_state(const set_args &a)
{
    if (a.length == 0)
        return short_of(a, 1, NDIS_STATUS_INVALID_LENGTH);
    *a.read = 1;
    MP_PORT *port = a.port;
    MP_ADAPTER *adapter = port->Adapter;
    UCHAR on = a.b[0] ? 1 : 0;
    int hw = wyn_hw_get_hw_radio_on(port->HwDevice);
    // Both sides are reduced to 0 or 1 before comparing, so a request byte of 5 equals a radio
    // that is on. An unchanged state touches neither the registry nor the ports.
    if ((wyn_hw_get_sw_radio_on(port->HwDevice) ? 1 : 0) == on)
        return NDIS_STATUS_SUCCESS;
    write_radio_registry(adapter, on);
    if (hw) {
        // Allocated before any adapter field changes, so a failure here leaves no half-announced
        // radio change and the request is still the port's to complete.
        NDIS_HANDLE workItem = NdisAllocateIoWorkItem(adapter->MiniportAdapterHandle);
        if (!workItem)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The work item completes the request, perhaps before this
        // returns: its counts go in first.
        if (NDIS_OID_REQUEST *request = port->CurrentOidRequest) {
            request->DATA.SET_INFORMATION.BytesRead = 1;
            request->DATA.SET_INFORMATION.BytesNeeded = 0;
        }
        // These fields are how the work item learns what to do, as it is handed nothing but the
        // adapter. They must be filled in before it is queued.
        adapter->RadioOn = on;
        adapter->PendingRadioMark = 1;
        adapter->PendingRadioRequest = port->CurrentOidRequest;
        // Ownership of the request moves to the adapter. Clearing the port's pointer keeps the
        // request from being held in two places, and thus from being completed twice.
        port->CurrentOidRequest = nullptr;
        // Counted before queueing, because the work item may run at once and must already be
        // included by then.
        InterlockedIncrement(&adapter->PendingWorkItems);
        NdisQueueIoWorkItem(workItem, MpPHYStateChangeWorkItem, adapter);
        return NDIS_STATUS_PENDING;
    }
    wyn_hw_set_sw_radio_on(port->HwDevice, on);
    // No work item runs on this path, so the ports are told of the new state here. Slots in the
    // list may be empty.
    for (MP_PORT *p : adapter->PortList)
        if (p)
            MpIndicatePhyState(adapter, p->PortNumber);
    return NDIS_STATUS_SUCCESS;
}

// The desired PHY list: at most 16 phy modes reach the upper MAC.
NDIS_STATUS set_desired_phy_list(const set_args &a)
{
    MP_PORT *port = a.port;
    if (!init_state(port))
        return STATUS_INVALID_DEVICE_STATE;
    if (a.length < 16)
        return short_of(a, 16, NDIS_STATUS_BUFFER_OVERFLOW);
    ULONG count = rd32(a.b + 4);
    if (!header_ok(a.b, a.length, 16) || count == 0)
        return NDIS_STATUS_INVALID_DATA;
    // Computed in 64 bits, so a huge count cannot wrap to a small size. Three entries need 12 + 3
    // * 4 = 24 bytes.
    ULONGLONG need = list_needed(a.b, 4);
    if (a.length < need)
        return short_of(a, need, NDIS_STATUS_BUFFER_OVERFLOW);
    MP_ADAPTER *adapter = port->Adapter;
    ULONG modes[MAX_DESIRED_PHYS];
    ULONG n = 0;
    for (ULONG i = 0; i < count; ++i) {
        ULONG id = rd32(a.b + LIST_HEAD + 4 * i);
        // The wildcard throws away the modes gathered so far and leaves the single mode 0. Entries
        // after it are not looked at, not even for validity.
        if (id == ANY_PHY) {
            modes[0] = 0;
            n = 1;
            break;
        }
        // The id indexes the adapter's mode table below, so it has to be checked first.
        if (id >= adapter->PhyCount)
            return NDIS_STATUS_UNSUPPORTED_MEDIA;
        // Tested before storing, so a seventeenth ordinary entry is refused instead of written
        // past the array. A wildcard in seventeenth place still passes, as it is handled earlier
        // in the loop.
        if (n == MAX_DESIRED_PHYS)
            return NDIS_STATUS_INVALID_DATA;
        modes[n++] = adapter->PhyModeOfId[id];
    }
    // If the upper MAC refuses the list, or there is no vap to take it, just the 12-byte list head
    // is reported as read.
    if (!port->Vap || wlan_set_desired_phymode_list(port->Vap, modes, n) != STATUS_SUCCESS) {
        *a.read = LIST_HEAD;
        return NDIS_STATUS_UNSUPPORTED_MEDIA;
    }
    *a.read = static_cast<ULONG>(need);
    return NDIS_STATUS_SUCCESS;
}

// Installs or deletes a default key and keeps a copy of the request for the power path. The key
// length stands at offset 20 and the key itself at 22, so the size is known only after the fixed
// part has been read.
NDIS_STATUS set_default_key(const set_args &a)
{
    MP_PORT *port = a.port;
    if (a.length < 24)
        return short_of(a, 24, NDIS_STATUS_BUFFER_OVERFLOW);
    USHORT keyLength;
    std::memcpy(&keyLength, a.b + 20, 2);
    // A 13-byte key needs 35 bytes. The length has 16 bits, so the sum cannot overflow.
    ULONG need = keyLength + 22u;
    // The length the key asks for is told with the short-buffer answer and
    // the success only: a request refused for its header needs no more
    // bytes, and a count past the buffer would say it does.
    if (!header_ok(a.b, a.length, 24))
        return NDIS_STATUS_INVALID_DATA;
    *a.needed = need;
    if (a.length < need)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    // The copy is what the power path installs again on resume, on this
    // port; a delete or a key that did not install leaves none behind.
    MpWipeDefaultKeyCopy(port);
    // A request too large for the copy is still installed, but leaves no copy behind. The old copy
    // is already wiped by then, so the previous key cannot come back in its place.
    if (a.length <= sizeof port->DefaultKeyCopy) {
        std::memcpy(port->DefaultKeyCopy, a.b, a.length);
        port->DefaultKeyCopyLength = a.length;
    }
    NDIS_STATUS status = Port11SetDefaultKey(port, a.b, a.length);
    // A nonzero byte 18 marks a delete. The copy was made before the install, so both a failure
    // and a delete have to remove it again.
    if (status != NDIS_STATUS_SUCCESS || a.b[18])
        MpWipeDefaultKeyCopy(port);
    if (status == NDIS_STATUS_SUCCESS)
        *a.read = need;
    return status;
}

// Takes the slot instead of the port, since a mode change may hand back a different port that the
// caller must use from then on.
NDIS_STATUS set_current_operation_mode(MP_PORT **portSlot, const set_args &a)
{
    MP_PORT *port = *portSlot;
    if (!init_state(port))
        return STATUS_INVALID_DEVICE_STATE;
    if (a.length < 8)
        return short_of(a, 8, NDIS_STATUS_INVALID_LENGTH);
    *a.read = 8;
    ULONG mode = rd32(a.b + 4);
    // Exactly one of these values is accepted; a combination such as 0xC is refused.
    switch (mode) {
    case 4: case 8: case 0x10: case 0x20: case 0x40: case 0x80000000: break;
    default: return NDIS_STATUS_INVALID_DATA;
    }
    MP_PORT *fresh = port;
    NDIS_STATUS status = Port11SetCurrentOperationMode(port, &fresh, mode);
    // The local pointer follows the slot, so the flag update below lands on the port now in use.
    // The port in the arguments may be out of date from here on. A null result leaves the slot
    // alone.
    if (fresh)
        *portSlot = port = fresh;
    if (status == NDIS_STATUS_SUCCESS) {
        bool monitor = false;
        // The flag tells whether some port of the adapter is in monitor mode, not just this one,
        // so the whole list is searched. It is set or cleared atomically to keep the other bits of
        // the word intact.
        for (MP_PORT *p : port->Adapter->PortList)
            monitor = monitor || (p && p->OpMode == DOT11_OPERATION_MODE_NETWORK_MONITOR);
        if (monitor)
            __atomic_fetch_or(&port->PortFlags, static_cast<ULONG>(MP_PORT_NETWORK_MONITOR), __ATOMIC_RELAXED);
        else
            __atomic_fetch_and(&port->PortFlags, ~static_cast<ULONG>(MP_PORT_NETWORK_MONITOR), __ATOMIC_RELAXED);
    }
    return status;
}

NDIS_STATUS set_scan(const set_args &a)
{
    MP_PORT *port = a.port;
    if (port->PortType == MP_PORT_TYPE_P2P_DEVICE || port->PortType == MP_PORT_TYPE_P2P_CLIENT ||
        port->PortType == MP_PORT_TYPE_P2P_GO) {
        // The P2P path expects the request behind four leading bytes, so it gets a shifted copy
        // with those bytes zeroed and a length that includes them. A 60-byte request is passed on
        // as 64.
        auto *copy = static_cast<UCHAR *>(qfw_os_mem_alloc_tracked(
            port->MiniportAdapterHandle, a.length + 4, POOL_TAG("WynM"), NormalPoolPriority, __FILE__, __LINE__, 0));
        if (!copy)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(copy, 0, 4);
        if (a.length)
            std::memcpy(copy + 4, a.b, a.length);
        NDIS_STATUS status = P2pScanRequestOid(port, copy, a.length + 4, a.read, a.needed);
        // Freed as soon as the call returns, whatever its status, so the copy is valid for the
        // duration of that call and no longer.
        qfw_os_mem_free_tracked(copy);
        return status;
    }
    return MpSetScanRequest(port, const_cast<UCHAR *>(a.b), a.length, a.read, a.needed, 0);
}

// The MIB and PHY OIDs that take one 32-bit value.
NDIS_STATUS set_mib_value(NDIS_OID oid, const set_args &a)
{
    // State and radio are checked before the length, so a short buffer in the wrong state is
    // answered with the state error. Callers see a fixed order of refusals, which a reordering
    // would change.
    MP_PORT *port = a.port;
    bool needInit = oid == OID_DOT11_BEACON_PERIOD || oid == OID_DOT11_DTIM_PERIOD ||
                    oid == OID_DOT11_CURRENT_REG_DOMAIN || oid == OID_DOT11_CURRENT_CHANNEL ||
                    oid == OID_DOT11_CURRENT_FREQUENCY;
    // The ATIM window depends on the operation mode as well as on INIT, and so has its own test.
    // The RTS and fragmentation thresholds and the retry limits may be set in any state.
    if (oid == OID_DOT11_ATIM_WINDOW && (port->OpMode != 1 || !init_state(port)))
        return STATUS_INVALID_DEVICE_STATE;
    if (needInit && !init_state(port))
        return STATUS_INVALID_DEVICE_STATE;
    if ((oid == OID_DOT11_CURRENT_CHANNEL || oid == OID_DOT11_CURRENT_FREQUENCY) && radio_off(port))
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (a.length < 4)
        return short_of(a, 4, NDIS_STATUS_INVALID_LENGTH);
    ULONG v = rd32(a.b);
    *a.read = 4;
    switch (oid) {
    case OID_DOT11_ATIM_WINDOW: return set_vap_param(port, 5, v);
    case OID_DOT11_BEACON_PERIOD:
        // All four bytes count as read even when the value is refused here, since the read count
        // was set before the switch.
        if (v < 1 || v > 0xFFFF)
            return NDIS_STATUS_INVALID_DATA;
        return set_vap_param(port, 0, v);
    case OID_DOT11_DTIM_PERIOD: return set_vap_param(port, 2, v);
    case OID_DOT11_RTS_THRESHOLD:
        if (v > 2347)
            return NDIS_STATUS_INVALID_DATA;
        return set_vap_param(port, 8, v);
    case OID_DOT11_FRAGMENTATION_THRESHOLD:
        if (v < 256 || v > 2346)
            return NDIS_STATUS_INVALID_DATA;
        return set_vap_param(port, 9, v);
    // Refused only after the state and length checks, so a short buffer still gets the length
    // error.
    case OID_DOT11_CURRENT_REG_DOMAIN: return NDIS_STATUS_NOT_SUPPORTED;
    case OID_DOT11_CURRENT_CHANNEL:
    case OID_DOT11_CURRENT_FREQUENCY: {
        // The PHY type decides which of the two OIDs makes sense: type 7 takes either, type 4 a
        // frequency only, and types 2, 5 and 6 a channel only. The value goes on unconverted, and
        // the port layer is not told which OID it came from.
        ULONG phy = port_phy_type(port);
        bool ok = oid == OID_DOT11_CURRENT_CHANNEL ? (phy == 2 || phy == 5 || phy == 6 || phy == 7)
                                                   : (phy == 4 || phy == 7);
        return ok ? Port11SetChannel(port, v) : NDIS_STATUS_INVALID_DATA;
    }
    default: return NDIS_STATUS_SUCCESS; // retry limits: accepted and ignored
    }
}

NDIS_STATUS set_one_byte_row(NDIS_OID oid, const set_args &a)
{
    MP_PORT *port = a.port;
    if ((oid == OID_DOT11_EXCLUDE_UNENCRYPTED || oid == OID_DOT11_HIDDEN_NETWORK_ENABLED) && !init_state(port))
        return STATUS_INVALID_DEVICE_STATE;
    if (a.length < 1)
        return short_of(a, 1, NDIS_STATUS_BUFFER_OVERFLOW);
    *a.read = 1;
    // Passed on as it came, not reduced to 0 or 1; a byte of 2 reaches the setter as 2.
    UCHAR v = a.b[0];
    switch (oid) {
    case OID_DOT11_EXCLUDE_UNENCRYPTED: return Port11SetExcludeUnencrypted(port, v);
    case OID_DOT11_UNICAST_USE_GROUP_ENABLED: return Sta11SetUnicastUseGroupEnabled(port, v);
    case OID_DOT11_MEDIA_STREAMING_ENABLED: return Sta11SetMediaStreamingEnabled(port, v);
    case OID_DOT11_SAFE_MODE_ENABLED: return Sta11SetSafeModeEnabled(port, v);
    case OID_DOT11_HIDDEN_NETWORK_ENABLED: return Sta11SetHiddenNetworkEnabled(port, v);
    case OID_DOT11_WPS_ENABLED: return set_vap_param(port, 15, v);
    // An OID that MpSetDot11Oid sends to this row without a case of its own ends up here and
    // writes vap parameter 17. A new one-byte OID therefore needs a case above.
    default: { // multi-domain capability
        MP_ADAPTER *adapter = port->Adapter;
        // While exclusive access is granted the value is not stored. The forced flag is set on the
        // port's scan requestor, if it has a vap, and the caller is told that the medium is in
        // use.
        if (InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0) & MP_ADAPTER_EXCLUSIVE_GRANTED) {
            if (port->Vap)
                wlan_scan_set_forced_flag(port->Vap, port->ScanRequestorId, FORCED_SCAN_FLAG, TRUE);
            return NDIS_STATUS_DOT11_MEDIA_IN_USE;
        }
        return set_vap_param(port, 17, v);
    }
    }
}

// The algorithm lists: INIT, radio on, at least 16 bytes, header 16, one
// entry or more, all entries inside the buffer.
NDIS_STATUS set_algorithm_list(NDIS_OID oid, const set_args &a)
{
    MP_PORT *port = a.port;
    if (!init_state(port))
        return STATUS_INVALID_DEVICE_STATE;
    if (radio_off(port))
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    // All three lists are tested against 16 bytes, but a short cipher list is told to bring 20. A
    // cipher list of exactly 16 bytes passes, since 12 + 1 * 4 is 16.
    if (a.length < 16)
        return short_of(a, oid == OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM ? 16 : 20, NDIS_STATUS_BUFFER_OVERFLOW);
    if (!header_ok(a.b, a.length, 16) || rd32(a.b + 4) == 0)
        return NDIS_STATUS_INVALID_DATA;
    // With three entries the list needs 24 bytes. The figure is reported on success too, not just
    // when the buffer is short.
    ULONGLONG need = list_needed(a.b, 4);
    *a.needed = static_cast<ULONG>(need > 0xFFFFFFFFull ? 0xFFFFFFFFull : need);
    if (a.length < need)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    switch (oid) {
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM: return Port11SetAuthAlgorithm(port, a.b, a.read);
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM: return Port11SetUnicastCipherAlgorithm(port, a.b, a.read);
    default: return Port11SetMulticastCipherAlgorithm(port, a.b, a.read);
    }
}

NDIS_STATUS set_ibss_params(const set_args &a)
{
    if (a.length < 16)
        return short_of(a, 16, NDIS_STATUS_BUFFER_OVERFLOW);
    if (!header_ok(a.b, a.length, 16))
        return NDIS_STATUS_INVALID_DATA;
    // IE offset plus length, summed in 64 bits so a wrap cannot pass.
    ULONGLONG need = ULONGLONG{rd32(a.b + 8)} + rd32(a.b + 12);
    *a.needed = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(need);
    // An offset of 16 and a length of 20 need 36 bytes. As above, the needed count is written
    // whether or not the buffer is long enough.
    if (a.length < need)
        return NDIS_STATUS_BUFFER_OVERFLOW;
    return Sta11SetIbssParams(a.port, a.b, a.length, a.read);
}

NDIS_STATUS set_port_state_notification(const set_args &a)
{
    MP_PORT *port = a.port;
    // Needs an operating port, unlike the setters that demand INIT, because peers are authorized
    // while the port runs.
    if (port->PortState != MP_PORT_OP_STATE)
        return STATUS_INVALID_DEVICE_STATE;
    // Header, peer address, and the open byte at offset 10: 11 bytes.
    if (a.length < 11)
        return short_of(a, 11, NDIS_STATUS_BUFFER_OVERFLOW);
    // The size field must claim 12 although 11 bytes of buffer are enough: the last byte read is
    // at offset 10.
    if (!header_ok(a.b, a.length, 12))
        return NDIS_STATUS_INVALID_DATA;
    *a.needed = 11;
    if (!port->Vap)
        return NDIS_STATUS_DEVICE_FAILED;
    // The peer address takes bytes 4 to 9, and any nonzero byte after it means open.
    return wlan_node_authorize(port->Vap, a.b[10] ? 1 : 0, a.b + 4);
}

// A group owner starts on the channel its device negotiated for the group
// while that is recent; else, following the device, on the channel of a
// recent disconnection, else a connected station's, else the device's own
// operating channel. A channel the group start chose stays.
void follow_group_channel(MP_PORT *port)
{
    MP_ADAPTER *adapter = port->Adapter;
    // The type test comes first for a reason: the port may be viewed as an AP port only once it is
    // known to be a group owner.
    if (port->PortType != MP_PORT_TYPE_WFD_GO || reinterpret_cast<MP_AP_PORT *>(port)->GroupStartChannel)
        return;
    // The channel the device negotiated for this group comes first.
    UCHAR negotiated = 0;
    if (WfdRecentPreferredChannel(adapter, &negotiated)) {
        // The last argument is true for channels below 14: 6 gives true and 36 gives false. The
        // later choices use the same rule.
        Ap11SetDesiredChannel(port, negotiated, negotiated < 14);
        return;
    }
    // The negotiated channel above does not depend on this option; the choices below do.
    if (!adapter->ChannelFollowOption)
        return;
    ieee80211com *ic = port->Ic;
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    // The station records them when its connection ends.
    const ULONGLONG since =
        static_cast<ULONGLONG>(now.QuadPart) - __atomic_load_n(&adapter->LastDisconnectTime, __ATOMIC_RELAXED);
    const UCHAR saved = __atomic_load_n(&adapter->SavedChannel, __ATOMIC_RELAXED);
    // The uptime is in milliseconds and the follow time in seconds, hence the factor: 30 lets a
    // disconnection of the last 30000 ms count. A zero channel or operating class means nothing
    // usable was saved.
    if (since <= ULONGLONG{ic->ic_chan_follow_time} * 1000 && saved &&
        __atomic_load_n(&adapter->SavedOperatingClass, __ATOMIC_RELAXED)) {
        Ap11SetDesiredChannel(port, saved, saved < 14);
        return;
    }
    ULONG channel = 0;
    // The device's operating channel is taken when no station is connected, or when bit 0 of the
    // option overrides the station's. With a station on 11, a clear bit gives 11 and a set bit
    // gives the device's channel.
    if (!Port11GetConnectedChannel(port, &channel) || (ic->ic_chan_follow_option & 1))
        channel = ic->ic_p2p_op_chan;
    // Zero means no candidate was found, and the port keeps the channel it had.
    if (channel)
        Ap11SetDesiredChannel(port, channel, channel < 14);
}

NDIS_STATUS start_ap(const set_args &a)
{
    MP_PORT *port = a.port;
    MP_ADAPTER *adapter = port->Adapter;
    *a.read = *a.needed = 0;
    // The AMP and P2P device ports share the soft AP's permissions but have
    // no AP part to start.
    ULONG t = port->PortType;
    if (t != MP_PORT_TYPE_EXTAP && t != MP_PORT_TYPE_WFD_GO && t != MP_PORT_TYPE_P2P_GO)
        return STATUS_INVALID_PARAMETER;
    if (!adapter->RadioOn)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (!init_state(port))
        return STATUS_INVALID_DEVICE_STATE;
    // The delay is given in milliseconds and the sleep takes microseconds, so 200 becomes 200000.
    // It blocks the calling thread, and is placed before the gate changes so that the gate is not
    // held down meanwhile.
    if (adapter->ApStartDelaySwitch)
        NdisMSleep(ULONG{adapter->ApStartDelayMs} * 1000);
    // The gate stays lowered while the channel is chosen and the AP started, and is raised again
    // whatever the status. An early return between the two calls would leave it low for good.
    InterlockedDecrement(&adapter->ApStartGate);
    follow_group_channel(port);
    NDIS_STATUS status = Ap11StartAp(port);
    InterlockedIncrement(&adapter->ApStartGate);
    return status;
}

NDIS_STATUS set_desired_bss_type(const set_args &a)
{
    MP_PORT *port = a.port;
    if (!init_state(port))
        return STATUS_INVALID_DEVICE_STATE;
    if (a.length < 4)
        return short_of(a, 4, NDIS_STATUS_BUFFER_OVERFLOW);
    ULONG type = rd32(a.b);
    if (type < 1 || type > 3)
        return NDIS_STATUS_INVALID_DATA;
    // For client ports the type is checked and accepted but stored nowhere; type 2 is refused.
    if (port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_P2P_CLIENT) {
        if (type == 2)
            return NDIS_STATUS_INVALID_DATA;
        *a.read = 4;
        return NDIS_STATUS_SUCCESS;
    }
    // An operating AMP port, looked up as port 100, is stopped before the station takes type 2. It
    // stays stopped even if the station then refuses the type.
    if (type == 2)
        if (MP_PORT *amp = Port11LookupByPortNumber(port->Adapter, 100))
            if (amp->PortState == MP_PORT_OP_STATE)
                Amp11StopPort(amp, 1);
    // The type means something to the station port alone; other port types report success without
    // acting.
    NDIS_STATUS status = port->PortType == MP_PORT_TYPE_EXTSTA ? Sta11SetDesiredBSSType(port, type)
                                                               : NDIS_STATUS_SUCCESS;
    if (status == NDIS_STATUS_SUCCESS)
        *a.read = 4;
    return status;
}

NDIS_STATUS set_address_list(NDIS_OID oid, const set_args &a)
{
    MP_PORT *port = a.port;
    // The excluded list can be changed while the port runs; the other two need INIT.
    bool needInit = oid != OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST;
    if (needInit && !init_state(port))
        return STATUS_INVALID_DEVICE_STATE;
    // The two INIT lists may come as a bare 12-byte head with a count of zero, provided its size
    // field still claims 20.
    ULONG minimum = oid == OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST ? 20 : 12;
    if (a.length < minimum)
        return short_of(a, minimum, NDIS_STATUS_BUFFER_OVERFLOW);
    if (!header_ok(a.b, a.length, 20))
        return NDIS_STATUS_INVALID_DATA;
    // Entries are six bytes in all three lists, so four of them need 12 + 4 * 6 = 36 bytes.
    ULONGLONG need = list_needed(a.b, 6);
    if (a.length < need)
        return short_of(a, need, NDIS_STATUS_BUFFER_OVERFLOW);
    switch (oid) {
    case OID_DOT11_DESIRED_BSSID_LIST: return Port11SetDesiredBssidList(port, a.b, a.read);
    case OID_DOT11_PRIVACY_EXEMPTION_LIST: return Port11SetPrivacyExemptionList(port, a.b, a.read);
    default: return Port11SetExcludedMacList(port, a.b, a.length, a.read);
    }
}
} // namespace

// Overwrites the whole buffer, not just the stored length, so nothing of a longer earlier key
// remains. It accepts a null port.
void MpWipeDefaultKeyCopy(MP_PORT *port)
{
    if (!port)
        return;
    // Volatile keeps the compiler from dropping these stores as dead, which it may do with a plain
    // memset.
    volatile UCHAR *p = port->DefaultKeyCopy;
    for (ULONG i = 0; i < sizeof port->DefaultKeyCopy; ++i)
        p[i] = 0;
    port->DefaultKeyCopyLength = 0;
}

// Checks the layout and values of a scan request before it reaches the port layer. It reads fields
// up to byte 47 without a length test, so the caller must first make sure of the 60 fixed bytes.
NDIS_STATUS MpValidateScanRequest(const UCHAR *request, ULONG length, ULONG *bytesNeeded)
{
    ULONG ssidOffset = rd32(request + 20), ssidCount = rd32(request + 24);
    ULONG phyOffset = rd32(request + 40), phyCount = rd32(request + 44);
    if (ssidCount == 0)
        return NDIS_STATUS_INVALID_DATA;
    // Every SSID and PHY entry lies inside the request.
    ULONGLONG ssidEnd = ULONGLONG{SCAN_VARIABLE_PART} + ssidOffset + ULONGLONG{ssidCount} * SSID_ENTRY;
    // Without PHY entries their offset is ignored, so a stray value there does no harm.
    ULONGLONG phyEnd = phyCount ? ULONGLONG{SCAN_VARIABLE_PART} + phyOffset + ULONGLONG{phyCount} * PHY_INFO_FIXED : 0;
    ULONGLONG end = ssidEnd > phyEnd ? ssidEnd : phyEnd;
    // One SSID at offset 0 and no PHY entries end at 56 + 36 = 92 bytes. The sums are 64-bit, so
    // large offsets or counts cannot wrap past this test.
    if (end > length) {
        *bytesNeeded = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(end);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Runs after the bounds test on purpose: each entry read here is then known to lie inside the
    // buffer, and the 32-bit index cannot wrap. A name that is too long leaves the needed count
    // unchanged.
    for (ULONG i = 0; i < ssidCount; ++i)
        if (rd32(request + SCAN_VARIABLE_PART + ssidOffset + i * SSID_ENTRY) > 32)
            return NDIS_STATUS_INVALID_LENGTH;
    ULONG bssType = rd32(request), scanType = rd32(request + 12);
    bool bssOk = bssType >= 1 && bssType <= 3;
    bool scanOk = (scanType >= 1 && scanType <= 3) || scanType == 0x4000000 ||
                  (scanType >= 0x80000001 && scanType <= 0x80000003);
    return bssOk && scanOk ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED;
}

// The common way in for OID scans and internal ones. It validates the request, waits for a running
// reset and then passes the scan to the port layer, sleeping on the way, so the caller must be
// able to block.
NDIS_STATUS MpSetScanRequest(MP_PORT *port, PVOID request, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded,
                             ULONG internalFlag)
{
    MP_ADAPTER *adapter = port->Adapter;
    *bytesRead = 0;
    if (radio_off(port))
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    *bytesNeeded = SCAN_REQUEST_FIXED;
    if (length < SCAN_REQUEST_FIXED) {
        *bytesRead = length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *bytesRead = SCAN_REQUEST_FIXED;
    NDIS_STATUS status = MpValidateScanRequest(static_cast<const UCHAR *>(request), length, bytesNeeded);
    if (status != NDIS_STATUS_SUCCESS)
        return status;
    auto flags = [&] { return InterlockedOr(reinterpret_cast<volatile LONG *>(&adapter->Flags), 0); };
    // The flags are read afresh on each turn. After ten polls the scan goes ahead even if the
    // reset still runs; the retry loop below deals with that case.
    for (ULONG i = 0; i < RESET_WAIT_POLLS && (flags() & MP_ADAPTER_RESET_IN_PROGRESS); ++i)
        NdisMSleep(RESET_POLL_US);
    // Zero stands for a scan without a requester, which is the case for internal scans even if an
    // OID request happens to be current. The id is cut to 32 bits.
    ULONG requester = 0;
    if (!internalFlag && port->CurrentOidRequest)
        requester = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(port->CurrentOidRequest->RequestId));
    // One attempt and up to ten retries, with 50 ms between them. Any status other than reset in
    // progress ends the loop at once, and the eleventh answer is returned as it is.
    for (ULONG i = 0;; ++i) {
        status = Port11ScanRequest(port, 0, requester, request, length, internalFlag);
        if (status != NDIS_STATUS_RESET_IN_PROGRESS || i == RESET_WAIT_POLLS)
            return status;
        NdisMSleep(RESET_POLL_US);
    }
}

// Sends each set OID to its handler. TRUE means the OID was recognised and the status holds the
// answer, good or bad; FALSE means it is not handled here and the status was not written.
BOOLEAN MpSetDot11Oid(MP_PORT **portSlot, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead,
                      ULONG *bytesNeeded, NDIS_STATUS *status)
{
    MP_PORT *port = *portSlot;
    set_args a{port, static_cast<const UCHAR *>(buffer), length, bytesRead, bytesNeeded};
    NDIS_STATUS &s = *status;
    switch (oid) {
    // The one row that gets the slot itself, as it may replace the port.
    case OID_DOT11_CURRENT_OPERATION_MODE: s = set_current_operation_mode(portSlot, a); break;
    case OID_DOT11_SCAN_REQUEST: s = set_scan(a); break;
    case OID_DOT11_NIC_POWER_STATE: s = set_nic_power_state(a); break;
    case OID_DOT11_OPERATIONAL_RATE_SET: {
        if (!init_state(port)) {
            s = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        if (length <= 3) {
            s = short_of(a, 4, NDIS_STATUS_INVALID_LENGTH);
            break;
        }
        ULONG count = rd32(a.b);
        if (count < 1 || count > 126) {
            s = short_of(a, 4, NDIS_STATUS_INVALID_DATA);
            break;
        }
        // The count has been limited to 126 by now, so the sum cannot overflow. Eight rates need
        // 12 bytes.
        if (length < count + 4) {
            s = short_of(a, count + 4, NDIS_STATUS_INVALID_LENGTH);
            break;
        }
        *bytesRead = count + 4;
        s = port->Vap ? wlan_set_operational_rates(port->Vap, wlan_get_current_phymode(port->Vap), a.b + 4, count)
                      : NDIS_STATUS_DEVICE_FAILED;
        break;
    }
    case OID_DOT11_ATIM_WINDOW:
    case OID_DOT11_BEACON_PERIOD:
    case OID_DOT11_DTIM_PERIOD:
    case OID_DOT11_RTS_THRESHOLD:
    case OID_DOT11_SHORT_RETRY_LIMIT:
    case OID_DOT11_LONG_RETRY_LIMIT:
    case OID_DOT11_FRAGMENTATION_THRESHOLD:
    case OID_DOT11_CURRENT_REG_DOMAIN:
    case OID_DOT11_CURRENT_CHANNEL:
    case OID_DOT11_CURRENT_FREQUENCY: s = set_mib_value(oid, a); break;
    case OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED:
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
    case OID_DOT11_UNICAST_USE_GROUP_ENABLED:
    case OID_DOT11_MEDIA_STREAMING_ENABLED:
    case OID_DOT11_SAFE_MODE_ENABLED:
    case OID_DOT11_HIDDEN_NETWORK_ENABLED:
    case OID_DOT11_WPS_ENABLED: s = set_one_byte_row(oid, a); break;
    case OID_DOT11_COUNTRY_STRING: s = NDIS_STATUS_NOT_SUPPORTED; break;
    case OID_DOT11_AUTO_CONFIG_ENABLED:
        if (length < 4) {
            s = short_of(a, 4, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        *bytesRead = 4;
        s = Port11SetAutoConfigEnabled(port, rd32(a.b));
        break;
    // AP-type ports succeed without doing anything, while the station and the P2P device and
    // client ports flush their lists.
    case OID_DOT11_FLUSH_BSS_LIST:
        switch (port->PortType) {
        case MP_PORT_TYPE_EXTSTA: s = Sta11FlushBSSList(port); break;
        case MP_PORT_TYPE_EXTAP:
        case MP_PORT_TYPE_WFD_GO:
        case MP_PORT_TYPE_AMP:
        case MP_PORT_TYPE_P2P_GO: s = NDIS_STATUS_SUCCESS; break;
        case MP_PORT_TYPE_WFD_DEVICE:
        case MP_PORT_TYPE_WFD_CLIENT:
        case MP_PORT_TYPE_P2P_DEVICE:
        case MP_PORT_TYPE_P2P_CLIENT: s = P2pDevice11FlushBSSList(port); break;
        default: s = STATUS_INVALID_PARAMETER; break;
        }
        break;
    case OID_DOT11_POWER_MGMT_REQUEST:
        // With automatic power save at 1 the request is accepted unread: neither length nor radio
        // is checked, and the bytes-read count is left alone.
        if (port->AutoPowerSave == 1) {
            s = NDIS_STATUS_SUCCESS;
            break;
        }
        if (length < 4) {
            s = short_of(a, 4, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        if (radio_off(port)) {
            s = NDIS_STATUS_DOT11_POWER_STATE_INVALID;
            break;
        }
        *bytesRead = 4;
        if (port->PortType == MP_PORT_TYPE_EXTSTA)
            s = Sta11SetPowerMgmtRequest(port, rd32(a.b));
        else if (port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_P2P_CLIENT)
            s = P2pClient11SetPowerMgmtRequest(port, rd32(a.b));
        else
            s = NDIS_STATUS_DOT11_POWER_STATE_INVALID;
        break;
    case OID_DOT11_DESIRED_SSID_LIST: {
        if (!init_state(port)) {
            s = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        // 48 is the list head plus one 36-byte entry; two entries need 84. The empty list is
        // refused below.
        if (length < 48) {
            s = short_of(a, 48, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        if (!header_ok(a.b, length, 48) || rd32(a.b + 4) == 0) {
            s = NDIS_STATUS_INVALID_DATA;
            break;
        }
        ULONGLONG need = list_needed(a.b, SSID_ENTRY);
        if (length < need) {
            s = short_of(a, need, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        s = Port11SetDesiredSsidList(port, a.b, bytesRead);
        break;
    }
    case OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST:
    case OID_DOT11_DESIRED_BSSID_LIST:
    case OID_DOT11_PRIVACY_EXEMPTION_LIST: s = set_address_list(oid, a); break;
    case OID_DOT11_DESIRED_BSS_TYPE: s = set_desired_bss_type(a); break;
    case OID_DOT11_CONNECT_REQUEST:
    case OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST: s = MpConnectRequest(port, buffer, length, bytesRead, bytesNeeded); break;
    case OID_DOT11_DISCONNECT_REQUEST:
    case OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST:
        s = MpDisconnectRequest(port, buffer, length, bytesRead, bytesNeeded);
        break;
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM: s = set_algorithm_list(oid, a); break;
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
        if (length < 4) {
            s = short_of(a, 4, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        *bytesRead = 4;
        s = Port11SetDefaultKeyId(port, rd32(a.b));
        break;
    case OID_DOT11_CIPHER_DEFAULT_KEY: s = set_default_key(a); break;
    case OID_DOT11_CIPHER_KEY_MAPPING_KEY: {
        *bytesNeeded = 12;
        if (length < 16) {
            s = NDIS_STATUS_BUFFER_OVERFLOW;
            break;
        }
        // The count of a list whose header is refused asks for nothing.
        if (!header_ok(a.b, length, 16)) {
            s = NDIS_STATUS_INVALID_DATA;
            break;
        }
        // Here the field at offset 4 counts bytes, not entries, so it is added without
        // multiplying: a value of 40 needs 52.
        ULONGLONG need = LIST_HEAD + ULONGLONG{rd32(a.b + 4)};
        *bytesNeeded = need > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(need);
        if (length < need) {
            s = NDIS_STATUS_BUFFER_OVERFLOW;
            break;
        }
        // The port layer gets the data behind the list head and its byte count, which was just
        // checked against the buffer.
        s = Port11SetKeyMappingKeys(port, a.b + LIST_HEAD, rd32(a.b + 4));
        if (s == NDIS_STATUS_SUCCESS)
            *bytesRead = static_cast<ULONG>(need);
        break;
    }
    case OID_DOT11_DESIRED_PHY_LIST: s = set_desired_phy_list(a); break;
    case OID_DOT11_CURRENT_PHY_ID: {
        if (length < 4) {
            s = short_of(a, 4, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        *bytesRead = 4;
        ULONG id = rd32(a.b);
        MP_ADAPTER *adapter = port->Adapter;
        if (id != ANY_PHY && id >= adapter->PhyCount) {
            s = NDIS_STATUS_INVALID_DATA;
            break;
        }
        // The wildcard becomes mode 0, as in the desired PHY list; any other id was bounded above
        // before it indexes the table.
        s = port->Vap ? wlan_set_desired_phymode(port->Vap, id == ANY_PHY ? 0 : adapter->PhyModeOfId[id])
                      : NDIS_STATUS_DEVICE_FAILED;
        break;
    }
    case OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD:
        if (length < 4) {
            s = short_of(a, 4, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        *bytesRead = 4;
        s = Sta11SetUnreachableDetectionThreshold(port, rd32(a.b));
        break;
    case OID_DOT11_DESIRED_COUNTRY_OR_REGION_STRING:
        if (length < 3) {
            s = short_of(a, 3, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        *bytesRead = 3;
        s = port->Ic ? wlan_set_country(port->Ic, reinterpret_cast<const char *>(a.b), 0, 0)
                     : NDIS_STATUS_DEVICE_FAILED;
        break;
    case OID_DOT11_IBSS_PARAMS: s = set_ibss_params(a); break;
    case OID_DOT11_ASSOCIATION_PARAMS:
        if (!init_state(port)) {
            s = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        if (length < 20) {
            s = short_of(a, 20, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        if (!header_ok(a.b, length, 20)) {
            s = NDIS_STATUS_INVALID_DATA;
            break;
        }
        // Client ports have their own setter; every other type goes to the station's. A failure
        // reports 14 bytes read instead of the full length.
        s = port->PortType == MP_PORT_TYPE_WFD_CLIENT || port->PortType == MP_PORT_TYPE_P2P_CLIENT
                ? P2pClient11SetAssociationParams(port, a.b, length)
                : Sta11SetAssociationParams(port, a.b, length);
        *bytesRead = s == NDIS_STATUS_SUCCESS ? length : 14;
        break;
    case OID_DOT11_PMKID_LIST: {
        // 40 is the list head plus one 28-byte entry; two entries need 68.
        if (length < 40) {
            s = short_of(a, 40, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        if (!header_ok(a.b, length, 40) || rd32(a.b + 4) == 0) {
            s = NDIS_STATUS_INVALID_DATA;
            break;
        }
        ULONGLONG need = list_needed(a.b, 28);
        if (length < need) {
            s = short_of(a, need, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        s = Sta11SetPmkidList(port, a.b, length, bytesRead);
        break;
    }
    case OID_DOT11_PORT_STATE_NOTIFICATION: s = set_port_state_notification(a); break;
    case OID_DOT11_QOS_PARAMS:
        // A relaxed state on the port's radio object lifts the INIT rule for this OID.
        if (!init_state(port) && !(port->Ic && port->Ic->ic_relaxed_state)) {
            s = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        if (length < 6) {
            s = short_of(a, 6, NDIS_STATUS_BUFFER_OVERFLOW);
            break;
        }
        // Stricter than the shared header check: revision and size must match exactly, with the
        // size 6 stored low byte first.
        if (a.b[0] != NDIS_OBJECT_TYPE_DEFAULT || a.b[1] != 1 || a.b[2] != 6 || a.b[3] != 0) {
            s = NDIS_STATUS_INVALID_DATA;
            break;
        }
        *bytesRead = 6;
        // The parameter becomes 1 only if bit 0 of byte 4 asks for it and the device reports
        // capability 3; otherwise the request succeeds with 0.
        s = set_vap_param(port, 26, port->Ic && wlan_device_has_capability(port->Ic, 3) && (a.b[4] & 1) ? 1 : 0);
        break;
    case OID_DOT11_START_AP_REQUEST:
    case OID_DOT11_WFD_START_GO_REQUEST: s = start_ap(a); break;
    case OID_DOT11_DISASSOCIATE_PEER_REQUEST:
        if (port->PortState != MP_PORT_OP_STATE) {
            s = STATUS_INVALID_DEVICE_STATE;
            break;
        }
        if (length < 12) {
            s = short_of(a, 12, NDIS_STATUS_INVALID_LENGTH);
            break;
        }
        s = Ap11DisassociatePeer(port, a.b, length, bytesRead, bytesNeeded);
        break;
    case OID_DOT11_ADDITIONAL_IE:
        // A buffer too short for a header fails here as invalid data, with no size hint.
        if (!header_ok(a.b, length, 20)) {
            s = NDIS_STATUS_INVALID_DATA;
            break;
        }
        // Must come before the setters, which receive the buffer without its length and so rely on
        // this check. It also fills in the needed count, which becomes the bytes read on success.
        s = Ap11ValidateBeaconProbeResponseIes(a.b, length, bytesNeeded);
        if (s != NDIS_STATUS_SUCCESS)
            break;
        switch (port->PortType) {
        case MP_PORT_TYPE_WFD_DEVICE:
        case MP_PORT_TYPE_WFD_GO:
        case MP_PORT_TYPE_P2P_DEVICE:
        case MP_PORT_TYPE_P2P_GO: s = P2pSetBeaconProbeResponseIes(port, a.b); break;
        default: s = Ap11SetBeaconProbeResponseIes(port, a.b); break;
        }
        if (s == NDIS_STATUS_SUCCESS)
            *bytesRead = *bytesNeeded;
        break;
    case OID_DOT11_OFFLOAD_NETWORK_LIST: s = MpOffloadNetworkList(port, buffer, length, bytesRead, bytesNeeded); break;
    default: return FALSE;
    }
    return TRUE;
}
