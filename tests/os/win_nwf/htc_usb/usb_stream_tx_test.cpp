// The USB transmit stream against the simulated adapter, which parses
// every transfer and fails the test on bad framing.
#include <atomic>
#include <chrono>
#include <thread>
#include "os/win_nwf/htc_usb/Mp_Threads.h"
#include "os/win_nwf/htc_usb/usb_stream_fixture.h"

namespace {

class UsbTxStreamTest : public UsbStreamTest {
protected:
    void set_batching(ULONG framesPerSecond, ULONG ratePerSecond, ULONG aggregate)
    {
        set_reg(MP_REG0_TX_STREAM_L1_PKG_NUM_THR, 4, ratePerSecond);
        set_reg(MP_REG0_TX_STREAM_L1_AGG_NUM_THR, 2, aggregate);
        InterlockedExchange(&osb->TxFramesPerSecond, static_cast<LONG>(framesPerSecond));
    }

    // Puts frames of the given sizes, each with its own pattern.
    void put(const std::vector<ULONG> &sizes, UCHAR seed = 1)
    {
        for (ULONG len : sizes) {
            wbuf *b = frame(len, seed++);
            ASSERT_NE(b, nullptr);
            ASSERT_EQ(MpUsbTxRingPut(ad, b), 0);
        }
    }

    // The payloads the device took, in order.
    std::vector<std::vector<UCHAR>> device_frames()
    {
        std::vector<std::vector<UCHAR>> out;
        for (const sim_usb_tx_frame &f : sim_usb_stream_tx_frames(stream))
            out.push_back(f.data);
        return out;
    }
};

// Byte-exact framing: header, tag, 4-byte alignment between records, no
// padding after the last, and frames cut to 1590 bytes.
TEST_F(UsbTxStreamTest, TransfersCarryFramesBehindTheirStreamHeaders)
{
    struct Row {
        std::vector<ULONG> sizes;
        ULONG transfer;
        std::vector<ULONG> offsets;
        std::vector<ULONG> sent; // bytes of each frame on the wire
    };
    const Row rows[] = {
        {{100}, 104, {0}, {100}},
        {{101, 50}, 162, {0, 108}, {101, 50}},
        {{2000}, 1594, {0}, {1590}},
        {{0, 3, 4}, 4 + 8 + 8, {0, 4, 12}, {0, 3, 4}},
    };
    start();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.transfer);
        sim_usb_clear_logs(dev_);
        sim_usb_stream_clear(stream);
        put(r.sizes, 0x40);
        ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
        settle();
        auto transfers = tx_transfers();
        ASSERT_EQ(transfers.size(), 1u);
        EXPECT_EQ(transfers[0].size(), r.transfer);
        auto frames = sim_usb_stream_tx_frames(stream);
        ASSERT_EQ(frames.size(), r.sizes.size());
        UCHAR seed = 0x40;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].offset, r.offsets[i]);
            EXPECT_EQ(frames[i].data, pattern(r.sent[i], seed++));
        }
        EXPECT_EQ(MpUsbTxRingCount(ad, nullptr), 0);
    }
    // The first row exactly: 100 bytes behind 64 00 7E 69.
    put({100}, 9);
    ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
    settle();
    auto last = tx_transfers().back();
    ASSERT_EQ(last.size(), 104u);
    EXPECT_EQ(std::vector<UCHAR>(last.begin(), last.begin() + 4), (std::vector<UCHAR>{0x64, 0x00, 0x7E, 0x69}));
    EXPECT_EQ(osb->TxFrameCount, 8);
    EXPECT_EQ(osb->TxInFlight, 0);
}

TEST_F(UsbTxStreamTest, AFrameLongerThan1590IsQueuedCut)
{
    start();
    wbuf *b = frame(2000, 3);
    ASSERT_EQ(MpUsbTxRingPut(ad, b), 0);
    EXPECT_EQ(b->pkt_len, 1590);
    ULONGLONG when = 0;
    EXPECT_EQ(MpUsbTxRingCount(ad, &when), 1);
    EXPECT_EQ(when, OS_GET_UPTIME_MS());
    ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(device_frames().size(), 1u);
    EXPECT_EQ(device_frames()[0], pattern(1590, 3));
}

