// Selective suspend on the whole driver over the simulated adapter: set-up
// at Initialize (and its unwinding), the suspend timer, suspend and resume
// with the firmware reloaded through the bus's callback objects, and the
// NDIS idle notification.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "os/win_nwf/Mp_Power.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_SelectiveSuspend.h"
#include "platform/control_power.h"
#include "sim/sim_usb_bus.h"
#include "sim_adapter_fixture.h"

namespace {

const std::string SS_OBJECT = "\\callback\\wynusbsscallbackobject";
const std::string BUS_OBJECT = "\\callback\\wynusbbuscallbackobject";

bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class SelectiveSuspendTest : public AdapterInitTest {
protected:
    void SetUp() override
    {
        AdapterInitTest::SetUp();
        plat_config_set_int("*SelectiveSuspend", 1);
        bus = sim_usb_bus_attach(); // the companion bus component
        ASSERT_NE(bus, nullptr);
    }

    void TearDown() override
    {
        if (ad)
            halt(ad);
        sim_usb_bus_detach(bus);
        AdapterInitTest::TearDown();
    }

    void start()
    {
        ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
        ad = wyn_sim_adapter_context();
        ASSERT_NE(ad, nullptr);
        ASSERT_NE(ad->Ss, nullptr);
    }

    // Suspends through the 12-second timer after scanning went idle.
    void suspend_by_timer()
    {
        plat_dbg_clear();
        MpUsbSsScanNotify(ad, 0);
        EXPECT_EQ(ad->Ss->TimerArmed, 1);
        ASSERT_TRUE(plat_dbg_wait_for("wyn: ss: suspended", 20000)) << "the suspend never ended";
        EXPECT_TRUE(MpUsbSsSuspended(ad));
    }

    sim_usb_bus *bus = nullptr;
    MP_ADAPTER *ad = nullptr;
};

TEST_F(SelectiveSuspendTest, InitializeSetsItUpAndHaltTakesItDown)
{
    start();
    EXPECT_TRUE(has(plat_power_calls(), "register " + SS_OBJECT));
    EXPECT_EQ(ad->Ss->SuspendState, MP_SS_IDLE);
    EXPECT_NE(ad->Ss->Thread, nullptr);
    plat_power_clear();
    halt(ad);
    ad = nullptr;
    EXPECT_EQ(plat_power_calls(), std::vector<std::string>{"unregister " + SS_OBJECT});
    auto order = steps();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "halt: halting");
    EXPECT_EQ(order[1], "halt: clean up selective suspend");
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
}

TEST_F(SelectiveSuspendTest, ALaterFailureOfInitializeTakesItDown)
{
    size_t blocks = plat_mem_outstanding();
    EXPECT_NE(init(14), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(has(plat_power_calls(), "unregister " + SS_OBJECT));
    EXPECT_TRUE(has(steps(), "unwind: clean up selective suspend"));
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
    EXPECT_EQ(plat_mem_outstanding(), blocks);
}

TEST_F(SelectiveSuspendTest, ACallbackObjectThatCannotBeMadeLeavesItOff)
{
    plat_fail_at("ExRegisterCallback", 1);
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS) << "no error reaches NDIS";
    ad = wyn_sim_adapter_context();
    EXPECT_EQ(ad->Ss, nullptr);
    EXPECT_FALSE(has(plat_power_calls(), "register " + SS_OBJECT));
    EXPECT_EQ(plat_mem_outstanding_tag(POOL_TAG("Nt11")), 0u) << "its state and timer are gone";
}

TEST_F(SelectiveSuspendTest, SuspendThenScanStartResumesWithTheFirmwareReloaded)
{
    start();
    ASSERT_EQ(MPRestart(ad, nullptr), NDIS_STATUS_SUCCESS);
    int startsBefore = sim_usb_firmware(a.dev).starts_ok;
    int bootsBefore = sim_htc_get_state(a.target).boots;
    suspend_by_timer();
    EXPECT_FALSE(MpUsbHtcRunning(ad));
    EXPECT_TRUE(has(plat_power_calls(), "notify " + BUS_OBJECT + " 1"));

    // A scan start waits until the firmware is back.
    plat_dbg_clear();
    MpUsbSsScanNotify(ad, 1);
    EXPECT_FALSE(MpUsbSsSuspended(ad));
    auto lines = steps();
    std::vector<std::string> want = {"ss: resume: download the firmware", "ss: resume: start the pipes and HTC",
                                     "ss: resumed"};
    EXPECT_EQ(lines, want);
    plat_usb_drain();
    EXPECT_EQ(sim_usb_firmware(a.dev).starts_ok, startsBefore + 1);
    EXPECT_EQ(sim_htc_get_state(a.target).boots, bootsBefore + 1);
    EXPECT_TRUE(MpUsbHtcRunning(ad));
    ASSERT_EQ(MPPause(ad, nullptr), NDIS_STATUS_SUCCESS);
}

