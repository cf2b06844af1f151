// Fuzz target: an ad hoc network the operating system joined, fed by its
// peers, through the whole driver, the station port's ad hoc part and the
// upper MAC's ad hoc machine. After DriverEntry the adapter comes up on the
// simulated adapter, its ad hoc wireless modes those of 2.4 GHz (its
// channels that band's); the OS's native 802.11 session makes the station
// port independent, and connects it to the HT20 network of a scripted peer
// (A) that beacons on channel 6. The input is a run of records:
//   0 [kind][length][bytes]    a management frame of a peer: subtype from
//        kind >> 4, sender from kind bits 0-1 (peer A, peer B, a stranger),
//        to us or broadcast (kind bit 2), in our network or another one
//        (kind bit 3); the bytes as the body
//   1 [length be16][bytes]     a whole frame, header and all, as it is
//   2 [peer][ms be16]          a scripted peer beacons that long while the
//        clock moves: A or B of our network, or C, whose older network
//        (a later TSF) invites a merge
//   3 [ms be16]                the clock moves with every peer silent (the
//        same few seconds in all as the beacons of 2)
//   4 [from][length][bytes]    a data frame of a peer to us (LLC/SNAP and
//        IP from the bytes); from bit 0: peer B, else A; bit 1: QoS
//   5 [to][length][bytes]      the OS sends a data frame to a peer (to
//        bit 0: B, bit 1: broadcast)
//   6                          the OS disconnects
//   7                          the OS reads the BSS list
//   8 [peer][what][reason be16] a peer authenticates, deauthenticates or
//        disassociates (what % 3)
//   9                          the OS scans (once an input)
// Before each input's end every frame has been handled and what the OS was
// given taken; a port no longer in peer A's network joins it again (from
// the port's table, scanning only when it is not there).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "os/win_nwf/extsta/Sta_AdHoc.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "sim/sim_ibss.h"
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"
#include "support/fuzz_os.h"
#include "umac/ieee80211_vap_sm.h"

namespace {

const char *const kSsid = "wyn-fuzz-adhoc";
constexpr UCHAR kPeerA[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x01};
constexpr UCHAR kPeerB[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x02};
constexpr UCHAR kPeerC[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x03};
constexpr UCHAR kStranger[6] = {0x02, 0x00, 0x00, 0xBB, 0x00, 0x7F};
constexpr UCHAR kNet[6] = {0x02, 0x00, 0x00, 0xBB, 0x0E, 0x01};
constexpr UCHAR kOlderNet[6] = {0x02, 0x00, 0x00, 0xBB, 0x0E, 0x02};
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Running ad hoc networks the inputs ended in, over every run.
ULONG g_running;

struct adhoc_os_env : fuzz_os_env {
    sim_ibss *peers[3] = {};

    Sta11Port *sta() { return reinterpret_cast<Sta11Port *>(s.road.port); }

    bool running()
    {
        Sta11Port *p = sta();
        if (!p || !s.road.port->Vap)
            return false;
        UCHAR bssid[6] = {};
        wlan_vap_get_bssid(s.road.port->Vap, bssid);
        return __atomic_load_n(&p->AdHoc.adhocState, __ATOMIC_ACQUIRE) == STA_ADHOC_RUNNING &&
               std::memcmp(bssid, kNet, 6) == 0;
    }

    sim_ibss *add_peer(const UCHAR mac[6], const UCHAR bssid[6], ULONGLONG ahead)
    {
        sim_ibss_config c;
        std::memcpy(c.mac, mac, 6);
        std::memcpy(c.bssid, bssid, 6);
        c.ssid = kSsid;
        c.channel = 6;
        c.tsf_ahead_us = ahead;
        // The port's scans visit every channel as HT20, and from a network
        // of another mode each visit is two full chip resets: an HT20
        // network makes those of its band fast channel changes.
        c.ht20 = true;
        return sim_ibss_create(s.road.air, c);
    }

    // The port's own scans over.
    bool scans_idle()
    {
        return plat_wait_until(
            [&] {
                return !(sta()->Scan.ScanFlags.load() &
                         (STA_SCAN_CHECK_WANTED | STA_SCAN_OS_SERVED | STA_SCAN_STARTED));
            },
            60000, "the port's scans to end");
    }

    // Independent, the network's name, the port's scan-and-roam check
    // stopped (its long ad hoc scans would hold the radio).
    bool become_adhoc()
    {
        if (!scans_idle() || nwifi_set_bss_type(&s.os, nwifi::dot11_BSS_type_independent) != NDIS_STATUS_SUCCESS ||
            nwifi_set_desired_ssid(&s.os, reinterpret_cast<const UCHAR *>(kSsid),
                                   static_cast<ULONG>(std::strlen(kSsid))) != NDIS_STATUS_SUCCESS)
            return false;
        Sta11StopScanning(s.road.port, 0, TRUE);
        return scans_idle();
    }

    // Peer A's network joined while A beacons, after a scan of every
    // channel unless the port's table may still hold it; then every peer
    // silent.
    bool connect(bool scan = true)
    {
        sim_ibss_set_bssid(peers[0], kNet);
        sim_ibss_start_beacons(peers[0]);
        ULONG confirm = 0;
        if (scan)
            nwifi_scan(&s.os, nullptr, 0, &confirm);
        UCHAR bssid[6] = {};
        ULONG connection = ~0u;
        nwifi_adhoc_connect(&s.os, reinterpret_cast<const UCHAR *>(kSsid), static_cast<ULONG>(std::strlen(kSsid)),
                            bssid, &connection);
        plat_wait_until([&] { return running(); }, 10000, "the ad hoc network to run");
        sim_ibss_stop_beacons(peers[0]);
        quiet();
        return running();
    }

