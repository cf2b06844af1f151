// Transmit completion, drain and flush: frames sent through the simulated
// descriptor engine complete exactly once, in order, with the status the
// engine reports; drains fail what is queued; the firmware is told to drain
// once per drain, from passive level only.
#include <gtest/gtest.h>
#include "tests/lmac/txrx/txq_fixture.h"
#include "sim/sim_target_data.h"
#include "os/win_nwf/htc_usb/Mp_UsbPools.h"
#include "lmac/dev/wyn_features.h"
#include "lmac/dev/wyn_pktlog.h"

namespace {

class TxCompleteTest : public TxqTest {};

std::vector<UCHAR> txcomplete_seq_range(UCHAR from, UCHAR to)
{
    std::vector<UCHAR> v;
    for (UCHAR s = from; s <= to; ++s)
        v.push_back(s);
    return v;
}

ULONG txcomplete_wmi_count(sim_htc_target *t, USHORT id)
{
    ULONG n = 0;
    for (const auto &r : sim_htc_wmi_log(t))
        n += r.id == id;
    return n;
}

TEST_F(TxCompleteTest, FramesGoOnTheAirAndCompleteExactlyOnce)
{
    start_engine(32);
    const int q = be_qnum();
    for (UCHAR s = 1; s <= 5; ++s)
        ASSERT_EQ(send(100, s), STATUS_SUCCESS) << int(s);
    EXPECT_EQ(air_seqs(), txcomplete_seq_range(1, 5));
    EXPECT_EQ(sim_desc_engine_frames(engine, static_cast<ULONG>(q)), 5u);
    EXPECT_EQ(wyn_txq_depth(sc, q), 5);
    EXPECT_TRUE(completions().empty()) << "nothing completes before the completion pass";

    complete_queue(q);
    ASSERT_EQ(completions().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(completions()[i].seq, i + 1) << "in queue order";
        EXPECT_EQ(completions()[i].ts.ts_flags, 0u) << "transmitted";
    }
    EXPECT_EQ(wyn_txq_depth(sc, q), 0);
    EXPECT_EQ(drained_calls(), 1) << "the queues are empty";

    // A second pass finds only the holding descriptor: nothing twice.
    complete_queue(q);
    EXPECT_EQ(completions().size(), 5u);

    // New frames chain behind the holding descriptor and go out.
    for (UCHAR s = 6; s <= 8; ++s)
        ASSERT_EQ(send(60, s), STATUS_SUCCESS);
    EXPECT_EQ(air_seqs(), txcomplete_seq_range(1, 8)) << "the engine followed the patched link";
    complete_queue(q);
    auto counts = completion_counts();
    ASSERT_EQ(counts.size(), 8u);
    for (auto [seq, n] : counts)
        EXPECT_EQ(n, 1) << "frame " << int(seq);
    EXPECT_EQ(sim_desc_engine_errors(engine), 0u);
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), 31u) << "all records back but the holding one";
}

TEST_F(TxCompleteTest, TheReportedStatusReachesTheUpperLayer)
{
    struct row {
        const char *what;
        UCHAR status;
        UCHAR long_retry;
        ULONG flags;       // completion flag word: 0 sent, 1 failed, 3 retry limit
        ULONG err_index;   // device failure counter that counts it (6: none)
    } rows[] = {
        {"sent after retries", 0, 2, 0, 6},
        {"retry limit reached", 0x1, 9, 3, 0},
        {"filtered", 0x2, 0, 1, 2},
        {"status bit 0x8", 0x8, 1, 1, 3},
        {"status bit 0x10", 0x10, 0, 1, 4},
    };
    start_engine(16);
    const int q = be_qnum();
    UCHAR seq = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        completions().clear();
        ULONG errs[6];
        std::memcpy(errs, sc->sc_tx_err, sizeof errs);
        sim_desc_tx_result res;
        res.status = r.status;
        res.long_retry = r.long_retry;
        sim_desc_engine_script(engine, res);
        ASSERT_EQ(send(80, seq++), STATUS_SUCCESS);
        complete_queue(q);
        ASSERT_EQ(completions().size(), 1u);
        EXPECT_EQ(completions()[0].ts.ts_flags, r.flags);
        EXPECT_EQ(completions()[0].ts.ts_word, r.long_retry) << "retries reported";
        for (ULONG i = 0; i < 6; ++i)
            EXPECT_EQ(sc->sc_tx_err[i], errs[i] + (i == r.err_index ? 1 : 0)) << "counter " << i;
    }
}

