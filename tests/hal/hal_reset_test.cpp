// Reset and channel change: the fast and full roads, the channel check, the
// force-full-reset flag, the chain masks, the register-table pass, and a
// golden trace of one full reset's register writes.
#include "wyn_source_dir.h"
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include "hal_reset_fixture.h"
#include "sim/sim_target_chan.h"

namespace {

TEST_F(HalResetTest, FullResetOntoAChannel)
{
    ready();
    ASSERT_TRUE(reset(2412, G_HT20));
    EXPECT_EQ(status, WH_RESET_STATUS_OK);
    ASSERT_NE(h->curchan, nullptr);
    EXPECT_EQ(h->curchan->chan.freq, 2412);
    EXPECT_EQ(h->nf_range, h->nf_2g);
    EXPECT_EQ(h->opmode, 1u);
    EXPECT_GT(writes_to(0x7000), 0u) << "the chip was reset";
    EXPECT_EQ(reads_in_batch(), 0u) << "a register read sat inside a write batch";
    EXPECT_STREQ(wyn_hal_print_buffer(), "bb_en_err_service Clr bit 29 of WR_PHY_FRAME_CTL 0x0\n");
    // The identity batch.
    EXPECT_EQ(last_written(0x8000), 0x005e0000u);
    EXPECT_EQ(last_written(0x8018), 0x700u);
    EXPECT_EQ(last_written(0x0014), 5u);
}

// A channel that is not one band and one mode, or not listed, is refused
// before the chip is touched.
TEST_F(HalResetTest, BadChannelGivesStatus12BeforeAnyRegisterAccess)
{
    ready();
    const struct {
        USHORT freq;
        ULONG flags;
    } rows[] = {
        {2412, WH_CHAN_2GHZ | WH_CHAN_5GHZ | WH_CHAN_HT20}, // both bands
        {2412, WH_CHAN_OFDM | WH_CHAN_HT20 | WH_CHAN_2GHZ}, // two mode flags
        {2412, WH_CHAN_2GHZ},                               // no mode flag
        {2413, G_HT20},                                     // not listed
        {5180, A_HT20 | WH_CHAN_HT40PLUS | WH_CHAN_HT40MINUS | WH_CHAN_OFDM}, // four mode flags
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.freq << " flags 0x" << std::hex << r.flags);
        ULONG reads = link.reads, writes = link.writes;
        EXPECT_FALSE(reset(r.freq, r.flags));
        EXPECT_EQ(status, WH_RESET_STATUS_BAD_CHANNEL);
        EXPECT_EQ(link.reads, reads);
        EXPECT_EQ(link.writes, writes);
    }
    EXPECT_EQ(h->curchan, nullptr);
}

