// Rate control's records and tables: the given tables' values and code
// maps, the choice of tables by chip family and channel, the queries of
// the operation table, the vap's node word reaching each new node, and the
// node chain mode of slot 158.
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "tests/lmac/lmac_fixture.h"
#include "tests/lmac/rate_fixture.h"

namespace {

// Each test gets an attached device with one vap under id 0. The two callbacks towards the upper
// layer are replaced by recorders, so a test can tell whether a vap or node update was passed up
// and with which handle.
class RateTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(ops->vap_attach(sc, 0, &upper_vap, 1, 1, 0), 0);
        av = wyn_dev_vap_of(sc, 0);
        // The record is static and outlives a test, so it is emptied before the recorders go in.
        // The lambdas capture nothing and could not reach a member of the fixture, hence the
        // static.
        updates() = {};
        callbacks().rate_newassoc = [](PVOID, PVOID node, int isnew) {
            updates().node.push_back(node);
            updates().isnew = isnew;
            return 0;
        };
        callbacks().rate_vap_update = [](PVOID, PVOID vap) {
            updates().vap.push_back(vap);
            return 0;
        };
    }
    void TearDown() override
    {
        // Nodes are freed before the vap they were attached under, and the device goes last.
        for (wyn_dev_node *an : nodes)
            ops->node_free(sc, an);
        ops->vap_detach(sc, 0);
        LmacTest::TearDown();
    }
    // Rate control of the device again, as attach builds it for a magic.
    void reattach(ULONG magic) { ASSERT_TRUE(wyn_rate_test_reattach(sc, av, magic)); }
    // The fixture owns the node and frees it in TearDown, so a test must not free it. A failed
    // attach returns null and is not listed. All nodes share the one upper handle, &upper_node.
    wyn_dev_node *node()
    {
        wyn_dev_node *an = ops->node_attach(sc, 0, &upper_node, 0);
        if (an)
            nodes.push_back(an);
        return an;
    }
    struct seen {
        std::vector<PVOID> node, vap;
        // -1 means that no node update has arrived since the record was last emptied.
        int isnew = -1;
    };
    static seen &updates()
    {
        static seen s;
        return s;
    }

    // Only the addresses of these two matter: they serve as the upper layer's handles and are
    // compared as pointers.
    int upper_vap = 0, upper_node = 0;
    wyn_dev_vap *av = nullptr;
    std::vector<wyn_dev_node *> nodes;
};

// No range check: i must be below the table's count, which is 16.
const wyn_rate_legacy_entry &full(int i) { return g_wyn_rate_full.info[i]; }

