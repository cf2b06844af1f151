// Selective suspend with the simulated device following the bus: the idle
// adapter asks for a suspend and the device goes quiet; a scan start asks
// for the resume and the device answers again; the driver sends nothing
// to the device while it is suspended.
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "os/win_nwf/htc_usb/Mp_SelectiveSuspend.h"
#include "os/win_nwf/sim_adapter_fixture.h"
#include "sim/sim_usb_bus.h"

namespace {

class StaUsbSuspendTest : public AdapterInitTest {
protected:
    void SetUp() override
    {
        AdapterInitTest::SetUp();
        if (HasFatalFailure())
            return;
        plat_config_set_int("*SelectiveSuspend", 1);
        bus = sim_usb_bus_attach();
        ASSERT_NE(bus, nullptr);
    }

    void TearDown() override
    {
        if (ad)
            halt(ad);
        sim_usb_bus_detach(bus);
        AdapterInitTest::TearDown();
    }

    sim_usb_bus *bus = nullptr;
    MP_ADAPTER *ad = nullptr;
};

TEST_F(StaUsbSuspendTest, TheDeviceSuspendsAndResumesOnTheBussRequests)
{
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    ad = wyn_sim_adapter_context();
    ASSERT_NE(ad, nullptr);
    ASSERT_NE(ad->Ss, nullptr);
    ASSERT_EQ(MPRestart(ad, nullptr), NDIS_STATUS_SUCCESS);
    sim_usb_bus_set_device(bus, a.dev);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        plat_dbg_clear();
        MpUsbSsScanNotify(ad, 0);
        ASSERT_TRUE(plat_dbg_wait_for("wyn: ss: suspended", 20000)) << "the suspend never ended";
        EXPECT_TRUE(MpUsbSsSuspended(ad));
        EXPECT_TRUE(sim_usb_suspended(a.dev));
        EXPECT_EQ(sim_usb_suspend_count(a.dev), round);
        MpUsbSsScanNotify(ad, 1);
        EXPECT_FALSE(MpUsbSsSuspended(ad));
        EXPECT_FALSE(sim_usb_suspended(a.dev));
        EXPECT_EQ(sim_usb_resume_count(a.dev), round);
        plat_usb_drain();
        EXPECT_TRUE(MpUsbHtcRunning(ad)) << "the device answers again after the resume";
    }
    EXPECT_TRUE(sim_usb_violations(a.dev).empty()) << sim_usb_violations(a.dev).front();
    ASSERT_EQ(MPPause(ad, nullptr), NDIS_STATUS_SUCCESS);
}

} // namespace
