// Descriptor-mode U-APSD delivery: the QoS-null pool and its failure part
// way, the trigger's service period (limit, EOSP, More Data, the QoS null
// of an empty queue, pause), the pool running dry, and the end-of-period
// notice reaching the upper MAC with no spin lock held.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "lmac/wyn_htc_uapsd.h"
#include "lmac/wyn_tx_pause.h"
#include "platform/busaddr.h"
#include "platform/control.h"
#include "tests/lmac/txrx/lagg_fixture.h"

namespace uapsd_test {

// Base of the descriptor-mode tests. SetUp swaps the upper-MAC callbacks for counters, pool() and
// park() bring up the QoS-null pool and queue frames on the node, the test triggers, and
// drain_hw() plays the hardware by completing what was queued. The callbacks are lambdas without
// captures, so they reach the running test through uself_, which is valid only between SetUp and
// TearDown.
class UapsdDescTest : public LaggTxTest {
protected:
    void SetUp() override
    {
        LaggTxTest::SetUp();
        uself_ = this;
        callbacks().qosnull_alloc = [](PVOID) -> wbuf * {
            // Only successful allocations are counted, so fail_alloc_at = 7 lets seven through and
            // refuses the eighth and, as the count then stands still, each later one. The default
            // -1 never matches.
            if (uself_->fail_alloc_at >= 0 && uself_->allocs == uself_->fail_alloc_at)
                return nullptr;
            uself_->allocs++;
            return uself_->frame(30, 0);
        };
        callbacks().qosnull_build = [](PVOID, wbuf *f, ULONG) -> wbuf * {
            uself_->built++;
            f->data[0] = 0xC8;
            return f;
        };
        callbacks().node_release = [](PVOID, wbuf *) { uself_->released++; };
        callbacks().uapsd_eosp_done = [](PVOID, wbuf *, int ok) {
            // Taking a spin lock raises the IRQL to DISPATCH_LEVEL, so the level stored here tells
            // later whether the notice came with a lock held.
            uself_->eosp_irql.push_back(KeGetCurrentIrql());
            uself_->eosp_ok.push_back(ok);
        };
        ASSERT_NE(sc->sc_uapsdq, nullptr);
        InterlockedExchange(&an->an_flags, an->an_flags | WYN_AN_UAPSD_QUEUED);
    }
    void TearDown() override
    {
        // Completing the queue first brings QoS nulls back to the pool before it is taken down.
        // The callbacks this sets off use uself_, which is therefore cleared only afterwards.
        drain_hw();
        if (pool_up)
            wyn_uapsd_cleanup(sc);
        uself_ = nullptr;
        LaggTxTest::TearDown();
    }
    void pool()
    {
        ASSERT_EQ(wyn_uapsd_attach(sc), 0);
        // Set only after a successful attach, because a failed assertion leaves the function;
        // TearDown then cleans up just what was attached.
        pool_up = true;
    }
    // Sequence numbers run up from first_seq, so park(3) queues 100, 101 and 102 and a test can
    // read the delivery order from them. A failed assertion ends only this helper, not the calling
    // test.
    void park(int n, USHORT first_seq = 100)
    {
        for (int i = 0; i < n; ++i) {
            wyn_buf *bf = record(static_cast<USHORT>(first_seq + i), 40);
            ASSERT_NE(bf, nullptr);
            bf->bf_mpdu->data[1] = 0x20; // More Data, as the upper MAC parks them
            wyn_buf_list l = one_list(bf);
            ASSERT_EQ(wyn_tx_uapsd_queue(sc, an, &l, nullptr), 0);
        }
    }
    // Completes what the U-APSD hardware queue holds as sent.
    void drain_hw()
    {
        // The whole queue moves to a local list before completion, and an empty one is skipped
        // because it has no first buffer to pass. The closing 1 is the result that the
        // end-of-period notice receives as ok.
        wyn_buf_list l = take_queue(sc->sc_uapsdq);
        if (!wyn_buf_list_empty(&l))
            wyn_uapsd_complete(sc, an, l.first, &l, nullptr, 1);
    }

