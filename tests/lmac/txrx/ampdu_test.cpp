// A-MPDU forming and aggregate completion on the descriptor road: the
// subframe count per window, the delimiter count, the out-of-order rule of
// the window's head and the verdict on each subframe of a completed
// aggregate.
#include <gtest/gtest.h>
#include <string>
#include "lmac/wyn_ampdu.h"
#include "tests/lmac/htc_tx_fixture.h"

namespace ampdu_test {

class AmpduMathTest : public LmacHtcTxTest {
protected:
    void SetUp() override
    {
        LmacHtcTxTest::SetUp();
        use_cap_table();
        an = ops->node_attach(sc, 0, &upper_node, 0);
        ASSERT_NE(an, nullptr);
    }
    void TearDown() override
    {
        if (an) {
            ops->node_cleanup(sc, an);
            ops->node_free(sc, an);
        }
        LmacHtcTxTest::TearDown();
    }
    int upper_node = 0;
    wyn_dev_node *an = nullptr;
};

TEST(AmpduLimits, SubframesPerAggregateFollowHalfTheWindow)
{
    struct row {
        USHORT baw;
        ULONG configured;
        ULONG want;
    } rows[] = {
        {64, 64, 32}, {64, 16, 16}, {16, 64, 16}, {32, 64, 32}, {63, 64, 63}, {128, 64, 64}, {8, 4, 4},
    };
    for (const row &r : rows)
        EXPECT_EQ(wyn_aggr_max_subframes(r.baw, r.configured), r.want)
            << "window " << r.baw << " configured " << r.configured;
}

TEST(AmpduLimits, HeadOutsideTheWindowIsOutOfOrderOnlyWhenBehind)
{
    struct row {
        const char *what;
        USHORT start, baw, seq;
        int want;
    } rows[] = {
        {"64 behind the start", 100, 64, 36, 1},
        {"just behind", 100, 64, 99, 1},
        {"next after the window: the window is closed", 100, 64, 164, 0},
        {"far ahead but within 4032", 100, 64, 4000, 0},
        {"more than 4032 ahead is behind", 0, 64, 4050, 1},
        {"wrapping window: next after it", 4090, 64, 58, 0},
        {"wrapping window: behind the start", 4090, 64, 4000, 1},
        {"wrapping window: past its end", 4090, 64, 59, 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(wyn_tx_seq_out_of_order(r.start, r.baw, r.seq), r.want) << r.what;
}

TEST(AmpduLimits, HtBitsPerSymbol)
{
    EXPECT_EQ(wyn_ht_bits_per_symbol(7, 0), 260u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(15, 0), 520u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(0, 1), 54u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(23, 1), 1620u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(31, 0), 1040u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(32, 0), 0u) << "no such MCS";
}

TEST_F(AmpduMathTest, DelimitersPerSubframe)
{
    struct row {
        const char *what;
        ULONG cap107, cap94;
        UCHAR weptkip;
        USHORT spacing;
        ULONG keytype;
        UCHAR rate;
        int ht40, sgi;
        ULONG len;
        ULONG want;
    } rows[] = {
        {"100 bytes without a key", 0x80, 0, 0, 0, 0, 0x87, 0, 0, 100, 38},
        {"101 bytes round up", 0x80, 0, 0, 0, 0, 0x87, 0, 0, 101, 38},
        {"102 bytes", 0x80, 0, 0, 0, 0, 0x87, 0, 0, 102, 38},
        {"103 bytes", 0x80, 0, 0, 0, 0, 0x87, 0, 0, 103, 38},
        {"252 bytes need none", 0x80, 0, 0, 0, 0, 0x87, 0, 0, 252, 0},
        {"the chip without the rule", 0, 0, 0, 0, 0, 0x87, 0, 0, 100, 0},
        {"TKIP adds the node's count", 0x80, 0, 3, 0, 3, 0x87, 0, 0, 300, 3},
        {"WEP adds the node's count", 0x80, 0, 3, 0, 1, 0x87, 0, 0, 100, 41},
        {"AES adds 12 when the chip asks", 0x80, 1, 3, 0, 2, 0x87, 0, 0, 300, 12},
        {"AES adds nothing otherwise", 0x80, 0, 3, 0, 2, 0x87, 0, 0, 300, 0},
        // 8 us at MCS 7, 20 MHz: 2 symbols of 260 bits = 65 bytes.
        {"start spacing fills a short frame", 0, 0, 0, 8, 0, 0x87, 0, 0, 25, 10},
        {"start spacing with short guard", 0, 0, 0, 4, 0, 0x87, 0, 1, 25, 1},
        {"start spacing below one symbol", 0, 0, 0, 1, 0, 0x87, 0, 0, 10, 5},
        {"spacing leaves a larger count", 0x80, 0, 0, 8, 0, 0x87, 0, 0, 25, 57},
        {"long frame needs no spacing", 0, 0, 0, 8, 0, 0x87, 1, 0, 1500, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        caps().clear();
        set_cap(107, r.cap107);
        set_cap(94, r.cap94);
        an->an_weptkip_delim = r.weptkip;
        an->an_mpdudensity = r.spacing;
        EXPECT_EQ(wyn_ampdu_num_delims(sc, an, r.keytype, r.rate, r.ht40, r.sgi, r.len), r.want);
    }
}

TEST_F(AmpduMathTest, APeerAskingForExtraDelimitersGetsAtLeastTwo)
{
    set_cap(107, 0x80);
    callbacks().node_extradelim = [](PVOID) { return 1; };
    EXPECT_EQ(wyn_ampdu_num_delims(sc, an, 0, 0x87, 0, 0, 400), 2u);
    EXPECT_EQ(wyn_ampdu_num_delims(sc, an, 0, 0x87, 0, 0, 100), 38u);
}

TEST(AmpduVerdict, EachSubframeAgainstTheBlockAck)
{
    // Block ack from 10 with bits 0, 1 and 63 set.
    wyn_aggr_ba ba{1, 1, 1, 10, {0x3, 0x80000000}, 0};
    struct row {
        const char *what;
        wyn_aggr_ba ba;
        USHORT seq;
        ULONG retries;
        wyn_subframe_verdict want;
    } rows[] = {
        {"first bit", ba, 10, 0, WYN_SUBFRAME_ACKED},
        {"last bit", ba, 73, 0, WYN_SUBFRAME_ACKED},
        {"missing", ba, 12, 0, WYN_SUBFRAME_RETRY},
        {"missing for the tenth time", ba, 12, 9, WYN_SUBFRAME_RETRY},
        {"missing for the 11th time", ba, 12, 10, WYN_SUBFRAME_GIVEN_UP},
        {"64 past the start", ba, 74, 0, WYN_SUBFRAME_RETRY},
        {"before the start", ba, 9, 0, WYN_SUBFRAME_RETRY},
        {"no block ack", {1, 1, 0, 10, {0x3, 0}, 0}, 10, 0, WYN_SUBFRAME_RETRY},
        {"chip failed the aggregate", {1, 0, 1, 10, {0x3, 0}, 0}, 10, 0, WYN_SUBFRAME_RETRY},
        {"single frame done", {0, 1, 0, 0, {0, 0}, 0}, 500, 0, WYN_SUBFRAME_ACKED},
        {"single frame failed", {0, 0, 0, 0, {0, 0}, 0}, 500, 3, WYN_SUBFRAME_RETRY},
        {"drained: no retry", {1, 1, 1, 10, {0x3, 0}, 1}, 12, 0, WYN_SUBFRAME_GIVEN_UP},
        {"drained but acknowledged", {1, 1, 1, 10, {0x3, 0}, 1}, 11, 0, WYN_SUBFRAME_ACKED},
        {"block ack across the wrap", {1, 1, 1, 4094, {0x8, 0}, 0}, 1, 0, WYN_SUBFRAME_ACKED},
    };
    for (const row &r : rows)
        EXPECT_EQ(wyn_aggr_subframe_verdict(&r.ba, r.seq, r.retries), r.want) << r.what;
}

} // namespace ampdu_test
