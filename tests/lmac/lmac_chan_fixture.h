// Lower-MAC tests of reset, channel change, vap state and calibration: the
// device attached over the real hardware layer, the simulated target
// answering the channel-change commands, and recording wrappers around the
// hardware layer's reset and calibration members (which forward to the real
// ones unless told to fail).
#pragma once
#include <atomic>
#include <vector>
#include "sim/sim_target_chan.h"
#include "tests/lmac/lmac_fixture.h"

class LmacChanTest : public LmacTest {
protected:
    using reset_fn = BOOLEAN (*)(wyn_hal *, ULONG, wyn_hal_channel *, ULONG, UCHAR, UCHAR, ULONG, BOOLEAN, ULONG *,
                                 ULONG);
    using calibrate_fn = BOOLEAN (*)(wyn_hal *, wyn_hal_channel *, UCHAR, BOOLEAN, BOOLEAN *, ULONG, ULONG *);

    void SetUp() override
    {
        LmacTest::SetUp();
        // The EEPROM layout whose board values the chip reset takes.
        sim_chip_load_eeprom(chip, sim_eeprom_build(sim_eeprom_opts{}));
        configure();
        ASSERT_EQ(attach(), 0);
        me() = this;
        tc = sim_target_chan_attach(target, chip);
        real_reset = reinterpret_cast<reset_fn>(sc->sc_hal->ops.wh_reset);
        real_calibrate = reinterpret_cast<calibrate_fn>(sc->sc_hal->ops.wh_calibrate);
        sc->sc_hal->ops.wh_reset = reinterpret_cast<wh_slot_fn>(&LmacChanTest::rec_reset);
        sc->sc_hal->ops.wh_calibrate = reinterpret_cast<wh_slot_fn>(&LmacChanTest::rec_calibrate);
        ASSERT_EQ(ops->open(sc, &ch1, 0), 0);
        sc->sc_flags |= WYN_F_RADIO_ON;
        // The chain masks a join would take.
        sc->sc_tx_chainmask = sc->sc_config.txchainmasklegacy;
        sc->sc_rx_chainmask = sc->sc_config.rxchainmasklegacy;
        ASSERT_NE(sc->sc_tx_chainmask, 0);
        // Start on channel 1 with a full reset, as after attach.
        sc->sc_flags2 |= WYN_SC2_FULL_RESET_PENDING;
        ASSERT_EQ(wyn_set_channel(sc, &ch1, 0, 0), 0);
        ASSERT_EQ(sc->sc_curchan.freq, 2412);
        clear();
    }
    void TearDown() override
    {
        for (auto &v : sim_target_chan_violations(tc))
            ADD_FAILURE() << "target: " << v;
        sim_target_chan_detach(tc);
        sc->sc_hal->ops.wh_reset = reinterpret_cast<wh_slot_fn>(real_reset);
        sc->sc_hal->ops.wh_calibrate = reinterpret_cast<wh_slot_fn>(real_calibrate);
        me() = nullptr;
        LmacTest::TearDown();
    }

    // A test's own EEPROM and configuration block, set before the attach.
    virtual void configure() {}

    static LmacChanTest *&me()
    {
        static LmacChanTest *t = nullptr;
        return t;
    }
    static BOOLEAN rec_reset(wyn_hal *h, ULONG opmode, wyn_hal_channel *c, ULONG macmode, UCHAR tx, UCHAR rx,
                             ULONG ext, BOOLEAN fast, ULONG *status, ULONG scanning)
    {
        LmacChanTest *t = me();
        t->resets.push_back(fast);
        t->reset_rx_masks.push_back(rx);
        t->in_reset = true;
        if (t->on_reset)
            t->on_reset();
        BOOLEAN ok = FALSE;
        if (t->fail_reset) {
            *status = 3;
        } else {
            ok = t->real_reset(h, opmode, c, macmode, tx, rx, ext, fast, status, scanning);
            // A reset that got as far as the synthesiser and failed after it.
            if (t->fail_after_reset) {
                ok = FALSE;
                *status = 3;
            }
        }
        t->in_reset = false;
        return ok;
    }
    static BOOLEAN rec_calibrate(wyn_hal *h, wyn_hal_channel *c, UCHAR rx, BOOLEAN longcal, BOOLEAN *done,
                                 ULONG scanning, ULONG *pending)
    {
        LmacChanTest *t = me();
        t->calibrations++;
        if (t->in_reset)
            t->interleaved = true;
        t->real_calibrate(h, c, rx, longcal, done, scanning, pending);
        *done = t->cal_done;
        return TRUE;
    }

    void clear()
    {
        sim_htc_clear_logs(target);
        sim_chip_clear_log(chip);
        resets.clear();
        reset_rx_masks.clear();
    }
    // WMI commands since the last clear, other than register access and
    // the chip's power state around each operation.
    std::vector<USHORT> wmi_ids()
    {
        std::vector<USHORT> ids;
        for (auto &r : sim_htc_wmi_log(target))
            if (r.id != 23 && r.id != 24 && r.id != 36)
                ids.push_back(r.id);
        return ids;
    }
    std::vector<UCHAR> payload_of(USHORT id, int nth = 0)
    {
        for (auto &r : sim_htc_wmi_log(target))
            if (r.id == id && nth-- == 0)
                return r.payload;
        return {};
    }
    bool tx_pipe_stopped() const { return (ad->UsbContext.UsbPipeStopFlag & 0x2) != 0; }

    const wyn_hal_channel ch1{2412, 0xc0, 0};
    const wyn_hal_channel ch6{2437, 0xc0, 0};
    const wyn_hal_channel ch36{5180, 0x140, 0};

    sim_target_chan *tc = nullptr;
    reset_fn real_reset = nullptr;
    calibrate_fn real_calibrate = nullptr;
    std::vector<BOOLEAN> resets; // fast flag of each chip reset
    std::vector<UCHAR> reset_rx_masks; // receive chain mask of each chip reset
    bool fail_reset = false;
    bool fail_after_reset = false;
    std::atomic<bool> in_reset{false};
    std::atomic<bool> interleaved{false};
    void (*on_reset)() = nullptr;
    std::atomic<int> calibrations{0};
    BOOLEAN cal_done = TRUE;
};
