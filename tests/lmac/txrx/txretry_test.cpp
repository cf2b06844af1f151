// Software retry on the descriptor road: the power-save word of slot 179,
// a frame sent again until the retry limit with the Retry bit set once, and
// the node's held frames leaving in order (or dropped) once its retried
// frames are done.
#include <gtest/gtest.h>
#include "lmac/wyn_tx_retry.h"
#include "lmac/wyn_vap.h"
#include "tests/lmac/txrx/lagg_fixture.h"

namespace txretry_test {

// Tests here play the completion pass by hand: they write a verdict into a frame's descriptor,
// pass the frame to swretry, then take it off the queue again as the next attempt. A result of 0
// means the frame was queued again, 15 that it was completed as failed.
class TxRetryTest : public LaggTxTest {
protected:
    void SetUp() override
    {
        LaggTxTest::SetUp();
        sc->sc_flags2 |= WYN_F2_SWRETRY;
        // A limit of 10 allows ten requeues, so the eleventh failure ends the frame; the loop
        // counts in the tests below depend on it.
        sc->sc_sw_retry_limit = 10;
        // A scan makes frames ineligible for software retry, so the flag must be clear at the
        // start.
        sc->sc_flags &= ~WYN_F_SCANNING;
    }
    // The completion pass calls it with the queue lock held.
    int swretry(wyn_txq *txq, wyn_buf_list *l)
    {
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        const int r = wyn_tx_swretry(sc, txq, l);
        KeReleaseSpinLock(&txq->axq_lock, irql);
        return r;
    }
    // The chip's verdict on the frame's last descriptor.
    static void chip_says(wyn_buf *bf, UCHAR status, UCHAR shortr = 0, UCHAR longr = 0)
    {
        // Both retry counts go into the total: short 1 and long 2 add 3 to bf_totalretries on each
        // requeue.
        bf->bf_ds->ts.status = status;
        bf->bf_ds->ts.short_retry = shortr;
        bf->bf_ds->ts.long_retry = longr;
    }
};

TEST_F(TxRetryTest, PowerSaveWordOfSlot179)
{
    // The rows depend on their order, since each starts from the word the previous one left: 0, 1,
    // 5, then 0. The last row offers 7 with the feature off and must leave 0.
    struct row {
        const char *what;
        bool swretry;
        ULONG value;
        LONG want_old;
        LONG want_word;
    } rows[] = {
        {"set", true, 1, 0, 1},
        {"set again returns the old word", true, 5, 1, 5},
        {"cleared", true, 0, 5, 0},
        {"without software retry nothing changes", false, 7, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.swretry)
            sc->sc_flags2 |= WYN_F2_SWRETRY;
        else
            sc->sc_flags2 &= ~WYN_F2_SWRETRY;
        EXPECT_EQ(ops->node_set_ps_word(sc, an, r.value), r.want_old);
        EXPECT_EQ(an->an_ps_word, r.want_word);
    }
}

TEST_F(TxRetryTest, EligibleOnlyForAPowerSaveNodeOutsideAScan)
{
    wyn_buf *bf = record(1);
    ASSERT_NE(bf, nullptr);
    EXPECT_EQ(wyn_tx_swretry_eligible(sc, bf), 0) << "power-save word clear";
    ops->node_set_ps_word(sc, an, 1);
    EXPECT_EQ(wyn_tx_swretry_eligible(sc, bf), 1);
    sc->sc_flags |= WYN_F_SCANNING;
    EXPECT_EQ(wyn_tx_swretry_eligible(sc, bf), 0) << "scanning";
    sc->sc_flags &= ~WYN_F_SCANNING;
    // The node is taken away only for this check and put back before the record is completed.
    bf->bf_node = nullptr;
    EXPECT_EQ(wyn_tx_swretry_eligible(sc, bf), 0) << "no node";
    bf->bf_node = an;
    wyn_buf_list l = one_list(bf);
    wyn_tx_complete_buf(sc, bf, &l, 1, 0, 0);
}

// Follows one frame through ten requeues and a final failure, separating what grows per attempt
// (bf_swretries, bf_totalretries) from what is counted once per frame (sc_swretry_starts,
// an_swr_filtered).
TEST_F(TxRetryTest, SentAgainUpToTheLimitWithTheRetryBitSetOnce)
{
    ops->node_set_ps_word(sc, an, 1);
    wyn_txq *txq = data_q();
    wyn_buf_list l = one_list(record(42));
    for (int attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE("software retry " + std::to_string(attempt));
        // Kept before the call, because a requeue moves the record from l to the queue and the
        // checks below still need it.
        wyn_buf *bf = l.first;
        chip_says(bf, WYN_TXERR_XRETRY, 1, 2);
        ASSERT_EQ(swretry(txq, &l), 0) << "queued again";
        EXPECT_TRUE(bf->bf_mpdu->data[1] & 0x08) << "Retry bit";
        EXPECT_TRUE(bf->bf_flags2 & WYN_BUF2_SWRETRY);
        EXPECT_EQ(bf->bf_swretries, static_cast<ULONG>(attempt));
        EXPECT_EQ(bf->bf_totalretries, static_cast<ULONG>(3 * attempt));
        EXPECT_EQ(sc->sc_swretry_starts, 1u) << "one retry start per frame";
        EXPECT_EQ(an->an_swr_filtered, 1) << "counted once on the node";
        EXPECT_TRUE(done.empty());
        // Taking the frame off the queue stands in for its transmission and refills l for the next
        // verdict.
        l = take_queue(txq);
        ASSERT_EQ(seqs(&l), std::vector<int>{42});
    }
    // bf_swretries is now 10, the limit, so the same verdict completes the frame instead of
    // queueing it.
    chip_says(l.first, WYN_TXERR_XRETRY);
    EXPECT_EQ(swretry(txq, &l), 15) << "the 11th failure completes it";
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].seq, 42);
    EXPECT_NE(done[0].flags, 0u) << "failed";
    EXPECT_EQ(sc->sc_swretry_fails, 1u);
    EXPECT_EQ(an->an_swr_filtered, 0);
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), free_at_start) << "every record back";
}

