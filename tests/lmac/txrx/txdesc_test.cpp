// Buffer records and descriptor blocks, the rate scenario of a descriptor
// and a frame's air time, on a hand-built device with a recording hardware
// layer.
#include <gtest/gtest.h>
#include <vector>
#include "lmac/wyn_dev.h"
#include "lmac/wyn_txdesc.h"
#include "platform/busaddr.h"
#include "platform/control.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/zeroed.h"

namespace txdesc_test {

// One call of the rate scenario hook, kept for the test to read after wyn_buf_set_rate has
// returned. The series are copied into a vector, so nothing here points into the caller's array.
struct scenario_call {
    ULONG ctsrate;
    ULONG ctsduration;
    ULONG flags;
    std::vector<wyn_hal_11n_series> series;
};
// Global because the hook is a plain function pointer with no test object to reach; SetUp empties
// it, and tests that loop over rows empty it again so that a size of 1 speaks for the current row.
std::vector<scenario_call> g_scenarios;
// Turns on the answer to capability 50 in caps; SetUp turns it off again so the setting does not
// leak into the next test.
bool g_page_rule = false;

void record_scenario(wyn_hal *, wyn_hal_desc *, wyn_hal_desc *, ULONG, ULONG ctsrate, ULONG ctsduration,
                     wyn_hal_11n_series *series, ULONG nseries, ULONG flags, ULONG)
{
    g_scenarios.push_back({ctsrate, ctsduration, flags, std::vector<wyn_hal_11n_series>(series, series + nseries)});
}

// Answers only capability 50, and only while g_page_rule is set; every other query is reported as
// not supported, so the code under test takes its default path. The value is stored only when the
// caller passed a place for it.
int caps(wyn_hal *, ULONG cap, ULONG, ULONG *out)
{
    if (cap == 50 && g_page_rule) {
        if (out)
            *out = 1;
        return 0;
    }
    return WH_STATUS_NOT_SUPPORTED;
}

class TxDescTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        g_scenarios.clear();
        g_page_rule = false;
        hal = zeroed<wyn_hal>();
        hal->ops.wh_set_11n_rate_scenario = record_scenario;
        hal->ops.wh_vanta_get_capability = caps;
        sc = zeroed<wyn_softc>();
        sc->sc_hal = hal;
        rt = zeroed<wyn_hal_rate_table>();
        // 0-3 HT MCS 0, 7, 15 and 7 again; 4-40 OFDM 6 Mb/s with the control
        // rate each row names.
        const UCHAR ht[4] = {0x80, 0x87, 0x8f, 0x87};
        for (int i = 0; i < 41; ++i) {
            wyn_hal_rate &r = rt->info[i];
            r.valid = 1;
            r.phy = i < 4 ? WH_PHY_HT : WH_PHY_OFDM;
            r.rate_code = i < 4 ? ht[i] : 0x0b;
            // Every row points at row 4, whose code is 0x0b. A test that has to prove which
            // control rate was chosen therefore repoints single rows to one with a code of its
            // own.
            r.control_rate = 4;
            r.lp_ack_duration = 44;
            r.sp_ack_duration = 40;
        }
        rt->rate_count = 41;
        sc->sc_currates = rt;
        sc->sc_tx_chainmask = 5;
        bf = zeroed<wyn_buf>();
        ds = zeroed<wyn_hal_desc>();
        bf->bf_ds = ds;
        bf->bf_frmlen = 1500;
        // Series 0 is rate row 1 (MCS 7) with 4 tries; the other series stay zero and so have no
        // tries.
        bf->bf_rcs[0] = {1, 4, 0, 0};
        // The baselines are taken last, after the fixture's own allocations, so a later difference
        // can only come from the block set-up under test.
        mem_before = plat_mem_outstanding();
        bus_before = plat_bus_mappings();
    }
    void TearDown() override
    {
        ::operator delete(ds);
        ::operator delete(bf);
        ::operator delete(rt);
        ::operator delete(sc);
        ::operator delete(hal);
        PlatformTest::TearDown();
    }
    wyn_hal *hal = nullptr;
    wyn_softc *sc = nullptr;
    wyn_hal_rate_table *rt = nullptr;
    wyn_buf *bf = nullptr;
    wyn_hal_desc *ds = nullptr;
    size_t mem_before = 0;
    size_t bus_before = 0;
};

