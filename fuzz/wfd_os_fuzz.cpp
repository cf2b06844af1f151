// Fuzz target: Wi-Fi Direct as the operating system drives it, through the
// whole driver. After DriverEntry the adapter comes up on the simulated
// adapter at NDIS 6.30, its radio on channel 1 as HT20, and the OS's
// Wi-Fi Direct session creates the device port with its settings; two
// scripted P2P devices sit on the air (one that wants to own the group, on
// channel 6; one that wants to be a client, on channel 11), the road's
// access point, silent, stands for the first one's group interface, and a
// transmitter of the input's own is heard on every channel. The input is a run of records:
//   0 [ms be16]                 a discovery of that timeout (% 8000, at
//        most 1000), then the list
//   1 [peer][intent]            a GO negotiation with the peer (peer % 2)
//        with our intent (and tie breaker) from intent
//   2 [role]                    a client (role bit 0 clear) or group-owner
//        port created, at most one of each
//   3 [channel]                 the first device's group beacons on the
//        channel (% 14, 0: 6) and the client port joins it
//   4 [class][channel]          the group-owner port starts our group
//   5 [port][type][oid][length be16][bytes]  an OID request: the port
//        from port % 5 (device, client, owner, station, one that is not),
//        set, query or method from type % 3, the Wi-Fi Direct OID from oid
//        (or, past the table, a neighbour of one), length bytes: an object
//        header of that size unless type bit 7, then the bytes, zeros after
//   6 [port][oid][length be16][bytes]  a direct set request as the OS
//        sends the answer frames, laid out as in 5
//   7 [from][to][subtype][token][chunk][length][attrs]  a P2P public
//        action frame from the transmitter, its address from from % 5 (the
//        two devices, two strangers, the first device's group interface),
//        to our device (to bit 0) or to the
//        broadcast address, attrs in P2P elements of chunk bytes (chunk bit
//        7: split mid-attribute)
//   8 [kind][from][chunk][length][attrs]  a beacon (kind bit 0) or probe
//        response with DIRECT- SSID, P2P elements from attrs and a WPS
//        element, its sender as in 7 (the group interface's beacons reach
//        a client of that group); kind bit 1 a probe request instead
//   9 [peer][what][token]       the scripted device sends a request to our
//        device: GO negotiation, invitation, provision discovery, device
//        discoverability (what % 6 < 4), a probe request (4) or a GAS
//        initial request (5)
//  10 [ms be16]                 the clock moves (% 4000, at most 1000)
//  11 [what]                    the client leaves its group (what bit 0),
//        the role ports go (bit 1), the discovery stops (bit 2)
//  12 [peer][flags]             the device falls silent (flags bit 0) or
//        answers again; it moves to channel 1, 6 or 11 (flags >> 1 % 3)
//  13 [length][bytes]           a whole frame from the transmitter
//  14 [client][flags]           a P2P client (client % 2) joins the group
//        the owner port runs: authentication and association with our
//        group's SSID and security, with its P2P element unless flags bit 0, admitted
//        by the OS; flags bit 1: then a null data frame that says it sleeps;
//        a request is sent again when unanswered for 200 ms (ten times at most)
//  15 [port][kind][oid][flags][length be16][bytes]  a private request of a
//        user-mode P2P service through the NIC-specific extension on the
//        port (as in 5): query, set or method from kind % 3, the older P2P
//        path's request from oid (% its table), the bytes as they are,
//        zeros after; flags bit 0: the service runs as an administrator
//        (its request taken by the extension's handler on its own thread,
//        where the caller's rights are known)
//  16 [mode]                    the OS on the station port: its operation
//        mode set to extensible station (mode % 4 == 0), extensible AP (1),
//        or extensible AP and the AP started with a DIRECT- SSID (2) (after
//        the private P2P mode request: a P2P client or group owner); or (3)
//        the group's SSID and a connect request
// Before each input's end its role ports are deleted, the discovery
// stopped, the group's beacons stopped and the devices set back; the older
// path's device ports and roles are switched off and the station port is
// an extensible station again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_OidQueryPeers.h"
#include "os/win_nwf/Mp_Private.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/p2p/P2p_private.h"
#include "platform/control_io.h"
#include "platform/control.h"
#include "platform/nwifi_session_ap.h"
#include "platform/nwifi_session_wfd.h"
#include "sim/sim_p2p_peer.h"
#include "umac/resmgr/ieee80211_resmgr.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "support/fuzz_os.h"
#include "support/fuzz_wfd.h"
#include "umac/ieee80211_var.h"

