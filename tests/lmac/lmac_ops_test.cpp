// The lower MAC's key-cache, country, configuration, capability, channel,
// rate-table, TSF and statistics operations, on a device attached over the
// simulated chip.
#include <cstdio>
#include <algorithm>
#include "hal/wyn_hal_regtables.h"
#include "lmac/wyn_dev.h"
#include "platform/control.h"
#include "tests/lmac/lmac_fixture.h"

namespace {

// Runs each test on a freshly attached device. The chip's log is cleared after the attach, so a
// count of register writes covers only what the test itself caused.
class LmacOpsTest : public LmacTest {
protected:
    void SetUp() override
    {
        LmacTest::SetUp();
        ASSERT_EQ(attach(), 0);
        sim_chip_clear_log(chip);
    }

    // Replaces the whole key map instead of adding to it. Both ends of a range are included, so
    // {0, 5} marks six entries and an empty list frees them all.
    void set_keymap(std::initializer_list<std::pair<ULONG, ULONG>> ranges)
    {
        std::memset(sc->sc_keymap, 0, sizeof sc->sc_keymap);
        for (auto &r : ranges)
            for (ULONG n = r.first; n <= r.second; ++n)
                key_mark(n);
    }
    std::vector<ULONG> used_keys() const
    {
        std::vector<ULONG> v;
        for (ULONG n = 0; n < WYN_KEYMAX; ++n)
            if (key_used(n))
                v.push_back(n);
        return v;
    }
    // Counts logged writes whose address falls in the 0x1000 bytes from the key cache base; each
    // comparison adds 0 or 1.
    ULONG keycache_writes()
    {
        ULONG n = 0;
        for (auto &w : sim_chip_writes(chip))
            n += w.first >= WH_KEYCACHE_BASE && w.first < WH_KEYCACHE_BASE + 0x1000;
        return n;
    }
};

// ---- Key cache --------------------------------------------------------------------------------
TEST_F(LmacOpsTest, KeyAllocationTables)
{
    // Four blocks of four, 32 apart: the same positions a 2-pair allocation claims for entries 0
    // to 3, namely n, n + 32, n + 64 and n + 96.
    const std::vector<std::pair<ULONG, ULONG>> split = {{0, 3}, {32, 35}, {64, 67}, {96, 99}};
    struct {
        const char *what;
        std::vector<std::pair<ULONG, ULONG>> used;
        USHORT (*alloc)(wyn_softc *);
        USHORT want;
        std::vector<ULONG> marked; // entries the allocation adds
    } cases[] = {
        {"2-pair with split MIC", split, wyn_key_alloc_2pair, 4, {4, 36, 68, 100}},
        {"2-pair without split MIC", {{0, 3}}, wyn_key_alloc_2pair, 4, {4, 36, 68, 100}},
        {"2-pair past busy partners", {{0, 3}, {32, 39}}, wyn_key_alloc_2pair, 8, {8, 40, 72, 104}},
        {"2-pair with no group left", {{0, 31}}, wyn_key_alloc_2pair, WYN_KEY_NONE, {}},
        {"pair", {{0, 3}}, wyn_key_alloc_pair, 4, {4, 68}},
        {"pair past a busy partner", {{0, 3}, {68, 68}}, wyn_key_alloc_pair, 5, {5, 69}},
        {"single", {{0, 3}}, wyn_key_alloc_single, 4, {4}},
        {"single when full", {{0, 127}}, wyn_key_alloc_single, WYN_KEY_NONE, {}},
    };
    // An entry is chosen only when its partners are free too. With 32 to 39 in use, entries 4 to 7
    // are free but their partners 36 to 39 are not, so the 2-pair search goes on to 8. A plain
    // pair uses n and n + 64, so a busy 68 rules out 4 and gives 5.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<ULONG, ULONG>> used(c.used.begin(), c.used.end());
        std::memset(sc->sc_keymap, 0, sizeof sc->sc_keymap);
        for (auto &r : used)
            for (ULONG n = r.first; n <= r.second; ++n)
                key_mark(n);
        std::vector<ULONG> before = used_keys();
        EXPECT_EQ(c.alloc(sc), c.want);
        // The whole map is compared, not just the returned index. This also shows that a failed
        // allocation marks nothing and that no unrelated entry changes.
        std::vector<ULONG> want = before;
        want.insert(want.end(), c.marked.begin(), c.marked.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(used_keys(), want);
    }
    EXPECT_EQ(ops->key_alloc_2pair, &wyn_key_alloc_2pair);
}

TEST_F(LmacOpsTest, KeyResetRefusesEntriesPastTheCache)
{
    set_keymap({{0, 5}});
    // The cache has entries 0 to 127, so 128 is the first index past it. Both refused calls must
    // leave the registers and the six marked entries as they were.
    ops->key_reset(sc, 200, 1);
    ops->key_reset(sc, 128, 1);
    EXPECT_EQ(keycache_writes(), 0u);
    EXPECT_EQ(used_keys().size(), 6u);
    ops->key_reset(sc, 5, 1);
    EXPECT_GT(keycache_writes(), 0u);
    EXPECT_FALSE(key_used(5));
    // The last argument decides whether the map entry is released: with 1 entry 5 became free,
    // with 0 entry 4 stays marked.
    ops->key_reset(sc, 4, 0);
    EXPECT_TRUE(key_used(4)) << "reset without free keeps the entry";
}

TEST_F(LmacOpsTest, KeysetWritesOnlyWithBothRadiosOn)
{
    wyn_hal_key key{};
    key.cipher = WH_CIPHER_AES_CCM;
    key.length = 16;
    for (int i = 0; i < 16; ++i)
        key.key[i] = static_cast<UCHAR>(i + 1);
    const UCHAR mac[6] = {0x02, 0x5A, 0x11, 1, 2, 3};
    // Switching off the software radio flag alone is enough to stop the write. The call then
    // returns 0, and both the register log and the chip's entry show that nothing arrived.
    sc->sc_flags &= ~WYN_F_SW_RADIO_ON;
    EXPECT_EQ(ops->keyset(sc, 6, &key, mac), 0);
    EXPECT_EQ(keycache_writes(), 0u);
    EXPECT_FALSE(sim_chip_keycache(chip, 6).valid);
    sc->sc_flags |= WYN_F_SW_RADIO_ON;
    EXPECT_EQ(ops->keyset(sc, 6, &key, mac), 1);
    sim_keycache_entry e = sim_chip_keycache(chip, 6);
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(std::memcmp(e.mac, mac, 6), 0);
}

TEST_F(LmacOpsTest, FindByMacNeverWritesAnEntryItDidNotChoose)
{
    const UCHAR mac[6] = {0x02, 0x5A, 0x11, 9, 9, 9};
    // A value that is no valid entry index, so any write to the output shows, including one made
    // when no entry was chosen.
    USHORT out = 0x1234;
    // Entries in use whose addresses cannot be read back: nothing written.
    ops->key_find_by_mac(sc, mac, &out);
    EXPECT_EQ(out, 0x1234);
    // All 128 in use: no entry is chosen and no address written.
    set_keymap({{0, 127}});
    ops->key_find_by_mac(sc, mac, &out);
    EXPECT_EQ(out, 0x1234);
    EXPECT_EQ(keycache_writes(), 0u);
    // All free: the first entry takes the address.
    set_keymap({});
    ops->key_find_by_mac(sc, mac, &out);
    // With the map empty the search settles on entry 0, marks it used and writes the address to
    // the chip, so a lookup can also allocate.
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(key_used(0));
    EXPECT_EQ(std::memcmp(sim_chip_keycache(chip, 0).mac, mac, 6), 0);
}

// ---- Country and regulatory domain --------------------------------------------------------------
TEST_F(LmacOpsTest, CountryThirdCharacter)
{
    struct {
        const char *name;
        int want;
        bool list;
    } cases[] = {
        // Panama shares the simulated EEPROM's regulatory pair.
        {"PA ", 0, true}, {"PAI", 0, true}, {"PAO", 0, true}, {"PA", 0, true},
        {"PAX", static_cast<int>(STATUS_INVALID_PARAMETER), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that shows whether the call stored a country code. Without it a rejected string
        // could not be told from one that stored the same code again.
        sc->sc_config.country_code = 4242;
        // The counter is static and may already have moved during the attach, so only the
        // difference across this call is checked.
        int lists = channel_lists();
        EXPECT_EQ(ops->set_country(sc, c.name, 0, 0), c.want);
        EXPECT_EQ(channel_lists() - lists, c.list ? 1 : 0);
        if (c.list)
            EXPECT_EQ(sc->sc_config.country_code, wyn_hal_find_country("PA"));
        else
            EXPECT_EQ(sc->sc_config.country_code, 4242u) << "a bad string changes nothing";
    }
    // An unknown country gives 0 here and 0xff from the regulatory domain lookup, so the two
    // failure values must not be mixed up.
    EXPECT_EQ(ops->find_country(sc, "PA"), 591);
    EXPECT_EQ(ops->find_country(sc, "QQ"), 0);
    EXPECT_EQ(ops->find_country_regdomain(sc, "QQ", 0), 0xff);
}

// ---- Capabilities and configuration ---------------------------------------------------------------
TEST_F(LmacOpsTest, ChainCountsOfEveryMask)
{
    use_cap_table();
    // Each entry is the number of bits set in its index: mask 5 is 101 in binary and gives 2
    // chains, mask 7 gives 3.
    const ULONG want[8] = {0, 1, 1, 2, 1, 2, 2, 3};
    for (ULONG m = 0; m < 8; ++m) {
        SCOPED_TRACE(m);
        set_cap(33, m);
        set_cap(34, m);
        // The capability table and the device's own masks get the same value, so the expected
        // count does not depend on which of them the query reads.
        sc->sc_tx_chainmask = sc->sc_rx_chainmask = static_cast<UCHAR>(m);
        EXPECT_EQ(ops->get_caps(sc, 22), want[m]);
        EXPECT_EQ(ops->get_caps(sc, 23), want[m]);
    }
    EXPECT_EQ(ops->get_caps(sc, 40), 0u);
}

TEST_F(LmacOpsTest, ConfigurationBoundaries)
{
    // The three capabilities supply what several rows read back: 33 and 34 hold the masks 3 and 7,
    // and 65 holds 0x11.
    use_cap_table();
    set_cap(33, 3);
    set_cap(34, 7);
    set_cap(65, 0x11);
    struct {
        bool set;
        ULONG id;
        ULONG value;
        int want;
        ULONG readback; // get after it (ids < 64)
    } cases[] = {
        {true, 12, 63, 0, 63},  {true, 12, 64, -1, 63}, {true, 13, 0, 0, 0},    {true, 13, 100, -1, 0},
        {true, 1, 0, 0, 3},     {true, 1, 5, 0, 1},     {true, 2, 0, 0, 7},     {true, 6, 3, 0, 1},
        {true, 35, 1, -1, 0x11}, {true, 71, 1, -1, 0},  {true, 19, 0x80000001, 0, 0x80000001},
    };
    // The rows share one device and build on each other. Id 12 accepts 63 and refuses 64, so the
    // second readback is still 63; id 13 refuses 100 and keeps 0. For id 1 a value of 0 reads back
    // as the full mask 3 from capability 33, while 5 is cut down to the chains present: 101 and
    // 011 share only bit 0, giving 1.
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        ULONG v = c.value;
        EXPECT_EQ(ops->set_config(sc, c.id, &v), c.want);
        ULONG got = 0xdead;
        EXPECT_EQ(ops->get_config(sc, c.id, &got), 0);
        EXPECT_EQ(got, c.readback);
    }
    for (ULONG id : {0u, 27u, 28u, 29u, 39u, 63u, 68u, 70u, 72u}) {
        // A marker for the caller's word: a refused id must return -1 and also leave the output
        // unwritten.
        ULONG v = 0xabcd;
        EXPECT_EQ(ops->get_config(sc, id, &v), -1) << id;
        EXPECT_EQ(v, 0xabcdu);
    }
    EXPECT_EQ(ops->get_config(sc, 1, nullptr), -1);
}

// Ids 64-67 are the hardware layer's configuration values 0-3: each id
// reaches members 129 and 130 with its own selector.
TEST_F(LmacOpsTest, HardwareConfigurationValuesGoByTheirSelector)
{
    // Static, because the replacement members are captureless lambdas. Statics survive a repeated
    // run of the test, so both are reset before use.
    static ULONG values[4];
    static std::vector<ULONG> asked;
    std::fill(std::begin(values), std::end(values), 0);
    asked.clear();
    wyn_hal *h = sc->sc_hal;
    // The whole member table is saved and put back at the end, so that the device is detached with
    // its real members in place.
    const wyn_hal_ops saved = h->ops;
    h->ops.nop129 = +[](wyn_hal *, ULONG_PTR sel, ULONG_PTR v) { values[sel & 3] = static_cast<ULONG>(v); };
    h->ops.nop130 = +[](wyn_hal *, ULONG_PTR sel) {
        asked.push_back(static_cast<ULONG>(sel));
        return static_cast<int>(values[sel & 3]);
    };
    for (ULONG id = 64; id <= 67; ++id) {
        // Each id gets its own value, 0x140 to 0x143, so a selector that reached the wrong slot
        // would show in the readback. All four are stored before any is read, which also exposes
        // two ids sharing a slot.
        ULONG v = 0x100 + id;
        EXPECT_EQ(ops->set_config(sc, id, &v), 0) << id;
    }
    for (ULONG id = 64; id <= 67; ++id) {
        ULONG got = 0;
        EXPECT_EQ(ops->get_config(sc, id, &got), 0) << id;
        EXPECT_EQ(got, 0x100 + id) << id;
    }
    // Each read asks the hardware layer exactly once, with the id minus 64 as the selector.
    EXPECT_EQ(asked, (std::vector<ULONG>{0, 1, 2, 3}));
    h->ops = saved;
}

// Slot 39 hands bit 0 of the device's GPIO state word to the hardware
// layer's periodic check (member 218).
TEST_F(LmacOpsTest, TheGpioEventCheckPassesTheGpioStateBit)
{
    static std::vector<ULONG> seen;
    seen.clear();
    wyn_hal *h = sc->sc_hal;
    auto *real = h->ops.wh_pa_cal_tick;
    h->ops.wh_pa_cal_tick = +[](wyn_hal *, ULONG state) { seen.push_back(state); };
    // Word 2 has only bit 1 set and must arrive as 0, and word 3 must arrive as 1: the member gets
    // the single bit, not the whole word.
    for (ULONG word : {0x0u, 0x1u, 0x2u, 0x3u}) {
        sc->sc_gpio_state = word;
        ops->check_gpio_event(sc);
    }
    EXPECT_EQ(seen, (std::vector<ULONG>{0, 1, 0, 1}));
    h->ops.wh_pa_cal_tick = real;
}

TEST_F(LmacOpsTest, SequenceGapSwitchesExcludeEachOther)
{
    ULONG on = 1, off = 0;
    // The steps walk one state variable. Mode 2 blocks the detector (id 23) until id 22 is
    // switched off and the mode returns to 0. The detector then sets mode 1, which in turn blocks
    // id 22, and asking for the mode already active is refused as well.
    sc->sc_rb_present = 0;
    EXPECT_EQ(ops->set_config(sc, 23, &on), -1) << "no detector";
    sc->sc_rb_present = 1;
    sc->sc_rb_mode = 2; // workaround forced on
    EXPECT_EQ(ops->set_config(sc, 23, &on), -1);
    EXPECT_EQ(ops->set_config(sc, 22, &off), 0);
    EXPECT_EQ(sc->sc_rb_mode, 0u);
    EXPECT_EQ(ops->set_config(sc, 23, &on), 0);
    EXPECT_EQ(sc->sc_rb_mode, 1u);
    EXPECT_EQ(ops->set_config(sc, 22, &on), -1) << "the detector runs";
    EXPECT_EQ(ops->set_config(sc, 23, &on), -1) << "no change";
}

// The queue's properties the operation does not set reach the hardware
// layer as they were; both retry limits 0xFFFF unless chosen.
struct txq_props_double {
    // Function-local statics hold the state because the hardware members are plain function
    // pointers. What is written goes to a separate list and never changes the current properties.
    static wyn_hal_txq_info &current()
    {
        static wyn_hal_txq_info q;
        return q;
    }
    static std::vector<wyn_hal_txq_info> &written()
    {
        static std::vector<wyn_hal_txq_info> w;
        return w;
    }
    static int get(wyn_hal *, ULONG, wyn_hal_txq_info *qi)
    {
        *qi = current();
        return TRUE;
    }
    static int set(wyn_hal *, ULONG, const wyn_hal_txq_info *qi)
    {
        written().push_back(*qi);
        return TRUE;
    }
};

TEST_F(LmacOpsTest, TxqSetParamKeepsTheQueueAndChoosesOneRetryLimit)
{
    wyn_hal_txq_info &q = txq_props_double::current();
    q = wyn_hal_txq_info{};
    q.subtype = 2;
    q.qflags = 6;
    q.priority = 1;
    q.aifs = 2;
    q.cwmin = 7;
    q.cwmax = 15;
    q.short_retry = 7;
    q.long_retry = 4;
    txq_props_double::written().clear();
    sc->sc_hal->ops.wh_get_txq_props = &txq_props_double::get;
    sc->sc_hal->ops.wh_set_txq_props = &txq_props_double::set;
    struct {
        ULONG param;
        USHORT short_retry, long_retry;
    } cases[] = {{4, 3, 0xFFFF}, {5, 0xFFFF, 9}, {6, 0xFFFF, 0xFFFF}};
    // Parameter 4 sets the short retry limit and 5 the long one; 6 sets neither. The limit not
    // chosen must go out as 0xFFFF and not as the queue's present 7 or 4, while the other fields
    // are copied from what was read.
    for (auto &c : cases) {
        SCOPED_TRACE(c.param);
        txq_props_double::written().clear();
        EXPECT_EQ(ops->txq_set_param(sc, 1, c.param, c.param == 4 ? 3 : 9), 0);
        ASSERT_EQ(txq_props_double::written().size(), 1u);
        const wyn_hal_txq_info &w = txq_props_double::written()[0];
        EXPECT_EQ(w.short_retry, c.short_retry);
        EXPECT_EQ(w.long_retry, c.long_retry);
        EXPECT_EQ(w.subtype, 2u);
        EXPECT_EQ(w.qflags, 6u);
        EXPECT_EQ(w.aifs, 2);
        EXPECT_EQ(w.cwmin, 7);
        EXPECT_EQ(w.cwmax, 15);
        EXPECT_EQ(w.ready_time, 0xFFFFu);
    }
    ULONG v = 0;
    // The double's set does not touch the current properties, so these reads return the 7 and 4
    // placed there at the start and not the 3 and 9 written above.
    EXPECT_EQ(ops->txq_get_param(sc, 1, 4, &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(ops->txq_get_param(sc, 1, 5, &v), 0);
    EXPECT_EQ(v, 4u);
}

TEST_F(LmacOpsTest, TimestampedActionNeedsTheWholeHeaderAndCode)
{
    UCHAR f[32] = {};
    struct {
        UCHAR fc, code;
        ULONG len;
        bool want;
    } cases[] = {
        {0xd0, 5, 26, true}, {0xe0, 6, 32, true}, {0xd0, 4, 26, false}, {0x80, 5, 26, false},
        {0xd0, 5, 25, false}, // byte 25 lies past the frame
    };
    // The test reads byte 0 for the frame type and byte 25 for the action code, so 26 is the
    // shortest length that qualifies. The buffer is always 32 bytes long, which means the refusal
    // at 25 comes from the length argument alone.
    for (auto &c : cases) {
        f[0] = c.fc;
        f[25] = c.code;
        EXPECT_EQ(wyn_is_timestamped_action(f, c.len), c.want) << int(c.fc) << " " << c.len;
    }
    EXPECT_FALSE(wyn_is_timestamped_action(nullptr, 32));
}

TEST_F(LmacOpsTest, HardwareMembersAbsentInBothFamiliesAreNeverCalled)
{
    sc->sc_flags3 |= WYN_F3_PERIODIC;
    // A marker: with the member absent the call still returns 0 but leaves the word alone, so a
    // caller cannot learn from the result that no value was given.
    ULONG v = 0x77;
    EXPECT_EQ(ops->get_hw_value144(sc, &v), 0);
    EXPECT_EQ(v, 0x77u);
    // These three return nothing to compare. Coming back from them is the check, since a call
    // through an empty member would crash.
    ops->hal_call146(sc, 1, 2, 3, 4);
    ops->hal_set_flag147(sc, 1);
    ops->hal_call149(sc, 1, 2);
    EXPECT_EQ(ops->get_sw_radio_on(sc), 1);
}

// ---- Channel and rate routines -------------------------------------------------------------------
// The hardware layer takes the output before the channel: a channel it has
// no history for gives six zeros in the caller's array, the channel untouched.
TEST_F(LmacOpsTest, ChainValuesFillTheCallersArray)
{
    SHORT values[6];
    // Nonzero filler, so that six zeros afterwards prove that each element was really written.
    std::fill(std::begin(values), std::end(values), SHORT(0x7777));
    EXPECT_EQ(ops->get_chan_chain_values(sc, 5180, 0x140, values), 1);
    for (SHORT v : values)
        EXPECT_EQ(v, 0);
}

TEST_F(LmacOpsTest, ChannelFlagsToWirelessMode)
{
    struct {
        ULONG flags, mode;
    } cases[] = {{0xd0, 4},     {0x150, 3},   {0x140, 0},   {0xc0, 2},     {0xa0, 1},    {0x10100, 5},
                 {0x10080, 6},  {0x20100, 7}, {0x40100, 8}, {0x20080, 9},  {0x40080, 10}, {0x10, 1}};
    // The frequency stays 2412 in every row, so the mode must follow from the flags alone. Sets
    // that contain one another need the fuller match: 0xc0 gives mode 2, but 0xd0, which adds
    // 0x10, gives 4.
    for (auto &c : cases) {
        wyn_hal_channel ch{2412, c.flags, 0};
        EXPECT_EQ(wyn_chan2mode(&ch), c.mode) << std::hex << c.flags;
    }
    // The trace log is emptied first so that its single entry belongs to the call below. That
    // entry matters because the fallback, mode 1, is also a normal answer, for example for flags
    // 0xa0.
    plat_dbg_clear();
    wyn_hal_channel none{2412, 0, 0};
    EXPECT_EQ(wyn_chan2mode(&none), 1u);
    EXPECT_EQ(dbg().size(), 1u) << "no match is traced";
}

TEST_F(LmacOpsTest, LedBlinkTimesOfTheCurrentRates)
{
    // Static, because the device keeps a pointer to the table that is still set when the test body
    // returns and the fixture detaches.
    static wyn_hal_rate_table rt{};
    rt.rate_count = 3;
    rt.info[0] = {1, WH_PHY_OFDM, 54000, 0x0c, 0, 108, 0, 0, 0};
    rt.info[1] = {1, WH_PHY_OFDM, 6000, 0x0b, 0, 12 | 0x80, 0, 0, 0}; // basic bit set
    rt.info[2] = {1, WH_PHY_OFDM, 7000, 0x0d, 0, 14, 0, 0, 0};        // in no row
    sc->sc_rates[2] = &rt;
    wyn_setcurmode(sc, 2);
    EXPECT_EQ(sc->sc_currates, &rt);
    EXPECT_EQ(sc->sc_rixmap[0x0c], 0);
    // The map goes from a hardware rate code to its row: code 0x0d is in row 2, and a code in no
    // row gives 0xff.
    EXPECT_EQ(sc->sc_rixmap[0x0d], 2);
    EXPECT_EQ(sc->sc_rixmap[0x1b], 0xff);
    EXPECT_EQ(sc->sc_hwmap[0x0c].led_on, 40);
    EXPECT_EQ(sc->sc_hwmap[0x0c].led_off, 10);
    // The basic bit is masked off before the rate is stored and its blink times are looked up: 12
    // | 0x80 is 0x8c, but the entry holds 12 and gets an on time of 160.
    EXPECT_EQ(sc->sc_hwmap[0x0b].ieeerate, 12);
    EXPECT_EQ(sc->sc_hwmap[0x0b].led_on, 160);
    EXPECT_EQ(sc->sc_hwmap[0x0d].led_on, 500) << "row 14";
    EXPECT_EQ(sc->sc_hwmap[0x0d].led_off, 130);
    EXPECT_EQ(sc->sc_hwmap[0x1b].led_on, 500) << "a code outside the table";
    EXPECT_EQ(sc->sc_hwmap[0x1b].led_off, 130);
    EXPECT_EQ(sc->sc_protrix, 1) << "mode 2 without capability 116";
    EXPECT_EQ(ops->rate_find_index(sc, 14), 2);
    // An unknown rate gives 0, which is also the index of the first row, so the caller cannot tell
    // the two apart.
    EXPECT_EQ(ops->rate_find_index(sc, 99), 0);
    // A mode without a table changes nothing.
    sc->sc_rates[3] = nullptr;
    wyn_setcurmode(sc, 3);
    EXPECT_EQ(sc->sc_currates, &rt);
}

// Stands in for the chip's 64-bit TSF, so that a test can place the clock just past a wrap.
struct tsf_double {
    static ULONGLONG &value()
    {
        static ULONGLONG v;
        return v;
    }
    static ULONGLONG get(wyn_hal *) { return value(); }
};

TEST_F(LmacOpsTest, TsfExtensionWraps)
{
    sc->sc_hal->ops.wh_get_tsf64 = &tsf_double::get;
    use_cap_table(); // capability 100 absent: 15-bit stamps
    tsf_double::value() = 0x123450010ull;
    // The clock's low 15 bits are 0x0010. A stamp of 0x7FF0 is larger, so it was taken before the
    // last wrap, and one period of 0x8000 is subtracted first: the result is 0x12344FFF0. The
    // stamp 0x0008 on the next line is not larger and stays in the present period, giving
    // 0x123450008.
    EXPECT_EQ(wyn_extend_tsf(sc, 0x7FF0), ((0x123450010ull - 0x8000) & ~0x7FFFull) | 0x7FF0);
    EXPECT_EQ(wyn_extend_tsf(sc, 0x0008), (0x123450010ull & ~0x7FFFull) | 0x0008);
    set_cap(100, 32);
    tsf_double::value() = 0x500000010ull;
    // With 32-bit stamps the period is a whole low word: 0xFFFFFFF0 is above 0x00000010, so the
    // upper part drops from 5 to 4.
    EXPECT_EQ(wyn_extend_tsf(sc, 0xFFFFFFF0u), 0x4FFFFFFF0ull);
    EXPECT_EQ(ops->gettsf64(sc), 0x500000010ull);
}

// A receive stamp is never extended from a TSF the chip did not answer
// for: the last answered TSF stands in for it, and before any the stamp
// stands alone.
TEST_F(LmacOpsTest, TsfExtensionWithTheTsfUnreadable)
{
    sc->sc_hal->ops.wh_get_tsf64 = &tsf_double::get;
    use_cap_table(); // 15-bit stamps
    const struct {
        const char *name;
        ULONGLONG chip; // what the read gives
        ULONG stamp;
        ULONGLONG want;
    } rows[] = {
        {"unreadable before any answer", WH_TSF64_READ_FAILED, 0x0123, 0x0123},
        {"answered", 0x123450010ull, 0x0008, (0x123450010ull & ~0x7FFFull) | 0x0008},
        {"unreadable: the last answer", WH_TSF64_READ_FAILED, 0x7FF0, ((0x123450010ull - 0x8000) & ~0x7FFFull) | 0x7FF0},
        {"answered again", 0x123460010ull, 0x0010, (0x123460010ull & ~0x7FFFull) | 0x0010},
        {"unreadable: the newer answer", WH_TSF64_READ_FAILED, 0x0004, (0x123460010ull & ~0x7FFFull) | 0x0004},
    };
    // The rows run in order on one device, since each failed read relies on the answer remembered
    // from an earlier row. The third still steps back a period from the remembered clock and gives
    // 0x12344FFF0; the last must build on 0x123460010 and gives 0x123460004.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        tsf_double::value() = r.chip;
        EXPECT_EQ(wyn_extend_tsf(sc, r.stamp), r.want) << std::hex << wyn_extend_tsf(sc, r.stamp);
    }
}

// The 32-bit TSF slot never hands out a stale word as a time: a failed
// read gives the failure word, which its caller tells apart.
TEST_F(LmacOpsTest, TheTsfLowWordWithTheTsfUnreadable)
{
    sc->sc_hal->ops.wh_get_tsf64 = &tsf_double::get;
    tsf_double::value() = 0x900001234ull;
    EXPECT_EQ(ops->gettsf32(sc), 0x1234u);
    tsf_double::value() = WH_TSF64_READ_FAILED;
    EXPECT_EQ(ops->gettsf32(sc), WH_REG_READ_FAILED);
    // A marker: when the read fails the function returns false and must not write the failure word
    // into the caller's variable.
    ULONG tsf = 0xAA;
    EXPECT_FALSE(wyn_tsf32_read(sc, &tsf));
    EXPECT_EQ(tsf, 0xAAu);
    tsf_double::value() = 0x900005678ull;
    EXPECT_EQ(ops->gettsf32(sc), 0x5678u);
}

TEST_F(LmacOpsTest, CalibrationPeriods)
{
    // In these rows the shortest period that applies wins. Unfinished calibration asks for 2000,
    // finished calibration with comp set for 5000, and a nonzero ani competes with its own value:
    // 4000 beats 5000 and 1000 beats 2000. With none of them the base of 30000 is used.
    struct {
        ULONG done, ani, comp, base, want;
    } cases[] = {{0, 0, 0, 30000, 2000}, {1, 0, 1, 30000, 5000}, {1, 4000, 1, 30000, 4000}, {1, 0, 0, 30000, 30000},
                 {0, 1000, 0, 30000, 1000}};
    for (auto &c : cases)
        EXPECT_EQ(wyn_cal_period(c.done, c.ani, c.comp, c.base), c.want);
}

TEST_F(LmacOpsTest, ChannelsAreCountedOncePerFrequency)
{
    wyn_hal_chan_entry list[4] = {};
    list[0].freq = 2412, list[0].flags = WH_CHAN_2GHZ;
    list[1].freq = 2412, list[1].flags = WH_CHAN_2GHZ | WH_CHAN_HT20;
    list[2].freq = 5180, list[2].flags = WH_CHAN_5GHZ;
    list[3].freq = 2437, list[3].flags = WH_CHAN_2GHZ;
    // 2412 appears twice with different flags but is counted once, so the three 2 GHz entries give
    // 2.
    wyn_count_channels(sc, 4, list);
    EXPECT_EQ(sc->sc_num_2g_chans, 2u);
    EXPECT_EQ(sc->sc_num_5g_chans, 1u);
}

// ---- Statistics and transmit power --------------------------------------------------------------
TEST_F(LmacOpsTest, StatisticsLimits)
{
    EXPECT_EQ(ops->get_vap_stats(sc, 11), &sc->sc_vap_stats[11]);
    EXPECT_EQ(ops->get_vap_stats(sc, 12), nullptr);
    // As a signed number this index is -1 and would pass a check against the upper limit alone; it
    // has to be refused as well.
    EXPECT_EQ(ops->get_vap_stats(sc, 0xFFFFFFFF), nullptr);
    sc->sc_vap_stats[3].counters[0] = 9;
    ops->clear_vap_stats(sc);
    EXPECT_EQ(sc->sc_vap_stats[3].counters[0], 0u);

    // Ten different words, so a swapped or shifted position shows; the last has four different
    // bytes, so a truncated or reordered word shows too.
    const ULONG tgt[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA0B0C0D0};
    sim_htc_set_target_stats(target, tgt);
    // Four spare bytes behind the structure catch a write past its end.
    UCHAR out[WYN_MIB_STATS_LEN + 4];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(ops->get_mib_stats(sc, out, WYN_MIB_STATS_LEN - 1), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(out[0], 0xEE) << "a short buffer is not written";
    EXPECT_EQ(ops->get_mib_stats(sc, nullptr, 100), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(ops->get_mib_stats(sc, out, WYN_MIB_STATS_LEN), 0);
    ULONG words[10];
    // The target's words start at byte 20, and ten of them at 4 bytes each fill the structure
    // exactly to byte 60.
    std::memcpy(words, out + 20, sizeof words);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(words[i], tgt[i]) << i;
    EXPECT_EQ(out[WYN_MIB_STATS_LEN], 0xEE) << "nothing past the 60 bytes";
    bool asked = false;
    // The numbers have to come from the target itself, so the command log must hold a statistics
    // request, which carries no payload.
    for (auto &r : sim_htc_wmi_log(target))
        asked = asked || (r.id == WMI_TGT_STATS_CMDID && r.payload.empty());
    EXPECT_TRUE(asked);

    EXPECT_EQ(ops->get_cycle_counts(sc, nullptr), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(ops->get_hal_string(sc, nullptr, 12), static_cast<int>(STATUS_INVALID_PARAMETER));
}

struct txpow_double {
    static int &calls()
    {
        static int n;
        return n;
    }
    static std::vector<ULONG> &limits()
    {
        static std::vector<ULONG> l;
        return l;
    }
    // Records each limit in order, because the adjustment test depends on both how often the limit
    // is programmed and in which sequence.
    static BOOLEAN set(wyn_hal *, ULONG limit, ULONG, ULONG)
    {
        limits().push_back(limit);
        return TRUE;
    }
    static void changed(PVOID, USHORT, ULONG) { calls()++; }
};

TEST_F(LmacOpsTest, TransmitPowerLimitsAndAdjustment)
{
    use_cap_table();
    set_cap(15, 20, 2); // the power the chip reports
    // The slot has a generic function type, hence the cast. The compiler therefore no longer
    // checks the double's parameters, which must be kept in step with the real member by hand.
    sc->sc_hal->ops.wh_set_tx_power_limit = reinterpret_cast<wh_slot_fn>(&txpow_double::set);
    callbacks().txpow_changed = &txpow_double::changed;
    txpow_double::calls() = 0;
    txpow_double::limits().clear();

    // 63 is the highest limit accepted. A refused 64 must leave both stored limits at 63 and
    // program nothing.
    EXPECT_EQ(ops->store_txpowlimit(sc, 64, 1), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(ops->set_txpowlimit(sc, 64, 30, 0), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(sc->sc_config.txpowlimit2G, 63);
    EXPECT_EQ(sc->sc_config.txpowlimit5G, 63);
    EXPECT_TRUE(txpow_double::limits().empty());
    EXPECT_EQ(ops->store_txpowlimit(sc, 63, 1), 0);
    EXPECT_EQ(ops->store_txpowlimit(sc, 40, 0), 0);
    EXPECT_EQ(sc->sc_config.txpowlimit5G, 40);
    EXPECT_TRUE(txpow_double::limits().empty()) << "storing reprograms nothing";

    EXPECT_EQ(ops->setTxPwrAdjust(sc, 0, 0), 0);
    EXPECT_EQ(txpow_double::calls(), 0) << "a zero delta does nothing";
    // A negative offset programs twice: the limit, then the reported power plus the offset.
    EXPECT_EQ(ops->setTxPwrAdjust(sc, -3, 0), 0);
    // The first value is the stored 5 GHz limit of 40, the second the reported 20 with the offset
    // of -3 added, giving 17. The change callback runs once for the pair, and the changed flag
    // ends up cleared.
    ASSERT_EQ(txpow_double::limits().size(), 2u);
    EXPECT_EQ(txpow_double::limits()[0], 40u);
    EXPECT_EQ(txpow_double::limits()[1], 17u);
    EXPECT_EQ(txpow_double::calls(), 1);
    EXPECT_EQ(sc->sc_config.txpow_changed, 0);
}

// Each of the three LEDs keeps its own blink settings; an index past them
// ends the pattern (the settings stay) and cannot be read.
TEST_F(LmacOpsTest, LedBlinkSettingsPerLed)
{
    // The LED mode set through the configuration marks an LED present.
    ULONG mode = 1;
    ASSERT_EQ(ops->set_config(sc, 37, &mode), 0);
    ASSERT_EQ(ops->led_set_blink_op(sc, 1, 1, 100, 200, 300), 0);
    // The on/off flag is shared while the times belong to each LED. Switching LED 2 off therefore
    // makes LED 1 read flag 0 too, with its 100 and 300 intact.
    ASSERT_EQ(ops->led_set_blink_op(sc, 2, 0, 7, 8, 9), 0);
    ULONG flag = 9;
    USHORT v[3] = {};
    ASSERT_EQ(ops->led_get_blink_op(sc, 1, &flag, &v[0], &v[1], &v[2]), 0);
    EXPECT_EQ(flag, 0u) << "the last request switched the pattern off";
    EXPECT_EQ(v[0], 100);
    EXPECT_EQ(v[2], 300);
    ASSERT_EQ(ops->led_set_blink_op(sc, 2, 1, 7, 8, 9), 0);
    ASSERT_EQ(ops->led_get_blink_op(sc, 2, &flag, &v[0], &v[1], &v[2]), 0);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(v[1], 8);
    // An index past the LEDs is accepted when setting and returns 0 although it ends the pattern,
    // even with a flag of 1; the same index is an error when reading.
    EXPECT_EQ(ops->led_set_blink_op(sc, 3, 1, 1, 1, 1), 0);
    // Each output pointer is optional, so a caller can ask for the flag alone or for a single
    // time.
    ASSERT_EQ(ops->led_get_blink_op(sc, 1, &flag, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(flag, 0u) << "an index past the LEDs ends the pattern";
    ASSERT_EQ(ops->led_get_blink_op(sc, 1, nullptr, &v[0], nullptr, nullptr), 0);
    EXPECT_EQ(v[0], 100);
    EXPECT_EQ(ops->led_get_blink_op(sc, 3, &flag, &v[0], &v[1], &v[2]), static_cast<int>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(ops->led_get_blink_op(sc, 0xFFFF, &flag, &v[0], &v[1], &v[2]), static_cast<int>(STATUS_INVALID_PARAMETER));
}

TEST_F(LmacOpsTest, SmallSettings)
{
    sc->sc_defant = 1;
    sc->sc_defant_repeat = 5;
    // Selecting the antenna already in use is not counted as a change but still resets the repeat
    // counter; moving to antenna 2 counts one.
    ops->set_defantenna(sc, 1);
    EXPECT_EQ(sc->sc_defant_changes, 0u);
    EXPECT_EQ(sc->sc_defant_repeat, 0);
    ops->set_defantenna(sc, 2);
    EXPECT_EQ(sc->sc_defant_changes, 1u);
    EXPECT_EQ(ops->get_defantenna(sc), 2);

    ops->set_ac_byte(sc, 3, 7);
    // Index 4 lies past the four bytes checked here. Had it wrapped round, the 9 would show up at
    // index 0.
    ops->set_ac_byte(sc, 4, 9);
    EXPECT_EQ(sc->sc_ac_byte[3], 7);
    UCHAR after[4];
    std::memcpy(after, sc->sc_ac_byte, 4);
    EXPECT_EQ(after[0] | after[1] | after[2], 0);

    EXPECT_EQ(ops->set_desc_tpc(sc), 0);
    // Read from the simulated target and not from the device, so the setting must really have been
    // sent.
    EXPECT_EQ(sim_htc_desc_tpc(target), 1);
    EXPECT_EQ(ops->get_chan_max_power(sc, 5180), 17u);
    EXPECT_EQ(ops->get_chan_max_power(sc, 2412), 0u);
    EXPECT_EQ(ops->return_zero2(sc, 5), 0);
    EXPECT_EQ(ops->pktlog_start_op(sc, 0), 0);

    // Setting the flag twice counts once: the counter follows changes of the flag, not calls.
    ops->set_flag_bit19_count(sc);
    ops->set_flag_bit19_count(sc);
    ops->clear_flag_bit19_count(sc);
    EXPECT_EQ(sc->sc_flag19_set_count, 1u);
    EXPECT_EQ(sc->sc_flag19_clear_count, 1u);
    EXPECT_EQ(ops->get_set_dev_flag(sc, 1, 0), 0);
    EXPECT_EQ(ops->get_set_dev_flag(sc, 0, 1), 1);
    ops->set_upper_ctx_word(sc, 0x1234);
    // Only the low byte of the word is kept, so 0x1234 becomes 0x34.
    EXPECT_EQ(sc->sc_skip_same_chan, 0x34);
    EXPECT_EQ(ops->get_current_channel(sc), nullptr) << "stopped device";
    EXPECT_EQ(ops->return_first_arg(sc), sc);
}

} // namespace