// ---- Blocks ---------------------------------------------------------------------------------------------
TEST_F(TxDescTest, RecordsComeInChunksOfAtMost574WithTheirDescriptors)
{
    // The expected split fills each chunk to 574 before starting the next: 1149 = 574 + 574 + 1,
    // while exactly 574 must not produce an empty second chunk.
    struct row {
        int nbuf;
        std::vector<ULONG> chunks;
    } rows[] = {{1000, {574, 426}}, {1149, {574, 574, 1}}, {574, {574}}, {1, {1}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.nbuf);
        wyn_descdma dd;
        wyn_buf_list head;
        ASSERT_EQ(wyn_descdma_setup(sc, &dd, &head, "tx", r.nbuf, 1, 0, 1), 0);
        ASSERT_EQ(wyn_descdma_nchunks(&dd), r.chunks.size());
        EXPECT_EQ(dd.dd_desc_len, static_cast<ULONG>(r.nbuf) * WYN_DESC_DEFAULT_LEN);
        EXPECT_EQ(wyn_buf_list_count(&head), static_cast<ULONG>(r.nbuf));
        // Every record, in chunk order, on the list with its own descriptor.
        wyn_buf *p = head.first;
        // i runs on across chunks while k restarts in each: the records lie in separate arrays,
        // but their descriptors form one continuous block, so record 574, the first of chunk 1,
        // has its descriptor at 574 lengths from the start.
        ULONG i = 0;
        for (size_t c = 0; c < r.chunks.size(); ++c)
            for (ULONG k = 0; k < r.chunks[c]; ++k, ++i, p = p ? p->bf_next : nullptr) {
                ASSERT_EQ(p, &dd.dd_bufptr[c][k]) << "record " << i;
                ASSERT_EQ(p->bf_daddr, dd.dd_desc_paddr + i * WYN_DESC_DEFAULT_LEN);
                // Translates the bus address back to check that the address given to the hardware
                // and the pointer used by the driver name the same memory.
                ASSERT_EQ(plat_bus_to_va(p->bf_daddr, 24 * 4), static_cast<void *>(p->bf_ds));
            }
        // The list must end with the last record, with no extra entry linked behind it.
        EXPECT_EQ(p, nullptr);
        wyn_descdma_cleanup(sc, &dd, &head);
        EXPECT_TRUE(wyn_buf_list_empty(&head));
        EXPECT_EQ(plat_mem_outstanding(), mem_before);
        EXPECT_EQ(plat_bus_mappings(), bus_before);
    }
}

TEST_F(TxDescTest, WithThePageRuleNoDescriptorCrossesA4KBoundary)
{
    g_page_rule = true;
    wyn_descdma dd;
    wyn_buf_list head;
    ASSERT_EQ(wyn_descdma_setup(sc, &dd, &head, "beacon", 200, 3, 0, 1), 0);
    // Each record here has three descriptors, and the rule applies to the three together, not to
    // each one alone.
    const ULONG span = 3 * WYN_DESC_DEFAULT_LEN;
    ULONG n = 0;
    for (wyn_buf *p = head.first; p; p = p->bf_next, ++n) {
        // A record may end exactly on the page boundary, hence less-or-equal. Padding skipped at
        // page ends must also be counted in dd_desc_len, or the last records would fail the upper
        // bound below.
        ASSERT_LE(p->bf_daddr % 4096 + span, 4096u) << "record " << n;
        ASSERT_GE(p->bf_daddr, dd.dd_desc_paddr);
        ASSERT_LE(p->bf_daddr + span, dd.dd_desc_paddr + dd.dd_desc_len);
    }
    EXPECT_EQ(n, 200u);
    wyn_descdma_cleanup(sc, &dd, &head);
}