TEST(RateTables, TheGivenLegacyEntriesHoldTheirValues)
{
    // The fields of this entry hang together. The rate byte counts units of 500 kb/s: 0x48 is 72,
    // and 72 times 500 is the 36000 of rate_kbps.
    const wyn_rate_legacy_entry &e = full(5);
    EXPECT_EQ(e.flags, 1);
    EXPECT_EQ(e.phy, WYN_RATE_PHY_OFDM);
    EXPECT_EQ(e.rate_kbps, 36000);
    EXPECT_EQ(e.throughput_kbps, 23000);
    EXPECT_EQ(e.code, 0x0D);
    EXPECT_EQ(e.dot11_rate, 0x48);
    EXPECT_EQ(e.ctl_index, 4);
    EXPECT_EQ(e.rssi_min, 14);
    EXPECT_EQ(e.rssi_step, 3);
    EXPECT_EQ(e.ack_lp_us, 44);
    EXPECT_EQ(e.ack_sp_us, 44);
    EXPECT_EQ(e.max4ms_bytes, 17835u);
    // The entry has four retry schedules, of which the first pair and the last pair are alike.
    // Each starts with the entry's own code, 0x0D; the first pair tries it four times, the last
    // pair once before turning to other rates.
    for (int s : {0, 1}) {
        EXPECT_EQ(std::vector<UCHAR>(e.sched[s].tries, e.sched[s].tries + 4), (std::vector<UCHAR>{4, 3, 4, 2}));
        EXPECT_EQ(std::vector<UCHAR>(e.sched[s].codes, e.sched[s].codes + 4),
                  (std::vector<UCHAR>{0x0D, 0x09, 0x0E, 0x0B}));
    }
    for (int s : {2, 3}) {
        EXPECT_EQ(std::vector<UCHAR>(e.sched[s].tries, e.sched[s].tries + 4), (std::vector<UCHAR>{1, 3, 3, 4}));
        EXPECT_EQ(std::vector<UCHAR>(e.sched[s].codes, e.sched[s].codes + 4),
                  (std::vector<UCHAR>{0x0D, 0x09, 0x0E, 0x0A}));
    }
    EXPECT_EQ(full(15).phy, WYN_RATE_PHY_TURBO);
    EXPECT_EQ(full(15).throughput_kbps, 55100);
    EXPECT_EQ(full(12).ack_lp_us, 26);
    // Entries 0 to 7 are the plain rates and 8 to 15 the turbo ones, so max_nonturbo of 7 and
    // nturbo of 8 together account for the count of 16.
    EXPECT_EQ(g_wyn_rate_full.count, 16u);
    EXPECT_EQ(g_wyn_rate_full.probe_interval_ms, 50u);
    EXPECT_EQ(g_wyn_rate_full.turbo_up, 5);
    EXPECT_EQ(g_wyn_rate_full.turbo_down, 11);
    EXPECT_EQ(g_wyn_rate_full.turbo_hyst, 50);
    EXPECT_EQ(g_wyn_rate_full.max_nonturbo, 7);
    EXPECT_EQ(g_wyn_rate_full.nturbo, 8);

    // The narrower tables change rate, throughput, rate byte, ACK and 4-ms
    // bytes and keep everything else of the full-rate entry.
    struct row {
        // The rate byte again gives the rate, once the basic bit 0x80 is taken off: 0x86 leaves 6,
        // times 500 is 3000 kb/s; 0x83 leaves 3, which is 1500.
        const wyn_rate_legacy_table *t;
        int i;
        USHORT kbps, tput;
        UCHAR dot11;
        USHORT ack;
        ULONG b4ms;
    } rows[] = {{&g_wyn_rate_half, 0, 3000, 2700, 0x86, 120, 1470},
                {&g_wyn_rate_half, 7, 27000, 14650, 0x36, 88, 13254},
                {&g_wyn_rate_quarter, 0, 1500, 1350, 0x83, 240, 720},
                {&g_wyn_rate_quarter, 5, 9000, 5750, 0x12, 176, 4335}};
    for (const row &r : rows) {
        const wyn_rate_legacy_entry &n = r.t->info[r.i];
        SCOPED_TRACE(testing::Message() << (r.t == &g_wyn_rate_half ? "half " : "quarter ") << r.i);
        EXPECT_EQ(n.rate_kbps, r.kbps);
        EXPECT_EQ(n.throughput_kbps, r.tput);
        EXPECT_EQ(n.dot11_rate, r.dot11);
        EXPECT_EQ(n.ack_lp_us, r.ack);
        EXPECT_EQ(n.max4ms_bytes, r.b4ms);
        EXPECT_EQ(n.flags, full(r.i).flags);
        EXPECT_EQ(n.code, full(r.i).code);
        EXPECT_EQ(n.rssi_min, full(r.i).rssi_min);
        // Compares all four schedules at once, so a change to a schedule in the full table has to
        // be made in the narrower ones as well.
        EXPECT_EQ(0, std::memcmp(n.sched, full(r.i).sched, sizeof n.sched));
    }
    EXPECT_EQ(g_wyn_rate_half.count, 8u);
    EXPECT_EQ(g_wyn_rate_half.nturbo, 0);
}

