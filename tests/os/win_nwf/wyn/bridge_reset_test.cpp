// The lower MAC's reset requests reach the miniport: each runs the
// adapter's hang recovery (its internal 802.11 reset) once, on the whole
// driver over the simulated adapter.
#include <memory>
#include <string>
#include "htc/htc/wmi.h"
#include "lmac/wyn_dev.h"
#include "os/win_nwf/sim_adapter_fixture.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "sim/sim_htc_target.h"

namespace bridge_reset_test {

class BridgeResetTest : public InitializedAdapterTest {
protected:
    int recoveries()
    {
        int n = 0;
        for (const std::string &t : plat_dbg_texts())
            if (t.find("wyn-hang: recovery requested") != std::string::npos)
                ++n;
        return n;
    }
    bool chip_reset_seen()
    {
        for (auto &r : sim_htc_wmi_log(a.target))
            if (r.id == WMI_STOP_RECV_CMDID)
                return true;
        return false;
    }
};

// Each way the lower MAC asks: a transmit-power scale change, a chain-mask
// update for the channel and an operating-mode change.
TEST_F(BridgeResetTest, EachLowerMacRequestRunsTheHangRecovery)
{
    wyn_softc *sc = ad->HwDevice->sc_dev;
    const wyn_dev_ops *ops = ad->HwDevice->sc_ops;
    ASSERT_NE(sc, nullptr);
    struct request_case {
        const char *name;
        void (*ask)(wyn_softc *, const wyn_dev_ops *);
    };
    static const request_case cases[] = {
        {"tx power scale", [](wyn_softc *s, const wyn_dev_ops *o) {
             ULONG v = 3;
             o->set_config(s, 20, &v);
         }},
        {"chain masks", [](wyn_softc *s, const wyn_dev_ops *o) { o->update_chainmask_for_channel(s, 1); }},
        {"operating mode", [](wyn_softc *s, const wyn_dev_ops *o) { o->set_opmode(s, s->sc_opmode == 6 ? 1 : 6); }},
        {"calibration pass whose gain state asks for one", [](wyn_softc *s, const wyn_dev_ops *) {
             auto saved = s->sc_hal->ops.nop84;
             s->sc_hal->ops.nop84 = [](wyn_hal *) -> int { return 2; };
             s->sc_cal_longcal_time = OS_GET_UPTIME_MS() - 30000; // the long calibration is due
             wyn_calibrate(s);
             s->sc_hal->ops.nop84 = saved;
         }},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        plat_workitems_drain();
        plat_usb_drain();
        sim_htc_clear_logs(a.target);
        plat_dbg_clear();
        const LONG asks = sc->sc_reset_asks;
        c.ask(sc, ops);
        EXPECT_EQ(sc->sc_reset_asks, asks + 1);
        EXPECT_EQ(recoveries(), 1) << "the request reached the miniport";
        plat_workitems_drain();
        plat_usb_drain();
        EXPECT_TRUE(chip_reset_seen()) << "the internal reset went down to the chip";
        EXPECT_EQ(ad->Flags & (MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_NO_TX_KICK), 0u);
        EXPECT_EQ(ad->PendingWorkItems, 0);
    }
}

// A lower MAC that the adapter's bridge device does not hold (one being
// attached, or let go) asks nobody: the request is only counted.
TEST_F(BridgeResetTest, ARequestFromADeviceTheAdapterDoesNotHoldIsOnlyCounted)
{
    auto stray = std::make_unique<wyn_softc>();
    stray->sc_osdev = ad->HwDevice->os_block;
    plat_dbg_clear();
    wyn_schedule_reset(stray.get());
    EXPECT_EQ(stray->sc_reset_asks, 1);
    EXPECT_EQ(recoveries(), 0);
}

} // namespace bridge_reset_test
