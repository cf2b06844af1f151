// Attach of the legacy family against the simulated register file: each
// EEPROM map kind, the RF back-end choice, capabilities, the MAC address,
// every failure status with nothing left behind, and the channel helpers.
#include "tessel_fixture.h"

namespace {

// Builds a simulated chip from a config and an EEPROM image, attaches the driver to it and checks
// the handle, the registers and the write log, or the status of a refused attach. up() does both
// steps and leaves the handle in h; tests that alter the chip before the attach, or expect it to
// fail, call make_chip and attach themselves. T() reaches the family's own state behind h. down()
// ends one chip's life, so it stands between two attaches in the same test.
const UCHAR kMac[6] = {0x02, 0x54, 0x53, 0x00, 0x00, 0x01};

// The inputs of one attach, then what it must choose: the back end and the radio revision. A
// size_field of 0 goes with PCI Express.
struct attach_case {
    const char *name;
    int map_kind;
    USHORT version;
    ULONG mac_version, mac_rev, size_field, radio5;
    ULONG backend;
    USHORT analog5; // after the substitution of a zero revision
};

class TesselAttach : public TesselTest, public ::testing::WithParamInterface<attach_case> {};

TEST_P(TesselAttach, AttachesWithEachMapKind)
{
    const attach_case &c = GetParam();
    sim_tessel_config cc;
    cc.mac_version = c.mac_version;
    cc.mac_rev = c.mac_rev;
    cc.eeprom_size_field = c.size_field;
    cc.radio5_rev = c.radio5;
    sim_tessel_ee_opts o;
    o.map_kind = c.map_kind;
    o.version = c.version;
    up(cc, o);
    EXPECT_EQ(h->magic, WH_MAGIC_TESSEL);
    EXPECT_EQ(h->mac_version, c.mac_version);
    EXPECT_EQ(h->mac_rev, c.mac_rev);
    EXPECT_EQ(h->phy_rev, 0x41);
    EXPECT_EQ(h->analog5_rev, c.analog5);
    EXPECT_EQ(T()->rf.backend, c.backend);
    EXPECT_EQ(T()->pcie, c.size_field == 0 ? 1u : 0u);
    EXPECT_EQ(T()->ee.version, c.version);
    EXPECT_EQ(T()->ee.map_kind, c.map_kind);
    UCHAR mac[6];
    h->ops.wh_get_mac_address(h, mac);
    EXPECT_EQ(0, std::memcmp(mac, kMac, 6));
    char s[13];
    wh_get_eeprom_string(h, s, sizeof s);
    EXPECT_STREQ(s, "TSL-SIM-BRD1");

    ULONG v = 0;
    EXPECT_EQ(h->ops.wh_vanta_get_capability(h, 0, 0, &v), 0);
    EXPECT_EQ(v, 0x10u);
    EXPECT_EQ(h->ops.wh_vanta_get_capability(h, 6, 0, &v), 0);
    EXPECT_EQ(v, 128u);
    EXPECT_EQ(h->ops.wh_vanta_get_capability(h, 7, 0, &v), 0);
    EXPECT_EQ(v, 10u);
    EXPECT_EQ(h->ops.wh_get_wireless_modes(h), WH_MODE_11A | WH_MODE_11B | WH_MODE_11G);
    EXPECT_EQ(h->ops.wh_keycache_size(h), 128u);
    // The noise-floor adjustment of the back end is installed.
    ASSERT_NE(h->ops.wh_get_chan_nf_adjust, nullptr);
    // The hook needs no more than a frequency, so a zeroed record with 5800 will do. Back end 2
    // answers 6 there, the others in the table 11.
    wyn_hal_reg_channel rc{};
    rc.chan.freq = 5800;
    EXPECT_EQ(h->ops.wh_get_chan_nf_adjust(h, &rc), c.backend == 2 ? 6 : 11);
    // The chip is left awake.
    EXPECT_EQ(h->power_mode, 0u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x4004) & 0x30000, 0u);
}