TEST(RateTables, CodeMapsGiveTheFirstIndexOfACodeAndNoneForUnusedCodes)
{
    // Has to come before the first lookup, since the test reads the code maps as they stand after
    // it.
    wyn_rate_tables_init();
    // The index belongs to one table: code 0x0B is entry 0 of the full table, entry 4 of the 11g
    // table and absent, 0xFF, from the 11b one. Where two entries share a code, as 0 and 8 do, the
    // lower index has to win.
    struct row {
        const wyn_rate_legacy_table *t;
        UCHAR code, index;
    } rows[] = {
        {&g_wyn_rate_full, 0x0B, 0},  // also the code of turbo entry 8
        {&g_wyn_rate_full, 0x0C, 7},  // and of 15
        {&g_wyn_rate_full, 0x0E, 3},  {&g_wyn_rate_full, 0x1B, 0xFF}, {&g_wyn_rate_full, 0x00, 0xFF},
        {&g_wyn_rate_half, 0x0C, 7},  {&g_wyn_rate_quarter, 0x0F, 1}, {&g_wyn_rate_11b, 0x18, 3},
        {&g_wyn_rate_11g, 0x0B, 4},   {&g_wyn_rate_11g, 0x1B, 0},     {&g_wyn_rate_11b, 0x0B, 0xFF},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.t->code_map[r.code], r.index) << std::hex << int(r.code);
}

// Every 802.11n-family table stays within 72 entries and its variant
// indices stay inside the table.
TEST(RateTables, TheOwnTablesKeepTheirIndicesInside)
{
    for (const wyn_rate_n_table *t : {&g_wyn_rate_n_11a, &g_wyn_rate_n_11b, &g_wyn_rate_n_11g, &g_wyn_rate_n_half,
                                      &g_wyn_rate_n_quarter, &g_wyn_rate_n_ht5, &g_wyn_rate_n_ht24}) {
        ASSERT_GT(t->count, 0u);
        // An ASSERT, because the loop below indexes info up to count; a larger count would read
        // past the array.
        ASSERT_LE(t->count, static_cast<ULONG>(WYN_RATE_MAX));
        for (ULONG i = 0; i < t->count; ++i) {
            const wyn_rate_n_entry &e = t->info[i];
            // All four indices are checked for every entry, so an entry without a given variant
            // must still hold an index inside the table there.
            for (UCHAR v : {e.base, e.idx40, e.idx_sgi, e.idx40_sgi})
                EXPECT_LT(v, t->count) << i;
            EXPECT_LT(e.phy_class, 16u);
        }
    }
    for (const wyn_rate_legacy_table *t :
         {&g_wyn_rate_full, &g_wyn_rate_half, &g_wyn_rate_quarter, &g_wyn_rate_11b, &g_wyn_rate_11g})
        EXPECT_LE(t->count, static_cast<ULONG>(WYN_RATE_LEGACY_ENTRIES));
}

