// A-MPDU forming and aggregate completion on the descriptor road: the
// subframe count per window, the delimiter count, the out-of-order rule of
// the window's head and the verdict on each subframe of a completed
// aggregate.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include "lmac/wyn_ampdu.h"
#include "sim/sim_air.h"
#include "os/win_nwf/Mp_send.h"
#include "sim/sim_desc_engine.h"
#include "tests/lmac/txrx/lagg_fixture.h"
#include "tests/lmac/txrx/txq_fixture.h"

namespace ampdu_test {

// Tests aggregate forming and completion at three levels. The first group checks the arithmetic
// and the verdict rules on plain values, with a real node where its fields matter. AmpduTest then
// builds a window by hand, queues records on a TID, forms or schedules them under the queue lock
// and completes them with an invented status. AmpduEngineTest sends real frames through the
// simulated descriptor engine instead. Window slots and records are shared state: a chain that is
// only formed must have its slots released and its records completed by the test itself.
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
        // The tear-down also runs after a failed attach in SetUp, so the node may be null.
        if (an) {
            ops->node_cleanup(sc, an);
            ops->node_free(sc, an);
        }
        LmacHtcTxTest::TearDown();
    }
    int upper_node = 0;
    wyn_dev_node *an = nullptr;
};

// Only windows of 64 and more are halved: 64 gives 32 and 128 gives 64, while 63 stays 63. The
// configured count then caps the result, as 16 does for a window of 64.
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

// Out of order means the frame can never fit and is discarded. A number just past the window
// merely waits for room: from 4090 the window of 64 ends before 4154, which wraps to 58, and 58
// gives 0.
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

// The second argument selects 40 MHz. Each further group of eight MCS values adds a stream: MCS 7
// carries 260 bits, MCS 15 twice that and MCS 31 four times.
TEST(AmpduLimits, HtBitsPerSymbol)
{
    EXPECT_EQ(wyn_ht_bits_per_symbol(7, 0), 260u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(15, 0), 520u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(0, 1), 54u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(23, 1), 1620u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(31, 0), 1040u);
    EXPECT_EQ(wyn_ht_bits_per_symbol(32, 0), 0u) << "no such MCS";
}

// With capability 107 set, a short subframe is filled up to 252 bytes with four-byte delimiters,
// rounded up. 100 bytes lack 152, which is 38 delimiters, and 103 bytes lack 149, which still
// takes 38.
TEST_F(AmpduMathTest, DelimitersPerSubframe)
{
    struct row {
        const char *what;
        ULONG cap107, cap94;
        UCHAR weptkip;
        USHORT spacing;
        // Key types as the rows use them: 0 none, 1 WEP, 2 AES, 3 TKIP. The cipher's extra is
        // added to the fill, so WEP at 100 bytes needs 38 + 3 = 41.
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
        // Start spacing gives a second minimum, and the larger count wins. At least one symbol is
        // counted and the division rounds down: with 4 us and short guard, one symbol of 260 bits
        // is 32 bytes, so a 25-byte frame lacks 7 and gets one delimiter. A 25-byte frame with
        // both rules lacks 227 bytes to 252 and gets 57, not 10.
        EXPECT_EQ(wyn_ampdu_num_delims(sc, an, r.keytype, r.rate, r.ht40, r.sgi, r.len), r.want);
    }
}

TEST_F(AmpduMathTest, APeerAskingForExtraDelimitersGetsAtLeastTwo)
{
    set_cap(107, 0x80);
    callbacks().node_extradelim = [](PVOID) { return 1; };
    // The extra is a minimum and not an addition: 400 bytes would need none and get two, while 100
    // bytes keep their 38.
    EXPECT_EQ(wyn_ampdu_num_delims(sc, an, 0, 0x87, 0, 0, 400), 2u);
    EXPECT_EQ(wyn_ampdu_num_delims(sc, an, 0, 0x87, 0, 0, 100), 38u);
}

TEST(AmpduVerdict, EachSubframeAgainstTheBlockAck)
{
    // Block ack from 10 with bits 0, 1 and 63 set.
    wyn_aggr_ba ba{1, 1, 1, 10, {0x3, 0x80000000}, 0};
    // The last field of the block ack marks a drained queue, where a missing subframe is given up
    // at once because nothing will be sent again.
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
    // A subframe's bit is its distance from the start, modulo 4096: from 4094, number 1 is bit 3,
    // and from 10, number 73 is bit 63, the top of the second word. 74 falls outside the map and
    // counts as missing. A single frame ignores the map and goes by the done field alone. Ten
    // earlier retries are the limit, so the 11th miss gives up.
    for (const row &r : rows)
        EXPECT_EQ(wyn_aggr_subframe_verdict(&r.ba, r.seq, r.retries), r.want) << r.what;
}

} // namespace ampdu_test

