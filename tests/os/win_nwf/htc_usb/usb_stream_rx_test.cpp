// The USB receive and message-in streams against the simulated adapter,
// which packs frames into receive transfers and sends each message alone.
#include <atomic>
#include <thread>
#include "os/win_nwf/htc_usb/usb_stream_fixture.h"
#include "sim/sim_htc_target.h"

namespace {

class UsbRxStreamTest : public UsbStreamTest {
protected:
    void send(const std::vector<ULONG> &sizes, UCHAR seed = 1)
    {
        for (ULONG len : sizes) {
            std::vector<UCHAR> f = pattern(len, seed++);
            sim_usb_stream_send_frame(stream, f.data(), len);
        }
    }

    void queue_raw(const std::vector<UCHAR> &t)
    {
        sim_usb_queue_in(dev_, SIM_USB_EP_RX, t.data(), static_cast<ULONG>(t.size()));
    }

    static void record(std::vector<UCHAR> *t, ULONG len, UCHAR seed, USHORT tag = SIM_USB_RX_TAG)
    {
        std::vector<UCHAR> f = pattern(len, seed);
        sim_usb_rx_append_record(t, f.data(), len, tag);
    }

    std::vector<std::vector<UCHAR>> frames()
    {
        std::vector<std::vector<UCHAR>> out;
        for (const received &r : got(HIF_DL_PIPE_DATA)) {
            EXPECT_EQ(r.type, WBUF_USB_RX);
            out.push_back(r.data);
        }
        return out;
    }

    static std::vector<std::vector<UCHAR>> patterns(const std::vector<ULONG> &sizes, UCHAR seed = 1)
    {
        std::vector<std::vector<UCHAR>> out;
        for (ULONG len : sizes)
            out.push_back(pattern(len, seed++));
        return out;
    }
};

TEST_F(UsbRxStreamTest, RecordsOfATransferBecomeFramesInOrder)
{
    start();
    sim_usb_stream_set_rx_batching(stream, true);
    send({5, 8});
    sim_usb_stream_flush_rx(stream);
    settle();
    auto transfers = sim_usb_stream_rx_transfers(stream);
    ASSERT_EQ(transfers.size(), 1u);
    ASSERT_EQ(transfers[0].size(), 24u);
    EXPECT_EQ(transfers[0][12], 8); // the second record starts at offset 12
    EXPECT_EQ(frames(), patterns({5, 8}));
    EXPECT_EQ(osb->RxFrameCount, 2);
    EXPECT_EQ(ctx().RxGarbageDrops, 0);
}

// A full transfer ends inside a record; the next transfer opens with its
// rest (R bytes, padding included) and its own records follow at R.
TEST_F(UsbRxStreamTest, ASplitRecordIsCompletedByTheNextTransfer)
{
    struct Row {
        ULONG len;
        std::vector<ULONG> after; // frames of the continuation transfer
        USHORT remaining, copied, pad;
    };
    const Row rows[] = {
        {200, {10}, 120, 80, 0},
        {200, {}, 120, 80, 0}, // a continuation of exactly R bytes
        {201, {10, 3}, 124, 80, 3},
        {201, {}, 124, 80, 3},
    };
    start();
    sim_usb_stream_set_rx_batching(stream, true);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.len);
        sim_usb_stream_clear(stream);
        ULONG before = static_cast<ULONG>(frames().size());
        // Five records of 3,260 bytes put the split record at 16,300.
        std::vector<ULONG> sizes(5, 3256);
        sizes.push_back(r.len);
        send(sizes, 1);
        settle();
        EXPECT_EQ(frames().size(), before + 5);
        EXPECT_EQ(ctx().RxRemaining, r.remaining);
        EXPECT_EQ(ctx().RxCopied, r.copied);
        EXPECT_EQ(ctx().RxPad, r.pad);
        send(r.after, 7);
        sim_usb_stream_flush_rx(stream);
        settle();
        auto transfers = sim_usb_stream_rx_transfers(stream);
        ASSERT_EQ(transfers.size(), 2u);
        EXPECT_EQ(transfers[0].size(), 16384u);
        if (!r.after.empty()) {
            EXPECT_EQ(transfers[1][r.remaining + 2], 0x00);
            EXPECT_EQ(transfers[1][r.remaining + 3], 0x4E);
        } else {
            EXPECT_EQ(transfers[1].size(), r.remaining);
        }
        auto all = frames();
        std::vector<std::vector<UCHAR>> want = patterns(sizes, 1);
        for (auto &f : patterns(r.after, 7))
            want.push_back(f);
        ASSERT_EQ(all.size(), before + want.size());
        EXPECT_EQ(std::vector<std::vector<UCHAR>>(all.begin() + before, all.end()), want);
        EXPECT_EQ(ctx().RxRemaining, 0);
        EXPECT_EQ(ctx().RxCarried, nullptr);
    }
    EXPECT_EQ(ctx().RxCarryDrops, 0);
}