namespace {

const char kGroupSsid[] = "DIRECT-sp";
const std::array<uint8_t, 6> kDevices[2] = {{0x02, 0x00, 0x00, 0x5A, 0x50, 0x01}, {0x02, 0x00, 0x00, 0x5A, 0x50, 0x02}};
const std::array<uint8_t, 6> kInterfaces[2] = {{0x02, 0x00, 0x00, 0x5A, 0x51, 0x01},
                                               {0x02, 0x00, 0x00, 0x5A, 0x51, 0x02}};
const UCHAR kStrangers[2][6] = {{0x02, 0x00, 0x00, 0x5A, 0x50, 0x0A}, {0x02, 0x00, 0x00, 0x5A, 0x50, 0x0B}};
const UCHAR kClients[2][6] = {{0x02, 0x00, 0x00, 0x5A, 0x52, 0x01}, {0x02, 0x00, 0x00, 0x5A, 0x52, 0x02}};
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const USHORT kFreqs[3] = {2412, 2437, 2462};

const NDIS_OID kOids[] = {
    0x0E050101, 0x0E050102, 0x0E050103, 0x0E050104, 0x0E050105, 0x0E050106, 0x0E050107,
    0x0E050108, 0x0E050109, 0x0E05010A, 0x0E05010B, 0x0E05010C, 0x0E05010D, 0x0E05010E,
    0x0E05010F, 0x0E050110, 0x0E050111, 0x0E050112, 0x0E050113, 0x0E060101, 0x0E060102,
    0x0E060103, 0x0E060104, 0x0E060105, 0x0E060106, 0x0E030105, 0x0E030106, 0x0E030107, 0x0E030108,
};
constexpr size_t kOidCount = sizeof kOids / sizeof kOids[0];
constexpr NDIS_OID kStopDiscovery = 0x0E050112;

const char kPrivateGroupSsid[] = "DIRECT-pv";

// Devices discovered, negotiations that completed and clients the OS
// admitted to our group, over every run.
ULONG g_discovered;
ULONG g_negotiated;
ULONG g_admitted;
// Over every run, of the older P2P path: inputs that left a private device
// port, or the station port in a P2P role, and the listens the service was
// told of.
ULONG g_older_devices;
ULONG g_older_roles;
ULONG g_older_listens;

// A private indication of the P2P device port that a listen started.
bool is_listen_start(const nwifi_indication &i)
{
    const std::vector<UCHAR> &b = i.buffer;
    ULONG code = 0;
    if (ULONG(i.status) != 0x40010012u || b.size() < 16 || b[4] != 0x02 || b[5] != 0x5A || b[6] != 0x11 || b[7] != 0x02)
        return false;
    std::memcpy(&code, b.data() + 8, 4);
    return code == P2P_STATUS_CHAN_START;
}

struct wfd_os_env : fuzz_wfd_env {
    sim_p2p_peer *peers[2] = {};
    NDIS_PORT_NUMBER client = 0, owner = 0;
    UCHAR client_mac[6] = {}, owner_mac[6] = {};
    USHORT seq = 0;
    // What the clients heard from our group owner: authentications and
    // association responses addressed to each.
    int ear = -1;
    std::mutex heard_lock;
    ULONG auths_heard[2] = {}, assocs_heard[2] = {};
    ieee80211_channel *home = nullptr;