namespace ampdu_form_test {

// HT MCS 7 at index 0 of a test rate table: every frame's series is HT.
wyn_hal_rate_table ampdu_test_ht_table()
{
    // Entry 0 is the HT rate and names entry 1 as its control rate, so both must be valid.
    wyn_hal_rate_table t{};
    t.rate_count = 2;
    t.info[0].valid = 1;
    t.info[0].rate_code = 0x87;
    t.info[0].control_rate = 1;
    t.info[1].valid = 1;
    t.info[1].rate_code = 0x0B;
    return t;
}

class AmpduTest : public LaggTxTest {
protected:
    void SetUp() override
    {
        LaggTxTest::SetUp();
        // The block-ack request callback is a plain function pointer and finds the running fixture
        // through this static.
        aself_ = this;
        table_ = ampdu_test_ht_table();
        // Saved because table_ dies with the fixture, and TearDown must not leave the softc
        // pointing at it.
        saved_rates_ = sc->sc_currates;
        sc->sc_currates = &table_;
        // Both limits are set high, so that a test's window or its own setting decides the size of
        // an aggregate.
        sc->sc_config.ampdu_subframes = 64;
        sc->sc_config.ampdu_limit = 65535;
        an->an_maxampdu = 0;
        sc->sc_opmode = 1;
        callbacks().send_bar = [](PVOID, ULONG t, ULONG seq) {
            aself_->bars.push_back({t, seq});
            return 0;
        };
        txq = data_q();
    }
    void TearDown() override
    {
        sc->sc_currates = saved_rates_;
        aself_ = nullptr;
        LaggTxTest::TearDown();
    }
    // Opens the window directly, without a request and response. Head and tail go back to 0, so it
    // may be called only when no subframe is in flight. It leaves the queue and the paused count
    // as they are, so a test that ended paused has to clear that itself.
    wyn_tx_tid *agree(int t, USHORT baw, USHORT start = 0)
    {
        wyn_tx_tid *tid = &an->an_tx_tid[t];
        tid->state |= WYN_TID_AGGR_ACTIVE;
        tid->baw_size = baw;
        tid->seq_start = start;
        tid->seq_next = start;
        tid->baw_head = tid->baw_tail = 0;
        return tid;
    }
    // The flag marks the record as a candidate for aggregation. Records are appended, so the order
    // of seqs is the order on the queue.
    void enqueue(wyn_tx_tid *tid, std::initializer_list<int> seqs, ULONG len = 100)
    {
        for (int s : seqs) {
            wyn_buf *bf = record(static_cast<USHORT>(s), len, static_cast<UCHAR>(tid->tidno));
            ASSERT_NE(bf, nullptr);
            bf->bf_flags2 |= WYN_BUF2_AMPDU;
            wyn_buf_list l = one_list(bf);
            wyn_buf_list_splice(&tid->buf_q, &l);
        }
    }
    // Forms one aggregate without queueing it to the hardware. Each subframe then holds a window
    // slot and its record, and the caller has to give back both.
    int form(wyn_tx_tid *tid, wyn_buf_list *out, int *n)
    {
        wyn_buf *last = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        int st = wyn_tx_form_aggr(sc, txq, tid, out, &last, 0, n);
        KeReleaseSpinLock(&txq->axq_lock, irql);
        return st;
    }
    // Follows bf_next_sub, which ends with the aggregate. bf_next also leads on to whatever was
    // queued behind it.
    static std::vector<int> subframes(const wyn_buf *first)
    {
        std::vector<int> out;
        for (const wyn_buf *bf = first; bf; bf = bf->bf_next_sub)
            out.push_back(bf->bf_seqno);
        return out;
    }
    // Sends what the TID has through the scheduler and takes the queued
    // chain back as the completion pass would.
    wyn_buf_list send(wyn_tx_tid *tid)
    {
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        wyn_tx_sched_aggr(sc, txq, tid);
        KeReleaseSpinLock(&txq->axq_lock, irql);
        return take_queue(txq);
    }
    // Stands in for the chip's report. start is the first number of the block ack and bit n of
    // bits_low acknowledges start + n. Without ba the map carries no meaning.
    void complete(wyn_buf_list *l, int txok, bool ba, ULONG bits_low = 0, USHORT start = 0)
    {
        wyn_hal_tx_status ts{};
        ts.flags = ba ? WH_TXSTAT_BA : 0;
        ts.seqno = start;
        ts.ba_low = bits_low;
        wyn_tx_complete_aggr(sc, txq, l->first, l, &ts, txok);
    }
    // Fails what is still queued on the TID so that the records return to the pool. The queue is
    // moved to a private list first and then completed one frame at a time.
    void fail_all(wyn_tx_tid *tid)
    {
        wyn_buf_list rest;
        wyn_buf_list_init(&rest);
        wyn_buf_list_splice(&rest, &tid->buf_q);
        while (wyn_buf *bf = rest.first) {
            wyn_buf_list one;
            wyn_buf_list_init(&one);
            wyn_buf_list_take_through(&rest, bf, &one);
            wyn_tx_complete_buf(sc, bf, &one, 0, 0, 0);
        }
    }

