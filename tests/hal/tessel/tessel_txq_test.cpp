// Transmit queues, descriptors and receive operations of the legacy family:
// queue positions and their register images, the descriptor codecs as
// tables of hand-built descriptors, the RTS/CTS rate check, the transmit
// trigger level, transmit-DMA stop with and without the quiet period.
#include "sim/sim_chip.h"
#include "tessel_chips.h"

namespace {

using TesselTxqTest = TesselChipTest;

TEST_F(TesselTxqTest, QueuePositionsAndTheirRegisters)
{
    up_backend(chip_of(4));
    EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_BEACON, nullptr), 9);
    EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_CAB, nullptr), 8);
    EXPECT_EQ(h->ops.wh_setup_txq(h, 4, nullptr), 7);
    EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_BEACON, nullptr), -1); // in use
    EXPECT_EQ(h->ops.wh_setup_txq(h, 5, nullptr), -1);
    EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_DATA, nullptr), 0);
    EXPECT_EQ(h->ops.wh_setup_txq(h, WH_TXQ_DATA, nullptr), 1);
    // CWmin -1 programs 31 on a 2 GHz CCK channel and 15 elsewhere.
    for (ULONG flags : {CH_11B, CH_11A}) {
        on_channel(flags == CH_11B ? 2412 : 5180, flags);
        sim_tessel_clear_log(chip);
        EXPECT_EQ(h->ops.wh_reset_txq(h, 0), 1);
        const ULONG w = sim_tessel_reg(chip, 0x1040);
        EXPECT_EQ(w & 0x3ff, flags == CH_11B ? 31u : 15u);
        EXPECT_EQ((w >> 10) & 0x3ff, 1023u);
        EXPECT_EQ((w >> 20) & 0xff, 2u);
        EXPECT_EQ(sim_tessel_reg(chip, 0x1080), 10u << 4 | 0x82000u);
    }
    h->curchan = nullptr;
    // Queue 0's default flags enable its done and error interrupts (words 0 and 1) and two more.
    EXPECT_EQ(sim_tessel_reg(chip, 0x00a4) & 1, 1u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x00a8) & 1, 1u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x00a4) >> 16 & 1, 1u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x00ac) & 1, 1u);
    // A beacon queue's bits.
    EXPECT_EQ(h->ops.wh_reset_txq(h, 9), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x09c0 + 36) & 0xa2, 0xa2u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x1100 + 36) & 0x250000, 0x250000u);
    // The after-beacon queue is ready for its time after the DMA beacon
    // response, less the back-off and the software beacon response.
    h->cfg.bcn_timing_a = 512;   // DMA beacon response
    h->cfg.bcn_timing_d = 10240; // software beacon response
    h->cfg.bcn_timing_s = 64;    // additional back-off
    wyn_hal_txq_info cab{};
    ASSERT_EQ(h->ops.wh_get_txq_props(h, 8, &cab), 1);
    cab.ready_time = 80;
    ASSERT_EQ(h->ops.wh_set_txq_props(h, 8, &cab), 1);
    EXPECT_EQ(h->ops.wh_reset_txq(h, 8), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x0900 + 32), (80u * 1024 + 512 - 64 - 10240) | 0x1000000u);
    EXPECT_EQ(sim_tessel_reg(chip, 0x09c0 + 32) & 0x62, 0x62u);
    // Release: the queue's interrupt bits go; a second release or a queue past the count is refused.
    EXPECT_EQ(h->ops.wh_release_txq(h, 0), 1);
    EXPECT_EQ(sim_tessel_reg(chip, 0x00a4) & 1, 0u);
    EXPECT_EQ(h->ops.wh_release_txq(h, 0), 0);
    EXPECT_EQ(h->ops.wh_release_txq(h, 10), 0);
    EXPECT_EQ(h->ops.wh_reset_txq(h, 10), 0);
    EXPECT_EQ(h->ops.wh_reset_txq(h, 2), 1); // inactive: nothing to do
    wyn_hal_txq_info qi{};
    EXPECT_EQ(h->ops.wh_get_txq_props(h, 12, &qi), 0);
    EXPECT_EQ(h->ops.wh_get_txq_props(h, 1, &qi), 1);
    EXPECT_EQ(qi.cwmax, 1023);
}