// A record that cannot be ends the transfer: the frames before it are
// delivered, nothing after it is read, and the next transfer is parsed anew.
TEST_F(UsbRxStreamTest, GarbageDropsTheRestOfATransfer)
{
    struct Row {
        const char *name;
        std::vector<UCHAR> tail; // after one good record of 6 bytes
    };
    const Row rows[] = {
        {"bad tag", {4, 0, 0x01, 0x4E, 1, 2, 3, 4}},
        {"length above 3,852", {0x0D, 0x0F, 0x00, 0x4E}},
        {"length past the bytes received", {100, 0, 0x00, 0x4E, 9, 9, 9, 9}},
        {"header cut short", {5, 0}},
    };
    set_reg(MP_REG0_MAX_RX_URB, 1, 1); // one read, so one buffer with stale bytes in it
    start();
    LONG garbage = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The read's buffer still holds a whole record of 100 bytes where
        // the claimed one would reach.
        std::vector<UCHAR> stale;
        record(&stale, 6, 1);
        record(&stale, 100, 2);
        size_t before = frames().size();
        queue_raw(stale);
        settle();
        ASSERT_EQ(frames().size(), before + 2);

        std::vector<UCHAR> t;
        record(&t, 6, 3);
        t.insert(t.end(), r.tail.begin(), r.tail.end());
        queue_raw(t);
        settle();
        auto all = frames();
        ASSERT_EQ(all.size(), before + 3);
        EXPECT_EQ(all.back(), pattern(6, 3));
        EXPECT_EQ(ctx().RxGarbageDrops, ++garbage);
    }
    // The pipe goes on.
    send({30}, 5);
    settle();
    EXPECT_EQ(frames().back(), pattern(30, 5));
}

// Far more frames than any fixed list: 2,048 records of 4 bytes in one
// full transfer, and more than the 256 receive buffers there are.
TEST_F(UsbRxStreamTest, ATransferOfManySmallFramesDeliversThemAll)
{
    start();
    std::vector<std::vector<UCHAR>> want;
    for (ULONG i = 0; i < 2048; ++i)
        want.push_back({static_cast<UCHAR>(i), static_cast<UCHAR>(i >> 8), 0xA5, 0x5A});
    auto transfers = sim_usb_rx_pack(want);
    ASSERT_EQ(transfers.size(), 1u);
    ASSERT_EQ(transfers[0].size(), 16384u);
    queue_raw(transfers[0]);
    settle();
    EXPECT_EQ(frames(), want);
    EXPECT_EQ(osb->RxFrameCount, 2048);
    EXPECT_EQ(ctx().RxNoBufferDrops, 0);
}

// A split record whose rest does not open the next transfer is dropped; it
// is never paired with a later transfer.
TEST_F(UsbRxStreamTest, ASplitRecordNotContinuedIsDropped)
{
    start();
    std::vector<std::vector<UCHAR>> split = patterns({3256, 3256, 3256, 3256, 3256, 200});
    auto transfers = sim_usb_rx_pack(split);
    ASSERT_EQ(transfers.size(), 2u);
    queue_raw(transfers[0]);
    settle();
    ASSERT_EQ(ctx().RxRemaining, 120);
    std::vector<UCHAR> fresh;
    record(&fresh, 8, 40);
    record(&fresh, 12, 41);
    queue_raw(fresh);
    // The rest arriving late is no continuation either: it is parsed as a
    // transfer of its own and found to be garbage.
    queue_raw(transfers[1]);
    settle();
    auto all = frames();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[5], pattern(8, 40));
    EXPECT_EQ(all[6], pattern(12, 41));
    EXPECT_EQ(ctx().RxCarryDrops, 1);
    EXPECT_EQ(ctx().RxGarbageDrops, 1);
    EXPECT_EQ(ctx().RxRemaining, 0);
}

