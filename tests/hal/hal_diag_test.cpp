// Hang checks, the debug dump, antenna combining, wake on wireless and the
// spectral-scan registers against the simulated chip.
#include "tests/hal/hal_fixture.h"

namespace {

// Adds a short register read to the common fixture. The tests judge a call by three things: the
// register values it leaves, the chip's log of reads and writes, and the counters and flags kept
// in h.
class HalDiagTest : public HalTest {
protected:
    ULONG reg(ULONG a) { return sim_chip_reg(chip, a); }
};

// ---- Hang checks -------------------------------------------------------------------------------------
TEST_F(HalDiagTest, BasebandHangSignaturesAfterStableReads)
{
    up(128);
    ULONG mask = 0;
    // The value 4 in the mask stands for the baseband check, and 8 for the MAC check in the next
    // test. It is asserted because the table below means nothing if this chip does not run the
    // check.
    h->ops.wh_get_hang_check_mask(h, &mask);
    ASSERT_EQ(mask, 4u);
    struct row {
        ULONG obs;
        int sig; // -1: none
    } rows[] = {
        {0x1e000000, 0}, {0x1e0000ff, 0}, {0x52000b00, 1}, {0x18000b00, 2},
        {0x00702400, 3}, {0x00702410, 3}, {0x00000000, -1}, {0x3fffffff, -1},
    };
    // Two values for one signature, such as 0x1e000000 and 0x1e0000ff, show that matching ignores
    // some bits. Zero and 0x3fffffff match nothing.
    for (const row &r : rows) {
        SCOPED_TRACE(r.obs);
        ULONG before[4];
        // The counters add up over the rows, so each row compares against a copy taken just before
        // its call.
        std::memcpy(before, h->bb_hang_count, sizeof before);
        sim_chip_set_reg(chip, 0x806c, r.obs);
        sim_chip_clear_log(chip);
        EXPECT_EQ(h->ops.wh_detect_bb_hang(h), r.sig >= 0);
        // One first read plus 50 repeats that must all return the same value. Clearing the log
        // beforehand limits the count to this call.
        EXPECT_EQ(sim_chip_reads_of(chip, 0x806c), 51u);
        for (int s = 0; s < 4; s++)
            EXPECT_EQ(h->bb_hang_count[s], before[s] + (s == r.sig ? 1 : 0));
    }
    // A register that moves is no hang, whatever it shows.
    sim_chip_set_reg(chip, 0x806c, 0x1e000000);
    // The value matches signature 0, but a later read differs in bit 0, so the check gives up at
    // the second read.
    sim_chip_set_reg_jitter(chip, 0x806c, 0x1);
    sim_chip_clear_log(chip);
    EXPECT_FALSE(h->ops.wh_detect_bb_hang(h));
    EXPECT_EQ(sim_chip_reads_of(chip, 0x806c), 2u);

    // No baseband check on MAC 192.
    down();
    up(192, 2);
    h->ops.wh_get_hang_check_mask(h, &mask);
    sim_chip_set_reg(chip, 0x806c, 0x1e000000);
    EXPECT_FALSE(h->ops.wh_detect_bb_hang(h));
    // No read at all: the check is left before it touches the register.
    EXPECT_EQ(sim_chip_reads_of(chip, 0x806c), 0u);
}

TEST_F(HalDiagTest, MacHangSignaturesAfterStableReads)
{
    up(64);
    ULONG mask = 0;
    h->ops.wh_get_hang_check_mask(h, &mask);
    ASSERT_EQ(mask & 8, 8u);
    struct row {
        const char *name;
        // Values for the debug registers 0xec, 0xf0, 0xf4 and 0xf8, in that order.
        ULONG r3, r4, r5, r6;
        // Index into mac_hang_count. Unlike the baseband table, 0 means no hang here.
        int sig;
    } rows[] = {
        {"idle", 0, 0, 0, 0, 0},
        {"queue 7 chain state 6, DCU complete 1", 0, 0, 6u << 5, 1, 1},
        {"queue 2 chain state 6, DCU complete 2", 0, 6u << 10, 0, 2, 0},
        {"stitch 0, fetch 8, complete 4", 8u << 22 | 4u << 26, 0, 0, 0, 2},
        {"fetch 8, complete 3", 8u << 22 | 3u << 26, 0, 0, 0, 0},
    };
    // Chain states are five bits per queue, with queues 0 to 5 in 0xf0 and the rest in 0xf4: queue
    // 2 is at bit 10 of 0xf0, queue 7 at bit 5 of 0xf4. A signature needs all its parts, so state
    // 6 with complete 2, or fetch 8 with complete 3, is no hang.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_chip_set_reg(chip, 0xec, r.r3);
        sim_chip_set_reg(chip, 0xf0, r.r4);
        sim_chip_set_reg(chip, 0xf4, r.r5);
        sim_chip_set_reg(chip, 0xf8, r.r6);
        ULONG c1 = h->mac_hang_count[1], c2 = h->mac_hang_count[2];
        sim_chip_clear_log(chip);
        EXPECT_EQ(h->ops.wh_detect_mac_hang(h), r.sig != 0);
        EXPECT_EQ(sim_chip_reads_of(chip, 0xf0), 51u);
        EXPECT_EQ(h->mac_hang_count[1], c1 + (r.sig == 1));
        EXPECT_EQ(h->mac_hang_count[2], c2 + (r.sig == 2));
    }
    // The values of signature 2 again, but now 0xf4 changes between reads in a bit the signature
    // does not use. Movement in any part of the set rules out a hang.
    sim_chip_set_reg(chip, 0xec, 8u << 22 | 4u << 26);
    sim_chip_set_reg_jitter(chip, 0xf4, 1u << 31);
    EXPECT_FALSE(h->ops.wh_detect_mac_hang(h)) << "the DMA engine moves";
}

