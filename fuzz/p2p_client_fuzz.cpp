// Fuzz target: our device a client in a scripted P2P group, through the
// whole driver as the operating system drives it. After DriverEntry the
// adapter comes up on the simulated adapter at NDIS 6.30 and the OS's
// Wi-Fi Direct session creates the device port; the road's access point is
// the group owner (DIRECT-gc, WPA2, on channel 6) whose P2P element the
// input writes, and a transmitter of the input's own is heard on every
// channel. The input is a run of records:
//   0 [how]                     we join the owner's group: through a
//        Wi-Fi Direct client port (how bit 0 clear) or the older private
//        path (the station port turned P2P client, then a connect); how
//        bit 1: the port asks for power save (level 24) before; the
//        channel the OS gives for the group (how >> 2 % 4: 6, none, 11,
//        1); how bit 4 (older path): the port role alone (the station
//        port's glue, which fakes the connection)
//   1 [flags][index][ctwin][n][n x (count, duration, interval, start be32)]
//        the owner's P2P element in its beacons from now on: capability
//        (group capability flags >> 2), device ID, and (flags bit 0) a
//        Notice of Absence of that index, CTWindow, OppPS (flags bit 1) and
//        n % 5 descriptors; one beacon goes at once
//   2 [kind][token][chunk][length][attrs]  an action frame from the owner
//        to our client (kind bit 0) or device address: a P2P action frame
//        of subtype kind >> 2 (NoA, presence request/response, GO
//        discoverability) unless kind bit 1, a P2P public action frame of
//        that subtype (invitation, ...) then; attrs in P2P elements of
//        chunk bytes (chunk bit 7: split mid-attribute)
//   3 [what][reason be16]       a deauthentication (what bit 0) or
//        disassociation from the owner, to our client or (bit 1) broadcast
//   4 [ms be16]                 the clock moves (within a budget)
//   5 [count][length]           the OS sends count % 8 data frames of that
//        length on our client (the group's port)
//   6 [level]                   the OS's power-saving level on our client:
//        0, 8, 16, 24 (level % 5 < 4) or the byte as it is
//   7 [port][kind][oid][length be16][bytes]  a private request of the
//        user-mode P2P service on our client, our group owner, the device
//        port or the station port (port % 4): query, set or method from
//        kind % 3, the request from oid (% the table), or (oid bit 7, sets)
//        the forced power save entered (first byte nonzero) or left
//   8 [flags][dwell be16]       device discovery on the older path: the
//        private device port enabled, then a scan (flags bit 0) or a
//        listen of that dwell; a query of its list after (flags bit 1)
//   9 [flags]                   our own group owner (the station port,
//        through the older path) and a scripted P2P client joins it; it
//        sleeps (flags bit 0) and asks for presence (flags bit 1)
//  10 [length][bytes]           a whole frame from the transmitter
//  11 [what]                    our client leaves the group (what bit 0),
//        its port goes (bit 1), the owner's beacons stop (bit 2)
//  12 [type be16][qos][length]   a data frame from the owner to our client:
//        LLC/SNAP with that ether type, QoS unless qos bit 0 clear
// Before each input's end the client port is deleted, the older path undone
// (the station port an extensible station again), the owner's beacons and
// P2P element set back and the scripted client gone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extap/Ap_main.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "os/win_nwf/p2p/P2p_client.h"
#include "platform/control.h"
#include "platform/nwifi_session_wfd.h"
#include "sim/sim_p2p.h"
#include "sim/sim_p2p_client.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "support/fuzz_os.h"
#include "support/fuzz_wfd.h"

