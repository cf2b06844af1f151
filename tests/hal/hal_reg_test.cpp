// Register access through the real WMI layer to the simulated target, whose
// register file is the simulated chip: batching, the key-cache bypass,
// failures, polling, the power-state command, and attach end to end.
#include <atomic>
#include <thread>
#include "hal/wyn_hal_reg.h"
#include "sim/sim_chip.h"
#include "sim/sim_eeprom_gen.h"
#include "tests/htc/htc/htc_fixture.h"

namespace {

// Runs the HAL's register functions through the WMI handle that HtcTest brings up, with the
// target's register hook passing each access on to the chip model. The lower-level tests use a
// zeroed HAL with nothing but its WMI handle set, so they call the wh_reg functions directly and
// not the operation table. The last two attach a second, complete HAL over the same handle and
// detach it themselves. Results are read in three places: the command log, the chip's registers,
// and the failure counts in the HAL.
class HalRegTest : public HtcTest {
protected:
    void SetUp() override
    {
        HtcTest::SetUp();
        sim_htc_set_inline(target, true);
        bring_up();
        sim_chip_config cc;
        chip = sim_chip_create(cc);
        sim_eeprom_opts sp;
        sp.layout = 0;
        sim_chip_load_eeprom(chip, sim_eeprom_build(sp));
        // From here on the chip answers register commands, so it must exist with its EEPROM loaded
        // before anything reads through the target.
        sim_htc_set_reg_hook(target, &HalRegTest::reg_hook, chip);
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        wyn_hal_memhandle_set_defaults(&qfw_os_hal_alloc, &qfw_os_hal_free, &ndis_ptr_, nullptr,
                                       nullptr, nullptr);
        hal = static_cast<wyn_hal *>(wyn_hal_malloc(nullptr, sizeof(wyn_hal), qfw_os_mem_zero));
        ASSERT_NE(hal, nullptr);
        hal->wmi = wmi;
        dev_.wmi = wmi;
        // Cleared last, so that the commands of the bring-up do not appear in the counts the tests
        // make.
        sim_htc_clear_logs(target);
    }
    void TearDown() override
    {
        // The HAL goes first, while the memory defaults it was allocated with are still set. The
        // hook is removed before the chip is destroyed, because the chip is the hook's context.
        wyn_hal_free(nullptr, hal);
        sim_htc_set_reg_hook(target, nullptr, nullptr);
        detach();
        sim_chip_destroy(chip);
        wyn_hal_memhandle_set_defaults(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        HtcTest::TearDown();
    }

    // The target's register file is the chip.
    static void reg_hook(void *ctx, ULONG a, ULONG *v, bool write)
    {
        auto *c = static_cast<sim_chip *>(ctx);
        if (write)
            sim_chip_write(c, a, *v);
        else
            *v = sim_chip_read(c, a);
    }

    std::vector<sim_htc_wmi_record> writes_sent()
    {
        std::vector<sim_htc_wmi_record> out;
        // The log also holds reads and power commands; only command 24, the register write, is
        // kept, in the order it was sent.
        for (auto &r : sim_htc_wmi_log(target))
            if (r.id == 24)
                out.push_back(r);
        return out;
    }
    static ULONG be32(const UCHAR *p)
    {
        // Addresses and values travel in big-endian order, unlike the little-endian packing of
        // keys and addresses inside the registers.
        return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3];
    }

    // The whole attach over WMI, with the device's first word the WMI handle.
    wyn_hal *attach_over_wmi(ULONG *st)
    {
        // dev_ stands in for the device structure, of which attach needs the first word. The
        // returned HAL is separate from the fixture's hal, and the caller has to detach it.
        wyn_hal_config cfg{};
        cfg.ht_enable = 1;
        wyn_hal_attach_rec rec{0, 0, 0};
        return wyn_hal_attach(0x23, &ndis_ptr_, reinterpret_cast<wyn_softc *>(&dev_), &rec, &cfg,
                              nullptr, nullptr, st);
    }

