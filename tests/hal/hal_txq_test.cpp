// Transmit queues against the simulated chip: allocation, properties and
// their registers, the range of every queue argument, DMA stop with its
// quiet-period fallback, abort, and the trigger level.
#include "tests/hal/hal_fixture.h"

namespace {

// Drives the transmit-queue calls of the driver's ops table on a simulated chip and judges them by
// return value, register contents and the log of register accesses. A queue goes through setup,
// which picks its number, then reset, after which its registers are checked, and release, which
// frees the number. The tests change config, caps and channel directly in the handle h, so up()
// has to come first. Checks that a refused call left the chip alone need the log cleared just
// before that call.
class HalTxqTest : public HalTest {
protected:
    ULONG reg(ULONG a) { return sim_chip_reg(chip, a); }
};

TEST_F(HalTxqTest, DataQueuesThenTheFixedPlaces)
{
    up();
    // Data queues take the lowest free number from 0 to 5. The four numbers above are kept for the
    // fixed types even while those are unused, so the seventh request fails.
    for (int q = 0; q < 6; q++)
        EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_DATA, nullptr), q);
    EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_DATA, nullptr), -1) << "the seventh data queue";
    // With ten queues the fixed types count down from the top: beacon gets 10 - 1 = 9, CAB 8, type
    // 6 gets 7 and type 4 gets 6. The other three types have no place.
    struct row {
        ULONG type;
        int q;
    } rows[] = {{WH_TXQ_BEACON, 9}, {WH_TXQ_CAB, 8}, {6, 7}, {4, 6}, {5, -1}, {0, -1}, {7, -1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(h->ops.wh_setup_txq(h, r.type, nullptr), r.q);
    }
    EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_BEACON, nullptr), -1) << "already active";

    // Defaults without properties.
    wyn_hal_txq_info qi{};
    ASSERT_EQ(h->ops.wh_get_txq_props(h, 0, &qi), 1);
    EXPECT_EQ(qi.qflags, 11u);
    EXPECT_EQ(qi.aifs, 2);
    EXPECT_EQ(qi.cwmin, -1);
    EXPECT_EQ(qi.cwmax, 1023);
    EXPECT_EQ(qi.short_retry, 7);
    EXPECT_EQ(qi.long_retry, 10);

    // A released queue is free for the next data request.
    EXPECT_EQ(h->ops.wh_release_txq(h, 3), 1);
    EXPECT_EQ(h->ops.wh_release_txq(h, 3), 0) << "inactive";
    EXPECT_EQ(h->ops.wh_get_txq_props(h, 3, &qi), 0);
    EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_DATA, nullptr), 3);
}

// The queue count is the EEPROM's: no queue beyond the handle's ten records.
TEST_F(HalTxqTest, EveryQueueArgumentIsRangeChecked)
{
    up();
    wyn_hal_txq_info props{};
    props.aifs = 3;
    // These counts equal, undercut and exceed the ten records. With 8, queue 8 is the first one
    // refused; 31 is cut to 10, so queue 10 is refused although the count claims it.
    for (ULONG count : {10u, 8u, 31u}) {
        SCOPED_TRACE(count);
        h->caps.txq_count = count;
        ULONG limit = count > 10 ? 10 : count;
        // The first number out of range, its neighbour, 31, and a value that would pass as -1 in a
        // signed comparison.
        for (ULONG q : {limit, limit + 1, 31u, 0xffffffffu}) {
            SCOPED_TRACE(q);
            sim_chip_clear_log(chip);
            EXPECT_EQ(h->ops.wh_set_txq_props(h, q, &props), 0);
            EXPECT_EQ(h->ops.wh_get_txq_props(h, q, &props), 0);
            EXPECT_EQ(h->ops.wh_release_txq(h, q), 0);
            EXPECT_EQ(h->ops.wh_reset_txq(h, q), 0);
            EXPECT_EQ(h->ops.wh_get_txdp(h, q), 0u);
            EXPECT_EQ(h->ops.wh_set_txdp(h, q, 0x1234), 0);
            EXPECT_EQ(h->ops.wh_num_tx_pending(h, q), 0u);
            EXPECT_EQ(h->ops.wh_start_tx_dma(h, q), 0);
            EXPECT_EQ(h->ops.wh_stop_tx_dma(h, q, 100), 0);
            EXPECT_TRUE(sim_chip_writes(chip).empty()) << "nothing reaches the chip";
            EXPECT_EQ(sim_chip_reads_of(chip, 0x800 + 4 * q) + sim_chip_reads_of(chip, 0xa00 + 4 * q), 0u);
        }
        // With 31 queues claimed the fixed places still lie inside the records.
        EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_BEACON, nullptr), static_cast<int>(limit - 1));
        // Counts 10 and 31 both put the beacon queue at 9, so without this release the last
        // round's setup would find it active and answer -1.
        h->ops.wh_release_txq(h, limit - 1);
    }
    h->caps.txq_count = 10;
    EXPECT_EQ(h->ops.wh_set_txdp(h, 9, 0x5000), 1);
    EXPECT_EQ(h->ops.wh_get_txdp(h, 9), 0x5000u);
}