    ieee80211com *ic() { return &s.road.adapter->HwDevice->ic; }
    // Every input starts with the radio on the home channel, whatever
    // group the one before it joined or ran; moved only while no vap runs
    // and no visit is under way, as a station that left its network would.
    bool go_home()
    {
        if (ic()->ic_curchan == home)
            return true;
        return ieee80211_resmgr_sm_get_state(ic()->ic_resmgr) == IEEE80211_RESMGR_STATE_IDLE &&
               ieee80211_set_current_channel(ic(), home) == 0;
    }

    static void hear_clients(void *ctx, sim_air *, const sim_air_frame &f)
    {
        auto *env = static_cast<wfd_os_env *>(ctx);
        if (f.bytes.size() < 24 || (f.bytes[0] != 0xB0 && f.bytes[0] != 0x10))
            return;
        for (int i = 0; i < 2; ++i)
            if (std::memcmp(&f.bytes[4], kClients[i], 6) == 0) {
                std::lock_guard<std::mutex> g(env->heard_lock);
                ++(f.bytes[0] == 0xB0 ? env->auths_heard : env->assocs_heard)[i];
            }
    }
    ULONG heard(const ULONG (&counts)[2], int which)
    {
        std::lock_guard<std::mutex> g(heard_lock);
        return counts[which];
    }
    bool open()
    {
        // The first device's group interface: silent until its group runs.
        sim_ap_config &c = s.road.apcfg;
        c.ssid = kGroupSsid;
        std::memcpy(c.bssid, kInterfaces[0].data(), 6);
        c.channel = 6;
        c.rates = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
        // A channel change between channels of one band and mode is fast;
        // any other resets the chip in full (some 380 register round
        // trips). The device listens and searches on HT20 channels and goes
        // back to the radio's channel in between, twice a second while it
        // is available: from channel 1 as HT20, where a station that left
        // an HT20 network would have left the radio, and with a scan's end
        // that keeps fast changes, those visits do not reset the chip.
        plat_config_set_int("RefreshScan", 1);
        if (!wfd_up())
            return false;
        home = ieee80211_find_dot11_channel(ic(), 1, IEEE80211_MODE_11NG_HT20);
        if (!home || !go_home())
            return false;
        // A wait that fails runs the clock, and with it the device's
        // listen and search, until its guard: the longest quiet stretch a
        // record waits out is a join to a group that does not answer
        // (under 8 s); a discovery lasts 1 s at most.
        s.os.guard_ms = 8000;
        for (int i = 0; i < 2; ++i) {
            sim_p2p_peer_config pc;
            pc.addr = kDevices[i];
            pc.intended = kInterfaces[i];
            pc.group_ssid = kGroupSsid;
            pc.go_intent = i == 0 ? 12 << 1 : 1 << 1;
            pc.freq = i == 0 ? 2437 : 2462;
            pc.listen_chan = i == 0 ? 6 : 11;
            pc.name = i == 0 ? "sim-p2p-owner" : "sim-p2p-client";
            pc.chunk = i == 0 ? 40 : 251;
            peers[i] = sim_p2p_peer_create(s.road.air, pc);
            if (!peers[i])
                return false;
        }
        nwifi_wfd_open(&w, &s.os);
        if (nwifi_wfd_create_device(&w, 6) != NDIS_STATUS_SUCCESS)
            return false;
        ear = sim_air_add_peer(s.road.air, hear_clients, this);
        return ear >= 0 && add_sender() && quiet();
    }

    void leave_group()
    {
        if (client)
            nwifi_wfd_oid(&w, client, NdisRequestSetInformation, nwifi::OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST,
                          nullptr);
    }

    void delete_ports()
    {
        if (client)
            nwifi_wfd_delete_mac(&w, client, client_mac);
        if (owner)
            nwifi_wfd_delete_mac(&w, owner, owner_mac);
        client = owner = 0;
    }

    void stop_discovery()
    {
        if (w.device)
            nwifi_wfd_oid(&w, w.device, NdisRequestSetInformation, kStopDiscovery, nullptr);
    }

