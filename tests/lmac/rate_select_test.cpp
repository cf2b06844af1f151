// Rate selection: the 802.11n tables, each peer's valid rates and the
// node rate update sent to the firmware, the choice of a rate and the
// series laid out behind it, fixed rates and the node rate queries.
#include <algorithm>
#include <functional>
#include "lmac/rate/wyn_rate.h"
#include "lmac/rate/wyn_rate_node.h"
#include "lmac/rate/wyn_rate_priv.h"
#include "lmac/wyn_vap.h"
#include "lmac/wyn_wmi.h"
#include "platform/control.h"
#include "tests/lmac/lmac_fixture.h"
#include "tests/lmac/rate_fixture.h"

namespace rate_select_test {

// A small table of five rates for every peer kind and node mode.
constexpr ULONG V = 0x777777;
// Column three is the nominal rate and column four the throughput that the score multiplies, so
// the expected scores below use 24000 for index 3, not 36000. Column five and the last column hold
// the same code, which lets the tests compare hardware words and rate codes with one small set of
// values.
const wyn_rate_n_entry kSmall[5] = {
    {V, 1, 6000, 5000, 0x0B, 0x0C, 2, 2, 0, 0, 0, 0, 0x0B},
    {V, 1, 12000, 10000, 0x0A, 0x18, 4, 2, 1, 1, 1, 1, 0x0A},
    {V, 1, 24000, 18000, 0x09, 0x30, 10, 4, 2, 2, 2, 2, 0x09},
    {V, 1, 36000, 24000, 0x0D, 0x48, 14, 5, 3, 3, 3, 3, 0x0D},
    {V, 1, 54000, 30000, 0x0C, 0x6C, 23, 2, 4, 4, 4, 4, 0x0C},
};
// The probe test leans on the 50 ms interval of this table: 51 ms since the last probe is enough,
// 50 is not.
const wyn_rate_n_table kSmallTable = {5, kSmall, 50, 50};
// The count is zero but the entry pointer stays valid, so a refusal must come from checking the
// count; code that skipped the check would hand out a plausible rate instead of crashing.
const wyn_rate_n_table kEmptyTable = {0, kSmall, 50, 50};

// Builds a rate set as rate_newassoc takes it: a count byte, then the rates, then zeros up to the
// fixed length. For example {0x6C} becomes 1, 0x6C, 0 and so on. The list must leave room for the
// count byte, as the copy has no bound of its own.
std::vector<UCHAR> rate_set(std::vector<UCHAR> rates)
{
    std::vector<UCHAR> s(WYN_WMI_RATESET_LEN, 0);
    s[0] = static_cast<UCHAR>(rates.size());
    std::copy(rates.begin(), rates.end(), s.begin() + 1);
    return s;
}
// The bound is exclusive: mcs_upto(8) gives MCS 0 to 7, the one-stream set, and 16 and 24 give the
// sets for two and three streams.
std::vector<UCHAR> mcs_upto(int n)
{
    std::vector<UCHAR> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<UCHAR>(i));
    return v;
}
// Rates in 802.11 form: the low seven bits count units of 500 kbit/s and the top bit marks a basic
// rate. 0x82 is therefore 1 Mbit/s, basic, and 0x6C is 108 units, 54 Mbit/s.
const std::vector<UCHAR> kAllLegacy = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
// The eight OFDM rates from 6 to 54 Mbit/s without the CCK ones, so a peer with this set has 6000
// kbit/s as its lowest valid rate.
const std::vector<UCHAR> kOfdm = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};

// The count lives in a function because the lock hook is a plain function that cannot reach a
// fixture member. It outlasts a test, so its user sets it to zero before counting.
int &releases()
{
    static int n = 0;
    return n;
}
void count_release(void *) { ++releases(); }

// Attaches a device, vap 0 and one node, with rate control rebuilt for the 802.11n family. Tests
// reach the node's learnt state directly through rn and change mode, chains and tables through sc
// before associating, because association derives the valid rates from them.
class RateSelectTest : public LmacTest {
protected:
    // The order matters: the vap must exist before reattach, which writes the new rate control
    // into the vap's record, and the node is attached afterwards so that it starts under the
    // 802.11n family.
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
        ASSERT_EQ(ops->vap_attach(sc, 0, &upper_vap, 1, 1, 0), 0);
        av = wyn_dev_vap_of(sc, 0);
        // The callback reads the index at call time, so a test can change the node's target index
        // midway by assigning to tgt_index().
        callbacks().tgt_node_index = [](PVOID, PVOID) -> UCHAR { return tgt_index(); };
        callbacks().node_max_txtime = nullptr;
        // The value outlives a test, so it is set again here. Index 2 is also the one the tests
        // use when they ask the simulated firmware about this node.
        tgt_index() = 2;
        reattach(WYN_RATE_MAGIC_N);
        an = ops->node_attach(sc, 0, &upper_node, 0);
        ASSERT_NE(an, nullptr);
        rn = an->an_rc;
        // With the vap down, rate_node_get_rate answers from the table and not from the node's
        // valid rates.
        av->av_up = 1;
    }
    void TearDown() override
    {
        // The hook is taken off while the node, and with it the lock, still exists; rn must not be
        // used after node_free. The rest is undone in the reverse order of SetUp.
        plat_spinlock_on_release(&rn->lock, nullptr, nullptr);
        ops->node_free(sc, an);
        ops->vap_detach(sc, 0);
        LmacTest::TearDown();
    }
    // A failed assertion here returns from this helper and not from the calling test, which is a
    // rule of the test framework to remember when adding steps after it.
    void reattach(ULONG magic) { ASSERT_TRUE(wyn_rate_test_reattach(sc, av, magic)); }
    // A static function with a static inside, since the callback is a lambda without captures and
    // has no fixture to refer to.
    static UCHAR &tgt_index()
    {
        static UCHAR i = 0;
        return i;
    }
    // The small table in mode 0, every rate valid for a non-HT peer.
    void use_small()
    {
        // Mode and table are set before the association, which builds the valid list from them.
        // The null rate sets leave all five entries valid, and the probe time is set to now so
        // that a probe is not yet due.
        sc->sc_curmode = 0;
        sc->sc_rc->tables[0] = &kSmallTable;
        ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0, nullptr, nullptr), 0);
        ASSERT_EQ(rn->valid_count, 5);
        rn->probe_time_ms = wyn_rate_now_ms();
    }
    // Asks for n series entries for a 1500-byte frame, the length the packet log test expects to
    // see. The result is 0 or a status code cast to int; s needs room for n entries, and probe may
    // stay null where the test does not look at it.
    int find(ULONG tries, ULONG n, ULONG flags, wyn_rate_series *s, int *probe = nullptr, ULONG txFlags = 0)
    {
        return wyn_rate_findrate(sc, an, 0, 1500, tries, n, flags, s, probe, txFlags);
    }
    // Takes an index into the table, which is what valid, sounding and rate_max hold, and not a
    // position in the valid list.
    ULONG kbps_of(const wyn_rate_n_table *t, UCHAR rix) { return t->info[rix].rate_kbps; }

    // Stand as the upper layer's handles; the fixture passes their addresses to attach and leaves
    // their values alone.
    int upper_vap = 0, upper_node = 0;
    wyn_dev_vap *av = nullptr;
    wyn_dev_node *an = nullptr;
    wyn_rate_node *rn = nullptr;
};

