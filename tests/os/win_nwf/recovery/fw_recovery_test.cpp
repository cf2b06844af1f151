// The firmware recovery of the HeartBeat thread on the whole road over the
// simulated adapter: a crash in the middle of traffic is recovered and
// traffic resumes with every send completed once; a download that will not
// succeed is left to the NDIS reset; a recovery waits for a running reset;
// the stall check and the post-power-up calls on driven ticks; the thread
// ends at a stop even with a recovery pending.
#include <algorithm>
#include <chrono>
#include <future>
#include "../road_fixture.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "platform/control_power.h"
#include "platform/control_usb.h"
#include "sim/sim_htc_target.h"
#include "sim/sim_usb_device.h"
#include "tools/wyn-sim/road_session.h"

namespace fw_recovery {

class FwRecoveryTest : public RoadSessionTest {
protected:
    void SetUp() override
    {
        RoadSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        sta = reinterpret_cast<MP_STA_PORT *>(s.port);
        sta->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
        s.port->PortState = 2;
    }

    // The crash as the driver sees it: the exception message taken off the
    // message-in pipe raises the recovery count.
    void crash()
    {
        sim_htc_crash(s.a.target);
        plat_usb_drain();
    }

    // A recovery ended: one more brought the firmware back, or the reset
    // was asked for.
    bool wait_recovery_over(LONG doneBefore)
    {
        return wyn_road_wait(&s,
                             [&] {
                                 return InterlockedOr(&s.adapter->FwRecoveryCount, 0) == 0 &&
                                        (InterlockedOr(&s.adapter->FwRecoveriesDone, 0) != doneBefore ||
                                         (flags() & MP_ADAPTER_RESERVED_4));
                             },
                             [](PNET_BUFFER_LIST) {});
    }

    // With the HeartBeat thread stopped, the crash stays pending.
    bool wait_crash_seen()
    {
        return wyn_road_wait(&s, [&] { return InterlockedOr(&s.adapter->FwRecoveryCount, 0) == 1; },
                             [](PNET_BUFFER_LIST) {});
    }

    // The HeartBeat thread stopped: a test drives its ticks itself.
    void stop_heartbeat() { ASSERT_EQ(MpStopHeartBeatThread(s.adapter), STATUS_SUCCESS); }
    void restart_heartbeat() { ASSERT_EQ(MpCreateHeartBeatThread(s.adapter), STATUS_SUCCESS); }

    ULONG flags() { return static_cast<ULONG>(InterlockedOr(reinterpret_cast<volatile LONG *>(&s.adapter->Flags), 0)); }
    int boots() { return sim_htc_get_state(s.a.target).boots; }

    MP_STA_PORT *sta = nullptr;
};

TEST_F(FwRecoveryTest, ACrashInTrafficIsRecoveredAndTrafficResumes)
{
    ASSERT_TRUE(round_trips(40));
    const int bootsBefore = boots();
    crash();
    ASSERT_TRUE(wait_recovery_over(0)) << "the recovery never ended";
    EXPECT_EQ(InterlockedOr(&s.adapter->FwRecoveriesDone, 0), 1);
    EXPECT_EQ(boots(), bootsBefore + 1) << "the firmware was downloaded and started again";
    EXPECT_TRUE(MpUsbHtcRunning(s.adapter));
    EXPECT_EQ(flags() & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK | MP_ADAPTER_RESERVED_4), 0u);
    EXPECT_NE(sta->associationState, STA_CONNECTION_STATE_CONNECTED) << "the station was disconnected";
    EXPECT_EQ(s.port->PortState, 1u);
    EXPECT_EQ(s.adapter->PauseCount, 0) << "the recovery's pause was undone";

    // The station joins again and frames flow as before.
    ASSERT_TRUE(wyn_road_join(&s));
    ASSERT_TRUE(round_trips(40)) << "hang guard: " << s.completed << " completed";
    wyn_road_collect(&s);
    EXPECT_EQ(s.completed, 80u);
    EXPECT_EQ(s.completed_failed, 0u);
    EXPECT_EQ(s.duplicate_completions, 0u);
    EXPECT_TRUE(s.live.empty());
}