    // The older path undone, what it left counted first.
    void undo_older()
    {
        quiet();
        if (const MP_PORT *st = station_port()) {
            g_older_devices += st->P2pDevicePort != nullptr;
            g_older_roles += st->PortType == MP_PORT_TYPE_P2P_CLIENT || st->PortType == MP_PORT_TYPE_P2P_GO;
        }
        fuzz_wfd_env::undo_older({w.device, client, owner});
    }

    // What the OS was given taken.
    void take()
    {
        fuzz_wfd_env::take([](const nwifi_indication &i) { g_older_listens += is_listen_start(i); });
    }

    void end_input()
    {
        if (s.road.ap)
            sim_ap_stop_beacons(s.road.ap);
        if (s.os.open) {
            if (older)
                undo_older();
            leave_group();
            delete_ports();
            stop_discovery();
        }
        for (int i = 0; i < 2; ++i)
            if (peers[i]) {
                sim_p2p_peer_set_silent(peers[i], false);
                sim_p2p_peer_tune(peers[i], i == 0 ? 2437 : 2462);
                sim_p2p_peer_forget(peers[i]);
            }
        quiet();
        plat_workitems_drain();
        go_home();
        quiet();
        take();
        w.intent = 3 << 1 | 1;
    }

    void close()
    {
        if (s.os.open)
            end_input();
        for (sim_p2p_peer *&p : peers) {
            if (p)
                sim_p2p_peer_destroy(p);
            p = nullptr;
        }
        if (ear >= 0 && s.road.air)
            sim_air_remove_peer(s.road.air, ear);
        ear = -1;
        take();
        tear_down();
    }

    NDIS_PORT_NUMBER port_of(UCHAR sel) const
    {
        switch (sel % 5) {
        case 0: return w.device;
        case 1: return client;
        case 2: return owner;
        case 3: return s.road.port ? s.road.port->PortNumber : 0;
        default: return 0x7F;
        }
    }