// Each completed frame leaves a transmit status record in the packet log:
// the descriptor's status words, from the first the hardware layer names.
TEST_F(TxCompleteTest, EachCompletionLeavesAStatusRecordInThePacketLog)
{
    start_engine(16);
    ASSERT_NE(sc->sc_pktlog, nullptr);
    ASSERT_EQ(ops->pktlog_start_op(sc, PKTLOG_EVENT_TX), 0);
    const int q = be_qnum();
    for (UCHAR retries : {UCHAR(2), UCHAR(5)}) {
        sim_desc_tx_result res;
        res.long_retry = retries;
        sim_desc_engine_script(engine, res);
        ASSERT_EQ(send(80, retries), STATUS_SUCCESS);
        complete_queue(q);
    }
    std::vector<UCHAR> hdr(8), img(PKTLOG_RING_SIZE);
    ULONG needed = 0, copied = 0;
    ASSERT_EQ(ops->pktlog_read_hdr_op(sc, hdr.data(), 8, &needed, &copied), 0);
    ASSERT_EQ(ops->pktlog_read_buf_op(sc, img.data(), PKTLOG_RING_SIZE, &needed, &copied), 0);
    std::vector<ULONG> retries;
    for (size_t at = 0; at + 12 <= copied;) {
        const USHORT size = static_cast<USHORT>(img[at + 6] | img[at + 7] << 8);
        if (img[at + 4] == PKTLOG_TYPE_TXSTATUS) {
            EXPECT_EQ(size, PKTLOG_TXSTATUS_LEN);
            ULONG w1, w9;
            std::memcpy(&w1, &img[at + 12 + 4], 4);
            std::memcpy(&w9, &img[at + 12 + 36], 4);
            EXPECT_EQ(w9 & 1, 1u) << "the descriptor's done bit";
            retries.push_back(w1 >> 8 & 0xF);
        }
        at += 12 + size;
    }
    EXPECT_EQ(retries, (std::vector<ULONG>{2, 5}));
}

// Status-ring mode: a completed beacon queue raises the transmit-beacon
// notice; each frame leaving its FIFO counts an acknowledgement at an HT
// rate (MCS 0-7; 0-15 for a vap of mode 2) and, with the C3 workaround
// configured, makes the C3 request for a queue with a burst time.
TEST_F(TxCompleteTest, TheStatusRingPassNoticesBeaconsAndCountsEachFrame)
{
    start_engine(16);
    sc->sc_flags3 |= WYN_F3_RX_FIFO;
    ASSERT_TRUE(wyn_setup_rate_table(sc, 6)); // 2.4 GHz HT20
    wyn_setcurmode(sc, 6);
    static int beacons;
    beacons = 0;
    ASSERT_EQ(ops->reg_notify_tx_bcn(sc, [](PVOID, ULONG, ULONG) { beacons++; }, nullptr), 0);
    wyn_dev_vap av{};
    node.an_vap = &av;
    sc->sc_c3_war_enabled = 1;
    wyn_txq *txq = &sc->sc_txq[be_qnum()];
    struct row {
        const char *what;
        UCHAR code;       // the rate the frame goes at
        ULONG opmode;     // of the node's vap
        UCHAR status;
        ULONG burst;      // the queue's burst time
        ULONG acks;
        UCHAR c3;
    } rows[] = {
        {"MCS 0 acknowledged", 0x80, 1, 0, 0, 1, 0},
        {"MCS 8, vap of mode 1", 0x88, 1, 0, 0, 0, 0},
        {"MCS 8, vap of mode 2", 0x88, 2, 0, 0, 1, 0},
        {"MCS 0 not acknowledged", 0x80, 1, 0x1, 0, 0, 0},
        {"a legacy rate", 0x1b, 1, 0, 0, 0, 0},
        {"a queue with a burst time", 0x80, 1, 0, 3000, 1, 1},
    };
    UCHAR seq = 1;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const UCHAR rix = sc->sc_currates->rate_code_to_index[r.code];
        ASSERT_NE(rix, 0xff);
        sc->sc_minrateix = rix;
        av.av_opmode = r.opmode;
        txq->axq_burst_time = r.burst;
        sc->sc_c3_req2 = 0;
        const ULONG acks = sc->sc_ht_acks;
        const int notices = beacons;
        sim_desc_tx_result res;
        res.status = r.status;
        sim_desc_engine_script(engine, res);
        completions().clear();
        ASSERT_EQ(send(80, seq++), STATUS_SUCCESS);
        sim_desc_engine_hold(engine, static_cast<ULONG>(be_qnum()), false); // the chip takes the entry
        complete_queue(be_qnum());
        ASSERT_EQ(completions().size(), 1u) << "the frame left its FIFO";
        EXPECT_EQ(sc->sc_ht_acks - acks, r.acks);
        EXPECT_EQ(sc->sc_c3_req2, r.c3);
        EXPECT_EQ(beacons - notices, 0) << "the beacon queue did not complete";
    }
    // The beacon queue reported completed.
    sc->sc_hal->txq_intr_bitmap |= 1u << sc->sc_bhalq;
    wyn_tx_tasklet(sc);
    EXPECT_EQ(beacons, 1);
    txq->axq_burst_time = 0;
    sc->sc_c3_war_enabled = 0;
    node.an_vap = nullptr;
    ops->dereg_notify_tx_bcn(sc);
    sc->sc_flags3 &= ~WYN_F3_RX_FIFO;
}