// ---- The tables ---------------------------------------------------------------------------------

// Every HT entry's base position maps back to its 20 MHz long-GI form, and
// its variants share its MCS at the width and guard interval they name.
TEST(RateNTables, BasePositionsAndVariantsAgreeWithTheCompletionMaps)
{
    // The map turns a base position into a table index. Its length is the legacy count plus 24
    // MCS: 12 + 24 = 36 at 2.4 GHz and 8 + 24 = 32 at 5 GHz.
    struct row {
        const wyn_rate_n_table *t;
        const UCHAR *map;
        ULONG mapLen, count, legacy;
    } rows[] = {{&g_wyn_rate_n_ht24, g_wyn_rate_map_ht24, 36, 72, 12},
                {&g_wyn_rate_n_ht5, g_wyn_rate_map_ht5, 32, 68, 8}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.count);
        ASSERT_EQ(r.t->count, r.count);
        for (ULONG i = 0; i < r.t->count; ++i) {
            const wyn_rate_n_entry &e = r.t->info[i];
            // This must be fatal, because the next line uses the base as an index into the map.
            ASSERT_LT(e.base, r.mapLen) << i;
            const wyn_rate_n_entry &b = r.t->info[r.map[e.base]];
            EXPECT_EQ(b.code, e.code) << i;
            EXPECT_TRUE(b.phy_class < 7) << i;
            if (e.code >= 0x80) {
                // Here s is the stream count less one: code 0x8F is MCS 15, s = 1. The PHY classes
                // of HT rates come in threes by stream: 4 to 6 for 20 MHz, 7 to 9 for 40 MHz, 10
                // to 12 for 20 MHz short GI and 13 to 15 for 40 MHz short GI.
                const ULONG mcs = e.code - 0x80, s = mcs / 8;
                EXPECT_EQ(e.base, r.legacy + mcs) << i;
                EXPECT_EQ(r.t->info[e.idx40].phy_class, 7 + s) << i;
                EXPECT_EQ(r.t->info[e.idx40].code, e.code);
                const ULONG sgi = r.t->info[e.idx_sgi].phy_class;
                // An MCS without a short-GI form at 20 MHz points back to its own long-GI entry,
                // so both results are right.
                EXPECT_TRUE(sgi == 10 + s || e.idx_sgi == r.map[e.base]) << i;
            }
        }
    }
    // The rates of a few entries of the 2.4 GHz table.
    const wyn_rate_n_table &t = g_wyn_rate_n_ht24;
    // Short-GI entries share the code of their long-GI form and run 10/9 as fast: index 19 gives
    // 65000 and index 20 gives 72222, both with code 0x87.
    struct rate {
        UCHAR index;
        ULONG cls, kbps;
        UCHAR code;
    } rates[] = {{0, 0, 1000, 0x1B},     {11, 1, 54000, 0x0C},    {12, 4, 6500, 0x80},    {19, 4, 65000, 0x87},
                 {20, 10, 72222, 0x87},  {21, 5, 13000, 0x88},    {40, 6, 195000, 0x97},  {41, 12, 216666, 0x97},
                 {42, 7, 13500, 0x80},   {71, 15, 450000, 0x97}};
    for (const rate &r : rates) {
        EXPECT_EQ(t.info[r.index].phy_class, r.cls) << int(r.index);
        EXPECT_EQ(t.info[r.index].rate_kbps, r.kbps) << int(r.index);
        EXPECT_EQ(t.info[r.index].code, r.code) << int(r.index);
    }
    // Validity by node mode: a two-stream MCS for two- and three-stream nodes only.
    const wyn_rate_n_entry &mcs8 = t.info[21];
    // The result has one bit per kind of peer. MCS 8 at 20 MHz gives 0x2, the 40 MHz entry 42
    // gives 0x4, and the legacy entry 4 gives 0x7 since all kinds can use it. Zero means the node
    // mode rules the entry out.
    EXPECT_EQ(wyn_rate_valid_field(mcs8, 0x01), 0u);
    EXPECT_EQ(wyn_rate_valid_field(mcs8, 0x02), 0x2u);
    EXPECT_EQ(wyn_rate_valid_field(mcs8, 0x04 | 0x08), 0x2u);
    EXPECT_EQ(wyn_rate_valid_field(t.info[42], 0x01), 0x4u);
    EXPECT_EQ(wyn_rate_valid_field(t.info[4], 0x01), 0x7u);
}

