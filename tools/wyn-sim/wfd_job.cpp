// wyn-sim --wifi-direct: what a user of Wi-Fi Direct does, through the
// operating system's Wi-Fi Direct session, against scripted P2P devices on
// the simulated air: one that becomes the group owner and announces its
// absences, one that joins the group we own; the simulated firmware sends
// our group owner's beacons at its TBTTs, with the Notice of Absence of the
// power save the OS sets, which our group owner keeps and its client
// follows.
#include "tools/wyn-sim/wfd_job.h"
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/p2p/P2p_port.h"
#include "os/win_nwf/port_main.h"
#include "platform/nwifi_session_ap.h"
#include "platform/nwifi_session_ap_rsn.h"
#include "platform/nwifi_session_wfd.h"
#include "sim/sim_p2p.h"
#include "sim/sim_p2p_client.h"
#include "sim/sim_p2p_peer.h"
#include "sim/sim_pcap_air.h"
#include "sim/sim_sta.h"
#include "tools/wyn-sim/job_steps.h"
#include "tools/wyn-sim/sta_os_session.h"
#include "umac/ieee80211_var.h"
#include "umac/p2p/ieee80211_p2p_client.h"

namespace {

// The group's passphrase: a setting of this run, never printed.
const char kGroupPassphrase[] = "wyn p2p group passphrase";
const char kGroupSsid[] = "DIRECT-sp";
const std::array<uint8_t, 6> kPeerDevice = {0x02, 0x00, 0x00, 0x5A, 0x50, 0x01};
const std::array<uint8_t, 6> kPeerInterface = {0x02, 0x00, 0x00, 0x5A, 0x51, 0x01};
// The device that joins the group we own.
const std::array<uint8_t, 6> kMemberDevice = {0x02, 0x00, 0x00, 0x5A, 0x50, 0x02};
const std::array<uint8_t, 6> kMemberInterface = {0x02, 0x00, 0x00, 0x5A, 0x51, 0x02};
constexpr ULONG kFrames = 1000;
constexpr ULONG kPacedFrames = 40;

std::string mac_text(const UCHAR *m)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

const char *indication_name(NDIS_STATUS s)
{
    switch (s) {
    case nwifi::NDIS_STATUS_DOT11_ASSOCIATION_START: return "ASSOCIATION_START";
    case nwifi::NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: return "ASSOCIATION_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_CONNECTION_START: return "CONNECTION_START";
    case nwifi::NDIS_STATUS_DOT11_CONNECTION_COMPLETION: return "CONNECTION_COMPLETION";
    case nwifi::NDIS_STATUS_DOT11_DISASSOCIATION: return "DISASSOCIATION";
    case nwifi::NDIS_STATUS_DOT11_LINK_QUALITY: return "LINK_QUALITY";
    case nwifi::NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL: return "WFD_GROUP_OPERATING_CHANNEL";
    default: return nullptr;
    }
}

// The scripted group owner's absences once its client is in: OppPS with a
// CTWindow of 10 TU, and one endless absence of 25 TU in each beacon
// interval, 40 TU after the TBTT.
constexpr UCHAR kNoaIndex = 1;
constexpr UCHAR kCtwindowTu = 10;
constexpr ULONG kAbsenceUs = 25 * 1024, kAbsenceOffsetUs = 40 * 1024;
// Our group owner's power save as the OS sets it: a CTWindow of 10 TU,
// OppPS, and one endless absence of 30 ms, 40 ms after each TBTT. Frames
// the dozing client sends.
constexpr ULONG kOwnCtwindowTu = 10;
constexpr USHORT kOwnAbsenceMs = 30, kOwnAbsenceStartMs = 40;
constexpr ULONG kDozingFrames = 20;

// The scripted group owner's P2P element: its capability (group owner) and
// device ID, then its Notice of Absence when it announces one.
std::vector<UCHAR> owner_p2p_element(const sim_p2p_noa_desc *absence)
{
    sim_bytes a;
    sim_p2p_put_attr(&a, SIM_P2P_CAPABILITY, {0x21, 0x01});
    sim_p2p_put_attr(&a, SIM_P2P_DEVICE_ID, sim_bytes(kPeerDevice.begin(), kPeerDevice.end()));
    if (absence)
        sim_p2p_put_attr(&a, SIM_P2P_NOA, sim_p2p_noa_encode(kNoaIndex, kCtwindowTu, true, {*absence}));
    return sim_p2p_elements(a, 251, false);
}

// The group owner's interface as the scripted device runs it once the group
// is formed: its SSID and interface address, WPA2-PSK with its own
// authenticator, OFDM rates only, its P2P element.
void owner_interface(sim_ap_config *c)
{
    c->ssid = kGroupSsid;
    std::memcpy(c->bssid, kPeerInterface.data(), 6);
    c->channel = 6;
    c->rates = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
    c->rsn = true;
    c->passphrase = kGroupPassphrase;
    c->extra_ies = owner_p2p_element(nullptr);
}

// Whether the group owner's TSF tsf falls inside one of the absences of d.
bool in_absence(ULONGLONG tsf, const sim_p2p_noa_desc &d)
{
    const LONG since = static_cast<LONG>(static_cast<ULONG>(tsf) - d.start);
    return since >= 0 && static_cast<ULONG>(since) % d.interval < d.duration;
}

// Waits until the owner's TSF (the medium's time plus ownerMinusAir) lies
// early in an absence of d, with half of it still ahead; false when none
// came within a second.
bool wait_early_in_absence(const sim_p2p_noa_desc &d, LONGLONG ownerMinusAir = 0)
{
    return plat_ndis_wait_until_read(
        [&] {
            const ULONGLONG t = sim_air_tsf() + static_cast<ULONGLONG>(ownerMinusAir);
            return in_absence(t, d) && in_absence(t + d.duration / 2, d);
        },
        1000);
}

// The frames one transmitter sent another (any receiver when to is null)
// from the start of the absences on, and how many of them began inside an
// absence: the owner's TSF at the start of each is the medium's time plus
// ownerMinusAir.
struct absence_air {
    ULONG sent = 0, inside = 0;
};
absence_air count_absence_air(sim_air *air, const UCHAR from[6], const UCHAR *to, const sim_p2p_noa_desc &d,
                              LONGLONG ownerMinusAir = 0)
{
    absence_air c;
    for (const sim_air_frame &f : sim_air_frames(air)) {
        const std::vector<UCHAR> &b = f.bytes;
        if (b.size() < 24 || std::memcmp(&b[10], from, 6) != 0 || (to && std::memcmp(&b[4], to, 6) != 0))
            continue;
        const ULONGLONG t = f.tsf + static_cast<ULONGLONG>(ownerMinusAir);
        if (static_cast<LONG>(static_cast<ULONG>(t) - d.start) < 0)
            continue;
        ++c.sent;
        c.inside += in_absence(t, d);
    }
    return c;
}

// Our group owner's clock as its last beacon on the air shows it: its TSF
// less the medium's time at the beacon's start (the firmware stamps the
// TSF it goes out at); and its beacon interval, also from its probe
// responses.
struct owner_clock {
    LONGLONG tsf_minus_air = 0;
    ULONG interval_us = 0;
};
owner_clock owner_clock_of(sim_air *air, const UCHAR bssid[6])
{
    owner_clock c;
    for (const sim_air_frame &f : sim_air_frames(air)) {
        const std::vector<UCHAR> &b = f.bytes;
        if (b.size() < 36 || (b[0] != 0x80 && b[0] != 0x50) || std::memcmp(&b[16], bssid, 6) != 0)
            continue;
        c.interval_us = ULONG(b[32] | b[33] << 8) * 1024;
        if (b[0] != 0x80)
            continue;
        ULONGLONG stamp = 0;
        for (int i = 7; i >= 0; --i)
            stamp = stamp << 8 | b[24 + static_cast<size_t>(i)];
        c.tsf_minus_air = static_cast<LONGLONG>(stamp - f.tsf);
    }
    return c;
}

// Whether a Notice of Absence says what the OS set: OppPS, the CTWindow
// and its one endless absence of the set duration every beacon interval.
bool announces(const sim_p2p_noa &n, const nwifi_wfd_go_power_save &ps, ULONG intervalUs)
{
    return n.oppps == ps.oppps && n.ctwindow == ps.ctwindow_tu && n.descs.size() == ps.absences.size() &&
           n.descs.size() == 1 && n.descs[0].count == ps.absences[0].count &&
           n.descs[0].duration == ULONG(ps.absences[0].duration_ms) * 1000 && n.descs[0].interval == intervalUs &&
           intervalUs != 0;
}

std::string noa_text(const sim_p2p_client_noa &n)
{
    if (!n.present)
        return "none";
    char t[160];
    std::snprintf(t, sizeof t, "index %u, OppPS %s, CTWindow %u TU", n.index, n.oppps ? "on" : "off", n.ctwindow);
    std::string out = t;
    for (const sim_p2p_noa_desc &d : n.descs) {
        std::snprintf(t, sizeof t, ", %lu us of every %lu from TSF %lu, count %u", static_cast<unsigned long>(d.duration),
                      static_cast<unsigned long>(d.interval), static_cast<unsigned long>(d.start), d.count);
        out += t;
    }
    return out;
}

// The frames the client sent its owner while it dozed, from the air log's
// mark on: those after its first frame with the PM bit up to the first
// without it (its wake, which counts too), and how many of them did not lie
// wholly in a CTWindow after a TBTT of the owner.
struct dozing_air {
    ULONG sent = 0, outside = 0;
};
dozing_air count_dozing_air(sim_air *air, size_t mark, const UCHAR client[6], const UCHAR owner[6],
                            const owner_clock &oc, ULONG ctwindowUs)
{
    dozing_air c;
    const std::vector<sim_air_frame> all = sim_air_frames(air);
    bool dozing = false;
    for (size_t i = mark; i < all.size() && oc.interval_us; ++i) {
        const std::vector<UCHAR> &b = all[i].bytes;
        if (b.size() < 24 || std::memcmp(&b[10], client, 6) != 0 || std::memcmp(&b[4], owner, 6) != 0)
            continue;
        const bool pm = (b[1] & 0x10) != 0;
        if (dozing) {
            ++c.sent;
            const ULONGLONG t = all[i].tsf + static_cast<ULONGLONG>(oc.tsf_minus_air);
            c.outside += t % oc.interval_us + sim_air_airtime_us(all[i]) > ctwindowUs;
            if (!pm)
                break;
        }
        dozing = pm;
    }
    return c;
}

// Our group owner's beacons on the air: how many, how many carry a P2P
// element whose capability names a group owner and whose device ID is ours,
// and how many of those announce the power save the OS set.
struct owner_beacons {
    ULONG beacons = 0, with_p2p = 0, with_noa = 0;
};
owner_beacons count_owner_beacons(sim_air *air, const UCHAR bssid[6], const UCHAR device[6],
                                  const nwifi_wfd_go_power_save &ps, ULONG intervalUs)
{
    owner_beacons c;
    for (const sim_air_frame &f : sim_air_frames(air)) {
        const std::vector<UCHAR> &b = f.bytes;
        if (b.size() < 36 || b[0] != 0x80 || std::memcmp(&b[16], bssid, 6) != 0)
            continue;
        ++c.beacons;
        const std::vector<sim_p2p_attr> a = sim_p2p_attrs_of(b.data() + 36, b.size() - 36);
        const sim_p2p_attr *cap = sim_p2p_find(a, SIM_P2P_CAPABILITY);
        const sim_p2p_attr *id = sim_p2p_find(a, SIM_P2P_DEVICE_ID);
        const bool p2p = cap && (cap->body[1] & 0x01) && id && std::memcmp(id->body.data(), device, 6) == 0;
        c.with_p2p += p2p;
        const sim_p2p_attr *noa = sim_p2p_find(a, SIM_P2P_NOA);
        sim_p2p_noa n;
        c.with_noa += p2p && noa && sim_p2p_noa_decode(noa->body, &n) && announces(n, ps, intervalUs);
    }
    return c;
}

USHORT admit_all(const nwifi_ap_request &, void *) { return 0; }

// Data frames on the air between our group owner and its client, each way.
struct owner_air {
    ULONG protected_up = 0, protected_down = 0, clear = 0;
};
owner_air count_owner_air(sim_air *air, const UCHAR owner[6], const UCHAR member[6])
{
    owner_air c;
    for (const sim_air_frame &f : sim_air_frames(air)) {
        const std::vector<UCHAR> &b = f.bytes;
        if (b.size() < 24 || (b[0] & 0x0C) != 0x08 || (b[0] & 0x40))
            continue;
        const bool up = std::memcmp(&b[4], owner, 6) == 0 && std::memcmp(&b[10], member, 6) == 0;
        const bool down = std::memcmp(&b[4], member, 6) == 0 && std::memcmp(&b[10], owner, 6) == 0;
        if (!up && !down)
            continue;
        const size_t h = (b[0] & 0x80) ? 26 : 24;
        if (!(b[1] & 0x40) && b.size() >= h + 8 && b[h + 6] == 0x88 && b[h + 7] == 0x8E)
            continue; // the handshake
        if (!(b[1] & 0x40))
            ++c.clear;
        else
            ++(up ? c.protected_up : c.protected_down);
    }
    return c;
}

} // namespace