// Pre-distortion training members of a hardware layer that has them:
// chain 0's table computed, the result always ready.
std::vector<ULONG> g_trained;
int paprd_ok(wyn_hal *) { return 1; }
int paprd_prepare(wyn_hal *, const wyn_hal_channel *) { return 0; }
int paprd_compute(wyn_hal *, const wyn_hal_channel *, ULONG chain)
{
    g_trained.push_back(chain);
    return 0;
}
void paprd_void(wyn_hal *, ULONG) {}
void paprd_enable(wyn_hal *, ULONG, const wyn_hal_channel *) {}

class PaprdTxTest : public TxCompleteTest {
protected:
    // The training members supplied, training enabled on a started engine.
    void SetUp() override
    {
        TxCompleteTest::SetUp();
        g_trained.clear();
        wyn_hal *h = sc->sc_hal;
        h->ops.null132[133 - 132] = reinterpret_cast<wh_slot_fn>(paprd_prepare);
        h->ops.null132[134 - 132] = reinterpret_cast<wh_slot_fn>(paprd_void);
        h->ops.null132[135 - 132] = reinterpret_cast<wh_slot_fn>(paprd_compute);
        h->ops.null132[136 - 132] = reinterpret_cast<wh_slot_fn>(paprd_ok);
        h->ops.null132[137 - 132] = reinterpret_cast<wh_slot_fn>(paprd_enable);
        h->ops.null141[141 - 141] = reinterpret_cast<wh_slot_fn>(paprd_ok);
        h->ops.null141[142 - 141] = reinterpret_cast<wh_slot_fn>(paprd_void);
        h->ops.null221[0] = reinterpret_cast<wh_slot_fn>(paprd_void);
        use_cap_table();
        set_cap(103, 1);
        sc->sc_reg_parm.paprd_enable = 1;
        // The copy buffers the training frame is built in.
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        wyn_hal *h = sc->sc_hal;
        for (auto &f : h->ops.null132)
            f = nullptr;
        h->ops.null141[0] = h->ops.null141[1] = nullptr;
        h->ops.null221[0] = nullptr;
        TxCompleteTest::TearDown();
    }
};