    bool open()
    {
        // The ad hoc wireless modes those of 2.4 GHz (11b, 11g, 11n there),
        // where the peers' network is: the adapter's channels are then that
        // band's alone. A scan's visits of the other band from an ad hoc
        // network at home were two full chip resets each, nearly all of an
        // input's time.
        plat_config_set_hex("AdhocModeSelect", kFuzzModes24);
        if (!bring_up())
            return false;
        peers[0] = add_peer(kPeerA, kNet, 0);
        peers[1] = add_peer(kPeerB, kNet, 0);
        // Its network began long before ours: a merge into it.
        peers[2] = add_peer(kPeerC, kOlderNet, 3600ull * 1000 * 1000);
        if (!peers[0] || !peers[1] || !peers[2] || !become_adhoc() || !connect())
            return false;
        const bool ok = add_sender();
        take_given();
        return ok;
    }

    void silence()
    {
        for (sim_ibss *p : peers)
            if (p)
                sim_ibss_stop_beacons(p);
    }

    void end_input()
    {
        silence();
        quiet();
        plat_workitems_drain();
        take_given();
        if (running())
            return;
        nwifi_disconnect(&s.os);
        quiet();
        take_given();
        // The network is in the port's table from the scans before: it is
        // joined again without one (a scan of every channel was nearly all
        // of such an input's time), and with one only if that fails.
        if (!become_adhoc())
            ++fuzz_setup_failures();
        else if (!connect(false)) {
            nwifi_disconnect(&s.os);
            quiet();
            take_given();
            if (!become_adhoc() || !connect())
                ++fuzz_setup_failures();
        }
        take_given();
    }

    void close()
    {
        silence();
        if (s.os.open) {
            quiet();
            take_given();
        }
        nwifi_session_close(&s.os);
        plat_config_remove("RefreshScan");
        plat_config_remove("AdhocModeSelect");
        for (sim_ibss *&p : peers) {
            if (p)
                sim_ibss_destroy(p);
            p = nullptr;
        }
        wyn_road_down(&s.road);
        drv.unload();
    }
};

} // namespace

ULONG wyn_fuzz_adhoc_os_running() { return g_running; }

int wyn_fuzz_adhoc_os(const uint8_t *data, size_t size)
{
    adhoc_os_env local;
    adhoc_os_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    static const UCHAR *const kSenders[4] = {kPeerA, kPeerB, kStranger, kPeerC};
    const UCHAR *me = env->s.os.own_mac;
    USHORT seq = 0;
    // A peer's beacons run on the clock: a few seconds of them in all.
    fuzz_clock_budget clock{8000};
    bool scanned = false;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 48; ++records) {
        fuzz_settle();
        switch (in.u8() % 10) {
        case 0: {
            const UCHAR kind = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const UCHAR fc0 = static_cast<UCHAR>((kind >> 4) << 4);
            std::vector<UCHAR> f = fuzz_air_header(fc0, 0, (kind & 4) ? kBroadcast : me, kSenders[kind & 3],
                                                   (kind & 8) ? kOlderNet : kNet, seq++);
            f.insert(f.end(), p, p + n);
            env->send(std::move(f));
            break;
        }
        case 1: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2400, &p);
            env->send(std::vector<UCHAR>(p, p + n));
            break;
        }
        case 2: {
            sim_ibss *peer = env->peers[in.u8() % 3];
            const ULONG ms = in.be16() % 2000;
            sim_ibss_start_beacons(peer);
            clock.wait(ms);
            sim_ibss_stop_beacons(peer);
            break;
        }
        case 3:
            clock.advance(in.be16() % 8000);
            break;
        case 4: {
            const UCHAR from = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const bool qos = (from & 2) != 0;
            std::vector<UCHAR> f =
                fuzz_air_header(qos ? 0x88 : 0x08, 0, me, (from & 1) ? kPeerB : kPeerA, kNet, seq++);
            if (qos) {
                f.push_back(n ? p[0] & 0x0F : 0);
                f.push_back(0);
            }
            static const UCHAR kLlcIp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
            f.insert(f.end(), kLlcIp, kLlcIp + sizeof kLlcIp);
            f.insert(f.end(), p, p + n);
            env->send(std::move(f));
            break;
        }
        case 5: {
            const UCHAR to = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            // Within the network: no distribution system, the BSSID third.
            nwifi_send_frame(&env->s.os, 0x00, (to & 2) ? kBroadcast : (to & 1) ? kPeerB : kPeerA, me, kNet, 0x0800,
                             p, n);
            nwifi_reap_sends(&env->s.os);
            break;
        }
        case 6:
            env->quiet();
            nwifi_disconnect(&env->s.os);
            break;
        case 7: {
            env->quiet();
            std::vector<nwifi_bss_entry> list;
            nwifi_enum_bss(&env->s.os, &list);
            break;
        }
        case 8: {
            sim_ibss *peer = env->peers[in.u8() % 3];
            const UCHAR what = in.u8() % 3;
            const USHORT reason = in.be16();
            if (what == 0)
                sim_ibss_send_auth(peer, me, 0, 1);
            else if (what == 1)
                sim_ibss_send_deauth(peer, me, reason);
            else
                sim_ibss_send_disassoc(peer, me, reason);
            break;
        }
        default: {
            // A scan of every channel is long: one an input.
            env->quiet();
            ULONG confirm = 0;
            if (!scanned)
                nwifi_scan(&env->s.os, nullptr, 0, &confirm);
            scanned = true;
            break;
        }
        }
        env->take_given();
    }
    env->silence();
    env->quiet();
    if (env->running())
        ++g_running;
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_adhoc_os(d, n); }
#endif