TEST_F(HalDiagTest, ChipPresence)
{
    up(128, 1);
    EXPECT_TRUE(h->ops.wh_chip_present(h));
    sim_chip_set_gone(chip, true);
    EXPECT_FALSE(h->ops.wh_chip_present(h));
    down();
    up(13, 1); // old revision format: bits 4-7 and 0-2
    EXPECT_TRUE(h->ops.wh_chip_present(h));
    // The check compares what the chip reports with the version and revision stored in h, so
    // changing the stored revision is enough to make it fail.
    h->mac_rev = 2;
    EXPECT_FALSE(h->ops.wh_chip_present(h));

    struct row {
        ULONG version;
        int in;
    } rows[] = {{12, 1}, {13, 1}, {64, 1}, {128, 1}, {384, 1}, {192, 0}, {320, 0}};
    for (const row &r : rows) {
        h->mac_version = r.version;
        EXPECT_EQ(h->ops.wh_mac_version_in_set(h), r.in) << r.version;
    }
    // 0x100 has an empty low byte, so this shows that the whole value is tested for non-zero and
    // stored as 1, not cut to a byte.
    h->ops.wh_set_rx_chain_override(h, 0x100);
    EXPECT_EQ(h->rx_chain_override, 1u);
    h->ops.wh_set_rx_chain_override(h, 0);
    EXPECT_EQ(h->rx_chain_override, 0u);
}

// The dump only formats (the print routine emits nothing): what it reads and
// its last line show it ran through.
TEST_F(HalDiagTest, DebugDump)
{
    up(128);
    h->ops.wh_dump_debug_state(h);
    EXPECT_TRUE(sim_chip_writes(chip).empty()) << "needs a current channel";
    h->chans[0].chan = {2437, WH_CHAN_OFDM | WH_CHAN_2GHZ, 0};
    h->curchan = &h->chans[0];
    // The threshold starts at bit 10. The neighbour at bit 9 is set to show that it does not leak
    // into the printed 0x2a.
    sim_chip_set_reg(chip, 0xa228, 0x2au << 10 | 1u << 9);
    h->ops.wh_dump_debug_state(h);
    EXPECT_EQ(reg(0x58), 0x8100u);
    // Eight consecutive debug registers, read at least once each.
    for (ULONG a = 0xe0; a <= 0xfc; a += 4)
        EXPECT_GE(sim_chip_reads_of(chip, a), 1u) << a;
    EXPECT_EQ(sim_chip_reads_of(chip, 0x9864), 1u);
    EXPECT_EQ(sim_chip_reads_of(chip, 0xa9bc), 1u);
    // Chain registers lie 0x1000 apart, so 0xb864 is the third chain's copy of 0x9864.
    EXPECT_EQ(sim_chip_reads_of(chip, 0xb864), 0u) << "MAC 128 has two chains";
    EXPECT_STREQ(wyn_hal_print_buffer(), "Barker RSSI Thresh = 0x2a (42)\n");
}

