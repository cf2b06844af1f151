// The private requests that set a port's P2P role, the power-save settings
// of a group owner or client, and a P2P group owner's channel; and those
// that flush or stop the private P2P device port.
#include <cstring>
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "umac/p2p/ieee80211_p2p_client.h"
#include "umac/p2p/ieee80211_p2p_go.h"
#include "umac/ieee80211_app_ie.h"
#include "umac/ieee80211_mgmt.h"

namespace {
constexpr ULONG NOA_DESCRIPTOR = 5;
constexpr ULONG NOA_DESCRIPTORS_MAX = 2;
constexpr ULONG GROUP_INFO_HEAD = 8;
constexpr ULONG GROUP_INFO_DESCRIPTOR = 16;
constexpr ULONG GO_CHANNEL_REQUEST = 12;
// The client object's own numbering of its settings.
constexpr ULONG CLIENT_PARAM_OPPPS = 0;
constexpr ULONG CLIENT_PARAM_CTWINDOW = 1;

ULONG get32(const UCHAR *p)
{
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(UCHAR *p, ULONG v) { std::memcpy(p, &v, 4); }

bool go_port(const MP_PORT *port)
{
    return port->PortType == MP_PORT_TYPE_WFD_GO || port->PortType == MP_PORT_TYPE_P2P_GO;
}
wlan_p2p_go *go_of(MP_PORT *port)
{
    return go_port(port) ? static_cast<wlan_p2p_go *>(ApPortOf(port)->GroupOwner) : nullptr;
}

// A power-save setting: the group owner's or the client's parameter; a
// port of that kind without its object yet cannot take it.
NDIS_STATUS set_power_param(MP_PORT *port, ULONG goParam, ULONG clientParam, ULONG value)
{
    if (go_port(port))
        return Ap11SetGoParam(port, goParam, value);
    if (port->PortType == MP_PORT_TYPE_P2P_CLIENT)
        return P2pClient11SetParam(port, clientParam, value);
    return NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS P2pSetNoaDescriptors(MP_PORT *port, const UCHAR *data, ULONG length)
{
    const ULONG t = port->PortType;
    if (t != MP_PORT_TYPE_P2P_GO && t != MP_PORT_TYPE_P2P_CLIENT && t != MP_PORT_TYPE_WFD_GO &&
        t != MP_PORT_TYPE_WFD_CLIENT)
        return NDIS_STATUS_INVALID_DATA;
    if (length % NOA_DESCRIPTOR || length / NOA_DESCRIPTOR > NOA_DESCRIPTORS_MAX)
        return NDIS_STATUS_INVALID_DATA;
    const ULONG count = length / NOA_DESCRIPTOR;
    wlan_p2p_noa_item items[NOA_DESCRIPTORS_MAX] = {};
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR *d = data + i * NOA_DESCRIPTOR;
        items[i].count = d[0];
        items[i].duration = static_cast<USHORT>(d[1] | d[2] << 8);
        items[i].start_offset = static_cast<USHORT>(d[3] | d[4] << 8);
    }
    if (t == MP_PORT_TYPE_WFD_CLIENT)
        return NDIS_STATUS_SUCCESS;
    if (t == MP_PORT_TYPE_P2P_CLIENT)
        return P2pClient11SetNoa(port, count, items);
    return Ap11SetGoNoa(port, count, items);
}

NDIS_STATUS P2pQueryGroupInfoOid(MP_PORT *port, UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    wlan_p2p_noa_report report{};
    NDIS_STATUS s;
    if (port->PortType == MP_PORT_TYPE_P2P_CLIENT)
        s = P2pClient11GetGroupInfo(port, &report);
    else if (port->PortType == MP_PORT_TYPE_P2P_GO)
        s = Ap11GetGoNoa(port, &report);
    else
        return NDIS_STATUS_INVALID_DATA;
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // The object never reports more descriptors than it has room for.
    const ULONG descs = report.num_descs < IEEE80211_P2P_NOA_MAX ? report.num_descs : IEEE80211_P2P_NOA_MAX;
    const ULONG want = GROUP_INFO_HEAD + GROUP_INFO_DESCRIPTOR * descs;
    if (!data || length < want) {
        *needed = want;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    put32(data, report.tsf);
    data[4] = report.index;
    data[5] = report.oppps;
    data[6] = report.ctwindow;
    data[7] = static_cast<UCHAR>(descs);
    for (ULONG i = 0; i < descs; ++i) {
        UCHAR *d = data + GROUP_INFO_HEAD + GROUP_INFO_DESCRIPTOR * i;
        put32(d, report.desc[i].count);
        put32(d + 4, report.desc[i].duration);
        put32(d + 8, report.desc[i].interval);
        put32(d + 12, report.desc[i].start_time);
    }
    *done = want;
    return NDIS_STATUS_SUCCESS;
}
// Block i of an IE request (offset from its start and length at 4 + 8i),
// already checked against the request by the soft AP's validation.
void ie_block(const UCHAR *request, ULONG i, const UCHAR **ies, ULONG *length)
{
    const ULONG offset = get32(request + 4 + 8 * i);
    *length = get32(request + 8 + 8 * i);
    *ies = *length ? request + offset : nullptr;
}

NDIS_STATUS set_optie(MP_PORT *port, ULONG index, const UCHAR *ies, ULONG length)
{
    if (length > 0xFFFF)
        return STATUS_INSUFFICIENT_RESOURCES;
    return wlan_mlme_set_optie(port->Vap, index, ies, static_cast<USHORT>(length)) == STATUS_SUCCESS
               ? NDIS_STATUS_SUCCESS
               : STATUS_INSUFFICIENT_RESOURCES;
}

// The group owner takes its probe-response and association-response IEs
// apart (its P2P IE and the rest); every other port keeps them as the vap's.
NDIS_STATUS set_frame_ies(MP_PORT *port, bool toGroupOwner, ULONG index, const UCHAR *ies, ULONG length)
{
    if (!toGroupOwner)
        return set_optie(port, index, ies, length);
    wlan_p2p_go *go = go_of(port);
    if (!go)
        return STATUS_INSUFFICIENT_RESOURCES;
    return wlan_p2p_GO_set_appie(go, index, ies, length) == 0 ? NDIS_STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NDIS_STATUS set_ies(MP_PORT *port, const UCHAR *request, bool three)
{
    if (!port->Vap || !request)
        return STATUS_INSUFFICIENT_RESOURCES;
    const UCHAR *ies;
    ULONG length;
    ie_block(request, 0, &ies, &length);
    NDIS_STATUS s = set_optie(port, IEEE80211_FRAME_INDEX_BEACON, ies, length);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // The two-block form reaches the group owner only on the private
    // group-owner port; the three-block form on both group-owner types.
    const bool toGroupOwner = three ? go_port(port) : port->PortType == MP_PORT_TYPE_P2P_GO;
    ie_block(request, 1, &ies, &length);
    s = set_frame_ies(port, toGroupOwner, IEEE80211_FRAME_INDEX_PROBE_RESP, ies, length);
    if (s != NDIS_STATUS_SUCCESS || !three)
        return s;
    ie_block(request, 2, &ies, &length);
    return set_frame_ies(port, go_port(port), IEEE80211_FRAME_INDEX_ASSOC_RESP, ies, length);
}
} // namespace

NDIS_STATUS P2pSetBeaconProbeResponseIes(MP_PORT *port, const UCHAR *request) { return set_ies(port, request, false); }

NDIS_STATUS P2pSetAdditionalIes(MP_PORT *port, const UCHAR *request) { return set_ies(port, request, true); }

namespace {
// The next operation-mode change makes a P2P client or group owner of the
// port (role), or of a port that already is one (mode).
NDIS_STATUS set_role(MP_PORT *port, bool role, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // Both belong to the station and soft-AP ports. The glue plays an
    // extensible station to the OS: on a port of another type it would
    // answer that port's own requests with success and no effect (a Wi-Fi
    // Direct device port's discovery accepted and never ended) and keep its
    // statuses from the OS. The mode only names what the next operation-mode
    // change makes of the port; no other type becomes a P2P role.
    if (get32(data) && !P2pVstaServesPort(port))
        return NDIS_STATUS_INVALID_DATA;
    if (role && get32(data)) {
        NDIS_STATUS s = P2pVstaAttach(port);
        if (s != NDIS_STATUS_SUCCESS)
            return s;
    }
    (role ? port->P2pGlueOn : port->P2pRole) = get32(data);
    // A P2P role takes the port from the soft AP's glue, which would
    // answer first: its flag clears (its context stays with the
    // soft-AP port, which frees it with itself).
    if (get32(data))
        port->ApGlue = nullptr;
    *done = 4;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS set_power(MP_PORT *port, ULONG goParam, ULONG clientParam, const UCHAR *data, ULONG length, ULONG *done,
                      ULONG *needed)
{
    if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    NDIS_STATUS s = set_power_param(port, goParam, clientParam, get32(data));
    if (s == NDIS_STATUS_SUCCESS)
        *done = 4;
    return s;
}

NDIS_STATUS set_go_channel(MP_PORT *port, bool ht40, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    if (port->PortType != MP_PORT_TYPE_P2P_GO)
        return NDIS_STATUS_INVALID_DATA;
    if (length < GO_CHANNEL_REQUEST) {
        *needed = GO_CHANNEL_REQUEST;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (ht40)
        Ap11SetDesiredChannelHt40(port, get32(data), get32(data + 4) != 0, static_cast<LONG>(get32(data + 8)));
    else
        Ap11SetDesiredChannel(port, get32(data), get32(data + 4) != 0);
    *done = GO_CHANNEL_REQUEST;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pSetPortRoleOid(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    return set_role(port, true, data, length, done, needed);
}

NDIS_STATUS P2pSetP2pModeOid(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    return set_role(port, false, data, length, done, needed);
}

NDIS_STATUS P2pSetOppPs(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    return set_power(port, P2P_GO_PARAM_OPPPS, CLIENT_PARAM_OPPPS, data, length, done, needed);
}

NDIS_STATUS P2pSetCtWindow(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    return set_power(port, P2P_GO_PARAM_CTWINDOW, CLIENT_PARAM_CTWINDOW, data, length, done, needed);
}

NDIS_STATUS P2pGoSetChannelOid(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    return set_go_channel(port, false, data, length, done, needed);
}

NDIS_STATUS P2pGoSetChannelHtOid(MP_PORT *port, const UCHAR *data, ULONG length, ULONG *done, ULONG *needed)
{
    return set_go_channel(port, true, data, length, done, needed);
}

NDIS_STATUS P2pDevice11StopOid(MP_PORT *device)
{
    P2pDevice11Stop(device);
    return NDIS_STATUS_SUCCESS;
}
} // namespace

BOOLEAN P2pRoleOidRequest(MP_PORT *port, NDIS_OID oid, UCHAR *data, ULONG length, ULONG *done, ULONG *needed,
                          NDIS_STATUS *status)
{
    switch (oid) {
    case P2P_OID_SET_PORT_ROLE: *status = P2pSetPortRoleOid(port, data, length, done, needed); return TRUE;
    case P2P_OID_SET_P2P_MODE: *status = P2pSetP2pModeOid(port, data, length, done, needed); return TRUE;
    case P2P_OID_SET_OPP_PS: *status = P2pSetOppPs(port, data, length, done, needed); return TRUE;
    case P2P_OID_SET_CT_WINDOW: *status = P2pSetCtWindow(port, data, length, done, needed); return TRUE;
    case P2P_OID_SET_NOA:
        if (length < NOA_DESCRIPTOR) {
            *needed = NOA_DESCRIPTOR;
            *status = NDIS_STATUS_BUFFER_OVERFLOW;
            return TRUE;
        }
        *status = P2pSetNoaDescriptors(port, data, length);
        if (*status == NDIS_STATUS_SUCCESS)
            *done = length;
        return TRUE;
    case P2P_OID_GROUP_INFO: *status = P2pQueryGroupInfoOid(port, data, length, done, needed); return TRUE;
    case P2P_OID_GO_CHANNEL: *status = P2pGoSetChannelOid(port, data, length, done, needed); return TRUE;
    case P2P_OID_GO_CHANNEL_HT: *status = P2pGoSetChannelHtOid(port, data, length, done, needed); return TRUE;
    default: return FALSE;
    }
}

BOOLEAN P2pDevicePortOidRequest(MP_PORT *device, NDIS_OID oid, NDIS_STATUS *status)
{
    switch (oid) {
    case P2P_OID_DEVICE_FLUSH_BSS_LIST: *status = P2pDevice11FlushBSSList(device); return TRUE;
    case P2P_OID_DEVICE_STOP: *status = P2pDevice11StopOid(device); return TRUE;
    default: return FALSE;
    }
}