TEST_F(TesselTxqTest, TransmitStatusDecode)
{
    up_backend(chip_of(4));
    struct row {
        ULONG st0, st1, ctl2, ctl3;
        int result;
        UCHAR status, rate, final_series, long_retry, antenna;
    } rows[] = {
        {0, 0, 0, 0, 15, 0, 0, 0, 0, 0},                                       // not done
        {0x1 | 3u << 4 | 2u << 8 | 0xabcdu << 16, 1 | 0x155u << 1, 0x4320000, 0x0b | 0x0a << 5, 0, 0, 0x0b, 0, 2, 1},
        // Final series 2: its own long retries + tries of series 0 and 1.
        {4u << 8 | 2u, 1 | 2u << 21 | 1u << 24, 0x3 << 16 | 0x5 << 20, 0x0b | 0x0a << 5 | 0x09 << 10, 0, 1, 0x09, 2, 12, 2},
        {8u, 1, 0, 0, 0, 2, 0, 0, 0, 1},                                       // FIFO underrun
        {4u, 1, 0, 0, 0, 4, 0, 0, 0, 1},                                       // filtered
    };
    for (const row &r : rows) {
        wyn_hal_desc ds{};
        ds.hw[4] = r.ctl2;
        ds.hw[5] = r.ctl3;
        ds.hw[6] = r.st0;
        ds.hw[7] = r.st1;
        ASSERT_EQ(h->ops.wh_proc_tx_desc(h, &ds), r.result);
        if (r.result)
            continue;
        EXPECT_EQ(ds.ts.status, r.status);
        EXPECT_EQ(ds.ts.rate, r.rate);
        EXPECT_EQ(ds.ts.final_series, r.final_series);
        EXPECT_EQ(ds.ts.long_retry, r.long_retry);
        EXPECT_EQ(ds.ts.zero, r.antenna);
        EXPECT_EQ(ds.ts.seqno, (r.st1 >> 1) & 0xfff);
    }
}

TEST_F(TesselTxqTest, RtsCtsRateIsCheckedBeforeAnyWrite)
{
    up_backend(chip_of(4));
    wyn_hal_11n_series s[4] = {{2, 0x0b, 0, 0, 0, 0, 0}, {2, 0x0f, 0, 0, 0, 0, 0}, {2, 0x0a, 0, 0, 0, 0, 0},
                               {1, 0x1b, 0, 0, 0, 0, 0}};
    for (ULONG rate : {16ul, 7ul, 31ul, 11ul, 27ul}) {
        wyn_hal_desc first{}, last{};
        first.hw[2] = 0x1234;
        const wyn_hal_desc before = first;
        const int ok = wh_tessel_setup_rate_series(h, &first, &last, 1, rate, 300, s, 4, 0x4);
        const bool valid = rate == 11 || rate == 27;
        EXPECT_EQ(ok != 0, valid) << rate;
        if (!valid) {
            // A refused call leaves the descriptor as it was.
            EXPECT_EQ(0, std::memcmp(first.hw, before.hw, sizeof first.hw)) << rate;
            continue;
        }
        EXPECT_EQ(first.hw[2] & (1u << 22), 1u << 22);
        EXPECT_EQ(first.hw[4] & 0x7fff, 300u);
        EXPECT_EQ((first.hw[5] >> 20) & 0x1f, rate);
        EXPECT_EQ(last.hw[4], first.hw[4]);
        EXPECT_EQ(last.hw[5], first.hw[5]);
        EXPECT_EQ((first.hw[4] >> 16) & 0xffff, 0x1222u);
    }
    // CTS: bit 31 instead of 22; without protection any rate passes.
    wyn_hal_desc d{};
    d.hw[2] = 1u << 22;
    EXPECT_EQ(wh_tessel_setup_rate_series(h, &d, nullptr, 0, 9, 0, s, 4, 0x8), 1);
    EXPECT_EQ(d.hw[2] & ((1u << 31) | (1u << 22)), 1u << 31);
    EXPECT_EQ(wh_tessel_setup_rate_series(h, &d, nullptr, 0, 16, 0, s, 4, 0), 1);
}