TEST_F(RateTest, AttachChoosesTheTablesOfTheChipFamily)
{
    use_cap_table();
    // The value 9 has no other source in this test, so finding it in max_trig_level shows that
    // attach read capability 35.
    set_cap(35, 9);
    struct row {
        ULONG magic;
        // One table per mode, with null where the family has none. The legacy family leaves modes
        // 5 to 10 empty and has a table for mode 11, the 802.11n one the reverse. An unknown magic
        // gets no tables at all.
        const void *t[WYN_RATE_MODES];
    } rows[] = {
        {WYN_RATE_MAGIC_LEGACY,
         {&g_wyn_rate_full, &g_wyn_rate_11b, &g_wyn_rate_11g, &g_wyn_rate_full, &g_wyn_rate_11g, nullptr, nullptr,
          nullptr, nullptr, nullptr, nullptr, &g_wyn_rate_mode11}},
        {WYN_RATE_MAGIC_N2,
         {&g_wyn_rate_n_11a, &g_wyn_rate_n_11b, &g_wyn_rate_n_11g, &g_wyn_rate_n_turbo, &g_wyn_rate_n_turbo,
          &g_wyn_rate_n_ht5, &g_wyn_rate_n_ht24, &g_wyn_rate_n_ht5, &g_wyn_rate_n_ht5, &g_wyn_rate_n_ht24,
          &g_wyn_rate_n_ht24, nullptr}},
        {0x12345678, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.magic);
        reattach(r.magic);
        EXPECT_EQ(sc->sc_rc->hal_magic, r.magic);
        EXPECT_EQ(sc->sc_rc->max_trig_level, 9u);
        for (int m = 0; m < WYN_RATE_MODES; ++m)
            EXPECT_EQ(sc->sc_rc->tables[m], r.t[m]) << "mode " << m;
        EXPECT_EQ(sc->sc_rc->rate_info != nullptr, r.t[0] != nullptr);
    }
    // Without tables every query answers "none".
    sc->sc_curmode = 0;
    EXPECT_EQ(ops->rate_last_rate_info(sc, 0, 0), 0u);
    // With no table to look the rate up in, the stream count falls back to the number of transmit
    // chains.
    EXPECT_EQ(wyn_rate_stream_count(sc, 0), sc->sc_tx_chainnum);
}

TEST_F(RateTest, RateInfoFollowsTheVariantsOfTheEntry)
{
    reattach(WYN_RATE_MAGIC_N);
    const wyn_rate_n_table &t = g_wyn_rate_n_ht24;
    // Starts at count, which is no valid index, so that the ASSERT after the loop catches a table
    // without the entry.
    ULONG mcs7 = t.count;
    for (ULONG i = 0; i < t.count; ++i)
        if (t.info[i].code == 0x87 && t.info[i].phy_class == 4)
            mcs7 = i;
    ASSERT_LT(mcs7, t.count);
    struct row {
        ULONG flags;
        ULONG mbps;
    } rows[] = {{0, 65}, {WYN_RATE_F_40, 135}, {WYN_RATE_F_40 | WYN_RATE_F_SGI, 150}, {WYN_RATE_F_SGI, 72}};
    // The flags pick another variant of the same entry, and the last argument picks the answer: 0
    // the rate in whole Mb/s, 1 the code. The rate changes with width and guard interval while the
    // code stays 0x87.
    for (const row &r : rows) {
        EXPECT_EQ(wyn_rate_info(sc->sc_rc, 6, mcs7, r.flags, 0), r.mbps) << r.flags;
        EXPECT_EQ(wyn_rate_info(sc->sc_rc, 6, mcs7, r.flags, 1), 0x87u);
    }
    // The last aggregate's first series, through slot 189.
    sc->sc_aggr_rix = static_cast<UCHAR>(mcs7);
    sc->sc_aggr_flags = WYN_RATE_F_40;
    EXPECT_EQ(ops->rate_last_rate_info(sc, 9, 0), 135u);
    // Indexes and modes outside the tables answer nothing.
    EXPECT_EQ(wyn_rate_info(sc->sc_rc, 6, t.count, 0, 0), 0u);
    EXPECT_EQ(wyn_rate_info(sc->sc_rc, 6, 255, 0, 1), 0u);
    EXPECT_EQ(wyn_rate_info(sc->sc_rc, WYN_RATE_MODES, 0, 0, 0), 0u);
    EXPECT_EQ(wyn_rate_info(sc->sc_rc, 11, 0, 0, 0), 0u) << "the 802.11n family has no mode-11 table";

    reattach(WYN_RATE_MAGIC_LEGACY2);
    EXPECT_EQ(wyn_rate_info(sc->sc_rc, 0, 5, 0, 0), 36u);
    EXPECT_EQ(wyn_rate_info(sc->sc_rc, 0, 5, 0, 1), 0x0Du);
    EXPECT_EQ(wyn_rate_info(sc->sc_rc, 0, 16, 0, 0), 0u);
}