// Every allocation of a block failing in turn: the set-up reports it and
// leaves nothing allocated or mapped, the block zeroed.
TEST_F(TxDescTest, AnAllocationFailureLeavesNothing)
{
    // Each k must hit an allocation, so the set-up of 1000 records, which needs two chunks, has to
    // make at least four; with fewer, the last pass would succeed and the test would fail.
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        wyn_descdma dd;
        wyn_buf_list head;
        plat_fail_at("mem", k);
        EXPECT_EQ(wyn_descdma_setup(sc, &dd, &head, "tx", 1000, 1, 0, 1),
                  static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
        // Cleared before the checks so that an unused failure cannot hit a later allocation.
        plat_fail_clear();
        EXPECT_EQ(dd.dd_desc, nullptr);
        EXPECT_EQ(dd.dd_bufptr, nullptr);
        EXPECT_TRUE(wyn_buf_list_empty(&head));
        EXPECT_EQ(plat_mem_outstanding(), mem_before);
        EXPECT_EQ(plat_bus_mappings(), bus_before);
    }
    sc->sc_desclen = 150; // the chip's descriptor size must be whole words
    wyn_descdma dd;
    // 150 bytes are 37 words and 2 bytes over. No list head is passed, and any nonzero status will
    // do, as long as no memory stays allocated.
    EXPECT_NE(wyn_descdma_setup(sc, &dd, nullptr, "tx", 10, 1, 1, 1), 0);
    EXPECT_EQ(plat_mem_outstanding(), mem_before);
}

// ---- Air time --------------------------------------------------------------------------------------
TEST_F(TxDescTest, HtAirTime)
{
    // The symbol count is the frame's bits plus 22 service and tail bits, divided by the bits per
    // symbol and rounded up. For MCS 7 at 20 MHz that is 12022 / 260, so 47 symbols of 4 us, plus
    // a preamble of 32 us and 4 us per stream. A short guard symbol lasts 3.6 us, and the total is
    // rounded up: 47 x 3.6 = 169.2 becomes 170.
    struct row {
        const char *what;
        UCHAR rix;
        int width40, sgi;
        USHORT frmlen;
        bool aggr;
        USHORT al;
        ULONG us;
    } rows[] = {
        {"MCS 7 20 MHz: 47 symbols", 1, 0, 0, 1500, false, 0, 188 + 32 + 4},
        {"MCS 7 short guard", 1, 0, 1, 1500, false, 0, (47 * 18 + 4) / 5 + 36},
        {"MCS 7 40 MHz: 23 symbols", 1, 1, 0, 1500, false, 0, 92 + 36},
        {"MCS 7 40 MHz short guard", 1, 1, 1, 1500, false, 0, (23 * 18 + 4) / 5 + 36},
        {"MCS 15 two streams: 24 symbols", 2, 0, 0, 1500, false, 0, 96 + 32 + 8},
        {"MCS 0 one byte", 0, 0, 0, 1, false, 0, 4 * 2 + 36},
        {"an aggregate counts its whole length", 1, 0, 0, 1500, true, 3000, 93 * 4 + 36},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bf->bf_frmlen = r.frmlen;
        // bf_al counts only with the aggregate flag. In the last row bf_frmlen stays 1500, which
        // would give 47 symbols; 3000 bytes give 24022 / 260, so 93.
        bf->bf_al = r.al;
        bf->bf_flags2 = r.aggr ? WYN_BUF2_AGGR : 0;
        EXPECT_EQ(wyn_pkt_duration(sc, r.rix, bf, r.width40, r.sgi, 0), r.us);
    }
}