    sim_chip *chip = nullptr;
    wyn_hal *hal = nullptr;
    struct {
        wmi_handle *wmi;
    } dev_{};
    int ndis_ = 0;
    void *ndis_ptr_ = &ndis_;
};

TEST_F(HalRegTest, ReadAndWriteTravelAsCommands23And24)
{
    wh_reg_write(hal, 0x1234, 0xdeadbeef);
    EXPECT_EQ(sim_chip_reg(chip, 0x1234), 0xdeadbeefu);
    EXPECT_EQ(wh_reg_read(hal, 0x1234), 0xdeadbeefu);
    auto log = sim_htc_wmi_log(target);
    ASSERT_EQ(log.size(), 2u);
    // A write carries address and value, 8 bytes, and a read carries the address alone, 4 bytes.
    EXPECT_EQ(log[0].id, 24);
    ASSERT_EQ(log[0].payload.size(), 8u);
    EXPECT_EQ(be32(&log[0].payload[0]), 0x1234u);
    EXPECT_EQ(be32(&log[0].payload[4]), 0xdeadbeefu);
    EXPECT_EQ(log[1].id, 23);
    ASSERT_EQ(log[1].payload.size(), 4u);
    EXPECT_EQ(be32(&log[1].payload[0]), 0x1234u);

    // A register that truly holds 0x3fffffff is read as such, and known good.
    sim_chip_set_reg(chip, 0x20, WH_REG_READ_FAILED);
    ULONG v = 0;
    EXPECT_TRUE(wh_reg_read_checked(hal, 0x20, &v));
    EXPECT_EQ(v, WH_REG_READ_FAILED);
    EXPECT_EQ(hal->reg_stats.read_failures, 0u);
}

// A pair takes 8 bytes, so a full batch is 62 * 8 = 496 and its last pair starts at byte 488.
// Filling the batch sends it without ending the section: the next write is queued again.
TEST_F(HalRegTest, BatchesOf62Pairs)
{
    wh_batch_begin(hal);
    for (ULONG i = 0; i < 61; i++)
        wh_reg_write(hal, 0x100 + 4 * i, i);
    EXPECT_TRUE(writes_sent().empty()) << "queued, not sent";
    wh_reg_write(hal, 0x100 + 4 * 61, 61);
    auto sent = writes_sent();
    ASSERT_EQ(sent.size(), 1u) << "the 62nd pair sends the batch";
    EXPECT_EQ(sent[0].payload.size(), 496u);
    EXPECT_EQ(be32(&sent[0].payload[488]), 0x100u + 4 * 61);
    EXPECT_EQ(wmi->reg_count, 0u);
    wh_reg_write(hal, 0x300, 63);
    EXPECT_EQ(writes_sent().size(), 1u) << "the 63rd starts a new batch";
    EXPECT_EQ(wmi->reg_count, 1u);
    wh_batch_end(hal);
    sent = writes_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].payload.size(), 8u);
    EXPECT_EQ(hal->buffered_write, 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x300), 63u);

    // A flush with nothing queued sends nothing.
    wyn_hal_reg_flush(hal);
    EXPECT_EQ(writes_sent().size(), 2u);
    EXPECT_EQ(hal->reg_stats.batch_failures, 0u);
}

// The bypass covers 0x8800 up to 0x97fc, and 0x9800 is the first address queued again. Key-cache
// writes therefore overtake earlier queued ones: 0x100 was written first but arrives third.
TEST_F(HalRegTest, KeyCacheWritesBypassTheBuffer)
{
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x100, 1);
    wh_reg_write(hal, 0x8800, 2);
    wh_reg_write(hal, 0x97fc, 3);
    wh_reg_write(hal, 0x9800, 4);
    auto sent = writes_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(be32(&sent[0].payload[0]), 0x8800u);
    EXPECT_EQ(sent[0].payload.size(), 8u);
    EXPECT_EQ(be32(&sent[1].payload[0]), 0x97fcu);
    EXPECT_EQ(wmi->reg_count, 2u) << "0x100 and 0x9800 are queued";
    wh_batch_end(hal);
    sent = writes_sent();
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(sent[2].payload.size(), 16u);
    EXPECT_EQ(be32(&sent[2].payload[0]), 0x100u);
    EXPECT_EQ(be32(&sent[2].payload[8]), 0x9800u);
}

// Buffering is a flag and not a depth count. The inner end sends both queued pairs in one command
// and switches buffering off for the outer section too, so code after an inner section must not
// count on its writes being batched.
TEST_F(HalRegTest, NestedSectionLeavesBufferingOff)
{
    wh_batch_begin(hal);
    wh_reg_write(hal, 0x100, 1);
    wh_batch_begin(hal); // inner section: the flag stays set
    wh_reg_write(hal, 0x104, 2);
    wh_batch_end(hal);
    EXPECT_EQ(hal->buffered_write, 0u);
    EXPECT_EQ(writes_sent().size(), 1u);
    wh_reg_write(hal, 0x108, 3); // goes out alone
    EXPECT_EQ(writes_sent().size(), 2u);
    wh_batch_end(hal);
    EXPECT_EQ(writes_sent().size(), 2u);
}

