// Hang detection, the NDIS reset and its work item, hang recovery and
// surprise removal, on the whole driver over the simulated adapter.
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/htc_usb/Mp_HtcBringup.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "platform/control_ndis_records.h"
#include "platform/control_power.h"
#include "sim_adapter_fixture.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"

namespace {

// Each test drives the driver by hand: one call of MPCheckForHang is one tick of the detectors,
// and the counters it reads are set directly. Work the driver queues, USB transfers and work items
// alike, is drained before the test looks at the result.
class HangTest : public InitializedAdapterTest {
protected:
    void SetUp() override
    {
        InitializedAdapterTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the next line would follow an adapter that may not be there.
        if (HasFatalFailure())
            return;
        sta = reinterpret_cast<MP_STA_PORT *>(ad->PortList[0]);
        // Several tests compare the whole list of power calls, so whatever bring-up recorded must
        // be gone first.
        plat_power_clear();
    }

    // The reboot commands with a marker (4 bytes other than the plain
    // reboot) the device took on its command pipe.
    std::vector<UCHAR> markers()
    {
        std::vector<UCHAR> out;
        // Only the first and last of the four bytes are compared: a transfer that begins and ends
        // with 0xDD yields 0xDD, one that begins with 0xFF is passed over. The log is not cleared
        // between calls, so results accumulate over a test.
        for (auto &r : sim_usb_out_log(a.dev, SIM_USB_EP_CMD))
            if (r.data.size() == 4 && r.data[0] == r.data[3] && r.data[0] != 0xFF)
                out.push_back(r.data[0]);
        return out;
    }

    void connect_infrastructure()
    {
        // The states are written directly, without an association exchange. A test whose station
        // gets disconnected has to call this again.
        sta->connectionState = STA_CONNECTION_BLOCK_STATE_ACTIVE;
        sta->associationState = STA_CONNECTION_STATE_CONNECTED;
        sta->Settings.desiredBssType = STA_BSS_TYPE_INFRASTRUCTURE;
    }

