// Rate control's feedback: the PER and ceiling arithmetic of each rate
// update, probes, decay, and what a transmit completion feeds in and
// writes back.
#include <algorithm>
#include <tuple>
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "lmac/rate/wyn_rate_priv.h"
#include "lmac/wyn_vap.h"
#include "platform/control.h"
#include "tests/lmac/lmac_fixture.h"
#include "tests/lmac/rate_fixture.h"

namespace rate_update_test {

constexpr ULONG V = 0x777777;
// Five rates, few enough to work the results out by hand. The fourth column is the throughput that
// the 88 rule multiplies, 18000 for rate 2 and 24000 for rate 3. The seventh and eighth are the
// lowest ACK threshold and its step to the next rate, 10 and 4 for rate 2. Expected values in the
// tests are derived from these columns, so changing an entry changes them too.
const wyn_rate_n_entry kFive[5] = {
    {V, 1, 6000, 5000, 0x0B, 0x0C, 2, 2, 0, 0, 0, 0, 0x0B},
    {V, 1, 12000, 10000, 0x0A, 0x18, 4, 2, 1, 1, 1, 1, 0x0A},
    {V, 1, 24000, 18000, 0x09, 0x30, 10, 4, 2, 2, 2, 2, 0x09},
    {V, 1, 36000, 24000, 0x0D, 0x48, 14, 5, 3, 3, 3, 3, 0x0D},
    {V, 1, 54000, 30000, 0x0C, 0x6C, 23, 2, 4, 4, 4, 4, 0x0C},
};
// The leading 5 has to match the entries in kFive. The 50 is in milliseconds: DecayAndRelaxation
// updates once at 49 ms and once at 50 ms to stand on both sides of it.
const wyn_rate_n_table kFiveTable = {5, kFive, 50, 50};

// Builds a rate set as rate_newassoc takes it here: a count byte, then the rates, then zeros.
// {0x8C, 0x12} becomes 2, 0x8C, 0x12, 0, and so on. The result must outlive the call that gets its
// data pointer, which is why callers keep it in a named vector.
std::vector<UCHAR> update_rate_set(std::vector<UCHAR> rates)
{
    // One count byte plus room for 30 rates. The copy below does not check the length, so a longer
    // list would write past the end; the longest used here has 16.
    std::vector<UCHAR> s(31, 0);
    s[0] = static_cast<UCHAR>(rates.size());
    std::copy(rates.begin(), rates.end(), s.begin() + 1);
    return s;
}

// Fixture with one vap and one associated node whose rate state was built from kFive. Tests write
// PERs straight into that state, run one update or completion, and read the state back.
class RateUpdateTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(ops->vap_attach(sc, 0, &upper_vap, 1, 1, 0), 0);
        av = wyn_dev_vap_of(sc, 0);
        // The fixture may have attached another rate family, so the N family is attached anew
        // before the node exists. The two legacy tests do the opposite swap themselves.
        ASSERT_TRUE(wyn_rate_test_reattach(sc, av, WYN_RATE_MAGIC_N));
        av->av_up = 1;
        an = ops->node_attach(sc, 0, &upper_node, 0);
        ASSERT_NE(an, nullptr);
        rn = an->an_rc;
        sc->sc_curmode = 0;
        // The small table has to be in place before rate_newassoc, which derives the node's valid
        // rates from the table of the current mode. Mode 0 selects slot 0.
        sc->sc_rc->tables[0] = &kFiveTable;
        ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0, nullptr, nullptr), 0);
        // With no rate lists given, all five entries are valid, and the ceiling starts at index 3,
        // one below the top. Tests that probe index 4 or lower the ceiling to 2 start from this.
        ASSERT_EQ(rn->valid_count, 5);
        ASSERT_EQ(rn->rate_max, 3);
    }
    // Undoes SetUp in reverse: the node hangs on the vap, and both need the device that the base
    // class takes down last.
    void TearDown() override
    {
        ops->node_free(sc, an);
        ops->vap_detach(sc, 0);
        LmacTest::TearDown();
    }
    // Sets PERs by index from rate 0 upwards. Rates beyond the list keep what an earlier row or
    // test step left in them.
    void pers(std::initializer_list<UCHAR> p)
    {
        int i = 0;
        for (UCHAR v : p)
            rn->state[i++].per = v;
    }
    // Reports one completion. finalIndex is the series entry the frame ended on and last is the
    // index of the last entry in use, so finalIndex equal to last with a failure means that the
    // whole series was used up.
    void complete(UCHAR finalIndex, UCHAR status, UCHAR retries, std::vector<wyn_rate_series> s, ULONG last,
                  ULONG frames = 1, ULONG bad = 0, wyn_rate_tx_status *out = nullptr)
    {
        wyn_rate_tx_status ts{};
        ts.final_index = finalIndex;
        ts.status = status;
        ts.long_retries = retries;
        ts.final_code = 0x0D;
        // wyn_rate_tx_complete gets a bare pointer to the series, so a short list is padded to
        // four zeroed entries. The parameter is taken by value so that the caller's list keeps its
        // length.
        s.resize(4);
        wyn_rate_tx_complete(sc, an, out ? out : &ts, s.data(), frames, bad, last);
    }

    int upper_vap = 0, upper_node = 0;
    wyn_dev_vap *av = nullptr;
    wyn_dev_node *an = nullptr;
    wyn_rate_node *rn = nullptr;
};