// From channel 1, a move to channel 6 takes the fast road unless something
// asks for the full reset; the fast road leaves the status word alone.
TEST_F(HalResetTest, FastChangeAndWhatSendsItToTheFullReset)
{
    struct row {
        const char *name;
        std::function<void(sim_chip *, wyn_hal *)> before;
        USHORT freq;
        ULONG flags;
        bool chan_change;
        bool fast;
    };
    const row rows[] = {
        {"plain move", nullptr, 2437, G_HT20, true, true},
        {"frames pending on queue 3", [](sim_chip *c, wyn_hal *) { sim_chip_set_reg(c, 0xa00 + 4 * 3, 1); }, 2437,
         G_HT20, true, false},
        {"no channel-change request", nullptr, 2437, G_HT20, false, false},
        {"other mode", nullptr, 2437, G_OFDM, true, false},
        {"after full sleep", [](sim_chip *, wyn_hal *hal) { hal->full_sleep = 1; }, 2437, G_HT20, true, false},
        {"same frequency", nullptr, 2412, G_HT20, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ready();
        ASSERT_TRUE(reset(2412, G_HT20));
        if (r.before)
            r.before(chip, h);
        sim_chip_clear_log(chip);
        ASSERT_TRUE(reset(r.freq, r.flags, r.chan_change));
        EXPECT_EQ(h->curchan->chan.freq, r.freq);
        EXPECT_EQ(status, r.fast ? 0xdeadu : WH_RESET_STATUS_OK);
        EXPECT_EQ(writes_to(0x7000) == 0, r.fast) << "chip reset";
        EXPECT_EQ(reads_in_batch(), 0u);
        down();
    }
}

// Before it leaves a channel, the reset reads the chip's noise floor into
// that channel's history, not into the history of the channel it goes to;
// after full sleep the chip has nothing to tell.
TEST_F(HalResetTest, NoiseFloorOfTheChannelBeingLeft)
{
    for (bool slept : {false, true}) {
        SCOPED_TRACE(slept ? "after full sleep" : "awake");
        ready();
        ASSERT_TRUE(reset(2412, G_HT20));
        wyn_hal_reg_channel *left = record(2412, G_HT20), *next = record(2437, G_HT20);
        ASSERT_TRUE(left && next);
        ULONG slot = left->chain_mode_index;
        SHORT before = left->nf_history[slot][0];
        sim_chip_set_noise_floor(chip, 0, -95);
        if (slept)
            h->full_sleep = 1;
        ASSERT_TRUE(reset(2437, G_HT20));
        EXPECT_EQ(left->nf_history[slot][0], slept ? before : -95);
        for (const auto &row : next->nf_history)
            EXPECT_NE(row[0], -95) << "the reading went to the channel being entered";
        down();
    }
}

// The interrupt defaults of a reset: the access-point mode adds bit 12.
TEST_F(HalResetTest, InterruptDefaultsByOperatingMode)
{
    ready();
    const struct {
        ULONG opmode;
        ULONG ap_bit;
    } rows[] = {{1, 0}, {6, 0x1000}, {0, 0}, {8, 0}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.opmode);
        sim_chip_clear_log(chip);
        ASSERT_TRUE(reset(2412, G_HT20, false, r.opmode));
        EXPECT_EQ(last_written(0x00a0), 0x800a24u | 0x1 | 0x40 | r.ap_bit);
        EXPECT_EQ(h->intr_default, 0x800a24u | 0x1 | 0x40 | r.ap_bit);
    }
}

// The register-table pass clears bit 6 of 0x8344 on MAC 320, bits 6 and 20
// on the other chips from MAC 128, and bit 25 too from MAC 384.
TEST_F(HalResetTest, TablePassClearsPcuBitsByMacVersion)
{
    const struct {
        ULONG version, rev;
        ULONG cleared;
    } rows[] = {{128, 1, 1u << 6 | 1u << 20}, {192, 2, 1u << 6 | 1u << 20}, {320, 1, 1u << 6},
                {384, 1, 1u << 6 | 1u << 20 | 1u << 25}};
    const ULONG watched = 1u << 6 | 1u << 20 | 1u << 25;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.version);
        ready(r.version, r.rev);
        sim_chip_set_reg(chip, 0x8344, 0xffffffff);
        ASSERT_TRUE(reset(2412, G_HT20)) << status;
        std::vector<ULONG> v = values_written(0x8344);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.front() & watched, watched & ~r.cleared) << std::hex << v.front();
        EXPECT_EQ(sim_chip_reg(chip, 0x8344) & (1u << 25), r.cleared & (1u << 25) ? 0u : 1u << 25);
        down();
    }
}

