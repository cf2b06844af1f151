// Fuzz target: a station the operating system connected, fed frames from
// the air, through the whole driver and the station port. After
// DriverEntry the adapter comes up on the simulated adapter, its wireless
// modes those of 2.4 GHz, and the OS's native 802.11 session connects its
// station port to the road's open HT20 access point (profile OIDs, the
// connect request, the port's own scan, join and association); the access
// point's beacons then stop, so that what the station hears is the
// input's. The input is a run of records:
//   0 [kind][length][bytes]    a frame of the access point to the station:
//        the frame control from kind (type and subtype: kind >> 2; flags:
//        bit 0 protected, bit 1 retry), addresses filled in (to the
//        station, or broadcast when the first byte of the bytes is odd),
//        the bytes as the body
//   1 [length be16][bytes]     a whole frame, header and all, as it is
//   2 [length][bytes]          a data frame from the distribution system
//        through the access point (LLC/SNAP and payload from the bytes)
//   3 [ms be16]                the clock moves (beacons missed, timers run;
//        10 s in all)
//   4                          the OS scans (once an input)
//   5                          the OS disconnects
//   6                          the OS reads the BSS list
//   7 [length][bytes]          the OS sends a data frame
//   8 [level]                  the OS sets the power-saving level
//   9 [channel][length be16][bytes]  the companion service's hotspot query:
//        an action frame (the bytes as its body) to the access point, sent
//        on a channel visit (channel: 0 the access point's, 1 another of
//        the band, 2 one of the other band, which the adapter does not
//        have, 3 a frequency be32 that follows); with no bytes the request
//        is its head alone
//  10 [length be16][bytes]     the hotspot's probe-request elements
//  11 [room be16]              the hotspot's BSS list read with that room
//  12 [type][oid][length be16][bytes]  an OID request of the OS on the
//        station port: set, query or method from type % 3 (of bits 0-5),
//        the OID from the station's table (oid % its size), length bytes:
//        an object header of that size unless type bit 7, then the bytes,
//        zeros after; with type bit 6 the OS first disconnects and resets
//        the port to its initial state, where most settings are taken
// The access point's GAS answers to a query come as records 0 of kind
// 0xD0 (action frames) with a body of category 4, action 11 or 13.
// Before each input's end every frame has been handled and what the OS
// was given taken; a station no longer connected (or one whose settings
// the OS's requests may have changed) is set up and connected again: the
// network's profile and BSSID lists, the miniport restarted when a reset
// request stopped the port's scan-and-roam check, a scan when the BSS list
// lost the access point, and, when that connection fails, the port reset
// to its defaults first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_Status.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/hs/hs_oids.h"
#include "platform/control.h"
#include "platform/control_config.h"
#include "support/fuzz_air.h"
#include "support/fuzz_os.h"
#include "support/fuzz_input.h"
#include "tools/wyn-sim/sta_os_session.h"

namespace {

// The hotspot's BSS list, read through the extension.
constexpr NDIS_OID kHsBssList = 0xFFB50002;

// The connect request that brings the station back: a scan of every
// channel, the join and the association take under two seconds.
constexpr ULONG kReconnectGuardMs = 20000;

// Data frames the OS was given, and the hotspot's answers it was
// indicated, over every run.
ULONG g_received;
ULONG g_hs_answers;

// What the OS asks of a station port: the operation, scan and connection
// settings, keys and algorithms, power, offloads and wake-up.
const NDIS_OID kStaOids[] = {
    0x0D010300, 0x0D010301, 0x0D010307, 0x0D010308, 0x0D01030B, 0x0D01030C, 0x0D010310, 0x0D010311,
    0x0D01031B, 0x0D01031C, 0x0D01032C, 0x0D01032D, 0x0D010335, 0x0E010178, 0x0E010179, 0x0E01017A,
    0x0E01017B, 0x0E01017C, 0x0E01017D, 0x0E01017E, 0x0E010182, 0x0E010183, 0x0E010184, 0x0E010185,
    0x0E010187, 0x0E010189, 0x0E01018B, 0x0E01018C, 0x0E010191, 0x0E010192, 0x0E01019E, 0x0E01019F,
    0x0E010280, 0x0E01029A, 0x0E01029C, 0x0E070101, 0x0E070102, 0x0E070103, 0xFD010100, 0xFD010102,
    0xFD010103, 0xFD010104, 0xFD010106, 0xFD010108, 0xFD010109, 0xFD01010A, 0xFD01010B, 0xFD01010C,
    0xFD01010D, 0xFD01010E, 0xFD01010F, 0x00020106,
};
constexpr size_t kStaOidCount = sizeof kStaOids / sizeof kStaOids[0];

bool is_hs_answer(const nwifi_indication &i)
{
    ULONG code = 0;
    if (i.status != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION || i.buffer.size() < 12)
        return false;
    std::memcpy(&code, i.buffer.data() + 8, 4);
    return code == HS_CODE_ACTION_FRAME;
}

struct sta_os_air_env : fuzz_sta_os_env {
    // The OS's requests of this input may have changed the port's settings.
    bool reconfigured = false;

