// Attach and detach of the 802.11n family on the simulated chip: revision
// decode, supported versions, table and calibration choice, capabilities,
// MAC address, power handshake failures and read failures.
#include "tests/hal/hal_fixture.h"

namespace {

// Most tests prepare a simulated chip with make_chip, run attach on it and compare the handle's
// fields and the chip's registers with expected values. Chip faults, EEPROM contents and cfg are
// set before attach, since that is where they take effect. A refused attach returns nullptr with a
// status, and then there is no handle for wyn_hal_detach. Tests that go through several chips take
// each one down in order: the handle, then link.detach, then sim_chip_destroy, with chip cleared
// or replaced before the next use.
class HalAttachTest : public HalTest {};

TEST_F(HalAttachTest, SupportedVersionsAttach)
{
    struct row {
        ULONG version, rev;
        bool host_if;       // as the chip reports it
        ULONG want_host_if; // after attach
        ULONG layout;
        ULONG cal_mask;
        ULONG modes_rows, common_rows;
        SHORT nf2_nominal;
        bool second_gpio_bank;
    };
    // The revision matters as well as the version. 128 revision 0 and 192 revision 1 attach with
    // status OK but with empty mode and common tables, so the zeros in their rows are expected
    // results. Revisions 1 and 2 of the same MACs get 46/340 and 302/316 rows.
    const row rows[] = {
        {128, 1, true, 1, 0, 14, 46, 340, -112, true},
        {128, 0, true, 1, 0, 14, 0, 0, -112, true},
        {192, 2, true, 1, 1, 14, 302, 316, -118, true},
        {192, 1, true, 1, 1, 14, 0, 0, -118, true},
        {320, 0, true, 0, 1, 14, 303, 325, -118, false},
        {384, 0, false, 0, 2, 12, 43, 368, -120, true},
        {384, 1, true, 1, 2, 12, 43, 365, -120, true},
        {64, 1, true, 1, 0, 14, 64, 374, -90, true},
        {13, 1, true, 0, 0, 0, 63, 374, -90, true},  // old format: no serial interface on 13
        {12, 0, true, 1, 0, 0, 63, 374, -90, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.version << " rev " << r.rev);
        make_chip(r.version, r.rev, {}, r.host_if);
        // Preset to a marker, so that an OK below shows attach wrote the status.
        ULONG st = 0xdead;
        wyn_hal *h = attach(0x23, &st);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(st, WH_STATUS_OK);
        EXPECT_EQ(h->mac_version, r.version);
        EXPECT_EQ(h->mac_rev, r.rev);
        EXPECT_EQ(h->host_if, r.want_host_if);
        EXPECT_EQ(h->ee_layout, r.layout);
        EXPECT_EQ(h->supp_cals, r.cal_mask);
        EXPECT_EQ(h->ini_modes.nrows, r.modes_rows);
        EXPECT_EQ(h->ini_common.nrows, r.common_rows);
        EXPECT_EQ(h->nf_2g[0], r.nf2_nominal);
        EXPECT_EQ(h->nf_threshold, 30);
        // A second bank shows as a replaced function pointer in ops; the MAC 320 row is the one
        // that keeps the default wh_gpio_get.
        EXPECT_EQ(h->ops.wh_gpio_get != &wh_gpio_get, r.second_gpio_bank);
        EXPECT_EQ(h->wmi, dev_.wmi) << "the WMI handle comes from the device's first word";
        EXPECT_EQ(h->phy_rev, sim_chip_read(chip, 0x9818) & 0xffff);
        EXPECT_EQ(h->power_mode, 0u);
        // last_ps uses the numbers of wh_set_power_mode: 0 awake, 1 full sleep, 2 network sleep.
        EXPECT_EQ(link.last_ps, 0) << "the chip was woken";
        UCHAR mac[6];
        h->ops.wh_get_mac_address(h, mac);
        // make_chip got default EEPROM options, so the address must be the one in a default
        // sim_eeprom_opts.
        EXPECT_EQ(0, std::memcmp(mac, sim_eeprom_opts{}.mac, 6));
        EXPECT_STREQ(h->eeprom_string, "SIM-BOARD-01");
        EXPECT_TRUE(sim_chip_reg(chip, 0x4014) & 0x200000);
        wyn_hal_detach(h);
        EXPECT_EQ(link.last_ps, 1) << "detach leaves the chip in full sleep";
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
}

TEST_F(HalAttachTest, RevisionDecode)
{
    struct row {
        ULONG raw;
        ULONG version, rev, host_if;
        ULONG status;
    };
    // A low byte of 0xff marks the newer format: in 0x000801ff, bits 8 to 11 give revision 1 and
    // 0x80000 >> 12 gives version 128. Otherwise the low byte is split in two: 0xd1 is version 0xd
    // = 13, revision 1. A decoded version can still be refused, as 8 and 256 are.
    const row rows[] = {
        {0x000801ff, 128, 1, 1, WH_STATUS_OK},
        {0x000823ff, 128, 3, 0, WH_STATUS_OK},  // bit 13 set: no serial host interface
        {0x000c02ff, 192, 2, 1, WH_STATUS_OK},
        {0x00000080, 8, 0, 0, WH_STATUS_NOT_SUPPORTED}, // old format: MAC version 8
        {0x000000d1, 13, 1, 0, WH_STATUS_OK},           // old format
        {0x001000ff, 256, 0, 1, WH_STATUS_NOT_SUPPORTED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.raw);
        sim_chip_config cc;
        cc.revision_raw = r.raw;
        cc.mac_version = r.version;
        make_chip(cc, {});
        ULONG st = 0xdead;
        wyn_hal *h = attach(0x23, &st);
        EXPECT_EQ(st, r.status);
        if (r.status == WH_STATUS_OK) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->mac_version, r.version);
            EXPECT_EQ(h->mac_rev, r.rev);
            EXPECT_EQ(h->host_if, r.host_if);
            wyn_hal_detach(h);
        } else {
            EXPECT_EQ(h, nullptr);
        }
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
}

// The table the EEPROM layout patches is each chip's own copy.
TEST_F(HalAttachTest, PatchedTableIsPerChip)
{
    make_chip(64, 1);
    wyn_hal *a = attach();
    // Two handles on one chip, so that their tables can be compared with each other as well as
    // with the shared one.
    wyn_hal *b = attach();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const wyn_ini_array &shared = wh_ini_tables(WH_INI_64_REV1)->patched;
    EXPECT_EQ(a->ini_patched.nrows, 32u);
    EXPECT_NE(a->ini_patched.rows, shared.rows);
    EXPECT_NE(a->ini_patched.rows, b->ini_patched.rows);
    EXPECT_EQ(0, std::memcmp(a->ini_patched.rows, shared.rows, 32 * 2 * sizeof(ULONG)));
    // Flips a bit in the second column of a's first row. The cast is possible because the rows are
    // a's own copy; written through a shared pointer, the change would show up in b or in the
    // shared table.
    const_cast<ULONG *>(a->ini_patched.rows)[1] ^= 1;
    EXPECT_EQ(b->ini_patched.rows[1], shared.rows[1]);
    wyn_hal_detach(a);
    wyn_hal_detach(b);
}

TEST_F(HalAttachTest, FixedHostInterfaceWordsOfMac13)
{
    make_chip(13, 1);
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    std::vector<ULONG> seq;
    // The log keeps the order of writes, and the filtered sequence is compared whole: an extra,
    // missing or reordered word for 0x4040 fails. The words go out although MAC 13 ends up with
    // host_if 0.
    for (auto &w : sim_chip_writes(chip))
        if (w.first == 0x4040)
            seq.push_back(w.second);
    const std::vector<ULONG> want = {0x9248fc00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
                                     0x00000000, 0x1aaabe40, 0xbe105554, 0x000e1007};
    EXPECT_EQ(seq, want);
    wyn_hal_detach(h);
}

TEST_F(HalAttachTest, RevisionDecodedOnce)
{
    make_chip(128, 1);
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    // Plants a version that no probe of this chip would give. If wh_probe_revision decoded the
    // register again, it would put 128 back.
    h->mac_version = 999;
    EXPECT_TRUE(wh_probe_revision(h));
    EXPECT_EQ(h->mac_version, 999u);
    wyn_hal_detach(h);
}

TEST_F(HalAttachTest, Mac320KeepsFirstGpioBankAndNoHostInterface)
{
    sim_chip_config cc;
    cc.mac_version = 320;
    cc.mac_rev = 0;
    cc.host_if = true; // bit 13 clear
    make_chip(cc, {});
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ops.wh_gpio_get, &wh_gpio_get);
    EXPECT_EQ(h->ops.wh_gpio_set_intr, &wh_gpio_set_intr);
    // The chip reports a serial interface here, but attach overrides that for MAC 320.
    EXPECT_EQ(h->host_if, 0u);
    EXPECT_EQ(h->ini_320[4].nrows, 33u);
    EXPECT_EQ(h->ini_320[4].ncols, 6u);
    wyn_hal_detach(h);
}