TEST_F(RateTest, MaxKbpsAndStreamCount)
{
    const wyn_rate_n_table *t = &g_wyn_rate_n_ht24;
    // The selector acts as a stream count from 1 to 3. In mode 9 one stream gives 150000 and three
    // give 450000; mode 6 has the lower 20 MHz figures, 72222 and 216666. A selector outside that
    // range gives 1000, as does a missing table.
    struct row {
        ULONG selector, mode, kbps;
    } rows[] = {{1, 9, 150000}, {1, 6, 72222} /* 40 MHz ignored */, {2, 9, 300000}, {2, 6, 144444},
                {3, 9, 450000}, {3, 6, 216666}, {0, 9, 1000},  {4, 9, 1000}};
    for (const row &r : rows)
        EXPECT_EQ(wyn_rate_max_kbps(t, r.selector, r.mode), r.kbps) << r.selector << "/" << r.mode;
    EXPECT_EQ(wyn_rate_max_kbps(nullptr, 1, 6), 1000u);

    reattach(WYN_RATE_MAGIC_N);
    sc->sc_curmode = 6;
    sc->sc_tx_chainnum = 2;
    EXPECT_EQ(wyn_rate_stream_count(sc, 0), 2u) << "without the single-stream option";
    // With this bit set the count depends on the rate: a legacy rate goes out as one stream, an HT
    // rate on the two chains. An index outside the table is treated like the HT case and not
    // refused.
    sc->sc_flags3 |= 0x4000;
    EXPECT_EQ(wyn_rate_stream_count(sc, 0), 1u) << "a legacy rate";
    EXPECT_EQ(wyn_rate_stream_count(sc, t->count - 1), 2u) << "an HT rate";
    EXPECT_EQ(wyn_rate_stream_count(sc, 200), 2u) << "no such index";
    sc->sc_flags3 &= ~0x4000u;
}

TEST_F(RateTest, LookupMbpsReadsTheCurrentHardwareTable)
{
    static wyn_hal_rate_table rt{};
    // The lookup compares whole Mb/s, so 5500 kb/s is found as 5. The answer is the rate byte
    // without its top bit: 0xEC gives 0x6C, which is 108 units of 500 kb/s, or 54 Mb/s.
    rt.rate_count = 3;
    rt.info[0] = wyn_hal_rate{1, WH_PHY_CCK, 5500, 0x19, 0, 0x8B, 0, 0, 0};
    rt.info[1] = wyn_hal_rate{1, WH_PHY_OFDM, 48000, 0x08, 0, 0x60, 0, 0, 0};
    rt.info[2] = wyn_hal_rate{1, WH_PHY_OFDM, 54000, 0x0C, 0, 0xEC, 0, 0, 0};
    const wyn_hal_rate_table *saved = sc->sc_currates;
    sc->sc_currates = &rt;
    EXPECT_EQ(ops->rate_lookup_mbps(sc, 54), 0x6C) << "without the basic bit";
    EXPECT_EQ(ops->rate_lookup_mbps(sc, 5), 0x0B);
    EXPECT_EQ(ops->rate_lookup_mbps(sc, 7), -1);
    rt.rate_count = 1000; // a count beyond the table is read only as far as the table goes
    EXPECT_EQ(ops->rate_lookup_mbps(sc, 7), -1);
    sc->sc_currates = nullptr;
    EXPECT_EQ(ops->rate_lookup_mbps(sc, 54), -1);
    // The device must not keep pointing at the test's own table once the test is over.
    sc->sc_currates = saved;
}