TEST(RateLegacyTables, TheAuthoredTablesHoldTheirDerivedFigures)
{
    // The derived figures are read after this call, which prepares the legacy tables.
    wyn_rate_tables_init();
    const wyn_rate_legacy_entry &cck11 = g_wyn_rate_11b.info[3];
    EXPECT_EQ(cck11.rate_kbps, 11000);
    EXPECT_EQ(cck11.throughput_kbps, 6200);
    // The ACK times are SIFS, preamble and 112 bits at the control rate: 10 + 192 + 56 = 258 us at
    // 2 Mbit/s, and 162 with the 96 us short preamble. At 1 Mbit/s the sum is 10 + 192 + 112 =
    // 314. The 4 ms limit is (4000 - 192) * 11 / 8 = 5236 bytes.
    EXPECT_EQ(cck11.ack_lp_us, 258);
    EXPECT_EQ(cck11.ack_sp_us, 162);
    EXPECT_EQ(cck11.max4ms_bytes, 5236u);
    EXPECT_EQ(cck11.sp_code, 0x04);
    EXPECT_EQ(g_wyn_rate_11b.info[0].ack_sp_us, 314) << "1 Mbit/s has no short preamble";
    EXPECT_EQ(g_wyn_rate_11b.code_map[0x1C], 3) << "code | short-preamble code";
    EXPECT_EQ(g_wyn_rate_11g.count, 12u);
    EXPECT_EQ(g_wyn_rate_11g.info[4].rate_kbps, 6000);
    EXPECT_EQ(g_wyn_rate_11g.info[4].ctl_index, 4);
    // The control rate of 54 Mbit/s is 24 Mbit/s: counting 6, 9, 12, 18, 24 from index 4 ends at
    // 8.
    EXPECT_EQ(g_wyn_rate_11g.info[11].ctl_index, 8);
    EXPECT_EQ(g_wyn_rate_11g.info[4].ack_lp_us, 60);
    EXPECT_EQ(g_wyn_rate_mode11.count, 8u);
    EXPECT_EQ(g_wyn_rate_mode11.info[7].rate_kbps, 54000);
    // 0x1B is the 1 Mbit/s CCK code, and this table of eight OFDM rates has no entry for it.
    EXPECT_EQ(g_wyn_rate_mode11.code_map[0x1B], WYN_RATE_NONE);
    // Quarter-rate timing stretches a symbol to 16 us, with 64 us SIFS and 80 us preamble. The ACK
    // takes two symbols: 64 + 80 + 32 = 176. In 4 ms there is room for (4000 - 144) / 16 = 241
    // symbols; at 192 bits each, less 22 service and tail bits, that is 5781 whole bytes, and at
    // 216 bits 6504.
    struct row {
        int i;
        USHORT kbps, tput;
        UCHAR dot11;
        USHORT ack;
        ULONG b4ms;
    } tail[] = {{6, 12000, 6850, 0x18, 176, 5781}, {7, 13500, 7325, 0x1B, 176, 6504}};
    for (const row &r : tail) {
        const wyn_rate_legacy_entry &e = g_wyn_rate_quarter.info[r.i];
        EXPECT_EQ(e.rate_kbps, r.kbps);
        EXPECT_EQ(e.throughput_kbps, r.tput);
        EXPECT_EQ(e.dot11_rate, r.dot11);
        EXPECT_EQ(e.ack_lp_us, r.ack);
        EXPECT_EQ(e.max4ms_bytes, r.b4ms);
    }
    EXPECT_EQ(g_wyn_rate_quarter.count, 8u);
    EXPECT_EQ(g_wyn_rate_quarter.probe_interval_ms, 50u);
    EXPECT_EQ(g_wyn_rate_quarter.max_nonturbo, 7);
}

// ---- Valid rates at association, and what the firmware is told -------------------------------