// One rate's PER after one update, with the others left where they keep
// the consistency rule quiet.
TEST_F(RateUpdateTest, PerAfterOneUpdate)
{
    // A clean delivery keeps seven eighths: 80 - 10 = 70. Retries or an earlier try add a share on
    // top: 40 becomes 35, then 35 + 12 = 47. An excessive-retry failure adds 30 to the old value
    // without taking the eighth off, so 20 gives 50, and 90 + 30 is cut to 100.
    struct row {
        const char *what;
        UCHAR before;
        int status;
        ULONG retries, frames, bad;
        UCHAR after;
    } rows[] = {
        {"delivered, no retries, PER 80", 80, WYN_RATE_OK, 0, 1, 0, 70},
        {"delivered after 9 retries, PER 0", 0, WYN_RATE_OK, 9, 1, 0, 11},
        {"retries beyond 9 count as 9", 0, WYN_RATE_OK, 15, 1, 0, 11},
        {"delivered after 1 retry", 0, WYN_RATE_OK, 1, 1, 0, 3},
        {"aggregate of 10, 2 bad, 1 retry", 0, WYN_RATE_OK, 1, 10, 2, 7},
        {"excessive retries add 30", 20, WYN_RATE_XRETRY, 4, 1, 0, 50},
        {"and stop at 100", 90, WYN_RATE_XRETRY, 4, 1, 0, 100},
        {"tried on an earlier series", 40, WYN_RATE_EARLIER, 2, 1, 0, 47},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Rates below at 0 and rates above at 100 fit any result for rate 2, so the ordering by
        // throughput has nothing to correct and the row shows the update's own arithmetic. Setting
        // them again also removes what the last row left.
        pers({0, 0, r.before, 100, 100});
        wyn_rate_update(sc, an, 2, r.status, r.retries, 30, r.frames, r.bad, 1);
        EXPECT_EQ(rn->state[2].per, r.after);
    }
}