// A channel-list rebuild that lands while a reset or a calibration holds
// channel records moves none of them: the operation ends on the channel it
// was given, and the new list takes over when it is done.
TEST_F(HalResetTest, RebuildInTheMiddleKeepsTheRecordsInUse)
{
    const ULONG ht20_only = WH_MODE_11NG_HT20 | WH_MODE_11NA_HT20;
    struct row {
        const char *name;
        ULONG reg; // the read the rebuild lands at
        bool chan_change;
    };
    const row rows[] = {
        {"full reset, before the chip reset", 0x8058, false},
        {"full reset, at the baseband activation", 0x9914, false},
        {"fast change, at the synthesiser wait", 0x9c20, true},
        {"reset, at the noise-floor read of the channel left", 0x9864, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ready();
        ASSERT_TRUE(reset(2412, G_HT20));
        ASSERT_NE(record(2412, G_CCK), nullptr);
        sim_chip_set_reg(chip, 0x9860, 0); // the noise-floor calibration has finished
        bool rebuilt = false;
        at_read(r.reg, [&] { rebuilt = rebuild_channels(ht20_only) == 1; });
        ASSERT_TRUE(reset(2437, G_HT20, r.chan_change)) << status;
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(h->chan_pending, nullptr);
        EXPECT_EQ(record(2412, G_CCK), nullptr) << "the new list is in place";
        wyn_hal_reg_channel *now = record(2437, G_HT20);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(h->curchan, now);
        EXPECT_EQ(h->curchan->chan.freq, 2437);
        EXPECT_EQ(h->curchan->chan.flags & 0x7c1f0, G_HT20 & 0x7c1f0);
        EXPECT_EQ(chan.flags & 0x7c1f0, G_HT20 & 0x7c1f0) << "the caller's channel got its own record's flags";
        down();
    }

    // A long calibration reads the noise floor into the record it holds,
    // never into whatever record a rebuild put at the same place.
    ready();
    ASSERT_TRUE(reset(2437, G_HT20));
    sim_chip_set_reg(chip, 0x9860, 0);
    sim_chip_set_noise_floor(chip, 0, -95);
    bool rebuilt = false;
    at_read(0x9860, [&] { rebuilt = rebuild_channels(ht20_only) == 1; });
    BOOLEAN done = FALSE;
    ULONG word = 1;
    ASSERT_TRUE(wh_calibrate(h, &chan, 1, TRUE, &done, 0, &word));
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(h->curchan, record(2437, G_HT20));
    for (ULONG i = 0; i < h->nchans; i++)
        for (const auto &hist : h->chans[i].nf_history)
            EXPECT_NE(hist[0], -95) << "record " << i << " of the new list, " << h->chans[i].chan.freq << " MHz";
}

TEST_F(HalResetTest, ForceFullResetFollowsASuccessfulFastChange)
{
    ready();
    ASSERT_TRUE(reset(2412, G_HT20));
    h->force_full_reset = 1;
    sim_chip_clear_log(chip);
    ASSERT_TRUE(reset(2437, G_HT20, true));
    EXPECT_EQ(status, WH_RESET_STATUS_OK);
    EXPECT_EQ(h->force_full_reset, 0u);
    std::vector<ULONG> synth = values_written(0x997c);
    ASSERT_EQ(synth.size(), 2u) << "the fast change ran first";
    EXPECT_GT(writes_to(0x7000), 0u);
}

// MAC 320 keeps to the fast road for the same frequency, without a
// channel-change request, while the mode and the operating mode stay.
TEST_F(HalResetTest, Mac320FastPathForTheSameChannel)
{
    ready(320, 1);
    ASSERT_TRUE(reset(2412, G_HT20));
    sim_chip_clear_log(chip);
    ASSERT_TRUE(reset(2412, G_HT20, false));
    EXPECT_EQ(status, 0xdeadu);
    EXPECT_EQ(writes_to(0x7000), 0u);
    ASSERT_TRUE(reset(2412, G_HT20, false, 6));
    EXPECT_EQ(status, WH_RESET_STATUS_OK) << "another operating mode needs the full reset";
}

TEST_F(HalResetTest, ChainMasksByMacVersion)
{
    const struct {
        ULONG version, rev;
        UCHAR mask, want;
    } rows[] = {{192, 2, 3, 1}, {320, 1, 3, 1}, {128, 1, 3, 3}, {128, 1, 7, 3}, {384, 1, 7, 3}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "MAC " << r.version << " mask " << int(r.mask));
        ready(r.version, r.rev);
        ASSERT_TRUE(reset(2412, G_HT20, false, 1, r.mask, r.mask));
        EXPECT_EQ(h->tx_chainmask_cur, r.want);
        EXPECT_EQ(h->rx_chainmask_cur, r.want);
        EXPECT_EQ(last_written(0x832c), r.want);
        EXPECT_EQ(reads_in_batch(), 0u) << "a register read sat inside a write batch";
        down();
    }
}

