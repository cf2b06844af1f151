// The PAL's OS shim: AMP port notifications become PAL records, and the
// frame pool's 72 buffers stay available whatever the PAL asks for.
#include <gtest/gtest.h>
#include <atomic>
#include "tests/os/win_nwf/pal/pal_host_fixture.h"

namespace {
// Plays the port side of the PAL's OS shim and looks at what reaches the PAL. Notifications and
// port-creation answers go in through PalShimNotify and the adapter's hooks and are read back as
// records taken straight off the context's queue; buffers, sends and handlers go through the
// numbered slots of os_ops, where 0 means done and 1 refused. Tests that read records leave the
// clock still so that the worker cannot take them first. The later ones hold the PAL core from
// outside the worker, to show that the stop, receives and send completions wait for it.
class PalShimTest : public PalHostTest {
protected:
    void SetUp() override
    {
        PalHostTest::SetUp();
        init();
    }
    // Takes every record queued so far (the worker has not run: the clock
    // stands still).
    std::vector<pal_record> take_records()
    {
        std::vector<pal_record> out;
        KIRQL irql;
        KeAcquireSpinLock(&ctx()->record_lock, &irql);
        // The whole list is unhooked under the lock and walked after it is released. The tail of
        // an empty queue points at the head, so the next append stores its record there.
        pal_record *r = ctx()->records.head;
        ctx()->records.head = nullptr;
        ctx()->records.tail = &ctx()->records.head;
        KeReleaseSpinLock(&ctx()->record_lock, irql);
        while (r) {
            pal_record *next = r->next;
            // The copy keeps the old next pointer, whose block is freed on the next round, so a
            // returned record's next must not be followed.
            out.push_back(*r);
            qfw_os_mem_free_tracked(r);
            r = next;
        }
        return out;
    }
    // Calls one entry of the shim's table with the context first and the slot's own argument after
    // it.
    UCHAR slot(int i, PVOID arg) { return ctx()->os_ops->slot[i](ctx(), arg); }
};

TEST_F(PalShimTest, EveryNotificationMapsToItsRecord)
{
    const UCHAR peer[6] = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x07};
    // Link result of 20 bytes: status at 0, peer at 4, a word at 12 that is 6 when the option byte
    // at 16 is set.
    auto link_result = [&](ULONG status, UCHAR option) {
        std::vector<UCHAR> d(20, 0);
        pal_put_le32(d.data(), status);
        std::memcpy(&d[4], peer, 6);
        pal_put_le32(&d[12], option ? 6 : 0);
        d[16] = option;
        return d;
    };
    auto lost = [&](ULONG reason) {
        std::vector<UCHAR> d(12, 0);
        pal_put_le32(d.data(), reason);
        std::memcpy(&d[4], peer, 6);
        return d;
    };
    // Data of the wrong length is dropped whole: 19 bytes for a link result of 20, 13 for a loss
    // of 12. Of the loss reasons tried, 3 and 8 are passed on and 9 becomes 0. A failed link
    // differs from a good one by flag 1, not by its record code.
    struct {
        const char *what;
        ULONG code;
        NDIS_STATUS status;
        std::vector<UCHAR> data;
        int record; // -1: none
        UCHAR flag;
        USHORT reason;
        bool has_peer;
        UCHAR option;
    } cases[] = {
        {"started", 1, 0, {}, PAL_OS_NET_STARTED, 0, 0, false, 0},
        {"start failed", 1, STATUS_UNSUCCESSFUL, {}, PAL_OS_NET_START_FAILED, 0, 0, false, 0},
        {"stopped", 2, 0, {2, 0, 0, 0}, PAL_OS_NET_STOPPED, 0, 0, false, 0},
        {"stop failed", 2, STATUS_UNSUCCESSFUL, {2, 0, 0, 0}, 6, 0, 0, false, 0},
        {"link up", 3, 0, link_result(0, 1), PAL_OS_PEER_RESULT, 0, 0, true, 1},
        {"link failed", 3, STATUS_UNSUCCESSFUL, link_result(STATUS_UNSUCCESSFUL, 0), PAL_OS_PEER_RESULT, 1, 0, true, 0},
        {"link result short", 3, 0, std::vector<UCHAR>(19, 0), -1, 0, 0, false, 0},
        {"lost, reason 3", 4, 0, lost(3), PAL_OS_PEER_LOST, 0, 3, true, 0},
        {"lost, reason 8", 4, 0, lost(8), PAL_OS_PEER_LOST, 0, 8, true, 0},
        {"lost, reason 9", 4, 0, lost(9), PAL_OS_PEER_LOST, 0, 0, true, 0},
        {"lost, long", 4, 0, std::vector<UCHAR>(13, 0), -1, 0, 0, false, 0},
        {"powered down", 5, 0, {8, 0, 0, 0}, PAL_OS_AMP_SUSPENDED, 0, 0, false, 0},
        {"available", 6, 0, {}, PAL_OS_AMP_AVAILABLE, 0, 0, false, 0},
        {"unavailable", 7, 0, {}, PAL_OS_AMP_UNAVAILABLE, 0, 0, false, 0},
        {"powered up", 8, 0, {8, 0, 0, 0}, PAL_OS_AMP_RESUMED, 0, 0, false, 0},
        {"unknown", 9, 0, {}, -1, 0, 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PalShimNotify(100, c.code, c.status, 0, static_cast<ULONG>(c.data.size()),
                      c.data.empty() ? nullptr : c.data.data(), adapter);
        // Taking the records after each notification leaves the queue empty for the next row, so
        // the count of 1 below belongs to this row alone.
        auto recs = take_records();
        if (c.record < 0) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        const pal_record &r = recs[0];
        EXPECT_EQ(r.kind, PAL_REC_OS_EVENT);
        EXPECT_EQ(r.code, static_cast<ULONG>(c.record));
        EXPECT_EQ(r.length, PAL_OS_EVENT_LEN);
        EXPECT_EQ(r.payload[PAL_OSE_CODE], c.record);
        EXPECT_EQ(r.payload[PAL_OSE_FLAG], c.flag);
        EXPECT_EQ(pal_get_le32(r.payload + PAL_OSE_PORT_ID), 100u);
        EXPECT_EQ(pal_get_le16(r.payload + PAL_OSE_REASON), c.reason);
        if (c.has_peer) {
            EXPECT_EQ(0, std::memcmp(r.payload + PAL_OSE_MAC, peer, 6));
        }
        EXPECT_EQ(r.payload[16], c.option);
    }
}

// Notification 3 and 4 with a missing data pointer post nothing.
TEST_F(PalShimTest, NotificationWithoutDataPostsNothing)
{
    // The lengths are the right ones for both codes, so only the missing pointer can be why
    // nothing is queued.
    PalShimNotify(100, 3, 0, 0, 20, nullptr, adapter);
    PalShimNotify(100, 4, 0, 0, 12, nullptr, adapter);
    EXPECT_TRUE(take_records().empty());
}

// The pool hands out its 72 buffers, each with the frame's room at the end
// of its data area; a frame too long for any buffer is refused without
// taking one, however often it is asked for.
TEST_F(PalShimTest, FramePoolKeepsItsBuffersThroughOversizeRequests)
{
    // One more than the pool holds; the second round finds all 72 again only if the first gave
    // every one back.
    std::vector<pal_send_record> recs(73);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // 200 refusals a round exceed the 72 buffers, so a request that lost one each time would
        // leave the loop below short. 1605 is one byte above the longest frame taken, 1604.
        for (int i = 0; i < 100; ++i) {
            pal_send_record big{};
            big.length = 2000;
            ASSERT_EQ(slot(PAL_OS_SLOT_GET_BUFFER, &big), 1) << i;
            big.length = 1605;
            ASSERT_EQ(slot(PAL_OS_SLOT_GET_BUFFER, &big), 1) << i;
        }
        for (int i = 0; i < 72; ++i) {
            recs[i] = pal_send_record{};
            recs[i].length = static_cast<USHORT>(i == 0 ? 1604 : 60 + i);
            ASSERT_EQ(slot(PAL_OS_SLOT_GET_BUFFER, &recs[i]), 0) << i;
            ASSERT_NE(recs[i].data, nullptr);
            std::memset(recs[i].data, 0xA5, recs[i].length);
        }
        recs[72].length = 60;
        EXPECT_EQ(slot(PAL_OS_SLOT_GET_BUFFER, &recs[72]), 1) << "a 73rd buffer";
        for (int i = 0; i < 72; ++i)
            ASSERT_EQ(slot(PAL_OS_SLOT_RETURN_BUFFER, &recs[i]), 0) << i;
        // A buffer given back twice is not on the in-use list any more.
        EXPECT_EQ(slot(PAL_OS_SLOT_RETURN_BUFFER, &recs[0]), 1);
    }
}

