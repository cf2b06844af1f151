// Adaptive noise immunity against the simulated chip: the immunity
// commands and their masks, the listen time on the platform clock, PHY
// errors rising with simulated noise, and the per-channel records.
#include "tests/hal/hal_fixture.h"

namespace {

constexpr ULONG CMD_NOISE = 2, CMD_WEAK = 4, CMD_CCK = 8, CMD_FIR = 16, CMD_SPUR = 32;

class HalAniTest : public HalTest {
protected:
    void up_ani(ULONG version, ULONG opmode, USHORT freq, ULONG flags)
    {
        cfg.ani_enable = 1;
        up(version);
        h->opmode = opmode;
        set_channel(freq, flags);
        h->ops.wh_start_pcu_receive(h); // resets ANI for the channel
    }
    void set_channel(USHORT freq, ULONG flags)
    {
        h->chans[0].chan = {freq, flags, 0};
        h->nchans = 1;
        h->curchan = &h->chans[0];
    }
    // Beacon RSSI in dB as the lower MAC's statistics carry it.
    void poll(LONG rssi_db)
    {
        ULONG stats[6] = {static_cast<ULONG>(rssi_db * 128), 0, 0, 0, 0, 0};
        h->ops.wh_ani_poll(h, stats, &h->curchan->chan);
    }
    wyn_hal_ani_state &rec() { return *h->ani_cur; }
};

constexpr ULONG G_OFDM = WH_CHAN_OFDM | WH_CHAN_2GHZ;
constexpr ULONG A_OFDM = WH_CHAN_OFDM | WH_CHAN_5GHZ;

TEST_F(HalAniTest, CommandsMaskedPerChipAndMode)
{
    struct row {
        ULONG version;
        ULONG opmode;
        ULONG flags;
        ULONG allowed; // commands that apply
    } rows[] = {
        {64, 1, G_OFDM, CMD_NOISE | CMD_WEAK | CMD_CCK | CMD_FIR | CMD_SPUR},
        {128, 1, G_OFDM, CMD_WEAK | CMD_CCK | CMD_FIR | CMD_SPUR}, // no noise immunity level
        {384, 1, A_OFDM, CMD_WEAK | CMD_CCK | CMD_FIR | CMD_SPUR},
        {128, 6, G_OFDM, CMD_FIR | CMD_SPUR},                       // access point, 2 GHz
        {128, 6, A_OFDM, 0},                                        // access point, 5 GHz: only counting
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.version << " mode " << r.opmode << " flags " << r.flags);
        up_ani(r.version, r.opmode, r.flags & WH_CHAN_2GHZ ? 2437 : 5180, r.flags);
        for (ULONG c : {CMD_NOISE, CMD_WEAK, CMD_CCK, CMD_FIR, CMD_SPUR}) {
            SCOPED_TRACE(c);
            sim_chip_clear_log(chip);
            int applied = wh_ani_control(h, c, 1, 0);
            EXPECT_EQ(applied, (r.allowed & c) ? 1 : 0);
            EXPECT_EQ(sim_chip_writes(chip).empty(), !(r.allowed & c));
        }
        down();
    }