// The radio revision leads to the back end: 0x51 gives 1, 0x25 gives 2, 0x36 gives 3, 0x62 gives 4
// and 0xa2 gives 5. A revision of zero is first replaced by one that depends on the MAC, 0xa2 on
// version 14 and 0x51 on version 7, and the back end follows from the replacement.
INSTANTIATE_TEST_SUITE_P(
    MapKinds, TesselAttach,
    ::testing::Values(attach_case{"map0_mac7", 0, 0x4003, 7, 2, 2, 0x51, 1, 0x51},
                      attach_case{"map1_mac5_radio36", 1, 0x4003, 5, 3, 2, 0x36, 3, 0x36},
                      attach_case{"map2_mac9_pcie", 2, 0x5003, 9, 1, 0, 0x62, 4, 0x62},
                      attach_case{"map2_mac14_zero_radio", 2, 0x5004, 14, 0, 2, 0, 5, 0xa2},
                      attach_case{"map0_mac5_rev9_radio2", 0, 0x5003, 5, 9, 2, 0x25, 2, 0x25},
                      attach_case{"map1_mac7_zero_radio", 1, 0x4001, 7, 3, 2, 0, 1, 0x51}),
    [](const ::testing::TestParamInfo<attach_case> &i) { return std::string(i.param.name); });

// ---- Failures -------------------------------------------------------------------------------------------
struct failure_case {
    const char *name;
    ULONG status;
    // Runs before the chip is built, since it edits the config and the EEPROM image; null keeps
    // the defaults.
    void (*setup)(sim_tessel_config &cc, sim_tessel_ee_opts &o);
    // Runs on the finished chip, before the attach; null skips the step.
    void (*knobs)(sim_tessel *chip);
};

class TesselAttachFailure : public TesselTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(TesselAttachFailure, FailsWithItsStatusAndLeavesNothing)
{
    const failure_case &c = GetParam();
    sim_tessel_config cc;
    sim_tessel_ee_opts o;
    if (c.setup)
        c.setup(cc, o);
    make_chip(cc, o);
    if (c.knobs)
        c.knobs(chip);
    // No row expects 0, so a failure that sets no status is caught too.
    ULONG st = 0;
    wyn_hal *r = attach(&st);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(st, c.status);
    // The fixture's leak check proves the handle and its buffers were freed.
}

