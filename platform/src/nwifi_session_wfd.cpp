// The operating system's Wi-Fi Direct session: the records it builds for
// the Wi-Fi Direct OIDs, and the indications it reads back, each checked
// against its length before use.
#include "platform/nwifi_session_wfd.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "platform/control.h"
#include "platform/control_ndis_records.h"

using namespace nwifi;

namespace {

void put32(std::vector<UCHAR> &b, size_t at, ULONG v)
{
    if (b.size() < at + 4)
        b.resize(at + 4, 0);
    b[at] = UCHAR(v);
    b[at + 1] = UCHAR(v >> 8);
    b[at + 2] = UCHAR(v >> 16);
    b[at + 3] = UCHAR(v >> 24);
}
ULONG get32(const UCHAR *p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }

// A record of n bytes with a default-type object header of that size.
std::vector<UCHAR> record(size_t n)
{
    std::vector<UCHAR> b(n, 0);
    b[0] = 0x80; // NDIS_OBJECT_TYPE_DEFAULT
    b[1] = 1;
    b[2] = UCHAR(n);
    b[3] = UCHAR(n >> 8);
    return b;
}

bool accepted(NDIS_STATUS s) { return s == NDIS_STATUS_SUCCESS || s == NDIS_STATUS_INDICATION_REQUIRED; }

void note(nwifi_wfd *w, const char *what)
{
    w->os->last_error = what;
    std::fprintf(stderr, "wfd session: %s\n", what);
}

bool collect(nwifi_wfd *w)
{
    std::vector<plat_ndis_event> ev = plat_ndis_events_from(w->next_event);
    w->next_event += ev.size();
    for (plat_ndis_event &e : ev)
        if (e.kind == PLAT_EV_STATUS && (ULONG(e.status) & 0xFFFF0000u) == 0x40030000u)
            w->pending.push_back(nwifi_indication{e.port, e.status, std::move(e.buffer)});
    return !w->pending.empty();
}

// The attributes of every P2P element in a run of elements, joined: a
// device may split them over several vendor elements.
std::vector<UCHAR> p2p_attributes(const UCHAR *ies, size_t n)
{
    std::vector<UCHAR> out;
    for (size_t i = 0; i + 2 <= n && i + 2 + ies[i + 1] <= n; i += 2 + ies[i + 1]) {
        const UCHAR *e = ies + i;
        if (e[0] == 0xDD && e[1] >= 4 && e[2] == 0x50 && e[3] == 0x6F && e[4] == 0x9A && e[5] == 0x09)
            out.insert(out.end(), e + 6, e + 2 + e[1]);
    }
    return out;
}

// The body of the attribute with this id, null when absent or cut short.
const UCHAR *p2p_attribute(const std::vector<UCHAR> &a, UCHAR id, size_t *length)
{
    for (size_t i = 0; i + 3 <= a.size();) {
        const size_t n = size_t(a[i + 1]) | size_t(a[i + 2]) << 8;
        if (i + 3 + n > a.size())
            return nullptr;
        if (a[i] == id) {
            *length = n;
            return &a[i + 3];
        }
        i += 3 + n;
    }
    return nullptr;
}

} // namespace

void nwifi_wfd_open(nwifi_wfd *w, nwifi_session *os)
{
    w->os = os;
    w->next_event = plat_ndis_event_count();
    w->pending.clear();
}

NDIS_STATUS nwifi_wfd_oid(nwifi_wfd *w, NDIS_PORT_NUMBER port, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                          std::vector<UCHAR> *bytes, ULONG outputLength, ULONG *done, ULONG *needed)
{
    // The native session's request path, on the port named.
    const NDIS_PORT_NUMBER own = w->os->port;
    w->os->port = port;
    const NDIS_STATUS s = nwifi_oid(w->os, type, oid, bytes, outputLength, done, needed);
    w->os->port = own;
    return s;
}