TEST_F(RateSelectTest, ValidListsByPeerAndTheRateUpdateTheFirmwareDecodes)
{
    // A limit of 0 means no limit. The table size is one past the highest valid index: MCS 7 sits
    // at index 19, giving 20. In the limited row the cap of 39 Mbit/s is inclusive and leaves the
    // legacy rates alone, so 12 legacy rates and MCS 0 to 4 make 17 and the top is still 54000.
    struct row {
        const char *what;
        ULONG mode, flags;
        std::vector<UCHAR> legacy, ht;
        ULONG chains, limitMbps;
        int count;
        ULONG lowest, top, rateMax;
        int tableSize;
    } rows[] = {
        {"HT20, one stream", 6, 0x08, kAllLegacy, mcs_upto(8), 1, 0, 20, 1000, 65000, 52000, 20},
        {"HT40, two streams, short GI", 9, 0x0F, kOfdm, mcs_upto(16), 2, 0, 26, 6000, 300000, 216000, 60},
        {"HT20, three streams, short GI, no legacy set", 6, 0x20D, {}, mcs_upto(24), 3, 0, 39, 1000, 216666,
         144444, 42},
        {"HT20, two streams, beamforming", 5, 0x08 | 0x01 | 0x800 | 0x1000, kOfdm, mcs_upto(16), 2, 0, 24, 6000,
         130000, 78000, 25},
        {"HT20 limited to 39 Mbit/s: MCS 4 and below", 6, 0x08, kAllLegacy, mcs_upto(8), 1, 39, 17, 1000, 54000,
         36000, 17},
        {"non-HT peer on the HT table", 5, 0, kOfdm, {}, 1, 0, 8, 6000, 54000, 24000, 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sc->sc_curmode = r.mode;
        sc->sc_tx_chainnum = static_cast<UCHAR>(r.chains);
        // Static so that the lambda, which has no captures, can read it; the assignment below
        // renews it for each row.
        static ULONG limit;
        limit = r.limitMbps;
        callbacks().node_max_txtime = [](PVOID) { return static_cast<USHORT>(limit); };
        // Without this the search for the rate update further down could pick up the command of an
        // earlier row.
        sim_htc_clear_logs(target);
        const std::vector<UCHAR> l = rate_set(r.legacy), h = rate_set(r.ht);
        ASSERT_EQ(ops->rate_newassoc(sc, an, 1, r.flags, l.data(), h.data()), 0);
        const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
        ASSERT_EQ(rn->valid_count, r.count);
        EXPECT_EQ(kbps_of(t, rn->valid[0]), r.lowest);
        EXPECT_EQ(kbps_of(t, rn->valid[r.count - 1]), r.top);
        EXPECT_EQ(kbps_of(t, rn->rate_max), r.rateMax);
        EXPECT_EQ(rn->table_size, r.tableSize);
        // Selection and rate_max work by position in this list, so it must be sorted by rate even
        // though table order is not: MCS 0 at 6500 belongs between the legacy rates 6000 and 9000.
        for (int i = 1; i < r.count; ++i)
            EXPECT_LE(kbps_of(t, rn->valid[i - 1]), kbps_of(t, rn->valid[i]));
        // The node's rate is the top of the valid list, which lies above rate_max in these rows.
        EXPECT_EQ(ops->rate_node_get_rate(sc, an), r.top);

        // WMI 26 byte for byte, and as the firmware decoded it.
        std::vector<UCHAR> want(72, 0);
        // Byte 0 is the node's target index. The flags travel high byte first, so 0x20D is sent as
        // 0x02, 0x0D. The legacy set starts at byte 8 and the HT set at byte 39, each with its
        // count byte; bytes that are not set here must be sent as zero.
        want[0] = 2;
        want[1] = 1;
        want[6] = static_cast<UCHAR>(r.flags >> 8);
        want[7] = static_cast<UCHAR>(r.flags);
        std::copy(l.begin(), l.end(), want.begin() + 8);
        std::copy(h.begin(), h.end(), want.begin() + 39);
        std::vector<UCHAR> sent;
        for (const sim_htc_wmi_record &c : sim_htc_wmi_log(target))
            if (c.id == WMI_RC_RATE_UPDATE_CMDID)
                sent = c.payload;
        EXPECT_EQ(sent, want);
        const sim_htc_peer_rates fw = sim_htc_node_rates(target, 2);
        EXPECT_TRUE(fw.set);
        EXPECT_EQ(fw.capflags, r.flags);
        EXPECT_EQ(fw.legacy, r.legacy);
        EXPECT_EQ(fw.ht, r.ht);
    }
    callbacks().node_max_txtime = nullptr;
}

// A beamforming peer's sounding list steps each MCS down by the band's
// sounding table; legacy rates stand for themselves.
TEST_F(RateSelectTest, SoundingListOfABeamformingPeer)
{
    sc->sc_curmode = 5;
    sc->sc_tx_chainnum = 2;
    const std::vector<UCHAR> l = rate_set(kOfdm), h = rate_set(mcs_upto(16));
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0x08 | 0x01 | 0x800 | 0x1000, l.data(), h.data()), 0);
    EXPECT_EQ(rn->txbf_streams, 1);
    EXPECT_TRUE(rn->rn_flags & WYN_RATE_NODE_TXBF);
    const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
    // The step is not the same for all rates: MCS 4 sounds at MCS 1, MCS 15 at MCS 13, and MCS 8
    // drops to the one-stream MCS 0.
    struct row {
        UCHAR code, sounding;
    } rows[] = {{0x0B, 0x0B}, {0x0C, 0x0C}, {0x80, 0x80}, {0x84, 0x81}, {0x87, 0x84}, {0x88, 0x80},
                {0x8F, 0x8D}, {0x8E, 0x8C}};
    for (const row &r : rows) {
        // The sounding list runs parallel to the valid list: it is indexed by the same position
        // and holds table indices. Starting at -1 makes a code that is not valid for the peer fail
        // the assertion.
        int pos = -1;
        for (int i = 0; i < rn->valid_count; ++i)
            if (t->info[rn->valid[i]].code == r.code)
                pos = i;
        ASSERT_GE(pos, 0) << std::hex << int(r.code);
        EXPECT_EQ(t->info[rn->sounding[pos]].code, r.sounding) << std::hex << int(r.code);
        EXPECT_LE(rn->sounding[pos], rn->valid[pos]);
    }
    // The 2.4 GHz table ends lower: MCS 15 sounds at MCS 12.
    sc->sc_curmode = 6;
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0x08 | 0x01 | 0x800 | 0x1000, l.data(), h.data()), 0);
    EXPECT_EQ(wyn_rate_cur_n(sc)->info[rn->sounding[rn->valid_count - 1]].code, 0x8C);
}

// The ceiling is kept below the top of a longer list, so the rates above it are reached by
// probing. In the rows from eight rates on it is four positions down: 20 valid rates would give
// position 16.
TEST(RateMaxPosition, ByNumberOfValidRates)
{
    struct row {
        ULONG n, pos;
    } rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {5, 3}, {7, 4}, {8, 4}, {10, 6}, {72, 68}};
    for (const row &r : rows)
        EXPECT_EQ(wyn_rate_max_position(r.n), r.pos) << r.n;
}

// One valid rate is its own ceiling, not the cleared slot past it.
TEST_F(RateSelectTest, OneValidRateIsRateMax)
{
    sc->sc_curmode = 0;
    const std::vector<UCHAR> l = rate_set({0x6C}), h = rate_set({});
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0, l.data(), h.data()), 0);
    ASSERT_EQ(rn->valid_count, 1);
    EXPECT_EQ(rn->valid[0], 7);
    EXPECT_EQ(rn->rate_max, 7);
    wyn_rate_series s[4];
    // With no lower rate to fall back to, the second series entry repeats the first.
    ASSERT_EQ(find(4, 2, 0, s), 0);
    EXPECT_EQ(s[0].rix, 7);
    EXPECT_EQ(s[1].rix, 7);
}

// ---- Choosing a rate ---------------------------------------------------------------------------