TEST_F(UsbRxStreamTest, FramesWithoutABufferAreDroppedAndThePipeGoesOn)
{
    start();
    std::vector<MP_USB_WBUF_DESC *> held;
    while (MP_USB_WBUF_DESC *d = MpGetWbuf8(ad))
        held.push_back(d);
    send({10, 11, 12});
    settle();
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(ctx().RxNoBufferDrops, 3);
    EXPECT_EQ(plat_usb_in_flight(), MpUsbMaxRxUrb(ad) + MP_USB_MSG_IN_REQUESTS);
    for (MP_USB_WBUF_DESC *d : held)
        MpPutWbuf8(ad, d);
    send({13}, 9);
    settle();
    EXPECT_EQ(frames(), patterns({13}, 9));
}

// Completions that run side by side are parsed in the order the reads were
// sent: the second transfer's completion, even when it runs first, waits
// for the first, so the split record is finished by the right transfer.
TEST_F(UsbRxStreamTest, CompletionsAreParsedInTheOrderTheReadsWereSent)
{
    set_reg(MP_REG0_MAX_RX_URB, 1, 2);
    start();
    // Take both reads off the bus and keep them off it.
    MpUsbCancelAllRequests(ad);
    settle();
    ctx().UsbRxPipe = nullptr;
    ASSERT_EQ(count(ctx().UsbRxLock, ctx().UsbIxFreeList), 2u);
    WDFUSBOBJECT first = WdfCollectionGetItem(ctx().UsbIxFreeList, 0);
    WDFUSBOBJECT second = WdfCollectionGetItem(ctx().UsbIxFreeList, 1);

    std::vector<ULONG> sizes{3256, 3256, 3256, 3256, 3256, 200, 10};
    auto transfers = sim_usb_rx_pack(patterns(sizes));
    ASSERT_EQ(transfers.size(), 2u);
    auto complete = [](WDFUSBOBJECT o, ULONG n) {
        WDF_USB_REQUEST_COMPLETION_PARAMS usb{};
        WDF_REQUEST_COMPLETION_PARAMS p{};
        p.IoStatus.Status = STATUS_SUCCESS;
        p.IoStatus.Information = n;
        p.Parameters.Usb.Completion = &usb;
        UsbRxRequestCompletionRoutine(GetUsbRxRequestItem(o)->Request, nullptr, &p, o);
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Both reads sent, in order, and filled by the device.
        for (WDFUSBOBJECT o : {first, second}) {
            WdfSpinLockAcquire(ctx().UsbRxLock);
            WdfCollectionRemove(ctx().UsbIxFreeList, o);
            WdfCollectionAdd(ctx().UsbRxBusyList, o);
            WdfSpinLockRelease(ctx().UsbRxLock);
            ASSERT_TRUE(MpUsbRxNoteSubmitted(ad, o));
        }
        std::memcpy(GetUsbRxRequestItem(first)->Buffer, transfers[0].data(), transfers[0].size());
        std::memcpy(GetUsbRxRequestItem(second)->Buffer, transfers[1].data(), transfers[1].size());
        size_t before = frames().size();
        ULONG n0 = static_cast<ULONG>(transfers[0].size()), n1 = static_cast<ULONG>(transfers[1].size());
        if (round == 0) {
            // The later one first, on its own.
            complete(second, n1);
            EXPECT_EQ(frames().size(), before);
            complete(first, n0);
        } else {
            std::atomic<int> ready{0};
            std::thread a([&] {
                ready++;
                while (ready < 2) {
                }
                complete(second, n1);
            });
            std::thread b([&] {
                ready++;
                while (ready < 2) {
                }
                complete(first, n0);
            });
            plat_thread_join(a);
            plat_thread_join(b);
        }
        auto all = frames();
        ASSERT_EQ(all.size(), before + sizes.size());
        EXPECT_EQ(std::vector<std::vector<UCHAR>>(all.begin() + before, all.end()), patterns(sizes));
        // With no pipe to resubmit on, both wait on the free list.
        ASSERT_EQ(count(ctx().UsbRxLock, ctx().UsbIxFreeList), 2u);
    }
    EXPECT_EQ(ctx().RxCarryDrops, 0);
    EXPECT_EQ(ctx().RxGarbageDrops, 0);
}