TEST_F(HalResetTest, FailuresAndTheirStatus)
{
    ready();
    sim_chip_set_reset_stuck(chip, true);
    EXPECT_FALSE(reset(2412, G_HT20));
    EXPECT_EQ(status, WH_RESET_STATUS_FAILED) << "the chip would not reset";
    sim_chip_set_reset_stuck(chip, false);

    sim_chip_set_cal_stuck(chip, 1);
    EXPECT_FALSE(reset(2412, G_HT20));
    EXPECT_EQ(status, WH_RESET_STATUS_CAL_FAILED) << "the offset calibration timed out";
    sim_chip_set_cal_stuck(chip, 0);

    EXPECT_TRUE(reset(2412, G_HT20));
    EXPECT_EQ(status, WH_RESET_STATUS_OK);
}

// A mode outside the column table stops the register-table pass before it
// writes anything, 0x9800 included.
TEST_F(HalResetTest, ModeWithoutColumnStopsTheTablePassUntouched)
{
    ready();
    wyn_hal_channel bad{5180, WH_CHAN_5GHZ | WH_CHAN_CCK, 0};
    wyn_hal_reg_channel rc{};
    rc.chan = bad;
    ULONG writes = link.writes;
    EXPECT_EQ(wh_process_ini(h, &bad, &rc, 0), WH_RESET_STATUS_BAD_CHANNEL);
    EXPECT_EQ(link.writes, writes);
}

TEST_F(HalResetTest, ColumnsPerChannelKind)
{
    const struct {
        ULONG flags, mode_col, gain_col;
    } rows[] = {
        {A_OFDM, 1, 1}, {A_HT20, 1, 1}, {WH_CHAN_5GHZ | WH_CHAN_HT40PLUS, 2, 1},
        {WH_CHAN_2GHZ | WH_CHAN_HT40MINUS, 3, 2}, {G_CCK, 4, 2}, {G_OFDM, 4, 2}, {G_HT20, 4, 2},
        {G_OFDM | WH_CHAN_TURBO, 5, 2},
    };
    for (const auto &r : rows) {
        wyn_hal_channel c{0, r.flags, 0};
        ULONG m = 0, g = 0;
        EXPECT_TRUE(wh_ini_columns(&c, &m, &g)) << std::hex << r.flags;
        EXPECT_EQ(m, r.mode_col);
        EXPECT_EQ(g, r.gain_col);
    }
}

// Chain-mask registers: receive mask 5 sets 0xa268 bit 6 before its writes,
// transmit mask 5 after them; 4 and 6 leave 0x99a4 alone.
TEST_F(HalResetTest, ChainMaskRegisters)
{
    ready(128, 1);
    const struct {
        UCHAR rx, tx;
        bool writes_rx;
        int a268_at; // -1 none, 0 before the 0x99a4 write, 1 after the 0x832c write
    } rows[] = {{5, 1, true, 0}, {1, 5, true, 1}, {4, 1, false, -1}, {6, 1, false, -1}, {3, 3, true, -1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "rx " << int(r.rx) << " tx " << int(r.tx));
        h->rx_chainmask_cur = r.rx;
        h->tx_chainmask_cur = r.tx;
        sim_chip_set_reg(chip, 0xa268, 0);
        sim_chip_clear_log(chip);
        wh_set_chain_masks(h);
        auto log = sim_chip_writes(chip);
        int i99a4 = -1, i832c = -1, ia268 = -1;
        for (int i = 0; i < int(log.size()); i++) {
            if (log[i].first == 0x99a4 && i99a4 < 0)
                i99a4 = i;
            if (log[i].first == 0x832c)
                i832c = i;
            if (log[i].first == 0xa268 && (log[i].second & 0x40))
                ia268 = i;
        }
        EXPECT_EQ(i99a4 >= 0, r.writes_rx);
        if (r.writes_rx) {
            EXPECT_EQ(log[i99a4].second, r.rx);
        }
        if (r.a268_at == 0)
            EXPECT_TRUE(ia268 >= 0 && ia268 < i99a4);
        else if (r.a268_at == 1)
            EXPECT_GT(ia268, i832c);
        else
            EXPECT_LT(ia268, 0);
    }
}

