// Antenna-configuration training on an attached device. The test's chip
// keeps the configuration the driver last wrote; a scripted channel gives
// each receive configuration its PHY rate, and received frames report the
// configuration they were heard with.
#include <cstring>
#include <map>
#include "lmac/dev/wyn_antcfg.h"
#include "lmac/dev/wyn_antdiv.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "os/win_nwf/include/wbuf.h"
#include "sim/sim_antenna.h"
#include "sim/sim_chip.h"
#include "tests/lmac/dev/feature_fixture.h"

namespace {

struct cfg_chip {
    wyn_hal_antcomb_conf conf{};
    int writes = 0;
};
cfg_chip g_cfg;

void cfg_set(wyn_hal *, const UCHAR *rec)
{
    wyn_hal_antcomb_conf c;
    std::memcpy(&c, rec, sizeof c);
    // As the chip keeps it: LNA 4 and switch values 15 leave their fields.
    const wyn_hal_antcomb_conf old = g_cfg.conf;
    g_cfg.conf = c;
    if (c.main_conf == 4) {
        g_cfg.conf.main_conf = old.main_conf;
        g_cfg.conf.alt_conf = old.alt_conf;
    }
    if (c.gain4a == 15)
        g_cfg.conf.gain4a = old.gain4a;
    if (c.gain4b == 15)
        g_cfg.conf.gain4b = old.gain4b;
    g_cfg.writes++;
}

class AntCfgTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        g_cfg = cfg_chip{};
        ASSERT_EQ(attach(), 0);
        sc->sc_hal->ops.wh_set_ant_comb_conf = cfg_set;
        sc->sc_antcfg_flag = 1;
        ASSERT_EQ(wyn_antcfg_attach(sc), 0);
        ac = sc->sc_antcfg;
    }
    // The PHY rate the channel gives a receive configuration (LNA, antenna).
    ULONG rate_now()
    {
        auto it = rates.find({g_cfg.conf.main_conf, g_cfg.conf.gain4a});
        if (it == rates.end())
            it = rates.find({g_cfg.conf.main_conf, 15}); // whichever antenna
        return it == rates.end() ? 10000 : it->second;
    }
    void frame(const UCHAR *hdr, ULONG len, CHAR rssi0 = 30)
    {
        const UCHAR lna = g_cfg.conf.main_conf & 3;
        wyn_antcfg_rx_update(ac, hdr, len, static_cast<UCHAR>(lna << 4 | lna << 2), g_cfg.conf.gain4a, rssi0,
                             0, rate_now());
    }
    void data_frames(int n)
    {
        UCHAR hdr[24] = {0x08, 0x02};
        for (int i = 0; i < n; ++i)
            frame(hdr, sizeof hdr);
    }
    void beacon_from(const UCHAR *ta, CHAR rssi0)
    {
        UCHAR hdr[24] = {0x80};
        std::memcpy(hdr + 10, ta, 6);
        std::memcpy(hdr + 16, ta, 6);
        frame(hdr, sizeof hdr, rssi0);
    }
    // ms of traffic: 5 data frames every 10 ms, timers run.
    void traffic(ULONG ms)
    {
        for (ULONG t = 0; t < ms; t += 10) {
            data_frames(5);
            pass(10);
        }
    }
    std::map<std::pair<UCHAR, UCHAR>, ULONG> rates;
    wyn_antcfg *ac = nullptr;
    static constexpr UCHAR kBss[6] = {0x02, 0, 0, 0, 0, 0x33};
};

// The state reply never passes the caller's buffer and lists only the
// peers that fit whole.
TEST_F(AntCfgTest, StateReplyIsBoundedByTheBuffer)
{
    for (UCHAR i = 0; i < 3; ++i) {
        const UCHAR ta[6] = {0x02, 0, 0, 0, 1, i};
        beacon_from(ta, static_cast<CHAR>(20 + i));
    }
    ASSERT_EQ(ac->npeers, 3);
    struct reply_case {
        ULONG len, want, peers;
    };
    for (const reply_case c : {reply_case{24 + 18 * 3, 78, 3}, reply_case{24 + 18 * 2, 60, 2},
                               reply_case{59, 42, 1}, reply_case{24, 24, 0}, reply_case{23, 0, 0}}) {
        std::vector<UCHAR> out(c.len, 0xAA);
        EXPECT_EQ(ops->antcfg_get_state(sc, out.data(), c.len), c.want) << c.len;
        if (c.len < 24)
            continue;
        ULONG w[4];
        std::memcpy(w, out.data(), 16);
        EXPECT_EQ(w[0], 1u);
        EXPECT_EQ(w[3], c.peers) << c.len;
        if (c.peers) { // the newest transmitter first
            EXPECT_EQ(out[22 + 5], 2);
            EXPECT_EQ(out[22 + 6], 22) << "its beacon RSSI on row 0";
        }
    }
}