    MP_STA_PORT *sta = nullptr;
};

// The count of stopped checks must exceed 4: the fifth in a row reboots.
TEST_F(HangTest, FirmwareHealthRebootsWhenStoppedChecksExceedFour)
{
    ad->DetectorSwitch = 1;
    ad->FwRebootSwitch = 1;
    // A beacon each check keeps the idle detector quiet.
    for (int i = 1; i <= 4; ++i) {
        MpWmiSetStopped(ad->HwDevice, 1);
        InterlockedIncrement(&sta->Common.Vap->vap_rx_beacon_count);
        EXPECT_FALSE(MPCheckForHang(ad));
    }
    // A reboot command still queued would not show in the device's log, and the empty list would
    // then prove nothing.
    plat_usb_drain();
    EXPECT_TRUE(markers().empty()) << testing::PrintToString(markers());
    EXPECT_EQ(ad->WmiStoppedTicks, 4u);
    MpWmiSetStopped(ad->HwDevice, 1);
    InterlockedIncrement(&sta->Common.Vap->vap_rx_beacon_count);
    EXPECT_FALSE(MPCheckForHang(ad));
    plat_usb_drain();
    // 0xDD marks the reboot for stopped checks; the idle detector's carries 0xEE, so the marker
    // tells which detector acted.
    EXPECT_EQ(markers(), std::vector<UCHAR>{0xDD});
    EXPECT_EQ(MpWmiIsStopped(ad->HwDevice), 0) << "the reboot clears the stopped state";

    // With the reboot switch off the ticks only count.
    ad->FwRebootSwitch = 0;
    // Seven checks go past the limit of four, so it is the switch and not the count that holds the
    // reboot back. The one marker expected below is the earlier 0xDD.
    for (int i = 0; i < 7; ++i) {
        MpWmiSetStopped(ad->HwDevice, 1);
        InterlockedIncrement(&sta->Common.Vap->vap_rx_beacon_count);
        MPCheckForHang(ad);
    }
    plat_usb_drain();
    EXPECT_EQ(markers().size(), 1u);
    MpWmiSetStopped(ad->HwDevice, 0);
}

// No beacon is counted here, so every check is a silent one until the test adds a beacon itself.
TEST_F(HangTest, IdleDetectorRebootsAfter36SilentChecksAtMostTwice)
{
    ad->DetectorSwitch = 1;
    for (int i = 0; i < 35; ++i)
        MPCheckForHang(ad);
    plat_usb_drain();
    EXPECT_TRUE(markers().empty());
    MPCheckForHang(ad); // the 36th
    plat_usb_drain();
    EXPECT_EQ(markers(), std::vector<UCHAR>{0xEE});
    EXPECT_EQ(ad->IdleTicks, 0u);
    // 108 silent checks are three full periods, yet only one more reboot comes: the limit of two
    // holds, not the lack of time.
    for (int i = 0; i < 36 * 3; ++i)
        MPCheckForHang(ad);
    plat_usb_drain();
    EXPECT_EQ(markers(), (std::vector<UCHAR>{0xEE, 0xEE})) << "two idle reboots until a beacon comes";

    // A beacon starts the count again.
    InterlockedIncrement(&sta->Common.Vap->vap_rx_beacon_count);
    // This check sees the beacon and clears the reboot count, which is what allows the third
    // marker after 36 more silent checks.
    MPCheckForHang(ad);
    EXPECT_EQ(ad->IdleReboots, 0u);
    for (int i = 0; i < 36; ++i)
        MPCheckForHang(ad);
    plat_usb_drain();
    EXPECT_EQ(markers().size(), 3u);
}

// Four failing checks bring the score to 4. The fifth reaches 5, which raises the level to 1 and
// puts the score back to 4, so from then on each further failing check raises the level again: 2
// starts hang recovery, 3 disconnects the station and clears both score and level.
TEST_F(HangTest, TrafficScoreEscalatesToRecoveryThenDisconnect)
{
    ad->DetectorSwitch = 1;
    connect_infrastructure();
    // Every completion of each check failed on USB: the score rises by one.
    auto failing_check = [&] {
        ad->TxTotalCompleted += 1;
        ad->UsbTxFailCount += 1;
        return MPCheckForHang(ad);
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(failing_check());
    EXPECT_EQ(ad->TrafficScore, 4u);
    EXPECT_FALSE(failing_check()); // score 5: level 1, nothing else
    EXPECT_EQ(ad->EscalationLevel, 1u);
    EXPECT_EQ(ad->TrafficScore, 4u);
    EXPECT_EQ(ad->Flags & MP_ADAPTER_NO_TX_KICK, 0u);

    plat_dbg_clear();
    EXPECT_FALSE(failing_check()); // level 2: hang recovery
    EXPECT_EQ(ad->EscalationLevel, 2u);
    // Recovery runs in a work item; its flags are only down again, and its pending count back at
    // 0, once that has run.
    plat_workitems_drain();
    EXPECT_EQ(ad->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK), 0u);
    EXPECT_EQ(ad->PendingWorkItems, 0);
    EXPECT_EQ(ad->PauseCount, 1) << "recovery quiesces and resumes";

    EXPECT_FALSE(failing_check()); // level 3: the station disconnects
    EXPECT_EQ(ad->EscalationLevel, 0u);
    EXPECT_EQ(ad->TrafficScore, 0u);
    EXPECT_LT(sta->associationState, 2u);

    // Healthy checks decay the score; at 0 the level returns to 0.
    connect_infrastructure();
    // The disconnect took the station out of its connected state, so it is put back before the
    // decay is checked.
    ad->TrafficScore = 2;
    ad->EscalationLevel = 1;
    // Ten completions without a failure take one off the score, from 2 to 1, and the level stays.
    // Only the second healthy check, which brings the score to 0, drops the level too.
    ad->TxTotalCompleted += 10; // progress, no USB failures
    MPCheckForHang(ad);
    EXPECT_EQ(ad->TrafficScore, 1u);
    EXPECT_EQ(ad->EscalationLevel, 1u);
    ad->TxTotalCompleted += 10;
    MPCheckForHang(ad);
    EXPECT_EQ(ad->TrafficScore, 0u);
    EXPECT_EQ(ad->EscalationLevel, 0u);
}

TEST_F(HangTest, SendStallRequestsResetAndAnswersTrueInTheSameTick)
{
    // With both thresholds at 3, the third check without progress queues the recovery and answers
    // TRUE at once; the two before it answer FALSE.
    ad->SendStallSwitch = 1;
    ad->SendStallResetThreshold = 3;
    ad->SendStallTrueThreshold = 3;
    // The base is set to the present count, so that the very first check already finds no
    // progress.
    ad->SendStallBase = ad->TxTotalCompleted;
    // A send that never completes is faked by its count alone. Without an outstanding send there
    // would be no stall to detect.
    InterlockedIncrement(&ad->PortSendsOutstanding[sta->Common.SlotIndex]);
    EXPECT_FALSE(MPCheckForHang(ad));
    EXPECT_FALSE(MPCheckForHang(ad));
    EXPECT_TRUE(MPCheckForHang(ad));
    EXPECT_EQ(ad->StallWorkItems, 1u);
    EXPECT_EQ(ad->StallAnswers, 1u);
    plat_workitems_drain();
    // The recovery itself does not clear the stall count: the next check
    // without progress asks again.
    EXPECT_TRUE(MPCheckForHang(ad));
    EXPECT_EQ(ad->StallWorkItems, 2u);
    plat_workitems_drain();

    // Progress resets the detector.
    ad->TxTotalCompleted += 1;
    EXPECT_FALSE(MPCheckForHang(ad));
    EXPECT_EQ(ad->SendStallTicks, 0u);
    EXPECT_EQ(ad->StallWorkItems, 0u);

    // An extension reference holds the detector.
    InterlockedIncrement(&ad->ExtRefCount);
    // Five checks without progress would pass the threshold of 3, and the faked send is still
    // outstanding; only the reference keeps the answer FALSE.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(MPCheckForHang(ad));
    InterlockedDecrement(&ad->ExtRefCount);
    // No completion will ever count the faked send off, so the test does it before the adapter is
    // torn down.
    InterlockedDecrement(&ad->PortSendsOutstanding[sta->Common.SlotIndex]);
}

TEST_F(HangTest, CheckAnswersAtOnceWhileResettingOrFailed)
{
    // The first two rows pair a busy flag with a failure flag that alone answers TRUE, as the last
    // two rows show. FALSE there proves that a reset under way is looked at before the failure.
    struct {
        ULONG flags;
        BOOLEAN answer;
    } rows[] = {
        {MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESERVED_4, FALSE},
        {MP_ADAPTER_DOT11_RESET | MP_ADAPTER_RESERVED_20, FALSE},
        {MP_ADAPTER_RESERVED_4, TRUE},
        {MP_ADAPTER_RESERVED_20, TRUE},
    };
    ULONG saved = ad->Flags;
    for (auto &r : rows) {
        ad->Flags = saved | r.flags;
        EXPECT_EQ(MPCheckForHang(ad), r.answer) << std::hex << r.flags;
    }
    ad->Flags = saved;
}

TEST_F(HangTest, ResetAnswersAtOnceInItsSpecialStates)
{
    struct {
        ULONG flags;
        LONG recovery;
        NDIS_STATUS status;
        bool resetFlagAfter;
    } rows[] = {
        {0, 1, NDIS_STATUS_RESET_IN_PROGRESS, true}, // the recovery clears it
        {MP_ADAPTER_RESET_IN_PROGRESS, 0, NDIS_STATUS_RESET_IN_PROGRESS, true},
        {MP_ADAPTER_HALT_IN_PROGRESS, 0, NDIS_STATUS_SUCCESS, false},
        {MP_ADAPTER_RESERVED_20, 0, NDIS_STATUS_HARD_ERRORS, false},
    };
    ULONG saved = ad->Flags;
    for (auto &r : rows) {
        // Each row starts from the saved flags, so the reset flag that the first row leaves set
        // cannot carry over into the later ones.
        ad->Flags = saved | r.flags;
        InterlockedExchange(&ad->FwRecoveryCount, r.recovery); // the HeartBeat thread reads it
        // Starts TRUE so that FALSE afterwards shows MPReset wrote it, even on these early
        // answers.
        BOOLEAN addressing = TRUE;
        EXPECT_EQ(MPReset(ad, &addressing), r.status) << std::hex << r.flags;
        EXPECT_FALSE(addressing);
        EXPECT_EQ((ad->Flags & MP_ADAPTER_RESET_IN_PROGRESS) != 0, r.resetFlagAfter) << std::hex << r.flags;
    }
    InterlockedExchange(&ad->FwRecoveryCount, 0);
    EXPECT_EQ(plat_workitems_outstanding(), 0) << "nothing was queued";
    // The 0x20 state reported the device failed once.
    EXPECT_EQ(plat_power_calls(), std::vector<std::string>{"remove-miniport"});
    auto log = plat_errlog_entries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().code, NDIS_ERROR_CODE_HARDWARE_FAILURE);
    EXPECT_EQ(log.back().values, std::vector<ULONG>{113});
    ad->Flags = saved;
}

