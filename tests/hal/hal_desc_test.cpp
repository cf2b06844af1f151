// Transmit and receive descriptors in host memory, the receive filter and
// the receive DMA handshakes against the simulated chip.
#include "tests/hal/hal_fixture.h"

namespace {

// Fixture for the descriptor tests. Both accessors are views into the same word array of ds, so
// what a test writes through them is what the hal call sees when it is given &ds: rxs(8) is word
// 12 and txs(9) is word 23. The views run into each other from word 14 up, where rxs(10) would be
// txs(0), so a test should treat ds as either a transmit or a receive descriptor. ds starts
// zeroed, and gtest builds a new fixture object per test, so no words carry over.
class HalDescTest : public HalTest {
protected:
    wyn_hal_desc ds{};
    // Status words of a receive descriptor: word 4 + i.
    ULONG &rxs(ULONG i) { return ds.hw[4 + i]; }
    // Status words of a transmit descriptor: word 14 + i.
    ULONG &txs(ULONG i) { return ds.hw[14 + i]; }
};

// ---- Transmit ------------------------------------------------------------------------------------------
TEST_F(HalDescTest, SegmentDescriptors)
{
    up();
    wyn_hal_desc first{}, middle{}, last{};
    ULONG addr = 0x1000, len = 0x200;
    // The fill has bits set in all four bytes, so a word that set-up leaves alone cannot pass for
    // a cleared one in the checks for zero below.
    for (wyn_hal_desc *d : {&first, &middle, &last})
        std::fill(std::begin(d->hw), std::end(d->hw), 0xa5a5a5a5u);
    first.hw[3] = 0; // the caller's frame words
    first.hw[4] = 0x12340000;
    first.hw[5] = 0x0b0a0908;
    // Arguments eight and nine mark the buffer as first and last of its frame, and the tenth is
    // the frame's first descriptor. The first buffer has nothing to copy from, hence the null
    // pointer.
    h->ops.wh_setup_tx_desc(h, &first, &addr, &len, 0, 0, 0, 1, 0, nullptr);
    EXPECT_EQ(first.hw[1], 0x1000u);
    // The length sits in the low bits of word 3 with the more flag at bit 12 above it, so 0x200
    // bytes with a successor reads 0x1200.
    EXPECT_EQ(first.hw[3], 0x200u | 0x1000) << "more buffers follow";
    // Words 14 to 23 are the transmit status. They must be zero before the chip gets the
    // descriptor, or leftovers of an earlier frame could be read as a completion.
    for (int i = 14; i < 24; i++)
        EXPECT_EQ(first.hw[i], 0u) << "status word " << i - 14;

    // A middle buffer has neither flag set. Its word 3 held the fill pattern and must now be
    // exactly 0x1200, so the word is replaced as a whole, not merged.
    h->ops.wh_setup_tx_desc(h, &middle, &addr, &len, 0, 0, 0, 0, 0, &first);
    EXPECT_EQ(middle.hw[2], 0u);
    EXPECT_EQ(middle.hw[3], 0x1200u);
    EXPECT_EQ(middle.hw[4], 0u) << "no tries";
    EXPECT_EQ(middle.hw[5], 0u) << "no rates";

    // The last buffer drops the more flag and takes words 4 and 5, the tries and rates, from the
    // first descriptor. This is why the first one must have those words filled in before the last
    // is set up.
    h->ops.wh_setup_tx_desc(h, &last, &addr, &len, 0, 0, 0, 0, 1, &first);
    EXPECT_EQ(last.hw[2], 0u);
    EXPECT_EQ(last.hw[3], 0x200u);
    EXPECT_EQ(last.hw[4], first.hw[4]);
    EXPECT_EQ(last.hw[5], first.hw[5]);

    // A single segment is first and last.
    wyn_hal_desc one{};
    // With both flags set there is no successor, so bit 12 stays clear, and no first descriptor is
    // needed.
    h->ops.wh_setup_tx_desc(h, &one, &addr, &len, 0, 0, 0, 1, 1, nullptr);
    EXPECT_EQ(one.hw[3], 0x200u);
}

TEST_F(HalDescTest, FrameWordsAndRateSeries)
{
    up(192);
    // Starting from all ones shows that the call writes these words completely: a bit it merely
    // failed to clear would fail the comparisons.
    std::fill(std::begin(ds.hw), std::end(ds.hw), 0xffffffffu);
    // Type 3 lands at bit 20 of word 3 and key type 2 at bit 26 of word 8. The index 0xffffffff
    // means no key: neither the key-valid bit 30 of word 2 nor an index in word 3 appears, and the
    // power of 40 is not put in word 2 on this chip.
    h->ops.wh_set_11n_tx_desc(h, &ds, 1500, 3, 40, 0xffffffff, 2, 0x1 | 0x10 | 0x100);
    EXPECT_EQ(ds.hw[2], 1500u | 1u << 12 | 1u << 24 | 1u << 29) << "no power, no key";
    EXPECT_EQ(ds.hw[3], 3u << 20);
    EXPECT_EQ(ds.hw[8], 2u << 26);
    for (int w = 10; w <= 13; w++)
        EXPECT_EQ(ds.hw[w], 0u) << "cleared on 192";
    // With a real key index, bit 30 of word 2 is set and 77 goes to word 3 from bit 13, below the
    // type field at bit 20, which is now 0. The second call also shows that the old length, type
    // and flags are gone.
    h->ops.wh_set_11n_tx_desc(h, &ds, 100, 0, 0, 77, 1, 0x2 | 0x40);
    EXPECT_EQ(ds.hw[2], 100u | 1u << 30);
    EXPECT_EQ(ds.hw[3], 77u << 13 | 1u << 24 | 1u << 27);

    // The columns are tries, rate code, duration, chain mask, flags, row in the rate power table
    // and power limit. The tests rewrite the last column further down.
    wyn_hal_11n_series s[4] = {
        {4, 0x87, 300, 7, WH_SERIES_2040 | WH_SERIES_SGI, 5, 60},
        {2, 0x86, 400, 3, WH_SERIES_RTSCTS, 4, 60},
        {1, 0x0b, 1000, 1, WH_SERIES_F8, 0, 60},
        {9, 0x0c, 9, 1, 0, 0, 60},
    };
    wyn_hal_desc last{};
    // Three of the four series are passed, so the 9 tries and rate 0x0c of the fourth must not
    // show up in words 4 and 5. Because a last descriptor is given, those two words are copied to
    // it as well.
    h->ops.wh_set_11n_rate_scenario(h, &ds, &last, 1, 0x1b, 0, s, 3, 0x4, 0);
    EXPECT_EQ(ds.hw[2] & (1u << 22 | 1u << 31), 1u << 22) << "RTS";
    // Tries take four bits per series from bit 16: 4, 2 and 1. Bit 15 comes from the fourth
    // argument and sits right above the 15-bit burst duration.
    EXPECT_EQ(ds.hw[4], 1u << 15 | 4u << 16 | 2u << 20 | 1u << 24);
    EXPECT_EQ(ds.hw[5], 0x87u | 0x86u << 8 | 0x0bu << 16);
    // Durations are packed two to a word. The RTS/CTS flag of series 1 is bit 15 of its own half,
    // so 400 becomes 0x8190 in the upper 16 bits.
    EXPECT_EQ(ds.hw[6], 300u | (400u | 0x8000) << 16);
    EXPECT_EQ(ds.hw[7], 1000u);
    // Bits 0 and 1 are the 20/40 and short guard interval flags of series 0. The chain masks 7, 3
    // and 1 follow at bits 2, 7 and 12, five bits apart, and the RTS/CTS rate 0x1b starts at bit
    // 20.
    EXPECT_EQ(ds.hw[9], 1u | 2u | 7u << 2 | 3u << 7 | 1u << 12 | 0x1bu << 20 | 1u << 30);
    EXPECT_EQ(last.hw[4], ds.hw[4]);
    EXPECT_EQ(last.hw[5], ds.hw[5]);
    // The RTS bit is still set from the call above, so this also proves that asking for CTS clears
    // it: the two protections exclude each other. A null last descriptor skips the copy.
    h->ops.wh_set_11n_rate_scenario(h, &ds, nullptr, 0, 0, 0, s, 1, 0x8, 0);
    EXPECT_EQ(ds.hw[2] & (1u << 22 | 1u << 31), 1u << 31) << "CTS";

    // Per-descriptor power: each series limited, on 128 and up 10 added to the limits first.
    h->ops.wh_enable_desc_tpc(h);
    for (auto &x : s)
        x.power_limit = 20;
    // The rate table's power where it is below the limit (series 0: row 5, three chains).
    for (auto &row : h->rate_power)
        for (SHORT &p : row)
            p = 40;
    // Row and column follow from the series: row 5 is its table row, and column 2 stands for three
    // chains, as in mask 7. Series 0 therefore gets min(25, 30) = 25, while series 1 and 3 find 40
    // in the table and stay at their limit of 30.
    h->rate_power[5][2] = 25;
    h->ops.wh_set_11n_rate_scenario(h, &ds, nullptr, 0, 0, 0, s, 4, 0, 0);
    // The raised limit is written back to the caller's array, 20 + 10 = 30. Calling again with the
    // same array would start from 30, so the limits are set anew before the next call.
    EXPECT_EQ(s[0].power_limit, 30);
    EXPECT_EQ((ds.hw[2] >> 16) & 0x3f, 25u);
    EXPECT_EQ(ds.hw[11], 30u << 24);
    EXPECT_EQ(ds.hw[13], 30u << 24);

    // A 27 dBm target plus 10 lies past the 6-bit field: it stays the
    // strongest setting rather than wrapping to the weakest.
    for (auto &x : s)
        x.power_limit = 63;
    // In half-dB steps 27 dBm is 54, and 54 + 10 = 64. Masked to six bits that would be 0, so the
    // value has to be capped at 63 before it is packed.
    for (auto &row : h->rate_power)
        for (SHORT &p : row)
            p = 54 + 10;
    h->ops.wh_set_11n_rate_scenario(h, &ds, nullptr, 0, 0, 0, s, 4, 0, 0);
    EXPECT_EQ((ds.hw[2] >> 16) & 0x3f, 63u);
    EXPECT_EQ(ds.hw[11], 63u << 24);
}

TEST_F(HalDescTest, AggregateAndBurstMarking)
{
    up();
    // The marking calls run on one descriptor in the order a frame could be re-marked, so each
    // check also depends on what the call before left behind.
    h->ops.wh_set_11n_aggr_first(h, &ds, 0x1234);
    // The top three bits of word 3 read 3 for the first subframe, bits 29 and 30. The last
    // subframe keeps bit 30 alone and reads 2, so bit 29 says that more subframes follow.
    EXPECT_EQ(ds.hw[3] >> 29, 3u);
    EXPECT_EQ(ds.hw[8] & 0xffff, 0x1234u);
    // The delimiter count shares word 8 with the aggregate length: the length is in bits 0 to 15,
    // the count in bits 18 to 25. Marking the descriptor as last clears the count again.
    h->ops.wh_set_11n_aggr_middle(h, &ds, 5);
    EXPECT_EQ((ds.hw[8] >> 18) & 0xff, 5u);
    h->ops.wh_set_11n_aggr_last(h, &ds);
    EXPECT_EQ(ds.hw[3] >> 29, 2u);
    EXPECT_EQ((ds.hw[8] >> 18) & 0xff, 0u);
    h->ops.wh_clr_11n_aggr(h, &ds);
    EXPECT_EQ(ds.hw[3] >> 29, 0u);

    h->ops.wh_set_tx_desc_bit29(h, &ds);
    // Burst position is spread over two words. Middle sets bits 24 and 31 of word 3 and clears bit
    // 29 of word 2, last does the reverse, and the no-interrupt form keeps bit 24 alone.
    h->ops.wh_set_11n_burst_middle(h, &ds);
    EXPECT_EQ(ds.hw[3] & (1u << 31 | 1u << 24), 1u << 31 | 1u << 24);
    EXPECT_EQ(ds.hw[2] & 1u << 29, 0u);
    h->ops.wh_set_11n_burst_last(h, &ds);
    EXPECT_EQ(ds.hw[3] & (1u << 31 | 1u << 24), 0u);
    EXPECT_EQ(ds.hw[2] & 1u << 29, 1u << 29);
    h->ops.wh_set_11n_burst_noint(h, &ds);
    EXPECT_EQ(ds.hw[3] & (1u << 31 | 1u << 24), 1u << 24);
    EXPECT_EQ(ds.hw[2] & 1u << 29, 0u);
    // The argument has bits 15 and 16 set above the 15-bit field, so the part compared is 1234. In
    // word 4 those positions belong to the duration-update bit and to the tries of series 0.
    h->ops.wh_set_11n_burst_duration(h, &ds, 0x18000 | 1234);
    EXPECT_EQ(ds.hw[4] & 0x7fff, (0x18000u | 1234) & 0x7fff);
    h->ops.wh_set_11n_desc_bit12(h, &ds, 1);
    EXPECT_EQ(ds.hw[2] & 1u << 12, 1u << 12);

    UCHAR info[8];
    h->ops.wh_get_desc_info(h, info);
    // These numbers agree with the word positions used in this file: transmit status from word 14,
    // ten words long, and receive status from word 4, nine words long.
    const UCHAR want[8] = {2, 12, 14, 10, 3, 1, 4, 9};
    EXPECT_EQ(0, std::memcmp(info, want, 8));
}

TEST_F(HalDescTest, CompletionDecodeAndAirTimeWithFinalSeries2)
{
    up();
    h->cfg.tx_trig_default = 63;
    ds.hw[4] = 3u << 16 | 2u << 20 | 5u << 24 | 1u << 28; // tries 3, 2, 5, 1
    // One byte per series here, and 16 bits per series in the two duration words. The decoded rate
    // 0x33 is byte 2, picked by the final series.
    ds.hw[5] = 0x11u | 0x22u << 8 | 0x33u << 16 | 0x44u << 24;
    ds.hw[6] = 100u | 200u << 16;
    ds.hw[7] = 300u | 400u << 16;
    // The status words are still zero, so the call returns 15 for a descriptor that is not
    // finished.
    EXPECT_EQ(h->ops.wh_proc_tx_desc(h, &ds), 15) << "not done";

    txs(0) = 0x0a0b0c | 1u << 30;
    // The retry counts are four bits wide: short 2 from bit 4, long 3 from bit 8, virtual
    // collisions 1 from bit 12.
    txs(1) = 1u << 1 | 1u << 3 | 2u << 4 | 3u << 8 | 1u << 12 | 1u << 16 | 1u << 18;
    txs(2) = 0xdeadbeef;
    txs(3) = 0x0f;
    txs(4) = 0xf0;
    txs(5) = 0x010203 | 0x55u << 24;
    // Bit 0 marks completion, the sequence number 0x123 starts at bit 1, the final series 2 at bit
    // 21 and the TID 6 at bit 28.
    txs(9) = 1 | 0x123u << 1 | 1u << 17 | 2u << 21 | 6u << 28;
    // The chip register and the cached level must agree on 5 before the call, so that the one step
    // to 6 checked below is well defined.
    sim_chip_set_reg(chip, 0x30, 5u << 4);
    h->tx_trig_level = 5;
    ASSERT_EQ(h->ops.wh_proc_tx_desc(h, &ds), 0);
    const wyn_hal_tx_status &ts = ds.ts;
    EXPECT_EQ(ts.tstamp, 0xdeadbeefu);
    EXPECT_EQ(ts.seqno, 0x123);
    EXPECT_EQ(ts.status, WH_TXERR_E1 | WH_TXERR_E3 | WH_TXERR_E8);
    EXPECT_EQ(ts.final_series, 2);
    EXPECT_EQ(ts.rate, 0x33);
    EXPECT_EQ(ts.rssi, 0x55);
    EXPECT_EQ(ts.short_retry, 2);
    EXPECT_EQ(ts.long_retry, 3);
    EXPECT_EQ(ts.virt_coll, 1);
    EXPECT_EQ(ts.flags, WH_TXSTAT_BA | WH_TXSTAT_E4 | WH_TXSTAT_E6);
    EXPECT_EQ(ts.rssi_ctl[0], 0x0c);
    EXPECT_EQ(ts.rssi_ext[2], 0x01);
    EXPECT_EQ(ts.ba_low, 0x0fu);
    EXPECT_EQ(ts.ba_high, 0xf0u);
    EXPECT_EQ(ts.tid, 6);
    EXPECT_EQ(h->tx_trig_level, 6u) << "E4 deepens the FIFO once";

    // duration[2] x 1 (long retries) + tries[1] x duration[1] + tries[0] x duration[0].
    EXPECT_EQ(h->ops.wh_get_tx_desc_rate_info(h, &ds, &ts), 300u + 2 * 200 + 3 * 100);
    // Changing the long retries and the flags together drops the share of the final series, so the
    // 1000 from above (300 + 400 + 300) becomes 700. The earlier series still count with all their
    // tries.
    wyn_hal_tx_status t2 = ts;
    t2.long_retry = 0;
    t2.flags = 0;
    EXPECT_EQ(h->ops.wh_get_tx_desc_rate_info(h, &ds, &t2), 2u * 200 + 3 * 100) << "factor 0";
    // Series are numbered 0 to 3, so 4 matches none and yields no air time.
    t2.final_series = 4;
    EXPECT_EQ(h->ops.wh_get_tx_desc_rate_info(h, &ds, &t2), 0u);

    // Clearing the status puts the descriptor back to not done, which a reused descriptor needs.
    h->ops.wh_clear_tx_desc_status(h, &ds);
    EXPECT_EQ(h->ops.wh_proc_tx_desc(h, &ds), 15);
}

// ---- Receive -------------------------------------------------------------------------------------------
TEST_F(HalDescTest, ReceiveDecode)
{
    up();
    wyn_hal_rx_status rs{};
    EXPECT_EQ(h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &rs), 15);
    EXPECT_EQ(rs.status, WH_RXERR_INCOMP);

