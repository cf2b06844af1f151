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
#include "sim/sim_eeprom_gen.h"
#include "support/platform_fixture.h"
#include "tools/wyn-sim/sim_adapter.h"

namespace sim_adapter_fixture {

inline void reg_hook(void *ctx, ULONG addr, ULONG *value, bool write)
{
    auto *chip = static_cast<sim_chip *>(ctx);
    if (write)
        sim_chip_write(chip, addr, *value);
    else
        *value = sim_chip_read(chip, addr);
}

class AdapterInitTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        ASSERT_EQ(MpWdfDriverCreate(&driver_, &path_), STATUS_SUCCESS);
        HifDeviceOps ops{HTCCreate, HTCTargetRemovedHandler};
        HIFRegisterCallbacks(&ops);
        wyn_sim_adapter_create_device(&a);
        sim_chip_config cc;
        cc.mac_version = 128;
        cc.mac_rev = 2;
        chip = sim_chip_create(cc);
        sim_chip_load_eeprom(chip, sim_eeprom_build(sim_eeprom_opts{}));
        sim_htc_set_reg_hook(a.target, reg_hook, chip);
        // Downloads sleep, WMI and HTC wait for their answers, threads stop:
        // time jumps once nothing else can end a wait.
        plat_clock_set_auto_advance(true);
        plat_clock_set_advance_when_idle(true);
    }

    void TearDown() override
    {
        for (auto &v : sim_usb_violations(a.dev))
            ADD_FAILURE() << "usb: " << v;
        for (auto &v : sim_htc_violations(a.target))
            ADD_FAILURE() << "target: " << v;
        sim_htc_set_reg_hook(a.target, nullptr, nullptr);
        wyn_sim_adapter_down(&a);
        sim_chip_destroy(chip);
        plat_usb_drain();
        WdfDriverMiniportUnload(MpGetWdfDriver());
        PlatformTest::TearDown();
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
        for (auto &v : sim_usb_violations(a.dev))
            ADD_FAILURE() << "usb: " << v;
        for (auto &v : sim_htc_violations(a.target))
            ADD_FAILURE() << "target: " << v;
        sim_htc_set_reg_hook(a.target, nullptr, nullptr);
        wyn_sim_adapter_down(&a);
        plat_usb_drain();
        wyn_sim_adapter_create_device(&a);
        sim_htc_set_reg_hook(a.target, reg_hook, chip);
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
    DRIVER_OBJECT driver_{};
    WCHAR text_[4] = u"wyn";
    UNICODE_STRING path_{6, 8, text_};
};

} // namespace sim_adapter_fixture
using sim_adapter_fixture::AdapterInitTest;
