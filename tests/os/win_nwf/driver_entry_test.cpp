/*
 * Runs the driver's load, unload and shutdown entry points against a simulated platform and judges
 * them by the records that platform keeps. The load tests set a version or a failure first, call
 * DriverEntry through load(), read back a snapshot of the registration, and finish with MPUnload
 * where the load succeeded. The shutdown tests never load the driver: they hand MPShutdown an
 * adapter wired up by hand and look at which device and adapter words changed. The last test
 * checks header validation of the PM parameters alone, without a device.
 */
#include <cstring>
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "htc/qfw/winvista/os/qfw_os_mem_pvt.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/extsta/Sta_main.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "support/platform_fixture.h"

namespace {

class DriverEntryTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // The handle is a driver global that outlives a test, so it is cleared here; otherwise a
        // load that fails could see the handle of an earlier test.
        g_MpNdisMiniportDriverHandle = nullptr;
    }
    void TearDown() override
    {
        // Runs before the base teardown, while the platform that supplied the blocks is still up.
        qfw_os_mem_leak_walk();
        PlatformTest::TearDown();
    }
    NTSTATUS load() { return DriverEntry(&driver_, &path_); }

    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    // Lengths are in bytes: three 2-byte characters make 6, and the terminator brings the maximum
    // to 8.
    UNICODE_STRING path_{6, 8, text_};
};

// One NDIS version and the characteristics expected for it. Revision 2 is 8 bytes longer than
// revision 1 (80 against 72), the room of the two direct OID handlers at 4 bytes a pointer.
struct VersionRow {
    UINT ndis;
    UCHAR revision;
    USHORT size;
    UCHAR minor;
    bool selective_suspend;
};

class DriverEntryVersionTest : public DriverEntryTest,
                               public ::testing::WithParamInterface<VersionRow> {};