    // Bytes 0 to 2 are the control signals of chains 0 to 2 and the top byte is the rate, so chain
    // 1 reads 0x20.
    rxs(0) = 0x302010 | 0x87u << 24;
    // The length is below bit 12, which is the more flag. The delimiter count 0x2a starts at bit
    // 14.
    rxs(1) = 1400 | 1u << 12 | 0x2au << 14;
    rxs(2) = 0x01020304;
    rxs(3) = 0x3 | 0x5u << 8;
    rxs(4) = 0x605040 | 0x70u << 24;
    rxs(5) = 11;
    rxs(6) = 22;
    rxs(7) = 33;
    // Bits 0 and 1 mean done and received without error. Bit 8 makes the key index valid, and the
    // index 9 follows from bit 9.
    rxs(8) = 1 | 2 | 1u << 8 | 9u << 9 | 1u << 6 | 1u << 30;
    ASSERT_EQ(h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &rs), 0);
    EXPECT_EQ(rs.tstamp, 0x01020304u);
    EXPECT_EQ(rs.datalen, 1400);
    EXPECT_EQ(rs.status, 0);
    EXPECT_EQ(rs.rssi, 0x70);
    EXPECT_EQ(rs.rssi_ctl[1], 0x20);
    EXPECT_EQ(rs.rssi_ext[2], 0x60);
    EXPECT_EQ(rs.keyix, 9);
    EXPECT_EQ(rs.rate, 0x87);
    EXPECT_EQ(rs.antenna, 5);
    EXPECT_EQ(rs.more, 1);
    EXPECT_EQ(rs.flags, WH_RXF_GI | WH_RXF_2040 | WH_RXF_DELIM_BEFORE | WH_RXF_Y30);
    EXPECT_EQ(rs.evm[2], 33u);

    // A bad delimiter after the frame: every signal is 128.
    rxs(8) |= 1u << 18;
    h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &rs);
    EXPECT_EQ(rs.rssi, 128);
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(rs.rssi_ctl[c], 128);
        EXPECT_EQ(rs.rssi_ext[c], 128);
    }

    // Error precedence: CRC over PHY over decryption over MIC.
    struct row {
        // The loop adds the done bit. From bit 8 up this word holds the PHY error code when the
        // PHY bit decides, in the place where a good frame has its key index.
        ULONG bits;
        UCHAR status;
        UCHAR phyerr;
    } rows[] = {
        {1u << 2 | 1u << 4 | 0x17u << 8, WH_RXERR_CRC, 0},
        {1u << 4 | 1u << 3 | 0x17u << 8, WH_RXERR_PHY, 0x17},
        {1u << 3 | 1u << 5, WH_RXERR_DECRYPT, 0},
        {1u << 5 | 1u << 31, WH_RXERR_MIC | WH_RXERR_KEYMISS, 0},
        {1u << 1 | 1u << 2, 0, 0}, // received without error: the kinds are not looked at
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bits);
        rxs(8) = 1 | r.bits;
        // rs is reused for all rows, so the 0 expected after the PHY row shows that the decode
        // resets phyerr. In the CRC row the code 0x17 is present but is not reported.
        h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &rs);
        EXPECT_EQ(rs.status, r.status);
        EXPECT_EQ(rs.phyerr, r.phyerr);
    }

    // Old chips take the rate from status word 3.
    h->mac_version = 13;
    h->mac_rev = 0;
    rxs(3) = 0x2du << 2;
    rxs(8) = 1 | 2;
    h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &rs);
    EXPECT_EQ(rs.rate, 0x2d);
}