    static UapsdDescTest *uself_;
    int fail_alloc_at = -1;
    int allocs = 0, built = 0, released = 0;
    bool pool_up = false;
    std::vector<KIRQL> eosp_irql;
    std::vector<int> eosp_ok;
};
UapsdDescTest *UapsdDescTest::uself_ = nullptr;

TEST_F(UapsdDescTest, PoolFailurePartWayKeepsNothing)
{
    // The first, second, eighth and last of the sixteen allocations fail in turn, so there is
    // nothing, one buffer or almost the full pool to undo.
    for (int k : {0, 1, 7, 15}) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        allocs = 0;
        fail_alloc_at = k;
        const size_t maps = plat_bus_mappings();
        EXPECT_EQ(wyn_uapsd_attach(sc), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
        EXPECT_EQ(allocs, k);
        EXPECT_EQ(sc->sc_uapsdqnulldma.dd_bufptr, nullptr) << "the block is gone";
        EXPECT_TRUE(wyn_buf_list_empty(&sc->sc_uapsdqnullbf));
        EXPECT_EQ(plat_bus_mappings(), maps) << "every mapping undone";
    }
    fail_alloc_at = -1;
    allocs = 0;
    pool();
    EXPECT_EQ(allocs, 16);
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_uapsdqnullbf), 16u);
    for (wyn_buf *bf = sc->sc_uapsdqnullbf.first; bf; bf = bf->bf_next) {
        EXPECT_EQ(bf->bf_frmlen, 30u);
        EXPECT_TRUE(bf->bf_flags2 & WYN_BUF2_QOSNULL);
        // A QoS null is a single buffer, so it is its own last one, and it belongs to no node
        // while it rests in the pool.
        EXPECT_EQ(bf->bf_lastbf, bf);
        EXPECT_EQ(bf->bf_node, nullptr);
    }
}

TEST_F(UapsdDescTest, TriggerServesOneServicePeriod)
{
    pool();
    struct row {
        const char *what;
        int parked;
        ULONG max;
        UCHAR no_eosp;
        bool paused;
        int want_return;
        int want_sent;       // frames of the period on the hardware queue
        bool want_qnull;
        bool want_eosp;      // on the last frame
        bool want_more_data; // on the last frame
    } rows[] = {
        {"2 of 5", 5, 2, 0, false, 3, 2, false, true, true},
        {"all with 100", 3, 100, 0, false, 0, 3, false, true, false},
        {"all by count", 3, 3, 0, false, 0, 3, false, true, false},
        {"no EOSP while flushing", 2, 100, 1, false, 0, 2, false, false, false},
        {"empty queue: QoS null", 0, 4, 0, false, 0, 0, true, false, false},
        {"empty queue without EOSP: nothing", 0, 4, 1, false, 0, 0, false, false, false},
        {"maximum 0", 2, 0, 0, false, 0, 0, false, false, false},
        {"paused", 2, 100, 0, true, 0, 0, false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        park(r.parked);
        if (r.paused)
            wyn_uapsd_pause(sc);
        const ULONG nulls = sc->sc_uapsd_qnull_sent;
        EXPECT_EQ(ops->process_uapsd_trigger == nullptr, false);
        // Row one parks 100 to 104 with a limit of 2: 100 and 101 go out, 3 is returned, and 101
        // carries EOSP with More Data still set. With limit 0 or while paused the return is 0
        // although two frames stay parked, so the depth is checked separately below.
        EXPECT_EQ(wyn_process_uapsd_trigger(sc, an, r.max, 1, r.no_eosp), r.want_return);
        if (r.paused)
            wyn_uapsd_resume(sc);
        EXPECT_EQ(sc->sc_uapsd_inprogress, 0);
        EXPECT_EQ(sc->sc_uapsd_qnull_sent - nulls, r.want_qnull ? 1u : 0u);
        std::vector<int> sent;
        const wyn_buf *last = nullptr;
        for (const wyn_buf *bf = sc->sc_uapsdq->axq_q.first; bf; bf = bf->bf_next)
            if (!(bf->bf_flags2 & WYN_BUF2_QOSNULL)) {
                sent.push_back(seq_of(bf->bf_mpdu));
                last = bf;
            }
        ASSERT_EQ(static_cast<int>(sent.size()), r.want_sent);
        for (int i = 0; i < r.want_sent; ++i)
            EXPECT_EQ(sent[i], 100 + i) << "in the order parked";
        if (last) {
            // Byte 24 is the first QoS control byte, where 0x10 is EOSP; 0x20 in byte 1, the
            // second frame control byte, is More Data.
            EXPECT_EQ((last->bf_mpdu->data[24] & 0x10) != 0, r.want_eosp);
            EXPECT_EQ((last->bf_mpdu->data[1] & 0x20) != 0, r.want_more_data);
        }
        EXPECT_EQ(ops->node_get_uapsd_qdepth(sc, an), r.parked - r.want_sent);
        drain_hw();
        // What is still parked is served by a trigger without limit.
        if (an->an_uapsd_qdepth) {
            // The node's queue has to be empty before the next row, whose frames are numbered from
            // 100 again.
            wyn_process_uapsd_trigger(sc, an, 100, 1, 1);
            drain_hw();
        }
        EXPECT_EQ(an->an_uapsd_qdepth, 0u);
    }
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_uapsdqnullbf), 16u) << "QoS nulls back in the pool";
    EXPECT_EQ(sc->sc_uapsdqnuldepth, 0);
    EXPECT_EQ(released, built) << "every QoS null's node reference dropped";
}

