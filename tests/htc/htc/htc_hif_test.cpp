// HIF: the pipe map, the byte status of a send, the queue questions, and
// binding and detaching HTC.
#include "os/win_nwf/htc_usb/Mp_KmdfUsb.h"
#include "tests/htc/htc/htc_fixture.h"

namespace {

// A USB table that records what HIF asks of it.
struct recorder {
    int commands = 0;
    int enqueues = 0;
    int msg_in_starts = 0;
    // 0xFF differs from the index the tests expect, so a start that never happened cannot pass for
    // one on pipe 2.
    UCHAR last_msg_in_index = 0xFF;
    NTSTATUS status = STATUS_SUCCESS;
    wbuf *last = nullptr;
    USHORT queued = 0;
    USHORT free_cmd = 16;
};
// The table's functions receive no context of their own, so the record lives here; SetUp resets
// it, and loops reset it again where they count per case.
recorder g_rec;

// Neither send function completes or frees b, whatever status it returns. The test therefore still
// owns the buffer after HIFSend and has to free it.
NTSTATUS rec_command(MP_ADAPTER *, UCHAR, const UCHAR *, ULONG, wbuf *b)
{
    g_rec.commands++;
    g_rec.last = b;
    return g_rec.status;
}
NTSTATUS rec_enqueue(MP_ADAPTER *, UCHAR, const UCHAR *, ULONG, wbuf *b)
{
    g_rec.enqueues++;
    g_rec.last = b;
    return g_rec.status;
}
NTSTATUS rec_msg_in(MP_ADAPTER *, UCHAR index)
{
    g_rec.msg_in_starts++;
    g_rec.last_msg_in_index = index;
    return STATUS_SUCCESS;
}
// queued must stay at or below 512, or the result wraps in the USHORT: 500 gives 12, but 513 would
// give 65535.
USHORT rec_free_tx(MP_ADAPTER *) { return static_cast<USHORT>(512 - g_rec.queued); }
USHORT rec_max_tx(MP_ADAPTER *) { return 512; }
USHORT rec_queued(MP_ADAPTER *) { return g_rec.queued; }
USHORT rec_threshold(MP_ADAPTER *) { return 20; }
USHORT rec_free_cmd(MP_ADAPTER *) { return g_rec.free_cmd; }
// Filled by position, so the order has to follow the members of HifUsbOps; several entries share a
// signature and could be swapped without a compile error.
const HifUsbOps g_rec_ops = {rec_command, rec_enqueue, rec_msg_in,    rec_free_tx,
                             rec_max_tx,  rec_queued,  rec_threshold, rec_free_cmd};

class HifTest : public HtcTest {
protected:
    void SetUp() override
    {
        HtcTest::SetUp();
        g_rec = recorder{};
        create();
        hif = HTCGetHif(htc);
        // Installed after create(), so the counters hold what the test body causes and nothing
        // from the creation.
        HIFSetUsbOps(&g_rec_ops);
    }
    void TearDown() override
    {
        // The link's table goes back first, so the base teardown does not run against a recorder
        // that completes nothing.
        HIFSetUsbOps(&htc_target_link::ops());
        HtcTest::TearDown();
    }
    HifHandle *hif = nullptr;
};

TEST_F(HifTest, PipesGoToTheirUsbPaths)
{
    struct {
        UCHAR pipe;
        int commands;
        int enqueues;
    } cases[] = {{4, 1, 0}, {1, 0, 1}, {5, 0, 1}};
    for (auto &c : cases) {
        // A fresh record per case makes each expected count 0 or 1 for this one send.
        g_rec = recorder{};
        wbuf *b = frame(20);
        EXPECT_EQ(HIFSend(hif, c.pipe, nullptr, b), HIF_SEND_OK) << int(c.pipe);
        EXPECT_EQ(g_rec.commands, c.commands) << int(c.pipe);
        EXPECT_EQ(g_rec.enqueues, c.enqueues) << int(c.pipe);
        EXPECT_EQ(g_rec.last, b);
        wbuf_free(b); // the recorder keeps nothing
    }
}

TEST_F(HifTest, UnknownPipeIsAFailureAndLeavesTheBufferToTheCaller)
{
    wbuf *b = frame(10);
    EXPECT_NE(HIFSend(hif, 7, nullptr, b), HIF_SEND_OK);
    EXPECT_TRUE(printed("Unknown pipe 7"));
    EXPECT_EQ(g_rec.commands + g_rec.enqueues, 0);
    // Still counted as outstanding, so HIFSend did not free the buffer on failure; otherwise the
    // free below would be a second one.
    EXPECT_EQ(ad->MgmtWbufOutstanding, 1);
    wbuf_free(b);
}

// HIFSend squeezes an NTSTATUS into one byte. STATUS_INSUFFICIENT_RESOURCES, 0xC000009A, comes out
// as 0x9A, but 0xC0000100 would come out as 0, which means success, so HIF_SEND_FAILED takes its
// place. STATUS_PENDING is 0x103 and must still read as 0, not 3.
TEST_F(HifTest, ByteStatusNeverReadsAFailureAsSuccess)
{
    struct {
        NTSTATUS status;
        UCHAR expected;
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_PENDING, 0},
        {STATUS_INSUFFICIENT_RESOURCES, 0x9A},
        {STATUS_DEVICE_NOT_CONNECTED, 0x9D},
        {static_cast<NTSTATUS>(0xC0000100), HIF_SEND_FAILED}, // low byte 0
        {static_cast<NTSTATUS>(0xC0000200), HIF_SEND_FAILED},
    };
    for (auto &c : cases) {
        g_rec.status = c.status;
        wbuf *b = frame(8);
        EXPECT_EQ(HIFSend(hif, 4, nullptr, b), c.expected) << std::hex << c.status;
        wbuf_free(b);
    }
}