TEST_F(HalDescTest, AggregateCounter)
{
    up();
    wyn_hal_rx_status rs{};
    struct step {
        // Bit 17 says the frame belongs to an aggregate, bit 16 that more subframes follow. The
        // steps must run in this order, since each expected count builds on the one before.
        ULONG s8;
        ULONG count;
    } steps[] = {
        {1 | 2 | 1u << 17 | 1u << 16, 1}, // first subframe, more follow
        {1 | 2 | 1u << 17 | 1u << 16, 2},
        {1 | 1u << 2 | 1u << 17 | 1u << 16, 2}, // a CRC error leaves it
        {1 | 1u << 4 | 1u << 17, 2},            // so does a PHY error
        {1 | 2 | 1u << 17, 0},                  // the last subframe
        {1 | 2 | 1u << 17 | 1u << 16, 1},
        {1 | 2, 0}, // outside an aggregate
        {1 | 2 | 1u << 17 | 1u << 16, 1},
        {1 | 1u << 2, 0}, // an erroneous frame outside an aggregate resets too
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.s8);
        rxs(8) = s.s8;
        h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &rs);
        // In spite of its name the field counts good subframes, not bytes.
        EXPECT_EQ(h->rx_byte_count, s.count);
    }
    h->rx_byte_count = 3;
    EXPECT_EQ(wh_get_and_clear_rx_count(h), 3u);
    EXPECT_EQ(h->rx_byte_count, 0u);
}