namespace {

const char kGroupSsid[] = "DIRECT-gc";
const UCHAR kOwnerDevice[6] = {0x02, 0x00, 0x00, 0x5A, 0x70, 0x01};
const UCHAR kOwnerInterface[6] = {0x02, 0x00, 0x00, 0x5A, 0x70, 0x02};
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const char kOwnSsid[] = "DIRECT-pv";
const UCHAR kGuest[6] = {0x02, 0x00, 0x00, 0x5A, 0x72, 0x01};
constexpr NDIS_OID kForcedPowerSave = 0xFF100102;
constexpr ULONG kClockBudgetMs = 8000;

// Over every run: joins that completed (either path), and how many sends
// the OS made on a joined client.
ULONG g_joined;
ULONG g_older_joined;
ULONG g_guests;
// Inputs after which the station port was not an extensible station again:
// the next input would start from where this one left the adapter.
ULONG g_unrestored;

// The owner's P2P element: capability (device, group), device ID, and the
// Notice of Absence body when there is one.
std::vector<UCHAR> owner_element(UCHAR groupCap, const sim_bytes &noa)
{
    sim_bytes attrs;
    sim_p2p_put_attr(&attrs, 2, {0x21, groupCap});
    sim_p2p_put_attr(&attrs, 3, sim_bytes(kOwnerDevice, kOwnerDevice + 6));
    if (!noa.empty())
        sim_p2p_put_attr(&attrs, 12, noa);
    return sim_p2p_elements(attrs, 251, false);
}

struct p2p_client_env : fuzz_wfd_env {
    NDIS_PORT_NUMBER client = 0;
    UCHAR client_mac[6] = {}, owner_mac[6] = {};
    // The client that joined: the Wi-Fi Direct port, or the station port
    // on the older path.
    NDIS_PORT_NUMBER joined = 0;
    UCHAR joined_mac[6] = {};
    USHORT seq = 0;
    bool owner_started = false;
    sim_p2p_client *guest = nullptr;
    fuzz_clock_budget clock{kClockBudgetMs};

    bool open()
    {
        sim_ap_config &c = s.road.apcfg;
        c.ssid = kGroupSsid;
        std::memcpy(c.bssid, kOwnerInterface, 6);
        c.channel = 6;
        // A group owner's basic rates leave out the 11b rates; a group is
        // WPA2-PSK (no handshake runs: the port stays closed to data).
        c.rates = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
        c.rsn = true;
        c.extra_ies = owner_element(0x00, {});
        if (!wfd_up())
            return false;
        // Every wait of the OS's session ends within a few seconds of the
        // platform's clock: a join that cannot complete (no owner on the
        // channel given) must not run the clock on for half a minute.
        s.os.guard_ms = 8000;
        nwifi_wfd_open(&w, &s.os);
        if (nwifi_wfd_create_device(&w, 6) != NDIS_STATUS_SUCCESS)
            return false;
        return add_sender() && quiet();
    }

    void delete_ports()
    {
        if (client) {
            nwifi_wfd_oid(&w, client, NdisRequestSetInformation, nwifi::OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST,
                          nullptr);
            nwifi_wfd_delete_mac(&w, client, client_mac);
        }
        if (joined == client)
            joined = 0;
        client = 0;
    }

    void end_input()
    {
        if (guest)
            sim_p2p_client_destroy(guest);
        guest = nullptr;
        if (s.road.ap) {
            sim_ap_stop_beacons(s.road.ap);
            sim_ap_set_extra_ies(s.road.ap, owner_element(0x00, {}));
        }
        if (s.os.open) {
            if (older)
                undo_older({w.device, client});
            delete_ports();
            const MP_PORT *st = station_port();
            g_unrestored += st && st->PortType != MP_PORT_TYPE_EXTSTA;
        }
        joined = 0;
        owner_started = false;
        quiet();
        plat_workitems_drain();
        take();
        clock.leftMs = kClockBudgetMs;
    }

    void close()
    {
        if (s.os.open)
            end_input();
        take();
        tear_down();
    }

