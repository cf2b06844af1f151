// The device pulled out, or its firmware crashing, while frames flow both
// ways through the whole road on the simulated adapter: every send still
// completes exactly once and every indicated list comes back. These run
// under ThreadSanitizer as well (scripts/test --tsan-traffic): removal
// meets the receive thread here, which the quiet removal tests never do.
#include <atomic>
#include <thread>
#include "../road_fixture.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/port_main.h"
#include "platform/ndis_power.h"
#include "platform/control_usb.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_usb_device.h"
#include "tools/wyn-sim/road_session.h"

namespace removal_traffic {

constexpr ULONG kRoundTrips = 60; // whole round trips before the event
constexpr ULONG kInFlight = 120;  // sent without waiting, just before it
// Echoes parked for the receive thread when the event comes.
constexpr int kBacklog = WYN_RX_ENTRIES;

enum class Event { Removal, RemovalWithoutPnp, FirmwareCrash };

struct Case {
    const char *name;
    Event event;
    NDIS_HALT_ACTION halt;
};

const Case kCases[] = {
    {"SurpriseRemoval", Event::Removal, NdisHaltDeviceSurpriseRemoved},
    {"RemovalWithoutThePnpEvent", Event::RemovalWithoutPnp, NdisHaltDeviceSurpriseRemoved},
    {"FirmwareCrash", Event::FirmwareCrash, NdisHaltDeviceDisabled},
};

class RoadRemovalTest : public RoadSessionTest, public ::testing::WithParamInterface<Case> {
protected:
    // Runs the event on this thread (NDIS's) while the operating system
    // goes on taking completions and returning lists on another, as it
    // would: removal may wait for either.
    template <typename Fn> void while_the_os_collects(Fn &&fn)
    {
        std::atomic<bool> done{false};
        std::thread os([this, &done] {
            plat_wait_until(
                [this, &done] {
                    wyn_road_collect(&s);
                    return done.load();
                },
                0, "the event to end");
        });
        fn();
        done.store(true);
        plat_wait_kick();
        plat_thread_join(os);
        wyn_road_collect(&s);
    }

    // The gate the receive thread passes for each run (the step a pause
    // takes): closed, its runs are skipped and echoes pile up in the list.
    void close_rx_gate() { InterlockedDecrement(&s.adapter->WorkerActivityCount); }
    void open_rx_gate()
    {
        InterlockedIncrement(&s.adapter->WorkerActivityCount);
        MpRxGateReopened(s.adapter);
    }
};

TEST_P(RoadRemovalTest, InTheMiddleOfTrafficEverySendCompletesOnceAndEveryListReturns)
{
    const Case &c = GetParam();
    ASSERT_TRUE(round_trips(kRoundTrips))
        << "hang guard: " << s.completed << " completed, " << s.indicated << " indicated";
    // The receive thread is held off while a burst goes out, until echoes
    // fill its list, and let go as the event comes: it is then delivering
    // them while the event is handled, with the rest of the burst still on
    // the road.
    wyn_softc *sc = s.adapter->HwDevice->sc_dev;
    auto parked = [sc] {
        KIRQL old;
        KeAcquireSpinLock(&sc->sc_rx_lock, &old);
        const int n = sc->sc_rx_count;
        KeReleaseSpinLock(&sc->sc_rx_lock, old);
        return n;
    };
    close_rx_gate();
    ULONG sent = kRoundTrips;
    for (ULONG i = 0; i < kInFlight; ++i, ++sent) {
        PNET_BUFFER_LIST nbl = wyn_road_frame(&s, 64, static_cast<USHORT>(sent));
        ASSERT_NE(nbl, nullptr);
        MPSendNetBufferLists(s.adapter, nbl, s.port->PortNumber, 0);
    }
    if (!wyn_road_wait(&s, [&] { return parked() >= kBacklog; }, [](PNET_BUFFER_LIST) {})) {
        open_rx_gate();
        FAIL() << "hang guard: " << parked() << " echoes parked";
    }
    while_the_os_collects([&] {
        switch (c.event) {
        case Event::Removal: {
            // The event meets what the device is still delivering; the
            // device is gone behind it.
            open_rx_gate();
            NET_DEVICE_PNP_EVENT removed{0, NdisDevicePnPEventSurpriseRemoved, nullptr, 0};
            MPDevicePnPEvent(s.adapter, &removed);
            sim_usb_remove(s.a.dev);
            break;
        }
        case Event::RemovalWithoutPnp:
            sim_usb_remove(s.a.dev);
            open_rx_gate();
            break;
        case Event::FirmwareCrash:
            sim_htc_crash(s.a.target);
            open_rx_gate();
            break;
        }
    });
    // NDIS pauses (waiting for every indicated list) and halts.
    wyn_road_pause(&s);
    if (c.event == Event::Removal) {
        EXPECT_NE(s.adapter->Flags & MP_ADAPTER_SURPRISE_REMOVED, 0u);
    }
    if (c.event == Event::FirmwareCrash) {
        // The HeartBeat thread may already have recovered it.
        EXPECT_TRUE(InterlockedOr(&s.adapter->FwRecoveryCount, 0) != 0 ||
                    InterlockedOr(&s.adapter->FwRecoveriesDone, 0) != 0)
            << "the crash was not seen";
    }
    MPHalt(s.adapter, c.halt);
    s.halted = true;
    plat_workitems_drain();
    plat_usb_drain();
    wyn_road_collect(&s);
    EXPECT_EQ(s.completed, sent) << "every send completed";
    EXPECT_TRUE(s.live.empty());
    EXPECT_EQ(s.duplicate_completions, 0u) << "a send completed twice";
    EXPECT_EQ(s.returned, s.indicated) << "an indicated list did not come back";
}

INSTANTIATE_TEST_SUITE_P(Events, RoadRemovalTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace removal_traffic