TEST_F(TxDescTest, ChainMaskForARate)
{
    // The mask drops from 7 to 3 only when the capability, channel flag 0x100 and a rate below
    // 0x90 come together; the other rows each break one condition, or start from mask 5, and keep
    // their mask.
    struct row {
        bool cap110, chan100;
        UCHAR mask, rate, out;
    } rows[] = {{true, true, 7, 0x8f, 3}, {true, true, 7, 0x90, 7}, {true, true, 5, 0x87, 5},
                {true, false, 7, 0x87, 7}, {false, true, 7, 0x87, 7}};
    for (const row &r : rows) {
        sc->sc_flags3 = r.cap110 ? ULONG{WYN_F3_CAP110} : 0u;
        sc->sc_curchan.flags = r.chan100 ? 0x100 : 0;
        EXPECT_EQ(wyn_tx_chainmask(sc, r.mask, r.rate), r.out)
            << r.cap110 << r.chan100 << int(r.mask) << " " << int(r.rate);
    }
}

// ---- Rate scenario ---------------------------------------------------------------------------------
TEST_F(TxDescTest, TheRateScenarioTakesTheSeriesAndTheControlRate)
{
    sc->sc_flags2 |= WYN_F2_CAP30; // no protection duration: series stay
    bf->bf_rcs[0] = {1, 3, WYN_RS_SGI, 0};
    bf->bf_rcs[1] = {0, 2, WYN_RS_2040, 0};
    // Differs from the configured limit of 33, so the power_limit check shows that the limit is
    // what reaches the series.
    bf->bf_txpower = 10;
    sc->sc_curchan.flags = 0x80;
    sc->sc_config.txpowlimit2G = 33;
    // Rate row 0 belongs to series 1, the last one with tries. Its control rate becomes row 6 with
    // code 0x1b, while series 0 would lead to row 4 and 0x0b, so the expected code tells the two
    // apart.
    rt->info[0].control_rate = 6;
    rt->info[6].rate_code = 0x1b;
    // Rate control is absent: no chain count; the configured mask applies
    // only when the count reaches the device's, so give the device one chain.
    sc->sc_tx_chainnum = 0;
    ASSERT_EQ(wyn_buf_set_rate(sc, bf), 0);
    ASSERT_EQ(g_scenarios.size(), 1u);
    const scenario_call &c = g_scenarios[0];
    EXPECT_EQ(c.ctsrate, 0x1bu) << "the control rate of the final series' rate";
    EXPECT_EQ(c.series[0].tries, 3u);
    EXPECT_EQ(c.series[0].rate, 0x87u);
    EXPECT_EQ(c.series[0].rate_flags, static_cast<ULONG>(WH_SERIES_SGI));
    EXPECT_EQ(c.series[0].pkt_duration, wyn_pkt_duration(sc, 1, bf, 0, 1, 0));
    EXPECT_EQ(c.series[0].chainmask, 5u);
    EXPECT_EQ(c.series[0].power_limit, 33);
    EXPECT_EQ(c.series[1].rate, 0x80u);
    EXPECT_EQ(c.series[1].rate_flags, static_cast<ULONG>(WH_SERIES_2040));
    EXPECT_EQ(c.series[2].tries, 0u);
}

// On a chip that times its own protection (capability 30), the join's
// "rtsProtectionEnable" item asks RTS for data frames without protection;
// other frames, and an item of 0, go without.
TEST_F(TxDescTest, TheRtsProtectionItemAsksRtsForDataFrames)
{
    // Only an item of exactly 1 turns RTS on; 2 counts as off.
    struct row {
        ULONG item;
        USHORT frame;
        bool rts;
    } rows[] = {{1, WYN_BUFF_DATA, true}, {0, WYN_BUFF_DATA, false}, {1, 0, false}, {2, WYN_BUFF_DATA, false}};
    sc->sc_flags2 |= WYN_F2_CAP30;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.item << " " << r.frame);
        g_scenarios.clear();
        sc->sc_config.txrs_word = r.item;
        bf->bf_frmflags = r.frame;
        ASSERT_EQ(wyn_buf_set_rate(sc, bf), 0);
        ASSERT_EQ(g_scenarios.size(), 1u);
        EXPECT_EQ((g_scenarios[0].flags & WYN_TXDESC_RTSENA) != 0, r.rts);
    }
}

