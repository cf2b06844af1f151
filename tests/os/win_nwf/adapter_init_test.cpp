// Initialize, Restart, Pause and Halt on the simulated adapter: the state
// Initialize leaves, the unwinding of each step that can fail, the order of
// Halt, Halt during a reset, and the radio switch of Initialize.
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "hal/wyn_hal.h"
#include "lmac/wyn_dev.h"
#include "lmac/wyn_tx.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_OidSet.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/port_main.h"
#include "platform/control_config.h"
#include "platform/control_ndis_records.h"
#include "sim/sim_chip.h"
#include "sim/sim_eeprom_gen.h"
#include "support/platform_fixture.h"
#include "platform/control_nbl.h"
#include "tools/wyn-sim/sim_adapter.h"
#include "umac/ieee80211_var.h"
#include "umac/ieee80211_vap.h"
#include "lmac/wyn_dev.h"
#include "nbl_source.h"
#include "sim_adapter_fixture.h"

namespace {

TEST_F(AdapterInitTest, InitializeLeavesAPausedAdapterThenRunsItsLife)
{
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS) << testing::PrintToString(plat_dbg_texts());
    MP_ADAPTER *adapter = wyn_sim_adapter_context();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->RunState, MP_ADAPTER_PAUSED_STATE);
    EXPECT_EQ(adapter->PauseCount, 1);
    EXPECT_EQ(adapter->RefCount, 1);
    EXPECT_EQ(adapter->NumberOfPorts, 1u);
    ASSERT_NE(adapter->PortList[0], nullptr);
    EXPECT_EQ(adapter->PortList[0]->PortType, MP_PORT_TYPE_EXTSTA);
    EXPECT_EQ(adapter->PortList[0]->PortFlags & MP_PORT_INITIALIZING, 0u);
    // Registration twice (surprise removal allowed), native, general.
    std::vector<UCHAR> want = {0x9E, 0x9E, 0xA1, 0x9F};
    EXPECT_EQ(attribute_types(), want);
    // The permanent address is the simulated EEPROM's.
    const plat_ndis_event general = plat_ndis_events().back();
    const UCHAR eeprom[6] = {0x00, 0x00, 0x5E, 0x00, 0x53, 0x56};
    EXPECT_EQ(0, std::memcmp(general.attributes.GeneralAttributes.PermanentMacAddress, eeprom, 6));

    size_t before = plat_ndis_events().size();
    EXPECT_EQ(MPRestart(adapter, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->RunState, MP_ADAPTER_RUNNING_STATE);
    EXPECT_EQ(adapter->PauseCount, 0);
    EXPECT_EQ(adapter->SendActivityCount, 1);
    auto ev = plat_ndis_events();
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back().kind, PLAT_EV_STATUS);
    EXPECT_EQ(static_cast<ULONG>(ev.back().status), 0x4003000Bu);
    EXPECT_EQ(MPPause(adapter, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->RunState, MP_ADAPTER_PAUSED_STATE);
    EXPECT_EQ(adapter->PauseCount, 1);
    EXPECT_EQ(adapter->SendActivityCount, 0);

    halt(adapter);
    std::vector<std::string> order = {
        "halt: halting",
        "halt: halt the ports",
        "halt: stop the threads",
        "halt: stop WMI, reboot the firmware, cancel and free the USB requests",
        "halt: wait for the adapter references",
        "halt: stop the device, free the pools, terminate and free the adapter",
    };
    EXPECT_EQ(steps(), order);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
}

// Each failing step unwinds exactly what its marks say exists, and leaves
// no block behind.
struct failing_step {
    int step;
    std::vector<std::string> extra_before_hif; // after the reboot, before HIF
    bool pools;                                // pools 7 and 9 exist
    bool mutex;                                // the mutex was held and the device started
    bool usbLog = false;                       // the USB configuration's code is logged
};
class InitFailureTest : public AdapterInitTest, public testing::WithParamInterface<failing_step> {};

