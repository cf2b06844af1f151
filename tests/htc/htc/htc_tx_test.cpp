// HTC transmit: the header on the wire, per-endpoint rings, the throttle by
// access category, failed and dropped sends, and the re-drain on completion.
#include "tests/htc/htc/htc_fixture.h"

namespace {

// Fixture for the transmit tests. A test queues frames with send(), sets the free room of the
// simulated USB ring through link, then reads the endpoint state in htc or the frames that reached
// the target.
class HtcTxTest : public HtcTest {
protected:
    void SetUp() override
    {
        HtcTest::SetUp();
        bring_up();
        ASSERT_EQ(MpAllocWbufPool9(ad), STATUS_SUCCESS);
    }

    // A frame from the large pool (512 buffers), 100 bytes of headroom.
    wbuf *big_frame(ULONG n, UCHAR fill = 0x5A)
    {
        wbuf *b = wbuf_alloc(ad, osb, WBUF_COPY, n);
        // Null means the pool is empty; the buffer reuse test relies on this to end its loop.
        if (b)
            std::memset(b->data, fill, n);
        return b;
    }

    // Counts frames that reached the target. A frame still waiting in a ring is not included,
    // although send() already returned HTC_SEND_OK for it.
    ULONG sent(USHORT svc) { return sim_htc_frame_count(target, static_cast<UCHAR>(endpoint(svc))); }
    int send(USHORT svc, wbuf *b) { return HTCSendPkt(htc, nullptr, b, endpoint(svc)); }

    // The order matters: keys, levels and budgets in the tests are arrays indexed in step with
    // this one.
    static constexpr USHORT kData[4] = {WMI_DATA_VO_SVC, WMI_DATA_VI_SVC, WMI_DATA_BE_SVC, WMI_DATA_BK_SVC};

    // Contention keys (AIFS + CWmin) for voice, video, best effort, background.
    void set_keys(const int keys[4])
    {
        // AIFS is fixed at 1 and CWmin takes the rest, so the sum is the wanted key: 5 becomes 1 +
        // 4, 22 becomes 1 + 21. A key must be at least 1, or the USHORT cast would wrap.
        for (int i = 0; i < 4; ++i)
            HTCTxEpUpdate(htc, endpoint(kData[i]), 1, static_cast<USHORT>(keys[i] - 1), 1023);
    }
    UCHAR level(USHORT svc) { return htc->EndPoint[endpoint(svc)].Level; }
};

TEST_F(HtcTxTest, FrameCarriesItsHeaderWithCleanControlBytes)
{
    wbuf *b = frame(37, 0x42);
    // Whatever the buffer held in front of the frame must not reach the wire.
    std::memset(b->data - 8, 0xFF, 8);
    EXPECT_EQ(send(WMI_MGMT_SVC, b), HTC_SEND_OK);
    auto frames = sim_htc_frames(target);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ep, endpoint(WMI_MGMT_SVC));
    EXPECT_EQ(frames[0].pipe, 1);
    EXPECT_EQ(frames[0].payload, std::vector<UCHAR>(37, 0x42));
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0); // the stream took the buffer
}

TEST_F(HtcTxTest, InvalidOrUnconnectedEndpointDropsTheFrame)
{
    HTC_ENDPOINT_ID free_slot = -1;
    // Searches down from 21, the last slot, and stops before endpoint 0. A zero ServiceID marks a
    // slot with no service.
    for (int i = 21; i > 0 && free_slot < 0; --i)
        if (!htc->EndPoint[i].ServiceID)
            free_slot = i;
    ASSERT_GT(free_slot, 0);
    // 22 is the first number past the table, while free_slot is in range but unconnected. -1 is
    // printed as unsigned, so its message reads 4294967295.
    for (HTC_ENDPOINT_ID ep : {22, 255, -1, free_slot}) {
        plat_dbg_clear();
        EXPECT_EQ(HTCSendPkt(htc, nullptr, frame(10), ep), HTC_SEND_INVALID_EP) << ep;
        EXPECT_TRUE(printed("Ep " + std::to_string(static_cast<unsigned>(ep)) + " is invalid!")) << ep;
        EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
    }
}