// Older chips (MAC below 64, revision up to 1) write row 31 of the
// converter table as 0 while the stored table keeps its value.
TEST_F(HalResetTest, ConverterRow31OnOldChips)
{
    ready(13, 1);
    const wyn_ini_array &t = h->ini_patched;
    ASSERT_GT(t.nrows, 31u);
    ULONG reg = t.rows[31 * t.ncols], stored = t.rows[31 * t.ncols + 1];
    ASSERT_NE(stored, 0u);
    ASSERT_TRUE(reset(2412, G_OFDM));
    EXPECT_EQ(values_written(reg).front(), 0u);
    EXPECT_EQ(t.rows[31 * t.ncols + 1], stored);
    down();

    ready(64, 0);
    ASSERT_TRUE(reset(2412, G_OFDM));
    ASSERT_TRUE(reset(5180, A_OFDM));
    EXPECT_EQ(reads_in_batch(), 0u) << "a register read sat inside a write batch";
    const wyn_ini_array &t64 = h->ini_patched;
    EXPECT_EQ(values_written(t64.rows[31 * t64.ncols]).front(), t64.rows[31 * t64.ncols + 1]);
}

TEST_F(HalResetTest, ExtraModesTableBByRevision)
{
    for (ULONG rev : {1u, 2u}) {
        SCOPED_TRACE(rev);
        ready(192, rev);
        // Revision 1 has no tables of its own: give it those of revision 2.
        if (rev == 1) {
            h->ini_modes = wh_ini_tables(WH_INI_192)->modes;
            h->ini_common = wh_ini_tables(WH_INI_192)->common;
        }
        h->ini_tx_gain = wh_ini_tables(WH_INI_192)->tx_gain[0];
        ASSERT_TRUE(reset(2412, G_HT20));
        // Row 5 in the 2 GHz HT20 column, a value no other table writes there.
        const wyn_ini_array &t = h->ini_tx_gain;
        std::vector<ULONG> v = values_written(t.rows[5 * t.ncols]);
        bool written = std::find(v.begin(), v.end(), t.rows[5 * t.ncols + 4]) != v.end();
        EXPECT_EQ(written, rev == 2);
        down();
    }
}

// One full reset of a MAC 128 chip onto 2412 MHz: every register write in
// order, against the recorded trace. WYN_UPDATE_GOLDEN=1 rewrites the file.
TEST_F(HalResetTest, GoldenTraceOfAFullReset)
{
    ready(128, 1);
    ASSERT_TRUE(reset(2412, G_HT20, false, 1, 3, 3));
    std::ostringstream got;
    for (auto &w : sim_chip_writes(chip))
        got << std::hex << "0x" << w.first << " 0x" << w.second << "\n";
    const std::string path = std::string(WYN_SOURCE_DIR) + "/tests/hal/golden/full_reset_mac128_2412.txt";
    if (std::getenv("WYN_UPDATE_GOLDEN")) {
        std::ofstream(path) << got.str();
        GTEST_SKIP() << "golden trace rewritten";
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream want;
    want << in.rdbuf();
    std::istringstream g(got.str()), w(want.str());
    std::string gl, wl;
    for (int line = 1;; line++) {
        bool more_g = static_cast<bool>(std::getline(g, gl)), more_w = static_cast<bool>(std::getline(w, wl));
        if (!more_g && !more_w)
            break;
        ASSERT_EQ(more_g ? gl : "<end>", more_w ? wl : "<end>") << "first difference at write " << line;
    }
}

// On MAC 384 the reset starts the second TSF again once a class-1 generic
// timer has turned it on; without one, and on other chips, it stays off.
TEST_F(HalResetTest, ResetRestartsTheSecondTsfOfClassOneTimers)
{
    const struct {
        ULONG version;
        bool class1;
        bool restarted;
    } rows[] = {{384, true, true}, {384, false, false}, {128, false, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.version << (r.class1 ? " with" : " without") << " a class-1 timer");
        ready(r.version, 1);
        if (r.class1) {
            ASSERT_EQ(h->ops.wh_gen_timer_alloc(h, 1), 8);
        }
        sim_chip_clear_log(chip);
        ASSERT_TRUE(reset(2412, G_HT20)) << status;
        EXPECT_EQ(writes_to(0x83a0) != 0, r.restarted);
        if (r.restarted) {
            EXPECT_TRUE(last_written(0x83a0) & 1u);
            EXPECT_TRUE(last_written(0x8020) & (1u << 25));
        }
        down();
    }
}

} // namespace