TEST_F(HalDiagTest, AntennaCombining)
{
    up();
    sim_chip_set_reg(chip, 0x99ac, 2u << 27 | 1u << 25 | 0x15u << 9 | 1u << 24);
    sim_chip_set_reg(chip, 0x9964, 0x9u << 12 | 0x3u << 4);
    UCHAR rec[10];
    // The filler proves that byte 5 is really written with 0.
    std::memset(rec, 0x77, sizeof rec);
    h->ops.wh_get_ant_comb_conf(h, rec);
    EXPECT_EQ(rec[0], 2);
    EXPECT_EQ(rec[1], 1);
    EXPECT_EQ(rec[2], 0x15);
    EXPECT_EQ(rec[5], 0);
    EXPECT_EQ(rec[8], 9);
    EXPECT_EQ(rec[9], 3);

    // A 4 in byte 0 is past the 2-bit field and leaves 0x99ac alone, although bytes 1 and 2 hold
    // valid zeros. A 15 in bytes 8 and 9 does the same for their fields in 0x9964.
    UCHAR keep[10] = {4, 0, 0, 0, 0, 0, 0, 0, 15, 15};
    sim_chip_clear_log(chip);
    h->ops.wh_set_ant_comb_conf(h, keep);
    EXPECT_TRUE(sim_chip_writes(chip).empty());

    UCHAR set[10] = {1, 3, 0x2a, 0, 0, 0, 0, 1, 5, 15};
    h->ops.wh_set_ant_comb_conf(h, set);
    EXPECT_EQ(reg(0x99ac), 1u << 27 | 3u << 25 | 0x2au << 9) << "bit 24 cleared too";
    // Byte 8 goes into two fields, at bits 12 and 16. Byte 9 is 15, so the 3 at bit 4 stays.
    EXPECT_EQ(reg(0x9964), 5u << 12 | 5u << 16 | 3u << 4);
}

// ---- Wake on wireless --------------------------------------------------------------------------------
TEST_F(HalDiagTest, WakePatterns)
{
    up(192, 2);
    UCHAR pattern[256], mask[32];
    // Each byte equals its offset, so the registers reveal both position and byte order: the first
    // word reads 0x03020100. The 32 mask bytes give one bit per pattern byte.
    for (int i = 0; i < 256; i++)
        pattern[i] = static_cast<UCHAR>(i);
    std::memset(mask, 0xf0, sizeof mask);
    sim_chip_set_reg(chip, 0x825c, 0xabcd0001);
    h->ops.wh_wow_apply_pattern(h, pattern, mask, 2, 60);
    // Pattern 2 adds 1 << 2 to the 0x01 already there. The upper half of the old value is not
    // written back.
    EXPECT_EQ(reg(0x825c), 0x05u) << "the enable byte alone";
    // Patterns are 256 bytes apart and masks 32, so pattern 2 starts at 512 and its mask at 64.
    EXPECT_EQ(reg(0xe100 + 512), 0x03020100u);
    EXPECT_EQ(reg(0xe100 + 512 + 252), 0xfffefdfcu);
    EXPECT_EQ(reg(0xec00 + 64 + 28), 0xf0f0f0f0u);
    // Four lengths share a register, the lowest index in the top byte: pattern 2 is at bit (3 - 2)
    // x 8 = 8 of 0x8360, pattern 5 at bit (7 - 5) x 8 = 16 of 0x8364.
    EXPECT_EQ((reg(0x8360) >> 8) & 0xff, 60u);
    // Loaded patterns are remembered at bit 8 + index, the same position in which a hit is
    // reported after waking.
    EXPECT_EQ(h->wow_events, 1u << 10);
    h->ops.wh_wow_apply_pattern(h, pattern, mask, 5, 33);
    EXPECT_EQ((reg(0x8364) >> 16) & 0xff, 33u);

    sim_chip_clear_log(chip);
    h->ops.wh_wow_apply_pattern(h, pattern, mask, 6, 60);
    EXPECT_TRUE(sim_chip_writes(chip).empty()) << "index 6 is ignored";
    EXPECT_EQ(h->wow_events, 1u << 10 | 1u << 13);
}