// Follows one driver life in order: load, compare the registered table, call SetOptions, then
// unload. The last two go through the registered pointers, so the table is shown to work as well
// as to match.
TEST_P(DriverEntryVersionTest, CharacteristicsFollowTheNdisVersion)
{
    const VersionRow &row = GetParam();
    // Must come before the load, because DriverEntry picks the revision, size and minor version
    // from it.
    plat_ndis_set_version(row.ndis);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    plat_ndis_registration reg = plat_ndis_registration_state();
    ASSERT_TRUE(reg.registered);
    // A reference into the local snapshot, so it follows reg when that is refreshed below; the
    // handlers called later come from the newest snapshot.
    const auto &c = reg.chars;
    EXPECT_EQ(c.Header.Type, 0x8A);
    EXPECT_EQ(c.Header.Revision, row.revision);
    EXPECT_EQ(c.Header.Size, row.size);
    EXPECT_EQ(c.MajorNdisVersion, 6);
    EXPECT_EQ(c.MinorNdisVersion, row.minor);
    EXPECT_EQ(c.MajorDriverVersion, 1);
    EXPECT_EQ(c.MinorDriverVersion, 9);
    EXPECT_EQ(c.Flags, 0u);
    EXPECT_EQ(c.SetOptionsHandler, &MPSetOptions);
    EXPECT_EQ(c.InitializeHandlerEx, &MPInitialize);
    EXPECT_EQ(c.HaltHandlerEx, &MPHalt);
    EXPECT_EQ(c.UnloadHandler, &MPUnload);
    EXPECT_EQ(c.PauseHandler, &MPPause);
    EXPECT_EQ(c.RestartHandler, &MPRestart);
    EXPECT_EQ(c.OidRequestHandler, &MPOidRequest);
    EXPECT_EQ(c.SendNetBufferListsHandler, &MPSendNetBufferLists);
    EXPECT_EQ(c.ReturnNetBufferListsHandler, &MPReturnNetBufferLists);
    EXPECT_EQ(c.CancelSendHandler, &MPCancelSend);
    EXPECT_EQ(c.CheckForHangHandlerEx, &MPCheckForHang);
    EXPECT_EQ(c.ResetHandlerEx, &MPReset);
    EXPECT_EQ(c.DevicePnPEventNotifyHandler, &MPDevicePnPEvent);
    EXPECT_EQ(c.ShutdownHandlerEx, &MPShutdown);
    // Only checked for presence here; the revision 2 branch then requires the direct cancel
    // handler to be this same function.
    ASSERT_NE(c.CancelOidRequestHandler, nullptr);
    // A revision 1 table ends before the direct OID handlers, so they are compared only for
    // revision 2.
    if (row.revision == 2) {
        EXPECT_EQ(c.DirectOidRequestHandler, &MPDirectOidRequest);
        EXPECT_EQ(c.CancelDirectOidRequestHandler, c.CancelOidRequestHandler);
    }
    // The KMDF driver was made without a device-add callback and without
    // taking over the dispatch table.
    plat_wdf_state wdf = plat_wdf_state_get();
    EXPECT_TRUE(wdf.driver_exists);
    EXPECT_EQ(wdf.last_config.EvtDriverDeviceAdd, nullptr);
    // Masked so that other init flags may be set without failing the test.
    EXPECT_EQ(wdf.last_config.DriverInitFlags & WdfDriverInitNoDispatchOverride,
              WdfDriverInitNoDispatchOverride);

    EXPECT_EQ(c.SetOptionsHandler(reg.driver_handle, nullptr), NDIS_STATUS_SUCCESS);
    reg = plat_ndis_registration_state();
    // The optional selective-suspend handlers are registered from 0x6001E on; below that
    // SetOptions still succeeds but makes no optional call.
    EXPECT_EQ(reg.have_ss, row.selective_suspend);
    EXPECT_EQ(reg.optional_calls, row.selective_suspend ? 1 : 0);
    if (row.selective_suspend) {
        EXPECT_EQ(reg.ss.Header.Type, 0xB4);
        EXPECT_EQ(reg.ss.Header.Revision, 1);
        EXPECT_EQ(reg.ss.Header.Size, 16);
        EXPECT_EQ(reg.ss.Flags, 0u);
        EXPECT_NE(reg.ss.IdleNotificationHandler, nullptr);
        EXPECT_NE(reg.ss.CancelIdleNotificationHandler, nullptr);
    }
    // The selective-suspend record does not outlive SetOptions.
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);

    c.UnloadHandler(&driver_);
    reg = plat_ndis_registration_state();
    EXPECT_FALSE(reg.registered);
    EXPECT_EQ(reg.deregister_calls, 1);
    EXPECT_EQ(plat_wdf_state_get().miniport_unload_calls, 1);
    EXPECT_FALSE(plat_wdf_state_get().driver_exists);
}

// The high word is the major version and the low word the minor, so 0x6001E is 6.30. The rows sit
// on both sides of each change: 0x60001 and 0x60002 for the revision, 0x6001D and 0x6001E for
// minor 30 and selective suspend. 0x60028 is 6.40 and still expects 30.
INSTANTIATE_TEST_SUITE_P(Versions, DriverEntryVersionTest,
                         ::testing::Values(VersionRow{0x60000, 1, 72, 0, false},
                                           VersionRow{0x60001, 1, 72, 0, false},
                                           VersionRow{0x60002, 2, 80, 20, false},
                                           VersionRow{0x60014, 2, 80, 20, false},
                                           VersionRow{0x6001D, 2, 80, 20, false},
                                           VersionRow{0x6001E, 2, 80, 30, true},
                                           VersionRow{0x60028, 2, 80, 30, true}));

