// Pre-distortion training: inert with the chip families' own tables; with a
// hardware layer that supplies the training members, each chain of the
// transmit chain mask trained in turn, the channel marked done and the
// tables applied, retries and failures counted.
#include <gtest/gtest.h>
#include <vector>
#include "tests/lmac/dev/feature_fixture.h"

void wyn_paprd_complete(wyn_softc *sc, wyn_buf *bf, ULONG qnum);

namespace {

struct TrainingChip {
    std::vector<ULONG> chains_computed;
    std::vector<ULONG> applied;
    std::vector<int> results;   // what member 135 answers, in turn (0 after)
    ULONG enabled_on = 0;
    int stale = 0;
    int power_changed = 0; // the hardware layer's own power-change member
};
TrainingChip g_chip;

int prepare(wyn_hal *, const wyn_hal_channel *) { return 0; }
void select_chain(wyn_hal *, ULONG) {}
int compute(wyn_hal *, const wyn_hal_channel *, ULONG chain)
{
    g_chip.chains_computed.push_back(chain);
    if (g_chip.results.empty())
        return 0;
    int r = g_chip.results.front();
    g_chip.results.erase(g_chip.results.begin());
    return r;
}
int result_ready(wyn_hal *) { return 1; }
void enable_on(wyn_hal *, ULONG on, const wyn_hal_channel *) { g_chip.enabled_on = on; }
void apply_chain(wyn_hal *, const wyn_hal_channel *, ULONG chain) { g_chip.applied.push_back(chain); }
int ready(wyn_hal *) { return 1; }
void onoff(wyn_hal *, ULONG) {}
int stale(wyn_hal *) { return g_chip.stale; }
void power_changed(PVOID) { g_chip.power_changed++; }

class PaprdTest : public FeatureTest {
protected:
    void SetUp() override
    {
        FeatureTest::SetUp();
        g_chip = TrainingChip{};
        // The copy buffers the training frame is built in.
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
        ASSERT_EQ(attach(), 0);
        sc->sc_curchan = wyn_hal_channel{2412, 0xc0, 0};
    }
    void supply()
    {
        wyn_hal *h = sc->sc_hal;
        h->ops.null132[133 - 132] = reinterpret_cast<wh_slot_fn>(prepare);
        h->ops.null132[134 - 132] = reinterpret_cast<wh_slot_fn>(select_chain);
        h->ops.null132[135 - 132] = reinterpret_cast<wh_slot_fn>(compute);
        h->ops.null132[136 - 132] = reinterpret_cast<wh_slot_fn>(result_ready);
        h->ops.null132[137 - 132] = reinterpret_cast<wh_slot_fn>(enable_on);
        h->ops.null132[138 - 132] = reinterpret_cast<wh_slot_fn>(apply_chain);
        h->ops.null141[141 - 141] = reinterpret_cast<wh_slot_fn>(ready);
        h->ops.null141[142 - 141] = reinterpret_cast<wh_slot_fn>(onoff);
        h->ops.null221[0] = reinterpret_cast<wh_slot_fn>(onoff);
        h->ops.nop220 = stale;
        use_cap_table();
        set_cap(103, 1);
        sc->sc_reg_parm.paprd_enable = 1;
        ASSERT_EQ(wyn_paprd_init(sc), 0);
        ASSERT_EQ(sc->sc_paprd_enable, 1);
    }
    void TearDown() override
    {
        if (sc) {
            // Training frames still queued end with their queue first.
            wyn_drain_txdataq(sc, 0);
            wyn_paprd_cleanup(sc);
            wyn_hal *h = sc->sc_hal;
            for (auto &f : h->ops.null132)
                f = nullptr;
            h->ops.null141[0] = h->ops.null141[1] = nullptr;
            h->ops.null221[0] = nullptr;
            h->ops.nop220 = wh_stub_ret0_1arg;
        }
        FeatureTest::TearDown();
    }
    // The training frame's completion, as the transmit completion hands it.
    void complete()
    {
        ASSERT_FALSE(wyn_buf_list_empty(&sc->sc_paprd.free) && sent.empty());
        wyn_paprd_complete(sc, nullptr, 0);
    }
    std::vector<wyn_buf *> sent;
};

TEST_F(PaprdTest, InertWithTheFamilysTable)
{
    sc->sc_reg_parm.paprd_enable = 1;
    EXPECT_EQ(wyn_paprd_init(sc), 0);
    EXPECT_EQ(sc->sc_paprd_enable, 0) << "the chip does not report the capability";
    EXPECT_EQ(wyn_paprd_cal(sc), -1);
    EXPECT_FALSE(wyn_paprd_tables_stale(sc));
}

// Chains 0, 1 and 2 trained in turn; the channel is then done and each
// chain's table applied.
TEST_F(PaprdTest, EachChainTrainedThenApplied)
{
    supply();
    sc->sc_tx_chainmask = 0x7;
    EXPECT_EQ(wyn_paprd_cal(sc), 0);
    for (int i = 0; i < 3; ++i)
        wyn_paprd_complete(sc, nullptr, 0);
    EXPECT_EQ(g_chip.chains_computed, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_NE(sc->sc_curchan.priv_flags & 0x1, 0) << "the channel is done";
    EXPECT_EQ(sc->sc_paprd.last_freq, 2412);
    wyn_paprd_enable(sc);
    EXPECT_EQ(g_chip.applied, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(g_chip.enabled_on, 1u);
    EXPECT_EQ(sc->sc_paprd.frames_sent, 3u);
}

// A mask of exactly chain 1 applies its table as index 0; a channel last
// trained at this frequency is done without training.
TEST_F(PaprdTest, SingleChainAndKnownFrequency)
{
    supply();
    sc->sc_tx_chainmask = 0x2;
    sc->sc_paprd.cur_chain = 1;
    sc->sc_paprd.chains_done = 0;
    // Chain 0 is outside the mask: the step is refused without a failure.
    EXPECT_EQ(wyn_paprd_cal(sc), -1);
    EXPECT_EQ(sc->sc_paprd.failures, 0);
    sc->sc_paprd.last_freq = 2412;
    EXPECT_EQ(wyn_paprd_cal(sc), 0);
    EXPECT_NE(sc->sc_curchan.priv_flags & 0x1, 0);
    EXPECT_TRUE(g_chip.chains_computed.empty());
    wyn_paprd_enable(sc);
    EXPECT_EQ(g_chip.applied, (std::vector<ULONG>{0}));
}

// A result of 15 is retried; past 100 failures the training switches off.
TEST_F(PaprdTest, RetriesAndExcessiveFailures)
{
    supply();
    sc->sc_tx_chainmask = 0x1;
    g_chip.results = {15, 15, 0};
    EXPECT_EQ(wyn_paprd_cal(sc), 0);
    for (int i = 0; i < 3; ++i)
        wyn_paprd_complete(sc, nullptr, 0);
    EXPECT_EQ(g_chip.chains_computed.size(), 3u);
    EXPECT_NE(sc->sc_curchan.priv_flags & 0x1, 0);

    sc->sc_curchan.priv_flags = 0;
    sc->sc_paprd.last_freq = 0;
    sc->sc_paprd.failures = 101;
    EXPECT_EQ(wyn_paprd_cal(sc), -1);
    EXPECT_EQ(sc->sc_paprd_enable, 0);
    EXPECT_EQ(wyn_paprd_cal(sc), -1);
}

// Every way a step can end without a training frame on its way leaves the
// training no longer in progress: the calibration's next pass (which starts
// a step only when none is in progress) trains the channel again.
TEST_F(PaprdTest, AStepThatEndsWithoutAFrameIsNoLongerInProgress)
{
    supply();
    struct row {
        const char *what;
        void (*arrange)(wyn_softc *);
        bool completion; // the training frame's completion ends it
    } rows[] = {
        {"the frame measured nothing", [](wyn_softc *s) { s->sc_paprd.abort = 1; }, true},
        {"the fifth result asking for a retry",
         [](wyn_softc *s) {
             s->sc_paprd_done = 4;
             g_chip.results = {15};
         },
         true},
        {"a failed result while a reset is under way",
         [](wyn_softc *s) {
             InterlockedExchange(&s->sc_in_reset, 1);
             g_chip.results = {7};
         },
         true},
        {"the chain to train is not in the mask", [](wyn_softc *s) { s->sc_tx_chainmask = 0x2; }, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sc->sc_tx_chainmask = 0x1;
        sc->sc_curchan.priv_flags = 0;
        sc->sc_paprd.chains_done = 0;
        sc->sc_paprd.abort = 0;
        sc->sc_paprd_done = 0;
        g_chip.results.clear();
        r.arrange(sc);
        sc->sc_paprd_busy = 1;
        if (r.completion)
            wyn_paprd_complete(sc, nullptr, 0);
        else
            EXPECT_EQ(wyn_paprd_cal(sc), -1);
        EXPECT_EQ(sc->sc_paprd_busy, 0);
        EXPECT_EQ(sc->sc_curchan.priv_flags & 0x1, 0) << "not trained";
        InterlockedExchange(&sc->sc_in_reset, 0);
    }
}

// A transmit-power change with PAPRD enabled drops the channel's applied
// mark and, on a trained channel while no scan runs, applies the tables
// again; only without PAPRD does the hardware layer hear of the change.
TEST_F(PaprdTest, APowerChangeAppliesTheTablesAgain)
{
    supply();
    wyn_hal *h = sc->sc_hal;
    auto *real = h->ops.nop140;
    h->ops.nop140 = power_changed;
    sc->sc_tx_chainmask = 0x1;
    struct row {
        const char *what;
        bool enabled, scanning, trained;
        size_t applied;
        int changed;
    } rows[] = {
        {"trained channel", true, false, true, 1, 0},
        {"while scanning", true, true, true, 0, 0},
        {"untrained channel", true, false, false, 0, 0},
        {"without PAPRD", false, false, true, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sc->sc_paprd_enable = r.enabled ? 1 : 0;
        if (r.scanning)
            sc->sc_flags |= WYN_F_SCANNING;
        sc->sc_curchan.priv_flags = static_cast<UCHAR>((r.trained ? 0x1 : 0) | 0x2);
        g_chip.applied.clear();
        g_chip.power_changed = 0;
        sc->sc_config.txpow_changed = 1; // the limit is programmed
        wyn_update_txpow(sc, sc->sc_txpowlimit);
        EXPECT_EQ(g_chip.applied.size(), r.applied);
        EXPECT_EQ(g_chip.power_changed, r.changed);
        EXPECT_EQ(sc->sc_curchan.priv_flags & 0x2, r.enabled ? 0 : 0x2) << "the applied mark";
        sc->sc_flags &= ~WYN_F_SCANNING;
    }
    sc->sc_paprd_enable = 1;
    h->ops.nop140 = real;
}

// The chip's request for new tables clears the channel's training.
TEST_F(PaprdTest, StaleTablesStartOver)
{
    supply();
    sc->sc_curchan.priv_flags = 0x1;
    sc->sc_paprd.last_freq = 2412;
    sc->sc_paprd.chains_done = 1;
    g_chip.stale = 1;
    EXPECT_TRUE(wyn_paprd_tables_stale(sc));
    EXPECT_EQ(sc->sc_curchan.priv_flags & 0x1, 0);
    EXPECT_EQ(sc->sc_paprd.last_freq, 0);
    EXPECT_EQ(sc->sc_paprd.chains_done, 0);
    EXPECT_EQ(g_chip.enabled_on, 0u);
}

} // namespace
