// Fast and slow antenna diversity on an attached device whose hardware
// layer keeps the combining configuration and the antenna switch in a
// small chip model the test scripts.
#include <cstring>
#include "lmac/dev/wyn_antdiv.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf.h"
#include "sim/sim_antenna.h"
#include "tests/lmac/dev/feature_fixture.h"
#include "tests/lmac/lmac_chan_fixture.h"

namespace {

struct div_chip {
    wyn_hal_antcomb_conf conf{};
    int writes = 0;
    ULONGLONG tsf = 0;
    std::vector<ULONG> switches;
    int refuse = 0;
};
div_chip g_div;

void get_conf(wyn_hal *, UCHAR *rec) { std::memcpy(rec, &g_div.conf, sizeof g_div.conf); }
void set_conf(wyn_hal *, const UCHAR *rec)
{
    std::memcpy(&g_div.conf, rec, sizeof g_div.conf);
    g_div.writes++;
}
ULONGLONG get_tsf(wyn_hal *) { return g_div.tsf; }
int set_switch(wyn_hal *, ULONG cfg)
{
    if (g_div.refuse)
        return -1;
    g_div.switches.push_back(cfg);
    return 0;
}

class AntDivTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        g_div = div_chip{};
        ASSERT_EQ(attach(), 0);
        sc->sc_hal->ops.wh_get_ant_comb_conf = get_conf;
        sc->sc_hal->ops.wh_set_ant_comb_conf = set_conf;
        sc->sc_hal->ops.wh_get_tsf64 = get_tsf;
        sc->sc_hal->ops.wh_set_antenna_switch = set_switch;
        wyn_fast_antdiv_init(&fast, sc, 0, 0);
    }
    // n frames: main and alternative RSSI, received on the main
    // configuration (or the alternative), the last one ending an aggregate
    // unless more follow.
    void frames(int n, CHAR main_rssi, CHAR alt_rssi, bool on_alt = false, bool last_more = false)
    {
        const UCHAR m = g_div.conf.main_conf & 3, x = g_div.conf.alt_conf & 3;
        for (int i = 0; i < n; ++i) {
            const UCHAR cur = on_alt ? x : m;
            const wyn_antdiv_frame f{main_rssi, alt_rssi, static_cast<UCHAR>(m << 4 | cur << 2),
                                     static_cast<UCHAR>(i == n - 1 && last_more ? 1 : 0)};
            wyn_fast_antdiv_rx(&fast, &f);
        }
    }
    // Half the frames on each input: a ratio of 50.
    void mixed(int n, bool last_more = false)
    {
        for (int i = 0; i < n; ++i)
            frames(1, 30, 25, i % 2 == 1, i == n - 1 && last_more);
    }
    wyn_fast_antdiv fast;
};

TEST_F(AntDivTest, FastEvaluatesAt512FramesEndingAnAggregateOrOnAShortScan)
{
    g_div.conf.main_conf = 1;
    g_div.conf.alt_conf = 2;
    g_div.conf.div_group = 0;
    mixed(511);
    EXPECT_EQ(g_div.writes, 0) << "511 frames";
    mixed(1, true);
    EXPECT_EQ(g_div.writes, 0) << "the 512th frame is followed by more of its aggregate";
    mixed(1);
    EXPECT_EQ(g_div.writes, 1) << "513 frames, the last ending its aggregate";
    EXPECT_EQ(fast.frame_count, 0);
    EXPECT_EQ(g_div.conf.gain4a, 0xF);
    EXPECT_EQ(g_div.conf.keep_switch, 0);
    // Every frame on the main input: at 256 frames the ratio is below A.
    frames(255, 30, 25);
    EXPECT_EQ(g_div.writes, 1);
    frames(1, 30, 25);
    EXPECT_EQ(g_div.writes, 2) << "short scan";
    // Frames with a non-positive RSSI on either input count for nothing.
    frames(600, 0, 25);
    frames(600, 30, -3);
    EXPECT_EQ(fast.frame_count, 0);
    EXPECT_EQ(g_div.writes, 2);
}