TEST_F(RateUpdateTest, RateMaxFollowsThePer)
{
    // In the first row 25 + 30 = 55. In the last two, 34 - 4 = 30 and 40 - 5 = 35. Rate 2 has PER
    // 0 but is weighed with 88, not 100: at 100 its 1800000 would beat 1680000 and the PER 30 row
    // would move down as well.
    struct row {
        const char *what;
        UCHAR perMax;
        int status;
        UCHAR rateMax;
    } rows[] = {
        {"PER 55 at rate max: one valid rate down", 25, WYN_RATE_XRETRY, 2},
        {"clean delivery keeps it", 0, WYN_RATE_OK, 3},
        // (100 - 30) x 24000 = 1680000 is not below 88 x 18000 = 1584000.
        {"the 88 rule: PER 30 keeps it", 34, WYN_RATE_OK, 3},
        // (100 - 35) x 24000 = 1560000 is below it.
        {"the 88 rule: PER 35 moves it", 40, WYN_RATE_OK, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pers({0, 0, 0, r.perMax, 100});
        // The first row leaves the ceiling at 2, so it is put back before each update.
        rn->rate_max = 3;
        wyn_rate_update(sc, an, 3, r.status, 0, 30, 1, 0, 1);
        EXPECT_EQ(rn->rate_max, r.rateMax);
    }
}

TEST_F(RateUpdateTest, ProbeOutcome)
{
    // Read once and compared exactly after each row, which works because the test clock moves only
    // when a test advances it.
    const ULONG now = wyn_rate_now_ms();
    // A clean probe at PER 40 would come to 35 and is cut to 20; one at 16 comes to 14 and stays
    // there. With one retry the result is 35 + 3 = 38 and the ceiling stays at 3. A probe that was
    // taken also moves the probe time 25 ms back, while a refused one leaves it at now.
    struct row {
        const char *what;
        ULONG retries;
        UCHAR perProbe;
        UCHAR rateMax, per;
        ULONG probeTime;
    } rows[] = {
        {"clean: the probe rate becomes rate max, PER 20", 0, 40, 4, 20, now - 25},
        {"clean with a low PER keeps it", 0, 16, 4, 14, now - 25},
        {"with a retry: not taken", 1, 40, 3, 38, now},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pers({0, 0, 0, 0, r.perProbe});
        rn->rate_max = 3;
        // The update counts as a probe result because it is for the rate recorded here, above the
        // ceiling of 3. Index 0 stands for no open probe, which is what the row expects
        // afterwards.
        rn->probe_rix = 4;
        rn->probe_time_ms = now;
        wyn_rate_update(sc, an, 4, WYN_RATE_OK, r.retries, 30, 1, 0, 1);
        EXPECT_EQ(rn->rate_max, r.rateMax);
        EXPECT_EQ(rn->state[4].per, r.per);
        EXPECT_EQ(rn->probe_rix, 0) << "closed either way";
        EXPECT_EQ(rn->probe_time_ms, r.probeTime);
    }
}

// Higher throughput never shows a lower PER, lower never a higher one.
TEST_F(RateUpdateTest, PerStaysOrderedByThroughput)
{
    // Rate 2 fails and goes from 0 to 30. Rates 3 and 4 are faster and may not look better, so
    // they rise from 0 to 30. Rate 0 is slower and drops from 60 to 30, while rate 1 at 10 already
    // fits and keeps its value.
    pers({60, 10, 0, 0, 0});
    wyn_rate_update(sc, an, 2, WYN_RATE_XRETRY, 4, 30, 1, 0, 1);
    EXPECT_EQ(rn->state[2].per, 30);
    EXPECT_EQ(std::vector<UCHAR>({rn->state[0].per, rn->state[1].per, rn->state[3].per, rn->state[4].per}),
              (std::vector<UCHAR>{30, 10, 30, 30}));
}

TEST_F(RateUpdateTest, DecayAndRelaxation)
{
    // All rates start at the cap, so the failure reported for rate 0 cannot raise anything and the
    // ordering rule has nothing to do. Any change seen is then due to the passing of time.
    pers({100, 100, 100, 100, 100});
    for (int i = 0; i < 5; ++i)
        rn->state[i].rssi_thres = static_cast<CHAR>(kFive[i].rssi_min + 3);
    plat_clock_advance_ms(49);
    wyn_rate_update(sc, an, 0, WYN_RATE_XRETRY, 4, 30, 1, 0, 1);
    EXPECT_EQ(rn->state[4].per, 100) << "before the interval";
    EXPECT_EQ(rn->state[4].rssi_thres, kFive[4].rssi_min + 3);
    plat_clock_advance_ms(1);
    // This update brings the clock to 50 ms. Rate 0 ends at 87 like the others although it failed
    // in the same call, so the failure is added and capped first and the decay follows: 100 x 7 /
    // 8 = 87, rounded down. A decay before the failure would leave it at 100.
    wyn_rate_update(sc, an, 0, WYN_RATE_XRETRY, 4, 30, 1, 0, 1);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rn->state[i].per, 87) << i;
        EXPECT_EQ(rn->state[i].rssi_thres, kFive[i].rssi_min + 2) << i;
    }
}