NDIS_STATUS nwifi_wfd_direct_set(nwifi_wfd *w, NDIS_PORT_NUMBER port, NDIS_OID oid, std::vector<UCHAR> *bytes)
{
    plat_ndis_registration reg = plat_ndis_registration_state();
    if (!w->os->open || !reg.chars.DirectOidRequestHandler)
        return NDIS_STATUS_FAILURE;
    NDIS_OID_REQUEST r = nwifi_oid_request(NdisRequestSetInformation, oid, port, bytes->empty() ? nullptr : bytes->data(),
                                           ULONG(bytes->size()));
    const NDIS_STATUS s = reg.chars.DirectOidRequestHandler(w->os->adapter, &r);
    if (s == NDIS_STATUS_PENDING) {
        // The answer frames are taken at once: a pended one would complete
        // on a request record gone by then.
        note(w, "a direct request pended");
        return NDIS_STATUS_FAILURE;
    }
    return s;
}

NDIS_STATUS nwifi_wfd_create_mac(nwifi_wfd *w, ULONG roles, ULONG opMode, NDIS_PORT_NUMBER *port, UCHAR mac[6])
{
    // DOT11_MAC_PARAMETERS in, DOT11_MAC_INFO out (port number, address).
    std::vector<UCHAR> b = record(8);
    put32(b, 4, roles);
    ULONG done = 0;
    NDIS_STATUS s = nwifi_wfd_oid(w, 0, NdisRequestMethod, OID_DOT11_CREATE_MAC, &b, 16, &done);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    if (done < 14 || b.size() < 14) {
        note(w, "a MAC information record shorter than its port number and address");
        return NDIS_STATUS_INVALID_DATA;
    }
    *port = get32(&b[4]);
    std::memcpy(mac, &b[8], 6);
    std::vector<UCHAR> mode(8, 0);
    put32(mode, 4, opMode);
    s = nwifi_wfd_oid(w, *port, NdisRequestSetInformation, OID_DOT11_CURRENT_OPERATION_MODE, &mode);
    if (s != NDIS_STATUS_SUCCESS || roles == DOT11_WFD_DEVICE_ROLE)
        return s;
    // A role port carries data: directed, multicast and broadcast data frames.
    std::vector<UCHAR> filter = {0x0B, 0, 0, 0};
    return nwifi_wfd_oid(w, *port, NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, &filter);
}

NDIS_STATUS nwifi_wfd_delete_mac(nwifi_wfd *w, NDIS_PORT_NUMBER port, const UCHAR mac[6])
{
    // DOT11_MAC_INFO: the port number and the address.
    std::vector<UCHAR> b = record(16);
    put32(b, 4, port);
    std::memcpy(&b[8], mac, 6);
    return nwifi_wfd_oid(w, 0, NdisRequestSetInformation, OID_DOT11_DELETE_MAC, &b);
}

namespace {
// The device's settings on one of its ports: its device info, capability
// and, where it may own a group, its group-owner capability. The device
// port finds its own address; a role port's frames describe the device by
// the address the device port was given.
NDIS_STATUS set_device_settings(nwifi_wfd *w, NDIS_PORT_NUMBER port, bool groupOwner)
{
    const UCHAR unset[6] = {};
    std::vector<UCHAR> info =
        nwifi_wfd_encode_device_info(port == w->device ? unset : w->device_address.data(), w->name);
    NDIS_STATUS s = nwifi_wfd_oid(w, port, NdisRequestSetInformation, OID_DOT11_WFD_DEVICE_INFO, &info);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    std::vector<UCHAR> cap = record(16);
    cap[4] = 1; // service discovery
    cap[9] = 1; // the invitation procedure
    put32(cap, 12, 2);
    s = nwifi_wfd_oid(w, port, NdisRequestSetInformation, OID_DOT11_WFD_DEVICE_CAPABILITY, &cap);
    if (s != NDIS_STATUS_SUCCESS || !groupOwner)
        return s;
    std::vector<UCHAR> go = record(16);
    go[8] = 1; // group formation
    return nwifi_wfd_oid(w, port, NdisRequestSetInformation, OID_DOT11_WFD_GROUP_OWNER_CAPABILITY, &go);
}
} // namespace