TEST_F(AntDivTest, FastHundredthEvaluationNeedsARatioAboveA)
{
    struct ratio_case {
        int alt_frames; // of 512
        CHAR good;
    };
    // 154/512 = 30 (not above A = 30), 159/512 = 31.
    for (const ratio_case c : {ratio_case{154, 0}, ratio_case{159, 1}}) {
        wyn_fast_antdiv_init(&fast, sc, 0, 0);
        fast.eval_count = 99;
        g_div.conf = wyn_hal_antcomb_conf{};
        g_div.conf.main_conf = 1;
        g_div.conf.alt_conf = 0;
        frames(c.alt_frames, 30, 25, true);
        frames(512 - c.alt_frames, 30, 25);
        EXPECT_EQ(fast.alt_good, c.good) << c.alt_frames;
        EXPECT_EQ(fast.eval_count, 0);
        EXPECT_EQ(fast.quick_pending, c.good ? 1 : 0) << "a good alternative starts the quick scan";
        if (c.good) {
            EXPECT_EQ(fast.qs_main, 0);
            EXPECT_EQ(fast.qs_first, 3);
            EXPECT_EQ(fast.qs_second, 2);
            EXPECT_EQ(fast.rssi[1], 30);
        }
    }
}

// The last step of the full scan picks the pair from the RSSI seen with
// each configuration; the combined-minus input must beat configuration 2,
// with main 1 the other single LNA, with main 2 the main itself.
TEST_F(AntDivTest, FastFullScanChoosesTheAlternative)
{
    struct scan_case {
        const char *what;
        CHAR r1, r2, r3;
        UCHAR main, alt;
    };
    // The alternative average (the frames' alternative RSSI, 15) becomes RSSI(0).
    const scan_case cases[] = {
        {"main 1, 0 beats 2", 20, 10, 0, 1, 0},
        {"main 1, 0 loses to 2", 20, 18, 0, 1, 2},
        {"main 1, 3 best", 20, 10, 16, 1, 3},
        {"main 2, 0 beats 2", 10, 14, 0, 2, 0},
        {"main 2, 0 beats 1 but not 2", 10, 20, 0, 2, 1},
        {"main 2, 0 loses to 1", 18, 20, 0, 2, 1},
        {"main 2, 3 best", 10, 20, 16, 2, 3},
    };
    for (const auto &c : cases) {
        wyn_fast_antdiv_init(&fast, sc, 0, 0);
        fast.scanning = 1;
        fast.quick_pending = 0;
        fast.rssi[1] = c.r1;
        fast.rssi[2] = c.r2;
        fast.rssi[3] = c.r3;
        g_div.conf = wyn_hal_antcomb_conf{};
        g_div.conf.main_conf = 2;
        g_div.conf.alt_conf = 0;
        g_div.writes = 0;
        frames(256, 30, 15);
        ASSERT_EQ(g_div.writes, 1) << c.what;
        EXPECT_EQ(fast.rssi[0], 15) << c.what;
        EXPECT_EQ(fast.scanning, 0) << c.what;
        EXPECT_EQ(g_div.conf.main_conf, c.main) << c.what;
        EXPECT_EQ(g_div.conf.alt_conf, c.alt) << c.what;
    }
}