// The number that ends a name is the status expected. Different causes share one: 7 covers a bad
// checksum and an impossible size, 8 an EEPROM that does not answer and a malformed map. Names
// must be unique and made of letters, digits and underscores, or the test library rejects them.
INSTANTIATE_TEST_SUITE_P(
    Statuses, TesselAttachFailure,
    ::testing::Values(
        failure_case{"never_wakes_3", 3, nullptr, [](sim_tessel *c) { sim_tessel_set_never_wakes(c, true); }},
        failure_case{"reset_stuck_3", 3, nullptr, [](sim_tessel *c) { sim_tessel_set_reset_stuck(c, true); }},
        failure_case{"version_below_3002_5", 5, [](sim_tessel_config &, sim_tessel_ee_opts &o) { o.version = 0x3001; },
                     nullptr},
        failure_case{"bad_checksum_7", 7, [](sim_tessel_config &, sim_tessel_ee_opts &o) { o.bad_checksum = true; },
                     nullptr},
        failure_case{"size_past_bound_7", 7,
                     [](sim_tessel_config &, sim_tessel_ee_opts &o) {
                         o.size_hi = 0xfff0;
                         o.size_lo = 0x0400;
                     },
                     nullptr},
        failure_case{"size_below_checksum_start_7", 7,
                     [](sim_tessel_config &, sim_tessel_ee_opts &o) {
                         o.size_hi = 0x0001;
                         o.size_lo = 0x0050;
                     },
                     nullptr},
        failure_case{"eeprom_never_answers_8", 8, nullptr, [](sim_tessel *c) { sim_tessel_set_eeprom_stuck(c, true); }},
        failure_case{"map1_three_gains_8", 8,
                     [](sim_tessel_config &, sim_tessel_ee_opts &o) {
                         o.version = 0x4003;
                         o.map_kind = 1;
                         // Three bits set in one gain mask. Version 0x4003 with map kind 1
                         // attaches in the table above, so the mask is what fails here.
                         o.gain_mask[2] = 0x7;
                     },
                     nullptr},
        failure_case{"mac_all_zero_9", 9,
                     [](sim_tessel_config &, sim_tessel_ee_opts &o) { std::memset(o.mac, 0, 6); }, nullptr},
        failure_case{"mac_all_ones_9", 9,
                     [](sim_tessel_config &, sim_tessel_ee_opts &o) { std::memset(o.mac, 0xff, 6); }, nullptr},
        failure_case{"size_field_1_10", 10, [](sim_tessel_config &cc, sim_tessel_ee_opts &) { cc.eeprom_size_field = 1; },
                     nullptr},
        failure_case{"size_field_0_on_mac5_10", 10,
                     [](sim_tessel_config &cc, sim_tessel_ee_opts &) {
                         // Size field 0 is accepted on MAC 9 and 14 in other tests but not on MAC
                         // 5. Revision 3 is one that attaches, so the size field causes the
                         // failure; revision 1 would end with 13.
                         cc.mac_version = 5;
                         cc.mac_rev = 3;
                         cc.eeprom_size_field = 0;
                     },
                     nullptr},
        failure_case{"size_field_0_on_mac10_rev4_10", 10,
                     [](sim_tessel_config &cc, sim_tessel_ee_opts &) {
                         cc.mac_version = 10;
                         cc.mac_rev = 4;
                         cc.eeprom_size_field = 0;
                     },
                     nullptr},
        failure_case{"mac5_rev1_13", 13, [](sim_tessel_config &cc, sim_tessel_ee_opts &) { cc.mac_version = 5; cc.mac_rev = 1; },
                     nullptr},
        failure_case{"mac7_rev1_13", 13, [](sim_tessel_config &cc, sim_tessel_ee_opts &) { cc.mac_rev = 1; }, nullptr},
        failure_case{"unknown_mac8_13", 13, [](sim_tessel_config &cc, sim_tessel_ee_opts &) { cc.mac_version = 8; },
                     nullptr},
        failure_case{"radio34_on_mac5_13", 13,
                     [](sim_tessel_config &cc, sim_tessel_ee_opts &) {
                         cc.mac_version = 5;
                         cc.mac_rev = 3;
                         cc.radio5_rev = 0x34;
                     },
                     nullptr},
        failure_case{"split_radio_wrong_2ghz_13", 13,
                     [](sim_tessel_config &cc, sim_tessel_ee_opts &) {
                         cc.mac_version = 5;
                         cc.mac_rev = 3;
                         // Radio 0x17 brings a separate 2 GHz radio whose revision is checked as
                         // well: 0x31 is refused, while 0x23 is accepted in a later test.
                         cc.radio5_rev = 0x17;
                         cc.radio2_rev = 0x31;
                     },
                     nullptr},
        failure_case{"selftest_8000_14", 14, nullptr, [](sim_tessel *c) { sim_tessel_set_faulty_register(c, 0x8000); }},
        failure_case{"selftest_9820_14", 14, nullptr, [](sim_tessel *c) { sim_tessel_set_faulty_register(c, 0x9820); }}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

TEST_F(TesselTest, FailedSelfTestPutsTheRegisterBack)
{
    for (ULONG reg : {0x8000ul, 0x9820ul}) {
        make_chip({}, {});
        // Stored before the register is made faulty, so that the value read at the end shows
        // whether the failing path put the old contents back. A return without that step would
        // leave a test pattern behind.
        sim_tessel_set_reg(chip, reg, 0x02abcdef);
        sim_tessel_set_faulty_register(chip, reg);
        ULONG st = 0;
        EXPECT_EQ(attach(&st), nullptr);
        EXPECT_EQ(st, WH_TESSEL_STATUS_SELFTEST);
        EXPECT_EQ(sim_tessel_reg(chip, reg), 0x02abcdefu) << std::hex << reg;
        down();
    }
}

TEST_F(TesselTest, AllocationFailuresReportNoMemoryAndLeaveNothing)
{
    // First the handle itself, then each buffer of the RF back end.
    for (int n = 0; n < 4; n++) {
        make_chip({}, {});
        // n allocations succeed and the next one fails, so 0 hits the handle and 1 to 3 the three
        // back-end buffers. The count starts after make_chip, so that it measures the attach.
        tessel_alloc::countdown() = n;
        ULONG st = 0;
        wyn_hal *r = attach(&st);
        EXPECT_EQ(r, nullptr) << "allocation " << n;
        EXPECT_EQ(st, WH_STATUS_NO_MEMORY) << "allocation " << n;
        // Switches the injected failure off before the teardown and the next round's chip.
        tessel_alloc::countdown() = -1;
        down();
    }
}

TEST_F(TesselTest, AcceptsRadio34OnMac9AndSplitRadioWithA2GhzRadio)
{
    sim_tessel_config cc;
    cc.mac_version = 9;
    cc.mac_rev = 1;
    cc.radio5_rev = 0x34;
    up(cc, {});
    EXPECT_EQ(h->analog5_rev, 0x34);
    down();
    cc.mac_version = 5;
    cc.mac_rev = 3;
    cc.radio5_rev = 0x17;
    cc.radio2_rev = 0x23;
    up(cc, {});
    EXPECT_EQ(h->analog2_rev, 0x23);
    EXPECT_EQ(sim_tessel_reg(chip, 0x9800), 7u);
}

TEST_F(TesselTest, MacAddressWithOneWordBelowAllOnesIsAccepted)
{
    sim_tessel_ee_opts o;
    std::memset(o.mac, 0xff, 6);
    // One clear bit in the last word makes the address valid. The first two words are still
    // 0xffff, so a check that refused any single word of ones would fail here.
    o.mac[5] = 0xfe;
    up({}, o);
    EXPECT_EQ(h->macaddr[5], 0xfe);
}

TEST_F(TesselTest, FamilySelectionRewritesTheAliasedIds)
{
    for (USHORT id : {USHORT(0x13), USHORT(0x1113), USHORT(0x1a), USHORT(0x1b), USHORT(0x1c), USHORT(0x1014),
                      USHORT(0xff19), USHORT(0x1d), USHORT(0xf013)}) {
        make_chip({}, {});
        ULONG st = 0;
        h = attach(&st, id);
        ASSERT_NE(h, nullptr) << std::hex << id;
        EXPECT_EQ(h->devid, (id == 0x1d || id == 0xf013 || id == 0x1113) ? id : 0x13);
        EXPECT_EQ(h->magic, WH_MAGIC_TESSEL);
        down();
    }
}

TEST_F(TesselTest, EepromStringWithFinalFfIsReversed)
{
    sim_tessel_ee_opts o;
    // The 0xff in the last place marks a string stored backwards. It is not part of the text, so
    // eleven characters come out and the terminator lands at index 11, one earlier than for a full
    // string.
    const char s[12] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', char(0xff)};
    std::memcpy(o.string, s, 12);
    up({}, o);
    char out[13];
    wh_get_eeprom_string(h, out, sizeof out);
    EXPECT_EQ(std::string(out, 11), "KJIHGFEDCBA");
    EXPECT_EQ(out[11], 0);
}

// ---- Capabilities ------------------------------------------------------------------------------------
TEST_F(TesselTest, CapabilityAnswers)
{
    sim_tessel_ee_opts o;
    o.capword = 0x5000; // key cache of 32 entries
    o.rfkill = true;
    // The word is 2 + 12 = 14. Capability 25 with sub 2 returns the two fields in another layout,
    // polarity at bit 16 and GPIO in the low bits: 0x10003.
    o.rfkill_word = (1u << 1) | (3u << 2); // polarity 1, GPIO 3
    up({}, o);
    struct {
        ULONG id, sub;
        int result;
        ULONG value; // checked when not ~0
    } cases[] = {
        {6, 0, 0, 32},   {1, 2, 0, ~0u},  {1, 3, 13, ~0u}, {2, 1, 0, ~0u},   {3, 0, 1, ~0u},
        {4, 0, 0, ~0u},  {9, 0, 0, ~0u},  {10, 0, 13, ~0u}, {22, 0, 0, ~0u}, {25, 0, 0, ~0u},
        {25, 1, 0, ~0u}, {25, 2, 0, (1u << 16) | 3}, {25, 3, 0, ~0u}, {26, 0, 0, 0x3f}, {27, 0, 0, 0x3f},
        {35, 0, 0, 37},  {36, 0, 0, 6},   {37, 0, 13, ~0u}, {42, 0, 13, 0},   {48, 0, 0, ~0u},
        {45, 0, 13, ~0u}, {71, 0, 0, 5},  {73, 0, 0, 0},    {74, 0, 0, 0},    {76, 0, 0, 1},
        {77, 0, 0, 152}, {82, 0, 0, 4},   {100, 0, 0, 15},  {102, 0, 0, 2000}, {109, 0, 0, 4000},
        {114, 0, 0, 1},  {95, 0, 13, ~0u}, {17, 0, 0, ~0u},
    };
    for (auto &c : cases) {
        // No row expects this value, so a call that leaves v alone shows up wherever a value is
        // listed. Id 42 answers 13 and must still store 0.
        ULONG v = 0xabcd;
        int r = h->ops.wh_vanta_get_capability(h, c.id, c.sub, &v);
        EXPECT_EQ(r, c.result) << "id " << c.id << " sub " << c.sub;
        if (c.value != ~0u) {
            EXPECT_EQ(v, c.value) << "id " << c.id << " sub " << c.sub;
        }
    }
}

TEST_F(TesselTest, TransmitPowerLimitsAddTheOffsetAndStopAt63)
{
    up();
    ULONG st = 0;
    T()->power_index_offset = 10;
    EXPECT_EQ(h->ops.wh_vanta_set_capability(h, 26, 0, 20, &st), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e8), 0x3f3f1eu);
    // The limit before was 20 + 10 = 30, or 0x1e. Here 60 + 10 = 70 is held at 63, the value this
    // field already had, so the register reads the same.
    EXPECT_EQ(h->ops.wh_vanta_set_capability(h, 27, 0, 60, &st), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e8), 0x3f3f1eu);
    // A negative sum compares as a large unsigned value: 63.
    T()->power_index_offset = -30;
    EXPECT_EQ(h->ops.wh_vanta_set_capability(h, 26, 0, 5, &st), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x80e8) & 0x3f, 0x3fu);
    ULONG v = 0;
    h->ops.wh_vanta_get_capability(h, 27, 0, &v);
    EXPECT_EQ(v, 0x3fu);
    // Capability 2 turns the separate MIC entry off and on.
    EXPECT_EQ(h->ops.wh_vanta_set_capability(h, 2, 0, 0, &st), 1);
    EXPECT_EQ(h->ops.wh_vanta_get_capability(h, 2, 1, &v), 1);
}