TEST_F(HalDescTest, CheckedDecodeAndKeyIndex)
{
    up();
    wyn_hal_desc next{};
    wyn_hal_rx_status rs{};
    rxs(8) = 1 | 2;
    // Register 0x0c holds the address of the descriptor the receive DMA is working on. A set done
    // bit is not enough while that address is the one passed in.
    sim_chip_set_reg(chip, 0x0c, 0x4000);
    EXPECT_EQ(h->ops.wh_proc_rx_desc_checked(h, &ds, 0x4000, &next, &rs), 15) << "DMA still on it";
    EXPECT_EQ(h->ops.wh_proc_rx_desc_checked(h, &ds, 0x4100, &next, &rs), 0);
    // Word 12 is status word 8 of the next descriptor. Once that one is done the DMA has moved
    // past ds, so the matching address no longer blocks the decode.
    next.hw[12] = 1;
    EXPECT_EQ(h->ops.wh_proc_rx_desc_checked(h, &ds, 0x4000, &next, &rs), 0);

    ULONG keyix = 0, status = 0;
    struct row {
        ULONG s8;
        int ret;
        ULONG keyix;
        ULONG status;
    } rows[] = {
        {0, 15, 0, WH_RXERR_INCOMP},
        {1 | 2 | 1u << 8 | 12u << 9, 0, 12, 0},
        {1 | 2, 0, 255, 0},
        {1 | 2 | 1u << 3, 0, 255, WH_RXERR_INCOMP},
        {1 | 1u << 3, 0, 255, 0},
        {1 | 1u << 31, 0, 255, WH_RXERR_INCOMP},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.s8);
        rxs(8) = r.s8;
        // The key index is reset per row, so the unfinished row expects this 0 untouched. status
        // is not reset, so the call has to write it each time. Without the valid bit 8 the index
        // reads 255.
        keyix = 0;
        EXPECT_EQ(h->ops.wh_get_rx_keyix(h, &ds, &keyix, &status), r.ret);
        EXPECT_EQ(keyix, r.keyix);
        EXPECT_EQ(status, r.status);
    }

    // Descriptor set-up: size, interrupt request, done bit cleared, status zeroed.
    std::fill(std::begin(ds.hw), std::end(ds.hw), 0xffffffffu);
    // The size field is 12 bits wide, so 0x1f00 is cut to 0xf00. The flag 0x20 turns into the
    // interrupt request at bit 13.
    h->ops.wh_setup_rx_desc(h, &ds, 0x1f00, 0x20);
    EXPECT_EQ(ds.hw[3], 0xf00u | 1u << 13);
    for (int w = 4; w < 24; w++)
        EXPECT_EQ(ds.hw[w], 0u);
}