TEST_F(AntDivTest, FastAlternativeBetterRules)
{
    struct better_case {
        int group, ratio, A, M, X, alt, main, low;
        bool want;
    };
    const better_case cases[] = {
        {0, 31, 50, 1, 2, 0, 90, 0, true},   // group 0: the ratio alone
        {0, 30, 50, 1, 2, 90, 0, 0, false},
        {3, 31, 50, 1, 2, 0, 90, 0, true},
        {1, 0, 30, 1, 2, 15, 20, 0, true},   // LNA2 main: within 5
        {1, 0, 30, 1, 2, 14, 20, 0, false},
        {1, 0, 30, 2, 1, 18, 20, 0, true},   // LNA1 main: within 2
        {1, 0, 30, 2, 1, 17, 20, 0, false},
        {2, 31, 30, 3, 0, 5, 40, 0, true},   // ratio above A
        {2, 31, 30, 3, 0, 3, 40, 0, false},  // but the alternative is below 4
        {2, 31, 30, 3, 0, 10, 40, 11, false}, // or below the low threshold
    };
    for (const auto &c : cases)
        EXPECT_EQ(wyn_fast_antdiv_alt_better(c.group, c.ratio, c.A, c.M, c.X, c.alt, c.main, c.low), c.want)
            << c.group << " " << c.ratio << " " << c.M << "/" << c.X << " " << c.alt << " vs " << c.main;
}

TEST_F(AntDivTest, FastBiasTable)
{
    struct bias_case {
        UCHAR main, alt, group;
        CHAR scanning;
        int ratio;
        UCHAR forced;
        UCHAR want;
    };
    const bias_case cases[] = {
        {0, 1, 1, 0, 0, 0, 1},   {0, 1, 0, 0, 0, 0, 59},  {0, 2, 3, 0, 0, 0, 57},
        {1, 0, 1, 0, 31, 0, 63}, {1, 0, 1, 1, 31, 0, 1},  {1, 0, 1, 0, 30, 0, 1},
        {1, 0, 2, 0, 31, 0, 1},  {1, 0, 2, 0, 30, 0, 2},  {1, 0, 4, 0, 0, 0, 7},
        {2, 0, 3, 0, 0, 0, 4},   {2, 0, 3, 0, 31, 0, 63}, {2, 3, 3, 0, 0, 0, 6},
        {2, 1, 0, 0, 0, 0, 0},   {3, 1, 0, 0, 0, 0, 59},  {3, 2, 5, 0, 0, 0, 61},
        {1, 2, 2, 0, 0, 9, 9},   {1, 2, 3, 0, 0, 9, 9},   {1, 2, 1, 0, 0, 9, 1},
    };
    for (const auto &c : cases) {
        wyn_fast_antdiv_init(&fast, sc, 0, c.forced);
        fast.scanning = c.scanning;
        wyn_hal_antcomb_conf conf{};
        conf.main_conf = c.main;
        conf.alt_conf = c.alt;
        conf.div_group = c.group;
        conf.main_gaintb = conf.alt_gaintb = 7;
        wyn_fast_antdiv_set_bias(&fast, &conf, c.ratio, 30);
        EXPECT_EQ(conf.fast_div_bias, c.want) << int(c.main) << int(c.alt) << " group " << int(c.group);
        EXPECT_EQ(conf.main_gaintb, c.group >= 1 && c.group <= 3 ? 0 : 7);
    }
    // An unlisted key leaves the configuration alone.
    wyn_hal_antcomb_conf conf{};
    conf.main_conf = 1;
    conf.alt_conf = 1;
    conf.fast_div_bias = 33;
    conf.div_group = 1;
    wyn_fast_antdiv_set_bias(&fast, &conf, 0, 30);
    EXPECT_EQ(conf.fast_div_bias, 33);
    for (UCHAR g : {0, 1, 2, 3}) {
        conf.div_group = g;
        wyn_fast_antdiv_set_delta(&conf);
        EXPECT_EQ(conf.lna1_lna2_delta, g == 1 || g == 2 ? -9 : -3) << int(g);
    }
}