// A flood of beacon transmitters keeps at most the cap of records; the
// least recently heard makes room, and records not heard for five minutes go.
TEST_F(AntCfgTest, PeerListIsBounded)
{
    for (ULONG i = 0; i < 500; ++i) {
        const UCHAR ta[6] = {0x02, 0, 0, static_cast<UCHAR>(i >> 16), static_cast<UCHAR>(i >> 8),
                             static_cast<UCHAR>(i)};
        beacon_from(ta, 20);
    }
    EXPECT_EQ(ac->npeers, WYN_ANTCFG_MAX_PEERS);
    EXPECT_EQ(ac->head->mac[5], static_cast<UCHAR>(499));
    EXPECT_EQ(ac->tail->mac[5], static_cast<UCHAR>(500 - WYN_ANTCFG_MAX_PEERS));
    plat_clock_advance_ms(300001);
    beacon_from(kBss, 20);
    EXPECT_EQ(ac->npeers, 1);
}

// Joining an access point starts on the row that heard its beacons best.
TEST_F(AntCfgTest, RemembersTheBestRowPerAccessPoint)
{
    wyn_antcfg_select_best(ac, kBss);
    beacon_from(kBss, 10);           // row 0
    ac->cur_rx = 4;                  // heard on LNA2 as well
    beacon_from(kBss, 40);
    ac->cur_rx = 1;
    beacon_from(kBss, 20);
    // A second beacon on the same row averages with the first.
    beacon_from(kBss, 30);
    ASSERT_NE(ac->head, nullptr);
    EXPECT_EQ(ac->head->rssi[1], 25);
    wyn_antcfg_select_best(ac, kBss);
    EXPECT_EQ(ac->cur_rx, 4);
    EXPECT_EQ(g_cfg.conf.main_conf, 1);
    EXPECT_EQ(ac->cur_tx, 1) << "the antenna row with the strongest beacons transmits";
}

// Each access point keeps its own best row: a neighbour whose BSSID is one
// last byte away is another peer.
TEST_F(AntCfgTest, TheBestRowIsThatOfTheAccessPointAskedFor)
{
    const UCHAR near[6] = {kBss[0], kBss[1], kBss[2], kBss[3], kBss[4], static_cast<UCHAR>(kBss[5] ^ 0x01)};
    ac->cur_rx = 4;
    beacon_from(kBss, 40);
    ac->cur_rx = 1;
    beacon_from(kBss, 20);
    ac->cur_rx = 4;
    beacon_from(near, 10);
    ac->cur_rx = 1;
    beacon_from(near, 50);
    wyn_antcfg_select_best(ac, kBss);
    EXPECT_EQ(ac->cur_rx, 4);
    wyn_antcfg_select_best(ac, near);
    EXPECT_EQ(ac->cur_rx, 1);
}

TEST_F(AntCfgTest, QuietTrafficNeverTrains)
{
    wyn_antcfg_restart(ac, kBss);
    EXPECT_EQ(ac->state, WYN_ANTCFG_MONITOR);
    for (int i = 0; i < 4; ++i) {
        data_frames(90);
        pass(3000);
    }
    EXPECT_EQ(ac->state, WYN_ANTCFG_MONITOR);
    EXPECT_EQ(ac->hist_seq, 0u);
}