    // Levels beyond each parameter's range fail; the registers of one level.
    up_ani(64, 1, 2437, G_OFDM);
    EXPECT_EQ(wh_ani_control(h, CMD_NOISE, 5, 0), 0);
    EXPECT_EQ(wh_ani_control(h, CMD_FIR, 3, 0), 0);
    EXPECT_EQ(wh_ani_control(h, CMD_SPUR, 8, 0), 0);
    EXPECT_EQ(wh_ani_control(h, 64, 0, 0), 0) << "unknown command";
    EXPECT_EQ(wh_ani_control(h, CMD_NOISE, 4, 0), 1);
    EXPECT_EQ((sim_chip_reg(chip, 0x9850) >> 20) & 0xff, ULONG(-62) & 0xff);
    EXPECT_EQ((sim_chip_reg(chip, 0x985c) >> 15) & 0x7f, ULONG(-12) & 0x7f);
    EXPECT_EQ((sim_chip_reg(chip, 0x985c) >> 7) & 0xff, ULONG(-70) & 0xff);
    EXPECT_EQ((sim_chip_reg(chip, 0x9858) >> 18) & 0xff, ULONG(-80) & 0xff);
    EXPECT_EQ(wh_ani_control(h, CMD_FIR, 2, 0), 1);
    EXPECT_EQ((sim_chip_reg(chip, 0x9858) >> 12) & 0x3f, 8u);
    EXPECT_EQ(wh_ani_control(h, CMD_SPUR, 3, 0), 1);
    EXPECT_EQ((sim_chip_reg(chip, 0x9924) >> 1) & 0x7f, 8u);
    EXPECT_EQ(wh_ani_control(h, CMD_CCK, 1, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0xa208) & 0x3f, 6u);
    EXPECT_EQ(wh_ani_control(h, CMD_WEAK, 0, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x986c) & 1, 0u);
    EXPECT_EQ((sim_chip_reg(chip, 0x9868) >> 17) & 0x7f, 127u);
    EXPECT_EQ(rec().ofdm_weak_off, 1);
    EXPECT_EQ(h->ani_stats.ofdm_weak_off, 1u);
}

// The listen time runs on the cycle counters: at exactly five periods the
// error rates meet the high triggers, one millisecond later the low ones.
TEST_F(HalAniTest, HighTriggersAtExactlyFivePeriods)
{
    struct row {
        ULONG ms;
        bool raised;
    } rows[] = {{500, true}, {501, false}, {100, false}, {101, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.ms);
        up_ani(128, 1, 2437, G_OFDM);
        sim_chip_set_phy_noise(chip, 1000, 0);
        poll(41);
        EXPECT_EQ(h->ani_stats.listen_restarts, 1u) << "the first poll only stores the counts";
        EXPECT_EQ(h->ani_stats.ofdm_weak_off, 0u);
        plat_clock_advance_ms(r.ms);
        poll(41);
        EXPECT_EQ(h->ani_stats.ofdm_errors, r.ms) << "a thousand errors a second";
        // Above the high RSSI threshold the OFDM step turns weak-signal detection off.
        EXPECT_EQ(h->ani_stats.ofdm_weak_off, r.raised ? 1u : 0u);
        EXPECT_EQ(rec().spur_level, r.raised ? 0 : 7);
        EXPECT_EQ(rec().listen_time, r.ms == 100 ? 100u : 0u) << "restarted unless too short";
        down();
    }
}

TEST_F(HalAniTest, QuietChannelLowersImmunity)
{
    up_ani(64, 1, 2437, G_OFDM);
    poll(20);
    for (int i = 0; i < 3; i++) {
        plat_clock_advance_ms(600);
        poll(20);
    }
    // No errors: spur immunity comes down one step per judged period.
    EXPECT_EQ(rec().spur_level, 4);
    EXPECT_EQ(rec().noise_level, 4);
    EXPECT_EQ(h->ani_stats.spur_down, 3u);

    // Counters reset underneath are preset again and nothing is judged.
    sim_chip_set_reg(chip, 0x812c, 5);
    sim_chip_clear_log(chip);
    plat_clock_advance_ms(600);
    poll(20);
    EXPECT_EQ(sim_chip_reg(chip, 0x812c), rec().ofdm_base);
    EXPECT_EQ(values_written(0x8130), std::vector<ULONG>{0x20000});
    EXPECT_EQ(writes_to(0x8138), 0u) << "the CCK counter was fine";
    EXPECT_EQ(h->ani_stats.spur_down, 3u);

    // A cycle counter that wrapped restarts the listen time.
    ULONG restarts = h->ani_stats.listen_restarts;
    sim_chip_set_reg(chip, 0x80f8, 10);
    poll(20);
    EXPECT_EQ(h->ani_stats.listen_restarts, restarts + 1);
}