TEST_F(HalDescTest, FilterBitsPerMode)
{
    struct row {
        // Columns: chip version, operating mode, requested flags, then the expected registers
        // 0x803c and 0x810c and bit 4 of 0x34. All rows gain 0x1400, and mode 6 adds 0x4000 except
        // on version 64. Flag 0x2000 gives PHY mask 0x20, flag 0x100 gives 0x2020000, and both
        // together give 0x2020020.
        ULONG version;
        ULONG opmode;
        ULONG flags;
        ULONG filter;
        ULONG phy;
        ULONG cfg34;
    } rows[] = {
        {128, 6, 0x1, 0x5401, 0, 0},
        {128, 1, 0x1, 0x1401, 0, 0},
        {64, 6, 0x1, 0x1401, 0, 0},
        {384, 6, 0x2000, 0x7400, 0x20, 0x10},
        {128, 1, 0x100, 0x1500, 0x2020000, 0x10},
        {128, 1, 0x12100, 0x3500, 0x2020020, 0x10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.version << " mode " << r.opmode << " flags " << r.flags);
        up(r.version);
        h->opmode = r.opmode;
        // Bit 4 starts as the opposite of what the row expects, so both setting and clearing it
        // are tested. The 0x5 beside it must survive.
        sim_chip_set_reg(chip, 0x34, 0x5 | (r.cfg34 ? 0 : 0x10));
        h->ops.wh_set_rx_filter(h, r.flags);
        EXPECT_EQ(sim_chip_reg(chip, 0x803c), r.filter);
        EXPECT_EQ(sim_chip_reg(chip, 0x810c), r.phy);
        EXPECT_EQ(sim_chip_reg(chip, 0x34), 0x5u | r.cfg34);
        EXPECT_EQ(h->ops.wh_get_rx_filter(h) & (1u << 8 | 1u << 13), r.flags & (1u << 8 | 1u << 13))
            << "the PHY-error bits fold back";
        // Register writes may be collected while the filter is set up. The zero shows that the
        // call leaves no buffering open behind it.
        EXPECT_EQ(h->buffered_write, 0u);
        down();
    }
}