// A small young batch waits while traffic is high; every other batch goes.
TEST_F(UsbTxStreamTest, SmallYoungBatchesAreHeldBackOnlyUnderLoad)
{
    struct Row {
        const char *name;
        ULONG fps;
        ULONG frames;
        ULONG age_ms;
        bool sent;
    };
    const Row rows[] = {
        {"held", 101, 3, 0, false},
        {"older than this millisecond", 101, 3, 1, true},
        {"traffic at the threshold", 100, 3, 0, true},
        {"batch large enough", 101, 4, 0, true},
    };
    start();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_usb_stream_clear(stream);
        set_batching(r.fps, 100, 4);
        put(std::vector<ULONG>(r.frames, 60));
        plat_clock_advance_ms(r.age_ms);
        ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(sim_usb_stream_tx_batches(stream).size(), r.sent ? 1u : 0u);
        EXPECT_EQ(ctx().UsbTxDeferred, r.sent ? 0 : 1);
        EXPECT_EQ(MpUsbTxRingCount(ad, nullptr), r.sent ? 0 : r.frames);
        if (!r.sent) {
            // The next tick sends it, and clears the flag.
            plat_clock_advance_ms(1);
            ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
            settle();
            EXPECT_EQ(sim_usb_stream_tx_batches(stream), std::vector<ULONG>{r.frames});
            EXPECT_EQ(ctx().UsbTxDeferred, 0);
        }
    }
}

// The load the hold-back looks at is what the HeartBeat thread counted in
// the second gone by.
TEST_F(UsbTxStreamTest, TheHoldBackFollowsTheHeartBeatsCountOfTheLastSecond)
{
    start();
    set_reg(MP_REG0_TX_STREAM_L1_PKG_NUM_THR, 4, 100);
    set_reg(MP_REG0_TX_STREAM_L1_AGG_NUM_THR, 2, 4);
    UCHAR tick = 0;
    for (int round = 0; round < 3; ++round) {
        put(std::vector<ULONG>(50, 60));
        ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
        settle();
        plat_clock_advance_ms(1);
    }
    EXPECT_EQ(osb->TxFrameCount, 150);
    for (int i = 0; i < 101; ++i)
        MpHeartBeatTick(ad, &tick);
    EXPECT_EQ(osb->TxFramesPerSecond, 150);

    sim_usb_stream_clear(stream);
    put({60, 60});
    ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
    settle();
    EXPECT_TRUE(sim_usb_stream_tx_batches(stream).empty()) << "a small young batch under load waits";
    EXPECT_EQ(ctx().UsbTxDeferred, 1);

    // A quiet second later, nothing is held back.
    for (int i = 0; i < 101; ++i)
        MpHeartBeatTick(ad, &tick);
    put({60});
    ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(sim_usb_stream_tx_batches(stream), std::vector<ULONG>{3});
}

// A transfer holds at most maxTxStreamPkgNum frames and never more than its
// 32 KB buffer; completions chain the transfers until the ring is empty.
TEST_F(UsbTxStreamTest, BatchesAreBoundedByTheSettingAndByTheBuffer)
{
    struct Row {
        ULONG max_frames;
        ULONG count;
        ULONG size;
        std::vector<ULONG> batches;
    };
    const Row rows[] = {
        {3, 7, 100, {3, 3, 1}},
        {40, 25, 1590, {20, 5}}, // 20 x 1596 - 2 bytes = 31,918; a 21st would not fit
        {40, 40, 1000, {32, 8}}, // 32 x 1004 = 32,128
        {0, 25, 10, {20, 5}},    // unset: 20
    };
    start();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.max_frames);
        set_reg(MP_REG0_MAX_TX_STREAM_PKG_NUM, 2, r.max_frames);
        sim_usb_clear_logs(dev_);
        sim_usb_stream_clear(stream);
        put(std::vector<ULONG>(r.count, r.size));
        ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(sim_usb_stream_tx_batches(stream), r.batches);
        for (const auto &t : tx_transfers())
            EXPECT_LE(t.size(), MP_USB_TX_BUFFER_SIZE);
        auto frames = device_frames();
        ASSERT_EQ(frames.size(), r.count);
        for (ULONG i = 0; i < r.count; ++i)
            EXPECT_EQ(frames[i], pattern(r.size, static_cast<UCHAR>(1 + i)));
        EXPECT_EQ(count(ctx().UsbTxListLock, ctx().UsbTxFreeList), MpUsbMaxTxUrb(ad));
    }
}