TEST_F(HalAttachTest, InitTablesOfMac128)
{
    make_chip(128, 1);
    cfg.host_if_mode = 1;
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    const ULONG modes_head[] = {0x1030, 0x230, 0x460, 0x2c0, 0x160, 0x1e0};
    // The six words are one full row of the six-column table, so this checks the first row alone.
    EXPECT_EQ(0, std::memcmp(h->ini_modes.rows, modes_head, sizeof modes_head));
    EXPECT_EQ(h->ini_modes.ncols, 6u);
    const ULONG common_head[] = {0x000c, 0, 0x0030, 0x20015, 0x0034, 5, 0x0040, 0};
    EXPECT_EQ(0, std::memcmp(h->ini_common.rows, common_head, sizeof common_head));
    EXPECT_EQ(h->ini_host_if_a.nrows, 10u);
    EXPECT_EQ(h->ini_extra.nrows, 13u);
    EXPECT_EQ(h->ini_extra.ncols, 3u);
    EXPECT_EQ(h->ini_rx_gain.nrows, 130u);
    EXPECT_EQ(h->ini_tx_gain.nrows, 31u);
    EXPECT_EQ(h->cfg.host_if_mode, 0) << "forced to 0 for MAC 128 from revision 1";
    EXPECT_EQ(h->cal_desc[0]->type, 8u);
    EXPECT_EQ(h->cal_desc[0]->log2_count, 10u);
    // 0xfffd has every one of the sixteen bits but bit 1, the noise immunity command (value 2),
    // which the ANI tests show MAC 128 does not take.
    EXPECT_EQ(h->ani_func_mask, 0xfffdu);
    EXPECT_EQ(h->tx_trig_max, 8);
    EXPECT_EQ(h->cfg.tx_trig_default, 63);
    // The serial host interface got its settings: the table's rows went out.
    ULONG n = 0;
    for (auto &w : sim_chip_writes(chip))
        n += w.first == 0x4040;
    EXPECT_GE(n, 9u);
    wyn_hal_detach(h);
}