    // An OID from the table or, past it, a neighbour of one (the next
    // identifiers the miniport does not know).
    static NDIS_OID oid_of(UCHAR sel)
    {
        if (sel < kOidCount)
            return kOids[sel];
        return kOids[sel % kOidCount] + 0x20;
    }
};

const UCHAR *sender_address(UCHAR sel)
{
    switch (sel % 5) {
    case 0:
    case 1: return kDevices[sel % 5].data();
    case 4: return kInterfaces[0].data();
    default: return kStrangers[sel % 5 - 2];
    }
}

// The elements a P2P device puts in its probe frames: the SSID (DIRECT-
// or, for a request, the wildcard's P2P form), OFDM rates, the P2P
// elements and a WPS element.
std::vector<UCHAR> probe_elements(const std::vector<UCHAR> &attrs, UCHAR chunk)
{
    std::vector<UCHAR> e = {0x00, 0x07, 'D', 'I', 'R', 'E', 'C', 'T', '-'};
    e.insert(e.end(), {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    e.insert(e.end(), {0x03, 0x01, 0x06});
    const sim_bytes p2p = sim_p2p_elements(attrs, chunk & 0x7F, chunk & 0x80);
    e.insert(e.end(), p2p.begin(), p2p.end());
    // WPS: version, config methods.
    e.insert(e.end(), {0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x08, 0x00, 0x02,
                       0x01, 0x88});
    return e;
}

// The P2P element a client carries in its association request: its
// capability and device info (device address, config methods, primary
// device type, no secondary types, the name).
std::vector<UCHAR> client_p2p_element(const UCHAR device[6])
{
    static const UCHAR kFixed[] = {0x01, 0x88, 0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01, 0x00, 0x10, 0x11, 0x00};
    const char name[] = "cl";
    const size_t info = 6 + sizeof kFixed + 1 + sizeof name - 1;
    std::vector<UCHAR> e = {221,  UCHAR(4 + 5 + 3 + info), 0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00,
                            0x0D, UCHAR(info),            UCHAR(info >> 8)};
    e.insert(e.end(), device, device + 6);
    e.insert(e.end(), kFixed, kFixed + sizeof kFixed);
    e.push_back(UCHAR(sizeof name - 1));
    e.insert(e.end(), name, name + sizeof name - 1);
    return e;
}

USHORT admit_all(const nwifi_ap_request &, void *) { return 0; }

// A client joins the group our owner port runs, the OS admitting it: the
// session's indications are the owner port's meanwhile.
void join_our_group(wfd_os_env *env, UCHAR which, UCHAR flags)
{
    const UCHAR *sta = kClients[which % 2];
    const UCHAR *bssid = env->owner_mac;
    const NDIS_PORT_NUMBER own = env->s.os.port;
    env->quiet();
    env->s.os.port = env->owner;
    nwifi_ap ap;
    const bool open = nwifi_ap_open(&ap, &env->s.os, admit_all, nullptr) == NDIS_STATUS_SUCCESS;
    std::vector<UCHAR> auth = fuzz_air_header(0xB0, 0x00, bssid, sta, bssid, 0);
    auth.insert(auth.end(), {0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    std::vector<UCHAR> assoc = fuzz_air_header(0x00, 0x00, bssid, sta, bssid, 0);
    assoc.insert(assoc.end(), {0x31, 0x04, 0x0A, 0x00});
    const std::string &ssid = env->w.own_ssid;
    assoc.push_back(0);
    assoc.push_back(UCHAR(ssid.size()));
    assoc.insert(assoc.end(), ssid.begin(), ssid.end());
    assoc.insert(assoc.end(), {0x01, 0x08, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    // The group's security: RSNA-PSK with CCMP.
    assoc.insert(assoc.end(), {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04,
                               0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00});
    if (!(flags & 1)) {
        const std::vector<UCHAR> p2p = client_p2p_element(kStrangers[which % 2]);
        assoc.insert(assoc.end(), p2p.begin(), p2p.end());
    }
    // Each request sent again when no answer came in 200 ms, as stations
    // do: our group owner is away while our device visits its listen
    // channel.
    const int who = which % 2;
    auto until_answered = [&](std::vector<UCHAR> frame, const ULONG(&answers)[2]) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const ULONG before = env->heard(answers, who);
            const USHORT seq = env->seq++;
            frame[22] = UCHAR(seq << 4);
            frame[23] = UCHAR(seq >> 4);
            env->send(frame);
            if (plat_wait_until([&] { return env->heard(answers, who) != before; }, 200, "our group owner's answer"))
                return true;
        }
        return false;
    };
    if (until_answered(auth, env->auths_heard))
        until_answered(assoc, env->assocs_heard);
    env->quiet();
    if (flags & 2)
        env->send(fuzz_air_header(0x48, 0x11, bssid, sta, bssid, env->seq++));
    env->quiet();
    if (open) {
        {
            std::lock_guard<std::mutex> g(ap.lock);
            bool admitted = false;
            for (const nwifi_ap_decision &d : ap.decisions)
                admitted = admitted || d.answered == NDIS_STATUS_SUCCESS;
            g_admitted += admitted;
        }
        nwifi_ap_close(&ap);
    }
    env->s.os.port = own;
    env->quiet();
}

} // namespace

ULONG wyn_fuzz_wfd_os_discovered() { return g_discovered; }
ULONG wyn_fuzz_wfd_os_negotiated() { return g_negotiated; }
ULONG wyn_fuzz_wfd_os_admitted() { return g_admitted; }
ULONG wyn_fuzz_wfd_os_older_devices() { return g_older_devices; }
ULONG wyn_fuzz_wfd_os_older_roles() { return g_older_roles; }
ULONG wyn_fuzz_wfd_os_older_listens() { return g_older_listens; }

int wyn_fuzz_wfd_os(const uint8_t *data, size_t size)
{
    wfd_os_env local;
    wfd_os_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    nwifi_wfd &w = env->w;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 48; ++records) {
        switch (in.u8() % 17) {
        case 0: {
            std::vector<nwifi_wfd_device> found;
            // Every virtual second costs the device's listen and search
            // several channel changes, each a chip reset: a discovery past
            // a second lists what one of a second lists (both devices) and
            // only repeats the search.
            if (nwifi_wfd_discover(&w, std::min(in.be16() % 8000, 1000), &found) == NDIS_STATUS_SUCCESS)
                g_discovered += ULONG(found.size());
            break;
        }
        case 1: {
            const UCHAR which = in.u8() % 2;
            w.intent = in.u8();
            if (env->owner)
                std::memcpy(w.own_interface.data(), env->owner_mac, 6);
            else if (env->client)
                std::memcpy(w.own_interface.data(), env->client_mac, 6);
            nwifi_wfd_negotiation neg;
            if (nwifi_wfd_go_negotiate(&w, kDevices[which].data(), &neg) == NDIS_STATUS_SUCCESS)
                ++g_negotiated;
            break;
        }
        case 2: {
            const bool own = in.u8() & 1;
            NDIS_PORT_NUMBER &port = own ? env->owner : env->client;
            UCHAR *mac = own ? env->owner_mac : env->client_mac;
            const ULONG role = own ? nwifi::DOT11_WFD_GO_ROLE : nwifi::DOT11_WFD_CLIENT_ROLE;
            NDIS_PORT_NUMBER made = 0;
            if (!port && nwifi_wfd_create_mac(&w, role, role, &made, mac) == NDIS_STATUS_SUCCESS)
                port = made;
            break;
        }
        case 3: {
            UCHAR channel = in.u8() % 14;
            if (!channel)
                channel = 6;
            if (!env->client)
                break;
            sim_ap_move(env->s.road.ap, channel);
            sim_ap_start_beacons(env->s.road.ap);
            nwifi_assoc_completion a;
            ULONG connection = ~0u;
            std::vector<nwifi_indication> seen;
            nwifi_wfd_join(&w, env->client, kDevices[0].data(), kGroupSsid, 81, channel, &a, &connection, &seen);
            break;
        }
        case 4: {
            const UCHAR opClass = in.u8();
            const UCHAR channel = in.u8();
            UCHAR operating = 0;
            if (env->owner)
                nwifi_wfd_start_go(&w, env->owner, w.own_ssid, opClass, channel, &operating);
            break;
        }
        case 5: {
            const NDIS_PORT_NUMBER port = env->port_of(in.u8());
            const UCHAR type = in.u8();
            const NDIS_OID oid = wfd_os_env::oid_of(in.u8());
            std::vector<UCHAR> b = fuzz_os_oid_buffer(in, type & 0x80);
            const NDIS_REQUEST_TYPE t = fuzz_os_request_type(type & 0x7F);
            const ULONG out = t == NdisRequestSetInformation ? 0 : ULONG(b.size());
            nwifi_wfd_oid(&w, port, t, oid, &b, out);
            break;
        }
        case 6: {
            const NDIS_PORT_NUMBER port = env->port_of(in.u8());
            const UCHAR sel = in.u8();
            const NDIS_OID oid = wfd_os_env::oid_of(sel & 0x7F);
            std::vector<UCHAR> b = fuzz_os_oid_buffer(in, sel & 0x80);
            nwifi_wfd_direct_set(&w, port, oid, &b);
            break;
        }
        case 7: {
            const UCHAR *from = sender_address(in.u8());
            const UCHAR *to = (in.u8() & 1) ? w.device_address.data() : kBroadcast;
            const UCHAR subtype = in.u8();
            const UCHAR token = in.u8();
            const UCHAR chunk = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const sim_bytes elements = sim_p2p_elements(sim_bytes(p, p + n), chunk & 0x7F, chunk & 0x80);
            std::vector<UCHAR> f = fuzz_air_header(0xD0, 0x00, to, from, to == kBroadcast ? from : to, env->seq++);
            const sim_bytes body = sim_p2p_public_frame(subtype, token, elements);
            f.insert(f.end(), body.begin(), body.end());
            env->send(std::move(f));
            break;
        }
        case 8: {
            const UCHAR kind = in.u8();
            const UCHAR *from = sender_address(in.u8());
            const UCHAR chunk = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const std::vector<UCHAR> ies = probe_elements(std::vector<UCHAR>(p, p + n), chunk);
            std::vector<UCHAR> f;
            if (kind & 2) {
                f = fuzz_air_header(0x40, 0x00, kBroadcast, from, kBroadcast, env->seq++);
            } else {
                const UCHAR *to = (kind & 1) ? kBroadcast : w.device_address.data();
                f = fuzz_air_header((kind & 1) ? 0x80 : 0x50, 0x00, to, from, from, env->seq++);
                // Timestamp, beacon interval, capability (privacy).
                f.insert(f.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0x11, 0x00});
            }
            f.insert(f.end(), ies.begin(), ies.end());
            env->send(std::move(f));
            break;
        }
        case 9: {
            sim_p2p_peer *peer = env->peers[in.u8() % 2];
            const UCHAR what = in.u8() % 6;
            const UCHAR token = in.u8();
            static const uint8_t kRequests[4] = {0, 3, 7, 5};
            if (what < 4)
                sim_p2p_peer_send_request(peer, kRequests[what], w.device_address.data(), token);
            else if (what == 4)
                sim_p2p_peer_send_probe_request(peer);
            else
                sim_p2p_peer_send_gas_request(peer, w.device_address.data(), token);
            break;
        }
        case 10:
            // Longer idle stretches are reached by records in a row.
            plat_clock_advance_ms(std::min(in.be16() % 4000, 1000));
            break;
        case 11: {
            const UCHAR what = in.u8();
            if (what & 1)
                env->leave_group();
            if (what & 2)
                env->delete_ports();
            if (what & 4)
                env->stop_discovery();
            break;
        }
        case 12: {
            sim_p2p_peer *peer = env->peers[in.u8() % 2];
            const UCHAR flags = in.u8();
            sim_p2p_peer_set_silent(peer, flags & 1);
            sim_p2p_peer_tune(peer, kFreqs[(flags >> 1) % 3]);
            break;
        }
        case 13: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8() + 10u, &p);
            env->send(std::vector<UCHAR>(p, p + n));
            break;
        }
        case 14: {
            const UCHAR which = in.u8();
            const UCHAR flags = in.u8();
            if (env->owner)
                join_our_group(env, which, flags);
            break;
        }
        case 15: {
            const NDIS_PORT_NUMBER port = env->port_of(in.u8());
            const ULONG kind = in.u8() % 3;
            const NDIS_OID oid = kFuzzPrivateOids[in.u8() % kFuzzPrivateOidCount];
            const bool admin = in.u8() & 1;
            const std::vector<UCHAR> b = fuzz_os_oid_buffer(in, true);
            env->older = true;
            env->private_request(port, kind, oid, b, admin);
            env->quiet();
            break;
        }
        default: {
            const UCHAR mode = in.u8() % 4;
            const NDIS_PORT_NUMBER port = env->s.os.port;
            env->older = true;
            if (mode < 3)
                env->set_mode(port, mode ? DOT11_OPERATION_MODE_EXTENSIBLE_AP : DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
            if (mode >= 2) {
                std::vector<UCHAR> ssid = nwifi_encode_ssid_list(reinterpret_cast<const UCHAR *>(kPrivateGroupSsid),
                                                                 sizeof kPrivateGroupSsid - 1);
                nwifi_wfd_oid(&w, port, NdisRequestSetInformation, OID_DOT11_DESIRED_SSID_LIST, &ssid);
                nwifi_wfd_oid(&w, port, NdisRequestSetInformation,
                              mode == 2 ? OID_DOT11_START_AP_REQUEST : OID_DOT11_CONNECT_REQUEST, nullptr);
            }
            env->quiet();
            break;
        }
        }
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_wfd_os(d, n); }
#endif