TEST_F(RateSelectTest, ChoiceByScoreUnderRateMax)
{
    // A score is (100 - PER) * throughput, with a PER below 12 counted as 12, hence the factor 88.
    // PER 50 at index 3 gives 50 * 24000 = 1200000, less than 88 * 18000 = 1584000 at index 2. PER
    // 34 gives 66 * 24000 = 1584000, an exact tie, which the lower rate wins.
    use_small();
    ASSERT_EQ(rn->rate_max, 3);
    struct row {
        const char *what;
        UCHAR per[5];
        ULONG flags;
        UCHAR chosen;
        ULONG best;
    } rows[] = {
        {"all clean: rate max, not above it", {0, 0, 0, 0, 0}, 0, 3, 88 * 24000},
        {"PER 5 counts as 12", {0, 0, 0, 5, 0}, 0, 3, 88 * 24000},
        {"PER 50 at rate max", {0, 0, 0, 50, 0}, 0, 2, 88 * 18000},
        {"equal scores: the lower rate", {0, 0, 0, 34, 0}, 0, 2, 88 * 18000},
        {"PER 100 never wins", {99, 100, 100, 100, 0}, 0, 0, 1 * 5000},
        {"lowest-rate request", {0, 0, 0, 0, 0}, WYN_FIND_LOWEST, 0, 88 * 24000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (int i = 0; i < 5; ++i)
            rn->state[i].per = r.per[i];
        wyn_rate_series s[4];
        int probe = -1;
        ASSERT_EQ(find(4, 1, r.flags, s, &probe), 0);
        EXPECT_EQ(s[0].rix, r.chosen);
        EXPECT_EQ(probe, 0);
        // This is the best score found and not a rate. A lowest-rate request changes the chosen
        // entry but leaves the score of the best one in place.
        EXPECT_EQ(ops->rate_node_get_maxrate(sc, an), static_cast<LONG>(r.best));
        EXPECT_EQ(rn->tx_rate_kbps, kSmall[r.chosen].rate_kbps);
    }
}

TEST_F(RateSelectTest, ProbeNeedsASuccessRunAndTheInterval)
{
    // A probe tries the next rate above rate_max, here index 4 above 3. Each refusing row breaks
    // one condition and leaves the others met. PER 13 is just past the level that still counts as
    // clean, yet index 3 remains the choice, as 87 * 24000 beats 88 * 18000.
    use_small();
    const ULONG now = wyn_rate_now_ms();
    struct row {
        const char *what;
        ULONG sinceProbe;
        UCHAR success, perMax;
        ULONG flags;
        bool probes;
    } rows[] = {
        {"all conditions", 51, 1, 0, WYN_FIND_PROBE_OK, true},
        {"caller does not allow it", 51, 1, 0, 0, false},
        {"no success run", 51, 0, 0, WYN_FIND_PROBE_OK, false},
        {"interval not passed", 50, 1, 0, WYN_FIND_PROBE_OK, false},
        {"PER 13 at rate max", 51, 1, 13, WYN_FIND_PROBE_OK, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rn->probe_time_ms = now - r.sinceProbe;
        rn->max_success = r.success;
        rn->probe_rix = 0;
        for (int i = 0; i < 5; ++i)
            rn->state[i].per = i == 3 ? r.perMax : 0;
        wyn_rate_series s[4];
        int probe = -1;
        ASSERT_EQ(find(10, 4, r.flags, s, &probe), 0);
        EXPECT_EQ(probe, r.probes ? 1 : 0);
        if (r.probes) {
            EXPECT_EQ(s[0].rix, 4);
            // The untested rate gets a single try, and the usual choice follows directly behind
            // it, so a failed probe costs little.
            EXPECT_EQ(s[0].tries, 1);
            EXPECT_EQ(s[1].rix, 3);
            EXPECT_EQ(s[1].tries, 2);
            EXPECT_EQ(rn->probe_rix, 4);
            // Starting a probe uses up the success run, which has to build up again before the
            // next one.
            EXPECT_EQ(rn->max_success, 0);
            // Right after a probe the success run is 0: no second probe.
            ASSERT_EQ(find(10, 4, r.flags, s, &probe), 0);
            EXPECT_EQ(probe, 0);
            EXPECT_EQ(s[0].rix, 3);
        } else {
            EXPECT_EQ(s[0].rix, 3);
        }
    }
}

// Each entry gets tries / n and the last one takes the remainder as well: 10 over 4 gives 2, 2, 2
// and 2 + 2 = 4. With 3 over 4 the share is 0, so all three tries land on the last entry. Flag
// 0x10 asks for RTS; above ten final failures all entries carry it and only the first has tries.
TEST_F(RateSelectTest, SeriesLayout)
{
    use_small();
    struct row {
        const char *what;
        ULONG tries, n, flags, finalFailures;
        std::vector<UCHAR> rix, tries_out;
        std::vector<USHORT> flags_out;
    } rows[] = {
        {"ten tries over four", 10, 4, 0, 0, {3, 2, 1, 0}, {2, 2, 2, 4}, {0, 0, 0, 0}},
        {"seven over three", 7, 3, 0, 0, {3, 2, 1}, {2, 2, 3}, {0, 0, 0}},
        {"fewer tries than entries", 3, 4, 0, 0, {3, 2, 1, 0}, {0, 0, 0, 3}, {0, 0, 0, 0}},
        {"one entry", 5, 1, 0, 0, {3}, {5}, {0}},
        {"minimum-rate tail", 9, 3, WYN_FIND_MIN_TAIL, 0, {3, 2, 0}, {3, 3, 3}, {0, 0, 0}},
        {"RTS after the first", 8, 4, WYN_FIND_RTS, 0, {3, 2, 1, 0}, {2, 2, 2, 2}, {0, 0x10, 0x10, 0x10}},
        {"ten final failures: as usual", 8, 4, 0, 10, {3, 2, 1, 0}, {2, 2, 2, 2}, {0, 0, 0, 0}},
        {"eleven final failures: 2 tries with RTS", 8, 4, 0, 11, {3, 2, 1, 0}, {2, 0, 0, 0},
         {0x10, 0x10, 0x10, 0x10}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rn->final_failures = r.finalFailures;
        wyn_rate_series s[4];
        ASSERT_EQ(find(r.tries, r.n, r.flags, s), 0);
        for (ULONG k = 0; k < r.n; ++k) {
            EXPECT_EQ(s[k].rix, r.rix[k]) << k;
            EXPECT_EQ(s[k].tries, r.tries_out[k]) << k;
            EXPECT_EQ(s[k].flags, r.flags_out[k]) << k;
            EXPECT_EQ(s[k].hw_word, kSmall[r.rix[k]].hw_word) << k;
        }
    }
    rn->final_failures = 0;
}

// Series flags from the PHY class, STBC for one-stream MCS, beamforming
// and sounding; series indices are base positions.
TEST_F(RateSelectTest, HtSeriesFlags)
{
    sc->sc_curmode = 9;
    sc->sc_tx_chainnum = 2;
    sc->sc_tx_chainmask = 3;
    sc->sc_flags2 |= 1u << 5;
    const std::vector<UCHAR> l = rate_set(kOfdm), h = rate_set(mcs_upto(16));
    // Two streams at 40 MHz with short GI, receive STBC 1, beamforming.
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0x0F | 0x40 | 0x800 | 0x1000, l.data(), h.data()), 0);
    ASSERT_EQ(rn->mode_flags, 0x02 | 0x08);
    ASSERT_EQ(rn->txbf_streams, 1);
    const wyn_rate_n_table *t = wyn_rate_cur_n(sc);
    // The flag bits follow from the rows: 0x01 two streams, 0x02 40 MHz, 0x04 short GI, 0x20 STBC,
    // 0x800 beamformed and 0x4000 sounding. In the last row the sounding list swaps MCS 7 short GI
    // for MCS 4 long GI, so 0x04 is gone.
    struct row {
        const char *what;
        UCHAR code;
        ULONG cls, txFlags;
        USHORT flags;
    } rows[] = {
        {"MCS 15 short GI at 40 MHz", 0x8F, 14, 0, 0x01 | 0x02 | 0x04},
        {"MCS 12 at 40 MHz", 0x8C, 8, 0, 0x01 | 0x02},
        {"MCS 7 short GI: beamformed, not STBC", 0x87, 13, 0, 0x02 | 0x04 | 0x800},
        {"MCS 3 at 40 MHz", 0x83, 7, 0, 0x02 | 0x800},
        {"MCS 7 short GI, sounding: MCS 4, sounding flag", 0x87, 13, 0x0800, 0x02 | 0x800 | 0x4000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int pos = -1;
        for (int i = 0; i < rn->valid_count; ++i)
            if (t->info[rn->valid[i]].code == r.code && t->info[rn->valid[i]].phy_class == r.cls)
                pos = i;
        ASSERT_GE(pos, 0);
        // Forces the choice: a PER of 100 makes the score of the other rates 0, and raising
        // rate_max to the wanted entry brings it within the range searched.
        for (int i = 0; i < rn->valid_count; ++i)
            rn->state[rn->valid[i]].per = i == pos ? 0 : 100;
        rn->rate_max = rn->valid[pos];
        wyn_rate_series s[4];
        ASSERT_EQ(find(4, 1, 0, s, nullptr, r.txFlags), 0);
        const UCHAR chosen = r.txFlags ? rn->sounding[pos] : rn->valid[pos];
        // The series reports the base position, which drops width and guard interval; these travel
        // in the flags instead. The hardware word still comes from the variant itself.
        EXPECT_EQ(s[0].rix, t->info[chosen].base);
        EXPECT_EQ(s[0].flags, r.flags);
        EXPECT_EQ(s[0].hw_word, t->info[chosen].hw_word);
    }
    // Without beamforming, a one-stream MCS takes STBC.
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0x0F | 0x40, l.data(), h.data()), 0);
    int pos = -1;
    for (int i = 0; i < rn->valid_count; ++i)
        if (t->info[rn->valid[i]].code == 0x83)
            pos = i;
    ASSERT_GE(pos, 0);
    for (int i = 0; i < rn->valid_count; ++i)
        rn->state[rn->valid[i]].per = i == pos ? 0 : 100;
    rn->rate_max = rn->valid[pos];
    wyn_rate_series s[4];
    ASSERT_EQ(find(4, 1, 0, s), 0);
    EXPECT_EQ(s[0].flags, 0x02 | 0x20);
    sc->sc_flags2 &= ~(1u << 5);
}