NDIS_STATUS nwifi_wfd_create_device(nwifi_wfd *w, UCHAR listenChannel)
{
    UCHAR mac[6];
    NDIS_STATUS s = nwifi_wfd_create_mac(w, DOT11_WFD_DEVICE_ROLE, DOT11_WFD_DEVICE_ROLE, &w->device, mac);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    std::memcpy(w->device_address.data(), mac, 6);
    s = set_device_settings(w, w->device, true);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    std::vector<UCHAR> listen = record(6);
    listen[4] = listenChannel;
    s = nwifi_wfd_oid(w, w->device, NdisRequestSetInformation, OID_DOT11_WFD_DEVICE_LISTEN_CHANNEL, &listen);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // Highly available: between its own exchanges the device listens on
    // its listen channel, where a device it sent a request to answers.
    std::vector<UCHAR> available = {0x18, 0, 0, 0};
    return nwifi_wfd_oid(w, w->device, NdisRequestSetInformation, OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY,
                         &available);
}

bool nwifi_wfd_wait(nwifi_wfd *w, NDIS_PORT_NUMBER port, NDIS_STATUS status, nwifi_indication *out)
{
    for (;;) {
        for (auto it = w->pending.begin(); it != w->pending.end(); ++it)
            if (it->port == port && it->status == status) {
                *out = std::move(*it);
                w->pending.erase(it);
                return true;
            }
        const size_t seen = w->next_event;
        if (!plat_ndis_wait_until_read([&] { return plat_ndis_event_count() > seen; }, w->os->guard_ms)) {
            note(w, "an awaited Wi-Fi Direct indication never came");
            return false;
        }
        collect(w);
    }
}