// A port-creation answer becomes the port-up record: the port id and the
// own address from the answer.
TEST_F(PalShimTest, CreatePortCompletionPostsPortUp)
{
    // The hook frees the request and its buffer, so both come from the tracked allocator and
    // neither may be touched after the call.
    auto *req = static_cast<NDIS_OID_REQUEST *>(
        qfw_os_mem_alloc_tracked(nullptr, sizeof(NDIS_OID_REQUEST), POOL_TAG("test"), NormalPoolPriority, __FILE__,
                                 __LINE__, 0));
    std::memset(static_cast<void *>(req), 0, sizeof *req);
    auto *buf = static_cast<UCHAR *>(
        qfw_os_mem_alloc_tracked(nullptr, 16, POOL_TAG("test"), NormalPoolPriority, __FILE__, __LINE__, 0));
    std::memset(buf, 0, 16);
    // The answer holds the port id at 4 and the own address at 8 to 13; BytesWritten covers all 16
    // bytes.
    pal_put_le32(buf + 4, 100);
    const UCHAR own[6] = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x09};
    std::memcpy(buf + 8, own, 6);
    req->RequestType = NdisRequestMethod;
    req->DATA.METHOD_INFORMATION.Oid = 0xFF800001;
    req->DATA.METHOD_INFORMATION.InformationBuffer = buf;
    req->DATA.METHOD_INFORMATION.BytesWritten = 16;
    ASSERT_NE(adapter->AmpOidCompleteHook, nullptr);
    adapter->AmpOidCompleteHook(req, NDIS_STATUS_SUCCESS, adapter); // frees both
    auto recs = take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].payload[PAL_OSE_CODE], PAL_OS_PORT_CREATED);
    EXPECT_EQ(recs[0].payload[PAL_OSE_FLAG], 0);
    EXPECT_EQ(pal_get_le32(recs[0].payload + PAL_OSE_PORT_ID), 100u);
    EXPECT_EQ(0, std::memcmp(recs[0].payload + PAL_OSE_MAC, own, 6));
    // The id sat at 4 in the answer and is found at 24, so the answer lies from byte 20 on in the
    // record.
    EXPECT_EQ(pal_get_le32(recs[0].payload + 24), 100u) << "the answer is carried whole";
}