// Training tries every row and keeps the one the channel makes best; when
// the channel changes the next training follows it. Repeated results
// stretch the checks between trainings 1, 2, 4, 8.
TEST_F(AntCfgTest, TrainingPicksTheBestRowAndFollowsAChange)
{
    rates[{1, 15}] = 60000;          // row 4: LNA2, any antenna
    wyn_antcfg_restart(ac, kBss);
    traffic(3000 + 800);
    EXPECT_EQ(ac->hist_seq, 1u);
    EXPECT_EQ(ac->best, 4);
    EXPECT_EQ(ac->state, WYN_ANTCFG_MONITOR);
    EXPECT_EQ(g_cfg.conf.main_conf, 1);
    EXPECT_EQ(ac->check_limit, 1);

    std::vector<int> limits;
    for (int i = 0; i < 3; ++i) {
        const ULONG seq = ac->hist_seq;
        for (int k = 0; k < 20 && ac->hist_seq == seq; ++k)
            traffic(3000);
        traffic(800);
        limits.push_back(ac->check_limit);
        EXPECT_EQ(ac->best, 4);
    }
    EXPECT_EQ(limits, (std::vector<int>{2, 4, 8}));

    // The channel now favours antenna 2 on LNA1 (row 1).
    rates.clear();
    rates[{2, 2}] = 80000;
    const ULONG seq = ac->hist_seq;
    for (int k = 0; k < 20 && ac->hist_seq == seq; ++k)
        traffic(3000);
    traffic(800);
    EXPECT_EQ(ac->best, 1);
    EXPECT_EQ(ac->check_limit, 1);
    EXPECT_EQ(g_cfg.conf.main_conf, 2);
    EXPECT_EQ(g_cfg.conf.gain4a, 2);
}

// A row under test whose first frames fall short of 75% of the peak is
// abandoned and skipped in later passes: 3 more passes below 50% (strictly
// below), 2 otherwise, never more than 5 in all.
TEST_F(AntCfgTest, AbandonedRowsAreSkippedByHowFarTheyFellShort)
{
    struct skip_case {
        ULONG rate;
        UCHAR before, after;
    };
    const skip_case cases[] = {
        {50000, 0, 0}, // above 75%: keeps its 100 ms
        {40000, 0, 2}, {30000, 0, 2}, {29999, 0, 3}, {10000, 0, 3},
        {10000, 3, 5}, {40000, 4, 5},
    };
    const UCHAR hdr[24] = {0x08, 0x02};
    for (const skip_case &c : cases) {
        SCOPED_TRACE(c.rate);
        ac->state = WYN_ANTCFG_TRAIN;
        ac->testing = 0; // LNA1 on ANT1
        ac->cur_rx = 0;
        ac->measured = 0;
        ac->rx[0] = wyn_antcfg_stats{};
        ac->skip[0] = c.before;
        ac->peak = 60000;
        ac->peak75 = 45000;
        ac->peak50 = 30000;
        for (int i = 0; i < 3; ++i)
            wyn_antcfg_rx_update(ac, hdr, sizeof hdr, 2 << 4 | 2 << 2, 1, 30, 0, c.rate);
        EXPECT_EQ(ac->skip[0], c.after);
        EXPECT_EQ(ac->measured, c.after != c.before || c.rate < 45000 ? 1u : 0u);
    }
    ac->state = WYN_ANTCFG_IDLE;
}

// A fixed configuration freezes training until a restart event.
TEST_F(AntCfgTest, FixedConfigurationFreezesUntilRestart)
{
    wyn_antcfg_restart(ac, kBss);
    ULONG ev[4] = {15, 1, 4, 2};
    EXPECT_EQ(ops->antcfg_event(sc, reinterpret_cast<UCHAR *>(ev), sizeof ev), 0);
    EXPECT_EQ(ac->mode, WYN_ANTCFG_MODE_FIXED);
    EXPECT_EQ(ac->state, WYN_ANTCFG_IDLE);
    EXPECT_EQ(g_cfg.conf.main_conf, 1);
    EXPECT_EQ(g_cfg.conf.gain4a, 4);
    EXPECT_EQ(g_cfg.conf.gain4b, 2);
    const int writes = g_cfg.writes;
    traffic(4000);
    wyn_antcfg_restart(ac, kBss);
    EXPECT_EQ(g_cfg.writes, writes);
    UCHAR out[64];
    EXPECT_EQ(ops->antcfg_get_state(sc, out, sizeof out), 24u);
    ULONG w[2];
    std::memcpy(w, out, 8);
    EXPECT_EQ(w[0], 1u);
    EXPECT_EQ(w[1], 0u);
    ev[0] = 10;
    EXPECT_EQ(ops->antcfg_event(sc, reinterpret_cast<UCHAR *>(ev), sizeof ev), 0);
    EXPECT_EQ(ac->mode, WYN_ANTCFG_MODE_RESTART);
    EXPECT_EQ(ac->state, WYN_ANTCFG_MONITOR);
    // A short event record is refused without reading past it.
    EXPECT_EQ(ops->antcfg_event(sc, reinterpret_cast<UCHAR *>(ev), 2), 0);
}