// ---- Slow diversity --------------------------------------------------------------------------------
class SlowDivTest : public AntDivTest {
protected:
    void SetUp() override
    {
        AntDivTest::SetUp();
        wyn_slow_antdiv_init(&slow, sc, 20, 100, 50);
        sc->sc_slow_antdiv = &slow;
        wyn_slow_antdiv_start(sc, kBss, 2);
    }
    void TearDown() override
    {
        sc->sc_slow_antdiv = nullptr;
        AntDivTest::TearDown();
    }
    // A beacon of the own network at TSF t (ms) with per-chain RSSI.
    void beacon(ULONG t, CHAR c0, CHAR c1, CHAR c2, const UCHAR *bss = kBss)
    {
        g_div.tsf = static_cast<ULONGLONG>(t) * 1000;
        UCHAR hdr[24] = {0x80};
        std::memcpy(hdr + 16, bss, 6);
        const CHAR rssi[3] = {c0, c1, c2};
        wyn_slow_antdiv_rx(&slow, hdr, sizeof hdr, rssi);
    }
    static constexpr UCHAR kBss[6] = {0x02, 0, 0, 0, 0, 0x11};
    wyn_slow_antdiv slow;
};

TEST_F(SlowDivTest, WatchesScansAndKeepsTheBestConfiguration)
{
    // Strong beacons: nothing moves; a weak one before the watch interval neither.
    beacon(50, 40, 40, 40);
    beacon(90, 5, 5, 5);
    EXPECT_TRUE(g_div.switches.empty());
    // Another network's weak beacon is not looked at.
    const UCHAR other[6] = {0x02, 0, 0, 0, 0, 0x22};
    beacon(200, 5, 5, 5, other);
    EXPECT_TRUE(g_div.switches.empty());
    // Weak on chain 1 (chain 2 has no reading): switch to configuration 1.
    beacon(200, 40, 15, -128);
    EXPECT_EQ(g_div.switches, (std::vector<ULONG>{1}));
    EXPECT_EQ(slow.state, 1u);
    EXPECT_EQ(slow.cur, 1);
    // Within the dwell time nothing moves; then every configuration has
    // been tried: chain 1 spreads most (25 vs 5) and prefers configuration 1.
    beacon(220, 35, 40, -128);
    EXPECT_EQ(g_div.switches.size(), 1u);
    beacon(260, 35, 40, -128);
    EXPECT_EQ(slow.state, 0u);
    EXPECT_EQ(slow.cur, 1);
    EXPECT_EQ(g_div.switches.size(), 1u) << "the best is the current one";
}

TEST_F(SlowDivTest, BestOfRowsAndTies)
{
    struct row_case {
        CHAR a, b;
        int best, spread;
    };
    for (const row_case c : {row_case{10, 20, 1, 10}, row_case{20, 10, 0, 10}, row_case{15, 15, 0, 0}}) {
        const CHAR row[2] = {c.a, c.b};
        int spread = -1;
        EXPECT_EQ(wyn_antdiv_best_of(row, 2, &spread), c.best);
        EXPECT_EQ(spread, c.spread);
    }
}

TEST_F(SlowDivTest, ARefusedSwitchChangesNothingAndHoldStopsIt)
{
    g_div.refuse = 1;
    beacon(200, 5, 5, 5);
    EXPECT_EQ(slow.state, 0u);
    EXPECT_EQ(slow.cur, 0);
    g_div.refuse = 0;
    beacon(210, 5, 5, 5);
    EXPECT_EQ(slow.cur, 1);
    // Held: the default configuration is applied and beacons are not looked at.
    EXPECT_EQ(ops->slow_antdiv_pause(sc), 0);
    EXPECT_EQ(slow.held, 1);
    EXPECT_EQ(slow.cur, 0);
    EXPECT_EQ(g_div.switches.back(), 0u);
    const size_t n = g_div.switches.size();
    beacon(400, 5, 5, 5);
    EXPECT_EQ(g_div.switches.size(), n);
    EXPECT_EQ(ops->slow_antdiv_resume(sc), 0);
    EXPECT_EQ(slow.held, 0);
    beacon(500, 5, 5, 5);
    EXPECT_GT(g_div.switches.size(), n);
    wyn_slow_antdiv_stop(sc);
    EXPECT_EQ(slow.running, 0);
}

