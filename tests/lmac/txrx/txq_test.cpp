// Transmit queues: queue numbers by type, queue updates (the beacon queue
// keeps its words, a data queue reaches the chip and retunes its HTC
// endpoint), the CAB ready time, the status-ring FIFO limit, frames held
// through a reset, transmit set-up failures and the transmit pause.
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include "lmac/wyn_hal_if.h"
#include "tests/lmac/txrx/txq_fixture.h"

namespace {

class TxQueueTest : public TxqTest {};

bool txq_printed(const std::string &text)
{
    for (const auto &t : plat_dbg_texts())
        if (t.find(text) != std::string::npos)
            return true;
    return false;
}

TEST_F(TxQueueTest, QueueNumbersByType)
{
    ASSERT_NE(sc->sc_cabq, nullptr);
    ASSERT_NE(sc->sc_uapsdq, nullptr);
    struct row {
        int type, ac, qnum;
    } rows[] = {
        {1, 0, sc->sc_haltype2q[0]}, {1, 1, sc->sc_haltype2q[1]}, {1, 2, sc->sc_haltype2q[2]},
        {1, 3, sc->sc_haltype2q[3]}, {1, 4, -1},   {2, 0, sc->sc_bhalq},
        {3, 0, sc->sc_cabq->axq_qnum}, {4, 0, sc->sc_uapsdq->axq_qnum}, {5, 0, -1}, {6, 0, -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(ops->tx_get_qnum(sc, r.type, r.ac), r.qnum) << r.type << "/" << r.ac;
    EXPECT_TRUE(txq_printed("HAL AC 4 out of range, max 4!"));
}

TEST_F(TxQueueTest, TheBeaconQueueKeepsItsWordsAndLeavesTheChipAlone)
{
    wyn_hal_txq_info before{}, after{};
    ASSERT_TRUE(hal_get_txq_props(sc, static_cast<ULONG>(sc->sc_bhalq), &before));
    wyn_hal_txq_info qi{};
    qi.aifs = 9;
    qi.cwmin = 63;
    qi.cwmax = 255;
    sim_chip_clear_log(chip);
    EXPECT_EQ(ops->txq_update(sc, sc->sc_bhalq, &qi), 0);
    EXPECT_EQ(sc->sc_beacon_qi.aifs, 9);
    EXPECT_EQ(sc->sc_beacon_qi.cwmin, 63);
    EXPECT_TRUE(sim_chip_writes(chip).empty());
    ASSERT_TRUE(hal_get_txq_props(sc, static_cast<ULONG>(sc->sc_bhalq), &after));
    EXPECT_EQ(after.aifs, before.aifs);
    EXPECT_EQ(after.cwmin, before.cwmin);
}

TEST_F(TxQueueTest, ADataQueueUpdateReachesTheChipAndRetunesItsEndpoint)
{
    struct row {
        int ac;              // HAL order: BK, BE, VI, VO
        USHORT svc;
        bool keeps_burst;
    } rows[] = {{1, WMI_DATA_BE_SVC, false}, {2, WMI_DATA_VI_SVC, true}, {3, WMI_DATA_VO_SVC, true},
                {0, WMI_DATA_BK_SVC, false}};
    LONG aifs = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.ac);
        const int q = sc->sc_haltype2q[r.ac];
        wyn_hal_txq_info qi{};
        qi.aifs = aifs;
        qi.cwmin = (2 << aifs) - 1; // the chip keeps powers of two less one
        qi.cwmax = 511;
        qi.burst_time = 2000 + static_cast<ULONG>(aifs);
        EXPECT_EQ(ops->txq_update(sc, q, &qi), 0);
        wyn_hal_txq_info got{};
        ASSERT_TRUE(hal_get_txq_props(sc, static_cast<ULONG>(q), &got));
        EXPECT_EQ(got.aifs, qi.aifs);
        EXPECT_EQ(got.cwmin, qi.cwmin);
        EXPECT_EQ(got.cwmax, qi.cwmax);
        EXPECT_EQ(got.burst_time, qi.burst_time);
        EXPECT_EQ(sc->sc_txq[q].axq_burst_time, r.keeps_burst ? qi.burst_time : 0u);
        const HtcEndpoint &e = htc->EndPoint[endpoint(r.svc)];
        EXPECT_EQ(e.Aifs, qi.aifs);
        EXPECT_EQ(e.CwMin, qi.cwmin);
        EXPECT_EQ(e.CwMax, qi.cwmax);
        ++aifs;
    }
    EXPECT_EQ(sc->sc_pwrsave.hold_count, 0) << "the chip is let go again";
}

TEST_F(TxQueueTest, TheCabReadyTimeIsClampedTo50To96Percent)
{
    callbacks().get_beacon_config = [](PVOID, ULONG, wyn_beacon_cfg *cfg) { cfg->beacon_interval = 200; };
    struct row {
        UCHAR pct;
        ULONG ready;
    } rows[] = {{30, 100}, {50, 100}, {70, 140}, {96, 192}, {120, 192}};
    for (const row &r : rows) {
        sc->sc_config.cabq_readytime = r.pct;
        wyn_cabq_config(sc);
        wyn_hal_txq_info got{};
        ASSERT_TRUE(hal_get_txq_props(sc, static_cast<ULONG>(sc->sc_cabq->axq_qnum), &got));
        EXPECT_EQ(got.ready_time, r.ready) << int(r.pct) << "%";
    }
    callbacks().get_beacon_config = nullptr;
}

// In status-ring mode a queue holds 8 FIFO entries: a ninth add is refused
// and changes nothing; the caller keeps its records.
TEST_F(TxQueueTest, AFullFifoRefusesTheNinthAdd)
{
    ASSERT_EQ(wyn_tx_init(sc, 16), 0);
    tx_ready = true;
    sc->sc_flags3 |= WYN_F3_RX_FIFO;
    wyn_txq *txq = &sc->sc_txq[be_qnum()];
    for (int i = 0; i < 8; ++i) {
        wyn_buf_list l;
        wyn_buf_list_init(&l);
        wyn_buf *bf = wyn_buf_list_remove_head(&sc->sc_txbuf);
        ASSERT_NE(bf, nullptr);
        bf->bf_lastbf = bf;
        wyn_buf_list_append(&l, bf);
        ASSERT_EQ(wyn_tx_txqaddbuf(sc, txq, &l), 0) << i;
        EXPECT_TRUE(wyn_buf_list_empty(&l));
    }
    EXPECT_EQ(txq->axq_depth, 8u);
    const UCHAR head = txq->axq_headindex;
    wyn_buf_list l;
    wyn_buf_list_init(&l);
    wyn_buf *bf = wyn_buf_list_remove_head(&sc->sc_txbuf);
    bf->bf_lastbf = bf;
    wyn_buf_list_append(&l, bf);
    plat_dbg_clear();
    EXPECT_EQ(wyn_tx_txqaddbuf(sc, txq, &l), static_cast<int>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_TRUE(txq_printed("[" + std::to_string(be_qnum()) + "] TXQ MAX DEPTH!!!"));
    EXPECT_EQ(txq->axq_depth, 8u);
    EXPECT_EQ(txq->axq_headindex, head);
    EXPECT_EQ(l.first, bf) << "the caller keeps the record";
    wyn_tx_return_bufs(sc, &l);
    wyn_tx_draintxq(sc, txq, 1);
    EXPECT_EQ(txq->axq_depth, 0u);
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), 16u);
    sc->sc_flags3 &= ~WYN_F3_RX_FIFO;
}