bool wyn_sim_wfd_job(const char *pcapAir)
{
    std::fflush(stdout);
    plat_clock_use_virtual(true);
    plat_clock_set_auto_advance(true);
    plat_clock_set_advance_when_idle(true);
    // Wi-Fi Direct is an NDIS 6.30 interface.
    plat_ndis_set_version(0x6001E);
    std::FILE *capture = nullptr;
    if (pcapAir) {
        capture = std::fopen(pcapAir, "wb");
        if (!capture || !sim_pcap_air_begin(capture)) {
            std::printf("Wi-Fi Direct: air capture: writing %s FAILED\n", pcapAir);
            if (capture)
                std::fclose(capture);
            return false;
        }
    }
    static char handleTag;
    wyn_sta_os s;
    owner_interface(&s.road.apcfg);
    s.road.fw_beacons = true;
    s.passphrase = kGroupPassphrase;
    bool ok = wyn_sta_os_up(&s, &handleTag, capture);
    // No group until it is formed.
    if (ok)
        sim_ap_stop_beacons(s.road.ap);
    MP_ADAPTER *adapter = s.road.adapter;
    if (ok) {
        // The simulated device keeps no TSF of its own for Wi-Fi Direct: the
        // feature is switched on here as the device's firmware reports it.
        ieee80211com *ic = &adapter->HwDevice->ic;
        ic->ic_feature_flags |= IEEE80211_FEAT_P2P;
        ic->ic_p2p_listen_chan = 6;
        adapter->Dot11ExtSwitch = 1;
        ok = MpSetNative80211Attributes(adapter) == NDIS_STATUS_SUCCESS;
    }
    std::printf("Wi-Fi Direct: adapter up at NDIS 6.30, OS session open: %s\n", ok ? "done" : "FAILED");

    sim_p2p_peer_config pc;
    pc.addr = kPeerDevice;
    pc.intended = kPeerInterface;
    pc.group_ssid = kGroupSsid;
    pc.go_intent = 12 << 1; // it wants to own the group
    pc.name = "sim-p2p-owner";
    sim_p2p_peer *peer = ok ? sim_p2p_peer_create(s.road.air, pc) : nullptr;
    // The second device wants to be a client: we own the group we form with it.
    sim_p2p_peer_config mc;
    mc.addr = kMemberDevice;
    mc.intended = kMemberInterface;
    mc.go_intent = 1 << 1;
    mc.name = "sim-p2p-client";
    // Its elements whole, each in one vendor element: the capture's reader
    // takes a WPS element cut mid-attribute for a malformed one.
    mc.chunk = 251;
    sim_p2p_peer *member = ok ? sim_p2p_peer_create(s.road.air, mc) : nullptr;

    nwifi_wfd w;
    nwifi_wfd_open(&w, &s.os);
    NDIS_PORT_NUMBER client = 0;
    UCHAR clientMac[6] = {};
    ok = ok && nwifi_wfd_create_device(&w, 6) == NDIS_STATUS_SUCCESS;
    std::printf("device port %u: device info \"%s\", capability, group-owner capability, listen channel 6: %s\n",
                unsigned(w.device), w.name.c_str(), ok ? "done" : "FAILED");
    ok = ok && nwifi_wfd_create_mac(&w, nwifi::DOT11_WFD_CLIENT_ROLE, nwifi::DOT11_WFD_CLIENT_ROLE, &client,
                                    clientMac) == NDIS_STATUS_SUCCESS;
    std::memcpy(w.own_interface.data(), clientMac, 6);
    std::printf("client port %u, interface %s: %s\n", unsigned(client), mac_text(clientMac).c_str(),
                ok ? "done" : "FAILED");

    // Discovery.
    std::vector<nwifi_wfd_device> found;
    ok = ok && nwifi_wfd_discover(&w, 5000, &found) == NDIS_STATUS_SUCCESS;
    std::printf("discover (OID_DOT11_WFD_DISCOVER_REQUEST, DISCOVER_COMPLETE): %zu device(s)\n", found.size());
    bool listed = false, memberListed = false;
    for (const nwifi_wfd_device &d : found) {
        std::printf("  %s at %lu MHz, probe response %zu bytes of IEs\n", mac_text(d.address.data()).c_str(),
                    static_cast<unsigned long>(d.center_frequency), d.probe_ies.size());
        listed = listed || d.address == kPeerDevice;
        memberListed = memberListed || d.address == kMemberDevice;
    }
    ok = ok && listed && memberListed;

    // GO negotiation: the device's intent is higher, it owns the group.
    nwifi_wfd_negotiation neg;
    const NDIS_STATUS negotiated = ok ? nwifi_wfd_go_negotiate(&w, kPeerDevice.data(), &neg) : NDIS_STATUS_FAILURE;
    if (ok && negotiated != NDIS_STATUS_SUCCESS)
        std::printf("GO negotiation: 0x%08X\n", static_cast<unsigned>(negotiated));
    ok = ok && negotiated == NDIS_STATUS_SUCCESS;
    std::printf("GO negotiation with %s: request sent (status %lu), response status %lu, confirmation sent "
                "(status %lu); owner %s, group \"%s\" on class %u channel %u: %s\n",
                mac_text(kPeerDevice.data()).c_str(), static_cast<unsigned long>(neg.request_status),
                static_cast<unsigned long>(neg.response_status),
                static_cast<unsigned long>(neg.confirmation_status), neg.peer_is_owner ? "the peer" : "us",
                neg.group_ssid.c_str(), neg.op_class, neg.op_channel, ok && neg.peer_is_owner ? "done" : "FAILED");
    ok = ok && neg.peer_is_owner && neg.owner_interface == kPeerInterface && neg.group_ssid == kGroupSsid;

    // The device starts its group; the OS joins it on the client port. The
    // session takes the client port's frames from here on.
    if (ok) {
        sim_ap_move(s.road.ap, neg.op_channel);
        sim_ap_start_beacons(s.road.ap);
        s.os.port = client;
        std::memcpy(s.os.own_mac, clientMac, 6);
        s.ssid = neg.group_ssid;
        ok = supp_psk_from_passphrase(kGroupPassphrase, reinterpret_cast<const UCHAR *>(s.ssid.data()),
                                      s.ssid.size(), s.pmk);
    }
    nwifi_assoc_completion a;
    ULONG connection = ~0u;
    std::vector<nwifi_indication> seen;
    ok = ok && nwifi_wfd_join(&w, client, kPeerDevice.data(), neg.group_ssid, neg.op_class, neg.op_channel, &a,
                              &connection, &seen) == NDIS_STATUS_SUCCESS;
    std::printf("join (OID_DOT11_WFD_CONNECT_TO_GROUP_REQUEST), WPA2-PSK (CCMP):\n");
    for (const nwifi_indication &i : seen)
        if (const char *name = indication_name(i.status))
            std::printf("  os: %s\n", name);
    ok = ok && connection == 0 && a.status == 0 && std::memcmp(a.mac, kPeerInterface.data(), 6) == 0;
    // Our client's association request describes our device to the owner.
    if (ok) {
        bool described = false;
        for (const sim_air_frame &f : sim_air_frames(s.road.air)) {
            const std::vector<UCHAR> &b = f.bytes;
            if (f.sender >= 0 || b.size() < 28 || b[0] != 0x00 || std::memcmp(&b[10], clientMac, 6) != 0)
                continue;
            const std::vector<sim_p2p_attr> pa = sim_p2p_attrs_of(b.data() + 28, b.size() - 28);
            const sim_p2p_attr *info = sim_p2p_find(pa, SIM_P2P_DEVICE_INFO);
            sim_p2p_dev_info dev;
            std::string why;
            described = sim_p2p_find(pa, SIM_P2P_CAPABILITY) && info && sim_p2p_dev_info_decode(info->body, &dev, &why) &&
                        std::memcmp(dev.addr.data(), w.device_address.data(), 6) == 0 && dev.name == w.name;
        }
        ok = described;
        std::printf("  our client's association request: a P2P element with its capability and the device info of "
                    "%s \"%s\": %s\n",
                    mac_text(w.device_address.data()).c_str(), w.name.c_str(), ok ? "done" : "FAILED");
    }
    if (ok)
        std::memcpy(s.os.bssid, a.mac, 6);
    supp_result hs = ok ? wyn_sta_os_handshake(&s, a) : SUPP_ERR_STATE;
    std::printf("  four-way handshake with %s by the OS's supplicant: %s\n", mac_text(a.mac).c_str(),
                supp_result_text(hs));
    ok = ok && hs == SUPP_DONE;
    std::printf("client of %s: %s\n", mac_text(kPeerInterface.data()).c_str(), ok ? "done" : "FAILED");

    // The group owner announces its absences: NoA and OppPS with its
    // CTWindow, from the TBTT after next on; our client takes them from its
    // beacons.
    sim_p2p_noa_desc absence;
    absence.count = 255;
    absence.duration = kAbsenceUs;
    absence.interval = ULONG(s.road.apcfg.beacon_interval) * 1024;
    if (ok) {
        const ULONGLONG now = sim_air_tsf();
        absence.start = static_cast<uint32_t>((now / absence.interval + 2) * absence.interval + kAbsenceOffsetUs);
        sim_ap_set_extra_ies(s.road.ap, owner_p2p_element(&absence));
        MP_PORT *port = Port11LookupByPortNumber(adapter, client);
        wlan_p2p_client *c = port ? P2pClient11ClientObject(port) : nullptr;
        ok = c && plat_ndis_wait_until(
                      [&] {
                          qfw_os_spin_lock(&c->lock);
                          const bool took = c->noa.index == kNoaIndex && c->noa.count == 1 &&
                                            c->noa.ctwindow_oppps == (kCtwindowTu << 1 | 1);
                          qfw_os_spin_unlock(&c->lock);
                          return took;
                      },
                      5000);
        std::printf("the group owner's absences (Notice of Absence %u: OppPS, CTWindow %u TU, %lu us of every "
                    "%lu): taken by our client from its beacons: %s\n",
                    kNoaIndex, kCtwindowTu, static_cast<unsigned long>(absence.duration),
                    static_cast<unsigned long>(absence.interval), ok ? "done" : "FAILED");
        // The traffic starts once the absences have: all of it meets them.
        ok = ok && plat_ndis_wait_until_read(
                       [&] { return static_cast<LONG>(static_cast<ULONG>(sim_air_tsf()) - absence.start) >= 0; },
                       1000);
    }
    // 1,000 frames each way through the group owner, which echoes each.
    if (ok) {
        ULONG echoed = 0;
        const wyn_sta_os_air_counts air0 = wyn_sta_os_air(&s, s.os.bssid);
        bool moved = wyn_sta_os_traffic(&s, kFrames, 16, &echoed);
        const wyn_sta_os_air_counts air = wyn_sta_os_air(&s, s.os.bssid);
        const ULONG up = air.protected_up - air0.protected_up, down = air.protected_down - air0.protected_down;
        const ULONG clear = air.clear_up - air0.clear_up + air.clear_down - air0.clear_down;
        ok = moved && echoed == kFrames && up >= kFrames && down >= kFrames && clear == 0;
        std::printf("data: %lu frames sent, %lu received back; on the air %lu CCMP-protected up, %lu down, %lu in "
                    "the clear: %s\n",
                    static_cast<unsigned long>(kFrames), static_cast<unsigned long>(echoed),
                    static_cast<unsigned long>(up), static_cast<unsigned long>(down),
                    static_cast<unsigned long>(clear), ok ? "done" : "FAILED");
    }
    // Then frames one at a time, 7 ms apart over several beacon intervals,
    // every tenth given early in an absence: those given while the owner is
    // away wait for its return.
    if (ok) {
        ULONG echoed = 0, givenAway = 0;
        for (ULONG i = 0; ok && i < kPacedFrames; ++i) {
            if (i % 10 == 5)
                ok = wait_early_in_absence(absence);
            givenAway += in_absence(sim_air_tsf(), absence);
            ULONG one = 0;
            ok = wyn_sta_os_traffic(&s, 1, 1, &one);
            echoed += one;
            plat_ndis_wait_until_read([] { return false; }, 7);
        }
        const absence_air aa = count_absence_air(s.road.air, clientMac, kPeerInterface.data(), absence);
        ok = ok && echoed == kPacedFrames && aa.sent >= kFrames + kPacedFrames && aa.inside == 0 && givenAway >= kPacedFrames / 10;
        std::printf("data: %lu more frames 7 ms apart (%lu given while the owner was away), %lu received back; our "
                    "client's %lu frames to the owner since its absences began, %lu inside an absence: %s\n",
                    static_cast<unsigned long>(kPacedFrames), static_cast<unsigned long>(givenAway),
                    static_cast<unsigned long>(echoed), static_cast<unsigned long>(aa.sent),
                    static_cast<unsigned long>(aa.inside), ok ? "done" : "FAILED");
    }

    // The client leaves the group.
    if (ok) {
        const NDIS_STATUS left = nwifi_wfd_oid(&w, client, NdisRequestSetInformation,
                                               nwifi::OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST, nullptr);
        nwifi_indication i;
        const bool told = left == NDIS_STATUS_SUCCESS && nwifi_wfd_wait(&w, client, nwifi::NDIS_STATUS_DOT11_DISASSOCIATION, &i);
        const bool heard = told && plat_ndis_wait_until_read(
                                       [&] {
                                           const sim_ap_stats st = sim_ap_get_stats(s.road.ap);
                                           return st.mgmt_heard[10] + st.mgmt_heard[12] > 0;
                                       },
                                       5000);
        ok = heard;
        std::printf("leave (OID_DOT11_WFD_DISCONNECT_FROM_GROUP_REQUEST): DISASSOCIATION, the owner heard the "
                    "client leave: %s\n",
                    ok ? "done" : "FAILED");
    }
    // The group is over: its client port goes.
    if (ok) {
        ok = nwifi_wfd_delete_mac(&w, client, clientMac) == NDIS_STATUS_SUCCESS;
        std::printf("client port %u deleted (OID_DOT11_DELETE_MAC): %s\n", unsigned(client), ok ? "done" : "FAILED");
    }
    // ---- The group we own ----
    NDIS_PORT_NUMBER go = 0;
    UCHAR goMac[6] = {};
    const NDIS_STATUS created = ok ? nwifi_wfd_create_mac(&w, nwifi::DOT11_WFD_GO_ROLE, nwifi::DOT11_WFD_GO_ROLE,
                                                          &go, goMac)
                                   : NDIS_STATUS_FAILURE;
    if (ok && created != NDIS_STATUS_SUCCESS)
        std::printf("group-owner MAC: 0x%08X\n", static_cast<unsigned>(created));
    ok = ok && created == NDIS_STATUS_SUCCESS;
    std::memcpy(w.own_interface.data(), goMac, 6);
    std::printf("group-owner port %u, interface %s: %s\n", unsigned(go), mac_text(goMac).c_str(),
                ok ? "done" : "FAILED");
    // GO negotiation: our intent is higher, we own the group.
    nwifi_wfd_negotiation neg2;
    const NDIS_STATUS negotiated2 = ok ? nwifi_wfd_go_negotiate(&w, kMemberDevice.data(), &neg2) : NDIS_STATUS_FAILURE;
    if (ok && negotiated2 != NDIS_STATUS_SUCCESS) {
        std::printf("GO negotiation: 0x%08X\n", static_cast<unsigned>(negotiated2));
        // What the device heard, and what it answered.
        for (const sim_p2p_heard &h : sim_p2p_peer_heard(member))
            std::printf("  device heard: %s\n", h.line.c_str());
        std::printf("  device sent %zu frame(s)\n", sim_p2p_peer_sent(member).size());
    }
    ok = ok && negotiated2 == NDIS_STATUS_SUCCESS;
    std::printf("GO negotiation with %s: request sent (status %lu), response status %lu, confirmation sent "
                "(status %lu); owner %s, group \"%s\" on class %u channel %u: %s\n",
                mac_text(kMemberDevice.data()).c_str(), static_cast<unsigned long>(neg2.request_status),
                static_cast<unsigned long>(neg2.response_status),
                static_cast<unsigned long>(neg2.confirmation_status), neg2.peer_is_owner ? "the peer" : "us",
                neg2.group_ssid.c_str(), neg2.op_class, neg2.op_channel, ok && !neg2.peer_is_owner ? "done" : "FAILED");
    ok = ok && !neg2.peer_is_owner && neg2.group_ssid == w.own_ssid;
    // What the device heard in our Confirmation: our group's ID and channel.
    UCHAR confirmedChannel = 0;
    if (ok) {
        bool named = false;
        for (const sim_p2p_heard &h : sim_p2p_peer_heard(member)) {
            if (h.gas || h.msg.subtype != SIM_P2P_GO_NEG_CONF)
                continue;
            const sim_p2p_attr *id = h.msg.get(SIM_P2P_GROUP_ID);
            const sim_p2p_attr *oc = h.msg.get(SIM_P2P_OPERATING_CHANNEL);
            named = id && id->body.size() == 6 + w.own_ssid.size() &&
                    std::memcmp(id->body.data(), w.device_address.data(), 6) == 0 &&
                    std::memcmp(id->body.data() + 6, w.own_ssid.data(), w.own_ssid.size()) == 0;
            confirmedChannel = oc && oc->body.size() == 5 ? oc->body[4] : 0;
        }
        ok = named && confirmedChannel == neg2.op_channel;
        std::printf("  the device heard our Confirmation name the group (P2P Group ID %s \"%s\") on channel %u: "
                    "%s\n",
                    mac_text(w.device_address.data()).c_str(), w.own_ssid.c_str(), confirmedChannel,
                    ok ? "done" : "FAILED");
    }

    // Our group-owner port starts the group where the Confirmation said; the
    // OS runs its authenticator.
    UCHAR operating = 0;
    ok = ok && nwifi_wfd_start_go(&w, go, w.own_ssid, neg2.op_class, neg2.op_channel, &operating) ==
                   NDIS_STATUS_SUCCESS;
    std::printf("group \"%s\" started (OID_DOT11_WFD_START_GO_REQUEST), WPA2-PSK (CCMP), operating channel %u: "
                "%s\n",
                w.own_ssid.c_str(), operating, ok && operating == confirmedChannel ? "done" : "FAILED");
    ok = ok && operating == confirmedChannel;
    // Owning a group on another channel, the device stops listening on its
    // own: a listen would take our group owner off its operating channel
    // for the listen's length, an absence its clients are not told of, and
    // what they sent meanwhile would be lost (announced, it would replace
    // the absences the OS sets below, and its end would clear them).
    if (ok) {
        std::vector<UCHAR> unavailable = {0, 0, 0, 0};
        ok = nwifi_wfd_oid(&w, w.device, NdisRequestSetInformation, OID_DOT11_WFD_LISTEN_STATE_DISCOVERABILITY,
                           &unavailable) == NDIS_STATUS_SUCCESS;
    }
    // The OS sets our group owner's power save, as the P2P companion does:
    // its CTWindow, opportunistic power save, and one absence after each TBTT.
    nwifi_wfd_go_power_save power;
    power.ctwindow_tu = kOwnCtwindowTu;
    power.oppps = true;
    power.absences.push_back({255, kOwnAbsenceMs, kOwnAbsenceStartMs});
    if (ok) {
        nwifi_wfd_go_power_save_status ps;
        ok = nwifi_wfd_set_go_power_save(&w, go, power, &ps);
        std::printf("our group owner's power save (OID_DOT11_NIC_SPECIFIC_EXTENSION on port %u): CTWindow %lu TU "
                    "(0x%08X), opportunistic power save (0x%08X), an absence of %u ms %u ms after each TBTT, "
                    "endless (0x%08X): %s\n",
                    unsigned(go), static_cast<unsigned long>(power.ctwindow_tu), unsigned(ps.ctwindow),
                    unsigned(ps.oppps), kOwnAbsenceMs, kOwnAbsenceStartMs, unsigned(ps.absences),
                    ok ? "done" : "FAILED");
    }
    nwifi_ap ap;
    bool apOpen = false;
    nwifi_ap_rsn rsn;
    bool rsnOpen = false;
    if (ok) {
        s.os.port = go;
        std::memcpy(s.os.own_mac, goMac, 6);
        apOpen = ok = nwifi_ap_open(&ap, &s.os, admit_all, nullptr) == NDIS_STATUS_SUCCESS;
        rsnOpen = ok = ok && nwifi_ap_rsn_open(&rsn, &ap, kGroupPassphrase,
                                               reinterpret_cast<const UCHAR *>(w.own_ssid.data()),
                                               ULONG(w.own_ssid.size())) == NDIS_STATUS_SUCCESS;
    }
    // The device joins on its intended interface as a P2P client that
    // follows our owner's absences.
    sim_p2p_client *guest = nullptr;
    sim_sta *st = nullptr;
    if (ok) {
        sim_p2p_client_config c;
        std::memcpy(c.mac, kMemberInterface.data(), 6);
        std::memcpy(c.device, kMemberDevice.data(), 6);
        std::memcpy(c.go, goMac, 6);
        c.ssid = w.own_ssid;
        c.freq = static_cast<USHORT>(2407 + 5 * operating);
        c.name = mc.name;
        c.passphrase = kGroupPassphrase;
        guest = sim_p2p_client_create(s.road.air, c);
        st = sim_p2p_client_station(guest);
        ok = wyn_job_admit(st);
        // Our group owner's answer describes the group: its capability (the
        // group owner), our device's info and the group's clients, and
        // announces its absences.
        const sim_sta_stats got = sim_sta_get_stats(st);
        const std::vector<sim_p2p_attr> pa = sim_p2p_attrs_of(got.probe_ies.data(), got.probe_ies.size());
        const sim_p2p_attr *cap = sim_p2p_find(pa, SIM_P2P_CAPABILITY);
        const sim_p2p_attr *info = sim_p2p_find(pa, SIM_P2P_DEVICE_INFO);
        sim_p2p_dev_info dev;
        std::string why;
        const bool described = cap && (cap->body[1] & 0x01) && info && sim_p2p_dev_info_decode(info->body, &dev, &why) &&
                               std::memcmp(dev.addr.data(), w.device_address.data(), 6) == 0 && dev.name == w.name &&
                               sim_p2p_find(pa, SIM_P2P_GROUP_INFO);
        std::printf("  %s's probe answered with the group's P2P element (capability 0x%02X 0x%02X, device info of "
                    "%s \"%s\", group info): %s\n",
                    mac_text(kMemberInterface.data()).c_str(), cap ? cap->body[0] : 0, cap ? cap->body[1] : 0,
                    mac_text(dev.addr.data()).c_str(), dev.name.c_str(), ok && described ? "done" : "FAILED");
        const owner_clock oc = owner_clock_of(s.road.air, goMac);
        const sim_p2p_client_noa pn = sim_p2p_client_probe_noa(guest);
        const bool told = pn.present && announces(pn, power, oc.interval_us);
        std::printf("  its Notice of Absence: %s: %s\n", noa_text(pn).c_str(), ok && told ? "done" : "FAILED");
        ok = ok && described && told && nwifi_ap_rsn_pump(&rsn, [&] { return rsn.keyed >= 1; });
        std::printf("  %s admitted by the OS's decision, four-way handshake by its authenticator: %s\n",
                    mac_text(kMemberInterface.data()).c_str(), ok ? "done" : "FAILED");
    }
    // 1,000 frames each way: the client's up to the OS, each echoed down;
    // neither the client nor the owner sends during an absence.
    if (ok) {
        const owner_air air0 = count_owner_air(s.road.air, goMac, kMemberInterface.data());
        const ULONG before = sim_sta_get_stats(st).protected_opened;
        ULONG up = 0;
        std::vector<UCHAR> last;
        for (ULONG i = 0; ok && i < kFrames; ++i) {
            last = wyn_job_udp_datagram(i, 81, 82);
            wyn_job_peer_send(st, goMac, 0x0800, last);
            nwifi_frame f;
            if (!nwifi_receive_data(&s.os, &f)) {
                ok = false;
                break;
            }
            const size_t h = nwifi_data_header_length(f.bytes);
            if (!h || f.bytes.size() < h + 8 || std::memcmp(&f.bytes[10], kMemberInterface.data(), 6) != 0)
                continue;
            ++up;
            ok = nwifi_send_frame(&s.os, 0x02, kMemberInterface.data(), goMac, goMac, 0x0800,
                                  f.bytes.data() + h + 8, f.bytes.size() - h - 8) == NDIS_STATUS_SUCCESS;
            nwifi_reap_sends(&s.os);
        }
        ok = ok && up == kFrames &&
             wyn_job_wait([&] { return sim_sta_get_stats(st).protected_opened - before >= kFrames; });
        const sim_sta_stats got = sim_sta_get_stats(st);
        const owner_air air = count_owner_air(s.road.air, goMac, kMemberInterface.data());
        const ULONG pu = air.protected_up - air0.protected_up, pd = air.protected_down - air0.protected_down;
        ok = ok && got.last_payload == last && pu >= kFrames && pd >= kFrames && air.clear == air0.clear;
        std::printf("data: %lu frames up to the OS, %lu echoed down and opened by the client; on the air %lu "
                    "CCMP-protected up, %lu down, %lu in the clear: %s\n",
                    static_cast<unsigned long>(up), static_cast<unsigned long>(got.protected_opened - before),
                    static_cast<unsigned long>(pu), static_cast<unsigned long>(pd),
                    static_cast<unsigned long>(air.clear - air0.clear), ok ? "done" : "FAILED");
    }
    // Then the OS sends the client frames one at a time, 7 ms apart over
    // several beacon intervals, every tenth given early in an absence: our
    // owner keeps those until it is back.
    if (ok) {
        const owner_clock oc = owner_clock_of(s.road.air, goMac);
        const sim_p2p_client_noa bn = sim_p2p_client_beacon_noa(guest);
        ok = bn.present && announces(bn, power, oc.interval_us);
        const sim_p2p_noa_desc d = ok ? bn.descs[0] : sim_p2p_noa_desc{};
        const ULONG before = sim_sta_get_stats(st).protected_opened;
        ULONG givenAway = 0;
        for (ULONG i = 0; ok && i < kPacedFrames; ++i) {
            if (i % 10 == 5)
                ok = wait_early_in_absence(d, oc.tsf_minus_air);
            givenAway += in_absence(sim_air_tsf() + static_cast<ULONGLONG>(oc.tsf_minus_air), d);
            const std::vector<UCHAR> one = wyn_job_udp_datagram(kFrames + kDozingFrames + i, 82, 81);
            ok = ok && nwifi_send_frame(&s.os, 0x02, kMemberInterface.data(), goMac, goMac, 0x0800, one.data(),
                                        one.size()) == NDIS_STATUS_SUCCESS;
            nwifi_reap_sends(&s.os);
            plat_ndis_wait_until_read([] { return false; }, 7);
        }
        ok = ok && wyn_job_wait([&] { return sim_sta_get_stats(st).protected_opened - before >= kPacedFrames; }) &&
             givenAway >= kPacedFrames / 10;
        std::printf("data: %lu more frames down 7 ms apart (%lu given while the owner was away), %lu opened by "
                    "the client: %s\n",
                    static_cast<unsigned long>(kPacedFrames), static_cast<unsigned long>(givenAway),
                    static_cast<unsigned long>(sim_sta_get_stats(st).protected_opened - before),
                    ok ? "done" : "FAILED");
    }
    if (ok) {
        const owner_clock oc = owner_clock_of(s.road.air, goMac);
        const sim_p2p_client_noa bn = sim_p2p_client_beacon_noa(guest);
        ok = bn.present && announces(bn, power, oc.interval_us);
        const sim_p2p_noa_desc d = ok ? bn.descs[0] : sim_p2p_noa_desc{};
        const absence_air to = count_absence_air(s.road.air, kMemberInterface.data(), goMac, d, oc.tsf_minus_air);
        const absence_air from = count_absence_air(s.road.air, goMac, nullptr, d, oc.tsf_minus_air);
        const sim_p2p_client_stats gs = sim_p2p_client_get_stats(guest);
        ok = ok && to.sent >= kFrames && to.inside == 0 && from.sent >= kFrames && from.inside == 0 && gs.held > 0 &&
             gs.released == gs.held;
        std::printf("  the client followed the absences its owner's beacons announce (%s): it kept %lu frames "
                    "until the owner was back; since they began its %lu frames to the owner and the owner's %lu "
                    "frames, %lu and %lu inside an absence: %s\n",
                    noa_text(bn).c_str(), static_cast<unsigned long>(gs.held), static_cast<unsigned long>(to.sent),
                    static_cast<unsigned long>(from.sent), static_cast<unsigned long>(to.inside),
                    static_cast<unsigned long>(from.inside), ok ? "done" : "FAILED");
    }
    // The client dozes: every client asleep, our owner in opportunistic
    // power save leaves after each CTWindow, and the client sends only in
    // a CTWindow until it is awake again.
    if (ok) {
        const size_t mark = sim_air_frames(s.road.air).size();
        sim_sta_doze(st, true);
        const ULONG held = sim_p2p_client_get_stats(guest).held;
        for (ULONG i = 0; i < kDozingFrames; ++i) {
            sim_sta_send_data(st, goMac, 0x0800, wyn_job_udp_datagram(kFrames + i, 81, 82));
            plat_ndis_wait_until_read([] { return false; }, 7);
        }
        ULONG up = 0;
        for (ULONG i = 0; ok && i < kDozingFrames; ++i) {
            nwifi_frame f;
            ok = nwifi_receive_data(&s.os, &f);
            up += ok && nwifi_data_header_length(f.bytes) && std::memcmp(&f.bytes[10], kMemberInterface.data(), 6) == 0;
        }
        const ULONG kept = sim_p2p_client_get_stats(guest).held - held;
        sim_sta_doze(st, false);
        ok = ok && wyn_job_wait([&] {
                 const sim_p2p_client_stats gs = sim_p2p_client_get_stats(guest);
                 return gs.released == gs.held;
             });
        const owner_clock oc = owner_clock_of(s.road.air, goMac);
        const dozing_air da = count_dozing_air(s.road.air, mark, kMemberInterface.data(), goMac, oc,
                                               ULONG(power.ctwindow_tu) * 1024);
        ok = ok && up == kDozingFrames && kept > 0 && da.sent == kDozingFrames + 1 && da.outside == 0;
        std::printf("  the client dozes (PM=1) and sends %lu frames 7 ms apart, %lu of them kept for a CTWindow, "
                    "%lu up to the OS; its %lu frames to the owner until it woke, %lu outside the CTWindow of %lu TU "
                    "after a TBTT: %s\n",
                    static_cast<unsigned long>(kDozingFrames), static_cast<unsigned long>(kept),
                    static_cast<unsigned long>(up), static_cast<unsigned long>(da.sent),
                    static_cast<unsigned long>(da.outside), static_cast<unsigned long>(power.ctwindow_tu),
                    ok ? "done" : "FAILED");
    }
    // Our group owner's beacons go out at its TBTTs, each with its P2P
    // element and its Notice of Absence: its client hears three.
    if (ok) {
        ok = wyn_job_wait([&] { return sim_sta_get_stats(st).beacons >= 3; });
        const owner_clock oc = owner_clock_of(s.road.air, goMac);
        const owner_beacons ob = count_owner_beacons(s.road.air, goMac, w.device_address.data(), power, oc.interval_us);
        ok = ok && ob.beacons >= 3 && ob.with_p2p == ob.beacons && ob.with_noa >= 3;
        std::printf("our group owner's beacons on the air: %lu, %lu with its P2P element (group owner, device ID "
                    "%s), %lu with its Notice of Absence: %s\n",
                    static_cast<unsigned long>(ob.beacons), static_cast<unsigned long>(ob.with_p2p),
                    mac_text(w.device_address.data()).c_str(), static_cast<unsigned long>(ob.with_noa),
                    ok ? "done" : "FAILED");
    }
    // The client is sent away, the group stops, its port goes.
    if (ok) {
        ok = nwifi_ap_disassociate(&ap, kMemberInterface.data()) == NDIS_STATUS_SUCCESS &&
             wyn_job_wait([&] { return sim_sta_get_stats(st).disassoc_heard > 0; });
        ok = ok && nwifi_ap_stop(&ap) == NDIS_STATUS_SUCCESS;
        std::printf("client disassociated (OID_DOT11_DISASSOCIATE_PEER_REQUEST), group stopped: %s\n",
                    ok ? "done" : "FAILED");
    }
    if (rsnOpen)
        nwifi_ap_rsn_close(&rsn);
    if (apOpen)
        nwifi_ap_close(&ap);
    if (ok) {
        ok = nwifi_wfd_delete_mac(&w, go, goMac) == NDIS_STATUS_SUCCESS;
        std::printf("group-owner port %u deleted (OID_DOT11_DELETE_MAC): %s\n", unsigned(go), ok ? "done" : "FAILED");
    }

    if (!ok && !s.os.last_error.empty())
        std::printf("Wi-Fi Direct: %s\n", s.os.last_error.c_str());

    std::vector<std::string> violations;
    if (peer)
        violations = sim_p2p_peer_violations(peer);
    if (member)
        for (const std::string &v : sim_p2p_peer_violations(member))
            violations.push_back(v);
    if (guest)
        for (const std::string &v : sim_p2p_client_violations(guest))
            violations.push_back(v);
    for (const std::string &v : sim_ap_violations(s.road.ap))
        violations.push_back(v);
    sim_ap_stop_beacons(s.road.ap);
    nwifi_session_close(&s.os);
    if (peer)
        sim_p2p_peer_destroy(peer);
    if (member)
        sim_p2p_peer_destroy(member);
    if (guest)
        sim_p2p_client_destroy(guest);
    wyn_road_down(&s.road);
    return wyn_job_end("Wi-Fi Direct", "peer", violations, capture, pcapAir, ok);
}