TEST_F(HangTest, ResetWorkItemResetsTheDeviceAndCompletes)
{
    // The counts and the flag start out set, so their clearing below is the reset's doing. Hang
    // recovery, by contrast, leaves the stall count as it was.
    ad->SendStallTicks = 7;
    ad->StallWorkItems = 2;
    ad->Flags |= MP_ADAPTER_RESERVED_4;
    BOOLEAN addressing;
    // Pending means the outcome comes later: the work item reports it through the reset-complete
    // call checked after the drain.
    ASSERT_EQ(MPReset(ad, &addressing), NDIS_STATUS_PENDING);
    plat_workitems_drain();
    EXPECT_EQ(plat_power_calls(), std::vector<std::string>{"reset-complete 0x00000000"});
    EXPECT_EQ(ad->SuccessfulResets, 1u);
    EXPECT_EQ(ad->FailedResets, 0u);
    EXPECT_EQ(ad->SendStallTicks, 0u);
    EXPECT_EQ(ad->StallWorkItems, 0u);
    EXPECT_EQ(ad->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESERVED_4), 0u);
    EXPECT_EQ(ad->PauseCount, 1) << "quiesce and resume pair up";
    EXPECT_EQ(ad->InternalResetRunning, 0u);
    EXPECT_EQ(ad->PendingWorkItems, 0);
}

