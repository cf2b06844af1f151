// Adaptive noise immunity of the legacy family against PHY-error rates of
// the simulated chip: raised while errors are frequent, lowered when they
// are rare, kept per channel; its controls, the signal-strength rounding and
// the reuse of channel states.
#include "tessel_chips.h"

namespace {

constexpr ULONG CTL_NOISE = 2, CTL_OFDM_WEAK = 4, CTL_CCK_WEAK = 8, CTL_FIRST_STEP = 16, CTL_SPUR = 32;

class TesselAniTest : public TesselChipTest {
protected:
    void SetUp() override
    {
        TesselChipTest::SetUp();
        cfg.ani_enable = 1;
        cfg.ani_start[0] = 500; // OFDM trigger high, low; CCK trigger high, low (errors per second)
        cfg.ani_start[1] = 200;
        cfg.ani_start[2] = 200;
        cfg.ani_start[3] = 100;
        cfg.tessel_ani_24 = 2;  // spur level (and its maximum)
        cfg.tessel_ani_28 = 40; // RSSI thresholds high and low
        cfg.tessel_ani_29 = 7;
    }
    // A station on 2412 MHz with receive started, its noise immunity restored.
    void on_air()
    {
        up_backend(chip_of(4));
        ASSERT_TRUE(reset(2412, CH_11G));
        h->ops.wh_start_pcu_receive(h);
        ASSERT_NE(T()->ani_cur, nullptr);
        s = T()->ani_cur;
    }
    // Polls every 100 ms for the given time with this beacon signal strength.
    void run_ms(ULONG ms, ULONG rssi_units = 20)
    {
        const ULONG stats[6] = {rssi_units * 128, 0, 0, 0, 0, 0};
        for (ULONG t = 0; t < ms; t += 100) {
            plat_clock_advance_ms(100);
            h->ops.wh_ani_poll(h, stats, nullptr);
        }
    }
    wh_tessel_ani_state *s = nullptr;
};

TEST_F(TesselAniTest, RaisesAndLowersImmunityWithThePhyErrorRate)
{
    on_air();
    ASSERT_EQ(T()->ani_mib_mode, 1u);
    EXPECT_EQ(s->noise_level, 0);
    // 2,000 OFDM errors a second against a trigger of 500: noise immunity
    // first, up to its top, then spur immunity up to the configured maximum.
    sim_tessel_set_phy_noise(chip, 2000, 0);
    run_ms(400);
    EXPECT_GT(s->noise_level, 0);
    run_ms(2000);
    EXPECT_EQ(s->noise_level, 4);
    EXPECT_EQ(s->spur_level, 2);
    EXPECT_GT(T()->ani_stats.ofdm_errors, 0u);
    EXPECT_EQ(T()->ani_stats.noise_up, 4u);
    // The registers follow: noise level 4 puts table A's -62 into 0x9850 bits 20-27.
    EXPECT_EQ((sim_tessel_reg(chip, 0x9850) >> 20) & 0xff, static_cast<ULONG>(-62) & 0xff);

    // A quiet medium: every 500 ms of listening lowers one step (the first
    // step and weak-signal detection first, then spur, then noise immunity).
    sim_tessel_set_phy_noise(chip, 0, 0);
    const wh_tessel_ani_stats &st = T()->ani_stats;
    run_ms(700);
    EXPECT_GT(st.first_step_down + st.spur_down + st.noise_down + st.ofdm_weak_on, 0u);
    run_ms(10000);
    EXPECT_EQ(s->first_step, 0);
    EXPECT_EQ(s->spur_level, 0);
    EXPECT_EQ(s->noise_level, 0);
    EXPECT_EQ(st.noise_down, 4u);

    // CCK errors raise immunity too.
    sim_tessel_set_phy_noise(chip, 0, 3000);
    run_ms(300);
    EXPECT_GT(s->noise_level, 0);
}

// One poll's decision from the time listened and the errors counted since
// the last restart (triggers: OFDM 500 high, 200 low; CCK 200 high, 100
// low, per second): past 500 ms lower when both are under the low
// triggers and restart; past 100 ms raise for the first trigger exceeded;
// otherwise keep counting. From noise level 2, lowering gives 1, raising 3.
TEST_F(TesselAniTest, PollDecisionByListenTimeAndErrors)
{
    on_air();
    struct {
        ULONG listened, ofdm, cck;
        UCHAR want_noise;
        bool restarted;
    } rows[] = {
        {600, 100, 0, 1, true},   // 100 <= 600 x 200 / 1000: lowered
        {600, 121, 0, 2, true},   // OFDM over its low trigger: restarted only
        {600, 100, 61, 2, true},  // CCK over its low trigger
        {150, 80, 0, 3, true},    // 80 > 150 x 500 / 1000: raised
        {150, 75, 0, 2, false},   // at the trigger: keep counting
        {150, 0, 31, 3, true},    // CCK 31 > 30: raised
        {100, 1000, 0, 2, false}, // not yet a period listened
    };
    const ULONG stats[6] = {20 * 128, 0, 0, 0, 0, 0};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.listened << " ms, " << r.ofdm << " OFDM, " << r.cck << " CCK");
        ASSERT_EQ(wh_tessel_ani_control(h, CTL_NOISE, 2), 1);
        ASSERT_EQ(wh_tessel_ani_control(h, CTL_SPUR, 0), 1);
        ASSERT_EQ(wh_tessel_ani_control(h, CTL_FIRST_STEP, 0), 1);
        ASSERT_EQ(wh_tessel_ani_control(h, CTL_OFDM_WEAK, 1), 1);
        wh_tessel_ani_restart(h);
        wh_tessel_ani_listen_time(h); // the cycle counters' starting point; no time passes after it
        s->listen_time = r.listened;
        sim_tessel_set_reg(chip, 0x812c, s->ofdm_preload + r.ofdm);
        sim_tessel_set_reg(chip, 0x8134, s->cck_preload + r.cck);
        h->ops.wh_ani_poll(h, stats, nullptr);
        EXPECT_EQ(s->noise_level, r.want_noise);
        EXPECT_EQ(s->listen_time, r.restarted ? 0u : r.listened);
        if (r.restarted) {
            EXPECT_EQ(sim_tessel_reg(chip, 0x812c), s->ofdm_preload);
        }
    }
}

