// The miniport's WDF driver created, with the HIF callbacks pointed at
// HTC, for the tests that bring a simulated adapter up; teardown drains
// the bus and unloads the driver.
#pragma once
#include "htc/htc/hif.h"
#include "htc/htc/htc.h"
#include "os/win_nwf/Mp_main.h"
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "platform/control_usb.h"
#include "support/platform_fixture.h"

class WdfDriverTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_EQ(MpWdfDriverCreate(&driver_, &path_), STATUS_SUCCESS);
        // Another test of this program may have put its own HIF callbacks in.
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
    }

    void TearDown() override
    {
        plat_usb_drain();
        WdfDriverMiniportUnload(MpGetWdfDriver());
        PlatformTest::TearDown();
    }

    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    UNICODE_STRING path_{6, 8, text_};
};