// Four clean deliveries with a weak ACK at a rate, then the next judges
// them: the threshold comes down one, never below its minimum, and the
// thresholds above it stay a step apart.
TEST_F(RateUpdateTest, ThresholdLearning)
{
    pers({0, 0, 0, 0, 0});
    for (int i = 0; i < 5; ++i)
        rn->state[i].rssi_thres = static_cast<CHAR>(kFive[i].rssi_min);
    // Rate 2 starts four above its minimum of 10, which leaves room for the threshold to come
    // down. The ACKs of 12 used below are weaker than this 14.
    rn->state[2].rssi_thres = 14;
    for (int k = 0; k < 4; ++k)
        wyn_rate_update(sc, an, 2, WYN_RATE_OK, 0, 12, 1, 0, 1);
    EXPECT_EQ(rn->state[2].rssi_thres, 14) << "four samples judge nothing yet";
    wyn_rate_update(sc, an, 2, WYN_RATE_OK, 0, 12, 1, 0, 1);
    EXPECT_EQ(rn->state[2].rssi_thres, 13);
    EXPECT_EQ(rn->state[3].rssi_thres, 17) << "at least 13 + step 4";
    // Rate 3 was lifted to 17, and 17 plus its step of 5 is 22. Rate 4 already stands at 23, so it
    // is not moved.
    EXPECT_EQ(rn->state[4].rssi_thres, 23);
    // A strong ACK average leaves it.
    for (int k = 0; k < 5; ++k)
        wyn_rate_update(sc, an, 2, WYN_RATE_OK, 0, 40, 1, 0, 1);
    EXPECT_EQ(rn->state[2].rssi_thres, 13);
}