TEST_F(HalDescTest, FilterSaveRestoreAndEvm)
{
    up();
    sim_chip_set_reg(chip, 0x803c, 0x1401);
    sim_chip_set_reg(chip, 0x34, 0x5);
    sim_chip_set_reg(chip, 0x810c, 0x20);
    sim_chip_set_reg(chip, 0x8338, 0x100);
    ULONG saved[4];
    h->ops.wh_save_rx_filter(h, saved);
    // Mode 1 opens everything and takes no notice of the saved filter value. Register 0x8338 only
    // gains its low eight bits, so 0x100 becomes 0x1ff.
    h->ops.wh_restore_rx_filter(h, 1, saved[0], saved[1], saved[2], saved[3]);
    EXPECT_EQ(sim_chip_reg(chip, 0x803c), 0xffffu);
    EXPECT_EQ(sim_chip_reg(chip, 0x34), 0x15u);
    EXPECT_EQ(sim_chip_reg(chip, 0x810c), 0xffffffffu);
    EXPECT_EQ(sim_chip_reg(chip, 0x8338), 0x1ffu);
    // Mode 0 puts the saved values back, in the order in which the save filled the array.
    h->ops.wh_restore_rx_filter(h, 0, saved[0], saved[1], saved[2], saved[3]);
    EXPECT_EQ(sim_chip_reg(chip, 0x803c), 0x1401u);
    EXPECT_EQ(sim_chip_reg(chip, 0x8338), 0x100u);
    h->ops.wh_set_rx_filter_bit5(h, 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x803c), 0x1421u);

    // The second argument is the wanted selection and the third asks for a query without a change.
    // The return value is the state before the call, so switching off returns 1 and the next query
    // returns 0.
    EXPECT_EQ(h->ops.wh_set_sel_evm(h, 0, 1), 1) << "on at attach";
    EXPECT_EQ(h->ops.wh_set_sel_evm(h, 0, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x8120) & 1u << 27, 0u);
    EXPECT_EQ(h->ops.wh_set_sel_evm(h, 0, 1), 0);
    EXPECT_EQ(h->ops.wh_set_sel_evm(h, 1, 0), 0);
    EXPECT_EQ(sim_chip_reg(chip, 0x8120) & 1u << 27, 1u << 27);
}