    struct bar {
        ULONG tid, seq;
    };
    static AmpduTest *aself_;
    wyn_hal_rate_table table_{};
    const wyn_hal_rate_table *saved_rates_ = nullptr;
    wyn_txq *txq = nullptr;
    std::vector<bar> bars;
};
AmpduTest *AmpduTest::aself_ = nullptr;

TEST_F(AmpduTest, SubframesPerAggregateByWindowAndSetting)
{
    struct row {
        USHORT baw;
        ULONG configured;
        int want;
    } rows[] = {{64, 64, 32}, {16, 64, 16}, {64, 10, 10}};
    for (const row &r : rows) {
        SCOPED_TRACE("window " + std::to_string(r.baw) + " configured " + std::to_string(r.configured));
        sc->sc_config.ampdu_subframes = r.configured;
        wyn_tx_tid *tid = agree(0, r.baw);
        // Frames left over, 2 of 34 in the first row, show that the limit ended the aggregate and
        // not an empty queue.
        for (int s = 0; s < 34; ++s) // more than half the largest window
            enqueue(tid, {s});
        wyn_buf_list chain;
        int n = 0;
        // Window 16 is used up by 16 subframes and closes. In the other rows the subframe limit is
        // reached while the window still has room.
        EXPECT_EQ(form(tid, &chain, &n), r.baw == 16 ? WYN_AGGR_BAW_CLOSED : WYN_AGGR_LIMITED);
        ASSERT_EQ(n, r.want);
        std::vector<int> want;
        for (int s = 0; s < r.want; ++s)
            want.push_back(s);
        EXPECT_EQ(subframes(chain.first), want);
        EXPECT_EQ(chain.first->bf_nframes, r.want);
        // The plain difference works because agree put both indices at 0, so they cannot have
        // wrapped.
        EXPECT_EQ(tid->baw_tail - tid->baw_head, r.want) << "every subframe holds its window slot";
        // This chain never goes through aggregate completion, so its slots are released here. That
        // has to come before the records are completed, since the loop still follows their links.
        for (wyn_buf *bf = chain.first; bf; bf = bf->bf_next_sub)
            wyn_tx_update_baw(sc, tid, bf->bf_seqno);
        while (wyn_buf *bf = chain.first) {
            wyn_buf_list one;
            wyn_buf_list_init(&one);
            wyn_buf_list_take_through(&chain, bf, &one);
            wyn_tx_complete_buf(sc, bf, &one, 1, 0, 0);
        }
        // Returns the frames that did not fit, 24 in the last row, so the next row starts with an
        // empty queue.
        fail_all(tid);
    }
}

TEST_F(AmpduTest, DelimitersAndLengthOfAnAggregate)
{
    set_cap(107, 0x80);
    use_cap_table();
    wyn_tx_tid *tid = agree(0, 64);
    enqueue(tid, {0, 1});
    wyn_buf_list chain;
    int n = 0;
    form(tid, &chain, &n);
    ASSERT_EQ(n, 2);
    // The count comes from the 100 bytes alone, since 104 would give 37, while the aggregate's
    // length uses the full 104. Together that is 104 + 152 + 104 = 360.
    EXPECT_EQ(chain.first->bf_ndelim, 38) << "a 100-byte frame fills up to 252 bytes";
    // 104 + 0 pad + 38 delimiters + 104; the last padding is not counted.
    EXPECT_EQ(chain.first->bf_al, 104 + 4 * 38 + 104);
    for (wyn_buf *bf = chain.first; bf; bf = bf->bf_next_sub)
        wyn_tx_update_baw(sc, tid, bf->bf_seqno);
    while (wyn_buf *bf = chain.first) {
        wyn_buf_list one;
        wyn_buf_list_init(&one);
        wyn_buf_list_take_through(&chain, bf, &one);
        wyn_tx_complete_buf(sc, bf, &one, 1, 0, 0);
    }
}

TEST_F(AmpduTest, AHeadBehindTheWindowIsDiscarded)
{
    wyn_tx_tid *tid = agree(0, 64, 100);
    // 36 is 64 behind the start. It never had a window slot, and discarding it must not stop the
    // forming, so 100 and 101 still leave together.
    enqueue(tid, {36, 100, 101});
    wyn_buf_list chain;
    int n = 0;
    form(tid, &chain, &n);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].seq, 36);
    EXPECT_NE(done[0].flags, 0u) << "completed as failed";
    EXPECT_EQ(subframes(chain.first), (std::vector<int>{100, 101}));
    for (wyn_buf *bf = chain.first; bf; bf = bf->bf_next_sub)
        wyn_tx_update_baw(sc, tid, bf->bf_seqno);
    while (wyn_buf *bf = chain.first) {
        wyn_buf_list one;
        wyn_buf_list_init(&one);
        wyn_buf_list_take_through(&chain, bf, &one);
        wyn_tx_complete_buf(sc, bf, &one, 1, 0, 0);
    }
}