// The hardware queue is a firmware round trip away: a service period, and
// the QoS null of an empty one, reach it with the U-APSD spin lock let go.
namespace uapsd_lock_seen {
// The HAL start hook is a plain function pointer without room for a test context, so the softc,
// the samples and the real hook are kept in globals.
wyn_softc *g_sc;
std::vector<bool> g_held;
int (*g_real_start)(wyn_hal *, ULONG);
int start(wyn_hal *h, ULONG q)
{
    // A non-zero lock word means the lock is held. One sample is stored for each start of the
    // hardware queue.
    g_held.push_back(std::atomic_ref<ULONG_PTR>(g_sc->sc_uapsd_lock).load() != 0);
    return g_real_start ? g_real_start(h, q) : 1;
}
} // namespace uapsd_lock_seen

TEST_F(UapsdDescTest, TheHardwareQueueIsFedWithTheUapsdLockReleased)
{
    using namespace uapsd_lock_seen;
    pool();
    ASSERT_NE(sc->sc_hal, nullptr);
    g_sc = sc;
    g_held.clear();
    g_real_start = sc->sc_hal->ops.wh_start_tx_dma;
    sc->sc_hal->ops.wh_start_tx_dma = start;
    park(2);
    EXPECT_EQ(wyn_process_uapsd_trigger(sc, an, 100, 1, 0), 0);
    drain_hw();
    EXPECT_EQ(wyn_process_uapsd_trigger(sc, an, 4, 1, 0), 0) << "an empty queue: a QoS null";
    drain_hw();
    sc->sc_hal->ops.wh_start_tx_dma = g_real_start;
    // Two samples for three frames: the two data frames of the first period share one start, and
    // the QoS null needs its own.
    EXPECT_EQ(g_held, (std::vector<bool>{false, false}));
    EXPECT_EQ(sc->sc_uapsd_inprogress, 0);
    EXPECT_EQ(released, built);
}

TEST_F(UapsdDescTest, SeventeenthQosNullIsCountedNotSent)
{
    pool();
    // Nothing is completed between the triggers, so each one keeps a pool buffer on the hardware
    // queue and all sixteen are in use when the loop ends.
    for (int i = 0; i < 16; ++i)
        wyn_process_uapsd_trigger(sc, an, 4, 1, 0);
    EXPECT_EQ(sc->sc_uapsd_qnull_sent, 16u);
    EXPECT_EQ(sc->sc_uapsd_qnull_nobuf, 0u);
    wyn_process_uapsd_trigger(sc, an, 4, 1, 0);
    EXPECT_EQ(sc->sc_uapsd_qnull_sent, 16u);
    EXPECT_EQ(sc->sc_uapsd_qnull_nobuf, 1u);
    // The release count must return to 0 on this path too, because wyn_uapsd_pause waits for it.
    EXPECT_EQ(sc->sc_uapsd_inprogress, 0);
}

TEST_F(UapsdDescTest, EndOfPeriodNoticeRunsWithTheLockReleased)
{
    pool();
    park(2);
    wyn_process_uapsd_trigger(sc, an, 100, 1, 0);
    wyn_process_uapsd_trigger(sc, an, 100, 1, 0); // a QoS null
    drain_hw();
    // The notice comes once per completed frame, not once per period: two for the data frames and
    // one for the QoS null.
    ASSERT_EQ(eosp_irql.size(), 3u);
    for (KIRQL l : eosp_irql)
        EXPECT_EQ(l, PASSIVE_LEVEL) << "no spin lock held around the notice";
    EXPECT_EQ(eosp_ok, (std::vector<int>{1, 1, 1}));
    ASSERT_EQ(done.size(), 2u) << "data frames completed, the QoS null returned";
    EXPECT_EQ(sc->sc_uapsd_completions, 3u);
}

TEST_F(UapsdDescTest, DrainOfTheHardwareQueueFailsWhatWaits)
{
    pool();
    park(3);
    // Frames 100 and 101 reach the hardware queue and are failed by the drain, with ok = 0 in each
    // notice; 102 never left the node's queue.
    wyn_process_uapsd_trigger(sc, an, 2, 1, 0);
    wyn_tx_uapsd_draintxq(sc);
    EXPECT_TRUE(wyn_buf_list_empty(&sc->sc_uapsdq->axq_q));
    ASSERT_EQ(done.size(), 2u);
    for (const completion &c : done)
        EXPECT_NE(c.flags, 0u) << "failed";
    EXPECT_EQ(eosp_ok, (std::vector<int>{0, 0}));
    EXPECT_EQ(an->an_uapsd_qdepth, 1u) << "the frame not triggered stays parked";
}