TEST_P(InitFailureTest, UnwindsWhatWasMarked)
{
    const failing_step &r = GetParam();
    size_t blocks = plat_mem_outstanding();
    const size_t logged = plat_errlog_entries().size();
    const NDIS_STATUS status = init(r.step);
    EXPECT_NE(status, NDIS_STATUS_SUCCESS);
    std::vector<plat_errlog_entry> log = plat_errlog_entries();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logged));
    std::vector<plat_errlog_entry> usb;
    for (const plat_errlog_entry &e : log)
        if (e.code == NDIS_ERROR_CODE_ADAPTER_NOT_FOUND)
            usb.push_back(e);
    if (r.usbLog) {
        ASSERT_EQ(usb.size(), 1u) << "the USB configuration's failure is logged once";
        EXPECT_EQ(usb[0].handle, static_cast<NDIS_HANDLE>(&handle_));
        EXPECT_EQ(usb[0].values, std::vector<ULONG>{static_cast<ULONG>(status)});
    } else {
        EXPECT_TRUE(usb.empty());
    }
    std::vector<std::string> want;
    // Step 1 fails before anything but the adapter's own blocks exist.
    if (r.step != 1) {
        if (r.mutex) {
            want.push_back("unwind: release the operation mutex");
            want.push_back("unwind: stop the device");
        }
        want.push_back("unwind: stop the threads");
        want.push_back("unwind: reboot the firmware, cancel and free the USB requests");
        want.insert(want.end(), r.extra_before_hif.begin(), r.extra_before_hif.end());
        want.push_back("unwind: detach HIF");
        if (r.pools) {
            want.push_back("unwind: free pool 7");
            want.push_back("unwind: free pool 9");
        }
        want.push_back("unwind: free the adapter");
    }
    EXPECT_EQ(steps(), want);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
    EXPECT_EQ(plat_mem_outstanding(), blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InitFailureTest,
    testing::Values(failing_step{1, {}, false, false}, failing_step{3, {}, false, false},
                    failing_step{7, {}, true, false}, failing_step{10, {}, true, false},
                    failing_step{11, {}, true, false}, failing_step{13, {}, true, false, true},
                    failing_step{14, {}, true, false},
                    failing_step{15, {}, true, false}, failing_step{17, {"unwind: terminate the adapter"}, true, false},
                    failing_step{20, {"unwind: free pool 8", "unwind: terminate the adapter"}, true, false},
                    failing_step{24, {"unwind: free pool 8", "unwind: terminate the adapter"}, true, true}),
    [](const testing::TestParamInfo<failing_step> &i) { return "step_" + std::to_string(i.param.step); });

void boot_then_remove(void *ctx)
{
    auto *a = static_cast<wyn_sim_adapter *>(ctx);
    sim_htc_boot(a->target);
    sim_usb_remove(a->dev);
}

// The simulated adapter's faults: Initialize either goes on (a command
// answered on its retry) or fails, and in both cases leaves nothing.
struct adapter_fault {
    const char *name;
    void (*inject)(wyn_sim_adapter *a);
    bool succeeds;
};
class InitFaultTest : public AdapterInitTest, public testing::WithParamInterface<adapter_fault> {};

