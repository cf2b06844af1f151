// wyn-sim's section on the whole data road: the adapter initialised and
// restarted through the miniport's entry points, its station joined to a
// scripted open access point, 1,000 data frames given to
// MPSendNetBufferLists and the access point's 1,000 echoes indicated to
// NDIS and returned; then Pause and Halt. With --pcap-air the air capture
// holds this run's frames.
#include <cstdio>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "lmac/wyn_dev.h"
#include "sim/sim_pcap_air.h"
#include "tools/wyn-sim/air_demo.h"
#include "tools/wyn-sim/road_session.h"

namespace {

constexpr int kFrames = 1000;
constexpr ULONG kWindow = 32; // frames in flight: inside the receive records
constexpr ULONG kPayload = 64;

const char *mac(const UCHAR *m)
{
    static char text[2][18];
    static int which = 0;
    which ^= 1;
    std::snprintf(text[which], sizeof text[which], "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return text[which];
}

} // namespace

bool wyn_sim_road_demo()
{
    std::FILE *capture = nullptr;
    if (const char *path = wyn_sim_air_capture_path()) {
        capture = std::fopen(path, "wb");
        if (!capture || !sim_pcap_air_begin(capture)) {
            std::fprintf(stderr, "wyn-sim: cannot write %s\n", path);
            if (capture)
                std::fclose(capture);
            return false;
        }
    }
    static char handleTag;
    wyn_road_session s;
    bool ok = wyn_road_up(&s, &handleTag, capture);
    std::printf("road: Initialize and Restart through the miniport entry points; station %s joined to the open "
                "access point %s \"%s\" on channel %u: %s\n",
                s.vap ? mac(s.vap->vap_myaddr) : "-", mac(s.apcfg.bssid), s.apcfg.ssid.c_str(), s.apcfg.channel,
                ok ? "done" : "FAILED");
    ULONG sent = 0, echoes = 0, wrong = 0;
    auto seen = [&](PNET_BUFFER_LIST nbl) {
        std::vector<UCHAR> b = wyn_road_nbl_bytes(nbl);
        const bool echo = b.size() >= WYN_ROAD_NUMBER_AT + 2 && b[0] == 0x08 && (b[1] & 0x03) == 0x02 &&
                          s.vap && std::memcmp(&b[4], s.vap->vap_myaddr, 6) == 0 &&
                          std::memcmp(&b[10], s.apcfg.bssid, 6) == 0 &&
                          ((b[WYN_ROAD_NUMBER_AT] << 8) | b[WYN_ROAD_NUMBER_AT + 1]) == static_cast<int>(echoes);
        if (echo)
            ++echoes;
        else
            ++wrong;
    };
    for (int n = 0; n < kFrames && ok; ++n) {
        if (!wyn_road_wait(&s, [&] { return sent - s.indicated < kWindow; }, seen)) {
            std::printf("road: echo %lu never indicated\n", static_cast<unsigned long>(s.indicated));
            ok = false;
            break;
        }
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, kPayload, static_cast<USHORT>(n));
        if (!nbl) {
            ok = false;
            break;
        }
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        ++sent;
    }
    if (ok && !wyn_road_wait(&s, [&] { return s.completed >= sent && s.indicated >= sent; }, seen)) {
        std::printf("road: %lu of %lu completed, %lu indicated when the hang guard expired\n",
                    static_cast<unsigned long>(s.completed), static_cast<unsigned long>(sent),
                    static_cast<unsigned long>(s.indicated));
        ok = false;
    }
    sim_target_data_stats ts{};
    sim_ap_stats as{};
    ULONG dropped = 0;
    if (s.data && s.ap) {
        ts = sim_target_data_get_stats(s.data);
        as = sim_ap_get_stats(s.ap);
    }
    if (s.adapter && s.adapter->HwDevice && s.adapter->HwDevice->sc_dev)
        dropped = s.adapter->HwDevice->sc_dev->sc_rx_dropped;
    if (s.vap)
        dropped += static_cast<ULONG>(s.vap->vap_stats.is_rx_discard);
    std::printf("road: sent %lu through MPSendNetBufferLists, completed %lu (%lu failed)\n",
                static_cast<unsigned long>(sent), static_cast<unsigned long>(s.completed),
                static_cast<unsigned long>(s.completed_failed));
    std::printf("road: on the air %lu (%lu malformed); access point heard %lu, echoed %lu; received %lu from the "
                "target\n",
                static_cast<unsigned long>(ts.to_air), static_cast<unsigned long>(ts.malformed),
                static_cast<unsigned long>(as.data_heard), static_cast<unsigned long>(as.echoed),
                static_cast<unsigned long>(ts.to_host));
    std::printf("road: indicated %lu (%lu echoes in order, %lu other), returned %lu, dropped %lu\n",
                static_cast<unsigned long>(s.indicated), static_cast<unsigned long>(echoes),
                static_cast<unsigned long>(wrong), static_cast<unsigned long>(s.returned),
                static_cast<unsigned long>(dropped));
    ok = ok && s.completed == sent && s.completed_failed == 0 && s.duplicate_completions == 0 &&
         ts.to_air == sent && ts.malformed == 0 && as.echoed == sent && echoes == sent && wrong == 0 &&
         s.returned == s.indicated && dropped == 0;
    if (s.initialized) {
        wyn_road_pause(&s);
        wyn_road_halt(&s);
        std::printf("road: Pause and Halt done\n");
    }
    ULONG onAir = s.air ? sim_air_count(s.air) : 0;
    wyn_road_down(&s);
    ULONG left = qfw_os_mem_tracked_count();
    std::printf("road: tracked blocks left after Halt: %lu\n", static_cast<unsigned long>(left));
    if (capture) {
        if (!sim_pcap_air_end(capture)) {
            std::printf("road: air capture: writing %s FAILED\n", wyn_sim_air_capture_path());
            ok = false;
        } else {
            std::printf("road: air capture: %lu frames written to %s\n", static_cast<unsigned long>(onAir),
                        wyn_sim_air_capture_path());
        }
    }
    return ok && left == 0;
}