TEST_F(HalRegTest, FailuresAreVisibleAndCounted)
{
    // A stopped handle makes commands fail with status -1, which the messages below print as
    // ffffffff.
    wmi_set_stopped(wmi, 1);
    ULONG v = 0;
    EXPECT_EQ(wh_reg_read(hal, 0x1234), WH_REG_READ_FAILED);
    EXPECT_FALSE(wh_reg_read_checked(hal, 0x1234, &v));
    EXPECT_EQ(v, WH_REG_READ_FAILED);
    EXPECT_EQ(hal->reg_stats.read_failures, 2u);
    EXPECT_STREQ(wyn_hal_print_buffer(), "Host : WMI COMMAND READ FAILURE stat = ffffffff\n");

    wh_reg_write(hal, 0x1234, 1);
    EXPECT_EQ(hal->reg_stats.write_failures, 1u);
    EXPECT_STREQ(wyn_hal_print_buffer(), "Host : WMI COMMAND WRITE FAILURE stat = ffffffff\n");

    wh_batch_begin(hal);
    wh_reg_write(hal, 0x8800, 1); // key cache: single write, counted
    EXPECT_EQ(hal->reg_stats.write_failures, 2u);
    // A failed batch counts once, not once per pair: 62 lost writes raise batch_failures by 1 and
    // leave write_failures alone.
    for (ULONG i = 0; i < 62; i++) // the full batch fails on its way out
        wh_reg_write(hal, 0x100, i);
    EXPECT_EQ(hal->reg_stats.batch_failures, 1u);
    wh_reg_write(hal, 0x100, 1);
    wh_batch_end(hal); // and the flush of the rest
    EXPECT_EQ(hal->reg_stats.batch_failures, 2u);

    // The marker replaces the earlier failure text, so the check below can tell that the power
    // command printed nothing over it.
    wyn_hal_printf(hal, "marker");
    wyn_hal_set_ps_state(hal, 1);
    EXPECT_EQ(hal->reg_stats.ps_failures, 1u);
    EXPECT_STREQ(wyn_hal_print_buffer(), "marker") << "status -1 is not printed";
    wmi_set_stopped(wmi, 0);
    // Restarting the handle does not send the failed writes after all.
    EXPECT_TRUE(writes_sent().empty());
}

// The queue is kept in the WMI handle, so two HALs can have sections open at once. Ending the
// first sends its 3 * 8 = 24 bytes and leaves the two pairs of the other waiting.
TEST_F(HalRegTest, WriteBufferBelongsToItsWmiHandle)
{
    wmi_handle *other = wmi_attach(osb, ad, &HtcTest::on_event, nullptr);
    ASSERT_NE(other, nullptr);
    wyn_hal *hal2 = static_cast<wyn_hal *>(wyn_hal_malloc(nullptr, sizeof(wyn_hal), qfw_os_mem_zero));
    ASSERT_NE(hal2, nullptr);
    hal2->wmi = other;
    wh_batch_begin(hal);
    wh_batch_begin(hal2);
    for (ULONG i = 0; i < 3; i++)
        wh_reg_write(hal, 0x100 + 4 * i, i);
    for (ULONG i = 0; i < 2; i++)
        wh_reg_write(hal2, 0x200 + 4 * i, i);
    EXPECT_EQ(wmi->reg_count, 3u);
    EXPECT_EQ(other->reg_count, 2u);
    wh_batch_end(hal);
    auto sent = writes_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.size(), 24u) << "only this adapter's pairs";
    EXPECT_EQ(other->reg_count, 2u);
    // The second handle has no endpoint: its flush fails and is counted.
    wh_batch_end(hal2);
    EXPECT_EQ(hal2->reg_stats.batch_failures, 1u);
    wyn_hal_free(nullptr, hal2);
    wmi_detach(other);
}

// Each step is one read and a 10 us wait, and the number of steps is the time-out divided by 10,
// rounded down. A time-out of 25 gives 2 reads and 20 us, and 9 gives no read, so it fails even
// though the register already holds the value.
TEST_F(HalRegTest, WaitRegReadCounts)
{
    struct row {
        ULONG timeout;
        ULONG preset;
        int result;
        ULONG reads;
    };
    const row rows[] = {
        {100000, 0, 0, 10000}, // never matches: time-out / 10 reads
        {9, 5, 0, 0},          // below one step: no read at all
        {25, 0, 0, 2},
        {100000, 5, 1, 1},     // matches at once
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.timeout);
        sim_chip_set_reg(chip, 0x40, r.preset);
        sim_chip_clear_log(chip);
        ULONGLONG t0 = plat_clock_now_us();
        EXPECT_EQ(wh_wait_reg(hal, 0x40, 0xf, 5, r.timeout), r.result);
        EXPECT_EQ(sim_chip_reads_of(chip, 0x40), r.reads);
        if (!r.result) {
            EXPECT_EQ(plat_clock_now_us() - t0, 10ull * r.reads);
        }
    }
}