TEST_F(AmpduTest, PartialBlockAckRetriesTheMissingSubframeUntilABar)
{
    wyn_tx_tid *tid = agree(3, 64);
    enqueue(tid, {0, 1, 2});
    wyn_buf_list sent = send(tid);
    ASSERT_EQ(subframes(sent.first), (std::vector<int>{0, 1, 2}));
    // 0x5 sets bits 0 and 2, counted from start 0.
    complete(&sent, 1, true, 0x5); // 0 and 2 acknowledged
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].seq, 0);
    EXPECT_EQ(done[1].seq, 2);
    ASSERT_EQ(seqs(&tid->buf_q), std::vector<int>{1}) << "the missing one waits at the head";
    EXPECT_TRUE(tid->buf_q.first->bf_mpdu->data[1] & 0x08) << "Retry bit";
    // 2 is acknowledged as well, but the start can only pass slots without a gap, so it stops at
    // 1.
    EXPECT_EQ(tid->seq_start, 1) << "the window moved up to the missing subframe";
    // The partial block ack was the first miss. Misses 2 to 10 put the frame back at the head, and
    // the 11th, after ten retries, gives it up.
    for (int miss = 2; miss <= 11; ++miss) {
        SCOPED_TRACE("miss " + std::to_string(miss));
        sent = send(tid);
        ASSERT_EQ(subframes(sent.first), std::vector<int>{1});
        complete(&sent, 0, false);
        if (miss <= 10) {
            EXPECT_EQ(seqs(&tid->buf_q), std::vector<int>{1});
            EXPECT_TRUE(bars.empty());
        }
    }
    ASSERT_EQ(done.size(), 3u) << "each frame completed exactly once";
    EXPECT_EQ(done[2].seq, 1);
    EXPECT_NE(done[2].flags, 0u) << "given up";
    ASSERT_EQ(bars.size(), 1u) << "a block-ack request after the give-up";
    EXPECT_EQ(bars[0].tid, 3u);
    // Giving up 1 closes the last gap, so the start jumps over the already acknowledged 2 to 3,
    // and the peer is told to move there.
    EXPECT_EQ(bars[0].seq, 3u) << "the window moved past every subframe sent";
    EXPECT_EQ(tid->paused, 1) << "paused until the request completes";
    EXPECT_TRUE(wyn_buf_list_empty(&tid->buf_q));
    // A record lost or returned twice on any of the eleven rounds would change this count.
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), free_at_start) << "every record back";
}