// The registry's fixed configuration holds from attach when the training
// mode byte asks for it; its forced bias reaches fast diversity unless the
// bias is left to the chip ("auto").
TEST_F(AntCfgTest, RegistryFixedConfigurationAndForcedBias)
{
    wyn_antcfg_detach(sc);
    regimg[114] = WYN_ANTCFG_MODE_FIXED; // defaultAntCfg
    regimg[186] = 3;                     // saFixedMainLna
    regimg[187] = 1;                     // saFixedAltLna
    regimg[188] = 2;                     // saFixedSwitchComR
    regimg[189] = 4;                     // saFixedSwitchComT
    regimg[190] = 9;                     // forceBias
    wyn_reg_parm_decode(regimg, &sc->sc_reg_parm);
    ASSERT_EQ(wyn_antcfg_attach(sc), 0);
    ac = sc->sc_antcfg;
    EXPECT_EQ(ac->mode, WYN_ANTCFG_MODE_FIXED);
    wyn_antcfg_apply(ac);
    EXPECT_EQ(g_cfg.conf.main_conf, 3);
    EXPECT_EQ(g_cfg.conf.alt_conf, 1);
    EXPECT_EQ(g_cfg.conf.gain4a, 2);
    EXPECT_EQ(g_cfg.conf.gain4b, 4);
    wyn_antcfg_restart(ac, kBss);
    EXPECT_EQ(ac->state, WYN_ANTCFG_IDLE) << "the fixed configuration freezes training";

    for (UCHAR autoBias : {UCHAR(0), UCHAR(1)}) {
        regimg[191] = autoBias; // forceBiasAuto
        wyn_reg_parm_decode(regimg, &sc->sc_reg_parm);
        wyn_dev_features_detach(sc);
        sc->sc_flags2 |= WYN_F2_FAST_ANTDIV;
        wyn_dev_features_attach(sc, &sc->sc_reg_parm);
        ASSERT_NE(sc->sc_fast_antdiv, nullptr);
        EXPECT_EQ(sc->sc_fast_antdiv->forced_bias, autoBias ? 0 : 9);
    }
    ac = sc->sc_antcfg;
}

// The manual update steps through the single-LNA rows and stops training.
TEST_F(AntCfgTest, ManualUpdateRotatesSingleLnaRows)
{
    wyn_antcfg_restart(ac, kBss);
    std::vector<UCHAR> rows;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ops->antcfg_update(sc, 1), 0);
        rows.push_back(ac->cur_rx);
    }
    EXPECT_EQ(rows, (std::vector<UCHAR>{1, 2, 4, 0, 1}));
    EXPECT_EQ(ac->state, WYN_ANTCFG_IDLE);
    EXPECT_EQ(ops->antcfg_update(sc, 0), 0);
    EXPECT_EQ(ac->state, WYN_ANTCFG_MONITOR);
}