TEST_F(RateTest, SelectTableFollowsChannelWidthModeAndFixedRate)
{
    reattach(WYN_RATE_MAGIC_LEGACY);
    // A half or quarter channel replaces the table in slot 0 alone: on the quarter channel the vap
    // in mode 3 still gets the full table. The fixed rate's top byte, 0x0C, is looked up in
    // sc_rixmap; an answer of 0xFF, no such rate, becomes index 0.
    struct row {
        ULONG chanFlags, mode, fixed;
        UCHAR rixmap;
        const void *slot0, *vapTable;
        ULONG fixedRix;
    } rows[] = {
        {WH_CHAN_HALF, 0, 0, 0, &g_wyn_rate_half, &g_wyn_rate_half, 0},
        {WH_CHAN_QUARTER, 3, 0x0C000000, 7, &g_wyn_rate_quarter, &g_wyn_rate_full, 7},
        {0, 2, 0x0C000000, 0xFF, &g_wyn_rate_full, &g_wyn_rate_11g, 0},
        {0, WYN_RATE_MODES, 0, 0, &g_wyn_rate_full, nullptr, 0}, // a mode beyond the slots
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.chanFlags << " mode " << r.mode);
        sc->sc_curchan.flags = r.chanFlags;
        sc->sc_curmode = r.mode;
        av->av_config.fixed_rate_set = r.fixed;
        sc->sc_rixmap[0x0C] = r.rixmap;
        // 99 is no expected result, so a selection that leaves fixed_rix untouched is caught.
        sc->sc_rc->fixed_rix = 99;
        wyn_rate_vap_select_table(sc, av, 0);
        EXPECT_EQ(sc->sc_rc->tables[0], r.slot0);
        EXPECT_EQ(av->av_rc->table, r.vapTable);
        EXPECT_EQ(sc->sc_rc->fixed_rix, r.fixedRix);
    }
    // The last argument decides whether the upper layer hears of the selection: four calls with 0
    // passed nothing up, and the one with 1 passes up the vap's handle.
    EXPECT_TRUE(updates().vap.empty());
    wyn_rate_vap_select_table(sc, av, 1);
    EXPECT_EQ(updates().vap, std::vector<PVOID>{&upper_vap});

    // Slots 162 and 202 select by interface id; an id without a vap does nothing.
    sc->sc_curmode = 1;
    ops->rate_vap_set_table(sc, 0, 0);
    EXPECT_EQ(av->av_rc->table, &g_wyn_rate_11b);
    sc->sc_curmode = 2;
    EXPECT_EQ(ops->rate_vap_set_table2(sc, 0, 1), 0);
    EXPECT_EQ(av->av_rc->table, &g_wyn_rate_11g);
    // One update from the direct call and one from slot 202; the slot 162 call in between had 0 as
    // its last argument and adds none. The two ids without a vap below leave the count at 2.
    EXPECT_EQ(updates().vap.size(), 2u);
    ops->rate_vap_set_table(sc, 5, 1);
    EXPECT_EQ(ops->rate_vap_set_table2(sc, 9, 1), 0);
    EXPECT_EQ(updates().vap.size(), 2u);
}

TEST_F(RateTest, RssiHintIsThePerOfTheRateOnTheChannelsKindOfEntry)
{
    reattach(WYN_RATE_MAGIC_LEGACY);
    sc->sc_curmode = 0;
    sc->sc_curchan.flags = 0;
    wyn_rate_vap_select_table(sc, av, 0);
    wyn_dev_node *an = node();
    ASSERT_NE(an, nullptr);
    // Different values in entries 1 and 9, the plain and the turbo entry for the same query, show
    // which of the two was read. An answer of 100 stands for no entry found: an unknown rate, no
    // node or a family without legacy tables.
    an->an_rc->state[1].per = 37;
    an->an_rc->state[9].per = 61;
    EXPECT_EQ(ops->rate_get_rssi_hint(sc, an, 9000), 37u);
    sc->sc_curchan.flags = WH_CHAN_TURBO;
    EXPECT_EQ(ops->rate_get_rssi_hint(sc, an, 9000), 61u) << "the turbo entry";
    EXPECT_EQ(ops->rate_get_rssi_hint(sc, an, 7000), 100u) << "no such rate";
    EXPECT_EQ(ops->rate_get_rssi_hint(sc, nullptr, 9000), 100u);
    reattach(WYN_RATE_MAGIC_N);
    EXPECT_EQ(ops->rate_get_rssi_hint(sc, an, 9000), 100u);
}