// ---- Channel helpers ---------------------------------------------------------------------------------
TEST_F(TesselTest, ChannelEdgesAndWirelessModes)
{
    sim_tessel_ee_opts o;
    // Without B and G the 2 GHz limits are refused with 0, while the 5 GHz limits are still given.
    o.b = o.g = false;
    o.turbo5_disable = false;
    up({}, o);
    USHORT lo = 0, hi = 0;
    EXPECT_EQ(h->ops.wh_get_band_limits(h, WH_CHAN_5GHZ, &lo, &hi), 1);
    EXPECT_EQ(lo, 4915);
    EXPECT_EQ(hi, 6100);
    EXPECT_EQ(h->ops.wh_get_band_limits(h, WH_CHAN_2GHZ, &lo, &hi), 0);
    EXPECT_EQ(h->ops.wh_get_wireless_modes(h), 0x43u);
}

TEST_F(TesselTest, TransmitHoldWithoutAChannelMarksNothing)
{
    up();
    h->curchan = nullptr;
    // 0 holds queue starts back and 1 lets them through again. A held start still answers 1, so
    // its caller cannot tell the difference.
    wh_tessel_select_tx_start(h, 0);
    EXPECT_EQ(h->ops.wh_start_tx_dma(h, 1), 1);
    wh_tessel_chan_mark m;
    // Junk in the mark shows that the zeros below were written by the call, which returns 0 with
    // and without a channel.
    std::memset(&m, 0x5a, sizeof m);
    EXPECT_EQ(wh_tessel_mark_channel(h, &m), 0);
    EXPECT_EQ(m.freq, 0);
    EXPECT_EQ(m.flags, 0u);

    wyn_hal_reg_channel *rc = on_channel(2412, WH_CHAN_2GHZ | WH_CHAN_OFDM);
    // Marking adds 0x08 to the flags already there, 0x01 becoming 0x09, both in the channel itself
    // and in the mark.
    rc->chan.priv_flags = 0x01;
    rc->max_reg_power = 20;
    EXPECT_EQ(wh_tessel_mark_channel(h, &m), 0);
    EXPECT_EQ(m.freq, 2412);
    EXPECT_EQ(m.priv[0], 0x09);
    EXPECT_EQ(m.priv[1], 20);
    EXPECT_EQ(rc->chan.priv_flags, 0x09);
    // Queue starts are held: no write to the start register.
    sim_tessel_clear_log(chip);
    EXPECT_EQ(h->ops.wh_start_tx_dma(h, 1), 1);
    EXPECT_TRUE(writes_in(0x840, 0x840).empty());
    wh_tessel_select_tx_start(h, 1);
    h->ops.wh_start_tx_dma(h, 1);
    // Bit 1 is queue 1. Two starts were asked for since the log was cleared and one write appears,
    // so the held start is dropped, not replayed.
    EXPECT_EQ(writes_in(0x840, 0x840), (log_t{{0x840, 2}}));
    h->curchan = nullptr;
}