TEST_F(HalAttachTest, GainTableChoiceByEeprom)
{
    struct row {
        USHORT minor;
        UCHAR p18, p20;
        int rx, tx; // variant indices
    };
    // The first EEPROM byte counts from minor 17: with value 1, minor 16 still gets receive table
    // 0 but minor 17 gets table 1. The second byte selects transmit table 0 in the minor 19 row;
    // at 16 and 17 the same value 1 leaves it at table 1.
    const row rows[] = {
        {16, 1, 1, 0, 1}, {17, 2, 1, 0, 1}, {17, 1, 1, 1, 1}, {19, 0, 1, 2, 0}, {19, 0, 0, 2, 1},
    };
    const wh_ini_set *s = wh_ini_tables(WH_INI_128);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.minor << "/" << int(r.p18) << "/" << int(r.p20));
        sim_eeprom_opts sp;
        sp.minor = r.minor;
        sp.bytes = {{34, r.p18}, {38, r.p20}};
        make_chip(128, 1, sp);
        wyn_hal *h = attach();
        ASSERT_NE(h, nullptr);
        // Comparing pointers is enough, because the handle refers to the shared gain tables and
        // does not copy them as it does the patched table.
        EXPECT_EQ(h->ini_rx_gain.rows, s->rx_gain[r.rx].rows);
        EXPECT_EQ(h->ini_tx_gain.rows, s->tx_gain[r.tx].rows);
        wyn_hal_detach(h);
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
}