// The training frame goes out on a hardware queue and its transmit
// completion trains the chain; its record comes back to the calibration,
// never to the frames' free list.
TEST_F(PaprdTxTest, TrainingFrameGoesOutAndItsCompletionTrainsTheChain)
{
    start_engine(16);
    ASSERT_EQ(sc->sc_paprd_enable, 1);
    sc->sc_tx_chainmask = 0x1;
    const ULONG frames = wyn_buf_list_count(&sc->sc_txbuf);
    ASSERT_EQ(wyn_buf_list_count(&sc->sc_paprd.free), 3u);
    ASSERT_EQ(wyn_paprd_cal(sc), 0);
    const auto air = sim_air_frames(this->air);
    ASSERT_EQ(air.size(), 1u);
    ASSERT_GE(air[0].bytes.size(), 22u);
    EXPECT_EQ(air[0].bytes[0], 0x08) << "a null data frame";
    UCHAR mac[6];
    wyn_get_macaddr(sc, mac);
    for (int a = 0; a < 3; ++a)
        EXPECT_EQ(0, std::memcmp(&air[0].bytes[4 + 6 * a], mac, 6)) << "address " << a + 1;
    complete_queue(be_qnum());
    EXPECT_EQ(g_trained, (std::vector<ULONG>{0}));
    EXPECT_NE(sc->sc_curchan.priv_flags & 0x1, 0) << "the channel is done";
    EXPECT_TRUE(completions().empty()) << "nothing reaches the upper MAC";
    // An ordinary frame behind it lets the training record go: back to the
    // calibration's list.
    ASSERT_EQ(send(60, 9), STATUS_SUCCESS);
    complete_queue(be_qnum());
    EXPECT_EQ(completions().size(), 1u);
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_paprd.free), 3u);
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), frames - 1) << "the new frame's record holds the queue";
}

// A training frame that is not acknowledged measured nothing: the training
// is no longer in progress, so the calibration's next pass (which starts
// training only when none is in progress) trains the channel again.
TEST_F(PaprdTxTest, ALostTrainingFrameLetsTheNextPassTrainAgain)
{
    start_engine(16);
    sc->sc_tx_chainmask = 0x1;
    sim_desc_tx_result lost;
    lost.status = 0x1;
    lost.long_retry = 15;
    sim_desc_engine_script(engine, lost);
    // As the calibration pass starts a step.
    sc->sc_paprd_busy = 1;
    ASSERT_EQ(wyn_paprd_cal(sc), 0);
    complete_queue(be_qnum());
    EXPECT_TRUE(g_trained.empty()) << "no table from a lost frame";
    EXPECT_EQ(sc->sc_curchan.priv_flags & 0x1, 0);
    EXPECT_EQ(sc->sc_paprd_busy, 0) << "the training waits for nothing";

    sc->sc_paprd_busy = 1;
    ASSERT_EQ(wyn_paprd_cal(sc), 0);
    complete_queue(be_qnum());
    EXPECT_EQ(g_trained, (std::vector<ULONG>{0}));
    EXPECT_NE(sc->sc_curchan.priv_flags & 0x1, 0) << "trained by the second frame";
    EXPECT_EQ(sc->sc_paprd.frames_sent, 2u);
}

// The node's acknowledgement signal average, in 1/128 units: started by
// the first acknowledgement, then (new x 128 + 7 x average) / 8; signals of
// -21 and below are left out.
TEST_F(TxCompleteTest, AcknowledgementSignalsAverageOnTheNode)
{
    struct row {
        CHAR rssi;
        LONG avg;
    } rows[] = {{30, 30 * 128}, {14, (14 * 128 + 7 * 30 * 128) / 8}, {-21, (14 * 128 + 7 * 30 * 128) / 8},
                {-20, (-20 * 128 + 7 * ((14 * 128 + 7 * 30 * 128) / 8)) / 8}};
    start_engine(8);
    const int q = be_qnum();
    UCHAR seq = 1;
    for (const row &r : rows) {
        sim_desc_tx_result res;
        res.rssi = static_cast<UCHAR>(r.rssi);
        sim_desc_engine_script(engine, res);
        ASSERT_EQ(send(40, seq++), STATUS_SUCCESS);
        complete_queue(q);
        EXPECT_EQ(node.an_ack_rssi_avg, r.avg) << int(r.rssi);
    }
}