TEST_F(SelectiveSuspendTest, WakeWhileSuspendedLeavesTheReloadToTheResume)
{
    start();
    suspend_by_timer();
    // The device sleeps: the sleep resumes it first.
    ULONG state = MP_POWER_D3, read, needed;
    plat_dbg_clear();
    ASSERT_EQ(MpSetPower(ad, &state, 4, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(has(steps(), "power: sleep: resume from selective suspend"));
    EXPECT_FALSE(MpUsbSsSuspended(ad));
    state = MP_POWER_D0;
    ASSERT_EQ(MpSetPower(ad, &state, 4, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ad->DevicePowerState, MP_POWER_D0);
}

// NDIS wakes a device the driver suspended: the bus's resume, within the
// twenty 200 ms waits, restores it, and the wake records D0 without a
// download of its own.
TEST_F(SelectiveSuspendTest, AWakeThatTheResumeOvertakesLeavesTheReloadToIt)
{
    start();
    suspend_by_timer();
    ad->DevicePowerState = MP_POWER_D2; // where the idle transition left it
    const int startsBefore = sim_usb_firmware(a.dev).starts_ok;
    plat_dbg_clear();
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    std::thread ndis([&] {
        ULONG state = MP_POWER_D0, read, needed;
        status = MpSetPower(ad, &state, 4, &read, &needed);
    });
    MpUsbSsCallback(ad, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(MP_SS_RESUME_REQUESTED)), nullptr);
    plat_thread_join(ndis);
    plat_usb_drain();
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ad->DevicePowerState, MP_POWER_D0);
    EXPECT_TRUE(has(steps(), "power: wake: the selective-suspend resume restored the device"));
    EXPECT_FALSE(has(steps(), "power: wake: download the firmware"));
    EXPECT_EQ(sim_usb_firmware(a.dev).starts_ok, startsBefore + 1) << "only the resume's download";
    EXPECT_TRUE(MpUsbHtcRunning(ad));
}

// The resume outlasts the wake's twenty 200 ms waits (each service the
// restart connects is answered just inside its 2 s limit): the wake waits
// for the resume under way rather than download the firmware beside it.
TEST_F(SelectiveSuspendTest, AWakeWaitsForAResumeStillUnderWay)
{
    start();
    suspend_by_timer();
    ad->DevicePowerState = MP_POWER_D2;
    const int startsBefore = sim_usb_firmware(a.dev).starts_ok;
    sim_htc_set_connect_delay(a.target, 1900);
    plat_dbg_clear();
    MpUsbSsCallback(ad, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(MP_SS_RESUME_REQUESTED)), nullptr);
    ULONG state = MP_POWER_D0, read, needed;
    const NDIS_STATUS status = MpSetPower(ad, &state, 4, &read, &needed);
    sim_htc_set_connect_delay(a.target, 0);
    plat_usb_drain();
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ad->DevicePowerState, MP_POWER_D0);
    EXPECT_FALSE(MpUsbSsSuspended(ad));
    EXPECT_TRUE(has(steps(), "power: wake: the selective-suspend resume restored the device"));
    EXPECT_FALSE(has(steps(), "power: wake: download the firmware"));
    EXPECT_EQ(sim_usb_firmware(a.dev).starts_ok, startsBefore + 1) << "only the resume's download";
    EXPECT_TRUE(MpUsbHtcRunning(ad));
}