TEST_F(HtcTxTest, FullRingDropsTheNewFrameAndSaysSo)
{
    link.set_tx_free(0); // nothing drains
    for (int i = 0; i < HTC_TX_RING_SIZE; ++i)
        ASSERT_EQ(send(WMI_MGMT_SVC, big_frame(20)), HTC_SEND_OK) << i;
    // HTC_busy asks whether at least that many frames wait: with 256 queued, 256 is true and 257
    // is false.
    EXPECT_TRUE(HTC_busy(htc, endpoint(WMI_MGMT_SVC), 256));
    EXPECT_FALSE(HTC_busy(htc, endpoint(WMI_MGMT_SVC), 257));
    EXPECT_EQ(send(WMI_MGMT_SVC, big_frame(20)), HTC_SEND_RING_FULL);
    EXPECT_EQ(htc->EndPoint[endpoint(WMI_MGMT_SVC)].RingDrops, 1u);
    EXPECT_EQ(ad->UsbTxFailCount, 1u); // freed with the dropped mark
    // Flushing releases the waiting frames without sending them; they count as 256 good sends, yet
    // none reaches the target.
    HTCFlushRings(htc);
    EXPECT_EQ(ad->UsbTxOkCount, 256u);
    EXPECT_FALSE(HTC_busy(htc, endpoint(WMI_MGMT_SVC), 1));
    EXPECT_EQ(sent(WMI_MGMT_SVC), 0u);
}

// Copy buffers are reused: one that carried a dropped frame must count its
// next frame as sent, not as another failure.
TEST_F(HtcTxTest, ACopyBufferThatCarriedADroppedFrameCountsItsNextFrameAsSent)
{
    link.set_tx_free(0); // nothing drains
    for (int i = 0; i < HTC_TX_RING_SIZE; ++i)
        ASSERT_EQ(send(WMI_MGMT_SVC, big_frame(20)), HTC_SEND_OK) << i;
    ASSERT_EQ(send(WMI_MGMT_SVC, big_frame(20)), HTC_SEND_RING_FULL);
    HTCFlushRings(htc);
    ASSERT_EQ(ad->UsbTxFailCount, 1u);
    const ULONGLONG ok = ad->UsbTxOkCount;
    // Every buffer of the pool, the dropped one among them, carries a frame.
    std::vector<wbuf *> all;
    while (wbuf *b = big_frame(20))
        all.push_back(b);
    ASSERT_EQ(all.size(), MP_WBUF_POOL9_COUNT);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(send(WMI_MGMT_SVC, all[i]), HTC_SEND_OK) << i;
        // The ring holds 256 frames, so it is emptied after i = 255 and again after i = 511;
        // without this the 257th send would be refused.
        if (i % HTC_TX_RING_SIZE == HTC_TX_RING_SIZE - 1)
            HTCFlushRings(htc);
    }
    HTCFlushRings(htc);
    EXPECT_EQ(ad->UsbTxFailCount, 1u);
    EXPECT_EQ(ad->UsbTxOkCount - ok, MP_WBUF_POOL9_COUNT);
}

TEST_F(HtcTxTest, FailedSendIsCountedAndNotReportedAsSent)
{
    link.fail_tx = 1;
    EXPECT_NE(send(WMI_DATA_BE_SVC, frame(30)), HTC_SEND_OK);
    EXPECT_EQ(htc->EndPoint[endpoint(WMI_DATA_BE_SVC)].SendFailures, 1u);
    EXPECT_TRUE(printed("Fail to send pkt to HIF, cnt = 1"));
    // The buffer is released on failure too, as it is for an invalid endpoint or a full ring, so
    // the caller must not free it after HTCSendPkt.
    EXPECT_EQ(ad->MgmtWbufOutstanding, 0);
    EXPECT_EQ(send(WMI_DATA_BE_SVC, frame(30)), HTC_SEND_OK);
    EXPECT_EQ(sent(WMI_DATA_BE_SVC), 1u);
}