// Protection without the chip's own duration: RTS at the protection
// control rate, the duration of both acknowledgements and series 0, and
// only series 0 kept.
TEST_F(TxDescTest, RtsProtectionKeepsOnlyTheFirstSeries)
{
    bf->bf_rcs[0] = {1, 2, 0, 0};
    bf->bf_rcs[1] = {1, 2, 0, 0};
    sc->sc_protmode = 1;
    // The protection rate is reached in two steps: row 5 names control row 7, whose code 0x0a and
    // acknowledgement time of 50 differ from those of all other rows.
    sc->sc_protrix = 5;
    rt->info[5].control_rate = 7;
    rt->info[7].rate_code = 0x0a;
    rt->info[7].lp_ack_duration = 50;
    ASSERT_EQ(wyn_buf_set_rate(sc, bf), 0);
    ASSERT_EQ(g_scenarios.size(), 1u);
    const scenario_call &c = g_scenarios[0];
    EXPECT_EQ(c.flags & WYN_TXDESC_RTSENA, WYN_TXDESC_RTSENA);
    EXPECT_EQ(c.ctsrate, 0x0au);
    // Series 0 is 1500 bytes at MCS 7 and 20 MHz, 224 us, so the sum is 50 + 224 + 44 = 318. The
    // 44 is lp_ack_duration, not the 40 of sp_ack_duration.
    EXPECT_EQ(c.ctsduration, 50 + c.series[0].pkt_duration + 44);
    EXPECT_EQ(c.series[0].rate_flags & WH_SERIES_RTSCTS, WH_SERIES_RTSCTS);
    EXPECT_EQ(c.series[1].tries, 0u);
    EXPECT_EQ(sc->sc_tx_protect, 1u);
}

// A scenario that cannot be built is refused rather than half built or
// built on a wrapped rate.
TEST_F(TxDescTest, AScenarioWithoutAChainOrAControlRateIsRefused)
{
    struct row {
        const char *what;
        UCHAR cix;
        UCHAR chainnum;    // device chains; rate control gives none (0)
        bool refused;
        // Points into the softc, so it reads the live count; null for the accepted row, which has
        // nothing to count.
        ULONG *counter;
    } rows[] = {
        {"control rate 36", 36, 0, false, nullptr},
        {"control rate 37 is not wrapped to 1", 37, 0, true, &sc->sc_cix_refused},
        {"control rate not set up", 255, 0, true, &sc->sc_cix_refused},
        {"a rate with no chain", 4, 2, true, &sc->sc_chain_refused},
    };
    // With 41 rows, control rate 37 lies inside the table, so its refusal must come from a
    // separate limit on control rates and not from the row count.
    rt->rate_count = 41;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        g_scenarios.clear();
        // Read anew for each row because two rows share sc_cix_refused, which has already risen by
        // one when the second of them runs.
        const ULONG before = r.counter ? *r.counter : 0;
        rt->info[1].control_rate = r.cix;
        // With 0 device chains the missing count of 0 reaches the device's and the configured mask
        // applies; with 2 it does not, which leaves the rate without a chain although its control
        // rate 4 is valid.
        sc->sc_tx_chainnum = r.chainnum;
        const int ret = wyn_buf_set_rate(sc, bf);
        if (r.refused) {
            EXPECT_NE(ret, 0);
            EXPECT_TRUE(g_scenarios.empty()) << "nothing handed to the hardware layer";
            EXPECT_EQ(*r.counter, before + 1);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(g_scenarios.size(), 1u);
        }
    }
}

} // namespace txdesc_test