TEST_F(HalRegTest, PowerStateCommand)
{
    wyn_hal_set_ps_state(hal, 2);
    EXPECT_EQ(sim_htc_power_state(target), 2);
    auto log = sim_htc_wmi_log(target);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, 36);
    // The state travels in the second of two bytes, the first being zero.
    EXPECT_EQ(log[0].payload, (std::vector<UCHAR>{0, 2}));
    EXPECT_EQ(hal->reg_stats.ps_failures, 0u);
}

TEST_F(HalRegTest, RmwSettle)
{
    sim_chip_set_reg(chip, 0x7830, 0xffffffff);
    hal->cfg.settle_us = 30;
    ULONGLONG t0 = plat_clock_now_us();
    // The shifted value is cut to the mask: 0x1a5 << 4 = 0x1a50, and with 0x0ff0 that leaves
    // 0x0a50. The bits outside the mask stay ones, and the wait configured in settle_us follows
    // the write.
    wh_reg_rmw_settle(hal, 0x7830, 0x0ff0, 4, 0x1a5);
    EXPECT_EQ(sim_chip_reg(chip, 0x7830), 0xfffffa5fu);
    EXPECT_EQ(plat_clock_now_us() - t0, 30u);
}

// The whole attach over WMI: every register access is a command to the target.
TEST_F(HalRegTest, AttachEndToEnd)
{
    // Preset to a value that is not a success code, so a status that attach never filled in would
    // be noticed.
    ULONG st = 0xdead;
    wyn_hal *h = attach_over_wmi(&st);
    ASSERT_NE(h, nullptr) << st;
    EXPECT_EQ(st, WH_STATUS_OK);
    EXPECT_EQ(h->wmi, wmi);
    EXPECT_EQ(h->mac_version, 128u);
    EXPECT_EQ(h->macaddr[5], 0x56);
    // Attach leaves the target in power state 0, and the detach at the end has to put it in state
    // 1.
    EXPECT_EQ(sim_htc_power_state(target), 0);
    EXPECT_EQ(h->reg_stats.read_failures + h->reg_stats.write_failures + h->reg_stats.batch_failures, 0u);
    EXPECT_GT(sim_htc_wmi_commands(target), 1779u);
    wyn_hal_detach(h);
    EXPECT_EQ(sim_htc_power_state(target), 1);
}

// The interrupt path polled from two threads over WMI: its round trips run
// under a lock that blocks (no wait above PASSIVE_LEVEL), and a cause the
// pending check cached is decoded by exactly one of them.
TEST_F(HalRegTest, InterruptPathFromTwoPollers)
{
    ULONG st = 0xdead;
    wyn_hal *h = attach_over_wmi(&st);
    ASSERT_NE(h, nullptr) << st;
    h->ops.wh_set_interrupts(h, WH_INT_GLOBAL | WH_INT_RX, 0);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        sim_chip_raise(chip, 0x4028, 0x20);
        // Both threads may find the interrupt pending, but fetching the cause uses it up, so the
        // second fetch has to return 0. The counter is atomic because both threads may raise it,
        // while each thread writes only its own slot of sets.
        std::atomic<int> decoded{0};
        ULONG sets[2] = {};
        auto poll = [&](int i) {
            if (h->ops.wh_is_interrupt_pending(h) && h->ops.wh_get_pending_interrupts(h, &sets[i], 0, 0, 0))
                decoded++;
        };
        std::thread a(poll, 0), b(poll, 1);
        // Both threads are joined before the results are read, and before the next round raises
        // the cause again.
        plat_thread_join(a);
        plat_thread_join(b);
        EXPECT_EQ(decoded.load(), 1);
        EXPECT_EQ(sets[0] | sets[1], 0u) << "a synchronous cause without a HAL bit";
        EXPECT_EQ(sim_chip_reg(chip, 0x4028), 0u) << "acknowledged";
    }
    EXPECT_EQ(plat_irql_violations(), 0);
    wyn_hal_detach(h);
}

} // namespace