    // Our client joins the owner's group on either path.
    void join(UCHAR how)
    {
        sim_ap_start_beacons(s.road.ap);
        std::vector<UCHAR> level = {24, 0, 0, 0};
        if (!(how & 1)) {
            if (!client &&
                nwifi_wfd_create_mac(&w, nwifi::DOT11_WFD_CLIENT_ROLE, nwifi::DOT11_WFD_CLIENT_ROLE, &client,
                                     client_mac) != NDIS_STATUS_SUCCESS)
                return;
            if (how & 2)
                nwifi_wfd_oid(&w, client, NdisRequestSetInformation, OID_DOT11_POWER_MGMT_REQUEST, &level);
            static const UCHAR kChannels[4] = {6, 0, 11, 1};
            nwifi_assoc_completion a;
            ULONG connection = ~0u;
            if (nwifi_wfd_join(&w, client, kOwnerDevice, kGroupSsid, 81, kChannels[(how >> 2) % 4], &a, &connection,
                               nullptr) ==
                    NDIS_STATUS_SUCCESS &&
                connection == 0) {
                joined = client;
                std::memcpy(joined_mac, client_mac, 6);
                ++g_joined;
            }
            quiet();
            return;
        }
        // The older path: the service's P2P mode, then the station's mode
        // makes the station port a P2P client; the OS connects it.
        if (owner_started)
            return;
        older = true;
        if (how & 16) {
            // The port role alone: the station port's glue answers the OS's
            // connect with a connection of its own to a virtual access
            // point, at once, and carries the port's frames both ways.
            private_set32(s.os.port, P2P_OID_SET_PORT_ROLE, 1);
            nwifi_set_desired_ssid(&s.os, reinterpret_cast<const UCHAR *>(kGroupSsid), sizeof kGroupSsid - 1);
            if (nwifi_wfd_oid(&w, s.os.port, NdisRequestSetInformation, OID_DOT11_CONNECT_REQUEST, nullptr) ==
                NDIS_STATUS_SUCCESS) {
                joined = s.os.port;
                std::memcpy(joined_mac, s.os.own_mac, 6);
                ++g_joined;
                ++g_older_joined;
            }
            quiet();
            return;
        }
        private_set32(s.os.port, P2P_OID_SET_P2P_MODE, 1);
        set_mode(s.os.port, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
        quiet();
        const MP_PORT *st = station_port();
        if (!st || st->PortType != MP_PORT_TYPE_P2P_CLIENT)
            return;
        if (how & 2)
            nwifi_wfd_oid(&w, s.os.port, NdisRequestSetInformation, OID_DOT11_POWER_MGMT_REQUEST, &level);
        nwifi_set_auth_algorithm(&s.os, nwifi::DOT11_AUTH_ALGO_RSNA_PSK);
        nwifi_set_unicast_cipher(&s.os, nwifi::DOT11_CIPHER_ALGO_CCMP);
        nwifi_set_multicast_cipher(&s.os, nwifi::DOT11_CIPHER_ALGO_CCMP);
        nwifi_set_desired_ssid(&s.os, reinterpret_cast<const UCHAR *>(kGroupSsid), sizeof kGroupSsid - 1);
        // The older client's connect tells the OS nothing more: the port's
        // own view says when it is in the group.
        MP_PORT *port = station_port();
        if (nwifi_wfd_oid(&w, s.os.port, NdisRequestSetInformation, OID_DOT11_CONNECT_REQUEST, nullptr) ==
                NDIS_STATUS_SUCCESS &&
            plat_wait_until([&] { return P2pClient11IsConnected(port) != 0; }, 5000, "the older client's join")) {
            joined = s.os.port;
            std::memcpy(joined_mac, st->Vap ? wlan_vap_get_macaddr(st->Vap) : s.os.own_mac, 6);
            ++g_joined;
            ++g_older_joined;
        }
        quiet();
    }

    // The OS's data frames on the joined client: the session's port is the
    // client's meanwhile.
    void send_data(UCHAR count, UCHAR length)
    {
        if (!joined)
            return;
        const NDIS_PORT_NUMBER own = s.os.port;
        s.os.port = joined;
        std::vector<UCHAR> payload(length, 0x5A);
        for (UCHAR i = 0; i < count % 8; ++i)
            nwifi_send_data(&s.os, kOwnerInterface, 0x0800, payload.data(), payload.size());
        s.os.port = own;
        quiet();
        take();
    }

    // Our own group owner (the station port through the older path, as
    // in join) started, and a scripted client joins it.
    void own_group(UCHAR flags)
    {
        if (!owner_started) {
            if (joined)
                return;
            older = true;
            private_set32(s.os.port, P2P_OID_SET_P2P_MODE, 1);
            set_mode(s.os.port, DOT11_OPERATION_MODE_EXTENSIBLE_AP);
            quiet();
            MP_PORT *go = station_port();
            if (!go || go->PortType != MP_PORT_TYPE_P2P_GO || !go->Vap)
                return;
            std::vector<UCHAR> ssid =
                nwifi_encode_ssid_list(reinterpret_cast<const UCHAR *>(kOwnSsid), sizeof kOwnSsid - 1);
            nwifi_wfd_oid(&w, s.os.port, NdisRequestSetInformation, OID_DOT11_DESIRED_SSID_LIST, &ssid);
            nwifi_wfd_oid(&w, s.os.port, NdisRequestSetInformation, OID_DOT11_START_AP_REQUEST, nullptr);
            // The device's new operating mode resets the adapter once.
            MP_ADAPTER *ad = s.road.adapter;
            owner_started = plat_wait_until([&] { return Ap11State(go) == AP_STATE_STARTED; }, 5000, "our group") &&
                            plat_wait_until(
                                [&] { return (ad->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK)) == 0; },
                                5000, "the reset's end");
            std::memcpy(owner_mac, wlan_vap_get_macaddr(go->Vap), 6);
            quiet();
            if (!owner_started)
                return;
        }
        if (!guest) {
            sim_p2p_client_config c;
            std::memcpy(c.mac, kGuest, 6);
            std::memcpy(c.go, owner_mac, 6);
            c.ssid = kOwnSsid;
            guest = sim_p2p_client_create(s.road.air, c);
            // A P2P-role port takes every station.
            if (guest && sim_p2p_client_join(guest, 10, 200))
                ++g_guests;
            quiet();
        }
        if (flags & 1)
            send(fuzz_air_header(0x48, 0x11, owner_mac, kGuest, owner_mac, seq++));
        if (guest && (flags & 2))
            sim_p2p_client_presence_req(guest, UCHAR(flags >> 2), 20000, 102400);
        quiet();
    }