TEST_F(HalAttachTest, BadMacAddressRefusedAndHandleFreed)
{
    // All ones and all zeros are both refused as addresses.
    const UCHAR macs[2][6] = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0, 0}};
    for (auto &m : macs) {
        sim_eeprom_opts sp;
        std::memcpy(sp.mac, m, 6);
        make_chip(128, 1, sp);
        ULONG st = 0;
        EXPECT_EQ(attach(0x23, &st), nullptr);
        EXPECT_EQ(st, WH_STATUS_BAD_MAC);
        EXPECT_EQ(link.last_ps, 1) << "the failure path detaches";
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
    // The fixture's leak check proves the handle was freed.
}

TEST_F(HalAttachTest, PowerHandshakeFailures)
{
    for (int which = 0; which < 3; which++) {
        SCOPED_TRACE(which);
        make_chip(128, 1);
        // Cases 0 and 1 each turn on one of the two power faults, and case 2 leaves power alone
        // but holds the reset. All three have to end in the same status.
        if (which == 0)
            sim_chip_set_power_fault(chip, true, false);
        else if (which == 1)
            sim_chip_set_power_fault(chip, false, true);
        else
            sim_chip_set_reset_stuck(chip, true);
        ULONG st = 0;
        // Time is taken from the platform clock. The check below is a lower bound, as other steps
        // of attach may add to it.
        ULONGLONG t0 = plat_clock_now_us();
        EXPECT_EQ(attach(0x23, &st), nullptr);
        EXPECT_EQ(st, WH_STATUS_NO_POWER);
        EXPECT_GE(plat_clock_now_us() - t0, 100000u) << "the handshake was polled for 100 ms";
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
}

TEST_F(HalAttachTest, UnsupportedAnalogRevision)
{
    sim_chip_config cc;
    cc.mac_version = 128;
    // 0x50 is refused, while AnalogRevisionDecode shows that 0xc0, 0xd5 and 0xf0 are accepted.
    cc.analog_rev = 0x50;
    make_chip(cc, {});
    ULONG st = 0;
    EXPECT_EQ(attach(0x23, &st), nullptr);
    EXPECT_EQ(st, WH_STATUS_NOT_SUPPORTED);
}

TEST_F(HalAttachTest, AnalogRevisionDecode)
{
    for (int a : {0x00, 0xc0, 0xd5, 0xf0}) {
        sim_chip_config cc;
        cc.mac_version = 128;
        cc.analog_rev = a;
        make_chip(cc, {});
        wyn_hal *h = attach();
        ASSERT_NE(h, nullptr);
        // A chip that reads 0 is recorded as 0xc0; the other values are kept whole, low digit
        // included, as 0xd5 shows.
        EXPECT_EQ(h->analog5_rev, a == 0 ? 0xc0 : a);
        wyn_hal_detach(h);
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
}

// A chip that stops answering is not taken for one that reads 0x3fffffff.
TEST_F(HalAttachTest, FailedRevisionReadFailsPowerOn)
{
    sim_chip_config cc;
    // The same value arrives in two ways in this test. Read successfully it gives NOT_SUPPORTED,
    // and as a failed read it gives NO_POWER, so the status tells them apart.
    cc.revision_raw = WH_REG_READ_FAILED; // a register that truly holds the value
    make_chip(cc, {});
    ULONG st = 0;
    EXPECT_EQ(attach(0x23, &st), nullptr);
    EXPECT_EQ(st, WH_STATUS_NOT_SUPPORTED) << "a real 0x3fffffff decodes (and is refused)";
    link.detach();
    sim_chip_destroy(chip);

    make_chip(128, 1);
    // Power-on: 0x7044 is polled, then the revision is read; let that read fail.
    link.fail_reads_after = 2;
    EXPECT_EQ(attach(0x23, &st), nullptr);
    EXPECT_EQ(st, WH_STATUS_NO_POWER);
    // A handshake timeout also returns NO_POWER, so the printed message is what shows that the
    // read itself failed.
    EXPECT_NE(std::strstr(wyn_hal_print_buffer(), "READ FAILURE"), nullptr);
}

TEST_F(HalAttachTest, SecondChainMaskFromGpioOnDevice23)
{
    struct row {
        UCHAR op_flags;
        int gpio0;
        UCHAR want;
    };
    // With bit 0 of op_flags clear, GPIO 0 decides and the EEPROM's mask of 3 is not used: high
    // gives 5 (chains 0 and 2), low gives 7 (all three). With bit 0 set the EEPROM's 3 stands,
    // whatever the pin says.
    const row rows[] = {{2, 1, 5}, {2, 0, 7}, {3, 1, 3}};
    for (const row &r : rows) {
        sim_eeprom_opts sp;
        sp.op_flags = r.op_flags;
        sp.rx_mask = 3;
        make_chip(128, 1, sp);
        sim_chip_set_gpio_input(chip, 0, r.gpio0);
        wyn_hal *h = attach();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->caps.rx_chainmask, r.want);
        wyn_hal_detach(h);
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
}

TEST_F(HalAttachTest, CapabilitiesFromEeprom)
{
    sim_eeprom_opts sp;
    sp.op_flags = 3 | 8;              // both bands, 2 GHz HT20 only
    // The key cache size is stored as a power of two, 1 << 4 = 16, and the queue count as a plain
    // number.
    sp.cap_word = (4u << 12) | (6 << 4); // key cache 16, six queues
    sp.rf_silent = 1 | (5 << 2);
    sp.regdomain0 = 0x3a;
    make_chip(128, 1, sp);
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    const wyn_hal_capabilities &c = h->caps;
    // The sum is 0x1980d. The second half of the test gets 0xd with HT off, so 0x19000 and 0x800
    // are the HT modes and 0x1 and 0xc are the others.
    EXPECT_EQ(c.wireless_modes, 0x1u | 0x19000 | 0xc | 0x800);
    EXPECT_EQ(c.keycache_size, 16u);
    EXPECT_EQ(c.txq_count, 6u);
    EXPECT_EQ(c.regdomain, 0x3a);
    EXPECT_TRUE(c.cap_word1 & (1u << 28));
    EXPECT_EQ(c.ant_div_a, 5);
    EXPECT_TRUE(c.cap_word1 & (1u << 29));
    EXPECT_EQ(c.cap_word1 & (3u << 24), 3u << 24);
    EXPECT_FALSE(c.cap_word2 & (1u << 5));
    EXPECT_TRUE(c.cap_word2 & (1u << 11));
    EXPECT_EQ(c.gpio_pins, 16u);
    // 0xff80 has bits 7 to 15 set, which leaves the lowest seven timers out of the free ones.
    EXPECT_EQ(h->gen_timer_free_mask, 0xff80u);
    EXPECT_EQ(h->keycache_flags2 & 4, 4u);
    wyn_hal_detach(h);

    // HT disabled by the configuration keeps the HT modes out.
    link.detach();
    // chip needs no clearing here, as make_chip replaces it on the next line.
    sim_chip_destroy(chip);
    make_chip(128, 1, sp);
    cfg.ht_enable = 0;
    h = attach();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->caps.wireless_modes, 0xdu);
    wyn_hal_detach(h);
}

TEST_F(HalAttachTest, ModeWordTwoResolved)
{
    struct row {
        ULONG version;
        bool host_if;
        ULONG want;
    };
    // A mode_word of 2 leaves the choice to attach, which stores the result in h->cfg. It becomes
    // 1 for MAC 128 without a serial host interface, and 0 when the interface is there or the MAC
    // is 192.
    const row rows[] = {{128, false, 1}, {128, true, 0}, {192, false, 0}};
    for (const row &r : rows) {
        make_chip(r.version, 2, {}, r.host_if);
        cfg.mode_word = 2;
        wyn_hal *h = attach();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->cfg.mode_word, r.want);
        wyn_hal_detach(h);
        link.detach();
        sim_chip_destroy(chip);
        chip = nullptr;
    }
}