// ---- Slow diversity on the simulated chip ------------------------------------------------------------
// The whole road: the configuration block turns slow diversity on, the
// EEPROM gives two antenna configurations on both bands (receive switch 1
// and 2 in register 0x9964), vap up starts it, beacons come in through the
// receive path with the per-chain signal the simulated channel gives for
// the switch the chip's register holds, and every switch is the hardware
// layer's register write.
class SlowDivSimTest : public LmacChanTest {
protected:
    static constexpr ULONG kAntWord = 0x22201110; // configuration 1 high, 0 low
    void configure() override
    {
        sim_eeprom_opts ee;
        for (ULONG modal : {128u, 232u}) {
            ee.u32s.push_back({modal + 12, kAntWord});
            ee.bytes.push_back({modal + 70, 0x80});
        }
        sim_chip_load_eeprom(chip, sim_eeprom_build(ee));
        regimg[87] = 1;
        regimg[88] = 20; // threshold
        put32(92, 300);  // watch ms
        put32(96, 150);  // dwell ms
    }
    void SetUp() override
    {
        LmacChanTest::SetUp();
        ASSERT_NE(sc->sc_slow_antdiv, nullptr);
        // A switched-antenna chip: no LNA combining, no training.
        sc->sc_flags2 &= ~WYN_F2_FAST_ANTDIV;
        sc->sc_antcfg_flag = 0;
        sc->sc_hwmap[0x0C] = wyn_hwmap_entry{6000, 12, 0, 0};
        ASSERT_EQ(ops->rx_init(sc, 16), 0);
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        pool = true;
        ch = sim_ant_channel_create();
        sim_ant_channel_set_combining(ch, false);
        ASSERT_EQ(ops->vap_attach(sc, 0, &upper, 1, 1, 0), 0);
        vap = true;
        ASSERT_EQ(ops->vap_join(sc, 0, kBss, 0x2), 0);
        ASSERT_EQ(ops->vap_up(sc, 0, kBss, 1, 0x2), 0);
        ASSERT_EQ(sc->sc_slow_antdiv->running, 1);
        ASSERT_EQ(sc->sc_slow_antdiv->ncfg, 2);
        ASSERT_EQ(chip_switch(), 1u) << "the reset's configuration 0";
    }
    void TearDown() override
    {
        if (vap)
            ops->vap_detach(sc, 0);
        // Every beacon was delivered: no receive record holds a buffer of the pool.
        if (pool)
            MpFreeWbufPool9(ad);
        LmacChanTest::TearDown();
        sim_ant_channel_destroy(ch);
    }
    void put32(ULONG off, ULONG v)
    {
        for (int i = 0; i < 4; ++i)
            regimg[off + i] = static_cast<UCHAR>(v >> (8 * i));
    }
    // The signal of every chain through receive switch antenna.
    void script(UCHAR antenna, CHAR rssi)
    {
        sim_ant_path p{rssi, rssi, 0x0C, 0, rssi};
        sim_ant_channel_set(ch, 0, antenna, p);
    }
    // A beacon of bss every 100 ms for ms, each heard through the
    // receive path with the configuration the chip's registers hold.
    void beacons(ULONG ms, const UCHAR *bss = kBss)
    {
        for (ULONG t = 0; t < ms; t += 100) {
            const ULONG len = 36;
            std::vector<UCHAR> b = feature_rx_header(len);
            sim_ant_channel_apply(ch, sim_chip_read(chip, 0x99AC), sim_chip_read(chip, 0x9964), &b);
            b.resize(40 + len, 0);
            b[40] = 0x80;
            std::memcpy(&b[40 + 4], kBroadcast, 6);
            std::memcpy(&b[40 + 10], bss, 6);
            std::memcpy(&b[40 + 16], bss, 6);
            b[40 + 32] = 100; // beacon interval
            wbuf *f = wbuf_alloc(ad, osb, WBUF_COPY, static_cast<ULONG>(b.size()));
            ASSERT_NE(f, nullptr);
            std::memcpy(f->data, b.data(), b.size());
            wyn_htc_rx(sc, f);
            wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
            plat_clock_advance_ms(100);
        }
        ASSERT_EQ(sc->sc_rx_dropped, 0u);
    }
    // Beacons until a round of trying ends (scanning back to watching);
    // false when none ends within a minute of beacons.
    bool until_evaluated()
    {
        for (int i = 0; i < 600; ++i) {
            const ULONG before = sc->sc_slow_antdiv->state;
            beacons(100);
            if (before == 1 && sc->sc_slow_antdiv->state == 0)
                return true;
        }
        return false;
    }
    ULONG chip_switch() { return (sim_chip_read(chip, 0x9964) >> 12) & 15; }
    sim_ant_channel *ch = nullptr;
    bool pool = false, vap = false;
    int upper = 0;
    static constexpr UCHAR kBss[6] = {0x02, 0, 0, 0, 0, 0x55};
    static constexpr UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
};