// 512 frames fill the ring; the 513th is refused and stays the caller's.
TEST_F(UsbTxStreamTest, TheRingHolds512FramesAndRefusesThe513th)
{
    start();
    MpUsbTxPipeControl(ad, 0); // hold the path so the ring only fills
    for (ULONG i = 0; i < MP_USB_TX_RING_SIZE; ++i) {
        wbuf *b = frame(16, static_cast<UCHAR>(i));
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(MpUsbTxEnqueue(ad, MP_USB_PIPE_TX, b->data, b->pkt_len, b), STATUS_SUCCESS);
    }
    EXPECT_EQ(MpUsbGetTxQueued(ad), 512);
    EXPECT_EQ(MpUsbGetFreeTxCount(ad), 0);
    EXPECT_EQ(HIFGetFreeQueueNumber(hif, HIF_UL_PIPE_DATA), 0);
    EXPECT_EQ(MpUsbGetMaxTxCount(ad), 512);
    EXPECT_EQ(MpUsbGetTxThreshold(ad), 20);

    wbuf *extra = MpAllocRxMsgWbuf(osb, 16, 0, 0);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(MpUsbTxRingPut(ad, extra), 0xFFFF);
    EXPECT_EQ(MpUsbTxEnqueue(ad, MP_USB_PIPE_TX, extra->data, 16, extra), STATUS_INSUFFICIENT_RESOURCES);
    wbuf_free(extra);

    UsbTxRingEntry oldest{};
    ASSERT_EQ(MpUsbTxRingGet(ad, &oldest), STATUS_SUCCESS);
    EXPECT_EQ(oldest.Frame->data[0], 0);
    wbuf_complete(oldest.Frame);
    EXPECT_EQ(MpUsbTxRingFree(ad), 1);

    // Resuming drains the ring in order, transfer after transfer.
    MpUsbTxPipeControl(ad, 1);
    settle();
    EXPECT_EQ(MpUsbGetTxQueued(ad), 0);
    auto frames = device_frames();
    ASSERT_EQ(frames.size(), 511u);
    for (ULONG i = 0; i < 511; ++i)
        ASSERT_EQ(frames[i], pattern(16, static_cast<UCHAR>(i + 1))) << i;
    EXPECT_EQ(MpUsbTxRingGet(ad, &oldest), STATUS_UNSUCCESSFUL);
}

TEST_F(UsbTxStreamTest, NothingIsTakenOrSentWhileDetached)
{
    start();
    wbuf *b = frame(30, 1);
    MpUsbSetHtcRunning(ad, 0);
    EXPECT_EQ(MpUsbTxRingPut(ad, b), 0xFFFF);
    EXPECT_EQ(MpUsbTxEnqueue(ad, MP_USB_PIPE_TX, b->data, 30, b), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(vkUsbSubmitTxData(ad), STATUS_DEVICE_NOT_CONNECTED);
    MpUsbSetHtcRunning(ad, 1);
    wbuf_complete(b);
}

// HIF's data pipes reach the device through the ring; the pipe is taken on
// first use.
TEST_F(UsbTxStreamTest, HifDataSendsReachTheDevice)
{
    start(false);
    ASSERT_EQ(ctx().UsbTxPipe, nullptr);
    for (UCHAR pipe : {HIF_UL_PIPE_DATA, HIF_UL_PIPE_DATA2}) {
        wbuf *b = frame(64, pipe);
        EXPECT_EQ(HIFSend(hif, pipe, nullptr, b), HIF_SEND_OK);
    }
    settle();
    EXPECT_NE(ctx().UsbTxPipe, nullptr);
    EXPECT_EQ(device_frames(), (std::vector<std::vector<UCHAR>>{pattern(64, 1), pattern(64, 5)}));
}

// A failed transfer loses its frames, gives its request back and resets
// the pipe; the stream then goes on.
TEST_F(UsbTxStreamTest, AFailedTransferResetsThePipeAndTheStreamGoesOn)
{
    start();
    sim_usb_inject(dev_, SIM_USB_EP_TX, SIM_USB_FAULT_ERROR);
    put({40, 41});
    ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_TX), 1);
    EXPECT_EQ(sim_usb_reset_count(dev_, SIM_USB_EP_TX), 1);
    EXPECT_EQ(ctx().UsbPipeResetFlag, 0);
    EXPECT_EQ(osb->TxInFlight, 0);
    EXPECT_EQ(count(ctx().UsbTxListLock, ctx().UsbTxFreeList), MpUsbMaxTxUrb(ad));
    EXPECT_TRUE(device_frames().empty());
    put({42});
    ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(device_frames(), std::vector<std::vector<UCHAR>>{pattern(42, 1)});
}