// Stands in for the reset start hook. Its 5 comes back as the status 0x00000005 in each reset
// completion.
int fail_reset_start(ieee80211com *, ULONG) { return 5; }

TEST_F(HangTest, SixFailedResetsReportTheHardwareFailureOnce)
{
    ieee80211com *ic = sta->Common.Vap->vap_ic;
    auto saved = ic->ic_reset_start;
    ic->ic_reset_start = fail_reset_start;
    size_t errlog = plat_errlog_entries().size();
    // The seventh reset goes one past the reporting limit, to show that the report is not
    // repeated.
    for (int i = 1; i <= 7; ++i) {
        BOOLEAN addressing;
        ASSERT_EQ(MPReset(ad, &addressing), NDIS_STATUS_PENDING) << "reset " << i;
        plat_workitems_drain();
        EXPECT_EQ(ad->Flags & MP_ADAPTER_RESET_IN_PROGRESS, 0u);
        EXPECT_EQ(ad->InternalResetRunning, 0u) << "a reset that cannot start still ends";
    }
    ic->ic_reset_start = saved;
    std::vector<std::string> want(7, "reset-complete 0x00000005");
    // Index 5 puts the removal after five completions and ahead of the sixth: the failure is
    // reported before the reset that caused it completes.
    want.insert(want.begin() + 5, "remove-miniport"); // the sixth failure in a row
    EXPECT_EQ(plat_power_calls(), want);
    EXPECT_EQ(plat_errlog_entries().size(), errlog + 1);
    EXPECT_NE(ad->Flags & MP_ADAPTER_HARDWARE_ERROR, 0u);
    ad->Flags &= ~MP_ADAPTER_HARDWARE_ERROR;
}

TEST_F(HangTest, HangRecoveryIsDroppedWhenItCannotRun)
{
    // In every row the flags after equal those before: a dropped request adds nothing and also
    // leaves alone a NO_TX_KICK that was already set.
    struct {
        ULONG flags;
        ULONG after;
    } rows[] = {
        {MP_ADAPTER_RESET_IN_PROGRESS, MP_ADAPTER_RESET_IN_PROGRESS},
        {MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK},
        {MP_ADAPTER_DOT11_RESET, MP_ADAPTER_DOT11_RESET},
        {MP_ADAPTER_HALT_IN_PROGRESS, MP_ADAPTER_HALT_IN_PROGRESS},
    };
    ULONG saved = ad->Flags;
    for (auto &r : rows) {
        ad->Flags = saved | r.flags;
        MpScheduleHangWorkItem(ad);
        EXPECT_EQ(plat_workitems_outstanding(), 0);
        EXPECT_EQ(ad->Flags, saved | r.after) << std::hex << r.flags;
    }
    ad->Flags = saved;
    // With the saved flags nothing forbids recovery, so the request gets as far as allocating its
    // work item, and that is what fails here.
    plat_fail_at("workitem", 1);
    MpScheduleHangWorkItem(ad);
    plat_fail_clear();
    EXPECT_EQ(ad->Flags, saved) << "no work item: the flags return";
    EXPECT_EQ(ad->PendingWorkItems, 0);
}