// A vap drain takes a service period back off the hardware queue: frames
// not yet sent return to the front of the node's queue (EOSP off, More Data
// on), or complete as failed when the node is being cleaned up.
TEST_F(UapsdDescTest, DrainedServicePeriodReturnsToTheNodeInOrder)
{
    pool();
    for (bool cleaning : {false, true}) {
        SCOPED_TRACE(cleaning ? "node cleaning up" : "node alive");
        done.clear();
        park(3);
        ASSERT_EQ(wyn_process_uapsd_trigger(sc, an, 2, 1, 0), 1);
        // Taking the list by hand stands in for the vap drain. wyn_uapsd_drain_node then moves the
        // unsent frames to the stage queue, and wyn_uapsd_restore_node decides where they go from
        // there.
        wyn_buf_list taken = take_queue(sc->sc_uapsdq);
        ASSERT_EQ(seqs(&taken), (std::vector<int>{100, 101}));
        wyn_uapsd_drain_node(sc, an, &taken);
        EXPECT_TRUE(wyn_buf_list_empty(&taken));
        EXPECT_EQ(an->an_uapsd_stage_qdepth, 2) << "neither was sent";
        // Set between the two steps, since it is the restore that has to choose between requeueing
        // and failing the frames.
        if (cleaning)
            InterlockedExchange(&an->an_flags, an->an_flags | WYN_AN_CLEANUP);
        wyn_uapsd_restore_node(sc, an);
        EXPECT_EQ(an->an_uapsd_stage_qdepth, 0);
        EXPECT_TRUE(wyn_buf_list_empty(&an->an_uapsd_stage_q));
        if (cleaning) {
            EXPECT_EQ(seqs(&an->an_uapsd_q), std::vector<int>{102});
            EXPECT_EQ(an->an_uapsd_qdepth, 1u);
            ASSERT_EQ(done.size(), 2u);
            EXPECT_EQ(done[0].seq, 100);
            EXPECT_EQ(done[1].seq, 101);
            for (const completion &c : done)
                EXPECT_NE(c.flags, 0u) << "failed";
            InterlockedExchange(&an->an_flags, an->an_flags & ~WYN_AN_CLEANUP);
        } else {
            EXPECT_EQ(seqs(&an->an_uapsd_q), (std::vector<int>{100, 101, 102}));
            EXPECT_EQ(an->an_uapsd_qdepth, 3u);
            EXPECT_TRUE(done.empty());
            for (const wyn_buf *bf = an->an_uapsd_q.first; bf; bf = bf->bf_next) {
                // Frame 101 was sent as the last of its period with EOSP set. Now 102 follows it,
                // and a leftover EOSP would end the next period too early.
                EXPECT_FALSE(bf->bf_mpdu->data[24] & 0x10) << "EOSP off";
                EXPECT_TRUE(bf->bf_mpdu->data[1] & 0x20) << "More Data on";
            }
        }
        // What is left goes out in one period.
        wyn_process_uapsd_trigger(sc, an, 100, 1, 0);
        drain_hw();
        EXPECT_EQ(an->an_uapsd_qdepth, 0u);
    }
}

// A pause that waits long for a running release reports it and goes on
// waiting until the release ends.
TEST_F(UapsdDescTest, ALongPauseWaitIsReportedAndGoesOn)
{
    plat_dbg_clear();
    KIRQL irql;
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    sc->sc_uapsd_inprogress++; // a release on its way out
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
    std::atomic<bool> paused{false};
    std::thread t([&] {
        wyn_uapsd_pause(sc);
        paused = true;
    });
    // An expectation, not an assertion: leaving the test here would destroy a std::thread that is
    // still joinable, which terminates the process.
    EXPECT_TRUE(plat_dbg_wait_for("U-APSD pause waits for a running release")) << "the long wait was not reported";
    EXPECT_FALSE(paused) << "still waiting after the report";
    KeAcquireSpinLock(&sc->sc_uapsd_lock, &irql);
    sc->sc_uapsd_inprogress--;
    KeReleaseSpinLock(&sc->sc_uapsd_lock, irql);
    plat_thread_join(t);
    EXPECT_TRUE(paused);
    EXPECT_EQ(sc->sc_uapsd_paused, 1);
    EXPECT_EQ(wyn_process_uapsd_trigger(sc, an, 100, 1, 0), 0) << "no trigger while paused";
    // The queue is empty and EOSP was asked for, which would otherwise call for a QoS null; the
    // pause holds that back too.
    EXPECT_EQ(sc->sc_uapsd_qnull_sent, 0u);
    wyn_uapsd_resume(sc);
}

} // namespace uapsd_test