// The device takes only part of a transfer: as good as a failure.
TEST_F(UsbTxStreamTest, AShortWriteResetsThePipe)
{
    start();
    sim_usb_inject(dev_, SIM_USB_EP_TX, SIM_USB_FAULT_SHORT, 0, 20);
    put({100});
    ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(sim_usb_reset_count(dev_, SIM_USB_EP_TX), 1);
    // What it took is malformed, and the device says so.
    EXPECT_EQ(sim_usb_stream_violations(stream).size(), 1u);
    sim_usb_stream_clear(stream);
    sim_usb_clear_logs(dev_);
}

TEST_F(UsbTxStreamTest, ARefusedSendGivesTheRequestBack)
{
    start();
    plat_fail_at("usb_send", 1);
    put({10, 11});
    ASSERT_EQ(vkUsbSubmitTxData(ad), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(osb->TxInFlight, 0);
    EXPECT_EQ(count(ctx().UsbTxListLock, ctx().UsbTxFreeList), MpUsbMaxTxUrb(ad));
    EXPECT_EQ(MpUsbTxRingCount(ad, nullptr), 0); // packed, then lost
    auto texts = dbg();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "doUsbSend send_failed #2\n"), texts.end());
    EXPECT_TRUE(device_frames().empty());
}

// The lower MAC stops the path around its resets while the device may be
// taking a transfer whose frames were completed when packed: the stop lets
// it finish and aborts only what is still held after the bound.
TEST_F(UsbTxStreamTest, StoppingThePathLetsATransferInFlightFinish)
{
    // Waits for a definite signal (a hang ends it).
    auto until = [](auto &&done) { return plat_wait_until(done, 0, "the transfer's state"); };
    start();
    sim_usb_inject(dev_, SIM_USB_EP_TX, SIM_USB_FAULT_HANG);
    wbuf *b = frame(20, 5);
    ASSERT_EQ(MpUsbTxEnqueue(ad, MP_USB_PIPE_TX, b->data, 20, b), STATUS_SUCCESS);
    ASSERT_TRUE(until([&] { return sim_usb_holding(dev_, SIM_USB_EP_TX); }))
        << "the device never held the transfer";
    const int abortsBefore = sim_usb_abort_count(dev_, SIM_USB_EP_TX);

    plat_clock_set_auto_advance(false);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        MpUsbTxPipeControl(ad, 0);
        stopped = true;
    });
    // Either the stop waits on the clock for the transfer, or it is done.
    EXPECT_TRUE(until([&] { return stopped || plat_clock_timed_waiters() > 0; }));
    sim_usb_release(dev_, SIM_USB_EP_TX); // the device takes it after all
    EXPECT_TRUE(until([&] { return InterlockedOr(&osb->TxInFlight, 0) == 0; }))
        << "the transfer never completed";
    plat_clock_set_auto_advance(true);
    plat_clock_advance_ms(1);
    plat_thread_join(stopper);
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_TX), abortsBefore + 1);
    ASSERT_EQ(device_frames().size(), 1u) << "the frame was cancelled under the device";
    EXPECT_EQ(device_frames()[0], pattern(20, 5));

    // A transfer the device keeps holding is aborted after the bound.
    sim_usb_inject(dev_, SIM_USB_EP_TX, SIM_USB_FAULT_HANG);
    MpUsbTxPipeControl(ad, 1);
    wbuf *held = frame(20, 6);
    ASSERT_EQ(MpUsbTxEnqueue(ad, MP_USB_PIPE_TX, held->data, 20, held), STATUS_SUCCESS);
    ASSERT_TRUE(until([&] { return sim_usb_holding(dev_, SIM_USB_EP_TX); }));
    MpUsbTxPipeControl(ad, 0);
    settle();
    EXPECT_EQ(InterlockedOr(&osb->TxInFlight, 0), 0);
    EXPECT_EQ(sim_usb_abort_count(dev_, SIM_USB_EP_TX), abortsBefore + 2);
    EXPECT_EQ(device_frames().size(), 1u);
    MpUsbTxPipeControl(ad, 1);
}