    NDIS_PORT_NUMBER port_of(UCHAR sel) const
    {
        switch (sel % 4) {
        case 0: return joined ? joined : client;
        case 1: return owner_started ? s.os.port : 0;
        case 2: return w.device;
        default: return s.os.port;
        }
    }
};

// [flags][index][ctwin][n][descriptors]: the owner's beacons' P2P element.
void owner_beacons(p2p_client_env *env, fuzz_input &in)
{
    const UCHAR flags = in.u8();
    const UCHAR index = in.u8();
    const UCHAR ctwin = in.u8();
    const UCHAR n = in.u8() % 5;
    std::vector<sim_p2p_noa_desc> descs(n);
    for (sim_p2p_noa_desc &d : descs) {
        d.count = in.u8();
        d.duration = in.be32();
        d.interval = in.be32();
        d.start = in.be32();
    }
    sim_bytes noa;
    if (flags & 1)
        noa = sim_p2p_noa_encode(index, ctwin & 0x7F, flags & 2, descs);
    sim_ap_set_extra_ies(env->s.road.ap, owner_element(UCHAR(flags >> 2), noa));
    sim_ap_beacon(env->s.road.ap);
    env->quiet();
}

// [kind][token][chunk][length][attrs]: an action frame from the owner.
void owner_action(p2p_client_env *env, fuzz_input &in)
{
    const UCHAR kind = in.u8();
    const UCHAR token = in.u8();
    const UCHAR chunk = in.u8();
    const uint8_t *p = nullptr;
    const size_t n = in.take(in.u8(), &p);
    const sim_bytes elements = sim_p2p_elements(sim_bytes(p, p + n), chunk & 0x7F, chunk & 0x80);
    const UCHAR *to = (kind & 1) && env->joined ? env->joined_mac : env->w.device_address.data();
    const bool pub = kind & 2;
    const UCHAR *from = pub ? kOwnerDevice : kOwnerInterface;
    std::vector<UCHAR> f = fuzz_air_header(0xD0, 0x00, to, from, pub ? to : kOwnerInterface, env->seq++);
    if (pub) {
        const sim_bytes body = sim_p2p_public_frame(kind >> 2, token, elements);
        f.insert(f.end(), body.begin(), body.end());
    } else {
        f.insert(f.end(), {0x7F, 0x50, 0x6F, 0x9A, 0x09, UCHAR((kind >> 2) % 4), token});
        f.insert(f.end(), elements.begin(), elements.end());
    }
    env->send(std::move(f));
    env->quiet();
}

} // namespace

ULONG wyn_fuzz_p2p_client_joined() { return g_joined; }
ULONG wyn_fuzz_p2p_client_older_joined() { return g_older_joined; }
ULONG wyn_fuzz_p2p_client_guests() { return g_guests; }
ULONG wyn_fuzz_p2p_client_unrestored() { return g_unrestored; }