// A resume the bus began on its own, with nobody waiting, leaves the resumed
// event set; a later sleep from the driver's suspend still waits for its own
// resume to end before it stops the device.
TEST_F(SelectiveSuspendTest, SleepWaitsForItsOwnResumeAfterAnUnwatchedOne)
{
    start();
    suspend_by_timer();
    plat_dbg_clear();
    MpUsbSsCallback(ad, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(MP_SS_RESUME_REQUESTED)), nullptr);
    ASSERT_TRUE(plat_dbg_wait_for("wyn: ss: resumed", 20000)) << "the resume never ended";
    suspend_by_timer();

    ULONG state = MP_POWER_D3, read, needed;
    plat_dbg_clear();
    ASSERT_EQ(MpSetPower(ad, &state, 4, &read, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(MpUsbSsSuspended(ad)) << "the sleep ended before the resume";
    auto lines = steps();
    auto at = [&](const std::string &s) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(s, 0) == 0; }) -
               lines.begin();
    };
    ASSERT_LT(at("ss: resumed"), static_cast<long>(lines.size()));
    EXPECT_LT(at("ss: resumed"), at("power: sleep: stop the device"));
}

TEST_F(SelectiveSuspendTest, TimerArmsOnlyWhenIdleAndNotAssociated)
{
    start();
    plat_clock_set_auto_advance(false);
    auto *sta = reinterpret_cast<MP_STA_PORT *>(ad->PortList[0]);
    // Associated (a connection asked for and the association up, or an ad
    // hoc network running): no timer.
    const struct {
        ULONG connection, association, adhoc;
        bool associated;
    } rows[] = {
        {3, STA_CONNECTION_STATE_CONNECTED, 1, true},  {2, STA_CONNECTION_STATE_CONNECTED, 1, true},
        {1, STA_CONNECTION_STATE_CONNECTED, 1, false}, {0, 0, 4, true},
        {0, 0, 0x14, false},                           {0, 0, 1, false},
    };
    const ULONG connection = sta->connectionState, association = sta->associationState,
                adhoc = sta->AdHoc.adhocState;
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.connection << "/" << r.association << "/" << r.adhoc);
        sta->connectionState = r.connection;
        sta->associationState = r.association;
        sta->AdHoc.adhocState = r.adhoc;
        MpUsbSsScanNotify(ad, 0);
        EXPECT_EQ(ad->Ss->TimerArmed, r.associated ? 0 : 1);
        MpUsbSsScanNotify(ad, 1);
        EXPECT_EQ(ad->Ss->TimerArmed, 0);
    }
    sta->connectionState = connection;
    sta->associationState = association;
    sta->AdHoc.adhocState = adhoc;
    // A scan within 12 seconds cancels the timer: no suspend request.
    plat_power_clear();
    MpUsbSsScanNotify(ad, 0);
    EXPECT_EQ(ad->Ss->TimerArmed, 1);
    plat_clock_advance_ms(11000);
    plat_dpc_drain();
    MpUsbSsScanNotify(ad, 1);
    EXPECT_EQ(ad->Ss->TimerArmed, 0);
    plat_clock_advance_ms(2000);
    plat_dpc_drain();
    EXPECT_FALSE(has(plat_power_calls(), "notify " + BUS_OBJECT + " 1"));
    EXPECT_FALSE(MpUsbSsSuspended(ad));
    plat_clock_set_auto_advance(true);
}