// Stopped, the path queues; resumed, it sends. Each completion tells the
// management-completion side.
TEST_F(UsbTxStreamTest, AStoppedPathQueuesAndAResumedOneSends)
{
    static int kicks;
    kicks = 0;
    start();
    ctx().TxMgtKick = [](MP_ADAPTER *) { ++kicks; };
    MpUsbTxPipeControl(ad, 0);
    for (UCHAR i = 0; i < 3; ++i) {
        wbuf *b = frame(20, i);
        ASSERT_EQ(MpUsbTxEnqueue(ad, MP_USB_PIPE_TX, b->data, 20, b), STATUS_SUCCESS);
    }
    settle();
    EXPECT_TRUE(device_frames().empty());
    EXPECT_EQ(MpUsbGetTxQueued(ad), 3);
    MpUsbTxPipeControl(ad, 1);
    settle();
    EXPECT_EQ(sim_usb_stream_tx_batches(stream), std::vector<ULONG>{3});
    EXPECT_EQ(kicks, 1);
}

// Senders on several threads, and completions chaining on the bus: frames
// reach the device in the order they were queued.
TEST_F(UsbTxStreamTest, FramesFromManySendersKeepTheirOrder)
{
    constexpr int kThreads = 4, kFrames = 100;
    start();
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t, &refused] {
            for (int i = 0; i < kFrames; ++i) {
                wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, 8);
                b->data[0] = static_cast<UCHAR>(t);
                b->data[1] = static_cast<UCHAR>(i);
                if (MpUsbTxEnqueue(ad, MP_USB_PIPE_TX, b->data, 8, b) != STATUS_SUCCESS) {
                    wbuf_complete(b);
                    refused++;
                }
            }
        });
    }
    for (auto &th : senders)
        plat_thread_join(th);
    settle();
    ASSERT_EQ(refused, 0);
    EXPECT_EQ(MpUsbGetTxQueued(ad), 0);
    int next[kThreads] = {};
    auto frames = device_frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kThreads * kFrames));
    for (const auto &f : frames) {
        ASSERT_LT(f[0], kThreads);
        EXPECT_EQ(f[1], next[f[0]]++) << "sender " << int(f[0]);
    }
}

// A management frame parked on the completion ring travels as a copy: it
// is reported once, as sent, when the transfer that carried the copy
// completes, and once, as failed, when the copy is flushed unsent; either
// way its ring entry is freed.
struct usb_stream_tx_parked {
    wbuf b{};
    wbuf_ops ops{};
    std::atomic<int> completions{0};
    std::atomic<ULONG> status{0};
    usb_stream_tx_parked()
    {
        ops = *wbuf_ops_of(WBUF_COPY);
        ops.complete = [](wbuf *w) {
            auto *p = reinterpret_cast<usb_stream_tx_parked *>(w);
            p->status = w->status;
            p->completions++;
        };
        b.ops = &ops;
    }
};

TEST_F(UsbTxStreamTest, AParkedManagementFrameIsReportedByTheTransferThatCarriedItsCopy)
{
    for (const bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "flushed unsent" : "carried");
        MpTxMgtQueueInit(ad);
        usb_stream_tx_parked parked;
        ASSERT_EQ(MpTxMgtQueueAdd(ad, &parked.b), NDIS_STATUS_SUCCESS);
        start();
        if (flushed)
            MpUsbTxPipeControl(ad, 0);
        wbuf *copy = frame(24, 3);
        ASSERT_NE(copy, nullptr);
        copy->src_frame = &parked.b;
        ASSERT_EQ(MpUsbTxEnqueue(ad, MP_USB_PIPE_TX, copy->data, 24, copy), STATUS_SUCCESS);
        settle();
        if (flushed)
            MpUsbTxRingFlush(ad);
        else
            EXPECT_EQ(device_frames().size(), 1u);
        MpTxMgtQueueComplete(ad);
        EXPECT_EQ(parked.completions.load(), 1);
        EXPECT_EQ((parked.status.load() & WBUF_STATUS_FAILED) != 0, flushed);
        EXPECT_EQ(ad->TxMgtCnt, 0) << "the ring entry is still held";
        // Nothing is left for halt to report a second time.
        MpTxMgtQueueReset(ad);
        EXPECT_EQ(parked.completions.load(), 1);
        if (flushed)
            MpUsbTxPipeControl(ad, 1);
        stop();
    }
}

// Halt completes what is still queued.
TEST_F(UsbTxStreamTest, HaltReleasesQueuedFrames)
{
    start();
    MpUsbTxPipeControl(ad, 0);
    put({10, 20, 30});
    stop();
    // The fixture checks that every frame buffer went back to its pool.
}

} // namespace