TEST_F(HalDescTest, ReceiveDmaStopAndAbort)
{
    up();
    h->ops.wh_enable_receive(h);
    EXPECT_EQ(h->ops.wh_stop_dma_receive(h, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x08) & 4, 0u);
    EXPECT_EQ(h->force_full_reset, 0u);

    // The stop above turned receive off, so it is enabled again before the stuck case.
    h->ops.wh_enable_receive(h);
    // The first flag makes the DMA stop hang, the second one, used further down, the abort.
    sim_chip_set_rx_stuck(chip, true, false);
    ULONGLONG t0 = plat_clock_now_us();
    EXPECT_EQ(h->ops.wh_stop_dma_receive(h, 0), 0);
    // Exact equality works because the clock moves with the waits of the driver itself: 100 x 100
    // us = 10000 us. A changed poll step or limit shows up here.
    EXPECT_EQ(plat_clock_now_us() - t0, 10000u) << "100 steps of 100 us";
    EXPECT_EQ(h->force_full_reset, 1u);

    sim_chip_set_reg(chip, 0x806c, 0x1f00000 | 0x5);
    EXPECT_EQ(h->ops.wh_set_rx_abort(h, 1), 1);
    // An abort sets bits 5 and 25 together, and lifting it clears both.
    EXPECT_EQ(sim_chip_reg(chip, 0x8048) & 0x2000020, 0x2000020u);
    EXPECT_EQ(h->ops.wh_set_rx_abort(h, 0), 1);
    EXPECT_EQ(sim_chip_reg(chip, 0x8048) & 0x2000020, 0u);
    sim_chip_set_rx_stuck(chip, false, true);
    EXPECT_EQ(h->ops.wh_set_rx_abort(h, 1), 0) << "the abort did not take";
    EXPECT_EQ(sim_chip_reg(chip, 0x8048) & 0x2000020, 0u) << "and is undone";

    // PCU receive: start clears the two bits, stop sets bit 5.
    h->ops.wh_stop_pcu_receive(h);
    EXPECT_EQ(sim_chip_reg(chip, 0x8048) & 0x20, 0x20u);
    EXPECT_EQ(sim_chip_reg(chip, 0x40), 4u);
    h->ops.wh_start_pcu_receive(h);
    EXPECT_EQ(sim_chip_reg(chip, 0x8048) & 0x2000020, 0u);
    EXPECT_EQ(sim_chip_reg(chip, 0x40), 0u);
}