TEST_F(TesselAniTest, ImmunityStaysWithItsChannel)
{
    on_air();
    sim_tessel_set_phy_noise(chip, 4000, 0);
    run_ms(600);
    const UCHAR noisy = s->noise_level;
    ASSERT_GT(noisy, 0);
    sim_tessel_set_phy_noise(chip, 0, 0);
    // Another channel starts from the configured levels; the first keeps its own.
    wyn_hal_reg_channel *home = h->curchan;
    h->curchan = record(2437, CH_11G);
    wh_tessel_ani_reset(h, 1);
    EXPECT_EQ(T()->ani_cur->freq, 2437);
    EXPECT_EQ(T()->ani_cur->noise_level, 0);
    h->curchan = home;
    wh_tessel_ani_reset(h, 1);
    EXPECT_EQ(T()->ani_cur, s);
    EXPECT_EQ(s->noise_level, noisy);
    EXPECT_EQ((sim_tessel_reg(chip, 0x9850) >> 20) & 0xff, static_cast<ULONG>(h->ani_tables[0][noisy]) & 0xff);
    // A reset onto a channel starts it at full immunity.
    ASSERT_TRUE(reset(2462, CH_11G, TRUE));
    h->ops.wh_start_pcu_receive(h);
    EXPECT_EQ(T()->ani_cur->noise_level, 4);
    EXPECT_EQ(T()->ani_cur->first_step, 2);
    // Outside station and ad hoc modes a reset forces the levels low.
    h->opmode = 6;
    wh_tessel_ani_reset(h, 1);
    EXPECT_EQ(T()->ani_cur->noise_level, 0);
    EXPECT_EQ(T()->ani_stats.forced_resets, 1u);
}