TEST_F(HalTxqTest, ProgrammingDataAndCabQueues)
{
    up();
    h->cfg.bcn_timing_a = 512;
    h->cfg.bcn_timing_d = 10240;
    h->cfg.bcn_timing_s = 100;
    wyn_hal_txq_info p{};
    p.qflags = 0x1 | 0x4 | 0x10 | 0x40 | 0x80; // completion, end-of-list, no backoff, ready policy, frag burst
    p.aifs = 3;
    p.cwmin = 15;
    p.cwmax = 63;
    p.short_retry = 20;
    p.long_retry = 0;
    p.cbr_period = 0x123;
    p.cbr_overflow = 2;
    p.burst_time = 3000;
    p.ready_time = 500;
    int q = h->ops.wh_setup_txq(h, WH_TXQ_DATA, &p);
    ASSERT_EQ(q, 0);
    EXPECT_EQ(h->ops.wh_reset_txq(h, 0), 1);
    EXPECT_EQ(reg(0x1040), 15u | 63u << 10 | 3u << 20);
    EXPECT_EQ(reg(0x1080), 0x82000u | 15) << "short retry limit 20 is held at 15";
    EXPECT_EQ(reg(0x8c0), 0x123u | 2u << 24);
    EXPECT_EQ(reg(0x9c0), 0x800u | 1 | 0x100 | 0x200);
    EXPECT_EQ(reg(0x900), 500u | 0x1000000);
    EXPECT_EQ(reg(0x10c0), 3000u | 0x100000);
    EXPECT_EQ(reg(0x1100), 0x1102u | 0x200000 | 0x200);
    // Both mask registers keep one bit per queue in each half, at q and at 16 + q; for queue 0
    // these are bits 0 and 16.
    EXPECT_EQ(reg(0xa4) & 0x3ff03ff, 1u) << "completion bit, no descriptor bit";
    EXPECT_EQ(reg(0xa8) & 0x3ff03ff, 1u | 1u << 16) << "error and end-of-list bits";

    // The CAB queue: ready time in 1024 us units less D and S, plus A.
    p = {};
    p.ready_time = 100;
    p.cwmin = -1;
    q = h->ops.wh_setup_txq(h, WH_TXQ_CAB, &p);
    ASSERT_EQ(q, 8);
    h->ops.wh_reset_txq(h, 8);
    // The registers of queue 8 lie 4 * 8 = 32 bytes on. The time comes to 102400 - 10240 - 100 +
    // 512 = 92572 us, whereas the data queue's 500 went in unconverted.
    EXPECT_EQ(reg(0x900 + 32), (100u * 1024 - 10240 - 100 + 512) | 0x1000000);
    EXPECT_EQ(reg(0x9c0 + 32), 0x800u | 0x62);
    EXPECT_EQ(reg(0x1100 + 32), 0x1102u | 0x40000);
    // CWmin -1 takes the channel's default: 31 on a 2 GHz CCK channel.
    EXPECT_EQ(reg(0x1040 + 32) & 0x3ff, 15u);
    h->chans[0].chan = {2412, WH_CHAN_CCK | WH_CHAN_2GHZ, 0};
    h->curchan = &h->chans[0];
    // A CWmin of -1 is resolved at reset from the channel current at that moment, so a channel
    // change reaches the register with the next reset.
    h->ops.wh_reset_txq(h, 8);
    EXPECT_EQ(reg(0x1040 + 32) & 0x3ff, 31u);

    // Release takes the queue out of every mask.
    h->ops.wh_release_txq(h, 0);
    EXPECT_EQ(reg(0xa4) & 1, 0u);
    EXPECT_EQ(reg(0xa8) & (1u | 1u << 16), 0u);
    // An inactive queue is left alone but answers 1.
    sim_chip_clear_log(chip);
    EXPECT_EQ(h->ops.wh_reset_txq(h, 0), 1);
    EXPECT_TRUE(sim_chip_writes(chip).empty());
}

struct stop_case {
    const char *name;
    // In microseconds; 0 selects the default of 4000.
    ULONG timeout;
    int hold;
    ULONG delay_us;
    int idle;
    bool fallback;
    bool full_reset;
};