TEST_F(TesselTest, PciExpressSerdesProgramming)
{
    sim_tessel_config cc;
    cc.mac_version = 14;
    cc.mac_rev = 0;
    cc.eeprom_size_field = 0;
    sim_tessel_ee_opts o;
    o.serdes_word = 0x41; // variant 1
    cfg.tessel_3 = 1;     // clock request
    cfg.tessel_4 = 0;     // workaround 0 means 0xf
    make_chip(cc, o);
    h = attach();
    ASSERT_NE(h, nullptr);
    // Nine words go through the one register 0x4080, so the log has to be compared in order;
    // reading the register afterwards would show just the last word. The workaround value comes at
    // the end, 0 having become 0xf.
    const log_t expect = {{0x4080, 0x9248fc00}, {0x4080, 0x24924924}, {0x4080, 0x28000039},
                          {0x4080, 0x53160824}, {0x4080, 0xf6800579}, {0x4080, 0x001deffe},
                          {0x4080, 0x1aaabe40}, {0x4080, 0xbe105554}, {0x4080, 0x000e3007},
                          {0x4084, 0},          {0x407c, 0xf}};
    EXPECT_EQ(writes_in(0x407c, 0x4084), expect);
    // Power-save mode 2 programs nothing.
    sim_tessel_clear_log(chip);
    h->cfg.host_if_mode = 2;
    h->ops.wh_config_host_if(h, 0, 0);
    EXPECT_TRUE(writes_in(0x407c, 0x4084).empty());
}

} // namespace