// Nothing to choose from: the selection refuses instead of dividing tries
// by nothing or handing out a rate the node never had.
TEST_F(RateSelectTest, NoRatesRefusesSelection)
{
    wyn_rate_series s[4];
    // The filler shows that a refused selection clears the tries itself; otherwise 0xAB would
    // remain and a caller ignoring the status would send with it.
    std::memset(s, 0xAB, sizeof s);
    sc->sc_curmode = 6;
    EXPECT_EQ(find(10, 4, 0, s), static_cast<int>(STATUS_UNSUCCESSFUL)) << "no association yet";
    EXPECT_EQ(s[0].tries, 0);
    // The entry count must lie between 1 and 4. Both ends are checked, and 5 would also run past
    // the array.
    EXPECT_EQ(find(10, 0, 0, s), static_cast<int>(STATUS_INVALID_PARAMETER)) << "no entries asked for";
    EXPECT_EQ(find(10, 5, 0, s), static_cast<int>(STATUS_INVALID_PARAMETER));
    // The node now has valid rates from the small table, so the refusal after the swap is due to
    // the table's count alone.
    use_small();
    sc->sc_rc->tables[0] = &kEmptyTable;
    EXPECT_EQ(find(10, 4, 0, s), static_cast<int>(STATUS_UNSUCCESSFUL)) << "a table without rates";
    // A fixed rate on a table without rates says so and refuses too.
    plat_dbg_clear();
    av->av_config.fixed_rate_set = 0x0C000000;
    EXPECT_EQ(find(10, 4, 0, s), static_cast<int>(STATUS_UNSUCCESSFUL));
    EXPECT_TRUE(plat_dbg_wait_for("Rate count cannot be zero", 0));
    av->av_config.fixed_rate_set = 0;
}