// The refusal comes before the USB table is asked, and both buffers remain with the caller.
TEST_F(HifTest, HeaderBufferCannotBeChained)
{
    wbuf *h = frame(8), *b = frame(8);
    EXPECT_NE(HIFSend(hif, 4, h, b), HIF_SEND_OK);
    EXPECT_EQ(g_rec.commands, 0);
    wbuf_free(h);
    wbuf_free(b);
}

TEST_F(HifTest, QueueQuestionsPerPipe)
{
    // With 500 of 512 slots taken, pipe 1 reports 12 free. Pipe 4 takes its free count from the
    // command requests instead, so 500 must not show up in its answers.
    g_rec.queued = 500;
    g_rec.free_cmd = 7;
    EXPECT_EQ(HIFGetFreeQueueNumber(hif, 1), 12);
    EXPECT_EQ(HIFGetFreeQueueNumber(hif, 4), 7);
    EXPECT_EQ(HIFGetMaxQueueNumber(hif, 1), 512);
    EXPECT_EQ(HIFGetQueueNumber(hif, 1), 500);
    EXPECT_EQ(HIFGetQueueNumber(hif, 4), 0);
    EXPECT_EQ(HIFGetQueueThreshold(hif, 1), 20);

    plat_dbg_clear();
    // Pipe 5 can be sent on, yet it has no queue figures: the answer is 0, with a message worded
    // differently from the one in the table below.
    EXPECT_EQ(HIFGetFreeQueueNumber(hif, 5), 0);
    EXPECT_TRUE(printed("endpoint 5 not support now !"));
    EXPECT_EQ(HIFGetQueueNumber(hif, 5), 0);
    // Support differs per question: pipe 4 has a free count but no maximum. An unsupported pipe
    // yields 0, which a caller cannot tell from a full or empty queue except by the message.
    struct {
        USHORT (*fn)(HifHandle *, UCHAR);
        UCHAR pipe;
    } unsupported[] = {{HIFGetFreeQueueNumber, 3}, {HIFGetMaxQueueNumber, 4}, {HIFGetQueueNumber, 9},
                       {HIFGetQueueThreshold, 5}};
    for (auto &u : unsupported) {
        plat_dbg_clear();
        EXPECT_EQ(u.fn(hif, u.pipe), 0);
        EXPECT_TRUE(printed("not support pipe id = " + std::to_string(u.pipe)));
    }
}