TEST_F(PalShimTest, ShutdownRemovesTheHooks)
{
    EXPECT_NE(adapter->AmpPalEventHook, nullptr);
    plat_clock_set_auto_advance(true);
    MpPalDeinitialize(adapter->PalContext);
    initialised_ = false;
    EXPECT_EQ(adapter->AmpPalEventHook, nullptr);
    EXPECT_EQ(adapter->AmpOidCompleteHook, nullptr);
    EXPECT_EQ(adapter->AmpSendCompleteHook, nullptr);
    EXPECT_EQ(adapter->AmpReceiveHook, nullptr);
}
} // namespace

namespace {
// A worker held inside its cycle keeps the context alive: the stop waits
// for it, reporting every 2 s, and goes on only once the cycle ended.
TEST_F(PalShimTest, StopWaitsForABusyWorkerAndReports)
{
    plat_clock_set_auto_advance(true);
    post_port_up();
    ASSERT_TRUE(wait_until([&] { return worker_running(); }, 1000));
    // Heap memory shared with the thread: it reads ctx from here once more when it leaves the core
    // after its sleep, so h has to last until then.
    struct hold {
        pal_context *ctx;
        KEVENT held;
    };
    auto *h = new hold{ctx(), {}};
    KeInitializeEvent(&h->held, NotificationEvent, FALSE);
    HANDLE th = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &th, 0x1FFFFF, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto *hh = static_cast<hold *>(p);
                      MpPalEnterCore(hh->ctx);
                      KeSetEvent(&hh->held, 0, FALSE);
                      NdisMSleep(5000000);
                      MpPalLeaveCore(hh->ctx);
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  h),
              STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&h->held, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The worker wakes and blocks on the held core.
    EXPECT_FALSE(wait_until([] { return false; }, 100));
    // About 100 ms of the thread's 5 s hold are gone by now, which leaves 4.9 s: the stop must
    // take at least 4900000 us, with reports at about 2 s and 4 s.
    const ULONGLONG before = plat_clock_now_us();
    MpPalDeinitialize(adapter->PalContext);
    initialised_ = false;
    EXPECT_GE(plat_clock_now_us() - before, 4900000u) << "the stop went on while the worker ran";
    int reports = 0;
    for (const std::string &t : dbg())
        reports += t.find("PAL worker thread still waited for") != std::string::npos;
    EXPECT_GE(reports, 2);
    ZwClose(th);
    delete h;
}
} // namespace