int wyn_fuzz_p2p_client(const uint8_t *data, size_t size)
{
    p2p_client_env local;
    p2p_client_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 48; ++records) {
        switch (in.u8() % 13) {
        case 0:
            env->join(in.u8());
            break;
        case 1:
            owner_beacons(env, in);
            break;
        case 2:
            owner_action(env, in);
            break;
        case 3: {
            const UCHAR what = in.u8();
            const USHORT reason = in.be16();
            const UCHAR *to = (what & 2) || !env->joined ? kBroadcast : env->joined_mac;
            std::vector<UCHAR> f =
                fuzz_air_header((what & 1) ? 0xC0 : 0xA0, 0x00, to, kOwnerInterface, kOwnerInterface, env->seq++);
            f.push_back(UCHAR(reason));
            f.push_back(UCHAR(reason >> 8));
            env->send(std::move(f));
            env->quiet();
            break;
        }
        case 4:
            env->clock.advance(in.be16() % 3000);
            env->quiet();
            break;
        case 5: {
            const UCHAR count = in.u8();
            env->send_data(count, in.u8());
            break;
        }
        case 6: {
            const UCHAR sel = in.u8();
            static const UCHAR kLevels[4] = {0, 8, 16, 24};
            std::vector<UCHAR> level = {sel % 5 < 4 ? kLevels[sel % 5] : sel, 0, 0, 0};
            const NDIS_PORT_NUMBER port = env->port_of(0);
            if (port)
                nwifi_wfd_oid(&env->w, port, NdisRequestSetInformation, OID_DOT11_POWER_MGMT_REQUEST, &level);
            env->quiet();
            break;
        }
        case 7: {
            const NDIS_PORT_NUMBER port = env->port_of(in.u8());
            const ULONG kind = in.u8() % 3;
            const UCHAR sel = in.u8();
            const std::vector<UCHAR> b = fuzz_os_oid_buffer(in, true);
            env->older = true;
            if (port && (sel & 0x80))
                env->private_request(port, MP_INNER_SET, kForcedPowerSave, b);
            else if (port)
                env->private_request(port, kind, kFuzzPrivateOids[sel % kFuzzPrivateOidCount], b);
            env->quiet();
            break;
        }
        case 8: {
            const UCHAR flags = in.u8();
            const USHORT dwell = in.be16() % 1000;
            env->older = true;
            const NDIS_PORT_NUMBER st = env->s.os.port;
            env->private_set32(st, P2P_OID_ENABLE_DEVICE, 1);
            if (flags & 1) {
                // The service's scan id, then an active scan for every P2P
                // device (the wildcard SSID, a P2P element).
                const std::vector<UCHAR> ie = {0xDD, 9, 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00};
                std::vector<UCHAR> b(4 + 56 + 36, 0);
                b[0] = 0x51;
                b[4] = 3;
                std::memset(&b[8], 0xFF, 6);
                b[16] = 1;                       // active
                b[28] = 1;                       // one SSID, of length 0
                b[32] = 1;                       // with the elements below
                b[52] = 36;                      // where they are
                b[56] = UCHAR(ie.size());
                b.insert(b.end(), ie.begin(), ie.end());
                env->private_request(st, MP_INNER_SET, P2P_OID_DEVICE_SCAN, b);
            } else {
                std::vector<UCHAR> req(16, 0);
                req[0] = 0x8A; // 2437 MHz
                req[1] = 0x09;
                req[4] = 0x77;
                req[8] = UCHAR(dwell);
                req[9] = UCHAR(dwell >> 8);
                req[12] = 1;
                env->private_request(st, MP_INNER_SET, P2P_OID_DEVICE_START_DISCOVERY, req);
            }
            env->clock.advance(dwell);
            env->quiet();
            if (flags & 2)
                env->private_request(st, MP_INNER_QUERY, P2P_OID_DEVICE_BSS_LIST, std::vector<UCHAR>(2048, 0));
            env->quiet();
            break;
        }
        case 9:
            env->own_group(in.u8());
            break;
        case 10: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8() + 10u, &p);
            env->send(std::vector<UCHAR>(p, p + n));
            env->quiet();
            break;
        }
        case 11: {
            const UCHAR what = in.u8();
            if ((what & 1) && env->client)
                nwifi_wfd_oid(&env->w, env->client, NdisRequestSetInformation,
                              nwifi::OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, nullptr);
            if (what & 2)
                env->delete_ports();
            if (what & 4)
                sim_ap_stop_beacons(env->s.road.ap);
            env->quiet();
            break;
        }
        default: {
            const USHORT type = in.be16();
            const bool qos = in.u8() & 1;
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            if (!env->joined)
                break;
            std::vector<UCHAR> f =
                fuzz_air_header(qos ? 0x88 : 0x08, 0x02, env->joined_mac, kOwnerInterface, kOwnerDevice, env->seq++);
            if (qos)
                f.insert(f.end(), {0x00, 0x00});
            f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, UCHAR(type >> 8), UCHAR(type)});
            f.insert(f.end(), p, p + n);
            env->send(std::move(f));
            env->quiet();
            env->take();
            break;
        }
        }
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_p2p_client(d, n); }
#endif