TEST_F(SlowDivSimTest, PicksTheConfigurationTheChannelMakesBestAndFollowsAChange)
{
    // Antenna 2 (configuration 1) hears the network well, antenna 1 badly.
    script(1, 10);
    script(2, 40);
    beacons(2000);
    EXPECT_EQ(chip_switch(), 2u);
    EXPECT_EQ(sc->sc_slow_antdiv->cur, 1);
    EXPECT_EQ(sc->sc_slow_antdiv->state, 0u);
    // Strong beacons: it stays there.
    beacons(3000);
    EXPECT_EQ(chip_switch(), 2u);
    // Another network's beacons move nothing, however weak.
    const UCHAR other[6] = {0x02, 0, 0, 0, 0, 0x56};
    script(2, 5);
    beacons(2000, other);
    EXPECT_EQ(chip_switch(), 2u);
    // The channel turns: antenna 1 is now the good one.
    script(1, 35);
    beacons(2000);
    EXPECT_EQ(chip_switch(), 1u);
    EXPECT_EQ(sc->sc_slow_antdiv->cur, 0);
    beacons(3000);
    EXPECT_EQ(chip_switch(), 1u);
    EXPECT_EQ((sim_chip_read(chip, 0x9964) >> 4) & 15, 1u) << "the whole configuration word";
}

// Both antennas weak: it keeps trying, and each round of trying ends on
// the less weak one, not on the last one tried. A scan's hold puts the
// default configuration back and keeps it.
TEST_F(SlowDivSimTest, EachRoundEndsOnTheLessWeakAntennaAndAHoldKeepsTheDefault)
{
    script(1, 15);
    script(2, 5);
    ASSERT_TRUE(until_evaluated());
    EXPECT_EQ(chip_switch(), 1u);
    EXPECT_EQ(sc->sc_slow_antdiv->rssi[0], 15);
    EXPECT_EQ(sc->sc_slow_antdiv->rssi[1], 5);
    script(2, 18);
    ASSERT_TRUE(until_evaluated());
    EXPECT_EQ(chip_switch(), 2u);
    ASSERT_TRUE(until_evaluated());
    EXPECT_EQ(chip_switch(), 2u);
    // Held: the default configuration, whatever the beacons say.
    ASSERT_EQ(ops->slow_antdiv_pause(sc), 0);
    EXPECT_EQ(chip_switch(), 1u);
    beacons(3000);
    EXPECT_EQ(chip_switch(), 1u);
    ASSERT_EQ(ops->slow_antdiv_resume(sc), 0);
    ASSERT_TRUE(until_evaluated());
    EXPECT_EQ(chip_switch(), 2u);
}

} // namespace