TEST_F(RateSelectTest, FixedRateOverridesTheChoice)
{
    use_small();
    // Codes not filled in below count as missing in this mode, which is what the 0x0E entry needs.
    std::memset(sc->sc_rixmap, WYN_RATE_NONE, sizeof sc->sc_rixmap);
    sc->sc_rixmap[0x0A] = 1;
    sc->sc_rixmap[0x0B] = 0;
    sc->sc_rixmap[0x0C] = 4;
    // The highest byte belongs to the first series entry: codes 0x0A, 0x0B, 0x0E and 0x00 in that
    // order, with tries 4, 3, 2 and 1 from the second word. The ten tries passed to find are not
    // divided up here.
    av->av_config.fixed_rate_set = 0x0A0B0E00;
    av->av_config.fixed_retry_set = 0x04030201;
    plat_dbg_clear();
    wyn_rate_series s[4];
    ASSERT_EQ(find(10, 4, 0, s), 0);
    EXPECT_EQ(s[0].rix, 1);
    EXPECT_EQ(s[0].tries, 4);
    EXPECT_EQ(s[1].rix, 0);
    EXPECT_EQ(s[1].tries, 3);
    // 0x0E is not in this mode: the code of its fastest rate.
    EXPECT_EQ(s[2].hw_word, 0x0Cu);
    EXPECT_EQ(s[2].rix, 4);
    EXPECT_TRUE(plat_dbg_wait_for("Your Rate code is invalid for this mode. Setting the max rate", 0));
    EXPECT_EQ(s[3].tries, 1);
    // The node's rate under a fixed rate: the highest valid entry of that code.
    av->av_config.fixed_rate_set = 0x09000000;
    // Code 0x09 has no entry in the code map above, so this answer comes from searching the node's
    // valid rates: index 2, 24000 kbit/s.
    EXPECT_EQ(ops->rate_node_get_rate(sc, an), 24000u);
    av->av_config.fixed_rate_set = 0;
    EXPECT_EQ(ops->rate_node_get_rate(sc, an), 54000u);
    // A vap that is not associated: the table's best for the chain count.
    av->av_up = 0;
    sc->sc_tx_chainnum = 1;
    EXPECT_EQ(ops->rate_node_get_rate(sc, an), 54000u);
    av->av_up = 1;
    EXPECT_EQ(ops->rate_node_get_rate(sc, nullptr), 0u);
    EXPECT_EQ(ops->rate_node_get_maxrate(sc, nullptr), 0);
}

// The node's current transmit rate comes from the firmware, whose rate
// control carries this device's frames; without its answer the host's own
// figure stands.
TEST_F(RateSelectTest, CurrentTxRateComesFromTheFirmware)
{
    // The host's figure differs from both firmware answers, so the result shows which source was
    // used. An answer also replaces the host's copy.
    rn->tx_rate_kbps = 130000;
    sim_htc_set_node_rate(target, 2, 54000);
    EXPECT_EQ(ops->rate_get_tx_rate_kbps(an), 54000u);
    EXPECT_EQ(rn->tx_rate_kbps, 54000u);
    sim_htc_set_node_rate(target, 2, 300000);
    EXPECT_EQ(ops->rate_get_tx_rate_kbps(an), 300000u);
    // A node the firmware cannot index: no command, the host's figure.
    rn->tx_rate_kbps = 130000;
    // Index 8 is one the firmware cannot serve, so the host's figure is returned unchanged.
    tgt_index() = 8;
    EXPECT_EQ(ops->rate_get_tx_rate_kbps(an), 130000u);
    tgt_index() = 2;
}