    bool open()
    {
        // The station misses the silent access point's beacons as the
        // clock moves, and looks for another with scans of every channel:
        // each 5 GHz one was two full chip resets, more than half of the
        // target's time. The adapter's wireless modes are the band's where
        // the access point is.
        plat_config_set_hex("wModeSelect", kFuzzModes24);
        const bool ok = open_connected();
        take();
        return ok;
    }

    // What the OS was given taken and given back.
    void take()
    {
        g_received += take_given([](const nwifi_indication &i) { g_hs_answers += is_hs_answer(i); });
    }

    bool reconnect()
    {
        const bool ok = connect_again(kReconnectGuardMs);
        take();
        return ok;
    }

    // The settings the OS's requests may have changed put back as the
    // network's profile wants them: a station, its radio on, every BSSID
    // wanted and none excluded, the port's scan-and-roam check running.
    void restore()
    {
        restore_station();
        std::vector<UCHAR> any = {0x80, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        any[2] = UCHAR(any.size());
        nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_DESIRED_BSSID_LIST, &any);
        std::vector<UCHAR> none = {0x80, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        nwifi_oid(&s.os, NdisRequestSetInformation, OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, &none);
        restart_stopped_check();
        take();
    }

    void end_input()
    {
        quiet();
        plat_workitems_drain();
        take();
        if (connected() && !reconfigured)
            return;
        nwifi_disconnect(&s.os);
        quiet();
        take();
        if (reconfigured)
            restore();
        reconfigured = false;
        if (reconnect())
            return;
        // What the input left refuses the network: the port reset to its
        // defaults (the MIB too), then the profile and the connection again.
        std::vector<UCHAR> r(12, 0);
        r[0] = 3;
        std::memcpy(&r[4], s.os.own_mac, 6);
        r[10] = 1;
        nwifi_oid(&s.os, NdisRequestMethod, OID_DOT11_RESET_REQUEST, &r, 12);
        quiet();
        restore();
        reconnect();
    }

    void close()
    {
        if (s.os.open) {
            quiet();
            take();
        }
        tear_down();
        plat_config_remove("wModeSelect");
    }
};

} // namespace

ULONG wyn_fuzz_sta_os_air_received() { return g_received; }
ULONG wyn_fuzz_sta_os_air_hs_answers() { return g_hs_answers; }

int wyn_fuzz_sta_os_air(const uint8_t *data, size_t size)
{
    sta_os_air_env local;
    sta_os_air_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const UCHAR kFar[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    const UCHAR *ap = env->s.road.apcfg.bssid;
    const UCHAR *me = env->s.os.own_mac;
    USHORT seq = 0;
    fuzz_input in(data, size);
    // Every move of the clock runs the driver's timers: ten seconds of it
    // an input at most.
    fuzz_clock_budget clock{10000};
    bool scanned = false;
    for (int records = 0; !in.empty() && records < 48; ++records) {
        fuzz_settle();
        std::vector<UCHAR> f;
        switch (in.u8() % 13) {
        case 0: {
            const UCHAR kind = in.u8();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            const UCHAR fc0 = static_cast<UCHAR>((kind >> 2) << 2);
            UCHAR fc1 = static_cast<UCHAR>((kind & 1 ? 0x40 : 0) | (kind & 2 ? 0x08 : 0));
            if ((fc0 & 0x0C) == 0x08)
                fc1 |= 0x02; // from the distribution system
            f = fuzz_air_header(fc0, fc1, n && (p[0] & 1) ? kBroadcast : me, ap, (fc0 & 0x0C) == 0x08 ? kFar : ap,
                                seq++);
            if ((fc0 & 0x8C) == 0x88) { // QoS data: its control field
                f.push_back(n > 1 ? p[1] & 0x0F : 0);
                f.push_back(0);
            }
            f.insert(f.end(), p, p + n);
            env->send(std::move(f), 0x0B, 40);
            break;
        }
        case 1: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2400, &p);
            env->send(std::vector<UCHAR>(p, p + n), 0x0B, 40);
            break;
        }
        case 2: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            static const UCHAR kLlcIp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
            std::vector<UCHAR> body(kLlcIp, kLlcIp + sizeof kLlcIp);
            body.insert(body.end(), p, p + n);
            sim_air_send_data_from(env->s.road.air, ap, me, kFar, false, false, seq++, body);
            break;
        }
        case 3:
            clock.advance(in.be16() % 4000);
            break;
        case 4: {
            // A scan of every channel is long: one an input.
            env->quiet();
            ULONG confirm = 0;
            if (!scanned)
                nwifi_scan(&env->s.os, nullptr, 0, &confirm);
            scanned = true;
            break;
        }
        case 5:
            env->quiet();
            nwifi_disconnect(&env->s.os);
            break;
        case 6: {
            env->quiet();
            std::vector<nwifi_bss_entry> list;
            nwifi_enum_bss(&env->s.os, &list);
            break;
        }
        case 7: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            nwifi_send_data(&env->s.os, kFar, 0x0800, p, n);
            nwifi_reap_sends(&env->s.os);
            break;
        }
        case 8: {
            env->quiet();
            std::vector<UCHAR> b(4, 0);
            b[0] = in.u8();
            nwifi_oid(&env->s.os, NdisRequestSetInformation, OID_DOT11_POWER_MGMT_REQUEST, &b);
            break;
        }
        case 9: {
            static const ULONG kFreq[3] = {2412, 2437, 5180};
            const UCHAR which = in.u8() % 4;
            const ULONG freq = which < 3 ? kFreq[which] : in.be32();
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2100, &p);
            std::vector<UCHAR> r(4);
            std::memcpy(r.data(), &freq, 4);
            r.insert(r.end(), ap, ap + 6);
            r.insert(r.end(), me, me + 6);
            r.insert(r.end(), ap, ap + 6);
            r.insert(r.end(), 2, 0);
            r.insert(r.end(), p, p + n);
            env->extension(1, OID_WYN_HS_SEND_ACTION, r.data(), r.size(), 0);
            break;
        }
        case 10: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 600, &p);
            env->extension(1, OID_WYN_HS_SET_PROBE_REQ_IE, p, n, 0);
            break;
        }
        case 11:
            env->extension(0, kHsBssList, nullptr, 0, in.be16() % 4096);
            break;
        default: {
            const UCHAR type = in.u8();
            const NDIS_OID oid = kStaOids[in.u8() % kStaOidCount];
            std::vector<UCHAR> b = fuzz_os_oid_buffer(in, type & 0x80);
            const NDIS_REQUEST_TYPE t = fuzz_os_request_type(type & 0x3F);
            env->quiet();
            env->reconfigured = true;
            if (type & 0x40) {
                nwifi_disconnect(&env->s.os);
                // DOT11_RESET_REQUEST: MAC and PHY, our address, the MIB kept.
                std::vector<UCHAR> r(12, 0);
                r[0] = 3;
                std::memcpy(&r[4], env->s.os.own_mac, 6);
                nwifi_oid(&env->s.os, NdisRequestMethod, OID_DOT11_RESET_REQUEST, &r, 12);
                env->quiet();
            }
            nwifi_oid(&env->s.os, t, oid, &b, t == NdisRequestSetInformation ? 0 : ULONG(b.size()));
            break;
        }
        }
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_sta_os_air(d, n); }
#endif