namespace {
std::atomic<int> g_rx_calls;
LONG count_rx(pal_context *, UCHAR *, ULONG length)
{
    if (length == 60)
        ++g_rx_calls;
    return 0;
}

// A received frame reaches the PAL only while no worker cycle runs: the
// receive hook enters the PAL core like the worker does.
TEST_F(PalShimTest, ReceiveWaitsForTheCoreTheWorkerHolds)
{
    plat_clock_set_auto_advance(true);
    g_rx_calls = 0;
    ASSERT_EQ(slot(PAL_OS_SLOT_RX_HANDLER, reinterpret_cast<PVOID>(&count_rx)), 0);
    NET_BUFFER_LIST_POOL_PARAMETERS lp{};
    lp.Header.Type = 0x80;
    lp.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    lp.Header.Size = 16;
    // NdisAllocateNetBufferAndNetBufferList needs a pool made with fAllocateNetBuffer set.
    lp.fAllocateNetBuffer = TRUE;
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &lp);
    ASSERT_NE(pool, nullptr);
    static UCHAR frame[60];
    PMDL mdl = NdisAllocateMdl(nullptr, frame, sizeof frame);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, sizeof frame);
    ASSERT_NE(nbl, nullptr);
    struct job {
        MP_ADAPTER *adapter;
        PNET_BUFFER_LIST nbl;
        KEVENT done;
    };
    auto *j = new job{adapter, nbl, {}};
    KeInitializeEvent(&j->done, NotificationEvent, FALSE);
    // The core is taken before the thread starts, so its receive cannot get in first.
    ASSERT_TRUE(MpPalEnterCore(ctx()));
    HANDLE th = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &th, 0x1FFFFF, nullptr, nullptr, nullptr,
                  [](PVOID p) {
                      auto *jj = static_cast<job *>(p);
                      // Resources flag: the lists stay the caller's.
                      PalShimReceive(jj->adapter, jj->nbl, 1, 0x2);
                      KeSetEvent(&jj->done, 0, FALSE);
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  j),
              STATUS_SUCCESS);
    // The clock moves on for 200 ms here, so a receive that did not wait for the core would have
    // time to reach the handler.
    EXPECT_FALSE(wait_until([] { return g_rx_calls.load() != 0; }, 200)) << "received while the core was held";
    MpPalLeaveCore(ctx());
    // The thread must be done before the count is read and before the list it was lent is freed.
    ASSERT_EQ(KeWaitForSingleObject(&j->done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(g_rx_calls.load(), 1);
    ZwClose(th);
    delete j;
    // The list belongs to the pool and points at the MDL, so it goes first and the pool last.
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
    NdisFreeNetBufferListPool(pool);
}
} // namespace