// A tear-down with subframes in flight waits paused; the completion that
// empties the window ends it (agreement off, attempts and status reset, the
// TID resumed), and a subframe missing from the block ack is then given up,
// not sent again, and asks for no block-ack request.
TEST_F(AmpduTest, ATearDownEndsWhenTheAggregateLeavesTheWindow)
{
    const struct {
        const char *name;
        ULONG acked;
        size_t sent_ok;
    } rows[] = {{"all acknowledged", 0x7, 3}, {"one missing", 0x5, 2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        done.clear();
        bars.clear();
        wyn_tx_tid *tid = agree(5, 64);
        // Not zero before the tear-down, so that the reset checked below is visible.
        tid->addba_exchangeattempts = 3;
        tid->addba_exchangestatuscode = 0;
        enqueue(tid, {0, 1, 2});
        wyn_buf_list sent = send(tid);
        ASSERT_EQ(subframes(sent.first), (std::vector<int>{0, 1, 2}));
        // Called between sending and completion, while three subframes hold slots, so the
        // tear-down cannot finish yet.
        wyn_tx_aggr_teardown(sc, an, 5);
        EXPECT_EQ(tid->cleanup_inprogress, 1);
        EXPECT_EQ(tid->paused, 1);
        EXPECT_TRUE(tid->state & WYN_TID_AGGR_ACTIVE) << "the window still holds frames";
        // With 0x5, subframe 1 is missing for the first time only. Outside a tear-down it would go
        // back to the queue.
        complete(&sent, 1, true, r.acked);
        ASSERT_EQ(done.size(), 3u) << "each subframe completed once";
        size_t ok = 0;
        for (const auto &d : done)
            ok += d.flags == 0;
        EXPECT_EQ(ok, r.sent_ok);
        EXPECT_FALSE(tid->state & WYN_TID_AGGR_ACTIVE);
        EXPECT_EQ(tid->cleanup_inprogress, 0);
        // agree does not touch this field, so the second row depends on the TID being resumed
        // here.
        EXPECT_EQ(tid->paused, 0) << "resumed";
        EXPECT_EQ(tid->addba_exchangeattempts, 0);
        EXPECT_EQ(tid->addba_exchangestatuscode, WYN_ADDBA_STATUS_NONE);
        EXPECT_TRUE(wyn_buf_list_empty(&tid->buf_q)) << "nothing sent again";
        EXPECT_TRUE(bars.empty());
        EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), free_at_start) << "every record back";
    }
}