TEST_F(HifTest, DefaultPipesAndStart)
{
    UCHAR ul = 0, dl = 0;
    HIFGetDefaultPipe(hif, &ul, &dl);
    EXPECT_EQ(ul, 4);
    EXPECT_EQ(dl, 3);
    // Endpoint 0 already carries the same pair after creation, before HIFStart or any service
    // connection made by this test.
    EXPECT_EQ(htc->EndPoint[0].UL_PipeID, 4);
    EXPECT_EQ(htc->EndPoint[0].DL_PipeID, 3);
    EXPECT_EQ(HIFStart(hif), STATUS_SUCCESS);
    EXPECT_EQ(g_rec.msg_in_starts, 1);
    EXPECT_EQ(g_rec.last_msg_in_index, 2); // configured pipe 2: message-in
}

TEST_F(HifTest, FirmwareExceptionRaisesTheAdaptersRecoveryCount)
{
    EXPECT_EQ(ad->FwRecoveryCount, 0);
    MpUsbNotifyFwException(hif);
    MpUsbNotifyFwException(hif);
    EXPECT_EQ(ad->FwRecoveryCount, 2) << "the count the worker threads and the HeartBeat thread watch";
    // A null handle is ignored, so the count stays at 2.
    MpUsbNotifyFwException(nullptr);
    EXPECT_EQ(ad->FwRecoveryCount, 2);
}

TEST_F(HifTest, RegistrySettings)
{
    EXPECT_EQ(HIFGetWmiCmdTimeoutLimit(osb), 5); // no block: the setting's default
    // The two bytes differ, so a swap (0x0201) or a cut to one byte (0x02) would show.
    set_timeout_limit(0x0102);
    EXPECT_EQ(HIFGetWmiCmdTimeoutLimit(osb), 0x0102);
    EXPECT_EQ(HIFGetSkipSameChanSetting(osb), 0u);
}

TEST_F(HifTest, CommandCompletionsReachHtcThroughTheOsBlocksHandle)
{
    // The OS block holds the handle HTC bound itself to.
    EXPECT_EQ(osb->Hif, hif);
    EXPECT_EQ(HIFGetHandle(osb), hif);
    EXPECT_EQ(hif->Context, htc);
    // Static because the handler is a plain function pointer, so the lambda cannot capture a
    // local; the clear keeps a repeated run from seeing old entries.
    static std::vector<wbuf *> seen;
    seen.clear();
    // Kept so that HTC's own handler can be put back for the second half of the test.
    HIF_TX_COMPLETION htc_txcomp = hif->TxCompletion;
    hif->TxCompletion = [](PVOID, wbuf *b) { seen.push_back(b); };
    wbuf *b = frame(4);
    MpUsbHifTxComplete(ad, b);
    EXPECT_EQ(seen, std::vector<wbuf *>{b});
    hif->TxCompletion = htc_txcomp;
    // HTC's own handler frees a control-endpoint buffer.
    std::memset(qfw_nbuf_push_head(b, 8), 0, 8);
    // The eight zero bytes pushed in front form an HTC header naming endpoint 0, which sends the
    // buffer down the control path.
    MpUsbHifTxComplete(ad, b);
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
}

TEST_F(HifTest, DetachTellsHtcAndFreesTheHandle)
{
    plat_dbg_clear();
    detach();
    EXPECT_TRUE(printed("HIF_USBDeviceDetached"));
    EXPECT_EQ(removed_calls_, 1);
    EXPECT_EQ(htc, nullptr);
    EXPECT_EQ(HIFGetHandle(osb), nullptr);
    EXPECT_EQ(osb->Hif, nullptr);
    // Nothing bound any more: a late completion just frees its buffer.
    HIFUsbTxComplete(nullptr, frame(4));
    MpUsbHifTxComplete(ad, frame(4));
    // A second detach finds no handle and must not call the removal callback again.
    HIF_USBDeviceDetached(osb);
    EXPECT_EQ(removed_calls_, 1);
}

// Does not call create() in its setup, so the test can set the callback's result before the
// insertion.
class HifCreateTest : public HtcTest {};

TEST_F(HifCreateTest, FailedCreateCallbackFailsTheInsertion)
{
    create_result_ = 5;
    // The callback's 5 is not passed on; the caller sees -1. The handle outlives the failure, so a
    // detach is still owed.
    EXPECT_EQ(HIFDeviceInserted(osb), -1);
    EXPECT_NE(HIFGetHandle(osb), nullptr); // freed by the detach of the failed Initialize
}

} // namespace