TEST_F(TxCompleteTest, ADescriptorInProgressEndsThePassAndTheNextResumes)
{
    start_engine(16);
    const int q = be_qnum();
    sim_desc_engine_hold(engine, static_cast<ULONG>(q), true);
    ASSERT_EQ(send(100, 1), STATUS_SUCCESS);
    ASSERT_EQ(send(100, 2), STATUS_SUCCESS);
    complete_queue(q);
    EXPECT_TRUE(completions().empty());
    EXPECT_EQ(wyn_txq_depth(sc, q), 2);
    EXPECT_NE(drained_calls(), 1) << "frames still queued";
    sim_desc_engine_hold(engine, static_cast<ULONG>(q), false);
    complete_queue(q);
    EXPECT_EQ(completion_counts(), (std::map<UCHAR, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(wyn_txq_depth(sc, q), 0);
}

// A drain fails every queued frame; without retry it also drains the
// queue's TIDs and the A-MSDU staging, with retry it does not.
TEST_F(TxCompleteTest, ADrainFailsQueuedFramesAndDrainsStagingOnlyWithoutRetry)
{
    start_engine(16);
    const int q = be_qnum();
    for (int retry : {0, 1}) {
        SCOPED_TRACE(retry ? "retry" : "no retry");
        completions().clear();
        amsdu_drains() = 0;
        sim_desc_engine_hold(engine, static_cast<ULONG>(q), true);
        ASSERT_EQ(send(100, 1), STATUS_SUCCESS);
        ASSERT_EQ(send(100, 2), STATUS_SUCCESS);
        wyn_tx_draintxq(sc, &sc->sc_txq[q], retry);
        EXPECT_EQ(completion_counts(), (std::map<UCHAR, int>{{1, 1}, {2, 1}}));
        for (const auto &c : completions())
            EXPECT_EQ(c.ts.ts_flags, 1u) << "failed";
        EXPECT_EQ(amsdu_drains(), retry ? 0 : 1);
        EXPECT_EQ(wyn_txq_depth(sc, q), 0);
        EXPECT_TRUE(wyn_buf_list_empty(&sc->sc_txq[q].axq_q));
        sim_desc_engine_hold(engine, static_cast<ULONG>(q), false);
    }
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), 16u) << "every record back on the free list";
}

// In status-ring mode the frames moved into a queue's FIFO complete from
// their descriptors' status (this family's hardware layer has no status
// ring to read): once each, in order, with the status the engine reported;
// a frame still in progress waits for the next pass.
TEST_F(TxCompleteTest, StatusRingFramesCompleteFromTheirDescriptors)
{
    start_engine(16);
    sc->sc_flags3 |= WYN_F3_RX_FIFO;
    const int q = be_qnum();
    auto sent = [&](UCHAR seq, UCHAR status) {
        sim_desc_tx_result res;
        res.status = status;
        sim_desc_engine_script(engine, res);
        ASSERT_EQ(send(100, seq), STATUS_SUCCESS);
        sim_desc_engine_hold(engine, static_cast<ULONG>(q), false); // the chip takes the entry
    };
    sent(1, 0);
    sent(2, 0x1);
    sent(3, 0);
    EXPECT_EQ(air_seqs(), txcomplete_seq_range(1, 3));
    EXPECT_EQ(wyn_txq_depth(sc, q), 3);
    EXPECT_TRUE(completions().empty());
    wyn_tx_tasklet(sc);
    ASSERT_EQ(completions().size(), 3u);
    const ULONG flags[3] = {0, 3, 0};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(completions()[i].seq, i + 1) << "in FIFO order";
        EXPECT_EQ(completions()[i].ts.ts_flags, flags[i]) << i;
    }
    EXPECT_EQ(wyn_txq_depth(sc, q), 0);
    EXPECT_EQ(drained_calls(), 1);
    EXPECT_EQ(wyn_buf_list_count(&sc->sc_txbuf), 16u) << "every record back";

    sim_desc_engine_hold(engine, static_cast<ULONG>(q), true);
    ASSERT_EQ(send(100, 4), STATUS_SUCCESS);
    wyn_tx_tasklet(sc);
    EXPECT_EQ(completions().size(), 3u) << "a frame still in progress completed";
    EXPECT_EQ(wyn_txq_depth(sc, q), 1);
    sim_desc_engine_hold(engine, static_cast<ULONG>(q), false);
    wyn_tx_tasklet(sc);
    EXPECT_EQ(completion_counts(), (std::map<UCHAR, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}}));
    sc->sc_flags3 &= ~WYN_F3_RX_FIFO;
}

TEST_F(TxCompleteTest, TheTaskletWithEmptyQueuesReportsDrainedOnce)
{
    start_engine(8);
    wyn_tx_tasklet(sc);
    EXPECT_EQ(drained_calls(), 1);
    EXPECT_TRUE(completions().empty());
}