TEST_F(TesselTxqTest, DescriptorFillAndReceiveDecode)
{
    up_backend(chip_of(4));
    wyn_hal_desc first{}, mid{}, last{};
    const ULONG addr[1] = {0x1000}, len[1] = {200};
    wh_tessel_setup_txdesc(h, &first, 1500, 3, 10, 5, 0, 0x10 | 0x2);
    EXPECT_EQ(first.hw[3] >> 13 & 0x7f, 5u);
    EXPECT_EQ(first.hw[2] & (1u << 30), 1u << 30);
    first.hw[4] = 0x11110000;
    EXPECT_EQ(h->ops.wh_setup_tx_desc(h, &first, addr, len, 0, 0, 0, 1, 0, nullptr), 1);
    EXPECT_EQ(first.hw[3] & 0x1fff, 200u | 0x1000u);
    EXPECT_EQ(h->ops.wh_setup_tx_desc(h, &mid, addr, len, 0, 0, 0, 0, 0, &first), 1);
    EXPECT_EQ(mid.hw[2], first.hw[2] & 0x20000000);
    EXPECT_EQ(mid.hw[3], 200u | 0x1000u);
    EXPECT_EQ(h->ops.wh_setup_tx_desc(h, &last, addr, len, 0, 0, 0, 0, 1, &first), 1);
    EXPECT_EQ(last.hw[3], 200u);
    EXPECT_EQ(last.hw[4], first.hw[4]);

    struct row {
        ULONG st0, st1;
        int result;
        UCHAR status, phyerr, keyix;
    } rows[] = {
        {0, 0, 15, 0, 0, 0},
        {100 | 20u << 20, 1 | 2 | 0x100 | 5u << 9, 0, 0, 0, 5},
        {100, 1 | 4, 0, WH_RXERR_CRC, 0, 255},
        // A PHY error's code shares bits 8-15 with the key index (as it is read back).
        {100, 1 | 0x10 | 17u << 8, 0, WH_RXERR_PHY, 17, 8},
        {100, 1 | 8, 0, WH_RXERR_DECRYPT, 0, 255},
        {100, 1 | 0x20 | 0x80000000u, 0, WH_RXERR_MIC | WH_RXERR_KEYMISS, 0, 255},
    };
    for (const row &r : rows) {
        wyn_hal_desc ds{};
        ds.hw[4] = r.st0;
        ds.hw[5] = r.st1;
        wyn_hal_rx_status rs{};
        ASSERT_EQ(h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &rs), r.result);
        ASSERT_EQ(h->ops.wh_proc_rx_desc_checked(h, &ds, 0, nullptr, &rs), r.result);
        ULONG k = 0, second = 9;
        ASSERT_EQ(h->ops.wh_get_rx_keyix(h, &ds, &k, &second), r.result);
        if (r.result)
            continue;
        EXPECT_EQ(rs.status, r.status);
        EXPECT_EQ(rs.phyerr, r.phyerr);
        EXPECT_EQ(rs.keyix, r.keyix);
        EXPECT_EQ(rs.datalen, 100);
        EXPECT_EQ(k, r.keyix);
        EXPECT_EQ(second, 0u);
    }
}

TEST_F(TesselTxqTest, TriggerLevelAndDmaStop)
{
    up_backend(chip_of(4));
    sim_tessel_set_reg(chip, 0x0030, 1u << 4);
    EXPECT_EQ(h->ops.wh_update_tx_trig_level(h, 0), 0);
    EXPECT_EQ((sim_tessel_reg(chip, 0x0030) >> 4) & 0x3f, 1u);
    sim_tessel_set_reg(chip, 0x0030, 10u << 4);
    EXPECT_EQ(h->ops.wh_update_tx_trig_level(h, 1), 1);
    EXPECT_EQ((sim_tessel_reg(chip, 0x0030) >> 4) & 0x3f, 23u);
    EXPECT_EQ(h->tx_trig_level, 23u);

    // A queue that does not drain: MAC version 9 tries a quiet period, 5 never does.
    for (ULONG backend : {4ul, 2ul}) {
        down();
        up_backend(chip_of(backend));
        sim_chip_set_tx_pending(sim_tessel_chip(chip), 3, 2);
        sim_chip_hold_tx_queue(sim_tessel_chip(chip), 3, SIM_TXQ_HELD);
        sim_tessel_clear_log(chip);
        EXPECT_EQ(h->ops.wh_stop_tx_dma(h, 3, 300), 0);
        EXPECT_EQ(!writes_in(0x8100, 0x8100).empty(), backend == 4) << backend;
        EXPECT_EQ(sim_tessel_reg(chip, 0x0880), 0u);
        EXPECT_EQ(sim_tessel_reg(chip, 0x8048) & (1u << 22), 0u);
        sim_chip_hold_tx_queue(sim_tessel_chip(chip), 3, SIM_TXQ_FREE);
        EXPECT_EQ(h->ops.wh_stop_tx_dma(h, 3, 300), 1);
    }
}

} // namespace