// The firmware stops answering WMI: the health check's reboot takes it down,
// the recovery loads it again and traffic resumes.
TEST_F(FwRecoveryTest, AFirmwareThatStopsAnsweringIsRebootedAndRecovered)
{
    sim_htc_set_reboot_restarts(s.a.target, true);
    s.adapter->DetectorSwitch = 1;
    s.adapter->FwRebootSwitch = 1;
    sim_htc_wmi_set_delay(s.a.target, SIM_HTC_NEVER);
    // What the WMI layer does after its commands time out.
    MpWmiSetStopped(s.adapter->HwDevice, 1);
    const int bootsBefore = boots();
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(MPCheckForHang(s.adapter));
    plat_usb_drain();
    EXPECT_EQ(boots(), bootsBefore);
    EXPECT_EQ(InterlockedOr(&s.adapter->FwRecoveriesDone, 0), 0);
    sim_htc_wmi_set_delay(s.a.target, 0); // the firmware loaded again answers
    EXPECT_FALSE(MPCheckForHang(s.adapter)); // the fifth in a row reboots
    ASSERT_TRUE(wait_recovery_over(0)) << "the recovery never ended";
    EXPECT_EQ(InterlockedOr(&s.adapter->FwRecoveriesDone, 0), 1);
    EXPECT_EQ(boots(), bootsBefore + 1);
    EXPECT_EQ(MpWmiIsStopped(s.adapter->HwDevice), 0);
    auto raw = sim_htc_get_state(s.a.target).raw_commands;
    EXPECT_EQ(std::count(raw.begin(), raw.end(), 0xDDDDDDDDu), 1);
    ASSERT_TRUE(wyn_road_join(&s));
    ASSERT_TRUE(round_trips(20)) << "hang guard: " << s.completed << " completed";
    EXPECT_EQ(s.duplicate_completions, 0u);
}