// Each message goes up alone with 12 bytes of headroom; the watchdog
// pattern clears the management-buffer stop flag and still goes up.
TEST_F(UsbRxStreamTest, MessagesGoUpOneByOne)
{
    struct Row {
        const char *name;
        std::vector<UCHAR> msg;
        LONG stop_before;
        bool delivered;
        LONG stop_after;
    };
    std::vector<UCHAR> ready{0x00, 0xC6, 0x00, 0x00, 0, 0, 0, 4, 0, 0, 0, 0, 0, 1, 0, 8};
    const Row rows[] = {
        {"message", pattern(40, 1), 0, true, 0},
        {"longest message", pattern(64, 2), 0, true, 0},
        {"watchdog", {0x00, 0xC6, 0x00, 0x00}, 1, true, 0},
        {"watchdog then ready", ready, 1, true, 0},
        {"no buffer while stopped", pattern(8, 3), 1, false, 1},
        {"almost the watchdog", {0x00, 0xC6, 0x00, 0x01}, 1, false, 1},
    };
    start();
    LONG drops = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        InterlockedExchange(&ad->MgmtWbufStop, r.stop_before);
        size_t before = got(HIF_DL_PIPE_MSG).size();
        sim_usb_stream_send_message(stream, r.msg.data(), static_cast<ULONG>(r.msg.size()));
        settle();
        auto msgs = got(HIF_DL_PIPE_MSG);
        ASSERT_EQ(msgs.size(), before + (r.delivered ? 1 : 0));
        if (r.delivered) {
            EXPECT_EQ(msgs.back().data, r.msg);
            EXPECT_EQ(msgs.back().type, WBUF_MGMT);
            EXPECT_EQ(msgs.back().headroom, MP_USB_MSG_IN_HEADROOM);
        } else {
            ++drops;
        }
        EXPECT_EQ(ad->MgmtWbufStop, r.stop_after);
        EXPECT_EQ(ctx().MsgInDrops, drops);
    }
    InterlockedExchange(&ad->MgmtWbufStop, 0);
    // An empty transfer carries no message.
    sim_usb_queue_in(dev_, SIM_USB_EP_MSG_IN, nullptr, 0);
    settle();
    EXPECT_EQ(ctx().MsgInDrops, drops + 1);
    EXPECT_TRUE(got(HIF_DL_PIPE_DATA).empty());
    EXPECT_EQ(plat_usb_in_flight(), MpUsbMaxRxUrb(ad) + MP_USB_MSG_IN_REQUESTS);
}

// The device's model of the firmware behind the streams: its messages come
// in on message-in, its frames on the receive stream.
TEST_F(UsbRxStreamTest, ATargetModelSpeaksThroughTheStreams)
{
    start();
    sim_htc_target *t = sim_htc_create();
    sim_htc_set_inline(t, true);
    sim_usb_stream_connect_htc(stream, t);
    sim_htc_boot(t);
    std::vector<UCHAR> frame = pattern(300, 4);
    sim_htc_send_raw(t, SIM_HTC_PIPE_DATA_IN, frame.data(), 300);
    plat_dpc_drain(); // the target may answer from a DPC
    settle();
    auto msgs = got(HIF_DL_PIPE_MSG);
    ASSERT_EQ(msgs.size(), 1u); // the ready message
    EXPECT_GE(msgs[0].data.size(), 8u);
    EXPECT_EQ(frames(), std::vector<std::vector<UCHAR>>{frame});
    EXPECT_TRUE(sim_htc_violations(t).empty());
    sim_usb_stream_destroy(stream);
    stream = nullptr;
    sim_htc_destroy(t);
}

} // namespace