// The low byte of the vap's third configuration word reaches every node
// attached after it was set; the node's record links the vap's.
TEST_F(RateTest, TheVapsNodeWordReachesEachNewNode)
{
    wyn_dev_node *before = node();
    ASSERT_NE(before, nullptr);
    // Of the third word just the low byte is kept: 0x12A5 arrives as 0xA5. The node attached
    // before the call stays at 0, so setting the word does not reach back to existing nodes.
    const ULONG config[3] = {0, 0x03030303, 0x12A5};
    ASSERT_EQ(ops->vap_config(sc, 0, config), 0);
    wyn_dev_node *after = node();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(before->an_rc->tgt_rate_ctl, 0);
    EXPECT_EQ(after->an_rc->tgt_rate_ctl, 0xA5);
    EXPECT_EQ(after->an_rc->rv, av->av_rc);
    EXPECT_EQ(after->an_rc->rc, sc->sc_rc);
    EXPECT_EQ(ops->rate_get_tx_rate_kbps(nullptr), 0u);
}

TEST_F(RateTest, NodeChainModeThroughSlot158)
{
    // Static because the lambda below has to turn into a plain function pointer and so cannot
    // capture. It would keep its contents between runs, hence the clear.
    static std::vector<ULONG> smps;
    smps.clear();
    sc->sc_hal->ops.wh_set_smps_mode = reinterpret_cast<wh_slot_fn>(+[](wyn_hal *, ULONG m) {
        smps.push_back(m);
        return 0;
    });
    wyn_dev_node *an = node();
    ASSERT_NE(an, nullptr);
    // As a station, mode 0 sends the chip 0 and mode 2 sends it 3, while mode 1 sends nothing and
    // restores the receive chains instead. An access point changes the node alone. The upper layer
    // is told only when update is set and there is a node.
    struct row {
        const char *what;
        ULONG opmode, mode, update;
        bool withNode;
        std::vector<ULONG> smps;
        UCHAR an_smps;
        size_t updates;
    } rows[] = {
        {"station, all chains", 1, 0, 1, true, {0}, 0, 1},
        {"station, dynamic", 1, 2, 0, true, {3}, 2, 0},
        {"station, static", 1, 1, 1, true, {}, 1, 1},
        {"station without a node", 1, 2, 1, false, {3}, 7, 0},
        {"access point: node only", 6, 2, 1, true, {}, 2, 1},
        {"ad hoc: nothing", 0, 2, 1, true, {}, 7, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        smps.clear();
        updates() = {};
        // 7 and a chain mask of 1 are planted, so that a row which must leave the node alone, or
        // bring the configured chains back, shows it.
        an->an_smps = 7;
        sc->sc_opmode = r.opmode;
        sc->sc_rx_chainmask = 1;
        ops->set_node_chain_mode(sc, r.withNode ? an : nullptr, r.mode, r.update);
        EXPECT_EQ(smps, r.smps);
        EXPECT_EQ(an->an_smps, r.an_smps);
        // An ASSERT, since the next check reads the first element.
        ASSERT_EQ(updates().node.size(), r.updates);
        if (r.updates) {
            EXPECT_EQ(updates().node[0], &upper_node);
            EXPECT_EQ(updates().isnew, 1);
        }
        if (r.opmode == 1 && r.mode == 1) {
            EXPECT_EQ(sc->sc_rx_chainmask, sc->sc_config.rxchainmask) << "the configured chains come back";
        }
    }
    sc->sc_opmode = 1;
}

} // namespace