TEST_F(SelectiveSuspendTest, IdleRequestCancelledByNdisCompletesOnce)
{
    start();
    const size_t blocks = plat_mem_outstanding();
    // The request stays with the bus for the idle period: the handler
    // answers at once and the cancel ends it.
    plat_usb_idle_hold(true);
    plat_power_clear();
    EXPECT_EQ(MpUsbIdleNotification(ad, FALSE), STATUS_PENDING);
    EXPECT_NE(ad->IdleIrp, nullptr);
    EXPECT_EQ(MpUsbIdleNotification(ad, FALSE), STATUS_DEVICE_BUSY) << "one request at a time";
    ASSERT_TRUE(plat_usb_idle_callback());
    MpUsbCancelIdleNotification(ad);
    EXPECT_EQ(ad->IdleIrp, nullptr);
    std::vector<std::string> want = {"idle-irp", "idle-confirm 3", "idle-irp-cancel", "idle-complete"};
    EXPECT_EQ(plat_power_calls(), want);
    EXPECT_EQ(plat_mem_outstanding(), blocks) << "the request and its record are freed";

    // A request the bus ends by itself completes the notification; a cancel
    // after that completes nothing twice.
    plat_power_clear();
    ad->SsEnabled = 1;
    EXPECT_EQ(MpUsbIdleNotification(ad, FALSE), STATUS_PENDING);
    ASSERT_TRUE(plat_usb_idle_complete(STATUS_UNSUCCESSFUL));
    MpUsbCancelIdleNotification(ad);
    EXPECT_EQ(plat_power_calls(), (std::vector<std::string>{"idle-irp", "idle-complete"}));
    EXPECT_EQ(plat_mem_outstanding(), blocks);

    // A request the bus ends at once: success leaves the notification open
    // for the cancel, which completes it only when NDIS enabled selective
    // suspend, and once.
    plat_usb_idle_hold(false, STATUS_SUCCESS);
    EXPECT_EQ(MpUsbIdleNotification(ad, FALSE), STATUS_PENDING);
    EXPECT_EQ(ad->IdleIrp, nullptr);
    plat_power_clear();
    ad->SsEnabled = 0;
    MpUsbCancelIdleNotification(ad);
    EXPECT_TRUE(plat_power_calls().empty());
    ad->SsEnabled = 1;
    MpUsbCancelIdleNotification(ad);
    MpUsbCancelIdleNotification(ad);
    EXPECT_EQ(plat_power_calls(), std::vector<std::string>{"idle-complete"});
    ad->SsEnabled = 0;
    plat_usb_idle_hold(false, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(MpUsbIdleNotification(ad, FALSE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(plat_mem_outstanding(), blocks);
}

// The bus never resumes: the sleep and the scan start each report the long
// wait and go on waiting until the resume comes.
TEST_F(SelectiveSuspendTest, AWaitForTheResumeReportsALongWait)
{
    start();
    struct {
        const char *who;
        void (*call)(MP_ADAPTER *);
    } rows[] = {
        {"MpSetPower",
         [](MP_ADAPTER *adapter) {
             ULONG state = MP_POWER_D3, read, needed;
             MpSetPower(adapter, &state, 4, &read, &needed);
         }},
        {"MpUsbSsScanNotify", [](MP_ADAPTER *adapter) { MpUsbSsScanNotify(adapter, 1); }},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.who);
        if (ad->DevicePowerState != MP_POWER_D0) {
            ULONG state = MP_POWER_D0, read, needed;
            ASSERT_EQ(MpSetPower(ad, &state, 4, &read, &needed), NDIS_STATUS_SUCCESS);
        }
        suspend_by_timer();
        sim_usb_bus_hold_resumes(bus, true);
        const size_t errlog = plat_errlog_entries().size();
        plat_dbg_clear();
        std::thread caller([&] { r.call(ad); });
        const std::string report =
            std::string(r.who) + " still waiting for the selective-suspend resume after 2000 ms";
        const bool reported = plat_dbg_wait_for(report.c_str(), 20000);
        // The bus resumes at last.
        sim_usb_bus_hold_resumes(bus, false);
        EXPECT_TRUE(sim_usb_bus_release_resume(bus)) << "no resume was asked for";
        plat_thread_join(caller);
        EXPECT_TRUE(reported) << "no report of the long wait";
        EXPECT_EQ(plat_errlog_entries().size(), errlog + 1);
        EXPECT_FALSE(MpUsbSsSuspended(ad));
    }
}

// The suspend object is open to any component: a value it does not define
// neither suspends nor resumes.
TEST_F(SelectiveSuspendTest, TheSuspendCallbackTakesOnlyItsTwoValues)
{
    start();
    for (ULONG_PTR v : {ULONG_PTR{2}, ULONG_PTR{3}, ULONG_PTR{5}, ~ULONG_PTR{0}}) {
        plat_dbg_clear();
        MpUsbSsCallback(ad, reinterpret_cast<PVOID>(v), nullptr);
        EXPECT_EQ(ad->Ss->SuspendState, MP_SS_IDLE) << v;
        EXPECT_FALSE(MpUsbSsSuspended(ad)) << v;
        EXPECT_TRUE(steps().empty()) << v;
    }
    EXPECT_TRUE(MpUsbHtcRunning(ad));
}

TEST_F(SelectiveSuspendTest, IdleNotificationNeedsTheSetting)
{
    plat_config_set_int("*SelectiveSuspend", 0);
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    ad = wyn_sim_adapter_context();
    EXPECT_EQ(ad->Ss, nullptr);
    EXPECT_EQ(MpUsbIdleNotification(ad, FALSE), STATUS_NOT_SUPPORTED);
    plat_power_clear();
    MpUsbCancelIdleNotification(ad);
    EXPECT_TRUE(plat_power_calls().empty());
}

} // namespace
