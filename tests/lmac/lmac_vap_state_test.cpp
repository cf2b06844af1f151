// Vap down, listen, join and up against the simulated chip's registers;
// the calibration schedule; calibration beside a chip reset.
#include <gtest/gtest.h>
#include <future>
#include <thread>
#include <vector>
#include "tests/lmac/lmac_chan_fixture.h"

namespace {

const UCHAR AP[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR AP2[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};

class VapStateTest : public LmacChanTest {
protected:
    void SetUp() override
    {
        LmacChanTest::SetUp();
        real_set_interrupts = sc->sc_hal->ops.wh_set_interrupts;
        sc->sc_hal->ops.wh_set_interrupts = &VapStateTest::rec_set_interrupts;
    }
    void TearDown() override
    {
        for (ULONG id = 0; id < WYN_MAX_VAPS; ++id)
            if (wyn_dev_vap_of(sc, id))
                ops->vap_detach(sc, id);
        sc->sc_hal->ops.wh_set_interrupts = real_set_interrupts;
        if (real_get_capability)
            sc->sc_hal->ops.wh_vanta_get_capability = real_get_capability;
        LmacChanTest::TearDown();
    }
    static ULONG rec_set_interrupts(wyn_hal *h, ULONG set, int keep)
    {
        auto *t = static_cast<VapStateTest *>(me());
        t->intr_sets.push_back(set);
        return t->real_set_interrupts(h, set, keep);
    }
    // The chip's capabilities with the hardware beacon filter (47) added.
    static int with_beacon_filter(wyn_hal *h, ULONG cap, ULONG sub, ULONG *out)
    {
        return cap == 47 ? 0 : static_cast<VapStateTest *>(me())->real_get_capability(h, cap, sub, out);
    }
    void add_vap(ULONG id, ULONG opmode) { ASSERT_EQ(ops->vap_attach(sc, id, &upper, opmode, opmode, 0), 0); }
    // A station vap joined and up with the access point.
    void station_up(ULONG id, const UCHAR *bssid, USHORT aid)
    {
        ASSERT_EQ(ops->vap_join(sc, id, bssid, 0x2), 0);
        ASSERT_EQ(ops->vap_up(sc, id, bssid, aid, 0x2), 0);
    }
    bool chip_bssid_is(const UCHAR *b)
    {
        sim_chip_rx_view v = sim_chip_rx(chip);
        return std::memcmp(v.bssid, b, 6) == 0;
    }

    ULONG (*real_set_interrupts)(wyn_hal *, ULONG, int) = nullptr;
    int (*real_get_capability)(wyn_hal *, ULONG, ULONG, ULONG *) = nullptr;
    std::vector<ULONG> intr_sets;
    int upper = 0;
};

TEST_F(VapStateTest, UnknownInterfaceTouchesNothing)
{
    clear();
    EXPECT_EQ(ops->vap_down(sc, 3, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops->vap_listen(sc, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops->vap_join(sc, 3, AP, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops->vap_up(sc, 3, AP, 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(sim_chip_writes(chip).empty());
}

TEST_F(VapStateTest, StationJoinUpAndDownProgramTheChip)
{
    add_vap(0, 1);
    sc->sc_imask |= 0x70000;
    EXPECT_EQ(ops->vap_join(sc, 0, AP, 0x2), 0);
    sim_chip_rx_view v = sim_chip_rx(chip);
    EXPECT_TRUE(chip_bssid_is(AP));
    EXPECT_EQ(v.aid, 0);
    EXPECT_EQ(v.tsf_resets, 1u);
    EXPECT_TRUE(sc->sc_flags & WYN_F_CHAN_REPROGRAM) << "the next channel set reprograms";
    EXPECT_EQ(sc->sc_imask & 0x70000, 0u) << "beacon interrupts off";

    // An association id above 255 reaches the chip whole.
    EXPECT_EQ(ops->vap_up(sc, 0, AP, 300 | 0xc000, 0x2), 0);
    v = sim_chip_rx(chip);
    EXPECT_EQ(v.aid, 300);
    EXPECT_EQ(sc->sc_curaid & 0x3fff, 300);
    EXPECT_EQ(sc->sc_nstavaps, 1);
    EXPECT_EQ(wyn_dev_vap_of(sc, 0)->av_up, 1);
    EXPECT_EQ(sc->sc_rssi_stats[0], 295);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);

    // Down with the stop flag: BSSID cleared, calibration stopped, the next
    // channel change a full one.
    EXPECT_EQ(ops->vap_down(sc, 0, 1), 0);
    EXPECT_TRUE(chip_bssid_is(std::vector<UCHAR>(6, 0).data()));
    EXPECT_EQ(sc->sc_nstavaps, 0);
    EXPECT_FALSE(wyn_timer_is_active(&sc->sc_cal_timer));
    EXPECT_TRUE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
    ASSERT_FALSE(intr_sets.empty());
    EXPECT_EQ(intr_sets.back(), sc->sc_imask & ~0x80000000u);
}

TEST_F(VapStateTest, SecondStationOnlyWidensTheFilter)
{
    add_vap(0, 1);
    add_vap(1, 1);
    station_up(0, AP, 1);
    const ULONG filter = sim_chip_rx(chip).filter;
    clear();
    // A second station's join without the full-join flag adds bit 0x8000 only.
    EXPECT_EQ(ops->vap_join(sc, 1, AP2, 0), 0);
    EXPECT_EQ(sim_chip_rx(chip).filter, filter | 0x8000);
    EXPECT_TRUE(chip_bssid_is(AP));
    // Down of the never-up second station leaves the BSSID registers alone.
    EXPECT_EQ(ops->vap_down(sc, 1, 0), 0);
    EXPECT_TRUE(chip_bssid_is(AP));
    EXPECT_EQ(sc->sc_nstavaps, 1);
    // Listen programs the broadcast BSSID with the current association id.
    EXPECT_EQ(ops->vap_listen(sc, 0), 0);
    EXPECT_TRUE(chip_bssid_is(std::vector<UCHAR>(6, 0xff).data()));
    EXPECT_EQ(sim_chip_rx(chip).aid, 1);
}

// The simulated chip's receive filter and beacon-miss counting follow what
// the vap operations program.
TEST_F(VapStateTest, ChipFilteringFollowsTheProgrammedBssid)
{
    auto beacon = [](const UCHAR *bssid) {
        std::vector<UCHAR> f(36, 0);
        f[0] = 0x80;
        std::memset(&f[4], 0xff, 6);
        std::memcpy(&f[10], bssid, 6);
        std::memcpy(&f[16], bssid, 6);
        return f;
    };
    add_vap(0, 1);
    add_vap(1, 1);
    // Without the chip's beacon filter a lone station takes every beacon;
    // with it, only its own.
    station_up(0, AP, 1);
    EXPECT_TRUE(sim_chip_rx_accepts(chip, beacon(AP2).data(), 36));
    real_get_capability = sc->sc_hal->ops.wh_vanta_get_capability;
    sc->sc_hal->ops.wh_vanta_get_capability = &VapStateTest::with_beacon_filter;
    ASSERT_EQ(ops->vap_down(sc, 0, 0), 0);
    station_up(0, AP, 1);
    EXPECT_TRUE(sim_chip_rx_accepts(chip, beacon(AP).data(), 36));
    EXPECT_FALSE(sim_chip_rx_accepts(chip, beacon(AP2).data(), 36));
    EXPECT_EQ(ops->vap_join(sc, 1, AP2, 0), 0);
    EXPECT_TRUE(sim_chip_rx_accepts(chip, beacon(AP2).data(), 36)) << "the second station hears its AP";

    sc->sc_hal->ops.wh_set_interrupts(sc->sc_hal, 0x80040000u, 0);
    ULONG misses = 0;
    EXPECT_FALSE(sim_chip_beacon_interval(chip, false, 2, &misses));
    EXPECT_TRUE(sim_chip_beacon_interval(chip, false, 2, &misses));
    EXPECT_FALSE(sim_chip_beacon_interval(chip, true, 2, &misses));
    sc->sc_imask |= 0x40000;
    EXPECT_EQ(ops->vap_listen(sc, 0), 0); // beacon interrupts off
    misses = 0;
    EXPECT_FALSE(sim_chip_beacon_interval(chip, false, 1, &misses));
}

TEST_F(VapStateTest, IbssUpEnablesInterruptsAndStopWithGpioLeavesGlobalAndGpio)
{
    // The upper MAC's beacon for the IBSS vap.
    static wyn_hw_os_block *block;
    block = osb;
    callbacks().beacon_alloc = [](PVOID, ULONG, PVOID *, wyn_tx_control *) {
        return MpAllocRxMsgWbuf(block, 64, 64, 0);
    };
    add_vap(0, 0);
    EXPECT_EQ(ops->vap_up(sc, 0, AP, 0, 0), 0);
    ASSERT_FALSE(intr_sets.empty());
    EXPECT_TRUE(intr_sets.back() & 0x80000000u);
    EXPECT_TRUE(sim_chip_rx(chip).intr_enabled);
    EXPECT_TRUE(chip_bssid_is(AP)) << "the IBSS vap programs its BSSID";
    sc->sc_flags |= WYN_F_RFKILL;
    sc->sc_flags2 |= WYN_F2_GPIO_ARMED;
    EXPECT_EQ(ops->vap_down(sc, 0, 1), 0);
    EXPECT_EQ(intr_sets.back(), 0x81000000u);
}

// A full join starts the transmit protection settings from the
// configuration block; a second station's join leaves them.
TEST_F(VapStateTest, FullJoinTakesTheTransmitProtectionSettingsFromTheBlock)
{
    UCHAR image[WYN_REG_PARM_IMAGE_LEN] = {};
    image[52] = 1;
    image[56] = 0x40, image[57] = 0x1f;            // 8000
    image[180] = 0xb8, image[181] = 0x0b;          // 3000
    image[78] = 1;
    wyn_reg_parm_decode(image, &sc->sc_reg_parm);
    add_vap(0, 1);
    add_vap(1, 1);
    for (ULONG id = 9; id <= 11; ++id) {
        ULONG v = 77;
        ASSERT_EQ(ops->set_config(sc, id, &v), 0);
    }
    auto settings = [this] {
        std::vector<ULONG> out;
        for (ULONG id = 9; id <= 11; ++id) {
            ULONG v = 0;
            EXPECT_EQ(ops->get_config(sc, id, &v), 0);
            out.push_back(v);
        }
        out.push_back(sc->sc_config.txrs_word);
        return out;
    };
    sc->sc_config.txrs_word = 77;
    EXPECT_EQ(ops->vap_join(sc, 1, AP2, 0), 0);
    EXPECT_EQ(settings(), (std::vector<ULONG>{77, 77, 77, 77}));
    EXPECT_EQ(ops->vap_join(sc, 0, AP, 0x2), 0);
    EXPECT_EQ(settings(), (std::vector<ULONG>{1, 8000, 3000, 1}));
}

// The beacon buffer of a host-AP vap cannot be set up: vap up fails with
// that error, the vap stays down and the chip is not held awake after it.
TEST_F(VapStateTest, AFailedBeaconSetUpEndsVapUpAndReleasesThePowerHold)
{
    callbacks().beacon_alloc = [](PVOID, ULONG, PVOID *, wyn_tx_control *) -> wbuf * { return nullptr; };
    add_vap(0, 6);
    const int st = ops->vap_up(sc, 0, AP, 0, 0);
    EXPECT_NE(st, 0);
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0);
    EXPECT_EQ(sc->sc_napvaps, 0);
    EXPECT_FALSE(wyn_dev_vap_of(sc, 0)->av_up);
}

// An operating-mode change re-plans the beacon slots for the new mode and
// asks the miniport for its reset; the same mode again does neither.
TEST_F(VapStateTest, OpmodeChangeReplansBeaconSlotsAndAsksForAReset)
{
    add_vap(0, 1);
    station_up(0, AP, 1);
    ASSERT_EQ(sc->sc_nbcnvaps, 1u) << "the station owns the first slot";
    const LONG asks = sc->sc_reset_asks;
    EXPECT_EQ(ops->set_opmode(sc, 6), 0);
    EXPECT_EQ(sc->sc_opmode, 6u);
    EXPECT_EQ(sc->sc_nbcnvaps, 0u) << "no station keeps a slot beside access points";
    EXPECT_LT(wyn_dev_vap_of(sc, 0)->av_bslot, 0);
    EXPECT_EQ(sc->sc_reset_asks, asks + 1);
    EXPECT_EQ(ops->set_opmode(sc, 6), 0);
    EXPECT_EQ(sc->sc_reset_asks, asks + 1);
}

TEST_F(VapStateTest, ModeOperations)
{
    sc->sc_opmode = 1;
    ops->updateslot(sc, 9);
    EXPECT_EQ(sc->sc_slottime, 9u);
    EXPECT_EQ(sc->sc_slottime_pending, 0u);
    sc->sc_opmode = 6;
    ops->updateslot(sc, 20);
    EXPECT_EQ(sc->sc_slottime_pending, 1u) << "the beacon tasklet applies it";
    sc->sc_flags &= ~WYN_F_HW_RADIO_ON;
    ops->updateslot(sc, 13);
    EXPECT_EQ(sc->sc_slottime, 20u) << "radio off";
    ops->set_dev_param(sc, 1);
    EXPECT_EQ(sc->sc_dev_param, 1u);
    EXPECT_TRUE(wyn_modes_include_ht(0x800));
    EXPECT_FALSE(wyn_modes_include_ht(0x7ff));
}

// A reset bracket masks every chip interrupt at its start and enables the
// device's mask again at its end.
TEST_F(VapStateTest, ResetBracketMasksThenReenablesChipInterrupts)
{
    add_vap(0, 1);
    const ULONG imask = sc->sc_imask;
    ASSERT_NE(imask, 0u);
    intr_sets.clear();
    EXPECT_EQ(ops->reset_start(sc, 0, 0, 0), 0);
    EXPECT_EQ(intr_sets, std::vector<ULONG>{0});
    EXPECT_EQ(ops->reset(sc), 0);
    EXPECT_EQ(ops->reset_end(sc, 0), 0);
    ASSERT_FALSE(intr_sets.empty());
    EXPECT_EQ(intr_sets.front(), 0u);
    EXPECT_EQ(intr_sets.back(), imask) << "interrupts stay off after the reset";
}

TEST_F(VapStateTest, InternalResetModeResetsOnlyOnAChange)
{
    add_vap(0, 1);
    clear();
    EXPECT_EQ(ops->set_internal_reset_mode(sc, 1), 0);
    EXPECT_EQ(resets, std::vector<BOOLEAN>{FALSE});
    EXPECT_TRUE(sc->sc_flags2 & WYN_SC2_FULL_RESET_PENDING);
    EXPECT_EQ(ops->set_internal_reset_mode(sc, 1), 0);
    EXPECT_EQ(resets.size(), 1u);
    EXPECT_EQ(sc->sc_in_reset, 0);
}

// ---- Calibration ----------------------------------------------------------------------------------
class CalTest : public VapStateTest {
protected:
    void SetUp() override
    {
        VapStateTest::SetUp();
        use_cap_table(); // no ANI interval (102), no compensation (84)
        real_rfgain = sc->sc_hal->ops.nop84;
        sc->sc_hal->ops.nop84 = &CalTest::rfgain;
        rfgain_state() = 0;
        add_vap(0, 1);
        cal_done = FALSE;
        station_up(0, AP, 1);
        // The passes run here, not from the timer.
        wyn_timer_cancel(&sc->sc_cal_timer);
        calibrations = 0;
    }
    static int &rfgain_state()
    {
        static int s = 0;
        return s;
    }
    static int rfgain(wyn_hal *) { return rfgain_state(); }
    void pass_after(ULONG ms)
    {
        plat_clock_advance_ms(ms);
        wyn_calibrate(sc);
    }
    wh_stub_ret0_fn real_rfgain = nullptr;
};

TEST_F(CalTest, ShortCalibrationUntilDoneThenTheBasePeriod)
{
    EXPECT_EQ(sc->sc_cal_timer.period, 2000u) << "vap up: calibrations pending";
    pass_after(1999);
    EXPECT_EQ(calibrations, 0);
    pass_after(1);
    EXPECT_EQ(calibrations, 1);
    EXPECT_EQ(sc->sc_cal_timer.period, 2000u) << "not done yet";
    cal_done = TRUE;
    pass_after(2000);
    EXPECT_EQ(calibrations, 2);
    EXPECT_EQ(sc->sc_cal_done, 1u);
    EXPECT_EQ(sc->sc_cal_timer.period, sc->sc_cal_base_period);
    EXPECT_EQ(sc->sc_cal_base_period, 30000u);
    // Done: no short calibration any more, the long one every 30 seconds.
    pass_after(2000);
    EXPECT_EQ(calibrations, 2);
    pass_after(26000);
    EXPECT_EQ(calibrations, 3);
    EXPECT_EQ(sc->sc_cal_failures, 0u);
}

TEST_F(CalTest, NoneWhileScanningOnlyThePeriodIsRefreshed)
{
    sc->sc_flags |= WYN_F_SCANNING;
    sc->sc_cal_done = 1;
    wyn_timer_set_period(&sc->sc_cal_timer, 1);
    pass_after(60000);
    EXPECT_EQ(calibrations, 0);
    EXPECT_EQ(sc->sc_cal_passes, 0u);
    EXPECT_EQ(sc->sc_cal_timer.period, 30000u);
}

// The ANI poll, once its interval has passed, hears the beacon RSSI
// average the upper MAC last stored (slot 36): the hardware layer picks its
// immunity steps by it.
TEST_F(CalTest, TheAniPollHearsTheBeaconRssiAverage)
{
    static std::vector<ULONG> heard;
    heard.clear();
    wyn_hal *h = sc->sc_hal;
    auto *real = h->ops.wh_ani_poll;
    h->ops.wh_ani_poll = +[](wyn_hal *, const ULONG stats[6], const wyn_hal_channel *) { heard.push_back(stats[0]); };
    h->cfg.ani_enable = 1;
    set_cap(102, 1000); // the ANI interval
    cal_done = TRUE;
    ops->update_beacon_rssi(sc, 40 * 128 + 64);
    pass_after(999);
    EXPECT_TRUE(heard.empty()) << "not before the interval";
    pass_after(1);
    ops->update_beacon_rssi(sc, 295);
    pass_after(1000);
    EXPECT_EQ(heard, (std::vector<ULONG>{40 * 128 + 64, 295}));
    h->ops.wh_ani_poll = real;
}

// Here the request is only counted: that it reaches the miniport's reset
// is checked on the whole driver, beside the other reset requests.
TEST_F(CalTest, RfGainStateTwoRequestsAReset)
{
    const LONG asks = sc->sc_reset_asks;
    rfgain_state() = 2;
    sc->sc_curchan.priv_flags |= 0x1;
    pass_after(2000);
    EXPECT_EQ(sc->sc_reset_asks, asks + 1);
    EXPECT_EQ(sc->sc_cal_reset_needed, 1u);
    EXPECT_EQ(sc->sc_curchan.priv_flags & 0x1, 0) << "PAPRD calibration starts again";
    EXPECT_EQ(calibrations, 1) << "the calibration still runs";
}

// A reset's chip sequence and a calibration pass started together never
// interleave: the calibration waits for the reset's lock.
TEST_F(CalTest, CalibrationWaitsForAResetUnderWay)
{
    static KEVENT entered, go;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    on_reset = [] {
        KeSetEvent(&entered, 0, FALSE);
        // The test releases it once the calibration waits.
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    };
    std::thread resetter([this] { EXPECT_EQ(ops->reset(sc), 0); });
    ASSERT_EQ(KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    plat_clock_advance_ms(2000);
    std::thread calibrator([this] { wyn_calibrate(sc); });
    EXPECT_TRUE(plat_clock_wait_for_waiters(1)) << "the calibration never waited for the reset";
    EXPECT_EQ(calibrations, 0);
    on_reset = nullptr;
    KeSetEvent(&go, 0, FALSE);
    plat_thread_join(resetter);
    plat_thread_join(calibrator);
    EXPECT_EQ(calibrations, 1);
    EXPECT_FALSE(interleaved);
}

} // namespace
