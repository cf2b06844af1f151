// Fuzz target: frames from the air to a connected station, through the
// whole driver. The adapter is brought up on the simulated adapter through
// the miniport's entry points and its station port joined to a scripted
// open access point; each input's frames then go on the simulated medium
// from a transmitter of their own, so that they travel the target's
// receive stream, USB, HTC, the lower MAC's receive road, the glue, the
// upper MAC's input, MLME and the station port up to the receive
// indications NDIS is given. The input is a run of records:
//   0 [kind][length][bytes]    a frame of the access point to the station:
//        the frame control from kind (type and subtype: kind >> 2; flags:
//        bit 0 protected, bit 1 retry), addresses filled in (to the
//        station, or broadcast when the first byte of the bytes is odd),
//        the bytes as the body
//   1 [length be16][bytes]     a whole frame, header and all, as it is
//   2 [length][bytes]          a data frame from the distribution system
//        through the access point (LLC/SNAP and payload from the bytes)
//   3 [ms be16]                the clock moves (the station's timers run)
//   4 [rate][rssi]             the rate code and signal of what follows
// Before each input's end every frame the target handed over has been
// handled, and every indicated frame returned. A station the input
// disconnected is joined again before the next input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include "support/fuzz_air.h"
#include "support/fuzz_input.h"

namespace {

// Frames the station port indicated, over every run.
ULONG g_indicated;

struct sta_air_env {
    fuzz_air_env air;

    bool open() { return air.up(true); }

    // Every frame handled and indicated frames returned; a station the
    // input took off the access point joins it again.
    void end_input()
    {
        wyn_road_session *s = &air.s;
        wyn_road_quiet(s);
        wyn_road_collect(s);
        if (!air.joined()) {
            wyn_road_join(s);
            wyn_road_beacons(s, false);
            wyn_road_quiet(s);
        }
        wyn_road_collect(s);
    }

    void close()
    {
        wyn_road_quiet(&air.s);
        wyn_road_collect(&air.s);
        g_indicated += air.s.indicated;
        air.down();
    }
};

} // namespace

ULONG wyn_fuzz_sta_air_indicated() { return g_indicated; }

int wyn_fuzz_sta_air(const uint8_t *data, size_t size)
{
    sta_air_env local;
    sta_air_env *env = fuzz_env_open(&local);
    if (!env)
        return 0;
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const UCHAR kFar[6] = {0x02, 0x00, 0x00, 0x77, 0x88, 0x99};
    const UCHAR *ap = env->air.s.apcfg.bssid;
    const UCHAR *me = env->air.s.vap->vap_myaddr;
    UCHAR rate = 0x0B;
    CHAR rssi = 40;
    USHORT seq = 0;
    fuzz_input in(data, size);
    for (int records = 0; !in.empty() && records < 64; ++records) {
        std::vector<UCHAR> f;
        switch (in.u8() % 5) {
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
            break;
        }
        case 1: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.be16() % 2400, &p);
            f.assign(p, p + n);
            break;
        }
        case 2: {
            const uint8_t *p = nullptr;
            const size_t n = in.take(in.u8(), &p);
            static const UCHAR kLlcIp[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
            std::vector<UCHAR> body(sizeof kLlcIp + n);
            std::copy(kLlcIp, kLlcIp + sizeof kLlcIp, body.begin());
            std::copy(p, p + n, body.begin() + sizeof kLlcIp);
            sim_air_send_data_from(env->air.s.air, ap, me, kFar, false, false, seq++, body);
            continue;
        }
        case 3:
            plat_clock_advance_ms(in.be16() % 4000);
            continue;
        default:
            rate = in.u8();
            rssi = static_cast<CHAR>(in.u8() % 100);
            continue;
        }
        env->air.send(std::move(f), rate, rssi);
    }
    fuzz_env_close(env);
    plat_dbg_clear();
    return 0;
}

#ifdef WYN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return wyn_fuzz_sta_air(d, n); }
#endif