TEST_P(InitFaultTest, LeavesNothing)
{
    const adapter_fault &r = GetParam();
    size_t blocks = plat_mem_outstanding();
    wyn_sim_adapter_prepare(&a, 0x0108);
    sim_usb_plug(a.dev);
    r.inject(&a);
    NDIS_STATUS s = MPInitialize(&handle_, nullptr, nullptr);
    plat_usb_drain();
    EXPECT_EQ(s == NDIS_STATUS_SUCCESS, r.succeeds) << std::hex << s;
    if (s == NDIS_STATUS_SUCCESS)
        halt(wyn_sim_adapter_context());
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
    EXPECT_EQ(plat_mem_outstanding(), blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InitFaultTest,
    testing::Values(adapter_fault{"service_refused",
                                  [](wyn_sim_adapter *a) { sim_htc_assign(a->target, 0x101, 2, 1); }, false},
                    adapter_fault{"wmi_unanswered",
                                  [](wyn_sim_adapter *a) {
                                      sim_htc_wmi_plan plan;
                                      plan.delay_ms = SIM_HTC_NEVER;
                                      sim_htc_wmi_plan_next(a->target, plan);
                                  },
                                  true},
                    adapter_fault{"removed_before_download", [](wyn_sim_adapter *a) { sim_usb_remove(a->dev); }, false},
                    adapter_fault{"removed_once_the_firmware_runs",
                                  [](wyn_sim_adapter *a) { sim_usb_set_boot_hook(a->dev, boot_then_remove, a); },
                                  false}),
    [](const testing::TestParamInfo<adapter_fault> &i) { return std::string(i.param.name); });

// Step 26: with a poll period the state word starts the poll timer and is
// cleared before it is handed on, so the radio starts off until the timer
// fires; without one the word is handed on as it is.
struct radio_case {
    ULONG period, state;
    UCHAR radioOn;
    ULONG keptPeriod, keptState;
};
class RadioSwitchTest : public AdapterInitTest, public testing::WithParamInterface<radio_case> {};

TEST_P(RadioSwitchTest, AtInitialize)
{
    const radio_case &r = GetParam();
    plat_config_set_int("radioEnableInterval", r.period);
    plat_config_set_int("radioEnable", r.state);
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    MP_ADAPTER *adapter = wyn_sim_adapter_context();
    EXPECT_EQ(adapter->RadioOn, r.radioOn);
    EXPECT_EQ(adapter->RadioPollPeriod, r.keptPeriod);
    EXPECT_EQ(adapter->RadioSwitchState, r.keptState);
    EXPECT_EQ((adapter->Flags & MP_ADAPTER_RADIO_OFF) != 0, r.radioOn == 0);
    halt(adapter);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PeriodAndState, RadioSwitchTest,
                         testing::Values(radio_case{0, 1, 1, 0, 1}, radio_case{0, 0, 0, 0, 0},
                                         radio_case{5, 1, 0, 5, 0}, radio_case{5, 0, 0, 0, 0}),
                         [](const testing::TestParamInfo<radio_case> &i) {
                             return "period_" + std::to_string(i.param.period) + "_state_" +
                                    std::to_string(i.param.state);
                         });

// Initialize hands each setting to the layer that reads it: the
// hardware-layer options (adaptive noise immunity on by default, its
// triggers, PCI Express) and the retry limits reach the hardware layer's
// configuration; the glue takes the lower MAC's queues; the scan table
// takes a beacon's own channel.
struct settings_case {
    const char *name;
    std::vector<std::pair<const char *, ULONG>> keys;
    ULONG ani;
    ULONG ofdm_trig_high, cck_trig_low;
    LONG rssi_high;
    USHORT short_retry, long_retry;
    UCHAR pcie_clock_request;
};
class InitializeSettingsTest : public AdapterInitTest, public testing::WithParamInterface<settings_case> {};

TEST_P(InitializeSettingsTest, ReachTheLayersThatReadThem)
{
    const settings_case &r = GetParam();
    for (const auto &[key, value] : r.keys)
        plat_config_set_int(key, value);
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    MP_ADAPTER *adapter = wyn_sim_adapter_context();
    wyn_hw_device *dev = adapter->HwDevice;
    wyn_softc *sc = dev->sc_dev;
    const wyn_hal *hal = sc->sc_hal;
    EXPECT_EQ(hal->cfg.ani_enable, r.ani);
    EXPECT_EQ(hal->ani_enable & 1, r.ani) << "the hardware layer runs noise immunity";
    EXPECT_EQ(hal->cfg.ani_start[0], r.ofdm_trig_high);
    EXPECT_EQ(hal->cfg.ani_start[3], r.cck_trig_low);
    EXPECT_EQ(hal->cfg.tessel_ani_28, r.rssi_high);
    EXPECT_EQ(hal->cfg.short_retry, r.short_retry);
    EXPECT_EQ(hal->cfg.long_retry, r.long_retry);
    EXPECT_EQ(hal->cfg.tessel_3, r.pcie_clock_request);

    static const int subtype[4] = {1, 0, 2, 3}; // best effort, background, video, voice
    for (int ac = 0; ac < 4; ++ac)
        EXPECT_EQ(dev->txq_map[ac], wyn_tx_get_qnum(sc, WYN_TXQ_DATA, subtype[ac])) << ac;
    EXPECT_EQ(dev->txq_type2, sc->sc_bhalq);
    ASSERT_NE(sc->sc_uapsdq, nullptr);
    EXPECT_EQ(dev->txq_type4, sc->sc_uapsdq->axq_qnum);
    EXPECT_NE(dev->txq_type2, dev->txq_map[0]);
    EXPECT_EQ(dev->ic.ic_chan_from_beacon, 1);
    halt(adapter);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, InitializeSettingsTest,
    testing::Values(settings_case{"defaults", {}, 1, 500, 100, 0, 7, 4, 0},
                    settings_case{"configured",
                                  {{"enableANI", 0},
                                   {"ofdmTrigHigh", 800},
                                   {"cckTrigLow", 50},
                                   {"rssiThrHigh", 40},
                                   {"halShortRetry", 3},
                                   {"halLGRetry", 9},
                                   {"halPcieClockReq", 1}},
                                  0, 800, 50, 40, 3, 9, 1}),
    [](const testing::TestParamInfo<settings_case> &i) { return std::string(i.param.name); });

// Halt waits for a running reset, reports a long wait, and goes on only
// when the reset ends; the PAL's start work item is waited for as well.
TEST_F(AdapterInitTest, HaltWaitsForARunningReset)
{
    plat_config_set_int("ampEnable", 1);
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    MP_ADAPTER *adapter = wyn_sim_adapter_context();
    MpSetAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    plat_dbg_clear();
    std::atomic<bool> done{false};
    std::thread t([&] {
        MPHalt(adapter, NdisHaltDeviceDisabled);
        done = true;
    });
    ASSERT_TRUE(plat_dbg_wait_for("Halt still waiting for a reset")) << "the long wait was not reported";
    EXPECT_FALSE(done);
    EXPECT_TRUE(steps().empty()) << "nothing is torn down under the reset";
    MpClearAdapterFlags(adapter, MP_ADAPTER_RESET_IN_PROGRESS);
    plat_thread_join(t);
    plat_usb_drain();
    EXPECT_EQ(steps().front(), "halt: halting");
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
}

// The ports that queue requests of their own (the older soft-AP glue before
// NDIS 6.20, the P2P glue from 6.20) have them replayed only when
// Initialize turned the internal-request switch on with the extension.
struct internal_switch_case {
    UINT version;
    const char *key;
    ULONG expected;
};
class InternalRequestSwitchTest : public AdapterInitTest,
                                  public testing::WithParamInterface<internal_switch_case> {};

TEST_P(InternalRequestSwitchTest, FollowsTheExtensionSwitch)
{
    const internal_switch_case &r = GetParam();
    plat_ndis_set_version(r.version);
    if (r.key)
        plat_config_set_int(r.key, 1);
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    MP_ADAPTER *adapter = wyn_sim_adapter_context();
    EXPECT_EQ(adapter->InternalRequestSwitch, r.expected);
    halt(adapter);
}

INSTANTIATE_TEST_SUITE_P(Registry, InternalRequestSwitchTest,
                         testing::Values(internal_switch_case{0x6001E, "P2pDevEnable", 1},
                                         internal_switch_case{0x6001E, nullptr, 0},
                                         internal_switch_case{0x60014, "P2pDevEnable", 1},
                                         internal_switch_case{0x60001, "VistaApEnable", 1},
                                         internal_switch_case{0x60001, "P2pDevEnable", 0}));

// Halt waits for a work item queued for the adapter: a radio change held
// behind the operation mutex keeps the adapter until it has run.
TEST_F(InitializedAdapterTest, HaltWaitsForAQueuedWorkItem)
{
    MP_ADAPTER *adapter = ad;
    ad = nullptr; // halted here
    // The change finds the radio already off: it only reports the PHY state.
    MpSetAdapterFlags(adapter, MP_ADAPTER_RADIO_OFF);
    KeWaitForSingleObject(&adapter->OperationMutex, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(MpSetRadioState(adapter, FALSE), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(InterlockedOr(&adapter->PendingWorkItems, 0), 1);
    plat_dbg_clear();
    std::atomic<bool> done{false};
    std::thread t([&] {
        MPHalt(adapter, NdisHaltDeviceDisabled);
        done = true;
    });
    EXPECT_TRUE(plat_dbg_wait_for("Halt still waiting for work items", 60000)) << "Halt did not wait";
    EXPECT_FALSE(done);
    const std::string last = "halt: stop the device, free the pools, terminate and free the adapter";
    for (const std::string &step : steps())
        EXPECT_NE(step, last) << "the adapter went under its work item";
    KeReleaseMutex(&adapter->OperationMutex, FALSE);
    plat_thread_join(t);
    plat_usb_drain();
    EXPECT_EQ(steps().back(), last);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
}

// MPPause returns with every send NDIS gave completed: lists parked on the
// wait list (the station is not connected) come back with the pause's status.
TEST_F(InitializedAdapterTest, PauseGivesBackTheListsParkedOnTheWaitList)
{
    ASSERT_EQ(MPRestart(ad, nullptr), NDIS_STATUS_SUCCESS);
    // The device away from its home channel: the station port holds its
    // frames back until it returns.
    constexpr ULONG kDeviceNotHome = 0x10000;
    ieee80211com *ic = ad->PortList[0]->Ic;
    ASSERT_NE(ic, nullptr);
    ic->ic_flags |= kDeviceNotHome;
    test_nbl_source source;
    PNET_BUFFER_LIST first = source.send({164}, 64, 100);
    PNET_BUFFER_LIST second = source.send({164}, 64, 100);
    first->Next = second;
    plat_nbl_take_completed();
    MPSendNetBufferLists(ad, first, 0, 0);
    ASSERT_EQ(ad->SendWaitList.Count, 2u) << "the lists wait for the home channel";

    EXPECT_EQ(MPPause(ad, nullptr), NDIS_STATUS_SUCCESS);
    ic->ic_flags &= ~kDeviceNotHome;
    std::vector<PNET_BUFFER_LIST> back;
    for (const plat_nbl_completion &c : plat_nbl_take_completed()) {
        back.push_back(c.nbl);
        EXPECT_EQ(c.status, NDIS_STATUS_PAUSED);
    }
    EXPECT_EQ(back, (std::vector<PNET_BUFFER_LIST>{first, second}));
    EXPECT_EQ(ad->SendWaitList.Count, 0u);
    EXPECT_EQ(ad->PortSendsOutstanding[0], 0);
    test_nbl_source::free_send(first);
    test_nbl_source::free_send(second);
    source.release();
}

// The attributes NDIS 6.0, 6.20 and 6.30 are given.
struct version_case {
    UINT version;
    UCHAR regRevision;
    UCHAR nativeRevision;
    USHORT nativeSize;
    UCHAR generalRevision;
    USHORT generalSize;
    bool vwifi, pnp, pmEx;
};
class AttributeVersionTest : public AdapterInitTest, public testing::WithParamInterface<version_case> {
protected:
    void TearDown() override
    {
        plat_ndis_set_version(0x6001E);
        AdapterInitTest::TearDown();
    }
};

TEST_P(AttributeVersionTest, FollowTheNdisVersion)
{
    const version_case &r = GetParam();
    plat_ndis_set_version(r.version);
    plat_config_set_int("extapEnable", 1);
    size_t from = plat_ndis_events().size();
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    std::vector<plat_ndis_event> ev = plat_ndis_events();
    const plat_ndis_event *reg = nullptr, *native = nullptr, *general = nullptr;
    for (size_t i = from; i < ev.size(); ++i) {
        if (ev[i].kind != PLAT_EV_ATTRIBUTES)
            continue;
        if (ev[i].type == 0x9E && !reg)
            reg = &ev[i];
        if (ev[i].type == 0xA1)
            native = &ev[i];
        if (ev[i].type == 0x9F)
            general = &ev[i];
    }
    ASSERT_TRUE(reg && native && general);
    EXPECT_EQ(reg->attributes.Header.Revision, r.regRevision);
    EXPECT_EQ(reg->attributes.RegistrationAttributes.AttributeFlags, r.version >= 0x6001E ? 0x140u : 0x40u);
    EXPECT_EQ(native->attributes.Header.Revision, r.nativeRevision);
    EXPECT_EQ(native->attributes.Header.Size, r.nativeSize);
    EXPECT_EQ(native->attributes.Native_802_11_Attributes.OpModeCapability & 0x80000004u, 0x80000004u);
    EXPECT_EQ(!native->vwifi.empty(), r.vwifi);
    if (!native->vwifi.empty()) {
        EXPECT_EQ(native->vwifi[9], r.version >= 0x6001E ? 3 : 2) << "combination revision";
    }
    // Each operation mode announced comes with its record: the extensible
    // station always (the extensible AP's: SoftApAttributesFromNdis620).
    ASSERT_EQ(native->extsta.size(), 108u);
    EXPECT_EQ(native->extsta[0], 0x80);
    EXPECT_EQ(native->extsta[1], r.version >= 0x6001E ? 3 : 1);
    EXPECT_EQ(general->attributes.Header.Revision, r.generalRevision);
    EXPECT_EQ(general->attributes.Header.Size, r.generalSize);
    EXPECT_EQ(general->pnp_caps, r.pnp);
    EXPECT_EQ(general->pm_caps_ex, r.pmEx);
    EXPECT_EQ(general->attributes.GeneralAttributes.MtuSize, 2318u);
    EXPECT_EQ(general->attributes.GeneralAttributes.MacOptions, 0x4Du);
    EXPECT_FALSE(general->oids.empty());
    halt(wyn_sim_adapter_context());
}

// With the soft-AP switch on, NDIS 6.20 and later are told of the
// extensible-AP role and given its attributes; NDIS 6.0 is not.
TEST_P(AttributeVersionTest, SoftApAttributesFromNdis620)
{
    const version_case &r = GetParam();
    plat_ndis_set_version(r.version);
    plat_config_set_int("extapEnable", 1);
    size_t from = plat_ndis_events().size();
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    std::vector<plat_ndis_event> ev = plat_ndis_events();
    const plat_ndis_event *native = nullptr;
    for (size_t i = from; i < ev.size(); ++i)
        if (ev[i].kind == PLAT_EV_ATTRIBUTES && ev[i].type == 0xA1)
            native = &ev[i];
    ASSERT_NE(native, nullptr);
    const bool extap = r.version > 0x60001;
    EXPECT_EQ((native->attributes.Native_802_11_Attributes.OpModeCapability & 0x8) != 0, extap);
    if (!extap) {
        EXPECT_TRUE(native->extap.empty());
    } else {
        const std::vector<UCHAR> &x = native->extap;
        ASSERT_EQ(x.size(), 56u + 2 * 24);
        auto w = [&](size_t at) { return ULONG(x[at] | x[at + 1] << 8 | x[at + 2] << 16 | ULONG(x[at + 3]) << 24); };
        EXPECT_EQ(x[0], 0x80);
        EXPECT_EQ(x[1], 1);
        EXPECT_EQ(x[2] | x[3] << 8, 56);
        EXPECT_EQ(w(4), 4u) << "scan SSID list";
        EXPECT_EQ(w(8), 1u) << "desired SSID list supported";
        EXPECT_EQ(w(12), 4u) << "desired SSID list";
        EXPECT_EQ(w(16), 128u) << "association table";
        EXPECT_EQ(w(20), 4u) << "default keys";
        EXPECT_EQ(w(24), 13u) << "WEP key length";
        EXPECT_EQ(x[28], 0);
        EXPECT_EQ(w(32), 0u) << "no country strings";
        const ULONG pairs[] = {1, 0, 7, 2, 7, 4};
        for (size_t list = 0; list < 2; ++list) {
            ASSERT_EQ(w(40 + 8 * list), 3u);
            const ULONG at = w(44 + 8 * list);
            ASSERT_LE(at + 24, x.size());
            for (size_t k = 0; k < 6; ++k)
                EXPECT_EQ(w(at + 4 * k), pairs[k]) << "list " << list << " word " << k;
        }
    }
    halt(wyn_sim_adapter_context());
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, AttributeVersionTest,
                         testing::Values(version_case{0x60001, 1, 1, 32, 1, 200, false, true, false},
                                         version_case{0x60014, 1, 2, 40, 2, 204, true, false, true},
                                         version_case{0x6001E, 2, 3, 44, 2, 204, true, false, false}),
                         [](const testing::TestParamInfo<version_case> &i) {
                             char name[16];
                             std::snprintf(name, sizeof name, "ndis_%X", i.param.version);
                             return std::string(name);
                         });

} // namespace

namespace {
// Every allocation Initialize makes fails in turn, and each run fails
// cleanly with no block left, until Initialize succeeds. The runs that fail
// after the device stack is attached cost seconds each (the hardware layer
// attaches over WMI first), so past that point the sweep takes every 50th
// allocation and then each of the last 30; it runs as its own ctest.
TEST_F(AdapterInitTest, DISABLED_EveryAllocationFailsInTurn)
{
    size_t start = plat_mem_allocations();
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    const int total = static_cast<int>(plat_mem_allocations() - start);
    halt(wyn_sim_adapter_context());
    fresh_device();

    auto run = [&](int n) {
        SCOPED_TRACE(n);
        size_t blocks = plat_mem_outstanding();
        plat_fail_at("mem", n);
        NDIS_STATUS s = init();
        bool attached = false;
        for (const std::string &t : steps())
            attached = attached || t == "unwind: terminate the adapter";
        if (s == NDIS_STATUS_SUCCESS)
            halt(wyn_sim_adapter_context());
        EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
        EXPECT_EQ(plat_mem_outstanding(), blocks);
        fresh_device();
        return std::make_pair(s, attached);
    };
    // A run may also succeed: some allocations are allowed to fail (a
    // request list that works with fewer entries); it must then halt clean.
    int n = 1;
    for (;; ++n) {
        auto r = run(n);
        ASSERT_LE(n, total) << "no allocation of the attached device stack failed";
        if (r.second || HasFailure())
            break;
    }
    // From here on the worker threads run beside Initialize and may take an
    // allocation of their own: a run may then succeed, and must still be clean.
    for (n += 50; n < total - 30; n += 50)
        run(n);
    for (n = total - 30; n <= total; ++n)
        run(n);
    EXPECT_EQ(run(total + 1).first, NDIS_STATUS_SUCCESS);
}

// Settings read at Initialize reach the layers that act on them: the
// pre-distortion training switch the lower MAC, the certification AIFS of
// the voice queue the glue, and copy mode the upper MAC and the transmit
// resources, which then hold a buffer for every descriptor's copy.
struct setting_case {
    const char *key;
    std::function<ULONG(MP_ADAPTER *)> reached; // the value where its reader takes it
};

void PrintTo(const setting_case &c, std::ostream *os) { *os << c.key; }

class SettingReachesItsReader : public AdapterInitTest, public testing::WithParamInterface<setting_case> {};

TEST_P(SettingReachesItsReader, AtInitialize)
{
    const setting_case &c = GetParam();
    for (ULONG value : {0u, 1u}) {
        SCOPED_TRACE(value);
        plat_config_set_int(c.key, value);
        ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
        MP_ADAPTER *adapter = wyn_sim_adapter_context();
        EXPECT_EQ(c.reached(adapter), value);
        halt(adapter);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingReachesItsReader,
    testing::Values(
        setting_case{"paprdEnable", [](MP_ADAPTER *a) -> ULONG { return a->HwDevice->sc_dev->sc_reg_parm.paprd_enable; }},
        setting_case{"fakeAIFSN4WFA",
                     [](MP_ADAPTER *a) -> ULONG {
                         return reinterpret_cast<const UCHAR *>(a->HwDevice->ic.ic_params)[122];
                     }},
        setting_case{"Q9ScanPartialReset",
                     [](MP_ADAPTER *a) -> ULONG {
                         const ULONG mode = wlan_get_param(a->PortList[0]->Vap, 47);
                         EXPECT_EQ(a->TxBufferCount, 55 + (mode ? a->TxDescCount : 0));
                         return mode;
                     }}),
    [](const testing::TestParamInfo<setting_case> &i) { return std::string(i.param.key); });

} // namespace