// A level is the number of distinct smaller keys among the four services, so equal keys share a
// level and no number is skipped: keys 9, 5, 5, 3 give 2, 1, 1, 0.
TEST_F(HtcTxTest, LevelsFollowTheContentionKeys)
{
    struct {
        int keys[4];
        UCHAR levels[4];
    } cases[] = {
        {{5, 9, 18, 22}, {0, 1, 2, 3}},
        {{22, 18, 9, 5}, {3, 2, 1, 0}},
        {{5, 5, 9, 9}, {0, 0, 1, 1}},
        {{5, 5, 5, 5}, {0, 0, 0, 0}},
        {{9, 5, 5, 3}, {2, 1, 1, 0}},
    };
    for (auto &c : cases) {
        set_keys(c.keys);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(level(kData[i]), c.levels[i]) << c.keys[0] << "," << c.keys[1] << "," << c.keys[2]
                                                    << "," << c.keys[3] << " svc " << i;
    }
    EXPECT_EQ(htc->EndPoint[endpoint(WMI_DATA_BK_SVC)].CwMax, 1023);
}

TEST_F(HtcTxTest, UpdateRefusesOtherEndpoints)
{
    HTCTxEpUpdate(htc, 22, 1, 1, 1);
    EXPECT_TRUE(printed("Ep 22 is invalid !"));
    HTCTxEpUpdate(htc, endpoint(WMI_MGMT_SVC), 1, 1, 1);
    EXPECT_TRUE(printed("ServiceID 260 is invalid !"));
    EXPECT_EQ(htc->EndPoint[endpoint(WMI_MGMT_SVC)].Key, 0u);
    EXPECT_FALSE(HTC_busy(htc, 22, 0));
    EXPECT_TRUE(printed("HTC_busy"));
}

