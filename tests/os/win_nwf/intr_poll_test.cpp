// The miniport's polled interrupt on the whole driver: a cause the
// simulated chip raises reaches its handler in the lower MAC.
#include "lmac/wyn_dev.h"
#include "lmac/wyn_intr.h"
#include "os/win_nwf/include/os_timer.h"
#include "os/win_nwf/wyn/wyn_hw.h"
#include "platform/control_config.h"
#include "sim_adapter_fixture.h"

namespace intr_poll_test {

// The whole driver on the simulated adapter: a beacon miss raised in the
// chip is found by the miniport's poll and handed to the upper layer.
class IntrPollTest : public InitializedAdapterTest {
protected:
    static int &bmiss_calls()
    {
        static int n = 0;
        return n;
    }
    static void on_bmiss(PVOID upper)
    {
        bmiss_calls()++;
        real_bmiss()(upper);
    }
    static wyn_dev_cb_fn &real_bmiss()
    {
        static wyn_dev_cb_fn f = nullptr;
        return f;
    }
};

TEST_F(IntrPollTest, TheMiniportsPollCarriesABeaconMissToTheUpperLayer)
{
    wyn_softc *sc = ad->HwDevice->sc_dev;
    ASSERT_NE(sc, nullptr);
    ASSERT_FALSE(sc->sc_flags & WYN_F_INVALID);
    // A recording copy of the callback table, forwarding to the glue's.
    static wyn_dev_callbacks table;
    const wyn_dev_callbacks *glue = sc->sc_ieee_ops;
    table = *glue;
    real_bmiss() = glue->bmiss;
    ASSERT_NE(real_bmiss(), nullptr);
    table.bmiss = &IntrPollTest::on_bmiss;
    sc->sc_ieee_ops = &table;
    bmiss_calls() = 0;

    sc->sc_imask |= WYN_INT_GLOBAL | WYN_INT_BMISS;
    sc->sc_ops.enable_interrupts(sc);
    ad->AdapterTimerPeriod = 50;
    MpTimerInit(ad->HwDevice->os_block, &ad->AdapterTimer, [](PVOID, PVOID, PVOID, PVOID) {});

    MpAdapterTimer(ad);
    EXPECT_EQ(bmiss_calls(), 0) << "nothing raised, nothing reported";
    // Receive and transmit ride along: the miniport's receive and send
    // roads run from the deferred handler.
    ASSERT_EQ(sc->sc_imask & (WYN_INT_RX | WYN_INT_TX), WYN_INT_RX | WYN_INT_TX);
    sim_chip_raise_intr(chip, WYN_INT_BMISS | WYN_INT_RX | WYN_INT_TX);
    MpAdapterTimer(ad);
    EXPECT_EQ(bmiss_calls(), 1);
    EXPECT_EQ(sc->sc_intr_stats.beacon_miss, 1u);
    EXPECT_EQ(sc->sc_intrstatus, 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x80), 0u) << "the causes were acknowledged";
    EXPECT_EQ(sim_chip_reg(chip, 0x84), 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x24), 1u) << "interrupts back on";
    EXPECT_TRUE(sim_chip_reg(chip, 0xa0) & WYN_INT_BMISS);
    MpAdapterTimer(ad);
    EXPECT_EQ(bmiss_calls(), 1) << "reported once";
    MpTimerCancel(&ad->AdapterTimer);
    sc->sc_ieee_ops = glue;
}

// The adapter's own timers, started by Initialize when the registry gives
// their periods, run on the platform clock without anyone calling them.
class AdapterTimersTest : public AdapterInitTest {
protected:
    void TearDown() override
    {
        if (ad) {
            plat_workitems_drain();
            halt(ad);
        }
        plat_config_clear();
        AdapterInitTest::TearDown();
    }

    static KEVENT &bmiss_seen()
    {
        static KEVENT e;
        return e;
    }
    static wyn_dev_cb_fn &real_bmiss()
    {
        static wyn_dev_cb_fn f = nullptr;
        return f;
    }
    static void on_bmiss(PVOID upper)
    {
        KeSetEvent(&bmiss_seen(), 0, FALSE);
        real_bmiss()(upper);
    }

    MP_ADAPTER *ad = nullptr;
};

TEST_F(AdapterTimersTest, ThePollingPeriodStartsTheAdapterTimerThatFindsARaisedCause)
{
    plat_config_set_int("watchdogPollingInterval", 20);
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    ad = wyn_sim_adapter_context();
    ASSERT_NE(ad, nullptr);
    wyn_softc *sc = ad->HwDevice->sc_dev;
    ASSERT_NE(sc, nullptr);
    static wyn_dev_callbacks table;
    const wyn_dev_callbacks *glue = sc->sc_ieee_ops;
    table = *glue;
    real_bmiss() = glue->bmiss;
    ASSERT_NE(real_bmiss(), nullptr);
    table.bmiss = &AdapterTimersTest::on_bmiss;
    KeInitializeEvent(&bmiss_seen(), NotificationEvent, FALSE);
    sc->sc_ieee_ops = &table;
    sc->sc_imask |= WYN_INT_GLOBAL | WYN_INT_BMISS;
    sc->sc_ops.enable_interrupts(sc);

    sim_chip_raise_intr(chip, WYN_INT_BMISS);
    // Far longer than the period: only a timer that never runs misses it.
    LARGE_INTEGER limit;
    limit.QuadPart = -10LL * 1000 * 1000; // 1 s
    EXPECT_EQ(KeWaitForSingleObject(&bmiss_seen(), Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS)
        << "the adapter timer never polled";
    EXPECT_EQ(sc->sc_intr_stats.beacon_miss, 1u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8c), 0u) << "the cause was acknowledged";
    sc->sc_ieee_ops = glue;
}

TEST_F(AdapterTimersTest, TheRadioPollTimerTurnsTheSoftwareRadioBackOn)
{
    plat_config_set_int("radioEnable", 1);
    plat_config_set_int("radioEnableInterval", 1);
    ASSERT_EQ(init(), NDIS_STATUS_SUCCESS);
    ad = wyn_sim_adapter_context();
    ASSERT_NE(ad, nullptr);
    ASSERT_EQ(ad->RadioPollPeriod, 1u);
    EXPECT_EQ(ad->RadioSwitchState, 0u) << "cleared when the poll timer starts";
    wyn_hw_set_sw_radio_on(ad->HwDevice, 0);
    ASSERT_FALSE(wyn_hw_get_sw_radio_on(ad->HwDevice));
    // The clock passes the poll's expiry once every thread has gone idle.
    NdisMSleep(1500 * 1000);
    plat_workitems_drain();
    EXPECT_TRUE(wyn_hw_get_sw_radio_on(ad->HwDevice)) << "the radio poll timer never ran";
    EXPECT_EQ(ad->RadioSwitchState, 1u);
    EXPECT_EQ(ad->RadioOn, 1);
}

} // namespace intr_poll_test
