// Fuzz target: a station the operating system connected, fed frames from
// the air, through the whole driver and the station port. After
// DriverEntry the adapter comes up on the simulated adapter and the OS's
// native 802.11 session connects its station port to the road's open
// access point (profile OIDs, the connect request, the port's own scan,
// join and association); the access point's beacons then stop, so that
// what the station hears is the input's. The input is a run of records:
//   0 [kind][length][bytes]    a frame of the access point to the station:
//        the frame control from kind (type and subtype: kind >> 2; flags:
//        bit 0 protected, bit 1 retry), addresses filled in (to the
//        station, or broadcast when the first byte of the bytes is odd),
//        the bytes as the body
//   1 [length be16][bytes]     a whole frame, header and all, as it is
//   2 [length][bytes]          a data frame from the distribution system
//        through the access point (LLC/SNAP and payload from the bytes)
//   3 [ms be16]                the clock moves (beacons missed, timers run)
//   4                          the OS scans
//   5                          the OS disconnects
//   6                          the OS reads the BSS list
//   7 [length][bytes]          the OS sends a data frame
//   8 [level]                  the OS sets the power-saving level
// Before each input's end every frame has been handled and what the OS
// was given taken; a station no longer connected is connected again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "os/win_nwf/Mp_OidIds.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "platform/control.h"
#include "support/fuzz_air.h"
#include "support/fuzz_os.h"
#include "support/fuzz_input.h"
#include "tools/wyn-sim/sta_os_session.h"

namespace {

// Data frames the OS was given, over every run.
ULONG g_received;

struct sta_os_air_env : fuzz_os_env {
    bool connected()
    {
        const auto *sta = reinterpret_cast<MP_STA_PORT *>(s.road.port);
        return sta && sta->associationState == STA_CONNECTION_STATE_CONNECTED;
    }

    // The connect request with the access point beaconing, then silence.
    bool connect()
    {
        wyn_road_beacons(&s.road, true);
        nwifi_assoc_completion a;
        ULONG connection = ~0u;
        const bool ok = nwifi_connect(&s.os, &a, &connection) == NDIS_STATUS_SUCCESS && connection == 0;
        quiet();
        return ok && connected();
    }

    bool open()
    {
        if (!bring_up() || wyn_sta_os_profile(&s) != NDIS_STATUS_SUCCESS || !connect())
            return false;
        const bool ok = add_sender();
        take();
        return ok;
    }

    // What the OS was given taken and given back.
    void take()
    {
        if (!s.os.open)
            return;
        nwifi_reap_sends(&s.os);
        nwifi_poll_indications(&s.os);
        s.os.pending.clear();
        std::vector<NET_BUFFER_LIST *> lists;
        {
            std::lock_guard<std::mutex> g(s.os.lock);
            g_received += static_cast<ULONG>(s.os.received.size());
            s.os.received.clear();
            lists.swap(s.os.to_return);
        }
        for (NET_BUFFER_LIST *l : lists) {
            l->Next = nullptr;
            s.os.give_back(s.os.adapter, l, 0);
        }
    }

    void end_input()
    {
        quiet();
        plat_workitems_drain();
        take();
        if (!connected()) {
            nwifi_disconnect(&s.os);
            quiet();
            take();
            connect();
            take();
        }
    }

    void close()
    {
        if (s.os.open) {
            quiet();
            take();
        }
        tear_down();
    }

    void send(std::vector<UCHAR> bytes, UCHAR rate, CHAR rssi)
    {
        if (bytes.size() < 10)
            return;
        sim_air_frame f;
        f.bytes = std::move(bytes);
        f.sender = sender;
        f.ratecode = rate;
        f.rssi = rssi;
        sim_air_transmit(s.road.air, f);
    }
};

} // namespace

ULONG wyn_fuzz_sta_os_air_received() { return g_received; }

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
    for (int records = 0; !in.empty() && records < 48; ++records) {
        std::vector<UCHAR> f;
        switch (in.u8() % 9) {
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
            plat_clock_advance_ms(in.be16() % 4000);
            break;
        case 4: {
            env->quiet();
            ULONG confirm = 0;
            nwifi_scan(&env->s.os, nullptr, 0, &confirm);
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
        default: {
            env->quiet();
            std::vector<UCHAR> b(4, 0);
            b[0] = in.u8();
            nwifi_oid(&env->s.os, NdisRequestSetInformation, OID_DOT11_POWER_MGMT_REQUEST, &b);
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