TEST_F(RateUpdateTest, CompletionWalksTheSeries)
{
    // Each entry is a rate index, its tries, flags and the rate code. The entries go down from
    // rate 3 to rate 0, so entry i and rate 3 - i belong together.
    const std::vector<wyn_rate_series> s = {{3, 2, 0, 0x0D}, {2, 2, 0, 0x09}, {1, 2, 0, 0x0A}, {0, 4, 0, 0x0B}};
    // An entry passed on the way gains 12 from PER 0, the one that delivered after one retry gains
    // 3, and entries not reached stay at 0. In the last row the single failed try also counts as
    // 12 rather than the 30 of an excessive-retry failure.
    struct row {
        const char *what;
        UCHAR final, status, retries;
        UCHAR per[4];
    } rows[] = {
        {"delivered on entry 2: earlier entries tried", 2, 0, 1, {12, 12, 3, 0}},
        {"failed on the last entry: every entry failed", 3, WYN_TXS_XRETRY, 4, {30, 30, 30, 30}},
        {"failed on entry 0 after one try: as tried", 0, WYN_TXS_FIFO, 0, {12, 0, 0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        pers({0, 0, 0, 0, 100});
        std::vector<wyn_rate_series> ss = s;
        if (r.final == 0)
            ss[0].tries = 1;
        complete(r.final, r.status, r.retries, ss, 3);
        // The PERs are read from rate 3 down to rate 0 so that they line up with the entries of
        // the series.
        EXPECT_EQ(std::vector<UCHAR>({rn->state[3].per, rn->state[2].per, rn->state[1].per, rn->state[0].per}),
                  std::vector<UCHAR>(r.per, r.per + 4));
    }
}

// Frames that ended on their last series count up to the RTS fall-back;
// one that ends earlier resets the count.
TEST_F(RateUpdateTest, FinalFailuresLeadToRtsAndReset)
{
    const std::vector<wyn_rate_series> s = {{3, 2, 0, 0x0D}, {2, 2, 0, 0x09}, {1, 2, 0, 0x0A}, {0, 2, 0, 0x0B}};
    for (int k = 0; k < 11; ++k)
        complete(3, WYN_TXS_XRETRY, 8, s, 3);
    EXPECT_EQ(rn->final_failures, 11u);
    wyn_rate_series out[4];
    // After 11 frames lost on the last entry, the series shrinks to a single entry with two tries,
    // and all four entries carry the RTS flag, the unused ones too.
    ASSERT_EQ(wyn_rate_findrate(sc, an, 0, 1500, 8, 4, 0, out, nullptr, 0), 0);
    EXPECT_EQ(out[0].tries, 2);
    EXPECT_EQ(out[1].tries, 0);
    for (const wyn_rate_series &e : out)
        EXPECT_TRUE(e.flags & WYN_SERIES_RTS);
    // Ending on entry 1 of 3 is enough to clear the count. The next findrate call has the same
    // arguments as the first, so the return to a longer series without RTS comes from the node's
    // state.
    complete(1, 0, 2, s, 3);
    EXPECT_EQ(rn->final_failures, 0u);
    ASSERT_EQ(wyn_rate_findrate(sc, an, 0, 1500, 8, 4, 0, out, nullptr, 0), 0);
    EXPECT_EQ(out[1].tries, 2);
    EXPECT_FALSE(out[0].flags & WYN_SERIES_RTS);
}

// What the completion leaves alone and what it writes back.
TEST_F(RateUpdateTest, CompletionFlagsAndWhatIsNotLearnt)
{
    const std::vector<wyn_rate_series> s = {{3, 4, 0, 0x0D}};
    // Filtered frames and a vap with a fixed rate teach nothing.
    pers({0, 0, 0, 40, 100});
    // The status also carries the excessive-retry bit, which by itself would take rate 3 from 40
    // to 70. Staying at 40 shows that the filtered bit wins.
    complete(0, WYN_TXS_FILTERED | WYN_TXS_XRETRY, 4, s, 0);
    EXPECT_EQ(rn->state[3].per, 40);
    av->av_config.fixed_rate_set = 0x0D000000;
    complete(0, WYN_TXS_XRETRY, 4, s, 0);
    EXPECT_EQ(rn->state[3].per, 40);
    // Must be cleared before the underrun rows, since a fixed rate would keep them from learning
    // anything.
    av->av_config.fixed_rate_set = 0;

    // An underrun at the highest trigger level is an excessive-retry failure
    // counted with the device's retry count; below it the frame was delivered.
    static ULONG trig;
    sc->sc_hal->ops.wh_get_tx_trig_level = [](wyn_hal *) { return trig; };
    sc->sc_rc->max_trig_level = 5;
    sc->sc_rc->retry_count = 9;
    // At trigger level 5, the maximum set above, 40 + 30 = 70. At level 4 the same underrun is a
    // clean delivery, 40 - 5 = 35.
    struct row {
        ULONG trig;
        UCHAR per;
    } rows[] = {{5, 70}, {4, 40 - 5 + 0}};
    for (const row &r : rows) {
        trig = r.trig;
        pers({0, 0, 0, 40, 100});
        wyn_rate_tx_status ts{};
        ts.errors = 0x08;
        ts.final_code = 0x0D;
        std::vector<wyn_rate_series> ss = s;
        ss.resize(4);
        wyn_rate_tx_complete(sc, an, &ts, ss.data(), 1, 0, 0);
        EXPECT_EQ(rn->state[3].per, r.per) << r.trig;
    }

    // Sounding entry 0 marks the completion and teaches nothing; a
    // beamforming fall-back is reported once.
    std::vector<wyn_rate_series> snd = {{3, 4, WYN_SERIES_SOUNDING, 0x0D}, {}, {}, {}};
    wyn_rate_tx_status ts{};
    ts.final_code = 0x0D;
    rn->rn_flags |= WYN_RATE_NODE_TXBF_FELL_BACK;
    pers({0, 0, 0, 40, 100});
    wyn_rate_tx_complete(sc, an, &ts, snd.data(), 1, 0, 0);
    EXPECT_EQ(ts.flags, WYN_TXS_F_SOUNDING | WYN_TXS_F_TXBF_FELL_BACK);
    EXPECT_EQ(rn->state[3].per, 40);
    // A leftover flag is placed in the status on purpose. The node's own flag was used up by the
    // completion before, so the 0 expected next shows that the completion also clears what the
    // caller's status held.
    ts.flags = WYN_TXS_F_TXBF_FELL_BACK;
    std::vector<wyn_rate_series> plain = {s[0], {}, {}, {}};
    wyn_rate_tx_complete(sc, an, &ts, plain.data(), 1, 0, 0);
    EXPECT_EQ(ts.flags, 0u) << "reported once";
    // A final index outside the series is not read.
    ts.final_index = 4;
    // The plain completion just above was a clean delivery and took rate 3 from 40 to 35, so the
    // starting value is restored.
    pers({0, 0, 0, 40, 100});
    wyn_rate_tx_complete(sc, an, &ts, snd.data(), 1, 0, 0);
    EXPECT_EQ(rn->state[3].per, 40);
}

// HT series carry base positions: the completion maps them back through
// the band's map and picks the width and guard-interval form of the entry.
TEST_F(RateUpdateTest, HtSeriesMapBackToTheirEntries)
{
    sc->sc_curmode = 9;
    sc->sc_tx_chainnum = 2;
    const std::vector<UCHAR> l = update_rate_set({0x8C, 0x12}),
                             h = update_rate_set({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0x0F, l.data(), h.data()), 0);
    const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
    // MCS 8 is base position 20 in the 2.4 GHz table (index 21); at 40 MHz it is index 51.
    ASSERT_EQ(t->info[21].code, 0x88);
    ASSERT_EQ(t->info[51].code, 0x88);
    ASSERT_EQ(t->info[51].phy_class, 8u);
    for (int i = 0; i < WYN_RATE_NODE_RATES; ++i)
        rn->state[i].per = 0;
    std::vector<wyn_rate_series> s = {{20, 4, WYN_SERIES_2STREAM | WYN_SERIES_40, 0x88}, {}, {}, {}};
    wyn_rate_tx_status ts{};
    ts.final_code = 0x88;
    ts.status = WYN_TXS_XRETRY;
    ts.long_retries = 4;
    wyn_rate_tx_complete(sc, an, &ts, s.data(), 1, 0, 0);
    EXPECT_EQ(rn->state[51].per, 30);
    EXPECT_EQ(rn->state[21].per, 0) << "the 20 MHz form is not the peer's";
    // A position past the band's map names no entry: nothing is learnt.
    UCHAR before[WYN_RATE_NODE_RATES];
    for (int i = 0; i < WYN_RATE_NODE_RATES; ++i)
        before[i] = rn->state[i].per;
    for (UCHAR pos : {UCHAR(36), UCHAR(200)}) {
        s[0].rix = pos;
        s[0].flags = 0;
        wyn_rate_tx_complete(sc, an, &ts, s.data(), 1, 0, 0);
        for (int i = 0; i < WYN_RATE_NODE_RATES; ++i)
            EXPECT_EQ(rn->state[i].per, before[i]) << int(pos) << " " << i;
    }
}

// More than 200 of the last 255 updates at MCS 0: completions lose their
// low five flag bits.
TEST_F(RateUpdateTest, Mcs0Share)
{
    sc->sc_curmode = 6;
    const std::vector<UCHAR> l = update_rate_set({0x8C}), h = update_rate_set({0, 1, 2});
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0x08, l.data(), h.data()), 0);
    // The first 201 updates go to index 12, which is MCS 0 here, and the other 54 to index 13.
    // That fills the window of 255 with a share just above 200.
    for (int k = 0; k < 255; ++k)
        wyn_rate_update(sc, an, k < 201 ? 12 : 13, WYN_RATE_OK, 0, 30, 1, 0, 1);
    EXPECT_EQ(rn->mcs0_share, 201);
    std::vector<wyn_rate_series> s = {{12, 4, 0, 0x80}, {}, {}, {}};
    wyn_rate_tx_status ts{};
    ts.final_code = 0x80;
    // 0x11F goes in and 0x100 comes out: the low five bits are dropped and the bit above them
    // stays.
    ts.flags = 0x1F | 0x100;
    wyn_rate_tx_complete(sc, an, &ts, s.data(), 1, 0, 0);
    EXPECT_EQ(ts.flags, 0x100u);
    // The 255 direct updates did not touch these two counters; the single completion brought each
    // to 1.
    EXPECT_EQ(rn->low_rate_finals, 1);
    EXPECT_EQ(sc->sc_rc->mcs_success[0], 1u);
}