namespace {

// A full reset that keeps the TSF puts back the time it read; a TSF word
// the chip did not answer for is not written back as a time (the failure
// value would move the chip's clock far ahead).
TEST_F(HalResetTest, FullResetKeepsOnlyATsfItCouldRead)
{
    sim_eeprom_opts keep;
    keep.bytes.push_back({36, 1});
    const struct {
        const char *name;
        ULONG fail_addr;
        bool kept;
    } rows[] = {{"answered", 0, true}, {"high word unanswered", 0x8050, false}, {"low word unanswered", 0x804c, false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ready(128, 1, keep);
        ASSERT_EQ(wh_eeprom_get_param(h, 19), 1u) << "the image does not ask to keep the TSF";
        ASSERT_TRUE(reset(2412, G_HT20)) << status;
        wh_set_tsf64(h, 0x1234, 0x5);
        sim_chip_clear_log(chip);
        link.fail_addr = r.fail_addr;
        link.fail_addr_count = r.fail_addr ? 1 : 0;
        ASSERT_TRUE(reset(2412, G_HT20)) << status;
        EXPECT_EQ(link.fail_addr_count, 0u) << "the TSF was not read";
        for (ULONG reg : {0x804cu, 0x8050u})
            for (ULONG v : values_written(reg))
                EXPECT_NE(v, WH_REG_READ_FAILED) << std::hex << "register 0x" << reg;
        if (r.kept) {
            EXPECT_EQ(last_written(0x8050), 0x5u);
            EXPECT_GE(last_written(0x804c), 0x1234u) << "the time read before the reset";
        }
        EXPECT_NE(h->ops.wh_get_tsf64(h) >> 32, ULONGLONG(WH_REG_READ_FAILED)) << "the chip's time after the reset";
        down();
    }
}

} // namespace

namespace {

// Register commands of chosen registers that fail: a write lost for want of
// a command buffer (it never reaches the chip), a write whose answer is lost
// (the chip took it), a read that fails. Each failure happens `times` times.
struct lossy_link {
    using cmd_fn = int (*)(wmi_handle *, int, const UCHAR *, ULONG, UCHAR *, ULONG);
    static inline ULONG lost_write = 0, lost_answer = 0, failed_read = 0;
    static inline int skip = 0, times = -1;
    static inline cmd_fn next = &hal_chip_link::cmd;
    static bool take(ULONG reg, ULONG which)
    {
        if (!which || reg != which || times == 0)
            return false;
        if (skip > 0) {
            --skip;
            return false;
        }
        if (times > 0)
            --times;
        return true;
    }
    static int write(wmi_handle *w, ULONG reg, ULONG value)
    {
        if (take(reg, lost_write))
            return 2;
        const int rc = hal_chip_link::write(w, reg, value);
        return take(reg, lost_answer) ? -1 : rc;
    }
    static int cmd(wmi_handle *w, int id, const UCHAR *data, ULONG len, UCHAR *resp, ULONG resp_len)
    {
        if (id == 23 && len == 4) {
            const ULONG a = (ULONG(data[0]) << 24) | (ULONG(data[1]) << 16) | (ULONG(data[2]) << 8) | data[3];
            if (take(a, failed_read))
                return 2;
        }
        return next(w, id, data, len, resp, resp_len);
    }
    static void install(ULONG write, ULONG answer, ULONG read, int n, cmd_fn then = &hal_chip_link::cmd,
                        int first_kept = 0)
    {
        next = then;
        skip = first_kept;
        lost_write = write;
        lost_answer = answer;
        failed_read = read;
        times = n;
        static const wyn_hal_wmi_if wif = {&lossy_link::cmd, &lossy_link::write, &lossy_link::write,
                                           &hal_chip_link::flush};
        wyn_hal_set_wmi_if(&wif);
    }
};

// A retune from channel 1 to channel 6 whose register commands fail: a lost
// write or read fails the reset (the chip is programmed in part), unless
// the full reset that a failed fast change goes on to programs it all; the
// channel the hardware layer records is the one the synthesiser's word is
// known to hold, or none it can name.
TEST_F(HalResetTest, LostRegisterCommandsFailTheRetuneAndTheChannelIsWhereTheSynthesiserIs)
{
    constexpr ULONG SYNTH = 0x9874;
    const struct {
        const char *name;
        ULONG lost_write, lost_answer, failed_read;
        int times;
        int kept; // matching commands that go through before the first lost
        bool chan_change;
        bool ok;
        USHORT radio_on; // 0: the hardware layer cannot tell
    } rows[] = {
        {"the synthesiser's word is lost", SYNTH, 0, 0, -1, 0, true, false, 2412},
        {"its answer is lost", 0, SYNTH, 0, -1, 0, true, false, 2437},
        {"it is lost and cannot be read back", SYNTH, 0, SYNTH, -1, 0, true, false, 0},
        {"a write after the synthesiser is lost", 0x0014, 0, 0, -1, 0, false, false, 2437},
        {"a read whose value is written is lost", 0, 0, 0x8058, 1, 0, false, false, 2437},
        {"a lost write of the fast change, made good by the full reset", 0x9804, 0, 0, 1, 0, true, true, 2437},
        // The wake request after the chip reset (behind the reset's own wake
        // and its reset-register write) is lost; the chip answers awake to
        // the next.
        {"a lost wake request, made good by the next", 0x704c, 0, 0, 1, 2, false, true, 2437},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ready();
        ASSERT_TRUE(reset(2412, G_HT20));
        lossy_link::install(r.lost_write, r.lost_answer, r.failed_read, r.times, &hal_chip_link::cmd, r.kept);
        EXPECT_EQ(reset(2437, G_HT20, r.chan_change), r.ok ? TRUE : FALSE);
        EXPECT_EQ(status, r.ok ? WH_RESET_STATUS_OK : WH_RESET_STATUS_FAILED);
        EXPECT_EQ(h->reset_owner, nullptr);
        if (r.radio_on) {
            EXPECT_EQ(sim_chip_channel(chip), r.radio_on);
            ASSERT_NE(h->curchan, nullptr);
            EXPECT_EQ(h->curchan->chan.freq, r.radio_on);
            EXPECT_EQ(h->curchan_unsure, 0u);
        } else {
            EXPECT_EQ(h->curchan_unsure, 1u);
        }
        // Once the commands go through again, a reset lands and names its channel.
        link.attach(chip);
        EXPECT_TRUE(reset(2437, G_HT20, true));
        EXPECT_EQ(h->curchan->chan.freq, 2437);
        EXPECT_EQ(h->curchan_unsure, 0u);
        down();
    }
}

// Register commands that fail outside a reset, or on another thread while
// one runs, are not the reset's.
TEST_F(HalResetTest, LostCommandsOfOtherWorkDoNotFailAReset)
{
    ready();
    ASSERT_TRUE(reset(2412, G_HT20));
    lossy_link::install(0x8114, 0, 0, -1);
    wh_reg_write(h, 0x8114, 0x200);
    EXPECT_EQ(h->reg_stats.write_failures, 1u);
    // Another thread's lost write while the reset runs.
    at_read(0x9914, [this] {
        std::thread other([this] { wh_reg_write(h, 0x8114, 0x200); });
        other.join();
    });
    lossy_link::install(0x8114, 0, 0, 1, &watch_cmd);
    EXPECT_TRUE(reset(2437, G_HT20, true));
    EXPECT_EQ(h->reg_stats.write_failures, 2u) << "the other thread's write was lost during the reset";
    down();
}

} // namespace