NDIS_STATUS nwifi_wfd_decode_device_list(const UCHAR *b, size_t length, std::vector<nwifi_wfd_device> *out)
{
    // Each entry: 96 fixed bytes (centre frequency at 4, transmitter at 28,
    // beacon and probe-response IE offsets and lengths from 76), its IEs
    // after it at offsets from its start.
    out->clear();
    size_t at = 0;
    while (at < length) {
        if (length - at < 96)
            return NDIS_STATUS_INVALID_DATA;
        const UCHAR *e = b + at;
        nwifi_wfd_device d;
        d.center_frequency = get32(e + 4);
        std::memcpy(d.address.data(), e + 28, 6);
        size_t end = 96;
        for (int k = 0; k < 2; ++k) {
            const ULONG off = get32(e + 76 + 8 * k), len = get32(e + 80 + 8 * k);
            if (!len)
                continue;
            if (off < 96 || off > length - at || len > length - at - off)
                return NDIS_STATUS_INVALID_DATA;
            if (k == 1)
                d.probe_ies.assign(e + off, e + off + len);
            end = off + len > end ? off + len : end;
        }
        out->push_back(std::move(d));
        at += end;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nwifi_wfd_discover(nwifi_wfd *w, ULONG timeoutMs, std::vector<nwifi_wfd_device> *out)
{
    // DOT11_WFD_DISCOVER_REQUEST: scan type auto, find every device, no
    // filters, no extra IEs.
    std::vector<UCHAR> b = record(36);
    put32(b, 4, 1);
    put32(b, 8, 1);
    put32(b, 12, timeoutMs);
    put32(b, 16, 36);
    collect(w);
    NDIS_STATUS s = nwifi_wfd_oid(w, w->device, NdisRequestSetInformation, OID_DOT11_WFD_DISCOVER_REQUEST, &b);
    if (!accepted(s))
        return s;
    nwifi_indication done;
    if (!nwifi_wfd_wait(w, w->device, NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE, &done))
        return NDIS_STATUS_FAILURE;
    if (done.buffer.size() < 24 || get32(&done.buffer[4]) != 0) {
        note(w, "the discovery ended without success");
        return NDIS_STATUS_FAILURE;
    }
    // The list as the OS reads it: a byte array (header, bytes used, total).
    std::vector<UCHAR> list(12 + 16384, 0);
    ULONG written = 0;
    s = nwifi_wfd_oid(w, w->device, NdisRequestQueryInformation, OID_DOT11_WFD_ENUM_DEVICE_LIST, &list, 0, &written);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    if (written < 12 || written > list.size()) {
        note(w, "a device list shorter than its header");
        return NDIS_STATUS_INVALID_DATA;
    }
    return nwifi_wfd_decode_device_list(list.data() + 12, written - 12, out);
}

NDIS_STATUS nwifi_wfd_go_negotiate(nwifi_wfd *w, const UCHAR peer[6], nwifi_wfd_negotiation *out)
{
    std::vector<UCHAR> token(1, 0);
    NDIS_STATUS s = nwifi_wfd_oid(w, w->device, NdisRequestQueryInformation, OID_DOT11_WFD_GET_DIALOG_TOKEN, &token);
    if (s != NDIS_STATUS_SUCCESS || token.empty())
        return s != NDIS_STATUS_SUCCESS ? s : NDIS_STATUS_INVALID_DATA;
    // DOT11_SEND_GO_NEGOTIATION_REQUEST_PARAMETERS: token, peer, send
    // timeout, intent, configuration time-outs (GO, client, 10 ms units),
    // our intended interface address, group capability, no extra IEs.
    std::vector<UCHAR> b = record(36);
    b[4] = token[0];
    std::memcpy(&b[5], peer, 6);
    put32(b, 12, 5000);
    b[16] = w->intent;
    b[17] = 10;
    b[18] = 20;
    std::memcpy(&b[19], w->own_interface.data(), 6);
    collect(w);
    // A method request, as the OS sends the requests that start an exchange.
    s = nwifi_wfd_oid(w, w->device, NdisRequestMethod, OID_DOT11_WFD_SEND_GO_NEGOTIATION_REQUEST, &b,
                      ULONG(b.size()));
    if (!accepted(s))
        return s;
    nwifi_indication sent, resp;
    if (!nwifi_wfd_wait(w, w->device, NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE, &sent))
        return NDIS_STATUS_FAILURE;
    if (sent.buffer.size() < 16)
        return NDIS_STATUS_INVALID_DATA;
    out->request_status = get32(&sent.buffer[12]);
    if (out->request_status != 0)
        return NDIS_STATUS_FAILURE;
    if (!nwifi_wfd_wait(w, w->device, NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE, &resp))
        return NDIS_STATUS_FAILURE;
    // Peer at 4, token at 10, the response context at 12, the frame's IEs
    // at the offset and length of 16 and 20.
    const std::vector<UCHAR> &r = resp.buffer;
    if (r.size() < 24)
        return NDIS_STATUS_INVALID_DATA;
    const ULONG context = get32(&r[12]), ieAt = get32(&r[16]), ieLen = get32(&r[20]);
    if (ieAt > r.size() || ieLen > r.size() - ieAt) {
        note(w, "a GO negotiation response whose IEs run past it");
        return NDIS_STATUS_INVALID_DATA;
    }
    const std::vector<UCHAR> a = p2p_attributes(r.data() + ieAt, ieLen);
    size_t n = 0;
    const UCHAR *v = p2p_attribute(a, 0, &n); // Status
    out->response_status = v && n >= 1 ? v[0] : ~0u;
    v = p2p_attribute(a, 4, &n); // Group Owner Intent
    const UCHAR theirs = v && n >= 1 ? v[0] : 0;
    out->peer_is_owner = (theirs >> 1) > (w->intent >> 1) || ((theirs >> 1) == (w->intent >> 1) && (theirs & 1));
    if ((v = p2p_attribute(a, 17, &n)) && n >= 5) { // Operating Channel
        out->op_class = v[3];
        out->op_channel = v[4];
    }
    if ((v = p2p_attribute(a, 9, &n)) && n >= 6) // Intended P2P Interface Address
        std::memcpy(out->owner_interface.data(), v, 6);
    if ((v = p2p_attribute(a, 15, &n)) && n >= 6) // Group ID: device address, SSID
        out->group_ssid.assign(reinterpret_cast<const char *>(v + 6), n - 6 > 32 ? 32 : n - 6);
    if (!out->peer_is_owner) {
        // Our group: our interface, our SSID.
        out->owner_interface = w->own_interface;
        out->group_ssid = w->own_ssid;
    }
    if (out->response_status != 0)
        return NDIS_STATUS_FAILURE;

    // DOT11_SEND_GO_NEGOTIATION_CONFIRMATION_PARAMETERS: peer, token, the
    // response context, send timeout, status, the group ID (the owner's
    // device address and SSID) and whether the frame carries it (when we
    // own the group), no extra IEs.
    std::vector<UCHAR> c = record(80);
    std::memcpy(&c[4], peer, 6);
    c[10] = r[10];
    put32(c, 12, context);
    put32(c, 16, 2000);
    std::memcpy(&c[24], out->peer_is_owner ? peer : w->device_address.data(), 6);
    put32(c, 32, ULONG(out->group_ssid.size()));
    std::memcpy(&c[36], out->group_ssid.data(), out->group_ssid.size());
    c[68] = out->peer_is_owner ? 0 : 1;
    // The answer frames go as direct requests.
    s = nwifi_wfd_direct_set(w, w->device, OID_DOT11_WFD_SEND_GO_NEGOTIATION_CONFIRMATION, &c);
    if (!accepted(s))
        return s;
    nwifi_indication conf;
    if (!nwifi_wfd_wait(w, w->device, NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE, &conf))
        return NDIS_STATUS_FAILURE;
    if (conf.buffer.size() < 16)
        return NDIS_STATUS_INVALID_DATA;
    out->confirmation_status = get32(&conf.buffer[12]);
    if (out->confirmation_status != 0)
        return NDIS_STATUS_FAILURE;
    if (out->peer_is_owner)
        return NDIS_STATUS_SUCCESS;
    // Our group goes where the Confirmation sent told the peer: its IEs at
    // the offset and length of 16 and 20.
    const std::vector<UCHAR> &k = conf.buffer;
    const ULONG sentAt = k.size() >= 24 ? get32(&k[16]) : 0, sentLen = k.size() >= 24 ? get32(&k[20]) : 0;
    if (k.size() < 24 || sentAt > k.size() || sentLen > k.size() - sentAt) {
        note(w, "a Confirmation's send completion whose IEs run past it");
        return NDIS_STATUS_INVALID_DATA;
    }
    const std::vector<UCHAR> announced = p2p_attributes(k.data() + sentAt, sentLen);
    if (!(v = p2p_attribute(announced, 17, &n)) || n < 5) {
        note(w, "the Confirmation of our group announced no operating channel");
        return NDIS_STATUS_INVALID_DATA;
    }
    out->op_class = v[3];
    out->op_channel = v[4];
    return NDIS_STATUS_SUCCESS;
}

namespace {
// A group is WPA2-PSK with CCMP; unencrypted frames are refused except
// EAPOL while no key-mapping key is there.
NDIS_STATUS set_group_security(nwifi_wfd *w, NDIS_PORT_NUMBER port)
{
    auto set = [&](NDIS_OID oid, std::vector<UCHAR> b) {
        return nwifi_wfd_oid(w, port, NdisRequestSetInformation, oid, &b);
    };
    NDIS_STATUS s = set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, nwifi_encode_algorithm_list(DOT11_AUTH_ALGO_RSNA_PSK));
    if (s == NDIS_STATUS_SUCCESS)
        s = set(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, nwifi_encode_algorithm_list(DOT11_CIPHER_ALGO_CCMP));
    if (s == NDIS_STATUS_SUCCESS)
        s = set(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, nwifi_encode_algorithm_list(DOT11_CIPHER_ALGO_CCMP));
    if (s == NDIS_STATUS_SUCCESS)
        s = set(OID_DOT11_EXCLUDE_UNENCRYPTED, {1});
    if (s == NDIS_STATUS_SUCCESS)
        s = set(OID_DOT11_PRIVACY_EXEMPTION_LIST,
                {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x8E, 2, 0, 3, 0, 0, 0});
    return s;
}

// DOT11_WFD_GROUP_ID: the owner's device address, the SSID.
} // namespace

std::vector<UCHAR> nwifi_wfd_encode_device_info(const UCHAR address[6], const std::string &name)
{
    std::vector<UCHAR> info = record(56);
    std::memcpy(&info[4], address, 6);
    info[10] = 0x88;
    info[11] = 0x01;
    info[12] = 1;
    info[14] = 1;
    info[17] = 0x50;
    info[18] = 0xF2;
    info[19] = 0x04;
    const size_t n = name.size() < 32 ? name.size() : 32;
    put32(info, 20, ULONG(n));
    std::memcpy(&info[24], name.data(), n);
    return info;
}

std::vector<UCHAR> nwifi_wfd_encode_channel_parameters(size_t n, UCHAR opClass, UCHAR channel)
{
    std::vector<UCHAR> b = record(n);
    b[4] = 'X';
    b[5] = 'X';
    b[6] = 0x04;
    b[7] = opClass;
    b[8] = channel;
    return b;
}

std::vector<UCHAR> nwifi_wfd_encode_group_id(const UCHAR owner[6], const std::string &ssid)
{
    std::vector<UCHAR> id(44, 0);
    std::memcpy(id.data(), owner, 6);
    const size_t n = ssid.size() < 32 ? ssid.size() : 32;
    put32(id, 8, ULONG(n));
    std::memcpy(&id[12], ssid.data(), n);
    return id;
}

NDIS_STATUS nwifi_wfd_start_go(nwifi_wfd *w, NDIS_PORT_NUMBER go, const std::string &ssid, UCHAR opClass,
                               UCHAR channel, UCHAR *operating)
{
    *operating = 0;
    auto set = [&](NDIS_OID oid, std::vector<UCHAR> b) {
        return nwifi_wfd_oid(w, go, NdisRequestSetInformation, oid, &b);
    };
    NDIS_STATUS s = set_device_settings(w, go, true);
    if (s == NDIS_STATUS_SUCCESS)
        s = set_group_security(w, go);
    if (s == NDIS_STATUS_SUCCESS)
        s = set(OID_DOT11_WFD_DESIRED_GROUP_ID, nwifi_wfd_encode_group_id(w->device_address.data(), ssid));
    // DOT11_WFD_GROUP_START_PARAMETERS: the operating channel.
    if (s == NDIS_STATUS_SUCCESS)
        s = set(OID_DOT11_WFD_GROUP_START_PARAMETERS, nwifi_wfd_encode_channel_parameters(10, opClass, channel));
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    collect(w);
    s = set(OID_DOT11_WFD_START_GO_REQUEST, {});
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // Country string (3), class, channel: no object header.
    nwifi_indication i;
    if (!nwifi_wfd_wait(w, go, NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL, &i))
        return NDIS_STATUS_FAILURE;
    if (i.buffer.size() < 5) {
        note(w, "a group operating channel shorter than its fields");
        return NDIS_STATUS_INVALID_DATA;
    }
    *operating = i.buffer[4];
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nwifi_wfd_private_set(nwifi_wfd *w, NDIS_PORT_NUMBER port, NDIS_OID oid, const std::vector<UCHAR> &data)
{
    constexpr size_t kHeader = 24;
    std::vector<UCHAR> b(kHeader + data.size(), 0);
    put32(b, 0, 1); // a set
    put32(b, 4, oid);
    std::copy(data.begin(), data.end(), b.begin() + kHeader);
    // The answer comes back in the same buffer: room for all of it.
    return nwifi_wfd_oid(w, port, NdisRequestMethod, OID_DOT11_NIC_SPECIFIC_EXTENSION, &b, ULONG(b.size()));
}

bool nwifi_wfd_set_go_power_save(nwifi_wfd *w, NDIS_PORT_NUMBER go, const nwifi_wfd_go_power_save &ps,
                                 nwifi_wfd_go_power_save_status *out)
{
    std::vector<UCHAR> word;
    put32(word, 0, ps.ctwindow_tu);
    out->ctwindow = nwifi_wfd_private_set(w, go, P2P_SERVICE_SET_CT_WINDOW, word);
    put32(word, 0, ps.oppps ? 1 : 0);
    out->oppps = nwifi_wfd_private_set(w, go, P2P_SERVICE_SET_OPP_PS, word);
    std::vector<UCHAR> d;
    for (const nwifi_wfd_absence &a : ps.absences) {
        const UCHAR one[5] = {a.count, UCHAR(a.duration_ms), UCHAR(a.duration_ms >> 8), UCHAR(a.start_ms),
                              UCHAR(a.start_ms >> 8)};
        d.insert(d.end(), one, one + sizeof one);
    }
    out->absences = nwifi_wfd_private_set(w, go, P2P_SERVICE_SET_NOA, d);
    return out->ctwindow == NDIS_STATUS_SUCCESS && out->oppps == NDIS_STATUS_SUCCESS &&
           out->absences == NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nwifi_wfd_join(nwifi_wfd *w, NDIS_PORT_NUMBER client, const UCHAR owner[6], const std::string &ssid,
                           UCHAR opClass, UCHAR channel, nwifi_assoc_completion *assoc, ULONG *connection,
                           std::vector<nwifi_indication> *seen)
{
    *connection = 1;
    auto set = [&](NDIS_OID oid, std::vector<UCHAR> b) {
        return nwifi_wfd_oid(w, client, NdisRequestSetInformation, oid, &b);
    };
    NDIS_STATUS s = set_device_settings(w, client, false);
    if (s == NDIS_STATUS_SUCCESS)
        s = set_group_security(w, client);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    const std::vector<UCHAR> id = nwifi_wfd_encode_group_id(owner, ssid);
    s = set(OID_DOT11_WFD_DESIRED_GROUP_ID, id);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // DOT11_WFD_GROUP_JOIN_PARAMETERS: the owner's operating channel, its
    // configuration time-out, not a formation.
    std::vector<UCHAR> join = nwifi_wfd_encode_channel_parameters(20, opClass, channel);
    put32(join, 12, 100);
    s = set(OID_DOT11_WFD_GROUP_JOIN_PARAMETERS, join);
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    collect(w);
    w->pending.clear();
    s = set(OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST, {});
    if (s != NDIS_STATUS_SUCCESS)
        return s;
    // CONNECTION_START, the association, the group's channel, the end.
    for (;;) {
        while (w->pending.empty() || w->pending.front().port != client) {
            if (!w->pending.empty()) {
                w->pending.pop_front();
                continue;
            }
            const size_t at = w->next_event;
            if (!plat_ndis_wait_until_read([&] { return plat_ndis_event_count() > at; }, w->os->guard_ms)) {
                note(w, "the connection to the group never completed");
                return NDIS_STATUS_FAILURE;
            }
            collect(w);
        }
        nwifi_indication i = std::move(w->pending.front());
        w->pending.pop_front();
        if (seen)
            seen->push_back(i);
        if (i.status == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION && assoc) {
            if (nwifi_decode_assoc_completion(i.buffer, assoc) != NDIS_STATUS_SUCCESS) {
                note(w, "a malformed association completion");
                return NDIS_STATUS_INVALID_DATA;
            }
        } else if (i.status == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) {
            return nwifi_decode_status_word(i, connection);
        }
    }
}