TEST_F(TxRetryTest, HeldFramesLeaveInOrderOrAreDropped)
{
    wyn_txq *txq = data_q();
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "requeued");
        // The requeue pass ends by completing its own frames, so the record is emptied to let the
        // drop pass count exactly its three.
        done.clear();
        for (USHORT s : {7, 8, 9}) {
            wyn_buf_list one = one_list(record(s));
            KIRQL irql;
            KeAcquireSpinLock(&an->an_hold_lock, &irql);
            wyn_buf_list_splice(&an->an_swr_hold, &one);
            // Splicing only moves the records; the count is raised by hand under the same lock so
            // that it matches the list.
            an->an_hold_count++;
            KeReleaseSpinLock(&an->an_hold_lock, irql);
        }
        // The drop counter is cumulative, so the check compares against its value before this
        // pass.
        const ULONG dropped = an->an_hold_dropped;
        if (drop)
            wyn_tx_node_drop_held(sc, an);
        else
            wyn_tx_node_requeue_held(sc, an);
        EXPECT_TRUE(wyn_buf_list_empty(&an->an_swr_hold));
        EXPECT_EQ(an->an_hold_count, 0u);
        wyn_buf_list q = take_queue(txq);
        if (drop) {
            EXPECT_TRUE(seqs(&q).empty());
            ASSERT_EQ(done.size(), 3u);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(done[i].seq, 7 + i);
            EXPECT_EQ(an->an_hold_dropped, dropped + 3);
        } else {
            EXPECT_EQ(seqs(&q), (std::vector<int>{7, 8, 9}));
            EXPECT_TRUE(done.empty());
            // Each round moves the head into a list of its own and completes it, which advances
            // q.first until the queue is empty.
            while (wyn_buf *bf = q.first) {
                wyn_buf_list one;
                wyn_buf_list_init(&one);
                wyn_buf_list_take_through(&q, bf, &one);
                wyn_tx_complete_buf(sc, bf, &one, 1, 0, 0);
            }
        }
    }
}

// While a node has a frame in software retry, new frames added for it go to its hold list instead
// of the queue, so they cannot overtake the retried one.
TEST_F(TxRetryTest, NewFramesWaitBehindARetriedFrameAndFollowItOut)
{
    ops->node_set_ps_word(sc, an, 1);
    wyn_txq *txq = data_q();
    wyn_buf_list l = one_list(record(1));
    chip_says(l.first, WYN_TXERR_XRETRY);
    ASSERT_EQ(swretry(txq, &l), 0);
    wyn_buf_list retried = take_queue(txq);
    // Two new frames for the node arrive while the retry is out.
    for (USHORT s : {2, 3}) {
        wyn_buf_list one = one_list(record(s));
        KIRQL irql;
        KeAcquireSpinLock(&txq->axq_lock, &irql);
        // Holding a frame counts as success: the add returns 0 although the queue stays empty.
        EXPECT_EQ(wyn_tx_txqaddbuf(sc, txq, &one), 0);
        KeReleaseSpinLock(&txq->axq_lock, irql);
    }
    EXPECT_TRUE(seqs(&txq->axq_q).empty()) << "held, not queued";
    EXPECT_EQ(seqs(&an->an_swr_hold), (std::vector<int>{2, 3}));
    // The retry fails for good: the held frames go out after it, in order.
    for (int i = 0; i < 9; ++i) {
        chip_says(retried.first, WYN_TXERR_XRETRY);
        ASSERT_EQ(swretry(txq, &retried), 0);
        retried = take_queue(txq);
    }
    chip_says(retried.first, WYN_TXERR_XRETRY);
    ASSERT_EQ(swretry(txq, &retried), 15);
    // Only frame 1 is completed; 2 and 3 went from the hold list to the queue during that same
    // call.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].seq, 1);
    wyn_buf_list q = take_queue(txq);
    EXPECT_EQ(seqs(&q), (std::vector<int>{2, 3}));
    while (wyn_buf *bf = q.first) {
        wyn_buf_list one;
        wyn_buf_list_init(&one);
        wyn_buf_list_take_through(&q, bf, &one);
        wyn_tx_complete_buf(sc, bf, &one, 1, 0, 0);
    }
}

} // namespace txretry_test
