// The Wi-Fi Direct OIDs: buffer and header checks, then the device port's
// protocol object, or the vap of a group-owner or client port.
#include <cstring>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQuery.h"
#include "os/win_nwf/Mp_Oids.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/p2p/P2p_client.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/ieee80211_app_ie.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_mgmt.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/p2p/ieee80211_p2p_go_group.h"
#include "umac/p2p/ieee80211_p2p_prot.h"

namespace {
// An SSID is at most 32 bytes. The handlers test a length against this before copying, so it
// guards both the fixed SSID arrays they fill and the end of the input record they read from.
constexpr ULONG SSID_MAX = 32;
constexpr ULONG DEVICE_NAME_MAX = 32;
// More secondary device types than this would not fit the Device Info
// attribute of one P2P element.
constexpr ULONG SECONDARY_TYPES_MAX = 16;
// These minimums are the byte counts an input must reach before its fixed fields are read.
constexpr ULONG DISCOVER_MIN = 36;
// A discovery filter is 12 bytes of address, kind and SSID length followed by room for a 32-byte
// SSID, which gives 44. GROUP_ID_SIZE comes out the same way.
constexpr ULONG FILTER_SIZE = 44;
constexpr ULONG FILTERS_MAX = 2;
// Four header bytes and three pairs of 32-bit offset and length: 4 + 3 * 8 = 28.
constexpr ULONG ADDITIONAL_IE_MIN = 28;
constexpr ULONG LISTEN_CHANNEL_MIN = 6;
constexpr ULONG GROUP_ID_SIZE = 44;
constexpr ULONG GROUP_START_MIN = 10;
constexpr ULONG GROUP_JOIN_MIN = 20;
// In milliseconds, the unit of NdisGetSystemUpTimeEx, so a past connection counts as recent for
// one minute.
constexpr ULONG CHANNEL_FOLLOW_MS = 60000;
// Setting numbers for wlan_p2p_prot_set_param and its getter. The group owner and the client
// number the same settings differently: device capability is 3 here, 9 for the group owner and 5
// for the client, so a number must go only to its own object.
constexpr ULONG PROT_CONFIG_METHODS = 2;
constexpr ULONG PROT_DEVICE_CAPABILITY = 3;
constexpr ULONG PROT_GROUP_CAPABILITY = 10;
constexpr ULONG PROT_WPS_VERSIONS = 17;
constexpr ULONG PROT_GROUP_LIMIT = 18;
constexpr ULONG PROT_DISCOVERABILITY = 20;
constexpr ULONG PROT_LISTEN_CHANNEL = 21;
// Selectors for wlan_p2p_prot_set_dev_type, a number space apart from the PROT_ settings.
constexpr ULONG TYPE_PRIMARY = 0;
constexpr ULONG TYPE_SECONDARY = 1;
constexpr ULONG TYPE_NAME = 19;
// Selectors for wlan_p2p_prot_set_ie, which takes the probe IEs on the device port in place of the
// vap.
constexpr ULONG IE_PROBE_REQUEST = 0;
constexpr ULONG IE_PROBE_RESPONSE = 2;
// The group owner's settings, in its own numbering.
constexpr ULONG GO_CONFIG_METHODS = 8;
constexpr ULONG GO_DEVICE_CAPABILITY = 9;
constexpr ULONG GO_GROUP_CAPABILITY = 10;
constexpr ULONG GO_WPS_VERSIONS = 11;
constexpr ULONG GO_GROUP_LIMIT = 12;
constexpr ULONG GO_PRIMARY_TYPE = 6;
constexpr ULONG GO_SECONDARY_TYPES = 7;
constexpr ULONG GO_DEVICE_NAME = 13;
constexpr ULONG GO_DEVICE_ADDRESS = 14;
// The client's settings and the description its protocol client keeps.
constexpr ULONG CLIENT_CONFIG_METHODS = 4;
constexpr ULONG CLIENT_DEVICE_CAPABILITY = 5;
constexpr ULONG CLIENT_WPS_VERSIONS = 6;
// The CLIENT_IE_ numbers go to wlan_p2p_client_set_ie and the three above to
// wlan_p2p_client_set_param. The two spaces are separate, so equal values would not clash.
constexpr ULONG CLIENT_IE_PRIMARY_TYPE = 2;
constexpr ULONG CLIENT_IE_SECONDARY_TYPES = 3;
constexpr ULONG CLIENT_IE_DEVICE_NAME = 7;
constexpr ULONG CLIENT_IE_DEVICE_ADDRESS = 8;

ULONG rd32(const UCHAR *p) { return MpGet32(p); }
// Needed sizes are summed in 64 bits. Capping at 0xFFFFFFFF keeps a huge sum from wrapping into a
// small needed length when it is stored in a ULONG.
ULONG clamp32(ULONGLONG v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(v); }

// The NDIS object header: type 0x80, a revision and a size of at least n.
bool header_ok(const UCHAR *b, ULONG length, ULONG n)
{
    // Both the real buffer length and the size the header declares, little-endian at bytes 2 and
    // 3, must reach n. For n = 16 a buffer starting 80 01 10 00 passes if it is at least 16 bytes
    // long. A null buffer fails here before any byte is read.
    return b && length >= 4 && length >= n && b[0] == 0x80 && b[1] != 0 && ULONG(b[2] | b[3] << 8) >= n;
}

// One request as the handlers see it. The entry points that build it set length to 0 when b is
// null, so a handler that tests the length first never reads through a null pointer.
struct args {
    MP_PORT *port;
    const UCHAR *b;
    ULONG length;
    // Points at the caller's counter, which is cleared before a handler runs. A handler that
    // returns early without writing it therefore reports 0 bytes read.
    ULONG *read;
    ULONG *needed;
};

// Records the length the caller must supply and hands back s unchanged, so a size check can report
// and return in one statement.
NDIS_STATUS short_of(const args &a, ULONG need, NDIS_STATUS s)
{
    *a.needed = need;
    return s;
}

bool is_type(const MP_PORT *port, ULONG type) { return port->PortType == type; }
// The handlers use a null result to mean that the port has no protocol object, and then try the
// role objects or refuse the request.
wlan_p2p_prot *prot_of(MP_PORT *port) { return WfdDevice11Prot(port); }

// The group-owner object of a group-owner port, or none.
wlan_p2p_go *go_of(MP_PORT *port)
{
    // The type is tested before the cast because only a group-owner port is to be read as an
    // access-point port. The result can still be null on such a port, so callers test the type
    // again to choose between role_not_ready and a plain failure.
    return is_type(port, MP_PORT_TYPE_WFD_GO) ? static_cast<wlan_p2p_go *>(ApPortOf(port)->GroupOwner) : nullptr;
}

// A role port whose object could not be made has nothing to keep the
// device settings.
NDIS_STATUS role_not_ready() { return NDIS_STATUS_NOT_SUPPORTED; }

wlan_p2p_client *client_of(MP_PORT *port)
{
    return is_type(port, MP_PORT_TYPE_WFD_CLIENT) ? P2pClient11ClientObject(port) : nullptr;
}

NDIS_STATUS go_param(wlan_p2p_go *go, ULONG type, ULONG value)
{
    return wlan_p2p_GO_set_param(go, type, value) == 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Turns the OS's device type into the big-endian WPS layout of category, OUI, subcategory. The OS
// keeps category and subcategory little-endian, side by side, with the four OUI bytes last: 01 00
// 05 00 00 50 F2 04 becomes 00 01 00 50 F2 04 00 05.
void device_type_wire(const UCHAR *os, UCHAR wire[8])
{
    wire[0] = os[1];
    wire[1] = os[0];
    std::memcpy(wire + 2, os + 4, 4);
    wire[6] = os[3];
    wire[7] = os[2];
}

// ---- Device settings ---------------------------------------------------------------------------------
NDIS_STATUS Wfd11SetDeviceCapability(const args &a)
{
    if (!header_ok(a.b, a.length, 16))
        return NDIS_STATUS_INVALID_DATA;
    // Six flag bytes start at offset 4, and any non-zero value counts as set. Flags 1 0 0 1 0 0
    // give 0x01 | 0x08 = 0x09.
    static const ULONG bits[6] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
    ULONG cap = 0;
    for (int i = 0; i < 6; ++i)
        if (a.b[4 + i])
            cap |= bits[i];
    const ULONG wps = rd32(a.b + 12);
    if (wlan_p2p_prot *prot = prot_of(a.port)) {
        wlan_p2p_prot_set_param(prot, PROT_DEVICE_CAPABILITY, cap);
        wlan_p2p_prot_set_param(prot, PROT_WPS_VERSIONS, wps);
    } else if (wlan_p2p_go *go = go_of(a.port)) {
        // The second setting is tried only if the first was taken. On a refusal the function
        // returns before the read count is written, so it stays 0.
        NDIS_STATUS s = go_param(go, GO_DEVICE_CAPABILITY, cap);
        if (s == NDIS_STATUS_SUCCESS)
            s = go_param(go, GO_WPS_VERSIONS, wps);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
    } else if (wlan_p2p_client *client = client_of(a.port)) {
        if (wlan_p2p_client_set_param(client, CLIENT_DEVICE_CAPABILITY, cap) != 0 ||
            wlan_p2p_client_set_param(client, CLIENT_WPS_VERSIONS, wps) != 0)
            return STATUS_UNSUCCESSFUL;
    } else if (is_type(a.port, MP_PORT_TYPE_WFD_CLIENT) || is_type(a.port, MP_PORT_TYPE_WFD_GO)) {
        // Reached when the port has a role but its object is missing. A port of some other type
        // falls to the last branch and gets the general failure.
        return role_not_ready();
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    *a.read = a.length;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Wfd11SetGroupOwnerCapability(const args &a)
{
    if (!header_ok(a.b, a.length, 16))
        return NDIS_STATUS_INVALID_DATA;
    // Five flag bytes from offset 4 map to bits that are not consecutive: 0x01 and 0x04 have no
    // input byte. Flags 1 1 0 0 0 give 0x02 | 0x08 = 0x0A.
    static const ULONG bits[5] = {0x02, 0x08, 0x10, 0x20, 0x40};
    ULONG cap = 0;
    for (int i = 0; i < 5; ++i)
        if (a.b[4 + i])
            cap |= bits[i];
    // The group limit is the 32-bit word at offset 12. There is no client branch here, so a client
    // port ends in STATUS_UNSUCCESSFUL.
    if (wlan_p2p_prot *prot = prot_of(a.port)) {
        wlan_p2p_prot_set_param(prot, PROT_GROUP_CAPABILITY, cap);
        wlan_p2p_prot_set_param(prot, PROT_GROUP_LIMIT, rd32(a.b + 12));
    } else if (wlan_p2p_go *go = go_of(a.port)) {
        NDIS_STATUS s = go_param(go, GO_GROUP_CAPABILITY, cap);
        if (s == NDIS_STATUS_SUCCESS)
            s = go_param(go, GO_GROUP_LIMIT, rd32(a.b + 12));
        if (s != NDIS_STATUS_SUCCESS)
            return s;
    } else if (is_type(a.port, MP_PORT_TYPE_WFD_GO)) {
        return role_not_ready();
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    *a.read = a.length;
    return NDIS_STATUS_SUCCESS;
}

// Device address, config methods, primary type at 12, name length at 20,
// name at 24.
NDIS_STATUS Wfd11SetDeviceInfo(const args &a)
{
    // The fixed record is 56 bytes: the name starts at 24 and has room for 32.
    if (!header_ok(a.b, a.length, 56) || a.length < 56)
        return NDIS_STATUS_INVALID_DATA;
    // The length comes from the caller, so it must be bounded before the name is copied. At most
    // 32 keeps it within the local array and within the 56 bytes already checked.
    const ULONG nameLength = rd32(a.b + 20);
    if (nameLength > DEVICE_NAME_MAX)
        return NDIS_STATUS_INVALID_DATA;
    UCHAR wire[8];
    device_type_wire(a.b + 12, wire);
    if (wlan_p2p_go *go = go_of(a.port)) {
        UCHAR name[DEVICE_NAME_MAX];
        std::memcpy(name, a.b + 24, nameLength);
        // Config methods are 16 bits, little-endian at offset 10, so bytes 88 01 mean 0x0188. The
        // chain stops at the first refusal, and settings taken before it stay in place.
        if (go_param(go, GO_CONFIG_METHODS, ULONG(a.b[10] | a.b[11] << 8)) != NDIS_STATUS_SUCCESS ||
            wlan_p2p_GO_set_group_param(go, GO_PRIMARY_TYPE, wire, sizeof wire) != 0 ||
            wlan_p2p_GO_set_group_param(go, GO_DEVICE_NAME, name, nameLength) != 0)
            return STATUS_UNSUCCESSFUL;
        *a.read = a.length;
        return NDIS_STATUS_SUCCESS;
    }
    // The client also takes the device address at offset 4 here. A group-owner port gets its
    // address from Wfd11SetDesiredGroupId instead.
    if (wlan_p2p_client *client = client_of(a.port)) {
        // Each setting counts: a refused one is not reported as taken.
        if (wlan_p2p_client_set_param(client, CLIENT_CONFIG_METHODS, ULONG(a.b[10] | a.b[11] << 8)) != 0 ||
            wlan_p2p_client_set_ie(client, CLIENT_IE_PRIMARY_TYPE, wire, sizeof wire) != 0 ||
            wlan_p2p_client_set_ie(client, CLIENT_IE_DEVICE_NAME, a.b + 24, nameLength) != 0 ||
            wlan_p2p_client_set_ie(client, CLIENT_IE_DEVICE_ADDRESS, a.b + 4, 6) != 0)
            return STATUS_UNSUCCESSFUL;
        *a.read = a.length;
        return NDIS_STATUS_SUCCESS;
    }
    // The device port is tried last. By now a role port can only be one without its object, which
    // is what the test below sorts out.
    wlan_p2p_prot *prot = prot_of(a.port);
    if (!prot)
        return is_type(a.port, MP_PORT_TYPE_WFD_CLIENT) || is_type(a.port, MP_PORT_TYPE_WFD_GO) ? role_not_ready()
                                                                                                : STATUS_UNSUCCESSFUL;
    wlan_p2p_prot_set_param(prot, PROT_CONFIG_METHODS, ULONG(a.b[10] | a.b[11] << 8));
    wlan_p2p_prot_set_dev_type(prot, TYPE_PRIMARY, wire, 8);
    wlan_p2p_prot_set_dev_type(prot, TYPE_NAME, a.b + 24, nameLength);
    *a.read = a.length;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Wfd11SetSecondaryDeviceTypeList(const args &a)
{
    // The length is tested before the entry count at offset 4 is read. This also stops a null
    // buffer, whose length is 0.
    if (a.length < 12)
        return short_of(a, 12, NDIS_STATUS_BUFFER_OVERFLOW);
    const ULONG entries = rd32(a.b + 4);
    // Computed in 64 bits because the count is the caller's. With 0x20000000 entries the product
    // is 0x100000000, which would wrap to 0 in 32 bits and let the length test pass. Three entries
    // need 3 * 8 + 12 = 36 bytes.
    const ULONGLONG need = ULONGLONG{entries} * 8 + 12;
    if (a.length < need)
        return short_of(a, clamp32(need), NDIS_STATUS_BUFFER_OVERFLOW);
    if (!header_ok(a.b, a.length, 12))
        return NDIS_STATUS_INVALID_DATA;
    // This bound must stay ahead of the allocations and of the fixed array used for the device
    // port, which holds exactly 16 * 8 = 128 bytes.
    if (entries > SECONDARY_TYPES_MAX)
        return NDIS_STATUS_INVALID_DATA;
    *a.read = a.length;
    // An empty list succeeds on every port type without reaching any object, so a list set earlier
    // stays as it was.
    if (!entries)
        return NDIS_STATUS_SUCCESS;
    if (wlan_p2p_go *go = go_of(a.port)) {
        // The group keeps the list it is given and frees the one it held.
        auto *list = static_cast<UCHAR *>(OS_MEM_ALLOC(a.port->Ic->ic_osdev, entries * 8, 0));
        if (!list)
            return STATUS_UNSUCCESSFUL;
        for (ULONG i = 0; i < entries; ++i)
            device_type_wire(a.b + 12 + 8 * i, list + 8 * i);
        // Ownership passes to the group only when the call succeeds. After a refusal the list
        // still belongs to this function and must be freed here; freeing it after success would
        // leave the group with a dangling pointer.
        if (wlan_p2p_GO_set_group_param(go, GO_SECONDARY_TYPES, list, entries * 8) != 0) {
            OS_MEM_FREE(list);
            return STATUS_UNSUCCESSFUL;
        }
        return NDIS_STATUS_SUCCESS;
    }
    if (wlan_p2p_client *client = client_of(a.port)) {
        // The client keeps the list it is given and frees the one it held.
        auto *list = static_cast<UCHAR *>(OS_MEM_ALLOC(a.port->Ic->ic_osdev, entries * 8, 0));
        if (!list)
            return STATUS_UNSUCCESSFUL;
        for (ULONG i = 0; i < entries; ++i)
            device_type_wire(a.b + 12 + 8 * i, list + 8 * i);
        // The same ownership rule as for the group owner: free only on refusal.
        if (wlan_p2p_client_set_ie(client, CLIENT_IE_SECONDARY_TYPES, list, entries * 8) != 0) {
            OS_MEM_FREE(list);
            return STATUS_UNSUCCESSFUL;
        }
        return NDIS_STATUS_SUCCESS;
    }
    wlan_p2p_prot *prot = prot_of(a.port);
    if (!prot)
        return is_type(a.port, MP_PORT_TYPE_WFD_CLIENT) || is_type(a.port, MP_PORT_TYPE_WFD_GO) ? role_not_ready()
                                                                                                : STATUS_UNSUCCESSFUL;
    UCHAR list[SECONDARY_TYPES_MAX * 8];
    for (ULONG i = 0; i < entries; ++i)
        device_type_wire(a.b + 12 + 8 * i, list + 8 * i);
    return wlan_p2p_prot_set_dev_type(prot, TYPE_SECONDARY, list, entries * 8) == STATUS_SUCCESS
               ? NDIS_STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// ---- Discovery ---------------------------------------------------------------------------------------
NDIS_STATUS Wfd11SetDiscoverRequest(const args &a)
{
    // With the radio off the request is refused before its buffer is looked at.
    if (!a.port->Adapter->RadioOn)
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (a.length < DISCOVER_MIN) {
        *a.read = a.length;
        return short_of(a, DISCOVER_MIN, NDIS_STATUS_INVALID_LENGTH);
    }
    *a.read = DISCOVER_MIN;
    wlan_p2p_prot *prot = prot_of(a.port);
    if (!prot)
        return STATUS_INVALID_PARAMETER;
    const ULONG filterOffset = rd32(a.b + 16);
    const ULONG filterCount = rd32(a.b + 20);
    // The end of the filter array, in 64 bits so that neither the product nor the sum can wrap.
    // Two filters at offset 36 end at 36 + 2 * 44 = 124.
    const ULONGLONG filtersEnd = ULONGLONG{filterOffset} + ULONGLONG{FILTER_SIZE} * filterCount;
    if (a.length < filtersEnd)
        return short_of(a, clamp32(filtersEnd), NDIS_STATUS_INVALID_LENGTH);
    // Bounds the loop below to the local array. It comes after the length test, so a buffer that
    // is too short is told the size it needs even when its count is too high.
    if (filterCount > FILTERS_MAX)
        return NDIS_STATUS_INVALID_DATA;
    static const UCHAR zero[6] = {};
    wlan_p2p_disc_filter filters[FILTERS_MAX] = {};
    for (ULONG i = 0; i < filterCount; ++i) {
        const UCHAR *f = a.b + filterOffset + FILTER_SIZE * i;
        // Each filter must name a peer; one with an all-zero address fails the whole request, and
        // no discovery is started.
        if (std::memcmp(f, zero, 6) == 0)
            return NDIS_STATUS_INVALID_DATA;
        const ULONG ssidLength = rd32(f + 8);
        if (ssidLength > SSID_MAX)
            return NDIS_STATUS_INVALID_DATA;
        // A filter without a kind looks for a device.
        UCHAR bitmask = f[6] ? f[6] : 1;
        std::memcpy(filters[i].addr, f, 6);
        // The value 15 is kept whole. Any other value is cut to its low two bits, so 6 becomes 2.
        filters[i].kind = bitmask == 15 ? 15 : static_cast<UCHAR>(bitmask & 3);
        filters[i].ssid_len = ssidLength;
        std::memcpy(filters[i].ssid, f + 12, ssidLength);
    }
    const ULONG iesOffset = rd32(a.b + 24);
    const ULONG iesLength = rd32(a.b + 28);
    const ULONGLONG iesEnd = ULONGLONG{iesOffset} + iesLength;
    // The IEs have their own offset and length, checked separately from the filters because either
    // block may lie further into the buffer.
    if (a.length < iesEnd)
        return short_of(a, clamp32(iesEnd), NDIS_STATUS_INVALID_LENGTH);
    const ULONG type = rd32(a.b + 4);
    ULONG kind;
    // The top bit is a flag and not part of the type. 0x80000002 selects P2P_DISC_TYPE_FIND here
    // and sets p.flag to 1 below.
    switch (type & 0x7FFFFFFF) {
    case 1: kind = P2P_DISC_TYPE_SCAN; break;
    case 2: kind = P2P_DISC_TYPE_FIND; break;
    case 3: kind = P2P_DISC_TYPE_AUTO; break;
    case 4: kind = P2P_DISC_TYPE_SOCIAL; break;
    default: return NDIS_STATUS_INVALID_DATA;
    }
    const ULONG scanType = rd32(a.b + 8);
    wlan_p2p_disc_params p{};
    p.type = kind;
    p.flag = (type >> 31) & 1;
    // Scan types 1 and 2 become 0 and 1, and every other value becomes 2, so an unknown scan type
    // is not an error.
    p.scan_type = scanType == 1 ? 0 : scanType == 2 ? 1 : 2;
    p.timeout = rd32(a.b + 12);
    p.filters = filterCount ? filters : nullptr;
    p.filter_count = filterCount;
    ULONG allLength = 0;
    UCHAR *all = WfdConcatAdditionalIes(a.port, iesLength ? a.b + iesOffset : nullptr, iesLength,
                                        WFD_IE_PROBE_REQUEST, &allLength);
    // A null result is a failure only if there was something to join. With both lengths 0 it means
    // there are no IEs, and discovery goes on without them.
    if (!all && (iesLength || allLength))
        return STATUS_INSUFFICIENT_RESOURCES;
    p.ies = all;
    p.ies_len = allLength;
    p.legacy = a.b[32] ? 1 : 0;
    // The parameters point into the joined IE buffer and the local filter array, so the buffer may
    // be freed only after this call returns.
    const NTSTATUS s = wlan_p2p_prot_discover(prot, &p);
    WfdFreeIeBuffer(all);
    // Success means that discovery has started. NDIS_STATUS_INDICATION_REQUIRED tells NDIS that
    // the outcome follows in a later status indication. Failures are returned as they are.
    return s == STATUS_SUCCESS ? NDIS_STATUS_INDICATION_REQUIRED : s;
}

NDIS_STATUS Wfd11SetListenStateDiscoverability(const args &a)
{
    if (a.length < 4) {
        *a.read = a.length;
        return short_of(a, 4, NDIS_STATUS_INVALID_LENGTH);
    }
    *a.read = 4;
    const ULONG v = rd32(a.b);
    // Only three values are accepted, and the call below maps them to the protocol object's own
    // levels: 0 to 0, 0x10 to 1 and 0x18 to 2.
    if (v != 0 && v != 0x10 && v != 0x18)
        return STATUS_INVALID_PARAMETER;
    wlan_p2p_prot *prot = prot_of(a.port);
    if (!prot)
        return STATUS_INVALID_PARAMETER;
    return wlan_p2p_prot_set_param(prot, PROT_DISCOVERABILITY, v == 0 ? 0 : v == 0x10 ? 1 : 2);
}

// ---- IEs ---------------------------------------------------------------------------------------------
// The OS's block followed by the adapter's IEs for mask, given to set.
template <typename Set> NDIS_STATUS with_additional(MP_PORT *port, const UCHAR *ies, ULONG length, ULONG mask, Set set)
{
    ULONG allLength = 0;
    UCHAR *all = WfdConcatAdditionalIes(port, length ? ies : nullptr, length, mask, &allLength);
    if (!all && length)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Some setters take a 16-bit length and the callbacks cast to USHORT. Without this limit a
    // joined block of 0x10005 bytes would be passed on as 5.
    const NTSTATUS s = allLength > 0xFFFF ? STATUS_INSUFFICIENT_RESOURCES : set(all, allLength);
    WfdFreeIeBuffer(all);
    // Whatever error the setter gave, the caller sees STATUS_INSUFFICIENT_RESOURCES.
    return s == STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Applies one request to one port. The buffer describes three blocks by offset and length, at
// offsets 4, 12 and 20: beacon, probe response and probe request, in that order. A group-owner
// port takes all three, the device port the last two, and a client port only the probe request.
NDIS_STATUS Wfd11SetAdditionalIe(MP_PORT *port, const UCHAR *b, ULONG length, ULONG *read, ULONG *needed)
{
    if (!header_ok(b, length, ADDITIONAL_IE_MIN) || length < ADDITIONAL_IE_MIN)
        return NDIS_STATUS_INVALID_DATA;
    ULONGLONG ends[3];
    ULONGLONG largest = 0;
    for (int i = 0; i < 3; ++i) {
        // The sum is made in 64 bits and refused if it passes 32, because the largest end is
        // reported through a ULONG. Blocks at (28, 10), (38, 20) and (58, 0) end at 38, 58 and 58,
        // so 58 bytes are needed.
        ends[i] = ULONGLONG{rd32(b + 4 + 8 * i)} + rd32(b + 8 + 8 * i);
        if (ends[i] > 0xFFFFFFFFull)
            return NDIS_STATUS_INVALID_DATA;
        if (ends[i] > largest)
            largest = ends[i];
    }
    *needed = static_cast<ULONG>(largest);
    if (length < largest)
        return NDIS_STATUS_INVALID_LENGTH;
    // Gives the start and length of block i. It does no checks of its own and relies on the loop
    // and length test above having covered all three ranges.
    auto block = [&](int i, ULONG *n) {
        *n = rd32(b + 8 + 8 * i);
        return b + rd32(b + 4 + 8 * i);
    };
    ieee80211vap *vap = port->Vap;
    wlan_p2p_prot *prot = prot_of(port);
    // A vap is required on every port, even on the device port, where the IEs go to the protocol
    // object.
    if (!vap)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG n = 0;
    const UCHAR *ies = nullptr;
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    const bool go = is_type(port, MP_PORT_TYPE_WFD_GO);
    if (go) {
        ies = block(0, &n);
        s = with_additional(port, ies, n, WFD_IE_BEACON, [&](const UCHAR *p, ULONG l) {
            return wlan_mlme_set_optie(vap, IEEE80211_FRAME_INDEX_BEACON, p, static_cast<USHORT>(l));
        });
        if (s == NDIS_STATUS_SUCCESS) {
            // The request has no block for the association response, so those IEs come from the
            // adapter alone. If there are none, the frame's setting is left untouched and the
            // status stays a success.
            ULONG extraLength = 0;
            UCHAR *extra = WfdGetAdditionalIes(port, WFD_IE_ASSOC_RESPONSE, &extraLength);
            if (!extra && extraLength)
                s = STATUS_INSUFFICIENT_RESOURCES;
            else if (extra && extraLength)
                s = extraLength <= 0xFFFF && wlan_mlme_set_optie(vap, IEEE80211_FRAME_INDEX_ASSOC_RESP, extra,
                                                                  static_cast<USHORT>(extraLength)) == STATUS_SUCCESS
                        ? NDIS_STATUS_SUCCESS
                        : STATUS_INSUFFICIENT_RESOURCES;
            WfdFreeIeBuffer(extra);
        }
    }
    if (s == NDIS_STATUS_SUCCESS && (go || prot)) {
        ies = block(1, &n);
        s = with_additional(port, ies, n, WFD_IE_PROBE_RESPONSE, [&](const UCHAR *p, ULONG l) {
            // The protocol object, when there is one, takes the place of the vap. The
            // probe-request step below makes the same choice.
            return prot ? wlan_p2p_prot_set_ie(prot, IE_PROBE_RESPONSE, p, l)
                        : wlan_mlme_set_optie(vap, IEEE80211_FRAME_INDEX_PROBE_RESP, p, static_cast<USHORT>(l));
        });
    }
    if (s == NDIS_STATUS_SUCCESS) {
        ies = block(2, &n);
        s = with_additional(port, ies, n, WFD_IE_PROBE_REQUEST, [&](const UCHAR *p, ULONG l) {
            return prot ? wlan_p2p_prot_set_ie(prot, IE_PROBE_REQUEST, p, l)
                        : wlan_mlme_set_optie(vap, IEEE80211_FRAME_INDEX_PROBE_REQ, p, static_cast<USHORT>(l));
        });
    }
    // The read count is the end of the furthest block and is reported only when every step
    // succeeded. The needed count was already set above, whatever the outcome.
    if (s == NDIS_STATUS_SUCCESS)
        *read = static_cast<ULONG>(largest);
    return s;
}

// Every Wi-Fi Direct port of the adapter takes the same IEs.
NDIS_STATUS set_additional_ie(const args &a)
{
    // This is what the caller gets when no Wi-Fi Direct port is found in slots 1 to 4. Slot 0 is
    // not looked at.
    NDIS_STATUS s = NDIS_STATUS_INVALID_DATA;
    MP_ADAPTER *adapter = a.port->Adapter;
    for (ULONG i = 1; i < 5; ++i) {
        MP_PORT *p = adapter->PortList[i];
        if (!p || (p->PortType != MP_PORT_TYPE_WFD_DEVICE && p->PortType != MP_PORT_TYPE_WFD_CLIENT &&
                   p->PortType != MP_PORT_TYPE_WFD_GO))
            continue;
        *a.read = *a.needed = 0;
        s = Wfd11SetAdditionalIe(p, a.b, a.length, a.read, a.needed);
    }
    return s;
}

// ---- Action frames -----------------------------------------------------------------------------------
struct send_row {
    NDIS_OID Oid;
    // Passed to WfdSendActionFrame to tell it which frame to build from the record.
    ULONG Kind;
    // In every row this is IeOffsetAt + 8, so the check against it also covers the two 32-bit
    // words that locate the IEs. A new row must keep that relation.
    ULONG Minimum;
    ULONG IeOffsetAt; // the IE length follows it
};
const send_row g_sends[] = {
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, 1, 36, 28},
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE, 2, 88, 80},
    {OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, 3, 80, 72},
    {OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST, 4, 76, 68},
    {OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE, 5, 28, 20},
    {OID_DOT11_WFD_SEND_INVITATION_REQUEST, 6, 88, 80},
    {OID_DOT11_WFD_SEND_INVITATION_RESPONSE, 7, 44, 36},
};

// Returns null for an OID without a row. The wrappers below dereference the result unchecked, so
// the row of each OID they name must stay in the table.
const send_row *send_row_of(NDIS_OID oid)
{
    for (const send_row &r : g_sends)
        if (r.Oid == oid)
            return &r;
    return nullptr;
}

// The set form (request kinds): bytes read = the IEs' end on success.
NDIS_STATUS send_set(const send_row &row, const args &a)
{
    // The length comes before the header so that a short buffer is told the size it needs instead
    // of just being called invalid.
    if (a.length < row.Minimum)
        return short_of(a, row.Minimum, NDIS_STATUS_INVALID_LENGTH);
    if (!header_ok(a.b, a.length, row.Minimum))
        return NDIS_STATUS_INVALID_DATA;
    const ULONG offset = rd32(a.b + row.IeOffsetAt);
    const ULONG length = rd32(a.b + row.IeOffsetAt + 4);
    const ULONGLONG end = ULONGLONG{offset} + length;
    if (a.length < end)
        return short_of(a, clamp32(end), NDIS_STATUS_INVALID_LENGTH);
    *a.read = static_cast<ULONG>(end);
    // The set and method-request paths do not check the port's type beforehand, so this test is
    // needed here. send_direct has none because WfdDevice11DirectOidRequest makes it first.
    if (!prot_of(a.port))
        return STATUS_INVALID_PARAMETER;
    // With no IEs the sender gets a null pointer, whatever offset the caller gave.
    return WfdSendActionFrame(a.port, row.Kind, a.b, length ? a.b + offset : nullptr, length);
}

// The direct form (answer kinds): bytes read = the fixed part.
NDIS_STATUS send_direct(const send_row &row, const args &a)
{
    *a.read = *a.needed = 0;
    if (a.length < row.Minimum)
        return short_of(a, row.Minimum, NDIS_STATUS_INVALID_LENGTH);
    *a.read = row.Minimum;
    // By this point the read count already holds the fixed size, so a bad header is reported
    // together with that count.
    if (!header_ok(a.b, a.length, row.Minimum))
        return NDIS_STATUS_INVALID_DATA;
    const ULONG offset = rd32(a.b + row.IeOffsetAt);
    const ULONG length = rd32(a.b + row.IeOffsetAt + 4);
    const ULONGLONG end = ULONGLONG{offset} + length;
    if (a.length < end)
        return short_of(a, clamp32(end), NDIS_STATUS_INVALID_LENGTH);
    return WfdSendActionFrame(a.port, row.Kind, a.b, length ? a.b + offset : nullptr, length);
}

// This wrapper and the six after it tie one OID to its table row and to one of the two forms: the
// three requests use send_set, the four answers send_direct. Their common signature lets the two
// lookups below return them as send_fn.
NDIS_STATUS Wfd11SendGoNegotiationRequest(const args &a)
{
    return send_set(*send_row_of(OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST), a);
}
NDIS_STATUS Wfd11SendGoNegotiationResponse(const args &a)
{
    return send_direct(*send_row_of(OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE), a);
}
NDIS_STATUS Wfd11SendGoNegotiationConfirmation(const args &a)
{
    return send_direct(*send_row_of(OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION), a);
}
NDIS_STATUS Wfd11SendProvisionDiscoveryRequest(const args &a)
{
    return send_set(*send_row_of(OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST), a);
}
NDIS_STATUS Wfd11SendProvisionDiscoveryResponse(const args &a)
{
    return send_direct(*send_row_of(OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE), a);
}
NDIS_STATUS Wfd11SendInvitationRequest(const args &a)
{
    return send_set(*send_row_of(OID_DOT11_WFD_SEND_INVITATION_REQUEST), a);
}
NDIS_STATUS Wfd11SendInvitationResponse(const args &a)
{
    return send_direct(*send_row_of(OID_DOT11_WFD_SEND_INVITATION_RESPONSE), a);
}

using send_fn = NDIS_STATUS (*)(const args &);
// The three request frames come as sets or method requests.
send_fn request_sender(NDIS_OID oid)
{
    // Null means the OID is not one of the three requests; MpWfdSendMethod turns that into
    // NDIS_STATUS_INVALID_OID.
    switch (oid) {
    case OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST: return Wfd11SendGoNegotiationRequest;
    case OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST: return Wfd11SendProvisionDiscoveryRequest;
    case OID_DOT11_WFD_SEND_INVITATION_REQUEST: return Wfd11SendInvitationRequest;
    default: return nullptr;
    }
}
// The four answer frames come as direct requests.
send_fn answer_sender(NDIS_OID oid)
{
    // Null makes WfdDevice11DirectOidRequest answer STATUS_NOT_SUPPORTED.
    switch (oid) {
    case OID_DOT11_WFD_SEND_GO_NEGOTIATION_RESPONSE: return Wfd11SendGoNegotiationResponse;
    case OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION: return Wfd11SendGoNegotiationConfirmation;
    case OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_RESPONSE: return Wfd11SendProvisionDiscoveryResponse;
    case OID_DOT11_WFD_SEND_INVITATION_RESPONSE: return Wfd11SendInvitationResponse;
    default: return nullptr;
    }
}

NDIS_STATUS Wfd11StopDiscovery(MP_PORT *port)
{
    wlan_p2p_prot *prot = prot_of(port);
    return prot ? wlan_p2p_prot_discovery_stop(prot) : NDIS_STATUS_INVALID_LENGTH;
}

// ---- Group OIDs --------------------------------------------------------------------------------------
NDIS_STATUS Wfd11SetDeviceListenChannel(const args &a)
{
    if (a.length < LISTEN_CHANNEL_MIN) {
        *a.read = a.length;
        return short_of(a, LISTEN_CHANNEL_MIN, NDIS_STATUS_INVALID_LENGTH);
    }
    // Only the device port has the protocol object that keeps it.
    wlan_p2p_prot *prot = prot_of(a.port);
    if (!prot)
        return STATUS_INVALID_PARAMETER;
    // The channel is the single byte after the four header bytes, the same place where
    // Wfd11QueryDeviceListenChannel writes it. The protocol object decides whether it is
    // acceptable, and a refusal leaves the read count at 0.
    const NTSTATUS s = wlan_p2p_prot_set_listen_channel(prot, a.port->Ic, a.b[4]);
    if (s != STATUS_SUCCESS)
        return STATUS_INVALID_PARAMETER;
    *a.read = LISTEN_CHANNEL_MIN;
    return NDIS_STATUS_SUCCESS;
}

// Device address at 0, 32-bit SSID length at 8, SSID at 12.
NDIS_STATUS Wfd11SetDesiredGroupId(const args &a)
{
    if (a.length < GROUP_ID_SIZE)
        return short_of(a, GROUP_ID_SIZE, NDIS_STATUS_INVALID_LENGTH);
    const ULONG ssidLength = rd32(a.b + 8);
    if (ssidLength > SSID_MAX)
        return NDIS_STATUS_INVALID_DATA;
    if (is_type(a.port, MP_PORT_TYPE_WFD_GO)) {
        // A group owner must have a name to advertise, so an empty SSID is refused here, as is one
        // whose first byte is zero. The client branch makes neither test.
        if (ssidLength == 0)
            return NDIS_STATUS_INVALID_DATA;
        if (a.b[12] == 0)
            return NDIS_STATUS_INVALID_LENGTH;
        wlan_p2p_go *go = go_of(a.port);
        // Both objects are needed, since the address goes to the group and the SSID to the vap.
        // Testing them together avoids setting one half only to find the other missing.
        if (!go || !a.port->Vap)
            return STATUS_UNSUCCESSFUL;
        UCHAR address[6];
        std::memcpy(address, a.b, 6);
        if (wlan_p2p_GO_set_group_param(go, GO_DEVICE_ADDRESS, address, sizeof address) != 0)
            return STATUS_UNSUCCESSFUL;
        // The group's SSID is the vap's one desired SSID.
        ieee80211_ssid ssid{};
        ssid.len = ssidLength;
        std::memcpy(ssid.ssid, a.b + 12, ssidLength);
        if (wlan_set_desired_ssidlist(a.port->Vap, 1, &ssid) != 0)
            return STATUS_UNSUCCESSFUL;
        return NDIS_STATUS_SUCCESS;
    }
    if (is_type(a.port, MP_PORT_TYPE_WFD_CLIENT)) {
        // The record is rebuilt from zeros, so the two bytes between the address and the SSID
        // length are always 0 and not whatever the caller left there.
        UCHAR record[GROUP_ID_SIZE] = {};
        std::memcpy(record, a.b, 6);
        std::memcpy(record + 8, a.b + 8, GROUP_ID_SIZE - 8);
        const NDIS_STATUS s = P2pClient11SetProtParam(a.port, 10, record, sizeof record);
        // Only this branch sets the read count. The group-owner branch leaves it to MpSetWfdOid,
        // which writes the full input length after any success.
        if (s == NDIS_STATUS_SUCCESS)
            *a.read = GROUP_ID_SIZE;
        return s;
    }
    return STATUS_UNSUCCESSFUL;
}

// The advertised channel: the recently negotiated one when it differs, else
// the channel of a recent connection when the adapter follows it.
NDIS_STATUS MpWfdGroupStartParameters(const args &a)
{
    if (!header_ok(a.b, a.length, GROUP_START_MIN) || a.length < GROUP_START_MIN)
        return NDIS_STATUS_INVALID_DATA;
    if (!is_type(a.port, MP_PORT_TYPE_WFD_GO))
        return STATUS_INVALID_PARAMETER;
    MP_ADAPTER *adapter = a.port->Adapter;
    UCHAR opClass = a.b[7];
    ULONG channel = a.b[8];
    UCHAR negotiated = 0;
    // A negotiated channel equal to the advertised one does not take this branch, so the rule for
    // a past connection can still apply then.
    if (WfdRecentPreferredChannel(adapter, &negotiated) && negotiated != channel) {
        // The channel the device just negotiated with its peer holds over
        // what the OS advertises, and over the channel a past connection
        // would have the group follow: the peer goes there.
        channel = negotiated;
        reinterpret_cast<MP_AP_PORT *>(a.port)->GroupStartChannel = TRUE;
    } else if (adapter->ChannelFollowOption) {
        // Uptime in milliseconds. The subtraction below is unsigned, so a disconnect time later
        // than now gives a huge age, which fails the one-minute limit.
        LARGE_INTEGER now;
        NdisGetSystemUpTimeEx(&now);
        // The station records them when its connection ends.
        const ULONGLONG since =
            static_cast<ULONGLONG>(now.QuadPart) - __atomic_load_n(&adapter->LastDisconnectTime, __ATOMIC_RELAXED);
        const UCHAR savedChannel = __atomic_load_n(&adapter->SavedChannel, __ATOMIC_RELAXED);
        const UCHAR savedClass = __atomic_load_n(&adapter->SavedOperatingClass, __ATOMIC_RELAXED);
        // Zero in either saved value means there is nothing to follow. With class 81, channel 6
        // advertised, class 115, channel 36 saved and a disconnect 20 seconds ago, the age is
        // 20000 and the group starts on 36. After 61 seconds it would stay on 6.
        if (savedChannel && savedClass && (opClass != savedClass || channel != savedChannel) &&
            since <= CHANNEL_FOLLOW_MS)
            channel = savedChannel;
        // Set whenever the follow option is on, even if the advertised channel was kept.
        reinterpret_cast<MP_AP_PORT *>(a.port)->GroupStartChannel = TRUE;
    }
    // The last argument is true for channels below 14, so channel 6 passes true and channel 36
    // false.
    Ap11SetDesiredChannel(a.port, channel, channel < 14);
    *a.read = a.length;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Wfd11SetGroupJoinParameters(const args &a)
{
    if (!header_ok(a.b, a.length, GROUP_JOIN_MIN) || a.length < GROUP_JOIN_MIN)
        return NDIS_STATUS_INVALID_DATA;
    if (!is_type(a.port, MP_PORT_TYPE_WFD_CLIENT))
        return NDIS_STATUS_INVALID_DATA;
    // Country string, class, channel, three zero bytes, configuration time,
    // in-group-formation and wait-for-WPS-ready as 32-bit words.
    UCHAR record[20] = {};
    // Five bytes in one copy: three of country string, then class and channel. The zeroed record
    // supplies the three bytes of padding after them.
    std::memcpy(record, a.b + 4, 5);
    std::memcpy(record + 8, a.b + 12, 4);
    // Any non-zero input byte becomes 1. Writing only the low byte of each zeroed word gives a
    // little-endian 0 or 1.
    record[12] = a.b[16] ? 1 : 0;
    record[16] = a.b[17] ? 1 : 0;
    const NDIS_STATUS s = P2pClient11SetProtParam(a.port, 9, record, sizeof record);
    if (s == NDIS_STATUS_SUCCESS)
        *a.read = a.length;
    return s;
}
} // namespace

// ---- Set dispatch ------------------------------------------------------------------------------------
BOOLEAN MpSetWfdOid(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG length, ULONG *bytesRead, ULONG *bytesNeeded,
                    NDIS_STATUS *status)
{
    // Only the two Wi-Fi Direct OID ranges, told apart from the rest by all but the low byte, are
    // handled here. For anything else the status and both counters are left untouched.
    if ((oid & 0xFFFFFF00) != 0x0E050100 && (oid & 0xFFFFFF00) != 0x0E060100)
        return FALSE;
    // A null buffer counts as empty whatever length came with it, so the handlers' length and
    // header checks reject it before reading.
    const args a{port, static_cast<const UCHAR *>(buffer), buffer ? length : 0, bytesRead, bytesNeeded};
    *bytesRead = *bytesNeeded = 0;
    NDIS_STATUS &s = *status;
    switch (oid) {
    case OID_DOT11_WFD_DEVICE_CAPABILITY: s = Wfd11SetDeviceCapability(a); break;
    case OID_DOT11_WFD_GROUP_OWNER_CAPABILITY: s = Wfd11SetGroupOwnerCapability(a); break;
    case OID_DOT11_WFD_DEVICE_INFO: s = Wfd11SetDeviceInfo(a); break;
    case OID_DOT11_WFD_SECONDARY_DEVICE_TYPE_LIST: s = Wfd11SetSecondaryDeviceTypeList(a); break;
    case OID_DOT11_WFD_DISCOVER_REQUEST: s = Wfd11SetDiscoverRequest(a); break;
    case OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY: s = Wfd11SetListenStateDiscoverability(a); break;
    case OID_DOT11_WFD_ADDITIONAL_IE: s = set_additional_ie(a); break;
    // Flushing the device list and stopping discovery take no input, so both counters stay 0.
    case OID_DOT11_WFD_FLUSH_DEVICE_LIST: s = P2pDevice11FlushBSSList(port); break;
    case OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST: s = Wfd11SendGoNegotiationRequest(a); break;
    case OID_DOT11_WFD_SEND_INVITATION_REQUEST: s = Wfd11SendInvitationRequest(a); break;
    case OID_DOT11_WFD_SEND_PROVISION_DISCOVERY_REQUEST: s = Wfd11SendProvisionDiscoveryRequest(a); break;
    case OID_DOT11_WFD_STOP_DISCOVERY: s = Wfd11StopDiscovery(port); break;
    case OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL: s = Wfd11SetDeviceListenChannel(a); break;
    case OID_DOT11_WFD_DESIRED_GROUP_ID:
        s = Wfd11SetDesiredGroupId(a);
        if (s == NDIS_STATUS_SUCCESS)
            *bytesRead = length;
        break;
    case OID_DOT11_WFD_GROUP_START_PARAMETERS: s = MpWfdGroupStartParameters(a); break;
    case OID_DOT11_WFD_GROUP_JOIN_PARAMETERS: s = Wfd11SetGroupJoinParameters(a); break;
    // Here the counters have already been cleared, but the status has not been written. The caller
    // must go by the FALSE result and not read the status.
    default: return FALSE; // start GO, connect and disconnect: the native sets
    }
    return TRUE;
}

// The four answer frames come as direct set requests on the device port.
NDIS_STATUS WfdDevice11DirectOidRequest(MP_PORT *port, NDIS_OID_REQUEST *request)
{
    // Requiring the protocol object keeps the answer frames to the device port. The senders behind
    // answer_sender depend on this test and do not repeat it.
    if (request->RequestType != NdisRequestSetInformation || !WfdDevice11Prot(port))
        return STATUS_NOT_SUPPORTED;
    const send_fn send = answer_sender(request->DATA.SET_INFORMATION.Oid);
    if (!send)
        return STATUS_NOT_SUPPORTED;
    auto &set = request->DATA.SET_INFORMATION;
    ULONG read = 0, needed = 0;
    const UCHAR *b = static_cast<const UCHAR *>(set.InformationBuffer);
    const args a{port, b, b ? set.InformationBufferLength : 0, &read, &needed};
    NDIS_STATUS s = send(a);
    // The counters are copied back on failure too, because a buffer that is too short is reported
    // through the needed length.
    set.BytesRead = read;
    set.BytesNeeded = needed;
    return s;
}

NDIS_STATUS P2pWfdMethodRequest(MP_PORT *port, NDIS_OID_REQUEST *request)
{
    // Since it forwards unchanged, this entry also accepts only set-information requests for the
    // four answer frames.
    return WfdDevice11DirectOidRequest(port, request);
}

// The three request frames may also come as method requests: the input is
// the parameter record.
NDIS_STATUS MpWfdSendMethod(MP_PORT *port, NDIS_OID oid, PVOID buffer, ULONG inputLength, ULONG *bytesRead,
                            ULONG *bytesNeeded)
{
    const send_fn send = request_sender(oid);
    *bytesRead = *bytesNeeded = 0;
    if (!send)
        return NDIS_STATUS_INVALID_OID;
    // The method's input is read exactly like a set buffer, so the same senders and checks serve
    // both paths.
    const args a{port, static_cast<const UCHAR *>(buffer), buffer ? inputLength : 0, bytesRead, bytesNeeded};
    return send(a);
}

// ---- Queries -----------------------------------------------------------------------------------------
UCHAR Wfd11GetDialogToken(MP_PORT *port)
{
    wlan_p2p_prot *prot = WfdDevice11Prot(port);
    // Without a protocol object the token is 0.
    return prot ? wlan_p2p_prot_next_dialog_token(prot) : 0;
}

// Fills six bytes, which the caller must provide: the object header 80 01 06 00 with its size of
// 6, the channel and a zero byte. On a port without a protocol object the record is left
// untouched.
NDIS_STATUS Wfd11QueryDeviceListenChannel(MP_PORT *port, UCHAR *record)
{
    wlan_p2p_prot *prot = WfdDevice11Prot(port);
    if (!prot)
        return STATUS_INVALID_PARAMETER;
    // Starts at 0 so that the record holds a defined value even if the getter writes nothing.
    ULONG channel = 0;
    wlan_p2p_prot_get_param(prot, PROT_LISTEN_CHANNEL, &channel);
    record[0] = 0x80;
    record[1] = 1;
    record[2] = 6;
    record[3] = 0;
    record[4] = static_cast<UCHAR>(channel);
    record[5] = 0;
    return NDIS_STATUS_SUCCESS;
}