// Association, selection, completion and the queries each take the node's
// lock once around everything they read and write.
TEST_F(RateSelectTest, EveryPathTakesTheNodeLock)
{
    // Done before the hook is installed, so the association inside it is not counted.
    use_small();
    struct row {
        const char *what;
        std::function<void()> run;
    } rows[] = {
        {"association", [&] { ops->rate_newassoc(sc, an, 1, 0, nullptr, nullptr); }},
        {"selection", [&] { wyn_rate_series s[4]; find(4, 4, 0, s); }},
        {"completion", [&] {
             // One series entry: index 3, 4 tries, no flags, code 0x0D. The final code in the
             // status is the same, so the completion can be matched to that entry.
             wyn_rate_series s[4] = {{3, 4, 0, 0x0D}};
             wyn_rate_tx_status ts{};
             ts.final_code = 0x0D;
             wyn_rate_tx_complete(sc, an, &ts, s, 1, 0, 3);
         }},
        {"node rate", [&] { ops->rate_node_get_rate(sc, an); }},
        {"score", [&] { ops->rate_node_get_maxrate(sc, an); }},
        {"current rate", [&] { ops->rate_get_tx_rate_kbps(an); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        releases() = 0;
        plat_spinlock_on_release(&rn->lock, count_release, nullptr);
        r.run();
        // Exactly one release is wanted: 0 would mean the path ran without the lock, and 2 that it
        // let go halfway, so another path could change the rates between its steps.
        EXPECT_EQ(releases(), 1);
        plat_spinlock_on_release(&rn->lock, nullptr, nullptr);
    }
}

// The legacy family: valid rates from the peer's set, schedules that fall
// back only through them, the ceiling below the turbo rates.
TEST_F(RateSelectTest, LegacyFamilyValidRatesAndSchedules)
{
    // The node was attached under the 802.11n family and is kept. The legacy tables must be ready
    // before one is selected for the vap, and the selection must come before the association that
    // reads it.
    reattach(WYN_RATE_MAGIC_LEGACY);
    wyn_rate_tables_init();
    sc->sc_curmode = 0;
    sc->sc_curchan.flags = 0;
    wyn_rate_vap_select_table(sc, av, 0);
    // 6, 9, 12, 24 and 54 Mbit/s of the peer's set.
    const std::vector<UCHAR> l = rate_set({0x8C, 0x98, 0xB0, 0x6C, 0x12}), h = rate_set({});
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0, l.data(), h.data()), 0);
    // The turbo entries of the same rates too; the ceiling stays below them.
    EXPECT_EQ(std::vector<UCHAR>(rn->valid, rn->valid + rn->valid_count),
              (std::vector<UCHAR>{0, 1, 2, 4, 7, 8, 9, 10, 12, 15}));
    EXPECT_EQ(rn->max_allowed_rix, 7);
    EXPECT_EQ(rn->table_size, 16);
    EXPECT_EQ(sc->sc_rc->default_rix, 0);
    // 54 Mbit/s falls back 48 -> 36 -> 24 in the table; 48 and 36 are not
    // the peer's, so the schedule repeats the last usable code.
    EXPECT_EQ(std::vector<UCHAR>(rn->sched[7][0].codes, rn->sched[7][0].codes + 4),
              (std::vector<UCHAR>{0x0C, 0x0C, 0x0C, 0x09}));
    wyn_rate_series s[4];
    rn->state[7].rssi_thres = 0;
    // No tries are passed, because in this family the schedule supplies them: 4 for the first
    // entry and 2 for the last.
    ASSERT_EQ(find(0, 4, 0, s), 0);
    EXPECT_EQ(s[0].rix, 7);
    EXPECT_EQ(s[0].tries, 4);
    EXPECT_EQ(s[3].rix, 4);
    EXPECT_EQ(s[3].tries, 2);

    // On a turbo channel the turbo part is searched and every series rate
    // is the turbo twin; the extended option steps five entries lower where
    // that stays in the turbo part.
    sc->sc_curmode = 3;
    sc->sc_curchan.flags = WH_CHAN_TURBO;
    for (int i = 0; i < 16; ++i)
        rn->state[i].rssi_thres = 0;
    // The turbo twin of an entry lies eight higher, so the fallback 7, 7, 7, 4 becomes 15, 15, 15,
    // 12. The extended option turns 15 into 10, but 12 - 5 = 7 would leave the turbo part, so 12
    // stays.
    struct row {
        ULONG options;
        std::vector<UCHAR> rix;
    } rows[] = {{0, {15, 15, 15, 12}}, {WYN_RATE_OPT_TURBO_EXT, {10, 10, 10, 12}}};
    for (const row &r : rows) {
        sc->sc_rc->options = r.options;
        ASSERT_EQ(find(0, 4, 0, s), 0);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(s[k].rix, r.rix[k]) << r.options << " " << k;
    }
    sc->sc_rc->options = 0;
    sc->sc_curchan.flags = 0;
}

// The packet log sees a choice while aggregation is off or the aggregate
// size query asked for it (which each choice clears), and every update.
TEST_F(RateSelectTest, PacketLogSeesChoicesAndUpdates)
{
    use_small();
    // Static because the hooks are lambdas without captures; cleared first since the contents
    // would outlast the test.
    static std::vector<wyn_rate_log_choice> choices;
    static std::vector<wyn_rate_log_update> updates;
    choices.clear();
    updates.clear();
    static const wyn_rate_log_hooks hooks = {
        [](wyn_softc *, const wyn_rate_log_choice *c, int) { choices.push_back(*c); },
        [](wyn_softc *, const wyn_rate_log_update *u, int) { updates.push_back(*u); },
    };
    sc->sc_rc->log = &hooks;
    struct row {
        ULONG flags, flags2;
        size_t choices;
    } rows[] = {{0, 0, 1}, {WYN_F_TXAGGR, 0, 0}, {WYN_F_TXAGGR, 1u << 8, 1}};
    // Bit 8 of sc_flags2 is the one-time request. With aggregation on and the bit clear nothing is
    // logged; with it set one choice is logged, and the bit must be clear again afterwards.
    for (const row &r : rows) {
        choices.clear();
        const ULONG saved = sc->sc_flags;
        sc->sc_flags = (sc->sc_flags & ~WYN_F_TXAGGR) | r.flags;
        sc->sc_flags2 = (sc->sc_flags2 & ~(1u << 8)) | r.flags2;
        wyn_rate_series s[4];
        ASSERT_EQ(find(4, 2, 0, s), 0);
        // Restored before the assertions, so that a failing row does not leave the aggregation
        // flag changed.
        sc->sc_flags = saved;
        ASSERT_EQ(choices.size(), r.choices) << r.flags2;
        EXPECT_FALSE(sc->sc_flags2 & (1u << 8));
        if (r.choices) {
            EXPECT_EQ(choices[0].rix, 3);
            EXPECT_EQ(choices[0].code, 0x0D);
            EXPECT_EQ(choices[0].length, 1500u);
            EXPECT_EQ(choices[0].probe, 0);
        }
    }
    wyn_rate_update(sc, an, 2, WYN_RATE_XRETRY, 4, 20, 1, 0, 1);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].rix, 2);
    EXPECT_EQ(updates[0].code, 0x09);
    EXPECT_EQ(updates[0].status, WYN_RATE_XRETRY);
    EXPECT_EQ(updates[0].retries, 4u);
    EXPECT_EQ(updates[0].rssi, 20);
    sc->sc_rc->log = nullptr;
}

// A changed rate set of a known peer keeps what was learnt; a new
// association starts from the table.
TEST_F(RateSelectTest, ReassociationKeepsOrResetsTheLearntState)
{
    use_small();
    // Both values differ from what a new association sets, a PER of 0 and the table's minimum
    // RSSI, so keeping and resetting cannot be confused. The fourth argument of rate_newassoc
    // decides between them: 0 keeps, 1 resets.
    rn->state[2].per = 40;
    rn->state[2].rssi_thres = 30;
    ASSERT_EQ(ops->rate_newassoc(sc, an, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(rn->state[2].per, 40);
    EXPECT_EQ(rn->state[2].rssi_thres, 30);
    ASSERT_EQ(ops->rate_newassoc(sc, an, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(rn->state[2].per, 0);
    EXPECT_EQ(rn->state[2].rssi_thres, kSmall[2].rssi_min);
}

} // namespace rate_select_test