TEST_F(HalDiagTest, SleepAndOnlyArmedWakeReasons)
{
    struct row {
        const char *name;
        ULONG events;
        // Bits the simulated chip raises in 0x825c on waking. A reason is returned only if its
        // source was armed: bit 17 for event 2, bit 20 for 4, bit 21 for 8, and the bit of a
        // loaded pattern for reason 1.
        ULONG wake_bits;
        ULONG reasons;
    } rows[] = {
        {"pattern 2", 2 | 4, 1u << 10, 1},
        {"a pattern never loaded", 2 | 4, 1u << 11, 0},
        {"event 2", 2 | 4, 1u << 17, 2},
        {"event 4", 2 | 4, 1u << 20, 4},
        {"event 8 not armed", 2 | 4, 1u << 21, 0},
        {"event 8 armed", 8, 1u << 21 | 1u << 17, 8},
        {"everything", 2 | 4 | 8, 1u << 10 | 1u << 17 | 1u << 20 | 1u << 21, 15},
    };
    UCHAR pattern[256] = {}, mask[32] = {};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new chip per row, since going to sleep and waking changes registers and clears
        // wow_events.
        up(128, 1);
        h->bssid[0] = 0x02;
        h->bssid[5] = 0x66;
        h->ops.wh_wow_apply_pattern(h, pattern, mask, 2, 0);
        EXPECT_TRUE(h->ops.wh_wow_enable(h, r.events, 0, 0, 0));
        EXPECT_EQ(reg(0x8278), 0xffffffffu) << "no keep-alive timing on MAC 128";
        EXPECT_EQ(reg(0x8274), (r.events & 8) ? 0x40000000u : 0xffffffffu);
        EXPECT_EQ(reg(0x8260), 0x80922u);
        EXPECT_EQ(reg(0xe030), 0x0148u | 61u << 16);
        EXPECT_EQ(reg(0xe034), 0x02u);
        // The BSSID is stored low byte first: byte 0 is the lowest byte of 0xe034, and byte 5
        // appears here in the second byte.
        EXPECT_EQ(reg(0xe044), 0x6600u);
        EXPECT_EQ(reg(0x8004) & (1u << 18 | 1u << 29), 1u << 18) << "asleep";
        EXPECT_EQ(reg(0x0008) & 4, 0u);
        EXPECT_EQ(writes_to(0x704c), 0u) << "MAC 128 from revision 1 keeps its power";
        sim_chip_wow_wake(chip, r.wake_bits);
        EXPECT_EQ(h->ops.wh_wow_wake_up(h, 0), r.reasons);
        EXPECT_EQ(h->wow_events, 0u);
        // Waking must drop the eight pattern enables and the event enables at bits 16, 18, 20 and
        // 21, so that nothing stays armed.
        EXPECT_EQ(reg(0x825c) & (0xffu | 1u << 16 | 1u << 18 | 1u << 20 | 1u << 21), 0u);
        EXPECT_EQ(reg(0x8018), 0x700u);
        down();
    }
}

TEST_F(HalDiagTest, SleepThatTimesOutReportsFailure)
{
    up(192, 2);
    h->ops.wh_enable_receive(h);
    EXPECT_TRUE(h->ops.wh_wow_enable(h, 4, 5, 1, 0));
    EXPECT_EQ(reg(0x8278), 900u << 5);
    EXPECT_EQ(reg(0x8368), 0xffu);
    EXPECT_EQ(reg(0x823c), 30000000u);
    EXPECT_EQ(reg(0x8008), 0u);
    // Comparing the whole list checks the value and that there was exactly one write.
    EXPECT_EQ(values_written(0x704c), std::vector<ULONG>{2});
    down();

    up(192, 2);
    h->ops.wh_enable_receive(h);
    // With receive running and its DMA stuck, the sleep sequence cannot get the MAC to rest and
    // has to time out.
    sim_chip_set_rx_stuck(chip, true, false);
    ULONGLONG t0 = plat_clock_now_us();
    EXPECT_FALSE(h->ops.wh_wow_enable(h, 4, 0, 0, 0)) << "the MAC stayed awake";
    EXPECT_GE(plat_clock_now_us() - t0, 100000u);
    EXPECT_EQ(writes_to(0x000c), 0u) << "the sleep stops at the time-out";
    EXPECT_EQ(writes_to(0x704c), 0u);
}