TEST_F(HalAttachTest, PowerModes)
{
    make_chip(128, 1);
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    // Network sleep sets bit 18 of 0x8004, and waking has to clear it again, which is why both are
    // checked.
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 2, 1), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x704c), 2u) << "network sleep";
    EXPECT_TRUE(sim_chip_reg(chip, 0x8004) & (1u << 18));
    EXPECT_EQ(link.last_ps, 2);
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 0, 1), 1);
    // The low four bits of 0x7044 give the chip's state: 2 is awake, 1 is shut down.
    EXPECT_EQ(sim_chip_read(chip, 0x7044) & 0xf, 2u);
    EXPECT_FALSE(sim_chip_reg(chip, 0x8004) & (1u << 18));
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 1, 1), 1);
    EXPECT_EQ(sim_chip_read(chip, 0x7044) & 0xf, 1u) << "shut down";
    EXPECT_EQ(h->full_sleep, 1u);
    EXPECT_EQ(h->has_slept, 1u);
    // Waking from full sleep powers the chip on again.
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 0, 1), 1);
    EXPECT_EQ(sim_chip_read(chip, 0x7044) & 0xf, 2u);
    // A mode outside the known ones is refused with 0.
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 7, 1), 0);
    // A chip that never wakes: 200 retries, then failure.
    sim_chip_set_power_fault(chip, false, true);
    EXPECT_EQ(h->ops.wh_set_power_mode(h, 0, 1), 0);
    // The fault is lifted first so that detach works on a chip that answers again.
    sim_chip_set_power_fault(chip, false, false);
    wyn_hal_detach(h);
}