TEST_F(DriverEntryTest, KmdfDriverCreationIsRetriedTenTimesOneSecondApart)
{
    // Lets waits move the simulated clock, so the retry delays can be measured without real time
    // passing.
    plat_clock_set_auto_advance(true);
    ULONGLONG t0 = plat_clock_now_us();
    plat_fail_at("wdf_driver", 1, 10);
    EXPECT_EQ(load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(plat_wdf_state_get().driver_create_calls, 10);
    // Ten attempts have nine waits between them: 9 times 1,000,000 microseconds. A wait after the
    // final failure would give 10,000,000.
    EXPECT_EQ(plat_clock_now_us() - t0, 9000000u);
    // The KMDF driver comes first, so when it cannot be made NDIS is never asked to register.
    EXPECT_EQ(plat_ndis_registration_state().register_calls, 0);
}

TEST_F(DriverEntryTest, KmdfDriverCreationSucceedsOnTheLastTry)
{
    plat_clock_set_auto_advance(true);
    // Fails calls 1 to 9 and lets the tenth through, the last one the retry loop makes.
    plat_fail_at("wdf_driver", 1, 9);
    EXPECT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(plat_wdf_state_get().driver_create_calls, 10);
    EXPECT_TRUE(plat_ndis_registration_state().registered);
    MPUnload(&driver_);
}

TEST_F(DriverEntryTest, FailedRegistrationDeregistersOnlyAHandleItGot)
{
    for (bool handle : {true, false}) {
        // Each round needs fresh counters, and the global handle is cleared too, so that the
        // second round cannot deregister what the first one wrote.
        plat_reset();
        g_MpNdisMiniportDriverHandle = nullptr;
        // The flag says whether the failing registration still writes a handle; only then is there
        // something to deregister.
        plat_ndis_fail_register(NDIS_STATUS_RESOURCES, handle);
        EXPECT_EQ(load(), NDIS_STATUS_RESOURCES);
        plat_ndis_registration reg = plat_ndis_registration_state();
        EXPECT_FALSE(reg.registered);
        EXPECT_EQ(reg.deregister_calls, handle ? 1 : 0) << "handle written: " << handle;
    }
}

TEST_F(DriverEntryTest, SetOptionsReportsAMissingRecord)
{
    // A version that registers selective suspend, since an older one has no record to allocate and
    // nothing would fail.
    plat_ndis_set_version(0x6001E);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    // Set after the load, so the first allocation counted is the one SetOptions makes and not one
    // of DriverEntry's.
    plat_fail_at("mem", 1);
    EXPECT_EQ(MPSetOptions(g_MpNdisMiniportDriverHandle, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(plat_ndis_registration_state().have_ss);
    MPUnload(&driver_);
}

TEST_F(DriverEntryTest, UnloadReleasesEveryTrackedBlock)
{
    ASSERT_EQ(load(), STATUS_SUCCESS);
    // Taken after the load, so blocks the load itself holds are not counted as leaks.
    size_t before = plat_mem_outstanding();
    for (int i = 0; i < 3; ++i)
        qfw_os_mem_alloc_tracked(nullptr, 100, POOL_TAG("WynM"), 16, "leak", i, 0);
    EXPECT_EQ(plat_mem_outstanding(), before + 3);
    MPUnload(&driver_);
    EXPECT_EQ(plat_mem_outstanding(), before);
    EXPECT_EQ(qfw_os_mem_tracked_count(), 0u);
    EXPECT_TRUE(dbg().empty());
}

// HTC keeps the callbacks of the first bring-up of a driver load; the
// next load's are its own, not those of a driver that unloaded.
TEST_F(DriverEntryTest, UnloadEndsHtcsCallbacks)
{
    // Static because lambdas without captures, which convert to plain function pointers, can reach
    // them; they are zeroed by hand so a repeated run starts clean.
    static int earlier, later;
    static HtcTarget *made;
    earlier = later = 0;
    made = nullptr;
    static const HTC_INIT_INFO first{[](wyn_hw_os_block *, HtcTarget *) { return ++earlier, -1; }, nullptr};
    // Keeps the target it is given before refusing with -1, so the test can destroy it afterwards.
    static const HTC_INIT_INFO second{[](wyn_hw_os_block *, HtcTarget *htc) {
                                          made = htc;
                                          return ++later, -1;
                                      },
                                      nullptr};
    ASSERT_EQ(load(), STATUS_SUCCESS);
    HTCInit(&first);
    MPUnload(&driver_);
    ASSERT_EQ(load(), STATUS_SUCCESS);
    HTCInit(&second);
    wyn_hw_os_block osb{};
    EXPECT_EQ(HIFDeviceInserted(&osb), -1) << "the create callback refused";
    EXPECT_EQ(earlier, 0) << "the unloaded driver's callback answered";
    EXPECT_EQ(later, 1);
    // The callback refused, so the test clears up itself: it detaches the device while osb is
    // still in scope, then destroys the target if one was handed over.
    HIF_USBDeviceDetached(&osb);
    if (made)
        HTCDestroy(made);
    MPUnload(&driver_);
}

TEST_F(DriverEntryTest, DeviceContextHoldsTheAdapter)
{
    ASSERT_EQ(load(), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    // Tells the framework which context to allocate with the device; the accessor below depends on
    // it.
    attrs.ContextTypeInfo = &MP_DEVICE_CONTEXT_TYPE_INFO;
    WDFDEVICE device = nullptr;
    ASSERT_EQ(WdfDeviceMiniportCreate(MpGetWdfDriver(), &attrs, nullptr, nullptr, nullptr, &device),
              STATUS_SUCCESS);
    MP_ADAPTER adapter{};
    MpGetDeviceContext(device)->Adapter = &adapter;
    EXPECT_EQ(MpGetDeviceContext(device)->Adapter, &adapter);
    // The device goes before the driver it was created under.
    WdfObjectDelete(device);
    MPUnload(&driver_);
}

// Shutdown: the adapter, its settings and ports, built by hand.
class ShutdownTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        adapter_.RegInfo = &reg_;
        adapter_.HwDevice = &dev_;
        dev_.os_block = &os_;
        os_.Adapter = &adapter_;
        // The started and rfkill words begin nonzero so that a shutdown which clears them can be
        // told from one that leaves them alone.
        dev_.started = 1;
        dev_.rfkill_event = 1;
        adapter_.SsEnabled = 1;
        // Already in D3: the set-power request of the wake branch has nothing
        // to do here, and these tests look at the records the shutdown
        // applies (the D3 transition of a live device has its own tests).
        adapter_.DevicePowerState = NdisDeviceStateD3;
    }
    void wake_switches(UCHAR a, UCHAR b)
    {
        reg_.Group4[MP_REG4_WAKE_AT_SHUTDOWN_A] = a;
        reg_.Group4[MP_REG4_WAKE_AT_SHUTDOWN_B] = b;
    }
    // A station counts as connected only when both state words say so; unconnected sets both to 0.
    static void make_station(MP_STA_PORT &p, bool connected)
    {
        p.Common.PortType = MP_PORT_TYPE_EXTSTA;
        p.connectionState = connected ? STA_CONNECTION_BLOCK_STATE_ACTIVE : 0;
        p.associationState = connected ? STA_CONNECTION_STATE_CONNECTED : 0;
    }

    MP_REG_INFO reg_{};
    MP_ADAPTER adapter_{};
    wyn_hw_device dev_{};
    wyn_hw_os_block os_{};
};

TEST_F(ShutdownTest, WithoutBothWakeSwitchesTheDeviceStops)
{
    for (auto sw : {std::pair<UCHAR, UCHAR>{0, 0}, {1, 0}, {0, 1}}) {
        wake_switches(sw.first, sw.second);
        // Set again in each pass because the shutdown before it cleared both words. SsEnabled is
        // not, as no pass may touch it.
        dev_.started = 1;
        dev_.rfkill_event = 1;
        MPShutdown(&adapter_, NdisShutdownPowerOff);
        EXPECT_EQ(dev_.started, 0);
        EXPECT_EQ(dev_.rfkill_event, 0);
        EXPECT_EQ(adapter_.SsEnabled, 1u) << "no PM parameters without the switches";
    }
}

TEST_F(ShutdownTest, WithoutAConnectedStationTheDeviceKeepsRunning)
{
    wake_switches(1, 1);
    MP_STA_PORT idle{};
    make_station(idle, false);
    MP_STA_PORT other{};
    make_station(other, true);
    other.Common.PortType = 2; // not a station, whatever its state says
    // Slot 1 stays null, so the search has to step over an empty slot to reach the second port.
    adapter_.PortList[0] = &idle.Common;
    adapter_.PortList[2] = &other.Common;
    MPShutdown(&adapter_, NdisShutdownPowerOff);
    EXPECT_EQ(dev_.started, 1);
    EXPECT_EQ(adapter_.SsEnabled, 1u);
}

TEST_F(ShutdownTest, AConnectedStationArmsWakeThroughPmParameters)
{
    wake_switches(1, 1);
    MP_STA_PORT sta{};
    make_station(sta, true);
    adapter_.PortList[3] = &sta.Common;
    MPShutdown(&adapter_, NdisShutdownPowerOff);
    // The PM parameters were applied (no selective-suspend flag in them), and
    // the device was not stopped directly.
    EXPECT_EQ(adapter_.SsEnabled, 0u);
    EXPECT_EQ(dev_.started, 1);
}

// The wake branch looks for the first station port that is connected,
// applies one wake record for it (a valid header, no selective-suspend
// flag, so the adapter's selective-suspend word clears) and leaves the
// device running. Each record asks the lower MAC once whether wake-on-WLAN
// is on, which counts the records.
TEST_F(ShutdownTest, TheWakeBranchAppliesOneRecordForTheFirstConnectedStation)
{
    static int records;
    wyn_dev_ops ops{};
    // The only operation filled in; the others stay null, so the path under test has to manage
    // without them. Answering FALSE reports wake on WLAN as off.
    ops.wow_enabled = [](wyn_softc *) -> BOOLEAN {
        ++records;
        return FALSE;
    };
    wyn_softc sc{};
    dev_.sc_dev = &sc;
    dev_.sc_ops = &ops;
    wake_switches(1, 1);
    // HALF is associated while its connection state is still 0; OTHER has both connected states
    // but a port type that is not a station.
    enum Kind { NONE, IDLE, HALF, CONNECTED, OTHER };
    struct Row {
        const char *name;
        Kind slots[MP_MAX_NUMBER_OF_PORT];
        int records;
    };
    const Row rows[] = {
        {"a connected station in the last slot", {NONE, NONE, NONE, NONE, CONNECTED}, 1},
        {"two connected stations: the first only", {IDLE, CONNECTED, OTHER, CONNECTED, NONE}, 1},
        {"connected but another port type", {OTHER, NONE, NONE, NONE, NONE}, 0},
        {"associated but blocked, or idle", {HALF, IDLE, NONE, NONE, NONE}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // New for each row, which is why the port list is emptied at the end of the pass: its
        // pointers would outlive these ports.
        MP_STA_PORT ports[MP_MAX_NUMBER_OF_PORT]{};
        for (ULONG i = 0; i < MP_MAX_NUMBER_OF_PORT; ++i) {
            adapter_.PortList[i] = r.slots[i] == NONE ? nullptr : &ports[i].Common;
            make_station(ports[i], r.slots[i] == CONNECTED || r.slots[i] == OTHER);
            if (r.slots[i] == OTHER)
                ports[i].Common.PortType = 2;
            if (r.slots[i] == HALF)
                ports[i].associationState = STA_CONNECTION_STATE_CONNECTED;
        }
        records = 0;
        adapter_.SsEnabled = 1;
        dev_.started = 1;
        dev_.rfkill_event = 1;
        MPShutdown(&adapter_, NdisShutdownPowerOff);
        EXPECT_EQ(records, r.records);
        EXPECT_EQ(adapter_.SsEnabled, r.records ? 0u : 1u) << "a valid record without the selective-suspend flag";
        EXPECT_EQ(dev_.started, 1) << "the device is not stopped";
        EXPECT_EQ(dev_.rfkill_event, 1);
        for (MP_PORT *&p : adapter_.PortList)
            p = nullptr;
    }
    // Both point at locals of this test, so they are dropped before those go out of scope.
    dev_.sc_dev = nullptr;
    dev_.sc_ops = nullptr;
}

TEST(PmParameters, HeaderIsChecked)
{
    NDIS_PM_PARAMETERS pm{};
    pm.Header = {0x80, 1, 4};
    // A null device with a valid header succeeds, so any failure below comes from the header
    // alone.
    EXPECT_EQ(wyn_hw_set_pm_parameters(nullptr, &pm), NDIS_STATUS_SUCCESS);
    // Each header has one field wrong: the type, a revision below 1, or a size below 4.
    for (NDIS_OBJECT_HEADER bad : {NDIS_OBJECT_HEADER{0x81, 1, 4}, NDIS_OBJECT_HEADER{0x80, 0, 4},
                                   NDIS_OBJECT_HEADER{0x80, 1, 3}}) {
        pm.Header = bad;
        EXPECT_EQ(wyn_hw_set_pm_parameters(nullptr, &pm), NDIS_STATUS_INVALID_DATA);
    }
}

} // namespace