TEST_F(HtcTxTest, LowerLevelsWaitAsTheUsbRingFills)
{
    const int keys[4] = {5, 9, 18, 22}; // voice 0, video 1, best effort 2, background 3
    set_keys(keys);
    link.set_tx_free(300);
    for (USHORT svc : kData)
        ASSERT_EQ(send(svc, frame(40)), HTC_SEND_OK);
    EXPECT_EQ(sent(WMI_DATA_VO_SVC), 1u);
    EXPECT_EQ(sent(WMI_DATA_VI_SVC), 1u); // 298 free > 256
    EXPECT_EQ(sent(WMI_DATA_BE_SVC), 0u); // waits while free <= 320
    EXPECT_EQ(sent(WMI_DATA_BK_SVC), 0u); // waits while free <= 384
    EXPECT_TRUE(HTC_busy(htc, endpoint(WMI_DATA_BE_SVC), 1));

    link.set_tx_free(330);
    EXPECT_EQ(HTCTrySend(htc, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(sent(WMI_DATA_BE_SVC), 1u);
    EXPECT_EQ(sent(WMI_DATA_BK_SVC), 0u);
    link.set_tx_free(400);
    HTCTrySend(htc, nullptr, nullptr, nullptr);
    EXPECT_EQ(sent(WMI_DATA_BK_SVC), 1u);
}

TEST_F(HtcTxTest, EachPassSendsAtMostTheLevelsBudget)
{
    struct {
        int keys[4];
        // The budget is 4 minus the level, so even level 3 sends one frame per pass.
        ULONG budget[4];
    } cases[] = {{{5, 5, 5, 5}, {4, 4, 4, 4}}, {{5, 9, 18, 22}, {4, 3, 2, 1}}};
    for (auto &c : cases) {
        sim_htc_clear_logs(target);
        set_keys(c.keys);
        // With no room, all six frames per service stay queued. Six exceeds the largest budget of
        // 4, so the count sent shows the budget and not an emptied ring.
        link.set_tx_free(0);
        for (USHORT svc : kData)
            for (int i = 0; i < 6; ++i)
                ASSERT_EQ(send(svc, big_frame(16)), HTC_SEND_OK);
        link.tx_hold = false;
        link.tx_queued = 0;
        HTCTrySend(htc, nullptr, nullptr, nullptr);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(sent(kData[i]), c.budget[i]) << "svc " << i;
        HTCFlushRings(htc);
    }
}

TEST_F(HtcTxTest, OtherServicesHaveNoBudgetAndHigherEndpointsGoFirst)
{
    link.set_tx_free(0);
    // The beacon is queued first, so its going out last comes from endpoint order, not from
    // arrival order.
    ASSERT_EQ(send(WMI_BEACON_SVC, frame(8, 1)), HTC_SEND_OK);
    // Ten frames exceed the budget of 4 that limits a level 0 data service, and still all go in
    // one pass.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(send(WMI_MGMT_SVC, frame(8, 2)), HTC_SEND_OK);
    link.set_tx_free(512);
    HTCTrySend(htc, nullptr, nullptr, nullptr);
    auto frames = sim_htc_frames(target);
    ASSERT_EQ(frames.size(), 11u);
    ASSERT_GT(endpoint(WMI_MGMT_SVC), endpoint(WMI_BEACON_SVC));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(frames[i].ep, endpoint(WMI_MGMT_SVC));
    EXPECT_EQ(frames[10].ep, endpoint(WMI_BEACON_SVC));
}

TEST_F(HtcTxTest, CommandWaitingForARequestGoesWhenOneCompletes)
{
    link.free_cmd = 0;
    std::atomic<int> rc{1};
    UCHAR resp[4];
    std::thread t = in_background([&] { rc = wmi_cmd(wmi, WMI_ECHO_CMDID, nullptr, 0, resp, 4, 100); });
    // Parked in its response wait, with the command still in the ring.
    ASSERT_TRUE(parked());
    EXPECT_TRUE(HTC_busy(htc, wmi_ep, 1));
    EXPECT_EQ(sim_htc_wmi_commands(target), 0u);
    EXPECT_EQ(rc, 1);
    // An earlier command transfer completes and frees its request.
    link.free_cmd = 16;
    // Builds a finished transfer by hand: two bytes behind a zeroed 8-byte header, whose first
    // byte names endpoint 0.
    wbuf *done = frame(2);
    std::memset(qfw_nbuf_push_head(done, 8), 0, 8);
    HIFUsbTxComplete(HTCGetHif(htc), done);
    EXPECT_FALSE(HTC_busy(htc, wmi_ep, 1));
    EXPECT_EQ(sim_htc_wmi_commands(target), 1u);
    // The answer travels by DPC.
    plat_dpc_drain();
    // The join below would hang if the command never left. Two seconds is the response time-out,
    // so advancing the clock makes wmi_cmd give up.
    if (sim_htc_wmi_commands(target) == 0)
        plat_clock_advance_ms(2000); // release the waiter; the test has failed
    plat_thread_join(t);
    EXPECT_EQ(rc, 0);
}

TEST_F(HtcTxTest, CompletionHandsTheFrameBackWithoutItsHeader)
{
    struct {
        // Of these, only the beacon endpoint calls back on completion. Management, endpoint 0 and
        // the out-of-range 30 do not, and in each case the buffer must be released.
        int ep;
        int txcomps;
    } cases[] = {{endpoint(WMI_BEACON_SVC), 1}, {endpoint(WMI_MGMT_SVC), 0}, {0, 0}, {30, 0}};
    for (auto &c : cases) {
        txcomp_calls_ = 0;
        wbuf *b = frame(12);
        UCHAR *h = qfw_nbuf_push_head(b, 8);
        std::memset(h, 0, 8);
        h[0] = static_cast<UCHAR>(c.ep);
        HTCTxCompletionHandler(htc, b);
        EXPECT_EQ(txcomp_calls_, c.txcomps) << c.ep;
        EXPECT_EQ(ad->MgmtWbufOutstanding, 0) << c.ep;
    }
}

} // namespace