TEST_F(HalAttachTest, HostInterfacePowerSettings)
{
    make_chip(192, 2);
    // This register and the configured word must be in place before attach, which does the set-up
    // checked below.
    sim_chip_set_reg(chip, 0x7868, 1);
    cfg.host_if_value = 0x12345678;
    wyn_hal *h = attach();
    ASSERT_NE(h, nullptr);
    // Bits 8 to 15 of the configured word are replaced, 0x56 by 0x6f, and the rest goes through
    // unchanged.
    EXPECT_EQ(sim_chip_reg(chip, 0x570c), 0x12346f78u);
    // Power save off with no configured word: the version's default with bits 6, 7 and 23.
    EXPECT_EQ(sim_chip_reg(chip, 0x4004), 0x4a050bu | 0xc0 | (1u << 23));
    EXPECT_TRUE(sim_chip_reg(chip, 0x4014) & 0x80000);
    // Turning power save on takes back what attach set: bit 19 of 0x4014 and bits 6 and 7 of
    // 0x4004 are cleared.
    h->ops.wh_config_host_if(h, 1, 1);
    EXPECT_FALSE(sim_chip_reg(chip, 0x4014) & 0x80000);
    EXPECT_EQ(sim_chip_reg(chip, 0x4004) & 0xc0, 0u);
    wyn_hal_detach(h);
}

} // namespace