TEST_F(RateUpdateTest, LegacyFamilyArithmetic)
{
    wyn_rate_detach(sc->sc_rc);
    sc->sc_hal->magic = WYN_RATE_MAGIC_LEGACY;
    sc->sc_rc = wyn_rate_attach(sc);
    ASSERT_NE(sc->sc_rc, nullptr);
    // The vap's rate state still points at the instance detached above and has to be given the new
    // one before a table is selected or the node associated.
    av->av_rc->rc = sc->sc_rc;
    wyn_rate_tables_init();
    sc->sc_curchan.flags = 0;
    wyn_rate_vap_select_table(sc, av, 0);
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0, nullptr, nullptr), 0);
    ASSERT_EQ(rn->valid_count, 16);
    // The clean case matches the N family, 80 to 70, but the additions differ: 35 instead of 30
    // for a failure, so 80 + 35 is cut to 100, and 35 + 7 = 42 for an earlier try with two
    // retries.
    struct row {
        const char *what;
        UCHAR before;
        int status;
        ULONG retries;
        UCHAR after;
    } rows[] = {
        {"delivered after 1 retry", 0, WYN_RATE_OK, 1, 1},
        {"delivered, no retries, PER 80", 80, WYN_RATE_OK, 0, 70},
        {"excessive retries add 35", 20, WYN_RATE_XRETRY, 4, 55},
        {"and stop at 100", 80, WYN_RATE_XRETRY, 4, 100},
        {"tried earlier with 2 retries", 40, WYN_RATE_EARLIER, 2, 42},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (int i = 0; i < 16; ++i)
            rn->state[i].per = i == 3 ? r.before : 0;
        wyn_rate_update(sc, an, 3, r.status, r.retries, 30, 1, 0, 1);
        EXPECT_EQ(rn->state[3].per, r.after);
    }
    // PER above 60 lowers the ceiling to the valid rate below.
    rn->max_allowed_rix = 5;
    // 40 + 35 = 75 is above 60, so the ceiling moves from 5 to 4.
    rn->state[5].per = 40;
    wyn_rate_update(sc, an, 5, WYN_RATE_XRETRY, 4, 30, 1, 0, 1);
    EXPECT_EQ(rn->max_allowed_rix, 4);
}