TEST_F(AmpduTest, APeerThatNeverSendsABlockAckCostsOneResetPerGiveUp)
{
    struct row {
        const char *what;
        ULONG opmode;
        bool ignore;
        LONG want_resets;
    } rows[] = {
        {"station", 1, false, 1},
        {"station told to ignore it", 1, true, 0},
        {"access point", 6, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        done.clear();
        bars.clear();
        sc->sc_opmode = r.opmode;
        if (r.ignore)
            sc->sc_flags3 |= WYN_F3_IGNORE_NO_BA;
        else
            sc->sc_flags3 &= ~WYN_F3_IGNORE_NO_BA;
        wyn_tx_tid *tid = agree(0, 64);
        // Cleared by hand because a give-up pauses the TID until its block-ack request completes,
        // and here nothing completes it.
        tid->paused = 0;
        enqueue(tid, {0, 1});
        // The counter runs on across the rows, so only the difference is compared.
        const LONG resets = sc->sc_reset_asks;
        // Eleven rounds are one first try and ten retries, after which both subframes reach the
        // limit together. Two frames given up in one completion still ask for just one reset.
        for (int round = 0; round < 11; ++round) {
            wyn_buf_list sent = send(tid);
            ASSERT_EQ(subframes(sent.first), (std::vector<int>{0, 1}));
            complete(&sent, 1, false); // done, but no block ack came back
        }
        EXPECT_EQ(sc->sc_reset_asks - resets, r.want_resets);
        EXPECT_EQ(done.size(), 2u) << "both given up, once each";
        EXPECT_TRUE(wyn_buf_list_empty(&tid->buf_q));
        tid->paused = 0;
    }
}

// Host sequence numbering: the TID's next number goes into the header and
// the control record, counting modulo 4096, unless the frame keeps its own.
TEST_F(AmpduTest, HostNumbersAggregatedFrames)
{
    struct row {
        const char *what;
        UCHAR host;
        ULONG protect;
        USHORT seq_next;
        int want_seq;       // in the header and the record
        USHORT want_next;
        bool want_flag;     // frame-kind flag 0x100
    } rows[] = {
        {"numbered by the host", 1, 0, 7, 7, 8, true},
        {"across the wrap", 1, 0, 4095, 4095, 0, true},
        {"the frame keeps its number", 1, 0x200, 7, 300, 7, false},
        {"host numbering off", 0, 0, 7, 300, 7, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        done.clear();
        sc->sc_host_seqno = r.host;
        wyn_tx_tid *tid = agree(0, 64, r.seq_next);
        // The record's header carries 300, so a number written by the host can be told from one
        // the frame kept.
        wyn_buf *bf = record(300);
        ASSERT_NE(bf, nullptr);
        wyn_buf_list l = one_list(bf);
        wyn_tx_control c{};
        c.protect = r.protect;
        c.seqno = 300;
        c.tidno = 0;
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        EXPECT_EQ(wyn_tx_send_ampdu(sc, txq, tid, &l, &c), 0);
        KeReleaseSpinLock(&txq->axq_lock, irql);
        // Header, record and control block must agree, because the block ack is matched by the
        // record's number while the peer sees the header's.
        EXPECT_EQ(seq_of(bf->bf_mpdu), r.want_seq);
        EXPECT_EQ(bf->bf_seqno, r.want_seq);
        EXPECT_EQ(c.seqno, r.want_seq);
        EXPECT_EQ(tid->seq_next, r.want_next);
        EXPECT_EQ((c.kind_flags & 0x100) != 0, r.want_flag);
        EXPECT_TRUE(bf->bf_flags2 & WYN_BUF2_AMPDU);
        wyn_buf_list sent = take_queue(txq);
        wyn_buf_list all;
        wyn_buf_list_init(&all);
        // The frame may have gone to the hardware queue or still wait on the TID, so both are
        // gathered before the single completion.
        wyn_buf_list_splice(&all, &sent);
        wyn_buf_list_splice(&all, &tid->buf_q);
        ASSERT_EQ(seqs(&all), std::vector<int>{r.want_seq});
        // No block ack is needed here: a frame sent alone counts as acknowledged when the chip
        // reports it done.
        complete(&all, 1, false);
        EXPECT_EQ(done.size(), 1u) << "completed once";
    }
}

// An access point sending a MIMO rate to a peer in dynamic SM power save
// splits at the burst duration and sends the rest as a burst aggregate of
// one try behind the first.
TEST_F(AmpduTest, MimoBurstSplitsForAPeerInDynamicPowerSave)
{
    sc->sc_opmode = 6;
    sc->sc_burst_dur = 300;
    an->an_smps = 2;
    wyn_tx_tid *tid = agree(0, 64);
    enqueue(tid, {0, 1, 2, 3, 4});
    // The hint is set on the first rate series of each queued record, before the scheduler reads
    // them.
    for (wyn_buf *bf = tid->buf_q.first; bf; bf = bf->bf_next)
        bf->bf_rcs[0].flags = WYN_RS_PROT_HINT;
    wyn_buf_list sent = send(tid);
    ASSERT_EQ(seqs(&sent), (std::vector<int>{0, 1, 2, 3, 4}));
    wyn_buf *first = sent.first;
    EXPECT_EQ(subframes(first), (std::vector<int>{0, 1})) << "split where the burst duration ends";
    // The second aggregate starts at the record behind the last subframe of the first, which only
    // bf_next reaches.
    wyn_buf *second = first->bf_next_sub->bf_next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(subframes(second), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(second->bf_rcs[0].tries, 1) << "the burst aggregate gets one try";
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(second->bf_rcs[i].tries, 0) << "and no other series";
    EXPECT_EQ(tid->baw_tail - tid->baw_head, 5);
    // Both acknowledged: every frame completes once and the window empties.
    wyn_buf_list one;
    wyn_buf_list_init(&one);
    // Cuts the list after the first aggregate, because one completion call takes exactly one
    // aggregate.
    wyn_buf_list_take_through(&sent, first->bf_next_sub, &one);
    complete(&one, 1, true, 0x3, 0);
    // The second block ack starts at 2, so 0x7 covers 2, 3 and 4. Together with the first it
    // empties all five slots.
    complete(&sent, 1, true, 0x7, 2);
    EXPECT_EQ(done.size(), 5u);
    EXPECT_EQ(tid->seq_start, 5);
}

// The scheduler serves one TID per pass: a paused TID is passed over and
// keeps its place; a TID without agreement goes out frame by frame.
TEST_F(AmpduTest, SchedulerPassesOverAPausedTidAndKeepsItsPlace)
{
    wyn_tx_tid *held = agree(0, 64);
    // TID 3 never gets an agreement, and it shares category 0 with TID 0, so both wait in the same
    // list.
    wyn_tx_tid *plain = &an->an_tx_tid[3];
    enqueue(held, {10, 11});
    enqueue(plain, {20, 21, 22});
    KIRQL irql;
    KeAcquireSpinLock(&txq->axq_lock, &irql);
    // The held TID is queued first, so the scheduler meets it before the one it can serve.
    // Queueing, pausing and scheduling happen under one hold of the queue lock.
    wyn_tx_queue_tid(txq, held);
    wyn_tx_queue_tid(txq, plain);
    held->paused = 1;
    wyn_txq_schedule(sc, txq);
    KeReleaseSpinLock(&txq->axq_lock, irql);
    wyn_buf_list sent = take_queue(txq);
    EXPECT_EQ(seqs(&sent), (std::vector<int>{20, 21, 22})) << "the unpaused TID, each frame alone";
    EXPECT_EQ(seqs(&held->buf_q), (std::vector<int>{10, 11}));
    EXPECT_TRUE(held->flags & WYN_TID_SCHED) << "still scheduled";
    EXPECT_EQ(an->an_tx_ac[0].tid_first, held) << "at the head of its category";
    // These frames went out singly and have no window slots, so completing their records is
    // enough.
    while (wyn_buf *bf = sent.first) {
        wyn_buf_list one;
        wyn_buf_list_init(&one);
        wyn_buf_list_take_through(&sent, bf, &one);
        wyn_tx_complete_buf(sc, bf, &one, 1, 0, 0);
    }

    KeAcquireSpinLock(&txq->axq_lock, &irql);
    held->paused = 0;
    wyn_txq_schedule(sc, txq);
    KeReleaseSpinLock(&txq->axq_lock, irql);
    sent = take_queue(txq);
    EXPECT_EQ(seqs(&sent), (std::vector<int>{10, 11}));
    EXPECT_TRUE(sent.first->bf_flags2 & WYN_BUF2_AGGR) << "the TID with an agreement sends an aggregate";
    EXPECT_EQ(txq->axq_acq_first, nullptr) << "nothing left to schedule";
    complete(&sent, 1, true, 0x3, 10);
    EXPECT_EQ(done.size(), 5u);
    // The window began at 0, but 0 to 9 were never sent and their slots are empty, so the start
    // runs past them and past 10 and 11.
    EXPECT_EQ(held->seq_start, 12);
}

} // namespace ampdu_form_test

namespace ampdu_engine_test {

// End to end on the descriptor road: frames sent through the per-frame
// send, aggregated by the scheduler, put on the air by the simulated
// descriptor engine, and completed against the block ack it reports.
class AmpduEngineTest : public TxqTest {
protected:
    void SetUp() override
    {
        TxqTest::SetUp();
        start_engine(32);
        ASSERT_EQ(ops->vap_attach(sc, 0, &upper_vap, 1, 1, 0), 0);
        an = ops->node_attach(sc, 0, &upper_node, 0);
        ASSERT_NE(an, nullptr);
        // Every frame at HT MCS 7: aggregates are allowed.
        table_ = ampdu_form_test::ampdu_test_ht_table();
        saved_rates_ = sc->sc_currates;
        sc->sc_currates = &table_;
        // Index 0 is the HT entry of the test table, so a fall to the lowest rate still permits
        // aggregates.
        sc->sc_minrateix = 0;
        sc->sc_flags |= WYN_F_TXAGGR;
        sc->sc_config.ampdu_subframes = 64;
        sc->sc_config.ampdu_limit = 65535;
        an->an_maxampdu = 0;
        tid = &an->an_tx_tid[0];
        // Only the agreement flag is set. Window size and start are those that attaching the node
        // left.
        tid->state |= WYN_TID_AGGR_ACTIVE;
    }
    void TearDown() override
    {
        if (an) {
            // Drained first, since queued records still refer to the node that the next calls
            // clean up and free.
            wyn_drain_txdataq(sc, 0);
            ops->node_cleanup(sc, an);
            ops->node_free(sc, an);
            ops->vap_detach(sc, 0);
        }
        // Still null if SetUp stopped before saving the table.
        if (saved_rates_)
            sc->sc_currates = saved_rates_;
        TxqTest::TearDown();
    }
    // A QoS data frame of TID 0 with the sequence number, an aggregate candidate.
    NTSTATUS send_qos(UCHAR seq)
    {
        wbuf *b = data_frame(100);
        if (!b)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Turns the helper's frame into QoS data with its own number and a clear Retry bit, so
        // that a set bit on the air can only come from a retry.
        b->data[0] = 0x88;
        b->data[1] = 0;
        b->data[22] = static_cast<UCHAR>(seq << 4);
        b->data[23] = static_cast<UCHAR>(seq >> 4);
        wyn_tx_control c = data_ctl();
        c.an = an;
        c.qnum = static_cast<ULONG>(be_qnum());
        c.frmlen = static_cast<USHORT>(b->pkt_len + 4);
        c.kind_flags = 0x2 | 0x10;
        c.tidno = 0;
        c.seqno = seq;
        SCATTER_GATHER_ELEMENT sg{};
        // The engine is simulated and reads host memory, so the buffer's own pointer serves as its
        // bus address.
        sg.Address.QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(b->data));
        sg.Length = b->pkt_len;
        NTSTATUS s = wyn_tx_start_dma(b, &sg, 1, &c);
        // A failed send leaves the frame with the caller. After success the completion path owns
        // it.
        if (s != STATUS_SUCCESS)
            wbuf_free(b);
        return s;
    }
    // Sequence numbers of the frames on the air, in order, and their Retry bits.
    std::vector<std::pair<int, bool>> on_air() const
    {
        std::vector<std::pair<int, bool>> v;
        // Frames shorter than 24 bytes have no sequence field and are skipped.
        for (const auto &f : sim_air_frames(air))
            if (f.bytes.size() > 23)
                v.push_back({(f.bytes[22] | f.bytes[23] << 8) >> 4, (f.bytes[1] & 0x08) != 0});
        return v;
    }

    int upper_vap = 0, upper_node = 0;
    wyn_dev_node *an = nullptr;
    wyn_tx_tid *tid = nullptr;
    wyn_hal_rate_table table_{};
    const wyn_hal_rate_table *saved_rates_ = nullptr;
};

TEST_F(AmpduEngineTest, PartialBlockAckIsRetriedAndEveryFrameCompletesOnce)
{
    // Frame 0 goes alone; 1-4 wait behind it and leave as one aggregate
    // whose block ack misses 3; 3 goes again alone.
    sim_desc_tx_result alone;
    sim_desc_tx_result partial;
    partial.ba = true;
    partial.ba_start = 1;
    // 0xB sets bits 0, 1 and 3, which from start 1 are 1, 2 and 4.
    partial.ba_low = 0xB; // 1, 2 and 4
    // Results are used in the order scripted, one per transmission and not per frame: first frame
    // 0, then the aggregate, then the retry.
    sim_desc_engine_script(engine, alone);
    sim_desc_engine_script(engine, partial);
    sim_desc_engine_script(engine, alone);
    for (UCHAR s = 0; s < 5; ++s)
        ASSERT_EQ(send_qos(s), STATUS_SUCCESS);
    // The queue is idle for frame 0, which leaves at once. While it is uncompleted, the other four
    // gather and can later form one aggregate.
    ASSERT_EQ(on_air().size(), 1u) << "the rest wait on the TID";
    // The engine completes what it is given at once: one pass completes 0,
    // sends and completes the aggregate, and sends 3 again; the next pass
    // completes the retry.
    complete_queue(be_qnum());
    complete_queue(be_qnum());
    const std::vector<std::pair<int, bool>> want = {{0, false}, {1, false}, {2, false}, {3, false},
                                                    {4, false}, {3, true}};
    // Six frames on the air for five sent: only 3 appears twice, and only its second copy has the
    // Retry bit.
    EXPECT_EQ(on_air(), want);
    ASSERT_EQ(completions().size(), 5u);
    std::map<UCHAR, int> count;
    for (const txq_completion &c : completions()) {
        ++count[c.seq];
        EXPECT_EQ(c.ts.ts_flags, 0u) << "sent";
    }
    // Five completions with five different numbers leave no room for a frame completed twice or
    // not at all.
    EXPECT_EQ(count.size(), 5u) << "each frame completed exactly once";
    EXPECT_EQ(tid->seq_start, 5) << "the window moved past every frame";
    EXPECT_TRUE(wyn_buf_list_empty(&tid->buf_q));
    EXPECT_EQ(sim_desc_engine_errors(engine), 0u);
}

} // namespace ampdu_engine_test