// The whole road: training writes the chip's registers through the
// hardware layer, the simulated antenna channel hears each frame with the
// configuration those registers hold, and the frames come back through the
// receive path to the training.
class AntCfgSimTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        ASSERT_EQ(attach(), 0);
        sc->sc_hwmap[0x0C] = wyn_hwmap_entry{6000, 12, 0, 0};
        sc->sc_hwmap[0x87] = wyn_hwmap_entry{65000, 0x87, 0, 0};
        ASSERT_EQ(ops->rx_init(sc, 16), 0);
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        pool = true;
        sc->sc_antcfg_flag = 1;
        ASSERT_EQ(wyn_antcfg_attach(sc), 0);
        ac = sc->sc_antcfg;
        ch = sim_ant_channel_create();
        sim_ant_channel_set(ch, 0, 15, sim_ant_path{30, 20, 0x0C});
        sim_ant_channel_set(ch, 1, 15, sim_ant_path{30, 20, 0x0C});
        sim_ant_channel_set(ch, 2, 15, sim_ant_path{30, 20, 0x0C});
        sim_ant_channel_set(ch, 3, 15, sim_ant_path{30, 20, 0x0C});
    }
    void TearDown() override
    {
        if (sc)
            wyn_dev_detach(sc);
        sc = nullptr;
        if (pool)
            MpFreeWbufPool9(ad);
        FeatureTest::TearDown();
        sim_ant_channel_destroy(ch);
    }
    bool pool = false;
    // n data frames heard now, through the receive path.
    void hear(int n)
    {
        for (int i = 0; i < n; ++i) {
            const ULONG len = 24;
            std::vector<UCHAR> b = feature_rx_header(len);
            sim_ant_channel_apply(ch, sim_chip_read(chip, 0x99AC), sim_chip_read(chip, 0x9964), &b);
            b.resize(40 + len, 0);
            b[40] = 0x08;
            b[41] = 0x02;
            wbuf *f = wbuf_alloc(ad, osb, WBUF_COPY, static_cast<ULONG>(b.size()));
            ASSERT_NE(f, nullptr);
            std::memcpy(f->data, b.data(), b.size());
            wyn_htc_rx(sc, f);
            if (i % 8 == 7)
                wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
        }
        wyn_htc_rx_tasklet(sc, WYN_RX_TASKLET_DELIVER);
        ASSERT_EQ(sc->sc_rx_dropped, 0u);
    }
    void traffic(ULONG ms)
    {
        for (ULONG t = 0; t < ms; t += 10) {
            hear(5);
            pass(10);
        }
    }
    ULONG chip_lna() { return (sim_chip_read(chip, 0x99AC) >> 27) & 3; }
    ULONG chip_rx_switch() { return (sim_chip_read(chip, 0x9964) >> 12) & 15; }
    wyn_antcfg *ac = nullptr;
    sim_ant_channel *ch = nullptr;
    static constexpr UCHAR kBss[6] = {0x02, 0, 0, 0, 0, 0x44};
};

TEST_F(AntCfgSimTest, TrainingFollowsTheSimulatedChannel)
{
    // LNA2 (configuration 1) carries the fast rate.
    sim_ant_channel_set(ch, 1, 15, sim_ant_path{35, 20, 0x87});
    wyn_antcfg_restart(ac, kBss);
    const ULONG seq = ac->hist_seq;
    for (int k = 0; k < 5 && ac->hist_seq == seq; ++k)
        traffic(1000);
    traffic(800);
    ASSERT_GT(ac->hist_seq, seq);
    EXPECT_EQ(ac->best, 4);
    EXPECT_EQ(chip_lna(), 1u);
    // Now antenna 2 on LNA1 is the fast one.
    sim_ant_channel_clear(ch);
    for (UCHAR l = 0; l < 4; ++l)
        sim_ant_channel_set(ch, l, 15, sim_ant_path{30, 20, 0x0C});
    sim_ant_channel_set(ch, 2, 2, sim_ant_path{40, 20, 0x87});
    const ULONG seq2 = ac->hist_seq;
    for (int k = 0; k < 10 && ac->hist_seq == seq2; ++k)
        traffic(1000);
    traffic(800);
    ASSERT_GT(ac->hist_seq, seq2);
    EXPECT_EQ(ac->best, 1);
    EXPECT_EQ(chip_lna(), 2u);
    EXPECT_EQ(chip_rx_switch(), 2u);
}

// Fast diversity on the same road: when the alternative input carries
// more than 30% of the frames it becomes the main one, in the chip.
TEST_F(AntCfgSimTest, FastDiversitySwapsToTheBusierInput)
{
    sc->sc_antcfg_flag = 0;
    wyn_fast_antdiv fast;
    wyn_fast_antdiv_init(&fast, sc, 0, 0);
    sc->sc_fast_antdiv = &fast;
    sc->sc_flags2 |= WYN_F2_FAST_ANTDIV;
    wyn_hal_antcomb_conf c{};
    c.main_conf = 1;
    c.alt_conf = 2;
    c.gain4a = c.gain4b = 15;
    sc->sc_hal->ops.wh_set_ant_comb_conf(sc->sc_hal, reinterpret_cast<UCHAR *>(&c));
    sim_ant_channel_set(ch, 1, 15, sim_ant_path{30, 25, 0x0C, 20});
    hear(512);
    EXPECT_EQ(chip_lna(), 1u) << "20% on the alternative: the pair stays";
    sim_ant_channel_set(ch, 1, 15, sim_ant_path{30, 25, 0x0C, 40});
    hear(512);
    EXPECT_EQ(chip_lna(), 2u);
    EXPECT_EQ((sim_chip_read(chip, 0x99AC) >> 25) & 3, 1u);
    sc->sc_flags2 &= ~WYN_F2_FAST_ANTDIV;
    sc->sc_fast_antdiv = nullptr;
}

} // namespace