// A flush with empty queues tells the firmware to drain once and completes
// nothing; the firmware sends what it held before it answers.
TEST_F(TxCompleteTest, AFlushDrainsTheFirmwareOnceBeforeItReturns)
{
    air = sim_air_create();
    sim_target_data *data = sim_target_data_create(target, air);
    sim_target_data_hold_air(data, true);
    for (UCHAR s = 1; s <= 3; ++s) {
        wbuf *b = data_frame(40);
        ASSERT_NE(b, nullptr);
        b->data[22] = s;
        wyn_tx_control c = data_ctl();
        c.frmlen = static_cast<USHORT>(b->pkt_len + 4);
        ASSERT_EQ(wyn_htc_tx_start(sc, b, &c), 0);
    }
    sent();
    ASSERT_TRUE(sim_target_data_wait_sent(data));
    ASSERT_EQ(sim_target_data_held(data), 3u) << "the firmware holds the frames";
    EXPECT_EQ(sim_air_count(air), 0u);
    sim_htc_clear_logs(target);

    EXPECT_EQ(ops->tx_flush(sc), 0);
    EXPECT_EQ(txcomplete_wmi_count(target, WMI_DRAIN_TXQ_ALL_CMDID), 1u);
    EXPECT_EQ(sim_target_data_held(data), 0u) << "drained before the answer";
    // Drained to the firmware's transmit queue, which sends them in order.
    ASSERT_TRUE(sim_target_data_wait_sent(data));
    EXPECT_EQ(air_seqs(), txcomplete_seq_range(1, 3));
    EXPECT_EQ(sim_target_data_get_stats(data).drained, 3u);
    EXPECT_TRUE(completions().empty()) << "nothing of the host's queues completes";
    sim_target_data_destroy(data);
}

// At dispatch level the drain command is not sent (its reply wait would
// block): it goes to the Common thread, the local queues drain at once.
TEST_F(TxCompleteTest, ADrainAtDispatchLevelDefersTheFirmwareCommand)
{
    start_engine(8);
    const int q = be_qnum();
    sim_desc_engine_hold(engine, static_cast<ULONG>(q), true);
    ASSERT_EQ(send(50, 1), STATUS_SUCCESS);
    sim_htc_clear_logs(target);
    plat_dbg_clear();
    const int violations = plat_irql_violations();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    wyn_drain_txdataq(sc, 0);
    KeLowerIrql(old);
    EXPECT_EQ(plat_irql_violations(), violations) << "no blocking wait at dispatch level";
    EXPECT_EQ(txcomplete_wmi_count(target, WMI_DRAIN_TXQ_ALL_CMDID), 0u);
    EXPECT_EQ(completions().size(), 1u) << "the queue drained at once";
    bool noted = false;
    for (const auto &t : plat_dbg_texts())
        noted |= t.find("Enter DPC level in wyn_drain_txdataq") != std::string::npos;
    EXPECT_TRUE(noted);

    run_common();
    EXPECT_EQ(txcomplete_wmi_count(target, WMI_DRAIN_TXQ_ALL_CMDID), 1u) << "sent from passive level";
    run_common();
    EXPECT_EQ(txcomplete_wmi_count(target, WMI_DRAIN_TXQ_ALL_CMDID), 1u) << "once";
    sim_desc_engine_hold(engine, static_cast<ULONG>(q), false);
}

// Stop and reset stop the beacon queue, except on a chip that aborts all
// transmit DMA while a reset is asked for.
TEST_F(TxCompleteTest, StopAndDrainLeavesTheBeaconQueueToTheAbort)
{
    struct row {
        bool cap101;
        ULONG reset_requested;
        bool beacon_stopped;
    } rows[] = {{false, 0, true}, {true, 0, true}, {true, 1, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "cap " << r.cap101 << " reset " << r.reset_requested);
        if (r.cap101)
            sc->sc_flags3 |= WYN_F3_CAP101;
        else
            sc->sc_flags3 &= ~WYN_F3_CAP101;
        sc->sc_reset_requested = r.reset_requested;
        sim_chip_clear_log(chip);
        sim_htc_clear_logs(target);
        wyn_tx_stop_and_drain(sc, 0, 0);
        bool stopped = false;
        for (auto [a, v] : sim_chip_writes(chip))
            stopped |= a == 0x880 && v == (1u << sc->sc_bhalq); // the abort stops every queue at once
        EXPECT_EQ(stopped, r.beacon_stopped);
        EXPECT_EQ(txcomplete_wmi_count(target, WMI_DRAIN_TXQ_ALL_CMDID), 1u);
    }
    sc->sc_flags3 &= ~WYN_F3_CAP101;
    sc->sc_reset_requested = 0;
}

} // namespace