TEST_F(HalDiagTest, AttachCleansUpWakeState)
{
    make_chip(128, 1);
    // The state is planted before attach, as if left over from an earlier sleep: all eight pattern
    // enables and event bits 16, 18, 20 and 21. Attach must clear these and leave bit 8.
    sim_chip_set_reg(chip, 0x825c, 0x003500ff | 0x100);
    h = attach();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(reg(0x404c) & 0x10, 0x10u);
    EXPECT_EQ(reg(0x825c), 0x100u);
    EXPECT_EQ(reg(0x4014) & 0x200000, 0x200000u);
}

// ---- Spectral scan ----------------------------------------------------------------------------------------
TEST_F(HalDiagTest, SpectralRecordOfAllOnes)
{
    for (ULONG version : {128u, 192u}) {
        SCOPED_TRACE(version);
        up(version, version == 192 ? 2 : 1);
        // FFT period 7, scan period 0x22 and count 0x10, plus the short report bit, which is bit
        // 24 on version 128 and bit 28 on 192.
        const ULONG before = 0x7u << 4 | 0x22u << 8 | 0x10u << 16 | (version == 128 ? 1u << 24 : 1u << 28);
        sim_chip_set_reg(chip, 0x9910, before);
        sim_chip_set_reg(chip, 0x9958, 5u << 24);
        // 0xffff means keep the present setting. The call then writes the values in force back
        // into the record, as the checks on p show.
        wyn_hal_spectral_params p = {0xffff, 0xffff, 0xffff, 0, 0};
        EXPECT_EQ(h->ops.wh_spectral_configure(h, &p), 10u) << "twice the 3-bit RSSI";
        ULONG want = (before & ~(version == 128 ? 1u << 24 : 1u << 28)) | 1 | (version == 128 ? 0 : 1u << 30);
        EXPECT_EQ(reg(0x9910), want) << "only enabled, short report off";
        EXPECT_EQ(p.fft_period, 7);
        EXPECT_EQ(p.scan_period, 0x22);
        EXPECT_EQ(p.scan_count, 0x10);
        EXPECT_EQ(p.short_report, 0u);
        EXPECT_EQ(reg(0x9954) & (1u | 0xfff000 | 1u << 31), 0xfff000u | 1u << 31);
        // Scan reports arrive as PHY errors, so the receive filter has to let these through.
        EXPECT_EQ(reg(0x803c) & 1u << 13, 1u << 13);
        EXPECT_EQ(reg(0x810c), 0xffffffffu);

        // A count of 128 is 0 on chips other than 128.
        p = {3, 9, 128, 1, 0};
        h->ops.wh_spectral_configure(h, &p);
        EXPECT_EQ(p.scan_count, version == 128 ? 128 : 0);
        // The count field is 8 bits wide on version 128 and 12 bits on the other.
        EXPECT_EQ((reg(0x9910) >> 16) & (version == 128 ? 0xff : 0xfff), version == 128 ? 128u : 0u);
        EXPECT_EQ(p.short_report, 1u);
        EXPECT_EQ(p.fft_period, 3);

        EXPECT_EQ(h->ops.wh_spectral_is_active(h), 0u);
        ULONG r = h->ops.wh_spectral_start(h);
        // Bit 0 is enabled and bit 1 active. Configuring sets the first alone, start sets both,
        // and stop clears both.
        EXPECT_EQ(r & 3, 3u);
        EXPECT_EQ(h->ops.wh_spectral_is_enabled(h), 1u);
        EXPECT_EQ(h->ops.wh_spectral_is_active(h), 1u);
        ULONG saved = 0;
        // Saving succeeds only while a scan runs. After the stop below it returns false, and the
        // caller has nothing to restore.
        ASSERT_TRUE(wh_spectral_save(h, &saved));
        sim_chip_set_reg(chip, 0x9910, 0); // a reset clears it
        wh_spectral_restore(h, saved);
        EXPECT_EQ(reg(0x9910), saved | 1u << 24);
        EXPECT_EQ(h->ops.wh_spectral_stop(h) & 3, 0u);
        EXPECT_FALSE(wh_spectral_save(h, &saved)) << "not running";
        down();
    }
}

} // namespace