// Legacy family, outside access-point mode: three clean deliveries on one
// antenna, or a switch that got through after exactly two retries with a
// stronger ACK, make that antenna the default.
TEST_F(RateUpdateTest, LegacyAntennaDiversity)
{
    wyn_rate_detach(sc->sc_rc);
    sc->sc_hal->magic = WYN_RATE_MAGIC_LEGACY;
    sc->sc_rc = wyn_rate_attach(sc);
    ASSERT_NE(sc->sc_rc, nullptr);
    av->av_rc->rc = sc->sc_rc;
    wyn_rate_tables_init();
    sc->sc_curchan.flags = 0;
    wyn_rate_vap_select_table(sc, av, 0);
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0, nullptr, nullptr), 0);
    // The hook is a plain function pointer without captures, so the picks go into a static vector.
    // It outlives the test body, hence the clear before use and again for each row.
    static std::vector<ULONG> picks;
    picks.clear();
    const auto savedFn = sc->sc_defant_fn;
    sc->sc_defant_fn = [](wyn_softc *, ULONG a) { picks.push_back(a); };
    const std::vector<wyn_rate_series> s = {{3, 4, 0, 0x0E}, {}, {}, {}};
    auto send = [&](UCHAR antenna, UCHAR retries, CHAR rssi) {
        wyn_rate_tx_status ts{};
        ts.antenna = antenna;
        ts.long_retries = retries;
        ts.ack_rssi = rssi;
        ts.final_code = 0x0E;
        wyn_rate_tx_complete(sc, an, &ts, s.data(), 1, 0, 0);
    };
    // Picks are the antenna number plus one: antenna 1 is reported as 2 and antenna 0 as 1. In the
    // second row the retry leaves just two clean frames after it, one short of a run. After an ACK
    // of 20, one of 22 on the other antenna is taken and one of 21 is not.
    struct row {
        const char *what;
        ULONG opmode;
        std::vector<std::tuple<UCHAR, UCHAR, CHAR>> frames;
        std::vector<ULONG> picks;
    } rows[] = {
        {"three clean on antenna 1", 1, {{1, 0, 20}, {1, 0, 20}, {1, 0, 20}}, {2}},
        {"a retry breaks the run", 1, {{1, 0, 20}, {1, 1, 20}, {1, 0, 20}, {1, 0, 20}}, {}},
        {"a switch after two retries with a stronger ACK", 1, {{1, 0, 20}, {0, 2, 22}}, {1}},
        {"a switch with a weaker ACK", 1, {{1, 0, 20}, {0, 2, 21}}, {}},
        {"access point: never", 6, {{1, 0, 20}, {1, 0, 20}, {1, 0, 20}, {0, 2, 30}}, {}},
    };
    const ULONG savedMode = sc->sc_opmode;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sc->sc_opmode = r.opmode;
        // Start each row from antenna 0 with no run.
        rn->ant_last = 0;
        rn->ant_same_count = 0;
        rn->rssi_hist[0] = 20;
        picks.clear();
        for (const auto &[a, retries, rssi] : r.frames)
            send(a, retries, rssi);
        EXPECT_EQ(picks, r.picks);
    }
    sc->sc_opmode = savedMode;
    sc->sc_defant_fn = savedFn;
}

} // namespace rate_update_test