// Every state taken: the least recently visited channel gives its state up,
// which starts afresh, so no channel runs with another's levels.
TEST_F(TesselAniTest, SixtyFifthChannelTakesTheOldestState)
{
    on_air();
    wyn_hal_channel c{2412, CH_11G, 0};
    wh_tessel_ani_state *first = wh_tessel_ani_find_channel(h, &c);
    first->noise_level = 3;
    for (USHORT i = 1; i < WH_TESSEL_ANI_STATES; i++) {
        wyn_hal_channel o{static_cast<USHORT>(4900 + 5 * i), CH_11A, 0};
        ASSERT_EQ(wh_tessel_ani_find_channel(h, &o)->freq, o.freq);
    }
    // 2412 was visited again since: the second channel is now the oldest.
    ASSERT_EQ(wh_tessel_ani_find_channel(h, &c), first);
    wyn_hal_channel late{5900, CH_11A, 0};
    wh_tessel_ani_state *st = wh_tessel_ani_find_channel(h, &late);
    EXPECT_EQ(st->freq, 5900);
    EXPECT_EQ(st->noise_level, 0);
    EXPECT_EQ(st->spur_level, 2);
    EXPECT_NE(st, first);
    EXPECT_EQ(first->noise_level, 3);
    EXPECT_EQ(first->freq, 2412);
    EXPECT_EQ(T()->ani_stats.reused_states, 1u);
}

TEST_F(TesselAniTest, ControlsRefuseLevelsOutOfRange)
{
    on_air();
    struct {
        ULONG control, value;
        int result;
    } rows[] = {{CTL_NOISE, 5, 0},   {CTL_SPUR, 8, 0},   {CTL_FIRST_STEP, 3, 0}, {CTL_CCK_WEAK, 2, 0},
                {64, 0, 0},          {1, 9, 1},          {CTL_NOISE, 4, 1},      {CTL_SPUR, 7, 1},
                {CTL_OFDM_WEAK, 0, 1}, {CTL_FIRST_STEP, 2, 1}};
    for (const auto &r : rows) {
        sim_tessel_clear_log(chip);
        EXPECT_EQ(wh_tessel_ani_control(h, r.control, r.value), r.result) << r.control << " " << r.value;
        if (!r.result || r.control == 1) {
            EXPECT_TRUE(writes().empty()) << r.control;
        }
    }
    EXPECT_EQ((sim_tessel_reg(chip, 0x9924) >> 1) & 0x7f, 16u);
    EXPECT_EQ((sim_tessel_reg(chip, 0x9858) >> 12) & 0x3f, 8u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x986c) & 1, 0u);
    EXPECT_EQ(s->ofdm_weak_off, 1);
    // Signal strength in whole units, 64/128 rounding up.
    EXPECT_EQ(wh_tessel_ani_rssi(191), 1);
    EXPECT_EQ(wh_tessel_ani_rssi(192), 2);
}

TEST_F(TesselAniTest, MibEventRaisesImmunityPastTheTrigger)
{
    on_air();
    const ULONG stats[6] = {1, 2, 3, 4, 5, 6};
    // Counters short of bits 22 and 23: nothing but the counts kept.
    h->ops.wh_proc_mib_event(h, stats);
    EXPECT_EQ(s->noise_level, 0);
    EXPECT_EQ(T()->ani_stats.mib[5], 6u);
    sim_tessel_set_reg(chip, 0x812c, 0xc00000 + 10);
    h->ops.wh_proc_mib_event(h, stats);
    EXPECT_EQ(s->noise_level, 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x812c), s->ofdm_preload); // restarted
}

} // namespace
