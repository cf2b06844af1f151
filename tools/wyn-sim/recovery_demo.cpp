// wyn-sim's recovery section: the station joined and passing traffic on the
// whole data road, the adapter's firmware crashes with frames still on the
// road, the HeartBeat thread downloads it again and restarts the device,
// the station joins again and traffic resumes. The counts show every frame
// given to the send path completed exactly once.
#include <cstdio>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "sim/sim_htc_target.h"
#include "tools/wyn-sim/air_demo.h"
#include "tools/wyn-sim/road_session.h"

namespace {

constexpr ULONG kRoundTrips = 200; // frames and echoes before and after the crash
constexpr ULONG kInFlight = 64;    // sent just before the crash, not waited for
constexpr ULONG kWindow = 32;

void recovery_nothing(PNET_BUFFER_LIST) {}

// Sends n frames, at most kWindow unanswered, and waits for every
// completion and echo.
bool recovery_traffic(wyn_road_session *s, ULONG n, ULONG *sent)
{
    const ULONG echoedBefore = s->indicated, completedBefore = s->completed;
    for (ULONG i = 0; i < n; ++i) {
        if (!wyn_road_wait(s, [&] { return i - (s->indicated - echoedBefore) < kWindow; }, recovery_nothing))
            return false;
        PNET_BUFFER_LIST nbl = wyn_road_frame(s, 64, static_cast<USHORT>(i));
        if (!nbl)
            return false;
        MPSendNetBufferLists(s->adapter, nbl, s->port->PortNumber, 0);
        ++*sent;
    }
    return wyn_road_wait(
        s, [&] { return s->completed - completedBefore >= n && s->indicated - echoedBefore >= n; },
        recovery_nothing);
}

} // namespace

bool wyn_sim_recovery_demo()
{
    static char handleTag;
    wyn_road_session s;
    bool ok = wyn_road_up(&s, &handleTag, wyn_sim_air_capture());
    std::printf("recovery: station joined to the open access point \"%s\": %s\n", s.apcfg.ssid.c_str(),
                ok ? "done" : "FAILED");
    ULONG sent = 0;
    if (ok) {
        s.port->PortState = MP_PORT_OP_STATE;
        reinterpret_cast<MP_STA_PORT *>(s.port)->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
        ok = recovery_traffic(&s, kRoundTrips, &sent);
        std::printf("recovery: before the crash %lu frames sent, %lu completed, %lu echoes indicated\n",
                    static_cast<unsigned long>(sent), static_cast<unsigned long>(s.completed),
                    static_cast<unsigned long>(s.indicated));
    }
    int bootsBefore = 0;
    if (ok) {
        // Frames still on the road when the firmware goes silent.
        for (ULONG i = 0; i < kInFlight; ++i, ++sent) {
            PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, static_cast<USHORT>(sent));
            if (!nbl)
                break;
            MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
        }
        bootsBefore = sim_htc_get_state(s.a.target).boots;
        sim_htc_crash(s.a.target);
        std::printf("recovery: the firmware crashes with %lu frames given to the send path\n",
                    static_cast<unsigned long>(kInFlight));
        ok = wyn_road_wait(&s,
                           [&] {
                               return InterlockedOr(&s.adapter->FwRecoveriesDone, 0) == 1 &&
                                      InterlockedOr(&s.adapter->FwRecoveryCount, 0) == 0 && s.completed == sent;
                           },
                           recovery_nothing);
        auto *sta = reinterpret_cast<MP_STA_PORT *>(s.port);
        std::printf("recovery: firmware downloaded again and started (%d boot%s), HTC %s, station %s; "
                    "%lu of %lu sends completed (%lu failed)\n",
                    sim_htc_get_state(s.a.target).boots - bootsBefore,
                    sim_htc_get_state(s.a.target).boots - bootsBefore == 1 ? "" : "s",
                    MpUsbHtcRunning(s.adapter) ? "running" : "STOPPED",
                    sta->associationState == STA_CONNECTION_STATE_CONNECTED ? "still connected"
                                                                                       : "disconnected",
                    static_cast<unsigned long>(s.completed), static_cast<unsigned long>(sent),
                    static_cast<unsigned long>(s.completed_failed));
    }
    if (ok) {
        // The station port's own reconnect comes with its issue: the join
        // is made as the data road makes it.
        ok = wyn_road_join(&s);
        const ULONG failedBefore = s.completed_failed;
        ok = ok && recovery_traffic(&s, kRoundTrips, &sent);
        std::printf("recovery: station joined again; after the recovery %lu frames sent, all completed: %s "
                    "(%lu failed)\n",
                    static_cast<unsigned long>(kRoundTrips), ok ? "yes" : "NO",
                    static_cast<unsigned long>(s.completed_failed - failedBefore));
        ok = ok && s.completed_failed == failedBefore;
    }
    wyn_road_collect(&s);
    const bool once = s.completed == sent && s.duplicate_completions == 0 && s.live.empty();
    std::printf("recovery: %lu frames given to the send path, %lu completed, %lu completed twice, %lu never: %s\n",
                static_cast<unsigned long>(sent), static_cast<unsigned long>(s.completed),
                static_cast<unsigned long>(s.duplicate_completions), static_cast<unsigned long>(s.live.size()),
                once ? "every frame completed once" : "FAILED");
    std::printf("recovery: %lu lists indicated, %lu returned\n", static_cast<unsigned long>(s.indicated),
                static_cast<unsigned long>(s.returned));
    ok = ok && once && s.returned == s.indicated;
    ok = wyn_sim_air_capture_section("recovery", s.air) && ok;
    wyn_road_down(&s);
    const ULONG left = qfw_os_mem_tracked_count();
    std::printf("recovery: Halt done, tracked blocks left %lu\n", static_cast<unsigned long>(left));
    return ok && left == 0;
}