TEST_F(HalAniTest, AccessPointTriggersAndZeroBase)
{
    cfg.ani_start[0] = 0xd00000; // OFDM trigger high above the counter's range
    cfg.ani_start[1] = 10;
    cfg.ani_start[2] = 300;
    cfg.ani_start[3] = 30;
    up_ani(128, 6, 2437, G_OFDM);
    EXPECT_EQ(rec().ofdm_trig_high, 0xd00000u);
    EXPECT_EQ(rec().ofdm_base, 0u);
    EXPECT_EQ(rec().cck_base, 0xc00000u - 300);
    EXPECT_EQ(sim_chip_reg(chip, 0x812c), 0u);
    EXPECT_EQ(h->ani_stats.resets, 1u);
    EXPECT_EQ(h->ani_func_mask, 48u);
    EXPECT_EQ(rec().noise_level, 4) << "masked: the level stays";
    EXPECT_EQ(rec().spur_level, 0);
    EXPECT_EQ(sim_chip_reg(chip, 0x803c) & 0x100, 0x100u) << "PHY errors are received";
}

TEST_F(HalAniTest, MibEventPastTheCounterLimit)
{
    up_ani(128, 1, 2437, G_OFDM);
    ULONG stats[6] = {41 * 128, 0, 0, 0, 0, 0};
    h->ops.wh_proc_mib_event(h, stats);
    EXPECT_EQ(h->ani_stats.ofdm_weak_off, 0u) << "counters below the limit";
    sim_chip_set_reg(chip, 0x812c, 0xc00100);
    h->ops.wh_proc_mib_event(h, stats);
    EXPECT_EQ(h->ani_stats.ofdm_errors, 0xc00100u - 0xbffe0c);
    EXPECT_EQ(h->ani_stats.ofdm_weak_off, 1u);
    EXPECT_EQ(sim_chip_reg(chip, 0x812c), 0xbffe0cu) << "restarted";
    EXPECT_EQ(sim_chip_reg(chip, 0x8258), 1u);
}

// With every record in use a new channel takes the least recently used
// record and starts from the initial levels.
TEST_F(HalAniTest, NewChannelAfterAllRecordsUsedGetsItsOwnState)
{
    up_ani(64, 1, 2437, G_OFDM);
    wyn_hal_ani_state *first = h->ani_cur;
    EXPECT_EQ(wh_ani_control(h, CMD_SPUR, 3, 0), 1);
    for (USHORT i = 1; i < WH_ANI_RECORDS; i++) {
        set_channel(static_cast<USHORT>(5000 + i), A_OFDM);
        wh_ani_reset(h);
    }
    EXPECT_EQ(h->ani_cur, &h->ani[WH_ANI_RECORDS - 1]);
    set_channel(2437, G_OFDM);
    wh_ani_reset(h);
    ASSERT_EQ(h->ani_cur, first) << "the channel keeps its record";
    EXPECT_EQ(rec().spur_level, 3);

    set_channel(5900, A_OFDM);
    wh_ani_reset(h);
    EXPECT_NE(h->ani_cur, first) << "record 0 is no longer shared";
    EXPECT_EQ(h->ani_cur, &h->ani[1]) << "the least recently used";
    EXPECT_EQ(rec().freq, 5900);
    EXPECT_EQ(rec().spur_level, 7);
    EXPECT_EQ(rec().noise_level, 4);
    EXPECT_EQ(first->spur_level, 3);
    EXPECT_EQ(first->freq, 2437);
}

TEST_F(HalAniTest, DetachQuietsTheCounters)
{
    up_ani(128, 1, 2437, G_OFDM);
    EXPECT_EQ(h->ops.wh_vanta_get_capability(h, 4, 0, nullptr), 0) << "ANI attached";
    sim_chip_clear_log(chip);
    wyn_hal_detach(h);
    h = nullptr;
    EXPECT_EQ(sim_chip_reg(chip, 0x812c), 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8134), 0u);
    EXPECT_EQ(values_written(0x40), (std::vector<ULONG>{2, 4}));
}

} // namespace