// The download tries the image twice; when both fail the firmware is left
// to the NDIS reset, which loads it.
TEST_F(FwRecoveryTest, AFailedDownloadIsRetriedThenLeftToTheNdisReset)
{
    struct {
        const char *name;
        int refused;
        bool recovered;
    } rows[] = {
        {"the second attempt loads it", 1, true},
        {"both attempts fail", 2, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        const LONG done = InterlockedOr(&s.adapter->FwRecoveriesDone, 0);
        const int bootsBefore = boots();
        sim_usb_refuse_start(s.a.dev, r.refused);
        crash();
        ASSERT_TRUE(wait_recovery_over(done)) << "the recovery never ended";
        EXPECT_EQ(InterlockedOr(&s.adapter->FwRecoveriesDone, 0) - done, r.recovered ? 1 : 0);
        EXPECT_EQ(MpUsbHtcRunning(s.adapter) != 0, r.recovered);
        EXPECT_EQ((flags() & MP_ADAPTER_RESERVED_4) != 0, !r.recovered);
        EXPECT_EQ(flags() & MP_ADAPTER_RESET_IN_PROGRESS, 0u);
        if (r.recovered) {
            EXPECT_EQ(boots(), bootsBefore + 1);
            continue;
        }
        // NDIS hears of it at the next check and resets the miniport.
        EXPECT_TRUE(MPCheckForHang(s.adapter));
        plat_power_clear();
        BOOLEAN addressing;
        ASSERT_EQ(MPReset(s.adapter, &addressing), NDIS_STATUS_PENDING);
        plat_workitems_drain();
        EXPECT_EQ(plat_power_calls(), std::vector<std::string>{"reset-complete 0x00000000"});
        EXPECT_TRUE(MpUsbHtcRunning(s.adapter)) << "the reset loaded the firmware";
        EXPECT_EQ(boots(), bootsBefore + 1);
        EXPECT_EQ(flags() & MP_ADAPTER_RESERVED_4, 0u);
    }
    ASSERT_TRUE(wyn_road_join(&s));
    ASSERT_TRUE(round_trips(20)) << "hang guard: " << s.completed << " completed";
    EXPECT_EQ(s.duplicate_completions, 0u);
}

TEST_F(FwRecoveryTest, ARecoveryWaitsWhileTheResetBitIsSet)
{
    stop_heartbeat();
    crash();
    ASSERT_TRUE(wait_crash_seen()) << "the crash was not seen";
    const int bootsBefore = boots();
    MP_HEARTBEAT_STATE hb{};
    MpSetAdapterFlags(s.adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    for (int i = 0; i < 20; ++i)
        MpHeartBeatStep(s.adapter, &hb);
    EXPECT_EQ(InterlockedOr(&s.adapter->FwRecoveryCount, 0), 1);
    EXPECT_EQ(boots(), bootsBefore);
    MpClearAdapterFlags(s.adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    MpHeartBeatStep(s.adapter, &hb);
    EXPECT_EQ(InterlockedOr(&s.adapter->FwRecoveryCount, 0), 0);
    EXPECT_EQ(boots(), bootsBefore + 1);
    EXPECT_TRUE(MpUsbHtcRunning(s.adapter));
    restart_heartbeat();
}

// Halting, removed or failed: the firmware is not recovered under the
// steps that take the adapter down, and the count stays for nobody.
TEST_F(FwRecoveryTest, NoRecoveryOnceTheAdapterGoesAway)
{
    stop_heartbeat();
    crash();
    ASSERT_TRUE(wait_crash_seen()) << "the crash was not seen";
    const int bootsBefore = boots();
    for (ULONG bit : {MP_ADAPTER_HALT_IN_PROGRESS, MP_ADAPTER_SURPRISE_REMOVED, MP_ADAPTER_HARDWARE_ERROR}) {
        MpSetAdapterFlags(s.adapter, bit);
        EXPECT_FALSE(MpFwRecover(s.adapter)) << std::hex << bit;
        EXPECT_EQ(flags() & MP_ADAPTER_RESET_IN_PROGRESS, 0u) << "the bit a Halt waits on stays clear";
        MpClearAdapterFlags(s.adapter, bit);
    }
    EXPECT_EQ(boots(), bootsBefore);
    EXPECT_TRUE(MpFwRecover(s.adapter));
    EXPECT_EQ(boots(), bootsBefore + 1);
    restart_heartbeat();
}

TEST_F(FwRecoveryTest, StallCheckAsksForTheResetOnceAfterSixStalledChecks)
{
    stop_heartbeat();
    wyn_hw_os_block *osb = s.adapter->HwDevice->os_block;
    struct {
        LONG inFlight;
        LONG packed;
        int checks;
        int resets;
    } rows[] = {
        {5, 0, 5, 0},  // five stalled checks: not yet
        {5, 0, 6, 1},  // the sixth asks
        {5, 0, 12, 2}, // and the count starts again
        {4, 0, 20, 0}, // four in flight is no stall
        {5, 1, 20, 0}, // a frame packed is progress
    };
    for (auto &r : rows) {
        MP_HEARTBEAT_STATE hb{};
        int resets = 0;
        for (int c = 0; c < r.checks; ++c) {
            InterlockedExchange(&osb->TxInFlight, r.inFlight);
            InterlockedExchange(&osb->TxFrameCount, r.packed);
            hb.Tick = 0; // a tick that checks
            // The hang work item runs on its own thread and may already have
            // cleared its flags: a stalled count that drops to 0 is the ask.
            const ULONG before = hb.StallCount;
            MpHeartBeatStep(s.adapter, &hb);
            if (before > 0 && hb.StallCount == 0) {
                ++resets;
                EXPECT_EQ(InterlockedOr(&osb->RxFrameCount, 0), 1000);
                plat_workitems_drain();
                EXPECT_EQ(flags() & MP_ADAPTER_NO_TX_KICK, 0u) << "the recovery ran and ended";
            }
        }
        EXPECT_EQ(resets, r.resets) << r.inFlight << " in flight, " << r.packed << " packed, " << r.checks;
    }
    InterlockedExchange(&osb->TxInFlight, 0);
    InterlockedExchange(&osb->TxFrameCount, 0);
    restart_heartbeat();
}

namespace {

std::atomic<int> g_upper_ctx_calls;
void count_upper_ctx_word(wyn_softc *, ULONG value)
{
    if (value == 1)
        ++g_upper_ctx_calls;
}
} // namespace

TEST_F(FwRecoveryTest, AfterAPowerUpTheLowerMacIsToldFiftyOneTimesEveryFiftyMs)
{
    stop_heartbeat();
    wyn_hw_device *dev = s.adapter->HwDevice;
    wyn_dev_ops ops = *dev->sc_ops;
    ops.set_upper_ctx_word = count_upper_ctx_word;
    const wyn_dev_ops *saved = dev->sc_ops;
    dev->sc_ops = &ops;
    g_upper_ctx_calls = 0;
    InterlockedExchange(&s.adapter->WakeReloadMark, 1);
    MP_HEARTBEAT_STATE hb{};
    int ticksAtLastCall = 0, lastCalls = 0;
    for (int t = 1; t <= 400; ++t) {
        MpHeartBeatStep(s.adapter, &hb);
        if (g_upper_ctx_calls != lastCalls) {
            lastCalls = g_upper_ctx_calls;
            ticksAtLastCall = t;
        }
    }
    dev->sc_ops = saved;
    EXPECT_EQ(g_upper_ctx_calls.load(), 51);
    EXPECT_EQ(InterlockedOr(&s.adapter->WakeReloadMark, 0), 0);
    EXPECT_EQ(hb.PostPowerUpCalls, 0u);
    // Every fifth tick of the 0..100 count (21 calls a round of 101): the
    // 51st call is made on tick 40 of the third round.
    EXPECT_EQ(ticksAtLastCall, 2 * 101 + 41);
    restart_heartbeat();
}

TEST_F(FwRecoveryTest, TheHeartBeatThreadEndsAtAStopEvenWithARecoveryPending)
{
    // A reset that never ends keeps the recovery pending.
    MpSetAdapterFlags(s.adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    InterlockedIncrement(&s.adapter->FwRecoveryCount);
    std::atomic<bool> returned{false};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::thread stopper([&] {
        status = MpStopHeartBeatThread(s.adapter);
        returned = true;
    });
    // Twenty seconds of platform time: many of the thread's periods.
    const bool ended = plat_wait_until([&] { return returned.load(); }, 20000, "the HeartBeat thread's stop");
    InterlockedDecrement(&s.adapter->FwRecoveryCount); // (if it did not end: lets the test end)
    plat_thread_join(stopper);
    EXPECT_TRUE(ended) << "the HeartBeat thread did not end while a recovery was pending";
    EXPECT_EQ(status, STATUS_SUCCESS);
    MpClearAdapterFlags(s.adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    restart_heartbeat();
}

} // namespace fw_recovery