TEST_F(HalTxqTest, StopWaitsThenFallsBackToAQuietPeriod)
{
    const stop_case cases[] = {
        {"idle at once", 0, SIM_TXQ_FREE, 0, 1, false, false},
        {"idle after 3 steps", 0, SIM_TXQ_FREE, 250, 1, false, false},
        {"idle in the quiet period", 0, SIM_TXQ_HELD_UNTIL_QUIET, 0, 1, true, false},
        {"never idle", 0, SIM_TXQ_HELD, 0, 0, true, true},
        {"never idle, short time-out", 500, SIM_TXQ_HELD, 0, 0, true, true},
    };
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.name);
        up();
        sim_chip_set_tx_pending(chip, 2, 5);
        sim_chip_hold_tx_queue(chip, 2, c.hold);
        sim_chip_set_tx_stop_delay(chip, c.delay_us);
        ULONGLONG t0 = plat_clock_now_us();
        EXPECT_EQ(h->ops.wh_stop_tx_dma(h, 2, c.timeout), c.idle);
        ULONGLONG spent = plat_clock_now_us() - t0;
        // The wait runs in 100 us steps, 40 by default and 5 for a time-out of 500. A queue that
        // stays busy costs at least 4000 + 200 + 3900 = 8100 us, or 500 + 200 + 400 = 1100 us. A
        // delay of 250 us is noticed at the third step, at 300.
        ULONG steps = (c.timeout ? c.timeout : 4000) / 100;
        if (c.hold == SIM_TXQ_HELD) {
            // Every step of the wait, the fallback's 200 us, and its own steps.
            EXPECT_GE(spent, steps * 100 + 200 + (steps - 1) * 100);
        } else if (c.delay_us) {
            EXPECT_EQ(spent, 300u);
        }
        EXPECT_EQ(writes_to(0x8218) > 0, c.fallback);
        auto quiet = values_written(0x8048);
        if (c.fallback) {
            ASSERT_EQ(quiet.size(), 2u);
            EXPECT_TRUE(quiet[0] & 0x400000);
            EXPECT_FALSE(quiet[1] & 0x400000) << "the quiet period ends";
            EXPECT_EQ(values_written(0x8100), std::vector<ULONG>{0xa0000});
            EXPECT_EQ(values_written(0x8238), std::vector<ULONG>{100});
        }
        EXPECT_EQ(h->force_full_reset, c.full_reset ? 1u : 0u);
        auto txd = values_written(0x880);
        ASSERT_EQ(txd.size(), 2u);
        // Bit 2 is queue 2. The request is cleared after a failed stop too, unlike the abort
        // below, which leaves its requests standing when it fails.
        EXPECT_EQ(txd[0], 4u);
        EXPECT_EQ(txd[1], 0u) << "the stop request is withdrawn";
        down();
    }
}

TEST_F(HalTxqTest, AbortOfEveryQueue)
{
    up();
    sim_chip_set_tx_pending(chip, 1, 2);
    sim_chip_set_tx_pending(chip, 7, 1);
    EXPECT_EQ(h->ops.wh_abort_tx_dma(h), 1);
    EXPECT_EQ(reg(0x880), 0u);
    EXPECT_EQ(reg(0x8120) & 0x1040000, 0u);
    EXPECT_EQ(reg(0x8048) & 0x400000, 0u);
    EXPECT_EQ(reg(0x10f0) & 0x10000000, 0u);

    // A queue that stays busy: the abort gives up and leaves its settings.
    sim_chip_set_tx_pending(chip, 4, 1);
    sim_chip_hold_tx_queue(chip, 4, SIM_TXQ_HELD);
    EXPECT_EQ(h->ops.wh_abort_tx_dma(h), 0);
    EXPECT_EQ(reg(0x880), 0x3ffu);
    EXPECT_EQ(reg(0x8120) & 0x1040000, 0x1040000u);
    EXPECT_EQ(reg(0x10f0) & 0x10000000, 0x10000000u);
}

TEST_F(HalTxqTest, TriggerLevelSteps)
{
    up();
    h->cfg.tx_trig_default = 3;
    sim_chip_set_reg(chip, 0x30, 0x20015); // level 1, other bits kept
    // The handle's copy has to agree with the level in bits 4 to 9 of register 0x30, where 0x20015
    // holds 1.
    h->tx_trig_level = 1;
    EXPECT_EQ(h->ops.wh_update_tx_trig_level(h, 1), 1);
    EXPECT_EQ(reg(0x30), 0x20005u | 2u << 4);
    EXPECT_EQ(h->ops.wh_update_tx_trig_level(h, 1), 1);
    EXPECT_EQ(h->ops.wh_get_tx_trig_level(h), 3u);
    sim_chip_clear_log(chip);
    EXPECT_EQ(h->ops.wh_update_tx_trig_level(h, 1), 0) << "at the maximum";
    EXPECT_TRUE(sim_chip_writes(chip).empty());
    EXPECT_EQ(h->ops.wh_update_tx_trig_level(h, 0), 1);
    EXPECT_EQ(h->ops.wh_update_tx_trig_level(h, 0), 1);
    EXPECT_EQ(h->ops.wh_update_tx_trig_level(h, 0), 0) << "never below 1";
    EXPECT_EQ((reg(0x30) >> 4) & 0x3f, 1u);

    // Transmit interrupt queues: taken from the accumulator.
    h->txq_intr_bitmap = 0x0c5;
    ULONG mask = 0x0f;
    // The mask goes in as the queues asked about and comes out as those pending among them: 0xc5 &
    // 0x0f = 0x05. Those bits leave the accumulator, and 0xc0 stays for a later call.
    h->ops.wh_get_tx_intr_queues(h, &mask);
    EXPECT_EQ(mask, 0x05u);
    EXPECT_EQ(h->txq_intr_bitmap, 0xc0u);
}

} // namespace