// Frames added while a reset runs are held (or failed) and go back on
// their queue at reset end, each counted once on it.
TEST_F(TxQueueTest, FramesHeldThroughAResetGoOutAfterIt)
{
    start_engine(16);
    const int q = be_qnum();
    InterlockedExchange(&sc->sc_in_reset, 1);
    InterlockedExchange(&sc->sc_keep_during_reset, 1);
    for (UCHAR s = 1; s <= 3; ++s)
        ASSERT_EQ(send(70, s), STATUS_SUCCESS);
    EXPECT_EQ(sim_air_count(air), 0u);
    EXPECT_EQ(wyn_txq_depth(sc, q), 0);
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txq_held[q]), 3u);

    InterlockedExchange(&sc->sc_in_reset, 0);
    wyn_txq_requeue(sc, &sc->sc_txq[q], &sc->sc_txq_held[q]);
    EXPECT_TRUE(wyn_buf_list_empty(&sc->sc_txq_held[q]));
    EXPECT_EQ(wyn_txq_depth(sc, q), 3) << "three frames on the queue";
    EXPECT_EQ(air_seqs(), (std::vector<UCHAR>{1, 2, 3}));
    complete_queue(q);
    EXPECT_EQ(completion_counts(), (std::map<UCHAR, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(wyn_txq_depth(sc, q), 0);
    EXPECT_EQ(drained_calls(), 1);

    // Without the keep flag a reset fails what is added.
    InterlockedExchange(&sc->sc_in_reset, 1);
    InterlockedExchange(&sc->sc_keep_during_reset, 0);
    completions().clear();
    ASSERT_EQ(send(70, 4), STATUS_SUCCESS);
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_EQ(completions()[0].ts.ts_flags, 1u);
    InterlockedExchange(&sc->sc_in_reset, 0);
}

// Every allocation of the transmit set-up failing in turn: the set-up
// reports it and leaves nothing allocated or mapped.
TEST_F(TxQueueTest, ATransmitSetUpFailureLeavesNothing)
{
    const size_t mem = plat_mem_outstanding();
    int failed = 0;
    for (int k = 1; k <= 12; ++k) {
        plat_fail_at("mem", k);
        const int r = wyn_tx_init(sc, 600);
        plat_fail_clear();
        if (r == 0) {
            wyn_tx_cleanup(sc);
        } else {
            ++failed;
            EXPECT_EQ(r, static_cast<int>(STATUS_INSUFFICIENT_RESOURCES)) << k;
        }
        EXPECT_EQ(plat_mem_outstanding(), mem) << k;
        EXPECT_EQ(plat_bus_mappings(), bus_before) << k;
    }
    EXPECT_GE(failed, 5) << "the tx block (memory, chunk array, two chunks) and the beacon block";
}

// ---- Transmit pause --------------------------------------------------------------------------------
// A wait on the pause word that runs long is reported, and goes on until
// the word is let go.
TEST_F(TxQueueTest, ALongWaitAtTheEntryIsReportedAndGoesOn)
{
    plat_dbg_clear();
    InterlockedExchange(&sc->sc_txpause, 1);
    std::atomic<bool> entered{false};
    std::thread t([&] {
        wyn_tx_path_enter(sc);
        entered = true;
        wyn_tx_path_leave(sc);
    });
    EXPECT_TRUE(plat_dbg_wait_for("transmit path paused: still waiting")) << "the long wait was not reported";
    EXPECT_FALSE(entered) << "still waiting after the report";
    InterlockedExchange(&sc->sc_txpause, 0);
    plat_thread_join(t);
    EXPECT_TRUE(entered);
    EXPECT_EQ(sc->sc_tx_active, 0);
}

TEST_F(TxQueueTest, APauserWaitingLongForRunningOperationsReportsIt)
{
    plat_dbg_clear();
    InterlockedIncrement(&sc->sc_tx_active); // an operation on the transmit path
    std::atomic<bool> done{false};
    std::thread t([&] {
        wyn_tx_vap_pause_txqs(sc, 0);
        done = true;
    });
    EXPECT_TRUE(plat_dbg_wait_for("transmit pause waits for running operations: still waiting"));
    EXPECT_FALSE(done);
    InterlockedDecrement(&sc->sc_tx_active);
    plat_thread_join(t);
    EXPECT_TRUE(done);
    EXPECT_EQ(sc->sc_txpause, 0) << "the path runs again";
}

} // namespace
