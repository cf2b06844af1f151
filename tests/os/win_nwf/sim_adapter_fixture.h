// The whole driver on the simulated adapter: Initialize and Halt through
// the NDIS entry points, with the simulated chip behind the target.
#pragma once
#include <string>
#include <vector>
#include "hal/wyn_hal.h"
#include "os/win_nwf/Mp_main.h"
#include "platform/control_config.h"
#include "platform/control_ndis_records.h"
#include "sim/sim_chip.h"
#include "tools/wyn-sim/road_session.h"
#include "tools/wyn-sim/sim_adapter.h"
#include "wdf_driver_fixture.h"

namespace sim_adapter_fixture {

class AdapterInitTest : public WdfDriverTest {
protected:
    void SetUp() override
    {
        WdfDriverTest::SetUp();
        if (HasFatalFailure())
            return;
        wyn_sim_adapter_create_device(&a);
        chip = wyn_sim_adapter_chip_behind(&a);
        // Downloads sleep, WMI and HTC wait for their answers, threads stop:
        // time jumps once nothing else can end a wait.
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
    }

    void TearDown() override
    {
        device_down();
        sim_chip_destroy(chip);
        WdfDriverTest::TearDown();
    }

    NDIS_STATUS init(int failStep = 0)
    {
        wyn_sim_adapter_prepare(&a, 0x0108);
        sim_usb_plug(a.dev);
        if (failStep) {
            EXPECT_TRUE(wyn_sim_adapter_fail_init_step(&a, failStep));
        }
        plat_dbg_clear();
        NDIS_STATUS s = MPInitialize(&handle_, nullptr, nullptr);
        plat_fail_clear();
        plat_usb_drain();
        return s;
    }

    void halt(MP_ADAPTER *adapter)
    {
        plat_dbg_clear();
        MPHalt(adapter, NdisHaltDeviceDisabled);
        plat_usb_drain();
    }

    // The next round of a table starts from a device never used.
    void fresh_device()
    {
        device_down();
        plat_usb_drain();
        wyn_sim_adapter_create_device(&a);
        sim_htc_set_reg_hook(a.target, wyn_sim_adapter_reg_hook, chip);
    }

    // Fails the test on any misuse the device saw, then unhooks the chip
    // and takes the device down.
    void device_down()
    {
        for (auto &v : sim_usb_violations(a.dev))
            ADD_FAILURE() << "usb: " << v;
        for (auto &v : sim_htc_violations(a.target))
            ADD_FAILURE() << "target: " << v;
        sim_htc_set_reg_hook(a.target, nullptr, nullptr);
        wyn_sim_adapter_down(&a);
    }

    // The unwinding and halt steps in the order they ran.
    static std::vector<std::string> steps()
    {
        std::vector<std::string> out;
        for (std::string t : plat_dbg_texts()) {
            if (t.rfind("wyn: ", 0) != 0)
                continue;
            while (!t.empty() && t.back() == '\n')
                t.pop_back();
            out.push_back(t.substr(5));
        }
        return out;
    }

    std::vector<UCHAR> attribute_types()
    {
        std::vector<UCHAR> out;
        for (const plat_ndis_event &e : plat_ndis_events())
            if (e.kind == PLAT_EV_ATTRIBUTES)
                out.push_back(e.type);
        return out;
    }

    wyn_sim_adapter a;
    sim_chip *chip = nullptr;
    char handle_ = 0;
};

// The adapter up through Initialize for the whole test; teardown halts it
// unless the test took it down itself.
class InitializedAdapterTest : public AdapterInitTest {
protected:
    void SetUp() override
    {
        AdapterInitTest::SetUp();
        ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
        ad = wyn_sim_adapter_context();
        ASSERT_NE(ad, nullptr);
    }

    void TearDown() override
    {
        plat_workitems_drain();
        if (ad)
            halt(ad);
        AdapterInitTest::TearDown();
    }

    MP_ADAPTER *ad = nullptr;
};

} // namespace sim_adapter_fixture
using sim_adapter_fixture::AdapterInitTest;
using sim_adapter_fixture::InitializedAdapterTest;