namespace {
struct txc_call {
    ULONG tag;
    UCHAR failed;
    KIRQL irql;
};
// The vector has no lock: the test reads it only after g_txc_count has reached 2, and the count is
// raised after the push, so both entries are complete by then.
std::vector<txc_call> g_txc_calls;
std::atomic<int> g_txc_count;
void record_txc(pal_context *, ULONG tag, UCHAR failed)
{
    g_txc_calls.push_back({tag, failed, KeGetCurrentIrql()});
    ++g_txc_count;
}

// The miniport completes the PAL's sends at dispatch level (here: refused,
// the AMP port being gone): the completion only queues them and returns;
// they are run later at passive level inside the core, which the test
// holds meanwhile.
TEST_F(PalShimTest, SendCompletionAtDispatchLevelIsHandedToTheWorker)
{
    g_txc_calls.clear();
    g_txc_count = 0;
    ASSERT_EQ(slot(PAL_OS_SLOT_TXC_HANDLER, reinterpret_cast<PVOID>(&record_txc)), 0);
    // Set by hand, as no port-up record has been posted here to bring the port id.
    ctx()->amp_port_id = 100;
    pal_send_record recs[2]{};
    for (int i = 0; i < 2; ++i) {
        recs[i].ctx = ctx();
        recs[i].tag = 0x101u + ULONG(i);
        recs[i].length = 60;
        ASSERT_EQ(slot(PAL_OS_SLOT_GET_BUFFER, &recs[i]), 0) << i;
        ASSERT_EQ(slot(PAL_OS_SLOT_KEEP_RECORD, &recs[i]), 0) << i;
    }
    const int violations = plat_irql_violations();
    // With the core held and the clock still, a completion that called the PAL directly or waited
    // for the core would show in the two checks after the loop.
    ASSERT_TRUE(MpPalEnterCore(ctx()));
    for (pal_send_record &r : recs)
        ASSERT_EQ(slot(PAL_OS_SLOT_TRANSMIT, &r), 0);
    EXPECT_EQ(plat_irql_violations(), violations) << "the completion waited at dispatch level";
    EXPECT_EQ(g_txc_count.load(), 0) << "the PAL was told on the completing thread";
    MpPalLeaveCore(ctx());

    // The clock moves only from here, with the core free again, so the queued completions can run;
    // they arrive in the order of the sends, tags 0x101 and 0x102.
    plat_clock_set_auto_advance(true);
    ASSERT_TRUE(wait_until([] { return g_txc_count.load() == 2; }, 1000)) << "the completions never reached the PAL";
    ASSERT_EQ(g_txc_calls.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_txc_calls[i].tag, recs[i].tag);
        EXPECT_EQ(g_txc_calls[i].failed, 1) << "a refused send is a failed one";
        EXPECT_EQ(g_txc_calls[i].irql, PASSIVE_LEVEL);
        // Back in the pool: it is not in use any more.
        EXPECT_EQ(slot(PAL_OS_SLOT_RETURN_BUFFER, &recs[i]), 1);
    }
    EXPECT_EQ(plat_irql_violations(), violations);
}
} // namespace