TEST_F(HalDescTest, MonitorRecords)
{
    up();
    h->chans[0].chan = {2437, WH_CHAN_OFDM | WH_CHAN_2GHZ, 0};
    h->chans[0].max_reg_power = 20;
    h->curchan = &h->chans[0];
    // Mask 5 is chains 0 and 2. The records place the values of active chains without a gap, so
    // chain 2 takes the second slot.
    h->rx_chainmask_cur = 5;
    rxs(0) = 0x30 | 0x20u << 8 | 0x10u << 16 | 0x87u << 24;
    rxs(1) = 100 | 0x2au << 14;
    // Read from this word by mistake, bits 14 to 21 would give 0xfc instead of 0x2a.
    rxs(2) = 0x00ff0000; // the timestamp: its bits 14-21 are not the delimiter
    rxs(3) = 0x3;
    rxs(4) = 0x60 | 0x50u << 8 | 0x40u << 16 | 0x70u << 24;
    rxs(5) = 11;
    rxs(6) = 22;
    rxs(7) = 33;
    rxs(8) = 1 | 1u << 4 | 0x19u << 8 | 1u << 17 | 1u << 16;
    wyn_hal_rx_status &rs = ds.rs;
    // The decode has to come first: it fills ds.rs, from which the monitor records are built.
    h->ops.wh_proc_rx_desc(h, &ds, 0, 0, 0, 0, &rs);
    UCHAR a[64];
    wyn_hal_rx_mon_set set;
    // The filler makes the zero expected at byte 8 meaningful.
    std::memset(a, 0xee, sizeof a);
    h->ops.wh_fill_rx_status(h, a, &set, &ds);

    EXPECT_EQ(a[8], 0) << "no CRC error";
    EXPECT_EQ(a[9], 0x87);
    EXPECT_EQ(a[10] | a[11] << 8, 2437);
    EXPECT_EQ(a[15], 0x70);
    EXPECT_EQ(a[16] | a[17] << 8, 0x2 | 0x4 | 0x10 | 0x20 | 0x200);
    // (2437 - 2407) / 5 = 6.
    EXPECT_EQ(a[26], 6) << "channel number";
    EXPECT_EQ(a[27], 20);
    EXPECT_EQ(a[29], 0x5);
    const UCHAR consts[5] = {0, 3, 127, 0, 28};
    EXPECT_EQ(0, std::memcmp(a + 31, consts, 5));
    EXPECT_EQ(a[40], 2) << "two receive chains";
    // Chains 0 and 2 of mask 5 take the first two places.
    EXPECT_EQ(a[42], 0x30);
    EXPECT_EQ(a[43], 0x10);
    EXPECT_EQ(a[45], 0x60);
    EXPECT_EQ(a[46], 0x40);
    EXPECT_EQ(a[48], 11);
    EXPECT_EQ(a[52], 33) << "EVM words packed while the selection is on";
    EXPECT_EQ(a[60], 0x2a) << "delimiter";
    EXPECT_EQ(a[61], 0x19) << "PHY error code";

    EXPECT_EQ(set.rec_b[8], 0x8) << "PHY error";
    EXPECT_EQ(set.rec_b[12] | set.rec_b[13] << 8, 2437);
    // Signals turn into dBm by subtracting 96, here 112 - 96 = 16.
    EXPECT_EQ(set.rec_b[18], 0x70 - 96);
    EXPECT_EQ(set.flags[0], 0x2u | 0x4 | 0x10 | 0x20);
    EXPECT_EQ(reinterpret_cast<UCHAR *>(set.flags)[8], 0x2a) << "delimiter from status word 1, not the timestamp";
    EXPECT_EQ(set.rec_c[8], 0x2a);
    EXPECT_EQ(set.rec_c[11], 0x70);
    EXPECT_EQ(set.rec_c[12], 0x30);
    EXPECT_EQ(set.rec_c[24], static_cast<UCHAR>(0x30 - 96));
    // 160 is -96 stored in an unsigned byte.
    EXPECT_EQ(set.rec_c[25], 160);
    EXPECT_EQ(set.rec_c[40], 33);
}

} // namespace