TEST_F(HangTest, SurpriseRemovalStopsTheDeviceAndLeavesTheRestToHalt)
{
    NET_DEVICE_PNP_EVENT profile{0, NdisDevicePnPEventPowerProfileChanged, nullptr, 0};
    MPDevicePnPEvent(ad, &profile);
    EXPECT_EQ(ad->Flags & MP_ADAPTER_SURPRISE_REMOVED, 0u) << "other events are ignored";
    EXPECT_TRUE(MpUsbHtcRunning(ad));

    NET_DEVICE_PNP_EVENT removed{0, NdisDevicePnPEventSurpriseRemoved, nullptr, 0};
    // The device leaves the simulated bus before the event arrives, so the driver has to stop
    // without its help.
    sim_usb_remove(a.dev);
    MPDevicePnPEvent(ad, &removed);
    EXPECT_NE(ad->Flags & MP_ADAPTER_SURPRISE_REMOVED, 0u);
    EXPECT_FALSE(MpUsbHtcRunning(ad));
    EXPECT_NE(MpWmiIsStopped(ad->HwDevice), 0);
    // The quiesce adds one to the count and a resume would take it off; the tests where the two
    // pair up read 1.
    EXPECT_EQ(ad->PauseCount, 2) << "quiesced, no resume";
    // The halt has to work on an adapter that is still quiesced. The adapter is gone afterwards,
    // hence the cleared pointer, and no tracked memory may remain.
    halt(ad);
    ad = nullptr;
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
}

} // namespace

namespace {

TEST_F(HangTest, RadioPollTurnsTheSoftwareRadioBackOnOnce)
{
    wyn_hw_device *dev = ad->HwDevice;
    wyn_hw_set_sw_radio_on(dev, 0);
    ASSERT_EQ(wyn_hw_get_sw_radio_on(dev), 0);
    MpRadioPollTimer(ad);
    // The poll only queues the state change; the radio reads as on once the work item has run.
    plat_workitems_drain();
    EXPECT_EQ(wyn_hw_get_sw_radio_on(dev), 1);
    EXPECT_EQ(InterlockedOr(&ad->PendingWorkItems, 0), 0) << "a queued state change ran and was counted off";
    // With the software radio on the poll has nothing to do.
    const size_t indications = plat_ndis_events().size();
    MpRadioPollTimer(ad);
    plat_workitems_drain();
    EXPECT_EQ(plat_ndis_events().size(), indications);
}

TEST_F(HangTest, AdapterTimerPollsOnlyInD0AndNotWhileBusy)
{
    ad->AdapterTimerPeriod = 50;
    // The empty callback keeps the timer from running a poll of its own, which would upset the
    // count of reads.
    MpTimerInit(ad->HwDevice->os_block, &ad->AdapterTimer, [](PVOID, PVOID, PVOID, PVOID) {});
    // Each poll asks the chip whether an interrupt is pending.
    const ULONG reads0 = sim_chip_reads_of(chip, 0x4038);
    // Counts from the reads already made during bring-up, so only this test's polls show.
    auto polls = [&] { return static_cast<size_t>(sim_chip_reads_of(chip, 0x4038) - reads0); };
    MpAdapterTimer(ad);
    EXPECT_EQ(polls(), 1u) << "the lower MAC's status poll ran";
    EXPECT_EQ(InterlockedOr(&ad->AdapterTimerBusy, 0), 0);
    // Busy is set by hand to play a poll in progress. The call must leave without a read, and so
    // must the one in D3: the count stays at 1 over both.
    InterlockedExchange(&ad->AdapterTimerBusy, 1); // a poll still running
    MpAdapterTimer(ad);
    InterlockedExchange(&ad->AdapterTimerBusy, 0);
    ad->DevicePowerState = NdisDeviceStateD3;
    MpAdapterTimer(ad);
    ad->DevicePowerState = NdisDeviceStateD0;
    EXPECT_EQ(polls(), 1u) << "no overlapping poll, no poll outside D0";
}

TEST_F(HangTest, QueuedWorkRunsOnceAndFreesItsRecord)
{
    // Static, so its address stays valid for the queued routine whenever that runs.
    static int runs;
    struct {
        const char *fail; // the allocation that fails, if any
        ULONG result;
        int runs;
    } rows[] = {
        {nullptr, 0, 1},
        {"mem", 1, 0},      // no record
        {"workitem", 1, 0}, // no work item: the call is dropped and says so
    };
    for (auto &r : rows) {
        runs = 0;
        // Taken before the call so that a leaked record shows. The third row matters most: the
        // record is already allocated when the work item fails, and must still be freed.
        const size_t before = plat_mem_outstanding();
        if (r.fail)
            plat_fail_at(r.fail, 1);
        EXPECT_EQ(MpQueueWorkItem(ad->MiniportAdapterHandle, [](PVOID a) { *static_cast<int *>(a) += 1; }, &runs),
                  r.result)
            << (r.fail ? r.fail : "none");
        plat_fail_clear();
        plat_workitems_drain();
        EXPECT_EQ(runs, r.runs);
        EXPECT_EQ(plat_mem_outstanding(), before);
    }
}

} // namespace
